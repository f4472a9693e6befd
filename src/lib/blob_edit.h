// Blob copies with edits: a new blob built from a loaded one with one change applied on the way.
//
// A blob cannot grow in place, so an edit is a copy: the root record is copied field by field into
// a fresh BlobBuilder, every string and array is re-allocated and re-pointed, and one edit is
// applied: an element inserted into, removed from, swapped within or duplicated in one array, or
// one string replaced. The result is a complete blob of the same type, with the source's header
// except for `asset_size`.
//
// Rules for callers:
// - Runs on the calling thread (the editor's main lane); the source must not change meanwhile and
//   is only read. `array_field` / `string_field` are addresses inside the source blob.
// - The result comes from the caller's allocator (alignment 16, zeroed) and belongs to the caller;
//   the builder lives in a scratch scope that the call opens and closes.
// - An index that names no element (insert: 0 to count; remove, duplicate, swap: 0 to count - 1)
//   and an unknown operation are refused: a log line opening with "blob_copy_edit_array" and a
//   null result. Broken type descriptors or blobs are fatal assertions of the builder and of the
//   array size check.
//
// Defaults of new records, field by field (nested records depth first): a ColorF32 (VEC4 or
// STRUCT) is (0.239, 0.278, 0.42, 1); another VEC4/STRUCT with fields is zero with each field
// defaulted; a blob string takes the insert text once (then it is `taken`), else an empty string
// with its NUL slot; a blob array is empty but points into the blob; an ENUM of 4 bytes takes the
// enumeration's first value; an ASSET_REF is an empty path with its NUL slot; the rest is zero.
#pragma once
#include "lib/blob_builder.h"

enum BlobEditOp {
    BLOB_EDIT_INSERT = 0,
    BLOB_EDIT_REMOVE = 1,
    BLOB_EDIT_SWAP = 2,
    BLOB_EDIT_DUPLICATE = 3,
};

// The text for the first string of an inserted element; `taken` is set once a string received it.
struct BlobInsertText {
    const char* text;  // may be null: no text
    u32 len;
    b32 taken;
};

// The one edit that travels with a copy.
struct BlobEdit {
    const BlobArray* array_field;  // inside the source blob; null when no array is edited
    BlobInsertText* insert_text;   // null or the text of an inserted element
    i32 op;                        // BlobEditOp
    i32 index;
    i32 index2;                    // swap only: the other element
    const StringBlob* string_field;  // inside the source blob; null when no string is replaced
    const char* new_text;
    u32 new_len;
};

// `type` is the root's TypeDesc (a blob type). The insert text is used only by BLOB_EDIT_INSERT and
// only when its `value` is not null. Null (and out_size 0) when the edit is refused.
void* blob_copy_edit_array(const TypeDesc* type, const void* src, const BlobArray* array_field, i32 op, i32 index,
                           i32 index2, String insert_text, u32* out_size, Allocator* a);
void* blob_copy_set_string(const TypeDesc* type, const void* src, const StringBlob* string_field, const char* new_text,
                           u32 new_len, u32* out_size, Allocator* a);

// The steps of the copy. `src`/`dst` are the enclosing records, whose bytes were copied already.
void blob_copy_field(BlobBuilder* b, const TypeDesc* struct_type, const FieldDesc* f, const u8* src, u8* dst,
                     BlobEdit* edit);
// Without is_target the array is copied as it is; with it the edit's operation is applied, and a
// position whose source index lies outside the array gets a default element.
void blob_copy_array(BlobBuilder* b, const FieldDesc* f, const BlobArray* s, BlobArray* d, b32 is_target, BlobEdit* edit);
void blob_copy_string(BlobBuilder* b, const StringBlob* s, StringBlob* d, const BlobEdit* edit);

// Defaults of new elements and records (table above). `text` may be null.
void blob_default_element(BlobBuilder* b, u32 elem_kind, const TypeDesc* elem_type, u32 elem_size, void* dst,
                          BlobInsertText* text);
void blob_default_record(BlobBuilder* b, const TypeDesc* type, void* dst, BlobInsertText* text);
void blob_default_field(BlobBuilder* b, const FieldDesc* f, void* dst_record, BlobInsertText* text);
