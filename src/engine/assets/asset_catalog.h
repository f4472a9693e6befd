// The asset catalog's records: "catalog.kxa" is one AssetCatalogBlob listing, for every cooked
// asset, its path, its type and the source it was cooked from.
//
// Readers take `entries` through BLOB_ARRAY_GET(AssetCatalogEntryBlob, ...), which checks the
// element type and size; the strings are StringBlobs inside the same blob.
#pragma once
#include "lib/blob_asset.h"

struct AssetCatalogEntryBlob {
    StringBlob path;         // the resolved asset path, "cooked/....kxa"
    u64 type_id;             // FNV-1a 32 of the asset's type name, widened
    StringBlob source_path;  // the source it was cooked from; empty when there is none
};
static_assert(sizeof(AssetCatalogEntryBlob) == 24 && alignof(AssetCatalogEntryBlob) == 8, "AssetCatalogEntryBlob layout");

struct AssetCatalogBlob {
    BlobAssetHeader header;  // asset_type_hash: FNV-1a 32 of "AssetCatalogBlob"
    BlobArray entries;       // of AssetCatalogEntryBlob
};
static_assert(sizeof(AssetCatalogBlob) == 72 && alignof(AssetCatalogBlob) == 8, "AssetCatalogBlob layout");

REFLECT_DECLARE(AssetCatalogEntryBlob);
REFLECT_DECLARE(AssetCatalogBlob);
