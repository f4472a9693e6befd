// Entity kinds, the core's component lists and defaults, and resolving ids through the redirect
// map: the kind an entity shows for each mix of kind components, replacing and overflowing the
// table, the lists as the core fills them, and chains of redirects.
#include "ecs_editor_sel_support.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/rendering/camera.h"

namespace {

// Encodes a code point as three UTF-8 bytes, which only fits code points from 0x800 to 0xFFFF. For
// example 0xE019 gives 0xEE (0xE0 | 0xE), 0x80 (0x80 | 0x00) and 0x99 (0x80 | 0x19).
std::string glyph(u32 code_point) {
    char out[4] = {(char)(0xE0 | (code_point >> 12)), (char)(0x80 | ((code_point >> 6) & 0x3F)),
                   (char)(0x80 | (code_point & 0x3F)), 0};
    // The fourth byte is the terminator, so the std::string holds exactly the three encoded bytes.
    return out;
}

// One row of the kind table: the components to add, the children flag handed to the lookup, and
// the expected icon code point, colour on a 0..255 scale and priority.
struct KindCase {
    const char* what;
    std::vector<const char*> components;
    i32 has_children;
    u32 icon;
    f32 color[3];
    i32 priority;
};

// Components are found by the FNV-1a hash of their type name. If the name is unregistered,
// ASSERT_NE returns from this helper only, so nothing is added and the test goes on to report the
// lookup's mismatch too.
void add_by_name(EdselWorld& f, EcsEntity e, const char* name) {
    EcsComponentId id = ecs_component_find_by_hash(f.w, fnv1a32_cstr(name));
    ASSERT_NE(id, 0u) << name;
    ecs_add(f.w, e, id);
}

}  // namespace

// The highest priority wins: a prefab instance (60) beats a model, and a terrain (30) loses to a
// model. On a tie, the kind registered earlier wins, as the point light does over Camera. With no
// kind component, the icon depends only on the children flag.
TEST(EcsEditorKinds, AnEntityShowsItsHighestPriorityKind) {
    const KindCase cases[] = {
        {"model in a prefab instance", {"EcsModelRef", "EcsPrefabInstance"}, 0, 0xE019, {158, 161, 246}, 60},
        {"point light with a camera: equal priority, the light came first", {"Camera", "EcsPointLight"}, 0, 0xE00E, {224, 201, 138}, 50},
        {"camera alone", {"Camera"}, 0, 0xE002, {139, 144, 154}, 50},
        {"model over a terrain", {"EcsModelRef", "EcsTerrainRef"}, 0, 0xE022, {139, 144, 154}, 30},
        {"scene settings", {"EcsSceneSettings"}, 1, 0xE020, {143, 168, 216}, 40},
        {"spot light", {"EcsSpotLight", "EcsModelRef"}, 0, 0xE00E, {224, 201, 138}, 50},
        {"nothing, no children", {}, 0, 0xE009, {139, 144, 154}, 0},
        {"nothing, with children", {"LocalTransform"}, 1, 0xE00C, {139, 144, 154}, 0},
    };
    // All cases share one world, but each builds its own entity, so components never carry over
    // from one case to the next.
    EdselWorld f;
    for (const KindCase& c : cases) {
        // Tags any failure inside this iteration with the case's description.
        SCOPED_TRACE(c.what);
        EcsEntity e = ecs_entity_new(f.w);
        for (const char* name : c.components) add_by_name(f, e, name);
        // The children flag comes from the case rather than from the entity's components:
        // "nothing, with children" differs from "nothing, no children" only through this argument.
        EditorEntityKind k = editor_entity_kind_of(f.w, e, c.has_children);
        EXPECT_EQ(std::string(k.icon), glyph(c.icon));
        EXPECT_EQ(k.color.r, c.color[0]);
        EXPECT_EQ(k.color.g, c.color[1]);
        EXPECT_EQ(k.color.b, c.color[2]);
        // Every kind's colour has full alpha, while its name colour has zero alpha.
        EXPECT_EQ(k.color.a, 255.0f);
        EXPECT_EQ(k.name_color.a, 0.0f);
        EXPECT_EQ(k.priority, c.priority);
    }
}

// The core registers eight kinds in a fixed order, and index 6 is Camera.
TEST(EcsEditorKinds, BuiltInKindsInRegistrationOrder) {
    EdselWorld f;
    const char* order[] = {"EcsModelRef",   "EcsTerrainRef", "EcsSceneSettings", "EcsDirectionalLight",
                           "EcsPointLight", "EcsSpotLight",  "Camera",           "EcsPrefabInstance"};
    // ASSERT here keeps the loop below from indexing past a shorter table.
    ASSERT_EQ(f.core->kinds.count, 8u);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(f.core->kinds.kinds[i].component, ecs_component_find_by_hash(f.w, fnv1a32_cstr(order[i]))) << order[i];
    // The camera registered by the kinds has the renderer's Camera size.
    EXPECT_EQ(ecs_component_info(f.w, f.core->kinds.kinds[6].component)->size, (u32)sizeof(Camera));
}

// Registering a component that already has a kind overwrites its slot instead of appending, so the
// count stays at eight.
TEST(EcsEditorKinds, RegisteringAComponentAgainReplacesItsKindInPlace) {
    EdselWorld f;
    EcsEntity e = ecs_entity_new(f.w);
    add_by_name(f, e, "EcsModelRef");
    add_by_name(f, e, "EcsTerrainRef");
    // Copying slot 0 (EcsModelRef) keeps its component id, so the registration below counts as a
    // replacement.
    EditorEntityKind k = f.core->kinds.kinds[0];
    k.priority = 99;
    // The three-byte glyph and its terminator must fit in the kind's icon buffer.
    strcpy(k.icon, glyph(0xE001).c_str());
    editor_entity_kind_register(f.w, &k);
    EXPECT_EQ(f.core->kinds.count, 8u);
    EXPECT_EQ(f.core->kinds.kinds[0].priority, 99);
    // The entity holds both a model and a terrain. With the model's priority raised to 99, the
    // model kind stays the winner and shows the new icon.
    EditorEntityKind now = editor_entity_kind_of(f.w, e, 0);
    EXPECT_EQ(std::string(now.icon), glyph(0xE001));
    EXPECT_EQ(now.priority, 99);
}

TEST(EcsEditorKinds, The65thKindIsDroppedWithAnError) {
    EdselWorld f;
    EditorEntityKind k = {};
    for (u32 i = f.core->kinds.count; i < ECS_EDITOR_MAX_KINDS; ++i) {
        // Slots from index 8 up are filled with made-up ids 1008..1063, so slot i holds id 1000 +
        // i.
        k.component = 1000 + i;
        editor_entity_kind_register(f.w, &k);
    }
    ASSERT_EQ(f.core->kinds.count, 64u);
    // A byte copy of the whole table, so that the rejected registration can be shown to change
    // nothing at all.
    EditorEntityKinds before = f.core->kinds;
    LogCapture log;
    k.component = 5000;
    k.priority = 1000;
    // Id 5000 is new and the table is full, so this registration is dropped with a log, whatever
    // its priority.
    editor_entity_kind_register(f.w, &k);
    EXPECT_TRUE(log.has("ecs_editor", "editor_entity_kind_register: more than 64 kinds"));
    EXPECT_EQ(memcmp(&before, &f.core->kinds, sizeof before), 0);
    // Replacing one of the 64 still works.
    k.component = 1000 + 63;
    // Id 1063 is already in slot 63, so it is replaced in place even though the table is full.
    editor_entity_kind_register(f.w, &k);
    EXPECT_EQ(f.core->kinds.kinds[63].priority, 1000);
}

// Builds a bare world without EdselWorld, so the editor core's EditorEntityKinds resource never
// exists.
TEST(EcsEditorKinds, WithoutTheResourceRegistrationLogsAndLookupsGiveTheDefault) {
    edsel_types();
    LaneTestSolo solo;
    EcsWorld* w = ecs_world_create_default();
    EcsComponentId cam = ECS_COMPONENT_REGISTER(w, Camera);
    EcsEntity e = ecs_entity_new(w);
    ecs_add(w, e, cam);
    LogCapture log;
    EditorEntityKind k = {};
    k.component = cam;
    k.priority = 50;
    editor_entity_kind_register(w, &k);
    EXPECT_TRUE(log.has("ecs_editor", "editor_entity_kind_register: missing EditorEntityKinds resource (editor_core_init)"));
    // With no table, the lookup falls back to the default kind: component 0, priority 0 and the
    // with-children icon, because the flag here is 1.
    EditorEntityKind got = editor_entity_kind_of(w, e, 1);
    EXPECT_EQ(got.component, 0u);
    EXPECT_EQ(std::string(got.icon), glyph(0xE00C));
    EXPECT_EQ(got.priority, 0);
    // Not a fixture world, so it has to be destroyed by hand.
    ecs_world_destroy(w);
}

// The core fills three lists: 14 hidden components in a fixed order, Camera as the only unique
// component, and five default values.
TEST(EcsEditorKinds, TheCoreFillsHiddenUniqueAndDefaultLists) {
    EdselWorld f;
    const char* hidden[] = {"SceneEntityTag", "EcsStableId", "EditorOrder", "SceneIdx", "EcsPreviousParent",
                            "ParentToWorldTransform", "EcsChildren", "WorldTransform", "EcsSubMeshSpawned", "EcsSubMesh",
                            "EcsRenderLists", "CopyParentWorldTransformTag", "EcsPrefabInstance", "EcsPrefabPart"};
    ASSERT_EQ(f.core->hidden_components.count, 14u);
    for (u32 i = 0; i < 14; ++i)
        EXPECT_EQ(f.core->hidden_components.items[i], ecs_component_find_by_hash(f.w, fnv1a32_cstr(hidden[i]))) << hidden[i];
    EXPECT_EQ(ecs_component_info(f.w, f.core->hidden_components.items[2])->size, 8u);  // EditorOrder, one f64
    ASSERT_EQ(f.core->unique_components.count, 1u);
    EXPECT_EQ(f.core->unique_components.items[0], ecs_component_find_by_hash(f.w, fnv1a32_cstr("Camera")));

    ASSERT_EQ(f.core->component_defaults.count, 5u);
    const EditorComponentDefault* local = editor_component_default_get(f.core, f.id<LocalTransform>("LocalTransform"));
    ASSERT_NE(local, nullptr);
    // Forty bytes of ten f32: six zeros followed by four ones, the identity transform.
    const f32 identity[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    ASSERT_EQ(local->size, 40u);
    EXPECT_EQ(memcmp(local->value, identity, 40), 0);
    // Each default record holds raw bytes, read here through the component's struct.
    const EcsVisibility* vis = (const EcsVisibility*)editor_component_default_get(f.core, f.id<EcsVisibility>("EcsVisibility"))->value;
    EXPECT_EQ(vis->visible, 1u);
    EXPECT_EQ(vis->casts_shadow, 1u);
    EXPECT_EQ(vis->sort_priority, 0);
    const EcsDirectionalLight* sun =
        (const EcsDirectionalLight*)editor_component_default_get(f.core, f.id<EcsDirectionalLight>("EcsDirectionalLight"))->value;
    EXPECT_EQ(sun->color.a, 1.0f);
    EXPECT_EQ(sun->intensity, 100000.0f);
    EXPECT_EQ(sun->cast_shadow, 1u);
    EXPECT_EQ(sun->shadow_strength, 1.0f);
    EXPECT_EQ(sun->shadow_bias, 0.1f);
    EXPECT_EQ(sun->shadow_normal_bias, 0.5f);
    EXPECT_EQ(sun->source_angle_deg, 0.0f);
    const EcsPointLight* point = (const EcsPointLight*)editor_component_default_get(f.core, f.id<EcsPointLight>("EcsPointLight"))->value;
    EXPECT_EQ(point->radius, 5.0f);
    EXPECT_EQ(point->intensity, 1000.0f);
    const EcsSpotLight* spot = (const EcsSpotLight*)editor_component_default_get(f.core, f.id<EcsSpotLight>("EcsSpotLight"))->value;
    EXPECT_EQ(spot->radius, 10.0f);
    EXPECT_EQ(spot->intensity, 1000.0f);
    EXPECT_EQ(spot->outer_angle_deg, 30.0f);
    EXPECT_EQ(spot->inner_angle_deg, 20.0f);
    EXPECT_EQ(spot->color.r, 1.0f);
}

// Zero and ids already in the list are ignored. Items[3] is SceneIdx, so the count stays at 14.
TEST(EcsEditorKinds, HiddenListIgnoresZeroAndRepeatsAndGrowsPastItsFirstBlock) {
    EdselWorld f;
    editor_hidden_component_add(f.core, 0);
    editor_hidden_component_add(f.core, f.core->hidden_components.items[3]);
    EXPECT_EQ(f.core->hidden_components.count, 14u);
    std::vector<u64> before(f.core->hidden_components.items, f.core->hidden_components.items + 14);
    // Forty new ids (200..239) take the count to 14 + 40 = 54. Capacity becomes 64, and the first
    // 14 entries keep their order through the growth.
    for (u64 id = 200; id < 240; ++id) editor_hidden_component_add(f.core, id);
    ASSERT_EQ(f.core->hidden_components.count, 54u);
    EXPECT_EQ(f.core->hidden_components.capacity, 64u);
    EXPECT_EQ(std::vector<u64>(f.core->hidden_components.items, f.core->hidden_components.items + 14), before);
    EXPECT_EQ(f.core->hidden_components.items[53], 239u);
    EXPECT_TRUE(editor_hidden_component_has(f.core, 239));
    EXPECT_FALSE(editor_hidden_component_has(f.core, 0));
}

// Setting a default for a component that already has one overwrites that record (the count stays
// 5) and stores its own copy of the bytes.
TEST(EcsEditorKinds, ANewDefaultReplacesTheOldOneForLaterAdditions) {
    EdselWorld f;
    EcsComponentId local = f.id<LocalTransform>("LocalTransform");
    LocalTransform t = {};
    t.position = v3{1, 2, 3};
    t.rotation.w = 1;
    t.scale = v3{2, 2, 2};
    editor_component_default_set(f.core, local, &t, sizeof t);
    t.position.x = 99;  // the stored default is a copy
    EXPECT_EQ(f.core->component_defaults.count, 5u);
    const EditorComponentDefault* d = editor_component_default_get(f.core, local);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(((const LocalTransform*)d->value)->position.x, 1.0f);
    EXPECT_EQ(((const LocalTransform*)d->value)->scale.y, 2.0f);
    // A component without a record gets one appended.
    u32 marker = 7;
    // Id 222 has no record yet, so a sixth one is appended.
    editor_component_default_set(f.core, 222, &marker, 4);
    EXPECT_EQ(f.core->component_defaults.count, 6u);
    EXPECT_EQ(*(const u32*)editor_component_default_get(f.core, 222)->value, 7u);
}

// ---------------------------------------------------------------------------------------------
// Resolving through the redirect map

TEST(EcsEditorResolve, ZeroAndAliveIdsComeBackWithoutTheMap) {
    // The map is consulted only for nonzero ids that are dead.
    EdselWorld f;
    EcsEntity alive = f.entity(), other = f.entity();
    // Zero resolves to zero.
    EXPECT_EQ(editor_entity_resolve(f.w, 0), 0u);
    // Even a (stale) entry for an alive id is not consulted.
    editor_entity_redirect(f.core, alive, other);
    EXPECT_EQ(editor_entity_resolve(f.w, alive), alive);
    // A dead id that is not mapped comes back unchanged.
    EcsEntity dead = f.dead();
    // An unmapped dead id is returned as it is, never turned into zero.
    EXPECT_EQ(editor_entity_resolve(f.w, dead), dead);
}

// Seventy dead ids are linked into 69 steps.
TEST(EcsEditorResolve, AChainLongerThan64StepsStopsAfter64) {
    EdselWorld f;
    std::vector<EcsEntity> chain;
    for (u32 i = 0; i < 70; ++i) chain.push_back(f.dead());
    for (u32 i = 0; i + 1 < chain.size(); ++i) editor_entity_redirect(f.core, chain[i], chain[i + 1]);
    // Each redirect adds exactly one entry, because none of the old ids is already a key.
    EXPECT_EQ(f.core->redirects.count, 69u);
    // The walk stops after 64 steps, so it ends at chain[0 + 64].
    EXPECT_EQ(editor_entity_resolve(f.w, chain[0]), chain[64]);
    // From chain[10], reaching chain[69] takes 59 steps, which is under the limit, so the chain's
    // end is reached.
    EXPECT_EQ(editor_entity_resolve(f.w, chain[10]), chain[69]);
    // An alive id part way stops the walk there.
    EcsEntity alive = f.entity();
    editor_entity_redirect(f.core, chain[69], alive);
    // From chain[20], 49 steps reach chain[69] and one more reaches the alive entity, 50 in all.
    EXPECT_EQ(editor_entity_resolve(f.w, chain[20]), alive);
}

// When a redirect's old id is already a key, the walk follows that key's current target, so b also
// ends up mapped to c.
TEST(EcsEditorResolve, RedirectsCompressChainsAndSurviveTheTableGrowing) {
    EdselWorld f;
    // a -> b, then b -> c: a's entry is rewritten to c on the way.
    EcsEntity a = f.dead(), b = f.dead(), c = f.entity();
    editor_entity_redirect(f.core, a, b);
    editor_entity_redirect(f.core, a, c);  // a is a key: its value b is followed
    EXPECT_EQ(editor_entity_resolve(f.w, a), c);
    EXPECT_EQ(editor_entity_resolve(f.w, b), c);
    u32 entries = f.core->redirects.count;
    // Neither self-redirects nor a zero old id add an entry.
    editor_entity_redirect(f.core, a, a);  // nothing for old == new
    editor_entity_redirect(f.core, 0, c);  // nor for 0
    EXPECT_EQ(f.core->redirects.count, entries);

    // Thousands of entries: the slot table doubles and every id still finds its entity.
    std::vector<EcsEntity> olds, news;
    for (u32 i = 0; i < 3000; ++i) {
        olds.push_back(f.dead());
        news.push_back(f.entity());
        editor_entity_redirect(f.core, olds.back(), news.back());
    }
    // The slot table stays at least twice the entry count, keeping it at most half full. The u64
    // cast keeps 2 * count from overflowing.
    EXPECT_GE((u64)f.core->redirects.slot_count, 2ull * f.core->redirects.count);
    for (u32 i = 0; i < 3000; ++i) ASSERT_EQ(editor_entity_resolve(f.w, olds[i]), news[i]) << i;
    // The early a -> c entry still resolves after the table has grown and rehashed.
    EXPECT_EQ(editor_entity_resolve(f.w, a), c);
}
