// The front end's pages in the details panel: the settings rows and their request bits and career
// switches, the racer radio cycle, the controls page, the race setup page's record, mastery, best
// lap and track lines, the Party Cup, trial and duel starts with their shortcuts, the duel's
// player count, the start button, and the Party Cup seed's 64 bits.
#include "dv_ui_front_rig.h"
#include "dv_ui_screens2_rig.h"
#include "os/os.h"

namespace {

// The seed is the race count shifted into the high 32 bits and XORed with the clock. Races 5 with
// now 0x1234 give 0x0000000500001234. Races 1 with now 1<<32 put the same bit in both words, so
// they cancel to 0.
TEST(DvUiMenuPure, PartyCupSeedKeepsTheRaceCountInTheHighWord) {
    struct Case {
        u32 races;
        u64 now, seed;
    } cases[] = {{0, 0x1234, 0x1234},
                 {5, 0x1234, 0x0000000500001234ull},
                 {0xFFFFFFFFu, 0, 0xFFFFFFFF00000000ull},
                 {1, 0x0000000100000000ull, 0},  // the clock's high word mixes in too
                 {0x80000000u, 0x17E3A0F1B2C3D4E5ull, 0x97E3A0F1B2C3D4E5ull}};
    for (const Case& c : cases) EXPECT_EQ(dv_ui_party_cup_seed(c.races, c.now), c.seed) << c.races;
}

// Route lines repeat, so index 7 reads as index 0. The duel cases show the count is clamped into
// 2..4 before both the label and the next step. 0, 1 and 2 show 2 and step to 3, while 9 shows 4
// and steps to 2 just as 4 does.
TEST(DvUiMenuPure, RouteAndDuelLabels) {
    EXPECT_STREQ(dv_ui_route_line(0), "DESERT / CANYON ARENA");
    EXPECT_STREQ(dv_ui_route_line(4), "INDUSTRIAL / SKY BRIDGES");
    EXPECT_STREQ(dv_ui_route_line(6), "ALIEN / CRYSTAL RIDGES");
    EXPECT_STREQ(dv_ui_route_line(7), "DESERT / CANYON ARENA");
    struct Case {
        u32 players, shown, next;
        const char* label;
    } cases[] = {{0, 2, 3, "HOT-SEAT DUEL / 2 PLAYERS   [U]"},  // after a plain trial: a 2-player duel is offered
                 {1, 2, 3, "HOT-SEAT DUEL / 2 PLAYERS   [U]"},
                 {2, 2, 3, "HOT-SEAT DUEL / 2 PLAYERS   [U]"},
                 {3, 3, 4, "HOT-SEAT DUEL / 3 PLAYERS   [U]"},
                 {4, 4, 2, "HOT-SEAT DUEL / 4 PLAYERS   [U]"},
                 {9, 4, 2, "HOT-SEAT DUEL / 4 PLAYERS   [U]"}};
    for (const Case& c : cases) {
        EXPECT_EQ(dv_ui_duel_players(c.players), c.shown) << c.players;
        EXPECT_EQ(dv_ui_duel_next(c.players), c.next) << c.players;
        EXPECT_STREQ(dv_ui_duel_label(c.players), c.label) << c.players;
    }
}

// Drives the front end's details panel by setting its page and clicking elements by id. The rig's
// actions, career, settings, flow and trial records are then read back to see what a click
// changed.
struct DvUiMenu : DvUiFrontRig {
    void SetUp() override {
        DvUiFrontRig::SetUp();
        ui_test_window().height = 1600;  // every page fits above the world cards
        rig.frames(2);
    }
    // The page field takes effect on the next frame, so one frame runs before anything is probed.
    void page(u32 p) {
        rig.ui->menu_page = p;
        rig.frame();
    }
    // A click with the frame's request bits cleared before it, so that only its own show.
    u32 click_bits(const char* id) {
        // point_at and a frame put the element under the pointer before the press. The press gets
        // its own frame, and pressed is zeroed between press and release. The returned bits are
        // therefore only those raised on the release frame.
        rig.frame();
        rig.point_at(id);
        rig.frame();
        rig.press();
        rig.frame();
        rig.actions->pressed = 0;
        rig.release();
        rig.frame();
        return rig.actions->pressed;
    }
};

// Each settings row raises exactly its own request bit, with no others set.
TEST_F(DvUiMenu, SettingsRowsRaiseTheirRequests) {
    page(DV_MENU_SETTINGS);
    EXPECT_TRUE(rig.probe.shows("RACE SETTINGS"));
    struct Case {
        const char* id;
        u32 bit;
    } cases[] = {{"MenuFPS", DV_ACT_FPS},           {"MenuResolution", DV_ACT_RESOLUTION}, {"MenuWeather", DV_ACT_ATMOSPHERE},
                 {"MenuBlur", DV_ACT_SPEED_BLUR},   {"MenuAudio", DV_ACT_SOUND},           {"MenuTime", DV_ACT_TIME_OF_DAY}};
    for (const Case& c : cases) {
        EXPECT_EQ(click_bits(c.id), c.bit) << c.id;
        EXPECT_EQ(rig.career->dirty, 0u) << c.id;  // the settings handling changes them, not the page
    }
    // After six clicks the settings record still compares equal to a zero-initialised one, so the
    // page itself never writes it.
    const DvSettings untouched = {};
    EXPECT_EQ(memcmp(rig.settings, &untouched, sizeof untouched), 0);
}

// Labels follow the settings on each frame. Resolution 0..3 read Quality, Native, Performance and
// Balanced, and 9 falls back to Quality. Atmosphere 0 and 1 give DYNAMIC and CLEAR, while 2, 7 and
// -1 all show STORM. Cases listing two labels check only those lines.
TEST_F(DvUiMenu, SettingsLabelsShowTheCurrentValues) {
    struct Case {
        i32 resolution, atmosphere;
        u32 fps, blur_off, muted;
        std::vector<std::string> labels;
    } cases[] = {
        {0, 0, 0, 0, 0, {"3D RESOLUTION    Quality", "WEATHER      DYNAMIC", "FPS DISPLAY      OFF", "SPEED BLUR        ON", "AUDIO             ON"}},
        {1, 1, 1, 1, 1, {"3D RESOLUTION    Native", "WEATHER        CLEAR", "FPS DISPLAY       ON", "SPEED BLUR       OFF", "AUDIO          MUTED"}},
        {2, 2, 0, 0, 0, {"3D RESOLUTION    Performance", "WEATHER        STORM"}},
        {3, 7, 0, 0, 0, {"3D RESOLUTION    Balanced", "WEATHER        STORM"}},
        {9, -1, 0, 0, 0, {"3D RESOLUTION    Quality", "WEATHER        STORM"}},
    };
    // No frame here: each case's frame below draws the page with that case's values.
    rig.ui->menu_page = DV_MENU_SETTINGS;
    for (const Case& c : cases) {
        rig.settings->resolution = c.resolution;
        rig.settings->atmosphere = c.atmosphere;
        rig.settings->show_fps = c.fps;
        rig.settings->no_speed_blur = c.blur_off;
        rig.settings->muted = c.muted;
        rig.frame();
        for (const std::string& l : c.labels) EXPECT_TRUE(inside("MenuDetails", l)) << l;
    }
}

// With a zeroed career the radio shows ALIEN + TEXT, and each click steps to the next of three
// modes, wrapping round. Four clicks pass CAPTIONS ONLY, OFF and ALIEN + TEXT and end on CAPTIONS
// ONLY, stored as banter_mode 1. The click raises no request bits; it only marks the career dirty.
TEST_F(DvUiMenu, RacerRadioCyclesItsThreeModesAndMarksTheCareer) {
    page(DV_MENU_SETTINGS);
    EXPECT_TRUE(rig.probe.shows("RACER RADIO   ALIEN + TEXT"));
    const char* expected[] = {"RACER RADIO   CAPTIONS ONLY", "RACER RADIO   OFF", "RACER RADIO   ALIEN + TEXT",
                              "RACER RADIO   CAPTIONS ONLY"};
    for (const char* label : expected) {
        // Cleared before each click so each iteration sees that click's own mark.
        rig.career->dirty = 0;
        EXPECT_EQ(click_bits("MenuRadio"), 0u);
        EXPECT_EQ(rig.career->dirty, 1u) << label;
        rig.frame();
        EXPECT_TRUE(rig.probe.shows(label)) << label;
    }
    EXPECT_EQ(rig.career->save.banter_mode, 1u);
}

TEST_F(DvUiMenu, CareerSwitchesFlipAndMarkTheCareer) {
    page(DV_MENU_SETTINGS);
    struct Case {
        const char* id;
        // A pointer to member lets one loop read, flip and check each of the three switches.
        b32 DvCareerSave::*field;
        const char* on;
        const char* off;
    } cases[] = {{"MenuBroadcast", &DvCareerSave::broadcast, "STREAM HUD     ON / F6", "STREAM HUD    OFF / F6"},
                 {"MenuAdvanced", &DvCareerSave::advanced_controls, "ADVANCED CONTROLS   ON", "ADVANCED CONTROLS  OFF"},
                 {"MenuAssist", &DvCareerSave::steer_assist, "STEER ASSIST        ON", "STEER ASSIST       OFF"}};
    for (const Case& c : cases) {
        // Starts from whatever the career holds, so the check works whether the switch begins on
        // or off. One click must turn it into exactly 0 or 1.
        const b32 before = rig.career->save.*c.field;
        rig.frame();
        EXPECT_TRUE(rig.probe.shows(before ? c.on : c.off)) << c.id;
        rig.career->dirty = 0;
        click_bits(c.id);
        EXPECT_EQ(rig.career->save.*c.field, before ? 0u : 1u) << c.id;
        EXPECT_EQ(rig.career->dirty, 1u) << c.id;
        rig.frame();
        EXPECT_TRUE(rig.probe.shows(before ? c.off : c.on)) << c.id;
    }
}

// With advanced_controls off, the page shows the automatic note and no ADVANCED text. Turning it
// on swaps them on the next frame without changing page.
TEST_F(DvUiMenu, ControlsPageFollowsTheAdvancedSetting) {
    rig.career->save.advanced_controls = 0;
    page(DV_MENU_CONTROLS);
    EXPECT_TRUE(inside("MenuDetails", "FLIGHT CONTROLS"));
    EXPECT_TRUE(inside("MenuDetails", "Z / R      LOOK BEHIND / RECOVER"));
    EXPECT_TRUE(rig.probe.shows("PITCH, ROLL AND HEAT DUMP ARE AUTOMATIC"));
    EXPECT_FALSE(rig.probe.shows("ADVANCED"));
    rig.career->save.advanced_controls = 1;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("ADVANCED"));
    EXPECT_TRUE(rig.probe.shows("G          HEAT DUMP  V  TWIN THROTTLE"));
    EXPECT_FALSE(rig.probe.shows("PITCH, ROLL AND HEAT DUMP ARE AUTOMATIC"));
}

// World 3 reads record slots 6 and 7. Items off reads items[7] (71.5 s, printed 1:11.500) and
// items on reads items[6] (83.25 s, printed 1:23.250). World 2's slots are zero, which shows the
// first-time prompt.
TEST_F(DvUiMenu, PersonalBestReadsTheSlotOfTheWorldAndItemsSwitch) {
    circuits->pending = 3;
    rig.career->save.records.items[6] = 83.25;
    rig.career->save.records.items[7] = 71.5;
    struct Case {
        u32 items_off;
        const char* line;
    } cases[] = {{1, "PERSONAL BEST  1:11.500"}, {0, "PERSONAL BEST  1:23.250"}};
    for (const Case& c : cases) {
        combat->items_off = c.items_off;
        rig.frame();
        // A recorded time is drawn in green (93, 255, 160).
        EXPECT_TRUE(ui_probe_color_is(colour(c.line), 93, 255, 160, 255)) << c.line;
        EXPECT_TRUE(rig.probe.shows(c.items_off ? "PURE RACE / ITEMS OFF   [O]" : "CHAOS RACE / ITEMS ON   [O]"));
    }
    circuits->pending = 2;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("PERSONAL BEST  SET YOUR FIRST TIME"));
    EXPECT_TRUE(rig.probe.shows("FOREST / ROOT ARCHES"));
}

// Each click on RaceMode inverts items_off, starting from the zeroed 0.
TEST_F(DvUiMenu, RaceModeButtonFlipsTheItemsSwitch) {
    click_bits("RaceMode");
    EXPECT_EQ(combat->items_off, 1u);
    click_bits("RaceMode");
    EXPECT_EQ(combat->items_off, 0u);
}

// Stars sum the set bits across worlds: 0x7 in world 5 gives 3 and 0x3F in world 0 gives 6, shown
// as 9/42. Medal 0 dims the line, bronze and silver share one orange, and gold has its own colour.
// A best lap of 0 prints dashes.
TEST_F(DvUiMenu, MasteryAndBestLapLinesForKnownWorldsOnly) {
    circuits->pending = 5;
    rig.career->save.stars.items[5] = 0x7;
    rig.career->save.stars.items[0] = 0x3F;
    rig.career->save.trial_best.items[5] = 62.125;
    struct Case {
        u32 medal;
        const char* line;
        Lyt_Color colour;
    } cases[] = {{0, "BEST LAP 1:02.125  /  NO MEDAL", {255, 247, 236, 158}},
                 {1, "BEST LAP 1:02.125  /  BRONZE", {255, 179, 71, 255}},
                 {2, "BEST LAP 1:02.125  /  SILVER", {255, 179, 71, 255}},
                 {3, "BEST LAP 1:02.125  /  GOLD", {255, 94, 58, 255}}};
    for (const Case& c : cases) {
        rig.career->save.medals.items[5] = c.medal;
        rig.frame();
        const Lyt_Color got = colour(c.line);
        EXPECT_TRUE(ui_probe_color_is(got, c.colour.r, c.colour.g, c.colour.b, c.colour.a)) << c.line;
    }
    EXPECT_TRUE(rig.probe.shows("MASTERY STARS  9/42  /  EXPERT EARNS GOLD **"));
    rig.career->save.trial_best.items[5] = 0;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("BEST LAP --:--.---  /  GOLD"));

    // With pending world 7 none of the per-world lines appear, though the cup summary and the
    // start button still do.
    circuits->pending = 7;
    rig.frame();
    for (const std::string& s : rig.probe.texts()) {
        EXPECT_EQ(s.find("MASTERY STARS"), std::string::npos) << s;
        EXPECT_EQ(s.find("BEST LAP"), std::string::npos) << s;
        EXPECT_EQ(s.find("PERSONAL BEST"), std::string::npos) << s;
    }
    EXPECT_TRUE(rig.probe.shows("CUPS WON 0 OF 0  /  BEST 0 PTS"));
    EXPECT_TRUE(UiProbe::has("StartRace"));
}

// The length line needs the pending world to equal the built one (current) and a nonzero lap
// length. 3250 m prints as 3.25 KM.
TEST_F(DvUiMenu, TrackLineOnlyForTheBuiltWorld) {
    circuits->pending = 4;
    circuits->current = 4;
    track->lap_length = 3250.0f;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("3.25 KM / 2 SHORTCUTS"));
    circuits->current = 2;
    rig.frame();
    EXPECT_FALSE(rig.probe.shows("3.25 KM / 2 SHORTCUTS"));
    circuits->current = 4;
    track->lap_length = 0.0f;  // nothing built yet
    rig.frame();
    for (const std::string& s : rig.probe.texts()) EXPECT_EQ(s.find(" KM / "), std::string::npos) << s;
}

// The P, G and U keys start the Party Cup, trial and duel only while pre_race is set. Races at
// 0xFFFFFFFF fill the seed's high word with ones, so the clock's high word can be recovered below.
TEST_F(DvUiMenu, ShortcutsStartTheirModesOnlyWhileEnabled) {
    rig.career->save.races = 0xFFFFFFFFu;
    circuits->pending = 3;
    rig.trial->duel_players = 3;
    rig.trial->duel_runs = 5;
    rig.frames(30);
    rig.hud->pre_race = 0;  // fading out: drawn, not enabled
    for (char k : {'P', 'G', 'U'}) key(dv_key_letter(k));
    rig.actions->pressed = 0;
    rig.frame();
    ASSERT_TRUE(UiProbe::has("PartyCup"));
    EXPECT_EQ(rig.actions->pressed, 0u);
    EXPECT_EQ(rig.flow->cup.active, 0u);
    EXPECT_EQ(rig.flow->trial, 0u);
    EXPECT_EQ(rig.flow->duel_players, 0u);
    EXPECT_EQ(rig.trial->duel_runs, 5u);

    rig.hud->pre_race = 1;
    const u64 t0 = os_now_ns();
    key(dv_key_letter('P'));
    rig.frame();
    const u64 t1 = os_now_ns();
    EXPECT_EQ(rig.actions->pressed & DV_ACT_CONFIRM, (u32)DV_ACT_CONFIRM);
    EXPECT_EQ(rig.flow->cup.active, 1u);
    // The cup's first world is the pending one.
    EXPECT_EQ(rig.flow->cup.worlds[0], 3u);
    // The race count fills the high word before the clock is mixed in.
    const u64 high = (rig.flow->cup.seed >> 32) ^ 0xFFFFFFFFull;
    // XOR with the ones from the race count leaves the clock's high word. It must match a clock
    // read taken just before or just after the frame, allowing for a carry into the high word
    // between them.
    EXPECT_TRUE(high == t0 >> 32 || high == t1 >> 32);

    rig.actions->pressed = 0;
    key(dv_key_letter('G'));
    rig.frame();
    EXPECT_EQ(rig.actions->pressed, (u32)DV_ACT_CONFIRM);
    EXPECT_EQ(rig.flow->trial, 1u);
    EXPECT_EQ(rig.flow->duel_players, 0u);

    // Cleared so the U key's own trial start is visible.
    rig.flow->trial = 0;
    rig.actions->pressed = 0;
    key(dv_key_letter('U'));
    rig.frame();
    EXPECT_EQ(rig.actions->pressed, (u32)DV_ACT_CONFIRM);
    EXPECT_EQ(rig.flow->trial, 1u);
    // The duel takes its player count from the trial record and resets duel_runs from 5 to 0.
    EXPECT_EQ(rig.flow->duel_players, 3u);
    EXPECT_EQ(rig.trial->duel_runs, 0u);
}

// Each start button raises DV_ACT_CONFIRM and sets its flow field. The duel button turns the
// trial's stored 0 into a 2-player duel. The enabled start button draws orange with dark text,
// takes the hover and sets cursor 2. After 30 frames with pre_race 0 it neither hovers nor clicks.
TEST_F(DvUiMenu, ButtonsStartTheirModes) {
    rig.trial->duel_players = 2;
    EXPECT_EQ(click_bits("TimeTrial"), (u32)DV_ACT_CONFIRM);
    EXPECT_EQ(rig.flow->trial, 1u);
    rig.flow->trial = 0;
    EXPECT_EQ(click_bits("PartyCup"), (u32)DV_ACT_CONFIRM);
    EXPECT_EQ(rig.flow->cup.active, 1u);
    EXPECT_EQ(click_bits("Duel"), (u32)DV_ACT_CONFIRM);
    EXPECT_EQ(rig.flow->duel_players, 2u);
    // A plain time trial leaves the trial's count at 0: the duel offered and started is for two,
    // not a plain trial under a duel's label.
    rig.trial->duel_players = 0;
    rig.flow->duel_players = 0;
    EXPECT_EQ(click_bits("Duel"), (u32)DV_ACT_CONFIRM);
    EXPECT_EQ(rig.flow->duel_players, 2u);
    EXPECT_EQ(click_bits("StartRace"), (u32)DV_ACT_CONFIRM);
    const Lyt_RenderCommand* start = rig.probe.command("StartRace", LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(ui_probe_color_is(start->renderData.rectangle.backgroundColor, 255, 165, 48, 255));
    EXPECT_TRUE(ui_probe_color_is(colour("START RACE    >"), 20, 23, 27, 255));
    EXPECT_EQ(rig.ui->hover_id, UiProbe::id_of("StartRace"));
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(2));

    // Disabled: no hover, no click.
    rig.frames(30);
    rig.hud->pre_race = 0;
    EXPECT_EQ(click_bits("StartRace"), 0u);
    EXPECT_NE(rig.ui->hover_id, UiProbe::id_of("StartRace"));
}

// The players button steps 2, 3, 4 and back to 2 without raising request bits. The stored count is
// checked first, then the label on a fresh frame.
TEST_F(DvUiMenu, DuelPlayersStepsTwoThreeFourTwo) {
    struct Case {
        u32 before, after;
        const char* label;
    } cases[] = {{4, 2, "HOT-SEAT DUEL / 2 PLAYERS   [U]"},
                 {2, 3, "HOT-SEAT DUEL / 3 PLAYERS   [U]"},
                 {3, 4, "HOT-SEAT DUEL / 4 PLAYERS   [U]"},
                 {0, 3, "HOT-SEAT DUEL / 3 PLAYERS   [U]"}};  // shown as 2: one tap shows 3
    for (const Case& c : cases) {
        rig.trial->duel_players = c.before;
        EXPECT_EQ(click_bits("DuelPlayers"), 0u);
        EXPECT_EQ(rig.trial->duel_players, c.after) << c.before;
        rig.frame();
        EXPECT_TRUE(rig.probe.shows(c.label)) << c.before;
    }
}

}  // namespace
