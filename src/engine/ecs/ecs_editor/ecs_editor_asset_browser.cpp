// The ASSETS browser's state: the visible list, the press, drag, drop and click of the pointer,
// texture previews, and the prompt's "Assets" source that reveals an entry.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/ecs/ecs_editor/ecs_editor_prompt.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/editor/editor.h"
#include "engine/input_state.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/ui/ui_pointer.h"
#include "lib/format.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/allocator_arena_native.h"

// ASSETS_VISIBLE_FIRST is the starting capacity, in entry indices, of the visible list.
enum { ASSETS_MOUSE_LEFT = 69, ASSETS_VISIBLE_FIRST = 1024 };
// This is a squared distance, so it is compared with dx*dx + dy*dy without a square root.
static const f32 ASSETS_DRAG_SQ = 36.0f;       // more than 6 pixels
static const f64 ASSETS_DOUBLE_CLICK = 0.3;     // seconds
static const char* const ASSETS_ICON_NONE = "\xEE\x80\x80";  // U+E000

void editor_asset_browser_init(EditorAssetIndex* x, Allocator* allocator) {
    // After the zero fill, every entry index field is set to -1 for "none", and kind_filter -1
    // lets every kind pass the filter.
    memset(x, 0, sizeof *x);
    ui_text_field_init(&x->search, allocator, EDITOR_ASSET_SEARCH_BYTES);
    dyn_array_init(&x->visible, allocator, ASSETS_VISIBLE_FIRST, (u32)sizeof(u32), 0);
    dyn_array_init(&x->previews, allocator, EDITOR_ASSET_PREVIEWS, (u32)sizeof(EditorAssetPreview), 0);
    x->kind_filter = -1;
    x->selected_entry = -1;
    x->pressed_entry = -1;
    x->dragged_entry = -1;
    x->last_clicked = -1;
    x->reveal = -1;
}

void editor_assets_result_reset(EditorAssetsPanelResult* r) {
    // Each field stays -1 unless editor_assets_pointer reports that event this frame, so callers
    // reset the result before each pointer pass.
    r->clicked = r->open = r->double_clicked = r->dropped = r->dragged = -1;
    r->drop_position[0] = r->drop_position[1] = 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Filter

void editor_assets_filter(EditorAssetIndex* x, String search) {
    // The cache key XORs the search hash with the folder in the high 32 bits and the kind chip in
    // the low 32. For example, chip -1 becomes 0xFFFFFFFF. The list is rebuilt only when this key
    // changes or the index was rebuilt since the last filter.
    u64 key = fnv1a64(search.value, search.len) ^ (((u64)x->selected_folder << 32) | (u32)x->kind_filter);
    if (x->filtered && key == x->filter_key && x->filter_build == x->build_count) return;
    x->filtered = 1;
    x->filter_key = key;
    x->filter_build = x->build_count;
    // The list is refilled from scratch with entry indices, in index order.
    x->visible.count = 0;
    const u32 n = x->entries.count;
    const u32 folder = x->selected_folder;
    const i32 chip = x->kind_filter;
    for (u32 i = 0; i < n; ++i) {
        const EditorAssetEntry* e = editor_assets_entry(x, i);
        if (chip != -1 && e->kind != chip) continue;
        // Folder 0 puts no limit on the folder; any other folder admits only entries that
        // editor_assets_folder_within places inside it.
        if (folder != 0 && !editor_assets_folder_within(x, e->folder, folder)) continue;
        if (search.len && !editor_search_matches(search, e->name)) continue;
        dyn_array_append(&x->visible, &i, (u32)sizeof i);
    }
}

// ---------------------------------------------------------------------------------------------
// Pointer

void editor_assets_press(EditorAssetIndex* x, i32 entry, f32 px, f32 py) {
    // A press selects the entry at once and stores the start point for the drag test; drag_started
    // is cleared so that a release counts as a click unless the pointer moves far enough first.
    x->selected_entry = entry;
    x->pressed_entry = entry;
    x->press_position[0] = px;
    x->press_position[1] = py;
    x->drag_started = 0;
}

static const EditorAssetKind* entry_kind(const EditorAssetIndex* x, const EditorAssetKinds* kinds, i32 entry) {
    // Returns null for -1 or for an index past the current entry count.
    if (entry < 0 || (u32)entry >= x->entries.count) return nullptr;
    return editor_asset_kind_at(kinds, editor_assets_entry(x, (u32)entry)->kind);
}

void editor_assets_pointer(EditorAssetsPanelResult* r, EditorAssetIndex* x, const EditorAssetKinds* kinds,
                           const InputSystem* input, b32 over_ui, f64 time) {
    // Called each frame: while the button is held it reports the drag, and on release it reports a
    // drop, click or double click and then ends the press.
    if (x->pressed_entry < 0) {
        x->dragged_entry = -1;
        r->dragged = -1;
        return;
    }
    if ((u32)x->pressed_entry >= x->entries.count) {  // a rebuild dropped it
        x->pressed_entry = x->dragged_entry = -1;
        return;
    }
    // With no input the pointer sits at 0,0 and the button reads as released.
    const f32 mx = input ? input->mouse_x : 0.0f, my = input ? input->mouse_y : 0.0f;
    const b32 held = input && input->keys[ASSETS_MOUSE_LEFT].down;
    if (held) {
        f32 dx = mx - x->press_position[0], dy = my - x->press_position[1];
        // For example, a move of (5,4) gives 41 > 36 and starts a drag, while (3,4) gives 25 and
        // does not. Once set, drag_started stays set for this press even if the pointer comes
        // back.
        if (dx * dx + dy * dy > ASSETS_DRAG_SQ) {
            x->drag_started = 1;
            const EditorAssetKind* k = entry_kind(x, kinds, x->pressed_entry);
            // Only kinds flagged for drag become the dragged entry, but any drag past the
            // threshold still stops the release from counting as a click.
            if (k && k->drag) x->dragged_entry = x->pressed_entry;
        }
        r->dragged = x->dragged_entry;
        return;
    }
    // A drop is reported only when released away from the UI, at the pointer position.
    if (x->dragged_entry >= 0 && !over_ui) {
        r->dropped = x->dragged_entry;
        r->drop_position[0] = mx;
        r->drop_position[1] = my;
    }
    if (!x->drag_started) {
        const i32 e = x->pressed_entry;
        r->clicked = e;
        const EditorAssetKind* k = entry_kind(x, kinds, e);
        // open is reported only for kinds that open; every other click gives -1.
        r->open = k && k->opens ? e : -1;
        // The same entry clicked twice within 0.3 s is a double click; last_clicked is reset so
        // that a third quick click starts a new pair. For example, clicks at 1.0 and 1.2 give a
        // double, and a third at 1.35 is single.
        if (e == x->last_clicked && time - x->last_click_time < ASSETS_DOUBLE_CLICK) {
            r->double_clicked = e;
            x->last_clicked = -1;
        } else {
            x->last_clicked = e;
        }
        x->last_click_time = time;
    }
    x->pressed_entry = -1;
    x->dragged_entry = -1;
    r->dragged = -1;
}

// ---------------------------------------------------------------------------------------------
// Texture previews

// The slots name entries by index, which a rebuild renumbers: they are given back when the
// build changes, so that no cell shows another asset's texture.
static void previews_release_all(EditorAssetIndex* x, AssetSystem* assets) {
    for (u32 i = 0; i < x->previews.count; ++i) {
        EditorAssetPreview* p = DYN_ARRAY_AT(EditorAssetPreview, &x->previews, i);
        if (assets && p->asset) asset_release(assets, p->asset);
    }
    // The count is zeroed after each held reference is released.
    x->previews.count = 0;
}

// Returns a packed texture id for an entry's preview, or 0 while none is ready. A slot is loaded
// on the first request, slots are capped at EDITOR_ASSET_PREVIEWS, and the least recently used
// slot is evicted.
u64 editor_assets_texture_preview(EditorAssetIndex* x, u32 entry, AssetSystem* assets, RendererState* renderer) {
    if (!assets || !renderer || entry >= x->entries.count) return 0;
    if (x->preview_build != x->build_count) {
        previews_release_all(x, assets);
        x->preview_build = x->build_count;
    }
    EditorAssetPreview* slot = nullptr;
    for (u32 i = 0; i < x->previews.count && !slot; ++i) {
        EditorAssetPreview* p = DYN_ARRAY_AT(EditorAssetPreview, &x->previews, i);
        if (p->entry == entry) slot = p;
    }
    if (!slot) {
        if (x->previews.count >= EDITOR_ASSET_PREVIEWS) {
            // The victim is the slot with the smallest last_used frame.
            u32 victim = 0;
            for (u32 i = 1; i < x->previews.count; ++i)
                if (DYN_ARRAY_AT(EditorAssetPreview, &x->previews, i)->last_used <
                    DYN_ARRAY_AT(EditorAssetPreview, &x->previews, victim)->last_used)
                    victim = i;
            EditorAssetPreview* v = DYN_ARRAY_AT(EditorAssetPreview, &x->previews, victim);
            // If even the oldest slot was used this frame, no slot is evicted and 0 is returned,
            // so cells on screen do not take each other's slots.
            if (v->last_used == x->frame) return 0;  // all 64 are on screen this frame
            if (v->asset) asset_release(assets, v->asset);
            *v = *DYN_ARRAY_AT(EditorAssetPreview, &x->previews, x->previews.count - 1);
            x->previews.count -= 1;
        }
        AssetLoadDesc d = {};
        d.path = editor_assets_entry(x, entry)->path;
        d.type_name = "TextureBlobAsset";
        // The handle is stored as asset_load returns it; a slot whose asset is 0 stays in the list
        // and keeps returning 0.
        EditorAssetPreview p = {entry, asset_load(assets, d), 0, 0};
        slot = (EditorAssetPreview*)dyn_array_append(&x->previews, &p, (u32)sizeof p);
    }
    slot->last_used = x->frame;
    // The texture is made only once, after the load is ready, so until then each call polls and
    // returns 0.
    if (!slot->texture && slot->asset && asset_is_ready(assets, slot->asset))
    {
        GpuTexture t = renderer_texture_from_asset(renderer, assets, slot->asset);
        // The generation goes in the high 32 bits and the index in the low 32; generation 0 means
        // no texture. For example, gen 3 idx 7 gives 0x0000000300000007.
        slot->texture = t.gen ? ((u64)t.gen << 32) | t.idx : 0;
    }
    return slot->texture;
}

u64 editor_assets_thumbnail(EditorAssetIndex* x, u32 entry) {
    // Returns 0 without a thumbnail system, for an index out of range, or for a type with no
    // thumbnail support.
    if (!x->thumbs || entry >= x->entries.count) return 0;
    const EditorAssetEntry* e = editor_assets_entry(x, entry);
    if (!editor_thumbnails_supported(e->typehash)) return 0;
    GpuTexture t = editor_thumbnails_get(x->thumbs, String{e->path, e->path_len}, e->typehash);
    return t.gen ? ((u64)t.gen << 32) | t.idx : 0;
}

// ---------------------------------------------------------------------------------------------
// The prompt's "Assets" source

void editor_assets_reveal(EditorAssetIndex* x, u32 entry) {
    if (entry >= x->entries.count) return;
    const EditorAssetEntry* e = editor_assets_entry(x, entry);
    // To reveal the entry, the browser selects its folder and expands that folder's whole parent
    // chain, then clears the kind chip and puts the entry's name in the search box so the filter
    // keeps it.
    x->selected_folder = e->folder;
    for (i32 f = (i32)e->folder; f >= 0; f = editor_assets_folder(x, (u32)f)->parent)
        editor_assets_folder(x, (u32)f)->expanded = 1;
    x->kind_filter = -1;
    ui_text_field_set_text(&x->search, e->name.value, e->name.len);
    x->selected_entry = (i32)entry;
    x->reveal = (i32)entry;
}

void editor_asset_suggestions(void* user, const char* query, u32 length, u32 limit, EditorSuggestList* list) {
    const EditorAssetSource* src = (const EditorAssetSource*)user;
    if (!src || !src->index || !list) return;
    const EditorAssetIndex* x = src->index;
    // A null query is read as an empty filter.
    String filter = {query ? query : "", query ? length : 0};
    // The kind names are built in thread scratch, which is released when gathering ends.
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    u32 made = 0;
    // Matching entries are taken in index order until limit is reached or the list refuses a push.
    for (u32 i = 0; i < x->entries.count && made < limit; ++i) {
        const EditorAssetEntry* e = editor_assets_entry(x, i);
        if (!editor_search_matches(filter, e->name)) continue;
        EditorSuggestion* s = editor_suggest_list_push(list);
        if (!s) break;
        editor_utf8_copy(s->label, &s->label_len, sizeof s->label, e->name.value, e->name.len);
        const EditorAssetKind* k = editor_asset_kind_at(src->kinds, e->kind);
        s->icon = k && k->icon ? k->icon : ASSETS_ICON_NONE;
        String kind = editor_asset_kind_name(src->kinds, e, &sa);
        String folder = editor_assets_folder(x, e->folder)->path;
        // The root folder has an empty path, so it is shown as "Assets".
        if (!folder.len) folder = String{"Assets", 6};
        KX_FORMAT_ARGS(args, fa_str(kind.value, kind.len), fa_str(folder.value, folder.len));
        // The buffer is twice the suggestion text size, so the formatted line is complete before
        // editor_utf8_copy fits it to s->detail.
        char detail[EDITOR_SUGGESTION_TEXT_BYTES * 2];
        u32 n = format_text_simple(detail, sizeof detail, "% \xC2\xB7 %", &args);
        editor_utf8_copy(s->detail, &s->detail_len, sizeof s->detail, detail, n);
        s->hint_len = 0;
        s->hint[0] = 0;
        s->colour = Lyt_Color{};
        s->mono = 0;
        // The entry index is kept so that accept can reveal the entry.
        s->item = i;
        ++made;
    }
    temp_end(&scope);
}

void editor_asset_suggestion_accept(EditorPromptOutcome* out, void* user, const EditorSuggestion* suggestion,
                                    const EditorCommandTargets* targets) {
    (void)targets;
    EditorAssetSource* src = (EditorAssetSource*)user;
    // The index is checked against the current count, since the entries can be rebuilt between
    // gather and accept.
    if (src && src->index && suggestion && suggestion->item < src->index->entries.count)
        editor_assets_reveal(src->index, (u32)suggestion->item);
    if (src && src->prompt) src->prompt->active_view = src->view;
    if (out) {
        memset(out, 0, sizeof *out);
        // The outcome is zeroed except for collapse.
        out->collapse = 1;
    }
}

void editor_asset_suggest_source(EditorSuggestSource* out, EditorAssetSource* user) {
    memset(out, 0, sizeof *out);
    out->name = "Assets";
    // The prompt shows at most three asset suggestions.
    out->limit = 3;
    out->gather = editor_asset_suggestions;
    out->accept = editor_asset_suggestion_accept;
    out->user = user;
}

