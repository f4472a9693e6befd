// Entity snapshots, stable-id re-keying and relinking copies: a snapshot of live entities re-keyed
// and spawned as copies, references inside and outside the copied set, copies of whole prefab
// instances, of parts alone and of a nested instance root alone, and the refusals.
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_index.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/scene_snapshot.h"
#include "scene_load_support.h"

namespace {

LocalTransform xf(f32 x) {
    // Copies sizeof t bytes from ten floats laid over the transform. The first is position.x,
    // which a test reads back; four zeros follow, and the last values are ones.
    LocalTransform t;
    f32 v[10] = {x, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    memcpy(&t, v, sizeof t);
    return t;
}

// Root 10 and child 42 (EcsParent -> 10, TPlain {1, 1}).
FixChunk two_parts() {
    FixChunk c;
    c.prefab = true;
    c.root_sid = 10;
    FixBlock root;
    root.ids = {10};
    c.blocks.push_back(root);
    FixBlock child;
    child.ids = {42};
    // By the note above, this internal reference resolves to root 10 in the block before it.
    child.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, fix_bytes(std::vector<u64>{entity_ref_internal(0, 0)}), {}, {}});
    child.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, fix_bytes(std::vector<TPlain>{{1, 1}}), {}, {}});
    c.blocks.push_back(child);
    return c;
}

// Root 1 holding one instance (stable id 5) of the prefab at dependency 0.
FixChunk outer_of_dep0() {
    FixChunk q;
    q.prefab = true;
    q.root_sid = 1;
    q.deps = {"lvl/p.kxa"};
    FixBlock root;
    root.ids = {1};
    q.blocks.push_back(root);
    FixBlock nested;
    // prefab_dep 0 makes this block an instance of deps[0], "lvl/p.kxa". Its stable id 5 becomes
    // the nested instance root's template id.
    nested.prefab_dep = 0;
    nested.ids = {5};
    EcsPrefabInstance inst;
    // The zeroed reference holds no handle and only names the prefab blob type by hash and size;
    // the nested test later finds the copied root's handle equal to p.
    memset(&inst, 0, sizeof inst);
    inst.prefab.type_size = 120;
    inst.prefab.typehash = PREFAB_BLOB_TYPE_HASH;
    nested.columns.push_back({fnv1a32_cstr("EcsPrefabInstance"), 24, COLUMN_FLAG_ASSET_REFS,
                              fix_bytes(std::vector<EcsPrefabInstance>{inst}), {}, {}});
    nested.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, fix_bytes(std::vector<u64>{entity_ref_internal(0, 0)}), {}, {}});
    q.blocks.push_back(nested);
    return q;
}

struct SnapFixture : LoadFixture {
    EcsComponentId sid;
    SnapFixture() {
        ecs_transform_init(w, nullptr);
        sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
        ECS_COMPONENT_REGISTER(w, TPlain);
    }
    // Returns 0 for a name that is not registered, which get turns into a null pointer.
    EcsComponentId id_of(const char* name) { return ecs_component_find_by_hash(w, fnv1a32_cstr(name)); }
    template <class T>
    T* get(EcsEntity e, const char* name) {
        EcsComponentId id = id_of(name);
        return id ? (T*)ecs_get(w, e, id) : nullptr;
    }
    template <class T>
    void set(EcsEntity e, const char* name, const T& v) {
        ecs_set(w, e, id_of(name), &v);
    }
    // A live entity without a stable id reads as 0 here, and the tests use that to mean "no id
    // yet".
    u64 sid_of(EcsEntity e) {
        const EcsStableId* v = get<EcsStableId>(e, "EcsStableId");
        return v ? v->id : 0;
    }
    EcsEntity parent_of(EcsEntity e) {
        const EcsParent* p = get<EcsParent>(e, "EcsParent");
        return p ? p->parent : 0;
    }
    // Makes one instance whose root gets the given stable id, and returns that root entity.
    EcsEntity instantiate(AssetHandle prefab, u64 stable_id) {
        EcsEntity root = 0;
        PrefabInstantiateDesc d = {};
        d.prefab = prefab;
        d.count = 1;
        d.stable_ids = &stable_id;
        d.slot = 255;
        d.out_roots = &root;
        EXPECT_EQ(prefab_instantiate(&scene, &d), 1u);
        return root;
    }
    // Linear scan over all indices; returns 0 when no live entity has that id.
    EcsEntity by_sid(u64 s) {
        for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e)
            if (ecs_entity_is_alive(w, e) && sid_of(e) == s) return e;
        return 0;
    }
    // Snapshot, a re-keyed copy, the spawn and the relink; returns the spawned ids.
    std::vector<EcsEntity> duplicate(std::vector<EcsEntity> list, u32 seed, EntityChunkBlobAsset** out_copy = nullptr) {
        u32 size = 0;
        EntityChunkBlobAsset* snap = scene_snapshot_entities(&scene, list.data(), (u32)list.size(), &size, scene_test_blob_allocator());
        EXPECT_NE(snap, nullptr);
        if (!snap) return {};
        // The snapshot is copied before re-keying, so the snapshot itself keeps the original ids.
        EntityChunkBlobAsset* copy = copy_of(snap, size);
        entity_chunk_rekey_stable_ids(copy, seed);
        std::vector<EcsEntity> out(copy->entity_count);
        // The chunk is spawned into slot 255, and every entity in the chunk must spawn.
        EXPECT_EQ(scene_spawn_chunk(&scene, copy, 255, out.data(), (u32)out.size()), (u32)out.size());
        // Relinking after the spawn ties copied parts to the copied root, as the whole-instance
        // test checks.
        prefab_relink_copies(&scene, out.data(), (u32)out.size());
        if (out_copy) *out_copy = copy;
        return out;
    }
    static EntityChunkBlobAsset* copy_of(const EntityChunkBlobAsset* chunk, u32 size) {
        // A 16-byte aligned copy from the test blob allocator, not freed here.
        void* p = allocator_alloc(scene_test_blob_allocator(), size, 16, 0);
        memcpy(p, chunk, size);
        return (EntityChunkBlobAsset*)p;
    }
};

// The stable ids of every block, in block and row order.
std::vector<u64> block_ids(const EntityChunkBlobAsset* c) {
    std::vector<u64> out;
    u32 n = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &c->blocks, &n);
    for (u32 i = 0; i < n; ++i) {
        u32 k = 0;
        const u64* ids = BLOB_ARRAY_GET(u64, &blocks[i].stable_ids, &k);
        out.insert(out.end(), ids, ids + k);
    }
    return out;
}

// The blob with every block's stable ids zeroed: what re-keying must leave alone.
std::vector<u8> without_ids(const EntityChunkBlobAsset* c, u32 size) {
    std::vector<u8> bytes((const u8*)c, (const u8*)c + size);
    u32 n = 0;
    const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &c->blocks, &n);
    for (u32 i = 0; i < n; ++i) {
        u32 k = 0;
        const u64* ids = BLOB_ARRAY_GET(u64, &blocks[i].stable_ids, &k);
        // The ids' offset inside the blob is their address minus the blob's start, and each id is
        // 8 bytes.
        memset(bytes.data() + ((const u8*)ids - (const u8*)c), 0, 8ull * k);
    }
    return bytes;
}

}  // namespace

TEST(SceneSnapshot, ParentAndChildCopiedTogether) {
    SnapFixture f;
    EcsEntity a = ecs_entity_new(f.w), b = ecs_entity_new(f.w);
    f.set(a, "LocalTransform", xf(1));
    f.set(b, "LocalTransform", xf(2));
    f.set(b, "EcsParent", EcsParent{a});
    EcsEntity list[2] = {a, b};
    u32 size = 0;
    // Neither entity has a stable id yet; the snapshot gives each one an id of its own.
    EntityChunkBlobAsset* snap = scene_snapshot_entities(&f.scene, list, 2, &size, scene_test_blob_allocator());
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->header.asset_type_hash, 0x67bd03e8u);
    // The header's asset_size equals the size the call reports.
    EXPECT_EQ(size, snap->header.asset_size);
    ASSERT_TRUE(entity_chunk_check(snap, size, "test", "snapshot"));
    EXPECT_EQ(snap->entity_count, 2u);
    u64 sa = f.sid_of(a), sb = f.sid_of(b);
    EXPECT_NE(sa, 0u);
    EXPECT_NE(sb, 0u);
    EXPECT_NE(sa, sb);
    u32 blocks = 0;
    BLOB_ARRAY_GET(SceneChunkBlock, &snap->blocks, &blocks);
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(block_ids(snap), (std::vector<u64>{sa, sb}));  // A in block 0, B in block 1

    EntityChunkBlobAsset* copy = SnapFixture::copy_of(snap, size);
    // Re-keying with seed 77 replaces every block's ids, and the spawn then uses the new ids.
    entity_chunk_rekey_stable_ids(copy, 77);
    std::vector<u64> fresh = block_ids(copy);
    EcsEntity out[2] = {};
    ASSERT_EQ(scene_spawn_chunk(&f.scene, copy, 255, out, 2), 2u);
    EXPECT_EQ(f.sid_of(out[0]), fresh[0]);
    EXPECT_EQ(f.sid_of(out[1]), fresh[1]);
    EXPECT_NE(fresh[0], sa);
    EXPECT_NE(fresh[1], sb);
    // The copy's parent is a's copy, not a, because both entities were in the copied set.
    EXPECT_EQ(f.parent_of(out[1]), out[0]);
    // The source keeps its own parent.
    EXPECT_EQ(f.parent_of(b), a);
    EXPECT_EQ(f.get<LocalTransform>(out[1], "LocalTransform")->position.x, 2.0f);
}

TEST(SceneSnapshot, OneEntityKeepsItsUnselectedParent) {
    SnapFixture f;
    EcsEntity parent = ecs_entity_new(f.w), child = ecs_entity_new(f.w);
    f.set(parent, "LocalTransform", xf(1));
    f.set(child, "LocalTransform", xf(2));
    f.set(child, "EcsParent", EcsParent{parent});
    // Only the child holds an id, 99; the parent has none before the snapshot.
    f.set(child, "EcsStableId", EcsStableId{99});
    EXPECT_EQ(f.sid_of(parent), 0u);
    std::vector<EcsEntity> out = f.duplicate({child}, 3);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(f.sid_of(parent), 0u);  // the parent gained an id so that the copy can name it
    EXPECT_EQ(f.sid_of(child), 99u);  // an id already held is kept
    EXPECT_EQ(f.parent_of(out[0]), parent);
    EXPECT_NE(f.sid_of(out[0]), 99u);
}

TEST(SceneSnapshot, RekeyIsDeterministicPerSeedAndLeavesTheRestAlone) {
    SnapFixture f;
    EcsEntity outside = ecs_entity_new(f.w);
    f.set(outside, "LocalTransform", xf(0));
    std::vector<EcsEntity> list;
    for (int i = 0; i < 3; ++i) {
        EcsEntity e = ecs_entity_new(f.w);
        f.set(e, "LocalTransform", xf((f32)i));
        f.set(e, "EcsParent", EcsParent{outside});
        list.push_back(e);
    }
    u32 size = 0;
    EntityChunkBlobAsset* snap = scene_snapshot_entities(&f.scene, list.data(), 3, &size, scene_test_blob_allocator());
    ASSERT_NE(snap, nullptr);
    // Re-keys a fresh copy and checks that nothing but the id bytes changed.
    auto rekeyed = [&](u32 seed) {
        EntityChunkBlobAsset* c = SnapFixture::copy_of(snap, size);
        entity_chunk_rekey_stable_ids(c, seed);
        EXPECT_EQ(without_ids(c, size), without_ids(snap, size)) << "seed " << seed;
        return block_ids(c);
    };
    std::vector<u64> one = rekeyed(1);
    // Seeds 0 and 1 give the same ids, a repeated seed gives the same ids again, and seed 2 gives
    // different ones.
    EXPECT_EQ(rekeyed(0), one);
    EXPECT_EQ(rekeyed(1), one);
    EXPECT_NE(rekeyed(2), one);
    ASSERT_EQ(one.size(), 3u);
    bool wide = false;
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_NE(one[i], 0u);
        // At least one id must exceed 32 bits.
        wide |= one[i] > 0xFFFFFFFFull;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(one[i], one[j]);
    }
    EXPECT_TRUE(wide);  // 64-bit ids
}

TEST(SceneSnapshot, WholeInstanceCopyKeepsItsPartsOnTheRootCopy) {
    SnapFixture f;
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(two_parts()));
    EcsEntity root = f.instantiate(p, 7);
    // The part's id is derived from its template id 42 and the instance root's id 7.
    EcsEntity part = f.by_sid(prefab_derive_sid(42, 7));
    ASSERT_NE(part, 0u);
    std::vector<EcsEntity> out = f.duplicate({root, part}, 11);
    ASSERT_EQ(out.size(), 2u);
    // The test does not rely on spawn order: the root copy is whichever entity holds
    // EcsPrefabInstance.
    EcsEntity root_copy = f.get<EcsPrefabInstance>(out[0], "EcsPrefabInstance") ? out[0] : out[1];
    EcsEntity part_copy = root_copy == out[0] ? out[1] : out[0];
    const EcsPrefabInstance* inst = f.get<EcsPrefabInstance>(root_copy, "EcsPrefabInstance");
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->prefab.handle, p);
    EXPECT_EQ(f.get<EcsPrefabPart>(root_copy, "EcsPrefabPart"), nullptr);
    const EcsPrefabPart* pp = f.get<EcsPrefabPart>(part_copy, "EcsPrefabPart");
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->root, root_copy);
    EXPECT_EQ(pp->template_sid, 42u);
    EXPECT_NE(f.sid_of(root_copy), 7u);
    // The part copy's id is derived again from the root copy's new id, not left as re-keying set
    // it.
    EXPECT_EQ(f.sid_of(part_copy), prefab_derive_sid(42, f.sid_of(root_copy)));
    EXPECT_EQ(f.parent_of(part_copy), root_copy);
    // The sources are untouched.
    EXPECT_EQ(f.get<EcsPrefabPart>(part, "EcsPrefabPart")->root, root);
    EXPECT_EQ(f.sid_of(part), prefab_derive_sid(42, 7));
}

TEST(SceneSnapshot, PartsCopiedWithoutTheirRootBecomeOrdinary) {
    SnapFixture f;
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(two_parts()));
    EcsEntity root = f.instantiate(p, 7);
    EcsEntity part = f.by_sid(prefab_derive_sid(42, 7));
    ASSERT_NE(part, 0u);
    EntityChunkBlobAsset* copy = nullptr;
    std::vector<EcsEntity> out = f.duplicate({part}, 12, &copy);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(f.get<EcsPrefabPart>(out[0], "EcsPrefabPart"), nullptr);
    EXPECT_EQ(f.sid_of(out[0]), block_ids(copy)[0]);  // the re-keyed id stays
    // Its parent stays the original root, which was not copied, and its TPlain value is kept.
    EXPECT_EQ(f.parent_of(out[0]), root);
    EXPECT_EQ(f.get<TPlain>(out[0], "TPlain")->b, 1u);
    EXPECT_NE(f.get<EcsPrefabPart>(part, "EcsPrefabPart"), nullptr);
}

TEST(SceneSnapshot, NestedRootCopiedAloneBecomesATopLevelRoot) {
    SnapFixture f;
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(two_parts()));
    AssetHandle q = f.add_prefab("lvl/q.kxa", fix_build(outer_of_dep0()));
    EcsEntity outer = f.instantiate(q, 7);
    // The nested root's id comes from 5 and 7; the inner part's id comes from 42 and 5, then from
    // that result and 7.
    EcsEntity nested = f.by_sid(prefab_derive_sid(5, 7));
    EcsEntity inner_part = f.by_sid(prefab_derive_sid(prefab_derive_sid(42, 5), 7));
    ASSERT_NE(nested, 0u);
    ASSERT_NE(inner_part, 0u);
    ASSERT_NE(f.get<EcsPrefabInstance>(nested, "EcsPrefabInstance"), nullptr);
    ASSERT_EQ(f.get<EcsPrefabPart>(nested, "EcsPrefabPart")->root, outer);
    // Inside the outer instance, the inner part's template id is its id derived within the nested
    // prefab.
    ASSERT_EQ(f.get<EcsPrefabPart>(inner_part, "EcsPrefabPart")->template_sid, prefab_derive_sid(42, 5));

    std::vector<EcsEntity> out = f.duplicate({nested, inner_part}, 13);
    ASSERT_EQ(out.size(), 2u);
    EcsEntity root_copy = f.get<EcsPrefabInstance>(out[0], "EcsPrefabInstance") ? out[0] : out[1];
    EcsEntity part_copy = root_copy == out[0] ? out[1] : out[0];
    EXPECT_EQ(f.get<EcsPrefabPart>(root_copy, "EcsPrefabPart"), nullptr);
    EXPECT_EQ(f.get<EcsPrefabInstance>(root_copy, "EcsPrefabInstance")->prefab.handle, p);
    const EcsPrefabPart* pp = f.get<EcsPrefabPart>(part_copy, "EcsPrefabPart");
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->root, root_copy);
    // After the copy it is plain 42 again, its template id in the nested prefab alone, because the
    // nested root's copy has become a top-level instance.
    EXPECT_EQ(pp->template_sid, 42u);
    EXPECT_EQ(f.sid_of(part_copy), prefab_derive_sid(42, f.sid_of(root_copy)));
    EXPECT_EQ(f.parent_of(root_copy), outer);  // still placed under the outer root
    EXPECT_EQ(f.get<EcsPrefabPart>(nested, "EcsPrefabPart")->root, outer);
}

TEST(SceneSnapshot, NothingToSnapshot) {
    SnapFixture f;
    EcsEntity a = ecs_entity_new(f.w), b = ecs_entity_new(f.w);
    f.set(a, "LocalTransform", xf(1));
    ecs_entity_delete(f.w, a);
    ecs_entity_delete(f.w, b);
    // The cases are two dead entities with a zero entry, a zero count, a null list and a null
    // scene.
    EcsEntity list[3] = {a, b, 0};
    struct Case {
        Scene* scene;
        const EcsEntity* list;
        u32 count;
    } cases[] = {{&f.scene, list, 3}, {&f.scene, list, 0}, {&f.scene, nullptr, 2}, {nullptr, list, 2}};
    for (const Case& c : cases) {
        // Each refusal must reset the size to 0, whatever it held before.
        u32 size = 123;
        EXPECT_EQ(scene_snapshot_entities(c.scene, c.list, c.count, &size, scene_test_blob_allocator()), nullptr);
        EXPECT_EQ(size, 0u);
    }
    // A refusal gives no entity a stable id.
    EXPECT_EQ(ecs_query_count(&f.scene.q_stable_ids), 0);  // nobody gained an id
}

TEST(SceneSnapshot, MalformedChunkIsRefusedAndLeftUntouched) {
    SnapFixture f;
    EcsEntity a = ecs_entity_new(f.w);
    f.set(a, "LocalTransform", xf(1));
    u32 size = 0;
    EntityChunkBlobAsset* snap = scene_snapshot_entities(&f.scene, &a, 1, &size, scene_test_blob_allocator());
    ASSERT_NE(snap, nullptr);
    EntityChunkBlobAsset* bad = SnapFixture::copy_of(snap, size);
    u32 n = 0;
    SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &bad->blocks, &n);
    ASSERT_EQ(n, 1u);
    // A stable-id array recorded with 4-byte elements makes the block malformed.
    blocks[0].stable_ids.type_size = 4;  // the wrong element size
    std::vector<u8> before((u8*)bad, (u8*)bad + size);
    LogCapture log;
    entity_chunk_rekey_stable_ids(bad, 5);
    EXPECT_EQ(std::vector<u8>((u8*)bad, (u8*)bad + size), before);
    bool refused = false;
    // 31 is the length of the prefix "entity_chunk_rekey_stable_ids: ", and the message must be
    // logged under "scene".
    for (u32 i = 0; i < log.count; ++i)
        refused |= strncmp(log.messages[i], "entity_chunk_rekey_stable_ids: ", 31) == 0 && strcmp(log.categories[i], "scene") == 0;
    EXPECT_TRUE(refused);
    // A null chunk, and a null list with a count of 3, are passed to show that both calls return.
    entity_chunk_rekey_stable_ids(nullptr, 5);
    prefab_relink_copies(&f.scene, nullptr, 3);
}

TEST(SceneSnapshot, ResultInEitherScratchArenaSurvives) {
    SnapFixture f;
    EcsEntity a = ecs_entity_new(f.w), b = ecs_entity_new(f.w);
    f.set(a, "LocalTransform", xf(1));
    f.set(b, "LocalTransform", xf(2));
    f.set(b, "EcsParent", EcsParent{a});
    EcsEntity list[2] = {a, b};
    ThreadContext* t = tctx_get();
    ASSERT_NE(t, nullptr);
    // Both per-thread scratch arenas are tried.
    for (Arena* arena : {t->temp[0], t->temp[1]}) {
        TempScope outer;
        // A temp scope rewinds the arena after each pass.
        temp_begin(&outer, arena);
        Allocator over;
        allocator_from_arena(&over, arena);
        u32 size = 0;
        // The result comes from an allocator over the same arena, so the call's own scratch work
        // must not overlap it.
        EntityChunkBlobAsset* snap = scene_snapshot_entities(&f.scene, list, 2, &size, &over);
        ASSERT_NE(snap, nullptr);
        // Work on the same arena after the call must not reach the result.
        memset(arena_alloc(arena, 4096, 16, 0), 0xAB, 4096);
        EXPECT_TRUE(entity_chunk_check(snap, size, "test", "snapshot"));
        EXPECT_EQ(block_ids(snap), (std::vector<u64>{f.sid_of(a), f.sid_of(b)}));
        temp_end(&outer);
    }
}
