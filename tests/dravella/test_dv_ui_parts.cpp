// The engine part catalogue and the build stats as the garage and the race read them: every part
// on the worlds that touch it, the worked builds, tiers from an edited save, and the page's pure
// helpers (stat as printed, pilot names, the equip rule).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "dravella/dv_career.h"
#include "dravella/dv_ui_build.h"
#include "dravella/dv_ui_parts.h"

namespace {

struct Six {
    f32 thrust, steering, heat, cooling, top_speed, grip;
};

void expect_six(const DvEngineStats& s, const Six& w, const char* what, f32 tol = 1e-6f) {
    EXPECT_NEAR(s.thrust, w.thrust, tol) << what;
    EXPECT_NEAR(s.steering, w.steering, tol) << what;
    EXPECT_NEAR(s.heat, w.heat, tol) << what;
    EXPECT_NEAR(s.cooling, w.cooling, tol) << what;
    EXPECT_NEAR(s.top_speed, w.top_speed, tol) << what;
    EXPECT_NEAR(s.grip, w.grip, tol) << what;
}

DvCareerSave build_save(u32 left, u32 right, u32 pilot, u32 kt, u32 kc, u32 ks) {
    DvCareerSave s = {};
    dv_career_save_defaults(&s);
    s.left = left, s.right = right, s.pilot = pilot;
    s.levels.count = 3;
    s.levels.items[0] = kt, s.levels.items[1] = kc, s.levels.items[2] = ks;
    return s;
}

TEST(DvUiParts, PartStatsOnTheirWorldsOnAndOffTheRoad) {
    DvEnginePart lancer;
    dv_engine_part_info(&lancer, 1);
    struct Case {
        u32 part, world, off;
        Six want;
    } cases[] = {
        {0, 1, 0, {1.0f, 1.0f, 1.0f, 1.12f, 1.0f, 0.8f}},                   // VECTOR on NIVAL RIDGE
        {3, 1, 0, {0.95f, 1.04f, 0.82f, 1.3216f, 1.06f, 1.0816f}},          // CRYO FIN on ice
        {3, 3, 0, {0.95f, 1.04f, 0.943f, 0.885f, 1.0f, 1.04f}},             // CRYO FIN in lava
        {2, 0, 1, {1.09074f, 0.94f, 0.96f, 1.02f, 0.92f, 1.127f}},          // DUNE HAULER off road, dunes
        {5, 6, 1, {1.08864f, 1.02f, 1.125f, 0.90f, 1.04f, 0.792f}},         // ARC COIL off road, ruins
        {2, 3, 0, {1.06f, 0.94f, 0.96f * 0.9775f, 1.02f, 0.92f, 1.15f}},    // DUNE HAULER in lava
        {4, 5, 0, {1.02f * 1.08f, 1.10f, 1.10f, 1.0f, 0.96f, 1.06f * 1.098f}},  // REED GHOST in the marsh
        {1, 5, 0, {1.08f, 0.94f, 1.22f, 0.92f, 1.10f, 0.88f * 0.9f}},       // the marsh's general grip
        {1, 4, 1, {1.08f * 0.82f, 0.94f, 1.22f, 0.92f * 1.1f, 1.10f, 0.88f * 0.88f}},  // LANCER, IRON REACH, off
        {2, 2, 0, {1.06f * 1.05f, 0.94f, 0.96f, 1.02f, 0.92f, 1.15f}},      // DUNE HAULER in the forest
        {0, 7, 1, {0.9f, 1.0f, 1.0f, 1.0f, 1.0f, 0.88f}},                   // no world rule above 6
        {3, 99, 0, {0.95f, 1.04f, 0.82f, 1.18f, 1.0f, 1.04f}},
        {1, 7, 0, {lancer.thrust, lancer.steering, lancer.heat, lancer.cooling, lancer.top_speed, lancer.grip}},
    };
    for (const Case& c : cases) {
        DvEngineStats s;
        dv_engine_part_stats(&s, c.part, c.world, c.off);
        char what[48];
        snprintf(what, sizeof what, "part %u world %u off %u", c.part, c.world, c.off);
        expect_six(s, c.want, what);
    }
}

TEST(DvUiParts, CosmeticAndOutOfRangePartsHandleExactlyLikeTheVector) {
    for (u32 part : {6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 0xFFFFFFFFu})
        for (u32 world = 0; world < 9; ++world)
            for (u32 off = 0; off < 2; ++off) {
                DvEngineStats v, c;
                dv_engine_part_stats(&v, 0, world, off);
                dv_engine_part_stats(&c, part, world, off);
                EXPECT_EQ(memcmp(&v, &c, sizeof v), 0) << part << " " << world << " " << off;
            }
}

TEST(DvUiParts, PartInfoNamesPricesAndTheVectorOutsideTheRange) {
    DvEnginePart p;
    for (u32 id : {0u, 13u, 0xFFFFFFFFu}) {
        dv_engine_part_info(&p, id);
        EXPECT_STREQ(p.name, "VECTOR") << id;
        EXPECT_EQ(p.price, 0u) << id;
    }
    EXPECT_EQ(dv_engine_part_info(&p, 10), &p);
    EXPECT_STREQ(p.name, "BRASSHEART");
    EXPECT_STREQ(p.blurb, "Weathered brass turbine / looks only");
    EXPECT_EQ(p.price, 450u);
    // The two free parts are the ones a new career owns (bits 0 and 2).
    DvCareerSave fresh = {};
    dv_career_save_defaults(&fresh);
    for (u32 id = 0; id < DV_ENGINE_PART_COUNT; ++id) {
        dv_engine_part_info(&p, id);
        EXPECT_EQ(p.price == 0, ((fresh.engines >> id) & 1u) != 0) << id;
    }
    const u32 prices[DV_ENGINE_PART_COUNT] = {0, 500, 0, 650, 800, 1000, 350, 350, 350, 350, 450, 450, 450};
    for (u32 id = 0; id < DV_ENGINE_PART_COUNT; ++id) EXPECT_EQ(dv_engine_part_info(&p, id)->price, prices[id]) << id;
}

TEST(DvUiParts, WorkedBuildLancerAndVectorWithBrakkOnIronReach) {
    const DvCareerSave s = build_save(1, 0, 2, 2, 1, 3);
    DvEngineStats on, off;
    dv_engine_build_stats(&on, &s, 4, 0);
    expect_six(on, {1.257984f, 1.1155f, 1.102896f, 1.1066f, 1.05f, 0.94f}, "on the road");
    dv_engine_build_stats(&off, &s, 4, 1);
    EXPECT_EQ(dv_ui_build_stat(off.thrust), 108u);
    // As the build page prints them.
    const u32 shown[6] = {dv_ui_build_stat(on.thrust), dv_ui_build_stat(on.top_speed), dv_ui_build_stat(on.steering),
                          dv_ui_build_stat(on.grip),   dv_ui_build_stat(on.heat),      dv_ui_build_stat(on.cooling)};
    const u32 want[6] = {126, 105, 112, 94, 110, 111};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(shown[i], want[i]) << i;
}

TEST(DvUiParts, TiersFromAnEditedSaveCountAsThree) {
    // Cooling tier 13 used as stored gave heat 1 - 13 x 0.08 < 0 (and BRAKK's likewise).
    for (u32 pilot : {0u, 2u}) {
        DvEngineStats edited, top;
        const DvCareerSave e = build_save(5, 5, pilot, 9, 13, 0xFFFFFFFFu);
        const DvCareerSave t = build_save(5, 5, pilot, 3, 3, 3);
        dv_engine_build_stats(&edited, &e, 6, 0);
        dv_engine_build_stats(&top, &t, 6, 0);
        EXPECT_EQ(memcmp(&edited, &top, sizeof top), 0) << pilot;
        EXPECT_GT(edited.heat, 0.0f) << pilot;
    }
    // The tiers in range are used as they are: three thrust tiers add 18% to the pair's average.
    DvEngineStats s;
    const DvCareerSave three = build_save(0, 0, 0, 3, 0, 0);
    dv_engine_build_stats(&s, &three, 0, 0);
    EXPECT_NEAR(s.thrust, 1.18f, 1e-6f);
}

TEST(DvUiParts, DefaultBuildPerWorld) {
    struct Case {
        u32 world;
        Six want;
    } cases[] = {
        {0, {1, 1, 1, 1, 1, 1}},       {1, {1, 1, 1, 1.12f, 1, 0.8f}}, {2, {1, 1, 1, 1, 1, 1}},
        {3, {1, 1, 1.15f, 1, 1, 1}},   {4, {1, 1, 1, 1, 1, 1}},        {5, {1, 1, 1, 1, 1, 0.9f}},
        {6, {1, 1, 1, 1, 1, 1}},       {7, {1, 1, 1, 1, 1, 1}},
    };
    DvCareerSave fresh = {};
    dv_career_save_defaults(&fresh);
    for (const Case& c : cases) {
        DvEngineStats on, off;
        dv_engine_build_stats(&on, &fresh, c.world, 0);
        dv_engine_build_stats(&off, &fresh, c.world, 1);
        char what[24];
        snprintf(what, sizeof what, "world %u", c.world);
        expect_six(on, c.want, what);
        Six o = c.want;
        o.thrust *= 0.9f, o.grip *= 0.88f;
        expect_six(off, o, what);
    }
}

TEST(DvUiParts, StatAsPrintedRoundsHalvesUp) {
    struct Case {
        f32 v;
        u32 want;
    } cases[] = {{1.0f, 100}, {0.994f, 99}, {0.995f, 100}, {1.1155f, 112}, {0.8f, 80}, {1.12f, 112},
                 {0.004f, 0},  {-0.5f, 0},   {NAN, 0},      {1e30f, 0xFFFFFFFFu}};
    for (const Case& c : cases) EXPECT_EQ(dv_ui_build_stat(c.v), c.want) << c.v;
}

TEST(DvUiParts, PilotNamesAndOrigins) {
    const char* names[] = {"VEDU", "NYX", "BRAKK", "UNIT 7", "VEDU"};
    const char* origins[] = {"HUMAN", "VEYRA", "KORR", "SYNTHETIC", "HUMAN"};
    const u32 pilots[] = {0, 1, 2, 3, 0xFFFFFFFFu};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_STREQ(dv_ui_build_pilot_name(pilots[i]), names[i]);
        EXPECT_STREQ(dv_ui_build_pilot_origin(pilots[i]), origins[i]);
    }
}

TEST(DvUiParts, EquipOnlyAnOwnedPartNotAlreadyOnThatSide) {
    DvCareer c = {};
    dv_career_save_defaults(&c.save);
    EXPECT_FALSE(dv_ui_build_equip(&c, 0, 0));  // already fitted
    EXPECT_FALSE(dv_ui_build_equip(&c, 1, 1));  // not owned
    EXPECT_FALSE(dv_ui_build_equip(&c, 0, 13));
    EXPECT_FALSE(dv_ui_build_equip(&c, 0, 0xFFFFFFFFu));
    EXPECT_EQ(c.dirty, 0u);
    EXPECT_TRUE(dv_ui_build_equip(&c, 0, 2));
    EXPECT_EQ(c.save.left, 2u);
    EXPECT_EQ(c.dirty, 1u);
    c.dirty = 0;
    EXPECT_TRUE(dv_ui_build_equip(&c, 1, 2));  // both sides may hold it
    EXPECT_EQ(c.save.right, 2u);
    EXPECT_EQ(c.dirty, 1u);
    EXPECT_FALSE(dv_ui_build_equip(nullptr, 0, 2));
}

}  // namespace
