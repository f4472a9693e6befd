// Text field pointer selection: clicks (characters, words, lines), dragging with auto-scroll,
// the two selection handles, and for touch the deferred tap, the long press and the menu toggle.
#include <math.h>

#include "engine/ui/ui_text_field.h"
#include "lib/unicode.h"

// A press within this horizontal distance of a selection end, and within one line height of that
// end's line centre, grabs the end's handle.
static const f32 UI_TF_HANDLE_REACH = 22.0f;
// Seconds between presses that still count as one multi-click.
static const f32 UI_TF_CLICK_TIME = 0.3f;
// Squared distance (10 units) beyond which a press counts as moved or a click as elsewhere.
static const f32 UI_TF_MOVE_RADIUS2 = 100.0f;
// Seconds a touch must stay still to become a long press.
static const f32 UI_TF_LONG_PRESS = 0.5f;
// Width of the band at each view edge where a drag scrolls.
static const f32 UI_TF_SCROLL_EDGE = 24.0f;
static const f32 UI_TF_SCROLL_RATE = 29.166668f;

// Negative positions clamp to 0; others go through utf8_snap_boundary so they fall inside the
// text.
static i32 ui_tf_inside(const UITextField* f, i32 pos) {
    return pos <= 0 ? 0 : (i32)utf8_snap_boundary(f->data, (u32)f->length, (u32)pos);
}

// The line around position p: in a multi-line field from after the last newline before it to the
// next newline (or the end); in a single-line field the whole text.
static void ui_tf_line_around(const UITextField* f, i32 p, b32 multiline, i32* start, i32* end) {
    if (!multiline) {
        *start = 0;
        *end = f->length;
        return;
    }
    // The scan is bounded by the length; a negative p keeps the start at 0 and scans for the end
    // from 0.
    i32 m = KX_MIN(p, f->length);
    i32 s = 0;
    if (p >= 0)
        for (i32 i = m - 1; i >= 0; --i)
            if (f->data[i] == '\n') {
                s = i + 1;
                break;
            }
    i32 e = f->length;
    for (i32 i = KX_MAX(m, 0); i < f->length; ++i)
        if (f->data[i] == '\n') {
            e = i;
            break;
        }
    *start = s;
    *end = e;
}

// Selects the word and stores it as the drag's fixed range for word dragging (mode 2); the menu is
// closed.
static void ui_tf_select_word(UITextField* f, i32 p) {
    i32 s = ui_text_field_word_start(f, p);
    i32 e = ui_text_field_word_end(f, p);
    f->anchor = s;
    f->caret = e;
    f->drag_start = s;
    f->drag_end = e;
    f->drag_mode = 2;
    f->menu_open = 0;
}

// Where a touch tap puts the caret: the nearer end of the word around p, or p outside a word.
static i32 ui_tf_tap_position(const UITextField* f, i32 p) {
    // The text's ends need no word search.
    if (p <= 0) return 0;
    if (p >= f->length) return f->length;
    i32 s = p;
    while (s > 0 && ui_text_field_is_word_char(f, s, false)) s = (i32)utf8_step_back(f->data, (u32)f->length, (u32)s);
    i32 e = p;
    while (e < f->length && ui_text_field_is_word_char(f, e, true)) {
        u32 cp;
        e += (i32)utf8_decode_at(f->data, (u32)f->length, (u32)e, &cp);
    }
    // p is not in a word, so the caret stays where tapped.
    if (e <= s) return p;
    // Ties go to the word start. In "hello", a tap at byte 2 (2 before, 3 after) lands at the
    // start, at byte 3 at the end.
    u32 before = utf8_count_codepoints_len(f->data + s, (u32)(p - s));
    u32 after = utf8_count_codepoints_len(f->data + p, (u32)(e - p));
    return before <= after ? s : e;
}

static void ui_tf_press(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 L, b32 multiline,
                        const UITextFieldPointer* ptr) {
    // With a selection, a press near one of its ends grabs that handle instead of starting a
    // click.
    if (ui_text_field_has_selection(f)) {
        i32 lo = ui_text_field_selection_start(f), hi = ui_text_field_selection_end(f);
        u32 lo_line, hi_line;
        f32 lo_x, hi_x;
        ui_text_field_locate(f, ui, font, size, lo, &lo_line, &lo_x);
        ui_text_field_locate(f, ui, font, size, hi, &hi_line, &hi_x);
        // The vertical centre of each end's line, used for both the reach test and the distance.
        const f32 lo_cy = ((f32)lo_line + 0.5f) * L, hi_cy = ((f32)hi_line + 0.5f) * L;
        const b32 near_lo = fabsf(ptr->x - lo_x) < UI_TF_HANDLE_REACH && fabsf(ptr->y - lo_cy) < L;
        const b32 near_hi = fabsf(ptr->x - hi_x) < UI_TF_HANDLE_REACH && fabsf(ptr->y - hi_cy) < L;
        if (near_lo || near_hi) {
            b32 start = near_lo;
            // When both ends are in reach the nearer by squared distance wins, and a tie goes to
            // the start.
            if (near_lo && near_hi) {
                f32 dlo = (ptr->x - lo_x) * (ptr->x - lo_x) + (ptr->y - lo_cy) * (ptr->y - lo_cy);
                f32 dhi = (ptr->x - hi_x) * (ptr->x - hi_x) + (ptr->y - hi_cy) * (ptr->y - hi_cy);
                start = !(dlo > dhi);
            }
            // Grabbing a handle resets the click count, so the next press begins a new click
            // series.
            f->pointer_down = 1;
            f->press_time = 0.0f;
            f->press_moved = 0;
            f->long_press = 0;
            f->loupe_shown = 0;
            f->menu_open = 0;
            f->click_count = 0;
            f->tap_pending = 0;
            f->press_x = ptr->x;
            f->press_y = ptr->y;
            if (start) {
                f->drag_mode = 4;
                // The other end is held as anchor while the caret follows the grabbed end;
                // handle_dx keeps the grab offset so the end does not jump to the pointer.
                f->anchor = hi;
                f->caret = lo;
                f->handle_dx = ptr->x - lo_x;
                f->handle_y = lo_cy;
            } else {
                f->drag_mode = 5;
                f->anchor = lo;
                f->caret = hi;
                f->handle_dx = ptr->x - hi_x;
                f->handle_y = hi_cy;
            }
            return;
        }
    }

    const i32 p = ui_text_field_hit_xy(f, ui, font, size, ptr->x, ptr->y, L);
    const f32 dx = ptr->x - f->click_x, dy = ptr->y - f->click_y;
    // A press counts as the next click only after a prior click, within the click time and within
    // the move radius of it.
    if (f->click_count >= 1 && f->click_timer <= UI_TF_CLICK_TIME && dx * dx + dy * dy <= UI_TF_MOVE_RADIUS2)
        f->click_count += 1;
    else
        f->click_count = 1;
    f->click_timer = 0.0f;
    f->press_time = 0.0f;
    f->press_moved = 0;
    f->long_press = 0;
    f->loupe_shown = 0;
    f->tap_pending = 0;
    f->pointer_down = 1;
    f->click_x = f->press_x = ptr->x;
    f->click_y = f->press_y = ptr->y;
    f->focused_at_press = ptr->focused_now;

    // The third and any later click select the line.
    if (f->click_count >= 3) {
        i32 s, e;
        ui_tf_line_around(f, p, multiline, &s, &e);
        f->anchor = s;
        f->caret = e;
        f->drag_start = s;
        f->drag_end = e;
        f->drag_mode = 3;
        f->menu_open = 0;
    } else if (f->click_count == 2) {
        ui_tf_select_word(f, p);
    } else {
        f->drag_mode = 1;
        // A touch tap is settled on release; whether the menu was open at press is kept so a tap
        // on the selection can toggle it.
        if (ptr->touch) {
            f->menu_at_press = f->menu_open;
            f->tap_pending = 1;
        } else {
            f->menu_open = 0;
            // A shift-click extends from the existing anchor, or from the caret when nothing is
            // selected.
            if (ptr->shift) {
                if (!ui_text_field_has_selection(f)) f->anchor = f->caret;
                f->caret = p;
            } else {
                f->caret = p;
                f->anchor = p;
            }
        }
    }
}

// r is the pointer's position in the view. The result is negative in the left or top band,
// positive in the other, and grows with depth into the band.
static f32 ui_tf_edge_scroll(f32 r, f32 view, f32 dt) {
    if (r < UI_TF_SCROLL_EDGE) return -(UI_TF_SCROLL_EDGE - r) * dt * UI_TF_SCROLL_RATE;
    if (r > view - UI_TF_SCROLL_EDGE) return (r - (view - UI_TF_SCROLL_EDGE)) * dt * UI_TF_SCROLL_RATE;
    return 0.0f;
}

static void ui_tf_hold(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 L, b32 multiline,
                       const UITextFieldPointer* ptr) {
    f32 px = ptr->x, py = ptr->y;
    f->press_time += ptr->dt;
    const f32 mx = px - f->press_x, my = py - f->press_y;
    // Once set, press_moved stays set until the next press.
    if (mx * mx + my * my > UI_TF_MOVE_RADIUS2) f->press_moved = 1;

    // Touch character drags scroll only after a long press; word, line and handle drags and mouse
    // drags always do.
    const b32 scrolls = (f->drag_mode >= 2 && f->drag_mode <= 5) || f->long_press || (!ptr->touch && f->drag_mode == 1);
    if (scrolls && ptr->view_w > 0.0f) {
        f32 old_x = f->scroll_x, old_y = f->scroll_y;
        f->scroll_x += ui_tf_edge_scroll(px - f->scroll_x, ptr->view_w, ptr->dt);
        if (multiline && ptr->view_h > 0.0f) f->scroll_y += ui_tf_edge_scroll(py - f->scroll_y, ptr->view_h, ptr->dt);
        if (f->scroll_x < 0.0f) f->scroll_x = 0.0f;
        if (f->scroll_y < 0.0f) f->scroll_y = 0.0f;
        // The pointer is shifted by the scroll just applied so the hit test follows the content
        // under it; scroll is clamped only at 0.
        px += f->scroll_x - old_x;
        py += f->scroll_y - old_y;
    }

    const i32 p = ui_text_field_hit_xy(f, ui, font, size, px, py, L);
    switch (f->drag_mode) {
    // A mouse drag extends the selection from the anchor set at press. A touch drag moves a bare
    // caret only after a long press. A still touch held for the long-press time selects a word if
    // the field was focused at press, else places the caret. A touch that moves first cancels its
    // tap.
    case 1:
        if (!ptr->touch) {
            f->caret = p;
        } else if (f->long_press) {
            f->anchor = -1;
            f->caret = p;
        } else if (!f->press_moved && f->press_time >= UI_TF_LONG_PRESS) {
            f->long_press = 1;
            f->tap_pending = 0;
            f->menu_open = 0;
            if (f->focused_at_press) {
                ui_tf_select_word(f, p);
            } else {
                f->anchor = -1;
                f->caret = p;
            }
        } else if (f->press_moved && f->tap_pending) {
            f->tap_pending = 0;
        }
        break;
    // Past the original word's end the caret snaps to word ends with the word's start as anchor;
    // before its start the anchor flips to the word's end. Inside it the original word is kept.
    case 2:
        if (p >= f->drag_end) {
            f->anchor = f->drag_start;
            f->caret = ui_text_field_word_end(f, p);
        } else if (p <= f->drag_start) {
            f->anchor = f->drag_end;
            f->caret = ui_text_field_word_start(f, p);
        } else {
            f->anchor = f->drag_start;
            f->caret = f->drag_end;
        }
        break;
    // The same rule as word dragging, with whole lines around p.
    case 3: {
        i32 s, e;
        ui_tf_line_around(f, p, multiline, &s, &e);
        if (p >= f->drag_end) {
            f->anchor = f->drag_start;
            f->caret = e;
        } else if (p <= f->drag_start) {
            f->anchor = f->drag_end;
            f->caret = s;
        } else {
            f->anchor = f->drag_start;
            f->caret = f->drag_end;
        }
        break;
    }
    case 4:
    case 5: {
        // Vertical movement is counted in whole lines from the press: with L 20, dy -35 gives n
        // -1, so the hit is taken one line above the handle's line centre and small wobble keeps
        // the line.
        const f32 dy = py - f->press_y;
        f32 n = L > 0.0f ? truncf(fabsf(dy) / L) : 0.0f;
        if (dy < 0.0f) n = -n;
        i32 target = ui_text_field_hit_xy(f, ui, font, size, px - f->handle_dx, n * L + f->handle_y, L);
        // A target on the anchor is ignored, so a handle drag never collapses the selection to
        // nothing.
        if (target != f->anchor) f->caret = target;
        break;
    }
    default:
        break;
    }

    // The loupe follows the caret during a long press and a handle drag.
    if (f->long_press || f->drag_mode == 4 || f->drag_mode == 5) {
        u32 line;
        f32 x;
        ui_text_field_locate(f, ui, font, size, f->caret, &line, &x);
        f->loupe_x = x;
        f->loupe_line = (f32)line;
        f->loupe_shown = 1;
    } else {
        f->loupe_shown = 0;
    }
}

static void ui_tf_release(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 L, const UITextFieldPointer* ptr) {
    // Read before the reset below clears the drag mode and long press.
    const b32 was_handle = f->drag_mode == 4 || f->drag_mode == 5;
    const b32 was_long = f->long_press;
    f->pointer_down = 0;
    f->long_press = 0;
    f->drag_mode = 0;
    f->loupe_shown = 0;
    // A tap inside the selection toggles the menu relative to its state at press. Any other tap
    // places the caret by ui_tf_tap_position, clears the selection and closes the menu.
    if (f->tap_pending) {
        f->tap_pending = 0;
        const i32 p = ui_text_field_hit_xy(f, ui, font, size, ptr->x, ptr->y, L);
        if (ui_text_field_has_selection(f) && p >= ui_text_field_selection_start(f) && p <= ui_text_field_selection_end(f)) {
            f->menu_open = !f->menu_at_press;
            return;
        }
        f->caret = ui_tf_tap_position(f, p);
        f->anchor = -1;
        f->menu_open = 0;
        return;
    }
    // A drag that ended where it began leaves a bare caret.
    if (f->anchor == f->caret) {
        f->anchor = -1;
        f->menu_open = 0;
    }
    // The menu opens for a selection made by double or triple click, long press or a handle, and
    // closes for a plain drag selection.
    if (ui_text_field_has_selection(f)) f->menu_open = (f->click_count >= 2 || was_long || was_handle) ? 1 : 0;
    if (f->anchor == -1) f->menu_open = 0;
    // A long press that left only a caret opens the menu.
    if (was_long && !ui_text_field_has_selection(f)) f->menu_open = 1;
}

void ui_text_field_pointer(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 line_height, b32 multiline,
                           const UITextFieldPointer* p) {
    if (!f || !ui || !p) return;
    // The multi-click window is timed by summing dt on every call, pressed or not.
    f->click_timer += p->dt;
    if (p->pressed)
        ui_tf_press(f, ui, font, size, line_height, multiline, p);
    else if (p->down && !p->released && f->pointer_down)
        ui_tf_hold(f, ui, font, size, line_height, multiline, p);
    else if (p->released && f->pointer_down)  // only the release of a press that began on the field
        ui_tf_release(f, ui, font, size, line_height, p);
    // A word or line drag keeps the range it began with; an edit during the drag may have cut the
    // text below it, so the ends it hands out are brought back inside the text.
    f->caret = ui_tf_inside(f, f->caret);
    // The anchor is adjusted only when a selection exists, so -1 stays -1.
    if (f->anchor >= 0) f->anchor = ui_tf_inside(f, f->anchor);
}
