// Pipeline compilation threads on the stand-in: pending pipelines that become ready at the next
// frame start or state query, the synchronous fallback with every job slot taken, failures
// reported at completion, orphaned jobs, and the pipeline cache's background save. A held stand-in
// driver keeps jobs pending; tests wait for the threads with gpu_compile_jobs_wait, never by time.
#include "engine/gpu/gpu_compile.h"

#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "gpu_test_support.h"
#include "os/os_files.h"

namespace {

// A 64-byte shader blob that starts with the DXBC tag and stores its own size at byte 24; the rest
// stays zero.
struct CompileDxbc64 {
    u8 bytes[64] = {'D', 'X', 'B', 'C'};
    CompileDxbc64() {
        const u32 size = sizeof bytes;
        memcpy(bytes + 24, &size, 4);
    }
};
static CompileDxbc64 g_compile_vs, g_compile_cs;

// Counts log messages exactly equal to line, so a message logged twice is caught.
static u32 compile_log_count(const LogCapture& log, const std::string& line) {
    u32 n = 0;
    for (u32 i = 0; i < log.count; ++i) n += line == log.messages[i];
    return n;
}

// Threads of this process whose name is `name`.
static u32 threads_named(const std::string& name) {
    // Each entry of /proc/self/task is one thread of this process, and its comm file holds the
    // thread's name.
    u32 n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        n += comm == name;
    }
    return n;
}

struct GpuCompileTest : ::testing::Test {
    GpuDevice* d = nullptr;
    GpuPipelineDesc desc;
    GpuComputePipelineDesc cdesc;
    std::string file;
    // The cache file is removed first so that no pipeline state comes from an earlier test's
    // cache; every pipeline starts asynchronous unless a test clears compile_async.
    void SetUp() override {
        // No cache file from an earlier test: every pipeline state is compiled afresh.
        char dir[1024];
        gpu_test_app_data();
        ASSERT_GT(os_app_data_dir("pipeline_cache", dir, sizeof dir), 0u);
        file = std::string(dir) + "/d3d12.kxa";
        std::filesystem::remove(file);
        d = gpu_test_start(0, 0);
        ASSERT_NE(d, nullptr);
        memset(&desc, 0, sizeof desc);
        desc.vs_code = g_compile_vs.bytes;
        desc.compile_async = 1;
        memset(&cdesc, 0, sizeof cdesc);
        cdesc.cs_code = g_compile_cs.bytes;
        cdesc.compile_async = 1;
    }
    void TearDown() override {
        // The hold is lifted before the threads stop, since a held driver would keep their jobs
        // from finishing; every job slot must be free afterwards.
        d3d12_shim_hold_pipeline_creation(0);
        gpu_compile_threads_stop();
        EXPECT_EQ(d->compile_queue.active, 0u);
        EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    }
    // Graphics pipeline handles carry extra bits; gpu_pipeline_bits gives the value the record
    // lookup and current_pipeline use.
    GpuPipelineRecord* rec(GpuPipeline p) { return gpu_pipeline_record(gpu_pipeline_bits(p)); }
    void frames(u32 n) {
        for (u32 i = 0; i < n; ++i) {
            gpu_begin_frame();
            gpu_end_frame();
        }
    }
};

TEST_F(GpuCompileTest, AnAsyncPipelineIsPendingUntilTheFrameStartAfterItsCompile) {
    // A synchronous pipeline is made first to have a ready one to bind; a different depth bias
    // keeps the held one from sharing its state.
    desc.compile_async = 0;
    const GpuPipeline ready = gpu_make_pipeline(&desc);
    desc.compile_async = 1;
    desc.depth_bias = 1.0f;  // another pipeline state
    d3d12_shim_hold_pipeline_creation(1);
    const GpuPipeline p = gpu_make_pipeline(&desc);
    ASSERT_NE(gpu_pipeline_bits(p), 0u);
    EXPECT_EQ(gpu_pipeline_state(p), (u32)GPU_PIPELINE_PENDING);
    // compile_job holds the job slot plus one, so 0 means no job.
    EXPECT_EQ(rec(p)->compile_job, 1u);
    EXPECT_EQ(gpu_pipelines_pending(), 1u);

    gpu_begin_frame();
    gpu_apply_pipeline(ready);
    EXPECT_EQ(d->current_pipeline, gpu_pipeline_bits(ready));
    d3d12_shim_clear_recorded();
    // Applying a pending pipeline records no command and clears the current pipeline, so draws
    // until the next bind see no ready pipeline.
    gpu_apply_pipeline(p);  // pending: nothing is bound and the current pipeline is cleared
    EXPECT_EQ(d3d12_shim_recorded_count(), 0u);
    EXPECT_EQ(d->current_pipeline, 0u);
    EXPECT_FALSE(d->pipeline_ready);
    gpu_end_frame();

    d3d12_shim_hold_pipeline_creation(0);
    gpu_compile_jobs_wait();
    // A finished job is picked up only on the owning thread, here at the next frame begin, which
    // stores the state, frees the slot and sets READY.
    EXPECT_EQ(rec(p)->pipeline_state, nullptr);  // finished, not yet completed on this thread
    gpu_begin_frame();
    EXPECT_NE(rec(p)->pipeline_state, nullptr);
    EXPECT_EQ(rec(p)->compile_job, 0u);
    EXPECT_EQ(d->compile_queue.active, 0u);
    EXPECT_EQ(gpu_pipeline_state(p), (u32)GPU_PIPELINE_READY);
    EXPECT_EQ(gpu_pipelines_pending(), 0u);
    d3d12_shim_clear_recorded();
    gpu_apply_pipeline(p);
    ASSERT_GT(d3d12_shim_recorded_count(), 0u);
    EXPECT_STREQ(d3d12_shim_recorded(0), "SetPipelineState");
    EXPECT_EQ(d->current_pipeline, gpu_pipeline_bits(p));
    EXPECT_TRUE(d->pipeline_ready);
    gpu_end_frame();
    gpu_destroy_pipeline(p);
    gpu_destroy_pipeline(ready);
}

TEST_F(GpuCompileTest, AStateQueryCompletesAFinishedJobAndTheCodeIsACopy) {
    // The job must keep its own copy of the shader code, since the caller's buffer may change
    // before the thread compiles it.
    CompileDxbc64 code;  // the caller's buffer, reused as soon as the make call returns
    cdesc.cs_code = code.bytes;
    d3d12_shim_hold_pipeline_creation(1);
    const GpuComputePipeline c = gpu_make_compute_pipeline(&cdesc);
    ASSERT_NE(c >> 32, 0u);
    const u32 slot = gpu_compute_pipeline_record(c)->compile_job - 1;
    ASSERT_NE(d->compile_queue.jobs[slot].code, nullptr);
    // The job's compute description points at the copy, not the caller's bytes, and the copy
    // matches them.
    EXPECT_NE(d->compile_queue.jobs[slot].compute_desc.CS.pShaderBytecode, (const void*)code.bytes);
    EXPECT_EQ(memcmp(d->compile_queue.jobs[slot].code, code.bytes, sizeof code.bytes), 0);
    memset(code.bytes, 0, sizeof code.bytes);
    d3d12_shim_hold_pipeline_creation(0);
    gpu_compile_jobs_wait();
    // The state query polls the finished job itself, which releases the copy.
    EXPECT_EQ(gpu_compute_pipeline_state(c), (u32)GPU_PIPELINE_READY);
    EXPECT_NE(gpu_compute_pipeline_record(c)->pipeline_state, nullptr);
    EXPECT_EQ(d->compile_queue.jobs[slot].code, nullptr);
    EXPECT_EQ(d->compile_queue.active, 0u);
    gpu_destroy_compute_pipeline(c);
}

TEST_F(GpuCompileTest, WithEverySlotTakenTheNextPipelineCompilesInTheCall) {
    d3d12_shim_hold_pipeline_creation(1);
    // Alternating graphics and compute pipelines fill every compile slot without exhausting either
    // pipeline pool.
    std::vector<GpuPipeline> pending;  // both pools together, as the graphics pool holds 256
    std::vector<GpuComputePipeline> pending_compute;
    for (u32 i = 0; i < GPU_COMPILE_SLOTS; ++i) {
        if (i % 2) {
            pending_compute.push_back(gpu_make_compute_pipeline(&cdesc));
            ASSERT_EQ(gpu_compute_pipeline_state(pending_compute.back()), (u32)GPU_PIPELINE_PENDING) << i;
            continue;
        }
        desc.depth_bias = (f32)i;
        pending.push_back(gpu_make_pipeline(&desc));
        ASSERT_EQ(gpu_pipeline_state(pending.back()), (u32)GPU_PIPELINE_PENDING) << i;
    }
    EXPECT_EQ(d->compile_queue.active, (u32)GPU_COMPILE_SLOTS);
    EXPECT_EQ(gpu_pipelines_pending(), (u32)GPU_COMPILE_SLOTS);
    desc.depth_bias = 1000.0f;
    // With no free slot, the make call compiles synchronously on this thread; the hold applies
    // only to the compile threads, so the pipeline is READY at once.
    const GpuPipeline now = gpu_make_pipeline(&desc);  // made on this thread: the hold does not stop it
    EXPECT_EQ(gpu_pipeline_state(now), (u32)GPU_PIPELINE_READY);
    EXPECT_EQ(rec(now)->compile_job, 0u);
    d3d12_shim_hold_pipeline_creation(0);
    gpu_compile_jobs_wait();
    // The frame completes every pipeline, and with enough new blobs it starts the cache save,
    // which takes one compile slot.
    frames(1);  // completes every pipeline and queues the cache's background save
    EXPECT_TRUE(d->pipeline_cache.saving);
    EXPECT_EQ(d->compile_queue.active, 1u);
    EXPECT_EQ(gpu_pipelines_pending(), 0u);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    EXPECT_EQ(d->compile_queue.active, 0u);
    for (GpuPipeline p : pending) {
        EXPECT_EQ(gpu_pipeline_state(p), (u32)GPU_PIPELINE_READY);
        gpu_destroy_pipeline(p);
    }
    for (GpuComputePipeline c : pending_compute) {
        EXPECT_EQ(gpu_compute_pipeline_state(c), (u32)GPU_PIPELINE_READY);
        gpu_destroy_compute_pipeline(c);
    }
    gpu_destroy_pipeline(now);
}

TEST_F(GpuCompileTest, FailedCompilesAreReportedOnceAtCompletion) {
    // One compute case with a name and one graphics case without, which the log line calls
    // 'unnamed'; both fail with E_INVALIDARG, shown as 0x80070057.
    struct Case { b32 compute; const char* name; const char* line; } cases[] = {
        {1, "blur", "gpu_make_compute_pipeline: 'blur' failed to compile (HRESULT 0x80070057)"},
        {0, nullptr, "gpu_make_pipeline: 'unnamed' failed to compile (HRESULT 0x80070057)"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        d3d12_shim_fail_call(c.compute ? "ID3D12Device::CreateComputePipelineState" : "ID3D12Device::CreateGraphicsPipelineState",
                             1, E_INVALIDARG);
        cdesc.name = c.name;
        desc.name = c.name;
        const GpuComputePipeline k = c.compute ? gpu_make_compute_pipeline(&cdesc) : 0;
        const GpuPipeline g = c.compute ? GpuPipeline{} : gpu_make_pipeline(&desc);
        // A handle is returned even when the compile will fail; the high 32 bits are nonzero for
        // any valid handle.
        ASSERT_NE(c.compute ? k >> 32 : gpu_pipeline_bits(g) >> 32, 0u);  // a handle, whatever the compile does
        gpu_compile_jobs_wait();
        frames(1);
        EXPECT_EQ(c.compute ? gpu_compute_pipeline_state(k) : gpu_pipeline_state(g), (u32)GPU_PIPELINE_FAILED);
        // A second frame checks that the failure is logged once, not again at each later poll.
        frames(1);
        EXPECT_EQ(compile_log_count(log, c.line), 1u) << c.line;
        EXPECT_EQ(gpu_pipelines_pending(), 0u);
        if (!c.compute) {
            gpu_begin_frame();
            gpu_apply_pipeline(g);
            EXPECT_EQ(d->current_pipeline, 0u);
            EXPECT_FALSE(d->pipeline_ready);
            gpu_end_frame();
            EXPECT_TRUE(rec(g)->compile_failed);
            // A failed pipeline keeps its root signature until it is destroyed, and binding it
            // behaves like a pending one.
            EXPECT_NE(rec(g)->root_signature, nullptr);  // kept until destroyed
            gpu_destroy_pipeline(g);
        } else {
            gpu_destroy_compute_pipeline(k);
        }
    }
}

TEST_F(GpuCompileTest, DestroyingPendingPipelinesLeaksNothing) {
    const u32 live_objects = d3d12_shim_live_objects();
    d3d12_shim_hold_pipeline_creation(1);
    const GpuPipeline p = gpu_make_pipeline(&desc);
    const GpuComputePipeline c = gpu_make_compute_pipeline(&cdesc);
    // Slots are kept by index because the destroys drop the records; the slots stay marked
    // orphaned so their finished results are thrown away.
    const u32 slots[] = {rec(p)->compile_job - 1, gpu_compute_pipeline_record(c)->compile_job - 1};
    gpu_destroy_pipeline(p);
    gpu_destroy_compute_pipeline(c);
    for (u32 s : slots) EXPECT_TRUE(d->compile_queue.slots[s].orphaned);
    EXPECT_EQ(gpu_pipelines_pending(), 0u);
    d3d12_shim_hold_pipeline_creation(0);
    gpu_compile_jobs_wait();
    // Four frames let the poll discard the orphaned results and the deferred releases run as each
    // frame slot comes round; the live-object count then matches the start.
    frames(4);  // the poll discards the results; the deferred releases run as the slots come round
    EXPECT_EQ(d->compile_queue.active, 0u);
    for (u32 s : slots) {
        EXPECT_EQ(d->compile_queue.jobs[s].code, nullptr);
        EXPECT_EQ(d->compile_queue.jobs[s].root_signature, nullptr);
        EXPECT_EQ(d->compile_queue.jobs[s].result, nullptr);
    }
    EXPECT_EQ(d3d12_shim_live_objects(), live_objects);
}

TEST_F(GpuCompileTest, StoppingTheThreadsFinishesTheJobsAndANewSubmitStartsThemAgain) {
    d3d12_shim_hold_pipeline_creation(1);
    const GpuPipeline p = gpu_make_pipeline(&desc);
    EXPECT_TRUE(d->compile_queue.started);
    // Starting the queue spawns two compile threads named gpu-compile.
    EXPECT_EQ(threads_named("gpu-compile"), 2u);
    d3d12_shim_hold_pipeline_creation(0);
    // Stopping joins the threads after they finish their jobs and polls once, completing the
    // pending pipeline; the next asynchronous make starts the threads again.
    gpu_compile_threads_stop();
    EXPECT_FALSE(d->compile_queue.started);
    EXPECT_NE(rec(p)->pipeline_state, nullptr);  // completed by the stop's poll
    desc.depth_bias = 2.0f;
    const GpuPipeline q = gpu_make_pipeline(&desc);
    EXPECT_TRUE(d->compile_queue.started);
    gpu_compile_jobs_wait();
    EXPECT_EQ(gpu_pipeline_state(q), (u32)GPU_PIPELINE_READY);
    gpu_destroy_pipeline(p);
    gpu_destroy_pipeline(q);
}

// The pipeline cache's background save, written by a compile thread.
struct GpuCompileSaveTest : GpuCompileTest {
    // Pipelines here are made synchronously so each call adds one blob to the cache at once.
    void SetUp() override {
        GpuCompileTest::SetUp();
        desc.compile_async = 0;
    }
    // Each pipeline gets depth bias i, so every call makes a new pipeline state and a new cache
    // blob.
    void make(u32 from, u32 n) {
        for (u32 i = from; i < from + n; ++i) {
            desc.depth_bias = (f32)i;
            EXPECT_EQ(gpu_pipeline_state(gpu_make_pipeline(&desc)), (u32)GPU_PIPELINE_READY);
        }
    }
    std::vector<u8> read() {
        std::ifstream in(file, std::ios::binary);
        return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(GpuCompileSaveTest, SixteenNewBlobsStartOneBackgroundSaveAtTheFrameStart) {
    // Fifteen new blobs start no save at the frame begin; the sixteenth does.
    make(0, 15);
    frames(1);
    EXPECT_FALSE(d->pipeline_cache.saving);
    EXPECT_FALSE(std::filesystem::exists(file));
    make(15, 1);
    gpu_begin_frame();
    EXPECT_TRUE(d->pipeline_cache.saving);
    EXPECT_EQ(d->pipeline_cache.built_count, 16u);
    gpu_end_frame();
    gpu_compile_jobs_wait();
    // The file stores its total length at byte 8 and its blob count at byte 112; from byte 120
    // come 16-byte entries whose first 8 bytes must rise strictly from one entry to the next.
    const std::vector<u8> f = read();
    ASSERT_GE(f.size(), 120u);
    u64 length = 0, count = 0;
    memcpy(&length, f.data() + 8, 8);
    memcpy(&count, f.data() + 112, 8);
    EXPECT_EQ(length, f.size());
    EXPECT_EQ(count, 16u);
    for (u32 i = 1; i < 16; ++i) {
        u64 a = 0, b = 0;
        memcpy(&a, f.data() + 120 + 16 * (i - 1), 8);
        memcpy(&b, f.data() + 120 + 16 * i, 8);
        EXPECT_LT(a, b) << i;
    }
    // The next frame's poll sees the save done and clears saving; no new blob means no second save
    // takes a slot.
    gpu_begin_frame();  // the poll ends the save; nothing new to save
    EXPECT_FALSE(d->pipeline_cache.saving);
    EXPECT_EQ(d->compile_queue.active, 0u);
    gpu_end_frame();
}

TEST_F(GpuCompileSaveTest, TheExitSaveWaitsForABackgroundSave) {
    make(0, 16);
    gpu_begin_frame();
    ASSERT_TRUE(d->pipeline_cache.saving);
    gpu_end_frame();
    make(16, 1);
    // The exit save waits for the running background save, then writes the file again with all 17
    // blobs.
    gpu_pipeline_cache_save();  // after the background save, with the 17th blob
    EXPECT_FALSE(d->pipeline_cache.saving);
    const std::vector<u8> f = read();
    ASSERT_GE(f.size(), 120u);
    u64 count = 0;
    memcpy(&count, f.data() + 112, 8);
    EXPECT_EQ(count, 17u);
}

}  // namespace
