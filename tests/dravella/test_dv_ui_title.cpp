// The title screen and main menu: its fade, the number and O shortcuts, the hero lines' width
// threshold, the menu buttons and the garage hand-over, the menu art and a world past the seventh,
// the wallet and Steam lines, the layout of its panels, and the logo in the loading screen.
#include "dv_ui_front_rig.h"
#include "dv_ui_screens2_rig.h"
#include "engine/gpu/gpu_texture_data.h"

namespace {

using DvUiTitle = DvUiFrontRig;

TEST_F(DvUiTitle, FadesInForThePreRaceAndOutAfterIt) {
    rig.hud->pre_race = 0;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("DvTitle"));
    rig.hud->pre_race = 1;
    rig.frames(2);
    ASSERT_TRUE(UiProbe::has("DvTitle"));
    EXPECT_TRUE(UiProbe::has("MenuColumn"));
    EXPECT_TRUE(UiProbe::has("MenuDetails"));
    EXPECT_TRUE(UiProbe::has("WorldSelection"));
    rig.frames(30);
    rig.hud->pre_race = 0;
    rig.frames(12);  // 0.2 s into the 0.4 s fade-out: still drawn
    EXPECT_TRUE(UiProbe::has("DvTitle"));
    rig.frames(13);
    EXPECT_FALSE(UiProbe::has("DvTitle"));
    EXPECT_FALSE(UiProbe::has("MenuColumn"));
}

TEST_F(DvUiTitle, NumberKeysPickTheLastWorldOfTheListUnlessTyping) {
    struct Case {
        std::vector<u32> digits;
        u32 typing, pre_race, world;
    } cases[] = {
        {{3, 5}, 0, 1, 4},  // key 5 is tested after key 3
        {{5, 3}, 0, 1, 4},  // the order they went down in does not matter
        {{7}, 0, 1, 6},
        {{1}, 0, 1, 0},
        {{8, 9, 0}, 0, 1, 2},  // not world keys: the choice stays
        {{3, 5}, 1, 1, 2},  // the lobby password field has the keyboard
        {{3, 5}, 0, 0, 2},  // outside the pre-race state
    };
    for (const Case& c : cases) {
        circuits->pending = 2;
        steam->typing = c.typing;
        rig.hud->pre_race = c.pre_race;
        for (u32 d : c.digits) key(dv_key_digit(d));
        rig.frame();
        EXPECT_EQ(circuits->pending, c.world) << c.digits[0] << " typing " << c.typing << " pre-race " << c.pre_race;
    }
    // O flips the items switch, but not into the password field.
    steam->typing = 0;
    rig.hud->pre_race = 1;
    key(dv_key_letter('O'));
    rig.frame();
    EXPECT_EQ(combat->items_off, 1u);
    steam->typing = 1;
    key(dv_key_letter('O'));
    rig.frame();
    EXPECT_EQ(combat->items_off, 1u);
}

TEST_F(DvUiTitle, HeroLinesPastAThousandPixelsOnTheRaceAndWorldsPagesOnly) {
    struct Case {
        u32 width, page;
        bool shown;
    } cases[] = {{1000, 0, false}, {1000, 1, false}, {1001, 0, true}, {1001, 1, true},
                 {1001, 3, false}, {1001, 4, false}, {1001, 6, false}, {1920, 1, true}};
    for (const Case& c : cases) {
        ui_test_window().width = c.width;
        rig.ui->menu_page = c.page;
        rig.frame();
        EXPECT_EQ(rig.probe.shows("RACE BEYOND"), c.shown) << c.width << " page " << c.page;
        EXPECT_EQ(rig.probe.shows("THE HORIZON"), c.shown) << c.width << " page " << c.page;
        EXPECT_EQ(rig.probe.shows("SEVEN WORLDS. ONE FINISH LINE."), c.shown) << c.width << " page " << c.page;
    }
}

TEST_F(DvUiTitle, PanelsSitWhereTheWidthPutsThem) {
    rig.frame();
    // W 1280: margin 28.16, column 230 (0.18 W capped), details 358.4, cards (1280 - 2 m - 60) / 7.
    const f32 m = 28.16f, d = 358.4f, card = (1280.0f - 2.0f * m - 60.0f) / 7.0f;
    const Lyt_BoundingBox col = UiProbe::element("MenuColumn").boundingBox;
    EXPECT_NEAR(col.x, m, 0.01f);
    EXPECT_NEAR(col.y, m, 0.01f);
    EXPECT_NEAR(col.width, 230.0f, 0.01f);
    const Lyt_BoundingBox det = UiProbe::element("MenuDetails").boundingBox;
    EXPECT_NEAR(det.x, 1280.0f - d - m, 0.01f);
    EXPECT_NEAR(det.width, d, 0.01f);
    const Lyt_BoundingBox strip = UiProbe::element("WorldSelection").boundingBox;
    EXPECT_NEAR(strip.y, 720.0f - ((1280.0f - 2.0f * m - 60.0f) * 0.08142857f + 80.0f) - m, 0.01f);
    EXPECT_NEAR(strip.width, 1280.0f - 2.0f * m, 0.01f);
    for (u32 i = 0; i < 7; ++i) EXPECT_NEAR(UiProbe::element("Track", (i32)i).boundingBox.width, card, 0.01f) << i;
    EXPECT_NEAR(UiProbe::element("Track", 6).boundingBox.x + card, m + 1280.0f - 2.0f * m, 0.05f);

    // A narrow window: every quantity at its lower bound.
    DvTitleMetrics t;
    dv_ui_title_metrics(&t, 600.0f);
    EXPECT_FLOAT_EQ(t.margin, 16.0f);
    EXPECT_FLOAT_EQ(t.column, 145.0f);
    EXPECT_FLOAT_EQ(t.details, 265.0f);
    dv_ui_title_metrics(&t, 2400.0f);
    EXPECT_FLOAT_EQ(t.margin, 32.0f);
    EXPECT_FLOAT_EQ(t.column, 230.0f);
    EXPECT_FLOAT_EQ(t.details, 365.0f);
}

TEST_F(DvUiTitle, MenuButtonsChooseThePageAndContractsOpensTheGarageOnTabFour) {
    click("MenuContracts");
    EXPECT_EQ(rig.ui->menu_page, 5u);
    EXPECT_EQ(rig.ui->garage_tab, 4u);
    rig.frame();
    // The garage takes the area right of the column: no details panel, hero lines or cards.
    EXPECT_FALSE(UiProbe::has("MenuDetails"));
    EXPECT_FALSE(UiProbe::has("WorldSelection"));
    EXPECT_TRUE(UiProbe::has("MenuColumn"));
    EXPECT_TRUE(ui_probe_color_is(dv_rect_colour(rig.probe, "MenuContracts"), 91, 57, 23, 210));  // primary
    EXPECT_TRUE(ui_probe_color_is(dv_rect_colour(rig.probe, "MenuRace"), 12, 19, 29, 205));

    struct Case {
        const char* id;
        u32 page;
    } cases[] = {{"MenuPod", 2}, {"MenuControls", 3}, {"MenuSettings", 4}, {"MenuOnline", 6}, {"MenuWorlds", 1}, {"MenuRace", 0}};
    for (const Case& c : cases) {
        click(c.id);
        EXPECT_EQ(rig.ui->menu_page, c.page) << c.id;
        EXPECT_EQ(rig.ui->garage_tab, 4u) << c.id;  // only CONTRACTS sets the tab
    }
    rig.frame();
    EXPECT_TRUE(UiProbe::has("MenuDetails"));
    EXPECT_TRUE(rig.probe.shows("QUICK RACE"));
}

TEST_F(DvUiTitle, MenuButtonsDoNothingOutsideThePreRace) {
    rig.frames(30);
    rig.hud->pre_race = 0;  // fading out: drawn, not enabled
    click("MenuSettings");
    EXPECT_TRUE(UiProbe::has("MenuSettings"));
    EXPECT_EQ(rig.ui->menu_page, 0u);
}

TEST_F(DvUiTitle, MenuArtOnlyForALoadedKnownWorld) {
    rig.frame();
    EXPECT_TRUE(UiProbe::has("DvTitleScrim"));
    EXPECT_FALSE(UiProbe::has("DvTitleArt"));  // not loaded: the scrims over the clear background
    const UIElementExt* scrim = rig.probe.ext("DvTitleScrim");
    ASSERT_NE(scrim, nullptr);
    ASSERT_NE(scrim->backgrounds, nullptr);
    EXPECT_EQ(scrim->backgrounds->count, 2u);
    EXPECT_EQ(scrim->backgrounds->layers[0].gradient.value, 90.0f);
    EXPECT_EQ(scrim->backgrounds->layers[1].gradient.value, 180.0f);

    u32 rgba = 0xFF336699u;
    GpuTextureDesc t = {};
    t.data = &rgba;
    t.data_size = 4;
    t.data_type = GPU_TEXTURE_DATA_RGBA8;
    t.width = t.height = 1;
    for (DvUiImageSlot& s : rig.ui->menu_images) s.texture = gpu_make_texture(&t);
    for (DvUiImageSlot& s : rig.ui->menu_live_images) s.texture = gpu_make_texture(&t);
    circuits->pending = 3;
    rig.frame();
    ASSERT_TRUE(UiProbe::has("DvTitleArt"));
    EXPECT_EQ(UiProbe::element("DvTitleArt").boundingBox.width, 1280.0f);
    const Lyt_RenderCommand* art = rig.probe.command("DvTitleArt", LYT_RENDER_COMMAND_TYPE_IMAGE);
    ASSERT_NE(art, nullptr);

    // A remote or edited choice past the seventh world has no art, record or stars to show.
    for (u32 world : {7u, 12u, 0xFFFFFFFFu}) {
        circuits->pending = world;
        rig.frame();
        EXPECT_FALSE(UiProbe::has("DvTitleArt")) << world;
        EXPECT_TRUE(UiProbe::has("MenuDetails")) << world;
        for (const std::string& s : rig.probe.texts()) {
            EXPECT_EQ(s.find("PERSONAL BEST"), std::string::npos) << world;
            EXPECT_EQ(s.find("MASTERY STARS"), std::string::npos) << world;
            EXPECT_EQ(s.find("BEST LAP"), std::string::npos) << world;
            EXPECT_EQ(s.find("SELECTED"), std::string::npos) << world;
        }
        EXPECT_TRUE(rig.probe.shows("DESERT / CANYON ARENA")) << world;
    }
}

TEST_F(DvUiTitle, WalletAndSteamLines) {
    rig.career->save.credits = 1234;
    rig.frame();
    EXPECT_TRUE(inside("MenuColumn", "1234 PTS / PILOT WALLET"));
    EXPECT_TRUE(inside("MenuColumn", "VORTHANE"));
    EXPECT_TRUE(ui_probe_color_is(colour("STEAM / OFFLINE"), 255, 247, 236, 158));
    steam->state = DV_STEAM_FAILED;
    fixed_string256_set_cstr(&steam->persona, "Ada");
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("STEAM / OFFLINE"));
    steam->state = DV_STEAM_READY;
    rig.frame();
    EXPECT_TRUE(ui_probe_color_is(colour("STEAM / Ada"), 93, 255, 160, 255));
    EXPECT_FALSE(rig.probe.shows("STEAM / OFFLINE"));
}

TEST_F(DvUiTitle, TheLoadingScreenShowsTheCentredLogo) {
    rig.hud->pre_race = 0;
    rig.hud->menu_mode = 1;
    rig.frame();
    ASSERT_TRUE(UiProbe::has("DvLogo", 1));
    EXPECT_FALSE(UiProbe::has("DvLogo", 0));
    EXPECT_FALSE(rig.probe.shows("DRAVELLA"));
    // clamp(0.07 x 1280, 34, 64) = 64; the second word is 0.55 of it.
    EXPECT_EQ(dv_text_size(rig.probe, "VORT"), 64.0f);
    EXPECT_NEAR(dv_text_size(rig.probe, "HANE"), 35.2f, 0.001f);
    EXPECT_TRUE(ui_probe_color_is(colour("HANE"), 255, 179, 71, 255));
    const Lyt_ElementData logo = UiProbe::element("DvLogo", 1);
    const Lyt_RenderCommand* vort = rig.probe.text("VORT");
    const Lyt_RenderCommand* hane = rig.probe.text("HANE");
    ASSERT_NE(vort, nullptr);
    ASSERT_NE(hane, nullptr);
    // Centred words (the text box leaves out the last letter's spacing, half of it on each side).
    const f32 centre = logo.boundingBox.x + logo.boundingBox.width * 0.5f;
    EXPECT_NEAR(vort->boundingBox.x + vort->boundingBox.width * 0.5f, centre, 0.04f * 64.0f * 0.5f + 0.01f);
    EXPECT_NEAR(hane->boundingBox.x + hane->boundingBox.width * 0.5f, centre, 0.121f * 64.0f * 0.5f + 0.01f);
    // Stacked: the first line 0.9 S, the inset round(0.165 S) = 11, the second line 0.495 S.
    EXPECT_NEAR(logo.boundingBox.height, 57.6f + 11.0f + 31.68f, 0.01f);
    EXPECT_GE(hane->boundingBox.y, logo.boundingBox.y + 57.6f + 11.0f);
}

TEST_F(DvUiTitle, TheDetailsPanelEndsAboveTheCardsAndScrolls) {
    rig.frames(2);
    const Lyt_BoundingBox det = UiProbe::element("MenuDetails").boundingBox;
    const Lyt_BoundingBox strip = UiProbe::element("WorldSelection").boundingBox;
    EXPECT_LE(det.y + det.height, strip.y - 28.0f);
    // The race page is taller than that at 720 lines: the start button lies below the panel's end
    // until the wheel brings it up.
    const f32 before = UiProbe::element("StartRace").boundingBox.y;
    EXPECT_GT(before, det.y + det.height);
    rig.point_at("MenuDetails");
    for (u32 i = 0; i < 20; ++i) {
        rig.input->wheel_y = -3.0f;
        rig.frame();
    }
    rig.input->wheel_y = 0.0f;
    rig.frames(30);
    const Lyt_BoundingBox start = UiProbe::element("StartRace").boundingBox;
    EXPECT_LT(start.y, before);
    EXPECT_LE(start.y + start.height, det.y + det.height + 0.5f);
    rig.actions->pressed = 0;
    click("StartRace");
    EXPECT_EQ(rig.actions->pressed & DV_ACT_CONFIRM, (u32)DV_ACT_CONFIRM);
}

}  // namespace
