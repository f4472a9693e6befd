// IK core: chains of skeleton joints, the analytic two-bone solver and joint limits.
//
// A chain names a run of joints of a model skeleton from a root down to a tip and keeps what the
// solver needs of their bind pose (total length, rest directions, per-joint limits). It is built
// once per model (ik_chain_build, ik_chain_build_named) and solved every frame against an
// instance's local joint poses (ik_solve), which it rewrites for the chain's joints only.
//
// Rules for callers:
// - A chain is one block from the caller's allocator (header, then limits, rest_dirs and joints,
//   each on a 16-byte boundary); the owner keeps it as long as it solves with it and may fill in
//   limits after building. A built chain is read-only and may be shared by solves on any thread.
// - Model-space poses are JointPose values holding position, rotation and uniform scale in model
//   space. Composing a parent P with a child's local pose Q gives (P.t + rotate(P.r/|P.r|, Q.t) ×
//   P.s, P.r ⊗ Q.r, P.s × Q.s); rotation products are not renormalised.
// - The lookups trust the skeleton invariants checked at load (animation_skeleton_validate).
// - ik_solve solves three-joint chains only (root, middle, tip); nothing here logs during a solve.
#pragma once
#include "engine/animation/animation.h"
#include "engine/assets/model_blob.h"

enum IkLimitKind {
    IK_LIMIT_NONE = 0,
    IK_LIMIT_CONE = 1,
    IK_LIMIT_HINGE = 2,
};

// Limit of one chain joint, in the joint's local frame.
struct IkJointLimit {
    u32 kind;        // IkLimitKind
    v3 axis;         // main axis (need not be unit)
    f32 swing_max;   // cone half-angle, radians (first ellipse radius)
    f32 swing_max_y; // second ellipse radius; 0 or less for a circular cone
    v3 swing_ref;    // direction of the first ellipse radius (across the axis)
    f32 twist_min;   // radians about the axis; limited only when twist_min < twist_max
    f32 twist_max;
    f32 softness;    // 0 hard; above 0 the limit is approached exponentially
};
static_assert(sizeof(IkJointLimit) == 48, "IkJointLimit is 48 bytes");

// Descriptors of the engine's reflected type table, registered by the engine.
extern const EnumDesc IkLimitKind_enum;
REFLECT_DECLARE(IkJointLimit);
enum { IK_TYPE_COUNT = 1 };
extern const TypeDesc* const ik_type_list[IK_TYPE_COUNT];

struct IkChain {
    u32* joints;          // skeleton joint indices, root first, tip last
    IkJointLimit* limits; // one per chain joint; all IK_LIMIT_NONE after building
    v3* rest_dirs;        // unit direction to the next joint in the joint's bind space; the last repeats
    u32 count;            // at least 2
    f32 total_length;     // sum of the bind-pose segment lengths
};

enum IkPoleKind {
    IK_POLE_NONE = 0,
    IK_POLE_DIRECTION = 1,  // a direction in the root joint's frame
    IK_POLE_POINT = 2,      // a point in model space
};

// What ik_solve aims for; ik_settings_init sets every field to 0 but soft_reach 0.12 and weight 1.
struct IkSolveSettings {
    v3 target;  // model space
    u32 pole_kind;
    v3 pole;
    f32 soft_reach;     // fraction of the chain length approached softly; 0 hard
    f32 stretch;        // 0 to 1: share of a missing distance made up by stretching
    f32 stretch_start;  // ratio stretching: distance / length at which stretching starts
    f32 stretch_max;    // above 1 selects ratio stretching up to this factor
    f32 twist;          // extra roll about the root-to-tip axis, radians
    quat goal_rotation; // model-space rotation wanted for the tip
    f32 goal_rotation_weight;
    b32 align;          // roll about the target axis so that the tip's align_axis matches the goal's
    v3 align_axis;      // in the tip's frame
    f32 weight;         // 0 to 1: blend of the solved pose with the input
    f32 max_angle;      // largest turn of any joint from its input, radians; 0 or less: no cap
    v3 bend_axis;       // in the middle joint's frame; zero: the current bend plane
};

struct IkSolveResult {
    b32 reached;   // in reach and the tip within 0.004 × total_length of the target
    f32 distance;  // tip to target after solving
};

// Chains
b32 ik_chain_build(IkChain** out, Allocator* a, const ModelBlobAsset* model, u32 root, u32 tip);
b32 ik_chain_build_named(IkChain** out, Allocator* a, const ModelBlobAsset* model, const char* root_name,
                         const char* tip_name);
i32 ik_joint_index_by_name(const ModelBlobAsset* model, const char* name);  // -1 when absent
JointPose* ik_joint_model_transform(JointPose* out, const JointPose* poses, const ModelBlobAsset* model, u32 joint);
v3 ik_joint_bind_position(const JointBlobAsset* joints, u32 joint);
void ik_chain_model_poses(const JointPose* poses, const ModelBlobAsset* model, const IkChain* chain, JointPose* out);
void ik_chain_store_local(JointPose* poses, const ModelBlobAsset* model, const IkChain* chain, const JointPose* model_poses);

// Solver
IkSolveSettings* ik_settings_init(IkSolveSettings* s);
// True when it ran (the chain joints' poses are rewritten, or left as they are for weight 0 or a
// target on the root); false for missing arguments, a chain that is not three joints long or a
// degenerate bone or bend, leaving the poses untouched.
b32 ik_solve(JointPose* poses, const ModelBlobAsset* model, const IkChain* chain, const IkSolveSettings* settings,
             IkSolveResult* result);
v3 ik_pole_vector(u32 pole_kind, v3 pole, JointPose root_pose);
quat ik_rotation_about_axis(v3 axis, v3 from, v3 to);
void ik_rotate_poses(JointPose* model_poses, u32 first, u32 end, v3 pivot, quat q);
void ik_chain_aim(const IkChain* chain, JointPose* model_poses, v3 target);
void ik_limit_max_angle(JointPose* poses, const JointPose* input, const IkChain* chain, f32 max_angle);
void ik_blend_with_input(JointPose* poses, const JointPose* input, const IkChain* chain, f32 weight);
quat ik_shortest_arc(v3 from_unit, v3 to_unit);
quat ik_slerp_shortest(quat p, quat q, f32 a);

// Joint limits
quat ik_apply_joint_limit(const IkJointLimit* limit, quat rotation, v3 reference_dir);
v3 ik_limit_direction(const IkJointLimit* limit, v3 fallback_dir, v3 dir);
f32 ik_soft_limit(f32 value, f32 limit, f32 softness);
v3 ik_perpendicular(v3 unit);
