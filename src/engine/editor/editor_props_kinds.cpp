// Field kinds: value classes, enum names, the element filter, string commits and the value cells.
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_color_picker.h"
#include "engine/editor/editor_props.h"
#include "lib/allocator_tlsf.h"
#include "lib/blob_asset.h"
#include "lib/allocator_arena_native.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Maps reflected numeric kinds to number-field formats. Any other kind gives 0xFFFFFFFF.
u32 editor_rows_number_format_of(u32 kind) {
    switch (kind) {
        case FIELD_KIND_F32: return EDITOR_NUM_F32;
        case FIELD_KIND_F64: return EDITOR_NUM_F64;
        case FIELD_KIND_I8: return EDITOR_NUM_I8;
        case FIELD_KIND_I16: return EDITOR_NUM_I16;
        case FIELD_KIND_I32: return EDITOR_NUM_I32;
        case FIELD_KIND_I64: return EDITOR_NUM_I64;
        case FIELD_KIND_U8: return EDITOR_NUM_U8;
        case FIELD_KIND_U16: return EDITOR_NUM_U16;
        case FIELD_KIND_U32: return EDITOR_NUM_U32;
        case FIELD_KIND_U64: return EDITOR_NUM_U64;
        default: return 0xFFFFFFFFu;
    }
}

// Colour is recognised only by the exact type name "ColorF32".
static b32 editor_rows_is_color_type(const TypeDesc* t) { return t && t->name && strcmp(t->name, "ColorF32") == 0; }

static b32 editor_rows_has_drawer(const EditorRowDrawerRegistry* r, const TypeDesc* t) {
    const EditorRowDrawerEntry* e = editor_row_drawers_find(r, t);
    return e && e->row_drawer;
}

// Picks the cell kind for a field. Colours win over drawers, structs without a drawer get no cell,
// and handles fall back to the plain handle text. With a null registry the drawer lookups find
// nothing, which the element filter relies on.
u32 editor_rows_value_class(const FieldDesc* f, const EditorRowDrawerRegistry* r) {
    if (!f) return EDITOR_CLASS_NONE;
    switch (f->kind) {
        case FIELD_KIND_U8: case FIELD_KIND_U16: case FIELD_KIND_U32: case FIELD_KIND_U64: case FIELD_KIND_I8:
        case FIELD_KIND_I16: case FIELD_KIND_I32: case FIELD_KIND_I64: case FIELD_KIND_F32: case FIELD_KIND_F64:
            return EDITOR_CLASS_NUMBER;
        case FIELD_KIND_B32: return EDITOR_CLASS_BOOL;
        case FIELD_KIND_VEC2: case FIELD_KIND_VEC3: return EDITOR_CLASS_VECTOR;
        case FIELD_KIND_VEC4: return editor_rows_is_color_type(f->type) ? EDITOR_CLASS_COLOR : EDITOR_CLASS_VECTOR;
        case FIELD_KIND_STRUCT:
            if (editor_rows_is_color_type(f->type)) return EDITOR_CLASS_COLOR;
            return editor_rows_has_drawer(r, f->type) ? EDITOR_CLASS_DRAWER : EDITOR_CLASS_NONE;
        case FIELD_KIND_MAT4: return EDITOR_CLASS_MATRIX;
        case FIELD_KIND_STRING: case FIELD_KIND_FIXED_STRING: return EDITOR_CLASS_TEXT;
        case FIELD_KIND_ENUM: return EDITOR_CLASS_ENUM;
        case FIELD_KIND_ASSET_REF: return EDITOR_CLASS_ASSET_REF;
        case FIELD_KIND_ENTITY_REF: return EDITOR_CLASS_ENTITY_REF;
        case FIELD_KIND_HANDLE: return editor_rows_has_drawer(r, f->type) ? EDITOR_CLASS_DRAWER : EDITOR_CLASS_HANDLE;
        default: return EDITOR_CLASS_NONE;
    }
}

// Drops everything up to the second underscore. For example, "EDITOR_CLASS_NUMBER" gives "NUMBER",
// while "MODE_A", with a single underscore, stays whole.
const char* editor_rows_enum_short(const char* name) {
    if (!name) return "";
    const char* first = strchr(name, '_');
    const char* second = first ? strchr(first + 1, '_') : nullptr;
    return second ? second + 1 : name;
}

// Reads a signed integer of 1, 2, 4 or 8 bytes. Any other size fails.
static b32 editor_rows_read_int(const void* p, u32 size, i64* out) {
    switch (size) {
        case 1: *out = *(const i8*)p; return 1;
        case 2: *out = *(const i16*)p; return 1;
        case 4: *out = *(const i32*)p; return 1;
        case 8: *out = *(const i64*)p; return 1;
        default: return 0;
    }
}

static const EnumValue* editor_rows_enum_entry(const EnumDesc* e, i64 v) {
    if (!e) return nullptr;
    for (u32 i = 0; i < e->count; ++i)
        if (e->values[i].value == v) return &e->values[i];
    return nullptr;
}

// Writes the short name of the matching value. A value with no name shows as its number plus "
// (?)", for example "-3 (?)", and an unreadable size shows "<bad enum>".
void editor_rows_enum_text(char* out, u32 cap, const EnumDesc* e, const void* value, u32 size) {
    if (!out || cap == 0) return;
    StringBuilder sb;
    sb_init(&sb, out, cap);
    i64 v = 0;
    if (!value || !editor_rows_read_int(value, size, &v)) {
        sb_append_cstr(&sb, "<bad enum>");
        return;
    }
    const EnumValue* entry = editor_rows_enum_entry(e, v);
    if (entry) {
        sb_append_cstr(&sb, editor_rows_enum_short(entry->name));
        return;
    }
    if (v < 0) sb_append_char(&sb, '-');
    // Negating in u64 gives the magnitude even for the most negative i64.
    sb_append_uint(&sb, v < 0 ? (u64)0 - (u64)v : (u64)v);
    sb_append_cstr(&sb, " (?)");
}

// ---------------------------------------------------------------------------------------------
// String forms

String editor_rows_fixed_string_text(const FieldDesc* f, const void* value) {
    String s = {};
    if (!f || !value) return s;
    const char* chars = (const char*)value + f->items_offset;
    u32 cap = (u32)f->capacity;
    u32 n = 0;
    if (f->items_offset >= 4) {
        n = *(const u32*)value;
        if (cap) n = KX_MIN(n, cap);
    } else {
        u32 limit = cap ? cap : f->size;
        while (n < limit && chars[n]) ++n;
    }
    s.value = chars;
    s.len = n;
    return s;
}

// When capacity is 0, the room is the bytes after items_offset. For example, size 20 and
// items_offset 4 give 16.
void editor_rows_fixed_string_commit(const FieldDesc* f, void* value, const char* text, u32 length) {
    if (!f || !value) return;
    u32 cap = (u32)(f->capacity ? f->capacity : (f->size > f->items_offset ? f->size - f->items_offset : 0));
    if (cap == 0) return;
    char* chars = (char*)value + f->items_offset;
    // The text keeps its NUL: at most capacity - 1 bytes, never a split character.
    u32 n = 0;
    editor_utf8_copy(chars, &n, cap, text ? text : "", text ? length : 0);
    // Zeros the tail, so no bytes of a longer previous text remain.
    memset(chars + n, 0, cap - n);
    // The count prefix, when present, is the copied length without the NUL.
    if (f->items_offset >= 4) *(u32*)value = n;
}

// A lazily created heap for edited strings, shared by every row.
static TlsfAllocator* g_editor_string_tlsf;
static Allocator g_editor_string_heap;

// Created on first use. If creation fails it returns null, and the next call tries again because
// the pointer stays null.
Allocator* editor_rows_string_heap(void) {
    if (!g_editor_string_tlsf) {
        g_editor_string_tlsf = tlsf_create(EDITOR_STRING_HEAP_BYTES, 64 * 1024);
        if (!g_editor_string_tlsf) return nullptr;
        allocator_from_tlsf(&g_editor_string_heap, g_editor_string_tlsf);
    }
    return &g_editor_string_heap;
}

// Ownership is decided by address range, from the heap's control block through reserved bytes.
u32 editor_rows_string_heap_owns(const void* p) {
    if (!p || !g_editor_string_tlsf) return 0;
    const u8* lo = (const u8*)g_editor_string_tlsf->control;
    return (const u8*)p >= lo && (const u8*)p < lo + g_editor_string_tlsf->reserved ? 1u : 0u;
}

// Cast over a runtime string value, so the field order (chars, length, reserved) must match that
// value's layout.
struct EditorRuntimeString {
    char* chars;
    u32 length;
    u32 reserved;
};

// Replaces the string with a NUL-terminated copy on the string heap, or clears it when the text is
// null or empty. If allocation fails it returns 0 and leaves the string as it was. The old
// characters are released only after the new ones are in place.
u32 editor_rows_runtime_string_commit(void* value, const char* text, u32 length) {
    if (!value) return 0;
    EditorRuntimeString* s = (EditorRuntimeString*)value;
    char* old = s->chars;
    if (!text || length == 0) {
        s->chars = nullptr;
        s->length = 0;
        s->reserved = 0;
    } else {
        Allocator* heap = editor_rows_string_heap();
        char* copy = heap ? (char*)allocator_alloc(heap, length + 1, 1, 0) : nullptr;
        if (!copy) {
            LOG_ERROR("editor", "editor: no room for a string of % bytes", fa_u64(length));
            return 0;
        }
        memcpy(copy, text, length);
        copy[length] = 0;
        s->chars = copy;
        s->length = length;
        s->reserved = 0;
    }
    // Characters this heap gave are given back; others belong to whoever set them.
    if (old && editor_rows_string_heap_owns(old)) allocator_free(&g_editor_string_heap, old);
    return 1;
}

// The text of the blob string operation posted last.
static char* g_editor_blob_text;

// Does not touch the blob. It posts a SET_STRING operation carrying its own copy of the text, and
// editor_asset_apply_edit later rebuilds the blob from that operation. Returns 0 when there is no
// heap or no room for the copy.
u32 editor_rows_blob_string_commit(EditorRowsResult* result, void* string_blob, const char* text, u32 length) {
    if (!result || !string_blob) return 0;
    Allocator* heap = editor_rows_string_heap();
    if (!heap) return 0;
    // One pending blob text at a time: the rebuild copies it in the frame it was posted.
    if (g_editor_blob_text) allocator_free(heap, g_editor_blob_text);
    g_editor_blob_text = (char*)allocator_alloc(heap, (u64)length + 1, 1, 0);
    if (!g_editor_blob_text) return 0;
    if (length) memcpy(g_editor_blob_text, text, length);
    g_editor_blob_text[length] = 0;
    EditorRowBlobOp op = {EDITOR_BLOB_OP_SET_STRING, string_blob, 0, -1, g_editor_blob_text, length};
    editor_rows_post_blob_op(result, &op);
    return 1;
}

// Returns the characters of any string form without copying: fixed, C pointer, StringBlob or
// runtime string. A StringBlob's offset counts from the StringBlob itself. Other kinds give an
// empty String.
static String editor_rows_string_text(const FieldDesc* f, const void* value) {
    String s = {};
    if (!f || !value) return s;
    if (f->kind == FIELD_KIND_FIXED_STRING) return editor_rows_fixed_string_text(f, value);
    if (f->kind != FIELD_KIND_STRING) return s;
    if (f->is_pointer) {
        const char* p = *(const char* const*)value;
        if (p) s = String{p, (u32)strlen(p)};
    } else if (f->is_blob_string || (f->type && f->type->name && strcmp(f->type->name, "StringBlob") == 0)) {
        const StringBlob* b = (const StringBlob*)value;
        if (b->len) s = String{(const char*)b + b->offset, b->len};
    } else {
        const EditorRuntimeString* r = (const EditorRuntimeString*)value;
        if (r->chars && r->length) s = String{r->chars, r->length};
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Element filter

static b32 editor_rows_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Splits the filter at whitespace; every word must occur in the text, ignoring case. For example,
// "pos x" matches "position_x". A filter that is empty or only spaces matches anything.
static b32 editor_rows_text_matches(String filter, String text) {
    u32 i = 0;
    while (i < filter.len) {
        while (i < filter.len && editor_rows_is_space(filter.value[i])) ++i;
        u32 start = i;
        while (i < filter.len && !editor_rows_is_space(filter.value[i])) ++i;
        if (i > start && !str_contains_nocase(text, String{filter.value + start, i - start})) return 0;
    }
    return 1;
}

// Text for the filter only. Floats use 3 decimals and 4-byte integers print signed; other integer
// sizes, unknown enum values and other classes give an empty String. A null registry keeps struct
// fields out.
static String editor_rows_field_text(const FieldDesc* f, const void* p, char* buf, u32 cap) {
    String none = {};
    u32 cls = editor_rows_value_class(f, nullptr);
    StringBuilder sb;
    sb_init(&sb, buf, cap);
    if (cls == EDITOR_CLASS_TEXT) return editor_rows_string_text(f, p);
    if (cls == EDITOR_CLASS_NUMBER) {
        if (f->kind == FIELD_KIND_F32 || f->kind == FIELD_KIND_F64) {
            sb_append_float(&sb, f->kind == FIELD_KIND_F32 ? (f64)*(const f32*)p : *(const f64*)p, 3);
        } else if (f->size == 4) {
            i32 v = *(const i32*)p;
            if (v < 0) sb_append_char(&sb, '-');
            sb_append_uint(&sb, v < 0 ? (u64)0 - (u64)(i64)v : (u64)v);
        } else {
            return none;
        }
        return String{buf, (u32)sb.len};
    }
    // A bool is read as a full u32.
    if (cls == EDITOR_CLASS_BOOL) return *(const u32*)p ? String{"true", 4} : String{"false", 5};
    if (cls == EDITOR_CLASS_ENUM) {
        i64 v = 0;
        if (!editor_rows_read_int(p, f->size, &v)) return none;
        const EnumValue* e = editor_rows_enum_entry(f->enum_desc, v);
        if (!e) return none;
        const char* s = editor_rows_enum_short(e->name);
        return String{s, (u32)strlen(s)};
    }
    return none;
}

// True when any one field's text holds every filter word. Words spread across different fields do
// not combine. A blank filter matches even a null element; otherwise a null element never does.
u32 editor_rows_element_matches(const TypeDesc* t, const FieldDesc* single, const void* elem, String filter) {
    b32 blank = 1;
    for (u32 i = 0; i < filter.len; ++i) blank &= editor_rows_is_space(filter.value[i]);
    if (blank) return 1;
    if (!elem) return 0;
    const FieldDesc* fields = single ? single : (t ? t->fields : nullptr);
    u32 n = single ? 1 : (t ? t->field_count : 0);
    for (u32 i = 0; i < n; ++i) {
        // 64 bytes is enough for one printed number.
        char buf[64];
        String text = editor_rows_field_text(&fields[i], (const u8*)elem + fields[i].offset, buf, sizeof buf);
        if (text.len && editor_rows_text_matches(filter, text)) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Cells

void editor_rows_label(const EditorTheme* t, const char* text) {
    editor_text(editor_str(text), t->font_ui, t->text_size, 0, t->muted);
}

void editor_rows_value_text(EditorRowCtx* ctx, const char* text) {
    editor_text(editor_str(text), ctx->theme->font_ui, ctx->theme->text_size, 0, ctx->theme->text);
}

// Text that lives until the frame's layout was drawn.
static char* editor_rows_frame_text(const char* s, u32 n) {
    char* out = (char*)editor_rows_temp((u64)n + 1, 1, 0);
    if (!out) return nullptr;
    memcpy(out, s, n);
    out[n] = 0;
    return out;
}

// The compact size is 26 by 15, the full size 30 by 17.
void editor_rows_toggle_size(u32 compact, f32* w, f32* h) {
    *w = compact ? 26.0f : 30.0f;
    *h = compact ? 15.0f : 17.0f;
}

// Draws a switch whose knob slides with the eased value. Non-compact, pos 1 gives a left padding
// of (30 − 13 − 4) + 2.5 = 15.5; pos 0 gives 2.5. The value is treated as a u32 that is 0 or 1.
static void editor_rows_toggle(EditorRowCtx* ctx) {
    const EditorTheme* t = ctx->theme;
    u32 base = Lyt__HashString(ctx->id_str, ctx->id_seed, 0).id;
    u32* v = (u32*)ctx->value;
    // The track is named from the cell's own id words: unique per cell, also in tables.
    Lyt_ElementId track = Lyt__HashString(editor_lit("toggle"), 0, base);
    Lyt_ElementId on_id = Lyt__HashString(editor_lit("tg_on"), 0, base);
    f32 pos = ctx->anim ? ui_anim_smooth(ctx->anim, on_id.id, *v ? 1.0f : 0.0f, 16.0f, ctx->dt) : (*v ? 1.0f : 0.0f);
    f32 w, h;
    editor_rows_toggle_size(ctx->compact, &w, &h);
    f32 knob = ctx->compact ? 11.0f : 13.0f;
    UIWidgetDesc d = editor_desc(track);
    d.sizing.width = editor_fixed(w);
    d.sizing.height = editor_fixed(h);
    editor_radius(&d, h * 0.5f);
    d.backgroundColor = editor_lerp_color(t->toggle_off, t->accent, pos);
    d.padding.left = (w - knob - 4.0f) * pos + 2.5f;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&d);
    UIWidgetDesc k = editor_desc(editor_local_id("toggle_knob", track.id));
    k.sizing.width = editor_fixed(knob);
    k.sizing.height = editor_fixed(knob);
    editor_radius(&k, knob * 0.5f);
    k.backgroundColor = t->knob;
    editor_open(&k);
    Lyt__CloseElement();
    Lyt__CloseElement();
    if (ctx->input && Lyt_PointerOver(track) && editor_mouse(ctx->input).pressed) {
        // Text focus is cleared and any open edit ended first, so the flip below is its own undo
        // step.
        if (ctx->widgets) ctx->widgets->text.focus_id = 0;
        editor_rows_end_edit(ctx);
        editor_rows_begin_edit(ctx);
        *v = *v ? 0u : 1u;
        editor_rows_end_edit(ctx);
        editor_rows_mark_changed(ctx);
    }
}

// Shows the current value's short name in a dropdown. Picking a different value writes it as one
// edit; picking the current value only closes the list. The dropdown id is 0 when the value cannot
// be read or there is no undo.
static void editor_rows_enum_cell(EditorRowCtx* ctx) {
    const FieldDesc* f = ctx->field;
    char buf[96];
    editor_rows_enum_text(buf, sizeof buf, f->enum_desc, ctx->value, f->size);
    i64 v = 0;
    b32 ok = editor_rows_read_int(ctx->value, f->size, &v);
    EditorDropdownDesc d = {};
    d.id = ok && ctx->undo ? editor_rows_sub_id(ctx, "enm") : 0;
    d.label = editor_str(editor_rows_frame_text(buf, (u32)strlen(buf)));
    d.is_inline = (i32)ctx->compact;
    EditorDropdownList list = editor_dropdown(ctx, &d);
    // The end closes the pill too, so it runs whether or not the list is open.
    for (u32 i = 0; list.open && f->enum_desc && i < f->enum_desc->count; ++i) {
        const EnumValue* e = &f->enum_desc->values[i];
        if (editor_dropdown_row(ctx, &list, i, editor_str(editor_rows_enum_short(e->name)), e->value == v)) {
            if (e->value != v) {
                editor_rows_begin_edit(ctx);
                memcpy(ctx->value, &e->value, f->size);
                editor_rows_end_edit(ctx);
                editor_rows_mark_changed(ctx);
            }
            if (ctx->widgets) ctx->widgets->open_dropdown = 0;
        }
    }
    editor_dropdown_end(ctx, &list);
}

// The user data the text-field callbacks receive. form selects the commit path.
struct EditorStringCell {
    EditorRowCtx* ctx;
    u32 form;  // 0 fixed, 1 blob, 2 runtime
};

// Loads the field's current text when editing starts.
static void editor_rows_string_load(UITextField* field, void* user) {
    EditorStringCell* c = (EditorStringCell*)user;
    String s = editor_rows_string_text(c->ctx->field, c->ctx->value);
    ui_text_field_set_text(field, s.value ? s.value : "", s.len);
}

static Lyt_String editor_rows_string_show(void* user) {
    EditorStringCell* c = (EditorStringCell*)user;
    String s = editor_rows_string_text(c->ctx->field, c->ctx->value);
    return Lyt_String{0, (i32)s.len, s.len ? s.value : ""};
}

// A negative length counts as 0. Blob strings only post an operation here; their undo step comes
// from editor_asset_apply_edit.
static void editor_rows_string_commit(UITextField* field, void* user, i32) {
    EditorStringCell* c = (EditorStringCell*)user;
    Lyt_String s = ui_text_field_text(field);
    u32 n = (u32)KX_MAX(s.length, 0);
    if (c->form == 1) {
        editor_rows_blob_string_commit(c->ctx->result, c->ctx->value, s.chars, n);
        return;
    }
    editor_rows_begin_edit(c->ctx);
    if (c->form == 0)
        editor_rows_fixed_string_commit(c->ctx->field, c->ctx->value, s.chars, n);
    else
        editor_rows_runtime_string_commit(c->ctx->value, s.chars, n);
    editor_rows_end_edit(c->ctx);
    // Marked changed here only when there is no undo.
    if (!c->ctx->undo) editor_rows_mark_changed(c->ctx);
}

void editor_rows_readonly_text(const EditorTheme* t, const char* text) {
    UIWidgetDesc d = editor_desc(Lyt__HashString(editor_lit("ro_chip"), 0, Lyt__GetParentElementId()));
    d.sizing.height = editor_fixed(24);
    d.padding = Lyt_Padding{8, 8, 2, 2};
    editor_radius(&d, 6);
    editor_border(&d, t->control_border, 1);
    d.backgroundColor = t->well_bg;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&d);
    editor_text(editor_str(text), t->font_ui, t->text_size, 0, t->text);
    Lyt__CloseElement();
}

// Picks the string form. Fixed strings allow capacity − 1 bytes so the NUL fits. Pointer strings
// are read-only, and blob strings are editable only when operations can be posted (result and
// widgets); otherwise a read-only copy is shown. Each form hashes its own id word.
static void editor_rows_string_cell(EditorRowCtx* ctx) {
    const FieldDesc* f = ctx->field;
    u32 base = Lyt__HashString(ctx->id_str, ctx->id_seed, 0).id;
    EditorStringCell cell = {ctx, 2};
    EditorTextFieldDesc d = {};
    d.begin_edit = editor_rows_string_load;
    d.display = editor_rows_string_show;
    d.commit = editor_rows_string_commit;
    d.user = &cell;
    d.align = 1;
    if (f->kind == FIELD_KIND_FIXED_STRING) {
        cell.form = 0;
        d.id = Lyt__HashString(editor_lit("fstr"), 1, base).id;
        d.max_bytes = f->capacity ? (u32)f->capacity - 1 : 0;
        editor_text_field(ctx, &d);
        return;
    }
    if (f->is_pointer) {
        const char* p = *(const char* const*)ctx->value;
        editor_rows_readonly_text(ctx->theme, p ? p : "(null)");
        return;
    }
    b32 blob = f->is_blob_string || (f->type && f->type->name && strcmp(f->type->name, "StringBlob") == 0);
    if (blob) {
        if (!ctx->result || !ctx->widgets) {
            String s = editor_rows_string_text(f, ctx->value);
            editor_rows_readonly_text(ctx->theme, editor_rows_frame_text(s.value ? s.value : "", s.len));
            return;
        }
        cell.form = 1;
        d.id = Lyt__HashString(editor_lit("sbstr"), 1, base).id;
    } else {
        d.id = Lyt__HashString(editor_lit("str"), 1, base).id;
    }
    editor_text_field(ctx, &d);
}

// A read-only 4×4 grid under a collapsible header. Values are read row-major as m[4 * row + c] and
// shown with 2 decimals.
static void editor_rows_matrix(EditorRowCtx* ctx) {
    const f32* m = (const f32*)ctx->value;
    u32 base = Lyt__HashString(ctx->id_str, ctx->id_seed, 0).id;
    EditorRowHeader h = {};
    h.id = Lyt__HashString(editor_lit("mat4_hdr"), 0, base);
    h.label = editor_str(ctx->field->name);
    EditorRowHeaderResult r = editor_rows_header(ctx, &h);
    if (!r.visible) return;
    editor_clip_block(h.id.id, r.open_fraction);
    for (u32 row = 0; row < 4; ++row) {
        UIWidgetDesc rd = editor_desc(Lyt__HashString(editor_lit("mat4_row"), row, base));
        rd.sizing.width = editor_grow();
        rd.childGap = 4;
        editor_open(&rd);
        for (u32 c = 0; c < 4; ++c) {
            UIWidgetDesc cd = editor_desc(Lyt__HashString(editor_lit("mat4_cell"), 4 * row + c, base));
            cd.sizing.height = editor_fixed(24);
            cd.sizing.width = editor_grow();
            cd.padding = Lyt_Padding{8, 8, 2, 2};
            editor_border(&cd, ctx->theme->control_border, 1);
            editor_open(&cd);
            char buf[32];
            StringBuilder sb;
            sb_init(&sb, buf, sizeof buf);
            sb_append_float(&sb, m[4 * row + c], 2);
            editor_rows_value_text(ctx, editor_rows_frame_text(buf, (u32)sb.len));
            Lyt__CloseElement();
        }
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
    Lyt__CloseElement();
}

// Works on a copy of the parent context, so changing field, value, ids and range here never
// reaches the caller's rows. opts turns on a range for number cells.
void editor_rows_draw_value(EditorRowCtx* parent, const FieldDesc* f, void* value, u32 seed, u32 compact,
                            const EditorRowFieldOpts* opts) {
    if (!parent || !f || !value) return;
    EditorRowCtx c = *parent;
    EditorRowCtx* ctx = &c;
    c.field = f;
    c.value = value;
    c.id_str = editor_lit("erow");
    c.id_seed = seed;
    c.compact = compact;
    c.has_range = opts ? 1u : 0u;
    c.range[0] = opts ? opts->min : 0.0;
    c.range[1] = opts ? opts->max : 0.0;
    char buf[64];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    switch (editor_rows_value_class(f, c.drawers)) {
        case EDITOR_CLASS_TEXT: editor_rows_string_cell(ctx); break;
        case EDITOR_CLASS_NUMBER: {
            EditorNumberField n = {};
            n.value = value;
            n.format = editor_rows_number_format_of(f->kind);
            n.decimals = 3;
            n.has_range = c.has_range;
            n.min = c.range[0];
            n.max = c.range[1];
            // An out-of-range value is drawn inside a danger-bordered wrapper.
            if (editor_number_out_of_range(&n)) {
                // Shown as it is, marked: the value is only pulled into range by an edit.
                UIWidgetDesc d = editor_desc(Lyt__HashString(editor_lit("nb_bad"), 0, seed));
                d.sizing.width = editor_grow();
                editor_border(&d, c.theme->danger, 1);
                editor_open(&d);
                editor_rows_number(ctx, &n);
                Lyt__CloseElement();
            } else {
                editor_rows_number(ctx, &n);
            }
            break;
        }
        case EDITOR_CLASS_BOOL: editor_rows_toggle(ctx); break;
        case EDITOR_CLASS_ENUM: editor_rows_enum_cell(ctx); break;
        case EDITOR_CLASS_MATRIX: editor_rows_matrix(ctx); break;
        case EDITOR_CLASS_ASSET_REF: {
            // Asset references use the drawer registered for BlobAssetRef. Without one, the first
            // u32 is shown as "asset:N".
            const TypeDesc* t = type_table_get_by_hash(fnv1a32_cstr("BlobAssetRef"));
            const EditorRowDrawerEntry* e = editor_row_drawers_find(c.drawers, t);
            if (e && e->row_drawer) {
                // Both user words, such as the asset system pointer from register_defaults, are
                // handed to the drawer.
                memcpy(c.drawer_user, e->user, 16);
                (e->value_drawer ? e->value_drawer : e->row_drawer)(ctx);
                break;
            }
            sb_append_cstr(&sb, "asset:");
            sb_append_uint(&sb, *(const u32*)value);
            editor_rows_value_text(ctx, editor_rows_frame_text(buf, (u32)sb.len));
            break;
        }
        case EDITOR_CLASS_DRAWER: {
            const EditorRowDrawerEntry* e = editor_row_drawers_find(c.drawers, f->type);
            if (!e || !e->row_drawer) break;
            if (f->is_pointer) {
                // A pointer field's drawer gets the pointee; a null pointer draws nothing.
                c.value = *(void**)value;
                if (!c.value) break;
            }
            memcpy(c.drawer_user, e->user, 16);
            (e->value_drawer ? e->value_drawer : e->row_drawer)(ctx);
            break;
        }
        case EDITOR_CLASS_VECTOR:
            // VEC4 gets here only when its type is not ColorF32.
            editor_rows_vector(ctx, (f32*)value, f->kind == FIELD_KIND_VEC2 ? 2 : f->kind == FIELD_KIND_VEC3 ? 3 : 4);
            break;
        case EDITOR_CLASS_ENTITY_REF:
            if (c.drawers && c.drawers->entity_ref_drawer)
                c.drawers->entity_ref_drawer(ctx);
            else
                editor_rows_label(c.theme, "entity_ref");
            break;
        case EDITOR_CLASS_HANDLE: {
            // Shows the low and high 32 bits. For example, 0x0000000200000007 shows as "h(7, 2)".
            u64 h = *(const u64*)value;
            sb_append_cstr(&sb, "h(");
            sb_append_uint(&sb, (u32)h);
            sb_append_cstr(&sb, ", ");
            sb_append_uint(&sb, (u32)(h >> 32));
            sb_append_char(&sb, ')');
            editor_rows_value_text(ctx, editor_rows_frame_text(buf, (u32)sb.len));
            break;
        }
        case EDITOR_CLASS_COLOR: editor_rows_color(ctx); break;
        // Anything else shows its type name, or "<unsupported>" when there is none.
        default: editor_rows_label(c.theme, f->type && f->type->name ? f->type->name : "<unsupported>"); break;
    }
}
