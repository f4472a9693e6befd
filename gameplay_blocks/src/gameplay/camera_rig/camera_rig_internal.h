// Helpers the camera kinds share; not for callers outside the rig.
#pragma once
#include "gameplay/camera_rig/camera_rig.h"

// The component named `type_name` on entity e, or null when e is dead, the type is unknown or e
// lacks it.
void* camera_rig_lookup(EcsWorld* w, EcsEntity e, const char* type_name);
// The quaternion of the rotation whose columns are the orthonormal axes x, y and z.
quat camera_rig_quat_from_axes(v3 x, v3 y, v3 z);
// Writes the pose part of the rig state common to all kinds (zoom, bob and move amount 0,
// active 1); first person overwrites its own fields after.
void camera_rig_publish(CameraRigState* state, v3 position, const Camera* camera, v3 focus, f32 yaw, f32 pitch, f32 distance);
