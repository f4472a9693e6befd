// Pod wrecks, respawns, AI rescues and deadly falls on a hand-made circular track over a flat
// heightfield whose road and lap-distance grids hold one value each.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "dravella/dv_car_step.h"
#include "dravella/dv_car_wreck.h"
#include "dravella/dv_world.h"
#include "dv_terrain_fixture.h"
#include "gpu/gpu_test_support.h"
#include "test_support.h"

namespace {

const f32 kWreckStep = 1.0f / 120.0f;

struct WreckPod {
    DvCar car = {};
    DvPod pod = {};
    DvCarEvents events = {};
};

WreckPod make_wreck_pod(u32 slot, f32 x, f32 y, f32 z, f32 yaw) {
    WreckPod p;
    p.pod.rival = slot;
    p.pod.left_health = p.pod.right_health = 1.0f;
    p.pod.yaw = yaw;
    p.car.position[0] = x, p.car.position[1] = y, p.car.position[2] = z;
    p.car.forward[0] = sinf(yaw), p.car.forward[2] = cosf(yaw);
    p.car.rotation[1] = sinf(0.5f * yaw), p.car.rotation[3] = cosf(0.5f * yaw);
    return p;
}

// Flat ground at `ground` over 2 km around the origin; every point reads `road` metres from the
// road and lap distance `lap`.
struct FlatField {
    u16 heights[4] = {};
    f32 road_grid[4], lap_grid[4];
    DvHeightfield hf = {};
    FlatField(f32 ground, f32 road, f32 lap) {
        for (u32 i = 0; i < 4; ++i) road_grid[i] = road, lap_grid[i] = lap;
        hf.cell = 2000.0f;
        hf.cells = 1;
        hf.dimension = 2;
        hf.extent = 2000.0f;
        hf.origin_x = hf.origin_z = -1000.0f;
        hf.terrain = TerrainHeightfield{heights, 2, -1000.0f, -1000.0f, 2000.0f, 2000.0f, ground, 1.0f};
        hf.road_distance = road_grid;
        hf.lap_distance = lap_grid;
        hf.road_half_width = 12.0f;
        hf.ready = 1;
    }
};

struct DvPodWreck : ::testing::Test {
    DvCircleTrack circle{256, 200.0f};  // lap 1256.6 m, heights 10 + 3 sin
    const DvTrack* track = &circle.t;
    void SetUp() override { gpu_test_main_lane(); }
    // Runs the wrecked steps until the respawn; the number of steps taken.
    u32 run_wreck(WreckPod* p, const DvHeightfield* hf) {
        u32 steps = 0;
        while (p->pod.crash_left > 0.0f && steps < 1000) {
            EXPECT_TRUE(dv_pod_wreck_update(&p->car, &p->pod, hf, track));
            ++steps;
        }
        return steps;
    }
};

void expect_on_sample(const WreckPod& p, const DvTrackSample& s, f32 lane, f32 ground) {
    EXPECT_NEAR(p.car.position[0], s.x + lane * s.side_x, 1e-3f);
    EXPECT_NEAR(p.car.position[2], s.z + lane * s.side_z, 1e-3f);
    EXPECT_NEAR(p.car.position[1], ground + 1.9f, 1e-4f);
    EXPECT_NEAR(p.pod.yaw, atan2f(s.tangent_x, s.tangent_z), 1e-5f);
}

TEST_F(DvPodWreck, DamageUnderProtectionWrecksOnlyWhenTheProtectionEnds) {
    WreckPod p = make_wreck_pod(1, 200, 12, 0, 0);
    p.pod.damage = 1.0f;
    p.pod.protection = 0.5f;
    const f32 source[3] = {201, 12, 0};
    dv_pod_wreck(&p.car, &p.pod, &p.events, source);
    EXPECT_EQ(p.pod.crash_left, 0.0f);
    EXPECT_EQ(p.car.wrecked, 0u);
    EXPECT_EQ(p.events.wreck_count, 0u);
    p.pod.protection = 0.0f;
    dv_pod_wreck(&p.car, &p.pod, &p.events, source);
    EXPECT_GE(p.pod.crash_left, 2.0f);
    EXPECT_LT(p.pod.crash_left, 2.6f);
    EXPECT_EQ(p.car.wrecked, 1u);
    EXPECT_EQ(p.events.wreck_count, 1u);
    EXPECT_EQ(p.events.impact_strength, 1.0f);
    EXPECT_EQ(p.pod.crash_origin[0], 200.0f);
    // Already wrecked: a second blow changes nothing.
    const WreckPod before = p;
    dv_pod_wreck(&p.car, &p.pod, &p.events, source);
    EXPECT_EQ(memcmp(&before.pod, &p.pod, sizeof p.pod), 0);
    // Below 1: nothing.
    WreckPod q = make_wreck_pod(1, 200, 12, 0, 0);
    q.pod.damage = 0.999f;
    dv_pod_wreck(&q.car, &q.pod, &q.events, source);
    EXPECT_EQ(q.pod.crash_left, 0.0f);
}

TEST_F(DvPodWreck, PartsFlyAwayFromTheBlowAndTheSameBlowGivesTheSameWreck) {
    WreckPod p = make_wreck_pod(2, 200, 12, 0, 0);  // heading +Z
    p.pod.damage = 1.0f;
    p.pod.boosting = p.pod.drifting = p.pod.repairing = 1;
    p.pod.turbo = p.pod.boost_charge = p.pod.hook_time = 1.0f;
    p.car.velocity[2] = 40.0f;
    p.car.speed = 40.0f;
    const f32 left[3] = {195, 12, 0};  // the blow comes from -X
    WreckPod q = p;
    const WreckPod before = p;
    dv_pod_wreck(&p.car, &p.pod, &p.events, left);
    dv_pod_wreck(&q.car, &q.pod, &q.events, left);
    EXPECT_EQ(memcmp(&p.pod, &q.pod, sizeof p.pod), 0);
    EXPECT_EQ(memcmp(&p.car, &q.car, sizeof p.car), 0);
    const DvWreckPart* cockpit = &p.pod.wreck[2];
    EXPECT_GT(cockpit->velocity[0], 0.0f);  // flung toward +X
    EXPECT_GT(cockpit->velocity[2], 0.12f * 40.0f - 1e-3f);  // keeps part of the pod's speed
    EXPECT_GE(cockpit->velocity[1], 8.0f / 1.3f);
    EXPECT_LE(cockpit->velocity[1], 15.0f / 1.3f);
    EXPECT_FLOAT_EQ(cockpit->radius, 2.2f);
    // The engines leave from where they hung, each outward along its own side.
    f32 offset[3];
    dv_pod_engine_offset(&before.pod, 0, offset);  // where it hung, boosting
    EXPECT_NEAR(p.pod.wreck[0].position[0], 200.0f + offset[0], 1e-4f);
    EXPECT_FLOAT_EQ(p.pod.wreck[0].radius, 1.7f);
    EXPECT_GT(p.pod.wreck[0].velocity[0], p.pod.wreck[1].velocity[0]);
    // The pod rides its cockpit; the drive state is gone.
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(p.car.velocity[k], cockpit->velocity[k]);
    EXPECT_FLOAT_EQ(p.car.speed, p.car.forward_speed);
    EXPECT_EQ(p.pod.boosting + p.pod.drifting + p.pod.repairing, 0u);
    EXPECT_EQ(p.pod.turbo + p.pod.boost_charge + p.pod.hook_time, 0.0f);

    // A blow from the pod's own position sends the parts backward along its heading.
    WreckPod r = make_wreck_pod(2, 200, 12, 0, 0);
    r.pod.damage = 1.0f;
    dv_pod_wreck(&r.car, &r.pod, &r.events, r.car.position);
    EXPECT_LT(r.pod.wreck[2].velocity[2], -1.0f);
    EXPECT_NEAR(r.pod.wreck[2].velocity[0], 0.0f, 1e-4f);
    // A pod flung far outside the world still seeds its stream safely.
    WreckPod s = make_wreck_pod(2, 1e30f, 12, -1e30f, 0);
    s.pod.damage = 1.0f;
    const f32 far[3] = {-1e30f, 0, 1e30f};
    dv_pod_wreck(&s.car, &s.pod, &s.events, far);
    EXPECT_GT(s.pod.crash_left, 0.0f);
}

TEST_F(DvPodWreck, AWreckedPodRidesItsCockpitAndRespawnsBehindOnItsLine) {
    FlatField field(2.0f, 0.0f, 0.0f);
    // On the circle at sample 64 (angle pi/2: (0, 200), tangent (-1, 0)), racing lane 5 (kept to 3).
    const f32 s0 = 64.0f * track->spacing;
    WreckPod p = make_wreck_pod(3, 0, 12, 200, -1.5707964f);
    p.pod.racing_lane = 5.0f;
    p.pod.damage = 1.0f;
    p.pod.pitch = 0.1f, p.pod.bank = -0.2f;
    p.pod.left_health = 0.2f;
    p.pod.heat = p.pod.stall = p.pod.freeze_time = 1.0f;
    p.car.throttle = 1.0f;
    const f32 source[3] = {0, 12, 201};
    dv_pod_wreck(&p.car, &p.pod, &p.events, source);
    const f32 crash = p.pod.crash_left;
    WreckPod idle = make_wreck_pod(3, 0, 12, 200, 0);
    EXPECT_FALSE(dv_pod_wreck_update(&idle.car, &idle.pod, &field.hf, track));  // not wrecked: nothing
    EXPECT_EQ(idle.car.position[1], 12.0f);

    ASSERT_TRUE(dv_pod_wreck_update(&p.car, &p.pod, &field.hf, track));
    EXPECT_EQ(p.car.throttle, 0.0f);
    EXPECT_FLOAT_EQ(p.car.engine_load, 0.08f);
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(p.car.position[k], p.pod.wreck[2].position[k]);
    const u32 serial = p.car.respawn_serial;
    const u32 steps = 1 + run_wreck(&p, &field.hf);
    EXPECT_NEAR((f32)steps, crash * 120.0f, 1.5f);
    // The parts came down on the ground (2 m): never below it by more than their radius.
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_GE(p.pod.wreck[k].position[1], 2.0f + p.pod.wreck[k].radius - 1e-4f);
        EXPECT_LT(p.pod.wreck[k].position[1], 8.0f);
    }
    // Respawned 6 m behind the nearest road point, 3 m along the side vector.
    expect_on_sample(p, dv_track_sample(track, s0 - 6.0f), 3.0f, 2.0f);
    EXPECT_EQ(p.car.respawn_serial, serial + 1);
    EXPECT_EQ(p.car.wrecked, 0u);
    EXPECT_FLOAT_EQ(p.pod.protection, 3.0f);
    EXPECT_EQ(p.pod.damage, 0.0f);
    EXPECT_EQ(p.pod.pitch, 0.0f);
    EXPECT_EQ(p.pod.bank, 0.0f);
    EXPECT_FLOAT_EQ(p.pod.left_health, 0.65f);
    EXPECT_FLOAT_EQ(p.pod.right_health, 1.0f);
    EXPECT_EQ(p.pod.heat + p.pod.stall + p.pod.freeze_time, 0.0f);
    EXPECT_EQ(p.pod.track_hint, -1);
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(p.car.velocity[k], 0.0f);
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(p.car.prev_position[k], p.car.position[k]);
    // Facing along the road: the rotation turns +Z onto the forward vector.
    const v3 f = quat_rotate(quat{p.car.rotation[0], p.car.rotation[1], p.car.rotation[2], p.car.rotation[3]},
                             v3{0, 0, 1});
    EXPECT_NEAR(f.x, p.car.forward[0], 1e-5f);
    EXPECT_NEAR(f.z, p.car.forward[2], 1e-5f);
    EXPECT_FALSE(dv_pod_wreck_update(&p.car, &p.pod, &field.hf, track));
}

TEST_F(DvPodWreck, APinnedRespawnAfterAGapCrossingLandsThirtyMetresPastItsEnd) {
    circle.add_setpiece(3, 400.0f, 500.0f, -20.0f);  // top -20
    FlatField field(-40.0f, 5.0f, 450.0f);
    const DvTrackSample at = dv_track_sample(track, 450.0f);
    WreckPod p = make_wreck_pod(4, at.x, -18.0f, at.z, 0);  // below the top + 2.5
    p.pod.protection = 1.0f;                     // protection does not save a falling pod
    dv_pod_falls(&p.car, &p.pod, &p.events, &field.hf, track);
    ASSERT_GT(p.pod.crash_left, 0.0f);
    EXPECT_EQ(p.pod.respawn_pinned, 1u);
    EXPECT_FLOAT_EQ(p.pod.respawn_s, 530.0f);
    EXPECT_EQ(p.pod.melt_deaths, 1u);
    p.pod.bank = 0.3f;
    run_wreck(&p, &field.hf);
    expect_on_sample(p, dv_track_sample(track, 530.0f), 0.0f, -40.0f);
    EXPECT_EQ(p.pod.respawn_pinned, 0u);
    EXPECT_EQ(p.pod.bank, 0.0f);

    // A causeway (kind 4) pins to start + 10 or 10 m ahead, at most 20 m past its end.
    struct Case {
        f32 lap, want;
    } cases[] = {{398.0f, 410.0f}, {450.0f, 460.0f}, {498.0f, 508.0f}};
    circle.t.setpieces[0].kind = 4;
    circle.t.setpieces[0].end = 495.0f;
    for (const Case& k : cases) {
        FlatField f2(-40.0f, 5.0f, k.lap);
        WreckPod q = make_wreck_pod(4, at.x, -18.0f, at.z, 0);
        dv_pod_falls(&q.car, &q.pod, &q.events, &f2.hf, track);
        EXPECT_FLOAT_EQ(q.pod.respawn_s, k.want) << k.lap;
        EXPECT_EQ(q.pod.melt_deaths, 1u);
    }
    // Above the sheet: no fall.
    WreckPod r = make_wreck_pod(4, at.x, -17.4f, at.z, 0);
    dv_pod_falls(&r.car, &r.pod, &r.events, &field.hf, track);
    EXPECT_EQ(r.pod.crash_left, 0.0f);
}

TEST_F(DvPodWreck, ADropFarBelowARaisedRoadWrecksAndPinsTenMetresBack) {
    const DvTrackSample at = dv_track_sample(track, 300.0f);
    struct Case {
        f32 road, below;
        bool wrecks;
    } cases[] = {{40.0f, 31.0f, true}, {36.0f, 31.0f, false}, {40.0f, 29.0f, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.road << " m from the road, " << k.below << " m below it");
        FlatField field(-100.0f, k.road, 300.0f);
        WreckPod p = make_wreck_pod(5, at.x, at.y - k.below, at.z, 0);
        dv_pod_falls(&p.car, &p.pod, &p.events, &field.hf, track);
        EXPECT_EQ(p.pod.crash_left > 0.0f, k.wrecks);
        if (k.wrecks) {
            EXPECT_FLOAT_EQ(p.pod.respawn_s, 290.0f);
            EXPECT_EQ(p.pod.melt_deaths, 0u);
        }
    }
    // The ordinary check: damage 1 from a hit wrecks with the impact point as the source.
    FlatField field(-100.0f, 0.0f, 300.0f);
    WreckPod p = make_wreck_pod(5, at.x, at.y + 1.9f, at.z, 0);
    p.pod.damage = 1.0f;
    dv_pod_falls(&p.car, &p.pod, &p.events, &field.hf, track);
    EXPECT_GT(p.pod.crash_left, 0.0f);
    EXPECT_EQ(p.pod.respawn_pinned, 0u);
}

TEST_F(DvPodWreck, RescueStreaksMoveThePodBehindOrAheadAndKeepItsAttitude) {
    FlatField field(1.0f, 0.0f, 0.0f);
    const f32 s0 = 64.0f * track->spacing;  // the pod stands on the road at sample 64
    struct Case {
        const char* name;
        f32 age;
        u32 streak, want_streak;
        f32 progress, target;
    } cases[] = {
        {"after 15 s quiet: 12 m behind its nearest road point", 15.0f, 3, 0, 900.0f, s0 - 12.0f},
        {"the second within 15 s: 40 m ahead of its road point", 10.0f, 0, 1, 900.0f, s0 + 40.0f},
        {"the third: 80 m ahead of its race progress", 10.0f, 1, 2, 900.0f, 980.0f},
        {"later ones: at most 160 m ahead", 1.0f, 5, 6, 900.0f, 1060.0f},
        {"progress below 0 counts as 0", 1.0f, 1, 2, -30.0f, 80.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WreckPod p = make_wreck_pod(6, 0, 12, 200, 1.0f);
        p.car.throttle = 1.0f;
        p.pod.stuck_time = 3.0f;  // one more step of being stuck rescues it
        p.pod.rescue_age = k.age;
        p.pod.rescue_streak = k.streak;
        p.pod.jam_progress = k.progress;
        p.pod.pitch = 0.1f, p.pod.bank = 0.2f;
        p.pod.protection = 0.5f;
        p.car.velocity[0] = 1.0f;
        ASSERT_TRUE(dv_pod_rescue_update(&p.car, &p.pod, &field.hf, track, k.progress, 0, kWreckStep));
        EXPECT_EQ(p.pod.rescue_streak, k.want_streak);
        expect_on_sample(p, dv_track_sample(track, k.target), (f32)((6 & 3) - 1.5) * 6.0f, 1.0f);
        EXPECT_EQ(p.car.velocity[0], 0.0f);
        EXPECT_FLOAT_EQ(p.pod.protection, 2.0f);
        EXPECT_EQ(p.pod.rescues, 1u);
        EXPECT_EQ(p.pod.rescue_age, 0.0f);
        EXPECT_EQ(p.pod.stuck_time, 0.0f);
        EXPECT_EQ(p.car.respawn_serial, 1u);
        EXPECT_FLOAT_EQ(p.pod.pitch, 0.1f);  // a rescue keeps the attitude
        EXPECT_FLOAT_EQ(p.pod.bank, 0.2f);
    }
}

TEST_F(DvPodWreck, StuckAndJammedPodsAreRescuedAfterThreeAndFourSeconds) {
    FlatField field(1.0f, 0.0f, 0.0f);
    auto steps_until_rescue = [&](WreckPod* p, f32 speed, f32 progress_rate) {
        u32 steps = 0;
        f32 progress = 100.0f;
        for (; steps < 2000; ++steps) {
            p->car.speed = speed;
            p->car.throttle = 1.0f;
            progress += progress_rate * kWreckStep;
            if (dv_pod_rescue_update(&p->car, &p->pod, &field.hf, track, progress, 0, kWreckStep)) break;
        }
        return steps + 1;
    };
    // Stopped with the throttle open: 3 s. Slow but moving without progress: 4 s.
    WreckPod a = make_wreck_pod(1, 0, 12, 200, 0);
    EXPECT_NEAR((f32)steps_until_rescue(&a, 0.0f, 0.0f), 361.0f, 1.0f);
    WreckPod b = make_wreck_pod(1, 0, 12, 200, 0);
    EXPECT_NEAR((f32)steps_until_rescue(&b, 10.0f, 5.0f), 482.0f, 1.0f);
    // Making progress, a frozen pod or a stalled one is never rescued in that time.
    WreckPod c = make_wreck_pod(1, 0, 12, 200, 0);
    EXPECT_EQ(steps_until_rescue(&c, 30.0f, 30.0f), 2000u + 1);
    WreckPod d = make_wreck_pod(1, 0, 12, 200, 0);
    d.pod.stall = 1.0f;
    d.pod.jam_progress = 100.0f;
    u32 moved = 0;
    for (u32 i = 0; i < 420; ++i) {
        d.car.throttle = 1.0f;
        moved += dv_pod_rescue_update(&d.car, &d.pod, &field.hf, track, 100.0f + 80.0f * (f32)i * kWreckStep, 0, kWreckStep);
    }
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(d.pod.stuck_time, 0.0f);
    // A held or finished pod keeps its jam clock at 0.
    WreckPod e = make_wreck_pod(1, 0, 12, 200, 0);
    e.car.held = 1;
    for (u32 i = 0; i < 600; ++i) EXPECT_FALSE(dv_pod_rescue_update(&e.car, &e.pod, &field.hf, track, 5.0f, 0, kWreckStep));
    EXPECT_EQ(e.pod.jam_time, 0.0f);
    EXPECT_NEAR(e.pod.rescue_age, 5.0f, 1e-3f);
}

}  // namespace
