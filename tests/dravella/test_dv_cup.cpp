// The Party Cup on plain records: the seeded worlds and rules, heat scoring with its awards and the
// doubled fifth heat, cup places, the grudge holder, a whole cup through the scoring body with the
// final's career payment, practice cups, the heat's log lines, and the scoring system on a bare
// world on one lane and on four.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../test_support.h"
#include "dravella/dv_career.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_style.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "lib/lane_test_harness.h"

namespace {

// One u32 per cup slot, indexed by slot, as used for the ranks, style points, hits, heat points
// and awards below.
typedef u32 Slots[DV_CUP_SLOTS];

// Copies a heat-count array into a vector so that gtest can compare it whole and print both sides
// when it fails.
std::vector<u32> five(const u32* v) { return std::vector<u32>(v, v + DV_CUP_HEATS); }
// The same copy for a slot-count array.
std::vector<u32> eight(const u32* v) { return std::vector<u32>(v, v + DV_CUP_SLOTS); }

// ---------------------------------------------------------------------------------------------
// Set-up

TEST(DvCupSetup, SeedsGiveTheirWorldsAndRules) {
    // One setup case: the first world, the world count, the seed, and the worlds and rules the
    // draw must give; an empty `rules` leaves the rules unchecked.
    struct Case {
        u32 first, count;
        u64 seed;
        std::vector<u32> worlds, rules;
    };
    // The 10/7 case draws exactly like the 3/7 case, so the first world is taken modulo the count
    // (10 mod 7 = 3). The 1 and 0xABCD00000001 seeds give the same draw as each other.
    const Case cases[] = {
        {0, 7, 0x5EED0000ull, {0, 3, 4, 5, 6}, {0, 1, 2, 3, 4}},
        {0, 7, 1, {0, 6, 5, 2, 1}, {0, 5, 3, 1, 5}},
        {3, 7, 0x5EED0000ull, {3, 6, 4, 5, 0}, {0, 1, 2, 3, 4}},
        // Only the seed's low 32 bits draw: the high half changes nothing.
        {0, 7, 0xABCD00000001ull, {0, 6, 5, 2, 1}, {0, 5, 3, 1, 5}},
        // A first world past the count wraps; one world (or none) runs every heat on it.
        {10, 7, 0x5EED0000ull, {3, 6, 4, 5, 0}, {0, 1, 2, 3, 4}},
        {5, 1, 9, {0, 0, 0, 0, 0}, {}},
        {5, 0, 9, {0, 0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        DvCupTable t;
        memset(&t, 0xAB, sizeof t);  // a cup that ran before: everything but the draw is cleared
        dv_cup_setup(&t, c.first, c.count, c.seed);
        // A label of first/count/seed, attached to every failure so the failing case can be told
        // apart.
        const std::string what = std::to_string(c.first) + "/" + std::to_string(c.count) + "/" + std::to_string(c.seed);
        EXPECT_EQ(five(t.worlds), c.worlds) << what;
        // The one-world and no-world cases list no rules, so only their worlds are compared.
        if (!c.rules.empty()) {
            EXPECT_EQ(five(t.rules), c.rules) << what;
        }
        EXPECT_EQ(t.active, 1u);
        EXPECT_EQ(t.seed, c.seed);
        // The six counters are summed so that one check covers them all; a field left at the 0xAB
        // fill shows up as a nonzero sum.
        EXPECT_EQ(t.finished + t.heat + t.scored_race + t.world_request + t.reward + t.result_flags, 0u) << what;
        EXPECT_EQ(t.next_heat_wait, 0.0f);
        for (u32 i = 0; i < DV_CUP_SLOTS; ++i)
            EXPECT_EQ(t.points[i] + t.heat_points[i] + t.heat_place[i] + t.awards[i], 0u) << what << " slot " << i;
    }
}

// Sweeps every first world against 300 seeds and checks the draw's rules rather than exact values.
TEST(DvCupSetup, SevenWorldsGiveFiveDifferentWorldsAndNeighbouringRulesDiffer) {
    for (u32 first = 0; first < 7; ++first) {
        for (u32 seed = 0; seed < 300; ++seed) {
            DvCupTable t;
            // Seeds step by 7919 from the same base the other tests use.
            dv_cup_setup(&t, first, 7, 0x5EED0000ull + seed * 7919u);
            EXPECT_EQ(t.worlds[0], first);
            EXPECT_EQ(t.rules[0], 0u) << "the first heat is always CLASSIC";
            u32 seen = 0;
            for (u32 i = 0; i < DV_CUP_HEATS; ++i) {
                ASSERT_LT(t.worlds[i], 7u);
                // Each heat's world sets one bit, so a popcount of 5 after five heats means no
                // world was drawn twice.
                seen |= 1u << t.worlds[i];
                if (i == 0) continue;
                // Heats after the first draw their rule from 1..5 only, so CLASSIC (0) appears
                // solely in heat 0, and no rule may repeat the heat just before it.
                EXPECT_GE(t.rules[i], 1u);
                EXPECT_LE(t.rules[i], 5u);
                EXPECT_NE(t.rules[i], t.rules[i - 1]) << "seed " << seed << " heat " << i;
            }
            EXPECT_EQ(__builtin_popcount(seen), 5) << "first " << first << " seed " << seed;
        }
    }
}

// Rule 6 and the largest u32 are out of range, and both must fall back to the CLASSIC name and
// text.
TEST(DvCupRules, NamesAndTexts) {
    struct Case {
        u32 rule;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {0, "CLASSIC", "STRAIGHT RACING / ITEMS ON"},
        {1, "VORT FRENZY", "VORT FLOW FILLS TWICE AS FAST"},
        {2, "CANYON FURY", "HAZARDS RUN HOT FROM THE START"},
        {3, "SCRAP RAIN", "DRONES RESPAWN TWICE AS FAST / HITS DO HALF DAMAGE"},
        {4, "GRUDGE MATCH", "GRUDGES LOCK IN FAST / GRUDGE AWARD +5"},
        {5, "SHOWBOAT HEAT", "TOP STYLE AWARD +5"},
        {6, "CLASSIC", "STRAIGHT RACING / ITEMS ON"},
        {0xFFFFFFFFu, "CLASSIC", "STRAIGHT RACING / ITEMS ON"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(dv_cup_rule_name(c.rule), c.name) << c.rule;
        EXPECT_STREQ(dv_cup_rule_text(c.rule), c.text) << c.rule;
    }
}

// ---------------------------------------------------------------------------------------------
// Heat scoring

const Slots kRanks = {1, 2, 3, 4, 5, 6, 7, 8};
// All zeros: no style points and no hits, so no style or hits award can be given.
const Slots kNone = {};

// A cup on `heat` whose rules are all `rule` (heat 0 included, to test any rule in any heat).
DvCupTable cup_at(u32 heat, u32 rule) {
    // Sets up a normal cup, then overwrites the heat index and every heat's rule with the one
    // under test.
    DvCupTable t;
    dv_cup_setup(&t, 0, 7, 0x5EED0000ull);
    t.heat = heat;
    for (u32 i = 0; i < DV_CUP_HEATS; ++i) t.rules[i] = rule;
    return t;
}

// With ranks 1..8 the place points are 12,10,8,7,6,5,4,3. Grudge holder 0 gives slot 0 +2 (14).
// The hits tie between slots 1 and 5 goes to slot 1 (+2, 12). Slot 3's style gives +2 (9).
TEST(DvCupHeatScore, WorkedExamples) {
    const Slots style = {0, 0, 0, 300, 0, 0, 0, 0};
    const Slots hits = {0, 2, 0, 0, 0, 2, 0, 0};
    DvCupTable t;
    dv_cup_setup(&t, 0, 7, 0x5EED0000ull);
    // The return value is the heat index plus one, here 1 for heat 0.
    EXPECT_EQ(dv_cup_heat_score(&t, kRanks, style, hits, 0), 1u);
    EXPECT_EQ(eight(t.heat_points), (std::vector<u32>{14, 12, 8, 9, 6, 5, 4, 3}));
    EXPECT_EQ(eight(t.points), (std::vector<u32>{14, 12, 8, 9, 6, 5, 4, 3}));
    // The award bits seen across these tests: 1 is style, 2 is hits, 4 is grudge, so slot 0 holds
    // 4, slot 1 holds 2 and slot 3 holds 1.
    EXPECT_EQ(eight(t.awards), (std::vector<u32>{4, 2, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(eight(t.heat_place), eight(kRanks));
    Slots places;
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) places[i] = dv_cup_place(&t, i);
    // Slot 3's 9 points now outrank slot 2's 8, so those two swap places while the rest keep their
    // heat ranks.
    EXPECT_EQ(eight(places), (std::vector<u32>{1, 2, 4, 3, 5, 6, 7, 8}));
    EXPECT_EQ(t.finished, 0u);
    EXPECT_EQ(t.heat, 0u) << "the flow advances the heat, not the scoring";

    // In heat 4 the place points double (24,20,16,...) but awards do not. SHOWBOAT lifts the style
    // award to +5: slot 0 is 24+2=26, slot 1 is 20+2=22, slot 3 is 14+5=19.
    DvCupTable last = cup_at(4, DV_CUP_RULE_SHOWBOAT_HEAT);
    EXPECT_EQ(dv_cup_heat_score(&last, kRanks, style, hits, 0), 5u);
    EXPECT_EQ(eight(last.heat_points), (std::vector<u32>{26, 22, 16, 19, 12, 10, 8, 6}));
    EXPECT_EQ(last.finished, 1u);
}

TEST(DvCupHeatScore, AwardsByRuleAndHeat) {
    // `grudge` is the slot holding the grudge; 8 means nobody holds it.
    struct Case {
        const char* what;
        u32 heat, rule;
        Slots style, hits;
        u32 grudge;
        Slots points, awards;
    };
    // Traces: in the tie case, slot 2 beats slot 5 for style (8+2) and slot 6 beats slot 7 for
    // hits (4+2). In the case where one slot takes all three, slot 7 gets 3+2+2+2=9 with awards 7.
    // Under GRUDGE MATCH, slot 4 gets 6+5=11. In the fifth heat, slot 0 gets 24 plus hits 2 plus
    // grudge 2 = 28.
    const Case cases[] = {
        {"nobody styled or hit: no such awards", 1, DV_CUP_RULE_VORT_FRENZY, {}, {}, 8,
         {12, 10, 8, 7, 6, 5, 4, 3}, {}},
        {"ties go to the lowest slot", 2, DV_CUP_RULE_CANYON_FURY, {0, 0, 50, 0, 0, 50, 0, 0}, {0, 0, 0, 0, 0, 0, 3, 3}, 8,
         {12, 10, 10, 7, 6, 5, 6, 3}, {0, 0, 1, 0, 0, 0, 2, 0}},
        {"one slot takes all three", 1, DV_CUP_RULE_SCRAP_RAIN, {0, 0, 0, 0, 0, 0, 0, 900}, {0, 0, 0, 0, 0, 0, 0, 1}, 7,
         {12, 10, 8, 7, 6, 5, 4, 9}, {0, 0, 0, 0, 0, 0, 0, 7}},
        {"GRUDGE MATCH: the grudge is worth 5", 3, DV_CUP_RULE_GRUDGE_MATCH, {}, {}, 4,
         {12, 10, 8, 7, 11, 5, 4, 3}, {0, 0, 0, 0, 4, 0, 0, 0}},
        {"GRUDGE MATCH leaves the style award at 2", 3, DV_CUP_RULE_GRUDGE_MATCH, {10, 0, 0, 0, 0, 0, 0, 0}, {}, 8,
         {14, 10, 8, 7, 6, 5, 4, 3}, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"SHOWBOAT HEAT early: style 5", 1, DV_CUP_RULE_SHOWBOAT_HEAT, {0, 1, 0, 0, 0, 0, 0, 0}, {}, 0,
         {14, 15, 8, 7, 6, 5, 4, 3}, {4, 1, 0, 0, 0, 0, 0, 0}},
        {"fifth heat: places doubled, awards not", 4, DV_CUP_RULE_CLASSIC, {0, 0, 0, 0, 0, 0, 0, 5}, {5, 0, 0, 0, 0, 0, 0, 0}, 0,
         {28, 20, 16, 14, 12, 10, 8, 8}, {6, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        DvCupTable t = cup_at(c.heat, c.rule);
        EXPECT_EQ(dv_cup_heat_score(&t, kRanks, c.style, c.hits, c.grudge), c.heat + 1) << c.what;
        EXPECT_EQ(eight(t.heat_points), eight(c.points)) << c.what;
        EXPECT_EQ(eight(t.awards), eight(c.awards)) << c.what;
        // Only the fifth heat, index 4, marks the cup finished.
        EXPECT_EQ(t.finished, c.heat == 4 ? 1u : 0u) << c.what;
    }
    // An inactive table (or a heat index past the cup) scores under CLASSIC.
    DvCupTable off = cup_at(1, DV_CUP_RULE_SHOWBOAT_HEAT);
    // Slot 0's style would earn +5 under SHOWBOAT, but the inactive table pays the CLASSIC +2,
    // giving 12+2=14.
    off.active = 0;
    const Slots style = {3, 0, 0, 0, 0, 0, 0, 0};
    dv_cup_heat_score(&off, kRanks, style, kNone, 8);
    EXPECT_EQ(off.heat_points[0], 14u);
    // Heat 7 is scored like the final under CLASSIC: doubled place points 24 plus the style award
    // 2 make 26, and the cup is marked finished.
    DvCupTable past = cup_at(7, DV_CUP_RULE_SHOWBOAT_HEAT);
    dv_cup_heat_score(&past, kRanks, style, kNone, 8);
    EXPECT_EQ(past.heat_points[0], 26u);
    EXPECT_EQ(past.finished, 1u);
}

TEST(DvCupHeatScore, RanksOutsideOneToEightPayNoPlacePoints) {
    // Ranks 0 and 9 fall outside 1..8 and pay nothing. The rest are doubled in heat 4: rank 1 pays
    // 24 and rank 4 pays 14.
    const Slots ranks = {1, 0, 9, 4, 5, 6, 7, 8};
    DvCupTable t = cup_at(4, DV_CUP_RULE_CLASSIC);
    dv_cup_heat_score(&t, ranks, kNone, kNone, 8);
    EXPECT_EQ(eight(t.heat_points), (std::vector<u32>{24, 0, 0, 14, 12, 10, 8, 6}));
    // The heat place keeps the rank exactly as given, even when it is out of range.
    EXPECT_EQ(t.heat_place[2], 9u);
}

// Equal totals are split by the last heat's place. Slot 3 leads with 30. Among the 20s, slot 1
// (heat place 1) is second, and slots 0 and 2 (both third in the heat) share third. Slots 4 and 5
// share fifth, so slot 6 is seventh.
TEST(DvCupPlace, TiesGoByTheLastHeatsPlace) {
    DvCupTable t;
    dv_cup_setup(&t, 0, 7, 1);
    // Before any scoring all totals and heat places are zero, so every slot ties at place 1.
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) EXPECT_EQ(dv_cup_place(&t, i), 1u) << "before the first heat everyone is first";
    const Slots points = {20, 20, 20, 30, 5, 5, 5, 1};
    const Slots heat_place = {3, 1, 3, 8, 2, 2, 4, 5};
    memcpy(t.points, points, sizeof points);
    memcpy(t.heat_place, heat_place, sizeof heat_place);
    Slots places;
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) places[i] = dv_cup_place(&t, i);
    EXPECT_EQ(eight(places), (std::vector<u32>{3, 2, 3, 1, 5, 5, 7, 8}));
    EXPECT_EQ(dv_cup_place(&t, 9), dv_cup_place(&t, 1)) << "a slot past 7 wraps";
}

// The nemesis and slot 0, the player, are compared by rank, and the better-ranked of the two holds
// the grudge. 8 means no holder.
TEST(DvCupGrudge, HolderByNemesisAndRanks) {
    struct Case {
        const char* what;
        u32 nemesis;
        Slots ranks;
        u32 holder;
    };
    const Case cases[] = {
        {"the player beat the nemesis", 3, {2, 1, 4, 5, 3, 6, 7, 8}, 0},
        {"the nemesis beat the player", 3, {5, 1, 4, 2, 3, 6, 7, 8}, 3},
        {"no nemesis", 8, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
        {"a nemesis past the slots", 200, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
        // A zeroed combat record names slot 0, the player itself: no grudge to settle.
        {"slot 0 is never the nemesis", 0, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(dv_cup_grudge_holder(c.nemesis, c.ranks), c.holder) << c.what;
}

// ---------------------------------------------------------------------------------------------
// Whole cups through the scoring body

struct CupRun {
    // The four records the cup update reads and writes, value-initialised for each run.
    DvFlow flow = {};
    DvCareer career = {};
    DvStandings standings = {};
    DvCombat combat = {};

    CupRun() {
        dv_career_save_defaults(&career.save);
        // DV_MAX_PODS stands for no nemesis, so no grudge award is paid: each winning heat pays
        // slot 0 exactly 12.
        combat.nemesis = DV_MAX_PODS;
        dv_cup_setup(&flow.cup, 0, 7, 0x5EED0000ull);
        // Races starts at 10, so the first heat's race number, 11, differs from the cleared
        // `scored_race`.
        flow.races = 10;
    }
    // One heat: the race runs (races grows), its results show and the scoring runs `frames` times;
    // then the flow's confirm moves on to the next heat.
    void heat(const Slots ranks, const Slots style = kNone, const Slots hits = kNone, u32 frames = 1) {
        // A new race number is what lets the update score these results: a heat whose number
        // equals `scored_race` is not scored again.
        flow.races += 1;
        flow.state = DV_FLOW_RESULTS;
        for (u32 i = 0; i < DV_CUP_SLOTS; ++i) {
            standings.entries[i].rank = ranks[i];
            standings.entries[i].style_points = style[i];
            standings.entries[i].hits = hits[i];
        }
        // Null pod and style arrays leave those racer records out of the update.
        for (u32 f = 0; f < frames; ++f) dv_cup_update(&flow, &career, &standings, &combat, nullptr, nullptr);
    }
    void next() {
        // Moves to the next heat as the flow's confirm would, and stops once the final has
        // finished the cup.
        if (!flow.cup.finished) flow.cup.heat += 1;
    }
};

// A cup won in every heat: 12 points in each of four heats plus 24 in the doubled final make 72.
// The win pays 1100, and the career's races, wins, cups, cup wins and podiums each go up by one.
TEST(DvCupRun, WinningEveryHeatPays1100) {
    CupRun r;
    r.career.save.credits = 1000;
    r.career.save.cups = 2;
    r.career.save.cup_best = 60;
    r.career.save.races = 7;
    r.career.save.wins = 1;
    r.career.save.contracts.items[0] = 1;
    for (u32 h = 0; h < DV_CUP_HEATS; ++h) {
        r.heat(kRanks, kNone, kNone, 3);  // later frames of the same results score nothing more
        EXPECT_EQ(r.flow.cup.scored_race, r.flow.races);
        // 12, 24, 36 and 48 after the first four heats, then 72 after the doubled final.
        EXPECT_EQ(r.flow.cup.points[0], h < 4 ? 12 * (h + 1) : 72u) << "heat " << h;
        EXPECT_EQ(r.flow.cup.finished, h == 4 ? 1u : 0u);
        if (h < 4) {
            EXPECT_EQ(r.career.save.credits, 1000u) << "only the final pays";
        }
        r.next();
    }
    EXPECT_EQ(r.flow.cup.points[0], 12u * 4 + 24) << "72 points before awards";
    // Slot 7 is always eighth: 3 points in four heats plus 6 in the final make 18.
    EXPECT_EQ(r.flow.cup.points[7], 3u * 4 + 6);
    EXPECT_EQ(r.flow.cup.reward, 1100u);
    EXPECT_EQ(r.career.reward, 1100u);
    EXPECT_EQ(r.career.save.credits, 2100u);
    EXPECT_EQ(r.career.save.races, 8u);
    EXPECT_EQ(r.career.save.wins, 2u);
    EXPECT_EQ(r.career.save.cups, 3u);
    EXPECT_EQ(r.career.save.cup_wins, 1u);
    EXPECT_EQ(r.career.save.cup_podiums, 1u);
    EXPECT_EQ(r.career.save.cup_best, 72u);
    // FIRST_WIN because no cup had been won before, and BEST_POINTS because 72 beats the saved
    // best of 60.
    EXPECT_EQ(r.flow.cup.result_flags, (u32)(DV_CUP_RESULT_FIRST_WIN | DV_CUP_RESULT_BEST_POINTS));
    EXPECT_EQ(r.career.save.contracts.items[0], 2u);
    EXPECT_EQ(r.career.dirty, 1u);
    EXPECT_TRUE(dv_career_validate(&r.career.save));

    // More frames in the finished cup's results, or a new race number while the table is still
    // up, never pay the final again.
    r.flow.races += 1;
    r.heat(kRanks, kNone, kNone, 2);
    EXPECT_EQ(r.career.save.credits, 2100u);
    EXPECT_EQ(r.career.save.cups, 3u);
    EXPECT_EQ(r.flow.cup.points[0], 72u);
}

TEST(DvCupRun, FinalPaysByPlaceAndFlagsResults) {
    struct Case {
        const char* what;
        // The remaining slots take 1..8 in slot order, skipping the player's rank. For rank 3 they
        // take 1,2,4,5,6,7,8.
        u32 player_rank;  // in every heat; the others fill the remaining ranks in slot order
        u32 credits, cups, cup_wins, cup_best;
        u32 reward, credits_after, wins_added, podiums_added, flags;
    };
    // The reward depends on the final place: first pays 1100, second 1000, third 900 and eighth
    // 400. Third totals 8×4+16=48, which beats 20 for a best. The 999500 credits plus 1000 stop at
    // DV_CAREER_CREDITS_MAX. The repeat winner's 72 does not beat its saved best of 80, so no flag
    // is set.
    const Case cases[] = {
        {"first cup, won", 1, 300, 0, 0, 0, 1100, 1400, 1, 1, DV_CUP_RESULT_FIRST_WIN},
        {"won again, no better total", 1, 300, 4, 2, 80, 1100, 1400, 1, 1, 0},
        {"third, a better total", 3, 300, 1, 1, 20, 900, 1200, 0, 1, DV_CUP_RESULT_BEST_POINTS},
        {"eighth pays 400", 8, 300, 1, 0, 0, 400, 700, 0, 0, DV_CUP_RESULT_BEST_POINTS},
        {"credits saturate", 2, 999500, 1, 0, 100, 1000, DV_CAREER_CREDITS_MAX, 0, 1, 0},
    };
    for (const Case& c : cases) {
        CupRun r;
        r.career.save.credits = c.credits;
        r.career.save.cups = c.cups;
        r.career.save.cup_wins = c.cup_wins;
        r.career.save.cup_best = c.cup_best;
        r.career.save.races = 10;
        Slots ranks;
        for (u32 i = 0, next = 1; i < DV_CUP_SLOTS; ++i) {
            if (i == 0) {
                ranks[0] = c.player_rank;
                continue;
            }
            if (next == c.player_rank) ++next;
            ranks[i] = next++;
        }
        // No nemesis is set, so only place points count and the final place equals the rank in
        // every heat.
        for (u32 h = 0; h < DV_CUP_HEATS; ++h) {
            r.heat(ranks);
            r.next();
        }
        ASSERT_EQ(r.flow.cup.finished, 1u) << c.what;
        EXPECT_EQ(dv_cup_place(&r.flow.cup, 0), c.player_rank) << c.what;
        EXPECT_EQ(r.flow.cup.reward, c.reward) << c.what;
        EXPECT_EQ(r.career.reward, c.reward) << c.what;
        EXPECT_EQ(r.career.save.credits, c.credits_after) << c.what;
        EXPECT_EQ(r.career.save.races, 11u) << c.what;
        EXPECT_EQ(r.career.save.wins, c.wins_added) << c.what;
        EXPECT_EQ(r.career.save.cups, c.cups + 1) << c.what;
        EXPECT_EQ(r.career.save.cup_wins, c.cup_wins + c.wins_added) << c.what;
        EXPECT_EQ(r.career.save.cup_podiums, c.podiums_added) << c.what;
        const u32 total = r.flow.cup.points[0];
        // The saved best is the larger of the old best and this cup's total.
        EXPECT_EQ(r.career.save.cup_best, total > c.cup_best ? total : c.cup_best) << c.what;
        EXPECT_EQ(r.flow.cup.result_flags, c.flags) << c.what;
    }
}

// In a practice cup the table still fills (72 points, finished), but no reward, no flag and no
// byte of the save changes.
TEST(DvCupRun, AutopilotCupShowsItsTableButPaysNothing) {
    CupRun r;
    const DvCareerSave before = r.career.save;
    r.career.practice = 1;  // the career's update marks the race as practice before the cup scores
    for (u32 h = 0; h < DV_CUP_HEATS; ++h) {
        r.heat(kRanks);
        r.next();
    }
    EXPECT_EQ(r.flow.cup.finished, 1u);
    EXPECT_EQ(r.flow.cup.points[0], 72u);
    EXPECT_EQ(r.flow.cup.reward, 0u);
    EXPECT_EQ(r.flow.cup.result_flags, 0u);
    EXPECT_EQ(r.career.reward, 0u);
    EXPECT_EQ(r.career.dirty, 0u);
    EXPECT_EQ(memcmp(&before, &r.career.save, sizeof before), 0) << "no career count may change";
}

// Scoring needs both an active table and the RESULTS state. A scored race shows as `scored_race`
// equal to the race number and 12 points for rank 1.
TEST(DvCupRun, ScoresOnlyActiveCupsInTheirResults) {
    struct Case {
        const char* what;
        u32 active, state;
        b32 scored;
    };
    const Case cases[] = {
        {"results of an active cup", 1, DV_FLOW_RESULTS, 1},
        {"no cup", 0, DV_FLOW_RESULTS, 0},
        {"still racing", 1, DV_FLOW_RACING, 0},
        {"paused", 1, DV_FLOW_PAUSED, 0},
    };
    for (const Case& c : cases) {
        CupRun r;
        r.flow.cup.active = c.active;
        r.flow.races += 1;
        r.flow.state = c.state;
        for (u32 i = 0; i < DV_CUP_SLOTS; ++i) r.standings.entries[i].rank = i + 1;
        dv_cup_update(&r.flow, &r.career, &r.standings, &r.combat, nullptr, nullptr);
        EXPECT_EQ(r.flow.cup.scored_race == r.flow.races, (bool)c.scored) << c.what;
        EXPECT_EQ(r.flow.cup.points[0], c.scored ? 12u : 0u) << c.what;
    }
}

// The grudge award is 2, or 5 under GRUDGE MATCH. The expected points are each rank's place points
// plus the award at the holder, and with no nemesis (8) nobody gets it.
TEST(DvCupRun, NemesisDecidesTheGrudgeAward) {
    struct Case {
        const char* what;
        u32 heat_rule, nemesis;
        Slots ranks;
        u32 holder, award;
    };
    const Case cases[] = {
        {"beating the nemesis", DV_CUP_RULE_CLASSIC, 2, {1, 3, 2, 4, 5, 6, 7, 8}, 0, 2},
        {"losing to it", DV_CUP_RULE_CLASSIC, 2, {3, 1, 2, 4, 5, 6, 7, 8}, 2, 2},
        {"beating it under GRUDGE MATCH", DV_CUP_RULE_GRUDGE_MATCH, 5, {2, 1, 3, 4, 5, 6, 7, 8}, 0, 5},
        {"without a nemesis", DV_CUP_RULE_GRUDGE_MATCH, 8, {2, 1, 3, 4, 5, 6, 7, 8}, 8, 0},
    };
    for (const Case& c : cases) {
        CupRun r;
        // The test sets heat 1 and overwrites only that heat's rule, so the rule under test
        // applies.
        r.flow.cup.heat = 1;
        r.flow.cup.rules[1] = c.heat_rule;
        r.combat.nemesis = c.nemesis;
        r.heat(c.ranks);
        for (u32 i = 0; i < DV_CUP_SLOTS; ++i) {
            const u32 expected = dv_cup_place_points(c.ranks[i]) + (i == c.holder ? c.award : 0u);
            EXPECT_EQ(r.flow.cup.heat_points[i], expected) << c.what << " slot " << i;
            EXPECT_EQ(r.flow.cup.awards[i], i == c.holder ? (u32)DV_CUP_AWARD_GRUDGE : 0u) << c.what << " slot " << i;
        }
    }
}

TEST(DvCupRun, HeatLogLines) {
    // Nine log lines are expected: one heat line, then one racer line per slot in slot order, so
    // racer 2's line is message 3.
    CupRun r;
    r.flow.cup.heat = 2;
    // Nemesis 3 ranks fourth and the player ranks first, so the player holds the grudge and the
    // heat line reads "grudge 0".
    r.combat.nemesis = 3;
    r.combat.hits = 4;
    r.combat.counters = 1;
    r.combat.uses = 9;
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) r.standings.entries[i].progress = 1000.0f - 10.0f * (f32)i;
    r.standings.entries[0].finished = 1;
    r.standings.entries[0].finish_time = 61.5;
    DvPod pod = {};
    pod.rescues = 2;
    pod.limp_time = 1.5f;
    pod.left_health = 1.0f;
    pod.right_health = 0.5f;
    DvStyle style = {};
    style.banked = 300;
    style.best_chain = 4;
    style.surges = 1;
    style.chains_broken = 2;
    style.hits = 3;
    style.counts[DV_STYLE_DRIFT_TURBO] = 5;
    style.counts[DV_STYLE_SUPER_DRIFT] = 1;
    style.counts[DV_STYLE_OVERTAKE] = 6;
    style.counts[DV_STYLE_CLOSE_PASS] = 2;
    style.counts[DV_STYLE_BIG_AIR] = 7;
    style.counts[DV_STYLE_SLINGSHOT] = 8;
    style.counts[DV_STYLE_PERFECT_START] = 1;
    style.counts[DV_STYLE_PERFECT_DRIFT] = 3;
    style.counts[DV_STYLE_CLEAN_LAP] = 1;
    style.pads = 11;
    // Only slot 2 has pod and style records; the null slots log zeros for those fields, as racer
    // 0's line shows.
    const DvPod* pods[DV_CUP_SLOTS] = {nullptr, nullptr, &pod};
    const DvStyle* styles[DV_CUP_SLOTS] = {nullptr, nullptr, &style};
    const Slots ranks = {1, 2, 3, 4, 5, 6, 7, 8};
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) r.standings.entries[i].rank = ranks[i];
    r.flow.races += 1;
    r.flow.state = DV_FLOW_RESULTS;
    LogCapture log;
    dv_cup_update(&r.flow, &r.career, &r.standings, &r.combat, pods, styles);
    EXPECT_EQ(log.count, 9u);
    const std::string rule = dv_cup_rule_name(r.flow.cup.rules[2]);
    // The heat index 2 is logged one-based, as "heat 3".
    EXPECT_TRUE(log.has("dravella", "cup: heat 3 world " + std::to_string(r.flow.cup.worlds[2]) + " rule " + rule +
                                        " nemesis 3 grudge 0 hits 4 counters 1 uses 9"))
        << log.messages[0];
    EXPECT_TRUE(log.has("dravella",
                        "cup: racer 0 rescues 0 limp 0 health 0 rank 1 fin 1 t 61.5 gap 0 style 0 combo 0 surge 0 "
                        "breaks 0 take 0 drift 0/0 pass 0/0 air 0 sling 0 pstart 0 pdrift 0 clean 0 pads 0 pts 14 total 14"))
        << log.messages[1];
    // Health 0.75 is the mean of the two sides, 1.0 and 0.5. Gap 20 is the progress slot 2 trails
    // the leader by (1000 − 980). "take 3" is the style record's hits, while the combat record's 4
    // hits appear on the heat line.
    EXPECT_TRUE(log.has("dravella",
                        "cup: racer 2 rescues 2 limp 1.5 health 0.75 rank 3 fin 0 t 0 gap 20 style 300 combo 4 surge 1 "
                        "breaks 2 take 3 drift 5/1 pass 6/2 air 7 sling 8 pstart 1 pdrift 3 clean 1 pads 11 pts 8 total 8"))
        << log.messages[3];
}

// ---------------------------------------------------------------------------------------------
// The scoring system on a bare world

const EcsTerm kCupTerms[] = {
    ECS_SINGLETON_TERM("DvFlow", ECS_ACCESS_READ_WRITE),
    ECS_SINGLETON_TERM("DvCareer", ECS_ACCESS_READ_WRITE),
    ECS_SINGLETON_TERM("DvStandings", ECS_ACCESS_READ),
    ECS_SINGLETON_TERM("DvCombat", ECS_ACCESS_READ),
};

// The test reads the cup table and career back from these records after the lanes finish.
struct CupWorldData {
    DvFlow flow = {};
    DvCareer career = {};
    DvStandings standings = {};
    DvCombat combat = {};
};

// Five heats scored by dv_cup_score on `lanes` lanes, three frames of results each; returns the
// cup table and the career as bytes and counts the racer lines that carried a pod's rescues.
std::vector<u8> dv_cup_on_lanes(u32 lanes, u32* pod_lines) {
    CupWorldData* d = new CupWorldData();
    dv_career_save_defaults(&d->career.save);
    // Nemesis 4 lets grudge awards be paid. The cup starts on world 2 and uses its own seed.
    d->combat.nemesis = 4;
    dv_cup_setup(&d->flow.cup, 2, 7, 0x5EED0000ull + 3);
    std::vector<u8> out;
    EcsWorld* w = nullptr;
    u32 system = 0;
    LogCapture* log = new LogCapture();
    // Lane 0 alone builds the world, its resources, the pod entities and the system; the barrier
    // below holds the other lanes until then.
    lane_test_run(lanes, 0, [&](u32 lane) {
        if (lane == 0) {
            w = ecs_world_create_default();
            ecs_resource_add(w, &d->flow, sizeof d->flow, "DvFlow");
            ecs_resource_add(w, &d->career, sizeof d->career, "DvCareer");
            ecs_resource_add(w, &d->standings, sizeof d->standings, "DvStandings");
            ecs_resource_add(w, &d->combat, sizeof d->combat, "DvCombat");
            const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
            const EcsComponentId style_id = ECS_COMPONENT_REGISTER(w, DvStyle);
            for (u32 i = 0; i < DV_MAX_PODS; ++i) {
                DvPod p = {};
                p.rival = i;
                // Rescues of 100 plus the slot tie each racer line to its own pod, and each
                // standings entry points at that pod's entity.
                p.rescues = 100 + i;
                DvStyle s = {};
                s.banked = 10 * i;
                const EcsEntity e = ecs_entity_new(w);
                ecs_set(w, e, pod_id, &p);
                ecs_set(w, e, style_id, &s);
                d->standings.entries[i].entity = e;
            }
            system = ecs_system_register(w, dv_cup_score, kCupTerms, (i32)KX_ARRAY_COUNT(kCupTerms), ECS_MODE_SINGLE, 0,
                                         "dv_cup_score")
                         ->index;
        }
        lane_barrier_all(tctx_get());
        for (u32 h = 0; h < DV_CUP_HEATS; ++h) {
            if (lane == 0) {
                d->flow.races += 1;
                d->flow.state = DV_FLOW_RESULTS;
                for (u32 i = 0; i < DV_MAX_PODS; ++i) {
                    // Each heat rotates the ranks by one slot and varies the style and hits by
                    // fixed formulas, so both lane counts score identical input.
                    d->standings.entries[i].rank = 1 + (i + h) % DV_MAX_PODS;
                    d->standings.entries[i].style_points = (i * 7 + h * 3) % 5;
                    d->standings.entries[i].hits = (i + 2 * h) % 3;
                }
            }
            // Three frames per heat: lane 0 queues the system and every lane flushes. The expected
            // line count shows the repeated frames log and score a heat only once.
            for (u32 f = 0; f < 3; ++f) {
                if (lane == 0) ecs_system_enqueue(w, system);
                ecs_flush_dt(w, 1.0f / 60.0f);
            }
            // Advances the heat as the flow would, but only after all flushes and only while the
            // cup is unfinished.
            if (lane == 0 && !d->flow.cup.finished) d->flow.cup.heat += 1;
            lane_barrier_all(tctx_get());
        }
        if (lane == 0) ecs_world_destroy(w);
    });
    // The cup table, the save and the career's reward, concatenated so the two lane counts can be
    // compared byte for byte.
    const u8* cup = (const u8*)&d->flow.cup;
    const u8* save = (const u8*)&d->career.save;
    out.insert(out.end(), cup, cup + sizeof d->flow.cup);
    out.insert(out.end(), save, save + sizeof d->career.save);
    out.insert(out.end(), (const u8*)&d->career.reward, (const u8*)&d->career.reward + sizeof d->career.reward);
    *pod_lines = 0;
    // Every pod's rescues lie in 100..107, so a racer line carrying a pod's value always contains
    // " rescues 10".
    for (u32 i = 0; i < log->count; ++i)
        if (strstr(log->messages[i], "cup: racer ") && strstr(log->messages[i], " rescues 10")) *pod_lines += 1;
    delete log;
    delete d;
    return out;
}

}  // namespace

TEST(DvCupScoreSystem, SameCupOnOneAndFourLanes) {
    u32 lines_one = 0, lines_four = 0;
    const std::vector<u8> one = dv_cup_on_lanes(1, &lines_one), four = dv_cup_on_lanes(4, &lines_four);
    // One lane and four lanes must leave byte-identical tables and careers.
    EXPECT_TRUE(one == four);
    DvCupTable t;
    memcpy(&t, one.data(), sizeof t);
    EXPECT_EQ(t.finished, 1u);
    EXPECT_GT(t.reward, 0u);
    u32 total = 0;
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) total += t.points[i];
    EXPECT_GT(total, 0u);
    // Every heat logs one line per racer, each with its own pod's rescues (100 + slot), once.
    EXPECT_EQ(lines_one, 5u * 8);
    EXPECT_EQ(lines_four, 5u * 8);
}
