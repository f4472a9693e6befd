// Wide text shadows: drop shadows of styled text whose blur reaches past the font's distance range.
// ui_end_frame collects one job per wide shadow and packs a cell for it in the text-shadow atlas;
// the renderer feature's prepass draws each job's text as coverage into its cell and blurs the
// atlas; the overlay then draws every wide shadow as one quad from the atlas.
//
// Rules for callers:
// - Main lane (collection) and the thread recording the renderer's phases (prepass, drawing), in
//   that order within a frame; jobs name commands by index, so the kept command array must not
//   change between ui_end_frame and the end of the overlay.
// - At most 256 jobs a frame; the atlas is 1024 pixels wide, its height a power of two of at least
//   256 that only grows.
// - Log lines use the category "ui".
#pragma once
#include "engine/gpu/gpu_device.h"

struct UISystem;
struct UITextDrawParams;
struct UITextShadow;

enum { UI_TEXT_SHADOW_ATLAS_WIDTH = 1024, UI_TEXT_SHADOW_ATLAS_ROWS = 4096 };

struct UITextShadowJob {
    u32 command;
    u32 shadow;
    u32 atlas_x, atlas_y;
    u32 cell_w, cell_h;      // atlas pixels
    f32 scale;               // 1 / factor
    f32 sigma;               // atlas pixels
    f32 origin_x, origin_y;  // target pixels of the cell's top-left
    f32 span_w, span_h;      // the cell in target pixels
};

struct UITextShadowState {
    UITextShadowJob* jobs;  // UI_TEXT_SHADOW_JOBS
    u32 job_count;
    u32 rows_used;
    b32 prepass_done;
    b32 warned_no_prepass;
    GpuRenderTarget atlas;  // "ui: text-shadow atlas", R8
    GpuRenderTarget blur;   // "ui: text-shadow blur", R8
    u32 atlas_width, atlas_height;
    b32 made;
};

// The shadow is wide when its softness t = blur x 0.5 x pixel scale is above 0 and 3t plus the
// outline reaches past the distance range.
b32 ui_text_shadow_is_wide(const UITextDrawParams* params, f32 blur);
// The frame's jobs, from the commands kept by ui_end_frame.
void ui_text_shadow_collect(UISystem* ui);
// Renders the jobs' coverage into the atlas and blurs it; once a frame, nothing without jobs.
void ui_text_shadow_prepass(UISystem* ui);
// One wide shadow of a text command, from the atlas; called while the text's shadows are drawn.
void ui_draw_wide_text_shadow(UISystem* ui, const UITextDrawParams* params, const UITextShadow* shadow, u32 index);
// Clears the frame's jobs and the prepass mark (after the frame's drawing).
void ui_text_shadow_reset(UISystem* ui);
