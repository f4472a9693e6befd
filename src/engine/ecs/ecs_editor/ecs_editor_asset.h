// The editor's assets: the asset index (the cooked assets it can show, grouped into folders, with
// a table of asset kinds), the ASSETS browser's state and result, the asset open for editing in
// the inspector, and the drop of a model or prefab from the browser into the scene.
//
// Rules for callers:
// - Main lane only, inside the editor's frame. The index is rebuilt by editor_assets_refresh only
//   when the catalog, the kinds table or the registered assets changed; between rebuilds it is
//   read-only and everything a build made (paths, names, folders) lives in its arena until the
//   next build. Entry and folder indices change at every rebuild.
// - A catalog whose entries would not fit the index's 16 MB arena, or whose entry array does not
//   read back as catalog entries, is not indexed (one ERROR; the previous index stays).
// - Texts in entries and folders are views (String) into the index's arena and are not
//   NUL-terminated, except the entry's `path` and `source`.
#pragma once
#include "engine/assets/asset_types.h"
#include "engine/editor/editor_props.h"
#include "engine/ui/ui_text_field.h"
#include "lib/dyn_array.h"
#include "lib/strings.h"

struct Arena;
struct AssetSystem;
struct Camera;
struct EcsEditor;
struct EditorPromptState;
struct EditorSuggestion;
struct EditorPromptOutcome;
struct EditorSuggestList;
struct EditorSuggestSource;
struct EditorCommandTargets;
struct EditorThumbnails;
struct RendererState;
struct InputSystem;
struct UISystem;
struct EditorTheme;

enum {
    EDITOR_ASSET_INDEX_RESERVE = 16 << 20,
    EDITOR_ASSET_INDEX_COMMIT = 64 << 10,
    EDITOR_ASSET_SEARCH_BYTES = 128,
    EDITOR_ASSET_PREVIEWS = 64,
    EDITOR_ASSET_NAME_BYTES = 128,
    EDITOR_ASSET_SOURCE_BYTES = 512,
    EDITOR_ASSET_COLUMNS = 6,
};

// One blob type as the editor shows it. icon: one glyph of the editor's icon font as UTF-8.
struct EditorAssetKind {
    u32 typehash;  // FNV-1a 32 of the blob type's name
    const char* label;
    const char* icon;
    u32 chip;    // has a filter chip in the browser
    u32 hidden;  // left out of the index
    u32 drag;    // can be dragged into the scene
    u32 opens;   // a click opens it in the asset editor
};

struct EditorAssetKinds {
    DynArray kinds;  // EditorAssetKind; 32 at first, doubling
    u32 version;     // grows with every add or replace
};

struct EditorAssetEntry {
    const char* path;  // as the catalog or the registration gives it, NUL-terminated
    u32 path_len;
    const char* source;  // "" when there is none
    u32 source_len;
    String name;  // the last path component up to its last '.'
    u32 folder;
    u32 typehash;
    i32 kind;  // index into the kinds table, -1 none
};

struct EditorAssetFolder {
    String path;  // below the cooked root; empty for the root
    String name;  // "Assets" for the root
    i32 parent;   // -1 for the root
    u32 depth;
    u32 asset_count;  // entries here and below
    u32 child_count;
    u32 expanded;
};

struct EditorAssetPreview {
    u32 entry;
    AssetHandle asset;
    u64 texture;
    u64 last_used;
};

// The index, then the browser's state: one record, set up by editor_asset_browser_init.
struct EditorAssetIndex {
    Arena* arena;
    Allocator arena_allocator;
    const void* built_catalog;
    u32 built_kinds_version;
    i32 built_revision;
    u32 build_count;  // rebuilds so far
    u32 keyed;        // the keys above are set
    DynArray folders;  // EditorAssetFolder, from the arena
    DynArray entries;  // EditorAssetEntry, from the arena
    // The browser.
    UITextField search;
    u32 selected_folder;
    i32 kind_filter;  // -1: "All"
    DynArray visible;  // u32 entry indices
    u64 filter_key;
    u32 filter_build;
    u32 filtered;  // the visible list was computed at least once
    i32 selected_entry;
    i32 pressed_entry;
    u32 drag_started;
    f32 press_position[2];
    i32 dragged_entry;
    i32 last_clicked;
    f64 last_click_time;
    DynArray previews;  // EditorAssetPreview
    u32 preview_build;  // the build the slots' entry indices belong to
    EditorThumbnails* thumbs;
    u64 frame;
    i32 reveal;  // entry to scroll into view, -1 none
};

static inline u32 editor_assets_entry_count(const EditorAssetIndex* x) { return x->entries.count; }
static inline u32 editor_assets_folder_count(const EditorAssetIndex* x) { return x->folders.count; }
static inline EditorAssetEntry* editor_assets_entry(const EditorAssetIndex* x, u32 i) {
    return DYN_ARRAY_AT(EditorAssetEntry, &x->entries, i);
}
static inline EditorAssetFolder* editor_assets_folder(const EditorAssetIndex* x, u32 i) {
    return DYN_ARRAY_AT(EditorAssetFolder, &x->folders, i);
}
static inline const EditorAssetKind* editor_asset_kind_at(const EditorAssetKinds* k, i32 i) {
    return i >= 0 && (u32)i < k->kinds.count ? DYN_ARRAY_AT(EditorAssetKind, &k->kinds, (u32)i) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Kinds and index

// The table with room for 32 and its eighteen rows (prefab, model, material, texture, scene,
// environment, terrain, animation, then the ten hidden types), in the browser's chip order.
void editor_asset_kinds_init(EditorAssetKinds* kinds, Allocator* allocator);
// Replaces the record of the same typehash whole, or appends it; the version grows either way.
void editor_asset_kinds_set(EditorAssetKinds* kinds, const EditorAssetKind* kind);
i32 editor_asset_kind_find(const EditorAssetKinds* kinds, u32 typehash);
// Brings the index up to date; false while the asset system has no catalog (index unchanged).
b32 editor_assets_refresh(EditorAssetIndex* index, AssetSystem* assets, const EditorAssetKinds* kinds);
// The kind's label, else the reflected type's name without "BlobAsset", "Blob" or "Asset", else
// "asset"; a made name is formatted into `a`.
String editor_asset_kind_name(const EditorAssetKinds* kinds, const EditorAssetEntry* entry, Allocator* a);
// The folder of a path below the cooked root, created with its missing parents (the build's).
u32 editor_assets_folder_get(EditorAssetIndex* index, String path);
// Whether folder `ancestor` is `folder` or one of its parents.
b32 editor_assets_folder_within(const EditorAssetIndex* index, u32 folder, u32 ancestor);
// The build's two orders; work memory comes from `work`. Folders: depth-first pre-order from the
// root, siblings by name compared as unsigned bytes (a prefix first), with every folder's parent
// and every entry's folder renumbered. Entries: a stable merge sort by name, A to Z folded to
// lower case and other bytes compared as signed characters, a shorter name first on a tie.
void editor_assets_sort_folders(EditorAssetIndex* index, Allocator* work);
void editor_assets_sort_entries(EditorAssetIndex* index, Allocator* work);

// ---------------------------------------------------------------------------------------------
// Browser

struct EditorAssetsPanelResult {
    i32 clicked;
    i32 open;
    i32 double_clicked;
    i32 dropped;
    f32 drop_position[2];
    i32 dragged;
};

struct EditorAssetsPanelInput {
    EditorAssetIndex* index;
    const EditorTheme* theme;
    const InputSystem* input;
    UISystem* ui;
    f32 dt;
    f64 time;
    AssetSystem* assets;
    RendererState* renderer;
    const EditorAssetKinds* kinds;
    EditorUIAnim* anim;  // the folder carets' turn; null: they snap
};

// Zeroes the record: search field of 128 bytes, 1024 visible and 64 preview slots, indices -1.
void editor_asset_browser_init(EditorAssetIndex* index, Allocator* allocator);
void editor_assets_result_reset(EditorAssetsPanelResult* result);
// Recomputes the visible list when the search text, folder, chip or index changed.
void editor_assets_filter(EditorAssetIndex* index, String search);
// Draws the view and fills the result.
void editor_assets_panel(EditorAssetsPanelResult* result, const EditorAssetsPanelInput* in);
// The press, drag, drop and click of this frame, after the cells were drawn (they set the pressed
// entry): pointer and left button from `input`, `over_ui` whether the pointer is over any element.
void editor_assets_pointer(EditorAssetsPanelResult* result, EditorAssetIndex* index, const EditorAssetKinds* kinds,
                           const InputSystem* input, b32 over_ui, f64 time);
// Starts a press on an entry (what a cell does when the left button goes down over it).
void editor_assets_press(EditorAssetIndex* index, i32 entry, f32 x, f32 y);
// The GPU texture of a texture entry's preview, 0 while none.
u64 editor_assets_texture_preview(EditorAssetIndex* index, u32 entry, AssetSystem* assets, RendererState* renderer);
// The thumbnail of a model, material or prefab entry from the browser's thumbnail service (valid
// until the service's next update), 0 while none, for other kinds, or without a service.
u64 editor_assets_thumbnail(EditorAssetIndex* index, u32 entry);
// The grid's rows for a number of visible entries (six cells a row), its cell width for the grid's
// width from the last layout (0 before the first), and the line shown instead of an empty grid
// (null when entries are visible).
u32 editor_assets_grid_rows(u32 visible);
f32 editor_assets_cell_width(f32 grid_width);
const char* editor_assets_empty_text(const EditorAssetIndex* index);
// The scroll offset that shows the row of a visible position: unchanged when the row lies inside
// the shown part (the grid's height less its padding), else the row's top one row below the top.
f32 editor_assets_reveal_scroll(u32 position, f32 scrolled, f32 height);
// The rows declared for a scroll offset and grid height: two before the first shown, up to six
// after the last that fits; spacers stand for the others.
void editor_assets_row_span(u32 rows, f32 scrolled, f32 height, u32* first, u32* last);
// The tag of the dragged entry next to the pointer.
void editor_assets_drag_draw(EditorAssetIndex* index, const EditorTheme* theme, const f32* pointer,
                             const EditorAssetKinds* kinds);

// ---------------------------------------------------------------------------------------------
// The prompt's "Assets" source

struct EditorAssetSource {
    EditorAssetIndex* index;
    const EditorAssetKinds* kinds;
    EditorPromptState* prompt;
    i32 view;  // the view the accept opens (0, ASSETS)
    f32 side_panel_size;
};

void editor_asset_suggestions(void* user, const char* query, u32 length, u32 limit, EditorSuggestList* list);
void editor_asset_suggestion_accept(EditorPromptOutcome* out, void* user, const EditorSuggestion* suggestion,
                                    const EditorCommandTargets* targets);
void editor_asset_suggest_source(EditorSuggestSource* out, EditorAssetSource* user);
// Reveals an entry in the browser: its folder and ancestors expanded and selected, chip "All",
// search text = its name, selected and scrolled to.
void editor_assets_reveal(EditorAssetIndex* index, u32 entry);

// ---------------------------------------------------------------------------------------------
// Asset editing

struct EditorAssetEditor {
    u32 state;
    AssetHandle asset;  // generation 0: none open
    const TypeDesc* type;
    char name[EDITOR_ASSET_NAME_BYTES];
    u32 name_len;
    char source[EDITOR_ASSET_SOURCE_BYTES];
    u32 source_len;
    u32 undo_seen;
    EditorCollapseSet collapsed;  // the asset's rows opened or closed
    UIScrollbarDrag scroll;       // the panel's scroll thumb
    // A structural edit the rows posted, applied at the start of the next body: the frame's layout
    // still shows texts inside the blob that the rebuild frees. Its text is a copy on the asset
    // system's heap; it is dropped when the blob was replaced meanwhile (an undo).
    EditorRowBlobOp pending;
    const void* pending_blob;
};

// What the open asset's rows are drawn and committed with: the editor record (handle, type, source
// path and undo counter), the row state shared with the other panels and the panel's frame values.
struct EditorAssetBodyDesc {
    EditorAssetEditor* editor;
    AssetSystem* assets;
    const EditorTheme* theme;
    EditorRowDrawerRegistry* drawers;  // may be null
    EditorWidgetState* widgets;
    UISystem* ui;
    const InputSystem* input;
    EditorUIAnim* anim;
    KxCursorRequest* cursor;
    UndoHistory* history;  // null: edits are not recorded
    RendererState* renderer;
    f32 dt;
    f32 time;
};

// The editor closed, with its rows' sections and scroll at their defaults (ecs_editor_create).
void editor_asset_editor_init(EditorAssetEditor* ed);
// Opens an asset for editing (source: the index entry's source path, or null). True also when it
// is the asset already open (nothing changes then).
b32 editor_asset_editor_open(EditorAssetEditor* ed, AssetSystem* assets, const char* path, u32 typehash,
                             const char* source);
void editor_asset_editor_close(EditorAssetEditor* ed, AssetSystem* assets);
// Drops the structural edit kept for the next frame (its text goes back to the asset system's heap).
void editor_asset_pending_drop(EditorAssetEditor* ed, AssetSystem* assets);
b32 editor_asset_editor_is_open(const EditorAssetEditor* ed);
// After the rows of the open asset ran: commits `result`'s structural edit, and saves the asset
// when it was rebuilt, a row committed, or the last undo step touched it.
b32 editor_asset_editor_commit(EditorAssetEditor* ed, AssetSystem* assets, UndoHistory* history, EditorRowEditTarget* target,
                               EditorRowsResult* result);
// Applies the structural edit posted in the previous frame, draws the open, ready asset's rows
// (id "asseted"), then commits and saves as above (a structural edit posted now is kept for the
// next frame); returns the rows' result (zeroed when nothing is open or the asset has no blob).
EditorRowsResult editor_asset_editor_body(const EditorAssetBodyDesc* desc);
// The INSPECTOR panel's body while an asset is open: the chrome titled with the asset's name in
// `rect`, then the body when the asset is ready, else the line "Loading" (a handle is held) or
// "No asset".
EditorRowsResult editor_asset_inspector_draw(const EditorAssetBodyDesc* desc, const f32 rect[4]);

// ---------------------------------------------------------------------------------------------
// Asset drop

// The world direction of the ray from the camera through a pixel (unit, or zero).
void ecs_editor_pointer_ray(f32 out[3], const Camera* camera, f32 px, f32 py, f32 width, f32 height);
// Places the pending drop from the probe's result and spawns it.
void ecs_editor_drop_asset(EcsEditor* editor, const Camera* camera, u32 width, u32 height);
void ecs_editor_drop_model(EcsEditor* editor, const char* path, String name, const char* label, const f32 point[3],
                           Allocator* a);
void ecs_editor_drop_prefab(EcsEditor* editor, const char* path, String name, const char* label, const f32 point[3]);
// The pending prefab spawn: waits for the asset, then one instance as one undo step.
void ecs_editor_drop_spawn_step(EcsEditor* editor);
