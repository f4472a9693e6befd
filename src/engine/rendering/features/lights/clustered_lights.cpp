// "kx_lights": the renderer plug-in for point and spot lights. It keeps the lights of the
// clustered-lights back-end (lighting_cluster.h) and runs its passes: the cluster build at
// BEFORE_SHADOWS and the depth range at AFTER_DEPTH_PREPASS. Its memory comes from an arena of its
// own, labelled "renderer: kx_lights", destroyed with the feature.
#include "engine/rendering/features/lights/clustered_lights.h"

#include <string.h>

#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"

// Looks the feature up by name on every call and returns its user data, which is null when
// "kx_lights" was never added. The public light calls below rely on that null to do nothing.
static ClusteredLightsFeature* clustered_lights(RendererState* r) {
    return (ClusteredLightsFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_lights"));
}

ClusterLightsGpu* renderer_lights_gpu(RendererState* r) {
    ClusteredLightsFeature* f = clustered_lights(r);
    return f ? &f->gpu : nullptr;
}

// Publishes both buffer handles again. This runs once at add time and again on every build, so
// consumers pick up the current handles after the bitmask or light buffers have been rebuilt.
static void clustered_lights_publish(RendererState* r, ClusteredLightsFeature* f) {
    renderer_feature_publish_buffer(r, f->handle, "_ClusterLights", gpu_stream_buffer_handle(&f->gpu.lights));
    renderer_feature_publish_buffer(r, f->handle, "_ClusterBitmask", f->gpu.bitmask);
}

static void clustered_lights_build_fn(RendererState* r, const RendererRecordContext* ctx, void* user) {
    ClusteredLightsFeature* f = (ClusteredLightsFeature*)user;
    // Sets the intensity scale every frame from the current exposure times a constant.
    // cluster_lights_set_intensity_scale re-uploads the lights only when the value actually
    // changes.
    cluster_lights_set_intensity_scale(&f->gpu, renderer_get_exposure(r) * 0.31830987f);
    ClusterFrameBlock block = {};
    // With no view, no GPU work is recorded. The block still carries the grid size, render size
    // and mask word count, so shaders reading _KxClusters see consistent dimensions, while the
    // camera fields stay zero.
    if (ctx->view) {
        cluster_lights_build(&f->gpu, ctx->view, &block);
    } else {
        block.tiles_x = f->gpu.tiles_x;
        block.tiles_y = f->gpu.tiles_y;
        block.z_slices = f->gpu.z_slices;
        block.render_width = f->gpu.width;
        block.render_height = f->gpu.height;
        block.mask_words = (f->gpu.pool.high_water + 31) / 32;
        block.render_scale = f->gpu.scale;
    }
    renderer_set_uniforms(r, f->handle, "_KxClusters", &block, sizeof block);
    clustered_lights_publish(r, f);
}

static void clustered_lights_depth_fn(RendererState*, const RendererRecordContext* ctx, void* user) {
    ClusteredLightsFeature* f = (ClusteredLightsFeature*)user;
    // Skips the measurement when there is no view or no scene depth. It also skips it when no
    // light slot has ever been created, because cluster_lights_build then returns before its
    // dispatches.
    if (!ctx->view || !ctx->scene_depth || f->gpu.pool.high_water == 0) return;
    cluster_lights_depth_range(&f->gpu, ctx->scene_depth);
}

static void clustered_lights_resize_fn(RendererState* r, const RendererResizeInfo* info, void* user) {
    ClusteredLightsFeature* f = (ClusteredLightsFeature*)user;
    // cluster_lights_resize returns 1 only when the tile counts changed and the bitmask was
    // recreated. Only then is the new bitmask handle republished.
    if (cluster_lights_resize(&f->gpu, info->render_width, info->render_height))
        renderer_feature_publish_buffer(r, f->handle, "_ClusterBitmask", f->gpu.bitmask);
}

static void clustered_lights_destroy_fn(RendererState*, void* user) {
    ClusteredLightsFeature* f = (ClusteredLightsFeature*)user;
    cluster_lights_gpu_destroy(&f->gpu);
    // The arena goes last because the feature record itself was allocated from it.
    arena_destroy(f->arena);
}

RendererFeatureHandle renderer_lights_add(RendererState* r, u32 max_lights) {
    // A zero max_lights falls back to the default. cluster_lights_gpu_init applies the same
    // default to the raw value passed at d.max_lights.
    const u32 lights = max_lights ? max_lights : CLUSTER_DEFAULT_MAX_LIGHTS;
    // 4 MiB, or room for the pool to double twice when max_lights asks for more.
    const u64 pool_bytes = (u64)lights * (sizeof(LocalLightEntry) + sizeof(u32) + sizeof(LocalLightSlot)) * 8;
    Arena* arena = arena_create_tagged(pool_bytes > KX_MB(4) ? pool_bytes : KX_MB(4), KX_KB(4), __FILE__, __LINE__);
    KX_ASSERTF(arena != nullptr, "assert triggered: renderer_lights_add: no arena");
    arena->name = "renderer: kx_lights";
    // The feature record lives in its own arena, so destroying the arena releases the record
    // together with the pool arrays made through f->allocator.
    ClusteredLightsFeature* f = (ClusteredLightsFeature*)arena_alloc(arena, sizeof(ClusteredLightsFeature), 16, 1);
    if (arena->tracked) memory_tracker_set_owner(arena->tracker_id, arena, arena->name);
    f->arena = arena;
    allocator_from_arena(&f->allocator, arena);
    ClusterLightsGpuDesc d = {};
    d.allocator = &f->allocator;
    renderer_get_render_size(r, &d.width, &d.height);
    d.scale = 1.0f;
    d.max_lights = max_lights;
    cluster_lights_gpu_init(&f->gpu, &d);

    RendererFeatureDesc desc = {};
    desc.name = "kx_lights";
    desc.user = f;
    desc.record[RENDERER_PHASE_BEFORE_SHADOWS] = clustered_lights_build_fn;
    desc.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = clustered_lights_depth_fn;
    desc.resize = clustered_lights_resize_fn;
    desc.destroy = clustered_lights_destroy_fn;
    desc.order = -1000000;
    f->handle = renderer_add_feature(r, &desc);
    // When the renderer refuses the feature, the GPU objects and then the arena are released, and
    // 0 is returned as the failed handle.
    if (!f->handle) {
        cluster_lights_gpu_destroy(&f->gpu);
        arena_destroy(arena);
        return 0;
    }
    // The static_assert checks that the three pipeline handles fill exactly the 24 bytes of
    // required. The array stored in the feature is what renderer_feature_require receives.
    const GpuComputePipeline pipelines[3] = {f->gpu.bounds_pipeline, f->gpu.assign_pipeline, f->gpu.depth_pipeline};
    static_assert(sizeof pipelines == 3 * sizeof(u64), "compute pipelines are 64-bit handles");
    memcpy(f->required, pipelines, sizeof pipelines);
    renderer_feature_require(r, f->handle, nullptr, 0, f->required, 3);
    clustered_lights_publish(r, f);
    return f->handle;
}

u64 renderer_create_local_light(RendererState* r, const RendererLocalLightDesc* desc) {
    ClusteredLightsFeature* f = clustered_lights(r);
    // Without the feature the light is dropped and 0 is returned. Handle 0 is rejected by
    // cluster_light_entry, so later update, enable or destroy calls with it do nothing.
    if (!f) {
        LOG_ERROR("features",
                  "renderer_create_local_light: no kx_lights feature (RendererInitDesc.max_lights is 0 and renderer_lights_add was not "
                  "called); the light is dropped");
        return 0;
    }
    LocalLightGpu g;
    local_light_validate(desc, &g);
    b32 grown = 0;
    u64 handle = cluster_light_create(&f->gpu, &g, &grown);
    // grown means the slot-indexed buffers were recreated for a larger pool, so the new bitmask
    // handle must be published.
    if (grown) renderer_feature_publish_buffer(r, f->handle, "_ClusterBitmask", f->gpu.bitmask);
    return handle;
}

void renderer_update_local_light(RendererState* r, u64 light, const RendererLocalLightDesc* desc) {
    ClusteredLightsFeature* f = clustered_lights(r);
    // A stale or zero handle returns before validation, so no error is logged for it.
    if (!f || !cluster_light_entry(&f->gpu, light)) return;
    LocalLightGpu g;
    local_light_validate(desc, &g);
    cluster_light_update(&f->gpu, light, &g);
}

void renderer_set_local_light_enabled(RendererState* r, u64 light, u32 enabled) {
    ClusteredLightsFeature* f = clustered_lights(r);
    if (f) cluster_light_set_enabled(&f->gpu, light, enabled);
}

void renderer_destroy_local_light(RendererState* r, u64 light) {
    ClusteredLightsFeature* f = clustered_lights(r);
    if (f) cluster_light_destroy(&f->gpu, light);
}
