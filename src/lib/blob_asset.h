// Blob assets: the one format of cooked data, cached records and built-in data blocks.
//
// A blob is one contiguous little-endian image used in place. The root record sits at offset 0
// and opens with a BlobAssetHeader; everything else is reached through self-relative 32-bit
// offsets (BlobPtr/BlobArray, StringBlob, BlobAssetRef), so the image is valid wherever it lies.
// Every allocation is aligned (relative to the blob start) to its type's alignment, at most 64;
// strings are NUL-terminated and padded to 4; gaps are zero; finished blobs are 16-byte aligned.
//
// Rules for readers:
// - Follow an array only through blob_ptr_get (or BLOB_ARRAY_GET), which checks the element
//   typehash, the element size and that the size is a whole number of elements. A mismatch is a
//   fatal assertion: cooked data that does not match the running program's types is never used.
// - An empty array or string (size or len 0) is never checked or followed, whatever its offset.
// - Whole-blob validation on load (length, magic, version, size) belongs to the asset system.
#pragma once
#include "lib/reflect.h"
#include "lib/strings.h"

// The bytes 00 'K' 'A' 'S' 'S' 'E' 'T' 00 read as one little-endian 64-bit word.
#define BLOB_ASSET_MAGIC 0x0054455353414B00ull
enum { BLOB_ASSET_VERSION = 23 };

struct BlobPtr {
    i32 offset;      // from this record's address to the first element; not followed when size is 0
    u32 size;        // bytes of all elements
    u32 type_size;   // bytes of one element
    u32 typehash;    // FNV-1a 32 of the element type's name ("u32", "StringBlob", "BlobAssetRef", ...)
};
typedef BlobPtr BlobArray;
static_assert(sizeof(BlobPtr) == 16, "BlobPtr is 16 bytes");

struct StringBlob {
    i32 offset;  // from this record's address to the first character
    u32 len;     // characters, the NUL not counted; 0 is the empty string whatever offset holds
};
static_assert(sizeof(StringBlob) == 8, "StringBlob is 8 bytes");

struct BlobAssetRef {
    StringBlob path;  // the referenced asset's path; empty: no reference
    u32 type_size;    // size of the referenced root type; 1 for a plain file
    u32 typehash;     // FNV-1a 32 of the referenced type's name; of "u8" for a plain file
    u64 handle;       // AssetHandle: 0 in a file, set in memory once the reference is loaded
};
static_assert(sizeof(BlobAssetRef) == 24, "BlobAssetRef is 24 bytes");

struct BlobAssetHeader {
    u64 magic;            // BLOB_ASSET_MAGIC
    u64 asset_size;       // the whole blob, header included
    u64 asset_type_hash;  // FNV-1a 32 of the root type's name, zero-extended
    u32 version;          // BLOB_ASSET_VERSION
    u32 flags;            // 0; never read
    u32 layout_hash;      // a revision a type's writer may set; 0 otherwise
    u32 _pad0;
    BlobArray dependencies;  // StringBlob paths of the assets this blob needs; usually empty
};
static_assert(sizeof(BlobAssetHeader) == 56, "BlobAssetHeader is 56 bytes");
static_assert(offsetof(BlobAssetHeader, version) == 24 && offsetof(BlobAssetHeader, dependencies) == 40,
              "BlobAssetHeader layout");

REFLECT_DECLARE(BlobPtr);
REFLECT_DECLARE(StringBlob);
REFLECT_DECLARE(BlobAssetRef);
REFLECT_DECLARE(BlobAssetHeader);

// The elements of a BlobPtr/BlobArray after the checks above; null and a count of 0 when empty.
// The expected type is named; its FNV-1a 32 and `expected_size` are compared with the record's.
void* blob_ptr_get(const BlobPtr* p, const char* expected_name, u32 expected_size, u32* out_count);
#define BLOB_ARRAY_GET(Type, array_ptr, out_count) ((Type*)blob_ptr_get((array_ptr), #Type, (u32)sizeof(Type), (out_count)))

// The element type of a reflected BlobArray field, the one rule for writers, checks and readers:
// an array of asset references (element kind ASSET_REF) holds BlobAssetRef records, named by the
// typehash of "BlobAssetRef" with 24-byte elements, whatever asset type the field names (that
// type goes into each reference's own typehash); any other array holds the field's type.
const TypeDesc* blob_array_element_type(const FieldDesc* f);

// The characters of a StringBlob (NUL-terminated in every blob the builder writes); "" when len is 0.
String blob_string_get(const StringBlob* s);

// Checks that a reference names the expected asset type before the referenced asset is used.
void blob_asset_ref_check(const BlobAssetRef* r, const char* expected_name);

// A blob type's first field is its BlobAssetHeader.
static inline b32 type_is_blob(const TypeDesc* t) {
    return t && t->field_count > 0 && t->fields[0].kind == FIELD_KIND_BLOB_HEADER;
}

// Writes a relative offset from `field` to `target`; both must lie in the same image.
static inline void blob_set_offset(i32* field, const void* target) {
    *field = (i32)((const u8*)target - (const u8*)field);
}
