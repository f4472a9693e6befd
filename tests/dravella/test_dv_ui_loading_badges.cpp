// The loading screen (caption, bar, column placement with and without the splash art, the fade),
// the badge toast (queue order, card lengths, cut short by a new badge, the slide and fade) and the
// mastery list's rows.
#include <math.h>

#include <string>

#include "dravella/dv_career.h"
#include "dravella/dv_ui_badges.h"
#include "dravella/dv_ui_loading.h"
#include "dv_ui_screens2_rig.h"
#include "engine/ui/ui_feature.h"

namespace {

TEST(DvUiLoadingSizes, ColumnWidthAndBarFill) {
    struct Case {
        f32 width, column;
    } widths[] = {{1000, 420}, {400, 320}, {525, 420}, {100, 80}, {0, 0}};
    for (const auto& c : widths) EXPECT_FLOAT_EQ(dv_ui_loading_column_width(c.width), c.column) << c.width;
    struct Fill {
        f32 progress, fill;
    } fills[] = {{-0.5f, 0}, {0, 0}, {0.4f, 0.4f}, {1, 1}, {1.7f, 1}, {NAN, 0}, {INFINITY, 1}};
    for (const auto& c : fills) EXPECT_FLOAT_EQ(dv_ui_loading_fill(c.progress), c.fill) << c.progress;
    // The art covers the screen: the larger of the two scales.
    EXPECT_FLOAT_EQ(dv_ui_loading_splash_scale(1670, 500), 1.0f);
    EXPECT_FLOAT_EQ(dv_ui_loading_splash_scale(800, 939), 1.0f);
}

using DvUiLoading = DvUiRigTest;

void loading_frame(DvUiRig& rig, f32 dt = 1.0f / 60.0f) {
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_loading(rig.ui, rig.hud, &l); }, 0, nullptr, dt);
}

TEST_F(DvUiLoading, CaptionInCapitalsSingleSpacedAndBarClamped) {
    rig.hud->menu_mode = 1;
    fixed_string64_set(&rig.hud->load_text, "building  the   track");
    struct Case {
        f32 progress, fill;
    } cases[] = {{1.7f, 420}, {-0.3f, 0}};
    for (const Case& c : cases) {
        rig.ui->loading_bar = UITween{};  // a tween at rest jumps to its first target
        rig.hud->load_progress = c.progress;
        loading_frame(rig);
        EXPECT_TRUE(rig.probe.shows("BUILDING THE TRACK"));
        EXPECT_FALSE(rig.probe.shows("building  the   track"));
        EXPECT_NEAR(UiProbe::element("DvLoadingFill").boundingBox.width, c.fill, 0.01f) << c.progress;
        EXPECT_NEAR(UiProbe::element("DvLoadingBar").boundingBox.width, 420.0f, 0.01f);
    }
    // Started in the loading state the screen shows at full opacity at once.
    const UIElementExt* e = rig.probe.ext("DvLoading");
    ASSERT_NE(e, nullptr);
    const Lyt_ElementData cover = UiProbe::element("DvLoading");
    EXPECT_EQ(cover.boundingBox.x, -1.0f);
    EXPECT_EQ(cover.boundingBox.width, 1282.0f);
    EXPECT_TRUE(ui_hit_test_point(rig.ui->ui, Lyt_Vector2{100, 100}));
}

TEST_F(DvUiLoading, ColumnCentredWithoutTheArtAndNearTheBottomWithIt) {
    rig.hud->menu_mode = 1;
    fixed_string64_set(&rig.hud->load_text, "x");
    loading_frame(rig);
    const Lyt_BoundingBox mid = UiProbe::element("DvLoadingColumn").boundingBox;
    EXPECT_NEAR(mid.x + mid.width * 0.5f, 640.0f, 0.5f);
    EXPECT_NEAR(mid.y + mid.height * 0.5f, 360.0f, 0.5f);
    EXPECT_FALSE(UiProbe::has("DvLoadingArt"));

    rig.ui->splash_image.texture.gen = 1;  // the art has loaded
    loading_frame(rig);
    ASSERT_TRUE(UiProbe::has("DvLoadingArt"));
    const Lyt_BoundingBox art = UiProbe::element("DvLoadingArt").boundingBox;
    EXPECT_GE(art.width, 1282.0f - 0.5f);
    EXPECT_GE(art.height, 722.0f - 0.5f);
    const Lyt_BoundingBox low = UiProbe::element("DvLoadingColumn").boundingBox;
    // 7 % of the height above the cover's bottom edge (at 721).
    EXPECT_NEAR(low.y + low.height, 721.0f - 0.07f * 720.0f, 1.0f);
    EXPECT_NEAR(low.x + low.width * 0.5f, 640.0f, 0.5f);
    rig.ui->splash_image.texture.gen = 0;
}

TEST_F(DvUiLoading, FadesOutLettingThePointerThroughThenDrawsNothing) {
    rig.hud->menu_mode = 1;
    loading_frame(rig);
    rig.hud->menu_mode = 0;  // the flow revealed the course
    loading_frame(rig, 0.1f);
    ASSERT_TRUE(UiProbe::has("DvLoading"));
    EXPECT_FALSE(ui_hit_test_point(rig.ui->ui, Lyt_Vector2{100, 100}));
    for (u32 i = 0; i < 8; ++i) loading_frame(rig, 0.1f);
    EXPECT_FALSE(UiProbe::has("DvLoading"));
}

// ------------------------------------------------------------------------------------------------
// Badge toast

// Runs the toast at a fixed step until idle; returns each card's badge and shown time.
struct Card {
    u32 badge;
    f32 shown;
};
std::vector<Card> run_toasts(DvUi* ui, DvCareer* career, f32 dt, u32 max_frames = 2000) {
    std::vector<Card> cards;
    for (u32 i = 0; i < max_frames; ++i) {
        b32 started = 0;
        const u32 shown = dv_ui_toast_step(ui, career, dt, &started);
        if (started) cards.push_back(Card{ui->toast_badge, 0});
        if (shown) cards.back().shown = ui->toast_time;
        if (!shown && !career->badge_toasts && !ui->toast_badge && !started) break;
    }
    return cards;
}

TEST(DvUiBadgeToast, ThreeBadgesPlayInOrderForTwoPointEightTwoPointEightAndFourPointTwo) {
    DvUi ui = {};
    DvCareer career = {};
    career.badge_toasts = (1u << 7) | (1u << 0) | (1u << 4);
    const std::vector<Card> cards = run_toasts(&ui, &career, 0.01f);
    ASSERT_EQ(cards.size(), 3u);
    const u32 badges[3] = {1, 5, 8};
    const f32 lengths[3] = {2.8f, 2.8f, 4.2f};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(cards[i].badge, badges[i]);
        EXPECT_NEAR(cards[i].shown, lengths[i], 0.011f) << i;
    }
}

TEST(DvUiBadgeToast, ABadgeQueuedMeanwhileCutsTheCardAndALongStepDrawsNothing) {
    DvUi ui = {};
    DvCareer career = {};
    career.badge_toasts = 1u << 2;
    b32 started = 0;
    EXPECT_EQ(dv_ui_toast_step(&ui, &career, 0.5f, &started), 3u);
    EXPECT_TRUE(started);
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(dv_ui_toast_step(&ui, &career, 0.5f, &started), 3u);  // 3.0 s, alone: 4.2 s
    career.badge_toasts = 1u << 9;  // earned while the card shows
    EXPECT_EQ(dv_ui_toast_step(&ui, &career, 0.01f, &started), 0u);  // past 2.8 s: ends at once
    EXPECT_EQ(ui.toast_badge, 0u);
    EXPECT_EQ(dv_ui_toast_step(&ui, &career, 0.01f, &started), 10u);  // the next starts the frame after
    EXPECT_TRUE(started);
    // A frame step jumping past the end removes the card in that frame.
    EXPECT_EQ(dv_ui_toast_step(&ui, &career, 5.0f, &started), 0u);
    EXPECT_EQ(ui.toast_badge, 0u);
    EXPECT_EQ(career.badge_toasts, 0u);
    // No career: nothing starts.
    DvUi idle = {};
    EXPECT_EQ(dv_ui_toast_step(&idle, nullptr, 0.1f, &started), 0u);
}

TEST(DvUiBadgeToast, AnimationTable) {
    struct Case {
        f32 t, d, opacity, slide;
        u32 frame;
    } cases[] = {
        {0.0f, 4.2f, 0, 40, 0},     {0.125f, 4.2f, 0.5f, 20, 4}, {0.25f, 4.2f, 1, 0, 8},  {0.5f, 4.2f, 1, 0, 0},
        {0.99f, 4.2f, 1, 0, 15},    {4.0f, 4.2f, 0.5f, 20, 15},  {4.2f, 4.2f, 0, 40, 15},  {2.0f, 2.8f, 1, 0, 1},
    };
    for (const Case& c : cases) {
        DvUiToastAnim a;
        dv_ui_toast_anim(&a, c.t, c.d);
        EXPECT_NEAR(a.opacity, c.opacity, 1e-4f) << c.t;
        EXPECT_NEAR(a.slide_x, c.slide, 1e-3f) << c.t;
        EXPECT_EQ(a.frame, c.frame) << c.t;
    }
    DvUiToastAnim late;
    EXPECT_FLOAT_EQ(dv_ui_toast_anim(&late, 0.4f, 4.2f)->scale, 1.0f);  // the wobble has died out
    // Rocking after the first second: round(1.2 sin 1.2t) + 16 mod 16 stays among 15, 0 and 1.
    for (f32 t = 1.0f; t < 12.0f; t += 0.05f) {
        const u32 f = dv_ui_toast_anim(&late, t, 100.0f)->frame;
        EXPECT_TRUE(f == 15 || f == 0 || f == 1) << t;
    }
}

using DvUiBadgeCard = DvUiRigTest;

TEST_F(DvUiBadgeCard, SlidesInAtTheTopRightWithTheBadgesTexts) {
    rig.career->badge_toasts = 1u << 4;
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_badge_toast(rig.w, rig.ui, &l); }, 0, nullptr, 0.25f);
    for (const char* t : {"BADGE UNLOCKED", "GOLD CLOCK", "Earn a gold Time Trial medal", "+250 PTS"})
        EXPECT_TRUE(rig.probe.shows(t)) << t;
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "+250 PTS", 93, 255, 160, 255));
    EXPECT_EQ(dv_text_size(rig.probe, "GOLD CLOCK"), 26.0f);
    DvHudLayout l;
    const f32 none[4] = {};
    dv_hud_layout(&l, 1280, 720, 0, none, 0.25f);
    const Lyt_BoundingBox b = UiProbe::element("BadgeToast").boundingBox;
    EXPECT_NEAR(b.x + b.width, 1280.0f - l.margin, 0.5f);  // opaque and in place at 0.25 s
    EXPECT_NEAR(b.y, l.margin + 60.0f, 0.5f);
    EXPECT_EQ(rig.ui->toast_badge, 5u);
    EXPECT_EQ(rig.career->badge_toasts, 0u);
}

// ------------------------------------------------------------------------------------------------
// Mastery list

TEST(DvUiMastery, RowTable) {
    static const f32 kHot[4] = {255, 94, 58, 255}, kAmber[4] = {255, 179, 71, 255}, kDim[4] = {255, 247, 236, 158},
                     kNew[4] = {93, 255, 160, 255};
    struct Case {
        u32 stars, world, fresh, challenge;
        const char* text;
        const f32* colour;
        u16 weight;
    } cases[] = {
        {1u << 3, 0, 0, 0, "[**] PODIUM", kHot, 400},  // second star without the first
        {1u << 0, 0, 1u << 0, 0, "[*] PODIUM NEW", kNew, 700},
        {1u << 1, 2, 0, 1, "[*] WIN", kAmber, 700},
        {0, 0, 0, 1, "[ ] WIN", kDim, 400},
        {(1u << 2) | (1u << 5), 3, 1u << 5, 2, "[**] FINISH AHEAD OF EVERY TACTICIAN NEW", kNew, 700},
        {0, 6, 0, 2, "[ ] WIN WITH 5000 STYLE", kDim, 400},
        {0, 40, 0, 2, "[ ] WIN WITH 5000 STYLE", kDim, 400},
        {0, 5, 0, 2, "[ ] FINISH AHEAD OF EVERY RUNNER", kDim, 400},
    };
    for (const Case& c : cases) {
        DvUiMasteryRow r;
        dv_ui_mastery_row(&r, c.stars, c.world, c.fresh, c.challenge);
        EXPECT_EQ(std::string(r.text, r.length), c.text);
        for (u32 k = 0; k < 4; ++k) EXPECT_EQ(r.colour[k], c.colour[k]) << c.text;
        EXPECT_EQ(r.weight, c.weight) << c.text;
    }
}

using DvUiMasteryList = DvUiRigTest;

TEST_F(DvUiMasteryList, DeclaresThreeRowsAtTheGivenSize) {
    dv_ui_declare(rig, [&](const DvHudLayout&) { dv_ui_mastery_list(rig.ui, 1u << 3, 6, 0, 14.0f); });
    EXPECT_TRUE(dv_text_colour_is(rig.probe, "[**] PODIUM", 255, 94, 58, 255));
    EXPECT_TRUE(rig.probe.shows("[ ] WIN"));
    EXPECT_EQ(dv_text_size(rig.probe, "[ ] WIN WITH 5000 STYLE"), 14.0f);
}

// The root draws both: the cover while the flow loads, the toast on any screen.
using DvUiLoadingRoot = DvUiRigTest;

TEST_F(DvUiLoadingRoot, TheRootCoversTheLoadingCourseAndShowsTheToast) {
    rig.hud->menu_mode = 1;
    rig.career->badge_toasts = 1u << 0;
    rig.frame();
    EXPECT_TRUE(UiProbe::has("DvLoading"));
    EXPECT_TRUE(UiProbe::has("BadgeToast"));
    EXPECT_TRUE(rig.probe.shows("FIRST FLAG"));
    rig.racing();
    rig.frames(60);
    EXPECT_FALSE(UiProbe::has("DvLoading"));
}

}  // namespace
