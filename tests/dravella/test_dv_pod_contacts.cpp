// Pod contacts: the damage rule, the hull circles and overlap boxes, one pair's push, bounce and
// damage, and the tangle clock that ghosts jammed pods apart.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "dravella/dv_car_contacts.h"
#include "gpu/gpu_test_support.h"
#include "test_support.h"

namespace {

const f32 kContactsStep = 1.0f / 120.0f;

struct ContactPod {
    DvCar car = {};
    DvPod pod = {};
    DvCarEvents events = {};
};

// A fresh pod of `slot` at (x, y, z) heading `yaw`, both engines whole.
ContactPod make_contact_pod(u32 slot, f32 x, f32 y, f32 z, f32 yaw = 0.0f) {
    ContactPod p;
    p.pod.rival = slot;
    p.pod.left_health = p.pod.right_health = 1.0f;
    p.pod.yaw = yaw;
    p.car.position[0] = x, p.car.position[1] = y, p.car.position[2] = z;
    p.car.forward[0] = sinf(yaw), p.car.forward[2] = cosf(yaw);
    p.car.rotation[1] = sinf(0.5f * yaw), p.car.rotation[3] = cosf(0.5f * yaw);
    return p;
}

struct DvPodContacts : ::testing::Test {
    void SetUp() override { gpu_test_main_lane(); }
};

TEST_F(DvPodContacts, ContactDamageFollowsTheClosingSpeedAndSparesCoolingWreckedAndProtectedPods) {
    struct Case {
        const char* name;
        f32 side, speed;
        f32 cooldown, crash_left, protection;
        f32 damage, left, right, strength;
        u32 impacts;
    } cases[] = {
        {"left at 17 m/s: the minimum", 1, 17, 0, 0, 0, 0.02f, 0.98f, 1, 17.0f / 60.0f, 1},
        {"right at 100 m/s: the maximum", -1, 100, 0, 0, 0, 0.18f, 1, 0.82f, 1, 1},
        {"88 m/s reaches the maximum", 1, 88, 0, 0, 0, 0.18f, 0.82f, 1, 88.0f / 60.0f > 1 ? 1 : 88.0f / 60.0f, 1},
        {"56 m/s: (56 - 16) x 0.0025", 1, 56, 0, 0, 0, 0.1f, 0.9f, 1, 56.0f / 60.0f, 1},
        {"side 0 counts as the right", 0, 40, 0, 0, 0, 0.06f, 1, 0.94f, 40.0f / 60.0f, 1},
        {"exactly 16 m/s: nothing", 1, 16, 0, 0, 0, 0, 1, 1, 0, 0},
        {"15.9 m/s: nothing", 1, 15.9f, 0, 0, 0, 0, 1, 1, 0, 0},
        {"protected: nothing", 1, 100, 0, 0, 0.1f, 0, 1, 1, 0, 0},
        {"cooling down: nothing", 1, 100, 0.01f, 0, 0, 0, 1, 1, 0, 0},
        {"wrecked: nothing", 1, 100, 0, 1, 0, 0, 1, 1, 0, 0},
    };
    const f32 point[3] = {1, 2, 3};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ContactPod p = make_contact_pod(0, 0, 0, 0);
        p.pod.collision_cooldown = k.cooldown;
        p.pod.crash_left = k.crash_left;
        p.pod.protection = k.protection;
        dv_pod_contact_damage(&p.pod, &p.events, point, k.side, k.speed);
        EXPECT_NEAR(p.pod.damage, k.damage, 1e-6f);
        EXPECT_NEAR(p.pod.damage_contact, k.damage, 1e-6f);
        EXPECT_NEAR(p.pod.left_health, k.left, 1e-6f);
        EXPECT_NEAR(p.pod.right_health, k.right, 1e-6f);
        EXPECT_EQ(p.events.impact_count, k.impacts);
        EXPECT_NEAR(p.events.impact_strength, k.strength, 1e-6f);
        if (k.impacts) {
            EXPECT_FLOAT_EQ(p.pod.collision_cooldown, 0.8f);
            EXPECT_FLOAT_EQ(p.events.impact_point[2], 3.0f);
        } else {
            EXPECT_FLOAT_EQ(p.pod.collision_cooldown, k.cooldown);
        }
    }
}

TEST_F(DvPodContacts, DamageClampsTheHullAtOneAndTheEngineAtZero) {
    ContactPod p = make_contact_pod(0, 0, 0, 0);
    p.pod.damage = 0.95f;
    p.pod.left_health = 0.1f;
    const f32 point[3] = {};
    dv_pod_contact_damage(&p.pod, &p.events, point, 1, 100);
    EXPECT_FLOAT_EQ(p.pod.damage, 1.0f);
    EXPECT_FLOAT_EQ(p.pod.left_health, 0.0f);
    EXPECT_NEAR(p.pod.damage_contact, 0.18f, 1e-6f);
}

TEST_F(DvPodContacts, PenetrationNeedsTheHullsWithinReach) {
    // Side by side (slots 0, W = 2.35): the left engines of a face the right engines of b.
    struct Case {
        const char* name;
        f32 bx, by, bz;
        bool touches;
    } cases[] = {
        {"engine circles 2.3 m apart only touch", 7.0f, 0, 0, false},
        {"engine circles 2.28 m apart overlap", 6.98f, 0, 0, true},
        {"1.99 m apart in height still touch", 6.5f, 1.99f, 0, true},
        {"2.01 m apart in height never touch", 6.5f, 2.01f, 0, false},
        {"12.01 m apart never touch", 12.01f, 0, 0, false},
        {"on top of each other", 0, 0, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ContactPod a = make_contact_pod(0, 0, 0, 0), b = make_contact_pod(3, k.bx, k.by, k.bz);
        f32 n[3], point[3];
        const f32 d = dv_pod_penetration(&a.car, &a.pod, &b.car, &b.pod, n, point);
        EXPECT_EQ(d > 0.0f, k.touches) << d;
    }
    // 0.5 m of engine overlap: the normal points from a to b, the point lies between the engines.
    ContactPod a = make_contact_pod(0, 0, 0, 0), b = make_contact_pod(0, 6.5f, 0.4f, 0);
    f32 n[3], point[3];
    EXPECT_NEAR(dv_pod_penetration(&a.car, &a.pod, &b.car, &b.pod, n, point), 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ(n[0], 1.0f);
    EXPECT_FLOAT_EQ(n[2], 0.0f);
    EXPECT_NEAR(point[0], 3.25f, 1e-5f);
    EXPECT_NEAR(point[1], 0.2f, 1e-6f);
    EXPECT_NEAR(point[2], 3.2f, 1e-5f);  // the first engine circle in point order wins the tie
    // A wider slot (2: W = 2.65) reaches farther.
    ContactPod c = make_contact_pod(2, 7.2f, 0, 0);
    EXPECT_NEAR(dv_pod_penetration(&a.car, &a.pod, &c.car, &c.pod, n, point), 0.1f, 1e-5f);
}

TEST_F(DvPodContacts, OverlapBoxesFollowEachPodsHeading) {
    ContactPod a = make_contact_pod(0, 0, 0, 0);
    struct Case {
        const char* name;
        f32 x, z, yaw;
        bool overlap;
    } cases[] = {
        {"nose to tail, 7.9 m: b's nose circle is not in a's box", 0, -7.9f, 0, false},
        {"b's nose 1 m inside a's tail", 0, -5.7f, 0, true},
        {"8 m apart never overlap", 0, -8.0f, 0, false},
        {"side by side 4.7 m: engines outside both boxes", 4.7f, 0, 0, false},
        {"side by side 4.5 m: b's right engine inside a's box", 4.5f, 0, 0, true},
        {"b crosswise ahead: its right engine reaches into a's box", 0, 5.2f, 1.5707964f, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ContactPod b = make_contact_pod(1, k.x, 0, k.z, k.yaw);
        EXPECT_EQ(dv_pod_overlap(&a.car, &a.pod, &b.car, &b.pod), k.overlap);
        EXPECT_EQ(dv_pod_overlap(&b.car, &b.pod, &a.car, &a.pod), k.overlap);
    }
}

TEST_F(DvPodContacts, AnApproachingPairIsPushedApartBouncedAndDamaged) {
    // a (slot 0, mass 1) drives left into b (slot 1, mass 1.25) at 40 m/s; 0.5 m of overlap.
    ContactPod a = make_contact_pod(0, 0, 0, 0), b = make_contact_pod(1, 6.65f, 0, 0);
    a.car.velocity[0] = 40.0f;
    a.car.velocity[2] = 10.0f;
    const f32 d = dv_pod_pair_contact(&a.car, &a.pod, &a.events, &b.car, &b.pod, &b.events);
    EXPECT_NEAR(d, 0.5f, 1e-5f);
    // corr = 0.495 x 0.85, shared 1.25 : 1 by the inverse masses.
    const f32 w = 1.0f + 0.8f, corr = (0.5f - 0.005f) * 0.85f;
    EXPECT_NEAR(a.car.position[0], -corr / w, 1e-5f);
    EXPECT_NEAR(b.car.position[0], 6.65f + corr / (1.25f * w), 1e-5f);
    // v_n = -40: J = 1.18 x 40 / w; the 10 m/s of sideways slip meets a friction impulse 0.08 x 10 / w.
    const f32 j = 1.18f * 40.0f / w, t = 0.08f * 10.0f / w;
    EXPECT_NEAR(a.car.velocity[0], 40.0f - j, 1e-4f);
    EXPECT_NEAR(b.car.velocity[0], j / 1.25f, 1e-4f);
    EXPECT_NEAR(a.car.velocity[2], 10.0f - t, 1e-4f);
    EXPECT_NEAR(b.car.velocity[2], t / 1.25f, 1e-4f);
    EXPECT_NEAR(a.car.speed, sqrtf(a.car.velocity[0] * a.car.velocity[0] + a.car.velocity[2] * a.car.velocity[2]), 1e-4f);
    // Bump counted both ways; 24 m/s of closing speed: 0.02 each, left engine of a, right of b.
    EXPECT_EQ(a.pod.bump_serial, 1u);
    EXPECT_EQ(b.pod.bump_serial, 1u);
    EXPECT_EQ(a.pod.bump_rival, 1u);
    EXPECT_EQ(b.pod.bump_rival, 0u);
    EXPECT_NEAR(a.pod.damage, 0.02f, 1e-6f);
    EXPECT_NEAR(a.pod.left_health, 0.98f, 1e-6f);
    EXPECT_NEAR(b.pod.right_health, 0.98f, 1e-6f);
    EXPECT_NEAR(a.pod.damage_pods, 0.02f, 1e-6f);
    EXPECT_NEAR(b.pod.damage_pods, 0.02f, 1e-6f);
    EXPECT_EQ(a.events.impact_count, 1u);
}

TEST_F(DvPodContacts, SeparatingSlowProtectedAndWreckingPairs) {
    // Separating: pushed apart only.
    ContactPod a = make_contact_pod(0, 0, 0, 0), b = make_contact_pod(0, 6.5f, 0, 0);
    a.car.velocity[0] = -5.0f;
    b.car.velocity[0] = 5.0f;
    EXPECT_GT(dv_pod_pair_contact(&a.car, &a.pod, &a.events, &b.car, &b.pod, &b.events), 0.4f);
    EXPECT_LT(a.car.position[0], 0.0f);
    EXPECT_FLOAT_EQ(a.car.velocity[0], -5.0f);
    EXPECT_FLOAT_EQ(b.car.velocity[0], 5.0f);
    EXPECT_EQ(a.pod.bump_serial + b.pod.bump_serial + a.events.impact_count + b.events.impact_count, 0u);

    // Approaching at 3 m/s: bounce, but no bump (needs more than 3) and no damage.
    a = make_contact_pod(0, 0, 0, 0), b = make_contact_pod(0, 6.5f, 0, 0);
    a.car.velocity[0] = 3.0f;
    dv_pod_pair_contact(&a.car, &a.pod, &a.events, &b.car, &b.pod, &b.events);
    EXPECT_LT(a.car.velocity[0], 3.0f);
    EXPECT_EQ(a.pod.bump_serial, 0u);
    EXPECT_EQ(a.pod.damage, 0.0f);

    // A protected pod (just respawned) passes through: nothing moves.
    for (int which = 0; which < 4; ++which) {
        a = make_contact_pod(0, 0, 0, 0), b = make_contact_pod(0, 6.5f, 0, 0);
        a.car.velocity[0] = 40.0f;
        if (which == 0) b.pod.protection = 2.0f;
        if (which == 1) a.car.held = 1;
        if (which == 2) b.pod.crash_left = 1.0f;
        if (which == 3) a.pod.protection = 0.01f;
        EXPECT_EQ(dv_pod_pair_contact(&a.car, &a.pod, &a.events, &b.car, &b.pod, &b.events), 0.0f) << which;
        EXPECT_EQ(a.car.position[0], 0.0f);
        EXPECT_EQ(a.car.velocity[0], 40.0f);
    }

    // A hull at 0.99 that takes the last blow wrecks, flung from the contact point.
    a = make_contact_pod(0, 0, 0, 0), b = make_contact_pod(0, 6.5f, 0, 0);
    a.pod.damage = 0.99f;
    a.car.velocity[0] = 60.0f;
    dv_pod_pair_contact(&a.car, &a.pod, &a.events, &b.car, &b.pod, &b.events);
    EXPECT_GT(a.pod.crash_left, 0.0f);
    EXPECT_EQ(a.car.wrecked, 1u);
    EXPECT_EQ(b.pod.crash_left, 0.0f);
}

TEST_F(DvPodContacts, PodsPushingForPointEightSecondsGhostAndTheGhostEndsSoonAfterTheyClear) {
    LogCapture log;
    ContactPod a = make_contact_pod(2, 0, 0, 0), b = make_contact_pod(5, 6.0f, 0, 0);
    u32 steps = 0;
    // Both keep driving into each other: every step the throttle pushes them back together.
    while (a.pod.ghost[5] == 0.0f && steps < 200) {
        a.car.throttle = b.car.throttle = 1.0f;
        a.car.velocity[0] = 8.0f, b.car.velocity[0] = -8.0f;
        a.car.position[0] = 0.0f, b.car.position[0] = 6.0f;
        const f32 d = dv_pod_pair_contact(&a.car, &a.pod, &a.events, &b.car, &b.pod, &b.events);
        dv_pod_untangle(&a.car, &a.pod, &b.car, &b.pod, 5, d, kContactsStep);
        ++steps;
    }
    EXPECT_EQ(steps, 96u);  // 0.8 s
    EXPECT_FLOAT_EQ(a.pod.ghost[5], 2.5f);
    EXPECT_EQ(a.pod.tangle[5], 0.0f);
    EXPECT_TRUE(log.has("dravella", "pods 2 and 5 tangled: ghosting them apart"));

    // Ghosted and still touching: slid apart along a's side axis, 2.5 m/s each.
    a.car.position[0] = 0.0f, b.car.position[0] = 6.0f;
    dv_pod_ghost_pair(&a.car, &a.pod, &b.car, &b.pod, 5, kContactsStep);
    EXPECT_NEAR(a.car.position[0], -2.5f * kContactsStep, 1e-6f);
    EXPECT_NEAR(b.car.position[0], 6.0f + 2.5f * kContactsStep, 1e-6f);
    EXPECT_NEAR(a.pod.ghost[5], 2.5f - kContactsStep, 1e-6f);

    // Clear of each other: at most 0.15 s more, and the ghost stops at 0 (the pair collides again).
    b.car.position[0] = 20.0f;
    u32 after = 0;
    while (a.pod.ghost[5] > 0.0f && after < 100) {
        dv_pod_ghost_pair(&a.car, &a.pod, &b.car, &b.pod, 5, kContactsStep);
        ++after;
    }
    EXPECT_LE(after, 20u);
    EXPECT_GE(after, 18u);
    EXPECT_EQ(a.pod.ghost[5], 0.0f);
}

TEST_F(DvPodContacts, StoppedPodsPressedTogetherNeverGhost) {
    LogCapture log;
    ContactPod a = make_contact_pod(0, 0, 0, 0), b = make_contact_pod(1, 5.0f, 0, 0);
    for (u32 i = 0; i < 600; ++i) {
        a.car.position[0] = 0.0f, b.car.position[0] = 5.0f;
        const f32 d = dv_pod_pair_contact(&a.car, &a.pod, &a.events, &b.car, &b.pod, &b.events);
        dv_pod_untangle(&a.car, &a.pod, &b.car, &b.pod, 1, d, kContactsStep);
    }
    EXPECT_EQ(a.pod.ghost[1], 0.0f);
    EXPECT_EQ(a.pod.tangle[1], 0.0f);
    EXPECT_EQ(log.count, 0u);
    // The tangle clock drains twice as fast as it fills once they stop pushing.
    a.pod.tangle[1] = 0.5f;
    dv_pod_untangle(&a.car, &a.pod, &b.car, &b.pod, 1, 1.0f, kContactsStep);
    EXPECT_NEAR(a.pod.tangle[1], 0.5f - 2 * kContactsStep, 1e-6f);
}

}  // namespace
