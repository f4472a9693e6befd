// The pod step on plain records: one or two pods on a flat or sloped heightfield (or none), a
// hand-made circle track where the rule needs a road. Handling (drift turbo, boost and overheat,
// brakes, freeze, rubber band, pads, bench, top speed) and the ground pass (hover, drops, walls,
// fluid sheets, landings, the lens).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "dravella/dv_car_ground.h"
#include "dravella/dv_car_step.h"
#include "dravella/dv_world.h"
#include "dv_terrain_fixture.h"
#include "lib/transform.h"

static const f32 kStepDt = 1.0f / 120.0f;

// A heightfield of res x res samples over 1000 m, sample (i, j) holding heights[j * res + i].
struct PodGround {
    std::vector<u16> heights;
    DvHeightfield hf = {};
    PodGround(u32 res, f32 base, f32 scale) : heights(res * res, 0) {
        hf.terrain.heights = heights.data();
        hf.terrain.res = res;
        hf.terrain.origin_x = -500.0f;
        hf.terrain.origin_z = -500.0f;
        hf.terrain.size_x = 1000.0f;
        hf.terrain.size_z = 1000.0f;
        hf.terrain.base = base;
        hf.terrain.height_scale = scale;
        hf.road_half_width = 12.0f;
        hf.ready = 1;
    }
};

// Flat ground at height `base`.
static PodGround dv_flat_ground(f32 base) { return PodGround(4, base, 100.0f); }

// A plane rising along +x so that its normal has the given y component.
static PodGround dv_slope_ground(f32 normal_y) {
    const f32 g = sqrtf(1.0f / (normal_y * normal_y) - 1.0f);
    PodGround p(2, 0.0f, g * 1000.0f);
    p.heights[1] = p.heights[3] = 65535;
    return p;
}

// Up to two pods (slot 0 the player's, slot 1 a rival), resting 1.9 m above y = 0, heading +z.
struct StepPodRig {
    DvCar car[2] = {};
    DvPod pod[2] = {};
    DvCarEvents ev[2] = {};
    WorldTransform tf[2] = {};
    DvStandings st = {};
    DvCarRequests rq = {};
    const DvHeightfield* hf = nullptr;
    const DvTrack* track = nullptr;
    u32 count = 1;

    StepPodRig() {
        for (u32 i = 0; i < 2; ++i) {
            pod[i].rival = i;
            pod[i].left_health = pod[i].right_health = 1.0f;
            pod[i].track_hint = -1;
            car[i].position[1] = 1.9f;
            car[i].rotation[3] = 1.0f;
            car[i].forward[2] = 1.0f;
            car[i].grounded = 4;
            car[i].engine_load = 0.2f;
            tf[i].scale = v3{1.0f, 1.0f, 1.0f};
            st.entries[i].entity = i + 1;
        }
        rq.laps = 3;
    }
    // Pod i moving at `speed` along its heading `yaw`.
    void moving(u32 i, f32 yaw, f32 speed) {
        pod[i].yaw = yaw;
        car[i].velocity[0] = sinf(yaw) * speed;
        car[i].velocity[2] = cosf(yaw) * speed;
        car[i].speed = speed;
        car[i].forward[0] = sinf(yaw), car[i].forward[2] = cosf(yaw);
    }
    void step(u32 n = 1) {
        for (u32 k = 0; k < n; ++k) dv_pod_update(car, pod, ev, tf, count, &st, &rq, hf, track, kStepDt);
    }
    f32 horizontal_speed(u32 i) const {
        return sqrtf(car[i].velocity[0] * car[i].velocity[0] + car[i].velocity[2] * car[i].velocity[2]);
    }
};

// ---- Drift ----

TEST(DvPodStep, DriftReleaseWindowEdges) {
    const struct {
        f32 charge;
        b32 perfect;
    } cases[] = {{0.749f, 0}, {0.75f, 1}, {0.9699f, 1}, {0.97f, 0}, {1.65f, 1}, {1.8699f, 1}, {1.87f, 0}, {2.4f, 0}};
    for (const auto& c : cases) EXPECT_EQ(dv_drift_release_window(c.charge), c.perfect) << c.charge;
}

TEST(DvPodStep, ADriftReleaseGivesTheTurboOfItsChargeAndWindow) {
    const struct {
        f32 charge, turbo;
        u32 perfect;
    } cases[] = {{0.75f, 1.19f, 1}, {0.97f, 0.85f, 0}, {1.65f, 2.24f, 1}, {1.87f, 1.6f, 0}, {0.74f, 0.0f, 0}};
    for (const auto& c : cases) {
        StepPodRig r;
        r.moving(0, 0.0f, 40.0f);
        r.rq.action_throttle = 1.0f;
        r.pod[0].drifting = 1;
        r.pod[0].drift_dir = 1.0f;
        r.pod[0].drift_charge = c.charge;
        r.step();  // drift let go
        EXPECT_NEAR(r.pod[0].turbo, c.turbo, 1e-5f) << c.charge;
        EXPECT_EQ(r.pod[0].perfect_drift_count, c.perfect) << c.charge;
        EXPECT_EQ(r.pod[0].drift_boost_count, c.turbo > 0.0f ? 1u : 0u) << c.charge;
        EXPECT_EQ(r.pod[0].drift_charge, 0.0f);
        EXPECT_EQ(r.pod[0].drifting, 0u);
    }
}

TEST(DvPodStep, AKartDriftNeedsADirectionThenChargesWhileSliding) {
    StepPodRig r;
    r.moving(0, 0.0f, 40.0f);
    r.rq.action_throttle = 1.0f;
    r.rq.action_drift = 1.0f;
    r.rq.action_steer = 0.2f;  // not enough to pick a side
    r.step();
    EXPECT_EQ(r.pod[0].drifting, 0u);
    EXPECT_EQ(r.pod[0].drift_dir, 0.0f);
    r.rq.action_steer = -0.5f;
    r.step(60);
    EXPECT_EQ(r.pod[0].drifting, 1u);
    EXPECT_EQ(r.pod[0].drift_dir, -1.0f);
    EXPECT_NEAR(r.pod[0].drift_charge, 60.0f * kStepDt, 1e-4f);  // the side is picked in the first step
    EXPECT_LT(r.car[0].yaw_input, -0.3f);                      // held on the drift's side
}

// ---- Boost, heat, brakes, freeze ----

TEST(DvPodStep, OverheatingWhileBoostingStallsEmptiesTheBoostAndCancelsTheTurbo) {
    StepPodRig r;
    r.moving(0, 0.0f, 60.0f);
    r.rq.action_throttle = 1.0f;
    r.rq.action_boost = 1.0f;
    r.pod[0].boost_charge = 1.0f;
    r.pod[0].heat = 0.999f;
    r.pod[0].turbo = 1.0f;
    r.step();
    EXPECT_EQ(r.pod[0].overheat_count, 1u);
    EXPECT_EQ(r.pod[0].stall, 2.0f);
    EXPECT_EQ(r.pod[0].boost_charge, 0.0f);
    EXPECT_EQ(r.pod[0].boosting, 0u);
    EXPECT_EQ(r.pod[0].turbo, 0.0f);
    EXPECT_EQ(r.car[0].shown_throttle, 0.0f);
    // Both engines give nothing for 2 s: full throttle only loses speed.
    f32 last = r.car[0].forward_speed;
    for (u32 k = 0; k < 238; ++k) {
        r.step();
        ASSERT_LT(r.car[0].forward_speed, last) << k;
        last = r.car[0].forward_speed;
    }
    r.step(3);
    EXPECT_EQ(r.pod[0].stall, 0.0f);
    EXPECT_GT(r.car[0].forward_speed, last);
}

TEST(DvPodStep, BoostReadinessNeedsMoreThanTheBoostSpeed) {
    const struct {
        f32 speed, charge;
    } cases[] = {{48.611f, 0.0f}, {48.7f, 2.0f * kStepDt}, {80.0f, 2.0f * kStepDt}};
    for (const auto& c : cases) {
        StepPodRig r;
        r.moving(0, 0.0f, c.speed);
        r.rq.action_throttle = 1.0f;
        r.step();
        EXPECT_FLOAT_EQ(r.pod[0].boost_charge, c.charge) << c.speed;
    }
}

TEST(DvPodStep, BrakingFromRestReversesToAtMostTwelveMetresASecond) {
    StepPodRig r;
    r.rq.action_brake = 1.0f;
    f32 lowest = 0.0f;
    for (u32 k = 0; k < 240; ++k) {
        r.step();
        lowest = fminf(lowest, r.car[0].forward_speed);
    }
    EXPECT_EQ(lowest, -12.0f);
    EXPECT_NEAR(r.car[0].velocity[2], -12.0f, 1e-3f);
}

TEST(DvPodStep, AFrozenPodHasNoThrustAndLosesSpeedByExpMinus2Point2PerSecond) {
    StepPodRig frozen, coasting;
    for (StepPodRig* r : {&frozen, &coasting}) r->moving(0, 0.0f, 5.0f);
    frozen.pod[0].freeze_time = 5.0f;
    frozen.rq.action_throttle = 1.0f;  // no thrust while frozen
    frozen.step(120);
    coasting.step(120);
    EXPECT_NEAR(frozen.car[0].forward_speed / coasting.car[0].forward_speed, expf(-2.2f), 0.002f);
    EXPECT_NEAR(frozen.pod[0].freeze_time, 4.0f, 1e-3f);
}

TEST(DvPodStep, FullThrottleSettlesWhereThrustMeetsDrag) {
    StepPodRig r;
    r.rq.advanced_controls = 1;  // no lean: v = 194.444 m/s
    r.rq.action_throttle = 1.0f;
    r.step(120 * 40);
    EXPECT_NEAR(r.car[0].forward_speed, 189.15f, 0.02f);
    EXPECT_LT(r.car[0].forward_speed, 194.444f);
}

TEST(DvPodStep, RepairsMendAtTwelvePercentASecondAndSlowThePod) {
    const struct {
        u32 slot;
        f32 action, damage, left;
        b32 held, repairing;
    } cases[] = {
        {0, 1.0f, 0.5f, 0.8f, 0, 1}, {0, 0.0f, 0.9f, 0.1f, 0, 0},  // the player repairs only on request
        {1, 0.0f, 0.7f, 1.0f, 0, 1}, {1, 0.0f, 0.69f, 0.45f, 0, 0}, {1, 0.0f, 0.1f, 0.44f, 0, 1},  // the AI
        {0, 1.0f, 0.5f, 0.8f, 1, 0}, {1, 0.0f, 0.9f, 0.2f, 1, 0},  // not while held
    };
    for (const auto& c : cases) {
        StepPodRig r;
        r.count = 2;
        r.car[1].position[0] = 30.0f;
        r.rq.held = c.held;
        r.rq.action_repair = c.action;
        r.pod[c.slot].damage = c.damage;
        r.pod[c.slot].left_health = c.left;
        r.step();
        EXPECT_EQ(r.pod[c.slot].repairing, c.repairing) << c.slot << " " << c.damage << " " << c.left;
        const f32 mend = c.repairing ? 0.12f * kStepDt : 0.0f;
        EXPECT_FLOAT_EQ(r.pod[c.slot].damage, c.damage - mend) << c.slot << " " << c.damage;
        EXPECT_FLOAT_EQ(r.pod[c.slot].left_health, fminf(c.left + mend, 1.0f)) << c.slot << " " << c.left;
    }
    // Repairing at speed eases the pod down to a repair's top speed (0.38 of the road's, leaning).
    StepPodRig r;
    r.moving(0, 0.0f, 150.0f);
    r.rq.action_repair = 1.0f;
    r.rq.action_throttle = 1.0f;
    r.step(360);
    const f32 v = 194.444f * 1.0f * (0.38f + 0.0228f);
    EXPECT_LT(r.car[0].forward_speed, v + 1.0f);
    EXPECT_GT(r.car[0].forward_speed, 60.0f);
}

TEST(DvPodStep, AGroundedPodSlidesDownASlope) {
    PodGround g = dv_slope_ground(0.9f);  // rising along +x
    StepPodRig r, across;
    for (StepPodRig* p : {&r, &across}) {
        p->hf = &g.hf;
        p->car[0].position[1] = terrain_height_at(&g.hf.terrain, 0.0f, 0.0f) + 1.9f;
    }
    r.pod[0].yaw = -1.5707964f;  // facing down the slope (-x)
    r.step(120);
    EXPECT_LT(r.car[0].velocity[0], -5.0f);
    EXPECT_EQ(r.car[0].grounded, 4u);
    // Across the slope the grip holds it: it creeps sideways at well under 1 m/s.
    across.step(120);
    EXPECT_LT(across.car[0].velocity[0], -0.3f);
    EXPECT_GT(across.car[0].velocity[0], -1.0f);
    // Held, it stays.
    StepPodRig h;
    h.hf = &g.hf;
    h.rq.held = 1;
    h.car[0].position[1] = r.car[0].position[1];
    h.step(120);
    EXPECT_EQ(h.car[0].position[0], 0.0f);
}

// ---- Rubber band, pads, bench ----

TEST(DvPodStep, PackRacingLeashFollowsTheGapToTheLeader) {
    const struct {
        f32 leader, own, leash;
    } cases[] = {{1000.0f, 0.0f, 1.12f}, {0.0f, 5000.0f, 0.9f}, {2000.0f, 0.0f, 1.14f}, {500.0f, 500.0f, 1.0f}};
    for (const auto& c : cases) {
        StepPodRig r;
        r.count = 2;
        r.car[1].position[0] = 20.0f;
        r.rq.pack = 1;
        r.st.entries[0].progress = c.leader;
        r.st.entries[1].progress = c.own;
        r.step();
        EXPECT_NEAR(r.pod[1].leash, c.leash, 1e-5f) << c.leader << " " << c.own;
        EXPECT_EQ(r.pod[1].pack, 1u);
        EXPECT_EQ(r.pod[0].leash, 1.0f);  // the player's pod is never leashed
    }
}

TEST(DvPodStep, OutsidePackRacingTheLeashFollowsTheProfile) {
    const struct {
        u32 difficulty;
        f32 leader, own, leash;
    } cases[] = {{1, 1000.0f, 0.0f, 1.04f}, {0, 1000.0f, 0.0f, 1.03f}, {2, 0.0f, 1000.0f, 0.95f},
                 {2, 0.0f, 5000.0f, 0.95f}, {1, 5000.0f, 0.0f, 1.05f}};
    for (const auto& c : cases) {
        StepPodRig r;
        r.count = 2;
        r.car[1].position[0] = 20.0f;
        r.rq.difficulty = c.difficulty;
        r.st.entries[0].progress = c.leader;
        r.st.entries[1].progress = c.own;
        r.step();
        EXPECT_NEAR(r.pod[1].leash, c.leash, 1e-5f) << c.difficulty << " " << c.leader << " " << c.own;
        EXPECT_EQ(r.pod[1].pack, 0u);
    }
}

TEST(DvPodStep, AnIonHitHalvesThrustAndTurnsThePodToThatSide) {
    StepPodRig hit, clean;
    for (StepPodRig* r : {&hit, &clean}) {
        r->moving(0, 0.0f, 10.0f);
        r->rq.action_throttle = 1.0f;
        r->rq.advanced_controls = 1;
    }
    hit.pod[0].ion_left = 1.0f;
    hit.step();
    clean.step();
    const f32 gain_hit = hit.car[0].forward_speed - 10.0f, gain_clean = clean.car[0].forward_speed - 10.0f;
    EXPECT_NEAR(gain_hit / gain_clean, 0.5f, 0.01f);
    EXPECT_GT(hit.pod[0].yaw, 0.0f);  // toward the left engine's side (+x)
    EXPECT_EQ(clean.pod[0].yaw, 0.0f);
    StepPodRig right;
    right.moving(0, 0.0f, 10.0f);
    right.pod[0].ion_right = 1.0f;
    right.step();
    EXPECT_LT(right.pod[0].yaw, 0.0f);
}

TEST(DvPodStep, DraftingBehindAPodFillsTheSlipstreamIntoATurbo) {
    const struct {
        f32 behind, across;
        u32 rank;
        b32 turbo;
    } cases[] = {{20.0f, 0.0f, 2, 1}, {20.0f, 2.9f, 6, 1}, {20.0f, 3.0f, 2, 0}, {6.0f, 0.0f, 2, 0}, {35.0f, 0.0f, 2, 0}};
    for (const auto& c : cases) {
        StepPodRig r;
        r.moving(0, 0.0f, 30.0f);
        r.rq.action_throttle = 0.5f;
        r.st.entries[0].rank = c.rank;
        r.st.entries[1].position[0] = -c.across;  // across = dx c - dz s with the heading +z
        r.st.entries[1].position[2] = c.behind;
        // The other pod stays the same distance ahead for 2.6 s.
        bool got = false;
        for (u32 k = 0; k < 312 && !got; ++k) {
            r.st.entries[1].position[2] = r.car[0].position[2] + c.behind;
            r.st.entries[1].position[0] = r.car[0].position[0] - c.across;
            r.step();
            got = r.pod[0].turbo > 0.0f;
            if (got) {
                // 0.4 per second from 4th place up, 0.6 behind it.
                EXPECT_NEAR((f32)(k + 1) * kStepDt, c.rank > 4 ? 1.0f / 0.6f : 1.0f / 0.4f, 2.0f * kStepDt) << c.rank;
                EXPECT_EQ(r.pod[0].turbo, 1.4f);
                EXPECT_EQ(r.pod[0].draft, 0.0f);
            }
        }
        EXPECT_EQ(got, (bool)c.turbo) << c.behind << " " << c.across;
    }
}

// A circle track of radius 200 m with two pads 8 m apart: pad 0 on the centre line, pad 1 offset.
struct PadTrack {
    DvCircleTrack circle{400, 200.0f};
    PadTrack() {
        circle.t.turbo_count = 2;
        circle.t.turbo_distance[0] = 100.0f, circle.t.turbo_offset[0] = 0.0f;
        circle.t.turbo_distance[1] = 108.0f, circle.t.turbo_offset[1] = 3.0f;
    }
};

TEST(DvPodStep, OnlyTheFirstOfTwoPadsWithinTenMetresIsTaken) {
    PadTrack pads;
    StepPodRig r;
    r.track = &pads.circle.t;
    const DvTrackSample p1 = dv_track_sample(r.track, 108.0f);
    // On pad 1's spot, going along the road at 30 m/s, level with the road.
    r.car[0].position[0] = p1.x + 3.0f * p1.side_x;
    r.car[0].position[1] = p1.y + 1.9f;
    r.car[0].position[2] = p1.z + 3.0f * p1.side_z;
    r.moving(0, atan2f(p1.tangent_x, p1.tangent_z), 30.0f);
    r.step();
    EXPECT_EQ(r.pod[0].pad_serial, 1u);
    EXPECT_FLOAT_EQ(r.pod[0].turbo, 1.25f);  // pad 0's turbo, not the offset pad's 1.6 s
    EXPECT_EQ(r.pod[0].pad_cooldown, 3.0f);
    r.step(100);
    EXPECT_EQ(r.pod[0].pad_serial, 1u);

    // Too slow along the road, or too high above it: nothing.
    for (u32 k = 0; k < 2; ++k) {
        StepPodRig q;
        q.track = &pads.circle.t;
        const DvTrackSample p0 = dv_track_sample(q.track, 100.0f);
        q.car[0].position[0] = p0.x, q.car[0].position[2] = p0.z;
        q.car[0].position[1] = p0.y + (k == 0 ? 1.9f : 6.5f);
        q.moving(0, atan2f(p0.tangent_x, p0.tangent_z), k == 0 ? 17.9f : 30.0f);
        q.step();
        EXPECT_EQ(q.pod[0].pad_serial, 0u) << k;
    }
}

TEST(DvPodStep, ABenchedPodNeverMoves) {
    StepPodRig r;
    r.count = 2;
    r.rq.trial = 1;
    r.rq.action_throttle = 1.0f;
    r.moving(1, 0.5f, 30.0f);
    r.car[1].position[0] = 7.0f;
    r.tf[1].position = v3{7.0f, 1.9f, 0.0f};
    const DvCar before = r.car[1];
    r.step(120);
    EXPECT_EQ(r.pod[1].benched, 1u);
    EXPECT_EQ(r.car[1].held, 1u);
    EXPECT_EQ(memcmp(r.car[1].position, before.position, sizeof before.position), 0);
    EXPECT_EQ(r.tf[1].position.x, 7.0f);
    EXPECT_EQ(r.tf[1].position.y, 1.9f);
    EXPECT_EQ(r.car[1].step_count, 0u);
    EXPECT_GT(r.car[0].position[2], 1.0f);  // the player's pod drives on
}

TEST(DvPodStep, AHeldPodKeepsItsPlaceAndCountsTheStartHold) {
    StepPodRig r;
    r.rq.held = 1;
    r.rq.action_throttle = 1.0f;
    r.moving(0, 0.0f, 20.0f);
    r.step(60);
    EXPECT_EQ(r.car[0].speed, 0.0f);
    EXPECT_EQ(r.car[0].position[2], 0.0f);  // the velocity is zeroed before the pod moves
    EXPECT_NEAR(r.pod[0].start_hold, 0.5f, 1e-4f);
    EXPECT_NEAR(r.car[0].position[1], 1.9f, 1e-4f);
}

// ---- Ground ----

TEST(DvPodGround, ARestingPodSettlesAtTheHoverHeight) {
    PodGround g = dv_flat_ground(7.5f);
    StepPodRig r;
    r.hf = &g.hf;
    r.car[0].position[1] = 7.5f + 2.8f;
    r.step(360);
    EXPECT_NEAR(r.car[0].position[1], 9.4f, 1e-3f);
    EXPECT_NEAR(r.car[0].velocity[1], 0.0f, 1e-3f);
    EXPECT_EQ(r.car[0].grounded, 4u);
    EXPECT_EQ(r.tf[0].position.y, r.car[0].position[1]);
    for (const DvHoverProbe& p : r.car[0].probes) EXPECT_NEAR(p.point[1], 7.5f, 1e-4f);
}

TEST(DvPodGround, ThreeMetresOfClearanceTurnTheLiftOff) {
    const struct {
        f32 clearance;
        u32 grounded;
    } cases[] = {{2.99f, 4}, {3.0f, 0}, {4.9f, 0}};
    for (const auto& c : cases) {
        StepPodRig r;
        r.car[0].position[1] = c.clearance;
        r.car[0].grounded = 0;
        r.car[0].air_time = 0.05f;
        r.step();
        EXPECT_EQ(r.car[0].grounded, c.grounded) << c.clearance;
        if (c.grounded == 0) {
            EXPECT_NEAR(r.car[0].velocity[1], -24.0f * kStepDt, 1e-5f) << c.clearance;
        }
    }
}

TEST(DvPodGround, SteepTerrainIsAWallBelowNormalY068) {
    const struct {
        f32 normal_y;
        b32 wall;
    } cases[] = {{0.6801f, 0}, {0.6789f, 1}};
    for (const auto& c : cases) {
        PodGround g = dv_slope_ground(c.normal_y);
        v3 n;
        const f32 h = terrain_height_normal_at(&g.hf.terrain, 0.0f, 0.0f, &n);
        ASSERT_EQ(n.y >= 0.68f, !c.wall) << n.y;
        StepPodRig r;
        r.hf = &g.hf;
        r.car[0].position[1] = h + 0.1f;  // dropped into the slope's foot
        r.moving(0, 1.5707964f, 20.0f);    // heading +x, up the slope
        r.step();
        if (c.wall)
            EXPECT_LT(r.car[0].velocity[0], 0.0f) << c.normal_y;
        else
            EXPECT_GT(r.car[0].velocity[0], 15.0f) << c.normal_y;
    }
}

TEST(DvPodGround, AWallHitHeadOnDamagesANonKartPodOnly) {
    // Head-on into a wall at 30 m/s: a rival (no kart handling) closes at the full 30 m/s, the
    // player's kart at half of it, below the 16 m/s that hurts.
    PodGround g = dv_slope_ground(0.3f);
    for (u32 slot = 0; slot < 2; ++slot) {
        v3 n;
        const f32 h = terrain_height_normal_at(&g.hf.terrain, 0.0f, 0.0f, &n);
        StepPodRig r;
        r.hf = &g.hf;
        r.count = 2;
        r.car[slot].position[1] = h + 0.1f;
        r.moving(slot, 1.5707964f, 30.0f);
        r.car[1 - slot].position[2] = 300.0f;
        r.step();
        const f32 closing = 30.0f;
        if (slot == 1) {
            // The AI turns a little in the step, so it closes at a hair under 30 m/s.
            EXPECT_GT(r.pod[1].damage_slopes, 0.02f);
            EXPECT_LE(r.pod[1].damage_slopes, (closing - 16.0f) * 0.0025f + 1e-6f);
            EXPECT_EQ(r.pod[1].damage_slopes, r.pod[1].damage_contact);
            EXPECT_EQ(r.ev[1].impact_count, 1u);
        } else {
            EXPECT_EQ(r.pod[0].damage_slopes, 0.0f);
            EXPECT_EQ(r.ev[0].impact_count, 0u);
        }
    }
}

// Flat terrain at 0 under a circle road of radius 200 m raised 10..13 m (the circle fixture's
// heights), with the road-distance and lap-distance grids of that circle every 4 m.
struct RaisedRoad {
    DvCircleTrack circle{400, 200.0f};
    PodGround ground{4, 0.0f, 100.0f};
    std::vector<f32> road, lap;
    RaisedRoad() {
        DvHeightfield& hf = ground.hf;
        hf.cell = 4.0f;
        hf.cells = 250;
        hf.dimension = 251;
        hf.extent = 1000.0f;
        hf.origin_x = hf.origin_z = -500.0f;
        road.resize(251 * 251), lap.resize(251 * 251);
        for (u32 j = 0; j < 251; ++j)
            for (u32 i = 0; i < 251; ++i) {
                const f32 x = -500.0f + 4.0f * (f32)i, z = -500.0f + 4.0f * (f32)j;
                road[j * 251 + i] = fabsf(sqrtf(x * x + z * z) - 200.0f);
                f32 a = atan2f(z, x);
                if (a < 0.0f) a += 2.0f * (f32)M_PI;
                lap[j * 251 + i] = a * 200.0f;
            }
        hf.road_distance = road.data();
        hf.lap_distance = lap.data();
    }
};

TEST(DvPodGround, LeavingARaisedRoadBouncesBackUnlessOverAGapOrCauseway) {
    const struct {
        f32 out;          // metres beyond the centre line
        i32 setpiece;     // kind, or -1 for none
        b32 bounced;
    } cases[] = {{14.5f, -1, 1}, {13.5f, -1, 0}, {14.5f, 3, 0}, {14.5f, 4, 0}, {14.5f, 1, 1}};
    for (const auto& c : cases) {
        RaisedRoad road;
        // Its floor far below, so that the deadly kinds do not wreck the pod in this step.
        if (c.setpiece >= 0) road.circle.add_setpiece((u32)c.setpiece, 0.0f, 60.0f, -10.0f);
        StepPodRig r;
        r.hf = &road.ground.hf;
        r.track = &road.circle.t;
        r.pod[0].track_hint = 0;
        r.car[0].position[0] = 200.0f + c.out;
        r.car[0].position[2] = 1.0f;
        r.moving(0, 1.5707964f, 20.0f);  // straight out, +x
        r.step();
        if (c.bounced)
            EXPECT_LT(r.car[0].velocity[0], 0.0f) << c.out << " " << c.setpiece;
        else
            EXPECT_GT(r.car[0].velocity[0], 15.0f) << c.out << " " << c.setpiece;
    }
}

// A circle track of radius 200 m with a fluid crossing over lap distances 0..60 at `level`.
struct SheetTrack {
    DvCircleTrack circle{400, 200.0f};
    explicit SheetTrack(f32 level) { circle.add_setpiece(1, 0.0f, 60.0f, level); }
};

TEST(DvPodGround, AOneMetreSheetSlowsThePodByExpMinus06PerSecondAndCarriesIt) {
    // Flat ground at 0 and no road grids: every point reads lap distance 0, inside the crossing.
    PodGround g = dv_flat_ground(0.0f);
    SheetTrack wet(1.0f);
    DvCircleTrack dry{400, 200.0f};
    StepPodRig a, b;
    a.track = &wet.circle.t;
    b.track = &dry.t;
    for (StepPodRig* r : {&a, &b}) {
        r->hf = &g.hf;
        r->car[0].position[0] = 200.0f;  // the road at lap distance 0
        r->moving(0, 0.0f, 5.0f);
    }
    a.car[0].position[1] = 2.9f;
    a.step(120);
    b.step(120);
    EXPECT_FLOAT_EQ(a.pod[0].water_depth, 1.0f);
    EXPECT_NEAR(a.horizontal_speed(0) / b.horizontal_speed(0), expf(-0.6f), 0.006f);
    a.step(240);
    EXPECT_NEAR(a.car[0].position[1], 2.9f, 1e-3f);
    EXPECT_EQ(b.pod[0].water_depth, 0.0f);
    EXPECT_NEAR(b.car[0].position[1], 1.9f, 1e-3f);
    for (const DvHoverProbe& p : a.car[0].probes) EXPECT_EQ(p.point[1], 1.0f);
}

TEST(DvPodGround, TheLensGetsWetOnlyAbove15MetresASecondWithThrottle) {
    PodGround g = dv_flat_ground(0.0f);
    SheetTrack wet(1.0f);
    const struct {
        f32 speed, throttle;
        b32 wetter;
    } cases[] = {{14.0f, 1.0f, 0}, {40.0f, 0.0f, 0}, {40.0f, 1.0f, 1}};
    for (const auto& c : cases) {
        StepPodRig r;
        r.hf = &g.hf;
        r.track = &wet.circle.t;
        r.car[0].position[0] = 200.0f;
        r.car[0].position[1] = 2.9f;
        r.moving(0, 0.0f, c.speed);
        r.rq.action_throttle = c.throttle;
        r.rq.advanced_controls = 1;
        r.step();
        if (c.wetter)
            EXPECT_GT(r.pod[0].lens_wet, 0.0f) << c.speed;
        else
            EXPECT_EQ(r.pod[0].lens_wet, 0.0f) << c.speed << " " << c.throttle;
    }
    // Dry land dries it by 0.28 per second.
    StepPodRig r;
    r.pod[0].lens_wet = 0.5f;
    r.step(120);
    EXPECT_NEAR(r.pod[0].lens_wet, 0.22f, 1e-4f);
}

TEST(DvPodGround, ALandingAfterMoreThanAQuarterSecondOfAirCounts) {
    const struct {
        f32 air, yaw_input;
        u32 landings;
        f32 turbo;
    } cases[] = {{0.25f, 0.0f, 0, 0.0f}, {0.26f, 0.0f, 1, 0.5f}, {0.6f, 0.4f, 1, 0.0f}};
    for (const auto& c : cases) {
        StepPodRig r;
        r.car[0].grounded = 0;
        r.car[0].air_time = c.air;
        r.car[0].yaw_input = c.yaw_input;
        r.car[0].velocity[1] = -8.0f;
        r.car[0].position[1] = 2.0f;
        r.step();
        EXPECT_EQ(r.ev[0].landing_count, c.landings) << c.air;
        EXPECT_EQ(r.car[0].air_time, 0.0f);
        EXPECT_EQ(r.pod[0].turbo, c.turbo) << c.air;
        if (c.landings) {
            EXPECT_FLOAT_EQ(r.ev[0].landing_air_time, c.air);
            EXPECT_FLOAT_EQ(r.ev[0].landing_strength, 0.5f);
        }
    }
}

// ---- Engines ----

TEST(DvPodEngines, ModelsBySlotAndOffsetsBySide) {
    DvPod pod = {};
    pod.engine_left = 6, pod.engine_right = 9;
    EXPECT_EQ(dv_pod_engine_model(&pod, 0), 6u);
    EXPECT_EQ(dv_pod_engine_model(&pod, 1), 9u);
    const u32 want[8][2] = {{6, 9}, {12, 12}, {10, 3}, {11, 11}, {8, 8}, {9, 4}, {5, 12}, {10, 11}};
    for (u32 s = 1; s < 8; ++s) {
        pod.rival = s;
        EXPECT_EQ(dv_pod_engine_model(&pod, 0), want[s][0]) << s;
        EXPECT_EQ(dv_pod_engine_model(&pod, 1), want[s][1]) << s;
    }
    pod.rival = 9;
    EXPECT_EQ(dv_pod_engine_model(&pod, 0), 0u);

    pod.rival = 2;  // 2.35 + 0.3 at age 0
    f32 l[3], r[3];
    dv_pod_engine_offset(&pod, 0, l);
    dv_pod_engine_offset(&pod, 1, r);
    EXPECT_FLOAT_EQ(l[0], 2.65f);
    EXPECT_FLOAT_EQ(r[0], -2.65f);
    EXPECT_FLOAT_EQ(l[1], 0.15f);
    EXPECT_FLOAT_EQ(r[1], 0.15f + 0.095f * sinf(2.0f));
    EXPECT_EQ(l[2], 2.4f);
    pod.boosting = 1;
    pod.bank = 0.5f;
    dv_pod_engine_offset(&pod, 0, l);
    EXPECT_FLOAT_EQ(l[0], 2.53f);
    EXPECT_FLOAT_EQ(l[1], 0.15f + 0.09f);
    EXPECT_EQ(l[2], 2.65f);
}

TEST(DvPodEngines, RepairIsRefusedWhileWreckedAndNeverGoesPastWhole) {
    DvPod pod = {};
    pod.damage = 0.5f, pod.left_health = 0.9f, pod.right_health = 0.4f;
    dv_pod_repair(&pod, -1.0f);
    EXPECT_EQ(pod.damage, 0.5f);
    dv_pod_repair(&pod, 0.3f);
    EXPECT_FLOAT_EQ(pod.damage, 0.2f);
    EXPECT_EQ(pod.left_health, 1.0f);
    EXPECT_FLOAT_EQ(pod.right_health, 0.7f);
    pod.crash_left = 1.0f;
    dv_pod_repair(&pod, 1.0f);
    EXPECT_FLOAT_EQ(pod.damage, 0.2f);
}
