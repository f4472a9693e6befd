// Terrain chunks from cooked assets: the heightmap's texture and bytes, splatmap and layer lists
// (with their caps), reference type checks, and the refusal of a heightmap too short for its width.
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_system.h"
#include "lib/hash.h"
#include "terrain_render_support.h"
#include "test_support.h"

namespace {

// The texture descriptor body is 96 bytes: its image reference sits at 56, the width at 84 and 88,
// and the sRGB flag at 92. The path text goes right after it, in a 16-byte tail, so the whole blob
// is 112 bytes.
enum { TEXTURE_BLOB_SIZE = 96 };

// Writes a BlobAssetRef at `at` naming the text at `text` (both inside `b`), the type and a handle.
void put_ref(u8* b, u32 at, u32 text, const char* type, AssetHandle handle) {
    // The path offset is relative to the reference's own position. For example, a reference at 56
    // naming text at 96 gets offset 40. The length leaves out the terminator, so "/img" gives 4.
    BlobAssetRef ref = {};
    ref.path.offset = (i32)text - (i32)at;
    ref.path.len = (u32)strlen((const char*)b + text);
    ref.type_size = 1;
    ref.typehash = fnv1a32_cstr(type);
    ref.handle = handle;
    // Copying through memcpy lets `at` be any byte offset. Layer references at a 76-byte stride
    // land on addresses that are not 8-byte aligned.
    memcpy(b + at, &ref, sizeof ref);
}

// Writes the blob header at offset 0. It holds the magic number, the total blob size, the hash of
// the type name and the version.
void put_header(u8* b, u32 size, const char* type) {
    BlobAssetHeader h = {};
    h.magic = BLOB_ASSET_MAGIC;
    h.asset_size = size;
    h.asset_type_hash = fnv1a32_cstr(type);
    h.version = BLOB_ASSET_VERSION;
    memcpy(b, &h, sizeof h);
}

// Every test gets a fresh asset system with the built-in assets skipped, on top of the terrain
// fixture's setup.
struct AssetTerrainTest : TerrainFixture {
    AssetSystem* assets = nullptr;
    void SetUp() override {
        TerrainFixture::SetUp();
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(8);
        assets = asset_system_create(&d);
    }
    // The copy lives in the asset system's heap with 16-byte alignment. An empty image still gets
    // a 16-byte allocation, so the zero-byte refusal case registers a real pointer.
    void* copy(const void* data, u32 size) {
        void* p = allocator_alloc(&assets->heap, size ? size : 16, 16, 0);
        if (size) memcpy(p, data, size);
        return p;
    }
    // A texture descriptor whose image is `bytes`; width and sRGB flag as given.
    AssetHandle texture(const std::string& path, const std::vector<u8>& bytes, u32 width, b32 srgb) {
        // The raw image is registered untyped under the path plus ".bin". The descriptor then
        // refers to it by handle.
        AssetHandle image = asset_add_memory(assets, (path + ".bin").c_str(), copy(bytes.data(), (u32)bytes.size()), (u32)bytes.size(), nullptr);
        u8 b[TEXTURE_BLOB_SIZE + 16] = {};
        put_header(b, TEXTURE_BLOB_SIZE + 16, "TextureBlobAsset");
        // Five bytes are copied, so the terminator is included and put_ref's strlen sees "/img".
        memcpy(b + TEXTURE_BLOB_SIZE, "/img", 5);
        put_ref(b, 56, TEXTURE_BLOB_SIZE, "u8", image);
        // The same width goes to 84 and 88, which makes every test texture square.
        memcpy(b + 84, &width, 4);
        memcpy(b + 88, &width, 4);
        memcpy(b + 92, &srgb, 4);
        return asset_add_memory(assets, path.c_str(), copy(b, sizeof b), sizeof b, "TextureBlobAsset");
    }
    // A terrain asset over the texture `heightmap`, with `splats` splatmaps and `layers` layers, all
    // naming `tex`; layer i has uv scale i + 1.
    std::vector<u8> terrain(AssetHandle heightmap, u32 splats, u32 layers, AssetHandle tex, const char* height_type = "TextureBlobAsset") {
        // Each splatmap entry is one 24-byte reference. Each layer is 76 bytes: references at 0,
        // 24 and 48, and a uv scale at 72. The shared "/tex" text is 4-aligned after the layers.
        // The total adds 8 bytes for that text and rounds up to 16. With no splats and no layers,
        // the text starts at sizeof(TerrainBlobAsset) rounded up to 4.
        u32 splat_at = sizeof(TerrainBlobAsset);
        u32 layer_at = splat_at + splats * 24;
        u32 text = (layer_at + layers * 76 + 3) & ~3u;
        u32 size = (text + 8 + 15) & ~15u;
        std::vector<u8> b(size, 0);
        put_header(b.data(), size, "TerrainBlobAsset");
        memcpy(b.data() + text, "/tex", 5);
        // The heightmap reference's type name can be overridden so the mismatch test can plant a
        // wrong type.
        put_ref(b.data(), offsetof(TerrainBlobAsset, heightmap), text, height_type, heightmap);
        // These three floats are written contiguously from world_width. The first test reads them
        // back as size_x 64, size_z 32 and height_scale 50.
        f32 dims[3] = {64.0f, 32.0f, 50.0f};
        memcpy(b.data() + offsetof(TerrainBlobAsset, world_width), dims, sizeof dims);
        // The array offset is measured from the array field itself. The size is in bytes, then
        // come the element stride and the element type hash. Arrays are written only when
        // non-empty, so a count of zero leaves the field all zero.
        BlobArray sa = {(i32)(splat_at - offsetof(TerrainBlobAsset, splatmaps)), splats * 24, 24, fnv1a32_cstr("TerrainSplatmapBlob")};
        if (splats) memcpy(b.data() + offsetof(TerrainBlobAsset, splatmaps), &sa, sizeof sa);
        BlobArray la = {(i32)(layer_at - offsetof(TerrainBlobAsset, layers)), layers * 76, 76, fnv1a32_cstr("TerrainLayerBlob")};
        if (layers) memcpy(b.data() + offsetof(TerrainBlobAsset, layers), &la, sizeof la);
        for (u32 i = 0; i < splats; ++i) put_ref(b.data(), splat_at + i * 24, text, "TextureBlobAsset", tex);
        for (u32 i = 0; i < layers; ++i) {
            u32 at = layer_at + i * 76;
            put_ref(b.data(), at + 0, text, "TextureBlobAsset", tex);
            put_ref(b.data(), at + 24, text, "TextureBlobAsset", tex);
            if (i % 2 == 0) put_ref(b.data(), at + 48, text, "TextureBlobAsset", tex);  // odd layers have no mask
            f32 scale = (f32)(i + 1);
            memcpy(b.data() + at + 72, &scale, 4);
        }
        return b;
    }
    // Chunks are created without a renderer. They use a fixed origin_x of 5 and base height of -2,
    // which the first test checks.
    u32 create(TerrainSystem* s, std::vector<u8>& blob) {
        TerrainChunkDesc d = {};
        d.asset = (const TerrainBlobAsset*)blob.data();
        d.assets = assets;
        d.origin_x = 5.0f;
        d.base_height = -2.0f;
        return terrain_chunk_create(s, nullptr, &d);
    }
};

// There are two bytes per sample, so width 33 gives 2178 bytes. Byte i holds i mod 256, which lets
// a byte-for-byte comparison catch any reordering or truncation.
std::vector<u8> height_bytes(u32 res) {
    std::vector<u8> b((size_t)res * res * 2);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (u8)i;
    return b;
}

// Nine splatmaps and nine layers exceed the cap of 8, so each list is cut to 8 with a warning.
// cell_x is 64 / (33 - 1) = 2.
TEST_F(AssetTerrainTest, ReadsTheAssetAndCapsItsLists) {
    TerrainSystem* s = system();
    AssetHandle hm = texture("/hm", height_bytes(33), 33, 0);
    std::vector<u8> image = {1, 2, 3, 4, 5};
    AssetHandle tex = texture("/splat", image, 4, 1);
    std::vector<u8> blob = terrain(hm, 9, 9, tex);
    LogCapture log;
    u32 i = create(s, blob);
    ASSERT_EQ(i, 0u);
    EXPECT_TRUE(log.has("rendering", "terrain: 9 splatmaps in asset, max is 8; dropping extras"));
    EXPECT_TRUE(log.has("rendering", "terrain: 9 layers in asset, max is 8; dropping extras"));
    TerrainChunk* c = terrain_chunk_get(s, i);
    EXPECT_EQ(c->res, 33u);
    EXPECT_EQ(c->size_x, 64.0f);
    EXPECT_EQ(c->size_z, 32.0f);
    EXPECT_EQ(c->height_scale, 50.0f);
    EXPECT_EQ(c->origin_x, 5.0f);
    EXPECT_EQ(c->base, -2.0f);
    EXPECT_FLOAT_EQ(c->cell_x, 2.0f);
    EXPECT_EQ(c->heights_size, 33u * 33 * 2);
    u32 size = 0;
    // The heightmap descriptor's image reference is at offset 56. The chunk's heights must point
    // at that referenced data itself, so the comparison is of pointers.
    const BlobAssetRef* hm_image = (const BlobAssetRef*)((const u8*)asset_get_blob(assets, hm) + 56);
    EXPECT_EQ((const void*)c->heights, asset_ref_data(assets, hm_image, &size));
    EXPECT_EQ(c->splatmap_count, 8u);
    for (u32 k = 0; k < 8; ++k) {
        EXPECT_EQ(c->splatmaps[k].size, 5u);
        // The splat texture was made with sRGB set, and its image is the 5-byte vector, so every
        // kept splatmap reports size 5 and matching bytes.
        EXPECT_TRUE(c->splatmaps[k].srgb);
        EXPECT_EQ(memcmp(c->splatmaps[k].data, image.data(), 5), 0);
    }
    EXPECT_EQ(c->layer_count, 8u);
    for (u32 k = 0; k < 8; ++k) {
        EXPECT_EQ(c->layers[k].uv_scale, (f32)(k + 1));
        EXPECT_NE(c->layers[k].albedo, nullptr) << k;  // odd layers' references lie off 8-byte boundaries
        EXPECT_TRUE(c->layers[k].albedo_srgb);
        EXPECT_EQ(c->layers[k].normal_size, 5u);
        EXPECT_EQ(c->layers[k].mask != nullptr, k % 2 == 0) << k;
    }
}

// Building the leaves and finalising uploads the heights. The texture must hold exactly the asset
// bytes. Since the asset has no splatmaps, splat slot 0 keeps generation 0.
TEST_F(AssetTerrainTest, FinalisingMakesTheHeightmapFromTheAssetBytes) {
    TerrainSystem* s = system();
    std::vector<u8> bytes = height_bytes(17);
    AssetHandle hm = texture("/hm", bytes, 17, 0);
    std::vector<u8> blob = terrain(hm, 0, 0, 0);
    u32 i = create(s, blob);
    ASSERT_EQ(i, 0u);
    terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
    terrain_system_finalize_chunks(s, nullptr);
    TerrainChunk* c = terrain_chunk_get(s, i);
    EXPECT_TRUE(c->ready);
    std::vector<u8> got = gpu_texture_bytes(c->heightmap_texture, bytes.size());
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(c->splat_textures[0].gen, 0u);
}

// Each case gets a fresh system. A refused chunk returns TERRAIN_CHUNK_INVALID, leaves chunk_count
// at 0, and its first log line starts with the heightmap-width message.
TEST_F(AssetTerrainTest, ShortHeightmapIsRefused) {
    struct Case {
        u32 width;
        u32 bytes;
    } cases[] = {
        {33, 33 * 33 * 2 - 2},
        {65536, 8},       // 65536^2 * 2 wraps to 0 in 32 bits
        {16385, 1 << 20}, // past the texture limit
        {33, 0},
        {1, 64},  // cooked data too small to be a terrain is refused, not fatal
        {0, 64},
    };
    for (const Case& k : cases) {
        TerrainSystem* s = system();
        std::vector<u8> data(k.bytes, 7);
        // Each case registers under its own path, built from width and byte count.
        AssetHandle hm = texture("/hm" + std::to_string(k.width) + "_" + std::to_string(k.bytes), data, k.width, 0);
        std::vector<u8> blob = terrain(hm, 0, 0, 0);
        LogCapture log;
        EXPECT_EQ(create(s, blob), TERRAIN_CHUNK_INVALID) << k.width;
        EXPECT_EQ(s->chunk_count, 0u);
        ASSERT_GE(log.count, 1u);
        EXPECT_EQ(std::string(log.messages[0]).rfind("terrain_chunk_create: heightmap of width ", 0), 0u) << log.messages[0];
    }
}

// A heightmap reference typed as a material asset must hit the reference type assert during
// creation.
TEST_F(AssetTerrainTest, HeightmapOfAnotherTypeIsFatal) {
    TerrainSystem* s = system();
    AssetHandle hm = texture("/hm", height_bytes(9), 9, 0);
    std::vector<u8> blob = terrain(hm, 0, 0, 0, "MaterialBlobAsset");
    EXPECT_DEATH(create(s, blob), "assert triggered: BlobAssetRef type mismatch\\. Expected TextureBlobAsset, Got ");
    AssetHandle tex = texture("/t", {1}, 1, 0);
    std::vector<u8> splat = terrain(hm, 1, 0, tex);
    u32 model = fnv1a32_cstr("ModelBlobAsset");
    // The first splat reference starts at sizeof(TerrainBlobAsset), so this overwrites its type
    // hash in place.
    memcpy(splat.data() + sizeof(TerrainBlobAsset) + offsetof(BlobAssetRef, typehash), &model, 4);
    EXPECT_DEATH(create(s, splat), "assert triggered: BlobAssetRef type mismatch\\. Expected TextureBlobAsset, Got ");
}

}  // namespace
