/*
 * Runs the per-substep wheel work on solver bodies. The chassis entity pose is rebuilt from each
 * body's start pose plus its substep deltas, and the suspension is re-cast from that pose.
 * Contacts and rows are then prepared for the velocity solve. Afterwards a bottomed-out wheel
 * pushes its chassis, and any dynamic ground, out along the contact normal.
 * physics_wheel_pose_store writes the moved pose back as deltas in the form
 * physics_wheel_chassis_pose reads.
 */
#include "engine/physics/physics_wheel_stage.h"

#include "lib/vec_math.h"

PhysicsTransform physics_wheel_chassis_pose(const SolverStepContext* stage, const WheelSolverRecord* wheel) {
    const SolverBodyData* body = &stage->bodies[wheel->chassis_body];
    const SolverBodyState* s = &stage->states[wheel->chassis_body];
    const quat principal = quat_mul(s->delta_rotation, body->orientation_start);
    const v3 com = v3_add(body->center_start, s->delta_position);
    // The entity rotation removes the principal frame's local rotation; the entity position is the
    // centre of mass minus the rotated local centre offset.
    const quat q_e = quat_mul(principal, quat_conj(wheel->principal_local));
    const v3 p_e = v3_sub(com, quat_rotate(quat_normalize_or_zero(q_e), wheel->com_local));
    return PhysicsTransform{p_e, q_e};
}

void physics_wheels_recast_stage(const SolverStepContext* stage, i32 first, i32 end) {
    const WheelWorld* world = stage->wheel_world;
    for (i32 i = first; i < end; ++i) {
        WheelSolverRecord* w = &stage->wheels[i];
        const WheelSettings* s = w->settings;
        WheelContact* c = &w->contact;
        const PhysicsTransform pose = physics_wheel_chassis_pose(stage, w);
        const quat q = quat_normalize_or_zero(pose.q);
        const PhysicsQueryExclusion self = {world->layers[world->dynamic_layer], (u32)w->chassis_body};
        WheelRayHit hit;
        const b32 got = physics_wheel_raycast(s, pose.p, q, world->layers, world->layer_count, w->chassis_filter, &self,
                                              world->up, world->slope_cos, &hit);
        if (got) {
            // Kind 0 is a hit outside the dynamic layer. In that layer, rows below
            // dynamic_row_count are dynamic (kind 2, index = row) and the rest are kinematic (kind
            // 1, index = row - dynamic_row_count). For example, 10 dynamic rows and row 13 give
            // kinematic 3.
            i32 kind = 0, index = -1;
            if ((u32)hit.layer == world->dynamic_layer) {
                kind = hit.row < world->dynamic_row_count ? 2 : 1;
                index = kind == 2 ? (i32)hit.row : (i32)(hit.row - world->dynamic_row_count);
            }
            // Every kind-0 hit counts as the same ground. Different ground only re-projects the
            // old plane and leaves in_contact as it was.
            const b32 other = kind != w->ground_kind ||
                              (kind == 2 && index != w->ground_body) || (kind == 1 && index != w->ground_kinematic);
            if (other) {
                physics_wheel_keep_plane(s, c, pose.p, q);
                continue;
            }
        }
        c->in_contact = got;
        // A miss drops contact and extends to max_length; the other contact fields keep their old
        // values.
        if (!got) {
            c->suspension_length = s->max_length;
            continue;
        }
        c->suspension_length = hit.suspension_length;
        c->contact_point = hit.point;
        c->contact_normal = hit.normal;
        physics_wheel_axes(s, c->steer, q, hit.normal, &c->longitudinal_dir, &c->lateral_dir);
        const v3 hub = v3_add(s->mount_point, v3_scale(s->suspension_dir, c->suspension_length));
        // Reference plane for physics_wheel_hub_error: n dotted with the world hub at the new
        // length.
        c->hub_plane = v3_dot(hit.normal, v3_add(pose.p, quat_rotate(q, hub)));
    }
}

void physics_wheels_prepare_stage(const SolverStepContext* stage, i32 first, i32 end, b32 first_substep) {
    PhysicsJointContext ctx;
    physics_joint_context(&ctx, stage, 0);
    for (i32 i = first; i < end; ++i) {
        WheelSolverRecord* w = &stage->wheels[i];
        WheelGather g;
        physics_wheel_gather(&ctx, w, &g);
        v3 v = g.chassis_velocity.linear;
        // On the first substep, one substep of gravity (gravity * h) is taken off the linear
        // velocity that slip is computed from.
        if (first_substep) v = v3_sub(v, v3_scale(stage->bodies[w->chassis_body].gravity, stage->h));
        // Slip and friction read the spin from before this substep's drive and brake, and the
        // brake acts on the driven spin. The rows are built last, from the contact state the
        // earlier steps leave.
        physics_wheel_friction_update(w->settings, &w->contact, stage->h, v, g.chassis_velocity.angular, g.chassis.center,
                                      w->ground_friction, WheelFrictionWeights{w->tyre_weight, w->ground_weight});
        physics_wheel_drive(w->settings, &w->contact, w->drive_torque, stage->h);
        physics_wheel_brake(w->settings, &w->contact, w->brake, w->handbrake, stage->h);
        physics_wheel_rows_prepare(w->settings, &w->contact, w->rows, stage->h, &g.chassis, &g.ground);
    }
}

f32 physics_wheel_hub_error(const SolverStepContext* stage, const WheelSolverRecord* w) {
    if (!w->contact.in_contact) return 0.0f;
    const PhysicsTransform pose = physics_wheel_chassis_pose(stage, w);
    const v3 hub = v3_add(w->settings->mount_point, v3_scale(w->settings->suspension_dir, w->settings->min_length));
    const v3 world = v3_add(pose.p, quat_rotate(quat_normalize_or_zero(pose.q), hub));
    return v3_dot(w->contact.contact_normal, world) - w->contact.hub_plane;
}

b32 physics_wheel_position_push(const WheelContact* contact, WheelRow* row, WheelBodyView* chassis,
                                WheelBodyView* ground, f32 hub_error, f32 fraction) {
    const v3 n = contact->contact_normal;
    const v3 r_a = v3_sub(contact->contact_point, chassis->center);
    const v3 r_b = v3_sub(contact->contact_point, ground->center);
    const f32 k = physics_wheel_row_mass(row, chassis, r_a, ground, r_b, v3_neg(n));
    // K is zero when neither body is dynamic; nothing can be moved.
    if (k == 0.0f) return 0;
    // hub_error is negative when bottomed out, so p is positive: the chassis moves along +n and
    // the ground along -n. K 0.5, fraction 0.2 and hub_error -0.1 give p = 0.04.
    const f32 p = -(1.0f / k) * fraction * hub_error;
    if (chassis->kind == 2) {
        chassis->center = v3_add(chassis->center, v3_scale(n, p * chassis->inverse_mass));
        chassis->rotation = physics_quat_integrate(chassis->rotation, v3_scale(row->inv_inertia_ang_chassis, p), -1.0f);
    }
    if (ground->kind == 2) {
        ground->center = v3_sub(ground->center, v3_scale(n, p * ground->inverse_mass));
        ground->rotation = physics_quat_integrate(ground->rotation, v3_scale(row->inv_inertia_ang_ground, p), 1.0f);
    }
    return 1;
}

// conj(q) / |q|², zero when q has no length.
static quat physics_wheel_quat_inverse(quat q) {
    const f32 d = quat_dot(q, q);
    if (!(d > 0.0f)) return quat{0, 0, 0, 0};
    return quat{-q.x / d, -q.y / d, -q.z / d, q.w / d};
}

static void physics_wheel_pose_store(const SolverStepContext* stage, i32 body, const WheelBodyView* view) {
    const SolverBodyData* b = &stage->bodies[body];
    SolverBodyState* s = &stage->states[body];
    const quat principal = quat_mul(view->rotation, view->mount);
    s->delta_position = v3_sub(view->center, b->center_start);
    // Inverse of the read in physics_wheel_chassis_pose: principal = rotation * mount, with both
    // deltas taken against the step start.
    s->delta_rotation = quat_mul(principal, physics_wheel_quat_inverse(b->orientation_start));
}

void physics_wheel_position_stage(const SolverStepContext* stage, const ConstraintHeader* constraint) {
    const WheelConstraintData* data = (const WheelConstraintData*)constraint->data;
    const WheelSolverRecord* w = &stage->wheels[data->wheel];
    if (!w->contact.in_contact || !(w->hub_error < 0.0f)) return;
    PhysicsJointContext ctx;
    physics_joint_context(&ctx, stage, 0);
    WheelGather g;
    physics_wheel_gather(&ctx, w, &g);
    // A copy, because physics_wheel_row_mass inside the push clears every field but the impulse;
    // the record's end-stop row keeps what rows_prepare built.
    WheelRow row = w->rows[WHEEL_ROW_END_STOP];
    if (!physics_wheel_position_push(&w->contact, &row, &g.chassis, &g.ground, w->hub_error, 0.2f)) return;
    physics_wheel_pose_store(stage, w->chassis_body, &g.chassis);
    // The ground pose is written back only for a ground body index of 0 or more.
    if (w->ground_body >= 0) physics_wheel_pose_store(stage, w->ground_body, &g.ground);
}
