/*
 * Builds the reflection descriptors for the test component types in scene_test_types.h and
 * collects them into one table that scene_test_table returns. Each FieldDesc array pairs a field
 * of the struct with a kind: plain scalars, entity references, asset references, handles, dynamic,
 * blob and counted arrays, nested structs, struct pointers and tagged unions. Walkers, the cook
 * and the loader read these kinds to decide what to rewrite, copy or free. Types that hold native
 * pointers are registered as not portable, with a reason string. TTag and TNotSaved are filled in
 * by hand instead of through REFLECT_TYPE.
 */
#include "scene_test_types.h"

#include "engine/assets/entity_formats.h"

static const FieldDesc kPlain[] = {REFLECT_FIELD(TPlain, a, FIELD_KIND_F32), REFLECT_FIELD(TPlain, b, FIELD_KIND_U32)};
REFLECT_TYPE(TPlain, kPlain);
static const FieldDesc kRef[] = {REFLECT_FIELD(TRef, target, FIELD_KIND_ENTITY_REF), REFLECT_FIELD(TRef, x, FIELD_KIND_U32)};
REFLECT_TYPE(TRef, kRef);
static const FieldDesc kAsset[] = {REFLECT_ASSET_REF(TAsset, ref, TPlain), REFLECT_FIELD(TAsset, v, FIELD_KIND_U32)};
REFLECT_TYPE(TAsset, kAsset);
static const FieldDesc kElem[] = {REFLECT_FIELD(TElem, x, FIELD_KIND_F32), REFLECT_FIELD(TElem, y, FIELD_KIND_F32),
                                  REFLECT_FIELD(TElem, z, FIELD_KIND_F32)};
REFLECT_TYPE(TElem, kElem);
static const FieldDesc kDyn[] = {REFLECT_DYN_ARRAY(TDyn, items, TElem, FIELD_KIND_STRUCT),
                                 REFLECT_FIELD(TDyn, owner, FIELD_KIND_ENTITY_REF)};
REFLECT_TYPE(TDyn, kDyn);
static const FieldDesc kRefs[] = {REFLECT_DYN_ARRAY(TRefs, refs, u64, FIELD_KIND_ENTITY_REF)};
REFLECT_TYPE(TRefs, kRefs);
// The blob header comes first, followed by an asset reference that conversion rewrites inside a
// copied blob.
static const FieldDesc kBlobThing[] = {REFLECT_BLOB_HEADER(TBlobThing, header), REFLECT_ASSET_REF(TBlobThing, ref, TPlain)};
REFLECT_TYPE(TBlobThing, kBlobThing);
// The blob field is a native pointer to a TBlobThing, so the type goes through
// REFLECT_TYPE_NOT_PORTABLE with that reason.
static const FieldDesc kWithBlob[] = {REFLECT_STRUCT_PTR(TWithBlob, blob, TBlobThing), REFLECT_FIELD(TWithBlob, v, FIELD_KIND_U32)};
REFLECT_TYPE_NOT_PORTABLE(TWithBlob, kWithBlob, "blob: native pointer");
static const FieldDesc kHandle[] = {REFLECT_FIELD(THandle, h, FIELD_KIND_HANDLE), REFLECT_FIELD(THandle, v, FIELD_KIND_F32)};
REFLECT_TYPE(THandle, kHandle);
static const FieldDesc kHandlesOnly[] = {REFLECT_FIELD(THandlesOnly, h, FIELD_KIND_HANDLE)};
REFLECT_TYPE(THandlesOnly, kHandlesOnly);
// A counted array keeps its count beside three fixed slots, and the conversion test keeps a count
// above 3 while converting only the three slots.
static const FieldDesc kFixed[] = {REFLECT_COUNTED_ARRAY(TFixed, refs, u64, FIELD_KIND_ENTITY_REF)};
REFLECT_TYPE(TFixed, kFixed);
static const FieldDesc kInner[] = {REFLECT_FIELD(TInner, p, FIELD_KIND_U32), REFLECT_FIELD(TInner, q, FIELD_KIND_U32)};
REFLECT_TYPE(TInner, kInner);
// TOuter mixes a scalar, an embedded struct and a trailing dynamic array, so a walker has to
// descend and also reach array storage.
static const FieldDesc kOuter[] = {REFLECT_FIELD(TOuter, head, FIELD_KIND_U32), REFLECT_STRUCT(TOuter, inner, TInner),
                                   REFLECT_DYN_ARRAY(TOuter, tail, TElem, FIELD_KIND_STRUCT)};
REFLECT_TYPE(TOuter, kOuter);

// Each variant gives a member name, its kind, its byte size, its type descriptor (nullptr for the
// scalar f32) and a final number. The final number matches the tag value that the tests use to
// pick the variant: tag 0 reads the asset member and tag 1 reads ref.
static const UnionVariant kUnionMembers[] = {
    {"asset", FIELD_KIND_ASSET_REF, 24, &BlobAssetRef_type, 0},
    {"ref", FIELD_KIND_STRUCT, 16, &TRef_type, 1},
    {"f", FIELD_KIND_F32, 4, nullptr, 2},
};
// Three variants are listed, and 24 is the size of the largest one, the asset reference, which
// sets the size of the union.
static const UnionDesc TUnionU_union = {3, kUnionMembers, 24};
static const FieldDesc kUnion[] = {REFLECT_FIELD(TUnion, tag, FIELD_KIND_U32), REFLECT_UNION(TUnion, u, TUnionU, 0)};
REFLECT_TYPE(TUnion, kUnion);

// TNode's children are TNode values, which makes the type recursive; deep copy does not enter it a
// second time along its own path.
static const FieldDesc kNode[] = {REFLECT_DYN_ARRAY(TNode, children, TNode, FIELD_KIND_STRUCT),
                                  REFLECT_FIELD(TNode, parent, FIELD_KIND_ENTITY_REF)};
REFLECT_TYPE_NOT_PORTABLE(TNode, kNode, "children: native pointer");
// TTop holds an asset reference three structs down (TTop, TA1, TA2, TA3), so any walker that finds
// it has to recurse through nested structs.
static const FieldDesc kA3[] = {REFLECT_ASSET_REF(TA3, r, TPlain)};
REFLECT_TYPE(TA3, kA3);
static const FieldDesc kA2[] = {REFLECT_STRUCT(TA2, x, TA3)};
REFLECT_TYPE(TA2, kA2);
static const FieldDesc kA1[] = {REFLECT_STRUCT(TA1, y, TA2)};
REFLECT_TYPE(TA1, kA1);
static const FieldDesc kTop[] = {REFLECT_STRUCT(TTop, z, TA1)};
REFLECT_TYPE(TTop, kTop);

// A C-string field is pointer-sized, which is why this type and TDynOfString, its array, are not
// portable.
static const FieldDesc kStringElem[] = {REFLECT_FIELD(TStringElem, n, FIELD_KIND_U32), REFLECT_CSTRING(TStringElem, name)};
REFLECT_TYPE_NOT_PORTABLE(TStringElem, kStringElem, "name: native pointer");
static const FieldDesc kDynOfString[] = {REFLECT_DYN_ARRAY(TDynOfString, items, TStringElem, FIELD_KIND_STRUCT)};
REFLECT_TYPE_NOT_PORTABLE(TDynOfString, kDynOfString, "items: native pointer");
// These two blob arrays differ in element kind: whole TPlain structs in one, asset references to
// TPlain assets in the other.
static const FieldDesc kBlobArrayField[] = {REFLECT_BLOB_ARRAY(TBlobArrayField, arr, TPlain, FIELD_KIND_STRUCT)};
REFLECT_TYPE(TBlobArrayField, kBlobArrayField);
static const FieldDesc kRefList[] = {REFLECT_BLOB_ARRAY(TRefList, refs, TPlain, FIELD_KIND_ASSET_REF)};
REFLECT_TYPE(TRefList, kRefList);
static const FieldDesc kPlainPtr[] = {REFLECT_STRUCT_PTR(TPlainPtr, p, TPlain)};
REFLECT_TYPE_NOT_PORTABLE(TPlainPtr, kPlainPtr, "p: native pointer");
// TUnionDeep has only a struct variant and a scalar one; 16 is the size of TRef, its largest
// member.
static const UnionVariant kDeepMembers[] = {
    {"ref", FIELD_KIND_STRUCT, 16, &TRef_type, 0},
    {"f", FIELD_KIND_F32, 4, nullptr, 1},
};
static const UnionDesc TUnionDeepU_union = {2, kDeepMembers, 16};
static const FieldDesc kUnionDeep[] = {REFLECT_FIELD(TUnionDeep, tag, FIELD_KIND_U32),
                                       REFLECT_UNION(TUnionDeep, u, TUnionDeepU, 0)};
REFLECT_TYPE(TUnionDeep, kUnionDeep);
// TUnknown and TOddKind carry kinds that no named walker case covers: FIELD_KIND_UNKNOWN, and a
// raw number in place of a FIELD_KIND constant.
static const FieldDesc kUnknown[] = {REFLECT_FIELD(TUnknown, bytes, FIELD_KIND_UNKNOWN)};
REFLECT_TYPE(TUnknown, kUnknown);
static const FieldDesc kOddKind[] = {REFLECT_FIELD(TOddKind, v, 30)};
REFLECT_TYPE(TOddKind, kOddKind);
// TTag is a one-byte, one-aligned type with no field list, and its name hash is computed from its
// name string.
const TypeDesc TTag_type = {"TTag", 1, 1, 0, 1, nullptr, reflect_name_hash("TTag"), nullptr};
// A component that tests put on the scene's not-saveable list (8 bytes, laid out as TPlain).
const TypeDesc TNotSaved_type = {"TNotSaved", 8, 4, 2, 1, kPlain, reflect_name_hash("TNotSaved"), nullptr};

// The table has 29 entries. TPair and TWrap, defined inside the conversion test, are not part of
// it.
static const TypeDesc* const kTable[] = {
    &TPlain_type, &TRef_type, &TAsset_type, &TElem_type, &TDyn_type, &TRefs_type, &TBlobThing_type, &TWithBlob_type,
    &THandle_type, &THandlesOnly_type, &TFixed_type, &TInner_type, &TOuter_type, &TUnion_type, &TNode_type,
    &TA3_type, &TA2_type, &TA1_type, &TTop_type, &TStringElem_type, &TDynOfString_type, &TBlobArrayField_type,
    &TPlainPtr_type, &TUnionDeep_type, &TUnknown_type, &TOddKind_type, &TTag_type, &TNotSaved_type, &TRefList_type,
};

// The entry count comes from the array itself, so adding an entry to kTable changes what the
// caller receives. The caller must pass a non-null count and must not free the returned static
// array.
const TypeDesc* const* scene_test_table(u32* count) {
    *count = (u32)KX_ARRAY_COUNT(kTable);
    return kTable;
}
