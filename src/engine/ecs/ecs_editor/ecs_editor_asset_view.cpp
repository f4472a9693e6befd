// The ASSETS view's drawing: the folder tree, the header (crumbs, chips, search), the grid of
// asset cells and the drag tag. The press, drag and click rules live in the browser's state.
#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/editor/editor.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_theme.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/editor/editor_thumbnails.h"
#include "engine/input_state.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_system.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

// Seed of the hash behind every id from assets_id, combined with a name and an index such as a
// folder or entry number.
static const u32 ASSETS_SEED = 0x9e3779b9u;
// Each grid row takes this height; the scroll maths below turn offsets into row numbers with it.
static const f32 ASSETS_ROW_HEIGHT = 120.0f;
// Width assumed before the grid has been laid out once.
static const f32 ASSETS_GRID_WIDTH_FIRST = 652.0f;
static const f32 ASSETS_CARET_RATE = 24.0f;  // per second, as the hierarchy's and the rows' carets
static const char* const ASSET_VIEW_ICON_NONE = "\xEE\x80\x80";     // U+E000
static const char* const ASSETS_ICON_CARET = "\xEE\x80\x83";    // U+E003
static const char* const ASSETS_ICON_FOLDER = "\xEE\x80\x8C";   // U+E00C

static Lyt_ElementId assets_id(const char* name, u32 index) { return Lyt__HashString(editor_lit(name), index, ASSETS_SEED); }

// UI text must outlive this call: arena names carry no terminator, and buffers such as the folder
// count are on the stack. So the bytes are copied into per-frame UI memory, and an empty string
// uses a literal.
static Lyt_String assets_frame_text(const char* s, u32 n) {
    const char* copy = n ? (const char*)ui_frame_copy(s, n) : "";
    return Lyt_String{0, (i32)n, copy};
}

// Rounds up: with C columns, C items give one row, C + 1 give two and zero give none.
u32 editor_assets_grid_rows(u32 visible) { return (visible + EDITOR_ASSET_COLUMNS - 1) / EDITOR_ASSET_COLUMNS; }

f32 editor_assets_cell_width(f32 grid_width) {
    // Until the grid has a measured width the first width is used, and a result under 40 is raised
    // to 40.
    f32 w = ((grid_width > 0.0f ? grid_width : ASSETS_GRID_WIDTH_FIRST) - 74.0f) / (f32)EDITOR_ASSET_COLUMNS;
    return w < 40.0f ? 40.0f : w;
}

const char* editor_assets_empty_text(const EditorAssetIndex* x) {
    if (x->visible.count) return nullptr;
    // No entries means the catalog is not indexed yet; entries with nothing visible mean the
    // filter matched none.
    return x->entries.count ? "No assets match" : "Indexing the catalog\xE2\x80\xA6";
}

static void assets_tree(EditorAssetIndex* x, const EditorTheme* t, const InputSystem* input, EditorUIAnim* anim, f32 dt) {
    UIWidgetDesc col = editor_desc(ui_id("AssetsTree"));
    col.sizing.width = editor_fixed(188);
    col.sizing.height = editor_grow();
    col.padding = Lyt_Padding{0, 0, 8, 8};
    col.layoutDirection = LYT_TOP_TO_BOTTOM;
    editor_open(&col);
    // ~0u means nothing is hidden. Otherwise it holds a collapsed folder's depth, and the deeper
    // folders after it are its descendants, because the sort puts each subtree right after its
    // folder.
    u32 skip_below = ~0u;
    for (u32 i = 0; i < x->folders.count; ++i) {
        EditorAssetFolder* f = editor_assets_folder(x, i);
        if (skip_below != ~0u) {
            if (f->depth > skip_below) continue;
            // The first folder no deeper than the collapsed one ends its subtree; it is drawn and
            // may start a new hidden run.
            skip_below = ~0u;
        }
        if (f->child_count && !f->expanded) skip_below = f->depth;
        const b32 selected = x->selected_folder == i;
        UIWidgetDesc row = editor_desc(assets_id("AssetsFolder", i));
        row.sizing.width = editor_grow();
        row.sizing.height = editor_fixed(24);
        // Indent grows with depth: the root starts at 10, a depth-2 folder at 38.
        row.padding = Lyt_Padding{(f32)(f->depth * 14 + 10), 8, 0, 0};
        row.childGap = 6;
        row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
        row.layoutDirection = LYT_LEFT_TO_RIGHT;
        if (selected) row.backgroundColor = t->palette2[9];
        else if (Lyt_PointerOver(row.id)) row.backgroundColor = t->palette2[11];
        editor_open(&row);
        UIButtonState rb = ui_button_state(input);
        UIWidgetDesc caret = editor_desc(assets_id("AssetsFolderCaret", i));
        caret.sizing.width = editor_fixed(10);
        caret.sizing.height = editor_fixed(10);
        caret.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
        if (f->child_count) {
            // The caret turns from pointing right (closed) to pointing down (open) over a few
            // frames; without an animation table it snaps.
            f32 turn = f->expanded ? 1.0f : 0.0f;
            // Without animation state the caret snaps between 0 and 90 degrees; with it, the turn
            // eases toward the target at the shared caret rate.
            if (anim) turn = ui_anim_smooth(anim, caret.id.id, turn, ASSETS_CARET_RATE, dt);
            if (turn > 0.0f) {
                caret.transform.enabled = 1;
                caret.transform.scale = Lyt_Vector2{1, 1};
                caret.transform.origin = Lyt_Vector2{0.5f, 0.5f};
                caret.transform.rotation = 90.0f * turn;
            }
        }
        editor_open(&caret);
        UIButtonState cb = ui_button_state(input);
        if (f->child_count) {
            editor_text(editor_lit(ASSETS_ICON_CARET), t->icon_font, 9, 0, cb.hovered ? t->palette[26] : t->palette2[16]);
            // The hidden run was already decided for this folder, so the toggle shows in the tree
            // on the next frame.
            if (cb.pressed) f->expanded = !f->expanded;
        }
        Lyt__CloseElement();
        const Lyt_Color c = selected ? t->palette2[10] : t->palette2[14];
        editor_text(editor_lit(ASSETS_ICON_FOLDER), t->icon_font, 13, 0, c);
        editor_text(assets_frame_text(f->name.value, f->name.len), t->font_ui, 12, 0, c);
        char count[16];
        KX_FORMAT_ARGS(args, fa_u32(f->asset_count));
        u32 n = (u32)format_text_simple(count, sizeof count, "%", &args);
        editor_text(assets_frame_text(count, n), t->font_ui, 10.5f, 0, t->palette2[16]);
        Lyt__CloseElement();
        // A press on the caret only toggles; the row selects the folder only when the caret was
        // not pressed.
        if (rb.pressed && !cb.pressed) x->selected_folder = i;
    }
    Lyt__CloseElement();
}

static void assets_header(const EditorAssetsPanelInput* in) {
    EditorAssetIndex* x = in->index;
    const EditorTheme* t = in->theme;
    UIWidgetDesc row = editor_desc(ui_id("AssetsHeader"));
    row.sizing.width = editor_grow();
    row.sizing.height = editor_fixed(40);
    row.padding = Lyt_Padding{12, 12, 0, 0};
    row.childGap = 8;
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_open(&row);
    // Crumbs: the root down to the selected folder.
    u32 chain[64];
    // Walks up from the selected folder, collecting at most 64, so a deeper folder shows only its
    // nearest 64 levels; an out-of-range selection yields no crumbs.
    u32 depth = 0;
    for (i32 f = x->selected_folder < x->folders.count ? (i32)x->selected_folder : -1; f >= 0 && depth < 64;
         f = editor_assets_folder(x, (u32)f)->parent)
        chain[depth++] = (u32)f;
    UIWidgetDesc crumbs = editor_desc(ui_id("AssetsCrumbs"));
    crumbs.childGap = 4;
    crumbs.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_open(&crumbs);
    // Drawn in reverse so the root comes first; the last crumb is the selected folder, which takes
    // no press and has no slash after it.
    for (u32 k = depth; k > 0; --k) {
        const u32 f = chain[k - 1];
        const EditorAssetFolder* folder = editor_assets_folder(x, f);
        UIWidgetDesc c = editor_desc(assets_id("AssetsCrumb", f));
        editor_open(&c);
        UIButtonState b = ui_button_state(in->input);
        const b32 last = k == 1;
        editor_text(assets_frame_text(folder->name.value, folder->name.len), t->font_ui, 12, 0,
                    last || b.hovered ? t->palette[26] : t->palette[28]);
        Lyt__CloseElement();
        if (!last && b.pressed) x->selected_folder = f;
        if (!last) editor_text(editor_lit("/"), t->font_ui, 12, 0, t->palette[28]);
    }
    Lyt__CloseElement();
    // Chips: "All", then the kinds with a chip.
    for (i32 k = -1; k < (i32)in->kinds->kinds.count; ++k) {
        const EditorAssetKind* kind = k >= 0 ? editor_asset_kind_at(in->kinds, k) : nullptr;
        // Kinds without a chip, or hidden ones, are skipped but keep their place in the id
        // numbering.
        if (k >= 0 && (!kind->chip || kind->hidden)) continue;
        const b32 active = x->kind_filter == k;
        UIWidgetDesc chip = editor_desc(assets_id("AssetsChip", (u32)(k + 1)));
        chip.sizing.height = editor_fixed(22);
        chip.padding = Lyt_Padding{8, 8, 0, 0};
        chip.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
        editor_radius(&chip, 5);
        if (active) chip.backgroundColor = t->palette2[9];
        editor_open(&chip);
        UIButtonState b = ui_button_state(in->input);
        const char* label = kind ? (kind->label ? kind->label : "") : "All";
        editor_text(editor_lit(label), t->font_ui, 11, 0, active ? t->palette2[10] : b.hovered ? t->palette[26] : t->palette2[15]);
        Lyt__CloseElement();
        if (b.pressed) x->kind_filter = k;
    }
    // An empty growing box pushes the search field to the right edge.
    UIWidgetDesc space = editor_desc(ui_id("AssetsHeaderSpace"));
    space.sizing.width = editor_grow();
    editor_open(&space);
    Lyt__CloseElement();
    UIWidgetDesc box = editor_desc(ui_id("AssetsSearch"));
    box.sizing.width = editor_fixed(180);
    editor_open(&box);
    EditorSearchDesc sd = {};
    sd.id = ui_id("AssetsSearchField").id;
    sd.theme = t;
    sd.input = in->input;
    sd.ui = in->ui;
    sd.dt = in->dt;
    sd.hint = "Search";
    sd.keep_text = 1;
    editor_search_field(&x->search, &sd);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

// Ids use the entry's index in the entries array, not its place in the visible list, so they stay
// with the asset as the filter changes.
static void assets_cell(const EditorAssetsPanelInput* in, u32 entry, f32 width) {
    EditorAssetIndex* x = in->index;
    const EditorTheme* t = in->theme;
    const EditorAssetEntry* e = editor_assets_entry(x, entry);
    const EditorAssetKind* kind = editor_asset_kind_at(in->kinds, e->kind);
    UIWidgetDesc cell = editor_desc(assets_id("AssetsCell", entry));
    cell.sizing.width = editor_fixed(width);
    cell.sizing.height = editor_fixed(110);
    cell.padding = Lyt_Padding{4, 4, 4, 4};
    cell.childGap = 5;
    cell.layoutDirection = LYT_TOP_TO_BOTTOM;
    editor_radius(&cell, 7);
    const b32 hovered = Lyt_PointerOver(cell.id);
    if (x->selected_entry == (i32)entry) cell.backgroundColor = t->palette3[8];
    else if (hovered) cell.backgroundColor = t->palette3[7];
    editor_open(&cell);
    UIButtonState b = ui_button_state(in->input);
    if (b.pressed && in->input) editor_assets_press(x, (i32)entry, in->input->mouse_x, in->input->mouse_y);
    // A handle counts as ready when its upper 32 bits are nonzero; only texture assets ask for a
    // preview.
    const u64 thumb = editor_assets_thumbnail(x, entry);
    const u64 texture = e->typehash == fnv1a32_cstr("TextureBlobAsset")
                            ? editor_assets_texture_preview(x, entry, in->assets, in->renderer)
                            : 0;
    UIWidgetDesc pic = editor_desc(assets_id("AssetsPicture", entry));
    pic.sizing.width = editor_grow();
    pic.sizing.height = editor_fixed(78);
    pic.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_radius(&pic, 6);
    // A ready texture fills the box; otherwise the box gets a flat color. The thumbnail is drawn
    // inside, or the kind's icon when there is neither.
    if (texture >> 32) pic.image = texture;  // the texture itself fills the box
    else pic.backgroundColor = t->palette2[6];
    editor_open(&pic);
    if (thumb >> 32) {
        UIWidgetDesc img = editor_desc(assets_id("AssetsThumb", entry));
        img.sizing.width = editor_fixed(76);
        img.sizing.height = editor_fixed(76);
        img.image = thumb;
        editor_open(&img);
        Lyt__CloseElement();
    } else if (!(texture >> 32)) {
        const char* icon = kind && kind->icon ? kind->icon : ASSET_VIEW_ICON_NONE;
        editor_text(editor_lit(icon), t->icon_font, 22, 0, t->palette2[15]);
    }
    Lyt__CloseElement();
    editor_text(assets_frame_text(e->name.value, e->name.len), t->font_ui, 11, 0, t->palette[26]);
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    // The kind name may live in scratch, which temp_end gives back below, so it is upper-cased
    // into per-frame UI memory first; only ASCII a to z change.
    String kn = editor_asset_kind_name(in->kinds, e, &sa);
    char* upper = (char*)ui_frame_alloc(kn.len + 1);
    if (upper) {
        for (u32 i = 0; i < kn.len; ++i) upper[i] = kn.value[i] >= 'a' && kn.value[i] <= 'z' ? (char)(kn.value[i] - 32) : kn.value[i];
        editor_text(Lyt_String{0, (i32)kn.len, upper}, t->font_ui, 9.5f, 0, t->palette2[16]);
    }
    temp_end(&scope);
    Lyt__CloseElement();
}

// Stands in for rows not drawn, so the scroll range still covers every row; a height of zero or
// less adds nothing.
static void assets_spacer(const char* name, u32 grid, f32 height) {
    if (height <= 0.0f) return;
    UIWidgetDesc d = editor_desc(editor_local_id(name, grid));
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(height);
    editor_open(&d);
    Lyt__CloseElement();
}

// Keeps the offset when the whole row holding position is in view; otherwise it scrolls to one row
// above it, clamped at 0. A row at top 600, with scroll 0 and height 400, shows 376 and is out of
// view, so the result is 480.
f32 editor_assets_reveal_scroll(u32 position, f32 scrolled, f32 height) {
    const f32 top = (f32)(position / EDITOR_ASSET_COLUMNS) * ASSETS_ROW_HEIGHT;
    const f32 shown = height - 24.0f;
    if (top >= scrolled && top + ASSETS_ROW_HEIGHT <= scrolled + shown) return scrolled;
    const f32 want = top - ASSETS_ROW_HEIGHT;
    return want > 0.0f ? want : 0.0f;
}

// Spans two rows before the first in view to six past a screenful. Scroll 1000, height 500 and 50
// rows give first 8 - 2 = 6 and last 6 + 4 + 6 = 16, clamped to rows.
void editor_assets_row_span(u32 rows, f32 scrolled, f32 height, u32* first, u32* last) {
    i64 f = (i64)floorf((scrolled > 0.0f ? scrolled : 0.0f) / ASSETS_ROW_HEIGHT) - 2;
    if (f < 0) f = 0;
    if (f > (i64)rows) f = rows;
    i64 l = f + (i64)(height > 0.0f ? height / ASSETS_ROW_HEIGHT : 0.0f) + 6;
    if (l > (i64)rows) l = rows;
    *first = (u32)f;
    *last = (u32)l;
}

static void assets_grid(const EditorAssetsPanelInput* in) {
    EditorAssetIndex* x = in->index;
    const EditorTheme* t = in->theme;
    const Lyt_ElementId grid_id = ui_id("AssetsGrid");
    Lyt_ScrollContainerData scroll = Lyt_GetScrollContainerData(grid_id);
    // The container's y is negative when scrolled down, so it is negated into an offset clamped at
    // 0.
    f32 scrolled = scroll.found ? -scroll.scrollPosition->y : 0.0f;
    const f32 height = scroll.found ? scroll.scrollContainerDimensions.height : 0.0f;
    if (scrolled < 0.0f) scrolled = 0.0f;
    // A reveal waits for the grid's first layout, which gives it a height to scroll within.
    if (x->reveal >= 0 && scroll.found && height > 0.0f) {
        // reveal holds an entry index, so its grid position is looked up in the visible list; the
        // request is dropped after the first laid-out frame even when the entry is filtered out.
        for (u32 i = 0; i < x->visible.count; ++i) {
            if (*DYN_ARRAY_AT(u32, &x->visible, i) != (u32)x->reveal) continue;
            scrolled = editor_assets_reveal_scroll(i, scrolled, height);
            // The offset goes straight into the container's scroll state as well as this frame's
            // layout.
            scroll.scrollPosition->y = -scrolled;
            break;
        }
        x->reveal = -1;
    }
    UIWidgetDesc grid = editor_desc(grid_id);
    grid.sizing.width = editor_grow();
    grid.sizing.height = editor_grow();
    grid.padding = Lyt_Padding{12, 12, 12, 12};
    grid.layoutDirection = LYT_TOP_TO_BOTTOM;
    grid.clip.vertical = 1;
    grid.clip.childOffset = Lyt_Vector2{0, -scrolled};
    editor_open(&grid);
    const char* empty = editor_assets_empty_text(x);
    if (empty) {
        editor_text(editor_lit(empty), t->font_ui, 12, 0, t->palette2[16]);
    } else {
        Lyt_ElementData data = Lyt_GetElementData(grid_id);
        const f32 width = editor_assets_cell_width(data.found ? data.boundingBox.width : 0.0f);
        const u32 rows = editor_assets_grid_rows(x->visible.count);
        u32 first = 0, last = 0;
        editor_assets_row_span(rows, scrolled, height, &first, &last);
        // The spacers stand for rows outside first to last; for 50 rows and the span 6 to 16 they
        // are 720 and 4080 tall.
        assets_spacer("vltop", grid_id.id, (f32)first * ASSETS_ROW_HEIGHT);
        for (u32 r = first; r < last; ++r) {
            UIWidgetDesc row = editor_desc(assets_id("AssetsRow", r));
            row.sizing.height = editor_fixed(ASSETS_ROW_HEIGHT);
            row.childGap = 10;
            row.layoutDirection = LYT_LEFT_TO_RIGHT;
            editor_open(&row);
            for (u32 c = 0; c < EDITOR_ASSET_COLUMNS; ++c) {
                const u32 pos = r * EDITOR_ASSET_COLUMNS + c;
                if (pos >= x->visible.count) break;
                assets_cell(in, *DYN_ARRAY_AT(u32, &x->visible, pos), width);
            }
            Lyt__CloseElement();
        }
        assets_spacer("vlbot", grid_id.id, (f32)(rows - last) * ASSETS_ROW_HEIGHT);
    }
    Lyt__CloseElement();
}

void editor_assets_panel(EditorAssetsPanelResult* r, const EditorAssetsPanelInput* in) {
    // Reset before anything else so an early return leaves the result empty.
    editor_assets_result_reset(r);
    if (!in || !in->index) return;
    EditorAssetIndex* x = in->index;
    x->frame += 1;
    // The ASSETS view stores the editor's service first; a browser drawn on its own makes one.
    if (!x->thumbs && in->assets && in->renderer) x->thumbs = editor_thumbnails_create(in->assets, in->renderer);
    if (x->thumbs) editor_thumbnails_update(x->thumbs);
    // Refresh runs every frame and returns early when nothing changed; a rebuild can shrink the
    // arrays, so the selections are clamped right after.
    if (in->assets) editor_assets_refresh(x, in->assets, in->kinds);
    if (x->selected_folder >= x->folders.count) x->selected_folder = 0;
    if (x->selected_entry >= 0 && (u32)x->selected_entry >= x->entries.count) x->selected_entry = -1;
    if (in->theme) {
        UIWidgetDesc body = editor_desc(ui_id("AssetsBody"));
        body.sizing.width = editor_grow();
        body.sizing.height = editor_grow();
        body.layoutDirection = LYT_LEFT_TO_RIGHT;
        editor_open(&body);
        assets_tree(x, in->theme, in->input, in->anim, in->dt);
        UIWidgetDesc col = editor_desc(ui_id("AssetsMain"));
        col.sizing.width = editor_grow();
        col.sizing.height = editor_grow();
        col.layoutDirection = LYT_TOP_TO_BOTTOM;
        editor_open(&col);
        assets_header(in);
        // Runs after the header so this frame's search edit applies to the grid drawn below.
        editor_assets_filter(x, String{x->search.data ? x->search.data : "", x->search.length > 0 ? (u32)x->search.length : 0});
        assets_grid(in);
        Lyt__CloseElement();
        Lyt__CloseElement();
    } else {
        // Without a theme nothing is drawn, but filtering and pointer handling still run.
        editor_assets_filter(x, String{x->search.data ? x->search.data : "", x->search.length > 0 ? (u32)x->search.length : 0});
    }
    editor_assets_pointer(r, x, in->kinds, in->input, in->ui ? ui_pointer_over_any() : 0, in->time);
}

void editor_assets_drag_draw(EditorAssetIndex* x, const EditorTheme* t, const f32* pointer, const EditorAssetKinds* kinds) {
    // Nothing is drawn unless a valid entry is being dragged.
    if (!x || !t || !pointer || x->dragged_entry < 0 || (u32)x->dragged_entry >= x->entries.count) return;
    const EditorAssetEntry* e = editor_assets_entry(x, (u32)x->dragged_entry);
    const EditorAssetKind* kind = editor_asset_kind_at(kinds, e->kind);
    UIWidgetDesc tag = editor_desc(ui_id("AssetsDrag"));
    tag.padding = Lyt_Padding{8, 8, 5, 5};
    tag.childGap = 6;
    tag.layoutDirection = LYT_LEFT_TO_RIGHT;
    tag.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    editor_radius(&tag, 6);
    tag.backgroundColor = t->palette2[0];
    editor_border(&tag, t->palette2[5], 1);
    tag.floating.attachTo = LYT_ATTACH_TO_ROOT;
    // The tag floats on the root, 12 right of and 10 below the pointer.
    tag.floating.offset = Lyt_Vector2{pointer[0] + 12.0f, pointer[1] + 10.0f};
    tag.floating.pointerCaptureMode = 1;
    editor_open(&tag);
    editor_text(editor_lit(kind && kind->icon ? kind->icon : ASSET_VIEW_ICON_NONE), t->icon_font, 13, 0, t->palette[26]);
    editor_text(assets_frame_text(e->name.value, e->name.len), t->font_ui, 12, 0, t->palette[26]);
    Lyt__CloseElement();
}
