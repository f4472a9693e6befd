// Live entities through entity text and the cook into a fresh world: entity blobs written whole,
// the text written and cooked again, the chunk spawned.
#include "engine/assets/entity_cook.h"
#include "engine/assets/entity_text.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/scene_entity_text.h"
#include "lib/string_builder.h"
#include "scene_load_support.h"

namespace {

// Each World is a separate ECS world with transforms, a scene over the given asset system, and the
// test components registered.
struct World {
    EcsWorld* w;
    Scene scene;
    EcsComponentId sid;
    World(AssetSystem* sys, TestHeap& heap) {
        w = scene_test_world();
        ecs_transform_init(w, nullptr);
        scene_init(&scene, w, sys, &heap.a);
        sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
        ECS_COMPONENT_REGISTER(w, TPlain);
        ECS_COMPONENT_REGISTER(w, TRef);
        ECS_COMPONENT_REGISTER(w, TAsset);
        ECS_COMPONENT_REGISTER(w, TDyn);
        ECS_COMPONENT_REGISTER(w, TRefs);
        ECS_COMPONENT_REGISTER(w, THandle);
    }
    template <class T>
    T* get(EcsEntity e, const char* name) {
        // Components are found by the hash of their name. An unregistered name yields id 0 and a
        // null result, as does an entity that lacks the component.
        EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr(name));
        return id ? (T*)ecs_get(w, e, id) : nullptr;
    }
    template <class T>
    void set(EcsEntity e, const char* name, const T& v) {
        ecs_set(w, e, ecs_component_find_by_hash(w, fnv1a32_cstr(name)), &v);
    }
    EcsEntity by_sid(u64 s) {
        // Scans every index from the first entity to the highest, skipping dead ones. Returns 0
        // when no live entity carries stable id s.
        for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e) {
            const EcsStableId* v = ecs_entity_is_alive(w, e) ? (const EcsStableId*)ecs_get(w, e, sid) : nullptr;
            if (v && v->id == s) return e;
        }
        return 0;
    }
};

}  // namespace

TEST(SceneRoundTrip, LiveEntitiesThroughTextAndCookIntoAFreshWorld) {
    LoadFixture f;
    AssetHandle asset = f.add_chunk("lvl/c0.kxa", fix_build(chunk_of({1})));
    World a(f.sys, f.heap);
    // Root 100 (TPlain, TAsset), child 101 (EcsParent, TRef to the root, TDyn of three elements
    // owned by the child), 102 (TRef to an entity without a stable id, a handle, TRefs naming the
    // root, nothing and the entity without a stable id).
    EcsEntity root = ecs_entity_new(a.w), child = ecs_entity_new(a.w), third = ecs_entity_new(a.w), loose = ecs_entity_new(a.w);
    // loose is given no stable id and is not in the list, so every reference to it must come out
    // as 0.
    u64 ids[3] = {100, 101, 102};
    EcsEntity list[3] = {root, child, third};
    for (u32 i = 0; i < 3; ++i) a.set(list[i], "EcsStableId", EcsStableId{ids[i]});
    a.set(root, "TPlain", TPlain{2.5f, 7});
    TAsset ta = {};
    ta.ref.handle = asset;
    ta.ref.type_size = 112;
    // The asset reference is typed as an entity chunk, matching the chunk registered for
    // "lvl/c0.kxa".
    ta.ref.typehash = ENTITY_CHUNK_TYPE_HASH;
    ta.v = 3;
    a.set(root, "TAsset", ta);
    a.set(child, "EcsParent", EcsParent{root});
    a.set(child, "TRef", TRef{root, 9, 0});
    TDyn dyn = {};
    dyn_array_init(&dyn.items, &f.heap.a, 4, sizeof(TElem), 0);
    for (u32 i = 0; i < 3; ++i) DYN_ARRAY_PUSH(TElem, &dyn.items, (TElem{(f32)i, 1, 2}));
    // owner is an entity reference, so it must come back as the child's new id after the spawn.
    dyn.owner = child;
    a.set(child, "TDyn", dyn);
    a.set(third, "TRef", TRef{loose, 1, 0});
    a.set(third, "THandle", THandle{55, 1.5f, 0});
    TRefs refs = {};
    dyn_array_init(&refs.refs, &f.heap.a, 4, 8, 0);
    // The list holds the root, null and loose, in that order.
    DYN_ARRAY_PUSH(u64, &refs.refs, root);
    DYN_ARRAY_PUSH(u64, &refs.refs, 0);
    DYN_ARRAY_PUSH(u64, &refs.refs, loose);
    a.set(third, "TRefs", refs);

    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    BlobWriteContext wctx = {};
    wctx.stable_id_component = a.sid;
    LogCapture log;
    // Only the three listed entities are written, each keyed by its stable id from ids.
    EntityChunkText* text_root = entity_text_build(&a.scene, &b, a.w, list, ids, 3, &wctx, f.sys, nullptr);
    // The two cut references are TRef to loose and loose inside TRefs. The null entry is not
    // counted.
    EXPECT_TRUE(log.has("scene", "entity_text_build: 2 entity references were written as 0: their entities have no EcsStableId"));
    StringBuilder sb;
    sb_create(&sb, 0, &f.heap.a);
    ASSERT_TRUE(entity_text_write(&sb, text_root, a.w, 23, "EntityChunkBlobAsset"));
    blob_builder_close(&b);
    std::string text(sb.buf, sb.len);
    EXPECT_NE(text.find("type EntityChunkBlobAsset\nversion 23\n---\nentity 100\n\ncomponent "), std::string::npos) << text;
    EXPECT_NE(text.find("\"lvl/c0.kxa\""), std::string::npos) << text;
    // The live handle value 55 must not appear in the written text.
    EXPECT_EQ(text.find("THandle\n  h 55"), std::string::npos) << text;
    // The array line gives the count, then the stable ids: 100 for the root, 0 for null, 0 for
    // loose.
    EXPECT_NE(text.find("component TRefs\n  refs 3 100 0 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("component TDyn\n  items 3\n    x 0.000000\n"), std::string::npos) << text;

    u32 size = 0;
    void* cooked = entity_text_cook("assets/lvl/saved.kxt", text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
    ASSERT_NE(cooked, nullptr) << text;
    ASSERT_TRUE(entity_chunk_check((const EntityChunkBlobAsset*)cooked, size, "test", "saved"));
    World c(f.sys, f.heap);
    EcsEntity out[3];
    // The chunk is spawned under index 255, which scene_slot_get serves with the default slot when
    // no slot is claimed. All three entities must be created.
    ASSERT_EQ(scene_spawn_chunk(&c.scene, (const EntityChunkBlobAsset*)cooked, 255, out, 3), 3u);
    // Stable ids survive the round trip, so each new entity is found by its old id.
    EcsEntity r = c.by_sid(100), k = c.by_sid(101), t = c.by_sid(102);
    ASSERT_NE(r, 0u);
    ASSERT_NE(k, 0u);
    ASSERT_NE(t, 0u);
    EXPECT_EQ(c.get<TPlain>(r, "TPlain")->b, 7u);
    EXPECT_EQ(c.get<TPlain>(r, "TPlain")->a, 2.5f);
    // The saved path resolves back to the same asset handle in the new world.
    EXPECT_EQ(c.get<TAsset>(r, "TAsset")->ref.handle, asset);
    EXPECT_EQ(c.get<TAsset>(r, "TAsset")->v, 3u);
    // Parent and entity references are rewritten to the new world's entity ids.
    EXPECT_EQ(c.get<EcsParent>(k, "EcsParent")->parent, r);
    EXPECT_EQ(c.get<TRef>(k, "TRef")->target, r);
    EXPECT_EQ(c.get<TRef>(k, "TRef")->x, 9u);
    const TDyn* d = c.get<TDyn>(k, "TDyn");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->owner, k);
    ASSERT_EQ(d->items.count, 3u);
    for (u32 i = 0; i < 3; ++i) {
        const TElem* el = DYN_ARRAY_AT(TElem, &d->items, i);
        EXPECT_EQ(el->x, (f32)i);
        EXPECT_EQ(el->y, 1.0f);
        EXPECT_EQ(el->z, 2.0f);
    }
    const TRefs* rr = c.get<TRefs>(t, "TRefs");
    ASSERT_NE(rr, nullptr);
    ASSERT_EQ(rr->refs.count, 3u);
    EXPECT_EQ(*DYN_ARRAY_AT(u64, &rr->refs, 0), r);
    EXPECT_EQ(*DYN_ARRAY_AT(u64, &rr->refs, 1), 0u);
    // References to the entity that had no stable id stay 0 after the cook and spawn.
    EXPECT_EQ(*DYN_ARRAY_AT(u64, &rr->refs, 2), 0u);
    EXPECT_EQ(c.get<TRef>(t, "TRef")->target, 0u);
    // The handle was cleared on the way out, and the float next to it kept its value.
    EXPECT_EQ(c.get<THandle>(t, "THandle")->h, 0u);
    EXPECT_EQ(c.get<THandle>(t, "THandle")->v, 1.5f);
    EcsChildren* kids = c.get<EcsChildren>(r, "EcsChildren");
    // The root had one child in the source. The new world may have no EcsChildren, but never more
    // than one entry for it.
    EXPECT_TRUE(kids == nullptr || kids->count <= 1);
}

// Text in the writer's own layout reads and writes back unchanged; what the world does not know is
// left out of the written text.
TEST(EntityTextWrite, WrittenTextReadsBackTheSame) {
    // World a registers TInner and TOuter in addition to the components from the World
    // constructor.
    LoadFixture f;
    World a(f.sys, f.heap);
    ECS_COMPONENT_REGISTER(a.w, TInner);
    ECS_COMPONENT_REGISTER(a.w, TOuter);
    // The text covers entities, overrides, a removed entity and a removed component, so every kind
    // of record is read and written back.
    const std::string canonical =
        "type PrefabBlobAsset\nversion 23\n---\n"
        "entity 10\n\ncomponent TPlain\n  a 1.500000\n  b 2\n\noverride 42 TPlain\n  b 3\n\noverride 43 TRef\n  target 10\n  x 4\n"
        "\nremove 44\n\nremove_component 42 TRef\n"
        "\nentity 42\n\ncomponent TRef\n  target 10\n  x 0\n";
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    EntityChunkText* root = nullptr;
    // Parses the text into the builder and sets root to the parsed chunk text.
    ASSERT_TRUE(entity_blob_from_text(String{canonical.data(), (u32)canonical.size()}, &root, nullptr, &b));
    StringBuilder sb;
    sb_create(&sb, 0, &f.heap.a);
    ASSERT_TRUE(entity_text_write(&sb, root, a.w, 23, "PrefabBlobAsset"));
    // The written text must match the input byte for byte.
    EXPECT_EQ(std::string(sb.buf, sb.len), canonical);
    blob_builder_close(&b);

    // Unknown to the world: a removed component of type TTag and a component TInner in a world
    // without it are read but not written back.
    World other(f.sys, f.heap);
    // TInner is not registered in other, and TTag is in neither world. Only the entity line
    // survives the write.
    const std::string extra = "type X\nversion 1\n---\nentity 1\n\ncomponent TInner\n  p 1\n\nremove_component 1 TTag\n";
    // The builder is opened again because it was closed after the first round.
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    ASSERT_TRUE(entity_blob_from_text(String{extra.data(), (u32)extra.size()}, &root, nullptr, &b));
    StringBuilder sb2;
    sb_create(&sb2, 0, &f.heap.a);
    ASSERT_TRUE(entity_text_write(&sb2, root, other.w, 1, "X"));
    EXPECT_EQ(std::string(sb2.buf, sb2.len), "type X\nversion 1\n---\nentity 1\n");
    blob_builder_close(&b);
}

// A terrain reference lies at 4-byte alignment in its component (the record is packed to 4), so
// its asset reference is read, written, cooked and converted through copies. The second row of
// the first block lies 36 bytes into its column, and the one-byte tag puts the third entity's
// reference at an offset that is not a multiple of 8 in the text record.
TEST(SceneRoundTrip, PackedTerrainReferencesThroughTextCookAndSpawn) {
    LoadFixture f;
    // The terrain asset is registered under "lvl/t.kxa", so the spawned references resolve back to
    // this handle.
    AssetHandle terrain = f.add_chunk("lvl/t.kxa", fix_build(chunk_of({1})));
    const std::string text =
        "type EntityChunkBlobAsset\nversion 23\n---\n"
        "entity 1\n\ncomponent EcsTerrainRef\n  terrain \"lvl/t.kxa\" TerrainBlobAsset\n  grid_dim 32\n  lod_levels 6\n"
        "  collider true\n"
        "\nentity 2\n\ncomponent EcsTerrainRef\n  terrain \"lvl/t.kxa\" TerrainBlobAsset\n  grid_dim 0\n  lod_levels 0\n"
        "  collider false\n"
        "\nentity 3\n\ncomponent TTag\n\ncomponent EcsTerrainRef\n  terrain \"lvl/t.kxa\" TerrainBlobAsset\n  grid_dim 32\n"
        "  lod_levels 0\n  collider true\n";
    World a(f.sys, f.heap);
    EcsComponentId ref_id = ECS_COMPONENT_REGISTER(a.w, EcsTerrainRef);
    // TTag is registered by name so its component line is written back, and so it takes space in
    // the third entity's record before the terrain reference.
    ecs_component_register(a.w, 1, 1, "TTag");
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    EntityChunkText* root = nullptr;
    ASSERT_TRUE(entity_blob_from_text(String{text.data(), (u32)text.size()}, &root, nullptr, &b));
    StringBuilder sb;
    sb_create(&sb, 0, &f.heap.a);
    ASSERT_TRUE(entity_text_write(&sb, root, a.w, 23, "EntityChunkBlobAsset"));
    blob_builder_close(&b);
    // Reading and writing the packed records must reproduce the input text exactly.
    EXPECT_EQ(std::string(sb.buf, sb.len), text);

    u32 size = 0;
    void* cooked = entity_text_cook("assets/lvl/terrain.kxt", text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
    ASSERT_NE(cooked, nullptr);
    ASSERT_TRUE(entity_chunk_check((const EntityChunkBlobAsset*)cooked, size, "test", "terrain"));
    EcsEntity out[3];
    ASSERT_EQ(scene_spawn_chunk(&a.scene, (const EntityChunkBlobAsset*)cooked, 255, out, 3), 3u);
    // The asset-reference members are left empty here because the handle is checked separately
    // below.
    const EcsTerrainRef want[3] = {{{}, 32, 6, 1}, {{}, 0, 0, 0}, {{}, 32, 0, 1}};
    for (u32 i = 0; i < 3; ++i) {
        const void* stored = ecs_get(a.w, a.by_sid(i + 1), ref_id);
        ASSERT_NE(stored, nullptr) << i;
        EcsTerrainRef v;
        // The stored record may sit at 4-byte alignment, so it is copied out before its fields are
        // read.
        memcpy(&v, stored, sizeof v);
        u64 handle;
        // The handle is read at its offset within BlobAssetRef from the start of the record, which
        // places the terrain reference at the front of EcsTerrainRef.
        memcpy(&handle, (const u8*)stored + offsetof(BlobAssetRef, handle), 8);
        EXPECT_EQ(handle, terrain) << i;
        EXPECT_EQ(v.grid_dim, want[i].grid_dim) << i;
        EXPECT_EQ(v.lod_levels, want[i].lod_levels) << i;
        EXPECT_EQ(v.collider, want[i].collider) << i;
    }
}
