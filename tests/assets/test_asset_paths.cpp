// Creation, path rules, the path map, lookups by path and the catalog.
#include "asset_test_support.h"

#include <string.h>

#include "engine/animation/animation_blob.h"
#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_hooks.h"
#include "engine/rendering/materials/renderer_material_hooks.h"
#include "os/os_thread.h"

// Tests how the asset system turns request paths into files on disk or over HTTP, which paths and
// HTTP bases it refuses, and what a newly created system registers. They also cover how the path
// map grows and shrinks, and how the catalog answers membership and source-path queries. Each test
// builds its own system inside the fixture's work folder. Tests that run queued loads point the
// fixture's rig at their system, call settle, and set the rig's system back to null before that
// system is destroyed, because the fixture's rig outlives it.
struct AssetPaths : ::testing::Test {
    WorkFolder folder;
    AssetTypes types;
    LaneRig rig{1};
};

// Per the table, HTTP rewrites an assets/ prefix to cooked/, a leading slash or backslash is
// dropped, and .glsl paths are kept. A bare .kxa path without a probe counter lands under cooked/
// unless only the assets/ copy exists.
TEST_F(AssetPaths, ResolvesLocallyAndForHttp) {
    struct Case {
        const char* path;
        b32 http;
        b32 probe;
        const char* existing;  // file made before resolving, or null
        const char* expected;
        u32 probed;
    } cases[] = {
        {"assets/ui/a.png", 0, 0, nullptr, "assets/ui/a.png", 0},
        {"assets/ui/a.png", 1, 0, nullptr, "cooked/ui/a.png", 0},
        {"/cooked/x.kxa", 0, 0, nullptr, "cooked/x.kxa", 0},
        {"\\cooked/x.kxa", 1, 0, nullptr, "cooked/x.kxa", 0},
        {"shaders/sky.glsl", 0, 0, nullptr, "shaders/sky.glsl", 0},
        {"shaders/sky.glsl", 1, 0, nullptr, "shaders/sky.glsl", 0},
        {"shaders/sky.kxa", 0, 0, nullptr, "cooked/shaders/sky.kxa", 0},
        {"ui/a.kxa", 0, 0, nullptr, "cooked/ui/a.kxa", 0},
        {"ui/a.kxa", 0, 0, "assets/ui/a.kxa", "assets/ui/a.kxa", 0},
        {"ui/a.kxa", 0, 0, "cooked/ui/a.kxa", "cooked/ui/a.kxa", 0},
        {"ui/b.kxa", 0, 1, "assets/ui/b.kxa", "cooked/ui/b.kxa", 1},
        {"ui/c.kxa", 1, 1, "assets/ui/c.kxa", "cooked/ui/c.kxa", 0},
    };
    ArenaAllocator a;
    for (const Case& c : cases) {
        // Files are never removed between cases. When the cooked/ui/a.kxa case runs,
        // assets/ui/a.kxa from the case before still exists, so with both present the cooked copy
        // wins.
        if (c.existing) write_bytes(c.existing, {1});
        u32 probed = 0;
        // Cases with probe 0 pass null instead of the counter, so probed keeps its initial 0.
        char* got = asset_resolve_path(c.path, c.http, c.probe ? &probed : nullptr, a.get());
        EXPECT_STREQ(got, c.expected) << c.path << " http " << c.http;
        // With a counter, ui/b.kxa resolves to the cooked path and counts 1 even though only the
        // assets/ copy exists. Under HTTP (ui/c.kxa) the counter stays 0.
        EXPECT_EQ(probed, c.probed) << c.path;
    }
    EXPECT_EQ(asset_resolve_path(nullptr, 0, nullptr, a.get()), nullptr);
}

// Per the table, .kxt and .png become .kxa under cooked/, and a .glb gets a folder named after its
// stem (rig.glb gives cooked/cars/rig/rig.kxa). A .glsl path gains a _d3d12 suffix. A .qoa file,
// an upper-case .PNG and a name without an extension pass through unchanged, so matching is
// case-sensitive and a dot in a folder name does not count as an extension.
TEST_F(AssetPaths, PathHooksMapSourcesToCookedFiles) {
    ScopedSystem s(nullptr);
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"assets/levels/one.kxt", "cooked/levels/one.kxa"},
        {"assets/cars/rig.glb", "cooked/cars/rig/rig.kxa"},
        {"assets/ui/logo.png", "cooked/ui/logo.kxa"},
        {"shaders/sky.glsl", "cooked/shaders/sky_d3d12.kxa"},
        {"music/a.qoa", "music/a.qoa"},
        {"assets/ui/logo.PNG", "assets/ui/logo.PNG"},
        {"ui.d/noext", "ui.d/noext"},
    };
    ArenaAllocator a;
    for (const Case& c : cases) EXPECT_STREQ(asset_map_path(s.system, c.path, a.get()), c.expected) << c.path;
    EXPECT_EQ(s.system->path_hooks.count, 11u);

    // With skip_path_hooks the hook list is empty and mapping returns its input.
    AssetSystemInitDesc d = {};
    d.skip_path_hooks = 1;
    ScopedSystem bare(&d);
    EXPECT_EQ(bare.system->path_hooks.count, 0u);
    EXPECT_STREQ(asset_map_path(bare.system, "assets/ui/logo.png", a.get()), "assets/ui/logo.png");
}

// An assets/ prefix is first rewritten to cooked/, then the suffix is appended. An empty suffix
// yields the cooked path alone.
TEST_F(AssetPaths, DiskPathOfCompressedFiles) {
    ArenaAllocator a;
    EXPECT_STREQ(asset_disk_path("cooked/anim/run.kxa", ".zst", a.get()), "cooked/anim/run.kxa.zst");
    EXPECT_STREQ(asset_disk_path("assets/anim/run.kxa", ".zst", a.get()), "cooked/anim/run.kxa.zst");
    EXPECT_STREQ(asset_disk_path("assets/anim/run.kxa", "", a.get()), "cooked/anim/run.kxa");
    ScopedSystem s(nullptr);
    EXPECT_EQ(asset_file_path(s.system, nullptr, a.get()), nullptr);
    EXPECT_STREQ(asset_file_path(s.system, "/ui/a.kxa", a.get()), "cooked/ui/a.kxa");
}

// Per the table, backslashes become slashes, empty and "." segments vanish, and a leading slash is
// kept. A path is refused for any ".." segment, even one that stays inside (a\..\b.kxa). It is
// also refused for a colon, a leading double slash or double backslash, control bytes including
// 0x7f, or nothing left after normalising. Names such as "..b" or "c.." are allowed.
TEST_F(AssetPaths, DependencyPathsAreNormalisedOrRefused) {
    struct Case {
        const char* path;
        const char* normal;  // null: refused
    } cases[] = {
        {"/textures/rock.kxa", "/textures/rock.kxa"},
        {"textures\\rock.kxa", "textures/rock.kxa"},
        {"a//./b/./c.kxa", "a/b/c.kxa"},
        {"a/..b/c..", "a/..b/c.."},
        {"../secret.kxa", nullptr},
        {"a/../../b.kxa", nullptr},
        {"a\\..\\b.kxa", nullptr},
        {"..", nullptr},
        {"C:/windows/x.kxa", nullptr},
        {"cooked/a:stream", nullptr},
        {"//server/share/x.kxa", nullptr},
        {"\\\\server\\x.kxa", nullptr},
        {"a/\x01b.kxa", nullptr},
        {"a/b\x7f.kxa", nullptr},
        {"a/b\n.kxa", nullptr},
        {"", nullptr},
        {"/", nullptr},
        {"./.", nullptr},
    };
    ArenaAllocator a;
    for (const Case& c : cases) {
        char* got = asset_path_normalize(c.path, a.get());
        if (c.normal) {
            EXPECT_STREQ(got, c.normal) << c.path;
        } else {
            EXPECT_EQ(got, nullptr) << c.path;
        }
    }
    EXPECT_EQ(asset_path_normalize(nullptr, a.get()), nullptr);
    EXPECT_FALSE(asset_path_is_safe(nullptr));
}

TEST_F(AssetPaths, HttpBaseMustBeHttpsUnlessLoopback) {
    struct Case {
        const char* base;
        bool kept;
    } cases[] = {
        {"https://cdn.example.com/game/", true},
        {"wss://cdn.example.com/", true},
        {"http://127.0.0.1:8080/", true},
        {"http://127.1.2.3/", true},
        {"http://localhost:9000/", true},
        {"http://[::1]:9000/", true},
        {"ws://localhost/", true},
        {"http://example.com/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://127.0.0.1@example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.256/", false},
        {"ftp://127.0.0.1/", false},
        {"cdn.example.com/", false},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The bare description keeps built-in types and the catalog request out of each of the 15
        // systems.
        AssetSystemInitDesc d = asset_bare_desc();
        d.http_base = c.base;
        d.http_always = 1;
        ScopedSystem s(&d);
        // A dropped base is cleared to null and clears http_always with it, so that system does
        // not force HTTP.
        EXPECT_EQ(s.system->http_base != nullptr, c.kept) << c.base;
        EXPECT_EQ(s.system->http_always, c.kept ? 1u : 0u) << c.base;
        if (c.kept) {
            EXPECT_STREQ(s.system->http_base, c.base);
        }
        // The warning ends with the base verbatim and is expected exactly when the base is
        // dropped.
        std::string message = std::string("asset_system_create: http_base must be https (plain http only to a loopback address): ") + c.base;
        EXPECT_EQ(log.has("assets", message), !c.kept) << c.base;
    }
}

// A default system registers 24 type records in a fixed order, Model first and Vfx last. It also
// queues the catalog load at once, so the catalog handle is already valid in state QUEUED.
TEST_F(AssetPaths, CreationRegistersTheBuiltinsAndRequestsTheCatalog) {
    ScopedSystem s(nullptr);
    AssetSystem* sys = s.system;
    ASSERT_EQ(sys->type_hooks.count, 24u);
    // These four are the only compressed types: the flag sum over all 24 records must be four, and
    // each of these must carry the flag.
    const char* compressed[] = {"AnimationBlobAsset", "UIFontPageBlobAsset", "PrefabBlobAsset", "EntityChunkBlobAsset"};
    u32 flagged = 0;
    const AssetTypeHooks* hooks = (const AssetTypeHooks*)sys->type_hooks.items;
    for (u32 i = 0; i < 24; ++i) flagged += hooks[i].compressed;
    EXPECT_EQ(flagged, 4u);
    for (const char* name : compressed) {
        const AssetTypeHooks* h = asset_type_hooks_find(sys, fnv1a32_cstr(name));
        ASSERT_NE(h, nullptr) << name;
        EXPECT_EQ(h->compressed, 1u) << name;
    }
    EXPECT_EQ(hooks[0].typehash, fnv1a32_cstr("ModelBlobAsset"));
    EXPECT_EQ(hooks[23].typehash, fnv1a32_cstr("VfxBlobAsset"));
    EXPECT_EQ(asset_type_hooks_find(sys, fnv1a32_cstr("PrefabBlobAsset"))->list_dependencies, blob_header_list_dependencies);

    // A mask of 4095 means a 4096-slot path map. The entry table starts with room for 1024.
    EXPECT_EQ(sys->map_mask, 4095u);
    EXPECT_EQ(sys->entries.capacity, 1024u);
    EXPECT_EQ(sys->loads_per_lane, 64u);
    EXPECT_EQ(asset_get_state(sys, sys->catalog), (u32)ASSET_STATE_QUEUED);
    EXPECT_STREQ(asset_get_path(sys, sys->catalog), "cooked/catalog.kxa");
    EXPECT_EQ(asset_get_entry(sys, sys->catalog)->typehash, fnv1a32_cstr("AssetCatalogBlob"));

    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem bare(&d);
    EXPECT_EQ(bare.system->type_hooks.count, 0u);
    EXPECT_EQ(bare.system->catalog, 0u);
    EXPECT_EQ(bare.system->entries.count, 0u);
}

// ModelBlobAsset's built-in record is uncompressed. Registering the hash again with compressed set
// still appends a 25th record, but lookup by hash returns the earlier one, so the flag reads 0.
TEST_F(AssetPaths, RegisteringAHashAgainKeepsTheFirstRecord) {
    ScopedSystem s(nullptr);
    AssetTypeHooks again = {fnv1a32_cstr("ModelBlobAsset"), asset_finish_identity, nullptr, 1};
    asset_register_type(s.system, &again);
    EXPECT_EQ(s.system->type_hooks.count, 25u);
    EXPECT_EQ(asset_type_hooks_find(s.system, fnv1a32_cstr("ModelBlobAsset"))->compressed, 0u);
}

// The areas above the asset system hook in when they start; a system they never reached keeps the
// records' defaults.
TEST_F(AssetPaths, HooksOfUpperAreasAreDefaultsUntilRegistered) {
    AssetSystem* sys = asset_system_create(nullptr);
    const u64 material = fnv1a32_cstr("MaterialBlobAsset"), particle = fnv1a32_cstr("ParticleMaterialBlobAsset");
    const u64 clip = fnv1a32_cstr("AnimationBlobAsset"), model = fnv1a32_cstr("ModelBlobAsset");
    ArenaAllocator a;
    for (u64 hash : {material, particle}) {
        const AssetTypeHooks* h = asset_type_hooks_find(sys, hash);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->finish, asset_finish_identity);
        EXPECT_EQ(h->list_dependencies, nullptr);
    }
    // Before the areas register, the clip and model types have no type-check record and .glsl has
    // no path rule.
    EXPECT_EQ(asset_type_check_find(sys, clip), nullptr);
    EXPECT_EQ(asset_type_check_find(sys, model), nullptr);
    EXPECT_STREQ(asset_map_path(sys, "shaders/sky.glsl", a.get()), "shaders/sky.glsl");

    // Registering the areas adds type checks with readable labels for clip and model, reflection
    // data for the clip, and the .glsl path rule.
    register_area_asset_hooks(sys, nullptr);
    EXPECT_EQ(sys->type_hooks.count, 24u);  // set on the built-in records, none appended
    EXPECT_EQ(asset_type_hooks_find(sys, material)->finish, material_finish);
    EXPECT_EQ(asset_type_hooks_find(sys, material)->list_dependencies, material_list_dependencies);
    EXPECT_EQ(asset_type_hooks_find(sys, particle)->finish, particle_material_finish);
    EXPECT_EQ(asset_type_hooks_find(sys, model)->finish, model_finish);  // the asset system's own hooks stay
    EXPECT_EQ(asset_type_hooks_find(sys, clip)->compressed, 1u);
    ASSERT_NE(asset_type_check_find(sys, clip), nullptr);
    EXPECT_STREQ(asset_type_check_find(sys, clip)->what, "animation clip");
    EXPECT_EQ(asset_type_reflection(sys, clip), &AnimationBlobAsset_type);
    ASSERT_NE(asset_type_check_find(sys, model), nullptr);
    EXPECT_STREQ(asset_type_check_find(sys, model)->what, "skeleton");
    EXPECT_STREQ(asset_map_path(sys, "shaders/sky.glsl", a.get()), "cooked/shaders/sky_d3d12.kxa");

    // A type no record names gets one.
    asset_type_set_hooks(sys, fnv1a32_cstr("LateBlob"), asset_finish_identity, blob_header_list_dependencies);
    // A hash no record holds makes asset_type_set_hooks append one.
    EXPECT_EQ(sys->type_hooks.count, 25u);
    EXPECT_EQ(asset_type_hooks_find(sys, fnv1a32_cstr("LateBlob"))->list_dependencies, blob_header_list_dependencies);
    drop_system(sys);
}

// The expected values fit a budget of 640 loads shared by the lanes. An ask of 0 means the default
// 64, which 1 or 8 lanes keep (8 × 64 = 512). 16 lanes get 640 / 16 = 40, and 254 lanes get 640 /
// 254 rounded down to 2. An ask of 500 on 4 lanes is cut to 160, and an ask of 7 under the budget
// is kept.
TEST(AssetSystemLanes, LoadsPerLaneAreCapped) {
    WorkFolder folder;
    struct Case {
        u32 lanes;
        u32 asked;
        u32 expected;
    } cases[] = {{1, 0, 64}, {8, 0, 64}, {16, 0, 40}, {254, 0, 2}, {4, 500, 160}, {2, 7, 7}};
    ScratchContext context;
    for (const Case& c : cases) {
        // The system takes its lane count from the current context, as the lane_count check below
        // confirms.
        context.context.lane_count = (u8)c.lanes;
        AssetSystemInitDesc d = asset_bare_desc();
        d.loads_per_lane = c.asked;
        d.lane_heap_reserve = KX_MB(1);
        d.heap_commit = KX_KB(64);
        ScopedSystem s(&d);
        EXPECT_EQ(s.system->lane_count, c.lanes);
        EXPECT_EQ(s.system->loads_per_lane, c.expected) << c.lanes << " lanes";
    }
}

TEST(AssetSystemLanesDeathTest, MoreThan254LanesStop) {
    // lane_count is a u8, so 255 is the only value it can hold above the 254-lane limit. Creation
    // asserts with that message.
    EXPECT_DEATH(
        {
            ScratchContext context;
            context.context.lane_count = 255;
            asset_system_create(nullptr);
        },
        rx("assert triggered: asset system: 255 lanes, at most 254"));
}

// Growth is checked before each insertion. The insertion for i = 2047 finds 2047 paths, under half
// of 4096, and leaves the mask at 4095. The next insertion finds 2048, exactly half, and doubles
// the map to 8192 slots before storing the 2049th path.
TEST_F(AssetPaths, PathMapGrowsWhenHalfFull) {
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    std::vector<AssetHandle> handles;
    char path[64];
    for (u32 i = 0; i < 2049; ++i) {
        snprintf(path, sizeof path, "cooked/many/%u.kxa", i);
        handles.push_back(asset_load(s.system, AssetLoadDesc{path, nullptr, nullptr, nullptr}));
        if (i == 2047) {
            EXPECT_EQ(s.system->map_mask, 4095u) << "the insertion that finds 2047 paths does not grow";
            EXPECT_EQ(s.system->map_count, 2048u);
        }
    }
    EXPECT_EQ(s.system->map_mask, 8191u);
    EXPECT_EQ(s.system->map_count, 2049u);
    // Loading a stored path again returns its existing handle. Sampling every 97th index shows
    // paths are still found after the map grew.
    for (u32 i = 0; i < 2049; i += 97) {
        snprintf(path, sizeof path, "cooked/many/%u.kxa", i);
        EXPECT_EQ(asset_load(s.system, AssetLoadDesc{path, nullptr, nullptr, nullptr}), handles[i]) << path;
    }
    // Releasing shifts later slots of a probe run back; every other path stays findable.
    for (u32 i = 0; i < 2049; i += 2) {
        // Indices that are even multiples of 97 hold the extra reference taken by the reload
        // above. Removing all 1025 even paths leaves 2049 − 1025 = 1024.
        asset_release(s.system, handles[i]);
        asset_release(s.system, handles[i]);
    }
    EXPECT_EQ(s.system->map_count, 1024u);
    for (u32 i = 1; i < 2049; i += 2) {
        snprintf(path, sizeof path, "cooked/many/%u.kxa", i);
        // The map is searched directly with a request holding only the path and its hash, under
        // the system lock.
        AssetRequest r = {path, fnv1a32_cstr(path), 0, 0, 0, 0};
        mutex_lock(s.system->lock);
        EXPECT_EQ(asset_path_map_find(s.system, &r), handles[i]) << path;
        mutex_unlock(s.system->lock);
    }
}

// A raw load and a plain load of one path are separate entries. A repeated plain load shares the
// first entry and only raises its reference count, so the queue holds two loads.
TEST_F(AssetPaths, SamePathRawAndPlainAreTwoEntries) {
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    AssetLoadDesc desc = {"music/a.qoa", nullptr, nullptr, nullptr};
    AssetHandle plain = asset_load(s.system, desc);
    AssetHandle again = asset_load(s.system, desc);
    AssetHandle raw = asset_load_raw(s.system, desc);
    EXPECT_EQ(plain, again);
    EXPECT_NE(plain, raw);
    EXPECT_EQ(asset_get_entry(s.system, plain)->ref_count, 2u);
    EXPECT_EQ(asset_get_entry(s.system, raw)->ref_count, 1u);
    EXPECT_EQ(asset_get_entry(s.system, raw)->raw, 1u);
    EXPECT_EQ(s.system->queue.count, 2u);
}

TEST_F(AssetPaths, RequestsWithUnsafePathsAreRefused) {
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    LogCapture log;
    // A refused request returns handle 0, logs the path (a null path as <null>) and creates no
    // entry.
    EXPECT_EQ(asset_load(s.system, AssetLoadDesc{"../outside.kxa", nullptr, nullptr, nullptr}), 0u);
    EXPECT_EQ(asset_load(s.system, AssetLoadDesc{nullptr, nullptr, nullptr, nullptr}), 0u);
    EXPECT_TRUE(log.has("assets", "asset_load: refused path: ../outside.kxa"));
    EXPECT_TRUE(log.has("assets", "asset_load: refused path: <null>"));
    EXPECT_EQ(s.system->entries.count, 0u);
}

// Each case writes a catalog of cooked level paths and their sources, and index 2 gets no source.
// Both slot counts are the power of two above twice the entry count: 5 entries (10) take 16 slots,
// and 9 entries (18) take 32.
TEST_F(AssetPaths, CatalogIndexAndSourcePaths) {
    struct Case {
        u32 entries;
        u32 slots;
    } cases[] = {{5, 16}, {9, 32}};
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> list;
        for (u32 i = 0; i < c.entries; ++i) {
            list.push_back({"cooked/levels/l" + std::to_string(i) + ".kxa", i == 2 ? "" : "assets/levels/l" + std::to_string(i) + ".kxt"});
        }
        write_bytes("cooked/catalog.kxa", make_catalog(list));
        ScopedSystem s(nullptr);
        rig.system = s.system;
        // Until settle runs the queued catalog load, the catalog is not ready and contains
        // nothing.
        EXPECT_FALSE(asset_catalog_ready(s.system));
        EXPECT_FALSE(asset_catalog_contains(s.system, "cooked/levels/l1.kxa"));
        rig.settle();
        ASSERT_TRUE(asset_catalog_ready(s.system));
        ASSERT_NE(asset_catalog_get(s.system), nullptr);
        EXPECT_EQ(s.system->index_mask + 1, c.slots) << c.entries << " entries";
        for (u32 i = 0; i < c.entries; ++i) EXPECT_TRUE(asset_catalog_contains(s.system, list[i].first.c_str()));
        EXPECT_FALSE(asset_catalog_contains(s.system, "cooked/levels/none.kxa"));
        EXPECT_FALSE(asset_catalog_contains(s.system, nullptr));

        ArenaAllocator a;
        // A source query goes through the cooked path: levels/l1.kxt maps to cooked/levels/l1.kxa,
        // and that entry's source is returned. The sourceless entry, an unknown path, an empty
        // string and null all give null.
        EXPECT_STREQ(asset_catalog_source_path(s.system, "levels/l1.kxt", a.get()), "assets/levels/l1.kxt");
        EXPECT_EQ(asset_catalog_source_path(s.system, "levels/l2.kxt", a.get()), nullptr);
        EXPECT_EQ(asset_catalog_source_path(s.system, "levels/none.kxt", a.get()), nullptr);
        EXPECT_EQ(asset_catalog_source_path(s.system, "", a.get()), nullptr);
        EXPECT_EQ(asset_catalog_source_path(s.system, nullptr, a.get()), nullptr);

        // The second add for the same cooked path is ignored: the revision is 1, the extra list
        // holds one record, and the first source stays. The added source then wins over the one
        // from the catalog file.
        asset_catalog_add(s.system, "cooked/levels/l1.kxa", fnv1a32_cstr("PrefabBlobAsset"), "assets/prefabs/new.kxt");
        asset_catalog_add(s.system, "cooked/levels/l1.kxa", fnv1a32_cstr("PrefabBlobAsset"), "assets/prefabs/other.kxt");
        EXPECT_EQ(s.system->catalog_revision, 1);
        EXPECT_EQ(s.system->catalog_extra.count, 1u);
        EXPECT_STREQ(asset_catalog_source_path(s.system, "levels/l1.kxt", a.get()), "assets/prefabs/new.kxt");
        EXPECT_FALSE(asset_catalog_contains(s.system, "cooked/levels/l1x.kxa"));
        rig.system = nullptr;
    }
}

// The request names ui/a.kxa and resolves to assets/ui/a.kxa because only that copy exists.
// By-path lookups see the entry only once it is ready.
TEST_F(AssetPaths, LookupsByPathFindReadyEntriesOnly) {
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    TestBlobDesc blob_desc;
    Bytes source = make_test_blob(blob_desc);
    write_bytes("assets/ui/a.kxa", source);
    AssetHandle h = asset_load(s.system, AssetLoadDesc{"ui/a.kxa", nullptr, "TestBlob", nullptr});
    EXPECT_STREQ(asset_get_path(s.system, h), "assets/ui/a.kxa");
    EXPECT_EQ(asset_get_handle_by_path(s.system, "ui/a.kxa"), 0u) << "not ready yet";
    rig.settle();
    ASSERT_TRUE(asset_is_ready(s.system, h));

    ArenaAllocator a;
    // asset_find_by_path accepts the short name or the full path with a leading slash.
    // asset_find_ready is given the resolved path.
    EXPECT_EQ(asset_find_by_path(s.system, "ui/a.kxa", a.get()), h);
    EXPECT_EQ(asset_find_by_path(s.system, "/assets/ui/a.kxa", a.get()), h);
    EXPECT_EQ(asset_find_ready(s.system, "assets/ui/a.kxa"), h);
    EXPECT_EQ(asset_entry_by_path(s.system, "ui/a.kxa"), asset_get_entry(s.system, h));
    u32 size = 0;
    EXPECT_EQ(asset_path_data(s.system, "ui/a.kxa", &size), asset_get_blob(s.system, h));
    EXPECT_EQ(size, source.size());

    LogCapture log;
    // An unknown path gives handle 0 with a log line, null data with the size written as 0, and no
    // entry.
    EXPECT_EQ(asset_get_handle_by_path(s.system, "ui/none.kxa"), 0u);
    EXPECT_TRUE(log.has("assets", "asset_get_handle_by_path: not found: ui/none.kxa"));
    EXPECT_EQ(asset_path_data(s.system, "ui/none.kxa", &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(asset_entry_by_path(s.system, "ui/none.kxa"), nullptr);
    rig.system = nullptr;
}

// The catalog is outside input like any blob: a damaged one fails its load instead of stopping the
// program when the index is built.
TEST_F(AssetPaths, ADamagedCatalogFailsItsLoad) {
    // The entries array is retagged as TestItem, which has the same 24-byte size, so only the type
    // name differs. The load must end FAILED with that reason logged and leave every catalog query
    // empty.
    Bytes catalog = make_catalog({{"cooked/a.kxa", "assets/a.kxt"}});
    ((AssetCatalogBlob*)catalog.data())->entries.typehash = fnv1a32_cstr("TestItem");
    write_bytes("cooked/catalog.kxa", catalog);
    ScopedSystem s(nullptr);
    rig.system = s.system;
    LogCapture log;
    rig.settle();
    EXPECT_EQ(asset_get_state(s.system, s.system->catalog), (u32)ASSET_STATE_FAILED);
    EXPECT_TRUE(log.has("assets", "invalid asset: cooked/catalog.kxa. array 'entries' holds TestItem (size 24), expected "
                                  "AssetCatalogEntryBlob (size 24)"));
    EXPECT_FALSE(asset_catalog_ready(s.system));
    EXPECT_EQ(asset_catalog_get(s.system), nullptr);
    EXPECT_FALSE(asset_catalog_contains(s.system, "cooked/a.kxa"));
    ArenaAllocator a;
    EXPECT_EQ(asset_catalog_source_path(s.system, "a.kxt", a.get()), nullptr);
    rig.system = nullptr;
}
