// Reflected type tables: descriptors written with the REFLECT_ macros, the registry's lookups,
// its table sizes and its fatal checks, and the union member rule.
#include "lib/blob_asset.h"
#include "lib/reflect.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "reflect_test_support.h"
#include "test_support.h"

namespace {

// SHADE_LIGHT is 3 rather than 1, so the descriptor test can tell a stored value apart from a
// position.
enum Shade { SHADE_DARK = 0, SHADE_LIGHT = 3 };
static const EnumValue Shade_values[] = {REFLECT_ENUM_VALUE(SHADE_DARK), REFLECT_ENUM_VALUE(SHADE_LIGHT)};
REFLECT_ENUM_DESC(Shade, Shade_values);

struct Inner {
    i32 a;
};
static const FieldDesc Inner_fields[] = {REFLECT_FIELD(Inner, a, FIELD_KIND_I32)};
REFLECT_TYPE(Inner, Inner_fields);

// One field of each descriptor form, in the order the descriptor test indexes by position, f[0] to
// f[14]. Reordering these fields or their entries breaks ReflectDescriptors.
struct Sample {
    BlobAssetHeader header;
    u8 small;
    f32 scale;
    i32 shade;
    Inner inner;
    StringBlob label;
    String64Bytes title;
    BlobArray items;
    f32 weights[4];
    // A u32 count followed by three u64 values. u64 alignment puts the items at offset 8, after 4
    // bytes of padding.
    struct {
        u32 count;
        u64 items[3];
    } ids;
    BlobAssetRef model;
    BlobAssetRef file;
    // A native pointer makes Sample's layout differ between 64-bit builds and wasm32, which is why
    // REFLECT_TYPE_NOT_PORTABLE is used below.
    const char* note;
    Inner* owned;
    // Marked no_save in the entry list; the test reads it back as f[14].no_save.
    f32 view[16];
};
static const FieldDesc Sample_fields[] = {
    REFLECT_BLOB_HEADER(Sample, header),
    REFLECT_FIELD(Sample, small, FIELD_KIND_U8),
    REFLECT_FIELD(Sample, scale, FIELD_KIND_F32),
    REFLECT_ENUM(Sample, shade, Shade),
    REFLECT_STRUCT(Sample, inner, Inner),
    REFLECT_BLOB_STRING(Sample, label),
    REFLECT_FIXED_STRING(Sample, title, String64Bytes),
    REFLECT_BLOB_ARRAY(Sample, items, Inner, FIELD_KIND_STRUCT),
    REFLECT_FIXED_ARRAY(Sample, weights, f32, FIELD_KIND_F32),
    REFLECT_COUNTED_ARRAY(Sample, ids, u64, FIELD_KIND_U64),
    REFLECT_ASSET_REF(Sample, model, Inner),
    REFLECT_FILE_REF(Sample, file),
    REFLECT_CSTRING(Sample, note),
    REFLECT_STRUCT_PTR(Sample, owned, Inner),
    reflect_no_save(REFLECT_FIELD(Sample, view, FIELD_KIND_MAT4)),
};
REFLECT_TYPE_NOT_PORTABLE(Sample, Sample_fields, "note: pointer (8 bytes on 64-bit, 4 on wasm32)");

// The names are listed in kind-value order, so field_kind_name(k) must equal names[k] for k from 0
// to 26. Any value from 27 upwards maps to "out-of-range", including 0xFFFFFFFF.
TEST(ReflectKinds, ValuesAndNamesFollowTheOverviewOrder) {
    const char* names[] = {"U8",   "U16",   "U32",  "U64",    "I8",           "I16",   "I32",         "I64",
                           "F32",  "F64",   "B32",  "VEC2",   "VEC3",         "VEC4",  "MAT4",        "STRING",
                           "FIXED_STRING",  "ARRAY", "FIXED_ARRAY", "STRUCT", "ENUM", "ASSET_REF", "ENTITY_REF",
                           "BLOB_HEADER", "HANDLE", "UNION", "UNKNOWN"};
    ASSERT_EQ(KX_ARRAY_COUNT(names), 27u);
    for (u32 k = 0; k < 27; ++k) EXPECT_STREQ(field_kind_name(k), names[k]) << k;
    EXPECT_EQ(FIELD_KIND_U8, 0);
    EXPECT_EQ(FIELD_KIND_STRING, 15);
    EXPECT_EQ(FIELD_KIND_ASSET_REF, 21);
    EXPECT_EQ(FIELD_KIND_UNKNOWN, 26);
    EXPECT_STREQ(field_kind_name(27), "out-of-range");
    EXPECT_STREQ(field_kind_name(0xFFFFFFFFu), "out-of-range");
}

// name_hash is the 64-bit FNV-1a of the name, while type_hash gives the 32-bit one. String64Bytes
// is 68 bytes, with its 64 characters starting at offset 4.
TEST(ReflectDescriptors, MacrosRecordLayoutKindsAndFlags) {
    const TypeDesc* t = &Sample_type;
    EXPECT_STREQ(t->name, "Sample");
    EXPECT_EQ(t->size, sizeof(Sample));
    EXPECT_EQ(t->align, alignof(Sample));
    EXPECT_EQ(t->field_count, KX_ARRAY_COUNT(Sample_fields));
    EXPECT_EQ(t->name_hash, fnv1a64_cstr("Sample"));
    EXPECT_EQ(t->portable, 0u);
    EXPECT_STREQ(t->layout_note, "note: pointer (8 bytes on 64-bit, 4 on wasm32)");
    EXPECT_EQ(type_hash(t), fnv1a32_cstr("Sample"));

    const FieldDesc* f = t->fields;
    EXPECT_EQ(f[0].kind, (u32)FIELD_KIND_BLOB_HEADER);
    EXPECT_EQ(f[0].type, &BlobAssetHeader_type);
    EXPECT_EQ(f[0].size, 56u);
    EXPECT_EQ(f[1].offset, offsetof(Sample, small));
    EXPECT_EQ(f[1].size, 1u);
    // The defaults a plain scalar field receives: element kind UNKNOWN and tag field -1.
    EXPECT_EQ(f[1].elem_kind, (u32)FIELD_KIND_UNKNOWN);
    EXPECT_EQ(f[1].tag_field, -1);
    EXPECT_EQ(f[3].enum_desc, &Shade_enum);
    EXPECT_EQ(Shade_enum.count, 2u);
    EXPECT_STREQ(Shade_enum.values[1].name, "SHADE_LIGHT");
    EXPECT_EQ(Shade_enum.values[1].value, 3);
    EXPECT_EQ(f[4].type, &Inner_type);
    EXPECT_EQ(f[5].kind, (u32)FIELD_KIND_STRING);
    EXPECT_TRUE(f[5].is_blob_string);
    EXPECT_EQ(f[5].type, &StringBlob_type);
    EXPECT_EQ(f[6].kind, (u32)FIELD_KIND_FIXED_STRING);
    EXPECT_EQ(f[6].capacity, 64u);
    EXPECT_EQ(f[6].items_offset, 4u);
    EXPECT_EQ(f[6].size, 68u);
    EXPECT_TRUE(f[7].is_blob_array);
    EXPECT_EQ(f[7].elem_kind, (u32)FIELD_KIND_STRUCT);
    EXPECT_EQ(f[8].kind, (u32)FIELD_KIND_FIXED_ARRAY);
    EXPECT_EQ(f[8].capacity, 4u);
    EXPECT_EQ(f[8].items_offset, 0u);
    EXPECT_EQ(f[8].type, &f32_type);
    // A counted fixed array: the size covers the elements only, the items follow the padded count.
    EXPECT_EQ(f[9].offset, offsetof(Sample, ids));
    // 3 elements of 8 bytes give 24; the u32 count and its padding are not counted, and
    // items_offset 8 is where the items start inside ids.
    EXPECT_EQ(f[9].size, 24u);
    EXPECT_EQ(f[9].capacity, 3u);
    EXPECT_EQ(f[9].items_offset, 8u);
    EXPECT_EQ(f[10].kind, (u32)FIELD_KIND_ASSET_REF);
    EXPECT_EQ(f[10].type, &Inner_type);
    // A file reference names no target type, unlike the asset reference above it.
    EXPECT_EQ(f[11].type, nullptr);
    EXPECT_TRUE(f[12].is_pointer);
    // A pointer field records the pointer's own size, 8 on the 64-bit build that the layout note
    // describes.
    EXPECT_EQ(f[12].size, 8u);
    EXPECT_TRUE(f[13].is_pointer);
    EXPECT_EQ(f[13].kind, (u32)FIELD_KIND_STRUCT);
    EXPECT_TRUE(f[14].no_save);
}

TEST(ReflectDescriptors, BlobRecordsAndTextTypes) {
    // Each built-in record and primitive type is checked for its name, size, field count, 64-bit
    // name hash and portability; primitives have no fields.
    struct Case { const TypeDesc* t; const char* name; u32 size; u32 fields; } cases[] = {
        {&BlobAssetHeader_type, "BlobAssetHeader", 56, 8}, {&BlobPtr_type, "BlobPtr", 16, 4},
        {&StringBlob_type, "StringBlob", 8, 2},            {&BlobAssetRef_type, "BlobAssetRef", 24, 4},
        {&String64Bytes_type, "String64Bytes", 68, 2},     {&String512Bytes_type, "String512Bytes", 516, 2},
        {&u32_type, "u32", 4, 0},                          {&b32_type, "b32", 4, 0},
        {&char_type, "char", 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.t->name, c.name);
        EXPECT_EQ(c.t->size, c.size) << c.name;
        EXPECT_EQ(c.t->field_count, c.fields) << c.name;
        EXPECT_EQ(c.t->name_hash, fnv1a64_cstr(c.name)) << c.name;
        EXPECT_TRUE(c.t->portable) << c.name;
    }
    // Field 7 of the header is the dependencies list, at offset 40, and its elements are strings.
    const FieldDesc* deps = &BlobAssetHeader_type.fields[7];
    EXPECT_STREQ(deps->name, "dependencies");
    EXPECT_EQ(deps->offset, 40u);
    EXPECT_EQ(deps->elem_kind, (u32)FIELD_KIND_STRING);
    EXPECT_EQ(BlobAssetRef_type.fields[3].kind, (u32)FIELD_KIND_HANDLE);
    // The run-time slice holds a native pointer and says where.
    EXPECT_FALSE(String_type.portable);
    EXPECT_STREQ(String_type.layout_note, "value: pointer (8 bytes on 64-bit, 4 on wasm32)");
}

// Descriptors made at run time for the registry's size tests.
struct TypeSet {
    // A deque, because push_back never moves earlier strings, and the descriptors keep their c_str
    // pointers.
    std::deque<std::string> names;
    std::vector<TypeDesc> types;
    std::vector<const TypeDesc*> table;
    explicit TypeSet(u32 count, const char* prefix = "Generated") {
        // Reserved up front so the vector never reallocates. table is filled only after every
        // push, so its pointers stay valid.
        types.reserve(count);
        for (u32 i = 0; i < count; ++i) {
            names.push_back(std::string(prefix) + std::to_string(i));
            TypeDesc t = {};
            t.name = names.back().c_str();
            t.size = 4;
            t.align = 4;
            t.portable = 1;
            t.name_hash = fnv1a64_cstr(t.name);
            types.push_back(t);
        }
        for (const TypeDesc& t : types) table.push_back(&t);
    }
};

// Registration order sets the dense order: the engine table's two types come first, then the game
// table's. Lookups by hash return nothing until finalize. Three types keep the minimum of 256
// slots.
TEST(TypeTable, RegistersTablesAndAnswersLookups) {
    RegistryScope registry;
    const TypeDesc* engine[] = {&Inner_type, &Sample_type};
    const TypeDesc* game[] = {&BlobAssetHeader_type};
    type_table_register(engine, 2);
    type_table_register(game, 1);
    EXPECT_EQ(type_table_get_by_hash(fnv1a32_cstr("Inner")), nullptr) << "no answer before finalize";
    type_table_finalize();

    EXPECT_EQ(type_table_get("Sample"), &Sample_type);
    EXPECT_EQ(type_table_get("BlobAssetHeader"), &BlobAssetHeader_type);
    EXPECT_EQ(type_table_get("Missing"), nullptr);
    EXPECT_EQ(type_table_get(""), nullptr);
    EXPECT_EQ(type_table_get_by_hash(fnv1a32_cstr("Inner")), &Inner_type);
    EXPECT_EQ(type_table_get_by_hash(12345), nullptr);
    u32 count = 0;
    const TypeDesc* const* dense = type_table_dense_entries(&count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(dense[0], &Inner_type);
    EXPECT_EQ(dense[1], &Sample_type);
    EXPECT_EQ(dense[2], &BlobAssetHeader_type);
    EXPECT_EQ(type_registry.slot_count, 256u);
}

// Slots are the smallest power of two at least twice the type count, with a floor of 256. 128
// types need 256; 129 need 258, so 512; 300 need 600, so 1024; 4096 need 8192.
TEST(TypeTable, SlotCountIsAPowerOfTwoAtLeastTwiceTheTypes) {
    struct Case { u32 types; u32 slots; } cases[] = {{0, 256}, {1, 256}, {128, 256}, {129, 512}, {300, 1024}, {4096, 8192}};
    for (const Case& c : cases) {
        RegistryScope registry;
        TypeSet set(c.types);
        type_table_register(set.table.data(), c.types);
        type_table_finalize();
        EXPECT_EQ(type_registry.slot_count, c.slots) << c.types << " types";
        EXPECT_EQ(type_registry.mask, c.slots - 1);
        // Every 37th name plus the last is looked up, sampling across the table instead of
        // checking all entries.
        for (u32 i = 0; i < c.types; i += 37) EXPECT_EQ(type_table_get(set.names[i].c_str()), set.table[i]);
        if (c.types) {
            EXPECT_EQ(type_table_get(set.names[c.types - 1].c_str()), set.table[c.types - 1]);
        }
    }
}

// A byte-for-byte copy of the registry taken before the second finalize must match it afterwards,
// so a repeated finalize changes nothing.
TEST(TypeTable, SecondFinalizeChangesNothing) {
    RegistryScope registry;
    TypeSet set(10);
    type_table_register(set.table.data(), 10);
    type_table_finalize();
    std::unique_ptr<TypeRegistry> before(new TypeRegistry);
    memcpy(before.get(), &type_registry, sizeof(TypeRegistry));
    type_table_finalize();
    EXPECT_EQ(memcmp(before.get(), &type_registry, sizeof(TypeRegistry)), 0);
}

// Each EXPECT_DEATH runs its statement in a child process, so registrations made inside one check
// do not carry over to the next. The ninth registration is the one that dies.
TEST(TypeTableDeath, MisuseIsFatal) {
    RegistryScope registry;
    EXPECT_DEATH(type_table_get("Inner"),
                 rx("assert triggered: type_table_get before type_table_finalize — the composition root must register + "
                    "finalize the type tables first"));
    EXPECT_DEATH({ u32 n; type_table_dense_entries(&n); },
                 rx("assert triggered: type_table_dense_entries before type_table_finalize"));
    const TypeDesc* one[] = {&Inner_type};
    EXPECT_DEATH(
        {
            for (int i = 0; i < 9; ++i) type_table_register(one, 1);
        },
        rx("assert triggered: type_table_register: too many tables (max 8)"));
    EXPECT_DEATH(
        {
            type_table_finalize();
            type_table_register(one, 1);
        },
        rx("assert triggered: type_table_register after finalize — register every table before the first lookup"));
}

// The first check dies in finalize on a name that two tables both register. The second pair of
// names has equal 32-bit FNV-1a hashes but different 64-bit ones, so only the 32-bit typehash
// check can catch them.
TEST(TypeTableDeath, DuplicateNamesAndTypehashesAreFatal) {
    RegistryScope registry;
    const TypeDesc* first[] = {&Inner_type};
    const TypeDesc* second[] = {&Sample_type, &Inner_type};
    EXPECT_DEATH(
        {
            type_table_register(first, 1);
            type_table_register(second, 2);
            type_table_finalize();
        },
        rx("assert triggered: type table: duplicate type name 'Inner' registered by two tables (or an FNV-64 collision with "
           "'Inner') — type names must be globally unique"));

    // Two names with one FNV-1a 32 hash and different FNV-1a 64 hashes.
    ASSERT_EQ(fnv1a32_cstr("costarring"), fnv1a32_cstr("liquid"));
    ASSERT_NE(fnv1a64_cstr("costarring"), fnv1a64_cstr("liquid"));
    TypeDesc a = {"costarring", 4, 4, 0, 1, nullptr, fnv1a64_cstr("costarring"), nullptr};
    TypeDesc b = {"liquid", 4, 4, 0, 1, nullptr, fnv1a64_cstr("liquid"), nullptr};
    const TypeDesc* colliding[] = {&a, &b};
    EXPECT_DEATH(
        {
            type_table_register(colliding, 2);
            type_table_finalize();
        },
        rx("assert triggered: type table: FNV-32 typehash collision between 'costarring' and 'liquid' — rename one "
           "(blob/asset_ref validation uses this hash)"));
}

// 4097 is one past the 4096 limit. The set is built outside EXPECT_DEATH, so only registration and
// finalize run in the child.
TEST(TypeTableDeath, MoreThan4096TypesAreFatal) {
    RegistryScope registry;
    TypeSet set(4097);
    EXPECT_DEATH(
        {
            type_table_register(set.table.data(), 4097);
            type_table_finalize();
        },
        rx("assert triggered: type table: too many types (max 4096) — bump TYPE_TABLE_MAX_TYPES"));
}

// An in-range tag picks that member, even one of kind UNKNOWN. An out-of-range tag such as -1, 3
// or 1000 falls back to "whole" at index 2, which spans all 16 bytes. "opaque" is just as large
// but is of kind UNKNOWN, and it is not chosen.
TEST(UnionVariantIndex, TagSelectsElseTheSpanningMemberElseTheFirst) {
    const UnionVariant members[] = {
        {"small", FIELD_KIND_U32, 4, nullptr, 0},
        {"opaque", FIELD_KIND_UNKNOWN, 16, nullptr, 1},
        {"whole", FIELD_KIND_VEC4, 16, nullptr, 2},
    };
    // narrow sees only the first two members and claims 32 bytes, so no member spans it and index
    // 0 is returned. With no members at all, index 0 is returned too.
    const UnionDesc spanning = {3, members, 16};
    const UnionDesc narrow = {2, members, 32};
    const UnionDesc empty = {0, nullptr, 16};
    struct Case { const UnionDesc* u; i32 tag; u32 expected; } cases[] = {
        {&spanning, 0, 0}, {&spanning, 2, 2}, {&spanning, 1, 1},   // the tag is the index, even of an opaque member
        {&spanning, -1, 2}, {&spanning, 3, 2}, {&spanning, 1000, 2},
        {&narrow, -1, 0}, {&narrow, 5, 0}, {&empty, 0, 0}, {&empty, -7, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(union_variant_index(c.u, c.tag, c.u->size), c.expected) << c.tag;
}

}  // namespace
