// Text field keys and clipboard: keyboard ownership, shortcuts, typed characters and the editing
// keys with auto-repeat.
#include "app/kx_app.h"
#include "engine/input_state.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text_field.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "lib/unicode.h"
#include "os/os_desktop.h"

// Seconds an editing key must be held before it repeats.
static const f32 UI_TF_REPEAT_DELAY = 0.4f;
// After the delay, one action per this many seconds of held time.
static const f32 UI_TF_REPEAT_STEP = 0.033f;

// Rejects C0 controls (newline and tab included), DEL and C1 controls, surrogate values and
// anything beyond U+10FFFF.
b32 ui_text_field_default_filter(u32 cp) {
    if (cp < 0x20) return false;
    if (cp >= 0x7F && cp <= 0x9F) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp <= 0x10FFFF;
}

static const InputButton& ui_tf_key(const InputSystem* in, u32 key) { return in->keys[key]; }

// A negative caret is clamped to 0, then caret and anchor are passed through utf8_snap_boundary;
// an anchor of -1 (no selection) is left as is.
static void ui_tf_normalise(UITextField* f) {
    if (f->caret < 0) f->caret = 0;
    f->caret = (i32)utf8_snap_boundary(f->data, (u32)f->length, (u32)f->caret);
    if (f->anchor >= 0) f->anchor = (i32)utf8_snap_boundary(f->data, (u32)f->length, (u32)f->anchor);
}

// Callers must check that a selection exists; the raw bytes between its ends go to the clipboard.
static void ui_tf_copy_selection(UITextField* f) {
    i32 lo = ui_text_field_selection_start(f);
    i32 hi = ui_text_field_selection_end(f);
    os_clipboard_set_text(f->data + lo, (u32)(hi - lo));
}

// Pastes the clipboard: the selection is replaced by every accepted code point (invalid bytes as
// U+FFFD) until an insertion is refused. true when the text changed.
static b32 ui_tf_paste(UITextField* f, UITextFilterFn* filter, u32 byte_limit) {
    Arena* scratch = tctx_scratch(f->allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    char* buf = (char*)arena_alloc(scratch, UI_TEXT_FIELD_PASTE_BYTES, 16, 0);
    u32 n = os_clipboard_get_text(buf, UI_TEXT_FIELD_PASTE_BYTES);
    b32 changed = false;
    if (n) {
        // The selection is removed only when the clipboard yields text, so an empty clipboard
        // leaves it in place.
        if (ui_text_field_has_selection(f)) {
            ui_text_field_delete_selection(f);
            changed = true;
        }
        for (u32 p = 0; p < n;) {
            u32 cp;
            u32 len = utf8_decode_at(buf, n, p, &cp);
            p += len;
            if (cp == UTF8_INVALID) cp = UNICODE_REPLACEMENT;
            // A filtered code point is skipped and the rest still pasted.
            if (filter && !filter(cp)) continue;
            if (!ui_text_field_insert_codepoint(f, cp, byte_limit)) break;
            changed = true;
        }
    }
    temp_end(&scope);
    return changed;
}

b32 ui_text_field_paste(UITextField* f, UITextFilterFn* filter, u32 byte_limit) { return ui_tf_paste(f, filter, byte_limit); }

// At or before 0 the position stays at 0.
static i32 ui_tf_step_back(const UITextField* f, i32 pos) {
    return pos <= 0 ? 0 : (i32)utf8_step_back(f->data, (u32)f->length, (u32)pos);
}

static i32 ui_tf_step_fwd(const UITextField* f, i32 pos) {
    u32 cp;
    u32 n = utf8_decode_at(f->data, (u32)f->length, (u32)pos, &cp);
    // Clamped so a step from the end stays at the length.
    return KX_MIN(pos + (i32)n, f->length);
}

// One editing action; true when the text changed.
static b32 ui_tf_fire(UITextField* f, u32 key, b32 shift, b32 word) {
    // Sampled once before any deletion, so each case acts on the selection as it was when the key
    // fired.
    const b32 sel = ui_text_field_has_selection(f);
    switch (key) {
    case UI_KEY_BACKSPACE:
        if (sel) {
            ui_text_field_delete_selection(f);
            return true;
        }
        // A word backspace deletes from the word start to the caret and does nothing if the caret
        // already sits at that start.
        if (word) {
            i32 t = ui_text_field_word_start(f, f->caret);
            if (t < f->caret) {
                ui_text_field_delete_range(f, t, f->caret);
                f->caret = t;
                return true;
            }
            return false;
        }
        if (f->caret > 0) {
            i32 t = ui_tf_step_back(f, f->caret);
            ui_text_field_delete_range(f, t, f->caret);
            f->caret = t;
            return true;
        }
        return false;
    case UI_KEY_DELETE:
        if (sel) {
            ui_text_field_delete_selection(f);
            return true;
        }
        if (word) {
            i32 e = ui_text_field_word_end(f, f->caret);
            if (e > f->caret) {
                // Forward word delete keeps the caret where it is; the word end is clamped to the
                // text length.
                ui_text_field_delete_range(f, f->caret, KX_MIN(e, f->length));
                return true;
            }
            return false;
        }
        if (f->caret < f->length) {
            ui_text_field_delete_range(f, f->caret, ui_tf_step_fwd(f, f->caret));
            return true;
        }
        return false;
    case UI_KEY_LEFT:
    case UI_KEY_RIGHT: {
        const b32 left = key == UI_KEY_LEFT;
        // Without shift, an existing selection collapses to its left or right edge and the caret
        // moves no further.
        if (!shift && sel) {
            f->caret = left ? ui_text_field_selection_start(f) : ui_text_field_selection_end(f);
            f->anchor = -1;
            return false;
        }
        i32 target = left ? (word ? ui_text_field_word_start(f, f->caret) : ui_tf_step_back(f, f->caret))
                          : KX_MIN(word ? ui_text_field_word_end(f, f->caret) : ui_tf_step_fwd(f, f->caret), f->length);
        // Shift with no selection first drops the anchor at the old caret; with a selection the
        // anchor stays and only the caret extends.
        if (shift && !sel) f->anchor = f->caret;
        f->caret = target;
        return false;
    }
    case UI_KEY_HOME:
    case UI_KEY_END:
        if (shift) {
            if (!sel) f->anchor = f->caret;
        } else {
            f->anchor = -1;
        }
        // Home and End move to the start and end of the whole text, not of the current line.
        f->caret = key == UI_KEY_HOME ? 0 : f->length;
        return false;
    default:
        return false;
    }
}

// Returns true only when the text changed; caret and selection moves alone return false.
b32 ui_text_field_keys(UITextField* f, UISystem* ui, const InputSystem* input, UITextFilterFn* filter, u32 byte_limit, f32 dt) {
    if (!f || !input) return false;
    if (!filter) filter = ui_text_field_default_filter;

    // 1. The most recently focused field owns the keyboard; any other focused field blurs.
    if (ui && f->focus_id != 0) {
        // A pending claim makes this field the owner. A field that is not the owner while another
        // is blurs and returns before reading any input.
        if (f->claim_pending) {
            ui->focus_text_field = f;
            f->claim_pending = 0;
        } else if (ui->focus_text_field && ui->focus_text_field != f) {
            ui_text_field_blur(f);
            return false;
        }
        ui->focus_id = f->focus_id;
    }

    // Normalised before editing so every step starts on valid positions, and again at the end
    // after the edits.
    ui_tf_normalise(f);
    b32 changed = false;

    const KxApp* app = kx_app_get();
    // Shortcut letters go through input_key_remap with the app's key labels; with no app the
    // labels are null.
    const u8* labels = app ? app->key_labels : nullptr;
    const b32 ctrl = ui_tf_key(input, UI_KEY_LCTRL).down || ui_tf_key(input, UI_KEY_RCTRL).down;
    const b32 shift = ui_tf_key(input, UI_KEY_LSHIFT).down || ui_tf_key(input, UI_KEY_RSHIFT).down;
    const b32 alt = ui_tf_key(input, UI_KEY_LALT).down || ui_tf_key(input, UI_KEY_RALT).down;
    // Either Ctrl or Alt turns character steps and deletes into word steps.
    const b32 word = ctrl || alt;

    if (ctrl) {
        // A password field never hands its secret to the clipboard: Copy and Cut do nothing.
        if (ui_tf_key(input, input_key_remap(labels, UI_KEY_A)).pressed && f->length != 0) {
            f->anchor = 0;
            f->caret = f->length;
        }
        if (ui_tf_key(input, input_key_remap(labels, UI_KEY_C)).pressed && !f->password && ui_text_field_has_selection(f))
            ui_tf_copy_selection(f);
        if (ui_tf_key(input, input_key_remap(labels, UI_KEY_X)).pressed && !f->password && ui_text_field_has_selection(f)) {
            ui_tf_copy_selection(f);
            ui_text_field_delete_selection(f);
            changed = true;
        }
        // Paste still works in a password field.
        if (ui_tf_key(input, input_key_remap(labels, UI_KEY_V)).pressed && ui_tf_paste(f, filter, byte_limit)) changed = true;
    } else {
        // The reported count is clamped to the array size.
        u32 count = KX_MIN(input->char_count, (u32)INPUT_MAX_CHARS);
        for (u32 i = 0; i < count; ++i) {
            u32 cp = input->chars[i];
            if (!filter(cp)) continue;
            // Each accepted character replaces the selection; after the first insert none remains.
            // A refused insert does not stop the loop, unlike paste.
            if (ui_text_field_has_selection(f)) {
                ui_text_field_delete_selection(f);
                changed = true;
            }
            if (ui_text_field_insert_codepoint(f, cp, byte_limit)) changed = true;
        }
    }

    // 5. Auto-repeat: the first editing key that is down is the active one; at most one action.
    static const u32 editing[] = {UI_KEY_BACKSPACE, UI_KEY_DELETE, UI_KEY_LEFT, UI_KEY_RIGHT, UI_KEY_HOME, UI_KEY_END};
    // The list order sets priority: with Backspace and Left both held, Backspace is active.
    i32 active = -1;
    for (u32 k : editing) {
        if (ui_tf_key(input, k).down) {
            active = (i32)k;
            break;
        }
    }
    b32 fire = false;
    if (active < 0) {
        f->repeat_key = -1;
        f->repeat_held = 0.0f;
        f->repeat_accum = 0.0f;
    } else if (ui_tf_key(input, (u32)active).pressed || active != f->repeat_key) {
        f->repeat_key = active;
        f->repeat_held = 0.0f;
        f->repeat_accum = 0.0f;
        fire = true;
    } else {
        // Repeat time only counts past the delay, and the leftover after each step carries over:
        // at dt 0.016 the accumulator reaches 0.033 about every second frame.
        f->repeat_held += dt;
        if (f->repeat_held >= UI_TF_REPEAT_DELAY) {
            f->repeat_accum += dt;
            if (f->repeat_accum >= UI_TF_REPEAT_STEP) {
                f->repeat_accum -= UI_TF_REPEAT_STEP;
                fire = true;
            }
        }
    }
    // A long frame still gives a single action, since one step is subtracted per call.
    if (fire && ui_tf_fire(f, (u32)active, shift, word)) changed = true;

    ui_tf_normalise(f);
    return changed;
}
