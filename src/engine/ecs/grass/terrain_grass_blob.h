// Cooked grass records of a terrain asset: the elements of `TerrainBlobAsset::grass_types` and of
// each type's `lods`. Both are 4-byte aligned inside the blob (a 116-byte element follows a
// 116-byte element), so their asset references are copied out with memcpy before use, never read
// through a BlobAssetRef pointer.
//
// The asset hooks' dependency walk reads the same offsets (albedo, density_map and lods of a type;
// model and generate_billboard of an entry); a billboard entry's model is not a dependency.
#pragma once
#include "lib/blob_asset.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

// An asset reference at 4-byte alignment, as it lies inside these records.
typedef BlobAssetRef TerrainGrassAssetRef __attribute__((aligned(4)));

struct TerrainGrassTypeBlob {
    TerrainGrassAssetRef albedo;       // TextureBlobAsset: the kinds' albedo texture path
    TerrainGrassAssetRef density_map;  // TextureBlobAsset, optional density texture
    u32 density_channel;
    f32 scale_xz_min;
    f32 scale_xz_max;
    f32 scale_y_min;  // carried by the format, not read by the grass build
    f32 scale_y_max;
    f32 alpha_cutoff;
    f32 wind_response;
    v3 root_color;
    v3 tip_color;
    BlobArray lods;  // TerrainGrassLodBlob, one kind per entry
};
static_assert(sizeof(TerrainGrassTypeBlob) == 116 && alignof(TerrainGrassTypeBlob) == 4, "TerrainGrassTypeBlob is 116 bytes");
static_assert(offsetof(TerrainGrassTypeBlob, albedo) == 0 && offsetof(TerrainGrassTypeBlob, density_map) == 24 &&
                  offsetof(TerrainGrassTypeBlob, density_channel) == 48 && offsetof(TerrainGrassTypeBlob, scale_xz_min) == 52 &&
                  offsetof(TerrainGrassTypeBlob, scale_xz_max) == 56 && offsetof(TerrainGrassTypeBlob, scale_y_min) == 60 &&
                  offsetof(TerrainGrassTypeBlob, scale_y_max) == 64 && offsetof(TerrainGrassTypeBlob, alpha_cutoff) == 68 &&
                  offsetof(TerrainGrassTypeBlob, wind_response) == 72 && offsetof(TerrainGrassTypeBlob, root_color) == 76 &&
                  offsetof(TerrainGrassTypeBlob, tip_color) == 88 && offsetof(TerrainGrassTypeBlob, lods) == 100,
              "TerrainGrassTypeBlob layout");

struct TerrainGrassLodBlob {
    TerrainGrassAssetRef model;  // ModelBlobAsset: first submesh of the first mesh
    b32 generate_billboard;      // a crossed-quad billboard instead of the model
    f32 billboard_width;         // 0: derived
    f32 billboard_height;        // 0: derived
    v2 billboard_uv_min;
    v2 billboard_uv_extent;
    f32 min_view_distance;  // near end of the band
    f32 max_view_distance;  // far end of the band
    u32 instances_per_tile_max;  // at the near end
    u32 instances_per_tile_min;  // at the far end
    f32 density_falloff_exp;
};
static_assert(sizeof(TerrainGrassLodBlob) == 72 && alignof(TerrainGrassLodBlob) == 4, "TerrainGrassLodBlob is 72 bytes");
static_assert(offsetof(TerrainGrassLodBlob, model) == 0 && offsetof(TerrainGrassLodBlob, generate_billboard) == 24 &&
                  offsetof(TerrainGrassLodBlob, billboard_width) == 28 && offsetof(TerrainGrassLodBlob, billboard_height) == 32 &&
                  offsetof(TerrainGrassLodBlob, billboard_uv_min) == 36 &&
                  offsetof(TerrainGrassLodBlob, billboard_uv_extent) == 44 &&
                  offsetof(TerrainGrassLodBlob, min_view_distance) == 52 &&
                  offsetof(TerrainGrassLodBlob, max_view_distance) == 56 &&
                  offsetof(TerrainGrassLodBlob, instances_per_tile_max) == 60 &&
                  offsetof(TerrainGrassLodBlob, instances_per_tile_min) == 64 &&
                  offsetof(TerrainGrassLodBlob, density_falloff_exp) == 68,
              "TerrainGrassLodBlob layout");

REFLECT_DECLARE(TerrainGrassTypeBlob);
REFLECT_DECLARE(TerrainGrassLodBlob);
