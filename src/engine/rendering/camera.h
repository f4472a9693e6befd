// Cameras: the reflected camera record shared by the camera rigs, the ECS camera system and the
// editor, and the math that refreshes its matrices and frustum planes.
//
// Conventions: mat4 is column by column (element (column c, row r) at index 4c + r) and applied
// to column vectors. The camera looks down its local -z axis, +x right, +y up. Depth is that of
// the Direct3D 12 layer (zero to one, no y flip); `rot` need not be of unit length, every use
// normalises it.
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

void camera_update(Camera* c, u32 width, u32 height);  // matrices, then frustum
void camera_update_matrices(Camera* c, u32 width, u32 height);
void camera_update_frustum(Camera* c, Frustum* out);
CameraTangents camera_tan_extents(const Camera* c, f32 aspect);
