/*
 * Reflection probe feature stub: adds nothing and returns handle 0.
 */
#include "engine/rendering/features/renderer_builtin_features.h"
RendererFeatureHandle renderer_reflection_probes_add(RendererState*, Allocator*, const RendererReflectionProbesInitDesc*) { return 0; }
