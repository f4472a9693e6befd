/*
 * Saves one scene slot as two text files under a content root and, on request, cooks each one
 * right after it is written. scene_save first tags the slot's entities and works out the scene
 * name and content root from the path. It then takes the entities in stable-id order, drops prefab
 * parts whose root instance is live, and computes one set of bounds. It writes the chunk's entity
 * text, then the SceneBlobAsset text that points at that chunk. All memory comes from the lane's
 * scratch arena under one outer TempScope, and each write opens a nested scope so its builder's
 * memory is released before the next begins.
 */
#include "engine/scene/scene_save.h"

#include <string.h>

#include "engine/assets/asset_cook.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/cook_cache.h"
#include "engine/assets/entity_cook.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_diff.h"
#include "engine/scene/scene_entity_text.h"
#include "lib/kxtext.h"
#include "lib/log.h"
#include "lib/radix_sort.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

// The largest finite f32. It is the starting value for the minimums and, negated, for the
// maximums, so any real position replaces it; bounds_of also reads it back as the sign that no
// entity had a position.
static const f32 kBoundsFar = 3.4028235e38f;

// Fills the two % slots of fmt with x and y, in that order; the result is allocated from `a`.
static char* format_path(Allocator* a, const char* fmt, const char* x, const char* y) {
    String out;
    KX_FORMAT_ARGS(args, fa_cstr(x), fa_cstr(y));
    sb_printf_alloc(&out, a, fmt, &args);
    return (char*)out.value;
}

// Takes n+1 bytes so the copy gets its own terminator; p does not need to end at n.
static char* copy_range(Allocator* a, const char* p, u32 n) {
    char* out = (char*)allocator_alloc(a, n + 1, 1, 0);
    memcpy(out, p, n);
    out[n] = 0;
    return out;
}

// The scene's name: the folder of `rel` and its file name without the extension.
static char* scene_name_of(const char* rel, Allocator* a) {
    // Example with "scenes/track.kxt" (16 chars): slash stops at 7, just after the '/', and the
    // dot search finds '.' at 12. The folder is "scenes" (6 chars) and the stem "track" (12-7 = 5
    // chars), giving "scenes/track". The dot search stops at slash, so dots in folder names are
    // ignored, and a name with no dot keeps all of it.
    u32 len = (u32)strlen(rel);
    u32 slash = len;
    while (slash > 0 && rel[slash - 1] != '/') --slash;
    u32 dot = len;
    for (u32 i = len; i > slash; --i) {
        if (rel[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    // No folder: "track.kxt" gives "track".
    if (slash == 0) return copy_range(a, rel, dot);
    char* dir = copy_range(a, rel, slash - 1);
    char* stem = copy_range(a, rel + slash, dot - slash);
    return format_path(a, "%/%", dir, stem);
}

// The content root: "assets", or the folder the catalog puts the scene's source under. Null, after
// an ERROR, when the catalog's folder is not a safe relative path.
static const char* content_root_of(Scene* s, const char* rel, Allocator* a) {
    // The catalog's source path is expected to end in "/" + rel, and everything before that slash
    // is the root. Example: "mods/x/scenes/track.kxt" with rel "scenes/track.kxt" gives n=23,
    // r=16, source[6]=='/', root "mods/x".
    char* source = s->assets ? asset_catalog_source_path(s->assets, rel, a) : nullptr;
    if (!source) return "assets";
    u32 n = (u32)strlen(source), r = (u32)strlen(rel);
    // Falls back to "assets" when there is no catalog entry, when the entry does not end in rel,
    // or when no non-empty folder plus slash precedes it (n <= r+1).
    if (n <= r + 1 || source[n - r - 1] != '/' || strcmp(source + n - r, rel) != 0) return "assets";
    char* root = copy_range(a, source, n - r - 1);
    // Besides asset_path_is_safe, a leading slash or backslash is refused so the root stays
    // relative.
    if (!asset_path_is_safe(root) || root[0] == '/' || root[0] == '\\') {
        LOG_ERROR("scene", "scene save: the catalog puts % under %, which is not a safe relative folder; nothing written",
                  fa_cstr(rel), fa_cstr(root));
        return nullptr;
    }
    return root;
}

static b32 write_text(const char* path, const StringBuilder* sb, Allocator* a) {
    // Parent folders are made first so a save into a new scene folder does not fail on the write.
    path_make_parent_dirs(path, a);
    if (os_write_file(path, sb->buf, sb->len)) return 1;
    LOG_ERROR("scene", "scene save: could not write %", fa_cstr(path));
    return 0;
}

void scene_ensure_stable_ids(Scene* s, EcsEntity** out_entities, u64** out_ids, u32* out_count, Allocator* a) {
    EcsWorld* w = s->world;
    EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
    // n is fixed before iterating, and the loop stops at n, so the arrays sized from it cannot
    // overflow. room is at least 1 so no allocation is zero-sized.
    u32 n = (u32)ecs_query_count(&s->q_scene_entities);
    u32 room = n ? n : 1;
    EcsEntity* listed = (EcsEntity*)allocator_alloc(a, sizeof(EcsEntity) * room, 8, 0);
    // Keys and values get twice room: the second halves are the output buffers handed to
    // radix_sort_pairs.
    u64* keys = (u64*)allocator_alloc(a, 8ull * room * 2, 8, 0);
    u32* values = (u32*)allocator_alloc(a, 4ull * room * 2, 4, 0);
    u32 count = 0, missing = 0;
    EcsIter it;
    ecs_iter_init(&it, &s->q_scene_entities);
    while (ecs_iter_next(&it)) {
        for (u32 r = 0; r < it.count && count < n; ++r) {
            const EcsStableId* id = (const EcsStableId*)ecs_get(w, it.entities[r], sid);
            // An entity without an id sorts under key 0 for now; its key is replaced below once it
            // is given an id.
            keys[count] = id ? id->id : 0;
            missing += !id;
            listed[count++] = it.entities[r];
        }
    }
    if (missing) {
        u64* fresh = (u64*)allocator_alloc(a, 8ull * missing, 8, 0);
        // All missing ids are drawn in one call, then handed out in list order to the entities
        // that still lack the component.
        scene_draw_stable_ids(s, 0, fresh, missing, a);
        u32 next = 0;
        for (u32 i = 0; i < count; ++i) {
            if (ecs_get(w, listed[i], sid)) continue;
            EcsStableId v = {fresh[next++]};
            ecs_set(w, listed[i], sid, &v);
            keys[i] = v.id;
        }
    }
    // Each value is the entity's index in `listed`, so the sort carries every entity along with
    // its key.
    for (u32 i = 0; i < count; ++i) values[i] = i;
    RadixSortOptions options = {};
    RadixSortResult sorted;
    radix_sort_pairs(&sorted, keys, values, keys + room, values + room, count, &options);
    EcsEntity* entities = (EcsEntity*)allocator_alloc(a, sizeof(EcsEntity) * room, 8, 0);
    u64* ids = (u64*)allocator_alloc(a, 8ull * room, 8, 0);
    for (u32 i = 0; i < count; ++i) {
        // Example: keys [9, 3] sort to keys [3, 9] with values [1, 0], so entities become
        // [listed[1], listed[0]].
        entities[i] = listed[sorted.values[i]];
        ids[i] = ((const u64*)sorted.keys)[i];
    }
    *out_entities = entities;
    *out_ids = ids;
    *out_count = count;
}

SceneBlobAsset* scene_blob_build(BlobBuilder* b, const char* scene_dir, const char* const* chunk_paths,
                                 const f32 (*chunk_bounds)[6], u32 chunk_count) {
    // Allocated first, so the root record starts the blob.
    SceneBlobAsset* root = (SceneBlobAsset*)blob_builder_alloc(b, sizeof(SceneBlobAsset), 16, nullptr);
    root->header.magic = BLOB_ASSET_MAGIC;
    root->header.version = BLOB_ASSET_VERSION;
    root->header.asset_type_hash = SCENE_BLOB_TYPE_HASH;
    root->header.dependencies.type_size = 8;
    root->header.dependencies.typehash = fnv1a32_cstr("StringBlob");
    blob_builder_string(b, &root->scene_dir, scene_dir, (u32)strlen(scene_dir));
    // Each SceneChunkRef takes 48 bytes here; the byte size is 48 times chunk_count.
    SceneChunkRef* refs = (SceneChunkRef*)blob_builder_alloc(b, 48 * chunk_count, 8, nullptr);
    blob_builder_set_ptr(b, &root->chunks.offset, refs);
    root->chunks.size = 48 * chunk_count;
    root->chunks.type_size = 48;
    root->chunks.typehash = fnv1a32_cstr("SceneChunkRef");
    for (u32 i = 0; i < chunk_count; ++i) {
        blob_builder_string(b, &refs[i].chunk.path, chunk_paths[i], (u32)strlen(chunk_paths[i]));
        refs[i].chunk.type_size = sizeof(EntityChunkBlobAsset);
        refs[i].chunk.typehash = ENTITY_CHUNK_TYPE_HASH;
        refs[i].chunk.handle = 0;
        // Each row of chunk_bounds has six floats: the first 12 bytes are min x y z, the next 12
        // are max x y z.
        memcpy(refs[i].bounds_min, chunk_bounds[i], 12);
        memcpy(refs[i].bounds_max, chunk_bounds[i] + 3, 12);
    }
    // Read after every allocation, so the size covers the whole builder contents.
    root->header.asset_size = b->size;
    return root;
}

const char* scene_write_cooked(AssetSystem* assets, const char* source_path, u32 typehash, const void* blob, u32 size,
                               const char* text, u32 length, b32 entity_text, Allocator* a) {
    // Without compression this is the file written.
    const char* file = asset_cook_path_text(source_path, a);
    // Types the loader reads compressed (entity chunks, prefabs) are written where it reads them.
    const AssetTypeHooks* hooks = assets ? asset_type_hooks_find(assets, typehash) : nullptr;
    if (hooks && hooks->compressed) {
        u32 packed_size = 0;
        // Level 3 compression. A failed compress leaves blob null, and the check below then
        // returns null before any write.
        blob = asset_zstd_compress(blob, size, 3, a, &packed_size);
        size = packed_size;
        file = format_path(a, "%%", file, ".zst");
    }
    path_make_parent_dirs(file, a);
    if (!blob || !os_write_file(file, blob, size)) return nullptr;
    // The stamp list starts with room for 8 hashes from `a`; the typehash goes first, and entity
    // text appends one hash per component line.
    KxtextHashList hashes = {};
    hashes.allocator = a;
    hashes.items = (u32*)allocator_alloc(a, 4 * 8, 4, 0);
    hashes.capacity = 8;
    hashes.items[hashes.count++] = typehash;
    if (entity_text) entity_text_component_hashes(String{text, length}, &hashes);
    // Returns the file only when its stamp was recorded too.
    return cook_cache_record(source_path, file, hashes.items, hashes.count) ? file : nullptr;
}

b32 scene_cook_text(AssetSystem* assets, const char* source_path, const char* text, u32 length, const TypeDesc* type,
                    Allocator* a) {
    u32 size = 0;
    // A null type means entity chunk text, stamped with ENTITY_CHUNK_TYPE_HASH.
    u32 typehash = type ? type_hash(type) : (u32)ENTITY_CHUNK_TYPE_HASH;
    void* blob = nullptr;
    // Three cook routes: the asset system's source cook, reflection through kxtext_to_blob for a
    // typed text, or entity_text_cook for chunk text.
    if (assets) blob = asset_cook_source(assets, typehash, source_path, text, length, &size, a);
    else if (type) blob = kxtext_to_blob(String{text, length}, type, &size, a);
    else blob = entity_text_cook(source_path, text, length, &size, a);
    if (!blob) {
        LOG_ERROR("scene", "scene save: % did not cook", fa_cstr(source_path));
        return 0;
    }
    // Only untyped (entity) text has its component lines added to the stamp.
    if (scene_write_cooked(assets, source_path, typehash, blob, size, text, length, !type, a)) return 1;
    // Logs the uncompressed cooked path, even when a ".zst" file was the one attempted.
    LOG_ERROR("scene", "scene save: could not write %", fa_cstr(asset_cook_path_text(source_path, a)));
    return 0;
}

// The scene's bounds: per axis the least and greatest position of the entities that have a
// WorldTransform; all zero when none has.
static void bounds_of(EcsWorld* w, const EcsEntity* entities, u32 count, f32 out[6]) {
    // When WorldTransform is not registered, wt is 0, the loop body never runs, and the bounds
    // come out all zero.
    EcsComponentId wt = ecs_component_find_by_hash(w, fnv1a32_cstr("WorldTransform"));
    f32 lo[3] = {kBoundsFar, kBoundsFar, kBoundsFar}, hi[3] = {-kBoundsFar, -kBoundsFar, -kBoundsFar};
    for (u32 i = 0; i < count && wt; ++i) {
        const WorldTransform* t = (const WorldTransform*)ecs_get(w, entities[i], wt);
        if (!t) continue;
        const f32 p[3] = {t->position.x, t->position.y, t->position.z};
        for (u32 k = 0; k < 3; ++k) {
            lo[k] = p[k] < lo[k] ? p[k] : lo[k];
            hi[k] = p[k] > hi[k] ? p[k] : hi[k];
        }
    }
    b32 none = 0;
    // One untouched axis means no entity had a position. Example: a single entity at (1,2,3) gives
    // out = (1,2,3, 1,2,3).
    for (u32 k = 0; k < 3; ++k) none |= lo[k] == kBoundsFar || hi[k] == -kBoundsFar;
    for (u32 k = 0; k < 3; ++k) {
        out[k] = none ? 0 : lo[k];
        out[3 + k] = none ? 0 : hi[k];
    }
}

// Parts of a live instance are saved inside their root's record; everything else stays.
static u32 keep_saved(EcsWorld* w, EcsEntity* entities, u64* ids, u32 count) {
    // Compacts entities and ids together in place. Order is kept, so the kept list stays in
    // stable-id order.
    EcsComponentId part = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsPrefabPart"));
    EcsComponentId inst = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsPrefabInstance"));
    u32 kept = 0;
    for (u32 i = 0; i < count; ++i) {
        const EcsPrefabPart* p = part ? (const EcsPrefabPart*)ecs_get(w, entities[i], part) : nullptr;
        // A part is left out only when its root is alive and carries EcsPrefabInstance. A part
        // whose root died, or is not an instance, is written whole.
        b32 inside = p && ecs_entity_is_alive(w, p->root) && inst && ecs_get(w, p->root, inst);
        if (inside) continue;
        entities[kept] = entities[i];
        ids[kept++] = ids[i];
    }
    return kept;
}

static void give_slot(Scene* s, u8 slot, Allocator* a) {
    EcsWorld* w = s->world;
    EcsComponentId idx = ECS_COMPONENT_REGISTER(w, SceneIdx);
    u32 n = (u32)ecs_query_count(&s->q_scene_entities);
    // Entities already holding a SceneIdx keep their slot; only those without one are collected
    // here.
    EcsEntity* lacking = (EcsEntity*)allocator_alloc(a, sizeof(EcsEntity) * (n ? n : 1), 8, 0);
    u32 m = 0;
    EcsIter it;
    ecs_iter_init(&it, &s->q_scene_entities);
    while (ecs_iter_next(&it)) {
        for (u32 r = 0; r < it.count && m < n; ++r)
            if (!ecs_get(w, it.entities[r], idx)) lacking[m++] = it.entities[r];
    }
    const SceneIdx v = {slot};
    // The components are set after the iteration ends, so the world does not change while the
    // query is being walked.
    for (u32 i = 0; i < m; ++i) ecs_set(w, lacking[i], idx, &v);
}

u8 scene_save(Scene* s, u8 slot, const char* path, b32 cook) {
    // The default slot asks the scene for a slot to claim.
    if (slot == SCENE_DEFAULT_SLOT) slot = scene_claim_slot(s);
    EcsWorld* w = s->world;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope outer;
    temp_begin(&outer, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    // The slot tags are given before the files are attempted, so they stay even if the save fails.
    give_slot(s, slot, &a);

    // Example: "assets/scenes/track.kxt" gives rel "scenes/track.kxt", name "scenes/track",
    // chunk_rel "scenes/track/chunk_0.kxt", and chunk and scene files under the root.
    const char* rel = strncmp(path, "assets/", 7) == 0 ? path + 7 : path;
    char* name = scene_name_of(rel, &a);
    const char* root = content_root_of(s, rel, &a);
    // An unsafe root fails before any folder or file is made.
    if (!root) {
        LOG_ERROR("scene", "scene save: % failed", fa_cstr(path));
        temp_end(&outer);
        return SCENE_SAVE_FAILED;
    }
    char* chunk_rel = format_path(&a, "%/%", name, "chunk_0.kxt");
    char* chunk_file = format_path(&a, "%/%", root, chunk_rel);
    char* scene_file = format_path(&a, "%/%", root, rel);
    os_make_dirs(format_path(&a, "%/%", root, name));

    EcsEntity* entities = nullptr;
    u64* ids = nullptr;
    u32 count = 0;
    scene_ensure_stable_ids(s, &entities, &ids, &count, &a);
    // The parts map is taken before keep_saved filters the list, so roots can still carry the
    // parts left out of it.
    const PrefabPartsByRoot* parts = prefab_parts_by_root(s, &a);
    u32 saved = keep_saved(w, entities, ids, count);
    // Shaped as one row of six floats to match chunk_bounds for a single chunk.
    f32 bounds[1][6];
    bounds_of(w, entities, saved, bounds[0]);
    // Each step ANDs into ok, so one failure fails the save while the later files are still
    // attempted.
    b32 ok = 1;

    {
        TempScope scope;
        temp_begin(&scope, scratch);
        BlobBuilder b;
        blob_builder_open(&b, scratch, 0);
        BlobWriteContext wctx = {};
        wctx.stable_id_component = ECS_COMPONENT_REGISTER(w, EcsStableId);
        EntityChunkText* text = entity_text_build(s, &b, w, entities, ids, saved, &wctx, s->assets, parts);
        StringBuilder sb;
        sb_create(&sb, KX_KB(64), &a);
        b32 written = entity_text_write(&sb, text, w, BLOB_ASSET_VERSION, "EntityChunkBlobAsset");
        if (!written) LOG_ERROR("scene", "scene save: the entity text of % could not be written whole", fa_cstr(chunk_file));
        // The file is written only when the text is whole; && skips write_text otherwise.
        ok &= written && write_text(chunk_file, &sb, &a);
        if (cook && written) ok &= scene_cook_text(s->assets, chunk_file, sb.buf, (u32)sb.len, nullptr, &a);
        // The text lives above the builder on the same arena: the builder closes last.
        blob_builder_close(&b);
        temp_end(&scope);
    }
    {
        TempScope scope;
        temp_begin(&scope, scratch);
        BlobBuilder b;
        blob_builder_open(&b, scratch, 0);
        const char* chunk_paths[1] = {chunk_rel};
        // scene_dir is the scene name; the one chunk path is relative to the content root.
        SceneBlobAsset* blob = scene_blob_build(&b, name, chunk_paths, bounds, 1);
        StringBuilder sb;
        sb_create(&sb, KX_KB(4), &a);
        b32 written = kxtext_write(&sb, &SceneBlobAsset_type, blob, BLOB_ASSET_VERSION);
        if (!written) LOG_ERROR("scene", "scene save: the text of % could not be written whole", fa_cstr(scene_file));
        ok &= written && write_text(scene_file, &sb, &a);
        if (cook && written) ok &= scene_cook_text(s->assets, scene_file, sb.buf, (u32)sb.len, &SceneBlobAsset_type, &a);
        blob_builder_close(&b);
        temp_end(&scope);
    }
    // The scratch memory is released before the result is logged; path belongs to the caller and
    // stays valid.
    temp_end(&outer);
    if (!ok) {
        LOG_ERROR("scene", "scene save: % failed", fa_cstr(path));
        return SCENE_SAVE_FAILED;
    }
    LOG_INFO("scene", "scene saved: % entities (1 chunk) to %", fa_u32(saved), fa_cstr(path));
    return slot;
}
