// Reflected component types of the scene tests, registered beside the engine table.
#pragma once
#include "lib/blob_asset.h"
#include "lib/dyn_array.h"

struct TPlain {
    f32 a;
    u32 b;
};
struct TRef {
    u64 target;  // ENTITY_REF
    u32 x;
    // The explicit padding brings TRef to 16 bytes, the size its union variants declare.
    u32 _pad;
};
struct TAsset {
    // The asset reference comes first, and v plus _pad fill out the tail.
    BlobAssetRef ref;
    u32 v;
    u32 _pad;
};
struct TElem {
    f32 x, y, z;
};
struct TDyn {
    // Elements are TElem. In the cooked chunk this field holds a BlobArray made of an offset, a
    // byte size and an element size.
    DynArray items;  // TElem
    u64 owner;       // ENTITY_REF
};
struct TRefs {
    DynArray refs;  // entity references
};
struct TBlobThing {
    BlobAssetHeader header;
    BlobAssetRef ref;
};
struct TWithBlob {
    // At run time this is a native pointer. In cooked form it holds a 32-bit offset to the
    // embedded blob, and the next 4 bytes are unused.
    TBlobThing* blob;
    u32 v;
    u32 _pad;
};
struct THandle {
    u64 h;  // HANDLE
    f32 v;
    u32 _pad;
};
struct THandlesOnly {
    u64 h;
};
struct TFixed {
    // Only the first count slots hold live references, and the conversion test sets count above 3
    // to check the cap.
    struct {
        u32 count;
        u64 items[3];  // ENTITY_REF
    } refs;
};
struct TInner {
    u32 p;
    u32 q;
};
struct TOuter {
    u32 head;
    TInner inner;
    DynArray tail;  // TElem
};
// The tag chooses which member of u is live. _pad sets u to offset 8, which its u64 members need.
struct TUnion {
    u32 tag;
    u32 _pad;
    union {
        BlobAssetRef asset;
        TRef ref;
        f32 f;
    } u;
};
struct TNode {
    // Each child is a whole TNode, so the tree can nest without limit.
    DynArray children;  // TNode
    u64 parent;         // ENTITY_REF
};
struct TA3 {
    BlobAssetRef r;
};
struct TA2 {
    TA3 x;
};
struct TA1 {
    TA2 y;
};
struct TTop {
    TA1 z;
};
// Unsaveable shapes.
struct TStringElem {
    u32 n;
    u32 _pad;
    // This is a pointer-sized field, which is why a scene load drops columns of TDynOfString with
    // an error each time.
    const char* name;  // run-time String
};
struct TDynOfString {
    DynArray items;  // TStringElem
};
struct TBlobArrayField {
    BlobArray arr;
};
struct TRefList {
    // Unlike TBlobArrayField, this array holds asset references and not struct values.
    BlobArray refs;  // asset references to TPlain assets, one per line in text
};
struct TPlainPtr {
    TPlain* p;
};
struct TUnionDeep {
    u32 tag;
    u32 _pad;
    union {
        TRef ref;
        f32 f;
    } u;
};
struct TUnknown {
    // The walkers have no kind for these four bytes.
    u8 bytes[4];
};
struct TOddKind {
    u32 v;
};

REFLECT_DECLARE(TPlain);
REFLECT_DECLARE(TRef);
REFLECT_DECLARE(TAsset);
REFLECT_DECLARE(TElem);
REFLECT_DECLARE(TDyn);
REFLECT_DECLARE(TRefs);
REFLECT_DECLARE(TBlobThing);
REFLECT_DECLARE(TWithBlob);
REFLECT_DECLARE(THandle);
REFLECT_DECLARE(THandlesOnly);
REFLECT_DECLARE(TFixed);
REFLECT_DECLARE(TInner);
REFLECT_DECLARE(TOuter);
REFLECT_DECLARE(TUnion);
REFLECT_DECLARE(TNode);
REFLECT_DECLARE(TA3);
REFLECT_DECLARE(TA2);
REFLECT_DECLARE(TA1);
REFLECT_DECLARE(TTop);
REFLECT_DECLARE(TStringElem);
REFLECT_DECLARE(TDynOfString);
REFLECT_DECLARE(TBlobArrayField);
REFLECT_DECLARE(TRefList);
REFLECT_DECLARE(TPlainPtr);
REFLECT_DECLARE(TUnionDeep);
REFLECT_DECLARE(TUnknown);
REFLECT_DECLARE(TOddKind);
// TTag has a declaration here even though its descriptor is built by hand in the .cpp file.
REFLECT_DECLARE(TTag);

// Writes the entry count to *count and returns the static table of test type descriptors.
const TypeDesc* const* scene_test_table(u32* count);
