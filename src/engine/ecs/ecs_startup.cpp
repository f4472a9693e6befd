#include "engine/ecs/ecs_startup.h"

#include "engine/animation/animation.h"
#include "engine/assets/asset_catalog.h"
#include "engine/assets/cook_cache.h"
#include "engine/ik/ik_core.h"
#include "lib/blob_asset.h"
#include "lib/reflect.h"
#include "os/os_thread.h"

// Every reflected type of the engine's subsystems that other modules save, cook, edit or look up
// by name. AnimationState is left out: it holds native pointers.
static const TypeDesc* const kx_engine_types[] = {
    &BlobPtr_type,          &StringBlob_type,         &BlobAssetRef_type,       &BlobAssetHeader_type,
    &AssetCatalogEntryBlob_type, &AssetCatalogBlob_type, &CookStampInput_type, &CookStampRecBlob_type,
    &CookStampManifest4_type, &JointPose_type,         &JointBlobAsset_type,     &SkinBindBlobAsset_type,
    &AnimationBlobAsset_type, &JointMaskEntry_type,    &JointMaskBlobAsset_type, &IkJointLimit_type,
};

static LazyComputePipelines lazy_compute;

void kx_register_engine_types(void) {
    type_table_register(kx_engine_types, (u32)KX_ARRAY_COUNT(kx_engine_types));
}

void lazy_compute_pipelines_init(void) {
    if (lazy_compute.initialized) return;
    lazy_compute.locks[0] = mutex_create();
    lazy_compute.locks[1] = mutex_create();
    lazy_compute.initialized = 1;
}

void lazy_compute_pipelines_shutdown(void) {
    if (!lazy_compute.initialized) return;
    // No pipeline is made in these slots yet; once one is, it is destroyed here before the locks.
    for (u32 i = 0; i < LAZY_COMPUTE_PIPELINE_COUNT; ++i) lazy_compute.pipelines[i] = 0;
    mutex_destroy(lazy_compute.locks[0]);
    mutex_destroy(lazy_compute.locks[1]);
    lazy_compute.locks[0] = lazy_compute.locks[1] = nullptr;
    lazy_compute.initialized = 0;
}

const LazyComputePipelines* lazy_compute_pipelines_state(void) { return &lazy_compute; }
