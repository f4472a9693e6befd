// Spawning cooked top-level chunks into a scene's world, immediately and inside deferred scopes on
// 1, 2, 4 and 8 lanes.
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/scene_spawn.h"
#include "scene_test_support.h"

// Returns the row bytes for a column through fix_bytes. The explicit template argument fixes the
// element type, so braced lists such as rows_of<TPlain>({{1.5f, 1}}) build the vector in place.
template <class T>
static std::vector<u8> rows_of(std::vector<T> v) {
    return fix_bytes(v);
}

// Fills a LocalTransform from ten floats: x, five zeros, then four ones. local_at(0) therefore
// equals the identity that the first spawn test compares against, and local_at(7) does not. The
// memset clears the whole object before the memcpy of sizeof t bytes, and the 40-byte
// LocalTransform columns below are the size of these ten floats.
static LocalTransform local_at(f32 x) {
    LocalTransform t;
    memset(&t, 0, sizeof t);
    f32 v[10] = {x, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    memcpy(&t, v, sizeof t);
    return t;
}

// Block 0: roots 10 and 11 with LocalTransform and TPlain; block 1: 12, a child of 10, with
// cooked EcsStableId, SceneIdx, EcsPreviousParent and ParentToWorldTransform columns that the
// spawn must ignore; block 2: 13 referring to an outside id and to 11.
static FixChunk hierarchy_chunk() {
    FixChunk c;
    FixBlock roots;
    roots.ids = {10, 11};
    // Each column gives, in order, the type hash, bytes per row, flags and the row bytes, followed
    // by two lists. The deferred test shows that the first list carries per-row arrays; both lists
    // are empty here.
    roots.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, rows_of<LocalTransform>({local_at(1), local_at(2)}), {}, {}});
    roots.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, rows_of<TPlain>({{1.5f, 1}, {2.5f, 2}}), {}, {}});
    c.blocks.push_back(roots);
    FixBlock child;
    child.ids = {12};
    // entity_ref_internal(0, 0) names block 0, row 0, which is id 10. The first spawn test finds
    // EcsParent resolved to out[0].
    child.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, rows_of<u64>({entity_ref_internal(0, 0)}), {}, {}});
    child.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, rows_of<LocalTransform>({local_at(3)}), {}, {}});
    // The cooked 999 differs from the row id 12, so the test can tell which of the two the spawned
    // EcsStableId came from.
    child.columns.push_back({fnv1a32_cstr("EcsStableId"), 8, 0, rows_of<u64>({999}), {}, {}});
    // This points at block 0, row 1 (id 11). Because the spawn sets EcsPreviousParent to the live
    // parent instead, the expected value is a and not b.
    child.columns.push_back({fnv1a32_cstr("EcsPreviousParent"), 8, COLUMN_FLAG_DEEP, rows_of<u64>({entity_ref_internal(0, 1)}), {}, {}});
    // A non-identity value, so finding identity after the spawn shows that the cooked column was
    // not copied.
    child.columns.push_back({fnv1a32_cstr("ParentToWorldTransform"), 40, 0, rows_of<LocalTransform>({local_at(7)}), {}, {}});
    c.blocks.push_back(child);
    FixBlock refs;
    refs.ids = {13};
    // entity_ref_external(0) indexes c.external, so it means stable id 500. The 5 fills the x
    // field that the first test reads back unchanged.
    refs.columns.push_back({fnv1a32_cstr("TRef"), 16, COLUMN_FLAG_DEEP, rows_of<TRef>({{entity_ref_external(0), 5, 0}}), {}, {}});
    refs.columns.push_back({fnv1a32_cstr("TRefs"), 32, COLUMN_FLAG_DEEP, rows_of<TRefs>({TRefs{}}), {}, {}});
    c.blocks.push_back(refs);
    // No row in this chunk has id 500. A world lookup is therefore the only way this reference can
    // resolve to a non-zero entity.
    c.external = {500};
    return c;
}

// Registers the test types, then creates a world, initialises transforms on it, and only then
// initialises the scene, whose allocations come from heap. The solo lane context stays alive for
// the fixture's lifetime.
struct SpawnFixture {
    LaneTestSolo solo;
    TestHeap heap;
    EcsWorld* w;
    Scene scene;
    SpawnFixture() {
        scene_test_types();
        w = scene_test_world();
        ecs_transform_init(w, nullptr);
        scene_init(&scene, w, nullptr, &heap.a);
    }
    // Finds the component by the hash of its type_name. It returns null both when the world never
    // registered the type and when the entity lacks the component, so tests can expect nullptr for
    // either case.
    template <class T>
    T* get(EcsEntity e) {
        EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr(type_name<T>()));
        return id ? (T*)ecs_get(w, e, id) : nullptr;
    }
    // Declared only. Each type used with get needs one of the specialisations below, and its
    // string must hash like the fnv1a32_cstr names in the fixtures.
    template <class T>
    static const char* type_name();
};
template <> const char* SpawnFixture::type_name<EcsStableId>() { return "EcsStableId"; }
template <> const char* SpawnFixture::type_name<SceneIdx>() { return "SceneIdx"; }
template <> const char* SpawnFixture::type_name<EcsParent>() { return "EcsParent"; }
template <> const char* SpawnFixture::type_name<EcsPreviousParent>() { return "EcsPreviousParent"; }
template <> const char* SpawnFixture::type_name<ParentToWorldTransform>() { return "ParentToWorldTransform"; }
template <> const char* SpawnFixture::type_name<WorldTransform>() { return "WorldTransform"; }
template <> const char* SpawnFixture::type_name<LocalTransform>() { return "LocalTransform"; }
template <> const char* SpawnFixture::type_name<TPlain>() { return "TPlain"; }
template <> const char* SpawnFixture::type_name<TRef>() { return "TRef"; }
template <> const char* SpawnFixture::type_name<SceneEntityTag>() { return "SceneEntityTag"; }

TEST(SceneSpawn, PrefabDeriveSidIsPinned) {
    // splitmix64's finaliser over part x golden XOR instance; 0 becomes 1.
    EXPECT_EQ(prefab_derive_sid(0, 0), 1u);
    // Multiplication binds tighter than ^, so this is (42 * golden) ^ 7: the part is scaled and
    // the instance is only XORed in.
    u64 z = 42ull * 0x9e3779b97f4a7c15ull ^ 7;
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ull;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebull;
    z ^= z >> 31;
    EXPECT_EQ(prefab_derive_sid(42, 7), z);
    // Only the first argument is multiplied before the XOR, so swapping the arguments gives a
    // different id.
    EXPECT_NE(prefab_derive_sid(42, 7), prefab_derive_sid(7, 42));
}

TEST(SceneSpawn, AChunkSpawnsWithSceneComponentsAndCompletedTransforms) {
    SpawnFixture f;
    FixBlob blob = fix_build(hierarchy_chunk());
    u8 slot = scene_claim_slot(&f.scene);
    EcsEntity out[8] = {};
    // Block 0 has two rows and blocks 1 and 2 have one each, so the count is 4 and fits the
    // capacity of 8.
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, blob.chunk(), nullptr, 0, slot, 0, 0, out, 8), 4u);
    // Outputs follow block order and row order: ids 10 and 11, then 12, then 13.
    EcsEntity a = out[0], b = out[1], child = out[2], r = out[3];
    // Rows of one block get consecutive entities.
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(f.get<EcsStableId>(a)->id, 10u);
    EXPECT_EQ(f.get<EcsStableId>(child)->id, 12u);  // the cooked 999 is never used
    for (u32 i = 0; i < 4; ++i) {
        ASSERT_NE(f.get<SceneIdx>(out[i]), nullptr);
        EXPECT_EQ(f.get<SceneIdx>(out[i])->value, slot);
        EXPECT_EQ(f.get<SceneEntityTag>(out[i]), nullptr);  // top-level rows carry only their own columns
    }
    EXPECT_EQ(f.get<TPlain>(b)->a, 2.5f);
    EXPECT_EQ(f.get<EcsParent>(child)->parent, a);
    EXPECT_EQ(f.get<EcsPreviousParent>(child)->parent, a);  // not the cooked value (b)
    const f32* p2w = (const f32*)f.get<ParentToWorldTransform>(child);
    const f32 identity[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    EXPECT_EQ(memcmp(p2w, identity, 40), 0);
    // With an identity parent-to-world transform, the child's world transform is byte-equal to its
    // local one.
    EXPECT_EQ(memcmp(f.get<WorldTransform>(child), f.get<LocalTransform>(child), 40), 0);
    EXPECT_EQ(f.get<WorldTransform>(a), nullptr);  // a root gets one only from its own columns
    EXPECT_EQ(f.get<TRef>(r)->target, 0u);          // id 500 is nowhere
    EXPECT_EQ(f.get<TRef>(r)->x, 5u);
    // The children list of the parent was linked.
    EcsComponentId children = ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsChildren"));
    ASSERT_NE(children, 0u);
    EcsChildren* list = (EcsChildren*)ecs_get(f.w, a, children);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1u);
    EXPECT_EQ(list->entities[0], child);
}

// Slot 255 is the scene's default slot. Rows spawned into it get no SceneIdx at all, instead of a
// SceneIdx holding 255.
TEST(SceneSpawn, TheDefaultSlotAddsNoSceneIdx) {
    SpawnFixture f;
    FixBlob blob = fix_build(hierarchy_chunk());
    EcsEntity out[4];
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, blob.chunk(), nullptr, 0, 255, 0, 0, out, 4), 4u);
    for (EcsEntity e : out) EXPECT_EQ(f.get<SceneIdx>(e), nullptr);
    // Spawning into the default slot leaves it with an allocated spawn arena.
    EXPECT_EQ(f.scene.default_slot.spawn_arena != nullptr, true);
}

TEST(SceneSpawn, ExternalReferencesResolveInTheBatchThenInTheWorld) {
    SpawnFixture f;
    EcsComponentId sid = ECS_COMPONENT_REGISTER(f.w, EcsStableId);
    // Two world entities share stable id 500, so the lookup has to pick one of them.
    EcsEntity existing = ecs_entity_new(f.w), second = ecs_entity_new(f.w);
    EcsStableId v = {500};
    ecs_set(f.w, existing, sid, &v);
    ecs_set(f.w, second, sid, &v);  // the first in query order wins
    FixBlob blob = fix_build(hierarchy_chunk());
    EcsEntity out[4];
    // The external id 500 is not in the batch, so it resolves from the world to the entity that
    // was set first.
    scene_spawn_chunk_into(&f.scene, blob.chunk(), nullptr, 0, 255, 1, 0, out, 4);
    EXPECT_EQ(f.get<TRef>(out[3])->target, existing);
    // Without the world lookup only the batch counts; an id of the batch itself wins over the world.
    FixChunk c = hierarchy_chunk();
    // The first spawn already put an entity with stable id 11 into the world. Expecting out[1] of
    // this second spawn shows that the batch row wins over the world.
    c.external = {11};
    FixBlob again = fix_build(c);
    scene_spawn_chunk_into(&f.scene, again.chunk(), nullptr, 0, 255, 1, 0, out, 4);
    EXPECT_EQ(f.get<TRef>(out[3])->target, out[1]);
}

TEST(SceneSpawn, DuplicateIdsResolveToTheFirstInBatchOrder) {
    SpawnFixture f;
    FixChunk c;
    FixBlock twins;
    // Both rows of this block have stable id 5.
    twins.ids = {5, 5};
    twins.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, rows_of<TPlain>({{1, 1}, {2, 2}}), {}, {}});
    c.blocks.push_back(twins);
    FixBlock ref;
    ref.ids = {6};
    ref.columns.push_back({fnv1a32_cstr("TRef"), 16, COLUMN_FLAG_DEEP, rows_of<TRef>({{entity_ref_external(0), 0, 0}}), {}, {}});
    c.blocks.push_back(ref);
    c.external = {5};
    FixBlob blob = fix_build(c);
    EcsEntity out[3];
    scene_spawn_chunk_into(&f.scene, blob.chunk(), nullptr, 0, 255, 0, 0, out, 3);
    // The external 5 resolves to out[0], the earlier of the twins, and not to out[1].
    EXPECT_EQ(f.get<TRef>(out[2])->target, out[0]);
}

TEST(SceneSpawn, OutCapacityAndEmptyInputs) {
    SpawnFixture f;
    FixBlob blob = fix_build(hierarchy_chunk());
    EcsEntity out[4] = {0, 0, 0, 0};
    u64 before = f.w->highest_index;
    // The return counts every row spawned, here 4, even though only the first two entries fit in
    // out. out[2] stays 0 because nothing is written past the capacity.
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, blob.chunk(), nullptr, 0, 255, 0, 0, out, 2), 4u);
    EXPECT_NE(out[1], 0u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(f.w->highest_index - before, 4u);  // the batch reserved exactly its rows
    FixChunk empty;
    FixBlob e = fix_build(empty);
    // A chunk with no blocks and a null chunk both return 0.
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, e.chunk(), nullptr, 0, 255, 0, 0, out, 4), 0u);
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, nullptr, nullptr, 0, 255, 0, 0, out, 4), 0u);
    FixChunk hollow;
    FixBlock none;  // a block of no rows lays out nothing
    hollow.blocks.push_back(none);
    FixBlock one;
    one.ids = {3};
    hollow.blocks.push_back(one);
    FixBlob h = fix_build(hollow);
    before = f.w->highest_index;
    // The empty block adds nothing, so the one row of the second block is the only entity. Its
    // EcsStableId is 3.
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, h.chunk(), nullptr, 0, 255, 0, 0, out, 4), 1u);
    EXPECT_EQ(f.w->highest_index - before, 1u);
    EXPECT_EQ(f.get<EcsStableId>(out[0])->id, 3u);
}

TEST(SceneSpawn, AMalformedChunkSpawnsNothing) {
    SpawnFixture f;
    FixBlob blob = fix_build(hierarchy_chunk());
    // Copies into u64 storage so the blob keeps 8-byte alignment. The extra word covers a size
    // that is not a multiple of 8.
    std::vector<u64> copy(blob.size / 8 + 1);
    memcpy(copy.data(), blob.data, blob.size);
    EntityChunkBlobAsset* c = (EntityChunkBlobAsset*)copy.data();
    // Flipping one bit of the stored type hash makes the chunk fail its check. The call logs one
    // message, reserves no entity index, and accepts a null out array with capacity 0.
    c->external_stable_ids.typehash ^= 1;
    u64 before = f.w->highest_index;
    LogCapture log;
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, c, nullptr, 0, 255, 0, 0, nullptr, 0), 0u);
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(f.w->highest_index, before);
}

TEST(SceneSpawn, AColumnOfAnotherLayoutIsDroppedEachTimeItsBlockSpawns) {
    SpawnFixture f;
    FixChunk c;
    for (u64 id : {1, 2}) {
        FixBlock b;
        b.ids = {id};
        // TPlain is cooked here at 12 bytes, while the runtime size is 8. The expected log line
        // names both sizes.
        b.columns.push_back({fnv1a32_cstr("TPlain"), 12, 0, std::vector<u8>(12, 0), {}, {}});
        if (id == 2) b.columns.push_back({fnv1a32_cstr("TRef"), 16, COLUMN_FLAG_DEEP, rows_of<TRef>({{0, 4, 0}}), {}, {}});
        // The world resolves no component from this hash, and the expected warning names it as a
        // hash.
        b.columns.push_back({0x0badf00d, 4, 0, std::vector<u8>(4, 0), {}, {}});
        c.blocks.push_back(b);
    }
    FixBlob blob = fix_build(c);
    LogCapture log;
    EcsEntity out[2];
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, blob.chunk(), nullptr, 0, 255, 0, 0, out, 2), 2u);
    u32 errors = 0, warns = 0;
    for (u32 i = 0; i < log.count; ++i) {
        std::string m = log.messages[i];
        // The size mismatch is logged once per block that spawns (2), while the unknown hash is
        // logged only once (1).
        errors += m.find("scene load: dropping component TPlain (runtime size 8, cooked size 12)") == 0;
        warns += m.find("scene load: dropping component hash 0xbadf00d") == 0;
    }
    EXPECT_EQ(errors, 2u);
    EXPECT_EQ(warns, 1u);
    // A dropped column costs only that component. The row still spawns, and block 2 keeps its
    // TRef.
    EXPECT_EQ(f.get<TPlain>(out[0]), nullptr);
    EXPECT_EQ(f.get<TRef>(out[1])->x, 4u);
}

// Rows with owned storage, spawned inside a deferred scope: every lane fills its slice from its
// own allocator; the storage then moves to the component's allocator.
TEST(SceneSpawn, DeferredSpawnsOnOneTwoFourAndEightLanes) {
    scene_test_types();
    for (u32 lanes : {1u, 2u, 4u, 8u}) {
        TestHeap heap, component_heap;
        EcsWorld* w = nullptr;
        Scene scene;
        // 64 rows split across up to 8 lanes give each lane a slice of at least 8 rows.
        const u32 rows = 64;
        FixChunk c;
        FixBlock b;
        std::vector<TDyn> values(rows);
        std::vector<FixRowArray> arrays;
        for (u32 i = 0; i < rows; ++i) {
            b.ids.push_back(100 + i);
            // Each row owns a reference to the next row in the block, and the last row wraps to
            // row 0 (63 goes to 0).
            values[i].owner = entity_ref_internal(0, (i + 1) % rows);
            std::vector<TElem> e = {{(f32)i, 0, 0}, {0, (f32)i, 0}};
            // Attaches to row i a two-element TElem array of 12-byte elements. Element 1 has y
            // equal to i, which the check below reads.
            arrays.push_back({i, 0, fix_bytes(e), 12, fnv1a32_cstr("TElem")});
        }
        b.columns.push_back({fnv1a32_cstr("TDyn"), sizeof(TDyn), COLUMN_FLAG_DEEP, fix_bytes(values), arrays, {}});
        c.blocks.push_back(b);
        FixBlob blob = fix_build(c);
        EcsEntity first = 0;
        // Lane 0 creates the world and scene before the barrier, so every lane sees them when it
        // opens the deferred scope. Only lane 0 spawns, but every lane takes part in
        // ecs_defer_end.
        lane_test_run(lanes, 0, [&](u32 lane) {
            if (lane == 0) {
                w = scene_test_world();
                scene_init(&scene, w, nullptr, &heap.a);
                EcsComponentId id = ECS_COMPONENT_REGISTER(w, TDyn);
                // The component allocator is set before the spawn, so the arrays that end up in
                // component_heap show that the storage moved out of the lane allocators.
                ecs_component_set_allocator(w, id, &component_heap.a);
            }
            lane_barrier_all(tctx_get());
            ecs_defer_begin(w);
            if (lane == 0) {
                EcsEntity out[1];
                scene_spawn_chunk_into(&scene, blob.chunk(), nullptr, 0, scene_claim_slot(&scene), 0, 0, out, 1);
                first = out[0];
            }
            ecs_defer_end(w);
        });
        // The world is checked after the lane run, under a solo lane context of its own.
        LaneTestSolo solo;
        EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr("TDyn"));
        for (u32 i = 0; i < rows; ++i) {
            TDyn* v = (TDyn*)ecs_get(w, first + i, id);
            ASSERT_NE(v, nullptr) << lanes << " lanes, row " << i;
            // The internal reference resolves to the live entity of the next row. first + i relies
            // on the block's rows being consecutive.
            EXPECT_EQ(v->owner, first + (i + 1) % rows);
            ASSERT_EQ(v->items.count, 2u);
            EXPECT_EQ(DYN_ARRAY_AT(TElem, &v->items, 1)->y, (f32)i);
            EXPECT_EQ(component_heap.live.count(v->items.data), 1u) << "moved into the component allocator";
        }
    }
}
