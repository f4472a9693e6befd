// kxtext: the writer's text for every kind, the reader's tolerance and its failures, the cook into
// blobs, and the faults the format must not have (truncated saves, texts that read back
// differently, non-finite floats, unknown fields, hostile array counts).
#include "lib/kxtext.h"
#include "lib/dyn_array.h"
#include "lib/string_builder.h"

#include <gtest/gtest.h>
#include <float.h>
#include <math.h>

#include <string>
#include <vector>

#include "reflect_test_support.h"
#include "test_support.h"

namespace {

// A one-field record, used nested inside Foo, as an array element type, and as a union variant.
struct Child {
    i32 a;
};
static const FieldDesc Child_fields[] = {REFLECT_FIELD(Child, a, FIELD_KIND_I32)};
REFLECT_TYPE(Child, Child_fields);

struct Foo {
    u32 count;
    StringBlob label;
    f32 pos[2];
    Child child;
};
// The reader requires present fields to keep this declaration order; the out-of-order test relies
// on it.
static const FieldDesc Foo_fields[] = {
    REFLECT_FIELD(Foo, count, FIELD_KIND_U32),
    REFLECT_BLOB_STRING(Foo, label),
    REFLECT_FIELD(Foo, pos, FIELD_KIND_VEC2),
    REFLECT_STRUCT(Foo, child, Child),
};
REFLECT_TYPE(Foo, Foo_fields);

// Value 1 has no name, so unnamed values such as 5 are written and read as plain numbers.
enum Tint { TINT_RED = 0, TINT_BLUE = 2 };
static const EnumValue Tint_values[] = {REFLECT_ENUM_VALUE(TINT_RED), REFLECT_ENUM_VALUE(TINT_BLUE)};
REFLECT_ENUM_DESC(Tint, Tint_values);

// One field of every scalar kind, written in this order. The handle and native fields never appear
// in the written text and read back as zero.
struct Scalars {
    u8 u8v;
    u16 u16v;
    u32 u32v;
    u64 u64v;
    i8 i8v;
    i16 i16v;
    i32 i32v;
    i64 i64v;
    f32 f32v;
    f64 f64v;
    b32 flag;
    f32 v3[3];
    f32 v4[4];
    f32 m[16];
    i32 tint;
    u64 entity;
    u64 handle;
    String32Bytes title;
    const char* native;
    u32 after;
};
static const FieldDesc Scalars_fields[] = {
    REFLECT_FIELD(Scalars, u8v, FIELD_KIND_U8),       REFLECT_FIELD(Scalars, u16v, FIELD_KIND_U16),
    REFLECT_FIELD(Scalars, u32v, FIELD_KIND_U32),     REFLECT_FIELD(Scalars, u64v, FIELD_KIND_U64),
    REFLECT_FIELD(Scalars, i8v, FIELD_KIND_I8),       REFLECT_FIELD(Scalars, i16v, FIELD_KIND_I16),
    REFLECT_FIELD(Scalars, i32v, FIELD_KIND_I32),     REFLECT_FIELD(Scalars, i64v, FIELD_KIND_I64),
    REFLECT_FIELD(Scalars, f32v, FIELD_KIND_F32),     REFLECT_FIELD(Scalars, f64v, FIELD_KIND_F64),
    REFLECT_FIELD(Scalars, flag, FIELD_KIND_B32),     REFLECT_FIELD(Scalars, v3, FIELD_KIND_VEC3),
    REFLECT_FIELD(Scalars, v4, FIELD_KIND_VEC4),      REFLECT_FIELD(Scalars, m, FIELD_KIND_MAT4),
    REFLECT_ENUM(Scalars, tint, Tint),                REFLECT_FIELD(Scalars, entity, FIELD_KIND_ENTITY_REF),
    REFLECT_FIELD(Scalars, handle, FIELD_KIND_HANDLE), REFLECT_FIXED_STRING(Scalars, title, String32Bytes),
    REFLECT_CSTRING(Scalars, native),                 REFLECT_FIELD(Scalars, after, FIELD_KIND_U32),
};
// The note string is placed verbatim in the cook check's log line when this type is refused.
REFLECT_TYPE_NOT_PORTABLE(Scalars, Scalars_fields, "native: pointer (8 bytes on 64-bit, 4 on wasm32)");

// Opens with a BlobAssetHeader, which kxtext_to_blob requires of the root type. It covers each
// array and reference kind the cook supports.
struct Asset {
    BlobAssetHeader header;
    u32 count;
    StringBlob name;
    BlobArray children;  // of Child
    BlobArray numbers;   // of u32, element kind derived from the type
    BlobArray names;     // of StringBlob
    BlobArray refs;      // of BlobAssetRef to Foo assets
    BlobAssetRef model;
    BlobAssetRef file;
    // A counted array: its stored count decides how many of the four items are written, and a
    // count above 4 is written as 4.
    struct {
        u32 count;
        u32 pad;
        Child items[4];
    } slots;
    f32 fixed[3];
    u32 tail;
};
static const FieldDesc Asset_fields[] = {
    REFLECT_BLOB_HEADER(Asset, header),
    REFLECT_FIELD(Asset, count, FIELD_KIND_U32),
    REFLECT_BLOB_STRING(Asset, name),
    REFLECT_BLOB_ARRAY(Asset, children, Child, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(Asset, numbers, u32, FIELD_KIND_UNKNOWN),
    REFLECT_BLOB_ARRAY(Asset, names, StringBlob, FIELD_KIND_STRING),
    REFLECT_BLOB_ARRAY(Asset, refs, Foo, FIELD_KIND_ASSET_REF),
    REFLECT_ASSET_REF(Asset, model, Foo),
    REFLECT_FILE_REF(Asset, file),
    REFLECT_COUNTED_ARRAY(Asset, slots, Child, FIELD_KIND_STRUCT),
    REFLECT_FIXED_ARRAY(Asset, fixed, f32, FIELD_KIND_F32),
    REFLECT_FIELD(Asset, tail, FIELD_KIND_U32),
};
REFLECT_TYPE(Asset, Asset_fields);

struct Shape {
    i32 kind;
    union {
        f32 radius;
        Child box;
        f32 whole[2];
    } u;
    u32 after;
};
// Shape.kind selects which variant is written and read. In the union test, kind 9, which no
// variant claims, comes out as the last variant, "whole".
static const UnionVariant Shape_variants[] = {
    {"radius", FIELD_KIND_F32, 4, nullptr, 0},
    {"box", FIELD_KIND_STRUCT, 4, &Child_type, 1},
    {"whole", FIELD_KIND_VEC2, 8, nullptr, 2},
};
static const UnionDesc Shape_union = {3, Shape_variants, 8};
static const FieldDesc Shape_fields[] = {
    REFLECT_FIELD(Shape, kind, FIELD_KIND_ENUM),
    REFLECT_UNION(Shape, u, Shape, 0),
    REFLECT_FIELD(Shape, after, FIELD_KIND_U32),
};
REFLECT_TYPE(Shape, Shape_fields);

// It carries its own header, so when embedded through a pointer field it cooks as a nested blob
// asset with its own magic, type hash and size.
struct Embedded {
    BlobAssetHeader header;
    u32 v;
    StringBlob note;
};
static const FieldDesc Embedded_fields[] = {
    REFLECT_BLOB_HEADER(Embedded, header),
    REFLECT_FIELD(Embedded, v, FIELD_KIND_U32),
    REFLECT_BLOB_STRING(Embedded, note),
};
REFLECT_TYPE(Embedded, Embedded_fields);

// A blob that embeds another blob asset through a relative record pointer.
struct Container {
    BlobAssetHeader header;
    Embedded* inner;
    Embedded* missing;
    u32 after;
};
static const FieldDesc Container_fields[] = {
    REFLECT_BLOB_HEADER(Container, header),
    REFLECT_STRUCT_PTR(Container, inner, Embedded),
    REFLECT_STRUCT_PTR(Container, missing, Embedded),
    REFLECT_FIELD(Container, after, FIELD_KIND_U32),
};
REFLECT_TYPE(Container, Container_fields);

// A record with a run-time array: a DynArray when live, a BlobArray and 16 zero bytes in blob form.
struct Holder {
    u32 n;
    DynArray items;  // of Child
    DynArray ids;    // of u64 entity references
    u32 tail;
};
static const FieldDesc Holder_fields[] = {
    REFLECT_FIELD(Holder, n, FIELD_KIND_U32),
    REFLECT_DYN_ARRAY(Holder, items, Child, FIELD_KIND_STRUCT),
    REFLECT_DYN_ARRAY(Holder, ids, u64, FIELD_KIND_ENTITY_REF),
    REFLECT_FIELD(Holder, tail, FIELD_KIND_U32),
};
REFLECT_TYPE(Holder, Holder_fields);

// Each test gets its own scratch context and arena heap. builder_open records whether a
// BlobBuilder is still open, so TearDown can close it.
class Kxtext : public ::testing::Test {
protected:
    ScratchContext context;
    ArenaAllocator heap;
    BlobBuilder builder = {};
    b32 builder_open = 0;

    void TearDown() override {
        if (builder_open) blob_builder_close(&builder);
    }

    // Passing `ok` lets the failure tests see a false result without it failing the test.
    std::string write(const TypeDesc* t, const void* v, u32 version, b32* ok = nullptr) {
        StringBuilder sb;
        sb_create(&sb, 0, heap.get());
        b32 r = kxtext_write(&sb, t, v, version);
        if (ok) *ok = r;
        else EXPECT_TRUE(r);
        // sb.buf may still be null when nothing was appended, hence the fallback to an empty
        // string.
        return std::string(sb.buf ? sb.buf : "", sb.len);
    }

    // Reads a document into a record allocated in an open builder, as the cook does.
    template <typename T>
    T* read(const std::string& text, const TypeDesc* t, b32* ok = nullptr, u32* version = nullptr) {
        // Each call starts a fresh builder, so the returned record stays valid only until the next
        // read or TearDown. The root is allocated first, before the reader adds strings and arrays
        // behind it.
        if (builder_open) blob_builder_close(&builder);
        blob_builder_open(&builder, context.scratch(), 0);
        builder_open = 1;
        T* root = (T*)blob_builder_alloc(&builder, t->size, t->align, nullptr);
        b32 r = kxtext_read(String{text.data(), (u32)text.size()}, t, root, version, &builder);
        if (ok) *ok = r;
        else EXPECT_TRUE(r) << text;
        return root;
    }
};

// The string is copied out, so the result outlives the blob it came from.
std::string str(const StringBlob& s) {
    String v = blob_string_get(&s);
    return std::string(v.value, v.len);
}

// A Foo followed by the text its label points at, as in a blob.
struct FooImage {
    Foo foo;
    char text[64];
    void set_label(const char* s) {
        snprintf(text, sizeof text, "%s", s);
        blob_set_offset(&foo.label.offset, text);
        foo.label.len = (u32)strlen(s);
    }
};

// The exact text kxtext_write produces for a Foo at version 3: type and version lines, a "---"
// separator, one line per field, and nested record fields indented by two spaces.
const char kFooText[] = "type Foo\nversion 3\n---\ncount 5\nlabel \"ab\"\npos 1.000000 0.500000\nchild\n  a -4\n";

TEST_F(Kxtext, WritesTheDocumentByteForByte) {
    FooImage image = {};
    image.foo.count = 5;
    image.set_label("ab");
    image.foo.pos[0] = 1;
    image.foo.pos[1] = 0.5f;
    image.foo.child.a = -4;
    EXPECT_EQ(write(&Foo_type, &image.foo, 3), kFooText);
}

TEST_F(Kxtext, ReadsTheDocumentBack) {
    u32 version = 0;
    Foo* foo = read<Foo>(kFooText, &Foo_type, nullptr, &version);
    EXPECT_EQ(version, 3u);
    EXPECT_EQ(foo->count, 5u);
    EXPECT_EQ(str(foo->label), "ab");
    EXPECT_EQ(foo->pos[0], 1.0f);
    EXPECT_EQ(foo->pos[1], 0.5f);
    EXPECT_EQ(foo->child.a, -4);
}

TEST_F(Kxtext, FloatsUseTheFewestDecimalsThatReadBack) {
    // Six decimals are the minimum. 1/3 needs eight to read back as the same f32, so more are
    // written only when six would not round-trip.
    struct Case { f32 v; const char* text; } f32_cases[] = {
        {1.0f / 3.0f, "0.33333334"}, {0.5f, "0.500000"}, {0.1f, "0.100000"}, {-2.25f, "-2.250000"},
        {-0.0f, "0.000000"},         {1e10f, "10000000000.000000"},
        // Beyond the 64-bit scaled range the integer part is written whole.
        {1e20f, "100000002004087734272.000000"},
        {FLT_MAX, "340282346638528859811704183484516925440.000000"},
    };
    for (const Case& c : f32_cases) {
        Scalars s = {};
        s.f32v = c.v;
        std::string text = write(&Scalars_type, &s, 1);
        // The field is searched for between newlines, so the line must match exactly and carry
        // nothing else.
        EXPECT_NE(text.find("\nf32v " + std::string(c.text) + "\n"), std::string::npos) << c.text << "\n" << text;
        Scalars* back = read<Scalars>(text, &Scalars_type);
        EXPECT_EQ(back->f32v, c.v) << c.text;
    }
    struct Case64 { f64 v; const char* text; } f64_cases[] = {
        {0.1, "0.100000"}, {0.5, "0.500000"}, {1.0 / 3.0, "0.3333333333333333"}, {2.0 / 3.0, "0.6666666666666666"},
        {123456.789, "123456.789000"}, {-1e-3, "-0.001000"}, {1e15 + 0.25, "1000000000000000.250000"},
        {1180591620717411303424.0, "1180591620717411303424.000000"},
    };
    for (const Case64& c : f64_cases) {
        Scalars s = {};
        s.f64v = c.v;
        std::string text = write(&Scalars_type, &s, 1);
        EXPECT_NE(text.find("\nf64v " + std::string(c.text) + "\n"), std::string::npos) << c.text << "\n" << text;
        Scalars* back = read<Scalars>(text, &Scalars_type);
        EXPECT_EQ(back->f64v, c.v) << c.text;
    }
}

TEST_F(Kxtext, NonFiniteFloatsAreWrittenAndReadBack) {
    Scalars s = {};
    // Infinities and NaN are written as inf, -inf and nan, both as scalars and inside vectors.
    s.f32v = -INFINITY;
    s.f64v = NAN;
    s.v3[0] = INFINITY;
    s.v3[1] = NAN;
    s.v3[2] = -INFINITY;
    std::string text = write(&Scalars_type, &s, 1);
    EXPECT_NE(text.find("\nf32v -inf\nf64v nan\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nv3 inf nan -inf\n"), std::string::npos) << text;
    Scalars* back = read<Scalars>(text, &Scalars_type);
    EXPECT_TRUE(isinf(back->f32v) && back->f32v < 0);
    EXPECT_TRUE(isnan(back->f64v));
    EXPECT_TRUE(isinf(back->v3[0]) && back->v3[0] > 0);
    EXPECT_TRUE(isnan(back->v3[1]));
    EXPECT_TRUE(isinf(back->v3[2]) && back->v3[2] < 0);
}

TEST_F(Kxtext, EveryScalarKindRoundTrips) {
    Scalars s;
    // Zeroing the whole struct, padding included, lets the memcmp at the end compare it with the
    // read-back copy byte for byte.
    memset(&s, 0, sizeof s);
    s.u8v = 255;
    s.u16v = 65535;
    s.u32v = 4000000000u;
    s.u64v = UINT64_MAX;
    s.i8v = -128;
    s.i16v = -32768;
    s.i32v = INT32_MIN;
    s.i64v = INT64_MIN + 1;
    s.flag = 7;
    s.v4[3] = 2.5f;
    s.m[0] = 1;
    s.tint = TINT_BLUE;
    // Slot 9 in the low word and 5 in the high word give 5·2^32 + 9 = 21474836489, the number
    // expected in the text.
    s.entity = (5ull << 32) | 9;
    s.handle = 1234;
    s.title.len = 3;
    // Four bytes are copied so the terminating NUL comes along, as the fixed string's value.
    memcpy(s.title.value, "a`b", 4);
    s.native = "not written";
    s.after = 1;
    std::string text = write(&Scalars_type, &s, 1);
    const char* expected =
        "type Scalars\nversion 1\n---\nu8v 255\nu16v 65535\nu32v 4000000000\nu64v 18446744073709551615\ni8v -128\n"
        "i16v -32768\ni32v -2147483648\ni64v -9223372036854775807\nf32v 0.000000\nf64v 0.000000\nflag true\n"
        "v3 0.000000 0.000000 0.000000\nv4 0.000000 0.000000 0.000000 2.500000\nm \ntint TINT_BLUE\n"
        "entity 21474836489\ntitle \"a`b\"\nafter 1\n";
    EXPECT_EQ(text, expected);
    Scalars* back = read<Scalars>(text, &Scalars_type);
    // The expected struct is adjusted to what the text can carry: handle and native are not
    // written, the "m" line holds no numbers so m reads back zero, and the flag's 7 returns as 1.
    s.handle = 0;
    s.native = nullptr;
    s.m[0] = 0;
    s.flag = 1;  // any non-zero value is written "true" and reads back as 1
    EXPECT_EQ(memcmp(back, &s, sizeof s), 0);
}

TEST_F(Kxtext, TextIsQuotedSoThatItReadsBackTheSame) {
    // Text goes in double quotes unless it contains one, in which case backticks are used. Spaces,
    // tabs and an empty string survive inside the quotes.
    struct Case { const char* text; const char* written; } cases[] = {
        {"", "\"\""}, {"plain words", "\"plain words\""}, {"say \"hi\"", "`say \"hi\"`"}, {"tick`s", "\"tick`s\""},
        {"  padded\t", "\"  padded\t\""},
    };
    for (const Case& c : cases) {
        FooImage image = {};
        image.set_label(c.text);
        std::string text = write(&Foo_type, &image.foo, 1);
        EXPECT_NE(text.find("\nlabel " + std::string(c.written) + "\n"), std::string::npos) << text;
        Foo* back = read<Foo>(text, &Foo_type);
        EXPECT_EQ(str(back->label), c.text);
    }
}

TEST_F(Kxtext, TextThatCannotBeQuotedFailsTheWrite) {
    // None of these can be quoted: one contains both quote characters, the others a line break.
    const char* cases[] = {"both \" and `", "two\nlines", "carriage\rreturn"};
    for (const char* c : cases) {
        FooImage image = {};
        image.set_label(c);
        LogCapture log;
        b32 ok = 1;
        write(&Foo_type, &image.foo, 1, &ok);
        EXPECT_FALSE(ok) << c;
        ASSERT_EQ(log.count, 1u);
        EXPECT_EQ(std::string(log.messages[0]).rfind("kxtext_write: the text of 'label' holds", 0), 0u) << log.messages[0];
    }
}

TEST_F(Kxtext, AFixedBuilderThatRunsOutOfRoomReportsFailure) {
    FooImage image = {};
    image.foo.count = 5;
    image.set_label("ab");
    image.foo.pos[0] = 1;
    image.foo.pos[1] = 0.5f;
    image.foo.child.a = -4;
    const std::string full = kFooText;
    std::vector<char> buf(full.size() + 1);
    // Every room up to the text's exact length fails. The write only succeeds with one byte more
    // than the text.
    for (u64 cap = 0; cap <= full.size(); ++cap) {
        StringBuilder sb;
        sb_init(&sb, buf.data(), cap);
        EXPECT_FALSE(kxtext_write(&sb, &Foo_type, &image.foo, 3)) << "room " << cap;
    }
    StringBuilder sb;
    sb_init(&sb, buf.data(), full.size() + 1);
    EXPECT_TRUE(kxtext_write(&sb, &Foo_type, &image.foo, 3));
    EXPECT_EQ(std::string(sb.buf, sb.len), full);
}

TEST_F(Kxtext, ArraysRecordsReferencesAndFixedArrays) {
    // Arrays write their count first: scalars and strings follow on the same line, record elements
    // on indented lines separated by a blank line. References are written as a path and a type
    // name, and "u8" makes the file reference one byte per element.
    const std::string text =
        "type Asset\nversion 2\n---\ncount 3\nname \"asset\"\nchildren 2\n  a 1\n\n  a -2\nnumbers 3 7 8 9\n"
        "names 2 \"x\" `q\"`\nrefs 2\n  \"a.kxa\" Foo\n\n  \"b.kxa\" Foo\nmodel \"m.kxa\" Foo\nfile \"f.png\" u8\n"
        "slots 2\n  a 5\n\n  a 6\nfixed 3 1.000000 2.000000 3.000000\ntail 9\n";
    u32 size = 0;
    Asset* a = (Asset*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &Asset_type, &size, heap.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->header.magic, BLOB_ASSET_MAGIC);
    EXPECT_EQ(a->header.version, 23u);
    EXPECT_EQ(a->header.asset_type_hash, fnv1a32_cstr("Asset"));
    EXPECT_EQ(a->header.asset_size, size);
    // The cooked image is allocated with 16-byte alignment.
    EXPECT_EQ((uintptr_t)a % 16, 0u);
    EXPECT_EQ(str(a->name), "asset");
    u32 n = 0;
    const Child* children = BLOB_ARRAY_GET(Child, &a->children, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(children[1].a, -2);
    const u32* numbers = BLOB_ARRAY_GET(u32, &a->numbers, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(numbers[2], 9u);
    const StringBlob* names = BLOB_ARRAY_GET(StringBlob, &a->names, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(str(names[1]), "q\"");
    const BlobAssetRef* refs = BLOB_ARRAY_GET(BlobAssetRef, &a->refs, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(str(refs[1].path), "b.kxa");
    EXPECT_EQ(refs[1].type_size, sizeof(Foo));
    EXPECT_EQ(refs[1].typehash, fnv1a32_cstr("Foo"));
    EXPECT_EQ(str(a->model.path), "m.kxa");
    EXPECT_EQ(a->model.typehash, fnv1a32_cstr("Foo"));
    EXPECT_EQ(a->file.type_size, 1u);
    EXPECT_EQ(a->file.typehash, fnv1a32_cstr("u8"));
    EXPECT_EQ(a->slots.count, 2u);
    EXPECT_EQ(a->slots.items[1].a, 6);
    EXPECT_EQ(a->fixed[2], 3.0f);
    EXPECT_EQ(a->tail, 9u);

    // The blob writes back to the same text.
    EXPECT_EQ(write(&Asset_type, a, 2), text);
}

TEST_F(Kxtext, FixedArraysWriteTheirStoredCountOrEverySlot) {
    Asset a = {};
    a.slots.count = 2;
    a.slots.items[0].a = 1;
    a.slots.items[1].a = 2;
    a.fixed[1] = 0.5f;
    std::string text = write(&Asset_type, &a, 1);
    // The fixed array always writes all three slots, while the counted array writes only its
    // stored two.
    EXPECT_NE(text.find("\nslots 2\n  a 1\n\n  a 2\nfixed 3 0.000000 0.500000 0.000000\n"), std::string::npos) << text;
    a.slots.count = 99;  // a stored count above the capacity writes the capacity
    text = write(&Asset_type, &a, 1);
    EXPECT_NE(text.find("\nslots 4\n"), std::string::npos) << text;
}

TEST_F(Kxtext, UnionsWriteTheSelectedMember) {
    struct Case { i32 kind; const char* entry; } cases[] = {
        {0, "radius 1.500000\n"}, {1, "box\n  a 3\n"}, {2, "whole 1.500000 0.000000\n"}, {9, "whole 1.500000 0.000000\n"},
    };
    for (const Case& c : cases) {
        Shape s = {};
        s.kind = c.kind;
        // Only the selected member is set and the rest of the struct is zero, so a byte-for-byte
        // compare after reading checks that nothing else was touched.
        if (c.kind == 1) s.u.box.a = 3;
        else s.u.radius = 1.5f;
        s.after = 4;
        std::string text = write(&Shape_type, &s, 1);
        EXPECT_EQ(text, "type Shape\nversion 1\n---\nkind " + std::to_string(c.kind) + "\n" + c.entry + "after 4\n");
        Shape* back = read<Shape>(text, &Shape_type);
        EXPECT_EQ(memcmp(back, &s, sizeof s), 0) << c.entry;
    }
}

TEST_F(Kxtext, EnumsWithoutANameAreNumbers) {
    Scalars s = {};
    s.tint = 5;
    std::string text = write(&Scalars_type, &s, 1);
    EXPECT_NE(text.find("\ntint 5\n"), std::string::npos);
    EXPECT_EQ(read<Scalars>(text, &Scalars_type)->tint, 5);
}

TEST_F(Kxtext, ReaderIsTolerantOfOmittedAndMalformedValues) {
    // The results as traced: 4294967297 in a u32 reads 1; "u64v -5" reads 5 and "a1b2" reads 12;
    // "12abc" reads 12; "+7" reads 7 and "- 7" reads 0; only lowercase "true" sets the flag;
    // unknown enum names read 0; an unclosed quote takes the rest of the line; titles are cut to
    // 31 characters.
    struct Case { const char* body; u32 u32v; u64 u64v; i32 i32v; b32 flag; i32 tint; const char* title; } cases[] = {
        {"", 0, 0, 0, 0, 0, ""},
        {"u32v\n", 0, 0, 0, 0, 0, ""},
        {"u32v -5\nu64v -5\n", 0, 5, 0, 0, 0, ""},
        {"u32v 4294967297\nu64v a1b2\ni32v 12abc\n", 1, 12, 12, 0, 0, ""},
        {"i32v +7\nflag True\n", 0, 0, 7, 0, 0, ""},
        {"i32v - 7\nflag true\n", 0, 0, 0, 1, 0, ""},
        {"tint 2\n", 0, 0, 0, 0, 2, ""},
        {"tint TINT_BLUE\n", 0, 0, 0, 0, 2, ""},
        {"tint NOT_A_TINT\n", 0, 0, 0, 0, 0, ""},
        {"title \"unclosed text\n", 0, 0, 0, 0, 0, "unclosed text"},
        {"title \"0123456789012345678901234567890123456789\"\n", 0, 0, 0, 0, 0, "0123456789012345678901234567890"},
    };
    for (const Case& c : cases) {
        u32 version = 77;
        // The type name is not checked, and a version that is not a number is reported as 0.
        Scalars* s = read<Scalars>(std::string("type X\nversion zz\n---\n") + c.body, &Scalars_type, nullptr, &version);
        EXPECT_EQ(version, 0u);
        EXPECT_EQ(s->u32v, c.u32v) << c.body;
        EXPECT_EQ(s->u64v, c.u64v) << c.body;
        EXPECT_EQ(s->i32v, c.i32v) << c.body;
        EXPECT_EQ(s->flag, c.flag) << c.body;
        EXPECT_EQ(s->tint, c.tint) << c.body;
        EXPECT_STREQ(s->title.value, c.title) << c.body;
        EXPECT_EQ(s->title.len, strlen(c.title));
    }
    b32 ok = 1;
    // Without the "---" line, the read fails.
    read<Scalars>("type Scalars\nversion 1\nu32v 5\n", &Scalars_type, &ok);
    EXPECT_FALSE(ok) << "a document without its separator";
}

TEST_F(Kxtext, FieldOutOfDeclarationOrderFailsTheRead) {
    LogCapture log;
    b32 ok = 1;
    // Reading stops at the first field that is out of order: child, read earlier, keeps its -4,
    // and count is never stored.
    Foo* foo = read<Foo>("type Foo\nversion 3\n---\nchild\n  a -4\ncount 5\n", &Foo_type, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("lib",
                        "kxtext: field 'count' in struct 'Foo' is out of declaration order — .kxt field order must match the "
                        "struct definition (fields may be omitted, but present fields must stay in declared order)."));
    EXPECT_EQ(foo->child.a, -4);
    EXPECT_EQ(foo->count, 0u);
    u32 size = 7;
    // A repeated field also counts as out of order, so the cook returns null.
    std::string text = "type Foo\n---\ncount 1\ncount 2\n";
    EXPECT_EQ(kxtext_to_blob(String{text.data(), (u32)text.size()}, &Asset_type, &size, heap.get()), nullptr);
}

TEST_F(Kxtext, UnknownFieldsAreSkippedWithTheirNestedLines) {
    // Unknown names are skipped together with every more deeply indented line under them, at any
    // nesting level. "pos 1 2" shows that integers are accepted for floats.
    const std::string text =
        "type Foo\nversion 3\n---\nolder 1 2 3\ncount 5\nretired\n  count 99\n  deeper\n    a 7\n\n  a 8\n"
        "label \"ab\"\npos 1 2\nchild\n  gone \"x\"\n    a 100\n  a -4\n";
    Foo* foo = read<Foo>(text, &Foo_type);
    EXPECT_EQ(foo->count, 5u);
    EXPECT_EQ(str(foo->label), "ab");
    EXPECT_EQ(foo->child.a, -4);
    EXPECT_EQ(foo->pos[1], 2.0f);
}

TEST_F(Kxtext, RecordsEndAtAFieldOfAnEnclosingRecord) {
    // A line holding a field of the enclosing record ends the array early: a count of 3 with two
    // elements listed leaves the third zeroed.
    const std::string text = "type Asset\n---\nchildren 3\n  a 1\n\n  a 2\ntail 4\n";
    u32 size = 0;
    Asset* a = (Asset*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &Asset_type, &size, heap.get());
    ASSERT_NE(a, nullptr);
    u32 n = 0;
    const Child* children = BLOB_ARRAY_GET(Child, &a->children, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(children[1].a, 2);
    EXPECT_EQ(children[2].a, 0);
    EXPECT_EQ(a->tail, 4u);
}

TEST_F(Kxtext, ArrayCountsTheTextCannotHoldFailTheRead) {
    // Each count is larger than the remaining text could hold as elements, so it is refused before
    // allocation with a single log line. A count that only exceeds the elements actually listed is
    // accepted, as shown below.
    const char* cases[] = {
        "numbers 4294967296 1\n",
        "numbers 99999999999999999999999\n",
        "numbers 100000 1 2 3\n",
        "children 3000000000\n  a 1\n",
        "refs 1000\n  \"a\" Foo\n",
    };
    for (const char* body : cases) {
        LogCapture log;
        std::string text = std::string("type Asset\n---\n") + body + "tail 1\n";
        u32 size = 0;
        EXPECT_EQ(kxtext_to_blob(String{text.data(), (u32)text.size()}, &Asset_type, &size, heap.get()), nullptr) << body;
        ASSERT_EQ(log.count, 1u) << body;
        EXPECT_EQ(std::string(log.messages[0]).rfind("kxtext: array '", 0), 0u) << log.messages[0];
    }
    // A count the text can hold reads, missing elements staying zero.
    std::string text = "type Asset\n---\nnumbers 3 1\ntail 1\n";
    u32 size = 0;
    Asset* a = (Asset*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &Asset_type, &size, heap.get());
    ASSERT_NE(a, nullptr);
    u32 n = 0;
    const u32* numbers = BLOB_ARRAY_GET(u32, &a->numbers, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(numbers[0], 1u);
    EXPECT_EQ(numbers[2], 0u);
}

TEST_F(Kxtext, EmptyStringsPointAtANulInsideTheBlob) {
    std::string text = "type Asset\n---\nname \"\"\n";
    u32 size = 0;
    const u8* image = (const u8*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &Asset_type, &size, heap.get());
    ASSERT_NE(image, nullptr);
    const Asset* a = (const Asset*)image;
    EXPECT_EQ(a->name.len, 0u);
    // Even for an empty string, the offset is relative to the StringBlob field and points past the
    // root record, at a NUL byte inside the blob.
    const u8* chars = (const u8*)&a->name + a->name.offset;
    EXPECT_GE(chars, image + sizeof(Asset));
    EXPECT_LT(chars, image + size);
    EXPECT_EQ(*chars, 0);
}

TEST_F(Kxtext, WithoutABuilderArraysAndStringsAreDropped) {
    const std::string text = "type Asset\n---\ncount 2\nname \"n\"\nchildren 2\n  a 1\n\n  a 2\nnumbers 2 5 6\nslots 1\n  a 3\ntail 7\n";
    Asset a;
    // Filling with 0xFF shows that dropped strings and arrays are written as empty rather than
    // left untouched. The counted array lives inside the record, so it is still read.
    memset(&a, 0xFF, sizeof a);
    EXPECT_TRUE(kxtext_read(String{text.data(), (u32)text.size()}, &Asset_type, &a, nullptr, nullptr));
    EXPECT_EQ(a.count, 2u);
    EXPECT_EQ(a.name.len, 0u);
    EXPECT_EQ(a.children.size, 0u);
    EXPECT_EQ(a.numbers.size, 0u);
    EXPECT_EQ(a.slots.count, 1u);
    EXPECT_EQ(a.slots.items[0].a, 3);
    EXPECT_EQ(a.tail, 7u);
}

TEST_F(Kxtext, ParseRecordsRangesAndStopsAtTheCallersSyntax) {
    const std::string text = "count 5\nchild\n  a 2\ncomponent Other\n  x 1\n";
    KxtextCursor c = {text.data(), (u32)text.size(), 0, 1};
    KxtextRanges ranges = {};
    ranges.allocator = heap.get();
    Foo foo;
    b32 error = 0;
    // Parsing stops at "component", which is not a Foo field, and leaves the cursor on that line
    // for the caller. The return value of 3 counts the lines consumed.
    u32 lines = kxtext_parse(&c, &Foo_type, &foo, nullptr, &ranges, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(c.line, 4u);
    EXPECT_EQ(text.substr(c.pos, 9), "component");
    EXPECT_EQ(ranges.base, &foo);
    ASSERT_EQ(ranges.count, 2u);
    EXPECT_EQ(ranges.items[0].offset, offsetof(Foo, count));
    EXPECT_EQ(ranges.items[1].offset, offsetof(Foo, child));
    // The child range covers the whole 4-byte Child, not just the line that set it.
    EXPECT_EQ(ranges.items[1].size, 4u);

    // Only the fields the ranges touch are written; a partly covered record by its covered fields.
    foo.pos[0] = 3;
    StringBuilder sb;
    sb_create(&sb, 0, heap.get());
    EXPECT_TRUE(kxtext_write_ranges(&sb, &Foo_type, &foo, 0, ranges.items, ranges.count));
    EXPECT_EQ(std::string(sb.buf, sb.len), "count 5\nchild\n  a 2\n");
    // A range touching only the bytes of pos[1] still writes all of pos, and 2 bytes of child
    // write child's covered field. Indent level 1 prefixes each line with two spaces.
    KxtextRange partial[] = {{offsetof(Foo, pos) + 4, 4}, {offsetof(Foo, child), 2}};
    sb.len = 0;
    EXPECT_TRUE(kxtext_write_ranges(&sb, &Foo_type, &foo, 1, partial, 2));
    EXPECT_EQ(std::string(sb.buf, sb.len), "  pos 3.000000 0.000000\n  child\n    a 2\n");
}

TEST_F(Kxtext, RunTimeArraysAreTextOnlyInBlobForm) {
    // A live value: the run-time arrays are left out of the text.
    Holder live = {};
    live.n = 1;
    live.tail = 2;
    dyn_array_init(&live.items, heap.get(), 4, sizeof(Child), 0);
    DYN_ARRAY_PUSH(Child, &live.items, Child{7});
    StringBuilder sb;
    sb_create(&sb, 0, heap.get());
    EXPECT_TRUE(kxtext_write_fields(&sb, &Holder_type, &live, 1));
    EXPECT_EQ(std::string(sb.buf, sb.len), "  n 1\n  tail 2\n");

    // The same value in blob form: its arrays are written and read like BlobArrays.
    blob_builder_open(&builder, context.scratch(), 0);
    builder_open = 1;
    Holder* v = (Holder*)blob_builder_alloc(&builder, sizeof(Holder), 8, nullptr);
    v->n = 1;
    v->tail = 2;
    // blob_builder_array allocates 2 Child elements behind the root and points the field at them.
    // The DynArray is reinterpreted as a BlobArray.
    Child* items = (Child*)blob_builder_array(&builder, (BlobArray*)&v->items, 2, &Child_type, 4);
    items[0].a = 7;
    items[1].a = -3;
    u64* ids = (u64*)blob_builder_array(&builder, (BlobArray*)&v->ids, 3, &u64_type, 8);
    ids[0] = 10;
    ids[2] = 1ull << 40;
    sb.len = 0;
    EXPECT_TRUE(kxtext_write_fields_blob_form(&sb, &Holder_type, v, 1));
    const std::string text = "  n 1\n  items 2\n    a 7\n\n    a -3\n  ids 3 10 0 1099511627776\n  tail 2\n";
    EXPECT_EQ(std::string(sb.buf, sb.len), text);

    struct Case {
        b32 blob_form;
        u32 items, ids;
    } cases[] = {{1, 2, 3}, {0, 0, 0}};
    for (const Case& c : cases) {
        KxtextCursor cur = {text.data(), (u32)text.size(), 0, 1};
        Holder* back = (Holder*)blob_builder_alloc(&builder, sizeof(Holder), 8, nullptr);
        b32 error = 0;
        KxtextRanges ranges = {};
        ranges.allocator = heap.get();
        // The same text, read both ways: the blob-form parse fills the arrays, while the plain
        // parse skips their lines and leaves them empty.
        if (c.blob_form) kxtext_parse_blob_form(&cur, &Holder_type, back, &builder, &ranges, &error);
        else kxtext_parse(&cur, &Holder_type, back, &builder, &ranges, &error);
        EXPECT_FALSE(error);
        EXPECT_EQ(cur.pos, text.size()) << "every line is taken, read or skipped";
        EXPECT_EQ(back->n, 1u);
        EXPECT_EQ(back->tail, 2u);
        const BlobArray* a = (const BlobArray*)&back->items;
        const BlobArray* r = (const BlobArray*)&back->ids;
        // BlobArray.size is in bytes: 2 Child elements × 4 bytes and 3 u64 elements × 8 bytes.
        EXPECT_EQ(a->size, c.items * 4u);
        EXPECT_EQ(r->size, c.ids * 8u);
        // Past the BlobArray the field's bytes stay zero in either form.
        static const u8 zeros[16] = {};
        EXPECT_EQ(memcmp((const u8*)&back->items + 16, zeros, 16), 0);
        EXPECT_EQ(memcmp((const u8*)&back->ids + 16, zeros, 16), 0);
        // The plain parse records ranges only for n and tail. The blob form adds one range per
        // array.
        EXPECT_EQ(ranges.count, c.blob_form ? 4u : 2u);
        if (!c.blob_form) continue;
        EXPECT_EQ(a->type_size, 4u);
        EXPECT_EQ(a->typehash, fnv1a32_cstr("Child"));
        const Child* got = (const Child*)((const u8*)a + a->offset);
        EXPECT_EQ(got[0].a, 7);
        EXPECT_EQ(got[1].a, -3);
        const u64* got_ids = (const u64*)((const u8*)r + r->offset);
        EXPECT_EQ(got_ids[0], 10u);
        EXPECT_EQ(got_ids[1], 0u);
        EXPECT_EQ(got_ids[2], 1ull << 40);
        // The ranges of a run-time array cover all 32 bytes, so an override writes it whole.
        EXPECT_EQ(ranges.items[1].offset, offsetof(Holder, items));
        EXPECT_EQ(ranges.items[1].size, 32u);
        sb.len = 0;
        EXPECT_TRUE(kxtext_write_ranges_blob_form(&sb, &Holder_type, back, 1, &ranges.items[1], 1));
        EXPECT_EQ(std::string(sb.buf, sb.len), "  items 2\n    a 7\n\n    a -3\n");
    }
}

TEST_F(Kxtext, EmbeddedRecordsCookAsNestedBlobs) {
    const std::string text = "type Container\nversion 1\n---\ninner\n  v 5\n  note \"n\"\nafter 2\n";
    u32 size = 0;
    const u8* image = (const u8*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &Container_type, &size, heap.get());
    ASSERT_NE(image, nullptr);
    const Container* c = (const Container*)image;
    i32 offset;
    // The pointer field holds a 32-bit offset relative to the field itself, so it is read with
    // memcpy rather than as a pointer.
    memcpy(&offset, &c->inner, 4);
    ASSERT_GT(offset, 0);
    const Embedded* e = (const Embedded*)((const u8*)&c->inner + offset);
    EXPECT_EQ(e->v, 5u);
    EXPECT_EQ(str(e->note), "n");
    EXPECT_EQ(e->header.magic, BLOB_ASSET_MAGIC);
    EXPECT_EQ(e->header.version, 23u);
    EXPECT_EQ(e->header.asset_type_hash, fnv1a32_cstr("Embedded"));
    // The nested asset's size runs from its own start to the end of the whole blob.
    EXPECT_EQ(e->header.asset_size, size - (u64)((const u8*)e - image));
    EXPECT_EQ(c->missing, nullptr);
    EXPECT_EQ(c->after, 2u);
    EXPECT_EQ(write(&Container_type, image, 1), text);

    // Without a blob to put it in, the record's lines are skipped.
    Container plain;
    // Without a builder, the embedded record's lines are skipped and the field is set to null.
    EXPECT_TRUE(kxtext_read(String{text.data(), (u32)text.size()}, &Container_type, &plain, nullptr, nullptr));
    EXPECT_EQ(plain.inner, nullptr);
    EXPECT_EQ(plain.after, 2u);
}

TEST_F(Kxtext, CookingATypeWithoutAHeaderIsFatal) {
    u32 size = 0;
    EXPECT_DEATH(kxtext_to_blob(String{"---\n", 4}, &Foo_type, &size, heap.get()),
                 rx("assert triggered: kxtext_to_blob: type 'Foo' does not open with a BlobAssetHeader"));
}

TEST_F(Kxtext, CookCheckRefusesTypesWithNativePointers) {
    // Asset has no native pointers, so the check passes and logs nothing.
    EXPECT_TRUE(kxtext_cook_check(&Asset_type, "assets/a.kxt"));
    LogCapture log;
    EXPECT_FALSE(kxtext_cook_check(&Scalars_type, "Scalars"));
    EXPECT_TRUE(log.has("lib",
                        "cook: Scalars: Scalars.native: pointer (8 bytes on 64-bit, 4 on wasm32) -- cooked data is shared by "
                        "64-bit and wasm builds; use Ptr64 / StringBlob / BlobArray / a fixed string (String64Bytes)"));
    // Without a layout note, the log falls back to a generic "layout differs between targets"
    // message.
    TypeDesc unnoted = Scalars_type;
    unnoted.layout_note = nullptr;
    EXPECT_FALSE(kxtext_cook_check(&unnoted, "x"));
    EXPECT_TRUE(log.has("lib",
                        "cook: x: Scalars.layout differs between targets -- cooked data is shared by 64-bit and wasm builds; "
                        "use Ptr64 / StringBlob / BlobArray / a fixed string (String64Bytes)"));
}

TEST_F(Kxtext, TokensPrimitivesAndComponentHashes) {
    String64Bytes out;
    std::string long_token(100, 'k');
    // A 100-character token is cut to 63 characters plus a NUL so it fits String64Bytes.
    kxtext_copy_token(String{long_token.data(), 100}, &out);
    EXPECT_EQ(out.len, 63u);
    EXPECT_EQ(out.value[63], 0);
    const TypeDesc* prims[] = {&u8_type, &u16_type, &u32_type, &u64_type, &i8_type, &i16_type,
                               &i32_type, &i64_type, &f32_type, &f64_type, &b32_type};
    // The eleven primitive types map to 0 through 10 in this order. A record type and null both
    // give 0, the same as u8.
    for (u32 k = 0; k < 11; ++k) EXPECT_EQ(kxtext_primitive_kind(prims[k]), k);
    EXPECT_EQ(kxtext_primitive_kind(&Foo_type), 0u);
    EXPECT_EQ(kxtext_primitive_kind(nullptr), 0u);

    const std::string text = "entity 1\n  component Foo\r\n\n  component\n  component Child extra\ncomponentX Foo\n";
    KxtextHashList list = {};
    list.allocator = heap.get();
    // Only lines whose first word is exactly "component" and that carry a name count. A trailing
    // "\r" and any extra words are ignored, while a bare "component" and "componentX" are skipped.
    entity_text_component_hashes(String{text.data(), (u32)text.size()}, &list);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.items[0], fnv1a32_cstr("Foo"));
    EXPECT_EQ(list.items[1], fnv1a32_cstr("Child"));
}

}  // namespace
