// Buffers, reserved growth (tiles, staging regions, the copy fallback), the tile pool, texture heaps,
// the upload ring and buffer readback, on the stand-in. Bytes are checked in the stand-in's memory.
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "gpu_test_support.h"
#include "lib/offset_allocator.h"

namespace {

struct GpuBufferTest : ::testing::Test {
    GpuDevice* d = nullptr;
    void SetUp() override { start(1, 1); }
    void TearDown() override { EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0); }
    // tiled: the adapter offers tiled resources; heaps: it can open heaps over host memory.
    void start(u32 tiled, u32 heaps, u64 ring = 0) {
        // A test may call start again with other adapter capabilities (the copy fallback test
        // passes 0, 0), replacing the device SetUp made; d is then refreshed from the new start.
        d = gpu_test_start(tiled, heaps, ring);
        ASSERT_NE(d, nullptr);
    }
    void frame() {
        gpu_begin_frame();
        gpu_end_frame();
    }
    // Builds a buffer description with every field the tests vary; a reserve of 0 means the buffer
    // cannot grow, and the type defaults to a storage buffer.
    static GpuBuffer make(u32 usage, u32 size, const void* data = nullptr, u32 reserve = 0, u32 readback = 0,
                          u32 type = GPU_BUFFER_STORAGE) {
        GpuBufferDesc desc = {};
        desc.type = (i32)type;
        desc.usage = (i32)usage;
        desc.size = size;
        desc.data = data;
        desc.reserve_size = reserve;
        desc.allow_readback = (i32)readback;
        desc.label = "test buffer";
        return gpu_make_buffer(&desc);
    }
    // Looks up the device-side record behind a handle, so tests can inspect reserve state,
    // cursors, resource states and views directly.
    GpuBufferRecord* rec(GpuBuffer b) { return handle_array_get(&d->buffers, b); }
    std::vector<u8> gpu_bytes(GpuBuffer b, u32 offset, u32 n) {
        std::vector<u8> out(n);
        EXPECT_TRUE(d3d12_shim_read_bytes(rec(b)->resource, offset, out.data(), n));
        return out;
    }
    static std::vector<u8> pattern(u32 n, u8 seed) {
        std::vector<u8> v(n);
        // Each byte is seed plus seven times its index, truncated to a byte, so neighbouring bytes
        // differ and different seeds give different contents.
        for (u32 i = 0; i < n; ++i) v[i] = (u8)(seed + i * 7);
        return v;
    }
    static u32 traced(const char* prefix) {
        u32 n = 0;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i)
            if (std::string(d3d12_shim_trace(i)).rfind(prefix, 0) == 0) ++n;
        return n;
    }
};

// ---------------------------------------------------------------------------------------------
// Buffers

TEST_F(GpuBufferTest, AReserveRaisesTheSizeToWholeTiles) {
    // 1000 bytes round up to one 64 KiB tile (65536) for the visible size, while the 100000-byte
    // reserve rounds up to two tiles (131072) of address space.
    const GpuBuffer b = make(GPU_BUFFER_USAGE_STATIC, 1000, nullptr, 100000);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(gpu_buffer_size(b), 65536u);
    ASSERT_NE(rec(b)->reserve, nullptr);
    EXPECT_EQ(rec(b)->reserve->bytes, 131072u);
    EXPECT_EQ(rec(b)->reserve->tile_count, 1u);
    EXPECT_EQ(rec(b)->reserve->copy_fallback, 0u);
    EXPECT_EQ(rec(b)->resource->GetDesc().Width, 131072u);  // the reserved resource spans the reserve
}

// CPU_WRITE buffers live in per-frame dynamic memory and cannot take a reserve; the make call logs
// and still returns a usable buffer without one. No label falls back to 'unlabeled' in the
// message.
TEST_F(GpuBufferTest, ACpuWriteBufferRefusesAReserveButIsMade) {
    LogCapture log;
    GpuBufferDesc desc = {};
    desc.usage = GPU_BUFFER_USAGE_CPU_WRITE;
    desc.size = 64;
    desc.reserve_size = 4096;
    const GpuBuffer b = gpu_make_buffer(&desc);
    EXPECT_NE(rec(b), nullptr);
    EXPECT_EQ(rec(b)->reserve, nullptr);
    EXPECT_TRUE(log.has("gpu", "gpu_make_buffer: reserve_size unsupported for CPU_WRITE ('unlabeled')"));
    EXPECT_EQ(rec(b)->cpu_write_address, 0u);  // no memory until the first write
}

// The 6-byte update moves the append cursor to 8, so 8 + 1 fits in 12 bytes while 8 + 5 = 13 would
// overflow; an invalid handle reports no overflow.
TEST_F(GpuBufferTest, UpdatesSetTheCursorThatOverflowChecksRead) {
    const GpuBuffer b = make(GPU_BUFFER_USAGE_PERSISTENT, 12);
    const u8 six[6] = {1, 2, 3, 4, 5, 6};
    gpu_update_buffer(b, six, 6);
    EXPECT_EQ(rec(b)->append_cursor, 8u);
    EXPECT_FALSE(gpu_buffer_would_overflow(b, 1));
    EXPECT_TRUE(gpu_buffer_would_overflow(b, 5));
    EXPECT_FALSE(gpu_buffer_would_overflow(0, 5));
    EXPECT_EQ(memcmp(gpu_buffer_mapped_ptr(b), six, 6), 0);

    // An oversized update is refused without touching the mapped bytes, which still hold the first
    // six values.
    LogCapture log;
    const u8 big[13] = {};
    gpu_update_buffer(b, big, 13);
    EXPECT_TRUE(log.has("gpu", "gpu_update_buffer: size 13 exceeds buffer size 12"));
    EXPECT_EQ(memcmp(gpu_buffer_mapped_ptr(b), six, 6), 0);
    gpu_update_buffer(0, six, 6);
    EXPECT_TRUE(log.has("gpu", "gpu_update_buffer: invalid buffer handle"));
}

// Each append to a CPU_WRITE buffer takes a new copy from the device's dynamic memory, so the
// buffer's address moves while earlier copies keep their bytes.
TEST_F(GpuBufferTest, AppendsToACpuWriteBufferLandInFreshCopies) {
    gpu_begin_frame();
    const GpuBuffer b = make(GPU_BUFFER_USAGE_CPU_WRITE, 16);
    const std::vector<u8> first = pattern(16, 1), second = pattern(16, 100);
    EXPECT_EQ(gpu_append_buffer(b, first.data(), 16), 0u);
    const u64 first_address = rec(b)->cpu_write_address;
    EXPECT_EQ(gpu_append_buffer(b, second.data(), 16), 0u);
    const u64 second_address = rec(b)->cpu_write_address;
    EXPECT_NE(first_address, second_address);
    EXPECT_EQ(rec(b)->append_cursor, 32u);
    // The first copy stays as it was for the draws recorded before the second append.
    EXPECT_EQ(memcmp(d->dynamic_mapped + (first_address - d->dynamic_gpu_address), first.data(), 16), 0);
    EXPECT_EQ(memcmp(d->dynamic_mapped + (second_address - d->dynamic_gpu_address), second.data(), 16), 0);
    gpu_end_frame();
    // Every cursor restarts at a frame begin.
    gpu_begin_frame();
    EXPECT_EQ(rec(b)->append_cursor, 0u);
    gpu_end_frame();
}

TEST_F(GpuBufferTest, AppendsTakeOnlyTheirOwnBytesOfUploadMemory) {
    // A large CPU-write buffer filled by many small appends in a frame must not stage the whole
    // buffer per append (it would run the frame's upload memory out after a few calls).
    gpu_begin_frame();
    // 4 MiB per append would exhaust upload memory within a few calls; 64 appends of 20 bytes must
    // each stage only 20 bytes.
    const u32 size = 4u << 20;
    const GpuBuffer b = make(GPU_BUFFER_USAGE_CPU_WRITE, size);
    const std::vector<u8> small = pattern(20, 7);
    u64 last = 0;
    for (u32 i = 0; i < 64; ++i) {
        LogCapture log;
        EXPECT_EQ(gpu_append_buffer(b, small.data(), 20), 0u);
        EXPECT_FALSE(log.has("gpu", "gpu_update_buffer: staging of"));
        const u64 at = rec(b)->cpu_write_address;
        if (i > 0) {
            // Consecutive copies sit 32 bytes apart: 20 rounded up to the next multiple of 16.
            EXPECT_EQ(at - last, 32u);  // 20 bytes, copies at 16-byte alignment
        }
        EXPECT_EQ(memcmp(d->dynamic_mapped + (at - d->dynamic_gpu_address), small.data(), 20), 0);
        last = at;
    }
    EXPECT_EQ(rec(b)->append_cursor, 64u * 20u);
    gpu_end_frame();
}

// A 20-byte append into a 16-byte buffer is refused whole: the cursor stays at 0 and the mapped
// bytes stay zero.
TEST_F(GpuBufferTest, AnAppendLargerThanTheBufferIsRefused) {
    const GpuBuffer b = make(GPU_BUFFER_USAGE_PERSISTENT, 16);
    const std::vector<u8> big = pattern(20, 3);
    LogCapture log;
    EXPECT_EQ(gpu_append_buffer(b, big.data(), 20), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_append_buffer: size 20 exceeds buffer size 16"));
    EXPECT_EQ(rec(b)->append_cursor, 0u);
    const std::vector<u8> zero(16, 0);
    EXPECT_EQ(memcmp(gpu_buffer_mapped_ptr(b), zero.data(), 16), 0);
    EXPECT_EQ(gpu_append_buffer(0, big.data(), 4), 0u);
    EXPECT_TRUE(log.has("gpu", "gpu_append_buffer: invalid buffer handle"));
}

// STATIC and GPU_WRITE buffers get their initial data on creation; STATIC ends in the generic read
// state and GPU_WRITE in unordered access, and a vertex buffer's view spans its whole resource.
TEST_F(GpuBufferTest, StaticAndGpuWriteDataArriveAndStaticUpdatesAreRefused) {
    const std::vector<u8> data = pattern(300, 9);
    const GpuBuffer s = make(GPU_BUFFER_USAGE_STATIC, 300, data.data(), 0, 0, GPU_BUFFER_VERTEX);
    const GpuBuffer g = make(GPU_BUFFER_USAGE_GPU_WRITE, 300, data.data());
    EXPECT_EQ(gpu_bytes(s, 0, 300), data);
    EXPECT_EQ(gpu_bytes(g, 0, 300), data);
    EXPECT_EQ(rec(s)->state, (u32)D3D12_RESOURCE_STATE_GENERIC_READ);
    EXPECT_EQ(rec(g)->state, (u32)D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    EXPECT_EQ(rec(s)->vertex_view.BufferLocation, rec(s)->resource->GetGPUVirtualAddress());
    EXPECT_EQ(rec(s)->vertex_view.SizeInBytes, 300u);

    // An update to a STATIC buffer is logged and dropped; the frame afterwards shows the stored
    // bytes unchanged.
    LogCapture log;
    const std::vector<u8> other = pattern(300, 77);
    gpu_update_buffer(s, other.data(), 300);
    EXPECT_TRUE(log.has("gpu", "gpu_update_buffer: cannot update static buffer"));
    frame();
    EXPECT_EQ(gpu_bytes(s, 0, 300), data);
}

TEST_F(GpuBufferTest, GpuWriteUpdatesReachTheResourceInsideAndOutsideAFrame) {
    const GpuBuffer g = make(GPU_BUFFER_USAGE_GPU_WRITE, 256);
    const std::vector<u8> outside = pattern(256, 5), inside = pattern(256, 50);
    // Outside a frame the update opens the buffer batch, which holds the copy from the ring until
    // a frame begins and submits it.
    gpu_update_buffer(g, outside.data(), 256);  // staged in the ring, copied by the buffer batch
    EXPECT_EQ(d->buffer_batch.open, 1u);
    gpu_begin_frame();  // submits the batch
    EXPECT_EQ(gpu_bytes(g, 0, 256), outside);
    // Inside a frame the copy rides on the frame's command list, and the buffer is returned to
    // unordered access afterwards.
    gpu_update_buffer(g, inside.data(), 256);
    gpu_end_frame();
    EXPECT_EQ(gpu_bytes(g, 0, 256), inside);
    EXPECT_EQ(rec(g)->state, (u32)D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

TEST_F(GpuBufferTest, TheMappedPointerOfAGpuWriteBufferIsFatal) {
    const GpuBuffer g = make(GPU_BUFFER_USAGE_GPU_WRITE, 64);
    EXPECT_EQ(gpu_buffer_mapped_ptr(0), nullptr);
    // A handle of 0 quietly yields null, but a valid GPU_WRITE buffer has no CPU mapping and
    // asserts, killing the process.
    EXPECT_DEATH(gpu_buffer_mapped_ptr(g),
                 rx("assert triggered: gpu_buffer_mapped_ptr: buffer is not mapped (GPU_WRITE buffers are not "
                    "cpu-accessible on d3d12)"));
}

TEST_F(GpuBufferTest, ASecondDestroyWarnsAndTheMemoryGoesAfterTheFrame) {
    const GpuBuffer b = make(GPU_BUFFER_USAGE_PERSISTENT, 64);
    const u64 allocated = gpu_memory_allocated_bytes();
    // The destroy is deferred: memory stays counted while this frame may still read the buffer,
    // and the handle is invalid at once, so the second destroy only warns.
    gpu_begin_frame();
    gpu_destroy_buffer(b);
    EXPECT_EQ(gpu_memory_allocated_bytes(), allocated);  // the GPU may still read it this frame
    gpu_end_frame();
    LogCapture log;
    gpu_destroy_buffer(b);
    EXPECT_TRUE(log.has("gpu", "gpu_destroy_buffer: invalid buffer handle"));
    // After a full round of frame slots the deferred release has run and the buffer's one 64 KiB
    // tile is gone from the count.
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) frame();
    EXPECT_EQ(gpu_memory_allocated_bytes(), allocated - 65536);
}

TEST_F(GpuBufferTest, CopiesMoveBytesAndLeaveTheTrackedStates) {
    const std::vector<u8> data = pattern(512, 21);
    const GpuBuffer src = make(GPU_BUFFER_USAGE_GPU_WRITE, 512, data.data());
    const GpuBuffer dst = make(GPU_BUFFER_USAGE_STATIC, 512);
    gpu_begin_frame();
    // Copies 200 bytes from offset 10 of src to offset 100 of dst on the frame's list; the
    // invalid-handle copy is logged and skipped.
    gpu_copy_buffer(d->cmd, dst, 100, src, 10, 200);
    LogCapture log;
    gpu_copy_buffer(d->cmd, 0, 0, src, 0, 4);
    EXPECT_TRUE(log.has("gpu", "gpu_copy_buffer: invalid buffer handle"));
    gpu_end_frame();
    const std::vector<u8> got = gpu_bytes(dst, 100, 200);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 10));
    // Each buffer's tracked state is put back after the copy, so later barriers start from the
    // right state.
    EXPECT_EQ(rec(dst)->state, (u32)D3D12_RESOURCE_STATE_GENERIC_READ);
    EXPECT_EQ(rec(src)->state, (u32)D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

// ---------------------------------------------------------------------------------------------
// Growth

TEST_F(GpuBufferTest, ATiledBufferGrowsByMappingTilesAndKeepsItsAddress) {
    const std::vector<u8> data = pattern(1000, 4);
    // A 1 MiB reserve on a tiled adapter is a reserved resource whose tiles are mapped on demand.
    const GpuBuffer b = make(GPU_BUFFER_USAGE_STATIC, 1000, data.data(), 1 << 20, 0, GPU_BUFFER_INDEX);
    const u64 address = rec(b)->resource->GetGPUVirtualAddress();
    d3d12_shim_clear_trace();
    // Growing to 200000 bytes takes four tiles (262144): tile 0 already exists, so a second range
    // maps three tiles starting at buffer tile 1 with one UpdateTileMappings call, and the GPU
    // address and old bytes stay put.
    EXPECT_TRUE(gpu_buffer_grow(b, 200000));
    EXPECT_EQ(gpu_buffer_size(b), 262144u);
    EXPECT_EQ(rec(b)->resource->GetGPUVirtualAddress(), address);
    EXPECT_EQ(rec(b)->index_view.SizeInBytes, 262144u);
    ASSERT_EQ(rec(b)->reserve->tile_count, 2u);
    EXPECT_EQ(rec(b)->reserve->tiles[1].buffer_tile, 1u);
    EXPECT_EQ(rec(b)->reserve->tiles[1].count, 3u);
    EXPECT_EQ(traced("UpdateTileMappings 1 3 "), 1u);
    EXPECT_EQ(gpu_bytes(b, 0, 1000), data);
    std::vector<u8> tail(4);
    EXPECT_TRUE(d3d12_shim_read_bytes(rec(b)->resource, 262140, tail.data(), 4));  // the new tiles are mapped

    // A size not above the current one changes nothing; past the reserve is refused.
    EXPECT_TRUE(gpu_buffer_grow(b, 1000));
    EXPECT_EQ(gpu_buffer_size(b), 262144u);
    LogCapture log;
    // (1 << 20) + 1 rounds up to 17 tiles, 1114112 bytes, which is over the 16-tile reserve and so
    // refused.
    EXPECT_FALSE(gpu_buffer_grow(b, (1 << 20) + 1));
    EXPECT_TRUE(log.has("gpu", "gpu_buffer_grow: 1114112 bytes exceeds reserve 1048576 bytes"));
    EXPECT_FALSE(gpu_buffer_grow(make(GPU_BUFFER_USAGE_STATIC, 64), 128));
    EXPECT_TRUE(log.has("gpu", "gpu_buffer_grow: buffer not created with reserve_size"));
}

TEST_F(GpuBufferTest, TileRangesRecordOnlyTheTilesTheyTake) {
    // The tile pool hands out runs of heap tiles across slabs; the counts here imply 512 tiles per
    // slab.
    GpuTileRange ranges[4];
    // 496 tiles fit in slab 0 as one range, leaving 16 free there.
    ASSERT_EQ(d3d12_tile_pool_alloc(496, 0, ranges, 4), 1u);  // slab 0 keeps one run of 16
    GpuTileRange more[4];
    // 40 tiles starting at buffer tile 7 split into the 16 left in slab 0 (heap tile 496) and 24
    // from a new slab 1, whose buffer tile is 7 + 16 = 23.
    ASSERT_EQ(d3d12_tile_pool_alloc(40, 7, more, 4), 2u);
    EXPECT_EQ(d->tile_slab_count, 2u);
    EXPECT_EQ(more[0].slab, 0u);
    EXPECT_EQ(more[0].count, 16u);
    EXPECT_EQ(more[0].heap_tile, 496u);
    EXPECT_EQ(more[0].buffer_tile, 7u);
    EXPECT_EQ(more[1].slab, 1u);
    EXPECT_EQ(more[1].count, 24u);
    EXPECT_EQ(more[1].buffer_tile, 23u);
    // Slab 0 is full: no tile of it belongs to two ranges.
    EXPECT_EQ(oa_storage_report(d->tile_slabs[0].tiles) & 0xFFFFFFFFu, 0u);

    // A full range list takes nothing and returns what the call took.
    LogCapture log;
    GpuTileRange one[1];
    // 600 tiles need more than one range; with room for only one, the call fails and gives back
    // what it took, so slab 1 again has 512 - 24 = 488 free.
    EXPECT_EQ(d3d12_tile_pool_alloc(600, 0, one, 1), 0u);
    EXPECT_TRUE(log.has("gpu", "d3d12: buffer tile range list full (1)"));
    EXPECT_EQ(oa_storage_report(d->tile_slabs[1].tiles) & 0xFFFFFFFFu, 512u - 24u);
}

TEST_F(GpuBufferTest, APlaceholderBufferKeepsItsPointerAndCopiesWalkItsRegions) {
    // Without a GPU-side resource (null here), a PERSISTENT buffer with a reserve is built from
    // staging regions behind one CPU pointer that stays fixed across growth.
    const GpuBuffer p = make(GPU_BUFFER_USAGE_PERSISTENT, 65536, nullptr, 4 << 20);
    ASSERT_NE(p, 0u);
    EXPECT_EQ(rec(p)->resource, nullptr);
    EXPECT_EQ(rec(p)->reserve->region_count, 1u);
    u8* cpu = (u8*)gpu_buffer_mapped_ptr(p);
    const std::vector<u8> data = pattern(65536 + 1000, 8);
    memcpy(cpu, data.data(), 65536);
    // Growing to three times 64 KiB adds a second region while the mapped pointer stays the same,
    // so writes past 65536 land in the new region.
    EXPECT_TRUE(gpu_buffer_grow(p, 65536 * 3));
    EXPECT_EQ(gpu_buffer_mapped_ptr(p), cpu);
    EXPECT_EQ(rec(p)->reserve->region_count, 2u);
    memcpy(cpu + 65536, data.data() + 65536, 1000);

    // A copy that starts in the first region and ends in the second.
    const GpuBuffer g = make(GPU_BUFFER_USAGE_GPU_WRITE, 4096);
    gpu_begin_frame();
    // 3000 bytes starting 2000 before the region boundary are copied as two pieces, one from each
    // region.
    gpu_copy_buffer(d->cmd, g, 0, p, 65536 - 2000, 3000);
    gpu_end_frame();
    const std::vector<u8> got = gpu_bytes(g, 0, 3000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 65536 - 2000));

    // Regions stop at 32.
    for (u32 i = 3; i <= 33; ++i) EXPECT_TRUE(gpu_buffer_grow(p, 65536 * i)) << i;
    EXPECT_EQ(rec(p)->reserve->region_count, 32u);
    LogCapture log;
    EXPECT_FALSE(gpu_buffer_grow(p, 65536 * 34));
    EXPECT_TRUE(log.has("gpu", "d3d12: staging region list full (32)"));
    EXPECT_EQ(gpu_buffer_size(p), 65536u * 33);
    // The frames after the destroy let the deferred release of the regions run before TearDown.
    gpu_destroy_buffer(p);
    for (u32 i = 0; i < GPU_FRAME_SLOTS + 1; ++i) frame();
}

TEST_F(GpuBufferTest, TheCopyFallbackKeepsTheContents) {
    // An adapter with neither tiled resources nor host-memory heaps forces the copy fallback,
    // where growth allocates a larger buffer and copies the old contents over.
    start(0, 0);
    const std::vector<u8> data = pattern(4000, 30);
    const GpuBuffer g = make(GPU_BUFFER_USAGE_GPU_WRITE, 4000, data.data(), 1 << 20, 1);
    const GpuBuffer p = make(GPU_BUFFER_USAGE_PERSISTENT, 4000, data.data(), 1 << 20);
    ASSERT_EQ(rec(g)->reserve->copy_fallback, 1u);
    ASSERT_EQ(rec(p)->reserve->copy_fallback, 1u);
    // The fallback replaces the resource, so its GPU address changes; the readback buffer is
    // resized to the new 262144 bytes with it.
    const u64 address = rec(g)->resource->GetGPUVirtualAddress();
    EXPECT_TRUE(gpu_buffer_grow(g, 200000));
    EXPECT_TRUE(gpu_buffer_grow(p, 200000));
    EXPECT_NE(rec(g)->resource->GetGPUVirtualAddress(), address);
    EXPECT_EQ(rec(g)->resource->GetDesc().Width, 262144u);
    EXPECT_EQ(rec(g)->readback->GetDesc().Width, 262144u);
    EXPECT_EQ(rec(g)->state, (u32)D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    EXPECT_EQ(gpu_bytes(g, 0, 4000), data);
    EXPECT_EQ(memcmp(gpu_buffer_mapped_ptr(p), data.data(), 4000), 0);
    EXPECT_EQ(gpu_buffer_size(p), 262144u);
    // Inside a frame the copy goes on the frame's list.
    gpu_begin_frame();
    EXPECT_TRUE(gpu_buffer_grow(g, 300000));
    gpu_end_frame();
    EXPECT_EQ(gpu_bytes(g, 0, 4000), data);
}

// ---------------------------------------------------------------------------------------------
// Upload ring and texture heaps

TEST_F(GpuBufferTest, TheRingWrapsToTheNextLapAndHandsOutDedicatedBuffers) {
    // A 4 MiB ring; position counts bytes across laps, so position % lap is the offset inside the
    // ring resource.
    start(1, 1, 4 << 20);
    const u64 lap = 4 << 20;
    struct Case {
        u64 head;
        u64 bytes;
        u64 position;  // 0: a dedicated buffer
    } cases[] = {
        {lap - 612, 200, lap - 512},  // aligned to 512 bytes before the lap end; 200 bytes fit
        {lap - 612, 600, lap},        // 600 do not: the next lap
        {lap - 100, 200, lap},        // the aligned start is the lap end itself
        {5, lap + 1, 0},              // more than the ring
    };
    // Each case puts head and tail at the same position, an empty ring, so only alignment and the
    // lap end decide where the allocation lands.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        d->upload_ring.head = d->upload_ring.tail = c.head;
        GpuStagingAlloc a = {};
        ASSERT_TRUE(d3d12_upload_staging_alloc(c.bytes, &a, GPU_STAGING_BUFFER));
        EXPECT_EQ(a.position, c.position);
        if (c.position) {
            EXPECT_EQ(a.resource, d->upload_ring.resource);
            EXPECT_EQ(a.offset, c.position % lap);
            EXPECT_EQ(a.cpu, d->upload_ring.mapped + a.offset);
            // The head advances past the allocation, to position plus bytes.
            EXPECT_EQ(d->upload_ring.head, c.position + c.bytes);
        } else {
            EXPECT_NE(a.resource, d->upload_ring.resource);
            // A dedicated staging buffer belongs to the caller, which releases it.
            a.resource->Release();
        }
    }
    // A full ring submits the batches and gives a dedicated buffer.
    d->upload_ring.tail = 0;
    d->upload_ring.head = lap - 1024;
    GpuStagingAlloc a = {};
    ASSERT_TRUE(d3d12_upload_staging_alloc(4096, &a, GPU_STAGING_BUFFER));
    EXPECT_NE(a.resource, d->upload_ring.resource);
    a.resource->Release();
}

TEST_F(GpuBufferTest, TheRingTailFollowsFinishedSubmissions) {
    const GpuBuffer g = make(GPU_BUFFER_USAGE_GPU_WRITE, 1024);
    const std::vector<u8> data = pattern(1024, 1);
    // The update stages 1024 bytes in the ring, advancing its head and marking the buffer batch as
    // holding ring memory.
    gpu_update_buffer(g, data.data(), 1024);
    EXPECT_EQ(d->upload_ring.head, 1024u);
    EXPECT_EQ(d->buffer_batch.ring_marked, 1u);
    EXPECT_EQ(d->buffer_batch.bytes, 1024u);
    frame();
    // Retiring the finished submission moves the tail up to the head it recorded, freeing the 1024
    // bytes for reuse.
    d3d12_retire_submissions();
    EXPECT_EQ(d->upload_ring.tail, 1024u);
    EXPECT_EQ(gpu_bytes(g, 0, 1024), data);
}

TEST_F(GpuBufferTest, TextureHeapsFillInOrderAndGrowByClass) {
    GpuTextureHeapAlloc a = {}, b = {}, c = {};
    // 16384 blocks of 4096 bytes fill one 64 MiB heap exactly, so the next allocation in the same
    // class opens heap 1 at offset 0.
    ASSERT_TRUE(d3d12_texture_heap_alloc(1, 4096, 16384, &a));  // one whole 64 MiB heap
    ASSERT_TRUE(d3d12_texture_heap_alloc(1, 4096, 2, &b));
    // Class 2 has its own heap list, so its first allocation is at heap index 0.
    ASSERT_TRUE(d3d12_texture_heap_alloc(2, 65536, 3, &c));
    EXPECT_EQ(a.heap_index, 0u);
    EXPECT_EQ(b.heap_index, 1u);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(c.heap_class, 2u);
    EXPECT_EQ(c.heap_index, 0u);
    // The counts array is indexed by class minus one: two heaps of class 1 and one of class 2.
    EXPECT_EQ(d->texture_heap_counts[0], 2u);
    EXPECT_EQ(d->texture_heap_counts[1], 1u);
    EXPECT_EQ(d->texture_heaps[0][0].heap->GetDesc().Flags, 0x44u);
}

// ---------------------------------------------------------------------------------------------
// Readback

TEST_F(GpuBufferTest, ReadbackReturnsTheBytesOnceTheFrameIsDone) {
    const std::vector<u8> data = pattern(256, 40);
    const GpuBuffer g = make(GPU_BUFFER_USAGE_GPU_WRITE, 256, data.data(), 0, 1);
    std::vector<u8> out(256);
    LogCapture log;
    // Before any queued read there is nothing to return, and the call fails without a log line.
    EXPECT_FALSE(gpu_get_buffer_read(g, 0, out.data(), 256));  // nothing queued: silent
    EXPECT_EQ(log.count, 0u);

    // The read is queued inside a frame; once that frame's work is done, the bytes can be fetched
    // at any offset inside the buffer.
    gpu_begin_frame();
    gpu_queue_buffer_read(g);
    gpu_end_frame();
    EXPECT_TRUE(gpu_get_buffer_read(g, 0, out.data(), 256));
    EXPECT_EQ(out, data);
    u8 last = 0;
    EXPECT_TRUE(gpu_get_buffer_read(g, 255, &last, 1));
    EXPECT_EQ(last, data[255]);
    // Offset 256 plus 1 byte passes the 256-byte end and is refused with a log line.
    EXPECT_FALSE(gpu_get_buffer_read(g, 256, &last, 1));
    EXPECT_TRUE(log.has("gpu", "gpu_get_buffer_read: overflow"));
    // 0xFFFFFFFF + 2 would wrap to 1 in 32-bit arithmetic and pass a naive bound check; the call
    // still refuses it.
    EXPECT_FALSE(gpu_get_buffer_read(g, 0xFFFFFFFFu, &last, 2));  // no 32-bit wrap-around
    EXPECT_EQ(rec(g)->state, (u32)D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

TEST_F(GpuBufferTest, AReadBetweenTwoQueuedFramesIsNotReady) {
    const GpuBuffer g = make(GPU_BUFFER_USAGE_GPU_WRITE, 64, pattern(64, 1).data(), 0, 1);
    gpu_begin_frame();
    gpu_queue_buffer_read(g);
    gpu_end_frame();
    const u64 second = d->fence_value + 1;
    d3d12_shim_hold_fence(d->frame_fence, second);
    gpu_begin_frame();
    gpu_queue_buffer_read(g);
    gpu_end_frame();
    u8 out[4];
    // The read answers for the newest queued copy, so while that frame's fence is held the call
    // reports not ready even though the first copy is complete.
    EXPECT_FALSE(gpu_get_buffer_read(g, 0, out, 4));  // the first copy is done, the queued one is not
    d3d12_shim_release_fence(d->frame_fence);
    EXPECT_TRUE(gpu_get_buffer_read(g, 0, out, 4));
}

// Queuing a read is refused outside a frame, for a buffer without allow_readback and for an
// invalid handle; none of them records a copy.
TEST_F(GpuBufferTest, QueuingARead) {
    const GpuBuffer plain = make(GPU_BUFFER_USAGE_GPU_WRITE, 64);
    LogCapture log;
    gpu_queue_buffer_read(plain);
    EXPECT_TRUE(log.has("gpu", "gpu_queue_buffer_read must be called inside a frame"));
    gpu_begin_frame();
    const u32 copies = d3d12_shim_copy_count();
    gpu_queue_buffer_read(plain);
    gpu_queue_buffer_read(0);
    gpu_end_frame();
    EXPECT_TRUE(log.has("gpu", "gpu_queue_buffer_read: buffer not created with allow_readback"));
    EXPECT_TRUE(log.has("gpu", "gpu_queue_buffer_read: invalid buffer handle"));
    EXPECT_EQ(d3d12_shim_copy_count(), copies);
}

}  // namespace
