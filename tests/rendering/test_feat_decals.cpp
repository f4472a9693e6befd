// Decals: GPU record packing, culling and order, the texture table with bad cooked files, the
// creation assertions, the tile grid and the frame's dispatch.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/decals/decals_feature.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/thread_context.h"
#include "renderer_test_support.h"

namespace feat_decals {

// The quaternion (0, 0, 0, 1) is the identity, and a size of 2 gives half extents of 1. Packing
// this decal therefore yields the identity rows checked in RowsImageIdsAndEncodings.
RendererDecalDesc unit_decal() {
    RendererDecalDesc d = {};
    d.rotation[3] = 1.0f;
    d.size[0] = d.size[1] = d.size[2] = 2.0f;
    d.color[0] = d.color[1] = d.color[2] = d.color[3] = 1.0f;
    d.layers = DECAL_LAYERS_ALL;
    return d;
}

// A KTX 1 file of a square texture with `mips` levels (16-byte blocks of 4 x 4 texels).
std::vector<u8> ktx_file(u32 side, u32 mips, u32 gl_format, u32 level_bytes = 0) {
    std::vector<u8> f;
    const u8 id[12] = {0xAB, 'K', 'T', 'X', ' ', '1', '1', 0xBB, '\r', '\n', 0x1A, '\n'};
    f.insert(f.end(), id, id + 12);
    auto put = [&](u32 v) { f.insert(f.end(), (u8*)&v, (u8*)&v + 4); };
    // These are the thirteen KTX 1 header words in the format's order. gl_format lands in the
    // internal-format word, width and height are both side, there is one face, and mips is the
    // level count.
    const u32 header[13] = {0x04030201, 0, 1, 0, gl_format, 0x1908, side, side, 0, 0, 1, mips, 0};
    for (u32 v : header) put(v);
    // Each level halves the side down to 1 and stores ceil(s / 4)^2 16-byte blocks, unless
    // level_bytes overrides the size. For side 64 the levels run 4096, 1024, ... 16 bytes, seven
    // in all. Every byte of level m is m.
    for (u32 m = 0, s = side; m < mips; ++m, s = s > 1 ? s / 2 : 1) {
        u32 blocks = (s + 3) / 4;
        u32 bytes = level_bytes ? level_bytes : blocks * blocks * 16;
        put(bytes);
        f.insert(f.end(), bytes, (u8)m);
    }
    return f;
}

// texture() fills only the image reference of this record. Size, mips, format and sRGB errors in
// the cases below come from the KTX file it points to.
struct TextureRecord {
    BlobAssetHeader header;
    BlobAssetRef image;
    u32 format, width, height;
    b32 is_srgb;
};

struct FeatDecals : RendererFixture {
    AssetSystem* assets = nullptr;

    void SetUp() override {
        RendererFixture::SetUp();
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(16);
        d.lane_heap_reserve = KX_MB(16);
        assets = asset_system_create(&d);
        display(1920, 1080);
    }
    // Registers a copy of the bytes, made in the asset system's heap, under path with the given
    // type, and returns the asset handle.
    u64 add(const std::string& path, const std::vector<u8>& bytes, const char* type) {
        void* copy = allocator_alloc(&assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        return asset_add_memory(assets, path.c_str(), copy, (u32)bytes.size(), type);
    }
    // A cooked texture asset whose image is `bytes`.
    u64 texture(const std::string& path, const std::vector<u8>& bytes) {
        std::string image_path = path + ".ktx";
        u64 image = add(image_path, bytes, nullptr);
        BlobBuilder b;
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
        TextureRecord* t = (TextureRecord*)blob_builder_alloc(&b, sizeof(TextureRecord), 16, nullptr);
        blob_builder_string(&b, &t->image.path, image_path.c_str(), (u32)image_path.size());
        t->image.handle = image;
        t->image.typehash = fnv1a32_cstr("u8");
        u32 size = 0;
        void* blob = blob_builder_finish(&b, &t->header, "TextureBlobAsset", &size, &assets->heap);
        blob_builder_close(&b);
        return asset_add_memory(assets, path.c_str(), blob, size, "TextureBlobAsset");
    }
    // max_decals = 0 is passed through as given. with_assets = false leaves
    // RendererInitDesc.assets null for TexturesNeedAnAssetSystem.
    RendererState* make(u32 max_decals = 0, bool with_assets = true) {
        RendererInitDesc desc = {};
        desc.max_decals = max_decals;
        desc.assets = with_assets ? assets : nullptr;
        return init(desc);
    }
};

TEST(FeatDecalsPack, RowsImageIdsAndEncodings) {
    DecalRecord rec = {};
    rec.desc = unit_decal();
    rec.image[0] = rec.image[1] = rec.image[2] = DECAL_NO_IMAGE;
    DecalGpu g;
    decal_pack(&rec, &g);
    const f32 rows[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    for (u32 i = 0; i < 3; ++i)
        for (u32 j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(g.rows[i][j], rows[i][j]) << i << "," << j;
    // The low byte of each of the three image ids and the low byte of the layers fill the four
    // bytes of ids_layers. With no images and all layers, every byte is 0xFF.
    EXPECT_EQ(g.ids_layers, 0xFFFFFFFFu);
    EXPECT_EQ(g.value_ids >> 16, 0x7FFFu);  // 31 in each 5-bit field, flag bit 0
    EXPECT_EQ(g.color, 0xFFFFFFFFu);

    // Position, size, a quarter turn about Y; colour, factors and value encodings.
    rec.desc.position[0] = 3.0f;
    rec.desc.size[0] = 4.0f;
    rec.desc.size[2] = 0.0f;
    const f32 s = sqrtf(0.5f);
    rec.desc.rotation[1] = s;
    rec.desc.rotation[3] = s;
    rec.desc.color[0] = 0.5f;
    rec.desc.color[1] = 2.0f;
    rec.desc.color[2] = 0.0f;
    rec.desc.color[3] = 0.25f;
    rec.desc.factors[0] = 4.0f;
    rec.desc.factors[1] = 16.0f;
    rec.desc.factors[2] = -1.0f;
    rec.desc.factors[3] = 0.5f;
    rec.desc.value = 1024.0f;
    rec.desc.layers = 0x5;
    rec.image[0] = 0x123;
    rec.image[1] = 7;
    rec.image[2] = 0x1ABC;
    decal_pack(&rec, &g);
    // Local X maps to world -Z: row 0 = (0, 0, -1/2, 0).
    EXPECT_NEAR(g.rows[0][2], -0.5f, 1e-6f);
    EXPECT_NEAR(g.rows[0][3], 0.0f, 1e-6f);
    // Rows map world to decal space, scaled by the inverse half extent. A quarter turn about Y
    // sends local Z to world +X. Size 0 is held to a half extent of 0.000001, so row 2 is (1e6, 0,
    // 0, -3 * 1e6) for the position x = 3.
    EXPECT_NEAR(g.rows[2][0], 1e6f, 1.0f);  // zero size: half extent 0.000001
    EXPECT_NEAR(g.rows[2][3], -3e6f, 4.0f);
    EXPECT_EQ(g.ids_layers, 0x23u | 0x07u << 8 | 0xBCu << 16 | 0x05u << 24);
    // Out-of-range inputs clamp: colour 2.0 gives 255, factor 16 gives 255 and factor -1 gives 0.
    // Alpha 0.25 packs as 64.
    EXPECT_EQ(g.color, 55u | 255u << 8 | 0u << 16 | 64u << 24);
    EXPECT_EQ(g.factors, 128u | 255u << 8 | 0u << 16 | 128u << 24);
    // The value is divided by 1024 before the half conversion, so 1024 packs as half 1.0 (0x3C00).
    // The culling test relies on the same scaling.
    EXPECT_EQ(g.value_ids & 0xFFFFu, 0x3C00u);  // 1.0 in half
    // The bits above each id's low byte go in 5-bit fields at 16, 21 and 26: 0x123 gives 1, 7
    // gives 0 and 0x1ABC gives 0x1A.
    EXPECT_EQ((g.value_ids >> 16) & 31u, 1u);
    EXPECT_EQ((g.value_ids >> 21) & 31u, 0u);
    EXPECT_EQ((g.value_ids >> 26) & 31u, 0x1Au);

    // A zero quaternion gives zero axes.
    rec.desc.rotation[1] = rec.desc.rotation[3] = 0.0f;
    decal_pack(&rec, &g);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(g.rows[i][0] + g.rows[i][1] + g.rows[i][2], 0.0f);

    // Magnitudes below the half range give a zero that keeps the sign. 1e6 gives the infinity
    // pattern 0x7C00, not the largest finite half. 2 + 2^-9 is exact in half as 0x4001.
    EXPECT_EQ(decal_half_truncate(1e-9f), 0u);
    EXPECT_EQ(decal_half_truncate(-1e-9f), 0x8000u);
    EXPECT_EQ(decal_half_truncate(1e6f), 0x7C00u);
    EXPECT_EQ(decal_half_truncate(0.5f), 0x3800u);
    EXPECT_EQ(decal_half_truncate(1.0009765625f * 2.0f), 0x4001u);
}

TEST(FeatDecalsBasis, LocalZFollowsTheNormal) {
    const f32 cases[][6] = {{0, 1, 0, 0, 1, 0}, {0, 0, 1, 0, 1, 0}, {1, 1, 0, 0, 0, 0}, {0, -1, 0, 1, 0, 0}, {0.3f, -0.2f, 0.9f, 0, 1, 0}};
    // The cases include a hint parallel to the normal, a zero hint and an unnormalised normal.
    // Each must still give a unit quaternion that turns +Z onto the normalised normal.
    for (const auto& c : cases) {
        f32 q[4];
        decal_basis_from_normal(q, c, c + 3);
        quat qq = {q[0], q[1], q[2], q[3]};
        EXPECT_NEAR(quat_length(qq), 1.0f, 1e-5f);
        v3 z = quat_rotate(qq, v3{0, 0, 1});
        v3 n = v3_normalize_or_zero(v3{c[0], c[1], c[2]});
        EXPECT_NEAR(z.x, n.x, 1e-5f);
        EXPECT_NEAR(z.y, n.y, 1e-5f);
        EXPECT_NEAR(z.z, n.z, 1e-5f);
    }
}

TEST_F(FeatDecals, CullingOrderAndDisabledDecals) {
    RendererState* r = make();
    DecalsGpu* d = renderer_decals_gpu(r);
    ASSERT_NE(d, nullptr);
    // 1920 / 32 = 60 tiles across, and 1080 / 32 = 33.75 rounds up to 34 rows.
    EXPECT_EQ(d->tiles_x, 60u);
    EXPECT_EQ(d->tiles_y, 34u);
    RendererDecalDesc a = unit_decal(), b = unit_decal(), c = unit_decal(), far = unit_decal(), hidden = unit_decal();
    a.value = 1.0f;
    b.value = 2.0f;
    c.value = 3.0f;
    c.priority = 9;
    far.position[0] = 1000.0f;
    u64 ha = renderer_create_decal(r, &a);
    u64 hb = renderer_create_decal(r, &b);
    renderer_create_decal(r, &c);
    renderer_create_decal(r, &far);
    u64 hh = renderer_create_decal(r, &hidden);
    ASSERT_NE(ha, 0u);
    // The low 32 bits of a handle are the slot, so the second decal is slot 1. The far decal is
    // addressed later as slot 3 with 1 in the high half.
    EXPECT_EQ((u32)hb, 1u);
    renderer_set_decal_value(r, hh, 0);
    // Planes of a box |x| <= 10, |y| <= 10, |z| <= 10.
    const f32 planes[6][4] = {{1, 0, 0, 10}, {-1, 0, 0, 10}, {0, 1, 0, 10}, {0, -1, 0, 10}, {0, 0, 1, 10}, {0, 0, -1, 10}};
    std::vector<DecalGpu> out(d->max_decals);
    // The planes face inward with a distance of 10. The far decal at x = 1000 is outside the box,
    // and the hidden one is switched off by value 0, which leaves a, b and c.
    u32 n = decals_cull_sort_pack(d, planes, out.data());
    ASSERT_EQ(n, 3u);
    // Highest priority first, then the newest of equal priorities.
    EXPECT_EQ(out[0].value_ids & 0xFFFFu, decal_half_truncate(3.0f / 1024.0f));
    EXPECT_EQ(out[1].value_ids & 0xFFFFu, decal_half_truncate(2.0f / 1024.0f));
    EXPECT_EQ(out[2].value_ids & 0xFFFFu, decal_half_truncate(1.0f / 1024.0f));
    // Just outside by less than the radius still counts.
    far.position[0] = 10.0f + 1.7f;
    renderer_update_decal(r, 3 | (1ull << 32), &far);
    EXPECT_EQ(decals_cull_sort_pack(d, planes, out.data()), 4u);
    renderer_set_decal_value(r, hh, 1);
    EXPECT_EQ(decals_cull_sort_pack(d, planes, out.data()), 5u);
    // Stale handles do nothing.
    renderer_set_decal_value(r, ha + (1ull << 32), 0);
    renderer_set_decal_value(r, 0, 0);
    EXPECT_EQ(decals_cull_sort_pack(d, planes, out.data()), 5u);
}

TEST_F(FeatDecals, TextureTableAcceptsOneSizeAndRefusesBadFilesWithoutStopping) {
    RendererState* r = make();
    DecalsGpu* d = renderer_decals_gpu(r);
    const u64 albedo = texture("decals/a", ktx_file(64, 7, 0x8E8D));   // BC7 sRGB
    const u64 normal = texture("decals/n", ktx_file(64, 7, 0x8E8C));   // BC7
    RendererDecalDesc desc = unit_decal();
    desc.albedo_texture = albedo;
    desc.normal_texture = normal;
    u64 h = renderer_create_decal(r, &desc);
    DecalRecord* rec = decal_record(d, h);
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(rec->image[0], DECAL_NO_IMAGE);
    EXPECT_NE(rec->image[1], DECAL_NO_IMAGE);
    EXPECT_EQ(rec->image[2], DECAL_NO_IMAGE);
    // Slot 2 is the ORM image, as the swap case below shows. A 64-texel texture with levels down
    // to 1 has seven mips, which becomes the table's common size and mip count.
    EXPECT_EQ(d->texture_count, 2u);
    EXPECT_EQ(d->common_size, 64u);
    EXPECT_EQ(d->common_mips, 7u);
    // Updating with the same textures leaves the table alone; a reused texture keeps its entry.
    renderer_update_decal(r, h, &desc);
    renderer_create_decal(r, &desc);
    EXPECT_EQ(d->texture_count, 2u);

    struct Case {
        std::string name;
        std::vector<u8> file;
        u32 slot;
        std::string message;
    } cases[] = {
        {"decals/png", std::vector<u8>{0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0,
         "decals: texture 'cooked/decals/png' is not KTX — decal textures must come through the texture cook"},
        {"decals/big", ktx_file(128, 8, 0x8E8C), 0,
         "decals: texture 'cooked/decals/big' is 128x128 but the decals use 64x64 — decal textures are square and all one size (nothing is "
         "resized)"},
        {"decals/short", ktx_file(64, 3, 0x8E8C), 0, "decals: texture 'cooked/decals/short' has 3 mips, a 64-texel decal needs its full chain of 7"},
        {"decals/etc", ktx_file(64, 7, 0x9278), 0,
         "decals: texture 'cooked/decals/etc' is ETC2 RGBA but the decals use BC7 RGBA — every decal texture is cooked TEX_FORMAT_BC7"},
        {"decals/srgb_normal", ktx_file(64, 7, 0x8E8D), 1,
         "decals: texture 'cooked/decals/srgb_normal' is sRGB but used as a normal or ORM map — cook it with is_srgb false"},
    };
    // Every bad file is logged and leaves its slot without an image, but the decal is still
    // created. The first 64 x 64, seven-mip BC7 entries set the rule each file is measured
    // against.
    for (const Case& k : cases) {
        LogCapture log;
        RendererDecalDesc bad = unit_decal();
        u64 asset = texture(k.name, k.file);
        (k.slot == 0 ? bad.albedo_texture : bad.normal_texture) = asset;
        u64 hb = renderer_create_decal(r, &bad);
        ASSERT_NE(hb, 0u) << k.name;
        EXPECT_EQ(decal_record(d, hb)->image[k.slot], DECAL_NO_IMAGE) << k.name;
        EXPECT_TRUE(log.has("rendering", k.message)) << k.name << ": " << (log.count ? log.messages[log.count - 1] : "");
    }
    // The sRGB check holds for a texture already in the table too.
    LogCapture log;
    // albedo is already in the table as sRGB, yet using it as the ORM map is refused, so the sRGB
    // check runs per use, not only when an entry is added.
    RendererDecalDesc swap = unit_decal();
    swap.orm_texture = albedo;
    u64 hs = renderer_create_decal(r, &swap);
    EXPECT_EQ(decal_record(d, hs)->image[2], DECAL_NO_IMAGE);
    EXPECT_TRUE(log.has("rendering", "decals: texture 'cooked/decals/a' is sRGB but used as a normal or ORM map — cook it with is_srgb false"));
}

TEST_F(FeatDecals, AFullTableOrAFailedCreationDrawsWithoutTheTexture) {
    RendererState* r = make(4);
    DecalsGpu* d = renderer_decals_gpu(r);
    RendererDecalDesc desc = unit_decal();
    // Levels too small for their BC7 blocks: the file parses but the texture cannot be made.
    {
        LogCapture log;
        // Eight texels need 2 x 2 blocks, 64 bytes, in the first level, but each level holds only
        // 4 bytes. The failed texture leaves the table count at 0.
        desc.albedo_texture = texture("decals/thin", ktx_file(8, 4, 0x8E8C, 4));
        u64 h = renderer_create_decal(r, &desc);
        EXPECT_EQ(decal_record(d, h)->image[0], DECAL_NO_IMAGE);
        EXPECT_TRUE(log.has("rendering", "decals: texture 'cooked/decals/thin' could not be created"));
        EXPECT_EQ(d->texture_count, 0u);
    }
    // A full table (1024 entries; the stand-in device has fewer bindless slots than that, so the
    // entries past the first are placeholders without a texture) refuses the next texture.
    const std::vector<u8> file = ktx_file(8, 4, 0x8E8C);
    ASSERT_NE(decal_register_texture(d, texture("decals/first", file), 0), DECAL_NO_IMAGE);
    // Entries 1 onward get distinct keys and no texture. Together with the count set to
    // DECAL_MAX_TEXTURES, this makes the table full without creating 1024 textures.
    for (u32 i = 1; i < DECAL_MAX_TEXTURES; ++i) d->textures[i] = DecalTexture{(u64)(i + 1) << 40, 0, GpuTexture{}};
    d->texture_count = DECAL_MAX_TEXTURES;
    LogCapture log;
    desc.albedo_texture = texture("decals/extra", file);
    u64 h = renderer_create_decal(r, &desc);
    EXPECT_EQ(decal_record(d, h)->image[0], DECAL_NO_IMAGE);
    EXPECT_TRUE(log.has("rendering", "decals: more than 1024 distinct textures"));
}

TEST_F(FeatDecals, CreationAssertions) {
    RendererState* r = make(2);
    RendererDecalDesc d = unit_decal();
    d.layers = 0;
    // Empty layers abort on create, and likewise on update. The third create with max_decals = 2
    // aborts on the count.
    EXPECT_DEATH(renderer_create_decal(r, &d), rx("assert triggered: decals: create with empty layers — use DECAL_LAYERS_ALL"));
    d.layers = 1;
    u64 h = renderer_create_decal(r, &d);
    renderer_create_decal(r, &d);
    EXPECT_DEATH(renderer_create_decal(r, &d), rx("assert triggered: decals: count exceeds max_decals (2)"));
    d.layers = 0;
    EXPECT_DEATH(renderer_update_decal(r, h, &d), rx("assert triggered: decals: set with empty layers — use DECAL_LAYERS_ALL"));
    // A texture that is not resident is the caller's error.
    d.layers = 1;
    // This handle was never registered with the asset system, so the assert names the texture '?'.
    d.albedo_texture = (7ull << 32) | 4000;
    EXPECT_DEATH(renderer_update_decal(r, h, &d),
                 rx("assert triggered: decals: texture '?' is not loaded yet — a decal's textures must be resident before "
                    "renderer_create_decal (wait for the asset)"));
}

TEST_F(FeatDecals, TexturesNeedAnAssetSystem) {
    RendererState* r = make(4, false);
    RendererDecalDesc d = unit_decal();
    // Without an AssetSystem an untextured decal is created normally, and only a declared texture
    // aborts.
    EXPECT_NE(renderer_create_decal(r, &d), 0u);
    d.albedo_texture = (1ull << 32) | 3;
    EXPECT_DEATH(renderer_create_decal(r, &d),
                 rx("assert triggered: decals: a decal declares a texture but the renderer was given no AssetSystem "
                    "(RendererInitDesc.assets)"));
}

using FeatDecalsFrame = FrameFixture;

TEST_F(FeatDecalsFrame, DispatchPacksVisibleDecalsAndBinsTiles) {
    RendererState* r = init();
    // Waits for and collects the pending shader compiles before the first frame.
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    Camera cam;
    camera_init(&cam, nullptr);
    RendererDrawDesc d = {};
    d.view = &cam;
    std::vector<std::string> work = frame(r, &d);
    RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr("_KxDecals"));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->size, 16u);
    DecalFrameBlock block;
    memcpy(&block, b->data, sizeof block);
    EXPECT_EQ(block.tiles_x, 40u);
    EXPECT_EQ(block.tiles_y, 23u);
    // No decals yet: the 16-byte block still carries the 40 x 23 tile grid, with a visible count
    // of 0.
    EXPECT_EQ(block.visible_count, 0u);

    RendererDecalDesc one = unit_decal(), two = unit_decal(), off = unit_decal();
    two.priority = 3;
    // This decal is behind the camera, so of the three decals only one and two are visible.
    off.position[2] = 100.0f;  // behind the camera at (0, 0, 3) looking at the origin
    renderer_create_decal(r, &one);
    renderer_create_decal(r, &two);
    u64 ho = renderer_create_decal(r, &off);
    renderer_set_decal_value(r, ho, 1);
    work = frame(r, &d);
    memcpy(&block, renderer_uniform_block(r, fnv1a32_cstr("_KxDecals"))->data, sizeof block);
    EXPECT_EQ(block.visible_count, 2u);
    EXPECT_EQ(block.visible_words, 1u);
    u32 tiles = 0, scatter = 0;
    for (const std::string& line : work) {
        // Exactly one 40 x 23 dispatch runs, one group per tile, and one 1 x 23 dispatch runs, one
        // group per tile row.
        tiles += line == "Dispatch 40 23 1";
        scatter += line == "Dispatch 1 23 1";
    }
    EXPECT_EQ(tiles, 1u);
    EXPECT_EQ(scatter, 1u);
    // The records in draw order: the priority-3 decal first.
    DecalsGpu* g = renderer_decals_gpu(r);
    const DecalGpu* recs = (const DecalGpu*)gpu_stream_buffer_mapped_ptr(&g->records_gpu);
    // Neither decal has a texture, so the first record, the priority-3 decal, has all ids and all
    // layers at 0xFF.
    EXPECT_EQ(recs[0].ids_layers, 0xFFFFFFFFu);
    EXPECT_EQ(renderer_find_published_buffer(r, fnv1a32_cstr("_DecalRecords")), gpu_stream_buffer_handle(&g->records_gpu));
    EXPECT_EQ(renderer_find_published_buffer(r, fnv1a32_cstr("_DecalBitmask")), g->tile_bitmask);
    // The bitmask holds mask_words 8-byte words per tile for each of the 40 * 23 tiles.
    EXPECT_EQ(gpu_buffer_size(g->tile_bitmask), 40u * 23 * g->mask_words * 8);
}

}  // namespace feat_decals
