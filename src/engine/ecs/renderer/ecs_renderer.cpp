// The bridge's set-up, component registry and destructors, the two system lists, and the spawning
// of renderable entities with their node and submesh entities.
#include "engine/ecs/renderer/ecs_renderer.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/entity_formats.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/renderer/ecs_render_lists.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// Singletons and ids, cached with the world id.

void* ecs_renderer_singleton(EcsWorld* w, u64* cache, const char* name) {
    // The cache holds the world id in its high half and the resource id in its low half. It is
    // filled only once the resource is found, so a missing resource is looked up again on each
    // call and yields null.
    if ((u32)(*cache >> 32) != w->id) {
        i32 id = ecs_resource_find(w, name);
        if (!id) return nullptr;
        *cache = (u64)w->id << 32 | (u32)id;
    }
    // The resource id is the cache's low 32 bits.
    return ecs_resource_get(w, (i32)(u32)*cache);
}

// There is one cache per singleton name, shared by every caller; switching worlds refills it on
// the next lookup.
static u64 g_renderer_cache, g_assets_cache, g_alloc_cache;
RendererState* ecs_renderer_state(EcsWorld* w) { return (RendererState*)ecs_renderer_singleton(w, &g_renderer_cache, "RendererState"); }
AssetSystem* ecs_renderer_assets(EcsWorld* w) { return (AssetSystem*)ecs_renderer_singleton(w, &g_assets_cache, "AssetSystem"); }
Allocator* ecs_renderer_alloc(EcsWorld* w) { return (Allocator*)ecs_renderer_singleton(w, &g_alloc_cache, "EcsRendererAlloc"); }

// Holds the component ids of one world. A call with another world registers them again and
// replaces them.
static EcsRendererIds g_ids;

// Sizes of the components other modules own, of which only presence or layout matters here.
static const u32 kSmallMarkerSize = 4;

// Returns the cached ids when they belong to this world. Otherwise it registers every component
// the renderer systems touch and caches the ids.
const EcsRendererIds* ecs_renderer_ids(EcsWorld* w) {
    if (g_ids.world == w->id) return &g_ids;
    EcsRendererIds ids = {};
    ids.model_ref = ECS_COMPONENT_REGISTER(w, EcsModelRef);
    ids.model = ECS_COMPONENT_REGISTER(w, EcsModel);
    ids.model_instance = ECS_COMPONENT_REGISTER(w, EcsModelInstance);
    ids.submesh = ECS_COMPONENT_REGISTER(w, EcsSubMesh);
    ids.submesh_instance = ECS_COMPONENT_REGISTER(w, EcsSubMeshInstance);
    ids.material = ECS_COMPONENT_REGISTER(w, EcsMaterial);
    ids.material_instance = ECS_COMPONENT_REGISTER(w, EcsMaterialInstance);
    ids.visibility = ECS_COMPONENT_REGISTER(w, EcsVisibility);
    ids.static_shadow = ECS_COMPONENT_REGISTER(w, EcsStaticShadow);
    ids.submesh_spawned = ECS_COMPONENT_REGISTER(w, EcsSubMeshSpawned);
    ids.submesh_registered = ECS_COMPONENT_REGISTER(w, EcsSubMeshRegistered);
    ids.submesh_own_transform = ECS_COMPONENT_REGISTER(w, EcsSubMeshOwnTransform);
    ids.submesh_orphan = ECS_COMPONENT_REGISTER(w, EcsSubMeshOrphan);
    ids.submesh_children = ECS_COMPONENT_REGISTER(w, EcsSubMeshChildren);
    ids.model_node = ECS_COMPONENT_REGISTER(w, EcsModelNode);
    ids.model_node_children = ECS_COMPONENT_REGISTER(w, EcsModelNodeChildren);
    ids.skinned_model = ECS_COMPONENT_REGISTER(w, EcsSkinnedModel);
    ids.animation_ref = ECS_COMPONENT_REGISTER(w, EcsAnimationRef);
    ids.animation_layer = ECS_COMPONENT_REGISTER(w, EcsAnimationLayer);
    ids.bone_attachment_spec = ECS_COMPONENT_REGISTER(w, EcsBoneAttachmentSpec);
    ids.bone_attachment = ECS_COMPONENT_REGISTER(w, EcsBoneAttachment);
    ids.point_light = ECS_COMPONENT_REGISTER(w, EcsPointLight);
    ids.spot_light = ECS_COMPONENT_REGISTER(w, EcsSpotLight);
    ids.directional_light = ECS_COMPONENT_REGISTER(w, EcsDirectionalLight);
    ids.local_light_instance = ECS_COMPONENT_REGISTER(w, EcsLocalLightInstance);
    ids.reflection_probe = ECS_COMPONENT_REGISTER(w, EcsReflectionProbe);
    ids.reflection_probe_instance = ECS_COMPONENT_REGISTER(w, EcsReflectionProbeInstance);
    ids.scene_settings = ECS_COMPONENT_REGISTER(w, EcsSceneSettings);
    ids.scene_settings_runtime = ECS_COMPONENT_REGISTER(w, EcsSceneSettingsRuntime);
    ids.post_processing = ECS_COMPONENT_REGISTER(w, EcsPostProcessing);
    ids.render_lists = ECS_COMPONENT_REGISTER(w, EcsRenderLists);
    ids.local_transform = ECS_COMPONENT_REGISTER(w, LocalTransform);
    ids.world_transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
    ids.parent = ECS_COMPONENT_REGISTER(w, EcsParent);
    ids.children = ECS_COMPONENT_REGISTER(w, EcsChildren);
    ids.entity_name = ECS_COMPONENT_REGISTER(w, EntityName);
    // These three are registered by name with a size and alignment only, because only their
    // presence or layout matters here. The same name and size appear in the `kNotCloth` and
    // optional terms below. `EcsClothRefs` has size 0.
    ids.projection_override = ecs_component_register(w, kSmallMarkerSize, 4, "EcsProjectionOverride");
    ids.procedural_pose = ecs_component_register(w, kSmallMarkerSize, 4, "EcsProceduralPose");
    ids.cloth_refs = ecs_component_register(w, 0, 0, "EcsClothRefs");
    // The world id is written last, and the filled struct is copied in whole, so `g_ids` holds
    // either the old set or the complete new one.
    ids.world = w->id;
    g_ids = ids;
    return &g_ids;
}

// Ready only when there is an asset system, the handle is valid and the asset is ready; a null
// `assets` gives 0.
b32 ecs_renderer_ref_ready(AssetSystem* assets, const BlobAssetRef* ref) {
    const u64 h = ecs_renderer_ref_handle(ref);
    return assets && ecs_renderer_handle_valid(h) && asset_is_ready(assets, h);
}

// ---------------------------------------------------------------------------------------------
// Destructors: each looks the renderer up at the time of the call and skips handles of generation 0.

static void skinned_model_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    // Without the bridge allocator nothing is freed; the pointers stay as they are.
    Allocator* a = ecs_renderer_alloc(w);
    if (!a) return;
    EcsSkinnedModel* rows = (EcsSkinnedModel*)first;
    for (u32 i = 0; i < count; ++i) {
        if (rows[i].skin_matrices) allocator_free(a, rows[i].skin_matrices);
        if (rows[i].joint_matrices) allocator_free(a, rows[i].joint_matrices);
        if (rows[i].joint_poses) allocator_free(a, rows[i].joint_poses);
        // Each pointer is cleared after its buffer is freed.
        rows[i].skin_matrices = nullptr;
        rows[i].joint_matrices = nullptr;
        rows[i].joint_poses = nullptr;
    }
}

static void model_instance_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    RendererState* r = ecs_renderer_state(w);
    if (!r) return;
    for (u32 i = 0; i < count; ++i) {
        u64 h;
        // Each row's first 8 bytes are read as the handle, stepping by the component's size.
        memcpy(&h, (u8*)first + (u64)i * sizeof(EcsModelInstance), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_destroy_model_instance(r, h);
    }
}

static void submesh_instance_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    RendererState* r = ecs_renderer_state(w);
    if (!r) return;
    for (u32 i = 0; i < count; ++i) {
        u64 h;
        memcpy(&h, (u8*)first + (u64)i * sizeof(EcsSubMeshInstance), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_destroy_submesh_instance(r, h);
    }
}

static void material_instance_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    RendererState* r = ecs_renderer_state(w);
    if (!r) return;
    for (u32 i = 0; i < count; ++i) {
        u64 h;
        memcpy(&h, (u8*)first + (u64)i * sizeof(EcsMaterialInstance), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_release_material(r, h);
    }
}

// Each nonzero child entity is deleted, then the entity array is returned to the bridge allocator.
// The row is reset to empty even when no allocator is found.
static void submesh_children_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    EcsSubMeshChildren* rows = (EcsSubMeshChildren*)first;
    for (u32 i = 0; i < count; ++i) {
        for (u32 k = 0; k < rows[i].count; ++k)
            if (rows[i].entities[k]) ecs_entity_delete(w, rows[i].entities[k]);
        Allocator* a = ecs_renderer_alloc(w);
        if (rows[i].entities && a) allocator_free(a, rows[i].entities);
        rows[i].entities = nullptr;
        rows[i].count = rows[i].capacity = 0;
    }
}

// The node children form one contiguous id range, `first` to `first + count - 1`, reserved in
// spawn_node_batch. Entities already deleted are skipped.
static void model_node_children_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    const EcsModelNodeChildren* rows = (const EcsModelNodeChildren*)first;
    for (u32 i = 0; i < count; ++i)
        for (u32 k = 0; k < rows[i].count; ++k) {
            const EcsEntity e = rows[i].first + k;
            if (ecs_entity_is_alive(w, e)) ecs_entity_delete(w, e);
        }
}

// Only layers that hold an allocator have buffers to free.
static void animation_layer_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld*) {
    EcsAnimationLayer* rows = (EcsAnimationLayer*)first;
    for (u32 i = 0; i < count; ++i)
        if (rows[i].allocator) animation_layer_buffers_free(&rows[i]);
}

// ---------------------------------------------------------------------------------------------
// Set-up

RendererState* ecs_renderer_init(EcsWorld* w, const RendererInitDesc* desc) {
    // The renderer is created first and published under the name `RendererState`. The resource is
    // found or registered, so calling init again repoints it.
    RendererState* r = renderer_init(desc);

    i32 state_id = ecs_resource_find(w, "RendererState");
    if (!state_id) state_id = ecs_resource_register(w, "RendererState");
    ecs_resource_set(w, state_id, r);

    // The allocator resource is zeroed before `ecs_owned_allocator` builds the bridge heap inside
    // it, with `ECS_RENDERER_ALLOC_RESERVE`.
    i32 alloc_id = ecs_resource_ensure(w, (u32)sizeof(Allocator), 8, "EcsRendererAlloc");
    Allocator* alloc = (Allocator*)ecs_resource_get_or_alloc(w, alloc_id);
    memset(alloc, 0, sizeof *alloc);
    ecs_owned_allocator(alloc, w, (u32)alloc_id, ECS_RENDERER_ALLOC_RESERVE);

    // The render-lists resource is allocated with 16-byte alignment, then given its allocator and
    // queries by ecs_render_lists_init.
    i32 lists_id = ecs_resource_ensure(w, (u32)sizeof(EcsRenderListsResource), 16, "EcsRenderListsResource");
    EcsRenderListsResource* lists = (EcsRenderListsResource*)ecs_resource_get_or_alloc(w, lists_id);
    ecs_render_lists_init(w, lists_id, lists);

    // The reflection-probe lists resource starts zeroed.
    i32 probe_lists_id = ecs_resource_ensure(w, (u32)sizeof(EcsReflectionProbeLists), 4, "EcsReflectionProbeLists");
    memset(ecs_resource_get_or_alloc(w, probe_lists_id), 0, sizeof(EcsReflectionProbeLists));

    // This call also caches the ids for this world before any system asks for them. The
    // destructors are attached here, so components removed later release their renderer handles
    // and heap buffers.
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    ecs_component_set_dtor(w, ids->skinned_model, skinned_model_dtor);
    ecs_component_set_dtor(w, ids->model_instance, model_instance_dtor);
    ecs_component_set_dtor(w, ids->submesh_instance, submesh_instance_dtor);
    ecs_component_set_dtor(w, ids->local_light_instance, ecs_renderer_local_light_dtor);
    ecs_component_set_dtor(w, ids->reflection_probe_instance, ecs_renderer_probe_dtor);
    ecs_component_set_dtor(w, ids->material_instance, material_instance_dtor);
    ecs_component_set_dtor(w, ids->submesh_children, submesh_children_dtor);
    ecs_component_set_dtor(w, ids->model_node_children, model_node_children_dtor);
    ecs_component_set_dtor(w, ids->animation_layer, animation_layer_dtor);
    ecs_component_set_dtor(w, ids->scene_settings_runtime, ecs_renderer_scene_runtime_dtor);
    return r;
}

// ---------------------------------------------------------------------------------------------
// The two system lists

#define R_(T) ECS_TERM(T, ECS_ACCESS_READ, ECS_TERM_REQUIRED)
// Read-write, required.
#define RW_(T) ECS_TERM(T, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)
// Excludes entities that have the component; no column is read.
#define NOT_(T) ECS_TERM(T, ECS_ACCESS_NONE, ECS_TERM_NOT)
// Read, optional; the column is null when the archetype lacks the component.
#define OPT_(T) ECS_TERM(T, ECS_ACCESS_READ, ECS_TERM_OPTIONAL)
// Name-only exclusion with size 0: systems using it skip entities that carry `EcsClothRefs`.
static const EcsTerm kNotCloth = {0, 0, "EcsClothRefs", ECS_ACCESS_NONE, ECS_TERM_NOT, 0};
// The size and alignment match the registration in ecs_renderer_ids.
static const EcsTerm kOptProceduralPose = {kSmallMarkerSize, 4, "EcsProceduralPose", ECS_ACCESS_READ, ECS_TERM_OPTIONAL, 0};
static const EcsTerm kOptProjectionOverride = {kSmallMarkerSize, 4, "EcsProjectionOverride", ECS_ACCESS_READ, ECS_TERM_OPTIONAL, 0};

// Component terms come first in a system's term list, followed by the singletons that exist in the
// world, paired with their access modes by index.
struct EcsRendererSystemDef {
    EcsSystemFn body;
    i32 mode;
    const char* name;
    // At most 8 component terms plus 3 singletons stays within the 12 slots per system in
    // `g_terms_first` and `g_terms_second`.
    EcsTerm terms[8];  // component terms
    i32 term_count;
    const char* resources[3];  // singletons, in order
    u8 access[3];
    i32 resource_count;
};

// Shorthand for the singleton access modes in the tables below.
enum { RW = ECS_ACCESS_READ_WRITE, RD = ECS_ACCESS_READ };

// Queued in this array order on every call of ecs_renderer_systems_first.
static const EcsRendererSystemDef kFirst[] = {
    {resolve_model_refs_system, ECS_MODE_SINGLE, "resolve_model_refs_system",
     {R_(EcsModelRef), R_(WorldTransform), R_(EcsVisibility), NOT_(EcsModel), kNotCloth}, 5,
     {"RendererState", "AssetSystem", "EcsRendererAlloc"}, {RW, RD, RW}, 3},
    {spawn_submesh_entities, ECS_MODE_SINGLE, "spawn_submesh_entities",
     {R_(EcsModel), R_(EcsModelRef), NOT_(EcsSubMeshSpawned)}, 3, {"AssetSystem"}, {RD}, 1},
    {spawn_model_node_entities, ECS_MODE_SINGLE, "spawn_model_node_entities",
     {R_(EcsModelRef), R_(WorldTransform), NOT_(EcsModelNodeChildren)}, 3, {"AssetSystem"}, {RD}, 1},
    {ensure_submesh_children, ECS_MODE_SINGLE, "ensure_submesh_children",
     {R_(EcsSubMeshSpawned), NOT_(EcsSubMeshChildren)}, 2, {"EcsRendererAlloc"}, {RW}, 1},
    // The asset system is read to bound slots by the model's submesh count.
    {register_submesh_children, ECS_MODE_SINGLE, "register_submesh_children",
     {R_(EcsSubMesh), NOT_(EcsSubMeshRegistered)}, 2, {"EcsRendererAlloc", "AssetSystem"}, {RW, RD}, 2},
    {release_unreferenced_models_system, ECS_MODE_SINGLE, "release_unreferenced_models_system",
     {R_(EcsModel), NOT_(EcsModelRef), kNotCloth}, 3, {}, {}, 0},
    {sync_model_refs_system, ECS_MODE_SINGLE, "sync_model_refs_system",
     {RW_(EcsModelRef), R_(EcsModel), OPT_(EcsModelInstance), kNotCloth}, 4, {"RendererState", "AssetSystem"}, {RW, RD}, 2},
    {sync_dirty_material_assets, ECS_MODE_SINGLE, "sync_dirty_material_assets", {}, 0, {"RendererState", "AssetSystem"}, {RW, RD}, 2},
    {sync_material_system, ECS_MODE_SINGLE, "sync_material_system", {R_(EcsMaterial)}, 1, {"RendererState", "AssetSystem"}, {RW, RD}, 2},
    {sync_material_instance_system, ECS_MODE_SINGLE, "sync_material_instance_system", {R_(EcsMaterialInstance)}, 1,
     {"RendererState"}, {RW}, 1},
    {sync_submesh_visibility, ECS_MODE_SINGLE, "sync_submesh_visibility",
     {R_(EcsSubMesh), R_(EcsVisibility), NOT_(EcsSubMeshOrphan)}, 3, {"RendererState"}, {RW}, 1},
    {sync_submesh_slot_transforms, ECS_MODE_SINGLE, "sync_submesh_slot_transforms",
     {R_(EcsSubMesh), R_(WorldTransform), R_(LocalTransform), OPT_(EcsParent), OPT_(EcsSubMeshOwnTransform),
      NOT_(EcsSubMeshOrphan)},
     6, {"RendererState"}, {RW}, 1},
    {resolve_animation_refs_system, ECS_MODE_SINGLE, "resolve_animation_refs_system",
     {R_(EcsAnimationRef), NOT_(EcsAnimationLayer)}, 2, {"AssetSystem", "EcsRendererAlloc"}, {RD, RW}, 2},
    {resolve_bone_attachment_system, ECS_MODE_SINGLE, "resolve_bone_attachment_system",
     {R_(EcsBoneAttachmentSpec), R_(EcsParent)}, 2, {"AssetSystem"}, {RD}, 1},
    {ensure_animation_buffers_system, ECS_MODE_SINGLE, "ensure_animation_buffers_system",
     {RW_(EcsAnimationLayer), R_(EcsSkinnedModel)}, 2, {"EcsRendererAlloc"}, {RW}, 1},
    {animation_pose_system, ECS_MODE_WIDE, "animation_pose_system", {RW_(EcsSkinnedModel), RW_(EcsAnimationLayer)}, 2, {}, {}, 0},
};

// Queued in this array order on every call of ecs_renderer_systems_second.
static const EcsRendererSystemDef kSecond[] = {
    {animation_skinning_system, ECS_MODE_WIDE, "animation_skinning_system",
     {RW_(EcsSkinnedModel), OPT_(EcsAnimationLayer), kOptProceduralPose, R_(EcsModelRef), OPT_(EcsModelInstance)}, 5,
     {"AssetSystem", "RendererState"}, {RD, RW}, 2},
    {sync_model_instances_system, ECS_MODE_WIDE, "sync_model_instances_system",
     {R_(EcsModelInstance), R_(WorldTransform), R_(EcsVisibility)}, 3, {"RendererState"}, {RW}, 1},
    {sync_submesh_instances_system, ECS_MODE_CLAIMED, "sync_submesh_instances_system",
     {R_(EcsSubMeshInstance), R_(WorldTransform), R_(EcsVisibility)}, 3, {"RendererState"}, {RW}, 1},
    {sync_model_bones_system, ECS_MODE_WIDE, "sync_model_bones_system", {R_(EcsModelInstance), R_(EcsSkinnedModel)}, 2,
     {"RendererState"}, {RW}, 1},
    {sync_model_bone_attachments_system, ECS_MODE_WIDE, "sync_model_bone_attachments_system",
     {R_(EcsModelInstance), R_(EcsSkinnedModel), R_(WorldTransform)}, 3, {"RendererState"}, {RW}, 1},
    {sync_point_lights_system, ECS_MODE_SINGLE, "sync_point_lights_system",
     {R_(EcsPointLight), R_(WorldTransform), NOT_(EcsSpotLight)}, 3, {"RendererState"}, {RW}, 1},
    {sync_spot_lights_system, ECS_MODE_SINGLE, "sync_spot_lights_system", {R_(EcsSpotLight), R_(WorldTransform)}, 2,
     {"RendererState"}, {RW}, 1},
    {sync_directional_lights_system, ECS_MODE_SINGLE, "sync_directional_lights_system",
     {R_(EcsDirectionalLight), R_(WorldTransform)}, 2, {"RendererState"}, {RW}, 1},
    {sync_scene_settings_system, ECS_MODE_SINGLE, "sync_scene_settings_system", {R_(EcsSceneSettings)}, 1,
     {"RendererState", "AssetSystem"}, {RW, RD}, 2},
    {sync_static_shadow_submesh_system, ECS_MODE_SINGLE, "sync_static_shadow_submesh_system",
     {R_(EcsStaticShadow), R_(EcsSubMeshInstance)}, 2, {"RendererState"}, {RW}, 1},
    {sync_static_shadow_model_system, ECS_MODE_SINGLE, "sync_static_shadow_model_system",
     {R_(EcsStaticShadow), R_(EcsModelInstance)}, 2, {"RendererState"}, {RW}, 1},
    {sync_projection_override_submesh_system, ECS_MODE_SINGLE, "sync_projection_override_submesh_system",
     {R_(EcsSubMeshInstance), kOptProjectionOverride}, 2, {"RendererState"}, {RW}, 1},
    {sync_projection_override_model_system, ECS_MODE_SINGLE, "sync_projection_override_model_system",
     {R_(EcsModelInstance), kOptProjectionOverride}, 2, {"RendererState"}, {RW}, 1},
    {sync_post_processing_system, ECS_MODE_SINGLE, "sync_post_processing_system", {R_(EcsPostProcessing)}, 1,
     {"RendererState"}, {RW}, 1},
    {ecs_render_lists_system, ECS_MODE_SINGLE, "ecs_render_lists_system", {}, 0, {"EcsRenderListsResource", "RendererState"},
     {RW, RD}, 2},
    {sync_reflection_probes_system, ECS_MODE_SINGLE, "sync_reflection_probes_system",
     {R_(EcsReflectionProbe), R_(WorldTransform)}, 2, {"RendererState"}, {RW}, 1},
    {sync_reflection_probe_lists_system, ECS_MODE_SINGLE, "sync_reflection_probe_lists_system", {}, 0,
     {"EcsRenderListsResource", "EcsReflectionProbeLists", "RendererState"}, {RD, RW, RW}, 3},
};
#undef R_
#undef RW_
#undef NOT_
#undef OPT_

// Entry counts of the two tables; these size the term and cache arrays.
enum { ECS_RENDERER_FIRST_COUNT = KX_ARRAY_COUNT(kFirst), ECS_RENDERER_SECOND_COUNT = KX_ARRAY_COUNT(kSecond) };

// Term lists live as long as the systems (queries keep the type names).
static EcsTerm g_terms_first[ECS_RENDERER_FIRST_COUNT][12];
// Registered systems keep pointers into these arrays, so the arrays are static.
static EcsTerm g_terms_second[ECS_RENDERER_SECOND_COUNT][12];
// One cache per system, in the same packed form as elsewhere: world id high, system index low.
static u64 g_cached_first[ECS_RENDERER_FIRST_COUNT];
static u64 g_cached_second[ECS_RENDERER_SECOND_COUNT];

// Registers each definition once per world and enqueues every registered one on every call.
static void ecs_renderer_queue(EcsWorld* w, const EcsRendererSystemDef* defs, u32 n, EcsTerm (*terms)[12], u64* cached) {
    for (u32 s = 0; s < n; ++s) {
        const EcsRendererSystemDef* def = &defs[s];
        // A cache from another world, or one never filled, leads to registration.
        if ((u32)(cached[s] >> 32) != w->id) {
            // A singleton the world lacks (no asset system in a headless run) is not declared: a
            // system naming a missing singleton would never run. Bodies do without it.
            i32 count = 0;
            // Component terms keep their table order, so a body's column indexes match its
            // definition.
            for (i32 c = 0; c < def->term_count; ++c) terms[s][count++] = def->terms[c];
            i32 declared = 0;
            for (i32 r = 0; r < def->resource_count; ++r) {
                // A missing singleton is left out of the term list.
                if (!ecs_resource_find(w, def->resources[r])) continue;
                terms[s][count++] = ECS_SINGLETON_TERM(def->resources[r], def->access[r]);
                ++declared;
            }
            // A resources-only system whose singletons are all missing has nothing to work on.
            if (def->term_count == 0 && declared < def->resource_count) continue;
            EcsSystem* sys = ecs_system_register(w, def->body, terms[s], count, def->mode, 0, def->name);
            // The cache is written only after a successful registration.
            cached[s] = (u64)w->id << 32 | sys->index;
        }
        // Every registered system is enqueued again on each call.
        ecs_system_enqueue(w, (u32)cached[s]);
    }
}

// The component ids are cached for the world here, on the main lane, before any system asks.
void ecs_renderer_systems_first(EcsWorld* w) {
    // Only the main thread registers and queues; other threads return at once.
    if (!is_main_thread()) return;
    ecs_renderer_ids(w);
    ecs_renderer_queue(w, kFirst, ECS_RENDERER_FIRST_COUNT, g_terms_first, g_cached_first);
}
void ecs_renderer_systems_second(EcsWorld* w) {
    if (!is_main_thread()) return;
    ecs_renderer_ids(w);
    ecs_renderer_queue(w, kSecond, ECS_RENDERER_SECOND_COUNT, g_terms_second, g_cached_second);
}

// ---------------------------------------------------------------------------------------------
// Node entities

struct NodeBatchItem {
    // The model entity that becomes the parent of the nodes.
    EcsEntity entity;
    // The model's blob, which supplies the node array.
    const ModelBlobAsset* blob;
    // The model's world transform at spawn time; node world transforms are derived from it.
    WorldTransform world;
};

// Returns the node array and writes its length to `count`.
static const ModelNodeBlobAsset* model_nodes(const ModelBlobAsset* blob, u32* count) {
    return (const ModelNodeBlobAsset*)blob_ptr_get(&blob->nodes, "ModelNodeBlobAsset", (u32)sizeof(ModelNodeBlobAsset), count);
}

// Rotation is the parent's rotation times the node's. Scale is multiplied component-wise. Position
// is the parent's position plus the node offset, scaled by the parent's scale and turned by the
// normalised parent rotation. For example, parent at (1,0,0) with scale 2 and identity rotation,
// and a node at (0,1,0), gives (1,2,0). A zero-length parent rotation leaves the position at the
// parent's.
static WorldTransform node_world(const WorldTransform* parent, const ModelNodeBlobAsset* node) {
    WorldTransform out;
    out.rotation = quat_mul(parent->rotation, node->model_rotation);
    out.scale = v3{parent->scale.x * node->model_scale.x, parent->scale.y * node->model_scale.y, parent->scale.z * node->model_scale.z};
    out.position = parent->position;
    const f32 len = quat_length(parent->rotation);
    if (len > 0.0f) {
        const quat q = {parent->rotation.x / len, parent->rotation.y / len, parent->rotation.z / len, parent->rotation.w / len};
        const v3 scaled = {parent->scale.x * node->model_position.x, parent->scale.y * node->model_position.y,
                           parent->scale.z * node->model_position.z};
        const v3 turned = quat_rotate(q, scaled);
        out.position = v3{parent->position.x + turned.x, parent->position.y + turned.y, parent->position.z + turned.z};
    }
    return out;
}

// Spawns the node entities of a batch of model entities as one block and names them on each model
// entity with EcsModelNodeChildren.
static void spawn_node_batch(EcsWorld* w, const NodeBatchItem* items, u32 n) {
    // An empty batch spawns nothing and sets nothing.
    if (!n) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    // Scratch arrays come from the lane allocator.
    Allocator* scratch = ecs_lane_allocator(w);
    u32 total = 0;
    for (u32 i = 0; i < n; ++i) {
        u32 count = 0;
        const ModelNodeBlobAsset* nodes = model_nodes(items[i].blob, &count);
        // Nodes with either of the two low flag bits set get no entity. The count here must match
        // the fill loop below.
        for (u32 k = 0; k < count; ++k) total += (nodes[k].flags & 3u) == 0;
    }
    // Reserves `total` consecutive entity ids; `first` is 0 when there are no nodes.
    const u64 first = total ? ecs_entity_reserve(w, total) : 0;
    EcsModelNodeChildren* children = (EcsModelNodeChildren*)allocator_alloc(scratch, sizeof(EcsModelNodeChildren) * n, 16, 1);
    EcsEntity* models = (EcsEntity*)allocator_alloc(scratch, sizeof(EcsEntity) * n, 16, 0);
    if (total) {
        EcsModelNode* index = (EcsModelNode*)allocator_alloc(scratch, sizeof(EcsModelNode) * total, 16, 0);
        EcsParent* parents = (EcsParent*)allocator_alloc(scratch, sizeof(EcsParent) * total, 16, 0);
        LocalTransform* locals = (LocalTransform*)allocator_alloc(scratch, sizeof(LocalTransform) * total, 16, 0);
        WorldTransform* worlds = (WorldTransform*)allocator_alloc(scratch, sizeof(WorldTransform) * total, 16, 0);
        EntityName* names = (EntityName*)allocator_alloc(scratch, sizeof(EntityName) * total, 16, 1);
        u32 at = 0;
        for (u32 i = 0; i < n; ++i) {
            u32 count = 0;
            const ModelNodeBlobAsset* nodes = model_nodes(items[i].blob, &count);
            for (u32 k = 0; k < count; ++k) {
                const ModelNodeBlobAsset* node = &nodes[k];
                // Same filter as the count above, so `at` ends at `total`.
                if (node->flags & 3u) continue;
                // The node's index in the blob array, counting the nodes that were skipped.
                index[at].index = k;
                parents[at].parent = items[i].entity;
                locals[at] = LocalTransform{node->model_position, node->model_rotation, node->model_scale};
                // World transforms are filled from the model's world transform at spawn time, not
                // left for a later pass.
                worlds[at] = node_world(&items[i].world, node);
                const String name = blob_string_get(&node->name);
                // Names are cut to 63 bytes.
                if (name.len) fixed_string64_set_len(&names[at].name, name.value, name.len > 63 ? 63 : name.len);
                ++at;
            }
        }
        const EcsSpawnColumn columns[5] = {
            {ids->model_node, index, 0, nullptr, nullptr},  {ids->parent, parents, 0, nullptr, nullptr},
            {ids->local_transform, locals, 0, nullptr, nullptr}, {ids->world_transform, worlds, 0, nullptr, nullptr},
            {ids->entity_name, names, 0, nullptr, nullptr},
        };
        // Spawns all nodes of the batch into the reserved range starting at `first`.
        const EcsSpawnDesc d = {first, total, columns, 5};
        ecs_spawn(w, &d);
    }
    // A second walk gives each model its share of the range, in spawn order. For example, models
    // with 3 and 2 kept nodes get `first` and `first + 3`.
    u64 next = first;
    for (u32 i = 0; i < n; ++i) {
        u32 count = 0, mine = 0;
        const ModelNodeBlobAsset* nodes = model_nodes(items[i].blob, &count);
        for (u32 k = 0; k < count; ++k) mine += (nodes[k].flags & 3u) == 0;
        models[i] = items[i].entity;
        // A model with no kept nodes records 0 as its first node.
        children[i].first = mine ? next : 0;
        children[i].count = mine;
        next += mine;
    }
    const EcsSetBlockColumn column = {ids->model_node_children, children};
    const EcsSetBlockDesc d = {models, n, &column, 1};
    // Every model in the batch gets `EcsModelNodeChildren`, even with a count of 0. This takes it
    // out of the spawning query, so it is not processed twice.
    ecs_set_block(w, &d);
}

// Rows whose model asset is not ready, or has no blob, are left out of this run. They keep
// matching the query and are tried again on the next run.
void spawn_model_node_entities(EcsIter* it) {
    EcsWorld* w = it->world;
    AssetSystem* assets = ecs_renderer_assets(w);
    if (!assets) return;
    const EcsModelRef* refs = (const EcsModelRef*)ecs_iter_column(it, 0);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 1);
    // Sized for every row, since any of them may be ready.
    NodeBatchItem* items = (NodeBatchItem*)allocator_alloc(ecs_lane_allocator(w), sizeof(NodeBatchItem) * it->count, 16, 0);
    u32 n = 0;
    for (u32 row = 0; row < it->count; ++row) {
        const BlobAssetRef ref = ecs_renderer_ref_copy(&refs[row].model);
        if (!ecs_renderer_ref_ready(assets, &ref)) continue;
        const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_blob(assets, ref.handle);
        if (!blob) continue;
        items[n++] = NodeBatchItem{it->entities[row], blob, worlds[row]};
    }
    spawn_node_batch(w, items, n);
}

// ---------------------------------------------------------------------------------------------
// Spawning one renderable entity

EcsEntity ecs_renderer_spawn(EcsWorld* w, RendererState* r, const EcsRendererSpawnDesc* desc) {
    // Counts how many of the three handles are valid; exactly one must be.
    const u32 set = (u32)ecs_renderer_handle_valid(desc->submesh) + (u32)ecs_renderer_handle_valid(desc->model) +
                    (u32)ecs_renderer_handle_valid(desc->model_asset.handle);
    KX_ASSERTF(set == 1, "assert triggered: ecs_renderer_spawn: set exactly one of submesh/model/model_asset%", fa_cstr(""));
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsEntity e = ecs_entity_new(w);
    // Local and world transforms are identical at spawn, since the new entity has no parent.
    const LocalTransform local = {desc->transform.position, desc->transform.rotation, desc->transform.scale};
    const WorldTransform world = {desc->transform.position, desc->transform.rotation, desc->transform.scale};
    ecs_set(w, e, ids->local_transform, &local);
    ecs_set(w, e, ids->world_transform, &world);
    // The first field is 1 unless the entity starts hidden.
    const EcsVisibility visibility = {desc->hidden ? 0u : 1u, desc->casts_shadow, desc->sort_priority};
    ecs_set(w, e, ids->visibility, &visibility);
    if (desc->name) {
        EntityName name = {};
        fixed_string64_set(&name.name, desc->name);
        ecs_set(w, e, ids->entity_name, &name);
    }
    if (desc->static_shadow) {
        const EcsStaticShadow tag = {};
        ecs_set(w, e, ids->static_shadow, &tag);
    }
    // Model-asset path: the `EcsModelRef` is set at once. If the asset is already ready, the node
    // entities are spawned right away, and `EcsModelNodeChildren` keeps spawn_model_node_entities
    // from spawning them again. Otherwise that system spawns them later.
    if (ecs_renderer_handle_valid(desc->model_asset.handle)) {
        EcsModelRef ref = {};
        ref.model = desc->model_asset;
        ecs_set(w, e, ids->model_ref, &ref);
        AssetSystem* assets = ecs_renderer_assets(w);
        if (assets && asset_is_ready(assets, desc->model_asset.handle)) {
            const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_blob(assets, desc->model_asset.handle);
            if (blob) {
                const NodeBatchItem item = {e, blob, world};
                spawn_node_batch(w, &item, 1);
            }
        }
    } else if (ecs_renderer_handle_valid(desc->submesh)) {
        // Submesh path: the renderer instance is created now, at the spawn transform, and its
        // handle is stored in `EcsSubMeshInstance`.
        SubmeshInstanceDesc d = {};
        d.submesh = desc->submesh;
        d.material = desc->material;
        d.transform = world;
        d.casts_shadow = desc->casts_shadow;
        d.static_shadow = desc->static_shadow;
        d.sort_priority = desc->sort_priority;
        const EcsSubMeshInstance instance = {renderer_create_submesh_instance(r, &d)};
        ecs_set(w, e, ids->submesh_instance, &instance);
    } else {
        // Model path: the instance is made by `model_instantiate`, and its handle is stored in
        // `EcsModelInstance`.
        ModelInstanceDesc d = {};
        d.model = desc->model;
        d.transform = world;
        d.casts_shadow = desc->casts_shadow;
        d.static_shadow = desc->static_shadow;
        d.sort_priority = desc->sort_priority;
        const EcsModelInstance instance = {model_instantiate(r, &d)};
        ecs_set(w, e, ids->model_instance, &instance);
    }
    return e;
}

// ---------------------------------------------------------------------------------------------
// Submesh entities and their lists

static u32 model_submesh_count(const ModelBlobAsset* blob) {
    // Slots run over all meshes in order, so the slot count is the sum of their submesh counts.
    u32 mesh_count = 0, total = 0;
    const MeshBlobAsset* meshes = BLOB_ARRAY_GET(MeshBlobAsset, &blob->meshes, &mesh_count);
    for (u32 m = 0; m < mesh_count; ++m) {
        u32 k = 0;
        BLOB_ARRAY_GET(SubMeshBlobAsset, &meshes[m].submeshes, &k);
        total += k;
    }
    return total;
}

// The name of the submesh at `slot`, counting over the meshes in order; empty past the end.
static String model_submesh_name(const ModelBlobAsset* blob, u32 slot) {
    u32 mesh_count = 0;
    const MeshBlobAsset* meshes = BLOB_ARRAY_GET(MeshBlobAsset, &blob->meshes, &mesh_count);
    for (u32 m = 0; m < mesh_count; ++m) {
        u32 k = 0;
        const SubMeshBlobAsset* subs = BLOB_ARRAY_GET(SubMeshBlobAsset, &meshes[m].submeshes, &k);
        // For example, with meshes of 2 and 3 submeshes, slot 3 becomes submesh 1 of the second
        // mesh.
        if (slot < k) return blob_string_get(&subs[slot].name);
        slot -= k;
    }
    return String{nullptr, 0};
}

// `models` and `blobs` are parallel arrays of length `model_count`; `total` is the sum of their
// submesh counts.
struct SubmeshGroup {
    u32 total;
    u32 model_count;
    EcsEntity* models;
    const ModelBlobAsset** blobs;
};

// Spawns one entity per submesh slot of every model in the group. Each entity is parented to its
// model and has an identity local transform. A tagged group also gets the extra tag column.
static void spawn_submesh_group(EcsWorld* w, const SubmeshGroup* g, b32 tagged, u64 tag_id) {
    if (!g->total) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    Allocator* scratch = ecs_lane_allocator(w);
    EcsSubMesh* subs = (EcsSubMesh*)allocator_alloc(scratch, sizeof(EcsSubMesh) * g->total, 16, 1);
    EcsParent* parents = (EcsParent*)allocator_alloc(scratch, sizeof(EcsParent) * g->total, 16, 0);
    LocalTransform* locals = (LocalTransform*)allocator_alloc(scratch, sizeof(LocalTransform) * g->total, 16, 0);
    EntityName* names = (EntityName*)allocator_alloc(scratch, sizeof(EntityName) * g->total, 16, 1);
    u32 at = 0;
    for (u32 i = 0; i < g->model_count; ++i) {
        const u32 count = model_submesh_count(g->blobs[i]);
        // `at` runs across all models in the group and ends at `g->total`.
        for (u32 slot = 0; slot < count; ++slot, ++at) {
            subs[at].model = g->models[i];
            subs[at].slot = slot;
            const String name = model_submesh_name(g->blobs[i], slot);
            // Names are cut to 63 bytes; unnamed submeshes get "submesh". `EntityName` repeats the
            // same text.
            if (name.len) fixed_string64_set_len(&subs[at].name, name.value, name.len > 63 ? 63 : name.len);
            else fixed_string64_set(&subs[at].name, "submesh");
            names[at].name = subs[at].name;
            parents[at].parent = g->models[i];
            locals[at] = LocalTransform{v3{0, 0, 0}, quat_identity(), v3{1, 1, 1}};
        }
    }
    // The data for the tag column.
    static const u8 kZeroTag[16] = {};
    const EcsSpawnColumn columns[5] = {
        {ids->submesh, subs, 0, nullptr, nullptr},           {ids->parent, parents, 0, nullptr, nullptr},
        {ids->local_transform, locals, 0, nullptr, nullptr}, {ids->entity_name, names, 0, nullptr, nullptr},
        {tag_id, kZeroTag, 1, nullptr, nullptr},
    };
    // With `tagged` at 0, the fifth column is left out, so the tag is not added.
    const EcsSpawnDesc d = {0, g->total, columns, tagged ? 5u : 4u};
    ecs_spawn(w, &d);
}

// Spawns submesh entities for models whose asset is ready. Models found to carry the tag component
// go in a separate group that gets the tag as well. Every processed model is then marked with
// `EcsSubMeshSpawned`.
void spawn_submesh_entities(EcsIter* it) {
    EcsWorld* w = it->world;
    AssetSystem* assets = ecs_renderer_assets(w);
    if (!assets) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    // The tag component is found by name hash; 0 means it is not registered, and every model then
    // goes into the untagged group.
    const u64 tag_id = ecs_component_find_by_hash(w, fnv1a32_cstr("SceneEntityTag"));
    const EcsModelRef* refs = (const EcsModelRef*)ecs_iter_column(it, 1);
    Allocator* scratch = ecs_lane_allocator(w);
    EcsEntity* processed = (EcsEntity*)allocator_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
    SubmeshGroup groups[2] = {};
    for (u32 g = 0; g < 2; ++g) {
        groups[g].models = (EcsEntity*)allocator_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
        groups[g].blobs = (const ModelBlobAsset**)allocator_alloc(scratch, sizeof(void*) * it->count, 16, 0);
    }
    u32 n = 0;
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity e = it->entities[row];
        const BlobAssetRef ref = ecs_renderer_ref_copy(&refs[row].model);
        if (!ecs_renderer_ref_ready(assets, &ref)) continue;
        const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_blob(assets, ref.handle);
        if (!blob) continue;
        processed[n++] = e;
        // Such a model is marked spawned but gets no submesh entities.
        if (ecs_has(w, e, ids->submesh_instance)) continue;  // drawn as one plain submesh instance
        // Group 1 holds models carrying the tag; group 0 holds the rest.
        SubmeshGroup* g = &groups[tag_id && ecs_has(w, e, tag_id) ? 1 : 0];
        g->models[g->model_count] = e;
        g->blobs[g->model_count++] = blob;
        g->total += model_submesh_count(blob);
    }
    // Each group is spawned as one batch; an empty group does nothing.
    spawn_submesh_group(w, &groups[0], 0, 0);
    spawn_submesh_group(w, &groups[1], 1, tag_id);
    // With no ready rows nothing is marked, so the rows stay in the query for the next run.
    if (!n) return;
    u8* tags = (u8*)allocator_alloc(scratch, n, 16, 1);
    const EcsSetBlockColumn column = {ids->submesh_spawned, tags};
    const EcsSetBlockDesc d = {processed, n, &column, 1};
    // Every processed row is marked, including those drawn as a single submesh instance.
    ecs_set_block(w, &d);
}

// Gives each spawned model without a list a submesh-children list with room for 8 entities, taken
// from the bridge heap.
void ensure_submesh_children(EcsIter* it) {
    EcsWorld* w = it->world;
    Allocator* a = ecs_renderer_alloc(w);
    if (!a || !it->count) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    Allocator* scratch = ecs_lane_allocator(w);
    EcsSubMeshChildren* lists = (EcsSubMeshChildren*)allocator_alloc(scratch, sizeof(EcsSubMeshChildren) * it->count, 16, 1);
    EcsEntity* entities = (EcsEntity*)allocator_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
    u32 n = 0;
    for (u32 row = 0; row < it->count; ++row) {
        // If a row's allocation fails, the row is skipped and keeps matching the query, so it is
        // tried again on the next run.
        EcsEntity* storage = (EcsEntity*)allocator_alloc(a, sizeof(EcsEntity) * 8, 16, 1);
        if (!storage) {
            LOG_ERROR("renderer", "ensure_submesh_children: the bridge heap is exhausted (raise bridge_alloc_reserved)%", fa_cstr(""));
            continue;
        }
        lists[n].capacity = 8;
        lists[n].entities = storage;
        // The list keeps its allocator, so submesh_children_grow can reallocate it.
        lists[n].allocator = a;
        entities[n++] = it->entities[row];
    }
    const EcsSetBlockColumn column = {ids->submesh_children, lists};
    const EcsSetBlockDesc d = {entities, n, &column, 1};
    if (n) ecs_set_block(w, &d);
}

// Grows a submesh list to hold `count` entries (zeroing the new ones); 0 when the heap is exhausted.
static b32 submesh_children_grow(EcsSubMeshChildren* list, u32 count) {
    // Lists only grow; a smaller count leaves them unchanged.
    if (count <= list->count) return 1;
    if (count > list->capacity) {
        // Capacity doubles from its current value (8 when empty) until it fits. For example,
        // capacity 8 and count 20 gives 16, then 32.
        u32 capacity = list->capacity ? list->capacity * 2 : 8;
        while (capacity < count) capacity *= 2;
        EcsEntity* grown = (EcsEntity*)allocator_realloc(list->allocator, list->entities, sizeof(EcsEntity) * capacity, 1);
        if (!grown) return 0;
        list->entities = grown;
        list->capacity = capacity;
    }
    // New entries are zero, so slots no one has registered read as empty, and
    // submesh_children_dtor skips them.
    memset(list->entities + list->count, 0, sizeof(EcsEntity) * (count - list->count));
    list->count = count;
    return 1;
}

// Records each submesh entity in its model's list at its slot index, then tags it
// `EcsSubMeshRegistered`. Rows that cannot be recorded yet stay untagged and are tried again on
// the next run.
void register_submesh_children(EcsIter* it) {
    EcsWorld* w = it->world;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    AssetSystem* assets = ecs_renderer_assets(w);
    const EcsSubMesh* subs = (const EcsSubMesh*)ecs_iter_column(it, 0);
    Allocator* scratch = ecs_lane_allocator(w);
    EcsEntity* stored = (EcsEntity*)allocator_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
    u32 n = 0;
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity model = subs[row].model;
        // A missing or dead model leaves the row untagged, so it is retried.
        if (!model || !ecs_entity_is_alive(w, model)) continue;
        EcsSubMeshChildren* list = (EcsSubMeshChildren*)ecs_get(w, model, ids->submesh_children);
        // The list comes from ensure_submesh_children; until it exists the row waits.
        if (!list) continue;
        // The slot comes from scene data: one past the model's submeshes would grow the list
        // without bound (and 0xFFFFFFFF would wrap), so such a slot is refused once.
        const EcsModelRef* ref = (const EcsModelRef*)ecs_get(w, model, ids->model_ref);
        if (!ref) continue;
        const BlobAssetRef model_ref = ecs_renderer_ref_copy(&ref->model);
        const ModelBlobAsset* blob =
            ecs_renderer_ref_ready(assets, &model_ref) ? (const ModelBlobAsset*)asset_get_blob(assets, model_ref.handle) : nullptr;
        if (!blob) continue;  // tried again once the model is resident
        const u32 submeshes = model_submesh_count(blob);
        // An out-of-range slot is logged once and tagged as registered, so it is not retried and
        // never grows the list.
        if (subs[row].slot >= submeshes) {
            LOG_ERROR("renderer", "register_submesh_children: entity % names slot % of a model with % submeshes; ignored",
                      fa_u64(it->entities[row]), fa_u32(subs[row].slot), fa_u32(submeshes));
            stored[n++] = it->entities[row];
            continue;
        }
        // The model's list is marked changed before it is grown and written.
        ecs_mark_changed(w, model, ids->submesh_children);
        // When the heap is exhausted the row stays untagged and is tried again on the next run.
        if (!submesh_children_grow(list, subs[row].slot + 1)) {
            LOG_ERROR("renderer", "register_submesh_children: the bridge heap is exhausted (raise bridge_alloc_reserved)%", fa_cstr(""));
            continue;
        }
        // A later entity with the same slot overwrites the earlier one in the list.
        list->entities[subs[row].slot] = it->entities[row];
        stored[n++] = it->entities[row];
    }
    if (!n) return;
    u8* tags = (u8*)allocator_alloc(scratch, n, 16, 1);
    const EcsSetBlockColumn column = {ids->submesh_registered, tags};
    const EcsSetBlockDesc d = {stored, n, &column, 1};
    // Only the rows recorded or refused above are tagged.
    ecs_set_block(w, &d);
}
