// Prefab index and the expansion of prefab instances while spawning, to two nesting levels.
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_index.h"
#include "scene_load_support.h"

namespace {

LocalTransform at(f32 x) {
    LocalTransform t;
    f32 v[10] = {x, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    memcpy(&t, v, sizeof t);
    return t;
}

// Root 10 (LocalTransform, TPlain) and child 42 (LocalTransform, EcsParent -> 10).
FixChunk prefab_p() {
    FixChunk c;
    c.prefab = true;
    c.root_sid = 10;
    FixBlock root;
    root.ids = {10};
    // A column is given as its type's name hash, its row size, its flags and its packed rows.
    root.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, fix_bytes(std::vector<LocalTransform>{at(100)}), {}, {}});
    root.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, fix_bytes(std::vector<TPlain>{{9.5f, 9}}), {}, {}});
    c.blocks.push_back(root);
    FixBlock child;
    child.ids = {42};
    // The parent is stored as an in-chunk entity reference and flagged deep. The spawn tests show
    // it resolving to each copy's spawned root.
    child.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, fix_bytes(std::vector<u64>{entity_ref_internal(0, 0)}), {}, {}});
    child.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, fix_bytes(std::vector<LocalTransform>{at(1)}), {}, {}});
    c.blocks.push_back(child);
    return c;
}

// An instance block of `ids` naming dependency 0, with their own LocalTransform.
FixBlock instance_block(std::vector<u64> ids) {
    FixBlock b;
    b.prefab_dep = 0;
    b.ids = ids;
    std::vector<EcsPrefabInstance> inst(ids.size());
    std::vector<LocalTransform> local;
    for (size_t i = 0; i < ids.size(); ++i) {
        memset(&inst[i], 0, sizeof inst[i]);
        inst[i].prefab.type_size = 120;
        inst[i].prefab.typehash = PREFAB_BLOB_TYPE_HASH;
        // Handle 0 is an index into the chunk's dependency list, not a live handle. Spawning maps
        // it through the deps array, which is why instances read back with handle p.
        inst[i].prefab.handle = 0;  // dependency 0
        local.push_back(at((f32)i + 1));
    }
    // The instance column is flagged as holding asset references, so spawning remaps the handle
    // inside each row.
    b.columns.push_back({fnv1a32_cstr("EcsPrefabInstance"), 24, COLUMN_FLAG_ASSET_REFS, fix_bytes(inst), {}, {}});
    b.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, fix_bytes(local), {}, {}});
    return b;
}

struct PrefabFixture : LoadFixture {
    // Returns null both when the component name is not registered in the world and when the entity
    // lacks that component, so tests can check for absence.
    template <class T>
    T* get(EcsEntity e, const char* name) {
        EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr(name));
        return id ? (T*)ecs_get(w, e, id) : nullptr;
    }
};

}  // namespace

// p's index holds its two parts, with 42 in block 1. q nests one instance (id 5) of p, so its
// index has three entries: its root 1, the instance 5 and p's part 42 under the derived id
// prefab_derive_sid(42, 5).
TEST(PrefabIndex, IndexesOwnPartsAndFlattensNestedOnes) {
    PrefabFixture f;
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(prefab_p()));
    const PrefabIndex* x = prefab_index_get(&f.scene, p, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->count, 2u);
    EXPECT_EQ(prefab_index_find(x, 42)->block, 1u);
    EXPECT_EQ(prefab_index_get(&f.scene, p, 0), x);  // cached
    FixChunk q;
    q.prefab = true;
    q.root_sid = 1;
    q.deps = {"lvl/p.kxa"};
    FixBlock root;
    root.ids = {1};
    // The root block carries an id but no columns; a prefab root needs no components.
    q.blocks.push_back(root);
    q.blocks.push_back(instance_block({5}));
    AssetHandle qh = f.add_prefab("lvl/q.kxa", fix_build(q));
    const PrefabIndex* y = prefab_index_get(&f.scene, qh, 0);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->count, 3u);
    const PrefabIndexEntry* nested = prefab_index_find(y, prefab_derive_sid(42, 5));
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->nested_sid, 42u);
    // nested_sid keeps the part's id inside p, and block indexes p's blocks, not q's.
    EXPECT_EQ(nested->block, 1u);
    EXPECT_TRUE(prefab_contains(&f.scene, qh, p, 0));
    // Containment runs one way only: q holds an instance of p, and p holds nothing of q.
    EXPECT_FALSE(prefab_contains(&f.scene, p, qh, 0));
    // Reloading the nested prefab changes the outer content hash: the outer index is rebuilt.
    u64 before = prefab_content_hash(&f.scene, qh, 0);
    f.add_prefab("lvl/p.kxa", fix_build(prefab_p()));
    // The reload counter is bumped after p is re-added, as a reload would do, before q's hash is
    // read again.
    f.scene.reload_counter++;
    EXPECT_NE(prefab_content_hash(&f.scene, qh, 0), before);
    const PrefabIndex* z = prefab_index_get(&f.scene, qh, 0);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->content_hash, prefab_content_hash(&f.scene, qh, 0));
}

// Two parts under one stable id: the index keeps the first, so lookups and overrides of that id
// reach the earlier block.
TEST(PrefabIndex, TheFirstOfTwoEqualKeysIsKept) {
    PrefabFixture f;
    FixChunk c = prefab_p();
    // The twin copies block 1 (id 42), and its LocalTransform row is changed so that the two
    // blocks differ in content.
    FixBlock twin = c.blocks[1];
    twin.columns[1].rows = fix_bytes(std::vector<LocalTransform>{at(2)});
    c.blocks.push_back(twin);
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(c));
    const PrefabIndex* x = prefab_index_get(&f.scene, p, 0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->count, 2u);
    ASSERT_NE(prefab_index_find(x, 42), nullptr);
    // Part 42 still resolves to block 1, so a later duplicate never shadows the first.
    EXPECT_EQ(prefab_index_find(x, 42)->block, 1u);
}

// v names root 5, but its only block is an instance of p, so it has no root entity of its own. The
// index is refused and a message is logged.
TEST(PrefabIndex, AVariantWithoutARootFails) {
    PrefabFixture f;
    FixChunk v;
    v.prefab = true;
    v.root_sid = 5;
    v.deps = {"lvl/p.kxa"};
    v.blocks.push_back(instance_block({5}));
    // p is loaded before v, so the failure cannot be blamed on a missing dependency.
    f.add_prefab("lvl/p.kxa", fix_build(prefab_p()));
    AssetHandle h = f.add_prefab("lvl/v.kxa", fix_build(v));
    LogCapture log;
    EXPECT_EQ(prefab_index_get(&f.scene, h, 0), nullptr);
    // Either form of the path is accepted in the logged message.
    EXPECT_TRUE(log.has("scene", "prefab: cooked/lvl/v.kxa has no root entity (a variant, or a stale cook)") ||
                log.has("scene", "prefab: lvl/v.kxa has no root entity (a variant, or a stale cook)"));
}

// The asset system never lets a blob depend on itself, so a chain of 18 prefabs, each nesting the
// next, stands in for a prefab that contains itself: the index gives up past 16 levels.
TEST(PrefabIndex, NestingDeeperThanSixteenFailsAndCachesNothing) {
    PrefabFixture f;
    const u32 levels = 18;
    AssetHandle h = 0;
    // The chain is built from the innermost prefab (chain17, with no instance) outward. Each
    // prefab's dependency is therefore already added, and h ends as chain0, the outermost.
    for (u32 i = levels; i-- > 0;) {
        FixChunk c;
        c.prefab = true;
        c.root_sid = 1;
        FixBlock root;
        root.ids = {1};
        c.blocks.push_back(root);
        if (i + 1 < levels) {
            c.deps = {"lvl/chain" + std::to_string(i + 1) + ".kxa"};
            c.blocks.push_back(instance_block({2}));
        }
        h = f.add_prefab(("lvl/chain" + std::to_string(i) + ".kxa").c_str(), fix_build(c));
    }
    LogCapture log;
    EXPECT_EQ(prefab_index_get(&f.scene, h, 0), nullptr);
    EXPECT_TRUE(log.has("scene", "prefab: nesting deeper than 16 (a prefab containing itself?)"));
    // A failed build leaves no index cached, not even for the inner levels.
    EXPECT_EQ(f.scene.prefab_indexes.count, 0u);
}

TEST(PrefabSpawn, InstancesExpandIntoTheirPrefabs) {
    PrefabFixture f;
    // Initialising transforms makes the parent and world-transform components available for the
    // checks below.
    ecs_transform_init(f.w, nullptr);
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(prefab_p()));
    FixChunk c;
    c.deps = {"lvl/p.kxa"};
    c.blocks.push_back(instance_block({7, 8}));
    FixBlob blob = fix_build(c);
    AssetHandle deps[1] = {p};
    u8 slot = scene_claim_slot(&f.scene);
    u64 before = f.w->highest_index;
    EcsEntity roots[2];
    // Two instance rows, dependency 0 mapped to p, the claimed slot and expansion on: the call
    // returns the two spawned roots.
    EXPECT_EQ(scene_spawn_chunk_into(&f.scene, blob.chunk(), deps, 1, slot, 0, 1, roots, 2), 2u);
    // Entity indices go roots first, then parts: before+1 and before+2 are the roots, before+3 and
    // before+4 their copies of part 42.
    EXPECT_EQ(f.w->highest_index - before, 4u);  // two instances of two entities
    for (u32 i = 0; i < 2; ++i) {
        EcsEntity r = roots[i];
        EXPECT_EQ(f.get<EcsStableId>(r, "EcsStableId")->id, i == 0 ? 7u : 8u);
        EXPECT_EQ(f.get<EcsPrefabInstance>(r, "EcsPrefabInstance")->prefab.handle, p);
        EXPECT_EQ(f.get<EcsPrefabPart>(r, "EcsPrefabPart"), nullptr);
        EXPECT_NE(f.get<SceneEntityTag>(r, "SceneEntityTag"), nullptr);
        EXPECT_EQ(f.get<LocalTransform>(r, "LocalTransform")->position.x, (f32)i + 1);  // the instance row wins
        EXPECT_EQ(f.get<TPlain>(r, "TPlain")->a, 9.5f);                             // only the prefab root has it
        // The roots have no parent, so each WorldTransform equals its LocalTransform byte for
        // byte.
        EXPECT_EQ(memcmp(f.get<WorldTransform>(r, "WorldTransform"), f.get<LocalTransform>(r, "LocalTransform"), 40), 0);
        EcsEntity part = before + 2 + i + 1;  // after the two roots, one part per copy
        ASSERT_TRUE(ecs_entity_is_alive(f.w, part));
        EXPECT_EQ(f.get<EcsStableId>(part, "EcsStableId")->id, prefab_derive_sid(42, i == 0 ? 7 : 8));
        EcsPrefabPart* pp = f.get<EcsPrefabPart>(part, "EcsPrefabPart");
        ASSERT_NE(pp, nullptr);
        EXPECT_EQ(pp->root, r);
        EXPECT_EQ(pp->template_sid, 42u);
        // The in-chunk parent reference resolved to this copy's own root, and the previous-parent
        // record starts equal to it.
        EXPECT_EQ(f.get<EcsParent>(part, "EcsParent")->parent, r);
        EXPECT_EQ(f.get<EcsPreviousParent>(part, "EcsPreviousParent")->parent, r);
        EXPECT_EQ(f.get<SceneIdx>(part, "SceneIdx")->value, slot);
        EXPECT_NE(f.get<SceneEntityTag>(part, "SceneEntityTag"), nullptr);
        EXPECT_EQ(f.get<TPlain>(part, "TPlain"), nullptr);
    }
}

TEST(PrefabSpawn, NestedPartsDeriveTheirIdsInnermostFirstAndNameTheOutermostRoot) {
    PrefabFixture f;
    ecs_transform_init(f.w, nullptr);
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(prefab_p()));
    FixChunk q;
    q.prefab = true;
    q.root_sid = 1;
    q.deps = {"lvl/p.kxa"};
    FixBlock root;
    root.ids = {1};
    q.blocks.push_back(root);
    q.blocks.push_back(instance_block({5}));
    AssetHandle qh = f.add_prefab("lvl/q.kxa", fix_build(q));
    (void)p;
    FixChunk c;
    c.deps = {"lvl/q.kxa"};
    c.blocks.push_back(instance_block({9}));
    FixBlob blob = fix_build(c);
    AssetHandle deps[1] = {qh};
    EcsEntity outer[1];
    u64 before = f.w->highest_index;
    // Slot 255 with expansion on yields three entities: the outer root 9, q's root copy and q's
    // copy of p's part 42.
    scene_spawn_chunk_into(&f.scene, blob.chunk(), deps, 1, 255, 0, 1, outer, 1);
    EXPECT_EQ(f.w->highest_index - before, 3u);
    std::map<u64, EcsEntity> by_sid;
    // The newly created entity range is scanned and each entity is indexed by its stable id.
    for (EcsEntity e = before + 1; e <= f.w->highest_index; ++e)
        if (EcsStableId* s = f.get<EcsStableId>(e, "EcsStableId")) by_sid[s->id] = e;
    ASSERT_EQ(by_sid.size(), 3u);
    EXPECT_EQ(by_sid[9], outer[0]);
    // Ids are derived innermost first: q's root 5 under instance 9 gives prefab_derive_sid(5, 9),
    // and p's 42 first becomes prefab_derive_sid(42, 5) within q, then is derived again with 9.
    u64 inner_root_sid = prefab_derive_sid(5, 9);
    u64 inner_part_sid = prefab_derive_sid(prefab_derive_sid(42, 5), 9);
    ASSERT_TRUE(by_sid.count(inner_root_sid));
    ASSERT_TRUE(by_sid.count(inner_part_sid));
    EcsPrefabPart* ir = f.get<EcsPrefabPart>(by_sid[inner_root_sid], "EcsPrefabPart");
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(ir->root, outer[0]);
    EXPECT_EQ(ir->template_sid, 5u);
    EcsPrefabPart* ip = f.get<EcsPrefabPart>(by_sid[inner_part_sid], "EcsPrefabPart");
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->root, outer[0]);
    // The part's template id is its id inside q's index, prefab_derive_sid(42, 5), not p's 42.
    EXPECT_EQ(ip->template_sid, prefab_derive_sid(42, 5));
    EXPECT_EQ(f.get<EcsParent>(by_sid[inner_part_sid], "EcsParent")->parent, by_sid[inner_root_sid]);
    EXPECT_EQ(f.get<SceneIdx>(outer[0], "SceneIdx"), nullptr);  // slot 255
}

TEST(PrefabSpawn, AnUnloadedOrRefusedPrefabSpawnsOnlyItsInstanceRows) {
    PrefabFixture f;
    FixChunk c;
    c.deps = {"lvl/missing.kxa"};
    c.blocks.push_back(instance_block({7, 8}));
    FixBlob blob = fix_build(c);
    AssetHandle deps[1] = {0};
    // The same chunk is spawned with expansion on and off, and `before` is re-read on each pass. A
    // zero dependency handle gives exactly the two instance rows either way, keeping their ids and
    // the zero handle.
    for (u32 expand : {1u, 0u}) {
        u64 before = f.w->highest_index;
        EcsEntity roots[2];
        EXPECT_EQ(scene_spawn_chunk_into(&f.scene, blob.chunk(), deps, 1, 255, 0, expand, roots, 2), 2u);
        EXPECT_EQ(f.w->highest_index - before, 2u) << "expand " << expand;
        EXPECT_EQ(f.get<EcsStableId>(roots[1], "EcsStableId")->id, 8u);
        EXPECT_EQ(f.get<EcsPrefabInstance>(roots[1], "EcsPrefabInstance")->prefab.handle, 0u);
    }
}
