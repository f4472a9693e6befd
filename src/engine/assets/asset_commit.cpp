/*
 * Commits finished loads into the entry table and settles entries that wait on dependencies.
 * asset_resolve_deps applies each lane's results: it stores the buffer, copying it out of
 * temporary memory when needed. Then it either makes the entry ready, runs its type's finish hook
 * once all dependencies are ready, or parks it on the waiting list. After that it walks the
 * waiting list until nothing changes and fails what can never finish. References to give back are
 * gathered in PendingReleases and released only after the lock is let go. Blobs added from memory
 * or replaced in place request their dependencies, and replacement tells change listeners before
 * and after the swap.
 */
#include <string.h>

#include "engine/assets/asset_system.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_thread.h"

// Relaxed order: these byte counters are only read as statistics, by asset_system_stats.
static void atomic_add(u64* v, u64 n) { __atomic_fetch_add(v, n, __ATOMIC_RELAXED); }
static void atomic_sub(u64* v, u64 n) { __atomic_fetch_sub(v, n, __ATOMIC_RELAXED); }

// type_table_get_by_hash takes a u32, so a typehash wider than 32 bits is not looked up and reads
// as unknown.
static const char* type_name_or_unknown(u64 typehash) {
    const TypeDesc* t = typehash <= 0xFFFFFFFFull ? type_table_get_by_hash((u32)typehash) : nullptr;
    return t ? t->name : "<unknown>";
}

// Caller holds the lock; a handle whose entry is gone counts as not ready.
static u32 count_ready(AssetSystem* system, const AssetHandle* handles, u32 count) {
    u32 ready = 0;
    for (u32 i = 0; i < count; ++i) {
        const AssetEntry* d = asset_entry_locked(system, handles[i]);
        if (d && d->state == ASSET_STATE_READY) ready += 1;
    }
    return ready;
}

// Handles whose references are dropped once `lock` is let go (a release takes it itself).
struct PendingReleases {
    AssetHandle* items;
    u32 count;
    u32 capacity;
};

// Grows to the larger of double the capacity and the exact need: capacity 4 holding 3, adding 6,
// needs 9, and max(8, 9) gives 9.
static void pending_add(AssetSystem* system, PendingReleases* p, const AssetHandle* handles, u32 count) {
    if (p->count + count > p->capacity) {
        u32 capacity = KX_MAX(p->capacity * 2, p->count + count);
        AssetHandle* items = (AssetHandle*)asset_heap_alloc(system, (u64)capacity * sizeof(AssetHandle));
        if (p->count) memcpy(items, p->items, (u64)p->count * sizeof(AssetHandle));
        if (p->items) allocator_free(&system->heap, p->items);
        p->items = items;
        p->capacity = capacity;
    }
    memcpy(p->items + p->count, handles, (u64)count * sizeof(AssetHandle));
    p->count += count;
}

// Runs with the lock let go because asset_release takes it; the struct is reset so it can be
// reused.
static void pending_release(AssetSystem* system, PendingReleases* p) {
    for (u32 i = 0; i < p->count; ++i) asset_release(system, p->items[i]);
    if (p->items) allocator_free(&system->heap, p->items);
    *p = PendingReleases{};
}

// Caller holds the lock, and holds it again on return. With a finish hook, the blob is what the
// hook builds from the buffer; without one it is the buffer itself. A null blob fails the entry,
// and on_ready runs only on success. The returned state is 0 when the entry no longer exists by
// the end.
u32 asset_finish(AssetSystem* system, AssetEntry* entry, AssetHandle handle) {
    const AssetTypeHooks* hooks = asset_type_hooks_find(system, entry->typehash);
    void* blob = entry->buffer;
    b32 pinned = 0;
    if (hooks && hooks->finish) {
        AssetFinishContext c = {entry->buffer,  entry->size,         entry->buffer,     entry->path,
                                entry->path_hash, entry->typehash,   entry->dependency_handles,
                                entry->dependency_count, system, &system->heap};
        // The reference held across the hook keeps the entry, its buffer and its path alive if
        // another thread releases it meanwhile.
        entry->ref_count += 1;
        pinned = 1;
        mutex_unlock(system->lock);
        blob = hooks->finish(&c);
        mutex_lock(system->lock);
        // Looked up again because the record may have moved; the pinned reference keeps it
        // present.
        entry = asset_entry_locked(system, handle);
    }
    entry->blob = blob;
    entry->state = blob ? ASSET_STATE_READY : ASSET_STATE_FAILED;
    u32 state = entry->state;
    // Copied before the unlock, since the record may move while the callback runs.
    AssetReadyFn on_ready = blob ? entry->on_ready : nullptr;
    AssetReadyInfo info = {handle, blob, entry->size, entry->user};
    if (on_ready || pinned) {
        mutex_unlock(system->lock);
        if (on_ready) on_ready(&info);
        // This may be the last reference, tearing the entry down; that is why the return value
        // checks again that the entry exists.
        if (pinned) asset_release(system, handle);
        mutex_lock(system->lock);
    }
    return asset_entry_locked(system, handle) ? state : 0;
}

// Runs under the lock for one lane result. A null entry means it was released before this commit;
// references to give back are added to stale_refs rather than released here.
static void apply_result(AssetSystem* system, const AssetLoadResult* r, PendingReleases* stale_refs) {
    AssetEntry* e = asset_entry_locked(system, r->handle);
    if (e && r->ok) {
        void* buffer = r->data;
        u8 owner = r->owner;
        // A result held in temporary memory is copied into the system heap at 16-byte alignment
        // and owned by the system heap (owner 0); a size of 0 keeps a null buffer.
        if (r->in_temp) {
            buffer = r->size ? allocator_alloc(&system->heap, r->size, 16, 1) : nullptr;
            owner = 0;
            if (r->size && !buffer) {
                LOG_ERROR("assets", "asset_resolve_deps: system heap exhausted holding % bytes for asset: %", fa_u32(r->size),
                          fa_cstr(e->path));
                e->state = ASSET_STATE_FAILED;
                if (r->has_dependencies) pending_add(system, stale_refs, r->handles, r->request_count);
                return;
            }
            if (r->size) memcpy(buffer, r->data, r->size);
        }
        e->buffer = buffer;
        e->owner = owner;
        e->size = r->size;
        e->typehash = r->typehash;
        // bytes_loaded only grows; bytes_held is also lowered by asset_release and
        // asset_replace_blob.
        atomic_add(&system->bytes_loaded, r->size);
        atomic_add(&system->bytes_held, r->size);
        if (r->has_dependencies) {
            // The load step counted room for this copy; an allocation that fails all the same fails
            // the asset rather than the program.
            AssetHandle* handles =
                (AssetHandle*)allocator_alloc(&system->heap, (u64)r->request_count * sizeof(AssetHandle), 16, 0);
            if (!handles) {
                LOG_ERROR("assets", "asset_resolve_deps: system heap exhausted holding % dependency handles for asset: %",
                          fa_u32(r->request_count), fa_cstr(e->path));
                e->state = ASSET_STATE_FAILED;
                pending_add(system, stale_refs, r->handles, r->request_count);
                return;
            }
            e->dependency_count = r->request_count;
            e->dependency_handles = handles;
            memcpy(e->dependency_handles, r->handles, (u64)r->request_count * sizeof(AssetHandle));
            // Dependencies already ready at commit count now. With 3 dependencies all ready, the
            // entry finishes at once; with 2 of 3 ready, it turns WAITING and joins the waiting
            // list.
            e->dependencies_ready = count_ready(system, e->dependency_handles, e->dependency_count);
            if (e->dependencies_ready == e->dependency_count) {
                asset_finish(system, e, r->handle);
            } else {
                e->state = ASSET_STATE_WAITING;
                *(AssetHandle*)asset_array_push(&system->waiting, sizeof(AssetHandle)) = r->handle;
            }
            return;
        }
        // The blob's offset inside the lane's data is carried over into the copy: a blob 16 bytes
        // into r->data ends up 16 bytes into buffer.
        e->blob = (u8*)buffer + ((uintptr_t)r->blob - (uintptr_t)r->data);
        e->state = ASSET_STATE_READY;
        // A result without dependencies becomes ready here directly, without going through
        // asset_finish or its type's finish hook.
        if (e->on_ready) {
            AssetReadyFn on_ready = e->on_ready;
            AssetReadyInfo info = {r->handle, e->blob, e->size, e->user};
            mutex_unlock(system->lock);
            on_ready(&info);
            mutex_lock(system->lock);
        }
        return;
    }
    // The entry fails, and data not held in temporary memory goes back to the heap of its owner.
    if (e) e->state = ASSET_STATE_FAILED;
    if (r->data && !r->in_temp) allocator_free(asset_heap_of(system, r->owner), r->data);
    // The lane took a reference for every dependency it found or created; an entry released
    // before its commit gives them back.
    if (r->has_dependencies) pending_add(system, stale_refs, r->handles, r->request_count);
}

// Idle means every queued request has been read, no lane load is running and no HTTP request is
// open; waits only turn final then.
static b32 loading_idle(const AssetSystem* system) {
    return system->queue_read == system->queue.count && system->loads_in_progress == 0 && system->http_in_flight == 0;
}

// One walk over the waiting list, from its end; true when it changed anything.
static b32 walk_waiting(AssetSystem* system) {
    b32 changed = 0;
    AssetArray* list = &system->waiting;
    for (u32 i = list->count; i-- > 0;) {
        AssetHandle h = ((AssetHandle*)list->items)[i];
        AssetEntry* e = asset_entry_locked(system, h);
        // Handles of released entries, or of entries no longer WAITING, are dropped from the list.
        if (!e || e->state != ASSET_STATE_WAITING) {
            asset_array_remove_swap(list, i, sizeof(AssetHandle));
            continue;
        }
        u32 ready = 0;
        i32 failed = -1;
        // A dependency whose entry is gone counts as neither ready nor failed, so the waiting
        // entry stays until fail_stuck.
        for (u32 d = 0; d < e->dependency_count; ++d) {
            const AssetEntry* de = asset_entry_locked(system, e->dependency_handles[d]);
            if (!de) continue;
            if (de->state == ASSET_STATE_READY) ready += 1;
            else if (de->state == ASSET_STATE_FAILED && failed < 0) failed = (i32)d;
        }
        if (failed >= 0) {
            // While loading is still running, an entry with a failed dependency stays on the list
            // unchanged.
            if (!loading_idle(system)) continue;
            const AssetEntry* de = asset_entry_locked(system, e->dependency_handles[failed]);
            LOG_ERROR("assets", "dependency failed for asset '%' (type='%', %/% deps ready): dep[%]='%' (type='%')",
                      fa_cstr(e->path), fa_cstr(type_name_or_unknown(e->typehash)), fa_u32(ready), fa_u32(e->dependency_count),
                      fa_i32(failed), fa_cstr(de ? de->path : "<missing>"),
                      fa_cstr(de ? type_name_or_unknown(de->typehash) : "<unknown>"));
            e->state = ASSET_STATE_FAILED;
            asset_array_remove_swap(list, i, sizeof(AssetHandle));
            changed = 1;
            continue;
        }
        if (ready == e->dependency_count) {
            e->dependencies_ready = ready;
            asset_array_remove_swap(list, i, sizeof(AssetHandle));
            asset_finish(system, e, h);
            changed = 1;
        }
    }
    return changed;
}

// With loading idle, an entry still waiting waits on another waiting entry, and following the
// first dependency that is not ready from any of them ends in a cycle (or at a dependency that was
// released from under it). Such entries would wait forever: they fail, and give back their
// dependency references so that the entries of the cycle can be freed.
static void fail_stuck(AssetSystem* system, PendingReleases* refs) {
    AssetArray* list = &system->waiting;
    if (list->count == 0 || !loading_idle(system)) return;
    AssetHandle at = ((AssetHandle*)list->items)[0];
    for (u32 step = 0; step <= list->count; ++step) {
        const AssetEntry* e = asset_entry_locked(system, at);
        AssetHandle next = 0;
        for (u32 d = 0; e && d < e->dependency_count; ++d) {
            const AssetEntry* de = asset_entry_locked(system, e->dependency_handles[d]);
            if (de && de->state == ASSET_STATE_WAITING) {
                next = e->dependency_handles[d];
                break;
            }
        }
        if (!next) break;
        at = next;
    }
    const AssetEntry* named = asset_entry_locked(system, at);
    LOG_ERROR("assets", "asset_resolve_deps: dependency cycle through asset '%' (type='%'); % waiting assets fail",
              fa_cstr(named ? named->path : "<missing>"), fa_cstr(named ? type_name_or_unknown(named->typehash) : "<unknown>"),
              fa_u32(list->count));
    for (u32 i = 0; i < list->count; ++i) {
        AssetEntry* e = asset_entry_locked(system, ((AssetHandle*)list->items)[i]);
        if (!e) continue;
        e->state = ASSET_STATE_FAILED;
        // The dependency list is emptied after its references are queued for release, so a later
        // asset_release of the entry does not release them a second time.
        if (e->dependency_count) pending_add(system, refs, e->dependency_handles, e->dependency_count);
        if (e->dependency_handles) allocator_free(&system->heap, e->dependency_handles);
        e->dependency_handles = nullptr;
        e->dependency_count = 0;
        e->dependencies_ready = 0;
    }
    list->count = 0;
}

// Runs the commit step under one lock. Only the first min(lane_count, system->lane_count) lanes
// are applied, yet the results of every lane are cleared afterwards.
void asset_resolve_deps(AssetSystem* system, u32 lane_count) {
    PendingReleases refs = {};
    u32 lanes = KX_MIN(lane_count, system->lane_count);
    mutex_lock(system->lock);
    for (u32 l = 0; l < lanes; ++l) {
        // Callbacks run with the lock let go; the list itself belongs to this step.
        AssetLaneResults list = system->lane_results[l];
        for (u32 i = 0; i < list.count; ++i) apply_result(system, &list.results[i], &refs);
    }
    // Repeats until a walk changes nothing, because an entry that turns ready or failed can settle
    // others that wait on it.
    while (walk_waiting(system)) {
    }
    fail_stuck(system, &refs);
    for (u32 l = 0; l < system->lane_count; ++l) system->lane_results[l] = AssetLaneResults{};
    system->commit_heap_held = 0;
    mutex_unlock(system->lock);
    // After the unlock, because each release takes the lock itself.
    pending_release(system, &refs);
}

// ---------------------------------------------------------------------------------------------
// Blobs that enter from memory

// Whether the handles and the entries that requesting the list may make fit the system heap; a
// list that does not is logged and none of it is requested.
static b32 blob_dependencies_fit(AssetSystem* system, u64 typehash, const AssetDependencyList* list) {
    u64 path_bytes = 0;
    for (u32 i = 0; i < list->count; ++i) {
        // Resolving and mapping may lengthen a path: "cooked/", a changed extension.
        path_bytes += (u64)cstr_len(list->items[i].path ? list->items[i].path : "") + 1 + 64;
    }
    mutex_lock(system->lock);
    // Each path is counted as its length plus a terminator plus 64 bytes of slack, so "tex/a.png"
    // counts 74; on top come the handle array and 64 more bytes.
    u64 need = asset_dependency_heap_need(system, list->count, path_bytes) + (u64)list->count * sizeof(AssetHandle) + 64;
    u64 room = asset_dependency_heap_room(system);
    mutex_unlock(system->lock);
    if (need <= room) return 1;
    LOG_ERROR("assets",
              "asset_blob_dependencies: % dependencies of a '%' blob do not fit the system heap (% bytes needed, % free); "
              "none is requested",
              fa_u32(list->count), fa_cstr(type_name_or_unknown(typehash)), fa_u64(need), fa_u64(room));
    return 0;
}

// has_hook is set whenever the type lists dependencies, even when the list is empty or does not
// fit, which tells asset_replace_blob to swap the old list. Each dependency is requested through
// asset_load_ex into a handle array on the system heap; the list itself lives in thread scratch
// only for this call.
AssetBlobDependencies asset_blob_dependencies(AssetSystem* system, u64 typehash, const void* blob, u32 size) {
    AssetBlobDependencies out = {};
    const AssetTypeHooks* hooks = asset_type_hooks_find(system, typehash);
    if (!hooks || !hooks->list_dependencies) return out;
    out.has_hook = 1;
    TempScope scope;
    Arena* arena = tctx_scratch(nullptr);
    temp_begin(&scope, arena);
    Allocator temp;
    allocator_from_arena(&temp, arena);
    AssetDependencyList list = {};
    hooks->list_dependencies(&list, blob, size, 0, &temp);
    // A list that does not fit requests nothing, and the blob then carries no dependencies.
    if (list.count && !blob_dependencies_fit(system, typehash, &list)) list.count = 0;
    if (list.count) {
        out.handles = (AssetHandle*)asset_heap_alloc(system, (u64)list.count * sizeof(AssetHandle));
        for (u32 i = 0; i < list.count; ++i) {
            AssetLoadDesc d = {list.items[i].path, nullptr, nullptr, nullptr};
            out.handles[i] = asset_load_ex(system, d, list.items[i].raw);
        }
        out.count = list.count;
    }
    temp_end(&scope);
    return out;
}

// Takes ownership of blob: a refused path frees it, and an already mapped path hands it to
// asset_replace_blob. A new path gets a READY entry with one reference. Dependencies are requested
// with the lock let go, and the lock is taken again to add the entry.
AssetHandle asset_add_memory(AssetSystem* system, const char* path, void* blob, u32 size, const char* type_name) {
    if (!asset_path_is_safe(path)) {
        LOG_ERROR("assets", "asset_add_memory: refused path: %", fa_cstr(path ? path : "<null>"));
        if (blob) allocator_free(&system->heap, blob);
        return 0;
    }
    char* stored = asset_stored_path(system, path);
    u32 hash = fnv1a32_cstr(stored);
    AssetRequest request = {stored, hash, 0, 0, 0, 0};
    mutex_lock(system->lock);
    AssetHandle found = asset_path_map_find(system, &request);
    if (found) {
        // This reference is the caller's; asset_replace_blob takes and drops its own pin.
        asset_entry_locked(system, found)->ref_count += 1;
        mutex_unlock(system->lock);
        allocator_free(&system->heap, stored);
        asset_replace_blob(system, found, blob, size);
        return found;
    }
    mutex_unlock(system->lock);

    u64 typehash = type_name ? fnv1a32_cstr(type_name) : 0;
    AssetBlobDependencies deps = asset_blob_dependencies(system, typehash, blob, size);
    mutex_lock(system->lock);
    AssetEntry e = {};
    e.state = ASSET_STATE_READY;
    e.path = stored;
    e.path_hash = hash;
    e.blob = blob;
    e.buffer = blob;
    e.size = size;
    e.typehash = typehash;
    e.dependency_count = deps.count;
    e.dependency_handles = deps.handles;
    // Dependencies not yet ready are only counted; the entry is READY at once and never joins the
    // waiting list.
    e.dependencies_ready = count_ready(system, deps.handles, deps.count);
    e.ref_count = 1;
    atomic_add(&system->bytes_held, size);
    AssetHandle h = handle_array_add(&system->entries, &e);
    asset_path_map_insert(system, hash, h);
    mutex_unlock(system->lock);
    return h;
}

// Listeners match on typehash and run in array order without the lock; phase 0 comes before a blob
// swap and phase 1 after it.
static void tell_listeners(AssetSystem* system, u64 typehash, AssetHandle handle, u32 phase) {
    const AssetChangeListener* items = (const AssetChangeListener*)system->change_listeners.items;
    for (u32 i = 0; i < system->change_listeners.count; ++i) {
        if (items[i].typehash == typehash) items[i].fn(system, handle, phase, items[i].user);
    }
}

// Takes ownership of blob; a missing entry frees it at once. Raw entries do not get dependencies
// requested. The old buffer is freed only when it differs from the new one.
void asset_replace_blob(AssetSystem* system, AssetHandle handle, void* blob, u32 size) {
    mutex_lock(system->lock);
    AssetEntry* e = asset_entry_locked(system, handle);
    if (!e) {
        if (blob) allocator_free(&system->heap, blob);
        mutex_unlock(system->lock);
        return;
    }
    b32 raw = e->raw;
    u64 typehash = e->typehash;
    // Held until the end, so that the entry outlives a release made by a listener or another
    // thread while the lock is let go.
    e->ref_count += 1;
    mutex_unlock(system->lock);

    tell_listeners(system, typehash, handle, 0);
    AssetBlobDependencies deps = {};
    if (!raw) deps = asset_blob_dependencies(system, typehash, blob, size);

    mutex_lock(system->lock);
    // Looked up again because the record may have moved; the pin keeps it present.
    e = asset_entry_locked(system, handle);
    if (e->buffer != blob) {
        if (e->buffer) allocator_free(asset_heap_of(system, e->owner), e->buffer);
        // The new buffer is treated as coming from the system heap, so the owner goes back to 0.
        e->owner = 0;
    }
    // The held total swaps the old size for the new one: replacing 100 bytes with 150 adds 50.
    if (e->buffer) atomic_sub(&system->bytes_held, e->size);
    atomic_add(&system->bytes_held, size);
    e->version += 1;
    e->size = size;
    e->buffer = blob;
    e->blob = blob;
    system->change_count += 1;
    u32 old_count = 0;
    AssetHandle* old_handles = nullptr;
    // Without a list hook the old dependency list stays as it was.
    if (deps.has_hook) {
        old_count = e->dependency_count;
        old_handles = e->dependency_handles;
        e->dependency_count = deps.count;
        e->dependency_handles = deps.handles;
        e->dependencies_ready = count_ready(system, deps.handles, deps.count);
    }
    mutex_unlock(system->lock);

    tell_listeners(system, typehash, handle, 1);
    // The old references are released only after the new ones were requested, so a dependency on
    // both lists keeps a reference throughout and is not torn down in between.
    for (u32 i = 0; i < old_count; ++i) asset_release(system, old_handles[i]);
    if (old_handles) allocator_free(&system->heap, old_handles);
    // Drops the pin; if the caller's references are gone by now, this tears the entry down.
    asset_release(system, handle);
}

// Raises the version and the system-wide change count without a new blob; no listener is told.
void asset_bump_version(AssetSystem* system, AssetHandle handle) {
    if ((handle >> 32) == 0) return;
    mutex_lock(system->lock);
    AssetEntry* e = asset_entry_locked(system, handle);
    if (e) {
        e->version += 1;
        system->change_count += 1;
    }
    mutex_unlock(system->lock);
}
