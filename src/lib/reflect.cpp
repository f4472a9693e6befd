/*
 * Holds the process-wide type registry, the descriptors of primitives and string types, and the
 * lookups. type_table_register appends tables. type_table_finalize copies their entries into one
 * dense array in registration order and asserts that names and typehashes are unique. It then
 * builds an open-addressed slot table keyed on the 64-bit name hash, and a release store of
 * `finalized` publishes both arrays. Name lookups probe the slot table, typehash lookups scan the
 * dense array, and union_variant_index picks a union member from a tag or a size.
 */
#include "lib/reflect.h"

#include "lib/log.h"
#include "lib/strings.h"

TypeRegistry type_registry;

// Indexed by FieldKind value, so the entries must follow the enum's order exactly.
static const char* const field_kind_names[FIELD_KIND_COUNT] = {
    "U8",  "U16",  "U32",  "U64",  "I8",     "I16",          "I32",   "I64",         "F32",
    "F64", "B32",  "VEC2", "VEC3", "VEC4",   "MAT4",         "STRING", "FIXED_STRING", "ARRAY",
    "FIXED_ARRAY", "STRUCT", "ENUM", "ASSET_REF", "ENTITY_REF", "BLOB_HEADER", "HANDLE", "UNION", "UNKNOWN",
};

const char* field_kind_name(u32 kind) { return kind < FIELD_KIND_COUNT ? field_kind_names[kind] : "out-of-range"; }

// A primitive has no fields and counts as portable; its 64-bit name hash is computed at compile
// time.
#define REFLECT_PRIMITIVE(T) const TypeDesc T##_type = {#T, (u32)sizeof(T), (u32)alignof(T), 0, 1, nullptr, reflect_name_hash(#T), nullptr}
REFLECT_PRIMITIVE(u8);
REFLECT_PRIMITIVE(u16);
REFLECT_PRIMITIVE(u32);
REFLECT_PRIMITIVE(u64);
REFLECT_PRIMITIVE(i8);
REFLECT_PRIMITIVE(i16);
REFLECT_PRIMITIVE(i32);
REFLECT_PRIMITIVE(i64);
REFLECT_PRIMITIVE(f32);
REFLECT_PRIMITIVE(f64);
REFLECT_PRIMITIVE(b32);
REFLECT_PRIMITIVE(char);

// value is a char*, so String's size depends on pointer width and the type is marked not portable.
static const FieldDesc String_fields[] = {
    REFLECT_CSTRING(String, value),
    REFLECT_FIELD(String, len, FIELD_KIND_U32),
};
REFLECT_TYPE_NOT_PORTABLE(String, String_fields, "value: pointer (8 bytes on 64-bit, 4 on wasm32)");

// Each fixed string is described as a u32 len followed by its char array, read element by element
// as U8. The field arrays take distinct names from S.
#define REFLECT_FIXED_STRING_TYPE(S)                                                   \
    static const FieldDesc S##_fields[] = {                                            \
        REFLECT_FIELD(S, len, FIELD_KIND_U32),                                         \
        REFLECT_FIXED_ARRAY(S, value, char, FIELD_KIND_U8),                            \
    };                                                                                 \
    REFLECT_TYPE(S, S##_fields)
REFLECT_FIXED_STRING_TYPE(String32Bytes);
REFLECT_FIXED_STRING_TYPE(String64Bytes);
REFLECT_FIXED_STRING_TYPE(String128Bytes);
REFLECT_FIXED_STRING_TYPE(String256Bytes);
REFLECT_FIXED_STRING_TYPE(String512Bytes);

// The acquire load pairs with the release store ending type_table_finalize, so a thread that reads
// 1 also sees the filled dense and slot arrays.
static b32 registry_finalized(void) { return __atomic_load_n(&type_registry.finalized, __ATOMIC_ACQUIRE); }

void type_table_register(const TypeDesc* const* types, u32 count) {
    TypeRegistry* r = &type_registry;
    KX_ASSERTF(!registry_finalized(),
               "assert triggered: type_table_register after finalize — register every table before the first lookup");
    KX_ASSERTF(r->table_count < TYPE_TABLE_MAX_TABLES, "assert triggered: type_table_register: too many tables (max %)",
               fa_u32(TYPE_TABLE_MAX_TABLES));
    // Only the array pointer and count are kept; finalize later copies the TypeDesc pointers out
    // of the array.
    r->tables[r->table_count].types = types;
    r->tables[r->table_count].count = count;
    r->table_count++;
}

void type_table_finalize(void) {
    TypeRegistry* r = &type_registry;
    // A second call returns at once, so the tables are flattened only one time.
    if (registry_finalized()) return;

    r->dense_count = 0;
    for (u32 t = 0; t < r->table_count; ++t) {
        for (u32 i = 0; i < r->tables[t].count; ++i) {
            KX_ASSERTF(r->dense_count < TYPE_TABLE_MAX_TYPES,
                       "assert triggered: type table: too many types (max %) — bump TYPE_TABLE_MAX_TYPES",
                       fa_u32(TYPE_TABLE_MAX_TYPES));
            const TypeDesc* type = r->tables[t].types[i];
            r->dense[r->dense_count] = type;
            r->dense_hashes[r->dense_count] = type_hash(type);
            r->dense_count++;
        }
    }

    // Every pair is compared once, which is quadratic in the type count. The name check compares
    // 64-bit hashes, so it rejects equal names and hash collisions alike.
    for (u32 j = 0; j < r->dense_count; ++j) {
        for (u32 k = j + 1; k < r->dense_count; ++k) {
            const TypeDesc* a = r->dense[j];
            const TypeDesc* b = r->dense[k];
            KX_ASSERTF(a->name_hash != b->name_hash,
                       "assert triggered: type table: duplicate type name '%' registered by two tables (or an FNV-64 "
                       "collision with '%') — type names must be globally unique",
                       fa_cstr(a->name), fa_cstr(b->name));
            KX_ASSERTF(r->dense_hashes[j] != r->dense_hashes[k],
                       "assert triggered: type table: FNV-32 typehash collision between '%' and '%' — rename one "
                       "(blob/asset_ref validation uses this hash)",
                       fa_cstr(a->name), fa_cstr(b->name));
        }
    }

    // The table is the smallest power of two from 256 that is at least twice the type count. At
    // most half the slots fill, so every probe reaches an empty slot. Example: 300 types need 600,
    // giving 1024 slots.
    u64 slots = TYPE_TABLE_MIN_SLOTS;
    while (slots < 2ull * r->dense_count) slots *= 2;
    KX_ASSERTF(slots <= TYPE_TABLE_MAX_SLOTS,
               "assert triggered: type table: % types need a table size > % slots — bump TYPE_TABLE_MAX_SLOTS",
               fa_u32(r->dense_count), fa_u32(TYPE_TABLE_MAX_SLOTS));
    u32 mask = (u32)slots - 1;
    for (u64 s = 0; s < slots; ++s) r->slots[s] = nullptr;
    for (u32 i = 0; i < r->dense_count; ++i) {
        // Linear probing from the low bits of name_hash; a taken slot moves the entry to the next
        // one, wrapping through the mask.
        u32 s = (u32)r->dense[i]->name_hash & mask;
        while (r->slots[s]) s = (s + 1) & mask;
        r->slots[s] = r->dense[i];
    }
    r->slot_count = (u32)slots;
    r->mask = mask;
    // Stored last so that no reader sees the flag before the tables are complete.
    __atomic_store_n(&r->finalized, 1u, __ATOMIC_RELEASE);
}

const TypeDesc* type_table_get(const char* name) {
    const TypeRegistry* r = &type_registry;
    KX_ASSERTF(registry_finalized(),
               "assert triggered: type_table_get before type_table_finalize — the composition root must register + "
               "finalize the type tables first");
    // A type is found only when this hash equals the one reflect_name_hash stored for its name.
    // Only hashes are compared, and finalize asserted they are distinct, so at most one entry
    // matches. The first empty slot ends the probe with null.
    u64 h = fnv1a64_cstr(name);
    for (u32 s = (u32)h & r->mask;; s = (s + 1) & r->mask) {
        const TypeDesc* t = r->slots[s];
        if (!t) return nullptr;
        if (t->name_hash == h) return t;
    }
}

const TypeDesc* type_table_get_by_hash(u32 typehash) {
    const TypeRegistry* r = &type_registry;
    // Unlike the name lookup, this answers null before finalize instead of asserting. It scans
    // dense linearly and returns the first match.
    if (!registry_finalized()) return nullptr;
    for (u32 i = 0; i < r->dense_count; ++i) {
        if (r->dense_hashes[i] == typehash) return r->dense[i];
    }
    return nullptr;
}

const TypeDesc* const* type_table_dense_entries(u32* out_count) {
    KX_ASSERTF(registry_finalized(), "assert triggered: type_table_dense_entries before type_table_finalize");
    *out_count = type_registry.dense_count;
    // The array lives in the static registry, so the pointer stays valid for the whole process.
    return type_registry.dense;
}

u32 union_variant_index(const UnionDesc* u, i32 tag_value, u64 union_size) {
    if (!u) return 0;
    // Example: with count 3, tag 7, union size 16, member sizes {8, 16, 16} and kinds {U64,
    // UNKNOWN, VEC4}, the tag is out of range and member 1 is UNKNOWN, so 2 is chosen. A negative
    // tag also falls through to the size search.
    if (tag_value >= 0 && (u32)tag_value < u->count) return (u32)tag_value;
    for (u32 i = 0; i < u->count; ++i) {
        if (u->variants[i].size == union_size && u->variants[i].kind != FIELD_KIND_UNKNOWN) return i;
    }
    return 0;
}
