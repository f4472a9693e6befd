// The chase camera on plain records and a plain ECS world: the camera entity and its rig, the view
// presets, the rear view, wrecks, the Hood view, shake, the attract spots and the line of sight.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dravella/dravella.h"
#include "dravella/dv_editor.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/transform.h"

namespace {

const f32 kPi = 3.14159265f;

// A flat circle of radius 200 m (lap 1256.6 m) in 256 samples, turning left, with checkpoints.
struct CircleTrack {
    // Parallel sample arrays that the DvTrack below points into; they are filled once in the
    // constructor and never resized afterwards. A copy of a CircleTrack would keep t pointing at
    // the source's vectors, so tracks are used where they are built.
    std::vector<f32> x, y, z, tx, tz, slope, curvature, bank;
    std::vector<DvTrackCheckpoint> checkpoints;
    DvTrack t = {};

    // Sample i sits at angle a = 2πi/256 with tangent (-sin a, cos a), so lap distance runs
    // counterclockwise from (200, 0, 0). The spacing is 1256.64 / 256 ≈ 4.909 m and the curvature
    // 1/200 = 0.005 everywhere; checkpoints get only a lap distance and every other field is zero.
    explicit CircleTrack(std::vector<f32> checkpoint_distances) {
        const u32 n = 256;
        const f32 r = 200.0f;
        for (u32 i = 0; i < n; ++i) {
            const f32 a = 2.0f * kPi * (f32)i / (f32)n;
            x.push_back(r * cosf(a));
            z.push_back(r * sinf(a));
            y.push_back(0.0f);
            tx.push_back(-sinf(a));
            tz.push_back(cosf(a));
            slope.push_back(0.0f);
            curvature.push_back(1.0f / r);
            bank.push_back(0.0f);
        }
        t.count = n;
        t.lap_length = 2.0f * kPi * r;
        t.spacing = t.lap_length / (f32)n;
        t.half_width = 9.0f;
        t.x = x.data(), t.y = y.data(), t.z = z.data();
        t.tangent_x = tx.data(), t.tangent_z = tz.data();
        t.slope = slope.data(), t.curvature = curvature.data(), t.bank = bank.data();
        for (f32 d : checkpoint_distances) {
            DvTrackCheckpoint c = {};
            c.lap_distance = d;
            checkpoints.push_back(c);
        }
        t.checkpoints = checkpoints.data();
        t.checkpoint_count = (u32)checkpoints.size();
        t.build = 1;
    }
    // The road point at lap distance d, 1.9 m up (a pod's body origin).
    v3 at(f32 d) const {
        // The road height the sampler returns is dropped for a fixed 1.9 m; the road is flat at 0,
        // so this is the body origin above it.
        const DvTrackSample s = dv_track_sample(&t, d);
        return v3{s.x, 1.9f, s.z};
    }
};

// Returns the shorter way round the lap between two lap distances. fmodf keeps the sign of a - b,
// so both wraps are needed. For example, a = 10, b = 1250, lap = 1256.6 gives fmodf = -1240, which
// is at most -628.3, so 1256.6 is added and the result is 16.6 m.
f32 lap_gap(f32 a, f32 b, f32 lap) {
    f32 d = fmodf(a - b, lap);
    if (d > 0.5f * lap) d -= lap;
    if (d <= -0.5f * lap) d += lap;
    return fabsf(d);
}

// The yaw of a rotation's forward axis.
f32 heading(const f32 q[4]) {
    // For a yaw-only quaternion (0, sin(y/2), 0, cos(y/2)), +Z rotates to (sin y, 0, cos y), so
    // atan2(x, z) gives back y. Angles are measured from +Z towards +X.
    const v3 f = quat_rotate(quat{q[0], q[1], q[2], q[3]}, v3{0.0f, 0.0f, 1.0f});
    return atan2f(f.x, f.z);
}

// Each test gets a fresh world with one camera entity whose rig was bound with seed 7. The player
// is present, unrotated and faces +Z, and the flow is racing at 60 steps a second.
struct DvCameraTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    EcsWorld* w = nullptr;
    EcsEntity camera_entity = 0;
    // Heap-allocated and then zeroed with memset in SetUp, so every flow field a test does not set
    // starts at zero.
    std::unique_ptr<DvFlow> flow{new DvFlow()};
    DvPlayer player = {};
    DvActions actions = {};
    CameraRigInput input = {};
    DvHeightfield hf = {};  // not built: the ground is at 0
    // Checkpoints at 0, 300 and 700 m of the 1256.6 m lap.
    CircleTrack track{{0.0f, 300.0f, 700.0f}};

    void SetUp() override {
        gpu_test_main_lane();
        arena = arena_create(KX_MB(16), 0);
        allocator_from_arena(&alloc, arena);
        w = ecs_world_create_default();
        camera_entity = dv_camera_create(w);
        // The seed 7 becomes the rig's rng state, and the rig's allocations come from this
        // fixture's 16 MB arena.
        dv_camera_rig_bind(w, camera_entity, 7, &alloc);
        memset((void*)flow.get(), 0, sizeof(DvFlow));
        flow->state = DV_FLOW_RACING;
        flow->sim_dt = 1.0f / 60.0f;
        player.present = 1;
        // An identity rotation (w = 1) and a +Z car forward, so heading() of the target starts at
        // 0.
        player.rotation[3] = 1.0f;
        player.car.forward[2] = 1.0f;
    }
    void TearDown() override {
        // The world is destroyed before the arena the rig was bound with.
        ecs_world_destroy(w);
        arena_destroy(arena);
    }
    // The components are looked up on every call rather than kept as pointers.
    DvCameraRig* rig() { return (DvCameraRig*)ecs_get(w, camera_entity, ECS_COMPONENT_REGISTER(w, DvCameraRig)); }
    CameraFollow* follow() { return (CameraFollow*)ecs_get(w, camera_entity, ECS_COMPONENT_REGISTER(w, CameraFollow)); }
    Camera* cam() { return (Camera*)ecs_get(w, camera_entity, ECS_COMPONENT_REGISTER(w, Camera)); }
    // The view update runs before the drive, so an action or camera_view change takes effect in
    // the same frame; this is the order the schedule test checks for the real systems.
    void drive() {
        dv_camera_view_update(rig(), &actions, flow.get());
        dv_camera_drive_update(rig(), follow(), cam(), &input, &player, flow.get(), &track.t, &hf);
    }
    // What the rig block does with the follow record: it places the camera and clears the snap.
    void follow_ran() {
        follow()->placed = 1;
        follow()->snap = 0;
    }
    void place_player(v3 p) {
        // Only the position is set; velocity, speed and rotation keep whatever the test gave them.
        player.position[0] = p.x, player.position[1] = p.y, player.position[2] = p.z;
    }
};

TEST_F(DvCameraTest, TheCameraEntityStandsAtTheStartShot) {
    const EntityName* name = (const EntityName*)ecs_get(w, camera_entity, ECS_COMPONENT_REGISTER(w, EntityName));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name->name.value, "Camera");
    const WorldTransform* wt = (const WorldTransform*)ecs_get(w, camera_entity, ECS_COMPONENT_REGISTER(w, WorldTransform));
    const LocalTransform* lt = (const LocalTransform*)ecs_get(w, camera_entity, ECS_COMPONENT_REGISTER(w, LocalTransform));
    ASSERT_TRUE(wt && lt);
    // The WorldTransform, the LocalTransform and the Camera all hold the same start position; the
    // values are checked as given.
    for (const v3& p : {wt->position, lt->position, cam()->pos}) {
        EXPECT_FLOAT_EQ(p.x, -89.6f);
        EXPECT_FLOAT_EQ(p.y, 2.7f);
        EXPECT_FLOAT_EQ(p.z, 238.17f);
    }
    EXPECT_FLOAT_EQ(wt->rotation.y, 0.7101594f);
    EXPECT_FLOAT_EQ(wt->scale.x, 1.0f);
    EXPECT_EQ(cam()->fov, 55.0f);
    EXPECT_EQ(cam()->near_plane, 0.1f);
    EXPECT_EQ(cam()->far_plane, 5000.0f);
    // 1.777778 is a 16:9 aspect.
    EXPECT_FLOAT_EQ(cam()->aspect, 1.777778f);
}

TEST_F(DvCameraTest, TheRigStartsWithItsInitialValuesAndTheChasePreset) {
    const DvCameraRig* r = rig();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->view, 0);
    // changed starts at 1, which is why the first drive counts as a cut and snaps.
    EXPECT_EQ(r->changed, 1u);
    EXPECT_EQ(r->fov, 55.0f);
    EXPECT_EQ(r->player_distance, 8.0f);
    EXPECT_EQ(r->route_hint, -1);
    EXPECT_EQ(r->rng.state, 7u);
    ASSERT_NE(r->noise, nullptr);
    u32 seen[256] = {};
    // Counting each value of the 256-entry noise table proves it is a permutation of 0..255, with
    // each value exactly once.
    for (u32 i = 0; i < 256; ++i) seen[r->noise[i]] += 1;
    for (u32 i = 0; i < 256; ++i) EXPECT_EQ(seen[i], 1u) << i;
    CameraFollow chase;
    dv_camera_follow_preset(&chase, 0);
    chase.shake.seed = 4242;
    // The bound follow record equals the Chase preset byte for byte except for the shake seed,
    // which binding sets to 4242.
    EXPECT_EQ(memcmp(follow(), &chase, sizeof chase), 0);
}

TEST(DvCameraPresets, ChaseAndMiniatureFillTheWholeFollowRecord) {
    struct Case {
        i32 view;
        f32 focus_height, look_forward, pitch, yaw_lambda, align, distance, position_lambda, pull, boom_radius, fov, kick;
    } cases[] = {
        {0, 0.8f, 2.0f, 0.2606f, 5.5f, 0.35f, 10.867f, 15.0f, 0.018f, 0.3f, 55.0f, 18.0f},
        {1, 0.5f, 5.0f, 0.5625f, 3.5f, 0.55f, 27.189f, 5.0f, 0.04f, 0.0f, 36.0f, 5.4f},
        {2, 0.8f, 2.0f, 0.2606f, 5.5f, 0.35f, 10.867f, 15.0f, 0.018f, 0.3f, 55.0f, 18.0f},  // others: Chase
    };
    for (const Case& c : cases) {
        CameraFollow f;
        // Filling the record with 0xAB first means any field the preset left untouched would fail
        // the zero checks below, so the preset writes the whole record.
        memset(&f, 0xAB, sizeof f);
        dv_camera_follow_preset(&f, c.view);
        EXPECT_EQ(f.focus_height, c.focus_height) << c.view;
        EXPECT_EQ(f.look_forward, c.look_forward) << c.view;
        EXPECT_NEAR(f.pitch, c.pitch, 1e-4f) << c.view;
        // min_pitch and max_pitch equal pitch, so both presets hold the pitch fixed.
        EXPECT_EQ(f.min_pitch, f.pitch);
        EXPECT_EQ(f.max_pitch, f.pitch);
        EXPECT_EQ(f.yaw_mode, 2u);
        EXPECT_EQ(f.yaw_lambda, c.yaw_lambda);
        EXPECT_EQ(f.velocity_align, c.align);
        EXPECT_EQ(f.velocity_min_speed, 3.0f);
        EXPECT_NEAR(f.distance, c.distance, 1e-3f) << c.view;
        EXPECT_EQ(f.min_distance, 1.0f);
        EXPECT_EQ(f.max_distance, 0.0f);
        EXPECT_EQ(f.position_lambda, c.position_lambda);
        EXPECT_EQ(f.speed_lo, 10.0f);
        EXPECT_EQ(f.speed_hi, 215.0f);
        EXPECT_EQ(f.speed_pull, c.pull);
        EXPECT_EQ(f.boom_radius, c.boom_radius);
        EXPECT_EQ(f.boom_mask, 2u);
        EXPECT_EQ(f.ground_mask, 2u);
        EXPECT_EQ(f.ground_clearance, 0.9f);
        EXPECT_EQ(f.fov, c.fov);
        EXPECT_EQ(f.fov_kick, c.kick);
        EXPECT_EQ(f.fov_lambda, 3.0f);
        EXPECT_EQ(f.near_plane, 0.1f);
        EXPECT_EQ(f.far_plane, 5000.0f);
        EXPECT_EQ(f.shake_tuning.decay, 1.5f);
        EXPECT_EQ(f.shake_tuning.frequency, 17.0f);
        EXPECT_EQ(f.shake_tuning.translation, 0.02105263f);
        EXPECT_EQ(f.shake_tuning.yaw, 0.05f);
        // Everything the presets do not name is zero.
        EXPECT_EQ(f.target, 0u);
        EXPECT_EQ(f.shoulder, 0.0f);
        EXPECT_EQ(f.yaw, 0.0f);
        EXPECT_EQ(f.look_ahead, 0.0f);
        EXPECT_EQ(f.placed, 0u);
        EXPECT_EQ(f.shake.trauma, 0.0f);
        EXPECT_EQ(f.disabled, 0u);
    }
}

// With no pod, has_target is cleared and the rig's time and cut count stay at 0, so the drive
// stops before advancing anything.
TEST_F(DvCameraTest, NothingIsDrivenWithoutAPlayerPod) {
    player.present = 0;
    input.has_target = 1;
    drive();
    EXPECT_EQ(input.has_target, 0u);
    EXPECT_EQ(rig()->time, 0.0f);
    EXPECT_EQ(rig()->cut_count, 0u);
}

// The drive copies the pod's position, velocity and rotation into the rig input. A cut is counted
// when the rig is changed or when flow->camera_cuts grows, and each cut sets follow()->snap until
// the follow camera clears it.
TEST_F(DvCameraTest, TheChaseViewFeedsThePlayersPoseAndSnapsOnce) {
    place_player(v3{3.0f, 1.9f, 4.0f});
    player.car.velocity[2] = 20.0f;
    player.car.speed = 20.0f;
    drive();
    EXPECT_EQ(input.has_target, 1u);
    EXPECT_EQ(input.has_rotation, 1u);
    EXPECT_EQ(input.target_position[0], 3.0f);
    EXPECT_EQ(input.target_velocity[2], 20.0f);
    EXPECT_EQ(input.target_rotation[3], 1.0f);
    EXPECT_EQ(follow()->snap, 1u);
    EXPECT_EQ(follow()->disabled, 0u);
    EXPECT_EQ(rig()->cut_count, 1u);  // the first pose is a cut
    EXPECT_EQ(rig()->changed, 0u);
    follow_ran();
    drive();
    EXPECT_EQ(follow()->snap, 0u);
    EXPECT_EQ(rig()->cut_count, 1u);
    flow->camera_cuts += 1;
    drive();
    EXPECT_EQ(follow()->snap, 1u);
    EXPECT_EQ(rig()->cut_count, 2u);
}

// Hood (view 2) disables the follow record. Returning to Chase rewrites the preset over the rig
// block's edits (distance 3 back to the preset value) and clears placed so it is placed again,
// while shake trauma, phase and seed survive the change.
TEST_F(DvCameraTest, HoodBackToChaseReappliesThePresetAndSnapsButKeepsTheTrauma) {
    drive();
    follow_ran();
    follow()->distance = 3.0f;  // the rig block has been working on it
    follow()->boom = 9.0f;
    flow->camera_view = 2;
    drive();
    EXPECT_EQ(follow()->disabled, 1u);
    follow()->shake.trauma = 0.6f;
    follow()->shake.phase = 12.5f;
    flow->camera_view = 0;
    drive();
    CameraFollow chase;
    dv_camera_follow_preset(&chase, 0);
    EXPECT_NEAR(follow()->distance, chase.distance, 1e-6f);
    EXPECT_EQ(follow()->pitch, chase.pitch);
    EXPECT_EQ(follow()->placed, 0u);
    EXPECT_EQ(follow()->snap, 1u);
    EXPECT_EQ(follow()->disabled, 0u);
    EXPECT_EQ(follow()->shake.trauma, 0.6f);
    EXPECT_EQ(follow()->shake.phase, 12.5f);
    EXPECT_EQ(follow()->shake.seed, 4242u);
    EXPECT_EQ(follow()->shake_tuning.translation, 0.12f);  // 0.12 / max(boom 0, 1)
    EXPECT_EQ(rig()->view, 0);
}

// In view 0 the rear view turns the target rotation half round and negates the x and z velocity;
// releasing the action restores both. For example, yaw 0.7 becomes 0.7 + π, which wraps to -2.44,
// and the difference from 0.7 is -π.
TEST_F(DvCameraTest, RearViewTurnsTheTargetHalfRoundAndReversesItsVelocity) {
    const f32 yaw = 0.7f;
    player.rotation[1] = sinf(0.5f * yaw);
    player.rotation[3] = cosf(0.5f * yaw);
    player.car.velocity[0] = 5.0f;
    player.car.velocity[2] = 12.0f;
    actions.rear_view = 1;
    // Pre-race ignores the rear-view action, so the rig's flag stays 0 and the heading is the
    // pod's own.
    flow->state = DV_FLOW_PRE_RACE;  // only while counting down or racing
    drive();
    follow_ran();
    EXPECT_EQ(rig()->rear_view, 0u);
    EXPECT_NEAR(heading(input.target_rotation), yaw, 1e-5f);
    flow->state = DV_FLOW_RACING;
    drive();
    EXPECT_EQ(rig()->rear_view, 1u);
    EXPECT_EQ(follow()->snap, 1u);  // looking back is a cut
    EXPECT_NEAR(fabsf(heading(input.target_rotation) - yaw), kPi, 1e-5f);
    EXPECT_EQ(input.target_velocity[0], -5.0f);
    EXPECT_EQ(input.target_velocity[2], -12.0f);
    actions.rear_view = 0;
    drive();
    EXPECT_EQ(rig()->rear_view, 0u);
    EXPECT_EQ(input.target_velocity[2], 12.0f);
}

TEST_F(DvCameraTest, ATumblingWreckGivesTheChaseCameraAHeadingOnly) {
    // Heading 0.4 rad, then pitched 2 rad nose-up past the vertical and rolled: the pose's forward
    // axis points back, so its heading is turned half round.
    const f32 yaw = 0.4f;
    const quat tumble = quat_mul(quat_mul(quat{0.0f, sinf(0.2f), 0.0f, cosf(0.2f)}, quat{sinf(1.0f), 0.0f, 0.0f, cosf(1.0f)}),
                                 quat{0.0f, 0.0f, sinf(0.6f), cosf(0.6f)});
    player.rotation[0] = tumble.x, player.rotation[1] = tumble.y, player.rotation[2] = tumble.z, player.rotation[3] = tumble.w;
    player.car.forward[0] = sinf(yaw);
    player.car.forward[2] = cosf(yaw);
    const v3 forward = {sinf(yaw), 0.0f, cosf(yaw)};
    // Where the rig block's follow camera ends up: behind the pod (> 0) or in front of it.
    auto behind = [&](const CameraRigInput& in) {
        Camera c = *cam();
        CameraFollow f = *follow();
        CameraRigState state = {};
        camera_follow_update(w, nullptr, &in, &c, &f, &state, 1.0f / 60.0f);
        const v3 right = quat_rotate(quat_normalize_or_identity(c.rot), v3{1.0f, 0.0f, 0.0f});
        EXPECT_NEAR(right.y, 0.0f, 1e-5f);  // the follow camera never rolls
        return -(c.pos.x * forward.x + c.pos.z * forward.z);
    };
    drive();
    // A live pod's tilted pose gives a nonzero x or z component, and the follow camera then lands
    // in front of the pod.
    EXPECT_GT(fabsf(input.target_rotation[0]) + fabsf(input.target_rotation[2]), 0.1f);  // a live pod's pose goes in as is
    EXPECT_LT(behind(input), 0.0f);
    // Once wrecked, the target rotation is rebuilt from car.forward as a pure yaw: its x and z are
    // zero and its heading is 0.4. The camera is then more than 5 m behind.
    player.car.wrecked = 1;
    drive();
    EXPECT_EQ(input.target_rotation[0], 0.0f);
    EXPECT_EQ(input.target_rotation[2], 0.0f);
    EXPECT_NEAR(heading(input.target_rotation), yaw, 1e-5f);
    EXPECT_GT(behind(input), 5.0f);
}

TEST_F(DvCameraTest, TheHoodFovWidensWithSpeed) {
    flow->camera_view = 2;
    struct Case {
        f32 speed, fov;
    } cases[] = {{0.0f, 63.0f}, {12.0f, 63.0f}, {29.0f, 72.0f}, {46.0f, 81.0f}, {90.0f, 81.0f}};
    for (const Case& c : cases) {
        player.car.speed = c.speed;
        rig()->changed = 1;  // snap to the target
        drive();
        EXPECT_NEAR(rig()->fov, c.fov, 1e-4f) << c.speed;
        EXPECT_NEAR(cam()->fov, c.fov, 1e-4f) << c.speed;
    }
    // Between cuts it eases: one frame covers 1 - e^(-3/60) of the gap.
    player.car.speed = 0.0f;
    drive();
    // After the 90 m/s case the fov is 81 with a target of 63, so one 1/60 s frame gives 81 - 18 ×
    // 0.04877 ≈ 80.12.
    EXPECT_NEAR(rig()->fov, 81.0f - 18.0f * (1.0f - expf(-3.0f / 60.0f)), 1e-3f);
}

// In the Hood view the camera sits at the pod plus (0, 1.05, +0.35) along the pod's axes and feeds
// no follow target. Staying in Hood adds no cuts; toggling rear view is one cut and moves the
// camera to -0.35 looking back.
TEST_F(DvCameraTest, TheHoodCameraSitsOnThePodAndCutsOnlyOnce) {
    place_player(v3{10.0f, 2.0f, 5.0f});
    flow->camera_view = 2;
    drive();
    EXPECT_EQ(follow()->disabled, 1u);
    EXPECT_EQ(input.has_target, 0u);
    EXPECT_NEAR(rig()->position[0], 10.0f, 1e-5f);
    EXPECT_NEAR(rig()->position[1], 3.05f, 1e-5f);
    EXPECT_NEAR(rig()->position[2], 5.35f, 1e-5f);
    EXPECT_EQ(cam()->near_plane, 0.1f);
    EXPECT_EQ(cam()->far_plane, 5000.0f);
    // Looking down -Z of the camera is looking along the pod's +Z.
    v3 look = quat_rotate(quat_normalize_or_identity(cam()->rot), v3{0.0f, 0.0f, -1.0f});
    EXPECT_NEAR(look.z, 1.0f, 1e-4f);
    const u32 cuts = rig()->cut_count;
    for (u32 i = 0; i < 5; ++i) drive();
    EXPECT_EQ(rig()->cut_count, cuts);
    actions.rear_view = 1;
    drive();
    EXPECT_EQ(rig()->cut_count, cuts + 1);
    EXPECT_NEAR(rig()->position[2], 4.65f, 1e-5f);
    look = quat_rotate(quat_normalize_or_identity(cam()->rot), v3{0.0f, 0.0f, -1.0f});
    EXPECT_NEAR(look.z, -1.0f, 1e-4f);
}

TEST_F(DvCameraTest, LandingsImpactsAndRoughGroundShakeTheCamera) {
    drive();
    follow_ran();
    player.events.frame_stamp = 5;
    player.events.impact_pulse = 0.5f;
    player.events.landing_pulse = 0.4f;
    drive();
    // An impact adds 0.9 of its pulse and a landing adds 0.75 of its pulse: 0.45 + 0.3 = 0.75. The
    // rig remembers frame_stamp in events_seen so the same events are not counted twice.
    EXPECT_NEAR(input.trauma_add, 0.9f * 0.5f + 0.75f * 0.4f, 1e-6f);
    EXPECT_EQ(rig()->events_seen, 5u);
    drive();  // the same stamp kicks once
    EXPECT_EQ(input.trauma_add, 0.0f);

    // Rough ground at 35 m/s off the road: the rumble eases towards 0.05 x 1.25, and the trauma
    // is topped up to its square root.
    player.car.grounded = 4;
    player.car.speed = 35.0f;
    player.car.off_road = 1.0f;
    follow()->shake.trauma = 0.0f;
    drive();
    // One 1/60 s frame at rate 6 covers 1 - e^(-0.1) ≈ 0.0952 of the way to 0.0625, giving a
    // rumble of ≈ 0.00595 and a top-up to its square root ≈ 0.0771.
    const f32 rumble = (1.0f - expf(-6.0f / 60.0f)) * 0.0625f;
    EXPECT_NEAR(rig()->rumble, rumble, 1e-6f);
    EXPECT_NEAR(input.trauma_add, sqrtf(rumble), 1e-6f);
    // The rumble only tops the trauma up to that level, so a trauma already above it gets nothing
    // added.
    follow()->shake.trauma = 0.9f;  // already shaking harder: nothing added
    drive();
    EXPECT_EQ(input.trauma_add, 0.0f);
}

TEST_F(DvCameraTest, SpeedEffectAndMiniatureBlendFollowTheView) {
    player.car.speed = 142.5f;  // halfway from 60 to 225
    drive();
    // speed_fx rises from 0 at 60 m/s to 1 at 225 m/s; 142.5 is halfway, giving 0.5.
    EXPECT_NEAR(rig()->speed_fx, 0.5f, 1e-5f);
    EXPECT_EQ(rig()->mini_blend, 0.0f);
    flow->camera_view = 1;
    drive();
    EXPECT_EQ(rig()->speed_fx, 0.0f);
    // The Miniature view (1) drops speed_fx to 0 and eases mini_blend towards 1 at rate 4, so one
    // frame gives 1 - e^(-4/60) ≈ 0.0645. Switching to it also writes the Miniature preset's fov
    // of 36.
    EXPECT_NEAR(rig()->mini_blend, 1.0f - expf(-4.0f / 60.0f), 1e-6f);
    CameraFollow mini;
    dv_camera_follow_preset(&mini, 1);
    EXPECT_EQ(follow()->fov, mini.fov);
}

TEST_F(DvCameraTest, ASpectatorFollowsTheFollowedPilot) {
    flow->net_follow = 1;
    // With net_follow set, the target comes from flow->followed when that pod is present, and
    // otherwise from the local player.
    flow->followed = player;
    flow->followed.position[0] = 42.0f;
    place_player(v3{1.0f, 1.9f, 1.0f});
    drive();
    EXPECT_EQ(input.target_position[0], 42.0f);
    flow->followed.present = 0;  // no pod in the snapshot: the local player again
    drive();
    EXPECT_EQ(input.target_position[0], 1.0f);
}

TEST_F(DvCameraTest, ThePostMeasuresThePlayerAndTheDebugCameraOverrides) {
    place_player(v3{0.0f, 0.0f, 0.0f});
    // The post measures the straight-line distance from camera to player: (3, 4, 0) to the origin
    // is 5 m.
    cam()->pos = v3{3.0f, 4.0f, 0.0f};
    dv_camera_post_update(rig(), cam(), &player, flow.get());
    EXPECT_FLOAT_EQ(rig()->player_distance, 5.0f);

    // The debug camera stands at campos (10, 0, 0) and looks at camlook (10, 0, 10), which is
    // straight along +Z; the measured distance then becomes 10.
    flow->dev.debug_camera = 1;
    flow->dev.campos_x = 10.0f;
    flow->dev.camlook_x = 10.0f;
    flow->dev.camlook_z = 10.0f;
    dv_camera_post_update(rig(), cam(), &player, flow.get());
    EXPECT_EQ(cam()->pos.x, 10.0f);
    const v3 look = quat_rotate(quat_normalize_or_identity(cam()->rot), v3{0.0f, 0.0f, -1.0f});
    EXPECT_NEAR(look.z, 1.0f, 1e-5f);
    EXPECT_FLOAT_EQ(rig()->player_distance, 10.0f);

    // Art view 11 stands 3 m to the pod's left and looks at the pilot behind the pod's origin.
    flow->dev.art_view = 11;
    dv_camera_post_update(rig(), cam(), &player, flow.get());
    EXPECT_NEAR(cam()->pos.x, 3.0f, 1e-5f);
    EXPECT_NEAR(cam()->pos.y, 0.45f, 1e-5f);
    const v3 to_pilot = quat_rotate(quat_normalize_or_identity(cam()->rot), v3{0.0f, 0.0f, -1.0f});
    // Only the horizontal direction is compared. From x = 3 the camera looks towards a point about
    // 2.9 m back along the pod's -Z at x = 0.
    EXPECT_NEAR(atan2f(to_pilot.z, -to_pilot.x), atan2f(-2.9f, 3.0f), 1e-3f);
}

// Passed with no heightfield, the ground is the plane y = 0. A point exactly on it does not block,
// and a crossing within `margin` metres of b is ignored. The 5 m to -0.5 m case crosses 10.38 m
// along 11.41 m, leaving 1.04 m: a margin of 1.0 blocks and 1.1 clears. A start underground blocks
// unless the whole segment is shorter than the margin.
TEST(DvCameraSight, TheRayCrossingTheGroundBlocksTheSight) {
    struct Case {
        const char* name;
        f32 a[3], b[3], margin;
        bool clear;
    } cases[] = {
        {"above the ground all the way", {0, 5, 0}, {10, 5, 0}, 1.0f, true},
        {"the same point", {0, -5, 0}, {0, -5, 0.0005f}, 0.0f, true},
        {"crossing halfway", {0, 5, 0}, {10, -5, 0}, 1.0f, false},
        // From 5 m up to 0.5 m under: the crossing lies 10.38 m along 11.41 m.
        {"crossing within the margin", {0, 5, 0}, {10, -0.5f, 0}, 1.0f, false},
        {"crossing within a wider margin", {0, 5, 0}, {10, -0.5f, 0}, 1.1f, true},
        {"a start under the ground", {0, -1, 0}, {10, 5, 0}, 1.0f, false},
        {"a start under the ground, closer than the margin", {0, -1, 0}, {0.5f, -1, 0}, 1.0f, true},
        {"down to the ground exactly", {0, 5, 0}, {10, 0, 0}, 0.0f, true},
    };
    for (const Case& c : cases) EXPECT_EQ(dv_camera_sight(nullptr, c.a, c.b, c.margin) != 0, c.clear) << c.name;
}

// The 32 checkpoints run 0, 40 … 1240. A spot must be more than 14 m of lap from each one, leaving
// 12 m windows, yet more than 100 of 200 seeded picks must still succeed.
TEST_F(DvCameraTest, AttractSpotsKeepAwayFromCheckpoints) {
    // Checkpoints every 40 m leave 12 m gaps: most tries are skipped.
    std::vector<f32> every40;
    for (f32 d = 0.0f; d < track.t.lap_length - 20.0f; d += 40.0f) every40.push_back(d);
    CircleTrack dense(every40);
    u32 picked = 0;
    for (u32 seed = 1; seed <= 200; ++seed) {
        DvCameraRig r = {};
        rng_init(&r.rng, seed);
        // The lap distance tried depends on the seed (seed × 37 mod 1256), so the 200 tries spread
        // round the lap.
        const f32 lap = (f32)(seed * 37 % 1256);
        dv_camera_pick_spot(&r, lap, (f32)(seed % 50), &dense.t, &hf);
        if (!r.spot_valid) continue;
        ++picked;
        for (f32 c : every40) EXPECT_GT(lap_gap(r.spot_distance, c, dense.t.lap_length), 14.0f) << seed;
        // Beside the road, past its edge, 1 to 3.5 m up over flat ground.
        const DvTrackSample s = dv_track_sample(&dense.t, r.spot_distance);
        const f32 off = hypotf(r.spot[0] - s.x, r.spot[2] - s.z);
        // The spot lies 4 to 11 m beyond the 9 m half-width from the road centre and 1 to 3.5 m
        // above the flat ground.
        EXPECT_GE(off, 9.0f + 4.0f - 1e-3f);
        EXPECT_LE(off, 9.0f + 11.0f + 1e-3f);
        EXPECT_GE(r.spot[1], 1.0f);
        EXPECT_LE(r.spot[1], 3.5f);
    }
    EXPECT_GT(picked, 100u);
}

// The Attract view (3) picks a spot at least 35 m ahead of the player and keeps it, with no cut,
// while the player approaches and passes it and goes up to 21.5 m beyond. At 23 m past it a new
// spot is picked and counted as one cut.
TEST_F(DvCameraTest, TheAttractSpotChangesOnlyOnceThePlayerIsWellPastIt) {
    flow->camera_view = 3;
    const f32 start = 100.0f;
    place_player(track.at(start));
    drive();
    ASSERT_EQ(rig()->spot_valid, 1u);
    const f32 spot = rig()->spot_distance;
    EXPECT_GT(spot, start + 35.0f - 1e-3f);
    const u32 cuts = rig()->cut_count;
    // Approaching, passing and up to 22 m beyond: the same spot.
    for (f32 d = start + 5.0f; d <= spot + 21.5f; d += 2.0f) {
        place_player(track.at(d));
        drive();
        ASSERT_EQ(rig()->spot_distance, spot) << d;
    }
    EXPECT_EQ(rig()->cut_count, cuts);
    place_player(track.at(spot + 23.0f));
    drive();
    EXPECT_NE(rig()->spot_distance, spot);
    EXPECT_EQ(rig()->cut_count, cuts + 1);
    // The camera looks at the pod from the spot, its fov sized to the pod's distance.
    const f32 distance = hypotf(rig()->position[0] - player.position[0], rig()->position[2] - player.position[2]);
    EXPECT_GT(distance, 10.0f);
    EXPECT_EQ(cam()->pos.x, rig()->position[0]);
    EXPECT_GE(rig()->fov, 12.0f);
    EXPECT_LE(rig()->fov, 58.0f);
}

TEST_F(DvCameraTest, AHiddenPlayerOrAFarSpotGetsANewSpot) {
    flow->camera_view = 3;
    place_player(track.at(100.0f));
    drive();
    const f32 spot = rig()->spot_distance;
    // Under the ground for half a second: hidden.
    player.position[1] = -5.0f;
    // At 1/60 s a frame, 28 frames (0.47 s) underground keep the spot and 32 frames (0.53 s)
    // replace it, so the hidden limit lies near half a second.
    for (u32 i = 0; i < 28; ++i) drive();
    EXPECT_EQ(rig()->spot_distance, spot);
    for (u32 i = 0; i < 4; ++i) drive();
    EXPECT_NE(rig()->spot_distance, spot);
    // Far off the course: more than 130 m from the spot.
    player.position[1] = 1.9f;
    drive();
    const f32 second = rig()->spot_distance;
    // Moving the pod 200 m along x takes it more than 130 m from the spot, which forces a new one
    // at once.
    player.position[0] += 200.0f;
    drive();
    EXPECT_NE(rig()->spot_distance, second);
}

// The flow's schedule queues the camera after the flow's rules, the rig block's follow camera
// between the drive and the post, and leaves the camera to the track editor while it is open.
TEST(DvCameraSchedule, TheCameraSystemsRunInOrderUnlessTheEditorHasTheCamera) {
    gpu_test_main_lane();
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator alloc = {};
    allocator_from_arena(&alloc, arena);
    EcsWorld* w = ecs_world_create_default();
    dv_world_init(w);
    dv_flow_init(w, &alloc);
    camera_rig_init(w);
    // The DvClock and DvEditor resources are created before scheduling; the editor record is then
    // set directly between the two schedule calls.
    ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvClock), alignof(DvClock), "DvClock"));
    DvEditor* editor = (DvEditor*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvEditor), alignof(DvEditor), "DvEditor"));
    dv_pod_assets_load(w, &alloc);
    // Returns a system's index in the current run list, or -1 when no system of that name is
    // queued.
    auto position = [&](const char* name) {
        for (u32 p = 0; p < w->run_count; ++p) {
            const EcsSystem* sys = ecs_system_at(w, ecs_run_list_at(w, p));
            if (sys && sys->name && strcmp(sys->name, name) == 0) return (int)p;
        }
        return -1;
    };
    const char* order[] = {"dv_flow_rules_system", "dv_camera_view", "dv_camera_drive", "camera_follow_system", "dv_camera_post"};

    // With the editor open and not previewing, only the flow rules are queued and all four camera
    // systems are left out.
    editor->open = 1;
    dv_flow_schedule(w);
    EXPECT_GE(position("dv_flow_rules_system"), 0);
    for (u32 i = 1; i < 5; ++i) EXPECT_EQ(position(order[i]), -1) << order[i];
    ecs_flush_dt(w, 1.0f / 60.0f);

    // Previewing in the open editor queues all five systems, each strictly after the one before
    // it. ecs_flush_dt runs between the two schedules.
    editor->previewing = 1;
    dv_flow_schedule(w);
    for (u32 i = 0; i < 5; ++i) ASSERT_GE(position(order[i]), 0) << order[i];
    for (u32 i = 1; i < 5; ++i) EXPECT_LT(position(order[i - 1]), position(order[i])) << order[i];
    ecs_flush_dt(w, 1.0f / 60.0f);
    ecs_world_destroy(w);
    arena_destroy(arena);
}

}  // namespace
