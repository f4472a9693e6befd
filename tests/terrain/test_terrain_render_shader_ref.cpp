// Terrain shader reference: grid placement and morph, normals, the shadow vertex, octahedral
// encoding, the eight-layer blend, the shading normal and the shadow-lookup height.
#include <string.h>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/rendering/terrain/terrain.h"
#include "engine/rendering/terrain/terrain_shader_ref.h"

namespace {

// A chunk of 65 x 65 samples over 64 x 64 world units at the origin, height 100 for the full range.
struct Chunk {
    std::vector<u16> heights = std::vector<u16>(65 * 65, 0);
    u32 words[TERRAIN_MATERIAL_WORDS] = {};
    Chunk() {
        f32 v[7] = {64.0f, 64.0f, 0.0f, 0.0f, 100.0f, 0.0f, 1.0f / 65.0f};
        memcpy(&words[1], v, sizeof v);
        words[TERRAIN_WORD_LAYER_COUNT] = 4;
    }
    TerrainRefMaterial material() const { return terrain_ref_material(words); }
    TerrainRefHeightmap map() { return TerrainRefHeightmap{heights.data(), 65, 0}; }
};

// A node of size 8 at (16, 16) on a grid of 8 quads, morphing fully beyond distance 10.
TerrainNodeRecord node(f32 morph_start, f32 morph_end) {
    TerrainNodeRecord n = {};
    n.node_origin[0] = n.node_origin[1] = 16.0f;
    n.node_size[0] = n.node_size[1] = 8.0f;
    f32 width = fmaxf(morph_end - morph_start, 0.001f);
    n.morph_start = morph_start;
    n.morph_scale = n.morph_scale2 = 1.0f / width;
    n.morph_bias = morph_end / width;
    n.grid_size = 8.0f;
    return n;
}

TEST(TerrainShaderRef, MaterialWordsDecode) {
    Chunk c;
    TerrainRefMaterial m = c.material();
    EXPECT_EQ(m.size.x, 64.0f);
    EXPECT_EQ(m.height_scale, 100.0f);
    EXPECT_EQ(m.texel, 1.0f / 65.0f);
    EXPECT_EQ(m.layer_count, 4u);
}

TEST(TerrainShaderRef, OddColumnsMorphOneGridStepEvenOnesNever) {
    Chunk c;
    TerrainRefMaterial m = c.material();
    TerrainNodeRecord far = node(5.0f, 10.0f);  // the camera lies well past the morph end: m = 1
    TerrainNodeRecord near = node(500.0f, 1000.0f);  // m = 0
    v3 camera = {200.0f, 0.0f, 200.0f};
    struct Case {
        const TerrainNodeRecord* n;
        f32 gx, gz;
        f32 morph;
        f32 x, z;  // expected position
    } cases[] = {
        {&far, 3.0f / 8.0f, 2.0f / 8.0f, 1.0f, 16.0f + 2.0f, 16.0f + 2.0f},  // odd column moves one step (1) down
        {&far, 4.0f / 8.0f, 5.0f / 8.0f, 1.0f, 16.0f + 4.0f, 16.0f + 4.0f},  // even column stays, odd row moves
        {&far, 2.0f / 8.0f, 6.0f / 8.0f, 1.0f, 16.0f + 2.0f, 16.0f + 6.0f},  // even: never moves
        {&near, 3.0f / 8.0f, 5.0f / 8.0f, 0.0f, 16.0f + 3.0f, 16.0f + 5.0f},  // no morph
    };
    for (const Case& k : cases) {
        TerrainRefHeightmap hm = c.map();
        TerrainRefVertex v = terrain_ref_grid_vertex(k.n, v2{k.gx, k.gz}, &m, camera, &hm);
        EXPECT_EQ(v.morph, k.morph);
        EXPECT_FLOAT_EQ(v.position.x, k.x) << k.gx;
        EXPECT_FLOAT_EQ(v.position.z, k.z) << k.gz;
        EXPECT_FLOAT_EQ(v.uv.x, k.x / 64.0f);
        EXPECT_EQ(hm.fetches, 2u);
    }
    // Half-way through the morph band an odd column moves half a step.
    TerrainNodeRecord band = node(0.0f, 400.0f);
    TerrainRefHeightmap hm = c.map();
    v3 cam2 = {16.0f + 3.0f, 0.0f, 16.0f + 200.0f};  // 200 from the unmorphed vertex (3, 0)
    TerrainRefVertex v = terrain_ref_grid_vertex(&band, v2{3.0f / 8.0f, 0.0f}, &m, cam2, &hm);
    EXPECT_FLOAT_EQ(v.morph, 0.5f);
    EXPECT_FLOAT_EQ(v.position.x, 16.0f + 2.5f);
}

TEST(TerrainShaderRef, FarEdgeStaysOnTheEdge) {
    Chunk c;
    TerrainRefMaterial m = c.material();
    TerrainNodeRecord n = node(5.0f, 10.0f);
    n.node_origin[0] = 60.0f;  // the node reaches past the chunk's far edge at 64
    n.grid_size = 8.0f;
    TerrainRefHeightmap hm = c.map();
    // Column 5 of 8 lies at 65 (clamped to 64), odd: the morph moves it back and the clamp keeps 64 - 1.
    TerrainRefVertex odd = terrain_ref_grid_vertex(&n, v2{5.0f / 8.0f, 0.0f}, &m, v3{500.0f, 0.0f, 500.0f}, &hm);
    EXPECT_EQ(odd.p0.x, 64.0f);
    EXPECT_FLOAT_EQ(odd.position.x, 63.0f);
    TerrainRefVertex even = terrain_ref_grid_vertex(&n, v2{8.0f / 8.0f, 0.0f}, &m, v3{500.0f, 0.0f, 500.0f}, &hm);
    EXPECT_EQ(even.position.x, 64.0f);
    EXPECT_EQ(even.uv.x, 1.0f);
}

TEST(TerrainShaderRef, HeightsNormalsAndClampedFetches) {
    Chunk c;
    TerrainRefMaterial m = c.material();
    for (u32 j = 0; j < 65; ++j)
        for (u32 i = 0; i < 65; ++i) c.heights[j * 65 + i] = (u16)(i * 1000);  // rises along x
    TerrainRefHeightmap hm = c.map();
    // uv 0 is clamped to half a texel: the fetch reads texel 0 exactly.
    EXPECT_FLOAT_EQ(terrain_ref_height(&hm, &m, -3.0f, 0.5f), 0.0f);
    EXPECT_FLOAT_EQ(terrain_ref_height(&hm, &m, 2.5f / 65.0f, 0.5f), 2000.0f / 65535.0f);
    v3 n = terrain_ref_vertex_normal(&hm, &m, v2{0.5f, 0.5f});
    EXPECT_EQ(hm.fetches, 6u);
    EXPECT_LT(n.x, 0.0f);  // tilted away from the rising side
    EXPECT_NEAR(n.z, 0.0f, 1e-6f);
    Chunk flat;
    TerrainRefHeightmap fm = flat.map();
    TerrainRefMaterial fmat = flat.material();
    v3 up = terrain_ref_vertex_normal(&fm, &fmat, v2{0.3f, 0.7f});
    EXPECT_EQ(up.x, 0.0f);
    EXPECT_EQ(up.y, 1.0f);
}

TEST(TerrainShaderRef, ShadowIdPicksNodeAndCascade) {
    Chunk c;
    TerrainRefMaterial m = c.material();
    std::vector<u8> buffer(8 * TERRAIN_NODE_GPU_SIZE, 0);
    TerrainNodeRecord seven = node(0.0f, 0.0f);
    seven.node_origin[0] = 32.0f;
    memcpy(buffer.data() + 7 * TERRAIN_NODE_GPU_SIZE, &seven, TERRAIN_NODE_GPU_SIZE);
    f32 matrices[4][16] = {};
    for (u32 i = 0; i < 4; ++i) matrices[i][0] = matrices[i][5] = matrices[i][10] = matrices[i][15] = (f32)(i + 1);
    matrices[2][14] = 1000.0f;  // pushes z past w: the output clamps it
    f32 bias[4][4] = {};
    bias[2][0] = 0.5f;
    TerrainRefShadowPass pass = {matrices, v3{0.0f, -1.0f, 0.0f}, bias};
    TerrainRefHeightmap hm = c.map();
    TerrainRefShadowVertex v = terrain_ref_shadow_vertex((7u << 4) | 2u, (const TerrainNodeRecord*)buffer.data(), v2{0.5f, 0.0f}, &m, &pass, &hm);
    EXPECT_EQ(v.node, 7u);
    EXPECT_EQ(v.cascade, 2u);
    EXPECT_EQ(v.viewport, 2u);
    EXPECT_FLOAT_EQ(v.position.x, 36.0f);
    EXPECT_FLOAT_EQ(v.position.y, -0.5f);  // flat at 0, moved along the light by 0.5
    EXPECT_FLOAT_EQ(v.clip.x, 3.0f * 36.0f);
    EXPECT_EQ(v.clip.z, v.clip.w);
}

TEST(TerrainShaderRef, OctahedralEncoding) {
    struct Case {
        v3 n;
        v2 e;
    } cases[] = {
        {{0.0f, 0.0f, -1.0f}, {1.0f, 1.0f}},
        {{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f}},
        {{1.0f, 0.0f, 0.0f}, {1.0f, 0.0f}},
        {{0.0f, -1.0f, 0.0f}, {0.0f, -1.0f}},
        {{-0.6f, 0.0f, -0.8f}, {-1.0f, 1.0f - 0.6f / 1.4f}},
    };
    for (const Case& k : cases) {
        v2 e = terrain_ref_octahedral(k.n);
        EXPECT_FLOAT_EQ(e.x, k.e.x) << k.n.x << " " << k.n.y << " " << k.n.z;
        EXPECT_FLOAT_EQ(e.y, k.e.y);
    }
}

TerrainRefLayerInputs layers() {
    TerrainRefLayerInputs in = {};
    for (u32 i = 0; i < 8; ++i) {
        in.albedo[i] = v3{(f32)i, (f32)i, (f32)i};
        in.normal[i] = v2{0.5f, 0.5f};
        in.mask[i] = v4{0.0f, 1.0f, 0.0f, 0.5f};
    }
    return in;
}

TEST(TerrainShaderRef, HeightBlendKeepsTheTallerLayer) {
    TerrainRefLayerInputs in = layers();
    in.splat[0] = v4{0.5f, 0.5f, 0.0f, 0.0f};
    in.mask[0].z = 0.9f;
    in.mask[1].z = 0.1f;
    in.albedo[0] = v3{0.2f, 0.4f, 0.6f};
    in.mask[0].x = 0.25f;
    TerrainRefSurface s = terrain_ref_blend(&in, 2);
    EXPECT_FLOAT_EQ(s.hmax, 1.4f);
    EXPECT_FLOAT_EQ(s.threshold, 1.2f);
    EXPECT_NEAR(s.total, 0.2f, 1e-6f);
    EXPECT_FLOAT_EQ(s.albedo.x, 0.2f);
    EXPECT_FLOAT_EQ(s.albedo.z, 0.6f);
    EXPECT_FLOAT_EQ(s.metallic, 0.25f);
    EXPECT_FLOAT_EQ(s.roughness, 0.5f);
    EXPECT_EQ(in.albedo_fetches[0], 1u);
    EXPECT_EQ(in.albedo_fetches[1], 0u);  // a = 0: its albedo and normal are skipped
    EXPECT_EQ(in.mask_fetches[1], 2u);
    EXPECT_EQ(in.splat_fetches[1], 0u);
}

TEST(TerrainShaderRef, WeightThresholdDecidesTheFetches) {
    struct Case {
        f32 w;
        u32 mask_fetches;
    } cases[] = {{0.02f, 2}, {0.0199f, 0}};
    for (const Case& k : cases) {
        TerrainRefLayerInputs in = layers();
        in.splat[0] = v4{k.w, 0.0f, 0.0f, 0.0f};
        in.mask[0].z = 0.5f;
        TerrainRefSurface s = terrain_ref_blend(&in, 1);
        EXPECT_EQ(in.mask_fetches[0], k.mask_fetches) << k.w;
        EXPECT_EQ(in.albedo_fetches[0], k.mask_fetches / 2) << k.w;
        if (k.mask_fetches) {
            EXPECT_FLOAT_EQ(s.hmax, 0.52f);
            EXPECT_NEAR(s.total, 0.2f, 1e-6f);
        } else {
            EXPECT_FLOAT_EQ(s.hmax, k.w);  // h = 0 without a fetch
            EXPECT_NEAR(s.total, 0.2f, 1e-6f);  // max(w - T, 0) with T = w - 0.2
            EXPECT_EQ(s.albedo.x, 0.0f);
            EXPECT_EQ(s.tangent_normal.z, 1.0f);
        }
    }
}

TEST(TerrainShaderRef, SplatmapOneOnlyPastFourLayers) {
    struct Case {
        u32 layer_count;
        u32 splat0, splat1;
    } cases[] = {{0, 0, 0}, {4, 1, 0}, {5, 1, 1}, {12, 1, 1}};
    for (const Case& k : cases) {
        TerrainRefLayerInputs in = layers();
        in.splat[0] = v4{0.3f, 0.3f, 0.3f, 0.3f};
        in.splat[1] = v4{0.3f, 0.3f, 0.3f, 0.3f};
        terrain_ref_blend(&in, k.layer_count);
        EXPECT_EQ(in.splat_fetches[0], k.splat0) << k.layer_count;
        EXPECT_EQ(in.splat_fetches[1], k.splat1) << k.layer_count;
        u32 read = 0;
        for (u32 i = 0; i < 8; ++i) read += in.mask_fetches[i] ? 1 : 0;
        EXPECT_EQ(read, k.layer_count < 8 ? k.layer_count : 8u);
    }
}

TEST(TerrainShaderRef, ShadingNormalFollowsTheVertexNormal) {
    v3 up = terrain_ref_shading_normal(v3{0.0f, 0.0f, 1.0f}, v3{0.0f, 2.0f, 0.0f});
    EXPECT_EQ(up.y, 1.0f);
    v3 tilted = terrain_ref_shading_normal(v3{0.6f, 0.0f, 0.8f}, v3{0.0f, 1.0f, 0.0f});
    EXPECT_FLOAT_EQ(tilted.x, 0.6f);  // tangent x runs along world +x
    EXPECT_FLOAT_EQ(tilted.y, 0.8f);
    v3 along_z = terrain_ref_shading_normal(v3{0.0f, 0.6f, 0.8f}, v3{0.0f, 1.0f, 0.0f});
    EXPECT_FLOAT_EQ(along_z.z, 0.6f);  // tangent y runs along world +z
    v2 uv = terrain_ref_layer_uv(v3{10.0f, 3.0f, -4.0f}, 2.0f);
    EXPECT_EQ(uv.x, 5.0f);
    EXPECT_EQ(uv.y, -2.0f);
}

TEST(TerrainShaderRef, ShadowHeightRebuildsTheFullResolutionSurface) {
    Chunk c;
    TerrainRefMaterial m = c.material();
    c.heights[10 * 65 + 11] = 65535;  // one raised sample at column 11, row 10
    TerrainRefHeightmap hm = c.map();
    // W lies on the lower triangle of cell (10, 10) with dx = 0.75, dz = 0: the height is 3/4 of the
    // way to the vertex height at (11, 10), the one corner the raised sample reaches, as the vertex
    // stage would place that vertex.
    TerrainRefHeightmap probe = c.map();
    f32 corner = terrain_ref_height(&probe, &m, 11.0f / 64.0f, 10.0f / 64.0f) * 100.0f;
    EXPECT_GT(corner, 0.0f);
    EXPECT_EQ(terrain_ref_height(&probe, &m, 10.0f / 64.0f, 10.0f / 64.0f), 0.0f);
    v3 w = {10.75f, 7.0f, 10.0f};
    f32 coarse = terrain_ref_shadow_height(w, 1.0f, &m, &hm);
    EXPECT_EQ(hm.fetches, 3u);
    EXPECT_NEAR(coarse, 0.75f * corner, 1e-3f);
    // On the upper triangle (dx + dz > 1) the far corner is fetched instead.
    v3 upper = {10.75f, 7.0f, 10.5f};
    f32 expect_upper = terrain_ref_height(&probe, &m, 11.0f / 64.0f, 11.0f / 64.0f) * 100.0f;
    // h11 + (h01 - h11)(1 - dx) + (h10 - h11)(1 - dz) with h01 = 0, dx = 0.75, dz = 0.5.
    EXPECT_NEAR(terrain_ref_shadow_height(upper, 1.0f, &m, &hm), expect_upper * 0.25f + corner * 0.5f, 1e-3f);
    hm.fetches = 3;
    EXPECT_EQ(terrain_ref_shadow_height(w, 0.0f, &m, &hm), 7.0f);
    EXPECT_EQ(hm.fetches, 3u);
}

TEST(TerrainShaderRef, ColourVertexOutputs) {
    Chunk c;
    TerrainRefMaterial m = c.material();
    mat4 identity = mat4_identity();
    TerrainRefHeightmap hm = c.map();
    // A finest-level node (one grid step = one sample) that does not morph is fine; a coarser one is coarse.
    TerrainNodeRecord fine = node(500.0f, 1000.0f);
    fine.node_size[0] = fine.node_size[1] = 8.0f;
    TerrainRefColourVertex v = terrain_ref_colour_vertex(&fine, v2{0.5f, 0.5f}, &m, v3{0, 0, 0}, &identity, &identity, &hm);
    EXPECT_EQ(v.coarse, 0.0f);
    EXPECT_EQ(v.view_depth, -v.vertex.position.z);
    EXPECT_EQ(v.clip.x, v.vertex.position.x);
    EXPECT_EQ(v.normal.y, 1.0f);
    TerrainNodeRecord coarse = fine;
    coarse.node_size[0] = coarse.node_size[1] = 16.0f;
    EXPECT_EQ(terrain_ref_colour_vertex(&coarse, v2{0.5f, 0.5f}, &m, v3{0, 0, 0}, &identity, &identity, &hm).coarse, 1.0f);
    TerrainNodeRecord morphing = node(0.0f, 1.0f);
    EXPECT_EQ(terrain_ref_colour_vertex(&morphing, v2{0.5f, 0.5f}, &m, v3{0, 0, 0}, &identity, &identity, &hm).coarse, 1.0f);
}

}  // namespace
