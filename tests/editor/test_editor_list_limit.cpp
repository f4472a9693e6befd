// An array row inserting into a growable array keeps to the array's limit.
#include <gtest/gtest.h>

#include "editor/editor_props_test_support.h"
#include "engine/editor/editor_props.h"
#include "lib/dyn_array.h"
#include "test_support.h"

namespace {

struct LimitItem {
    u32 v;
};
struct LimitOwner {
    DynArray items;
};

const FieldDesc k_limit_item_fields[] = {REFLECT_FIELD(LimitItem, v, FIELD_KIND_U32)};
REFLECT_TYPE(LimitItem, k_limit_item_fields);
const FieldDesc k_limit_owner_fields[] = {REFLECT_DYN_ARRAY(LimitOwner, items, LimitItem, FIELD_KIND_STRUCT)};
REFLECT_TYPE(LimitOwner, k_limit_owner_fields);

struct ListLimitFixture : PropsFixture {};

TEST_F(ListLimitFixture, InsertGrowsToTheLimitAndNoFurther) {
    UndoHistoryDesc hd = {};
    UndoHistory* history = undo_create(&hd);
    ASSERT_NE(history, nullptr);
    LimitOwner owner = {};
    // The last argument, 10, is the element limit that the failure message later reports; the
    // array starts with no elements and no capacity.
    dyn_array_init(&owner.items, &allocator, 0, sizeof(LimitItem), 10);
    // The binding gives the array operation the undo history and the owner's bytes and reflected
    // type; without `x.undo` set, an insert changes nothing.
    EditorUndoBinding binding = {history, 0, nullptr, 0, 0, &owner, sizeof owner, &LimitOwner_type};
    const FieldDesc* f = &k_limit_owner_fields[0];
    // The row is rebuilt on every call so that `count` and `storage` match the array as it is now;
    // a row kept from an earlier call would carry an old count.
    auto insert = [&]() {
        EditorRowCtx x = ctx();
        x.undo = &binding;
        EditorRow r = {};
        r.kind = EDITOR_ROW_ARRAY_HEADER;
        // The array's address is the owner's address plus the reflected field offset, which is how
        // the editor finds it.
        r.array = (u8*)&owner + f->offset;
        u32 count;
        void* e;
        r.storage = editor_rows_array_view(f, r.array, &count, &e, &r.stride);
        r.count = count;
        r.array_field = f;
        r.resizable = 1;
        r.label = f->name;
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_INSERT, -1, -1);
    };
    for (u32 i = 0; i < 10; ++i) insert();
    EXPECT_EQ(owner.items.count, 10u);
    EXPECT_EQ(owner.items.capacity, 10u);  // 8, then lowered from 16 to the limit
    // The step count is taken before the overflowing insert, so the check below shows that the
    // failed insert recorded nothing.
    u32 steps = history->count;
    {
        LogCapture log;
        // This is the eleventh insert: the count already equals the limit, so it logs one line and
        // leaves the count and capacity as they were.
        insert();
        ASSERT_EQ(log.count, 1u);
        EXPECT_STREQ(log.categories[0], "editor");
        EXPECT_STREQ(log.messages[0], "editor: array 'items' is full at its limit of 10 elements");
    }
    EXPECT_EQ(owner.items.count, 10u);
    EXPECT_EQ(owner.items.capacity, 10u);
    EXPECT_EQ(history->count, steps);  // no undo step for an edit that did not happen
    undo_destroy(history);
}

}  // namespace
