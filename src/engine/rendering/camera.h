// Cameras: the reflected camera record shared by the camera rigs, the ECS camera system and the
// editor, and the math that refreshes its matrices and frustum planes.
//
// Conventions: mat4 is column by column (element (column c, row r) at index 4c + r) and applied
// to column vectors. The camera looks down its local -z axis, +x right, +y up; world up is +y.
// Depth is reversed (near towards 1, far towards 0). The projection's y direction and depth range
// follow the conventions the GPU layer reports (gpu_get_ndc_conventions; Direct3D 12: no y flip,
// zero to one). `rot` need not be of unit length, every use normalises it.
//
// The projection's depth terms put the far plane in effect at infinity: nothing beyond
// `far_plane` is clipped by the projection or culled by the frustum's far plane.
//
// Rules for callers: the functions are pure over their arguments; any thread.
#pragma once
#include "lib/reflect.h"
#include "lib/vec_math.h"

// Six planes (a, b, c, d) with a*x + b*y + c*z + d >= 0 inside; unit normals.
struct Frustum {
    f32 planes[6][4];
};

struct Camera {
    mat4 view;           // world to view
    mat4 proj;           // view to clip
    mat4 view_proj;      // proj x view
    mat4 inv_view_proj;  // zeros when singular
    Frustum frustum;
    quat rot;
    v3 pos;
    f32 fov;         // vertical, degrees; 60 when not positive
    f32 near_plane;  // 0.3 when not positive
    f32 far_plane;   // 10000 when not positive
    f32 aspect;      // of the last update
    f32 tan_left, tan_right, tan_bottom, tan_top;  // all zero: derived from fov and aspect
    f32 lens_shift_x, lens_shift_y;                // in half widths and half heights
};

REFLECT_DECLARE(Frustum);
REFLECT_DECLARE(Camera);

struct CameraTangents {
    f32 left, right, bottom, top;
};

// The optional input of camera_init.
struct CameraInitDesc {
    v3 position;
    v3 target;
    v3 euler;      // radians about x, y and z
    b32 use_euler; // orientation from euler instead of looking at target
    f32 fov;       // degrees; 60 when not positive
};

// Orientation, position and fov from `desc` (none: from (0, 0, 3) towards the origin, fov 60);
// clears everything else and computes matrices and frustum for a 16 by 9 viewport.
Camera* camera_init(Camera* c, const CameraInitDesc* desc);
// Turns the camera to look from `pos` at `target`, its x axis horizontal. Degenerate directions
// (the target on the position, or straight above or below it) store a rotation that is not of
// unit length; see camera.cpp.
void camera_look_at(Camera* c, v3 target);
// Pixel position of a world point, y downwards; the viewport centre when the clip w is 0.
void camera_world_to_screen(const Camera* c, v3 point, u32 width, u32 height, f32* x, f32* y);

void camera_update(Camera* c, u32 width, u32 height);  // matrices, then frustum
void camera_update_matrices(Camera* c, u32 width, u32 height);
// The six planes (left, right, bottom, top, near, far) of `view_proj`, each divided by the length
// of its normal; a plane whose normal is shorter than the smallest normal float is all zeros.
void camera_frustum_planes(const Camera* c, Frustum* out);
CameraTangents camera_tan_extents(const Camera* c, f32 aspect);
