// Vertex packing: the words of the packed layout for the values whose encodings are fixed.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "engine/rendering/models/mesh_pack.h"

namespace {

// One vertex with every optional array pointing at the given values.
struct OneVertex {
    v3 position = {0, 0, 0};
    v3 normal = {0, 0, 1};
    v4 tangent = {1, 0, 0, 1};
    v2 uv = {0, 0};
    v2 uv1 = {0, 0};
    v4 color = {0, 0, 0, 0};
    u32 aux = 0;
    v3 outline = {0, 0, 1};
    u16 joints[4] = {0, 0, 0, 0};
    v4 weights = {1, 0, 0, 0};
    MeshPackVerticesDesc desc() {
        MeshPackVerticesDesc d = {};
        d.vertex_count = 1;
        d.positions = &position;
        d.normals = &normal;
        d.tangents = &tangent;
        d.uvs = &uv;
        d.pos_min = v3{-1, 0, 10};
        d.pos_extent = v3{2, 4, 1e-6f};
        d.uv_min = v2{0, 0};
        d.uv_extent = v2{1, 1};
        return d;
    }
};

u32 mesh_pack_bits(u32 word, u32 first, u32 count) { return (word >> first) & ((1u << count) - 1); }

}  // namespace

TEST(MeshPack, Weights) {
    struct Case {
        v4 w;
        u32 bytes[4];
    } cases[] = {
        {{0.25f, 0.25f, 0.25f, 0.25f}, {63, 64, 64, 64}},  // sum 256: the first of equals gives one back
        {{1, 0, 0, 0}, {255, 0, 0, 0}},
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{-1, 0.5f, 0, 0}, {0, 0, 0, 0}},                   // sum not above 0
        {{2, 2, 0, 0}, {128, 128, 0, 0}},                   // normalised: 128 + 128 = 256, first takes -1... see below
        {{0.1f, 0.2f, 0.3f, 0.4f}, {26, 51, 77, 101}},
    };
    // (2, 2, 0, 0): each 127.5 + 0.5 = 128, sum 256, the first (largest, first of equals) becomes 127.
    cases[4].bytes[0] = 127;
    for (const Case& c : cases) {
        u32 w = mesh_pack_weights(c.w.x, c.w.y, c.w.z, c.w.w);
        for (u32 k = 0; k < 4; ++k) EXPECT_EQ(mesh_pack_bits(w, 8 * k, 8), c.bytes[k]) << c.w.x << " " << c.w.y << " byte " << k;
        if (w) {
            EXPECT_EQ(mesh_pack_bits(w, 0, 8) + mesh_pack_bits(w, 8, 8) + mesh_pack_bits(w, 16, 8) + mesh_pack_bits(w, 24, 8), 255u);
        }
    }
}

TEST(MeshPack, NormalTangentAndPosition) {
    OneVertex v;
    v.normal = v3{0, 0, -1};
    v.position = v3{-1, 4, 10};  // x at its minimum, y at min + extent
    u32 w[4];
    MeshPackVerticesDesc d = v.desc();
    mesh_pack_vertices(w, &d);
    EXPECT_EQ(mesh_pack_bits(w[1], 16, 16), 32767u);  // octahedral (1, 1)
    EXPECT_EQ(mesh_pack_bits(w[2], 0, 10), 1023u);
    EXPECT_EQ(mesh_pack_bits(w[0], 0, 16), 0u);
    EXPECT_EQ(mesh_pack_bits(w[0], 16, 16), 65535u);
    EXPECT_EQ(mesh_pack_bits(w[1], 0, 16), 0u);  // a flat axis whose extent was raised to 1e-6 packs 0

    v.position = v3{1, 0, 10.5f};
    mesh_pack_vertices(w, &d);
    EXPECT_EQ(mesh_pack_bits(w[0], 0, 16), 65535u);
    EXPECT_EQ(mesh_pack_bits(w[1], 0, 16), 65535u);  // past the range: clamped

    // Tangent (1, 0, 0, 1): x 1023, y 512, z >= 0, w >= 0. Beyond +-1 it is clamped, not wrapped.
    struct Case {
        v4 t;
        u32 x, y, z, w;
    } tangents[] = {
        {{1, 0, 0, 1}, 1023, 512, 1, 1},
        {{-1, -1, -0.5f, -1}, 0, 0, 0, 0},
        {{1.5f, -3, 0, -0.0f}, 1023, 0, 1, 1},
        {{0.5f, -0.5f, 0.1f, 1}, 767, 256, 1, 1},
    };
    for (const Case& c : tangents) {
        v.tangent = c.t;
        mesh_pack_vertices(w, &d);
        EXPECT_EQ(mesh_pack_bits(w[2], 10, 10), c.x) << c.t.x;
        EXPECT_EQ(mesh_pack_bits(w[2], 20, 10), c.y) << c.t.y;
        EXPECT_EQ(mesh_pack_bits(w[2], 30, 1), c.z);
        EXPECT_EQ(mesh_pack_bits(w[2], 31, 1), c.w);
    }
    // Without tangents and uvs: (1, 0, 0, 1) and (0, 0).
    d.tangents = nullptr;
    d.uvs = nullptr;
    d.uv_min = v2{-1, -1};
    d.uv_extent = v2{2, 2};
    mesh_pack_vertices(w, &d);
    EXPECT_EQ(mesh_pack_bits(w[2], 10, 22), 1023u | 512u << 10 | 1u << 20 | 1u << 21);
    EXPECT_EQ(w[3], 32768u | 32768u << 16);
}

TEST(MeshPack, OptionalWordsAndStride) {
    OneVertex v;
    v.uv1 = v2{1.5f, 0.25f};
    v.color = v4{1, 0.5f, 0, 1};
    v.aux = 0xDEADBEEF;
    v.outline = v3{0, 0, -1};
    v.joints[0] = 300;
    v.joints[1] = 1;
    v.joints[2] = 65535;
    v.joints[3] = 256;
    v.weights = v4{0.25f, 0.25f, 0.25f, 0.25f};
    for (b32 f16 : {0u, 1u}) {
        for (u32 joint_bits : {8u, 16u}) {
            MeshPackVerticesDesc d = v.desc();
            d.uvs1 = &v.uv1;
            d.colors = &v.color;
            d.colors_f16 = f16;
            d.aux = &v.aux;
            d.outline_normals = &v.outline;
            d.joint_indices = v.joints;
            d.joint_weights = &v.weights;
            d.joint_index_bits = joint_bits;
            u32 stride = mesh_pack_vertex_stride(&d);
            ASSERT_EQ(stride, 4 + 1 + (f16 ? 2 : 1) + 1 + 1 + (joint_bits == 16 ? 3 : 2));
            std::vector<u32> w(stride + 1, 0xAAAAAAAA);
            mesh_pack_vertices(w.data(), &d);
            EXPECT_EQ(w[stride], 0xAAAAAAAAu) << "nothing past the stride";
            u32 at = 4;
            EXPECT_EQ(w[at++], 65535u | (u32)(0.25f * 65535 + 0.5f) << 16);
            if (f16) {
                EXPECT_EQ(w[at++], 0x3C00u | 0x3800u << 16);
                EXPECT_EQ(w[at++], 0x0000u | 0x3C00u << 16);
            } else {
                EXPECT_EQ(w[at++], 255u | 128u << 8 | 0u << 16 | 255u << 24);
            }
            EXPECT_EQ(w[at++], 0xDEADBEEFu);
            EXPECT_EQ(w[at++], 32767u | 32767u << 16);  // outline (0, 0, -1): octahedral (1, 1)
            if (joint_bits == 16) {
                EXPECT_EQ(w[at++], 300u | 1u << 16);
                EXPECT_EQ(w[at++], 65535u | 256u << 16);
            } else {
                EXPECT_EQ(w[at++], 44u | 1u << 8 | 255u << 16 | 0u << 24);  // low bytes: 300 -> 44
            }
            EXPECT_EQ(w[at++], 63u | 64u << 8 | 64u << 16 | 64u << 24);
        }
    }
    MeshPackVerticesDesc d = v.desc();
    EXPECT_EQ(mesh_pack_vertex_stride(&d), 4u);
    d.vertex_count = 0;
    u32 untouched = 7;
    mesh_pack_vertices(&untouched, &d);
    EXPECT_EQ(untouched, 7u);
}

TEST(MeshPack, HalfFloats) {
    struct Case {
        f32 x;
        u16 h;
    } cases[] = {
        {1.0f, 0x3C00}, {0.5f, 0x3800}, {-2.0f, 0xC000}, {0.0f, 0x0000}, {-0.0f, 0x8000},
        {65504.0f, 0x7BFF}, {1e-5f, 0x0000}, {-1e-5f, 0x8000},  // below the smallest normal half: signed zero
        {1e6f, 0x7C00}, {-INFINITY, 0xFC00}, {NAN, 0x7C00},     // too large, infinite or NaN: infinity
        {1.0009765625f + 0.0004f, 0x3C01},                      // the mantissa is truncated
    };
    for (const Case& c : cases) EXPECT_EQ(mesh_pack_half(c.x), c.h) << c.x;
}

TEST(MeshPack, DescriptionIsReflectedWithoutItsPointers) {
    const TypeDesc* t = &MeshPackVerticesDesc_type;
    EXPECT_STREQ(t->name, "MeshPackVerticesDesc");
    EXPECT_EQ(t->size, (u32)sizeof(MeshPackVerticesDesc));
    EXPECT_EQ(t->portable, 0u);
    ASSERT_EQ(t->field_count, 7u);
    EXPECT_EQ(t->fields[3].offset, (u32)offsetof(MeshPackVerticesDesc, pos_min));
    EXPECT_STREQ(t->fields[6].name, "uv_extent");
}

// The octahedral normal divides by the L1 length; a multiply by its reciprocal rounds some
// normals to the next float and now and then the packed words differ from the cooked reference.
// Random normals of mixed lengths and signs, each mapped and packed, against the plain division.
TEST(MeshPack, OctahedralNormalMatchesPlainDivision) {
    auto reference = [](v3 n) {
        f32 l1 = fabsf(n.x) + fabsf(n.y) + fabsf(n.z);
        f32 d = l1 > 1e-7f ? l1 : 1e-7f;
        f32 x = n.x / d, y = n.y / d;
        if (!(n.z >= 0.0f)) {
            f32 ox = (1.0f - fabsf(y)) * (x >= 0.0f ? 1.0f : -1.0f);
            f32 oy = (1.0f - fabsf(x)) * (y >= 0.0f ? 1.0f : -1.0f);
            x = ox;
            y = oy;
        }
        return v2{x, y};
    };
    auto packed_x = [](f32 x) { return (u32)(u16)(i16)(i32)((x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x) * 32767.0f); };
    auto packed_y = [](f32 y) { return (u32)(i32)(y * 511.5f + 512.0f) & 0x3FFu; };

    std::vector<v3> normals = {
        // Normals whose snorm16 x a reciprocal multiply puts one unit off.
        {-0.310953856f, 0.0391150713f, 0.596250892f},  // 0xd5f1, not 0xd5f2
        {0.574826479f, -0.361284852f, 0.872023344f},   // 0x28b1, not 0x28b0
        {-0.752573371f, -0.599526167f, 0.207054019f},  // 0xc238, not 0xc239
    };
    const u32 fixed_x[] = {0xd5f1u, 0x28b1u, 0xc238u};
    u32 state = 0x9e3779b9u;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return (f32)(state >> 8) / 16777216.0f * 2.0f - 1.0f;  // [-1, 1)
    };
    for (u32 i = 0; i < 600; ++i) {
        f32 scale = (i % 3 == 0) ? 1.0f : (i % 3 == 1) ? 0.37f : 5.5f;
        normals.push_back(v3{next() * scale, next() * scale, next() * scale});
    }
    OneVertex v;
    MeshPackVerticesDesc d = v.desc();
    for (size_t i = 0; i < normals.size(); ++i) {
        v.normal = normals[i];
        SCOPED_TRACE(testing::Message() << i << ": " << v.normal.x << " " << v.normal.y << " " << v.normal.z);
        v2 want = reference(v.normal);
        v2 got = mesh_octahedral(v.normal);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        u32 w[4];
        mesh_pack_vertices(w, &d);
        EXPECT_EQ(mesh_pack_bits(w[1], 16, 16), packed_x(want.x));
        EXPECT_EQ(mesh_pack_bits(w[2], 0, 10), packed_y(want.y));
        if (i < 3) EXPECT_EQ(mesh_pack_bits(w[1], 16, 16), fixed_x[i]);
        if (HasFailure()) break;
    }
}

TEST(MeshPack, OctahedralNormalEdgeValues) {
    struct Case {
        v3 n;
        v2 o;
    } cases[] = {
        {{0, 0, 1}, {0, 0}},
        {{0, 0, -1}, {1, 1}},
        {{1, 0, 0}, {1, 0}},
        {{0, -2, 0}, {0, -1}},
        {{0, 0, 0}, {0, 0}},            // below the floor: divides by 1e-7, stays 0
        {{-1, 1, -2}, {-0.75f, 0.75f}},  // lower half: folded over the diagonals
    };
    for (const Case& c : cases) {
        v2 o = mesh_octahedral(c.n);
        EXPECT_FLOAT_EQ(o.x, c.o.x) << c.n.x << " " << c.n.y << " " << c.n.z;
        EXPECT_FLOAT_EQ(o.y, c.o.y) << c.n.x << " " << c.n.y << " " << c.n.z;
    }
}
