// Access by handle and by reference, release, hooks, listeners, statistics, in-memory blobs and
// replacement.
#include "asset_test_support.h"

#include <string.h>

#include <chrono>
#include <thread>

#include "lib/allocator_tlsf.h"
#include "os/os_thread.h"

static Bytes blob_with(const char* name, std::vector<std::string> deps, const char* other = "") {
    TestBlobDesc blob_desc;
    blob_desc.name = name;
    blob_desc.deps = deps;
    blob_desc.other = other;
    return make_test_blob(blob_desc);
}

static std::string name_of(const void* blob) {
    String n = blob_string_get(&((const TestBlob*)blob)->name);
    return std::string(n.value, n.len);
}

// A blob in the system heap, as asset_add_memory and asset_replace_blob take it.
static void* heap_copy(AssetSystem* system, const Bytes& bytes) {
    void* p = allocator_alloc(&system->heap, bytes.size(), 16, 0);
    memcpy(p, bytes.data(), bytes.size());
    return p;
}

struct AssetAccess : ::testing::Test {
    WorkFolder folder;
    AssetTypes types;
    LaneRig rig{2};
    AssetSystemInitDesc desc = asset_bare_desc();
    ScopedSystem s{&desc};
    AssetSystem* sys = s.system;
    void SetUp() override { rig.system = sys; }
    void TearDown() override { rig.system = nullptr; }
};

// Two loads of the same path share one entry, so it needs two releases. After the last release,
// every query on the old handle reports zero or null. bytes_held returns to 0, while bytes_loaded
// keeps the total read so far.
TEST_F(AssetAccess, ReleasedHandlesGoStale) {
    register_test_type(sys);
    write_bytes("cooked/rel/a.kxa", blob_with("a", {}));
    AssetHandle h = asset_load(sys, asset_test_desc("rel/a.kxa"));
    // The second load of a path already in the table returns the existing handle and adds a
    // reference instead of creating a new entry.
    EXPECT_EQ(asset_load(sys, asset_test_desc("rel/a.kxa")), h);
    rig.settle();
    ASSERT_TRUE(asset_is_ready(sys, h));
    // The held byte count is taken while the entry is live, so it can be compared with
    // bytes_loaded after the release.
    u64 held = asset_system_stats(sys).bytes_held;
    EXPECT_GT(held, 0u);
    asset_release(sys, h);
    EXPECT_TRUE(asset_is_ready(sys, h)) << "one reference is left";
    asset_release(sys, h);
    EXPECT_FALSE(asset_is_ready(sys, h));
    EXPECT_EQ(asset_get_state(sys, h), 0u);
    EXPECT_EQ(asset_get_blob(sys, h), nullptr);
    EXPECT_EQ(asset_get_path(sys, h), nullptr);
    EXPECT_EQ(asset_get_entry(sys, h), nullptr);
    EXPECT_EQ(asset_get_version(sys, h), 0u);
    EXPECT_EQ(asset_system_stats(sys).bytes_held, 0u);
    EXPECT_EQ(asset_system_stats(sys).bytes_loaded, held);
    asset_release(sys, h);  // stale: nothing
    // Neither a zero handle nor one whose upper 32 bits are zero may match a live entry, so these
    // releases must return without effect.
    asset_release(sys, 0);
    asset_release(sys, 0x12345);  // generation 0

    AssetHandle again = asset_load(sys, asset_test_desc("rel/a.kxa"));
    // The low 32 bits of a handle select the slot and the high 32 bits carry its generation. The
    // reused slot gets a higher generation, which is why the old handle h still reads as state 0
    // below.
    EXPECT_EQ((u32)again, (u32)h) << "the slot is reused";
    EXPECT_GT(again >> 32, h >> 32) << "with a newer generation";
    EXPECT_EQ(asset_get_state(sys, h), 0u);
}

// Collects, in hook order, the name of each released blob and the state its first dependency had
// when the hook ran.
struct ReleaseLog {
    AssetSystem* system;
    std::vector<std::string> names;
    std::vector<u32> first_dependency_state;
};

// The hook reads the entry through the handle, so the entry must still exist when the hook is
// called. Entries without dependencies record 0.
static void record_release(AssetSystem* system, AssetHandle handle, void* user) {
    ReleaseLog* log = (ReleaseLog*)user;
    const AssetEntry* e = asset_get_entry(system, handle);
    log->names.push_back(name_of(e->blob));
    log->first_dependency_state.push_back(e->dependency_count ? asset_get_state(system, e->dependency_handles[0]) : 0);
}

// Releasing a runs a's hook, then releases its dependency b (running b's hook), but only drops one
// reference from c. Releasing d later runs d's hook and then frees c.
TEST_F(AssetAccess, ReleaseHooksRunBeforeDependenciesAreReleased) {
    register_test_type(sys);
    ReleaseLog log = {sys, {}, {}};
    // The returned value is the hook's index, counting up in registration order: 0, then 1.
    EXPECT_EQ(asset_add_release_hook(sys, fnv1a32_cstr("TestBlob"), record_release, &log), 0u);
    EXPECT_EQ(asset_add_release_hook(sys, fnv1a32_cstr("OtherBlob"), record_release, &log), 1u);
    write_bytes("cooked/rel/a.kxa", blob_with("a", {"rel/b.kxa", "rel/c.kxa"}));
    write_bytes("cooked/rel/d.kxa", blob_with("d", {"rel/c.kxa"}));
    write_bytes("cooked/rel/b.kxa", blob_with("b", {}));
    write_bytes("cooked/rel/c.kxa", blob_with("c", {}));
    AssetHandle a = asset_load(sys, asset_test_desc("rel/a.kxa"));
    AssetHandle d = asset_load(sys, asset_test_desc("rel/d.kxa"));
    rig.settle();
    ASSERT_TRUE(asset_is_ready(sys, a));
    AssetHandle b = asset_get_entry(sys, a)->dependency_handles[0];
    AssetHandle c = asset_get_entry(sys, a)->dependency_handles[1];
    // a and d both list c as a dependency, so c holds two references.
    EXPECT_EQ(asset_get_entry(sys, c)->ref_count, 2u);

    asset_release(sys, a);
    EXPECT_EQ(log.names, (std::vector<std::string>{"a", "b"}));
    // A READY state for a's first dependency (b) at hook time shows that the hook ran before the
    // dependencies were given back.
    EXPECT_EQ(log.first_dependency_state[0], (u32)ASSET_STATE_READY) << "a's dependencies were still there";
    EXPECT_EQ(asset_get_state(sys, b), 0u);
    EXPECT_TRUE(asset_is_ready(sys, c)) << "c is still held by d";
    EXPECT_EQ(asset_get_entry(sys, c)->ref_count, 1u);
    asset_release(sys, d);
    EXPECT_EQ(log.names, (std::vector<std::string>{"a", "b", "d", "c"}));
    // Once both roots are gone, the entry table, the path map and the held byte count are all
    // empty, so no dependency reference was left behind.
    EXPECT_EQ(sys->entries.count, 0u);
    EXPECT_EQ(sys->map_count, 0u);
    EXPECT_EQ(asset_system_stats(sys).bytes_held, 0u);
}

// linked lists target as a dependency, so its finish hook fills in the handle. loose names target
// only by path, so it resolves through a lookup. dangling names a path that was never loaded.
TEST_F(AssetAccess, ReferencesResolveByHandleOrByPath) {
    register_test_type(sys);
    write_bytes("cooked/ref/target.kxa", blob_with("target", {}));
    write_bytes("cooked/ref/linked.kxa", blob_with("linked", {"ref/target.kxa"}, "ref/target.kxa"));
    write_bytes("cooked/ref/loose.kxa", blob_with("loose", {}, "ref/target.kxa"));
    write_bytes("cooked/ref/dangling.kxa", blob_with("dangling", {}, "ref/none.kxa"));
    AssetHandle target = asset_load(sys, asset_test_desc("ref/target.kxa"));
    AssetHandle linked = asset_load(sys, asset_test_desc("ref/linked.kxa"));
    AssetHandle loose = asset_load(sys, asset_test_desc("ref/loose.kxa"));
    AssetHandle dangling = asset_load(sys, asset_test_desc("ref/dangling.kxa"));
    rig.settle();
    void* target_blob = asset_get_blob(sys, target);
    ASSERT_NE(target_blob, nullptr);

    const TestBlob* l = (const TestBlob*)asset_get_blob(sys, linked);
    EXPECT_EQ(l->other.handle, target) << "the finish hook stored the dependency's handle";
    EXPECT_EQ(asset_ref_blob(sys, &l->other), target_blob);
    const TestBlob* o = (const TestBlob*)asset_get_blob(sys, loose);
    EXPECT_EQ(o->other.handle, 0u);
    EXPECT_EQ(asset_ref_blob(sys, &o->other), target_blob);
    u32 size = 0;
    // A reference that is resolved by path yields the target entry's buffer and writes the entry's
    // size through the pointer.
    EXPECT_EQ(asset_ref_data(sys, &o->other, &size), asset_get_entry(sys, target)->buffer);
    EXPECT_EQ(size, asset_get_entry(sys, target)->size);
    EXPECT_EQ(asset_ref_data(sys, &l->other, &size), target_blob);
    const TestBlob* g = (const TestBlob*)asset_get_blob(sys, dangling);
    // size is preset to a nonzero value so the test can see asset_ref_data reset it to 0 when the
    // path does not resolve.
    size = 7;
    EXPECT_EQ(asset_ref_data(sys, &g->other, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

// A reference built in memory: the path text follows the record.
struct RefWithText {
    // ref and text live in one struct, so the relative offset from the path field to text stays
    // correct when make_ref returns the record by value.
    BlobAssetRef ref;
    char text[32];
};

static RefWithText make_ref(const char* path, AssetHandle handle) {
    RefWithText r = {};
    strcpy(r.text, path);
    // The path's offset field is set to point at text inside the same record, and len stores the
    // string length without the terminating NUL.
    blob_set_offset(&r.ref.path.offset, r.text);
    r.ref.path.len = (u32)strlen(path);
    r.ref.handle = handle;
    return r;
}

// No lanes drive this system, so every load stays queued. Releasing gone leaves its handle stale.
// Each bad reference must stop with its own assert message.
TEST(AssetAccessDeathTest, BadReferencesStop) {
    WorkFolder folder;
    ScratchContext context;
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    // Nothing updates the system, so this entry never leaves the queued state.
    AssetHandle queued = asset_load(s.system, AssetLoadDesc{"ref/queued.kxa", nullptr, nullptr, nullptr});
    AssetHandle gone = asset_load(s.system, AssetLoadDesc{"ref/gone.kxa", nullptr, nullptr, nullptr});
    asset_release(s.system, gone);
    RefWithText by_path = make_ref("ref/none.kxa", 0);
    RefWithText stale = make_ref("ref/gone.kxa", gone);
    RefWithText not_ready = make_ref("ref/queued.kxa", queued);
    RefWithText path_not_ready = make_ref("ref/queued.kxa", 0);
    EXPECT_DEATH(asset_ref_blob(s.system, &by_path.ref), rx("assert triggered: could not find asset entry for blob path: ref/none.kxa"));
    // A path lookup fails with the same message for an entry that exists but is not ready as for a
    // path that was never loaded.
    EXPECT_DEATH(asset_ref_blob(s.system, &path_not_ready.ref),
                 rx("assert triggered: could not find asset entry for blob path: ref/queued.kxa"));
    EXPECT_DEATH(asset_ref_blob(s.system, &stale.ref), rx("assert triggered: blob asset handle pointed to a invalid entry: ref/gone.kxa"));
    EXPECT_DEATH(asset_ref_blob(s.system, &not_ready.ref),
                 rx("assert triggered: blob asset handle has invalid data, make sure asset_is_ready is true before calling this "
                    "function: ref/queued.kxa"));
    // asset_ref_data also stops on a stale handle. For a live entry that is not ready, it returns
    // null and zeroes the size instead of asserting.
    EXPECT_DEATH(asset_ref_data(s.system, &stale.ref, nullptr), rx("assert triggered: BlobAssetRef handle invalid"));
    u32 size = 5;
    EXPECT_EQ(asset_ref_data(s.system, &not_ready.ref, &size), nullptr) << "the buffer whatever the state";
    EXPECT_EQ(size, 0u);
}

struct ChangeLog {
    std::vector<std::pair<AssetHandle, u32>> calls;
    std::vector<u32> versions;
    AssetSystem* system;
};

// Records the phase together with the version read at call time. The replacement test expects
// version 0 at phase 0 and version 1 at phase 1, so the version is bumped between the two calls.
static void record_change(AssetSystem* system, AssetHandle handle, u32 phase, void* user) {
    ChangeLog* log = (ChangeLog*)user;
    log->calls.push_back({handle, phase});
    log->versions.push_back(asset_get_version(system, handle));
}

TEST_F(AssetAccess, MemoryBlobsAndReplacement) {
    register_test_type(sys);
    ChangeLog log = {{}, {}, sys};
    ChangeLog other = {{}, {}, sys};
    asset_add_change_listener(sys, fnv1a32_cstr("TestBlob"), record_change, &log);
    asset_add_change_listener(sys, fnv1a32_cstr("TestBlob"), record_change, &other);
    // Removal matches both the callback and the user pointer. A user pointer that was never
    // registered leaves both listeners in place.
    asset_remove_change_listener(sys, record_change, (void*)&folder);  // never registered: nothing
    EXPECT_EQ(sys->change_listeners.count, 2u);
    asset_remove_change_listener(sys, record_change, &other);
    EXPECT_EQ(sys->change_listeners.count, 1u);

    write_bytes("cooked/mem/dep.kxa", blob_with("dep", {}));
    Bytes first = blob_with("first", {"mem/dep.kxa"});
    // The memory entry is ready at once and its dependency is requested but still queued.
    // bytes_held counts the blob, while bytes_loaded stays 0 because nothing was read from disk.
    AssetHandle h = asset_add_memory(sys, "assets/mem/new.kxt", heap_copy(sys, first), (u32)first.size(), "TestBlob");
    ASSERT_TRUE(asset_is_ready(sys, h));
    // The source path given here is stored under its cooked form.
    EXPECT_STREQ(asset_get_path(sys, h), "cooked/mem/new.kxa");
    const AssetEntry* e = asset_get_entry(sys, h);
    EXPECT_EQ(e->dependency_count, 1u);
    EXPECT_EQ(e->dependencies_ready, 0u);
    AssetHandle dep = e->dependency_handles[0];
    EXPECT_EQ(asset_get_state(sys, dep), (u32)ASSET_STATE_QUEUED);
    EXPECT_EQ(asset_system_stats(sys).bytes_held, first.size());
    EXPECT_EQ(asset_system_stats(sys).bytes_loaded, 0u);
    rig.settle();
    EXPECT_TRUE(asset_is_ready(sys, dep));

    Bytes second = blob_with("second", {});
    // Adding memory under a path that already has an entry returns that entry's handle with one
    // more reference. It swaps in the new blob, bumps the version and gives back the old blob's
    // dependencies.
    EXPECT_EQ(asset_add_memory(sys, "assets/mem/new.kxt", heap_copy(sys, second), (u32)second.size(), "TestBlob"), h);
    EXPECT_EQ(sys->entries.count, 1u) << "the dependency was released";
    EXPECT_EQ(asset_get_state(sys, dep), 0u);
    e = asset_get_entry(sys, h);
    EXPECT_EQ(e->ref_count, 2u);
    EXPECT_EQ(e->version, 1u);
    EXPECT_EQ(e->dependency_count, 0u);
    EXPECT_EQ(name_of(asset_get_blob(sys, h)), "second");
    // One replacement makes one change. It calls the remaining listener twice, with phase 0 and
    // then phase 1, and never calls the removed one.
    EXPECT_EQ(sys->change_count, 1);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0], (std::pair<AssetHandle, u32>{h, 0}));
    EXPECT_EQ(log.calls[1], (std::pair<AssetHandle, u32>{h, 1}));
    EXPECT_EQ(log.versions, (std::vector<u32>{0, 1}));
    EXPECT_TRUE(other.calls.empty());
    EXPECT_EQ(asset_system_stats(sys).bytes_held, second.size());

    void* same = asset_get_blob(sys, h);
    // Replacing a blob with the same pointer still bumps the version (1 to 2), but the blob must
    // not be freed, because it stays in use.
    asset_replace_blob(sys, h, same, (u32)second.size());
    EXPECT_EQ(asset_get_blob(sys, h), same);
    EXPECT_EQ(name_of(same), "second") << "the same blob is not freed";
    EXPECT_EQ(asset_get_version(sys, h), 2u);
    EXPECT_EQ(asset_system_stats(sys).bytes_held, second.size());

    asset_bump_version(sys, h);
    EXPECT_EQ(asset_get_version(sys, h), 3u);
    EXPECT_EQ(sys->change_count, 3);
    // Adding 1 << 33 raises the generation by 2, giving a handle that matches no live entry, so
    // this bump must leave the entry alone.
    asset_bump_version(sys, h + (1ull << 33));

    // ref_count is 2 after the repeated add, so two releases are needed to free the entry.
    asset_release(sys, h);
    asset_release(sys, h);
    EXPECT_EQ(sys->entries.count, 0u);
    // The heap's used count is recorded before heap_copy allocates. Getting the same count
    // afterwards shows that the stale replace gave the new copy back to the system heap.
    u64 used = sys->heap_state.tlsf->used;
    asset_replace_blob(sys, h, heap_copy(sys, second), (u32)second.size());  // stale: the blob is freed
    EXPECT_EQ(sys->heap_state.tlsf->used, used);
    EXPECT_EQ(asset_system_stats(sys).bytes_held, 0u);
}

// A raw entry's blob is not scanned for dependencies on replace. The new blob lists one
// dependency, yet nothing is requested, while the version still goes from 0 to 1.
TEST_F(AssetAccess, ReplacingARawEntryKeepsItsDependencies) {
    register_test_type(sys);
    write_bytes("cooked/raw/a.bin", blob_with("raw", {}));
    AssetHandle h = asset_load_raw(sys, AssetLoadDesc{"raw/a.bin", nullptr, nullptr, nullptr});
    rig.settle();
    ASSERT_TRUE(asset_is_ready(sys, h));
    u32 entries = sys->entries.count;
    Bytes with_deps = blob_with("next", {"raw/other.kxa"});
    asset_replace_blob(sys, h, heap_copy(sys, with_deps), (u32)with_deps.size());
    EXPECT_EQ(asset_get_entry(sys, h)->dependency_count, 0u);
    EXPECT_EQ(sys->entries.count, entries) << "no dependency was requested";
    EXPECT_EQ(asset_get_version(sys, h), 1u);
}

// The dependency hook signature carries no user pointer, so the probe reaches the system and its
// results through globals.
static AssetSystem* g_probe_system;
static std::vector<u32> g_probe_in_flight;

// Runs as the dependency hook of StatsProbe blobs. It samples loads_in_flight at that moment and
// reports an empty dependency list.
static AssetDependencyList* stats_probe(AssetDependencyList* list, const void*, u32, b32, Allocator*) {
    g_probe_in_flight.push_back(asset_system_stats(g_probe_system).loads_in_flight);
    list->items = nullptr;
    list->count = 0;
    return list;
}

TEST(AssetStatsTest, LoadsInFlightCountQueuedLoadingAndHttp) {
    WorkFolder folder;
    AssetTypes types;
    LoopbackHttpServer server;
    // The server holds this path, so its HTTP request stays open until release_held.
    server.held = {"cooked/stats/slow.kxa"};
    server.put("cooked/stats/slow.kxa", make_header_blob("StatsProbe"));
    LaneRig rig(1);
    AssetSystemInitDesc d = asset_bare_desc();
    std::string base = server.base();
    d.http_base = base.c_str();
    // One lane with three load slots, so only three loads can be in progress at once.
    d.loads_per_lane = 3;
    ScopedSystem s(&d);
    rig.system = s.system;
    g_probe_system = s.system;
    g_probe_in_flight.clear();
    AssetTypeHooks probe = {fnv1a32_cstr("StatsProbe"), nullptr, stats_probe, 0};
    asset_register_type(s.system, &probe);

    AssetHandle slow = asset_load(s.system, AssetLoadDesc{"stats/slow.kxa", nullptr, nullptr, nullptr});
    rig.frame();
    EXPECT_EQ(asset_get_state(s.system, slow), (u32)ASSET_STATE_LOADING);
    EXPECT_EQ(asset_system_stats(s.system).loads_in_flight, 1u);
    for (const char* p : {"cooked/stats/x1.kxa", "cooked/stats/x2.kxa", "cooked/stats/y1.kxa", "cooked/stats/y2.kxa",
                          "cooked/stats/y3.kxa"}) {
        // Index 13 is the first character after "cooked/stats/", so the x files get the StatsProbe
        // type, whose hook samples the count, and the y files get Plain.
        write_bytes(p, make_header_blob(p[13] == 'x' ? "StatsProbe" : "Plain"));
        asset_load(s.system, AssetLoadDesc{p, nullptr, nullptr, nullptr});
    }
    // The open HTTP request plus five queued loads gives 6.
    EXPECT_EQ(asset_system_stats(s.system).loads_in_flight, 6u) << "1 request and 5 queued";
    rig.frame();
    ASSERT_GE(g_probe_in_flight.size(), 2u);
    // The held request takes one of the three slots and two disk loads take the others, so three
    // stay queued. The total still reads 6 while the probe runs.
    EXPECT_EQ(g_probe_in_flight[0], 6u) << "3 queued, 2 loading from disk, 1 HTTP request";
    server.release_held();
    rig.settle();
    EXPECT_EQ(asset_get_state(s.system, slow), (u32)ASSET_STATE_READY);
    EXPECT_EQ(asset_system_stats(s.system).loads_in_flight, 0u);
    rig.system = nullptr;
}

// The victim handle is passed to release_victim through globals because the hook gets no user
// pointer.
static AssetSystem* g_release_system;
static AssetHandle g_victim;

// Releases the victim from inside the releaser's dependency hook, while the victim's read may
// still be under way on a lane.
static AssetDependencyList* release_victim(AssetDependencyList* list, const void*, u32, b32, Allocator*) {
    asset_release(g_release_system, g_victim);
    list->items = nullptr;
    list->count = 0;
    return list;
}

// The victim's read may still run when it is released: its load must neither read the freed entry
// nor keep its data.
TEST_F(AssetAccess, AnEntryReleasedWhileLoadingIsDroppedAtCommit) {
    register_test_type(sys);
    g_release_system = sys;
    AssetTypeHooks releaser = {fnv1a32_cstr("Releaser"), nullptr, release_victim, 0};
    asset_register_type(sys, &releaser);
    // An 8 MiB payload whose header version is set to 22, so its load fails validation with the
    // mismatch message checked below.
    Bytes big = make_header_blob("Plain", {}, 8 << 20);
    ((BlobAssetHeader*)big.data())->version = 22;
    write_bytes("cooked/drop/victim.kxa", big);
    write_bytes("cooked/drop/releaser.kxa", make_header_blob("Releaser"));
    AssetHandle releaser_handle = asset_load(sys, AssetLoadDesc{"drop/releaser.kxa", nullptr, nullptr, nullptr});
    g_victim = asset_load(sys, AssetLoadDesc{"drop/victim.kxa", nullptr, nullptr, nullptr});
    LogCapture log;
    rig.settle();
    EXPECT_EQ(asset_get_state(sys, g_victim), 0u);
    EXPECT_TRUE(asset_is_ready(sys, releaser_handle));
    EXPECT_EQ(sys->entries.count, 1u);
    // Only the releaser is left, so the held bytes are exactly its size.
    EXPECT_EQ(asset_system_stats(sys).bytes_held, asset_get_entry(sys, releaser_handle)->size);
    EXPECT_TRUE(log.has("assets", "invalid asset: cooked/drop/victim.kxa. version mismatch. got 22 expected 23"));
    u64 lane_bytes = 0;
    // Sums the used bytes of every lane heap. Anything under 4096 shows that the victim's read
    // buffer was freed.
    for (u32 l = 0; l < sys->lane_count; ++l) lane_bytes += sys->lanes[l].heap_state.tlsf->used;
    EXPECT_LT(lane_bytes, 4096u) << "the victim's 8 MiB went back to its lane's heap";
}

// Entries are created and released (the table grows and moves records) while other threads query
// by handle; every answer must be the queried entry's own.
TEST_F(AssetAccess, QueriesByHandleDoNotRaceWithCreationAndRelease) {
    // Two hundred loads that no update ever advances, so each entry keeps its path, the QUEUED
    // state and version 0 for the whole test.
    std::vector<AssetHandle> fixed;
    std::vector<std::string> paths;
    for (u32 i = 0; i < 200; ++i) {
        paths.push_back("cooked/fixed/" + std::to_string(i) + ".kxa");
        fixed.push_back(asset_load(sys, AssetLoadDesc{paths.back().c_str(), nullptr, nullptr, nullptr}));
    }
    std::atomic<bool> done{false};
    std::atomic<u32> wrong{0};
    std::vector<std::thread> readers;
    for (u32 r = 0; r < 3; ++r) {
        // Each reader checks every fixed handle. A wrong path, state or version would mean a query
        // read a record that was moving or had been reused.
        readers.emplace_back([&] {
            while (!done) {
                for (u32 i = 0; i < fixed.size(); ++i) {
                    const char* p = asset_get_path(sys, fixed[i]);
                    if (!p || paths[i] != p || asset_get_state(sys, fixed[i]) != ASSET_STATE_QUEUED ||
                        asset_get_version(sys, fixed[i]) != 0) {
                        wrong += 1;
                    }
                }
            }
        });
    }
    std::vector<AssetHandle> churn;
    char path[64];
    // Every third iteration releases churn[i / 2]. Since i / 2 strictly increases for multiples of
    // 3 (0, 1, 3, 4, 6, ...), each handle is released at most once. About 2000 releases leave
    // roughly 4200 live entries, which forces the table past 4096 slots.
    for (u32 i = 0; i < 6000; ++i) {
        snprintf(path, sizeof path, "cooked/churn/%u.kxa", i);
        churn.push_back(asset_load(sys, AssetLoadDesc{path, nullptr, nullptr, nullptr}));
        if (i % 3 == 0) asset_release(sys, churn[i / 2]);
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GE(sys->entries.capacity, 4096u) << "the table grew while queried";
}

// A query made while another thread holds the table (as a creation or release does) waits for it
// instead of reading records that may be moving.
TEST_F(AssetAccess, QueriesWaitForTheTableLock) {
    AssetHandle h = asset_load(sys, AssetLoadDesc{"cooked/lock/a.kxa", nullptr, nullptr, nullptr});
    std::function<u64()> queries[] = {
        [&] { return (u64)asset_is_ready(sys, h); },
        [&] { return (u64)asset_get_state(sys, h); },
        [&] { return (u64)(uintptr_t)asset_get_blob(sys, h); },
        [&] { return (u64)(uintptr_t)asset_get_path(sys, h); },
        [&] { return (u64)(uintptr_t)asset_get_entry(sys, h); },
        [&] { return (u64)asset_get_version(sys, h); },
    };
    for (auto& query : queries) {
        std::atomic<bool> answered{false};
        // The main thread holds the table lock. Each query runs on its own thread and must still
        // be blocked after 30 ms, then finish once the lock is released.
        mutex_lock(sys->lock);
        std::thread t([&] {
            query();
            answered = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(answered.load());
        mutex_unlock(sys->lock);
        t.join();
        EXPECT_TRUE(answered.load());
    }
}

// Driven step by step on one lane, so that the release falls between the load step and the commit.
TEST_F(AssetAccess, AResultReleasedBeforeItsCommitGivesBackItsDependencies) {
    register_test_type(sys);
    write_bytes("cooked/early/victim.kxa", blob_with("victim", {"early/dep.kxa"}));
    write_bytes("cooked/early/dep.kxa", blob_with("dep", {}));
    AssetHandle victim = asset_load(sys, asset_test_desc("early/victim.kxa"));
    // The rig is detached so no other lane steps the system, and each stage below runs only when
    // this thread calls it.
    rig.system = nullptr;
    ThreadContext one_lane;
    tctx_create(&one_lane, 0, 1, nullptr, nullptr, KX_MB(64), 0);
    ThreadContext* previous = tctx_get();
    // Installs a lane-0 thread context on this thread so the update and resolve steps have scratch
    // arenas. The previous context is restored afterwards.
    tctx_install(&one_lane);
    // One load step reads the victim and creates its dependency's entry, as the entry count of 2
    // shows.
    asset_system_update(sys, 0);
    EXPECT_EQ(sys->entries.count, 2u) << "the dependency was found in the same load step";
    asset_release(sys, victim);
    EXPECT_EQ(sys->entries.count, 1u);
    // Commits the results. The released victim's result must give back the reference it held on
    // the dependency, which frees that entry.
    asset_resolve_deps(sys, 1);
    tctx_reset_scratch();
    tctx_install(previous);
    // The arenas are destroyed only after the scratch is reset and the old context is reinstalled,
    // so nothing on this thread uses them afterwards.
    arena_destroy(one_lane.temp[0]);
    arena_destroy(one_lane.temp[1]);
    EXPECT_EQ(sys->entries.count, 0u) << "the dependency's only reference was the released entry's";
    EXPECT_EQ(sys->map_count, 0u);
    EXPECT_EQ(asset_system_stats(sys).bytes_held, 0u);
}
