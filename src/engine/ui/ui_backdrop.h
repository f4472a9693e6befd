// Backdrop filters: an element shows what is already drawn behind it, blurred, through its fill.
// ui_prepare_commands plans one job per backdrop element (its region in target pixels, a downsample
// factor and blur, a place in the shared 2048-wide backdrop atlas) and the backdrop layers: the
// commands at which the overlay pass must be split so that what a backdrop shows is drawn before
// its copy is taken. The element's backdrop paint record maps target pixels to its atlas place.
//
// Rules for callers:
// - Main lane; planning inside ui_prepare_commands, captures inside ui_render.
// - At most 64 jobs and 8 layers a frame; the atlas is 2048 wide, its rows at most 4096, and its
//   height only grows.
// - Every failure makes the element draw without its backdrop; each reason is logged once per
//   UISystem as "ui: backdrop-filter: <reason text>" (category "ui").
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/ui/lyt.h"

struct UISystem;
struct UIElementExt;
struct UIRect;

enum {
    UI_BACKDROP_JOBS_MAX = 64,
    UI_BACKDROP_LAYERS_MAX = 8,
    UI_BACKDROP_ATLAS_WIDTH = 2048,
    UI_BACKDROP_ATLAS_ROWS = 4096,
};

// Warning reasons (bits).
enum {
    UI_BACKDROP_NOT_PASS_OWNER = 1,
    UI_BACKDROP_SWAPCHAIN_FLAG = 4,
    UI_BACKDROP_NOT_COPYABLE = 8,
    UI_BACKDROP_TOO_MANY_JOBS = 16,
    UI_BACKDROP_TOO_MANY_LAYERS = 32,
    UI_BACKDROP_ATLAS_FULL = 64,
    UI_BACKDROP_DOWNSAMPLED = 128,
};

struct UIBackdropJob {
    u32 command;
    u32 layer;
    u32 x, y, width, height;  // target pixels
    u32 atlas_x, atlas_y, atlas_w, atlas_h;
    u32 factor;  // power of two
    f32 sigma;   // atlas pixels
    b32 captured;
};

// The frame's planning cursor: coverage scan start and the atlas shelf packer.
struct UIBackdropPlan {
    u32 scan_start;
    u32 cursor_x, shelf_y, shelf_h;
    u32 rows_used;
};

struct UIBackdropState {
    UIBackdropJob* jobs;  // UI_BACKDROP_JOBS_MAX
    u32 job_count;
    u32 layer_starts[UI_BACKDROP_LAYERS_MAX];  // command index at which each layer starts
    u32 layer_count;
    u32 next_layer;
    u32 split_count;
    u32 warned;  // reasons logged, for the life of the UISystem
    u32 atlas_height;
    GpuRenderTarget blur;  // "ui: backdrop blur"; the atlas is UIDrawState.backdrop_atlas
    u32 atlas_made_height;
    GpuTexture copy_texture;  // receives copies of the target's colour
    GpuRenderTarget copy_target;
    u32 copy_width, copy_height;
    GpuTexture retired[4];  // old copy textures, destroyed three UI frames after retire_frame
    u32 retire_frame[4];
    u32 retired_count;
};

UIBackdropState* ui_backdrop_state(UISystem* ui);
// Clears the frame's jobs and layers (the split count stays readable until the next preparation).
void ui_backdrop_reset(UISystem* ui);
// Logs the reason's text the first time it occurs for this system.
void ui_backdrop_warn(UISystem* ui, u32 reason, const char* text);
// Plans the element's job; true when one was made. `coverage` holds the `count` rectangles of what
// was drawn before this command.
b32 ui_backdrop_collect(UISystem* ui, const Lyt_RenderCommand* command, u32 index, UIElementExt* ext, const UIRect* coverage,
                        u32 count, UIBackdropPlan* plan);
// After the preparation walk: pipelines, atlas height and every backdrop element's atlas mapping.
void ui_backdrop_finish_plan(UISystem* ui, const UIBackdropPlan* plan);
// The job of an element, or null.
const UIBackdropJob* ui_backdrop_job(UISystem* ui, i32 index);
// The split at the first command of a layer, during ui_render.
void ui_backdrop_capture(UISystem* ui, u32 layer, b32 in_pass, const UIRect* clip);
// The GPU work of a split, between passes: copies the layer's regions from `target` (0: the swap
// chain), downsamples them into the atlas and blurs them there.
void ui_backdrop_capture_layer(UISystem* ui, u32 layer, GpuRenderTarget target);
void ui_backdrop_blur_pass(UISystem* ui, u32 layer, u32 direction);
// True when a copy texture of that target and size exists (made or kept).
b32 ui_backdrop_copy_texture(UISystem* ui, GpuRenderTarget target, u32 width, u32 height);
