// The rigid-body step: the stages of one fixed step in their order, main-lane stages between
// all-lane barriers, and the impulse queue the step consumes.
#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_finish.h"
#include "engine/physics/physics_joint_records.h"
#include "engine/physics/physics_broadphase.h"
#include "engine/physics/physics_step_solve.h"
#include "engine/physics_vehicle/physics_vehicle.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_wait.h"

namespace {

// The soft coefficients joints and axes locks share.
const f32 kJointHertz = 74341.3125f;
const f32 kJointDampingRatio = 2530.126f;
const i32 kSleepStableSteps = 8;

template <typename T>
T* step_array(Allocator* a, i64 n, b32 zero = 0) {
    return (T*)allocator_alloc(a, sizeof(T) * (u64)(n > 1 ? n : 1), alignof(T) < 16 ? 16 : alignof(T), zero);
}

// Entity index -> dense position, checked against the full id.
struct EntityMap {
    i32* slot;
    u32 largest;
    const EcsEntity* ids;  // by position
    i32 count;
};

EntityMap entity_map(Allocator* a, const EcsEntity* ids, i32 count, const i32* positions = nullptr) {
    EntityMap m = {nullptr, 0, ids, count};
    for (i32 i = 0; i < count; ++i) m.largest = KX_MAX(m.largest, ecs_entity_index(ids[positions ? positions[i] : i]));
    m.slot = step_array<i32>(a, (i64)m.largest + 1);
    for (u32 i = 0; i <= m.largest; ++i) m.slot[i] = -1;
    for (i32 i = 0; i < count; ++i) m.slot[ecs_entity_index(ids[positions ? positions[i] : i])] = i;
    return m;
}

// The position of an entity, -1 when absent. `id_of` gives the full id at a position.
template <typename IdOf>
i32 entity_find(const EntityMap& m, u64 entity, IdOf id_of) {
    if (m.count == 0) return -1;
    const u32 index = ecs_entity_index(entity);
    if (index > m.largest) return -1;
    const i32 p = m.slot[index];
    return p >= 0 && id_of(p) == entity ? p : -1;
}

f64 ms_since(u64 start) { return (f64)os_time_diff_ns(os_now_ns(), start) / 1e6; }

// The freeze test of the contact cache over the step's sleep copies (the ECS rows are written
// only after it): every non-negative id a sleeping dynamic body or a kinematic body, and at least
// one sleeping body.
struct AsleepContext {
    const EcsRigidBodyWorld* rb;
    EntityMap bodies;
    EntityMap kinematics;
};

b32 pair_asleep_in_step(u64 id_a, u64 id_b, void* user) {
    const AsleepContext* c = (const AsleepContext*)user;
    const EcsRigidBodyWorld* rb = c->rb;
    b32 seen = 0;
    const u64 ids[2] = {id_a, id_b};
    for (u64 e : ids) {
        if ((i64)e < 0) continue;  // a static collider
        const i32 b = entity_find(c->bodies, e, [&](i32 p) { return rb->body_entities[p]; });
        if (b >= 0) {
            if (!rb->sleep_copies[b].sleeping) return 0;
            seen = 1;
        } else if (entity_find(c->kinematics, e, [&](i32 p) { return rb->kinematic_entities[p]; }) < 0) {
            return 0;
        }
    }
    return seen;
}

const ColliderBody* sleeping_row(ColliderBody* scratch, i32 body, void* user) {
    return ecs_rb_sleeping_row(scratch, body, (const EcsRigidBodyWorld*)user);
}

}  // namespace

b32 ecs_rigidbody_queue_impulse(EcsWorld* w, u64 entity, i32 kind, v3 point, v3 vector) {
    EcsRigidBodyWorld* rb = ecs_rigidbody_world_get(w);
    if (!rb) {
        LOG_WARN("physics", "ecs_rigidbody_queue_impulse: the world has no rigid-body world");
        return 0;
    }
    if (kind < PhysicsImpulse_Linear || kind > PhysicsImpulse_Angular) {
        LOG_WARN("physics", "ecs_rigidbody_queue_impulse: kind % is not 0, 1 or 2", fa_i32(kind));
        return 0;
    }
    if (rb->impulse_count >= ECS_RB_MAX_IMPULSES) {
        LOG_WARN("physics", "ecs_rigidbody_queue_impulse: % impulses are already queued for the next step",
                 fa_i32(ECS_RB_MAX_IMPULSES));
        return 0;
    }
    rb->impulses[rb->impulse_count++] = EcsRbImpulse{entity, kind, point, vector};
    return 1;
}

// Stage 1 (main lane): the static colliders' rows when the static query changed or none exist.
static void ecs_rb_step_statics(EcsRigidBodyWorld* rb) {
    if (rb->static_arena && !ecs_query_changed(rb->static_query)) return;
    ecs_query_sync_changes(rb->static_query);
    if (!rb->static_arena) {
        rb->static_arena = ecs_rb_chunked_arena_create(KX_MB(4));
        ecs_rb_chunked_allocator(&rb->static_allocator, &rb->static_arena);
    }
    rb->static_allocator.reset(rb->static_allocator.user);
    const i32 n = ecs_query_count(rb->static_query);
    rb->static_rows =
        (ColliderBody*)allocator_alloc(&rb->static_allocator, sizeof(ColliderBody) * (u64)KX_MAX(n, 1), 16, 0);
    i32 at = 0;
    EcsIter it;
    ecs_iter_init(&it, rb->static_query);
    while (ecs_iter_next(&it)) {
        const ColliderBody* rows = (const ColliderBody*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count && at < n; ++r) rb->static_rows[at++] = rows[r];
    }
    rb->static_version += 1;
    memset(&rb->static_layer, 0, sizeof(rb->static_layer));
    rb->static_count = at;
    rb->static_dirty = 1;
    // Their keys name static colliders by row number, which a rebuild renumbers.
    pair_cache_reset(&rb->contact_cache);
    pair_cache_reset(&rb->joint_cache);
}

// Stage 4 (main lane): impulses, wheel inputs and joints wake their bodies' islands.
static void ecs_rb_step_wakes(EcsWorld* w, EcsRigidBodyWorld* rb) {
    Allocator* a = &rb->step_allocator;
    if (rb->impulse_count > 0 && rb->body_count > 0) {
        const EntityMap bodies = entity_map(a, rb->body_entities, rb->body_count);
        for (i32 i = 0; i < rb->impulse_count; ++i) {
            const i32 b = entity_find(bodies, rb->impulses[i].entity, [&](i32 p) { return rb->body_entities[p]; });
            if (b >= 0) physics_body_wake(rb->sleep_copies, rb->body_count, b, &rb->sleeping);
        }
    }
    ecs_rb_wheel_input_wake(w, rb, a);
    ecs_rb_joint_wake(rb, a);
}

// Stage 6 (main lane): the awake-index arrays, mass overrides and the dynamic layer's build.
static void ecs_rb_step_awake_arrays(EcsRigidBodyWorld* rb) {
    Allocator* a = &rb->step_allocator;
    const i32 n = rb->sleeping.awake_count, k = rb->kinematic_count;
    rb->awake_count = n;
    rb->solver_bodies = step_array<SolverBodyData>(a, n);
    rb->start_pos = step_array<v3>(a, n);
    rb->start_rot = step_array<quat>(a, n);
    rb->new_pos = step_array<v3>(a, n);
    rb->new_rot = step_array<quat>(a, n);
    rb->was_sleeping = step_array<b32>(a, n, 1);
    rb->dynamic_rows = step_array<ColliderBody>(a, n + k);
    rb->dynamic_boxes = (f32(*)[6])allocator_alloc(a, sizeof(f32[6]) * (u64)KX_MAX(n + k, 1), 16, 0);
    rb->mass_properties = nullptr;
    const i32 mass_rows = ecs_query_count(rb->mass_query);
    if (mass_rows > 0 && rb->body_count > 0) ecs_rb_gather_mass_properties(rb, a, mass_rows);
    memset(&rb->dynamic_world, 0, sizeof(rb->dynamic_world));
    if (n + k > 0) {
        collision_layer_begin(&rb->dynamic_build, &rb->dynamic_world, rb->dynamic_rows, n + k,
                              physics_settings_grid(&rb->settings), a, a);
        rb->dynamic_build.precomputed_boxes = rb->dynamic_boxes;
    }
    rb->dynamic_layer = &rb->dynamic_world;
    rb->claim_pass += 1;
    if (rb->claim_pass == 0) rb->claim_pass = 1;
}

// Stage 8 (all lanes): solver records, dynamic-layer rows and swept boxes.
static void ecs_rb_step_prepare(EcsRigidBodyWorld* rb, f32 dt, u32 lane, u32 lanes) {
    Arena* scratch = tctx_scratch(&rb->step_allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    PhysicsImpulseRequest* requests =
        (PhysicsImpulseRequest*)arena_alloc(scratch, sizeof(PhysicsImpulseRequest) * ECS_RB_MAX_IMPULSES, 16, 0);
    const PhysicsSettings* s = &rb->settings;
    const i32 n = rb->awake_count;
    LaneClaim claim;
    lane_claim_begin(&claim, &rb->claim_cursors[0].value, rb->claim_pass, (u32)n, 0);
    u32 first, end;
    while (lane_claim_next(&claim, &first, &end)) {
        for (u32 i = first; i < end; ++i) {
            const i32 b = rb->sleeping.awake[i];
            const EcsEntity e = rb->body_entities[b];
            i32 count = 0;
            for (i32 q = 0; q < rb->impulse_count; ++q) {
                const EcsRbImpulse* in = &rb->impulses[q];
                if (in->entity == e) requests[count++] = PhysicsImpulseRequest{in->entity, in->kind, in->point, in->vector};
            }
            const RigidBody* body = &rb->body_copies[b];
            const v3 velocities[2] = {body->linear_velocity, body->angular_velocity};
            const RigidBodyMassProperties* mass = nullptr;
            if (rb->mass_properties && rb->mass_slots[b] >= 0) mass = &rb->mass_properties[rb->mass_slots[b]];
            const f32 lin = body->no_damping ? 0.0f : s->linear_damping;
            const f32 ang = body->no_damping ? 0.0f : s->angular_damping;
            SolverBodyData* d = &rb->solver_bodies[i];
            physics_body_prepare(d, &rb->row_colliders[b], rb->row_pos[b], rb->row_rot[b], rb->row_scale[b], velocities,
                                 body->inverse_mass, body->friction, body->restitution, s->gravity, lin, ang, dt,
                                 KX_MAX(s->substep_count, 1), requests, count, &rb->grid, mass);
            if (body->lock_rotation) {
                d->inverse_inertia = v3{0, 0, 0};
                d->angular_velocity = v3{0, 0, 0};
                d->angular_velocity_start = v3{0, 0, 0};
            }
            ecs_rb_sleeping_row(&rb->dynamic_rows[i], b, rb);
            f32 box[6];
            physics_collider_aabb(box, &rb->row_colliders[b], rb->row_pos[b], rb->row_rot[b], rb->row_scale[b]);
            physics_aabb_sweep(rb->dynamic_boxes[i], d->margin, d->displacement, box);
            rb->start_pos[i] = rb->row_pos[b];
            rb->start_rot[i] = rb->row_rot[b];
        }
    }
    const u64 range = lane_range(lane, lanes, (u32)rb->kinematic_count);
    for (u32 k = (u32)range; k < (u32)(range >> 32); ++k) {
        const i32 row = rb->body_count + (i32)k;
        ColliderBody* out = &rb->dynamic_rows[n + (i32)k];
        ecs_rb_sleeping_row(out, row, rb);
        KinematicBodyData* kd = &rb->kinematic_data[k];
        physics_kinematic_prepare(kd, &rb->kinematic_colliders[k], rb->kinematic_pos[k], rb->kinematic_rot[k], 1.0f,
                                  rb->kinematic_prev_pos[k], rb->kinematic_prev_rot[k], dt, &rb->grid);
        kd->anchored = rb->kinematic_anchored[k];
        f32 box[6];
        physics_collider_aabb(box, &rb->kinematic_colliders[k], rb->kinematic_pos[k], rb->kinematic_rot[k], 1.0f);
        physics_aabb_sweep(rb->dynamic_boxes[n + (i32)k], kd->margin, kd->displacement, box);
    }
    temp_end(&scope);
}

// Stage 9 (all lanes): the dynamic layer in five phases.
static void ecs_rb_step_layer(EcsRigidBodyWorld* rb, ThreadContext* t, u32 lane, u32 lanes) {
    CollisionLayerBuild* b = &rb->dynamic_build;
    collision_layer_bin(b, lane, lanes);
    lane_barrier_all(t);
    if (lane == 0) collision_layer_prefix(b);
    lane_barrier_all(t);
    collision_layer_scatter(b, lane, lanes);
    lane_barrier_all(t);
    const u64 range = lane_range(lane, lanes, (u32)rb->dynamic_world.bucket_total);
    for (u32 k = (u32)range; k < (u32)(range >> 32); ++k) collision_layer_sort_bucket(b, (i32)k);
    lane_barrier_all(t);
    collision_layer_finalize(b, lane, lanes);
}

// Rows [first, end) of a bucket of the dynamic layer (counted from its start) against the static
// layer (rows whose bodies fell asleep since the sleeping set was built excepted) and the sleeping
// set's layer, row by row.
static void ecs_rb_rows_vs_layers(EcsRigidBodyWorld* rb, EcsRbJobContext* job, i32 bucket, u32 first, u32 end,
                                  b32 statics, b32 sleepers) {
    const CollisionLayer* d = &rb->dynamic_world;
    const u32 start = d->bucket_start[bucket];
    const i32 task = physics_pairs_layer_task(d, bucket);
    for (u32 r = start + first; r < start + end; ++r) {
        if (statics && !ecs_rb_row_is_asleep((u32)d->ids[r], job))
            physics_pairs_row_vs_layer(d, r, &rb->static_layer, bucket, task, ecs_rb_contact_job_static, job);
        if (sleepers)
            physics_pairs_row_vs_layer(d, r, &rb->sleeping.layer, bucket, task, ecs_rb_contact_job_sleeping, job);
    }
}

// Stage 10 (all lanes): the lane's constraint set filled by the three pair passes.
static void ecs_rb_step_pairs(EcsRigidBodyWorld* rb, f32 dt, u32 lane, u32 lanes) {
    EcsRbLane* l = &rb->lanes[lane];
    Arena* scratch = tctx_scratch(&rb->step_allocator);
    temp_begin(&l->scope, scratch);
    allocator_from_arena(&l->allocator, scratch);
    const CollisionLayer* d = &rb->dynamic_world;
    physics_constraint_set_init(&l->set, d->cell_count, &l->allocator);
    l->job = EcsRbJobContext{rb, &l->set, dt, 1.0f / dt};
    LaneClaim claim;
    u32 first, end;
    lane_claim_begin(&claim, &rb->claim_cursors[1].value, rb->claim_pass, (u32)d->cell_count, 1);
    while (lane_claim_next(&claim, &first, &end))
        for (u32 c = first; c < end; ++c) physics_pairs_cell(d, (i32)c, ecs_rb_contact_job_dynamic, &l->job);
    if (d->cell_count >= 2)
        physics_pairs_overflow(d, lane, lanes, &rb->claim_cursors[2].value, rb->claim_pass, ecs_rb_contact_job_dynamic,
                               &l->job);
    // Every awake row meets the static layer, then the sleeping set's layer. A cell's rows are one
    // claim; the last bucket (the overflow bucket, or a one-cell layer's only one), where a large
    // pile's rows gather, is cut into one share per lane. Either way a bucket's contacts come in
    // slot order once the lanes' sets are merged in lane order, whatever the lane count.
    const i32 buckets = d->bucket_total - 1;
    const b32 statics = rb->static_layer.row_count > 0, sleepers = rb->sleeping.layer.row_count > 0;
    if (!statics && !sleepers) return;
    lane_claim_begin(&claim, &rb->claim_cursors[3].value, rb->claim_pass, (u32)(buckets - 1), 1);
    while (lane_claim_next(&claim, &first, &end))
        for (u32 v = first; v < end; ++v) ecs_rb_rows_vs_layers(rb, &l->job, (i32)v, 0, d->bucket_count[v], statics, sleepers);
    const u64 share = lane_range(lane, lanes, d->bucket_count[buckets - 1]);
    ecs_rb_rows_vs_layers(rb, &l->job, buckets - 1, (u32)share, (u32)(share >> 32), statics, sleepers);
}

// Stage 11 (main lane): the step's set from the lanes' sets, then axes locks, joints and wheels.
static void ecs_rb_step_constraints(EcsWorld* w, EcsRigidBodyWorld* rb, f32 dt, u32 lanes) {
    Allocator* a = &rb->step_allocator;
    temp_begin(&rb->solver_scope, rb->step_scope.arena);
    ConstraintSet* set = &rb->solver_state;
    physics_constraint_set_init(set, rb->dynamic_world.cell_count, a);
    for (u32 l = 0; l < lanes; ++l) physics_constraint_set_merge(set, &rb->lanes[l].set);
    const i32 n = rb->awake_count;
    const PhysicsSettings* s = &rb->settings;
    SoftCoefficients soft;
    physics_soft_coefficients(&soft, kJointHertz, kJointDampingRatio, dt / (f32)KX_MAX(s->substep_count, 1));
    const b32 locks = ecs_query_count(rb->axes_lock_query) > 0;
    const b32 joints = ecs_query_count(rb->joint_query) > 0 && n > 0;
    if ((locks || joints) && n > 0) {
        const EntityMap awake = entity_map(a, rb->body_entities, n, rb->sleeping.awake);
        auto awake_id = [&](i32 p) { return rb->body_entities[rb->sleeping.awake[p]]; };
        auto awake_index = [&](u64 e) {
            const i32 i = entity_find(awake, e, awake_id);
            return i >= 0 && !rb->sleep_copies[rb->sleeping.awake[i]].sleeping ? i : -1;
        };
        EcsIter it;
        if (locks) {
            set->joint_emitter = 0;
            ecs_iter_init(&it, rb->axes_lock_query);
            while (ecs_iter_next(&it)) {
                const u8* axes = (const u8*)ecs_iter_column(&it, 0);
                for (u32 r = 0; r < it.count; ++r) {
                    if ((axes[r] & 63u) == 0) continue;
                    const i32 i = awake_index(it.entities[r]);
                    if (i >= 0) physics_axes_lock_emit(set, rb->solver_bodies, i, it.entities[r], axes[r], &soft);
                }
            }
        }
        if (joints) {
            ecs_iter_init(&it, rb->joint_query);
            while (ecs_iter_next(&it)) {
                RigidBodyJoint* rows = (RigidBodyJoint*)ecs_iter_column(&it, 0);
                for (u32 r = 0; r < it.count; ++r) {
                    RigidBodyJoint* j = &rows[r];
                    const i32 ia = awake_index(j->entity_a);
                    if (ia < 0) continue;
                    i32 ib = -1;
                    if (j->entity_b != 0) {
                        ib = awake_index(j->entity_b);
                        if (ib < 0) continue;
                    }
                    set->joint_emitter = ecs_entity_index(it.entities[r]) + 1;
                    ecs_rb_emit_joint(rb, set, j, ia, ib, j->entity_a, j->entity_b, &soft);
                }
            }
            set->joint_emitter = 0;
        }
    }
    ecs_rb_emit_wheels(w, rb, set, a);
    set->wheels = rb->wheel_count > 0 ? rb->wheels : nullptr;
    set->wheel_count = rb->wheel_count;
    set->anti_roll_bars = rb->anti_roll_count > 0 ? rb->anti_roll_rows : nullptr;
    set->anti_roll_bar_count = rb->anti_roll_count;
    set->wheel_world = rb->wheel_count > 0 ? rb->wheel_world : nullptr;
    set->joint_cache = &rb->joint_cache;
}

// Stage 14 (main lane): wheel states, the sleep pass and the caches.
static void ecs_rb_step_sleep(EcsWorld* w, EcsRigidBodyWorld* rb, f32 dt) {
    ecs_rb_write_wheel_states(w, rb);
    const i32 n = rb->awake_count;
    for (i32 i = 0; i < n; ++i) rb->was_sleeping[i] = rb->sleep_copies[rb->sleeping.awake[i]].sleeping;
    physics_sleep_pass(rb->sleep_copies, rb->solver_bodies, n, rb->sleeping.awake, rb->body_count, &rb->solver_state,
                       &rb->settings, &rb->next_island, dt, &rb->sleeping);
    pair_cache_merge(&rb->contact_cache);
    pair_cache_merge(&rb->joint_cache);
    if (rb->sleeping.slept_count > 0) {
        Allocator* a = &rb->step_allocator;
        AsleepContext c = {rb, entity_map(a, rb->body_entities, rb->body_count),
                           entity_map(a, rb->kinematic_entities, rb->kinematic_count)};
        pair_cache_freeze(&rb->contact_cache, pair_asleep_in_step, &c);
    }
    for (i32 i = 0; i < rb->sleeping.woken_count; ++i)
        pair_cache_thaw_entity(&rb->contact_cache, rb->body_entities[rb->sleeping.woken[i]]);
    rb->sleeping_dirty = physics_sleeping_set_stable(&rb->sleeping, kSleepStableSteps);
}

u32 ecs_rb_step_lane_count(i32 bodies, i32 step_lane_bodies, u32 lanes) {
    if (step_lane_bodies <= 0 || lanes <= 1) return KX_MAX(lanes, 1u);
    const i64 want = 1 + (i64)KX_MAX(bodies, 0) / step_lane_bodies;
    return want >= (i64)lanes ? lanes : (u32)want;
}

// Steps 3 to 18 on the lanes of the current scope; `step_start` and `mark` are the main lane's
// clock readings.
static void ecs_rb_step_rest(EcsWorld* w, EcsRigidBodyWorld* rb, f32 dt, u64 step_start, u64 mark);

static const u64 kProgressAlone = 1;

static inline u64 ecs_rb_progress(u32 done, u32 lanes, b32 alone) {
    return ((u64)done << 32) | ((u64)(lanes & 0x7F) << 1) | (alone ? kProgressAlone : 0);
}

// Main lane, at the end of a step: the step is done, and whether the next one runs on the main
// lane alone (a world of one lane's bodies, called on more than one lane). Every lane waiting for
// the step is woken.
static void ecs_rb_step_publish(EcsRigidBodyWorld* rb) {
    const u32 lanes = rb->step_outer_lanes;
    const b32 alone =
        lanes > 1 && ecs_rb_step_lane_count(rb->body_count + rb->kinematic_count, rb->step_lane_bodies, lanes) == 1;
    rb->step_progress.store(ecs_rb_progress(rb->step_number, lanes, alone), std::memory_order_release);
    __atomic_fetch_add(&rb->step_wake, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&rb->step_wake_waiters, __ATOMIC_SEQ_CST) != 0) os_wake_on_address_all(&rb->step_wake);
}

static inline b32 ecs_rb_step_done(EcsRigidBodyWorld* rb, u32 number) {
    return (i32)((u32)(rb->step_progress.load(std::memory_order_acquire) >> 32) - number) >= 0;
}

// A lane other than the main one in a step the main lane runs alone: back once step `number` is
// done. The wait spins briefly and then sleeps; it never yields the processor, which on a shared
// machine hands it to another process for a whole time slice.
static void ecs_rb_step_wait(EcsRigidBodyWorld* rb, u32 number) {
    for (;;) {
        const u32 wake = __atomic_load_n(&rb->step_wake, __ATOMIC_SEQ_CST);
        if (ecs_rb_step_done(rb, number)) return;
        lane_wait_changed(&rb->step_wake, wake, &rb->step_wake_waiters, "the rigid-body step on the main lane", nullptr,
                          0);
    }
}

// The head of the step (1 and 2, main lane) and the rest on the lanes of the current scope, or on
// fewer when the world is small.
static void ecs_rb_step_all(EcsWorld* w, EcsRigidBodyWorld* rb, f32 dt) {
    ThreadContext* t = tctx_get();
    const u32 lane = t->lane, lanes = t->lane_count;
    const b32 main = lane == 0;
    u64 step_start = 0, mark = 0;
    if (main) {
        step_start = mark = os_now_ns();
        ecs_rb_step_statics(rb);
        Arena* arena = tctx_scratch(nullptr);
        temp_begin(&rb->step_scope, arena);
        allocator_from_arena(&rb->step_allocator, arena);
        ecs_rb_gather(w, rb, &rb->step_allocator);
        rb->lanes = step_array<EcsRbLane>(&rb->step_allocator, lanes, 1);
    }
    lane_barrier_all(t);
    // A small world's step stays on the lanes its bodies can keep busy; the others wait for it.
    const u32 taken = ecs_rb_step_lane_count(rb->body_count + rb->kinematic_count, rb->step_lane_bodies, lanes);
    if (taken < lanes) {
        if (lane_scope_begin(taken)) {
            ecs_rb_step_rest(w, rb, dt, step_start, mark);
            lane_scope_end();
        }
        return;
    }
    ecs_rb_step_rest(w, rb, dt, step_start, mark);
}

void ecs_rigidbody_step(EcsWorld* w, f32 dt) {
    ThreadContext* t = tctx_get();
    KX_ASSERTF(t != nullptr, "assert triggered: %", fa_cstr("ecs_rigidbody_step: runs on lanes"));
    const u32 lane = t->lane, lanes = t->lane_count;
    // Per-lane sets, scopes and staging buffers are sized for 64 lanes.
    KX_ASSERTF(lanes <= ECS_RB_MAX_LANES, "assert triggered: ecs_rigidbody_step: % lanes, at most % take part in a step",
               fa_u32(lanes), fa_i32(ECS_RB_MAX_LANES));
    EcsRigidBodyWorld* rb = ecs_rigidbody_world_get(w);
    KX_ASSERTF(rb != nullptr, "assert triggered: %",
               fa_cstr("ecs_rigidbody_step: ecs_rigidbody_world_create must run before the first step"));
    // Which step this is, and whether the main lane runs it alone. A lane's own count is good only
    // while the world keeps being stepped on the same lanes: a step called on another lane count
    // than the last one's takes every lane, which brings every lane's count up to date.
    const u64 progress = rb->step_progress.load(std::memory_order_acquire);
    const u32 done = (u32)(progress >> 32);
    const b32 same_lanes = ((progress >> 1) & 0x7F) == lanes;
    if (lane == 0) {
        rb->step_outer_lanes = lanes;
        rb->step_number = done + 1;
        rb->lane_steps[0] = done + 1;
        if (same_lanes && (progress & kProgressAlone)) {
            LaneBarrier* barrier = t->barrier;
            const u8 count = t->lane_count;
            t->barrier = &rb->solo_barrier;
            t->lane_count = 1;
            ecs_rb_step_all(w, rb, dt);
            t->barrier = barrier;
            t->lane_count = count;
            return;
        }
    } else if (same_lanes) {
        // Done already (the main lane ran it alone), or to be run alone: wait for it. Otherwise
        // this lane takes part.
        const u32 number = rb->lane_steps[lane] + 1;
        if ((i32)(done - number) >= 0 || (progress & kProgressAlone)) {
            rb->lane_steps[lane] = number;
            ecs_rb_step_wait(rb, number);
            return;
        }
        rb->lane_steps[lane] = done + 1;
    } else {
        rb->lane_steps[lane] = done + 1;
    }
    ecs_rb_step_all(w, rb, dt);
}

static void ecs_rb_step_rest(EcsWorld* w, EcsRigidBodyWorld* rb, f32 dt, u64 step_start, u64 mark) {
    ThreadContext* t = tctx_get();
    const u32 lane = t->lane, lanes = t->lane_count;
    const b32 main = lane == 0;
    // 3. Rows, and the static layer when it changed.
    ecs_rb_copy_rows(rb);
    if (rb->static_dirty) {
        collision_layer_build_single(&rb->static_layer, rb->static_rows, rb->static_count, rb->settings.world_min,
                                     rb->settings.world_max, &rb->static_allocator);
        lane_barrier_all(t);
        if (main) rb->static_dirty = 0;
    }
    lane_barrier_all(t);
    if (main) {
        rb->stats.static_gather_ms += ms_since(mark);
        mark = os_now_ns();
        ecs_rb_step_wakes(w, rb);
    }
    lane_barrier_all(t);
    // 5. The sleeping set, when bodies came or went or its layer went stale.
    if (rb->sleeping_dirty) {
        physics_sleeping_set_rebuild(&rb->sleeping, rb->sleep_copies, rb->body_count, sleeping_row, rb,
                                     rb->settings.world_min, rb->settings.world_max);
        lane_barrier_all(t);
        if (main) rb->sleeping_dirty = 0;
    }
    if (main) {
        rb->stats.wake_ms += ms_since(mark);
        mark = os_now_ns();
        ecs_rb_step_awake_arrays(rb);
    }
    lane_barrier_all(t);
    if (rb->awake_count + rb->kinematic_count == 0) {
        // 7. Nothing moves: the caches age, the sleeping set is re-tested, the closing writes run.
        if (main) {
            pair_cache_merge(&rb->contact_cache);
            rb->sleeping_dirty = physics_sleeping_set_stable(&rb->sleeping, kSleepStableSteps);
            // No wheel is emitted; the wheels of a destroyed chassis are still named.
            rb->wheel_count = 0;
            rb->anti_roll_count = 0;
            ecs_rb_warn_orphan_wheels(w, rb);
            ecs_rb_write_kinematic(w, rb);
            temp_end(&rb->step_scope);
            rb->stats.prepare_ms += ms_since(mark);
            rb->stats.constraint_count = 0;
            rb->stats.overflow_count = 0;
            rb->stats.step_ms += ms_since(step_start);
            rb->step_count += 1;
            ecs_rb_step_publish(rb);
        }
        lane_barrier_all(t);
        return;
    }
    ecs_rb_step_prepare(rb, dt, lane, lanes);
    lane_barrier_all(t);
    if (main) {
        rb->stats.prepare_ms += ms_since(mark);
        mark = os_now_ns();
    }
    ecs_rb_step_layer(rb, t, lane, lanes);
    lane_barrier_all(t);
    if (main) {
        rb->stats.layer_ms += ms_since(mark);
        mark = os_now_ns();
    }
    ecs_rb_step_pairs(rb, dt, lane, lanes);
    lane_barrier_all(t);
    if (main) {
        rb->stats.pairs_ms += ms_since(mark);
        mark = os_now_ns();
        ecs_rb_step_constraints(w, rb, dt, lanes);
        rb->stats.constraints_ms += ms_since(mark);
        mark = os_now_ns();
    }
    lane_barrier_all(t);
    // 12. The solve, then 13. the poses of the awake bodies.
    physics_step_solve(rb->solver_bodies, rb->awake_count, rb->kinematic_data, rb->kinematic_count, &rb->solver_state,
                       &rb->settings, dt, &rb->contact_cache);
    if (main) {
        rb->stats.solve_ms += ms_since(mark);
        rb->stats.graph_build_ms += rb->solver_state.graph_build_ms;
        mark = os_now_ns();
    }
    physics_bodies_finish(rb->solver_bodies, rb->awake_count, rb->start_pos, rb->start_rot, rb->new_pos, rb->new_rot, lane,
                          lanes);
    lane_barrier_all(t);
    if (main) {
        rb->stats.pose_ms += ms_since(mark);
        mark = os_now_ns();
        ecs_rb_step_sleep(w, rb, dt);
        rb->stats.sleep_ms += ms_since(mark);
        mark = os_now_ns();
    }
    lane_barrier_all(t);
    ecs_rb_write_back(rb);
    lane_barrier_all(t);
    if (main) {
        ecs_rb_write_kinematic(w, rb);
        rb->stats.write_back_ms += ms_since(mark);
        const ConstraintGraph* g = rb->solver_state.graph;
        rb->stats.constraint_count = rb->solver_state.constraint_count;
        rb->stats.overflow_count = g ? g->contact_count - g->contact_colour_start[PHYSICS_COLOUR_OVERFLOW] : 0;
        temp_end(&rb->solver_scope);
    }
    temp_end(&rb->lanes[lane].scope);
    lane_barrier_all(t);
    if (main) {
        temp_end(&rb->step_scope);
        rb->stats.step_ms += ms_since(step_start);
        rb->step_count += 1;
        ecs_rb_step_publish(rb);
    }
    lane_barrier_all(t);
}
