// The surge: quicksand pits, the beast's styles, poses, pushes and strikes (on a built track and a
// bare ECS world), the knock-back hit and push-out; and in the running game, sheets that rise lap
// by lap with their banners, the developer switches, releases on a rebuild and the same surge on 1
// and 4 lanes.
#include <math.h>
#include <string.h>

#include <string>

#include "dravella/dv_arena.h"
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_net.h"
#include "dravella/dv_surge.h"
#include "dravella/dravella.h"
#include "dv_track_fixture.h"
#include "dv_world_fixture.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "gameplay/hud/hud_messages.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/handle.h"
#include "lib/transform.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Pits

const f32 kFar = 1e5f;

// With the two other pits parked at kFar, only the pit at the origin shapes the height. At (0, 0)
// both sine terms of the wave are sin(0) = 0, so the height is exactly −0.9. The second case puts
// the live pit in slot 1, at (40, −12), to show that any slot can hold it; there the expected
// value is −0.9 plus the wave evaluated at that point.
TEST(DvSurgePits, AFunnelNineTenthsDeepAtEachCentre) {
    const f32 pits[3][2] = {{0, 0}, {kFar, 0}, {0, kFar}};
    EXPECT_NEAR(dv_surge_pit_height(pits, 0.0f, 0.0f), -0.9f, 1e-6f);
    const f32 moved[3][2] = {{kFar, 0}, {40.0f, -12.0f}, {0, kFar}};
    EXPECT_NEAR(dv_surge_pit_height(moved, 40.0f, -12.0f), -0.9f + 0.05f * sinf(0.17f * -12.0f + 0.31f * 40.0f) * sinf(0.11f * 40.0f + 0.27f * 12.0f),
                1e-5f);
    // Far from every pit only the faint wave is left.
    EXPECT_LT(fabsf(dv_surge_pit_height(pits, 3000.0f, 3000.0f)), 0.0501f);
}

// Each row gives three (x, z) pit centres, the query point, the expected distance and the expected
// angle. The expected angles match atan2 of (point z − pit z, point x − pit x), so they point from
// the pit toward the query point. For example, the pit at (0, 3) seen from the origin gives
// atan2(−3, 0).
TEST(DvSurgePits, NearestPitRules) {
    struct Case {
        const char* name;
        f32 pits[3][2];
        f32 x, z;
        f32 distance;
        f32 angle;
    } cases[] = {
        {"the nearest of three", {{10, 0}, {0, 3}, {-5, 0}}, 0, 0, 3.0f, atan2f(-3.0f, 0.0f)},
        {"a tie keeps the first", {{4, 0}, {-4, 0}, {0, 9}}, 0, 0, 4.0f, atan2f(0.0f, -4.0f)},
        {"a first pit beyond 1e9 does not count", {{2e9f, 0}, {3e9f, 0}, {4e9f, 0}}, 0, 0, 1e9f, 0.0f},
        {"a later pit wins only when strictly nearer", {{2e9f, 0}, {0, 7}, {0, -7}}, 0, 0, 7.0f, atan2f(-7.0f, 0.0f)},
    };
    // Rows three and four check the 1e9 cap. When every pit lies beyond 1e9, the distance comes
    // back as 1e9 and the angle as 0. The pit at (0, −7) ties the pit at (0, 7), so the earlier
    // one is kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the angle at 99 so that a call that never writes it fails the comparison.
        f32 angle = 99.0f;
        EXPECT_FLOAT_EQ(dv_surge_nearest_pit(c.pits, c.x, c.z, &angle), c.distance);
        EXPECT_FLOAT_EQ(angle, c.angle);
    }
}

// Scans a grid of roughly ±60 m around the one live pit, using uneven steps of 3.7 and 4.1. Every
// weight must lie in [0, 1]. Points within 6 m must be dark and points beyond 34 m must be light.
// Points between 6 and 34 m are held only to the range.
TEST(DvSurgePits, BlendIsDarkNearThePitsAndLightFarFromThem) {
    f32 pits[3][2] = {{0, 0}, {kFar, 0}, {0, kFar}};
    const v3 up = {0, 1, 0};
    for (f32 x = -60.0f; x <= 60.0f; x += 3.7f) {
        for (f32 z = -60.0f; z <= 60.0f; z += 4.1f) {
            const v3 p = {x, 0, z};
            const f32 weight = dv_surge_pits_blend(&p, &up, pits);
            ASSERT_GE(weight, 0.0f);
            ASSERT_LE(weight, 1.0f);
            const f32 d = sqrtf(x * x + z * z);
            if (d <= 6.0f) {
                EXPECT_LE(weight, 0.35f + 1e-6f) << x << " " << z;  // dark sand, light streaks
            }
            if (d >= 34.0f) {
                EXPECT_GE(weight, 0.55f - 1e-6f) << x << " " << z;  // mostly the light colour
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The beast on a built track

TEST(DvSurgeBeast, StylesByWorld) {
    // World 3's style: its colour, its slot numbers and its wake text.
    const DvSurgeBeastStyle magma = dv_surge_beast_style(3);
    EXPECT_EQ(magma.colors[1], 0xFF5A1Au);
    EXPECT_EQ(magma.slots[0], 0u);
    EXPECT_EQ(magma.slots[1], 10u);
    EXPECT_EQ(magma.slots[3], 10u);
    EXPECT_STREQ(magma.wake, "A magma serpent wakes");
    // World 2 has its own wake text and a first slot of 9, where world 3 has 0.
    EXPECT_STREQ(dv_surge_beast_style(2).wake, "The old roots are waking");
    EXPECT_EQ(dv_surge_beast_style(2).slots[0], 9u);
    // Any other world is world 0's.
    EXPECT_STREQ(dv_surge_beast_style(9).wake, "Something stirs beneath the dunes");
    // An unknown world, such as 9, gets world 0's colour as well as world 0's wake text.
    EXPECT_EQ(dv_surge_beast_style(9).colors[0], 0xD3A877u);
}

// The flood track's set-pieces have kinds 1 and 0, the gap track's have kinds 1 and 3, and the
// none track has no set-pieces. With the beast flag set, the text follows the world and the stage.
// Without it, the text follows the world and the track's set-pieces. The none track with no beast
// is the one row that expects no banner.
TEST(DvSurgeBanner, TextsByWorldSetPiecesAndBeast) {
    DvTrack flood = {}, gap = {}, none = {};
    flood.setpiece_count = 2;
    flood.setpieces[0].kind = 1;
    flood.setpieces[1].kind = 0;
    gap.setpiece_count = 2;
    gap.setpieces[0].kind = 1;
    gap.setpieces[1].kind = 3;
    struct Case {
        const DvTrack* track;
        u32 world;
        b32 beast;
        u32 stage;
        const char* text;
    } cases[] = {
        {&flood, 0, 1, 1, "Something stirs beneath the dunes"},
        {&flood, 4, 1, 0, "The drill-wyrm breaks loose"},
        {&none, 6, 1, 2, "It is hunting: slip under the tail"},
        {&flood, 0, 0, 1, "The quicksand is spreading"},
        {&flood, 3, 0, 1, "Floodwater rising"},
        {&gap, 1, 0, 1, "The abyss is rising"},
        {&gap, 4, 0, 2, "Slag overflow"},
        {&gap, 5, 0, 1, "The swamp is rising"},
        {&gap, 6, 0, 1, "Plasma surge"},
        {&gap, 0, 0, 1, "The lava is rising"},
        {&gap, 2, 0, 1, "The lava is rising"},
        {&none, 2, 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        const char* text = dv_surge_banner_text(c.track, c.world, c.beast, c.stage);
        // A row with a null text expects no banner pointer at all.
        if (!c.text) {
            EXPECT_EQ(text, nullptr);
        } else {
            EXPECT_STREQ(text, c.text);
        }
    }
}

// Builds the "Lair" track from the selected test points. Its set-pieces are then replaced with a
// single kind-5 piece spanning 200–240, which becomes the beast's set-piece. The fixture starts at
// stage 1.
struct DvSurgeTrack : DvTrackTest {
    DvTrack track = {};
    DvSurge surge = {};
    void SetUp() override {
        DvTrackTest::SetUp();
        const DvTrackConfig c = track_config("Lair", dv_test_selected_points(0));
        dv_track_build(&track, &c, &alloc);
        track.setpiece_count = 1;
        track.setpieces[0] = DvSetpiece{5, 200.0f, 240.0f, 0, 0, 0, 0, 0};
        surge.beast_setpiece = 0;
        surge.stage = 1;
    }
    // The highest head over one leap.
    f32 head_top(void) {
        // Starting at −1e9 means a head that never shows leaves an enormous gap, and the height
        // checks then fail.
        f32 top = -1e9f;
        // Samples the whole 4.2 s leap in 5 ms steps and keeps only the frames where segment 0 is
        // posed.
        for (f32 c = 0.0f; c < 4.2f; c += 0.005f) {
            surge.beast_clock = c;
            WorldTransform t;
            if (dv_surge_beast_pose(&surge, &track, 0, &t, nullptr)) top = fmaxf(top, t.position.y);
        }
        return top;
    }
};

TEST_F(DvSurgeTrack, TheArcTopsOutTwentySixMetresUpInStageOneAndSixAndAHalfInStageTwo) {
    // Heights are measured from the track height at the set-piece's start, 200 m along. The
    // stage-2 apex of 6.5 m is a quarter of the stage-1 apex of 26 m.
    const f32 base = dv_track_sample(&track, 200.0f).y;
    EXPECT_NEAR(head_top() - base, 26.0f, 0.01f);
    surge.stage = 2;
    EXPECT_NEAR(head_top() - base, 6.5f, 0.01f);
}

TEST_F(DvSurgeTrack, SegmentsLeaveTheGroundInTurnWithTheirRadii) {
    WorldTransform t;
    f32 r = 0.0f;
    // At 2.0 s the head is posed with radius 9. Its x and y scales equal the radius, and its z
    // scale is 10.35, which is 1.15 × 9.
    surge.beast_clock = 2.0f;
    ASSERT_TRUE(dv_surge_beast_pose(&surge, &track, 0, &t, &r));
    EXPECT_FLOAT_EQ(r, 9.0f);
    EXPECT_FLOAT_EQ(t.scale.x, 9.0f);
    EXPECT_FLOAT_EQ(t.scale.y, 9.0f);
    EXPECT_NEAR(t.scale.z, 10.35f, 1e-5f);
    // Segment 1 is thinner, with radius 7.8533333. Its length scale is 0.7 × its radius, not the
    // head's 1.15.
    ASSERT_TRUE(dv_surge_beast_pose(&surge, &track, 1, &t, &r));
    EXPECT_NEAR(r, 7.8533333f, 1e-5f);
    EXPECT_NEAR(t.scale.z, 0.7f * r, 1e-5f);
    // The segment's +z runs along its path: compare with a small step of the clock.
    WorldTransform a, b;
    // A 0.1 ms step of the clock gives the direction of motion, which the segment's +z must follow
    // to within a dot product of 0.9999.
    surge.beast_clock = 1.5f;
    ASSERT_TRUE(dv_surge_beast_pose(&surge, &track, 3, &a, nullptr));
    surge.beast_clock = 1.5001f;
    ASSERT_TRUE(dv_surge_beast_pose(&surge, &track, 3, &b, nullptr));
    const v3 along = v3_normalize_or_zero(v3_sub(b.position, a.position));
    const v3 forward = quat_rotate(a.rotation, v3{0, 0, 1});
    EXPECT_GT(v3_dot(along, forward), 0.9999f);
    // The rotation keeps the segment's local +x horizontal, so the segment rolls no way but level.
    EXPECT_NEAR(quat_rotate(a.rotation, v3{1, 0, 0}).y, 0.0f, 1e-5f) << "+x stays level (world up)";
    // The tail emerges about 2.6 s after the head; nothing shows from 4.2 s on.
    surge.beast_clock = 2.57f;
    // Segment 29 is the tail. It is hidden at 2.57 s and shown at 2.59 s.
    EXPECT_FALSE(dv_surge_beast_pose(&surge, &track, 29, &t, nullptr));
    surge.beast_clock = 2.59f;
    EXPECT_TRUE(dv_surge_beast_pose(&surge, &track, 29, &t, nullptr));
    // At 4.2 s, the same bound head_top stops at, none of the 30 segments is posed.
    surge.beast_clock = 4.2f;
    for (u32 i = 0; i < 30; ++i) EXPECT_FALSE(dv_surge_beast_pose(&surge, &track, i, &t, nullptr)) << i;
}

// Pods in a bare world, struck by the beast's head at the top of its leap.
struct DvSurgeStrikes : DvSurgeTrack {
    // The pods live in a bare world of their own, separate from the game's world.
    EcsWorld* w = nullptr;
    DvStandings standings = {};
    EcsEntity pods[2] = {};
    // The head's pose at the strike time, which place() fills in and off_centre() measures from.
    WorldTransform head = {};

    void SetUp() override {
        DvSurgeTrack::SetUp();
        w = ecs_world_create_default();
        // Every test starts with the pods placed for stage 1; tests for stage 2 call place(2)
        // again.
        place(1);
    }
    // The pods at the head near the top of its arc in `stage` (the second 0.5 m aside).
    void place(u32 stage) {
        surge.stage = stage;
        surge.beast_clock = 2.1f;
        ASSERT_TRUE(dv_surge_beast_pose(&surge, &track, 0, &head, nullptr));
        for (u32 i = 0; i < 2; ++i) {
            if (pods[i]) ecs_entity_delete(w, pods[i]);
            pods[i] = ecs_entity_new(w);
            DvCar car = {};
            car.position[0] = head.position.x + 0.5f * (f32)i;
            car.position[1] = head.position.y;
            car.position[2] = head.position.z;
            // With prev_position equal to position, the pods show no motion this step.
            memcpy(car.prev_position, car.position, sizeof car.position);
            car.forward[2] = 1.0f;
            DvPod pod = {};
            pod.left_health = pod.right_health = 1.0f;
            pod.rival = i;
            const DvCarEvents events = {};
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCar), &car);
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvPod), &pod);
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCarEvents), &events);
            // The strike finds its pods through these standings entries.
            standings.entries[i].entity = pods[i];
        }
    }
    // Each accessor fetches the component again on every call instead of holding a pointer.
    DvCar* car(u32 i) { return (DvCar*)ecs_get(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCar)); }
    DvPod* pod(u32 i) { return (DvPod*)ecs_get(w, pods[i], ECS_COMPONENT_REGISTER(w, DvPod)); }
    DvCarEvents* events(u32 i) { return (DvCarEvents*)ecs_get(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCarEvents)); }
    // Measures the horizontal distance from the head's centre; height is ignored.
    f32 off_centre(u32 i) {
        const f32 dx = car(i)->position[0] - head.position.x, dz = car(i)->position[2] - head.position.z;
        return sqrtf(dx * dx + dz * dz);
    }
};

TEST_F(DvSurgeStrikes, StageOnePushesAsideAndNeverStrikes) {
    dv_surge_beast_strike(w, &surge, &track, &standings);
    // In stage 1 the pods are only shoved aside, to at least 0.9 × 9 + 2.4 = 10.5 m from the
    // head's centre. There is no impact, no hit record and no upward velocity.
    EXPECT_GE(off_centre(0), 0.9f * 9.0f + 2.4f - 1e-3f);
    EXPECT_EQ(events(0)->impact_count, 0u);
    EXPECT_EQ(surge.beast_hits, 0u);
    EXPECT_EQ(surge.beast_hit_count, 0u);
    EXPECT_EQ(car(0)->velocity[1], 0.0f);
}

TEST_F(DvSurgeStrikes, StageTwoStrikesEachPodOncePerLeapWhateverTheStandingsDo) {
    place(2);
    dv_surge_beast_strike(w, &surge, &track, &standings);
    // In stage 2 both pods are struck. beast_hits reads 3 here, and 1 when only pod 0 is marked in
    // the shield test. Each struck pod gets one impact, an upward speed of 16 and damage of at
    // most 0.25.
    EXPECT_EQ(surge.beast_hit_count, 2u);
    EXPECT_EQ(surge.beast_hits, 3u);
    EXPECT_EQ(events(0)->impact_count, 1u);
    EXPECT_FLOAT_EQ(car(0)->velocity[1], 16.0f);
    EXPECT_LT(pod(0)->damage, 0.2501f);
    // The standings re-rank: the same pods, swapped entries, are not struck again in this leap.
    std::swap(standings.entries[0], standings.entries[1]);
    // Puts both cars back on the head, so the only thing that can prevent a second strike is the
    // record of who was struck this leap.
    for (u32 i = 0; i < 2; ++i) memcpy(car(i)->position, &head.position, sizeof(f32) * 3);
    dv_surge_beast_strike(w, &surge, &track, &standings);
    EXPECT_EQ(surge.beast_hit_count, 2u);
    EXPECT_EQ(events(0)->impact_count, 1u);
    EXPECT_EQ(events(1)->impact_count, 1u);
}

TEST_F(DvSurgeStrikes, CrashedFinishedAndShieldedPods) {
    place(2);
    // A pod with crash time left, and a pod whose standings entry is finished, are neither pushed
    // nor struck. Pod 1 stays at its 0.5 m offset.
    pod(0)->crash_left = 1.0f;
    standings.entries[1].finished = 1;
    dv_surge_beast_strike(w, &surge, &track, &standings);
    EXPECT_EQ(off_centre(0), 0.0f) << "a crashed pod is not pushed";
    EXPECT_NEAR(off_centre(1), 0.5f, 1e-4f) << "a finished pod is not pushed";
    EXPECT_EQ(surge.beast_hits, 0u);
    // A shield refuses the strike and is used up, and the pod still counts as struck in this leap.
    pod(0)->crash_left = 0.0f;
    // The shield is spent and no impact is logged. beast_hits still marks pod 0, while
    // beast_hit_count stays 0.
    pod(0)->shield = 1;
    dv_surge_beast_strike(w, &surge, &track, &standings);
    EXPECT_EQ(pod(0)->shield, 0);
    EXPECT_EQ(events(0)->impact_count, 0u);
    EXPECT_EQ(surge.beast_hit_count, 0u);
    EXPECT_EQ(surge.beast_hits, 1u);
}

// ---------------------------------------------------------------------------------------------
// The knock-back hit and push-out

TEST(DvCombat, PushOutOfASphere) {
    // The contact reach here is 3.4 m around the centre. The car at x = 3 is moved out to 3.4 m.
    // Its −5 velocity toward the centre is dropped, while its sideways z velocity of 1 is kept.
    DvPod pod = {};
    DvCarEvents events = {};
    const f32 centre[3] = {0, 0, 0};
    DvCar car = {};
    car.forward[2] = 1.0f;
    car.position[0] = 3.0f;
    car.velocity[0] = -5.0f;
    car.velocity[2] = 1.0f;
    ASSERT_TRUE(dv_combat_push_out(&car, &pod, &events, centre, 1.0f));
    EXPECT_NEAR(car.position[0], 3.4f, 1e-6f);
    EXPECT_EQ(car.velocity[0], 0.0f) << "the velocity toward the centre goes";
    EXPECT_EQ(car.velocity[2], 1.0f);
    // Above the sphere's reach, or outside its circle at the car's height: no contact.
    DvCar high = {};
    // A car at 3.4 m height is at the edge of the reach, so there is no contact.
    high.position[1] = 3.4f;
    EXPECT_FALSE(dv_combat_push_out(&high, &pod, &events, centre, 1.0f));
    DvCar beside = {};
    beside.position[1] = 2.0f;
    beside.position[0] = 2.8f;  // the cut circle's radius is sqrt(3.4² − 2²) ≈ 2.75
    EXPECT_FALSE(dv_combat_push_out(&beside, &pod, &events, centre, 1.0f));
    // A car at the centre leaves backwards along its heading.
    DvCar at = {};
    at.forward[2] = 1.0f;
    // With no offset to push along, the car is pushed back along its heading: forward is +z, so it
    // ends at z = −3.4.
    ASSERT_TRUE(dv_combat_push_out(&at, &pod, &events, centre, 1.0f));
    EXPECT_NEAR(at.position[2], -3.4f, 1e-6f);
}

// Each row hits a pod facing +z and moving at 10 m/s with 0.25 damage from a source at x =
// source_x. Here a source at −x takes from right_health. A soft hit takes 0.125, leaving 0.875.
// Crash time, protection or a front shield stop the hit. A back shield does not stop this side
// hit.
TEST(DvCombat, KnockbackHits) {
    struct Case {
        const char* name;
        f32 source_x;
        b32 shield, shield_behind, soft;
        f32 crash, protection;
        b32 lands;
        f32 left, right;  // healths after
    } cases[] = {
        {"source on the right", -10, 0, 0, 0, 0, 0, 1, 1.0f, 0.75f},
        {"source on the left", 10, 0, 0, 0, 0, 0, 1, 0.75f, 1.0f},
        {"soft hits halve", 10, 0, 0, 1, 0, 0, 1, 0.875f, 1.0f},
        {"wrecked", 10, 0, 0, 0, 1, 0, 0, 1.0f, 1.0f},
        {"protected", 10, 0, 0, 0, 0, 1, 0, 1.0f, 1.0f},
        {"shield", 10, 1, 0, 0, 0, 0, 0, 1.0f, 1.0f},
        {"a back shield lets a hit from the side through", 10, 1, 1, 0, 0, 0, 1, 0.75f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DvCar car = {};
        car.forward[2] = 1.0f;
        car.velocity[2] = 10.0f;
        DvPod pod = {};
        pod.left_health = pod.right_health = 1.0f;
        pod.shield = c.shield;
        pod.shield_behind = c.shield_behind;
        pod.soft_hits = c.soft;
        pod.crash_left = c.crash;
        pod.protection = c.protection;
        pod.boosting = 1;
        DvCarEvents events = {};
        const f32 source[3] = {c.source_x, 0, 0};
        // The return value says whether the hit landed, and an impact is counted only then.
        EXPECT_EQ(dv_combat_hit_pod(&car, &pod, &events, source, 0.25f, DV_HIT_KNOCKBACK), c.lands);
        EXPECT_FLOAT_EQ(pod.left_health, c.left);
        EXPECT_FLOAT_EQ(pod.right_health, c.right);
        EXPECT_EQ(events.impact_count, c.lands ? 1u : 0u);
        if (c.lands) {
            // A landed hit cuts the forward speed from 10 to 8.8. It adds 12 m/s sideways away
            // from the source and ends the boost.
            EXPECT_FLOAT_EQ(car.velocity[2], 8.8f);
            EXPECT_FLOAT_EQ(car.velocity[0], c.source_x > 0 ? -12.0f : 12.0f) << "pushed away from the source";
            EXPECT_EQ(pod.boosting, 0);
        }
        if (c.shield && !c.shield_behind) {
            EXPECT_EQ(pod.shield, 0) << "the shield is used up";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// In the running game

template <typename T>
T* dv_surge_get(const char* name) {
    // Forwards to dv_get, which looks up the named resource.
    return dv_get<T>(name);
}

// World 0 built small, its track's set-pieces replaced by a quicksand crossing, a causeway and a
// lair, and the arena marked built with two materials of its own in the sheet slots.
void dv_surge_world(u32 lanes) {
    // Builds world 0 small on the given number of lanes. One frame is run before the load hold is
    // released, and the load must then reach stage 6 within 30 frames.
    dv_world_start_small(lanes, 480.0f, 8.0f);
    dv_keep_dressing_out();  // the tests set the arena up themselves
    dv_frames(1, 1.0f / 60.0f);
    dv_load()->hold = 0;
    DV_CHECK(dv_frames_until_stage(6, 30) != ~0u);
    DvTrack* t = dv_surge_get<DvTrack>("DvTrack");
    // Slot 0 is a kind-1 crossing at 100–160, with base 5 and a full rise of 4. Slot 1 is a kind-4
    // causeway at 300–360, with base 2 and a full rise of 6. Slot 2 is a kind-5 lair at 500–520;
    // the game test expects the beast to come from it.
    t->setpiece_count = 3;
    t->setpieces[0] = DvSetpiece{1, 100.0f, 160.0f, 5.0f, 0, 0, 4.0f, 0};
    t->setpieces[1] = DvSetpiece{4, 300.0f, 360.0f, 2.0f, 0, 0, 6.0f, 0};
    t->setpieces[2] = DvSetpiece{5, 500.0f, 520.0f, 0, 0, 0, 0, 0};
    DvArena* a = dv_surge_get<DvArena>("DvArena");
    RendererState* r = dv_surge_get<RendererState>("RendererState");
    // Clones of the world's terrain material stand in for the arena's.
    const RendererMaterialHandle base = dv_state()->terrain_material;
    DV_CHECK(base != 0);
    // Each slot gets its own clone, so checking a material handle also shows which slot the surge
    // picked.
    for (u32 k = 0; k < DV_ARENA_SLOTS; ++k) a->materials[k] = renderer_clone_material(r, base);
    // A state of 1 and a build equal to the track's build mark the arena as ready for the current
    // track.
    a->state = 1;
    a->build = t->build;
}

// Returns null when the handle no longer resolves, as happens after a rebuild releases it.
const RendererSubmeshInstance* dv_instance(u64 h) {
    RendererState* r = dv_surge_get<RendererState>("RendererState");
    return handle_array_get(&r->instances->submesh_instances, h);
}

RendererMaterialHandle dv_instance_material(u64 h) {
    RendererState* r = dv_surge_get<RendererState>("RendererState");
    const RendererSubmeshInstance* i = dv_instance(h);
    // Gives material 0 when the instance is gone.
    return i ? renderer_draw_template(r, i->draw_template)->material : 0;
}

// The race records the tests script: the race flow runs in the game, so they are written again
// before every frame (the surge reads them in the frame's set-up, before the flow's systems).
struct DvSurgeScript {
    // These fields are written into the game's resources by dv_surge_frames before each frame.
    u32 state;  // DvFlowState; 0: leave the flow alone
    f32 leader;
    EcsEntity pods[2];
};
DvSurgeScript g_script;

void dv_set_leader(f32 distance) { g_script.leader = distance; }

void dv_surge_frames(u32 n, f32 dt) {
    for (u32 i = 0; i < n; ++i) {
        // A pod slot is written only once a test has set it. Until then the standings keep the
        // entities the game put there.
        if (g_script.state) dv_surge_get<DvFlow>("DvFlow")->state = g_script.state;
        DvStandings* st = dv_surge_get<DvStandings>("DvStandings");
        st->entries[0].progress = g_script.leader;
        for (u32 k = 0; k < 2; ++k)
            if (g_script.pods[k]) st->entries[k].entity = g_script.pods[k];
        dv_frames(1, dt);
    }
}

std::string dv_channel0_title(void) {
    const HudMessages* m = dv_surge_get<HudMessages>("HudMessages");
    HudMsgCurrent out = {};
    // An empty title means channel 0 shows nothing. The title is length-delimited, so the string
    // is built from its length.
    if (!hud_msg_current(m, 0, &out)) return "";
    return std::string(out.message->title, out.message->title_len);
}

// Runs frames of 0.1 s until channel 0 shows `title`; the frames it took, or ~0u.
u32 dv_frames_until_title(const char* title, u32 limit) {
    // The title is checked before each frame is run, so a title already showing returns 0.
    for (u32 i = 0; i <= limit; ++i) {
        if (dv_channel0_title() == title) return i;
        dv_surge_frames(1, 0.1f);
    }
    return ~0u;
}

TEST(DvSurgeGame, SheetsRiseLapByLapWithTheirBanners) {
    // The body runs in a child whose exit code and printed output are returned. The DV_CHECK
    // failures, and the game's own log lines, come back through these.
    DvChild r = dv_run_child(2, [] {
        dv_surge_world(1);
        dv_surge_frames(1, 1.0f / 60.0f);
        const DvSurge* s = dv_surge_get<DvSurge>("DvSurge");
        const DvTrack* t = dv_surge_get<DvTrack>("DvTrack");
        const DvArena* a = dv_surge_get<DvArena>("DvArena");
        // The two sheets come from set-pieces 0 and 1; the beast comes from set-piece 2.
        DV_CHECK(s->build == t->build && s->sheet_count == 2 && s->beast_setpiece == 2);
        DV_CHECK(s->sheet_setpieces[0] == 0 && s->sheet_setpieces[1] == 1);
        // World 0: the crossing is quicksand (fluid slot, pits 0.9 deep), the causeway glows.
        DV_CHECK(dv_instance_material(s->sheet_instances[0]) == a->materials[11]);
        DV_CHECK(dv_instance_material(s->sheet_instances[1]) == a->materials[10]);
        const RendererSubmeshInstance* quicksand = dv_instance(s->sheet_instances[0]);
        const RendererSubmeshInstance* glow = dv_instance(s->sheet_instances[1]);
        printf("quicksand %.3f %.3f glow %.3f %.3f\n", quicksand->world_bounds.min.y, quicksand->world_bounds.max.y,
               glow->world_bounds.min.y, glow->world_bounds.max.y);
        // The quicksand dips 0.75–1.2 m below its base of 5, where the 0.9 m pits are. The glow's
        // top stays within 0.3–0.5 m above its base of 2.
        DV_CHECK(quicksand->world_bounds.min.y < 5.0f - 0.75f && quicksand->world_bounds.min.y > 5.0f - 1.2f);
        DV_CHECK(glow->world_bounds.max.y <= 2.0f + 0.5f + 1e-3f && glow->world_bounds.max.y > 2.0f + 0.3f);
        // All 32 beast instances, the 30 segments plus the parts in slots 30 and 31, stay hidden
        // before the race.
        for (u32 j = 0; j < 32; ++j) DV_CHECK(!(dv_instance(s->beast_instances[j])->flags & SUBMESH_INSTANCE_VISIBLE));

        g_script.state = DV_FLOW_RACING;
        const f32 L = t->lap_length;
        // With the leader halfway round lap 1, ten frames leave stage 0 and no lift.
        dv_set_leader(0.5f * L);
        dv_surge_frames(10, 0.1f);
        DV_CHECK(s->stage == 0 && t->setpieces[0].lift == 0.0f);
        // Lap 2: half the rise, 63 % of the way in about 2.2 s; the banner 3.4 s after the rise.
        dv_set_leader(L + 1.0f);
        dv_surge_frames(1, 0.1f);
        DV_CHECK(s->stage == 1);
        // After 21 more frames the rise has run 2.2 s. Stage 1 lifts by half of 4 m, so the lift
        // is divided by 2 to give the fraction.
        dv_surge_frames(21, 0.1f);
        const f32 part = t->setpieces[0].lift / 2.0f;
        printf("after 2.2 s: %.3f of the way\n", part);
        DV_CHECK(part > 0.60f && part < 0.66f);
        DV_CHECK(dv_channel0_title() == "");
        // 2.2 s gone: the banner shows 1.2 s later (within a frame).
        const u32 wake = dv_frames_until_title("Something stirs beneath the dunes", 20);
        printf("banner after %u more frames\n", wake);
        DV_CHECK(wake >= 11 && wake <= 13);
        // Lap 3: the full rise and the hunting banner.
        dv_set_leader(2.0f * L + 1.0f);
        dv_surge_frames(1, 0.1f);
        DV_CHECK(s->stage == 2);
        const u32 hunt = dv_frames_until_title("It is hunting: slip under the tail", 60);
        DV_CHECK(hunt >= 32 && hunt != ~0u);
        // The teeth and face show with the head and carry its scale.
        u32 shown = 0, hidden = 0;
        // Sixty frames span 6 s, long enough to see the head both shown and hidden. The parts in
        // slots 30–31 must follow its visibility and copy its transform exactly.
        for (u32 f = 0; f < 60; ++f) {
            dv_surge_frames(1, 0.1f);
            const RendererSubmeshInstance* h = dv_instance(s->beast_instances[0]);
            const b32 head = (h->flags & SUBMESH_INSTANCE_VISIBLE) != 0;
            for (u32 j = 30; j < 32; ++j) {
                const RendererSubmeshInstance* part = dv_instance(s->beast_instances[j]);
                DV_CHECK(((part->flags & SUBMESH_INSTANCE_VISIBLE) != 0) == head);
                if (head) DV_CHECK(memcmp(&part->transform, &h->transform, sizeof h->transform) == 0);
            }
            if (head) {
                // The head's scale matches the radius-9 head seen on the built track: 9 across and
                // 10.35 long.
                DV_CHECK(h->transform.scale.x == 9.0f && fabsf(h->transform.scale.z - 10.35f) < 1e-5f);
                ++shown;
            } else {
                ++hidden;
            }
        }
        DV_CHECK(shown > 5 && hidden > 5);
        // After ten more seconds the causeway has reached its full 6 m rise, and its sheet sits at
        // base 2 plus the lift.
        dv_surge_frames(100, 0.1f);
        DV_CHECK(fabsf(t->setpieces[1].lift - 6.0f) < 0.1f);
        const RendererSubmeshInstance* sheet = dv_instance(s->sheet_instances[1]);
        DV_CHECK(fabsf(sheet->transform.position.y - (2.0f + t->setpieces[1].lift)) < 1e-4f);
        // Pausing keeps the stage; leaving the race drops the sheets in one frame.
        g_script.state = DV_FLOW_PAUSED;
        dv_surge_frames(1, 0.1f);
        DV_CHECK(s->stage == 2);
        g_script.state = DV_FLOW_PRE_RACE;
        dv_surge_frames(1, 0.1f);
        DV_CHECK(s->stage == 0 && t->setpieces[0].lift == 0.0f && t->setpieces[1].lift == 0.0f);
        DV_CHECK(fabsf(dv_instance(s->sheet_instances[1])->transform.position.y - 2.0f) < 1e-6f);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    // These lines come from the game's own log in the child's output.
    EXPECT_NE(r.output.find("surge: stage 1 (leader "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("surge: banner 'Something stirs beneath the dunes'"), std::string::npos) << r.output;
}

// The `surge` switch forces a stage and never lowers an earned one; the switches that act on pods
// apply once, and only offline.
TEST(DvSurgeGame, DeveloperSwitches) {
    DvChild r = dv_run_child(2, [] {
        dv_surge_world(1);
        EcsWorld* w = dv_world();
        g_script.state = DV_FLOW_RACING;
        const DvSurge* s = dv_surge_get<DvSurge>("DvSurge");
        const DvTrack* t = dv_surge_get<DvTrack>("DvTrack");
        // The scene's "Dev Switches" entity.
        EcsQuery q;
        const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
        ecs_query_init(&q, w, terms, 1);
        EcsIter it;
        ecs_iter_init(&it, &q);
        EcsEntity dev_entity = 0;
        while (!dev_entity && ecs_iter_next(&it))
            if (it.count) dev_entity = it.entities[0];
        DV_CHECK(dev_entity != 0);
        ((DvDevSwitches*)ecs_get(w, dev_entity, ECS_COMPONENT_REGISTER(w, DvDevSwitches)))->surge = 5;
        dv_set_leader(0.0f);
        dv_surge_frames(1, 0.1f);
        DV_CHECK(s->stage == 2);
        DvDevSwitches* live = (DvDevSwitches*)ecs_get(w, dev_entity, ECS_COMPONENT_REGISTER(w, DvDevSwitches));
        // Forcing 1 while the leader is in lap 3 leaves the earned stage 2 in place.
        live->surge = 1;
        dv_set_leader(2.0f * t->lap_length + 5.0f);
        dv_surge_frames(1, 0.1f);
        DV_CHECK(s->stage == 2);
        live->surge = 0;

        // Two pods in the standings.
        EcsEntity pods[2];
        // Pod 1 starts 10 m along x. Both pods move and face +x with yaw 0.25, so the tangle's
        // effect can be seen.
        for (u32 i = 0; i < 2; ++i) {
            pods[i] = ecs_entity_new(w);
            DvCar car = {};
            car.position[0] = 10.0f * (f32)i;
            car.forward[0] = 1.0f;
            car.velocity[0] = car.velocity[2] = 3.0f;
            DvPod pod = {};
            pod.left_health = pod.right_health = 1.0f;
            pod.yaw = 0.25f;
            const DvCarEvents events = {};
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCar), &car);
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvPod), &pod);
            ecs_set(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCarEvents), &events);
            g_script.pods[i] = pods[i];
        }
        dv_surge_frames(1, 0.1f);
        auto pod = [&](u32 i) { return (DvPod*)ecs_get(w, pods[i], ECS_COMPONENT_REGISTER(w, DvPod)); };
        auto car = [&](u32 i) { return (DvCar*)ecs_get(w, pods[i], ECS_COMPONENT_REGISTER(w, DvCar)); };
        // Online: nothing acts on the pods.
        DvNet* net = dv_surge_get<DvNet>("DvNet");
        // Mode 2 is the online case: health, dust and position stay put, and the switch values are
        // not cleared.
        net->mode = 2;
        live = (DvDevSwitches*)ecs_get(w, dev_entity, ECS_COMPONENT_REGISTER(w, DvDevSwitches));
        live->damage = 0.99f;
        live->dust = 2.0f;
        live->tangle = 0.25f;
        dv_surge_frames(1, 0.1f);
        live = (DvDevSwitches*)ecs_get(w, dev_entity, ECS_COMPONENT_REGISTER(w, DvDevSwitches));
        DV_CHECK(pod(0)->left_health == 1.0f && pod(0)->dust_time == 0.0f && live->damage == 0.99f);
        DV_CHECK(car(1)->position[0] == 10.0f);
        // Offline: each applies once and resets.
        net->mode = 0;
        dv_surge_frames(1, 0.1f);
        live = (DvDevSwitches*)ecs_get(w, dev_entity, ECS_COMPONENT_REGISTER(w, DvDevSwitches));
        DV_CHECK(fabsf(pod(0)->left_health - 0.05f) < 1e-6f && fabsf(pod(0)->right_health - 0.05f) < 1e-6f);
        DV_CHECK(pod(0)->dust_time == 2.0f);
        DV_CHECK(live->damage == 0.0f && live->dust == 0.0f && live->tangle == 0.0f);
        // Beside the first pod, 0.75 m off its side, standing still, turned a quarter.
        DV_CHECK(fabsf(car(1)->position[0] - 0.0f) < 1e-5f && fabsf(car(1)->position[2] - 0.75f) < 1e-5f);
        DV_CHECK(memcmp(car(1)->prev_position, car(1)->position, 12) == 0);
        DV_CHECK(car(1)->velocity[0] == 0.0f && car(1)->velocity[2] == 0.0f);
        DV_CHECK(fabsf(pod(1)->yaw - (0.25f + 1.5707964f)) < 1e-6f);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
}

// A new track build destroys the sheets and the beast in its first frame; they come back once the
// arena of the new build is ready.
TEST(DvSurgeGame, ARebuildReleasesAndRemakes) {
    DvChild r = dv_run_child(2, [] {
        dv_surge_world(1);
        dv_surge_frames(1, 1.0f / 60.0f);
        DvSurge* s = dv_surge_get<DvSurge>("DvSurge");
        DV_CHECK(s->sheet_count == 2);
        const u64 sheet = s->sheet_instances[0], head = s->beast_instances[0];
        // Requests a rebuild, then runs frames until the track's build number changes, for at most
        // 40 frames.
        dv_load()->rebuild = 1;
        for (u32 i = 0; i < 40 && dv_surge_get<DvTrack>("DvTrack")->build == s->build; ++i) dv_surge_frames(1, 1.0f / 60.0f);
        // In that first frame the surge drops its build, its sheets and its beast slot, and the
        // old instance handles stop resolving.
        DV_CHECK(s->build == 0 && s->sheet_count == 0 && s->beast_setpiece == -1);
        DV_CHECK(!dv_instance(sheet) && !dv_instance(head));
        DV_CHECK(dv_frames_until_stage(6, 30) != ~0u);
        DvTrack* t = dv_surge_get<DvTrack>("DvTrack");
        t->setpiece_count = 1;
        // The new track has a single kind-3 set-piece and no kind-5 piece, so one sheet comes back
        // and no beast.
        t->setpieces[0] = DvSetpiece{3, 100.0f, 130.0f, 1.0f, 0, 0, 2.0f, 0};
        // The surge waits for an arena whose build matches the new track and that is marked ready.
        dv_surge_get<DvArena>("DvArena")->build = t->build;
        dv_surge_get<DvArena>("DvArena")->state = 1;
        dv_surge_frames(1, 1.0f / 60.0f);
        DV_CHECK(s->build == t->build && s->sheet_count == 1 && s->beast_setpiece == -1);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
}

// A scripted race of three laps: the same surge and beast state, frame by frame, on 1 and 4 lanes.
TEST(DvSurgeGame, TheSameSurgeOnOneAndFourLanes) {
    std::string runs[2];
    const u32 lanes[2] = {1, 4};
    for (u32 l = 0; l < 2; ++l) {
        const u32 n = lanes[l];
        DvChild r = dv_run_child(2, [n] {
            dv_surge_world(n);
            g_script.state = DV_FLOW_RACING;
            const DvSurge* s = dv_surge_get<DvSurge>("DvSurge");
            const DvTrack* t = dv_surge_get<DvTrack>("DvTrack");
            u64 h = FNV1A64_BASIS;
            for (u32 f = 0; f < 240; ++f) {
                // Over 240 frames of 0.05 s the leader runs from 0 to 3 laps, which takes the
                // surge through every stage.
                dv_set_leader(3.0f * t->lap_length * (f32)f / 240.0f);
                dv_surge_frames(1, 0.05f);
                const f32 lifts[3] = {t->setpieces[0].lift, t->setpieces[1].lift, t->setpieces[2].lift};
                // Folds 4 bytes each of the stage, beast clock, banner timer and hit record, plus
                // the three lifts, into an FNV-1a 64 hash every frame. Any difference on any frame
                // therefore changes the final line.
                for (const void* p : {(const void*)&s->stage, (const void*)&s->beast_clock, (const void*)&s->banner_timer,
                                      (const void*)&s->beast_hits})
                    for (u32 k = 0; k < 4; ++k) h = (h ^ ((const u8*)p)[k]) * 0x100000001B3ull;
                for (u32 k = 0; k < 12; ++k) h = (h ^ ((const u8*)lifts)[k]) * 0x100000001B3ull;
            }
            printf("surge %016llx stage %u\n", (unsigned long long)h, s->stage);
            return 0;
        });
        ASSERT_EQ(r.code, 0) << n << " lanes\n" << r.output;
        const size_t at = r.output.find("surge ");
        ASSERT_NE(at, std::string::npos) << r.output;
        // Keeps only the "surge …" line, from its start to the newline, for comparison.
        runs[l] = r.output.substr(at, r.output.find('\n', at) - at);
    }
    EXPECT_EQ(runs[0], runs[1]);
    // The run must have reached stage 2.
    EXPECT_NE(runs[0].find("stage 2"), std::string::npos);
}

}  // namespace
