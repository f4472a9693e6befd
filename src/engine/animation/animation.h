// Animation: skeleton and clip records, clip sampling, animation layers with cross-fades and
// inertialization, update-rate level of detail, and skinning matrices.
//
// What a frame of one animated instance looks like:
//   animation_layer_ensure_buffers(layers, joint_count)   size the pose history (inertialization)
//   animation_update(layers, &params)                     advance fades and clip times, prune
//   animation_evaluate(layers, &pose)                     blend the entries into pose.joints
//   animation_poses_to_matrices(&pose, model)             skinning matrices for the renderer
//
// Rules for callers:
// - A layer set (EcsAnimationLayer) is touched by one thread at a time; different instances may be
//   updated, evaluated and skinned on different lanes at once. Clips and models are only read.
// - Clips and skeletons from cooked files are checked once at load with animation_clip_validate
//   and animation_skeleton_validate; every other function trusts them (array sizes that match the
//   counts, joint indices below the joint count, joint_order parents first). Arrays are read with
//   blob_ptr_get, whose type checks are fatal.
// - An AnimationState points at its clip; the clip must outlive the entry. A remap is owned by
//   whoever sets it and must cover remap.count instance joints.
// - Sampling and skinning take scratch memory from the calling thread's temporary arenas inside a
//   TempScope; results go only to the caller's arrays.
#pragma once
#include "engine/animation/animation_blob.h"
#include "lib/memory.h"
#include "lib/vec_math.h"

struct ModelBlobAsset;

// Local pose of one joint relative to its parent.
struct JointPose {
    v3 translation;
    quat rotation;
    f32 scale;  // uniform
};
static_assert(sizeof(JointPose) == 32, "JointPose is 32 bytes");

// Maps an instance's joints onto a clip's joints; owned by whoever sets AnimationState.remap.
struct AnimationRemap {
    i32* source_joint;    // per instance joint: the clip joint, or outside [0, clip joints) for none
    JointPose* defaults;  // per instance joint: the pose used when it takes no clip joint
    u32 count;            // instance joints covered
};

// One clip playing on an instance (an entry of a layer set).
struct AnimationState {
    AnimationBlobAsset* animation;
    f32 time;    // seconds, within [0, length]
    f32 speed;   // negative plays backwards
    f32 weight;  // blend weight
    b32 loop;
    AnimationRemap* remap;  // null for none
    u16 lod_shift;          // 0 when created; not used further
    u8 lod_skipped;         // 0 when created; not used further
    b32 lod_primed;         // 0 when created; not used further
};

// Joint masks are described for cooking and editing only; nothing here reads them.
struct JointMaskEntry {
    StringBlob joint;
    f32 weight;
    b32 recursive;
};
static_assert(sizeof(JointMaskEntry) == 16, "JointMaskEntry is 16 bytes");

struct JointMaskBlobAsset {
    BlobAssetHeader header;
    StringBlob name;
    f32 default_weight;
    BlobArray entries;  // JointMaskEntry
};
static_assert(sizeof(JointMaskBlobAsset) == 88 && alignof(JointMaskBlobAsset) == 8, "JointMaskBlobAsset is 88 bytes");
static_assert(offsetof(JointMaskBlobAsset, name) == 56 && offsetof(JointMaskBlobAsset, default_weight) == 64 &&
                  offsetof(JointMaskBlobAsset, entries) == 68,
              "JointMaskBlobAsset layout");

// Descriptors of the engine's reflected type table (the blob records' are declared in
// animation_blob.h); the engine registers the list with type_table_register (AnimationState is not
// portable: it holds native pointers).
REFLECT_DECLARE(JointPose);
REFLECT_DECLARE(AnimationState);
REFLECT_DECLARE(JointMaskEntry);
REFLECT_DECLARE(JointMaskBlobAsset);
enum { ANIMATION_TYPE_COUNT = 7 };
extern const TypeDesc* const animation_type_list[ANIMATION_TYPE_COUNT];

// ---------------------------------------------------------------------------------------------
// Load-time checks (the asset system runs them once per loaded blob once this area registered
// them with animation_register_asset_checks)

struct AssetSystem;
// Registers the clip check for "AnimationBlobAsset" (with the clip's reflection, so its arrays are
// walked even before the type table is finished) and the skeleton check for "ModelBlobAsset".
void animation_register_asset_checks(AssetSystem* system);

// True when the clip's counts, array sizes and element types agree, every array lies inside the
// blob (header.asset_size bytes from the clip's address) and every packed sample lies inside
// sample_bits; otherwise logs one line naming the fault and returns false.
b32 animation_clip_validate(const AnimationBlobAsset* clip);
// True when the model's skeleton arrays are well typed and inside the blob, joint_names has one
// NUL-terminated name per joint, every parent index is -1 or another joint, joint_order lists every
// joint once with each parent before its children, and every skin bind's joint exists; otherwise
// logs one line naming the fault and returns false. A model without joints passes.
b32 animation_skeleton_validate(const ModelBlobAsset* model);

// ---------------------------------------------------------------------------------------------
// Sampling

// The blend target of one evaluation. Poses added to it are pre-multiplied by their weight.
struct AnimationAccumulator {
    JointPose* poses;  // joint_count entries
    u32 joint_count;
    f32 total_weight;  // sum of the weights added so far
    b32 any;           // 0 until the first entry has been written
};

// Adds the entry's weighted pose into the accumulator (nothing for weight <= 0).
void animation_accumulate(AnimationAccumulator* acc, AnimationState* state);
// Writes the entry's weighted pose for joint_count instance joints, through state.remap when set.
void animation_sample_state(AnimationState* state, JointPose* out, u32 joint_count);
// Writes the weighted pose of the first min(clip joint_count, joint_count) clip joints at
// state.time; entries beyond are not written.
void animation_decode_clip(AnimationState* state, JointPose* out, u32 joint_count);

// ---------------------------------------------------------------------------------------------
// Level of detail of the update rate

// Band table shared by any number of instances.
struct AnimationLodBands {
    f32 thresholds[3];     // t0, t1, t2, each tested with greater-than, in this order
    u8 intervals[4];       // evaluate every n-th frame for metric > t0, > t1, > t2, otherwise
    u8 interval_no_metric; // interval when the metric is not above 0
    u8 interpolate_below;  // skipped frames report a fraction only when the interval is below this
};

struct AnimationLodResult {
    b32 evaluate;      // evaluate the pose this frame
    b32 interpolate;   // no evaluation; show the pose pair interpolated at fraction
    f32 fraction;      // lod_skipped / interval, set with interpolate
    b32 pose_changed;  // evaluate or interpolate is set
};

struct AnimationUpdateParams {
    f32 dt;                      // seconds since the last update
    f32 lod_metric;              // level-of-detail measure, 0 when unknown
    u32 frame;                   // frame counter for the phase
    AnimationLodBands* lod_bands;  // null: evaluate every frame
};

AnimationLodResult animation_lod_decide(const AnimationUpdateParams* params, u16 lod_shift, u8* lod_skipped);

// ---------------------------------------------------------------------------------------------
// Inertialization

// One offset decaying to zero: a5·τ⁵ + a4·τ⁴ + a3·τ³ + a2·τ² + vel·τ + x0 for τ < t1, 0 after.
struct InertializationCurve {
    f32 a5, a4, a3, a2;
    f32 vel;
    f32 x0;
    f32 t1;
};

enum { INERTIALIZATION_ROTATION = 0, INERTIALIZATION_POSITION = 1, INERTIALIZATION_SCALE = 2 };

// The three curves of one joint (rotation angle, position distance, scale), stored coefficient by
// coefficient: lane INERTIALIZATION_ROTATION, _POSITION and _SCALE of each row hold that curve's
// coefficient, lane 3 is 0, so one four-wide polynomial evaluates all three.
struct InertializationJoint {
    f32 a5[4], a4[4], a3[4], a2[4];
    f32 vel[4];
    f32 x0[4];
    f32 t1[4];
    v3 axis;  // rotation offset axis
    v3 dir;   // position offset direction
};

InertializationCurve inertialization_curve(f32 x, f32 v, f32 t_req);
f32 inertialization_curve_value(const InertializationCurve* c, f32 tau);
// Builds the joint's curves from the new pose T, the last shown pose L and the one before it P.
void inertialization_begin_joint(InertializationJoint* j, JointPose target, JointPose last, JointPose prev, f32 rate,
                                 f32 t_req);
InertializationCurve inertialization_joint_curve(const InertializationJoint* j, u32 which);
// Adds the joint's offsets at τ to the pose (rotation offset on the parent side).
void inertialization_apply_joint(const InertializationJoint* j, JointPose* pose, f32 tau);

// ---------------------------------------------------------------------------------------------
// Layers

enum AnimationTransition {
    ANIMATION_TRANSITION_SNAP = 0,
    ANIMATION_TRANSITION_CROSSFADE = 1,
    ANIMATION_TRANSITION_INERTIALIZE = 2,
};

// The animation runtime of one instance (the ECS component). Made by animation_layers_init,
// released by animation_layer_buffers_free.
struct EcsAnimationLayer {
    Allocator* allocator;  // pose history; frees every buffer of the record
    u32 capacity;          // entries allocated
    u32 count;             // active entries
    AnimationState* entries;
    Allocator* entry_allocator;  // grows the entry array
    u32 fade_index;              // entry being faded in
    f32 fade_duration;
    f32 fade_elapsed;
    b32 fading;
    u32 settled_index;  // entry whose fade-in finished last; exempt from decay and pruning
    JointPose* history_last;  // last evaluated output pose
    JointPose* history_prev;  // the output pose before it
    InertializationJoint* curves;
    u32 history_joint_count;   // joints the history holds, 0 when none
    u32 history_failed_count;  // joint count whose allocation failed last
    b32 history_primed;        // both history poses filled
    b32 inertialization_active;
    f32 inertialization_time;  // seconds since the offsets were taken
    f32 prev_dt;
    f32 dt;
    b32 inertialization_pending;  // the next evaluation takes new offsets
    f32 pending_blend;
    u16 lod_shift;   // frame phase of the level of detail
    u8 lod_skipped;  // updates skipped since the last evaluating one
    b32 lod_primed;  // the level-of-detail pose pair is filled
};

// 3×4 skinning matrix: the first three rows of a 4×4 matrix, row by row.
struct SkinMatrix {
    f32 m[12];
};

// What one evaluation or skinning pass works on; built by the caller.
struct AnimationPose {
    u32 joint_count;
    JointPose* joints;  // local poses (evaluation output, skinning input)
    SkinMatrix* skin_matrices;
    u32 skin_matrix_count;       // capacity of skin_matrices: at least joints + skin binds
    mat4* model_matrices;        // optional, one per joint
    JointPose* lod_prev_joints;  // optional level-of-detail pose pair
    JointPose* lod_next_joints;
    f32* bounds;  // optional: min x, y, z, max x, y, z in model space
};

EcsAnimationLayer* animation_layers_init(EcsAnimationLayer* layers, Allocator* a);
void animation_layer_buffers_free(EcsAnimationLayer* layers);
u32 animation_layer_count(const EcsAnimationLayer* layers);
// Starts a clip: a cross-fade adds an entry fading in over blend seconds; a snap or an
// inertialization replaces every entry (an inertialization with a primed history decays the old
// pose into the new clip over blend seconds from the next evaluation on).
void animation_layer(EcsAnimationLayer* layers, AnimationBlobAsset* clip, AnimationTransition kind, f32 blend, f32 speed,
                     b32 loop, f32 start_time);
void animation_layer_inertialize(EcsAnimationLayer* layers, AnimationBlobAsset* clip, f32 blend, f32 speed, b32 loop);
AnimationLodResult animation_update(EcsAnimationLayer* layers, const AnimationUpdateParams* params);
void animation_evaluate(EcsAnimationLayer* layers, AnimationPose* pose);
// Sizes the pose history for n joints; a count whose allocation failed is not retried until
// another count is asked for.
void animation_layer_ensure_buffers(EcsAnimationLayer* layers, u32 joint_count);

// ---------------------------------------------------------------------------------------------
// Skinning and bind poses

// Matrix of a pose: the rotation of q (terms scaled by s = 2/|q|, 0 for a zero q) times the
// uniform scale, with the translation in the fourth column.
mat4 animation_pose_matrix(v3 translation, quat rotation, f32 scale);
// Fills pose.skin_matrices (joints, then skin binds), and pose.model_matrices and pose.bounds when
// set. Too small a skinning array, or fewer pose joints than the model has, is fatal.
void animation_poses_to_matrices(AnimationPose* pose, const ModelBlobAsset* model);
// Writes the local bind pose of joints 0 to count − 1 (count must not exceed the model's joints).
void skeleton_joint_transforms(const ModelBlobAsset* model, JointPose* out, u32 count);
