// Cooked entity formats: the type table, reference encoding and the whole-blob checks.
#include "scene_test_support.h"

// The hash and size lookups below only find these types after scene_test_types has registered
// them.
TEST(EntityFormats, EveryTypehashOfTheFormatTablesResolves) {
    scene_test_types();
    // The first entries pin fixed typehash values that must stay stable across builds. The last
    // ones are computed from their names, so for those only the name lookup is checked.
    struct Case { u32 hash; const char* name; } cases[] = {
        {0x0b42b2f8, "u8"},
        {0x79fae712, "u64"},
        {0xb37cae2b, "StringBlob"},
        {0x4cc1f5bf, "EntityBlobAsset"},
        {0xa8ea4a95, "SceneComponentBlob"},
        {0x39f42234, "PrefabOverrideBlob"},
        {0xe5c084c9, "PrefabFieldSpan"},
        {0x75a99a2c, "PrefabRemovedComponent"},
        {0xa2134ad1, "SceneChunkBlock"},
        {0x0e33992a, "SceneChunkColumn"},
        {0x0bc17773, "PrefabInstanceBlob"},
        {0x9748bbfd, "SceneChunkRef"},
        {0x67bd03e8, "EntityChunkBlobAsset"},
        {0x5eec2864, "PrefabBlobAsset"},
        {0xa90b7a34, "SceneBlobAsset"},
        {0x2b675f37, "EcsPrefabInstance"},
        {0x6d6cc30e, "EcsParent"},
        {fnv1a32_cstr("EntityChunkText"), "EntityChunkText"},
        {fnv1a32_cstr("EcsStableId"), "EcsStableId"},
        {fnv1a32_cstr("EcsPrefabPart"), "EcsPrefabPart"},
        {fnv1a32_cstr("SceneEntityTag"), "SceneEntityTag"},
    };
    // Each hash must resolve to a descriptor that carries the expected name, so a collision or a
    // missing registration fails on that name.
    for (const Case& c : cases) {
        const TypeDesc* t = type_table_get_by_hash(c.hash);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_STREQ(t->name, c.name);
    }
    // These sizes pin the cooked layout of the root records. The truncated-file case below relies
    // on 100 bytes being shorter than the 112-byte EntityChunkBlobAsset.
    EXPECT_EQ(type_table_get("EntityChunkBlobAsset")->size, 112u);
    EXPECT_EQ(type_table_get("PrefabBlobAsset")->size, 120u);
    EXPECT_EQ(type_table_get("SceneChunkRef")->size, 48u);
    EXPECT_EQ(type_table_get("EcsPrefabInstance")->size, 24u);
}

// The expected values show the layout. An internal reference keeps its first argument in the high
// 32 bits and its second argument plus one in the low bits, so (2, 3) becomes 0x00000002_00000004
// and (0, 0) becomes 1, which keeps 0 free to mean no reference. An external reference sets the
// top bit over its index.
TEST(EntityFormats, ReferenceEncoding) {
    EXPECT_EQ(entity_ref_internal(0, 0), 1u);
    EXPECT_EQ(entity_ref_internal(2, 3), 0x0000000200000004ull);
    EXPECT_EQ(entity_ref_external(5), 0x8000000000000005ull);
}

// Builds a chunk with every section filled. It has a plain block, a block with a deep column and
// an array, a prefab instance block, an external id and one instance override. The damage cases
// below each break one of these.
static FixChunk sound_chunk() {
    FixChunk c;
    c.deps = {"assets/p.kxa", "assets/tex.kxa"};
    FixBlock plain;
    plain.ids = {10, 11};
    // Two 8-byte rows give 16 bytes of column data, which is data_size 8 times entity_count 2. The
    // short-column case breaks exactly this product.
    TPlain rows[2] = {{1.5f, 2}, {3.5f, 4}};
    plain.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, std::vector<u8>((u8*)rows, (u8*)rows + 16), {}, {}});
    c.blocks.push_back(plain);
    FixBlock dyn;
    dyn.ids = {12};
    TDyn d = {};
    // Following the block/row mapping used in three_parts, the owner is block 0, row 1, which is
    // stable id 11.
    d.owner = entity_ref_internal(0, 1);
    TElem elems[2] = {{1, 2, 3}, {4, 5, 6}};
    // The array entry holds two 12-byte TElem elements, 24 bytes in all. The row-array case later
    // claims 24000 elements against it.
    dyn.columns.push_back({fnv1a32_cstr("TDyn"), sizeof(TDyn), COLUMN_FLAG_DEEP,
                           std::vector<u8>((u8*)&d, (u8*)&d + sizeof d),
                           {{0, 0, std::vector<u8>((u8*)elems, (u8*)elems + 24), 12, fnv1a32_cstr("TElem")}}, {}});
    c.blocks.push_back(dyn);
    FixBlock inst;
    // prefab_dep 0 indexes the first of the two dependencies. Index 2 is the first value past the
    // list.
    inst.prefab_dep = 0;
    inst.ids = {13};
    c.blocks.push_back(inst);
    c.external = {99};
    FixInstance fi = {13, 0, {}, {42}, {}};
    TPlain over = {9, 9};
    // The override row carries all 8 bytes of TPlain, while its single span covers only bytes 0 to
    // 4.
    fi.overrides.push_back({42, fnv1a32_cstr("TPlain"), 8, 0, std::vector<u8>((u8*)&over, (u8*)&over + 8), {{0, 4}}});
    c.instances.push_back(fi);
    return c;
}

TEST(EntityChunkCheck, ASoundChunkPasses) {
    FixBlob b = fix_build(sound_chunk());
    LogCapture log;
    EXPECT_TRUE(entity_chunk_check(b.chunk(), b.size, "scene load", "sound"));
    // A passing check logs nothing, so any message here would be a spurious warning.
    EXPECT_EQ(log.count, 0u);
    EXPECT_EQ(b.chunk()->header.asset_type_hash, ENTITY_CHUNK_TYPE_HASH);
    // The blocks hold 2 + 1 + 1 entities, and the damage case "entity count" sets 5 to break this
    // sum.
    EXPECT_EQ(b.chunk()->entity_count, 4u);
    // A chunk with no blocks, dependencies or instances must also pass.
    FixChunk empty;
    FixBlob e = fix_build(empty);
    EXPECT_TRUE(entity_chunk_check(e.chunk(), e.size, "scene load", "empty"));
    FixChunk p = sound_chunk();
    // With prefab set and a root stable id, the same content is built as a prefab blob, which
    // carries its own type hash and has its own check.
    p.prefab = true;
    p.root_sid = 10;
    FixBlob pb = fix_build(p);
    EXPECT_EQ(pb.chunk()->header.asset_type_hash, PREFAB_BLOB_TYPE_HASH);
    EXPECT_TRUE(prefab_blob_check(pb.prefab(), pb.size, "prefab", "p"));
}

// Damages a copy of the sound chunk in place and expects one ERROR naming the check.
TEST(EntityChunkCheck, DamagedChunksAreRefusedWithOneError) {
    // Each case applies one damage to a fresh copy of the good blob and names the phrase the
    // single logged error must contain.
    struct Case {
        const char* name;
        void (*damage)(EntityChunkBlobAsset* c, u32* size);
        const char* check;
    } cases[] = {
        {"wrong block typehash", [](EntityChunkBlobAsset* c, u32*) { c->blocks.typehash ^= 1; }, "wrong element typehash"},
        {"short column",
         [](EntityChunkBlobAsset* c, u32*) {
             // Blob array offsets are relative to the address of the array field itself, so each
             // pointer is the field's address plus its offset.
             SceneChunkBlock* b = (SceneChunkBlock*)((u8*)&c->blocks + c->blocks.offset);
             SceneChunkColumn* col = (SceneChunkColumn*)((u8*)&b->columns + b->columns.offset);
             // The first column shrinks from 16 to 8 bytes, so it no longer equals data_size 8
             // times its 2 entities.
             col->data.size -= 8;
         },
         "column data is not data_size x entity_count bytes"},
        {"array past the end",
         [](EntityChunkBlobAsset* c, u32*) { c->external_stable_ids.offset += 1 << 20; }, "external stable ids past the end"},
        {"row array past the end",
         [](EntityChunkBlobAsset* c, u32*) {
             // The + 1 selects the second block, which holds the single TDyn row.
             SceneChunkBlock* b = (SceneChunkBlock*)((u8*)&c->blocks + c->blocks.offset) + 1;
             SceneChunkColumn* col = (SceneChunkColumn*)((u8*)&b->columns + b->columns.offset);
             u8* row = (u8*)&col->data + col->data.offset;  // a TDyn in cooked form: a BlobArray first
             u32 size = 24000;
             // The row's leading BlobArray now claims 24000 elements where only 2 elements of 12
             // bytes are stored.
             memcpy(row + offsetof(BlobArray, size), &size, 4);
         },
         "array of a row past the end"},
        {"flags of another type",
         [](EntityChunkBlobAsset* c, u32*) {
             // TDyn's column is cooked as deep. Replacing its flags with ASSET_REFS makes them
             // disagree with the registered type's flags.
             SceneChunkBlock* b = (SceneChunkBlock*)((u8*)&c->blocks + c->blocks.offset) + 1;
             ((SceneChunkColumn*)((u8*)&b->columns + b->columns.offset))->flags = COLUMN_FLAG_ASSET_REFS;
         },
         "flags differ from the component type's"},
        {"stable ids short",
         [](EntityChunkBlobAsset* c, u32*) {
             SceneChunkBlock* b = (SceneChunkBlock*)((u8*)&c->blocks + c->blocks.offset);
             // The first block has 2 entities, so this stable_ids size no longer matches its
             // entity count.
             b->stable_ids.size = 8;
         },
         "stable_ids count differs from entity_count"},
        {"block dep out of range",
         [](EntityChunkBlobAsset* c, u32*) {
             // The + 2 selects the third block, the instance block. With two dependencies, index 2
             // is one past the end.
             SceneChunkBlock* b = (SceneChunkBlock*)((u8*)&c->blocks + c->blocks.offset) + 2;
             b->prefab_dep = 2;
         },
         "block prefab_dep past the dependency list"},
        {"instance dep out of range",
         [](EntityChunkBlobAsset* c, u32*) { ((PrefabInstanceBlob*)((u8*)&c->instances + c->instances.offset))->prefab_dep = 7; },
         "instance prefab_dep past the dependency list"},
        {"override row short",
         [](EntityChunkBlobAsset* c, u32*) {
             // The override row stores 8 bytes, so a data_size of 64 claims more than the row
             // holds.
             PrefabInstanceBlob* i = (PrefabInstanceBlob*)((u8*)&c->instances + c->instances.offset);
             ((PrefabOverrideBlob*)((u8*)&i->overrides + i->overrides.offset))->data_size = 64;
         },
         "override row shorter than its data_size"},
        {"asset_size beyond the image", [](EntityChunkBlobAsset* c, u32*) { c->header.asset_size += 64; },
         "asset_size outside the blob"},
        {"truncated file", [](EntityChunkBlobAsset*, u32* size) { *size = 100; }, "shorter than its root record"},
        {"entity count", [](EntityChunkBlobAsset* c, u32*) { c->entity_count = 5; }, "entity_count differs from the blocks' sum"},
        {"dependency string past the end",
         [](EntityChunkBlobAsset* c, u32*) { ((StringBlob*)((u8*)&c->header.dependencies + c->header.dependencies.offset))->len = 1 << 20; },
         "string past the end"},
    };
    FixBlob good = fix_build(sound_chunk());
    for (const Case& c : cases) {
        // The copy is held in u64 storage so the blob stays 8-byte aligned. The + 1 covers a size
        // that is not a multiple of 8, because the division rounds down.
        std::vector<u64> copy(good.size / 8 + 1);
        memcpy(copy.data(), good.data, good.size);
        EntityChunkBlobAsset* chunk = (EntityChunkBlobAsset*)copy.data();
        // The size is kept apart from the bytes so the truncation case can shrink it without
        // editing the image.
        u32 size = good.size;
        c.damage(chunk, &size);
        LogCapture log;
        EXPECT_FALSE(entity_chunk_check(chunk, size, "scene load", "damaged.kxa")) << c.name;
        // Exactly one error is expected: the check must stop at the first problem instead of
        // reporting cascading ones.
        ASSERT_EQ(log.count, 1u) << c.name;
        EXPECT_EQ(std::string(log.categories[0]), "scene");
        std::string line = log.messages[0];
        // An rfind at position 0 returning 0 means the line starts with the prefix that names the
        // caller, the file and the word malformed.
        EXPECT_EQ(line.rfind("scene load: damaged.kxa is malformed: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.check), std::string::npos) << c.name << ": " << line;
    }
}

TEST(EntityChunkCheck, AnOversizedEmbeddedBlobIsRefused) {
    FixChunk c;
    c.deps = {"assets/x.kxa"};
    FixBlock b;
    b.ids = {1};
    // The embedded blob starts out valid. Its asset_size matches its own size, and handle 0 names
    // the only dependency.
    TWithBlob v = {};
    TBlobThing thing = {};
    thing.header.asset_size = sizeof thing;
    thing.ref.handle = 0;
    std::vector<u8> bytes((u8*)&thing, (u8*)&thing + sizeof thing);
    // The column is marked as both holding asset references and being deep, so the check has to
    // walk into the embedded blob.
    b.columns.push_back({fnv1a32_cstr("TWithBlob"), sizeof(TWithBlob), COLUMN_FLAG_ASSET_REFS | COLUMN_FLAG_DEEP,
                         std::vector<u8>((u8*)&v, (u8*)&v + sizeof v), {}, {{0, 0, bytes}}});
    c.blocks.push_back(b);
    FixBlob good = fix_build(c);
    EXPECT_TRUE(entity_chunk_check(good.chunk(), good.size, "scene load", "ok"));
    // The first two cases make the embedded blob's size too large (1 MiB) and then too small (8
    // bytes). The third keeps the size but uses handle 1, one past the single dependency.
    struct Case { u64 asset_size; u64 handle; const char* check; } cases[] = {
        {1u << 20, 0, "embedded blob of a wrong size"},
        {8, 0, "embedded blob of a wrong size"},
        {sizeof(TBlobThing), 1, "asset reference past the dependency list"},
    };
    for (const Case& k : cases) {
        std::vector<u64> copy(good.size / 8 + 1);
        memcpy(copy.data(), good.data, good.size);
        const EntityChunkBlobAsset* chunk = (const EntityChunkBlobAsset*)copy.data();
        const SceneChunkBlock* blk = (const SceneChunkBlock*)((const u8*)&chunk->blocks + chunk->blocks.offset);
        const SceneChunkColumn* col = (const SceneChunkColumn*)((const u8*)&blk->columns + blk->columns.offset);
        // The row starts with a 32-bit offset, relative to the row, to its embedded blob. It is
        // read with memcpy because the row need not be 4-byte aligned for a direct load.
        u8* row = (u8*)&col->data + col->data.offset;
        i32 off;
        memcpy(&off, row, 4);
        TBlobThing* embedded = (TBlobThing*)(row + off);
        embedded->header.asset_size = k.asset_size;
        embedded->ref.handle = k.handle;
        LogCapture log;
        // The unchanged good.size is passed, so the only fault the check can find is inside the
        // embedded blob.
        EXPECT_FALSE(entity_chunk_check(chunk, good.size, "scene load", "blob.kxa"));
        ASSERT_EQ(log.count, 1u);
        EXPECT_NE(std::string(log.messages[0]).find(k.check), std::string::npos) << log.messages[0];
    }
}
