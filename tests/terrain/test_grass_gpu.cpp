// Grass GPU scatter on the stand-in: the scatter pipeline, the recorded per-kind work (tile
// flush, draw-args reset, barriers, uniform bytes, bindings, dispatch) and the prepared flag.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_scatter_ref.h"
#include "engine/rendering/terrain/grass_system.h"
#include "gpu/gpu_test_support.h"
#include "grass_test_quad.h"
#include "lib/allocator_arena_native.h"
#include "test_support.h"

namespace {

std::vector<std::string> trace(const char* prefix) {
    std::vector<std::string> lines;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
        if (std::string(d3d12_shim_trace(i)).rfind(prefix, 0) == 0) lines.push_back(d3d12_shim_trace(i));
    return lines;
}
// Applies the same starts-with filter to the recorded command lines; the CBV and UAV checks below
// read the last space-separated token of these lines as an address.
std::vector<std::string> recorded(const char* prefix) {
    std::vector<std::string> lines;
    for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i)
        if (std::string(d3d12_shim_recorded(i)).rfind(prefix, 0) == 0) lines.push_back(d3d12_shim_recorded(i));
    return lines;
}

struct GrassGpu : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};
    GrassSystem* s = nullptr;
    GpuDevice* d = nullptr;
    void SetUp() override {
        d = gpu_test_start(0, 0);
        ASSERT_NE(d, nullptr);
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&alloc, arena);
        s = grass_system_create(&alloc, nullptr);
    }
    void TearDown() override { arena_destroy(arena); }

    // Adds one blade kind to field and returns its index: 4 vertices, 6 indices, 64 instances per
    // tile, scale 0.5 to 2, seen up to 30 units. Wind and margin both feed the scatter's cull
    // margin, e.g. wind 2 and margin 0.5 give 2 × 0.15 + 0.5 = 0.8.
    u32 kind(u32 field, f32 wind = 0.0f, f32 margin = 0.0f) {
        GrassMeshKindDesc k = {};
        k.positions = kGrassBladePositions;
        k.uvs = kGrassBladeUvs;
        k.vertex_count = 4;
        k.indices = kGrassBladeIndices;
        k.index_count = 6;
        k.pos_min = v3{-0.5f, 0, 0};
        k.pos_extent = v3{1, 1, 0};
        k.props.material = (const MaterialBlobAsset*)&kGrassBladePositions;  // kept by address only
        k.props.instances_per_tile_max = 64;
        k.props.max_view_distance = 30.0f;
        k.props.scale_min = 0.5f;
        k.props.scale_max = 2.0f;
        k.props.wind_response = wind;
        k.props.cull_margin = margin;
        return grass_add_mesh_kind(s, field, nullptr, &k);
    }
    // Clears both logs so each check sees only this frame's work, then runs the grass GPU step
    // inside one frame. The step consumes the prepared flag, so a second call after one
    // grass_system_prepare records no scatter.
    void frame_prepare() {
        d3d12_shim_clear_trace();
        d3d12_shim_clear_recorded();
        gpu_begin_frame();
        grass_gpu_prepare(nullptr, nullptr, s);
        gpu_end_frame();
    }
    // The bytes a recorded compute constant-buffer view points at.
    std::vector<u8> cbv_bytes(const std::string& line, u32 size) {
        // The address is the line's last token, parsed as a decimal number.
        const u64 address = strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
        // Searches every frame slot's uniform chain for a block holding the whole range [address,
        // address + size) and copies those bytes from the block's CPU mapping at the same offset.
        // Example: a block at GPU address 1000 of 256 bytes holds 192 bytes at 1064, since 1064 +
        // 192 = 1256, and they are read from cpu + 64.
        for (u32 slot = 0; slot < GPU_FRAME_SLOTS; ++slot) {
            const GpuUniformChain& c = d->uniform_chains[slot];
            for (u32 b = 0; b < c.count; ++b) {
                const GpuUniformChainBlock& k = c.blocks[b];
                if (address >= k.gpu_address && address + size <= k.gpu_address + k.size)
                    return std::vector<u8>(k.cpu + (address - k.gpu_address), k.cpu + (address - k.gpu_address) + size);
            }
        }
        // With no match, the empty result also makes the caller's size assertion fail.
        ADD_FAILURE() << "no uniform block holds " << line;
        return {};
    }
};

// All six planes get d = 1000. Five keep zero normals and so pass every point; plane 2 keeps only
// y >= -1000, so nothing near the origin is culled. camera_update is not called, so only pos and
// the planes are set.
Camera camera_at(v3 pos) {
    Camera c = {};
    c.pos = pos;
    for (u32 i = 0; i < 6; ++i) c.frustum.planes[i][3] = 1000.0f;
    c.frustum.planes[2][1] = 1.0f;  // y >= -1000
    return c;
}

TEST_F(GrassGpu, ScatterPipelineIsMadeOnceWithTheFirstKind) {
    EXPECT_EQ(s->gpu_initialized, 0u);
    GrassFieldDesc fd = {};
    const u32 f = grass_field_create(s, &fd);
    kind(f);
    ASSERT_EQ(s->gpu_initialized, 1u);
    EXPECT_NE(s->scatter_pipeline, 0u);
    // This only rules out a failed build; the pipeline may still be compiling.
    EXPECT_NE(gpu_compute_pipeline_state(s->scatter_pipeline), (u32)GPU_PIPELINE_FAILED);
    EXPECT_NE(s->default_density.gen, 0u);
    const GpuComputePipeline first = s->scatter_pipeline;
    kind(f);
    EXPECT_EQ(s->scatter_pipeline, first);
    GpuComputePipelineDesc c;
    grass_scatter_pipeline_desc(&c);
    EXPECT_STREQ(c.name, "grass_mesh_scatter");
    // The 192-byte block is the GrassScatterParams layout that the prepared-frame test reads back.
    EXPECT_EQ(c.uniform_blocks.items[0].size, 192u);
    EXPECT_EQ(c.uniform_blocks.items[0].binding, 0u);
    EXPECT_EQ(c.srv_buffers.count, 1u);
    EXPECT_EQ(c.uav_buffers.count, 2u);
    EXPECT_EQ(c.texture_bindings.count, 2u);
    EXPECT_EQ(c.thread_group_x, 64u);
}

TEST_F(GrassGpu, PreparedFrameRecordsEachKindsScatter) {
    GrassFieldDesc fd = {};
    fd.heightmap = s->default_height;
    fd.height_scale = 50.0f;
    // These bounds become the height origin (-500, -400) and a size of 1000 × 1000, and
    // bounds_min.y = -5 becomes the height base.
    fd.bounds_min = v3{-500, -5, -400};
    fd.bounds_max = v3{500, 45, 600};
    const u32 f = grass_field_create(s, &fd);
    const u32 k0 = kind(f, 2.0f, 0.5f);
    Camera cam = camera_at(v3{3, 0, -2});
    grass_system_prepare(s, nullptr, &cam);
    GrassMeshKind& k = grass_field_get(s, f)->mesh_kinds[k0];
    ASSERT_GT(k.tile_count, 0u);
    ASSERT_EQ(s->prepared, 1u);
    // Copies the tile records before the frame runs, so the reference scatter below reads the same
    // tiles the dispatch did.
    std::vector<u8> tiles(k.tile_count * GRASS_TILE_RECORD_SIZE);
    memcpy(tiles.data(), gpu_stream_buffer_mapped_ptr(&k.tile_stream), tiles.size());

    frame_prepare();
    // The GPU step clears the prepared flag, so a later unprepared frame records no scatter.
    EXPECT_EQ(s->prepared, 0u);
    EXPECT_EQ(trace("Dispatch"), std::vector<std::string>{"Dispatch " + std::to_string(k.tile_count) + " 1 1"});
    const std::vector<std::string> cbv = recorded("SetComputeRootConstantBufferView");
    ASSERT_EQ(cbv.size(), 1u);
    const std::vector<u8> bytes = cbv_bytes(cbv[0], 192);
    ASSERT_EQ(bytes.size(), 192u);
    GrassScatterParams p;
    memcpy(&p, bytes.data(), 192);
    EXPECT_EQ(p.tile_count, k.tile_count);
    EXPECT_EQ(p.scale_min, 0.5f);
    EXPECT_EQ(p.scale_max, 2.0f);
    EXPECT_EQ(p.density_channel, 0u);
    EXPECT_EQ(p.density_world_size.x, 0.0f);
    EXPECT_EQ(p.out_capacity, k.instance_capacity);
    EXPECT_EQ(p.cull, 1u);
    EXPECT_EQ(p.height_world_origin.x, -500.0f);
    EXPECT_EQ(p.height_world_origin.y, -400.0f);
    EXPECT_EQ(p.height_world_size.x, 1000.0f);
    EXPECT_EQ(p.height_world_size.y, 1000.0f);
    EXPECT_EQ(p.height_scale, 50.0f);
    EXPECT_EQ(p.height_base, -5.0f);
    EXPECT_EQ(p.bound_radius, k.bound_radius);
    // 2 × 0.15 + 0.5 = 0.8.
    EXPECT_FLOAT_EQ(p.cull_margin, 2.0f * 0.15f + 0.5f);
    EXPECT_EQ(p.pad0, 0u);
    EXPECT_EQ(p.pad1, 0u);
    EXPECT_EQ(memcmp(p.planes, cam.frustum.planes, sizeof p.planes), 0);
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    // Read-write buffers in declaration order: the instances, then the draw arguments, which are
    // left ready for the indirect draw.
    const std::vector<std::string> uav = recorded("SetComputeRootUnorderedAccessView");
    ASSERT_EQ(uav.size(), 2u);
    GpuBufferRecord* inst = handle_array_get(&d->buffers, k.instance_buffer);
    GpuBufferRecord* argr = handle_array_get(&d->buffers, k.draw_args_buffer);
    ASSERT_TRUE(inst && argr);
    EXPECT_EQ(uav[0].substr(uav[0].rfind(' ') + 1), std::to_string(inst->resource->GetGPUVirtualAddress()));
    EXPECT_EQ(uav[1].substr(uav[1].rfind(' ') + 1), std::to_string(argr->resource->GetGPUVirtualAddress()));
    EXPECT_EQ(argr->last_usage, (u32)GPU_USAGE_INDIRECT_ARGS);
    EXPECT_EQ(argr->state, (u32)D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT);
    // The stand-in ran the scatter program on the dispatch: the draw arguments and the instances
    // are what the reference gives for the same parameters, tiles and textures (white density, zero
    // heights).
    std::vector<u8> want_instances((size_t)k.instance_capacity * GRASS_INSTANCE_SIZE, 0);
    // The five words are the indexed indirect draw arguments: index count per instance, instance
    // count, start index, base vertex and start instance. The reference starts from the CPU reset
    // 6, 0, 0, 0, 0 and writes its instance count into want[1].
    u32 want[5] = {6, 0, 0, 0, 0};
    const u8 white[4] = {255, 255, 255, 255}, zero[4] = {0, 0, 0, 0};
    const GrassScatterTexture density = {white, 1, 1, 4, 1}, height = {zero, 1, 1, 4, 1};
    grass_scatter_ref(&p, tiles.data(), want_instances.data(), want, &density, &height, k.tile_count);
    ASSERT_GT(want[1], 0u);
    // Prefilled with 9 so that a read which copies nothing cannot pass as a match.
    u32 words[5] = {9, 9, 9, 9, 9};
    ASSERT_TRUE(d3d12_shim_read_bytes(argr->resource, 0, words, 20));
    EXPECT_EQ(memcmp(words, want, 20), 0) << words[1] << " instances, the reference " << want[1];
    std::vector<u8> got((size_t)want[1] * GRASS_INSTANCE_SIZE);
    ASSERT_TRUE(d3d12_shim_read_bytes(inst->resource, 0, got.data(), got.size()));
    EXPECT_EQ(memcmp(got.data(), want_instances.data(), got.size()), 0);
    for (u32 i = 0; i < want[1]; ++i) {
        f32 y;
        // The float at byte 12 of each instance must be -5, which is the height base plus a zero
        // height times the scale of 50.
        memcpy(&y, got.data() + (size_t)i * GRASS_INSTANCE_SIZE + 12, 4);
        ASSERT_EQ(y, -5.0f) << i;  // the height base over a zero heightmap
    }

    // A frame the ECS did not prepare records no scatter.
    frame_prepare();
    EXPECT_TRUE(trace("Dispatch").empty());

    // Without the program registered the dispatch stays recorded only: the draw arguments keep
    // the CPU's reset.
    d3d12_shim_register_program("grass_mesh_scatter", nullptr, nullptr);
    // Preparing again sets the prepared flag, so this frame records one dispatch, which now does
    // not run.
    grass_system_prepare(s, nullptr, &cam);
    frame_prepare();
    EXPECT_EQ(trace("Dispatch").size(), 1u);
    ASSERT_TRUE(d3d12_shim_read_bytes(argr->resource, 0, words, 20));
    const u32 reset[5] = {6, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(words, reset, 20), 0);
}

// A kind with no tiles gets no dispatch, yet the GPU step still leaves the prepared flag cleared.
TEST_F(GrassGpu, KindsWithoutTilesRecordNothing) {
    GrassFieldDesc fd = {};
    const u32 f = grass_field_create(s, &fd);
    kind(f);
    Camera far_away = camera_at(v3{0, 0, 0});
    far_away.frustum.planes[0][0] = 1.0f;  // x >= 5000: no tile
    far_away.frustum.planes[0][3] = -5000.0f;
    grass_system_prepare(s, nullptr, &far_away);
    EXPECT_EQ(grass_field_get(s, f)->mesh_kinds[0].tile_count, 0u);
    frame_prepare();
    EXPECT_TRUE(trace("Dispatch").empty());
    EXPECT_EQ(s->prepared, 0u);
}

}  // namespace
