/*
 * Loads assets for a pool of lanes: asset_load queues an entry under the system lock, and each
 * lane's asset_system_update moves queued entries into slots, starts disk reads or HTTP fetches,
 * completes them (zstd decoding, header and reflection checks, dependency listing through type
 * hooks), then takes or creates entries for the dependencies and leaves its results in
 * system->lane_results. The entries, path map, queue and counters such as loads_in_progress,
 * http_in_flight, waiting_lanes and commit_heap_held are changed with system->lock held, while
 * reads, decoding and disk tests run outside it. Lanes with nothing to do sleep on lanes_cv and
 * wake one another when entries are created or every load has ended. Sizes that come from a blob
 * are checked against the remaining temporary or heap memory before allocating, so bad input fails
 * with a log line.
 */
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "engine/assets/model_blob.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_file_read_async.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_thread.h"

// ---------------------------------------------------------------------------------------------
// Requests

AssetHandle asset_find_or_create(AssetSystem* system, const AssetRequest* request, AssetReadyFn on_ready, void* user,
                                 b32* created) {
    // A found entry only gains a reference: this call's on_ready and user are not stored and
    // `created` is left as it was, so callers set it to zero first.
    AssetHandle found = asset_path_map_find(system, request);
    if (found) {
        asset_entry_locked(system, found)->ref_count += 1;
        return found;
    }
    // A new entry starts QUEUED with one reference, owned by the caller.
    AssetEntry e = {};
    e.state = ASSET_STATE_QUEUED;
    e.path = asset_heap_strdup(system, request->path);
    e.path_hash = request->path_hash;
    e.typehash = request->typehash;
    e.raw = request->raw;
    e.compressed = request->compressed;
    e.on_ready = on_ready;
    e.user = user;
    e.ref_count = 1;
    AssetHandle h = handle_array_add(&system->entries, &e);
    // Raw requests are inserted under the path hash xored with a salt, so a raw and a typed load
    // of one path get separate entries.
    asset_path_map_insert(system, request->path_hash ^ (request->raw ? ASSET_RAW_KEY_SALT : 0u), h);
    *(AssetHandle*)asset_array_push(&system->queue, sizeof(AssetHandle)) = h;
    if (created) *created = 1;
    return h;
}

static u32 type_compressed(const AssetSystem* system, u64 typehash) {
    // Typehash 0 (raw or untyped) looks up no hooks and gives uncompressed.
    const AssetTypeHooks* hooks = typehash ? asset_type_hooks_find(system, typehash) : nullptr;
    return hooks ? hooks->compressed : 0;
}

AssetHandle asset_load_ex(AssetSystem* system, AssetLoadDesc desc, b32 raw) {
    // The path is checked twice, as given and again after resolution and mapping, since either
    // step may produce a different path.
    if (!asset_path_is_safe(desc.path)) {
        LOG_ERROR("assets", "asset_load: refused path: %", fa_cstr(desc.path ? desc.path : "<null>"));
        return 0;
    }
    // The resolved and mapped paths live in scratch memory that temp_end drops, so a new entry
    // keeps its own copy made by asset_heap_strdup.
    TempScope scope;
    Arena* arena = tctx_scratch(nullptr);
    temp_begin(&scope, arena);
    Allocator temp;
    allocator_from_arena(&temp, arena);
    const char* path = asset_resolve_path(desc.path, system->http_base != nullptr, nullptr, &temp);
    if (!raw) path = asset_map_path(system, path, &temp);
    if (!asset_path_is_safe(path)) {
        LOG_ERROR("assets", "asset_load: refused path: % (maps to %)", fa_cstr(desc.path), fa_cstr(path ? path : "<null>"));
        temp_end(&scope);
        return 0;
    }
    // The request starts with typehash 0, uncompressed and not probed; a type name then sets the
    // typehash and the type's compression.
    AssetRequest request = {path, fnv1a32_cstr(path), raw ? 1u : 0u, 0, 0, 0};
    if (desc.type_name) {
        request.typehash = fnv1a32_cstr(desc.type_name);
        request.compressed = type_compressed(system, request.typehash);
    }

    b32 created = 0, call_now = 0;
    AssetReadyInfo info = {};
    mutex_lock(system->lock);
    AssetHandle h = asset_find_or_create(system, &request, desc.on_ready, desc.user, &created);
    // A lane waiting on the condition variable is woken to pick up the newly queued entry.
    if (created && system->waiting_lanes > 0) cond_wake_all(system->lanes_cv);
    if (desc.on_ready && !created) {
        const AssetEntry* e = asset_entry_locked(system, h);
        if (e && e->state == ASSET_STATE_READY) {
            // The ready info is copied under the lock so the callback can run after it is
            // released.
            info = AssetReadyInfo{h, e->blob, e->size, desc.user};
            call_now = 1;
        }
    }
    mutex_unlock(system->lock);
    if (call_now) desc.on_ready(&info);
    temp_end(&scope);
    return h;
}

AssetHandle asset_load(AssetSystem* system, AssetLoadDesc desc) { return asset_load_ex(system, desc, 0); }
AssetHandle asset_load_raw(AssetSystem* system, AssetLoadDesc desc) { return asset_load_ex(system, desc, 1); }

// ---------------------------------------------------------------------------------------------
// zstd

// The decoder's own allocations go through this pair: over an arena an allocation that does not
// fit gives null (the decoder then fails) instead of the arena's fatal assertion.
struct ZstdArenaRoom {
    Allocator* allocator;
    Arena* arena;
};

// 64 bytes are kept spare for alignment, and testing `left < 64` first keeps `left - 64` from
// wrapping. Example: 100 bytes left and a 40-byte request gives null, since 40 > 36.
static void* zstd_room_alloc(void* opaque, size_t size) {
    ZstdArenaRoom* r = (ZstdArenaRoom*)opaque;
    if (r->arena) {
        u64 left = arena_remaining(r->arena);
        if (left < 64 || (u64)size > left - 64) return nullptr;
    }
    return allocator_alloc(r->allocator, size, 16, 0);
}

static void zstd_room_free(void* opaque, void* ptr) {
    if (ptr) allocator_free(((ZstdArenaRoom*)opaque)->allocator, ptr);
}

// Only frames that declare their content size are accepted; the output is allocated once at that
// size.
void* asset_zstd_decompress(const void* data, u32 size, Allocator* a, u32* out_size) {
    *out_size = 0;
    if (!data || size == 0) return nullptr;
    unsigned long long content = ZSTD_getFrameContentSize(data, size);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return nullptr;
    // Over an arena the decoder context takes its room too: the output may have what is left once
    // the context (and the alignment of both blocks) is counted.
    ZstdArenaRoom room = {a, allocator_arena_of(a)};
    // Example: with 10,000 arena bytes left and a context estimate of 3,000, the limit is 6,872,
    // so a frame declaring 8,000 bytes is refused before anything is allocated.
    u64 limit = ASSET_ZSTD_MAX_CONTENT;
    if (room.arena) {
        u64 left = arena_remaining(room.arena), context = (u64)ZSTD_estimateDCtxSize() + 128;
        limit = KX_MIN(limit, left > context ? left - context : 0);
    }
    // Sizes above 32 bits are refused because out_size is a u32.
    if (content > 0xFFFFFFFFull || content > limit) {
        LOG_ERROR("assets", "asset_zstd_decompress: frame declares % bytes, at most % allowed", fa_u64(content), fa_u64(limit));
        return nullptr;
    }
    ZSTD_customMem mem = {zstd_room_alloc, zstd_room_free, &room};
    ZSTD_DCtx* dctx = ZSTD_createDCtx_advanced(mem);
    if (!dctx) {
        LOG_ERROR("assets", "asset_zstd_decompress: no room for the decoder context");
        return nullptr;
    }
    // The room is checked again once the context really exists, since the estimate may differ from
    // what it took.
    if (room.arena && content + 64 > arena_remaining(room.arena)) {
        LOG_ERROR("assets", "asset_zstd_decompress: no room for % bytes beside the decoder context", fa_u64(content));
        ZSTD_freeDCtx(dctx);
        return nullptr;
    }
    // Not zeroed: the decoder writes every byte, and a short output is thrown away below.
    void* out = allocator_alloc(a, content ? content : 1, 16, 0);
    size_t got = out ? ZSTD_decompressDCtx(dctx, out, (size_t)content, data, size) : 0;
    ZSTD_freeDCtx(dctx);
    if (!out) return nullptr;
    // The decoded length must equal the declared size, so a frame whose declaration differs from
    // its data fails.
    if (ZSTD_isError(got) || got != content) {
        allocator_free(a, out);
        return nullptr;
    }
    *out_size = (u32)content;
    return out;
}

// The output block keeps its full ZSTD_compressBound size; only out_size gives the compressed
// length.
void* asset_zstd_compress(const void* data, u32 size, i32 level, Allocator* a, u32* out_size) {
    *out_size = 0;
    size_t bound = ZSTD_compressBound(size);
    void* out = allocator_alloc(a, bound, 16, 0);
    if (!out) return nullptr;
    // The compressor allocates from `a` through the plain adapters, without the arena room checks
    // used for decoding.
    ZSTD_customMem mem = {zstd_alloc_adapter, zstd_free_adapter, a};
    ZSTD_CCtx* cctx = ZSTD_createCCtx_advanced(mem);
    if (!cctx) return nullptr;
    size_t n = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(n)) n = ZSTD_compress2(cctx, out, bound, data, size);
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) return nullptr;
    *out_size = (u32)n;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Validation

static const char* type_name_of(const AssetSystem* system, u64 typehash, char* buffer, u32 size) {
    const TypeDesc* t = asset_type_reflection(system, typehash);
    if (t) return t->name;
    KX_FORMAT_ARGS(args, fa_hex(typehash));
    format_text(buffer, size, "0x%", &args, nullptr);
    return buffer;
}

// The type's registered content check, when there is one (the reflection walk cannot see array
// sizes that must match counts stored elsewhere in the blob).
static b32 content_check(const AssetSystem* system, u64 typehash, const void* data, const char* path) {
    const AssetTypeCheck* c = asset_type_check_find(system, typehash);
    // A type with no registered check, or no function in it, passes.
    if (!c || !c->check || c->check(data)) return 1;
    LOG_ERROR("assets", "invalid asset: %. % check failed", fa_cstr(path), fa_cstr(c->what ? c->what : "content"));
    return 0;
}

// Checks run in order (length, magic, version, declared size, type, reflection walk, content
// check) and the first failure logs and returns 0; an expected_typehash of 0 accepts any type.
static b32 header_check(const AssetSystem* system, const void* data, u32 size, const char* path, u64 expected_typehash) {
    if (size < sizeof(BlobAssetHeader)) {
        LOG_ERROR("assets", "invalid asset: %. buffer len (%)< sizeof(BlobAssetHeader) (%)", fa_cstr(path), fa_u32(size),
                  fa_u32((u32)sizeof(BlobAssetHeader)));
        return 0;
    }
    const BlobAssetHeader* h = (const BlobAssetHeader*)data;
    if (h->magic != BLOB_ASSET_MAGIC) {
        LOG_ERROR("assets", "invalid asset: %. magic mismatch. got % expected %", fa_cstr(path), fa_u64(h->magic),
                  fa_u64(BLOB_ASSET_MAGIC));
        return 0;
    }
    if (h->version != BLOB_ASSET_VERSION) {
        LOG_ERROR("assets", "invalid asset: %. version mismatch. got % expected %", fa_cstr(path), fa_u32(h->version),
                  fa_u32(BLOB_ASSET_VERSION));
        return 0;
    }
    // The declared size must equal the bytes read exactly, so truncated or padded files fail.
    if (h->asset_size != size) {
        LOG_ERROR("assets", "invalid asset: %. size mismatch. got % expected %", fa_cstr(path), fa_u64(h->asset_size),
                  fa_u32(size));
        return 0;
    }
    if (expected_typehash && h->asset_type_hash != expected_typehash) {
        char got[24], want[24];
        LOG_ERROR("assets", "invalid asset: %. type mismatch. got % expected %", fa_cstr(path),
                  fa_cstr(type_name_of(system, h->asset_type_hash, got, sizeof got)),
                  fa_cstr(type_name_of(system, expected_typehash, want, sizeof want)));
        return 0;
    }
    char reason[ASSET_VALIDATE_REASON_BYTES];
    if (!asset_blob_validate(data, size, asset_type_reflection(system, h->asset_type_hash), reason, sizeof reason)) {
        LOG_ERROR("assets", "invalid asset: %. %", fa_cstr(path), fa_cstr(reason));
        return 0;
    }
    return content_check(system, h->asset_type_hash, data, path);
}

// True when the allocator has `bytes` left (with room for alignment): a blob decides how much a
// listing takes, so running out is bad input, never the allocator's fatal assertion.
static b32 temp_has_room(Allocator* a, u64 bytes) {
    // The 64-byte margin matches the one kept in zstd_room_alloc.
    u64 left = a->remaining(a->user);
    return left >= 64 && bytes <= left - 64;
}

// The room one dependency request may take: the normalised, resolved and mapped copies of its
// path (a model's mapping repeats its stem twice).
static u64 dependency_request_bytes(const char* path) { return 4 * (u64)cstr_len(path) + 256; }

// The request of one listed dependency. `probed` null: resolve with disk tests. Fails when the
// path breaks the path rules, before or after the path hook (a hook builds its path from parts of
// the one it is given, so the result is checked again), or when the temporary memory runs out.
static b32 dependency_request(AssetSystem* system, const AssetDependency* d, u32* probed, Allocator* a, AssetRequest* out) {
    // A null path fails here, before any copy is made.
    if (!d->path || !temp_has_room(a, dependency_request_bytes(d->path))) return 0;
    char* normal = asset_path_normalize(d->path, a);
    if (!normal) return 0;
    char* resolved = asset_resolve_path(normal, system->http_base != nullptr, probed, a);
    // Raw dependencies skip mapping, as asset_load_ex does for raw loads.
    const char* path = d->raw ? resolved : asset_map_path(system, resolved, a);
    if (!asset_path_is_safe(path)) return 0;
    // A listing hook's own compressed flag wins; otherwise the dependency type's hooks decide.
    u32 compressed = d->compressed ? 1u : type_compressed(system, d->typehash);
    *out = AssetRequest{path, fnv1a32_cstr(path), d->raw ? 1u : 0u, compressed, 0, probed ? *probed : 0u};
    return 1;
}

// Every failure returns with out->ok as the caller left it; asset_complete_load zeroes the result
// first. Raw data is passed through unchecked as the blob.
void asset_validate_header(AssetSystem* system, AssetHandle handle, const char* path, u32 path_hash, b32 raw,
                           b32 no_probe, void* data, u32 size, b32 in_temp, u8 owner, b32 probe, Allocator* temp,
                           AssetLoadResult* out, u64 expected_typehash) {
    out->handle = handle;
    out->data = data;
    out->size = size;
    out->in_temp = in_temp;
    out->owner = owner;
    if (raw) {
        out->blob = data;
        out->ok = 1;
        return;
    }
    if (!header_check(system, data, size, path, expected_typehash)) return;
    out->typehash = ((const BlobAssetHeader*)data)->asset_type_hash;
    const AssetTypeHooks* hooks = asset_type_hooks_find(system, out->typehash);
    AssetDependencyList list = {};
    // The hook allocates its list from `temp`, so the items live as long as the lane's temporary
    // memory.
    if (hooks && hooks->list_dependencies) hooks->list_dependencies(&list, data, size, no_probe, temp);
    // With no dependencies the finish hook runs at once with no handles, and a null return fails
    // the load.
    if (list.count == 0) {
        out->blob = data;
        if (hooks && hooks->finish) {
            AssetFinishContext c = {data, size, data, path, path_hash, out->typehash, nullptr, 0, system, temp};
            out->blob = hooks->finish(&c);
        }
        out->ok = out->blob != nullptr;
        return;
    }
    // The count comes from the blob, so both arrays and a margin are checked against the temporary
    // memory first.
    u64 list_bytes = (u64)list.count * (sizeof(AssetRequest) + sizeof(AssetHandle)) + 64;
    if (!temp_has_room(temp, list_bytes)) {
        LOG_ERROR("assets", "invalid asset: %. % dependencies do not fit the temporary memory", fa_cstr(path),
                  fa_u32(list.count));
        return;
    }
    out->dependencies = list;
    out->requests = (AssetRequest*)allocator_alloc(temp, (u64)list.count * sizeof(AssetRequest), 16, 1);
    out->handles = (AssetHandle*)allocator_alloc(temp, (u64)list.count * sizeof(AssetHandle), 16, 1);
    for (u32 i = 0; i < list.count; ++i) {
        u32 probed = 0;
        const char* dependency = list.items[i].path ? list.items[i].path : "<null>";
        // Checking each request before building it lets a long list of long paths fail cleanly
        // partway, with has_dependencies still 0.
        if (!temp_has_room(temp, dependency_request_bytes(dependency))) {
            LOG_ERROR("assets", "invalid asset: %. its dependencies do not fit the temporary memory (% of %)", fa_cstr(path),
                      fa_u32(i), fa_u32(list.count));
            return;
        }
        // With `probe` set, paths are guessed without disk tests and marked probed.
        if (!dependency_request(system, &list.items[i], probe ? &probed : nullptr, temp, &out->requests[i])) {
            LOG_ERROR("assets", "invalid asset: %. unsafe dependency path: %", fa_cstr(path), fa_cstr(dependency));
            return;
        }
    }
    // ok is set only once every request is built; handles are filled later by the lane step.
    out->request_count = list.count;
    out->has_dependencies = 1;
    out->ok = 1;
}

// ---------------------------------------------------------------------------------------------
// Starting and completing one load

b32 asset_start_load(AssetSystem* system, AssetLaneState* lane, AssetLoadSlot* slot) {
    // A slot whose path copy failed starts nothing and completes as a failure.
    if (slot->failed) return 0;
    TempScope scope;
    Arena* arena = tctx_scratch(nullptr);
    temp_begin(&scope, arena);
    Allocator temp;
    allocator_from_arena(&temp, arena);
    // Compressed assets are read from their ".zst" disk path.
    const char* p = slot->compressed ? asset_disk_path(slot->path, ".zst", &temp) : slot->path;
    b32 http = 0;
    // A local read is used with no HTTP base, or when the file exists locally and http_always is
    // off; the return is 1 only for a started HTTP request, which the caller counts in
    // requests_in_flight.
    if (!system->http_base || (!system->http_always && os_file_exists(p))) {
        slot->read = os_start_read_file_v2(p, &lane->heap);
    } else {
        KX_FORMAT_ARGS(args, fa_cstr(system->http_base), fa_cstr(p));
        String url;
        sb_printf_alloc(&url, &temp, "%%", &args);
        slot->request = os_http_get(url.value);
        http = slot->request != nullptr;
    }
    // When neither start succeeded, the slot is marked failed and completes with a failed result.
    if (!slot->read && !slot->request) {
        LOG_ERROR("assets", "failed to start loading asset: %", fa_cstr(slot->path));
        slot->failed = 1;
    }
    temp_end(&scope);
    return http;
}

// A fetched file is kept where the next start looks for it, so later runs read it from disk.
// Resolved paths always lie under a root; the check keeps writes there whatever a hook returned.
static void store_fetched(const char* local, const void* data, u32 size) {
    String p = str_from_cstr(local);
    // Example: "cooked/tex/a.ktx" is stored, while "tmp/a.ktx" is not.
    b32 under_root = str_starts_with(p, String{"cooked/", 7}) || str_starts_with(p, String{"assets/", 7}) ||
                     str_starts_with(p, String{"shaders/", 8});
    if (!under_root || !asset_path_is_safe(local)) return;
    const char* slash = strrchr(local, '/');
    if (slash && slash > local) {
        // Directories of 1024 bytes or longer are not created and the file is not stored.
        char dir[1024];
        u32 len = (u32)(slash - local);
        if (len >= sizeof dir) return;
        memcpy(dir, local, len);
        dir[len] = 0;
        os_make_dirs(dir);
    }
    os_write_file(local, data, size);
}

void asset_complete_load(AssetSystem* system, u32 lane_index, AssetLoadSlot* slot, Allocator* temp, AssetLoadResult* out) {
    // Zeroing first means every early return leaves ok at 0 and an empty dependency list.
    memset(out, 0, sizeof *out);
    out->handle = slot->handle;
    if (slot->failed) return;
    AssetLaneState* lane = &system->lanes[lane_index];
    // The owner is the lane index plus one, so lane 0 records 1.
    u8 owner = (u8)(lane_index + 1);
    // With an HTTP base, dependency listing makes no disk tests.
    b32 no_probe = system->http_base != nullptr;
    OsFileData file = {};
    b32 fetched = slot->request != nullptr;
    if (fetched) {
        // Success needs a finished poll, status 200 and the body taken into the lane heap; any
        // other outcome releases the request here.
        b32 got = os_http_poll(slot->request) == OS_HTTP_DONE && os_http_status_code(slot->request) == 200 &&
                  os_http_take_body(slot->request, &file, &lane->heap);
        if (!got) os_http_release(slot->request);
        slot->request = nullptr;
        if (!got) {
            LOG_WARN("assets", "http load failed for asset: %", fa_cstr(slot->path));
            return;
        }
        if (!system->http_always) {
            // The bytes are stored as fetched, still compressed, at the ".zst" path, so a later
            // disk read decodes them the same way.
            const char* local = slot->compressed ? asset_disk_path(slot->path, ".zst", temp) : slot->path;
            store_fetched(local, file.data, file.size);
        }
    } else {
        if (os_read_status(slot->read) != OS_READ_DONE) {
            LOG_WARN("assets", "file read error for asset: %", fa_cstr(slot->path));
            os_read_release(slot->read);
            slot->read = nullptr;
            return;
        }
        if (!os_read_take(slot->read, &file)) {
            LOG_WARN("assets", "failed to get file data for asset: %", fa_cstr(slot->path));
            os_read_release(slot->read);
            slot->read = nullptr;
            return;
        }
        // After a successful take the read handle is only dropped, not released.
        slot->read = nullptr;
    }
    void* data = file.data;
    u32 size = file.size;
    if (slot->compressed) {
        // The compressed bytes are freed whether or not decoding succeeds; the decoded blob lives
        // in the lane heap.
        data = asset_zstd_decompress(file.data, file.size, &lane->heap, &size);
        if (file.data) allocator_free(&lane->heap, file.data);
        if (!data) {
            if (fetched) {
                LOG_WARN("assets", "http load failed for asset: %", fa_cstr(slot->path));
            } else {
                LOG_ERROR("assets", "zstd decode failed for asset: %", fa_cstr(slot->path));
            }
            return;
        }
    }
    // in_temp 0 and probe 1: the data is owned by this lane's heap, and dependency paths are
    // guessed and marked probed.
    asset_validate_header(system, slot->handle, slot->path, slot->path_hash, slot->raw, no_probe, data, size, 0, owner, 1,
                          temp, out, slot->typehash);
}

// ---------------------------------------------------------------------------------------------
// The lane load step

static void wait_on_a_read(AssetLaneState* lane) {
    // Only a pure disk read can be waited on; with none, the lane sleeps 100 microseconds instead.
    for (u32 i = 0; i < lane->slot_count; ++i) {
        if (lane->slots[i].read && !lane->slots[i].request) {
            os_read_wait(lane->slots[i].read, 100);
            return;
        }
    }
    os_sleep_us(100);
}

// Growth doubles from 8 into `temp`, and the old array is simply left in the arena. Example: a
// full 64-item array grows to 128.
static AssetLoadResult* results_push(Allocator* temp, AssetLaneResults* r, u32* capacity) {
    if (r->count == *capacity) {
        u32 grown = *capacity ? *capacity * 2 : 8;
        AssetLoadResult* items = (AssetLoadResult*)allocator_alloc(temp, (u64)grown * sizeof(AssetLoadResult), 16, 0);
        if (r->count) memcpy(items, r->results, (u64)r->count * sizeof(AssetLoadResult));
        r->results = items;
        *capacity = grown;
    }
    return &r->results[r->count++];
}

// ---------------------------------------------------------------------------------------------
// System-heap room for dependency lists

// What one allocation of `bytes` takes from the TLSF heap: an 8-byte header and a payload of at
// least 24 bytes, a multiple of 8.
static u64 heap_block_bytes(u64 bytes) { return TLSF_USED_OVERHEAD + KX_MAX(align_up(bytes, 8), (u64)TLSF_MIN_PAYLOAD); }

u64 asset_dependency_heap_room(const AssetSystem* system) {
    const TlsfAllocator* t = system->heap_state.tlsf;
    // Taken room counts the control block, used bytes, a margin of one sixteenth of the reserve,
    // and bytes held for commits that have not run yet.
    u64 taken = TLSF_CONTROL_SIZE + t->used + t->reserved / 16 + system->commit_heap_held;
    return t->reserved > taken ? t->reserved - taken : 0;
}

// Doubles `capacity` (from `first` when 0) until it holds `need`.
static u64 grown_capacity(u64 capacity, u64 need, u64 first) {
    u64 c = capacity ? capacity : first;
    while (c < need) c *= 2;
    return c;
}

// Each fresh entry costs its path and one minimum block; each table that would outgrow its
// capacity adds the block of its doubled array.
u64 asset_dependency_heap_need(const AssetSystem* system, u64 fresh, u64 path_bytes) {
    if (!fresh) return 0;
    u64 need = path_bytes + fresh * (TLSF_USED_OVERHEAD + TLSF_MIN_PAYLOAD);
    const HandleArray<AssetEntry>* entries = &system->entries;
    // Each entry slot is sized as the entry, its handle slot and 4 more bytes.
    if ((u64)entries->slots_used + fresh > entries->capacity)
        need += heap_block_bytes(grown_capacity(entries->capacity, entries->slots_used + fresh, 8) *
                                 (sizeof(AssetEntry) + sizeof(HandleSlot) + 4) + 64);
    // The map is kept at no fewer than 2 * count + 2 slots. Example: 16 slots, 6 entries and 2
    // fresh need 18, so a 32-slot table is counted.
    if ((u64)system->map_mask + 1 < 2 * ((u64)system->map_count + fresh) + 2)
        need += heap_block_bytes(grown_capacity((u64)system->map_mask + 1, 2 * ((u64)system->map_count + fresh) + 2, 8) *
                                 sizeof(AssetMapSlot));
    if ((u64)system->queue.count + fresh > system->queue.capacity)
        need += heap_block_bytes(grown_capacity(system->queue.capacity, system->queue.count + fresh, 8) * sizeof(AssetHandle));
    return need;
}

// Whether making entries for the result's dependencies that no entry answers yet, and with
// `commit` the commit's copy of its handles (or the list of references given back), fit the system
// heap; the commit's share stays counted until the commit. A result that does not fit fails with a
// log line. Called with `lock` held.
static b32 dependency_heap_room(AssetSystem* system, AssetLoadResult* res, b32 commit) {
    u64 fresh = 0, path_bytes = 0;
    for (u32 j = 0; j < res->request_count; ++j) {
        // Requests that already have a handle or an entry cost nothing.
        if (res->handles[j] || asset_path_map_find(system, &res->requests[j])) continue;
        fresh += 1;
        path_bytes += (u64)cstr_len(res->requests[j].path) + 1;
    }
    u64 need = asset_dependency_heap_need(system, fresh, path_bytes);
    // The held share is two blocks of the handle array, one for the commit's copy and one for the
    // references it may give back.
    u64 held = commit ? 2 * heap_block_bytes((u64)res->request_count * sizeof(AssetHandle)) : 0;
    u64 room = asset_dependency_heap_room(system);
    if (need + held <= room) {
        system->commit_heap_held += held;
        return 1;
    }
    const AssetEntry* e = asset_entry_locked(system, res->handle);
    LOG_ERROR("assets", "invalid asset: %. % dependencies do not fit the system heap (% bytes needed, % free)",
              fa_cstr(e ? e->path : "<released>"), fa_u32(res->request_count), fa_u64(need + held), fa_u64(room));
    // Clearing ok fails the result; the lane step also clears has_dependencies when no reference
    // was taken.
    res->ok = 0;
    return 0;
}

// Requests whose guessed path found no entry are made again with disk tests and created.
static void resolve_guessed(AssetSystem* system, AssetLoadResult* results, u32 count, u32 completed_files, Allocator* temp) {
    for (u32 r = 0; r < count; ++r) {
        AssetLoadResult* res = &results[r];
        if (!res->has_dependencies) continue;
        for (u32 j = 0; j < res->request_count; ++j) {
            // Rebuilding with a null `probed` resolves the path with disk tests and leaves the
            // request unprobed.
            if (res->handles[j] == 0) dependency_request(system, &res->dependencies.items[j], nullptr, temp, &res->requests[j]);
        }
    }
    b32 created = 0;
    mutex_lock(system->lock);
    for (u32 r = 0; r < count; ++r) {
        AssetLoadResult* res = &results[r];
        // A result that fails here keeps its dependency list: the commit gives back what it found.
        if (!res->has_dependencies || !res->ok || !dependency_heap_room(system, res, 0)) continue;
        for (u32 j = 0; j < res->request_count; ++j) {
            // Each created entry adds a reference for the result; already-found handles are not
            // touched again.
            if (res->handles[j] == 0) res->handles[j] = asset_find_or_create(system, &res->requests[j], nullptr, nullptr, &created);
        }
    }
    // These completed disk loads leave loads_in_progress here rather than in the lane step, so
    // waiting lanes do not see zero while guessed dependencies are still being created.
    system->loads_in_progress -= (i32)completed_files;
    // Lanes are woken when new entries were queued or when every load has ended.
    if (system->waiting_lanes > 0 && (created || system->loads_in_progress == 0)) cond_wake_all(system->lanes_cv);
    mutex_unlock(system->lock);
}

// Stands in for the path of a slot whose copy could not be made; such a slot fails.
static const char k_no_path[] = "<lane heap exhausted>";

// The copy lives in the lane heap and is freed by slot_path_free when the slot ends.
static const char* slot_path_copy(AssetLaneState* lane, const char* path) {
    u32 len = cstr_len(path);
    char* copy = (char*)allocator_alloc(&lane->heap, (u64)len + 1, 16, 0);
    if (!copy) {
        LOG_ERROR("assets", "asset_system_update: lane heap exhausted, cannot load asset: %", fa_cstr(path));
        return k_no_path;
    }
    memcpy(copy, path, (u64)len + 1);
    return copy;
}

static void slot_path_free(AssetLaneState* lane, const char* path) {
    if (path != k_no_path) allocator_free(&lane->heap, (void*)path);
}

static void queue_compact(AssetSystem* system) {
    AssetArray* q = &system->queue;
    // A fully consumed queue is reset; otherwise the unread tail is moved to the front once the
    // read index reaches the threshold and at least half the count. Example: with 100 items and 60
    // read, 40 are moved down.
    if (system->queue_read == q->count) {
        system->queue_read = 0;
        q->count = 0;
    } else if (system->queue_read >= ASSET_QUEUE_COMPACT_AT && 2 * system->queue_read >= q->count) {
        AssetHandle* items = (AssetHandle*)q->items;
        memmove(items, items + system->queue_read, (u64)(q->count - system->queue_read) * sizeof(AssetHandle));
        q->count -= system->queue_read;
        system->queue_read = 0;
    }
}

// Loops until finished: complete settled slots, take dependency references, refill slots from the
// queue, decide whether to finish or wait, then start new loads outside the lock. Results live in
// the thread's temporary arena and stay in lane_results after the return.
void asset_system_update(AssetSystem* system, u32 lane_index) {
    KX_ASSERT(lane_index < system->lane_count);
    AssetLaneState* lane = &system->lanes[lane_index];
    ThreadContext* context = tctx_get();
    Arena* arena = context ? context->temp[0] : tctx_fallback_arena();
    Allocator temp;
    allocator_from_arena(&temp, arena);
    u32 capacity = 64;
    AssetLaneResults out = {(AssetLoadResult*)allocator_alloc(&temp, capacity * sizeof(AssetLoadResult), 16, 0), 0};
    u32 started = 0;

    // HTTP slots whose entry was released are dropped without a result.
    if (lane->requests_in_flight > 0) {
        mutex_lock(system->lock);
        for (u32 i = 0; i < lane->slot_count;) {
            AssetLoadSlot* slot = &lane->slots[i];
            if (slot->request && !asset_entry_locked(system, slot->handle)) {
                os_http_release(slot->request);
                slot_path_free(lane, slot->path);
                lane->requests_in_flight -= 1;
                system->http_in_flight -= 1;
                *slot = lane->slots[--lane->slot_count];
                continue;
            }
            ++i;
        }
        mutex_unlock(system->lock);
    }

    for (;;) {
        u32 pass_first = out.count, h = 0, f = 0;
        for (u32 i = 0; i < lane->slot_count;) {
            AssetLoadSlot* slot = &lane->slots[i];
            if (!slot->failed) {
                i32 state = slot->request ? os_http_poll(slot->request) : os_read_status(slot->read);
                // A state of 1 keeps a live slot for a later pass; failed slots complete at once.
                if (state == 1) {
                    ++i;
                    continue;
                }
            }
            // h counts completed HTTP fetches and f completed disk reads for this pass.
            if (slot->request) h += 1; else f += 1;
            asset_complete_load(system, lane_index, slot, &temp, results_push(&temp, &out, &capacity));
            slot_path_free(lane, slot->path);
            *slot = lane->slots[--lane->slot_count];
        }
        lane->requests_in_flight -= h;
        u32 done = f + h;
        // With nothing completed or started, every slot full and a disk read among them, the lane
        // blocks on that read instead of spinning.
        if (done + started == 0 && lane->slot_count == system->loads_per_lane && lane->slot_count > lane->requests_in_flight) {
            wait_on_a_read(lane);
            continue;
        }

        u32 unresolved = 0;
        b32 created = 0, waited = 0;
        mutex_lock(system->lock);
        for (u32 r = pass_first; r < out.count; ++r) {
            AssetLoadResult* res = &out.results[r];
            if (!res->has_dependencies) continue;
            // Passing 1 also holds room for the commit's copy of the handles; a refused result
            // took no references, so its list is dropped.
            if (!dependency_heap_room(system, res, 1)) {
                res->has_dependencies = 0;  // no reference taken yet
                continue;
            }
            for (u32 j = 0; j < res->request_count; ++j) {
                const AssetRequest* q = &res->requests[j];
                // Guessed paths are only looked up; a miss leaves handle 0 and counts as
                // unresolved for resolve_guessed.
                if (q->probed) {
                    AssetHandle found = asset_path_map_find(system, q);
                    if (found) asset_entry_locked(system, found)->ref_count += 1;
                    else unresolved += 1;
                    res->handles[j] = found;
                } else {
                    res->handles[j] = asset_find_or_create(system, q, nullptr, nullptr, &created);
                }
            }
        }
        // An entry counts in loads_in_progress from the moment a slot takes it; a started HTTP
        // fetch moves it to http_in_flight, and a disk load leaves when it completes, or later in
        // resolve_guessed if guessed paths were missing.
        system->loads_in_progress -= (i32)((unresolved > 0 ? 0 : f) + started);
        system->http_in_flight += (i32)started - (i32)h;
        u32 first_new = lane->slot_count;
        while (lane->slot_count < system->loads_per_lane && system->queue_read < system->queue.count) {
            AssetHandle qh = ((AssetHandle*)system->queue.items)[system->queue_read++];
            AssetEntry* e = asset_entry_locked(system, qh);
            // Released or already loading entries are skipped, but the read index still moves past
            // them.
            if (!e || e->state != ASSET_STATE_QUEUED) continue;
            // The slot keeps its own copy of the path: the entry may be released while its read runs.
            const char* path = slot_path_copy(lane, e->path);
            // A slot whose path copy failed starts out failed and completes on the next pass.
            lane->slots[lane->slot_count++] = AssetLoadSlot{qh, path, e->path_hash, e->raw, e->compressed, path == k_no_path,
                                                            nullptr, nullptr, e->typehash};
            e->state = ASSET_STATE_LOADING;
            system->loads_in_progress += 1;
        }
        queue_compact(system);
        // Pending counts slots with disk reads, since every HTTP slot is counted in
        // requests_in_flight.
        u32 pending = lane->slot_count - lane->requests_in_flight;
        b32 queue_empty = system->queue_read == system->queue.count;
        // The lane finishes with nothing unresolved and no disk reads, when either the queue is
        // empty and no load is left anywhere, or every slot holds an HTTP fetch.
        b32 finished = unresolved == 0 && pending == 0 &&
                       (queue_empty ? system->loads_in_progress == 0 : lane->slot_count == system->loads_per_lane);
        if (system->waiting_lanes > 0 && (created || system->loads_in_progress == 0)) cond_wake_all(system->lanes_cv);
        // With nothing to do here while other lanes still load, the lane waits until an entry is
        // created or every load ends.
        if (!finished && pending == 0 && unresolved == 0) {
            system->waiting_lanes += 1;
            cond_wait(system->lanes_cv, system->lock, 0);
            system->waiting_lanes -= 1;
            waited = 1;
        }
        mutex_unlock(system->lock);

        if (finished) break;
        started = 0;
        // After a wait the loop runs again to re-examine the slots and the queue.
        if (waited) continue;
        // The results of this pass are passed with the disk count f, which resolve_guessed takes
        // out of loads_in_progress.
        if (unresolved > 0) resolve_guessed(system, out.results + pass_first, out.count - pass_first, f, &temp);
        for (u32 i = first_new; i < lane->slot_count; ++i) {
            // Loads start outside the lock; only HTTP starts count in requests_in_flight and
            // `started`.
            if (asset_start_load(system, lane, &lane->slots[i])) {
                lane->requests_in_flight += 1;
                started += 1;
            }
        }
        // With no completions and no new slots, the lane waits briefly before polling again.
        if (done == 0 && first_new == lane->slot_count) wait_on_a_read(lane);
    }
    system->lane_results[lane_index] = out;
}

#undef ZSTD_STATIC_LINKING_ONLY
