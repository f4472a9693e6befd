/*
 * Connects rigid-body components to the physics step. ecs_rigidbody_world_create makes the world
 * resource, per-world queries and a chunked arena for the pair caches. Each step, ecs_rb_gather
 * sizes per-body arrays and cuts matched tables into chunks, then lanes fill the row arrays
 * through ecs_rb_copy_rows from a shared atomic cursor. Contact, joint and wheel passes read those
 * arrays by row: rows below awake_count are awake dynamic bodies and rows above them are
 * kinematic. ecs_rb_write_back stores results per lane, and ecs_rb_write_kinematic then marks the
 * written chunks changed.
 */
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_query.h"
#include "engine/physics/physics_joint_records.h"
#include "engine/physics/physics_wheel_ray.h"
#include "engine/physics_vehicle/physics_vehicle.h"
#include "lib/hash.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "lib/log.h"

// ---------------------------------------------------------------------------------------------
// World

static const EcsTerm kBodyTerms[] = {ECS_TERM(ColliderBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                     ECS_TERM(RigidBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                     ECS_TERM(RigidBodySleep, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                     ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
static const EcsTerm kStaticTerms[] = {ECS_TERM(ColliderBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                       ECS_TERM(StaticBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
static const EcsTerm kKinematicTerms[] = {ECS_TERM(ColliderBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                          ECS_TERM(KinematicBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                          ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
// Components whose modules come later are named by their registered size and alignment.
static const EcsTerm kAxesLockTerms[] = {EcsTerm{1, 1, "RigidBodyAxesLock", ECS_ACCESS_READ, ECS_TERM_REQUIRED, 0},
                                         ECS_TERM(RigidBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
static const EcsTerm kMassTerms[] = {ECS_TERM(RigidBodyMassProperties, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                     ECS_TERM(RigidBody, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
static const EcsTerm kJointTerms[] = {EcsTerm{136, 8, "RigidBodyJoint", ECS_ACCESS_READ, ECS_TERM_REQUIRED, 0}};
static const EcsTerm kWheelTerms[] = {EcsTerm{200, 8, "RigidBodyWheel", ECS_ACCESS_READ, ECS_TERM_REQUIRED, 0},
                                      EcsTerm{132, 4, "RigidBodyWheelState", ECS_ACCESS_READ, ECS_TERM_REQUIRED, 0},
                                      EcsTerm{24, 4, "RigidBodyWheelInput", ECS_ACCESS_READ, ECS_TERM_REQUIRED, 0}};
static const EcsTerm kAntiRollTerms[] = {EcsTerm{24, 8, "RigidBodyAntiRollBar", ECS_ACCESS_READ, ECS_TERM_REQUIRED, 0}};

// A query built once per world: when world_id differs from the current world's id,
// ecs_rigidbody_world_create builds and, for cached slots, registers it again.
struct EcsRbQuerySlot {
    EcsQuery query;
    u32 world_id;
    const EcsTerm* terms;
    i32 count;
    b32 cached;
};

// The order must match the out array in ecs_rigidbody_world_create. Only the body and static
// queries are registered; the rest search tables on each iteration.
static EcsRbQuerySlot g_rb_queries[8] = {
    {{}, 0, kBodyTerms, 4, 1},      {{}, 0, kStaticTerms, 2, 1}, {{}, 0, kKinematicTerms, 3, 0},
    {{}, 0, kAxesLockTerms, 2, 0},  {{}, 0, kMassTerms, 2, 0},   {{}, 0, kJointTerms, 1, 0},
    {{}, 0, kWheelTerms, 3, 0},     {{}, 0, kAntiRollTerms, 1, 0},
};

static u64 g_rb_resource;  // (world id << 32) | resource id

// Looks the resource up by name only when the cached world id differs, and returns null when the
// world has none.
EcsRigidBodyWorld* ecs_rigidbody_world_get(EcsWorld* w) {
    if ((u32)(g_rb_resource >> 32) != w->id) {
        i32 id = ecs_resource_find(w, "EcsRigidBodyWorld");
        if (!id) return nullptr;
        g_rb_resource = ((u64)w->id << 32) | (u32)id;
    }
    return (EcsRigidBodyWorld*)ecs_resource_get(w, (i32)(u32)g_rb_resource);
}

// Chunked arenas: every chunk opens with the pointer to the chunk before it (null in the oldest).
struct EcsRbArenaLink {
    Arena* previous;
};

// The link must be the chunk's first allocation, so that ecs_rb_arena_previous can read it from
// the buffer start; the assert requires an empty arena.
static void ecs_rb_arena_open(Arena* chunk, Arena* previous) {
    EcsRbArenaLink* link = (EcsRbArenaLink*)arena_alloc(chunk, sizeof(EcsRbArenaLink), 8, 0);
    KX_ASSERT((u8*)link == chunk->buffer);
    link->previous = previous;
}

static Arena* ecs_rb_arena_previous(Arena* chunk) { return ((EcsRbArenaLink*)(void*)chunk->buffer)->previous; }

// The offset is measured from the buffer start after aligning the absolute address. With an
// aligned buffer, position 10, align 16 and reserved 64, the offset is 16, so 48 bytes fit and 49
// do not.
static b32 ecs_rb_arena_fits(const Arena* a, u64 size, u64 align) {
    u64 base = (u64)(uintptr_t)a->buffer;
    u64 offset = align_up(base + a->position, align) - base;
    return offset <= a->reserved && size <= a->reserved - offset;
}

// The allocator's user is the address of the head pointer, so a new chunk becomes visible to
// whoever owns that variable.
static void* ecs_rb_arena_alloc(void* user, u64 size, u64 align, b32 zero) {
    Arena** head = (Arena**)user;
    if (!ecs_rb_arena_fits(*head, size, align)) {
        // A new chunk is at least twice the head's reserve, or the request plus alignment and
        // link, rounded up to 64 KB. A 20 MB request on an 8 MB head gets 20 MB + 64 KB. Older
        // chunks stay linked, so earlier pointers remain valid until reset or destroy.
        u64 reserve = KX_MAX(2 * (*head)->reserved, align_up(size + align + sizeof(EcsRbArenaLink), KX_KB(64)));
        Arena* chunk = arena_create_tagged(reserve, KX_KB(64), __FILE__, __LINE__);
        ecs_rb_arena_open(chunk, *head);
        *head = chunk;
    }
    return arena_alloc(*head, size, align, zero);
}

// Copies what the block can hold: the bytes from ptr to the end of its chunk's used part. Null
// when ptr is not in any chunk.
static void* ecs_rb_arena_realloc(void* user, void* ptr, u64 size, b32 zero) {
    // A null pointer turns the call into a plain allocation.
    if (!ptr) return ecs_rb_arena_alloc(user, size, 16, zero);
    for (Arena* c = *(Arena**)user; c; c = ecs_rb_arena_previous(c)) {
        u8* p = (u8*)ptr;
        // Only the used part of each chunk is searched, from newest to oldest.
        if (p < c->buffer || p >= c->buffer + c->position) continue;
        u64 held = (u64)(c->buffer + c->position - p);
        void* grown = ecs_rb_arena_alloc(user, size, 16, zero);
        memcpy(grown, ptr, KX_MIN(size, held));
        return grown;
    }
    return nullptr;
}

// Releases every chunk but the newest, the largest, which the next fill is likeliest to fit.
static Arena* ecs_rb_arena_keep_newest(Arena** head) {
    Arena* newest = *head;
    // previous is read before c is destroyed, because the link lives inside c's buffer.
    for (Arena *c = ecs_rb_arena_previous(newest), *previous; c; c = previous) {
        previous = ecs_rb_arena_previous(c);
        arena_destroy(c);
    }
    return newest;
}

// After the older chunks are released, the newest is emptied and its link written again with no
// predecessor, restoring the link-first rule.
static u64 ecs_rb_arena_reset(void* user) {
    Arena* newest = ecs_rb_arena_keep_newest((Arena**)user);
    arena_reset(newest);
    ecs_rb_arena_open(newest, nullptr);
    return 0;
}

// Clears the head so that later callers, such as the world's destroy callback, see no arena.
static void ecs_rb_arena_destroy(void* user) {
    arena_destroy(ecs_rb_arena_keep_newest((Arena**)user));
    *(Arena**)user = nullptr;
}

// Blocks are released only all together, by reset or destroy.
static void ecs_rb_arena_free(void*, void*) {}

static u64 ecs_rb_arena_capacity(void* user) {
    u64 total = 0;
    for (Arena* c = *(Arena**)user; c; c = ecs_rb_arena_previous(c)) total += c->reserved;
    return total;
}

// Includes each chunk's link header.
static u64 ecs_rb_arena_used(void* user) {
    u64 total = 0;
    for (Arena* c = *(Arena**)user; c; c = ecs_rb_arena_previous(c)) total += c->position;
    return total;
}

// Reports no limit, since allocation adds chunks on demand.
static u64 ecs_rb_arena_remaining(void*) { return ~0ull; }

Arena* ecs_rb_chunked_arena_create(u64 reserve) {
    Arena* first = arena_create_tagged(reserve, KX_KB(64), __FILE__, __LINE__);
    ecs_rb_arena_open(first, nullptr);
    return first;
}

// Stores the head's address, not its value, so the Arena* variable must outlive the allocator and
// stay in place.
Allocator* ecs_rb_chunked_allocator(Allocator* out, Arena** head) {
    out->alloc = ecs_rb_arena_alloc;
    out->realloc = ecs_rb_arena_realloc;
    out->reset = ecs_rb_arena_reset;
    out->destroy = ecs_rb_arena_destroy;
    out->free = ecs_rb_arena_free;
    out->capacity = ecs_rb_arena_capacity;
    out->used = ecs_rb_arena_used;
    out->remaining = ecs_rb_arena_remaining;
    out->user = head;
    return out;
}

// The world's destroy callback: every chunk of the cache and static arenas, the body arena and the
// sleeping set's own arena (its arrays are in the body arena). The step's memory is the lanes'
// scratch and is not the rigid-body world's.
static void ecs_rigidbody_world_destroy(EcsWorld*, void* data) {
    EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)data;
    if (!rb) return;
    if (rb->arena) ecs_rb_arena_destroy(&rb->arena);
    if (rb->static_arena) ecs_rb_arena_destroy(&rb->static_arena);
    if (rb->sleeping.arena) arena_destroy(rb->sleeping.arena);
    if (rb->body_arena) arena_destroy(rb->body_arena);
    // Zeroing these leaves nothing for a repeated call to destroy; the two chunked arenas were
    // already cleared by ecs_rb_arena_destroy.
    memset(&rb->sleeping, 0, sizeof rb->sleeping);
    rb->body_arena = nullptr;
    rb->body_capacity = 0;
}

// Makes or reuses the resource, asserts 64-byte alignment and zeroes the whole block before
// filling it. The stored settings keep arena_size 0, while the first chunk's reserve uses the
// caller's value, with 8 MB when that is 0.
EcsRigidBodyWorld* ecs_rigidbody_world_create(EcsWorld* w, const PhysicsSettings* settings) {
    i32 id = ecs_resource_ensure(w, ECS_RIGIDBODY_WORLD_SIZE, ECS_RIGIDBODY_WORLD_ALIGN, "EcsRigidBodyWorld");
    g_rb_resource = ((u64)w->id << 32) | (u32)id;
    EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)ecs_resource_get_or_alloc(w, id);
    KX_ASSERT(rb != nullptr && ((uintptr_t)rb & 63) == 0);
    memset((void*)rb, 0, ECS_RIGIDBODY_WORLD_SIZE);
    ecs_resource_set_destroy(w, id, ecs_rigidbody_world_destroy);
    rb->settings = *settings;
    rb->settings.arena_size = 0;
    collision_layer_grid_init(&rb->grid, physics_settings_grid(settings));
    EcsQuery** out[8] = {&rb->body_query, &rb->static_query, &rb->kinematic_query, &rb->axes_lock_query,
                         &rb->mass_query, &rb->joint_query,  &rb->wheel_query,     &rb->anti_roll_query};
    // Queries are rebuilt only when a slot's world id differs, so a second create in the same
    // world reuses them; each rb query pointer aims at the static slot.
    for (int i = 0; i < 8; ++i) {
        EcsRbQuerySlot* s = &g_rb_queries[i];
        if (s->world_id != w->id) {
            ecs_query_init(&s->query, w, s->terms, s->count);
            if (s->cached) ecs_query_register(&s->query);
            s->world_id = w->id;
        }
        *out[i] = &s->query;
    }
    u64 reserve = settings->arena_size ? settings->arena_size : KX_MB(8);
    rb->arena = ecs_rb_chunked_arena_create(reserve);
    ecs_rb_chunked_allocator(&rb->arena_allocator, &rb->arena);
    // Both pair caches draw from the same chunked allocator.
    pair_cache_init(&rb->contact_cache, &rb->arena_allocator, ECS_RB_CACHE_PAIRS, ECS_RB_CONTACT_ENTRY, 16,
                    pair_cache_contact_hash, pair_cache_contact_equal);
    rb->contact_cache.reuse_tolerance = 0.05f;
    rb->step_lane_bodies = ECS_RB_STEP_LANE_BODIES;
    pair_cache_init(&rb->joint_cache, &rb->arena_allocator, ECS_RB_CACHE_PAIRS, ECS_RB_JOINT_ENTRY, 20,
                    pair_cache_joint_hash, pair_cache_joint_equal);
    return rb;
}

PhysicsWorld* ecs_physics_world_resolve(EcsWorld* w, u64 handle) { return physics_world_resolve(w, handle); }

// ---------------------------------------------------------------------------------------------
// Component ids, registered on first use and cached with the world id.

enum EcsRbComponent { RbCollider, RbRigid, RbSleep, RbTransform, RbKinematic, RbMass, RbWheelState, RbComponentCount };

// Each entry packs the world id in the high 32 bits and the component id in the low 32.
static u64 g_rb_component_ids[RbComponentCount];

// Registers from the same term arrays the queries use, so size, alignment and name agree; kTerms
// must follow the enum order.
static EcsComponentId ecs_rb_component(EcsWorld* w, EcsRbComponent c) {
    u64* cached = &g_rb_component_ids[c];
    if ((u32)(*cached >> 32) != w->id) {
        static const EcsTerm* const kTerms[RbComponentCount] = {&kBodyTerms[0], &kBodyTerms[1],     &kBodyTerms[2],
                                                                &kBodyTerms[3], &kKinematicTerms[1], &kMassTerms[0],
                                                                &kWheelTerms[1]};
        const EcsTerm* t = kTerms[c];
        EcsComponentId id = ecs_component_register(w, t->size, t->align, t->type_name);
        *cached = ((u64)w->id << 32) | (u32)id;
    }
    return (EcsComponentId)(u32)*cached;
}

// Returns 1 only when every non-static entity is either sleeping or kinematic and at least one
// sleeping body was seen. A static collider plus a sleeping body gives 1, a kinematic plus a
// static collider gives 0, and an entity with neither component gives 0. Each body read has its
// sleep component marked changed.
b32 ecs_rb_pair_asleep(u64 id_a, u64 id_b, void* world) {
    EcsWorld* w = (EcsWorld*)world;
    b32 seen = 0;
    const u64 ids[2] = {id_a, id_b};
    for (u64 e : ids) {
        // Static ids carry bit 63, as ecs_rb_contact_job_static builds them, so they read as
        // negative.
        if ((i64)e < 0) continue;  // a static collider
        RigidBodySleep* s = (RigidBodySleep*)ecs_get(w, e, ecs_rb_component(w, RbSleep));
        if (s) {
            ecs_mark_changed(w, e, ecs_rb_component(w, RbSleep));
            if (!s->sleeping) return 0;
            seen = 1;
        } else if (!ecs_has(w, e, ecs_rb_component(w, RbKinematic))) {
            return 0;
        }
    }
    return seen;
}

// ---------------------------------------------------------------------------------------------
// Gather

template <typename T>
static T* ecs_rb_array(Allocator* a, i32 n) {
    return (T*)allocator_alloc(a, sizeof(T) * (u64)(n > 1 ? n : 1), alignof(T) < 8 ? 8 : alignof(T), 0);
}

// Capacity doubles from the current value, or from 1024, until it covers needed: 3000 bodies from
// 1024 gives 4096. The arena is recreated, so the sleeping set loses its contents and is marked
// dirty.
static void ecs_rb_grow_bodies(EcsRigidBodyWorld* rb, i32 needed) {
    i32 capacity = rb->body_capacity ? rb->body_capacity : 1024;
    while (capacity < needed) capacity *= 2;
    if (rb->body_arena) arena_destroy(rb->body_arena);
    rb->body_arena = arena_create_tagged((u64)capacity * 168 + KX_KB(64), KX_KB(64), __FILE__, __LINE__);
    allocator_from_arena(&rb->body_allocator, rb->body_arena);
    physics_sleeping_set_init(&rb->sleeping, &rb->body_allocator, capacity);
    rb->body_capacity = capacity;
    rb->sleeping_dirty = 1;
}

// Runs before ecs_rb_copy_rows: it only sizes arrays and cuts tables into chunks, and the row data
// is copied later by the lanes.
void ecs_rb_gather(EcsWorld* w, EcsRigidBodyWorld* rb, Allocator* a) {
    i32 d = ecs_query_count(rb->body_query);
    i32 k = ecs_query_count(rb->kinematic_query);
    rb->sleeping.woken_count = 0;
    rb->sleeping.slept_count = 0;
    // Any change to a body table or a read column syncs the query, marks the sleeping set dirty
    // and lets the contact cache thaw pairs through ecs_rb_pair_asleep.
    if (ecs_query_changed(rb->body_query)) {
        ecs_query_sync_changes(rb->body_query);
        rb->sleeping_dirty = 1;
        pair_cache_thaw(&rb->contact_cache, ecs_rb_pair_asleep, w);
    }
    if (rb->body_capacity < d || !rb->body_arena) ecs_rb_grow_bodies(rb, d);
    rb->body_count = d;
    rb->kinematic_count = k;
    rb->body_entities = ecs_rb_array<EcsEntity>(a, d);
    rb->body_copies = ecs_rb_array<RigidBody>(a, d);
    rb->sleep_copies = ecs_rb_array<RigidBodySleep>(a, d);
    rb->mass_slots = ecs_rb_array<i32>(a, d);
    rb->mass_properties = nullptr;
    rb->transform_rows = ecs_rb_array<WorldTransform*>(a, d);
    rb->collider_rows = ecs_rb_array<ColliderBody*>(a, d);
    rb->rigid_rows = ecs_rb_array<RigidBody*>(a, d);
    rb->sleep_rows = ecs_rb_array<RigidBodySleep*>(a, d);
    rb->body_chunk = ecs_rb_array<u16>(a, d);
    rb->kinematic_entities = ecs_rb_array<EcsEntity>(a, k);
    rb->kinematic_colliders = ecs_rb_array<Collider>(a, k);
    rb->kinematic_pos = ecs_rb_array<v3>(a, k);
    rb->kinematic_prev_pos = ecs_rb_array<v3>(a, k);
    rb->kinematic_rot = ecs_rb_array<quat>(a, k);
    rb->kinematic_prev_rot = ecs_rb_array<quat>(a, k);
    rb->kinematic_anchored = ecs_rb_array<b32>(a, k);
    rb->kinematic_data = ecs_rb_array<KinematicBodyData>(a, k);
    rb->row_colliders = ecs_rb_array<Collider>(a, d + k);
    rb->row_pos = ecs_rb_array<v3>(a, d + k);
    rb->row_rot = ecs_rb_array<quat>(a, d + k);
    rb->row_scale = ecs_rb_array<f32>(a, d + k);
    rb->row_filters = ecs_rb_array<PhysicsFilter>(a, d + k);

    i32 tables = rb->body_query->node_count;
    // A table of r rows yields ceil(r / ECS_RB_CHUNK_ROWS) chunks, at most r / ECS_RB_CHUNK_ROWS +
    // 1, so the total is bounded by d / ECS_RB_CHUNK_ROWS plus one per table; the +1 is spare.
    i32 dynamic_cap = d / ECS_RB_CHUNK_ROWS + tables + 1;
    rb->dynamic_chunks = (EcsRbDynamicChunk*)allocator_alloc(a, sizeof(EcsRbDynamicChunk) * (u64)dynamic_cap, 8, 1);
    rb->dynamic_chunk_count = 0;
    EcsIter it;
    ecs_iter_init(&it, rb->body_query);
    i32 body = 0;
    while (ecs_iter_next(&it)) {
        // Saved per chunk so that ecs_rb_write_kinematic can mark the transform column of tables
        // that were written.
        i32 transform_column = ecs_table_column_index(it.table, ecs_rb_component(w, RbTransform));
        for (u32 first = 0; first < it.count; first += ECS_RB_CHUNK_ROWS) {
            KX_ASSERT(rb->dynamic_chunk_count < dynamic_cap);
            u32 n = KX_MIN(it.count - first, (u32)ECS_RB_CHUNK_ROWS);
            EcsRbDynamicChunk* c = &rb->dynamic_chunks[rb->dynamic_chunk_count++];
            c->entities = it.entities + first;
            // Query columns 0 to 3 follow kBodyTerms: ColliderBody, RigidBody, RigidBodySleep,
            // WorldTransform.
            c->colliders = (ColliderBody*)ecs_iter_column(&it, 0) + first;
            c->bodies = (RigidBody*)ecs_iter_column(&it, 1) + first;
            c->sleeps = (RigidBodySleep*)ecs_iter_column(&it, 2) + first;
            c->transforms = (WorldTransform*)ecs_iter_column(&it, 3) + first;
            c->table = it.table;
            c->transform_column = transform_column;
            // first is a running body index, so bodies land contiguously in table and row order.
            c->first = body;
            c->count = (i32)n;
            body += (i32)n;
        }
    }
    // Zeroed, one flag per dynamic chunk, which ecs_rb_write_back raises.
    rb->chunk_changed = (i32*)allocator_alloc(a, sizeof(i32) * (u64)(rb->dynamic_chunk_count + 1), 8, 1);

    // Tables of an uncached query are counted by walking it.
    i32 kinematic_tables = 0;
    // The kinematic query is uncached and has no node count, so its tables are counted by one
    // walk.
    ecs_iter_init(&it, rb->kinematic_query);
    while (ecs_iter_next(&it)) ++kinematic_tables;
    i32 kinematic_cap = k / ECS_RB_CHUNK_ROWS + kinematic_tables + 1;
    rb->kinematic_chunk_count = 0;
    rb->kinematic_chunks =
        (EcsRbKinematicChunk*)allocator_alloc(a, sizeof(EcsRbKinematicChunk) * (u64)kinematic_cap, 8, 1);
    ecs_iter_init(&it, rb->kinematic_query);
    i32 kin = 0;
    while (ecs_iter_next(&it)) {
        for (u32 first = 0; first < it.count; first += ECS_RB_CHUNK_ROWS) {
            KX_ASSERT(rb->kinematic_chunk_count < kinematic_cap);
            u32 n = KX_MIN(it.count - first, (u32)ECS_RB_CHUNK_ROWS);
            EcsRbKinematicChunk* c = &rb->kinematic_chunks[rb->kinematic_chunk_count++];
            c->entities = it.entities + first;
            c->colliders = (ColliderBody*)ecs_iter_column(&it, 0) + first;
            c->kinematics = (KinematicBody*)ecs_iter_column(&it, 1) + first;
            c->transforms = (WorldTransform*)ecs_iter_column(&it, 2) + first;
            c->first = kin;
            c->count = (i32)n;
            kin += (i32)n;
        }
    }
    // Resets the shared cursor so that the lanes calling ecs_rb_copy_rows start at chunk 0; it
    // must follow chunk building.
    rb->chunk_cursor.store(0, std::memory_order_relaxed);
}

static void ecs_rb_copy_dynamic(EcsRigidBodyWorld* rb, i32 chunk) {
    const EcsRbDynamicChunk* c = &rb->dynamic_chunks[chunk];
    for (i32 r = 0; r < c->count; ++r) {
        i32 b = c->first + r;
        rb->body_entities[b] = c->entities[r];
        rb->body_copies[b] = c->bodies[r];
        rb->sleep_copies[b] = c->sleeps[r];
        rb->row_colliders[b] = c->colliders[r].collider;
        rb->row_filters[b] = c->colliders[r].filter;
        rb->row_pos[b] = c->transforms[r].position;
        rb->row_rot[b] = c->transforms[r].rotation;
        // Only the x scale is kept per row.
        rb->row_scale[b] = c->transforms[r].scale.x;
        rb->transform_rows[b] = &c->transforms[r];
        rb->collider_rows[b] = &c->colliders[r];
        rb->rigid_rows[b] = &c->bodies[r];
        rb->sleep_rows[b] = &c->sleeps[r];
        rb->body_chunk[b] = (u16)chunk;
    }
}

static void ecs_rb_copy_kinematic(EcsRigidBodyWorld* rb, i32 chunk) {
    const EcsRbKinematicChunk* c = &rb->kinematic_chunks[chunk];
    for (i32 r = 0; r < c->count; ++r) {
        i32 k = c->first + r;
        // Kinematic rows follow the body_count dynamic rows in the shared row arrays.
        i32 row = rb->body_count + k;
        const KinematicBody* kb = &c->kinematics[r];
        v3 pos = c->transforms[r].position;
        quat rot = c->transforms[r].rotation;
        rb->kinematic_entities[k] = c->entities[r];
        rb->kinematic_colliders[k] = c->colliders[r].collider;
        rb->kinematic_pos[k] = pos;
        rb->kinematic_rot[k] = rot;
        // An uninitialized kinematic body uses its current pose as the previous one, so its first
        // step shows no displacement.
        rb->kinematic_prev_pos[k] = kb->initialized ? kb->prev_pos : pos;
        rb->kinematic_prev_rot[k] = kb->initialized ? kb->prev_rot : rot;
        rb->kinematic_anchored[k] = kb->anchored;
        rb->row_colliders[row] = c->colliders[r].collider;
        rb->row_filters[row] = c->colliders[r].filter;
        rb->row_pos[row] = pos;
        rb->row_rot[row] = rot;
        rb->row_scale[row] = 1.0f;
    }
}

// Lanes claim chunk indices with a relaxed fetch_add, so each chunk is copied by one caller.
// Indices below dynamic_chunk_count are dynamic and the rest kinematic: with 3 and 2 chunks, index
// 3 is kinematic chunk 0 and index 5 stops.
void ecs_rb_copy_rows(EcsRigidBodyWorld* rb) {
    i32 total = rb->dynamic_chunk_count + rb->kinematic_chunk_count;
    for (;;) {
        i32 chunk = (i32)rb->chunk_cursor.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= total) break;
        if (chunk < rb->dynamic_chunk_count)
            ecs_rb_copy_dynamic(rb, chunk);
        else
            ecs_rb_copy_kinematic(rb, chunk - rb->dynamic_chunk_count);
    }
}

// Needs body_entities filled, so it follows ecs_rb_copy_rows. body_of maps entity index to body,
// and mass_slots maps each body to its compacted properties row, or -1 for a body without them.
// count must cover every mass-query row.
void ecs_rb_gather_mass_properties(EcsRigidBodyWorld* rb, Allocator* a, i32 count) {
    u32 largest = 0;
    for (i32 b = 0; b < rb->body_count; ++b) largest = KX_MAX(largest, ecs_entity_index(rb->body_entities[b]));
    i32* body_of = ecs_rb_array<i32>(a, (i32)largest + 1);
    for (u32 i = 0; i <= largest; ++i) body_of[i] = -1;
    for (i32 b = 0; b < rb->body_count; ++b) body_of[ecs_entity_index(rb->body_entities[b])] = b;
    for (i32 b = 0; b < rb->body_count; ++b) rb->mass_slots[b] = -1;
    rb->mass_properties = ecs_rb_array<RigidBodyMassProperties>(a, count);
    i32 used = 0;
    EcsIter it;
    ecs_iter_init(&it, rb->mass_query);
    while (ecs_iter_next(&it)) {
        const RigidBodyMassProperties* rows = (const RigidBodyMassProperties*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count; ++r) {
            u32 index = ecs_entity_index(it.entities[r]);
            i32 b = index <= largest ? body_of[index] : -1;
            KX_ASSERTF(b >= 0, "assert triggered: %",
                       fa_cstr("RigidBodyMassProperties on an entity the rigid-body query does not gather (it needs "
                               "ColliderBody, RigidBody, RigidBodySleep and WorldTransform)"));
            KX_ASSERTF(used < count, "assert triggered: %",
                       fa_cstr("ecs_rb_gather_mass_properties: more rows than the query counted"));
            rb->mass_properties[used] = rows[r];
            rb->mass_slots[b] = used++;
        }
    }
}

ColliderBody* ecs_rb_sleeping_row(ColliderBody* out, i32 row, const EcsRigidBodyWorld* rb) {
    out->collider = rb->row_colliders[row];
    out->pos = rb->row_pos[row];
    out->rot = rb->row_rot[row];
    out->scale = rb->row_scale[row];
    out->filter = rb->row_filters[row];
    return out;
}

// ---------------------------------------------------------------------------------------------
// Write-back

void ecs_rb_write_back(EcsRigidBodyWorld* rb) {
    ThreadContext* t = tctx_get();
    u32 lane = t ? t->lane : 0, lanes = t ? t->lane_count : 1;
    u64 range = lane_range(lane, lanes, (u32)rb->sleeping.awake_count);
    for (u32 i = (u32)range; i < (u32)(range >> 32); ++i) {
        i32 b = rb->sleeping.awake[i];
        *rb->sleep_rows[b] = rb->sleep_copies[b];
        if ((i32)i >= rb->awake_count || rb->was_sleeping[i]) continue;
        WorldTransform* tr = rb->transform_rows[b];
        tr->position = rb->new_pos[i];
        tr->rotation = rb->new_rot[i];
        ColliderBody* cb = rb->collider_rows[b];
        cb->pos = rb->new_pos[i];
        cb->rot = rb->new_rot[i];
        RigidBody* body = rb->rigid_rows[b];
        body->linear_velocity = rb->solver_bodies[i].linear_velocity;
        body->angular_velocity = rb->solver_bodies[i].angular_velocity;
        rb->chunk_changed[rb->body_chunk[b]] = 1;
    }
}

// Reads the chunk flags written by ecs_rb_write_back, so it runs after every lane finishes. It
// marks a whole transform column per written chunk, then stores each kinematic body's pose as next
// step's previous pose and moves its collider.
void ecs_rb_write_kinematic(EcsWorld* w, EcsRigidBodyWorld* rb) {
    for (i32 c = 0; c < rb->dynamic_chunk_count; ++c)
        if (rb->chunk_changed[c])
            ecs_table_mark_changed(w, rb->dynamic_chunks[c].table, rb->dynamic_chunks[c].transform_column);
    EcsComponentId kinematic = ecs_rb_component(w, RbKinematic), collider = ecs_rb_component(w, RbCollider);
    for (i32 k = 0; k < rb->kinematic_count; ++k) {
        EcsEntity e = rb->kinematic_entities[k];
        KinematicBody* kb = (KinematicBody*)ecs_get(w, e, kinematic);
        if (kb) {
            ecs_mark_changed(w, e, kinematic);
            kb->prev_pos = rb->kinematic_pos[k];
            kb->prev_rot = rb->kinematic_rot[k];
            kb->initialized = 1;
        }
        ColliderBody* cb = (ColliderBody*)ecs_get(w, e, collider);
        if (cb) {
            ecs_mark_changed(w, e, collider);
            cb->pos = rb->kinematic_pos[k];
            cb->rot = rb->kinematic_rot[k];
        }
    }
    rb->impulse_count = 0;
}

b32 ecs_rb_row_is_asleep(u32 id, void* context) {
    const EcsRigidBodyWorld* rb = ((const EcsRbJobContext*)context)->rb;
    // Returning 1 for kinematic ids excludes them from static pairs.
    if ((i32)id >= rb->awake_count) return 1;  // a kinematic body: never paired with static colliders
    return rb->sleep_copies[rb->sleeping.awake[id]].sleeping != 0;
}

// ---------------------------------------------------------------------------------------------
// Contact jobs

static PosedCollider ecs_rb_body_collider(const EcsRigidBodyWorld* rb, i32 body) {
    return PosedCollider{&rb->row_colliders[body], rb->row_pos[body], rb->row_rot[body], rb->row_scale[body]};
}

static PosedCollider ecs_rb_kinematic_collider(const EcsRigidBodyWorld* rb, i32 k) {
    return PosedCollider{&rb->kinematic_colliders[k], rb->kinematic_pos[k], rb->kinematic_rot[k], 1.0f};
}

static f32 ecs_rb_mean(f32 a, f32 b) { return 0.5f * (a + b); }

// Pair ids are dynamic-layer rows: below awake_count an index into sleeping.awake, above it
// kinematic row id - awake_count. Two kinematic rows make no contact.
void ecs_rb_contact_job_dynamic(const PhysicsLayerPair* pair, void* context, const CollisionLayer*, u32) {
    EcsRbJobContext* job = (EcsRbJobContext*)context;
    EcsRigidBodyWorld* rb = job->rb;
    const i32 n = rb->awake_count, s = job->set->cell_count;
    const i32 ia = (i32)pair->id_a, ib = (i32)pair->id_b;
    if (ia >= n && ib >= n) return;
    if (ia < n && ib < n) {
        i32 a = rb->sleeping.awake[ia], b = rb->sleeping.awake[ib];
        i32 state = physics_pair_sleep_state(rb->sleep_copies, a, b);
        if (state == 1) return;
        const RigidBody* ra = &rb->body_copies[a];
        const RigidBody* rbb = &rb->body_copies[b];
        // Materials are averaged: restitution 0.2 and 0.6 give 0.4.
        f32 restitution = ecs_rb_mean(ra->restitution, rbb->restitution), friction = ecs_rb_mean(ra->friction, rbb->friction);
        if (state == 0) {
            ContactGroupChoice g = physics_contact_group(ia, pair->bucket_a, ib, pair->bucket_b, pair->task, s);
            PosedCollider pa = ecs_rb_body_collider(rb, a), pb = ecs_rb_body_collider(rb, b);
            physics_contact_pair(job->set, &g, rb->solver_bodies, rb->kinematic_data, ConstraintKind_ContactDynamic, ia, ib,
                                 &pa, &pb, restitution, friction, &rb->contact_cache, rb->body_entities[a],
                                 rb->body_entities[b]);
            return;
        }
        // One of them fell asleep since the sleeping set was built: the awake one meets it as a fixed partner.
        i32 awake_index = state == 3 ? ia : ib, sleeper = state == 3 ? b : a;
        i32 awake_body = state == 3 ? a : b;
        i32 bucket_awake = state == 3 ? pair->bucket_a : pair->bucket_b;
        i32 bucket_sleeper = state == 3 ? pair->bucket_b : pair->bucket_a;
        ContactGroupChoice g = physics_contact_group(awake_index, bucket_awake, -1, bucket_sleeper, pair->task, s);
        PosedCollider pa = ecs_rb_body_collider(rb, awake_body), pb = ecs_rb_body_collider(rb, sleeper);
        if (physics_contact_pair(job->set, &g, rb->solver_bodies, rb->kinematic_data, ConstraintKind_ContactStatic,
                                 awake_index, -1, &pa, &pb, restitution, friction, &rb->contact_cache,
                                 rb->body_entities[awake_body], rb->body_entities[sleeper]))
            physics_body_touch(rb->sleep_copies, sleeper);
        return;
    }
    // A dynamic body and a kinematic one.
    const b32 a_dynamic = ia < n;
    i32 d_index = a_dynamic ? ia : ib, k = (a_dynamic ? ib : ia) - n;
    i32 d = rb->sleeping.awake[d_index];
    const KinematicBodyData* kd = &rb->kinematic_data[k];
    PosedCollider pd = ecs_rb_body_collider(rb, d), pk = ecs_rb_kinematic_collider(rb, k);
    // A sleeping dynamic body meeting a kinematic one gets no constraint; only a moving kinematic
    // body whose core test hits it wakes it.
    if (physics_body_is_sleeping(rb->sleep_copies, d)) {
        if (!physics_kinematic_is_moving(kd->linear_velocity, kd->angular_velocity, &rb->settings)) return;
        const SolverBodyData* sd = &rb->solver_bodies[d_index];
        PhysicsContact core;
        f32 margin = physics_pair_margin(sd->displacement, sd->margin, kd->displacement, kd->margin);
        if (physics_contact_core(pd.collider, pd.pos, pd.rot, pd.scale, pk.collider, pk.pos, pk.rot, pk.scale, margin, &core))
            physics_body_touch(rb->sleep_copies, d);
        return;
    }
    ContactGroupChoice g = physics_contact_group(d_index, a_dynamic ? pair->bucket_a : pair->bucket_b, -1,
                                                 a_dynamic ? pair->bucket_b : pair->bucket_a, pair->task, s);
    const RigidBody* rd = &rb->body_copies[d];
    // Uses the dynamic body's own restitution and friction.
    physics_contact_pair(job->set, &g, rb->solver_bodies, rb->kinematic_data, ConstraintKind_ContactKinematic, d_index, k,
                         &pd, &pk, rd->restitution, rd->friction, &rb->contact_cache, rb->body_entities[d],
                         rb->kinematic_entities[k]);
}

void ecs_rb_contact_job_static(const PhysicsLayerPair* pair, void* context, const CollisionLayer*, u32) {
    EcsRbJobContext* job = (EcsRbJobContext*)context;
    EcsRigidBodyWorld* rb = job->rb;
    const i32 ia = (i32)pair->id_a;
    if (ia >= rb->awake_count) return;  // the walk's exclusion already keeps kinematic rows out
    i32 a = rb->sleeping.awake[ia];
    ContactGroupChoice g = physics_contact_group(ia, pair->bucket_a, -1, pair->bucket_b, pair->task, job->set->cell_count);
    PosedCollider pa = ecs_rb_body_collider(rb, a);
    PosedCollider pb = {&pair->body_b.collider, pair->body_b.pos, pair->body_b.rot, pair->body_b.scale};
    const RigidBody* ra = &rb->body_copies[a];
    physics_contact_pair(job->set, &g, rb->solver_bodies, rb->kinematic_data, ConstraintKind_ContactStatic, ia, -1, &pa,
                         &pb, ra->restitution, ra->friction, &rb->contact_cache, rb->body_entities[a],
                         (u64)pair->id_b | (1ull << 63));
}

void ecs_rb_contact_job_sleeping(const PhysicsLayerPair* pair, void* context, const CollisionLayer*, u32) {
    EcsRbJobContext* job = (EcsRbJobContext*)context;
    EcsRigidBodyWorld* rb = job->rb;
    i32 b = rb->sleeping.sleeping[pair->id_b];
    // id_b is a row of the sleeping set and maps to a body through sleeping.sleeping.
    if (!physics_body_is_sleeping(rb->sleep_copies, b)) return;  // woken since the set was built
    PosedCollider pb = {&pair->body_b.collider, pair->body_b.pos, pair->body_b.rot, pair->body_b.scale};
    const i32 ia = (i32)pair->id_a;
    if (ia < rb->awake_count) {
        i32 a = rb->sleeping.awake[ia];
        if (physics_body_is_sleeping(rb->sleep_copies, a)) return;
        ContactGroupChoice g =
            physics_contact_group(ia, pair->bucket_a, -1, pair->bucket_b, pair->task, job->set->cell_count);
        PosedCollider pa = ecs_rb_body_collider(rb, a);
        const RigidBody* ra = &rb->body_copies[a];
        if (physics_contact_pair(job->set, &g, rb->solver_bodies, rb->kinematic_data, ConstraintKind_ContactStatic, ia, -1,
                                 &pa, &pb, ra->restitution, ra->friction, &rb->contact_cache, rb->body_entities[a],
                                 rb->body_entities[b]))
            physics_body_touch(rb->sleep_copies, b);
        return;
    }
    // Otherwise id_a is a kinematic row, which can only wake the sleeper by moving into it.
    i32 k = ia - rb->awake_count;
    const KinematicBodyData* kd = &rb->kinematic_data[k];
    if (!physics_kinematic_is_moving(kd->linear_velocity, kd->angular_velocity, &rb->settings)) return;
    PosedCollider pk = ecs_rb_kinematic_collider(rb, k);
    PhysicsContact core;
    f32 margin = v3_length(kd->displacement) + kd->margin + 0.005f;
    if (physics_contact_core(pb.collider, pb.pos, pb.rot, pb.scale, pk.collider, pk.pos, pk.rot, pk.scale, margin, &core))
        physics_body_touch(rb->sleep_copies, b);
}

// ---------------------------------------------------------------------------------------------
// Joints

b32 ecs_rb_emit_joint(EcsRigidBodyWorld* rb, ConstraintSet* set, RigidBodyJoint* joint, i32 a, i32 b, u64 entity_a,
                      u64 entity_b, const SoftCoefficients* soft) {
    const i32* awake = rb->sleeping.awake;
    if (rb->body_entities[awake[a]] != entity_a || entity_a != joint->entity_a) return 0;
    if (b >= 0 && (rb->body_entities[awake[b]] != entity_b || entity_b != joint->entity_b)) return 0;
    const SolverBodyData* bodies = rb->solver_bodies;
    switch (joint->type) {
        case RIGID_BODY_JOINT_BALL: physics_joint_ball_emit(set, bodies, joint, a, b, soft); break;
        case RIGID_BODY_JOINT_FIXED: physics_joint_fixed_emit(set, bodies, joint, a, b, soft); break;
        case RIGID_BODY_JOINT_HINGE: physics_joint_hinge_emit(set, bodies, joint, a, b, soft); break;
        case RIGID_BODY_JOINT_CONE: physics_joint_cone_emit(set, bodies, joint, a, b, soft); break;
        default: physics_joint_swing_twist_emit(set, bodies, joint, a, b, soft); break;
    }
    return 1;
}

// Body index of an entity among the gathered bodies, by full id; -1 when not gathered.
static i32 ecs_rb_body_of(const i32* body_of, u32 largest, const EcsEntity* entities, u64 entity) {
    u32 index = ecs_entity_index(entity);
    if (index > largest) return -1;
    i32 b = body_of[index];
    return b >= 0 && entities[b] == entity ? b : -1;
}

// Wakes the sleeping body of each joint whose two bodies disagree, so connected bodies sleep and
// wake together. Joints with no second entity, or with a body not gathered, are skipped.
void ecs_rb_joint_wake(EcsRigidBodyWorld* rb, Allocator* scratch) {
    if (rb->body_count == 0 || ecs_query_count(rb->joint_query) == 0) return;
    u32 largest = 0;
    for (i32 b = 0; b < rb->body_count; ++b) largest = KX_MAX(largest, ecs_entity_index(rb->body_entities[b]));
    i32* body_of = ecs_rb_array<i32>(scratch, (i32)largest + 1);
    for (u32 i = 0; i <= largest; ++i) body_of[i] = -1;
    for (i32 b = 0; b < rb->body_count; ++b) body_of[ecs_entity_index(rb->body_entities[b])] = b;
    EcsIter it;
    ecs_iter_init(&it, rb->joint_query);
    while (ecs_iter_next(&it)) {
        const RigidBodyJoint* rows = (const RigidBodyJoint*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count; ++r) {
            if (rows[r].entity_b == 0) continue;
            i32 a = ecs_rb_body_of(body_of, largest, rb->body_entities, rows[r].entity_a);
            i32 b = ecs_rb_body_of(body_of, largest, rb->body_entities, rows[r].entity_b);
            if (a < 0 || b < 0) continue;
            b32 sleep_a = rb->sleep_copies[a].sleeping != 0;
            b32 sleep_b = rb->sleep_copies[b].sleeping != 0;
            if (sleep_a == sleep_b) continue;
            physics_body_wake(rb->sleep_copies, rb->body_count, sleep_a ? a : b, &rb->sleeping);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Wheels

// A wheel whose chassis entity was destroyed is skipped until it goes too; the warning names it once
// (the last ECS_RB_ORPHAN_WHEELS such wheels are remembered), not on every step.
static void ecs_rb_warn_orphan_wheel(EcsRigidBodyWorld* rb, EcsEntity wheel, EcsEntity chassis) {
    const u64 known = KX_MIN(rb->orphan_wheels_seen, (u64)ECS_RB_ORPHAN_WHEELS);
    for (u64 i = 0; i < known; ++i)
        if (rb->orphan_wheels[i] == wheel) return;
    rb->orphan_wheels[rb->orphan_wheels_seen % ECS_RB_ORPHAN_WHEELS] = wheel;
    rb->orphan_wheels_seen += 1;
    LOG_WARN("physics", "ecs_rb_emit_wheels: wheel % is skipped: its chassis % no longer exists", fa_u64(wheel),
             fa_u64(chassis));
}

void ecs_rb_warn_orphan_wheels(EcsWorld* w, EcsRigidBodyWorld* rb) {
    if (ecs_query_count(rb->wheel_query) == 0) return;
    EcsIter it;
    ecs_iter_init(&it, rb->wheel_query);
    while (ecs_iter_next(&it)) {
        const RigidBodyWheel* wheels = (const RigidBodyWheel*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count; ++r)
            if (!ecs_entity_is_alive(w, wheels[r].chassis)) ecs_rb_warn_orphan_wheel(rb, it.entities[r], wheels[r].chassis);
    }
}

// A wheel with no drive torque, no active motor and an unchanged steer angle leaves its chassis
// asleep. body_of is built only when bodies exist, and a chassis missing from it is not woken.
void ecs_rb_wheel_input_wake(EcsWorld* w, EcsRigidBodyWorld* rb, Allocator* scratch) {
    if (ecs_query_count(rb->wheel_query) == 0) return;
    u32 largest = 0;
    for (i32 b = 0; b < rb->body_count; ++b) largest = KX_MAX(largest, ecs_entity_index(rb->body_entities[b]));
    i32* body_of = nullptr;
    if (rb->body_count > 0) {
        body_of = ecs_rb_array<i32>(scratch, (i32)largest + 1);
        for (u32 i = 0; i <= largest; ++i) body_of[i] = -1;
        for (i32 b = 0; b < rb->body_count; ++b) body_of[ecs_entity_index(rb->body_entities[b])] = b;
    }
    EcsComponentId sleep_id = ecs_rb_component(w, RbSleep);
    EcsIter it;
    ecs_iter_init(&it, rb->wheel_query);
    while (ecs_iter_next(&it)) {
        const RigidBodyWheel* wheels = (const RigidBodyWheel*)ecs_iter_column(&it, 0);
        const RigidBodyWheelState* states = (const RigidBodyWheelState*)ecs_iter_column(&it, 1);
        const RigidBodyWheelInput* inputs = (const RigidBodyWheelInput*)ecs_iter_column(&it, 2);
        for (u32 r = 0; r < it.count; ++r) {
            const RigidBodyWheelInput* in = &inputs[r];
            b32 motor = in->motor_max_torque > 0.0f && in->motor_speed != 0.0f;
            if (in->drive_torque == 0.0f && !motor && in->steer == states[r].contact.steer) continue;
            if (!ecs_entity_is_alive(w, wheels[r].chassis)) continue;  // the emit pass skips and names it
            const RigidBodySleep* s = (const RigidBodySleep*)ecs_get(w, wheels[r].chassis, sleep_id);
            KX_ASSERTF(s != nullptr, "assert triggered: %",
                       fa_cstr("ecs_rb_wheel_input_wake: a wheel's chassis has no RigidBodySleep"));
            if (!s->sleeping || !body_of) continue;
            i32 b = ecs_rb_body_of(body_of, largest, rb->body_entities, wheels[r].chassis);
            if (b >= 0) physics_body_wake(rb->sleep_copies, rb->body_count, b, &rb->sleeping);
        }
    }
}

// Copies each wheel record's contact and row impulses back into its state for next step's warm
// start. wheel_chassis holds an awake index, mapped through sleeping.awake to the body whose sleep
// timer is reset.
void ecs_rb_write_wheel_states(EcsWorld* w, EcsRigidBodyWorld* rb) {
    if (rb->wheel_count == 0) return;
    EcsComponentId state_id = ecs_rb_component(w, RbWheelState);
    for (i32 i = 0; i < rb->wheel_count; ++i) {
        const WheelSolverRecord* rec = &rb->wheels[i];
        EcsEntity e = rb->wheel_entities[i];
        RigidBodyWheelState* state = (RigidBodyWheelState*)ecs_get(w, e, state_id);
        KX_ASSERT(state != nullptr);
        state->contact = rec->contact;
        state->suspension_impulse = rec->rows[WHEEL_ROW_SUSPENSION].impulse;
        state->end_stop_impulse = rec->rows[WHEEL_ROW_END_STOP].impulse;
        state->longitudinal_impulse = rec->rows[WHEEL_ROW_LONGITUDINAL].impulse;
        state->lateral_impulse = rec->rows[WHEEL_ROW_LATERAL].impulse;
        state->motor_impulse = rec->axle.motor_impulse;
        ecs_mark_changed(w, e, state_id);
        b32 motor = rec->axle.motor_max_torque > 0.0f && rec->axle.motor_speed != 0.0f;
        if (fabsf(rec->contact.spin_speed) > 0.17453294f || rec->drive_torque != 0.0f || motor)
            rb->sleep_copies[rb->sleeping.awake[rb->wheel_chassis[i]]].timer = 0.0f;
    }
}

// Builds one solver record and one constraint per wheel whose chassis is awake, raycasting each
// suspension against the layers, then pairs anti-roll bars with those records. Records and helper
// arrays come from the passed allocator.
void ecs_rb_emit_wheels(EcsWorld* w, EcsRigidBodyWorld* rb, ConstraintSet* set, Allocator* allocator) {
    rb->wheel_count = 0;
    rb->anti_roll_count = 0;
    i32 rows = ecs_query_count(rb->wheel_query);
    i32 awake_count = rb->sleeping.awake_count;
    if (rows == 0) return;
    if (awake_count == 0) {
        // No chassis is awake, but a destroyed one is named all the same.
        ecs_rb_warn_orphan_wheels(w, rb);
        return;
    }
    u32 largest = 0;
    for (i32 i = 0; i < awake_count; ++i)
        largest = KX_MAX(largest, ecs_entity_index(rb->body_entities[rb->sleeping.awake[i]]));
    // awake_of maps entity index to awake slot.
    i32* awake_of = ecs_rb_array<i32>(allocator, (i32)largest + 1);
    for (u32 i = 0; i <= largest; ++i) awake_of[i] = -1;
    for (i32 i = 0; i < awake_count; ++i) awake_of[ecs_entity_index(rb->body_entities[rb->sleeping.awake[i]])] = i;
    rb->wheels = ecs_rb_array<WheelSolverRecord>(allocator, rows);
    memset((void*)rb->wheels, 0, sizeof(WheelSolverRecord) * (u64)rows);
    rb->wheel_entities = ecs_rb_array<EcsEntity>(allocator, rows);
    rb->wheel_chassis = ecs_rb_array<i32>(allocator, rows);
    const PhysicsWorld** layers = ecs_rb_array<const PhysicsWorld*>(allocator, 3);
    u32 layer_count = 0;
    // The layer order is static (only when it has rows), dynamic, then sleeping (only when any
    // body sleeps), so dynamic_index is 0 or 1 and sleeping_index is -1 when absent.
    if (rb->static_layer.row_count > 0) layers[layer_count++] = &rb->static_layer;
    const u32 dynamic_index = layer_count;
    layers[layer_count++] = rb->dynamic_layer;
    i32 sleeping_index = -1;
    if (rb->sleeping.sleeping_count > 0) {
        sleeping_index = (i32)layer_count;
        layers[layer_count++] = &rb->sleeping.layer;
    }
    const v3 g = rb->settings.gravity;
    const f32 g_len = v3_length(g);
    // Up is opposite to gravity: gravity (0, -9.8, 0) gives (0, 1, 0), and zero gravity defaults
    // to +y.
    const v3 up = g_len > 0.0f ? v3_scale(g, -1.0f / g_len) : v3{0, 1, 0};
    const f32 slope_cos = physics_cos_degrees(80.0f);
    const u32 dynamic_rows = (u32)awake_count;
    const EcsComponentId rigid_id = ecs_rb_component(w, RbRigid);
    const u32 wheel_hash = fnv1a32_cstr("WheelConstraintData");

    EcsIter it;
    ecs_iter_init(&it, rb->wheel_query);
    while (ecs_iter_next(&it)) {
        RigidBodyWheel* wheels = (RigidBodyWheel*)ecs_iter_column(&it, 0);
        const RigidBodyWheelState* states = (const RigidBodyWheelState*)ecs_iter_column(&it, 1);
        const RigidBodyWheelInput* inputs = (const RigidBodyWheelInput*)ecs_iter_column(&it, 2);
        for (u32 r = 0; r < it.count; ++r) {
            const RigidBodyWheel* wheel = &wheels[r];
            const u64 chassis = wheel->chassis;
            const u32 index = ecs_entity_index(chassis);
            const i32 a = index <= largest ? awake_of[index] : -1;
            // Not awake: a sleeping chassis, or a destroyed one whose index may have gone to
            // another body.
            if (a < 0 || rb->body_entities[rb->sleeping.awake[a]] != chassis) {
                if (!ecs_entity_is_alive(w, chassis)) {
                    ecs_rb_warn_orphan_wheel(rb, it.entities[r], chassis);
                    continue;
                }
                KX_ASSERTF(ecs_has(w, chassis, rigid_id), "assert triggered: %",
                           fa_cstr("ecs_rb_emit_wheels: a wheel's chassis is not a RigidBody"));
                continue;
            }
            const i32 body = rb->sleeping.awake[a];
            const WorldTransform* pose = rb->transform_rows[body];
            KX_ASSERTF(pose->scale.x == 1.0f && pose->scale.y == 1.0f && pose->scale.z == 1.0f, "assert triggered: %",
                       fa_cstr("ecs_rb_emit_wheels: wheel settings are chassis-local, so the chassis must be unscaled"));
            const WheelSettings* ws = &wheel->settings;
            KX_ASSERTF(ws->inertia > 0.0f && ws->radius > 0.0f, "assert triggered: %",
                       fa_cstr("ecs_rb_emit_wheels: a wheel's inertia and radius must be positive"));
            const RigidBodyWheelInput* in = &inputs[r];
            // The motor's max torque must be non-negative and not NaN, and a wheel with a motor
            // cannot also take drive torque.
            KX_ASSERTF(!(in->motor_max_torque < 0.0f || in->motor_max_torque != in->motor_max_torque ||
                         (in->motor_max_torque != 0.0f && in->drive_torque != 0.0f)),
                       "assert triggered: %",
                       fa_cstr("ecs_rigidbody: a wheel with a motor takes no drive torque, and the motor's max torque "
                               "is non-negative"));
            const i32 n = rb->wheel_count;
            WheelSolverRecord* rec = &rb->wheels[n];
            const SolverBodyData* cb = &rb->solver_bodies[a];
            rec->settings = ws;
            rec->contact = states[r].contact;
            rec->contact.steer = in->steer;
            rec->ground_kind = 0;
            rec->ground_kinematic = -1;
            rec->ground_body = -1;
            rec->tyre_weight = ws->tyre_weight;
            rec->ground_weight = ws->ground_weight;
            // A positive tyre weight uses the wheel's ground friction, otherwise the chassis
            // friction; a dynamic ground overrides both below.
            rec->ground_friction = ws->tyre_weight > 0.0f ? ws->ground_friction : rb->body_copies[body].friction;
            u64 filter = 0;
            // The first 8 bytes of the chassis filter are packed into a u64 for the raycast.
            memcpy(&filter, &rb->row_filters[body], sizeof(filter));
            rec->chassis_filter = filter;
            // Excludes the chassis's own dynamic row from its wheel's ray.
            const PhysicsQueryExclusion self = {rb->dynamic_layer, (u32)a};
            WheelRayHit hit;
            if (!physics_wheel_raycast(ws, pose->position, pose->rotation, layers, layer_count, filter, &self, up, slope_cos,
                                       &hit)) {
                rec->contact.in_contact = 0;
                rec->contact.suspension_length = ws->max_length;
            } else {
                WheelContact* c = &rec->contact;
                c->in_contact = 1;
                c->suspension_length = hit.suspension_length;
                c->contact_point = hit.point;
                c->contact_normal = hit.normal;
                c->ground_velocity = v3{0, 0, 0};
                // Dynamic-layer rows below dynamic_rows are awake bodies (ground kind 2, with
                // point velocity and friction), and the rest are kinematic (kind 1, row -
                // dynamic_rows). A hit on the sleeping layer only touches the sleeper.
                if ((u32)hit.layer == dynamic_index && hit.row < dynamic_rows) {
                    const SolverBodyData* gb = &rb->solver_bodies[hit.row];
                    rec->ground_kind = 2;
                    rec->ground_body = (i32)hit.row;
                    c->ground_velocity = physics_body_point_velocity(gb->linear_velocity, gb->angular_velocity, gb->center,
                                                                     gb->orientation, hit.point);
                    rec->ground_friction = gb->friction;
                } else if ((u32)hit.layer == dynamic_index) {
                    const KinematicBodyData* k = &rb->kinematic_data[hit.row - dynamic_rows];
                    rec->ground_kind = 1;
                    rec->ground_kinematic = (i32)(hit.row - dynamic_rows);
                    c->ground_velocity = physics_body_point_velocity(k->linear_velocity, k->angular_velocity, k->center,
                                                                     k->orientation, hit.point);
                } else if (hit.layer == sleeping_index) {
                    physics_body_touch(rb->sleep_copies, rb->sleeping.sleeping[hit.row]);
                }
                physics_wheel_axes(ws, c->steer, pose->rotation, hit.normal, &c->longitudinal_dir, &c->lateral_dir);
                const v3 hub = v3_add(ws->mount_point, v3_scale(ws->suspension_dir, c->suspension_length));
                // Stores the hub position's height along the contact normal.
                c->hub_plane = v3_dot(v3_add(pose->position, quat_rotate(pose->rotation, hub)), c->contact_normal);
            }
            const RigidBodyWheelState* st = &states[r];
            // Warm-starts the rows from last step's impulses; a motor impulse is kept only while
            // the motor has torque.
            memset((void*)rec->rows, 0, sizeof(rec->rows));
            rec->rows[WHEEL_ROW_SUSPENSION].impulse = st->suspension_impulse;
            rec->rows[WHEEL_ROW_END_STOP].impulse = st->end_stop_impulse;
            rec->rows[WHEEL_ROW_LONGITUDINAL].impulse = st->longitudinal_impulse;
            rec->rows[WHEEL_ROW_LATERAL].impulse = st->lateral_impulse;
            rec->drive_torque = in->drive_torque;
            rec->brake = in->brake;
            rec->handbrake = in->handbrake;
            rec->axle.motor_speed = in->motor_speed;
            rec->axle.motor_max_torque = in->motor_max_torque;
            rec->axle.motor_impulse = in->motor_max_torque > 0.0f ? st->motor_impulse : 0.0f;
            rec->chassis_body = a;
            const quat q_e_conj = quat_conj(pose->rotation);
            // Centre of mass and principal axes are expressed in the chassis frame.
            rec->com_local = quat_rotate(q_e_conj, v3_sub(cb->center, pose->position));
            rec->principal_local = quat_mul(q_e_conj, cb->orientation);
            rec->hub_error = 0.0f;
            rb->wheel_entities[n] = it.entities[r];
            rb->wheel_chassis[n] = a;
            const b32 ground_dynamic = rec->ground_body >= 0;
            // Without a dynamic ground, the second bucket is the chassis's own.
            const i32 bucket_b = ground_dynamic ? rb->solver_bodies[rec->ground_body].bucket : cb->bucket;
            ConstraintHeader* h = physics_constraint_add(set, a, cb->bucket, 1, rec->ground_body, bucket_b,
                                                         ground_dynamic, sizeof(WheelConstraintData), 4, wheel_hash,
                                                         nullptr);
            h->kind = 7;
            WheelConstraintData* wc = (WheelConstraintData*)h->data;
            *wc = WheelConstraintData{a, rec->ground_body, n};
            rb->wheel_count = n + 1;
        }
    }
    if (rb->wheel_count > 0) {
        WheelWorld* ctx = ecs_rb_array<WheelWorld>(allocator, 1);
        *ctx = WheelWorld{layers, layer_count, dynamic_index, dynamic_rows, up, slope_cos};
        rb->wheel_world = ctx;
    }
    // Bars are matched only to wheels that received a record this step.
    if (ecs_query_count(rb->anti_roll_query) == 0 || rb->wheel_count == 0) return;
    u32 wheel_largest = 0;
    for (i32 i = 0; i < rb->wheel_count; ++i)
        wheel_largest = KX_MAX(wheel_largest, ecs_entity_index(rb->wheel_entities[i]));
    i32* record_of = ecs_rb_array<i32>(allocator, (i32)wheel_largest + 1);
    for (u32 i = 0; i <= wheel_largest; ++i) record_of[i] = -1;
    for (i32 i = 0; i < rb->wheel_count; ++i) record_of[ecs_entity_index(rb->wheel_entities[i])] = i;
    rb->anti_roll_rows = ecs_rb_array<AntiRollBarRow>(allocator, ecs_query_count(rb->anti_roll_query));
    ecs_iter_init(&it, rb->anti_roll_query);
    while (ecs_iter_next(&it)) {
        const RigidBodyAntiRollBar* bars = (const RigidBodyAntiRollBar*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count; ++r) {
            const u64 ids[2] = {bars[r].wheel_a, bars[r].wheel_b};
            i32 rec[2];
            for (int k = 0; k < 2; ++k) {
                const u32 index = ecs_entity_index(ids[k]);
                rec[k] = index <= wheel_largest ? record_of[index] : -1;
                // Rejects a record whose entity differs from the bar's, which means the index was
                // reused.
                if (rec[k] >= 0 && rb->wheel_entities[rec[k]] != ids[k]) rec[k] = -1;  // the index was reused
            }
            if (rec[0] < 0 || rec[1] < 0) continue;
            rb->anti_roll_rows[rb->anti_roll_count++] = AntiRollBarRow{rec[0], rec[1], bars[r].stiffness};
        }
    }
}
