// View modes: diagnostic pictures in place of the lit image, chosen by name with the editor's
// "render.mode" command. 0 "lit" is normal rendering; 1 "unlit", 2 "normals" and 3 "lod" are drawn
// by the material shaders' view-mode variants, which exist only when the renderer was created with
// view modes (never in this build); 4 "overdraw" and 5 "wireframe" redraw the frame's visible
// instances with an override pipeline into a target of their own ("view_mode") after the resolve,
// and the overlay composites that target over the output.
//
// Rules for callers:
// - Main thread. renderer_set_view_mode runs outside renderer_draw_frame (it may make pipelines).
// - The two record callbacks belong to the built-in feature kx_view_modes, which renderer_init
//   registers right after kx_final with the state of renderer_view_modes_create as its user data.
// - A mode whose pipelines still compile draws nothing until they are ready.
#pragma once
#include "engine/gpu/gpu_device.h"

struct RendererRecordContext;
struct RendererState;

enum RendererViewMode : u32 {
    RENDERER_VIEW_LIT = 0,
    RENDERER_VIEW_UNLIT = 1,
    RENDERER_VIEW_NORMALS = 2,
    RENDERER_VIEW_LOD = 3,
    RENDERER_VIEW_OVERDRAW = 4,
    RENDERER_VIEW_WIREFRAME = 5,
    RENDERER_VIEW_MODE_COUNT = 6,
};

struct RendererViewModeState {
    GpuPipeline composite;  // "view_mode_composite"; none until a mode first needs it
    u64 target;             // the frame's view-mode target (GpuRenderTarget), from the record to the composite
};

// Exact, case-sensitive match with the six names; null or any other text gives 6.
u32 renderer_view_mode_from_name(const char* name);
// "" for numbers above 5.
const char* renderer_view_mode_name(u32 mode);
b32 renderer_view_mode_valid(u32 mode);
b32 renderer_view_mode_supported(const RendererState* r, u32 mode);
// 1 when set; 0 when refused with an error (the previous mode stays).
u32 renderer_set_view_mode(RendererState* r, u32 mode);

RendererViewModeState* renderer_view_modes_create(RendererState* r);
void renderer_view_modes_record(RendererState* r, const RendererRecordContext* c, void* user);
void renderer_view_modes_composite(RendererState* r, const RendererRecordContext* c, void* user);
