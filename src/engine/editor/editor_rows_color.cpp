// The colour line of the property rows: swatch with the picker, hex text and alpha percentage.
#include <math.h>

#include "engine/editor/editor_color_picker.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"

Lyt_String editor_color_hex_text(void* color) {
    String s = editor_color_to_hex((const ColorF32*)color);
    return Lyt_String{0, (i32)s.len, s.value};
}

void editor_color_hex_sync(UITextField* field, void* color) {
    String s = editor_color_to_hex((const ColorF32*)color);
    ui_text_field_set_text(field, s.value, s.len);
}

static void editor_color_hex_commit(UITextField* field, void* color, i32 pressed) {
    (void)pressed;
    editor_hex_to_color(field, (ColorF32*)color);
}

void editor_color_marker(Lyt_ElementId id, f32 x, f32 y, f32 size) {
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_fixed(size);
    d.sizing.height = editor_fixed(size);
    editor_radius(&d, size / 2);
    editor_border(&d, Lyt_Color{255, 255, 255, 255}, 2);
    d.floating.attachTo = LYT_ATTACH_TO_PARENT;
    d.floating.attachPoints = Lyt_FloatingAttachPoints{4, 0};
    d.floating.offset = Lyt_Vector2{x, y};
    d.floating.pointerCaptureMode = 1;
    editor_open(&d);
    Lyt__CloseElement();
}

void editor_rows_color(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value) return;
    ColorF32* c = (ColorF32*)ctx->value;
    u32 r = Lyt__HashString(ctx->id_str, ctx->id_seed, 0).id;
    UIWidgetDesc row = editor_desc(editor_local_id("color_row", Lyt__GetParentElementId()));
    row.sizing.width = editor_grow();
    row.childGap = 4;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&row);

    UIWidgetDesc sw = editor_desc(editor_local_id("color_swatch_cell", row.id.id));
    sw.sizing.width = editor_fixed(14);
    sw.sizing.height = editor_fixed(24);
    sw.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&sw);
    editor_color_picker(ctx);
    Lyt__CloseElement();

    UIWidgetDesc hex = editor_desc(editor_local_id("color_hex_cell", row.id.id));
    hex.sizing.width = editor_grow();
    editor_open(&hex);
    EditorTextFieldDesc fd = {};
    fd.id = Lyt__HashString(editor_lit("col"), 1, r).id;
    fd.max_bytes = 7;
    fd.begin_edit = editor_color_hex_sync;
    fd.commit = editor_color_hex_commit;
    fd.display = editor_color_hex_text;
    fd.user = c;
    fd.char_filter = editor_hex_char_ok;
    editor_text_field(ctx, &fd);
    Lyt__CloseElement();

    UIWidgetDesc al = editor_desc(editor_local_id("color_alpha_cell", row.id.id));
    al.sizing.width = editor_fixed(64);
    editor_open(&al);
    // Only an edit of the cell writes alpha back: the shown whole percent would otherwise wear an
    // alpha that is not a whole number of hundredths down on every draw.
    f32 scaled = floorf(c->a * 100.0f);
    i16 p = (i16)(scaled < -32768.0f ? -32768.0f : scaled > 32767.0f ? 32767.0f : scaled == scaled ? scaled : 0.0f);
    const i16 shown = p;
    EditorNumberField n = {1, &p, EDITOR_NUM_I16, 2, "A", 1, 0.0, 100.0};
    // The cell edits the copy p, so its own undo bracket never sees `a` change: the write below is
    // bracketed here. A scrub holds the row's edit open from its start; on its last frame the
    // cell is drawn without the binding and the edit is closed after that frame's write.
    const b32 ending = editor_text_field_drag_ending(ctx, editor_rows_number_id(ctx, n.index));
    EditorRowCtx cell = *ctx;
    if (ending) cell.undo = nullptr;
    editor_rows_number(&cell, &n);
    if (p != shown) {
        const b32 held = editor_rows_begin_write(ctx);
        c->a = (f32)p * 0.01f;
        editor_rows_end_write(ctx, held);
        editor_rows_mark_changed(ctx);
    }
    if (ending) editor_rows_end_edit(ctx);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

void editor_rows_color_row(EditorRowCtx* ctx) { editor_rows_value_label(ctx, editor_rows_color); }
