// Trauma camera shake: impacts add trauma (0..1), trauma decays, and trauma raised to an exponent
// drives smooth gradient noise on five channels that offset a camera after its normal update.
// Shared by the follow, orbit and first-person cameras and used directly by the game's chase
// camera.
//
// Rules for callers: pure over the arguments; any lane.
#pragma once
#include "gameplay/camera_rig/camera_rig.h"

// Offsets: right and up along the camera's local +X and +Y, then roll, pitch and yaw in radians.
struct CameraShakeOffsets {
    f32 right, up, roll, pitch, yaw;
};

// 1D gradient noise in [-1, 1], 0 at every integer t; repeats every 4096 units of t.
f32 camera_shake_noise(u32 seed, u32 channel, f32 t);
// Decays trauma and advances the phase by dt (when positive), then evaluates the offsets with
// the tuning's defaults for fields that are not positive.
CameraShakeOffsets* camera_shake_eval(CameraShakeOffsets* out, CameraShake* shake, const CameraShakeTuning* tuning, f32 dt,
                                      f32 translation_scale);
// Moves the camera along its local axes and turns it in its local frame by the offsets.
void camera_apply_offset(Camera* camera, const CameraShakeOffsets* offsets);
// Trauma raised to the tuning's exponent (2 when not positive); 0 without trauma.
f32 camera_shake_amount(const CameraShake* shake, const CameraShakeTuning* tuning);
