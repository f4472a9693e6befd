// Immediate view passes and readiness: render features and tools draw lists of submesh instances
// into targets of their own from inside a record callback (view-mode overlays, probe captures,
// thumbnails), and ask beforehand whether such a draw, or the renderer as a whole, would find
// every pipeline it needs compiled.
//
// Rules for callers:
// - Main thread only; the view-pass state is unsynchronised.
// - renderer_begin_view_pass and renderer_draw_instances are called from a record callback while
//   the frame is recorded, in a phase whose callbacks run outside the renderer's own pass; a view
//   pass is closed before another opens. Breaking these rules is fatal.
// - Instance handles may be stale: stale, hidden or layer-masked instances are skipped.
// - The draw description (RendererDrawInstancesDesc) is renderer_view.h's. Items are drawn in key
//   order in runs: consecutive items with equal key, consecutive instance slots and one index range
//   are one instanced draw whose instances reach their data through the identity index buffer.
#pragma once
#include "engine/rendering/renderer_view.h"

struct GpuPassDesc;
struct RendererViewPassTarget;

enum RendererDrawInstancesMode : u32 {
    RENDERER_DRAW_OWN_PASSES = 0,  // the instances' own material passes
    RENDERER_DRAW_DEPTH_ONLY = 1,  // the standard depth-only pipeline (materials that skip the pre-pass: their own)
    RENDERER_DRAW_OVERRIDE = 2,    // the override pipeline for every instance
};

// The view-pass state: open flag, and each immediate-draw error told once per run.
struct RendererImmediateState {
    b32 open;
    b32 told_no_pass;
    b32 told_foreign_override;
    b32 depth_plan_read;
    u32 depth_srv_count;  // the standard depth-only shader's storage-buffer slots by role
    u32 depth_srv_roles[16];
    u32 depth_srv_hashes[16];
};

void renderer_begin_view_pass(RendererState* r, const GpuPassDesc* pass, const RendererViewPassTarget* target);
void renderer_end_view_pass(RendererState* r);
void renderer_draw_instances(RendererState* r, const RendererDrawInstancesDesc* desc);
// 1 when a draw with these arguments into `target` would find every pipeline ready.
i32 renderer_draw_instances_ready(RendererState* r, const RendererViewPassTarget* target, const RendererDrawInstancesDesc* desc);
// 1 when every listed instance can be drawn with the instance layout and has every external buffer
// it needs; an empty list is ready.
i32 renderer_instances_ready(RendererState* r, const u64* instances, u32 count);
// 1 when every built-in pipeline is absent or ready, every shader pipeline record's pipelines have
// left the pending state and every enabled feature has no pending quality call and its required
// pipelines ready.
i32 renderer_pipelines_ready(RendererState* r);
