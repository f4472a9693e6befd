// No built-in feature is part of this build: the add operations add nothing and the setters find
// no feature. Each keeps the answer its feature gives when it was never added.
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/features/renderer_feature_calls.h"

#include "lib/log.h"

RendererFeatureHandle renderer_temporal_add(RendererState*, Allocator*, const RendererTemporalSettings*) { return 0; }
RendererFeatureHandle renderer_bloom_add(RendererState*, Allocator*, const RendererBloomDesc*) { return 0; }
RendererFeatureHandle renderer_dof_add(RendererState*, Allocator*) { return 0; }
RendererFeatureHandle renderer_lens_flare_add(RendererState*, Allocator*, const LensFlareParams*) { return 0; }
RendererFeatureHandle renderer_god_rays_add(RendererState*, Allocator*, const GodRaysParams*) { return 0; }
RendererFeatureHandle renderer_sky_atmosphere_add(RendererState*, Allocator*, const SkyAtmosphereParams*) { return 0; }
RendererFeatureHandle renderer_clouds_add(RendererState*, Allocator*, const CloudsParams*) { return 0; }
RendererFeatureHandle renderer_exposure_add(RendererState*, Allocator*, const AutoExposureParams*) { return 0; }
RendererFeatureHandle renderer_gtao_add(RendererState*, Allocator*, const RendererGtaoParams*) { return 0; }
RendererFeatureHandle renderer_ssr_add(RendererState*, Allocator*, const SsrParams*) { return 0; }
RendererFeatureHandle renderer_water_add(RendererState*, Allocator*, const WaterParams*) { return 0; }
RendererFeatureHandle renderer_skybox_add(RendererState*, Allocator*) { return 0; }
RendererFeatureHandle renderer_reflection_probes_add(RendererState*, Allocator*, const RendererReflectionProbesInitDesc*) { return 0; }

void renderer_bloom_set_enabled(RendererState*, u32) {}
void renderer_temporal_set_enabled(RendererState*, u32) {}
u32 renderer_temporal_bias_active(RendererState*) { return 0; }
void renderer_set_sky_environment_texture(RendererState*, u64, f32, f32, f32) {}
void renderer_set_environment(RendererState*, AssetSystem*, const RendererEnvironment* environment) {
    renderer_feature_calls_environment(environment);
}
u64 renderer_sky_environment_asset(RendererState*) { return 0; }
u64 renderer_sky_environment(RendererState*) { return 0; }
void renderer_set_skybox_material(RendererState*, const u64* material) {
    renderer_feature_calls_skybox_material(material);
}

u32 renderer_create_reflection_probe(RendererState*, const RendererReflectionProbeDesc* desc) {
    renderer_feature_calls_create_probe(desc);
    return 0;
}
void renderer_update_reflection_probe(RendererState*, u32 probe, const RendererReflectionProbeDesc* desc) {
    renderer_feature_calls_update_probe(probe, desc);
}
void renderer_destroy_reflection_probe(RendererState*, u32 probe) {
    renderer_feature_calls_destroy_probe(probe);
}
void renderer_reflection_probes_set_capture_list(RendererState*, u32 index, const RendererProbeCaptureList* list) {
    renderer_feature_calls_capture_list(index, list);
}


