/*
 * Turns cooked scene and chunk blobs into live entities. scene_load_async claims a slot, marks it
 * pending and requests the scene file with scene_on_file_ready as the callback. That callback
 * finds the slot the request belongs to, checks the blob and passes it to scene_load. scene_load
 * checks every chunk first, then reserves one contiguous id range and spawns all chunks in one
 * batch. scene_spawn_chunk is the single-chunk path: it requests the chunk's dependency paths
 * itself through blob_load_dependencies and spawns into a given slot.
 */
#include "engine/scene/scene_load.h"

#include <string.h>

#include "lib/log.h"
#include "lib/thread_context.h"

u32 blob_load_dependencies(AssetSystem* assets, const BlobAssetHeader* header, AssetHandle* out, u32 capacity) {
    if (!assets || !header || !out) return 0;
    u32 count = 0;
    const StringBlob* paths = BLOB_ARRAY_GET(StringBlob, &header->dependencies, &count);
    // Entries past capacity are never requested. The return value counts the entries visited,
    // skipped ones included, so a caller can read out[0..n) directly.
    u32 n = KX_MIN(count, capacity);
    for (u32 i = 0; i < n; ++i) {
        // A path from a blob is bounded by its length, not by a NUL.
        String p = blob_string_get(&paths[i]);
        char path[512];
        // Cleared first so a skipped path still leaves a defined 0 in its entry.
        out[i] = 0;
        // Empty paths are skipped, and so are paths of 512 bytes or more, which leave no room for
        // the terminating NUL; they are not truncated.
        if (p.len == 0 || p.len >= sizeof path) continue;
        memcpy(path, p.value, p.len);
        path[p.len] = 0;
        AssetLoadDesc d = {};
        d.path = path;
        AssetHandle h = asset_load(assets, d);
        // A handle that is not ready when asset_load returns is reported as 0 rather than stored.
        out[i] = asset_is_ready(assets, h) ? h : 0;
    }
    return n;
}

u8 scene_load_async(Scene* s, const char* path) {
    u8 slot = scene_claim_slot(s);
    // Set before asset_load because the on-ready callback can run inside that call, before the
    // handle reaches the slot; scene_on_file_ready treats a pending slot whose file is still 0 as
    // that case.
    s->pending_slot = slot;
    AssetLoadDesc d = {};
    d.path = path;
    d.on_ready = scene_on_file_ready;
    d.user = s;
    AssetHandle h = asset_load(s->assets, d);
    // Stored after the call; later callbacks find this slot by matching file against the ready
    // handle.
    scene_slot_get(s, slot)->file = h;
    return slot;
}

void scene_on_file_ready(const AssetReadyInfo* info) {
    Scene* s = (Scene*)info->user;
    // The slot whose request this is: pending_slot while that request is still inside asset_load
    // (its handle is not stored yet), else the claimed slot that names the handle.
    u8 slot = s->pending_slot;
    const SceneSlot* pending = scene_slot_get(s, slot);
    // The default slot never counts as pending, and a set file means asset_load has already
    // returned, so the handle search decides instead; if the search matches nothing, pending_slot
    // is used.
    b32 inside_request = pending != &s->default_slot && pending->in_use && pending->file == 0;
    for (u32 i = 0; i < s->slots.count && !inside_request; ++i) {
        const SceneSlot* candidate = DYN_ARRAY_AT(SceneSlot, &s->slots, i);
        if (candidate->in_use && candidate->file == info->handle) {
            slot = (u8)i;
            break;
        }
    }
    const SceneBlobAsset* scene = (const SceneBlobAsset*)info->blob;
    // Rejects a null blob, one shorter than the scene struct, or one of another asset type before
    // any field past the header is read.
    if (!scene || info->size < sizeof(SceneBlobAsset) || scene->header.asset_type_hash != SCENE_BLOB_TYPE_HASH) {
        const char* path = asset_get_path(s->assets, info->handle);
        LOG_ERROR("scene", "scene_on_file_ready: % is not a SceneBlobAsset", fa_cstr(path ? path : "?"));
        return;
    }
    scene_load(s, scene, slot);
}

u32 scene_load(Scene* s, const SceneBlobAsset* blob, u8 slot) {
    // The check uses the size the blob records for itself, since no asset entry size is at hand
    // here.
    if (!scene_blob_check(blob, blob->header.asset_size, "scene load", "a scene")) return 0;
    u32 n = 0;
    const SceneChunkRef* refs = BLOB_ARRAY_GET(SceneChunkRef, &blob->chunks, &n);
    SceneSpawnBatch b;
    scene_spawn_begin(&b, s, slot, 1, "a scene");
    Arena* scratch = tctx_scratch(&b.allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    // Each array is sized n + 1 so a scene with no chunks still gets a non-empty allocation. These
    // arrays live in scratch and are released by temp_end on every return path.
    const EntityChunkBlobAsset** chunks = (const EntityChunkBlobAsset**)arena_alloc(scratch, sizeof(void*) * (n + 1), 16, 1);
    const AssetHandle** deps = (const AssetHandle**)arena_alloc(scratch, sizeof(void*) * (n + 1), 16, 1);
    u32* dep_counts = (u32*)arena_alloc(scratch, 4ull * (n + 1), 16, 1);
    u64 total = 0;
    // First pass: every chunk is checked and counted before any id is reserved, so one bad or
    // unloaded chunk makes the whole scene spawn nothing.
    for (u32 i = 0; i < n; ++i) {
        const BlobAssetRef* ref = &refs[i].chunk;
        if (ref->typehash != ENTITY_CHUNK_TYPE_HASH) {
            const TypeDesc* t = type_table_get_by_hash(ref->typehash);
            LOG_ERROR("scene", "BlobAssetRef type mismatch. Expected EntityChunkBlobAsset, Got %",
                      fa_cstr(t ? t->name : "unknown type"));
            temp_end(&scope);
            return 0;
        }
        const AssetEntry* entry = s->assets ? asset_get_entry(s->assets, ref->handle) : nullptr;
        const EntityChunkBlobAsset* chunk = entry ? (const EntityChunkBlobAsset*)asset_get_blob(s->assets, ref->handle) : nullptr;
        String path = blob_string_get(&ref->path);
        if (!chunk) {
            LOG_ERROR("scene", "scene load: chunk % is not loaded; nothing of the scene is spawned", fa_str(path.value, path.len));
            temp_end(&scope);
            return 0;
        }
        if (!entity_chunk_check(chunk, entry->size, "scene load", entry->path)) {
            temp_end(&scope);
            return 0;
        }
        chunks[i] = chunk;
        deps[i] = entry->dependency_handles;
        dep_counts[i] = entry->dependency_count;
        total += scene_spawn_count(&b, chunk, deps[i], dep_counts[i]);
    }
    // Nothing to spawn, so no ids are reserved.
    if (total == 0) {
        temp_end(&scope);
        return 0;
    }
    // One contiguous id range covers every chunk; the batch hands ids out from next_id, starting
    // at first_id.
    b.first_id = b.next_id = ecs_entity_reserve(s->world, total);
    SpawnChunkRecord** records = (SpawnChunkRecord**)arena_alloc(scratch, sizeof(void*) * (n + 1), 16, 1);
    for (u32 i = 0; i < n; ++i) {
        SpawnChunkRecord* r = (SpawnChunkRecord*)allocator_alloc(&b.allocator, sizeof *r, 16, 1);
        r->chunk = chunks[i];
        r->deps = deps[i];
        r->dep_count = dep_counts[i];
        // Each chunk of a scene is spawned exactly once.
        r->copies = 1;
        scene_spawn_add_chunk(&b, r);
        records[i] = r;
    }
    scene_spawn_resolve(&b, 0);
    scene_spawn_run(&b, records, n, nullptr);
    temp_end(&scope);
    LOG_INFO("scene", "scene loaded: % entities", fa_u64(total));
    // total was summed in u64 and is narrowed to u32 here.
    return (u32)total;
}

u32 scene_spawn_chunk(Scene* s, const EntityChunkBlobAsset* chunk, u8 slot, EcsEntity* out, u32 capacity) {
    if (!s || !chunk || chunk->entity_count == 0) return 0;
    // With no asset entry at hand, the chunk is checked against the size its own header records.
    if (!entity_chunk_check(chunk, chunk->header.asset_size, "scene_spawn_chunk", "a chunk in memory")) return 0;
    Arena* arena = scene_slot_spawn_arena(scene_slot_get(s, slot));
    u32 n = 0;
    BLOB_ARRAY_GET(StringBlob, &chunk->header.dependencies, &n);
    // The handles come from the slot's spawn arena rather than scratch. The n + 1 keeps the
    // allocation non-empty for a chunk with no dependencies.
    AssetHandle* handles = (AssetHandle*)arena_alloc(arena, 8ull * (n + 1), 16, 1);
    // Dependencies that are not ready at this point are passed as 0.
    blob_load_dependencies(s->assets, &chunk->header, handles, n);
    return scene_spawn_chunk_into(s, chunk, handles, n, slot, 1, 0, out, capacity);
}
