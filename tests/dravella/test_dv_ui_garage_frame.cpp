// The paddock's frame: the panel's place and width, the pages made narrow by it, the header, the
// tabs (a click selects the tab in the frame of the click), the clocks and the build note, the
// save status over a whole run with an unreadable save, and BACK TO RACING.
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "dravella/dv_career.h"
#include "dravella/dv_ui_garage.h"
#include "dv_ui_screens2_rig.h"

namespace {

namespace fs = std::filesystem;

const char* const kTabIds[DV_GARAGE_TABS] = {"GarageBuild",  "GarageMarket", "GarageTuning",
                                             "GaragePilots", "GarageQuests", "GarageBadges"};

TEST(DvUiGaragePure, PanelWidthAndNarrowPages) {
    struct Case {
        f32 width, left, margin, pw;
        b32 market, workshop, badges;
    } cases[] = {
        {1280, 300, 20, 920, 0, 0, 0},  // no page is narrow
        {1000, 300, 20, 640, 1, 1, 1},  // market, badges and upgrades
        {1060, 300, 20, 700, 1, 0, 1},  // market and badges only
        {1120, 300, 20, 760, 0, 0, 0},
        {1119, 300, 20, 759, 1, 0, 1},
        {1020, 300, 20, 660, 1, 0, 1},
        {1019, 300, 20, 659, 1, 1, 1},
        {320, 300, 20, -40, 1, 1, 1},
    };
    for (const Case& c : cases) {
        DvHudLayout l = {};
        l.width = c.width;
        const f32 pw = dv_ui_garage_panel_width(&l, c.left, c.margin);
        EXPECT_EQ(pw, c.pw) << c.width;
        const DvGarageNarrow n = dv_ui_garage_narrow(pw);
        EXPECT_EQ(n.market, c.market) << c.width;
        EXPECT_EQ(n.workshop, c.workshop) << c.width;
        EXPECT_EQ(n.badges, c.badges) << c.width;
    }
}

struct GarageRig : DvUiRigTest {
    b32 interactive = 1;
    f32 dt = 1.0f / 60.0f;

    void frame() {
        dv_ui_declare(
            rig, [&](const DvHudLayout& l) { dv_ui_garage(rig.w, rig.ui, &l, rig.input, 300.0f, 20.0f, 1.0f, interactive); },
            0, nullptr, dt);
    }
    void click(const char* id) {
        frame();
        rig.point_at(id);
        frame();
        rig.press();
        frame();
        rig.release();
        frame();  // the frame of the click: what it shows is checked by the caller
    }
    bool primary(const char* id) {
        const Lyt_Color c = dv_rect_colour(rig.probe, id);
        return ui_probe_color_is(c, 91, 57, 23, 210);
    }
};

using DvUiGarage = GarageRig;

TEST_F(DvUiGarage, PanelPlaceHeaderAndStatusLines) {
    rig.career->save.credits = 1234;
    frame();
    const Lyt_BoundingBox b = UiProbe::element("Garage").boundingBox;
    EXPECT_NEAR(b.x, 340.0f, 0.01f);  // left + 2 x margin
    EXPECT_NEAR(b.y, 20.0f, 0.01f);
    EXPECT_NEAR(b.width, 920.0f, 0.01f);
    EXPECT_NEAR(b.height, 680.0f, 0.01f);  // the height less two margins
    EXPECT_TRUE(Lyt_GetScrollContainerData(ui_id("Garage")).found);  // the content scrolls
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "THE PADDOCK", 255, 247, 236, 255));
    EXPECT_EQ(dv_text_size(rig.probe, "THE PADDOCK"), 30.0f);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "BUILD YOUR EDGE. RACE FOR THE NEXT ONE.", 255, 179, 71, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "1234 PTS", 255, 179, 71, 255));
    EXPECT_EQ(dv_text_size(rig.probe, "1234 PTS"), 26.0f);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "FINISH: 300 PTS + UP TO 175 PTS FOR PLACEMENT", 93, 255, 160, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "PROGRESS SAVED ON THIS DEVICE", 255, 247, 236, 158));
    EXPECT_EQ(dv_text_size(rig.probe, "PROGRESS SAVED ON THIS DEVICE"), 9.0f);
    // Top to bottom: title, tagline, tabs, (the page), note, save status, the way back. The page's
    // own texts come between the tabs and the note, so only the frame's order is checked.
    const char* const order[] = {"THE PADDOCK", "BUILD YOUR EDGE. RACE FOR THE NEXT ONE.", "MARKET",
                                 "FINISH: 300 PTS + UP TO 175 PTS FOR PLACEMENT", "PROGRESS SAVED ON THIS DEVICE",
                                 "BACK TO RACING   >"};
    f32 y = -1.0f;
    for (const char* t : order) {
        const Lyt_RenderCommand* c = rig.probe.text(t);
        ASSERT_NE(c, nullptr) << t;
        EXPECT_GT(c->boundingBox.y, y) << t;
        y = c->boundingBox.y;
    }
    // The points sit on the header's row, right of the title column; the tabs share one row.
    EXPECT_GT(rig.probe.text("1234 PTS")->boundingBox.x, rig.probe.text("THE PADDOCK")->boundingBox.x);
    const f32 tab_y = rig.probe.text("BUILD")->boundingBox.y;
    for (const char* t : {"MARKET", "UPGRADES", "RACERS", "CONTRACTS", "BADGES"})
        EXPECT_EQ(rig.probe.text(t)->boundingBox.y, tab_y) << t;
}

TEST_F(DvUiGarage, AClickedTabIsSelectedAndPrimaryInTheFrameOfTheClick) {
    for (u32 t : {1u, 5u, 2u, 0u, 4u, 3u}) {
        click(kTabIds[t]);
        EXPECT_EQ(rig.ui->garage_tab, t) << kTabIds[t];
        for (u32 k = 0; k < DV_GARAGE_TABS; ++k) EXPECT_EQ(primary(kTabIds[k]), k == t) << kTabIds[t] << " " << kTabIds[k];
    }
    // A tab preset by another screen (the results' CONTRACTS) shows as selected.
    rig.ui->garage_tab = 4;
    frame();
    EXPECT_TRUE(primary("GarageQuests"));
    EXPECT_FALSE(primary("GarageBuild"));
}

TEST_F(DvUiGarage, NothingChangesWhenNotInteractive) {
    interactive = 0;
    rig.ui->garage_tab = 2;
    rig.ui->menu_page = 5;
    click("GarageBadges");
    click("GarageRace");
    EXPECT_EQ(rig.ui->garage_tab, 2u);
    EXPECT_EQ(rig.ui->menu_page, 5u);
    EXPECT_TRUE(primary("GarageTuning"));  // the selected tab stays marked
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "BADGES", 135, 146, 157, 150));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "BACK TO RACING   >", 135, 146, 157, 150));

    interactive = 1;
    click("GarageRace");
    EXPECT_EQ(rig.ui->menu_page, 0u);
}

TEST_F(DvUiGarage, ClocksAndTheBuildNote) {
    // A change on a page sets 2.5 s: the note shows until it runs out, then the finish line again.
    rig.ui->build_flash = 2.5f;
    rig.ui->market_time = 10.0f;
    dt = 0.5f;
    const char* kUpdated = "BUILD UPDATED / READY TO RACE";
    const char* kFinish = "FINISH: 300 PTS + UP TO 175 PTS FOR PLACEMENT";
    for (int i = 1; i <= 4; ++i) {
        frame();
        EXPECT_TRUE(dv_text_colour_is(rig.probe, kUpdated, 93, 255, 160, 255)) << i;
        EXPECT_NEAR(rig.ui->build_flash, 2.5f - 0.5f * (f32)i, 1e-5f);
    }
    frame();
    EXPECT_EQ(rig.ui->build_flash, 0.0f);
    EXPECT_TRUE(rig.probe.shows(kFinish));
    EXPECT_FALSE(rig.probe.shows(kUpdated));
    frame();
    EXPECT_EQ(rig.ui->build_flash, 0.0f);  // stops at 0
    EXPECT_NEAR(rig.ui->garage_time, 3.0f, 1e-5f);
    EXPECT_NEAR(rig.ui->market_time, 13.0f, 1e-5f);

    // A step that is not a number or runs backwards moves no clock.
    rig.ui->build_flash = 1.0f;
    for (f32 bad : {NAN, -1.0f}) {
        dt = bad;
        frame();
        EXPECT_EQ(rig.ui->build_flash, 1.0f);
        EXPECT_NEAR(rig.ui->garage_time, 3.0f, 1e-5f);
        EXPECT_NEAR(rig.ui->market_time, 13.0f, 1e-5f);
    }
}

TEST_F(DvUiGarage, AnUnreadableSaveIsReportedForTheWholeRun) {
    char pattern[] = "/tmp/kx_garage_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string file = folder + "/pilot.kxt";
    std::ofstream(file) << "garbage\n";
    dv_career_open(rig.career, folder.c_str(), &rig.alloc);
    ASSERT_EQ(rig.career->save_unavailable, 1u);
    const char* kUnavailable = "SAVE UNAVAILABLE / SESSION PROGRESS ONLY";
    for (int i = 0; i < 3; ++i) {
        frame();
        EXPECT_TRUE(dv_text_colour_is(rig.probe, kUnavailable, 255, 247, 236, 158)) << i;
        EXPECT_FALSE(rig.probe.shows("PROGRESS SAVED ON THIS DEVICE"));
        // Progress made in the run is never written over the unreadable file.
        rig.career->save.credits += 100;
        rig.career->dirty = 1;
        EXPECT_FALSE(dv_career_save_step(rig.career, 2.5f));
    }
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "garbage\n");
    fs::remove_all(folder);
}

}  // namespace
