// The viewport tools' arithmetic without a world: the fly camera, the glide, the framing distance,
// the gizmo's hit tests and pointer mappings, the picking id decode and queue, and the helpers.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_camera.h"
#include "engine/editor/editor_color.h"
#include "engine/host/kx_window.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"

namespace {

const f32 kTan30 = 0.57735027f;

// A camera at `pos` looking down -Z (identity rotation), 60 degrees vertical, square viewport.
Camera test_camera(v3 pos = v3{0, 0, 0}, u32 width = 800, u32 height = 800) {
    Camera c;
    CameraInitDesc d = {};
    d.position = pos;
    d.use_euler = 1;
    d.fov = 60.0f;
    camera_init(&c, &d);
    c.rot = quat_identity();
    c.pos = pos;
    camera_update(&c, width, height);
    return c;
}

InputSystem quiet_input() {
    InputSystem in;
    input_state_default(&in);
    return in;
}

v3 back_of(quat q) { return quat_rotate(q, v3{0, 0, 1}); }

}  // namespace

TEST(EditorViewportHelpers, RgbToHsvPointSegmentDistanceAndQuatFromAxes) {
    struct Hsv {
        f32 r, g, b, h, s, v;
    } hsv[] = {
        {0.0f, 1.0f, 0.0f, 0.33333f, 1.0f, 1.0f},
        {0.0f, 0.0f, 0.5f, 0.66667f, 1.0f, 0.5f},
        {1.0f, 0.0f, 0.5f, 0.91667f, 1.0f, 1.0f},  // red the largest with g < b: the +6 branch
    };
    for (const Hsv& c : hsv) {
        f32 h, s, v;
        editor_rgb_to_hsv(c.r, c.g, c.b, &h, &s, &v);
        EXPECT_NEAR(h, c.h, 1e-5f);
        EXPECT_FLOAT_EQ(s, c.s);
        EXPECT_FLOAT_EQ(v, c.v);
    }
    struct Seg {
        v2 p, a, b;
        f32 d2;
    } segs[] = {
        {{0, 1}, {-1, 0}, {1, 0}, 1.0f},
        {{3, 0}, {-1, 0}, {1, 0}, 4.0f},   // beyond b: the distance to b
        {{-4, 0}, {-1, 0}, {1, 0}, 9.0f},  // before a
        {{3, 4}, {0, 0}, {0, 0}, 25.0f},   // a zero segment: the distance to a
    };
    for (const Seg& c : segs) EXPECT_FLOAT_EQ(point_segment_distance2(c.p, c.a, c.b), c.d2);

    quat id = quat_from_axes(v3{1, 0, 0}, v3{0, 1, 0}, v3{0, 0, 1});
    EXPECT_EQ(id.x, 0.0f);
    EXPECT_EQ(id.y, 0.0f);
    EXPECT_EQ(id.z, 0.0f);
    EXPECT_EQ(id.w, 1.0f);
    // Every branch of the trace method gives back the rotation whose columns were given.
    const quat rotations[] = {{0, 0.7071068f, 0, 0.7071068f}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0},
                              {0.5f, 0.5f, 0.5f, -0.5f}, {0.2f, -0.9f, 0.3f, 0.2449490f}};
    for (quat q : rotations) {
        q = quat_normalize_or_identity(q);
        quat r = quat_from_axes(quat_rotate(q, v3{1, 0, 0}), quat_rotate(q, v3{0, 1, 0}), quat_rotate(q, v3{0, 0, 1}));
        EXPECT_NEAR(fabsf(quat_dot(q, r)), 1.0f, 1e-5f) << q.x << " " << q.y << " " << q.z << " " << q.w;
    }
}

TEST(EditorFlyCamera, PitchStopsAtItsLimitAndANaNPitchLooksDown) {
    struct Case {
        f32 pitch, dy;
        f32 expect;
    } cases[] = {
        {0.0f, -10000.0f, EDITOR_FLY_PITCH_LIMIT},   // the mouse far up
        {0.0f, 10000.0f, -EDITOR_FLY_PITCH_LIMIT},   // far down
        {0.5f, 100.0f, 0.3f},                        // within the limits: 0.002 per pixel
        {NAN, 0.0f, -EDITOR_FLY_PITCH_LIMIT},
        {0.0f, NAN, -EDITOR_FLY_PITCH_LIMIT},
    };
    InputSystem in = quiet_input();
    in.keys[KX_KEY_MOUSE_RIGHT] = InputButton{1, 1, 0};
    Camera cam = test_camera();
    EcsEditorFlyCamera fly = {};
    fly.speed = 10.0f;
    fly_camera_update(&fly, &cam, &in, 1.0f / 60.0f);  // look on
    in.keys[KX_KEY_MOUSE_RIGHT] = InputButton{1, 0, 0};
    for (const Case& c : cases) {
        fly.pitch = c.pitch;
        in.mouse_dx = 0;
        in.mouse_dy = c.dy;
        fly_camera_update(&fly, &cam, &in, 1.0f / 60.0f);
        EXPECT_NEAR(fly.pitch, c.expect, 1e-6f) << c.pitch << " " << c.dy;
        // Never over the top: the camera's back vector keeps a positive horizontal part.
        v3 b = back_of(cam.rot);
        EXPECT_GT(b.x * b.x + b.z * b.z, 0.0f);
        EXPECT_TRUE(cam.rot.w == cam.rot.w);
    }
    in.keys[KX_KEY_MOUSE_RIGHT] = InputButton{0, 0, 1};
    fly_camera_update(&fly, &cam, &in, 1.0f / 60.0f);
}

TEST(EditorFlyCamera, TheButtonLocksTheCursorTurnsFromTheNextFrameAndGatesFlight) {
    InputSystem in = quiet_input();
    Camera cam = test_camera(v3{0, 0, 0});
    EcsEditorFlyCamera fly = {};
    fly.speed = 10.0f;
    const f32 dt = 0.1f;  // a step of 1 unit

    // W without the button: nothing moves.
    in.keys[22] = InputButton{1, 1, 0};
    fly_camera_update(&fly, &cam, &in, dt);
    EXPECT_EQ(fly.position[2], 0.0f);
    EXPECT_EQ(fly_camera_looking(), 0u);

    // The frame the button goes down: the cursor is locked, the mouse motion does not turn.
    in.keys[22] = InputButton{0, 0, 0};
    in.keys[KX_KEY_MOUSE_RIGHT] = InputButton{1, 1, 0};
    in.mouse_dx = 50;
    in.mouse_dy = 30;
    fly_camera_update(&fly, &cam, &in, dt);
    EXPECT_EQ(fly.yaw, 0.0f);
    EXPECT_EQ(fly.pitch, 0.0f);
    EXPECT_EQ(fly_camera_looking(), 1u);
    EXPECT_EQ(kx_window_state()->cursor_locked, 1u);

    // Held: it turns, and W moves forward (-Z for the identity orientation).
    in.keys[KX_KEY_MOUSE_RIGHT] = InputButton{1, 0, 0};
    in.mouse_dx = 10;
    in.mouse_dy = 0;
    fly_camera_update(&fly, &cam, &in, dt);
    EXPECT_FLOAT_EQ(fly.yaw, -0.02f);
    fly.yaw = 0;
    in.mouse_dx = 0;
    struct Key {
        u32 key;
        v3 move;
    } keys[] = {{22, {0, 0, -1}}, {18, {0, 0, 1}}, {0, {-1, 0, 0}}, {3, {1, 0, 0}}};
    for (const Key& k : keys) {
        memset(fly.position, 0, sizeof fly.position);
        in.keys[k.key] = InputButton{1, 0, 0};
        fly_camera_update(&fly, &cam, &in, dt);
        EXPECT_NEAR(fly.position[0], k.move.x, 1e-6f) << k.key;
        EXPECT_NEAR(fly.position[1], k.move.y, 1e-6f) << k.key;
        EXPECT_NEAR(fly.position[2], k.move.z, 1e-6f) << k.key;
        EXPECT_EQ(cam.pos.x, fly.position[0]);
        in.keys[k.key] = InputButton{0, 0, 0};
    }
    // Opposite keys cancel.
    memset(fly.position, 0, sizeof fly.position);
    in.keys[22] = in.keys[18] = InputButton{1, 0, 0};
    fly_camera_update(&fly, &cam, &in, dt);
    EXPECT_NEAR(fly.position[2], 0.0f, 1e-6f);
    in.keys[22] = in.keys[18] = InputButton{0, 0, 0};

    // Released: the cursor comes back and the keys stop moving the camera.
    in.keys[KX_KEY_MOUSE_RIGHT] = InputButton{1, 0, 1};
    fly_camera_update(&fly, &cam, &in, dt);
    EXPECT_EQ(fly_camera_looking(), 0u);
    EXPECT_EQ(kx_window_state()->cursor_locked, 0u);
    in.keys[KX_KEY_MOUSE_RIGHT] = InputButton{0, 0, 0};
    in.keys[22] = InputButton{1, 0, 0};
    memset(fly.position, 0, sizeof fly.position);
    fly_camera_update(&fly, &cam, &in, dt);
    EXPECT_EQ(fly.position[2], 0.0f);
}

TEST(EditorFlyCamera, YawAndPitchReadBackTheCameraTheyWrite) {
    const f32 angles[][2] = {{0.0f, 0.0f}, {1.0f, 0.3f}, {-2.5f, -1.2f}, {3.0f, 1.5f}};
    for (const auto& a : angles) {
        EcsEditorFlyCamera fly = {};
        fly.yaw = a[0];
        fly.pitch = a[1];
        fly.position[0] = 4;
        Camera cam = test_camera();
        fly_camera_update(&fly, &cam, nullptr, 0.0f);
        EcsEditorFlyCamera back = {};
        fly_camera_yaw_pitch(&back, &cam);
        EXPECT_NEAR(back.yaw, a[0], 1e-5f);
        EXPECT_NEAR(back.pitch, a[1], 1e-5f);
        EXPECT_EQ(back.position[0], 4.0f);
    }
}

TEST(EditorFraming, TheGlideCoversAboutEighteenPercentAFrameAndSnapsWithin002) {
    EcsEditor* e = (EcsEditor*)calloc(1, sizeof(EcsEditor));
    e->fly_to_active = 1;
    e->fly_to_target[2] = 10.0f;
    editor_fly_to_step(e, 1.0f / 60.0f);
    EXPECT_NEAR(e->fly.position[2], 10.0f * (1.0f - expf(-0.2f)), 1e-4f);
    EXPECT_NEAR(e->fly.position[2], 1.8127f, 1e-3f);
    u32 frames = 1;
    while (e->fly_to_active && frames < 1000) {
        f32 before = 10.0f - e->fly.position[2];
        editor_fly_to_step(e, 1.0f / 60.0f);
        ++frames;
        if (e->fly_to_active) EXPECT_NEAR(10.0f - e->fly.position[2], before * expf(-0.2f), 1e-4f);
    }
    EXPECT_EQ(e->fly_to_active, 0);
    EXPECT_EQ(e->fly.position[2], 10.0f) << "snapped onto the target";
    EXPECT_LT(frames, 40u);
    free(e);
}

TEST(EditorFraming, DistanceFitsTheSphereAndTheFarPlaneCapsIt) {
    Camera cam = test_camera();
    cam.far_plane = 0.0f;
    cam.tan_top = kTan30;
    cam.tan_bottom = -kTan30;
    cam.tan_left = -kTan30;
    cam.tan_right = kTan30;
    EXPECT_NEAR(editor_frame_distance(&cam, 1.0f), 2.2517f, 1e-3f);
    // A far plane of 10 where a distance of 20 (plus the radius) is needed: half the far plane,
    // not nearer than the near plane.
    struct Case {
        f32 near_plane, far_plane, radius, expect;
    } cases[] = {
        {0.3f, 10.0f, 20.0f * kTan30 / 1.3f, 5.0f},
        {7.0f, 10.0f, 20.0f * kTan30 / 1.3f, 7.0f},
        {0.3f, 1000.0f, 1.0f, 2.2517f},
    };
    for (const Case& c : cases) {
        cam.near_plane = c.near_plane;
        cam.far_plane = c.far_plane;
        EXPECT_NEAR(editor_frame_distance(&cam, c.radius), c.expect, 1e-3f);
    }
    // Tangents that meet give no division by zero.
    cam.tan_top = cam.tan_bottom = 0.25f;
    cam.far_plane = 0.0f;
    EXPECT_TRUE(isfinite(editor_frame_distance(&cam, 1.0f)));
}

TEST(EditorGizmoMath, AxisHitTestNeedsSixteenPixelsAndTheLowerAxisWinsTies) {
    Camera cam = test_camera(v3{0, 0, 10});
    const v3 pivot = {0, 0, 0};
    const f32 size = editor_gizmo_size(&cam, pivot, 800);
    // 110 pixels at the pivot's distance: 10 x (2 tan 30) / 800 x 110.
    EXPECT_NEAR(size, 10.0f * 2.0f * kTan30 / 800.0f * 110.0f, 1e-4f);
    EXPECT_EQ(editor_gizmo_size(&cam, pivot, 0), 0.0f);
    v2 centre = {400, 400};
    struct Case {
        v2 pointer;
        i32 handle;
    } cases[] = {
        {{460, 400}, 0},   // on the X arrow
        {{400, 340}, 1},   // on Y (screen up)
        {{460, 415}, 0},   // 15 pixels off X
        {{460, 417}, -1},  // 17 pixels off: nothing
        {{400, 400}, 0},   // the pivot itself: all at 0, X first
        {{300, 500}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(editor_gizmo_pick_axis(&cam, pivot, quat_identity(), size, c.pointer, 800, 800), c.handle)
            << c.pointer.x << " " << c.pointer.y;
    EXPECT_EQ(editor_gizmo_pick_axis(&cam, pivot, quat_identity(), size, centre, 0, 800), -1);
    EXPECT_EQ(editor_gizmo_pick_ring(&cam, pivot, quat_identity(), size, centre, 800, 0), -1);
}

TEST(EditorGizmoMath, AxisParameterFollowsThePointerAndFailsForParallelRaysOrNoViewport) {
    Camera cam = test_camera(v3{0, 0, 10});
    f32 t = 0;
    // The pointer over the world point (2, 0, 0) at the X axis through the origin.
    f32 sx, sy;
    camera_world_to_screen(&cam, v3{2, 0, 0}, 800, 800, &sx, &sy);
    ASSERT_TRUE(editor_gizmo_axis_param(&cam, v3{0, 0, 0}, v3{1, 0, 0}, v2{sx, sy}, 800, 800, &t));
    EXPECT_NEAR(t, 2.0f, 1e-3f);
    // The Z axis through the viewport centre is the ray itself.
    EXPECT_FALSE(editor_gizmo_axis_param(&cam, v3{0, 0, 0}, v3{0, 0, 1}, v2{400, 400}, 800, 800, &t));
    EXPECT_FALSE(editor_gizmo_axis_param(&cam, v3{0, 0, 0}, v3{1, 0, 0}, v2{sx, sy}, 0, 800, &t));
}

TEST(EditorGizmoMath, RotateMappingTurnsAQuarterPerScreenScaleAlongItsDirection) {
    Camera cam = test_camera(v3{0, 0, 10});
    const f32 size = editor_gizmo_size(&cam, v3{0, 0, 0}, 800);
    struct Case {
        v3 axis;
        v2 pointer;
    } cases[] = {
        {{1, 0, 0}, {400, 300}},  // spans the screen: perpendicular to its projection
        {{0, 0, 1}, {460, 400}},  // points at the camera: perpendicular to the pointer offset
        {{0, 0, 1}, {400, 400}},  // the pointer on the pivot: (1, 0), negated
    };
    for (const Case& c : cases) {
        EditorGizmo g = {};
        editor_gizmo_rotate_setup(&g, &cam, v3{0, 0, 0}, c.axis, size, c.pointer, 800, 800);
        EXPECT_GE(g.screen_scale, 10.0f);
        EXPECT_NEAR(g.screen_scale, 220.0f, 0.5f) << "twice the projected right axis of gizmo size";
        EXPECT_NEAR(g.screen_dir.x * g.screen_dir.x + g.screen_dir.y * g.screen_dir.y, 1.0f, 1e-5f);
        v2 quarter = {c.pointer.x + g.screen_dir.x * g.screen_scale, c.pointer.y + g.screen_dir.y * g.screen_scale};
        EXPECT_NEAR(editor_gizmo_rotate_angle(&g, quarter), 1.5707964f, 1e-5f);
        EXPECT_EQ(editor_gizmo_rotate_angle(&g, c.pointer), 0.0f);
    }
    EditorGizmo g = {};
    editor_gizmo_rotate_setup(&g, &cam, v3{0, 0, 0}, v3{0, 0, 1}, size, v2{400, 400}, 800, 800);
    EXPECT_EQ(g.screen_dir.x, -1.0f) << "the axis faces the camera: (1, 0) negated";
}

TEST(EditorPickingMath, DecodeAndQueueFollowTheTarget) {
    struct Decode {
        f32 texel[4];
        EcsEntity entity;
    } decodes[] = {
        {{5, 2, 0.5f, 0}, (2ull << 32) | 5},
        {{0, 0, 0.9f, 0}, 0},  // index 0, generation 0: nothing
        {{0, 3, 0.5f, 0}, 3ull << 32},
        {{16777215, 16777215, 1, 0}, (16777215ull << 32) | 16777215},
        {{-1, 2, 0.5f, 0}, 0},  // no id is negative
        {{NAN, 1, 0.5f, 0}, 0},
    };
    for (const Decode& d : decodes) EXPECT_EQ(editor_picking_decode(d.texel), d.entity);

    EditorPicking p = {};
    p.width = 1280 / 2;
    p.height = 721 / 2;  // integer halving: 360
    struct Queue {
        v2 pointer;
        u32 vw, vh;
        b32 ok;
        i32 x, y;
    } queues[] = {
        {{100, 100}, 1280, 721, 1, 50, 49},
        {{1279.9f, 720.9f}, 1280, 721, 1, 639, 359},
        {{-0.5f, 10}, 1280, 721, 1, 0, 4},   // truncation towards zero
        {{-2, 10}, 1280, 721, 0, 0, 0},
        {{1281, 10}, 1280, 721, 0, 0, 0},
        {{10, 10}, 0, 721, 0, 0, 0},        // no viewport: refused, never a division by zero
        {{NAN, 10}, 1280, 721, 0, 0, 0},
    };
    for (const Queue& q : queues) {
        p.queued = 0;
        EXPECT_EQ(editor_picking_queue(&p, q.pointer, q.vw, q.vh, EDITOR_PICK_KIND_CLICK), q.ok) << q.pointer.x;
        EXPECT_EQ(p.queued, (u32)q.ok);
        if (q.ok) {
            EXPECT_EQ(p.queued_x, q.x);
            EXPECT_EQ(p.queued_y, q.y);
        }
    }
}
