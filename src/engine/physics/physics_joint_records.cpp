/*
 * Builds the solver records for joints and axes locks and adds them to a ConstraintSet, each with
 * the set's joint_emitter stamped behind its layout. Joint frames and local anchors are taken once
 * from the bodies' solver frames, guarded by the joint's prepared flag, and cached in the
 * RigidBodyJoint component. Each joint type then adds its own mix of records: a fully locked
 * position record, then rotation records of one, two or three axes, whose init functions share the
 * start relative rotation of A in B. An axes lock builds the same record kinds against the world,
 * with its lock bits choosing the axes.
 */
#include "engine/physics/physics_joint_records.h"

#include <math.h>
#include <string.h>

#include "lib/hash.h"

quat physics_quat_from_x_to(v3 d) {
    d = v3_normalize_or_zero(d);
    // Near +x the half-way formula below degenerates, so the identity is returned; near -x, where
    // it has no defined axis, a half turn about z is used instead (half angle π/2).
    if (d.x > 0.99999f) return quat_identity();
    if (d.x < -0.99999f) {
        const f32 half = 1.5707964f;
        return quat{0.0f, 0.0f, sinf(half), cosf(half)};
    }
    // A zero d, normalised to zero, reaches this point because its x is 0.
    if (d.x == 0.0f && d.y == 0.0f && d.z == 0.0f) return quat_identity();
    // The half-way quaternion is (x × d, 1 + x·d) = (0, -d.z, d.y, 1 + d.x), normalised. For d =
    // (0,1,0) this is (0,0,1,1)/√2, a quarter turn about z that carries +x onto +y.
    return quat_normalize_or_identity(quat{0.0f, -d.z, d.y, 1.0f + d.x});
}

void physics_position_prepare_free_axes(PositionConstraintData* rec, PhysicsTransform pose_a, PhysicsTransform pose_b) {
    // With every axis locked there is no free axis to re-anchor, and axis keeps its value.
    if (rec->lock_x && rec->lock_y && rec->lock_z) return;
    // t is A's pose seen from B, so s is anchor A minus anchor B in B's frame: the current
    // separation.
    const PhysicsTransform t = physics_transform_mul(physics_transform_inverse(pose_b), pose_a);
    const v3 s = v3_sub(v3_add(t.p, quat_rotate(quat_normalize_or_zero(t.q), rec->local_anchor_a)), rec->local_anchor_b);
    const b32 flags[3] = {rec->lock_x, rec->lock_y, rec->lock_z};
    for (i32 i = 0; i < 3; ++i) {
        const v3 e = physics_quat_axis(rec->axes_frame, i);
        // With along_axis set (one locked axis), axis ends as the locked axis; otherwise it ends
        // as the last free axis. For example, with only x locked, axis is x and anchor B moves
        // along y and z.
        if ((flags[i] != 0) == (rec->along_axis != 0)) rec->axis = e;
        // Adding the projection of s on each free axis cancels the separation along it, so only
        // the locked axes start with any separation.
        if (!flags[i]) rec->local_anchor_b = v3_add(rec->local_anchor_b, v3_scale(e, v3_dot(s, e)));
    }
}

static quat physics_start_rotation(quat rotation_a, quat rotation_b) {
    // A's rotation relative to B at the start of the step, normalised, with the identity for a
    // zero product.
    return quat_normalize_or_identity(quat_mul(quat_conj(rotation_b), rotation_a));
}

void physics_rotation1_init(Rotation1ConstraintData* rec, quat rotation_a, quat frame_a, quat rotation_b, quat frame_b,
                            f32 lower, f32 upper, const SoftCoefficients* soft, i32 axis_index) {
    rec->start_rotation = physics_start_rotation(rotation_a, rotation_b);
    rec->frame_a = frame_a;
    rec->frame_b = frame_b;
    rec->axis = physics_quat_axis(frame_a, axis_index);
    rec->lower = lower;
    rec->upper = upper;
    rec->axis_index = axis_index;
    rec->soft = *soft;
    // Equal limits make the record a lock rather than a range.
    rec->locked = lower == upper;
}

void physics_rotation2_init(Rotation2ConstraintData* rec, quat rotation_a, quat frame_a, quat rotation_b, quat frame_b,
                            f32 lower, f32 upper, const SoftCoefficients* soft, i32 axis_index) {
    rec->start_rotation = physics_start_rotation(rotation_a, rotation_b);
    rec->axis_a = physics_quat_axis(frame_a, axis_index);
    rec->axis_b = physics_quat_axis(frame_b, axis_index);
    rec->lower = lower;
    rec->upper = upper;
    rec->soft = *soft;
    rec->locked = lower == upper;
}

void physics_rotation3_init(Rotation3ConstraintData* rec, quat rotation_a, quat frame_a, quat rotation_b,
                            quat reference_relative, f32 lower, f32 upper, const SoftCoefficients* soft) {
    rec->start_rotation = physics_start_rotation(rotation_a, rotation_b);
    const quat q = quat_mul(reference_relative, frame_a);
    const f32 len2 = quat_dot(q, q);
    // The reference is the inverse (conj/|q|²) of reference_relative · frame_a; a zero product
    // gives a zero reference.
    rec->reference = len2 > 0.0f ? quat{-q.x / len2, -q.y / len2, -q.z / len2, q.w / len2} : quat{0, 0, 0, 0};
    rec->lower = lower;
    rec->upper = upper;
    rec->soft = *soft;
    rec->locked = lower == upper;
}

// The record's type key is the FNV-1a hash of its layout name.
static u32 physics_type_hash(const char* name) { return fnv1a32(name, strlen(name)); }

u32 physics_joint_record_size(u8 kind) {
    switch (kind) {
        case ConstraintKind_Position: return sizeof(PositionConstraintData);
        case ConstraintKind_Rotation1: return sizeof(Rotation1ConstraintData);
        case ConstraintKind_Rotation2: return sizeof(Rotation2ConstraintData);
        case ConstraintKind_Rotation3: return sizeof(Rotation3ConstraintData);
        // Kinds other than the four joint record kinds give 0, which physics_joint_record_emitter
        // reads as having no emitter word.
        default: return 0;
    }
}

u32 physics_joint_record_emitter(const ConstraintHeader* h) {
    const u32 size = physics_joint_record_size(h->kind);
    if (size == 0 || !h->data) return 0;
    u32 emitter;
    // memcpy reads the emitter word directly behind the record layout, whatever the alignment of
    // that offset.
    memcpy(&emitter, (const u8*)h->data + size, sizeof(emitter));
    return emitter;
}

// The record with its emitter word behind it.
static void* physics_joint_record_tail(ConstraintSet* set, ConstraintHeader* h, u32 size) {
    // Stamps the set's current joint_emitter behind the layout; the callers add each record with
    // PHYSICS_JOINT_RECORD_TAIL extra bytes to hold it.
    memcpy((u8*)h->data + size, &set->joint_emitter, sizeof(u32));
    return h->data;
}

static void* physics_lock_record(ConstraintSet* set, const SolverBodyData* body, i32 awake, u64 entity, u8 kind,
                                 u32 size, const char* type) {
    // A lock ties the body to the world: body B is -1 and both buckets are the body's own.
    ConstraintHeader* h = physics_constraint_add(set, awake, body->bucket, 1, -1, body->bucket, 0,
                                                 size + PHYSICS_JOINT_RECORD_TAIL, 8, physics_type_hash(type), nullptr);
    physics_joint_record_tail(set, h, size);
    h->kind = kind;
    JointRecordHead* head = (JointRecordHead*)h->data;
    head->body_a = awake;
    head->body_b = -1;
    head->entity_a = entity;
    // All ones stands for the world as entity B.
    head->entity_b = ~0ull;
    return h->data;
}

void physics_axes_lock_emit(ConstraintSet* set, const SolverBodyData* bodies, i32 awake, u64 entity, u8 axes,
                            const SoftCoefficients* soft) {
    const SolverBodyData* body = &bodies[awake];
    const v3 p = body->center;
    const quat q = body->orientation;
    const quat id = quat_identity();
    // Bits 0 to 2 are the linear locks and bits 3 to 5 the angular locks, so at most one position
    // record and one rotation record are added.
    const u32 linear = axes & 7u;
    if (linear) {
        PositionConstraintData* r = (PositionConstraintData*)physics_lock_record(
            set, body, awake, entity, ConstraintKind_Position, sizeof(PositionConstraintData), "PositionConstraintData");
        // Anchor B is the body's centre as a world point, matching pose B below, which is the
        // identity (the world).
        r->local_anchor_b = p;
        r->axes_frame = id;
        r->lock_x = (linear & 1u) != 0;
        r->lock_y = (linear & 2u) != 0;
        r->lock_z = (linear & 4u) != 0;
        // along_axis marks exactly one locked linear axis; for example, linear = 4 locks only z.
        r->along_axis = __builtin_popcount(linear) == 1;
        r->soft = *soft;
        r->built = 1;
        physics_position_prepare_free_axes(r, PhysicsTransform{p, q}, PhysicsTransform{{0, 0, 0}, id});
    }
    const u32 angular = (axes >> 3) & 7u;
    const int n = __builtin_popcount(angular);
    // With all three angular locks, start_rotation is q, and the reference becomes the inverse of
    // q.
    if (n == 3) {
        Rotation3ConstraintData* r = (Rotation3ConstraintData*)physics_lock_record(
            set, body, awake, entity, ConstraintKind_Rotation3, sizeof(Rotation3ConstraintData), "Rotation3ConstraintData");
        physics_rotation3_init(r, q, id, id, q, 0.0f, 0.0f, soft);
    } else if (n == 2) {
        // Two locked angular axes leave one free, and the lowest clear bit picks it: angular = 6
        // (y, z) gives 0, 5 gives 1, and 3 gives 2.
        const i32 free_axis = (angular & 1u) == 0 ? 0 : ((angular & 2u) == 0 ? 1 : 2);
        Rotation2ConstraintData* r = (Rotation2ConstraintData*)physics_lock_record(
            set, body, awake, entity, ConstraintKind_Rotation2, sizeof(Rotation2ConstraintData), "Rotation2ConstraintData");
        physics_rotation2_init(r, q, id, id, q, 0.0f, 0.0f, soft, free_axis);
    } else if (n == 1) {
        // One locked angular axis: its lowest set bit gives the axis index, and the zero limits
        // mark the record locked.
        const i32 axis = (angular & 1u) ? 0 : ((angular & 2u) ? 1 : 2);
        Rotation1ConstraintData* r = (Rotation1ConstraintData*)physics_lock_record(
            set, body, awake, entity, ConstraintKind_Rotation1, sizeof(Rotation1ConstraintData), "Rotation1ConstraintData");
        physics_rotation1_init(r, q, id, id, q, 0.0f, 0.0f, soft, axis);
    }
}

// --- Joints -------------------------------------------------------------------------------------

static v3 physics_local_anchor(const SolverBodyData* body, v3 anchor) {
    // Turns a world anchor into body-local coordinates: the offset from the centre, turned by the
    // inverse of the normalised orientation.
    return quat_rotate(quat_conj(quat_normalize_or_zero(body->orientation)), v3_sub(anchor, body->center));
}

void physics_joint_prepare_fixed(const SolverBodyData* bodies, i32 a, i32 b, RigidBodyJoint* joint) {
    const SolverBodyData* ba = &bodies[a];
    joint->local_anchor_a = physics_local_anchor(ba, joint->anchor);
    if (b >= 0) {
        joint->local_anchor_b = physics_local_anchor(&bodies[b], joint->anchor);
        // local_frame_a stores A's rotation relative to B (or to the world) at preparation time,
        // the rotation that a fixed joint's Rotation3 record uses as its reference.
        joint->local_frame_a = quat_normalize_or_identity(quat_mul(quat_conj(bodies[b].orientation), ba->orientation));
    } else {
        // For the world, anchor B stays a world point.
        joint->local_anchor_b = joint->anchor;
        joint->local_frame_a = quat_normalize_or_identity(ba->orientation);
    }
}

void physics_joint_prepare_axis(const SolverBodyData* bodies, i32 a, i32 b, RigidBodyJoint* joint) {
    const SolverBodyData* ba = &bodies[a];
    // q_axis carries +x onto the joint axis, so axis 0 of each frame below is the joint axis.
    const quat q_axis = physics_quat_from_x_to(joint->axis);
    joint->local_anchor_a = physics_local_anchor(ba, joint->anchor);
    // The joint frame in A's local coordinates; it is not normalised, so a non-unit orientation
    // carries into it.
    joint->local_frame_a = quat_mul(quat_conj(ba->orientation), q_axis);
    if (b >= 0) {
        joint->local_anchor_b = physics_local_anchor(&bodies[b], joint->anchor);
        joint->local_frame_b = quat_mul(quat_conj(bodies[b].orientation), q_axis);
    } else {
        joint->local_anchor_b = joint->anchor;
        joint->local_frame_b = q_axis;
    }
}

static void* physics_joint_record(ConstraintSet* set, const SolverBodyData* bodies, const RigidBodyJoint* joint, i32 a,
                                  i32 b, u8 kind, u32 size, const char* type) {
    const i32 bucket_a = bodies[a].bucket;
    // For the world, bucket B repeats bucket A, and the flag passed after it (b >= 0) is 0.
    const i32 bucket_b = b >= 0 ? bodies[b].bucket : bucket_a;
    ConstraintHeader* h = physics_constraint_add(set, a, bucket_a, 1, b, bucket_b, b >= 0,
                                                 size + PHYSICS_JOINT_RECORD_TAIL, 8, physics_type_hash(type), nullptr);
    physics_joint_record_tail(set, h, size);
    h->kind = kind;
    JointRecordHead* head = (JointRecordHead*)h->data;
    head->body_a = a;
    head->body_b = b;
    head->entity_a = joint->entity_a;
    head->entity_b = b >= 0 ? joint->entity_b : ~0ull;
    return h->data;
}

static void physics_joint_position(ConstraintSet* set, const SolverBodyData* bodies, const RigidBodyJoint* joint, i32 a,
                                   i32 b, const SoftCoefficients* soft) {
    PositionConstraintData* r = (PositionConstraintData*)physics_joint_record(
        set, bodies, joint, a, b, ConstraintKind_Position, sizeof(PositionConstraintData), "PositionConstraintData");
    r->local_anchor_a = joint->local_anchor_a;
    r->local_anchor_b = joint->local_anchor_b;
    r->axes_frame = quat_identity();
    r->lock_x = r->lock_y = r->lock_z = 1;
    r->soft = *soft;
    r->built = 1;
    const PhysicsTransform pa = {bodies[a].center, bodies[a].orientation};
    const PhysicsTransform pb = b >= 0 ? PhysicsTransform{bodies[b].center, bodies[b].orientation}
                                       : PhysicsTransform{{0, 0, 0}, quat_identity()};
    // With all three locks set, this returns at once and the anchors stay as copied.
    physics_position_prepare_free_axes(r, pa, pb);
}

static quat physics_joint_rotation_b(const SolverBodyData* bodies, i32 b) {
    // The world's rotation is the identity.
    return b >= 0 ? bodies[b].orientation : quat_identity();
}

static void physics_joint_swing(ConstraintSet* set, const SolverBodyData* bodies, const RigidBodyJoint* joint, i32 a,
                                i32 b, f32 lower, f32 upper, const SoftCoefficients* soft) {
    Rotation2ConstraintData* r = (Rotation2ConstraintData*)physics_joint_record(
        set, bodies, joint, a, b, ConstraintKind_Rotation2, sizeof(Rotation2ConstraintData), "Rotation2ConstraintData");
    // Swing is built on axis 0, the joint axis set by physics_joint_prepare_axis.
    physics_rotation2_init(r, bodies[a].orientation, joint->local_frame_a, physics_joint_rotation_b(bodies, b),
                           joint->local_frame_b, lower, upper, soft, 0);
}

static Rotation1ConstraintData* physics_joint_twist(ConstraintSet* set, const SolverBodyData* bodies,
                                                    const RigidBodyJoint* joint, i32 a, i32 b,
                                                    const SoftCoefficients* soft) {
    Rotation1ConstraintData* r = (Rotation1ConstraintData*)physics_joint_record(
        set, bodies, joint, a, b, ConstraintKind_Rotation1, sizeof(Rotation1ConstraintData), "Rotation1ConstraintData");
    // Twist about axis 0 takes the joint's angle limits; the record is returned so that the hinge
    // can fill in its motor.
    physics_rotation1_init(r, bodies[a].orientation, joint->local_frame_a, physics_joint_rotation_b(bodies, b),
                           joint->local_frame_b, joint->lower_angle, joint->upper_angle, soft, 0);
    return r;
}

void physics_joint_ball_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a, i32 b,
                             const SoftCoefficients* soft) {
    // The anchors are taken once, like the other joints' frames: re-anchoring every step would
    // hold whatever points lie at `anchor` and never correct drift between two moving bodies.
    if (!joint->prepared) {
        joint->local_anchor_a = physics_local_anchor(&bodies[a], joint->anchor);
        joint->local_anchor_b = b >= 0 ? physics_local_anchor(&bodies[b], joint->anchor) : joint->anchor;
        joint->prepared = 1;
    }
    // A ball joint adds only the fully locked position record.
    physics_joint_position(set, bodies, joint, a, b, soft);
}

void physics_joint_fixed_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a, i32 b,
                              const SoftCoefficients* soft) {
    if (!joint->prepared) {
        physics_joint_prepare_fixed(bodies, a, b, joint);
        joint->prepared = 1;
    }
    physics_joint_position(set, bodies, joint, a, b, soft);
    Rotation3ConstraintData* r = (Rotation3ConstraintData*)physics_joint_record(
        set, bodies, joint, a, b, ConstraintKind_Rotation3, sizeof(Rotation3ConstraintData), "Rotation3ConstraintData");
    // An identity frame with local_frame_a as reference_relative makes the reference the inverse
    // of A's prepared rotation relative to B; the zero limits lock the record.
    physics_rotation3_init(r, bodies[a].orientation, quat_identity(), physics_joint_rotation_b(bodies, b),
                           joint->local_frame_a, 0.0f, 0.0f, soft);
}

static void physics_joint_axis_prepare_once(const SolverBodyData* bodies, i32 a, i32 b, RigidBodyJoint* joint) {
    // Frames are taken only on the first emit; clearing prepared makes the next emit take them
    // afresh from the current poses.
    if (joint->prepared) return;
    physics_joint_prepare_axis(bodies, a, b, joint);
    joint->prepared = 1;
}

void physics_joint_hinge_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a, i32 b,
                              const SoftCoefficients* soft) {
    physics_joint_axis_prepare_once(bodies, a, b, joint);
    physics_joint_position(set, bodies, joint, a, b, soft);
    // Limits of 0 and 0 mark the swing record locked, while the twist record after it carries the
    // hinge's angle limits.
    physics_joint_swing(set, bodies, joint, a, b, 0.0f, 0.0f, soft);
    Rotation1ConstraintData* r = physics_joint_twist(set, bodies, joint, a, b, soft);
    // Motor fields are filled only for a motor mode other than NONE and are otherwise left as
    // added; the motor reuses the joint's soft coefficients.
    if (joint->motor_mode != RIGID_BODY_JOINT_MOTOR_NONE) {
        r->motor_mode = (i32)joint->motor_mode;
        r->motor_speed = joint->motor_speed;
        r->motor_target = joint->motor_target;
        r->max_motor_torque = joint->max_motor_torque;
        r->motor_bias_rate = soft->bias_rate;
        r->motor_mass_scale = soft->mass_scale;
        r->motor_impulse_scale = soft->impulse_scale;
    }
}

void physics_joint_cone_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a, i32 b,
                             const SoftCoefficients* soft) {
    physics_joint_axis_prepare_once(bodies, a, b, joint);
    physics_joint_position(set, bodies, joint, a, b, soft);
    // A cone adds the position record and a swing range [0, swing_limit], with no twist record.
    physics_joint_swing(set, bodies, joint, a, b, 0.0f, joint->swing_limit, soft);
}

void physics_joint_swing_twist_emit(ConstraintSet* set, const SolverBodyData* bodies, RigidBodyJoint* joint, i32 a,
                                    i32 b, const SoftCoefficients* soft) {
    physics_joint_axis_prepare_once(bodies, a, b, joint);
    physics_joint_position(set, bodies, joint, a, b, soft);
    physics_joint_swing(set, bodies, joint, a, b, 0.0f, joint->swing_limit, soft);
    // Swing-twist adds the position record, the swing range and the twist limits; the twist
    // record's motor fields are left as added.
    physics_joint_twist(set, bodies, joint, a, b, soft);
}
