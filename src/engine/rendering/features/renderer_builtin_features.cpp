// No built-in feature is part of this build: the add operations add nothing and the setters find
// no feature. Each keeps the answer its feature gives when it was never added.
#include "engine/rendering/features/renderer_builtin_features.h"

#include "lib/log.h"

RendererFeatureHandle renderer_temporal_add(RendererState*, Allocator*, const RendererTemporalSettings*) { return 0; }
RendererFeatureHandle renderer_bloom_add(RendererState*, Allocator*, const RendererBloomDesc*) { return 0; }
RendererFeatureHandle renderer_exposure_add(RendererState*, Allocator*, const AutoExposureParams*) { return 0; }

void renderer_bloom_set_enabled(RendererState*, u32) {}
void renderer_temporal_set_enabled(RendererState*, u32) {}
u32 renderer_temporal_bias_active(RendererState*) { return 0; }

