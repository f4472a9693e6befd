// Touch controls: turns the engine's touch slots into game controls for a phone-style screen: a
// floating stick placed where a finger lands inside a stick region, up to eight round buttons
// anchored to the screen's corners, one round zone near the bottom-right corner, and free-finger
// drag and two-finger pinch deltas. Each orientation has its own layout; the layout keeps clear of
// the safe-area insets and scales down on small screens.
//
// Rules for callers:
// - The game keeps a TouchControls record, fills it once with touch_controls_init and runs
//   touch_controls_update once a frame on the main lane (it consumes touch slots of the input state
//   and asks the descriptor's UI system for hits, which is main-lane only and outside a UI
//   declaration). The queries read the last update's values and may run anywhere afterwards.
// - The screen comes from the published app record (kx_app_get): its size in logical units and its
//   four insets; without one the screen is empty.
// - Pixel values of a layout are multiplied by the frame's scale. Button labels are the caller's
//   texts; the record keeps the pointers, so they must outlive it.
// - An out-of-range button index is logged at ERROR under "touch_controls" and changes nothing.
#pragma once
#include "gameplay/hud/hud_text.h"
#include "lib/base.h"

struct InputSystem;
struct UISystem;

enum {
    TOUCH_BUTTONS = 8,
    TOUCH_ORIENTATION_LANDSCAPE = 0,
    TOUCH_ORIENTATION_PORTRAIT = 1,
};

// Button anchors; any other value is bottom-right.
enum TouchAnchor : u32 {
    TOUCH_ANCHOR_BOTTOM_RIGHT = 0,
    TOUCH_ANCHOR_BOTTOM_LEFT = 1,
    TOUCH_ANCHOR_TOP_RIGHT = 2,
    TOUCH_ANCHOR_TOP_LEFT = 3,
};

struct TouchButtonSlot {
    u32 anchor;    // TouchAnchor
    f32 x, y;      // offsets from the anchor corner, inward (pixels)
    f32 size;      // diameter (pixels); the hit radius is half the scaled size
};

// One orientation's layout (46 values).
struct TouchLayout {
    u32 enabled;  // 0: touch_controls_init uses the orientation's defaults
    f32 region_x, region_y, region_width, region_height;  // stick region, fractions of the usable screen
    f32 stick_base_radius;  // reported to the HUD
    f32 stick_size;         // reported to the HUD
    f32 stick_thumb_radius; // reported to the HUD
    f32 dead_zone;          // finger travel before the stick reads anything
    f32 travel;             // finger travel for full deflection
    f32 zone_diameter;
    f32 zone_right, zone_bottom;  // from the usable area's right and bottom edges to the zone's centre
    f32 two_finger_window;        // seconds
    TouchButtonSlot buttons[TOUCH_BUTTONS];
};
static_assert(sizeof(TouchLayout) == 46 * 4, "TouchLayout is 46 values");

struct TouchButtonDef {
    u32 enabled;
    u32 drag;           // the button's finger also produces drag deltas
    const char* label;  // NUL-terminated; the caller's
};

struct TouchControlsDesc {
    u32 word;             // not read by the block
    u32 force_visible;
    u32 zone_off;         // non-zero disables the zone
    f32 scale_override;   // 0 or less: automatic
    f32 small_threshold;  // pixels; 0 or less: 500
    f32 small_scale;      // 0 or less: 0.8
    UISystem* ui;         // touches over its elements are left to it; null: none
    u32 single_finger;    // two free fingers act as one dragging finger, no pinch
    TouchButtonDef buttons[TOUCH_BUTTONS];
    HudMsgTextStyle label_style;  // the button labels' text style; read by the game's HUD, not by the block
    TouchLayout landscape;
    TouchLayout portrait;
};

struct TouchStickRun {
    u32 active;
    u32 touch_id;
    f32 origin_x, origin_y;
    f32 offset_x, offset_y;  // thumb offset from the origin, at most the scaled travel long
};

struct TouchControls {
    TouchControlsDesc desc;
    TouchLayout landscape;  // the layouts in use
    TouchLayout portrait;
    f32 small_threshold;
    f32 small_scale;
    // Run-time part, zeroed by touch_controls_init.
    TouchStickRun stick;
    u32 cancel_active;  // two-finger cancel: the stick's finger after a second finger landed
    u32 cancel_touch_id;
    u32 zone_held;
    u32 zone_touch_id;
    u32 held[TOUCH_BUTTONS];
    u32 touch_ids[TOUCH_BUTTONS];
    f32 last_pos[TOUCH_BUTTONS][2];
    u32 disabled[TOUCH_BUTTONS];
    f32 values[TOUCH_BUTTONS];
    f32 centres[TOUCH_BUTTONS][2];
    // The frame's values.
    f32 sizes[TOUCH_BUTTONS];  // scaled; 0 when disabled in the descriptor or not sized
    u32 gesture_ids[2];
    u32 gesture_count;
    f32 gesture_pos[2][2];
    f32 stick_region[4];  // x, y, width, height
    f32 zone_centre[2];
    f32 zone_diameter;  // scaled
    f32 scale;
    u32 landscape_now;
    u32 visible;
    f32 last_activity;
};

struct TouchButtonFrame {
    u32 down;
    u32 pressed;  // taken this frame
    u32 released;
};

struct TouchControlsFrame {
    f32 stick_x, stick_y;   // unit direction times min(magnitude, 1), y up
    f32 stick_magnitude;    // distance / scaled travel, not clamped
    u32 zone_held;
    TouchButtonFrame buttons[TOUCH_BUTTONS];
    f32 drag_x, drag_y;     // pixels
    f32 pinch;              // change of the distance between two fingers
    u32 visible;
    f32 last_activity;
};

struct TouchButtonInfo {
    u32 shown;  // visible, sized, and not disabled unless held
    u32 held;
    f32 value;
    f32 centre_x, centre_y;
    f32 size;
    const char* label;
};

struct TouchStickInfo {
    u32 active;  // visible and the stick is active
    f32 origin_x, origin_y;
    f32 thumb_x, thumb_y;  // origin + offset
    f32 base_radius, size, thumb_radius, travel;  // the orientation's layout times the scale
    f32 region_x, region_y, region_width, region_height;
};

// The defaults of an orientation (TOUCH_ORIENTATION_PORTRAIT; any other value is landscape), with
// every button slot zero.
TouchLayout* touch_controls_default_desc(TouchLayout* out, u32 orientation);
// Zeroes the record's run-time part, copies the descriptor, takes each layout (its orientation's
// defaults when not enabled) and the small-screen threshold and scale with their defaults.
TouchControls* touch_controls_init(TouchControls* out, const TouchControlsDesc* desc);
// One frame: time is the frame's clock in seconds. Consumes the slots that a control takes.
TouchControlsFrame* touch_controls_update(TouchControlsFrame* out, TouchControls* s, InputSystem* input, f32 time);
TouchButtonInfo* touch_controls_button(TouchButtonInfo* out, const TouchControls* s, u32 index);
// Stores the value (the game's to interpret) and disables the button when enabled is 0.
void touch_controls_set_button(TouchControls* s, u32 index, u32 enabled, f32 value);
TouchStickInfo* touch_controls_stick(TouchStickInfo* out, const TouchControls* s);
