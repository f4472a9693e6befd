// The scene record: one ECS world, the asset system and an allocator, with the numbered storage
// areas ("slots") that scene files and entity chunks are spawned into, the lists of component
// types that saving and prefab comparison treat specially, the prefab caches, and five cached
// queries over the scene components (EcsStableId, EcsPrefabInstance, EcsPrefabPart,
// SceneEntityTag, SceneIdx; entity_formats.h).
//
// Slots are u8: 0 to 254 name entries of `slots`, 255 (and any number at or past their count) the
// default storage. A slot is claimed once and never released; its arenas are made on first use
// and never reset, so everything spawned into a slot lives until the process ends.
//
// Rules for callers:
// - scene_init, the register calls, scene_claim_slot, scene_slot_spawn_arena and scene_shutdown
//   run on one thread (the main lane) and take no lock. A Scene lives in caller storage; the world
//   stays its caller's, who destroys it before scene_shutdown.
// - scene_slot_allocators is first called on a lane thread: the per-lane allocators are made for
//   the lane count of its ThreadContext. Each lane then allocates only from its own entry.
#pragma once
#include "engine/assets/asset_types.h"
#include "engine/ecs/ecs_query.h"
#include "lib/dyn_array.h"

struct AssetSystem;

enum {
    SCENE_DEFAULT_SLOT = 255,
    SCENE_LIST_CAPACITY = 8,
    SCENE_PENDING_CAPACITY = 4,
};

struct SceneSlot {
    u32 in_use;
    AssetHandle file;          // the scene file requested into the slot; 0 = none
    Arena* spawn_arena;        // "scene: spawn"
    Arena** lane_arenas;       // "scene: component storage", one per lane
    Allocator* lane_allocators;
    u32 lane_count;
};

// A prefab waiting for the deferred instance update, with the template its instances were built from.
struct ScenePendingUpdate {
    AssetHandle prefab;
    void* old_template;
};
static_assert(sizeof(ScenePendingUpdate) == 16, "pending update pairs are 16 bytes");

struct Scene {
    EcsWorld* world;
    AssetSystem* assets;  // may be null: then no prefab listener
    Allocator allocator;  // backs every list of the record
    DynArray prefab_indexes;    // pointers
    DynArray prefab_templates;  // pointers
    Scene* template_scene;
    DynArray derived;          // u64 typehashes of components computed from others
    DynArray pending_updates;  // ScenePendingUpdate
    u32 reload_counter;
    u32 listening;
    EcsQuery q_scene_entities;
    EcsQuery q_stable_ids;
    EcsQuery q_prefab_parts;
    EcsQuery q_prefab_instances;
    EcsQuery q_parents;
    DynArray slots;         // SceneSlot
    DynArray not_saveable;  // u64 typehashes scene saving never writes
    SceneSlot default_slot;
    u8 pending_slot;
    u64 component_storage_reserve;  // per-lane component storage arena; 0 = 16 MiB
};

void scene_init(Scene* s, EcsWorld* world, AssetSystem* assets, const Allocator* allocator);
// The scene's end, once its world was destroyed: its prefab listener goes, its prefab caches and
// template world are given back, and so are its slots' arenas. Nothing of the record may be used
// afterwards but scene_init.
void scene_shutdown(Scene* s);
void scene_register_derived(Scene* s, u64 typehash);
void scene_register_not_saveable(Scene* s, const char* type_name);
b32 scene_list_has(const DynArray* hashes, u64 typehash);
SceneSlot* scene_slot_get(Scene* s, u8 slot);
// The first free slot, or a new one; 255 (after an ERROR "scene: no free slot") when 255 are in use.
u8 scene_claim_slot(Scene* s);
Arena* scene_slot_spawn_arena(SceneSlot* slot);
Allocator* scene_slot_allocators(Scene* s, SceneSlot* slot);
// Fresh stable ids: splitmix64(base XOR 0x9E3779B97F4A7C15 x n), 0 taken as 1. Unseeded (seed 0)
// the base is os_now_ns and n a process-wide counter; seeded, the base is the seed and n the draw
// index. An id already held in the scene (when `s` is given) or drawn earlier in the call is drawn
// again. `temp` holds the call's sets.
void scene_draw_stable_ids(Scene* s, u64 seed, u64* out, u32 count, Allocator* temp);
// The prefab change listener scene_init registers: event 0 (a prefab blob is about to be
// replaced) keeps the templates of the instances it touches; event 1 (replaced) raises the reload
// counters that the prefab caches compare against and defers the instance update.
void scene_on_asset_event(AssetSystem* assets, AssetHandle handle, u32 event, void* scene);
