// Reference pickers: what the asset and entity reference rows list and show.
//
// The asset picker offers the assets of one type from the asset catalogue (or, before the
// catalogue is loaded, the ready assets the asset system knows), named by file name without
// extension; the entity picker offers the named entities of a world. Both draw only the rows near
// the view of their drop-down list (editor_virtual_list_window).
//
// Rules for callers: main lane only, inside a rows draw. Lists and labels are allocated from the
// allocator handed in (the thread's temporary arena in the drawers) and live as long as it does.
// The catalogue is outside input: a damaged entries array or entry is reported with one ERROR line
// and skipped, never trusted.
#pragma once
#include "engine/ecs/ecs_table.h"
#include "lib/memory.h"
#include "lib/strings.h"

struct AssetSystem;
struct EcsWorld;

enum { EDITOR_VLIST_ROW = 22 };

// The file name of a path (after its last "/" or "\") without its extension (from the name's last
// "."); a name without "." stays whole. A view into `path`.
String editor_asset_display_name(String path);

struct EditorAssetMatches {
    const char** paths;  // NUL-terminated, owned by the catalogue or the asset system
    u32 count;
    u32 capacity;
};

// Collects the paths of assets whose type hash (FNV-1a 32 of the type name) is type_hash and whose
// display name matches `search` (editor_search_matches): the catalogue's entries in its order when
// it is loaded and sound, else the asset system's ready assets in entry order. False only when the
// allocator is out of memory (the list holds what was collected).
b32 editor_asset_ref_collect(AssetSystem* assets, u32 type_hash, String search, Allocator* a, EditorAssetMatches* out);

struct AssetCatalogBlob;
// The catalogue part of editor_asset_ref_collect, over a catalogue whose header's asset_size has
// been checked against the bytes held: -1 when its entries array is damaged (nothing listed), 1
// when listed (entries with a damaged path skipped), 0 when out of memory. Damage is logged once
// per catalogue.
i32 editor_asset_catalog_collect(const AssetCatalogBlob* cat, u32 type_hash, String search, Allocator* a,
                                 EditorAssetMatches* out);

// The rows of a virtual list of n rows of EDITOR_VLIST_ROW pixels to declare for scroll position y
// (0 or negative) and visible height h: [first, end), from four rows above the first visible one.
void editor_virtual_list_window(f32 y, f32 h, u32 n, u32* first, u32* end);

// "(none)" for entity 0; "Name (#id)" when the entity has an EntityName of non-zero length; else
// "@id". The name is read by its stored length (at most 63 bytes), never up to a NUL. w may be null.
String editor_entity_label(EcsWorld* w, EcsEntity e, Allocator* a);

struct EditorEntityMatches {
    EcsEntity* items;
    u32 count;
    u32 capacity;
};

// Entity 0 first when `search` is empty, then every live entity with a non-empty EntityName that
// matches `search`, in the world's dense order. False only when out of memory.
b32 editor_entity_ref_collect(EcsWorld* w, String search, Allocator* a, EditorEntityMatches* out);

// ---------------------------------------------------------------------------------------------
// Drawers

struct EditorRowCtx;
struct EditorUndoBinding;
struct UndoTargetOps;

// Value drawer of "BlobAssetRef": drawer_user holds the AssetSystem pointer first; the row's field
// names the referenced type. Picking loads the asset and writes its handle, type hash and type
// size as one undo step; the stored path is left as it is.
void editor_rows_asset_ref(EditorRowCtx* ctx);
void editor_rows_asset_ref_row(EditorRowCtx* ctx);
// The drawer of entity references: the world is the one the row's undo binding edits components
// of (none without a binding, or when the binding edits something else, such as an asset).
void editor_rows_entity_ref(EditorRowCtx* ctx);

// The component edits' accessors, registered by whoever binds rows to components of a world (the
// binding's owner is then that EcsWorld). Until one is registered, no binding names a world.
void editor_rows_set_component_ops(const UndoTargetOps* ops);
EcsWorld* editor_rows_binding_world(const EditorUndoBinding* binding);

// Declares the rows [first, end) of n rows of the open drop-down list with spacers for the rest;
// row(i) declares one row. Used by both pickers.
typedef void EditorVirtualRowFn(void* user, u32 index);
void editor_virtual_list(const EditorRowCtx* ctx, u32 list_id, u32 n, EditorVirtualRowFn* row, void* user);
