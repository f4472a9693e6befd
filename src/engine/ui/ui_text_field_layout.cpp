// Text field layout and hit testing: widths of displayed byte ranges, line breaking, locating a
// position and finding the position under a point. Every width is measured anew.
#include <math.h>

#include "engine/ui/ui_text_field.h"
#include "engine/ui/ui_text.h"
#include "lib/memory.h"
#include "lib/unicode.h"

static UITextMeasureFn* ui_tf_measure = ui_measure_text_spaced;

void ui_text_field_set_measure(UITextMeasureFn* fn) { ui_tf_measure = fn ? fn : ui_measure_text_spaced; }
UITextMeasureFn* ui_text_field_get_measure(void) { return ui_tf_measure; }

f32 ui_text_field_font_line_height_em(UISystem* ui, UIFontHandle font) {
    if (!ui) return 0.0f;
    UIFontContext ctx = ui_font_resolve(ui, (font >> 32) ? (u32)font : 0u, nullptr);
    return ctx.slot && ctx.slot->index ? ctx.slot->index->metrics.line_height : 0.0f;
}

f32 ui_text_field_range_width(UITextField* f, UISystem* ui, UIFontHandle font, u32 start, u32 end, f32 size) {
    if (!f || end <= start) return 0.0f;
    Lyt_String s = ui_text_field_display_range(f, start, end);
    if (s.length <= 0) return 0.0f;
    return ui_tf_measure(ui, font, s.chars, (u32)s.length, size, f->letter_spacing);
}

f32 ui_text_field_prefix_width(UITextField* f, UISystem* ui, i32 n, UIFontHandle font, f32 size) {
    if (!f || !ui || n <= 0) return 0.0f;
    return ui_text_field_range_width(f, ui, font, 0, (u32)KX_MIN(n, f->length), size);
}

f32 ui_text_field_measure_cb(void* ctx, const char* text, u32 count) {
    UITextFieldMeasureCtx* c = (UITextFieldMeasureCtx*)ctx;
    u32 start = (u32)(text - c->field->data);
    return ui_text_field_range_width(c->field, c->ui, c->font, start, start + count, c->size);
}

static b32 ui_tf_push_line(UITextField* f, u32 start, u32 end, f32 width) {
    if (!f->line_allocator) f->line_allocator = f->allocator;
    if (f->line_count >= f->line_capacity) {
        u32 need = f->line_count + 1;
        if (f->line_max_capacity && need > f->line_max_capacity) return false;
        u64 cap = f->line_capacity ? (u64)f->line_capacity * 2 : 8;
        while (cap < need) cap *= 2;
        if (f->line_max_capacity && cap > f->line_max_capacity) cap = f->line_max_capacity;
        u64 bytes = cap * sizeof(UITextFieldLine);
        f->lines = (UITextFieldLine*)(f->lines ? allocator_realloc(f->line_allocator, f->lines, bytes, 1)
                                               : allocator_alloc(f->line_allocator, bytes, 16, 1));
        f->line_capacity = (u32)cap;
    }
    f->lines[f->line_count++] = UITextFieldLine{start, end, width, 0.0f};
    return true;
}

// The first code point start p in (b, seg_end) at which the bytes from b to the end of p's code
// point measure wider than the wrap width; seg_end when there is none. A longer prefix never
// measures narrower than a shorter one (advances are positive), so the first such p is searched
// for between a fitting and an overflowing prefix: first by interpolating their widths (text
// widths grow about linearly, so this lands next to the answer), then by halving. A few measures
// per line instead of one per code point.
static u32 ui_tf_first_overflow(const char* text, u32 length, u32 b, u32 seg_end, f32 wrap, UITextBreakMeasureFn* measure,
                                void* user) {
    u32 cp;
    auto cp_end = [&](u32 p) { return p + utf8_decode_at(text, length, p, &cp); };
    auto width_to = [&](u32 p) { return measure(user, text + b, cp_end(p) - b); };
    if (cp_end(b) >= seg_end) return seg_end;
    u32 hi = utf8_step_back(text, length, seg_end);
    f32 whi = width_to(hi);
    if (!(whi > wrap)) return seg_end;
    u32 lo = b;  // the empty prefix: fits, and the answer lies after it
    f32 wlo = 0.0f;
    for (u32 step = 0; cp_end(lo) < hi; ++step) {
        u32 guess = lo + ((hi - lo) >> 1);
        if (step < 3 && whi > wlo) {
            f32 t = (wrap - wlo) / (whi - wlo);
            t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
            guess = lo + (u32)((f32)(hi - lo) * t);
        }
        u32 mid = utf8_snap_boundary(text, length, guess);
        if (mid <= lo) mid = cp_end(lo);
        if (mid >= hi) mid = utf8_step_back(text, length, hi);
        f32 w = width_to(mid);
        if (w > wrap) {
            hi = mid;
            whi = w;
        } else {
            lo = mid;
            wlo = w;
        }
    }
    return hi;
}

b32 ui_text_break_lines(const char* text, u32 length, f32 wrap_width, b32 break_at_newline, UITextBreakMeasureFn* measure,
                        void* measure_user, UITextField* lines_of) {
    UITextField* f = lines_of;
    f->line_count = 0;
    // Break opportunities come from the displayed text: a password field shows a run of "*",
    // which has none, so its secret's spaces never show where words end.
    const b32 masked = f->password && text == f->data;
    u32 b = 0;
    for (;;) {
        // Where the line must end at the latest (a newline or the text's end), then where it first
        // overflows the wrap width before that.
        u32 seg_end = b;
        while (seg_end < length && !(break_at_newline && text[seg_end] == '\n')) ++seg_end;
        const u32 overflow = (wrap_width > 0.0f && measure)
                                 ? ui_tf_first_overflow(text, length, b, seg_end, wrap_width, measure, measure_user)
                                 : seg_end;
        u32 p = b;
        u32 prev = 0;
        b32 has_opp = false;
        u32 opp_end = 0, opp_next = 0;
        u32 end = 0, next = 0;
        for (;;) {
            if (p >= length) {
                end = length;
                next = length + 1;
                break;
            }
            if (break_at_newline && text[p] == '\n') {
                end = p;
                next = p + 1;
                break;
            }
            u32 cp;
            u32 n = utf8_decode_at(text, length, p, &cp);
            if (!masked && p > b && text_break_allowed(prev, cp)) {
                has_opp = true;
                opp_end = p;
                opp_next = p;
            }
            if (p >= overflow && p > b && overflow < seg_end) {
                if (has_opp) {
                    end = opp_end;
                    next = opp_next;
                } else {
                    end = p;
                    next = p;
                }
                break;
            }
            if (!masked && text[p] == ' ') {
                has_opp = true;
                opp_end = p;
                opp_next = p + 1;
            }
            prev = cp;
            p += n;
        }
        f32 width = (measure && end > b) ? measure(measure_user, text + b, end - b) : 0.0f;
        if (!ui_tf_push_line(f, b, end, width)) return false;
        if (next > length) return true;
        b = next;
    }
}

void ui_text_field_locate(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, i32 pos, u32* out_line, f32* out_x) {
    u32 line = 0;
    f32 x = 0.0f;
    if (f && f->line_count > 0) {
        u32 p = pos < 0 ? 0u : (u32)pos;
        line = f->line_count - 1;
        for (u32 i = 0; i < f->line_count; ++i) {
            if (f->lines[i].end >= p) {
                line = i;
                break;
            }
        }
        const UITextFieldLine& l = f->lines[line];
        u32 q = p < l.start ? l.start : (p > l.end ? l.end : p);
        x = l.x_offset + ui_text_field_range_width(f, ui, font, l.start, q, size);
    }
    if (out_line) *out_line = line;
    if (out_x) *out_x = x;
}

i32 ui_text_field_hit_range(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, u32 start, u32 end, f32 x) {
    if (end > (u32)f->length) end = (u32)f->length;
    if (start > end) start = end;
    if (x >= ui_text_field_range_width(f, ui, font, start, end, size)) return (i32)end;
    u32 lo = start, hi = end;
    for (;;) {
        u32 cp;
        u32 n = utf8_decode_at(f->data, (u32)f->length, lo, &cp);
        if (lo + n >= hi) break;
        u32 mid = utf8_snap_boundary(f->data, (u32)f->length, lo + ((hi - lo) >> 1));
        if (mid <= lo) mid = lo + n;
        f32 w = mid > start ? ui_text_field_range_width(f, ui, font, start, mid, size) : 0.0f;
        if (x < w)
            hi = mid;
        else
            lo = mid;
    }
    f32 wlo = ui_text_field_range_width(f, ui, font, start, lo, size);
    f32 whi = ui_text_field_range_width(f, ui, font, start, hi, size);
    return whi - x > x - wlo ? (i32)lo : (i32)hi;
}

i32 ui_text_field_hit_x(UITextField* f, UISystem* ui, f32 x, UIFontHandle font, f32 size) {
    if (!f || !ui || f->length == 0 || x <= 0.0f) return 0;
    return ui_text_field_hit_range(f, ui, font, size, 0, (u32)f->length, x);
}

i32 ui_text_field_hit_xy(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 x, f32 y, f32 line_height) {
    if (!f || f->line_count == 0) return 0;
    i64 line = line_height > 0.0f ? (i64)truncf(y / line_height) : 0;
    if (line < 0) line = 0;
    if (line > (i64)f->line_count - 1) line = f->line_count - 1;
    const UITextFieldLine& l = f->lines[line];
    f32 rx = x - l.x_offset;
    if (rx > 0.0f && l.end > l.start) return ui_text_field_hit_range(f, ui, font, size, l.start, l.end, rx);
    return (i32)l.start;
}

void ui_text_field_scroll_to_caret(UITextField* f, UISystem* ui, UIFontHandle font, f32 size, f32 visible_width) {
    if (!f || !ui || !(visible_width > 0.0f)) return;
    f32 c = ui_text_field_prefix_width(f, ui, f->caret, font, size);
    if (c - f->scroll_x < 0.0f)
        f->scroll_x = c;
    else if (c - f->scroll_x > visible_width)
        f->scroll_x = c - visible_width;
    f32 total = ui_text_field_range_width(f, ui, font, 0, (u32)f->length, size);
    f32 m = total > visible_width ? total - visible_width : 0.0f;
    if (f->scroll_x > m) f->scroll_x = m;
    if (!(f->scroll_x >= 0.0f)) f->scroll_x = 0.0f;
}
