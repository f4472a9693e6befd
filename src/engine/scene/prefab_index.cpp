/*
 * Builds and caches per-prefab data for a scene. The index is a flat table of every part's stable
 * id, including the parts of nested prefabs. The template is one instance spawned into a hidden
 * template scene. Both caches are searched by handle and kept while the blob pointer and version
 * match and, after a reload, the recursive content hash still matches; `counter` records the
 * reload_counter at which that check last passed. A template is built only after its index, which
 * validates the blob and gives the part count.
 */
#include "engine/scene/prefab_index.h"

#include <string.h>

#include "engine/assets/entity_formats.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/scene_saveable.h"
#include "engine/scene/scene_spawn.h"
#include "lib/log.h"

// A BlobArray holds its byte size, element size and an offset measured from the BlobArray itself.
// If either size is 0, the count is 0 and the pointer null. Example: size 48 with type_size 24
// gives 2 elements.
template <class T>
static const T* elements(const BlobArray* a, u32* count) {
    *count = a->size && a->type_size ? a->size / a->type_size : 0;
    return *count ? (const T*)((const u8*)a + a->offset) : nullptr;
}

const AssetHandle* prefab_dependency_list(Scene* s, AssetHandle handle, u32* out_count) {
    *out_count = 0;
    const AssetEntry* e = s->assets ? asset_get_entry(s->assets, handle) : nullptr;
    if (!e) return nullptr;
    *out_count = e->dependency_count;
    return e->dependency_handles;
}

// Logs an ERROR and returns null if the index is out of range, the dependency is not loaded, or it
// is not a prefab blob. out_handle is written only on success.
const PrefabBlobAsset* prefab_resolve_dependency(Scene* s, const AssetHandle* deps, u32 count, u32 index,
                                                 AssetHandle* out_handle) {
    if (index >= count || !s->assets || !asset_is_ready(s->assets, deps[index])) {
        LOG_ERROR("scene", "prefab: a nested prefab (dependency %) is not loaded; its instances are skipped", fa_u32(index));
        return nullptr;
    }
    const AssetEntry* e = asset_get_entry(s->assets, deps[index]);
    if (!e || e->typehash != PREFAB_BLOB_TYPE_HASH) {
        LOG_ERROR("scene", "prefab: dependency % is not a PrefabBlobAsset", fa_u32(index));
        return nullptr;
    }
    *out_handle = deps[index];
    return (const PrefabBlobAsset*)asset_get_blob(s->assets, deps[index]);
}

// The seed mixes the blob's address and version, so a reloaded blob or a new version changes the
// hash. Each nested prefab that a block refers to is then folded in recursively, so a change at
// any depth reaches the outer hash. Past PREFAB_MAX_DEPTH the result is 0, which ends
// self-nesting.
u64 prefab_content_hash(Scene* s, AssetHandle handle, u32 depth) {
    const void* blob = s->assets ? asset_get_blob(s->assets, handle) : nullptr;
    if (!blob || depth > PREFAB_MAX_DEPTH) return 0;
    u64 h = prefab_derive_sid((u64)(uintptr_t)blob ^ ((u64)asset_get_version(s->assets, handle) << 32), handle);
    u32 dep_count = 0, n = 0;
    const AssetHandle* deps = prefab_dependency_list(s, handle, &dep_count);
    const SceneChunkBlock* blocks = elements<SceneChunkBlock>(&((const PrefabBlobAsset*)blob)->chunk.blocks, &n);
    for (u32 i = 0; i < n; ++i)
        if (blocks[i].prefab_dep < dep_count) h = prefab_derive_sid(prefab_content_hash(s, deps[blocks[i].prefab_dep], depth + 1), h);
    return h;
}

// Blocks whose prefab_dep is not below dep_count, such as own-chunk blocks, are not followed.
b32 prefab_contains(Scene* s, AssetHandle prefab, AssetHandle asset, u32 depth) {
    if (prefab == asset) return 1;
    const PrefabBlobAsset* blob = s->assets ? (const PrefabBlobAsset*)asset_get_blob(s->assets, prefab) : nullptr;
    if (!blob || depth > PREFAB_MAX_DEPTH) return 0;
    u32 dep_count = 0, n = 0;
    const AssetHandle* deps = prefab_dependency_list(s, prefab, &dep_count);
    const SceneChunkBlock* blocks = elements<SceneChunkBlock>(&blob->chunk.blocks, &n);
    for (u32 i = 0; i < n; ++i)
        if (blocks[i].prefab_dep < dep_count && prefab_contains(s, deps[blocks[i].prefab_dep], asset, depth + 1)) return 1;
    return 0;
}

// On a duplicate key the earlier entry, with its block and row, stands. x->entries must already
// have room, which prefab_index_build sizes in advance.
void prefab_index_insert(PrefabIndex* x, const PrefabIndexEntry* e) {
    if (hash_index_find(&x->map, &e->key) != HASH_MAP_NONE) return;
    x->entries[x->count] = *e;
    hash_index_put(&x->map, &e->key, x->count);
    x->count++;
}

const PrefabIndexEntry* prefab_index_find(const PrefabIndex* x, u64 key) {
    u32 i = hash_index_find(&x->map, &key);
    return i == HASH_MAP_NONE ? nullptr : &x->entries[i];
}

// The entries and the map live in the arena; the record itself came from the scene allocator.
static void prefab_index_destroy(Scene* s, PrefabIndex* x) {
    arena_destroy(x->arena);
    allocator_free(&s->allocator, x);
}

// The root must be a row of an own-chunk block, not of a nested instance.
static b32 has_root(const PrefabBlobAsset* p) {
    u32 n = 0;
    const SceneChunkBlock* blocks = elements<SceneChunkBlock>(&p->chunk.blocks, &n);
    for (u32 i = 0; i < n; ++i) {
        if (blocks[i].prefab_dep != DEP_INDEX_NONE) continue;
        u32 ids = 0;
        const u64* sids = elements<u64>(&blocks[i].stable_ids, &ids);
        for (u32 r = 0; r < ids; ++r)
            if (sids[r] == p->root_sid) return 1;
    }
    return 0;
}

// A first pass counts the parts and a second pass fills the index. Each nested instance row
// contributes its own stable id plus the nested index's entries without that index's root.
// Example: a block of 3 instances of a prefab whose index holds 5 entries counts 3 + 3*4 = 15.
PrefabIndex* prefab_index_build(Scene* s, AssetHandle prefab, u32 depth) {
    const AssetEntry* entry = s->assets ? asset_get_entry(s->assets, prefab) : nullptr;
    const PrefabBlobAsset* blob = entry ? (const PrefabBlobAsset*)asset_get_blob(s->assets, prefab) : nullptr;
    if (!blob) return nullptr;
    if (depth > PREFAB_MAX_DEPTH) {
        LOG_ERROR("scene", "prefab: nesting deeper than % (a prefab containing itself?)", fa_u32(PREFAB_MAX_DEPTH));
        return nullptr;
    }
    const char* path = entry->path ? entry->path : "?";
    if (!prefab_blob_check(blob, entry->size, "prefab index", path)) return nullptr;
    if (!has_root(blob)) {
        LOG_ERROR("scene", "prefab: % has no root entity (a variant, or a stale cook)", fa_cstr(path));
        return nullptr;
    }
    u32 dep_count = 0, n = 0;
    const AssetHandle* deps = prefab_dependency_list(s, prefab, &dep_count);
    const SceneChunkBlock* blocks = elements<SceneChunkBlock>(&blob->chunk.blocks, &n);
    u64 parts = 0;
    for (u32 i = 0; i < n; ++i) {
        parts += blocks[i].entity_count;
        if (blocks[i].prefab_dep == DEP_INDEX_NONE) continue;
        AssetHandle nested_handle = 0;
        // Any unresolved dependency or unbuildable nested index refuses the whole prefab. This
        // pass also leaves each nested index cached for the second pass.
        if (!prefab_resolve_dependency(s, deps, dep_count, blocks[i].prefab_dep, &nested_handle)) return nullptr;
        const PrefabIndex* nested = prefab_index_get(s, nested_handle, depth + 1);
        if (!nested) return nullptr;
        parts += (u64)(nested->count - 1) * blocks[i].entity_count;
    }
    u32 d = (u32)parts;
    u32 g = hash_map_slots_for(d);
    PrefabIndex* x = (PrefabIndex*)allocator_alloc(&s->allocator, sizeof(PrefabIndex), 16, 1);
    x->prefab = prefab;
    x->blob = blob;
    x->version = asset_get_version(s->assets, prefab);
    x->content_hash = prefab_content_hash(s, prefab, 0);
    x->counter = s->reload_counter;
    // The arena size grows with 8 bytes per slot and 24 bytes per entry for d + 1 entries, plus a
    // constant.
    x->arena = arena_create_tagged(8ull * g + 24ull * (d + 1) + 4192, KX_KB(16), __FILE__, __LINE__);
    KX_ASSERTF(x->arena != nullptr, "assert triggered: prefab: no arena for an index of % parts", fa_u32(d));
    x->arena->name = "scene: prefab index";
    if (x->arena->tracked) memory_tracker_set_owner(x->arena->tracker_id, x->arena, x->arena->name);
    Allocator a;
    allocator_from_arena(&a, x->arena);
    x->entries = (PrefabIndexEntry*)arena_alloc(x->arena, sizeof(PrefabIndexEntry) * (d + 1), 8, 1);
    hash_index_init(&x->map, &a, g, sizeof(PrefabIndexEntry), hash_u64, hash_eq_ptr, x->entries);
    for (u32 k = 0; k < n; ++k) {
        u32 ids = 0;
        const u64* sids = elements<u64>(&blocks[k].stable_ids, &ids);
        for (u32 l = 0; l < ids; ++l) {
            PrefabIndexEntry e = {sids[l], k, l, 0};
            prefab_index_insert(x, &e);
        }
        if (blocks[k].prefab_dep == DEP_INDEX_NONE) continue;
        AssetHandle nested_handle = 0;
        // This dependency and its index were already resolved in the first pass, which lets the
        // loop below use them directly.
        const PrefabBlobAsset* nested_blob = prefab_resolve_dependency(s, deps, dep_count, blocks[k].prefab_dep, &nested_handle);
        const PrefabIndex* nested = prefab_index_get(s, nested_handle, depth + 1);
        for (u32 l = 0; l < ids; ++l) {
            for (u32 m = 0; m < nested->count; ++m) {
                const PrefabIndexEntry* ne = &nested->entries[m];
                // The nested root is skipped, because the instance's own stable id, inserted
                // above, already stands for it.
                if (ne->key == nested_blob->root_sid) continue;
                // Each instance row gets its own key per nested part, derived from the part's
                // nested key and the instance's stable id; nested_sid keeps the nested key.
                PrefabIndexEntry e = {prefab_derive_sid(ne->key, sids[l]), k, l, ne->key};
                prefab_index_insert(x, &e);
            }
        }
    }
    return x;
}

// When the blob and version are current but the counter is old, the content hash is recomputed; if
// it matches, the counter is stamped, so the hash runs once per reload. Otherwise the stale index
// is destroyed and swap-removed, and a new one is built. A failed build caches nothing and returns
// null.
PrefabIndex* prefab_index_get(Scene* s, AssetHandle prefab, u32 depth) {
    PrefabIndex** list = (PrefabIndex**)s->prefab_indexes.data;
    for (u32 i = 0; i < s->prefab_indexes.count; ++i) {
        PrefabIndex* x = list[i];
        if (x->prefab != prefab) continue;
        if (s->assets && x->blob == asset_get_blob(s->assets, prefab) && x->version == asset_get_version(s->assets, prefab)) {
            if (x->counter == s->reload_counter) return x;
            if (prefab_content_hash(s, prefab, 0) == x->content_hash) {
                x->counter = s->reload_counter;
                return x;
            }
        }
        prefab_index_destroy(s, x);
        list[i] = list[--s->prefab_indexes.count];
        // Each handle has at most one cached index, so the search ends here.
        break;
    }
    PrefabIndex* x = prefab_index_build(s, prefab, depth);
    if (x) dyn_array_append(&s->prefab_indexes, &x, sizeof x);
    return x;
}

// ---------------------------------------------------------------------------------------------
// Templates

b32 prefab_template_is_current(Scene* s, AssetHandle prefab, const void* blob, u32 version, u64 content_hash, u32* counter) {
    // Follows the same rule as prefab_index_get: a matching counter skips the hash, and a matching
    // hash stamps the counter.
    if (blob != asset_get_blob(s->assets, prefab) || version != asset_get_version(s->assets, prefab)) return 0;
    if (*counter == s->reload_counter) return 1;
    if (prefab_content_hash(s, prefab, 0) != content_hash) return 0;
    *counter = s->reload_counter;
    return 1;
}

EcsEntity prefab_template_find(const PrefabTemplate* t, u64 template_sid) {
    u32 i = hash_index_find(&t->map, &template_sid);
    return i == HASH_MAP_NONE ? 0 : t->parts[i].entity;
}

// Entities are deleted only while the template scene exists and each one is still alive.
void prefab_template_destroy(Scene* s, PrefabTemplate* t) {
    EcsWorld* tw = s->template_scene ? s->template_scene->world : nullptr;
    for (u32 i = 0; tw && i < t->count; ++i)
        if (ecs_entity_is_alive(tw, t->parts[i].entity)) ecs_entity_delete(tw, t->parts[i].entity);
    arena_destroy(t->arena);
    allocator_free(&s->allocator, t);
}

// The template scene is made on first use with its own world, sharing the scene's assets and
// allocator. Its asset change listener is removed so that it does not handle asset events itself.
// Its reload_counter starts at the owner's.
static Scene* template_scene(Scene* s) {
    if (s->template_scene) return s->template_scene;
    Scene* t = (Scene*)allocator_alloc(&s->allocator, sizeof(Scene), 16, 1);
    EcsWorld* w = ecs_world_create_default();
    ecs_transform_init(w, nullptr);
    scene_init(t, w, s->assets, &s->allocator);
    if (s->assets) asset_remove_change_listener(s->assets, scene_on_asset_event, t);
    t->listening = 0;
    t->reload_counter = s->reload_counter;
    s->template_scene = t;
    return t;
}

// Templates are destroyed first, because destroying one deletes entities in the template world,
// which must still exist at that point.
void prefab_caches_release(Scene* s) {
    for (u32 i = 0; i < s->prefab_templates.count; ++i) prefab_template_destroy(s, ((PrefabTemplate**)s->prefab_templates.data)[i]);
    s->prefab_templates.count = 0;
    for (u32 i = 0; i < s->prefab_indexes.count; ++i) prefab_index_destroy(s, ((PrefabIndex**)s->prefab_indexes.data)[i]);
    s->prefab_indexes.count = 0;
    Scene* t = s->template_scene;
    if (!t) return;
    s->template_scene = nullptr;
    EcsWorld* tw = t->world;
    ecs_world_destroy(tw);
    scene_shutdown(t);
    allocator_free(&s->allocator, t);
}

// The first insertion of a stable id wins, and `parts` must already have room.
static void template_insert(PrefabTemplate* t, u64 sid, EcsEntity e) {
    if (hash_index_find(&t->map, &sid) != HASH_MAP_NONE) return;
    t->parts[t->count] = PrefabTemplatePart{sid, e};
    hash_index_put(&t->map, &sid, t->count);
    t->count++;
}

// Returns null unless the asset is ready and has an index. A new template spawns one instance with
// stable id 1 into the template scene. Its parts are then found by scanning the template scene's
// part query for rows whose root is the new root, and they are keyed by their template stable id.
PrefabTemplate* prefab_template_get(Scene* s, AssetHandle prefab) {
    if (!s->assets || !asset_is_ready(s->assets, prefab)) return nullptr;
    const PrefabBlobAsset* blob = (const PrefabBlobAsset*)asset_get_blob(s->assets, prefab);
    u32 version = asset_get_version(s->assets, prefab);
    PrefabTemplate** list = (PrefabTemplate**)s->prefab_templates.data;
    for (u32 i = 0; i < s->prefab_templates.count; ++i) {
        PrefabTemplate* t = list[i];
        if (t->prefab != prefab) continue;
        if (prefab_template_is_current(s, prefab, t->blob, t->version, t->content_hash, &t->counter)) return t;
        prefab_template_destroy(s, t);
        list[i] = list[--s->prefab_templates.count];
        break;
    }
    // The index's count, the number of part keys, sizes the parts array and the map.
    const PrefabIndex* index = prefab_index_get(s, prefab, 0);
    if (!index) return nullptr;
    Scene* ts = template_scene(s);
    EcsEntity root = 0;
    u64 sid = 1;
    PrefabInstantiateDesc d = {};
    d.prefab = prefab;
    d.count = 1;
    d.stable_ids = &sid;
    d.slot = SCENE_DEFAULT_SLOT;
    d.out_roots = &root;
    if (!prefab_instantiate(ts, &d)) return nullptr;
    u32 n = index->count;
    u32 buckets = hash_map_slots_for(n);
    PrefabTemplate* t = (PrefabTemplate*)allocator_alloc(&s->allocator, sizeof(PrefabTemplate), 16, 1);
    t->prefab = prefab;
    t->blob = blob;
    t->version = version;
    t->content_hash = prefab_content_hash(s, prefab, 0);
    t->counter = s->reload_counter;
    t->root_sid = blob->root_sid;
    t->root = root;
    t->arena = arena_create_tagged(16ull * (n + 263) + 24ull * buckets, KX_KB(16), __FILE__, __LINE__);
    KX_ASSERTF(t->arena != nullptr, "assert triggered: prefab: no arena for a template of % parts", fa_u32(n));
    t->arena->name = "scene: prefab template";
    if (t->arena->tracked) memory_tracker_set_owner(t->arena->tracker_id, t->arena, t->arena->name);
    Allocator a;
    allocator_from_arena(&a, t->arena);
    t->parts = (PrefabTemplatePart*)arena_alloc(t->arena, sizeof(PrefabTemplatePart) * (n + 1), 8, 1);
    hash_index_init(&t->map, &a, buckets, sizeof(PrefabTemplatePart), hash_u64, hash_eq_ptr, t->parts);
    // The root is inserted first, under the blob's root_sid, so parts[0] is the root.
    template_insert(t, t->root_sid, root);
    EcsIter it;
    ecs_iter_init(&it, &ts->q_prefab_parts);
    // t->count <= n caps the table at n + 1 entries, the size of `parts`.
    while (ecs_iter_next(&it) && t->count <= n) {
        const EcsPrefabPart* parts = (const EcsPrefabPart*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count && t->count <= n; ++r)
            if (parts[r].root == root) template_insert(t, parts[r].template_sid, it.entities[r]);
    }
    dyn_array_append(&s->prefab_templates, &t, sizeof t);
    return t;
}

b32 prefab_is_structural_component(u64 hash) {
    return hash == fnv1a32_cstr("LocalTransform") || hash == fnv1a32_cstr("EcsParent") ||
           hash == fnv1a32_cstr("EcsPrefabInstance") || hash == fnv1a32_cstr("SceneEntityTag");
}

// Differs from prefab_diff_skips_component in three ways. SceneEntityTag is ignored on every
// entity. EcsPrefabInstance is ignored only on the root, as a structural component. The root's
// structural components are ignored here rather than by the caller.
b32 prefab_component_ignored(Scene* s, const EcsComponentInfo* info, const TypeDesc* type, b32 is_root) {
    if (!info || !type) return 1;
    if (!scene_component_saveable(s, info, type)) return 1;
    u64 h = info->name_hash;
    if (h == fnv1a32_cstr("EcsStableId") || h == fnv1a32_cstr("SceneIdx") || h == fnv1a32_cstr("EcsPrefabPart") ||
        h == fnv1a32_cstr("SceneEntityTag"))
        return 1;
    if (is_root && prefab_is_structural_component(h)) return 1;
    return scene_list_has(&s->derived, h);
}
