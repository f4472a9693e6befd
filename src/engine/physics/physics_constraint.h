// Constraint sets: every constraint of a rigid-body step (a contact, a joint or axes-lock row, a
// wheel) is one ConstraintHeader plus one typed record, kept in a ConstraintSet whose groups
// follow the buckets of the step's dynamic collision layer; and the soft-constraint coefficients
// that contacts, joints and locks share.
//
// Groups of a set made for S cells (S >= 2): bucket b (a cell, or the overflow bucket b = S) owns
// group 3b, the invalid bucket S + 1 owns group 7S + 1, and constraints between two dynamic
// bodies of different buckets go to the cross group 5S + 1; 7S + 3 groups in all. A set for one
// cell has two groups: 0 (its cell and the cross group) and 1 (the invalid bucket).
//
// Rules for callers:
// - A set is written by one lane at a time; lanes fill sets of their own and the main lane merges
//   them. Nothing locks.
// - Headers and records come from the set's allocator, never move, and are never freed one by
//   one: a set lives for one step and is dropped with the temporary scope its allocator draws
//   from. Sets merged into one another must draw from the same memory.
#pragma once
#include "lib/memory.h"

struct ConstraintGraph;
struct ContactBatchSet;
struct PairCache;
struct WheelSolverRecord;
struct AntiRollBarRow;
struct WheelWorld;

enum {
    CONSTRAINT_HEADER_BLOCK = 3072,
    CONSTRAINT_RECORD_BLOCK = 16 * 1024,
    CONSTRAINT_FLAG_A_DYNAMIC = 1,
    CONSTRAINT_FLAG_B_DYNAMIC = 2,
    CONSTRAINT_FLAG_ALWAYS = 4,
    CONSTRAINT_FLAG_NO_TYPE = 8,
};

// The solver's dispatch key.
enum ConstraintKind : u8 {
    ConstraintKind_ContactStatic = 0,     // partner does not move this step; body_b -1
    ConstraintKind_ContactKinematic = 1,  // body_b -1, the kinematic index is in the record
    ConstraintKind_ContactDynamic = 2,    // body_b the awake index of B
    ConstraintKind_Position = 3,          // joints: body_b awake index when flags has B dynamic,
    ConstraintKind_Rotation1 = 4,         // else a kinematic index or -1 for the world
    ConstraintKind_Rotation2 = 5,
    ConstraintKind_Rotation3 = 6,
    ConstraintKind_Wheel = 7,  // body_b unused: the wheel record names chassis and ground
};

struct ConstraintHeader {
    i32 body_a;  // awake index of an awake dynamic body
    i32 body_b;
    void* data;     // the typed record
    u32 type_hash;  // FNV-1a 32 of the record's type name
    u16 color;
    u8 kind;
    u8 flags;
};
static_assert(sizeof(ConstraintHeader) == 24 && alignof(ConstraintHeader) == 8, "ConstraintHeader is 24 bytes");

struct ConstraintGroup {
    ChunkList headers;  // ConstraintHeader, blocks of CONSTRAINT_HEADER_BLOCK bytes
    ChunkList records;  // typed records, blocks of CONSTRAINT_RECORD_BLOCK bytes
};

struct ConstraintSet {
    ConstraintGroup* constraints;  // [group_count]
    i32 group_count;
    i32 cell_count;
    i32 constraint_count;
    b32 cross_used;
    b32 local_used;
    Allocator* allocator;
    // Used only in the step's set, which is also the solver's state.
    ConstraintGraph* graph;  // rebuilt by every solve; null without constraints
    ContactBatchSet* batches;
    PairCache* joint_cache;  // may be null
    WheelSolverRecord* wheels;
    i32 wheel_count;
    i32 anti_roll_bar_count;
    AntiRollBarRow* anti_roll_bars;
    WheelWorld* wheel_world;
    f64 graph_build_ms;
    // The emitter the joint and lock builders write after each record they add (the joint
    // cache's key tells emitters apart): 0 for axes locks, the joint row's entity index + 1.
    u32 joint_emitter;
};

// Where physics_constraint_add put a constraint.
struct ConstraintAdded {
    ConstraintSet* set;
    i32 group;
    ConstraintHeader* header;
};

struct SoftCoefficients {
    f32 bias_rate;  // 1/s
    f32 mass_scale;
    f32 impulse_scale;
};

void physics_constraint_set_init(ConstraintSet* set, i32 cells, Allocator* allocator);
// Appends every group of `from` to the same group of `into`, then empties `from`'s counts.
void physics_constraint_set_merge(ConstraintSet* into, ConstraintSet* from);
// The group of a constraint between bodies in buckets a and b.
i32 physics_constraint_group(const ConstraintSet* set, i32 bucket_a, b32 a_dynamic, i32 bucket_b, b32 b_dynamic);
// Adds a header (kind 0, colour 0) and a zeroed record of record_size bytes (none when 0); the
// caller sets the kind and fills the record. `out` may be null.
ConstraintHeader* physics_constraint_add(ConstraintSet* set, i32 body_a, i32 bucket_a, b32 a_dynamic, i32 body_b,
                                         i32 bucket_b, b32 b_dynamic, u32 record_size, u32 record_align,
                                         u32 type_hash, ConstraintAdded* out);
// The second half of physics_constraint_add, into a group the caller chose.
ConstraintHeader* physics_constraint_push(ConstraintSet* set, i32 group, i32 body_a, b32 a_dynamic, i32 body_b,
                                          b32 b_dynamic, u32 record_size, u32 record_align, u32 type_hash,
                                          ConstraintAdded* out);
// Zero for hertz 0; else bias rate, mass scale and impulse scale of a spring of that frequency
// and damping ratio over a step h.
SoftCoefficients* physics_soft_coefficients(SoftCoefficients* out, f32 hertz, f32 damping_ratio, f32 h);
