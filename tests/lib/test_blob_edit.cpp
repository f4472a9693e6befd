// Blob copies with edits: array insert, remove, swap and duplicate, string replacement, the
// defaults of new elements, the refusal of out-of-range indices, and the self-contained result.
#include "lib/blob_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reflect_test_support.h"
#include "test_support.h"

namespace {

// A 16-byte colour with four f32 fields. It is reflected only through the hand-made descriptor
// below.
struct TestColor {
    f32 r, g, b, a;
};
static const FieldDesc TestColor_fields[] = {
    REFLECT_FIELD(TestColor, r, FIELD_KIND_F32),
    REFLECT_FIELD(TestColor, g, FIELD_KIND_F32),
    REFLECT_FIELD(TestColor, b, FIELD_KIND_F32),
    REFLECT_FIELD(TestColor, a, FIELD_KIND_F32),
};
// The defaults know the colour type by its name.
static const TypeDesc ColorF32_desc = {"ColorF32", 16, 4, 4, 1, TestColor_fields, reflect_name_hash("ColorF32"), nullptr};

struct Pair {
    f32 x, y;
};
static const FieldDesc Pair_fields[] = {REFLECT_FIELD(Pair, x, FIELD_KIND_F32), REFLECT_FIELD(Pair, y, FIELD_KIND_F32)};
REFLECT_TYPE(Pair, Pair_fields);

// Neither value is zero, so a new record's enum default (the first value, 7) can be told apart
// from zeroed memory.
enum EditShape { EDIT_SHAPE_ROUND = 7, EDIT_SHAPE_SQUARE = 9 };
static const EnumValue EditShape_values[] = {REFLECT_ENUM_VALUE(EDIT_SHAPE_ROUND), REFLECT_ENUM_VALUE(EDIT_SHAPE_SQUARE)};
REFLECT_ENUM_DESC(EditShape, EditShape_values);

// One record holding every field kind the copy walks: strings, an array of strings, a scalar, an
// enum, a typed vec4, a nested struct and an asset reference with its own path string.
struct EditItem {
    StringBlob name;
    BlobArray tags;  // of StringBlob
    u32 value;
    i32 shape;
    TestColor tint;
    Pair offset;
    StringBlob note;
    BlobAssetRef model;
};
static const FieldDesc EditItem_fields[] = {
    REFLECT_BLOB_STRING(EditItem, name),
    REFLECT_BLOB_ARRAY(EditItem, tags, StringBlob, FIELD_KIND_STRING),
    REFLECT_FIELD(EditItem, value, FIELD_KIND_U32),
    REFLECT_ENUM(EditItem, shape, EditShape),
    reflect_with_type(REFLECT_FIELD(EditItem, tint, FIELD_KIND_VEC4), &ColorF32_desc),
    REFLECT_STRUCT(EditItem, offset, Pair),
    REFLECT_BLOB_STRING(EditItem, note),
    REFLECT_FILE_REF(EditItem, model),
};
REFLECT_TYPE(EditItem, EditItem_fields);

// The root record: a header (whose dependencies are a string array) followed by arrays of 4-byte,
// 8-byte and record elements, and a title.
struct EditDoc {
    BlobAssetHeader header;
    BlobArray items;    // of EditItem
    BlobArray numbers;  // of u32
    BlobArray names;    // of StringBlob
    BlobArray wide;     // of u64
    StringBlob title;
};
static const FieldDesc EditDoc_fields[] = {
    REFLECT_BLOB_HEADER(EditDoc, header),
    REFLECT_BLOB_ARRAY(EditDoc, items, EditItem, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(EditDoc, numbers, u32, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(EditDoc, names, StringBlob, FIELD_KIND_STRING),
    REFLECT_BLOB_ARRAY(EditDoc, wide, u64, FIELD_KIND_U64),
    REFLECT_BLOB_STRING(EditDoc, title),
};
REFLECT_TYPE(EditDoc, EditDoc_fields);

// What a document holds, in plain C++ values.
struct ItemSpec {
    std::string name;
    std::vector<std::string> tags;
    u32 value = 0;
    i32 shape = 0;
    TestColor tint = {};
    Pair offset = {};
    std::string note;
    std::string model;
    u32 model_type_size = 0;
    u32 model_typehash = 0;
    // The floats are compared by their bytes, so values must match bit for bit, with no float
    // tolerance.
    bool operator==(const ItemSpec& o) const {
        return name == o.name && tags == o.tags && value == o.value && shape == o.shape &&
               memcmp(&tint, &o.tint, sizeof tint) == 0 && memcmp(&offset, &o.offset, sizeof offset) == 0 &&
               note == o.note && model == o.model && model_type_size == o.model_type_size && model_typehash == o.model_typehash;
    }
};

struct DocSpec {
    std::vector<ItemSpec> items;
    std::vector<u32> numbers;
    std::vector<std::string> names;
    std::vector<u64> wide;
    std::string title;
    // Mirrors the header's dependency strings, so header content takes part in every comparison.
    std::vector<std::string> deps;
    bool operator==(const DocSpec& o) const {
        return items == o.items && numbers == o.numbers && names == o.names && wide == o.wide && title == o.title &&
               deps == o.deps;
    }
};

void put_strings(BlobBuilder* b, BlobArray* field, const std::vector<std::string>& texts) {
    // The StringBlob array is allocated before its strings. Each element is then pointed at a
    // string allocated later, so the element pointers must stay valid while the builder grows.
    StringBlob* s = (StringBlob*)blob_builder_array(b, field, (u32)texts.size(), &StringBlob_type, 4);
    for (size_t i = 0; i < texts.size(); ++i) blob_builder_string(b, &s[i], texts[i].data(), (u32)texts[i].size());
}

// Builds a blob from a plain description, in the same order read_doc reads it back. The result is
// copied out before the local arenas go away.
std::vector<u8> build_doc(const DocSpec& blob_desc) {
    ScratchContext scratch;
    ArenaAllocator heap;
    BlobBuilder b;
    blob_builder_open(&b, scratch.scratch(), 0);
    EditDoc* doc = (EditDoc*)blob_builder_alloc(&b, sizeof(EditDoc), alignof(EditDoc), nullptr);
    doc->header.magic = BLOB_ASSET_MAGIC;
    doc->header.version = BLOB_ASSET_VERSION;
    // An arbitrary marker that TheCopyStandsAloneWithTheSourceHeader expects to see carried into
    // edited copies.
    doc->header.layout_hash = 5;
    put_strings(&b, &doc->header.dependencies, blob_desc.deps);
    // The record array is allocated before any of its strings. The loop then fills each record in
    // place while further strings and arrays land after it.
    EditItem* items = (EditItem*)blob_builder_array(&b, &doc->items, (u32)blob_desc.items.size(), &EditItem_type, alignof(EditItem));
    for (size_t i = 0; i < blob_desc.items.size(); ++i) {
        const ItemSpec& s = blob_desc.items[i];
        blob_builder_string(&b, &items[i].name, s.name.data(), (u32)s.name.size());
        put_strings(&b, &items[i].tags, s.tags);
        items[i].value = s.value;
        items[i].shape = s.shape;
        items[i].tint = s.tint;
        items[i].offset = s.offset;
        blob_builder_string(&b, &items[i].note, s.note.data(), (u32)s.note.size());
        blob_builder_string(&b, &items[i].model.path, s.model.data(), (u32)s.model.size());
        items[i].model.type_size = s.model_type_size;
        items[i].model.typehash = s.model_typehash;
    }
    u32* numbers = (u32*)blob_builder_array(&b, &doc->numbers, (u32)blob_desc.numbers.size(), &u32_type, 4);
    for (size_t i = 0; i < blob_desc.numbers.size(); ++i) numbers[i] = blob_desc.numbers[i];
    put_strings(&b, &doc->names, blob_desc.names);
    u64* wide = (u64*)blob_builder_array(&b, &doc->wide, (u32)blob_desc.wide.size(), &u64_type, 8);
    for (size_t i = 0; i < blob_desc.wide.size(); ++i) wide[i] = blob_desc.wide[i];
    blob_builder_string(&b, &doc->title, blob_desc.title.data(), (u32)blob_desc.title.size());
    u32 size = 0;
    u8* image = (u8*)blob_builder_finish(&b, &doc->header, "EditDoc", &size, heap.get());
    blob_builder_close(&b);
    // Copied into a vector because the image lives in the local arena, which is released on
    // return.
    return std::vector<u8>(image, image + size);
}

std::string text_of(const StringBlob* s) {
    String t = blob_string_get(s);
    return std::string(t.value, t.len);
}

// An empty array yields a count of 0 and an empty vector.
std::vector<std::string> strings_of(const BlobArray* a) {
    u32 n = 0;
    const StringBlob* s = BLOB_ARRAY_GET(StringBlob, a, &n);
    std::vector<std::string> out;
    for (u32 i = 0; i < n; ++i) out.push_back(text_of(&s[i]));
    return out;
}

// Rebuilds the plain description field by field. Equality of two descriptions therefore compares
// content, not byte layout.
DocSpec read_doc(const void* blob) {
    const EditDoc* doc = (const EditDoc*)blob;
    DocSpec blob_desc;
    blob_desc.deps = strings_of(&doc->header.dependencies);
    u32 n = 0;
    const EditItem* items = BLOB_ARRAY_GET(EditItem, &doc->items, &n);
    for (u32 i = 0; i < n; ++i) {
        ItemSpec s;
        s.name = text_of(&items[i].name);
        s.tags = strings_of(&items[i].tags);
        s.value = items[i].value;
        s.shape = items[i].shape;
        s.tint = items[i].tint;
        s.offset = items[i].offset;
        s.note = text_of(&items[i].note);
        s.model = text_of(&items[i].model.path);
        s.model_type_size = items[i].model.type_size;
        s.model_typehash = items[i].model.typehash;
        blob_desc.items.push_back(s);
    }
    const u32* numbers = BLOB_ARRAY_GET(u32, &doc->numbers, &n);
    blob_desc.numbers.assign(numbers, numbers + n);
    blob_desc.names = strings_of(&doc->names);
    const u64* wide = BLOB_ARRAY_GET(u64, &doc->wide, &n);
    blob_desc.wide.assign(wide, wide + n);
    blob_desc.title = text_of(&doc->title);
    return blob_desc;
}

// Every string (empty ones too) and every array of the document points inside the image, strings
// end in a NUL, and arrays keep their elements' alignment.
void expect_self_contained(const u8* blob, u32 size) {
    // Adds the field's position in the image to its relative offset. The target must lie within
    // [0, size] together with its bytes, and sit on the given alignment. An empty array may end
    // exactly at size.
    auto inside = [&](const void* field, i32 offset, u64 bytes, u64 align, const char* what) {
        i64 at = (i64)((const u8*)field - blob) + offset;
        EXPECT_TRUE(at >= 0 && (u64)at + bytes <= size) << what << " at " << at;
        EXPECT_EQ((u64)at % align, 0u) << what << " at " << at;
    };
    auto check_string = [&](const StringBlob* s, const char* what) {
        // A string occupies len + 1 bytes because of its terminating NUL.
        inside(s, s->offset, (u64)s->len + 1, 4, what);
        EXPECT_EQ(((const char*)s + s->offset)[s->len], 0) << what;
    };
    auto check_strings = [&](const BlobArray* a, const char* what) {
        inside(a, a->offset, a->size, 4, what);
        // Divides the byte size by 8, the size of a StringBlob, to count the elements.
        for (u32 i = 0; i < a->size / 8; ++i) check_string((const StringBlob*)((const u8*)a + a->offset) + i, what);
    };
    const EditDoc* doc = (const EditDoc*)blob;
    EXPECT_EQ(doc->header.asset_size, size);
    check_strings(&doc->header.dependencies, "dependencies");
    inside(&doc->items, doc->items.offset, doc->items.size, alignof(EditItem), "items");
    const EditItem* items = (const EditItem*)((const u8*)&doc->items + doc->items.offset);
    // The item count comes from the byte size divided by sizeof(EditItem), the same way the reader
    // derives it.
    for (u32 i = 0; i < doc->items.size / sizeof(EditItem); ++i) {
        check_string(&items[i].name, "item name");
        check_strings(&items[i].tags, "item tags");
        check_string(&items[i].note, "item note");
        check_string(&items[i].model.path, "item model");
    }
    inside(&doc->numbers, doc->numbers.offset, doc->numbers.size, 4, "numbers");
    check_strings(&doc->names, "names");
    inside(&doc->wide, doc->wide.offset, doc->wide.size, 8, "wide");
    check_string(&doc->title, "title");
}

// Fills every field with a non-default value, so the defaults in an inserted record stand out, and
// a copy that dropped a field would fail the comparison.
ItemSpec item(const char* name, std::vector<std::string> tags, u32 value) {
    ItemSpec s;
    s.name = name;
    s.tags = tags;
    s.value = value;
    s.shape = EDIT_SHAPE_SQUARE;
    s.tint = {1, 0.5f, 0.25f, 1};
    s.offset = {3, 4};
    s.note = std::string("note of ") + name;
    s.model = std::string("cooked/models/") + name + ".kxa";
    s.model_type_size = 248;
    s.model_typehash = 0xABCD;
    return s;
}

// Two items, three numbers, three names, two wide values, a title and one dependency. The same
// function gives both the source and the baseline for every expected result.
DocSpec sample_doc() {
    DocSpec d;
    d.items = {item("crate", {"wood", "heavy"}, 1), item("barrel", {"metal"}, 2)};
    d.numbers = {10, 20, 30};
    d.names = {"alpha", "beta", "gamma"};
    d.wide = {0x1111111111111111ull, 0x2222222222222222ull};
    d.title = "Docks";
    d.deps = {"cooked/textures/wood.kxa"};
    return d;
}

struct EditFixture : testing::Test {
    ScratchContext scratch;
    ArenaAllocator heap;
    // Each test starts from a freshly built source image.
    std::vector<u8> source = build_doc(sample_doc());
    const EditDoc* doc() const { return (const EditDoc*)source.data(); }
    const EditItem* source_items() const {
        u32 n = 0;
        return BLOB_ARRAY_GET(EditItem, &doc()->items, &n);
    }
    // The field must be the address of an array inside source. index2 matters only for a swap, and
    // text only for an insert. On a refusal the result is null, and the image check is skipped.
    u8* edit(const BlobArray* field, i32 op, i32 index, i32 index2 = 0, String text = {}) {
        u32 size = 0;
        u8* out = (u8*)blob_copy_edit_array(&EditDoc_type, source.data(), field, op, index, index2, text, &size, heap.get());
        if (out) expect_self_contained(out, size);
        return out;
    }
    // Unlike edit, this checks the result unconditionally, so a null result would fail here.
    u8* replace(const StringBlob* field, const std::string& text) {
        u32 size = 0;
        u8* out = (u8*)blob_copy_set_string(&EditDoc_type, source.data(), field, text.data(), (u32)text.size(), &size, heap.get());
        expect_self_contained(out, size);
        return out;
    }
};

TEST_F(EditFixture, ArrayOperationsFollowTheIndexMapping) {
    struct Case {
        i32 op, index, index2;
        std::vector<u32> numbers;
    } cases[] = {
        {BLOB_EDIT_INSERT, 0, 0, {0, 10, 20, 30}},
        {BLOB_EDIT_INSERT, 1, 0, {10, 0, 20, 30}},
        {BLOB_EDIT_INSERT, 3, 0, {10, 20, 30, 0}},  // at the length: appends
        {BLOB_EDIT_REMOVE, 0, 0, {20, 30}},
        {BLOB_EDIT_REMOVE, 2, 0, {10, 20}},
        {BLOB_EDIT_SWAP, 0, 2, {30, 20, 10}},
        {BLOB_EDIT_SWAP, 2, 1, {10, 30, 20}},
        {BLOB_EDIT_SWAP, 1, 1, {10, 20, 30}},
        {BLOB_EDIT_DUPLICATE, 0, 0, {10, 10, 20, 30}},
        {BLOB_EDIT_DUPLICATE, 2, 0, {10, 20, 30, 30}},
    };
    for (const Case& c : cases) {
        u8* out = edit(&doc()->numbers, c.op, c.index, c.index2);
        ASSERT_NE(out, nullptr) << c.op << " " << c.index;
        DocSpec expected = sample_doc();
        expected.numbers = c.numbers;
        EXPECT_EQ(read_doc(out), expected) << "op " << c.op << " index " << c.index << "," << c.index2;
    }
}

TEST_F(EditFixture, OutOfRangeEditsAreRefusedWithALogLine) {
    // A copy of the sample whose numbers array is empty, so that a remove at 0 has no element to
    // take.
    std::vector<u8> empty_numbers_source = [] {
        DocSpec d = sample_doc();
        d.numbers.clear();
        return build_doc(d);
    }();
    const EditDoc* empty_doc = (const EditDoc*)empty_numbers_source.data();
    struct Case {
        const void* blob;
        const BlobArray* field;
        i32 op, index, index2;
        const char* message;
    } cases[] = {
        {doc(), &doc()->numbers, BLOB_EDIT_INSERT, 4, 0, "blob_copy_edit_array: insert at 4 is out of range for an array of 3 elements"},
        {doc(), &doc()->numbers, BLOB_EDIT_INSERT, -1, 0, "blob_copy_edit_array: insert at -1 is out of range for an array of 3 elements"},
        {doc(), &doc()->numbers, BLOB_EDIT_REMOVE, 3, 0, "blob_copy_edit_array: remove at 3 is out of range for an array of 3 elements"},
        {doc(), &doc()->items, BLOB_EDIT_REMOVE, -2, 0, "blob_copy_edit_array: remove at -2 is out of range for an array of 2 elements"},
        {empty_doc, &empty_doc->numbers, BLOB_EDIT_REMOVE, 0, 0, "blob_copy_edit_array: remove at 0 is out of range for an array of 0 elements"},
        {doc(), &doc()->names, BLOB_EDIT_SWAP, 0, 3, "blob_copy_edit_array: swap of 0 and 3 is out of range for an array of 3 elements"},
        {doc(), &doc()->names, BLOB_EDIT_SWAP, -1, 0, "blob_copy_edit_array: swap of -1 and 0 is out of range for an array of 3 elements"},
        {doc(), &doc()->items, BLOB_EDIT_DUPLICATE, 2, 0, "blob_copy_edit_array: duplicate at 2 is out of range for an array of 2 elements"},
        {doc(), &doc()->numbers, 4, 0, 0, "blob_copy_edit_array: unknown operation 4"},
        {doc(), &doc()->numbers, -1, 0, 0, "blob_copy_edit_array: unknown operation -1"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        u32 size = 123;
        // Size starts at 123, so the test can show that a refusal sets it to 0. The text is passed
        // even where it is unused.
        void* out = blob_copy_edit_array(&EditDoc_type, c.blob, c.field, c.op, c.index, c.index2, {"x", 1}, &size, heap.get());
        EXPECT_EQ(out, nullptr) << c.message;
        EXPECT_EQ(size, 0u) << c.message;
        // The message must be logged under the "lib" channel. On failure, the first captured line
        // is printed for comparison.
        EXPECT_TRUE(log.has("lib", c.message)) << c.message << " / logged: " << (log.count ? log.messages[0] : "nothing");
    }
}

TEST_F(EditFixture, StringArrayInsertTakesTheTextOnlyForInsert) {
    // The insert text becomes the new string element.
    u8* with_text = edit(&doc()->names, BLOB_EDIT_INSERT, 1, 0, {"delta", 5});
    EXPECT_EQ(read_doc(with_text).names, (std::vector<std::string>{"alpha", "delta", "beta", "gamma"}));
    // Without text, the new element is empty.
    u8* without = edit(&doc()->names, BLOB_EDIT_INSERT, 3);
    EXPECT_EQ(read_doc(without).names, (std::vector<std::string>{"alpha", "beta", "gamma", ""}));
    // A duplicate copies the element and ignores the text it is given.
    u8* duplicated = edit(&doc()->names, BLOB_EDIT_DUPLICATE, 0, 0, {"ignored", 7});
    EXPECT_EQ(read_doc(duplicated).names, (std::vector<std::string>{"alpha", "alpha", "beta", "gamma"}));
}

TEST_F(EditFixture, ANewRecordGetsTheDefaults) {
    // Inserting at 2 in a two-item array appends a fresh record whose fields come from reflection,
    // not from any existing item.
    u8* out = edit(&doc()->items, BLOB_EDIT_INSERT, 2, 0, {"lamp", 4});
    ASSERT_NE(out, nullptr);
    DocSpec got = read_doc(out);
    ASSERT_EQ(got.items.size(), 3u);
    const ItemSpec& fresh = got.items[2];
    EXPECT_EQ(fresh.name, "lamp") << "the first string takes the insert text";
    EXPECT_EQ(fresh.note, "") << "later strings are empty";
    EXPECT_TRUE(fresh.tags.empty());
    EXPECT_EQ(fresh.value, 0u);
    EXPECT_EQ(fresh.shape, EDIT_SHAPE_ROUND) << "an enum takes its first value";
    EXPECT_EQ(fresh.tint.r, 0.239f);
    EXPECT_EQ(fresh.tint.g, 0.278f);
    EXPECT_EQ(fresh.tint.b, 0.42f);
    EXPECT_EQ(fresh.tint.a, 1.0f);
    EXPECT_EQ(fresh.offset.x, 0.0f);
    EXPECT_EQ(fresh.model, "");
    EXPECT_EQ(fresh.model_type_size, 0u);
    EXPECT_EQ(fresh.model_typehash, 0u);

    u32 n = 0;
    const EditItem* items = BLOB_ARRAY_GET(EditItem, &((const EditDoc*)out)->items, &n);
    // An empty array in a new record still carries its element size (8, a StringBlob) and its type
    // hash, so typed reads of it succeed.
    EXPECT_EQ(items[2].tags.size, 0u);
    EXPECT_EQ(items[2].tags.type_size, 8u);
    EXPECT_EQ(items[2].tags.typehash, fnv1a32_cstr("StringBlob"));
    EXPECT_EQ(items[2].model.handle, 0u);

    DocSpec expected = sample_doc();
    expected.items.push_back(fresh);
    EXPECT_EQ(got, expected) << "everything else is copied unchanged";
}

TEST_F(EditFixture, ADuplicatedRecordIsASeparateCopy) {
    u8* out = edit(&doc()->items, BLOB_EDIT_DUPLICATE, 0);
    DocSpec got = read_doc(out);
    DocSpec expected = sample_doc();
    expected.items.insert(expected.items.begin() + 1, expected.items[0]);
    EXPECT_EQ(got, expected);
    u32 n = 0;
    const EditItem* items = BLOB_ARRAY_GET(EditItem, &((const EditDoc*)out)->items, &n);
    ASSERT_EQ(n, 3u);
    // The duplicated record's strings and tags sit at different addresses from the originals, so
    // editing one later cannot change the other.
    EXPECT_NE(blob_string_get(&items[0].name).value, blob_string_get(&items[1].name).value);
    u32 t0 = 0, t1 = 0;
    EXPECT_NE(BLOB_ARRAY_GET(StringBlob, &items[0].tags, &t0), BLOB_ARRAY_GET(StringBlob, &items[1].tags, &t1));
}

TEST_F(EditFixture, TheEditReachesAnArrayInsideARecord) {
    const EditItem* items = source_items();
    // The field lives inside the second item of the source, and the copy reaches it by walking the
    // records.
    u8* out = edit(&items[1].tags, BLOB_EDIT_INSERT, 1, 0, {"rusty", 5});
    DocSpec expected = sample_doc();
    expected.items[1].tags = {"metal", "rusty"};
    EXPECT_EQ(read_doc(out), expected);

    // A swap inside a nested array: the first item's tags are reversed.
    out = edit(&items[0].tags, BLOB_EDIT_SWAP, 0, 1);
    expected = sample_doc();
    expected.items[0].tags = {"heavy", "wood"};
    EXPECT_EQ(read_doc(out), expected);
}

TEST_F(EditFixture, ReplacingAStringLeavesTheRestAlone) {
    const EditItem* items = source_items();
    struct Case {
        const StringBlob* field;
        std::string text;
        // Each case applies the same change to the expected description, so every other field must
        // compare equal.
        void (*expect)(DocSpec*, const std::string&);
    } cases[] = {
        {&doc()->title, "The long harbour of the northern docks", [](DocSpec* d, const std::string& t) { d->title = t; }},
        {&doc()->title, "", [](DocSpec* d, const std::string& t) { d->title = t; }},
        {&items[1].name, "cask", [](DocSpec* d, const std::string& t) { d->items[1].name = t; }},
        {&items[0].model.path, "cooked/models/box.kxa", [](DocSpec* d, const std::string& t) { d->items[0].model = t; }},
    };
    for (const Case& c : cases) {
        u8* out = replace(c.field, c.text);
        DocSpec expected = sample_doc();
        c.expect(&expected, c.text);
        EXPECT_EQ(read_doc(out), expected) << c.text;
    }
    // An empty text has len 0 and still points at a NUL inside the new blob (checked by replace).
    const EditDoc* emptied = (const EditDoc*)replace(&doc()->title, "");
    EXPECT_EQ(emptied->title.len, 0u);
}

TEST_F(EditFixture, TheCopyStandsAloneWithTheSourceHeader) {
    u8* out = edit(&doc()->names, BLOB_EDIT_INSERT, 0, 0, {"zero", 4});
    const EditDoc* copy = (const EditDoc*)out;
    // The copy keeps the source's magic, version and layout_hash. The type hash is stored widened
    // to u64.
    EXPECT_EQ(copy->header.magic, BLOB_ASSET_MAGIC);
    EXPECT_EQ(copy->header.version, 23u);
    EXPECT_EQ(copy->header.asset_type_hash, (u64)fnv1a32_cstr("EditDoc"));
    EXPECT_EQ(copy->header.layout_hash, 5u);
    // The size grows because the copy holds an extra string.
    EXPECT_GT(copy->header.asset_size, doc()->header.asset_size);
    EXPECT_EQ((uintptr_t)out % 16, 0u);

    DocSpec expected = sample_doc();
    expected.names.insert(expected.names.begin(), "zero");
    memset(source.data(), 0xCD, source.size());  // nothing of the copy may refer back to the source
    EXPECT_EQ(read_doc(out), expected);
}

TEST_F(EditFixture, ACopyWithoutAnEditIsEqual) {
    u32 size = 0;
    // A null field means a plain copy. The operation and the index 99, out of range for any array
    // here, are then ignored.
    u8* out = (u8*)blob_copy_edit_array(&EditDoc_type, source.data(), nullptr, BLOB_EDIT_REMOVE, 99, 0, {}, &size, heap.get());
    ASSERT_NE(out, nullptr);
    expect_self_contained(out, size);
    EXPECT_EQ(read_doc(out), sample_doc());
    // The same holds for string replacement with a null field and a null text.
    out = (u8*)blob_copy_set_string(&EditDoc_type, source.data(), nullptr, nullptr, 0, &size, heap.get());
    EXPECT_EQ(read_doc(out), sample_doc());
}

TEST_F(EditFixture, AResultInTheCallersScratchArenaOutlivesTheCopy) {
    Allocator over_scratch;
    // Both results are allocated from the caller's scratch arena, and the first is read only after
    // the second copy has run.
    allocator_from_arena(&over_scratch, scratch.context.temp[0]);
    u32 size = 0;
    u8* first = (u8*)blob_copy_edit_array(&EditDoc_type, source.data(), &doc()->numbers, BLOB_EDIT_REMOVE, 0, 0, {}, &size,
                                          &over_scratch);
    u8* second = (u8*)blob_copy_set_string(&EditDoc_type, source.data(), &doc()->title, "Quay", 4, &size, &over_scratch);
    DocSpec expected = sample_doc();
    expected.numbers = {20, 30};
    EXPECT_EQ(read_doc(first), expected) << "the second copy's builder must not reuse the first result's memory";
    expected = sample_doc();
    expected.title = "Quay";
    EXPECT_EQ(read_doc(second), expected);
}

// Unions, counted fixed arrays of records and embedded records are walked too.
struct Label {
    StringBlob text;
    u32 weight;
    u32 pad_;
};
static const FieldDesc Label_fields[] = {REFLECT_BLOB_STRING(Label, text), REFLECT_FIELD(Label, weight, FIELD_KIND_U32)};
REFLECT_TYPE(Label, Label_fields);

enum PartKind { PART_KIND_REF = 0, PART_KIND_LABEL = 1 };
static const EnumValue PartKind_values[] = {REFLECT_ENUM_VALUE(PART_KIND_REF), REFLECT_ENUM_VALUE(PART_KIND_LABEL)};
REFLECT_ENUM_DESC(PartKind, PartKind_values);
// Variants are an asset reference (24 bytes) and a Label record (16 bytes). The union's size is
// 24. The test sets kind 0 for the reference and kind 1 for the label.
static const UnionVariant Part_variants[] = {
    {"ref", FIELD_KIND_ASSET_REF, 24, nullptr, 0},
    {"label", FIELD_KIND_STRUCT, 16, &Label_type, 1},
};
static const UnionDesc Part_union = {2, Part_variants, 24};

struct Part {
    i32 kind;
    u32 pad_;
    union {
        BlobAssetRef ref;
        Label label;
    } u;
};
static const FieldDesc Part_fields[] = {
    REFLECT_ENUM(Part, kind, PartKind),
    REFLECT_UNION(Part, u, Part, 0),
};
REFLECT_TYPE(Part, Part_fields);

// A root holding a fixed three-slot array with a count, a pointer to another whole blob, and a
// string.
struct Kit {
    BlobAssetHeader header;
    struct {
        u32 count;
        u32 pad_;
        Part items[3];
    } parts;
    EditDoc* embedded;
    StringBlob name;
};
static const FieldDesc Kit_fields[] = {
    REFLECT_BLOB_HEADER(Kit, header),
    REFLECT_COUNTED_ARRAY(Kit, parts, Part, FIELD_KIND_STRUCT),
    REFLECT_STRUCT_PTR(Kit, embedded, EditDoc),
    REFLECT_BLOB_STRING(Kit, name),
};
// Marked as not portable for the reason given, because the pointer's size depends on the target.
REFLECT_TYPE_NOT_PORTABLE(Kit, Kit_fields, "embedded: pointer (8 bytes on 64-bit, 4 on wasm32)");

TEST_F(EditFixture, UnionsFixedArraysAndEmbeddedRecordsAreCopied) {
    BlobBuilder b;
    blob_builder_open(&b, scratch.scratch(), 0);
    Kit* kit = (Kit*)blob_builder_alloc(&b, sizeof(Kit), alignof(Kit), nullptr);
    kit->header.magic = BLOB_ASSET_MAGIC;
    kit->header.version = BLOB_ASSET_VERSION;
    kit->parts.count = 2;  // the third slot is not in use and is left as it is
    kit->parts.items[0].kind = PART_KIND_REF;
    blob_builder_string(&b, &kit->parts.items[0].u.ref.path, "cooked/a.kxa", 12);
    kit->parts.items[0].u.ref.typehash = 77;
    kit->parts.items[1].kind = PART_KIND_LABEL;
    blob_builder_string(&b, &kit->parts.items[1].u.label.text, "handle", 6);
    kit->parts.items[1].u.label.weight = 3;
    // An absolute pointer to the source image. The copy has to bring that blob inside itself.
    kit->embedded = (EditDoc*)source.data();
    blob_builder_string(&b, &kit->name, "kit", 3);
    u32 size = 0;
    u8* kit_blob = (u8*)blob_builder_finish(&b, &kit->header, "Kit", &size, heap.get());
    blob_builder_close(&b);

    const Kit* src = (const Kit*)kit_blob;
    u32 out_size = 0;
    // Replacing the label's text requires walking the union's active variant inside the counted
    // array.
    const Kit* copy = (const Kit*)blob_copy_set_string(&Kit_type, kit_blob, &src->parts.items[1].u.label.text, "grip", 4,
                                                       &out_size, heap.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(out_size, copy->header.asset_size);
    EXPECT_EQ(text_of(&copy->parts.items[0].u.ref.path), "cooked/a.kxa");
    EXPECT_EQ(copy->parts.items[0].u.ref.typehash, 77u);
    EXPECT_EQ(text_of(&copy->parts.items[1].u.label.text), "grip");
    EXPECT_EQ(copy->parts.items[1].u.label.weight, 3u);
    EXPECT_EQ(text_of(&copy->name), "kit");
    for (const StringBlob* s : {&copy->parts.items[0].u.ref.path, &copy->parts.items[1].u.label.text, &copy->name}) {
        // Each string's target must land inside the copy.
        i64 at = (i64)((const u8*)s - (const u8*)copy) + s->offset;
        EXPECT_TRUE(at > 0 && (u64)at < out_size);
    }

    // The embedded record is copied whole and reached by a relative offset from the field.
    i32 offset = 0;
    // Only the first four bytes of the pointer field are read, as an i32 offset from the field.
    memcpy(&offset, &copy->embedded, sizeof(offset));
    const u8* embedded = (const u8*)&copy->embedded + offset;
    // The embedded blob starts 16-aligned relative to the copy and matches the source byte for
    // byte.
    EXPECT_EQ(((uintptr_t)embedded - (uintptr_t)copy) % 16, 0u);
    EXPECT_EQ(memcmp(embedded, source.data(), source.size()), 0);
    EXPECT_EQ(read_doc(embedded), sample_doc());
}

TEST(BlobEditDeath, BrokenArraysAndAlignmentsAreFatal) {
    ScratchContext scratch;
    ArenaAllocator heap;
    std::vector<u8> source = build_doc(sample_doc());
    EditDoc* doc = (EditDoc*)source.data();
    // 10 bytes are not a multiple of 4, so the numbers array is broken. The edit targets names,
    // yet the copy checks every array it walks, so it still dies.
    doc->numbers.size = 10;
    EXPECT_DEATH(blob_copy_edit_array(&EditDoc_type, doc, &doc->names, BLOB_EDIT_REMOVE, 0, 0, {}, nullptr, heap.get()),
                 rx("assert triggered: BlobPtr size not aligned to type_size. Total 10, Type Size 4, Remained 2"));

    // A root type of size 128 and alignment 128 that holds only a header field.
    static const FieldDesc wide_fields[] = {reflect_with_type(reflect_field("header", FIELD_KIND_BLOB_HEADER, 0, 56), &BlobAssetHeader_type)};
    static const TypeDesc wide_type = {"WideRoot", 128, 128, 1, 1, wide_fields, reflect_name_hash("WideRoot"), nullptr};
    alignas(128) u8 wide[128] = {};
    ((BlobAssetHeader*)wide)->asset_size = 128;
    // Copying needs a block aligned to 128, which is more than the builder's 64-byte block
    // alignment, so the copy is fatal.
    EXPECT_DEATH(blob_copy_set_string(&wide_type, wide, nullptr, nullptr, 0, nullptr, heap.get()),
                 rx("assert triggered: blob builder: alignment 128 exceeds the block alignment 64"));
}

}  // namespace
