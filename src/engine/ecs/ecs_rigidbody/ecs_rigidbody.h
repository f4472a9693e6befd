// The rigid-body world of an ECS world: the resource "EcsRigidBodyWorld" that holds the whole
// physics state (settings, grid, the ECS queries the step runs, the two pair caches, the static
// layer, the sleeping set, the per-step arrays), the body components, the step itself
// (ecs_rigidbody_step: statics, gather, wakes, body preparation, the dynamic layer, pair jobs,
// locks, joints and wheels, the solve, poses, sleep and caches, write-back), the impulse queue,
// and the step's gather of component rows into flat per-step arrays and its write-back.
//
// Entities take part through components: ColliderBody + StaticBody is a static collider (posed by
// the ColliderBody itself); ColliderBody + KinematicBody + WorldTransform a kinematic body moved by
// game code; ColliderBody + RigidBody + RigidBodySleep + WorldTransform a dynamic body moved by the
// solver. Components are registered by name, size and alignment on first use.
//
// Index spaces of one step: body index (rows of body_query), kinematic index (rows of
// kinematic_query), collider row index (bodies first, then kinematic bodies at body_count + k),
// awake index (the sleeping set's awake list).
//
// Rules for callers:
// - ecs_rigidbody_world_create runs once per ECS world on the main lane before any step, from a
//   lane context with at least as many lanes as will step it (the pair caches' staging buffers
//   are made per lane); the queries live in static storage and are rebuilt when a different
//   world is created. ecs_world_destroy gives back its arenas (every chunk) through the
//   resource's destroy callback.
// - ecs_rigidbody_step is called by every lane together with the same arguments, between flushes
//   (no system may run meanwhile); ecs_rigidbody_queue_impulse on the main lane between steps.
//   Every lane returns only once the step is done, but a small world's step runs on fewer lanes
//   (one lane per step_lane_bodies bodies), and when it needs only one, the next steps run on the
//   main lane alone: the other lanes merely wait for them, and the main lane may return from a
//   step before they do. Each lane must therefore call the step as often as the main lane does.
// - The step's per-step arrays live in the main lane's scratch arena and are dropped at the end
//   of the step: read the components, not the arrays, once it returns.
// - ecs_rb_gather, ecs_rb_gather_mass_properties and ecs_rb_write_kinematic run on the main lane;
//   ecs_rb_copy_rows and ecs_rb_write_back on every lane of the step between barriers, each lane
//   writing only the rows it claimed.
// - The per-step arrays come from the allocator handed to the gather and live until the step
//   drops it; the row pointers they keep are valid only while no structural change happens.
#pragma once
#include <atomic>

#include "engine/ecs/ecs_rigidbody/physics_world.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/physics/physics_body.h"
#include "engine/physics/physics_contact_pair.h"
#include "engine/physics/physics_pair_cache.h"
#include "engine/physics/physics_sleeping_set.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"

struct EcsQuery;
struct RigidBodyJoint;
struct SoftCoefficients;
struct WheelSolverRecord;
struct AntiRollBarRow;
struct WheelWorld;

enum {
    ECS_RIGIDBODY_WORLD_SIZE = 18816,
    ECS_RIGIDBODY_WORLD_ALIGN = 64,
    ECS_RB_CHUNK_ROWS = 2048,
    ECS_RB_MAX_IMPULSES = 64,
    ECS_RB_ORPHAN_WHEELS = 16,
    ECS_RB_MAX_LANES = 64,
    ECS_RB_CONTACT_ENTRY = 352,
    ECS_RB_JOINT_ENTRY = 80,
    ECS_RB_CACHE_PAIRS = 256,
};

struct StaticBody {
    u8 _;
};
struct KinematicBody {
    v3 prev_pos;  // pose at the end of the previous step
    quat prev_rot;
    b32 initialized;  // set by the step after its first write
    b32 anchored;     // friction against the body treats it as at rest
};
struct RigidBody {
    v3 linear_velocity;   // world, m/s
    v3 angular_velocity;  // rad/s, principal inertia frame
    f32 inverse_mass;     // 0: contacts and joints cannot push it; gravity still acts
    f32 friction;
    f32 restitution;
    b32 lock_rotation;
    b32 no_damping;
};
static_assert(sizeof(StaticBody) == 1 && sizeof(KinematicBody) == 36 && alignof(KinematicBody) == 4 &&
                  sizeof(RigidBody) == 44 && alignof(RigidBody) == 4 && sizeof(WorldTransform) == 40,
              "body components keep their registered sizes");

struct EcsRbDynamicChunk {
    EcsEntity* entities;
    ColliderBody* colliders;
    RigidBody* bodies;
    RigidBodySleep* sleeps;
    WorldTransform* transforms;
    EcsTable* table;
    i32 transform_column;
    i32 first;  // body index of the first row
    i32 count;
};

struct EcsRbKinematicChunk {
    EcsEntity* entities;
    ColliderBody* colliders;
    KinematicBody* kinematics;
    WorldTransform* transforms;
    i32 first;  // kinematic index of the first row
    i32 count;
};

struct EcsRbImpulse {
    u64 entity;
    i32 kind;  // PhysicsImpulseKind
    v3 point;
    v3 vector;
};

// The contact jobs of one lane: the world and the lane's constraint set.
struct EcsRigidBodyWorld;
struct EcsRbJobContext {
    EcsRigidBodyWorld* rb;
    ConstraintSet* set;
    f32 dt;
    f32 inverse_dt;
};

// One lane's pair-job state for a step: its constraint set, the allocator over its scratch arena
// and the scope that drops both at the end of the step.
struct EcsRbLane {
    ConstraintSet set;
    Allocator allocator;
    TempScope scope;
    EcsRbJobContext job;
};

// Accumulated wall time of the step's phases in milliseconds (measured on the main lane), and
// counts of the last step.
struct EcsRbStats {
    f64 static_gather_ms;  // static rebuild, gather and row copy
    f64 wake_ms;           // wakes and sleeping-set rebuild
    f64 prepare_ms;        // body preparation
    f64 layer_ms;          // dynamic layer build
    f64 pairs_ms;          // pair passes and contact jobs
    f64 constraints_ms;    // merge, axes locks, joints and wheels
    f64 solve_ms;
    f64 graph_build_ms;
    f64 pose_ms;
    f64 sleep_ms;  // wheel states, sleep pass and caches
    f64 write_back_ms;
    f64 step_ms;
    i32 constraint_count;  // of the last step
    i32 overflow_count;    // contacts of the last step left to the overflow
};

struct alignas(64) EcsRbClaimCursor {
    volatile u64 value;
};

struct alignas(64) EcsRigidBodyWorld {
    PhysicsSettings settings;  // arena_size is not kept
    CollisionGrid grid;
    i32 next_island;  // last island id handed out; ids start at 1
    EcsQuery* body_query;
    EcsQuery* static_query;
    EcsQuery* kinematic_query;
    EcsQuery* axes_lock_query;
    EcsQuery* mass_query;
    EcsQuery* joint_query;
    EcsQuery* wheel_query;
    EcsQuery* anti_roll_query;
    PairCache contact_cache;
    Arena* arena;               // the newest chunk of the world's arena, from which both caches allocate
    Allocator arena_allocator;  // over every chunk; opens a new one when the newest is full
    PairCache joint_cache;
    // Static colliders.
    Arena* static_arena;         // the newest chunk
    Allocator static_allocator;  // chunked over static_arena; reset at every rebuild
    PhysicsWorld static_layer;
    ColliderBody* static_rows;
    b32 static_dirty;
    u32 static_version;
    EcsRbImpulse impulses[ECS_RB_MAX_IMPULSES];
    i32 impulse_count;
    PhysicsSleepingSet sleeping;
    // Body bookkeeping.
    Arena* body_arena;
    Allocator body_allocator;
    i32 body_capacity;
    i32 awake_count;  // awake bodies at the start of the step (the first A of the awake list)
    b32 sleeping_dirty;
    i32 body_count;
    i32 static_count;
    i32 kinematic_count;
    // Per-step arrays by body index.
    EcsEntity* body_entities;
    RigidBody* body_copies;
    RigidBodySleep* sleep_copies;
    i32* mass_slots;  // -1: none
    RigidBodyMassProperties* mass_properties;
    WorldTransform** transform_rows;
    ColliderBody** collider_rows;
    RigidBody** rigid_rows;
    RigidBodySleep** sleep_rows;
    u16* body_chunk;
    // By kinematic index.
    EcsEntity* kinematic_entities;
    Collider* kinematic_colliders;
    v3* kinematic_pos;
    v3* kinematic_prev_pos;
    quat* kinematic_rot;
    quat* kinematic_prev_rot;
    b32* kinematic_anchored;
    KinematicBodyData* kinematic_data;
    // By collider row index.
    Collider* row_colliders;
    v3* row_pos;
    quat* row_rot;
    f32* row_scale;
    PhysicsFilter* row_filters;
    // By awake index (made by the step once the awake list is known).
    SolverBodyData* solver_bodies;
    v3* start_pos;
    quat* start_rot;
    v3* new_pos;
    quat* new_rot;
    b32* was_sleeping;  // the flag before the sleep pass
    // Wheels of the step (from the step's allocator): one record per emitted wheel, with the
    // wheel's entity and its chassis's awake index at the same index.
    WheelSolverRecord* wheels;
    EcsEntity* wheel_entities;
    i32* wheel_chassis;
    i32 wheel_count;
    i32 anti_roll_count;
    AntiRollBarRow* anti_roll_rows;
    WheelWorld* wheel_world;  // the ray context of the substep re-casts
    // Wheels whose chassis was destroyed, already warned about: the last ECS_RB_ORPHAN_WHEELS of
    // them, at orphan_wheels_seen modulo the count.
    EcsEntity orphan_wheels[ECS_RB_ORPHAN_WHEELS];
    u64 orphan_wheels_seen;
    const PhysicsWorld* dynamic_layer;  // the step's dynamic-body layer, set once it is built
    // Gather chunks.
    EcsRbDynamicChunk* dynamic_chunks;
    EcsRbKinematicChunk* kinematic_chunks;
    i32* chunk_changed;  // per dynamic chunk, set by the write-back
    i32 dynamic_chunk_count;
    i32 kinematic_chunk_count;
    // The step: the dynamic layer (awake bodies at rows 0 .. A - 1, kinematic bodies after them)
    // with its build and its input rows and swept boxes, the step's constraint set (the solver's
    // state), the step allocator over the main lane's scratch arena with its scopes, and the
    // lanes' pair-job records (one per lane, from the step allocator).
    PhysicsWorld dynamic_world;
    CollisionLayerBuild dynamic_build;
    ColliderBody* dynamic_rows;
    f32 (*dynamic_boxes)[6];
    ConstraintSet solver_state;
    Allocator step_allocator;
    TempScope step_scope;
    TempScope solver_scope;
    EcsRbLane* lanes;
    // Bodies (dynamic and kinematic, as gathered) each lane of a step must have before the step
    // takes that lane: a world of fewer bodies runs its step on fewer lanes, since every stage's
    // barrier costs more than a handful of bodies' work. 0 takes every lane whatever the count.
    i32 step_lane_bodies;
    // Steps of a world of fewer than step_lane_bodies bodies run on the main lane alone while the
    // other lanes only wait for them to end (see ecs_rigidbody_step). step_progress packs the steps
    // done (high 32 bits), the lane count of the last step (bits 1 to 8) and whether the next step
    // runs on the main lane alone (bit 0); the main lane writes it at the end of every step, then
    // bumps step_wake, on which the waiting lanes sleep. lane_steps counts each lane's steps, every
    // entry written only by its own lane.
    alignas(64) std::atomic<u64> step_progress;
    alignas(64) volatile u32 step_wake;
    volatile u32 step_wake_waiters;
    u32 lane_steps[ECS_RB_MAX_LANES];
    u32 step_outer_lanes;  // main lane: the lanes the step was called on, and its number
    u32 step_number;
    LaneBarrier solo_barrier;  // the main lane's barrier while it steps alone
    alignas(64) EcsRbStats stats;
    u32 claim_pass;  // grows every step, never 0
    EcsRbClaimCursor claim_cursors[4];  // body preparation, cells, overflow, layers
    alignas(64) std::atomic<u32> chunk_cursor;
    alignas(64) u32 step_count;
};
static_assert(sizeof(EcsRigidBodyWorld) <= ECS_RIGIDBODY_WORLD_SIZE, "EcsRigidBodyWorld fits its registered size");

enum { ECS_RB_STEP_LANE_BODIES = 64 };  // the default of step_lane_bodies

// The lanes a step of `bodies` gathered bodies takes out of `lanes`: at least one, one more for
// every step_lane_bodies bodies, every lane when step_lane_bodies is 0 or less. A step that takes
// one lane makes the next step run on the main lane alone: the other lanes enter it, wait for the
// main lane to finish it and return, without a barrier the main lane would wait at.
u32 ecs_rb_step_lane_count(i32 bodies, i32 step_lane_bodies, u32 lanes);

// Advances the rigid-body world of `w` by one fixed step of dt seconds (the game passes 1/120).
// Every lane of the running lane set calls it together, after the step's systems were flushed,
// and all of them return once the step is done. At most 64 lanes (fatal otherwise).
void ecs_rigidbody_step(EcsWorld* w, f32 dt);
// Queues an impulse for the next step (main lane, between steps): kind 0 `vector` through the
// centre of mass, 1 `vector` at the world `point`, 2 an angular impulse of vector.x about the
// world axis `point`. The step wakes the entity's island and applies it, or drops it when the
// entity is not a gathered dynamic body. Returns 0 (with a log line) when 64 are queued, the kind
// is not 0 to 2, or the world has no rigid-body world.
b32 ecs_rigidbody_queue_impulse(EcsWorld* w, u64 entity, i32 kind, v3 point, v3 vector);

// Chunked arenas, for what grows with the scene (the pair caches, the static colliders' rows and
// layer): the allocator over `*head`, the newest chunk, opens a chunk of twice the newest's reserve
// (or of the request, when larger) whenever the newest cannot hold a request, so it never runs
// out. Like an arena it frees nothing one by one; its reset releases every chunk but the newest
// and empties that one, and its remaining is all ones. Main lane only.
Arena* ecs_rb_chunked_arena_create(u64 reserve);
Allocator* ecs_rb_chunked_allocator(Allocator* out, Arena** head);

// Registers (or finds) the resource and zeroes it, copies the settings, builds the grid and the
// queries, the world's arena and both pair caches. The arena's first chunk reserves
// settings->arena_size (8 MiB when 0); the world's allocator opens more chunks as the caches grow.
EcsRigidBodyWorld* ecs_rigidbody_world_create(EcsWorld* w, const PhysicsSettings* settings);
EcsRigidBodyWorld* ecs_rigidbody_world_get(EcsWorld* w);  // null before creation
// The one resolver of physics-world handles (physics_world_resolve).
PhysicsWorld* ecs_physics_world_resolve(EcsWorld* w, u64 handle);

// Whether the pair sleeps: every non-negative id either a sleeping body (its RigidBodySleep is
// marked changed) or a kinematic body, and at least one sleeping body. user is the EcsWorld.
b32 ecs_rb_pair_asleep(u64 id_a, u64 id_b, void* world);

void ecs_rb_gather(EcsWorld* w, EcsRigidBodyWorld* rb, Allocator* step_allocator);
void ecs_rb_copy_rows(EcsRigidBodyWorld* rb);
void ecs_rb_gather_mass_properties(EcsRigidBodyWorld* rb, Allocator* step_allocator, i32 count);
ColliderBody* ecs_rb_sleeping_row(ColliderBody* out, i32 row, const EcsRigidBodyWorld* rb);
void ecs_rb_write_back(EcsRigidBodyWorld* rb);
void ecs_rb_write_kinematic(EcsWorld* w, EcsRigidBodyWorld* rb);


// The static pass's exclusion (context: the lane's EcsRbJobContext): a dynamic-layer row below the
// step's awake count is excluded when its body fell asleep since the sleeping set was rebuilt;
// any larger id is a kinematic body, which static colliders never meet.
b32 ecs_rb_row_is_asleep(u32 id, void* context);

// Pair callbacks of the three pair passes (context: the lane's EcsRbJobContext): pairs inside the
// dynamic layer, awake bodies against the static layer, against the sleeping set's layer. They read
// the step's arrays (solver and kinematic records, collider rows, RigidBody and sleep copies),
// append contacts to the lane's set and leave wake requests on sleeping bodies.
void ecs_rb_contact_job_dynamic(const PhysicsLayerPair* pair, void* context, const CollisionLayer* layer_b, u32 row_b);
void ecs_rb_contact_job_static(const PhysicsLayerPair* pair, void* context, const CollisionLayer* layer_b, u32 row_b);
void ecs_rb_contact_job_sleeping(const PhysicsLayerPair* pair, void* context, const CollisionLayer* layer_b, u32 row_b);

// Joints of the step (main lane, after the awake list is known and solver_bodies is built): adds
// the records of one joint between awake bodies a and b (b -1 and entity_b all ones for the
// world), preparing its frames when `prepared` is 0. Types above the last are swing-twist. The
// awake indices come from an entity-index lookup; the joint is skipped (returns 0) when the full
// ids of the bodies there are not the joint's, so a reused index never attaches a stale joint.
b32 ecs_rb_emit_joint(EcsRigidBodyWorld* rb, ConstraintSet* set, RigidBodyJoint* joint, i32 a, i32 b, u64 entity_a,
                      u64 entity_b, const SoftCoefficients* soft);
// Wake rule of joints (main lane, after the gather, before the sleeping set is rebuilt): a joint
// between two gathered bodies (matched by full id) of which exactly one sleeps wakes that one
// with its island.
void ecs_rb_joint_wake(EcsRigidBodyWorld* rb, Allocator* scratch);
// Wake rule of wheel inputs (main lane, after the gather, before the sleeping set is rebuilt): a
// wheel whose input asks for action (drive torque, an active motor, or a steer other than its
// state's) wakes its sleeping chassis, found among the gathered bodies by full id. Brake and
// handbrake alone do not wake. A destroyed chassis is passed over; a live chassis without
// RigidBodySleep is a fatal assertion.
void ecs_rb_wheel_input_wake(EcsWorld* w, EcsRigidBodyWorld* rb, Allocator* scratch);
// Wheels whose chassis was destroyed (main lane): each is named by one warning, once in its life
// (see orphan_wheels). The emit pass does it for the wheels it walks; a step in which nothing
// moves, and so emits no wheel, calls this.
void ecs_rb_warn_orphan_wheels(EcsWorld* w, EcsRigidBodyWorld* rb);
// Wheel states after the solve (main lane): copies every emitted wheel's contact and row and motor
// impulses into its RigidBodyWheelState (marked changed), and keeps its chassis awake (sleep timer
// 0 in the step's copies) while the wheel spins faster than 10 degrees a second, is driven, or its
// motor is active. Wheels that were not emitted keep their state.
void ecs_rb_write_wheel_states(EcsWorld* w, EcsRigidBodyWorld* rb);
// Wheels of the step (main lane, after the joints, once the awake list, solver_bodies and the
// dynamic layer are built): casts every wheel's suspension ray from its chassis's start pose, fills
// one wheel record per wheel of an awake chassis and adds its wheel constraint to `set`, builds the
// ray context and the anti-roll rows. A wheel whose chassis is not awake is skipped; when the
// chassis was destroyed (its index may have gone to another body), with one warning naming the
// wheel. Fatal assertions: a live chassis that is not a RigidBody, a scaled chassis, a motor with drive torque or a negative motor torque, and a wheel inertia or
// radius that is not positive.
void ecs_rb_emit_wheels(EcsWorld* w, EcsRigidBodyWorld* rb, ConstraintSet* set, Allocator* allocator);
