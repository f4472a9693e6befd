// Combat hits: every hit kind against shields, heat dumps, dodges and soft hits; the push-out's
// sphere test and contact damage; projectiles striking pods in a bare world (order, credit,
// seekers, dodges); and the grudge tracker's nemesis lock-in.
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_hits.h"
#include "engine/ecs/ecs_entity.h"
#include "gpu/gpu_test_support.h"
#include "test_support.h"

namespace {

// A car heading +z at 20 m/s, both engines at full health, boosting on half a charge with a turbo
// of 1, so each test can see whether a hit cuts speed, health, boost or turbo.
struct HitPod {
    DvCar car = {};
    DvPod pod = {};
    DvCarEvents events = {};
    HitPod() {
        car.forward[2] = 1.0f;
        car.rotation[3] = 1.0f;
        car.velocity[2] = 20.0f;
        // Both engines start at 1.0, so a hit that harms only one side shows as a drop on that
        // side alone.
        pod.left_health = pod.right_health = 1.0f;
        pod.boosting = 1;
        pod.boost_charge = 0.5f;
        pod.turbo = 1.0f;
    }
};

// Each case sets the shield and which way it faces, a source ahead or behind, a heat dump and a
// drift, then checks whether the hit lands, whether the shield is still up and how many impacts
// were raised.
TEST(DvCombatHits, KindsAgainstShieldsHeatDumpsAndDodges) {
    // SHIELD_BACK stands for a shield with shield_behind set, facing a source behind the pod.
    enum { NONE, SHIELD, SHIELD_BACK };
    struct Case {
        const char* name;
        u32 kind;
        u32 shield;
        f32 source_z;  // ahead (+) or behind (-)
        f32 heat_dump;
        b32 dodge;
        b32 lands;
        b32 shield_after;
    } cases[] = {
        {"a shield stops a cannon shot and stays up", DV_HIT_CANNON, SHIELD, 10, 0, 0, 0, 1},
        {"a front ion pulse uses the shield up", DV_HIT_ION, SHIELD, 10, 0, 0, 0, 0},
        {"a back shield lets a front laser through", DV_HIT_LASER, SHIELD_BACK, 10, 0, 0, 1, 1},
        {"a back shield takes a laser from behind", DV_HIT_LASER, SHIELD_BACK, -10, 0, 0, 0, 0},
        {"a seeker in the heat dump is refused", DV_HIT_SEEKER, NONE, 10, 0.2f, 0, 0, 0},
        {"the shield takes a seeker before the heat dump", DV_HIT_SEEKER, SHIELD, 10, 0.2f, 0, 0, 0},
        {"a seeker after the heat dump lands", DV_HIT_SEEKER, NONE, 10, 0, 0, 1, 0},
        {"a fresh hard drift dodges an ion pulse", DV_HIT_ION, NONE, 10, 0, 1, 0, 0},
        {"the cannon cannot be dodged", DV_HIT_CANNON, NONE, 10, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pod for every case, so no shield, heat dump or drift carries over from the case
        // before.
        HitPod p;
        p.pod.shield = c.shield != NONE;
        p.pod.shield_behind = c.shield == SHIELD_BACK;
        p.pod.heat_dump = c.heat_dump;
        // A dodge needs a drifting pod, a young slide of 0.1 s and a hard yaw input of -0.6; the
        // cases show that this dodges an ion pulse but not a cannon shot.
        if (c.dodge) {
            p.pod.drifting = 1;
            p.pod.slide_age = 0.1f;
            p.car.yaw_input = -0.6f;
        }
        // The source sits 3 m to the side and 10 m ahead or behind; the amount passed is 0.1.
        const f32 source[3] = {3, 0, c.source_z};
        EXPECT_EQ(dv_combat_hit_pod(&p.car, &p.pod, &p.events, source, 0.1f, c.kind), c.lands);
        EXPECT_EQ(p.pod.shield, c.shield_after);
        EXPECT_EQ(p.events.impact_count, c.lands ? 1u : 0u);
        // A refused hit leaves the damage at zero and the forward speed at its starting 20 m/s.
        if (!c.lands) {
            EXPECT_EQ(p.pod.damage, 0.0f);
            EXPECT_EQ(p.car.velocity[2], 20.0f);
        }
    }
}

TEST(DvCombatHits, EffectsOfEachKind) {
    // Source on the left (+x) and ahead.
    const f32 left[3] = {4, 0, 3};
    {
        // A source at +x stalls the left engine for 1.5 s, and a source at -x stalls the right
        // one; the pulse does no damage, raises an impact of strength 0.25 and ends the boost.
        SCOPED_TRACE("ion pulse: stall of the struck engine, light impact, no damage");
        HitPod p;
        ASSERT_TRUE(dv_combat_hit_pod(&p.car, &p.pod, &p.events, left, 0.1f, DV_HIT_ION));
        EXPECT_EQ(p.pod.ion_left, 1.5f);
        EXPECT_EQ(p.pod.ion_right, 0.0f);
        EXPECT_EQ(p.pod.damage, 0.0f);
        EXPECT_EQ(p.events.impact_strength, 0.25f);
        EXPECT_EQ(p.pod.boosting, 0);
        const f32 right[3] = {-4, 0, 3};
        ASSERT_TRUE(dv_combat_hit_pod(&p.car, &p.pod, &p.events, right, 0.1f, DV_HIT_ION));
        EXPECT_EQ(p.pod.ion_right, 1.5f);
    }
    {
        // Both kinds land with an amount of zero: dust lasts 3 s, and freeze lasts 2.2 s and
        // clears the turbo; the second impact sets the strength to 0.6.
        SCOPED_TRACE("dust and freeze");
        HitPod p;
        ASSERT_TRUE(dv_combat_hit_pod(&p.car, &p.pod, &p.events, left, 0.0f, DV_HIT_DUST));
        EXPECT_EQ(p.pod.dust_time, 3.0f);
        ASSERT_TRUE(dv_combat_hit_pod(&p.car, &p.pod, &p.events, left, 0.0f, DV_HIT_FREEZE));
        EXPECT_EQ(p.pod.freeze_time, 2.2f);
        EXPECT_EQ(p.pod.turbo, 0.0f);
        EXPECT_EQ(p.events.impact_count, 2u);
        EXPECT_EQ(p.events.impact_strength, 0.6f);
    }
    // keep is the share of forward speed the pod keeps, push the speed added away from the source,
    // and engine_share the part of the amount taken from the struck engine's health.
    struct Case {
        u32 kind;
        f32 keep, push, engine_share;
    } damage[] = {{DV_HIT_KNOCKBACK, 0.88f, 12, 1}, {DV_HIT_MINE, 0.88f, 12, 1}, {DV_HIT_LASER, 0.88f, 12, 1},
                  {DV_HIT_SEEKER, 0.68f, 12, 1},    {DV_HIT_CANNON, 0.985f, 1.6f, 0.6f}};
    // Each pod starts at 0.5 damage and takes 0.2, so damage ends at 0.7 with 0.2 counted as item
    // damage; for the cannon the left engine falls to 1 - 0.6 * 0.2 = 0.88.
    for (const Case& c : damage) {
        SCOPED_TRACE(c.kind);
        HitPod p;
        p.pod.damage = 0.5f;
        ASSERT_TRUE(dv_combat_hit_pod(&p.car, &p.pod, &p.events, left, 0.2f, c.kind));
        EXPECT_FLOAT_EQ(p.pod.damage, 0.7f);
        EXPECT_FLOAT_EQ(p.pod.damage_items, 0.2f);
        EXPECT_FLOAT_EQ(p.pod.left_health, 1.0f - c.engine_share * 0.2f);
        EXPECT_EQ(p.pod.right_health, 1.0f);
        // Pushed away from the source, horizontally: (-4, -3) / 5.
        EXPECT_NEAR(p.car.velocity[0], -c.push * 0.8f, 1e-4f);
        EXPECT_NEAR(p.car.velocity[2], 20.0f * c.keep - c.push * 0.6f, 1e-4f);
    }
}

// With soft_hits set, an amount of 0.2 lands as 0.1 for every damaging kind.
TEST(DvCombatHits, SoftHitsHalveEveryDamageAndBrokenAmountsAreRefused) {
    for (u32 kind : {DV_HIT_KNOCKBACK, DV_HIT_MINE, DV_HIT_LASER, DV_HIT_SEEKER, DV_HIT_CANNON}) {
        SCOPED_TRACE(kind);
        HitPod p;
        p.pod.soft_hits = 1;
        const f32 source[3] = {0, 0, 10};
        ASSERT_TRUE(dv_combat_hit_pod(&p.car, &p.pod, &p.events, source, 0.2f, kind));
        EXPECT_FLOAT_EQ(p.pod.damage, 0.1f);
    }
    HitPod p;
    p.pod.damage = 0.6f;
    const f32 source[3] = {0, 0, 10};
    // The capture must see exactly one log line, the one raised by the NaN amount, which is
    // refused with a false result.
    LogCapture log;
    EXPECT_FALSE(dv_combat_hit_pod(&p.car, &p.pod, &p.events, source, NAN, DV_HIT_KNOCKBACK));
    EXPECT_EQ(p.pod.damage, 0.6f) << "a broken amount must not clear the damage";
    EXPECT_EQ(log.count, 1u);
}

// From 0.95, a 0.1 mine is enough to wreck: the crash timer starts and one wreck event is raised.
TEST(DvCombatHits, EnoughDamageWrecksThePod) {
    HitPod p;
    p.pod.damage = 0.95f;
    const f32 source[3] = {0, 0, 10};
    ASSERT_TRUE(dv_combat_hit_pod(&p.car, &p.pod, &p.events, source, 0.1f, DV_HIT_MINE));
    EXPECT_GT(p.pod.crash_left, 0.0f);
    EXPECT_EQ(p.events.wreck_count, 1u);
    // An ion pulse never wrecks, whatever the damage.
    HitPod q;
    // Even at damage 1.0 the ion pulse still lands, but it starts no crash.
    q.pod.damage = 1.0f;
    ASSERT_TRUE(dv_combat_hit_pod(&q.car, &q.pod, &q.events, source, 0.1f, DV_HIT_ION));
    EXPECT_EQ(q.pod.crash_left, 0.0f);
}

// The sphere has radius 1 at the origin and the pod reaches 2.4 m below its centre, so contact
// begins 3.4 m from the centre in any direction.
TEST(DvCombatPushOut, ASphereNotACylinder) {
    const f32 centre[3] = {0, 0, 0};
    HitPod p;
    // The pod's underside (2.4 m below its centre) 2 m above the top of a 1 m sphere: untouched,
    // though straight above the centre.
    p.car.position[1] = 1.0f + 2.0f + 2.4f;
    EXPECT_FALSE(dv_combat_push_out(&p.car, &p.pod, &p.events, centre, 1.0f));
    EXPECT_EQ(p.car.position[0], 0.0f);
    EXPECT_EQ(p.car.position[2], 0.0f);
    // Just inside the joint radius: pushed out backwards along its heading.
    p.car.position[1] = 3.3f;
    ASSERT_TRUE(dv_combat_push_out(&p.car, &p.pod, &p.events, centre, 1.0f));
    EXPECT_NEAR(p.car.position[2], -sqrtf(3.4f * 3.4f - 3.3f * 3.3f), 1e-5f);
}

// The sphere lies 3 m to the +x side and the pod drives at it at 40 m/s; the pod ends 3.4 m from
// the centre at x = -0.4, its speed toward the sphere is zeroed, and only the left engine is
// harmed.
TEST(DvCombatPushOut, DrivingInHardDamagesTheStruckSide) {
    const f32 centre[3] = {3, 0, 0};  // on the pod's left
    HitPod p;
    p.car.velocity[0] = 40.0f;
    p.car.velocity[2] = 0.0f;
    ASSERT_TRUE(dv_combat_push_out(&p.car, &p.pod, &p.events, centre, 1.0f));
    EXPECT_NEAR(p.car.position[0], 3.0f - 3.4f, 1e-5f);
    EXPECT_EQ(p.car.velocity[0], 0.0f);
    EXPECT_GT(p.pod.damage, 0.0f);
    EXPECT_LT(p.pod.left_health, 1.0f);
    EXPECT_EQ(p.pod.right_health, 1.0f);
    EXPECT_EQ(p.events.impact_count, 1u);
    // A gentle touch pushes without damage.
    HitPod q;
    // At 10 m/s the pod is still pushed out, but it takes no damage and raises no impact.
    q.car.velocity[0] = 10.0f;
    ASSERT_TRUE(dv_combat_push_out(&q.car, &q.pod, &q.events, centre, 1.0f));
    EXPECT_EQ(q.pod.damage, 0.0f);
    EXPECT_EQ(q.events.impact_count, 0u);
}

// Points beside the segment measure to the line at 3 m, points past either end measure to the
// nearer end (3-4-5 triangles give 5), and a segment of zero length measures to its single point.
TEST(DvCombatSegment, Distance) {
    const f32 a[3] = {0, 0, 0}, b[3] = {10, 0, 0};
    const f32 mid[3] = {5, 3, 0}, past[3] = {13, 4, 0}, before[3] = {-3, 0, 4};
    EXPECT_FLOAT_EQ(dv_segment_distance(a, b, mid), 3.0f);
    EXPECT_FLOAT_EQ(dv_segment_distance(a, b, past), 5.0f);
    EXPECT_FLOAT_EQ(dv_segment_distance(a, b, before), 5.0f);
    EXPECT_FLOAT_EQ(dv_segment_distance(a, a, past), sqrtf(13 * 13 + 16.0f));
}

// Pods in a bare ECS world with a combat record.
struct DvCombatWorld : ::testing::Test {
    EcsWorld* w = nullptr;
    DvStandings standings = {};
    DvCombat* combat = nullptr;

    // Every standings entry starts with hit_by set to DV_MAX_PODS, the value these tests use for
    // no racer.
    void SetUp() override {
        gpu_test_main_lane();
        w = ecs_world_create_default();
        // The combat record is placed on the heap rather than the stack.
        combat = new DvCombat();
        for (u32 i = 0; i < DV_MAX_PODS; ++i) standings.entries[i].hit_by = DV_MAX_PODS;
    }
    void TearDown() override {
        delete combat;
        ecs_world_destroy(w);
    }
    // prev_position is set equal to position, so a pod that was just added has not moved since the
    // last step.
    void add(u32 slot, f32 x, f32 z) {
        const EcsEntity e = ecs_entity_new(w);
        DvCar car = {};
        car.position[0] = x;
        car.position[2] = z;
        memcpy(car.prev_position, car.position, sizeof car.position);
        car.forward[2] = 1.0f;
        car.rotation[3] = 1.0f;
        DvPod pod = {};
        pod.left_health = pod.right_health = 1.0f;
        const DvCarEvents events = {};
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvCar), &car);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvPod), &pod);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvCarEvents), &events);
        standings.entries[slot].entity = e;
        standings.entries[slot].position[0] = x;
        standings.entries[slot].position[2] = z;
    }
    DvCombatRacer racer(u32 slot) { return dv_combat_racer(w, &standings, slot); }
    // The projectile in slot i gets a life of 1; a target of DV_MAX_PODS, as used here, marks a
    // shot that homes on nobody.
    DvProjectile* shoot(u32 i, u32 kind, u32 owner, u32 target, const f32 from[3], const f32 velocity[3]) {
        DvProjectile* p = &combat->projectiles[i];
        memcpy(p->position, from, sizeof p->position);
        memcpy(p->velocity, velocity, sizeof p->velocity);
        p->life = 1.0f;
        p->kind = kind;
        p->owner = owner;
        p->target = target;
        return p;
    }
    // Events go into a ring of 64 slots, so event k is read from slot k % 64.
    u32 sound(u64 k) { return combat->events[k % 64].sound; }
};

// At 600 m/s a shot covers 600 / 120 = 5 m in one step, so all three shots fired from 5 m behind
// reach the pod in that one step; the slots are handled in order 3, 5 and 9.
TEST_F(DvCombatWorld, ThreeHitsInOneStepApplyInProjectileOrder) {
    add(0, 0, 0);
    add(1, 0, -60);
    racer(0).pod->shield = 1;
    const f32 from[3] = {0, 0, -5}, v[3] = {0, 0, 600};
    // Cannon shot (the shield shrugs it off), ion pulse (uses the shield up), laser (lands).
    shoot(3, DV_HIT_CANNON, 1, DV_MAX_PODS, from, v);
    shoot(5, DV_HIT_ION, 1, DV_MAX_PODS, from, v);
    shoot(9, DV_HIT_LASER, 1, DV_MAX_PODS, from, v);
    dv_projectiles_update(w, combat, &standings, nullptr, 1.0f / 120.0f);
    // Each shot raises one event, the two refused shots included.
    ASSERT_EQ(combat->event_count, 3u);
    EXPECT_EQ(sound(0), 46u);
    EXPECT_EQ(sound(1), 46u);
    EXPECT_EQ(sound(2), 13u);
    EXPECT_EQ(combat->events[2].racer, 0u);
    EXPECT_EQ(combat->hits, 1u);
    // The ion pulse used up the shield and counts as a counter; the cannon shot the shield
    // shrugged off does not count.
    EXPECT_EQ(combat->counters, 1u) << "a refused cannon shot is not a counter";
    EXPECT_EQ(racer(0).pod->shield, 0);
    // Only the laser lands, adding 0.16 damage; the owner is credited, and hit_serial goes to 1 so
    // that readers can tell a new hit from an old one.
    EXPECT_FLOAT_EQ(racer(0).pod->damage, 0.16f);
    EXPECT_EQ(racer(0).pod->hit_by, 1u);
    EXPECT_EQ(racer(0).pod->hit_serial, 1u);
    // All three shots are spent, refused or not.
    for (u32 i : {3u, 5u, 9u}) EXPECT_EQ(combat->projectiles[i].life, 0.0f);
}

// A laser passes through its owner, and a seeker passes any racer that is not its target.
TEST_F(DvCombatWorld, ShotsSpareTheirOwnerAndSeekersHitOnlyTheirTarget) {
    add(0, 0, 0);
    add(2, 0, 40);
    const f32 from[3] = {0, 0, -5}, v[3] = {0, 0, 600};
    shoot(0, DV_HIT_LASER, 0, DV_MAX_PODS, from, v);  // passes its owner
    shoot(1, DV_HIT_SEEKER, 1, 2, from, v);           // passes slot 0 on its way to slot 2
    dv_projectiles_update(w, combat, &standings, nullptr, 1.0f / 120.0f);
    EXPECT_EQ(combat->hits, 0u);
    EXPECT_GT(combat->projectiles[0].life, 0.0f);
    EXPECT_GT(combat->projectiles[1].life, 0.0f);
    EXPECT_EQ(racer(0).events->impact_count, 0u);
    // The laser is removed, so only the seeker can deliver the damage checked below.
    combat->projectiles[0].life = 0.0f;  // only the seeker flies on
    // The seeker homes on slot 2 and strikes it within a fraction of a second.
    for (u32 i = 0; i < 60 && combat->projectiles[1].life > 0.0f; ++i) {
        dv_projectiles_update(w, combat, &standings, nullptr, 1.0f / 120.0f);
    }
    EXPECT_EQ(combat->projectiles[1].life, 0.0f);
    EXPECT_FLOAT_EQ(racer(2).pod->damage, 0.18f);
    EXPECT_EQ(racer(2).pod->hit_by, 1u);
}

// An ion pulse aimed at racer 0 comes from 15 m behind at 260 m/s, while racer 0 is in a young
// hard drift.
TEST_F(DvCombatWorld, AnIonPulseIsDodgedInFlight) {
    add(0, 0, 0);
    add(1, 0, -20);
    DvCombatRacer t = racer(0);
    t.pod->drifting = 1;
    t.pod->slide_age = 0.1f;
    t.car->yaw_input = 0.7f;
    const f32 from[3] = {0, 0, -15}, v[3] = {0, 0, 260};
    DvProjectile* p = shoot(0, DV_HIT_ION, 1, 0, from, v);
    // The life of 6 s makes the cut to at most 0.3 s after the dodge easy to see.
    p->life = 6.0f;
    dv_projectiles_update(w, combat, &standings, nullptr, 1.0f / 120.0f);
    // The dodge sets the target to no racer, cuts the life short, counts as a counter and raises
    // an event.
    EXPECT_EQ(p->target, (u32)DV_MAX_PODS);
    EXPECT_LE(p->life, 0.3f);
    EXPECT_EQ(combat->counters, 1u);
    ASSERT_GE(combat->event_count, 1u);
    EXPECT_EQ(sound(0), 37u);
}

TEST_F(DvCombatWorld, ACannonShotThatWrecksCreditsItsOwner) {
    add(0, 0, 0);
    add(4, 0, -30);
    // From 0.99, one cannon shot is enough to wreck, and the wreck credits owner 4 through hit_by
    // and hit_wreck.
    racer(0).pod->damage = 0.99f;
    const f32 from[3] = {0, 0, -5}, v[3] = {0, 0, 600};
    shoot(0, DV_HIT_CANNON, 4, DV_MAX_PODS, from, v);
    dv_projectiles_update(w, combat, &standings, nullptr, 1.0f / 120.0f);
    EXPECT_GT(racer(0).pod->crash_left, 0.0f);
    EXPECT_EQ(racer(0).pod->hit_by, 4u);
    EXPECT_EQ(racer(0).pod->hit_wreck, 1);
    EXPECT_EQ(sound(0), 36u);
    // A cannon shot that does not wreck leaves no credit.
    add(1, 10, 0);
    const f32 from2[3] = {10, 0, -5};
    shoot(1, DV_HIT_CANNON, 4, DV_MAX_PODS, from2, v);
    dv_projectiles_update(w, combat, &standings, nullptr, 1.0f / 120.0f);
    EXPECT_EQ(racer(1).pod->hit_serial, 0u);
    EXPECT_EQ(sound(1), 49u);
}

// The grudge tracker on hand-filled standings.
struct DvGrudges : ::testing::Test {
    // laps is 3 and the lap length passed to each update is 1000, so the race is 3000 m long.
    DvCombat combat = {};
    DvStandings s = {};
    void SetUp() override { combat.laps = 3; }
    // Each call raises hit_serial, which is how the update tells a new hit on the player from one
    // it has already counted.
    void hit_player(u32 by, b32 wreck) {
        s.entries[0].hit_by = by;
        s.entries[0].hit_wreck = wreck;
        s.entries[0].hit_serial += 1;
        dv_combat_grudges_update(&combat, &s, 1000.0f);
    }
    void at(f32 time) {
        combat.time = time;
        dv_combat_grudges_update(&combat, &s, 1000.0f);
    }
};

// Two plain hits from racer 5 give a grudge of 2.0, and one wrecking hit from racer 3 gives 2.0 as
// well; nobody becomes nemesis before 20 s, and 2.0 is not above 2.4.
TEST_F(DvGrudges, NoNemesisBeforeTwentySecondsAndThenOnlyAboveTwoPointFour) {
    at(0.0f);
    EXPECT_EQ(combat.nemesis, (u32)DV_MAX_PODS);
    EXPECT_EQ(combat.race_third, 1u);
    for (u32 i = 0; i < 2; ++i) hit_player(5, 0);
    hit_player(3, 1);  // a wrecking hit counts 2
    EXPECT_EQ(combat.grudge[5], 2.0f);
    EXPECT_EQ(combat.grudge[3], 2.0f);
    at(19.99f);
    EXPECT_EQ(combat.nemesis, (u32)DV_MAX_PODS);
    at(20.0f);
    EXPECT_EQ(combat.nemesis, (u32)DV_MAX_PODS) << "2 is not above 2.4";
    // A third hit takes racer 5 to 3.0 and makes it nemesis; nemesis_time records the clock, which
    // was last set to 20.
    hit_player(5, 0);
    EXPECT_EQ(combat.nemesis, 5u);
    EXPECT_EQ(combat.nemesis_changes, 1u);
    EXPECT_EQ(combat.nemesis_time, 20.0f);
    // The next must pass the nemesis's own grudge: a tie keeps the nemesis.
    hit_player(3, 0);
    EXPECT_EQ(combat.nemesis, 5u);
    hit_player(3, 0);
    EXPECT_EQ(combat.nemesis, 3u);
    EXPECT_EQ(combat.nemesis_changes, 2u);
}

// Under cup rule 4, a single hit (grudge 1.0) makes racer 6 nemesis once the clock reaches 6.0 s,
// not at 5.9 s.
TEST_F(DvGrudges, GrudgeMatchLocksInAfterSixSecondsAboveNineTenths) {
    combat.cup_rule = 4;
    at(0.0f);
    hit_player(6, 0);
    at(5.9f);
    EXPECT_EQ(combat.nemesis, (u32)DV_MAX_PODS);
    at(6.0f);
    EXPECT_EQ(combat.nemesis, 6u);
}

TEST_F(DvGrudges, PlayerHitsBumpsCarriedNemesisAndRaceThirds) {
    // A carried nemesis is installed at once, with a grudge of 3.0 and one change counted.
    combat.carried_nemesis = 2;
    at(0.0f);
    EXPECT_EQ(combat.nemesis, 2u);
    EXPECT_EQ(combat.grudge[2], 3.0f);
    EXPECT_EQ(combat.nemesis_changes, 1u);
    // The player hits racer 4 (a wreck) and racer 6's hit by someone else does not count.
    s.entries[4].hit_by = 0;
    s.entries[4].hit_wreck = 1;
    s.entries[4].hit_serial = 1;
    s.entries[6].hit_by = 3;
    s.entries[6].hit_serial = 1;
    s.entries[0].bump_rival = 6;
    s.entries[0].bump_serial = 1;
    at(1.0f);
    EXPECT_EQ(combat.grudge[4], 2.0f);
    EXPECT_EQ(combat.grudge[3], 0.0f);
    EXPECT_EQ(combat.grudge[6], 0.5f);
    // The serials have not moved, so nothing is counted again.
    at(2.0f);  // nothing new
    EXPECT_EQ(combat.grudge[4], 2.0f);
    EXPECT_EQ(combat.grudge[6], 0.5f);
    // Race thirds of 3 x 1000 m, by the leader's progress.
    s.entries[7].progress = 999.0f;
    at(3.0f);
    EXPECT_EQ(combat.race_third, 1u);
    s.entries[7].progress = 1000.0f;
    at(4.0f);
    EXPECT_EQ(combat.race_third, 2u);
    EXPECT_EQ(combat.race_third_time, 4.0f);
    s.entries[7].progress = 5000.0f;
    at(5.0f);
    EXPECT_EQ(combat.race_third, 3u);
}

}  // namespace
