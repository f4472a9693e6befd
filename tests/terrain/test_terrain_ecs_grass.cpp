// The cooked grass records of a terrain: their reflected layout, and a blob written with the blob
// builder read back through the blob array checks and the asset hooks' dependency walk. Grass
// type elements follow each other at 116 bytes, so every second one sits at a 4-mod-8 address.
#include <string>
#include <vector>

#include "engine/assets/asset_hooks.h"
#include "engine/ecs/grass/ecs_grass.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/lane_test_harness.h"
#include "terrain/terrain_asset_support.h"
#include "test_support.h"

TEST(TerrainEcsGrass, ReflectedRecordsKeepTheCookedLayout) {
    struct FieldCase {
        const TypeDesc* type;
        const char* name;
        u32 kind, offset, size;
    };
    const FieldCase cases[] = {
        {&TerrainGrassTypeBlob_type, "albedo", FIELD_KIND_ASSET_REF, 0, 24},
        {&TerrainGrassTypeBlob_type, "density_map", FIELD_KIND_ASSET_REF, 24, 24},
        {&TerrainGrassTypeBlob_type, "density_channel", FIELD_KIND_U32, 48, 4},
        {&TerrainGrassTypeBlob_type, "scale_y_max", FIELD_KIND_F32, 64, 4},
        {&TerrainGrassTypeBlob_type, "root_color", FIELD_KIND_VEC3, 76, 12},
        {&TerrainGrassTypeBlob_type, "tip_color", FIELD_KIND_VEC3, 88, 12},
        {&TerrainGrassTypeBlob_type, "lods", FIELD_KIND_ARRAY, 100, 16},
        {&TerrainGrassLodBlob_type, "model", FIELD_KIND_ASSET_REF, 0, 24},
        {&TerrainGrassLodBlob_type, "generate_billboard", FIELD_KIND_B32, 24, 4},
        {&TerrainGrassLodBlob_type, "billboard_uv_min", FIELD_KIND_VEC2, 36, 8},
        {&TerrainGrassLodBlob_type, "billboard_uv_extent", FIELD_KIND_VEC2, 44, 8},
        {&TerrainGrassLodBlob_type, "instances_per_tile_max", FIELD_KIND_U32, 60, 4},
        {&TerrainGrassLodBlob_type, "density_falloff_exp", FIELD_KIND_F32, 68, 4},
    };
    EXPECT_EQ(TerrainGrassTypeBlob_type.size, 116u);
    EXPECT_EQ(TerrainGrassTypeBlob_type.align, 4u);
    EXPECT_EQ(TerrainGrassTypeBlob_type.field_count, 12u);
    EXPECT_EQ(TerrainGrassLodBlob_type.size, 72u);
    EXPECT_EQ(TerrainGrassLodBlob_type.align, 4u);
    EXPECT_EQ(TerrainGrassLodBlob_type.field_count, 11u);
    for (const FieldCase& c : cases) {
        const FieldDesc* f = nullptr;
        for (u32 i = 0; i < c.type->field_count; ++i)
            if (strcmp(c.type->fields[i].name, c.name) == 0) f = &c.type->fields[i];
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->kind, c.kind) << c.name;
        EXPECT_EQ(f->offset, c.offset) << c.name;
        EXPECT_EQ(f->size, c.size) << c.name;
    }
    const FieldDesc* lods = &TerrainGrassTypeBlob_type.fields[11];
    EXPECT_EQ(blob_array_element_type(lods), &TerrainGrassLodBlob_type);
    EXPECT_EQ(ecs_grass_type_list[0], &TerrainGrassTypeBlob_type);
    EXPECT_EQ(ecs_grass_type_list[1], &TerrainGrassLodBlob_type);
}

namespace {

// References inside these records lie at 4-byte boundaries: they are written and read through their
// 4-byte parts, never as members of the 8-byte BlobAssetRef. (The reduced alignment of
// TerrainGrassAssetRef is a typedef's, which the compiler does not carry everywhere: in a unity
// batch a member access through it was checked against 8 bytes.) TerrainTestAssets::set_ref
// writes them.
std::string ref_path(const TerrainGrassAssetRef* r) {
    String s = blob_string_get((const StringBlob*)((const u8*)r + offsetof(BlobAssetRef, path)));
    return s.len ? std::string(s.value, s.len) : std::string();
}

u32 ref_typehash(const TerrainGrassAssetRef* r) {
    u32 hash;
    memcpy(&hash, (const u8*)r + offsetof(BlobAssetRef, typehash), sizeof hash);
    return hash;
}

}  // namespace

TEST(TerrainEcsGrass, CookedTypesReadBackAndWalkTheirReferences) {
    LaneTestSolo solo;
    Arena* out = arena_create(KX_MB(1), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, out);
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(&alloc), 0);
    // A terrain root: header, heightmap reference at 56, three arrays, grass types at 144.
    u8* root = (u8*)blob_builder_alloc(&b, 160, 16, nullptr);
    TerrainGrassTypeBlob* types =
        (TerrainGrassTypeBlob*)blob_builder_array(&b, (BlobArray*)(root + 144), 2, &TerrainGrassTypeBlob_type, 4);
    const char* models[2][2] = {{"/g/blade.kxa", nullptr}, {"/g/tuft.kxa", "/g/never_listed.kxa"}};
    for (u32 t = 0; t < 2; ++t) {
        const char* albedo = t == 0 ? "/g/blade_albedo.kxa" : "/g/tuft_albedo.kxa";
        TerrainTestAssets::set_ref(&b, &types[t].albedo, albedo, "TextureBlobAsset");
        if (t == 1) TerrainTestAssets::set_ref(&b, &types[t].density_map, "/g/density.kxa", "TextureBlobAsset");
        types[t].density_channel = t;
        types[t].scale_xz_min = 0.5f + (f32)t;
        types[t].tip_color = v3{0.1f, 0.2f, 0.3f + (f32)t};
        TerrainGrassLodBlob* lods =
            (TerrainGrassLodBlob*)blob_builder_array(&b, &types[t].lods, t + 1, &TerrainGrassLodBlob_type, 4);
        for (u32 k = 0; k <= t; ++k) {
            TerrainTestAssets::set_ref(&b, &lods[k].model, models[t][k], "ModelBlobAsset");
            lods[k].generate_billboard = k == 1;  // a billboard's model is not a dependency
            lods[k].max_view_distance = 50.0f * (f32)(k + 1);
            lods[k].instances_per_tile_max = 100 + k;
        }
    }
    u32 size = 0;
    u8* image = (u8*)blob_builder_finish(&b, (BlobAssetHeader*)root, "TerrainBlobAsset", &size, &alloc);
    blob_builder_close(&b);
    ASSERT_NE(image, nullptr);

    u32 count = 0;
    const TerrainGrassTypeBlob* read = BLOB_ARRAY_GET(TerrainGrassTypeBlob, (const BlobArray*)(image + 144), &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(((uintptr_t)&read[1]) % 8, ((uintptr_t)&read[0] + 4) % 8);  // the second element is only 4-aligned
    EXPECT_EQ(ref_path(&read[0].albedo), "/g/blade_albedo.kxa");
    EXPECT_EQ(ref_path(&read[1].density_map), "/g/density.kxa");
    EXPECT_EQ(ref_typehash(&read[1].density_map), fnv1a32_cstr("TextureBlobAsset"));
    EXPECT_EQ(read[1].density_channel, 1u);
    EXPECT_EQ(read[1].scale_xz_min, 1.5f);
    EXPECT_EQ(read[1].tip_color.z, 1.3f);
    u32 lod_count = 0;
    const TerrainGrassLodBlob* lods = BLOB_ARRAY_GET(TerrainGrassLodBlob, &read[1].lods, &lod_count);
    ASSERT_EQ(lod_count, 2u);
    EXPECT_EQ(ref_path(&lods[0].model), "/g/tuft.kxa");
    EXPECT_EQ(lods[1].generate_billboard, 1u);
    EXPECT_EQ(lods[1].max_view_distance, 100.0f);
    EXPECT_EQ(lods[1].instances_per_tile_max, 101u);

    // The walk lists, per type, its albedo, its density map when it has one and the models of
    // entries that are not billboards (empty references are not dependencies).
    AssetDependencyList list = {};
    terrain_list_dependencies(&list, image, size, 0, &alloc);
    std::vector<std::string> paths;
    for (u32 i = 0; i < list.count; ++i) paths.push_back(list.items[i].path ? list.items[i].path : "");
    EXPECT_EQ(paths, (std::vector<std::string>{"/g/blade_albedo.kxa", "/g/blade.kxa", "/g/tuft_albedo.kxa", "/g/density.kxa",
                                               "/g/tuft.kxa"}));
    arena_destroy(out);
}
