// GPU frame statistics, the memory tracker and the memory report.
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "lib/lanes.h"
#include "os/os_memory.h"
#include "test_support.h"

namespace {

// Collects whole log messages of any length (the report is longer than LogCapture keeps).
struct ReportCapture {
    // Each message is kept whole, using the record's length rather than a terminator.
    std::vector<std::string> messages;
    static void sink(const LogRecord* r, void* user) {
        ((ReportCapture*)user)->messages.push_back(std::string(r->message, r->length));
    }
    // Installs itself as the log sink for its lifetime. The destructor sets the sink to null, not
    // to any earlier sink, so only one capture should be alive at a time.
    ReportCapture() { log_set_sink(sink, this); }
    ~ReportCapture() { log_set_sink(nullptr, nullptr); }
};

TEST(GpuFrameStats, CountsDrawsDispatchesAndUploadsThroughASnapshot) {
    GpuFrameStatsState* s = gpu_frame_stats_state();
    // Closes out whatever earlier tests counted, so this frame starts from zero.
    gpu_frame_stats_snapshot();
    const u32 live = s->live_pipelines;
    // Per the comments below, the high 32 bits are the generation (1 here) and the low bits the
    // slot (5, and 6 for lines).
    const u64 triangles = 0x100000000ull | 5;
    const u64 lines = 0x100000000ull | 6;
    gpu_frame_stats_pipeline_made(triangles, GPU_PRIMITIVE_TRIANGLES, 1);
    gpu_frame_stats_pipeline_made(lines, GPU_PRIMITIVE_LINES, 1);
    EXPECT_EQ(s->live_pipelines, live + 2);

    gpu_frame_stats_pipeline_applied(triangles);
    // Triangles are vertices/3 per instance: 7/3 = 2, times 2 instances, gives 4.
    gpu_frame_stats_count_draw(7, 2);  // 7 vertices, 2 instances: 4 triangles
    gpu_frame_stats_pipeline_applied(lines);
    gpu_frame_stats_count_draw(7, 2);  // a line pipeline adds none
    // An unknown slot counts as triangles, but no draw follows it, so the triangle total stays 4.
    gpu_frame_stats_pipeline_applied(0x100000000ull | 100000);  // beyond the table: triangles
    gpu_frame_stats_count_indirect_draw();  // indirect draws add none
    gpu_frame_stats_count_dispatch();
    // 1000 + 24 gives the 1024 bytes checked below.
    gpu_frame_stats_count_upload(1000);
    gpu_frame_stats_count_upload(24);

    GpuFrameStats got;
    gpu_frame_stats_get(&got);
    EXPECT_EQ(got.draw_calls, 0u);  // the last complete frame is still the earlier one
    // Publishes the current counts as the last complete frame and zeroes the current ones.
    // draw_calls 3 is the two direct draws plus the indirect one. pipelines reports the live
    // count.
    gpu_frame_stats_snapshot();
    gpu_frame_stats_get(&got);
    EXPECT_EQ(got.draw_calls, 3u);
    EXPECT_EQ(got.indirect_draws, 1u);
    EXPECT_EQ(got.triangles, 4u);
    EXPECT_EQ(got.dispatches, 1u);
    EXPECT_EQ(got.bytes_uploaded, 1024u);
    EXPECT_EQ(got.pipelines, live + 2);
    EXPECT_EQ(s->current.draw_calls, 0u);
    EXPECT_EQ(s->current.pipelines, 0u);

    gpu_frame_stats_pipeline_destroyed(triangles, 0);
    gpu_frame_stats_pipeline_destroyed(lines, 0);
    EXPECT_EQ(s->live_pipelines, live);
}

TEST(GpuFrameStats, PendingPipelinesAndTheLiveCountNeverBelowZero) {
    GpuFrameStatsState* s = gpu_frame_stats_state();
    while (s->live_pipelines) gpu_frame_stats_pipeline_destroyed(0x100000000ull, 0);
    const u32 pending = s->pending_count;
    gpu_frame_stats_pipeline_made(0x100000000ull | 1, GPU_PRIMITIVE_TRIANGLES, 1);  // compiled at once
    EXPECT_EQ(s->pending_count, pending);
    // A last argument of 0 marks the pipeline as still compiling, so graphics and compute each add
    // a pending record.
    gpu_frame_stats_pipeline_made(0x100000000ull | 2, GPU_PRIMITIVE_TRIANGLES, 0);  // still compiling
    gpu_frame_stats_compute_pipeline_made(0x100000000ull | 2, 0);
    EXPECT_EQ(s->pending_count, pending + 2);
    gpu_frame_stats_pipeline_destroyed(0x300000000ull | 2, 0);  // another generation: not that record
    EXPECT_EQ(s->pending_count, pending + 2);
    // A final 0 removes only the graphics record, and the compute record (kind 1) needs a final 1.
    gpu_frame_stats_pipeline_destroyed(0x100000000ull | 2, 0);
    EXPECT_EQ(s->pending_count, pending + 1);
    EXPECT_EQ(s->pending_pipelines[pending].kind, 1u);  // the compute record stays
    gpu_frame_stats_pipeline_destroyed(0x100000000ull | 2, 1);
    EXPECT_EQ(s->pending_count, pending);
    EXPECT_EQ(s->live_pipelines, 0u);
    // Live is already 0, and this destroy keeps it there.
    gpu_frame_stats_pipeline_destroyed(0x100000000ull | 1, 0);
    EXPECT_EQ(s->live_pipelines, 0u);
    // The make counts, but a generation-0 destroy is ignored, so live stays 1 until the
    // generation-1 destroy below.
    gpu_frame_stats_pipeline_made(0x1, GPU_PRIMITIVE_TRIANGLES, 1);
    gpu_frame_stats_pipeline_destroyed(0x1, 0);  // generation 0: nothing
    EXPECT_EQ(s->live_pipelines, 1u);
    gpu_frame_stats_pipeline_destroyed(0x100000000ull | 1, 0);
    // The topology table grew with zero bytes to cover a far slot.
    gpu_frame_stats_pipeline_made(0x100000000ull | 700, GPU_PRIMITIVE_POINTS, 1);
    EXPECT_GE(s->topology_capacity, 701u);
    EXPECT_EQ(s->topology_by_slot[700], (u8)GPU_PRIMITIVE_POINTS);
    EXPECT_EQ(s->topology_by_slot[699], 0u);
    gpu_frame_stats_pipeline_destroyed(0x100000000ull | 700, 0);
}

// Freed records have a null label, so only live records are summed.
u64 live_sum(const GpuMemoryTracker* t) {
    u64 sum = 0;
    for (u32 i = 0; i < t->record_count; ++i)
        if (t->records[i].label) sum += t->records[i].size;
    return sum;
}

TEST(GpuMemoryTracker, RecordsAreReusedAndAllocatedIsTheSumOfLiveRecords) {
    const GpuMemoryTracker* t = gpu_memory_tracker();
    int owners[3];
    // A null label is stored as "unlabeled".
    const u32 a = gpu_memory_track(&owners[0], nullptr, GPU_MEMORY_BUFFER, 100, nullptr, 0);
    const u32 b = gpu_memory_track(&owners[1], "b", GPU_MEMORY_TEXTURE, 200, nullptr, 0);
    EXPECT_STREQ(t->records[a].label, "unlabeled");
    EXPECT_EQ(gpu_memory_allocated_bytes(), live_sum(t));
    gpu_memory_untrack(&owners[0]);
    EXPECT_EQ(t->records[a].label, nullptr);
    // The next track takes the id freed by untrack.
    EXPECT_EQ(gpu_memory_track(&owners[2], "c", GPU_MEMORY_BUFFER, 5, nullptr, 0), a);  // the freed id
    gpu_memory_untrack(&owners[0]);  // no record any more: nothing changes
    gpu_memory_set_size(b, 250);
    // An id past the record table changes nothing.
    gpu_memory_set_size(0xFFFFFFu, 1);  // out of range: ignored
    EXPECT_EQ(t->records[b].size, 250u);
    EXPECT_EQ(gpu_memory_allocated_bytes(), live_sum(t));
    gpu_memory_untrack(&owners[1]);
    gpu_memory_untrack(&owners[2]);
    EXPECT_EQ(gpu_memory_allocated_bytes(), live_sum(t));
}

TEST(GpuMemoryTracker, TheTableGrowsTo2048RecordsKeepingEarlierOnes) {
    const GpuMemoryTracker* t = gpu_memory_tracker();
    // Earlier tests of the binary leave records behind: grow past the capacity boundary ahead.
    u32 boundary = 1024;
    while (boundary < t->record_count) boundary *= 2;
    // Static, with 2*boundary+1 entries, so every owner address is distinct. The filler uses
    // indices below boundary, and the extra track uses the last entry.
    static std::vector<char> owners(2 * boundary + 1);
    std::vector<u32> ids;
    while (t->record_count < boundary) ids.push_back(gpu_memory_track(&owners[ids.size()], "grow", GPU_MEMORY_BUFFER, 1, nullptr, 0));
    const u32 first = ids.empty() ? 0 : ids.front();
    // This track crosses the capacity, so it gets id boundary while earlier records keep their
    // label and owner.
    const u32 id = gpu_memory_track(&owners.back(), "grow", GPU_MEMORY_BUFFER, 1, nullptr, 0);
    EXPECT_EQ(id, boundary);
    EXPECT_EQ(t->record_count, boundary + 1);
    if (!ids.empty()) {
        EXPECT_STREQ(t->records[first].label, "grow");
        EXPECT_EQ(t->records[first].owner, &owners[0]);
    }
    EXPECT_EQ(gpu_memory_allocated_bytes(), live_sum(t));
    for (size_t i = 0; i < ids.size(); ++i) gpu_memory_untrack(&owners[i]);
    gpu_memory_untrack(&owners.back());
    EXPECT_EQ(gpu_memory_allocated_bytes(), live_sum(t));
}

TEST(GpuMemoryTracker, ResidentBytesAreCountedUpTo4096Pages) {
    const u64 page = os_page_size();
    const u64 small = 5ull << 20, large = 20ull << 20;
    u8* a = (u8*)os_mem_alloc(small);
    u8* b = (u8*)os_mem_alloc(large);
    ASSERT_TRUE(a && b);
    // Writing every byte makes the pages resident before the query.
    memset(a, 1, small);
    memset(b, 1, large);
    EXPECT_EQ(gpu_memory_resident_bytes(a, small), small);
    EXPECT_EQ(gpu_memory_resident_bytes(b, large), 0u);  // more than 4096 pages: not queried
    // One byte past a page counts as two whole pages.
    EXPECT_EQ(gpu_memory_resident_bytes(a, page + 1), 2 * page);
    EXPECT_EQ(gpu_memory_resident_bytes(nullptr, small), 0u);
    EXPECT_EQ(gpu_memory_resident_bytes(a, 0), 0u);
    // A size just above 4 GiB must not wrap to one page.
    EXPECT_EQ(gpu_memory_resident_bytes(a, (4ull << 30) + page), 0u);
    // Drops the pages, so the same range then reports nothing resident.
    madvise(a, small, MADV_DONTNEED);
    EXPECT_EQ(gpu_memory_resident_bytes(a, small), 0u);
    os_mem_release(a, small);
    os_mem_release(b, large);
}

TEST(GpuMemoryStats, ReportGroupsByLabelAndCategoryLargestFirst) {
    static const char* texture_label = "texture";
    static const char* staged_label = "staged";
    static const char* empty_label = "empty";
    u8* mapped = (u8*)os_mem_alloc(64 * 1024);
    memset(mapped, 1, 64 * 1024);
    int owners[5];
    // The two "texture" records total 4 MB in one report line. With no mapped pointer they show
    // resident=n/a.
    gpu_memory_track(&owners[0], texture_label, GPU_MEMORY_TEXTURE, 3 << 20, nullptr, 0);
    gpu_memory_track(&owners[1], texture_label, GPU_MEMORY_TEXTURE, 1 << 20, nullptr, 0);
    // The 64 KB mapped region is resident after the memset.
    gpu_memory_track(&owners[2], staged_label, GPU_MEMORY_BUFFER, 1 << 20, mapped, 64 * 1024);
    // A record of size 0 is left out of the report.
    gpu_memory_track(&owners[3], empty_label, GPU_MEMORY_BUFFER, 0, nullptr, 0);
    u32 count = 1000;
    // The range is keyed by the address of `count`, and 1000 elements of 16 bytes make the 16000
    // bytes (15.63 KB) shown as used. 16000 / 65536 gives 24.4%.
    gpu_memory_range_add(staged_label, &count, 16);

    ThreadContext t;
    // The test expects the report only from a thread with this context installed. The new
    // std::thread below has none and logs nothing.
    tctx_create(&t, 0, 1, nullptr, nullptr, KX_MB(4), KX_KB(64));
    tctx_install(&t);
    std::string report;
    {
        ReportCapture cap;
        gpu_memory_stats_log();
        // A log line per report line, none with a line feed the logger would replace.
        ASSERT_GT(cap.messages.size(), 5u);
        for (const std::string& line : cap.messages) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            report += (report.empty() ? "" : "\n") + line;
        }
    }
    EXPECT_EQ(report.rfind("=== gpu memory stats ===\nprocess footprint (xcode): ", 0), 0u) << report;
    EXPECT_NE(report.find("\n  [texture] texture allocated=4 MB resident=n/a\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n  [buffer] staged allocated=1 MB resident=64 KB used=15.63 KB (24.4%)\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("empty"), std::string::npos) << report;
    EXPECT_LT(report.find("[texture] texture"), report.find("[buffer] staged"));  // largest first
    // The report ends with a line feed followed by 24 '=' characters.
    EXPECT_EQ(report.substr(report.size() - 25), "\n========================");

    // Off the main thread: nothing.
    {
        ReportCapture cap;
        std::thread([] { gpu_memory_stats_log(); }).join();
        EXPECT_TRUE(cap.messages.empty());
    }
    tctx_install(nullptr);
    // Unregisters the range before `count` goes out of scope. The second call finds nothing to
    // remove.
    gpu_memory_range_remove(&count);
    gpu_memory_range_remove(&count);  // not registered any more: nothing changes
    // owners[4] was never tracked, and untracking an unknown owner changes nothing.
    for (int& o : owners) gpu_memory_untrack(&o);
    os_mem_release(mapped, 64 * 1024);
}

}  // namespace
