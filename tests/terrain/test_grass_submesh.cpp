// Grass kinds from cooked submeshes: decoded positions and uvs repacked in the submesh's box,
// decoded indices, and a submesh that does not decode.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"
#include "rendering/mesh_test_support.h"
#include "test_support.h"

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"

namespace {

// Runs one empty frame before reading the buffer back through the shim. If the buffer record is
// missing, the test fails and the zero-filled vector is returned.
std::vector<u8> buffer_bytes(GpuBuffer b, u64 bytes) {
    gpu_begin_frame();
    gpu_end_frame();
    GpuBufferRecord* rec = handle_array_get(&gpu_device()->buffers, b);
    std::vector<u8> out(bytes);
    EXPECT_NE(rec, nullptr);
    if (rec) {
        EXPECT_TRUE(d3d12_shim_read_bytes(rec->resource, 0, out.data(), bytes));
    }
    return out;
}

// Decodes an IEEE half. With exponent 0 it is subnormal, m / 1024 * 2^-14. Otherwise it is (1 + m
// / 1024) * 2^(e - 15); for example 0x3C00 gives e = 15, m = 0, so 1.0. The sign bit negates the
// result.
f32 half_to_float(u16 h) {
    const u32 e = (h >> 10) & 0x1F, m = h & 0x3FF;
    const f32 v = e == 0 ? m / 1024.0f * std::ldexp(1.0f, -14) : (1.0f + m / 1024.0f) * std::ldexp(1.0f, (int)e - 15);
    return (h & 0x8000) ? -v : v;
}

// Starts the test GPU device first, because kind creation uploads vertex and index buffers.
struct SubmeshKinds : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    GrassSystem* s = nullptr;
    void SetUp() override {
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&alloc, arena);
        s = grass_system_create(&alloc, nullptr);
    }
    void TearDown() override { arena_destroy(arena); }
};

// Six vertices and twelve indices form four triangles. The expected box is -2..3 on each axis, so
// `pos_min` is -2 and the extent is 5.
TEST_F(SubmeshKinds, DecodedVerticesArePackedInTheSubmeshBox) {
    const std::vector<u16> indices = {0, 1, 2, 2, 1, 3, 3, 1, 4, 4, 5, 3};
    TestMesh mesh = test_random_mesh(6, indices, 0, 11);
    TestEncoded enc = test_encode_mesh(mesh);
    GrassFieldDesc fd = {};
    fd.mesh_kind_capacity = 2;
    const u32 f = grass_field_create(s, &fd);
    GrassSubmeshKindDesc d = {};
    d.submesh = enc.blob.get();
    d.props.albedo_texture_path = "tuft.png";
    const u32 k = grass_add_submesh_kind(s, f, nullptr, &d);
    ASSERT_EQ(k, 0u);
    const GrassMeshKind& kind = grass_field_get(s, f)->mesh_kinds[k];
    EXPECT_EQ(kind.index_count, 12u);
    EXPECT_EQ(kind.instances_per_tile_max, 256u);  // no instances check here: the default applies
    EXPECT_EQ(kind.pos_min.x, -2.0f);
    EXPECT_EQ(kind.pos_extent.y, 5.0f);
    const std::vector<u8> vb = buffer_bytes(kind.vertex_buffer, 6 * 8);
    for (u32 i = 0; i < 6; ++i) {
        u32 w[2];
        memcpy(w, vb.data() + i * 8, 8);
        // Word 0 holds three 10-bit fields, x in bits 0-9, y in 10-19 and z in 20-29. Each is the
        // position normalized to the box, so -2 maps to 0 and 3 to 1023. The tolerance is one step
        // of 1/1023.
        const f32 got[3] = {(w[0] & 1023) / 1023.0f, ((w[0] >> 10) & 1023) / 1023.0f, ((w[0] >> 20) & 1023) / 1023.0f};
        const f32 want[3] = {(mesh.positions[i].x + 2) / 5, (mesh.positions[i].y + 2) / 5, (mesh.positions[i].z + 2) / 5};
        for (u32 a = 0; a < 3; ++a) EXPECT_NEAR(got[a], want[a], 1.0f / 1023.0f) << i << " " << a;
        // Word 1 holds uv.x as a half in its low 16 bits and uv.y in its high 16 bits. The 4e-3
        // tolerance allows for half precision.
        EXPECT_NEAR(half_to_float((u16)(w[1] & 0xFFFF)), mesh.uv0[i].x, 4e-3f) << i;
        EXPECT_NEAR(half_to_float((u16)(w[1] >> 16)), mesh.uv0[i].y, 4e-3f) << i;
    }
    // Twelve 16-bit indices make 24 bytes, which must match the encoder's stored indices byte for
    // byte.
    const std::vector<u8> ib = buffer_bytes(kind.index_buffer, 24);
    EXPECT_EQ(memcmp(ib.data(), enc.stored.data(), 24), 0);
}

// A header claiming 70000 vertices fails to decode. That case returns `GRASS_KIND_NONE`, leaves
// the kind count at 0 and logs a message. The null submesh and the missing albedo path are asserts
// that end the process.
TEST_F(SubmeshKinds, ASubmeshThatDoesNotDecodeAddsNoKind) {
    SubMeshBlobAsset h = {};
    h.vertex_count = 70000;
    h.index_count = 3;
    TestSubmeshBlob blob = test_submesh_blob(h, {1, 2, 3}, {4});
    GrassFieldDesc fd = {};
    const u32 f = grass_field_create(s, &fd);
    GrassSubmeshKindDesc d = {};
    d.submesh = blob.get();
    d.props.albedo_texture_path = "tuft.png";
    LogCapture log;
    EXPECT_EQ(grass_add_submesh_kind(s, f, nullptr, &d), (u32)GRASS_KIND_NONE);
    EXPECT_EQ(grass_field_get(s, f)->mesh_kind_count, 0u);
    bool logged = false;
    for (u32 i = 0; i < log.count; ++i) logged = logged || strstr(log.messages[i], "grass_add_submesh_kind: the submesh does not decode") != nullptr;
    EXPECT_TRUE(logged);
    d.submesh = nullptr;
    EXPECT_DEATH(grass_add_submesh_kind(s, f, nullptr, &d), rx("assert triggered: submesh required"));
    // The submesh is restored so that only the missing albedo path can trigger the assert.
    d.submesh = blob.get();
    d.props.albedo_texture_path = nullptr;
    EXPECT_DEATH(grass_add_submesh_kind(s, f, nullptr, &d), rx("assert triggered: grass kind needs an albedo_texture_path or a material"));
}

}  // namespace
