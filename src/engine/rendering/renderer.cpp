#include "engine/rendering/renderer.h"

b32 renderer_gbuffer_enabled(const RendererState* r) { return r->gbuffer_enabled; }
b32 renderer_taau_enabled(const RendererState* r) { return r->taau_enabled; }
b32 renderer_view_modes_enabled(const RendererState* r) { return r->view_modes_enabled; }
u32 renderer_alpha_coverage_mode(const RendererState* r) { return r->alpha_coverage_mode; }
