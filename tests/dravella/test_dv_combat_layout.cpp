// Combat layout and hazards: the layout on a built track (drone posts, shortcut posts, course
// mines, turrets, the world's hazard kinds, crosswinds moved out of set-pieces, the seed), and in a
// bare ECS world the mines, turrets, hazard clocks, rockfall strikes and the fields.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_hits.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_flow.h"
#include "dv_track_fixture.h"
#include "engine/ecs/ecs_entity.h"

namespace {

// One simulation step of 1/120 s, so single-step expectations scale with it; for example, 65 m/s²
// of crosswind becomes 65/120 ≈ 0.54 m/s of side speed.
const f32 kDt = 1.0f / 120.0f;

// Distance in the ground plane (x and z); height is ignored, so posts at different y still compare
// by road spacing alone.
f32 horizontal(const f32 a[3], const f32 b[3]) { return hypotf(a[0] - b[0], a[2] - b[2]); }

// Builds the track named "Combat" from the selected points and gives each test a fresh DvCombat
// whose generator starts from 12345, so the random mine offsets come out the same on every run.
struct DvCombatLayout : DvTrackTest {
    DvTrack track = {};
    DvCombat* combat = nullptr;
    void SetUp() override {
        DvTrackTest::SetUp();
        const DvTrackConfig c = track_config("Combat", dv_test_selected_points(0));
        // ASSERT in SetUp stops the test when the build fails, so no expectation runs against an
        // empty track.
        ASSERT_TRUE(dv_track_build(&track, &c, &alloc));
        combat = new DvCombat();
        rng_init(&combat->rng, 12345);
    }
    void TearDown() override {
        delete combat;
        DvTrackTest::TearDown();
    }
    // Lateral offset of p from the main road at lap distance d.
    f32 lateral(const f32 p[3], f32 d) {
        const DvTrackSample s = dv_track_sample(&track, d);
        // Projects the offset from the road sample onto its side vector. A point 8 m along
        // (side_x, side_z) from the centre gives +8, and one on the other side gives -8.
        return (p[0] - s.x) * s.side_x + (p[2] - s.z) * s.side_z;
    }
};

TEST_F(DvCombatLayout, PostsMinesTurretsAndHazardsAlongTheTrack) {
    ASSERT_EQ(track.shortcut_count, 2u);
    // Stale counters and live objects are planted before the layout so the checks below can show
    // that the layout clears them.
    combat->hits = combat->counters = 5;
    combat->projectiles[7].life = 2.0f;
    combat->fields[2].time_left = 1.0f;
    combat->mines[20].active = 1;
    dv_combat_layout(combat, &track, nullptr, 4);
    const f32 L = track.lap_length;
    EXPECT_EQ(combat->hits, 0u);
    EXPECT_EQ(combat->counters, 0u);
    EXPECT_EQ(combat->projectiles[7].life, 0.0f);
    EXPECT_EQ(combat->fields[2].time_left, 0.0f);
    EXPECT_EQ(combat->mines[20].active, 0);
    // Four rows of three posts on the main road, 8 m apart across it, 2 m above the ground.
    for (u32 i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        // Row i/3 sits at (0.158 × row + 0.045) of the lap; for example, i = 7 is row 2 at 0.361
        // L. Column i%3 maps 0, 1, 2 to lateral -8, 0, +8.
        const f32 d = ((f32)(i / 3) * 0.158f + 0.045f) * L;
        EXPECT_NEAR(lateral(combat->drones[i].position, d), 8.0f * ((f32)(i % 3) - 1.0f), 1e-3f);
        EXPECT_EQ(combat->drones[i].position[1], 2.0f);
    }
    // Spacing is also checked directly between neighbours in a row, so it does not depend on the
    // lateral helper.
    for (u32 g = 0; g < 4; ++g) {
        EXPECT_NEAR(horizontal(combat->drones[3 * g].position, combat->drones[3 * g + 1].position), 8.0f, 1e-3f);
        EXPECT_NEAR(horizontal(combat->drones[3 * g + 1].position, combat->drones[3 * g + 2].position), 8.0f, 1e-3f);
    }
    // Slots 12..17: three posts on each shortcut, alternating sides.
    for (u32 s = 0; s < 2; ++s) {
        for (u32 k = 0; k < 3; ++k) {
            SCOPED_TRACE(s * 3 + k);
            const DvTrackShortcut& sc = track.shortcuts[s];
            // Post k sits 0.30, 0.45 and 0.60 of the way from shortcut start to end, sampled on
            // route s + 1.
            const DvTrackSample r = dv_route_sample(&track, sc.start + (sc.end - sc.start) * (0.3f + 0.15f * (f32)k), s + 1);
            // Posts 0 and 2 are 8 m along the route's side vector and post 1 is 8 m against it.
            const f32 off = k % 2 == 0 ? 8.0f : -8.0f;
            const f32* p = combat->drones[12 + 3 * s + k].position;
            EXPECT_NEAR(p[0], r.x + r.side_x * off, 1e-3f);
            EXPECT_NEAR(p[2], r.z + r.side_z * off, 1e-3f);
        }
    }
    // Only the first ten of the forty mine slots come out active. Each is owned by 8, the owner
    // that credits nobody, and respawns.
    for (u32 i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const DvMine& m = combat->mines[i];
        EXPECT_EQ(m.active, i < 10 ? 1 : 0);
        if (i >= 10) continue;
        EXPECT_EQ(m.owner, 8u);
        EXPECT_EQ(m.respawns, 1);
        // Mine i belongs near (0.105 + 0.083 i) L, so mine 9 is near 0.852 L. Its exact offset is
        // random, but it stays within 7.5 m of the centre line.
        EXPECT_LE(fabsf(lateral(m.position, (0.105f + 0.083f * (f32)i) * L)), 7.5f + 1e-3f);
        EXPECT_NEAR(m.position[1], 0.3f, 1e-6f);
    }
    // Turrets stand at 0.16, 0.38, 0.60 and 0.82 of the lap, 5 m beyond the road edge: even slots
    // on the side vector's side, odd slots opposite.
    for (u32 j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        const DvTurret& t = combat->turrets[j];
        EXPECT_NEAR(lateral(t.position, (0.16f + 0.22f * (f32)j) * L), (5.0f + track.half_width) * (j % 2 ? -1.0f : 1.0f),
                    1e-3f);
        EXPECT_EQ(t.position[1], 3.0f);
        // 8 is the no-target value; the turret cycle below leaves 8 for a racer slot and returns
        // to it.
        EXPECT_EQ(t.target, 8u);
        // The initial aim is 1 m ahead of the turret along +z.
        EXPECT_EQ(t.aim[2], t.position[2] + 1.0f);
    }
    // Even slots are bridges and odd slots crosswinds, with clocks staggered by 1.6 s: 0, 1.6, …
    // 8.0.
    for (u32 i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const DvHazard& h = combat->hazards[i];
        EXPECT_EQ(h.kind, i % 2 ? (u32)DV_HAZARD_CROSSWIND : (u32)DV_HAZARD_BRIDGE);
        EXPECT_FLOAT_EQ(h.time, 1.6f * (f32)i);
        EXPECT_EQ(h.tangent[1], 0.0f);
        // The tangent is horizontal and perpendicular to the side vector.
        EXPECT_NEAR(h.tangent[0] * h.side[0] + h.tangent[2] * h.side[2], 0.0f, 1e-5f);
        // The anchor stands beyond the road on the side opposite the side vector.
        const f32 across = (h.anchor[0] - h.position[0]) * h.side[0] + (h.anchor[2] - h.position[2]) * h.side[2];
        // Bridges sit at +5 and crosswinds at -5 from the centre (see the set-piece test), so the
        // ±5 term brings both anchors to the same place, 9 m plus half the width out on the
        // negative side, when measured along the road's side vector.
        EXPECT_NEAR(across, -9.0f - track.half_width - (i % 2 ? -5.0f : 5.0f), 1e-3f);
        // The stored rotation must be a unit quaternion.
        const f32 q = h.rotation[0] * h.rotation[0] + h.rotation[1] * h.rotation[1] + h.rotation[2] * h.rotation[2] +
                      h.rotation[3] * h.rotation[3];
        EXPECT_NEAR(q, 1.0f, 1e-5f);
    }
}

// Each row lists the hazard kind for slots 0 to 5 of one world. World 7 and an out-of-range world
// both yield kind 0 in every slot.
TEST(DvCombatHazardKinds, ByWorld) {
    struct Case {
        u32 world;
        u32 kinds[6];
    } cases[] = {
        {0, {1, 0, 3, 1, 0, 3}}, {1, {0, 3, 0, 3, 0, 3}}, {2, {1, 0, 1, 0, 1, 0}}, {3, {2, 0, 0, 2, 0, 0}},
        {4, {4, 3, 4, 3, 4, 3}}, {5, {1, 3, 1, 3, 1, 3}}, {6, {3, 0, 3, 0, 3, 0}}, {7, {0, 0, 0, 0, 0, 0}},
        {0xFFFFFFFFu, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Streaming the world and slot makes each failure name its case.
        for (u32 s = 0; s < 6; ++s) EXPECT_EQ(dv_hazard_kind(c.world, s), c.kinds[s]) << c.world << " slot " << s;
    }
    // The rockfall cycle (13 s) and bridge cycle (10 s) set the timing that the rockfall and
    // clock-wrap tests below depend on.
    EXPECT_EQ(dv_hazard_cycle(DV_HAZARD_ROCKFALL), 13.0f);
    EXPECT_EQ(dv_hazard_cycle(DV_HAZARD_BRIDGE), 10.0f);
}

// Crosswind slot 1 starts at 0.21 + 0.125 = 0.335 L. Inside a set-piece it steps forward 0.01 L at
// a time until it is more than 60 m past the span's end, with at most twelve steps.
TEST_F(DvCombatLayout, ACrosswindInsideASetPieceMovesForwardAtMostTwelveTimes) {
    const f32 L = track.lap_length;
    struct Case {
        f32 start, end;  // lap fractions of the set-piece
        u32 moves;
    } cases[] = {
        {0.30f, 0.36f, 0},  // expected moves filled below from the span
        {0.0f, 0.999f, 12},
    };
    // The first span ends at 0.36 L; with the 60 m margin the crosswind leaves it once F L > 0.36 L + 60.
    {
        // This mirrors that rule to find the expected count for the first span. On a 3000 m lap
        // the limit is 1140 m; 0.375 L = 1125 is still inside, and 0.385 L = 1155 is out, so the
        // count is 5.
        f32 F = 0.335f;
        u32 moves = 0;
        while (moves < 12 && F * L <= 0.36f * L + 60.0f) {
            F += 0.01f;
            ++moves;
        }
        cases[0].moves = moves;
        // Both bounds are needed: zero moves or twelve moves would not tell the 60 m margin apart
        // from the cap.
        ASSERT_GT(moves, 0u);
        ASSERT_LT(moves, 12u);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moves);
        track.setpiece_count = 1;
        // The track's set-pieces are replaced by this single span for the case.
        track.setpieces[0] = DvSetpiece{2, c.start * L, c.end * L, 0, 0, 0, 0, 0};
        // The capture collects log lines so the crosswind's final lap fraction can be read back.
        LogCapture log;
        dv_combat_layout(combat, &track, nullptr, 4);
        // F is rebuilt with the same float additions as the expected-count loop, so its four
        // printed decimals match the logged value.
        f32 F = 0.21f + 0.125f * 1.0f;
        for (u32 k = 0; k < c.moves; ++k) F += 0.01f;
        char line[64];
        snprintf(line, sizeof line, "crosswind 1 at lap %.4f", F);
        EXPECT_TRUE(log.has("dravella", line)) << line;
        const f32* p = combat->hazards[1].position;
        // Whatever its final lap position, the crosswind keeps its 5 m offset on the negative
        // side.
        EXPECT_NEAR(lateral(p, F * L), -5.0f, 1e-3f);
        // Slot 0 is a bridge: never moved.
        EXPECT_NEAR(lateral(combat->hazards[0].position, 0.21f * L), 5.0f, 1e-3f);
    }
}

// Reseeding with the same value must reproduce the course mines exactly, and another seed must
// change them.
TEST_F(DvCombatLayout, TheSeedDecidesTheCourseMines) {
    f32 first[10], again[10], other[10];
    dv_combat_reseed(combat, 7);
    dv_combat_layout(combat, &track, nullptr, 0);
    for (u32 i = 0; i < 10; ++i) first[i] = lateral(combat->mines[i].position, (0.105f + 0.083f * (f32)i) * track.lap_length);
    // The result of this layout is never read; the layout only moves the generator on, so matching
    // mines afterwards must come from the reseed.
    dv_combat_layout(combat, &track, nullptr, 0);  // the generator runs on: other mines
    dv_combat_reseed(combat, 7);
    dv_combat_layout(combat, &track, nullptr, 0);
    for (u32 i = 0; i < 10; ++i) again[i] = lateral(combat->mines[i].position, (0.105f + 0.083f * (f32)i) * track.lap_length);
    dv_combat_reseed(combat, 8);
    dv_combat_layout(combat, &track, nullptr, 0);
    for (u32 i = 0; i < 10; ++i) other[i] = lateral(combat->mines[i].position, (0.105f + 0.083f * (f32)i) * track.lap_length);
    // memcmp demands bit-identical floats, not just nearby ones.
    EXPECT_EQ(memcmp(first, again, sizeof first), 0);
    EXPECT_NE(memcmp(first, other, sizeof first), 0);
}

// Pods in a bare world around combat objects placed by hand near the origin.
struct DvCombatObjects : ::testing::Test {
    // A bare ECS world with no track; standings entries are filled only by add().
    EcsWorld* w = nullptr;
    DvStandings standings = {};
    DvCombat* combat = nullptr;

    void SetUp() override {
        gpu_test_main_lane();
        w = ecs_world_create_default();
        combat = new DvCombat();
        // Race third 1 with cup rule 0 gives hazard clocks the base rate of 1.0, as the clock-rate
        // table shows.
        combat->race_third = 1;
        for (u32 i = 0; i < 4; ++i) combat->turrets[i].target = 8;
        // Hazards far away unless a test brings one in.
        for (u32 i = 0; i < 6; ++i) {
            DvHazard& h = combat->hazards[i];
            // Hazard i is parked 1e5 × (i + 1) m out on x. Unit tangent, side and identity
            // rotation keep its geometry well defined while it cannot reach any pod.
            h.position[0] = 1e5f * (f32)(i + 1);
            h.tangent[2] = 1.0f;
            h.side[0] = 1.0f;
            h.rotation[3] = 1.0f;
        }
        // Every mine starts as a course mine (owner 8) but inactive until mine() places it.
        for (u32 i = 0; i < 40; ++i) combat->mines[i].owner = 8;
    }
    void TearDown() override {
        delete combat;
        ecs_world_destroy(w);
    }
    // Creates a pod entity for a standings slot. Because prev_position equals position, the first
    // update sees no swept motion; both healths are full, and rival holds the slot number.
    void add(u32 slot, f32 x, f32 y, f32 z) {
        const EcsEntity e = ecs_entity_new(w);
        DvCar car = {};
        car.position[0] = x;
        car.position[1] = y;
        car.position[2] = z;
        memcpy(car.prev_position, car.position, sizeof car.position);
        car.forward[2] = 1.0f;
        car.rotation[3] = 1.0f;
        DvPod pod = {};
        pod.left_health = pod.right_health = 1.0f;
        pod.rival = slot;
        const DvCarEvents events = {};
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvCar), &car);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvPod), &pod);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvCarEvents), &events);
        // The standings hold the entity and a copy of its position; the combat updates find racers
        // through them.
        standings.entries[slot].entity = e;
        memcpy(standings.entries[slot].position, car.position, sizeof car.position);
    }
    // Looks up the car, pod and events of a slot through the code under test rather than through
    // the fixture.
    DvCombatRacer racer(u32 slot) { return dv_combat_racer(w, &standings, slot); }
    DvMine* mine(u32 i, f32 x, f32 z, u32 owner, f32 age) {
        DvMine* m = &combat->mines[i];
        m->position[0] = x;
        m->position[2] = z;
        m->owner = owner;
        m->active = 1;
        // Only course mines (owner 8) respawn; a mine dropped by a racer does not.
        m->respawns = owner == 8;
        m->age = age;
        return m;
    }
    bool pushed(u32 sound) {
        // Events sit in a 64-entry ring at k % 64, so after more than 64 pushes only the last 64
        // sounds can be found.
        for (u64 k = 0; k < combat->event_count; ++k)
            if (combat->events[k % 64].sound == sound) return true;
        return false;
    }
};

// Racers at 5 m and 6 m are inside the 7 m blast but beyond 4 m, so the mine takes the 0.12 s
// fuse. Arming happens at 0.7 s of age.
TEST_F(DvCombatObjects, ACourseMineArmsThenHitsEveryoneNearby) {
    add(0, 5, 0, 0);  // within 7 m but beyond 4 m: the slow fuse
    add(5, -6, 0, 0);
    DvMine* m = mine(0, 0, 0, 8, 0.0f);
    dv_mines_update(w, combat, &standings, 0.69f);
    EXPECT_EQ(m->fuse, 0.0f) << "not armed before 0.7 s";
    EXPECT_FALSE(pushed(55));
    // Age reaches 0.71 s: the mine arms, lights, and counts the rest of this step off the fuse,
    // leaving 0.10 s, which is about 12 steps of kDt.
    dv_mines_update(w, combat, &standings, 0.02f);
    EXPECT_TRUE(pushed(55));
    EXPECT_FLOAT_EQ(m->fuse, 0.12f - 0.02f) << "lit at 0.12 s and already counting";
    for (u32 i = 0; i < 20 && m->active; ++i) dv_mines_update(w, combat, &standings, kDt);
    EXPECT_EQ(m->active, 0);
    EXPECT_EQ(m->respawn, 12.0f);
    EXPECT_TRUE(pushed(36));
    // Damage falls off as 0.2 − d/70: about 0.129 at 5 m and 0.114 at 6 m.
    EXPECT_FLOAT_EQ(racer(0).pod->damage, 0.2f - 5.0f / 70.0f);
    EXPECT_FLOAT_EQ(racer(5).pod->damage, 0.2f - 6.0f / 70.0f);
    EXPECT_EQ(racer(0).pod->hit_serial, 0u) << "a course mine credits nobody";
    EXPECT_EQ(combat->hits, 2u);
    // It comes back 12 s later, unarmed.
    dv_mines_update(w, combat, &standings, 12.0f);
    EXPECT_EQ(m->active, 1);
    EXPECT_EQ(m->age, 0.0f);
}

TEST_F(DvCombatObjects, AFastPassBetweenTwoStepsIsCaught) {
    add(0, 0, 0, 8);
    DvCar* car = racer(0).car;
    car->prev_position[2] = -30.0f;  // 38 m in one step, passing 1 m beside the mine
    DvMine* m = mine(0, 1, 0, 8, 1.0f);
    dv_mines_update(w, combat, &standings, kDt);
    EXPECT_EQ(m->active, 0) << "half a step of fuse: it goes off in this step";
    // Damage uses the end position, √(1² + 8²) ≈ 8.06 m away, giving about 0.085.
    EXPECT_FLOAT_EQ(racer(0).pod->damage, 0.2f - horizontal(car->position, m->position) / 70.0f);
    // The same pass 4.5 m aside is not caught, and the car ends beyond 7 m.
    DvMine* far = mine(1, 4.5f, -12, 8, 1.0f);
    // Reset so the step again spans z = -30 to 8.
    car->prev_position[2] = -30.0f;
    dv_mines_update(w, combat, &standings, kDt);
    EXPECT_EQ(far->active, 1);
    EXPECT_EQ(far->fuse, 0.0f);
}

// The owner stands 2 m from its own dropped mine, which already has 1 s of age.
TEST_F(DvCombatObjects, ADroppedMineSparesItsOwnerFor1Point8Seconds) {
    add(3, 0, 0, 2);
    DvMine* m = mine(10, 0, 0, 3, 1.0f);
    // Age reaches 1.79 s, still under 1.8 s, so the owner is ignored and nothing lights.
    dv_mines_update(w, combat, &standings, 0.79f);
    EXPECT_EQ(m->fuse, 0.0f);
    EXPECT_EQ(m->active, 1);
    dv_mines_update(w, combat, &standings, 0.02f);
    EXPECT_EQ(m->active, 0) << "from 1.8 s the owner is anyone: 2 m away, it goes off at once";
    EXPECT_GT(racer(3).pod->damage, 0.0f) << "its blast hits the owner too";
    EXPECT_EQ(racer(3).pod->hit_by, 3u);
    EXPECT_EQ(racer(3).pod->hit_serial, 1u);
    // A dropped mine never comes back.
    dv_mines_update(w, combat, &standings, 20.0f);
    EXPECT_EQ(m->active, 0);
    // One left alone past 25 s goes out silently.
    DvMine* old = mine(11, 500, 500, 3, 24.99f);
    const u64 events = combat->event_count;
    dv_mines_update(w, combat, &standings, 0.02f);
    EXPECT_EQ(old->active, 0);
    EXPECT_EQ(combat->event_count, events);
}

TEST_F(DvCombatObjects, AMineBlastRefusedByAShieldIsACounter) {
    add(0, 2, 0, 0);
    racer(0).pod->shield = 1;
    DvMine* m = mine(0, 0, 0, 8, 1.0f);
    // At 2 m the mine goes off within 20 steps. The shield is used up and the blast counts as a
    // counter, not a hit.
    for (u32 i = 0; i < 20 && m->active; ++i) dv_mines_update(w, combat, &standings, kDt);
    EXPECT_EQ(combat->counters, 1u);
    EXPECT_EQ(combat->hits, 0u);
    EXPECT_EQ(racer(0).pod->shield, 0);
}

// Rates: thirds 1, 2 and 3 give 1.0, 1.3 and 1.6. Rule 2 scales by 1.5 (1.6 → 2.4 and 1.0 → 1.5),
// while rule 4 leaves 1.6 as it is.
TEST_F(DvCombatObjects, HazardClocksRunFasterLaterInTheRace) {
    struct Case {
        u32 third, rule;
        f32 rate;
    } cases[] = {{1, 0, 1.0f}, {2, 0, 1.3f}, {3, 0, 1.6f}, {3, 2, 2.4f}, {1, 2, 1.5f}, {3, 4, 1.6f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        combat->race_third = c.third;
        combat->cup_rule = c.rule;
        for (u32 i = 0; i < 6; ++i) combat->hazards[i].time = 1.0f;
        // The clock advances by dt × rate, and prev_time keeps the value from before the step.
        dv_hazards_update(w, combat, &standings, 0.1f);
        EXPECT_FLOAT_EQ(combat->hazards[0].time, 1.0f + 0.1f * c.rate);
        EXPECT_EQ(combat->hazards[0].prev_time, 1.0f);
    }
    // The clock wraps at the cycle length and forgets who it struck.
    DvHazard& h = combat->hazards[2];
    // A burrower at 9.99 s plus 0.02 s passes its 10 s cycle and wraps to 0.01; the wrap also
    // empties the hit mask.
    h.kind = DV_HAZARD_BURROWER;
    h.time = 9.99f;
    h.hit_mask = 0xFF;
    combat->race_third = 1;
    combat->cup_rule = 0;
    dv_hazards_update(w, combat, &standings, 0.02f);
    EXPECT_NEAR(h.time, 0.01f, 1e-5f);
    EXPECT_EQ(h.hit_mask, 0u);
}

// The car sits 1.9 m up at the hazard's position. The clock starts at 6 s of a 13 s cycle, so it
// wraps after 7 s, and 26 s covers one strike window from each cycle.
TEST_F(DvCombatObjects, ARockfallStrikesOncePerCycleWhoeverStaysUnderIt) {
    add(1, 0, 1.9f, 0);
    DvHazard& h = combat->hazards[0];
    h.position[0] = 0.0f;
    h.time = 6.0f;
    const DvCombatRacer r = racer(1);
    u32 cycles_struck[2] = {};
    for (u32 step = 0; step < (u32)(26.0f / kDt); ++step) {
        // Stays under the boulder, whatever pushes it.
        memset(r.car->position, 0, sizeof r.car->position);
        // Position and velocity are restored every step so a strike cannot knock the car clear; a
        // second strike in the same cycle would therefore show up as an extra impact.
        r.car->position[1] = 1.9f;
        memcpy(r.car->prev_position, r.car->position, sizeof r.car->position);
        memset(r.car->velocity, 0, sizeof r.car->velocity);
        const u32 before = r.events->impact_count;
        dv_hazards_update(w, combat, &standings, kDt);
        // Steps before 7 s belong to the first cycle and later steps to the second.
        if (r.events->impact_count != before) cycles_struck[step * kDt < 13.0f - 6.0f ? 0 : 1] += 1;
    }
    EXPECT_EQ(cycles_struck[0], 1u);
    EXPECT_EQ(cycles_struck[1], 1u);
    EXPECT_EQ(combat->hits, 2u);
    EXPECT_TRUE(pushed(40));
    EXPECT_TRUE(pushed(41));
}

// The boulder starts 22.2 m above the hazard (10 → 32.2) at 0.001 of full scale. It is fully shown
// by 5.2 s, lands 2 m above the hazard's height by 9.2 s, and by 12.4 s has sunk to 1 m below it,
// shrunk again.
TEST_F(DvCombatObjects, RockfallPose) {
    DvHazard h = {};
    h.position[1] = 10.0f;
    h.rotation[3] = 1.0f;
    struct Case {
        f32 t, y, scale_x;
    } cases[] = {
        {0.0f, 32.2f, 3.5f * 0.001f},  // hidden up high
        {5.2f, 32.2f, 3.5f},          // fully shown
        {9.2f, 12.0f, 3.5f},          // landed 2 m above the road
        {12.4f, 9.0f, 3.5f * 0.001f},  // sunk 3 m and gone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const WorldTransform p = dv_rockfall_pose(&h, c.t);
        EXPECT_NEAR(p.position.y, c.y, 1e-4f);
        EXPECT_NEAR(p.scale.x, c.scale_x, 1e-5f);
        EXPECT_NEAR(quat_length(p.rotation), 1.0f, 1e-5f);
    }
}

// The car is 10 m along the tangent and 1 m to the side of the hazard at the origin. Each case
// sets kind and clock and checks the effect of one step.
TEST_F(DvCombatObjects, ZonesOfCrosswindsBridgesAndBurrowers) {
    add(0, 1, 0, 10);
    const DvCombatRacer r = racer(0);
    DvHazard& h = combat->hazards[0];
    h.position[0] = 0.0f;
    struct Case {
        u32 kind;
        f32 time;
        b32 boosting;
        f32 vx;      // side push after one step (NAN: knocked, not checked)
        f32 gap;     // road gap
        u32 impacts;
    } cases[] = {
        {DV_HAZARD_CROSSWIND, 7.5f, 0, 65.0f * kDt, 0, 0},
        {DV_HAZARD_CROSSWIND, 7.5f, 1, 5.0f * kDt, 0, 0},
        {DV_HAZARD_CROSSWIND, 6.5f, 0, 0, 0, 0},
        {DV_HAZARD_BRIDGE, 9.9f, 0, 0, 0.06f, 0},
        {DV_HAZARD_LAVA_VENT, 7.5f, 0, NAN, 0, 1},
        {DV_HAZARD_BURROWER, 6.9f, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        h.kind = c.kind;
        h.time = c.time;
        // Clearing the hit mask, velocity, boost, gap and impacts keeps one case's strike from
        // affecting the next.
        h.hit_mask = 0;
        memset(r.car->velocity, 0, sizeof r.car->velocity);
        r.pod->boosting = c.boosting;
        r.pod->road_gap = 0.0f;
        r.events->impact_count = 0;
        // Crosswind at 7.5 s pushes 65 m/s², or 5 m/s² while boosting, and does nothing at 6.5 s.
        // A bridge at 9.9 s opens a 0.06 gap, a lava vent at 7.5 s strikes once, and a burrower at
        // 6.9 s does nothing.
        dv_hazards_update(w, combat, &standings, kDt);
        if (!isnan(c.vx)) {
            EXPECT_NEAR(r.car->velocity[0], c.vx, 1e-6f);
        }
        EXPECT_EQ(r.pod->road_gap, c.gap);
        EXPECT_EQ(r.events->impact_count, c.impacts);
    }
    // A protected pod is neither blown nor struck.
    h.kind = DV_HAZARD_CROSSWIND;
    h.time = 7.5f;
    memset(r.car->velocity, 0, sizeof r.car->velocity);
    r.pod->boosting = 0;
    // Protection 1.0 must cancel the crosswind that pushed in the first case.
    r.pod->protection = 1.0f;
    dv_hazards_update(w, combat, &standings, kDt);
    EXPECT_EQ(r.car->velocity[0], 0.0f);
}

// The table fits pull = k(1 − d/22) with k = 110 normally and 8 when boosting; at 10 m that is 60
// or 8 − 80/22. There is no pull inside 0.1 m or from 22 m on.
TEST_F(DvCombatObjects, TheGravWellPullVanishesAt22MetresAndInside0Point1) {
    struct Case {
        f32 d;
        b32 boosting;
        f32 pull;  // m/s² toward the field
    } cases[] = {
        {0.05f, 0, 0.0f},       {0.1f, 0, 109.5f}, {10.0f, 0, 60.0f}, {10.0f, 1, 8.0f - 80.0f / 22.0f},
        {21.9f, 0, 0.5f},       {22.0f, 0, 0.0f},  {22.01f, 0, 0.0f}, {30.0f, 0, 0.0f},
    };
    // Slot 2 is the only racer; the field's owner 5 is another slot.
    add(2, 0, 0, 0);
    const DvCombatRacer r = racer(2);
    DvField& f = combat->fields[0];
    f.kind = 7;
    f.owner = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        f.time_left = 5.0f;
        f.position[0] = c.d;
        memset(r.car->velocity, 0, sizeof r.car->velocity);
        r.pod->boosting = c.boosting;
        dv_hazards_update(w, combat, &standings, kDt);
        // Only one step runs, so the x velocity change is pull × kDt toward the field at +x.
        EXPECT_NEAR(r.car->velocity[0], c.pull * kDt, 1e-4f);
    }
    // The owner is never pulled.
    f.owner = 2;
    f.position[0] = 10.0f;
    memset(r.car->velocity, 0, sizeof r.car->velocity);
    dv_hazards_update(w, combat, &standings, kDt);
    EXPECT_EQ(r.car->velocity[0], 0.0f);
}

// The bomb at x = 10 is 10 m from racer 1 and 20 m from its owner, racer 6.
TEST_F(DvCombatObjects, AFreezeBombFreezesEachRacerOnce) {
    add(1, 0, 0, 0);
    add(6, 30, 0, 0);
    DvField& f = combat->fields[1];
    f.kind = 10;
    f.owner = 6;
    f.time_left = 5.0f;
    f.position[0] = 10.0f;
    dv_hazards_update(w, combat, &standings, kDt);
    EXPECT_EQ(racer(1).pod->freeze_time, 2.2f);
    EXPECT_EQ(racer(1).pod->hit_by, 6u);
    EXPECT_EQ(racer(6).pod->freeze_time, 0.0f) << "its owner is spared";
    EXPECT_TRUE(pushed(15));
    racer(1).pod->freeze_time = 0.0f;
    // With its freeze cleared, racer 1 is still inside the live field but is not frozen a second
    // time.
    dv_hazards_update(w, combat, &standings, kDt);
    EXPECT_EQ(racer(1).pod->freeze_time, 0.0f);
    // Running out pushes its last sound.
    f.time_left = kDt / 2;
    // Half a step of time remains, so the field expires during this update.
    dv_hazards_update(w, combat, &standings, kDt);
    EXPECT_TRUE(pushed(17));
}

// The turret at the origin locks racer 0 at 100 m and ignores racer 4 at 300 m, beyond the 240 m
// range.
TEST_F(DvCombatObjects, ATurretLocksAimsFiresAndCoolsDown) {
    add(0, 0, 0, 100);
    add(4, 0, 0, 300);  // beyond 240 m
    DvTurret& t = combat->turrets[0];
    memset(t.position, 0, sizeof t.position);
    // The other three turrets are moved 1e5 m away so only turret 0 acts and fires into projectile
    // slot 0.
    for (u32 i = 1; i < 4; ++i) combat->turrets[i].position[0] = 1e5f;
    dv_turrets_update(combat, &standings, kDt);
    EXPECT_EQ(t.target, 0u);
    EXPECT_EQ(t.timer, 1.25f);
    EXPECT_TRUE(pushed(50));
    EXPECT_NEAR(t.aim[2], 100.0f, 1e-4f);
    u32 steps = 0;
    // The lock holds while the timer runs; the shot falls about 1.25 s (about 150 steps) after
    // locking, within two steps either way.
    while (t.target == 0 && steps < 1000) {
        dv_turrets_update(combat, &standings, kDt);
        ++steps;
    }
    EXPECT_NEAR((f32)steps * kDt, 1.25f, 2 * kDt);
    EXPECT_EQ(t.timer, 3.0f);
    EXPECT_TRUE(pushed(51));
    const DvProjectile& p = combat->projectiles[0];
    // The shot lives 6 s, is owned by 8, and flies at 240 m/s straight along +z toward the target.
    EXPECT_EQ(p.life, 6.0f);
    EXPECT_EQ(p.kind, 0u);
    EXPECT_EQ(p.owner, 8u);
    EXPECT_NEAR(p.velocity[2], 240.0f, 1e-3f);
    // With every projectile slot taken the turret still ends its cycle.
    for (u32 i = 0; i < 112; ++i) combat->projectiles[i].life = 5.0f;
    // The turret starts idle with its timer at zero so it locks again while every projectile slot
    // is busy.
    t.timer = 0.0f;
    t.target = 8;
    dv_turrets_update(combat, &standings, kDt);
    // Even with no slot free for a projectile, the cycle must still return to target 8 with the 3
    // s cooldown.
    for (u32 i = 0; i < 200 && t.target == 0; ++i) dv_turrets_update(combat, &standings, kDt);
    EXPECT_EQ(t.target, 8u);
    EXPECT_EQ(t.timer, 3.0f);
}

}  // namespace

namespace {

// The set-up's first half in a bare world holding the track, the flow and the combat record.
struct DvCombatSetup : DvCombatLayout {
    EcsWorld* w = nullptr;
    DvCombat* live = nullptr;
    DvFlow* flow = nullptr;
    template <typename T>
    T* resource(const char* name) {
        // The resource is found or created by name, then zeroed, so each call hands back an empty
        // record and discards anything it held.
        const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
        T* p = (T*)ecs_resource_get_or_alloc(w, id);
        memset((void*)p, 0, sizeof(T));
        return p;
    }
    void SetUp() override {
        DvCombatLayout::SetUp();
        w = ecs_world_create_default();
        // Build 3 is stamped before the track is copied in, so the layout can record which build
        // it used.
        track.build = 3;
        *resource<DvTrack>("DvTrack") = track;
        // The flow and combat resources start zeroed: no state, no laps, no cup.
        flow = resource<DvFlow>("DvFlow");
        live = resource<DvCombat>("DvCombat");
    }
    void TearDown() override {
        ecs_world_destroy(w);
        DvCombatLayout::TearDown();
    }
};

// The layout is built on the first call, and rebuilt only for a new track build or a new
// countdown.
TEST_F(DvCombatSetup, RebuildsForANewTrackOrANewCountdownOnly) {
    live->rivalry_ready = 1;
    // The dev seed is set before the first layout; the rebuild below must put mine 3 back in the
    // same place.
    flow->dev.seed = 9;
    dv_combat_setup_layout(w);
    EXPECT_EQ(live->track_build, 3u);
    EXPECT_EQ(live->rivalry_ready, 0);
    EXPECT_EQ(live->laps, 3u) << "0 laps race 3";
    EXPECT_EQ(live->lap_length, track.lap_length);
    EXPECT_EQ(live->mines[0].active, 1);
    f32 mine[3];
    memcpy(mine, live->mines[3].position, sizeof mine);
    // Nothing new: the layout stays, counters and all.
    live->hits = 4;
    // Racing with the same track build: no rebuild, so the planted hit count survives.
    flow->state = DV_FLOW_RACING;
    flow->races = 1;
    dv_combat_setup_layout(w);
    EXPECT_EQ(live->hits, 4u);
    // A new countdown rebuilds it; the race seed puts the mines back where they were.
    flow->state = DV_FLOW_COUNTDOWN;
    // The countdown state rebuilds; laps and the rule for heat 2 come from the flow, and
    // races_seen takes the race count.
    flow->laps = 5;
    flow->cup.active = 1;
    flow->cup.heat = 2;
    flow->cup.rules[2] = DV_CUP_RULE_CANYON_FURY;
    dv_combat_setup_layout(w);
    EXPECT_EQ(live->hits, 0u);
    EXPECT_EQ(live->races_seen, 1u);
    EXPECT_EQ(live->laps, 5u);
    EXPECT_EQ(live->cup_rule, (u32)DV_CUP_RULE_CANYON_FURY);
    // Bit-identical mine positions show that the rebuild reseeded rather than carrying on the
    // generator.
    EXPECT_EQ(memcmp(mine, live->mines[3].position, sizeof mine), 0);
    // The results of the last heat carry no rule.
    flow->cup.heat = 5;
    // With heat 5 and race count 2, the rebuild sets cup rule 0.
    flow->races = 2;
    dv_combat_setup_layout(w);
    EXPECT_EQ(live->cup_rule, 0u);
}

}  // namespace
