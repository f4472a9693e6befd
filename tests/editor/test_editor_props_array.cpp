// Arrays of every storage: the view (including broken and empty storages), element operations as
// single labelled undo steps, the pending blob operation and the names of new elements, unions.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "editor/editor_props_test_support.h"
#include "engine/editor/editor_props.h"
#include "lib/blob_asset.h"
#include "lib/dyn_array.h"
#include "test_support.h"

namespace {

// One `u32` per element, so every array of it has a stride of 4 bytes.
struct PropItem {
    u32 v;
};
// A count plus five slots: the reflected capacity is 5, and the view bounds the count to that
// capacity.
struct PropCounted {
    u32 count;
    PropItem items[5];
};
struct PropOwner {
    PropCounted counted;
    DynArray grow;
    PropItem fixed[3];
    PropItem none[1];
};

const FieldDesc k_item_fields[] = {REFLECT_FIELD(PropItem, v, FIELD_KIND_U32)};
REFLECT_TYPE(PropItem, k_item_fields);
// The tests address these descriptors by index: 0 is the counted array, 1 the growable array and 2
// the fixed array.
const FieldDesc k_owner_fields[] = {
    REFLECT_COUNTED_ARRAY(PropOwner, counted, PropItem, FIELD_KIND_STRUCT),
    REFLECT_DYN_ARRAY(PropOwner, grow, PropItem, FIELD_KIND_STRUCT),
    REFLECT_FIXED_ARRAY(PropOwner, fixed, PropItem, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(PropOwner, k_owner_fields);

struct ArrayFixture : PropsFixture {
    UndoHistory* history = nullptr;
    PropOwner owner = {};
    EditorUndoBinding binding = {};

    void SetUp() override {
        PropsFixture::SetUp();
        UndoHistoryDesc d = {};
        history = undo_create(&d);
        ASSERT_NE(history, nullptr);
        binding = {history, 0, nullptr, 0, 0, &owner, sizeof owner, &PropOwner_type};
        // The last argument is 0 here, and the doubling test grows past 10 with it, unlike the
        // limit of 10 set in the limit test.
        dyn_array_init(&owner.grow, &allocator, 0, sizeof(PropItem), 0);
    }
    void TearDown() override {
        undo_destroy(history);
        PropsFixture::TearDown();
    }
    EditorRowCtx c() {
        EditorRowCtx x = ctx();
        x.undo = &binding;
        return x;
    }
    // The count and storage are read through the view at the time of the call. Callers build a new
    // row after any operation that changes the count.
    EditorRow row_of(const FieldDesc* f) {
        EditorRow r = {};
        r.kind = EDITOR_ROW_ARRAY_HEADER;
        r.array = (u8*)&owner + f->offset;
        u32 count;
        void* e;
        r.storage = editor_rows_array_view(f, r.array, &count, &e, &r.stride);
        r.count = count;
        r.array_field = f;
        r.resizable = 1;
        r.label = f->name;
        return r;
    }
    std::vector<u32> values(const FieldDesc* f) {
        u32 count = 0, stride = 0;
        void* e = nullptr;
        editor_rows_array_view(f, (u8*)&owner + f->offset, &count, &e, &stride);
        std::vector<u32> out;
        for (u32 i = 0; i < count; ++i) out.push_back(((PropItem*)e)[i].v);
        return out;
    }
    // Each value adds one element at the end (index `r.count`), with the row rebuilt for every
    // add, so `fill` appends to what the array already holds. For example, one element plus eight
    // more gives nine.
    void fill(const FieldDesc* f, std::vector<u32> v) {
        EditorRowCtx x = c();
        for (u32 i = 0; i < v.size(); ++i) {
            EditorRow r = row_of(f);
            editor_rows_array_add(&x, &r, r.count);
        }
        // The element pointer is fetched only after every add, because growing can move the
        // growable array's data.
        u32 count = 0, stride = 0;
        void* e = nullptr;
        editor_rows_array_view(f, (u8*)&owner + f->offset, &count, &e, &stride);
        for (u32 i = 0; i < v.size(); ++i) ((PropItem*)e)[count - v.size() + i].v = v[i];
    }
};

}  // namespace

TEST(EditorArrayView, EveryStorageAndTheBrokenOnes) {
    PropOwner o = {};
    // A stored count of 9 against a capacity of 5 is reported as 5.
    o.counted.count = 9;  // beyond the capacity: bounded
    u32 count, stride;
    void* e;
    EXPECT_EQ(editor_rows_array_view(&k_owner_fields[0], &o.counted, &count, &e, &stride), (u32)EDITOR_ARRAY_COUNTED);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(e, (void*)o.counted.items);
    EXPECT_EQ(editor_rows_array_view(&k_owner_fields[2], o.fixed, &count, &e, &stride), (u32)EDITOR_ARRAY_FIXED);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(stride, 4u);
    // A fixed array of no slots is no array (it once divided by zero).
    FieldDesc zero = k_owner_fields[2];
    zero.capacity = 0;
    EXPECT_EQ(editor_rows_array_view(&zero, o.fixed, &count, &e, &stride), (u32)EDITOR_ARRAY_NONE);
    // Elements of an unknown kind are not shown.
    FieldDesc unknown = k_owner_fields[2];
    unknown.elem_kind = FIELD_KIND_UNKNOWN;
    EXPECT_EQ(editor_rows_array_view(&unknown, o.fixed, &count, &e, &stride), (u32)EDITOR_ARRAY_NONE);

    // A blob array whose size is not whole elements is broken: not read, one error.
    alignas(16) u8 blob[64] = {};
    BlobArray* b = (BlobArray*)blob;
    b->offset = 16;
    b->type_size = 4;
    FieldDesc bf = reflect_blob_array(reflect_elements(reflect_field("data", FIELD_KIND_ARRAY, 0, 16), &PropItem_type,
                                                       FIELD_KIND_STRUCT, 0, 0));
    b->size = 12;
    EXPECT_EQ(editor_rows_array_view(&bf, b, &count, &e, &stride), (u32)EDITOR_ARRAY_BLOB);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(e, (void*)(blob + 16));
    // 10 bytes is not a whole number of 4-byte elements, so the view reports no array and logs one
    // error.
    b->size = 10;
    {
        LogCapture log;
        EXPECT_EQ(editor_rows_array_view(&bf, b, &count, &e, &stride), (u32)EDITOR_ARRAY_NONE);
        EXPECT_EQ(log.count, 1u);
        EXPECT_STREQ(log.categories[0], "editor");
    }
    // An empty blob is still a blob array, with a count of 0 and a null element pointer.
    b->size = 0;
    EXPECT_EQ(editor_rows_array_view(&bf, b, &count, &e, &stride), (u32)EDITOR_ARRAY_BLOB);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(e, nullptr);
}

TEST_F(ArrayFixture, DuplicateAndSwapsOnEveryResizableStorage) {
    for (const FieldDesc* f : {&k_owner_fields[0], &k_owner_fields[1]}) {
        fill(f, {1, 2, 3, 4});
        ASSERT_EQ(values(f), (std::vector<u32>{1, 2, 3, 4})) << f->name;
        EditorRowCtx x = c();
        EditorRow r = row_of(f);
        // Duplicating index 2 inserts a copy right after it: 1,2,3,4 becomes 1,2,3,3,4.
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_DUPLICATE, 2, -1);
        EXPECT_EQ(values(f), (std::vector<u32>{1, 2, 3, 3, 4})) << f->name;
        // Rebuilt because the duplicate changed the count; the swaps below reuse the row since a
        // swap keeps the count.
        r = row_of(f);
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_SWAP, 0, 1);
        EXPECT_EQ(values(f), (std::vector<u32>{2, 1, 3, 3, 4})) << f->name;
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_SWAP, 0, 1);
        EXPECT_EQ(values(f), (std::vector<u32>{1, 2, 3, 3, 4})) << f->name;
        // Out-of-range indices change nothing.
        u32 before = history->count;
        // With five elements the highest index is 4, so a swap with 5, a removal at 5 and a
        // duplicate of −1 are all refused, and none of them records an undo step.
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_SWAP, 0, 5);
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_REMOVE, 5, -1);
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_DUPLICATE, -1, -1);
        EXPECT_EQ(history->count, before);
        EXPECT_EQ(values(f), (std::vector<u32>{1, 2, 3, 3, 4})) << f->name;
    }
}

TEST_F(ArrayFixture, CountedRemoveZeroesTheFreedSlotAndAFullArrayTakesNoMore) {
    const FieldDesc* f = &k_owner_fields[0];
    fill(f, {5, 6, 7, 8, 9});
    EditorRowCtx x = c();
    EditorRow r = row_of(f);
    u32 before = history->count;
    // The counted array holds all 5 of its slots, so neither insert nor duplicate has room.
    editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_INSERT, -1, -1);  // full: nothing
    editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_DUPLICATE, 0, -1);
    EXPECT_EQ(history->count, before);
    // Removing the last element lowers the count to 4 and zeroes slot 4. Removing index 0 then
    // shifts 6,7,8 down and zeroes slot 3.
    editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_REMOVE, 4, -1);
    EXPECT_EQ(owner.counted.count, 4u);
    EXPECT_EQ(owner.counted.items[4].v, 0u);
    editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_REMOVE, 0, -1);
    EXPECT_EQ(values(f), (std::vector<u32>{6, 7, 8}));
    EXPECT_EQ(owner.counted.items[3].v, 0u);
}

TEST_F(ArrayFixture, GrowableInsertGrowsByDoubling) {
    const FieldDesc* f = &k_owner_fields[1];
    EXPECT_EQ(owner.grow.capacity, 0u);
    fill(f, {1});
    // The first element raises the capacity from 0 to 8, and the ninth element doubles it to 16.
    EXPECT_EQ(owner.grow.capacity, 8u);
    fill(f, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(owner.grow.count, 9u);
    EXPECT_EQ(owner.grow.capacity, 16u);
    // Insert at an index past the count appends; insert zero-fills.
    EditorRowCtx x = c();
    EditorRow r = row_of(f);
    // Index 40 lies past the count of 9, so the element is appended at index 9, filled with zeros.
    editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_INSERT, 40, -1);
    EXPECT_EQ(owner.grow.count, 10u);
    EXPECT_EQ(((PropItem*)owner.grow.data)[9].v, 0u);
}

TEST_F(ArrayFixture, GrowableInsertStopsAtTheArrayLimit) {
    const FieldDesc* f = &k_owner_fields[1];
    dyn_array_init(&owner.grow, &allocator, 0, sizeof(PropItem), 10);
    fill(f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // The limit is 10: eight elements fill the first capacity of 8, and the doubling to 16 is
    // lowered to 10.
    EXPECT_EQ(owner.grow.capacity, 10u);  // 8, then lowered from 16 to the limit
    EditorRowCtx x = c();
    EditorRow r = row_of(f);
    u32 before = history->count;
    {
        LogCapture log;
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_INSERT, -1, -1);
        editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_DUPLICATE, 0, -1);
        // Insert and duplicate each fail at the limit with one log line of their own; neither
        // records an undo step.
        ASSERT_EQ(log.count, 2u);
        EXPECT_STREQ(log.categories[0], "editor");
        EXPECT_STREQ(log.messages[0], "editor: array 'grow' is full at its limit of 10 elements");
    }
    EXPECT_EQ(history->count, before);
    EXPECT_EQ(owner.grow.capacity, 10u);
    EXPECT_EQ(values(f), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ArrayFixture, EachOperationIsOneLabelledUndoStep) {
    for (const FieldDesc* f : {&k_owner_fields[0], &k_owner_fields[1]}) {
        fill(f, {1, 2, 3});
        EditorRowCtx x = c();
        struct Op {
            u32 op;
            i32 index, other;
            const char* label;
        } ops[] = {{EDITOR_BLOB_OP_DUPLICATE, 1, -1, "ins"}, {EDITOR_BLOB_OP_SWAP, 0, 2, "swp"}, {EDITOR_BLOB_OP_REMOVE, 0, -1, "rem"}};
        for (const Op& o : ops) {
            std::vector<u32> before = values(f);
            u32 entries = history->count;
            // `result` is cleared before each operation so that `changed` and `committed` reflect
            // only this operation.
            result = {};
            EditorRow r = row_of(f);
            editor_rows_array_op(&x, &r, o.op, o.index, o.other);
            EXPECT_EQ(history->count, entries + 1) << f->name << " " << o.label;
            EXPECT_EQ(result.changed, 1u);
            EXPECT_EQ(result.committed, 1u);
            // The newest entry in the history ring sits at `(first + count - 1) % capacity`.
            const UndoEntry* e = &history->entries[(history->first + history->count - 1) % history->capacity];
            // The label is read with `strnlen`, stopping at `UNDO_LABEL_BYTES`.
            EXPECT_EQ(std::string(e->label, strnlen(e->label, UNDO_LABEL_BYTES)).substr(0, 3), o.label);
            std::vector<u32> after = values(f);
            // Undo must restore the values seen before the operation, and redo must restore the
            // values after it, for both storages.
            undo_undo(history);
            EXPECT_EQ(values(f), before) << f->name << " " << o.label;
            undo_redo(history);
            EXPECT_EQ(values(f), after) << f->name << " " << o.label;
        }
    }
}

// Without an undo binding, an insert changes nothing.
TEST_F(ArrayFixture, WithoutABindingOrAllocatorNothingHappens) {
    const FieldDesc* f = &k_owner_fields[1];
    EditorRowCtx x = ctx();  // no undo binding
    EditorRow r = row_of(f);
    editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_INSERT, -1, -1);
    EXPECT_EQ(owner.grow.count, 0u);
    // With the binding present but no allocator, the growable array cannot grow: the count stays 0
    // and no undo step is recorded.
    owner.grow.allocator = nullptr;
    x = c();
    editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_INSERT, -1, -1);
    EXPECT_EQ(owner.grow.count, 0u);
    EXPECT_EQ(history->count, 0u);
}

TEST(EditorBlobOp, TwoAddsOnABlobArrayPostOneAndLogTheSecond) {
    alignas(16) BlobArray arr = {};
    FieldDesc bf = reflect_blob_array(reflect_elements(reflect_field("entries", FIELD_KIND_ARRAY, 0, 16), &PropItem_type,
                                                       FIELD_KIND_STRUCT, 0, 0));
    EditorRowsResult res = {};
    EditorRowCtx x = {};
    x.result = &res;
    EditorRow r = {};
    r.array = &arr;
    r.storage = EDITOR_ARRAY_BLOB;
    r.array_field = &bf;
    r.resizable = 1;
    LogCapture log;
    // A blob array is not changed in place: the add is posted to `res.blob_op`. A second add in
    // the same result is dropped with one log line ("kind 1 after 1").
    editor_rows_array_add(&x, &r, 0);
    editor_rows_array_add(&x, &r, 0);
    EXPECT_EQ(res.blob_op.kind, (u32)EDITOR_BLOB_OP_INSERT);
    EXPECT_EQ(res.blob_op.target, (void*)&arr);
    EXPECT_EQ(res.blob_op.other, -1);
    // The posted text names the new element after the field, here "entries" giving "new entry", 9
    // bytes long.
    EXPECT_STREQ(res.blob_op.text, "new entry");
    EXPECT_EQ(res.blob_op.text_len, 9u);
    EXPECT_EQ(res.changed, 1u);
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("editor", "editor: dropped a second blob op in one frame (kind 1 after 1)"));
    // Element operations on a blob array are posted too, never applied in place.
    EditorRowsResult res2 = {};
    x.result = &res2;
    editor_rows_array_op(&x, &r, EDITOR_BLOB_OP_SWAP, 0, 1);
    EXPECT_EQ(res2.blob_op.kind, (u32)EDITOR_BLOB_OP_SWAP);
    EXPECT_EQ(res2.blob_op.index, 0u);
    EXPECT_EQ(res2.blob_op.other, 1);
}

// The cases fix the singular forms. "entries" turns its "ies" into "y", yet a bare "ies" only
// loses its "s". "ss" and a lone "s" stay as they are, and an empty name leaves "new ".
TEST(EditorBlobOp, NewElementNames) {
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {{"entries", "new entry"}, {"bones", "new bone"}, {"data", "new data"}, {"glass", "new glass"},
                 {"ies", "new ie"},        {"s", "new s"},        {"", "new "}};
    for (const Case& c : cases) {
        char buf[64];
        editor_rows_new_element_name(buf, sizeof buf, c.name);
        EXPECT_STREQ(buf, c.text) << c.name;
    }
}

namespace {
enum PropShape : u32 { PROP_SHAPE_BOX = 0, PROP_SHAPE_BALL = 1 };
struct PropBox {
    f32 w;
    f32 h;
};
struct PropShaped {
    u32 shape;
    union {
        PropBox box;
        f32 radius;
    } u;
};
const FieldDesc k_box_fields[] = {REFLECT_FIELD(PropBox, w, FIELD_KIND_F32), REFLECT_FIELD(PropBox, h, FIELD_KIND_F32)};
REFLECT_TYPE(PropBox, k_box_fields);
// Each variant lists its name, kind and byte size, then the tag value that selects it: "box" is 0
// and "radius" is 1.
const UnionVariant k_variants[] = {{"box", FIELD_KIND_STRUCT, 8, &PropBox_type, 0}, {"radius", FIELD_KIND_F32, 4, nullptr, 1}};
const UnionDesc k_union = {2, k_variants, 8};
// The last argument of `reflect_union`, 0, makes field 0 (`shape`) the tag.
const FieldDesc k_shaped_fields[] = {
    REFLECT_FIELD(PropShaped, shape, FIELD_KIND_U32),
    reflect_union(reflect_field("u", FIELD_KIND_UNION, offsetof(PropShaped, u), 8), &k_union, 0),
};
REFLECT_TYPE(PropShaped, k_shaped_fields);
// The same union with 7 in place of the tag index. There is no field 7, and the test expects
// "<untagged union>".
const FieldDesc k_untagged_fields[] = {
    REFLECT_FIELD(PropShaped, shape, FIELD_KIND_U32),
    reflect_union(reflect_field("u", FIELD_KIND_UNION, offsetof(PropShaped, u), 8), &k_union, 7),
};
}  // namespace

TEST(EditorUnion, VariantByTagAndTheThreeFailures) {
    PropShaped s = {};
    const char* why = nullptr;
    // A tag of 1 selects "radius", while 9 matches no variant.
    s.shape = 1;
    const UnionVariant* v = editor_rows_union_variant(&PropShaped_type, &s, nullptr, &why);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, "radius");
    s.shape = 9;
    EXPECT_EQ(editor_rows_union_variant(&PropShaped_type, &s, nullptr, &why), nullptr);
    EXPECT_STREQ(why, "<unknown variant>");
    TypeDesc untagged = PropShaped_type;
    untagged.fields = k_untagged_fields;
    EXPECT_EQ(editor_rows_union_variant(&untagged, &s, nullptr, &why), nullptr);
    EXPECT_STREQ(why, "<untagged union>");
    // A tag field declared as a `u8` of size 3 is not a usable tag width, so the lookup reports
    // "<bad tag size>".
    FieldDesc bad[2] = {reflect_field("tag", FIELD_KIND_U8, 3, 3), k_shaped_fields[1]};
    TypeDesc badt = PropShaped_type;
    badt.fields = bad;
    EXPECT_EQ(editor_rows_union_variant(&badt, &s, nullptr, &why), nullptr);
    EXPECT_STREQ(why, "<bad tag size>");
}

TEST_F(PropsFixture, AUnionDrawsItsLiveVariantOrTheReason) {
    PropShaped s = {};
    s.shape = PROP_SHAPE_BALL;
    s.u.radius = 2.5f;
    frame([&] {
        EditorRowCtx c = ctx();
        c.value = &s;
        c.id_str = lit("union");
        // A null return means the live variant was drawn, and the checks that follow find its name
        // and value. When the tag matches nothing, the reason string is returned and drawn
        // instead.
        EXPECT_EQ(editor_rows_union(&c, &PropShaped_type, nullptr), nullptr);
    });
    EXPECT_FALSE(texts("2.5").empty());
    EXPECT_FALSE(texts("radius").empty());
    s.shape = 5;
    frame([&] {
        EditorRowCtx c = ctx();
        c.value = &s;
        c.id_str = lit("union");
        EXPECT_STREQ(editor_rows_union(&c, &PropShaped_type, nullptr), "<unknown variant>");
    });
    EXPECT_FALSE(texts("<unknown variant>").empty());
}
