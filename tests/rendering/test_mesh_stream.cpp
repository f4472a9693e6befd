// Mesh stream decoding: the index stream, the corner table and decode order, prediction, and
// whole submeshes through the project's encoders and back; broken streams fail without reading
// outside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/rendering/models/mesh_pack.h"
#include "lib/lane_test_harness.h"
#include "lib/rans.h"
#include "mesh_test_support.h"

namespace {

struct MeshStreamScratch {
    Arena* arena = arena_create(KX_MB(256), 0);
    Allocator a = {};
    MeshStreamScratch() { allocator_from_arena(&a, arena); }
    ~MeshStreamScratch() { arena_destroy(arena); }
    Allocator* get() { return &a; }
};

struct Topology {
    std::vector<i32> opposite, vertex_corner, reach;
    std::vector<u32> order;
};

Topology topology(const std::vector<u16>& I, u32 vertex_count) {
    MeshStreamScratch s;
    Topology t;
    u32 corners = (u32)I.size() / 3 * 3;
    t.opposite.resize(corners);
    t.vertex_corner.resize(vertex_count);
    t.order.resize(vertex_count);
    t.reach.resize(vertex_count);
    EXPECT_TRUE(mesh_corner_table_build(I.data(), corners, vertex_count, t.opposite.data(), t.vertex_corner.data(), s.get()));
    mesh_decode_order_build(I.data(), corners, vertex_count, t.opposite.data(), t.vertex_corner.data(), t.order.data(),
                            t.reach.data(), s.get());
    return t;
}

std::vector<u16> decode_indices(const std::vector<u8>& stream, u32 index_count, u32* status = nullptr) {
    std::vector<u16> out(index_count, 0x7777);
    u32 st = mesh_index_stream_decode(stream.data(), (u32)stream.size(), out.data(), index_count);
    if (status) *status = st;
    return out;
}

// The value the decoder returns for x quantised in `bits` over [min, min + extent].
f32 requantised(f32 x, f32 min, f32 extent, u32 bits) {
    static std::vector<f32> tables[13];
    if (tables[bits].empty()) {
        tables[bits].resize(1u << bits);
        mesh_unorm_table(bits, tables[bits].data());
    }
    return tables[bits][mesh_quantise((x - min) / extent, bits)] * extent + min;
}

f32 extent_of(f32 lo, f32 hi) { return KX_MAX(hi - lo, 1e-7f); }

// The decoded attributes equal the quantised source, vertex by vertex, and the indices the stored
// ones; every stored triangle is a rotation of the source triangle.
void expect_round_trip(const TestMesh& m, const char* name) {
    SCOPED_TRACE(name);
    TestEncoded e = test_encode_mesh(m);
    for (size_t t = 0; t + 2 < m.indices.size(); t += 3) {
        bool rotation = false;
        for (u32 r = 0; r < 3; ++r)
            rotation = rotation || (e.stored[t] == m.indices[t + r] && e.stored[t + 1] == m.indices[t + (r + 1) % 3] &&
                                    e.stored[t + 2] == m.indices[t + (r + 2) % 3]);
        ASSERT_TRUE(rotation) << "triangle " << t / 3;
    }
    MeshStreamScratch s;
    MeshStreamAttributes out;
    mesh_stream_decode_attributes(&out, e.blob.get(), s.get());
    ASSERT_EQ(out.status, (u32)MESH_STREAM_OK);
    ASSERT_EQ(std::vector<u16>(out.indices, out.indices + out.index_count), e.stored);
    const u32 n = m.vertex_count();
    for (u32 v = 0; v < n; ++v) {
        const f32* p = &m.positions[v].x;
        const f32 mins[3] = {m.aabb_min.x, m.aabb_min.y, m.aabb_min.z}, maxs[3] = {m.aabb_max.x, m.aabb_max.y, m.aabb_max.z};
        for (u32 k = 0; k < 3; ++k)
            ASSERT_EQ((&out.positions[v].x)[k], requantised(p[k], mins[k], extent_of(mins[k], maxs[k]), 11)) << "vertex " << v;
        for (u32 k = 0; k < 3; ++k) ASSERT_EQ((&out.normals[v].x)[k], requantised((&m.normals[v].x)[k], -1, 2, 8));
        for (u32 k = 0; k < 4; ++k) ASSERT_EQ((&out.tangents[v].x)[k], requantised((&m.tangents[v].x)[k], -1, 2, 8));
        ASSERT_EQ(out.uv0[v].x, requantised(m.uv0[v].x, m.uv_min.x, KX_MAX(m.uv_extent.x, 1e-7f), 12));
        ASSERT_EQ(out.uv0[v].y, requantised(m.uv0[v].y, m.uv_min.y, KX_MAX(m.uv_extent.y, 1e-7f), 12));
        if (m.flags & SUBMESH_FLAG_UV1) {
            ASSERT_EQ(out.uv1[v].x, requantised(m.uv1[v].x, 0, 1, 12));
            ASSERT_EQ(out.uv1[v].y, requantised(m.uv1[v].y, 0, 1, 12));
        } else {
            ASSERT_EQ(out.uv1, nullptr);
        }
        if (m.flags & SUBMESH_FLAG_COLORS) {
            for (u32 k = 0; k < 4; ++k) ASSERT_EQ((&out.colors[v].x)[k], requantised((&m.colors[v].x)[k], 0, 1, 8));
        } else {
            ASSERT_EQ(out.colors, nullptr);
        }
        if (m.flags & SUBMESH_FLAG_SKINNED) {
            for (u32 k = 0; k < 4; ++k) {
                u16 want = m.flags & SUBMESH_FLAG_JOINTS_16 ? m.joints[v * 4 + k] : (u16)(m.joints[v * 4 + k] & 0xFF);
                ASSERT_EQ(out.joint_indices[v * 4 + k], want);
                ASSERT_EQ((&out.joint_weights[v].x)[k], requantised((&m.weights[v].x)[k], 0, 1, 8));
            }
        } else {
            ASSERT_EQ(out.joint_indices, nullptr);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Topology

TEST(MeshStream, CornerTableAndOrderOfTwoTriangles) {
    Topology t = topology({0, 1, 2, 2, 1, 3}, 4);
    EXPECT_EQ(t.opposite, (std::vector<i32>{5, -1, -1, -1, -1, 0}));
    EXPECT_EQ(t.order, (std::vector<u32>{2, 0, 1, 3}));
    EXPECT_EQ(t.reach, (std::vector<i32>{1, 2, 0, 5}));
    // Only vertex 3 (order 3) is predicted by the parallelogram: vertex 1 + vertex 2 - vertex 0.
    std::vector<u16> I = {0, 1, 2, 2, 1, 3};
    u16 values[4] = {100, 40, 70, 0};  // orders 0, 1, 2 hold vertices 1, 2, 0
    u32 p[1];
    mesh_attribute_prediction(values, 3, 1, 8, I.data(), 6, t.opposite.data(), t.order.data(), t.reach.data(), p);
    EXPECT_EQ(p[0], 100u + 40u - 70u);
    mesh_attribute_prediction(values, 2, 1, 8, I.data(), 6, t.opposite.data(), t.order.data(), t.reach.data(), p);
    EXPECT_EQ(p[0], 40u);  // the previous entry
}

TEST(MeshStream, ClosedTetrahedronJumpsAcrossTheFan) {
    Topology t = topology({0, 1, 2, 0, 2, 3, 0, 3, 1, 1, 3, 2}, 4);
    EXPECT_EQ(t.opposite, (std::vector<i32>{10, 5, 7, 9, 8, 1, 11, 2, 4, 3, 0, 6}));
    EXPECT_EQ(t.order, (std::vector<u32>{2, 0, 1, 3}));
}

TEST(MeshStream, PairingRulesAndDegenerateTriangles) {
    // Two triangles on edge 1->2 in the same direction are not paired; the third, 2->1, pairs with
    // the first stored.
    Topology same = topology({0, 1, 2, 3, 1, 2, 2, 1, 4}, 5);
    EXPECT_EQ(same.opposite[0], 8);
    EXPECT_EQ(same.opposite[8], 0);
    EXPECT_EQ(same.opposite[3], -1);
    // A triangle with a repeated index takes no part; its lone vertex 5 comes after the reached
    // ones with corner 0.
    Topology degenerate = topology({0, 1, 2, 5, 5, 1, 2, 1, 3}, 6);
    EXPECT_EQ(degenerate.opposite[3], -1);
    EXPECT_EQ(degenerate.opposite[4], -1);
    EXPECT_EQ(degenerate.order[4], 4u);  // vertices 0..3 are reached, vertex 4 is named nowhere
    EXPECT_EQ(degenerate.order[5], 5u);
    EXPECT_EQ(degenerate.reach[degenerate.order[5]], 0);
    EXPECT_EQ(degenerate.reach[degenerate.order[4]], 0);
    // Corner 0's opposite is corner 8 (vertex 3), whose triangle's vertices are ordered first, so a
    // lone vertex is still predicted across it: 2 + 1 - 3 in vertex values.
    std::vector<u16> I = {0, 1, 2, 5, 5, 1, 2, 1, 3};
    std::vector<u16> values(6, 0);
    for (u32 v = 0; v < 4; ++v) values[degenerate.order[v]] = (u16)(10 * (v + 1));
    u32 p[1];
    mesh_attribute_prediction(values.data(), degenerate.order[5], 1, 8, I.data(), 9, degenerate.opposite.data(),
                              degenerate.order.data(), degenerate.reach.data(), p);
    EXPECT_EQ(p[0], 30u + 20u - 40u);
    // An index at or above the vertex count fails the table.
    MeshStreamScratch s;
    i32 opp[3], vc[2];
    const u16 bad[3] = {0, 1, 2};
    EXPECT_FALSE(mesh_corner_table_build(bad, 3, 2, opp, vc, s.get()));
}

TEST(MeshStream, ResidualsWrapAroundTheWidth) {
    const std::vector<u16> I = {0, 1, 2};
    Topology t = topology(I, 3);
    const i16 residuals[3] = {-1, 2, -5};  // 255, then 255 + 2 = 1, then 1 - 5 = 252
    u16 values[3];
    u32 sources[9];
    mesh_prediction_sources(I.data(), 3, t.opposite.data(), t.order.data(), t.reach.data(), 3, sources);
    mesh_attribute_predict(residuals, 1, 8, sources, 3, values);
    EXPECT_EQ(values[0], 255);
    EXPECT_EQ(values[1], 1);
    EXPECT_EQ(values[2], 252);
}

// ---------------------------------------------------------------------------------------------
// Index stream

TEST(MeshStream, IndexEncoderEmitsEveryCodeAndRoundTrips) {
    TestMesh m;
    m.indices = test_mixed_indices(6000, 40000, 17);
    TestEncoded e = test_encode_mesh(m);
    const std::vector<u32>& c = e.code_counts;
    for (u32 fec = 0; fec < 16; ++fec) {
        u32 n = 0;
        for (u32 fe = 0; fe < 15; ++fe) n += c[fe << 4 | fec];
        EXPECT_GT(n, 0u) << "edge code with fec " << fec;
    }
    for (u32 code = 0xF0; code <= 0xFF; ++code) EXPECT_GT(c[code], 0u) << std::hex << "code 0x" << code;
    EXPECT_EQ(decode_indices(e.index_stream, (u32)m.indices.size()), e.stored);
}

TEST(MeshStream, IndexStreamShapes) {
    TestMesh m;
    m.indices = {0, 1, 2, 2, 1, 3, 9};  // a remainder index is not stored and decodes as 0
    TestEncoded e = test_encode_mesh(m);
    EXPECT_EQ(decode_indices(e.index_stream, 4), (std::vector<u16>{0, 1, 2, 0}));
    EXPECT_EQ(decode_indices(e.index_stream, 7), (std::vector<u16>{0, 1, 2, 2, 1, 3, 0}));
    EXPECT_EQ(decode_indices({}, 5), std::vector<u16>(5, 0));
    // (0, 1, 2) after other triangles restarts the new vertices: 0xFE with a data byte of 0.
    m.indices = {0, 1, 2, 3, 4, 5, 0, 1, 2, 6, 7, 8};
    e = test_encode_mesh(m);
    EXPECT_EQ(e.code_counts[0xF0], 2u);  // after the restart 6 is no longer the next new vertex
    EXPECT_EQ(e.code_counts[0xFE], 1u);
    EXPECT_EQ(e.index_stream[3], 0xFE);
    EXPECT_EQ(e.index_stream[5], 0x00);
    EXPECT_EQ(decode_indices(e.index_stream, 12), m.indices);
    // Varints of 1 to 5 bytes: free indices far apart.
    m.indices = {0, 1, 2, 65535, 3, 4, 100, 101, 65000, 7, 8, 9};
    e = test_encode_mesh(m);
    EXPECT_EQ(decode_indices(e.index_stream, 12), e.stored);
    u16 v[3];
    const u8 five[] = {0xFE, 0xFF, 0xFF, 0xFF, 0x0F};  // zigzag 2^32 - 2: delta +2^31 - 1
    u32 pos = 0, last = 1;
    EXPECT_TRUE(mesh_varint_delta_read(five, 5, &pos, &last));
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(last, 0x80000000u);
    pos = 0;
    EXPECT_FALSE(mesh_varint_delta_read(five, 4, &pos, &last));
    (void)v;
}

// Every read of the index stream is bounded by the stream: cut streams fail and zero the output.
TEST(MeshStream, TruncatedIndexStreamsFail) {
    TestMesh m;
    m.indices = test_mixed_indices(300, 200, 3);
    TestEncoded e = test_encode_mesh(m);
    const u32 n = (u32)m.indices.size();
    ASSERT_EQ(decode_indices(e.index_stream, n), e.stored);
    // Dropping data bytes in front of the table: every cut that leaves the data short must fail.
    const u32 triangles = n / 3;
    u32 failures = 0;
    for (u32 cut = 1; cut < e.index_stream.size() - (1 + triangles + 16); cut += 7) {
        std::vector<u8> s(e.index_stream.begin(), e.index_stream.end() - 16 - cut);
        s.insert(s.end(), e.index_stream.end() - 16, e.index_stream.end());
        u32 status = 0;
        std::vector<u16> out = decode_indices(s, n, &status);
        if (status == MESH_STREAM_OK) continue;  // a cut the codes never reach
        failures++;
        EXPECT_EQ(status, (u32)MESH_STREAM_INDEX_OVERRUN);
        EXPECT_EQ(out, std::vector<u16>(n, 0));
    }
    EXPECT_GT(failures, 0u);
    // No room for the code bytes and the table.
    std::vector<u8> short_stream(e.index_stream.begin(), e.index_stream.begin() + triangles + 16);
    u32 status = 0;
    EXPECT_EQ(decode_indices(short_stream, n, &status), std::vector<u16>(n, 0));
    EXPECT_EQ(status, (u32)MESH_STREAM_INDEX_OVERRUN);
}

// ---------------------------------------------------------------------------------------------
// Whole submeshes

TEST(MeshStream, RoundTripsOfRandomAndDegenerateMeshes) {
    LaneTestSolo lane;
    struct Case {
        const char* name;
        u32 vertices;
        std::vector<u16> indices;
        u32 flags;
    } cases[] = {
        {"plain", 500, test_mixed_indices(900, 500, 1), 0},
        {"uv1 and colours", 400, test_mixed_indices(700, 400, 2), SUBMESH_FLAG_UV1 | SUBMESH_FLAG_COLORS},
        {"skinned, 8-bit joints", 300, test_mixed_indices(500, 300, 3), SUBMESH_FLAG_SKINNED},
        {"skinned, 16-bit byte planes", 300, test_mixed_indices(500, 300, 4),
         SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_JOINTS_16 | SUBMESH_FLAG_UV1},
        {"16-bit flag without skinning has no effect", 50, test_mixed_indices(60, 50, 5), SUBMESH_FLAG_JOINTS_16},
        {"one triangle", 3, {0, 1, 2}, SUBMESH_FLAG_COLORS},
        {"repeated indices only", 4, {1, 1, 2, 3, 3, 3}, 0},
        {"no triangles", 6, {}, SUBMESH_FLAG_SKINNED},
        {"unreferenced vertices", 40, {5, 6, 7, 7, 6, 8}, 0},
    };
    for (const Case& c : cases) {
        TestMesh m = test_random_mesh(c.vertices, c.indices, c.flags, c.vertices);
        expect_round_trip(m, c.name);
    }
    // A flat mesh: the zero extent on y is raised, every y decodes as the minimum.
    TestMesh flat = test_random_mesh(30, test_mixed_indices(40, 30, 6), 0, 9);
    for (v3& p : flat.positions) p.y = 1.5f;
    flat.aabb_min.y = flat.aabb_max.y = 1.5f;
    expect_round_trip(flat, "flat");
}

TEST(MeshStream, DecodePacksTheAttributes) {
    LaneTestSolo lane;
    struct Case {
        u32 flags, stride, joint_bits;
    } cases[] = {
        {0, 4, 0},
        {SUBMESH_FLAG_UV1, 5, 0},
        {SUBMESH_FLAG_COLORS, 5, 0},
        {SUBMESH_FLAG_SKINNED, 6, 8},
        {SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_JOINTS_16, 7, 16},
        {SUBMESH_FLAG_JOINTS_16, 4, 0},
        {SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_JOINTS_16 | SUBMESH_FLAG_UV1 | SUBMESH_FLAG_COLORS, 9, 16},
    };
    for (const Case& c : cases) {
        TestMesh m = test_random_mesh(60, test_mixed_indices(80, 60, c.flags), c.flags, 11);
        m.uv_extent = v2{0, 3};  // raised to 1e-6 in the packed record
        TestEncoded e = test_encode_mesh(m);
        MeshStreamScratch s;
        PackedSubmesh p;
        std::vector<u32> dest(60 * c.stride + 1, 0xABABABAB);
        mesh_stream_decode(&p, e.blob.get(), dest.data(), s.get());
        ASSERT_EQ(p.status, (u32)MESH_STREAM_OK) << c.flags;
        EXPECT_EQ(p.vertex_stride, c.stride) << c.flags;
        EXPECT_EQ(p.joint_index_bits, c.joint_bits);
        EXPECT_EQ(p.vertices, dest.data());
        EXPECT_EQ(dest.back(), 0xABABABABu);
        EXPECT_EQ(p.uv_extent.x, 1e-6f);
        EXPECT_EQ(p.uv_extent.y, 3.0f);
        EXPECT_EQ(std::vector<u16>(p.indices, p.indices + p.index_count), e.stored);
        // The words are the packer's over the decoded attributes.
        MeshStreamAttributes attrs;
        mesh_stream_decode_attributes(&attrs, e.blob.get(), s.get());
        MeshPackVerticesDesc d = {};
        d.vertex_count = 60;
        d.positions = attrs.positions;
        d.normals = attrs.normals;
        d.tangents = attrs.tangents;
        d.uvs = attrs.uv0;
        d.uvs1 = attrs.uv1;
        d.colors = attrs.colors;
        d.joint_indices = attrs.joint_indices;
        d.joint_weights = attrs.joint_weights;
        d.joint_index_bits = c.joint_bits;
        d.pos_min = m.aabb_min;
        d.pos_extent = v3{5, 5, 5};
        d.uv_min = m.uv_min;
        d.uv_extent = p.uv_extent;
        std::vector<u32> want(60 * c.stride);
        mesh_pack_vertices(want.data(), &d);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), dest.begin())) << c.flags;
    }
}

// The six bytes 0C 01 01 40 01 00 are a whole entropy stream of zeros: every section made of it
// decodes to quantised 0, so positions sit on the minimum and normals at -1.
TEST(MeshStream, SingleSymbolSectionsDecodeToZeros) {
    LaneTestSolo lane;
    const std::vector<u8> zeros = {0x0C, 0x01, 0x01, 0x40, 0x01, 0x00};
    std::vector<u8> vs = {4, 0, 0, 0};
    for (u32 s = 0; s < 4; ++s) vs.insert(vs.end(), {6, 0, 0, 0});
    for (u32 s = 0; s < 4; ++s) vs.insert(vs.end(), zeros.begin(), zeros.end());
    TestMesh m;
    m.indices = {0, 1, 2, 2, 1, 3};
    TestEncoded e = test_encode_mesh(m);
    SubMeshBlobAsset h = {};
    h.index_count = 6;
    h.vertex_count = 4;
    h.aabb_min = v3{1, 2, 3};
    h.aabb_max = v3{2, 3, 4};
    h.uv_min = v2{0.5f, 0.25f};
    TestSubmeshBlob b = test_submesh_blob(h, e.index_stream, vs);
    MeshStreamScratch s;
    MeshStreamAttributes a;
    mesh_stream_decode_attributes(&a, b.get(), s.get());
    ASSERT_EQ(a.status, (u32)MESH_STREAM_OK);
    for (u32 v = 0; v < 4; ++v) {
        EXPECT_EQ(a.positions[v].x, 1.0f);
        EXPECT_EQ(a.positions[v].z, 3.0f);
        EXPECT_EQ(a.normals[v].y, -1.0f);
        EXPECT_EQ(a.tangents[v].w, -1.0f);
        EXPECT_EQ(a.uv0[v].x, 0.5f);
    }
}

// Broken blobs: the failures the checks catch, each with what comes back.
TEST(MeshStream, BrokenSubmeshesFailCleanly) {
    LaneTestSolo lane;
    TestMesh m = test_random_mesh(20, test_mixed_indices(30, 20, 8), SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_JOINTS_16, 4);
    TestEncoded good = test_encode_mesh(m);
    const SubMeshBlobAsset h = *good.blob.get();
    const std::vector<u8>& is = good.index_stream;
    const std::vector<u8>& vs = good.vertex_stream;
    auto with_u32 = [](std::vector<u8> s, u32 at, u32 value) {
        memcpy(s.data() + at, &value, 4);
        return s;
    };
    const u32 sections = 4 + 2;
    struct Case {
        const char* name;
        TestSubmeshBlob blob;
        u32 status;
        bool empty;  // no vertices and no indices come back
    };
    std::vector<Case> cases;
    {
        SubMeshBlobAsset x = h;
        x.vertex_count = 65537;
        cases.push_back({"65537 vertices", test_submesh_blob(x, is, vs), MESH_STREAM_TOO_MANY_VERTICES, true});
        x = h;
        x.index_count = 3 * 100000;
        cases.push_back({"triangles beyond the code bytes", test_submesh_blob(x, is, vs), MESH_STREAM_SHORT_INDICES, true});
        x = h;
        x.index_count = 3;
        cases.push_back({"one triangle, no index stream", test_submesh_blob(x, {}, vs), MESH_STREAM_SHORT_INDICES, true});
    }
    {
        TestSubmeshBlob b = test_submesh_blob(h, is, vs);
        b.get()->compressed_vertices.typehash = fnv1a32_cstr("u16");
        cases.push_back({"vertex stream typed u16", b, MESH_STREAM_BAD_ARRAY, true});
        TestSubmeshBlob c = test_submesh_blob(h, is, vs);
        c.get()->compressed_indices.type_size = 2;
        cases.push_back({"index stream of 2-byte elements", c, MESH_STREAM_BAD_ARRAY, true});
    }
    {
        SubMeshBlobAsset x = h;
        x.vertex_count = 10;  // indices reach 19
        cases.push_back({"index out of range", test_submesh_blob(x, is, std::vector<u8>()), MESH_STREAM_INDEX_RANGE, false});
    }
    {
        std::vector<u8> cut(is.begin(), is.end() - 17);  // data bytes and table gone: the codes are now the table
        cut.insert(cut.end(), is.end() - 16, is.end());
        std::vector<u8> tiny(is.begin(), is.begin() + 1 + 30 + 16);
        cases.push_back({"index data cut", test_submesh_blob(h, tiny, vs), MESH_STREAM_INDEX_OVERRUN, false});
    }
    cases.push_back({"section count short of the flags", test_submesh_blob(h, is, with_u32(vs, 0, sections - 1)),
                     MESH_STREAM_SECTION_TABLE, false});
    cases.push_back({"section table past the stream", test_submesh_blob(h, is, with_u32(vs, 0, 1000000)),
                     MESH_STREAM_SECTION_TABLE, false});
    cases.push_back({"section size past the stream", test_submesh_blob(h, is, with_u32(vs, 4 + 4, 0x7FFFFFFF)),
                     MESH_STREAM_SECTION_TABLE, false});
    cases.push_back({"vertex stream of 3 bytes", test_submesh_blob(h, is, std::vector<u8>(vs.begin(), vs.begin() + 3)),
                     MESH_STREAM_SECTION_TABLE, false});
    {
        // The byte-plane section's plane sizes overrun it.
        u32 planes_at = 4 + 4 * sections;
        for (u32 s = 0; s < 4; ++s) planes_at += *(const u32*)(vs.data() + 4 + 4 * s);
        cases.push_back({"joint planes past their section", test_submesh_blob(h, is, with_u32(vs, planes_at, 0xFFFFFF00)),
                         MESH_STREAM_SECTION_TABLE, false});
    }
    for (Case& c : cases) {
        MeshStreamScratch s;
        PackedSubmesh p;
        EXPECT_TRUE(mesh_stream_refused(c.status) == c.empty) << c.name;
        mesh_stream_decode(&p, c.blob.get(), nullptr, s.get());
        EXPECT_EQ(p.status, c.status) << c.name << ": " << mesh_stream_status_text(p.status);
        EXPECT_STRNE(mesh_stream_status_text(p.status), "unknown");
        if (c.empty) {
            EXPECT_EQ(p.vertex_count, 0u) << c.name;
            EXPECT_EQ(p.index_count, 0u) << c.name;
            continue;
        }
        for (u32 i = 0; i < p.index_count; ++i) ASSERT_EQ(p.indices[i], 0) << c.name;
        MeshStreamAttributes a;
        mesh_stream_decode_attributes(&a, c.blob.get(), s.get());
        for (u32 v = 0; v < a.vertex_count; ++v) {
            ASSERT_EQ(a.positions[v].x, 0.0f) << c.name;
            ASSERT_EQ(a.joint_indices[4 * v], 0) << c.name;
            ASSERT_EQ(a.joint_weights[v].w, 0.0f) << c.name;
        }
    }
    // A section whose entropy stream does not parse is not a failure: its residuals are zeros.
    std::vector<u8> broken = vs;
    broken[4 + 4 * sections] = 0x0B;  // the position section's table log 11
    TestSubmeshBlob b = test_submesh_blob(h, is, broken);
    MeshStreamScratch s;
    MeshStreamAttributes a;
    mesh_stream_decode_attributes(&a, b.get(), s.get());
    EXPECT_EQ(a.status, (u32)MESH_STREAM_OK);
    for (u32 v = 0; v < a.vertex_count; ++v) ASSERT_EQ(a.positions[v].x, h.aabb_min.x);
}

// A submesh without a vertex stream packs all-zero attributes; its indices still decode.
TEST(MeshStream, NoVertexStream) {
    LaneTestSolo lane;
    TestMesh m;
    m.indices = {0, 1, 2, 2, 1, 3};
    TestEncoded e = test_encode_mesh(m);
    SubMeshBlobAsset h = {};
    h.index_count = 6;
    h.vertex_count = 4;
    h.aabb_min = v3{-1, -1, -1};
    h.aabb_max = v3{1, 1, 1};
    h.uv_extent = v2{1, 1};
    TestSubmeshBlob b = test_submesh_blob(h, e.index_stream, {});
    MeshStreamScratch s;
    PackedSubmesh p;
    mesh_stream_decode(&p, b.get(), nullptr, s.get());
    ASSERT_EQ(p.status, (u32)MESH_STREAM_OK);
    EXPECT_EQ(std::vector<u16>(p.indices, p.indices + 6), e.stored);
    for (u32 v = 0; v < 4; ++v) EXPECT_EQ(p.vertices[v * 4], 32768u | 32768u << 16) << v;  // 0 is mid-range
}

// An arena allocator without room for the decode refuses the submesh instead of running the arena
// past its reservation; with room, the estimate covers what the decode takes.
TEST(MeshStream, ArenaWithoutRoomRefuses) {
    LaneTestSolo lane;
    TestMesh m = test_random_mesh(400, test_mixed_indices(700, 400, 12),
                                  SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_JOINTS_16 | SUBMESH_FLAG_UV1 | SUBMESH_FLAG_COLORS, 3);
    TestEncoded e = test_encode_mesh(m);
    const u64 need = mesh_stream_decode_bytes(e.blob.get());
    Arena* small = arena_create(need / 2, 0);
    Allocator a;
    allocator_from_arena(&a, small);
    PackedSubmesh p;
    mesh_stream_decode(&p, e.blob.get(), nullptr, &a);
    EXPECT_EQ(p.status, (u32)MESH_STREAM_NO_ROOM);
    EXPECT_EQ(p.vertex_count + p.index_count, 0u);
    arena_destroy(small);
    Arena* enough = arena_create(need + KX_KB(64), 0);
    allocator_from_arena(&a, enough);
    mesh_stream_decode(&p, e.blob.get(), nullptr, &a);
    EXPECT_EQ(p.status, (u32)MESH_STREAM_OK);
    EXPECT_LE(arena_used(enough), need);
    arena_destroy(enough);
}
