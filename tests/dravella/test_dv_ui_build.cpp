// The engine build page, drawn alone in a column of the rig's UI: the stat lines of a new career
// and of a worked build, the world's effect, the owned licences per side, and the clicks that fit
// a part (and those that change nothing).
#include <gtest/gtest.h>

#include <functional>

#include "dravella/dv_circuits.h"
#include "dv_audio_test_support.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_garage.h"
#include "dv_ui_rig.h"
#include "dv_ui_screens2_rig.h"

namespace {

struct UiBuild : DvUiRigTest {
    DvCircuits* circuits = nullptr;
    void SetUp() override {
        DvUiRigTest::SetUp();
        circuits = rig.add<DvCircuits>("DvCircuits");
        dv_career_save_defaults(&rig.career->save);
    }
    // One UI frame holding only the page inside a 900-wide column, with the root's button bookkeeping.
    void frame(b32 interactive = 1) {
        rig.column_frame("BuildTestColumn", 900, 0, [&] { dv_ui_engine_build(rig.w, rig.ui, rig.input, interactive); });
    }
    void click(const char* id, b32 interactive = 1) {
        rig.point_at(id);
        rig.press();
        frame(interactive);
        rig.release();
        frame(interactive);
    }
    std::vector<std::string> buttons(u32 side) {
        std::vector<std::string> out;
        for (u32 part = 0; part < 13; ++part) {
            const std::string id = "Equip" + std::to_string(side) + "_" + std::to_string(part);
            if (UiProbe::has(id.c_str())) out.push_back(id);
        }
        return out;
    }
};

TEST_F(UiBuild, NewCareerOnKeshDunesShowsTheBaselineAndTheTwoFreeParts) {
    frame();
    for (const char* t : {"TWO ENGINES. YOUR COMBINATION.", "PILOT  VEDU / HUMAN", "TERRAIN PREVIEW / KESH DUNES",
                          "Change worlds to compare your build. 100 = baseline.", "THRUST 100   SPEED 100   STEER 100",
                          "GRIP 100   HEAT 100   COOLING 100", "OFFROAD THRUST 90 / Lower heat is better", "LEFT ENGINE",
                          "RIGHT ENGINE",
                          "Both engines contribute equally. Mixed pairs blend their strengths and penalties."})
        EXPECT_TRUE(rig.probe.shows(t)) << t;
    EXPECT_EQ(dv_text_size(rig.probe, "TWO ENGINES. YOUR COMBINATION."), 20.0f);
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "TERRAIN PREVIEW / KESH DUNES", 93, 255, 160, 255));
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "PILOT  VEDU / HUMAN", 255, 179, 71, 255));
    EXPECT_EQ(dv_text_size(rig.probe, "THRUST 100   SPEED 100   STEER 100"), 12.0f);
    const std::vector<std::string> left = {"Equip0_0", "Equip0_2"}, right = {"Equip1_0", "Equip1_2"};
    EXPECT_EQ(buttons(0), left);
    EXPECT_EQ(buttons(1), right);
    EXPECT_EQ(rig.probe.texts_in("Equip0_2"), std::vector<std::string>{"DUNE HAULER"});
    // The fitted VECTOR is the primary button on both sides.
    for (const char* id : {"Equip0_0", "Equip1_0"}) {
        const Lyt_Color c = dv_rect_colour(rig.probe, id);
        EXPECT_TRUE(ui_probe_color_is(c, 91, 57, 23, 210)) << id;
    }
    EXPECT_TRUE(ui_probe_color_is(dv_rect_colour(rig.probe, "Equip0_2"), 12, 19, 29, 205));
    // Without the engine art the header holds the text column only.
    EXPECT_FALSE(UiProbe::has("BuildPreview"));
    EXPECT_NEAR(UiProbe::element("BuildStats").boundingBox.x, UiProbe::element("BuildHeader").boundingBox.x, 0.5f);
    rig.ui->engine_arc_preview.texture.gen = 1;
    frame();
    ASSERT_TRUE(UiProbe::has("BuildPreview"));
    EXPECT_EQ(UiProbe::element("BuildPreview").boundingBox.width, 142.0f);
    EXPECT_EQ(UiProbe::element("BuildPreview").boundingBox.height, 142.0f);
    EXPECT_NEAR(UiProbe::element("BuildStats").boundingBox.x, UiProbe::element("BuildHeader").boundingBox.x + 160.0f, 0.5f);
    rig.ui->engine_arc_preview.texture.gen = 0;
}

TEST_F(UiBuild, WorkedBuildAndTheWorldChangeTheNumbersWithoutTouchingTheSave) {
    DvCareerSave& s = rig.career->save;
    s.engines |= 1u << 1;
    s.left = 1;
    s.pilot = 2;
    s.levels.items[0] = 2, s.levels.items[1] = 1, s.levels.items[2] = 3;
    circuits->pending = 4;
    frame();
    for (const char* t : {"PILOT  BRAKK / KORR", "TERRAIN PREVIEW / IRON REACH", "THRUST 126   SPEED 105   STEER 112",
                          "GRIP 94   HEAT 110   COOLING 111", "OFFROAD THRUST 108 / Lower heat is better"})
        EXPECT_TRUE(rig.probe.shows(t)) << t;

    // The default build on NIVAL RIDGE, from the next frame on.
    DvCareerSave fresh = {};
    dv_career_save_defaults(&fresh);
    rig.career->save = fresh;
    circuits->pending = 1;
    frame();
    EXPECT_TRUE(rig.probe.shows("TERRAIN PREVIEW / NIVAL RIDGE"));
    EXPECT_TRUE(rig.probe.shows("GRIP 80   HEAT 100   COOLING 112"));
    EXPECT_EQ(memcmp(&rig.career->save, &fresh, sizeof fresh), 0);
    EXPECT_EQ(rig.career->dirty, 0u);
}

TEST_F(UiBuild, AnUnownedFittedPartIsNotListedButStillCounts) {
    DvCareerSave& s = rig.career->save;
    s.left = s.right = 5;  // ARC COIL fitted without its licence (an edited save)
    frame();
    EXPECT_FALSE(UiProbe::has("Equip0_5"));
    EXPECT_FALSE(UiProbe::has("Equip1_5"));
    EXPECT_TRUE(rig.probe.shows("THRUST 112   SPEED 104   STEER 102"));
    EXPECT_TRUE(rig.probe.shows("GRIP 90   HEAT 125   COOLING 90"));
    // Neither button is primary: nothing owned is fitted.
    EXPECT_TRUE(ui_probe_color_is(dv_rect_colour(rig.probe, "Equip0_0"), 12, 19, 29, 205));
}

TEST_F(UiBuild, ClicksFitOwnedPartsOnEitherSideOnce) {
    frame();
    click("Equip0_2");
    EXPECT_EQ(rig.career->save.left, 2u);
    EXPECT_EQ(rig.career->save.right, 0u);
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_FLOAT_EQ(rig.ui->build_flash, 2.5f);
    // The stats follow in the next frame: the DUNE HAULER's half on its home world.
    EXPECT_TRUE(rig.probe.shows("THRUST 100   SPEED 100   STEER 100"));
    frame();
    EXPECT_TRUE(ui_probe_color_is(dv_rect_colour(rig.probe, "Equip0_2"), 91, 57, 23, 210));
    EXPECT_TRUE(rig.probe.shows("THRUST 106   SPEED 96   STEER 97"));

    // The part already fitted on a side changes nothing.
    rig.career->dirty = 0;
    rig.ui->build_flash = 0.0f;
    click("Equip0_2");
    EXPECT_EQ(rig.career->dirty, 0u);
    EXPECT_EQ(rig.ui->build_flash, 0.0f);

    // The same part on the right as well.
    click("Equip1_2");
    EXPECT_EQ(rig.career->save.left, 2u);
    EXPECT_EQ(rig.career->save.right, 2u);
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_FLOAT_EQ(rig.ui->build_flash, 2.5f);
}

TEST_F(UiBuild, AFitPlaysThePurchaseSoundOverTheConfirmAndARepeatOnlyTheConfirm) {
    DvAudioRig audio;
    for (u32 k = 0; k < DV_AUDIO_UI_SOUNDS; ++k) audio.audio->ui_sources[k] = audio.constant(4800, 200);
    ecs_resource_set(rig.w, ecs_resource_register(rig.w, "DvAudio"), audio.audio);
    frame();
    click("Equip1_2");
    ASSERT_EQ(rig.career->save.right, 2u);
    EXPECT_EQ(audio.audio->ui_plays, 2u);  // the button's confirm, then the purchase
    const AudioVoiceHandle purchase = audio.audio->ui_voices[DV_UI_PURCHASE];
    ASSERT_NE(purchase, 0u);
    EXPECT_EQ(audio_voice_get(audio.mixer(), audio.audio->ui_voices[DV_UI_CONFIRM])->state, (u32)AUDIO_VOICE_STOPPING);
    click("Equip1_2");
    EXPECT_EQ(audio.audio->ui_plays, 3u);  // the confirm alone
    EXPECT_EQ(audio.audio->ui_voices[DV_UI_PURCHASE], purchase);
    ecs_resource_set(rig.w, ecs_resource_find(rig.w, "DvAudio"), nullptr);
}

TEST_F(UiBuild, NotInteractiveTheButtonsDrawButChangeNothing) {
    frame(0);
    ASSERT_TRUE(UiProbe::has("Equip1_2"));
    click("Equip1_2", 0);
    EXPECT_EQ(rig.career->save.right, 0u);
    EXPECT_EQ(rig.career->dirty, 0u);
    EXPECT_EQ(rig.ui->build_flash, 0.0f);
    EXPECT_TRUE(rig.probe.shows("DUNE HAULER"));
}

}  // namespace
