// Writing live component values into entity blobs.
//
// A live value cannot be copied into a blob byte for byte when it points outside itself or names
// entities and assets by run-time ids. The value writer copies it field by field into a
// BlobBuilder: dynamic arrays and owned embedded blobs become relative blob arrays and pointers,
// entity references become stable ids (or a replacement from the remap table), handles become
// zero and asset references become paths (with "assets/", else "cooked/", taken off the front).
// Values of types that need neither a deep copy nor asset rewriting are one block copy.
//
// Rules for callers: one builder and one context per lane; the world and the type tables are only
// read. A non-zero entity reference that can only be written as 0 (its entity has no stable id)
// is counted in the context's `cut_refs`; the writer of a whole chunk reports that count once.
// An element alignment above 64 or not a power of two is a fatal assertion (a reflection fault).
#pragma once
#include "engine/assets/asset_system.h"
#include "engine/assets/hash_map.h"
#include "engine/ecs/ecs_table.h"
#include "lib/blob_builder.h"

// One entry of BlobWriteContext::remap_entries.
struct BlobWriteRemap {
    u64 entity;
    u64 replacement;
};
static_assert(sizeof(BlobWriteRemap) == 16, "remap entries are 16 bytes");

struct BlobWriteContext {
    u64 stable_id_component;        // the world's EcsStableId component id; 0 for none
    const HashIndex* remap;         // u64 keys over remap_entries; may be null
    const BlobWriteRemap* remap_entries;
    u32 cut_refs;                   // non-zero references written as 0 (no EcsStableId)
};

// Writes one live value of `type` (size bytes) as the "u8" array `out` inside the builder.
void blob_write_component_value(BlobBuilder* b, BlobArray* out, const TypeDesc* type, const void* src_value, u32 size,
                                EcsWorld* world, BlobWriteContext* wctx, AssetSystem* assets);
void blob_write_struct_fields(BlobBuilder* b, const TypeDesc* type, const void* src, void* dst, EcsWorld* world,
                              BlobWriteContext* wctx);
void blob_write_field(BlobBuilder* b, const FieldDesc* field, const void* src_value, void* dst_value, EcsWorld* world,
                      BlobWriteContext* wctx);

// Rewrites the asset reference `dst` (a copy of `src` inside the builder) into a path reference.
void scene_blob_asset_ref_to_path(BlobBuilder* b, const BlobAssetRef* src, BlobAssetRef* dst, AssetSystem* assets);
