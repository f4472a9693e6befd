// The workshop, contracts and badge cabinet pages of the paddock: their rules on a bare career
// (tier prices, claims, the wallet's cap, the next expedition, the medallion's motion) and the
// pages drawn alone in a UI frame of the rig with a career the test builds, clicked through the
// input state.
#include <gtest/gtest.h>
#include <math.h>

#include <functional>

#include "dravella/dv_circuits.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_garage.h"
#include "dravella/dv_ui_workshop.h"
#include "dv_ui_rig.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Rules

struct Career {
    // A bare career with the save's defaults, plus a UI whose build_flash the rules set on
    // success.
    DvCareer career = {};
    DvUi ui = {};
    Career() { dv_career_save_defaults(&career.save); }
    // The default save holds 300 credits; the page tests below rely on this.
    DvCareerSave& save() { return career.save; }
};

TEST(WorkshopRules, ATierIsBoughtOnlyWhenItExistsAndTheWalletCoversIt) {
    static const struct {
        u32 tier, credits;
        b32 bought;
        u32 credits_after, tier_after;
    } kCases[] = {
        {0, 300, 1, 0, 1},           {0, 299, 0, 299, 0}, {1, 600, 1, 0, 2},          {1, 599, 0, 599, 1},
        {2, 1000, 1, 0, 3},          {2, 700, 0, 700, 2}, {2, 1000000, 1, 999000, 3}, {3, 1000000, 0, 1000000, 3},
        {9, 1000000, 0, 1000000, 9},  // an edited save: kept as stored, never bought past
    };
    for (const auto& c : kCases) {
        Career k;
        k.save().levels.items[1] = c.tier;
        k.save().credits = c.credits;
        EXPECT_EQ(dv_workshop_install(&k.career, &k.ui, 1), c.bought) << c.tier << " with " << c.credits;
        EXPECT_EQ(k.save().credits, c.credits_after) << c.tier << " with " << c.credits;
        EXPECT_EQ(k.save().levels.items[1], c.tier_after);
        // Only upgrade 1 is touched; its neighbours stay at tier 0.
        EXPECT_EQ(k.save().levels.items[0], 0u);
        EXPECT_EQ(k.save().levels.items[2], 0u);
        EXPECT_EQ(k.career.purchases, c.bought ? 1u : 0u);
        EXPECT_EQ(k.career.dirty, c.bought ? 1u : 0u);
        EXPECT_EQ(k.ui.build_flash, c.bought ? 2.5f : 0.0f);
    }
    // All three tiers of one upgrade cost 1900.
    EXPECT_EQ(dv_workshop_tier_price(0) + dv_workshop_tier_price(1) + dv_workshop_tier_price(2), 1900u);
    Career k;
    k.save().credits = 5000;
    // Upgrade index 3 is out of range, and a null career is refused without touching the wallet.
    EXPECT_FALSE(dv_workshop_install(&k.career, &k.ui, 3));
    EXPECT_FALSE(dv_workshop_install(nullptr, &k.ui, 0));
    EXPECT_EQ(k.save().credits, 5000u);
    EXPECT_EQ(k.career.dirty, 0u);
}

TEST(ContractRules, AClaimPaysOnceWhenTheTargetIsReachedAndTheWalletStopsAtTheCap) {
    static const struct {
        u32 index, progress, claimed, credits;
        b32 paid;
        u32 credits_after;
    } kCases[] = {
        {0, 2, 0, 300, 1, 550},
        {0, 1, 0, 300, 0, 300},  // below the target
        {0, 2, 1, 300, 0, 300},  // already claimed
        {1, 6, 5, 0, 1, 450},    // the others' claims do not matter
        {1, 5, 0, 0, 0, 0},
        {2, 1, 0, 999900, 1, 1000000},
        {2, 1, 0, 1000000, 1, 1000000},
        // An edited wallet near 2^32: the sum must not wrap to a few hundred points.
        {2, 1, 0, 4294967000u, 1, 1000000},
        {1, 6, 0, 0xFFFFFFFFu, 1, 1000000},
    };
    for (const auto& c : kCases) {
        Career k;
        k.save().contracts.items[c.index] = c.progress;
        k.save().contract_claimed = c.claimed;
        k.save().credits = c.credits;
        EXPECT_EQ(dv_contract_claim(&k.career, &k.ui, c.index), c.paid) << c.index << " at " << c.progress;
        EXPECT_EQ(k.save().credits, c.credits_after) << c.index << " with " << c.credits;
        // A claim sets bit `index` in contract_claimed and leaves the other bits as they were.
        EXPECT_EQ(k.save().contract_claimed, c.paid ? (c.claimed | 1u << c.index) : c.claimed);
        EXPECT_EQ(k.career.dirty, c.paid ? 1u : 0u);
        EXPECT_EQ(k.ui.build_flash, c.paid ? 2.5f : 0.0f);
        // A second click never pays again.
        EXPECT_FALSE(dv_contract_claim(&k.career, &k.ui, c.index));
        EXPECT_EQ(k.save().credits, c.credits_after);
    }
    Career k;
    k.save().contracts.items[0] = 2;
    // Index 3 is past the three contracts, so nothing is paid even with contract 0 complete.
    EXPECT_FALSE(dv_contract_claim(&k.career, &k.ui, 3));
    EXPECT_EQ(k.save().contract_claimed, 0u);
}

TEST(ContractRules, TheNextExpeditionNeedsAllThreeClaimsAndMovesTheDestination) {
    static const struct {
        u32 board, claimed;
        b32 advanced;
        u32 board_after;
    } kCases[] = {{0, 7, 1, 1}, {6, 7, 1, 7}, {0, 3, 0, 0}, {5, 6, 0, 5}, {999999, 7, 1, 0}};
    for (const auto& c : kCases) {
        Career k;
        k.save().contract_board = c.board;
        k.save().contract_claimed = c.claimed;
        k.save().contracts.items[0] = 2;
        k.save().contracts.items[1] = 6;
        k.save().contracts.items[2] = 1;
        EXPECT_EQ(dv_contract_next(&k.career, &k.ui), c.advanced) << c.board << " claimed " << c.claimed;
        EXPECT_EQ(k.save().contract_board, c.board_after);
        EXPECT_EQ(k.save().contract_claimed, c.advanced ? 0u : c.claimed);
        // Advancing clears the claims and the progress, so contract 1's 6 drops to 0.
        EXPECT_EQ(k.save().contracts.items[1], c.advanced ? 0u : 6u);
        EXPECT_EQ(k.career.dirty, c.advanced ? 1u : 0u);
    }
    // Expedition 7 (board 6) goes to world 6, the next one (board 7) back to world 0.
    static const u32 kWorlds[][2] = {{0, 0}, {4, 4}, {6, 6}, {7, 0}, {13, 6}, {999999, 999999 % 7}};
    for (const auto& w : kWorlds) EXPECT_EQ(dv_contract_world(w[0]), w[1]) << w[0];
}

TEST(BadgeCabinetRules, EarnedCountAndMedallionMotion) {
    EXPECT_EQ(dv_badge_earned_count(0), 0u);
    EXPECT_EQ(dv_badge_earned_count(0xFFF), 12u);
    // Only the low 12 bits count. 0x805 has bits 0, 2 and 11 set, so it counts 3.
    EXPECT_EQ(dv_badge_earned_count(0xFFFFF000u), 0u);  // bits past the 12 badges count nothing
    EXPECT_EQ(dv_badge_earned_count(0x805), 3u);

    // Hovered: a full turn a second, whatever the index.
    static const struct {
        f32 time;
        u32 frame;
    } kTurn[] = {{0.0f, 0}, {0.5f, 8}, {1.0625f, 1}, {2.99f, 15}, {100000.25f, 4}};
    for (const auto& c : kTurn) {
        EXPECT_EQ(dv_badge_medal_frame(c.time, 0, 1), c.frame) << c.time;
        EXPECT_EQ(dv_badge_medal_frame(c.time, 11, 1), c.frame) << c.time;
    }
    // Even a huge time yields a frame index below 16.
    EXPECT_LT(dv_badge_medal_frame(3.0e9f, 0, 1), 16u);

    // Resting: rounds 1.3 sin(1.2 t) with t = time + 0.7 x index, so it rocks between 15, 0 and 1.
    static const struct {
        f32 time;
        u32 index;
        u32 frame;
    } kRock[] = {{0.0f, 0, 0}, {1.3f, 0, 1}, {3.9f, 0, 15}, {0.0f, 2, 1}, {0.0f, 5, 15}};
    for (const auto& c : kRock)
        EXPECT_EQ(dv_badge_medal_frame(c.time, c.index, 0), c.frame) << c.time << " #" << c.index;
    bool seen[16] = {};
    // Twenty seconds in 0.01 s steps at index 3 must reach frames 15, 0 and 1 and no others.
    for (u32 i = 0; i < 2000; ++i) seen[dv_badge_medal_frame((f32)i * 0.01f, 3, 0)] = true;
    for (u32 f = 0; f < 16; ++f) EXPECT_EQ(seen[f], f == 0 || f == 1 || f == 15) << f;
    // The bob is 3 sin(1.5 t): the medallions move out of phase, 0.7 s apart per index.
    EXPECT_FLOAT_EQ(dv_badge_medal_bob(0.0f, 0), 0.0f);
    // Index 1 at time 0 is shifted by 0.7 s: 1.5 x 0.7 = 1.05.
    EXPECT_NEAR(dv_badge_medal_bob(0.0f, 1), 3.0f * sinf(1.05f), 1e-5f);
    EXPECT_NEAR(dv_badge_medal_bob(1.0f, 0), 3.0f * sinf(1.5f), 1e-5f);
}

// ---------------------------------------------------------------------------------------------
// Pages

// A tall window, so that the cabinet's third row is on screen and drawn.
struct GaragePages : ::testing::Test {
    DvUiRig rig;
    void SetUp() override {
        // The window is 1400 high; the default save is reset for each test.
        rig.open(1280, 1400);
        dv_career_save_defaults(&rig.career->save);
    }
    void TearDown() override { rig.close(); }
    DvCareerSave& save() { return rig.career->save; }
    // One UI frame holding only `draw` inside a column `width` wide.
    void frame(const std::function<void()>& draw, f32 width = 1000) {
        // Every page is drawn alone in a column (1000 wide by default) with a child gap of 8.
        rig.column_frame("GaragePagesColumn", width, 8, draw);
    }
    void workshop(b32 interactive = 1, b32 narrow = 0) {
        frame([&] { dv_ui_workshop(rig.w, rig.ui, rig.input, interactive, narrow); });
    }
    void contracts(b32 interactive = 1) {
        frame([&] { dv_ui_contracts(rig.w, rig.ui, rig.input, interactive); });
    }
    // The compact cabinet is drawn in a 600-wide column and the full cabinet in a 1000-wide one.
    void cabinet(b32 compact = 0) {
        frame([&] { dv_ui_badge_cabinet(rig.w, rig.ui, rig.input, compact); }, compact ? 600 : 1000);
    }
    // Press and release on the element over two frames of `draw` (laid out by the frame before).
    void click(const char* id, i32 index, const std::function<void()>& draw) {
        // Hit-testing uses the layout from the frame before, so the page must have been drawn once
        // before this call.
        rig.point_at(id, index);
        rig.press();
        draw();
        rig.release();
        draw();
        // The pointer is then moved off screen, so no hover carries into the next frame's checks.
        rig.move(-100, -100);
    }
    // Every text drawn inside the element with that id and index.
    std::vector<std::string> in(const char* id, i32 index) { return rig.probe.texts_in(id, index); }
    static bool has(const std::vector<std::string>& texts, const std::string& t) {
        for (const std::string& s : texts)
            if (s == t) return true;
        return false;
    }
    bool primary(const char* id) const {
        const Lyt_RenderCommand* box = rig.probe.command(id, LYT_RENDER_COMMAND_TYPE_RECTANGLE);
        // Matches the background colour that the primary game button draws.
        return box && ui_probe_color_is(box->renderData.rectangle.backgroundColor, 91, 57, 23, 210);
    }
    bool colour_is(const char* id, i32 index, f32 r, f32 g, f32 b, f32 a) const {
        const Lyt_RenderCommand* box = rig.probe.command(id, LYT_RENDER_COMMAND_TYPE_RECTANGLE, index);
        return box && ui_probe_color_is(box->renderData.rectangle.backgroundColor, r, g, b, a);
    }
    // The border drawn around the element's box.
    const Lyt_RenderCommand* border_of(const char* id, i32 index) const {
        // The border must share the element's box exactly on all four edges.
        const Lyt_BoundingBox b = UiProbe::element(id, index).boundingBox;
        for (const Lyt_RenderCommand& c : rig.probe.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_BORDER && c.boundingBox.x == b.x && c.boundingBox.y == b.y &&
                c.boundingBox.width == b.width && c.boundingBox.height == b.height)
                return &c;
        return nullptr;
    }
    // Checks that a click changed nothing: the wallet, dirty, purchases and the build flash are
    // all as they were.
    void expect_unchanged(u32 credits) {
        EXPECT_EQ(save().credits, credits);
        EXPECT_EQ(rig.career->dirty, 0u);
        EXPECT_EQ(rig.career->purchases, 0u);
        EXPECT_EQ(rig.ui->build_flash, 0.0f);
    }
};

TEST_F(GaragePages, ANewCareerInstallsOneTierAndTheOtherCardsTurnToNeed) {
    workshop();
    EXPECT_TRUE(rig.probe.shows("Permanent workshop tuning applies to every engine combination."));
    for (u32 i = 0; i < 3; ++i) {
        // The default 300 credits cover exactly one tier-0 install, so every card offers it.
        EXPECT_TRUE(has(in("WorkshopCard", (i32)i), "INSTALL / 300 PTS")) << i;
        EXPECT_TRUE(has(in("WorkshopCard", (i32)i), "TIER 0 / 3")) << i;
    }
    EXPECT_TRUE(has(in("WorkshopCard", 1), "CRYO COOLING"));
    EXPECT_TRUE(has(in("WorkshopCard", 1), "-8% heat / +10% cooling"));
    EXPECT_TRUE(primary("Upgrade0"));

    click("Upgrade1", -1, [&] { workshop(); });
    // Installing upgrade 1 costs the whole 300, leaving 0.
    EXPECT_EQ(save().credits, 0u);
    EXPECT_EQ(save().levels.items[1], 1u);
    EXPECT_EQ(rig.career->purchases, 1u);
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_EQ(rig.ui->build_flash, 2.5f);
    workshop();
    // NEED shows the shortfall: 300 - 0 for tier 0, and 600 - 0 for card 1's next tier.
    EXPECT_TRUE(has(in("WorkshopCard", 0), "NEED 300 PTS"));
    EXPECT_TRUE(has(in("WorkshopCard", 2), "NEED 300 PTS"));
    EXPECT_TRUE(has(in("WorkshopCard", 1), "NEED 600 PTS"));
    EXPECT_TRUE(has(in("WorkshopCard", 1), "TIER 1 / 3"));
    EXPECT_FALSE(primary("Upgrade0"));
    // Card 1's first pip lit, its others and card 0's dark.
    EXPECT_TRUE(colour_is("WorkshopPip", 3, 255, 179, 71, 255));
    EXPECT_TRUE(colour_is("WorkshopPip", 4, 44, 62, 76, 255));
    EXPECT_TRUE(colour_is("WorkshopPip", 0, 44, 62, 76, 255));
}

TEST_F(GaragePages, TopTiersShowMaximumAndNothingIsBoughtPastThemOrWithoutInput) {
    save().credits = 700;
    save().levels.items[0] = 2;
    save().levels.items[1] = 3;
    save().levels.items[2] = 9;  // an edited save
    workshop();
    // Upgrade 0 at tier 2 needs 1000 and the wallet holds 700, so the shortfall is 300.
    EXPECT_TRUE(has(in("WorkshopCard", 0), "NEED 300 PTS"));
    EXPECT_TRUE(has(in("WorkshopCard", 1), "MAXIMUM TIER"));
    EXPECT_TRUE(has(in("WorkshopCard", 2), "MAXIMUM TIER"));
    EXPECT_TRUE(has(in("WorkshopCard", 2), "TIER 9 / 3"));
    EXPECT_FALSE(primary("Upgrade1"));
    EXPECT_FALSE(primary("Upgrade2"));
    // Pips 3 to 8 are cards 1 and 2 fully lit. Card 2 at tier 9 still lights only its three pips.
    for (u32 j = 3; j < 9; ++j) EXPECT_TRUE(colour_is("WorkshopPip", (i32)j, 255, 179, 71, 255)) << j;
    const Lyt_RenderCommand* label = rig.probe.text("MAXIMUM TIER");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(ui_probe_color_is(label->renderData.text.textColor, 135, 146, 157, 150));  // disabled
    // Clicking a card already at its top tier buys nothing.
    click("Upgrade2", -1, [&] { workshop(); });
    click("Upgrade1", -1, [&] { workshop(); });
    expect_unchanged(700);
    EXPECT_EQ(save().levels.items[2], 9u);

    // Affordable but the page is not interactive: the button shows, nothing is bought.
    save().credits = 300;
    save().levels.items[0] = 0;
    // With input off, the affordable card is still drawn primary, but the click below does
    // nothing.
    workshop(0);
    EXPECT_TRUE(primary("Upgrade0"));
    click("Upgrade0", -1, [&] { workshop(0); });
    expect_unchanged(300);
    EXPECT_EQ(save().levels.items[0], 0u);
}

TEST_F(GaragePages, TheNarrowWorkshopStacksTheSameCards) {
    workshop(1, 0);
    const Lyt_BoundingBox wide[3] = {UiProbe::element("WorkshopCard", 0).boundingBox,
                                     UiProbe::element("WorkshopCard", 1).boundingBox,
                                     UiProbe::element("WorkshopCard", 2).boundingBox};
    const std::vector<std::string> wide_texts = rig.probe.texts();
    // Wide layout: one row, all cards at the same y, and card 1 starting 12 px after card 0 ends.
    EXPECT_EQ(wide[0].y, wide[1].y);
    EXPECT_EQ(wide[1].y, wide[2].y);
    EXPECT_NEAR(wide[1].x, wide[0].x + wide[0].width + 12, 0.5f);
    workshop(1, 1);
    const Lyt_BoundingBox narrow[3] = {UiProbe::element("WorkshopCard", 0).boundingBox,
                                       UiProbe::element("WorkshopCard", 1).boundingBox,
                                       UiProbe::element("WorkshopCard", 2).boundingBox};
    // Narrow layout: one column, all cards at the same x, stacked 12 px apart.
    EXPECT_EQ(narrow[0].x, narrow[1].x);
    EXPECT_EQ(narrow[1].x, narrow[2].x);
    EXPECT_NEAR(narrow[1].y, narrow[0].y + narrow[0].height + 12, 0.5f);
    EXPECT_NEAR(narrow[2].y, narrow[1].y + narrow[1].height + 12, 0.5f);
    // Both layouts draw the same texts in the same order.
    EXPECT_EQ(rig.probe.texts(), wide_texts);
}

TEST_F(GaragePages, ACompleteContractIsClaimedOnceAndShowsClaimed) {
    save().contract_board = 6;
    save().contracts.items[0] = 2;
    save().contracts.items[1] = 3;
    contracts();
    DvWorldInfo info;
    // Board 6 is shown as expedition 7, and its destination is world 6.
    EXPECT_TRUE(rig.probe.shows("EXPEDITION 7 / THREE CONTRACTS"));
    EXPECT_TRUE(has(in("ContractCard", 2), std::string("DESTINATION / ") + dv_world_info(&info, 6)->name));
    EXPECT_TRUE(has(in("ContractCard", 0), "FINISH WHAT YOU START / 2 RACES"));
    EXPECT_TRUE(has(in("ContractCard", 0), "2 / 2   +250 PTS"));
    EXPECT_TRUE(has(in("ContractCard", 0), "CLAIM POINTS"));
    EXPECT_TRUE(has(in("ContractCard", 1), "3 / 6   +450 PTS"));
    EXPECT_TRUE(has(in("ContractCard", 1), "IN PROGRESS"));
    EXPECT_TRUE(has(in("ContractCard", 2), "0 / 1   +650 PTS"));
    EXPECT_TRUE(primary("Claim0"));
    EXPECT_FALSE(primary("Claim1"));
    EXPECT_FALSE(UiProbe::has("NextExpedition"));
    // Green from the target on, blue below it, filled to progress / target.
    EXPECT_TRUE(colour_is("ContractFill", 0, 93, 255, 160, 255));
    EXPECT_TRUE(colour_is("ContractFill", 1, 95, 195, 255, 255));
    // Contract 1 at 3 of 6 fills half its bar.
    EXPECT_NEAR(UiProbe::element("ContractFill", 1).boundingBox.width,
                UiProbe::element("ContractBar", 1).boundingBox.width * 0.5f, 0.5f);
    EXPECT_EQ(UiProbe::element("ContractFill", 2).boundingBox.width, 0.0f);

    click("Claim0", -1, [&] { contracts(); });
    // 300 + 250 = 550; bit 0 is set in the claimed mask.
    EXPECT_EQ(save().credits, 550u);
    EXPECT_EQ(save().contract_claimed, 1u);
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_EQ(rig.ui->build_flash, 2.5f);
    contracts();
    EXPECT_TRUE(has(in("ContractCard", 0), "CLAIMED"));
    EXPECT_FALSE(primary("Claim0"));
    // The claimed card is no longer primary, and a second click pays nothing.
    click("Claim0", -1, [&] { contracts(); });
    EXPECT_EQ(save().credits, 550u);
}

TEST_F(GaragePages, WithoutInputACompleteContractStaysPrimaryButCannotBeClaimed) {
    // Contract 2 has a target of 1, so a progress of 1 completes it.
    save().contracts.items[2] = 1;
    contracts(0);
    EXPECT_TRUE(has(in("ContractCard", 2), "CLAIM POINTS"));
    EXPECT_TRUE(primary("Claim2"));
    click("Claim2", -1, [&] { contracts(0); });
    EXPECT_EQ(save().contract_claimed, 0u);
    // The 300 here is the default wallet.
    expect_unchanged(300);

    // All claimed: the next expedition waits for input too.
    save().contract_claimed = 7;
    contracts(0);
    ASSERT_TRUE(UiProbe::has("NextExpedition"));
    // With all claims set but input off, the board stays at 0.
    click("NextExpedition", -1, [&] { contracts(0); });
    EXPECT_EQ(save().contract_board, 0u);
    EXPECT_EQ(rig.career->dirty, 0u);
}

TEST_F(GaragePages, AllClaimedOpensTheNextExpeditionOnTheNextWorld) {
    save().contract_board = 6;
    save().contract_claimed = 7;
    save().contracts.items[0] = 2;
    save().contracts.items[1] = 6;
    save().contracts.items[2] = 1;
    contracts();
    EXPECT_TRUE(rig.probe.shows("ALL CONTRACTS COMPLETE / NEXT EXPEDITION"));
    EXPECT_TRUE(primary("NextExpedition"));
    for (u32 i = 0; i < 3; ++i) EXPECT_TRUE(has(in("ContractCard", (i32)i), "CLAIMED")) << i;
    click("NextExpedition", -1, [&] { contracts(); });
    // Board 6 advances to 7, whose world is 7 % 7 = 0. Advancing pays nothing, so the wallet stays
    // at the default 300.
    EXPECT_EQ(save().contract_board, 7u);
    EXPECT_EQ(save().contract_claimed, 0u);
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_EQ(save().credits, 300u);
    contracts();
    DvWorldInfo info;
    EXPECT_TRUE(rig.probe.shows("EXPEDITION 8 / THREE CONTRACTS"));
    EXPECT_TRUE(has(in("ContractCard", 2), std::string("DESTINATION / ") + dv_world_info(&info, 0)->name));
    EXPECT_TRUE(has(in("ContractCard", 0), "0 / 2   +250 PTS"));
    EXPECT_FALSE(UiProbe::has("NextExpedition"));
}

TEST_F(GaragePages, TheCabinetShowsLockedProgressAndEarnedBadges) {
    cabinet();
    EXPECT_TRUE(rig.probe.shows("BADGE CABINET"));
    EXPECT_TRUE(rig.probe.shows("Every badge pays 250 PTS once. Hover one to spin it."));
    // The count is earned badges over the 12.
    EXPECT_TRUE(rig.probe.shows("0 / 12"));
    for (u32 i = 0; i < 12; ++i) {
        EXPECT_TRUE(colour_is("Badge", (i32)i, 13, 21, 29, 255)) << i;
        EXPECT_FALSE(has(in("Badge", (i32)i), "UNLOCKED")) << i;
    }
    // Targets of 1 read LOCKED, larger targets a count.
    EXPECT_TRUE(has(in("Badge", 0), "LOCKED  /  +250 PTS"));
    EXPECT_TRUE(has(in("Badge", 8), "0 / 21  /  +250 PTS"));
    // Badge 9's count starts at 2 because a new career owns two parts.
    EXPECT_TRUE(has(in("Badge", 9), "2 / 6  /  +250 PTS"));  // a new career owns two parts

    // 0x804 has bits 2 and 11 set, so 2 of 12 are earned.
    save().badges = 0x804;  // badges 2 and 11
    save().levels.items[0] = 3;
    cabinet();
    EXPECT_TRUE(rig.probe.shows("2 / 12"));
    EXPECT_TRUE(colour_is("Badge", 2, 22, 34, 44, 255));
    EXPECT_TRUE(colour_is("Badge", 11, 22, 34, 44, 255));
    EXPECT_TRUE(colour_is("Badge", 3, 13, 21, 29, 255));
    EXPECT_TRUE(has(in("Badge", 2), "UNLOCKED"));
    // Badge 10's count follows the installed tiers: upgrade 0 at tier 3 reads 3 of 9.
    EXPECT_TRUE(has(in("Badge", 10), "3 / 9  /  +250 PTS"));
    const Lyt_RenderCommand* border = border_of("Badge", 2);
    ASSERT_NE(border, nullptr);
    // Earned badges get a highlight border and locked ones a dim blue one.
    EXPECT_TRUE(ui_probe_color_is(border->renderData.border.color, 255, 179, 71, 120));
    border = border_of("Badge", 3);
    ASSERT_NE(border, nullptr);
    EXPECT_TRUE(ui_probe_color_is(border->renderData.border.color, 81, 112, 133, 60));
    // The cabinet only displays: nothing in the career moves.
    EXPECT_EQ(rig.career->dirty, 0u);
    EXPECT_EQ(save().credits, 300u);
}

TEST_F(GaragePages, TheCompactCabinetHasTwoColumnsInTheSameOrderAndCellsKeepTheirSize) {
    const auto box = [](u32 i) { return UiProbe::element("Badge", (i32)i).boundingBox; };
    cabinet(0);
    // 4 x 3: badge 3 closes the first row, badge 4 opens the second.
    EXPECT_EQ(box(3).y, box(0).y);
    EXPECT_GT(box(3).x, box(2).x);
    EXPECT_GT(box(4).y, box(0).y);
    EXPECT_EQ(box(4).x, box(0).x);
    EXPECT_GT(box(8).y, box(4).y);
    cabinet(1);
    // 2 x 6: badge 1 beside badge 0, badge 2 below it, badge 11 last on the sixth row.
    EXPECT_EQ(box(1).y, box(0).y);
    EXPECT_GT(box(1).x, box(0).x);
    EXPECT_EQ(box(2).x, box(0).x);
    EXPECT_GT(box(2).y, box(0).y);
    EXPECT_EQ(box(11).y, box(10).y);
    EXPECT_GT(box(10).y, box(8).y);
    // Six rows, indexed 0 to 5, so there is no row 6.
    EXPECT_FALSE(UiProbe::has("BadgeRow", 6));
    // No badge image has loaded in the rig: every medallion cell still measures 112 x 112.
    for (u32 i = 0; i < 12; ++i) {
        const Lyt_BoundingBox m = UiProbe::element("BadgeMedal", (i32)i).boundingBox;
        EXPECT_EQ(m.width, 112.0f) << i;
        EXPECT_EQ(m.height, 112.0f) << i;
    }
}

}  // namespace
