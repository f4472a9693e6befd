// No built-in feature is part of this build: the add operations add nothing and the setters find
// no feature. Each keeps the answer its feature gives when it was never added.
#include "engine/rendering/features/renderer_builtin_features.h"

#include "lib/log.h"

static RendererShadowsAddFn g_shadows_add;

RendererFeatureHandle renderer_temporal_add(RendererState*, Allocator*, const RendererTemporalSettings*) { return 0; }
RendererFeatureHandle renderer_bloom_add(RendererState*, Allocator*, const RendererBloomDesc*) { return 0; }
RendererFeatureHandle renderer_lens_flare_add(RendererState*, Allocator*, const LensFlareParams*) { return 0; }
RendererFeatureHandle renderer_sky_atmosphere_add(RendererState*, Allocator*, const SkyAtmosphereParams*) { return 0; }
RendererFeatureHandle renderer_clouds_add(RendererState*, Allocator*, const CloudsParams*) { return 0; }
RendererFeatureHandle renderer_fog_add(RendererState*, Allocator*, const HeightFogParams*) { return 0; }
RendererFeatureHandle renderer_exposure_add(RendererState*, Allocator*, const AutoExposureParams*) { return 0; }
RendererFeatureHandle renderer_water_add(RendererState*, Allocator*, const WaterParams*) { return 0; }
RendererFeatureHandle renderer_skybox_add(RendererState*, Allocator*) { return 0; }
RendererFeatureHandle renderer_reflection_probes_add(RendererState*, Allocator*, const RendererReflectionProbesInitDesc*) { return 0; }
RendererFeatureHandle renderer_lights_add(RendererState*, u32) { return 0; }
RendererFeatureHandle renderer_decals_add(RendererState*, u32, AssetSystem*) { return 0; }

RendererFeatureHandle renderer_shadows_add(RendererState* r, Allocator* a, const RendererShadowDesc* settings) {
    return g_shadows_add ? g_shadows_add(r, a, settings) : 0;
}

void renderer_shadows_set_add_fn(RendererShadowsAddFn fn) { g_shadows_add = fn; }

void renderer_shadows_set_enabled(RendererState*, u32) {}
void renderer_bloom_set_enabled(RendererState*, u32) {}
void renderer_temporal_set_enabled(RendererState*, u32) {}
u32 renderer_temporal_bias_active(RendererState*) { return 0; }
void renderer_shadows_set_params(RendererState*, f32, f32, f32) {}
void renderer_shadows_set_source_angle(RendererState*, f32) {}
void renderer_shadows_set_cascades(RendererState*, const f32*, u32, const f32*, f32) {}
void renderer_shadows_set_filter(RendererState*, u32) {}
void renderer_shadows_set_fit_bounds(RendererState*, aabb) {}
void renderer_set_fog(RendererState*, const RendererFogDesc*) {}
void renderer_set_sky_environment_texture(RendererState*, u64, f32, f32, f32) {}
void renderer_set_environment(RendererState*, AssetSystem*, const RendererEnvironment*) {}
u64 renderer_sky_environment_asset(RendererState*) { return 0; }
u64 renderer_sky_environment(RendererState*) { return 0; }
void renderer_set_skybox_material(RendererState*, const u64*) {}

u32 renderer_create_reflection_probe(RendererState*, const RendererReflectionProbeDesc*) { return 0; }
void renderer_update_reflection_probe(RendererState*, u32, const RendererReflectionProbeDesc*) {}
void renderer_destroy_reflection_probe(RendererState*, u32) {}
void renderer_reflection_probes_set_capture_list(RendererState*, u32, const RendererProbeCaptureList*) {}

u32 renderer_create_local_light(RendererState*, const RendererLocalLightDesc*) {
    LOG_ERROR("features",
              "renderer_create_local_light: no kx_lights feature (RendererInitDesc.max_lights is 0 and renderer_lights_add was not "
              "called); the light is dropped");
    return 0;
}

void renderer_update_local_light(RendererState*, u32, const RendererLocalLightDesc*) {}
void renderer_destroy_local_light(RendererState*, u32) {}
