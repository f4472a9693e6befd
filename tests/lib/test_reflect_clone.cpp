// Reflected value printing (and the formatter's reflected argument) and snapshots: sizes, save and
// restore of every field form, and the parts a restore refuses.
#include "lib/blob_asset.h"
#include "lib/format.h"
#include "lib/reflect_clone.h"
#include "lib/string_builder.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "reflect_test_support.h"
#include "test_support.h"

// A namespace of its own: the unity batches share file scope, and these helper types keep the
// names their reflected descriptions print.
namespace reflect_clone_test {
namespace {

struct Pair {
    u32 a, b;
};
static const FieldDesc Pair_fields[] = {REFLECT_FIELD(Pair, a, FIELD_KIND_U32), REFLECT_FIELD(Pair, b, FIELD_KIND_U32)};
REFLECT_TYPE(Pair, Pair_fields);

struct Flags {
    b32 on;
    f32 k;
};
static const FieldDesc Flags_fields[] = {REFLECT_FIELD(Flags, on, FIELD_KIND_B32), REFLECT_FIELD(Flags, k, FIELD_KIND_F32)};
REFLECT_TYPE(Flags, Flags_fields);

// Its descriptor lists no fields, so printing shows only the braces.
struct Empty {
    u32 unused;
};
static const FieldDesc* const Empty_no_fields = nullptr;
static const TypeDesc Empty_type = {"Empty", 4, 4, 0, 1, Empty_no_fields, reflect_name_hash("Empty"), nullptr};

enum Mode { MODE_OFF = 0, MODE_ON = 1 };
static const EnumValue Mode_values[] = {REFLECT_ENUM_VALUE(MODE_OFF), REFLECT_ENUM_VALUE(MODE_ON)};
REFLECT_ENUM_DESC(Mode, Mode_values);

// Prints into a 512-byte stack buffer and copies sb.len bytes, so no terminator is needed.
std::string print(const void* value, const TypeDesc* type) {
    char buf[512];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    reflect_print_struct(&sb, value, type);
    return std::string(buf, sb.len);
}

// Takes the FieldDesc by value, so each case can build one inline with the reflect_ helpers.
std::string print_field(const void* p, FieldDesc f) {
    char buf[256];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    reflect_print_field(&sb, p, &f);
    return std::string(buf, sb.len);
}

// The reflected argument prints the type name before the struct.
TEST(ReflectPrint, FormatterPrintsTheTypeNameAndTheStruct) {
    Pair pair = {1, 2};
    char out[64];
    KX_FORMAT_ARGS(args, fa_reflect(&pair, &Pair_type));
    format_text(out, sizeof out, "%", &args, nullptr);
    EXPECT_STREQ(out, "Pair { a: 1, b: 2 }");
    // Cut to the room like any other argument, and reported.
    i32 truncated = 0;
    // With 10 bytes of room, 9 characters and the terminator fit. The return value is the 9
    // characters written, and the truncation flag is set.
    u64 n = format_text(out, 10, "[%]", &args, &truncated);
    EXPECT_EQ(n, 9u);
    EXPECT_STREQ(out, "[Pair { a");
    EXPECT_EQ(truncated, 1);
}

TEST(ReflectPrint, StructsAndEveryKind) {
    // In these cases floats print with two significant digits at most: 0.125 becomes 0.13 and 4.25
    // becomes 4.3, while 2.5 and 1.5 print exactly.
    Flags flags = {1, 0.125f};
    EXPECT_EQ(print(&flags, &Flags_type), "{ on: true, k: 0.13 }");
    Empty empty = {};
    // An empty field list still prints both braces with the separator spaces between them.
    EXPECT_EQ(print(&empty, &Empty_type), "{  }");

    u64 big = UINT64_MAX;
    i8 small = -5;
    i64 neg = INT64_MIN;
    f64 wide = 2.5;
    f32 vec[4] = {1.5f, 0, -2, 4.25f};
    f32 nan_value = NAN;
    i32 mode = MODE_ON, unnamed = 7;
    const char* text = "abc";
    const char* none = nullptr;
    // A plain count-and-pointer array prints only its count, [3], and never reads the null items.
    struct { u32 count; u32 pad; void* items; } plain = {3, 0, nullptr};
    // The printed length of a dynamic array is its count, 2, not its capacity of 8.
    struct { u32 capacity; u32 count; u64 max; void* items; void* allocator; } dynamic = {8, 2, 0, nullptr, nullptr};
    struct { BlobArray array; u32 items[5]; } blob = {};
    // blob_set_offset takes the offset field's own address and the target, so it is set after the
    // struct exists. A size of 20 over a type_size of 4 prints as [5].
    blob_set_offset(&blob.array.offset, blob.items);
    blob.array.size = 20;
    blob.array.type_size = 4;
    struct { StringBlob s; char text[4]; } bs = {{0, 2}, "hi"};
    blob_set_offset(&bs.s.offset, bs.text);
    Pair pair = {3, 4};
    u8 raw[64] = {};
    char letters[4] = {'w', 'x', 'y', 'z'};
    // A slice of 2 out of 4 letters prints only "wx", so the printer goes by len and does not look
    // for a NUL.
    String slice = {letters, 2};

    // Without a type, a STRUCT field prints {...}. An ENUM prints its number when there is no enum
    // descriptor, or when no enumerator has that value. A null pointer STRING prints null.
    struct Case { const void* p; FieldDesc f; const char* expected; } cases[] = {
        {&big, reflect_field("x", FIELD_KIND_U64, 0, 8), "18446744073709551615"},
        {&small, reflect_field("x", FIELD_KIND_I8, 0, 1), "-5"},
        {&neg, reflect_field("x", FIELD_KIND_I64, 0, 8), "-9223372036854775808"},
        {&wide, reflect_field("x", FIELD_KIND_F64, 0, 8), "2.5"},
        {&nan_value, reflect_field("x", FIELD_KIND_F32, 0, 4), "nan"},
        {vec, reflect_field("x", FIELD_KIND_VEC3, 0, 12), "(1.5, 0, -2)"},
        {vec, reflect_field("x", FIELD_KIND_VEC4, 0, 16), "(1.5, 0, -2, 4.3)"},
        {raw, reflect_field("x", FIELD_KIND_MAT4, 0, 64), "[mat4]"},
        {&text, reflect_as_pointer(reflect_field("x", FIELD_KIND_STRING, 0, 8)), "\"abc\""},
        {&none, reflect_as_pointer(reflect_field("x", FIELD_KIND_STRING, 0, 8)), "null"},
        {&bs, reflect_blob_string(reflect_field("x", FIELD_KIND_STRING, 0, 8)), "\"hi\""},
        {&slice, reflect_field("x", FIELD_KIND_STRING, 0, 16), "\"wx\""},
        {&plain, reflect_field("x", FIELD_KIND_ARRAY, 0, 16), "[3]"},
        {&dynamic, reflect_dynamic_array(reflect_field("x", FIELD_KIND_ARRAY, 0, 32)), "[2]"},
        {&blob, reflect_blob_array(reflect_field("x", FIELD_KIND_ARRAY, 0, 16)), "[5]"},
        {&pair, reflect_with_type(reflect_field("x", FIELD_KIND_STRUCT, 0, 8), &Pair_type), "{ a: 3, b: 4 }"},
        {&pair, reflect_field("x", FIELD_KIND_STRUCT, 0, 8), "{...}"},
        {&mode, reflect_with_enum(reflect_field("x", FIELD_KIND_ENUM, 0, 4), &Mode_enum), "MODE_ON"},
        {&unnamed, reflect_with_enum(reflect_field("x", FIELD_KIND_ENUM, 0, 4), &Mode_enum), "7"},
        {&unnamed, reflect_field("x", FIELD_KIND_ENUM, 0, 4), "7"},
        {raw, reflect_field("x", FIELD_KIND_FIXED_STRING, 0, 36), "?"},
        {raw, reflect_field("x", FIELD_KIND_HANDLE, 0, 8), "?"},
        {raw, reflect_field("x", FIELD_KIND_UNION, 0, 8), "?"},
    };
    for (const Case& c : cases) EXPECT_EQ(print_field(c.p, c.f), c.expected) << field_kind_name(c.f.kind);
}

// Snapshot fixtures -------------------------------------------------------------------------

struct Numbers {
    u32 a;
    f32 v[3];
    i64 big;
};
static const FieldDesc Numbers_fields[] = {
    REFLECT_FIELD(Numbers, a, FIELD_KIND_U32),
    REFLECT_FIELD(Numbers, v, FIELD_KIND_VEC3),
    REFLECT_FIELD(Numbers, big, FIELD_KIND_I64),
};
REFLECT_TYPE(Numbers, Numbers_fields);

// A record with an owned text in the run-time String layout (pointer, then the length at byte 8).
struct Label {
    String text;
    u32 id;
};
static const FieldDesc Label_fields[] = {REFLECT_FIELD(Label, text, FIELD_KIND_STRING), REFLECT_FIELD(Label, id, FIELD_KIND_U32)};
REFLECT_TYPE_NOT_PORTABLE(Label, Label_fields, "text: pointer (8 bytes on 64-bit, 4 on wasm32)");

struct Named {
    String name;
    u32 tail;
};
static const FieldDesc Named_fields[] = {REFLECT_STRUCT(Named, name, String), REFLECT_FIELD(Named, tail, FIELD_KIND_U32)};
REFLECT_TYPE_NOT_PORTABLE(Named, Named_fields, "name.value: pointer (8 bytes on 64-bit, 4 on wasm32)");

// Field-by-field the run-time dynamic array record. The static_assert pins its 32 bytes, the size
// used for the dynamic array in the print test.
struct DynU32 {
    u32 capacity;
    u32 count;
    u32 max;
    u32 pad;
    u32* items;
    Allocator* allocator;
};
static_assert(sizeof(DynU32) == 32, "run-time array record");

// The same dynamic array record with Label elements, so each element carries owned text.
struct DynLabels {
    u32 capacity;
    u32 count;
    u32 max;
    u32 pad;
    Label* items;
    Allocator* allocator;
};

struct Holder {
    DynU32 values;
    u32 after;
};
static const FieldDesc Holder_fields[] = {
    REFLECT_DYN_ARRAY(Holder, values, u32, FIELD_KIND_U32),
    REFLECT_FIELD(Holder, after, FIELD_KIND_U32),
};
REFLECT_TYPE_NOT_PORTABLE(Holder, Holder_fields, "values: pointer (8 bytes on 64-bit, 4 on wasm32)");

// One of each container form with variable-size elements: a dynamic array, a count-and-pointer
// buffer, two fixed slots and a nested record holding a slice.
struct LabelList {
    DynLabels labels;
    struct {
        u32 count;
        u32 pad;
        Label* items;
    } fixed_buffer;
    Label slots[2];
    Named nested;
    u32 after;
};
// fixed_buffer is described as a plain ARRAY of Label. It has no allocator, so a restore can only
// write into the items it already has.
static const FieldDesc LabelList_fields[] = {
    REFLECT_DYN_ARRAY(LabelList, labels, Label, FIELD_KIND_STRUCT),
    reflect_elements(REFLECT_FIELD(LabelList, fixed_buffer, FIELD_KIND_ARRAY), &Label_type, FIELD_KIND_STRUCT, 0, 0),
    REFLECT_FIXED_ARRAY(LabelList, slots, Label, FIELD_KIND_STRUCT),
    REFLECT_STRUCT(LabelList, nested, Named),
    REFLECT_FIELD(LabelList, after, FIELD_KIND_U32),
};
REFLECT_TYPE_NOT_PORTABLE(LabelList, LabelList_fields, "labels: pointer (8 bytes on 64-bit, 4 on wasm32)");

struct Doc {
    BlobAssetHeader header;
    u32 payload[4];
};
static const FieldDesc Doc_fields[] = {REFLECT_BLOB_HEADER(Doc, header), REFLECT_FIXED_ARRAY(Doc, payload, u32, FIELD_KIND_U32)};
REFLECT_TYPE(Doc, Doc_fields);

// Holds a Doc blob through a pointer. The snapshot carries the blob's bytes after a 4-byte prefix,
// sized by the header's asset_size.
struct Owner {
    Doc* doc;
    u32 after;
};
static const FieldDesc Owner_fields[] = {REFLECT_STRUCT_PTR(Owner, doc, Doc), REFLECT_FIELD(Owner, after, FIELD_KIND_U32)};
REFLECT_TYPE_NOT_PORTABLE(Owner, Owner_fields, "doc: pointer (8 bytes on 64-bit, 4 on wasm32)");

// Allocates one guard byte of 0xEE past the reported size. save must return exactly that size and
// leave the guard alone, so a size mismatch or an overrun fails the calling test.
std::vector<u8> save(const TypeDesc* t, const void* v) {
    std::vector<u8> out(reflect_clone_size(t, v) + 1, 0xEE);
    u32 n = reflect_clone_save(t, v, out.data());
    EXPECT_EQ(n, out.size() - 1) << "save writes exactly the size";
    EXPECT_EQ(out.back(), 0xEE);
    out.pop_back();
    return out;
}

// Types with owned or pointed-to parts count as variable: text, dynamic arrays, nested slices and
// blob pointers. Fixed layouts count as fixed, including Doc with its blob header, and so does
// null.
TEST(ReflectClone, VariableTypesAreTheOnesWithOwnedParts) {
    struct Case { const TypeDesc* t; b32 variable; } cases[] = {
        {nullptr, 0}, {&Pair_type, 0}, {&Numbers_type, 0}, {&Doc_type, 0}, {&Label_type, 1},
        {&Named_type, 1}, {&Holder_type, 1}, {&LabelList_type, 1}, {&Owner_type, 1}, {&String_type, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(reflect_type_has_variable_fields(c.t), c.variable) << (c.t ? c.t->name : "null");
    EXPECT_EQ(reflect_clone_size(nullptr, nullptr), 0u);
    // STRING has no fixed element size and reports 0; VEC3 and MAT4 give 12 and 64 bytes.
    EXPECT_EQ(reflect_kind_elem_size(FIELD_KIND_VEC3, nullptr), 12u);
    EXPECT_EQ(reflect_kind_elem_size(FIELD_KIND_MAT4, nullptr), 64u);
    EXPECT_EQ(reflect_kind_elem_size(FIELD_KIND_STRUCT, &Label_type), sizeof(Label));
    EXPECT_EQ(reflect_kind_elem_size(FIELD_KIND_STRING, nullptr), 0u);
}

// A fixed type's snapshot is exactly sizeof(Numbers) bytes, and restoring it reproduces the struct
// byte for byte.
TEST(ReflectClone, FixedSizeValuesAreRawBytes) {
    Numbers n = {7, {1, 2, 3}, -9};
    std::vector<u8> snap = save(&Numbers_type, &n);
    ASSERT_EQ(snap.size(), sizeof(Numbers));
    Numbers back = {};
    EXPECT_EQ(reflect_clone_restore(&Numbers_type, &back, snap.data(), nullptr), sizeof(Numbers));
    EXPECT_EQ(memcmp(&back, &n, sizeof n), 0);
}

// A String nested as a struct is saved as its pointer and length: 8 + 4, plus 4 for tail, 16 in
// all. Restore puts back the same pointer abc, not a copy, so no allocator is needed.
TEST(ReflectClone, RunTimeSliceKeepsItsPointer) {
    const char* abc = "abc";
    Named v = {{abc, 3}, 5};
    std::vector<u8> snap = save(&Named_type, &v);
    ASSERT_EQ(snap.size(), 8u + 4u + 4u);
    Named back = {{"zz", 2}, 0};
    EXPECT_EQ(reflect_clone_restore(&Named_type, &back, snap.data(), nullptr), snap.size());
    EXPECT_EQ(back.name.value, abc);
    EXPECT_EQ(back.name.len, 3u);
    EXPECT_EQ(back.tail, 5u);
}

// A top-level STRING field is saved as a 4-byte length and its bytes: 4 + 5, plus 4 for id, 13 in
// all. Restore copies the text into the given allocator and adds a NUL.
TEST(ReflectClone, OwnedTextIsRestoredAsANulTerminatedCopy) {
    ArenaAllocator heap;
    char text[5] = {'h', 'e', 'l', 'l', 'o'};  // a slice, no NUL of its own
    Label v = {{text, 5}, 9};
    std::vector<u8> snap = save(&Label_type, &v);
    ASSERT_EQ(snap.size(), 4u + 5u + 4u);
    // Fill the arena with non-zero bytes so that a missing terminator would show.
    memset(arena_alloc(heap.arena, 64, 16, 0), 'x', 64);
    arena_reset(heap.arena);
    Label back = {};
    EXPECT_EQ(reflect_clone_restore(&Label_type, &back, snap.data(), heap.get()), snap.size());
    ASSERT_EQ(back.text.len, 5u);
    EXPECT_NE(back.text.value, text);
    EXPECT_STREQ(back.text.value, "hello");
    EXPECT_EQ(back.id, 9u);

    // Empty text saves as a length of 0 with no bytes: 4 + 4 = 8. It restores as a null pointer
    // with length 0.
    Label blank = {{nullptr, 0}, 1};
    snap = save(&Label_type, &blank);
    EXPECT_EQ(reflect_clone_restore(&Label_type, &back, snap.data(), heap.get()), 8u);
    EXPECT_EQ(back.text.value, nullptr);
    EXPECT_EQ(back.text.len, 0u);
}

// A u32 dynamic array saves its count and then its items: 4 + 3 * 4, plus 4 for after, gives 20.
TEST(ReflectClone, DynamicArrayRestoresItsCountAndGrowsWhenNeeded) {
    ArenaAllocator heap;
    u32 items[4] = {10, 20, 30, 0};
    Holder v = {{4, 3, 0, 0, items, nullptr}, 77};
    std::vector<u8> snap = save(&Holder_type, &v);
    ASSERT_EQ(snap.size(), 4u + 12u + 4u);

    // Shrunk to one element with room for three: no reallocation.
    v.values.count = 1;
    items[1] = items[2] = 0;
    v.after = 0;
    // Capacity 4 already holds 3 elements, so items keeps its address and the count goes from 1
    // back to 3.
    EXPECT_EQ(reflect_clone_restore(&Holder_type, &v, snap.data(), nullptr), snap.size());
    EXPECT_EQ(v.values.count, 3u);
    EXPECT_EQ(v.values.items, items);
    EXPECT_EQ(items[2], 30u);
    EXPECT_EQ(v.after, 77u);

    // Capacity 2: grows to 4 through the array's allocator.
    u32* small = (u32*)allocator_alloc(heap.get(), 8, 16, 1);
    Holder w = {{2, 1, 0, 0, small, heap.get()}, 0};
    reflect_clone_restore(&Holder_type, &w, snap.data(), nullptr);
    EXPECT_EQ(w.values.capacity, 4u);
    EXPECT_EQ(w.values.count, 3u);
    EXPECT_EQ(w.values.items[1], 20u);

    // Capacity 0 without items: from 8.
    Holder z = {{0, 0, 0, 0, nullptr, heap.get()}, 0};
    // No fallback allocator is passed in either call: growth uses the allocator stored in the
    // array record.
    reflect_clone_restore(&Holder_type, &z, snap.data(), nullptr);
    EXPECT_EQ(z.values.capacity, 8u);
    EXPECT_EQ(z.values.items[2], 30u);
}

TEST(ReflectClone, VariableElementsSlotsAndNestedRecordsRoundTrip) {
    ArenaAllocator heap;
    Label dyn_items[2] = {{{"one", 3}, 1}, {{"three", 5}, 3}};
    Label plain_items[1] = {{{"plain", 5}, 4}};
    LabelList v = {};
    v.labels = {2, 2, 0, 0, dyn_items, heap.get()};
    v.fixed_buffer = {1, 0, plain_items};
    v.slots[0] = {{"s0", 2}, 10};
    v.slots[1] = {{nullptr, 0}, 11};
    v.nested = {{"nest", 4}, 12};
    v.after = 13;
    std::vector<u8> snap = save(&LabelList_type, &v);
    // The sum, term by term. The dynamic array is a 4-byte count, then per Label a 4-byte length,
    // the text and a 4-byte id. The plain buffer is laid out the same way with one Label. The two
    // slots have no count, and the second slot's text is empty. The nested Named saves its slice
    // as 8 + 4, plus 4 for tail. The last 4 is for after.
    u32 expected = (4 + (4 + 3 + 4) + (4 + 5 + 4)) + (4 + (4 + 5 + 4)) + ((4 + 2 + 4) + (4 + 0 + 4)) + (8 + 4 + 4) + 4;
    ASSERT_EQ(snap.size(), expected);

    Label dyn_back[2] = {};
    Label plain_back[1] = {};
    LabelList back = {};
    // The targets already have room for 2 and 1 elements, so nothing grows. labels.count starts at
    // 0 to show that it is restored.
    back.labels = {2, 0, 0, 0, dyn_back, heap.get()};
    back.fixed_buffer = {1, 0, plain_back};
    EXPECT_EQ(reflect_clone_restore(&LabelList_type, &back, snap.data(), heap.get()), snap.size());
    EXPECT_EQ(back.labels.count, 2u);
    EXPECT_STREQ(dyn_back[1].text.value, "three");
    EXPECT_EQ(dyn_back[1].id, 3u);
    EXPECT_STREQ(plain_back[0].text.value, "plain");
    EXPECT_STREQ(back.slots[0].text.value, "s0");
    EXPECT_EQ(back.slots[1].text.value, nullptr);
    EXPECT_EQ(back.slots[1].id, 11u);
    EXPECT_STREQ(back.nested.name.value, "nest");
    EXPECT_EQ(back.after, 13u);
}

// The snapshot holds 2 elements, but the live buffer has room for 1 and no allocator. Restore logs
// this and leaves the count and contents as they are. It still steps over those bytes, so after is
// read from the right place.
TEST(ReflectClone, ArrayWithoutRoomForTheSnapshotIsLeftAndSkipped) {
    ArenaAllocator heap;
    Label items[2] = {{{"a", 1}, 1}, {{"bb", 2}, 2}};
    LabelList v = {};
    v.fixed_buffer = {2, 0, items};
    v.after = 42;
    std::vector<u8> snap = save(&LabelList_type, &v);

    Label one[1] = {{{"keep", 4}, 9}};
    LabelList back = {};
    back.fixed_buffer = {1, 0, one};
    LogCapture log;
    EXPECT_EQ(reflect_clone_restore(&LabelList_type, &back, snap.data(), heap.get()), snap.size());
    EXPECT_TRUE(log.has("lib", "reflect: cannot restore array field 'fixed_buffer' — 2 elements in the snapshot, room for 1 live; left as-is"));
    EXPECT_EQ(back.fixed_buffer.count, 1u);
    EXPECT_STREQ(one[0].text.value, "keep");
    EXPECT_EQ(back.after, 42u) << "the fields after it stay in step";
}

// A blob behind a pointer restores only into a blob with the same asset_size. The grown one, 72 +
// 16 = 88 bytes, is left unchanged, and after is still restored.
TEST(ReflectClone, OwnedBlobOfAnotherSizeIsLeftAsItIs) {
    Doc small = {};
    small.header.asset_size = sizeof(Doc);
    small.payload[0] = 5;
    Owner v = {&small, 3};
    std::vector<u8> snap = save(&Owner_type, &v);
    ASSERT_EQ(snap.size(), 4u + sizeof(Doc) + 4u);

    struct Grown {
        Doc doc;
        u8 more[16];
    } grown = {};
    grown.doc.header.asset_size = sizeof(Doc) + 16;
    Owner back = {&grown.doc, 0};
    LogCapture log;
    EXPECT_EQ(reflect_clone_restore(&Owner_type, &back, snap.data(), nullptr), snap.size());
    EXPECT_TRUE(log.has("lib", "reflect: cannot restore owned blob field 'doc' — size changed (72 snapshot, 88 live); left as-is"));
    EXPECT_EQ(grown.doc.payload[0], 0u);
    EXPECT_EQ(back.after, 3u);

    Doc same = {};
    same.header.asset_size = sizeof(Doc);
    back.doc = &same;
    reflect_clone_restore(&Owner_type, &back, snap.data(), nullptr);
    EXPECT_EQ(same.payload[0], 5u);

    // A null pointer saves only the 4-byte prefix plus after: 8 bytes in all.
    Owner nothing = {nullptr, 8};
    snap = save(&Owner_type, &nothing);
    EXPECT_EQ(snap.size(), 8u);
}

TEST(ReflectClone, BlobValueRestoresOnlyWhereItFits) {
    struct Image {
        Doc doc;
        u8 tail[8];
    } image = {};
    // Saving through Doc_type takes asset_size bytes, 72 + 8 = 80, so the snapshot includes the
    // tail past the Doc.
    image.doc.header.asset_size = sizeof(Doc) + 8;
    image.tail[7] = 0x5A;
    std::vector<u8> snap = save(&Doc_type, &image);
    ASSERT_EQ(snap.size(), sizeof(Doc) + 8);

    // A live Doc of 72 bytes cannot take the 80-byte snapshot and keeps its header. A live Image
    // of the same 80 bytes gets the tail byte back.
    Doc small = {};
    small.header.asset_size = sizeof(Doc);
    LogCapture log;
    EXPECT_EQ(reflect_clone_restore(&Doc_type, &small, snap.data(), nullptr), snap.size());
    EXPECT_TRUE(log.has("lib", "reflect: cannot restore blob 'Doc' — 80 bytes in the snapshot, 72 live; left as-is"));
    EXPECT_EQ(small.header.asset_size, sizeof(Doc));

    Image other = {};
    other.doc.header.asset_size = sizeof(Doc) + 8;
    reflect_clone_restore(&Doc_type, &other, snap.data(), nullptr);
    EXPECT_EQ(other.tail[7], 0x5A);
}

// Each restore that needs memory it cannot obtain is fatal. That covers owned text with no
// fallback allocator, and a dynamic array that must grow with no allocator of its own. It also
// covers a plain array whose snapshot has elements while the live record has no items pointer.
TEST(ReflectCloneDeath, MissingAllocatorsAreFatal) {
    Label v = {{"abc", 3}, 1};
    std::vector<u8> snap = save(&Label_type, &v);
    Label back = {};
    EXPECT_DEATH(reflect_clone_restore(&Label_type, &back, snap.data(), nullptr),
                 rx("assert triggered: reflect_clone: STRING restore needs fallback allocator"));

    u32 one[1] = {5};
    Holder h = {{1, 1, 0, 0, one, nullptr}, 0};
    snap = save(&Holder_type, &h);
    Holder empty = {{0, 0, 0, 0, nullptr, nullptr}, 0};
    EXPECT_DEATH(reflect_clone_restore(&Holder_type, &empty, snap.data(), nullptr),
                 rx("assert triggered: reflect_clone: DynArray restore needs to grow but field has no allocator"));

    Label items[1] = {{{"x", 1}, 1}};
    LabelList list = {};
    list.fixed_buffer = {1, 0, items};
    snap = save(&LabelList_type, &list);
    ArenaAllocator heap;
    LabelList no_items = {};
    EXPECT_DEATH(reflect_clone_restore(&LabelList_type, &no_items, snap.data(), heap.get()),
                 rx("assert triggered: reflect_clone: Array restore with non-zero len but items=NULL (no allocator on "
                    "Array; snapshot pre-dates the buffer)"));
}

}  // namespace

}  // namespace reflect_clone_test
