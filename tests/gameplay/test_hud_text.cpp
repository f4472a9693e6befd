// Styled text: the font word, the "UTTX" record handed to the UI renderer, and the text element
// with its configuration as the layout engine turns it into a text command.
#include <string.h>

#include "gameplay/hud/hud_text.h"
#include "ui/lyt_test_support.h"

namespace {

// Only the alpha and dx vary between calls; the other five fields are fixed. The record test reads
// a and dx back for each slot to check that every copy landed in its own slot.
UITextShadow hud_text_shadow(f32 alpha, f32 dx = 1) { return UITextShadow{10, 20, 30, alpha, dx, 2, 3}; }

// Every field gets its own distinct value so it can be recognised in the config or the command.
// Shadows and effects stay zero, which keeps the result a plain text with no styled record.
HudMsgTextStyle plain_style(void) {
    HudMsgTextStyle s = {};
    s.font_id = 3;
    s.font_size = 18;
    s.color[0] = 255, s.color[1] = 200, s.color[2] = 100, s.color[3] = 128;
    s.letter_spacing = 1.5f;
    s.line_height = 22;
    s.wrap = LYT_TEXT_WRAP_NONE;
    s.align = 1;
    s.text_extra[0] = 1, s.text_extra[1] = 2, s.text_extra[2] = 3, s.text_extra[3] = 4;
    s.config_word = 7;
    return s;
}

// Declares one styled text in a fresh layout and returns its text command.
Lyt_RenderCommand declare_one(const char* text, const HudMsgTextStyle& style, Lyt_TextElementConfig** stored = nullptr) {
    Lyt_BeginLayout();
    open(box(400, 100));
    // The config pointer is handed back so callers can check wrap, alignment and userData as
    // stored, and not only as they reach the command.
    Lyt_TextElementConfig* c = ui_text_styled(lit(text), &style);
    if (stored) *stored = c;
    close();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    // The open box emits a command of its own, so the scan looks for the first text command
    // instead of taking index 0.
    for (i32 i = 0; i < out.length; ++i)
        if (out.internalArray[i].commandType == LYT_RENDER_COMMAND_TYPE_TEXT) return out.internalArray[i];
    // Non-fatal: the test goes on with an all-zero command and its own checks then fail.
    ADD_FAILURE() << "no text command";
    return {};
}

struct HudTextLayout : LytFixture {
    void SetUp() override { make(512, 1024); }  // a small context: one box and a text
};

}  // namespace

TEST(HudText, FontWordIsTheFamilyFormWhenAnyFamilySelectionIsSet) {
    // Expected words follow the packing the cases imply: bits 9 to 15 hold 0x40 plus the family
    // (63 when no family is set), the variant sits at bit 5, italic adds 16, and weight/100
    // rounded to nearest fills the low bits. For example, weight 700 italic gives (127 << 9) | 16
    // | 7 = 0xFE17, 650 rounds up to 7 and 349 rounds down to 3. With nothing selected the word is
    // just font_id.
    struct Case {
        const char* what;
        u8 family;
        u32 family_set;
        u16 weight;
        u32 italic;
        u8 variant;
        u16 want;
    } cases[] = {
        {"nothing set: the font slot", 9, 0, 0, 0, 0, 5},
        {"weight 700 italic, no family", 0, 0, 700, 1, 0, 0xFE17},
        {"family 3 at weight 400", 3, 1, 400, 0, 0, (u16)((0x43u << 9) | 4u)},
        {"family 0 set counts though 0", 0, 1, 0, 0, 0, (u16)(0x40u << 9)},
        {"variant alone", 0, 0, 0, 0, 5, (u16)((127u << 9) | (5u << 5))},
        {"weight rounds to hundreds", 0, 0, 650, 0, 0, (u16)((127u << 9) | 7u)},
        {"weight 349 rounds down", 0, 0, 349, 0, 0, (u16)((127u << 9) | 3u)},
        {"everything", 2, 1, 900, 1, 15, (u16)((0x42u << 9) | (15u << 5) | 16u | 9u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HudMsgTextStyle s = {};
        s.font_id = 5;
        s.family = c.family;
        s.family_set = c.family_set;
        s.weight = c.weight;
        s.italic = c.italic;
        s.variant = c.variant;
        const u16 word = ui_text_style_font_word(&s);
        EXPECT_EQ(word, c.want);
        // Only family-form words are decoded; 5 is the plain font-slot answer of the first case.
        if (word != 5) {
            // As the UI renderer reads it: the family form, family 63 being the UI system family.
            EXPECT_TRUE(word & 0x8000);
            EXPECT_EQ((word >> 9) & 63u, c.family_set ? c.family : 63u);
        }
    }
}

TEST(HudText, ShadowCountStopsAtTheFirstZeroAlpha) {
    struct Case {
        f32 alphas[4];
        u32 want;
    } cases[] = {
        {{0, 50, 50, 50}, 0}, {{50, 0, 50, 50}, 1}, {{50, 60, 0, 70}, 2}, {{50, 60, 70, 80}, 4}, {{1, 1, 1, 0}, 3},
    };
    // The count is the number of leading slots with nonzero alpha, so {50, 0, 50, 50} counts 1
    // even though three alphas are set.
    for (const Case& c : cases) {
        HudMsgTextStyle s = {};
        for (u32 i = 0; i < 4; ++i) s.shadows[i] = hud_text_shadow(c.alphas[i]);
        EXPECT_EQ(ui_text_style_shadow_count(&s), c.want) << c.alphas[0] << " " << c.alphas[1] << " " << c.alphas[2];
    }
}

TEST_F(HudTextLayout, StyledTextCarriesTheStyleIntoItsTextCommand) {
    const HudMsgTextStyle s = plain_style();
    Lyt_TextElementConfig* stored = nullptr;
    const Lyt_RenderCommand cmd = declare_one("GO", s, &stored);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->userData, nullptr) << "no shadow and no gradient: a plain text";
    EXPECT_EQ(stored->wrapMode, (u32)LYT_TEXT_WRAP_NONE);
    EXPECT_EQ(stored->textAlignment, 1u);
    const Lyt_TextRenderData& t = cmd.renderData.text;
    EXPECT_EQ(std::string(t.stringContents.chars, (size_t)t.stringContents.length), "GO");
    EXPECT_EQ(t.fontId, 3);
    EXPECT_EQ(t.fontSize, 18.0f);
    EXPECT_EQ(t.letterSpacing, 1.5f);
    EXPECT_EQ(t.lineHeight, 22.0f);
    EXPECT_EQ(t.textColor.r, 255.0f);
    EXPECT_EQ(t.textColor.g, 200.0f);
    EXPECT_EQ(t.textColor.b, 100.0f);
    EXPECT_EQ(t.textColor.a, 128.0f);
    // The assertions show text_extra becoming the outline colour channel for channel, and
    // config_word becoming the outline width.
    EXPECT_EQ(t.outlineColor.r, 1.0f);
    EXPECT_EQ(t.outlineColor.a, 4.0f);
    EXPECT_EQ(t.outlineWidth, 7);
    // The command's userData is null as well, because nothing was hung on the config.
    EXPECT_EQ(cmd.userData, nullptr);
}

TEST_F(HudTextLayout, ShadowsOrAGradientHangTheStyledRecordOnTheText) {
    // A record appears when the leading-shadow count is above zero or the gradient kind is
    // nonzero. A shadow after a zero alpha neither counts nor brings a record.
    struct Case {
        const char* what;
        f32 alphas[4];
        u32 gradient_kind;
        bool record;
        u32 shadow_count;
    } cases[] = {
        {"neither", {0, 0, 0, 0}, 0, false, 0},
        {"a later shadow alone asks for nothing", {0, 90, 0, 0}, 0, false, 0},
        {"one shadow", {90, 0, 80, 0}, 0, true, 1},
        {"gradient without shadows", {0, 0, 0, 0}, 1, true, 0},
        {"four shadows and a gradient", {90, 80, 70, 60}, 2, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HudMsgTextStyle s = plain_style();
        // dx = slot index + 1 marks each slot, so the copied order can be checked.
        for (u32 i = 0; i < 4; ++i) s.shadows[i] = hud_text_shadow(c.alphas[i], (f32)(i + 1));
        UIGradient g = {};
        if (c.gradient_kind) {
            g.kind = c.gradient_kind;
            g.value = 0.25f;
            g.stop_count = 2;
            g.stops[1] = UIGradientStop{1.0f, 1, 2, 3, 4};
            g.stop_lengths[3] = 9.0f;  // the last word of the gradient: effect_word
        }
        // The gradient is split across the style: its first sizeof effects bytes go into effects,
        // and the bytes after them, its last word, go into effect_word.
        memcpy(s.effects, &g, sizeof s.effects);
        memcpy(&s.effect_word, (const u8*)&g + sizeof s.effects, sizeof s.effect_word);
        const Lyt_RenderCommand cmd = declare_one("styled", s);
        const UITextStyled* r = (const UITextStyled*)cmd.userData;
        ASSERT_EQ(r != nullptr, c.record);
        if (!r) continue;
        EXPECT_EQ(r->tag, 0x58545455u);
        EXPECT_EQ((uintptr_t)r % 16, 0u) << "frame memory is 16-aligned";
        // Both halves rejoined in the record must match the gradient byte for byte.
        EXPECT_EQ(memcmp(&r->gradient, &g, sizeof g), 0);
        EXPECT_EQ(r->gradient.stop_lengths[3], c.gradient_kind ? 9.0f : 0.0f);
        EXPECT_EQ(r->shadow_count, c.shadow_count);
        for (u32 i = 0; i < c.shadow_count; ++i) {
            EXPECT_EQ(r->shadows[i].a, c.alphas[i]);
            EXPECT_EQ(r->shadows[i].dx, (f32)(i + 1));
        }
        // Unused slots are zero even where the style had a later nonzero alpha, as in the
        // one-shadow case whose third slot holds 80.
        for (u32 i = c.shadow_count; i < UI_TEXT_SHADOWS; ++i) EXPECT_EQ(r->shadows[i].a, 0.0f) << "unused slot " << i;
    }
}
