/*
 * Answers per-handle queries on asset entries, resolves blob references to the blobs or raw
 * buffers of their target entries, drops references, and keeps the release hooks and change
 * listeners. Every lookup runs under `system->lock` and copies out the fields it needs before
 * letting the lock go. When a release drops the last reference, it first unmaps the path. It then
 * runs the type's release hooks and releases the dependencies with the lock let go, and only then
 * relocks to free the buffer, the path and the dependency list. Hooks and listeners live in plain
 * arrays that these functions change without taking `lock`.
 */
#include <string.h>

#include "engine/assets/asset_system.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_thread.h"

// ---------------------------------------------------------------------------------------------
// Queries by handle. Each takes `lock` for its one lookup: the entry table moves its records when
// it grows and when an entry is released, which other lanes may do at any time.

static b32 handle_is_none(AssetHandle h) { return (h >> 32) == 0; }

// asset_get_state gives 0 for a none handle and for a missing entry, and 0 is never READY, so both
// cases read as not ready.
b32 asset_is_ready(AssetSystem* system, AssetHandle handle) { return asset_get_state(system, handle) == ASSET_STATE_READY; }

// The state is read under the lock but may change as soon as the lock is let go, so the result is
// only a snapshot.
u32 asset_get_state(AssetSystem* system, AssetHandle handle) {
    if (handle_is_none(handle)) return 0;
    mutex_lock(system->lock);
    const AssetEntry* e = asset_entry_locked(system, handle);
    u32 state = e ? e->state : 0;
    mutex_unlock(system->lock);
    return state;
}

// Null unless the entry exists and is READY, so a loading, waiting or failed entry never hands out
// its buffer.
void* asset_get_blob(AssetSystem* system, AssetHandle handle) {
    if (handle_is_none(handle)) return nullptr;
    mutex_lock(system->lock);
    const AssetEntry* e = asset_entry_locked(system, handle);
    void* blob = e && e->state == ASSET_STATE_READY ? e->blob : nullptr;
    mutex_unlock(system->lock);
    return blob;
}

// The pointer is returned after the lock is let go; asset_release frees the path when the last
// reference drops, so it stays usable only while the caller holds a reference.
const char* asset_get_path(AssetSystem* system, AssetHandle handle) {
    if (handle_is_none(handle)) return nullptr;
    mutex_lock(system->lock);
    const AssetEntry* e = asset_entry_locked(system, handle);
    const char* path = e ? e->path : nullptr;
    mutex_unlock(system->lock);
    return path;
}

// Unlike the other queries this hands out the record itself, found under the lock but used by the
// caller after the lock is let go.
AssetEntry* asset_get_entry(AssetSystem* system, AssetHandle handle) {
    if (handle_is_none(handle)) return nullptr;
    mutex_lock(system->lock);
    AssetEntry* e = asset_entry_locked(system, handle);
    mutex_unlock(system->lock);
    return e;
}

// The version rises by one on each asset_replace_blob and asset_bump_version; a none handle or
// missing entry gives 0.
u32 asset_get_version(AssetSystem* system, AssetHandle handle) {
    if (handle_is_none(handle)) return 0;
    mutex_lock(system->lock);
    const AssetEntry* e = asset_entry_locked(system, handle);
    u32 version = e ? e->version : 0;
    mutex_unlock(system->lock);
    return version;
}

// ---------------------------------------------------------------------------------------------
// References from blobs

struct RefTarget {
    // Set whenever the entry exists, even when its blob or buffer is still null, so callers can
    // tell a missing entry from an unready one.
    b32 found;
    void* blob;
    void* buffer;
    u32 size;
};

// Copies the entry's fields in one locked step; a missing entry gives the all-zero target with
// found 0.
static RefTarget ref_target_locked(AssetSystem* system, AssetHandle handle) {
    RefTarget t = {};
    mutex_lock(system->lock);
    const AssetEntry* e = asset_entry_locked(system, handle);
    if (e) t = RefTarget{1, e->blob, e->buffer, e->size};
    mutex_unlock(system->lock);
    return t;
}

// The ready entry a reference's path names, found with the path rules of lookups.
static RefTarget ref_target_by_path(AssetSystem* system, const BlobAssetRef* ref) {
    // The blob string is a pointer and a length, so it is copied into thread scratch memory before
    // the lookup; that copy is dropped at temp_end, and the handle found is looked up again under
    // the lock.
    String path = blob_string_get(&ref->path);
    TempScope scope;
    Arena* arena = tctx_scratch(nullptr);
    temp_begin(&scope, arena);
    Allocator temp;
    allocator_from_arena(&temp, arena);
    AssetHandle h = asset_find_by_path(system, str_dup_len(&temp, path.value, path.len), &temp);
    temp_end(&scope);
    return h ? ref_target_locked(system, h) : RefTarget{};
}

// A handle stored in the reference wins; a reference without one falls back to a lookup by its
// path. Both routes assert that the entry exists and that its blob is non-null, and the blob is
// only non-null once the entry has been finished.
void* asset_ref_blob(AssetSystem* system, const BlobAssetRef* ref) {
    String path = blob_string_get(&ref->path);
    if (!handle_is_none(ref->handle)) {
        RefTarget t = ref_target_locked(system, ref->handle);
        KX_ASSERTF(t.found, "assert triggered: blob asset handle pointed to a invalid entry: %", fa_str(path.value, path.len));
        KX_ASSERTF(t.blob,
                   "assert triggered: blob asset handle has invalid data, make sure asset_is_ready is true before calling "
                   "this function: %",
                   fa_str(path.value, path.len));
        return t.blob;
    }
    RefTarget t = ref_target_by_path(system, ref);
    KX_ASSERTF(t.found, "assert triggered: could not find asset entry for blob path: %", fa_str(path.value, path.len));
    KX_ASSERTF(t.blob,
               "assert triggered: blob asset handle has invalid data, make sure asset_isready is true before calling this "
               "function: %",
               fa_str(path.value, path.len));
    return t.blob;
}

// Returns the whole loaded buffer and its size rather than the blob. A path lookup that finds
// nothing returns null with size 0 instead of asserting, while a stored handle that finds nothing
// still asserts.
void* asset_ref_data(AssetSystem* system, const BlobAssetRef* ref, u32* out_size) {
    // Zeroed first so that every return, including the null one, leaves the size defined.
    if (out_size) *out_size = 0;
    if (!handle_is_none(ref->handle)) {
        RefTarget t = ref_target_locked(system, ref->handle);
        KX_ASSERTF(t.found, "assert triggered: BlobAssetRef handle invalid");
        if (out_size) *out_size = t.size;
        return t.buffer;
    }
    RefTarget t = ref_target_by_path(system, ref);
    if (!t.found) return nullptr;
    if (out_size) *out_size = t.size;
    return t.buffer;
}

// ---------------------------------------------------------------------------------------------
// Release

void asset_release(AssetSystem* system, AssetHandle handle) {
    if (handle_is_none(handle)) return;
    mutex_lock(system->lock);
    AssetEntry* e = asset_entry_locked(system, handle);
    // ref_count 0 marks an entry already being torn down (see below), so a repeated or nested
    // release of it returns here.
    if (!e || e->ref_count == 0) {
        mutex_unlock(system->lock);
        return;
    }
    if (e->ref_count > 1) {
        e->ref_count -= 1;
        mutex_unlock(system->lock);
        return;
    }
    // Raw entries are mapped under the path hash XORed with ASSET_RAW_KEY_SALT, so removal uses
    // the same key; from here on a lookup by path no longer finds this entry.
    asset_path_map_remove(system, e->path_hash ^ (e->raw ? ASSET_RAW_KEY_SALT : 0u), handle);
    // Copied before the unlock because the record may move once the lock is let go.
    u64 typehash = e->typehash;
    u32 dependency_count = e->dependency_count;
    AssetHandle* dependencies = e->dependency_handles;
    e->ref_count = 0;
    mutex_unlock(system->lock);

    // Hooks run without the lock, so they may call back into the system; the entry is still
    // present, with ref_count 0.
    const AssetReleaseHook* hooks = (const AssetReleaseHook*)system->release_hooks.items;
    for (u32 i = 0; i < system->release_hooks.count; ++i) {
        if (hooks[i].typehash == typehash) hooks[i].fn(system, handle, hooks[i].user);
    }
    // Gives back the reference taken when each dependency was requested; recursion goes as deep as
    // the dependency chain.
    for (u32 i = 0; i < dependency_count; ++i) asset_release(system, dependencies[i]);

    mutex_lock(system->lock);
    // Looked up again because the record may have moved while the lock was let go.
    e = asset_entry_locked(system, handle);
    if (e) {
        if (e->dependency_handles) allocator_free(&system->heap, e->dependency_handles);
        if (e->buffer) {
            // The buffer goes back to the heap of its recorded owner, which need not be the system
            // heap.
            allocator_free(asset_heap_of(system, e->owner), e->buffer);
            __atomic_fetch_sub(&system->bytes_held, (u64)e->size, __ATOMIC_RELAXED);
        }
        allocator_free(&system->heap, e->path);
        handle_array_remove(&system->entries, handle);
    }
    mutex_unlock(system->lock);
}

// ---------------------------------------------------------------------------------------------
// Hooks, listeners and statistics

u32 asset_add_release_hook(AssetSystem* system, u64 typehash, AssetReleaseFn fn, void* user) {
    // Returns the hook's index, which shifts when asset_remove_release_hooks compacts the array;
    // asset_release calls the matching hooks in array order.
    AssetReleaseHook* h = (AssetReleaseHook*)asset_array_push(&system->release_hooks, sizeof(AssetReleaseHook));
    *h = AssetReleaseHook{typehash, fn, user};
    return system->release_hooks.count - 1;
}

// Removes every hook registered with this user pointer and keeps the rest in their order; returns
// how many were removed.
u32 asset_remove_release_hooks(AssetSystem* system, void* user) {
    AssetReleaseHook* hooks = (AssetReleaseHook*)system->release_hooks.items;
    u32 kept = 0;
    for (u32 i = 0; i < system->release_hooks.count; ++i)
        if (hooks[i].user != user) hooks[kept++] = hooks[i];
    const u32 removed = system->release_hooks.count - kept;
    system->release_hooks.count = kept;
    return removed;
}

// The returned index can change when another listener is removed by swapping.
u32 asset_add_change_listener(AssetSystem* system, u64 typehash, AssetChangeFn fn, void* user) {
    AssetChangeListener* l = (AssetChangeListener*)asset_array_push(&system->change_listeners, sizeof(AssetChangeListener));
    *l = AssetChangeListener{typehash, fn, user};
    return system->change_listeners.count - 1;
}

// Removes only the first listener matching both fn and user; the last listener moves into its
// slot, so order is not kept.
void asset_remove_change_listener(AssetSystem* system, AssetChangeFn fn, void* user) {
    const AssetChangeListener* items = (const AssetChangeListener*)system->change_listeners.items;
    for (u32 i = 0; i < system->change_listeners.count; ++i) {
        if (items[i].fn == fn && items[i].user == user) {
            asset_array_remove_swap(&system->change_listeners, i, sizeof(AssetChangeListener));
            return;
        }
    }
}

// The in-flight count adds open HTTP requests, loads running on lanes, and queued requests not yet
// read, all read under one lock so they agree. The byte counters are atomics and are read without
// it.
AssetStats asset_system_stats(AssetSystem* system) {
    AssetStats s = {};
    mutex_lock(system->lock);
    s.loads_in_flight = (u32)(system->http_in_flight + system->loads_in_progress + (i32)(system->queue.count - system->queue_read));
    mutex_unlock(system->lock);
    s.bytes_loaded = __atomic_load_n(&system->bytes_loaded, __ATOMIC_RELAXED);
    s.bytes_held = __atomic_load_n(&system->bytes_held, __ATOMIC_RELAXED);
    return s;
}
