/*
 * Registers reflection tables for the entity-chunk, prefab and scene blob formats and their
 * component types, then checks such blobs, read from outside, before anything uses them. Each
 * public check builds a BlobCheck over the blob's bytes with check_begin and runs check_header
 * first, because it narrows the end to asset_size and records the dependency count that later
 * check_dep calls compare against. The chunk and scene walks then follow every array through
 * check_array. Component rows go through check_rows, which walks reflected values by recursing
 * through check_value, check_field and check_elements. The first failure is logged once and sets a
 * sticky flag that makes every later step return at once, so one bad field rejects the whole blob.
 */
#include "engine/assets/entity_formats.h"

#include <string.h>

#include "engine/assets/type_search.h"
#include "lib/log.h"

// Each table gives a record's fields with a kind and offset; REFLECT_TYPE registers it, and
// check_field switches on the kind recorded here to decide whether to follow an offset, recurse or
// compare an index.
static const FieldDesc kEntityChunkTextFields[] = {
    REFLECT_BLOB_HEADER(EntityChunkText, header),
    REFLECT_BLOB_ARRAY(EntityChunkText, entities, EntityBlobAsset, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(EntityChunkText, kEntityChunkTextFields);

static const FieldDesc kEntityBlobAssetFields[] = {
    REFLECT_BLOB_HEADER(EntityBlobAsset, header),
    REFLECT_FIELD(EntityBlobAsset, stable_id, FIELD_KIND_U64),
    REFLECT_BLOB_ARRAY(EntityBlobAsset, components, SceneComponentBlob, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(EntityBlobAsset, overrides, PrefabOverrideBlob, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(EntityBlobAsset, removed, u64, FIELD_KIND_U64),
    REFLECT_BLOB_ARRAY(EntityBlobAsset, removed_components, PrefabRemovedComponent, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(EntityBlobAsset, kEntityBlobAssetFields);

static const FieldDesc kSceneComponentBlobFields[] = {
    REFLECT_FIELD(SceneComponentBlob, stable_type_hash, FIELD_KIND_U64),
    REFLECT_FIELD(SceneComponentBlob, data_size, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(SceneComponentBlob, data, u8, FIELD_KIND_U8),
};
REFLECT_TYPE(SceneComponentBlob, kSceneComponentBlobFields);

static const FieldDesc kPrefabOverrideBlobFields[] = {
    REFLECT_FIELD(PrefabOverrideBlob, target_sid, FIELD_KIND_U64),
    REFLECT_FIELD(PrefabOverrideBlob, component_hash, FIELD_KIND_U64),
    REFLECT_FIELD(PrefabOverrideBlob, data_size, FIELD_KIND_U32),
    REFLECT_FIELD(PrefabOverrideBlob, flags, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(PrefabOverrideBlob, row, u8, FIELD_KIND_U8),
    REFLECT_BLOB_ARRAY(PrefabOverrideBlob, spans, PrefabFieldSpan, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(PrefabOverrideBlob, kPrefabOverrideBlobFields);

static const FieldDesc kPrefabFieldSpanFields[] = {
    REFLECT_FIELD(PrefabFieldSpan, offset, FIELD_KIND_U32),
    REFLECT_FIELD(PrefabFieldSpan, size, FIELD_KIND_U32),
};
REFLECT_TYPE(PrefabFieldSpan, kPrefabFieldSpanFields);

static const FieldDesc kPrefabRemovedComponentFields[] = {
    REFLECT_FIELD(PrefabRemovedComponent, target_sid, FIELD_KIND_U64),
    REFLECT_FIELD(PrefabRemovedComponent, component_hash, FIELD_KIND_U64),
};
REFLECT_TYPE(PrefabRemovedComponent, kPrefabRemovedComponentFields);

static const FieldDesc kEntityChunkBlobAssetFields[] = {
    REFLECT_BLOB_HEADER(EntityChunkBlobAsset, header),
    REFLECT_FIELD(EntityChunkBlobAsset, entity_count, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(EntityChunkBlobAsset, blocks, SceneChunkBlock, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(EntityChunkBlobAsset, external_stable_ids, u64, FIELD_KIND_U64),
    REFLECT_BLOB_ARRAY(EntityChunkBlobAsset, instances, PrefabInstanceBlob, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(EntityChunkBlobAsset, kEntityChunkBlobAssetFields);

static const FieldDesc kSceneChunkBlockFields[] = {
    REFLECT_FIELD(SceneChunkBlock, entity_count, FIELD_KIND_U32),
    REFLECT_FIELD(SceneChunkBlock, prefab_dep, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(SceneChunkBlock, stable_ids, u64, FIELD_KIND_U64),
    REFLECT_BLOB_ARRAY(SceneChunkBlock, columns, SceneChunkColumn, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(SceneChunkBlock, kSceneChunkBlockFields);

static const FieldDesc kSceneChunkColumnFields[] = {
    REFLECT_FIELD(SceneChunkColumn, stable_type_hash, FIELD_KIND_U64),
    REFLECT_FIELD(SceneChunkColumn, data_size, FIELD_KIND_U32),
    REFLECT_FIELD(SceneChunkColumn, flags, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(SceneChunkColumn, data, u8, FIELD_KIND_U8),
};
REFLECT_TYPE(SceneChunkColumn, kSceneChunkColumnFields);

static const FieldDesc kPrefabInstanceBlobFields[] = {
    REFLECT_FIELD(PrefabInstanceBlob, instance_sid, FIELD_KIND_U64),
    REFLECT_FIELD(PrefabInstanceBlob, prefab_dep, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(PrefabInstanceBlob, overrides, PrefabOverrideBlob, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(PrefabInstanceBlob, removed, u64, FIELD_KIND_U64),
    REFLECT_BLOB_ARRAY(PrefabInstanceBlob, removed_components, PrefabRemovedComponent, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(PrefabInstanceBlob, kPrefabInstanceBlobFields);

static const FieldDesc kPrefabBlobAssetFields[] = {
    REFLECT_STRUCT(PrefabBlobAsset, chunk, EntityChunkBlobAsset),
    REFLECT_FIELD(PrefabBlobAsset, root_sid, FIELD_KIND_U64),
};
REFLECT_TYPE(PrefabBlobAsset, kPrefabBlobAssetFields);

static const FieldDesc kSceneBlobAssetFields[] = {
    REFLECT_BLOB_HEADER(SceneBlobAsset, header),
    REFLECT_BLOB_STRING(SceneBlobAsset, scene_dir),
    REFLECT_BLOB_ARRAY(SceneBlobAsset, chunks, SceneChunkRef, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(SceneBlobAsset, kSceneBlobAssetFields);

static const FieldDesc kSceneChunkRefFields[] = {
    REFLECT_ASSET_REF(SceneChunkRef, chunk, EntityChunkBlobAsset),
    REFLECT_FIELD(SceneChunkRef, bounds_min, FIELD_KIND_VEC3),
    REFLECT_FIELD(SceneChunkRef, bounds_max, FIELD_KIND_VEC3),
};
REFLECT_TYPE(SceneChunkRef, kSceneChunkRefFields);

static const FieldDesc kEcsStableIdFields[] = {REFLECT_FIELD(EcsStableId, id, FIELD_KIND_U64)};
REFLECT_TYPE(EcsStableId, kEcsStableIdFields);
// The prefab field is an asset reference, so when a row of this type is walked, check_field's
// ASSET_REF case compares its handle against the dependency count.
static const FieldDesc kEcsPrefabInstanceFields[] = {REFLECT_ASSET_REF(EcsPrefabInstance, prefab, PrefabBlobAsset)};
REFLECT_TYPE(EcsPrefabInstance, kEcsPrefabInstanceFields);
// Entity references fall to check_field's default case and are skipped by check_elements, so root
// is not range-checked by this walk.
static const FieldDesc kEcsPrefabPartFields[] = {
    REFLECT_FIELD(EcsPrefabPart, root, FIELD_KIND_ENTITY_REF),
    REFLECT_FIELD(EcsPrefabPart, template_sid, FIELD_KIND_U64),
};
REFLECT_TYPE(EcsPrefabPart, kEcsPrefabPartFields);
static const FieldDesc kSceneEntityTagFields[] = {REFLECT_FIELD(SceneEntityTag, _, FIELD_KIND_U8)};
REFLECT_TYPE(SceneEntityTag, kSceneEntityTagFields);
static const FieldDesc kEditorOrderFields[] = {REFLECT_FIELD(EditorOrder, value, FIELD_KIND_F64)};
REFLECT_TYPE(EditorOrder, kEditorOrderFields);


// ---------------------------------------------------------------------------------------------
// Checks of outside data

namespace {

// State shared by one check run; passed by pointer so every helper sees the same bounds and
// failure flag.
struct BlobCheck {
    const u8* begin;
    // Starts as begin + blob size; check_header lowers it to begin + asset_size, so bytes past the
    // asset count as outside.
    const u8* end;
    // op and asset only feed the single error message.
    const char* op;
    const char* asset;
    // Set by check_header from the dependency list; zero until then, which would make every
    // dependency index fail.
    u32 dep_count;
    // Sticky: once set, check_array, check_value and the loops stop reading further data.
    b32 failed;
};

}  // namespace

// Logs only the first failure of a run. Returns 0 so callers can return it as a false b32 or,
// cast, as a null array pointer.
static b32 check_fail(BlobCheck* c, const char* what, u64 a, u64 b) {
    if (!c->failed) {
        LOG_ERROR("scene", "%: % is malformed: % (%, %); nothing of it is used", fa_cstr(c->op), fa_cstr(c->asset),
                  fa_cstr(what), fa_u64(a), fa_u64(b));
    }
    c->failed = 1;
    return 0;
}

// True when p lies in [begin, end] and size bytes fit after it. Comparing size with e - q avoids
// overflowing q + size: with begin 1000 and end 1100, p 1090 fits size 10 but not 11; p equal to
// end fits only size 0.
static b32 inside(const BlobCheck* c, const void* p, u64 size) {
    uintptr_t q = (uintptr_t)p, b = (uintptr_t)c->begin, e = (uintptr_t)c->end;
    return q >= b && q <= e && size <= (u64)(e - q);
}

// base + offset computed on integers: an offset from a file may point anywhere.
static const u8* at(const void* base, i64 offset) { return (const u8*)((uintptr_t)base + (uintptr_t)offset); }

// The elements of an array of `elem_hash`/`elem_size`/`align` records, after every check; null and
// count 0 for an empty array or a failure (see c->failed).
static const u8* check_array(BlobCheck* c, const BlobArray* a, const char* what, u32 elem_hash, u32 elem_size,
                             u32 align, u32* out_count) {
    *out_count = 0;
    // After a failure nothing more is read, and the count stays 0 so caller loops do not run.
    if (c->failed) return nullptr;
    // The array header itself must be in the blob before its fields are read.
    if (!inside(c, a, sizeof *a)) return (const u8*)(uintptr_t)check_fail(c, what, 0, 0);
    // An empty array is accepted without looking at its typehash, element size or offset.
    if (a->size == 0) return nullptr;
    // An elem_hash of 0 skips the typehash comparison.
    if (elem_hash && a->typehash != elem_hash)
        return (const u8*)(uintptr_t)check_fail(c, "wrong element typehash", a->typehash, elem_hash);
    // A zero type_size is rejected here, which also keeps the modulo and division below from
    // dividing by zero; an elem_size of 0 accepts any non-zero size.
    if (a->type_size == 0 || (elem_size && a->type_size != elem_size))
        return (const u8*)(uintptr_t)check_fail(c, "wrong element size", a->type_size, elem_size);
    // For example, 20 bytes of 8-byte elements leave a partial element and fail.
    if (a->size % a->type_size != 0) return (const u8*)(uintptr_t)check_fail(c, "partial element", a->size, a->type_size);
    // The offset is relative to the BlobArray's own address, not to the blob start.
    const u8* data = at(a, a->offset);
    if (!inside(c, data, a->size)) return (const u8*)(uintptr_t)check_fail(c, what, (u64)a->offset, a->size);
    // Alignment is measured from the blob start, not the absolute address: with align 8, data 12
    // bytes into the blob fails.
    if (align > 1 && ((uintptr_t)data - (uintptr_t)c->begin) % align != 0)
        return (const u8*)(uintptr_t)check_fail(c, "misaligned array", (u64)((uintptr_t)data - (uintptr_t)c->begin), align);
    *out_count = a->size / a->type_size;
    return data;
}

// DEP_INDEX_NONE always passes; otherwise with three dependencies, indexes 0 to 2 pass and 3
// fails.
static b32 check_dep(BlobCheck* c, u32 dep, const char* what) {
    if (dep != DEP_INDEX_NONE && dep >= c->dep_count) return check_fail(c, what, dep, c->dep_count);
    return 1;
}

static void check_value(BlobCheck* c, const TypeDesc* type, const u8* value, TypePath* path);

// Steps through elements at the reflected element size; asset references are checked as dependency
// indexes, entity references are not checked, and other typed elements are walked as values.
static void check_elements(BlobCheck* c, const FieldDesc* f, const u8* elems, u32 count, TypePath* path) {
    u32 size = blob_elem_size(f);
    for (u32 i = 0; i < count && !c->failed; ++i) {
        const u8* e = elems + (u64)i * size;
        if (f->elem_kind == FIELD_KIND_ASSET_REF) {
            u64 handle;
            // memcpy reads the handle without assuming the element is 8-byte aligned inside its
            // row.
            memcpy(&handle, e + offsetof(BlobAssetRef, handle), 8);
            // Only the low 32 bits of the handle are taken as the dependency index.
            check_dep(c, (u32)handle, "asset reference past the dependency list");
        } else if (f->elem_kind != FIELD_KIND_ENTITY_REF && f->type) {
            check_value(c, f->type, e, path);
        }
    }
}

// Checks one field of a value by kind; scalar kinds and entity references need nothing and fall to
// the default case.
static void check_field(BlobCheck* c, const TypeDesc* owner, const FieldDesc* f, const u8* value, TypePath* path) {
    const u8* p = value + f->offset;
    switch (f->kind) {
        case FIELD_KIND_ARRAY: {
            BlobArray a;
            // The BlobArray is copied out because row bytes carry no alignment guarantee.
            memcpy(&a, p, sizeof a);
            if (a.size == 0) return;
            // A size of 0 means the element size is unknown: any non-zero type_size then passes,
            // and the elements are not walked.
            u32 size = blob_elem_size(f);
            if (a.type_size == 0 || (size && a.type_size != size)) {
                check_fail(c, "wrong element size in a row", a.type_size, size);
                return;
            }
            if (a.size % a.type_size) {
                check_fail(c, "partial element in a row", a.size, a.type_size);
                return;
            }
            // The array offset is relative to the field's own position inside the value.
            const u8* data = at(p, a.offset);
            if (!inside(c, data, a.size)) {
                check_fail(c, "array of a row past the end", (u64)(i64)a.offset, a.size);
                return;
            }
            if (size) check_elements(c, f, data, a.size / a.type_size, path);
            return;
        }
        case FIELD_KIND_FIXED_ARRAY: {
            // Capacity bounds the count. With a non-zero items_offset, the first 4 bytes at the
            // field hold a stored count that is clamped: capacity 4 and stored 9 walk 4 elements.
            u32 count = (u32)f->capacity;
            if (f->items_offset) {
                u32 n;
                memcpy(&n, p, 4);
                count = KX_MIN(count, n);
            }
            if (blob_elem_size(f)) check_elements(c, f, p + f->items_offset, count, path);
            return;
        }
        case FIELD_KIND_STRUCT: {
            // An inline struct is checked in place at the field's offset.
            if (!f->is_pointer) {
                check_value(c, f->type, p, path);
                return;
            }
            i32 off;
            memcpy(&off, p, 4);
            // A zero offset means no embedded blob and passes.
            if (off == 0) return;
            // The embedded blob's offset is relative to the field, like array offsets.
            const u8* blob = at(p, off);
            if (!inside(c, blob, sizeof(BlobAssetHeader))) {
                check_fail(c, "embedded blob past the end", (u64)(i64)off, sizeof(BlobAssetHeader));
                return;
            }
            u64 size;
            memcpy(&size, blob + offsetof(BlobAssetHeader, asset_size), 8);
            // The embedded size must cover its own header, fit in 32 bits and lie inside the outer
            // blob before its fields are read.
            if (size < sizeof(BlobAssetHeader) || size > 0xFFFFFFFFull || !inside(c, blob, size)) {
                check_fail(c, "embedded blob of a wrong size", (u64)(i64)off, size);
                return;
            }
            // A blob shorter than its type would let check_value read fields past the blob.
            if (f->type && size < f->type->size) {
                check_fail(c, "embedded blob smaller than its type", size, f->type->size);
                return;
            }
            check_value(c, f->type, blob, path);
            return;
        }
        case FIELD_KIND_UNION: {
            // The active variant is chosen from the owning value; when blob_union_member gives
            // none, the field passes unchecked.
            const UnionVariant* m = blob_union_member(owner, f, value);
            if (!m) return;
            if (m->kind == FIELD_KIND_ASSET_REF) {
                u64 handle;
                memcpy(&handle, p + offsetof(BlobAssetRef, handle), 8);
                check_dep(c, (u32)handle, "asset reference past the dependency list");
            } else if (m->kind == FIELD_KIND_STRUCT) {
                check_value(c, m->type, p, path);
            }
            return;
        }
        case FIELD_KIND_ASSET_REF: {
            u64 handle;
            memcpy(&handle, p + offsetof(BlobAssetRef, handle), 8);
            check_dep(c, (u32)handle, "asset reference past the dependency list");
            return;
        }
        default: return;
    }
}

static void check_value(BlobCheck* c, const TypeDesc* type, const u8* value, TypePath* path) {
    // When type_path_enter refuses the type, the value is not walked; leave is called only after a
    // successful enter.
    if (c->failed || !type_path_enter(path, type)) return;
    for (u32 i = 0; i < type->field_count && !c->failed; ++i) check_field(c, type, &type->fields[i], value, path);
    type_path_leave(path);
}

// Rows of a column or an override in cooked form: each row's union members, and the values
// themselves where a reader converts them (a reflected type of the stated size, non-zero flags).
// The flags must be the type's own: they choose between a byte copy and a conversion, and a byte
// copy of a value that owns storage would leave cooked offsets where pointers belong.
static void check_rows(BlobCheck* c, u64 stable_type_hash, u32 data_size, u32 flags, const u8* rows, u32 count) {
    // The stable hash is looked up by its low 32 bits. An unknown type, or one whose size differs
    // from data_size, leaves the rows unchecked without failing.
    const TypeDesc* type = type_table_get_by_hash((u32)stable_type_hash);
    if (!type || type->size != data_size) return;
    // A type with asset references and no deep copy expects exactly COLUMN_FLAG_ASSET_REFS; a
    // plain type expects 0.
    u32 expected = (type_has_asset_refs(type) ? (u32)COLUMN_FLAG_ASSET_REFS : 0u) |
                   (type_needs_deep_copy(type) ? (u32)COLUMN_FLAG_DEEP : 0u);
    if (flags != expected) {
        check_fail(c, "flags differ from the component type's", flags, expected);
        return;
    }
    // A row naming a member that only the running program fills (a collider's terrain or mesh)
    // would reach the physics with pointers from the file.
    const b32 unions = type_has_union(type);
    // The run-time member scan only runs for types that contain a union.
    for (u32 r = 0; unions && r < count; ++r)
        if (type_value_runtime_member(type, rows + (u64)r * data_size)) {
            check_fail(c, "a row selects a union member over run-time data (row, size)", r, data_size);
            return;
        }
    // Zero flags mean the reader copies bytes, so the values themselves are not walked.
    if (flags == 0 || count == 0) return;
    for (u32 r = 0; r < count && !c->failed; ++r) {
        TypePath path;
        // Each row starts a fresh type path at depth 0.
        path.depth = 0;
        check_value(c, type, rows + (u64)r * data_size, &path);
    }
}

// Expected element typehashes that check_array compares against each array's typehash field; any
// mismatch rejects the blob.
static const u32 kHashU8 = 0x0b42b2f8u, kHashU64 = 0x79fae712u, kHashStringBlob = 0xb37cae2bu,
                 kHashOverride = 0x39f42234u, kHashSpan = 0xe5c084c9u, kHashRemovedComponent = 0x75a99a2cu,
                 kHashBlock = 0xa2134ad1u, kHashColumn = 0x0e33992au, kHashInstance = 0x0bc17773u,
                 kHashChunkRef = 0x9748bbfdu;

// Each string's offset is relative to its own StringBlob; an empty string is not located. Returns
// 0 on the first string outside the blob.
static b32 check_strings(BlobCheck* c, const StringBlob* s, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (s[i].len && !inside(c, at(&s[i], s[i].offset), s[i].len))
            return check_fail(c, "string past the end", i, s[i].len);
    return 1;
}

// Order matters: the blob must hold the root record, asset_size must cover the root and fit the
// blob, and only then is end narrowed. With a 4096-byte blob and asset_size 4000, data in the last
// 96 bytes counts as outside.
static b32 check_header(BlobCheck* c, const BlobAssetHeader* h, u64 root_size) {
    if ((u64)(c->end - c->begin) < root_size) return check_fail(c, "shorter than its root record", (u64)(c->end - c->begin), root_size);
    if (h->asset_size < root_size || h->asset_size > (u64)(c->end - c->begin))
        return check_fail(c, "asset_size outside the blob", h->asset_size, (u64)(c->end - c->begin));
    c->end = c->begin + h->asset_size;
    u32 n;
    // Dependencies are 8-byte StringBlob records, 4-byte aligned; dep_count is set before anything
    // calls check_dep.
    const StringBlob* deps = (const StringBlob*)check_array(c, &h->dependencies, "dependency list past the end",
                                                            kHashStringBlob, 8, 4, &n);
    if (c->failed) return 0;
    c->dep_count = n;
    return check_strings(c, deps, n);
}

// For each override, its row and spans must be in the blob, and the row must hold at least
// data_size bytes; longer rows pass. The row is then checked as one row of its component type.
static b32 check_override_list(BlobCheck* c, const BlobArray* list) {
    u32 n;
    const PrefabOverrideBlob* o = (const PrefabOverrideBlob*)check_array(c, list, "overrides past the end", kHashOverride,
                                                                         sizeof(PrefabOverrideBlob), 8, &n);
    for (u32 i = 0; i < n && !c->failed; ++i) {
        u32 bytes, spans;
        const u8* row = check_array(c, &o[i].row, "override row past the end", kHashU8, 1, 1, &bytes);
        check_array(c, &o[i].spans, "override spans past the end", kHashSpan, sizeof(PrefabFieldSpan), 4, &spans);
        // Stops before reading the row when either array failed, since a failed check_array leaves
        // the count 0 and the row null.
        if (c->failed) break;
        if (bytes < o[i].data_size) return check_fail(c, "override row shorter than its data_size", bytes, o[i].data_size);
        check_rows(c, o[i].component_hash, o[i].data_size, o[i].flags, row, 1);
    }
    return !c->failed;
}

// Checks blocks, external ids, instances, columns and rows, then the chunk's entity total.
static b32 check_chunk_body(BlobCheck* c, const EntityChunkBlobAsset* chunk) {
    u32 block_count, ext_count, instance_count;
    const SceneChunkBlock* blocks = (const SceneChunkBlock*)check_array(c, &chunk->blocks, "blocks past the end",
                                                                        kHashBlock, sizeof(SceneChunkBlock), 4, &block_count);
    check_array(c, &chunk->external_stable_ids, "external stable ids past the end", kHashU64, 8, 8, &ext_count);
    const PrefabInstanceBlob* instances = (const PrefabInstanceBlob*)check_array(
        c, &chunk->instances, "instances past the end", kHashInstance, sizeof(PrefabInstanceBlob), 8, &instance_count);
    // The total is summed in 64 bits so many large block counts cannot wrap before being compared.
    u64 total = 0;
    for (u32 b = 0; b < block_count && !c->failed; ++b) {
        const SceneChunkBlock* block = &blocks[b];
        total += block->entity_count;
        u32 ids, columns;
        check_array(c, &block->stable_ids, "stable ids past the end", kHashU64, 8, 8, &ids);
        if (c->failed) break;
        // Every entity of a block needs exactly one stable id.
        if (ids != block->entity_count) return check_fail(c, "stable_ids count differs from entity_count", ids, block->entity_count);
        if (!check_dep(c, block->prefab_dep, "block prefab_dep past the dependency list")) break;
        const SceneChunkColumn* cols = (const SceneChunkColumn*)check_array(
            c, &block->columns, "columns past the end", kHashColumn, sizeof(SceneChunkColumn), 8, &columns);
        for (u32 k = 0; k < columns && !c->failed; ++k) {
            u32 bytes;
            const u8* rows = check_array(c, &cols[k].data, "column data past the end", kHashU8, 1, 1, &bytes);
            if (c->failed) break;
            // The product is taken in 64 bits: data_size 12 with 5 entities needs exactly 60
            // bytes.
            if ((u64)bytes != (u64)cols[k].data_size * block->entity_count)
                return check_fail(c, "column data is not data_size x entity_count bytes", bytes,
                                  (u64)cols[k].data_size * block->entity_count);
            check_rows(c, cols[k].stable_type_hash, cols[k].data_size, cols[k].flags, rows, block->entity_count);
        }
    }
    if (c->failed) return 0;
    // Compared only after every block passed, so a failed block is not also reported as a count
    // mismatch.
    if (total != chunk->entity_count) return check_fail(c, "entity_count differs from the blocks' sum", chunk->entity_count, total);
    for (u32 i = 0; i < instance_count && !c->failed; ++i) {
        if (!check_dep(c, instances[i].prefab_dep, "instance prefab_dep past the dependency list")) break;
        u32 n;
        // The result is dropped here; a failure still sets c->failed, which ends the loop.
        check_override_list(c, &instances[i].overrides);
        check_array(c, &instances[i].removed, "removed parts past the end", kHashU64, 8, 8, &n);
        check_array(c, &instances[i].removed_components, "removed components past the end", kHashRemovedComponent,
                    sizeof(PrefabRemovedComponent), 8, &n);
    }
    return !c->failed;
}

// A null asset name is shown as "?" in the message.
static BlobCheck check_begin(const void* blob, u64 size, const char* op, const char* asset) {
    BlobCheck c = {};
    c.begin = (const u8*)blob;
    c.end = c.begin + size;
    c.op = op;
    c.asset = asset ? asset : "?";
    return c;
}

// check_header must succeed first, since it sets the end and the dependency count that the body
// checks use.
b32 entity_chunk_check(const EntityChunkBlobAsset* chunk, u64 blob_size, const char* op, const char* asset) {
    BlobCheck c = check_begin(chunk, blob_size, op, asset);
    if (!chunk) return check_fail(&c, "no blob", 0, 0);
    return check_header(&c, &chunk->header, sizeof(EntityChunkBlobAsset)) && check_chunk_body(&c, chunk);
}

// The root size is the whole prefab record, so root_sid after the chunk must also fit.
b32 prefab_blob_check(const PrefabBlobAsset* prefab, u64 blob_size, const char* op, const char* asset) {
    BlobCheck c = check_begin(prefab, blob_size, op, asset);
    if (!prefab) return check_fail(&c, "no blob", 0, 0);
    return check_header(&c, &prefab->chunk.header, sizeof(PrefabBlobAsset)) && check_chunk_body(&c, &prefab->chunk);
}

// Besides the header, only scene_dir and each chunk reference's path string are checked; the chunk
// refs' handles and bounds are not.
b32 scene_blob_check(const SceneBlobAsset* scene, u64 blob_size, const char* op, const char* asset) {
    BlobCheck c = check_begin(scene, blob_size, op, asset);
    if (!scene) return check_fail(&c, "no blob", 0, 0);
    if (!check_header(&c, &scene->header, sizeof(SceneBlobAsset))) return 0;
    if (!check_strings(&c, &scene->scene_dir, 1)) return 0;
    u32 n;
    const SceneChunkRef* refs = (const SceneChunkRef*)check_array(&c, &scene->chunks, "chunk list past the end",
                                                                  kHashChunkRef, sizeof(SceneChunkRef), 8, &n);
    for (u32 i = 0; i < n && !c.failed; ++i) check_strings(&c, &refs[i].chunk.path, 1);
    return !c.failed;
}
