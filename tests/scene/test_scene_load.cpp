// Scene load through the asset system: a scene file requested from a temporary folder whose chunks
// are already in memory, the chunk reference check, and the editor's single-chunk spawn.
#include "scene_load_support.h"



TEST(SceneLoad, AsyncLoadSpawnsEveryChunkIntoItsSlot) {
    LoadFixture f;
    // The scene listens for asset changes from construction on, before any load is requested.
    EXPECT_TRUE(f.scene.listening);
    f.add_chunk("lvl/c0.kxa", fix_build(chunk_of({1, 2, 3})));
    f.add_chunk("lvl/c1.kxa", fix_build(chunk_of({4, 5})));
    std::vector<u8> s = scene_blob({"lvl/c0.kxa", "lvl/c1.kxa"});
    write_file("cooked/lvl/one.kxa", s.data(), s.size());
    LogCapture log;
    u8 slot = scene_load_async(&f.scene, "lvl/one.kxa");
    // The first load takes slot 0. The file handle is set before any frame runs, while spawning
    // waits for the frames.
    EXPECT_EQ(slot, 0);
    EXPECT_NE(scene_slot_get(&f.scene, slot)->file, 0u);
    f.frames(50);
    EXPECT_TRUE(log.has("scene", "scene loaded: 5 entities"));
    EXPECT_EQ(f.count_plain(), 5u);
    EcsComponentId idx = ecs_component_find_by_hash(f.w, fnv1a32_cstr("SceneIdx"));
    EcsComponentId sid = ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsStableId"));
    ASSERT_NE(idx, 0u);
    // One SceneIdx and one EcsStableId per chunk row: 3 + 2 = 5.
    EXPECT_EQ(ecs_component_count(f.w, idx), 5);
    EXPECT_EQ(ecs_component_count(f.w, sid), 5);
}

TEST(SceneLoad, AFileAlreadyLoadedSpawnsBeforeTheRequestReturns) {
    LoadFixture f;
    f.add_chunk("lvl/c0.kxa", fix_build(chunk_of({1, 2})));
    std::vector<u8> s = scene_blob({"lvl/c0.kxa"});
    write_file("cooked/lvl/one.kxa", s.data(), s.size());
    scene_load_async(&f.scene, "lvl/one.kxa");
    f.frames(50);
    EXPECT_EQ(f.count_plain(), 2u);
    // The scene file is already loaded, so this request takes slot 1 and spawns during the call.
    // The count is 4 before any further frame runs.
    u8 second = scene_load_async(&f.scene, "lvl/one.kxa");
    EXPECT_EQ(second, 1);
    EXPECT_EQ(f.count_plain(), 4u);  // at once, inside asset_load
    EcsComponentId idx = ecs_component_find_by_hash(f.w, fnv1a32_cstr("SceneIdx"));
    u32 in_second = 0;
    EcsQuery q;
    EcsTerm term = {1, 1, "SceneIdx", ECS_ACCESS_READ, ECS_TERM_REQUIRED, 0};
    ecs_query_init(&q, f.w, &term, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        const SceneIdx* v = (const SceneIdx*)ecs_iter_column(&it, 0);
        // Counts rows whose SceneIdx equals the second slot. Only the two entities from the second
        // request should match.
        for (u32 i = 0; i < it.count; ++i) in_second += v[i].value == second;
    }
    EXPECT_NE(idx, 0u);
    EXPECT_EQ(in_second, 2u);
}

TEST(SceneLoad, TwoLoadsInFlightLandInTheirOwnSlots) {
    LoadFixture f;
    f.add_chunk("lvl/a.kxa", fix_build(chunk_of({1})));
    f.add_chunk("lvl/b.kxa", fix_build(chunk_of({2, 3})));
    std::vector<u8> a = scene_blob({"lvl/a.kxa"}), b = scene_blob({"lvl/b.kxa"});
    write_file("cooked/lvl/a_scene.kxa", a.data(), a.size());
    write_file("cooked/lvl/b_scene.kxa", b.data(), b.size());
    u8 sa = scene_load_async(&f.scene, "lvl/a_scene.kxa");
    u8 sb = scene_load_async(&f.scene, "lvl/b_scene.kxa");
    f.frames(50);
    EcsComponentId sid = ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsStableId"));
    EcsComponentId idx = ecs_component_find_by_hash(f.w, fnv1a32_cstr("SceneIdx"));
    ASSERT_NE(sid, 0u);
    std::map<u64, u8> slot_of;
    // Only the first 16 entity indices are scanned. Each entity with a stable id is assumed to
    // also carry SceneIdx.
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e < ECS_FIRST_ENTITY_INDEX + 16; ++e) {
        const EcsStableId* s = (const EcsStableId*)(ecs_entity_is_alive(f.w, e) ? ecs_get(f.w, e, sid) : nullptr);
        if (s) slot_of[s->id] = ((const SceneIdx*)ecs_get(f.w, e, idx))->value;
    }
    EXPECT_EQ(slot_of[1], sa);
    EXPECT_EQ(slot_of[2], sb);
    EXPECT_EQ(slot_of[3], sb);
}

TEST(SceneLoad, AChunkReferenceOfAnotherTypeSpawnsNothing) {
    LoadFixture f;
    f.add_chunk("lvl/c0.kxa", fix_build(chunk_of({1})));
    // The chunk reference is tagged with the hash OneInstanceOfARootAndAChild expects on prefab
    // instances. The load rejects it, logs the mismatch and spawns nothing.
    std::vector<u8> s = scene_blob({"lvl/c0.kxa"}, 0x5eec2864u);
    LogCapture log;
    EXPECT_EQ(scene_load(&f.scene, (const SceneBlobAsset*)s.data(), 255), 0u);
    EXPECT_TRUE(log.has("scene", "BlobAssetRef type mismatch. Expected EntityChunkBlobAsset, Got PrefabBlobAsset"));
    EXPECT_EQ(f.count_plain(), 0u);
}

TEST(SceneLoad, EmptyScenesLogNothing) {
    LoadFixture f;
    std::vector<u8> s = scene_blob({});
    LogCapture log;
    // An empty scene returns 0 like the mismatch case, but without any log entry.
    EXPECT_EQ(scene_load(&f.scene, (const SceneBlobAsset*)s.data(), 255), 0u);
    EXPECT_EQ(log.count, 0u);
}

TEST(SceneLoad, SpawnChunkResolvesOutsideReferencesInTheWorld) {
    LoadFixture f;
    EcsComponentId sid = ECS_COMPONENT_REGISTER(f.w, EcsStableId);
    EcsEntity outside = ecs_entity_new(f.w);
    EcsStableId v = {77};
    ecs_set(f.w, outside, sid, &v);
    FixChunk c;
    c.deps = {"lvl/c0.kxa"};
    FixBlock b;
    b.ids = {8};
    // entity_ref_external(0) names entry 0 of the chunk's external list, which holds id 77. The
    // spawn resolves it to the world entity carrying that EcsStableId.
    b.columns.push_back({fnv1a32_cstr("TRef"), 16, COLUMN_FLAG_DEEP, fix_bytes(std::vector<TRef>{{entity_ref_external(0), 1, 0}}), {}, {}});
    c.blocks.push_back(b);
    c.external = {77};
    f.add_chunk("lvl/c0.kxa", fix_build(chunk_of({1})));
    FixBlob blob = fix_build(c);
    EcsEntity out[1];
    EXPECT_EQ(scene_spawn_chunk(&f.scene, blob.chunk(), 255, out, 1), 1u);
    EcsComponentId ref = ecs_component_find_by_hash(f.w, fnv1a32_cstr("TRef"));
    EXPECT_EQ(((TRef*)ecs_get(f.w, out[0], ref))->target, outside);
    AssetHandle dep = 0;
    // c0.kxa was added to the asset system earlier, so loading the chunk's single dependency
    // yields a handle that is already ready.
    EXPECT_EQ(blob_load_dependencies(f.sys, &blob.chunk()->header, &dep, 1), 1u);
    EXPECT_TRUE(asset_is_ready(f.sys, dep));
    // Without a scene nothing is spawned, and the call returns 0.
    EXPECT_EQ(scene_spawn_chunk(nullptr, blob.chunk(), 255, out, 1), 0u);
}
