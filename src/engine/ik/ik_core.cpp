/*
 * Solves two-bone inverse kinematics on a model's joint hierarchy. ik_chain_build (or
 * ik_chain_build_named) walks parent links from a tip joint up to a root joint and packs the joint
 * indices, per-joint limits and bind-space rest directions into one allocation. ik_solve reads
 * local poses, composes the chain's model-space poses, bends, aims and orients them, and writes
 * them back as local poses with ik_chain_store_local. It then applies the swing/twist joint
 * limits, an optional angle cap and a weight blend against the saved input. The joint-limit type
 * is also published through reflection descriptors.
 */
#include "engine/ik/ik_core.h"

#include <math.h>
#include <string.h>

#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Used as the angle when two rotations sum to zero in ik_limit_max_angle.
static const f32 kIkPi = 3.1415927f;
static const f32 kHalfTurnW = -4.371139e-8f;  // single-precision cosine of a quarter turn

// A NaN input comes out as 0, since fmaxf returns the non-NaN operand, so in ik_solve a NaN weight
// takes the early return.
static f32 clamp01(f32 x) { return fminf(fmaxf(x, 0.0f), 1.0f); }
static f32 clampf(f32 x, f32 lo, f32 hi) { return fminf(fmaxf(x, lo), hi); }

// Finds the joint array through the blob's checked accessor, which takes the type name and element
// size and returns the element count in count.
static const JointBlobAsset* model_joints(const ModelBlobAsset* model, u32* count) {
    return (const JointBlobAsset*)blob_ptr_get(&model->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, count);
}

// The armature transform heads every joint branch: ik_joint_model_transform starts from it, and
// ik_chain_store_local uses it as the parent of a chain root that has no parent.
static JointPose armature_pose(const ModelBlobAsset* model) {
    JointPose p;
    p.translation = model->armature_translation;
    p.rotation = model->armature_rotation;
    p.scale = model->armature_scale;
    return p;
}

// Parent model pose composed with a child's local pose.
static JointPose pose_compose(const JointPose* P, const JointPose* Q) {
    // Scale is a single factor, so the child translation is rotated by the normalized parent
    // rotation and then scaled; the rotations multiply without normalizing.
    JointPose r;
    v3 t = quat_rotate(quat_normalize_or_zero(P->rotation), Q->translation);
    r.translation = v3_add(P->translation, v3_scale(t, P->scale));
    r.rotation = quat_mul(P->rotation, Q->rotation);
    r.scale = P->scale * Q->scale;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Chains

v3 ik_joint_bind_position(const JointBlobAsset* joints, u32 joint) {
    // The inverse-bind matrix maps model space into the joint's bind space, so its inverse holds
    // the joint's bind position in model space in elements 12..14.
    mat4 bind = mat4_inverse(&joints[joint].inverse_bind_matrix);
    return v3{bind.m[12], bind.m[13], bind.m[14]};
}

// Fails (0) on null arguments, out-of-range indices, a tip not strictly below root, or a
// zero-length bind segment; on success *out gets joints[0] = root through joints[count-1] = tip.
b32 ik_chain_build(IkChain** out, Allocator* a, const ModelBlobAsset* model, u32 root, u32 tip) {
    if (!out || !a || !model) return 0;
    u32 n = model->joints.size / MODEL_JOINT_BLOB_SIZE;
    // Unlike model_joints, the array is found by adding the blob's offset to the blob field's own
    // address, with no type check.
    const JointBlobAsset* joints = (const JointBlobAsset*)((const u8*)&model->joints + model->joints.offset);
    if (root >= n || tip >= n) {
        LOG_ERROR("ik", "ik_chain_build: joint index out of range (% -> %, % joints)", fa_u32(root), fa_u32(tip), fa_u32(n));
        return 0;
    }
    u32 steps = 0;
    u32 cur = tip;
    // A root equal to the tip counts as unclosed, so every chain has at least two joints, which
    // the rest_dirs copy at the end needs.
    b32 closed = root != tip;
    while (closed && cur != root) {
        i32 p = joints[cur].parent_index;
        // A negative or out-of-range parent ends the walk, and the step bound stops a cycle in
        // parent links from looping forever.
        if (p < 0 || (u32)p >= n || steps >= n) {
            closed = 0;
            break;
        }
        cur = (u32)p;
        steps += 1;
    }
    if (!closed) {
        LOG_ERROR("ik", "ik_chain_build: joint % is not below joint % — chain cannot be closed", fa_u32(tip), fa_u32(root));
        return 0;
    }
    // steps counts parent hops, so a root, mid, tip chain takes 2 steps and gets count 3, the only
    // size ik_solve accepts.
    u32 count = steps + 1;
    // One block holds the header followed by the limits, rest directions and joint indices, each
    // section starting on a 16-byte boundary; the single allocation owns all of them.
    u64 limits_at = align_up(sizeof(IkChain), 16);
    u64 dirs_at = align_up(limits_at + (u64)count * sizeof(IkJointLimit), 16);
    u64 joints_at = align_up(dirs_at + (u64)count * sizeof(v3), 16);
    u64 bytes = joints_at + (u64)count * sizeof(u32);
    u8* block = (u8*)allocator_alloc(a, bytes, 16, 1);
    if (!block) return 0;
    // Zeroing gives total_length its starting value for the sum below and leaves every limit
    // all-zero until a caller sets it.
    memset(block, 0, bytes);
    IkChain* chain = (IkChain*)block;
    chain->limits = (IkJointLimit*)(block + limits_at);
    chain->rest_dirs = (v3*)(block + dirs_at);
    chain->joints = (u32*)(block + joints_at);
    chain->count = count;
    cur = tip;
    // Filled from the tip end back, so indices run root first; the parent is read only while i >
    // 0, never past the root.
    for (u32 i = count; i-- > 0;) {
        chain->joints[i] = cur;
        if (i > 0) cur = (u32)joints[cur].parent_index;
    }
    for (u32 i = 0; i + 1 < count; ++i) {
        v3 d = v3_sub(ik_joint_bind_position(joints, chain->joints[i + 1]), ik_joint_bind_position(joints, chain->joints[i]));
        f32 len = v3_length(d);
        // The negated test also rejects a NaN length.
        if (!(len > 1e-6f)) {
            LOG_ERROR("ik", "ik_chain_build: zero-length segment at chain index %", fa_u32(i));
            return 0;
        }
        // total_length is the bind-pose length that scales the reached test in ik_solve.
        chain->total_length += len;
    }
    // Each rest direction is the child's bind position taken into the parent joint's bind space by
    // its inverse-bind matrix, normalized, or +Z when it lands on the joint.
    for (u32 i = 0; i + 1 < count; ++i) {
        v3 child = ik_joint_bind_position(joints, chain->joints[i + 1]);
        v3 d = mat4_transform_point(&joints[chain->joints[i]].inverse_bind_matrix, child);
        f32 len_sq = v3_length_sq(d);
        chain->rest_dirs[i] = len_sq >= 1e-12f ? v3_scale(d, 1.0f / sqrtf(len_sq)) : v3{0.0f, 0.0f, 1.0f};
    }
    // The tip has no child, so it reuses its parent's rest direction; this is the reference
    // direction ik_apply_joint_limit rotates for the tip.
    chain->rest_dirs[count - 1] = chain->rest_dirs[count - 2];
    *out = chain;
    return 1;
}

// Linear search returning the first joint whose name matches exactly, or -1 when the model, the
// name or a match is missing.
i32 ik_joint_index_by_name(const ModelBlobAsset* model, const char* name) {
    if (!model || !name) return -1;
    u32 count;
    const StringBlob* names = (const StringBlob*)blob_ptr_get(&model->joint_names, "StringBlob", 8, &count);
    for (u32 i = 0; i < count; ++i) {
        // Each string's offset is relative to its own entry; an entry of length zero compares as
        // the empty string.
        const char* text = names[i].len ? (const char*)&names[i] + names[i].offset : "";
        if (strcmp(text, name) == 0) return (i32)i;
    }
    return -1;
}

b32 ik_chain_build_named(IkChain** out, Allocator* a, const ModelBlobAsset* model, const char* root_name,
                         const char* tip_name) {
    i32 root = ik_joint_index_by_name(model, root_name);
    i32 tip = ik_joint_index_by_name(model, tip_name);
    if (root < 0 || tip < 0) {
        LOG_ERROR("ik", "ik_chain_build_named: joint name not in the model (% -> %)", fa_cstr(root_name ? root_name : "(null)"),
                  fa_cstr(tip_name ? tip_name : "(null)"));
        return 0;
    }
    return ik_chain_build(out, a, model, (u32)root, (u32)tip);
}

// Composes local poses from the armature down to joint, giving the joint's model-space pose; joint
// must be below the joint count.
JointPose* ik_joint_model_transform(JointPose* out, const JointPose* poses, const ModelBlobAsset* model, u32 joint) {
    u32 n;
    const JointBlobAsset* joints = model_joints(model, &n);
    KX_ASSERT(joint < n);
    // The branch from j up to its root, bounded by the joint count.
    TempScope scope;
    // The path lives in thread scratch memory released by temp_end before returning, so nothing
    // outlives the call.
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator scratch;
    allocator_from_arena(&scratch, scope.arena);
    u32* path = (u32*)allocator_alloc(&scratch, (u64)n * sizeof(u32), 16, 0);
    u32 depth = 0;
    u32 cur = joint;
    for (;;) {
        path[depth++] = cur;
        i32 p = joints[cur].parent_index;
        // The walk stops at a missing parent or after n entries, so a cycle cannot overrun the
        // n-slot path.
        if (p < 0 || (u32)p >= n || depth >= n) break;
        cur = (u32)p;
    }
    JointPose m = armature_pose(model);
    while (depth-- > 0) m = pose_compose(&m, &poses[path[depth]]);
    temp_end(&scope);
    *out = m;
    return out;
}

void ik_chain_model_poses(const JointPose* poses, const ModelBlobAsset* model, const IkChain* chain, JointPose* out) {
    // Only the root needs the full walk; ik_chain_build makes each later chain joint the direct
    // child of the one before, so one composition per joint follows.
    ik_joint_model_transform(&out[0], poses, model, chain->joints[0]);
    for (u32 i = 1; i < chain->count; ++i) out[i] = pose_compose(&out[i - 1], &poses[chain->joints[i]]);
}

// Inverse of ik_chain_model_poses: turns the model-space poses M back into local poses, taking the
// chain root's parent pose (or the armature) as the first parent and each M[i] as the next.
void ik_chain_store_local(JointPose* poses, const ModelBlobAsset* model, const IkChain* chain, const JointPose* M) {
    u32 n;
    const JointBlobAsset* joints = model_joints(model, &n);
    i32 parent = joints[chain->joints[0]].parent_index;
    JointPose P;
    if (parent >= 0 && (u32)parent < n) {
        ik_joint_model_transform(&P, poses, model, (u32)parent);
    } else {
        P = armature_pose(model);
    }
    for (u32 i = 0; i < chain->count; ++i) {
        // A parent scale at or near zero gives a factor of 0, so the local translation and scale
        // collapse to zero instead of becoming infinite.
        f32 inv = fabsf(P.scale) > 1e-20f ? 1.0f / P.scale : 0.0f;
        JointPose local;
        // The conjugate stands in for the inverse rotation, which holds for unit parent rotations.
        v3 d = quat_rotate(quat_conj(quat_normalize_or_zero(P.rotation)), v3_sub(M[i].translation, P.translation));
        local.translation = v3_scale(d, inv);
        local.rotation = quat_mul(quat_conj(P.rotation), M[i].rotation);
        local.scale = M[i].scale * inv;
        poses[chain->joints[i]] = local;
        P = M[i];
    }
}

// ---------------------------------------------------------------------------------------------
// Solver

IkSolveSettings* ik_settings_init(IkSolveSettings* s) {
    // Every setting starts at zero except soft_reach 0.12 and weight 1, so by default the solver
    // applies full weight and soft reach with no stretch, twist, align, goal rotation or angle
    // cap.
    memset(s, 0, sizeof(*s));
    s->soft_reach = 0.12f;
    s->weight = 1.0f;
    return s;
}

// Returns the pole as a model-space vector from the chain root: a direction is rotated by the
// root's rotation, any other kind is a point turned into its offset from the root; a zero pole
// gives zero, which the solver skips.
v3 ik_pole_vector(u32 pole_kind, v3 pole, JointPose root_pose) {
    if (pole_kind == IK_POLE_NONE || v3_length_sq(pole) < 1e-12f) return v3{0.0f, 0.0f, 0.0f};
    if (pole_kind == IK_POLE_DIRECTION) return quat_rotate(quat_normalize_or_zero(root_pose.rotation), pole);
    return v3_sub(pole, root_pose.translation);
}

// Signed angle from from to to about axis, from atan2 of the triple product and the dot product;
// callers pass a unit axis and vectors already projected across it. Zero-length inputs or an angle
// below 1e-7 give identity.
quat ik_rotation_about_axis(v3 axis, v3 from, v3 to) {
    f32 ff = v3_length_sq(from), tt = v3_length_sq(to);
    if (ff < 1e-12f || tt < 1e-12f) return quat_identity();
    v3 f = v3_scale(from, 1.0f / sqrtf(ff));
    v3 t = v3_scale(to, 1.0f / sqrtf(tt));
    f32 angle = atan2f(v3_dot(axis, v3_cross(f, t)), v3_dot(f, t));
    if (fabsf(angle) < 1e-7f) return quat_identity();
    v3 n = v3_normalize_or_zero(axis);
    f32 s = sinf(angle * 0.5f);
    return quat{n.x * s, n.y * s, n.z * s, cosf(angle * 0.5f)};
}

void ik_rotate_poses(JointPose* M, u32 first, u32 end, v3 pivot, quat q) {
    // Positions rotate by the normalized quaternion about pivot, while rotations are premultiplied
    // by q itself and renormalized; the range is [first, end).
    quat qn = quat_normalize_or_zero(q);
    for (u32 i = first; i < end; ++i) {
        M[i].translation = v3_add(pivot, quat_rotate(qn, v3_sub(M[i].translation, pivot)));
        M[i].rotation = quat_normalize_or_identity(quat_mul(q, M[i].rotation));
    }
}

// Rotation taking unit f onto unit t through the half-way quaternion (f × t, 1 + f·t), normalized;
// e.g. f = X, t = Y gives (0, 0, 1, 1) normalized, 90 degrees about Z.
quat ik_shortest_arc(v3 f, v3 t) {
    f32 k = v3_dot(f, t);
    if (k >= 1.0f) return quat_identity();
    // For nearly opposite vectors the cross product vanishes, so the half turn takes an axis
    // perpendicular to f: X × f, or Y × f when f lies close to X.
    if (k > -0.999999f) {
        v3 c = v3_cross(f, t);
        return quat_normalize_or_identity(quat{c.x, c.y, c.z, 1.0f + k});
    }
    v3 axis = f.y * f.y + f.z * f.z >= 1e-6f ? v3{0.0f, -f.z, f.y} : v3{f.z, 0.0f, -f.x};
    axis = v3_normalize_or_zero(axis);
    return quat{axis.x, axis.y, axis.z, kHalfTurnW};
}

// Spherical interpolation from p (a = 0) to q (a = 1), with p negated when needed so the path is
// the short one; equal or opposite quaternions (|d| reaching 1) return p.
quat ik_slerp_shortest(quat p, quat q, f32 a) {
    f32 d = quat_dot(p, q);
    if (fabsf(d) >= 1.0f) return p;
    quat pp = d >= 0.0f ? p : quat_neg(p);
    f32 s = sqrtf(1.0f - d * d);
    // s is the sine of the angle between them; below 0.001 the division is unstable, so a plain
    // linear blend is used and its result is not normalized here.
    if (s >= 0.001f) {
        f32 theta = acosf(fabsf(d));
        f32 sp = sinf((1.0f - a) * theta), sq = sinf(a * theta);
        return quat{(sp * pp.x + sq * q.x) / s, (sp * pp.y + sq * q.y) / s, (sp * pp.z + sq * q.z) / s,
                    (sp * pp.w + sq * q.w) / s};
    }
    f32 wp = 1.0f - a;
    return quat{wp * pp.x + a * q.x, wp * pp.y + a * q.y, wp * pp.z + a * q.z, wp * pp.w + a * q.w};
}

// Rotates the whole chain about its root so the root-to-tip direction points at target; lengths
// and bend are kept, and a tip or target on the root does nothing.
void ik_chain_aim(const IkChain* chain, JointPose* M, v3 target) {
    v3 r = M[0].translation;
    v3 f = v3_sub(M[chain->count - 1].translation, r);
    v3 t = v3_sub(target, r);
    f32 ff = v3_length_sq(f), tt = v3_length_sq(t);
    if (ff < 1e-12f || tt < 1e-12f) return;
    ik_rotate_poses(M, 0, chain->count, r, ik_shortest_arc(v3_scale(f, 1.0f / sqrtf(ff)), v3_scale(t, 1.0f / sqrtf(tt))));
}

// Caps the largest joint rotation change: poses holds solved local poses indexed by joint, input
// the chain's original local poses; x of zero, below zero or NaN disables the cap.
void ik_limit_max_angle(JointPose* poses, const JointPose* input, const IkChain* chain, f32 x) {
    if (!(x > 0.0f)) return;
    f32 largest = 0.0f;
    for (u32 i = 0; i < chain->count; ++i) {
        quat p = poses[chain->joints[i]].rotation;
        quat q = input[i].rotation;
        if (quat_dot(p, q) < 0.0f) p = quat_neg(p);
        // With p flipped to q's hemisphere, |q − p| and |q + p| are 2 sin and 2 cos of a quarter
        // of the rotation angle between them, so 4 atan2 recovers that angle; e.g. a 90-degree
        // change gives 90 degrees.
        f32 minus = quat_length(quat{q.x - p.x, q.y - p.y, q.z - p.z, q.w - p.w});
        f32 plus = quat_length(quat{q.x + p.x, q.y + p.y, q.z + p.z, q.w + p.w});
        f32 angle = plus > 0.0f ? 4.0f * atan2f(minus, plus) : kIkPi;
        largest = fmaxf(largest, angle);
    }
    if (!(x < largest && largest >= 1e-6f)) return;
    // Every joint moves the same fraction back towards its input, and slerp scales each angle
    // linearly, so the largest change ends exactly at x; e.g. largest 1.0 and x 0.5 give a = 0.5.
    f32 a = x / largest;
    for (u32 i = 0; i < chain->count; ++i) {
        JointPose* p = &poses[chain->joints[i]];
        p->rotation = quat_normalize_or_identity(ik_slerp_shortest(input[i].rotation, p->rotation, a));
    }
}

// Interpolates each chain joint from its input pose to its solved pose by weight clamped to [0,
// 1]; a weight of 1 or more keeps the solved pose.
void ik_blend_with_input(JointPose* poses, const JointPose* input, const IkChain* chain, f32 weight) {
    if (weight >= 1.0f) return;
    f32 a = clamp01(weight);
    for (u32 i = 0; i < chain->count; ++i) {
        JointPose* p = &poses[chain->joints[i]];
        const JointPose* in = &input[i];
        p->translation = v3{fmaf(a, p->translation.x - in->translation.x, in->translation.x),
                            fmaf(a, p->translation.y - in->translation.y, in->translation.y),
                            fmaf(a, p->translation.z - in->translation.z, in->translation.z)};
        p->rotation = ik_slerp_shortest(in->rotation, p->rotation, a);
        p->scale = in->scale + (p->scale - in->scale) * a;
    }
}

// angle is in radians about an axis that must already be unit length.
static quat axis_angle(v3 unit_axis, f32 angle) {
    f32 s = sinf(angle * 0.5f);
    return quat{unit_axis.x * s, unit_axis.y * s, unit_axis.z * s, cosf(angle * 0.5f)};
}

// Applies the chain's limits to its three local rotations; true when any rotation changed.
static b32 ik_apply_chain_limits(JointPose* poses, const IkChain* chain) {
    // Only the first three chain joints are visited, matching the three-joint chains ik_solve
    // accepts; a rotation counts as changed when its dot with the limited one drops below 0.999999
    // in magnitude.
    b32 changed = 0;
    for (u32 i = 0; i < 3; ++i) {
        quat* r = &poses[chain->joints[i]].rotation;
        quat limited = ik_apply_joint_limit(&chain->limits[i], *r, chain->rest_dirs[i]);
        if (fabsf(quat_dot(*r, limited)) < 0.999999f) changed = 1;
        *r = limited;
    }
    return changed;
}

// Returns 0 for null arguments, a chain that is not exactly three joints, or zero-length segments;
// otherwise 1, with result holding the tip's final distance from the target and whether it reached
// it.
b32 ik_solve(JointPose* poses, const ModelBlobAsset* model, const IkChain* chain, const IkSolveSettings* st,
             IkSolveResult* result) {
    if (result) *result = IkSolveResult{0, 0.0f};
    if (!poses || !model || !chain || !st || chain->count != 3) return 0;
    JointPose M[3];
    f32 w = clamp01(st->weight);
    // A zero or NaN weight leaves poses untouched and only reports the current distance.
    if (!(w > 0.0f)) {
        if (result) {
            ik_chain_model_poses(poses, model, chain, M);
            result->distance = v3_length(v3_sub(M[2].translation, st->target));
        }
        return 1;
    }
    JointPose I[3];
    for (u32 i = 0; i < 3; ++i) I[i] = poses[chain->joints[i]];
    ik_chain_model_poses(poses, model, chain, M);
    v3 root = M[0].translation, mid = M[1].translation, tip = M[2].translation;
    JointPose R0 = M[0];
    v3 target = st->target;

    f32 u = v3_length(v3_sub(mid, root)), v = v3_length(v3_sub(tip, mid));
    if (u < 1e-6f || v < 1e-6f) return 0;
    f32 D = v3_length(v3_sub(target, root));
    // A target on the root returns success without touching poses, leaving result at zero distance
    // and not reached.
    if (D < 1e-6f) return 1;
    f32 L = u + v;
    b32 reachable = D <= L;

    // Stretch: ratio stretching when stretch_max > 1, else fractional stretching out of reach.
    f32 f = 1.0f;
    b32 stretched = 0;
    // Ratio stretching, e.g. stretch_start 1, stretch_max 1.5 and D/L 1.25 give s = 0.5 × 0.5 =
    // 0.25 and f = 1.25; a span at or below zero disables it.
    if (st->stretch_max > 1.0f && L > 1e-6f) {
        f32 span = st->stretch_max - st->stretch_start;
        if (span > 1e-6f) {
            f32 s = clamp01((D / L - st->stretch_start) / span) * (st->stretch_max - 1.0f);
            if (s > 1e-6f && u * u > 1e-12f && v * v > 1e-12f) {
                f = 1.0f + s;
                stretched = 1;
            }
        }
    } else if (!reachable) {
        f32 a = clamp01(st->stretch);
        if (a > 0.0f && u * u > 1e-12f && v * v > 1e-12f) {
            // f = 1 + a(D/L − 1): a = 1 makes the chain exactly reach; a = 0.5 with D = 1.2L gives
            // f = 1.1.
            f = D * (a / L) - a + 1.0f;
            stretched = 1;
        }
    }
    if (stretched) {
        // Both segments scale about the root along their current directions, and reachability is
        // rechecked with a small tolerance against the stretched length.
        v3 new_mid = v3_add(root, v3_scale(v3_sub(mid, root), f));
        v3 new_tip = v3_add(new_mid, v3_scale(v3_sub(tip, mid), f));
        M[1].translation = new_mid;
        M[2].translation = new_tip;
        mid = new_mid;
        tip = new_tip;
        u *= f;
        v *= f;
        L *= f;
        reachable = D <= L + 1e-4f;
    }

    // Reach: the distance the chain spans, softened towards full extension.
    f32 e = fminf(D, L);
    // Past the knee the reach follows an exponential curve that approaches L but never reaches it;
    // e.g. soft_reach 0.12, L 1 and D 1 give knee 0.88 and e ≈ 0.956.
    if (st->soft_reach > 0.0f && L > 0.0f) {
        f32 knee = (1.0f - clamp01(st->soft_reach)) * L;
        f32 range = L - knee;
        if (range > 1e-6f && D > knee) e = knee + range * (1.0f - expf((D - knee) / (knee - L)));
    }
    // The span is kept strictly between |u − v| and L so the triangle exists and the cosine stays
    // inside acos's domain.
    f32 e2 = fminf(fmaxf(fabsf(u - v) + 1e-5f, e), L - 1e-5f);
    // Law of cosines gives the wanted interior angle at mid; e.g. u = v = e2 = 1 gives cosine 0.5,
    // 60 degrees.
    f32 phi = acosf(clampf((u * u + v * v - e2 * e2) / (2.0f * u * v), -1.0f, 1.0f));

    v3 a = v3_sub(root, mid), b = v3_sub(tip, mid);
    f32 aa = v3_length_sq(a), bb = v3_length_sq(b);
    if (aa < 1e-12f || bb < 1e-12f) return 0;
    f32 phi0 = acosf(clampf(v3_dot(v3_scale(a, 1.0f / sqrtf(aa)), v3_scale(b, 1.0f / sqrtf(bb))), -1.0f, 1.0f));

    b32 has_bend_axis = v3_length_sq(st->bend_axis) > 1e-12f;
    // The bend axis is either the configured axis in the mid joint's model frame or the normal of
    // the current bend plane; the two fallbacks are vectors perpendicular to a for a straight
    // chain.
    v3 n = has_bend_axis ? quat_rotate(quat_normalize_or_zero(M[1].rotation), st->bend_axis) : v3_cross(a, b);
    if (v3_length_sq(n) < 1e-10f) n = v3{a.y, -a.x, 0.0f};
    if (v3_length_sq(n) < 1e-10f) n = v3{-a.z, 0.0f, a.x};
    if (v3_length_sq(n) < 1e-10f) return 0;
    n = v3_normalize_or_zero(n);
    // With a configured axis the current bend may lie on either side of it, so phi0 is signed by
    // that side before the rotation by phi − phi0 about n.
    if (has_bend_axis && v3_dot(v3_cross(v3_sub(mid, root), n), v3_sub(tip, mid)) < 0.0f) phi0 = -phi0;

    // Only mid and tip turn, about mid, setting the interior angle to phi; aiming afterwards
    // swings the whole chain so the tip heads for the target.
    ik_rotate_poses(M, 1, 3, mid, axis_angle(n, phi - phi0));
    ik_chain_aim(chain, M, target);

    // Turns the chain about the root-to-tip line so the mid joint's offset from that line points
    // the same way as the pole's; a straight chain or a pole on the line skips it.
    if (st->pole_kind != IK_POLE_NONE) {
        root = M[0].translation;
        v3 d = v3_normalize_or_zero(v3_sub(M[2].translation, root));
        v3 rm = v3_sub(M[1].translation, root);
        v3 bend = v3_sub(rm, v3_scale(d, v3_dot(rm, d)));
        v3 P = ik_pole_vector(st->pole_kind, st->pole, R0);
        v3 pp = v3_sub(P, v3_scale(d, v3_dot(P, d)));
        if (v3_length_sq(bend) > 1e-10f && v3_length_sq(pp) > 1e-10f) {
            ik_rotate_poses(M, 0, 3, root, ik_rotation_about_axis(d, bend, pp));
        }
    }

    root = M[0].translation;
    v3 root_tip = v3_sub(M[2].translation, root);
    // twist is an extra turn, in radians, about the root-to-tip line.
    if (fabsf(st->twist) > 1e-6f && v3_length_sq(root_tip) > 1e-10f) {
        ik_rotate_poses(M, 0, 3, root, axis_angle(v3_normalize_or_zero(root_tip), st->twist));
    }

    v3 to_target = v3_sub(target, root);
    // Rolls the chain about the root-to-target line until the tip's align_axis, projected across
    // that line, matches the same axis under goal_rotation.
    if (st->align && v3_length_sq(st->align_axis) > 1e-12f && v3_length_sq(to_target) > 1e-10f) {
        v3 t = v3_normalize_or_zero(to_target);
        v3 c = quat_rotate(quat_normalize_or_zero(M[2].rotation), st->align_axis);
        v3 g = quat_rotate(quat_normalize_or_zero(st->goal_rotation), st->align_axis);
        v3 cp = v3_sub(c, v3_scale(t, v3_dot(c, t)));
        v3 gp = v3_sub(g, v3_scale(t, v3_dot(g, t)));
        if (v3_length_sq(cp) > 1e-10f && v3_length_sq(gp) > 1e-10f) {
            cp = v3_normalize_or_zero(cp);
            gp = v3_normalize_or_zero(gp);
            if (v3_dot(cp, gp) < 0.999999f) ik_rotate_poses(M, 0, 3, root, ik_rotation_about_axis(t, cp, gp));
        }
    }

    f32 k = clamp01(st->goal_rotation_weight);
    // Blends only the tip's model rotation towards goal_rotation; k of 1 takes the goal exactly.
    if (k > 0.0f) M[2].rotation = quat_normalize_or_identity(ik_slerp_shortest(M[2].rotation, st->goal_rotation, k));

    ik_chain_store_local(poses, model, chain, M);
    // Limits may swing the tip off target, so a changed result is re-aimed, stored and limited
    // once more; the second pass is not rechecked.
    if (ik_apply_chain_limits(poses, chain)) {
        ik_chain_model_poses(poses, model, chain, M);
        ik_chain_aim(chain, M, target);
        ik_chain_store_local(poses, model, chain, M);
        ik_apply_chain_limits(poses, chain);
    }
    ik_limit_max_angle(poses, I, chain, st->max_angle);
    if (w < 1.0f) ik_blend_with_input(poses, I, chain, w);

    if (result) {
        ik_chain_model_poses(poses, model, chain, M);
        result->distance = v3_length(v3_sub(M[2].translation, target));
        // Reached needs the target within the (stretched) span and a tip within 0.4% of the bind
        // length; e.g. total_length 1 needs a distance under 0.004, which the default soft reach
        // misses for a target at full extension.
        result->reached = reachable && result->distance < 0.004f * chain->total_length;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Joint limits

f32 ik_soft_limit(f32 x, f32 limit, f32 softness) {
    // Same curve as the solver's soft reach: values up to the knee pass through, larger ones
    // approach limit; e.g. limit 1, softness 0.5 and x 1 give 0.5 + 0.5(1 − e⁻¹) ≈ 0.816. Without
    // softness or a positive limit it is a hard minimum.
    if (softness > 0.0f && limit > 0.0f) {
        f32 knee = (1.0f - clamp01(softness)) * limit;
        f32 range = limit - knee;
        if (range > 1e-6f && x > knee) return knee + range * (1.0f - expf((x - knee) / (knee - limit)));
    }
    return fminf(x, limit);
}

// A unit vector across v (taken as unit), projected from X, or from Y when v lies near X; +Z if
// the projection vanishes.
v3 ik_perpendicular(v3 v) {
    v3 e = fabsf(v.x) < 0.9f ? v3{1.0f, 0.0f, 0.0f} : v3{0.0f, 1.0f, 0.0f};
    v3 p = v3_sub(e, v3_scale(v, v3_dot(v, e)));
    f32 pp = v3_length_sq(p);
    return pp >= 1e-12f ? v3_scale(p, 1.0f / sqrtf(pp)) : v3{0.0f, 0.0f, 1.0f};
}

// Limits a direction in the joint's frame by its angle from limit->axis, keeping its length; ref
// supplies the side to use when dir lies on the axis. Zero directions pass through.
v3 ik_limit_direction(const IkJointLimit* limit, v3 ref, v3 dir) {
    if (!limit || limit->kind == IK_LIMIT_NONE) return dir;
    f32 e = v3_length(dir);
    if (e < 1e-9f) return dir;
    v3 u = v3_scale(dir, 1.0f / e);
    v3 a = v3_normalize_or_zero(limit->axis);
    f32 m = v3_dot(u, a);

    // The direction across the axis used to rebuild a limited direction.
    v3 p = v3_sub(u, v3_scale(a, m));
    // When dir lies on the axis its side is taken from ref, then from any perpendicular.
    if (v3_length_sq(p) < 1e-12f) p = v3_sub(ref, v3_scale(a, v3_dot(ref, a)));
    if (v3_length_sq(p) < 1e-12f) p = ik_perpendicular(a);
    p = v3_normalize_or_zero(p);

    // A hinge drops the component along the axis entirely, putting the direction in the plane
    // across the axis.
    if (limit->kind == IK_LIMIT_HINGE) return v3_scale(p, e);

    f32 h = limit->swing_max;
    // With a second radius the cone is elliptical: E and G are the direction's components along
    // swing_ref and axis × swing_ref, and h becomes the ellipse radius at that heading, so along
    // swing_ref it is swing_max and across it swing_max_y.
    if (limit->swing_max_y > 0.0f) {
        v3 r = limit->swing_ref;
        if (v3_length_sq(r) < 1e-12f) r = ik_perpendicular(a);
        r = v3_sub(r, v3_scale(a, v3_dot(r, a)));
        if (v3_length_sq(r) < 1e-12f) r = ik_perpendicular(a);
        r = v3_scale(r, 1.0f / v3_length(r));
        v3 q = v3_sub(u, v3_scale(a, m));
        f32 E = v3_dot(q, r);
        f32 G = v3_dot(q, v3_cross(a, r));
        f32 H = sqrtf(E * E + G * G);
        if (H > 1e-9f) {
            f32 e1 = E / (fmaxf(limit->swing_max, 1e-6f) * H);
            f32 g1 = G / (fmaxf(limit->swing_max_y, 1e-6f) * H);
            h = 1.0f / sqrtf(e1 * e1 + g1 * g1);
        }
    }
    f32 c;
    // Softness compresses angles past the knee, so directions between the knee and h also move
    // inward; a hard limit passes anything within h unchanged.
    if (limit->softness > 0.0f) {
        f32 angle = acosf(clampf(m, -1.0f, 1.0f));
        c = ik_soft_limit(angle, h, limit->softness);
        if (!(angle > c + 1e-7f)) return dir;
    } else {
        if (m >= cosf(h)) return dir;
        c = h;
    }
    // The limited direction sits at angle c from the axis on the same side as the input.
    v3 limited = v3_normalize_or_zero(v3_add(v3_scale(a, cosf(c)), v3_scale(p, sinf(c))));
    return v3_scale(limited, e);
}

// Splits q into swing and twist about limit->axis (q = swing × twist), limits each, and
// recombines; q is returned unchanged when nothing is limited or the axis is near zero.
quat ik_apply_joint_limit(const IkJointLimit* limit, quat q, v3 ref) {
    if (!limit || limit->kind == IK_LIMIT_NONE || v3_length_sq(limit->axis) < 1e-12f) return q;
    v3 n = v3_scale(limit->axis, 1.0f / v3_length(limit->axis));
    f32 along = q.x * n.x + q.y * n.y + q.z * n.z;
    // The twist keeps only q's vector part along the axis; when that and w both vanish, as for a
    // half-turn swing, the twist is identity.
    quat tw = {n.x * along, n.y * along, n.z * along, q.w};
    tw = quat_dot(tw, tw) >= 1e-12f ? quat_normalize_or_identity(tw) : quat_identity();
    quat sw = quat_mul(q, quat_conj(tw));
    b32 changed = 0;

    if (limit->twist_min < limit->twist_max) {
        f32 theta = 2.0f * atan2f(v3_dot(n, v3{tw.x, tw.y, tw.z}), tw.w);
        // Positive twist is compared with twist_max and negative with −twist_min, so soft limiting
        // of negative twist happens only when twist_min is below zero.
        f32 L = theta >= 0.0f ? limit->twist_max : -limit->twist_min;
        f32 limited;
        if (limit->softness > 0.0f && L > 0.0f) {
            limited = ik_soft_limit(fabsf(theta), L, limit->softness);
            if (theta < 0.0f) limited = -limited;
        } else {
            limited = clampf(theta, limit->twist_min, limit->twist_max);
        }
        if (fabsf(limited - theta) > 1e-6f) {
            tw = axis_angle(n, limited);
            changed = 1;
        }
    }

    if (limit->kind == IK_LIMIT_HINGE) {
        // A hinge keeps only the twist, dropping any swing, even when the twist itself was in
        // range.
        if (fabsf(fabsf(sw.w) - 1.0f) > 1e-6f) return quat_normalize_or_identity(tw);
    } else {
        // The cone swing is limited through the direction it gives ref, then corrected by the
        // shortest arc back into the cone.
        v3 d = quat_rotate(quat_normalize_or_zero(sw), ref);
        v3 l = ik_limit_direction(limit, ref, d);
        if (v3_length_sq(v3_sub(l, d)) > 1e-12f) {
            quat c = ik_shortest_arc(v3_normalize_or_zero(d), v3_normalize_or_zero(l));
            sw = quat_normalize_or_identity(quat_mul(c, sw));
            return quat_normalize_or_identity(quat_mul(sw, tw));
        }
    }
    return changed ? quat_normalize_or_identity(quat_mul(sw, tw)) : q;
}

// ---------------------------------------------------------------------------------------------
// Reflected types

static const EnumValue IkLimitKind_values[] = {
    REFLECT_ENUM_VALUE(IK_LIMIT_NONE),
    REFLECT_ENUM_VALUE(IK_LIMIT_CONE),
    REFLECT_ENUM_VALUE(IK_LIMIT_HINGE),
};
// Names and values of the limit kinds, used by IkJointLimit's kind field.
REFLECT_ENUM_DESC(IkLimitKind, IkLimitKind_values);

// One entry per IkJointLimit field with its reflected kind; kind is described through IkLimitKind.
static const FieldDesc IkJointLimit_fields[] = {
    REFLECT_ENUM(IkJointLimit, kind, IkLimitKind),
    REFLECT_FIELD(IkJointLimit, axis, FIELD_KIND_VEC3),
    REFLECT_FIELD(IkJointLimit, swing_max, FIELD_KIND_F32),
    REFLECT_FIELD(IkJointLimit, swing_max_y, FIELD_KIND_F32),
    REFLECT_FIELD(IkJointLimit, swing_ref, FIELD_KIND_VEC3),
    REFLECT_FIELD(IkJointLimit, twist_min, FIELD_KIND_F32),
    REFLECT_FIELD(IkJointLimit, twist_max, FIELD_KIND_F32),
    REFLECT_FIELD(IkJointLimit, softness, FIELD_KIND_F32),
};
REFLECT_TYPE(IkJointLimit, IkJointLimit_fields);

// The reflected types exported by this module, here IkJointLimit's descriptor.
const TypeDesc* const ik_type_list[IK_TYPE_COUNT] = {&IkJointLimit_type};
