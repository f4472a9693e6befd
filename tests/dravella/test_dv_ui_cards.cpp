// The world cards of the main menu: the selected card's line and border, the mastery marks, the
// picture (live art once ready, else the still), selection by press and release on one card, the
// hover bookkeeping that plays the click once per arrival, and cards that only draw.
#include "dravella/dv_ui_cards.h"
#include "dv_ui_front_rig.h"
#include "dv_ui_screens2_rig.h"
#include "engine/gpu/gpu_texture_data.h"

namespace {

TEST(DvUiCardsPure, MarksCountBitsZeroToFiveOfKnownWorlds) {
    struct Case {
        u32 bits, world, marks;
    } cases[] = {{(1u << 0) | (1u << 2) | (1u << 7), 2, 2}, {63, 6, 6}, {0xFFFFFFFFu, 3, 6}, {0, 0, 0},
                 {1u << 6, 1, 0}, {63, 7, 0}, {63, 0xFFFFFFFFu, 0}};
    for (const Case& c : cases) EXPECT_EQ(dv_ui_card_marks(c.bits, c.world), c.marks) << c.bits << " world " << c.world;
}

struct DvUiCards : DvUiFrontRig {
    void SetUp() override {
        DvUiFrontRig::SetUp();
        rig.frames(2);
    }
    // The image commands drawn over card `w` (the picture sits inside the card's border, so it may
    // reach past the card's right edge by the border's width).
    std::vector<u64> images_in(u32 w) const {
        std::vector<u64> out;
        const Lyt_BoundingBox b = UiProbe::element("Track", (i32)w).boundingBox;
        for (const Lyt_RenderCommand& c : rig.probe.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_IMAGE && c.boundingBox.x >= b.x - 0.5f &&
                c.boundingBox.x + c.boundingBox.width <= b.x + b.width + 2.5f && c.boundingBox.y >= b.y - 0.5f)
                out.push_back(c.renderData.image.imageData);
        return out;
    }
    // A text starting inside card `w` (the test font is wider than the game's, so long lines may
    // run past the card's right edge).
    const Lyt_RenderCommand* card_text(u32 w, const std::string& text) const {
        const Lyt_BoundingBox b = UiProbe::element("Track", (i32)w).boundingBox;
        for (const Lyt_RenderCommand& c : rig.probe.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT && UiProbe::text_of(c) == text && c.boundingBox.x >= b.x &&
                c.boundingBox.x < b.x + b.width && c.boundingBox.y >= b.y && c.boundingBox.y < b.y + b.height)
                return &c;
        return nullptr;
    }
    bool card_shows(u32 w, const std::string& text) const { return card_text(w, text) != nullptr; }
    const Lyt_Color name_colour(u32 w) const {
        DvWorldInfo info;
        dv_world_info(&info, w);
        const Lyt_RenderCommand* c = card_text(w, info.name);
        return c ? c->renderData.text.textColor : Lyt_Color{-1, -1, -1, -1};
    }
    // The border command drawn around card `w`.
    const Lyt_RenderCommand* border(u32 w) const {
        const Lyt_BoundingBox b = UiProbe::element("Track", (i32)w).boundingBox;
        for (const Lyt_RenderCommand& c : rig.probe.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_BORDER && c.boundingBox.x == b.x && c.boundingBox.y == b.y &&
                c.boundingBox.width == b.width)
                return &c;
        return nullptr;
    }
};

TEST_F(DvUiCards, TheSelectedCardShowsItsNumberAndBorder) {
    circuits->pending = 2;
    rig.career->save.stars.items[2] = (1u << 0) | (1u << 2) | (1u << 7);
    rig.frame();
    DvWorldInfo info;
    dv_world_info(&info, 2);
    EXPECT_TRUE(ui_probe_color_is(name_colour(2), 255, 179, 71, 255));
    EXPECT_TRUE(card_shows(2, "03  /  SELECTED  /  2/6 *"));
    const Lyt_RenderCommand* b = border(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->renderData.border.width.left, 2.0f);
    EXPECT_TRUE(ui_probe_color_is(b->renderData.border.color, 255, 179, 71, 255));
    for (u32 w : {0u, 1u, 3u, 6u}) {
        EXPECT_TRUE(card_shows(w, "0" + std::to_string(w + 1) + "  /  EXPLORE  /  0/6 *")) << w;
        EXPECT_TRUE(ui_probe_color_is(name_colour(w), 255, 247, 236, 255)) << w;
        ASSERT_NE(border(w), nullptr);
        EXPECT_EQ(border(w)->renderData.border.width.left, 1.0f) << w;
        EXPECT_TRUE(ui_probe_color_is(border(w)->renderData.border.color, 100, 125, 148, 120)) << w;
    }
    // The name from the world table, sized 0.071 of the card within 8..12.
    dv_world_info(&info, 2);
    ASSERT_NE(card_text(2, info.name), nullptr);
    EXPECT_FLOAT_EQ(card_text(2, info.name)->renderData.text.fontSize, std::clamp(0.071f * UiProbe::element("Track", 2).boundingBox.width, 8.0f, 12.0f));
}

TEST_F(DvUiCards, PictureIsTheLiveArtOnceReadyElseTheStill) {
    rig.frame();
    EXPECT_TRUE(images_in(1).empty());  // nothing loaded: no picture drawn
    u32 rgba = 0xFF00FF00u;
    GpuTextureDesc t = {};
    t.data = &rgba;
    t.data_size = 4;
    t.data_type = GPU_TEXTURE_DATA_RGBA8;
    t.width = t.height = 1;
    const GpuTexture still = gpu_make_texture(&t);
    const GpuTexture live = gpu_make_texture(&t);
    rig.ui->menu_images[1].texture = still;
    rig.frame();
    ASSERT_EQ(images_in(1).size(), 1u);
    EXPECT_EQ(images_in(1)[0], gpu_texture_bits(still));
    rig.ui->menu_live_images[1].texture = live;
    rig.frame();
    ASSERT_EQ(images_in(1).size(), 1u);
    EXPECT_EQ(images_in(1)[0], gpu_texture_bits(live));
}

TEST_F(DvUiCards, PressAndReleaseOnOneCardSelectsItsWorld) {
    circuits->pending = 0;
    rig.frame();
    // Pressed on card 1, released on card 5: nothing.
    rig.point_at("Track", 1);
    rig.frame();
    rig.press();
    rig.frame();
    EXPECT_EQ(rig.ui->pressed_id, UiProbe::id_of("Track", 1));
    rig.point_at("Track", 5);
    rig.frame();
    rig.actions->pressed = DV_ACT_CONFIRM;
    rig.release();
    rig.frame();
    EXPECT_EQ(circuits->pending, 0u);
    EXPECT_EQ(rig.actions->pressed, (u32)DV_ACT_CONFIRM);
    // Pressed and released on card 5: world 5, and the frame's confirm request is dropped.
    rig.press();
    rig.frame();
    rig.actions->pressed = DV_ACT_CONFIRM | DV_ACT_SOUND;
    rig.release();
    rig.frame();
    EXPECT_EQ(circuits->pending, 5u);
    EXPECT_EQ(rig.actions->pressed, (u32)DV_ACT_SOUND);
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("06  /  SELECTED  /  0/6 *"));
}

TEST_F(DvUiCards, HoverArrivesOncePerCard) {
    rig.point_at("Track", 3);
    rig.frame();
    const u32 three = UiProbe::id_of("Track", 3), four = UiProbe::id_of("Track", 4);
    EXPECT_EQ(rig.ui->hover_id, three);
    EXPECT_NE(rig.ui->hover_id_prev, three);  // arrival: the click plays
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(2));
    rig.frame();
    EXPECT_EQ(rig.ui->hover_id_prev, three);  // staying: no click
    EXPECT_EQ(rig.ui->hover_id, three);
    rig.point_at("Track", 4);
    rig.frame();
    EXPECT_EQ(rig.ui->hover_id, four);
    EXPECT_EQ(rig.ui->hover_id_prev, three);  // one arrival on the next card
}

TEST_F(DvUiCards, CardsOutsideThePreRaceOnlyDraw) {
    rig.frames(30);
    rig.hud->pre_race = 0;  // fading out: the cards are drawn, not interactive
    circuits->pending = 0;
    rig.point_at("Track", 2);
    rig.frame();
    EXPECT_TRUE(UiProbe::has("Track", 2));
    EXPECT_EQ(rig.ui->hover_id, 0u);
    EXPECT_EQ(os_win_fake()->cursor, os_win_load_cursor(0));
    rig.press();
    rig.frame();
    EXPECT_EQ(rig.ui->pressed_id, 0u);
    rig.release();
    rig.frame();
    EXPECT_EQ(circuits->pending, 0u);
}

}  // namespace
