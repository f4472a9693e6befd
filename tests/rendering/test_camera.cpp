// Cameras and views: camera_init and look-at, the projection under both GPU conventions, tangent
// extents with lens shift, world-to-screen, the frustum's far plane at infinity, views from
// cameras and probe faces with their history, and the frustum corners.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_device.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_view.h"

namespace {

void expect_quat(quat q, f32 x, f32 y, f32 z, f32 w) {
    EXPECT_NEAR(q.x, x, 1e-6f);
    EXPECT_NEAR(q.y, y, 1e-6f);
    EXPECT_NEAR(q.z, z, 1e-6f);
    EXPECT_NEAR(q.w, w, 1e-6f);
}

f32 at(const mat4& m, u32 col, u32 row) { return m.m[4 * col + row]; }

// Restores the GPU layer's default conventions however a test ends.
struct NdcGuard {
    ~NdcGuard() { gpu_set_ndc_conventions_for_tests(0, 1); }
};

TEST(Camera, InitWithoutDescriptionLooksDownMinusZFromThree) {
    Camera c;
    memset(&c, 0x5a, sizeof c);
    camera_init(&c, nullptr);
    EXPECT_EQ(c.pos.x, 0.0f);
    EXPECT_EQ(c.pos.y, 0.0f);
    EXPECT_EQ(c.pos.z, 3.0f);
    EXPECT_FLOAT_EQ(c.aspect, 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(c.near_plane, 0.3f);
    EXPECT_FLOAT_EQ(c.far_plane, 10000.0f);
    EXPECT_EQ(c.fov, 60.0f);
    EXPECT_EQ(c.lens_shift_x, 0.0f);
    EXPECT_EQ(c.tan_top, 0.0f);
    expect_quat(c.rot, 0, 0, 0, 1);
    // The view moves the position to the origin and keeps -z ahead.
    v3 p = mat4_transform_point(&c.view, v3{0, 0, 0});
    EXPECT_NEAR(p.z, -3.0f, 1e-6f);
}

TEST(Camera, InitFromEulerAnglesAndFov) {
    CameraInitDesc d = {};
    d.use_euler = 1;
    d.euler = v3{0.0f, (f32)M_PI / 2.0f, 0.0f};
    d.fov = -5.0f;
    Camera c;
    camera_init(&c, &d);
    expect_quat(c.rot, 0, 0.7071068f, 0, 0.7071068f);
    EXPECT_EQ(c.fov, 60.0f);
}

TEST(Camera, LookAtIncludingDegenerateDirections) {
    struct Case { v3 from, to; f32 x, y, z, w; } cases[] = {
        {{0, 0, 0}, {1, 0, 0}, 0, -0.7071068f, 0, 0.7071068f},
        {{0, 5, 0}, {0, 0, 0}, -0.5f, 0, 0, 0.5f},  // straight down
        {{0, 0, 0}, {0, 5, 0}, 0.5f, 0, 0, 0.5f},   // straight up
        {{1, 2, 3}, {1, 2, 3}, 0, 0, 0, 0.5f},      // onto itself
        {{0, 0, 3}, {0, 0, 0}, 0, 0, 0, 1},
    };
    for (const Case& k : cases) {
        Camera c = {};
        c.pos = k.from;
        camera_look_at(&c, k.to);
        SCOPED_TRACE(testing::Message() << k.to.x << "," << k.to.y << "," << k.to.z);
        expect_quat(c.rot, k.x, k.y, k.z, k.w);
    }
}

TEST(Camera, UpdateWritesDefaultPlanesBack) {
    Camera c;
    camera_init(&c, nullptr);
    c.near_plane = 0.0f;
    c.far_plane = -1.0f;
    camera_update(&c, 100, 50);
    EXPECT_FLOAT_EQ(c.near_plane, 0.3f);
    EXPECT_FLOAT_EQ(c.far_plane, 10000.0f);
    EXPECT_FLOAT_EQ(c.aspect, 2.0f);
}

TEST(Camera, TangentExtentsAndLensShift) {
    Camera c = {};
    c.fov = 90.0f;
    CameraTangents t = camera_tan_extents(&c, 2.0f);
    EXPECT_NEAR(t.left, -2.0f, 1e-6f);
    EXPECT_NEAR(t.right, 2.0f, 1e-6f);
    EXPECT_NEAR(t.bottom, -1.0f, 1e-6f);
    EXPECT_NEAR(t.top, 1.0f, 1e-6f);
    c.lens_shift_x = 1.0f;
    t = camera_tan_extents(&c, 2.0f);
    EXPECT_NEAR(t.left, 0.0f, 1e-6f);
    EXPECT_NEAR(t.right, 4.0f, 1e-6f);
    EXPECT_NEAR(t.bottom, -1.0f, 1e-6f);
    EXPECT_NEAR(t.top, 1.0f, 1e-6f);
}

TEST(Camera, ProjectionFollowsTheGpuConventions) {
    NdcGuard guard;
    const f32 n = 0.5f, f = 100.0f;
    struct Case { u32 y_flip, zero_to_one; f32 p11, p22, p32; } cases[] = {
        {0, 1, 1.0f, n / (n - f), n * f / (f - n)},
        {1, 1, -1.0f, n / (n - f), n * f / (f - n)},
        {0, 0, 1.0f, -(n + f) / (f - n), -2.0f * f * n / (f - n)},
    };
    for (const Case& k : cases) {
        gpu_set_ndc_conventions_for_tests(k.y_flip, k.zero_to_one);
        Camera c = {};
        c.rot = quat{0, 0, 0, 1};
        c.fov = 90.0f;
        c.near_plane = n;
        c.far_plane = f;
        camera_update(&c, 10, 10);
        SCOPED_TRACE(testing::Message() << "y_flip " << k.y_flip << " zero_to_one " << k.zero_to_one);
        EXPECT_NEAR(at(c.proj, 1, 1), k.p11, 1e-6f);
        EXPECT_NEAR(at(c.proj, 2, 2), k.p22, 1e-6f);
        EXPECT_NEAR(at(c.proj, 3, 2), k.p32, 1e-4f);
        EXPECT_EQ(at(c.proj, 2, 3), -1.0f);
        // The flipped projection and the flipped screen mapping cancel: a point above the centre
        // lands at the same pixel, in the upper half.
        f32 x = 0, y = 0;
        camera_world_to_screen(&c, v3{0, 1, -5}, 100, 100, &x, &y);
        EXPECT_NEAR(x, 50.0f, 1e-3f);
        EXPECT_NEAR(y, 40.0f, 1e-3f);
    }
}

TEST(Camera, WorldToScreenCentres) {
    Camera c;
    camera_init(&c, nullptr);
    camera_update(&c, 640, 480);
    f32 x = 0, y = 0;
    camera_world_to_screen(&c, v3{0, 0, -50}, 640, 480, &x, &y);
    EXPECT_NEAR(x, 320.0f, 1e-3f);
    EXPECT_NEAR(y, 240.0f, 1e-3f);
    // A point in the camera's plane has clip w 0.
    camera_world_to_screen(&c, v3{1, 0, 3}, 640, 480, &x, &y);
    EXPECT_EQ(x, 320.0f);
    EXPECT_EQ(y, 240.0f);
}

// The projection's depth terms put the far plane at infinity: a point far beyond far_plane stays
// inside every frustum plane, and one just beyond near_plane is inside too.
TEST(Camera, FarPlaneIsInEffectAtInfinity) {
    Camera c;
    camera_init(&c, nullptr);
    c.far_plane = 100.0f;
    camera_update(&c, 16, 9);
    for (f32 distance : {50.0f, 150.0f, 1e6f}) {
        v3 p = {0.0f, 0.0f, 3.0f - distance};
        for (u32 i = 0; i < 6; ++i) {
            const f32* pl = c.frustum.planes[i];
            EXPECT_GE(pl[0] * p.x + pl[1] * p.y + pl[2] * p.z + pl[3], -1e-3f) << "plane " << i << " at distance " << distance;
        }
    }
}

// The planes come from the rows of view_proj: w + x, w - x, w + y, w - y, w + z, w - z, each over
// its normal's length; a plane with a vanishing normal is all zeros. Reads only view_proj.
TEST(Camera, FrustumPlanesFromTheViewProjection) {
    struct Case {
        const char* name;
        f32 vp[16];  // column by column
        f32 planes[6][4];
    } cases[] = {
        {"identity",
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
         {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}}},
        {"scaled x and shifted w: normalised",
         {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3},
         {{1, 0, 0, 1.5f}, {-1, 0, 0, 1.5f}, {0, 1, 0, 3}, {0, -1, 0, 3}, {0, 0, 1, 3}, {0, 0, -1, 3}}},
        {"zero matrix: every plane zero",
         {0},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"only w: a zero normal with a distance stays zero",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        Camera cam = {};
        memcpy(cam.view_proj.m, c.vp, sizeof c.vp);
        Frustum f;
        memset(&f, 0xCD, sizeof f);
        camera_frustum_planes(&cam, &f);
        for (u32 p = 0; p < 6; ++p)
            for (u32 k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(f.planes[p][k], c.planes[p][k]) << c.name << " plane " << p << " value " << k;
    }
    // camera_update keeps the camera's own planes by the same rule.
    Camera cam;
    camera_init(&cam, nullptr);
    camera_update(&cam, 640, 360);
    Frustum f;
    camera_frustum_planes(&cam, &f);
    EXPECT_EQ(memcmp(&f, &cam.frustum, sizeof f), 0);
}

TEST(RendererView, HistoryMovesWithTheOrigin) {
    RendererProbeView p = {};
    p.view = mat4_identity();
    p.proj = mat4_identity();
    p.position = v3{5, 6, 7};
    p.width = 8;
    p.height = 8;
    RendererViewHistory h = {};
    RendererView first, second;
    renderer_view_setup_probe(&first, &p, &h);
    EXPECT_EQ(first.history_reset, 1u);
    EXPECT_EQ(h.valid, 1u);
    p.origin[0] = 1;
    renderer_view_setup_probe(&second, &p, &h);
    EXPECT_EQ(second.history_reset, 0u);
    EXPECT_EQ(second.prev_position.x, 4.0f);
    EXPECT_EQ(second.prev_position.y, 6.0f);
    // The translation column is the old matrix applied to (d, 1).
    EXPECT_EQ(second.prev_view_proj.m[12], 1.0f);
    p.reset = 1;
    renderer_view_setup_probe(&second, &p, &h);
    EXPECT_EQ(second.history_reset, 1u);
    EXPECT_EQ(memcmp(&second.prev_view_proj, &second.view_proj, sizeof(mat4)), 0);
    EXPECT_EQ(second.prev_position.x, 5.0f);
}

TEST(RendererView, FromACameraAndItsFrustumCorners) {
    Camera c;
    camera_init(&c, nullptr);
    c.fov = 90.0f;
    camera_update(&c, 10, 10);
    RendererView v;
    renderer_view_setup(&v, &c, &c.proj, 10, 10, 1, nullptr);
    EXPECT_EQ(v.history_reset, 1u);
    EXPECT_NEAR(v.forward.z, -1.0f, 1e-6f);
    EXPECT_NEAR(v.right.x, 1.0f, 1e-6f);
    EXPECT_NEAR(v.tan_extents[1], 1.0f, 1e-6f);
    EXPECT_NEAR(v.tan_extents[2], -1.0f, 1e-6f);
    v3 corners[8];
    renderer_view_frustum_corners(&v, 1.0f, 2.0f, corners);
    const f32 expect[8][2] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}, {2, 2}, {-2, 2}, {-2, -2}, {2, -2}};
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_NEAR(corners[i].x, expect[i][0], 1e-5f) << i;
        EXPECT_NEAR(corners[i].y, expect[i][1], 1e-5f) << i;
        EXPECT_NEAR(corners[i].z, i < 4 ? 2.0f : 1.0f, 1e-5f) << i;
    }
}

}  // namespace
