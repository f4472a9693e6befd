#include "engine/physics/physics_joint_records.h"

#include <math.h>
#include <string.h>

#include "lib/hash.h"

quat physics_quat_from_x_to(v3 d) {
    d = v3_normalize_or_zero(d);
    if (d.x > 0.99999f) return quat_identity();
    if (d.x < -0.99999f) {
        const f32 half = 1.5707964f;
        return quat{0.0f, 0.0f, sinf(half), cosf(half)};
    }
    if (d.x == 0.0f && d.y == 0.0f && d.z == 0.0f) return quat_identity();
    return quat_normalize_or_identity(quat{0.0f, -d.z, d.y, 1.0f + d.x});
}

void physics_position_prepare_free_axes(PositionConstraintData* rec, PhysicsTransform pose_a, PhysicsTransform pose_b) {
    if (rec->lock_x && rec->lock_y && rec->lock_z) return;
    const PhysicsTransform t = physics_transform_mul(physics_transform_inverse(pose_b), pose_a);
    const v3 s = v3_sub(v3_add(t.p, quat_rotate(quat_normalize_or_zero(t.q), rec->local_anchor_a)), rec->local_anchor_b);
    const b32 flags[3] = {rec->lock_x, rec->lock_y, rec->lock_z};
    for (i32 i = 0; i < 3; ++i) {
        const v3 e = physics_quat_axis(rec->axes_frame, i);
        if ((flags[i] != 0) == (rec->along_axis != 0)) rec->axis = e;
        if (!flags[i]) rec->local_anchor_b = v3_add(rec->local_anchor_b, v3_scale(e, v3_dot(s, e)));
    }
}

static quat physics_start_rotation(quat rotation_a, quat rotation_b) {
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
    rec->reference = len2 > 0.0f ? quat{-q.x / len2, -q.y / len2, -q.z / len2, q.w / len2} : quat{0, 0, 0, 0};
    rec->lower = lower;
    rec->upper = upper;
    rec->soft = *soft;
    rec->locked = lower == upper;
}

static u32 physics_type_hash(const char* name) { return fnv1a32(name, strlen(name)); }

static void* physics_lock_record(ConstraintSet* set, const SolverBodyData* body, i32 awake, u64 entity, u8 kind,
                                 u32 size, const char* type) {
    ConstraintHeader* h = physics_constraint_add(set, awake, body->bucket, 1, -1, body->bucket, 0, size, 8,
                                                 physics_type_hash(type), nullptr);
    h->kind = kind;
    JointRecordHead* head = (JointRecordHead*)h->data;
    head->body_a = awake;
    head->body_b = -1;
    head->entity_a = entity;
    head->entity_b = ~0ull;
    return h->data;
}

void physics_axes_lock_emit(ConstraintSet* set, const SolverBodyData* bodies, i32 awake, u64 entity, u8 axes,
                            const SoftCoefficients* soft) {
    const SolverBodyData* body = &bodies[awake];
    const v3 p = body->center;
    const quat q = body->orientation;
    const quat id = quat_identity();
    const u32 linear = axes & 7u;
    if (linear) {
        PositionConstraintData* r = (PositionConstraintData*)physics_lock_record(
            set, body, awake, entity, ConstraintKind_Position, sizeof(PositionConstraintData), "PositionConstraintData");
        r->local_anchor_b = p;
        r->axes_frame = id;
        r->lock_x = (linear & 1u) != 0;
        r->lock_y = (linear & 2u) != 0;
        r->lock_z = (linear & 4u) != 0;
        r->along_axis = __builtin_popcount(linear) == 1;
        r->soft = *soft;
        r->built = 1;
        physics_position_prepare_free_axes(r, PhysicsTransform{p, q}, PhysicsTransform{{0, 0, 0}, id});
    }
    const u32 angular = (axes >> 3) & 7u;
    const int n = __builtin_popcount(angular);
    if (n == 3) {
        Rotation3ConstraintData* r = (Rotation3ConstraintData*)physics_lock_record(
            set, body, awake, entity, ConstraintKind_Rotation3, sizeof(Rotation3ConstraintData), "Rotation3ConstraintData");
        physics_rotation3_init(r, q, id, id, q, 0.0f, 0.0f, soft);
    } else if (n == 2) {
        const i32 free_axis = (angular & 1u) == 0 ? 0 : ((angular & 2u) == 0 ? 1 : 2);
        Rotation2ConstraintData* r = (Rotation2ConstraintData*)physics_lock_record(
            set, body, awake, entity, ConstraintKind_Rotation2, sizeof(Rotation2ConstraintData), "Rotation2ConstraintData");
        physics_rotation2_init(r, q, id, id, q, 0.0f, 0.0f, soft, free_axis);
    } else if (n == 1) {
        const i32 axis = (angular & 1u) ? 0 : ((angular & 2u) ? 1 : 2);
        Rotation1ConstraintData* r = (Rotation1ConstraintData*)physics_lock_record(
            set, body, awake, entity, ConstraintKind_Rotation1, sizeof(Rotation1ConstraintData), "Rotation1ConstraintData");
        physics_rotation1_init(r, q, id, id, q, 0.0f, 0.0f, soft, axis);
    }
}
