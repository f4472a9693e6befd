// Style events: the award and its chain, the launch, passes, hits, clean laps, chain breaks, the
// surge, the meter's multiplier and the pickup touch test, on hand-filled pod records and
// standings (no world needed).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <string>

#include "dravella/dv_flow.h"
#include "dravella/dv_style.h"
#include "test_support.h"

namespace {

const f32 kStyleDt = 1.0f / 120.0f;

// One pod (slot `slot`) and the records its style step reads.
struct StyleRig {
    DvStyle style = {};
    DvPod pod = {};
    DvCar car = {};
    DvCarEvents events = {};
    DvRaceProgress progress = {};
    DvStandings standings = {};
    DvFlow flow = {};

    explicit StyleRig(u32 slot = 0) {
        style.multiplier = 1.0f;
        pod.rival = slot;
        car.ai_driven = 1;  // AI launch at level 0: judged normal, no event
        car.rotation[3] = car.prev_rotation[3] = 1.0f;
        progress.laps = 3;
        standings.entries[slot].entity = 100 + slot;
        standings.entries[slot].rank = 1;
    }
    void step(u32 n = 1) {
        for (u32 i = 0; i < n; ++i) {
            dv_style_update(&style, &pod, &car, &events, &progress, &standings, &flow, kStyleDt);
            progress.race_time += kStyleDt;
        }
    }
    // A countdown step, then the first racing step (which judges the launch).
    void start(f64 race_time = 0.0) {
        progress.phase = DV_RACE_COUNTDOWN;
        car.held = 1;
        step();
        progress.phase = DV_RACE_RACING;
        car.held = 0;
        progress.race_time = race_time;
        step();
    }
    DvStandingsEntry& entry(u32 slot) { return standings.entries[slot]; }
};

TEST(DvStyleAward, SixDriftTurbosChainBankAndTheSurgeStandsAlone) {
    DvStyle s = {};
    s.multiplier = 1.0f;
    const u32 returns[6] = {0, 0, 0, 0, 5, 5};
    const u32 points[6] = {150, 300, 450, 600, 750, 750};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(dv_style_award(&s, DV_STYLE_DRIFT_TURBO, 0), returns[i]) << i;
        EXPECT_EQ(s.last_points, points[i]) << i;
        if (i == 4) {
            // The fifth banks the whole chain at once.
            EXPECT_EQ(s.banked, 2250u);
            EXPECT_EQ(s.chain_points, 0u);
            EXPECT_EQ(s.bank_events, 1u);
            EXPECT_EQ(s.last_banked, 2250u);
        }
    }
    EXPECT_EQ(s.chain, 6u);
    EXPECT_EQ(s.best_chain, 6u);
    EXPECT_EQ(s.counts[DV_STYLE_DRIFT_TURBO], 6u);
    EXPECT_EQ(s.chain_points, 750u);
    EXPECT_EQ(s.banked, 2250u);
    EXPECT_EQ(s.chain_timer, 3.5f);
    EXPECT_FLOAT_EQ(s.meter, 0.96f);
    EXPECT_EQ(s.events, 6u);
    EXPECT_EQ(s.last_kind, (u32)DV_STYLE_DRIFT_TURBO);

    // A surge pays 500 whatever the chain, and adds nothing to the meter.
    const f32 meter = s.meter;
    dv_style_award(&s, DV_STYLE_VORT_SURGE, 0);
    EXPECT_EQ(s.last_points, 500u);
    EXPECT_EQ(s.chain_points, 1250u);
    EXPECT_EQ(s.meter, meter);
    EXPECT_EQ(s.chain, 7u);
}

TEST(DvStyleAward, BonusAddsBeforeTheFactorAndTheMeterStopsAtOne) {
    DvStyle s = {};
    s.multiplier = 2.0f;
    dv_style_award(&s, DV_STYLE_BIG_AIR, 90);
    EXPECT_EQ(s.last_points, 290u);
    EXPECT_FLOAT_EQ(s.meter, 0.36f);
    dv_style_award(&s, DV_STYLE_BIG_AIR, 90);
    EXPECT_EQ(s.last_points, 580u);  // (200 + 90) x chain 2
    s.meter = 0.9f;
    dv_style_award(&s, DV_STYLE_CLEAN_LAP, 0);
    EXPECT_EQ(s.meter, 1.0f);
    // A kind outside the table scores nothing but still counts as an event of the chain.
    dv_style_award(&s, 99, 0);
    EXPECT_EQ(s.last_points, 0u);
    EXPECT_EQ(s.counts[0], 1u);
}

TEST(DvStyleAward, EventTable) {
    struct Case {
        u32 kind;
        const char* name;
        u32 points;
        f32 gain;
    };
    const Case cases[] = {
        {0, "", 0, 0.0f},
        {DV_STYLE_DRIFT_TURBO, "DRIFT TURBO", 150, 0.16f},
        {DV_STYLE_CLOSE_PASS, "CLOSE PASS", 250, 0.22f},
        {DV_STYLE_VORT_SURGE, "VORT SURGE", 500, 0.0f},
        {DV_STYLE_TAKEDOWN, "TAKEDOWN", 400, 0.3f},
        {DV_STYLE_PERFECT_START, "PERFECT START", 300, 0.2f},
        {DV_STYLE_CLEAN_LAP, "CLEAN LAP", 400, 0.35f},
        {13, "", 0, 0.0f},
        {0xFFFFFFFFu, "", 0, 0.0f},
    };
    for (const Case& c : cases) {
        const DvStyleEvent e = dv_style_event_name(c.kind);
        EXPECT_STREQ(e.name, c.name) << c.kind;
        EXPECT_EQ(e.points, c.points) << c.kind;
        EXPECT_EQ(e.meter_gain, c.gain) << c.kind;
    }
}

TEST(DvStyleLaunch, PlayerThrottleHeldBeforeTheGo) {
    struct Case {
        f32 hold;
        const char* verdict;
        const char* shown;
        b32 perfect, jumped;
    };
    const Case cases[] = {
        {0.45f, "PERFECT", "0.45", 1, 0},
        {0.46f, "normal", "0.46", 0, 0},
        {1.05f, "normal", "1.05", 0, 0},
        {1.06f, "JUMPED", "1.06", 0, 1},
        {0.0f, "normal", "0", 0, 0},
    };
    for (const Case& c : cases) {
        auto r = std::make_unique<StyleRig>(0);
        r->car.ai_driven = 0;
        r->pod.start_hold = c.hold;
        r->pod.turbo = 0.2f;
        LogCapture log;
        r->start();
        const std::string line = std::string("launch: ") + c.verdict + " (throttle held " + c.shown + " s into GO)";
        EXPECT_TRUE(log.has("dravella", line)) << line;
        EXPECT_EQ(r->style.launch_done, 1u);
        EXPECT_EQ(r->pod.start_hold, 0.0f);
        EXPECT_EQ(r->pod.start_serial, (c.perfect || c.jumped) ? 1u : 0u) << c.hold;
        EXPECT_EQ(r->pod.start_jumped, c.jumped) << c.hold;
        EXPECT_EQ(r->pod.turbo, c.perfect ? 1.5f : 0.2f) << c.hold;
        EXPECT_EQ(r->pod.stall, c.jumped ? 0.7f : 0.0f) << c.hold;
        EXPECT_EQ(r->style.counts[DV_STYLE_PERFECT_START], c.perfect ? 1u : 0u) << c.hold;
        // The start's meter gain counts: the record starts the race as spawned (multiplier 1).
        EXPECT_FLOAT_EQ(r->style.meter, c.perfect ? 0.2f : 0.0f) << c.hold;
        // Judged once.
        r->pod.start_hold = 0.3f;
        r->step(3);
        EXPECT_EQ(r->pod.start_serial, (c.perfect || c.jumped) ? 1u : 0u);
        EXPECT_EQ(r->style.counts[DV_STYLE_PERFECT_START], c.perfect ? 1u : 0u);
    }
}

TEST(DvStyleLaunch, AiLaunchByLevelAndSlotNeverJumps) {
    struct Case {
        u32 level, slot;
        b32 perfect;
    };
    const Case cases[] = {{0, 2, 0}, {1, 2, 1}, {1, 3, 0}, {2, 3, 1}, {2, 0, 1}};
    for (const Case& c : cases) {
        auto r = std::make_unique<StyleRig>(c.slot);
        r->flow.ai_level = c.level;
        r->pod.start_hold = 2.0f;  // an AI pod is never judged by the throttle
        LogCapture log;
        r->start();
        EXPECT_EQ(log.count, 0u);
        EXPECT_EQ(r->pod.start_jumped, 0) << c.level << " " << c.slot;
        EXPECT_EQ(r->pod.stall, 0.0f);
        EXPECT_EQ(r->pod.turbo, c.perfect ? 1.5f : 0.0f) << c.level << " " << c.slot;
        EXPECT_EQ(r->style.counts[DV_STYLE_PERFECT_START], c.perfect ? 1u : 0u);
    }
}

TEST(DvStyleLaunch, JudgedAfterHalfASecondChangesNothing) {
    for (f32 hold : {0.3f, 1.5f}) {
        auto r = std::make_unique<StyleRig>(0);
        r->car.ai_driven = 0;
        r->pod.start_hold = hold;
        r->start(0.5);
        EXPECT_EQ(r->style.launch_done, 1u);
        EXPECT_EQ(r->pod.start_serial, 0u);
        EXPECT_EQ(r->pod.turbo, 0.0f);
        EXPECT_EQ(r->pod.stall, 0.0f);
        EXPECT_EQ(r->style.events, 0u);
        EXPECT_EQ(r->pod.start_hold, 0.0f);
    }
}

// The pod (slot 0) at progress 100 m; rival slot 3 at `rival` metres and `gap` metres beside it.
struct PassRig : StyleRig {
    PassRig() : StyleRig(0) {
        entry(0).progress = 100.0f;
        entry(3).entity = 103;
    }
    void rival(f32 progress, f32 gap = 20.0f) {
        entry(3).progress = progress;
        entry(3).position[0] = gap;
    }
};

TEST(DvStylePasses, OvertakeOrClosePassByDistance) {
    struct Case {
        f32 gap;
        u32 kind;
    };
    for (const Case c : {Case{20.0f, DV_STYLE_OVERTAKE}, Case{8.9f, DV_STYLE_CLOSE_PASS}, Case{9.0f, DV_STYLE_OVERTAKE}}) {
        auto r = std::make_unique<PassRig>();
        r->start(10.0);
        r->rival(110.0f, c.gap);
        r->step();
        r->rival(99.0f, c.gap);
        r->step();
        EXPECT_EQ(r->style.events, 1u) << c.gap;
        EXPECT_EQ(r->style.last_kind, c.kind) << c.gap;
        EXPECT_EQ(r->style.pass_cooldown[3], 8.0f);
    }
}

TEST(DvStylePasses, SameRivalTwiceWithinEightSecondsScoresOnce) {
    auto r = std::make_unique<PassRig>();
    r->start(10.0);
    r->rival(110.0f);
    r->step();
    r->rival(99.0f);
    r->step();
    ASSERT_EQ(r->style.counts[DV_STYLE_OVERTAKE], 1u);
    // It passes us back and we pass it again two seconds later: no score.
    r->rival(105.0f);
    r->step(240);
    r->rival(99.0f);
    r->step();
    EXPECT_EQ(r->style.counts[DV_STYLE_OVERTAKE], 1u);
    // After the cooldown has run out a pass on it scores again.
    r->rival(105.0f);
    r->step(720);
    r->rival(99.0f);
    r->step();
    EXPECT_EQ(r->style.counts[DV_STYLE_OVERTAKE], 2u);
}

TEST(DvStylePasses, NoneInTheFirstSixSecondsNorByALeapNorOnAFinishedRival) {
    auto r = std::make_unique<PassRig>();
    r->start();
    r->rival(110.0f);
    r->step();
    r->rival(99.0f);
    r->step();
    EXPECT_EQ(r->style.events, 0u);
    EXPECT_EQ(r->style.pass_cooldown[3], 0.0f);  // the early pass took no cooldown

    r->progress.race_time = 6.0;
    r->rival(110.0f);
    r->step();
    r->rival(70.0f);  // 30 m behind in one step: a respawn, not a pass
    r->step();
    EXPECT_EQ(r->style.events, 0u);

    r->rival(110.0f);
    r->step();
    r->entry(3).finished = 1;
    r->rival(99.0f);
    r->step();
    EXPECT_EQ(r->style.events, 0u);

    // Unfinished again, a pass on it scores.
    r->entry(3).finished = 0;
    r->rival(110.0f);
    r->step();
    r->rival(99.0f);
    r->step();
    EXPECT_EQ(r->style.counts[DV_STYLE_OVERTAKE], 1u);
}

TEST(DvStyleHits, CreditOnlyTheAttacker) {
    auto r = std::make_unique<StyleRig>(2);
    r->entry(5).entity = 105;
    r->start();
    struct Case {
        u32 victim, by;
        u32 wreck;
        u32 kind;  // 0: no score
    };
    const Case cases[] = {
        {5, 2, 0, DV_STYLE_DIRECT_HIT},
        {5, 2, 1, DV_STYLE_TAKEDOWN},
        {5, 4, 0, 0},  // another attacker
        {2, 2, 0, 0},  // the pod's own slot
    };
    u32 hits = 0;
    for (const Case& c : cases) {
        const u32 before = r->style.events;
        r->entry(c.victim).hit_serial += 1;
        r->entry(c.victim).hit_by = c.by;
        r->entry(c.victim).hit_wreck = c.wreck;
        r->step();
        if (c.kind) ++hits;
        EXPECT_EQ(r->style.hits, hits);
        EXPECT_EQ(r->style.events, before + (c.kind ? 1u : 0u));
        if (c.kind) {
            EXPECT_EQ(r->style.last_kind, c.kind);
        }
        // Seen once: the same serial does not score again.
        r->step();
        EXPECT_EQ(r->style.hits, hits);
    }
}

TEST(DvStyleHits, AnEntryClearedByBenchingCreditsNobody) {
    auto r = std::make_unique<StyleRig>(0);
    r->entry(5).entity = 105;
    r->entry(5).hit_serial = 3;
    r->entry(5).hit_by = 2;
    r->start();
    // The pod of slot 5 is benched: its entry is cleared, `hit_by` 0 included.
    r->entry(5) = DvStandingsEntry{};
    r->step();
    EXPECT_EQ(r->style.hits, 0u);
    // Back in the race with the counter it had: nothing new either.
    r->entry(5).entity = 105;
    r->entry(5).hit_serial = 3;
    r->step();
    EXPECT_EQ(r->style.hits, 0u);
    EXPECT_EQ(r->style.events, 0u);
}

TEST(DvStyleEvents, DriftsBigAirAndSlingshot) {
    auto r = std::make_unique<StyleRig>(0);
    r->start();
    struct Drift {
        u32 perfect;
        f32 turbo;
        u32 kind, points;  // points at chain length 1 (each drift below is the first of its chain)
    };
    const Drift drifts[] = {
        {0, 1.0f, DV_STYLE_DRIFT_TURBO, 150},
        {0, 1.5f, DV_STYLE_SUPER_DRIFT, 300},
        {1, 1.0f, DV_STYLE_PERFECT_DRIFT, 250},
        {1, 1.6f, DV_STYLE_PERFECT_DRIFT, 450},
    };
    for (const Drift& d : drifts) {
        r->pod.drift_boost_count += 1;
        r->pod.perfect_drift_count += d.perfect;
        r->pod.turbo = d.turbo;
        r->step();
        EXPECT_EQ(r->style.last_kind, d.kind);
        EXPECT_EQ(r->style.last_points, d.points);
        r->step(500);  // the chain times out
        EXPECT_EQ(r->style.chain, 0u);
    }

    struct Air {
        f32 air;
        u32 points;  // 0: no event
    };
    for (const Air a : {Air{0.8f, 0}, Air{1.5f, 290}, Air{10.0f, 440}}) {
        const u32 before = r->style.events;
        r->events.landing_count += 1;
        r->events.landing_air_time = a.air;
        r->step();
        EXPECT_EQ(r->style.events, before + (a.points ? 1u : 0u)) << a.air;
        if (a.points) {
            EXPECT_EQ(r->style.last_points, a.points) << a.air;
        }
        r->step(500);
    }

    // Leaving a full draft is a slingshot, once per six seconds.
    const u32 before = r->style.counts[DV_STYLE_SLINGSHOT];
    for (u32 k = 0; k < 2; ++k) {
        r->pod.draft = 0.95f;
        r->step();
        r->pod.draft = 0.0f;
        r->step();
    }
    EXPECT_EQ(r->style.counts[DV_STYLE_SLINGSHOT], before + 1);
    r->step(720);
    r->pod.draft = 0.95f;
    r->step();
    r->pod.draft = 0.04f;
    r->step();
    EXPECT_EQ(r->style.counts[DV_STYLE_SLINGSHOT], before + 2);

    // Turbo pads only count.
    r->pod.pad_serial += 3;
    r->step();
    EXPECT_EQ(r->style.pads, 3u);
}

TEST(DvStyleChain, BankedAfterThreeAndAHalfQuietSeconds) {
    auto r = std::make_unique<StyleRig>(0);
    r->start();
    r->pod.drift_boost_count += 1;
    r->step();
    r->step(400);
    EXPECT_EQ(r->style.chain, 1u);
    EXPECT_EQ(r->style.banked, 0u);
    r->step(30);
    EXPECT_EQ(r->style.chain, 0u);
    EXPECT_EQ(r->style.banked, 150u);
    EXPECT_EQ(r->style.bank_events, 1u);
    EXPECT_EQ(r->style.last_banked, 150u);
    EXPECT_EQ(r->style.chain_timer, 0.0f);
}

// Six drift turbos in a row: 2250 banked at the fifth, 750 running.
static void dv_six_drifts(StyleRig* r) {
    for (u32 i = 0; i < 6; ++i) {
        r->pod.drift_boost_count += 1;
        r->step();
    }
    ASSERT_EQ(r->style.banked, 2250u);
    ASSERT_EQ(r->style.chain_points, 750u);
}

TEST(DvStyleChain, BreaksLoseTheUnbankedPoints) {
    struct Case {
        const char* what;
        u32 wreck;
        u32 impact;
        f32 strength;
        f32 crash;
        b32 breaks;
    };
    const Case cases[] = {
        {"wreck", 1, 0, 0.0f, 0.0f, 1},
        {"hard impact", 0, 1, 0.3f, 0.0f, 1},
        {"soft impact", 0, 1, 0.25f, 0.0f, 0},
        {"crashing", 0, 0, 0.0f, 0.5f, 1},
    };
    for (const Case& c : cases) {
        auto r = std::make_unique<StyleRig>(0);
        r->start();
        dv_six_drifts(r.get());
        const f32 meter = r->style.meter;
        r->events.wreck_count += c.wreck;
        r->events.impact_count += c.impact;
        r->events.impact_strength = c.strength;
        r->pod.crash_left = c.crash;
        r->step();
        EXPECT_EQ(r->style.banked, 2250u) << c.what;
        if (c.breaks) {
            EXPECT_EQ(r->style.chains_broken, 1u) << c.what;
            EXPECT_EQ(r->style.break_events, 1u) << c.what;
            EXPECT_EQ(r->style.lost_points, 750u) << c.what;
            EXPECT_EQ(r->style.chain, 0u) << c.what;
            EXPECT_EQ(r->style.chain_points, 0u) << c.what;
            EXPECT_FLOAT_EQ(r->style.meter, meter * 0.6f) << c.what;
        } else {
            EXPECT_EQ(r->style.chains_broken, 0u) << c.what;
            EXPECT_EQ(r->style.chain, 6u) << c.what;
        }
        // Nothing to break: a second wreck without a chain counts nothing.
        r->style.chain = 0;
        r->style.chain_points = 0;
        r->events.wreck_count += 1;
        r->step();
        EXPECT_EQ(r->style.chains_broken, c.breaks ? 1u : 0u) << c.what;
    }
}

TEST(DvStyleLaps, WhatSpoilsTheLastCleanLap) {
    struct Case {
        const char* what;
        b32 respawn;
        f32 wall, pods, slopes;
        b32 clean;
    };
    const Case cases[] = {
        {"nothing", 0, 0.0f, 0.0f, 0.0f, 1},
        {"respawn", 1, 0.0f, 0.0f, 0.0f, 0},
        {"wall damage", 0, 0.01f, 0.0f, 0.0f, 0},
        {"pod damage", 0, 0.0f, 0.02f, 0.0f, 1},
        {"slope damage", 0, 0.0f, 0.0f, 0.02f, 1},
        {"a scratch", 0, 0.0005f, 0.0f, 0.0f, 1},
    };
    for (const Case& c : cases) {
        auto r = std::make_unique<StyleRig>(0);
        r->progress.laps_done = 2;  // the last of three laps
        r->pod.damage_contact = 0.1f;
        r->start();
        r->step(10);
        if (c.respawn) r->car.respawn_serial += 1;
        r->pod.damage_contact += c.wall + c.pods + c.slopes;
        r->pod.damage_pods += c.pods;
        r->pod.damage_slopes += c.slopes;
        r->step(10);
        // The race step finishes the pod after this step's style.
        r->progress.laps_done = 3;
        r->progress.phase = DV_RACE_FINISHED;
        r->step();
        EXPECT_EQ(r->style.clean_laps, c.clean ? 1u : 0u) << c.what;
        EXPECT_EQ(r->style.counts[DV_STYLE_CLEAN_LAP], c.clean ? 1u : 0u) << c.what;
        // Finished: the record freezes with the chain banked.
        EXPECT_EQ(r->style.chain, 0u) << c.what;
        EXPECT_EQ(r->style.banked, c.clean ? 400u : 0u) << c.what;
        const DvStyle frozen = r->style;
        r->pod.drift_boost_count += 1;
        r->events.landing_count += 1;
        r->events.landing_air_time = 2.0f;
        r->step(10);
        EXPECT_EQ(r->style.events, frozen.events) << c.what;
        EXPECT_EQ(r->style.banked, frozen.banked) << c.what;
        EXPECT_EQ(r->style.clean_laps, frozen.clean_laps) << c.what;
    }
}

TEST(DvStyleLaps, CleanLapsMidRaceAndARespawnSpoilsOnlyItsLap) {
    auto r = std::make_unique<StyleRig>(0);
    r->start();
    r->step(5);
    r->progress.laps_done = 1;
    r->step();
    EXPECT_EQ(r->style.clean_laps, 1u);
    r->car.respawn_serial += 1;
    r->step();
    EXPECT_EQ(r->style.events, 1u);  // the respawn step scores nothing
    r->step(5);
    r->progress.laps_done = 2;
    r->step();
    EXPECT_EQ(r->style.clean_laps, 1u);
    r->step(5);
    r->progress.laps_done = 3;
    r->progress.phase = DV_RACE_FINISHED;
    r->step();
    EXPECT_EQ(r->style.clean_laps, 2u);
}

TEST(DvStyleRace, BeforeTheRaceEverythingClearsAndNothingScoresLater) {
    auto r = std::make_unique<StyleRig>(0);
    r->start();
    dv_six_drifts(r.get());
    // Back to the grid: the countdown clears the record to its spawned state.
    r->progress.phase = DV_RACE_COUNTDOWN;
    r->car.held = 1;
    r->step();
    EXPECT_EQ(r->style.banked, 0u);
    EXPECT_EQ(r->style.launch_done, 0u);
    EXPECT_EQ(r->style.multiplier, 1.0f);
    // What happens on the grid is never scored.
    r->pod.drift_boost_count += 2;
    r->events.landing_count += 1;
    r->events.landing_air_time = 3.0f;
    r->entry(4).hit_serial += 1;
    r->entry(4).hit_by = 0;
    r->step();
    r->progress.phase = DV_RACE_RACING;
    r->car.held = 0;
    r->progress.race_time = 0.0;
    r->step(3);
    EXPECT_EQ(r->style.events, 0u);
    EXPECT_EQ(r->style.launch_done, 1u);
}

TEST(DvStyleSurge, AFullMeterFiresAVortSurge) {
    auto r = std::make_unique<StyleRig>(0);
    r->start();
    r->style.meter = 0.95f;
    r->pod.heat = 0.8f;
    r->pod.stall = 0.4f;
    r->pod.turbo = 0.5f;
    r->pod.drift_boost_count += 1;  // +0.16 x 0.6 (the leader's rate)
    r->step();
    EXPECT_EQ(r->style.surges, 1u);
    EXPECT_EQ(r->style.meter, 0.0f);
    EXPECT_FLOAT_EQ(r->style.surge_time, 2.4f);
    EXPECT_EQ(r->pod.turbo, 2.4f);
    EXPECT_EQ(r->pod.heat, 0.0f);
    EXPECT_EQ(r->pod.stall, 0.0f);
    EXPECT_EQ(r->style.counts[DV_STYLE_VORT_SURGE], 1u);
    EXPECT_EQ(r->style.last_points, 500u);
    r->step(120);
    EXPECT_NEAR(r->style.surge_time, 1.4f, 1e-3f);
}

TEST(DvStyleMultiplier, LastLapCupRuleAndPlace) {
    struct Case {
        u32 laps, laps_done, rank, rule;
        f32 multiplier;
    };
    const Case cases[] = {
        {3, 0, 1, 0, 0.6f},  {3, 2, 1, 0, 1.2f},  {0, 2, 1, 0, 1.2f},  // laps 0 counts as three
        {1, 0, 1, 0, 0.6f},                                             // a one-lap race has no last-lap bonus
        {3, 0, 8, 0, 1.3f},  {3, 0, 0, 0, 0.6f},  {3, 0, 12, 0, 1.3f},  // place clamped to 1..8
        {3, 0, 4, 1, 1.8f},  {3, 2, 8, 1, 5.2f},  {3, 0, 1, 2, 0.6f},   // VORT FRENZY doubles
    };
    for (const Case& c : cases) {
        auto r = std::make_unique<StyleRig>(0);
        r->progress.laps = c.laps;
        r->progress.laps_done = c.laps_done;
        r->entry(0).rank = c.rank;
        if (c.rule) {
            r->flow.cup.active = 1;
            r->flow.cup.heat = 2;
            r->flow.cup.rules[2] = c.rule;
        }
        r->start();
        EXPECT_FLOAT_EQ(r->style.multiplier, c.multiplier) << c.laps << " " << c.laps_done << " " << c.rank;
    }
    // A cup whose heat index ran past the last heat has no rule.
    auto r = std::make_unique<StyleRig>(0);
    r->flow.cup.active = 1;
    r->flow.cup.heat = 5;
    r->start();
    EXPECT_FLOAT_EQ(r->style.multiplier, 0.6f);
}

// The pickup touch: the pod at the origin facing +Z (slot 0: engines 2.35 m to each side).
TEST(DvPickupTouch, ReachOfTheHullPointsAndTheCooldown) {
    DvCar car = {};
    DvPod pod = {};
    car.rotation[3] = car.prev_rotation[3] = 1.0f;
    // The pickup's base sits 0.55 m below the pod so that its bob is at pod height at t = 0.
    struct Case {
        f32 x, z, cooldown;
        b32 touched;
    };
    const Case cases[] = {
        {0.0f, 6.0f, 0.0f, 1},
        {0.0f, 6.0f, 0.5f, 0},          // a pickup with a cooldown is never touched
        {2.35f + 4.1f, 3.2f, 0.0f, 1},  // beside the left engine's front point
        {2.35f + 4.3f, 3.2f, 0.0f, 0},
        {0.0f, -3.7f - 3.6f, 0.0f, 1},  // behind the rear point
        {0.0f, -3.7f - 3.8f, 0.0f, 0},
        {0.0f, 20.0f, 0.0f, 0},
    };
    for (const Case& c : cases) {
        const DvPickup p = {{c.x, -0.55f, c.z}, c.cooldown};
        EXPECT_EQ(dv_pickup_touch(&p, &car, &pod, 0, 0.0f, 0.0f), c.touched) << c.x << " " << c.z;
    }
    // However close the pod passes, a pickup with a cooldown stays untouched.
    const DvPickup on = {{0.0f, -0.55f, 0.0f}, 0.01f};
    EXPECT_EQ(dv_pickup_touch(&on, &car, &pod, 0, 0.0f, 0.0f), 0);
}

TEST(DvPickupTouch, FastPassTurnedPodAndTheBob) {
    DvCar car = {};
    DvPod pod = {};
    car.rotation[3] = car.prev_rotation[3] = 1.0f;
    // 100 m in one step right through the pickup: the segment catches it.
    car.prev_position[2] = -50.0f;
    car.position[2] = 50.0f;
    const DvPickup mid = {{0.0f, -0.55f, 0.0f}, 0.0f};
    EXPECT_EQ(dv_pickup_touch(&mid, &car, &pod, 0, 0.0f, 1.0f / 120.0f), 1);
    car.prev_position[0] = car.position[0] = 30.0f;
    EXPECT_EQ(dv_pickup_touch(&mid, &car, &pod, 0, 0.0f, 1.0f / 120.0f), 0);

    // Turned a quarter to face +X, the front points reach a pickup ahead on +X.
    DvCar turned = {};
    const f32 h = sqrtf(0.5f);
    const f32 yaw90[4] = {0.0f, h, 0.0f, h};
    memcpy(turned.rotation, yaw90, sizeof yaw90);
    memcpy(turned.prev_rotation, yaw90, sizeof yaw90);
    const DvPickup ahead_x = {{6.5f, -0.55f, 0.0f}, 0.0f};
    EXPECT_EQ(dv_pickup_touch(&ahead_x, &turned, &pod, 0, 0.0f, 0.0f), 1);
    EXPECT_EQ(dv_pickup_touch(&ahead_x, &car, &pod, 0, 0.0f, 0.0f), 0);
    DvCar still = {};
    still.rotation[3] = still.prev_rotation[3] = 1.0f;
    EXPECT_EQ(dv_pickup_touch(&ahead_x, &still, &pod, 0, 0.0f, 0.0f), 0);

    // Right above the left engine's front point: 4.05 m up at the middle of the bob, 4.4 m at its
    // top (out of reach), 3.7 m at its bottom.
    const DvPickup above = {{2.35f, 3.5f, 3.2f}, 0.0f};
    const f32 top = 1.5707963f / 2.5f, bottom = 4.712389f / 2.5f;
    EXPECT_EQ(dv_pickup_touch(&above, &still, &pod, 0, top, 0.0f), 0);
    EXPECT_EQ(dv_pickup_touch(&above, &still, &pod, 0, bottom, 0.0f), 1);
    // The index shifts the bob's phase: index 3 at the "top" time is near the bottom.
    EXPECT_EQ(dv_pickup_touch(&above, &still, &pod, 3, top, 0.0f), 1);
}

}  // namespace
