/*
 * Each draw rebuilds a list of the renderer's textures in the thread's temporary arena, named
 * after their source assets, and draws a thumbnail with a drop-down over that list.
 * editor_rows_gpu_texture builds the list, finds the current texture's label and passes both to
 * editor_texture_dropdown. A pick there writes index and generation into the GpuTexture inside one
 * undo edit. Textures are compared as 64-bit words with the generation high and the index low, and
 * generation 0 means none.
 */
#include "engine/editor/editor_rows_texture.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_props.h"
#include "engine/editor/editor_refs.h"
#include "engine/rendering/models/renderer_queries.h"

// For example, generation 3 and index 7 pack to 0x0000000300000007.
static u64 editor_texture_bits(GpuTexture t) { return (u64)t.gen << 32 | t.idx; }

EditorTextureList editor_texture_list(RendererState* renderer, AssetSystem* assets) {
    EditorTextureList list = {};
    if (!renderer) return list;
    u32 n = renderer_texture_count(renderer);
    if (n == 0) return list;
    // Room is reserved for all n textures, but textures with generation 0 are skipped, so `count`
    // can end below n.
    list.items = (EditorTextureItem*)editor_rows_temp((u64)n * sizeof(EditorTextureItem), 16, 0);
    if (!list.items) return list;
    for (u32 j = 0; j < n; ++j) {
        u64 asset = 0;
        GpuTexture t = renderer_texture_at(renderer, j, &asset);
        if (t.gen == 0) continue;
        const char* name = "(texture)";
        // A handle with zero high bits counts as no asset, and the name stays "(texture)". A
        // display name is copied with a closing NUL because the header promises NUL-terminated
        // names, while the String carries only a length.
        const char* path = assets && (asset >> 32) != 0 ? asset_get_path(assets, (AssetHandle)asset) : nullptr;
        if (path) {
            String s = editor_asset_display_name(String{path, (u32)strlen(path)});
            char* copy = (char*)editor_rows_temp(s.len + 1, 1, 0);
            if (copy) {
                memcpy(copy, s.value, s.len);
                copy[s.len] = 0;
                name = copy;
            }
        }
        list.items[list.count++] = EditorTextureItem{editor_texture_bits(t), name};
    }
    return list;
}

// Linear search by packed bits. An unlisted value falls back on its generation bits to choose
// between "(built-in)" and "(none)".
const char* editor_texture_label(const EditorTextureList* list, u64 texture) {
    for (u32 i = 0; list && i < list->count; ++i)
        if (list->items[i].texture == texture) return list->items[i].name;
    return (texture >> 32) != 0 ? "(built-in)" : "(none)";
}

static u32 editor_texture_row_id(const EditorRowCtx* ctx) { return Lyt__HashString(ctx->id_str, ctx->id_seed, 0).id; }

void editor_texture_thumb(EditorRowCtx* ctx, u64 texture, u32 index, f32 size) {
    if ((texture >> 32) == 0) {
        editor_rows_label(ctx->theme, "<none>");
        return;
    }
    // `index` keeps several thumbnails under the same row apart in the element ids.
    UIWidgetDesc d = editor_desc(Lyt__HashString(editor_lit("texthumb"), index, editor_texture_row_id(ctx)));
    d.sizing.width = editor_fixed(size);
    d.sizing.height = editor_fixed(size);
    editor_radius(&d, 4);
    d.image = texture;
    editor_open(&d);
    Lyt__CloseElement();
}

void editor_texture_dropdown(EditorRowCtx* ctx, const char* label, u32 popup_id, GpuTexture* value,
                             const EditorTextureList* list) {
    const EditorTheme* t = ctx->theme;
    u32 r = editor_texture_row_id(ctx);
    UIWidgetDesc row = editor_desc(Lyt__HashString(editor_lit("texval"), 0, r));
    row.sizing.width = editor_grow();
    row.childGap = 6;
    row.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&row);
    const u64 current = editor_texture_bits(*value);
    editor_texture_thumb(ctx, current, 0, 22);
    EditorDropdownDesc d = {};
    d.id = popup_id;
    d.label = editor_str(label);
    EditorDropdownList dl = editor_dropdown(ctx, &d);
    // Options are declared only while the drop-down is open. Their ids hash the list position
    // under the drop-down's id.
    for (u32 i = 0; dl.open && list && i < list->count; ++i) {
        const EditorTextureItem* it = &list->items[i];
        const b32 selected = it->texture == current;
        Lyt_ElementId id = Lyt__HashString(editor_lit("texopt"), i, dl.id);
        UIWidgetDesc o = editor_desc(id);
        o.sizing.width = editor_grow();
        o.sizing.height = editor_fixed(28);
        o.padding = Lyt_Padding{8, 8, 0, 0};
        o.childGap = 8;
        o.childAlignment.y = LYT_ALIGN_Y_CENTER;
        if (Lyt_PointerOver(id)) o.backgroundColor = t->hover_bg;
        editor_open(&o);
        const b32 clicked = ui_clicked(nullptr, ctx->input);
        // Only an option with a nonzero generation gets an image; the rest show just the name.
        if ((it->texture >> 32) != 0) {
            UIWidgetDesc img = editor_desc(Lyt__HashString(editor_lit("texopti"), i, dl.id));
            img.sizing.width = editor_fixed(22);
            img.sizing.height = editor_fixed(22);
            editor_radius(&img, 3);
            img.image = it->texture;
            editor_open(&img);
            Lyt__CloseElement();
        }
        editor_text(editor_str(it->name), t->font_ui, t->text_size, 0, selected ? t->accent : t->text);
        Lyt__CloseElement();
        if (clicked) {
            // Clicking the option already selected only closes the list. Any other click writes
            // the low 32 bits to `idx` and the high bits to `gen` inside one begin/end edit.
            if (!selected) {
                editor_rows_begin_edit(ctx);
                value->idx = (u32)it->texture;
                value->gen = (u32)(it->texture >> 32);
                editor_rows_end_edit(ctx);
                editor_rows_mark_changed(ctx);
            }
            editor_dropdown_close(ctx->widgets);
        }
    }
    editor_dropdown_end(ctx, &dl);
    Lyt__CloseElement();
}

void editor_rows_gpu_texture(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value) return;
    GpuTexture* value = (GpuTexture*)ctx->value;
    EditorTextureList list = editor_texture_list(ctx->renderer, ctx->assets);
    const char* label = editor_texture_label(&list, editor_texture_bits(*value));
    // Without input or widget state the popup id is 0, which makes the drop-down read-only.
    u32 popup = ctx->input && ctx->widgets ? Lyt__HashString(editor_lit("texdd"), 1, editor_texture_row_id(ctx)).id : 0;
    editor_texture_dropdown(ctx, label, popup, value, &list);
}

void editor_rows_gpu_texture_row(EditorRowCtx* ctx) { editor_rows_value_label(ctx, editor_rows_gpu_texture); }

// The texture is the record's first field, so the same context edits it in place.
void editor_rows_texture_ref(EditorRowCtx* ctx) { editor_rows_gpu_texture(ctx); }

void editor_rows_texture_ref_row(EditorRowCtx* ctx) { editor_rows_value_label(ctx, editor_rows_texture_ref); }
