/*
 * Provides a sky-atmosphere entry point that creates nothing and returns handle 0 for any input.
 */
#include "engine/rendering/features/renderer_builtin_features.h"
RendererFeatureHandle renderer_sky_atmosphere_add(RendererState*, Allocator*, const SkyAtmosphereParams*) { return 0; }
