#include "engine/rendering/camera.h"

#include <math.h>
#include <string.h>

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

static f32* at(mat4* m, u32 col, u32 row) { return &m->m[4 * col + row]; }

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
    t.left += w * c->lens_shift_x / 2.0f;
    t.right += w * c->lens_shift_x / 2.0f;
    t.bottom += h * c->lens_shift_y / 2.0f;
    t.top += h * c->lens_shift_y / 2.0f;
    return t;
}

void camera_update_matrices(Camera* c, u32 width, u32 height) {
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
    if (c->near_plane <= 0.0f) c->near_plane = 0.3f;
    if (c->far_plane <= 0.0f) c->far_plane = 10000.0f;
    CameraTangents t = camera_tan_extents(c, c->aspect);
    f32 n = c->near_plane, f = c->far_plane;
    memset(&c->proj, 0, sizeof(c->proj));
    *at(&c->proj, 0, 0) = 2.0f / (t.right - t.left);
    *at(&c->proj, 2, 0) = (t.left + t.right) / (t.right - t.left);
    *at(&c->proj, 1, 1) = 2.0f / (t.top - t.bottom);
    *at(&c->proj, 2, 1) = (t.bottom + t.top) / (t.top - t.bottom);
    *at(&c->proj, 2, 3) = -1.0f;
    *at(&c->proj, 2, 2) = n / (n - f);
    *at(&c->proj, 3, 2) = n * f / (f - n);
    mat4_mul(&c->view_proj, &c->proj, &c->view);
    c->inv_view_proj = mat4_inverse(&c->view_proj);
}

void camera_update_frustum(Camera* c, Frustum* out) {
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
    camera_update_frustum(c, &c->frustum);
}
