// Asset type registry: what the asset system knows about each blob asset type.
//
// A type is found by its typehash (FNV-1a 32 of its reflected name, widened) in the registry of the
// AssetSystem, searched linearly from the first record; the first match wins. A record carries
// two optional hooks and the compressed flag:
// - the dependency hook runs once a loaded blob passed its checks; it lists the paths the blob
//   needs (texts inside the blob or from the allocator it is given) and never fails;
// - the finish hook runs once every listed dependency is ready; it may store their handles in the
//   blob and returns the blob to keep, or null to fail the asset. No finish hook keeps the blob;
// - compressed types are stored as "<path>.zst" and decompressed on load.
// Beside the hooks, a type may have a source cook: the function that turns the text of one of its
// ".kxt" sources into a finished blob. Entity chunks and prefabs are entity text, cooked by
// entity_text_cook and prefab_cook_from_text (registered with the built-in types); a type without
// one is cooked as kxtext of its reflection (kxtext_to_blob).
//
// Rules for hooks: they run on the lanes' load step, on the commit step, or inside
// asset_add_memory / asset_replace_blob, with no lock of the asset system held, so they may
// request and look up assets. They keep no state, allocate only from the allocator given (slot
// memory zeroed, alignment 16), and a finish hook writes only into the blob being finished, which
// no reader sees before the asset is ready. Blobs reach the hooks only after the asset system has
// checked every array, string and reference that the type's reflection describes.
//
// Registration happens while the system is created (asset_register_blob_types), before any load.
// The built-in records carry the hooks the asset system can run alone. What needs another area's
// runtime is registered by that area when it starts, into the same registry: the renderer sets the
// hooks of materials and particle materials (asset_type_set_hooks) and maps ".glsl" sources
// (asset_register_cook_hooks), the animation area adds the content checks of clips and skeletons
// (asset_register_type_check). The asset system calls hooks by type only. A hook never registered
// leaves the record's default: no finish hook keeps the blob as it was read, no dependency hook
// lists nothing, no content check leaves the decision to the reflection walk and the header check,
// no path hook leaves the path as named.
#pragma once
#include "lib/base.h"

struct Allocator;
struct AssetSystem;
struct TypeDesc;
typedef u64 AssetHandle;

struct AssetDependency {
    const char* path;  // as the blob names it, or built by the hook
    b32 raw;           // 1: a plain file, loaded without the path hook or the header check
    u64 typehash;      // the dependency's type, or 0
    b32 compressed;    // 0 with a typehash: the type's own flag applies
};

struct AssetDependencyList {
    AssetDependency* items;  // null when count is 0
    u32 count;
};

struct AssetFinishContext {
    void* blob;
    u32 size;
    void* data;  // the same address as blob in every call the asset system makes
    const char* path;
    u32 path_hash;
    u64 typehash;
    const AssetHandle* dependency_handles;  // one per listed dependency, in list order; null when none
    u32 dependency_count;
    AssetSystem* system;
    Allocator* allocator;
};

typedef void* (*AssetFinishFn)(AssetFinishContext* context);
typedef AssetDependencyList* (*AssetListDependenciesFn)(AssetDependencyList* list, const void* blob, u32 size,
                                                         b32 no_probe, Allocator* a);

struct AssetTypeHooks {
    u64 typehash;
    AssetFinishFn finish;                       // may be null
    AssetListDependenciesFn list_dependencies;  // null: the type has no dependencies
    b32 compressed;
};

// Appends the 24 built-in records (see the table in asset_types.cpp), flags the compressed ones
// (AnimationBlobAsset, UIFontPageBlobAsset, PrefabBlobAsset and EntityChunkBlobAsset) and
// registers the source cooks of entity text: entity_text_cook for EntityChunkBlobAsset,
// prefab_cook_from_text for PrefabBlobAsset.
void asset_register_blob_types(AssetSystem* system);
// Appends one record; an earlier record of the same hash stays in force.
void asset_register_type(AssetSystem* system, const AssetTypeHooks* hooks);
// The first record of the typehash, or null.
const AssetTypeHooks* asset_type_hooks_find(const AssetSystem* system, u64 typehash);

// Sets the finish and dependency hooks of the first record of `typehash`, keeping its compressed
// flag; appends a record when there is none. Areas call it while they start, before loads.
void asset_type_set_hooks(AssetSystem* system, u64 typehash, AssetFinishFn finish, AssetListDependenciesFn list_dependencies);

// A content check: runs on a loaded blob of its type after the reflection walk and the header
// check passed, for types whose readers index arrays by counts stored elsewhere in the blob. It
// may log why it fails; a failure also logs "invalid asset: <path>. <what> check failed" and fails
// the asset.
typedef b32 (*AssetCheckFn)(const void* blob);

struct AssetTypeCheck {
    u64 typehash;
    AssetCheckFn check;         // may be null: only `reflected` is given
    const char* what;           // names the check in the failure line
    const TypeDesc* reflected;  // the type's reflection, used when the type table does not hold it; may be null
};

// Appends one check record; an earlier record of the same hash stays in force.
void asset_register_type_check(AssetSystem* system, const AssetTypeCheck* check);

// A source cook: the text (length bytes, not NUL-terminated) of a source of its type to a finished
// blob from `a` (alignment 16) and its size, or null when the text does not cook; `path` names the
// source in messages. Runs on a thread with a ThreadContext or its fallback arena; keeps no state.
typedef void* (*AssetSourceCookFn)(const char* path, const char* text, u32 length, u32* out_size, Allocator* a);

struct AssetSourceCook {
    u64 typehash;
    AssetSourceCookFn cook;
};

// Appends one source cook; an earlier record of the same hash stays in force.
void asset_register_source_cook(AssetSystem* system, const AssetSourceCook* cook);
// The first source cook of the typehash, or null.
const AssetSourceCook* asset_source_cook_find(const AssetSystem* system, u64 typehash);
// Cooks the text of a source of the type: by its source cook, else as kxtext of the type's
// reflection (asset_type_reflection) when that opens with a BlobAssetHeader. Null, with an ERROR
// ("assets") naming the path, when the type has neither; null when the text does not cook.
void* asset_cook_source(AssetSystem* system, u64 typehash, const char* path, const char* text, u32 length, u32* out_size,
                        Allocator* a);
// The first check record of the typehash, or null.
const AssetTypeCheck* asset_type_check_find(const AssetSystem* system, u64 typehash);
// The reflection the loader walks a blob of this type with: the type table's, the asset system's
// own records, else the one a check record names; null when none is known.
const TypeDesc* asset_type_reflection(const AssetSystem* system, u64 typehash);

// The default finish hook: returns the context's blob unchanged.
void* asset_finish_identity(AssetFinishContext* context);
// Entity chunks and prefabs: the header's `dependencies` strings, each one element pointing into
// the blob (raw 0, typehash 0, compressed 0).
AssetDependencyList* blob_header_list_dependencies(AssetDependencyList* list, const void* blob, u32 size, b32 no_probe,
                                                   Allocator* a);
