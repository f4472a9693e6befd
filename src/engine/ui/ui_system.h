// UISystem: the engine's immediate-mode UI. One layout context, fonts, staging arrays and GPU
// resources to draw what was declared, and per-frame storage for the data declarations point to.
//
// A frame, on the main lane:
//   ui_begin_frame(ui, input, dt)   the context becomes current; storage of the last frame is gone
//     ...declarations (Lyt__OpenElement, ui_widget_submit, Lyt__CloseElement, texts)...
//   ui_end_frame(ui)                layout computed; texts copied so that they survive until drawn
//   drawing by the renderer feature "ui", which clears the frame-ended flag
// Until the frame is drawn a second ui_end_frame does nothing; a frame that is never drawn is
// dropped by the next ui_begin_frame, so the UI goes on whether or not a renderer draws it.
//
// Rules for callers:
// - Created once (ui_create) and never destroyed. Every call comes from the main lane; nothing
//   locks. Interaction queries answer from the previous frame's layout.
// - ui_frame_alloc and ui_frame_copy memory stays valid until the next ui_begin_frame of the UI
//   system whose layout context is current; with none current it is the calling thread's
//   temporary memory, which the engine empties after every frame.
// - Keyboard focus lags one frame: ui_wants_keyboard reports the focus seen in the previous frame.
// - The window's size reaches the UI through the display-metrics hook the engine host sets at
//   start-up (ui_set_display_metrics_hook); without it the window counts as 0 x 0 at ratio 1.
// - Log lines use the category "ui".
#pragma once
#include "app/kx_app.h"
#include "engine/ui/lyt.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_diag.h"
#include "engine/ui/ui_draw.h"

struct Arena;
struct AssetSystem;
struct InputSystem;
struct UIFontState;

enum {
    UI_DEFAULT_FONT_SLOTS = 32,
    UI_DEFAULT_MAX_QUADS = 32768,
    UI_DEFAULT_MAX_GLYPHS = 32768,
    UI_DEFAULT_INITIAL_QUADS = 8192,
    UI_DEFAULT_INITIAL_GLYPHS = 1024,
    UI_DEFAULT_MAX_ELEMENTS = 8192,
    UI_MIN_ELEMENTS = 2048,
    UI_DEFAULT_FONT_PAGE_BUDGET = 25165824,  // 24 MiB
    UI_SMOOTH_ENTRIES = 1024,
    UI_QUAD_STAGING = 8192,
    UI_TEXT_SHADOW_JOBS = 256,
    UI_BACKDROP_JOBS = 64,
    UI_FONT_CACHE_DIR_BYTES = 512,
};

// Every 0 or null field takes its default; the record itself may be absent.
struct UIInitDesc {
    GpuRenderTarget render_target;  // none: the window's swap chain at the window's size
    const char* default_font;       // cooked font asset path
    u32 font_slots;
    u32 max_quad_instances;
    u32 max_glyphs;
    u32 initial_quad_instances;  // at most max_quad_instances
    u32 initial_glyphs;          // at most max_glyphs
    u32 max_elements;            // values up to 2048 give 2048
    u32 font_page_budget;        // bytes
    const char* font_cache_dir;  // "": no cache; null: "fontcache" in the per-user data folder
    u32 backdrop_filters;
};

struct UISystem {
    Arena* arena;  // "ui: system + lyt": this record and its small tables
    Allocator allocator;

    // Layout.
    Lyt_Context* lyt;
    Arena* lyt_arena;  // "ui: lyt"
    Lyt_Arena lyt_block;
    b32 initialized;   // the layout context exists

    u32 width, height;  // layout units
    f32 dpr;

    // Frame.
    u32 frame;
    f32 dt;
    Lyt_RenderCommandArray commands;  // of the last ui_end_frame
    Lyt__ClipPathNode* clip_paths;
    i32 clip_path_count;
    b32 frame_ended;
    Arena* frame_arena;  // "ui: frame storage"

    // Keyboard and pointer.
    u32 focus_id;
    u32 prev_focus_id;
    void* focus_text_field;
    b32 drag_scroll_suppressed;

    UIAnimTable smooth;

    // Fonts.
    Arena* font_arena;          // "ui: fonts"
    Arena* font_family_arena;   // "ui: font families"
    Arena* font_retire_arena;   // "ui: font page retire"
    u32 font_slots;
    AssetSystem* assets;
    u32 font_page_budget;
    char font_cache_dir[UI_FONT_CACHE_DIR_BYTES];  // empty: no cache
    UIFontState* fonts;                            // slots, pages and the retire list (ui_fonts.h)
    u64 default_font;                              // UIFontHandle made at creation; 0 when none

    // Staging.
    Arena* quad_staging_arena;  // "ui: quad staging"
    UIQuad* quad_staging;
    u32 quad_staging_capacity;
    Arena* glyph_staging_arena;  // "ui: glyph staging"
    u8* glyph_staging;           // 64-byte glyph records
    u32 glyph_staging_capacity;
    Arena* text_shadow_job_arena;  // "ui: text-shadow jobs"
    Arena* backdrop_job_arena;     // "ui: backdrop jobs"
    Arena* paint_arena;            // "ui: paint records"
    UIPaint* paints;               // the frame's paint list
    u32 paint_count;
    u32 paint_capacity;
    u32 max_quads, max_glyphs, initial_quads, initial_glyphs;

    // Diagnostics: ids reported once.
    UIIdSet reported_ids;
    UIIdSet skew_ids;

    UIDrawState gpu;
    GpuRenderTarget render_target;
    u32 backdrop_filters;

    // Drawing inside the renderer (ui_text_shadow, ui_feature).
    struct UITextShadowState* text_shadow;  // made at the first collection
    struct UIBackdropState* backdrop;       // made at the first preparation
    u32 feature_handle;                     // RendererFeatureHandle, 0: not attached
    struct RendererState* renderer;         // while the overlay callback runs
    u32 pass_owner;                         // 0 none, 2 the renderer feature
};

typedef KxDisplayMetrics* UIDisplayMetricsFn(KxDisplayMetrics* out);
// Set by the engine host at start-up (kx_display_metrics); null forgets it.
void ui_set_display_metrics_hook(UIDisplayMetricsFn* fn);

UISystem* ui_create(const UIInitDesc* desc, AssetSystem* assets);
void ui_begin_frame(UISystem* ui, const InputSystem* input, f32 dt);
void ui_end_frame(UISystem* ui);
// 16-byte aligned, zeroed; see the rules above for how long it lives.
void* ui_frame_alloc(u32 n);
// A copy of n bytes and a 0 byte in the current UI system's frame storage; `bytes` itself when it
// is null or no UI system is current.
void* ui_frame_copy(const void* bytes, u32 n);
// The UI system whose layout context is current, or null.
UISystem* ui_current(void);
GpuRenderTarget ui_render_target(const UISystem* ui);
bool ui_wants_keyboard(const UISystem* ui);
// Until Mouse Left is released, scroll containers are not dragged.
void ui_suppress_drag_scroll(UISystem* ui);
