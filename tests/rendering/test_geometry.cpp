// Geometry pool on the GPU stand-in: deferred decodes drained on 1 and 4 lanes, immediate adds,
// frees that cancel queued decodes, retirement three frames after a free, and the fatal misuses.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/rendering/models/geometry.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_tlsf.h"
#include "lib/lane_test_harness.h"
#include "lib/offset_allocator.h"
#include "mesh_test_support.h"

namespace {

// Each test gets the GPU test device and a 16 MB TLSF heap. Every pool made by pool() is allocated
// through alloc from that heap, and no test destroys a pool on its own. TearDown destroys the heap
// and then fails the test if the D3D12 shim logged any error, printing the first one.
struct Geometry : ::testing::Test {
    GpuDevice* d = nullptr;
    TlsfAllocator* heap = nullptr;
    Allocator alloc = {};
    std::vector<TestEncoded> meshes;
    void SetUp() override {
        // ASSERT_NE only leaves SetUp, so a failed start skips the heap and the test body runs
        // with a null device.
        d = gpu_test_start(1, 1);
        ASSERT_NE(d, nullptr);
        heap = tlsf_create(KX_MB(16), KX_KB(64));
        allocator_from_tlsf(&alloc, heap);
    }
    void TearDown() override {
        tlsf_destroy(heap);
        // The shim error count covers the whole test, including the uploads done by the retire
        // passes.
        EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    }
    // Each call makes a new pool with 1 MB of vertex space, 256 KB of index space and room for 64
    // allocations. Tests that need several clean runs call it again instead of resetting a pool.
    GeometryPool* pool() {
        GeometryPoolDesc desc = {};
        desc.vertex_buffer_size = KX_MB(1);
        desc.index_buffer_size = KX_KB(256);
        desc.max_allocs = 64;
        desc.name = "test geometry";
        return geometry_pool_create(&desc, &alloc);
    }
    // Submeshes of every stream layout, encoded once per test.
    void make_meshes(u32 count) {
        // Mesh i uses flags[i % 4], so any count of four or more covers all four layouts: plain,
        // second UV set with colours, skinned, and skinned with 16-bit joints.
        const u32 flags[] = {0, SUBMESH_FLAG_UV1 | SUBMESH_FLAG_COLORS, SUBMESH_FLAG_SKINNED,
                             SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_JOINTS_16};
        for (u32 i = 0; i < count; ++i) {
            // Vertex counts grow by 37 per mesh (50, 87, 124, ...), so the ranges of different
            // meshes have different sizes and offsets.
            u32 n = 50 + 37 * i;
            meshes.push_back(test_encode_mesh(test_random_mesh(n, test_mixed_indices(n + 20, n, i), flags[i % 4], i)));
        }
    }
    // EXPECT_TRUE only records a failed read, so the caller still gets n zeroed bytes and its
    // comparison fails as well.
    static std::vector<u8> device_bytes(GpuDevice* d, GpuBuffer b, u64 offset, u64 n) {
        std::vector<u8> out(n);
        EXPECT_TRUE(d3d12_shim_read_bytes(handle_array_get(&d->buffers, b)->resource, offset, out.data(), n));
        return out;
    }
    // One begin/end frame per retire pass, so each call moves the frame index on by one. The
    // three-frame test depends on this.
    static void retire_frame(GeometryPool* p) {
        gpu_begin_frame();
        geometry_pool_retire(p);
        gpu_end_frame();
    }
};

// Vertex offsets and counts are in 32-bit words, so the offset indexes a u32 pointer into the
// mapped staging memory. device_bytes uses the matching byte offset, offset * 4.
std::vector<u32> words_of(GeometryPool* p, const GeometryPoolEntry& e) {
    const u32* w = (const u32*)gpu_staged_buffer_mapped_ptr(&p->vertices) + e.vertices.offset;
    return std::vector<u32>(w, w + e.vertices.count);
}

// Index offsets and counts are in 16-bit indices, so the device copy lives at offset * 2 bytes.
std::vector<u16> indices_of(GeometryPool* p, const GeometryPoolEntry& e) {
    const u16* w = (const u16*)gpu_staged_buffer_mapped_ptr(&p->indices) + e.indices.offset;
    return std::vector<u16>(w, w + e.indices.count);
}

}  // namespace

// The drain decodes every queued submesh into its ranges, the same bytes on one lane and on four,
// and the same as an immediate add; the retire pass uploads them.
TEST_F(Geometry, DrainOnOneAndFourLanesWritesIdenticalBuffers) {
    // Ten meshes, so each of the four layouts appears two or three times.
    make_meshes(10);
    // Slot 0 holds the one-lane run and slot 1 the four-lane run.
    std::vector<std::vector<u32>> words[2];
    std::vector<std::vector<u16>> indices[2];
    const u32 lane_counts[2] = {1, 4};
    for (u32 run = 0; run < 2; ++run) {
        GeometryPool* p = pool();
        std::vector<GeometryPoolEntry> entries;
        // A last argument of 1 queues the decode. The entry's ranges are reserved at once, and
        // queue_count counts the pending decodes.
        for (TestEncoded& m : meshes) entries.push_back(geometry_pool_add_blob(p, m.blob.get(), 1));
        EXPECT_EQ(p->queue_count, meshes.size());
        lane_test_run(lane_counts[run], 0, [&](u32) { geometry_pool_drain(p); });
        EXPECT_EQ(p->queue_count, 0u);
        // A claim of zero after the drain shows that every lane gave its claim back.
        EXPECT_EQ(p->claim, 0u);
        for (const GeometryPoolEntry& e : entries) {
            // The staging contents are captured before the retire pass, so the device copy is
            // checked against exactly what the drain wrote.
            words[run].push_back(words_of(p, e));
            indices[run].push_back(indices_of(p, e));
        }
        retire_frame(p);
        for (size_t i = 0; i < entries.size(); ++i) {
            const GeometryPoolEntry& e = entries[i];
            // After retire_frame the device buffer must hold, byte for byte, the words staged for
            // each range.
            EXPECT_EQ(device_bytes(d, geometry_pool_vertex_buffer(p), (u64)e.vertices.offset * 4, (u64)e.vertices.count * 4),
                      std::vector<u8>((u8*)words[run][i].data(), (u8*)(words[run][i].data() + words[run][i].size())));
            EXPECT_EQ(device_bytes(d, geometry_pool_index_buffer(p), (u64)e.indices.offset * 2, (u64)e.indices.count * 2),
                      std::vector<u8>((u8*)indices[run][i].data(), (u8*)(indices[run][i].data() + indices[run][i].size())));
        }
    }
    // Ranges are reserved in the same order in both fresh pools, so equal vectors mean the lane
    // count changed no decoded word.
    EXPECT_EQ(words[0], words[1]);
    EXPECT_EQ(indices[0], indices[1]);
    // An immediate add writes the same words and indices at once.
    GeometryPool* p = pool();
    for (size_t i = 0; i < meshes.size(); ++i) {
        GeometryPoolEntry e = geometry_pool_add_blob(p, meshes[i].blob.get(), 0);
        EXPECT_EQ(words_of(p, e), words[0][i]) << i;
        EXPECT_EQ(indices_of(p, e), meshes[i].stored) << i;
        EXPECT_EQ(indices[0][i], meshes[i].stored) << i;
    }
    // A last argument of 0 decodes during the add, so nothing is left queued.
    EXPECT_EQ(p->queue_count, 0u);
}

TEST_F(Geometry, EntryRecordsTheLayout) {
    struct Case {
        u32 flags;
        v2 uv_extent;
        u32 stride, joint_bits, format;
    } cases[] = {
        {0, {1, 1}, 4, 0, 0},
        {SUBMESH_FLAG_UV1, {0, 2}, 5, 0, 1},
        {SUBMESH_FLAG_COLORS, {1e-9f, 1}, 5, 0, 4},
        {SUBMESH_FLAG_SKINNED | SUBMESH_FLAG_JOINTS_16 | SUBMESH_FLAG_UV1, {1, 1}, 8, 16, 3},
        {SUBMESH_FLAG_SKINNED, {1, 1}, 6, 8, 0},
    };
    // One pool for all cases. Each entry is freed at the end of its case, before any drain.
    GeometryPool* p = pool();
    for (const Case& c : cases) {
        TestMesh m = test_random_mesh(10, {0, 1, 2, 3, 4, 5}, c.flags, 1);
        m.uv_extent = c.uv_extent;
        TestEncoded e = test_encode_mesh(m);
        GeometryPoolEntry g = geometry_pool_add_blob(p, e.blob.get(), 1);
        EXPECT_EQ(g.vertex_stride, c.stride);
        EXPECT_EQ(g.joint_index_bits, c.joint_bits);
        EXPECT_EQ(geometry_pool_entry_format_flags(&g), c.format);
        // The vertex range holds stride words for each of the 10 vertices, for example 10 * 8 = 80
        // words for the skinned case with 16-bit joints and UV1.
        EXPECT_EQ(g.vertices.count, 10 * c.stride);
        EXPECT_EQ(g.indices.count, 6u);
        // The recorded UV extent is raised to at least 1e-6, so the 0 in the UV1 case and the 1e-9
        // in the colours case both come back as 1e-6.
        EXPECT_EQ(g.uv_extent.x, KX_MAX(c.uv_extent.x, 1e-6f));
        EXPECT_EQ(g.bounds_max.x, 3.0f);
        // Freeing an undrained entry drops its queued decode and parks its ranges for retirement.
        geometry_pool_free(p, &g);
    }
    GeometryPoolEntry all = {};
    all.has_uv1 = all.has_colors = all.colors_f16 = all.has_aux = all.has_outline_normals = 1;
    all.joint_index_bits = 16;
    // With every feature set, all six format bits are on (63).
    EXPECT_EQ(geometry_pool_entry_format_flags(&all), 63u);
    all.has_colors = 0;  // halves only count with colours
    // 63 & ~12 = 51. Dropping colours clears both the colours bit and the half-float colours bit.
    EXPECT_EQ(geometry_pool_entry_format_flags(&all), 63u & ~(4u | 8u));
}

// A submesh added and freed before the drain is never decoded, even when its blob is gone; its
// ranges are released by the first retire pass three frames after the free.
TEST_F(Geometry, FreeCancelsTheDecodeAndRetiresThreeFramesLater) {
    // Three meshes, so that a queued decode sits on each side of the one that is freed.
    make_meshes(3);
    GeometryPool* p = pool();
    GeometryPoolEntry keep = geometry_pool_add_blob(p, meshes[0].blob.get(), 1);
    // The doomed blob is a heap copy, so it can be deleted before the drain. Any read of it in the
    // drain would then touch freed memory.
    TestSubmeshBlob* doomed_blob = new TestSubmeshBlob(meshes[1].blob);
    GeometryPoolEntry doomed = geometry_pool_add_blob(p, doomed_blob->get(), 1);
    GeometryPoolEntry last = geometry_pool_add_blob(p, meshes[2].blob.get(), 1);
    // The doomed range is filled with a marker pattern. If the marker is still there after the
    // drain, the decode never ran.
    u32* w = (u32*)gpu_staged_buffer_mapped_ptr(&p->vertices) + doomed.vertices.offset;
    for (u32 i = 0; i < doomed.vertices.count; ++i) w[i] = 0xCDCDCDCD;
    const u64 free_before = oa_storage_report(p->vertices.offsets) & 0xFFFFFFFF;

    // geometry_pool_free returns the frame index of the free, from which the retirement countdown
    // starts.
    const u64 f = geometry_pool_free(p, &doomed);
    EXPECT_EQ(f, gpu_get_frame_index());
    EXPECT_TRUE(doomed.retired);
    delete doomed_blob;  // the drain must not touch it
    // Three decodes were queued and two remain: the free took its own out of the queue.
    EXPECT_EQ(p->queue_count, 2u);
    lane_test_run(2, 0, [&](u32) { geometry_pool_drain(p); });
    for (u32 i = 0; i < doomed.vertices.count; ++i) ASSERT_EQ(w[i], 0xCDCDCDCDu);
    EXPECT_EQ(indices_of(p, keep), meshes[0].stored);
    EXPECT_EQ(indices_of(p, last), meshes[2].stored);

    // The retire passes of frames f, f + 1 and f + 2 keep the range; that of frame f + 3 releases it.
    for (u32 step = 0; step < 4; ++step) {
        EXPECT_EQ(gpu_get_frame_index(), f + step);
        retire_frame(p);
        // The entry stays on the retired list through frames f to f + 2 and is gone after the pass
        // of frame f + 3.
        EXPECT_EQ(p->retired_count, step < 3 ? 1u : 0u) << "frame " << f + step;
    }
    EXPECT_EQ(oa_storage_report(p->vertices.offsets) & 0xFFFFFFFF, free_before + doomed.vertices.count);
}

// Four lanes with an empty queue must pass every barrier of the drain, with no deadlock or stray
// claim.
TEST_F(Geometry, TheDrainMeetsItsBarriersWithNothingQueued) {
    GeometryPool* p = pool();
    lane_test_run(4, 0, [&](u32) { geometry_pool_drain(p); });
    EXPECT_EQ(p->claim, 0u);
    EXPECT_EQ(p->queue_count, 0u);
}

// Bad submeshes: refused at the add (no ranges) or decoded as zeros in the drain, each logged once.
TEST_F(Geometry, FailedSubmeshesAreLoggedAndDrawnEmpty) {
    make_meshes(1);
    GeometryPool* p = pool();
    TestSubmeshBlob too_many = meshes[0].blob;
    // 70000 vertices is past the 65536 limit, so the add refuses the submesh before reserving any
    // ranges.
    too_many.get()->vertex_count = 70000;
    TestSubmeshBlob out_of_range = meshes[0].blob;
    out_of_range.get()->vertex_count = 5;  // its indices reach further
    // LaneLogLines gathers log lines from every lane, so the drain's four lanes log into one list.
    LaneLogLines log;
    GeometryPoolEntry refused = geometry_pool_add_blob(p, too_many.get(), 1);
    EXPECT_EQ(refused.vertices.count + refused.indices.count, 0u);
    EXPECT_EQ(p->queue_count, 0u);
    // This blob passes the add's checks, so it gets ranges and is queued. Its fault only shows
    // while decoding.
    GeometryPoolEntry zeroed = geometry_pool_add_blob(p, out_of_range.get(), 1);
    u32* w = (u32*)gpu_staged_buffer_mapped_ptr(&p->vertices) + zeroed.vertices.offset;
    for (u32 i = 0; i < zeroed.vertices.count; ++i) w[i] = 0xCDCDCDCD;
    lane_test_run(4, 0, [&](u32) { geometry_pool_drain(p); });
    EXPECT_EQ(indices_of(p, zeroed), std::vector<u16>(zeroed.index_count, 0));
    // Every word must have been overwritten, here with zeros, so a failed decode still draws as
    // empty geometry and not stale data.
    for (u32 i = 0; i < zeroed.vertices.count; ++i) ASSERT_NE(w[i], 0xCDCDCDCDu);
    // Exactly two lines: one from the add and one from the drain, not one per lane.
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_TRUE(log.has_text("geometry_pool_add_blob: submesh '' does not decode: more than 65536 vertices; it is drawn empty"));
    EXPECT_TRUE(log.has_text("geometry_pool_drain: submesh '' does not decode: an index is out of range; it is drawn empty"));
    geometry_pool_free(p, &refused);
    // A refused entry has no ranges, so freeing it puts nothing on the retired list.
    EXPECT_EQ(p->retired_count, 0u);
    GeometryPoolEntry immediate = geometry_pool_add_blob(p, out_of_range.get(), 0);
    EXPECT_EQ(indices_of(p, immediate), std::vector<u16>(immediate.index_count, 0));
    // The immediate add of the same bad blob decodes at once and logs its own third line.
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST_F(Geometry, MisuseIsFatal) {
    make_meshes(1);
    GeometryPool* p = pool();
    GeometryPoolEntry e = geometry_pool_add_blob(p, meshes[0].blob.get(), 1);
    p->claim = 1;  // as while a lane of the drain holds a claim
    // Death tests run in a child process, so the claim value set here is still 1 for the next
    // check.
    EXPECT_DEATH(geometry_pool_add_blob(p, meshes[0].blob.get(), 1),
                 rx("assert triggered: geometry_pool_add_blob: called while a drain claims the queue"));
    EXPECT_DEATH(geometry_pool_free(p, &e), rx("assert triggered: geometry_pool_free: called while a drain claims the queue"));
    p->claim = 0;
    geometry_pool_free(p, &e);
    // A second free of the same entry is caught, which relies on the retired flag the first free
    // set.
    EXPECT_DEATH(geometry_pool_free(p, &e), rx("assert triggered: geometry_pool_free: entry freed twice"));
}
