// The chase camera: the one "Camera" entity the race is seen through, and its rig state
// `DvCameraRig`. Views 0 (Chase) and 1 (Miniature) feed the player's pose into the camera rig
// block's follow camera (`CameraFollow`) with a preset per view; view 2 (Hood) sits on the pod;
// view 3 films the pod from spots beside the track (the attract view of the pre-race and results).
// The flow picks the view (`DvFlow.camera_view`) and asks for cuts (`DvFlow.camera_cuts`); landings,
// impacts and rough ground shake the camera.
//
// Rules for callers: main lane. dv_camera_create once at game init; dv_camera_rig_bind once per
// camera (the game frame binds the first camera without a rig). The systems are queued by
// dv_flow_schedule in the order view, drive, the rig block's schedule, post. The plain update
// functions below are the systems' bodies on records; `hf` and `track` may be unbuilt (zeroed).
// `DvCameraRig.cut_count` only grows: the frame resets the renderer's history when it moves.
#pragma once
#include "lib/random.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;
struct Camera;
struct CameraFollow;
struct CameraRigInput;
struct DvActions;
struct DvFlow;
struct DvPlayer;
struct DvTrack;
struct DvHeightfield;
typedef u64 EcsEntity;

enum DvCameraView {
    DV_CAMERA_CHASE = 0,
    DV_CAMERA_MINIATURE = 1,
    DV_CAMERA_HOOD = 2,
    DV_CAMERA_ATTRACT = 3,
};

// The chase camera's state, on the camera entity.
struct DvCameraRig {
    i32 view;         // view applied last
    u32 changed;      // the view changed or a cut was asked for: the next pose snaps
    u32 rear_view;    // looking back
    u32 cuts_seen;    // last DvFlow.camera_cuts taken
    u32 cut_count;    // cuts made, attract spot changes included
    u32 events_seen;  // last event stamp of the player's DvCarEvents taken
    f32 rumble;       // smoothed ground-rumble trauma
    f32 time;         // simulated seconds seen by the rig
    f32 position[3];  // camera position of the Hood and attract views
    f32 fov;          // smoothed fov of those views, degrees
    f32 player_distance;
    f32 mini_blend;  // 0..1, eases to 1 in Miniature
    f32 speed_fx;    // 0..1 speed effect of the Chase view
    f32 spot[3];     // the attract camera's spot
    f32 look[3];     // its smoothed look target
    f32 spot_distance;
    u32 spot_valid;
    i32 route_hint;  // sample hint for the player's nearest route point, -1 none
    f32 occluded_time;
    Rng rng;   // the attract camera's random source
    u8* noise; // 512-byte permutation table of the attract drift
};

// Makes the "Camera" entity: name, transforms at the start shot's pose and a `Camera` (fov 55,
// near 0.1, far 5000, aspect 16:9).
EcsEntity dv_camera_create(EcsWorld* w);
// Adds `DvCameraRig` (initial values, `rng` seeded with `seed`, noise table from `allocator`
// shuffled with 4242) and `CameraFollow` (the Chase preset, shake seed 4242) to `camera`.
void dv_camera_rig_bind(EcsWorld* w, EcsEntity camera, u32 seed, Allocator* allocator);
// Writes the whole follow record of `view` (Miniature for 1, Chase for every other view).
void dv_camera_follow_preset(CameraFollow* out, i32 view);

// Whether B is seen from A over the terrain (ground at 0 without a built heightfield), leaving
// `margin` metres before B for the crossing.
b32 dv_camera_sight(const DvHeightfield* hf, const f32 a[3], const f32 b[3], f32 margin);
// Picks a new attract spot ahead of the player (lap distance `lap_distance`, `speed` m/s). Never
// within 14 m of a checkpoint; when no try can see the road, the last spot tried stays.
void dv_camera_pick_spot(DvCameraRig* rig, f32 lap_distance, f32 speed, const DvTrack* track, const DvHeightfield* hf);

void dv_camera_view_update(DvCameraRig* rig, const DvActions* actions, const DvFlow* flow);
void dv_camera_drive_update(DvCameraRig* rig, CameraFollow* follow, Camera* camera, CameraRigInput* input,
                            const DvPlayer* player, const DvFlow* flow, const DvTrack* track, const DvHeightfield* hf);
void dv_camera_post_update(DvCameraRig* rig, Camera* camera, const DvPlayer* player, const DvFlow* flow);

// Systems queued by dv_flow_schedule.
void dv_camera_view(EcsIter* it);   // DvCameraRig (rw); DvActions, DvFlow
void dv_camera_drive(EcsIter* it);  // DvCameraRig, CameraFollow, Camera (rw); DvPlayer, DvFlow, DvTrack,
                                    // DvHeightfield; CameraRigInput (rw)
void dv_camera_post(EcsIter* it);   // DvCameraRig, Camera (rw); DvPlayer, DvFlow
