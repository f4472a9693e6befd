// Prefab caches of a scene: indexes and templates.
//
// The prefab index: a prefab's parts, with the parts of nested prefabs flattened in, each keyed by
// its stable id within the prefab and pointing at its place in the cooked chunk; with the content
// hash and containment test that decide when cached prefab data is stale.
//
// A nested instance's root is keyed by its own stable id in its block; the other parts of the
// nested prefab by prefab_derive_sid(their key in the nested index, the instance's stable id),
// with nested_sid = that key. A scene caches one index per prefab handle in `prefab_indexes` and
// rebuilds it when the blob, its version or the content hash (of it and everything it nests)
// changes.
//
// A prefab template is one live, untouched instance of a prefab (stable id 1) spawned into the
// scene's template_scene, a hidden second Scene with its own world that the scene makes on first
// use; it is the reference instances are compared with, reverted to and updated from.
//
// Rules for callers: the caches belong to the scene and take no lock; a scene's prefab calls run
// on one thread. A prefab blob is checked (prefab_blob_check) before it is indexed: a refused
// prefab has no index, so its instances spawn as plain rows. Every failure is an ERROR ("scene").
#pragma once
#include "engine/assets/asset_system.h"
#include "engine/assets/entity_formats.h"
#include "engine/assets/hash_map.h"
#include "engine/scene/scene.h"

enum { PREFAB_MAX_DEPTH = 16 };

struct PrefabIndexEntry {
    u64 key;
    u32 block;
    u32 row;
    u64 nested_sid;  // 0: a part of the prefab's own chunk
};
static_assert(sizeof(PrefabIndexEntry) == 24, "PrefabIndexEntry is 24 bytes");

struct PrefabIndex {
    AssetHandle prefab;
    const PrefabBlobAsset* blob;
    u32 version;
    u64 content_hash;
    u32 counter;
    Arena* arena;  // "scene: prefab index"
    HashIndex map;  // u64 keys over `entries`; sized at build, never grows
    PrefabIndexEntry* entries;
    u32 count;
};

PrefabIndex* prefab_index_get(Scene* s, AssetHandle prefab, u32 depth);
PrefabIndex* prefab_index_build(Scene* s, AssetHandle prefab, u32 depth);
// Adds the entry unless its key is present (the first entry of a key is kept).
void prefab_index_insert(PrefabIndex* x, const PrefabIndexEntry* e);
const PrefabIndexEntry* prefab_index_find(const PrefabIndex* x, u64 key);
const AssetHandle* prefab_dependency_list(Scene* s, AssetHandle handle, u32* out_count);
const PrefabBlobAsset* prefab_resolve_dependency(Scene* s, const AssetHandle* deps, u32 count, u32 index,
                                                 AssetHandle* out_handle);
u64 prefab_content_hash(Scene* s, AssetHandle handle, u32 depth);
b32 prefab_contains(Scene* s, AssetHandle prefab, AssetHandle asset, u32 depth);

// A template part: its stable id inside the prefab and its entity in the template world.
struct PrefabTemplatePart {
    u64 template_sid;
    EcsEntity entity;
};

struct PrefabTemplate {
    AssetHandle prefab;
    const PrefabBlobAsset* blob;
    u32 version;
    u64 content_hash;
    u32 counter;
    u64 root_sid;
    EcsEntity root;
    Arena* arena;  // "scene: prefab template"
    HashIndex map;  // u64 keys over `parts`
    PrefabTemplatePart* parts;  // the root first
    u32 count;
};

PrefabTemplate* prefab_template_get(Scene* s, AssetHandle prefab);
b32 prefab_template_is_current(Scene* s, AssetHandle prefab, const void* blob, u32 version, u64 content_hash, u32* counter);
EcsEntity prefab_template_find(const PrefabTemplate* t, u64 template_sid);
void prefab_template_destroy(Scene* s, PrefabTemplate* t);
// Gives back every prefab index and template of the scene, then its template scene with that
// scene's world; the lists are empty afterwards.
void prefab_caches_release(Scene* s);
// True for the components by which an instance root is placed in its scene: LocalTransform,
// EcsParent, EcsPrefabInstance and SceneEntityTag.
b32 prefab_is_structural_component(u64 component_hash);
// True when the component takes no part in prefab comparison and sync.
b32 prefab_component_ignored(Scene* s, const EcsComponentInfo* info, const TypeDesc* type, b32 is_root);
