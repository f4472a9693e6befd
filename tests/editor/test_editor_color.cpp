// Colour arithmetic of the picker and the colour rows: conversions, hex text, the named-colour
// library and its word search, screen samples and the number cells.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/editor/editor.h"
#include "engine/editor/editor_color.h"

// Wraps a C string as a String over the same bytes, with its strlen as the length.
static String view(const char* s) { return String{s, (u32)strlen(s)}; }

// Worked case: for (0.2, 0.4, 0.6) the maximum is 0.6 and the spread 0.4, so s = 0.4 / 0.6 and,
// with blue largest, h = (4 + (0.2 - 0.4) / 0.4) / 6 = 0.5833.
TEST(EditorColor, RgbToHsvFollowsTheWorkedExamples) {
    struct Case {
        f32 r, g, b, h, s, v;
    } cases[] = {
        {0.2f, 0.4f, 0.6f, 0.583333f, 0.666667f, 0.6f},
        {1.0f, 0.0f, 0.5f, 0.916667f, 1.0f, 1.0f},
        {0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.5f},  // greys take hue 0
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},  // black: no division by a zero value
        {0.0f, 1.0f, 0.0f, 0.333333f, 1.0f, 1.0f},
        {0.0f, 0.0f, 1.0f, 0.666667f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        f32 h = -1, s = -1, v = -1;
        editor_rgb_to_hsv(c.r, c.g, c.b, &h, &s, &v);
        EXPECT_NEAR(h, c.h, 1e-5) << c.r << " " << c.g << " " << c.b;
        EXPECT_NEAR(s, c.s, 1e-5) << c.r << " " << c.g << " " << c.b;
        EXPECT_NEAR(v, c.v, 1e-6) << c.r << " " << c.g << " " << c.b;
        // Hue stays in [0, 1) for every case, including greys and black.
        EXPECT_GE(h, 0.0f);
        EXPECT_LT(h, 1.0f);
    }
}

TEST(EditorColor, HsvToRgbRoundTripsAndBothHueEndsAreRed) {
    // Hue wraps: 0 and 1 both give pure red.
    for (f32 hue : {0.0f, 1.0f}) {
        f32 r, g, b;
        editor_color_hsv_to_rgb(hue, 1.0f, 1.0f, &r, &g, &b);
        EXPECT_FLOAT_EQ(r, 1.0f) << hue;
        EXPECT_NEAR(g, 0.0f, 1e-6) << hue;
        EXPECT_NEAR(b, 0.0f, 1e-6) << hue;
    }
    // Converting each sample to HSV and back must return it within 1e-5, the grey included.
    const f32 samples[][3] = {{0.2f, 0.4f, 0.6f}, {1.0f, 0.0f, 0.5f}, {0.9f, 0.8f, 0.1f}, {0.3f, 0.3f, 0.3f}};
    for (const auto& c : samples) {
        f32 h, s, v, r, g, b;
        editor_rgb_to_hsv(c[0], c[1], c[2], &h, &s, &v);
        editor_color_hsv_to_rgb(h, s, v, &r, &g, &b);
        EXPECT_NEAR(r, c[0], 1e-5);
        EXPECT_NEAR(g, c[1], 1e-5);
        EXPECT_NEAR(b, c[2], 1e-5);
    }
}

TEST(EditorColor, GreysKeepTheChosenHue) {
    f32 h, s, v;
    // A grey has no hue of its own, so the passed 0.3 is returned with saturation 0.
    editor_color_rgb_to_hsv_keep(0.4f, 0.4f, 0.4f, 0.3f, &h, &s, &v);
    EXPECT_EQ(h, 0.3f);
    EXPECT_EQ(s, 0.0f);
    // A coloured value takes its own hue.
    editor_color_rgb_to_hsv_keep(1.0f, 0.0f, 0.0f, 0.3f, &h, &s, &v);
    EXPECT_EQ(h, 0.0f);
}

// Each channel is clamped to [0, 1] for the text alone, scaled by 255, rounded and written as two
// hex digits. NaN becomes 0, and alpha is left out.
TEST(EditorColor, HexTextClampsOnlyTheText) {
    struct Case {
        ColorF32 c;
        const char* want;
    } cases[] = {
        {{1.0f, 0.5f, 0.0f, 1.0f}, "#FF8000"},  // 0.5 * 255 + 0.5 = 128
        {{1.5f, -0.2f, 0.0f, 1.0f}, "#FF0000"},
        {{0.0f, 0.0f, 0.0f, 0.0f}, "#000000"},
        {{NAN, 1.0f, 1.0f, 1.0f}, "#00FFFF"},
        {{0x8F / 255.0f, 0xA8 / 255.0f, 0xD8 / 255.0f, 0.25f}, "#8FA8D8"},
    };
    for (const Case& k : cases) {
        ColorF32 before = k.c;
        String s = editor_color_to_hex(&k.c);
        EXPECT_EQ(std::string(s.value, s.len), k.want);
        // The colour passed in must come back byte for byte unchanged.
        EXPECT_EQ(memcmp(&before, &k.c, sizeof before), 0);
    }
}

TEST(EditorColor, HexParsingTakesSixDigitsOrChangesNothing) {
    ColorF32 c = {0.1f, 0.2f, 0.3f, 0.7f};
    // Lower-case digits without a hash are accepted, and the alpha keeps its 0.7.
    EXPECT_TRUE(editor_color_parse_hex("00ff00", 6, &c));
    EXPECT_EQ(c.r, 0.0f);
    EXPECT_NEAR(c.g, 1.0f, 1e-6);
    EXPECT_EQ(c.b, 0.0f);
    EXPECT_EQ(c.a, 0.7f);

    // The refused texts are five digits, a non-hex digit, empty text, a lone hash, seven digits,
    // two hashes and a space; each must leave red, green and blue as they were.
    const char* refused[] = {"#12345", "#12G456", "", "#", "1234567", "##123456", "12 456"};
    for (const char* t : refused) {
        ColorF32 d = {0.1f, 0.2f, 0.3f, 0.7f};
        EXPECT_FALSE(editor_color_parse_hex(t, (u32)strlen(t), &d)) << t;
        EXPECT_EQ(d.r, 0.1f) << t;
        EXPECT_EQ(d.g, 0.2f) << t;
        EXPECT_EQ(d.b, 0.3f) << t;
    }
    ColorF32 e = {};
    EXPECT_TRUE(editor_color_parse_hex("#8FA8D8", 7, &e));
    // rgb24 packs red into the high byte, so the parsed text comes back as the same number.
    EXPECT_EQ(editor_color_rgb24(&e), 0x8FA8D8u);
}

TEST(EditorColor, HexCellFilter) {
    // The hash passes the character filter too, so the prefix can be typed into the cell.
    for (u32 cp : {(u32)'0', (u32)'9', (u32)'a', (u32)'F', (u32)'#'}) EXPECT_TRUE(editor_hex_char_ok(cp)) << cp;
    for (u32 cp : {(u32)'g', (u32)'G', (u32)' ', (u32)'-', 0x00B0u}) EXPECT_FALSE(editor_hex_char_ok(cp)) << cp;
}

TEST(EditorColor, LibraryHoldsFiftyDistinctColoursInSixGroups) {
    const ColorLibraryGroup* g = editor_color_library();
    const u32 counts[EDITOR_COLOR_GROUPS] = {8, 8, 8, 9, 9, 8};
    std::vector<u32> all;
    for (u32 i = 0; i < EDITOR_COLOR_GROUPS; ++i) {
        // The counts 8, 8, 8, 9, 9 and 8 make 50, and the pairwise loop below checks every rgb24
        // against every later one.
        EXPECT_EQ(g[i].entry_count, counts[i]) << g[i].name;
        for (u32 j = 0; j < g[i].entry_count; ++j) all.push_back(g[i].entries[j].rgb24);
    }
    ASSERT_EQ(all.size(), 50u);
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
    // Every palette colour but none is in the library; the seventh is "Blue Hour".
    EXPECT_EQ(editor_color_palette()[6], 0x8FA8D8u);
}

TEST(EditorColor, HeaderNameComesFromTheRoundedBytes) {
    EXPECT_STREQ(editor_color_name(0x8FA8D8), "Blue Hour");
    EXPECT_STREQ(editor_color_name(0x123456), "Custom");
    // A value within half a step of a library colour shows its name.
    ColorF32 c = {0x8F / 255.0f + 0.0015f, 0xA8 / 255.0f - 0.0015f, 0xD8 / 255.0f, 1.0f};
    // 0.0015 * 255 is about 0.38, under half a step, so each channel still rounds to the library
    // byte.
    EXPECT_STREQ(editor_color_name(editor_color_rgb24(&c)), "Blue Hour");
    char hex[7];
    // hex is exactly seven characters long and is read back as seven bytes rather than as a C
    // string.
    editor_color_hex7(0x8FA8D8, hex);
    EXPECT_EQ(std::string(hex, 7), "#8FA8D8");
}

// The names the browser lists for a search, in library order.
static std::vector<std::string> browser_matches(const char* search) {
    std::vector<std::string> out;
    const ColorLibraryGroup* g = editor_color_library();
    for (u32 i = 0; i < EDITOR_COLOR_GROUPS; ++i)
        for (u32 j = 0; j < g[i].entry_count; ++j)
            if (editor_search_matches(view(search), view(g[i].entries[j].name))) out.push_back(g[i].entries[j].name);
    return out;
}

// Search text splits on spaces, tabs and line breaks, repeated or not. Every word must match, with
// case ignored, and text with no words lists all 50.
TEST(EditorColor, BrowserSearchMatchesEveryWordIgnoringCase) {
    struct Case {
        const char* search;
        std::vector<std::string> want;
    } cases[] = {
        {"sky", {"Sky Zenith", "Sky Horizon"}},
        {"signal red", {"Signal Red"}},
        {"SKIN  mid", {"Skin Mid"}},
        {"\tmid\r\n", {"Skin Mid"}},
        {"no such colour", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_matches(c.search), c.want) << c.search;
    EXPECT_EQ(browser_matches("").size(), 50u);
    EXPECT_EQ(browser_matches("   ").size(), 50u);
}

TEST(EditorColor, ScreenSampleUndoesTheGradeWithoutClamping) {
    const f32 white[3] = {1.0f, 1.0f, 1.0f};
    f32 out[3];
    editor_color_sample_to_value(white, 1.0f, out);
    // A white sample at exposure 1 comes out near 14.86 per channel, well above 1, since nothing
    // is clamped.
    for (f32 c : out) EXPECT_NEAR(c, 14.86f, 0.01f);

    // A grey sample stays grey, so the hue the user chose is kept.
    const f32 grey[3] = {0.5f, 0.5f, 0.5f};
    editor_color_sample_to_value(grey, 1.0f, out);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[1], out[2]);
    f32 h, s, v;
    editor_color_rgb_to_hsv_keep(out[0], out[1], out[2], 0.61f, &h, &s, &v);
    EXPECT_EQ(h, 0.61f);

    // Exposure 0 or below counts as a tiny one: finite, not a division by zero.
    for (f32 e : {0.0f, -3.0f}) {
        editor_color_sample_to_value(grey, e, out);
        for (f32 c : out) EXPECT_TRUE(isfinite(c)) << e;
    }
    // A higher exposure gives a darker value.
    f32 bright[3], dark[3];
    editor_color_sample_to_value(grey, 1.0f, bright);
    editor_color_sample_to_value(grey, 4.0f, dark);
    EXPECT_LT(dark[0], bright[0]);
}

// Widths below 21 get no checker columns; 21 gets one, and 200 gets 36.
TEST(EditorColor, AlphaTrackCheckerColumns) {
    struct Case {
        f32 width;
        u32 columns;
    } cases[] = {{0.0f, 0}, {16.0f, 0}, {20.9f, 0}, {21.0f, 1}, {200.0f, 36}};
    for (const Case& c : cases) EXPECT_EQ(editor_color_alpha_columns(c.width), c.columns) << c.width;
}

// The text is read as a number, divided by range and clamped to [0, 1]: 45 of 100 gives 0.45, 400
// gives 1 and -5 gives 0. A range of 0 takes the number as it stands. Text that is not a number
// returns false and leaves x at 0.77.
TEST(EditorColor, SliderCellParsesClampsAndFilters) {
    struct Case {
        const char* text;
        f32 range;
        b32 ok;
        f32 want;
    } cases[] = {
        {"45", 100.0f, 1, 0.45f}, {"400", 100.0f, 1, 1.0f}, {"-5", 100.0f, 1, 0.0f}, {"  180", 360.0f, 1, 0.5f},
        {"0.3", 0.0f, 1, 0.3f},   {"", 100.0f, 0, 0.77f},   {"abc", 100.0f, 0, 0.77f}, {"-", 100.0f, 0, 0.77f},
    };
    for (const Case& c : cases) {
        f32 x = 0.77f;
        EXPECT_EQ(editor_color_parse_slider(c.text, (u32)strlen(c.text), c.range, &x), c.ok) << c.text;
        EXPECT_NEAR(x, c.want, 1e-6) << c.text;
    }
    // Longer text than the cell's buffer is cut, not overrun.
    std::string long_text(100, '9');
    f32 x = 0;
    // A hundred nines still parse, as a large number clamped to 1.
    EXPECT_TRUE(editor_color_parse_slider(long_text.c_str(), (u32)long_text.size(), 100.0f, &x));
    EXPECT_EQ(x, 1.0f);
    // Minus, point and digits pass the number filter; letters, including e, do not, and neither
    // does plus, so no exponent can be typed.
    for (u32 cp : {(u32)'-', (u32)'.', (u32)'0', (u32)'9'}) EXPECT_TRUE(editor_color_picker_num_filter(cp));
    for (u32 cp : {(u32)'a', (u32)'e', (u32)'+', (u32)' '}) EXPECT_FALSE(editor_color_picker_num_filter(cp));
}

// A list row's hover colour: 30 more red, green and blue, capped at 255 and cut to whole numbers;
// alpha as it was.
TEST(EditorColorLighten, AddsThirtyCapsAndCutsKeepingAlpha) {
    // 10.6 + 30 = 40.6 is cut to 40, and 225.5 + 30 is capped at 255. Alphas of 128, 7 and 0 pass
    // through unchanged.
    struct Case {
        Lyt_Color in, out;
    } cases[] = {{{20, 22, 26, 255}, {50, 52, 56, 255}},
                 {{240, 225, 226, 128}, {255, 255, 255, 128}},
                 {{10.6f, 0, 225.5f, 7}, {40, 30, 255, 7}},
                 {{0, 0, 0, 0}, {30, 30, 30, 0}}};
    for (const Case& c : cases) {
        const Lyt_Color got = editor_color_lighten(c.in);
        EXPECT_EQ(got.r, c.out.r) << c.in.r;
        EXPECT_EQ(got.g, c.out.g) << c.in.g;
        EXPECT_EQ(got.b, c.out.b) << c.in.b;
        EXPECT_EQ(got.a, c.out.a) << c.in.a;
    }
}
