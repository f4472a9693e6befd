// The renderer's state: one RendererState per world, taken first by every renderer call.
//
// So far it holds the mode switches that decide which compiled shader variant a material needs;
// renderer initialisation sets them once and they do not change while the renderer lives. The
// queries only read a field, so any thread may call them while the renderer exists.
#pragma once
#include "lib/base.h"

enum {
    RENDERER_ALPHA_COVERAGE_HW = 1,    // hardware alpha to coverage
    RENDERER_ALPHA_COVERAGE_MASK = 2,  // shader mask, when the hardware path is unavailable into the HDR target
};

struct RendererSubmeshStore;

struct RendererState {
    b32 gbuffer_enabled;      // the HDR G-buffer path runs
    b32 taau_enabled;         // temporal upscaling is active (implies the G-buffer)
    b32 view_modes_enabled;   // the view-mode shader variants are on
    u32 alpha_coverage_mode;  // RENDERER_ALPHA_COVERAGE_HW or RENDERER_ALPHA_COVERAGE_MASK
    RendererSubmeshStore* submeshes = nullptr;  // CPU-mesh submeshes (renderer_submesh.h); null until attached
};

b32 renderer_gbuffer_enabled(const RendererState* r);
b32 renderer_taau_enabled(const RendererState* r);
b32 renderer_view_modes_enabled(const RendererState* r);
u32 renderer_alpha_coverage_mode(const RendererState* r);
