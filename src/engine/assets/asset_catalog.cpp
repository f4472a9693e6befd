/*
 * Registers the reflection descriptions of the catalog records: each entry's two strings and its
 * type id, and the catalog's header and entry array.
 */
#include "engine/assets/asset_catalog.h"

static const FieldDesc AssetCatalogEntryBlob_fields[] = {
    REFLECT_BLOB_STRING(AssetCatalogEntryBlob, path),
    REFLECT_FIELD(AssetCatalogEntryBlob, type_id, FIELD_KIND_U64),
    REFLECT_BLOB_STRING(AssetCatalogEntryBlob, source_path),
};
REFLECT_TYPE(AssetCatalogEntryBlob, AssetCatalogEntryBlob_fields);

static const FieldDesc AssetCatalogBlob_fields[] = {
    REFLECT_BLOB_HEADER(AssetCatalogBlob, header),
    REFLECT_BLOB_ARRAY(AssetCatalogBlob, entries, AssetCatalogEntryBlob, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(AssetCatalogBlob, AssetCatalogBlob_fields);
