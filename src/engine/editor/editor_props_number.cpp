// The numeric value cell: the text field of a number, its operations and its drag.
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"

// Runs one editable number cell in a property row: a text field whose callbacks all read and write
// the value through an EditorNumberCell on the caller's stack. editor_rows_number works out the
// fill bar, picks a character filter by format and fills an EditorTextFieldDesc. It then calls
// editor_text_field and passes drag start and drag deltas to the numeric drag helpers. A commit
// parses the typed text, writes it between begin and end edit, and clamps it to any range.
// editor_rows_number_cb adapts a bare row context to an f32 field with three decimals.
static b32 editor_props_number_is_float(u32 format) { return format <= EDITOR_NUM_F64; }
static b32 editor_props_number_is_signed(u32 format) { return format >= EDITOR_NUM_I8 && format <= EDITOR_NUM_I64; }


// Every callback gets this cell through the descriptor's user pointer. It is a local of
// editor_rows_number, so it lives only while that call runs, and text is scratch space shared by
// all the callbacks.
struct EditorNumberCell {
    const EditorNumberField* f;
    EditorRowCtx* ctx;
    char text[48];
};

static void editor_number_load(UITextField* field, void* user) {
    EditorNumberCell* c = (EditorNumberCell*)user;
    u32 n = editor_number_format(c->text, sizeof c->text, c->f->value, c->f->format, c->f->decimals);
    ui_text_field_set_text(field, c->text, n);
}

// The shown text must live until the frame's layout is drawn: it goes to frame memory.
static Lyt_String editor_number_frame_text(const char* s, u32 n) {
    // Takes one byte more than the n characters, so the byte after them comes along in the copy.
    char* out = (char*)editor_rows_temp((u64)n + 1, 1, 0);
    // If the frame allocation fails, the result is an empty literal and never points at the cell's
    // stack buffer, which is gone by draw time.
    if (!out) return Lyt_String{1, 0, ""};
    memcpy(out, s, n + 1);
    return Lyt_String{0, (i32)n, out};
}

static Lyt_String editor_number_show(void* user) {
    EditorNumberCell* c = (EditorNumberCell*)user;
    u32 n = editor_number_format(c->text, sizeof c->text, c->f->value, c->f->format, c->f->decimals);
    return editor_number_frame_text(c->text, n);
}

// The text field passes a precision level in place of the field's decimals; fit_levels caps the
// level at f->decimals, and only float formats get this callback.
static Lyt_String editor_number_fit(void* user, u32 level) {
    EditorNumberCell* c = (EditorNumberCell*)user;
    u32 n = editor_number_format(c->text, sizeof c->text, c->f->value, c->f->format, level);
    return editor_number_frame_text(c->text, n);
}

static void editor_number_commit(UITextField* field, void* user, i32) {
    EditorNumberCell* c = (EditorNumberCell*)user;
    Lyt_String s = ui_text_field_text(field);
    f64 before = editor_number_get(c->f->value, c->f->format);
    // Parsing goes into a zeroed scratch buffer, so text that fails to parse returns before
    // begin_edit and leaves the stored value untouched.
    u8 parsed[8] = {};
    // A negative text length is passed as zero.
    if (!editor_number_parse(parsed, c->f->format, s.chars, (u32)KX_MAX(s.length, 0))) return;
    const u32 f = c->f->format;
    // Copies only the format's width, for example 2 bytes for I16 and 8 for F64, I64 and U64.
    const u32 bytes = f == EDITOR_NUM_F32 || f == EDITOR_NUM_I32 || f == EDITOR_NUM_U32 ? 4
                      : f == EDITOR_NUM_I16 || f == EDITOR_NUM_U16                     ? 2
                      : f == EDITOR_NUM_I8 || f == EDITOR_NUM_U8                       ? 1
                                                                                       : 8;
    editor_rows_begin_edit(c->ctx);
    memcpy(c->f->value, parsed, bytes);
    // A typed value outside the range is brought into it: the edit is where ranges apply.
    if (c->f->has_range) editor_number_set_clamped(c->f->value, f, c->f->min, c->f->max);
    editor_rows_end_edit(c->ctx);
    // Compares after clamping, so typing the current value, or a value that clamps back to it,
    // does not mark the row changed.
    if (!c->ctx->undo && editor_number_get(c->f->value, c->f->format) != before) editor_rows_mark_changed(c->ctx);
}

// These filters only limit which characters can be typed; text such as "1-2" still gets through
// and is rejected by editor_number_parse on commit.
static b32 editor_number_filter_float(u32 c) {
    return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'e' || c == 'E';
}
static b32 editor_number_filter_signed(u32 c) { return c == '+' || c == '-' || (c >= '0' && c <= '9'); }
static b32 editor_number_filter_unsigned(u32 c) { return c >= '0' && c <= '9'; }

u32 editor_rows_number_id(const EditorRowCtx* ctx, u32 index) {
    if (!ctx) return 0;
    // The hash of index + 1 is chained onto the row's own hash, so two cells in one row get
    // different ids, and so do cells with the same index in different rows.
    return Lyt__HashString(editor_lit("nb"), index + 1, Lyt__HashString(ctx->id_str, ctx->id_seed, 0).id).id;
}

void editor_rows_number(EditorRowCtx* ctx, const EditorNumberField* f) {
    if (!ctx || !f || !f->value || f->format > EDITOR_NUM_U64) return;
    EditorNumberCell cell = {f, ctx, {}};
    f32 fill = 0.0f;
    if (f->has_range) {
        if (f->min < f->max)
            fill = (f32)((editor_number_get(f->value, f->format) - f->min) / (f->max - f->min));
        fill = KX_MIN(KX_MAX(fill, 0.0f), 1.0f);
    } else if (ctx->widgets) {
        // Without a range the bar follows the current drag instead: drag_total is kept within
        // ±900, and a drag whose first move was leftward is offset by 1. For example, total -450
        // with sign -1 gives 0.5.
        fill = ctx->widgets->drag_total / 900.0f + (ctx->widgets->drag_sign < 0 ? 1.0f : 0.0f);
    }
    EditorTextFieldDesc d = {};
    d.id = editor_rows_number_id(ctx, f->index);
    d.begin_edit = editor_number_load;
    d.commit = editor_number_commit;
    d.display = editor_number_show;
    d.user = &cell;
    d.char_filter = editor_props_number_is_float(f->format)      ? (UITextFilterFn*)editor_number_filter_float
                    : editor_props_number_is_signed(f->format) ? (UITextFilterFn*)editor_number_filter_signed
                                                         : (UITextFilterFn*)editor_number_filter_unsigned;
    d.label = f->label ? editor_str(f->label) : Lyt_String{};
    d.scrub = 1;
    d.fill_always = f->has_range ? 1 : 0;
    d.fill = fill;
    d.align = 2;
    d.mono = 1;
    if (editor_props_number_is_float(f->format)) {
        d.fit = editor_number_fit;
        d.fit_levels = f->decimals;
    }
    EditorTextFieldResult r = editor_text_field(ctx, &d);
    // drag_start records the value's starting magnitude, which then sets the step size for every
    // later drag delta.
    if (r.drag_started) editor_number_drag_start(ctx->widgets, f);
    if (r.dragging) {
        if (ctx->result) ctx->result->changed = 1;
        editor_number_drag(ctx->widgets, f, r.drag_dx);
    }
    // A range bounds edits only: a stored value outside it is shown as it is (editor_rows_draw_value
    // marks it), never rewritten by being drawn.
}

void editor_rows_number_cb(EditorRowCtx* ctx) {
    if (!ctx) return;
    EditorNumberField f = {};
    // The row's value is taken as an f32.
    f.value = ctx->value;
    f.format = EDITOR_NUM_F32;
    f.decimals = 3;
    f.has_range = ctx->has_range;
    f.min = ctx->range[0];
    f.max = ctx->range[1];
    editor_rows_number(ctx, &f);
}
