// Prefab revert and instance update: an instance brought back to its prefab, or moved to a
// replaced prefab keeping the user's edits; the listener's deferred update; writing and cooking a
// prefab's source.
#include "engine/assets/entity_cook.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/prefab_sync.h"
#include "scene_load_support.h"

namespace {

// Tests how prefab instances react when their prefab asset is replaced, reverted or written back
// to source. SyncFixture registers the test components, cooks kBase under lvl/p.kxa and
// instantiates it once with stable id 7, keeping the instance root. Tests edit that instance's
// parts through ecs_set, ecs_remove and ecs_entity_delete, then call set_prefab again on the same
// path. That replaces the loaded blob and runs the instance update, which the tests observe
// through the scene log and the parts' components. part_of finds each part again through the
// scene's part query, because updates and reverts can delete and recreate entities. Revert and
// write tests call prefab_revert, prefab_revert_part and prefab_write_and_cook directly.
const char kHead[] = "type PrefabBlobAsset\nversion 23\n---\n";
// Root 10; part 42 (parent 10, TPlain {1, 1}); part 43 (parent 10, TRef -> 42, x 5).
const std::string kBase = std::string(kHead) +
                          "entity 10\n\nentity 42\n\ncomponent EcsParent\n  parent 10\n\ncomponent TPlain\n  a 1\n  b 1\n"
                          "\nentity 43\n\ncomponent EcsParent\n  parent 10\n\ncomponent TRef\n  target 42\n  x 5\n";

struct SyncFixture : LoadFixture {
    AssetHandle prefab = 0;
    EcsEntity root = 0;
    // Component ids used by the tests. EcsParent is not registered here; it is found by its name
    // hash after ecs_transform_init has run.
    EcsComponentId sid, part, plain, ref, parent;
    SyncFixture(const std::string& text = kBase) {
        ecs_transform_init(w, nullptr);
        plain = ECS_COMPONENT_REGISTER(w, TPlain);
        ref = ECS_COMPONENT_REGISTER(w, TRef);
        sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
        part = ECS_COMPONENT_REGISTER(w, EcsPrefabPart);
        parent = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsParent"));
        prefab = set_prefab(text);
        // The instance's stable id. Parts the instance gains later get ids derived from it, for
        // example prefab_derive_sid(45, 7).
        u64 id = 7;
        PrefabInstantiateDesc d = {};
        d.prefab = prefab;
        d.count = 1;
        d.stable_ids = &id;
        d.slot = 255;
        d.tag = 1;
        d.out_roots = &root;
        EXPECT_EQ(prefab_instantiate(&scene, &d), 1u);
    }
    // Cooks the prefab text and adds it (or replaces the loaded blob) under "lvl/p.kxa".
    AssetHandle set_prefab(const std::string& text, const char* path = "lvl/p.kxa") {
        u32 size = 0;
        void* blob = prefab_cook_from_text("p.kxt", text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
        EXPECT_NE(blob, nullptr) << text;
        void* copy = allocator_alloc(&sys->heap, size, 16, 0);
        memcpy(copy, blob, size);
        return asset_add_memory(sys, path, copy, size, "PrefabBlobAsset");
    }
    // By the scene's part query: deleted entities' indexes come back with a new generation.
    EcsEntity part_of(u64 template_sid) {
        // Returns the entity whose EcsPrefabPart names this fixture's root and the given template
        // id, or 0 when the instance has no such part.
        EcsIter it;
        ecs_iter_init(&it, &scene.q_prefab_parts);
        while (ecs_iter_next(&it)) {
            const EcsPrefabPart* p = (const EcsPrefabPart*)ecs_iter_column(&it, 0);
            for (u32 r = 0; r < it.count; ++r)
                if (p[r].root == root && p[r].template_sid == template_sid) return it.entities[r];
        }
        return 0;
    }
    TPlain* plain_of(EcsEntity e) { return (TPlain*)ecs_get(w, e, plain); }
    TRef* ref_of(EcsEntity e) { return (TRef*)ecs_get(w, e, ref); }
};

}  // namespace

TEST(PrefabUpdate, ReplacedPrefabKeepsTheUsersEdits) {
    SyncFixture f;
    EcsEntity a = f.part_of(42), c = f.part_of(43);
    ASSERT_NE(a, 0u);
    ASSERT_NE(c, 0u);
    f.plain_of(a)->b = 9;                // the user's field
    ecs_remove(f.w, c, f.ref);            // the user's removal
    ecs_set(f.w, c, f.plain, &(const TPlain&)TPlain{3, 3});  // the user's addition
    LogCapture log;
    // The new prefab: TPlain of 42 changes both fields, 42 gains TRef, 43 changes TRef.
    f.set_prefab(std::string(kHead) +
                 "entity 10\n\nentity 42\n\ncomponent EcsParent\n  parent 10\n\ncomponent TPlain\n  a 2\n  b 2\n"
                 "\ncomponent TRef\n  target 43\n  x 1\n"
                 "\nentity 43\n\ncomponent EcsParent\n  parent 10\n\ncomponent TRef\n  target 42\n  x 6\n");
    // Only the fixture's one instance uses lvl/p.kxa, hence the count of 1.
    EXPECT_TRUE(log.has("scene", "prefab: 1 instances updated"));
    EXPECT_EQ(f.plain_of(a)->a, 2.0f) << "a field the user did not change follows the prefab";
    EXPECT_EQ(f.plain_of(a)->b, 9u) << "the user's field stays";
    ASSERT_NE(f.ref_of(a), nullptr) << "a component the prefab gained is added";
    // The new prefab's target 43 is remapped to this instance's entity for part 43.
    EXPECT_EQ(f.ref_of(a)->target, c) << "references to parts name the instance's parts";
    EXPECT_EQ(f.ref_of(c), nullptr) << "the user's removal stays";
    ASSERT_NE(f.plain_of(c), nullptr) << "the user's addition stays";
    EXPECT_EQ(f.plain_of(c)->a, 3.0f);
}

TEST(PrefabUpdate, PartsFollowThePrefabExceptThoseTheUserDeleted) {
    SyncFixture f;
    EcsEntity a = f.part_of(42);
    ecs_entity_delete(f.w, f.part_of(43));
    LogCapture log;
    // 42 is dropped, 43 stays deleted, 44 (a child of 43 in the prefab) and 45 are new; TPlain of
    // 45 refers outside the prefab.
    f.set_prefab(std::string(kHead) +
                 "entity 10\n\nentity 43\n\ncomponent EcsParent\n  parent 10\n"
                 "\nentity 45\n\ncomponent EcsParent\n  parent 10\n\ncomponent TRef\n  target 999\n  x 2\n");
    EXPECT_TRUE(log.has("scene", "prefab: 1 instances updated"));
    // Part 42 is missing from the new prefab text, so its entity is deleted.
    EXPECT_FALSE(ecs_entity_is_alive(f.w, a)) << "a part the prefab dropped is deleted";
    EXPECT_EQ(f.part_of(43), 0u) << "a part the user deleted stays deleted";
    EcsEntity gained = f.part_of(45);
    ASSERT_NE(gained, 0u);
    // The gained part's id comes from its template id 45 and the instance's id 7.
    EXPECT_EQ(((const EcsStableId*)ecs_get(f.w, gained, f.sid))->id, prefab_derive_sid(45, 7));
    // Parent 10 in the prefab is the template root, which maps to the instance's root entity.
    EXPECT_EQ(((const EcsParent*)ecs_get(f.w, gained, f.parent))->parent, f.root);
    EXPECT_EQ(f.ref_of(gained)->target, 0u) << "a reference outside the prefab becomes 0";
    EXPECT_EQ(f.ref_of(gained)->x, 2u);
    // The gained part also carries SceneEntityTag.
    EXPECT_NE(ecs_get(f.w, gained, ecs_component_find_by_hash(f.w, fnv1a32_cstr("SceneEntityTag"))), nullptr);
}

TEST(PrefabUpdate, AReplacementNoInstanceUsesSchedulesNothing) {
    SyncFixture f;
    // The first call adds lvl/other.kxa, which no instance uses; the second call replaces it.
    f.set_prefab(kBase, "lvl/other.kxa");
    LogCapture log;
    f.set_prefab(kBase, "lvl/other.kxa");
    // The replacement leaves nothing pending and logs no update count, because the replaced prefab
    // has no instances.
    EXPECT_EQ(f.scene.pending_updates.count, 0u);
    for (u32 i = 0; i < log.count; ++i) EXPECT_EQ(std::string(log.messages[i]).find("instances updated"), std::string::npos);
}

TEST(PrefabRevert, TheInstanceBecomesItsPrefabAgain) {
    SyncFixture f;
    EcsEntity a = f.part_of(42), c = f.part_of(43);
    f.plain_of(a)->b = 9;
    ecs_entity_delete(f.w, c);
    // An added component, on a part whose template has only TPlain.
    ecs_set(f.w, a, f.ref, &(const TRef&)TRef{0, 1, 0});  // an added component
    ecs_set(f.w, f.root, f.plain, &(const TPlain&)TPlain{4, 4});  // added on the root
    LocalTransform* lt = (LocalTransform*)ecs_get(f.w, f.root, ecs_component_find_by_hash(f.w, fnv1a32_cstr("LocalTransform")));
    lt->position.x = 5;
    // A user entity placed under a part; revert deletes it, since it is not in the prefab.
    EcsEntity extra = ecs_entity_new(f.w);  // placed under a part by the user
    ecs_set(f.w, extra, f.parent, &(const EcsParent&)EcsParent{a});
    // a is a part, not the root, yet the whole instance is reverted, including the deleted part 43
    // and the root's own components.
    EXPECT_TRUE(prefab_revert(&f.scene, a));
    EXPECT_FALSE(ecs_entity_is_alive(f.w, extra));
    EXPECT_EQ(f.plain_of(a)->b, 1u);
    EXPECT_EQ(f.ref_of(a), nullptr);
    EXPECT_EQ(f.plain_of(f.root), nullptr) << "the root's own components follow the prefab too";
    EcsEntity back = f.part_of(43);
    ASSERT_NE(back, 0u) << "a deleted part is recreated";
    EXPECT_EQ(f.ref_of(back)->target, a);
    EXPECT_EQ(f.ref_of(back)->x, 5u);
    lt = (LocalTransform*)ecs_get(f.w, f.root, ecs_component_find_by_hash(f.w, fnv1a32_cstr("LocalTransform")));
    ASSERT_NE(lt, nullptr);
    // The root's LocalTransform keeps the user's x of 5, while its other components follow the
    // prefab.
    EXPECT_EQ(lt->position.x, 5.0f) << "the root keeps its placement";
    EXPECT_NE(ecs_get(f.w, f.root, ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsPrefabInstance"))), nullptr);
}

TEST(PrefabRevert, OnePartOrOneComponentOnly) {
    SyncFixture f;
    EcsEntity a = f.part_of(42), c = f.part_of(43);
    f.plain_of(a)->b = 9;
    ecs_set(f.w, a, f.ref, &(const TRef&)TRef{0, 1, 0});
    // An edit on the other part, which must survive both single-part reverts below.
    f.ref_of(c)->x = 8;
    // One component of one part: TRef of 42 is removed, its TPlain stays changed.
    EXPECT_TRUE(prefab_revert_part(&f.scene, a, f.ref));
    EXPECT_EQ(f.ref_of(a), nullptr);
    EXPECT_EQ(f.plain_of(a)->b, 9u);
    // One part: 42 is restored, 43 keeps its change.
    EXPECT_TRUE(prefab_revert_part(&f.scene, a, 0));
    EXPECT_EQ(f.plain_of(a)->b, 1u);
    EXPECT_EQ(f.ref_of(c)->x, 8u);
    // Reverting one part creates no deleted part.
    ecs_entity_delete(f.w, c);
    EXPECT_TRUE(prefab_revert_part(&f.scene, a, 0));
    EXPECT_EQ(f.part_of(43), 0u);
}

TEST(PrefabRevert, EntitiesOutsideInstancesAndUnloadedPrefabsFail) {
    SyncFixture f;
    EcsEntity plain = ecs_entity_new(f.w);
    EcsEntity lost = ecs_entity_new(f.w);
    // The entity is marked as an instance, but the EcsPrefabInstance is zero-initialised, so it
    // names no loaded prefab and revert reports that instead of 'not part of an instance'.
    ecs_set(f.w, lost, ecs_component_find_by_hash(f.w, fnv1a32_cstr("EcsPrefabInstance")), &(const EcsPrefabInstance&)EcsPrefabInstance{});
    LogCapture log;
    EXPECT_FALSE(prefab_revert(&f.scene, plain));
    EXPECT_FALSE(prefab_revert_part(&f.scene, plain, 0));
    EXPECT_FALSE(prefab_revert(&f.scene, lost));
    EXPECT_FALSE(prefab_revert_part(&f.scene, lost, 0));
    EXPECT_TRUE(log.has("scene", "prefab_revert: the entity is not part of a prefab instance"));
    EXPECT_TRUE(log.has("scene", "prefab_revert_part: the entity is not part of a prefab instance"));
    EXPECT_TRUE(log.has("scene", "prefab_revert: the instance's prefab is not loaded"));
    EXPECT_TRUE(log.has("scene", "prefab_revert_part: the instance's prefab is not loaded"));
    // prefab_instance_root maps a part to its instance root and the root to itself; an entity
    // outside any instance and entity 0 both give 0.
    EXPECT_EQ(prefab_instance_root(f.w, f.part_of(42)), f.root);
    EXPECT_EQ(prefab_instance_root(f.w, f.root), f.root);
    EXPECT_EQ(prefab_instance_root(f.w, plain), 0u);
    EXPECT_EQ(prefab_instance_root(f.w, 0), 0u);
}

TEST(PrefabWriteAndCook, WritesTheSourceAndTheCookedPrefab) {
    SyncFixture f;
    u32 size = 0;
    // Writes the source text to the given path and returns the cooked blob, with its size in size.
    void* blob = prefab_write_and_cook(&f.scene, "assets/prefabs/p.kxt", kBase.data(), (u32)kBase.size(), &size);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(((const PrefabBlobAsset*)blob)->root_sid, 10u);
    // The header's asset_size matches the size returned through the out parameter.
    EXPECT_EQ(((const BlobAssetHeader*)blob)->asset_size, size);
    std::ifstream src("assets/prefabs/p.kxt", std::ios::binary);
    // The source file holds the given text byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(src), {}), kBase);
    // The cooked output goes under cooked/, with the prefabs subfolder kept, the extension changed
    // to .kxa.zst, and a stamp index beside it.
    EXPECT_TRUE(std::filesystem::exists("cooked/prefabs/p.kxa.zst"));
    EXPECT_TRUE(std::filesystem::exists("cooked/cook_stamps.index"));
    // The returned blob is freed from the asset system's heap.
    allocator_free(&f.sys->heap, blob);

    LogCapture log;
    // This text has no version line or separator, so it does not cook.
    std::string bad = "type PrefabBlobAsset\nentity 1\n";
    EXPECT_EQ(prefab_write_and_cook(&f.scene, "assets/prefabs/q.kxt", bad.data(), (u32)bad.size(), &size), nullptr);
    EXPECT_TRUE(log.has("scene", "prefab: assets/prefabs/q.kxt did not cook"));
    // Failing to cook also means the source file is not written.
    EXPECT_FALSE(std::filesystem::exists("assets/prefabs/q.kxt"));
    // A directory at the source path makes the file write fail even though the text cooks.
    std::filesystem::create_directories("assets/prefabs/r.kxt");  // the source cannot be written
    EXPECT_EQ(prefab_write_and_cook(&f.scene, "assets/prefabs/r.kxt", kBase.data(), (u32)kBase.size(), &size), nullptr);
    EXPECT_TRUE(log.has("scene", "prefab: could not write assets/prefabs/r.kxt or its cooked file"));
}

// An owned array inside a span the user changed keeps the user's storage; one outside takes a
// fresh copy of the new prefab's array.
TEST(PrefabUpdate, OwnedArraysInsideKeptSpansKeepTheUsersStorage) {
    // Builds a prefab whose part 42 has a TDyn with items elements and the given owner; element i
    // has x equal to i + 1, with y and z set to 0.
    auto prefab_text = [](u32 items, u64 owner) {
        std::string t = std::string(kHead) + "entity 10\n\nentity 42\n\ncomponent EcsParent\n  parent 10\n\ncomponent TDyn\n  items " +
                        std::to_string(items) + "\n";
        for (u32 i = 0; i < items; ++i) t += (i ? "\n" : "") + std::string("    x ") + std::to_string(i + 1) + "\n    y 0\n    z 0\n";
        return t + "  owner " + std::to_string(owner) + "\n";
    };
    struct Case {
        const char* name;
        bool user_edits_items;
        u32 want_count;
        bool same_storage;
        u64 new_owner;  // the new prefab's owner: the part (42) or the root (10)
    } cases[] = {
        // The owner follows the new prefab to the part when the user left it alone.
        {"the user's array stays", true, 3, true, 42},
        // The user pointed the owner at the part; the new prefab's root owner does not undo it.
        {"an untouched array follows the prefab", false, 2, false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a prefab with one element, owned by root 10, before the new
        // prefab brings two elements.
        SyncFixture f(prefab_text(1, 10));
        EcsComponentId dyn = ECS_COMPONENT_REGISTER(f.w, TDyn);
        EcsEntity a = f.part_of(42);
        TDyn* v = (TDyn*)ecs_get(f.w, a, dyn);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->items.count, 1u);
        if (c.user_edits_items) {
            TDyn copy = *v;
            // The user's replacement array: capacity 4 on the test heap, holding three {9, 9, 9}
            // elements.
            dyn_array_init(&copy.items, &f.heap.a, 4, sizeof(TElem), 0);
            for (u32 i = 0; i < 3; ++i) DYN_ARRAY_PUSH(TElem, &copy.items, (TElem{9, 9, 9}));
            *v = copy;
        } else {
            v->owner = a;
        }
        // Saved so that the test can tell whether the array storage after the update is the same
        // allocation.
        void* user_data = v->items.data;
        f.set_prefab(prefab_text(2, c.new_owner));
        v = (TDyn*)ecs_get(f.w, a, dyn);
        ASSERT_EQ(v->items.count, c.want_count);
        EXPECT_EQ(v->items.data == user_data, c.same_storage);
        // In both cases owner ends as the part a.
        EXPECT_EQ(v->owner, a);
        if (!c.user_edits_items) {
            // Element 1 of the new prefab has x = 1 + 1 = 2, which shows that the untouched array
            // took the new prefab's contents.
            EXPECT_EQ(DYN_ARRAY_AT(TElem, &v->items, 1)->x, 2.0f);
        }
    }
}

// A replacement whose template cannot be built leaves the instances as they were.
TEST(PrefabUpdate, AReplacementWithoutATemplateKeepsTheOldParts) {
    SyncFixture f;
    EcsEntity a = f.part_of(42);
    f.plain_of(a)->b = 9;
    u32 size = sizeof(PrefabBlobAsset);
    // A blob of PrefabBlobAsset size that is not cooked from text; the update cannot build a
    // template from it.
    void* broken = allocator_alloc(&f.sys->heap, size, 16, 1);
    LogCapture log;
    // The blob is replaced directly through the asset system, without cooking text.
    asset_replace_blob(f.sys, f.prefab, broken, size);
    EXPECT_TRUE(log.has("scene", "prefab: the replaced prefab has no root; its instances keep their old parts"));
    EXPECT_TRUE(log.has("scene", "prefab: 0 instances updated"));
    // Nothing is left pending, b keeps the user's 9, and part 43 still exists.
    EXPECT_EQ(f.scene.pending_updates.count, 0u);
    EXPECT_EQ(f.plain_of(a)->b, 9u);
    EXPECT_NE(f.part_of(43), 0u);
}

// Replacing a prefab that another one nests updates the instances of the outer prefab.
TEST(PrefabUpdate, InstancesOfAnOuterPrefabFollowANestedReplacement) {
    SyncFixture f;
    const std::string inner = std::string(kHead) + "entity 1\n\nentity 2\n\ncomponent EcsParent\n  parent 1\n\ncomponent TPlain\n  a 1\n  b 1\n";
    f.set_prefab(inner, "lvl/inner.kxa");
    AssetHandle outer = f.set_prefab(std::string(kHead) + "entity 10\n\nentity 20\n\ncomponent EcsParent\n  parent 10\n"
                                                          "\ncomponent EcsPrefabInstance\n  prefab \"lvl/inner.kxa\" PrefabBlobAsset\n",
                                     "lvl/outer.kxa");
    // A second instance, with stable id 70, of the outer prefab; its part 20 nests inner.kxa.
    u64 id = 70;
    EcsEntity root = 0;
    PrefabInstantiateDesc d = {};
    d.prefab = outer;
    d.count = 1;
    d.stable_ids = &id;
    d.slot = 255;
    d.out_roots = &root;
    ASSERT_EQ(prefab_instantiate(&f.scene, &d), 1u);
    EcsEntity deep = 0;
    EcsIter it;
    ecs_iter_init(&it, &f.scene.q_prefab_parts);
    while (ecs_iter_next(&it)) {
        const EcsPrefabPart* p = (const EcsPrefabPart*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count; ++r)
            if (p[r].root == root && p[r].template_sid == prefab_derive_sid(2, 20)) deep = it.entities[r];
    }
    ASSERT_NE(deep, 0u);
    EXPECT_EQ(f.plain_of(deep)->b, 1u);
    LogCapture log;
    f.set_prefab(std::string(kHead) + "entity 1\n\nentity 2\n\ncomponent EcsParent\n  parent 1\n\ncomponent TPlain\n  a 1\n  b 4\n",
                 "lvl/inner.kxa");
    // Only the outer prefab's instance counts; the fixture's lvl/p.kxa instance does not use
    // inner.kxa.
    EXPECT_TRUE(log.has("scene", "prefab: 1 instances updated"));
    EXPECT_EQ(f.plain_of(deep)->b, 4u);
}
