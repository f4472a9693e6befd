// Cooked assets of the terrain module's tests, added from memory to an asset system: texture
// records over raw or encoded images, terrains laid out by hand and terrains written with the blob
// builder (grass types and their levels of detail), models and materials.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/ecs/grass/ecs_grass.h"
#include "engine/rendering/terrain/terrain.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/thread_context.h"

enum { kTerrainTestTextureBlobSize = 96 };

inline void terrain_test_put_ref(u8* b, u32 at, u32 text, const char* type, AssetHandle handle) {
    BlobAssetRef ref = {};
    ref.path.offset = (i32)text - (i32)at;
    ref.path.len = (u32)strlen((const char*)b + text);
    ref.type_size = 1;
    ref.typehash = fnv1a32_cstr(type);
    ref.handle = handle;
    memcpy(b + at, &ref, sizeof ref);
}

inline void terrain_test_put_header(u8* b, u32 size, const char* type) {
    BlobAssetHeader h = {};
    h.magic = BLOB_ASSET_MAGIC;
    h.asset_size = size;
    h.asset_type_hash = fnv1a32_cstr(type);
    h.version = BLOB_ASSET_VERSION;
    memcpy(b, &h, sizeof h);
}

// One level of detail of a cooked grass type.
struct TerrainTestLod {
    const char* model = nullptr;  // path of the model reference; null: none
    const char* model_type = "ModelBlobAsset";
    b32 billboard = 0;
    f32 width = 0, height = 0;
    f32 min_view = 0, max_view = 0;
    u32 per_tile_max = 0, per_tile_min = 0;
    f32 falloff = 0;
};

// One cooked grass type.
struct TerrainTestGrassType {
    const char* albedo = nullptr;  // path of the albedo reference; null: none
    const char* density = nullptr;  // path of the density map reference; null: none
    const char* density_type = "TextureBlobAsset";
    u32 density_channel = 0;
    f32 scale_min = 0, scale_max = 0;
    f32 wind = 0;
    std::vector<TerrainTestLod> lods;
};

// A cooked terrain: 64 x 32 world units, height scale 50, the grass settings and types.
struct TerrainTestTerrain {
    AssetHandle heightmap = 0;
    f32 grass_tile_size = 0, grass_view_distance = 0, grass_density_scale = 0;
    std::vector<TerrainTestGrassType> types;
};

struct TerrainTestAssets {
    AssetSystem* assets = nullptr;
    TerrainTestAssets() {
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(8);
        assets = asset_system_create(&d);
    }
    void* copy(const void* data, u32 size) {
        void* p = allocator_alloc(&assets->heap, size, 16, 0);
        memcpy(p, data, size);
        return p;
    }
    AssetHandle add(const std::string& path, const void* data, u32 size, const char* type) {
        return asset_add_memory(assets, path.c_str(), copy(data, size), size, type);
    }
    // A texture whose image holds `bytes` and names `width` samples per side.
    AssetHandle texture(const std::string& path, const std::vector<u8>& bytes, u32 width) {
        AssetHandle image = asset_add_memory(assets, (path + ".bin").c_str(), copy(bytes.data(), (u32)bytes.size()),
                                             (u32)bytes.size(), nullptr);
        u8 b[kTerrainTestTextureBlobSize + 16] = {};
        terrain_test_put_header(b, sizeof b, "TextureBlobAsset");
        memcpy(b + kTerrainTestTextureBlobSize, "/img", 5);
        terrain_test_put_ref(b, 56, kTerrainTestTextureBlobSize, "u8", image);
        memcpy(b + 84, &width, 4);
        memcpy(b + 88, &width, 4);
        return add(path, b, sizeof b, "TextureBlobAsset");
    }
    // A terrain of 64 x 32 world units and height scale 50 over the heightmap texture.
    AssetHandle terrain(const std::string& path, AssetHandle heightmap) {
        const u32 text = sizeof(TerrainBlobAsset);
        u8 b[sizeof(TerrainBlobAsset) + 16] = {};
        terrain_test_put_header(b, sizeof b, "TerrainBlobAsset");
        memcpy(b + text, "/hm", 4);
        terrain_test_put_ref(b, offsetof(TerrainBlobAsset, heightmap), text, "TextureBlobAsset", heightmap);
        const f32 dims[3] = {64.0f, 32.0f, 50.0f};
        memcpy(b + offsetof(TerrainBlobAsset, world_width), dims, sizeof dims);
        return add(path, b, sizeof b, "TerrainBlobAsset");
    }
    // A terrain written with the blob builder, with grass types. References are left for the
    // asset system to find by path.
    AssetHandle grass_terrain(const std::string& path, const TerrainTestTerrain& t) {
        Arena* scratch = tctx_scratch(nullptr);
        BlobBuilder b;
        blob_builder_open(&b, scratch, 0);
        TerrainBlobAsset* root = (TerrainBlobAsset*)blob_builder_alloc(&b, sizeof(TerrainBlobAsset), 16, nullptr);
        blob_builder_string(&b, &root->heightmap.path, "/hm", 3);
        root->heightmap.typehash = fnv1a32_cstr("TextureBlobAsset");
        root->heightmap.type_size = 1;
        root->heightmap.handle = t.heightmap;
        root->world_width = 64.0f;
        root->world_depth = 32.0f;
        root->height_scale = 50.0f;
        root->grass_tile_size = t.grass_tile_size;
        root->grass_view_distance = t.grass_view_distance;
        root->grass_density_scale = t.grass_density_scale;
        const u32 n = (u32)t.types.size();
        TerrainGrassTypeBlob* types =
            n ? (TerrainGrassTypeBlob*)blob_builder_array(&b, &root->grass_types, n, &TerrainGrassTypeBlob_type, 4) : nullptr;
        for (u32 i = 0; i < n; ++i) {
            const TerrainTestGrassType& s = t.types[i];
            if (s.albedo) set_ref(&b, &types[i].albedo, s.albedo, "TextureBlobAsset");
            if (s.density) set_ref(&b, &types[i].density_map, s.density, s.density_type);
            types[i].density_channel = s.density_channel;
            types[i].scale_xz_min = s.scale_min;
            types[i].scale_xz_max = s.scale_max;
            types[i].wind_response = s.wind;
            types[i].root_color = v3{0.2f, 0.3f, 0.1f};
            types[i].tip_color = v3{0.6f, 0.8f, 0.3f};
            const u32 k = (u32)s.lods.size();
            TerrainGrassLodBlob* lods =
                k ? (TerrainGrassLodBlob*)blob_builder_array(&b, &types[i].lods, k, &TerrainGrassLodBlob_type, 4) : nullptr;
            for (u32 j = 0; j < k; ++j) {
                const TerrainTestLod& l = s.lods[j];
                if (l.model) set_ref(&b, &lods[j].model, l.model, l.model_type);
                lods[j].generate_billboard = l.billboard;
                lods[j].billboard_width = l.width;
                lods[j].billboard_height = l.height;
                lods[j].min_view_distance = l.min_view;
                lods[j].max_view_distance = l.max_view;
                lods[j].instances_per_tile_max = l.per_tile_max;
                lods[j].instances_per_tile_min = l.per_tile_min;
                lods[j].density_falloff_exp = l.falloff;
            }
        }
        u32 size = 0;
        void* image = blob_builder_finish(&b, &root->header, "TerrainBlobAsset", &size, &assets->heap);
        blob_builder_close(&b);
        return asset_add_memory(assets, path.c_str(), image, size, "TerrainBlobAsset");
    }
    // A resident material record (its programs are never looked at without a renderer).
    AssetHandle material(const std::string& path) {
        BlobBuilder b;
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
        MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
        blob_builder_string(&b, &m->shader_source.path, "shaders/grass.glsl", 18);
        u32 size = 0;
        void* image = blob_builder_finish(&b, &m->header, "MaterialBlobAsset", &size, &assets->heap);
        blob_builder_close(&b);
        return asset_add_memory(assets, path.c_str(), image, size, "MaterialBlobAsset");
    }

    // `r` may lie at a 4-byte boundary only: written through its 4-byte parts.
    static void set_ref(BlobBuilder* b, TerrainGrassAssetRef* r, const char* path, const char* type) {
        u8* at = (u8*)r;
        blob_builder_string(b, (StringBlob*)(at + offsetof(BlobAssetRef, path)), path, (u32)strlen(path));
        const u32 words[2] = {1, fnv1a32_cstr(type)};
        memcpy(at + offsetof(BlobAssetRef, type_size), words, sizeof words);
    }
};

// Raw 16-bit heights of res x res samples.
inline std::vector<u8> terrain_test_heights(u32 res) {
    std::vector<u8> b((size_t)res * res * 2);
    for (size_t i = 0; i < b.size() / 2; ++i) {
        const u16 h = (u16)(i * 37 % 65536);
        memcpy(&b[i * 2], &h, 2);
    }
    return b;
}
