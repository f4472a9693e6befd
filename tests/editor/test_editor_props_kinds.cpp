// Field kinds: value classes, enum names, toggles in tables and rows, the three string forms and
// their commits (terminator kept, heap memory given back), and the element filter.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "editor/editor_props_test_support.h"
#include "lib/blob_asset.h"

namespace {

// Tests how the property rows treat each field kind, using a reflected record that holds a flag,
// an enum and one field of each string form. The enum table gives two values a two-word name
// prefix and two none, so that name trimming is checked both ways. Value classes, enum text, the
// three string commits and filter matching are called directly. The toggle and cell tests draw
// through the PropsFixture frame and then find elements by hashed id or by their text.
enum KindCompare : i32 { KX_COMPARE_LESS = 1, KX_COMPARE_GREATER = 4, PLAIN = 7, ONE_UNDER = 9 };
const EnumValue k_compare_values[] = {{"GPU_COMPARE_LESS", KX_COMPARE_LESS}, {"GPU_COMPARE_GREATER", KX_COMPARE_GREATER},
                                      REFLECT_ENUM_VALUE(PLAIN), REFLECT_ENUM_VALUE(ONE_UNDER)};
REFLECT_ENUM_DESC(KindCompare, k_compare_values);

// text has the chars, length and reserved layout that editor_rows_runtime_string_commit writes
// into and the heap test reads back.
struct KindRecord {
    u32 flag;
    i32 mode;
    String64Bytes name;
    char plain[16];
    const char* cname;
    struct {
        char* chars;
        u32 length;
        u32 reserved;
    } text;
};

// The tests index this array directly: 0 flag, 1 mode, 2 name, 3 plain, 4 cname, 5 text. plain is
// a fixed string described with 16 elements, matching its char[16], rather than a String64Bytes.
const FieldDesc k_record_fields[] = {
    REFLECT_FIELD(KindRecord, flag, FIELD_KIND_B32),
    REFLECT_ENUM(KindRecord, mode, KindCompare),
    REFLECT_FIXED_STRING(KindRecord, name, String64Bytes),
    reflect_elements(REFLECT_FIELD(KindRecord, plain, FIELD_KIND_FIXED_STRING), nullptr, FIELD_KIND_UNKNOWN, 16, 0),
    REFLECT_CSTRING(KindRecord, cname),
    REFLECT_FIELD(KindRecord, text, FIELD_KIND_STRING),
};
REFLECT_TYPE(KindRecord, k_record_fields);

// Formats an enum value of the given byte size through KindCompare's descriptor into a 64-byte
// buffer. The tests use the sizes 1, 3 and 4 to probe which widths are read.
std::string enum_text(const void* v, u32 size) {
    char buf[64];
    editor_rows_enum_text(buf, sizeof buf, &KindCompare_enum, v, size);
    return buf;
}

}  // namespace

// Each kind maps to a value class number. Attaching the hand-built ColorF32 type with
// reflect_with_type moves a VEC4 from class 9 to the colour class.
TEST(EditorKinds, ValueClassesByKind) {
    struct Case {
        u32 kind;
        u32 cls;
    } cases[] = {{FIELD_KIND_U8, 2},     {FIELD_KIND_F64, 2},    {FIELD_KIND_B32, 3},       {FIELD_KIND_VEC2, 9},
                 {FIELD_KIND_VEC4, 9},   {FIELD_KIND_MAT4, 6},   {FIELD_KIND_STRING, 1},    {FIELD_KIND_FIXED_STRING, 1},
                 {FIELD_KIND_ENUM, 4},   {FIELD_KIND_ASSET_REF, 7}, {FIELD_KIND_ENTITY_REF, 10}, {FIELD_KIND_HANDLE, 11},
                 {FIELD_KIND_STRUCT, 0}, {FIELD_KIND_UNKNOWN, 0}};
    for (const Case& c : cases) {
        FieldDesc f = reflect_field("f", c.kind, 0, 4);
        EXPECT_EQ(editor_rows_value_class(&f, nullptr), c.cls) << c.kind;
    }
    TypeDesc color = {"ColorF32", 16, 4, 0, 1, nullptr, reflect_name_hash("ColorF32"), nullptr};
    FieldDesc v4 = reflect_with_type(reflect_field("c", FIELD_KIND_VEC4, 0, 16), &color);
    EXPECT_EQ(editor_rows_value_class(&v4, nullptr), (u32)EDITOR_CLASS_COLOR);
}

// Values not in the table print as the number followed by "(?)". A 1-byte value is read too, but a
// size of 3, which matches no integer width, gives "<bad enum>".
TEST(EditorKinds, EnumNamesLoseTheirTwoPrefixWords) {
    i32 v = KX_COMPARE_GREATER;
    EXPECT_EQ(enum_text(&v, 4), "GREATER");
    v = PLAIN;
    EXPECT_EQ(enum_text(&v, 4), "PLAIN");
    v = ONE_UNDER;
    EXPECT_EQ(enum_text(&v, 4), "ONE_UNDER");
    v = -3;
    EXPECT_EQ(enum_text(&v, 4), "-3 (?)");
    i8 small = KX_COMPARE_LESS;
    EXPECT_EQ(enum_text(&small, 1), "LESS");
    u8 three[3] = {1, 0, 0};
    EXPECT_EQ(enum_text(three, 3), "<bad enum>");
}

// The same b32 flag is drawn twice inside a parent cell: at row index 5 in row form, and at 6 in
// compact table form. The toggle's track id is hashed from "toggle" under the row's "erow" hash so
// that each box can be measured.
TEST_F(PropsFixture, TogglesAre26By15InTablesAnd30By17InRows) {
    KindRecord r = {};
    r.flag = 1;
    Lyt_ElementId row_track = {}, table_track = {};
    frame([&] {
        for (u32 compact = 0; compact < 2; ++compact) {
            UIWidgetDesc d = {};
            d.id = ui_idi("cell", compact);
            Lyt__OpenElement();
            ui_widget_submit(&d);
            EditorRowCtx c = ctx();
            editor_rows_draw_value(&c, &k_record_fields[0], &r.flag, 5 + compact, compact, nullptr);
            u32 base = Lyt__HashString(lit("erow"), 5 + compact, 0).id;
            (compact ? table_track : row_track) = Lyt__HashString(lit("toggle"), 0, base);
            Lyt__CloseElement();
        }
    });
    Lyt_BoundingBox a = box_of(row_track), b = box_of(table_track);
    EXPECT_EQ(a.width, 30.0f);
    EXPECT_EQ(a.height, 17.0f);
    EXPECT_EQ(b.width, 26.0f);
    EXPECT_EQ(b.height, 15.0f);
    // A press on the track flips the value as one committed edit.
    move(a.x + 5, a.y + 5);
    press();
    // result is cleared so that committed reflects only this frame's press.
    result = {};
    frame([&] {
        UIWidgetDesc d = {};
        d.id = ui_idi("cell", 0);
        Lyt__OpenElement();
        ui_widget_submit(&d);
        EditorRowCtx c = ctx();
        editor_rows_draw_value(&c, &k_record_fields[0], &r.flag, 5, 0, nullptr);
        Lyt__CloseElement();
    });
    // The flag was 1, so the flip stores 0.
    EXPECT_EQ(r.flag, 0u);
    EXPECT_EQ(result.committed, 1u);
}

// A mode of 99 is not in the table and shows as "99 (?)". A copy of the enum field with size 3
// shows "<bad enum>", and the null cname shows "(null)".
TEST_F(PropsFixture, CellsShowBadEnumsUnknownValuesAndNullStrings) {
    KindRecord r = {};
    r.mode = 99;
    FieldDesc bad = k_record_fields[1];
    bad.size = 3;
    u8 three[4] = {};
    struct Cell {
        const FieldDesc* f;
        void* v;
        const char* text;
    } cells[] = {{&k_record_fields[1], &r.mode, "99 (?)"}, {&bad, three, "<bad enum>"}, {&k_record_fields[4], &r.cname, "(null)"}};
    for (const Cell& cell : cells) {
        // Two frames: the pill places its label from its last box.
        for (int k = 0; k < 2; ++k) frame([&] {
            EditorRowCtx c = ctx();
            UIWidgetDesc d = {};
            d.id = ui_id("cell");
            d.sizing.width = Lyt_SizingAxis{0, 0, LYT_SIZING_GROW};
            Lyt__OpenElement();
            ui_widget_submit(&d);
            editor_rows_draw_value(&c, cell.f, cell.v, 1, 0, nullptr);
            Lyt__CloseElement();
        });
        EXPECT_FALSE(texts(cell.text).empty()) << cell.text;
    }
}

// String64Bytes holds at most 63 characters plus the NUL, so 70 typed bytes store 63 characters
// with the terminator at index 63.
TEST(EditorKinds, FixedStringsKeepTheirTerminator) {
    KindRecord r = {};
    std::string seventy(70, 'q');
    editor_rows_fixed_string_commit(&k_record_fields[2], &r.name, seventy.c_str(), 70);
    EXPECT_EQ(r.name.len, 63u);
    EXPECT_EQ(r.name.value[63], 0);
    EXPECT_EQ(std::string(r.name.value), std::string(63, 'q'));
    // A character is never split: 62 ASCII bytes then a 2-byte one leave 62.
    std::string utf = std::string(62, 'a') + "\xC3\xA9";
    editor_rows_fixed_string_commit(&k_record_fields[2], &r.name, utf.c_str(), (u32)utf.size());
    EXPECT_EQ(r.name.len, 62u);
    EXPECT_EQ(r.name.value[62], 0);
    // The plain form: 16 typed into 16 bytes keeps 15 and the NUL.
    editor_rows_fixed_string_commit(&k_record_fields[3], r.plain, "0123456789abcdef", 16);
    EXPECT_STREQ(r.plain, "0123456789abcde");
    String s = editor_rows_fixed_string_text(&k_record_fields[3], r.plain);
    EXPECT_EQ(s.len, 15u);
    // An empty commit sets the length to 0 and writes the NUL at index 0.
    editor_rows_fixed_string_commit(&k_record_fields[2], &r.name, "", 0);
    EXPECT_EQ(r.name.len, 0u);
    EXPECT_EQ(r.name.value[0], 0);
}

// The commit returns 1 when it succeeds and takes its characters from the editor's string heap,
// which is what editor_rows_string_heap_owns checks.
TEST(EditorKinds, RuntimeStringCommitsUseTheStringHeap) {
    KindRecord r = {};
    ASSERT_EQ(editor_rows_runtime_string_commit(&r.text, "hello", 5), 1u);
    ASSERT_NE(r.text.chars, nullptr);
    EXPECT_EQ(r.text.length, 5u);
    EXPECT_STREQ(r.text.chars, "hello");
    EXPECT_EQ(editor_rows_string_heap_owns(r.text.chars), 1u);
    // Committing an empty text stores pointer 0 and length 0 (and gives the old text back).
    ASSERT_EQ(editor_rows_runtime_string_commit(&r.text, "", 0), 1u);
    EXPECT_EQ(r.text.chars, nullptr);
    EXPECT_EQ(r.text.length, 0u);
    // Many edits stay within the heap: each commit gives the previous characters back.
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(editor_rows_runtime_string_commit(&r.text, std::string(400, 'x').c_str(), 400), 1u);
    // Characters the heap did not give are left alone.
    char mine[] = "mine";
    // mine is a stack array; it still reads "mine" after the commit, so nothing was written into
    // it.
    r.text.chars = mine;
    r.text.length = 4;
    ASSERT_EQ(editor_rows_runtime_string_commit(&r.text, "new", 3), 1u);
    EXPECT_STREQ(mine, "mine");
    // The final empty commit hands the heap's "new" back before the test ends.
    editor_rows_runtime_string_commit(&r.text, "", 0);
}

// Blob strings are not written in place. The commit fills res.blob_op with the set-string kind,
// the target pointer and the text with its length, and marks the result changed.
TEST(EditorKinds, BlobStringCommitPostsASetStringOperation) {
    alignas(8) StringBlob sb = {};
    EditorRowsResult res = {};
    ASSERT_EQ(editor_rows_blob_string_commit(&res, &sb, "wheel", 5), 1u);
    EXPECT_EQ(res.blob_op.kind, (u32)EDITOR_BLOB_OP_SET_STRING);
    EXPECT_EQ(res.blob_op.target, (void*)&sb);
    EXPECT_EQ(res.blob_op.text_len, 5u);
    EXPECT_STREQ(res.blob_op.text, "wheel");
    EXPECT_EQ(res.changed, 1u);
}

// A filter splits on spaces and tabs, and every word must appear, case-insensitively and as a
// substring, in the text of one field. "front\trear" fails because its words lie in two fields.
// "GPU" fails because enums match by their trimmed name, GREATER.
TEST(EditorKinds, FilterWordsMustMeetInOneField) {
    struct Named {
        String64Bytes first;
        String64Bytes second;
        i32 mode;
    };
    const FieldDesc fields[] = {REFLECT_FIXED_STRING(Named, first, String64Bytes), REFLECT_FIXED_STRING(Named, second, String64Bytes),
                                REFLECT_ENUM(Named, mode, KindCompare)};
    TypeDesc t = {"Named", sizeof(Named), 4, 3, 1, fields, 0, nullptr};
    Named n = {};
    // Lengths are passed explicitly; 16 is the length of "Front Left Wheel".
    editor_rows_fixed_string_commit(&fields[0], &n.first, "Front Left Wheel", 16);
    editor_rows_fixed_string_commit(&fields[1], &n.second, "rear", 4);
    n.mode = KX_COMPARE_GREATER;
    struct Case {
        const char* filter;
        u32 match;
    } cases[] = {{"", 1},           {"  \t", 1},         {"wheel", 1},     {"LEFT front", 1}, {"front\trear", 0},
                 {"greater", 1},    {"GPU", 0},          {"wheel tyre", 0}, {"rea", 1}};
    for (const Case& c : cases) EXPECT_EQ(editor_rows_element_matches(&t, nullptr, &n, String{c.filter, (u32)strlen(c.filter)}), c.match) << c.filter;
}
