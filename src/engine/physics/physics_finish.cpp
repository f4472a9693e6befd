/*
 * Carries each awake body's entity along the rigid motion that its solver frame made during the
 * step, using small rigid transform helpers (point p, rotation q). physics_bodies_finish takes one
 * lane's slice from physics_finish_slice and zeroes non-finite velocities. For a body whose solved
 * pose is not finite, it restores the start pose; for every other body, it writes now · start⁻¹ ·
 * entity into the new pose arrays at that body's index.
 */
#include "engine/physics/physics_finish.h"

#include <math.h>

#include "lib/log.h"

PhysicsTransform physics_transform_inverse(PhysicsTransform t) {
    f32 len2 = quat_dot(t.q, t.q);
    // The inverse rotation is conj(q)/|q|², so a non-unit q still inverts exactly; a zero q yields
    // the zero quaternion.
    quat q = len2 > 0.0f ? quat{-t.q.x / len2, -t.q.y / len2, -t.q.z / len2, t.q.w / len2} : quat{0, 0, 0, 0};
    return PhysicsTransform{v3_neg(quat_rotate(quat_normalize_or_zero(q), t.p)), q};
}

PhysicsTransform physics_transform_mul(PhysicsTransform a, PhysicsTransform b) {
    return PhysicsTransform{v3_add(a.p, quat_rotate(quat_normalize_or_zero(a.q), b.p)), quat_mul(a.q, b.q)};
}

v3 physics_quat_axis(quat q, i32 i) {
    v3 e = {i == 0 ? 1.0f : 0.0f, i == 1 ? 1.0f : 0.0f, i == 2 ? 1.0f : 0.0f};
    return quat_rotate(quat_normalize_or_zero(q), e);
}

void physics_finish_slice(i32 n, u32 lane, u32 lanes, i32* first, i32* end) {
    if (lanes <= 1) {
        *first = lane == 0 ? 0 : n;
        *end = n;
        return;
    }
    // Ceiling division, taken in 64 bits below so that lane * per cannot overflow before the
    // clamp: n = 10 over 4 lanes gives per = 3, so the slices are [0,3) [3,6) [6,9) [9,10), and a
    // lane past the end gets [n, n).
    i32 per = (n + (i32)lanes - 1) / (i32)lanes;
    i64 a = (i64)lane * per, b = a + per;
    *first = (i32)(a < n ? a : n);
    *end = (i32)(b < n ? b : n);
}

static b32 v3_finite(v3 v) { return isfinite(v.x) && isfinite(v.y) && isfinite(v.z); }

void physics_bodies_finish(SolverBodyData* bodies, i32 n, const v3* start_positions, const quat* start_rotations,
                           v3* new_positions, quat* new_rotations, u32 lane, u32 lanes) {
    i32 first, end;
    physics_finish_slice(n, lane, lanes, &first, &end);
    for (i32 i = first; i < end; ++i) {
        SolverBodyData* b = &bodies[i];
        if (!v3_finite(b->linear_velocity)) b->linear_velocity = v3{0, 0, 0};
        if (!v3_finite(b->angular_velocity)) b->angular_velocity = v3{0, 0, 0};
        quat o = b->orientation;
        if (!v3_finite(b->center) || !(isfinite(o.x) && isfinite(o.y) && isfinite(o.z) && isfinite(o.w))) {
            LOG_WARN("physics", "physics_bodies_finish: body % solved to a pose that is not finite; it keeps its start pose",
                     fa_i32(i));
            b->linear_velocity = v3{0, 0, 0};
            b->angular_velocity = v3{0, 0, 0};
            new_positions[i] = start_positions[i];
            new_rotations[i] = start_rotations[i];
            continue;
        }
        PhysicsTransform start = {b->center_start, b->orientation_start};
        PhysicsTransform now = {b->center, b->orientation};
        PhysicsTransform entity = {start_positions[i], start_rotations[i]};
        // Applying start⁻¹ and then now gives the frame's motion over the step; applying that to
        // the entity pose moves the entity as the frame moved, even when the entity origin is not
        // the centre of mass.
        PhysicsTransform t = physics_transform_mul(physics_transform_mul(now, physics_transform_inverse(start)), entity);
        new_positions[i] = t.p;
        new_rotations[i] = t.q;
    }
}
