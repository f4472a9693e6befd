// Prefab instantiation, its root transforms and ids, and the override step of nested instances.
#include <string.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_index.h"
#include "engine/scene/prefab_instance.h"
#include "lib/memory.h"
#include "scene_load_support.h"

namespace {

// Ten f32 values, 40 bytes, the length every memcmp against a transform below uses; the layout
// follows xf, with position in the first three values and scale in the last three.
const f32 kIdentity[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};

// Overwrites the whole LocalTransform with ten floats: position (x, 0, 0), the middle four as in
// kIdentity, and scale on all three axes. For example, xf(5, 2) gives position.x 5 and scale.x 2,
// which the first case of RootTransformsIdsAndParents reads back.
LocalTransform xf(f32 x, f32 scale) {
    LocalTransform t;
    f32 v[10] = {x, 0, 0, 0, 0, 0, 1, scale, scale, scale};
    memcpy(&t, v, sizeof t);
    return t;
}

// Root 10 and child 42 (EcsParent -> 10, TPlain {1, 1}); the root's LocalTransform when given.
FixChunk two_parts(const LocalTransform* root_local) {
    FixChunk c;
    // Marks the chunk as a prefab with row id 10 as its root. Instantiation derives each part's
    // stable id from these template ids.
    c.prefab = true;
    c.root_sid = 10;
    FixBlock root;
    root.ids = {10};
    // The element size 40 matches the ten-float transform. With nullptr the root has no
    // LocalTransform column, yet OneInstanceOfARootAndAChild still finds identity transforms on
    // the instance root.
    if (root_local) root.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, fix_bytes(std::vector<LocalTransform>{*root_local}), {}, {}});
    c.blocks.push_back(root);
    FixBlock child;
    child.ids = {42};
    // The internal reference (0, 0) is the root, per the comment above. After instantiation the
    // part's EcsParent reads the instance root entity, so the reference is rewritten during the
    // spawn.
    child.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, fix_bytes(std::vector<u64>{entity_ref_internal(0, 0)}), {}, {}});
    child.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, fix_bytes(std::vector<TPlain>{{1, 1}}), {}, {}});
    c.blocks.push_back(child);
    return c;
}

// Builds a block whose rows each become one instance of dependency 0, with one row per id. The ids
// become the instances' stable ids, and the overrides' instance_sid values match them.
FixBlock instances_of_dep0(std::vector<u64> ids) {
    FixBlock b;
    b.prefab_dep = 0;
    b.ids = ids;
    std::vector<EcsPrefabInstance> inst(ids.size());
    for (auto& i : inst) {
        // Zeroing leaves the path length and the handle at 0. OneInstanceOfARootAndAChild expects
        // the same type_size and typehash, an empty path and the real handle on an instantiated
        // root.
        memset(&i, 0, sizeof i);
        i.prefab.type_size = 120;
        i.prefab.typehash = PREFAB_BLOB_TYPE_HASH;
    }
    b.columns.push_back({fnv1a32_cstr("EcsPrefabInstance"), 24, COLUMN_FLAG_ASSET_REFS, fix_bytes(inst), {}, {}});
    return b;
}

// Raw object bytes, padding included, used as override payloads. The spans listed with an override
// choose which of these bytes are applied.
template <class T>
std::vector<u8> bytes_of(const T& v) {
    return std::vector<u8>((const u8*)&v, (const u8*)&v + sizeof v);
}

struct InstFixture : LoadFixture {
    // Runs the transform setup on the fixture's world before any test code, so the transform
    // components these tests read can be found by name.
    InstFixture() { ecs_transform_init(w, nullptr); }
    template <class T>
    T* get(EcsEntity e, const char* name) {
        // An unregistered component gives id 0. get then returns nullptr without calling ecs_get,
        // which lets the tests assert that a component is absent.
        EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr(name));
        return id ? (T*)ecs_get(w, e, id) : nullptr;
    }
    // Linear scan over every entity index up to highest_index, skipping dead ones. It returns the
    // first entity whose EcsStableId matches, or 0 when none matches, so a removed part shows up
    // as 0.
    EcsEntity by_sid(u64 sid) {
        EcsComponentId id = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsStableId"));
        for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e) {
            if (!ecs_entity_is_alive(w, e)) continue;
            const EcsStableId* s = (const EcsStableId*)ecs_get(w, e, id);
            if (s && s->id == sid) return e;
        }
        return 0;
    }
};

}  // namespace

TEST(PrefabInstantiate, OneInstanceOfARootAndAChild) {
    InstFixture f;
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(two_parts(nullptr)));
    u64 sid = 7;
    EcsEntity root = 0;
    PrefabInstantiateDesc d = {};
    d.prefab = p;
    d.count = 1;
    d.stable_ids = &sid;
    d.slot = 255;
    d.out_roots = &root;
    // The root is expected to take the next unused entity index, and its part the one after it
    // (root + 1).
    u64 first = f.w->highest_index + 1;
    ASSERT_EQ(prefab_instantiate(&f.scene, &d), 1u);
    EXPECT_EQ(root, first);
    EXPECT_EQ(f.get<EcsStableId>(root, "EcsStableId")->id, 7u);
    const EcsPrefabInstance* pi = f.get<EcsPrefabInstance>(root, "EcsPrefabInstance");
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->prefab.path.len, 0u);
    EXPECT_EQ(pi->prefab.type_size, 120u);
    EXPECT_EQ(pi->prefab.typehash, 0x5eec2864u);
    EXPECT_EQ(pi->prefab.handle, p);
    // The prefab root carried no LocalTransform, and the description gives no transform or
    // position, yet both the local and the world transform come out as identity.
    EXPECT_EQ(memcmp(f.get<LocalTransform>(root, "LocalTransform"), kIdentity, 40), 0);
    EXPECT_EQ(memcmp(f.get<WorldTransform>(root, "WorldTransform"), kIdentity, 40), 0);
    EcsEntity part = root + 1;
    // A part's id is derived from its template id (42) and the instance's stable id (7). It is not
    // copied from either one.
    EXPECT_EQ(f.get<EcsStableId>(part, "EcsStableId")->id, prefab_derive_sid(42, 7));
    const EcsPrefabPart* pp = f.get<EcsPrefabPart>(part, "EcsPrefabPart");
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->root, root);
    EXPECT_EQ(pp->template_sid, 42u);
    EXPECT_EQ(f.get<EcsParent>(part, "EcsParent")->parent, root);
    // The previous parent already equals the new parent, and ParentToWorldTransform is identity
    // because the root's world transform is identity.
    EXPECT_EQ(f.get<EcsPreviousParent>(part, "EcsPreviousParent")->parent, root);
    EXPECT_EQ(memcmp(f.get<ParentToWorldTransform>(part, "ParentToWorldTransform"), kIdentity, 40), 0);
    EcsChildren* kids = f.get<EcsChildren>(root, "EcsChildren");
    ASSERT_NE(kids, nullptr);
    ASSERT_EQ(kids->count, 1u);
    EXPECT_EQ(kids->entities[0], part);
    // Neither the root nor the part gets SceneIdx or SceneEntityTag here, where the slot is 255
    // and no tag is set.
    for (EcsEntity e : {root, part}) {
        EXPECT_EQ(f.get<SceneIdx>(e, "SceneIdx"), nullptr);
        EXPECT_EQ(f.get<SceneEntityTag>(e, "SceneEntityTag"), nullptr);
    }
}

TEST(PrefabInstantiate, RootTransformsIdsAndParents) {
    InstFixture f;
    LocalTransform cooked = xf(5, 2);
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(two_parts(&cooked)));
    EcsEntity parent = ecs_entity_new(f.w);
    // Per-instance inputs: transforms and ids hold one entry per instance, and positions hold
    // three floats per instance, so instance 1 reads positions[3] = 20.
    LocalTransform given[2] = {xf(1, 1), xf(2, 1)};
    f32 positions[6] = {10, 0, 0, 20, 0, 0};
    u64 ids[2] = {0, 9};
    // Case 1 keeps the cooked xf(5, 2), giving x 5 and scale 2. Case 2 gives only positions, which
    // replace x with 20 but keep scale 2. Case 3 gives both, and the transform wins: given[1] =
    // xf(2, 1) gives x 2 and scale 1.
    struct Case { const LocalTransform* transforms; const f32* positions; f32 x1; f32 scale; } cases[] = {
        {nullptr, nullptr, 5, 2}, {nullptr, positions, 20, 2}, {given, positions, 2, 1},
    };
    // All three cases spawn into the same world. The given ids 0 and 9 repeat in each pass, and
    // each pass still expects root id 1 and part ids derived from 9.
    for (const Case& c : cases) {
        EcsEntity roots[2] = {};
        PrefabInstantiateDesc d = {};
        d.prefab = p;
        d.count = 2;
        d.transforms = c.transforms;
        d.positions = c.positions;
        d.parent = parent;
        d.tag = 1;
        d.stable_ids = ids;
        d.slot = 255;
        d.out_roots = roots;
        ASSERT_EQ(prefab_instantiate(&f.scene, &d), 2u);
        // All roots are created first and consecutively, then the parts in instance order. So
        // roots[0] + 2 is instance 0's part and roots[0] + 3 is instance 1's part.
        EXPECT_EQ(roots[1], roots[0] + 1);
        const LocalTransform* l = f.get<LocalTransform>(roots[1], "LocalTransform");
        EXPECT_EQ(l->position.x, c.x1);
        EXPECT_EQ(l->scale.x, c.scale);
        EXPECT_EQ(f.get<EcsStableId>(roots[0], "EcsStableId")->id, 1u);  // a given 0 becomes 1
        EXPECT_EQ(f.get<EcsParent>(roots[0], "EcsParent")->parent, parent);
        EXPECT_NE(f.get<SceneEntityTag>(roots[0] + 2, "SceneEntityTag"), nullptr);  // tag reaches the parts
        EXPECT_EQ(f.get<EcsStableId>(roots[0] + 3, "EcsStableId")->id, prefab_derive_sid(42, 9));
    }
}

TEST(PrefabInstantiate, DrawnIdsAreFreshAndNonZero) {
    InstFixture f;
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(two_parts(nullptr)));
    EcsEntity roots[64];
    PrefabInstantiateDesc d = {};
    d.prefab = p;
    d.count = 64;
    d.slot = 255;
    d.out_roots = roots;
    // With no stable_ids given, every root draws its own id. The set shows the 64 draws are
    // distinct and none is 0.
    ASSERT_EQ(prefab_instantiate(&f.scene, &d), 64u);
    std::set<u64> seen;
    for (EcsEntity r : roots) seen.insert(f.get<EcsStableId>(r, "EcsStableId")->id);
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(seen.count(0), 0u);
    // Seeded draws are repeatable and skip ids the scene already holds.
    TestHeap heap;
    u64 a[4], b[4];
    // With no scene, the draw checks nothing against existing ids. The same seed (5) and count
    // give the same four values.
    scene_draw_stable_ids(nullptr, 5, a, 4, &heap.a);
    scene_draw_stable_ids(nullptr, 5, b, 4, &heap.a);
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
    EcsComponentId sid = ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsStableId"));
    EcsStableId held = {a[0]};
    // The held id is set on an entity in the scene's own world, which is where the following draw
    // looks for ids already in use.
    ecs_set(f.w, ecs_entity_new(f.w), sid, &held);
    scene_draw_stable_ids(&f.scene, 5, b, 4, &heap.a);
    EXPECT_EQ(b[0], a[1]);  // a[0] is taken: the next draw
}

TEST(PrefabInstantiate, FailuresInstantiateNothing) {
    InstFixture f;
    AssetHandle chunk = f.add_chunk("lvl/c.kxa", fix_build(chunk_of({1})));
    PrefabInstantiateDesc d = {};
    d.count = 1;
    d.slot = 255;
    LogCapture log;
    // Handle 0 fails with the "not loaded" log. Nothing is spawned, so out_roots and stable_ids
    // may stay null.
    d.prefab = 0;
    EXPECT_EQ(prefab_instantiate(&f.scene, &d), 0u);
    EXPECT_TRUE(log.has("scene", "prefab_instantiate: the prefab is not loaded"));
    // A loaded handle of chunk type is rejected with its own message, distinct from the unloaded
    // case.
    d.prefab = chunk;
    EXPECT_EQ(prefab_instantiate(&f.scene, &d), 0u);
    EXPECT_TRUE(log.has("scene", "prefab_instantiate: the handle is not a PrefabBlobAsset"));
}

// Q nests P (instance 5) and overrides P's part 42; a scene chunk holds one Q (instance 9) and
// overrides the same bytes again: the outer override wins.
TEST(PrefabOverrides, InnerFirstOuterWinsSpansAndRemovals) {
    InstFixture f;
    f.add_prefab("lvl/p.kxa", fix_build(two_parts(nullptr)));
    FixChunk q;
    q.prefab = true;
    // Q's root has template id 1, and its second block holds one instance of P with instance id 5.
    q.root_sid = 1;
    q.deps = {"lvl/p.kxa"};
    FixBlock root;
    root.ids = {1};
    q.blocks.push_back(root);
    q.blocks.push_back(instances_of_dep0({5}));
    FixInstance qi = {5, 0, {}, {}, {}};
    TPlain inner = {7.5f, 99};
    // The override targets P's template id 42 with spans given as {offset, length}. Only field a
    // is expected to change: b keeps P's value 1 rather than taking 99.
    qi.overrides.push_back({42, fnv1a32_cstr("TPlain"), 8, 0, bytes_of(inner), {{0, 4}, {6, 4}}});  // the second span is past the end
    TRef ref = {entity_ref_internal(0, 0), 3, 0};
    // An empty span list and a component P's part lacks: TRef is added whole, and its internal
    // reference (0, 0) resolves to Q's root inside this instance.
    qi.overrides.push_back({42, fnv1a32_cstr("TRef"), 16, COLUMN_FLAG_DEEP, bytes_of(ref), {}});
    q.instances.push_back(qi);
    AssetHandle qh = f.add_prefab("lvl/q.kxa", fix_build(q));
    EcsEntity qroot = 0;
    u64 sid = 9;
    PrefabInstantiateDesc d = {};
    d.prefab = qh;
    d.count = 1;
    d.stable_ids = &sid;
    d.slot = 255;
    d.out_roots = &qroot;
    ASSERT_EQ(prefab_instantiate(&f.scene, &d), 1u);
    // The id is derived twice: first 42 inside instance 5 of Q, then that result inside Q's
    // instance 9.
    EcsEntity part = f.by_sid(prefab_derive_sid(prefab_derive_sid(42, 5), 9));
    ASSERT_NE(part, 0u);
    const TPlain* v = f.get<TPlain>(part, "TPlain");
    EXPECT_EQ(v->a, 7.5f);
    EXPECT_EQ(v->b, 1u);  // outside the span
    const TRef* r = f.get<TRef>(part, "TRef");
    ASSERT_NE(r, nullptr);  // a component the part lacked arrives whole
    EXPECT_EQ(r->target, qroot);
    EXPECT_EQ(r->x, 3u);

    // The outer chunk: one Q with an override of the same bytes and a removed part.
    FixChunk c;
    c.deps = {"lvl/q.kxa"};
    c.blocks.push_back(instances_of_dep0({11}));
    FixInstance ci = {11, 0, {}, {}, {}};
    TPlain outer = {3.25f, 0};
    // The outer override addresses the part by its id as seen inside Q, derive(42, 5), not by P's
    // raw 42.
    ci.overrides.push_back({prefab_derive_sid(42, 5), fnv1a32_cstr("TPlain"), 8, 0, bytes_of(outer), {{0, 4}}});
    c.instances.push_back(ci);
    FixBlob blob = fix_build(c);
    AssetHandle deps[1] = {qh};
    EcsEntity top[1];
    scene_spawn_chunk_into(&f.scene, blob.chunk(), deps, 1, 255, 0, 1, top, 1);
    EcsEntity outer_part = f.by_sid(prefab_derive_sid(prefab_derive_sid(42, 5), 11));
    ASSERT_NE(outer_part, 0u);
    EXPECT_EQ(f.get<TPlain>(outer_part, "TPlain")->a, 3.25f);

    FixChunk gone = c;
    // The copy uses a fresh instance id, 12, so its entities do not collide with instance 11's in
    // by_sid.
    gone.blocks[0].ids = {12};
    gone.instances[0].instance_sid = 12;
    gone.instances[0].removed = {prefab_derive_sid(42, 5)};
    // Component removals address the nested root by its id inside Q, which is 5. Part removals use
    // derived ids.
    gone.instances[0].removed_components = {{5, fnv1a32_cstr("EcsPrefabInstance")}};
    FixBlob gb = fix_build(gone);
    scene_spawn_chunk_into(&f.scene, gb.chunk(), deps, 1, 255, 0, 1, top, 1);
    EXPECT_EQ(f.by_sid(prefab_derive_sid(prefab_derive_sid(42, 5), 12)), 0u);  // deleted after the overrides
    EcsEntity nested_root = f.by_sid(prefab_derive_sid(5, 12));
    ASSERT_NE(nested_root, 0u);
    // The nested root stays alive and loses only the named component. Its EcsChildren no longer
    // lists the removed part.
    EXPECT_EQ(f.get<EcsPrefabInstance>(nested_root, "EcsPrefabInstance"), nullptr);
    EcsChildren* kids = f.get<EcsChildren>(nested_root, "EcsChildren");
    EXPECT_TRUE(kids == nullptr || kids->count == 0);
}

// A removed part takes its overrides with it: they land nowhere, and its siblings keep theirs.
TEST(PrefabOverrides, ARemovedPartLosesItsOverrides) {
    InstFixture f;
    FixChunk p = two_parts(nullptr);
    // Copies the child block under id 43, so P gets two sibling parts of the same shape, both
    // parented to the root.
    FixBlock sibling = p.blocks[1];
    sibling.ids = {43};
    p.blocks.push_back(sibling);
    AssetHandle ph = f.add_prefab("lvl/p.kxa", fix_build(p));
    FixChunk c;
    c.deps = {"lvl/p.kxa"};
    c.blocks.push_back(instances_of_dep0({11}));
    FixInstance ci = {11, 0, {}, {}, {}};
    TPlain gone = {6.5f, 66}, kept = {4.5f, 44};
    ci.overrides.push_back({42, fnv1a32_cstr("TPlain"), 8, 0, bytes_of(gone), {{0, 8}}});
    ci.overrides.push_back({43, fnv1a32_cstr("TPlain"), 8, 0, bytes_of(kept), {{0, 8}}});
    ci.removed = {42};
    c.instances.push_back(ci);
    FixBlob blob = fix_build(c);
    AssetHandle deps[1] = {ph};
    EcsEntity top[1];
    ASSERT_EQ(scene_spawn_chunk_into(&f.scene, blob.chunk(), deps, 1, 255, 0, 1, top, 1), 1u);
    EXPECT_EQ(f.by_sid(prefab_derive_sid(42, 11)), 0u);
    EcsEntity sib = f.by_sid(prefab_derive_sid(43, 11));
    ASSERT_NE(sib, 0u);
    // b is 44 because the override's span {0, 8} covers all eight bytes of kept.
    EXPECT_EQ(f.get<TPlain>(sib, "TPlain")->b, 44u);
    u32 holding_removed_value = 0;
    // Scans every live entity so that an override of a removed part would be caught even if it had
    // landed on some other entity.
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= f.w->highest_index; ++e) {
        if (!ecs_entity_is_alive(f.w, e)) continue;
        const TPlain* v = f.get<TPlain>(e, "TPlain");
        holding_removed_value += v && v->b == 66;
    }
    EXPECT_EQ(holding_removed_value, 0u);
}

TEST(PrefabTemplate, OneUntouchedInstanceInTheTemplateWorld) {
    InstFixture f;
    f.add_prefab("lvl/p.kxa", fix_build(two_parts(nullptr)));
    FixChunk q;
    q.prefab = true;
    q.root_sid = 1;
    q.deps = {"lvl/p.kxa"};
    FixBlock root;
    root.ids = {1};
    q.blocks.push_back(root);
    q.blocks.push_back(instances_of_dep0({5}));
    AssetHandle qh = f.add_prefab("lvl/q.kxa", fix_build(q));
    // Builds Q's template in a separate template scene. That scene does not listen for asset
    // changes, and the scene's own world stays empty, as checked below.
    PrefabTemplate* t = prefab_template_get(&f.scene, qh);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(f.scene.template_scene, nullptr);
    EXPECT_EQ(f.scene.template_scene->listening, 0u);
    EcsWorld* tw = f.scene.template_scene->world;
    // Three entities: Q's root, the root of nested instance 5, and that instance's part 42.
    EXPECT_EQ(t->count, 3u);
    EXPECT_EQ(t->root_sid, 1u);
    EXPECT_EQ(prefab_template_find(t, 1), t->root);
    EcsComponentId sid = ecs_component_find_by_hash(tw, fnv1a32_cstr("EcsStableId"));
    EXPECT_EQ(((EcsStableId*)ecs_get(tw, t->root, sid))->id, 1u);
    // prefab_template_find takes ids relative to Q, here derive(42, 5). The stored EcsStableId is
    // derived once more with the template root's id 1.
    EcsEntity nested_part = prefab_template_find(t, prefab_derive_sid(42, 5));
    ASSERT_NE(nested_part, 0u);
    EXPECT_EQ(((EcsStableId*)ecs_get(tw, nested_part, sid))->id, prefab_derive_sid(prefab_derive_sid(42, 5), 1));
    EXPECT_EQ(prefab_template_get(&f.scene, qh), t);  // cached
    EXPECT_EQ(ecs_query_count(&f.scene.q_stable_ids), 0);  // nothing in the scene's own world

    // Reloading the nested prefab: the outer template goes stale through the content hash.
    EcsEntity old_root = t->root;
    f.add_prefab("lvl/p.kxa", fix_build(two_parts(nullptr)));
    // The re-added p.kxa bytes go through the scene's asset event handler, after which the next
    // prefab_template_get rebuilds Q's template.
    scene_on_asset_event(f.sys, 0, 1, &f.scene);
    PrefabTemplate* again = prefab_template_get(&f.scene, qh);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->root, old_root);
    EXPECT_FALSE(ecs_entity_is_alive(tw, old_root));  // the stale template was destroyed
    // The rebuilt template replaces the stale entry instead of being added beside it.
    EXPECT_EQ(f.scene.prefab_templates.count, 1u);
}

TEST(PrefabTemplate, IgnoredAndStructuralComponents) {
    InstFixture f;
    // Each case is a name hash, a type, a root flag and the expected verdict. For LocalTransform
    // and WorldTransform the type is TPlain_type, so the name and the root flag decide those
    // cases; LocalTransform is ignored on the root only. A null type is ignored even for TPlain.
    struct Case { const char* name; const TypeDesc* type; b32 root; bool ignored; } cases[] = {
        {"TPlain", &TPlain_type, 0, false},         {"EcsStableId", &EcsStableId_type, 0, true},
        {"LocalTransform", &TPlain_type, 1, true},   {"LocalTransform", &TPlain_type, 0, false},
        {"WorldTransform", &TPlain_type, 0, true},   {"THandlesOnly", &THandlesOnly_type, 0, true},
        {"TPlain", nullptr, 0, true},
    };
    for (const Case& c : cases) {
        EcsComponentInfo info = {};
        info.name_hash = fnv1a32_cstr(c.name);
        EXPECT_EQ((bool)prefab_component_ignored(&f.scene, &info, c.type, c.root), c.ignored) << c.name << " " << c.root;
    }
    EXPECT_TRUE(prefab_is_structural_component(fnv1a32_cstr("EcsPrefabInstance")));
    EXPECT_FALSE(prefab_is_structural_component(fnv1a32_cstr("TPlain")));
}

// A chunk of prefab instances with an override, spawned inside a deferred scope: every lane fills
// its slice, the override step runs after the rows exist.
TEST(PrefabSpawn, DeferredExpansionOnOneTwoFourAndEightLanes) {
    scene_test_types();
    TempFolder folder;
    // Each lane count gets a fresh heap, asset system, world and scene. Nothing carries over
    // between passes except the registered test types.
    for (u32 lanes : {1u, 2u, 4u, 8u}) {
        TestHeap heap;
        AssetSystem* sys = nullptr;
        EcsWorld* w = nullptr;
        Scene scene;
        AssetHandle p = 0;
        FixBlob blob;
        std::vector<u64> ids;
        // Instance ids 1000 to 1039, so the override below on 1003 hits instance index 3.
        for (u64 i = 0; i < 40; ++i) ids.push_back(1000 + i);
        EcsEntity roots[40] = {};
        lane_test_run(lanes, 0, [&](u32 lane) {
            // Lane 0 builds everything while the other lanes wait at the barrier. Without that
            // barrier, the other lanes would reach ecs_defer_begin with w still null.
            if (lane == 0) {
                AssetSystemInitDesc d = {};
                d.skip_builtin = 1;
                d.heap_reserve = KX_MB(64);
                d.lane_heap_reserve = KX_MB(16);
                sys = asset_system_create(&d);
                asset_register_blob_types(sys);
                FixBlob pb = fix_build(two_parts(nullptr));
                // The prefab bytes are copied into the asset system's heap before asset_add_memory
                // registers them. The FixBlob pb goes out of scope at the end of this block.
                void* copy = allocator_alloc(&sys->heap, pb.size, 16, 0);
                memcpy(copy, pb.data, pb.size);
                p = asset_add_memory(sys, "lvl/p.kxa", copy, pb.size, "PrefabBlobAsset");
                FixChunk c;
                c.deps = {"lvl/p.kxa"};
                c.blocks.push_back(instances_of_dep0(ids));
                FixInstance fi = {1003, 0, {}, {}, {}};
                TPlain over = {-1, 0};
                fi.overrides.push_back({42, fnv1a32_cstr("TPlain"), 8, 0, bytes_of(over), {{0, 4}}});
                c.instances.push_back(fi);
                blob = fix_build(c);
                w = scene_test_world();
                ecs_transform_init(w, nullptr);
                scene_init(&scene, w, sys, &heap.a);
            }
            lane_barrier_all(tctx_get());
            ecs_defer_begin(w);
            if (lane == 0) {
                AssetHandle deps[1] = {p};
                // Only lane 0 issues the spawn, with a slot taken from scene_claim_slot, but all
                // lanes share the deferred scope around it.
                scene_spawn_chunk_into(&scene, blob.chunk(), deps, 1, scene_claim_slot(&scene), 0, 1, roots, 40);
            }
            ecs_defer_end(w);
        });
        LaneTestSolo solo;
        EcsComponentId sid = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsStableId"));
        EcsComponentId part = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsPrefabPart"));
        EcsComponentId plain = ecs_component_find_by_hash(w, fnv1a32_cstr("TPlain"));
        EcsComponentId parent = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsParent"));
        u32 parts = 0;
        // The 40 roots come first, so parts occupy roots[0] + 40 to roots[0] + 79. Each part's
        // EcsPrefabPart root gives its instance index as an offset from roots[0].
        for (EcsEntity e = roots[0] + 40; e < roots[0] + 80; ++e) {
            ASSERT_TRUE(ecs_entity_is_alive(w, e)) << lanes << " lanes";
            const EcsPrefabPart* pp = (const EcsPrefabPart*)ecs_get(w, e, part);
            ASSERT_NE(pp, nullptr);
            u32 i = (u32)(pp->root - roots[0]);
            ASSERT_LT(i, 40u);
            EXPECT_EQ(((const EcsStableId*)ecs_get(w, e, sid))->id, prefab_derive_sid(42, 1000 + i));
            EXPECT_EQ(((const EcsParent*)ecs_get(w, e, parent))->parent, roots[i]);
            // Only instance 3 (id 1003) has a = -1. Every other part keeps P's a = 1.
            EXPECT_EQ(((const TPlain*)ecs_get(w, e, plain))->a, i == 3 ? -1.f : 1.f) << lanes << " lanes, instance " << i;
            parts++;
        }
        EXPECT_EQ(parts, 40u);
    }
}

// The ECS arenas of every live world (each world makes its own, named in ecs_entity.cpp).
static u32 world_arenas(void) {
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    u32 n = 0;
    for (u32 i = 0; i < s->count; ++i)
        if (s->records[i].file && strstr(s->records[i].file, "ecs_entity.cpp")) n++;
    return n;
}

// The scene's end gives back its prefab templates, its listener and the template world it made.
TEST(PrefabTemplate, SceneShutdownEndsTheTemplateWorld) {
    // Counted before the fixture exists, so the final check shows every world arena made since
    // then, the fixture's world included, has been released.
    const u32 before = world_arenas();
    InstFixture f;
    AssetHandle p = f.add_prefab("lvl/p.kxa", fix_build(two_parts(nullptr)));
    const u32 listeners = f.sys->change_listeners.count;
    const u32 with_scene = world_arenas();
    ASSERT_NE(prefab_template_get(&f.scene, p), nullptr);
    ASSERT_NE(f.scene.template_scene, nullptr);
    // The first prefab_template_get creates the template world, which adds arenas beyond the
    // scene's own.
    EXPECT_GT(world_arenas(), with_scene);
    ecs_world_destroy(f.w);
    scene_shutdown(&f.scene);
    EXPECT_EQ(f.scene.template_scene, nullptr);
    EXPECT_EQ(f.scene.prefab_templates.count, 0u);
    // Shutdown removes exactly one change listener from the count taken after the fixture was
    // built.
    EXPECT_EQ(f.sys->change_listeners.count, listeners - 1);
    EXPECT_EQ(world_arenas(), before);
}
