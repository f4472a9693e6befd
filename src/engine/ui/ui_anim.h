// UI animation: the small per-frame animations of an immediate-mode interface, computed from a few
// numbers each frame because screens keep no widget objects.
//
// - UIAnimTable: per-id smoothed values (hover fades) without state at the caller. The UI system
//   owns one of 1024 entries, ticked by ui_begin_frame; other owners keep and tick their own.
// - UIEasing / ui_ease: linear, cubic Bezier and steps curves, as the cubic-bezier() and steps()
//   timing functions of CSS.
// - UITween / ui_anim_tween: one float moving toward a target that may change at any time; a
//   transition turned back runs back over the eased share of the way it had gone (CSS Transitions).
// - UIKeyframe / ui_anim_keyframes: a timed track with an easing curve per segment.
//
// Rules for callers: tables and tweens belong to one owner and one thread (the thread building
// that owner's UI); tick a table once per frame, before the frame's uses. Nothing allocates after
// ui_anim_table_init and nothing reports errors: a full table hands back the target.
#pragma once
#include "lib/base.h"

struct Allocator;

enum { UI_EASE_LINEAR = 0, UI_EASE_CUBIC_BEZIER = 1, UI_EASE_STEPS = 2 };
// Where the jumps of a steps curve lie.
enum { UI_STEP_END = 0, UI_STEP_START = 1, UI_STEP_NONE = 2, UI_STEP_BOTH = 3 };

struct UIEasing {
    u32 kind;  // UI_EASE_*; any other value is linear
    f32 x1, y1, x2, y2;  // cubic Bezier control points; y may leave [0, 1]
    u32 steps;           // 0 counts as 1
    u32 step_position;   // UI_STEP_*
};

struct UIAnimEntry {
    u32 id;  // 0: empty slot
    u32 last_frame;
    f32 value;
};

struct UIAnimTable {
    UIAnimEntry* entries;
    u32 capacity;  // a power of two
    u32 frame;     // 1 after init
};

// Kept by the caller, zero-filled before first use.
struct UITween {
    f32 current;
    f32 start;
    f32 end;
    f32 reverse_start;  // a target equal to this during a transition turns it back
    f32 shortening;     // 0..1, 1 for a transition begun normally
    f32 progress;       // 0..1
    f32 duration;       // seconds, after shortening
    UIEasing easing;
    b32 active;
    b32 initialized;
};

struct UIKeyframe {
    f32 time;
    f32 value;
    UIEasing easing;  // the curve of the segment from this key to the next
};

// capacity must be a power of two.
void ui_anim_table_init(UIAnimTable* table, Allocator* allocator, u32 capacity);
// Advances the frame counter and clears entries last used more than 2 frames ago; null does nothing.
void ui_anim_table_tick(UIAnimTable* table);
// The id's value moved toward target by rate x dt of the gap, never past it; a new id starts at 0.
// No table, id 0, capacity 0 or a full probe sequence: the target, nothing stored.
f32 ui_anim_smooth(UIAnimTable* table, u32 id, f32 target, f32 rate, f32 dt);
f32 ui_ease(UIEasing easing, f32 t);
f32 ui_anim_tween(UITween* tween, f32 target, f32 duration, UIEasing easing, f32 dt);
// Keys in non-decreasing time order; an empty track gives 0.
f32 ui_anim_keyframes(f32 t, const UIKeyframe* keys, u32 count);
