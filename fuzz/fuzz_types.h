// A reflected blob type of the fuzz targets that reaches every kind of relative reference the
// blob check and kxtext know: strings, arrays of numbers, strings, records and asset references,
// single asset and file references, a counted fixed array of records and a plain fixed array.
// A component type with run-time arrays reaches the blob form of entity text.
#pragma once
#include "lib/blob_asset.h"
#include "lib/dyn_array.h"

struct FuzzChild {
    u32 a;
    StringBlob label;
    BlobArray values;  // u32
};

struct FuzzBlob {
    BlobAssetHeader header;
    u32 count;
    StringBlob name;
    BlobArray children;  // FuzzChild
    BlobArray numbers;   // f32
    BlobArray names;     // StringBlob
    BlobArray refs;      // BlobAssetRef to FuzzBlob assets
    BlobAssetRef model;  // a FuzzBlob
    BlobAssetRef file;   // a plain file
    struct {
        u32 count;
        u32 pad;
        FuzzChild items[2];
    } slots;
    f32 fixed[3];
    u32 tail;
};

// A component with run-time arrays, which entity text and the cook carry in blob form.
struct FuzzDynPoint {
    f32 x;
    u32 pad;
    u64 target;  // entity reference
};

struct FuzzDyn {
    u32 n;
    u32 pad;
    DynArray points;  // FuzzDynPoint
    DynArray ids;     // entity references
};

REFLECT_DECLARE(FuzzChild);
REFLECT_DECLARE(FuzzBlob);
REFLECT_DECLARE(FuzzDynPoint);
REFLECT_DECLARE(FuzzDyn);

// Registers the fuzz types, the animation and IK types and the terrain reference component, and
// finalises the type table (once).
void fuzz_register_types(void);
