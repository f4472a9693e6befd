// The game UI's shared widgets: the game button's press, click, hover and disabled behaviour over
// real frames, the panel and text styles, and the small queries (best duel lap, stars, replay
// placement, medal colours).
#include "dv_ui_rig.h"
#include "engine/host/kx_window.h"

namespace {

// Fixture holding each frame's click results for the two buttons; enabled_b turns the second
// button off.
struct DvUiButtons : DvUiRigTest {
    b32 clicked[2] = {};
    b32 enabled_b = 1;

    // One frame with the root's button bookkeeping around two buttons stacked in a column.
    void frame() {
        // Both buttons are drawn in a 300-wide column, and the box test below measures them at the
        // full 300.
        rig.column_frame("PageColumn", 300, 10, [&] {
            DvUi* ui = rig.ui;
            const InputSystem* in = rig.input;
            // The cursor is reset to 0 before the buttons each frame. A hovered button then sets
            // cursor 2, and leaving restores the default.
            os_set_cursor(0);
            clicked[0] = dv_ui_button(ui, in, "BtnA", "PLAY", 0, 1);
            // The fifth argument marks QUIT as primary: at rest its label uses the same colour
            // that PLAY takes when hovered.
            clicked[1] = dv_ui_button(ui, in, "BtnB", "QUIT", 1, enabled_b);
        });
    }
    // Text colour of the render command that draws the label.
    const Lyt_Color& label_colour(const char* label) { return rig.probe.text(label)->renderData.text.textColor; }
};

TEST_F(DvUiButtons, PressOnOneReleaseOnAnotherClicksNeither) {
    // Each point_at is followed by a frame because hover is hit-tested against the layout of the
    // frame before.
    frame();
    rig.point_at("BtnA");
    frame();
    rig.press();
    frame();
    // Pressing records the button in pressed_id. Moving onto B and releasing must then clear it
    // without clicking either button.
    EXPECT_EQ(rig.ui->pressed_id, UiProbe::id_of("BtnA"));
    rig.point_at("BtnB");
    frame();
    rig.release();
    frame();
    EXPECT_FALSE(clicked[0]);
    EXPECT_FALSE(clicked[1]);
    EXPECT_EQ(rig.ui->pressed_id, 0u);
    // Pressed and released on the same button: one click, that frame only.
    rig.press();
    frame();
    rig.release();
    frame();
    EXPECT_FALSE(clicked[0]);
    EXPECT_TRUE(clicked[1]);
    frame();
    EXPECT_FALSE(clicked[1]);
}

// The hover bookkeeping that plays the click: the arrival frame sees another previous hover, the
// frames after it see the same button.
TEST_F(DvUiButtons, HoverIsClaimedAndTheArrivalSeenOnce) {
    frame();
    EXPECT_EQ(rig.ui->hover_id, 0u);
    rig.point_at("BtnA");
    frame();
    const u32 a = UiProbe::id_of("BtnA");
    EXPECT_EQ(rig.ui->hover_id, a);
    // The frame the pointer arrives on sees a different previous hover, which is when the click
    // sound plays.
    EXPECT_NE(rig.ui->hover_id_prev, a);  // arrival: the click plays
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(2));
    // Hovered, the label takes the highlight colour 255, 179, 71.
    EXPECT_TRUE(ui_probe_color_is(label_colour("PLAY"), 255, 179, 71, 255));
    frame();
    EXPECT_EQ(rig.ui->hover_id_prev, a);  // still there: no second click
    EXPECT_EQ(rig.ui->hover_id, a);
    // (900, 700) lies outside the 300-wide column, so no button is hovered.
    rig.move(900, 700);
    frame();
    EXPECT_EQ(rig.ui->hover_id, 0u);
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(0));
    EXPECT_TRUE(ui_probe_color_is(label_colour("PLAY"), 255, 247, 236, 255));
    EXPECT_TRUE(ui_probe_color_is(label_colour("QUIT"), 255, 179, 71, 255));  // primary
}

TEST_F(DvUiButtons, ADisabledButtonOnlyDraws) {
    enabled_b = 0;
    frame();
    rig.point_at("BtnB");
    frame();
    // A disabled button claims no hover and keeps the default cursor.
    EXPECT_EQ(rig.ui->hover_id, 0u);
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(0));
    rig.press();
    frame();
    EXPECT_EQ(rig.ui->pressed_id, 0u);
    rig.release();
    frame();
    EXPECT_FALSE(clicked[1]);
    // Only the label shows the disabled state: it is grey at alpha 150.
    EXPECT_TRUE(ui_probe_color_is(label_colour("QUIT"), 135, 146, 157, 150));
    // The box is drawn as for an enabled primary button.
    const Lyt_RenderCommand* box = rig.probe.command("BtnB", LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(ui_probe_color_is(box->renderData.rectangle.backgroundColor, 91, 57, 23, 210));
    EXPECT_EQ(box->boundingBox.height, 44.0f);
    EXPECT_EQ(box->boundingBox.width, 300.0f);
    const Lyt_RenderCommand* a = rig.probe.command("BtnA", LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_NE(a, nullptr);
    const Lyt_RenderCommand* border = nullptr;  // the border command of A's box
    // The loop keeps the last border command whose top edge matches A's box.
    for (const Lyt_RenderCommand& c : rig.probe.commands)
        if (c.commandType == LYT_RENDER_COMMAND_TYPE_BORDER && c.boundingBox.y == a->boundingBox.y) border = &c;
    ASSERT_NE(border, nullptr);
    EXPECT_EQ(border->renderData.border.width.left, 1.0f);
    EXPECT_TRUE(ui_probe_color_is(border->renderData.border.color, 100, 120, 140, 80));
}

TEST(DvUiHelpers, BestDuelLapIndex) {
    struct Case {
        u32 players;
        f64 laps[4];
        u32 index;
    } cases[] = {
        {4, {0.0, 71.2, 70.9, 70.9}, 2}, {4, {0.0, -1.0, 0.0, -5.0}, 4}, {2, {80.0, 90.0, 10.0, 10.0}, 0},
        {0, {10.0, 9.0, 8.0, 7.0}, 4},   {9, {5.0, 4.0, 3.0, 2.0}, 3},   {3, {-1.0, 60.0, 59.999, 0.0}, 2},
    };
    for (const Case& c : cases) {
        DvTrial t = {};
        t.duel_players = c.players;
        memcpy(t.duel_best, c.laps, sizeof c.laps);
        EXPECT_EQ(dv_trial_best_lap_index(&t), c.index) << c.players << " " << c.laps[0];
    }
}

TEST(DvUiHelpers, StarCountTakesSixBitsPerWorld) {
    DvCareerSave s = {};
    s.stars.count = 3;
    // Each world keeps six star bits. 0x3F has all six set and 0x41 has only bit 0 inside them, so
    // 6 + 1 + 0 = 7.
    s.stars.items[0] = 0x3F;
    s.stars.items[1] = 0x41;
    s.stars.items[2] = 0;
    EXPECT_EQ(dv_career_star_count(&s), 7u);
    s.stars.items[3] = 0x3F;  // beyond the count
    EXPECT_EQ(dv_career_star_count(&s), 7u);
    s.stars.count = 99;  // a damaged count reads at most the seven worlds
    for (u32 i = 0; i < 7; ++i) s.stars.items[i] = 0xFFFFFFFFu;
    // With the count capped at seven worlds and six bits each, 7 x 6 = 42.
    EXPECT_EQ(dv_career_star_count(&s), 42u);
}

TEST(DvUiHelpers, MedalColours) {
    const f32 expected[5][4] = {{255, 165, 48, 255}, {80, 200, 255, 255}, {120, 230, 120, 255}, {190, 140, 255, 255},
                                {190, 140, 255, 255}};
    const u32 index[5] = {0, 1, 2, 3, 77};
    for (u32 i = 0; i < 5; ++i) {
        f32 c[4];
        dv_ui_medal_color(c, index[i]);
        for (u32 k = 0; k < 4; ++k) EXPECT_EQ(c[k], expected[i][k]) << index[i];
    }
}

TEST(DvUiHelpers, TextStylesByKind) {
    DvUi ui = {};
    // The low 32 bits of each font handle become the style's family: 5 for the display font, 6 for
    // the mono font.
    ui.display_font = (1ull << 32) | 5;
    ui.mono_font = (3ull << 32) | 6;
    const f32 colour[4] = {1, 2, 3, 4};
    struct Case {
        u32 kind, family, weight, italic;
    } cases[] = {{0, 5, 900, 0}, {1, 5, 900, 1}, {2, 6, 400, 0}, {3, 6, 700, 0}, {9, 6, 700, 0}};
    for (const Case& c : cases) {
        HudMsgTextStyle s;
        dv_ui_text_style(&s, &ui, c.kind, 17, colour);
        EXPECT_EQ(s.family, c.family) << c.kind;
        EXPECT_EQ(s.family_set, 1u);
        EXPECT_EQ(s.weight, c.weight) << c.kind;
        EXPECT_EQ(s.italic, c.italic) << c.kind;
        EXPECT_EQ(s.font_size, 17.0f);
        EXPECT_EQ(s.wrap, (u32)LYT_TEXT_WRAP_NONE);
        EXPECT_EQ(s.color[3], 4.0f);
        EXPECT_EQ(s.shadows[0].a, 0.0f);
    }
}

using DvUiPanels = DvUiRigTest;

TEST_F(DvUiPanels, HudPanelBannerTextAndHintPair) {
    // The frame is built by hand in this order: scratch reset, GPU frame, UI frame, an open
    // element that hosts the panel and text, then close, end and probe capture.
    tctx_reset_scratch();
    gpu_begin_frame();
    ui_begin_frame(rig.ui->ui, rig.input, 0.0f);
    DvUiFloating f = {};
    f.attachTo = LYT_ATTACH_TO_ROOT;
    f.zIndex = 50;
    DvUiPanelLayout l = {};
    l.padding = Lyt_Padding{3, 4, 5, 6};
    l.child_gap = 7;
    const f32 move[2] = {2.0f, 9.0f};
    // Opacity 0.5 and the move (2, 9) become the panel's opacity and its transform's translation.
    UIWidgetDesc* d = dv_ui_hud_panel(ui_id("Panel"), &f, &l, 0.5f, move);
    EXPECT_EQ(d->id.id, ui_id("Panel").id);
    EXPECT_TRUE(ui_probe_color_is(d->backgroundColor, 10, 17, 27, 238));
    EXPECT_EQ(d->cornerRadius.topLeft, 6.0f);
    EXPECT_TRUE(ui_probe_color_is(d->border.color, 127, 147, 166, 100));
    EXPECT_EQ(d->border.width.bottom, 1.0f);
    EXPECT_EQ(d->border.betweenChildren, 0.0f);
    EXPECT_EQ(d->transform.enabled, 1u);
    EXPECT_EQ(d->transform.scale.x, 1.0f);
    EXPECT_EQ(d->transform.translate.y, 9.0f);
    EXPECT_EQ(d->opacity.enabled, 1u);
    EXPECT_EQ(d->opacity.value, 0.5f);
    EXPECT_EQ(d->shadows[0].a, 64.0f);
    EXPECT_EQ(d->shadows[0].dy, 8.0f);
    EXPECT_EQ(d->shadows[0].blur, 24.0f);
    EXPECT_EQ(d->backdrop.blur, 6.0f);
    EXPECT_EQ(d->padding.bottom, 6.0f);
    EXPECT_EQ(d->childGap, 7);
    EXPECT_EQ(d->floating.zIndex, 50);
    EXPECT_EQ(d->image, 0u);
    Lyt__OpenElement();
    ui_widget_submit(d);
    const f32 colour[4] = {255, 179, 71, 255};
    Lyt_TextElementConfig* banner = dv_style_banner_text(rig.ui, Lyt_String{1, 4, "DRFT"}, 1, 30, colour);
    const UITextStyled* styled = (const UITextStyled*)banner->userData;
    ASSERT_NE(styled, nullptr);
    EXPECT_EQ(styled->tag, (u32)UI_TEXT_STYLED_TAG);
    ASSERT_EQ(styled->shadow_count, 1u);
    EXPECT_EQ(styled->shadows[0].a, 160.0f);
    EXPECT_EQ(styled->shadows[0].dy, 2.0f);
    EXPECT_EQ(styled->shadows[0].blur, 6.0f);
    dv_ui_hint_colors(rig.ui, Lyt_String{1, 3, "ESC"}, Lyt_String{1, 5, "PAUSE"}, 13, 18);
    Lyt__CloseElement();
    ui_end_frame(rig.ui->ui);
    rig.probe.take(rig.ui->ui);
    const Lyt_RenderCommand* key = rig.probe.text("ESC");
    const Lyt_RenderCommand* label = rig.probe.text("PAUSE");
    ASSERT_NE(key, nullptr);
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(ui_probe_color_is(key->renderData.text.textColor, 255, 247, 236, 255));
    EXPECT_TRUE(ui_probe_color_is(label->renderData.text.textColor, 255, 247, 236, 158));
    EXPECT_EQ(key->renderData.text.fontSize, 13.0f);
    EXPECT_EQ(label->renderData.text.lineHeight, 18.0f);
    // The key is laid out to the left of its label.
    EXPECT_LT(key->boundingBox.x, label->boundingBox.x);
}

TEST_F(DvUiPanels, ReplayPlacement) {
    DvHudLayout l;
    const f32 insets[4] = {0, 12, 0, 0};
    struct Case {
        u32 width, playing;
        u32 point;
        f32 x;
        i32 offset;
    } cases[] = {{1280, 0, 4, 0, 170}, {1000, 1, 4, 0, 40}, {1001, 1, 1, 12 + 24.024f + 24, 40}};
    for (const Case& c : cases) {
        dv_hud_layout(&l, c.width, 720, 0, insets, 0);
        rig.replay->playing = c.playing;
        DvUiFloating f;
        dv_ui_replay_layout(&f, rig.ui, &l);
        SCOPED_TRACE(c.width);
        EXPECT_EQ(f.attachPoints.element, c.point);
        EXPECT_EQ(f.attachPoints.parent, c.point);
        EXPECT_NEAR(f.offset.x, c.x, 1e-3f);
        EXPECT_EQ(f.offset.y, 0.0f);
        EXPECT_EQ(f.zIndex, 80);
        EXPECT_EQ(f.attachTo, (u32)LYT_ATTACH_TO_ROOT);
        EXPECT_EQ(f.pointerCaptureMode, 0u);
        EXPECT_EQ(dv_ui_replay_offset(rig.ui), c.offset);
    }
}

}  // namespace
