/*
 * Computes a camera's matrices and frustum and converts between its orientation forms, with
 * reflection tables for Camera and Frustum. camera_init sets position and orientation, either by
 * looking at a target or from Euler angles, then calls camera_update. camera_update builds view
 * and projection in camera_update_matrices, then derives the frustum planes from the resulting
 * view_proj. The projection's y direction and depth terms follow the conventions
 * gpu_get_ndc_conventions reports. camera_world_to_screen reads view_proj, so it reflects the
 * camera only as of its last update.
 */
#include "engine/rendering/camera.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_device.h"

// Frustum is described to reflection as a fixed array of 24 f32, its six planes of four values
// flattened.
static const FieldDesc kFrustumFields[] = {
    reflect_elements(REFLECT_FIELD(Frustum, planes, FIELD_KIND_FIXED_ARRAY), &f32_type, FIELD_KIND_F32, 24, 0),
};
REFLECT_TYPE(Frustum, kFrustumFields);

static const FieldDesc kCameraFields[] = {
    REFLECT_FIELD(Camera, view, FIELD_KIND_MAT4),
    REFLECT_FIELD(Camera, proj, FIELD_KIND_MAT4),
    REFLECT_FIELD(Camera, view_proj, FIELD_KIND_MAT4),
    REFLECT_FIELD(Camera, inv_view_proj, FIELD_KIND_MAT4),
    REFLECT_STRUCT(Camera, frustum, Frustum),
    REFLECT_FIELD(Camera, rot, FIELD_KIND_VEC4),
    REFLECT_FIELD(Camera, pos, FIELD_KIND_VEC3),
    REFLECT_FIELD(Camera, fov, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, near_plane, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, far_plane, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, aspect, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, tan_left, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, tan_right, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, tan_bottom, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, tan_top, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, lens_shift_x, FIELD_KIND_F32),
    REFLECT_FIELD(Camera, lens_shift_y, FIELD_KIND_F32),
};
REFLECT_TYPE(Camera, kCameraFields);

// Element (col, row) of a column-major matrix.
static f32* at(mat4* m, u32 col, u32 row) { return &m->m[4 * col + row]; }

// Computes a * b for column vectors. The result goes through a local, so out may alias a or b.
static void mat4_mul(mat4* out, const mat4* a, const mat4* b) {
    mat4 r;
    for (u32 c = 0; c < 4; ++c)
        for (u32 row = 0; row < 4; ++row)
            r.m[4 * c + row] = a->m[row] * b->m[4 * c] + a->m[4 + row] * b->m[4 * c + 1] + a->m[8 + row] * b->m[4 * c + 2] +
                               a->m[12 + row] * b->m[4 * c + 3];
    *out = r;
}

CameraTangents camera_tan_extents(const Camera* c, f32 aspect) {
    CameraTangents t;
    // All-zero tangents give a symmetric window from the vertical fov. fov * π / 360 is the half
    // angle in radians, so fov 90 with aspect 2 gives left -2, right 2, bottom -1, top 1. Explicit
    // tangents ignore aspect.
    if (c->tan_left == 0.0f && c->tan_right == 0.0f && c->tan_bottom == 0.0f && c->tan_top == 0.0f) {
        f32 fov = c->fov > 0.0f ? c->fov : 60.0f;
        f32 h = tanf(fov * 3.14159265358979f / 360.0f);
        t.right = h * aspect;
        t.left = -t.right;
        t.bottom = -h;
        t.top = h;
    } else {
        t = CameraTangents{c->tan_left, c->tan_right, c->tan_bottom, c->tan_top};
    }
    f32 w = t.right - t.left, h = t.top - t.bottom;
    // The shift moves the window by shift times half its size. lens_shift_x 1 on the window above
    // gives left 0 and right 4.
    t.left += w * c->lens_shift_x / 2.0f;
    t.right += w * c->lens_shift_x / 2.0f;
    t.bottom += h * c->lens_shift_y / 2.0f;
    t.top += h * c->lens_shift_y / 2.0f;
    return t;
}

void camera_update_matrices(Camera* c, u32 width, u32 height) {
    // A zero rot gives an all-zero rotation, which leaves view with only its bottom-right 1.
    quat q = quat_normalize_or_zero(c->rot);
    f32 xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z, xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    f32 wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    f32 r[3][3];  // r[row][col] of the rotation
    if (quat_dot(q, q) > 0.0f) {
        r[0][0] = 1 - 2 * (yy + zz), r[0][1] = 2 * (xy - wz), r[0][2] = 2 * (xz + wy);
        r[1][0] = 2 * (xy + wz), r[1][1] = 1 - 2 * (xx + zz), r[1][2] = 2 * (yz - wx);
        r[2][0] = 2 * (xz - wy), r[2][1] = 2 * (yz + wx), r[2][2] = 1 - 2 * (xx + yy);
    } else {
        memset(r, 0, sizeof r);
    }
    memset(&c->view, 0, sizeof(c->view));
    for (u32 row = 0; row < 3; ++row)
        for (u32 col = 0; col < 3; ++col) *at(&c->view, col, row) = r[col][row];  // the transpose
    for (u32 row = 0; row < 3; ++row)
        *at(&c->view, 3, row) = -(*at(&c->view, 0, row) * c->pos.x + *at(&c->view, 1, row) * c->pos.y + *at(&c->view, 2, row) * c->pos.z);
    *at(&c->view, 3, 3) = 1.0f;

    c->aspect = (f32)width / (f32)height;
    // The defaults are written back into the camera, so later reads see them.
    if (c->near_plane <= 0.0f) c->near_plane = 0.3f;
    if (c->far_plane <= 0.0f) c->far_plane = 10000.0f;
    CameraTangents t = camera_tan_extents(c, c->aspect);
    f32 n = c->near_plane, f = c->far_plane;
    u64 ndc = gpu_get_ndc_conventions();
    // The low 32 bits report a y flip and the high 32 bits a zero-to-one depth range.
    b32 y_flip = (u32)ndc != 0, zero_to_one = (ndc >> 32) != 0;
    memset(&c->proj, 0, sizeof(c->proj));
    *at(&c->proj, 0, 0) = 2.0f / (t.right - t.left);
    *at(&c->proj, 2, 0) = (t.left + t.right) / (t.right - t.left);
    // With a y flip the vertical scale and offset are negated, so the top tangent maps to clip y
    // -1.
    if (y_flip) {
        *at(&c->proj, 1, 1) = -2.0f / (t.top - t.bottom);
        *at(&c->proj, 2, 1) = (t.bottom + t.top) / (t.bottom - t.top);
    } else {
        *at(&c->proj, 1, 1) = 2.0f / (t.top - t.bottom);
        *at(&c->proj, 2, 1) = (t.bottom + t.top) / (t.top - t.bottom);
    }
    *at(&c->proj, 2, 3) = -1.0f;
    if (zero_to_one) {
        *at(&c->proj, 2, 2) = n / (n - f);
        *at(&c->proj, 3, 2) = n * f / (f - n);
    } else {
        *at(&c->proj, 2, 2) = -(n + f) / (f - n);
        *at(&c->proj, 3, 2) = -2.0f * f * n / (f - n);
    }
    // Clip coordinates are proj · (view · p).
    mat4_mul(&c->view_proj, &c->proj, &c->view);
    c->inv_view_proj = mat4_inverse(&c->view_proj);
}

// Each plane is row 3 of view_proj plus (even p) or minus (odd p) row p / 2. Rows 0, 1 and 2 give
// left/right, bottom/top and near/far.
void camera_frustum_planes(const Camera* c, Frustum* out) {
    const mat4* m = &c->view_proj;
    f32 rows[4][4];
    for (u32 row = 0; row < 4; ++row)
        for (u32 col = 0; col < 4; ++col) rows[row][col] = m->m[4 * col + row];
    for (u32 p = 0; p < 6; ++p) {
        f32 sign = (p & 1) ? -1.0f : 1.0f;
        const f32* r = rows[p / 2];
        f32 plane[4];
        for (u32 k = 0; k < 4; ++k) plane[k] = rows[3][k] + sign * r[k];
        f32 len = sqrtf(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
        for (u32 k = 0; k < 4; ++k) out->planes[p][k] = len < 1.1754944e-38f ? 0.0f : plane[k] / len;
    }
}

void camera_update(Camera* c, u32 width, u32 height) {
    camera_update_matrices(c, width, height);
    // The planes are read from view_proj, so they must follow the matrix update.
    camera_frustum_planes(c, &c->frustum);
}

// Each normalisation gives the zero vector below this length, so degenerate bases stay partly zero.
static v3 normalize_or_zero_eps(v3 v) {
    f32 len = v3_length(v);
    return len < 1.1920929e-7f ? v3{0.0f, 0.0f, 0.0f} : v3_scale(v, 1.0f / len);
}

// The trace-based conversion of a rotation basis m[row][col]: w first when the trace is not
// negative, else by the largest diagonal element (x before y before z on ties).
static quat quat_from_basis(const f32 m[3][3]) {
    f32 trace = m[0][0] + m[1][1] + m[2][2];
    quat q;
    // s is four times the largest quaternion component, so no small number is divided by. The
    // identity has trace 3, giving s = 4 and q = (0, 0, 0, 1).
    if (trace >= 0.0f) {
        f32 s = sqrtf(1.0f + trace) * 2.0f;
        q = quat{(m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s, s / 4.0f};
    } else if (m[0][0] >= m[1][1] && m[0][0] >= m[2][2]) {
        f32 s = sqrtf(1.0f + m[0][0] - m[1][1] - m[2][2]) * 2.0f;
        q = quat{s / 4.0f, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s, (m[2][1] - m[1][2]) / s};
    } else if (m[1][1] >= m[2][2]) {
        f32 s = sqrtf(1.0f + m[1][1] - m[0][0] - m[2][2]) * 2.0f;
        q = quat{(m[0][1] + m[1][0]) / s, s / 4.0f, (m[1][2] + m[2][1]) / s, (m[0][2] - m[2][0]) / s};
    } else {
        f32 s = sqrtf(1.0f + m[2][2] - m[0][0] - m[1][1]) * 2.0f;
        q = quat{(m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, s / 4.0f, (m[1][0] - m[0][1]) / s};
    }
    return q;
}

// A target on the position stores (0, 0, 0, 0.5); straight below (-0.5, 0, 0, 0.5); straight above
// (0.5, 0, 0, 0.5). These are not of unit length; every use of `rot` normalises it.
void camera_look_at(Camera* c, v3 target) {
    // The basis columns are right, up and back because the camera looks down -z. From the origin
    // towards (0, 0, -5), forward is (0, 0, -1), right (1, 0, 0) and up (0, 1, 0), giving the
    // identity and q = (0, 0, 0, 1).
    v3 forward = normalize_or_zero_eps(v3_sub(target, c->pos));
    v3 right = normalize_or_zero_eps(v3_cross(forward, v3{0.0f, 1.0f, 0.0f}));
    v3 up = normalize_or_zero_eps(v3_cross(right, forward));
    v3 back = v3_neg(forward);
    const v3 cols[3] = {right, up, back};
    f32 m[3][3];
    for (u32 row = 0; row < 3; ++row)
        for (u32 col = 0; col < 3; ++col) m[row][col] = v3_at(cols[col], row);
    c->rot = quat_from_basis(m);
}

// The axis is expected to be of unit length, else the result is not.
static quat axis_angle(v3 axis, f32 angle) {
    f32 s = sinf(angle * 0.5f);
    return quat{axis.x * s, axis.y * s, axis.z * s, cosf(angle * 0.5f)};
}

Camera* camera_init(Camera* c, const CameraInitDesc* desc) {
    // Zero-filled, so with no desc the target is the origin.
    CameraInitDesc d = {};
    if (desc) {
        d = *desc;
    } else {
        d.position = v3{0.0f, 0.0f, 3.0f};
        d.fov = 60.0f;
    }
    // Clearing leaves tangents, lens shift and clip planes at zero, which select the derived
    // defaults.
    memset(c, 0, sizeof *c);
    c->pos = d.position;
    if (d.use_euler) {
        quat qx = axis_angle(v3{1.0f, 0.0f, 0.0f}, d.euler.x);
        quat qy = axis_angle(v3{0.0f, 1.0f, 0.0f}, d.euler.y);
        quat qz = axis_angle(v3{0.0f, 0.0f, 1.0f}, d.euler.z);
        quat qxy = quat_mul(qx, qy);
        // rot is qx · qy · qz, so a vector is turned about z first, then y, then x.
        c->rot = quat_mul(qxy, qz);
    } else {
        camera_look_at(c, d.target);
    }
    c->fov = d.fov > 0.0f ? d.fov : 60.0f;
    // A 16 by 9 update gives aspect 16/9 until the caller updates with its real size.
    camera_update(c, 16, 9);
    return c;
}

void camera_world_to_screen(const Camera* c, v3 p, u32 width, u32 height, f32* x, f32* y) {
    const f32* m = c->view_proj.m;
    // The clip x, y and w of p under the column-major view_proj; clip z is not needed.
    f32 cx = m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12];
    f32 cy = m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13];
    f32 cw = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15];
    if (cw == 0.0f) {
        *x = (f32)width / 2.0f;
        *y = (f32)height / 2.0f;
        return;
    }
    *x = (cx / cw * 0.5f + 0.5f) * (f32)width;
    // With a y flip the NDC y already points downwards and maps straight to pixels. Otherwise it
    // is inverted, so NDC y 1 lands at pixel row 0.
    b32 y_flip = (u32)gpu_get_ndc_conventions() != 0;
    *y = y_flip ? (cy / cw * 0.5f + 0.5f) * (f32)height : (0.5f - cy / cw * 0.5f) * (f32)height;
}
