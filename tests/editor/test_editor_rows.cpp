// Row context: the undo bracketing of value edits (with and without a history, a drag back to the
// start, a real change and its label) and the sub-part ids of a value cell.
#include <gtest/gtest.h>
#include <string.h>

#include "editor/editor_test_support.h"
#include "lib/reflect.h"

namespace {

struct Value {
    u32 a;
    f32 b;
};

// The binding below describes the whole Value by this type and its size.
const TypeDesc k_value_type = {"EditorTestValue", sizeof(Value), alignof(Value), 0, 1, nullptr, 0, nullptr};
// Field b at its real offset, four bytes wide. The row contexts edit this field.
const FieldDesc k_field_b = {"b", 0, offsetof(Value, b), 4};

struct RowsFixture : EditorFixture {
    UndoHistory* history = nullptr;
    Value value = {7, 1.5f};
    EditorUndoBinding binding = {};

    void SetUp() override {
        EditorFixture::SetUp();
        UndoHistoryDesc d = {};
        history = undo_create(&d);
        ASSERT_NE(history, nullptr);
        // The binding points the history at the whole value, so an edit of b is recorded against
        // that memory.
        binding.history = history;
        binding.base = &value;
        binding.size = sizeof value;
        binding.type = &k_value_type;
    }
    void TearDown() override {
        undo_destroy(history);
        EditorFixture::TearDown();
    }
};

}  // namespace

TEST_F(RowsFixture, WithoutABindingOrHistoryValuesChangeWithoutUndo) {
    EditorUndoBinding no_history = binding;
    no_history.history = nullptr;
    EditorUndoBinding* cases[] = {nullptr, &no_history};
    // A null binding and a binding without a history both skip undo: b still changes, but no flag
    // is set and no edit is opened.
    for (EditorUndoBinding* b : cases) {
        EditorRowCtx c = ctx();
        c.undo = b;
        c.field = &k_field_b;
        result = {};
        editor_rows_begin_edit(&c);
        value.b += 1.0f;
        editor_rows_end_edit(&c);
        EXPECT_EQ(result.changed, 0u);
        EXPECT_EQ(result.committed, 0u);
        EXPECT_EQ(history->count, 0u);
        EXPECT_EQ(history->edit_open, 0u);
    }
    // Both cases added 1.0 to the starting 1.5.
    EXPECT_EQ(value.b, 3.5f);
}

TEST_F(RowsFixture, ADragBackToTheStartLeavesNoEntryAndTheFlagsAsTheyWere) {
    struct Case {
        u32 changed, committed;
    } cases[] = {{0, 0}, {1, 0}, {1, 1}};
    for (const Case& k : cases) {
        EditorRowCtx c = ctx();
        c.undo = &binding;
        c.field = &k_field_b;
        result = {};
        result.changed = k.changed;
        result.committed = k.committed;
        editor_rows_begin_edit(&c);
        EXPECT_EQ(history->edit_open, 1u);
        value.b = 9.0f;
        // The value is back at its start before the end, so there is no difference to record.
        value.b = 1.5f;
        editor_rows_end_edit(&c);
        EXPECT_EQ(history->count, 0u);
        EXPECT_EQ(history->edit_open, 0u);
        EXPECT_EQ(result.changed, k.changed);
        EXPECT_EQ(result.committed, k.committed);
    }
}

TEST_F(RowsFixture, AChangeIsOneLabelledEntryAndSetsBothFlags) {
    EditorRowCtx c = ctx();
    c.undo = &binding;
    c.field = &k_field_b;
    editor_rows_begin_edit(&c);
    editor_rows_begin_edit(&c);  // a second begin while the edit is open changes nothing
    value.b = 4.0f;
    editor_rows_end_edit(&c);
    ASSERT_EQ(history->count, 1u);
    EXPECT_STREQ(history->entries[history->first].label, "v 4");
    EXPECT_EQ(result.changed, 1u);
    EXPECT_EQ(result.committed, 1u);
    // Undo restores the value from before the begin.
    undo_undo(history);
    EXPECT_EQ(value.b, 1.5f);
    // An end without an open edit sets nothing.
    result = {};
    editor_rows_end_edit(&c);
    EXPECT_EQ(result.changed, 0u);
}

TEST_F(RowsFixture, SubIdNeedsInputAndWidgetState) {
    EditorRowCtx c = ctx();
    c.id_str = lit("erow");
    c.id_seed = 1234;
    // The sub id hashes the part name with offset 1, seeded by the row's own id, which is id_str
    // hashed with id_seed as its seed.
    u32 seed = Lyt__HashString(lit("erow"), 0, 1234).id;
    EXPECT_EQ(editor_rows_sub_id(&c, "pop"), Lyt__HashString(lit("pop"), 1, seed).id);
    EXPECT_NE(editor_rows_sub_id(&c, "pop"), 0u);
    // Without widget state, or without input, the row gets no sub-part ids and the result is 0.
    c.widgets = nullptr;
    EXPECT_EQ(editor_rows_sub_id(&c, "pop"), 0u);
    c = ctx();
    c.input = nullptr;
    EXPECT_EQ(editor_rows_sub_id(&c, "pop"), 0u);
}

// Equal arguments give the same value as (0, 0), and (1, 0) lies 16777619 above it.
TEST(EditorRows, IdMixIsTheFrameworksMix) {
    EXPECT_EQ(editor_id_mix(0, 0), 0x9E3779B9u);
    EXPECT_EQ(editor_id_mix(1, 0), 16777619u + 0x9E3779B9u);
    EXPECT_EQ(editor_id_mix(5, 5), 0x9E3779B9u);
}
