// The pod simulation step: one fixed step of 1/120 s for every pod. Controls, steering, drifting
// and the drift turbo, boosting, engine heat and overheating, slipstream, turbo pads, thrust, drag
// and grip, then the motion over the ground (dv_car_ground.h), wrecks and rescues (dv_car_wreck.h).
// Also the engine placement the wrecks, contacts and visuals share.
//
// Rules for callers: dv_pod_step is the ECS system the game frame queues in every fixed step; its
// body dv_pod_update works on plain arrays, keeps no state of its own, allocates nothing and logs
// nothing, so it runs on whichever lane the flush gives it. The heightfield may be null or not yet
// built (the ground is then y = 0, flat and off the road).
#pragma once
#include "dravella/dv_car.h"

struct DvHeightfield;
struct WorldTransform;

// Turbo granted by a drift release.
#define DV_DRIFT_EARLY_TURBO 0.85f
#define DV_DRIFT_LATE_TURBO 1.6f

// 1 when a drift released at `charge` hits a perfect window: [0.75, 0.97) or [1.65, 1.87).
b32 dv_drift_release_window(f32 charge);

// Instant repair by `amount` (negative counts as 0); nothing while the pod is wrecked.
void dv_pod_repair(DvPod* pod, f32 amount);

// Centre of the engine of `side` (0 left, 1 right) in the pod's frame, with its hover wobble.
void dv_pod_engine_offset(const DvPod* pod, u32 side, f32 out[3]);
// Engine id 0..12 shown on `side` (0 left, 1 right): the player's own, else the rival slot's model.
u32 dv_pod_engine_model(const DvPod* pod, u32 side);

// One step of `dt` seconds for `count` pods (parallel arrays). `standings` is the snapshot of the
// previous step; `hf` may be null.
void dv_pod_update(DvCar* cars, DvPod* pods, DvCarEvents* events, WorldTransform* transforms, u32 count,
                   const DvStandings* standings, const DvCarRequests* requests, const DvHeightfield* hf,
                   const DvTrack* track, f32 dt);
