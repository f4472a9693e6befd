// The arc callouts and the dust and lens overlays: the pure choices and curves directly, and one
// frame of each through the UI root (dv_ui_rig.h).
#include <math.h>

#include "dravella/dv_combat.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_ui_race.h"
#include "dv_ui_rig.h"

namespace {

// Every callout case starts from these combat values and a zeroed cup table; calloc zeroes every
// DvCombat field the cases leave unset, and TearDown frees the block.
struct CalloutCase : ::testing::Test {
    DvCombat* combat = nullptr;
    DvCupTable cup = {};
    void SetUp() override {
        combat = (DvCombat*)calloc(1, sizeof(DvCombat));
        combat->nemesis = 8;
        combat->race_third = 1;
        combat->laps = 3;
    }
    void TearDown() override { free(combat); }
};

// The last argument of dv_ui_callout_pick is the countdown flag (1 here). Heat index 2 is titled
// "HEAT 3 OF 5", so the shown heat is one more than the stored index. During the countdown the
// callout is fully faded in and its title is already at its resting size of 40.
TEST_F(CalloutCase, CupHeatThroughTheCountdownAndAfterTheStart) {
    cup.active = 1;
    cup.heat = 2;
    combat->cup_rule = 1;
    DvCallout c;
    dv_ui_callout_pick(&c, combat, &cup, 1);
    ASSERT_EQ(c.kind, (u32)DV_CALLOUT_CUP_HEAT);
    EXPECT_EQ(std::string(c.title), std::string("HEAT 3 OF 5  /  ") + dv_cup_rule_name(1));
    EXPECT_EQ(std::string(c.subtitle), dv_cup_rule_text(1));
    EXPECT_EQ(c.colour[1], 179.0f);
    EXPECT_EQ(dv_ui_callout_fade(c.age), 1.0f);
    EXPECT_EQ(dv_ui_callout_title_size(c.age), 40.0f);

    combat->time = 2.25f;  // age 3.25: fading over the last half second
    dv_ui_callout_pick(&c, combat, &cup, 0);
    ASSERT_EQ(c.kind, (u32)DV_CALLOUT_CUP_HEAT);
    EXPECT_NEAR(dv_ui_callout_fade(c.age), 0.5f, 1e-5f);
    // At time 2.5 the age reaches 3.5, which is past the callout's end, so nothing is picked.
    combat->time = 2.5f;
    EXPECT_EQ(dv_ui_callout_pick(&c, combat, &cup, 0)->kind, (u32)DV_CALLOUT_NONE);

    // Heat index 4 is the fifth of five. The title then ends in FINAL instead of the rule name,
    // the subtitle gains a DOUBLE POINTS prefix, and the colour's second channel drops from 179 to
    // 94.
    cup.heat = 4;
    combat->time = 0.0f;
    dv_ui_callout_pick(&c, combat, &cup, 1);
    EXPECT_STREQ(c.title, "HEAT 5 OF 5  /  FINAL");
    EXPECT_EQ(std::string(c.subtitle), std::string("DOUBLE POINTS / ") + dv_cup_rule_text(1));
    EXPECT_EQ(c.colour[1], 94.0f);
}

// The second third began at 10 s and the clock is at 11 s, so its callout is 1 s old. With the
// countdown flag set, only cup callouts are picked, so the same state gives none.
TEST_F(CalloutCase, NemesisAndThirds) {
    combat->race_third = 2;
    combat->race_third_time = 10.0f;
    combat->time = 11.0f;
    DvCallout c;
    EXPECT_EQ(dv_ui_callout_pick(&c, combat, &cup, 0)->kind, (u32)DV_CALLOUT_SECOND_THIRD);
    EXPECT_STREQ(c.title, "THE CANYON WAKES");
    EXPECT_EQ(dv_ui_callout_pick(&c, combat, &cup, 1)->kind, (u32)DV_CALLOUT_NONE);  // countdown: cup only

    // A nemesis change 1 s into the arc callout replaces it.
    combat->nemesis = 3;
    // A nemesis change whose time equals the current time wins over the arc callout picked a
    // moment earlier.
    combat->nemesis_changes = 1;
    combat->nemesis_time = 11.0f;
    dv_ui_callout_pick(&c, combat, &cup, 0);
    EXPECT_EQ(c.kind, (u32)DV_CALLOUT_NEMESIS);
    EXPECT_EQ(std::string(c.title), std::string(dv_pilot_call_sign(3)) + " HAS A GRUDGE");
    combat->nemesis = 8;

    // In the third stage the title depends on the lap count: 1 lap gives FINAL STRETCH and 3 laps
    // give FINAL LAP. At 13.5 s, 3.5 s after race_third_time, the callout has expired, the same
    // lifetime as the cup callout's.
    combat->race_third = 3;
    combat->laps = 1;
    EXPECT_STREQ(dv_ui_callout_pick(&c, combat, &cup, 0)->title, "FINAL STRETCH");
    combat->laps = 3;
    EXPECT_STREQ(dv_ui_callout_pick(&c, combat, &cup, 0)->title, "FINAL LAP");
    combat->time = 13.5f;
    EXPECT_EQ(dv_ui_callout_pick(&c, combat, &cup, 0)->kind, (u32)DV_CALLOUT_NONE);
}

// Fade goes from 0 at age 0 to 0.5 at 0.1 s. The title shrinks from 46 to 40 by 0.25 s. The
// expected 43.6 at 0.1 s fits a straight line: 40 + 6 × (1 − 0.1 / 0.25) = 43.6.
TEST(DvUiCallout, FadeAndTitleSize) {
    EXPECT_EQ(dv_ui_callout_fade(0.0f), 0.0f);
    EXPECT_NEAR(dv_ui_callout_fade(0.1f), 0.5f, 1e-5f);
    EXPECT_NEAR(dv_ui_callout_title_size(0.1f), 43.6f, 1e-4f);
    EXPECT_EQ(dv_ui_callout_title_size(0.25f), 40.0f);
    EXPECT_EQ(dv_ui_callout_title_size(0.0f), 46.0f);
}

// At dust_time 3 there is no haze. At 2.75 the alpha is 70 and the blur 6. At 0.4 both are halved,
// to 35 and 3.
TEST(DvUiOverlays, DustHaze) {
    u32 alpha;
    f32 blur;
    dv_ui_dust_haze(3.0f, &alpha, &blur);
    EXPECT_EQ(alpha, 0u);
    EXPECT_EQ(blur, 0.0f);
    dv_ui_dust_haze(2.75f, &alpha, &blur);
    EXPECT_EQ(alpha, 70u);
    EXPECT_NEAR(blur, 6.0f, 1e-5f);
    dv_ui_dust_haze(0.4f, &alpha, &blur);  // fading out with the dust
    EXPECT_EQ(alpha, 35u);
    EXPECT_NEAR(blur, 3.0f, 1e-5f);
}

TEST(DvUiOverlays, LensDropsExistByWetness) {
    for (u32 i = 0; i < 90; ++i) {
        // g is the fractional part of i × 0.7548777, a per-drop value in [0, 1). At wetness 0.5 a
        // drop exists exactly when g ≤ 0.55, and at full wetness every drop appears.
        const f32 g = (f32)i * 0.7548777f - floorf((f32)i * 0.7548777f);
        // Scan one cycle of the drop: it shows at some time exactly when it exists.
        bool half = false, full = false;
        // The scan takes 40 ages at 0.05 s steps, 2 s in all, and stops early once both wetness
        // levels have shown the drop.
        for (u32 k = 0; k < 40 && !(half && full); ++k) {
            DvLensDrop d;
            const f32 age = 0.05f * (f32)k;
            half = half || dv_ui_lens_drop(&d, i, 0.5f, age, 0.0f, 1280, 720);
            full = full || dv_ui_lens_drop(&d, i, 1.0f, age, 0.0f, 1280, 720);
        }
        EXPECT_EQ(half, g <= 0.55f) << i;
        EXPECT_TRUE(full) << i;
    }
}

TEST(DvUiOverlays, LensDropShapes) {
    const f32 H = 720.0f;
    // h is the fractional part of i × 0.6180339. With the fifth argument at 10, a drop falls
    // straight down and is at most 1 + 0.8(h + 0.4) widths long. At 120 that factor becomes 4.3.
    // The 1.0001 allows for float rounding.
    for (u32 i = 1; i < 90; ++i) {
        for (f32 age = 0.0f; age < 2.0f; age += 0.037f) {
            DvLensDrop slow, fast;
            if (dv_ui_lens_drop(&slow, i, 1.0f, age, 10.0f, 1280, H)) {
                EXPECT_NEAR(slow.rotation, 0.0f, 1e-3f);  // straight down
                const f32 h = (f32)i * 0.6180339f - floorf((f32)i * 0.6180339f);
                EXPECT_LE(slow.length, (1.0f + 0.8f * (h + 0.4f)) * slow.width * 1.0001f);
                // A glint appears exactly when the drop is wider than 0.9 % of the height, which
                // is 6.48 px at 720.
                EXPECT_EQ(slow.glint, slow.width > 0.009f * H);
            }
            if (dv_ui_lens_drop(&fast, i, 1.0f, age, 120.0f, 1280, H)) {
                const f32 h = (f32)i * 0.6180339f - floorf((f32)i * 0.6180339f);
                EXPECT_LE(fast.length, (1.0f + 4.3f * (h + 0.4f)) * fast.width * 1.0001f);
            }
        }
    }
    // A fresh drop (before it runs) is as long as it is wide.
    DvLensDrop d;
    ASSERT_TRUE(dv_ui_lens_drop(&d, 5, 1.0f, 0.0f, 60.0f, 1280, H));  // u = 0.09
    EXPECT_FLOAT_EQ(d.length, d.width);
}

struct DvUiFxRig : DvUiRigTest {};

// This is the countdown at cup heat index 2 with a dusty, fully wet pod. The haze alpha of 70
// matches dv_ui_dust_haze(2.75). Drops are counted over ids 0–89 and puffs over ids 0–31.
TEST_F(DvUiFxRig, OverlaysAndCalloutThroughTheRoot) {
    rig.racing();
    rig.flow->state = DV_FLOW_COUNTDOWN;
    DvCombat* combat = rig.add<DvCombat>("DvCombat");
    combat->nemesis = 8;
    for (DvTurret& t : combat->turrets) t.target = 8;
    for (DvProjectile& p : combat->projectiles) p.target = 8;
    rig.flow->cup.active = 1;
    rig.flow->cup.heat = 2;
    DvPod p = {};
    p.dust_time = 2.75f;
    p.lens_wet = 1.0f;
    p.age = 0.5f;
    const EcsEntity e = ecs_entity_new(rig.w);
    ecs_set(rig.w, e, ECS_COMPONENT_REGISTER(rig.w, DvPod), &p);
    rig.car_ref->pod = e;
    rig.frame();
    ASSERT_TRUE(UiProbe::has("RaceArcCallout"));
    const Lyt_RenderCommand* title = rig.probe.text(std::string("HEAT 3 OF 5  /  ") + dv_cup_rule_name(0));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->renderData.text.fontSize, 40.0f);
    ASSERT_TRUE(UiProbe::has("DustHaze"));
    const Lyt_RenderCommand* haze = rig.probe.command("DustHaze", LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_NE(haze, nullptr);
    EXPECT_EQ(haze->renderData.rectangle.backgroundColor.a, 70.0f);
    u32 drops = 0, puffs = 0;
    for (u32 i = 0; i < 90; ++i) drops += UiProbe::has("LensDrop", (i32)i);
    for (u32 i = 0; i < 32; ++i) puffs += UiProbe::has("DustPuff", (i32)i);
    EXPECT_GT(drops, 0u);
    EXPECT_GT(puffs, 0u);
    EXPECT_LE(puffs, 32u);

    // Racing past the callout's time: gone.
    rig.flow->state = DV_FLOW_RACING;
    // Once racing, the countdown-only condition no longer holds, and at time 3 the callout's age
    // is past its 3.5 s lifetime.
    combat->time = 3.0f;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("RaceArcCallout"));
}

}  // namespace
