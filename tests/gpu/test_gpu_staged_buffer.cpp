// Staged buffers (dirty ranges, allocation, growth, flushes) and stream buffers (pages, flushes over
// the frame slots, growth), on the stand-in. Bytes are checked in the stand-in's memory.
#include <string.h>

#include <utility>
#include <vector>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "gpu_test_support.h"
#include "lib/allocator_tlsf.h"

namespace {

// Each test gets a started device and a 16 MB TLSF heap wrapped as `alloc`. TearDown destroys the
// heap and fails the test if the D3D12 shim logged any error, printing the first one.
struct GpuStagedTest : ::testing::Test {
    GpuDevice* d = nullptr;
    TlsfAllocator* heap = nullptr;
    Allocator alloc = {};
    void SetUp() override {
        d = gpu_test_start(1, 1);
        ASSERT_NE(d, nullptr);
        heap = tlsf_create(KX_MB(16), KX_KB(64));
        allocator_from_tlsf(&alloc, heap);
    }
    void TearDown() override {
        tlsf_destroy(heap);
        EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    }
    // With `a` null the buffer is append-only: allocs bump a cursor, tokens come back as
    // 0xFFFFFFFF, and frees assert. With an allocator, ranges can be freed and reused.
    GpuStagedBuffer staged(u32 stride, u32 capacity, u32 reserve, Allocator* a, i32 gpu_write = 0) {
        GpuStagedBufferDesc desc = {};
        desc.type = GPU_BUFFER_STORAGE;
        desc.stride = stride;
        desc.capacity = capacity;
        desc.reserve = reserve;
        desc.gpu_write = gpu_write;
        desc.label = "staged test";
        desc.allocator = a;
        GpuStagedBuffer s;
        gpu_staged_buffer_create(&s, &desc);
        return s;
    }
    // Always uses the fixture's `alloc`. The fourth argument is the label, so a null passed there
    // leaves the buffer unlabeled.
    GpuStreamBuffer stream(u32 stride, u32 capacity, u32 reserve, const char* label = "stream test") {
        GpuStreamBufferDesc desc = {};
        desc.type = GPU_BUFFER_STORAGE;
        desc.stride = stride;
        desc.capacity = capacity;
        desc.reserve = reserve;
        desc.allocator = &alloc;
        desc.label = label;
        GpuStreamBuffer s;
        gpu_stream_buffer_create(&s, &desc);
        return s;
    }
    // Runs one frame. A null `s` gives an empty frame that only moves the frame slots on.
    static void frame_flush(GpuStreamBuffer* s) {
        gpu_begin_frame();
        if (s) gpu_stream_buffer_flush(s);
        gpu_end_frame();
    }
    // Reads `n` bytes at byte `offset` from the device resource behind `b`. If the read fails, the
    // expectation fails and the bytes stay zero.
    std::vector<u8> gpu_bytes(GpuBuffer b, u64 offset, u64 n) {
        std::vector<u8> out(n);
        EXPECT_TRUE(d3d12_shim_read_bytes(handle_array_get(&d->buffers, b)->resource, offset, out.data(), n));
        return out;
    }
    // Byte i is seed + 13*i + (i >> 8), truncated to u8. The shift term moves each 256-byte block
    // by one, so i = 256 gives seed + 1 rather than repeating seed.
    static std::vector<u8> pattern(u64 n, u8 seed) {
        std::vector<u8> v(n);
        for (u64 i = 0; i < n; ++i) v[i] = (u8)(seed + i * 13 + (i >> 8));
        return v;
    }
    // Lists the dirty ranges as {first, end} element pairs, with end exclusive, in the buffer's
    // stored order.
    static std::vector<std::pair<u32, u32>> ranges(const GpuStagedBuffer& s) {
        std::vector<std::pair<u32, u32>> out;
        for (u32 i = 0; i < s.dirty_count; ++i) out.push_back({s.dirty[i].first, s.dirty[i].end});
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Staged buffers

TEST_F(GpuStagedTest, DirtyRangesMergeWithinAKilobyteOfElements) {
    using R = std::vector<std::pair<u32, u32>>;
    // At stride 16, a gap of 60 elements (960 bytes) merges and a gap of 65 (1040 bytes) does not.
    // A mark of count 0 adds nothing. Ranges stay sorted whatever order the marks come in.
    struct Case {
        const char* name;
        R marks;  // {first, count}
        R expected;
    } cases[] = {
        {"within the gap", {{0, 10}, {70, 10}}, {{0, 80}}},
        {"past the gap", {{0, 10}, {75, 5}}, {{0, 10}, {75, 80}}},
        {"out of order", {{100, 10}, {0, 10}}, {{0, 10}, {100, 110}}},
        {"bridging two ranges", {{0, 10}, {200, 10}, {70, 70}}, {{0, 210}}},
        {"inside an earlier range", {{0, 100}, {500, 10}, {20, 5}}, {{0, 100}, {500, 510}}},
        {"nothing", {{40, 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh append-only buffer for each case, so no ranges carry over.
        GpuStagedBuffer s = staged(16, 1024, 0, nullptr);
        for (const auto& m : c.marks) gpu_staged_buffer_mark_dirty(&s, m.first, m.second);
        EXPECT_EQ(ranges(s), c.expected);
        gpu_staged_buffer_destroy(&s);
    }
}

TEST_F(GpuStagedTest, ASeventeenthRangeMergesTheClosestPair) {
    GpuStagedBuffer s = staged(1024, 1024, 0, nullptr);  // merge distance 1 element
    // Marks single elements at 0, 10, ..., 80, then 87, then 100, ..., 160. That is 17 ranges with
    // gaps of 9 elements, except the 6-element gap before 87. The merge joins that pair, and the
    // ranges from 100 on shift to index 9.
    for (u32 k = 0; k < 17; ++k) gpu_staged_buffer_mark_dirty(&s, k == 9 ? 87 : 10 * k, 1);
    ASSERT_EQ(s.dirty_count, 16u);
    EXPECT_EQ(s.dirty[8].first, 80u);
    EXPECT_EQ(s.dirty[8].end, 88u);  // [80, 81) and [87, 88): the smallest gap
    EXPECT_EQ(s.dirty[9].first, 100u);
    gpu_staged_buffer_destroy(&s);
}

TEST_F(GpuStagedTest, AppendOnlyBuffersBumpAndRefuseFrees) {
    GpuStagedBuffer s = staged(16, 1000, 0, nullptr);
    u32 token = 0;
    // Cursor offsets come back in order: 0, then 10, then 15, which leaves the cursor at 16.
    EXPECT_EQ(gpu_staged_buffer_alloc(&s, 10, &token), 0u);
    EXPECT_EQ(token, 0xFFFFFFFFu);
    EXPECT_EQ(gpu_staged_buffer_alloc(&s, 5, nullptr), 10u);
    EXPECT_EQ(gpu_staged_buffer_alloc(&s, 1, nullptr), 15u);
    // EXPECT_DEATH runs the call in a child process, so the parent's buffer is unchanged
    // afterwards.
    EXPECT_DEATH(gpu_staged_buffer_free(&s, 0),
                 rx("assert triggered: gpu_staged_buffer_free: no offset allocator, buffer is append-only"));
    // 16 already used plus 1000 requested is more than the capacity of 1000.
    EXPECT_DEATH(gpu_staged_buffer_alloc(&s, 1000, nullptr),
                 rx("assert triggered: staged buffer 'staged test' cursor overflow: requested"));
    gpu_staged_buffer_destroy(&s);
}

TEST_F(GpuStagedTest, OffsetAllocatedRangesAreFreedAndReused) {
    // Capacity 100: `a` = [0,40) and `b` = [40,80). Freeing `a` lets 30 elements reuse offset 0.
    GpuStagedBuffer s = staged(16, 100, 0, &alloc);
    u32 a = 0, b = 0;
    EXPECT_EQ(gpu_staged_buffer_alloc(&s, 40, &a), 0u);
    EXPECT_EQ(gpu_staged_buffer_alloc(&s, 40, &b), 40u);
    gpu_staged_buffer_free(&s, a);
    EXPECT_EQ(gpu_staged_buffer_alloc(&s, 30, nullptr), 0u);
    EXPECT_DEATH(gpu_staged_buffer_free(&s, 0xFFFFFFFFu), rx("assert triggered: gpu_staged_buffer_free: invalid alloc token"));
    // The free space left is [30,40) and [80,100), and neither can hold 50 elements.
    EXPECT_DEATH(gpu_staged_buffer_alloc(&s, 50, nullptr),
                 rx("assert triggered: staged buffer 'staged test' OUT OF CAPACITY: requested"));
    gpu_staged_buffer_destroy(&s);
}

TEST_F(GpuStagedTest, AReserveGrowsBothBuffersByDoubling) {
    // Capacity 100 still commits 4096 elements, and the reserve sets max_count.
    GpuStagedBuffer s = staged(16, 100, 10000, &alloc);
    EXPECT_EQ(s.committed, 4096u);
    EXPECT_EQ(s.max_count, 10000u);
    struct Step {
        u32 count;
        b32 ok;
        u32 committed;
    } steps[] = {{4000, 1, 4096}, {5000, 1, 8192}, {9000, 1, 10000}, {10001, 0, 10000}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.count);
        EXPECT_EQ(gpu_staged_buffer_ensure_count(&s, st.count), st.ok);
        EXPECT_EQ(s.committed, st.committed);
        // Staging and device buffers are kept the same size after every step.
        EXPECT_EQ(gpu_buffer_size(s.staging), gpu_buffer_size(s.device));
    }
    gpu_staged_buffer_destroy(&s);
}

TEST_F(GpuStagedTest, AFlushMakesTheDeviceBufferEqualTheCpuCopy) {
    for (i32 gpu_write : {0, 1}) {
        SCOPED_TRACE(gpu_write);
        // Stride 64, capacity 1000, reserve 4000, run once with and once without GPU write access.
        GpuStagedBuffer s = staged(64, 1000, 4000, &alloc, gpu_write);
        const std::vector<u8> a = pattern(64 * 10, 1), b = pattern(64 * 300, 2);
        GpuStagedAlloc first = {}, second = {}, blank = {};
        gpu_staged_buffer_alloc_data(&first, &s, a.data(), 10);
        gpu_staged_buffer_alloc_data(&second, &s, b.data(), 300);
        gpu_staged_buffer_alloc_data(&blank, &s, nullptr, 5);  // marked, not written
        // The three allocs are contiguous (0, 10 and 310, for 315 elements in all), so they form
        // one dirty range.
        EXPECT_EQ(first.offset, 0u);
        EXPECT_EQ(second.offset, 10u);
        EXPECT_EQ(s.dirty_count, 1u);
        // Growth keeps the CPU copy and what the device buffer held.
        ASSERT_TRUE(gpu_staged_buffer_ensure_count(&s, 3000));
        gpu_begin_frame();
        gpu_staged_buffer_flush(&s);
        gpu_end_frame();
        EXPECT_EQ(s.dirty_count, 0u);
        const u8* cpu = (const u8*)gpu_staged_buffer_mapped_ptr(&s);
        // All 315 flushed elements match the mapped CPU copy, including the 5 blank ones. The
        // second write sits at byte 64*10.
        EXPECT_EQ(gpu_bytes(s.device, 0, 64 * 315), std::vector<u8>(cpu, cpu + 64 * 315));
        EXPECT_EQ(gpu_bytes(s.device, 64 * 10, 64 * 300), b);
        gpu_staged_buffer_destroy(&s);
    }
}

TEST_F(GpuStagedTest, AFlushLargerThanTheFrameArenaUsesATemporaryBuffer) {
    // 81920 elements of 64 bytes.
    const u32 count = (5u << 20) / 64;  // 5 MiB, above the 4 MiB copy-source arena of a frame
    // Append-only, with capacity exactly the data.
    GpuStagedBuffer s = staged(64, count, 0, nullptr);
    const std::vector<u8> data = pattern((u64)count * 64, 7);
    GpuStagedAlloc a = {};
    gpu_staged_buffer_alloc_data(&a, &s, data.data(), count);
    gpu_begin_frame();
    gpu_staged_buffer_flush(&s);
    gpu_end_frame();
    EXPECT_EQ(gpu_bytes(s.device, 0, data.size()), data);
    LogCapture log;
    gpu_staged_buffer_mark_dirty(&s, 0, 1);
    // Called outside any frame, so the flush only logs an error and the dirty range is kept.
    gpu_staged_buffer_flush(&s);
    EXPECT_TRUE(log.has("gpu", "gpu_staged_buffer_flush must be called inside a frame"));
    EXPECT_EQ(s.dirty_count, 1u);
    gpu_staged_buffer_destroy(&s);
}

// ---------------------------------------------------------------------------------------------
// Stream buffers

TEST_F(GpuStagedTest, WritesMarkTheirPages) {
    // Stride 4 and 12288 elements, which is three 4096-element pages.
    GpuStreamBuffer s = stream(4, 3 * 4096, 0);
    gpu_stream_buffer_reset_pages(&s, 0, s.page_count);  // forget the creation's full flush
    const std::vector<u8> data = pattern(40, 3);
    // 10 elements at 5000 lie wholly in page 1, which becomes [5000,5010).
    gpu_stream_buffer_write(&s, 5000, data.data(), 10);
    EXPECT_EQ(s.page_first[1], 5000u);
    EXPECT_EQ(s.page_end[1], 5010u);
    // [4090,4100) crosses a page edge. Page 0 gets [4090,4096), and page 1 widens to [4096,5010).
    // written_count stays at the highest end written so far, 5010.
    gpu_stream_buffer_write(&s, 4090, data.data(), 10);
    EXPECT_EQ(s.page_first[0], 4090u);
    EXPECT_EQ(s.page_end[0], 4096u);
    EXPECT_EQ(s.page_first[1], 4096u);
    EXPECT_EQ(s.page_end[1], 5010u);
    EXPECT_EQ(s.written_count, 5010u);
    // The write lands in the copy memory of every frame slot, at byte 4090*4.
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) EXPECT_EQ(memcmp(s.copy_ptrs[i] + 4090 * 4, data.data(), 40), 0);
    gpu_stream_buffer_write(&s, 20, data.data(), 0);  // nothing
    EXPECT_EQ(s.page_first[0], 4090u);
    gpu_stream_buffer_destroy(&s);
}

TEST_F(GpuStagedTest, AWriteIsFlushedOnceFromEachFrameSlot) {
    // Stride 16, four pages.
    GpuStreamBuffer s = stream(16, 4 * 4096, 0);
    gpu_begin_frame();
    // Taken after begin_frame. Copies are counted when end_frame executes the list.
    u32 copies = d3d12_shim_copy_count();
    gpu_stream_buffer_flush(&s);  // a new buffer copies every page, in one run
    gpu_end_frame();              // copies run when the frame's list executes
    EXPECT_EQ(d3d12_shim_copy_count() - copies, 1u);
    const std::vector<u8> data = pattern(16 * 8, 9);
    // 8 elements at 100 dirty page 0 only.
    gpu_stream_buffer_write(&s, 100, data.data(), 8);
    for (u32 f = 0; f < 4; ++f) {
        SCOPED_TRACE(f);
        gpu_begin_frame();
        copies = d3d12_shim_copy_count();
        gpu_stream_buffer_flush(&s);
        gpu_end_frame();
        // The test expects one copy in each of the first three frames and none in the fourth.
        EXPECT_EQ(d3d12_shim_copy_count() - copies, f < 3 ? 1u : 0u);
    }
    // Once every slot has copied, page 0 is back to its empty markers: mask 0, first 0xFFFFFFFF,
    // end 0.
    EXPECT_EQ(s.page_dirty[0], 0u);
    EXPECT_EQ(s.page_first[0], 0xFFFFFFFFu);
    EXPECT_EQ(s.page_end[0], 0u);
    EXPECT_EQ(gpu_bytes(s.device, 16 * 100, data.size()), data);
    gpu_stream_buffer_destroy(&s);
}

TEST_F(GpuStagedTest, ConsecutiveDirtyPagesShareOneCopy) {
    GpuStreamBuffer s = stream(4, 8 * 4096, 0);
    gpu_begin_frame();
    gpu_stream_buffer_flush(&s);
    gpu_end_frame();
    for (u32 f = 0; f < 3; ++f) frame_flush(&s);  // the creation pages are clean now
    const u32 one = 1;
    // One element at offset 7 in pages 2, 3 and 5. This gives the runs {2,3} and {5}, so two
    // copies are expected.
    for (u32 page : {2u, 3u, 5u}) gpu_stream_buffer_write(&s, page * 4096 + 7, &one, 1);
    gpu_begin_frame();
    const u32 copies = d3d12_shim_copy_count();
    gpu_stream_buffer_flush(&s);
    gpu_end_frame();
    EXPECT_EQ(d3d12_shim_copy_count() - copies, 2u);
    gpu_stream_buffer_destroy(&s);
}

TEST_F(GpuStagedTest, StreamGrowthKeepsTheDataAndStopsAtTheReserve) {
    // The nullptr goes to the label parameter, which is why the error below names 'unlabeled'.
    GpuStreamBuffer s = stream(16, 5000, 20000, nullptr);
    const std::vector<u8> early = pattern(16 * 10, 4), late = pattern(16 * 10, 40);
    gpu_stream_buffer_write(&s, 10, early.data(), 10);
    gpu_stream_buffer_write(&s, 9000, late.data(), 10);
    // 9010 elements need three 4096-element pages, 12288 elements. At stride 16 that is 196608
    // bytes.
    EXPECT_EQ(s.capacity, 12288u);  // the device buffer grew to 196608 bytes
    EXPECT_EQ(s.page_count, 3u);
    for (u32 i = 0; i < GPU_FRAME_SLOTS; ++i) {
        EXPECT_EQ(memcmp(s.copy_ptrs[i] + 16 * 10, early.data(), early.size()), 0);
        EXPECT_EQ(memcmp(s.copy_ptrs[i] + 16 * 9000, late.data(), late.size()), 0);
    }
    gpu_stream_buffer_flush(&s);  // outside a frame: the one-off direct list
    EXPECT_EQ(gpu_bytes(s.device, 16 * 10, early.size()), early);
    EXPECT_EQ(gpu_bytes(s.device, 16 * 9000, late.size()), late);

    LogCapture log;
    // 19995 + 10 = 20005 passes the 20000 reserve, so the write is dropped and written_count keeps
    // 9010.
    gpu_stream_buffer_write(&s, 19995, late.data(), 10);
    EXPECT_TRUE(log.has("gpu", "gpu_stream_buffer_ensure_count: 'unlabeled' needs 20005 elements, reserve is 20000"));
    EXPECT_EQ(s.written_count, 9010u);
    // Growing to exactly the reserve succeeds, and capacity lands on 20000 rather than a whole
    // number of pages.
    EXPECT_TRUE(gpu_stream_buffer_ensure_count(&s, 20000));
    EXPECT_EQ(s.capacity, 20000u);
    gpu_stream_buffer_destroy(&s);
    // Four empty frames run after the destroy and before TearDown checks the shim error count.
    for (u32 f = 0; f < 4; ++f) frame_flush(nullptr);
}

}  // namespace
