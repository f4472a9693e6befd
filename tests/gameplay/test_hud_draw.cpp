// HUD message drawing: the timing curves, the panel's placement, fade, slide and pop, the badge,
// the title and subtitle lines with their ids, emphasis segments and upper case, as the layout
// engine lays them out and turns them into render commands.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/ui_system.h"
#include "gameplay/hud/hud_draw.h"
#include "ui/lyt_test_support.h"

namespace {

// Tests hud_msg_draw by filling a HudMessages channel by hand, declaring one layout between
// Lyt_BeginLayout and Lyt_EndLayout, and checking the render commands that come out. Tests find
// the panel rectangle by its HudMsg id, walk the text commands in the order they are emitted, and
// look elements up by their HudMsgLine and HudMsgText ids. Helpers build white text styles and a
// base style whose background alpha makes every drawn panel emit a rectangle. Text sizes come from
// the fixture's measure stub, so the pixel expectations are exact. The curve test calls
// hud_msg_ease, hud_msg_visibility and hud_msg_bezier directly, with no layout.
HudMsgTextStyle text_style(f32 size) {
    HudMsgTextStyle s = {};
    s.font_size = size;
    s.color[0] = s.color[1] = s.color[2] = s.color[3] = 255;
    return s;
}

HudMsgStyle base_style(void) {
    HudMsgStyle st = {};
    st.title = text_style(20);
    st.subtitle = text_style(14);
    st.badge_text = text_style(10);
    st.background[3] = 200;  // a visible panel: it has a rectangle command
    st.max_width = 600;
    return st;
}

// Copies without a terminator, since the length field carries the size; the caller keeps text
// within the field, because nothing here bounds it.
void set_text(char* field, u32* len, const char* text) {
    *len = (u32)strlen(text);
    memcpy(field, text, *len);
}

struct HudDraw : LytFixture {
    HudMessages m = {};
    UISystem ui = {};
    std::vector<Lyt_RenderCommand> cmds;

    void SetUp() override {
        make(512, 1024);  // a small context: these layouts hold a few dozen elements
        ui.width = 800;
        ui.height = 600;
    }
    // Stamps state and alpha directly and resets the current message, bypassing the queue, so each
    // draw sees exactly this state. It returns the message so a test can add a subtitle, badge or
    // kind.
    HudMessage& show(u32 channel, const char* title, u32 state = HUD_MSG_SHOWING, f32 alpha = 1.0f) {
        HudMsgChannel& c = m.channels[channel];
        c.state = state;
        c.alpha = alpha;
        c.current = HudMessage{};
        c.current.channel = channel;
        set_text(c.current.title, &c.current.title_len, title);
        return c.current;
    }
    void draw(u32 channel, const HudMsgStyle& st) {
        Lyt_BeginLayout();
        hud_msg_draw(&m, &ui, channel, &st);
        // Replaces the commands of any earlier draw, so a test that draws twice checks only the
        // second.
        cmds = commands(Lyt_EndLayout());
    }
    const Lyt_RenderCommand* panel(u32 channel) const {
        // The panel is picked by its HudMsg id for the channel together with the rectangle type,
        // because other commands may carry the same id.
        const u32 id = ui_idi("HudMsg", channel).id;
        for (const Lyt_RenderCommand& c : cmds)
            if (c.id == id && c.commandType == LYT_RENDER_COMMAND_TYPE_RECTANGLE) return &c;
        return nullptr;
    }
    // Text commands in emission order, which the tests rely on to check segment order and
    // per-segment font sizes.
    std::vector<const Lyt_RenderCommand*> texts() const {
        std::vector<const Lyt_RenderCommand*> out;
        for (const Lyt_RenderCommand& c : cmds)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT) out.push_back(&c);
        return out;
    }
    static std::string text_of(const Lyt_RenderCommand* c) {
        return std::string(c->renderData.text.stringContents.chars, (size_t)c->renderData.text.stringContents.length);
    }
    std::vector<std::string> text_strings() const {
        std::vector<std::string> out;
        for (const Lyt_RenderCommand* c : texts()) out.push_back(text_of(c));
        return out;
    }
};

}  // namespace

TEST(HudDrawCurves, EaseAndVisibility) {
    EXPECT_NEAR(hud_msg_ease(0.5f), 0.8024f, 1e-3f);
    // At 0.5 the eased value is about 0.80: fading in and showing report that value, while fading
    // out reports 0.20.
    EXPECT_NEAR(hud_msg_visibility(HUD_MSG_FADING_IN, 0.5f), 0.80f, 5e-3f);
    EXPECT_NEAR(hud_msg_visibility(HUD_MSG_SHOWING, 0.5f), 0.80f, 5e-3f);
    EXPECT_NEAR(hud_msg_visibility(HUD_MSG_FADING_OUT, 0.5f), 0.20f, 5e-3f);
    EXPECT_EQ(hud_msg_ease(0.0f), 0.0f);
    EXPECT_EQ(hud_msg_ease(1.0f), 1.0f);
    // Inputs past 1 clamp to 1.
    EXPECT_EQ(hud_msg_ease(7.0f), 1.0f);
    // At alpha 1 a fading-out message is still fully visible, so the fade out starts where showing
    // left off.
    EXPECT_EQ(hud_msg_visibility(HUD_MSG_FADING_OUT, 1.0f), 1.0f);
    // The solved t puts x(t) on the input: the curve's y at the solved point rises steadily.
    f32 last = 0.0f;
    // Checks 1000 evenly spaced inputs for a rising output; << i names the step that fails.
    for (int i = 1; i <= 1000; ++i) {
        const f32 y = hud_msg_ease((f32)i / 1000.0f);
        ASSERT_GE(y, last) << i;
        last = y;
    }
    // A curve whose slope vanishes mid-way (x1 = x2 = 0.5 gives a flat x at t = 0.5) still solves,
    // through bisection where Newton stalls.
    EXPECT_NEAR(hud_msg_bezier(0.5f, 0.5f, 0.0f, 0.5f, 1.0f), 0.5f, 1e-4f);
    // The pop curve overshoots.
    EXPECT_GT(hud_msg_bezier(0.5f, 0.2f, 0.9f, 0.3f, 1.2f), 1.0f);
}

TEST_F(HudDraw, OpacityFollowsTheEasedAlphaByState) {
    // Each case pairs a state and an alpha with the visibility the curve test gives: 0.80 fading
    // in, 0.20 fading out, 1 at rest.
    struct Case {
        u32 state;
        f32 alpha;
        f32 want;
    } cases[] = {
        {HUD_MSG_FADING_IN, 0.5f, 0.80f}, {HUD_MSG_FADING_OUT, 0.5f, 0.20f}, {HUD_MSG_SHOWING, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        show(0, "HELLO", c.state, c.alpha);
        draw(0, base_style());
        const Lyt_RenderCommand* p = panel(0);
        ASSERT_NE(p, nullptr) << c.state;
        EXPECT_NEAR(p->opacity, c.want, 5e-3f) << c.state;
        // Only a title is set, so exactly one text command is expected.
        ASSERT_EQ(texts().size(), 1u);
        EXPECT_NEAR(texts()[0]->opacity, c.want, 5e-3f) << "the text fades with its panel";
    }
}

TEST_F(HudDraw, EmptyOrTransparentChannelDeclaresNothing) {
    show(1, "X", HUD_MSG_EMPTY, 1.0f);
    draw(1, base_style());
    // An empty channel declares nothing at all, not even a transparent panel.
    EXPECT_TRUE(cmds.empty());
    show(1, "X", HUD_MSG_FADING_IN, 0.0f);
    draw(1, base_style());
    // Alpha 0 while fading in also declares nothing, and the panel element itself is missing from
    // the layout, not just its commands.
    EXPECT_TRUE(cmds.empty());
    EXPECT_EQ(element_of(ui_idi("HudMsg", 1)), nullptr);
}

TEST_F(HudDraw, PanelSitsAtItsAnchorAndSlidesByTheHiddenPart) {
    HudMsgStyle st = base_style();
    // The anchor is a fraction of the 800 by 600 screen, and the offset is added to it in pixels.
    st.anchor[0] = 0.5f;
    st.anchor[1] = 0.25f;
    st.offset[0] = -100;
    st.offset[1] = 10;
    st.z_index = 7;
    st.animation = HUD_MSG_ANIM_SLIDE;
    st.slide[0] = 0;
    // A slide of 40 downward: the panel is drawn shifted by the part of it still hidden, 40 × (1 −
    // visibility).
    st.slide[1] = 40;
    show(2, "SLIDE", HUD_MSG_SHOWING, 1.0f);
    draw(2, st);
    const Lyt_RenderCommand* full = panel(2);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->boundingBox.x, 300.0f);  // 800 × 0.5 − 100
    EXPECT_EQ(full->boundingBox.y, 160.0f);  // 600 × 0.25 + 10
    EXPECT_EQ(full->zIndex, 7);
    // At full visibility the slide leaves no translation.
    EXPECT_EQ(full->transform.ty, 0.0f);

    show(2, "SLIDE", HUD_MSG_FADING_IN, 0.5f);
    draw(2, st);
    const Lyt_RenderCommand* half = panel(2);
    ASSERT_NE(half, nullptr);
    // v is the eased visibility for fading in at 0.5, about 0.80 by the curve test, so ty is about
    // 40 × 0.2 = 8.
    const f32 v = hud_msg_ease(0.5f);
    EXPECT_EQ(half->boundingBox.y, 160.0f) << "its place in the layout stays";
    EXPECT_NEAR(half->transform.ty, 40.0f * (1.0f - v), 1e-4f) << "drawn 40 × (1 − v) lower";
    EXPECT_EQ(half->transform.tx, 0.0f);
    EXPECT_EQ(half->transform.m00, 1.0f) << "sliding does not scale";
    EXPECT_NEAR(half->opacity, v, 1e-6f);
}

TEST_F(HudDraw, PopScalesFromItsStartWithOvershoot) {
    HudMsgStyle st = base_style();
    st.animation = HUD_MSG_ANIM_POP;
    // pop_scale is the scale the pop starts from; the overshooting pop curve carries the scale
    // past 1 partway through.
    st.pop_scale = 0.5f;
    // A negative want_opacity means only an upper bound of 0.2 is checked. At 0.5 the opacity is
    // held at 1, although fading in at 0.5 would otherwise give about 0.80.
    struct Case {
        f32 alpha;
        f32 want_scale_min, want_scale_max;
        f32 want_opacity;
    } cases[] = {
        {1.0f, 1.0f, 1.0f, 1.0f},         // rest
        {0.5f, 1.0001f, 1.1f, 1.0f},      // overshoots past 1, opacity held at 1
        {0.02f, 0.5f, 0.6f, -1.0f},       // starts near pop_scale, nearly transparent
    };
    for (const Case& c : cases) {
        show(0, "POP", HUD_MSG_FADING_IN, c.alpha);
        draw(0, st);
        const Lyt_RenderCommand* p = panel(0);
        ASSERT_NE(p, nullptr);
        EXPECT_GE(p->transform.m00, c.want_scale_min) << c.alpha;
        EXPECT_LE(p->transform.m00, c.want_scale_max) << c.alpha;
        // Scaling is uniform: the x and y factors match.
        EXPECT_EQ(p->transform.m00, p->transform.m11);
        if (c.want_opacity >= 0) {
            EXPECT_EQ(p->opacity, c.want_opacity) << c.alpha;
        } else {
            EXPECT_LT(p->opacity, 0.2f);
        }
    }
    // A pop scale of 0 or less counts as 1: only the opacity moves.
    st.pop_scale = 0;
    show(0, "POP", HUD_MSG_FADING_IN, 0.3f);
    draw(0, st);
    ASSERT_NE(panel(0), nullptr);
    EXPECT_EQ(panel(0)->transform.m00, 1.0f);
}

TEST_F(HudDraw, TitleLinesOfChannelOneTakeIds16To18) {
    // With eight rows per block, channel 1's title lines start at 16 = 1 × 16 and its subtitle
    // lines at 24 = 16 + 8. A three-line title therefore leaves id 19 unused.
    show(1, "ONE *a*\nTWO *b*\nTHREE *c*");
    HudMessage& msg = m.channels[1].current;
    set_text(msg.subtitle, &msg.subtitle_len, "SUB *x*\nSUB2 *y*");
    draw(1, base_style());
    for (u32 id : {16u, 17u, 18u, 24u, 25u}) EXPECT_NE(element_of(ui_idi("HudMsgLine", id)), nullptr) << id;
    EXPECT_EQ(element_of(ui_idi("HudMsgLine", 19)), nullptr);
    EXPECT_NE(element_of(ui_idi("HudMsgText", 1)), nullptr);
    EXPECT_EQ(count_errors(LYT_ERROR_TYPE_DUPLICATE_ID), 0);
}

TEST_F(HudDraw, AtMostEightLinesOfEachSoRowIdsNeverCollide) {
    std::string title;
    // Eleven title lines, each a plain part plus one emphasis; only the first eight are drawn, so
    // the two subtitle rows take ids 8 and 9 without a clash.
    for (int i = 0; i < 11; ++i) title += "T" + std::to_string(i) + " *e*\n";
    // Drops the trailing newline so the title ends on T10's line instead of an empty twelfth line.
    title.pop_back();
    show(0, title.c_str());
    HudMessage& msg = m.channels[0].current;
    set_text(msg.subtitle, &msg.subtitle_len, "S0 *e*\nS1 *e*");
    draw(0, base_style());
    EXPECT_EQ(count_errors(LYT_ERROR_TYPE_DUPLICATE_ID), 0);
    for (u32 id = 0; id < 10; ++id) EXPECT_NE(element_of(ui_idi("HudMsgLine", id)), nullptr) << id;
    std::vector<std::string> want;
    // Each line yields two texts: the plain part with its trailing space, then the emphasis.
    for (int i = 0; i < 8; ++i) want.insert(want.end(), {"T" + std::to_string(i) + " ", "e"});
    want.insert(want.end(), {"S0 ", "e", "S1 ", "e"});
    EXPECT_EQ(text_strings(), want);
}

TEST_F(HudDraw, AsterisksSplitALineIntoStyledSegments) {
    // Splitting on asterisks alternates plain and emphasis parts. "**x***y*" splits into "", "",
    // "x", "", "", "y", "", so x lands on a plain slot at size 20 and y on an emphasis slot at 32,
    // and the empty parts emit nothing.
    struct Case {
        const char* what;
        const char* title;
        f32 emphasis_size;
        std::vector<std::string> texts;
        std::vector<f32> sizes;
        bool row;
    } cases[] = {
        {"emphasis of size 0: the line's style", "HELLO *WORLD*", 0, {"HELLO ", "WORLD"}, {20, 20}, true},
        {"emphasis in the middle", "a *b* c", 32, {"a ", "b", " c"}, {20, 32, 20}, true},
        {"empty segments skipped, alternation kept", "**x***y*", 32, {"x", "y"}, {20, 32}, true},
        {"no asterisk: one plain text", "plain text", 32, {"plain text"}, {20}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HudMsgStyle st = base_style();
        st.emphasis = text_style(c.emphasis_size);
        show(0, c.title);
        draw(0, st);
        EXPECT_EQ(text_strings(), c.texts);
        std::vector<f32> sizes;
        for (const Lyt_RenderCommand* t : texts()) sizes.push_back(t->renderData.text.fontSize);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(element_of(ui_idi("HudMsgLine", 0)) != nullptr, c.row);
        // Only split lines are checked for a shared row; the plain case draws a lone text without
        // a HudMsgLine row.
        if (c.row && texts().size() >= 2) {
            EXPECT_EQ(texts()[0]->boundingBox.y, texts()[1]->boundingBox.y) << "one row";
        }
    }
}

TEST_F(HudDraw, KindStylesUpperCaseAndTheSubtitleGap) {
    HudMsgStyle st = base_style();
    st.kinds[2].title = text_style(30);
    st.kinds[2].subtitle = text_style(0);  // not set: the default subtitle style
    // Upper case changes only what is drawn; the stored title bytes stay as pushed, as checked
    // below.
    st.title_upper = 1;
    st.subtitle_gap = 6.9f;
    HudMessage& msg = show(0, "go *fast*\nnow");
    // Kind 2 picks kinds[2]: its title size of 30 overrides the base 20, while its zero subtitle
    // size falls back to the base 14.
    msg.kind = 2;
    set_text(msg.subtitle, &msg.subtitle_len, "lap 2");
    draw(0, st);
    EXPECT_EQ(text_strings(), (std::vector<std::string>{"GO ", "FAST", "NOW", "lap 2"}));
    EXPECT_EQ(std::string(msg.title, msg.title_len), "go *fast*\nnow") << "the message keeps its bytes";
    const auto t = texts();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0]->renderData.text.fontSize, 30.0f);
    EXPECT_EQ(t[1]->renderData.text.fontSize, 30.0f) << "emphasis of size 0 follows the line's (kind) style";
    EXPECT_EQ(t[3]->renderData.text.fontSize, 14.0f);
    // Lines stack 20 high (the measure stub); the subtitle block adds a top padding of 6.
    EXPECT_EQ(t[2]->boundingBox.y - t[0]->boundingBox.y, 20.0f);
    // 26 is the 20 of one line plus the 6.9 gap taken as a whole 6.
    EXPECT_EQ(t[3]->boundingBox.y - t[2]->boundingBox.y, 26.0f);
}

TEST_F(HudDraw, BadgeIsAFixedRingedBoxBeforeTheText) {
    HudMsgStyle st = base_style();
    // Only the box size, colour and gap are set in the style; the ring's 1.5 border width checked
    // below comes from the draw code.
    st.badge_width = 48;
    st.badge_height = 24;
    st.badge_color[0] = 255;
    st.badge_color[3] = 255;
    st.gap = 8;
    HudMessage& msg = show(0, "TITLE");
    set_text(msg.badge, &msg.badge_len, "NEW");
    draw(0, st);
    const Lyt_RenderCommand* ring = nullptr;
    for (const Lyt_RenderCommand& c : cmds)
        if (c.commandType == LYT_RENDER_COMMAND_TYPE_BORDER) ring = &c;
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->boundingBox.width, 48.0f);
    EXPECT_EQ(ring->boundingBox.height, 24.0f);
    EXPECT_EQ(ring->renderData.border.width.left, 1.5f);
    EXPECT_EQ(ring->renderData.border.width.bottom, 1.5f);
    // The ring's colour follows the badge colour's red channel.
    EXPECT_EQ(ring->renderData.border.color.r, 255.0f);
    const auto t = texts();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(text_of(t[0]), "NEW");
    EXPECT_EQ(t[0]->renderData.text.fontSize, 10.0f);
    // "NEW" is 30 wide in a 48 box: centred.
    EXPECT_EQ(t[0]->boundingBox.x - ring->boundingBox.x, 9.0f);
    EXPECT_EQ(t[1]->boundingBox.x - ring->boundingBox.x, 48.0f + 8.0f) << "the text column follows after the gap";
    // Without a badge there is no ring.
    msg.badge_len = 0;
    draw(0, st);
    // Every command is checked, so no border of any kind may remain.
    for (const Lyt_RenderCommand& c : cmds) EXPECT_NE(c.commandType, LYT_RENDER_COMMAND_TYPE_BORDER);
}
