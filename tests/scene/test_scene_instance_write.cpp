// Prefab instance roots written as override records: the diff against the prefab's template, the
// root's own components, removed parts and components, a prefab that is not loaded, subtrees and
// the parts grouped by root.
#include <algorithm>
#include <functional>

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/assets/entity_cook.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/scene_load.h"
#include "lib/string_builder.h"
#include "engine/scene/scene_entity_text.h"
#include "scene_load_support.h"

namespace {

// Root 10; part 42 (EcsParent -> 10, TPlain {1, 1}); part 43 (EcsParent -> 10, TRef -> 42).
FixChunk three_parts() {
    // Following this layout, entity_ref_internal(0, 0) names block 0, row 0 (the root 10), and (1,
    // 0) names block 1, row 0 (part 42).
    FixChunk c;
    c.prefab = true;
    c.root_sid = 10;
    FixBlock root;
    root.ids = {10};
    c.blocks.push_back(root);
    FixBlock a;
    a.ids = {42};
    a.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, fix_bytes(std::vector<u64>{entity_ref_internal(0, 0)}), {}, {}});
    a.columns.push_back({fnv1a32_cstr("TPlain"), 8, 0, fix_bytes(std::vector<TPlain>{{1, 1}}), {}, {}});
    c.blocks.push_back(a);
    FixBlock b;
    b.ids = {43};
    b.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, fix_bytes(std::vector<u64>{entity_ref_internal(0, 0)}), {}, {}});
    // The TRef row targets part 42 with x = 5. Later tests expect this x of 5 to survive in
    // override rows.
    b.columns.push_back({fnv1a32_cstr("TRef"), 16, COLUMN_FLAG_DEEP, fix_bytes(std::vector<TRef>{{entity_ref_internal(1, 0), 5, 0}}), {}, {}});
    c.blocks.push_back(b);
    return c;
}

// Each fixture registers the test components, marks TNotSaved as not saveable and instantiates one
// instance of three_parts with stable id 7. The root is stored in `root` and its parts are found
// through EcsPrefabPart.
struct WriteFixture : LoadFixture {
    AssetHandle prefab;
    EcsEntity root = 0;
    EcsComponentId sid, part;
    BlobBuilder b;
    WriteFixture() {
        ecs_transform_init(w, nullptr);
        ECS_COMPONENT_REGISTER(w, TPlain);
        ECS_COMPONENT_REGISTER(w, TRef);
        ECS_COMPONENT_REGISTER(w, TAsset);
        // TNotSaved is registered by size, alignment and name and then marked not saveable. Tests
        // write an 8-byte TPlain into it.
        ecs_component_register(w, 8, 4, "TNotSaved");
        scene_register_not_saveable(&scene, "TNotSaved");
        sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
        part = ECS_COMPONENT_REGISTER(w, EcsPrefabPart);
        prefab = add_prefab("lvl/p.kxa", fix_build(three_parts()));
        u64 id = 7;
        PrefabInstantiateDesc d = {};
        d.prefab = prefab;
        d.count = 1;
        d.stable_ids = &id;
        d.slot = 255;
        d.out_roots = &root;
        // Exactly one root must come back, or every lookup through `root` would use 0.
        EXPECT_EQ(prefab_instantiate(&scene, &d), 1u);
        // The builder is opened once per fixture on thread scratch, and every write appends into
        // it until the destructor closes it.
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
    }
    ~WriteFixture() { blob_builder_close(&b); }
    EcsComponentId id_of(const char* name) { return ecs_component_find_by_hash(w, fnv1a32_cstr(name)); }
    template <class T>
    T* get(EcsEntity e, const char* name) {
        return (T*)ecs_get(w, e, id_of(name));
    }
    // Scans all live entities for an EcsPrefabPart whose root is this fixture's root and whose
    // template_sid matches. It returns 0 when the part was deleted or never existed.
    EcsEntity part_of(u64 template_sid) {
        for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e) {
            const EcsPrefabPart* p = ecs_entity_is_alive(w, e) ? (const EcsPrefabPart*)ecs_get(w, e, part) : nullptr;
            if (p && p->root == root && p->template_sid == template_sid) return e;
        }
        return 0;
    }
    // Writes `e` through scene_write_instance_blob with the scene's parts map.
    EntityBlobAsset* write(EcsEntity e, b32* out_taken) {
        EntityBlobAsset* out = (EntityBlobAsset*)blob_builder_alloc(&b, sizeof(EntityBlobAsset), 8, nullptr);
        BlobWriteContext wctx = {};
        wctx.stable_id_component = sid;
        Allocator temp;
        allocator_from_arena(&temp, tctx_scratch(nullptr));
        // The parts map is rebuilt on each call, so edits made after construction, such as deleted
        // parts, are seen by the write.
        const PrefabPartsByRoot* parts = prefab_parts_by_root(&scene, &heap.a);
        *out_taken = scene_write_instance_blob(&scene, parts, &b, out, e, 7, &wctx);
        return out;
    }
};

// The same decoded override form is used for both expected and written records, so whole vectors
// can be compared with ==.
struct Override {
    u64 target;
    std::string component;
    std::vector<std::pair<u32, u32>> spans;
    bool operator==(const Override& o) const { return target == o.target && component == o.component && spans == o.spans; }
};

std::vector<Override> overrides_of(const EntityBlobAsset* e, EcsWorld* w) {
    std::vector<Override> out;
    u32 n = 0;
    const PrefabOverrideBlob* o = BLOB_ARRAY_GET(PrefabOverrideBlob, &e->overrides, &n);
    for (u32 i = 0; i < n; ++i) {
        Override r;
        r.target = o[i].target_sid;
        // Component hashes are mapped back to names through the world, so an unregistered hash
        // would fail here.
        r.component = ecs_component_info(w, ecs_component_find_by_hash(w, (u32)o[i].component_hash))->name;
        u32 sc = 0;
        const PrefabFieldSpan* s = BLOB_ARRAY_GET(PrefabFieldSpan, &o[i].spans, &sc);
        for (u32 k = 0; k < sc; ++k) r.spans.push_back({s[k].offset, s[k].size});
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> components_of(const EntityBlobAsset* e, EcsWorld* w) {
    std::vector<std::string> out;
    u32 n = 0;
    const SceneComponentBlob* c = BLOB_ARRAY_GET(SceneComponentBlob, &e->components, &n);
    for (u32 i = 0; i < n; ++i)
        out.push_back(ecs_component_info(w, ecs_component_find_by_hash(w, (u32)c[i].stable_type_hash))->name);
    // The names are sorted so the comparison does not depend on the order of the written
    // components.
    std::sort(out.begin(), out.end());
    return out;
}

struct EditCase {
    const char* name;
    std::function<void(WriteFixture&)> edit;
    std::vector<Override> overrides;
    std::vector<u64> removed;
    std::vector<std::pair<u64, std::string>> removed_components;
    std::vector<std::string> root_components;
};

}  // namespace

TEST(SceneInstanceWrite, EditsOfAnInstanceBecomeOverridesOfItsTemplate) {
    // Every instance root carries these two components, so they are the root components in all
    // cases except the one that adds TPlain.
    const std::vector<std::string> kStructural = {"EcsPrefabInstance", "LocalTransform"};
    const EditCase cases[] = {
        {"unchanged", [](WriteFixture&) {}, {}, {}, {}, kStructural},
        {"adjacent fields merge",
         [](WriteFixture& f) { *f.get<TPlain>(f.part_of(42), "TPlain") = TPlain{2, 3}; },
         {{42, "TPlain", {{0, 8}}}}, {}, {}, kStructural},
        {"one field",
         [](WriteFixture& f) { f.get<TPlain>(f.part_of(42), "TPlain")->b = 9; },
         {{42, "TPlain", {{4, 4}}}}, {}, {}, kStructural},
        {"a reference to the matching part is equal; another part differs",
         [](WriteFixture& f) { f.get<TRef>(f.part_of(43), "TRef")->target = f.root; },
         {{43, "TRef", {{0, 8}}}}, {}, {}, kStructural},
        {"a part moved under another part",
         [](WriteFixture& f) { f.get<EcsParent>(f.part_of(43), "EcsParent")->parent = f.part_of(42); },
         {{43, "EcsParent", {{0, 8}}}}, {}, {}, kStructural},
        {"a moved root changes only its LocalTransform",
         [](WriteFixture& f) { f.get<LocalTransform>(f.root, "LocalTransform")->position.x = 5; },
         {}, {}, {}, kStructural},
        {"a deleted part",
         [](WriteFixture& f) { ecs_entity_delete(f.w, f.part_of(43)); },
         {}, {43}, {}, kStructural},
        {"a removed component",
         [](WriteFixture& f) { ecs_remove(f.w, f.part_of(42), f.id_of("TPlain")); },
         {}, {}, {{42, "TPlain"}}, kStructural},
        {"an added component is one whole span",
         [](WriteFixture& f) { ecs_set(f.w, f.part_of(42), f.id_of("TRef"), &(const TRef&)TRef{0, 1, 0}); },
         {{42, "TRef", {{0, 16}}}}, {}, {}, kStructural},
        {"a not-saveable component is never an override",
         [](WriteFixture& f) {
             // Marking TRef not saveable here hides both the edit to part 43 and the addition to
             // part 42.
             scene_register_not_saveable(&f.scene, "TRef");
             f.get<TRef>(f.part_of(43), "TRef")->x = 1;
             ecs_set(f.w, f.part_of(42), f.id_of("TRef"), &(const TRef&)TRef{0, 1, 0});
         },
         {}, {}, {}, kStructural},
        {"a not-saveable component is never written, on the root or on a part",
         [](WriteFixture& f) {
             const TPlain body = {1, 2};
             ecs_set(f.w, f.root, f.id_of("TNotSaved"), &body);
             ecs_set(f.w, f.part_of(42), f.id_of("TNotSaved"), &body);
         },
         {}, {}, {}, kStructural},
        {"a component the template root lacks is the root's own",
         [](WriteFixture& f) { ecs_set(f.w, f.root, f.id_of("TPlain"), &(const TPlain&)TPlain{1, 2}); },
         {}, {}, {}, {"EcsPrefabInstance", "LocalTransform", "TPlain"}},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case keeps one case's edits out of the next.
        WriteFixture f;
        ASSERT_NE(f.part_of(42), 0u);
        c.edit(f);
        b32 taken = 0;
        const EntityBlobAsset* e = f.write(f.root, &taken);
        ASSERT_TRUE(taken);
        EXPECT_EQ(e->stable_id, 7u);
        EXPECT_EQ(e->header.asset_type_hash, fnv1a32_cstr("EntityBlobAsset"));
        EXPECT_EQ(overrides_of(e, f.w), c.overrides);
        u32 n = 0;
        const u64* removed = BLOB_ARRAY_GET(u64, &e->removed, &n);
        EXPECT_EQ(std::vector<u64>(removed, removed + n), c.removed);
        // The element sizes of the three arrays are part of the cooked format and are pinned here.
        EXPECT_EQ(e->removed.type_size, 8u);
        EXPECT_EQ(e->removed_components.type_size, 16u);
        EXPECT_EQ(e->overrides.type_size, 56u);
        const PrefabRemovedComponent* rc = BLOB_ARRAY_GET(PrefabRemovedComponent, &e->removed_components, &n);
        std::vector<std::pair<u64, std::string>> got;
        for (u32 i = 0; i < n; ++i)
            got.push_back({rc[i].target_sid, ecs_component_info(f.w, ecs_component_find_by_hash(f.w, (u32)rc[i].component_hash))->name});
        EXPECT_EQ(got, c.removed_components);
        EXPECT_EQ(components_of(e, f.w), c.root_components);
    }
}

TEST(SceneInstanceWrite, OverrideRowHoldsTheWholeCurrentValue) {
    WriteFixture f;
    // Only field b changes, so the span is {4, 4}, yet the row must still carry the full 8 bytes:
    // a = 1 taken from the current value and b = 9.
    f.get<TPlain>(f.part_of(42), "TPlain")->b = 9;
    b32 taken = 0;
    const EntityBlobAsset* e = f.write(f.root, &taken);
    u32 n = 0;
    const PrefabOverrideBlob* o = BLOB_ARRAY_GET(PrefabOverrideBlob, &e->overrides, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(o->data_size, 8u);
    u32 bytes = 0;
    const u8* data = BLOB_ARRAY_GET(u8, &o->row, &bytes);
    ASSERT_EQ(bytes, 8u);
    TPlain row;
    memcpy(&row, data, 8);
    EXPECT_EQ(row.a, 1.0f);
    EXPECT_EQ(row.b, 9u);
}

TEST(SceneInstanceWrite, OtherEntitiesAreDeclined) {
    WriteFixture f;
    b32 taken = 1;
    // A part is written by its root's override record, so writing it alone is declined.
    f.write(f.part_of(42), &taken);
    EXPECT_FALSE(taken);
    // A nested instance root (also a part) is written whole by the caller.
    EcsPrefabInstance inst = {};
    inst.prefab.handle = f.prefab;
    // Giving part 43 its own EcsPrefabInstance turns it into a nested instance root, which this
    // writer also declines.
    ecs_set(f.w, f.part_of(43), f.id_of("EcsPrefabInstance"), &inst);
    f.write(f.part_of(43), &taken);
    EXPECT_FALSE(taken);
}

TEST(SceneInstanceWrite, PrefabNotLoadedWritesEveryPartWhole) {
    WriteFixture f;
    // The zeroed EcsPrefabInstance names no prefab, so there is no template to diff against.
    EcsEntity r = ecs_entity_new(f.w), p = ecs_entity_new(f.w);
    EcsPrefabInstance inst = {};
    ecs_set(f.w, r, f.id_of("EcsPrefabInstance"), &inst);
    EcsPrefabPart pp = {r, 42};
    ecs_set(f.w, p, f.part, &pp);
    ecs_set(f.w, p, f.id_of("TPlain"), &(const TPlain&)TPlain{4, 5});
    LogCapture log;
    b32 taken = 0;
    const EntityBlobAsset* e = f.write(r, &taken);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(log.has("scene", "scene save: the prefab of instance 7 is not loaded; its parts are written whole"));
    // Without a template, the part's TPlain {4, 5} becomes an override spanning all 8 bytes, and
    // nothing is reported as removed.
    EXPECT_EQ(overrides_of(e, f.w), (std::vector<Override>{{42, "TPlain", {{0, 8}}}}));
    u32 n = 1;
    BLOB_ARRAY_GET(u64, &e->removed, &n);
    EXPECT_EQ(n, 0u);
    // `r` is a new entity without a transform, so EcsPrefabInstance is its only written component.
    EXPECT_EQ(components_of(e, f.w), (std::vector<std::string>{"EcsPrefabInstance"}));
}

// A part listed twice is written once, under the stable id of its first pair; the order of the
// pairs is kept.
TEST(SceneInstanceWrite, ARepeatedPartIsWrittenOnceUnderItsFirstStableId) {
    WriteFixture f;
    EcsEntity r = ecs_entity_new(f.w), p = ecs_entity_new(f.w), q = ecs_entity_new(f.w);
    ecs_set(f.w, p, f.id_of("TPlain"), &(const TPlain&)TPlain{4, 5});
    ecs_set(f.w, q, f.id_of("TPlain"), &(const TPlain&)TPlain{6, 7});
    // q appears with 43 and then 98, and p with 42 and then 99. Only the first stable id of each
    // entity is used, and the pair order q before p is kept.
    const PrefabPartPair pairs[] = {{q, 43}, {p, 42}, {q, 98}, {p, 99}};
    EntityBlobAsset* out = (EntityBlobAsset*)blob_builder_alloc(&f.b, sizeof(EntityBlobAsset), 8, nullptr);
    BlobWriteContext wctx = {};
    wctx.stable_id_component = f.sid;
    // No template is passed, so each part's TPlain is written with a whole {0, 8} span.
    scene_write_override_blob(&f.scene, &f.b, out, r, 7, nullptr, pairs, 4, &wctx);
    EXPECT_EQ(overrides_of(out, f.w), (std::vector<Override>{{43, "TPlain", {{0, 8}}}, {42, "TPlain", {{0, 8}}}}));
}

TEST(SceneInstanceWrite, SubtreeIsBreadthFirstAndPartsGroupByRoot) {
    WriteFixture f;
    EcsEntity a = f.part_of(42), c = f.part_of(43);
    EcsEntity g = ecs_entity_new(f.w);
    // g is a child of part 42 but not a prefab part, so it belongs to the subtree without being in
    // the parts map.
    ecs_set(f.w, g, f.id_of("EcsParent"), &(const EcsParent&)EcsParent{a});
    DynArray out;
    scene_collect_subtree(&f.scene, f.root, &out, &f.heap.a);
    std::vector<EcsEntity> got((EcsEntity*)out.data, (EcsEntity*)out.data + out.count);
    // Siblings come out in the reverse of query order (both parts sit in one table, 42 first).
    EXPECT_EQ(got, (std::vector<EcsEntity>{f.root, c, a, g}));
    const PrefabPartsByRoot* p = prefab_parts_by_root(&f.scene, &f.heap.a);
    u32 n = 0;
    // The parts map lists only EcsPrefabPart entities, under their root, in creation order.
    const EcsEntity* parts = prefab_parts_of(p, f.root, &n);
    EXPECT_EQ(std::vector<EcsEntity>(parts, parts + n), (std::vector<EcsEntity>{a, c}));
    // A non-root entity has no entry in the parts map, so n comes back 0.
    prefab_parts_of(p, g, &n);
    EXPECT_EQ(n, 0u);
}

// A prefab instance with overrides and an entity referring to it, through entity text with the
// parts map, the cook and a spawn with prefab expansion into a fresh world: the same parts, values
// and references, and the same override record when written again.
TEST(SceneInstanceWrite, InstanceWithOverridesRoundTripsThroughTextAndCook) {
    WriteFixture f;
    EcsEntity a = f.part_of(42), c = f.part_of(43);
    // Three edits are made: field b of part 42, a reparenting of part 43 under 42, and removal of
    // 43's TRef. The first two are overrides and the third is a removed component.
    f.get<TPlain>(a, "TPlain")->b = 9;
    f.get<EcsParent>(c, "EcsParent")->parent = a;
    ecs_remove(f.w, c, f.id_of("TRef"));
    EcsEntity other = ecs_entity_new(f.w);
    ecs_set(f.w, other, f.sid, &(const EcsStableId&)EcsStableId{100});
    // `other` is written whole, and its reference to the root must survive the round trip through
    // the root's stable id 7.
    ecs_set(f.w, other, f.id_of("TRef"), &(const TRef&)TRef{f.root, 3, 0});
    b32 taken = 0;
    std::vector<Override> before = overrides_of(f.write(f.root, &taken), f.w);
    // The two overrides are TPlain on 42 and EcsParent on 43. The removed TRef is counted
    // separately.
    ASSERT_EQ(before.size(), 2u);

    EcsEntity list[2] = {f.root, other};
    u64 ids[2] = {7, 100};
    BlobWriteContext wctx = {};
    wctx.stable_id_component = f.sid;
    const PrefabPartsByRoot* parts = prefab_parts_by_root(&f.scene, &f.heap.a);
    EntityChunkText* text_root = entity_text_build(&f.scene, &f.b, f.w, list, ids, 2, &wctx, f.sys, parts);
    StringBuilder sb;
    sb_create(&sb, 0, &f.heap.a);
    ASSERT_TRUE(entity_text_write(&sb, text_root, f.w, 23, "EntityChunkBlobAsset"));
    std::string text(sb.buf, sb.len);
    EXPECT_NE(text.find("\noverride 42 TPlain\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nremove_component 43 TRef\n"), std::string::npos) << text;
    // EcsPrefabPart is rebuilt when the instance expands on spawn, so the text must not carry it.
    EXPECT_EQ(text.find("EcsPrefabPart"), std::string::npos) << text;

    u32 size = 0;
    void* cooked = entity_text_cook("assets/lvl/saved.kxt", text.data(), (u32)text.size(), &size, scene_test_blob_allocator());
    ASSERT_NE(cooked, nullptr) << text;
    const EntityChunkBlobAsset* chunk = (const EntityChunkBlobAsset*)cooked;
    // The cooked blob must pass the same check the loader uses before it is spawned.
    ASSERT_TRUE(entity_chunk_check(chunk, size, "test", "saved"));
    EcsWorld* w2 = scene_test_world();
    ecs_transform_init(w2, nullptr);
    Scene s2;
    scene_init(&s2, w2, f.sys, &f.heap.a);
    ECS_COMPONENT_REGISTER(w2, TPlain);
    ECS_COMPONENT_REGISTER(w2, TRef);
    EcsComponentId sid2 = ECS_COMPONENT_REGISTER(w2, EcsStableId);
    EcsComponentId part2 = ECS_COMPONENT_REGISTER(w2, EcsPrefabPart);
    u32 n = 0;
    BLOB_ARRAY_GET(StringBlob, &chunk->header.dependencies, &n);
    std::vector<AssetHandle> deps(n + 1);
    blob_load_dependencies(f.sys, &chunk->header, deps.data(), n);
    EcsEntity out[2] = {};
    // Only the two listed entities count as spawned, even though the instance's parts are created
    // too.
    ASSERT_EQ(scene_spawn_chunk_into(&s2, chunk, deps.data(), n, 255, 0, 1, out, 2), 2u);

    EcsEntity root2 = 0, other2 = 0, a2 = 0, c2 = 0;
    // Roots and ordinary entities are found by stable id, and parts by their template stable id,
    // because entity indices differ in the new world.
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w2->highest_index; ++e) {
        if (!ecs_entity_is_alive(w2, e)) continue;
        const EcsStableId* s = (const EcsStableId*)ecs_get(w2, e, sid2);
        const EcsPrefabPart* p = (const EcsPrefabPart*)ecs_get(w2, e, part2);
        if (s && s->id == 7) root2 = e;
        if (s && s->id == 100) other2 = e;
        if (p && p->template_sid == 42) a2 = e;
        if (p && p->template_sid == 43) c2 = e;
    }
    ASSERT_NE(root2, 0u);
    ASSERT_NE(other2, 0u);
    ASSERT_NE(a2, 0u);
    ASSERT_NE(c2, 0u);
    auto get2 = [&](EcsEntity e, const char* name) { return ecs_get(w2, e, ecs_component_find_by_hash(w2, fnv1a32_cstr(name))); };
    EXPECT_EQ(((const EcsPrefabPart*)get2(a2, "EcsPrefabPart"))->root, root2);
    // Both scenes share one asset system, so the new instance names the same prefab handle.
    EXPECT_EQ(((const EcsPrefabInstance*)get2(root2, "EcsPrefabInstance"))->prefab.handle, f.prefab);
    EXPECT_EQ(((const TPlain*)get2(a2, "TPlain"))->b, 9u);
    EXPECT_EQ(((const TPlain*)get2(a2, "TPlain"))->a, 1.0f);
    EXPECT_EQ(((const EcsParent*)get2(c2, "EcsParent"))->parent, a2);
    // A component removed before saving must stay absent after the prefab expands again.
    EXPECT_EQ(get2(c2, "TRef"), nullptr);
    EXPECT_EQ(((const TRef*)get2(other2, "TRef"))->target, root2);

    // Written again from the fresh world: the same overrides.
    EntityBlobAsset* again = (EntityBlobAsset*)blob_builder_alloc(&f.b, sizeof(EntityBlobAsset), 8, nullptr);
    BlobWriteContext wctx2 = {};
    wctx2.stable_id_component = sid2;
    // Writing again from the spawned world must reproduce the same overrides, which shows that
    // spawning applied every override exactly.
    ASSERT_TRUE(scene_write_instance_blob(&s2, prefab_parts_by_root(&s2, &f.heap.a), &f.b, again, root2, 7, &wctx2));
    EXPECT_EQ(overrides_of(again, w2), before);
    u32 rc = 0;
    BLOB_ARRAY_GET(PrefabRemovedComponent, &again->removed_components, &rc);
    EXPECT_EQ(rc, 1u);
}

namespace {

struct SpanCase {
    const char* name;
    const TypeDesc* type;
    std::function<void(u8* live, u8* tmpl, Allocator* a)> fill;
    std::vector<std::pair<u32, u32>> spans;
};

void elems(DynArray* d, Allocator* a, std::vector<TElem> v) {
    dyn_array_init(d, a, 4, sizeof(TElem), 0);
    for (const TElem& e : v) dyn_array_append(d, &e, sizeof e);
}

}  // namespace

TEST(PrefabDiffSpans, DifferingFieldsBecomeMergedSpans) {
    const SpanCase cases[] = {
        {"first and third of three fields", &TElem_type,
         [](u8* l, u8* t, Allocator*) { *(TElem*)l = {1, 2, 3}; *(TElem*)t = {0, 2, 0}; }, {{0, 4}, {8, 4}}},
        {"two adjacent fields", &TElem_type,
         [](u8* l, u8* t, Allocator*) { *(TElem*)l = {1, 5, 3}; *(TElem*)t = {0, 2, 3}; }, {{0, 8}}},
        {"a nested struct joins its neighbour", &TOuter_type,
         [](u8* l, u8* t, Allocator*) { ((TOuter*)l)->head = 1; ((TOuter*)l)->inner.p = 1; (void)t; }, {{0, 8}}},
        {"dynamic arrays compare elements, not storage", &TOuter_type,
         [](u8* l, u8* t, Allocator* a) { elems(&((TOuter*)l)->tail, a, {{1, 2, 3}}); elems(&((TOuter*)t)->tail, a, {{1, 2, 3}}); },
         {}},
        {"a dynamic array of another length", &TOuter_type,
         [](u8* l, u8* t, Allocator* a) { elems(&((TOuter*)l)->tail, a, {{1, 2, 3}}); elems(&((TOuter*)t)->tail, a, {}); },
         {{(u32)offsetof(TOuter, tail), 32}}},
        {"a counted array ignores slots past its count", &TFixed_type,
         [](u8* l, u8* t, Allocator*) { ((TFixed*)l)->refs.items[2] = 5; (void)t; }, {}},
        {"a counted array of another count", &TFixed_type,
         [](u8* l, u8* t, Allocator*) { ((TFixed*)l)->refs.count = 1; (void)t; },
         {{0, reflect_field_extent(&TFixed_type.fields[0])}}},
        {"handles never differ", &THandle_type, [](u8* l, u8* t, Allocator*) { ((THandle*)l)->h = 3; (void)t; }, {}},
    };
    LoadFixture f;
    PrefabEntityResolver r[2] = {{f.w, 0, 0, 10, nullptr, nullptr}, {f.w, 0, 0, 10, nullptr, nullptr}};
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // std::vector<u8>(n) zero-fills, so each fill only needs to set the bytes that differ from
        // zero.
        std::vector<u8> live(c.type->size), tmpl(c.type->size);
        c.fill(live.data(), tmpl.data(), &f.heap.a);
        DynArray spans;
        dyn_array_init(&spans, &f.heap.a, 4, sizeof(PrefabFieldSpan), 0);
        // The last argument is the index where this component's spans start. Merging never reaches
        // entries before it.
        prefab_diff_spans(r, c.type, live.data(), tmpl.data(), 0, &spans, 0);
        std::vector<std::pair<u32, u32>> got;
        for (u32 i = 0; i < spans.count; ++i)
            got.push_back({DYN_ARRAY_AT(PrefabFieldSpan, &spans, i)->offset, DYN_ARRAY_AT(PrefabFieldSpan, &spans, i)->size});
        EXPECT_EQ(got, c.spans);
    }
}

// A second component's span that starts where the first component's ends stays its own.
TEST(PrefabDiffSpans, AComponentsFirstSpanNeverExtendsAnotherComponents) {
    LoadFixture f;
    PrefabEntityResolver r[2] = {{f.w, 0, 0, 10, nullptr, nullptr}, {f.w, 0, 0, 10, nullptr, nullptr}};
    DynArray spans;
    dyn_array_init(&spans, &f.heap.a, 4, sizeof(PrefabFieldSpan), 0);
    TPlain pl = {1, 2}, pt = {1, 3};
    prefab_diff_spans(r, &TPlain_type, &pl, &pt, 0, &spans, 0);
    TRef rl = {0, 4, 0}, rt = {0, 5, 0};
    // Passing spans.count starts the TRef spans after TPlain's. TPlain's {4, 4} ends at 8, where
    // TRef's x span {8, 4} begins, yet the two stay separate entries.
    prefab_diff_spans(r, &TRef_type, &rl, &rt, 0, &spans, spans.count);
    ASSERT_EQ(spans.count, 2u);
    EXPECT_EQ(DYN_ARRAY_AT(PrefabFieldSpan, &spans, 0)->offset, 4u);
    EXPECT_EQ(DYN_ARRAY_AT(PrefabFieldSpan, &spans, 1)->offset, 8u);
    EXPECT_EQ(DYN_ARRAY_AT(PrefabFieldSpan, &spans, 1)->size, 4u);
}

// Entities that name each other as parents end the walk instead of looping.
TEST(SceneCollectSubtree, AParentLoopEnds) {
    WriteFixture f;
    EcsEntity x = ecs_entity_new(f.w), y = ecs_entity_new(f.w);
    // x and y name each other as parents, so a walk that followed children without tracking
    // visited entities would never end.
    ecs_set(f.w, x, f.id_of("EcsParent"), &(const EcsParent&)EcsParent{y});
    ecs_set(f.w, y, f.id_of("EcsParent"), &(const EcsParent&)EcsParent{x});
    DynArray out;
    scene_collect_subtree(&f.scene, x, &out, &f.heap.a);
    // The upper bound of 5 only requires the walk to stop. The first two entries must be x and
    // then y.
    EXPECT_LE(out.count, 5u);
    EXPECT_EQ(*DYN_ARRAY_AT(EcsEntity, &out, 0), x);
    EXPECT_EQ(*DYN_ARRAY_AT(EcsEntity, &out, 1), y);
}

namespace {

std::string path_of(const BlobAssetRef& r) {
    String s = blob_string_get(&r.path);
    return std::string(s.value, s.len);
}

}  // namespace

// Asset references are written as paths without their root ("assets/", else "cooked/"), whole or in
// an override row; a handle of generation 0 or without a path gives an empty path.
TEST(SceneInstanceWrite, AssetPathsLoseTheirRootInWholeEntitiesAndOverrides) {
    WriteFixture f;
    auto add = [&](const char* path) {
        // Each asset is a 16-byte memory blob typed TPlain, added under a path whose prefix
        // decides which root is stripped.
        void* blob = allocator_alloc(&f.sys->heap, 16, 16, 1);
        return asset_add_memory(f.sys, path, blob, 16, "TPlain");
    };
    struct Case {
        AssetHandle handle;
        const char* want;
    } cases[] = {
        {add("assets/lvl/a.bin"), "lvl/a.bin"},
        {add("cooked/lvl/b.bin"), "lvl/b.bin"},
        {add("lvl/assets/c.bin"), "lvl/assets/c.bin"},
        {0, ""},
        {5, ""},  // index 5, generation 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Real handles carry a nonzero generation in their high 32 bits. Handle 5 has index 5 and
        // generation 0, so it counts as empty.
        ASSERT_TRUE(c.handle == 0 || c.handle == 5 || c.handle >> 32);
        TAsset v = {};
        v.ref.handle = c.handle;
        v.ref.type_size = 8;
        v.ref.typehash = fnv1a32_cstr("TPlain");
        v.v = 3;
        // Whole: an ordinary entity; as an override: the component added to part 42.
        EcsEntity e = ecs_entity_new(f.w);
        ecs_set(f.w, e, f.id_of("TAsset"), &v);
        ecs_set(f.w, f.part_of(42), f.id_of("TAsset"), &v);
        BlobWriteContext wctx = {};
        wctx.stable_id_component = f.sid;
        EntityBlobAsset* whole = (EntityBlobAsset*)blob_builder_alloc(&f.b, sizeof(EntityBlobAsset), 8, nullptr);
        // The ordinary entity is written whole under stable id 99 through the same path handling
        // as the override row checked below.
        scene_write_entity_blob(&f.scene, &f.b, whole, f.w, e, 99, &wctx, f.sys, nullptr, 0);
        b32 taken = 0;
        const EntityBlobAsset* inst = f.write(f.root, &taken);
        ASSERT_TRUE(taken);
        u32 n = 0, bytes = 0;
        const SceneComponentBlob* comps = BLOB_ARRAY_GET(SceneComponentBlob, &whole->components, &n);
        ASSERT_EQ(n, 1u);
        const TAsset* written = (const TAsset*)BLOB_ARRAY_GET(u8, &comps[0].data, &bytes);
        ASSERT_EQ(bytes, sizeof(TAsset));
        const PrefabOverrideBlob* o = BLOB_ARRAY_GET(PrefabOverrideBlob, &inst->overrides, &n);
        ASSERT_EQ(n, 1u);
        const TAsset* row = (const TAsset*)BLOB_ARRAY_GET(u8, &o[0].row, &bytes);
        ASSERT_EQ(bytes, sizeof(TAsset));
        for (const TAsset* got : {written, row}) {
            EXPECT_EQ(path_of(got->ref), c.want);
            // Written references drop the runtime handle but keep type_size and typehash. Only the
            // path identifies the asset on load.
            EXPECT_EQ(got->ref.handle, 0u);
            EXPECT_EQ(got->ref.type_size, 8u);
            EXPECT_EQ(got->ref.typehash, fnv1a32_cstr("TPlain"));
            EXPECT_EQ(got->v, 3u);
        }
        // The entity and part 42's TAsset are removed so the next case again finds exactly one
        // whole component and one override.
        ecs_entity_delete(f.w, e);
        ecs_remove(f.w, f.part_of(42), f.id_of("TAsset"));
    }
}

// A reference in an override row to an entity without a stable id is written as 0 and counted;
// building the text reports the count once. A not-saveable component of an entity written whole is left out.
TEST(SceneInstanceWrite, CutReferencesInOverridesAreCountedAndReported) {
    WriteFixture f;
    EcsEntity loose = ecs_entity_new(f.w);
    // `loose` has no EcsStableId, so this reference to it cannot be written and is cut to 0.
    f.get<TRef>(f.part_of(43), "TRef")->target = loose;
    EcsEntity plain = ecs_entity_new(f.w);
    ecs_set(f.w, plain, f.sid, &(const EcsStableId&)EcsStableId{8});
    // A second cut reference comes from an entity written whole, which brings the count to 2.
    ecs_set(f.w, plain, f.id_of("TRef"), &(const TRef&)TRef{loose, 2, 0});
    ecs_set(f.w, plain, f.id_of("TNotSaved"), &(const TPlain&)TPlain{1, 1});
    BlobWriteContext wctx = {};
    wctx.stable_id_component = f.sid;
    const PrefabPartsByRoot* parts = prefab_parts_by_root(&f.scene, &f.heap.a);
    const EcsEntity list[2] = {f.root, plain};
    const u64 ids[2] = {7, 8};
    LogCapture log;
    EntityChunkText* text = entity_text_build(&f.scene, &f.b, f.w, list, ids, 2, &wctx, f.sys, parts);
    // Both cuts are counted in the write context, and the text build reports them in one log line.
    EXPECT_EQ(wctx.cut_refs, 2u);
    EXPECT_TRUE(log.has("scene", "entity_text_build: 2 entity references were written as 0: their entities have no EcsStableId"));
    u32 n = 0, bytes = 0;
    const EntityBlobAsset* e = BLOB_ARRAY_GET(EntityBlobAsset, &text->entities, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(overrides_of(&e[0], f.w), (std::vector<Override>{{43, "TRef", {{0, 8}}}}));
    const PrefabOverrideBlob* o = BLOB_ARRAY_GET(PrefabOverrideBlob, &e[0].overrides, &n);
    const TRef* row = (const TRef*)BLOB_ARRAY_GET(u8, &o[0].row, &bytes);
    EXPECT_EQ(row->target, 0u);
    // Only the target is cut. The row keeps the template's x of 5, because the row holds the whole
    // current value.
    EXPECT_EQ(row->x, 5u);
    // TNotSaved is left out of the whole entity. Only its stable id and TRef remain.
    EXPECT_EQ(components_of(&e[1], f.w), (std::vector<std::string>{"EcsStableId", "TRef"}));
}
