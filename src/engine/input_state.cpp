/*
 * Folds one frame's KxInputSnapshot into the persistent InputSystem. input_update first retires
 * last frame's edges (button pressed/released, touch began/ended), then applies the snapshot's
 * events in order, then focus loss, the gamepads and the mouse copy. Touch-to-mouse emulation runs
 * last because it overwrites the mouse position and Mouse Left. input_switch_device is the only
 * place that changes the active device, and it raises device_changed for the frame. The touch that
 * drives the mouse is tracked through touch_mouse and touch_mouse_id, which input_touch_mouse and
 * input_consume_touch share.
 */
#include "engine/input_state.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"

InputSystem* input_state_default(InputSystem* out) {
    memset(out, 0, sizeof(*out));
    out->device = INPUT_DEVICE_KEYBOARD_MOUSE;
    return out;
}

// device_changed is raised only here and cleared only at the start of input_update, so it stays
// set for the rest of any frame in which a source switched the device, even if a later event
// switched it back.
static void input_switch_device(InputSystem* in, u32 device) {
    if (in->device != device) in->device_changed = 1;
    in->device = device;
}

// A button released in the previous frame loses down only now, which is what lets its release
// frame still report down. Example: an UP in frame N leaves down 1 and released 1, and the reset
// at the start of frame N+1 clears both.
static void input_button_reset(InputButton* b) {
    if (b->released) b->down = 0;
    b->pressed = 0;
    b->released = 0;
}

// Reinterprets an event field's raw bits as a float; memcpy keeps this well-defined where a
// pointer cast would not be.
static f32 input_f32_bits(u32 bits) {
    f32 v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// Only active slots match, so a stale id returns null.
static InputTouch* input_touch_find(InputSystem* in, u32 id) {
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i)
        if (in->touches[i].active && in->touches[i].id == id) return &in->touches[i];
    return nullptr;
}

// Touch events carry the touch id in a and the position in b and c (c as f32 bits).
static void input_touch_event(InputSystem* in, const KxInputEvent* e, f32 time) {
    const f32 x = e->b, y = input_f32_bits(e->c);
    if (e->kind == KX_EVENT_TOUCH_BEGIN) {
        InputTouch* t = nullptr;
        // A begin takes the first inactive slot. A touch that ended this frame stays active until
        // the next update, so its slot is not reused within the same frame.
        for (u32 i = 0; i < INPUT_MAX_TOUCHES && !t; ++i)
            if (!in->touches[i].active) t = &in->touches[i];
        if (!t) {
            LOG_INFO("engine", "too many concurrent touches, max %. skipping touch id %", fa_u32(INPUT_MAX_TOUCHES),
                     fa_u32(e->a));
            return;
        }
        t->id = e->a;
        t->active = 1;
        t->began = 1;
        t->ended = 0;
        t->start_time = t->time = time;
        t->start_x = t->x = t->prev_x = x;
        t->start_y = t->y = t->prev_y = y;
        t->consumed = 0;
        return;
    }
    // Moves and ends for an id with no active touch, such as one dropped for lack of slots, are
    // ignored.
    InputTouch* t = input_touch_find(in, e->a);
    if (!t) return;
    // `began` stays as it is: it is set only when the touch began in this same frame, and such a
    // tap must still press and release Mouse Left in this frame.
    if (e->kind == KX_EVENT_TOUCH_END) t->ended = 1;
    // prev_* becomes the position before this event, so after several moves in one frame it holds
    // the second-to-last position, not the frame's start.
    t->prev_x = t->x;
    t->prev_y = t->y;
    t->time = time;
    t->x = x;
    t->y = y;
}

static void input_text_event(InputSystem* in, const KxInputEvent* e) {
    // The pointer travels split over a (low half) and the bits of b (high half).
    u32 high;
    memcpy(&high, &e->b, sizeof high);
    const char* text = (const char*)(uintptr_t)(((u64)high << 32) | e->a);
    u32 len = 0;
    // A null pointer yields empty text. Otherwise the copy stops at the first NUL or at 1023
    // bytes, and the result is always NUL-terminated.
    if (text)
        while (len < INPUT_TEXT_BYTES - 1 && text[len]) ++len;
    if (len) memcpy(in->text, text, len);
    in->text[len] = 0;
    in->text_cursor = (i32)e->c;
    in->text_changed = 1;
}

static void input_pads_update(InputSystem* in, const KxInputSnapshot* s) {
    for (u32 j = 0; j < INPUT_MAX_PADS; ++j) {
        InputPad* p = &in->pads[j];
        const KxPadState* src = &s->pads[j];
        // connected_now and disconnected_now are edges: each is 1 only in the frame the connection
        // state flips.
        const u32 connected = src->connected ? 1u : 0u;
        p->connected_now = connected && !p->connected;
        p->disconnected_now = !connected && p->connected;
        p->connected = connected;
        b32 new_press = 0;
        for (u32 i = 0; i < INPUT_PAD_BUTTONS; ++i) {
            InputButton* b = &p->buttons[i];
            // A disconnected pad fails this test for every bit, so all its held buttons are
            // reported released.
            if (connected && (src->buttons >> i & 1u)) {
                // A bit that is already down raises nothing, so new_press counts only fresh
                // presses and a button held across frames does not keep claiming the pad.
                if (!b->down) {
                    b->down = 1;
                    b->pressed = 1;
                    new_press = 1;
                }
            } else if (b->down) {
                b->released = 1;
            }
        }
        if (connected) {
            p->left_x = src->left_x, p->left_y = src->left_y;
            p->right_x = src->right_x, p->right_y = src->right_y;
            p->left_trigger = src->left_trigger, p->right_trigger = src->right_trigger;
        } else {
            p->left_x = p->left_y = p->right_x = p->right_y = p->left_trigger = p->right_trigger = 0.0f;
        }
        const f32 left = sqrtf(p->left_x * p->left_x + p->left_y * p->left_y);
        const f32 right = sqrtf(p->right_x * p->right_x + p->right_y * p->right_y);
        // Stick deflections of 0.25 or less never switch the device. Pads are visited in index
        // order, so when several are used in one frame the highest index becomes active_pad.
        if (new_press || left > 0.25f || right > 0.25f) {
            in->active_pad = j;
            input_switch_device(in, INPUT_DEVICE_GAMEPAD);
        }
    }
}

static void input_touch_mouse(InputSystem* in) {
    InputButton* left = &in->keys[KX_KEY_MOUSE_LEFT];
    // While a touch drives the mouse it is followed exclusively: its position becomes the mouse
    // position and its end releases Mouse Left.
    if (in->touch_mouse) {
        InputTouch* t = input_touch_find(in, in->touch_mouse_id);
        if (t && !t->consumed) {
            in->mouse_x = t->x;
            in->mouse_y = t->y;
            if (t->ended) {
                if (left->down) left->released = 1;
                in->touch_mouse = 0;
            }
            return;
        }
        // The driving touch vanished or was consumed, so Mouse Left is cleared outright with no
        // released edge, and a new touch may be picked up below.
        left->down = left->pressed = left->released = 0;
        in->touch_mouse = 0;
    }
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i) {
        InputTouch* t = &in->touches[i];
        // Only the first touch that is active or ended this frame and not consumed is looked at;
        // later touches neither move the mouse nor press.
        if (!(t->active || t->ended) || t->consumed) continue;
        in->mouse_x = t->x;
        in->mouse_y = t->y;
        if (t->began && !left->down) {
            left->pressed = 1;
            left->down = 1;
            // A tap that began and ended in one frame presses and releases Mouse Left together and
            // never becomes the driving touch.
            in->touch_mouse = !t->ended;
            in->touch_mouse_id = t->id;
        }
        if (t->ended && left->down) left->released = 1;
        return;
    }
}

void input_update(InputSystem* in, const KxInputSnapshot* s, f32 time) {
    // Edges are retired before events are applied, so pressed and released describe only this
    // snapshot.
    for (u32 k = 0; k < KX_KEY_COUNT; ++k) input_button_reset(&in->keys[k]);
    for (u32 j = 0; j < INPUT_MAX_PADS; ++j)
        for (u32 i = 0; i < INPUT_PAD_BUTTONS; ++i) input_button_reset(&in->pads[j].buttons[i]);
    in->wheel_x = in->wheel_y = 0.0f;
    in->char_count = 0;
    in->text_changed = 0;
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i) {
        InputTouch* t = &in->touches[i];
        // Touches that ended last frame become free here, and every live touch has began and its
        // previous position reset.
        if (!t->active && !t->ended) continue;
        t->prev_x = t->x;
        t->prev_y = t->y;
        t->began = 0;
        if (t->ended) t->active = t->ended = 0;
    }

    in->device_changed = 0;
    // Relative mouse motion switches to keyboard and mouse before any event, so a touch or pad
    // used later in the frame still wins.
    if (s->mouse_dx != 0.0f || s->mouse_dy != 0.0f) input_switch_device(in, INPUT_DEVICE_KEYBOARD_MOUSE);

    const u32 count = s->event_count < (u32)KX_INPUT_MAX_EVENTS ? s->event_count : (u32)KX_INPUT_MAX_EVENTS;
    for (u32 i = 0; i < count; ++i) {
        const KxInputEvent* e = &s->events[i];
        switch (e->kind) {
            case KX_EVENT_DOWN:
                if (e->a < KX_KEY_COUNT) {
                    // pressed rises only from an up key, so repeated DOWN events for a held key do
                    // not press again. Out-of-range codes still switch the device.
                    in->keys[e->a].pressed = !in->keys[e->a].down;
                    in->keys[e->a].down = 1;
                }
                input_switch_device(in, INPUT_DEVICE_KEYBOARD_MOUSE);
                break;
            case KX_EVENT_UP:
                // released copies down, so an UP for a key that is not held raises nothing.
                if (e->a < KX_KEY_COUNT) in->keys[e->a].released = in->keys[e->a].down;
                input_switch_device(in, INPUT_DEVICE_KEYBOARD_MOUSE);
                break;
            case KX_EVENT_WHEEL:
                in->wheel_x = input_f32_bits(e->a);
                in->wheel_y = e->b;
                input_switch_device(in, INPUT_DEVICE_KEYBOARD_MOUSE);
                break;
            case KX_EVENT_CHAR:
                // Characters beyond INPUT_MAX_CHARS in one frame are logged and dropped.
                if (in->char_count == INPUT_MAX_CHARS)
                    LOG_WARN("engine", "Character buffer overflow, max %. Skipping char with codepoint %",
                             fa_u32(INPUT_MAX_CHARS), fa_u32(e->a));
                else
                    in->chars[in->char_count++] = e->a;
                break;
            case KX_EVENT_TEXT: input_text_event(in, e); break;
            case KX_EVENT_TOUCH_BEGIN:
            case KX_EVENT_TOUCH_END:
            case KX_EVENT_TOUCH_MOVE:
                input_touch_event(in, e, time);
                input_switch_device(in, INPUT_DEVICE_TOUCH);
                break;
            default: break;
        }
    }

    // On focus loss every held key gets a released edge, and the next update clears down. Every
    // active touch ends, so nothing stays held into later frames.
    if (s->focus_lost == 1) {
        for (u32 k = 0; k < KX_KEY_COUNT; ++k)
            if (in->keys[k].down) in->keys[k].released = 1;
        for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i)
            if (in->touches[i].active) {
                in->touches[i].ended = 1;
                in->touches[i].began = 0;
            }
    }

    input_pads_update(in, s);

    // The snapshot's mouse position is copied first; input_touch_mouse may then replace it with a
    // touch position.
    in->mouse_x = s->mouse_x;
    in->mouse_y = s->mouse_y;
    in->mouse_dx = s->mouse_dx;
    in->mouse_dy = s->mouse_dy;
    input_touch_mouse(in);
}

void input_consume_touch(InputSystem* in, u32 touch_id) {
    InputTouch* t = input_touch_find(in, touch_id);
    if (!t) return;
    t->consumed = 1;
    if (in->touch_mouse && in->touch_mouse_id == touch_id) {
        InputButton* left = &in->keys[KX_KEY_MOUSE_LEFT];
        left->down = left->pressed = left->released = 0;
        in->touch_mouse = 0;
    }
}

f32 input_dead_zone(f32 v, f32 d) {
    const f32 a = fabsf(v);
    // The d >= 1 test keeps the division below from a zero or negative divisor. Example: v = -0.6
    // and d = 0.2 give (0.6 - 0.2) / 0.8 = 0.5, returned as -0.5.
    if (a <= d || d >= 1.0f) return 0.0f;
    f32 r = (a - d) / (1.0f - d);
    if (r > 1.0f) r = 1.0f;
    return v < 0.0f ? -r : r;
}

u32 input_key_remap(const u8* labels, u32 key) {
    // Entries store key + 1 so that 0 can mean no remapping; for example, an entry of 27 yields
    // key 26.
    if (labels && key < KX_KEY_COUNT && labels[key] != 0) return (u32)labels[key] - 1;
    return key;
}
