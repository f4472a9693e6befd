/*
 * Collects the engine subsystems' reflected type descriptors into one static table, which callers
 * can read or register with the type table. It also owns the process-wide record of lazily created
 * compute pipelines. The table's length is checked at compile time against each listed subsystem's
 * own type count. Init creates the record's two mutexes. Shutdown destroys live handles through
 * the callback the GPU layer stored, then resets the record so init can run again.
 */
#include "engine/host/engine_hooks.h"

#include "engine/animation/animation.h"
#include "engine/assets/asset_catalog.h"
#include "engine/assets/cook_cache.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/audio/audio_ecs.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_reflect.h"
#include "engine/ecs/grass/ecs_grass.h"
#include "engine/ecs/renderer/ecs_renderer_reflect.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "engine/ik/ik_core.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/god_rays.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/sky/sky_records.h"
#include "engine/rendering/features/ssr/post_ssr.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/mesh_pack.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/terrain/terrain.h"
#include "lib/audio_clip.h"
#include "os/os_thread.h"

// kx_engine_types and kx_register_engine_types both pass out this same array, so its order is the
// order the type table receives.
static const TypeDesc* const kEngineTypes[] = {
    // Animation and inverse kinematics.
    &JointPose_type, &JointBlobAsset_type, &SkinBindBlobAsset_type, &AnimationBlobAsset_type, &AnimationState_type,
    &JointMaskEntry_type, &JointMaskBlobAsset_type, &IkJointLimit_type,
    // Assets and the cook cache.
    &AssetCatalogEntryBlob_type, &AssetCatalogBlob_type, &CookStampInput_type, &CookStampRecBlob_type,
    &CookStampManifest4_type,
    // Renderer.
    &MaterialKeywordBlob_type, &ShaderPipelineStateBlob_type, &MeshPackVerticesDesc_type, &Frustum_type, &Camera_type,
    &ColorF32_type, &MaterialTextureRef_type, &MaterialPropertyDesc_type, &MaterialTextureDesc_type, &MaterialDesc_type,
    &MaterialProperty_type, &Material_type, &MaterialBufferView_type, &MaterialExtBuffer_type, &RendererMaterial_type,
    &MaterialPropertyBlob_type, &MaterialPassBlob_type, &MaterialBlobAsset_type, &TextureBlobAsset_type,
    &PostProcessingParams_type, &RendererDirectionalLight_type, &RendererSceneSettings_type,
    // Sky and environment settings.
    &SkyAtmosphereParams_type, &CloudDensityProfile_type, &CloudLayerParams_type, &CloudsParams_type, &HdrEnvironmentBlobAsset_type,
    // Post and screen-space feature settings.
    &GodRaysParams_type, &WaterWave_type, &WaterParams_type, &WaterMaterialParams_type, &SsrParams_type, &LensFlareElement_type,
    &LensFlareParams_type,
    // Entities.
    &LocalTransform_type, &WorldTransform_type, &ParentToWorldTransform_type, &EcsParent_type, &EcsPreviousParent_type,
    &CopyParentWorldTransformTag_type, &EcsBoneAttachment_type, &EntityName_type,
    // The renderer bridge's components: models, submeshes, lights, probes and scene settings.
    &EcsModelRef_type, &EcsModel_type, &EcsModelInstance_type, &EcsSubMesh_type, &EcsSubMeshInstance_type,
    &EcsMaterial_type, &EcsVisibility_type, &EcsStaticShadow_type, &EcsSubMeshSpawned_type, &EcsSubMeshOrphan_type,
    &EcsModelNode_type, &EcsAnimationRef_type, &EcsBoneAttachmentSpec_type, &EcsPointLight_type, &EcsSpotLight_type,
    &EcsDirectionalLight_type, &EcsReflectionProbe_type, &EcsSceneSettings_type, &EcsPostProcessing_type,
    &EcsRenderLists_type,
    // Audio clips and the audio bridge's components.
    &AudioClipBlobAsset_type, &AudioSourceComp_type, &AudioListenerComp_type,
    // Rigid-body components: collider rows, bodies, joints and wheels.
    &SphereCollider_type, &CapsuleCollider_type, &BoxCollider_type, &TriangleCollider_type, &TerrainCollider_type,
    &Collider_type, &PhysicsFilter_type, &ColliderBody_type, &StaticBody_type, &KinematicBody_type, &RigidBody_type,
    &RigidBodySleep_type, &RigidBodyMassProperties_type, &RigidBodyAxesLock_type, &RigidBodyJoint_type,
    &WheelFrictionCurve_type, &WheelContact_type, &RigidBodyWheel_type, &RigidBodyWheelInput_type,
    &RigidBodyWheelState_type, &RigidBodyAntiRollBar_type,
    // Cooked terrains.
    &TerrainSplatmapBlob_type, &TerrainLayerBlob_type, &TerrainBlobAsset_type, &TerrainGrassTypeBlob_type,
    &TerrainGrassLodBlob_type, &EcsTerrainRef_type,
    // Cooked entity formats, the scene components and the element types they name.
    &u8_type, &u64_type, &StringBlob_type, &EntityChunkText_type, &EntityBlobAsset_type, &SceneComponentBlob_type,
    &PrefabOverrideBlob_type, &PrefabFieldSpan_type, &PrefabRemovedComponent_type, &EntityChunkBlobAsset_type,
    &SceneChunkBlock_type, &SceneChunkColumn_type, &PrefabInstanceBlob_type, &PrefabBlobAsset_type,
    &SceneBlobAsset_type, &SceneChunkRef_type, &EcsStableId_type, &EcsPrefabInstance_type, &EcsPrefabPart_type,
    &SceneEntityTag_type, &EditorOrder_type,
    // GPU pipeline descriptors and the pipeline cache file.
    &GpuPipelineDesc_type, &GpuUniformBlockDesc_type, &GpuStructuredBufferDesc_type, &GpuTextureBindingDesc_type,
    &GpuSamplerBindingDesc_type, &GpuVertexLayout_type, &GpuVertexAttr_type, &GpuBlendState_type,
    &GpuPipelineCacheBlob_type,
};
// Ties the table to the subsystems' own counts: if one of these subsystems gains or loses a type,
// compilation stops here until both the table and these numbers change. Groups without a count
// constant here, such as sky, water and the cook cache, are not checked.
static_assert(ANIMATION_TYPE_COUNT == 7 && IK_TYPE_COUNT == 1 && ECS_TRANSFORM_TYPE_COUNT == 7 &&
                  AUDIO_CLIP_TYPE_COUNT == 1 && ENTITY_FORMAT_TYPE_COUNT == 21 && GPU_TYPE_COUNT == 9 &&
                  RENDERER_MATERIAL_TYPE_COUNT == 14 && ECS_GRASS_TYPE_COUNT == 2 && ECS_TERRAIN_TYPE_COUNT == 1 &&
                  ECS_RENDERER_TYPE_COUNT == 20 && AUDIO_ECS_TYPE_COUNT == 2 && ECS_RIGIDBODY_TYPE_COUNT == 21,
              "a subsystem's type list changed: update the engine table");

// out_count must be non-null, since it is written before anything is returned.
const TypeDesc* const* kx_engine_types(u32* out_count) {
    *out_count = (u32)KX_ARRAY_COUNT(kEngineTypes);
    // The caller gets the static array itself, which stays valid for the whole run and must not be
    // freed.
    return kEngineTypes;
}

// Registers the whole table in one call; the count comes from the array's length, so it stays
// right when entries are added.
void kx_register_engine_types(void) { type_table_register(kEngineTypes, (u32)KX_ARRAY_COUNT(kEngineTypes)); }

// Zero-initialized: not initialized, no handles, null locks and no destroy callback until the GPU
// layer sets one.
static LazyComputePipelines lazy_state;

// Every caller gets the address of the same record, so pipelines, locks and destroy are shared
// across the process.
LazyComputePipelines* lazy_compute_pipelines_state(void) { return &lazy_state; }

void lazy_compute_pipelines_init(void) {
    // Guards against a second init; without it the stored mutexes would be overwritten by fresh
    // ones and lost.
    if (lazy_state.initialized) return;
    lazy_state.locks[0] = mutex_create();
    lazy_state.locks[1] = mutex_create();
    lazy_state.initialized = 1;
}

void lazy_compute_pipelines_shutdown(void) {
    if (!lazy_state.initialized) return;
    // Only the upper 32 bits mark a live handle. For example, 0x0000000100000005 shifts to 1 and
    // is destroyed, while 0x00000000FFFFFFFF shifts to 0 and is treated as empty.
    for (u32 i = 0; i < LAZY_COMPUTE_PIPELINES; ++i) {
        if ((lazy_state.pipelines[i] >> 32) && lazy_state.destroy) lazy_state.destroy(lazy_state.pipelines[i]);
        // Cleared in every case, so a later init starts with no stale handles.
        lazy_state.pipelines[i] = 0;
    }
    // Iterates by reference so each slot can be nulled after its mutex is destroyed; a slot that
    // is already null is skipped.
    for (OsMutex*& m : lazy_state.locks) {
        if (m) mutex_destroy(m);
        m = nullptr;
    }
    // Cleared last, so a later lazy_compute_pipelines_init creates the locks again.
    lazy_state.initialized = 0;
}
