#include "engine/physics/physics_joint_stage.h"

#include "engine/physics/physics_finish.h"
#include "lib/lanes.h"

void physics_constraint_solve(const ConstraintHeader* constraint, const PhysicsJointContext* ctx) {
    const u8 kind = constraint->kind;
    if (kind < ConstraintKind_Position || kind > ConstraintKind_Rotation3) return;
    PhysicsBodyView a, b;
    physics_joint_bodies_gather(ctx, constraint, &a, &b);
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
        default:
            physics_rotation3_solve(&applied, &a, &b, (Rotation3ConstraintData*)constraint->data, use_bias);
            break;
    }
    physics_body_view_store(&a);
    physics_body_view_store(&b);
}

void physics_constraint_warm_start(const ConstraintHeader* constraint, const PhysicsJointContext* ctx) {
    const u8 kind = constraint->kind;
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
    if (joint_list->joint_count == 0) return;
    PhysicsJointContext ctx;
    physics_joint_context(&ctx, stage, 0);
    const i32* start = joint_list->joint_colour_start;
    for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
        const i32 n = start[c + 1] - start[c];
        if (n == 0) continue;
        i32 b, e;
        physics_finish_slice(n, lane, lane_count, &b, &e);
        for (i32 i = start[c] + b; i < start[c] + e; ++i) physics_constraint_warm_start(joint_list->joints[i].header, &ctx);
        lane_barrier_all_current();
    }
    if (joint_list->joint_count > start[PHYSICS_COLOUR_OVERFLOW]) {
        if (lane == 0) {
            for (i32 i = start[PHYSICS_COLOUR_OVERFLOW]; i < joint_list->joint_count; ++i)
                physics_constraint_warm_start(joint_list->joints[i].header, &ctx);
        }
        lane_barrier_all_current();
    }
}
