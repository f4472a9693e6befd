// The scene and prefab cooks, from entity text to cooked chunks and prefabs.
#include "engine/assets/entity_cook.h"
#include "engine/assets/entity_text.h"
#include "scene_load_support.h"

namespace {

// Holds a copy of one cooked blob, so the bytes outlive the allocator, and reads it through typed
// views. The chunk accessors are also used on prefab bytes. Each accessor looks its array up again
// rather than caching pointers.
struct Cooked {
    std::vector<u8> bytes;
    const EntityChunkBlobAsset* chunk() const { return (const EntityChunkBlobAsset*)bytes.data(); }
    const PrefabBlobAsset* prefab() const { return (const PrefabBlobAsset*)bytes.data(); }
    u32 block_count() const {
        u32 n = 0;
        // BLOB_ARRAY_GET returns the array start and writes its length to n; only the length is
        // kept here.
        BLOB_ARRAY_GET(SceneChunkBlock, &chunk()->blocks, &n);
        return n;
    }
    const SceneChunkBlock* block(u32 i) const {
        u32 n = 0;
        // No bounds check: i must be below block_count().
        return &BLOB_ARRAY_GET(SceneChunkBlock, &chunk()->blocks, &n)[i];
    }
    std::vector<u64> ids(u32 block_index) const {
        u32 n = 0;
        // Copied into a vector so tests can compare against a brace list.
        const u64* v = BLOB_ARRAY_GET(u64, &block(block_index)->stable_ids, &n);
        return std::vector<u64>(v, v + n);
    }
    // Returns null when c is past the last column; count, when given, receives the column count
    // either way, so column(b, 0, &n) also serves as a count query.
    const SceneChunkColumn* column(u32 block_index, u32 c, u32* count = nullptr) const {
        u32 n = 0;
        const SceneChunkColumn* cols = BLOB_ARRAY_GET(SceneChunkColumn, &block(block_index)->columns, &n);
        if (count) *count = n;
        return c < n ? &cols[c] : nullptr;
    }
    template <class T>
    T row(u32 block_index, u32 c, u32 r) const {
        u32 n = 0;
        // The column must exist: a null from column() is not checked here.
        const u8* d = BLOB_ARRAY_GET(u8, &column(block_index, c)->data, &n);
        T v;
        // The offset is widened to u64 before multiplying, and memcpy reads the row whatever the
        // alignment of the byte data.
        memcpy(&v, d + (u64)r * sizeof(T), sizeof(T));
        return v;
    }
    std::vector<std::string> deps() const {
        u32 n = 0;
        const StringBlob* s = BLOB_ARRAY_GET(StringBlob, &chunk()->header.dependencies, &n);
        std::vector<std::string> out;
        for (u32 i = 0; i < n; ++i) {
            // Each dependency path is rebuilt from its value and length, so no terminator is
            // relied on.
            String p = blob_string_get(&s[i]);
            out.emplace_back(p.value, p.len);
        }
        return out;
    }
    std::vector<u64> external() const {
        u32 n = 0;
        const u64* v = BLOB_ARRAY_GET(u64, &chunk()->external_stable_ids, &n);
        return std::vector<u64>(v, v + n);
    }
    // In place: the records hold relative offsets.
    const PrefabInstanceBlob* instances(u32* n) const { return BLOB_ARRAY_GET(PrefabInstanceBlob, &chunk()->instances, n); }
};

// The type, version and separator lines that cook_text puts before every test body.
const char* kChunkHeader = "type EntityChunkBlobAsset\nversion 23\n---\n";

// Cooks entity text (after the chunk header) with entity_text_cook; empty bytes when it fails.
Cooked cook_text(const std::string& body, const char* path = "assets/lvl/c.kxt") {
    // The test types are set up before each cook.
    LaneTestSolo solo;
    scene_test_types();
    std::string text = kChunkHeader + body;
    u32 size = 0;
    // On success size receives the blob's byte length.
    void* blob = entity_text_cook(path, text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
    Cooked c;
    // A failed cook leaves bytes empty, which is why each test asserts on bytes.empty() before
    // reading the chunk.
    if (blob) c.bytes.assign((u8*)blob, (u8*)blob + size);
    return c;
}

// std::to_string on a float prints six decimals, so plain(1, 2) gives "  a 1.000000" and "  b 2"
// under the TPlain line.
std::string plain(f32 a, u32 b) { return "component TPlain\n  a " + std::to_string(a) + "\n  b " + std::to_string(b) + "\n"; }
// The trailing PrefabBlobAsset names the type of the referenced asset after its quoted path.
std::string prefab_of(const char* path) { return std::string("component EcsPrefabInstance\n  prefab \"") + path + "\" PrefabBlobAsset\n"; }
std::string parent_of(u64 sid) { return "component EcsParent\n  parent " + std::to_string(sid) + "\n"; }

}  // namespace

// Even with no entity lines the cook returns a full chunk: a typed header whose asset_size matches
// the copied byte count, and a zero entity count.
TEST(SceneCook, NoEntitiesGiveAnEmptyTypedChunk) {
    Cooked c = cook_text("");
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_EQ(c.chunk()->header.magic, BLOB_ASSET_MAGIC);
    EXPECT_EQ(c.chunk()->header.version, 23u);
    EXPECT_EQ(c.chunk()->header.asset_type_hash, ENTITY_CHUNK_TYPE_HASH);
    EXPECT_EQ(c.chunk()->header.asset_size, c.bytes.size());
    EXPECT_EQ(c.chunk()->entity_count, 0u);
    // The blocks, external ids and instances array records are each 16 bytes, and each must be all
    // zero when it holds nothing.
    const u8 zeros[16] = {};
    EXPECT_EQ(memcmp(&c.chunk()->blocks, zeros, 16), 0);
    EXPECT_EQ(memcmp(&c.chunk()->external_stable_ids, zeros, 16), 0);
    EXPECT_EQ(memcmp(&c.chunk()->instances, zeros, 16), 0);
    EXPECT_EQ(c.chunk()->header.dependencies.size, 0u);
    // An empty dependencies array still records its element size and type hash.
    EXPECT_EQ(c.chunk()->header.dependencies.type_size, 8u);
    EXPECT_EQ(c.chunk()->header.dependencies.typehash, 0xb37cae2bu);
    EXPECT_TRUE(entity_chunk_check(c.chunk(), c.bytes.size(), "test", "empty"));
}

TEST(SceneCook, EntitiesGroupByComponentSetAndPrefab) {
    // Entities 1 and 3 share the set {EcsPrefabInstance a, TPlain}, because entity 3's second
    // TPlain is dropped. Entity 2 has the same component types but prefab b, so it gets its own
    // block. Entities 4 and 5 share TAsset with no prefab.
    Cooked c = cook_text("entity 1\n" + prefab_of("lvl/a.kxa") + plain(1, 1) +  //
                         "entity 2\n" + plain(2, 2) + prefab_of("lvl/b.kxa") +  // listed the other way round
                         "entity 3\n" + prefab_of("lvl/a.kxa") + plain(3, 3) + plain(9, 9) +  // TPlain twice: the first holds
                         "entity 4\n" + "component TAsset\n  ref \"lvl/b.kxa\" TPlain\n  v 4\n" +
                         "entity 5\n" + "component TAsset\n  ref \"lvl/c.kxa\" TPlain\n");
    ASSERT_FALSE(c.bytes.empty());
    ASSERT_TRUE(entity_chunk_check(c.chunk(), c.bytes.size(), "test", "grouped"));
    EXPECT_EQ(c.chunk()->entity_count, 5u);
    ASSERT_EQ(c.block_count(), 3u);
    EXPECT_EQ(c.ids(0), (std::vector<u64>{1, 3}));
    EXPECT_EQ(c.ids(1), (std::vector<u64>{2}));
    EXPECT_EQ(c.ids(2), (std::vector<u64>{4, 5}));
    // prefab_dep indexes the dependency list; the TAsset block has none.
    EXPECT_EQ(c.block(0)->prefab_dep, 0u);
    EXPECT_EQ(c.block(1)->prefab_dep, 1u);
    EXPECT_EQ(c.block(2)->prefab_dep, DEP_INDEX_NONE);
    // Prefab paths take the first indexes; a field naming one of them reuses it.
    EXPECT_EQ(c.deps(), (std::vector<std::string>{"lvl/a.kxa", "lvl/b.kxa", "lvl/c.kxa"}));
    // Called only to learn the column count of block 0.
    u32 cols = 0;
    c.column(0, 0, &cols);
    ASSERT_EQ(cols, 2u);
    // Columns in ascending hash order.
    u64 h0 = c.column(0, 0)->stable_type_hash, h1 = c.column(0, 1)->stable_type_hash;
    EXPECT_LT(h0, h1);
    // Which column is TPlain depends on the two hashes, so it is worked out rather than assumed.
    u32 plain_col = h0 == fnv1a32_cstr("TPlain") ? 0 : 1;
    EXPECT_EQ(c.column(0, plain_col)->flags, 0u);
    EXPECT_EQ(c.column(0, 1 - plain_col)->flags, (u32)COLUMN_FLAG_ASSET_REFS);
    // Row 1 of block 0 is entity 3; b is 3, not 9, so the first TPlain was kept.
    EXPECT_EQ(c.row<TPlain>(0, plain_col, 1).b, 3u);
    // The cooked prefab instance row keeps neither handle nor path; the block's prefab_dep carries
    // the prefab instead.
    EcsPrefabInstance pi = c.row<EcsPrefabInstance>(0, 1 - plain_col, 1);
    EXPECT_EQ(pi.prefab.handle, 0u);
    EXPECT_EQ(pi.prefab.path.len, 0u);
    // TAsset handles here equal dependency indexes: lvl/b.kxa is index 1 (shared with the prefab
    // of entity 2), and lvl/c.kxa is index 2.
    EXPECT_EQ(c.row<TAsset>(2, 0, 0).ref.handle, 1u);
    EXPECT_EQ(c.row<TAsset>(2, 0, 0).v, 4u);
    EXPECT_EQ(c.row<TAsset>(2, 0, 1).ref.handle, 2u);
}

TEST(SceneCook, ReusedStableIdsAndReferences) {
    LogCapture log;
    // Three entities claim id 7, so the warning counts 2 reusers. Entities 8 to 12 form the
    // EcsParent block 1, with rows 0 to 4 in text order.
    Cooked c = cook_text("entity 7\n" + plain(1, 1) + "entity 7\n" + plain(2, 2) + "entity 7\n" + plain(3, 3) +
                         "entity 8\n" + parent_of(7) + "entity 9\n" + parent_of(500) + "entity 10\n" + parent_of(600) +
                         "entity 11\n" + parent_of(500) + "entity 12\n" + parent_of(0));
    ASSERT_FALSE(c.bytes.empty());
    EXPECT_TRUE(log.has("assets", "scene cook: 2 entities in assets/lvl/c.kxt reuse an earlier entity's stable id; refs to it resolve to the first"));
    EXPECT_EQ(c.ids(0), (std::vector<u64>{7, 7, 7}));
    ASSERT_EQ(c.block_count(), 2u);
    EXPECT_EQ(c.column(1, 0)->flags, (u32)COLUMN_FLAG_DEEP);
    // Parent 7 resolves to block 0, row 0, the first of the three entities with id 7.
    EXPECT_EQ(c.row<u64>(1, 0, 0), entity_ref_internal(0, 0));  // the first entity of id 7
    // Ids not in the chunk become external slots in first-seen order: 500 takes 0, 600 takes 1,
    // and the second 500 reuses 0.
    EXPECT_EQ(c.row<u64>(1, 0, 1), entity_ref_external(0));
    EXPECT_EQ(c.row<u64>(1, 0, 2), entity_ref_external(1));
    EXPECT_EQ(c.row<u64>(1, 0, 3), entity_ref_external(0));
    // Parent 0 stays 0 rather than becoming an external reference.
    EXPECT_EQ(c.row<u64>(1, 0, 4), 0u);
    EXPECT_EQ(c.external(), (std::vector<u64>{500, 600}));
    EXPECT_TRUE(entity_chunk_check(c.chunk(), c.bytes.size(), "test", "refs"));
}

TEST(SceneCook, InstanceEditsAndTheirWarnings) {
    LogCapture log;
    Cooked c = cook_text("entity 1\n" + prefab_of("lvl/p.kxa") +
                         "override 42 TPlain\n  b 5\n\noverride 42 Unknown\n  b 1\n\nremove 43\n\nremove_component 42 TRef\n" +
                         "entity 2\n" + plain(1, 1) + "override 42 TPlain\n  b 5\n" +  // no prefab: dropped
                         "entity 3\n" + prefab_of("lvl/p.kxa") + "remove 44\n");
    ASSERT_FALSE(c.bytes.empty());
    ASSERT_TRUE(entity_chunk_check(c.chunk(), c.bytes.size(), "test", "instances"));
    // Entity 2 lacks EcsPrefabInstance, so its override is dropped and it gets no instance record;
    // this leaves two records, for entities 1 and 3.
    EXPECT_TRUE(log.has("assets", "scene cook: entity 2 in assets/lvl/c.kxt has overrides but no EcsPrefabInstance; they are dropped"));
    EXPECT_TRUE(log.has("assets", "entity_blob_from_text: unknown type 'Unknown' (first at line 10) is skipped with its lines"));
    u32 count = 0;
    const PrefabInstanceBlob* inst = c.instances(&count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(inst[0].instance_sid, 1u);
    EXPECT_EQ(inst[0].prefab_dep, 0u);
    u32 n = 0;
    const PrefabOverrideBlob* o = BLOB_ARRAY_GET(PrefabOverrideBlob, &inst[0].overrides, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(o[0].target_sid, 42u);
    // The override row is a whole 8-byte TPlain with b written at byte 4. The single span at
    // offset 4 marks that field as the only one edited.
    EXPECT_EQ(o[0].data_size, 8u);
    EXPECT_EQ(o[0].flags, 0u);
    const u8* row = BLOB_ARRAY_GET(u8, &o[0].row, &n);
    ASSERT_EQ(n, 8u);
    EXPECT_EQ(row[4], 5u);
    const PrefabFieldSpan* s = BLOB_ARRAY_GET(PrefabFieldSpan, &o[0].spans, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(s[0].offset, 4u);
    const u64* removed = BLOB_ARRAY_GET(u64, &inst[0].removed, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(removed[0], 43u);
    const PrefabRemovedComponent* rc = BLOB_ARRAY_GET(PrefabRemovedComponent, &inst[0].removed_components, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(rc[0].component_hash, fnv1a32_cstr("TRef"));
    // Entity 3 gets an instance record even though it has no overrides.
    EXPECT_EQ(inst[1].instance_sid, 3u);
    EXPECT_EQ(inst[1].overrides.size, 0u);
}

// Entity lists that the text reader never makes (a saver of another build, a hand-made list):
// unknown or short components and overrides are skipped with a warning, never read past.
TEST(SceneCook, UnknownAndShortEntriesAreSkippedWithAWarning) {
    // The list is built directly in a BlobBuilder, with no text, so it can hold entries the reader
    // would refuse.
    LaneTestSolo solo;
    scene_test_types();
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    EntityChunkText* root = (EntityChunkText*)blob_builder_alloc(&b, sizeof *root, 8, nullptr);
    EntityBlobAsset* e = (EntityBlobAsset*)blob_builder_array(&b, &root->entities, 1, &EntityBlobAsset_type, 8);
    e->stable_id = 5;
    SceneComponentBlob* comps = (SceneComponentBlob*)blob_builder_array(&b, &e->components, 4, &SceneComponentBlob_type, 8);
    // Four components on entity 5: a valid 24-byte prefab instance at index 3, an unknown hash at
    // 0, a TPlain short by half at 1, and a TRef at 2.
    comps[3].stable_type_hash = ECS_PREFAB_INSTANCE_HASH;
    comps[3].data_size = 24;
    EcsPrefabInstance* pi = (EcsPrefabInstance*)blob_builder_array(&b, &comps[3].data, 24, &u8_type, 8);
    blob_builder_string(&b, &pi->prefab.path, "lvl/p.kxa", 9);
    comps[0].stable_type_hash = 0x12345678;  // no such type
    comps[0].data_size = 4;
    blob_builder_array(&b, &comps[0].data, 4, &u8_type, 1);
    comps[1].stable_type_hash = fnv1a32_cstr("TPlain");  // 4 of 8 bytes
    comps[1].data_size = 4;
    blob_builder_array(&b, &comps[1].data, 4, &u8_type, 1);
    comps[2].stable_type_hash = fnv1a32_cstr("TRef");
    comps[2].data_size = 16;
    TRef* ref = (TRef*)blob_builder_array(&b, &comps[2].data, 16, &u8_type, 8);
    // The TRef points at entity 5 itself, so it must cook to an internal reference to block 0, row
    // 0.
    ref->target = 5;
    PrefabOverrideBlob* o = (PrefabOverrideBlob*)blob_builder_array(&b, &e->overrides, 1, &PrefabOverrideBlob_type, 8);
    o->target_sid = 9;
    o->component_hash = fnv1a32_cstr("TRef");
    // A 3-byte row for a 16-byte TRef override.
    blob_builder_array(&b, &o->row, 3, &u8_type, 1);  // shorter than TRef
    LogCapture log;
    u32 size = 0;
    // The build reads root, which blob_builder_alloc placed in the builder, so it runs before
    // blob_builder_close.
    void* blob = entity_chunk_build(root, "hand.kxt", b.scratch.arena, &size, scene_test_blob_allocator());
    blob_builder_close(&b);
    ASSERT_NE(blob, nullptr);
    const EntityChunkBlobAsset* chunk = (const EntityChunkBlobAsset*)blob;
    EXPECT_TRUE(entity_chunk_check(chunk, size, "test", "hand"));
    EXPECT_TRUE(log.has("assets", "scene cook: component of type hash 0x12345678 on entity 5 in hand.kxt names no registered type; skipped"));
    EXPECT_TRUE(log.has("assets", "scene cook: component TPlain on entity 5 in hand.kxt holds 4 bytes of 8 needed; skipped"));
    EXPECT_TRUE(log.has("assets", "scene cook: override TRef on entity 5 in hand.kxt holds 3 bytes of 16 needed; skipped"));
    u32 n = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &n);
    ASSERT_EQ(n, 1u);
    const SceneChunkColumn* cols = BLOB_ARRAY_GET(SceneChunkColumn, &blocks[0].columns, &n);
    // Only the TRef and the prefab instance survive, giving one block of two columns.
    ASSERT_EQ(n, 2u);
    u32 ref_col = cols[0].stable_type_hash == fnv1a32_cstr("TRef") ? 0 : 1;
    EXPECT_EQ(cols[ref_col].stable_type_hash, fnv1a32_cstr("TRef"));
    const u8* rows = BLOB_ARRAY_GET(u8, &cols[ref_col].data, &n);
    u64 target;
    memcpy(&target, rows, 8);
    EXPECT_EQ(target, entity_ref_internal(0, 0));
    const PrefabInstanceBlob* inst = BLOB_ARRAY_GET(PrefabInstanceBlob, &chunk->instances, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(inst[0].overrides.size, 0u);  // the short override is left out, the record stays
}

TEST(PrefabCook, OneRootAndItsChild) {
    LaneTestSolo solo;
    scene_test_types();
    // Entity 10 has no components and no EcsParent, so it is the root; entity 42 names it as
    // parent.
    const char* t = "type PrefabBlobAsset\nversion 23\n---\nentity 10\n\nentity 42\n\ncomponent EcsParent\n  parent 10\n";
    u32 size = 0;
    void* blob = prefab_cook_from_text("assets/p.kxt", t, (u32)strlen(t), &size, scene_test_blob_allocator());
    ASSERT_NE(blob, nullptr);
    Cooked c;
    c.bytes.assign((u8*)blob, (u8*)blob + size);
    const PrefabBlobAsset* p = c.prefab();
    EXPECT_EQ(p->root_sid, 10u);
    EXPECT_EQ(p->chunk.header.magic, BLOB_ASSET_MAGIC);
    EXPECT_EQ(p->chunk.header.version, 23u);
    EXPECT_EQ(p->chunk.header.asset_type_hash, 0x5eec2864u);
    EXPECT_EQ(p->chunk.header.asset_size, size);
    EXPECT_EQ(p->chunk.entity_count, 2u);
    ASSERT_EQ(c.block_count(), 2u);
    EXPECT_EQ(c.block(0)->entity_count, 1u);
    EXPECT_EQ(c.block(0)->prefab_dep, 0xFFFFFFFFu);
    EXPECT_EQ(c.ids(0), (std::vector<u64>{10}));
    // The root block has its entity but no columns.
    EXPECT_EQ(c.block(0)->columns.size, 0u);
    EXPECT_EQ(c.block(1)->prefab_dep, 0xFFFFFFFFu);
    EXPECT_EQ(c.ids(1), (std::vector<u64>{42}));
    u32 cols = 0;
    const SceneChunkColumn* col = c.column(1, 0, &cols);
    ASSERT_EQ(cols, 1u);
    EXPECT_EQ(col->stable_type_hash, 0x6d6cc30eu);
    EXPECT_EQ(col->data_size, 8u);
    EXPECT_EQ(col->flags, 2u);
    EXPECT_EQ(c.row<u64>(1, 0, 0), 1u);
    EXPECT_TRUE(prefab_blob_check(p, size, "test", "p"));
}

TEST(PrefabCook, NotExactlyOneRootFails) {
    LaneTestSolo solo;
    scene_test_types();
    struct Case {
        std::string body;
        u32 roots;
    } cases[] = {{"entity 10\nentity 11\n", 2}, {"", 0}};
    for (const Case& k : cases) {
        std::string t = "type PrefabBlobAsset\nversion 23\n---\n" + k.body;
        LogCapture log;
        // Size is preset to 77 to show that a failed prefab cook leaves it untouched.
        u32 size = 77;
        EXPECT_EQ(prefab_cook_from_text("assets/p.kxt", t.data(), (u32)t.size(), &size, scene_test_blob_allocator()), nullptr);
        EXPECT_EQ(size, 77u);
        EXPECT_TRUE(log.has("assets", "prefab cook: assets/p.kxt has " + std::to_string(k.roots) +
                                          " root entities (no EcsParent); a prefab has exactly one"));
    }
    // A parent outside the prefab still makes a child: one root, an external reference.
    std::string t = "type PrefabBlobAsset\nversion 23\n---\nentity 10\nentity 11\n" + parent_of(99);
    u32 size = 0;
    void* blob = prefab_cook_from_text("assets/p.kxt", t.data(), (u32)t.size(), &size, scene_test_blob_allocator());
    ASSERT_NE(blob, nullptr);
    Cooked c;
    c.bytes.assign((u8*)blob, (u8*)blob + size);
    EXPECT_EQ(c.prefab()->root_sid, 10u);
    EXPECT_EQ(c.external(), (std::vector<u64>{99}));
    // Row 0 of block 1 is entity 11's EcsParent, sent to external slot 0, which holds id 99.
    EXPECT_EQ(c.row<u64>(1, 0, 0), entity_ref_external(0));
}

TEST(EntityTextCook, EqualsReadingAndBuildingAndFailsOnBadText) {
    LaneTestSolo solo;
    scene_test_types();
    std::string text = std::string(kChunkHeader) + "entity 1\n" + plain(1, 2) + "entity 2\n" + parent_of(1);
    u32 size = 0;
    // The one-call cook must match reading the text and then building the chunk, byte for byte.
    void* cooked = entity_text_cook("assets/c.kxt", text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
    ASSERT_NE(cooked, nullptr);
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    EntityChunkText* root = nullptr;
    ASSERT_TRUE(entity_blob_from_text(String{text.data(), (u32)text.size()}, &root, nullptr, &b));
    u32 size2 = 0;
    void* built = entity_chunk_build(root, "assets/c.kxt", b.scratch.arena, &size2, scene_test_blob_allocator());
    blob_builder_close(&b);
    ASSERT_EQ(size, size2);
    EXPECT_EQ(memcmp(cooked, built, size), 0);
    // Text with no version or separator line fails to cook and gives null.
    std::string bad = "type EntityChunkBlobAsset\nentity 1\n";
    EXPECT_EQ(entity_text_cook("assets/c.kxt", bad.data(), (u32)bad.size(), &size, scene_test_blob_allocator()), nullptr);
}

// The hand-built chunks of the spawn and load tests equal the cook of the same entities.
TEST(EntityTextCook, TheFixtureBuilderMatchesTheCook) {
    Cooked c = cook_text("entity 1\n" + plain(1, 1) + "entity 2\n" + plain(2, 2) + "entity 3\n" + plain(3, 3));
    // fix_build on chunk_of for the same three ids must give the same size and bytes as the text
    // cook.
    FixBlob fix = fix_build(chunk_of({1, 2, 3}));
    ASSERT_EQ(c.bytes.size(), fix.size);
    EXPECT_EQ(memcmp(c.bytes.data(), fix.data, fix.size), 0);
}

// The asset system cooks entity text sources by the source cooks its built-in types register, and
// other types as kxtext of their reflection.
TEST(AssetSourceCook, EntityTextAndKxtextSourcesCookByType) {
    LoadFixture f;
    std::string chunk = std::string(kChunkHeader) + "entity 1\n" + plain(1, 2) + "entity 2\n" + parent_of(1);
    std::string prefab = "type PrefabBlobAsset\nversion 23\n---\nentity 10\n\nentity 42\n" + parent_of(10);
    std::string scene = "type SceneBlobAsset\nversion 23\n---\nscene_dir \"scenes/a\"\n";
    // direct is the type's own cook. A null direct means no source cook is registered, and the
    // result is compared against kxtext_to_blob of the type's reflection.
    struct Case {
        const char* type;
        const std::string* text;
        void* (*direct)(const char*, const char*, u32, u32*, Allocator*);
    } cases[] = {
        {"EntityChunkBlobAsset", &chunk, entity_text_cook},
        {"PrefabBlobAsset", &prefab, prefab_cook_from_text},
        {"SceneBlobAsset", &scene, nullptr},
    };
    for (const Case& c : cases) {
        u64 hash = fnv1a32_cstr(c.type);
        // A registered source cook is found exactly for the types that have a direct cook.
        EXPECT_EQ(asset_source_cook_find(f.sys, hash) != nullptr, c.direct != nullptr) << c.type;
        u32 size = 0, want_size = 0;
        void* blob = asset_cook_source(f.sys, hash, "assets/x.kxt", c.text->data(), (u32)c.text->size(), &size,
                                       scene_test_blob_allocator());
        void* want = c.direct ? c.direct("assets/x.kxt", c.text->data(), (u32)c.text->size(), &want_size,
                                         scene_test_blob_allocator())
                              : kxtext_to_blob(String{c.text->data(), (u32)c.text->size()},
                                               type_table_get(c.type), &want_size, scene_test_blob_allocator());
        ASSERT_NE(blob, nullptr) << c.type;
        ASSERT_EQ(size, want_size) << c.type;
        EXPECT_EQ(memcmp(blob, want, size), 0) << c.type;
        // Whichever path cooks it, the blob header carries the requested type hash.
        EXPECT_EQ(((const BlobAssetHeader*)blob)->asset_type_hash, hash) << c.type;
    }
    LogCapture log;
    // Unlike the prefab cook's failure, which leaves size alone, a missing cook sets size to 0
    // from its preset of 7.
    u32 size = 7;
    EXPECT_EQ(asset_cook_source(f.sys, 0x1234, "assets/x.kxt", chunk.data(), (u32)chunk.size(), &size,
                                scene_test_blob_allocator()),
              nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(log.has("assets", "asset_cook_source: no cook for assets/x.kxt (type hash 0x1234)"));
    // A registered cook's failure passes through asset_cook_source as null.
    std::string bad = "type EntityChunkBlobAsset\nentity 1\n";
    EXPECT_EQ(asset_cook_source(f.sys, ENTITY_CHUNK_TYPE_HASH, "assets/x.kxt", bad.data(), (u32)bad.size(), &size,
                                scene_test_blob_allocator()),
              nullptr);
}
