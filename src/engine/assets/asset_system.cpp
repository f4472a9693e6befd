/*
 * Runs the asset system's shared state. That state is a mutex-guarded TLSF heap for the system and
 * one for each lane, growable arrays of registered hooks, queues and catalog extras, an
 * open-addressing map from path hash to entry handle, and a hash index over the cooked catalog
 * that is built once the catalog blob is available. A requested path first goes through
 * asset_resolve_path, which picks a cooked/ or assets/ location or the HTTP layout. It then goes
 * through asset_map_path, which applies extension hooks, before it is hashed and looked up. The
 * system heap's lock is the same mutex as system->lock. Here asset_entry_locked and
 * asset_path_map_find are called only while that lock is held. asset_system_create must run first:
 * it places the system inside its own heap, registers the built-in hooks and requests catalog.kxa
 * through asset_load.
 */
#include "engine/assets/asset_system.h"

#include <string.h>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_cook.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_thread.h"

// ---------------------------------------------------------------------------------------------
// Heaps behind locks

static void* locked_alloc(void* user, u64 size, u64 align, b32 zero) {
    // Each TLSF call is wrapped in the heap's mutex, so several threads can share one TLSF
    // instance through a plain Allocator.
    AssetLockedHeap* h = (AssetLockedHeap*)user;
    mutex_lock(h->lock);
    void* p = tlsf_alloc(h->tlsf, size, align, zero);
    mutex_unlock(h->lock);
    return p;
}
static void* locked_realloc(void* user, void* ptr, u64 size, b32 zero) {
    AssetLockedHeap* h = (AssetLockedHeap*)user;
    mutex_lock(h->lock);
    void* p = tlsf_realloc(h->tlsf, ptr, size, zero);
    mutex_unlock(h->lock);
    return p;
}
static void locked_free(void* user, void* ptr) {
    AssetLockedHeap* h = (AssetLockedHeap*)user;
    mutex_lock(h->lock);
    tlsf_free(h->tlsf, ptr);
    mutex_unlock(h->lock);
}
// Reset reports nothing freed and destroy does nothing, so these heaps are never torn down through
// the Allocator interface.
static u64 locked_reset(void*) { return 0; }
static void locked_destroy(void*) {}
static u64 locked_query(void* user, u32 which) {
    AssetLockedHeap* h = (AssetLockedHeap*)user;
    // Wraps the raw TLSF in an Allocator only to reuse its statistics functions; `which` selects 0
    // capacity, 1 used and any other value remaining.
    Allocator inner;
    allocator_from_tlsf(&inner, h->tlsf);
    mutex_lock(h->lock);
    u64 v = which == 0 ? inner.capacity(inner.user) : which == 1 ? inner.used(inner.user) : inner.remaining(inner.user);
    mutex_unlock(h->lock);
    return v;
}
static u64 locked_capacity(void* user) { return locked_query(user, 0); }
static u64 locked_used(void* user) { return locked_query(user, 1); }
static u64 locked_remaining(void* user) { return locked_query(user, 2); }

// out->user points at state, so state must stay alive as long as the Allocator is used; here both
// live inside AssetSystem or its lanes.
Allocator* asset_locked_heap_init(Allocator* out, AssetLockedHeap* state) {
    out->alloc = locked_alloc;
    out->realloc = locked_realloc;
    out->reset = locked_reset;
    out->destroy = locked_destroy;
    out->free = locked_free;
    out->capacity = locked_capacity;
    out->used = locked_used;
    out->remaining = locked_remaining;
    out->user = state;
    return out;
}

// Owner 0, or any owner past lane_count, falls back to the system heap; owner n selects lane n-1.
// With 4 lanes, owner 3 gives lanes[2] and owner 5 gives the system heap.
Allocator* asset_heap_of(AssetSystem* system, u8 owner) {
    if (owner == 0 || owner > system->lane_count) return &system->heap;
    return &system->lanes[owner - 1].heap;
}

void* asset_heap_alloc(AssetSystem* system, u64 size) {
    // Memory is zeroed and 16-byte aligned, and exhaustion asserts instead of returning null, so
    // callers do not check the result.
    void* p = allocator_alloc(&system->heap, size, 16, 1);
    KX_ASSERTF(p, "assert triggered: asset system: system heap exhausted (heap_reserve %)",
               fa_u64(system->heap_state.tlsf->reserved));
    return p;
}

char* asset_heap_strdup(AssetSystem* system, const char* text) {
    // The copy comes zero-filled, so the terminator is already in place; an empty string yields a
    // single zero byte.
    u32 len = cstr_len(text);
    char* copy = (char*)asset_heap_alloc(system, (u64)len + 1);
    if (len) memcpy(copy, text, len);
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Growable arrays

static void array_init(AssetArray* a, u32 capacity, u32 item_size, AssetSystem* system) {
    // A max of 0 means the array may grow without a limit.
    a->capacity = capacity;
    a->count = 0;
    a->max = 0;
    a->allocator = &system->heap;
    // The heap is recorded in the array so that later growth in asset_array_push reallocates from
    // the same place.
    a->items = asset_heap_alloc(system, (u64)capacity * item_size);
}

void* asset_array_push(AssetArray* a, u32 item_size) {
    if (a->count + 1 > a->capacity) {
        // Capacity doubles from 8, or from the current size, until count+1 fits, and is then
        // clamped to max when max is set. For example, capacity 16 with count 16 grows to 32, and
        // if max is 20 it grows to 20 instead.
        u32 capacity = a->capacity ? a->capacity * 2 : 8;
        while (capacity < a->count + 1) capacity *= 2;
        if (a->max && capacity > a->max) capacity = a->max;
        // If the clamp to max leaves no room for one more item, the push asserts rather than
        // overrunning the buffer.
        KX_ASSERTF(capacity >= a->count + 1, "assert triggered: asset array full (maximum %)", fa_u32(a->max));
        u64 bytes = (u64)capacity * item_size;
        void* items = a->items ? allocator_realloc(a->allocator, a->items, bytes, 1) : allocator_alloc(a->allocator, bytes, 16, 1);
        KX_ASSERTF(items, "assert triggered: asset system: system heap exhausted growing an array to % items", fa_u32(capacity));
        a->items = items;
        a->capacity = capacity;
    }
    u8* item = (u8*)a->items + (u64)a->count * item_size;
    // The new slot is cleared explicitly because asset_array_remove_swap leaves the old bytes of
    // removed items beyond count.
    memset(item, 0, item_size);
    a->count += 1;
    return item;
}

// Item order is not kept: the last item moves into the removed index. Callers must pass index <
// count.
void asset_array_remove_swap(AssetArray* a, u32 index, u32 item_size) {
    u32 last = a->count - 1;
    if (index != last) memcpy((u8*)a->items + (u64)index * item_size, (u8*)a->items + (u64)last * item_size, item_size);
    a->count = last;
}

// ---------------------------------------------------------------------------------------------
// Creation

// Code that the engine runs arrives through this base, so it must come over verified TLS; plain
// HTTP is allowed only to this machine (development servers and tests).
static b32 http_host_is_loopback(String host) {
    if (str_equal(host, String{"localhost", 9}) || str_equal(host, String{"[::1]", 5})) return 1;
    u32 parts = 0, value = 0, digits = 0, first = 0;
    // Running one step past the end with a virtual '.' closes the final group through the same
    // branch as the real dots.
    for (u32 i = 0; i <= host.len; ++i) {
        char c = i < host.len ? host.value[i] : '.';
        if (c >= '0' && c <= '9') {
            value = value * 10 + (u32)(c - '0');
            if (++digits > 3 || value > 255) return 0;
        } else if (c == '.') {
            if (digits == 0) return 0;
            if (parts == 0) first = value;
            parts++;
            value = 0;
            digits = 0;
        } else {
            return 0;
        }
    }
    return parts == 4 && first == 127;
}

// https and wss bases are accepted for any host. http and ws are accepted only when the host is a
// loopback name or address, and every other scheme is rejected.
static b32 http_base_allowed(const char* base) {
    String b = str_from_cstr(base);
    if (str_starts_with(b, String{"https://", 8}) || str_starts_with(b, String{"wss://", 6})) return 1;
    u32 skip = str_starts_with(b, String{"http://", 7}) ? 7 : str_starts_with(b, String{"ws://", 5}) ? 5 : 0;
    if (skip == 0) return 0;
    String host = {b.value + skip, 0};
    if (skip < b.len && b.value[skip] == '[') {
        while (skip + host.len < b.len && b.value[skip + host.len] != ']') host.len++;
        if (skip + host.len < b.len) host.len++;
    } else {
        while (skip + host.len < b.len && !strchr(":/?#", b.value[skip + host.len])) host.len++;
    }
    return http_host_is_loopback(host);
}

// The extension tables are static because asset_register_cook_hooks stores the string pointers
// rather than copies.
static void register_path_hooks(AssetSystem* s) {
    static const char* const text_ext[] = {".kxt"};
    static const char* const model_ext[] = {".glb", ".vrm", ".gltf"};
    static const char* const file_ext[] = {".hdr", ".png", ".jpg", ".wav", ".ttf", ".otf"};
    for (const char* e : text_ext) asset_register_cook_hooks(s, e, asset_cook_path_text);
    for (const char* e : model_ext) asset_register_cook_hooks(s, e, asset_cook_path_model);
    for (const char* e : file_ext) asset_register_cook_hooks(s, e, asset_cook_path_file);
}

AssetSystem* asset_system_create(const AssetSystemInitDesc* desc) {
    // A null desc means all defaults: 64 MB system reserve, 256 MB reserve per lane and 4 MB
    // commit. The lane count comes from the calling thread's context and is at least 1.
    AssetSystemInitDesc d = desc ? *desc : AssetSystemInitDesc{};
    u64 heap_reserve = d.heap_reserve ? d.heap_reserve : KX_MB(64);
    u64 lane_heap_reserve = d.lane_heap_reserve ? d.lane_heap_reserve : KX_MB(256);
    u64 heap_commit = d.heap_commit ? d.heap_commit : KX_MB(4);
    ThreadContext* context = tctx_get();
    u32 lane_count = context ? context->lane_count : 1;
    if (lane_count == 0) lane_count = 1;
    KX_ASSERTF(lane_count <= ASSET_LANES_MAX, "assert triggered: asset system: % lanes, at most 254", fa_u32(lane_count));

    TlsfAllocator* tlsf = tlsf_create_tagged(heap_reserve, heap_commit, __FILE__, __LINE__);
    // The AssetSystem struct is carved directly from its own TLSF before the lock exists, so it
    // lives for as long as that heap does.
    AssetSystem* s = (AssetSystem*)tlsf_alloc(tlsf, sizeof(AssetSystem), 16, 1);
    KX_ASSERTF(s, "assert triggered: asset system: heap_reserve % cannot hold the system", fa_u64(heap_reserve));
    s->lock = mutex_create();
    // The system heap is guarded by system->lock itself, so heap allocation and map lookups take
    // the same mutex.
    s->heap_state = AssetLockedHeap{tlsf, s->lock};
    asset_locked_heap_init(&s->heap, &s->heap_state);

    handle_array_init(&s->entries, ASSET_ENTRIES_INITIAL, 0, &s->heap);
    array_init(&s->type_hooks, 16, sizeof(AssetTypeHooks), s);
    array_init(&s->type_checks, 4, sizeof(AssetTypeCheck), s);
    array_init(&s->source_cooks, 4, sizeof(AssetSourceCook), s);
    array_init(&s->release_hooks, 8, sizeof(AssetReleaseHook), s);
    array_init(&s->change_listeners, 8, sizeof(AssetChangeListener), s);
    array_init(&s->path_hooks, 32, sizeof(AssetPathHook), s);
    array_init(&s->queue, 256, sizeof(AssetHandle), s);
    array_init(&s->waiting, 256, sizeof(AssetHandle), s);
    array_init(&s->catalog_extra, 8, sizeof(AssetCatalogExtra), s);
    // The mask form requires ASSET_MAP_INITIAL_SLOTS to be a power of two. The slots come zeroed,
    // and zeroed slots count as empty.
    s->map_mask = ASSET_MAP_INITIAL_SLOTS - 1;
    s->map_slots = (AssetMapSlot*)asset_heap_alloc(s, (u64)ASSET_MAP_INITIAL_SLOTS * sizeof(AssetMapSlot));

    // A rejected base is logged and http_base stays null, so paths resolve for local files;
    // http_always is taken only along with an accepted base.
    if (d.http_base && d.http_base[0]) {
        if (http_base_allowed(d.http_base)) {
            s->http_base = asset_heap_strdup(s, d.http_base);
            s->http_always = d.http_always;
        } else {
            LOG_ERROR("assets", "asset_system_create: http_base must be https (plain http only to a loopback address): %",
                      fa_cstr(d.http_base));
        }
    }

    s->lane_count = lane_count;
    // Total in-flight loads are capped at the smaller of half the OS async I/O limit and
    // ASSET_LOADS_LIMIT. With 8 lanes, 16 per lane and a limit of 64, each lane gets 8. If the
    // limit is below lane_count, the result is 0 and is raised to 1.
    u32 per_lane = d.loads_per_lane ? d.loads_per_lane : (u32)ASSET_LOADS_PER_LANE_DEFAULT;
    u32 limit = KX_MIN(os_async_io_limit() / 2, (u32)ASSET_LOADS_LIMIT);
    if ((u64)lane_count * per_lane > limit) per_lane = limit / lane_count;
    s->loads_per_lane = per_lane ? per_lane : 1;
    s->lanes = (AssetLaneState*)asset_heap_alloc(s, (u64)lane_count * sizeof(AssetLaneState));
    s->lane_results = (AssetLaneResults*)asset_heap_alloc(s, (u64)lane_count * sizeof(AssetLaneResults));
    for (u32 i = 0; i < lane_count; ++i) {
        AssetLaneState* lane = &s->lanes[i];
        // Each lane gets its own TLSF and mutex, so lane allocations contend neither with each
        // other nor with system->lock.
        lane->heap_state = AssetLockedHeap{tlsf_create_tagged(lane_heap_reserve, heap_commit, __FILE__, __LINE__), mutex_create()};
        asset_locked_heap_init(&lane->heap, &lane->heap_state);
        lane->slots = (AssetLoadSlot*)asset_heap_alloc(s, (u64)s->loads_per_lane * sizeof(AssetLoadSlot));
    }
    s->lanes_cv = cond_create();

    // Blob types are registered before the catalog load that names "AssetCatalogBlob". With
    // skip_builtin both steps are skipped, catalog stays 0 from the zeroed allocation, and
    // asset_catalog_get returns null.
    if (!d.skip_builtin) asset_register_blob_types(s);
    if (!d.skip_path_hooks) register_path_hooks(s);
    if (!d.skip_builtin) s->catalog = asset_load(s, AssetLoadDesc{"catalog.kxa", nullptr, "AssetCatalogBlob", nullptr});
    return s;
}

void asset_register_cook_hooks(AssetSystem* system, const char* extension, AssetPathFn fn) {
    // The extension pointer is stored as given and must outlive the system. For a duplicated
    // extension, asset_map_path uses the hook registered first.
    AssetPathHook* hook = (AssetPathHook*)asset_array_push(&system->path_hooks, sizeof(AssetPathHook));
    hook->extension = extension;
    hook->fn = fn;
}

// ---------------------------------------------------------------------------------------------
// Paths

static char* concat(Allocator* a, const char* prefix, String rest, const char* suffix) {
    // The buffer is not zeroed, so the terminator is written explicitly. The result belongs to
    // allocator a.
    u32 p = cstr_len(prefix), s = cstr_len(suffix);
    char* out = (char*)allocator_alloc(a, (u64)p + rest.len + s + 1, 16, 0);
    memcpy(out, prefix, p);
    if (rest.len) memcpy(out + p, rest.value, rest.len);
    if (s) memcpy(out + p + rest.len, suffix, s);
    out[p + rest.len + s] = 0;
    return out;
}

// One leading separator is dropped first. "assets/x" becomes "cooked/x" for HTTP and stays as is
// locally. "cooked/…" paths and "shaders/….glsl" pass through unchanged, and anything else is
// placed under cooked/.
char* asset_resolve_path(const char* path, b32 http, u32* probed, Allocator* a) {
    if (!path) return nullptr;
    String p = str_from_cstr(path);
    if (p.len && (p.value[0] == '/' || p.value[0] == '\\')) p = String{p.value + 1, p.len - 1};
    static const String k_assets = {"assets/", 7};
    if (str_starts_with(p, k_assets)) {
        if (http) return concat(a, "cooked/", String{p.value + 7, p.len - 7}, "");
        return concat(a, "", p, "");
    }
    if (str_starts_with(p, String{"cooked/", 7}) ||
        (str_starts_with(p, String{"shaders/", 8}) && str_ends_with(p, String{".glsl", 5}))) {
        return concat(a, "", p, "");
    }
    char* cooked = concat(a, "cooked/", p, "");
    // For HTTP every other path maps to cooked/, because there is no local disk to probe.
    if (http) return cooked;
    // A non-null probed skips the disk checks and flags that they were skipped, letting
    // asset_find_by_path try a cheap map lookup first.
    if (probed) {
        *probed = 1;
        return cooked;
    }
    // The local order is cooked/ if it exists, else assets/ if it exists, else cooked/. For
    // "tex/a.png" that checks "cooked/tex/a.png" and then "assets/tex/a.png".
    if (os_file_exists(cooked)) return cooked;
    char* source = concat(a, "assets/", p, "");
    if (os_file_exists(source)) return source;
    return cooked;
}

// Only the first hook whose extension equals the path's extension decides. A null fn or a null
// mapped result keeps the input pointer, so the return value may be path itself rather than memory
// from a.
const char* asset_map_path(const AssetSystem* system, const char* path, Allocator* a) {
    if (!path) return nullptr;
    String ext = path_extension(str_from_cstr(path));
    if (ext.len == 0) return path;
    const AssetPathHook* hooks = (const AssetPathHook*)system->path_hooks.items;
    for (u32 i = 0; i < system->path_hooks.count; ++i) {
        if (!str_equal(ext, str_from_cstr(hooks[i].extension))) continue;
        if (!hooks[i].fn) return path;
        char* mapped = hooks[i].fn(path, a);
        return mapped ? mapped : path;
    }
    return path;
}

char* asset_file_path(const AssetSystem* system, const char* path, Allocator* a) {
    // A null allocator returns null instead of resolving.
    if (!path || !a) return nullptr;
    return asset_resolve_path(path, system->http_base != nullptr, nullptr, a);
}

// Unlike asset_resolve_path, this never touches the disk and keeps a leading separator, appending
// suffix. ("assets/m.glb", ".meta") gives "cooked/m.glb.meta".
char* asset_disk_path(const char* path, const char* suffix, Allocator* a) {
    String p = str_from_cstr(path);
    if (str_starts_with(p, String{"assets/", 7})) return concat(a, "cooked/", String{p.value + 7, p.len - 7}, suffix);
    return concat(a, "", p, suffix);
}

// Resolution and mapping work in scratch memory; only the final string is copied to the system
// heap, so it survives temp_end.
char* asset_stored_path(AssetSystem* system, const char* path) {
    TempScope scope;
    Arena* arena = tctx_scratch(nullptr);
    temp_begin(&scope, arena);
    Allocator temp;
    allocator_from_arena(&temp, arena);
    char* resolved = asset_resolve_path(path, system->http_base != nullptr, nullptr, &temp);
    char* stored = asset_heap_strdup(system, asset_map_path(system, resolved, &temp));
    temp_end(&scope);
    return stored;
}

static b32 is_separator(char c) { return c == '/' || c == '\\'; }

// Rejects empty paths, paths starting with two separators, control bytes, DEL, ':' and any segment
// that is exactly "..". A single leading slash and names such as "a/..b" are allowed.
b32 asset_path_is_safe(const char* path) {
    if (!path || !path[0]) return 0;
    const char* p = path;
    if (is_separator(p[0]) && is_separator(p[1])) return 0;
    for (const char* c = p; *c; ++c) {
        u8 b = (u8)*c;
        if (b < 0x20 || b == 0x7F || b == ':') return 0;
    }
    const char* segment = p;
    for (const char* c = p;; ++c) {
        if (*c == 0 || is_separator(*c)) {
            if (c - segment == 2 && segment[0] == '.' && segment[1] == '.') return 0;
            if (*c == 0) break;
            segment = c + 1;
        }
    }
    return 1;
}

// Collapses runs of separators, drops "." segments and writes '/' throughout, keeping one leading
// '/'. "./a//b/./c" becomes "a/b/c". Unsafe input, or input that leaves nothing but "/" or an
// empty string, returns null.
char* asset_path_normalize(const char* path, Allocator* a) {
    if (!asset_path_is_safe(path)) return nullptr;
    u32 len = cstr_len(path);
    char* out = (char*)allocator_alloc(a, (u64)len + 1, 16, 0);
    u32 n = 0;
    if (is_separator(path[0])) out[n++] = '/';
    const char* c = path;
    while (*c) {
        while (is_separator(*c)) ++c;
        const char* start = c;
        while (*c && !is_separator(*c)) ++c;
        u32 seg = (u32)(c - start);
        if (seg == 0 || (seg == 1 && start[0] == '.')) continue;
        // Checking the previous character keeps the kept root slash from being doubled before the
        // first segment.
        if (n > 0 && out[n - 1] != '/') out[n++] = '/';
        memcpy(out + n, start, seg);
        n += seg;
    }
    out[n] = 0;
    return n == 0 || (n == 1 && out[0] == '/') ? nullptr : out;
}

// ---------------------------------------------------------------------------------------------
// The path map

AssetEntry* asset_entry_locked(AssetSystem* system, AssetHandle handle) { return handle_array_get(&system->entries, handle); }

// A slot is empty when the upper 32 bits of its handle are zero, so zeroed memory is an empty
// table and live handles must have a nonzero upper half.
static b32 asset_system_slot_empty(const AssetMapSlot* s) { return (u32)(s->handle >> 32) == 0; }

AssetHandle asset_path_map_find(const AssetSystem* system, const AssetRequest* request) {
    // Raw requests salt the key, so raw and non-raw entries for one path hash to different chains.
    u32 key = request->path_hash ^ (request->raw ? ASSET_RAW_KEY_SALT : 0u);
    u32 mask = system->map_mask;
    // Linear probing stops only at an empty slot. It relies on asset_path_map_insert keeping the
    // table at most half full.
    for (u32 i = key & mask;; i = (i + 1) & mask) {
        const AssetMapSlot* s = &system->map_slots[i];
        if (asset_system_slot_empty(s)) return 0;
        if (s->key != key) continue;
        AssetHandle h = s->handle;
        const AssetEntry* e = handle_array_get(&system->entries, h);
        // A matching key is confirmed against the live entry's raw flag and full path, so hash
        // collisions and handles whose entries are gone fall through to the next slot.
        if (e && (e->raw != 0) == (request->raw != 0) && strcmp(e->path, request->path) == 0) return h;
    }
}

static void map_place(AssetMapSlot* slots, u32 mask, u32 key, AssetHandle handle) {
    // The caller must guarantee at least one empty slot, or this loop never ends.
    u32 i = key & mask;
    while (!asset_system_slot_empty(&slots[i])) i = (i + 1) & mask;
    slots[i].key = key;
    slots[i].handle = handle;
}

void asset_path_map_insert(AssetSystem* system, u32 key, AssetHandle handle) {
    // The table grows when slots < 2*count+2, so that after an insert count is at most half the
    // slots. With 8 slots, inserting at count 3 fits, while at count 4 the table first doubles to
    // 16.
    if (system->map_mask + 1 < 2 * system->map_count + 2) {
        u32 mask = system->map_mask * 2 + 1;
        // The new table is zeroed, and thus empty. Every entry is re-placed because its home slot
        // depends on the new mask.
        AssetMapSlot* slots = (AssetMapSlot*)asset_heap_alloc(system, ((u64)mask + 1) * sizeof(AssetMapSlot));
        for (u32 i = 0; i <= system->map_mask; ++i) {
            const AssetMapSlot* s = &system->map_slots[i];
            if (!asset_system_slot_empty(s)) map_place(slots, mask, s->key, s->handle);
        }
        allocator_free(&system->heap, system->map_slots);
        system->map_slots = slots;
        system->map_mask = mask;
    }
    map_place(system->map_slots, system->map_mask, key, handle);
    system->map_count += 1;
}

// Deletes with backward shifting instead of tombstones. The slot is found by handle along the
// key's chain, and a handle that is not present returns with map_count unchanged.
void asset_path_map_remove(AssetSystem* system, u32 key, AssetHandle handle) {
    u32 mask = system->map_mask;
    AssetMapSlot* slots = system->map_slots;
    u32 gap = key & mask;
    for (;; gap = (gap + 1) & mask) {
        if (asset_system_slot_empty(&slots[gap])) return;
        if (slots[gap].handle == handle) break;
    }
    for (u32 j = (gap + 1) & mask; !asset_system_slot_empty(&slots[j]); j = (j + 1) & mask) {
        u32 home = slots[j].key & mask;
        // An entry stays when its home lies cyclically in (gap, j]; otherwise it moves into the
        // gap. With mask 7, gap 6 and j wrapped to 1, an entry homed at 5 moves into 6, while one
        // homed at 7 or at 0 stays.
        b32 stays = gap <= j ? (home > gap && home <= j) : (home > gap || home <= j);
        if (!stays) {
            slots[gap] = slots[j];
            gap = j;
        }
    }
    // Zeroing the handle makes the final gap an empty slot again.
    slots[gap].key = 0;
    slots[gap].handle = 0;
    system->map_count -= 1;
}

// ---------------------------------------------------------------------------------------------
// Lookups by path

AssetHandle asset_find_ready(AssetSystem* system, const char* resolved_path) {
    if (!resolved_path) return 0;
    // The non-raw entry is tried first and the raw one second. An entry that exists but is not
    // READY reports 0, the same as a missing one.
    AssetRequest r = {resolved_path, fnv1a32_cstr(resolved_path), 0, 0, 0, 0};
    mutex_lock(system->lock);
    AssetHandle h = asset_path_map_find(system, &r);
    if (!h) {
        r.raw = 1;
        h = asset_path_map_find(system, &r);
    }
    const AssetEntry* e = h ? asset_entry_locked(system, h) : nullptr;
    AssetHandle ready = e && e->state == ASSET_STATE_READY ? h : 0;
    mutex_unlock(system->lock);
    return ready;
}

AssetHandle asset_find_by_path(AssetSystem* system, const char* path, Allocator* a) {
    if (!path) return 0;
    b32 http = system->http_base != nullptr;
    u32 probed = 0;
    // The first attempt resolves without disk checks. Only if that misses and probing was deferred
    // is the path resolved again with file checks, which may pick the assets/ source instead.
    char* resolved = asset_resolve_path(path, http, &probed, a);
    AssetHandle h = asset_find_ready(system, asset_map_path(system, resolved, a));
    if (h || !probed) return h;
    resolved = asset_resolve_path(path, http, nullptr, a);
    return asset_find_ready(system, asset_map_path(system, resolved, a));
}

// All intermediate strings live in the thread's scratch arena and are released before returning.
static AssetHandle find_by_path_scoped(AssetSystem* system, const char* path) {
    TempScope scope;
    Arena* arena = tctx_scratch(nullptr);
    temp_begin(&scope, arena);
    Allocator temp;
    allocator_from_arena(&temp, arena);
    AssetHandle h = asset_find_by_path(system, path, &temp);
    temp_end(&scope);
    return h;
}

AssetEntry* asset_entry_by_path(AssetSystem* system, const char* path) {
    AssetHandle h = find_by_path_scoped(system, path);
    if (!h) return nullptr;
    mutex_lock(system->lock);
    AssetEntry* e = asset_entry_locked(system, h);
    mutex_unlock(system->lock);
    return e;
}

AssetHandle asset_get_handle_by_path(AssetSystem* system, const char* path) {
    AssetHandle h = find_by_path_scoped(system, path);
    if (!h) LOG_WARN("assets", "asset_get_handle_by_path: not found: %", fa_cstr(path));
    return h;
}

void* asset_path_data(AssetSystem* system, const char* path, u32* out_size) {
    // out_size is cleared first, so every failure path reports a size of 0.
    if (out_size) *out_size = 0;
    AssetHandle h = find_by_path_scoped(system, path);
    if (!h) return nullptr;
    mutex_lock(system->lock);
    const AssetEntry* e = asset_entry_locked(system, h);
    void* data = e ? e->buffer : nullptr;
    if (e && out_size) *out_size = e->size;
    mutex_unlock(system->lock);
    return data;
}

// ---------------------------------------------------------------------------------------------
// The catalog

const AssetCatalogBlob* asset_catalog_get(AssetSystem* system) {
    // A catalog handle of 0, as after skip_builtin, yields null.
    if (!system || !system->catalog) return nullptr;
    return (const AssetCatalogBlob*)asset_get_blob(system, system->catalog);
}

// The catalog counts as ready only once its index exists, not as soon as the blob loads.
b32 asset_catalog_ready(const AssetSystem* system) { return system && system->index_built; }

static const AssetCatalogEntryBlob* catalog_entries(const AssetCatalogBlob* catalog, u32* count) {
    return BLOB_ARRAY_GET(AssetCatalogEntryBlob, &catalog->entries, count);
}

// Key 0 marks an empty index slot, so a hash of 0 is stored as 1.
static u32 catalog_key(const char* p, u32 len) {
    u32 key = fnv1a32(p, len);
    return key ? key : 1;
}

// Builds the index once and returns early while the catalog blob is unavailable, so it can be
// called repeatedly until it succeeds.
void asset_catalog_index_update(AssetSystem* system) {
    if (system->index_built) return;
    const AssetCatalogBlob* catalog = asset_catalog_get(system);
    if (!catalog) return;
    u32 n = 0;
    const AssetCatalogEntryBlob* entries = catalog_entries(catalog, &n);
    // The table size is a power of two, at least 16 and at least 2n; 20 entries give 64 slots.
    u32 size = 16;
    while (size < 2 * n) size *= 2;
    u32* keys = (u32*)asset_heap_alloc(system, (u64)size * 4);
    u32* index = (u32*)asset_heap_alloc(system, (u64)size * 4);
    for (u32 i = 0; i < n; ++i) {
        String path = blob_string_get(&entries[i].path);
        if (!path.value) continue;
        u32 key = catalog_key(path.value, path.len);
        // The zeroed key array is all empty, and a missing key means the path hashed to a nonzero
        // key was never present.
        u32 slot = key & (size - 1);
        while (keys[slot] != 0) slot = (slot + 1) & (size - 1);
        keys[slot] = key;
        index[slot] = i;
    }
    system->index_keys = keys;
    system->index_entries = index;
    system->index_mask = size - 1;
    // The flag is set last, so readers that check index_built never see a half-filled index.
    system->index_built = 1;
}

b32 asset_catalog_contains(AssetSystem* system, const char* path) {
    if (!system || !system->index_built || !path) return 0;
    const AssetCatalogBlob* catalog = asset_catalog_get(system);
    if (!catalog) return 0;
    u32 n = 0;
    const AssetCatalogEntryBlob* entries = catalog_entries(catalog, &n);
    String wanted = str_from_cstr(path);
    u32 key = catalog_key(wanted.value, wanted.len);
    // The probe compares keys first, then confirms the full path against the blob, so colliding
    // paths are told apart.
    for (u32 slot = key & system->index_mask; system->index_keys[slot] != 0; slot = (slot + 1) & system->index_mask) {
        if (system->index_keys[slot] != key) continue;
        u32 i = system->index_entries[slot];
        if (i < n && str_equal(blob_string_get(&entries[i].path), wanted)) return 1;
    }
    return 0;
}

char* asset_catalog_source_path(AssetSystem* system, const char* path, Allocator* a) {
    if (!system || !path || !path[0]) return nullptr;
    String cooked;
    KX_FORMAT_ARGS(args, fa_cstr(path));
    sb_printf_alloc(&cooked, a, "cooked/%", &args);
    // Every ".kxt" becomes ".kxa" by rewriting its last letter; "ui/main.kxt" is looked up as
    // "cooked/ui/main.kxa".
    for (char* p = (char*)cooked.value; (p = strstr(p, ".kxt")) != nullptr; p += 4) p[3] = 'a';
    const AssetCatalogExtra* extra = (const AssetCatalogExtra*)system->catalog_extra.items;
    // Runtime extras from asset_catalog_add take precedence over the blob; extras with an empty
    // source are skipped.
    for (u32 i = 0; i < system->catalog_extra.count; ++i) {
        if (extra[i].source_path[0] && str_equal(str_from_cstr(extra[i].path), cooked))
            return str_dup_len(a, extra[i].source_path, cstr_len(extra[i].source_path));
    }
    // The blob is scanned linearly, and only after the index has been built.
    const AssetCatalogBlob* catalog = system->index_built ? asset_catalog_get(system) : nullptr;
    if (!catalog) return nullptr;
    u32 n = 0;
    const AssetCatalogEntryBlob* entries = catalog_entries(catalog, &n);
    for (u32 i = 0; i < n; ++i) {
        String source = blob_string_get(&entries[i].source_path);
        if (source.len && str_equal(blob_string_get(&entries[i].path), cooked)) return str_dup_len(a, source.value, source.len);
    }
    return nullptr;
}

void asset_catalog_add(AssetSystem* system, const char* path, u64 type_id, const char* source_path) {
    const AssetCatalogExtra* extra = (const AssetCatalogExtra*)system->catalog_extra.items;
    // A path that is already present is ignored and does not bump catalog_revision.
    for (u32 i = 0; i < system->catalog_extra.count; ++i) {
        if (cstr_equal(extra[i].path, path)) return;
    }
    // Both strings are copied into the system heap, and a null source is stored as an empty
    // string, which asset_catalog_source_path skips.
    AssetCatalogExtra e = {asset_heap_strdup(system, path), type_id, asset_heap_strdup(system, source_path ? source_path : "")};
    *(AssetCatalogExtra*)asset_array_push(&system->catalog_extra, sizeof(AssetCatalogExtra)) = e;
    // catalog_revision increases once for each distinct path added.
    system->catalog_revision += 1;
}
