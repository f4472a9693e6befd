// Renderers for tests that bring their own shadow provider: made without the kx_shadows feature.
#pragma once
#include "engine/rendering/renderer.h"

// renderer_shadows_add for those tests: no feature.
inline RendererFeatureHandle renderer_test_no_shadows(RendererState*, Allocator*, const RendererShadowDesc*) { return 0; }

// Runs init with renderer_test_no_shadows installed.
template <typename F>
inline RendererState* renderer_test_without_shadows(F init) {
    renderer_shadows_set_add_fn(renderer_test_no_shadows);
    RendererState* r = init();
    renderer_shadows_set_add_fn(nullptr);
    return r;
}
