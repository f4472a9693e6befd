// The asset system: one object through which every cooked blob and every streamed raw file reaches
// the engine.
//
// It keeps one AssetEntry per distinct requested path, names entries by 64-bit generational
// AssetHandles (generation high, slot low; generation 0 is no handle, a released entry's handles
// go stale), counts references, resolves asset paths to files under the roots "cooked/",
// "assets/" and "shaders/", and loads them on every lane of the frame from disk or over HTTP.
//
// A frame drives it in three steps, in this order: asset_system_update on every lane at once
// (each with its lane index), then asset_resolve_deps once (the commit), then
// asset_catalog_index_update once. The load step leaves its results in each lane's first
// temporary arena; the commit must run before those arenas are reset.
//
// Entry life: queued (1) -> loading (2) -> waiting for dependencies (3) -> ready (4), or failed (5)
// at any step; entries made from memory start ready. A failed entry stays until released.
//
// Everything that comes from a file or a server is checked before anyone reads it: the header
// (size, magic, version, the requested type), then every BlobPtr/BlobArray, StringBlob and
// BlobAssetRef that the type's reflection reaches (inside the blob, whole elements of the
// expected type, terminated strings), and every dependency path a blob names (no "..", no drive
// or absolute path, no control bytes). A blob that fails fails its asset with an
// "invalid asset: ..." line in the category "assets".
//
// Rules for callers:
// - Create the system on a thread with a ThreadContext whose lane count is the frame's lane count.
// - Register types, path hooks, release hooks and listeners before requesting assets of them.
// - Whoever registers a release hook or a listener whose `user` can go before the system removes
//   it first (asset_remove_release_hooks, asset_remove_change_listener), on the thread that
//   releases assets, while no release runs.
// - `lock` guards the entry table, the path map, the queue, the waiting list, the loading
//   counters and the system heap; every query by handle takes it too, so queries never race with
//   entries being created or released on other lanes. It is released around every hook, listener
//   and callback, which may therefore call back into the system.
// - `heap` (the system heap) may be used from any thread: it takes `lock` itself. Blobs handed to
//   asset_add_memory and asset_replace_blob come from it.
// - A pointer to an AssetEntry is valid only until the next entry is created or released; a blob
//   pointer stays valid while the caller holds a reference to its entry.
// - on_ready runs at most once per entry, on the commit's thread (or on the requesting thread when
//   the entry was ready already).
#pragma once
#include "engine/assets/asset_types.h"
#include "lib/blob_asset.h"
#include "lib/handle.h"

struct OsMutex;
struct OsCondVar;
struct OsFileRead;
struct OsHttpRequest;
struct TlsfAllocator;

enum AssetState : u32 {
    ASSET_STATE_QUEUED = 1,
    ASSET_STATE_LOADING = 2,
    ASSET_STATE_WAITING = 3,
    ASSET_STATE_READY = 4,
    ASSET_STATE_FAILED = 5,
};

enum {
    ASSET_LANES_MAX = 254,
    ASSET_MAP_INITIAL_SLOTS = 4096,
    ASSET_ENTRIES_INITIAL = 1024,
    ASSET_LOADS_PER_LANE_DEFAULT = 64,
    ASSET_LOADS_LIMIT = 640,
    ASSET_QUEUE_COMPACT_AT = 1024,
};
#define ASSET_RAW_KEY_SALT 0x9E3779B9u
// The largest content a zstd frame may declare: a blob's size is 32-bit, and 1 GiB is far beyond
// any cooked asset, so a bigger claim is a damaged or hostile file.
#define ASSET_ZSTD_MAX_CONTENT KX_GB(1)

struct AssetReadyInfo {
    AssetHandle handle;
    void* blob;
    u64 size;
    void* user;
};
typedef void (*AssetReadyFn)(const AssetReadyInfo* info);

struct AssetEntry {
    u32 state;      // AssetState
    char* path;     // resolved path, system heap
    u32 path_hash;  // FNV-1a 32 of path
    void* blob;     // inside buffer once ready
    void* buffer;   // the loaded (decompressed) bytes
    u32 size;
    u8 owner;       // heap of buffer: 0 the system heap, n the heap of lane n - 1
    u64 typehash;
    u32 dependency_count;
    AssetHandle* dependency_handles;  // system heap; each holds one reference
    u32 dependencies_ready;
    AssetReadyFn on_ready;
    void* user;
    u32 raw;
    u32 compressed;
    u32 ref_count;  // 0 only while the last release runs
    u32 version;
};

// A growable array: doubles when full (8 from 0), limited to `max` when that is not 0; removal
// moves the last item into the hole.
struct AssetArray {
    u32 capacity;
    u32 count;
    u32 max;
    void* items;
    Allocator* allocator;
};

struct AssetSystemInitDesc {
    u64 heap_reserve;       // default 64 MiB
    u64 lane_heap_reserve;  // default 256 MiB
    u64 heap_commit;        // default 4 MiB
    u32 loads_per_lane;     // default 64; capped so that all lanes keep at most 640 in flight
    const char* http_base;  // null or empty: no HTTP. Must be https, or http to a loopback address
    u32 http_always;        // with http_base: fetch every file; else only files missing on disk
    u32 skip_builtin;       // no built-in types, no catalog request
    u32 skip_path_hooks;
};

typedef char* (*AssetPathFn)(const char* path, Allocator* a);

struct AssetPathHook {
    const char* extension;  // with its dot; referenced, not copied
    AssetPathFn fn;
};

struct AssetRequest {
    const char* path;  // resolved and hooked
    u32 path_hash;
    u32 raw;
    u32 compressed;
    u64 typehash;
    u32 probed;  // completed with "cooked/" without a disk test
};

struct AssetLoadDesc {
    const char* path;
    AssetReadyFn on_ready;
    const char* type_name;
    void* user;
};

struct AssetLoadSlot {
    AssetHandle handle;
    const char* path;  // a copy of the entry's path in the lane's heap, freed when the slot completes
    u32 path_hash;
    u32 raw;
    u32 compressed;
    u32 failed;  // neither a read nor a request could be started
    OsFileRead* read;
    OsHttpRequest* request;
    u64 typehash;  // the type the entry was requested as (0: any)
};

// A TLSF heap behind a lock, seen through an Allocator.
struct AssetLockedHeap {
    TlsfAllocator* tlsf;
    OsMutex* lock;
};

struct AssetLaneState {
    Allocator heap;
    AssetLoadSlot* slots;
    u32 slot_count;
    u32 requests_in_flight;
    AssetLockedHeap heap_state;
};

struct AssetLoadResult {
    AssetHandle handle;
    void* data;
    u32 size;
    void* blob;
    u64 typehash;
    AssetDependencyList dependencies;
    AssetRequest* requests;
    u32 request_count;
    AssetHandle* handles;
    u32 ok;
    u32 has_dependencies;
    u32 in_temp;
    u8 owner;
};

struct AssetLaneResults {
    AssetLoadResult* results;
    u32 count;
};

// Packed: a u32 key followed directly by the handle; empty when the handle's generation is 0.
struct __attribute__((packed)) AssetMapSlot {
    u32 key;
    AssetHandle handle;
};
static_assert(sizeof(AssetMapSlot) == 12, "path map slots are 12 bytes");

struct AssetCatalogExtra {
    char* path;
    u64 type_id;
    char* source_path;
};

typedef void (*AssetReleaseFn)(AssetSystem* system, AssetHandle handle, void* user);
typedef void (*AssetChangeFn)(AssetSystem* system, AssetHandle handle, u32 phase, void* user);

struct AssetReleaseHook {
    u64 typehash;
    AssetReleaseFn fn;
    void* user;
};

struct AssetChangeListener {
    u64 typehash;
    AssetChangeFn fn;  // phase 0 before a blob is replaced, 1 after
    void* user;
};

struct AssetStats {
    u32 loads_in_flight;
    u64 bytes_loaded;
    u64 bytes_held;
};

struct AssetSystem {
    HandleArray<AssetEntry> entries;
    AssetArray type_hooks;        // AssetTypeHooks
    AssetArray type_checks;       // AssetTypeCheck
    AssetArray source_cooks;      // AssetSourceCook
    AssetArray release_hooks;     // AssetReleaseHook
    AssetArray change_listeners;  // AssetChangeListener
    AssetArray path_hooks;        // AssetPathHook
    AssetArray queue;             // AssetHandle
    u32 queue_read;
    AssetArray waiting;           // AssetHandle
    AssetMapSlot* map_slots;
    u32 map_mask;
    u32 map_count;
    AssetLaneState* lanes;
    u32 loads_per_lane;
    i32 loads_in_progress;
    i32 http_in_flight;
    i32 waiting_lanes;
    OsCondVar* lanes_cv;
    char* http_base;
    u32 http_always;
    Allocator heap;
    OsMutex* lock;
    AssetLaneResults* lane_results;
    u32 lane_count;
    AssetHandle catalog;
    u32 index_built;
    u32 index_mask;
    u32* index_keys;
    u32* index_entries;
    AssetArray catalog_extra;  // AssetCatalogExtra
    i32 catalog_revision;
    i32 change_count;
    u64 bytes_loaded;  // atomic
    u64 bytes_held;    // atomic
    AssetLockedHeap heap_state;
    u64 commit_heap_held;  // system-heap bytes the next commit takes for accepted dependency lists
};

// ---------------------------------------------------------------------------------------------
// Creation, paths, lookups and the catalog

// Null desc: every default. More than 254 lanes is fatal ("asset system: % lanes, at most 254").
AssetSystem* asset_system_create(const AssetSystemInitDesc* desc);
void asset_register_cook_hooks(AssetSystem* system, const char* extension, AssetPathFn fn);

// One leading '/' or '\' dropped; "assets/..." kept locally and turned into "cooked/..." with the
// HTTP flag; "cooked/..." and "shaders/*.glsl" kept; anything else gets "cooked/" (locally the
// cooked file when it exists, else the "assets/" copy when that exists, else the cooked path; with
// a `probed` flag no disk test is made and the flag is set). New text; null for a null path.
char* asset_resolve_path(const char* path, b32 http, u32* probed, Allocator* a);
// The path hook of the path's extension (exact, case-sensitive), or the path itself.
const char* asset_map_path(const AssetSystem* system, const char* path, Allocator* a);
char* asset_file_path(const AssetSystem* system, const char* path, Allocator* a);
// "assets/x" -> "cooked/x" + suffix; any other path + suffix.
char* asset_disk_path(const char* path, const char* suffix, Allocator* a);
char* asset_stored_path(AssetSystem* system, const char* path);

// Path checks of outside input. A dependency path a blob names is normalised ('\' to '/', empty
// and "." segments dropped, one leading '/' kept) and refused (null) when it holds a control byte
// or ':', begins with two separators, or has a ".." segment. asset_path_is_safe applies the same
// refusals to a request path without changing it.
char* asset_path_normalize(const char* path, Allocator* a);
b32 asset_path_is_safe(const char* path);

void asset_path_map_insert(AssetSystem* system, u32 key, AssetHandle handle);
AssetHandle asset_path_map_find(const AssetSystem* system, const AssetRequest* request);
void asset_path_map_remove(AssetSystem* system, u32 key, AssetHandle handle);

AssetHandle asset_find_ready(AssetSystem* system, const char* resolved_path);
AssetHandle asset_find_by_path(AssetSystem* system, const char* path, Allocator* a);
AssetEntry* asset_entry_by_path(AssetSystem* system, const char* path);
AssetHandle asset_get_handle_by_path(AssetSystem* system, const char* path);
void* asset_path_data(AssetSystem* system, const char* path, u32* out_size);

struct AssetCatalogBlob;
const AssetCatalogBlob* asset_catalog_get(AssetSystem* system);
b32 asset_catalog_ready(const AssetSystem* system);
b32 asset_catalog_contains(AssetSystem* system, const char* path);
char* asset_catalog_source_path(AssetSystem* system, const char* path, Allocator* a);
void asset_catalog_add(AssetSystem* system, const char* path, u64 type_id, const char* source_path);
void asset_catalog_index_update(AssetSystem* system);

// ---------------------------------------------------------------------------------------------
// Loading

AssetHandle asset_load(AssetSystem* system, AssetLoadDesc desc);
AssetHandle asset_load_raw(AssetSystem* system, AssetLoadDesc desc);
// Adds a reference to the new or existing entry either way. A null or unsafe path logs and gives 0.
AssetHandle asset_load_ex(AssetSystem* system, AssetLoadDesc desc, b32 raw);
// The caller holds `lock`.
AssetHandle asset_find_or_create(AssetSystem* system, const AssetRequest* request, AssetReadyFn on_ready, void* user,
                                 b32* created);

void asset_system_update(AssetSystem* system, u32 lane);
b32 asset_start_load(AssetSystem* system, AssetLaneState* lane, AssetLoadSlot* slot);
void asset_complete_load(AssetSystem* system, u32 lane, AssetLoadSlot* slot, Allocator* temp, AssetLoadResult* out);
// `expected_typehash` is the type the asset was requested as (0: any); a header naming another
// type fails the load.
void asset_validate_header(AssetSystem* system, AssetHandle handle, const char* path, u32 path_hash, b32 raw,
                           b32 no_probe, void* data, u32 size, b32 in_temp, u8 owner, b32 probe, Allocator* temp,
                           AssetLoadResult* out, u64 expected_typehash);

// Null when the frame does not state its content size, states more than ASSET_ZSTD_MAX_CONTENT or
// more than the allocator has left, or does not decode to exactly that size. On failure the output
// buffer is not freed (callers pass memory they reclaim as a whole).
void* asset_zstd_decompress(const void* data, u32 size, Allocator* a, u32* out_size);
void* asset_zstd_compress(const void* data, u32 size, i32 level, Allocator* a, u32* out_size);

// ---------------------------------------------------------------------------------------------
// Access, references, release, listeners and statistics

b32 asset_is_ready(AssetSystem* system, AssetHandle handle);
u32 asset_get_state(AssetSystem* system, AssetHandle handle);
void* asset_get_blob(AssetSystem* system, AssetHandle handle);
const char* asset_get_path(AssetSystem* system, AssetHandle handle);
AssetEntry* asset_get_entry(AssetSystem* system, AssetHandle handle);
u32 asset_get_version(AssetSystem* system, AssetHandle handle);

void* asset_ref_blob(AssetSystem* system, const BlobAssetRef* ref);
void* asset_ref_data(AssetSystem* system, const BlobAssetRef* ref, u32* out_size);

void asset_release(AssetSystem* system, AssetHandle handle);

u32 asset_add_release_hook(AssetSystem* system, u64 typehash, AssetReleaseFn fn, void* user);
// Removes every release hook registered with `user`, whatever its type and function; the others
// keep their order. Returns how many went.
u32 asset_remove_release_hooks(AssetSystem* system, void* user);
u32 asset_add_change_listener(AssetSystem* system, u64 typehash, AssetChangeFn fn, void* user);
void asset_remove_change_listener(AssetSystem* system, AssetChangeFn fn, void* user);

AssetStats asset_system_stats(AssetSystem* system);

// ---------------------------------------------------------------------------------------------
// Commit, dependencies, in-memory assets and replacement

void asset_resolve_deps(AssetSystem* system, u32 lane_count);
// Called with `lock` held, which it releases around the finish hook and on_ready and holds again
// on return; `entry` is not valid afterwards. Returns the entry's new state (0 when it was
// released meanwhile).
u32 asset_finish(AssetSystem* system, AssetEntry* entry, AssetHandle handle);

struct AssetBlobDependencies {
    u32 count;
    AssetHandle* handles;  // system heap
    b32 has_hook;
};
AssetBlobDependencies asset_blob_dependencies(AssetSystem* system, u64 typehash, const void* blob, u32 size);
AssetHandle asset_add_memory(AssetSystem* system, const char* path, void* blob, u32 size, const char* type_name);
void asset_replace_blob(AssetSystem* system, AssetHandle handle, void* blob, u32 size);
void asset_bump_version(AssetSystem* system, AssetHandle handle);

// ---------------------------------------------------------------------------------------------
// Internal helpers shared by the asset modules

void* asset_array_push(AssetArray* a, u32 item_size);  // the new (zeroed) last item
void asset_array_remove_swap(AssetArray* a, u32 index, u32 item_size);
Allocator* asset_heap_of(AssetSystem* system, u8 owner);
void* asset_heap_alloc(AssetSystem* system, u64 size);  // fatal when the system heap is exhausted
// Dependency lists come from blobs, so their size is bad input, never the heap's fatal assertion:
// callers measure a list before they make entries for it. With `lock` held: the system heap's room
// (less a sixteenth of the reservation kept as headroom and the share counted for the next commit),
// and what `fresh` new entries with `path_bytes` of paths (terminators included) take from it.
u64 asset_dependency_heap_room(const AssetSystem* system);
u64 asset_dependency_heap_need(const AssetSystem* system, u64 fresh, u64 path_bytes);
char* asset_heap_strdup(AssetSystem* system, const char* text);
Allocator* asset_locked_heap_init(Allocator* out, AssetLockedHeap* state);
AssetEntry* asset_entry_locked(AssetSystem* system, AssetHandle handle);  // caller holds `lock`
