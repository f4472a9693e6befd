// Pod motion over the ground: the second half of the pod step. Moves the pod, keeps it out of
// steep terrain and off the drops beside raised road, hovers it 1.9 m above the ground or a fluid
// sheet, counts landings, eases pitch and bank and publishes the body outputs (speed, probes,
// engine load, body acceleration). Also the ground queries every pod rule shares: each has a fixed
// answer without a built heightfield (height 0, normal up, road distance 1e30, lap distance 0).
//
// Rules for callers: plain functions over the records handed in; no allocation, no logging, no
// state. `hf` and `track` may be null.
#pragma once
#include "dravella/dv_car.h"

struct DvHeightfield;

// What the handling half of the step hands to the ground pass.
struct DvPodMotion {
    f32 vx, vy, vz;  // velocity after the handling rules
    f32 s, c;        // sin and cos of the heading
    f32 f, l;        // forward and lateral speed
    f32 lean, roll;  // attitude axes
    b32 drift_held;
    b32 kart;
    f32 top_speed;  // v of this step
    f32 dt;
};

// Terrain height at (x, z); with `normal` also its unit normal.
f32 dv_ground_height(const DvHeightfield* hf, f32 x, f32 z, v3* normal);
// Distance from the road centre line (1e30 without a heightfield).
f32 dv_ground_road_distance(const DvHeightfield* hf, f32 x, f32 z);
// Lap distance of the nearest road point (0 without a heightfield), read so that points on either
// side of the start line never blend (`track` gives the lap length; null reads the grid as it is).
f32 dv_ground_lap_distance(const DvHeightfield* hf, const DvTrack* track, f32 x, f32 z);
// Surface height of a set-piece: its base plus its height.
f32 dv_setpiece_top(const DvSetpiece* sp);

// Turns `yaw` toward the horizontal direction of `velocity` (at 7 per second, only for speeds of
// 5 m/s and more and headings within 1.2 rad).
void dv_pod_align_yaw(DvPod* pod, const f32 velocity[3], f32 dt);

// The ground pass for one pod: moves it from its position by `m` and writes position, rotation,
// velocity, attitude, landings, wetness, probes and the other body outputs.
void dv_pod_ground(DvCar* car, DvPod* pod, DvCarEvents* events, const DvHeightfield* hf, const DvTrack* track,
                   const DvPodMotion* m);
