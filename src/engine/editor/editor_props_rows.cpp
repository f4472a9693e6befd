// Property rows: the collapse set, header rows, flattening into the row list and declaring rows.
#include "engine/assets/asset_system.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_asset.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Turns a reflected value into a flat list of editor rows, then draws those rows with the layout
// library. editor_rows_build walks fields, structs, tagged unions, arrays, referenced blob assets
// and renderer materials, and pushes one EditorRow for each visible line. A collapsed header's
// children are left out by checking a collapse set keyed by the same header id that drawing later
// uses, so a click while drawing takes effect on the next build. editor_rows_draw draws each row
// and sends edits inside an asset or material to that target's undo binding. Afterwards it applies
// pending array operations, reapplies materials and saves committed assets. The row list, labels
// and number strings all live in thread temporary memory (or the fallback arena), so they stay
// valid only until that arena is reset.
u32 editor_rows_fnv(const char* name) { return fnv1a32_cstr(name ? name : ""); }

// Allocates from the calling thread's first temporary arena, or from the fallback arena when the
// thread has none; the result shares that arena's lifetime.
void* editor_rows_temp(u64 size, u64 align, u32 zero) {
    ThreadContext* t = tctx_get();
    Arena* a = t && t->temp[0] ? t->temp[0] : tctx_fallback_arena();
    // The check asks for size plus align so that alignment padding cannot overrun. On shortage it
    // logs and returns null, and the callers in this file then skip the text or fall back to a
    // default.
    if (!a || arena_remaining(a) < size + align) {
        LOG_ERROR("editor", "editor: no temporary memory for % bytes of rows", fa_u64(size));
        return nullptr;
    }
    return arena_alloc(a, size, align, zero);
}

// Linear scan bounded by both count and EDITOR_COLLAPSE_MAX, so a count larger than the array
// cannot read past it; a null set contains nothing.
u32 editor_collapse_has(const EditorCollapseSet* s, u32 id) {
    if (!s) return 0;
    for (u32 i = 0; i < s->count && i < EDITOR_COLLAPSE_MAX; ++i)
        if (s->ids[i] == id) return 1;
    return 0;
}

// Flips membership of id. Removal moves the last id into the freed slot, so order is not kept: {7,
// 9, 4} with 7 toggled becomes {4, 9}. It returns 0 only for a null set or when adding to a full
// set, and then the set is unchanged.
u32 editor_collapse_toggle(EditorCollapseSet* s, u32 id) {
    if (!s) return 0;
    u32 n = KX_MIN(s->count, (u32)EDITOR_COLLAPSE_MAX);
    for (u32 i = 0; i < n; ++i)
        if (s->ids[i] == id) {
            s->ids[i] = s->ids[n - 1];
            s->count = n - 1;
            return 1;
        }
    if (n >= EDITOR_COLLAPSE_MAX) return 0;
    s->ids[n] = id;
    s->count = n + 1;
    return 1;
}

// Styles 0 and 1 (struct and array headers here) start open; styles 2 and 3 (element and asset
// headers) start closed.
u32 editor_rows_header_default_open(u32 style) { return style <= 1 ? 1u : 0u; }

// The collapse set stores only the headers flipped away from their default, so membership inverts
// the default. A missing set or id 0 always gives the default.
u32 editor_rows_header_is_open(const EditorCollapseSet* s, u32 id, u32 style) {
    u32 def = editor_rows_header_default_open(style);
    if (!s || id == 0) return def;
    return editor_collapse_has(s, id) ? !def : def;
}

// Hashes the row key under the same string and index that editor_rows_draw_row uses for a header's
// element id, so build-time lookups and draw-time toggles agree.
u32 editor_rows_header_id(u32 key) { return Lyt__HashString(editor_lit("erow_hdr"), 0, key).id; }

// ---------------------------------------------------------------------------------------------
// Header rows

static b32 editor_rows_pressed(const EditorRowCtx* ctx, Lyt_ElementId id) {
    // A press only counts when input was supplied and the pointer is over the element with this
    // id.
    return ctx->input && editor_mouse(ctx->input).pressed && Lyt_PointerOver(id);
}

// Draws a small square glyph button inside a header. The number becomes the hash index, which
// keeps the buttons under one header distinct (2 up, 3 down, 4 remove, 5 duplicate, 6 revert).
// Hover animation and the press result apply only when enabled is set; otherwise the button is
// drawn with label colouring and returns 0.
u32 editor_rows_header_button(EditorRowCtx* ctx, u32 header_id, const char* glyph, u32 number, u32 enabled, u64 font) {
    const EditorTheme* t = ctx->theme;
    Lyt_ElementId id = Lyt__HashString(editor_lit("hdrBtn"), number, header_id);
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_fixed(20);
    d.sizing.height = editor_fixed(18);
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_radius(&d, 4);
    editor_border(&d, t->control_border, 1);
    d.backgroundColor = enabled && ctx->anim ? editor_hover_color(t->well_bg, editor_raise(t->well_bg, 30), ctx->anim, id, ctx->dt)
                                             : t->well_bg;
    editor_open(&d);
    editor_text(editor_lit(glyph), font, t->small_size, 0, enabled ? t->text : t->label_text);
    Lyt__CloseElement();
    return enabled && editor_rows_pressed(ctx, id) ? 1u : 0u;
}

static void editor_rows_set_out(u32* out, u32 v) {
    if (out) *out = v;
}

// Draws one collapsible header line and reports which of its controls were pressed, through the
// optional out pointers. It returns the open state after any toggle made this frame, an animated
// open fraction, and whether any of that fraction is still visible.
EditorRowHeaderResult editor_rows_header(EditorRowCtx* ctx, const EditorRowHeader* h) {
    EditorRowHeaderResult res = {};
    const EditorTheme* t = ctx->theme;
    const u32 hid = h->id.id;
    // Style 1 marks an array header. It gets slightly larger padding and gap and no background,
    // while other styles get an open or hover colour that brightens on hover when animation is
    // available.
    const b32 array = h->style == 1;
    u32 open = editor_rows_header_is_open(ctx->collapsed, hid, h->style);

    UIWidgetDesc d = editor_desc(h->id);
    d.sizing.width = editor_grow();
    d.padding = array ? Lyt_Padding{6, 10, 7, 7} : Lyt_Padding{4, 8, 6, 6};
    d.childGap = array ? 9 : 8;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    if (!array) {
        Lyt_Color base = open ? t->row_open_bg : t->row_hover_bg;
        d.backgroundColor = ctx->anim ? editor_hover_color(base, editor_raise(base, 6), ctx->anim, h->id, ctx->dt) : base;
    }
    editor_open(&d);

    UIWidgetDesc caret = editor_desc(Lyt__HashString(editor_lit("hdrCaret"), 0, hid));
    caret.sizing.width = editor_fixed(10);
    // Without an animation state the caret snaps: turn is 0 or 1, giving a 0 or 90 degree rotation
    // around its centre.
    f32 turn = ctx->anim ? ui_anim_smooth(ctx->anim, caret.id.id, open ? 1.0f : 0.0f, 24.0f, ctx->dt) : (f32)open;
    caret.transform.enabled = 1;
    caret.transform.scale = Lyt_Vector2{1, 1};
    caret.transform.origin = Lyt_Vector2{0.5f, 0.5f};
    caret.transform.rotation = 90.0f * turn;
    editor_open(&caret);
    editor_text(editor_lit("\xEE\x80\x83"), t->icon_font, 8, 0, t->muted);
    Lyt__CloseElement();

    // num is reused for the count below. Each number is therefore copied into temporary memory
    // before it is passed to editor_text, and nothing is drawn if that copy cannot be allocated.
    char num[24];
    if (h->show_index) {
        StringBuilder sb;
        sb_init(&sb, num, sizeof num);
        sb_append_uint(&sb, h->index);
        char* s = (char*)editor_rows_temp(sb.len + 1, 1, 0);
        if (s) {
            memcpy(s, num, sb.len + 1);
            editor_text(editor_str(s), t->font_mono, t->small_size, 0, t->muted);
        }
    }
    editor_text(h->label, t->font_ui, array ? 12.5f : 13.0f, 0, h->overridden ? t->accent : t->text);
    if (h->show_count) {
        StringBuilder sb;
        sb_init(&sb, num, sizeof num);
        sb_append_uint(&sb, h->count);
        char* s = (char*)editor_rows_temp(sb.len + 1, 1, 0);
        if (s) {
            memcpy(s, num, sb.len + 1);
            editor_text(editor_str(s), t->font_mono, t->small_size, 0, t->muted);
        }
    }
    // Records whether the pointer is over the filter box, so that clicking in the filter does not
    // also collapse or expand the header.
    b32 over_filter = 0;
    if (h->filter) {
        Lyt_ElementId fw = Lyt__HashString(editor_lit("hdrFltW"), 0, hid);
        UIWidgetDesc f = editor_desc(fw);
        f.sizing.width = Lyt_SizingAxis{0, 230, LYT_SIZING_GROW};
        editor_open(&f);
        EditorSearchDesc sd = {};
        sd.id = Lyt__HashString(editor_lit("hdrFlt"), 0, hid).id;
        sd.theme = t;
        sd.input = ctx->input;
        sd.ui = ctx->ui;
        sd.anim = ctx->anim;
        sd.dt = ctx->dt;
        sd.hint = h->filter_hint;
        sd.keep_text = 1;
        editor_search_field(h->filter, &sd);
        Lyt__CloseElement();
        over_filter = Lyt_PointerOver(fw);
    }
    // An empty growing spacer pushes the add label and the buttons to the right edge.
    UIWidgetDesc sp = editor_desc(Lyt__HashString(editor_lit("hdrSp"), 0, hid));
    sp.sizing.width = editor_grow();
    editor_open(&sp);
    Lyt__CloseElement();

    u32 add = 0, up = 0, down = 0, remove = 0, dup = 0, revert = 0;
    // The add label is a wide text button; its press is reported through out_add and never toggles
    // the header.
    if (h->add_label) {
        Lyt_ElementId aid = Lyt__HashString(editor_lit("hdrAdd"), 0, hid);
        UIWidgetDesc a = editor_desc(aid);
        a.padding = Lyt_Padding{8, 8, 3, 3};
        editor_radius(&a, 5);
        editor_border(&a, t->add_border, 1);
        a.backgroundColor = ctx->anim ? editor_hover_color(t->add_bg, editor_raise(t->add_bg, 12), ctx->anim, aid, ctx->dt) : t->add_bg;
        editor_open(&a);
        editor_text(editor_str(h->add_label), t->font_ui, 11.5f, 0, t->bright_text);
        Lyt__CloseElement();
        add = editor_rows_pressed(ctx, aid) ? 1u : 0u;
    }
    if (h->revertable) revert = editor_rows_header_button(ctx, hid, "\xEE\x80\x9A", 6, 1, t->icon_font);
    // menu gives the full duplicate, up, down and remove set; remove_only gives just remove. Only
    // one of the two branches is drawn.
    if (h->menu) {
        dup = editor_rows_header_button(ctx, hid, "\xE2\x8A\x95", 5, 1, t->font_ui);
        up = editor_rows_header_button(ctx, hid, "\xE2\x96\xB2", 2, 1, t->font_ui);
        down = editor_rows_header_button(ctx, hid, "\xE2\x96\xBC", 3, 1, t->font_ui);
        remove = editor_rows_header_button(ctx, hid, "\xC3\x97", 4, 1, t->font_ui);
    } else if (h->remove_only) {
        remove = editor_rows_header_button(ctx, hid, "\xC3\x97", 4, 1, t->font_ui);
    }
    Lyt__CloseElement();

    b32 button = add | up | down | remove | dup | revert;
    // A click on the header body toggles collapse only when there is a collapse set and a nonzero
    // id, and no button or filter took the click. open flips only if the toggle actually changed
    // the set, so a full set leaves the header as it was.
    if (ctx->collapsed && hid && !button && !over_filter && editor_rows_pressed(ctx, h->id)) {
        if (editor_collapse_toggle(ctx->collapsed, hid)) open = !open;
    }
    // Out pointers are optional; every one that is given is written each frame, including with 0,
    // so stale presses do not persist.
    editor_rows_set_out(h->out_add, add);
    editor_rows_set_out(h->out_up, up);
    editor_rows_set_out(h->out_down, down);
    editor_rows_set_out(h->out_remove, remove);
    editor_rows_set_out(h->out_duplicate, dup);
    editor_rows_set_out(h->out_revert, revert);

    // The body animation uses its own key, separate from the caret's, and a slower rate (20 versus
    // 24).
    u32 anim_id = Lyt__HashString(editor_lit("blk_anim"), 0, hid).id;
    f32 frac = ctx->anim ? ui_anim_smooth(ctx->anim, anim_id, open ? 1.0f : 0.0f, 20.0f, ctx->dt) : (f32)open;
    res.open = open;
    res.open_fraction = frac;
    // A header that is closing stays visible until the fraction drops to 0.001 or below.
    res.visible = frac > 0.001f ? 1u : 0u;
    return res;
}

// ---------------------------------------------------------------------------------------------
// Filter slots, layouts and overrides

UITextField* editor_rows_filter_get(EditorWidgetState* w, u32 key) {
    // Returns the text field for the filter keyed by key, claiming a slot on first use. Key 0 and
    // a missing widget state return null.
    if (!w || key == 0) return nullptr;
    for (u32 i = 0; i < EDITOR_ROW_FILTERS; ++i)
        if (w->filters[i].key == key) return &w->filters[i].field;
    // The first free slot is claimed. When every slot is taken, slot stays 0 and that slot is
    // taken over by the new key.
    u32 slot = 0;
    for (u32 i = 0; i < EDITOR_ROW_FILTERS; ++i)
        if (w->filters[i].key == 0) {
            slot = i;
            break;
        }
    EditorRowFilter* f = &w->filters[slot];
    f->key = key;
    // The field's buffer is set up once per slot with the widget allocator (64 bytes to start). A
    // slot that is reassigned keeps its buffer and only has its text cleared, so the new key never
    // sees the old filter.
    if (!f->initialised) {
        if (!w->allocator.alloc) return nullptr;
        ui_text_field_init(&f->field, &w->allocator, 64);
        f->initialised = 1;
    } else {
        ui_text_field_set_text(&f->field, "", 0);
    }
    return &f->field;
}

// Exact, case-sensitive name match against the layout's hidden list; null entries are ignored.
u32 editor_rows_name_hidden(const EditorRowLayout* l, const char* name) {
    if (!l || !name) return 0;
    for (u32 i = 0; i < l->hidden_count; ++i)
        if (l->hidden[i] && strcmp(l->hidden[i], name) == 0) return 1;
    return 0;
}

// True when the name appears in any group. editor_rows_flatten_struct uses this to keep grouped
// fields out of the ungrouped pass.
static b32 editor_rows_name_grouped(const EditorRowLayout* l, const char* name) {
    if (!l || !name) return 0;
    for (u32 g = 0; g < l->group_count; ++g)
        for (u32 i = 0; i < l->groups[g].count; ++i)
            if (l->groups[g].fields[i] && strcmp(l->groups[g].fields[i], name) == 0) return 1;
    return 0;
}

// Per-field options are found by exact name; the first match wins.
static const EditorRowFieldOpts* editor_rows_opts(const EditorRowLayout* l, const char* name) {
    if (!l || !name) return nullptr;
    for (u32 i = 0; i < l->field_opt_count; ++i)
        if (l->field_opts[i].name && strcmp(l->field_opts[i].name, name) == 0) return &l->field_opts[i];
    return nullptr;
}

// Reports whether the bytes a row edits overlap any override span. Rows with their own edit target
// (inside an expanded asset or material) are never marked, and only field, struct header and array
// header rows are checked.
u32 editor_rows_overridden(const EditorRowsDraw* d, const EditorRow* row) {
    const EditorOverrideRanges* o = d ? d->ctx.overrides : nullptr;
    if (!o || !row || row->edit_target) return 0;
    const u8* p = nullptr;
    u32 size = 0;
    if (row->kind == EDITOR_ROW_FIELD && row->field) p = (const u8*)row->value, size = row->field->size;
    if (row->kind == EDITOR_ROW_STRUCT_HEADER && row->field) p = (const u8*)row->struct_value, size = row->field->size;
    if (row->kind == EDITOR_ROW_ARRAY_HEADER && row->array_field) p = (const u8*)row->array, size = row->array_field->size;
    // The row's whole byte range must lie inside the override base buffer; anything partly or
    // wholly outside counts as not overridden.
    if (!p || !o->base || p < o->base || p + size > o->base + o->length) return 0;
    i64 off = p - o->base;
    // Half-open overlap test. A row at offset 8 of size 4 and a span at offset 10 of size 4
    // overlap, because 8 < 14 and 10 < 12; a span at offset 12 does not, because 12 < 12 fails.
    for (u32 i = 0; i < o->span_count; ++i)
        if (off < (i64)o->spans[i].offset + o->spans[i].size && (i64)o->spans[i].offset < off + size) return 1;
    return 0;
}

// A nonzero count means elements exist but the filter rejected all of them, giving "no match in 5
// Foo"; zero gives "empty Foo[]". Text longer than cap is limited by the builder.
void editor_rows_empty_text(char* out, u32 cap, u32 count, const TypeDesc* t) {
    StringBuilder sb;
    sb_init(&sb, out, cap);
    const char* name = t && t->name ? t->name : "";
    if (count) {
        sb_append_cstr(&sb, "no match in ");
        sb_append_uint(&sb, count);
        sb_append_char(&sb, ' ');
        sb_append_cstr(&sb, name);
    } else {
        sb_append_cstr(&sb, "empty ");
        sb_append_cstr(&sb, name);
        sb_append_cstr(&sb, "[]");
    }
}

// ---------------------------------------------------------------------------------------------
// Flattening

void editor_rows_push(EditorRowList* list, const EditorRow* row) {
    // When the list is full the row is dropped and overflow is set; editor_rows_build logs it once
    // at the end.
    if (!list || !row) return;
    if (list->count >= EDITOR_ROWS_MAX) {
        list->overflow = 1;
        return;
    }
    EditorRow* r = &list->rows[list->count++];
    *r = *row;
    // The key mixes the row's one-based position, so a row's key and its header's collapse id
    // depend on how many rows come before it. kind + 1 keeps kind 0 from mixing in as zero.
    r->key = editor_id_mix(list->count, editor_id_mix(row->kind + 1, row->path_id));
    // Rows without their own target inherit the target being expanded, which is how every row
    // under an asset or material is routed to that target's binding.
    if (!r->edit_target) r->edit_target = list->current_target;
}

static u32 editor_rows_open(EditorRowsDraw* d, u32 kind, u32 path_id, u32 style) {
    // The header's key is the one editor_rows_push will give the next row.
    u32 key = editor_id_mix(d->list->count + 1, editor_id_mix(kind + 1, path_id));
    // editor_rows_header_id wraps the key the same way editor_rows_draw_row builds hid, so a
    // toggle made while drawing is found on the next build.
    return editor_rows_header_is_open(d->ctx.collapsed, editor_rows_header_id(key), style);
}

// Synthetic field descriptors live inside the row list, so pointers to them stay valid as long as
// the rows that reference them. When the pool is exhausted this returns null and the caller skips
// the row or feature.
static FieldDesc* editor_rows_scratch(EditorRowList* l) {
    if (l->scratch_count >= EDITOR_ROWS_SCRATCH_FIELDS) return nullptr;
    FieldDesc* f = &l->scratch[l->scratch_count++];
    *f = reflect_field("", FIELD_KIND_UNKNOWN, 0, 0);
    return f;
}

// A struct is shown as an expandable header only when no drawer gives it a value class; structs
// with a drawer are drawn as a single field row.
static b32 editor_rows_plain_struct(const EditorRowsDraw* d, const FieldDesc* f) {
    return f->kind == FIELD_KIND_STRUCT && f->type && editor_rows_value_class(f, d->ctx.drawers) == EDITOR_CLASS_NONE;
}

static void editor_rows_expand_material(EditorRowsDraw* d, const FieldDesc* f, void* handle, u32 parent, u32 depth);

// Appends the rows for one field of owner, recursing into nested structs and dispatching arrays,
// referenced assets and renderer materials. Each row's path id is the field name hash mixed with
// the parent's path.
void editor_rows_flatten_field(EditorRowsDraw* d, const TypeDesc* owner_type, void* owner, const FieldDesc* f,
                               u32 parent, u32 depth, const EditorRowLayout* layout) {
    if (!d || !f || !owner) return;
    void* at = (u8*)owner + f->offset;
    if (f->kind == FIELD_KIND_ARRAY || f->kind == FIELD_KIND_FIXED_ARRAY) {
        editor_rows_flatten_array(d, f, at, parent, depth);
        return;
    }
    // Blob headers are bookkeeping and produce no row.
    if (f->kind == FIELD_KIND_BLOB_HEADER) return;
    // A tagged union is shown as its active variant. The tag field must be a valid index into the
    // owner's fields and have a size of 1, 2, 4 or 8 bytes. An unsupported tag size or a tag with
    // no matching variant hides the field.
    if (f->kind == FIELD_KIND_UNION) {
        if (!owner_type || !f->union_desc || f->tag_field < 0 || (u32)f->tag_field >= owner_type->field_count) return;
        const FieldDesc* tag = &owner_type->fields[f->tag_field];
        i64 v = 0;
        const void* tp = (const u8*)owner + tag->offset;
        // The tag is read as a signed integer of its own width and widened to i64 before it is
        // compared with each variant tag.
        switch (tag->size) {
            case 1: v = *(const i8*)tp; break;
            case 2: v = *(const i16*)tp; break;
            case 4: v = *(const i32*)tp; break;
            case 8: v = *(const i64*)tp; break;
            default: return;
        }
        const UnionVariant* var = nullptr;
        for (u32 i = 0; i < f->union_desc->count && !var; ++i)
            if (f->union_desc->variants[i].tag == v) var = &f->union_desc->variants[i];
        if (!var) return;
        FieldDesc* s = editor_rows_scratch(d->list);
        if (!s) return;
        *s = reflect_field(f->name, var->kind, f->offset, var->size);
        s->type = var->type;
        f = s;
    }
    const u32 p = editor_id_mix(editor_rows_fnv(f->name), parent);
    if (editor_rows_plain_struct(d, f)) {
        // A pointer to a struct is followed once; a null pointer shows nothing, not even a header.
        void* sv = f->is_pointer ? *(void**)at : at;
        if (!sv) return;
        EditorRow r = {};
        r.kind = EDITOR_ROW_STRUCT_HEADER;
        r.depth = depth;
        r.path_id = p;
        r.field = f;
        r.struct_value = sv;
        r.label = f->name;
        r.expanded = editor_rows_open(d, r.kind, p, 0);
        editor_rows_push(d->list, &r);
        // Nested struct fields are flattened without a layout, so hidden lists, groups and field
        // options apply only at the level where a layout was given.
        if (r.expanded)
            for (u32 i = 0; i < f->type->field_count; ++i)
                editor_rows_flatten_field(d, f->type, sv, &f->type->fields[i], p, depth + 1, nullptr);
        return;
    }
    EditorRow r = {};
    r.kind = EDITOR_ROW_FIELD;
    r.depth = depth;
    r.path_id = p;
    r.field = f;
    r.label = f->name;
    r.value = at;
    r.field_opts = editor_rows_opts(layout, f->name);
    r.owner = owner;
    r.owner_type = owner_type;
    editor_rows_push(d->list, &r);
    // An asset reference or material handle still gets its own field row first. The expanded
    // contents follow at the same depth and parent.
    if (f->kind == FIELD_KIND_ASSET_REF) editor_rows_expand_asset(d, f, at, parent, depth);
    if (f->kind == FIELD_KIND_HANDLE && f->type && f->type->name && strcmp(f->type->name, "RendererMaterial") == 0)
        editor_rows_expand_material(d, f, at, parent, depth);
}

// Lays out a struct's fields. Visible ungrouped fields come first in declaration order, and then
// each layout group follows as its own header with its fields in the order the group lists them.
void editor_rows_flatten_struct(EditorRowsDraw* d, const TypeDesc* t, void* base, u32 parent, u32 depth,
                                const EditorRowLayout* layout) {
    if (!d || !t || !base) return;
    for (u32 i = 0; i < t->field_count; ++i) {
        const FieldDesc* f = &t->fields[i];
        // Hidden and grouped fields are both skipped here; grouped ones reappear under their group
        // header below.
        if (editor_rows_name_hidden(layout, f->name) || editor_rows_name_grouped(layout, f->name)) continue;
        editor_rows_flatten_field(d, t, base, f, parent, depth, layout);
    }
    // Group headers have no field or value, so they carry no override marking and start open like
    // struct headers.
    for (u32 g = 0; layout && g < layout->group_count; ++g) {
        const EditorRowGroup* grp = &layout->groups[g];
        u32 gid = editor_id_mix(editor_rows_fnv(grp->name), parent);
        EditorRow r = {};
        r.kind = EDITOR_ROW_STRUCT_HEADER;
        r.depth = depth;
        r.path_id = gid;
        r.label = grp->name;
        r.expanded = editor_rows_open(d, r.kind, gid, 0);
        editor_rows_push(d->list, &r);
        if (!r.expanded) continue;
        for (u32 n = 0; n < grp->count; ++n) {
            const FieldDesc* f = nullptr;
            // Group entries are matched to fields by exact name. Names with no matching field, and
            // hidden fields, are silently left out.
            for (u32 i = 0; i < t->field_count && !f; ++i)
                if (t->fields[i].name && grp->fields[n] && strcmp(t->fields[i].name, grp->fields[n]) == 0) f = &t->fields[i];
            if (!f || editor_rows_name_hidden(layout, f->name)) continue;
            editor_rows_flatten_field(d, t, base, f, gid, depth + 1, layout);
        }
    }
}

// Value classes that fit in a single table cell; arrays qualify for a table only when every column
// falls in this set.
static b32 editor_rows_table_class(u32 c) {
    return c == EDITOR_CLASS_TEXT || c == EDITOR_CLASS_NUMBER || c == EDITOR_CLASS_BOOL || c == EDITOR_CLASS_COLOR ||
           c == EDITOR_CLASS_ENUM || c == EDITOR_CLASS_ASSET_REF;
}

// An element's header label: its first non-pointer string when set, else "Type [j]".
static const char* editor_rows_element_label(const TypeDesc* t, const void* elem, u32 j) {
    if (t && elem) {
        for (u32 i = 0; i < t->field_count; ++i) {
            const FieldDesc* f = &t->fields[i];
            if (f->kind != FIELD_KIND_STRING || f->is_pointer) continue;
            const u8* p = (const u8*)elem + f->offset;
            const char* s = nullptr;
            u32 n = 0;
            // A blob string stores its bytes at offset from the start of the StringBlob itself.
            if (f->is_blob_string) {
                const StringBlob* b = (const StringBlob*)p;
                if (b->len) s = (const char*)b + b->offset, n = b->len;
            } else {
                // A non-blob string is read as a char pointer followed directly by a u32 length.
                const char* c = *(const char* const*)p;
                u32 len = *(const u32*)(p + sizeof(char*));
                if (c && len) s = c, n = len;
            }
            if (s) {
                char* out = (char*)editor_rows_temp((u64)n + 1, 1, 0);
                if (!out) return "";
                memcpy(out, s, n);
                out[n] = 0;
                return out;
            }
            // Only the first non-pointer string field is considered. If it is empty, the label
            // falls back to the type and index, and no later field is tried.
            break;
        }
    }
    char* out = (char*)editor_rows_temp(96, 1, 0);
    if (!out) return "";
    StringBuilder sb;
    sb_init(&sb, out, 96);
    sb_append_cstr(&sb, t && t->name ? t->name : "");
    sb_append_cstr(&sb, " [");
    sb_append_uint(&sb, j);
    sb_append_char(&sb, ']');
    return out;
}

// Appends an array header and, when it is open, the rows for its elements that pass the header's
// filter. Elements are shown as a one-column table, a struct table, or one expandable header per
// element. An empty row is added when nothing matches, and an add row when the array can grow.
void editor_rows_flatten_array(EditorRowsDraw* d, const FieldDesc* f, void* a, u32 parent, u32 depth) {
    u32 count = 0, stride = 0;
    void* elems = nullptr;
    u32 mode = editor_rows_array_view(f, a, &count, &elems, &stride);
    if (mode == EDITOR_ARRAY_NONE) return;
    EditorRowList* l = d->list;
    u32 resizable = mode == EDITOR_ARRAY_BLOB || mode == EDITOR_ARRAY_GROWABLE || mode == EDITOR_ARRAY_COUNTED;
    // Blob, growable and counted arrays can be resized. A counted array stops offering add once
    // count reaches its capacity.
    u32 can_add = resizable && !(mode == EDITOR_ARRAY_COUNTED && count >= f->capacity);
    u32 p = editor_id_mix(editor_rows_fnv(f->name), parent);

    // Presentation: 1 one-column table, 2 struct table, 0 element headers.
    u32 table_kind = 0;
    FieldDesc* single = nullptr;
    const TypeDesc* et = f->type;
    // Non-struct elements get a scratch descriptor for one element (offset 0, size stride). If its
    // class cannot sit in a table cell, the scratch entry is given back and each element gets a
    // header instead.
    if (f->elem_kind != FIELD_KIND_STRUCT) {
        single = editor_rows_scratch(l);
        if (single) {
            *single = reflect_field("", f->elem_kind, 0, stride);
            single->type = et;
            single->enum_desc = f->enum_desc;
            if (editor_rows_table_class(editor_rows_value_class(single, d->ctx.drawers)))
                table_kind = 1;
            else
                --l->scratch_count, single = nullptr;
        }
    } else if (et && editor_row_drawers_find(d->ctx.drawers, et) && editor_row_drawers_find(d->ctx.drawers, et)->row_drawer) {
        single = editor_rows_scratch(l);
        if (single) {
            *single = reflect_field("", FIELD_KIND_STRUCT, 0, stride);
            single->type = et;
            table_kind = 1;
        }
    } else if (et && et->field_count >= 1 && et->field_count <= 4) {
        table_kind = 2;
        for (u32 i = 0; i < et->field_count; ++i)
            if (!editor_rows_table_class(editor_rows_value_class(&et->fields[i], d->ctx.drawers))) table_kind = 0;
    }

    EditorRow h = {};
    h.kind = EDITOR_ROW_ARRAY_HEADER;
    h.depth = depth;
    h.path_id = p;
    h.label = f->name;
    h.count = count;
    h.array = a;
    h.storage = mode;
    h.stride = stride;
    h.array_field = f;
    h.resizable = resizable;
    h.elem_type = et;
    // Array headers use style 1, so they start open.
    h.expanded = editor_rows_open(d, h.kind, p, 1);
    editor_rows_push(l, &h);
    if (!h.expanded) return;

    // The filter is looked up by the array's path id, which is the same key editor_rows_draw_row
    // later passes to editor_rows_filter_get for this header. Without an initialised slot the
    // filter stays empty.
    String filter = {};
    for (u32 i = 0; i < EDITOR_ROW_FILTERS && d->ctx.widgets; ++i)
        if (d->ctx.widgets->filters[i].key == p && d->ctx.widgets->filters[i].initialised) {
            Lyt_String s = ui_text_field_text(&d->ctx.widgets->filters[i].field);
            filter = String{s.chars, (u32)KX_MAX(s.length, 0)};
        }
    u32 matches = 0;
    // Matches are counted first, so no table is allocated and no table header row is emitted when
    // every element is filtered out.
    for (u32 j = 0; j < count; ++j)
        matches += editor_rows_element_matches(et, single, (u8*)elems + (u64)j * stride, filter);

    EditorRowTable* table = nullptr;
    if (table_kind && matches && l->table_count < EDITOR_ROWS_TABLES) {
        table = &l->tables[l->table_count++];
        *table = EditorRowTable{};
        // A one-column table has an empty label and zero width, so it grows to fill the row, and
        // it gets no table header row.
        if (table_kind == 1) {
            table->columns[0] = EditorRowTableColumn{"", editor_rows_value_class(single, d->ctx.drawers), 0.0f, single};
            table->column_count = 1;
        } else {
            for (u32 i = 0; i < et->field_count && i < EDITOR_ROWS_TABLE_COLUMNS; ++i) {
                const FieldDesc* cf = &et->fields[i];
                u32 c = editor_rows_value_class(cf, d->ctx.drawers);
                // Fixed column widths for numbers (68), bools (56), enums (116) and colours (124).
                // Other classes get 0, which means the column grows.
                f32 w = c == EDITOR_CLASS_NUMBER ? 68.0f : c == EDITOR_CLASS_BOOL ? 56.0f : c == EDITOR_CLASS_ENUM ? 116.0f
                        : c == EDITOR_CLASS_COLOR ? 124.0f : 0.0f;
                // A fixed column is widened to fit its label plus 14: a label measuring 80 turns a
                // 68 number column into 94.
                if (w > 0.0f && d->ctx.ui && cf->name)
                    w = KX_MAX(w, editor_measure(d->ctx.ui, d->ctx.theme->font_ui, cf->name, (u32)strlen(cf->name),
                                                 d->ctx.theme->small_size) + 14.0f);
                table->columns[i] = EditorRowTableColumn{cf->name, c, w, cf};
                table->column_count = i + 1;
            }
            // Only struct tables get a header row, which shares the array header's path id.
            EditorRow th = {};
            th.kind = EDITOR_ROW_TABLE_HEADER;
            th.depth = depth + 1;
            th.path_id = p;
            th.table = table;
            th.elem_type = et;
            editor_rows_push(l, &th);
        }
    }

    for (u32 j = 0; j < count; ++j) {
        u8* e = (u8*)elems + (u64)j * stride;
        if (!editor_rows_element_matches(et, single, e, filter)) continue;
        // Element ids mix the one-based index with the array path, so an element's collapse state
        // stays with its position, not with its contents.
        u32 eid = editor_id_mix(j + 1, editor_id_mix(0x811c9dc5u, p));
        EditorRow r = {};
        r.depth = depth + 1;
        r.path_id = eid;
        r.index = j;
        r.value = e;
        r.array = a;
        r.storage = mode;
        r.stride = stride;
        r.array_field = f;
        r.resizable = resizable;
        r.elem_type = et;
        r.count = count;
        // Table rows carry no label or expansion; the table's columns decide what each of them
        // draws.
        if (table_kind) {
            r.kind = EDITOR_ROW_TABLE_ROW;
            r.table = table;
            editor_rows_push(l, &r);
            continue;
        }
        r.kind = EDITOR_ROW_ELEMENT_HEADER;
        r.label = editor_rows_element_label(f->elem_kind == FIELD_KIND_STRUCT ? et : nullptr, e, j);
        // Non-struct elements are labelled with the element type name and index, replacing the
        // label built without a type.
        if (f->elem_kind != FIELD_KIND_STRUCT) {
            char* out = (char*)editor_rows_temp(96, 1, 0);
            if (out) {
                StringBuilder sb;
                sb_init(&sb, out, 96);
                sb_append_cstr(&sb, et && et->name ? et->name : "");
                sb_append_cstr(&sb, " [");
                sb_append_uint(&sb, j);
                sb_append_char(&sb, ']');
                r.label = out;
            }
        }
        // Element headers use style 2 and so start closed; only struct elements have fields to
        // show when opened.
        r.expanded = editor_rows_open(d, r.kind, eid, 2);
        editor_rows_push(l, &r);
        if (r.expanded && f->elem_kind == FIELD_KIND_STRUCT && et)
            for (u32 i = 0; i < et->field_count; ++i) editor_rows_flatten_field(d, et, e, &et->fields[i], eid, depth + 2, nullptr);
    }
    // The empty row keeps the total count, so editor_rows_empty_text can tell "no match" apart
    // from "empty".
    if (matches == 0) {
        EditorRow r = {};
        r.kind = EDITOR_ROW_EMPTY;
        r.depth = depth + 1;
        r.path_id = p;
        r.count = count;
        r.elem_type = et;
        editor_rows_push(l, &r);
    }
    // The add row copies the header, so it carries the array pointer, storage mode, stride and
    // count needed to append.
    if (can_add) {
        EditorRow r = h;
        r.kind = EDITOR_ROW_ADD;
        r.depth = depth + 1;
        r.expanded = 0;
        editor_rows_push(l, &r);
    }
}

// A referenced asset shown inline under its reference: only with the asset system, for a ready
// blob asset, at most three deep, never one already open above (a cycle), within the edit targets.
void editor_rows_expand_asset(EditorRowsDraw* d, const FieldDesc* f, void* ref, u32 parent, u32 depth) {
    if (!d || !d->list || !f || !ref) return;
    EditorRowList* l = d->list;
    AssetSystem* system = d->ctx.assets;
    const TypeDesc* t = f->type;
    // The reference type's first field must be a blob header, which marks it as a blob asset type.
    if (!system || !t || t->field_count == 0 || t->fields[0].kind != FIELD_KIND_BLOB_HEADER) return;
    u64 handle = ((const BlobAssetRef*)ref)->handle;
    // Handles that fit in 32 bits are skipped, as are assets whose state is not ready.
    if (handle <= 0xFFFFFFFFull || asset_get_state(system, (AssetHandle)handle) != ASSET_STATE_READY) return;
    // Nesting is limited by EDITOR_ROWS_ASSET_DEPTH, and a free edit target slot is needed before
    // anything is shown.
    if (l->asset_depth >= EDITOR_ROWS_ASSET_DEPTH || l->target_count >= EDITOR_ROWS_EDIT_TARGETS) return;
    // The stack holds the handles currently being expanded, so an asset that refers back to one of
    // them is shown only as its field row.
    for (u32 i = 0; i < l->asset_depth; ++i)
        if (l->asset_stack[i] == handle) return;
    void* blob = asset_get_blob(system, (AssetHandle)handle);
    if (!blob) return;
    u32 p = editor_id_mix(editor_rows_fnv(f->name), parent);
    EditorRow r = {};
    r.kind = EDITOR_ROW_ASSET_HEADER;
    r.depth = depth;
    r.path_id = p;
    r.field = f;
    r.label = t->name;
    r.expanded = editor_rows_open(d, r.kind, p, 3);
    editor_rows_push(l, &r);
    if (!r.expanded) return;
    // The next target slot is filled tentatively and only claimed once the value source succeeds.
    // A failed or collapsed expansion leaves the slot for reuse.
    EditorRowEditTarget* target = &l->targets[l->target_count];
    UndoHistory* history = d->desc && d->desc->undo ? d->desc->undo->history : nullptr;
    if (!editor_asset_value_source(target, system, history, handle, t)) return;
    l->target_count += 1;
    EditorRowEditTarget* previous = l->current_target;
    // The handle is pushed and the target becomes current only while the asset's fields are
    // flattened. Both are restored afterwards, so later rows belong to the outer target again.
    l->asset_stack[l->asset_depth++] = handle;
    l->current_target = target;
    editor_rows_flatten_struct(d, t, blob, p, depth + 1, editor_row_drawers_layout(d->ctx.drawers, t));
    l->asset_depth -= 1;
    l->current_target = previous;
}

// A renderer material edited inline under its handle: only with the renderer, for a live material.
static void editor_rows_expand_material(EditorRowsDraw* d, const FieldDesc* f, void* handle, u32 parent, u32 depth) {
    EditorRowList* l = d->list;
    if (!d->ctx.renderer || l->target_count >= EDITOR_ROWS_EDIT_TARGETS) return;
    // The material layout comes from the type table entry for "Material"; without it nothing is
    // shown.
    const TypeDesc* mat = type_table_get_by_hash(fnv1a32_cstr("Material"));
    u64 h = *(const u64*)handle;
    EditorRowEditTarget* target = &l->targets[l->target_count];
    UndoHistory* history = d->desc && d->desc->undo ? d->desc->undo->history : nullptr;
    // Unlike assets, the value source is bound before the header is pushed, so a material that
    // cannot be bound gets no header row.
    if (!mat || !editor_material_value_source(target, d->ctx.renderer, history, h)) return;
    u32 p = editor_id_mix(editor_rows_fnv(f->name), parent);
    EditorRow r = {};
    r.kind = EDITOR_ROW_ASSET_HEADER;
    r.depth = depth;
    r.path_id = p;
    r.field = f;
    r.label = "Material";
    r.expanded = editor_rows_open(d, r.kind, p, 3);
    editor_rows_push(l, &r);
    if (!r.expanded) return;
    // The target slot is claimed only when the header is open, and its binding's base is what the
    // material fields are read from and written to.
    l->target_count += 1;
    EditorRowEditTarget* previous = l->current_target;
    l->current_target = target;
    editor_rows_flatten_struct(d, mat, target->binding.base, p, depth + 1, editor_row_drawers_layout(d->ctx.drawers, mat));
    l->current_target = previous;
}

// ---------------------------------------------------------------------------------------------
// Drawing

EditorRowList* editor_rows_build(EditorRowsDraw* d, const EditorRowsDesc* desc) {
    // Resets d, copies the description into the row context, and flattens the root field into a
    // fresh row list. It returns null on missing input, when temporary memory is short, or when
    // the root is a null struct pointer.
    if (!d || !desc || !desc->field || !desc->value) return nullptr;
    *d = EditorRowsDraw{};
    d->desc = desc;
    EditorRowCtx* c = &d->ctx;
    c->theme = desc->theme;
    c->field = desc->field;
    c->value = desc->value;
    c->id_str = desc->scope;
    c->input = desc->input;
    c->widgets = desc->widgets;
    c->aux_value = desc->aux_value;
    c->dt = desc->dt;
    c->anim = desc->anim;
    c->ui = desc->ui;
    c->aux_ptr = desc->aux_ptr;
    c->undo = desc->undo;
    c->collapsed = desc->collapsed;
    c->drawers = desc->drawers;
    c->show_index = desc->show_index;
    c->assets = desc->assets;
    c->renderer = desc->renderer;
    c->overrides = desc->overrides;
    // The list is zeroed and 16-byte aligned in temporary memory, so counts, overflow and target
    // state all start at zero.
    d->list = (EditorRowList*)editor_rows_temp(sizeof(EditorRowList), 16, 1);
    if (!d->list) return nullptr;
    const FieldDesc* f = desc->field;
    // The root path mixes the field name (or "root" when it is unnamed), the scope string's hash
    // and the caller's seed. The same field can therefore appear in several panels with separate
    // collapse and filter state.
    u32 root = editor_id_mix(editor_rows_fnv(f->name && f->name[0] ? f->name : "root"),
                             editor_id_mix(Lyt__HashString(desc->scope, 0, 0).id, desc->seed));
    if (editor_rows_plain_struct(d, f)) {
        void* at = (u8*)desc->value + f->offset;
        void* sv = f->is_pointer ? *(void**)at : at;
        if (!sv) return nullptr;
        // A named root struct gets its own header with children one level deeper; an unnamed one
        // lays out its fields directly at depth 0.
        if (f->name && f->name[0]) {
            EditorRow r = {};
            r.kind = EDITOR_ROW_STRUCT_HEADER;
            r.path_id = root;
            r.field = f;
            r.struct_value = sv;
            r.label = f->name;
            r.expanded = editor_rows_open(d, r.kind, root, 0);
            editor_rows_push(d->list, &r);
            if (r.expanded) editor_rows_flatten_struct(d, f->type, sv, root, 1, desc->layout);
        } else {
            editor_rows_flatten_struct(d, f->type, sv, root, 0, desc->layout);
        }
    } else {
        // Any other root is flattened as a single field, with desc->value as its owner.
        editor_rows_flatten_field(d, desc->owner_type, desc->value, f, root, 0, desc->layout);
    }
    if (d->list->overflow)
        LOG_ERROR("editor", "editor: row list overflowed at % rows", fa_u64(d->list->count));
    return d->list;
}

// Labels with every underscore shown as a space, in temporary memory.
static const char* editor_rows_spaced(const char* s) {
    if (!s || !strchr(s, '_')) return s ? s : "";
    u32 n = (u32)strlen(s);
    char* out = (char*)editor_rows_temp((u64)n + 1, 1, 0);
    if (!out) return s;
    // The loop runs to n inclusive, so the terminating zero is copied too.
    for (u32 i = 0; i <= n; ++i) out[i] = s[i] == '_' ? ' ' : s[i];
    return out;
}

// Draws a field row as a fixed 92-wide label followed by a value cell, plus a revert button when
// the field is overridden and the overrides accept reverts.
static void editor_rows_field_row(EditorRowsDraw* d, const EditorRow* row) {
    const EditorTheme* t = d->ctx.theme;
    u32 cls = editor_rows_value_class(row->field, d->ctx.drawers);
    const EditorRowDrawerEntry* e = editor_row_drawers_find(d->ctx.drawers, row->field->type);
    // Matrices, and drawer-class fields whose entry has only a row drawer, draw without a label or
    // padding and take the full width.
    b32 labelled = cls != EDITOR_CLASS_MATRIX && !(e && e->row_drawer && !e->value_drawer && cls == EDITOR_CLASS_DRAWER);
    Lyt_ElementId fid = Lyt__HashString(editor_lit("erow_f"), 0, row->key);
    UIWidgetDesc f = editor_desc(fid);
    f.sizing.width = editor_grow();
    f.childGap = 10;
    f.childAlignment.y = LYT_ALIGN_Y_CENTER;
    f.padding = Lyt_Padding{labelled ? 10.0f : 0.0f, labelled ? 12.0f : 0.0f, 3, 3};
    editor_open(&f);
    u32 over = editor_rows_overridden(d, row);
    if (labelled) {
        UIWidgetDesc l = editor_desc(Lyt__HashString(editor_lit("erow_fl"), 0, row->key));
        l.sizing.width = editor_fixed(92);
        editor_open(&l);
        editor_text(editor_str(editor_rows_spaced(row->label)), t->font_ui, 12, 0, over ? t->accent : t->label_text);
        Lyt__CloseElement();
    }
    UIWidgetDesc c = editor_desc(Lyt__HashString(editor_lit("erow_fc"), 0, row->key));
    // The value cell grows from 0 up to at most 300 beside a label, and without limit otherwise.
    c.sizing.width = labelled ? Lyt_SizingAxis{0, 300, LYT_SIZING_GROW} : editor_grow();
    editor_open(&c);
    editor_rows_draw_value(&d->ctx, row->field, row->value, row->key, 0, row->field_opts);
    Lyt__CloseElement();
    // The revert button uses the field row's element id as its header id. A press only sets the
    // shared revert flag; the revert itself is applied by whoever owns the overrides.
    if (over && d->ctx.overrides->revert &&
        editor_rows_header_button(&d->ctx, fid.id, "\xEE\x80\x9A", 6, 1, t->icon_font))
        *d->ctx.overrides->revert = 1;
    Lyt__CloseElement();
}

// Draws a table header or one table row. Each column gets a cell, fixed when its width is positive
// and growing otherwise. Resizable arrays add a remove button at the end of each body row.
static void editor_rows_table_row(EditorRowsDraw* d, const EditorRow* row, b32 header) {
    const EditorTheme* t = d->ctx.theme;
    const EditorRowTable* tb = row->table;
    UIWidgetDesc r = editor_desc(Lyt__HashString(editor_lit(header ? "erow_h" : "erow_t"), 0, row->key));
    r.sizing.width = editor_grow();
    r.padding = Lyt_Padding{10, 8, header ? 4.0f : 2.0f, header ? 4.0f : 2.0f};
    r.childGap = 8;
    r.childAlignment.y = LYT_ALIGN_Y_CENTER;
    if (header) r.backgroundColor = t->table_header_bg;
    editor_open(&r);
    // Field options come from the element type's layout, since table rows bypass
    // editor_rows_flatten_struct.
    const EditorRowLayout* layout = editor_row_drawers_layout(d->ctx.drawers, row->elem_type);
    for (u32 i = 0; i < tb->column_count; ++i) {
        const EditorRowTableColumn* col = &tb->columns[i];
        UIWidgetDesc c = editor_desc(Lyt__HashString(editor_lit(header ? "erow_hc" : "erow_tc"), i, row->key));
        c.sizing.width = col->width > 0.0f ? editor_fixed(col->width) : editor_grow();
        editor_open(&c);
        if (header) {
            const char* s = editor_rows_spaced(col->label);
            u32 n = (u32)strlen(s);
            char* up = (char*)editor_rows_temp((u64)n + 1, 1, 0);
            if (up) {
                // Header labels are shown in upper case by shifting ASCII a to z down by 32; other
                // bytes pass through.
                for (u32 k = 0; k <= n; ++k) up[k] = s[k] >= 'a' && s[k] <= 'z' ? (char)(s[k] - 32) : s[k];
                editor_text(editor_str(up), t->font_ui, 9.5f, 0, t->muted);
            }
        } else {
            // Each cell edits the column's field at its offset inside this element, with an id
            // mixed from the column index and the row key.
            editor_rows_draw_value(&d->ctx, col->field, (u8*)row->value + col->field->offset, editor_id_mix(i, row->key), 1,
                                   editor_rows_opts(layout, col->field->name));
        }
        Lyt__CloseElement();
    }
    if (!header && row->resizable) {
        UIWidgetDesc o = editor_desc(Lyt__HashString(editor_lit("erow_to"), 0, row->key));
        o.sizing.width = editor_fixed(44);
        editor_open(&o);
        if (editor_rows_icon_button(&d->ctx, row->key, "\xC3\x97", 3, 1))
            editor_rows_array_op(&d->ctx, row, EDITOR_BLOB_OP_REMOVE, (i32)row->index, -1);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}

// A glyph button that is transparent at rest and fades to the button colour on hover. The glyph
// turns to the danger colour only while hovered with danger set.
u32 editor_rows_icon_button(EditorRowCtx* ctx, u32 seed, const char* glyph, u32 index, u32 danger) {
    const EditorTheme* t = ctx->theme;
    Lyt_ElementId id = Lyt__HashString(editor_lit("erow_btn"), index, seed);
    b32 hovered = Lyt_PointerOver(id);
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = editor_fixed(20);
    d.sizing.height = editor_fixed(18);
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_radius(&d, 4);
    // Keeping the button colour with alpha 0 lets the hover fade change only the opacity.
    Lyt_Color clear = t->button_bg;
    clear.a = 0;
    d.backgroundColor = ctx->anim ? editor_hover_color(clear, t->button_bg, ctx->anim, id, ctx->dt) : clear;
    editor_open(&d);
    editor_text(editor_lit(glyph), t->font_ui, t->text_size, 0, hovered ? (danger ? t->danger : t->text) : t->muted);
    Lyt__CloseElement();
    return editor_rows_pressed(ctx, id) ? 1u : 0u;
}

void editor_rows_draw_row(EditorRowsDraw* d, const EditorRow* row) {
    const EditorTheme* t = d->ctx.theme;
    EditorRowCtx* ctx = &d->ctx;
    UIWidgetDesc c = editor_desc(Lyt__HashString(editor_lit("erow"), row->kind, row->key));
    c.sizing.width = editor_grow();
    // Each depth level indents the row by 14.
    c.padding.left = (f32)row->depth * 14.0f;
    c.layoutDirection = LYT_TOP_TO_BOTTOM;
    if (row->kind == EDITOR_ROW_ELEMENT_HEADER)
        c.backgroundColor = row->expanded ? t->row_open_bg : t->row_hover_bg;
    else if (row->kind == EDITOR_ROW_TABLE_HEADER)
        c.backgroundColor = t->table_header_bg;
    else if (row->depth >= 2)
        c.backgroundColor = t->row_nested_bg;
    editor_open(&c);
    // This id matches editor_rows_header_id(row->key), which editor_rows_open used when the list
    // was built.
    Lyt_ElementId hid = Lyt__HashString(editor_lit("erow_hdr"), 0, row->key);
    EditorRowHeader h = {};
    h.id = hid;
    h.label = editor_str(editor_rows_spaced(row->label));
    switch (row->kind) {
        case EDITOR_ROW_FIELD: editor_rows_field_row(d, row); break;
        case EDITOR_ROW_STRUCT_HEADER:
            h.overridden = editor_rows_overridden(d, row);
            editor_rows_header(ctx, &h);
            break;
        case EDITOR_ROW_ARRAY_HEADER: {
            u32 add = 0;
            h.style = 1;
            h.show_count = 1;
            h.count = row->count;
            h.overridden = editor_rows_overridden(d, row);
            // Same rule as can_add in editor_rows_flatten_array, worked out again from the row
            // because the header row does not store it.
            b32 can_add = row->resizable && !(row->storage == EDITOR_ARRAY_COUNTED && row->array_field &&
                                              row->count >= row->array_field->capacity);
            char* add_label = nullptr;
            if (can_add) {
                u32 n = (u32)strlen(row->label ? row->label : "");
                add_label = (char*)editor_rows_temp((u64)n + 3, 1, 0);
                if (add_label) {
                    memcpy(add_label, "+ ", 2);
                    memcpy(add_label + 2, row->label ? row->label : "", n + 1);
                }
            }
            h.add_label = add_label;
            h.out_add = &add;
            // A filter is offered only for arrays of two or more elements, keyed by the array path
            // id that editor_rows_flatten_array reads back.
            if (row->count >= 2) {
                h.filter = editor_rows_filter_get(ctx->widgets, row->path_id);
                h.filter_hint = "filter";
            }
            editor_rows_header(ctx, &h);
            // Adding always appends at the current end.
            if (add) editor_rows_array_add(ctx, row, row->count);
            break;
        }
        case EDITOR_ROW_ELEMENT_HEADER: {
            u32 up = 0, down = 0, rm = 0, dup = 0;
            h.style = 2;
            h.show_index = ctx->show_index;
            h.index = row->index;
            // Reorder, duplicate and remove buttons are shown only for resizable arrays. Up swaps
            // with the previous index and down with the next, and each press is passed straight to
            // editor_rows_array_op.
            h.menu = row->resizable;
            h.out_up = &up, h.out_down = &down, h.out_remove = &rm, h.out_duplicate = &dup;
            editor_rows_header(ctx, &h);
            i32 j = (i32)row->index;
            if (dup) editor_rows_array_op(ctx, row, EDITOR_BLOB_OP_DUPLICATE, j, -1);
            if (up) editor_rows_array_op(ctx, row, EDITOR_BLOB_OP_SWAP, j - 1, j);
            if (down) editor_rows_array_op(ctx, row, EDITOR_BLOB_OP_SWAP, j, j + 1);
            if (rm) editor_rows_array_op(ctx, row, EDITOR_BLOB_OP_REMOVE, j, -1);
            break;
        }
        case EDITOR_ROW_TABLE_HEADER:
        case EDITOR_ROW_TABLE_ROW:
            // Table rows whose table pointer is null draw nothing but the outer container.
            if (row->table) editor_rows_table_row(d, row, row->kind == EDITOR_ROW_TABLE_HEADER);
            break;
        case EDITOR_ROW_ASSET_HEADER:
            h.style = 3;
            editor_rows_header(ctx, &h);
            break;
        case EDITOR_ROW_EMPTY: {
            char* s = (char*)editor_rows_temp(128, 1, 0);
            if (!s) break;
            editor_rows_empty_text(s, 128, row->count, row->elem_type);
            UIWidgetDesc e = editor_desc(Lyt__HashString(editor_lit("erow_e"), 0, row->key));
            e.padding = Lyt_Padding{14, 10, 9, 9};
            editor_open(&e);
            editor_text(editor_str(s), t->font_ui, t->text_size, 0, t->muted);
            Lyt__CloseElement();
            break;
        }
        case EDITOR_ROW_ADD: {
            Lyt_ElementId aid = Lyt__HashString(editor_lit("erow_add"), 0, row->key);
            b32 over = Lyt_PointerOver(aid);
            u32 n = (u32)strlen(row->label ? row->label : "");
            char* s = (char*)editor_rows_temp((u64)n + 3, 1, 0);
            UIWidgetDesc a = editor_desc(aid);
            a.sizing.width = editor_grow();
            a.padding = Lyt_Padding{14, 10, 6, 6};
            a.backgroundColor = over ? t->row_hover_bg : t->row_nested_bg;
            editor_open(&a);
            if (s) {
                memcpy(s, "+ ", 2);
                memcpy(s + 2, row->label ? row->label : "", n + 1);
                editor_text(editor_str(s), t->font_ui, 11.5f, 0, over ? t->bright_text : t->subtle_text);
            }
            Lyt__CloseElement();
            if (editor_rows_pressed(ctx, aid)) editor_rows_array_add(ctx, row, row->count);
            break;
        }
        default: break;
    }
    Lyt__CloseElement();
    // Every row kind except plain fields and empty rows is followed by a one-pixel separator.
    if (row->kind != EDITOR_ROW_FIELD && row->kind != EDITOR_ROW_EMPTY) {
        UIWidgetDesc s = editor_desc(Lyt__HashString(editor_lit("erow_sep"), 0, row->key));
        s.sizing.width = editor_grow();
        s.sizing.height = editor_fixed(1);
        s.backgroundColor = t->separator;
        editor_open(&s);
        Lyt__CloseElement();
    }
}

// Builds the rows and draws each one, collecting edits in the returned result. It then applies
// pending operations and saves for every asset or material target the rows touched, and returns an
// empty result when the build fails.
EditorRowsResult editor_rows_draw(const EditorRowsDesc* desc) {
    EditorRowsResult result = {};
    if (!desc || !desc->field || !desc->value) return result;
    EditorRowsDraw d;
    if (!editor_rows_build(&d, desc)) return result;
    d.ctx.result = &result;
    for (u32 i = 0; i < d.list->count; ++i) {
        const EditorRow* row = &d.list->rows[i];
        // Rows inside an expanded asset or material temporarily draw against that target's undo
        // binding, and the caller's binding is restored after each row.
        EditorUndoBinding* saved = d.ctx.undo;
        if (row->edit_target) d.ctx.undo = &row->edit_target->binding;
        // A target is marked dirty when drawing its row changed either counter. It is marked to
        // save when this row took committed from zero to nonzero.
        u32 changed = result.changed, committed = result.committed;
        editor_rows_draw_row(&d, row);
        d.ctx.undo = saved;
        if (row->edit_target && (changed != result.changed || committed != result.committed)) {
            row->edit_target->dirty = 1;
            if (!committed && result.committed) row->edit_target->save = 1;
        }
    }
    // Edits of referenced assets: the pending blob operation rebuilds the asset it lies in, and a
    // committed edit writes the asset back as text.
    for (u32 i = 0; i < d.list->target_count; ++i) {
        EditorRowEditTarget* t = &d.list->targets[i];
        if (t->dirty && t->material) editor_material_reapply(desc->renderer, t->material);
        if (!t->dirty || !t->asset || !desc->assets) continue;
        // A pending blob operation is handed to each dirty asset target in turn. The first target
        // that applies it clears the operation, so it is not also returned to the caller.
        if (result.blob_op.kind && editor_asset_apply_edit(desc->assets, t, &result.blob_op)) result.blob_op = EditorRowBlobOp{};
        if (t->save) {
            Allocator temp = {};
            ThreadContext* tc = tctx_get();
            // Saving writes through an allocator over the thread's temporary arena, or the
            // fallback arena when the thread has none.
            allocator_from_arena(&temp, tc && tc->temp[0] ? tc->temp[0] : tctx_fallback_arena());
            editor_asset_save(desc->assets, t->asset, t->target_type, &temp);
        }
    }
    return result;
}

// Draws with the layout removed, so the root shows every field in declaration order with no hidden
// fields, groups or field options.
EditorRowsResult editor_rows_draw_field(const EditorRowsDesc* desc) {
    if (!desc) return EditorRowsResult{};
    EditorRowsDesc d = *desc;
    d.layout = nullptr;
    return editor_rows_draw(&d);
}
