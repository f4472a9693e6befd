/*
 * Casts one wheel's suspension ray. The segment from the world mount point along the rotated
 * suspension direction is boxed, and each layer is queried with that box. A callback ray-tests
 * every candidate body and keeps the nearest hit whose normal is within the slope limit. The best
 * fraction is shared across layers, so a later layer wins only with a strictly nearer hit.
 */
#include "engine/physics/physics_wheel_ray.h"

#include <math.h>

#include "engine/physics/physics_ray.h"

// Per-cast state for the query callback; `layer` is set before each layer's query so that a hit
// records its source.
struct WheelRayContext {
    v3 start;
    v3 end;
    v3 up;
    f32 slope_cos;
    i32 layer;
    f32 best;
    b32 found;
    WheelRayHit hit;
    f32 fraction;
};

static void physics_wheel_ray_hit(const PhysicsQueryCandidate* candidate, void* user) {
    WheelRayContext* ctx = (WheelRayContext*)user;
    const ColliderBody* b = &candidate->body;
    PhysicsRayHit h;
    if (!physics_ray_vs_collider(&ctx->start, &ctx->end, &b->collider, &b->pos, &b->rot, b->scale, &h)) return;
    // The negated comparisons also reject NaN. Steep ground is skipped without ending the search,
    // so a farther, flatter hit can still be taken.
    if (!(h.fraction < ctx->best)) return;
    if (!(v3_dot(h.normal, ctx->up) > ctx->slope_cos)) return;
    ctx->best = h.fraction;
    ctx->found = 1;
    ctx->hit.layer = ctx->layer;
    ctx->hit.slot = candidate->slot;
    ctx->hit.row = candidate->id;
    ctx->hit.point = h.point;
    ctx->hit.normal = h.normal;
    ctx->fraction = h.fraction;
}

b32 physics_wheel_raycast(const WheelSettings* settings, v3 chassis_position, quat chassis_rotation,
                          const PhysicsWorld* const* layers, u32 layer_count, u64 filter,
                          const PhysicsQueryExclusion* exclusion, v3 up, f32 slope_cos, WheelRayHit* hit) {
    const f32 reach = settings->max_length + settings->radius;
    WheelRayContext ctx;
    ctx.start = v3_add(chassis_position, quat_rotate(chassis_rotation, settings->mount_point));
    ctx.end = v3_add(ctx.start, v3_scale(quat_rotate(chassis_rotation, settings->suspension_dir), reach));
    ctx.up = up;
    ctx.slope_cos = slope_cos;
    ctx.best = 3.4028235e38f;
    ctx.found = 0;
    ctx.fraction = 0.0f;
    const f32 box[6] = {fminf(ctx.start.x, ctx.end.x), fminf(ctx.start.y, ctx.end.y), fminf(ctx.start.z, ctx.end.z),
                        fmaxf(ctx.start.x, ctx.end.x), fmaxf(ctx.start.y, ctx.end.y), fmaxf(ctx.start.z, ctx.end.z)};
    for (u32 i = 0; i < layer_count; ++i) {
        ctx.layer = (i32)i;
        physics_query_aabb(box, layers[i], filter, exclusion, physics_wheel_ray_hit, &ctx);
    }
    if (!ctx.found) return 0;
    *hit = ctx.hit;
    // Fraction is of the full reach: with max_length 0.5 and radius 0.3 (reach 0.8), fraction 0.5
    // gives 0.1 and fraction 0.25 gives 0.
    hit->suspension_length = fmaxf(ctx.fraction * reach - settings->radius, 0.0f);
    return 1;
}
