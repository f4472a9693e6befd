/*
 * Keeps the scene record. scene_init fills it with empty lists, registers three transform
 * components as derived and builds five cached queries. When an asset system is given, it also
 * hooks scene_on_asset_event to prefab blob changes. Storage slots are claimed by number and get
 * their spawn arena and per-lane component arenas on first use. scene_shutdown removes the
 * listener, releases the prefab caches and destroys the slots' arenas. The listener splits a blob
 * replacement in two: before it, old templates are recorded in pending_updates; after it, the
 * reload counters rise and prefab_update_instances is deferred.
 */
#include "engine/scene/scene.h"
#include "engine/scene/prefab_sync.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/entity_formats.h"
#include "engine/assets/hash_map.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/log.h"
#include "lib/random.h"
#include "lib/thread_context.h"
#include "os/os.h"

static void scene_list_init(DynArray* d, Allocator* a, u32 capacity, u32 elem_size) {
    dyn_array_init(d, a, capacity, elem_size, 0);
}

// A linear scan over u64 entries; an empty list gives 0.
b32 scene_list_has(const DynArray* hashes, u64 typehash) {
    const u64* h = (const u64*)hashes->data;
    for (u32 i = 0; i < hashes->count; ++i)
        if (h[i] == typehash) return 1;
    return 0;
}

// Appends only unseen hashes, so registering one type twice leaves one entry.
static void scene_list_add(DynArray* hashes, u64 typehash) {
    if (!scene_list_has(hashes, typehash)) dyn_array_append(hashes, &typehash, 8);
}

void scene_register_derived(Scene* s, u64 typehash) { scene_list_add(&s->derived, typehash); }

void scene_register_not_saveable(Scene* s, const char* type_name) {
    // The name's fnv1a32 hash is stored widened to u64, the form scene_list_has compares.
    scene_list_add(&s->not_saveable, fnv1a32_cstr(type_name));
}

static void scene_query(EcsQuery* q, EcsWorld* w, const EcsTerm& term) {
    ecs_query_init(q, w, &term, 1);
    ecs_query_register(q);
}

void scene_init(Scene* s, EcsWorld* world, AssetSystem* assets, const Allocator* allocator) {
    // Zeroing first leaves the default slot with no arenas, the counters at 0 and listening off
    // until the listener is added below.
    memset(s, 0, sizeof *s);
    s->world = world;
    s->assets = assets;
    s->allocator = *allocator;
    Allocator* a = &s->allocator;
    scene_list_init(&s->slots, a, SCENE_LIST_CAPACITY, sizeof(SceneSlot));
    scene_list_init(&s->not_saveable, a, SCENE_LIST_CAPACITY, 8);
    scene_list_init(&s->prefab_indexes, a, SCENE_LIST_CAPACITY, sizeof(void*));
    scene_list_init(&s->prefab_templates, a, SCENE_LIST_CAPACITY, sizeof(void*));
    scene_list_init(&s->derived, a, SCENE_LIST_CAPACITY, 8);
    scene_list_init(&s->pending_updates, a, SCENE_PENDING_CAPACITY, sizeof(ScenePendingUpdate));
    // Registered by name hash, like every entry of `derived`, so the checks need no component ids
    // of this world.
    scene_register_derived(s, fnv1a32_cstr("WorldTransform"));
    scene_register_derived(s, fnv1a32_cstr("EcsPreviousParent"));
    scene_register_derived(s, fnv1a32_cstr("ParentToWorldTransform"));
    scene_query(&s->q_scene_entities, world, ECS_TERM(SceneEntityTag, ECS_ACCESS_READ, ECS_TERM_REQUIRED));
    scene_query(&s->q_stable_ids, world, ECS_TERM(EcsStableId, ECS_ACCESS_READ, ECS_TERM_REQUIRED));
    scene_query(&s->q_prefab_parts, world, ECS_TERM(EcsPrefabPart, ECS_ACCESS_READ, ECS_TERM_REQUIRED));
    scene_query(&s->q_prefab_instances, world, ECS_TERM(EcsPrefabInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED));
    scene_query(&s->q_parents, world, ECS_TERM(EcsParent, ECS_ACCESS_READ, ECS_TERM_REQUIRED));
    // Without an asset system no listener is added and `listening` stays 0, which scene_shutdown
    // checks before removing one.
    if (assets) {
        asset_add_change_listener(assets, fnv1a32_cstr("PrefabBlobAsset"), scene_on_asset_event, s);
        s->listening = 1;
    }
}

static void scene_slot_release(SceneSlot* slot) {
    for (u32 i = 0; i < slot->lane_count; ++i) arena_destroy(slot->lane_arenas[i]);
    // The lane lists live in the spawn arena: it goes last.
    if (slot->spawn_arena) arena_destroy(slot->spawn_arena);
    memset(slot, 0, sizeof *slot);
}

void scene_shutdown(Scene* s) {
    // The listener goes first: scene_on_asset_event reads this record, which the steps below give
    // back.
    if (s->assets && s->listening) asset_remove_change_listener(s->assets, scene_on_asset_event, s);
    s->listening = 0;
    prefab_caches_release(s);
    for (u32 i = 0; i < s->slots.count; ++i) scene_slot_release(DYN_ARRAY_AT(SceneSlot, &s->slots, i));
    scene_slot_release(&s->default_slot);
}

SceneSlot* scene_slot_get(Scene* s, u8 slot) {
    // Slot 255 and any number past the claimed ones fall back to the default storage, so an
    // unclaimed number never reads outside `slots`.
    if (slot == SCENE_DEFAULT_SLOT || slot >= s->slots.count) return &s->default_slot;
    return DYN_ARRAY_AT(SceneSlot, &s->slots, slot);
}

u8 scene_claim_slot(Scene* s) {
    u32 index = s->slots.count;
    // Reuses the lowest entry not in use; index stays at the count when all are taken, which means
    // a new entry.
    for (u32 i = 0; i < s->slots.count && i < SCENE_DEFAULT_SLOT; ++i) {
        if (!DYN_ARRAY_AT(SceneSlot, &s->slots, i)->in_use) {
            index = i;
            break;
        }
    }
    // Only entries 0 to 254 can be claimed: with 255 in use, index is 255 and the caller gets the
    // default slot.
    if (index >= SCENE_DEFAULT_SLOT) {
        LOG_ERROR("scene", "scene: no free slot%", fa_cstr(""));
        return SCENE_DEFAULT_SLOT;
    }
    if (index == s->slots.count) {
        SceneSlot zero = {};
        dyn_array_append(&s->slots, &zero, sizeof zero);
    }
    DYN_ARRAY_AT(SceneSlot, &s->slots, index)->in_use = 1;
    return (u8)index;
}

static Arena* scene_named_arena(u64 reserve, u64 commit, const char* name) {
    Arena* a = arena_create_tagged(reserve, commit, __FILE__, __LINE__);
    KX_ASSERTF(a != nullptr, "assert triggered: scene: arena '%' of % bytes could not be made", fa_cstr(name),
               fa_u64(reserve));
    a->name = name;
    // Only tracked arenas have a tracker id to attach the owner name to.
    if (a->tracked) memory_tracker_set_owner(a->tracker_id, a, name);
    return a;
}

Arena* scene_slot_spawn_arena(SceneSlot* slot) {
    // Made on first use, with 64 MiB reserved and 64 KiB committed, and kept until
    // scene_slot_release.
    if (!slot->spawn_arena) slot->spawn_arena = scene_named_arena(KX_MB(64), KX_KB(64), "scene: spawn");
    return slot->spawn_arena;
}

Allocator* scene_slot_allocators(Scene* s, SceneSlot* slot) {
    // The lane count is fixed at the first call; later calls return the same array, whatever their
    // thread context.
    if (slot->lane_allocators) return slot->lane_allocators;
    Arena* spawn = scene_slot_spawn_arena(slot);
    ThreadContext* t = tctx_get();
    u32 n = t ? t->lane_count : 1;
    // A context without lanes, or no context at all, still gets one allocator.
    if (n == 0) n = 1;
    // Both arrays come from the spawn arena, which is why scene_slot_release destroys that arena
    // last.
    slot->lane_arenas = (Arena**)arena_alloc(spawn, sizeof(Arena*) * n, 16, 1);
    Allocator* allocators = (Allocator*)arena_alloc(spawn, sizeof(Allocator) * n, 16, 1);
    u64 reserve = s->component_storage_reserve ? s->component_storage_reserve : KX_MB(16);
    for (u32 i = 0; i < n; ++i) {
        slot->lane_arenas[i] = scene_named_arena(reserve, KX_KB(256), "scene: component storage");
        allocator_from_arena(&allocators[i], slot->lane_arenas[i]);
    }
    slot->lane_count = n;
    slot->lane_allocators = allocators;
    return allocators;
}

void scene_on_asset_event(AssetSystem*, AssetHandle handle, u32 event, void* user) {
    Scene* s = (Scene*)user;
    // Every event other than 1 is taken as the before-replacement event and only captures
    // templates.
    if (event != 1) {
        prefab_capture_pending_updates(s, handle);
        return;
    }
    s->reload_counter++;
    // The template scene's counter rises too, so caches compared against either counter see the
    // change.
    if (s->template_scene) s->template_scene->reload_counter++;
    // The argument block is a copy of the Scene pointer (sizeof s is a pointer's size). No
    // deferral happens when event 0 captured nothing.
    if (s->pending_updates.count) ecs_defer_call(s->world, prefab_update_instances, &s, sizeof s);
}

// Shared by every unseeded draw in the process, so two calls in the same nanosecond still use
// different n.
static volatile u64 stable_id_counter;

void scene_draw_stable_ids(Scene* s, u64 seed, u64* out, u32 count, Allocator* temp) {
    // With no scene, only the ids drawn in this call are kept apart.
    u32 held = s ? (u32)ecs_query_count(&s->q_stable_ids) : 0;
    HashMap seen;
    // Sized for every held id plus the new ones.
    hash_map_init(&seen, temp, hash_map_slots_for(held + count), 8, hash_u64, hash_eq_ptr);
    if (held) {
        EcsIter it;
        ecs_iter_init(&it, &s->q_stable_ids);
        while (ecs_iter_next(&it)) {
            const EcsStableId* ids = (const EcsStableId*)ecs_iter_column(&it, 0);
            for (u32 r = 0; r < it.count; ++r) hash_map_intern(&seen, &ids[r].id, &ids[r].id, nullptr);
        }
    }
    u64 base = seed ? seed : os_now_ns();
    u64 draw = 0;
    for (u32 i = 0; i < count; ++i) {
        for (;;) {
            // Seeded draws are repeatable: seed 7 with count 3 uses n 0, 1 and 2, and later n only
            // after a collision.
            u64 n = seed ? draw++ : __atomic_fetch_add(&stable_id_counter, 1, __ATOMIC_RELAXED);
            u64 id = splitmix64(base ^ (0x9E3779B97F4A7C15ull * n));
            // An id of 0 is never handed out: a zero result becomes 1, which is redrawn like any
            // other id if 1 is already taken.
            if (!id) id = 1;
            b32 inserted = 0;
            hash_map_intern(&seen, &id, &id, &inserted);
            // A collision with a held or earlier drawn id draws again with the next n.
            if (!inserted) continue;
            out[i] = id;
            break;
        }
    }
}
