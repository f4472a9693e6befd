// The built-in features not part of this build yet: the add operations add nothing. Each keeps the
// answer its feature gives when it was never added.
#include "engine/rendering/features/renderer_builtin_features.h"

#include "lib/log.h"

RendererFeatureHandle renderer_dof_add(RendererState*, Allocator*) { return 0; }
RendererFeatureHandle renderer_lens_flare_add(RendererState*, Allocator*, const LensFlareParams*) { return 0; }
RendererFeatureHandle renderer_god_rays_add(RendererState*, Allocator*, const GodRaysParams*) { return 0; }
RendererFeatureHandle renderer_gtao_add(RendererState*, Allocator*, const RendererGtaoParams*) { return 0; }
RendererFeatureHandle renderer_ssr_add(RendererState*, Allocator*, const SsrParams*) { return 0; }
RendererFeatureHandle renderer_water_add(RendererState*, Allocator*, const WaterParams*) { return 0; }
