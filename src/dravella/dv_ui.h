// The game's screens: the UI state block `DvUi` (the UI system the game draws with, its fonts and
// pipelines, the menu art, the shared button bookkeeping), the HUD record `DvHud`, the touch
// controls `DvTouch`, the frame's screen metrics `DvHudLayout`, and the UI root the game frame runs
// when the track editor does not draw the frame.
//
// The block is allocated once by dv_ui_init from the game's allocator and published as the pointer
// singleton "DvUi"; nothing frees it. Every screen keeps its long-lived widget state in it (tweens,
// pages); everything else is declared anew each frame.
//
// Rules for callers: dv_ui_init once per world on the main lane at game init; dv_ui_frame on the
// main lane once a frame, inside the game frame. Image callbacks and the "fps.toggle" handler run
// on the main lane. Log lines use the category "dravella".
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/host/kx_perf_stats.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_text_field.h"
#include "gameplay/touch_controls/touch_controls.h"
#include "lib/strings.h"

struct EcsWorld;
struct Allocator;
struct UISystem;
struct AssetSystem;
struct AssetReadyInfo;
struct KxCommandContext;

// One requested UI image: `texture` stays 0 until the image asset is ready and its file could be
// turned into a texture; a failed image leaves it 0 for good.
struct DvUiImageSlot {
    AssetSystem* assets;  // stored when the request is made
    GpuTexture texture;
};

enum { DV_UI_WORLDS = 7, DV_UI_PILOTS = 4, DV_UI_MINIMAP_CHECKPOINTS = 16 };

// The game UI state, published as the pointer singleton "DvUi".
struct DvUi {
    EcsWorld* world;
    u32 pressed_id;     // the game button under the pointer when Mouse Left went down; 0: none
    u32 hover_id;       // the game button hovered this frame; cleared by the root each frame
    u32 hover_id_prev;  // hover_id of the previous frame
    DvUiImageSlot engine_arc_preview;
    DvUiImageSlot splash_image;
    DvUiImageSlot pilot_previews[DV_UI_PILOTS];
    UISystem* ui;
    UIFontFamilyHandle display_font;
    UIFontFamilyHandle mono_font;
    GpuPipeline speedo_pipeline;
    GpuPipeline minimap_pipeline;
    GpuTexture minimap_field;
    u32 minimap_field_valid;
    u32 minimap_track_serial;
    f32 minimap_fit[3];  // field pixels per metre, offset x, offset y
    f32 minimap_start[2];
    f32 minimap_start_dir[2];
    u32 minimap_checkpoint_count;
    f32 minimap_checkpoints[DV_UI_MINIMAP_CHECKPOINTS][2];
    u32 countdown_serial_seen;
    u32 countdown_pulse;
    f32 countdown_pulse_time;
    u32 menu_page;
    u32 garage_tab;
    DvUiImageSlot menu_images[DV_UI_WORLDS];
    DvUiImageSlot menu_live_images[DV_UI_WORLDS];
    UITween title_tween;
    UITween menu_tween;
    UITextField lobby_text_field;
    // Widget states of the HUD widgets.
    UITween split_tween;
    UITween status_tween;
    // Pause menu, wrong-way warning and performance overlay.
    UITween pause_tween;
    f32 wrong_way_timer;        // seconds the warning has shown
    f32 perf_accum;             // seconds since the overlay's statistics were taken
    PerfHistoryStats perf_stats;
    // Loading screen and badge toast.
    UITween loading_fade;
    UITween loading_bar;
    u32 toast_badge;  // badge now shown, 1..12; 0: none
    f32 toast_time;   // seconds the current card has shown
    // The paddock: its clocks and the note after a change.
    f32 build_flash;   // seconds left of the build-updated note
    f32 garage_time;   // running clock of the pages' animations
    f32 market_time;   // second clock, reset by the market page
    // Garage art: engine holograms by part id, badge images by badge index, the dealer.
    DvUiImageSlot engine_holo[13];
    DvUiImageSlot badge_color_images[12];
    DvUiImageSlot badge_locked_images[12];
    DvUiImageSlot seller_image;
    u32 garage_textures_requested;
    // Front end: title, menu pages and world cards.
    u32 front_reserved;
    // Engine build page.
    u32 build_reserved;
    // Market and pilots pages.
    u32 market_part;  // the part the booth projects, read modulo 13; market_time restarts on a change
    // Workshop, contracts and badge cabinet pages.
    u32 workshop_reserved;
};

// The frame's screen metrics, built by the root on the stack and handed to every widget.
struct DvHudLayout {
    f32 width, height;           // the UI system's layout size
    f32 width_pct, height_pct;   // one hundredth of each
    f32 margin;                  // 20 with touch, else width x 0.024 within 14..32
    u32 compact;                 // width <= 700
    u32 touch;                   // the touch layout shows
    f32 inset_top, inset_left, inset_bottom, inset_right;
    f32 minimap_size;            // 130 with touch, else width x 0.14 within 130..190
    f32 dt;                      // the game clock's frame step
};

// The HUD's values and ready-made texts of the frame, written by the HUD consolidation
// (dv_ui_hud.h) and read by the HUD widgets and the game frame (which tests `menu_mode`,
// `pre_race` and `paused`: all three zero means the race view is shown). Texts are a length and at
// most 63 bytes plus NUL, never ending inside a UTF-8 sequence.
struct DvHud {
    u32 menu_mode;  // no race is set up, or the flow loads
    f32 load_progress;
    String64Bytes load_text;
    u32 load_step;
    u32 pre_race;  // the attract course runs behind the menus
    String64Bytes track_line;
    u32 paused;
    u32 hud_visible;
    f64 lap_time;
    u32 lap;
    u32 lap_count;  // 3 when the player reports 0
    f64 best_lap;   // -1: none (also at creation)
    f64 last_lap;   // -1: none (also at creation)
    String64Bytes lap_time_text;
    String64Bytes best_lap_text;
    String64Bytes last_lap_text;
    u32 speed_kmh;
    u32 player_word;
    u32 reversing;
    f32 speed_fraction;
    f32 position_x, position_z;
    f32 heading;
    u32 minimap_marker;
    u32 countdown_serial;
    i32 countdown_value;  // 0 for GO
    u32 countdown_go;
    u32 split_serial;
    u32 split_active;
    u32 split_checkpoint, split_checkpoint_count;
    f64 split_time;
    u32 split_has_delta;
    f64 split_delta;
    u32 split_ahead;
    String64Bytes split_text;
    String64Bytes split_delta_text;
    u32 wrong_way;
    u32 status_visible;
    String64Bytes status_text;
    f32 split_timer;
    u32 seen_countdown, seen_go, seen_checkpoint, seen_lap, seen_finish;
};

// The on-screen touch controls: the touch block's record with the game's eight buttons, in this
// order: "GAS", "BRAKE", "DRIFT", "RESET", "CAM", "II" (pause), "ITEM", "REAR". The input mapping
// updates it once a frame and keeps its clock.
enum { DV_TOUCH_GAS, DV_TOUCH_BRAKE, DV_TOUCH_DRIFT, DV_TOUCH_RESET, DV_TOUCH_CAM, DV_TOUCH_PAUSE, DV_TOUCH_ITEM, DV_TOUCH_REAR };
struct DvTouch {
    TouchControls controls;
    u32 active;  // touch is the active input device; the root copies it into DvHudLayout.touch
    u32 ready;   // set up
    f32 clock;   // seconds of frame time steps
};

// Makes the UI system, fonts, pipelines, image requests, the touch buttons and "fps.toggle", and
// publishes the block as "DvUi" (an existing singleton of that name is reused).
void dv_ui_init(EcsWorld* w, Allocator* allocator);
// The UI root: one UI frame with the race HUD, the root's own HUD elements and the screens.
void dv_ui_frame(EcsWorld* w);

// The on-ready callback of an image slot (user pointer: the slot): a texture from the image file of
// the ready TextureBlobAsset; nothing when the file's bytes are missing or empty.
void dv_ui_image_loaded(const AssetReadyInfo* ready);
// A copy of `desc` made fit for drawing over the UI (alpha blending, no culling, no depth, no
// bindless) and targeting the UI's own render target when it has one; returns the pipeline.
GpuPipeline dv_ui_make_pipeline(const UISystem* ui, const GpuPipelineDesc* desc);
// The descriptor dv_ui_make_pipeline makes its pipeline from.
GpuPipelineDesc* dv_ui_pipeline_desc(GpuPipelineDesc* out, const UISystem* ui, const GpuPipelineDesc* desc);
// The two static descriptors of the HUD's own pipelines: "dv_ui_speedo" and "dv_ui_minimap".
extern const GpuPipelineDesc dv_ui_speedo_desc;
extern const GpuPipelineDesc dv_ui_minimap_desc;
// The handler of "fps.toggle" (user pointer: the ECS world).
void dv_fps_toggle_command(KxCommandContext* ctx, void* user);
