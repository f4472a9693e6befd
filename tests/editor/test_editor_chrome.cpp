// Panel chrome: the scroll thumb (none when the content fits, a fade at rate 12 while the pointer is
// over the panel, truncated alpha, nothing at 0.01 or less), self-scrolling bodies, two panels in
// one frame, the title bar's subtitle, the search row, the clipped reveal block and the fatal
// checks.
#include <gtest/gtest.h>

#include "editor/editor_test_support.h"
#include "test_support.h"

namespace {

// Every panel is 300 by 200 at (x, 20) and shares the fixture's theme, input, animation state, dt
// and layout context, plus one scroll drag.
struct ChromeFixture : EditorFixture {
    UIScrollbarDrag drag = {};

    EditorPanelChromeDesc desc(const char* title, f32 x = 20) {
        EditorPanelChromeDesc d = {};
        d.rect[0] = x;
        d.rect[1] = 20;
        d.rect[2] = 300;
        d.rect[3] = 200;
        d.title = title;
        d.theme = &theme;
        d.content_gap = 2.7f;
        d.input = &in;
        d.scroll_drag = &drag;
        d.anim = &anim;
        d.dt = dt;
        d.ui = &ui;
        return d;
    }
    // A panel holding `rows` rows 30 tall.
    EditorPanelChrome panel(const EditorPanelChromeDesc& d, int rows) {
        EditorPanelChrome c = editor_panel_chrome_begin(&d);
        // Twenty rows make 600 pixels and overflow the 200-tall panel; two rows make 60 and fit.
        for (int i = 0; i < rows; ++i) leaf(box(100, 30));
        editor_scroll_end();
        return c;
    }
    // The thumb is looked up under a local id made from the panel's root id.
    const Lyt_RenderCommand* thumb(Lyt_ElementId root) const { return find(local("scroll_thumb", root.id).id); }
};

}  // namespace

TEST_F(ChromeFixture, AFittingPanelShowsNoThumb) {
    EditorPanelChromeDesc d = desc("Fits");
    move(100, 100);
    EditorPanelChrome c = {};
    // Several frames, so the check also holds once the boxes have been measured.
    for (int i = 0; i < 4; ++i) {
        frame([&] { c = panel(d, 2); });
        EXPECT_EQ(thumb(c.root_id), nullptr) << "frame " << i;
    }
    // The ids are the title hashed with different offsets: 0 for the root and 4 for the content;
    // the tests below use 1 for the title bar, 5 for the search field and 6 for the search row.
    EXPECT_EQ(c.root_id.id, Lyt__HashString(lit("Fits"), 0, 0).id);
    EXPECT_EQ(c.content_id.id, Lyt__HashString(lit("Fits"), 4, 0).id);
}

TEST_F(ChromeFixture, AnOverflowingPanelFadesItsThumbInOverThePanelAndOutAfter) {
    EditorPanelChromeDesc d = desc("Long");
    move(100, 100);
    EditorPanelChrome c = {};
    frame([&] { c = panel(d, 20); });  // the first frame has no boxes to measure yet
    EXPECT_EQ(thumb(c.root_id), nullptr);
    // Rate 12 at 1/60 s: 0.2, then 0.36; the alpha is truncated, not rounded (91.8 -> 91).
    const f32 alphas[] = {51, 91};
    for (f32 a : alphas) {
        frame([&] { c = panel(d, 20); });
        const Lyt_RenderCommand* t = thumb(c.root_id);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->renderData.rectangle.backgroundColor.a, a);
        // The colour channels come from theme.muted, and the thumb is 4 pixels wide.
        EXPECT_EQ(t->renderData.rectangle.backgroundColor.r, theme.muted.r);
        EXPECT_EQ(t->boundingBox.width, 4);
    }
    for (int i = 0; i < 40; ++i) frame([&] { c = panel(d, 20); });
    const Lyt_RenderCommand* full = thumb(c.root_id);
    ASSERT_NE(full, nullptr);
    // The check accepts 254 as well as 255, leaving room for the truncation of a fade just short
    // of 1.
    EXPECT_GE(full->renderData.rectangle.backgroundColor.a, 254);
    // The thumb hangs 3 pixels inside the panel's right edge, 8 below the content's top.
    Lyt_BoundingBox root = box_of(c.root_id), content = box_of(c.content_id);
    EXPECT_FLOAT_EQ(full->boundingBox.x + full->boundingBox.width, root.x + root.width - 3);
    EXPECT_FLOAT_EQ(full->boundingBox.y, content.y + 8);

    // On the thumb itself the pointer is still over the panel: the thumb stays.
    move(full->boundingBox.x + 2, full->boundingBox.y + 5);
    for (int i = 0; i < 10; ++i) frame([&] { c = panel(d, 20); });
    ASSERT_NE(thumb(c.root_id), nullptr);
    EXPECT_GE(thumb(c.root_id)->renderData.rectangle.backgroundColor.a, 254);

    move(900, 600);  // away from the panel: the thumb fades out and disappears
    f32 last = 255;
    int frames = 0;
    // Alpha must never rise on the way out, and the thumb must vanish after more than 5 and fewer
    // than 120 frames.
    for (; frames < 120; ++frames) {
        frame([&] { c = panel(d, 20); });
        const Lyt_RenderCommand* t = thumb(c.root_id);
        if (!t) break;
        EXPECT_LE(t->renderData.rectangle.backgroundColor.a, last);
        last = t->renderData.rectangle.backgroundColor.a;
    }
    EXPECT_LT(frames, 120);
    EXPECT_GT(frames, 5);
}

// Without input or without a scroll drag no thumb is drawn; without animation state the thumb
// shows at full alpha on the second frame.
TEST_F(ChromeFixture, WithoutInputScrollDragOrAnimation) {
    move(100, 100);
    struct Case {
        bool input, drag, anim, thumb;
        f32 alpha;
    } cases[] = {{false, true, true, false, 0}, {true, false, true, false, 0}, {true, true, false, true, 255}};
    for (const Case& k : cases) {
        EditorPanelChromeDesc d = desc("Cases");
        if (!k.input) d.input = nullptr;
        if (!k.drag) d.scroll_drag = nullptr;
        if (!k.anim) d.anim = nullptr;
        EditorPanelChrome c = {};
        // Two frames, since the first has no measured boxes.
        frame([&] { c = panel(d, 20); });
        frame([&] { c = panel(d, 20); });
        const Lyt_RenderCommand* t = thumb(c.root_id);
        ASSERT_EQ(t != nullptr, k.thumb);
        if (t) EXPECT_EQ(t->renderData.rectangle.backgroundColor.a, k.alpha);
    }
}

TEST_F(ChromeFixture, ThumbFadeLimitAndTruncatedAlpha) {
    struct Case {
        f32 fade, theme_alpha;
        bool drawn;
        f32 alpha;
    } cases[] = {{0.0f, 255, false, 0}, {0.01f, 255, false, 0},  {0.0101f, 255, true, 2},
                 {0.5f, 255, true, 127}, {0.333f, 200, true, 66}, {1.0f, 110, true, 110}};
    for (const Case& k : cases) {
        EditorTheme t = theme;
        t.muted.a = k.theme_alpha;
        Lyt_ElementId host = ui_id("Host");
        frame([&] {
            Lyt__OpenElement();
            Lyt_ElementDeclaration d = box(200, 200);
            d.id = host;
            Lyt__ConfigureOpenElement(d);
            // With these values the checks below expect a thumb 50 tall whose top is 40 below the
            // host's.
            EditorScrollThumb th = {host.id, host.id, 50, 10, 30, k.fade};
            editor_scroll_thumb_draw(&t, &th);
            Lyt__CloseElement();
        });
        const Lyt_RenderCommand* c = find(local("scroll_thumb", host.id).id);
        ASSERT_EQ(c != nullptr, k.drawn) << "fade " << k.fade;
        if (!c) continue;
        EXPECT_EQ(c->renderData.rectangle.backgroundColor.a, k.alpha) << "fade " << k.fade;
        EXPECT_EQ(c->boundingBox.height, 50);
        EXPECT_EQ(c->boundingBox.y, box_of(host).y + 40);
    }
}

// Between frames the content's scroll position is set to -40 directly; a normal body shifts its
// rows up by that much, a self-scrolling one leaves them 2 below the content's top.
TEST_F(ChromeFixture, SelfScrollKeepsTheChildrenUnshifted) {
    struct Case {
        i32 self_scroll;
        f32 shift;
    } cases[] = {{0, -40}, {1, 0}};
    for (const Case& k : cases) {
        // Distinct titles give each case its own ids, so the scroll state of one case does not
        // carry into the other.
        EditorPanelChromeDesc d = desc(k.self_scroll ? "Self" : "Scrolled");
        d.self_scroll = k.self_scroll;
        Lyt_ElementId first = ui_id("FirstRow");
        EditorPanelChrome c = {};
        auto body = [&] {
            c = editor_panel_chrome_begin(&d);
            Lyt_ElementDeclaration row = box(100, 30);
            row.id = first;
            leaf(row);
            for (int i = 0; i < 19; ++i) leaf(box(100, 30));
            editor_scroll_end();
        };
        // The first frame creates the scroll container so its data can be found.
        frame(body);
        Lyt_ScrollContainerData s = Lyt_GetScrollContainerData(c.content_id);
        ASSERT_TRUE(s.found);
        s.scrollPosition->y = -40;
        frame(body);
        EXPECT_FLOAT_EQ(box_of(first).y, box_of(c.content_id).y + 2 + k.shift) << "self_scroll " << k.self_scroll;
    }
}

TEST_F(ChromeFixture, TwoPanelsInAFrameEachGetAThumb) {
    EditorPanelChromeDesc a = desc("Left", 20), b = desc("Right", 400);
    // Each panel gets its own scroll drag. The thumbs must land inside their own panels, on either
    // side of x = 400.
    UIScrollbarDrag drag_b = {};
    b.scroll_drag = &drag_b;
    b.anim = nullptr;  // drawn without fading: full alpha over or not
    a.anim = nullptr;
    EditorPanelChrome ca = {}, cb = {};
    for (int i = 0; i < 2; ++i) {
        frame([&] {
            ca = panel(a, 20);
            // The first panel's end must leave the scroll region without a theme before the second
            // panel begins.
            EXPECT_EQ(editor_scroll_region()->theme, nullptr);
            cb = panel(b, 20);
        });
    }
    const Lyt_RenderCommand* ta = thumb(ca.root_id);
    const Lyt_RenderCommand* tb = thumb(cb.root_id);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    EXPECT_LT(ta->boundingBox.x, 400);
    EXPECT_GT(tb->boundingBox.x, 400);
}

// The subtitle is set in size 10 beside a 9.5 title, ends 10 pixels inside the title bar's right
// edge and starts after the title's end.
TEST_F(ChromeFixture, TitleBarSubtitleStandsAtTheRightEnd) {
    EditorPanelChromeDesc d = desc("Stats");
    d.subtitle = "60 fps";
    EditorPanelChrome c = {};
    frame([&] { c = panel(d, 1); });
    auto title = texts("Stats"), sub = texts("60 fps");
    ASSERT_EQ(title.size(), 1u);
    ASSERT_EQ(sub.size(), 1u);
    Lyt_BoundingBox bar = box_of(Lyt__HashString(lit("Stats"), 1, 0));
    EXPECT_EQ(title[0]->renderData.text.fontSize, 9.5f);
    EXPECT_EQ(sub[0]->renderData.text.fontSize, 10.0f);
    EXPECT_FLOAT_EQ(sub[0]->boundingBox.x + sub[0]->boundingBox.width, bar.x + bar.width - 10);
    EXPECT_GT(sub[0]->boundingBox.x, title[0]->boundingBox.x + title[0]->boundingBox.width);
}

// The field holds "rock" beforehand; the chrome returns that text in search_result and draws it
// once, in a row above the content.
TEST_F(ChromeFixture, SearchRowHandsTheFieldItsIdAndText) {
    UITextField search = {};
    ui_text_field_init(&search, &allocator, 64);
    ui_text_field_set_text(&search, "rock", 4);
    EditorPanelChromeDesc d = desc("Assets");
    d.search = &search;
    d.search_hint = "Search";
    EditorPanelChrome c = {};
    frame([&] { c = panel(d, 1); });
    EXPECT_EQ(std::string(c.search_result.chars, (size_t)c.search_result.length), "rock");
    u32 field_id = Lyt__HashString(lit("Assets"), 5, 0).id;
    EXPECT_TRUE(Lyt_GetElementData(local("search", field_id)).found);
    Lyt_BoundingBox row = box_of(Lyt__HashString(lit("Assets"), 6, 0));
    EXPECT_LT(row.y, box_of(c.content_id).y);
    EXPECT_EQ(texts("rock").size(), 1u);
}

// The clip shows the given fraction of the inner height measured on the previous frame, never
// under 1 pixel. The first frame has nothing measured and gives 1; then 0.5 of 90 gives 45, and
// 0.001 of 90 = 0.09 is raised to 1. The inner block always holds the three 30-pixel rows.
TEST_F(ChromeFixture, ClipBlockRevealsAShareOfTheLastHeightButNeverLessThanOnePixel) {
    struct Case {
        f32 fraction, first, second;
    } cases[] = {{0.0f, 1, 1}, {0.5f, 1, 45}, {1.0f, 1, 90}, {0.001f, 1, 1}};
    for (const Case& k : cases) {
        // Each case gets its own parent id, so no last height carries over between cases.
        Lyt_ElementId parent = ui_idi("BlockParent", (u32)(k.fraction * 1000));
        auto body = [&] {
            Lyt__OpenElement();
            Lyt_ElementDeclaration d = {};
            d.id = parent;
            d.sizing.width = grow();
            Lyt__ConfigureOpenElement(d);
            editor_clip_block(parent.id, k.fraction);
            for (int i = 0; i < 3; ++i) leaf(box(50, 30));
            // editor_clip_block leaves two elements open; they are closed here before the parent.
            Lyt__CloseElement();
            Lyt__CloseElement();
            Lyt__CloseElement();
        };
        frame(body);
        EXPECT_EQ(box_of(local("blk_clip", parent.id)).height, k.first) << k.fraction;
        frame(body);
        EXPECT_EQ(box_of(local("blk_clip", parent.id)).height, k.second) << k.fraction;
        EXPECT_EQ(box_of(local("blk_inner", parent.id)).height, 90) << k.fraction;
    }
}

TEST_F(ChromeFixture, HoverColourFadesAndTruncatesChannels) {
    Lyt_ElementId id = ui_id("Hovered");
    Lyt_Color base = {10, 20, 30, 255}, hover = {110, 220, 31, 255};
    Lyt_Color got = {};
    auto body = [&] {
        Lyt__OpenElement();
        Lyt_ElementDeclaration d = box(50, 50);
        d.id = id;
        Lyt__ConfigureOpenElement(d);
        got = editor_hover_color(base, hover, &anim, id, dt);
        Lyt__CloseElement();
    };
    // The pointer starts away, so the first frame gives the base colour.
    move(300, 300);
    frame(body);
    EXPECT_EQ(got.r, base.r);
    move(10, 10);
    frame(body);  // rate 16 at 1/60 s: 0.2667 of the way
    // At 0.2667 of the way, r = 10 + 100 * 0.2667 = 36.7 gives 36, g = 20 + 200 * 0.2667 = 73.3
    // gives 73, and b = 30 + 0.27 gives 30.
    EXPECT_EQ(got.r, 36);
    EXPECT_EQ(got.g, 73);
    EXPECT_EQ(got.b, 30);
    // The smoothed amount creeps up to 1 without quite reaching it; truncation keeps the last
    // channel step below the hover colour.
    for (int i = 0; i < 60; ++i) frame(body);
    EXPECT_GE(got.r, hover.r - 1);
    move(300, 300);
    // Sixty frames away bring the amount near enough to 0 that truncation returns the base
    // channels exactly.
    for (int i = 0; i < 60; ++i) frame(body);
    EXPECT_EQ(got.r, base.r);
    EXPECT_EQ(got.g, base.g);
}

// A null descriptor and a descriptor whose theme is unset each abort with their own message.
TEST(EditorChromeDeathTest, NullDescriptorOrThemeIsFatal) {
    EXPECT_DEATH(editor_panel_chrome_begin(nullptr), rx("NULL EditorPanelChromeDesc"));
    EditorPanelChromeDesc d = {};
    d.title = "No theme";
    EXPECT_DEATH(editor_panel_chrome_begin(&d), rx("editor theme required, see editor_theme_default()"));
}
