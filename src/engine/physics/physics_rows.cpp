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

void physics_body_view_store(const PhysicsBodyView* view) {
    if (!view->state) return;
    view->state->linear_velocity = view->linear_velocity;
    view->state->angular_velocity = view->angular_velocity;
}

f32 physics_row_velocity(const PhysicsBodyView* a, const PhysicsBodyView* b, v3 dir, v3 ang_a, v3 ang_b) {
    return v3_dot(dir, v3_sub(a->linear_velocity, b->linear_velocity)) + v3_dot(ang_a, a->angular_velocity) +
           v3_dot(ang_b, b->angular_velocity);
}

static inline v3 v3_mul(v3 a, v3 b) { return v3{a.x * b.x, a.y * b.y, a.z * b.z}; }

void physics_row_apply(PhysicsBodyView* a, PhysicsBodyView* b, v3 dir, v3 ang_a, v3 ang_b, f32 impulse) {
    a->linear_velocity = v3_add(a->linear_velocity, v3_scale(dir, a->inverse_mass * impulse));
    a->angular_velocity = v3_add(a->angular_velocity, v3_scale(v3_mul(a->inverse_inertia, ang_a), impulse));
    b->linear_velocity = v3_sub(b->linear_velocity, v3_scale(dir, b->inverse_mass * impulse));
    b->angular_velocity = v3_add(b->angular_velocity, v3_scale(v3_mul(b->inverse_inertia, ang_b), impulse));
}

f32 physics_range_error(f32 x, f32 lower, f32 upper) { return fminf(x - lower, fmaxf(x - upper, 0.0f)); }

f32 physics_row_bilateral_increment(f32 mass, f32 cdot, f32 err, f32 accumulated, const SoftCoefficients* soft,
                                    b32 use_bias) {
    if (!use_bias) return -mass * cdot;
    return -mass * (soft->mass_scale * cdot + soft->mass_scale * soft->bias_rate * err) -
           soft->impulse_scale * accumulated;
}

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

// The scalar body of the manifold solve: one side's velocities with its mass.
struct PhysicsContactSide {
    v3 v;
    v3 w;
    f32 m;
    v3 i;
};

static inline void physics_contact_apply(PhysicsContactSide* a, PhysicsContactSide* b, v3 dir, v3 ang_a, v3 ang_b,
                                         f32 p) {
    a->v = v3_add(a->v, v3_scale(dir, p * a->m));
    a->w = v3_add(a->w, v3_scale(v3_mul(ang_a, a->i), p));
    b->v = v3_sub(b->v, v3_scale(dir, p * b->m));
    b->w = v3_add(b->w, v3_scale(v3_mul(ang_b, b->i), p));
}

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
        const f32 s = v3_dot(n, v3_sub(pa, pb)) + r->base_separation;
        f32 bias = 0.0f, mass_scale = 1.0f, impulse_scale = 0.0f;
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
        total_normal_impulses[i] += delta;
        if (delta != 0.0f) physics_contact_apply(&a, &b, n, r->normal_ang_a, r->normal_ang_b, delta);
    }
    if (!use_bias) {
        const v3 t1 = manifold->tangent1, t2 = manifold->tangent2;
        for (i32 i = 0; i < row_count; ++i) {
            const ContactPointRow* r = &rows[i];
            const f32 limit = manifold->friction * normal_impulses[i];
            const v3 vb = anchored ? v3{0, 0, 0} : b.v;
            const v3 wb = anchored ? v3{0, 0, 0} : b.w;
            const v3 dv = v3_sub(a.v, vb);
            const f32 vt1 = v3_dot(dv, t1) + v3_dot(r->tangent1_ang_a, a.w) + v3_dot(r->tangent1_ang_b, wb);
            const f32 vt2 = v3_dot(dv, t2) + v3_dot(r->tangent2_ang_a, a.w) + v3_dot(r->tangent2_ang_b, wb);
            const f32 old1 = tangent_impulses[2 * i], old2 = tangent_impulses[2 * i + 1];
            f32 f1 = old1 - r->tangent1_mass * vt1;
            f32 f2 = old2 - r->tangent2_mass * vt2;
            const f32 len_sq = f1 * f1 + f2 * f2;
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
