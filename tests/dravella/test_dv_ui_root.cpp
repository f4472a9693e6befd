// The game UI root and its HUD widgets on a bare world (dv_ui_rig.h): which elements a frame
// declares in each flow state, where the speedometer sits and what its pipeline receives, the split
// and status texts, the stream layout's panel and contract line, the radio caption, the rear view
// label and the intro skip button; and the pure parts (screen metrics, drift prompt, radio lines).
#include <math.h>

#include <algorithm>

#include "dv_ui_rig.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/ui/ui_feature.h"
#include "lib/string_builder.h"

namespace {

// Fills one of the HUD's fixed 64-byte text fields from a C string.
void set_text(String64Bytes* s, const char* t) { fixed_string64_set(s, t); }

// The rows fit a margin of 2.4 % of the width held between 14 and 32: 700 gives 16.8, 1280 gives
// 30.72, 400 is raised to 14 and 2000 is capped at 32. They also fit a minimap of 14 % held
// between 130 and 190, where 1280 gives 179.2 and 700 is raised to 130. Widths up to 700 are
// compact and 701 is not. Touch at 1280 uses a margin of 20 and a minimap of 130.
TEST(DvUiRootParts, ScreenMetrics) {
    const f32 none[4] = {0, 0, 0, 0};
    struct Case {
        u32 width;
        b32 touch;
        f32 margin, minimap;
        u32 compact;
    } cases[] = {
        {700, 0, 16.8f, 130.0f, 1}, {701, 0, 16.824f, 130.0f, 0}, {1280, 0, 30.72f, 179.2f, 0},
        {400, 0, 14.0f, 130.0f, 1}, {2000, 0, 32.0f, 190.0f, 0},  {1280, 1, 20.0f, 130.0f, 0},
    };
    for (const Case& c : cases) {
        DvHudLayout l;
        dv_hud_layout(&l, c.width, 720, c.touch, none, 0.5f);
        SCOPED_TRACE(c.width);
        EXPECT_NEAR(l.margin, c.margin, 1e-3f);
        EXPECT_NEAR(l.minimap_size, c.minimap, 1e-3f);
        EXPECT_EQ(l.compact, c.compact);
        // width_pct is one percent of the width in pixels, and dt passes through unchanged.
        EXPECT_FLOAT_EQ(l.width_pct, c.width * 0.01f);
        EXPECT_FLOAT_EQ(l.dt, 0.5f);
    }
    // Insets are given in the order top, left, bottom, right.
    const f32 insets[4] = {32, 1, 2, 3};
    DvHudLayout l;
    dv_hud_layout(&l, 1280, 720, 0, insets, 0);
    EXPECT_EQ(l.inset_top, 32.0f);
    EXPECT_EQ(l.inset_left, 1.0f);
    EXPECT_EQ(l.inset_bottom, 2.0f);
    EXPECT_EQ(l.inset_right, 3.0f);
}

// The prompt reads DRIFT below 0.75, PERFECT from 0.75 to 0.96, RELEASE FOR TURBO from 0.97 to
// 1.64, PERFECT again at 1.65, and RELEASE FOR TURBO from 1.87 up. So the charge passes two
// perfect windows.
TEST(DvUiRootParts, DriftPromptRadioLinesAndContractCount) {
    struct Prompt {
        f32 charge;
        const char* text;
    } prompts[] = {{0.0f, "DRIFT"},  {0.74f, "DRIFT"},           {0.75f, "PERFECT / RELEASE"}, {0.96f, "PERFECT / RELEASE"},
                   {0.97f, "RELEASE FOR TURBO"}, {1.64f, "RELEASE FOR TURBO"}, {1.65f, "PERFECT / RELEASE"},
                   {1.87f, "RELEASE FOR TURBO"}, {2.4f, "RELEASE FOR TURBO"}};
    for (const Prompt& p : prompts) EXPECT_STREQ(dv_ui_drift_prompt(p.charge), p.text) << p.charge;

    EXPECT_STREQ(dv_ui_radio_line(0, 0), "Keep that view. It's all you're getting.");
    EXPECT_STREQ(dv_ui_radio_line(1, 1), "Cute pass. Terrible timing.");
    // Voice set 3 with kinds 2 and 7, and an index of 11, all reach the same collision line.
    EXPECT_STREQ(dv_ui_radio_line(3, 2), "Collision recorded. Payment will hurt.");
    EXPECT_STREQ(dv_ui_radio_line(3, 7), "Collision recorded. Payment will hurt.");
    EXPECT_STREQ(dv_ui_radio_line(0, 11), "Collision recorded. Payment will hurt.");
    // An index that would wrap in 32 bits still reads as above 10.
    EXPECT_STREQ(dv_ui_radio_line(0x55555556u, 0xFFFFFFFEu), "Collision recorded. Payment will hurt.");
    // Slot 0 gives a different name for voice sets 1, 3 and 9, while slot 2 with set 3 gives NOVA.
    EXPECT_STREQ(dv_ui_radio_speaker(0, 1), "NYX");
    EXPECT_STREQ(dv_ui_radio_speaker(0, 3), "UNIT 7");
    EXPECT_STREQ(dv_ui_radio_speaker(0, 9), "VEDU");
    EXPECT_STREQ(dv_ui_radio_speaker(2, 3), "NOVA");

    // The all-ones first argument still gives 6, the same as 5 with 3.
    EXPECT_EQ(dv_ui_contract_count(5, 3), 6u);
    EXPECT_EQ(dv_ui_contract_count(2, 1), 3u);
    EXPECT_EQ(dv_ui_contract_count(0xFFFFFFFFu, 2), 6u);
}

// Letters are upper-cased, and each run of spaces, a leading run included, becomes one space.
// Empty input gives zero length. The output is read by the returned length, not as a terminated
// string.
TEST(DvUiRootParts, StatusTextIsCapitalisedWithSingleSpaces) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"Press R to get back on the road", "PRESS R TO GET BACK ON THE ROAD"},
                 {"a  b,   1.5 / x", "A B, 1.5 / X"},
                 {"  lead", " LEAD"},
                 {"", ""}};
    for (const Case& c : cases) {
        char out[64];
        const u32 n = dv_ui_status_caps(c.in, (u32)strlen(c.in), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.out);
    }
}

using DvUiRoot = DvUiRigTest;

// The race HUD's widgets show while the HUD is visible, except in the results; time trial keeps
// them (it hides only the standings and the rival read).
TEST_F(DvUiRoot, RaceHudWidgetsFollowTheFlowState) {
    struct Case {
        u32 state, visible, trial;
        bool shown;
    } cases[] = {
        {DV_FLOW_COUNTDOWN, 1, 0, true}, {DV_FLOW_RACING, 1, 0, true}, {DV_FLOW_RACING, 1, 1, true},
        {DV_FLOW_PAUSED, 1, 0, true},    {DV_FLOW_RESULTS, 1, 0, false}, {DV_FLOW_RACING, 0, 0, false},
    };
    // The split is active and has text, so it appears whenever the other widgets do.
    rig.hud->split_active = 1;
    set_text(&rig.hud->split_text, "CP 1/3  0:10.000");
    for (const Case& c : cases) {
        rig.flow->state = c.state;
        rig.flow->trial = c.trial;
        rig.hud->hud_visible = c.visible;
        rig.frame();
        // State times ten plus the trial flag identifies the failing case.
        SCOPED_TRACE(c.state * 10 + c.trial);
        EXPECT_EQ(UiProbe::has("DvTimer"), c.shown);
        EXPECT_EQ(UiProbe::has("DvSplit"), c.shown);
        EXPECT_EQ(UiProbe::has("DvSpeedo"), c.shown);
    }
}

// At 1280 by 720 the margin is 30.72, so the 192-wide speedometer sits in the bottom-right corner
// at x = 1280 - 30.72 - 192. Its number uses size 53.76 = 0.28 * 192, and the gauge arc's
// rectangle is 1.4 times the widget's width.
TEST_F(DvUiRoot, SpeedometerPlacementSizeAndGaugeUniforms) {
    rig.racing();
    rig.hud->speed_kmh = 0;
    rig.hud->speed_fraction = 0.455f;
    rig.frame();
    Lyt_ElementData e = UiProbe::element("DvSpeedo");
    ASSERT_TRUE(e.found);
    EXPECT_FLOAT_EQ(e.boundingBox.width, 192.0f);  // 15 % of 1280
    EXPECT_NEAR(e.boundingBox.x, 1280.0f - 30.72f - 192.0f, 1e-3f);
    EXPECT_NEAR(e.boundingBox.y, 720.0f - 30.72f - 192.0f, 1e-3f);
    const Lyt_RenderCommand* zero = rig.probe.text("0");
    ASSERT_NE(zero, nullptr);  // a speed of 0 shows the digit
    EXPECT_NEAR(zero->renderData.text.fontSize, 53.76f, 1e-3f);
    EXPECT_TRUE(rig.probe.shows("KM/H"));
    EXPECT_TRUE(rig.probe.shows("HOVER"));

    const UIElementExt* ext = rig.probe.ext("DvSpeedoArc");
    ASSERT_NE(ext, nullptr);
    // The arc carries the speedometer pipeline made by the rig, with a nonzero generation. Its
    // four floats are the speed fraction followed by 6, 140 and -20.
    EXPECT_EQ(ext->pipeline.idx, rig.ui->speedo_pipeline.idx);
    EXPECT_EQ(ext->pipeline.gen, rig.ui->speedo_pipeline.gen);
    EXPECT_NE(ext->pipeline.gen, 0u);
    ASSERT_EQ(ext->uniform_size, 16u);
    f32 u[4];
    memcpy(u, ext->uniforms, 16);
    EXPECT_FLOAT_EQ(u[0], 0.455f);
    EXPECT_EQ(u[1], 6.0f);
    EXPECT_EQ(u[2], 140.0f);
    EXPECT_EQ(u[3], -20.0f);
    const Lyt_RenderCommand* arc = rig.probe.command("DvSpeedoArc", LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_NE(arc, nullptr);
    EXPECT_NEAR(arc->boundingBox.width, 1.4f * 192.0f, 1e-3f);

    // A fraction above 1 reaches the gauge as 1.
    rig.hud->speed_fraction = 1.3f;
    rig.hud->speed_kmh = 1234;
    rig.frame();
    memcpy(u, rig.probe.ext("DvSpeedoArc")->uniforms, 16);
    EXPECT_EQ(u[0], 1.0f);
    EXPECT_TRUE(rig.probe.shows("1234"));

    // With touch: 110 wide under the minimap column at the top right, the number at size 30.
    rig.input->device = INPUT_DEVICE_TOUCH;
    // The touch layout has margin 20 and minimap 130, so x = 1280 - 20 - 10 - 110 and y = 20 + 130
    // + 8.
    rig.frame();
    e = UiProbe::element("DvSpeedo");
    EXPECT_FLOAT_EQ(e.boundingBox.width, 110.0f);
    EXPECT_NEAR(e.boundingBox.x, 1280.0f - 20.0f - 10.0f - 110.0f, 1e-3f);
    EXPECT_NEAR(e.boundingBox.y, 20.0f + 130.0f + 8.0f, 1e-3f);
    ASSERT_NE(rig.probe.text("1234"), nullptr);
    EXPECT_EQ(rig.probe.text("1234")->renderData.text.fontSize, 30.0f);
}

// The delta stays hidden while split_has_delta is 0, even though its text is set. Once shown, it
// follows a single-space text, green when ahead and red when behind.
TEST_F(DvUiRoot, SplitShowsTheDeltaOnlyWithAReference) {
    rig.racing();
    rig.hud->split_active = 1;
    set_text(&rig.hud->split_text, "CP 2/3  0:41.250");
    set_text(&rig.hud->split_delta_text, "\xE2\x88\x92" "0.00");
    rig.frame();
    EXPECT_EQ(rig.probe.texts_in("DvSplit"), std::vector<std::string>{"CP 2/3  0:41.250"});

    rig.hud->split_has_delta = 1;
    rig.hud->split_ahead = 1;  // a delta of exactly 0 counts as ahead
    rig.frame();
    const std::vector<std::string> shown = {"CP 2/3  0:41.250", " ", "\xE2\x88\x92" "0.00"};
    EXPECT_EQ(rig.probe.texts_in("DvSplit"), shown);
    const Lyt_RenderCommand* delta = rig.probe.text("\xE2\x88\x92" "0.00");
    ASSERT_NE(delta, nullptr);
    EXPECT_TRUE(ui_probe_color_is(delta->renderData.text.textColor, 93, 255, 160, 255));
    rig.hud->split_ahead = 0;
    set_text(&rig.hud->split_delta_text, "+0.41");
    rig.frame();
    ASSERT_NE(rig.probe.text("+0.41"), nullptr);
    EXPECT_TRUE(ui_probe_color_is(rig.probe.text("+0.41")->renderData.text.textColor, 255, 90, 106, 255));

    // The split fades out over 0.25 s once its time is up, then declares nothing.
    rig.hud->split_active = 0;
    rig.frame();
    // One frame after deactivation the split is still fading; twenty frames later it is gone.
    EXPECT_TRUE(UiProbe::has("DvSplit"));
    rig.frames(20);
    EXPECT_FALSE(UiProbe::has("DvSplit"));
}

// The status line's bottom edge sits one margin, 30.72, above the bottom of the 720 screen. An
// empty text declares neither the element nor an empty text command.
TEST_F(DvUiRoot, StatusLineInCapitalsAndNothingForAnEmptyText) {
    rig.racing();
    rig.hud->status_visible = 1;
    set_text(&rig.hud->status_text, "Press R to get back on the road");
    rig.frame();
    EXPECT_TRUE(UiProbe::has("DvStatus"));
    EXPECT_EQ(rig.probe.texts_in("DvStatus"), std::vector<std::string>{"PRESS R TO GET BACK ON THE ROAD"});
    const Lyt_ElementData e = UiProbe::element("DvStatus");
    EXPECT_NEAR(e.boundingBox.y + e.boundingBox.height, 720.0f - 30.72f, 1e-3f);
    set_text(&rig.hud->status_text, "");
    rig.frame();  // the tween is fully in, the text is empty
    EXPECT_FALSE(UiProbe::has("DvStatus"));
    const std::vector<std::string> texts = rig.probe.texts();
    EXPECT_TRUE(std::find(texts.begin(), texts.end(), "") == texts.end());
}

// The stream layout needs a player pod: with only the broadcast flag set, neither the panel nor
// the contract line appears. With a pod, a contract entry of 5 among 3 contracts gives the 6/6
// line, as dv_ui_contract_count(5, 3) gives 6.
TEST_F(DvUiRoot, StreamLayoutPanelAndContractLine) {
    rig.racing();
    rig.career->save.broadcast = 1;
    rig.frame();  // no player pod: neither the panel nor the line
    EXPECT_FALSE(UiProbe::has("StreamTelemetry"));
    EXPECT_FALSE(rig.probe.shows("HEAT / DAMAGE / DRIFT"));

    const EcsEntity pod = ecs_entity_new(rig.w);
    DvPod p = {};
    p.drift_boost_count = 3;
    ecs_set(rig.w, pod, ECS_COMPONENT_REGISTER(rig.w, DvPod), &p);
    rig.car_ref->pod = pod;
    rig.career->save.contracts.count = 3;
    rig.career->save.contracts.items[1] = 5;
    rig.frame();
    EXPECT_TRUE(UiProbe::has("StreamTelemetry"));
    EXPECT_TRUE(rig.probe.shows("HEAT / DAMAGE / DRIFT"));
    EXPECT_TRUE(rig.probe.shows("DRIFT CONTRACT 6/6 / FINISH TO BANK"));
    // Practice replaces the contract line with its own.
    rig.career->practice = 1;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("PRACTICE / NO CAREER REWARDS"));

    // The panel's rows: heat, damage and the drift charge over 2.4 under its prompt, in that order
    // and in their own colours.
    struct Row {
        f32 heat, damage, charge;
        const char* texts[4];
    } rows[] = {
        {0.5f, 0.25f, 0.0f, {"HEAT / DAMAGE / DRIFT", "HEAT  50%", "DAMAGE  25%", "DRIFT  0%"}},
        {1.0f, 0.0f, 0.75f, {"HEAT / DAMAGE / DRIFT", "HEAT  100%", "DAMAGE  0%", "PERFECT / RELEASE  31%"}},
        {0.0f, 0.9f, 0.97f, {"HEAT / DAMAGE / DRIFT", "HEAT  0%", "DAMAGE  90%", "RELEASE FOR TURBO  40%"}},
        {0.1f, 0.1f, 1.65f, {"HEAT / DAMAGE / DRIFT", "HEAT  10%", "DAMAGE  10%", "PERFECT / RELEASE  68%"}},
        {0.1f, 0.1f, 2.4f, {"HEAT / DAMAGE / DRIFT", "HEAT  10%", "DAMAGE  10%", "RELEASE FOR TURBO  100%"}},
    };
    // Percentages are whole numbers cut down. Heat 0.5 gives 50 %, and drift is charge over 2.4,
    // so 0.75 gives 31, 0.97 gives 40 and 1.65 gives 68 (68.75 cut, not rounded), with 2.4 at 100.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.texts[3]);
        p.heat = r.heat, p.damage = r.damage, p.drift_charge = r.charge;
        // The edited heat, damage and charge are set on the pod again before each frame.
        ecs_set(rig.w, pod, ECS_COMPONENT_REGISTER(rig.w, DvPod), &p);
        rig.frame();
        EXPECT_EQ(rig.probe.texts_in("StreamTelemetry"), std::vector<std::string>(r.texts, r.texts + 4));
        const char* ids[3] = {"StreamHeat", "StreamDamage", "StreamDrift"};
        const f32 colours[3][4] = {{255, 179, 71, 255}, {255, 90, 106, 255}, {93, 255, 160, 255}};
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_TRUE(UiProbe::has(ids[i]));
            const Lyt_RenderCommand* t = rig.probe.text(r.texts[i + 1]);
            ASSERT_TRUE(t);
            EXPECT_TRUE(ui_probe_color_is(t->renderData.text.textColor, colours[i][0], colours[i][1], colours[i][2],
                                          colours[i][3]));
        }
    }
    EXPECT_FALSE(UiProbe::has("PodTelemetry"));  // the stream panel stands in for the pod panel

    // F6 flips the stream layout and asks for a save.
    rig.input->keys[26 + 10 + 5] = InputButton{1, 1, 0};
    rig.frame();
    // The flip lands in the same frame: broadcast goes to 0, dirty is raised, and the panel is
    // already gone.
    EXPECT_EQ(rig.career->save.broadcast, 0);
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_FALSE(UiProbe::has("StreamTelemetry"));
}

// A caption time above zero shows the caption. Slot 0 with voice set 3 and kind 2 reads as UNIT 7
// with the collision line, the same results as dv_ui_radio_speaker(0, 3) and dv_ui_radio_line(3,
// 2). The caption is 440 wide.
TEST_F(DvUiRoot, RadioCaptionFollowsTheBanterAndTheSetting) {
    rig.racing();
    rig.banter->caption_time = 2.0f;
    rig.banter->speaker_slot = 0;
    rig.banter->voice_set = 3;
    rig.banter->kind = 2;
    rig.frame();
    EXPECT_TRUE(UiProbe::has("RacerRadio"));
    EXPECT_EQ(rig.probe.texts_in("RacerRadio"),
              (std::vector<std::string>{"UNIT 7 / YOU / TRANSLATED", "Collision recorded. Payment will hurt."}));
    EXPECT_NEAR(UiProbe::element("RacerRadio").boundingBox.width, 440.0f, 1e-3f);
    rig.banter->speaker_slot = 1;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("VEX / RIVAL / TRANSLATED"));
    rig.career->save.banter_mode = 2;  // radio off
    // A long caption time does not override the setting.
    rig.banter->caption_time = 100.0f;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("RacerRadio"));
    rig.career->save.banter_mode = 1;
    rig.flow->state = DV_FLOW_COUNTDOWN;  // only while racing
    rig.frame();
    EXPECT_FALSE(UiProbe::has("RacerRadio"));
}

// The label follows the held rear-view control while racing; pausing with the control still held
// removes it.
TEST_F(DvUiRoot, RearViewLabelWhileTheControlIsHeld) {
    rig.racing();
    rig.actions->rear_view = 1;
    rig.frame();
    EXPECT_TRUE(UiProbe::has("RearViewLabel"));
    EXPECT_TRUE(rig.probe.shows("REAR VIEW"));
    rig.flow->state = DV_FLOW_PAUSED;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("RearViewLabel"));
}

// The skip button sets the confirm request on a click: press and release on it.
TEST_F(DvUiRoot, SkipIntroButtonRaisesConfirm) {
    rig.flow->state = DV_FLOW_COUNTDOWN;
    rig.flow->intro_active = 1;
    rig.frame();
    ASSERT_TRUE(UiProbe::has("SkipIntro"));
    rig.point_at("SkipIntro");
    rig.frame();  // hovered: the hand, the hover id
    EXPECT_EQ(rig.ui->hover_id, UiProbe::id_of("SkipIntro"));
    // Hovering loads cursor 2 but raises nothing yet; confirm comes only with the release.
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(2));
    EXPECT_EQ(rig.actions->pressed & DV_ACT_CONFIRM, 0u);
    rig.press();
    rig.frame();
    EXPECT_EQ(rig.ui->pressed_id, UiProbe::id_of("SkipIntro"));
    rig.release();
    rig.frame();
    EXPECT_EQ(rig.actions->pressed & DV_ACT_CONFIRM, (u32)DV_ACT_CONFIRM);
    EXPECT_EQ(rig.ui->pressed_id, 0u);  // cleared once every button had its chance
    rig.flow->intro_active = 0;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("SkipIntro"));
    // With the button gone, the frame returns to cursor 0.
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(0));
}

// A countdown event starts the pulse once.
TEST_F(DvUiRoot, CountdownPulse) {
    // Serial 2 differs from the serial last seen, so the frame starts the pulse and records 2.
    rig.hud->countdown_serial = 2;
    rig.frame();
    EXPECT_EQ(rig.ui->countdown_pulse, 1u);
    EXPECT_EQ(rig.ui->countdown_serial_seen, 2u);
    // With the serial already seen, a second frame neither restarts the pulse nor changes its time
    // of 0.5.
    rig.ui->countdown_pulse = 0;
    rig.ui->countdown_pulse_time = 0.5f;
    rig.frame();
    EXPECT_EQ(rig.ui->countdown_pulse, 0u);
    EXPECT_EQ(rig.ui->countdown_pulse_time, 0.5f);
}

}  // namespace

namespace {

// The speedometer's gauge reaches the GPU: with the UI on a target of its own and attached to a
// renderer, the "ui" feature draws the gauge's rectangle with the HUD pipeline (six vertices, one
// instance) and its 16 uniform bytes.
TEST_F(DvUiRoot, TheGaugeIsDrawnWithItsPipelineAndFourValues) {
    // The UI gets its own 1280 by 720 RGBA8 target so the renderer's ui feature can draw into it.
    GpuRenderTargetDesc t = {};
    t.label = "hud target";
    t.width = 1280;
    t.height = 720;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    const GpuRenderTarget target = gpu_make_render_target(&t);
    UIInitDesc d = {};
    d.render_target = target;
    d.font_cache_dir = "";
    d.max_glyphs = 8192;
    UISystem* own = ui_create(&d, nullptr);
    ASSERT_NE(own, nullptr);
    // The window UI is swapped out, and the layout context and text measure are pointed at the new
    // UI. The speedometer pipeline is then made again on it, so the gauge uses a handle from this
    // UI.
    UISystem* window_ui = rig.ui->ui;
    rig.ui->ui = own;
    Lyt_SetCurrentContext(own->lyt);
    Lyt_SetMeasureTextFunction(ui_test_measure, nullptr);
    rig.ui->speedo_pipeline = dv_ui_make_pipeline(own, &dv_ui_speedo_desc);
    RendererInitDesc rd = {};
    RendererState* renderer = renderer_init(&rd);
    ASSERT_NE(renderer, nullptr);
    // Attaching must return nonzero, and updating the features takes effect before anything is
    // recorded.
    ASSERT_NE(ui_system_attach_to_renderer(own, renderer), 0u);
    renderer_update_features(renderer);

    rig.racing();
    rig.hud->speed_fraction = 0.625f;
    rig.frame();
    // Clearing the trace leaves only this pass's calls to count.
    d3d12_shim_clear_trace();
    GpuPassDesc pass = {};
    pass.render_target = target;
    gpu_begin_pass(&pass);
    RendererRecordContext c = {};
    ui_feature_render(renderer, &c, own);
    gpu_end_pass();
    GpuDevice* dev = gpu_device();
    // Frame slot, uniform block and offset are read before gpu_end_frame, so they describe where
    // this frame wrote its uniforms.
    const u32 slot = dev->frame_slot, block = dev->uniform_block, offset = dev->uniform_offset;
    gpu_end_frame();

    u32 quads = 0;
    // Each gauge quad is one instanced draw of six vertices.
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) quads += strcmp(d3d12_shim_trace(i), "DrawInstanced 6 1 0 0") == 0;
    EXPECT_GE(quads, 1u);
    const f32 values[4] = {0.625f, 6.0f, 140.0f, -20.0f};
    bool held = false;
    const GpuUniformChain* chain = &dev->uniform_chains[slot];
    // Blocks before the current one are read to their full size and the current one only to the
    // offset, stepping 16 bytes at a time to find the four gauge floats.
    for (u32 b = 0; b <= block && b < chain->count && !held; ++b) {
        const u32 used = b < block ? chain->blocks[b].size : offset;
        for (u32 at = 0; at + 16 <= used && !held; at += 16) held = memcmp(chain->blocks[b].cpu + at, values, 16) == 0;
    }
    EXPECT_TRUE(held);
    // Any error the D3D12 shim recorded fails the test.
    for (u32 i = 0; i < d3d12_shim_error_count(); ++i) ADD_FAILURE() << d3d12_shim_error(i);

    // The window UI and its layout context are put back before the owned UI is released.
    renderer_shutdown(renderer);
    rig.ui->ui = window_ui;
    Lyt_SetCurrentContext(window_ui->lyt);
    ui_test_release(own);
}

}  // namespace
