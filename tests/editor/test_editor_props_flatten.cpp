// Flattening a reflected value into rows: struct headers, layout groups and hidden fields, path
// ids per parent, arrays as tables or element headers, the empty and add lines, the filter and
// the row limit.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "editor/editor_props_test_support.h"
#include "test_support.h"

namespace {

struct FlatInner {
    f32 a;
    u32 b;
};
struct FlatFive {
    u32 a, b, c, d, e;
};
struct FlatPair {
    u32 id;
    f32 weight;
};
struct FlatOuter {
    u32 x;
    FlatInner inner;
    f32 y;
    u32 z;
    FlatInner other;
};
// pairs and fives are counted arrays, a count followed by storage for 4 and 3 elements; many has
// 600 elements, more than the 512-row limit tested below.
struct FlatArrays {
    struct {
        u32 count;
        FlatPair items[4];
    } pairs;
    struct {
        u32 count;
        FlatFive items[3];
    } fives;
    u32 many[600];
};

const FieldDesc k_inner_fields[] = {REFLECT_FIELD(FlatInner, a, FIELD_KIND_F32), REFLECT_FIELD(FlatInner, b, FIELD_KIND_U32)};
REFLECT_TYPE(FlatInner, k_inner_fields);
const FieldDesc k_five_fields[] = {REFLECT_FIELD(FlatFive, a, FIELD_KIND_U32), REFLECT_FIELD(FlatFive, b, FIELD_KIND_U32),
                                   REFLECT_FIELD(FlatFive, c, FIELD_KIND_U32), REFLECT_FIELD(FlatFive, d, FIELD_KIND_U32),
                                   REFLECT_FIELD(FlatFive, e, FIELD_KIND_U32)};
REFLECT_TYPE(FlatFive, k_five_fields);
const FieldDesc k_pair_fields[] = {REFLECT_FIELD(FlatPair, id, FIELD_KIND_U32), REFLECT_FIELD(FlatPair, weight, FIELD_KIND_F32)};
REFLECT_TYPE(FlatPair, k_pair_fields);
const FieldDesc k_outer_fields[] = {
    REFLECT_FIELD(FlatOuter, x, FIELD_KIND_U32), REFLECT_STRUCT(FlatOuter, inner, FlatInner),
    REFLECT_FIELD(FlatOuter, y, FIELD_KIND_F32), REFLECT_FIELD(FlatOuter, z, FIELD_KIND_U32),
    REFLECT_STRUCT(FlatOuter, other, FlatInner),
};
REFLECT_TYPE(FlatOuter, k_outer_fields);
const FieldDesc k_arrays_fields[] = {
    REFLECT_COUNTED_ARRAY(FlatArrays, pairs, FlatPair, FIELD_KIND_STRUCT),
    REFLECT_COUNTED_ARRAY(FlatArrays, fives, FlatFive, FIELD_KIND_STRUCT),
    REFLECT_FIXED_ARRAY(FlatArrays, many, u32, FIELD_KIND_U32),
};
REFLECT_TYPE(FlatArrays, k_arrays_fields);

// The whole record shown as one unnamed struct field at offset 0.
FieldDesc whole(const char* name, const TypeDesc* t) { return reflect_with_type(reflect_field(name, FIELD_KIND_STRUCT, 0, t->size), t); }

// Each row becomes "kind:depth:label" with the kind as its number, e.g. "1:0:inner" for a struct
// header at depth 0; a null label is written as empty.
std::vector<std::string> labels(const EditorRowList* l) {
    std::vector<std::string> out;
    for (u32 i = 0; i < l->count; ++i) {
        const EditorRow& r = l->rows[i];
        out.push_back(std::to_string(r.kind) + ":" + std::to_string(r.depth) + ":" + (r.label ? r.label : ""));
    }
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST_F(PropsFixture, ANestedStructAtAnOffsetShowsItsOwnFields) {
    FlatOuter o = {1, {2.5f, 3}, 4.0f, 5, {6.0f, 7}};
    FieldDesc f = k_outer_fields[1];
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = &o;
    d.owner_type = &FlatOuter_type;
    EditorRowList* l = build(d);
    ASSERT_NE(l, nullptr);
    // The header takes the field's own name at depth 0, and its two fields follow one level
    // deeper.
    EXPECT_EQ(labels(l), (V{"1:0:inner", "0:1:a", "0:1:b"}));
    // Row values point into o itself, at inner's offset plus each field's offset, so a row edit
    // writes the record directly.
    EXPECT_EQ(l->rows[1].value, (void*)&o.inner.a);
    EXPECT_EQ(l->rows[2].value, (void*)&o.inner.b);
    EXPECT_EQ(l->rows[0].struct_value, (void*)&o.inner);
    // An unnamed struct field is flattened without a header at depth 0.
    FieldDesc unnamed = whole("", &FlatInner_type);
    d.field = &unnamed;
    d.value = &o.inner;
    EXPECT_EQ(labels(build(d)), (V{"0:0:a", "0:0:b"}));
}

TEST_F(PropsFixture, GroupsComeAfterUngroupedFieldsAndHiddenFieldsStayHidden) {
    FlatOuter o = {};
    FieldDesc f = whole("", &FlatOuter_type);
    const char* hidden[] = {"y"};
    // Worked example: y is hidden, "missing" names no field, and z and x move under the group in
    // the listed order, so only inner and other precede the group header.
    const char* grouped[] = {"z", "missing", "y", "x"};
    EditorRowGroup groups[] = {{"extra_stuff", grouped, 4}};
    EditorRowLayout layout = {hidden, 1, groups, 1, nullptr, 0};
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = &o;
    d.layout = &layout;
    EXPECT_EQ(labels(build(d)), (V{"1:0:inner", "0:1:a", "0:1:b", "1:0:other", "0:1:a", "0:1:b", "1:0:extra_stuff", "0:1:z", "0:1:x"}));
    // A layout applies only at its own level: nested structs ignore it.
    const char* hide_a[] = {"a"};
    EditorRowLayout layout2 = {hide_a, 1, nullptr, 0, nullptr, 0};
    d.layout = &layout2;
    // This layout hides only a top-level "a", which does not exist, so the nested a rows stay and
    // the count is still 9.
    EXPECT_EQ(build(d)->count, 9u);
}

TEST_F(PropsFixture, OneFieldUnderTwoParentsHasTwoPathIdsAndCollapsesAlone) {
    FlatOuter o = {};
    FieldDesc f = whole("", &FlatOuter_type);
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = &o;
    EditorRowList* l = build(d);
    ASSERT_EQ(labels(l), (V{"0:0:x", "1:0:inner", "0:1:a", "0:1:b", "0:0:y", "0:0:z", "1:0:other", "0:1:a", "0:1:b"}));
    // inner.a and other.a share one FieldDesc but get different path ids because their parents
    // differ.
    EXPECT_NE(l->rows[2].path_id, l->rows[7].path_id);
    // Collapsing "inner" leaves "other" open.
    u32 inner_header = editor_rows_header_id(l->rows[1].key);
    editor_collapse_toggle(&collapsed, inner_header);
    l = build(d);
    EXPECT_EQ(labels(l), (V{"0:0:x", "1:0:inner", "0:0:y", "0:0:z", "1:0:other", "0:1:a", "0:1:b"}));
    EXPECT_EQ(l->rows[1].expanded, 0u);
    EXPECT_EQ(l->rows[4].expanded, 1u);
    EXPECT_STREQ(l->rows[5].label, "a");
}

TEST_F(PropsFixture, ArraysShowTablesElementHeadersEmptyAndAddLines) {
    static FlatArrays a = {};
    a.pairs.count = 0;
    a.fives.count = 2;
    FieldDesc f = whole("", &FlatArrays_type);
    // A copy of the type with only the first two fields leaves out many, whose 600 elements would
    // flood the list.
    FieldDesc only[2] = {k_arrays_fields[0], k_arrays_fields[1]};
    TypeDesc t = FlatArrays_type;
    t.fields = only;
    t.field_count = 2;
    f.type = &t;
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = &a;
    EditorRowList* l = build(d);
    // Empty pairs: header, "empty" line, "+ " line. Fives: element headers (five fields), closed.
    EXPECT_EQ(labels(l), (V{"2:0:pairs", "7:1:", "8:1:pairs", "2:0:fives", "3:1:FlatFive [0]", "3:1:FlatFive [1]", "8:1:fives"}));
    char text[64];
    // The text is built from the row's count and element type, here 0 and FlatPair.
    editor_rows_empty_text(text, sizeof text, l->rows[1].count, l->rows[1].elem_type);
    EXPECT_STREQ(text, "empty FlatPair[]");
    EXPECT_EQ(l->rows[4].expanded, 0u);
    // Array headers start open and element headers start closed.
    EXPECT_EQ(l->rows[0].expanded, 1u);

    // Two-field elements make a table with a column header; a full counted array has no add line.
    a.pairs.count = 4;
    a.pairs.items[2] = {77, 0.5f};
    l = build(d);
    EXPECT_EQ(l->rows[1].kind, (u32)EDITOR_ROW_TABLE_HEADER);
    ASSERT_NE(l->rows[1].table, nullptr);
    EXPECT_EQ(l->rows[1].table->column_count, 2u);
    EXPECT_STREQ(l->rows[1].table->columns[0].label, "id");
    EXPECT_EQ(l->rows[1].table->columns[0].width, 68.0f);
    for (u32 i = 2; i < 6; ++i) EXPECT_EQ(l->rows[i].kind, (u32)EDITOR_ROW_TABLE_ROW);
    EXPECT_EQ(l->rows[6].kind, (u32)EDITOR_ROW_ARRAY_HEADER);

    // Opening an element header shows its fields two levels down.
    editor_collapse_toggle(&collapsed, editor_rows_header_id(l->rows[7].key));
    l = build(d);
    EXPECT_EQ(l->rows[7].expanded, 1u);
    EXPECT_EQ(l->rows[8].depth, 2u);
    EXPECT_STREQ(l->rows[8].label, "a");
}

TEST_F(PropsFixture, AFilterWithoutMatchesShowsNoMatchInCount) {
    static FlatArrays a = {};
    a.pairs.count = 3;
    a.pairs.items[0] = {10, 1.0f};
    a.pairs.items[1] = {11, 2.0f};
    a.pairs.items[2] = {12, 3.0f};
    FieldDesc f = whole("", &FlatArrays_type);
    TypeDesc t = FlatArrays_type;
    // Keeping one field leaves only the pairs array.
    t.field_count = 1;
    f.type = &t;
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = &a;
    EditorRowList* l = build(d);
    // The filter text field is stored per array, keyed by the array header's path id.
    UITextField* filter = editor_rows_filter_get(&widgets, l->rows[0].path_id);
    ASSERT_NE(filter, nullptr);
    // None of the ids 10, 11 and 12 matches "99", so the table gives way to the empty line, which
    // still names the total of 3.
    ui_text_field_set_text(filter, "99", 2);
    l = build(d);
    ASSERT_EQ(labels(l), (V{"2:0:pairs", "7:1:", "8:1:pairs"}));
    char text[64];
    editor_rows_empty_text(text, sizeof text, l->rows[1].count, l->rows[1].elem_type);
    EXPECT_STREQ(text, "no match in 3 FlatPair");
    ui_text_field_set_text(filter, "11", 2);
    l = build(d);
    EXPECT_EQ(l->count, 4u);  // header, column titles, one row, add line
    // The one matching row keeps its original element index 1, the position of id 11.
    EXPECT_EQ(l->rows[2].index, 1u);
    // The slot is found again by its key, and a key of 0 has none.
    EXPECT_EQ(editor_rows_filter_get(&widgets, l->rows[0].path_id), filter);
    EXPECT_EQ(editor_rows_filter_get(&widgets, 0), nullptr);
}

TEST_F(PropsFixture, The513thRowIsDroppedAndLoggedOnce) {
    static FlatArrays a = {};
    FieldDesc f = k_arrays_fields[2];
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = &a;
    LogCapture log;
    EditorRowList* l = build(d);
    ASSERT_NE(l, nullptr);
    // 600 elements need more rows than allowed: the list stops at 512, sets overflow and logs a
    // single line rather than one per dropped row.
    EXPECT_EQ(l->count, 512u);
    EXPECT_EQ(l->overflow, 1u);
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("editor", "editor: row list overflowed at 512 rows"));
}

TEST_F(PropsFixture, NullInputsAndNullStructPointersGiveNoRows) {
    FlatInner* none = nullptr;
    FieldDesc p = reflect_as_pointer(whole("ptr", &FlatInner_type));
    EditorRowsDesc d = {};
    d.field = &p;
    d.value = &none;
    // A pointer field whose pointer is null gives no list, and so does a null value.
    EXPECT_EQ(build(d), nullptr);
    d.value = nullptr;
    EXPECT_EQ(build(d), nullptr);
    // Drawing with no descriptor reports no change.
    EXPECT_EQ(editor_rows_draw(nullptr).changed, 0u);
    FlatInner in = {1, 2};
    FlatInner* some = &in;
    d.value = &some;
    EditorRowList* l = build(d);
    ASSERT_NE(l, nullptr);
    // Row 0 is the "ptr" header and row 1 reads through the pointer into in.
    EXPECT_EQ(l->rows[1].value, (void*)&in.a);
}

TEST_F(PropsFixture, DrawingDeclaresEveryRowWithSpacedLabelsAndCells) {
    FlatOuter o = {1, {2.5f, 3}, 4.0f, 5, {6.0f, 7}};
    FieldDesc f = whole("the_outer", &FlatOuter_type);
    EditorRowsDesc d = {};
    d.theme = &theme;
    d.field = &f;
    d.value = &o;
    d.collapsed = &collapsed;
    d.widgets = &widgets;
    d.input = &in;
    d.anim = &anim;
    d.ui = &ui;
    frame([&] { EXPECT_EQ(editor_rows_draw(&d).changed, 0u); });
    // Underscores in names are drawn as spaces, so "the_outer" shows as "the outer", and numbers
    // show without trailing zeros.
    for (const char* s : {"the outer", "x", "inner", "2.5", "3", "4", "other", "6", "7"}) EXPECT_FALSE(texts(s).empty()) << s;
    FlatOuter copy = {1, {2.5f, 3}, 4.0f, 5, {6.0f, 7}};
    // With no input events, drawing leaves the record byte for byte unchanged.
    EXPECT_EQ(memcmp(&o, &copy, sizeof o), 0);
}

TEST_F(PropsFixture, OverriddenRowsAreThoseOverlappingASpan) {
    FlatOuter o = {};
    FieldDesc f = whole("", &FlatOuter_type);
    // inner sits at offset 4 and b is 4 bytes into it, so the span covers bytes 8 to 11 of o.
    EditorOverrideSpan spans[] = {{(i32)offsetof(FlatOuter, inner) + 4, 4}};  // inner.b
    u32 revert = 0;
    EditorOverrideRanges ov = {(const u8*)&o, (u32)sizeof o, spans, 1, &revert};
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = &o;
    d.overrides = &ov;
    arena_reset(context.temp[0]);
    EditorRowsDraw draw;
    d.theme = &theme;
    d.collapsed = &collapsed;
    EditorRowList* l = editor_rows_build(&draw, &d);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(labels(l), (V{"0:0:x", "1:0:inner", "0:1:a", "0:1:b", "0:0:y", "0:0:z", "1:0:other", "0:1:a", "0:1:b"}));
    const u32 expect[] = {0, 1, 0, 1, 0, 0, 0, 0, 0};  // the struct holding it and the field itself
    // A row is overridden when its bytes overlap a span: inner's header covers bytes 4 to 11 and b
    // covers 8 to 11, while a at 4 to 7 does not overlap.
    for (u32 i = 0; i < l->count; ++i) EXPECT_EQ(editor_rows_overridden(&draw, &l->rows[i]), expect[i]) << i;
    // A value outside the inspected record is never overridden.
    EditorOverrideRanges elsewhere = {(const u8*)&o + sizeof o, 64, spans, 1, nullptr};
    draw.ctx.overrides = &elsewhere;
    EXPECT_EQ(editor_rows_overridden(&draw, &l->rows[3]), 0u);
}

TEST_F(PropsFixture, StructTablesDrawCapitalisedColumnTitlesAndOneCellPerField) {
    static FlatArrays a = {};
    a.pairs.count = 2;
    a.pairs.items[0] = {41, 0.5f};
    a.pairs.items[1] = {42, 1.5f};
    FieldDesc f = k_arrays_fields[0];
    EditorRowsDesc d = {};
    d.theme = &theme;
    d.field = &f;
    d.value = &a;
    d.collapsed = &collapsed;
    d.widgets = &widgets;
    d.anim = &anim;
    for (int i = 0; i < 2; ++i) frame([&] { editor_rows_draw(&d); });
    // Column titles are the field names in upper case, and the array header shows its element
    // count of 2 beside the name.
    for (const char* s : {"pairs", "2", "ID", "WEIGHT", "41", "42", "0.5", "1.5", "+ pairs"}) EXPECT_FALSE(texts(s).empty()) << s;
}

namespace {
struct FlatShaped {
    u32 shape;
    union {
        FlatInner inner;
        f32 radius;
    } u;
};
// The last value of each variant is the shape that selects it: shape 0 picks inner and shape 1
// picks radius.
const UnionVariant k_flat_variants[] = {{"inner", FIELD_KIND_STRUCT, 8, &FlatInner_type, 0}, {"radius", FIELD_KIND_F32, 4, nullptr, 1}};
const UnionDesc k_flat_union = {2, k_flat_variants, 8};
const FieldDesc k_flat_shaped_fields[] = {
    REFLECT_FIELD(FlatShaped, shape, FIELD_KIND_U32),
    reflect_union(reflect_field("u", FIELD_KIND_UNION, offsetof(FlatShaped, u), 8), &k_flat_union, 0),
};
REFLECT_TYPE(FlatShaped, k_flat_shaped_fields);
}  // namespace

TEST_F(PropsFixture, AUnionFieldFlattensItsLiveVariant) {
    FlatShaped s = {};
    FieldDesc f = whole("", &FlatShaped_type);
    EditorRowsDesc d = {};
    d.field = &f;
    d.value = &s;
    s.shape = 1;
    EditorRowList* l = build(d);
    // The live variant is flattened without a label, and for radius its value points into the
    // union's storage.
    ASSERT_EQ(labels(l), (V{"0:0:shape", "0:0:"}));
    EXPECT_EQ(l->rows[1].field->kind, (u32)FIELD_KIND_F32);
    EXPECT_EQ(l->rows[1].value, (void*)&s.u.radius);
    s.shape = 0;
    l = build(d);
    // With inner live, the variant gets an unlabelled struct header at depth 0 and its fields one
    // level deeper.
    EXPECT_EQ(labels(l), (V{"0:0:shape", "1:0:", "0:1:a", "0:1:b"}));
    s.shape = 9;  // no variant: no rows
    EXPECT_EQ(labels(build(d)), (V{"0:0:shape"}));
}
