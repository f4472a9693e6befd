// Cooked files shaped the way a hostile or damaged file can be, where a check that looked complete
// was not: dependency paths that leave the roots only once mapped, a compressed blob whose decoder
// does not fit the arena, and arrays of asset references whose element type the cook and the check
// must agree on.
#include <string.h>

#include "asset_test_support.h"
#include "engine/assets/asset_validate.h"
#include "lib/kxtext.h"

namespace {

struct AssetHostile : ::testing::Test {
    WorkFolder folder;
    AssetTypes types;
};

TEST_F(AssetHostile, ADependencyPathThatLeavesTheRootsOnceMappedFailsItsAsset) {
    LaneRig rig(1);
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    struct Case {
        const char* dependency;
        bool ok;
    } cases[] = {
        {"...glb", false}, {"...gltf", false}, {"...vrm", false}, {"cars/...glb", false}, {"cars\\...vrm", false},
        {"/assets/...glb", false}, {"cars/rig.glb", true}, {"cars/..x.glb", true},
    };
    u32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dependency);
        TestBlobDesc blob_desc;
        blob_desc.deps = {c.dependency};
        std::string path = "hostile/" + std::to_string(n++) + ".kxa";
        write_bytes("cooked/" + path, make_test_blob(blob_desc));
        LogCapture log;
        AssetHandle h = asset_load(s.system, AssetLoadDesc{path.c_str(), nullptr, "TestBlob", nullptr});
        rig.settle(50);
        if (c.ok) {
            EXPECT_FALSE(log.has("assets", (std::string("invalid asset: cooked/") + path + ". unsafe dependency path: " +
                                            c.dependency).c_str()));
        } else {
            EXPECT_EQ(asset_get_state(s.system, h), (u32)ASSET_STATE_FAILED);
            EXPECT_TRUE(log.has("assets", (std::string("invalid asset: cooked/") + path + ". unsafe dependency path: " +
                                           c.dependency).c_str()));
        }
    }
    // A request by the same path is refused before anything is queued.
    LogCapture log;
    EXPECT_EQ(asset_load(s.system, AssetLoadDesc{"...glb", nullptr, nullptr, nullptr}), 0u);
    EXPECT_TRUE(log.has("assets", "asset_load: refused path: ...glb (maps to cooked/../...kxa)"));
}

TEST(AssetHostileZstd, AnArenaWithRoomForTheOutputButNotTheDecoderFailsCleanly) {
    ScratchContext context;
    Bytes plain(20000);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (u8)(i * 13 / 700);
    Bytes packed = zstd_bytes(plain);
    // Room for the output and then some, but not for the decoder context beside it.
    ArenaAllocator arena(plain.size() + 4096);
    LogCapture log;
    u32 size = 77;
    EXPECT_EQ(asset_zstd_decompress(packed.data(), (u32)packed.size(), arena.get(), &size), nullptr);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(log.count, 1u);
    EXPECT_NE(strstr(log.messages[0], "asset_zstd_decompress: frame declares 20000 bytes, at most "), nullptr) << log.messages[0];
    // With room for both, the same frame decodes.
    ArenaAllocator roomy(KX_MB(1));
    u8* out = (u8*)asset_zstd_decompress(packed.data(), (u32)packed.size(), roomy.get(), &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + size), plain);
}

// ---------------------------------------------------------------------------------------------
// Arrays of asset references: one element type for the cook, the check and the readers

struct RefListBlob {
    BlobAssetHeader header;
    BlobArray refs;  // BlobAssetRef to TestBlob assets
};
static const FieldDesc RefListBlob_fields[] = {
    REFLECT_BLOB_HEADER(RefListBlob, header),
    REFLECT_BLOB_ARRAY(RefListBlob, refs, TestBlob, FIELD_KIND_ASSET_REF),
};
REFLECT_TYPE(RefListBlob, RefListBlob_fields);

TEST(AssetHostileRefs, AnAssetReferenceArrayCookedFromTextLoads) {
    WorkFolder folder;
    RegistryScope registry;
    static const TypeDesc* const table[] = {&TestItem_type, &TestBlob_type, &RefListBlob_type};
    type_table_register(table, (u32)KX_ARRAY_COUNT(table));
    type_table_finalize();
    LaneRig rig(1);
    AssetSystemInitDesc d = asset_bare_desc();
    ScopedSystem s(&d);
    rig.system = s.system;
    ArenaAllocator out;
    const char text[] = "type RefListBlob\nversion 1\n---\nrefs 2\n  \"a.kxa\" TestBlob\n\n  \"b.kxa\" TestBlob\n";
    u32 size = 0;
    u8* blob = (u8*)kxtext_to_blob(String{text, (u32)strlen(text)}, &RefListBlob_type, &size, out.get());
    ASSERT_NE(blob, nullptr);
    char reason[ASSET_VALIDATE_REASON_BYTES];
    EXPECT_TRUE(asset_blob_validate(blob, size, &RefListBlob_type, reason, sizeof reason)) << reason;
    write_bytes("cooked/lists/two.kxa", Bytes(blob, blob + size));

    AssetHandle h = asset_load(s.system, AssetLoadDesc{"lists/two.kxa", nullptr, "RefListBlob", nullptr});
    rig.settle(50);
    ASSERT_EQ(asset_get_state(s.system, h), (u32)ASSET_STATE_READY);
    const RefListBlob* loaded = (const RefListBlob*)asset_get_blob(s.system, h);
    u32 n = 0;
    const BlobAssetRef* refs = BLOB_ARRAY_GET(BlobAssetRef, &loaded->refs, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::string(blob_string_get(&refs[1].path).value), "b.kxa");
    EXPECT_EQ(refs[1].typehash, fnv1a32_cstr("TestBlob"));
    EXPECT_EQ(refs[1].type_size, (u32)sizeof(TestBlob));

    // The referenced type's hash and size in the array record is the other rule, which readers
    // would trap on: the check refuses it.
    RefListBlob* spoiled = (RefListBlob*)blob;
    spoiled->refs.typehash = fnv1a32_cstr("TestBlob");
    EXPECT_FALSE(asset_blob_validate(blob, size, &RefListBlob_type, reason, sizeof reason));
    EXPECT_NE(strstr(reason, "array 'refs' holds "), nullptr) << reason;
}

// A file that lists more dependencies than the system heap can hold entries and handles for fails
// with a log line before any entry is made for them; the system goes on loading, and a file with a
// few dependencies still loads.
TEST_F(AssetHostile, DependenciesThatOutgrowTheSystemHeapFailTheirAsset) {
    LaneRig rig(1);
    AssetSystemInitDesc d = asset_bare_desc();
    d.heap_reserve = KX_MB(1);
    d.heap_commit = KX_KB(64);
    ScopedSystem s(&d);
    rig.system = s.system;
    register_test_type(s.system);
    TestBlobDesc many;
    const std::string padding(96, 'x');
    for (u32 i = 0; i < 4000; ++i) many.deps.push_back("many/" + std::to_string(i) + padding + ".kxa");
    write_bytes("cooked/hostile/many.kxa", make_test_blob(many));
    write_bytes("cooked/few/a.kxa", make_test_blob(TestBlobDesc{}));
    write_bytes("cooked/few/b.kxa", make_test_blob(TestBlobDesc{}));
    TestBlobDesc few;
    few.deps = {"few/a.kxa", "few/b.kxa"};
    write_bytes("cooked/hostile/few.kxa", make_test_blob(few));

    LogCapture log;
    AssetHandle h = asset_load(s.system, AssetLoadDesc{"hostile/many.kxa", nullptr, "TestBlob", nullptr});
    const u32 entries = s.system->entries.count;
    rig.settle(50);
    EXPECT_EQ(asset_get_state(s.system, h), (u32)ASSET_STATE_FAILED);
    const char* expected = "invalid asset: cooked/hostile/many.kxa. 4000 dependencies do not fit the system heap (";
    u32 logged = 0;
    for (u32 i = 0; i < log.count; ++i) logged += strncmp(log.messages[i], expected, strlen(expected)) == 0;
    EXPECT_EQ(logged, 1u) << "one line, with the bytes needed and free";
    EXPECT_EQ(s.system->entries.count, entries) << "no entry was made for the listed dependencies";
    EXPECT_EQ(s.system->commit_heap_held, 0u);

    AssetHandle ok = asset_load(s.system, AssetLoadDesc{"hostile/few.kxa", nullptr, "TestBlob", nullptr});
    rig.settle(50);
    EXPECT_EQ(asset_get_state(s.system, ok), (u32)ASSET_STATE_READY);

    // The same list in a blob given from memory: the blob is taken, its dependencies are not
    // requested.
    const Bytes bytes = make_test_blob(many);
    void* blob = allocator_alloc(&s.system->heap, bytes.size(), 16, 0);
    ASSERT_NE(blob, nullptr);
    memcpy(blob, bytes.data(), bytes.size());
    const u32 before = s.system->entries.count;
    AssetHandle memory = asset_add_memory(s.system, "hostile/memory.kxa", blob, (u32)bytes.size(), "TestBlob");
    EXPECT_TRUE(asset_is_ready(s.system, memory));
    EXPECT_EQ(asset_get_entry(s.system, memory)->dependency_count, 0u);
    EXPECT_EQ(s.system->entries.count, before + 1);
    const char* refused = "asset_blob_dependencies: 4000 dependencies of a 'TestBlob' blob do not fit the system heap (";
    logged = 0;
    for (u32 i = 0; i < log.count; ++i) logged += strncmp(log.messages[i], refused, strlen(refused)) == 0;
    EXPECT_EQ(logged, 1u);
}

}  // namespace
