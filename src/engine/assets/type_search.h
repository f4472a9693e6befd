// Questions asked of a reflected type before its values are copied, and the walker over the
// asset references of a value in blob form.
//
// type_has_asset_refs: does a value hold a BlobAssetRef anywhere (fields, array elements, union
// members, nested structs)? type_needs_deep_copy: can a value not be copied as plain bytes into
// or out of a blob (entity references, owned pointers, dynamic arrays; union members are not
// searched)? These are bits 0 and 1 of the flags of cooked columns.
//
// Every walk carries the list of the types enclosing the current one (TypePath, at most 32): a
// type met again on its own path, or past that depth, adds nothing. Reflected types may name
// themselves through pointers and arrays; the walks stay finite.
//
// Rules for callers: the searches and the walker only read the type tables (any thread after
// start-up). The walker trusts the value: give it only values of the type named, whose arrays lie
// inside memory the caller checked. A BlobArray whose size is not a whole number of elements is
// the fatal BlobPtr assertion.
#pragma once
#include "lib/blob_asset.h"

enum { TYPE_PATH_MAX = 32 };

struct TypePath {
    const TypeDesc* types[TYPE_PATH_MAX];
    u32 depth;
};

// Enters `t`: 0 (and nothing entered) when t is null, already on the path, or the path is full.
b32 type_path_enter(TypePath* p, const TypeDesc* t);
static inline void type_path_leave(TypePath* p) { p->depth--; }

b32 type_has_asset_refs(const TypeDesc* type);
b32 type_needs_deep_copy(const TypeDesc* type);
// Whether a value holds a union in itself or in a nested record (not behind pointers or arrays):
// only such values can select a member over run-time data.
b32 type_has_union(const TypeDesc* type);
// The union member of the value (at any depth of nested records) whose tag selects bytes no file
// carries: a member of a type that keeps native pointers or fields never saved, or bytes the tools
// do not interpret (a collider over a run-time terrain or mesh, which its owner builds again). Its
// name, or null when every selected member can be saved and loaded.
const char* type_value_runtime_member(const TypeDesc* type, const void* value);

typedef void (*BlobAssetRefFn)(BlobAssetRef* ref, void* user);

// Bytes of one element of an ARRAY or FIXED_ARRAY field: 24 for asset references, 8 for entity
// references, else the element type's size (0 without one).
u32 blob_elem_size(const FieldDesc* f);

void blob_walk_asset_refs(const TypeDesc* type, void* value, BlobAssetRefFn fn, void* user);
void blob_walk_elements(const FieldDesc* f, void* elements, u32 count, BlobAssetRefFn fn, void* user);
// One field of `value`, whose type is `owner` (a union reads its tag from `value`).
void blob_walk_field(const TypeDesc* owner, const FieldDesc* f, void* value, BlobAssetRefFn fn, void* user);

// The union member selected by the tag field of the value that holds the union, or null when the
// field has no member table or no tag field.
const UnionVariant* blob_union_member(const TypeDesc* owner, const FieldDesc* f, const void* value);
