// UI draw submission: the GPU side of UI drawing. The pipelines, buffers and white texture that
// ui_create makes; the records the UI shaders read (UIQuad, UIPaint, UIClipPathGpu); the upload and
// draw of a batch of staged quads; the per-frame upload of clip paths and paint records; and the
// growth of the buffers between frames from what a frame needed.
//
// Rules for callers:
// - One thread: the one that records the UI's GPU work (the main lane) and ui_begin_frame.
// - A batch or paint list that does not fit is dropped for that frame only (one warning per frame
//   and buffer) and a growth request is noted; buffers are replaced only by ui_grow_buffers at a
//   frame start, when nothing was appended to them in the current GPU frame, and never shrink.
// - Without a GPU device the UI makes no GPU objects and every submission does nothing.
// - Log lines use the category "ui".
//
// The seven UI shaders are built-in shader blobs carrying their bindings, strides and uniform sizes;
// on this platform they hold no code and draws are recorded, never shaded.
#pragma once
#include "engine/gpu/gpu_device.h"

struct UISystem;
struct GpuBufferDesc;

// One quad instance (128 bytes), read by ui_quad as _Quads. Pixels are target pixels.
struct UIQuad {
    f32 x, y, width, height;  // the box before rotation
    f32 r, g, b, a;           // linear colour; alpha already multiplied by the opacity unless painted
    f32 radius_tl, radius_tr, radius_bl, radius_br;
    f32 border_l, border_r, border_t, border_b;
    f32 kind_clip;  // kind (0 fill/border/image, 1 outer box shadow, 2 inset) + 4 x clip value
    f32 paint_index;
    f32 layer_count;
    f32 paint_flags;  // 1 gradient, 2 background layers, 4 backdrop
    f32 shadow_dx, shadow_dy;
    f32 shadow_softness;
    f32 shadow_spread;
    f32 shape;
    f32 opacity;      // the element opacity when the quad has paints, else 0
    f32 border_attr;
    f32 reserved;
    f32 basis[4];     // unit column 0 (x, y), unit column 1 (x, y)
};
static_assert(sizeof(UIQuad) == 128, "UIQuad is 128 bytes");
static_assert(offsetof(UIQuad, r) == 16 && offsetof(UIQuad, radius_tl) == 32 && offsetof(UIQuad, border_l) == 48 &&
                  offsetof(UIQuad, kind_clip) == 64 && offsetof(UIQuad, paint_index) == 68 &&
                  offsetof(UIQuad, layer_count) == 72 && offsetof(UIQuad, paint_flags) == 76 &&
                  offsetof(UIQuad, shadow_dx) == 80 && offsetof(UIQuad, shadow_softness) == 88 &&
                  offsetof(UIQuad, shadow_spread) == 92 && offsetof(UIQuad, shape) == 96 && offsetof(UIQuad, opacity) == 100 &&
                  offsetof(UIQuad, border_attr) == 104 && offsetof(UIQuad, reserved) == 108 && offsetof(UIQuad, basis) == 112,
              "UIQuad layout");

// One paint record (144 bytes), read by ui_quad as _Paints. A backdrop record (kind 3) holds the
// backdrop atlas mapping in its first 32 bytes instead of stop colours.
struct UIPaint {
    f32 stop_colors[4][4];  // r, g, b, a, each 0..1, not converted to linear
    f32 stop_positions[4];
    f32 stop_lengths[4];    // pixels
    u32 kind;
    f32 value;
    u32 stop_count;  // 1..4
    u32 flags;
    f32 center_x, center_y;
    f32 switch_value;  // 1.0 or 0.0
    u32 repeat;
    f32 layer_x, layer_y, layer_w, layer_h;  // background layers: pixels relative to the element
};
static_assert(sizeof(UIPaint) == 144, "UIPaint is 144 bytes");
static_assert(offsetof(UIPaint, stop_positions) == 64 && offsetof(UIPaint, stop_lengths) == 80 &&
                  offsetof(UIPaint, kind) == 96 && offsetof(UIPaint, value) == 100 && offsetof(UIPaint, stop_count) == 104 &&
                  offsetof(UIPaint, flags) == 108 && offsetof(UIPaint, center_x) == 112 &&
                  offsetof(UIPaint, switch_value) == 120 && offsetof(UIPaint, repeat) == 124 &&
                  offsetof(UIPaint, layer_x) == 128,
              "UIPaint layout");

// One clip polygon (80 bytes), read as _ClipPaths by ui_quad, ui_text and ui_text_shadow.
struct UIClipPathGpu {
    f32 points[8][2];  // target pixels; pairs past the count are 0
    f32 count;
    f32 parent;        // 0: no enclosing path; else this index minus the enclosing path's index
    f32 reserved[2];
};
static_assert(sizeof(UIClipPathGpu) == 80, "UIClipPathGpu is 80 bytes");
static_assert(offsetof(UIClipPathGpu, count) == 64 && offsetof(UIClipPathGpu, parent) == 68 &&
                  offsetof(UIClipPathGpu, reserved) == 72,
              "UIClipPathGpu layout");

enum {
    UI_QUAD_BYTES = 128,
    UI_GLYPH_BYTES = 64,
    UI_CLIP_PATH_BYTES = 80,
    UI_PAINT_BYTES = 144,
    UI_CLIP_PATH_INITIAL = 256,
    UI_PAINT_INITIAL = 256,
};

// The four growable buffers, in the order ui_grow_buffers serves them.
enum { UI_BUFFER_GLYPH = 0, UI_BUFFER_QUAD = 1, UI_BUFFER_CLIP_PATH = 2, UI_BUFFER_PAINT = 3, UI_BUFFER_COUNT = 4 };

// Fills a buffer descriptor for `count` records.
typedef void UIBufferDescFn(GpuBufferDesc* out, u32 count);

// The GPU state of a UI system.
struct UIDrawState {
    b32 made;  // ui_create_gpu_resources ran with a device
    GpuPipeline quad_pipeline;
    GpuPipeline text_pipeline;
    GpuPipeline text_coverage_pipeline;
    GpuPipeline text_shadow_pipeline;
    GpuPipeline shadow_blur_pipeline;
    GpuPipeline backdrop_down_pipeline;  // made at the first frame with a backdrop job
    GpuPipeline backdrop_blur_pipeline;
    GpuBuffer buffers[UI_BUFFER_COUNT];
    u32 capacity[UI_BUFFER_COUNT];       // records
    u32 grow_request[UI_BUFFER_COUNT];   // 0: none
    u32 warned[UI_BUFFER_COUNT];         // this GPU frame
    u64 last_append[UI_BUFFER_COUNT];    // GPU frame index of the last append
    u32 max_quads;                       // ceilings
    u32 max_glyphs;
    GpuTexture white_texture;
    GpuRenderTarget backdrop_atlas;  // 0 until backdrop filters make it
    b32 has_target;
    u32 target_format;  // colour format of the UI target; the swap chain's otherwise
    // Per-frame counters.
    u32 quads_submitted;
    u32 glyphs_submitted;
    u32 glyph_draw_calls;
    u32 quads_not_fit;
    u32 glyphs_not_fit;
    u32 quad_batches_dropped;
    u32 glyph_batches_dropped;
    u32 peak_quads;
    u32 peak_glyphs;
    u64 last_frame_seen;
    u32 paint_base;
    b32 paints_usable;
    u32 clip_path_base;
    u32 clip_value;  // current clip value of the walk
};

void ui_quad_buffer_desc(GpuBufferDesc* out, u32 count);
void ui_glyph_buffer_desc(GpuBufferDesc* out, u32 count);
void ui_clip_path_buffer_desc(GpuBufferDesc* out, u32 count);
void ui_paint_buffer_desc(GpuBufferDesc* out, u32 count);

// Makes the five creation-time pipelines, the four buffers and the white texture (once, from
// ui_create). render_target 0: the UI draws to the swap chain.
void ui_create_gpu_resources(UISystem* ui, GpuRenderTarget render_target);
// Makes the two backdrop pipelines once (at the first frame with a backdrop job).
void ui_make_backdrop_pipelines(UISystem* ui);
// Uploads and draws `count` staged quads from staging index `first` (vertices 6, or 24 for a batch
// holding an outer box shadow).
void ui_flush_quads(UISystem* ui, f32 target_width, f32 target_height, u32 first, u32 count, GpuTexture texture,
                    u32 vertices_per_instance);
// The frame's clip paths; false when they did not fit (the frame draws unclipped).
b32 ui_upload_clip_paths(UISystem* ui);
// The frame's paint records; marks paints unusable for the frame when they did not fit.
void ui_upload_paints(UISystem* ui);
// True when `bytes` of glyph records do not fit this frame (the caller drops the draw).
b32 ui_glyph_buffer_full(UISystem* ui, u32 bytes);
// Frame start: counters of the last GPU frame, then the pending growth of every buffer.
void ui_grow_buffers(UISystem* ui);
// Replaces one buffer with one of `request` records; on failure keeps the old one. Either way the
// request is cleared. name: "glyph", "quad", "clip-path" or "paint".
void ui_grow_buffer(UISystem* ui, GpuBuffer* buffer, u32* capacity, u32* request, UIBufferDescFn* desc_fn,
                    const char* name);
