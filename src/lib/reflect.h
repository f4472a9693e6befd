// Reflected types: run-time descriptors of every type the engine and the game save, cook, edit
// or look up by name, and the process-wide registry that finds them.
//
// A descriptor is constant data written beside its type with the REFLECT_ macros below
// (offsetof-based; no generator). Where a type has a fixed size the type's header pins it with a
// static_assert. A type's typehash is the FNV-1a 32 of its name; `name_hash` is the FNV-1a 64.
//
// Rules for callers:
// - Tables (arrays of TypeDesc pointers) are registered on the main thread during start-up, then
//   type_table_finalize runs once. Afterwards the registry is read-only and any thread may look
//   types up without locking.
// - Before finalize only type_table_get_by_hash may be called (it answers null).
// - Misuse (late registration, too many tables or types, duplicate names or typehashes, a name
//   lookup before finalize) is a fatal assertion: descriptors are program data, not input.
#pragma once
#include "lib/hash.h"

// The order is part of every cooked layout hash and of the text of messages: never reorder.
enum FieldKind {
    FIELD_KIND_U8 = 0,
    FIELD_KIND_U16 = 1,
    FIELD_KIND_U32 = 2,
    FIELD_KIND_U64 = 3,
    FIELD_KIND_I8 = 4,
    FIELD_KIND_I16 = 5,
    FIELD_KIND_I32 = 6,
    FIELD_KIND_I64 = 7,
    FIELD_KIND_F32 = 8,
    FIELD_KIND_F64 = 9,
    FIELD_KIND_B32 = 10,
    FIELD_KIND_VEC2 = 11,
    FIELD_KIND_VEC3 = 12,
    FIELD_KIND_VEC4 = 13,
    FIELD_KIND_MAT4 = 14,
    FIELD_KIND_STRING = 15,        // StringBlob, or with is_pointer a char*; 8 bytes
    FIELD_KIND_FIXED_STRING = 16,  // u32 len, then `capacity` bytes (text and NUL)
    FIELD_KIND_ARRAY = 17,         // BlobArray, or with is_dynamic_array a 32-byte run-time array
    FIELD_KIND_FIXED_ARRAY = 18,   // `capacity` slots, a u32 count in front when items_offset != 0
    FIELD_KIND_STRUCT = 19,        // nested value of `type`, or with is_pointer a pointer to one
    FIELD_KIND_ENUM = 20,          // 32-bit value of `enum_desc`
    FIELD_KIND_ASSET_REF = 21,     // BlobAssetRef
    FIELD_KIND_ENTITY_REF = 22,    // 64-bit entity id
    FIELD_KIND_BLOB_HEADER = 23,   // BlobAssetHeader
    FIELD_KIND_HANDLE = 24,        // 64-bit run-time handle
    FIELD_KIND_UNION = 25,         // bytes whose member the tag field selects
    FIELD_KIND_UNKNOWN = 26,       // bytes the tools do not interpret
    FIELD_KIND_COUNT = 27,
};

struct FieldDesc;

struct TypeDesc {
    const char* name;         // unique over all registered tables
    u32 size;
    u32 align;                // power of two
    u32 field_count;          // 0 for primitives
    b32 portable;             // 0 when the type, or a nested field, holds a native pointer
    const FieldDesc* fields;  // declaration order; null when field_count is 0
    u64 name_hash;            // FNV-1a 64 of name, precomputed
    const char* layout_note;  // non-portable types: "<field path>: <why>"; else null
};

struct EnumValue {
    const char* name;  // full name, e.g. "AUDIO_FORMAT_WAV"
    i64 value;         // fields hold it in 32 bits
};

struct EnumDesc {
    const char* name;
    u32 count;
    const EnumValue* values;
};

struct UnionVariant {
    const char* name;  // the member's name in kxtext
    u32 kind;          // FieldKind of the member; UNKNOWN for an opaque member
    u32 size;
    const TypeDesc* type;
    i64 tag;           // members are listed in tag order: tag == index
};
static_assert(sizeof(UnionVariant) == 32, "UnionVariant is 32 bytes");

struct UnionDesc {
    u32 count;
    const UnionVariant* variants;
    u64 size;  // the union's byte size
};

struct FieldDesc {
    const char* name;            // kxtext name; empty for a UNION field
    u32 kind;                    // FieldKind
    u32 offset;
    u32 size;                    // counted FIXED_ARRAY: the elements only
    const TypeDesc* type;        // nested, element, string or referenced asset type; may be null
    const EnumDesc* enum_desc;   // ENUM fields and FIXED_ARRAYs of enums
    u64 capacity;                // FIXED_ARRAY: slots; FIXED_STRING: character bytes
    const UnionDesc* union_desc; // UNION fields
    u32 elem_kind;               // ARRAY/FIXED_ARRAY element kind; UNKNOWN otherwise
    u32 items_offset;            // counted FIXED_ARRAY: count-to-items distance; FIXED_STRING: 4
    b32 is_pointer;              // holds a native pointer to what kind/type describe
    i32 tag_field;               // UNION: index of the selecting ENUM field in the struct; else -1
    b32 is_dynamic_array;        // ARRAY held as the 32-byte run-time array
    b32 is_blob_array;           // ARRAY held as a BlobArray
    b32 is_blob_string;          // STRING held as a StringBlob
    b32 no_save;                 // run-time state, never written to text
};

// Name that messages print for a kind: "U8" .. "UNKNOWN", "out-of-range" above 26.
const char* field_kind_name(u32 kind);

// FNV-1a 32 of the type's name (the empty name hashes to the basis).
static inline u32 type_hash(const TypeDesc* t) { return fnv1a32_cstr(t ? t->name : nullptr); }

// ---------------------------------------------------------------------------------------------
// Registry

enum {
    TYPE_TABLE_MAX_TABLES = 8,
    TYPE_TABLE_MAX_TYPES = 4096,
    TYPE_TABLE_MIN_SLOTS = 256,
    TYPE_TABLE_MAX_SLOTS = 131072,
};

struct TypeTableEntry {
    const TypeDesc* const* types;
    u32 count;
};

// The one registry of the process (static storage; never torn down).
struct TypeRegistry {
    TypeTableEntry tables[TYPE_TABLE_MAX_TABLES];
    u32 table_count;
    u32 dense_count;
    const TypeDesc* dense[TYPE_TABLE_MAX_TYPES];  // registration order
    u32 dense_hashes[TYPE_TABLE_MAX_TYPES];       // typehash of dense[i]
    const TypeDesc* slots[TYPE_TABLE_MAX_SLOTS];  // open addressing by name_hash
    u32 slot_count;
    u32 mask;
    b32 finalized;  // written last (release), read with acquire
};
extern TypeRegistry type_registry;

void type_table_register(const TypeDesc* const* types, u32 count);
void type_table_finalize(void);
const TypeDesc* type_table_get(const char* name);
const TypeDesc* type_table_get_by_hash(u32 typehash);
const TypeDesc* const* type_table_dense_entries(u32* out_count);

// The member of a union to use: the tag when 0 <= tag < count; else the first member that spans
// the whole union and is not UNKNOWN; else 0.
u32 union_variant_index(const UnionDesc* u, i32 tag_value, u64 union_size);

// ---------------------------------------------------------------------------------------------
// Writing descriptors
//
//   struct Pair { u32 a; u32 b; };                              // in the header
//   REFLECT_DECLARE(Pair);                                      // extern const TypeDesc Pair_type
//
//   static const FieldDesc Pair_fields[] = {                    // in the source
//       REFLECT_FIELD(Pair, a, FIELD_KIND_U32),
//       REFLECT_FIELD(Pair, b, FIELD_KIND_U32),
//   };
//   REFLECT_TYPE(Pair, Pair_fields);
//
// Every macro yields a constant expression, so descriptors are constant-initialised data.

constexpr u64 reflect_name_hash(const char* s) {
    u64 h = FNV1A64_BASIS;
    for (; *s; ++s) h = (h ^ (u8)*s) * 0x100000001B3ull;
    return h;
}

constexpr FieldDesc reflect_field(const char* name, u32 kind, u32 offset, u32 size) {
    FieldDesc f = {};
    f.name = name;
    f.kind = kind;
    f.offset = offset;
    f.size = size;
    f.elem_kind = FIELD_KIND_UNKNOWN;
    f.tag_field = -1;
    return f;
}
constexpr FieldDesc reflect_with_type(FieldDesc f, const TypeDesc* type) { f.type = type; return f; }
constexpr FieldDesc reflect_with_enum(FieldDesc f, const EnumDesc* e) { f.enum_desc = e; return f; }
constexpr FieldDesc reflect_as_pointer(FieldDesc f) { f.is_pointer = 1; return f; }
constexpr FieldDesc reflect_no_save(FieldDesc f) { f.no_save = 1; return f; }
constexpr FieldDesc reflect_elements(FieldDesc f, const TypeDesc* type, u32 elem_kind, u64 capacity, u32 items_offset) {
    f.type = type;
    f.elem_kind = elem_kind;
    f.capacity = capacity;
    f.items_offset = items_offset;
    return f;
}
constexpr FieldDesc reflect_blob_array(FieldDesc f) { f.is_blob_array = 1; return f; }
constexpr FieldDesc reflect_dynamic_array(FieldDesc f) { f.is_dynamic_array = 1; return f; }
constexpr FieldDesc reflect_blob_string(FieldDesc f) { f.is_blob_string = 1; return f; }
constexpr FieldDesc reflect_union(FieldDesc f, const UnionDesc* u, i32 tag_field) {
    f.name = "";
    f.union_desc = u;
    f.tag_field = tag_field;
    return f;
}

#define REFLECT_DECLARE(T) extern const TypeDesc T##_type
#define REFLECT_MEMBER_SIZE(T, m) ((u32)sizeof(((T*)nullptr)->m))

// A field read by its kind alone: numbers, B32, vectors, MAT4, ENTITY_REF, HANDLE, UNKNOWN.
#define REFLECT_FIELD(T, m, kind) reflect_field(#m, (kind), (u32)offsetof(T, m), REFLECT_MEMBER_SIZE(T, m))
// The same with a descriptor of its bytes (vector types, BlobAssetHeader).
#define REFLECT_FIELD_TYPED(T, m, kind, Sub) reflect_with_type(REFLECT_FIELD(T, m, kind), &Sub##_type)
#define REFLECT_STRUCT(T, m, Sub) REFLECT_FIELD_TYPED(T, m, FIELD_KIND_STRUCT, Sub)
#define REFLECT_STRUCT_PTR(T, m, Sub) reflect_as_pointer(REFLECT_STRUCT(T, m, Sub))
#define REFLECT_ENUM(T, m, E) reflect_with_enum(REFLECT_FIELD(T, m, FIELD_KIND_ENUM), &E##_enum)
#define REFLECT_BLOB_HEADER(T, m) REFLECT_FIELD_TYPED(T, m, FIELD_KIND_BLOB_HEADER, BlobAssetHeader)
#define REFLECT_BLOB_STRING(T, m) reflect_blob_string(REFLECT_FIELD_TYPED(T, m, FIELD_KIND_STRING, StringBlob))
#define REFLECT_CSTRING(T, m) reflect_as_pointer(REFLECT_FIELD(T, m, FIELD_KIND_STRING))
// A fixed string member of type S (String32Bytes .. String512Bytes).
#define REFLECT_FIXED_STRING(T, m, S) \
    reflect_elements(REFLECT_FIELD(T, m, FIELD_KIND_FIXED_STRING), &S##_type, FIELD_KIND_UNKNOWN, sizeof(S::value), (u32)offsetof(S, value))
// Element kinds: STRUCT for records, STRING for strings, a number kind for numbers.
#define REFLECT_BLOB_ARRAY(T, m, Elem, elem_kind) \
    reflect_blob_array(reflect_elements(REFLECT_FIELD(T, m, FIELD_KIND_ARRAY), &Elem##_type, (elem_kind), 0, 0))
#define REFLECT_DYN_ARRAY(T, m, Elem, elem_kind) \
    reflect_dynamic_array(reflect_elements(REFLECT_FIELD(T, m, FIELD_KIND_ARRAY), &Elem##_type, (elem_kind), 0, 0))
// A plain C array member without a count.
#define REFLECT_FIXED_ARRAY(T, m, Elem, elem_kind)                                              \
    reflect_elements(REFLECT_FIELD(T, m, FIELD_KIND_FIXED_ARRAY), &Elem##_type, (elem_kind), \
                     sizeof(((T*)nullptr)->m) / sizeof(((T*)nullptr)->m[0]), 0)
// A member `m` that is { u32 count; Elem items[N]; }: size counts the items only.
#define REFLECT_COUNTED_ARRAY(T, m, Elem, elem_kind)                                                     \
    reflect_elements(reflect_field(#m, FIELD_KIND_FIXED_ARRAY, (u32)offsetof(T, m), REFLECT_MEMBER_SIZE(T, m.items)), \
                     &Elem##_type, (elem_kind),                                                         \
                     sizeof(((T*)nullptr)->m.items) / sizeof(((T*)nullptr)->m.items[0]),                \
                     (u32)(offsetof(T, m.items) - offsetof(T, m)))
#define REFLECT_ASSET_REF(T, m, Asset) REFLECT_FIELD_TYPED(T, m, FIELD_KIND_ASSET_REF, Asset)
#define REFLECT_FILE_REF(T, m) REFLECT_FIELD(T, m, FIELD_KIND_ASSET_REF)
#define REFLECT_UNION(T, m, U, tag_index) reflect_union(REFLECT_FIELD(T, m, FIELD_KIND_UNION), &U##_union, (tag_index))

#define REFLECT_TYPE(T, fields) \
    const TypeDesc T##_type = {#T, (u32)sizeof(T), (u32)alignof(T), (u32)KX_ARRAY_COUNT(fields), 1, fields, reflect_name_hash(#T), nullptr}
#define REFLECT_TYPE_NOT_PORTABLE(T, fields, note) \
    const TypeDesc T##_type = {#T, (u32)sizeof(T), (u32)alignof(T), (u32)KX_ARRAY_COUNT(fields), 0, fields, reflect_name_hash(#T), note}
#define REFLECT_ENUM_VALUE(v) EnumValue{#v, (i64)(v)}
#define REFLECT_ENUM_DESC(E, values) const EnumDesc E##_enum = {#E, (u32)KX_ARRAY_COUNT(values), values}

// Primitive descriptors: the element types of arrays of numbers; never registered.
REFLECT_DECLARE(u8);
REFLECT_DECLARE(u16);
REFLECT_DECLARE(u32);
REFLECT_DECLARE(u64);
REFLECT_DECLARE(i8);
REFLECT_DECLARE(i16);
REFLECT_DECLARE(i32);
REFLECT_DECLARE(i64);
REFLECT_DECLARE(f32);
REFLECT_DECLARE(f64);
REFLECT_DECLARE(b32);
REFLECT_DECLARE(char);

// The text types of strings.h.
REFLECT_DECLARE(String);
REFLECT_DECLARE(String32Bytes);
REFLECT_DECLARE(String64Bytes);
REFLECT_DECLARE(String128Bytes);
REFLECT_DECLARE(String256Bytes);
REFLECT_DECLARE(String512Bytes);
