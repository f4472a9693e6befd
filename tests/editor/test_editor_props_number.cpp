// Numeric field: text of every format, typed text refused out of range, clamping, drag scaling,
// and a range that bounds edits without rewriting a value that is only shown.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "editor/editor_props_test_support.h"
#include "engine/editor/editor_props.h"
#include "lib/string_builder.h"

namespace {

// Tests the numeric field: formatting of every integer and float width, trimming of trailing
// zeros, and 64-bit parsing that refuses text the target type cannot hold. It also covers clamped
// stores and the drag rules for ranged and unranged values. The pure functions are checked
// directly. The last two tests draw through EditorFixture with an undo history, so they show that
// only edits, never drawing, record steps and clamp values. fmt wraps editor_number_format, which
// returns the byte count it wrote into the 48-byte buffer, using 3 decimals unless told otherwise.
std::string fmt(const void* v, u32 format, u32 decimals = 3) {
    char buf[48];
    u32 n = editor_number_format(buf, sizeof buf, v, format, decimals);
    return std::string(buf, n);
}

}  // namespace

// With 3 decimals, -0.0001 rounds to a negative zero and prints as "0". The u64, i64 and i8
// extremes check that the full widths are printed.
TEST(EditorNumber, FormatsEveryWidth) {
    f32 f15 = 1.5f, f2 = 2.0f, ftiny = -0.0001f, f100 = 100.0f;
    f64 d = 0.125;
    i32 i = -5;
    i8 i8v = -128;
    u32 u = 4000000000u;
    u64 u64v = 18446744073709551615ull;
    i64 i64v = INT64_MIN;
    u8 u8v = 255;
    struct Case {
        const void* v;
        u32 format;
        const char* text;
    } cases[] = {
        {&f15, EDITOR_NUM_F32, "1.5"},  {&f2, EDITOR_NUM_F32, "2"},
        {&ftiny, EDITOR_NUM_F32, "0"},  {&f100, EDITOR_NUM_F32, "100"},
        {&d, EDITOR_NUM_F64, "0.125"},  {&i, EDITOR_NUM_I32, "-5"},
        {&i8v, EDITOR_NUM_I8, "-128"},  {&u, EDITOR_NUM_U32, "4000000000"},
        {&u64v, EDITOR_NUM_U64, "18446744073709551615"},
        {&i64v, EDITOR_NUM_I64, "-9223372036854775808"},
        {&u8v, EDITOR_NUM_U8, "255"},
    };
    for (const Case& c : cases) EXPECT_EQ(fmt(c.v, c.format), c.text) << c.text;
}

// Zeros are dropped only after a decimal point, so "100" keeps them, and a bare point left at the
// end goes as well. A negative zero loses its sign.
TEST(EditorNumber, TrimKeepsIntegersAndNormalisesNegativeZero) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"100", "100"}, {"1.500", "1.5"}, {"2.000", "2"}, {"-0.000", "0"}, {"-0", "0"}, {"10.0", "10"}};
    for (const Case& c : cases) {
        char buf[32];
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        sb_append_cstr(&sb, c.in);
        editor_number_trim(&sb);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

// Typed text is parsed in 64 bits: what does not fit the field's type is refused and the value
// stays (300 into a U8 once stored 44).
TEST(EditorNumber, ParseRefusesWhatTheTypeCannotHold) {
    struct Case {
        u32 format;
        const char* text;
        u32 ok;
        u64 bits;  // the stored value's bytes, zero-extended
    } cases[] = {
        {EDITOR_NUM_U8, "300", 0, 7},
        {EDITOR_NUM_U8, "255", 1, 255},
        {EDITOR_NUM_I8, "-129", 0, 7},
        {EDITOR_NUM_I8, "-128", 1, 0x80},
        {EDITOR_NUM_U16, "65536", 0, 7},
        {EDITOR_NUM_I32, "2147483648", 0, 7},
        {EDITOR_NUM_I32, "-2147483648", 1, 0x80000000u},
        {EDITOR_NUM_U32, "4294967296", 0, 7},
        {EDITOR_NUM_U32, "4000000000", 1, 4000000000u},
        {EDITOR_NUM_U64, "18446744073709551615", 1, UINT64_MAX},
        {EDITOR_NUM_U64, "18446744073709551616", 0, 7},
        {EDITOR_NUM_I64, "-9223372036854775808", 1, 0x8000000000000000ull},
        {EDITOR_NUM_I64, "9223372036854775808", 0, 7},
        {EDITOR_NUM_U32, "-1", 0, 7},
        {EDITOR_NUM_I32, "", 0, 7},
        {EDITOR_NUM_I32, "+", 0, 7},
        {EDITOR_NUM_I32, "12x", 0, 7},
        {EDITOR_NUM_I32, "+42", 1, 42},
    };
    for (const Case& c : cases) {
        // v starts at 7 in every case, so a refused parse must leave it at 7. An accepted parse
        // changes only the type's width, so -128 into I8 leaves 0x80.
        u64 v = 7;
        EXPECT_EQ(editor_number_parse(&v, c.format, c.text, (u32)strlen(c.text)), c.ok) << c.text;
        EXPECT_EQ(v, c.bits) << c.text;
    }
}

// The F64 parse keeps all 13 digits. 1e39 is beyond the f32 maximum of about 3.4e38 and is
// refused, leaving 1.0. A lone "-." is refused too.
TEST(EditorNumber, ParsesDoublesAtFullPrecisionAndRefusesFloatOverflow) {
    f64 d = 0;
    const char* text = "0.1234567890123";
    ASSERT_EQ(editor_number_parse(&d, EDITOR_NUM_F64, text, (u32)strlen(text)), 1u);
    EXPECT_DOUBLE_EQ(d, 0.1234567890123);  // a 32-bit float would keep about 7 digits
    f32 f = 1.0f;
    EXPECT_EQ(editor_number_parse(&f, EDITOR_NUM_F32, "1e39", 4), 0u);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(editor_number_parse(&f, EDITOR_NUM_F32, "-.", 2), 0u);
    EXPECT_EQ(editor_number_parse(&f, EDITOR_NUM_F32, "-2.5", 4), 1u);
    EXPECT_EQ(f, -2.5f);
}

// The double range is applied and the result is stored in the field's own width. For example, 5
// becomes 1 for an f32, and a range of 4 to 4 forces 4. A u8 of 3 inside 0 to 1000 is left as it
// is.
TEST(EditorNumber, SetClampedStoresInTheValuesWidth) {
    f32 f = 5.0f;
    editor_number_set_clamped(&f, EDITOR_NUM_F32, 0.0, 1.0);
    EXPECT_EQ(f, 1.0f);
    i16 s = -700;
    editor_number_set_clamped(&s, EDITOR_NUM_I16, -10.5, 10.5);
    EXPECT_EQ(s, -10);  // truncated towards zero
    u8 b = 3;
    editor_number_set_clamped(&b, EDITOR_NUM_U8, 0.0, 1000.0);
    EXPECT_EQ(b, 3);
    u32 u = 9;
    editor_number_set_clamped(&u, EDITOR_NUM_U32, 4.0, 4.0);
    EXPECT_EQ(u, 4u);
    u64 big = UINT64_MAX;
    editor_number_set_clamped(&big, EDITOR_NUM_U64, 0.0, 1e30);
    EXPECT_EQ(big, UINT64_MAX);  // saturates instead of an undefined conversion
}

// With a range of 0 to 1, 180 pixels cross the whole range. Nine 10-pixel steps add 90/180 = 0.5,
// taking 0.25 to 0.75, and a further 90 would reach 1.25 but stops at 1.
TEST(EditorNumber, RangedDragCrossesTheRangeIn180PixelsAndStopsAtItsEnd) {
    EditorWidgetState w = {};
    f32 v = 0.25f;
    // A 1 in the sixth member turns on the 0.0 to 1.0 range given by the last two; the unranged
    // fields pass 0 there.
    EditorNumberField f = {0, &v, EDITOR_NUM_F32, 3, nullptr, 1, 0.0, 1.0};
    editor_number_drag_start(&w, &f);
    for (int i = 0; i < 9; ++i) editor_number_drag(&w, &f, 10.0f);
    EXPECT_NEAR(v, 0.75f, 1e-5f);
    editor_number_drag(&w, &f, 90.0f);
    EXPECT_EQ(v, 1.0f);
}

// An unranged integer moves by one per 200 pixels. drag_total keeps the pixels moved, so after 19
// steps it is 190, and the value changes at 200 and again at 400.
TEST(EditorNumber, UnrangedIntegerDragMovesOnePer200PixelsCarryingTheRest) {
    EditorWidgetState w = {};
    i32 v = 0;
    EditorNumberField f = {0, &v, EDITOR_NUM_I32, 0, nullptr, 0, 0, 0};
    editor_number_drag_start(&w, &f);
    for (int i = 0; i < 19; ++i) editor_number_drag(&w, &f, 10.0f);
    EXPECT_EQ(v, 0);  // 190 px: 0.95 carried
    editor_number_drag(&w, &f, 10.0f);
    EXPECT_EQ(v, 1);
    for (int i = 0; i < 20; ++i) editor_number_drag(&w, &f, 10.0f);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(w.drag_sign, 1);
    EXPECT_EQ(w.drag_total, 400.0f);
    // The 2000-pixel call adds only 500 to drag_total, taking it from 400 to 900, so a single call
    // counts at most 500 pixels.
    editor_number_drag(&w, &f, 2000.0f);
    EXPECT_EQ(w.drag_total, 900.0f);
}

// A float step is start value × pixels × 0.005. From 0 the scale is 0.1, so a -100-pixel drag
// moves 0.1 × -100 × 0.005 = -0.05 and sets drag_sign to -1.
TEST(EditorNumber, UnrangedFloatDragScalesByTheStartValue) {
    EditorWidgetState w = {};
    f32 v = 10.0f;
    EditorNumberField f = {0, &v, EDITOR_NUM_F32, 3, nullptr, 0, 0, 0};
    editor_number_drag_start(&w, &f);
    editor_number_drag(&w, &f, 20.0f);
    EXPECT_NEAR(v, 11.0f, 1e-4f);  // 10 x 20 x 0.005
    f32 z = 0.0f;
    EditorNumberField g = {0, &z, EDITOR_NUM_F32, 3, nullptr, 0, 0, 0};
    editor_number_drag_start(&w, &g);
    editor_number_drag(&w, &g, -100.0f);
    EXPECT_NEAR(z, -0.05f, 1e-6f);  // the minimum scale 0.1
    EXPECT_EQ(w.drag_sign, -1);
}

namespace {
struct Ranged {
    f32 amount;
};
const TypeDesc k_ranged_type = {"EditorTestRanged", sizeof(Ranged), alignof(Ranged), 0, 1, nullptr, 0, nullptr};
const FieldDesc k_amount = reflect_field("amount", FIELD_KIND_F32, 0, 4);
}  // namespace

// Drawing an out-of-range value shows it as it is and records nothing; only an edit clamps.
TEST_F(EditorFixture, ShowingAnOutOfRangeValueNeverRewritesIt) {
    Ranged r = {5.0f};
    UndoHistoryDesc hd = {};
    UndoHistory* h = undo_create(&hd);
    ASSERT_NE(h, nullptr);
    // The binding covers r as a whole, so any recorded edit would raise h->count.
    EditorUndoBinding b = {h, 0, nullptr, 0, 0, &r, sizeof r, &k_ranged_type, 0};
    // The options give amount a range of 0 to 1, which the stored 5 lies outside.
    EditorRowFieldOpts opts = {"amount", 0.0, 1.0};
    for (int i = 0; i < 3; ++i)
        frame([&] {
            EditorRowCtx c = ctx();
            c.undo = &b;
            editor_rows_draw_value(&c, &k_amount, &r.amount, 77, 0, &opts);
        });
    EXPECT_EQ(r.amount, 5.0f);
    EXPECT_EQ(h->count, 0u);
    EXPECT_EQ(result.changed, 0u);
    EXPECT_FALSE(texts("5").empty());
    // A ranged field over the same float lets the test call out_of_range directly. A zero-pixel
    // drag still counts as an edit and stores the clamped 1.
    EditorNumberField f = {0, &r.amount, EDITOR_NUM_F32, 3, nullptr, 1, 0.0, 1.0};
    EXPECT_EQ(editor_number_out_of_range(&f), 1u);
    editor_number_drag(&widgets, &f, 0.0f);  // an edit pulls it in
    EXPECT_EQ(r.amount, 1.0f);
    undo_destroy(h);
}

namespace {
// Owns a fresh undo history for each test. draw attaches the binding only after a test has filled
// it in, and places the number field in a fixed 120-pixel cell under the id string "typed".
struct TypedFixture : EditorFixture {
    EditorUndoBinding binding = {};
    UndoHistory* history = nullptr;
    void SetUp() override {
        EditorFixture::SetUp();
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
    }
    void TearDown() override {
        undo_destroy(history);
        EditorFixture::TearDown();
    }
    void draw(EditorNumberField f) {
        frame([&] {
            EditorRowCtx c = ctx();
            c.undo = binding.history ? &binding : nullptr;
            c.id_str = lit("typed");
            UIWidgetDesc d = {};
            d.id = ui_id("cell");
            d.sizing.width = Lyt_SizingAxis{120, 120, LYT_SIZING_FIXED};
            Lyt__OpenElement();
            ui_widget_submit(&d);
            editor_rows_number(&c, &f);
            Lyt__CloseElement();
        });
    }
    // Clicks the cell showing `shown`, types `text` and presses Enter.
    void type(EditorNumberField f, const char* shown, const char* text) {
        draw(f);
        ASSERT_FALSE(texts(shown).empty()) << shown;
        Lyt_BoundingBox b = texts(shown)[0]->boundingBox;
        move(b.x + b.width / 2, b.y + b.height / 2);
        // Each input step is followed by a draw, so the field sees the hover before the press and
        // the release before any typing.
        draw(f);
        press();
        draw(f);
        release();
        draw(f);
        // The click must have focused a text editor, or the typed characters would reach nothing.
        ASSERT_NE(widgets.text.focus_id, 0u);
        u32 n = (u32)strlen(text);
        // Characters go into the frame's input queue one byte each, so these tests only type
        // ASCII.
        for (u32 i = 0; i < n; ++i) in.chars[i] = (u32)text[i];
        in.char_count = n;
        draw(f);
        tap(53);  // Enter
        draw(f);
        // Enter ends editing and clears focus, which is when the typed text is committed or
        // refused.
        EXPECT_EQ(widgets.text.focus_id, 0u);
    }
};
// A u8 and an f32 in one bound struct, with the padding written out so that amount sits at offset
// 4.
struct Bytes {
    u8 small;
    u8 pad[3];
    f32 amount;
};
const TypeDesc k_bytes_type = {"EditorTestBytes", sizeof(Bytes), 4, 0, 1, nullptr, 0, nullptr};
}  // namespace

// Refused text records no undo step, and the accepted 200 records one. Typing 5 into the 0 to 1
// amount stores 1 and records a second step, which undo takes back to 0.5.
TEST_F(TypedFixture, TypedTextOutsideTheTypeIsRefusedAndRangesClampEdits) {
    Bytes v = {7, {}, 0.5f};
    binding = {history, 0, nullptr, 0, 0, &v, sizeof v, &k_bytes_type};
    EditorNumberField small = {0, &v.small, EDITOR_NUM_U8, 0, nullptr, 0, 0, 0};
    type(small, "7", "300");
    EXPECT_EQ(v.small, 7);  // once stored 44
    EXPECT_EQ(history->count, 0u);
    type(small, "7", "200");
    EXPECT_EQ(v.small, 200);
    EXPECT_EQ(history->count, 1u);
    EditorNumberField amount = {1, &v.amount, EDITOR_NUM_F32, 3, nullptr, 1, 0.0, 1.0};
    type(amount, "0.5", "5");
    EXPECT_EQ(v.amount, 1.0f);
    EXPECT_EQ(history->count, 2u);
    undo_undo(history);
    EXPECT_EQ(v.amount, 0.5f);
}
