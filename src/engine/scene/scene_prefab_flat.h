// Prefab flattening: a loaded prefab, with every prefab it nests, as one flat array of parts,
// without spawning anything into a world (the editor's thumbnails draw from it).
//
// Each part has the stable id a live instance would derive for it (innermost instance first),
// the index of its parent part, a removed flag (set for parts an enclosing prefab removed and
// their subtrees), its transform in the space of the prefab's root (the root itself at the
// identity), and copies of the requested components. The overrides, removed components and
// removed parts that prefabs record for the instances they nest are applied, enclosing prefabs
// last, so the result shows the prefab as an instance of it looks.
//
// A copied value is the cooked row with two conversions: asset references hold asset handles and
// top-level entity references hold part index + 1 (0 for none). Types whose cooked form holds
// arrays or owned pointers cannot be copied that way and are refused.
//
// Rules for callers: run on one thread while the asset system does not replace the prefab or the
// prefabs it nests. Everything comes from the given allocator (zeroed, nothing freed one by one),
// typically over a temporary arena; the result holds no pointer into any blob. Failures log one
// ERROR ("scene", "prefab_flatten: ...") and return 0 with `out` zeroed.
#pragma once
#include "engine/assets/asset_system.h"
#include "engine/assets/entity_formats.h"

enum { PREFAB_FLAT_MAX_DEPTH = 16 };

struct PrefabFlatPart {
    u64 stable_id;
    i32 parent;    // part index, -1 for none; part 0 is the prefab's root
    u32 removed;
    f32 position[3];
    f32 rotation[4];  // x, y, z, w; not renormalised
    f32 scale[3];
    void** components;  // per requested name, the part's copy of the value, or null
};

struct PrefabFlatResult {
    PrefabFlatPart* parts;
    u32 count;
};

// One chunk visited: the prefab itself, and one per nested instance at every level.
struct PrefabFlatChunk {
    const PrefabBlobAsset* blob;
    const AssetHandle* dep_handles;
    u32 dep_count;
    PrefabFlatChunk* parent;  // null for the top chunk
    u64 instance_sid;         // the instance's row id in the parent chunk; 0 for the top chunk
    u32 depth;
    i32 root_block;
    i32 root_row;
    u32 root_part;
    u32* block_first_row;  // blocks + 1 entries
    u32* row_part;
    PrefabFlatChunk** row_chunk;
};

struct PrefabFlatSlot {
    u64 hash;  // FNV-1a 32 of the name
    const TypeDesc* type;
};

struct PrefabFlatState {
    AssetSystem* assets;
    Allocator* a;
    PrefabFlatSlot* slots;  // "LocalTransform", "EcsParent", then the requested names
    u32 slot_count;
    PrefabFlatPart* parts;
    u32 part_count;
    u32 part_capacity;
    PrefabFlatChunk** chunks;
    u32 chunk_count;
    u32 chunk_capacity;
    u32* map;  // part index per slot; 0xFFFFFFFF empty
    u32 map_mask;
    u32 failed;
};

i32 prefab_flatten(AssetSystem* assets, AssetHandle prefab, const char* const* names, u32 count, Allocator* a,
                   PrefabFlatResult* out);

u32 prefab_flatten_hash_id(u64 id);
PrefabFlatChunk* prefab_flatten_chunk(PrefabFlatState* st, AssetHandle prefab, PrefabFlatChunk* parent, u64 instance_sid,
                                      u32 root_part, u32 depth);
u32 prefab_flatten_add_part(PrefabFlatState* st, u64 stable_id);
i32 prefab_flatten_find_part(const PrefabFlatState* st, u64 stable_id);
u64 prefab_flatten_derive_id(const PrefabFlatChunk* chunk, u64 stable_id);
const PrefabBlobAsset* prefab_flatten_resolve_dependency(PrefabFlatState* st, const PrefabFlatChunk* chunk, u32 index,
                                                         AssetHandle* out_handle);
void prefab_flatten_fill_columns(PrefabFlatState* st, PrefabFlatChunk* chunk);
void prefab_flatten_apply_instances(PrefabFlatState* st, PrefabFlatChunk* chunk);
void prefab_flatten_fixup_value(PrefabFlatState* st, const PrefabFlatChunk* chunk, const TypeDesc* type, void* value,
                                b32 asset_refs);
i32 prefab_flatten_resolve_entity_ref(const PrefabFlatState* st, const PrefabFlatChunk* chunk, u64 cooked);
void prefab_flatten_place_part(PrefabFlatState* st, u32 index, u8* states);
