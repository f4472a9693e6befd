/*
 * Velocity-level constraint rows for the rigid-body solver. Each row computes its Jacobian and
 * effective mass from the bodies' current poses, then its velocity error. From these and the soft
 * coefficients (mass_scale, bias_rate, impulse_scale) it forms an impulse increment, adds it to
 * the record's accumulated impulse, clamps it where the row is one-sided, and applies it to both
 * body views. A joint pass gathers views with physics_joint_bodies_gather, warm-starts with the
 * stored impulses, solves, and writes velocities back with physics_body_view_store. use_bias false
 * gives the rigid pass without position bias. Body b takes the opposite reaction, and in the joint
 * rows angular velocities and diagonal inverse inertias are in each body's local frame.
 */
#include "engine/physics/physics_rows.h"

#include <math.h>
#include <string.h>

#include "lib/vec_math.h"

PhysicsJointContext* physics_joint_context(PhysicsJointContext* out, const SolverStepContext* step, b32 relax) {
    out->bodies = step->bodies;
    out->kinematic_bodies = step->kinematic_bodies;
    out->h = step->h;
    out->inv_h = step->inv_h;
    out->no_bias = relax ? 1u : 0u;
    out->states = step->states;
    out->kinematic_states = step->kinematic_states;
    out->wheels = step->wheels;
    return out;
}

// Current pose: the start center plus the step's displacement, with the delta rotation applied on
// the left (in world) after the start orientation.
PhysicsPose physics_dynamic_body_pose(const PhysicsJointContext* ctx, i32 index) {
    const SolverBodyData* b = &ctx->bodies[index];
    const SolverBodyState* s = &ctx->states[index];
    return PhysicsPose{v3_add(b->center_start, s->delta_position), quat_mul(s->delta_rotation, b->orientation_start)};
}

PhysicsPose physics_kinematic_body_pose(const PhysicsJointContext* ctx, i32 index) {
    const KinematicBodyData* k = &ctx->kinematic_bodies[index];
    const SolverBodyState* s = &ctx->kinematic_states[index];
    return PhysicsPose{v3_add(k->center_start, s->delta_position), quat_mul(s->delta_rotation, k->orientation_start)};
}

// Keeps a pointer to the solver state so physics_body_view_store can write the velocities back.
static void physics_view_dynamic(const PhysicsJointContext* ctx, i32 index, PhysicsBodyView* v) {
    SolverBodyState* s = &ctx->states[index];
    PhysicsPose pose = physics_dynamic_body_pose(ctx, index);
    v->linear_velocity = s->linear_velocity;
    v->angular_velocity = s->angular_velocity;
    v->center = pose.center;
    v->rotation = pose.orientation;
    v->inverse_mass = ctx->bodies[index].inverse_mass;
    v->inverse_inertia = ctx->bodies[index].inverse_inertia;
    v->state = s;
}

// Body b defaults to zero inverse mass and inertia, identity rotation and no state. With no
// dynamic flag and a negative body_b it is an immovable anchor at the origin, at rest. A kinematic
// b gets its pose and velocity but keeps zero mass and no state, so impulses never move it and
// nothing is stored for it.
void physics_joint_bodies_gather(const PhysicsJointContext* ctx, const ConstraintHeader* header, PhysicsBodyView* a,
                                 PhysicsBodyView* b) {
    physics_view_dynamic(ctx, header->body_a, a);
    memset(b, 0, sizeof(*b));
    b->rotation = quat_identity();
    if (header->flags & CONSTRAINT_FLAG_B_DYNAMIC) {
        physics_view_dynamic(ctx, header->body_b, b);
    } else if (header->body_b >= 0) {
        const SolverBodyState* s = &ctx->kinematic_states[header->body_b];
        PhysicsPose pose = physics_kinematic_body_pose(ctx, header->body_b);
        b->linear_velocity = s->linear_velocity;
        b->angular_velocity = s->angular_velocity;
        b->center = pose.center;
        b->rotation = pose.orientation;
    }
}

// Only views of dynamic bodies have a state. Positions are not written.
void physics_body_view_store(const PhysicsBodyView* view) {
    if (!view->state) return;
    view->state->linear_velocity = view->linear_velocity;
    view->state->angular_velocity = view->angular_velocity;
}

// Relative velocity along a row. ang_b must already carry b's sign, because it is added.
f32 physics_row_velocity(const PhysicsBodyView* a, const PhysicsBodyView* b, v3 dir, v3 ang_a, v3 ang_b) {
    return v3_dot(dir, v3_sub(a->linear_velocity, b->linear_velocity)) + v3_dot(ang_a, a->angular_velocity) +
           v3_dot(ang_b, b->angular_velocity);
}

static inline v3 physics_rows_v3_mul(v3 a, v3 b) { return v3{a.x * b.x, a.y * b.y, a.z * b.z}; }

// Applies impulse along dir: a gains it, b's linear part loses it, and b's angular part is added
// using ang_b, whose sign the caller supplies. Inverse inertia multiplies per component.
void physics_row_apply(PhysicsBodyView* a, PhysicsBodyView* b, v3 dir, v3 ang_a, v3 ang_b, f32 impulse) {
    a->linear_velocity = v3_add(a->linear_velocity, v3_scale(dir, a->inverse_mass * impulse));
    a->angular_velocity = v3_add(a->angular_velocity, v3_scale(physics_rows_v3_mul(a->inverse_inertia, ang_a), impulse));
    b->linear_velocity = v3_sub(b->linear_velocity, v3_scale(dir, b->inverse_mass * impulse));
    b->angular_velocity = v3_add(b->angular_velocity, v3_scale(physics_rows_v3_mul(b->inverse_inertia, ang_b), impulse));
}

// Signed distance outside [lower, upper]: negative below, positive above, zero inside. Example
// with [1, 3]: 0.5 gives -0.5, 4 gives 1, and 2 gives 0.
f32 physics_range_error(f32 x, f32 lower, f32 upper) { return fminf(x - lower, fmaxf(x - upper, 0.0f)); }

// Two-sided soft row. Velocity and bias are scaled by mass_scale, and impulse_scale of the
// accumulated impulse is subtracted to relax it; there is no clamp. Without bias it is the plain
// rigid increment.
f32 physics_row_bilateral_increment(f32 mass, f32 cdot, f32 err, f32 accumulated, const SoftCoefficients* soft,
                                    b32 use_bias) {
    if (!use_bias) return -mass * cdot;
    return -mass * (soft->mass_scale * cdot + soft->mass_scale * soft->bias_rate * err) -
           soft->impulse_scale * accumulated;
}

// One-sided row. The accumulated impulse stays at or above 0, and the return value is its change.
// An open gap (err > 0) may close within one substep. Example: err 0.01 with inv_h 120 gives bias
// 1.2, so a closing speed of 1 needs no impulse and a closing speed of 2 needs mass times 0.8.
f32 physics_row_limit_increment(f32 mass, f32 cdot, f32 err, f32* accumulated, const SoftCoefficients* soft,
                                f32 inv_h, b32 use_bias) {
    f32 bias = 0.0f, mass_scale = 1.0f, impulse_scale = 0.0f;
    if (err > 0.0f) {
        bias = err * inv_h;
    } else if (use_bias) {
        bias = soft->bias_rate * err;
        mass_scale = soft->mass_scale;
        impulse_scale = soft->impulse_scale;
    }
    const f32 old = *accumulated;
    const f32 next = fmaxf(old - mass * (mass_scale * cdot + bias) - impulse_scale * old, 0.0f);
    *accumulated = next;
    return next - old;
}

// The inverse of k by cofactors over the determinant; zero when the determinant is exactly 0.
static void physics_mat3_inverse(const f32 k[3][3], f32 out[3][3]) {
    const f32 c00 = k[1][1] * k[2][2] - k[1][2] * k[2][1];
    const f32 c01 = k[1][2] * k[2][0] - k[1][0] * k[2][2];
    const f32 c02 = k[1][0] * k[2][1] - k[1][1] * k[2][0];
    const f32 det = k[0][0] * c00 + k[0][1] * c01 + k[0][2] * c02;
    if (det == 0.0f) {
        memset(out, 0, sizeof(f32) * 9);
        return;
    }
    const f32 inv = 1.0f / det;
    out[0][0] = c00 * inv;
    out[0][1] = (k[0][2] * k[2][1] - k[0][1] * k[2][2]) * inv;
    out[0][2] = (k[0][1] * k[1][2] - k[0][2] * k[1][1]) * inv;
    out[1][0] = c01 * inv;
    out[1][1] = (k[0][0] * k[2][2] - k[0][2] * k[2][0]) * inv;
    out[1][2] = (k[0][2] * k[1][0] - k[0][0] * k[1][2]) * inv;
    out[2][0] = c02 * inv;
    out[2][1] = (k[0][1] * k[2][0] - k[0][0] * k[2][1]) * inv;
    out[2][2] = (k[0][0] * k[1][1] - k[0][1] * k[1][0]) * inv;
}

// Three rows along the world axes, taken into each body's frame by the conjugate rotation. ang =
// anchor × axis, since the anchor's velocity along an axis is ω·(r × axis). K = J M⁻¹ Jᵀ holds the
// summed inverse masses on its diagonal plus the inertia-weighted products of the angular rows.
void physics_point_rows_mass(PointRowsMass* out, const PositionConstraintData* rec, const PhysicsBodyView* a,
                             const PhysicsBodyView* b) {
    const quat ca = quat_conj(quat_normalize_or_zero(a->rotation));
    const quat cb = quat_conj(quat_normalize_or_zero(b->rotation));
    const v3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        out->ang_a[i] = v3_cross(rec->local_anchor_a, quat_rotate(ca, axes[i]));
        out->ang_b[i] = v3_cross(rec->local_anchor_b, quat_rotate(cb, axes[i]));
    }
    f32 k[3][3];
    const f32 m = a->inverse_mass + b->inverse_mass;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const v3 ai = out->ang_a[i], aj = out->ang_a[j], bi = out->ang_b[i], bj = out->ang_b[j];
            const v3 ia = a->inverse_inertia, ib = b->inverse_inertia;
            k[i][j] = (i == j ? m : 0.0f) + (ai.x * aj.x * ia.x + ai.y * aj.y * ia.y + ai.z * aj.z * ia.z) +
                      (bi.x * bj.x * ib.x + bi.y * bj.y * ib.y + bi.z * bj.z * ib.z);
        }
    }
    physics_mat3_inverse(k, out->inverse_k);
}

// w is rec->axis in b's frame, and s is the anchors' separation along it. along_axis measures x =
// -s with direction -w. Otherwise x is the distance from b's axis line, with the unit radial
// direction, which is zero when exactly on the line. Example: sep (3,4,0), w (0,0,1), range [0, 2]
// give x = 5, direction (0.6, 0.8, 0) and error 3.
f32 physics_point_rows_error(v3* direction, const PositionConstraintData* rec, const PhysicsBodyView* a,
                             const PhysicsBodyView* b) {
    const quat qa = quat_normalize_or_zero(a->rotation), qb = quat_normalize_or_zero(b->rotation);
    const v3 pa = v3_add(a->center, quat_rotate(qa, rec->local_anchor_a));
    const v3 pb = v3_add(b->center, quat_rotate(qb, rec->local_anchor_b));
    const v3 w = quat_rotate(qb, rec->axis);
    const v3 sep = v3_sub(pb, pa);
    const f32 s = v3_dot(w, sep);
    f32 x;
    if (rec->along_axis) {
        *direction = v3_neg(w);
        x = -s;
    } else {
        const v3 r = v3_sub(sep, v3_scale(w, s));
        x = v3_length(r);
        *direction = x == 0.0f ? v3{0, 0, 0} : v3_scale(r, 1.0f / x);
    }
    return physics_range_error(x, rec->min_distance, rec->max_distance);
}

static void physics_point_rows_apply(PhysicsBodyView* a, PhysicsBodyView* b, const PointRowsMass* m, v3 p) {
    const f32 pi[3] = {p.x, p.y, p.z};
    v3 ja = {0, 0, 0}, jb = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        ja = v3_add(ja, v3_scale(m->ang_a[i], pi[i]));
        jb = v3_add(jb, v3_scale(m->ang_b[i], pi[i]));
    }
    a->linear_velocity = v3_add(a->linear_velocity, v3_scale(p, a->inverse_mass));
    a->angular_velocity = v3_add(a->angular_velocity, physics_rows_v3_mul(a->inverse_inertia, ja));
    b->linear_velocity = v3_sub(b->linear_velocity, v3_scale(p, b->inverse_mass));
    b->angular_velocity = v3_sub(b->angular_velocity, physics_rows_v3_mul(b->inverse_inertia, jb));
}

// Solves all three axes together through K⁻¹. The bias spreads the scalar range error over the
// axes by the error direction. An axis whose lock flag is 0 gets no increment, so only locked axes
// are held.
void physics_point_rows_solve(v3* impulse_out, PhysicsBodyView* a, PhysicsBodyView* b, PositionConstraintData* rec,
                              b32 use_bias) {
    PointRowsMass m;
    physics_point_rows_mass(&m, rec, a, b);
    v3 d;
    const f32 err = physics_point_rows_error(&d, rec, a, b);
    const v3 dv = v3_sub(a->linear_velocity, b->linear_velocity);
    const f32 dvi[3] = {dv.x, dv.y, dv.z};
    f32 cdot[3];
    // Relative anchor velocity on each world axis: the linear difference plus each body's angular
    // row, with b's subtracted.
    for (int i = 0; i < 3; ++i)
        cdot[i] = dvi[i] + v3_dot(m.ang_a[i], a->angular_velocity) - v3_dot(m.ang_b[i], b->angular_velocity);
    f32 u[3];
    const f32 di[3] = {d.x, d.y, d.z};
    for (int i = 0; i < 3; ++i)
        u[i] = use_bias ? rec->soft.mass_scale * cdot[i] - rec->soft.mass_scale * rec->soft.bias_rate * err * di[i]
                        : cdot[i];
    const f32 acc[3] = {rec->impulse.x, rec->impulse.y, rec->impulse.z};
    const b32 lock[3] = {rec->lock_x, rec->lock_y, rec->lock_z};
    f32 inc[3];
    for (int i = 0; i < 3; ++i) {
        inc[i] = -(m.inverse_k[i][0] * u[0] + m.inverse_k[i][1] * u[1] + m.inverse_k[i][2] * u[2]);
        if (use_bias) inc[i] -= rec->soft.impulse_scale * acc[i];
        if (!lock[i]) inc[i] = 0.0f;
    }
    const v3 p = {inc[0], inc[1], inc[2]};
    // The accumulated impulse has no clamp. impulse_out receives only this call's increment.
    rec->impulse = v3_add(rec->impulse, p);
    physics_point_rows_apply(a, b, &m, p);
    *impulse_out = p;
}

// Reapplies the whole accumulated impulse, with rows rebuilt from the current poses.
void physics_point_rows_warm_start(PhysicsBodyView* a, PhysicsBodyView* b, const PositionConstraintData* rec) {
    PointRowsMass m;
    physics_point_rows_mass(&m, rec, a, b);
    physics_point_rows_apply(a, b, &m, rec->impulse);
}

// --- Rotation rows ------------------------------------------------------------------------------

static const f32 PHYSICS_PI = 3.14159265f;
static const f32 PHYSICS_TWO_PI = 6.28318531f;

// q_rel = conj(b) * a carries a vector in a's frame to b's frame. A degenerate product gives
// identity.
quat physics_relative_rotation(quat rotation_a, quat rotation_b) {
    return quat_normalize_or_identity(quat_mul(quat_conj(rotation_b), rotation_a));
}

static inline f32 physics_rows_v3_at(v3 v, i32 i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

// Diagonal-weighted forms rᵀ diag(I) r and rᵀ diag(I) s, the effective-mass terms of angular rows.
static inline f32 physics_weighted_sq(v3 r, v3 inv_inertia) {
    return r.x * r.x * inv_inertia.x + r.y * r.y * inv_inertia.y + r.z * r.z * inv_inertia.z;
}

static inline f32 physics_weighted_dot(v3 r, v3 s, v3 inv_inertia) {
    return r.x * s.x * inv_inertia.x + r.y * s.y * inv_inertia.y + r.z * s.z * inv_inertia.z;
}

// Twist angle about the row axis. The error rotation is expressed in frame a's axes, then the
// angle is twice atan2 of its component on axis_index against w, ignoring swing. The raw value
// lies in (-2π, 2π] and is shifted by 2π to within π of the limit midpoint. Example: with limits
// [3.0, 3.4], a raw -3.0 becomes 3.28.
f32 physics_rotation1_angle(const Rotation1ConstraintData* rec, quat q_rel) {
    const quat err = quat_mul(quat_conj(rec->frame_b), q_rel);
    const quat twist = quat_mul(err, rec->frame_a);
    const f32 c = rec->axis_index == 0 ? twist.x : (rec->axis_index == 1 ? twist.y : twist.z);
    f32 angle = 2.0f * atan2f(c, twist.w);
    const f32 mid = 0.5f * (rec->lower + rec->upper);
    if (angle > mid + PHYSICS_PI) angle -= PHYSICS_TWO_PI;
    if (angle < mid - PHYSICS_PI) angle += PHYSICS_TWO_PI;
    return angle;
}

// The one-sided rule: not yet at the limit (gap > 0) the gap may close within the substep.
static inline void physics_limit_terms(f32 gap, const SoftCoefficients* soft, f32 inv_h, b32 use_bias, f32* bias,
                                       f32* s, f32* r) {
    // At or past the limit, the soft terms push back only when use_bias is set. Otherwise the row
    // just stops further closing, using the rigid mass.
    if (gap > 0.0f) {
        *bias = gap * inv_h;
        *s = 1.0f;
        *r = 0.0f;
    } else if (use_bias) {
        *bias = gap * soft->bias_rate;
        *s = soft->mass_scale;
        *r = soft->impulse_scale;
    } else {
        *bias = 0.0f;
        *s = 1.0f;
        *r = 0.0f;
    }
}

// b's rows are the same axis in b's frame and take the opposite sign.
static inline void physics_rotation1_apply(PhysicsBodyView* a, PhysicsBodyView* b, v3 ax, v3 bx, f32 delta) {
    a->angular_velocity = v3_add(a->angular_velocity, v3_scale(physics_rows_v3_mul(a->inverse_inertia, ax), delta));
    b->angular_velocity = v3_sub(b->angular_velocity, v3_scale(physics_rows_v3_mul(b->inverse_inertia, bx), delta));
}

// ax is the row axis in a's frame, and bx is the same axis in b's frame via q_rel. A zero
// effective mass (both bodies unable to turn) makes m and every increment 0. Locked rows are
// two-sided on the range error. Free rows run the motor, the lower limit and the upper limit in
// that order, each seeing the velocities the previous one left.
void physics_rotation1_solve(PhysicsBodyView* a, PhysicsBodyView* b, Rotation1ConstraintData* rec, f32 inv_h,
                             b32 use_bias) {
    const quat q_rel = physics_relative_rotation(a->rotation, b->rotation);
    const f32 angle = physics_rotation1_angle(rec, q_rel);
    const v3 ax = rec->axis;
    const v3 bx = quat_rotate(q_rel, ax);
    const f32 k = physics_weighted_sq(ax, a->inverse_inertia) + physics_weighted_sq(bx, b->inverse_inertia);
    const f32 m = k == 0.0f ? 0.0f : 1.0f / k;
    const f32 cdot = v3_dot(ax, a->angular_velocity) - v3_dot(bx, b->angular_velocity);
    if (rec->locked) {
        f32 inc;
        if (use_bias) {
            const f32 err = physics_range_error(angle, rec->lower, rec->upper);
            inc = -m * (rec->soft.mass_scale * cdot + rec->soft.mass_scale * rec->soft.bias_rate * err) -
                  rec->soft.impulse_scale * rec->impulse;
        } else {
            inc = -m * cdot;
        }
        rec->impulse += inc;
        physics_rotation1_apply(a, b, ax, bx, inc);
        return;
    }
    // The motor impulse is clamped to the torque times the substep, e.g. torque 10 at inv_h 120
    // gives ±0.0833. Mode 1 tracks motor_speed. Mode 2 steers toward motor_target with the wrapped
    // angle error as bias, only when use_bias is set. Any other nonzero mode drives the relative
    // speed to 0.
    if (rec->motor_mode != 0 && inv_h > 0.0f) {
        const f32 limit = rec->max_motor_torque / inv_h;
        const f32 target = rec->motor_mode == 1 ? rec->motor_speed : 0.0f;
        f32 bias = 0.0f, s = 1.0f, r = 0.0f;
        if (rec->motor_mode == 2 && use_bias) {
            f32 d = angle - rec->motor_target;
            if (d > PHYSICS_PI) d -= PHYSICS_TWO_PI;
            if (d < -PHYSICS_PI) d += PHYSICS_TWO_PI;
            bias = rec->motor_bias_rate * rec->motor_mass_scale * d;
            s = rec->motor_mass_scale;
            r = rec->motor_impulse_scale;
        }
        const f32 old = rec->motor_impulse;
        const f32 next = fminf(fmaxf(old - s * m * (cdot - target + bias) - r * old, -limit), limit);
        rec->motor_impulse = next;
        physics_rotation1_apply(a, b, ax, bx, next - old);
    }
    {
        f32 bias, s, r;
        physics_limit_terms(angle - rec->lower, &rec->soft, inv_h, use_bias, &bias, &s, &r);
        const f32 old = rec->lower_impulse;
        const f32 next = fmaxf(old - s * m * (cdot + bias) - r * old, 0.0f);
        rec->lower_impulse = next;
        physics_rotation1_apply(a, b, ax, bx, next - old);
    }
    {
        f32 bias, s, r;
        // The upper limit uses the row reversed: gap upper - angle, velocity -cdot, and its
        // impulse is applied negated.
        physics_limit_terms(rec->upper - angle, &rec->soft, inv_h, use_bias, &bias, &s, &r);
        const f32 old = rec->upper_impulse;
        const f32 next = fmaxf(old - s * m * (bias - cdot) - r * old, 0.0f);
        rec->upper_impulse = next;
        physics_rotation1_apply(a, b, ax, bx, -(next - old));
    }
}

// Net warm impulse along the axis: lower minus upper (the upper row acts reversed), plus the
// motor.
void physics_rotation1_warm_start(PhysicsBodyView* a, PhysicsBodyView* b, const Rotation1ConstraintData* rec) {
    const quat q_rel = physics_relative_rotation(a->rotation, b->rotation);
    const v3 ax = rec->axis;
    const v3 bx = quat_rotate(q_rel, ax);
    const f32 total = rec->locked ? rec->impulse : rec->lower_impulse - rec->upper_impulse + rec->motor_impulse;
    physics_rotation1_apply(a, b, ax, bx, total);
}

// Two-axis rows that turn axis_a (taken into b's frame) toward axis_b. c1 = ap × bx is the turning
// axis, and c2 = c1 × ap lies across it. The rows are normalised by 1/|c1|, with a's rows brought
// back into a's frame and negated. p11 and p12 are the first row of the inverse of the normalised
// 2 by 2 mass: that matrix is K/len_sq, so its inverse is len_sq·(k22, -k12)/det.
void physics_rotation2_rows(Rotation2Rows* out, const Rotation2ConstraintData* rec, quat q_rel, const PhysicsBodyView* a,
                            const PhysicsBodyView* b) {
    memset(out, 0, sizeof(*out));
    const v3 ap = quat_rotate(q_rel, rec->axis_a);
    const v3 bx = rec->axis_b;
    const v3 c1 = v3_cross(ap, bx);
    const v3 c2 = v3_cross(c1, ap);
    const f32 len_sq = v3_dot(c1, c1);
    // With the axes nearly aligned or opposite, the turning axis is undefined. Every row and mass
    // then stays zero, so the solve applies nothing.
    if (len_sq < 1e-10f) return;
    const f32 s = 1.0f / sqrtf(len_sq);
    const quat inv = quat_conj(q_rel);
    // Unnormalised rows for the mass.
    const v3 ua1 = v3_neg(quat_rotate(inv, c1)), ua2 = v3_neg(quat_rotate(inv, c2));
    const f32 k11 = physics_weighted_sq(ua1, a->inverse_inertia) + physics_weighted_sq(c1, b->inverse_inertia);
    const f32 k12 = physics_weighted_dot(ua1, ua2, a->inverse_inertia) + physics_weighted_dot(c1, c2, b->inverse_inertia);
    const f32 k22 = physics_weighted_sq(ua2, a->inverse_inertia) + physics_weighted_sq(c2, b->inverse_inertia);
    out->rb1 = v3_scale(c1, s);
    out->rb2 = v3_scale(c2, s);
    out->ra1 = v3_scale(ua1, s);
    out->ra2 = v3_scale(ua2, s);
    const f32 det = k11 * k22 - k12 * k12;
    if (det != 0.0f) {
        out->p11 = len_sq * k22 / det;
        out->p12 = -len_sq * k12 / det;
    }
}

// Angle between the axes in [0, π]. atan2 of sine and cosine stays accurate near both ends.
f32 physics_rotation2_angle(const Rotation2ConstraintData* rec, quat q_rel) {
    const v3 ap = quat_rotate(q_rel, rec->axis_a);
    return atan2f(v3_length(v3_cross(ap, rec->axis_b)), v3_dot(ap, rec->axis_b));
}

static inline void physics_rotation2_apply(PhysicsBodyView* a, PhysicsBodyView* b, const Rotation2Rows* r, f32 d1,
                                           f32 d2) {
    a->angular_velocity = v3_add(a->angular_velocity,
                                 physics_rows_v3_mul(a->inverse_inertia, v3_add(v3_scale(r->ra1, d1), v3_scale(r->ra2, d2))));
    b->angular_velocity = v3_add(b->angular_velocity,
                                 physics_rows_v3_mul(b->inverse_inertia, v3_add(v3_scale(r->rb1, d1), v3_scale(r->rb2, d2))));
}

// Locked: both increments come from the first row's velocity through the first row of the inverse
// mass, with the range error as bias. Otherwise the row is a cone: a one-sided limit that keeps
// the angle at or below upper, applied reversed along the first row.
void physics_rotation2_solve(PhysicsBodyView* a, PhysicsBodyView* b, Rotation2ConstraintData* rec, f32 inv_h,
                             b32 use_bias) {
    const quat q_rel = physics_relative_rotation(a->rotation, b->rotation);
    Rotation2Rows r;
    physics_rotation2_rows(&r, rec, q_rel, a, b);
    const f32 angle = physics_rotation2_angle(rec, q_rel);
    const f32 cdot1 = v3_dot(r.ra1, a->angular_velocity) + v3_dot(r.rb1, b->angular_velocity);
    if (rec->locked) {
        f32 bias = 0.0f, s = 1.0f, rs = 0.0f;
        if (use_bias) {
            bias = physics_range_error(angle, rec->lower, rec->upper) * rec->soft.bias_rate * rec->soft.mass_scale;
            s = rec->soft.mass_scale;
            rs = rec->soft.impulse_scale;
        }
        const f32 d2 = -r.p12 * (s * cdot1 + bias) - rs * rec->impulse2;
        rec->impulse2 += d2;
        const f32 d1 = -r.p11 * (s * cdot1 + bias) - rs * rec->impulse1;
        rec->impulse1 += d1;
        physics_rotation2_apply(a, b, &r, d1, d2);
        return;
    }
    const f32 k = physics_weighted_sq(r.ra1, a->inverse_inertia) + physics_weighted_sq(r.rb1, b->inverse_inertia);
    const f32 m = k == 0.0f ? 0.0f : 1.0f / k;
    f32 bias, s, rs;
    physics_limit_terms(rec->upper - angle, &rec->soft, inv_h, use_bias, &bias, &s, &rs);
    const f32 old = rec->cone_impulse;
    const f32 next = fmaxf(old - s * m * (bias - cdot1) - rs * old, 0.0f);
    rec->cone_impulse = next;
    physics_rotation2_apply(a, b, &r, -(next - old), 0.0f);
}

// Matches the solve: both stored impulses when locked, otherwise the cone impulse reversed on the
// first row.
void physics_rotation2_warm_start(PhysicsBodyView* a, PhysicsBodyView* b, const Rotation2ConstraintData* rec) {
    const quat q_rel = physics_relative_rotation(a->rotation, b->rotation);
    Rotation2Rows r;
    physics_rotation2_rows(&r, rec, q_rel, a, b);
    if (rec->locked)
        physics_rotation2_apply(a, b, &r, rec->impulse1, rec->impulse2);
    else
        physics_rotation2_apply(a, b, &r, -rec->cone_impulse, 0.0f);
}

// Rows for a three-axis rotation. qe = reference · q_rel is the rotation error, and n is its unit
// axis: flipped when w < 0 so it points the short way, or x when the error is nearly identity. t1
// and t2 complete an orthonormal basis, and b's rows are the negated a rows carried into b's
// frame. c is the first column of the inverse 3 by 3 mass, which spreads a scalar error along n
// over all three rows.
void physics_rotation3_rows(Rotation3Rows* out, const Rotation3ConstraintData* rec, quat q_rel, const PhysicsBodyView* a,
                            const PhysicsBodyView* b) {
    const quat qe = quat_mul(rec->reference, q_rel);
    v3 n = {qe.x, qe.y, qe.z};
    const f32 len_sq = v3_dot(n, n);
    n = len_sq < 1e-10f ? v3{1, 0, 0} : v3_scale(n, 1.0f / sqrtf(len_sq));
    if (qe.w < 0.0f) n = v3_neg(n);
    v3 t1;
    // t1 is built from the pair of components with the larger sum. Since n is unit, xy + xz = 1 +
    // n.x² ≥ 1, so the squared divisor is at least 1/2. Example: n = (0,0,1) gives t1 = (-1,0,0).
    const f32 xz = n.x * n.x + n.z * n.z, xy = n.x * n.x + n.y * n.y;
    if (xz < xy)
        t1 = v3_scale(v3{-n.y, n.x, 0}, 1.0f / sqrtf(xy));
    else
        t1 = v3_scale(v3{-n.z, 0, n.x}, 1.0f / sqrtf(xz));
    const v3 t2 = v3_cross(n, t1);
    out->a[0] = n;
    out->a[1] = t1;
    out->a[2] = t2;
    for (int i = 0; i < 3; ++i) out->b[i] = quat_rotate(q_rel, v3_neg(out->a[i]));
    f32 k[3][3], inv[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            k[i][j] = physics_weighted_dot(out->a[i], out->a[j], a->inverse_inertia) +
                      physics_weighted_dot(out->b[i], out->b[j], b->inverse_inertia);
    physics_mat3_inverse(k, inv);
    for (int i = 0; i < 3; ++i) out->c[i] = inv[i][0];
}

// Applies the world-frame inverse inertia q·diag(I)·q⁻¹ to v.
static inline v3 physics_world_inertia_apply(quat q, v3 inv_inertia, v3 v) {
    return quat_rotate(q, physics_rows_v3_mul(inv_inertia, quat_rotate(quat_conj(q), v)));
}

// World-frame angular mass of the pair, summed column by column from the unit axes and then
// inverted.
void physics_rotation3_world_mass(f32 out[3][3], const PhysicsBodyView* a, const PhysicsBodyView* b) {
    const quat qa = quat_normalize_or_zero(a->rotation), qb = quat_normalize_or_zero(b->rotation);
    const v3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    f32 k[3][3];
    for (int j = 0; j < 3; ++j) {
        const v3 col = v3_add(physics_world_inertia_apply(qa, a->inverse_inertia, axes[j]),
                              physics_world_inertia_apply(qb, b->inverse_inertia, axes[j]));
        for (int i = 0; i < 3; ++i) k[i][j] = physics_rows_v3_at(col, i);
    }
    physics_mat3_inverse(k, out);
}

// The world impulse is taken into each body's frame and scaled by its inverse inertia; a gains it
// and b loses it.
void physics_rotation3_apply_world(PhysicsBodyView* a, PhysicsBodyView* b, v3 impulse) {
    const quat qa = quat_normalize_or_zero(a->rotation), qb = quat_normalize_or_zero(b->rotation);
    a->angular_velocity = v3_add(a->angular_velocity, physics_rows_v3_mul(a->inverse_inertia, quat_rotate(quat_conj(qa), impulse)));
    b->angular_velocity = v3_sub(b->angular_velocity, physics_rows_v3_mul(b->inverse_inertia, quat_rotate(quat_conj(qb), impulse)));
}

// Locked with a zero range: all three axes are held, solved in world space.
static inline b32 physics_rotation3_full_lock(const Rotation3ConstraintData* rec) {
    return rec->locked && rec->lower == 0.0f && rec->upper == 0.0f;
}

// In a full lock, the error is the vector part of a.rotation · reference · conj(b.rotation), made
// short-way and doubled, which approximates the rotation vector for small angles. The accumulated
// impulse here is in world space.
void physics_rotation3_solve(v3* impulse_out, PhysicsBodyView* a, PhysicsBodyView* b, Rotation3ConstraintData* rec,
                             b32 use_bias) {
    if (physics_rotation3_full_lock(rec)) {
        f32 inv[3][3];
        physics_rotation3_world_mass(inv, a, b);
        const quat qa = quat_normalize_or_zero(a->rotation), qb = quat_normalize_or_zero(b->rotation);
        const v3 cdot = v3_sub(quat_rotate(qa, a->angular_velocity), quat_rotate(qb, b->angular_velocity));
        v3 u = cdot;
        if (use_bias) {
            const quat qe = quat_mul(quat_mul(a->rotation, rec->reference), quat_conj(b->rotation));
            v3 e = {qe.x, qe.y, qe.z};
            if (qe.w < 0.0f) e = v3_neg(e);
            e = v3_scale(e, 2.0f);
            u = v3_add(v3_scale(cdot, rec->soft.mass_scale), v3_scale(e, rec->soft.mass_scale * rec->soft.bias_rate));
        }
        const f32 ui[3] = {u.x, u.y, u.z};
        const f32 acc[3] = {rec->impulse.x, rec->impulse.y, rec->impulse.z};
        f32 inc[3];
        for (int i = 0; i < 3; ++i) {
            inc[i] = -(inv[i][0] * ui[0] + inv[i][1] * ui[1] + inv[i][2] * ui[2]);
            if (use_bias) inc[i] -= rec->soft.impulse_scale * acc[i];
        }
        const v3 p = {inc[0], inc[1], inc[2]};
        rec->impulse = v3_add(rec->impulse, p);
        physics_rotation3_apply_world(a, b, p);
        *impulse_out = p;
        return;
    }
    // Otherwise there is one scalar row along n, with angle = 2·asin of the error's vector length
    // (clamped to 1), in [0, π]. The increments d are in this call's row basis and accumulate
    // there.
    const quat q_rel = physics_relative_rotation(a->rotation, b->rotation);
    Rotation3Rows r;
    physics_rotation3_rows(&r, rec, q_rel, a, b);
    const quat qe = quat_mul(rec->reference, q_rel);
    const f32 angle = 2.0f * asinf(fminf(v3_length(v3{qe.x, qe.y, qe.z}), 1.0f));
    const f32 cdot = v3_dot(r.a[0], a->angular_velocity) + v3_dot(r.b[0], b->angular_velocity);
    f32 bias = 0.0f, s = 1.0f, rs = 0.0f;
    if (use_bias) {
        bias = physics_range_error(angle, rec->lower, rec->upper) * rec->soft.bias_rate * rec->soft.mass_scale;
        s = rec->soft.mass_scale;
        rs = rec->soft.impulse_scale;
    }
    const f32 u = s * cdot + bias;
    f32 acc[3] = {rec->impulse.x, rec->impulse.y, rec->impulse.z}, d[3];
    for (int i = 0; i < 3; ++i) {
        d[i] = -r.c[i] * u - rs * acc[i];
        acc[i] += d[i];
    }
    rec->impulse = v3{acc[0], acc[1], acc[2]};
    v3 wa = {0, 0, 0}, wb = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        wa = v3_add(wa, v3_scale(r.a[i], d[i]));
        wb = v3_add(wb, v3_scale(r.b[i], d[i]));
    }
    a->angular_velocity = v3_add(a->angular_velocity, physics_rows_v3_mul(a->inverse_inertia, wa));
    b->angular_velocity = v3_add(b->angular_velocity, physics_rows_v3_mul(b->inverse_inertia, wb));
    *impulse_out = v3{d[0], d[1], d[2]};
}

// Must match the solve's frame: a world impulse for a full lock, otherwise a row-basis impulse
// with rows rebuilt from the current poses.
void physics_rotation3_warm_start(PhysicsBodyView* a, PhysicsBodyView* b, const Rotation3ConstraintData* rec) {
    if (physics_rotation3_full_lock(rec)) {
        physics_rotation3_apply_world(a, b, rec->impulse);
        return;
    }
    const quat q_rel = physics_relative_rotation(a->rotation, b->rotation);
    Rotation3Rows r;
    physics_rotation3_rows(&r, rec, q_rel, a, b);
    const f32 p[3] = {rec->impulse.x, rec->impulse.y, rec->impulse.z};
    v3 wa = {0, 0, 0}, wb = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        wa = v3_add(wa, v3_scale(r.a[i], p[i]));
        wb = v3_add(wb, v3_scale(r.b[i], p[i]));
    }
    a->angular_velocity = v3_add(a->angular_velocity, physics_rows_v3_mul(a->inverse_inertia, wa));
    b->angular_velocity = v3_add(b->angular_velocity, physics_rows_v3_mul(b->inverse_inertia, wb));
}

// The scalar body of the manifold solve: one side's velocities with its mass.
struct PhysicsContactSide {
    v3 v;
    v3 w;
    // Inverse mass. i is the diagonal inverse inertia that scales the angular rows.
    f32 m;
    v3 i;
};

static inline void physics_contact_apply(PhysicsContactSide* a, PhysicsContactSide* b, v3 dir, v3 ang_a, v3 ang_b,
                                         f32 p) {
    a->v = v3_add(a->v, v3_scale(dir, p * a->m));
    a->w = v3_add(a->w, v3_scale(physics_rows_v3_mul(ang_a, a->i), p));
    b->v = v3_sub(b->v, v3_scale(dir, p * b->m));
    b->w = v3_add(b->w, v3_scale(physics_rows_v3_mul(ang_b, b->i), p));
}

// Solves one manifold on local copies of both velocities and writes them back at the end. Returns
// whether any point ends with a positive normal impulse, or returns 0 with nothing touched when
// row_count ≤ 0. The normal rows run first, then friction, but only in the pass without bias.
b32 physics_manifold_solve_soft(SolverBodyState* velocity_a, f32 inverse_mass_a, v3 inverse_inertia_a,
                                SolverBodyState* velocity_b, f32 inverse_mass_b, v3 inverse_inertia_b,
                                v3 delta_position_a, quat delta_rotation_a, v3 delta_position_b, quat delta_rotation_b,
                                const ContactPointRow* rows, i32 row_count, f32* normal_impulses,
                                f32* tangent_impulses, f32* total_normal_impulses, const ContactStreamData* manifold,
                                const SoftCoefficients* softness, f32 max_bias_velocity, f32 inv_h, b32 use_bias,
                                b32 anchored) {
    if (row_count <= 0) return 0;
    PhysicsContactSide a = {velocity_a->linear_velocity, velocity_a->angular_velocity, inverse_mass_a,
                            inverse_inertia_a};
    PhysicsContactSide b = {velocity_b->linear_velocity, velocity_b->angular_velocity, inverse_mass_b,
                            inverse_inertia_b};
    const v3 n = manifold->normal;
    const quat qa = quat_normalize_or_identity(delta_rotation_a);
    const quat qb = quat_normalize_or_identity(delta_rotation_b);
    b32 any = 0;
    for (i32 i = 0; i < row_count; ++i) {
        const ContactPointRow* r = &rows[i];
        const v3 pa = v3_add(delta_position_a, quat_rotate(qa, r->anchor_a));
        const v3 pb = v3_add(delta_position_b, quat_rotate(qb, r->anchor_b));
        // Current separation: the anchors moved by each body's change in pose this step, measured
        // along the normal, plus the separation the row was built with.
        const f32 s = v3_dot(n, v3_sub(pa, pb)) + r->base_separation;
        f32 bias = 0.0f, mass_scale = 1.0f, impulse_scale = 0.0f;
        // An open gap may close within the substep, while penetration is pushed out softly with a
        // cap. Example: mass_scale 0.9, bias_rate 60 and s = -0.1 give -5.4, limited to -3 when
        // max_bias_velocity is 3.
        if (s > 0.0f) {
            bias = s * inv_h;
        } else if (use_bias) {
            bias = fmaxf(softness->mass_scale * softness->bias_rate * s, -max_bias_velocity);
            mass_scale = softness->mass_scale;
            impulse_scale = softness->impulse_scale;
        }
        const f32 vn = v3_dot(v3_sub(a.v, b.v), n) + v3_dot(r->normal_ang_a, a.w) + v3_dot(r->normal_ang_b, b.w);
        const f32 old = normal_impulses[i];
        const f32 next = fmaxf(old - r->normal_mass * (mass_scale * vn + bias) - impulse_scale * old, 0.0f);
        const f32 delta = next - old;
        normal_impulses[i] = next;
        // Running total across calls; this function only adds to it.
        total_normal_impulses[i] += delta;
        if (delta != 0.0f) physics_contact_apply(&a, &b, n, r->normal_ang_a, r->normal_ang_b, delta);
    }
    if (!use_bias) {
        const v3 t1 = manifold->tangent1, t2 = manifold->tangent2;
        for (i32 i = 0; i < row_count; ++i) {
            const ContactPointRow* r = &rows[i];
            // Friction is bounded by the point's current normal impulse times the manifold's
            // friction.
            const f32 limit = manifold->friction * normal_impulses[i];
            // anchored measures slip against b as if at rest, though the impulses are still
            // applied to b.
            const v3 vb = anchored ? v3{0, 0, 0} : b.v;
            const v3 wb = anchored ? v3{0, 0, 0} : b.w;
            const v3 dv = v3_sub(a.v, vb);
            const f32 vt1 = v3_dot(dv, t1) + v3_dot(r->tangent1_ang_a, a.w) + v3_dot(r->tangent1_ang_b, wb);
            const f32 vt2 = v3_dot(dv, t2) + v3_dot(r->tangent2_ang_a, a.w) + v3_dot(r->tangent2_ang_b, wb);
            const f32 old1 = tangent_impulses[2 * i], old2 = tangent_impulses[2 * i + 1];
            f32 f1 = old1 - r->tangent1_mass * vt1;
            f32 f2 = old2 - r->tangent2_mass * vt2;
            const f32 len_sq = f1 * f1 + f2 * f2;
            // A pair outside the friction circle is scaled back onto it, e.g. limit 2 with (3, 4)
            // gives (1.2, 1.6).
            if (len_sq > limit * limit) {
                const f32 scale = limit / sqrtf(fmaxf(len_sq, 1e-30f));
                f1 *= scale;
                f2 *= scale;
            }
            tangent_impulses[2 * i] = f1;
            tangent_impulses[2 * i + 1] = f2;
            if (f1 - old1 != 0.0f) physics_contact_apply(&a, &b, t1, r->tangent1_ang_a, r->tangent1_ang_b, f1 - old1);
            if (f2 - old2 != 0.0f) physics_contact_apply(&a, &b, t2, r->tangent2_ang_a, r->tangent2_ang_b, f2 - old2);
        }
    }
    for (i32 i = 0; i < row_count; ++i) any |= normal_impulses[i] > 0.0f;
    velocity_a->linear_velocity = a.v;
    velocity_a->angular_velocity = a.w;
    velocity_b->linear_velocity = b.v;
    velocity_b->angular_velocity = b.w;
    return any;
}
