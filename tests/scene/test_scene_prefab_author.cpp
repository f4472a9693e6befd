// Prefab authoring: a prefab created from live entities, an instance applied back to its prefab
// (which updates its other instances), the failures that write nothing, and the inspector's
// comparison of one component with the prefab.
#include "engine/assets/entity_cook.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_author.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/prefab_sync.h"
#include "scene_load_support.h"

namespace {

// Reads the file raw, so line endings are compared as written. An unreadable path yields
// "<missing>", which fails the text comparisons with a readable value.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every written prefab text starts with this header, and the tests below match it exactly.
const char kHead[] = "type PrefabBlobAsset\nversion 23\n---\n";

struct AuthorFixture : LoadFixture {
    EcsComponentId sid, part, plain, ref, parent, inst, tag, idx;
    // EcsParent is looked up by name hash, not registered here, because transform initialisation
    // has already registered it.
    AuthorFixture() {
        ecs_transform_init(w, nullptr);
        plain = ECS_COMPONENT_REGISTER(w, TPlain);
        ref = ECS_COMPONENT_REGISTER(w, TRef);
        sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
        part = ECS_COMPONENT_REGISTER(w, EcsPrefabPart);
        inst = ECS_COMPONENT_REGISTER(w, EcsPrefabInstance);
        tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag);
        idx = ECS_COMPONENT_REGISTER(w, SceneIdx);
        parent = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsParent"));
    }
    // Creates an entity with a TPlain of (a, b), parented to `under` unless that is 0.
    EcsEntity add(f32 a, u32 b, EcsEntity under = 0) {
        EcsEntity e = ecs_entity_new(w);
        ecs_set(w, e, plain, &(const TPlain&)TPlain{a, b});
        if (under) ecs_set(w, e, parent, &(const EcsParent&)EcsParent{under});
        return e;
    }
    // Returns 0 for an entity without a stable id.
    u64 sid_of(EcsEntity e) {
        const EcsStableId* v = (const EcsStableId*)ecs_get(w, e, sid);
        return v ? v->id : 0;
    }
    const EcsPrefabPart* part_of(EcsEntity e) { return (const EcsPrefabPart*)ecs_get(w, e, part); }
    // The text is cooked with the test blob allocator, then copied into the system heap at 16-byte
    // alignment and added as an in-memory PrefabBlobAsset. No catalog source is recorded, which is
    // why applying such a prefab fails in FailuresWriteNothing.
    AssetHandle cooked_prefab(const std::string& text, const char* path) {
        u32 size = 0;
        void* blob = prefab_cook_from_text("p.kxt", text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
        void* copy = allocator_alloc(&sys->heap, size, 16, 0);
        memcpy(copy, blob, size);
        return asset_add_memory(sys, path, copy, size, "PrefabBlobAsset");
    }
    // Spawns one instance with the given stable id into slot 255 and expects exactly one root
    // back.
    EcsEntity instantiate(AssetHandle prefab, u64 id) {
        EcsEntity root = 0;
        PrefabInstantiateDesc d = {};
        d.prefab = prefab;
        d.count = 1;
        d.stable_ids = &id;
        d.slot = 255;
        d.out_roots = &root;
        EXPECT_EQ(prefab_instantiate(&scene, &d), 1u);
        return root;
    }
    // The parts of an instance root, by the scene's part query.
    EcsEntity part_with(EcsEntity root, u64 template_sid) {
        EcsIter it;
        ecs_iter_init(&it, &scene.q_prefab_parts);
        while (ecs_iter_next(&it)) {
            const EcsPrefabPart* p = (const EcsPrefabPart*)ecs_iter_column(&it, 0);
            for (u32 r = 0; r < it.count; ++r)
                if (p[r].root == root && p[r].template_sid == template_sid) return it.entities[r];
        }
        return 0;
    }
};

}  // namespace

// A parented, tagged, slotted entity is made into a one-entity prefab.
TEST(PrefabCreate, ASingleEntityBecomesAnInstanceRoot) {
    AuthorFixture f;
    EcsEntity other = f.add(0, 0);
    EcsEntity e = f.add(1.5f, 2, other);
    ecs_set(f.w, e, f.tag, &(const SceneEntityTag&)SceneEntityTag{});
    ecs_set(f.w, e, f.idx, &(const SceneIdx&)SceneIdx{3});
    LogCapture log;
    AssetHandle h = prefab_create(&f.scene, e, "assets/prefabs/one.kxt");
    ASSERT_NE(h, 0u);
    u64 id = f.sid_of(e);
    EXPECT_NE(id, 0u) << "a fresh stable id";
    // Only TPlain is written, with its float printed to six decimals. The parent outside the
    // prefab, the scene tag and SceneIdx do not appear, and the root gets a fresh nonzero stable
    // id.
    EXPECT_EQ(read_text("assets/prefabs/one.kxt"),
              std::string(kHead) + "entity " + std::to_string(id) + "\n\ncomponent TPlain\n  a 1.500000\n  b 2\n");
    EXPECT_TRUE(std::filesystem::exists("cooked/prefabs/one.kxa.zst"));
    EXPECT_TRUE(log.has("scene", "prefab created: assets/prefabs/one.kxt (1 entities)"));
    const EcsPrefabInstance* pi = (const EcsPrefabInstance*)ecs_get(f.w, e, f.inst);
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->prefab.handle, h);
    EXPECT_EQ(pi->prefab.type_size, 120u);
    EXPECT_EQ(pi->prefab.typehash, fnv1a32_cstr("PrefabBlobAsset"));
    EXPECT_TRUE(asset_is_ready(f.sys, h));
    EXPECT_EQ(((const PrefabBlobAsset*)asset_get_blob(f.sys, h))->root_sid, id);
    Allocator* a = scene_test_blob_allocator();
    // The catalog keys the cooked path without its "cooked/" prefix and maps it back to the .kxt
    // source that was written.
    EXPECT_STREQ(asset_catalog_source_path(f.sys, "prefabs/one.kxa", a), "assets/prefabs/one.kxt");

    // Failures return 0: an entity that is already an instance root, entity 0 and a null path.
    EXPECT_EQ(prefab_create(&f.scene, e, "assets/prefabs/two.kxt"), 0u);
    EXPECT_TRUE(log.has("scene", "prefab_create: the entity is already part of a prefab instance"));
    EXPECT_EQ(prefab_create(&f.scene, 0, "assets/prefabs/two.kxt"), 0u);
    EXPECT_EQ(prefab_create(&f.scene, other, nullptr), 0u);
}

// An outer prefab is made from a top entity (id 100) that parents an instance (id 200) of a cooked
// two-part prefab, after that instance's part 42 has b changed to 7.
TEST(PrefabCreate, ANestedInstanceIsWrittenAsOverridesOfItsPrefab) {
    AuthorFixture f;
    AssetHandle inner = f.cooked_prefab(std::string(kHead) + "entity 10\n\nentity 42\n\ncomponent EcsParent\n  parent 10\n"
                                                             "\ncomponent TPlain\n  a 1\n  b 1\n",
                                        "lvl/inner.kxa");
    EcsEntity top = f.add(5, 5);
    ecs_set(f.w, top, f.sid, &(const EcsStableId&)EcsStableId{100});
    EcsEntity nested = f.instantiate(inner, 200);
    ecs_set(f.w, nested, f.parent, &(const EcsParent&)EcsParent{top});
    EcsEntity inner_part = f.part_with(nested, 42);
    ASSERT_NE(inner_part, 0u);
    ((TPlain*)ecs_get(f.w, inner_part, f.plain))->b = 7;
    AssetHandle h = prefab_create(&f.scene, top, "assets/prefabs/outer.kxt");
    ASSERT_NE(h, 0u);
    std::string text = read_text("assets/prefabs/outer.kxt");
    EXPECT_NE(text.find("entity 100\n"), std::string::npos) << text;
    EXPECT_NE(text.find("entity 200\n"), std::string::npos) << text;
    // The nested instance is written as its root entity plus an override naming part 42, carrying
    // only the changed field b. Its part is never written as a separate entity with a derived id.
    EXPECT_NE(text.find("\noverride 42 TPlain\n  b 7\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("entity " + std::to_string(prefab_derive_sid(42, 200)) + "\n"), std::string::npos) << text;
    // Afterwards the nested root and its part are parts of the new instance.
    ASSERT_NE(f.part_of(nested), nullptr);
    EXPECT_EQ(f.part_of(nested)->root, top);
    EXPECT_EQ(f.part_of(nested)->template_sid, 200u);
    // The nested root now belongs to the outer instance: its template id is 200, and its stable id
    // is re-derived from the new root's 100.
    EXPECT_EQ(f.sid_of(nested), prefab_derive_sid(200, 100));
    EXPECT_EQ(f.part_of(inner_part)->root, top);
}

// A prefab is made from top 100 and child 101, and a second instance (id 300) is spawned. Then the
// first instance's child is edited and gets a new child 555.
TEST(PrefabApply, AppliesFromAnyPartAndUpdatesEveryInstance) {
    AuthorFixture f;
    EcsEntity top = f.add(1, 1);
    EcsEntity child = f.add(2, 2, top);
    ecs_set(f.w, top, f.sid, &(const EcsStableId&)EcsStableId{100});
    ecs_set(f.w, child, f.sid, &(const EcsStableId&)EcsStableId{101});
    AssetHandle h = prefab_create(&f.scene, top, "assets/prefabs/p.kxt");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(f.part_of(child)->template_sid, 101u);
    EXPECT_EQ(f.sid_of(child), prefab_derive_sid(101, 100));
    EcsEntity other = f.instantiate(h, 300);
    ASSERT_NE(f.part_with(other, 101), 0u);

    ((TPlain*)ecs_get(f.w, child, f.plain))->b = 9;
    EcsEntity added = f.add(3, 3, child);
    ecs_set(f.w, added, f.sid, &(const EcsStableId&)EcsStableId{555});
    LogCapture log;
    // Apply is called on the child, not the root, and both instances count as updated.
    EXPECT_EQ(prefab_apply(&f.scene, child), 1);
    EXPECT_TRUE(log.has("scene", "prefab applied: assets/prefabs/p.kxt"));
    EXPECT_TRUE(log.has("scene", "prefab: 2 instances updated"));
    std::string text = read_text("assets/prefabs/p.kxt");
    EXPECT_EQ(text.rfind(std::string(kHead) + "entity 100\n", 0), 0u) << "the prefab keeps its root id\n" << text;
    // Parents are written as template ids (parent 100, parent 101), not as live entity indices.
    EXPECT_NE(text.find("entity 101\n\ncomponent EcsParent\n  parent 100\n\ncomponent TPlain\n  a 2.000000\n  b 9\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("entity 555\n\ncomponent EcsParent\n  parent 101\n"), std::string::npos) << text;
    ASSERT_NE(f.part_of(added), nullptr);
    EXPECT_EQ(f.part_of(added)->root, top);
    EXPECT_EQ(f.part_of(added)->template_sid, 555u);
    // The added entity joins the instance under template id 555, and its stable id is re-derived
    // as prefab_derive_sid(555, 100).
    EXPECT_EQ(f.sid_of(added), prefab_derive_sid(555, 100));
    // The other instance follows the applied prefab: the changed value and the new part.
    EcsEntity other_child = f.part_with(other, 101);
    ASSERT_NE(other_child, 0u);
    EXPECT_EQ(((const TPlain*)ecs_get(f.w, other_child, f.plain))->b, 9u);
    EcsEntity other_added = f.part_with(other, 555);
    ASSERT_NE(other_added, 0u);
    EXPECT_EQ(((const EcsParent*)ecs_get(f.w, other_added, f.parent))->parent, other_child);
    // In the other instance the new part is parented to that instance's own copy of 101, and its
    // id is derived from 300.
    EXPECT_EQ(f.sid_of(other_added), prefab_derive_sid(555, 300));
}

TEST(PrefabApply, FailuresWriteNothing) {
    AuthorFixture f;
    // The prefab is added from memory, so the catalog has no source path for it and apply refuses
    // to save.
    AssetHandle p = f.cooked_prefab(std::string(kHead) + "entity 10\n\nentity 42\n\ncomponent EcsParent\n  parent 10\n",
                                    "lvl/p.kxa");
    EcsEntity root = f.instantiate(p, 7);
    LogCapture log;
    EXPECT_EQ(prefab_apply(&f.scene, root), 0);
    EXPECT_TRUE(log.has("scene", "prefab: the catalog has no source for cooked/lvl/p.kxa; not saved"));
    EXPECT_EQ(prefab_apply(&f.scene, f.add(1, 1)), 0);
    EXPECT_TRUE(log.has("scene", "prefab_apply: the entity is not part of a prefab instance"));
    // A catalog source that leaves the working folder is refused.
    asset_catalog_add(f.sys, "cooked/lvl/p.kxa", fnv1a32_cstr("PrefabBlobAsset"), "../outside/p.kxt");
    EXPECT_EQ(prefab_apply(&f.scene, root), 0);
    EXPECT_TRUE(log.has("scene", "prefab_apply: the catalog's source ../outside/p.kxt of cooked/lvl/p.kxa is not a safe relative path; not saved"));
    // A nested instance whose prefab is not loaded.
    EcsEntity top = f.add(1, 1);
    EcsEntity lost = f.add(2, 2, top);
    // A zeroed instance has handle 0, which names no loaded prefab, so writing the outer prefab
    // fails.
    ecs_set(f.w, lost, f.inst, &(const EcsPrefabInstance&)EcsPrefabInstance{});
    EXPECT_EQ(prefab_create(&f.scene, top, "assets/prefabs/n.kxt"), 0u);
    EXPECT_TRUE(log.has("scene", "prefab write: a nested prefab is not loaded"));
    // The failure comes before any file or folder is created, and neither entity is relinked into
    // an instance.
    EXPECT_FALSE(std::filesystem::exists("assets"));
    EXPECT_EQ(f.part_of(lost), nullptr);
    EXPECT_EQ(ecs_get(f.w, top, f.inst), nullptr);
    // A source that cannot be written: nothing is registered or relinked.
    EcsEntity solo = f.add(4, 4);
    EcsEntity below = f.add(5, 5, solo);
    // A directory at the target file path makes the write fail. The entity is not made an instance
    // root, its child is not linked and the catalog gains no entry.
    std::filesystem::create_directories("assets/prefabs/solo.kxt");
    EXPECT_EQ(prefab_create(&f.scene, solo, "assets/prefabs/solo.kxt"), 0u);
    EXPECT_TRUE(log.has("scene", "prefab: could not write assets/prefabs/solo.kxt or its cooked file"));
    EXPECT_EQ(ecs_get(f.w, solo, f.inst), nullptr);
    EXPECT_EQ(f.part_of(below), nullptr);
    EXPECT_EQ(asset_catalog_source_path(f.sys, "prefabs/solo.kxa", scene_test_blob_allocator()), nullptr);
}

// The diff returns 0 when the component matches the prefab's part and 1 when it differs, with the
// differing byte spans appended. It returns 2 when the prefab's part lacks the component or the
// prefab has no such part. An entity outside any instance gives 0.
TEST(PrefabComponentDiff, ThreeAnswers) {
    AuthorFixture f;
    AssetHandle p = f.cooked_prefab(std::string(kHead) + "entity 10\n\nentity 42\n\ncomponent EcsParent\n  parent 10\n"
                                                         "\ncomponent TPlain\n  a 1\n  b 1\n",
                                    "lvl/p.kxa");
    EcsEntity root = f.instantiate(p, 7);
    EcsEntity a = f.part_with(root, 42);
    DynArray spans;
    // The spans array stores PrefabFixture field spans with no limit. The calls below that pass
    // nullptr show spans can be omitted.
    dyn_array_init(&spans, &f.heap.a, 0, sizeof(PrefabFieldSpan), 0);
    EXPECT_EQ(prefab_component_diff(&f.scene, a, f.plain, &spans), 0);
    EXPECT_EQ(spans.count, 0u);
    ((TPlain*)ecs_get(f.w, a, f.plain))->b = 3;
    EXPECT_EQ(prefab_component_diff(&f.scene, a, f.plain, &spans), 1);
    ASSERT_EQ(spans.count, 1u);
    // In TPlain a 4-byte float a comes first, so the changed b spans bytes 4 to 7.
    EXPECT_EQ(DYN_ARRAY_AT(PrefabFieldSpan, &spans, 0)->offset, 4u);
    EXPECT_EQ(DYN_ARRAY_AT(PrefabFieldSpan, &spans, 0)->size, 4u);
    ecs_set(f.w, a, f.ref, &(const TRef&)TRef{0, 1, 0});
    EXPECT_EQ(prefab_component_diff(&f.scene, a, f.ref, nullptr), 2) << "the prefab's part lacks the component";
    EcsEntity stray = f.add(1, 1, root);
    // A part record with template id 999 points at no part of the prefab.
    ecs_set(f.w, stray, f.part, &(const EcsPrefabPart&)EcsPrefabPart{root, 999});
    EXPECT_EQ(prefab_component_diff(&f.scene, stray, f.plain, nullptr), 2) << "the prefab has no such part";
    EXPECT_EQ(prefab_component_diff(&f.scene, f.add(1, 1), f.plain, nullptr), 0) << "no instance";
}
