// Wheel suspension rays: the ray context of a step's wheels (the layers to cast against, which
// of them holds the dynamic bodies, the up vector and the steepest accepted ground) and the cast
// from a wheel's mount point along its suspension.
//
// Rules for callers:
// - Casts only read the layers; any lane may cast at once while no layer is being rebuilt.
// - Ground whose normal makes more than the slope limit with `up` is passed through, so a hit
//   behind it may be taken.
#pragma once
#include "engine/physics/physics_query.h"
#include "engine/physics_vehicle/physics_vehicle.h"

struct WheelWorld {
    const PhysicsWorld* const* layers;
    u32 layer_count;
    u32 dynamic_layer;      // index of the dynamic-body layer in `layers`
    u32 dynamic_row_count;  // rows from here on in that layer are kinematic bodies
    v3 up;
    f32 slope_cos;  // cosine of the steepest accepted ground
};
static_assert(sizeof(WheelWorld) == 40, "WheelWorld is 40 bytes");

struct WheelRayHit {
    i32 layer;  // index in the layer list
    u32 slot;   // the row's slot in its layer
    u32 row;    // the row's index (collider id) in its layer
    v3 point;
    v3 normal;
    f32 suspension_length;  // max(fraction (max_length + radius) - radius, 0)
};

// 1 and the nearest accepted hit from the mount point along the suspension over max_length +
// radius, from the chassis entity pose; 0 without one (hit untouched).
b32 physics_wheel_raycast(const WheelSettings* settings, v3 chassis_position, quat chassis_rotation,
                          const PhysicsWorld* const* layers, u32 layer_count, u64 filter,
                          const PhysicsQueryExclusion* exclusion, v3 up, f32 slope_cos, WheelRayHit* hit);
