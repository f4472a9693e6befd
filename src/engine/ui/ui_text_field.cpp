// Text field model: the UTF-8 buffer, caret and anchor, focus, the password mask and word bounds.
#include "engine/ui/ui_text_field.h"

#include <string.h>

#include "engine/ui/ui_system.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/unicode.h"

// Growth of a buffer of `unit`-byte items to hold `need` of them: doubling from 8, capped at a
// non-zero maximum. false (nothing changed) when the maximum cannot hold `need`.
static b32 ui_tf_grow(void** data, u32* capacity, u32 max_capacity, u32 need, u32 unit, Allocator* a, b32 zero) {
    // Growth only when the capacity is short; a request past a non-zero maximum is refused before
    // anything is allocated, so the caller's buffer and capacity stay as they were.
    if (need <= *capacity) return true;
    if (max_capacity && need > max_capacity) return false;
    // Computed in u64 so doubling cannot wrap before the clamps. Example: capacity 0, need 20 goes
    // 8, 16, 32; a maximum of 24 then cuts it to 24.
    u64 cap = *capacity ? (u64)*capacity * 2 : 8;
    while (cap < need) cap *= 2;
    if (max_capacity && cap > max_capacity) cap = max_capacity;
    if (cap > 0xFFFFFFFFull) cap = 0xFFFFFFFFull;
    // An existing buffer is reallocated, a first one allocated 16-aligned; `zero` is passed
    // through to either call.
    void* p = *data ? allocator_realloc(a, *data, cap * unit, zero) : allocator_alloc(a, cap * unit, 16, zero);
    *data = p;
    *capacity = (u32)cap;
    return true;
}

// Text bytes are one-byte units and are not zeroed, since only [0, length) is ever read.
static b32 ui_tf_grow_text(UITextField* f, u32 need) {
    void* d = f->data;
    b32 ok = ui_tf_grow(&d, &f->capacity, f->max_capacity, need, 1, f->allocator, 0);
    f->data = (char*)d;
    return ok;
}

// A position clamped into [0, length] and moved back to the start of its code point.
static i32 ui_tf_clamp(const UITextField* f, i32 pos) {
    // Negative positions become 0; positions at or past the end become the length, and a position
    // inside a multi-byte code point moves back to that code point's first byte.
    if (pos <= 0) return 0;
    return (i32)utf8_snap_boundary(f->data, (u32)f->length, (u32)pos);
}

void ui_text_field_init(UITextField* f, Allocator* allocator, u32 capacity) {
    if (!f) return;
    // Zeroing leaves max_capacity 0 (unbounded), password off and caret and length 0; the -1
    // sentinels for anchor and marked range must follow.
    memset(f, 0, sizeof(*f));
    f->allocator = allocator;
    f->capacity = capacity ? capacity : 64;
    f->data = (char*)allocator_alloc(allocator, f->capacity, 16, 1);
    f->anchor = -1;
    f->marked_start = -1;
    f->marked_end = -1;
}

b32 ui_text_field_set_text(UITextField* f, const char* bytes, u32 length) {
    if (!f) return false;
    if (!ui_tf_grow_text(f, length)) return false;
    if (length) memmove(f->data, bytes, length);
    f->length = (i32)length;
    // The caret goes to the end and any selection is dropped, as the old positions may not fit the
    // new text.
    f->caret = (i32)length;
    f->anchor = -1;
    return true;
}

Lyt_String ui_text_field_text(const UITextField* f) { return Lyt_String{0, f->length, f->data}; }

// The state every focus change resets; `clear_repeat_time` as focus does and blur does not.
static void ui_tf_reset_interaction(UITextField* f, b32 clear_repeat_time) {
    f->pointer_down = 0;
    f->scroll_x = 0.0f;
    f->long_press = 0;
    f->drag_mode = 0;
    f->click_count = 0;
    f->loupe_shown = 0;
    f->repeat_key = -1;
    // Focus clears the key-repeat clock and blur keeps it.
    if (clear_repeat_time) {
        f->repeat_held = 0.0f;
        f->repeat_accum = 0.0f;
    }
    f->marked_start = -1;
    f->marked_end = -1;
}

void ui_text_field_focus(UITextField* f, u32 id) {
    if (!f) return;
    f->focus_id = id;
    // The next key pass turns this pending claim into keyboard ownership;
    // ui_text_field_focus_claim does it at once instead.
    f->claim_pending = 1;
    f->caret = f->length;
    f->anchor = -1;
    ui_tf_reset_interaction(f, true);
}

void ui_text_field_focus_clear(UITextField* f, u32 id) {
    if (!f) return;
    ui_text_field_focus(f, id);
    // Only the logical length is reset; the buffer and its capacity are kept for reuse.
    f->length = 0;
    f->caret = 0;
}

void ui_text_field_focus_claim(UITextField* f, UISystem* ui, u32 id) {
    if (!f) return;
    ui_text_field_focus(f, id);
    if (ui) {
        ui->focus_text_field = f;
        // Already the UI's focus field, so no pending claim is left for the key pass.
        f->claim_pending = 0;
    }
}

void ui_text_field_blur(UITextField* f) {
    if (!f) return;
    f->focus_id = 0;
    f->claim_pending = 0;
    ui_tf_reset_interaction(f, false);
}

b32 ui_text_field_is_focused(const UITextField* f, u32 id) { return f && id != 0 && f->focus_id == id; }

// An anchor equal to the caret is an empty selection and counts as none.
b32 ui_text_field_has_selection(const UITextField* f) { return f && f->anchor >= 0 && f->anchor != f->caret; }

i32 ui_text_field_selection_start(const UITextField* f) {
    if (!ui_text_field_has_selection(f)) return -1;
    return KX_MIN(f->anchor, f->caret);
}

i32 ui_text_field_selection_end(const UITextField* f) {
    if (!ui_text_field_has_selection(f)) return -1;
    return KX_MAX(f->anchor, f->caret);
}

b32 ui_text_field_insert_codepoint(UITextField* f, u32 cp, u32 byte_limit) {
    char enc[4];
    u32 n = utf8_encode_codepoint(cp, enc);
    if (n == 0) return true;  // a surrogate or beyond U+10FFFF: skipped
    // Summed in u64 so a length near the i32 limit cannot wrap past the byte limit.
    if (byte_limit && (u64)f->length + n > byte_limit) return false;
    if (!ui_tf_grow_text(f, (u32)f->length + n)) return false;
    // The caret is snapped first so the new bytes never split an existing code point. Example:
    // "ab" with caret 1 and U+00E9 (2 bytes) gives "a", C3 A9, "b" and caret 3.
    i32 at = ui_tf_clamp(f, f->caret);
    memmove(f->data + at + n, f->data + at, (size_t)(f->length - at));
    memcpy(f->data + at, enc, n);
    f->length += (i32)n;
    f->caret = at + (i32)n;
    return true;
}

void ui_text_field_delete_range(UITextField* f, i32 start, i32 end) {
    i32 a = ui_tf_clamp(f, start);
    // Clamping snaps both ends, so a range inside one code point becomes empty; the caret and
    // anchor are not adjusted here.
    i32 b = end >= f->length ? f->length : ui_tf_clamp(f, end);
    if (b <= a) return;
    memmove(f->data + a, f->data + b, (size_t)(f->length - b));
    f->length -= b - a;
}

void ui_text_field_delete_selection(UITextField* f) {
    if (!ui_text_field_has_selection(f)) return;
    i32 lo = ui_tf_clamp(f, KX_MIN(f->anchor, f->caret));
    i32 hi = ui_tf_clamp(f, KX_MAX(f->anchor, f->caret));
    if (hi > lo) {
        memmove(f->data + lo, f->data + hi, (size_t)(f->length - hi));
        f->length -= hi - lo;
    }
    // The caret collapses to the lower end of the removed range.
    f->caret = lo;
    f->anchor = -1;
}

i32 ui_text_field_replace_bytes(UITextField* f, i32 a, i32 b, const char* bytes, u32 n) {
    i32 hi = ui_tf_clamp(f, b);
    // Taking the minimum with hi turns a reversed range into an empty one at hi. Example: a 5, b 2
    // gives lo = hi = 2, a pure insertion at 2.
    i32 lo = ui_tf_clamp(f, KX_MIN(a, hi));
    i64 new_length = (i64)f->length - (hi - lo) + n;
    // Growth is attempted only when the text gets longer; a shrink or same-length replacement
    // always proceeds.
    if (new_length > 0x7FFFFFFF || (new_length > f->length && !ui_tf_grow_text(f, (u32)new_length))) {
        LOG_WARN("ui", "ui_text_field_replace_bytes: % bytes do not fit the field's maximum of % bytes; nothing replaced",
                 fa_u64((u64)new_length), fa_u32(f->max_capacity));
        return -1;
    }
    memmove(f->data + lo + n, f->data + hi, (size_t)(f->length - hi));
    if (n) memcpy(f->data + lo, bytes, n);
    f->length = (i32)new_length;
    return lo + (i32)n;
}

static void ui_tf_mask_fill(UITextField* f, u32 need) {
    // The mask is created on first use with 32 bytes from the field's allocator and no maximum.
    if (!f->mask_allocator) {
        f->mask_data = (char*)allocator_alloc(f->allocator, 32, 16, 1);
        f->mask_capacity = 32;
        f->mask_length = 0;
        f->mask_max_capacity = 0;
        f->mask_allocator = f->allocator;
    }
    if (f->mask_length >= need) return;
    void* d = f->mask_data;
    ui_tf_grow(&d, &f->mask_capacity, f->mask_max_capacity, need, 1, f->mask_allocator, 1);
    f->mask_data = (char*)d;
    // The mask only ever holds "*", so appending to reach `need` is enough; any prefix serves any
    // run.
    memset(f->mask_data + f->mask_length, '*', need - f->mask_length);
    f->mask_length = need;
}

Lyt_String ui_text_field_display_range(UITextField* f, u32 start, u32 end) {
    if (end > (u32)f->length) end = (u32)f->length;
    if (start > end) start = end;
    if (!f->password) return Lyt_String{0, (i32)(end - start), f->data + start};
    // The mask covers the whole text so that every display range maps to one slice of it.
    u32 total = utf8_count_codepoints_len(f->data, (u32)f->length);
    ui_tf_mask_fill(f, total);
    // Byte offsets become code point counts, one "*" each. Example: text "h", C3 A9, "llo" with
    // start 3 and end 6 gives before 2, count 3, a slice at mask offset 2 of length 3.
    u32 before = utf8_count_codepoints_len(f->data, start);
    u32 count = utf8_count_codepoints_len(f->data + start, end - start);
    return Lyt_String{0, (i32)count, f->mask_data + before};
}

b32 ui_text_is_word_codepoint(u32 cp) {
    if (cp == UTF8_INVALID) return false;
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
    // Non-ASCII code points count as word characters except no-break space, U+FEFF and the
    // punctuation ranges listed below.
    if (cp == 0xA0 || cp == 0xFEFF) return false;
    if (cp >= 0x2000 && cp <= 0x206F) return false;
    if (cp >= 0x3000 && cp <= 0x303F) return false;
    if (cp >= 0xFE30 && cp <= 0xFE4F) return false;
    if (cp >= 0xFF01 && cp <= 0xFF0F) return false;
    if (cp >= 0xFF1A && cp <= 0xFF20) return false;
    return true;
}

u32 utf8_step_back(const char* bytes, u32 length, u32 pos) {
    if (pos == 0) return 0;
    u32 q = utf8_prev_boundary(bytes, pos);
    u32 cp;
    u32 n = utf8_decode_at(bytes, length, q, &cp);
    // When the code point found does not end exactly at pos (malformed bytes), a single byte is
    // stepped so callers still make progress.
    return q + n == pos ? q : pos - 1;
}

u32 utf8_snap_boundary(const char* bytes, u32 length, u32 pos) {
    if (pos >= length) return length;
    u32 q = pos;
    // At most three continuation bytes are walked back, the longest tail a UTF-8 sequence has.
    for (u32 i = 0; i < 3 && q > 0 && ((u8)bytes[q] & 0xC0) == 0x80; ++i) --q;
    if (q < pos) {
        u32 cp;
        u32 n = utf8_decode_at(bytes, length, q, &cp);
        // Only when the code point starting at q really spans pos is pos inside it; stray
        // continuation bytes keep pos as it is.
        if (q + n > pos) return q;
    }
    return pos;
}

static u32 ui_tf_cp_at(const UITextField* f, i32 pos, u32* out_len) {
    u32 cp;
    u32 n = utf8_decode_at(f->data, (u32)f->length, (u32)pos, &cp);
    if (out_len) *out_len = n;
    return cp;
}

b32 ui_text_field_is_word_char(const UITextField* f, i32 pos, b32 at) {
    if (pos < 0) pos = 0;
    // With `at` false the code point ending at pos is tested instead of the one starting there.
    if (!at) pos = (i32)utf8_step_back(f->data, (u32)f->length, (u32)pos);
    return ui_text_is_word_codepoint(ui_tf_cp_at(f, pos, nullptr));
}

i32 ui_text_field_word_start(const UITextField* f, i32 pos) {
    if (pos <= 0) return pos;
    if (pos > f->length) pos = f->length;
    // Separators before pos are skipped first, then the word before them. Example: "foo  bar" at 5
    // passes both spaces to 3, then "foo" to 0.
    while (pos > 0) {
        i32 q = (i32)utf8_step_back(f->data, (u32)f->length, (u32)pos);
        if (ui_text_is_word_codepoint(ui_tf_cp_at(f, q, nullptr))) break;
        pos = q;
    }
    while (pos > 0) {
        i32 q = (i32)utf8_step_back(f->data, (u32)f->length, (u32)pos);
        if (!ui_text_is_word_codepoint(ui_tf_cp_at(f, q, nullptr))) break;
        pos = q;
    }
    return pos;
}

i32 ui_text_field_word_end(const UITextField* f, i32 pos) {
    if (pos < 0) pos = 0;
    u32 n;
    while (pos < f->length && !ui_text_is_word_codepoint(ui_tf_cp_at(f, pos, &n))) pos += (i32)n;
    while (pos < f->length && ui_text_is_word_codepoint(ui_tf_cp_at(f, pos, &n))) pos += (i32)n;
    return pos;
}
