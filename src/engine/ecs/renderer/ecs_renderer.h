// The renderer's ECS bridge: the components through which entities reach the renderer, and the
// systems that create, update and destroy the matching renderer objects every frame.
//
// Game, editor and scene code never make renderer objects for scene content themselves: they put
// components on entities (a model reference, a visibility record, a material asset, a light) and
// the bridge's systems keep the renderer in step. ecs_renderer_init makes the renderer and the
// bridge's singletons; the game's frame queues ecs_renderer_systems_first, its own pilot-pose
// system, ecs_renderer_systems_second, then flushes once.
//
// Rules for callers:
// - ecs_renderer_init once per world on the main lane, before the first frame. The two system
//   lists are called on every lane each frame; they register (once per world) and queue on the
//   main lane only.
// - Renderer objects made for components (model and submesh instances, local lights, probes,
//   entity-owned materials) live exactly as long as the component that holds their handle; the
//   components' destructors destroy or release them. Renderer models are the renderer's (one per
//   model asset) and are never released here.
// - A handle whose generation half (high 32 bits) is 0 means none; every destructor and system
//   skips it.
// - The bridge's long-lived heap (the `EcsRendererAlloc` singleton) holds the submesh lists, the
//   pose buffers of skinned models and every animation layer set; only systems that declare it
//   with write access allocate from it.
// - Component changes made by systems take effect at the end of the flush: an entity resolved in
//   one frame is seen with its new components from the next frame on.
//
// The skinned-model component (ecs_skinned_model.h) lives with the transform module, which hangs
// children from bones through its model-space joint matrices; the systems here write it.
#pragma once
#include "engine/animation/animation.h"
#include "engine/ecs/transform/ecs_skinned_model.h"
#include "lib/blob_asset.h"
#include "lib/strings.h"
#include "lib/vec_math.h"

struct EcsWorld;
struct EcsIter;
struct RendererState;
struct RendererInitDesc;
struct AssetSystem;
typedef u64 EcsEntity;
typedef u64 RendererModelHandle;
typedef u64 RendererSubmeshHandle;
typedef u64 RendererMaterialHandle;
typedef u64 RendererModelInstanceHandle;
typedef u64 RendererSubmeshInstanceHandle;

enum {
    ECS_RENDERER_MAX_EXTRA_LODS = 7,
    ECS_RENDERER_ALLOC_RESERVE = 134217728,      // 128 MiB
    ECS_RENDER_LISTS_ALLOC_RESERVE = 16777216,  // 16 MiB
    ECS_RENDER_LIST_COUNT = 32,
    ECS_RENDERER_MAX_DIRECTIONAL_LIGHTS = 4,
};

// Components. Those that lie in cooked scenes are packed to 4 bytes: read their asset references
// by copy.
#pragma pack(push, 4)
struct EcsModelLodEntry {
    BlobAssetRef model;  // ModelBlobAsset
    f32 switch_coverage;
};
struct EcsModelLodList {
    u32 count;  // 0 to 7
    EcsModelLodEntry items[ECS_RENDERER_MAX_EXTRA_LODS];
};
struct EcsModelRef {
    BlobAssetRef model;  // ModelBlobAsset
    EcsModelLodList extra_lods;
};
struct EcsModel {
    RendererModelHandle model;
};
struct EcsModelInstance {
    RendererModelInstanceHandle instance;
};
struct EcsSubMeshInstance {
    RendererSubmeshInstanceHandle instance;
};
struct EcsMaterial {
    BlobAssetRef material;  // MaterialBlobAsset
};
struct EcsMaterialInstance {
    RendererMaterialHandle material;  // one reference owned by the entity
};
struct EcsLocalLightInstance {
    u64 light;  // a kx_lights light (generational); 0 without the feature
};
struct EcsReflectionProbeInstance {
    u64 probe;  // a kx_reflection_probes probe (generational); 0 without the feature
};
struct EcsAnimationRef {
    BlobAssetRef animation;  // AnimationBlobAsset
};
#pragma pack(pop)
static_assert(sizeof(EcsModelLodEntry) == 28 && sizeof(EcsModelRef) == 224 && alignof(EcsModelRef) == 4, "EcsModelRef is 224 bytes");
static_assert(sizeof(EcsModel) == 8 && alignof(EcsModel) == 4 && sizeof(EcsModelInstance) == 8 && sizeof(EcsSubMeshInstance) == 8,
              "handle components are 8 bytes, alignment 4");
static_assert(sizeof(EcsMaterial) == 24 && alignof(EcsMaterial) == 4 && sizeof(EcsMaterialInstance) == 8, "material components");
static_assert(sizeof(EcsAnimationRef) == 24 && sizeof(EcsLocalLightInstance) == 8 && sizeof(EcsReflectionProbeInstance) == 8,
              "small components");

struct EcsSubMesh {
    EcsEntity model;  // the entity of the model the submesh belongs to
    u32 slot;         // index among all submeshes of the model, meshes in order
    String64Bytes name;
};
static_assert(sizeof(EcsSubMesh) == 80 && alignof(EcsSubMesh) == 8, "EcsSubMesh is 80 bytes");

struct EcsVisibility {
    b32 visible;
    b32 casts_shadow;
    i16 sort_priority;
};
static_assert(sizeof(EcsVisibility) == 12, "EcsVisibility is 12 bytes");

// Tags (one byte each): EcsStaticShadow, EcsSubMeshSpawned, EcsSubMeshRegistered,
// EcsSubMeshOwnTransform, EcsSubMeshOrphan.
struct EcsStaticShadow { u8 value; };
struct EcsSubMeshSpawned { u8 value; };
struct EcsSubMeshRegistered { u8 value; };
struct EcsSubMeshOwnTransform { u8 value; };
struct EcsSubMeshOrphan { u8 value; };

// The submesh entities of a model entity, indexed by slot (0 where a slot has none). Storage comes
// from `EcsRendererAlloc`; the destructor deletes every listed entity and frees the storage.
struct EcsSubMeshChildren {
    u32 capacity;
    u32 count;
    u32 limit;  // 0 = none
    u32 _pad;
    EcsEntity* entities;
    Allocator* allocator;
};
static_assert(sizeof(EcsSubMeshChildren) == 32 && alignof(EcsSubMeshChildren) == 8, "EcsSubMeshChildren is 32 bytes");

struct EcsModelNode {
    u32 index;  // in the model's node array
};
// The node entities of a model entity: ids first .. first + count - 1.
struct EcsModelNodeChildren {
    u64 first;
    u32 count;
};
static_assert(sizeof(EcsModelNodeChildren) == 16 && alignof(EcsModelNodeChildren) == 8, "EcsModelNodeChildren is 16 bytes");

struct EcsBoneAttachmentSpec {
    String256Bytes bone_name;
};
static_assert(sizeof(EcsBoneAttachmentSpec) == 260, "EcsBoneAttachmentSpec is 260 bytes");

// Membership of render lists: bit i puts the entity's submesh instances into list i.
struct EcsRenderLists {
    u32 mask;
};

// The description of one renderable entity (ecs_renderer_spawn). Exactly one of submesh, model
// and model_asset is set (a handle's generation half, or the reference's runtime handle's).
struct EcsRendererSpawnDesc {
    RendererSubmeshHandle submesh;
    RendererModelHandle model;
    BlobAssetRef model_asset;         // ModelBlobAsset
    RendererMaterialHandle material;  // with submesh only
    struct {
        v3 position;
        quat rotation;
        v3 scale;
    } transform;  // the LocalTransform layout: the entity's initial local and world transform
    b32 casts_shadow;
    b32 static_shadow;
    b32 hidden;
    i16 sort_priority;
    const char* name;  // null: no EntityName
};

// Makes the renderer (renderer_init) and publishes it as "RendererState", makes the bridge's
// singletons and registers the components that need a destructor. Returns the renderer.
RendererState* ecs_renderer_init(EcsWorld* w, const RendererInitDesc* desc);
// Registers (once per world) and queues the bridge's two system lists; main lane only, no-op elsewhere.
void ecs_renderer_systems_first(EcsWorld* w);
void ecs_renderer_systems_second(EcsWorld* w);
// Creates a renderable entity; immediate on the main lane outside systems, deferred inside them.
// The renderer may be null when only model_asset is set.
EcsEntity ecs_renderer_spawn(EcsWorld* w, RendererState* r, const EcsRendererSpawnDesc* desc);

// Applies a material to what the entity draws: a submesh entity's slot of its model, a whole
// model instance, or a plain submesh instance (nothing for orphaned submesh entities).
void ecs_renderer_apply_material(RendererState* r, EcsWorld* w, EcsEntity e, RendererMaterialHandle material);
void ecs_renderer_set_slot_material(RendererState* r, EcsWorld* w, EcsEntity model_entity, u32 slot,
                                    RendererMaterialHandle material);

// Component ids of the bridge in a world (registered on first use for each world).
struct EcsRendererIds {
    u32 world;
    u64 model_ref, model, model_instance, submesh, submesh_instance, material, material_instance, visibility;
    u64 static_shadow, submesh_spawned, submesh_registered, submesh_own_transform, submesh_orphan;
    u64 submesh_children, model_node, model_node_children, skinned_model, animation_ref, animation_layer;
    u64 bone_attachment_spec, bone_attachment, point_light, spot_light, directional_light, local_light_instance;
    u64 reflection_probe, reflection_probe_instance, scene_settings, scene_settings_runtime, post_processing;
    u64 render_lists, local_transform, world_transform, parent, children, entity_name, projection_override;
    u64 procedural_pose, cloth_refs;
};
const EcsRendererIds* ecs_renderer_ids(EcsWorld* w);

// The bridge's systems (terms and order: ecs_renderer.cpp).
void resolve_model_refs_system(EcsIter* it);
void spawn_submesh_entities(EcsIter* it);
void spawn_model_node_entities(EcsIter* it);
void ensure_submesh_children(EcsIter* it);
void register_submesh_children(EcsIter* it);
void release_unreferenced_models_system(EcsIter* it);
void sync_model_refs_system(EcsIter* it);
void sync_dirty_material_assets(EcsIter* it);
void sync_material_system(EcsIter* it);
void sync_material_instance_system(EcsIter* it);
void sync_submesh_visibility(EcsIter* it);
void sync_submesh_slot_transforms(EcsIter* it);
void resolve_animation_refs_system(EcsIter* it);
void resolve_bone_attachment_system(EcsIter* it);
void ensure_animation_buffers_system(EcsIter* it);
void animation_pose_system(EcsIter* it);
void animation_skinning_system(EcsIter* it);
void sync_model_instances_system(EcsIter* it);
void sync_submesh_instances_system(EcsIter* it);
void sync_model_bones_system(EcsIter* it);
void sync_model_bone_attachments_system(EcsIter* it);
void sync_static_shadow_submesh_system(EcsIter* it);
void sync_static_shadow_model_system(EcsIter* it);
void sync_projection_override_submesh_system(EcsIter* it);
void sync_projection_override_model_system(EcsIter* it);
