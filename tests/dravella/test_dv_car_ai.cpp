// Pod AI: the difficulty profiles, the intent planner, the route driver, the boost wish, the item
// gate and the kart steering assist, on hand-made standings and on world 0's circuit.
#include <math.h>

#include "dravella/dv_car_ai.h"
#include "dv_track_fixture.h"

namespace {

// Fills a DvAiDifficulty for a level through dv_ai_difficulty_info and returns it by value, so
// each test can hold several profiles at once; an unknown level such as 9 comes back as the MEDIUM
// profile.
DvAiDifficulty profile(u32 level) {
    DvAiDifficulty d;
    dv_ai_difficulty_info(&d, level);
    return d;
}

// Standings with the listed slots present at the given progress.
struct CarAiField {
    // Zero-initialised, so every slot that is never put keeps entity 0; the planner tests rely on
    // those slots counting as absent.
    DvStandings s = {};
    // Gives each placed slot a distinct nonzero entity (100 + slot), so a slot counts as present;
    // rank defaults to 5 because most planner cases do not look at rank.
    void put(u32 slot, f32 progress, u32 rank = 5) {
        s.entries[slot].entity = 100 + slot;
        s.entries[slot].progress = progress;
        s.entries[slot].rank = rank;
    }
};

// A slot's pod with pace 1 and aggression 0.7; heat, damage, intent, think_time and the gaps all
// start at zero, and the cases override only the fields they need.
DvPod rival(u32 slot) {
    DvPod p = {};
    p.rival = slot;
    p.pace = 1.0f;
    p.aggression = 0.7f;
    return p;
}

// One planning decision: think_time is spent, so the intent is chosen this step.
void plan(DvPod* p, const DvStandings& s, u32 level, f32 lap = 1000.0f, u32 laps = 3) {
    const DvAiDifficulty d = profile(level);
    // Zeroing think_time forces a decision in this call whatever the profile's think period, and
    // the small step of 1/120 s then leaves no time in the budget.
    p->think_time = 0.0f;
    dv_ai_plan(p, &s, lap, laps, &d, 1.0f / 120.0f);
}

}  // namespace

// EXPECT_EQ compares the floats exactly, so any retuning of these profile values must be mirrored
// here.
TEST(DvAiProfile, LevelsAndTheirFallback) {
    const DvAiDifficulty e = profile(0), m = profile(1), x = profile(2), other = profile(9);
    EXPECT_STREQ(e.label, "EASY");
    EXPECT_STREQ(m.label, "MEDIUM");
    EXPECT_STREQ(x.label, "EXPERT");
    EXPECT_STREQ(other.label, "MEDIUM");
    EXPECT_STREQ(x.description, "Fast corners / committed boost / tactical items");
    EXPECT_EQ(e.drift_charge_target, 0.0f);
    EXPECT_FALSE(e.shortcuts);
    EXPECT_FALSE(e.tactical);
    EXPECT_TRUE(m.shortcuts);
    EXPECT_FALSE(m.tactical);
    EXPECT_TRUE(x.tactical);
    EXPECT_EQ(x.think_period, 0.35f);
    EXPECT_EQ(e.pace, 0.84f);
    EXPECT_EQ(m.leash_gain, 0.04f);
    EXPECT_EQ(x.corner_accel, 68.0f);
}

// Slots 1 and 2 tie at 500 m, slot 3 trails at 400 m, and slot 4 leads at 600 m but has finished,
// so the planner must skip it when it looks for neighbours.
TEST(DvAiPlan, GapsTiesAndTheLoneLeader) {
    CarAiField f;
    f.put(1, 500.0f);
    f.put(2, 500.0f);
    f.put(3, 400.0f);
    f.put(4, 600.0f);
    f.s.entries[4].finished = 1;  // finished pods are nobody's neighbours
    DvPod a = rival(1), b = rival(2);
    plan(&a, f.s, 1);
    plan(&b, f.s, 1);
    // Equal progress: each sees the other behind at 0 m, nobody ahead.
    EXPECT_EQ(a.gap_ahead, DV_AI_NO_GAP);
    EXPECT_EQ(a.gap_behind, 0.0f);
    EXPECT_EQ(b.gap_ahead, DV_AI_NO_GAP);
    EXPECT_EQ(b.gap_behind, 0.0f);
    DvPod c = rival(3);
    plan(&c, f.s, 1);
    // Slot 3 at 400 m sees the tied pair 100 m ahead; nobody is behind it because slot 4's
    // finished entry is skipped.
    EXPECT_EQ(c.gap_ahead, 100.0f);
    EXPECT_EQ(c.gap_behind, DV_AI_NO_GAP);
    // Alone in front, the leader has no target to attack and no forward weapon to fire.
    const DvAiDifficulty m = profile(1), x = profile(2), e = profile(0);
    const DvCar car = {};
    // The leader `a` has gap_ahead DV_AI_NO_GAP, so MEDIUM and EXPERT refuse these items, while
    // EASY allows each of them.
    for (u32 item : {1u, 6u, 11u, 12u}) {
        EXPECT_FALSE(dv_ai_item_allowed(&m, &car, &a, item)) << item;
        EXPECT_FALSE(dv_ai_item_allowed(&x, &car, &a, item)) << item;
        EXPECT_TRUE(dv_ai_item_allowed(&e, &car, &a, item)) << "EASY has no situational rule";
    }
}

// One planning call per case; with a lap of 1000 m and 3 laps the race is 3000 m, so 2610 m is
// 0.87 of it and 2670 m is 0.89. Slots 1, 2 and 3 give styles 0, 1 and 2 through (slot - 1) % 3.
TEST(DvAiPlan, IntentCases) {
    struct Case {
        const char* name;
        u32 slot, level;
        f32 own, other;  // progress of the pod and of one other pod (slot 7); < 0: none
        f32 heat, damage;
        u32 expect;
    };
    // The boundaries the table pins down: style 0 defends against a pod 20 m behind but not one 26
    // m behind, and attacks a pod 79 m ahead but not one 80 m ahead. Style 1 eases off in the
    // first half of the race, does nothing in the second half and pushes at 2400 m. EASY starts
    // pushing between 0.92 and 0.93 of the race and never eases.
    const Case cases[] = {
        {"style 0, nobody near", 1, 1, 500, -1, 0, 0, DV_INTENT_NONE},
        {"style 0, pod 20 m behind", 1, 1, 500, 480, 0, 0, DV_INTENT_DEFEND},
        {"style 0, pod 26 m behind", 1, 1, 500, 474, 0, 0, DV_INTENT_NONE},
        {"style 0, pod 79 m ahead", 1, 1, 500, 579, 0, 0, DV_INTENT_ATTACK},
        {"style 0, pod 80 m ahead", 1, 1, 500, 580, 0, 0, DV_INTENT_NONE},
        {"style 2, hot", 3, 1, 500, -1, 0.83f, 0, DV_INTENT_EASE},
        {"style 2, damaged", 3, 1, 500, -1, 0, 0.61f, DV_INTENT_EASE},
        {"style 2, pod 30 m ahead", 3, 1, 500, 530, 0, 0, DV_INTENT_ATTACK},
        {"style 2, pod ahead, warm", 3, 1, 500, 530, 0.6f, 0, DV_INTENT_NONE},
        {"style 1, clear, first half", 2, 1, 500, -1, 0, 0, DV_INTENT_EASE},
        {"style 1, clear, second half", 2, 1, 1600, -1, 0.3f, 0, DV_INTENT_NONE},
        {"style 1, final stretch", 2, 1, 2400, -1, 0, 0, DV_INTENT_PUSH},
        {"style 1, final stretch, very hot", 2, 1, 2400, -1, 0.91f, 0, DV_INTENT_EASE},
        {"style 0 at 0.87 of the race", 1, 1, 2610, -1, 0, 0, DV_INTENT_NONE},
        {"style 0 at 0.89 of the race", 1, 1, 2670, -1, 0, 0, DV_INTENT_PUSH},
        {"EASY at 0.92", 1, 0, 2760, -1, 0, 0, DV_INTENT_NONE},
        {"EASY at 0.93", 1, 0, 2790, -1, 0, 0, DV_INTENT_PUSH},
        {"EASY hot, pod ahead", 1, 0, 500, 510, 0.95f, 0.9f, DV_INTENT_NONE},
    };
    for (const Case& c : cases) {
        CarAiField f;
        f.put(c.slot, c.own);
        // The other pod always sits in slot 7, so an attack or defend intent must name 7 as its
        // target.
        if (c.other >= 0.0f) f.put(7, c.other);
        DvPod p = rival(c.slot);
        p.heat = c.heat;
        p.damage = c.damage;
        // The neighbours are measured before the intent is chosen, in the same step.
        plan(&p, f.s, c.level);
        EXPECT_EQ(p.intent, c.expect) << c.name;
        // intent_serial becomes 1 only when this first decision picks something other than none.
        EXPECT_EQ(p.intent_serial, c.expect != 0 ? 1u : 0u) << c.name;
        // When there is no attack or defend target the tests expect intent_target 8.
        const u32 target = (c.expect == DV_INTENT_ATTACK || c.expect == DV_INTENT_DEFEND) ? 7u : 8u;
        EXPECT_EQ(p.intent_target, target) << c.name;
        EXPECT_EQ(p.ai_style, (c.slot - 1) % 3) << c.name;
    }
}

// Easing off has hysteresis: it starts at heat 0.83 and holds at 0.8, 0.6 and 0.41, so a pod does
// not flicker between easing and attacking.
TEST(DvAiPlan, EasingOffHoldsUntilTheHeatFallsTo04) {
    CarAiField f;
    f.put(3, 500.0f);
    f.put(7, 530.0f);  // a pod to attack once cool again
    DvPod p = rival(3);
    p.heat = 0.83f;
    plan(&p, f.s, 1);
    ASSERT_EQ(p.intent, (u32)DV_INTENT_EASE);
    for (f32 heat : {0.8f, 0.6f, 0.41f}) {
        p.heat = heat;
        plan(&p, f.s, 1);
        EXPECT_EQ(p.intent, (u32)DV_INTENT_EASE) << heat;
    }
    // At exactly 0.4 the ease is released and the pod 30 m ahead is attacked at once. The serial
    // goes to 2, not to 5, so it counts changes of intent rather than planning calls.
    p.heat = 0.4f;
    plan(&p, f.s, 1);
    EXPECT_EQ(p.intent, (u32)DV_INTENT_ATTACK);
    EXPECT_EQ(p.intent_serial, 2u);
}

TEST(DvAiPlan, IntentWaitsForTheThinkPeriodAndThePlayerKeepsNone) {
    CarAiField f;
    f.put(0, 500.0f);
    f.put(1, 500.0f);
    f.put(7, 520.0f);
    const DvAiDifficulty m = profile(1);
    DvPod p = rival(1);
    // With 0.5 s left and steps of 0.25 s, the first call only spends time (0.5 to 0.25). The
    // second call reaches zero, so it decides and reloads think_time, which is 1.0 for MEDIUM.
    p.think_time = 0.5f;
    dv_ai_plan(&p, &f.s, 1000.0f, 3, &m, 0.25f);
    EXPECT_EQ(p.intent, 0u) << "still thinking";
    EXPECT_EQ(p.think_time, 0.25f);
    dv_ai_plan(&p, &f.s, 1000.0f, 3, &m, 0.25f);
    EXPECT_EQ(p.intent, (u32)DV_INTENT_ATTACK);
    EXPECT_EQ(p.think_time, 1.0f);
    // Slot 0 is the player. Its gaps are still measured (slot 7 is 20 m ahead, and slot 1 ties at
    // 500 m), but it gets style 1, no intent and the no-target value 8.
    DvPod player = rival(0);
    plan(&player, f.s, 1);
    EXPECT_EQ(player.ai_style, 1u);
    EXPECT_EQ(player.intent, 0u);
    EXPECT_EQ(player.intent_target, 8u);
    EXPECT_EQ(player.gap_ahead, 20.0f);
}

// dv_ai_boost_wish decides whether a pod boosts. The intent numbers follow the case names: 1 is
// attacking, 3 easing off and 4 pushing.
TEST(DvAiBoost, WishFollowsProfileIntentAndStyle) {
    struct Case {
        const char* name;
        u32 level, style, intent;
        b32 boosting;
        f32 heat, steer, aggression, gap_ahead;
        b32 expect;
    };
    // MEDIUM starts a boost below heat 0.62 but keeps one already running at 0.7. Steer 0.12
    // blocks a start where 0.05 does not. Aggression 0.45 is timid unless the pod is style 2 or
    // attacks a pod closer than 60 m. Easing off allows a boost at heat 0.14 but not at 0.15.
    const Case cases[] = {
        {"MEDIUM cool, straight, aggressive", 1, 0, 0, 0, 0.5f, 0.05f, 0.7f, 9999, 1},
        {"MEDIUM at start heat", 1, 0, 0, 0, 0.62f, 0.05f, 0.7f, 9999, 0},
        {"MEDIUM keeps below keep heat", 1, 0, 0, 1, 0.7f, 0.15f, 0.7f, 9999, 1},
        {"MEDIUM steering too much", 1, 0, 0, 0, 0.1f, 0.12f, 0.7f, 9999, 0},
        {"MEDIUM timid pod", 1, 0, 0, 0, 0.1f, 0.0f, 0.45f, 9999, 0},
        {"timid pod of style 2", 1, 2, 0, 0, 0.1f, 0.0f, 0.45f, 9999, 1},
        {"timid pod attacking close", 1, 0, 1, 0, 0.1f, 0.0f, 0.45f, 59, 1},
        {"timid pod attacking far", 1, 0, 1, 0, 0.1f, 0.0f, 0.45f, 60, 0},
        {"easing off", 1, 0, 3, 0, 0.15f, 0.0f, 0.9f, 9999, 0},
        {"easing off, cold", 1, 0, 3, 0, 0.14f, 0.0f, 0.9f, 9999, 1},
        {"EASY pushing hot", 0, 0, 4, 0, 0.8f, 0.0f, 0.41f, 9999, 1},
        {"EXPERT pushing, keep", 2, 0, 4, 1, 0.93f, 0.0f, 0.41f, 9999, 1},
    };
    for (const Case& c : cases) {
        const DvAiDifficulty d = profile(c.level);
        // Every field the wish reads is set from the case, so the outcome depends only on the row.
        DvPod p = rival(1);
        p.ai_style = c.style;
        p.intent = c.intent;
        p.boosting = c.boosting;
        p.heat = c.heat;
        p.aggression = c.aggression;
        p.gap_ahead = c.gap_ahead;
        DvCar car = {};
        car.steer = c.steer;
        EXPECT_EQ(dv_ai_boost_wish(&d, &car, &p), c.expect) << c.name;
    }
}

// dv_ai_item_allowed gates each item by profile, style, intent, gaps, heat and speed. Each pair of
// rows brackets one threshold, such as the dust bomb reaching 399 m but not 400 m, or the EXPERT
// boost cell needing a speed above 30.
TEST(DvAiItems, SituationalAndTacticalGates) {
    struct Case {
        const char* name;
        u32 level, style, intent, item;
        f32 gap_ahead, gap_behind, heat, speed;
        b32 expect;
    };
    const Case cases[] = {
        {"MEDIUM ion pulse in range", 1, 0, 0, 1, 199, 9999, 0, 50, 1},
        {"EXPERT ion pulse beyond 120", 2, 0, 0, 1, 130, 9999, 0, 50, 0},
        {"style 1 needs attack or push", 1, 1, 0, 11, 50, 9999, 0, 50, 0},
        {"style 1 attacking", 1, 1, 1, 11, 50, 9999, 0, 50, 1},
        {"mines with a pod behind", 1, 0, 0, 2, 9999, 69, 0, 50, 1},
        {"mines, pod far behind", 1, 0, 0, 2, 9999, 100, 0, 50, 0},
        {"mines, pushing", 1, 0, 4, 2, 9999, 100, 0, 50, 1},
        {"boost cell style 1 not pushing", 1, 1, 0, 3, 9999, 9999, 0, 50, 0},
        {"boost cell style 0 easing", 1, 0, 3, 3, 9999, 9999, 0, 50, 0},
        {"EXPERT boost cell slow", 2, 0, 0, 3, 9999, 9999, 0, 30, 0},
        {"EXPERT boost cell fast", 2, 0, 0, 3, 9999, 9999, 0, 31, 1},
        {"EXPERT coolant while cool", 2, 0, 0, 4, 9999, 9999, 0.5f, 50, 0},
        {"EXPERT coolant while hot", 2, 0, 0, 4, 9999, 9999, 0.56f, 50, 1},
        {"shield alone", 1, 0, 0, 5, 9999, 9999, 0, 50, 0},
        {"shield defending", 1, 0, 2, 5, 9999, 9999, 0, 50, 1},
        {"dust bomb in reach", 1, 0, 0, 8, 399, 9999, 0, 50, 1},
        {"dust bomb out of reach", 1, 0, 0, 8, 400, 9999, 0, 50, 0},
        {"seeker always", 2, 0, 0, 9, 9999, 9999, 0, 50, 1},
        {"EASY anything", 0, 1, 0, 1, 9999, 9999, 0, 50, 1},
    };
    for (const Case& c : cases) {
        const DvAiDifficulty d = profile(c.level);
        DvPod p = rival(1);
        // Both sides are at full health, so only the fields each case sets can change the outcome.
        p.left_health = p.right_health = 1.0f;
        p.ai_style = c.style;
        p.intent = c.intent;
        p.gap_ahead = c.gap_ahead;
        p.gap_behind = c.gap_behind;
        p.heat = c.heat;
        DvCar car = {};
        car.speed = c.speed;
        EXPECT_EQ(dv_ai_item_allowed(&d, &car, &p, c.item), c.expect) << c.name;
    }
}

// ---- On world 0's circuit ----

struct DvAiTrackTest : DvTrackTest {
    // Built once per test from world 0's selected points. The tests below mutate its turbo pads in
    // place, which the fresh build in each SetUp undoes.
    DvTrack t = {};
    void SetUp() override {
        DvTrackTest::SetUp();
        DvTrackConfig c = track_config("T", dv_test_selected_points(0));
        dv_track_build(&t, &c, &alloc);
        // The tests index shortcuts[0] and shortcuts[1], so the build must produce exactly two.
        ASSERT_EQ(t.shortcut_count, 2u);
    }
    // A car at lap distance `d`, `lateral` m to the side, heading `turn` rad off the road.
    void place(DvCar* car, DvPod* pod, f32 d, f32 lateral, f32 turn, f32 speed) {
        // The car sits on the road sample at distance d, moved `lateral` metres along the side
        // vector and 1.9 m above the road, with yaw taken from the tangent through atan2(x, z)
        // plus `turn`.
        const DvTrackSample s = dv_track_sample(&t, d);
        car->position[0] = s.x + lateral * s.side_x;
        car->position[1] = s.y + 1.9f;
        car->position[2] = s.z + lateral * s.side_z;
        pod->yaw = atan2f(s.tangent_x, s.tangent_z) + turn;
        car->speed = speed;
        car->forward_speed = speed;
        // -1 is the unset hint; after dv_ai_drive or dv_ai_steer_assist the tests expect a
        // non-negative hint.
        pod->track_hint = -1;
    }
};

TEST_F(DvAiTrackTest, EasyNeverDriftsNorTakesShortcutsNorPads) {
    // A pad off the racing line just ahead of the pod, and a pod heading well off the road (sharp).
    const f32 d0 = t.shortcuts[1].start - 50.0f;
    t.turbo_count = 1;
    t.turbo_distance[0] = d0 + 60.0f;
    t.turbo_offset[0] = 9.0f;
    DvStandings s = {};
    for (u32 level : {0u, 1u, 2u}) {
        const DvAiDifficulty d = profile(level);
        // Slot 1 takes shortcut k = 1 ((1 + 1) mod 3 != 0).
        DvCar car = {};
        DvPod pod = rival(1);
        place(&car, &pod, d0, 0.0f, 0.0f, 60.0f);
        i32 hint = -1;
        dv_ai_drive(&car, &hint, &t, &pod, &s, &d);
        // The baseline steering of a pod aimed along the road.
        const f32 straight_steer = car.steer;
        // The same pod aimed 0.5 rad off: steering hard, fast: drifts unless EASY.
        DvCar sharp = {};
        DvPod sp = rival(1);
        place(&sharp, &sp, d0, 0.0f, 0.5f, 60.0f);
        hint = -1;
        dv_ai_drive(&sharp, &hint, &t, &sp, &s, &d);
        EXPECT_GT(fabsf(sharp.steer), 0.45f) << level;
        // Steering past 0.45 at 60 m/s makes MEDIUM and EXPERT drift fully, but EASY never drifts.
        EXPECT_EQ(sharp.drift, level == 0 ? 0.0f : 1.0f) << level;
        // On the shortcut's span (and with the pad within reach) the lane differs from the plain
        // road's for MEDIUM (shortcut slalom) and EXPERT; EASY keeps its racing lane.
        DvCar plain_car = {};
        DvPod plain = rival(1);
        place(&plain_car, &plain, d0, 0.0f, 0.0f, 60.0f);
        // The same profile with shortcuts and tactical turned off gives the plain road lane.
        // EASY's steering must match it because EASY uses neither, while the other levels must
        // differ.
        DvAiDifficulty bare = d;
        bare.shortcuts = 0;
        bare.tactical = 0;
        hint = -1;
        dv_ai_drive(&plain_car, &hint, &t, &plain, &s, &bare);
        if (level == 0) {
            EXPECT_EQ(straight_steer, plain_car.steer);
        } else {
            EXPECT_NE(straight_steer, plain_car.steer) << level;
        }
        // The drive writes back a valid road hint for the next call.
        EXPECT_GE(hint, 0);
    }
}

TEST_F(DvAiTrackTest, ExpertSeeksTheOffsetPadAhead) {
    // 400 m before shortcut 0, so only the pad can change the lane.
    const f32 d0 = t.shortcuts[0].start - 400.0f;  // far from either shortcut
    DvStandings s = {};
    const DvAiDifficulty x = profile(2);
    auto steer_with_pad = [&](f32 pad_ahead) {
        t.turbo_count = 1;
        // Adding lap_length before fmodf wraps negative offsets into the lap. For example, d0 - 9
        // + lap taken modulo lap gives a pad 9 m behind d0.
        t.turbo_distance[0] = fmodf(d0 + pad_ahead + t.lap_length, t.lap_length);
        t.turbo_offset[0] = 9.0f;
        DvCar car = {};
        DvPod pod = rival(3);  // no shortcut matters here
        place(&car, &pod, d0, 0.0f, 0.0f, 50.0f);
        i32 hint = -1;
        dv_ai_drive(&car, &hint, &t, &pod, &s, &x);
        return car.steer;
    };
    t.turbo_count = 0;
    DvCar car = {};
    DvPod pod = rival(3);
    place(&car, &pod, d0, 0.0f, 0.0f, 50.0f);
    i32 hint = -1;
    dv_ai_drive(&car, &hint, &t, &pod, &s, &x);
    const f32 none = car.steer;
    // The pad counts from 9 m behind to somewhere under 140 m ahead; 10 m behind and 140 m ahead
    // leave the steering as it is with no pad.
    EXPECT_NE(steer_with_pad(100.0f), none) << "a pad 100 m ahead draws the pod to its lane";
    EXPECT_NE(steer_with_pad(-9.0f), none) << "9 m behind still counts";
    EXPECT_EQ(steer_with_pad(140.0f), none) << "140 m ahead is out of reach";
    EXPECT_EQ(steer_with_pad(-10.0f), none) << "10 m behind is passed";
}

TEST_F(DvAiTrackTest, AvoidsAndCapsSpeedBehindASlowPod) {
    const f32 d0 = t.shortcuts[0].start - 400.0f;
    const DvAiDifficulty m = profile(1);
    DvCar car = {};
    DvPod pod = rival(3);
    place(&car, &pod, d0, 0.0f, 0.0f, 60.0f);
    DvStandings s = {};
    i32 hint = -1;
    dv_ai_drive(&car, &hint, &t, &pod, &s, &m);
    // With no other pod in the standings the car runs at full throttle.
    const f32 free_throttle = car.throttle;
    // A pod 8 m ahead on the same line at 20 m/s: the pod brakes toward 17 m/s.
    const DvTrackSample a = dv_track_sample(&t, d0 + 8.0f);
    // A nonzero entity makes slot 5 present. It sits on the road centre 8 m ahead at the car's
    // height, moving at 20 m/s along z.
    s.entries[5].entity = 1;
    s.entries[5].position[0] = a.x;
    s.entries[5].position[1] = car.position[1];
    s.entries[5].position[2] = a.z;
    s.entries[5].velocity[2] = 20.0f;
    hint = -1;
    dv_ai_drive(&car, &hint, &t, &pod, &s, &m);
    EXPECT_EQ(free_throttle, 1.0f);
    // Close behind the slower pod the driver lifts off completely and brakes at 0.65.
    EXPECT_EQ(car.throttle, 0.0f);
    EXPECT_NEAR(car.brake, 0.65f, 1e-6f);
    // 3 m higher (on a bridge): ignored.
    s.entries[5].position[1] += 3.0f;
    hint = -1;
    dv_ai_drive(&car, &hint, &t, &pod, &s, &m);
    EXPECT_EQ(car.throttle, 1.0f);
}

// dv_ai_steer_assist gives the player a correction toward the road centre. It must return exactly
// 0 when the car points 0.76 rad off in either direction, drives backwards, is slower than 8 m/s,
// or already steers fully inward.
TEST_F(DvAiTrackTest, SteerAssist) {
    const f32 d0 = t.shortcuts[0].start - 400.0f;
    struct Case {
        const char* name;
        f32 lateral, turn, speed, forward, steer;
        bool zero;
    };
    const Case cases[] = {
        {"hands off, offset, pointing along", 8.0f, 0.0f, 40.0f, 40.0f, 0.0f, false},
        {"pointing 0.76 rad off", 8.0f, 0.76f, 40.0f, 40.0f, 0.0f, true},
        {"pointing -0.76 rad off", 8.0f, -0.76f, 40.0f, 40.0f, 0.0f, true},
        {"driving backwards", 8.0f, 0.0f, 40.0f, -1.0f, 0.0f, true},
        {"too slow", 8.0f, 0.0f, 7.9f, 7.9f, 0.0f, true},
        {"full steering inward", 8.0f, 0.0f, 40.0f, 40.0f, -1.0f, true},
    };
    for (const Case& c : cases) {
        DvCar car = {};
        DvPod pod = rival(0);
        place(&car, &pod, d0, c.lateral, c.turn, c.speed);
        // place sets forward_speed equal to speed, so the reversing case overrides it afterwards.
        car.forward_speed = c.forward;
        car.steer = c.steer;
        const f32 a = dv_ai_steer_assist(&car, &pod, &t);
        if (c.zero) {
            EXPECT_EQ(a, 0.0f) << c.name;
        } else {
            EXPECT_NE(a, 0.0f) << c.name;
            // A nonzero assist also records the pod's road hint.
            EXPECT_GE(pod.track_hint, 0) << c.name;
        }
    }
    // Offset to the positive side, the assist turns back toward the centre: it lowers the
    // lateral offset, the way negative steering does (positive steer moves to the positive side).
    DvCar car = {};
    DvPod pod = rival(0);
    place(&car, &pod, d0, 8.0f, 0.0f, 40.0f);
    const f32 back = dv_ai_steer_assist(&car, &pod, &t);
    place(&car, &pod, d0, -8.0f, 0.0f, 40.0f);
    const f32 back_other = dv_ai_steer_assist(&car, &pod, &t);
    // Equal offsets on opposite sides must give assists of opposite sign, so the product of the
    // two is negative.
    EXPECT_LT(back * back_other, 0.0f) << "opposite sides give opposite assists";
    // Steering outward near the edge keeps part of the assist; the same steering inward loses it.
    place(&car, &pod, d0, t.half_width, 0.0f, 40.0f);
    car.steer = 1.0f;
    EXPECT_NE(dv_ai_steer_assist(&car, &pod, &t), 0.0f);
    car.steer = -1.0f;
    EXPECT_EQ(dv_ai_steer_assist(&car, &pod, &t), 0.0f);
}
