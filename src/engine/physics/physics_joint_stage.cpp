/*
 * Runs joint and wheel constraints during the solve: each joint record is dispatched by kind to
 * its solve or warm-start routine over gathered body views, which are stored back afterwards. A
 * wheel copies its chassis and ground into WheelGather views, runs the vehicle suspension, axle
 * motor and tyre friction routines on them, and then scatters the velocities back to the body
 * states. The warm-start stage walks the joint list colour by colour, splits each colour across
 * lanes with a barrier after it, and runs the overflow joints on lane 0 alone.
 */
#include "engine/physics/physics_joint_stage.h"

#include <string.h>

#include "engine/physics/physics_finish.h"
#include "lib/lanes.h"

static void physics_wheel_view_dynamic(const PhysicsJointContext* ctx, i32 index, quat mount, WheelBodyView* v,
                                       WheelVelocity* vel, quat* principal) {
    const PhysicsPose pose = physics_dynamic_body_pose(ctx, index);
    const SolverBodyState* s = &ctx->states[index];
    *principal = quat_normalize_or_identity(pose.orientation);
    v->kind = 2;
    v->inverse_mass = ctx->bodies[index].inverse_mass;
    v->inverse_inertia = ctx->bodies[index].inverse_inertia;
    // rotation is the body orientation with the mount rotation taken off.
    v->rotation = quat_mul(pose.orientation, quat_conj(mount));
    v->mount = mount;
    v->center = pose.center;
    vel->linear = s->linear_velocity;
    vel->angular = quat_rotate(*principal, s->angular_velocity);
}

void physics_wheel_gather(const PhysicsJointContext* ctx, const WheelSolverRecord* wheel, WheelGather* out) {
    // Zeroing leaves the ground as kind 0 with zero velocity and no state pointer, which is what
    // remains when the wheel has neither a dynamic nor a kinematic ground.
    memset(out, 0, sizeof(*out));
    out->ground.rotation = out->ground.mount = quat_identity();
    out->ground_principal = quat_identity();
    physics_wheel_view_dynamic(ctx, wheel->chassis_body, wheel->principal_local, &out->chassis, &out->chassis_velocity,
                               &out->chassis_principal);
    out->chassis_state = &ctx->states[wheel->chassis_body];
    if (wheel->ground_body >= 0) {
        physics_wheel_view_dynamic(ctx, wheel->ground_body, quat_identity(), &out->ground, &out->ground_velocity,
                                   &out->ground_principal);
        out->ground_state = &ctx->states[wheel->ground_body];
    } else if (wheel->ground_kind == 1 && wheel->ground_kinematic >= 0) {
        const PhysicsPose pose = physics_kinematic_body_pose(ctx, wheel->ground_kinematic);
        const SolverBodyState* s = &ctx->kinematic_states[wheel->ground_kinematic];
        out->ground.kind = 1;
        out->ground.rotation = pose.orientation;
        out->ground.center = pose.center;
        out->ground_velocity.linear = s->linear_velocity;
        out->ground_velocity.angular = quat_rotate(quat_normalize_or_identity(pose.orientation), s->angular_velocity);
    }
}

void physics_wheel_scatter(const WheelGather* view) {
    // Only dynamic bodies are written back, with angular velocity returned to the principal frame
    // by the inverse of the gather rotation.
    view->chassis_state->linear_velocity = view->chassis_velocity.linear;
    view->chassis_state->angular_velocity = quat_rotate(quat_conj(view->chassis_principal), view->chassis_velocity.angular);
    if (view->ground_state) {
        view->ground_state->linear_velocity = view->ground_velocity.linear;
        view->ground_state->angular_velocity = quat_rotate(quat_conj(view->ground_principal), view->ground_velocity.angular);
    }
}

static void physics_wheel_constraint(const ConstraintHeader* constraint, const PhysicsJointContext* ctx, b32 solve) {
    const WheelConstraintData* data = (const WheelConstraintData*)constraint->data;
    WheelSolverRecord* wheel = &ctx->wheels[data->wheel];
    WheelGather g;
    physics_wheel_gather(ctx, wheel, &g);
    // Solving runs suspension, then the axle motor, then tyre friction, all on the same views;
    // warm starting applies the stored rows at full scale and then the axle motor.
    if (solve) {
        physics_vehicle_suspension_solve(&wheel->contact, wheel->rows, &g.chassis, &g.chassis_velocity, &g.ground,
                                         &g.ground_velocity);
        physics_vehicle_axle_motor_solve(&wheel->axle, wheel->settings, &wheel->contact, ctx->h);
        WheelFrictionItem item = {wheel->settings, &wheel->contact, wheel->rows, &g.ground, &g.ground_velocity};
        physics_vehicle_tyre_friction_solve(&item, 1, &g.chassis, &g.chassis_velocity);
    } else {
        physics_vehicle_rows_warm_start(wheel->rows, &wheel->contact, &g.chassis, &g.chassis_velocity, &g.ground,
                                        &g.ground_velocity, 1.0f);
        physics_vehicle_axle_motor_warm_start(&wheel->axle, wheel->settings, &wheel->contact);
    }
    // Scattering after either path is what carries the wheel's velocity changes into the body
    // states.
    physics_wheel_scatter(&g);
}

void physics_constraint_solve(const ConstraintHeader* constraint, const PhysicsJointContext* ctx) {
    const u8 kind = constraint->kind;
    if (kind == ConstraintKind_Wheel) {
        physics_wheel_constraint(constraint, ctx, 1);
        return;
    }
    // After the wheel check, kinds outside Position..Rotation3 are ignored without touching any
    // body.
    if (kind < ConstraintKind_Position || kind > ConstraintKind_Rotation3) return;
    PhysicsBodyView a, b;
    physics_joint_bodies_gather(ctx, constraint, &a, &b);
    // With no_bias set, every row solver below gets use_bias 0.
    const b32 use_bias = ctx->no_bias == 0;
    v3 applied;
    switch (kind) {
        case ConstraintKind_Position:
            physics_point_rows_solve(&applied, &a, &b, (PositionConstraintData*)constraint->data, use_bias);
            break;
        case ConstraintKind_Rotation1:
            physics_rotation1_solve(&a, &b, (Rotation1ConstraintData*)constraint->data, ctx->inv_h, use_bias);
            break;
        case ConstraintKind_Rotation2:
            physics_rotation2_solve(&a, &b, (Rotation2ConstraintData*)constraint->data, ctx->inv_h, use_bias);
            break;
        // After the range check, the default case takes the remaining kind, Rotation3.
        default:
            physics_rotation3_solve(&applied, &a, &b, (Rotation3ConstraintData*)constraint->data, use_bias);
            break;
    }
    // Both views are stored back after each constraint, so the next constraint sees the updated
    // velocities.
    physics_body_view_store(&a);
    physics_body_view_store(&b);
}

void physics_constraint_warm_start(const ConstraintHeader* constraint, const PhysicsJointContext* ctx) {
    const u8 kind = constraint->kind;
    if (kind == ConstraintKind_Wheel) {
        physics_wheel_constraint(constraint, ctx, 0);
        return;
    }
    if (kind < ConstraintKind_Position || kind > ConstraintKind_Rotation3) return;
    PhysicsBodyView a, b;
    physics_joint_bodies_gather(ctx, constraint, &a, &b);
    switch (kind) {
        case ConstraintKind_Position:
            physics_point_rows_warm_start(&a, &b, (const PositionConstraintData*)constraint->data);
            break;
        case ConstraintKind_Rotation1:
            physics_rotation1_warm_start(&a, &b, (const Rotation1ConstraintData*)constraint->data);
            break;
        case ConstraintKind_Rotation2:
            physics_rotation2_warm_start(&a, &b, (const Rotation2ConstraintData*)constraint->data);
            break;
        default:
            physics_rotation3_warm_start(&a, &b, (const Rotation3ConstraintData*)constraint->data);
            break;
    }
    physics_body_view_store(&a);
    physics_body_view_store(&b);
}

void physics_joint_warm_start_stage(const ConstraintGraph* joint_list, const SolverStepContext* stage, u32 lane,
                                    u32 lane_count) {
    // This returns before any barrier when there are no joints; every lane reads the same count,
    // so either all lanes skip or none do.
    if (joint_list->joint_count == 0) return;
    PhysicsJointContext ctx;
    physics_joint_context(&ctx, stage, 0);
    const i32* start = joint_list->joint_colour_start;
    for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
        const i32 n = start[c + 1] - start[c];
        if (n == 0) continue;
        i32 b, e;
        // Each colour is split like the bodies: n = 7 over 2 lanes gives [0,4) and [4,7), each
        // offset by start[c].
        physics_finish_slice(n, lane, lane_count, &b, &e);
        for (i32 i = start[c] + b; i < start[c] + e; ++i) physics_constraint_warm_start(joint_list->joints[i].header, &ctx);
        // The barrier after each non-empty colour keeps lanes from running two colours at once; an
        // empty colour skips it on every lane alike, since n is the same for all lanes.
        lane_barrier_all_current();
    }
    if (joint_list->joint_count > start[PHYSICS_COLOUR_OVERFLOW]) {
        // Joints from start[PHYSICS_COLOUR_OVERFLOW] to the end run in order on lane 0 while the
        // other lanes wait at the barrier.
        if (lane == 0) {
            for (i32 i = start[PHYSICS_COLOUR_OVERFLOW]; i < joint_list->joint_count; ++i)
                physics_constraint_warm_start(joint_list->joints[i].header, &ctx);
        }
        lane_barrier_all_current();
    }
}
