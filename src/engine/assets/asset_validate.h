// Structure check of a loaded blob against its type's reflection, run before anything reads it.
//
// Walks the root type's fields and everything they reach: every non-empty BlobPtr/BlobArray must
// name the element type the reflection expects (typehash and size), hold whole elements, start
// aligned for its element type and lie inside the blob; every non-empty StringBlob (also the path
// of a BlobAssetRef and the header's dependency strings) must lie inside the blob and end in a
// NUL; counted fixed arrays must not count past their capacity; union members are checked as
// their tag selects. Arrays of records are walked element by element. Following is bounded (32
// levels, and at most four times the blob's bytes visited), so overlapping or cyclic offsets in a
// hostile file end the walk with a failure instead of running on.
//
// A type without reflection is checked through its header alone; the dependency hooks of such
// types walk them by fixed offsets and check each record they read with the two functions at the
// end. Pure; any thread.
#pragma once
#include "lib/blob_asset.h"

enum { ASSET_VALIDATE_MAX_DEPTH = 32, ASSET_VALIDATE_REASON_BYTES = 192 };

// True when the blob (size bytes from blob, 16-byte aligned) passes; otherwise false with the
// fault described in `reason` (for example "array 'entries' lies outside the blob").
b32 asset_blob_validate(const void* blob, u32 size, const TypeDesc* type, char* reason, u32 reason_size);

// The reflection of a blob type: the registered type of that hash, or the built-in descriptor the
// asset system knows (the catalog); null when unknown. Loads use asset_type_reflection, which
// also knows the types other areas registered.
const TypeDesc* asset_reflected_type(u64 typehash);

// Checked reads for hooks that walk a blob without reflection. `blob` is a loaded blob whose
// header's asset_size is its extent (the loader has checked that size against the bytes read).
// True when the `bytes` bytes at `record` lie inside the blob.
b32 asset_blob_record_ok(const void* blob, const void* record, u32 bytes);
// True when the record at `s` lies inside the blob and, when not empty, its text lies inside and
// ends in a NUL.
b32 asset_blob_string_ok(const void* blob, const StringBlob* s);
// True when the record at `p` lies inside the blob and, when not empty, names `type_name` with
// elements of `type_size` bytes, holds whole elements, starts 4-byte aligned and lies inside: then
// blob_ptr_get on it succeeds.
b32 asset_blob_array_ok(const void* blob, const BlobPtr* p, const char* type_name, u32 type_size);
