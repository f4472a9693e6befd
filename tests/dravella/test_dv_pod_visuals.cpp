// The pod visuals' rules on plain records: panels loosening, coming off, flying and coming back;
// the engines' shake and the arcs' shape and thickness; the blink rule; wreck flight; the engine
// looks and their fallback; the pilot rig and pose on a small skeleton.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "dravella/dv_car_visuals.h"
#include "dv_pilot_model_fixture.h"
#include "engine/animation/animation.h"
#include "engine/ik/ik_core.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"
#include "test_support.h"

namespace {

const f32 kVisualsPi = 3.14159265f;

// Builds a pod in the given rival slot, damage and age, with both engine healths full so that only
// `damage` drives the damage-dependent looks; the default age of 0.37 is nonzero so time-based
// wobble, shake and flicker have a phase to work with.
DvPod pod_at(f32 damage, u32 rival = 1, f32 age = 0.37f) {
    DvPod p = {};
    p.rival = rival;
    p.age = age;
    p.damage = damage;
    p.left_health = p.right_health = 1.0f;
    return p;
}

// Identity rotation and unit scale, so a local offset reaches the world only through the
// translation.
DvCarPose pose_at(f32 x, f32 y, f32 z) {
    DvCarPose p = {};
    p.position[0] = x, p.position[1] = y, p.position[2] = z;
    p.rotation[3] = 1.0f;
    p.scale[0] = p.scale[1] = p.scale[2] = 1.0f;
    return p;
}

// A panel as the grid assembly makes it.
DvBreakablePanel panel_for(u32 j) {
    DvBreakablePanel p = {};
    p.index = j;
    // s is +1 for even panels and -1 for odd ones, which mirrors them across x; the quaternion (0,
    // 0, sin 0.14s, cos 0.14s) is a roll about z of 2 × 0.14s = ±0.28 rad, the mount roll the
    // first panel test compares against.
    const f32 s = (j & 1) == 0 ? 1.0f : -1.0f;
    p.local_rotation[2] = sinf(0.14f * s);
    p.local_rotation[3] = cosf(0.14f * s);
    p.local_position[0] = 0.67f * s, p.local_position[1] = -0.15f, p.local_position[2] = -3.4f;
    p.size[0] = 0.06f, p.size[1] = 0.2f, p.size[2] = 0.55f;
    return p;
}

// The roll about z of a rotation that is a pure z roll.
f32 z_roll(const f32 q[4]) { return 2.0f * atan2f(q[2], q[3]); }

}  // namespace

// ---- Panels ----

TEST(DvPodVisuals, At30PercentEveryPanelWobblesAndNoneIsOffAt35PanelZeroComesOff) {
    DvCar car = {};
    // The panel compares this serial with its respawn_seen; a new serial puts a detached panel
    // back (see the end of the next test).
    car.respawn_serial = 1;
    const DvCarPose pose = pose_at(0.0f, 0.0f, 0.0f);
    // At 0.30 damage every panel is still below its detach line (0.1 j + 0.35, lowest 0.35 for
    // panel 0) yet loose enough to wobble.
    DvPod pod = pod_at(0.30f);
    for (u32 j = 0; j < 6; ++j) {
        DvBreakablePanel p = panel_for(j);
        WorldTransform t;
        // The step returns whether the panel is drawn; it turns false only once a detached panel
        // has flown long enough (checked in the next test).
        EXPECT_TRUE(dv_breakable_panel_step(&p, &pose, &pod, &car, 1.0f / 60.0f, nullptr, &t)) << j;
        EXPECT_FALSE(p.detached) << j;
        const f32 mount = 0.28f * ((j & 1) == 0 ? 1.0f : -1.0f);
        EXPECT_GT(fabsf(z_roll(p.rotation) - mount), 1e-4f) << "panel " << j << " does not wobble";
    }
    // 0.35 reaches panel 0's detach line exactly, while panel 1's line is 0.45, so only panel 0
    // comes off.
    pod.damage = 0.35f;
    for (u32 j = 0; j < 6; ++j) {
        DvBreakablePanel p = panel_for(j);
        WorldTransform t;
        dv_breakable_panel_step(&p, &pose, &pod, &car, 1.0f / 60.0f, nullptr, &t);
        EXPECT_EQ(p.detached != 0, j == 0) << j;
    }
}

TEST(DvPodVisuals, HealingBelowTheResetLineReattachesAndAboveItLeavesThePanelOff) {
    DvCar car = {};
    car.respawn_serial = 4;
    const DvCarPose pose = pose_at(5.0f, 2.0f, -3.0f);
    for (u32 j = 0; j < 6; ++j) {
        const f32 reset = 0.1f * (f32)j + 0.2f, off = 0.1f * (f32)j + 0.35f;
        DvPod pod = pod_at(0.95f);
        DvBreakablePanel p = panel_for(j);
        WorldTransform t;
        dv_breakable_panel_step(&p, &pose, &pod, &car, 1.0f / 60.0f, nullptr, &t);
        ASSERT_TRUE(p.detached) << j;
        // Between the two lines it stays off; after 3 s of flight it is hidden.
        pod.damage = 0.5f * (reset + off);
        // Midway between the lines (0.475 for panel 2) the panel must stay off: the rule has
        // hysteresis, so detaching needs the upper line and reattaching the lower one.
        EXPECT_TRUE(dv_breakable_panel_step(&p, &pose, &pod, &car, 1.0f / 60.0f, nullptr, &t)) << j;
        EXPECT_TRUE(p.detached) << j;
        // Forty steps of 0.1 s give 4 s of flight, past the 3 s after which a flying panel is no
        // longer drawn.
        for (u32 k = 0; k < 40; ++k) dv_breakable_panel_step(&p, &pose, &pod, &car, 0.1f, nullptr, &t);
        EXPECT_TRUE(p.detached) << j;
        EXPECT_GE(p.flight_time, 3.0f) << j;
        EXPECT_FALSE(dv_breakable_panel_step(&p, &pose, &pod, &car, 0.1f, nullptr, &t)) << j;
        // Below the reset line it is back at once, on its mount.
        pod.damage = reset - 0.01f;
        // Once below the reattach line the panel is back in the same step and its flight clock
        // restarts from zero.
        EXPECT_TRUE(dv_breakable_panel_step(&p, &pose, &pod, &car, 1.0f / 60.0f, nullptr, &t)) << j;
        EXPECT_FALSE(p.detached) << j;
        EXPECT_EQ(p.flight_time, 0.0f) << j;
    }
    // A respawn puts a panel back whatever the damage says.
    DvPod pod = pod_at(0.95f);
    DvBreakablePanel p = panel_for(0);
    WorldTransform t;
    dv_breakable_panel_step(&p, &pose, &pod, &car, 1.0f / 60.0f, nullptr, &t);
    // Damage 0.3 lies between panel 0's lines (0.2 and 0.35), where it would otherwise stay off;
    // only the serial change can bring it back here.
    car.respawn_serial = 5;
    pod.damage = 0.3f;
    dv_breakable_panel_step(&p, &pose, &pod, &car, 1.0f / 60.0f, nullptr, &t);
    EXPECT_FALSE(p.detached);
    EXPECT_EQ(p.respawn_seen, 5u);
}

TEST(DvPodVisuals, ALongFrameMovesAFlyingPanelByATenthOfASecond) {
    DvCar car = {};
    car.respawn_serial = 1;
    car.velocity[2] = 30.0f;
    const DvCarPose pose = pose_at(0.0f, 50.0f, 0.0f);  // high above the (absent) ground
    DvPod pod = pod_at(0.5f);
    DvBreakablePanel a = panel_for(0);
    WorldTransform t;
    // A zero-length step detaches the panel (0.5 is above panel 0's 0.35 line) without moving it,
    // so both copies start their flight from the same state.
    dv_breakable_panel_step(&a, &pose, &pod, &car, 0.0f, nullptr, &t);
    ASSERT_TRUE(a.detached);
    DvBreakablePanel b = a;
    // Half a second for one copy and a tenth for the other end in identical states, so a long
    // frame is capped at 0.1 s of flight.
    dv_breakable_panel_step(&a, &pose, &pod, &car, 0.5f, nullptr, &t);
    dv_breakable_panel_step(&b, &pose, &pod, &car, 0.1f, nullptr, &t);
    EXPECT_FLOAT_EQ(a.flight_time, 0.1f);
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(a.position[k], b.position[k]) << k;
    // It left with the pod's velocity plus its kick, and gravity pulled it down over 0.1 s.
    EXPECT_NEAR(b.velocity[2], 30.0f - 2.0f, 1e-4f);
    // The upward kick is 4 m/s, and losing 1.8 m/s in 0.1 s is a downward pull of 18 m/s².
    EXPECT_NEAR(b.velocity[1], 4.0f - 1.8f, 1e-4f);
}

TEST(DvPodVisuals, AFlyingPanelBouncesOffTheGround) {
    DvCar car = {};
    car.respawn_serial = 1;
    const DvCarPose pose = pose_at(0.0f, 0.0f, 0.0f);
    DvPod pod = pod_at(0.5f);
    DvBreakablePanel p = panel_for(0);
    WorldTransform t;
    // Twenty steps of 0.05 s give a full second, long enough for a panel starting near y = 0 to
    // fall and reach the floor.
    for (u32 k = 0; k < 20; ++k) dv_breakable_panel_step(&p, &pose, &pod, &car, 0.05f, nullptr, &t);
    // The panel rests no lower than 0.14 m and is not moving downward, so the contact reflected or
    // stopped its fall.
    EXPECT_GE(p.position[1], 0.14f - 1e-6f);
    EXPECT_GE(p.velocity[1], 0.0f);
}

// ---- Engines, cockpit, cables ----

TEST(DvPodVisuals, AStalledPodsEnginesShakeAtNineRadiansASecond) {
    const f32 age = 0.81f;
    for (b32 stalled : {0, 1}) {
        DvPod pod = pod_at(1.0f, 2, age);  // full damage: the strongest shake (w = 1)
        pod.stall = stalled ? 0.5f : 0.0f;
        // Kinds 1 and 2 are the two engines; each shakes about its own offset, which engine_offset
        // gives for index kind - 1.
        for (u32 kind : {1u, 2u}) {
            DvPodPart part = {};
            part.kind = kind;
            part.local_rotation[3] = 1.0f;
            part.local_scale[0] = part.local_scale[1] = part.local_scale[2] = 2.0f;
            LocalTransform l;
            dv_pod_part_local(&part, &pod, &l);
            f32 at[3];
            dv_pod_engine_offset(&pod, kind - 1, at);
            // The shake turns at 9 rad/s when stalled and 31 rad/s otherwise, offset by 2 rad per
            // engine; for a stalled left engine the phase is 9 × 0.81 + 2 = 9.29. The amplitude
            // 0.065 m is the full-damage value.
            const f32 phase = (stalled ? 9.0f : 31.0f) * age + 2.0f * (f32)kind;
            EXPECT_NEAR(l.position.y - at[1], 0.065f * sinf(phase), 1e-5f) << stalled << " " << kind;
            // The shake acts only along y; x stays at the engine offset and the part's scale
            // passes through unchanged.
            EXPECT_EQ(l.position.x, at[0]);
            EXPECT_EQ(l.scale.y, 2.0f);
        }
    }
    // Below a quarter of damage and health loss the engine is steady.
    DvPod pod = pod_at(0.2f, 2, age);
    pod.left_health = 0.8f;
    DvPodPart part = {};
    part.kind = 1;
    // A yaw in the part's own rotation must reach the output unchanged when there is no shake,
    // with no tilt added about x.
    part.local_rotation[1] = sinf(0.3f), part.local_rotation[3] = cosf(0.3f);
    LocalTransform l;
    dv_pod_part_local(&part, &pod, &l);
    f32 at[3];
    dv_pod_engine_offset(&pod, 0, at);
    EXPECT_EQ(l.position.y, at[1]);
    EXPECT_NEAR(l.rotation.y, sinf(0.3f), 1e-7f);
    EXPECT_NEAR(l.rotation.x, 0.0f, 1e-7f);
    // A damaged engine shakes even on a sound pod.
    pod.left_health = 0.2f;
    dv_pod_part_local(&part, &pod, &l);
    EXPECT_NE(l.position.y, at[1]);
}

TEST(DvPodVisuals, TheCockpitAndFigureSwingOutOfTheLeanAndCablesSpanTheirEnds) {
    DvPod pod = pod_at(0.0f, 0, 0.5f);
    pod.bank = 0.25f;
    for (u32 kind : {0u, 3u}) {
        DvPodPart part = {};
        part.kind = kind;
        part.local_position[0] = 0.1f, part.local_position[1] = -0.35f, part.local_position[2] = -2.9f;
        part.local_rotation[3] = 1.0f;
        LocalTransform l;
        dv_pod_part_local(&part, &pod, &l);
        // The lean shift is -0.8 × bank, so a bank of 0.25 moves x by -0.2 m; the same factor
        // appears in the wreck test's cockpit check.
        EXPECT_FLOAT_EQ(l.position.x, 0.1f - 0.2f);
        EXPECT_EQ(l.position.z, -2.9f);
    }
    DvPodPart cable = {};
    cable.kind = 5;  // right
    cable.local_scale[0] = 0.018f;
    LocalTransform l;
    dv_pod_part_local(&cable, &pod, &l);
    f32 b[3];
    dv_pod_engine_offset(&pod, 1, b);
    // The cable starts beside the cockpit, shifted by the same -0.2 m lean, and ends 0.15 m below
    // and 1.7 m behind the right engine's offset.
    const v3 a = {-0.5f - 0.2f, -0.3f, -1.6f};
    const v3 end = {b[0], b[1] - 0.15f, b[2] - 1.7f};
    const v3 d = v3_sub(end, a);
    EXPECT_NEAR(l.position.x, 0.5f * (a.x + end.x), 1e-6f);
    // The cable's length goes into scale.y and its thickness, taken from local_scale[0], into
    // scale.x.
    EXPECT_NEAR(l.scale.y, v3_length(d), 1e-5f);
    EXPECT_EQ(l.scale.x, 0.018f);
    // The rotation must carry the mesh's +Y axis onto the span direction, which shows the cable
    // points from one end to the other.
    const v3 up = quat_rotate(l.rotation, v3{0.0f, 1.0f, 0.0f});
    const v3 want = v3_scale(d, 1.0f / v3_length(d));
    EXPECT_NEAR(up.x, want.x, 1e-5f);
    EXPECT_NEAR(up.y, want.y, 1e-5f);
    EXPECT_NEAR(up.z, want.z, 1e-5f);
}

TEST(DvPodVisuals, CableRotationAlongAndAgainstUp) {
    const f32 a[3] = {0.0f, 0.0f, 0.0f};
    const f32 up[3] = {0.0f, 2.0f, 0.0f};
    const f32 down[3] = {0.0f, -3.0f, 0.0f};
    LocalTransform l;
    // A span already along +Y needs no turn, so the rotation stays identity and the length 2
    // becomes scale.y.
    dv_cable_transform(a, up, 0.02f, &l);
    EXPECT_EQ(l.rotation.w, 1.0f);
    EXPECT_EQ(l.scale.y, 2.0f);
    // A span exactly against +Y has no single shortest turn, yet the result must still map +Y to
    // -Y.
    dv_cable_transform(a, down, 0.02f, &l);
    const v3 turned = quat_rotate(l.rotation, v3{0.0f, 1.0f, 0.0f});
    EXPECT_NEAR(turned.y, -1.0f, 1e-6f);
    EXPECT_EQ(l.scale.y, 3.0f);
    dv_cable_transform(a, a, 0.02f, &l);  // no length: no rotation, nothing invalid
    EXPECT_EQ(l.rotation.w, 1.0f);
    EXPECT_EQ(l.scale.y, 0.0f);
}

TEST(DvPodVisuals, WreckedEnginesFlyWithTheirWreckPartsCablesAndArcsHide) {
    // Rival 3 with crash_left 1.5 is wrecked; at 0.2 damage nothing shakes, so the placed engine
    // follows its wreck part alone.
    DvPod pod = pod_at(0.2f, 3, 1.0f);  // below the shake: the engine turns with its wreck part only
    pod.crash_left = 1.5f;
    DvWreckPart* wp = &pod.wreck[1];
    // The right engine (kind 2) uses wreck[1]; it moves from x = 10 to x = 20 during the step.
    wp->previous[0] = 10.0f, wp->position[0] = 20.0f;
    wp->previous_rotation[3] = 1.0f;
    wp->rotation[1] = 1.0f;  // half a turn about +Y
    const DvCarPose pose = pose_at(100.0f, 0.0f, 0.0f);
    DvPodPart engine = {};
    engine.kind = 2;
    engine.local_rotation[3] = 1.0f;
    engine.local_scale[0] = engine.local_scale[1] = engine.local_scale[2] = 2.0f;
    WorldTransform t;
    // With blend 0.5 the engine sits halfway, at x = 15, ignoring the pose's x of 100. Halfway
    // between identity and a half turn about Y is a quarter turn, whose y component is sin(π/4) ≈
    // 0.7071.
    EXPECT_TRUE(dv_pod_part_place(&engine, &pose, &pod, 0.5f, &t));
    EXPECT_FLOAT_EQ(t.position.x, 15.0f);
    EXPECT_NEAR(t.rotation.y, 0.70710677f, 1e-6f);
    EXPECT_EQ(t.scale.x, 2.0f);
    DvPodPart cockpit = {};
    cockpit.kind = 0;
    cockpit.local_rotation[3] = 1.0f;
    EXPECT_TRUE(dv_pod_part_place(&cockpit, &pose, &pod, 0.5f, &t));
    // The cockpit stays with the pose even while wrecked; with bank 0 the lean term adds nothing
    // and x stays at 100.
    EXPECT_NEAR(t.position.x, 100.0f - 0.8f * pod.bank, 1e-4f);
    DvPodPart cable = {};
    cable.kind = 4;
    // Cables and every arc are hidden while crash_left is above zero.
    EXPECT_FALSE(dv_pod_part_place(&cable, &pose, &pod, 0.5f, &t));
    for (u32 arc = 0; arc < 5; ++arc) {
        // Each segment joins point 3 to point 4 of its arc, since the next field is the arc index.
        const DvArcSegment seg = {0, 3, arc};
        EXPECT_FALSE(dv_arc_segment_place(&seg, &pose, &pod, &t)) << arc;
    }
    pod.crash_left = 0.0f;
    EXPECT_TRUE(dv_pod_part_place(&cable, &pose, &pod, 0.5f, &t));
    const DvArcSegment seg = {0, 3, 0};
    EXPECT_TRUE(dv_arc_segment_place(&seg, &pose, &pod, &t));
}

TEST(DvPodVisuals, TheBlinkRule) {
    struct Case {
        b32 benched, ghost;
        f32 age, protection;
        b32 hidden;
    };
    const Case cases[] = {
        {0, 0, 1.0f, 0.0f, 0},    {0, 0, 1.0f, 0.1f, 0},    {0, 0, 1.0f, 0.13f, 1},  // floor(8 p): 0 shown, 1 hidden
        {0, 0, 1.0f, 0.26f, 0},   {0, 0, 1.0f, 0.38f, 1},   {1, 0, 1.0f, 0.0f, 1},   // benched: hidden
        {1, 1, 0.05f, 0.0f, 1},   {1, 1, 0.13f, 0.0f, 0},   {1, 1, 0.63f, 0.0f, 1},  // live ghost: every fifth eighth
        {1, 1, 0.5f, 0.0f, 0},
    };
    // For protection the pod is hidden when floor(8 p) is odd: 0.1 → 0, 0.13 → 1, 0.26 → 2, 0.38 →
    // 3. For a live ghost, floor(8 × age) is 0, 1, 5 and 4 for the four ages, and the hidden ones
    // are multiples of 5.
    for (const Case& c : cases) {
        DvPod pod = {};
        pod.benched = c.benched, pod.ghost_live = c.ghost, pod.age = c.age, pod.protection = c.protection;
        EXPECT_EQ(dv_pod_blinked_out(&pod) != 0, c.hidden != 0) << c.benched << c.ghost << " " << c.age << " " << c.protection;
    }
}

// ---- Arcs ----

TEST(DvPodVisuals, ArcsRunBetweenTheEnginesAndFromThemToTheCockpit) {
    DvPod pod = pod_at(0.0f, 4, 0.77f);
    f32 e0[3], e1[3], p[3];
    dv_pod_engine_offset(&pod, 0, e0);
    dv_pod_engine_offset(&pod, 1, e1);
    // The core (arc 0) has no radius at its ends: it starts and ends on the engines.
    dv_arc_point(&pod, 0, 0, p);
    for (u32 k = 0; k < 3; ++k) EXPECT_NEAR(p[k], e0[k], 1e-5f) << k;
    dv_arc_point(&pod, 32, 0, p);
    for (u32 k = 0; k < 3; ++k) EXPECT_NEAR(p[k], e1[k], 1e-5f) << k;
    // The sparks run from an engine to (0, -0.1, -2.9) and jitter only in between.
    for (u32 arc : {3u, 4u}) {
        const f32* e = arc == 3 ? e0 : e1;
        // The sparks use points 0 to 12; arc 3 starts at engine 0 and arc 4 at engine 1.
        dv_arc_point(&pod, 0, arc, p);
        for (u32 k = 0; k < 3; ++k) EXPECT_NEAR(p[k], e[k], 1e-5f) << arc << " " << k;
        dv_arc_point(&pod, 12, arc, p);
        EXPECT_NEAR(p[0], 0.0f, 1e-5f);
        EXPECT_NEAR(p[1], -0.1f, 1e-5f);
        EXPECT_NEAR(p[2], -2.9f, 1e-5f);
        f32 q[3];
        // Two calls with the same inputs must give bit-identical points, because the jitter
        // depends only on pod, point and arc.
        dv_arc_point(&pod, 6, arc, p);
        dv_arc_point(&pod, 6, arc, q);
        for (u32 k = 0; k < 3; ++k) EXPECT_EQ(p[k], q[k]);  // no state: the same point twice
    }
    // The helices (arcs 1 and 2) stand off the core by their radius at mid-span.
    for (u32 arc : {1u, 2u}) {
        f32 core[3];
        dv_arc_point(&pod, 16, 0, core);
        dv_arc_point(&pod, 16, arc, p);
        const f32 d = sqrtf((p[0] - core[0]) * (p[0] - core[0]) + (p[1] - core[1]) * (p[1] - core[1]) +
                            (p[2] - core[2]) * (p[2] - core[2]));
        // The bounds allow the 0.35 m radius to vary by ±12% plus a jitter of up to 0.03 × 1.12:
        // from 0.2744 to 0.4256 m.
        EXPECT_GT(d, 0.35f * 0.88f - 0.03f * 1.12f) << arc;
        EXPECT_LT(d, 0.35f * 1.12f + 0.03f * 1.12f) << arc;
    }
}

TEST(DvPodVisuals, StallShrinksTheMainArcsToAFifthAndTheShieldHidesOnlyTheSparks) {
    for (b32 boost : {0, 1}) {
        DvPod pod = pod_at(0.0f, 2, 1.3f);
        pod.boosting = boost;
        for (u32 arc = 0; arc < 3; ++arc) {
            // Points 0, 7, 14, 21 and 28 sample the arcs; at every one, full stall multiplies the
            // thickness by exactly 0.2, whether boosting or not.
            for (u32 m = 0; m < 32; m += 7) {
                pod.stall = 0.0f;
                const f32 normal = dv_arc_thickness(&pod, m, arc);
                pod.stall = 1.0f;
                EXPECT_NEAR(dv_arc_thickness(&pod, m, arc), normal * 0.2f, 1e-6f) << boost << arc << m;
            }
        }
    }
    DvPod pod = pod_at(0.0f, 2, 1.3f);
    pod.boosting = 1;
    const f32 main = dv_arc_thickness(&pod, 5, 1);
    EXPECT_GT(dv_arc_thickness(&pod, 5, 3), 0.0f);
    // The shield hides both spark arcs but leaves the main arcs unchanged.
    pod.shield = 1;
    EXPECT_EQ(dv_arc_thickness(&pod, 5, 3), 0.0f);
    EXPECT_EQ(dv_arc_thickness(&pod, 5, 4), 0.0f);
    EXPECT_EQ(dv_arc_thickness(&pod, 5, 1), main);
    EXPECT_GT(dv_arc_thickness(&pod, 5, 0), 0.0f);
    // Without boost the sparks flicker: over a second some ninths show and some do not.
    pod.shield = 0;
    pod.boosting = 0;
    u32 shown = 0;
    for (u32 k = 0; k < 9; ++k) {
        // One sample lands in each ninth of a second; the extra 0.01 keeps each sample off the
        // boundary between ninths.
        pod.age = 2.0f + (f32)k / 9.0f + 0.01f;
        shown += dv_arc_thickness(&pod, 5, 3) > 0.0f;
    }
    EXPECT_GT(shown, 0u);
    EXPECT_LT(shown, 9u);
}

TEST(DvPodVisuals, ASegmentSpansTwoArcPointsInTheWorld) {
    DvPod pod = pod_at(0.0f, 1, 0.4f);
    DvCarPose pose = pose_at(3.0f, 1.0f, -2.0f);
    // A yaw quaternion takes half the angle: 0.5 × (π/2) about Y, giving a quarter turn.
    pose.rotation[1] = sinf(0.5f * kVisualsPi * 0.5f), pose.rotation[3] = cosf(0.5f * kVisualsPi * 0.5f);  // 90 degrees yaw
    // The segment spans points 9 and 10 of arc 2.
    const DvArcSegment seg = {0, 9, 2};
    WorldTransform t;
    ASSERT_TRUE(dv_arc_segment_place(&seg, &pose, &pod, &t));
    f32 p[3], q[3];
    dv_arc_point(&pod, 9, 2, p);
    dv_arc_point(&pod, 10, 2, q);
    const quat r = {pose.rotation[0], pose.rotation[1], pose.rotation[2], pose.rotation[3]};
    // The expected ends are the local arc points rotated by the pose and moved to its position.
    const v3 wp = v3_add(v3{3.0f, 1.0f, -2.0f}, quat_rotate(r, v3{p[0], p[1], p[2]}));
    const v3 wq = v3_add(v3{3.0f, 1.0f, -2.0f}, quat_rotate(r, v3{q[0], q[1], q[2]}));
    const v3 mid = v3_scale(v3_add(wp, wq), 0.5f);
    EXPECT_NEAR(t.position.x, mid.x, 1e-5f);
    EXPECT_NEAR(t.position.z, mid.z, 1e-5f);
    EXPECT_NEAR(t.scale.y, v3_length(v3_sub(wq, wp)), 1e-5f);
    // Rotating (0, length, 0) by the placed rotation must give back the world span vector, so both
    // the direction and the length are right.
    const v3 dir = quat_rotate(t.rotation, v3{0.0f, t.scale.y, 0.0f});
    EXPECT_NEAR(dir.x, wq.x - wp.x, 1e-5f);
    EXPECT_NEAR(dir.y, wq.y - wp.y, 1e-5f);
    EXPECT_NEAR(dir.z, wq.z - wp.z, 1e-5f);
    EXPECT_EQ(t.scale.x, dv_arc_thickness(&pod, 9, 2));
}

// ---- Engine looks ----

TEST(DvPodVisuals, EngineLooksAndTheDefaultEngineWhenAModelFailed) {
    struct Case {
        u32 id;
        b32 ready;
        u32 slot;
        f32 scale, yaw;
    };
    // Each case maps a model id and its ready flag to a slot, scale and yaw. An id not ready, or
    // unknown like 40, falls back to the slot 0 look (scale 2.0, yaw -π/2).
    const Case cases[] = {
        {0, 1, 0, 2.0f, -kVisualsPi / 2}, {1, 1, 3, 2.4f, kVisualsPi / 2},  {2, 1, 2, 1.6f, -kVisualsPi / 2}, {3, 1, 1, 2.4f, -kVisualsPi / 2},
        {4, 1, 4, 2.3f, kVisualsPi / 2},  {5, 1, 5, 2.0f, 0.0f},     {7, 1, 7, 2.2f, 1.5708f},  {12, 1, 12, 3.3f, 1.5708f},
        {10, 1, 10, 3.2f, 0.0f},   {10, 0, 0, 2.0f, -kVisualsPi / 2}, {3, 0, 0, 2.0f, -kVisualsPi / 2}, {40, 1, 0, 2.0f, -kVisualsPi / 2},
    };
    for (const Case& c : cases) {
        const DvEngineLook l = dv_engine_look(c.id, c.ready);
        EXPECT_EQ(l.slot, c.slot) << c.id;
        EXPECT_FLOAT_EQ(l.scale, c.scale) << c.id;
        EXPECT_NEAR(l.yaw, c.yaw, 1e-6f) << c.id;
    }
    DvPod pod = {};
    // Slots 1 to 7 use these fixed engine models; slot 0 uses the pod's own engine_left and
    // engine_right.
    const u32 left[8] = {0, 12, 10, 11, 8, 9, 5, 10}, right[8] = {0, 12, 3, 11, 8, 4, 12, 11};
    pod.engine_left = 6, pod.engine_right = 2;
    for (u32 slot = 0; slot < 8; ++slot) {
        pod.rival = slot;
        EXPECT_EQ(dv_pod_engine_model(&pod, 0), slot == 0 ? 6u : left[slot]) << slot;
        EXPECT_EQ(dv_pod_engine_model(&pod, 1), slot == 0 ? 2u : right[slot]) << slot;
    }
}

// ---- Pilot ----

struct DvPilotRigTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    void SetUp() override {
        gpu_test_main_lane();
        // An 8 MB arena holds each test's model blob and rig data, and it is dropped in TearDown.
        arena = arena_create(KX_MB(8), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override { arena_destroy(arena); }
    // A from/to pair builds a variant of the test model; the tests use it to take one joint name
    // out (RightHand, Hips).
    const ModelBlobAsset* model(const char* from = nullptr, const char* to = nullptr) {
        u32 size = 0;
        return (const ModelBlobAsset*)dv_pilot_model_blob(&alloc, &size, from, to);
    }
};

TEST_F(DvPilotRigTest, TheRigFindsItsJointsAndChainsAndScalesByTheHips) {
    const ModelBlobAsset* m = model();
    DvPilotRig rig;
    dv_pilot_rig_build(&rig, m, &alloc);
    EXPECT_TRUE(rig.ready);
    // The fixture's skeleton has 15 joints: hips, spine and head first, then a chain of three
    // joints for each arm and leg, the last leg ending at joint 14.
    EXPECT_EQ(rig.hips, 0);
    EXPECT_EQ(rig.spine, 1);
    EXPECT_EQ(rig.head, 2);
    for (u32 s = 0; s < 2; ++s) {
        ASSERT_NE(rig.arms[s], nullptr);
        ASSERT_NE(rig.legs[s], nullptr);
        EXPECT_EQ(rig.arms[s]->count, 3u);
        EXPECT_EQ(rig.legs[s]->count, 3u);
    }
    EXPECT_EQ(rig.arms[0]->joints[0], 3u);
    EXPECT_EQ(rig.legs[1]->joints[2], 14u);
    // The scale comes out near 1 for this skeleton's hip height; a bigger figure would get a
    // larger scale.
    EXPECT_NEAR(rig.scale, 1.0f, 1e-5f);
}

TEST_F(DvPilotRigTest, AMissingJointIsSkippedAndNamed) {
    const ModelBlobAsset* m = model("RightHand", "RightPalm");
    DvPilotRig rig;
    {
        LogCapture log;
        dv_pilot_rig_build(&rig, m, &alloc);
        EXPECT_TRUE(log.has("ik", "ik_chain_build_named: joint name not in the model (RightArm -> RightHand)"));
    }
    EXPECT_TRUE(rig.ready);
    // Only the chain that needs the missing joint is dropped; the rig is still ready and the other
    // arm keeps its chain.
    EXPECT_EQ(rig.arms[1], nullptr);
    EXPECT_NE(rig.arms[0], nullptr);
    // The figure still poses: its left hand reaches, its right arm keeps the bind pose.
    DvPilot pilot = {};
    DvCar car = {};
    DvPod pod = {};
    pod.age = 0.5f;
    JointPose bind[15], poses[15];
    skeleton_joint_transforms(m, bind, 15);
    dv_pilot_pose_apply(&pilot, &rig, m, &car, &pod, 1.0f / 60.0f, poses, 15);
    // Joints 6 to 8 are the right arm, which must stay byte-for-byte at the bind pose, while joint
    // 3, the start of the left arm, is moved by the solver.
    for (u32 j : {6u, 7u, 8u}) EXPECT_EQ(memcmp(&poses[j], &bind[j], sizeof(JointPose)), 0) << j;
    EXPECT_NE(memcmp(&poses[3], &bind[3], sizeof(JointPose)), 0);

    // Without hips the model keeps its bind pose.
    const ModelBlobAsset* no_hips = model("Hips", "Pelvis");
    DvPilotRig plain;
    dv_pilot_rig_build(&plain, no_hips, &alloc);
    // Without hips the rig marks hips as -1 and keeps scale 1, and posing then leaves every joint
    // at bind.
    EXPECT_EQ(plain.hips, -1);
    EXPECT_EQ(plain.scale, 1.0f);
    dv_pilot_pose_apply(&pilot, &plain, no_hips, &car, &pod, 1.0f / 60.0f, poses, 15);
    EXPECT_EQ(memcmp(poses, bind, sizeof poses), 0);
}

TEST_F(DvPilotRigTest, JoltsFromSpawnDamageAndBumpsButNotWithARepair) {
    const ModelBlobAsset* m = model();
    DvPilotRig rig;
    dv_pilot_rig_build(&rig, m, &alloc);
    JointPose poses[15];
    DvCar car = {};
    const f32 dt = 1.0f / 60.0f;
    // First frame after a spawn with damage above 0.025: the seen damage is 0.
    DvPilot pilot = {};
    DvPod pod = {};
    pod.damage = 0.03f;
    dv_pilot_pose_apply(&pilot, &rig, m, &car, &pod, dt, poses, 15);
    // The jolt starts at 0.22 and decays by e^(-7 dt) within the same frame: 0.22 × e^(-7/60) ≈
    // 0.196.
    EXPECT_FLOAT_EQ(pilot.jolt, 0.22f * expf(-7.0f * dt));
    EXPECT_EQ(pilot.damage_seen, 0.03f);
    // It fades, and a bump starts it again.
    for (u32 k = 0; k < 60; ++k) dv_pilot_pose_apply(&pilot, &rig, m, &car, &pod, dt, poses, 15);
    EXPECT_LT(pilot.jolt, 0.22f * expf(-7.0f * 0.9f));
    pod.bump_serial = 3;
    dv_pilot_pose_apply(&pilot, &rig, m, &car, &pod, dt, poses, 15);
    EXPECT_FLOAT_EQ(pilot.jolt, 0.22f * expf(-7.0f * dt));
    // A bump and a repair in one frame: the repair wins.
    pod.damage = 0.5f;
    // Raising the damage to 0.5 sets a new damage_seen, so the drop to 0.1 in the next frame reads
    // as a repair.
    dv_pilot_pose_apply(&pilot, &rig, m, &car, &pod, dt, poses, 15);
    pod.bump_serial = 4;
    pod.damage = 0.1f;
    dv_pilot_pose_apply(&pilot, &rig, m, &car, &pod, dt, poses, 15);
    // The repair clears the jolt, while the new bump is still recorded as seen so that it does not
    // fire later.
    EXPECT_EQ(pilot.jolt, 0.0f);
    EXPECT_EQ(pilot.bump_seen, 4u);
    // Paused (dt 0): the state holds.
    pod.bump_serial = 5;
    dv_pilot_pose_apply(&pilot, &rig, m, &car, &pod, dt, poses, 15);
    const DvPilot held = pilot;
    car.yaw_input = 1.0f;
    // A zero step with new steering input must leave lean, crouch and jolt exactly as they were.
    dv_pilot_pose_apply(&pilot, &rig, m, &car, &pod, 0.0f, poses, 15);
    EXPECT_EQ(pilot.lean, held.lean);
    EXPECT_EQ(pilot.crouch, held.crouch);
    EXPECT_EQ(pilot.jolt, held.jolt);
}

TEST_F(DvPilotRigTest, BoostMovesTheHandsForwardAndUpAndCrouchesTheBody) {
    const ModelBlobAsset* m = model();
    DvPilotRig rig;
    dv_pilot_rig_build(&rig, m, &alloc);
    // Hand offsets are multiplied by the rig scale, so the boost shifts checked below are 1.3
    // times the base values.
    rig.scale = 1.3f;  // a bigger figure reaches further
    DvPilot pilot = {};
    pilot.lean = 0.2f;
    DvCar car = {};
    car.throttle = 0.6f;
    DvPod pod = {};
    pod.age = 1.7f;
    const v3 hips = {0.0f, 0.96f, 0.0f};
    for (u32 side = 0; side < 2; ++side) {
        pod.boosting = 0;
        pod.turbo = 0.0f;
        const v3 calm = dv_pilot_hand_target(&pilot, &car, &pod, side, hips, rig.scale);
        pod.turbo = 1.0f;  // turbo left counts as boosting
        const v3 boost = dv_pilot_hand_target(&pilot, &car, &pod, side, hips, rig.scale);
        EXPECT_NEAR(boost.x - calm.x, 0.0f, 1e-6f);
        // The boost lifts each hand by 0.0245 × 1.3 = 0.03185 m and moves it forward by 0.07 × 1.3
        // = 0.091 m, without any sideways shift.
        EXPECT_NEAR(boost.y - calm.y, 0.0245f * 1.3f, 1e-5f);
        EXPECT_NEAR(boost.z - calm.z, 0.07f * 1.3f, 1e-5f);
    }
    // The crouch eases toward 0.08 throttle + 0.24 with boost, + 0.1 without.
    JointPose poses[15];
    car.throttle = 0.0f;
    for (b32 boosting : {0, 1}) {
        DvPilot p = {};
        pod.turbo = 0.0f;
        pod.boosting = boosting;
        // 600 frames at 1/60 s give 10 s, long enough for the eased crouch to settle; with
        // throttle at 0 only the boost term is left.
        for (u32 k = 0; k < 600; ++k) dv_pilot_pose_apply(&p, &rig, m, &car, &pod, 1.0f / 60.0f, poses, 15);
        EXPECT_NEAR(p.crouch, boosting ? 0.24f : 0.1f, 1e-4f) << boosting;
    }
    // The left hand ends near its target: the chain is solved toward it.
    rig.scale = 1.0f;
    DvPilot p = {};
    pod.boosting = 1;
    dv_pilot_pose_apply(&p, &rig, m, &car, &pod, 1.0f / 60.0f, poses, 15);
    JointPose h, hand;
    // Joint 0 is the hips and joint 5 the end of the left arm chain (joints 3 to 5); both are
    // taken in model space after posing.
    ik_joint_model_transform(&h, poses, m, 0);
    ik_joint_model_transform(&hand, poses, m, 5);
    const v3 target = dv_pilot_hand_target(&p, &car, &pod, 0, h.translation, rig.scale);
    // The hand must end within 5 cm of the target computed from the posed hips.
    EXPECT_LT(v3_length(v3_sub(hand.translation, target)), 0.05f);
}
