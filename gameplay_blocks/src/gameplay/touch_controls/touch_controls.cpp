/*
 * Turns the frame's touch slots into on-screen controls: a floating stick that appears where a
 * finger lands inside a screen region, a round hold zone, round buttons, and drag and pinch
 * gestures from the fingers left over. touch_controls_init copies the description and fills in
 * default layouts. touch_controls_update then places the controls from the app's screen size and
 * insets, ends controls whose finger has gone, hands new unconsumed touches to a button, the zone
 * or the stick, applies the two-finger cancel, computes the stick vector and finally the gestures.
 * Which touch owns which control is kept in TouchControls between updates, and
 * touch_controls_button and touch_controls_stick read it back for drawing.
 */
#include "gameplay/touch_controls/touch_controls.h"

#include <math.h>
#include <string.h>

#include "app/kx_app.h"
#include "engine/input_state.h"
#include "engine/ui/ui_feature.h"
#include "lib/log.h"

TouchLayout* touch_controls_default_desc(TouchLayout* out, u32 orientation) {
    *out = TouchLayout{};
    const b32 portrait = orientation == TOUCH_ORIENTATION_PORTRAIT;
    out->enabled = 1;
    out->region_x = 0.0f;
    // In portrait the stick region covers x 0..0.5 and y 0.55..1.0 of the usable area; in
    // landscape it covers x 0..0.35 and y 0.5..1.0. The pixel sizes below are multiplied by the
    // scale when used.
    out->region_y = portrait ? 0.55f : 0.5f;
    out->region_width = portrait ? 0.5f : 0.35f;
    out->region_height = portrait ? 0.45f : 0.5f;
    out->stick_base_radius = 45.0f;
    out->stick_size = 20.0f;
    out->stick_thumb_radius = 10.0f;
    out->dead_zone = 2.0f;
    out->travel = 20.0f;
    out->zone_diameter = 70.0f;
    out->zone_right = 120.0f;
    out->zone_bottom = 120.0f;
    out->two_finger_window = 0.15f;
    return out;
}

TouchControls* touch_controls_init(TouchControls* out, const TouchControlsDesc* desc) {
    memset(out, 0, sizeof *out);
    out->desc = *desc;
    // A layout counts as supplied only when its enabled flag is set; otherwise the default for
    // that orientation replaces it completely.
    if (desc->landscape.enabled) out->landscape = desc->landscape;
    else touch_controls_default_desc(&out->landscape, TOUCH_ORIENTATION_LANDSCAPE);
    if (desc->portrait.enabled) out->portrait = desc->portrait;
    else touch_controls_default_desc(&out->portrait, TOUCH_ORIENTATION_PORTRAIT);
    // Non-positive values fall back to a 500 pixel threshold and a 0.8 scale.
    out->small_threshold = desc->small_threshold > 0.0f ? desc->small_threshold : 500.0f;
    out->small_scale = desc->small_scale > 0.0f ? desc->small_scale : 0.8f;
    return out;
}

// landscape_now is set only by touch_controls_place, so before the first update it is zero from
// init and the portrait layout is used.
static const TouchLayout* touch_layout(const TouchControls* s) { return s->landscape_now ? &s->landscape : &s->portrait; }

// The slot of a touch that is down or ended this frame, or null.
static const InputTouch* touch_slot(const InputSystem* in, u32 id) {
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i) {
        const InputTouch* t = &in->touches[i];
        // Ended touches still match, so on the frame a finger lifts its control can still report
        // the release.
        if ((t->active || t->ended) && t->id == id) return t;
    }
    return nullptr;
}

static b32 touch_within(f32 x, f32 y, f32 cx, f32 cy, f32 radius) {
    const f32 dx = x - cx, dy = y - cy;
    // The edge counts as inside.
    return dx * dx + dy * dy <= radius * radius;
}

// A touch that the stick, the zone or a held button owns (the two-finger cancel's finger is free).
static b32 touch_owned(const TouchControls* s, u32 id) {
    if (s->stick.active && s->stick.touch_id == id) return 1;
    if (s->zone_held && s->zone_touch_id == id) return 1;
    for (u32 b = 0; b < TOUCH_BUTTONS; ++b)
        if (s->held[b] && s->touch_ids[b] == id) return 1;
    return 0;
}

// Screen, scale, orientation, stick region, zone and button places of this frame.
static void touch_controls_place(TouchControls* s) {
    const KxApp* app = kx_app_get();
    // With no app, every size and inset is zero: all places collapse to the origin and, unless
    // overridden, the scale becomes small_scale because the smaller side of 0 is below the
    // threshold.
    const f32 width = app ? (f32)app->width : 0.0f, height = app ? (f32)app->height : 0.0f;
    const f32 top = app ? app->inset_top : 0.0f, left = app ? app->inset_left : 0.0f;
    const f32 bottom_inset = app ? app->inset_bottom : 0.0f, right_inset = app ? app->inset_right : 0.0f;
    const f32 usable_w = fmaxf(width - left - right_inset, 0.0f), usable_h = fmaxf(height - top - bottom_inset, 0.0f);
    const f32 right = left + usable_w, bottom = top + usable_h;

    if (s->desc.scale_override > 0.0f) s->scale = s->desc.scale_override;
    else s->scale = fminf(width, height) >= s->small_threshold ? 1.0f : s->small_scale;
    // A square screen counts as landscape.
    s->landscape_now = width >= height;
    const TouchLayout* l = touch_layout(s);
    const f32 k = s->scale;

    s->stick_region[0] = left + usable_w * l->region_x;
    s->stick_region[1] = top + usable_h * l->region_y;
    s->stick_region[2] = usable_w * l->region_width;
    s->stick_region[3] = usable_h * l->region_height;
    // Zone and button offsets are measured inward from the edges of the usable area and scaled:
    // zone_right 120 at scale 0.8 puts the zone centre 96 pixels left of the right inset.
    s->zone_centre[0] = right - k * l->zone_right;
    s->zone_centre[1] = bottom - k * l->zone_bottom;
    s->zone_diameter = k * l->zone_diameter;

    for (u32 b = 0; b < TOUCH_BUTTONS; ++b) {
        const TouchButtonSlot* slot = &l->buttons[b];
        // A button gets a size only when the description enables it and the layout slot has a
        // positive size; a size of 0 keeps it out of hit tests and drawing.
        s->sizes[b] = s->desc.buttons[b].enabled && slot->size > 0.0f ? k * slot->size : 0.0f;
        const f32 dx = k * slot->x, dy = k * slot->y;
        switch (slot->anchor) {
            case TOUCH_ANCHOR_BOTTOM_LEFT: s->centres[b][0] = left + dx; s->centres[b][1] = bottom - dy; break;
            case TOUCH_ANCHOR_TOP_RIGHT: s->centres[b][0] = right - dx; s->centres[b][1] = top + dy; break;
            case TOUCH_ANCHOR_TOP_LEFT: s->centres[b][0] = left + dx; s->centres[b][1] = top + dy; break;
            // Bottom-right is the anchor for TOUCH_ANCHOR_BOTTOM_RIGHT and for any unknown value.
            default: s->centres[b][0] = right - dx; s->centres[b][1] = bottom - dy; break;
        }
    }
}

// Controls whose finger left the slots end.
static void touch_controls_release(TouchControlsFrame* out, TouchControls* s, const InputSystem* in) {
    for (u32 b = 0; b < TOUCH_BUTTONS; ++b) {
        if (!s->held[b]) continue;
        const InputTouch* t = touch_slot(in, s->touch_ids[b]);
        // While the finger is still in a slot, its state is mirrored, so the frame it ends reports
        // released; the hold itself clears on the next update, once the slot no longer holds that
        // id.
        if (t) {
            out->buttons[b].down = t->active;
            out->buttons[b].released = t->ended;
        } else {
            s->held[b] = 0;
        }
    }
    if (s->stick.active && !touch_slot(in, s->stick.touch_id)) {
        // Clearing the offset puts the drawn thumb back on the origin.
        s->stick.active = 0;
        s->stick.offset_x = s->stick.offset_y = 0.0f;
    }
    if (s->cancel_active && !touch_slot(in, s->cancel_touch_id)) s->cancel_active = 0;
    if (s->zone_held && !touch_slot(in, s->zone_touch_id)) s->zone_held = 0;
}

// New touches go to the first button they hit, else the zone, else the stick region.
static void touch_controls_take(TouchControlsFrame* out, TouchControls* s, InputSystem* in) {
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i) {
        const InputTouch* t = &in->touches[i];
        // Only touches that began this frame and that nobody consumed are candidates; one that
        // lands on a UI element is left to the UI.
        if (!t->began || t->consumed) continue;
        const f32 x = t->start_x, y = t->start_y;
        if (s->desc.ui && ui_hit_test_point(s->desc.ui, Lyt_Vector2{x, y})) continue;
        const u32 id = t->id;
        b32 taken = 0;
        for (u32 b = 0; b < TOUCH_BUTTONS && !taken; ++b) {
            // Held, disabled and hidden buttons are skipped, and where buttons overlap the lowest
            // index wins.
            if (s->held[b] || s->disabled[b] || !(s->sizes[b] > 0.0f)) continue;
            if (!touch_within(x, y, s->centres[b][0], s->centres[b][1], s->sizes[b] * 0.5f)) continue;
            s->held[b] = 1;
            s->touch_ids[b] = id;
            s->last_pos[b][0] = x;
            s->last_pos[b][1] = y;
            out->buttons[b].down = t->active;
            out->buttons[b].released = t->ended;
            out->buttons[b].pressed = 1;
            taken = 1;
        }
        if (!taken && !s->desc.zone_off && !s->zone_held &&
            touch_within(x, y, s->zone_centre[0], s->zone_centre[1], s->zone_diameter * 0.5f)) {
            s->zone_held = 1;
            s->zone_touch_id = id;
            taken = 1;
        }
        const f32* r = s->stick_region;
        // The stick spawns only when it is not already running, with its origin at the touch's
        // start point; the finger recorded by the two-finger cancel cannot start it.
        if (!taken && !(s->cancel_active && s->cancel_touch_id == id) && !s->stick.active && x >= r[0] &&
            x <= r[0] + r[2] && y >= r[1] && y <= r[1] + r[3]) {
            s->stick = TouchStickRun{1, id, x, y, 0.0f, 0.0f};
            taken = 1;
        }
        // Consuming the touch hides it from later readers of the input.
        if (taken) input_consume_touch(in, id);
    }
}

// A second finger landing within the window of the stick's finger turns both into free fingers.
static void touch_controls_two_finger_cancel(TouchControls* s, const InputSystem* in) {
    const f32 window = touch_layout(s)->two_finger_window;
    // A window that is zero or negative turns the cancel off.
    if (!s->stick.active || !(window > 0.0f)) return;
    const InputTouch* stick = touch_slot(in, s->stick.touch_id);
    if (!stick) return;
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i) {
        const InputTouch* t = &in->touches[i];
        // The stick's own finger is owned, so it never pairs with itself; only a free finger whose
        // start time is within the window of the stick finger's start time cancels.
        if (!(t->active || t->ended) || touch_owned(s, t->id)) continue;
        if (fabsf(t->start_time - stick->start_time) >= window) continue;
        s->cancel_active = 1;
        // The cancel finger is not counted by touch_owned, so from now on it is free and feeds the
        // gestures together with the second finger.
        s->cancel_touch_id = s->stick.touch_id;
        s->stick.active = 0;
        s->stick.offset_x = s->stick.offset_y = 0.0f;
        return;
    }
}

static void touch_controls_stick_vector(TouchControlsFrame* out, TouchControls* s, const InputSystem* in) {
    if (!s->stick.active) return;
    const InputTouch* t = touch_slot(in, s->stick.touch_id);
    if (!t) return;
    const TouchLayout* l = touch_layout(s);
    // y is negated below so that moving up on screen gives a positive stick_y.
    const f32 dx = t->x - s->stick.origin_x, dy = t->y - s->stick.origin_y;
    const f32 distance = sqrtf(dx * dx + dy * dy);
    const f32 travel = s->scale * l->travel;
    // The magnitude is not clamped: with travel 20 at scale 1, a finger 30 pixels from the origin
    // gives 1.5, while stick_x and stick_y are scaled to a length of at most 1.
    out->stick_magnitude = travel != 0.0f ? distance / travel : 0.0f;
    // Within the dead zone (2 pixels times the scale with the defaults) the output stays zero and
    // the thumb stays centred; outside it, the thumb offset is capped at the travel.
    if (distance > 0.0f && distance >= s->scale * l->dead_zone) {
        const f32 reach = fminf(out->stick_magnitude, 1.0f);
        out->stick_x = dx / distance * reach;
        out->stick_y = -dy / distance * reach;
        const f32 thumb = fminf(travel, distance);
        s->stick.offset_x = dx / distance * thumb;
        s->stick.offset_y = dy / distance * thumb;
    } else {
        s->stick.offset_x = s->stick.offset_y = 0.0f;
    }
}

// Free fingers (up to two, in slot order) make the drag and pinch gestures.
static void touch_controls_gestures(TouchControlsFrame* out, TouchControls* s, const InputSystem* in, f32 time) {
    const InputTouch* free_touches[2] = {};
    u32 count = 0;
    for (u32 i = 0; i < INPUT_MAX_TOUCHES && count < 2; ++i) {
        const InputTouch* t = &in->touches[i];
        if ((t->active || t->ended) && !touch_owned(s, t->id)) free_touches[count++] = t;
    }
    // In single-finger mode one finger is kept: the one continuing the current single-finger
    // gesture, otherwise the one that started earlier.
    if (s->desc.single_finger && count == 2) {
        const b32 continues_second = s->gesture_count == 1 && free_touches[1]->id == s->gesture_ids[0];
        const b32 continues_first = s->gesture_count == 1 && free_touches[0]->id == s->gesture_ids[0];
        if (continues_second || (!continues_first && free_touches[1]->start_time < free_touches[0]->start_time))
            free_touches[0] = free_touches[1];
        count = 1;
    }
    // The set counts as the same only if the count and the ids match in order; any change records
    // new positions without reporting a delta, so the gesture does not jump.
    b32 same = count == s->gesture_count;
    for (u32 i = 0; i < count && same; ++i) same = free_touches[i]->id == s->gesture_ids[i];
    if (same && count == 1) {
        out->drag_x += free_touches[0]->x - s->gesture_pos[0][0];
        out->drag_y += free_touches[0]->y - s->gesture_pos[0][1];
        s->last_activity = time;
    } else if (same && count == 2) {
        const f32 now = hypotf(free_touches[1]->x - free_touches[0]->x, free_touches[1]->y - free_touches[0]->y);
        const f32 before = hypotf(s->gesture_pos[1][0] - s->gesture_pos[0][0], s->gesture_pos[1][1] - s->gesture_pos[0][1]);
        // The pinch is the change in distance between the two fingers since the last update,
        // positive when they spread apart.
        out->pinch = now - before;
    } else if (count == 1) {
        s->last_activity = time;
    }
    s->gesture_count = count;
    for (u32 i = 0; i < count; ++i) {
        s->gesture_ids[i] = free_touches[i]->id;
        s->gesture_pos[i][0] = free_touches[i]->x;
        s->gesture_pos[i][1] = free_touches[i]->y;
    }
}

// The order matters: places before hit tests, releases before takes so that a freed button can be
// taken again at once, takes before the cancel and the stick vector, and gestures last so that
// fingers taken this frame are not counted.
TouchControlsFrame* touch_controls_update(TouchControlsFrame* out, TouchControls* s, InputSystem* input, f32 time) {
    *out = TouchControlsFrame{};
    s->visible = input->device == INPUT_DEVICE_TOUCH || s->desc.force_visible;
    out->visible = s->visible;
    touch_controls_place(s);
    touch_controls_release(out, s, input);
    touch_controls_take(out, s, input);
    touch_controls_two_finger_cancel(s, input);
    touch_controls_stick_vector(out, s, input);
    out->zone_held = s->zone_held;

    f32 button_dx = 0.0f, button_dy = 0.0f;
    for (u32 b = 0; b < TOUCH_BUTTONS; ++b) {
        // Buttons marked drag add their finger's movement to the drag output, alongside any
        // gesture drag.
        if (!s->held[b] || !s->desc.buttons[b].drag) continue;
        const InputTouch* t = touch_slot(input, s->touch_ids[b]);
        if (!t) continue;
        button_dx += t->x - s->last_pos[b][0];
        button_dy += t->y - s->last_pos[b][1];
        s->last_pos[b][0] = t->x;
        s->last_pos[b][1] = t->y;
        s->last_activity = time;
    }
    touch_controls_gestures(out, s, input, time);
    out->drag_x += button_dx;
    out->drag_y += button_dy;
    out->last_activity = s->last_activity;
    return out;
}

TouchButtonInfo* touch_controls_button(TouchButtonInfo* out, const TouchControls* s, u32 index) {
    *out = TouchButtonInfo{};
    if (index >= TOUCH_BUTTONS) {
        LOG_ERROR("touch_controls", "touch_controls_button: index % out of range", fa_u32(index));
        return out;
    }
    out->held = s->held[index];
    // A disabled button stays shown while it is still held.
    out->shown = s->visible && s->sizes[index] > 0.0f && (!s->disabled[index] || s->held[index]);
    out->value = s->values[index];
    out->centre_x = s->centres[index][0];
    out->centre_y = s->centres[index][1];
    out->size = s->sizes[index];
    out->label = s->desc.buttons[index].label;
    return out;
}

void touch_controls_set_button(TouchControls* s, u32 index, u32 enabled, f32 value) {
    if (index >= TOUCH_BUTTONS) {
        LOG_ERROR("touch_controls", "touch_controls_set_button: index % out of range", fa_u32(index));
        return;
    }
    s->values[index] = value;
    s->disabled[index] = !enabled;
}

TouchStickInfo* touch_controls_stick(TouchStickInfo* out, const TouchControls* s) {
    const TouchLayout* l = touch_layout(s);
    const f32 k = s->scale;
    // When the stick is not active, the origin and thumb keep their last values; only the active
    // flag says whether to draw them.
    out->active = s->visible && s->stick.active;
    out->origin_x = s->stick.origin_x;
    out->origin_y = s->stick.origin_y;
    out->thumb_x = s->stick.origin_x + s->stick.offset_x;
    out->thumb_y = s->stick.origin_y + s->stick.offset_y;
    out->base_radius = k * l->stick_base_radius;
    out->size = k * l->stick_size;
    out->thumb_radius = k * l->stick_thumb_radius;
    out->travel = k * l->travel;
    out->region_x = s->stick_region[0];
    out->region_y = s->stick_region[1];
    out->region_width = s->stick_region[2];
    out->region_height = s->stick_region[3];
    return out;
}
