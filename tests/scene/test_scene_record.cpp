// The scene record and its slots, and the saveable component check.
#include "engine/ecs/renderer/ecs_renderer_reflect.h"
#include "engine/scene/scene.h"
#include "engine/scene/scene_saveable.h"
#include "scene_test_support.h"

// Members are built in declaration order, so the lane setup and the heap exist before the body
// runs. The body registers the test types first, then makes the world, then initialises the scene
// with no asset system and the heap's allocator.
struct SceneFixture {
    LaneTestSolo solo;
    TestHeap heap;
    EcsWorld* world;
    Scene scene;
    SceneFixture() {
        scene_test_types();
        world = scene_test_world();
        scene_init(&scene, world, nullptr, &heap.a);
    }
};

// Checks the state scene_init leaves: fixed starting capacities (8 slots, 8 prefab indexes, 8
// prefab templates, 4 pending updates), no claimed slots, three preloaded derived names, an empty
// not-saveable list, and queries that are already built.
TEST(Scene, InitFillsTheListsAndTheQueries) {
    SceneFixture f;
    Scene* s = &f.scene;
    EXPECT_EQ(s->world, f.world);
    EXPECT_EQ(s->listening, 0u);
    EXPECT_EQ(s->slots.capacity, 8u);
    EXPECT_EQ(s->prefab_indexes.capacity, 8u);
    EXPECT_EQ(s->prefab_templates.capacity, 8u);
    EXPECT_EQ(s->pending_updates.capacity, 4u);
    EXPECT_EQ(s->slots.count, 0u);
    // The count is asserted before the three reads below, so indexing entries 0 to 2 stays in
    // range.
    ASSERT_EQ(s->derived.count, 3u);
    // The entries are read as u64 but compared with 32-bit name hashes, so each derived entry
    // holds a widened fnv1a32 of a component name. The expected order is WorldTransform,
    // EcsPreviousParent, ParentToWorldTransform.
    EXPECT_EQ(*DYN_ARRAY_AT(u64, &s->derived, 0), fnv1a32_cstr("WorldTransform"));
    EXPECT_EQ(*DYN_ARRAY_AT(u64, &s->derived, 1), fnv1a32_cstr("EcsPreviousParent"));
    EXPECT_EQ(*DYN_ARRAY_AT(u64, &s->derived, 2), fnv1a32_cstr("ParentToWorldTransform"));
    EXPECT_EQ(s->not_saveable.count, 0u) << "collider rows are saved; one over run-time data is left out by value";
    // The stable-id query reports itself as cached, and the parents query has exactly one term.
    EXPECT_EQ(s->q_stable_ids.cached, 1);
    EXPECT_EQ(s->q_parents.term_count, 1);
    // The queries see scene components as they appear.
    EcsComponentId sid = ECS_COMPONENT_REGISTER(f.world, EcsStableId);
    // EcsStableId is registered only after scene_init. The stable-id query still counts the one
    // entity that carries it, while the prefab-parts query stays at zero because no entity has a
    // prefab part.
    EcsEntity e = ecs_entity_new(f.world);
    EcsStableId v = {7};
    ecs_set(f.world, e, sid, &v);
    EXPECT_EQ(ecs_query_count(&s->q_stable_ids), 1);
    EXPECT_EQ(ecs_query_count(&s->q_prefab_parts), 0);
}

// Registering a name or hash that is already listed leaves the count unchanged. Repeating "TPlain"
// and "TNotSaved" still gives 2 not-saveable entries, and "WorldTransform" is already one of the
// three derived entries.
TEST(Scene, RegisteringAListedHashChangesNothing) {
    SceneFixture f;
    scene_register_derived(&f.scene, fnv1a32_cstr("WorldTransform"));
    scene_register_not_saveable(&f.scene, "TNotSaved");
    scene_register_not_saveable(&f.scene, "TPlain");
    scene_register_not_saveable(&f.scene, "TPlain");
    scene_register_not_saveable(&f.scene, "TNotSaved");
    EXPECT_EQ(f.scene.derived.count, 3u);
    EXPECT_EQ(f.scene.not_saveable.count, 2u);
    // Twenty new hashes, 1000 to 1019, each add one entry (3 + 20 = 23). The last one is still
    // found by scene_list_has after the list has grown.
    for (u32 i = 0; i < 20; ++i) scene_register_derived(&f.scene, 1000 + i);
    EXPECT_EQ(f.scene.derived.count, 23u);
    EXPECT_TRUE(scene_list_has(&f.scene.derived, 1019));
}

// Slot indexes are u8. Any index that does not name a claimed record falls back to the scene's
// default slot, so scene_slot_get never returns null here.
TEST(Scene, SlotsAreClaimedInOrderAndTheDefaultServesEverythingElse) {
    SceneFixture f;
    Scene* s = &f.scene;
    // With no records, index 0 is served by the default slot, not by a slot record.
    EXPECT_EQ(scene_slot_get(s, 0), &s->default_slot);  // nothing claimed yet
    EXPECT_EQ(scene_claim_slot(s), 0);
    EXPECT_EQ(scene_claim_slot(s), 1);
    EXPECT_EQ(scene_slot_get(s, 1), DYN_ARRAY_AT(SceneSlot, &s->slots, 1));
    EXPECT_EQ(scene_slot_get(s, 2), &s->default_slot);
    EXPECT_EQ(scene_slot_get(s, 255), &s->default_slot);
    // Index 0 now resolves to the first claimed record, which claiming marked as in use.
    EXPECT_EQ(scene_slot_get(s, 0)->in_use, 1u);
    // A slot record that is not in use (appended by hand) is taken before a new one.
    DYN_ARRAY_AT(SceneSlot, &s->slots, 0)->in_use = 0;
    // Claiming scans for a record whose in_use is 0 before appending. Slot 0 is handed out again
    // and the record count stays at 2.
    EXPECT_EQ(scene_claim_slot(s), 0);
    EXPECT_EQ(s->slots.count, 2u);
}

// Indexes 0 to 254 are claimable. The 256th claim returns 255, the same index that scene_slot_get
// serves with the default slot, and logs an error instead of appending.
TEST(Scene, Claiming256thSlotFailsWithAnError) {
    SceneFixture f;
    for (u32 i = 0; i < 255; ++i) ASSERT_EQ(scene_claim_slot(&f.scene), (u8)i);
    LogCapture log;
    EXPECT_EQ(scene_claim_slot(&f.scene), 255);
    EXPECT_TRUE(log.has("scene", "scene: no free slot"));
    // The failed claim leaves the record count at 255.
    EXPECT_EQ(f.scene.slots.count, 255u);
}

// The spawn arena is created lazily on the first request and returned unchanged afterwards.
// Creating it does not also create the per-lane allocators.
TEST(Scene, SlotArenasAreMadeOnFirstUse) {
    SceneFixture f;
    SceneSlot* slot = scene_slot_get(&f.scene, scene_claim_slot(&f.scene));
    EXPECT_EQ(slot->spawn_arena, nullptr);
    Arena* a = scene_slot_spawn_arena(slot);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "scene: spawn");
    EXPECT_EQ(scene_slot_spawn_arena(slot), a);
    EXPECT_EQ(slot->lane_allocators, nullptr);
    // The spawn arena reserves at least 64 MB of address space.
    EXPECT_EQ(arena_reserved(a) >= KX_MB(64), true);
}

// A fresh heap and scene are made for each lane count, so the count recorded in the first
// iteration cannot carry into the second.
TEST(Scene, PerLaneAllocatorsFollowTheLaneCountOfTheirFirstUse) {
    for (u32 lanes : {1u, 4u}) {
        TestHeap heap;
        scene_test_types();
        Scene scene;
        lane_test_run(lanes, 0, [&](u32 lane) {
            // Only lane 0 sets up and checks the scene. The other lanes only take part in the run,
            // which fixes the lane count seen at the first use.
            if (lane == 0) {
                scene_init(&scene, scene_test_world(), nullptr, &heap.a);
                // The per-lane reserve is set before the first scene_slot_allocators call, which
                // is the point at which the lane arenas are made.
                scene.component_storage_reserve = KX_MB(1);
                SceneSlot* slot = scene_slot_get(&scene, scene_claim_slot(&scene));
                // The first call records the current lane count in the slot and returns one
                // allocator per lane. The second call returns the same array pointer.
                Allocator* all = scene_slot_allocators(&scene, slot);
                EXPECT_EQ(slot->lane_count, lanes);
                EXPECT_EQ(scene_slot_allocators(&scene, slot), all);
                for (u32 i = 0; i < lanes; ++i) {
                    EXPECT_STREQ(slot->lane_arenas[i]->name, "scene: component storage");
                    // Each allocator maps back to its own lane arena, and a 64-byte allocation
                    // with 16-byte alignment succeeds through it.
                    EXPECT_EQ(allocator_arena_of(&all[i]), slot->lane_arenas[i]);
                    EXPECT_NE(allocator_alloc(&all[i], 64, 16, 1), nullptr);
                }
            }
        });
    }
}

// The templates scene shares the same kind of world and heap. It is linked through template_scene
// so the asset event can reach it.
TEST(Scene, AReplacedPrefabRaisesTheReloadCounters) {
    SceneFixture f;
    Scene templates;
    scene_init(&templates, scene_test_world(), nullptr, &f.heap.a);
    f.scene.template_scene = &templates;
    // With 0 as the third argument, the event changes no counter. With 1, both the scene's counter
    // and its template scene's counter rise by one.
    scene_on_asset_event(nullptr, 5, 0, &f.scene);
    EXPECT_EQ(f.scene.reload_counter, 0u);
    scene_on_asset_event(nullptr, 5, 1, &f.scene);
    EXPECT_EQ(f.scene.reload_counter, 1u);
    EXPECT_EQ(templates.reload_counter, 1u);
}

// ---------------------------------------------------------------------------------------------
// Saveable check

static void check_type(const TypeDesc* t) {
    // Checks every top-level field against the scene serialiser, passing the type name as the
    // owner. An unsupported field ends the process with an assert, which the death tests below
    // rely on.
    for (u32 i = 0; i < t->field_count; ++i) scene_serialize_check(&t->fields[i], t->name);
}

// The explicit pad puts the 8-byte union at offset 8 after the 4-byte tag.
struct TPlainUnion {
    u32 tag;
    u32 _pad;
    union {
        TInner inner;
        f32 f;
    } u;
};
// The "inner" variant is an 8-byte struct described by TInner_type. The "f" variant is a plain
// 4-byte float.
static const UnionVariant kPlainUnionMembers[] = {
    {"inner", FIELD_KIND_STRUCT, 8, &TInner_type, 0},
    {"f", FIELD_KIND_F32, 4, nullptr, 1},
};
// Two variants drawn from kPlainUnionMembers, with a union size of 8 matching the larger member.
static const UnionDesc TPlainUnionU_union = {2, kPlainUnionMembers, 8};
static const FieldDesc kPlainUnion[] = {REFLECT_FIELD(TPlainUnion, tag, FIELD_KIND_U32),
                                        REFLECT_UNION(TPlainUnion, u, TPlainUnionU, 0)};
REFLECT_TYPE(TPlainUnion, kPlainUnion);

// One field of each supported shape: float, integer, fixed string, asset reference, entity
// reference, handle and enum.
struct TSaveable {
    f32 x;
    u32 n;
    String64Bytes name;
    BlobAssetRef mesh;
    u64 target;
    u64 handle;
    u32 kind;
};
// The enum table has a single value, which is enough for the enum field to be reflected.
static const EnumValue kKinds[] = {{"KIND_A", 0}};
REFLECT_ENUM_DESC(TKind, kKinds);
static const FieldDesc kSaveable[] = {
    REFLECT_FIELD(TSaveable, x, FIELD_KIND_F32),          REFLECT_FIELD(TSaveable, n, FIELD_KIND_U32),
    REFLECT_FIXED_STRING(TSaveable, name, String64Bytes), REFLECT_ASSET_REF(TSaveable, mesh, TPlain),
    REFLECT_FIELD(TSaveable, target, FIELD_KIND_ENTITY_REF), REFLECT_FIELD(TSaveable, handle, FIELD_KIND_HANDLE),
    REFLECT_ENUM(TSaveable, kind, TKind),
};
REFLECT_TYPE(TSaveable, kSaveable);

TEST(SceneSaveable, SupportedShapesPass) {
    // Each of these types must pass both the asserting field check and the non-fatal load check.
    for (const TypeDesc* t : {&TSaveable_type, &TWithBlob_type, &TPlainUnion_type, &TTag_type, &TDyn_type, &TNode_type,
                              &TFixed_type, &TOuter_type}) {
        check_type(t);
        EXPECT_TRUE(scene_type_loadable(t, "scene load")) << t->name;
    }
}

TEST(SceneSaveableDeath, EachMessageNamesTheInnermostField) {
    struct Case { const TypeDesc* type; std::string text; } cases[] = {
        {&TDynOfString_type,
         "assert triggered: scene serialize: TStringElem.name is a runtime String, which is not supported (use a fixed "
         "string like String64Bytes)"},
        {&TBlobArrayField_type,
         "assert triggered: scene serialize: TBlobArrayField.arr is a non-DynArray Array, which is not supported (use "
         "DynArray(T), or exclude the component with scene_register_not_saveable)"},
        {&TPlainPtr_type,
         "assert triggered: scene serialize: TPlainPtr.p is an owned pointer that must point to a blob asset "
         "(BlobAssetHeader-first)"},
        {&TUnionDeep_type,
         "assert triggered: scene serialize: TUnionDeep.: union member 'ref' needs structural conversion (unsupported)"},
        {&TUnknown_type,
         "assert triggered: scene serialize: TUnknown.bytes has an UNREFLECTED type -- codegen could not resolve it, so "
         "it cannot be saved. If its type is an enum or struct declared in this codebase, add KX_REFLECT() above that "
         "declaration and rebuild. If TUnknown is runtime-only state, exclude it with scene_register_not_saveable(sys, "
         "TUnknown)."},
        {&TOddKind_type, "assert triggered: scene serialize: TOddKind.v has unsupported field type out-of-range (30)"},
    };
    // Each case must abort, with a message that names the innermost offending field. For
    // TDynOfString, that is the element's field TStringElem.name, not the outer component.
    for (const Case& c : cases) EXPECT_DEATH(check_type(c.type), rx(c.text)) << c.type->name;
}

// The same problem found at load time is logged once, with the context and component name in
// front, and reported as false instead of aborting.
TEST(SceneSaveable, AtLoadAFailingTypeIsAnErrorNotAStop) {
    LogCapture log;
    EXPECT_FALSE(scene_type_loadable(&TDynOfString_type, "scene load"));
    ASSERT_EQ(log.count, 1u);
    EXPECT_EQ(std::string(log.messages[0]),
              "scene load: dropping component TDynOfString -- scene serialize: TStringElem.name is a runtime String, "
              "which is not supported (use a fixed string like String64Bytes)");
}

TEST(SceneSaveable, HandleOnlyComponentsAreNeverSavedAndTagsAre) {
    SceneFixture f;
    // A component made only of handles is not saved. A component holding a handle beside other
    // data is saved, and so are a tag type and a component with no type description. TPlain is
    // saved until it is listed by name.
    struct Case { const TypeDesc* type; const char* listed; bool saved; } cases[] = {
        {&THandlesOnly_type, nullptr, false}, {&THandle_type, nullptr, true}, {&TTag_type, nullptr, true},
        {nullptr, nullptr, true},             {&TPlain_type, "TPlain", false},
    };
    for (const Case& c : cases) {
        // Listing happens inside the loop, right before the check of the case it affects.
        if (c.listed) scene_register_not_saveable(&f.scene, c.listed);
        EcsComponentInfo info = {};
        // The component info carries only a name hash. Listing is matched by the fnv1a32 of the
        // type name, and a null type is hashed as "none".
        info.name_hash = fnv1a32_cstr(c.type ? c.type->name : "none");
        EXPECT_EQ((bool)scene_component_saveable(&f.scene, &info, c.type), c.saved) << (c.type ? c.type->name : "null");
    }
}

TEST(SceneSaveable, EveryComponentTypeOfTheEngineTablePasses) {
    scene_test_types();
    u32 count = 0;
    // kx_engine_types fills count with the number of entries in the engine's type table.
    const TypeDesc* const* types = kx_engine_types(&count);
    // Only records that are never components may fail: cooked records (blob arrays and strings),
    // records holding bytes the tools do not interpret (UNKNOWN fields) and run-time state with
    // native pointers.
    for (u32 i = 0; i < count; ++i) {
        const TypeDesc* t = types[i];
        SceneSerializeProblem p;
        for (u32 k = 0; k < t->field_count; ++k) {
            // scene_serialize_problem reports without aborting and fills p with the message
            // format.
            if (!scene_serialize_problem(&t->fields[k], t->name, &p)) continue;
            std::string fmt = p.fmt;
            // Only three failures are accepted on their own: a non-DynArray array, a runtime
            // String, or a field of unknown kind. Any other failure is accepted only when the type
            // is not marked portable.
            bool record = fmt.find("non-DynArray Array") != std::string::npos || fmt.find("runtime String") != std::string::npos ||
                          t->fields[k].kind == FIELD_KIND_UNKNOWN;
            EXPECT_TRUE(record || !t->portable) << t->name << ": " << fmt;
            // Only the first problematic field of each type is judged.
            break;
        }
    }
    // These named engine components must each be found in the type table and pass the asserting
    // check.
    for (const char* component : {"LocalTransform", "WorldTransform", "ParentToWorldTransform", "EcsParent",
                                  "EcsPreviousParent", "CopyParentWorldTransformTag", "EcsBoneAttachment", "Camera",
                                  "EcsStableId", "EcsPrefabInstance", "EcsPrefabPart", "SceneEntityTag", "EntityName",
                                  "EcsTerrainRef", "AudioSourceComp", "AudioListenerComp"}) {
        const TypeDesc* t = type_table_get(component);
        ASSERT_NE(t, nullptr) << component;
        check_type(t);
    }
    // Every component of the renderer bridge's list is found by name, so scenes keep it.
    for (const TypeDesc* t : ecs_renderer_type_list) {
        // Lookup by the type's own name must return the very same descriptor pointer.
        EXPECT_EQ(type_table_get(t->name), t) << t->name;
        check_type(t);
    }
}

TEST(SceneSaveable, OwnedStorageSearch) {
    struct Case { const TypeDesc* type; bool owned; } cases[] = {
        {nullptr, false},         {&TPlain_type, false}, {&TRef_type, false},  {&TAsset_type, false},
        {&TDyn_type, true},       {&TWithBlob_type, true}, {&TOuter_type, true}, {&TFixed_type, false},
        {&TNode_type, true},      {&TSaveable_type, false},
    };
    // Owned storage is needed for dynamic arrays, embedded blobs and types containing them
    // (TWithBlob, TOuter, TNode). Fixed arrays, entity references, asset references and fixed
    // strings do not need it, and a null type reports false.
    for (const Case& c : cases)
        EXPECT_EQ((bool)scene_type_needs_owned_storage(c.type), c.owned) << (c.type ? c.type->name : "null");
}
