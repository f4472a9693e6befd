// Helpers of the terrain renderer's tests: a system on a fresh stand-in GPU device over a test
// arena, raw-height chunks taken through leaves and finalisation, and a camera whose frustum lets
// everything through.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "engine/rendering/terrain/terrain.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"

struct TerrainFixture : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    std::vector<std::vector<u16>> heights;  // kept alive for the chunks

    void SetUp() override {
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        arena = arena_create(KX_MB(512), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override { arena_destroy(arena); }

    TerrainSystem* system(TerrainSystemDesc d = {}) { return terrain_system_create(&alloc, &d); }

    // A raw-height chunk of res x res samples, cell size 1, at the origin.
    u32 chunk(TerrainSystem* s, u32 res, std::vector<u16> h = {}, f32 x = 0.0f, f32 z = 0.0f, f32 height_scale = 100.0f) {
        if (h.empty()) h.assign((size_t)res * res, 0);
        heights.push_back(std::move(h));
        TerrainChunkDesc d = {};
        d.heights = heights.back().data();
        d.resolution = res;
        d.size_x = (f32)(res - 1);
        d.size_z = (f32)(res - 1);
        d.height_scale = height_scale;
        d.origin_x = x;
        d.origin_z = z;
        return terrain_chunk_create(s, nullptr, &d);
    }
    // Leaves on one lane, then finalisation.
    void finalize(TerrainSystem* s) {
        terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
        terrain_system_finalize_chunks(s, nullptr);
    }
};

// A camera at `pos` whose six planes accept every point.
inline Camera open_camera(v3 pos, f32 far_plane = 0.0f) {
    Camera c = {};
    c.pos = pos;
    c.far_plane = far_plane;
    for (u32 i = 0; i < 6; ++i) c.frustum.planes[i][3] = 1.0f;
    return c;
}

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"

// Runs one frame on the stand-in (so uploads and copies land) and returns a resource's bytes.
inline std::vector<u8> gpu_buffer_bytes(GpuBuffer b, u64 bytes) {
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

inline std::vector<u8> gpu_texture_bytes(GpuTexture t, u64 bytes) {
    gpu_begin_frame();
    gpu_end_frame();
    GpuTextureRecord* rec = handle_array_get(&gpu_device()->textures, gpu_texture_bits(t));
    std::vector<u8> out(bytes);
    EXPECT_NE(rec, nullptr);
    if (rec) {
        EXPECT_TRUE(d3d12_shim_read_subresource(rec->resource, 0, out.data(), bytes));
    }
    return out;
}
