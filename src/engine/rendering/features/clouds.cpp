/*
 * Provides a clouds entry point that creates nothing and returns handle 0 for any input.
 */
#include "engine/rendering/features/renderer_builtin_features.h"
RendererFeatureHandle renderer_clouds_add(RendererState*, Allocator*, const CloudsParams*) { return 0; }
