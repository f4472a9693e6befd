// The layout passes, the positioning walk and the render commands.
#include "ui/lyt_test_support.h"

// Index 0 means the plain ui_id(name), so indexed ids used with this helper start at 1.
static Lyt_BoundingBox box_of(const char* name, u32 index = 0) {
    return Lyt_GetElementData(index ? ui_idi(name, index) : ui_id(name)).boundingBox;
}

// Content minimums of 10 and 30 leave 60 free. g1 grows first to 30, then both share the last 40:
// 50 each, with g2 at x 50.
TEST_F(LytFixture, GrowChildrenShareFreeSpaceSmallestFirst) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration parent = box(100, 20);
    open(parent);
    for (u32 i = 1; i <= 2; ++i) {
        Lyt_ElementDeclaration d = {};
        d.id = ui_idi("g", i);
        d.sizing.width = grow();
        open(d);
        leaf(box(i == 1 ? 10 : 30, 5));
        close();
    }
    close();
    Lyt_EndLayout();
    EXPECT_FLOAT_EQ(box_of("g", 1).width, 50);
    EXPECT_FLOAT_EQ(box_of("g", 2).width, 50);
    EXPECT_FLOAT_EQ(box_of("g", 2).x, 50);
}

// g1 stops at its max of 20; g2's max of 0 is unbounded, so it takes the other 80.
TEST_F(LytFixture, GrowChildStopsAtItsMax) {
    Lyt_BeginLayout();
    open(box(100, 20));
    for (u32 i = 1; i <= 2; ++i) {
        Lyt_ElementDeclaration d = {};
        d.id = ui_idi("g", i);
        d.sizing.width = {0, i == 1 ? 20.0f : 0.0f, LYT_SIZING_GROW};
        leaf(d);
    }
    close();
    Lyt_EndLayout();
    EXPECT_FLOAT_EQ(box_of("g", 1).width, 20);
    EXPECT_FLOAT_EQ(box_of("g", 2).width, 80);
}

// 250 wide in 220. The two 100-wide texts shrink alike by 15 to 85, staying above their widest
// word (50), and the 50-wide text is untouched.
TEST_F(LytFixture, OverflowShrinksTheLargestChildren) {
    Lyt_BeginLayout();
    open(box(220, 20));
    text("aaaa aaaaa");  // 100 wide, may shrink to its widest word
    text("aaaa aaaaa");
    text("aa aa");       // 50
    close();
    Lyt_EndLayout();
    // Indices 2 to 4 follow the root and the parent.
    EXPECT_NEAR(ctx->layoutElements.internalArray[2].dimensions.width, 85, 0.02);
    EXPECT_NEAR(ctx->layoutElements.internalArray[3].dimensions.width, 85, 0.02);
    EXPECT_FLOAT_EQ(ctx->layoutElements.internalArray[4].dimensions.width, 50);
}

// With horizontal clipping, the grow child is sized to its 300-wide content, not held to the
// parent's 100.
TEST_F(LytFixture, ClippingContainerNeitherShrinksNorLimitsItsChildren) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration clip = box(100, 100);
    clip.clip.horizontal = 1;
    clip.layoutDirection = LYT_TOP_TO_BOTTOM;
    open(clip);
    Lyt_ElementDeclaration wide = {};
    wide.id = ui_id("wide");
    wide.sizing.width = grow();
    open(wide);
    leaf(box(300, 10));
    close();
    close();
    Lyt_EndLayout();
    EXPECT_FLOAT_EQ(box_of("wide").width, 300);
}

// 210 less the one 10 gap leaves 200; half of that is 100.
TEST_F(LytFixture, PercentChildTakesItsShareAfterGaps) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration parent = box(210, 20);
    parent.childGap = 10;
    open(parent);
    Lyt_ElementDeclaration half = {};
    half.id = ui_id("half");
    half.sizing.width = percent(0.5f);
    leaf(half);
    leaf(box(10, 10));
    close();
    Lyt_EndLayout();
    EXPECT_FLOAT_EQ(box_of("half").width, 100);
}

// 40 + 10 + 40 = 90 fits in 100. The third cell would end at 140, so it starts a row at y 30 + 10,
// and two rows give 30 + 10 + 30 = 70.
TEST_F(LytFixture, WrappingRows) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration wrap = {};
    wrap.id = ui_id("wrap");
    wrap.sizing.width = fixed(100);
    wrap.layoutDirection = LYT_LEFT_TO_RIGHT_WRAP;
    wrap.childGap = 10;
    open(wrap);
    for (u32 i = 1; i <= 3; ++i) {
        Lyt_ElementDeclaration d = box(40, 30);
        d.id = ui_idi("cell", i);
        leaf(d);
    }
    close();
    Lyt_EndLayout();
    EXPECT_FLOAT_EQ(box_of("cell", 1).x, 0);
    EXPECT_FLOAT_EQ(box_of("cell", 2).x, 50);
    EXPECT_FLOAT_EQ(box_of("cell", 3).x, 0);
    EXPECT_FLOAT_EQ(box_of("cell", 3).y, 30 + 10);
    EXPECT_FLOAT_EQ(box_of("wrap").height, 70);
}

// A scrollable grid records its rows' real extent, so it can scroll past its first row.
TEST_F(LytFixture, ScrollableWrappingGridRecordsItsRowsExtent) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration grid = box(100, 50);
    grid.id = ui_id("grid");
    grid.padding = {5, 5, 5, 5};
    grid.layoutDirection = LYT_LEFT_TO_RIGHT_WRAP;
    grid.childGap = 10;
    grid.clip.vertical = 1;
    open(grid);
    for (int i = 0; i < 5; ++i) leaf(box(40, 30));
    close();
    Lyt_EndLayout();
    Lyt_ScrollContainerData d = Lyt_GetScrollContainerData(ui_id("grid"));
    ASSERT_TRUE(d.found);
    // 120 in all, beyond the 50-high grid.
    EXPECT_FLOAT_EQ(d.contentDimensions.height, 5 + 3 * 30 + 2 * 10 + 5);
    EXPECT_FLOAT_EQ(d.contentDimensions.width, 5 + 90 + 5);
}

TEST_F(LytFixture, AspectRatioHeightFollowsWidth) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration d = {};
    d.id = ui_id("aspect");
    d.sizing.width = fixed(200);
    // The ratio is width over height: 200 / 2 = 100.
    d.aspectRatio = 2;
    leaf(d);
    Lyt_EndLayout();
    EXPECT_FLOAT_EQ(box_of("aspect").height, 100);
}

// With the stub's 10 per byte, "aa bb" is 50, within 55, while "aa bb cc" is 80, so cc wraps;
// "hello" (50) plus the 30-wide ellipsis just fits in 80.
TEST_F(LytFixture, WordWrapAndEllipsis) {
    struct Case {
        const char* text;
        u32 mode;
        f32 width;
        std::vector<std::string> lines;
        u8 ellipsis, at_start;
    } cases[] = {
        {"aa bb cc", LYT_TEXT_WRAP_WORDS, 55, {"aa bb", "cc"}, 0, 0},
        {"aa bb cc", LYT_TEXT_WRAP_WORDS, 200, {"aa bb cc"}, 0, 0},
        {"a\nb", LYT_TEXT_WRAP_WORDS, 200, {"a", "b"}, 0, 0},
        {"\nab", LYT_TEXT_WRAP_WORDS, 200, {"", "ab"}, 0, 0},
        {"abcdefgh", LYT_TEXT_WRAP_WORDS, 30, {"abcdefgh"}, 0, 0},  // a word wider than the line stands alone
        {"hello world", LYT_TEXT_WRAP_ELLIPSIS_END, 80, {"hello"}, 1, 0},
        {"hello world", LYT_TEXT_WRAP_ELLIPSIS_START, 80, {"world"}, 1, 1},
        {"hello world", LYT_TEXT_WRAP_ELLIPSIS_END, 200, {"hello world"}, 0, 0},
    };
    for (const Case& c : cases) {
        Lyt_BeginLayout();
        Lyt_ElementDeclaration holder = {};
        holder.sizing.width = fixed(c.width);
        holder.layoutDirection = LYT_TOP_TO_BOTTOM;
        open(holder);
        Lyt_TextElementConfig cfg = {};
        cfg.wrapMode = c.mode;
        cfg.textColor = {255, 255, 255, 255};
        text(c.text, cfg);
        close();
        Lyt_EndLayout();
        // The only text element, hence index 0.
        Lyt__TextElementData* data = &ctx->textElementData.internalArray[0];
        ASSERT_EQ((size_t)data->wrappedLines.length, c.lines.size()) << c.text << " in " << c.width;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            Lyt__WrappedTextLine* l = &data->wrappedLines.internalArray[i];
            EXPECT_EQ(std::string(l->line.chars, (size_t)l->line.length), c.lines[i]) << c.text;
            EXPECT_EQ(l->ellipsis, c.ellipsis) << c.text;
            EXPECT_EQ(l->ellipsisAtStart, c.at_start) << c.text;
        }
        // Each wrapped line adds the stub's 20 to the height.
        EXPECT_FLOAT_EQ(ctx->layoutElements.internalArray[data->elementIndex].dimensions.height,
                        20.0f * (f32)c.lines.size())
            << c.text;
    }
}

// Texts that do not fit, ending or starting in multi-byte characters: the search ends on a whole
// character (the stub gives every byte 10 px, the ellipsis 30 px) and keeps the longest part.
TEST_F(LytFixture, EllipsisSearchEndsOnWholeCharacters) {
    struct Case {
        const char* text;
        u32 mode;
        f32 width;
        const char* line;
    } cases[] = {
        {"abc \xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_START, 5, ""},  // 30 wide (the ellipsis), no room
        {"abc \xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_END, 5, ""},
        {"abc \xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_START, 60, "\xE2\x82\xAC"},
        {"abc \xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_END, 60, "abc"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_START, 65, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_END, 65, "\xE2\x82\xAC"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_END, 95, "\xE2\x82\xAC\xE2\x82\xAC"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_START, 95, "\xE2\x82\xAC\xE2\x82\xAC"},
        {"\xE2\x82\xAC" "abcde", LYT_TEXT_WRAP_ELLIPSIS_END, 65, "\xE2\x82\xAC"},
        {"abcde\xE2\x82\xAC", LYT_TEXT_WRAP_ELLIPSIS_START, 65, "\xE2\x82\xAC"},
    };
    // Each case keeps the longest whole-character part p with 10 x bytes(p) + 30 <= width. At 65
    // one euro sign fits (30 + 30 = 60) and two (90) do not; at 60, "abc" gives exactly 60.
    for (const Case& c : cases) {
        measured.clear();
        Lyt_BeginLayout();
        Lyt_ElementDeclaration holder = {};
        holder.sizing.width = fixed(c.width);
        holder.layoutDirection = LYT_TOP_TO_BOTTOM;
        open(holder);
        Lyt_TextElementConfig cfg = {};
        cfg.wrapMode = c.mode;
        text(c.text, cfg);
        close();
        Lyt_EndLayout();
        Lyt__TextElementData* data = &ctx->textElementData.internalArray[0];
        ASSERT_EQ(data->wrappedLines.length, 1) << c.text << " in " << c.width;
        Lyt__WrappedTextLine* l = &data->wrappedLines.internalArray[0];
        EXPECT_EQ(std::string(l->line.chars, (size_t)l->line.length), c.line) << c.text << " in " << c.width;
        EXPECT_EQ(l->ellipsis, 1) << c.text;
        EXPECT_EQ(l->ellipsisAtStart, c.mode == LYT_TEXT_WRAP_ELLIPSIS_START) << c.text;
        int calls = 0;
        for (const auto& m : measured) calls += m.second;
        EXPECT_LE(calls, 12) << c.text << " in " << c.width;  // a few probes, not a loop
    }
}

// A measure that honours letter spacing as the UI's does: every code point is its advance ('W' 1000,
// anything else 10) plus the spacing, so a spacing below minus an advance gives negative widths.
static Lyt_TextMeasurement* measure_spaced(Lyt_TextMeasurement* out, Lyt_StringSlice* text,
                                           Lyt_TextElementConfig* cfg, void*) {
    // Continuation bytes are skipped, so each code point counts once.
    f32 w = 0;
    for (i32 i = 0; i < text->length; ++i)
        if (((u8)text->chars[i] & 0xC0) != 0x80) w += (text->chars[i] == 'W' ? 1000.0f : 10.0f) + cfg->letterSpacing;
    *out = {w, 20.0f, 15.0f};
    return out;
}

// Overflow over children whose sizes or minimums went negative: the distribution ends and no size
// goes below zero.
TEST_F(LytFixture, ShrinkEndsAndSizesStayAtOrAboveZero) {
    // A 100 x 50 panel whose left padding (101) leaves no room, stacking a half-width aspect-ratio
    // child over a 100-high one.
    Lyt_BeginLayout();
    Lyt_ElementDeclaration panel = box(100, 50);
    panel.padding = {101, 0, 0, 0};
    panel.layoutDirection = LYT_TOP_TO_BOTTOM;
    open(panel);
    Lyt_ElementDeclaration half = {};
    half.id = ui_id("half");
    // The panel's inner width is 100 - 101 = -1, so half of it would be negative. The width clamps
    // to 0, and the height that follows from ratio 2 is 0 as well.
    half.sizing.width = percent(0.5f);
    half.aspectRatio = 2;
    leaf(half);
    Lyt_ElementDeclaration tall = {};
    tall.sizing.height = fixed(100);
    leaf(tall);
    close();
    Lyt_EndLayout();
    EXPECT_FLOAT_EQ(box_of("half").width, 0);
    EXPECT_FLOAT_EQ(box_of("half").height, 0);

    // A 1 px row overflowing by 2049 with a truncating text whose spacing (-500) makes its ellipsis -490
    // wide, beside a wrapping text and a fixed box.
    Lyt_SetMeasureTextFunction(measure_spaced, nullptr);
    Lyt_BeginLayout();
    open(box(1, 20));
    Lyt_TextElementConfig spaced = {};
    spaced.wrapMode = LYT_TEXT_WRAP_ELLIPSIS_START;
    spaced.letterSpacing = -500;
    // Each W is 1000 - 500 = 500 wide.
    text("WW", spaced);
    text("a a a");
    leaf(box(500, 20));
    close();
    Lyt_EndLayout();
    // The text's minimum clamps to 0 rather than -490.
    EXPECT_FLOAT_EQ(ctx->layoutElements.internalArray[2].minDimensions.width, 0);
    EXPECT_FLOAT_EQ(ctx->layoutElements.internalArray[2].dimensions.width, 0);
    // "a a a" shrinks to its widest word, 10.
    EXPECT_FLOAT_EQ(ctx->layoutElements.internalArray[3].dimensions.width, 10);
    for (i32 i = 0; i < ctx->layoutElements.length; ++i) {
        EXPECT_GE(ctx->layoutElements.internalArray[i].dimensions.width, 0) << i;
        EXPECT_GE(ctx->layoutElements.internalArray[i].dimensions.height, 0) << i;
    }
}

TEST_F(LytFixture, BaselineAlignedRowLinesUpTextsOfDifferentHeights) {
    // Height is the font size and the baseline is three quarters of it: 12 gives 9, 20 gives 15.
    static Lyt_MeasureTextFunction by_size = [](Lyt_TextMeasurement* out, Lyt_StringSlice* t,
                                                Lyt_TextElementConfig* cfg, void*) {
        *out = {10.0f * (f32)t->length, cfg->fontSize, cfg->fontSize * 0.75f};
        return out;
    };
    Lyt_SetMeasureTextFunction(by_size, this);
    Lyt_BeginLayout();
    Lyt_ElementDeclaration row = {};
    row.id = ui_id("row");
    row.childAlignment.y = LYT_ALIGN_Y_BASELINE;
    row.padding = {0, 0, 2, 2};
    open(row);
    Lyt_TextElementConfig small = {}, large = {};
    small.fontSize = 12;
    large.fontSize = 20;
    text("ab", small);
    text("cd", large);
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    ASSERT_EQ(out.length, 2);
    // The small text's top lands at 2 + 15 - 9 = 8.
    const Lyt_RenderCommand& a = out.internalArray[0];
    const Lyt_RenderCommand& b = out.internalArray[1];
    EXPECT_FLOAT_EQ(a.boundingBox.y + 9, b.boundingBox.y + 15);  // baselines meet
    EXPECT_FLOAT_EQ(b.boundingBox.y, 2);                         // the largest baseline stays at the top padding
    // The taller text fills the row, with padding 2 above and below.
    EXPECT_FLOAT_EQ(box_of("row").height, 2 + 20 + 2);
}

TEST_F(LytFixture, BackgroundAndTextChildCommands) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration d = {};
    d.id = ui_id("abc");
    d.backgroundColor = {255, 0, 0, 255};
    open(d);
    text("hi");
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    ASSERT_EQ(out.length, 2);
    EXPECT_EQ(out.internalArray[0].commandType, LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    // The background carries the element's id, the value pinned in KnownHashes for "abc".
    EXPECT_EQ(out.internalArray[0].id, 0x3d0b40a1u);
    EXPECT_EQ(out.internalArray[1].commandType, LYT_RENDER_COMMAND_TYPE_TEXT);
    EXPECT_EQ(out.internalArray[1].id, 0x49261501u);
    // The container fits its only child, "hi", at 2 x 10.
    EXPECT_FLOAT_EQ(out.internalArray[0].boundingBox.width, 20);
    EXPECT_EQ(out.internalArray[1].renderData.text.stringContents.length, 2);
}

TEST_F(LytFixture, TextWithBackgroundEmitsLinesFirst) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration d = {};
    d.backgroundColor = {0, 0, 255, 255};
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    open(d);
    text("a\n\nb");
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    ASSERT_EQ(out.length, 3);
    EXPECT_EQ(out.internalArray[0].commandType, LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    u32 text_id = ctx->layoutElements.internalArray[2].id;
    // Each line's id hashes the text element's id plus the line index plus 48.
    EXPECT_EQ(out.internalArray[1].id, Lyt__HashNumber(text_id + 0 + 48));
    EXPECT_EQ(out.internalArray[2].id, Lyt__HashNumber(text_id + 2 + 48));
    EXPECT_FLOAT_EQ(out.internalArray[1].boundingBox.y, 0);
    EXPECT_FLOAT_EQ(out.internalArray[2].boundingBox.y, 2 * 20);
}

TEST_F(LytFixture, ElementOutsideTheLayout) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration out_of_view = box(50, 50);
    out_of_view.id = ui_id("away");
    // The 2000 offset puts the box past the 800-wide layout.
    out_of_view.floating.attachTo = LYT_ATTACH_TO_ROOT;
    out_of_view.floating.offset = {2000, 0};
    out_of_view.backgroundColor = {0, 255, 0, 255};
    out_of_view.clip.vertical = 1;
    out_of_view.border.width = {1, 1, 1, 1};
    out_of_view.border.color = {255, 255, 255, 255};
    open(out_of_view);
    text("x");
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    std::vector<i32> kinds;
    for (const Lyt_RenderCommand& c : commands(out)) kinds.push_back(c.commandType);
    // Only the scissor pair and the background come out; the border and the text do not.
    EXPECT_EQ(kinds, (std::vector<i32>{LYT_RENDER_COMMAND_TYPE_SCISSOR_START, LYT_RENDER_COMMAND_TYPE_RECTANGLE,
                                       LYT_RENDER_COMMAND_TYPE_SCISSOR_END}));
}

TEST_F(LytFixture, ClipBorderAndDividerOrder) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration d = box(100, 40);
    d.id = ui_id("panel");
    d.backgroundColor = {10, 10, 10, 255};
    d.border.width = {1, 1, 1, 1};
    d.border.betweenChildren = 2;
    d.border.color = {200, 200, 200, 255};
    d.clip.horizontal = 1;
    d.childGap = 4;
    open(d);
    leaf(box(20, 10));
    leaf(box(20, 10));
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    std::vector<i32> kinds;
    for (const Lyt_RenderCommand& c : commands(out)) kinds.push_back(c.commandType);
    // The clip opens first, then come the background, the border and the divider between the two
    // children, and the clip closes last.
    EXPECT_EQ(kinds, (std::vector<i32>{LYT_RENDER_COMMAND_TYPE_SCISSOR_START, LYT_RENDER_COMMAND_TYPE_RECTANGLE,
                                       LYT_RENDER_COMMAND_TYPE_BORDER, LYT_RENDER_COMMAND_TYPE_RECTANGLE,
                                       LYT_RENDER_COMMAND_TYPE_SCISSOR_END}));
    u32 id = ui_id("panel").id;
    EXPECT_EQ(out.internalArray[2].id, Lyt__HashNumber(id + 2 + 48));
    EXPECT_EQ(out.internalArray[3].id, Lyt__HashNumber(id + 2 + 1 + 49));
    // The divider sits half a gap before the second child: padding 1 + 20 + 4 - 2.
    EXPECT_FLOAT_EQ(out.internalArray[3].boundingBox.x, 1 + 20 + 4 - 2);
    // The divider is as wide as betweenChildren.
    EXPECT_FLOAT_EQ(out.internalArray[3].boundingBox.width, 2);
    EXPECT_EQ(out.internalArray[4].id, Lyt__HashNumber(id + 1 + 59));  // the root's child count
}

// 3000 texts of three lines need 9000 text commands (the column has no background), more than the
// array holds, so the first 8191 are kept.
TEST_F(LytFixture, CommandArrayFullKeepsTheFirst8191) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration column = {};
    column.layoutDirection = LYT_TOP_TO_BOTTOM;
    open(column);
    for (int i = 0; i < 3000; ++i) {
        Lyt_TextElementConfig cfg = {};
        cfg.lineHeight = 0.01f;  // keeps every line inside the layout
        text("a\nb\nc", cfg);
    }
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    EXPECT_EQ(out.length, 8191);
    // Reported once, under the capacity error type.
    EXPECT_EQ(count_errors(LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED), 1);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().text,
              "Lyt: no room left for render commands (often many wrapping text elements near the element limit); "
              "raise the limit with Lyt_SetMaxElementCount().");
}

TEST_F(LytFixture, FloatingAttachPoints) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration parent = box(100, 50);
    parent.id = ui_id("parent");
    parent.padding = {30, 0, 20, 0};
    open(parent);
    Lyt_ElementDeclaration tip = box(10, 10);
    tip.id = ui_id("tip");
    tip.floating.attachTo = LYT_ATTACH_TO_PARENT;
    tip.floating.attachPoints = {0, 8};
    tip.floating.offset = {0, 4};
    leaf(tip);
    close();
    Lyt_EndLayout();
    // Padding does not move the tip: x is the parent's right edge, 100, and y its bottom, 50, plus
    // the offset 4.
    EXPECT_FLOAT_EQ(box_of("tip").x, 100);
    EXPECT_FLOAT_EQ(box_of("tip").y, 54);
}

// The parent spans 300 to 380 in a 400-wide layout. A 10-wide tip fits at 380. A 100-wide one
// would end at 480, so it flips to end at the parent's left: 300 - 100 = 200. A 350-wide one
// flipped would start at -50, so it is pushed to 0.
TEST_F(LytFixture, KeepInLayoutFlipsThenPushesInside) {
    struct Case {
        f32 width, expect_x;
    } cases[] = {{100, 200}, {350, 0}, {10, 380}};
    for (const Case& c : cases) {
        // A fresh 400 x 300 context for each case.
        make(0, 0, 400, 300);
        for (int frame = 0; frame < 2; ++frame) {  // the parent is placed after its layer in frame 1
            Lyt_BeginLayout();
            Lyt_ElementDeclaration row = {};
            row.padding = {300, 0, 0, 0};
            open(row);
            Lyt_ElementDeclaration parent = box(80, 20);
            parent.id = ui_id("parent");
            open(parent);
            close();
            close();
            Lyt_ElementDeclaration tip = box(c.width, 10);
            tip.id = ui_id("tip");
            tip.floating.attachTo = LYT_ATTACH_TO_ELEMENT_WITH_ID;
            tip.floating.parentId = ui_id("parent").id;
            tip.floating.attachPoints = {0, 6};
            tip.floating.keepInLayout = 1;
            leaf(tip);
            Lyt_EndLayout();
        }
        EXPECT_FLOAT_EQ(box_of("tip").x, c.expect_x) << c.width;
    }
}

TEST_F(LytFixture, ScrollOffsetMovesChildren) {
    // Frame 0 lays out and then sets the scroll position to -150; frame 1 picks it up.
    for (int frame = 0; frame < 2; ++frame) {
        Lyt_BeginLayout();
        Lyt_ElementDeclaration list = box(100, 100);
        list.id = ui_id("list");
        list.layoutDirection = LYT_TOP_TO_BOTTOM;
        list.clip.vertical = 1;
        Lyt__OpenElement();
        // Asked while the list is open but not yet configured, so the offset returned is the
        // list's.
        list.clip.childOffset = Lyt_GetScrollOffset();
        Lyt__ConfigureOpenElement(list);
        Lyt_ElementDeclaration item = box(100, 400);
        item.id = ui_id("item");
        leaf(item);
        close();
        Lyt_EndLayout();
        // Written through the returned pointer after Lyt_EndLayout.
        if (frame == 0) *Lyt_GetScrollContainerData(ui_id("list")).scrollPosition = {0, -150};
    }
    EXPECT_FLOAT_EQ(box_of("item").y, -150);
    Lyt_ScrollContainerData d = Lyt_GetScrollContainerData(ui_id("list"));
    // The item is 400 high, and the list shows 100 of it.
    EXPECT_FLOAT_EQ(d.contentDimensions.height, 400);
    EXPECT_FLOAT_EQ(d.scrollContainerDimensions.height, 100);
    EXPECT_EQ(d.config.vertical, 1);
}

TEST_F(LytFixture, RotatedClipElementGivesItsChildrenACornerClipPath) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration d = box(100, 100);
    d.id = ui_id("rotated");
    d.clip.horizontal = d.clip.vertical = 1;
    d.transform.enabled = 1;
    d.transform.scale = {1, 1};
    // The matrix (0, 1, -1, 0) is a quarter turn.
    d.transform.matrix[0] = 0;
    d.transform.matrix[1] = 1;
    d.transform.matrix[2] = -1;
    d.transform.matrix[3] = 0;
    d.backgroundColor = {1, 1, 1, 255};
    open(d);
    Lyt_ElementDeclaration child = box(10, 10);
    child.backgroundColor = {1, 1, 1, 255};
    leaf(child);
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    i32 nodes = 0;
    Lyt__ClipPathNode* n = Lyt_GetClipPathNodes(&nodes);
    ASSERT_EQ(nodes, 1);
    // One node: the four corners, with an inverse.
    EXPECT_EQ(n[0].pointCount, 4u);
    EXPECT_EQ(n[0].hasInverse, 1);
    // Scissor start, the element's background, the child's background, then scissor end.
    ASSERT_EQ(out.length, 4);
    EXPECT_EQ(out.internalArray[0].commandType, LYT_RENDER_COMMAND_TYPE_SCISSOR_START);
    EXPECT_EQ(out.internalArray[0].clipPath, 0);  // the element's own commands keep the old path
    EXPECT_EQ(out.internalArray[2].clipPath, 1);  // its child is clipped by the corners
    // The rotation about the centre maps the box onto itself: its corner (0, 0) goes to (100, 0).
    const Lyt_Transform2D& t = out.internalArray[1].transform;
    EXPECT_FLOAT_EQ(t.m00 * 0 + t.m01 * 0 + t.tx, 100);
    EXPECT_FLOAT_EQ(t.m10 * 0 + t.m11 * 0 + t.ty, 0);
}
