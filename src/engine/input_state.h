// The engine's per-frame input state: what game, user interface and editor code read about keys,
// the mouse, typed text, touches and gamepads in the current frame.
//
// It lives in the ECS singleton `InputSystem`, created with input_state_default by the engine's
// input module; the game's frame refreshes it once per frame on the main lane before its systems
// run, and every other lane only reads it afterwards.
//
// input_update turns one frame's KxInputSnapshot into the state: a key's `down` survives the frame
// of its release (with `released` set) and is cleared by the next update. Log lines use the
// category "engine". Fixed-size arrays only; nothing is allocated.
#pragma once
#include "app/kx_app.h"

enum {
    KX_KEY_COUNT = 83,  // key codes 0..82 (keys and the three mouse buttons); 83 means no key
    INPUT_MAX_TOUCHES = 4,
    INPUT_MAX_PADS = 4,
    INPUT_PAD_BUTTONS = 17,
    INPUT_MAX_CHARS = 16,
    INPUT_TEXT_BYTES = 1024,
};

enum InputDevice { INPUT_DEVICE_KEYBOARD_MOUSE = 1, INPUT_DEVICE_TOUCH = 2, INPUT_DEVICE_GAMEPAD = 3 };

struct InputButton {
    u32 down;      // held
    u32 pressed;   // went down this frame
    u32 released;  // went up this frame
};

struct InputTouch {
    u32 id;
    u32 active;
    u32 began;  // this frame
    u32 ended;  // this frame
    f32 start_time;
    f32 start_x, start_y;
    f32 time;
    f32 x, y;
    f32 prev_x, prev_y;
    u32 consumed;  // taken by a control; no longer drives the mouse
};

struct InputPad {
    u32 connected;
    u32 connected_now;
    u32 disconnected_now;
    InputButton buttons[INPUT_PAD_BUTTONS];
    f32 left_x, left_y, right_x, right_y;
    f32 left_trigger, right_trigger;
};

struct InputSystem {
    f32 mouse_x, mouse_y;
    f32 mouse_dx, mouse_dy;
    f32 wheel_x, wheel_y;
    InputButton keys[KX_KEY_COUNT];
    InputTouch touches[INPUT_MAX_TOUCHES];
    u32 chars[INPUT_MAX_CHARS];
    u32 char_count;
    char text[INPUT_TEXT_BYTES];  // NUL-terminated, at most 1023 bytes
    i32 text_cursor;
    u32 text_changed;
    u32 device;  // InputDevice the player used last
    u32 device_changed;
    u32 touch_mouse;
    u32 touch_mouse_id;
    InputPad pads[INPUT_MAX_PADS];
    u32 active_pad;
};
static_assert(sizeof(InputSystem) == 3308 && alignof(InputSystem) == 4, "InputSystem is 3308 bytes as its fields add up");

enum { KX_KEY_MOUSE_LEFT = 69, KX_KEY_MOUSE_RIGHT = 70, KX_KEY_MOUSE_MIDDLE = 71 };

// A zeroed state with the keyboard and mouse as the active device.
InputSystem* input_state_default(InputSystem* out);
// One frame: resets the per-frame flags, applies the snapshot's events in order, focus loss, the
// pads, the mouse and the touch-driven mouse. time: KxApp's time in seconds.
void input_update(InputSystem* in, const KxInputSnapshot* snapshot, f32 time);
// Marks the touch consumed; when it drives the mouse, that ends at once (Mouse Left cleared).
void input_consume_touch(InputSystem* in, u32 touch_id);
// 0 when |v| <= dead_zone or dead_zone >= 1; else (|v| - dead_zone) / (1 - dead_zone), at most 1,
// with the sign of v.
f32 input_dead_zone(f32 v, f32 dead_zone);
// The physical key that carries key's label on the current layout: the table's entry - 1 when the
// table exists, key < 83 and the entry is not 0; otherwise key unchanged.
u32 input_key_remap(const u8* labels, u32 key);
