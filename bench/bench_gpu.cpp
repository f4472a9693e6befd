// GPU layer hot paths on the stand-in, against memcpy of the same bytes in the same run:
// - gpu_staged_buffer_alloc_data of 1 MiB of 64-byte elements (one call, and one call per element);
// - the staged buffer's flush of that 1 MiB inside a frame (begin and end of the frame untimed);
// - gpu_stream_buffer_write of 1 MiB, which writes three copies and marks pages;
// - d3d12_texture_upload_copy of a 2048 x 2048 RGBA8 chain with all mips, against memcpy of its bytes;
// - gpu_pipeline_cache_load of a 1000-entry cache file, against reading the same file into fresh
//   memory from os_mem_alloc, as the load's table must be (the counter warm_arena_us: the same read
//   into a reused arena whose pages are already backed);
// - a pass of 10,000 gpu_draw calls after one bind, and with a bind before every draw, against a
//   plain loop appending the same draw records to the command list.
// Each pair prints its `ratio` (the project's time over its peer's) on whichever side runs second.
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_texture_upload.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/allocator_arena_native.h"
#include "os/os_files.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

#include <stdlib.h>

namespace {

constexpr u32 kBytes = 1u << 20;
constexpr u32 kStride = 64;
constexpr u32 kCount = kBytes / kStride;

void bench_gpu_start() {
    static bool started = false;
    if (started) return;
    started = true;
    static ThreadContext context;
    if (!tctx_get()) {
        tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(8), KX_KB(64));
        tctx_install(&context);
    }
    log_set_min_level((i32)LogLevel::LOG_WARN);
    bench_gpu_device_start(0, 0);
}

// Time spent inside the timed parts of a loop that also does untimed set-up per iteration.
struct BenchSpan {
    double seconds = 0.0;
    std::chrono::steady_clock::time_point start;
    void begin() { start = std::chrono::steady_clock::now(); }
    double end() {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += s;
        return s;
    }
    double per_iteration(const benchmark::State& state) const { return state.iterations() ? seconds / (double)state.iterations() : 0.0; }
};

std::vector<u8> bench_gpu_data() {
    std::vector<u8> v(kBytes);
    for (u32 i = 0; i < kBytes; ++i) v[i] = (u8)(i * 31);
    return v;
}

GpuStagedBuffer bench_gpu_staged() {
    GpuStagedBufferDesc desc = {};
    desc.type = GPU_BUFFER_STORAGE;
    desc.stride = kStride;
    desc.capacity = kCount;
    desc.label = "bench staged";
    GpuStagedBuffer s;
    gpu_staged_buffer_create(&s, &desc);
    return s;
}

void BM_MemcpyOneMiB(benchmark::State& state) {
    const std::vector<u8> src = bench_gpu_data();
    std::vector<u8> dst(kBytes);
    BenchWall wall;
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const double t = wall.seconds_per_iteration(state);
    for (const char* key : {"staged alloc_data 1 MiB", "staged alloc_data per element", "staged flush 1 MiB", "stream write 1 MiB"})
        bench_ratio(state, key, BENCH_PEER, t);
    state.SetBytesProcessed((i64)state.iterations() * kBytes);
}

void BM_StagedAllocDataOneMiB(benchmark::State& state) {
    bench_gpu_start();
    const std::vector<u8> src = bench_gpu_data();
    GpuStagedBuffer s = bench_gpu_staged();
    BenchWall wall;
    for (auto _ : state) {
        s.cursor = 0;
        s.dirty_count = 0;
        GpuStagedAlloc a;
        gpu_staged_buffer_alloc_data(&a, &s, src.data(), kCount);
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "staged alloc_data 1 MiB", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)state.iterations() * kBytes);
    gpu_staged_buffer_destroy(&s);
}

void BM_StagedAllocDataPerElement(benchmark::State& state) {
    bench_gpu_start();
    const std::vector<u8> src = bench_gpu_data();
    GpuStagedBuffer s = bench_gpu_staged();
    BenchWall wall;
    for (auto _ : state) {
        s.cursor = 0;
        s.dirty_count = 0;
        for (u32 i = 0; i < kCount; ++i) {
            GpuStagedAlloc a;
            gpu_staged_buffer_alloc_data(&a, &s, src.data() + (u64)i * kStride, 1);
        }
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "staged alloc_data per element", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)state.iterations() * kBytes);
    gpu_staged_buffer_destroy(&s);
}

void BM_StagedFlushOneMiB(benchmark::State& state) {
    bench_gpu_start();
    GpuStagedBuffer s = bench_gpu_staged();
    BenchSpan span;
    for (auto _ : state) {
        state.PauseTiming();
        gpu_begin_frame();
        gpu_staged_buffer_mark_dirty(&s, 0, kCount);
        state.ResumeTiming();
        span.begin();
        gpu_staged_buffer_flush(&s);
        span.end();
        state.PauseTiming();
        gpu_end_frame();
        state.ResumeTiming();
    }
    bench_ratio(state, "staged flush 1 MiB", BENCH_OURS, span.per_iteration(state));
    state.SetBytesProcessed((i64)state.iterations() * kBytes);
    gpu_staged_buffer_destroy(&s);
}

void BM_StreamWriteOneMiB(benchmark::State& state) {
    bench_gpu_start();
    static TlsfAllocator* heap = tlsf_create(KX_MB(1), KX_KB(64));
    Allocator alloc;
    allocator_from_tlsf(&alloc, heap);
    GpuStreamBufferDesc desc = {};
    desc.type = GPU_BUFFER_STORAGE;
    desc.stride = kStride;
    desc.capacity = kCount;
    desc.allocator = &alloc;
    desc.label = "bench stream";
    GpuStreamBuffer s;
    gpu_stream_buffer_create(&s, &desc);
    const std::vector<u8> src = bench_gpu_data();
    BenchWall wall;
    for (auto _ : state) {
        gpu_stream_buffer_write(&s, 0, src.data(), kCount);
        benchmark::ClobberMemory();
    }
    // The write fills three copies (one per frame slot) against the peer's one: par is 3.
    bench_ratio(state, "stream write 1 MiB", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["copies"] = GPU_FRAME_SLOTS;
    state.SetBytesProcessed((i64)state.iterations() * kBytes);
    gpu_stream_buffer_destroy(&s);
}

GpuTextureMipsDesc bench_gpu_chain() {
    GpuTextureMipsDesc m = {};
    m.kind = GPU_TEXTURE_KIND_2D;
    m.format = GPU_TEXTURE_FORMAT_RGBA8;
    m.width = m.height = 2048;
    m.mip_count = 12;
    return m;
}

void BM_MemcpyChain2048(benchmark::State& state) {
    const GpuTextureMipsDesc m = bench_gpu_chain();
    const u64 bytes = gpu_texture_desc_bytes(&m);
    std::vector<u8> src(bytes, 7), dst(bytes);
    BenchWall wall;
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "texture upload copy 2048 chain", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)(state.iterations() * bytes));
}

void BM_TextureUploadCopyChain2048(benchmark::State& state) {
    bench_gpu_start();
    const GpuTextureMipsDesc m = bench_gpu_chain();
    const u64 bytes = gpu_texture_desc_bytes(&m);
    std::vector<u8> src(bytes, 7);
    static TlsfAllocator* heap = tlsf_create(KX_MB(1), KX_KB(64));
    Allocator alloc;
    allocator_from_tlsf(&alloc, heap);
    GpuTextureUpload* up = d3d12_texture_upload_begin(&m, &alloc);
    BenchWall wall;
    for (auto _ : state) {
        d3d12_texture_upload_copy(up, src.data());
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "texture upload copy 2048 chain", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)(state.iterations() * bytes));
    gpu_texture_upload_end(up);
}

// A cache file of 1000 entries of 64-byte blobs for the running device, written once.
const char* bench_gpu_cache_file() {
    static bool written = false;
    GpuPipelineCacheState* c = &gpu_device()->pipeline_cache;
    if (!written && c->path) {
        written = true;
        const u32 count = 1000, blob = 64;
        const u64 data = 8 + 16ull * count + (u64)blob * count;
        std::vector<u8> f(GPU_PIPELINE_CACHE_HEADER + data);
        GpuPipelineCacheBlob h = {};
        h.header.magic = BLOB_ASSET_MAGIC;
        h.header.asset_size = f.size();
        h.header.asset_type_hash = fnv1a32_cstr("GpuPipelineCacheBlob");
        h.header.version = BLOB_ASSET_VERSION;
        h.cache_version = GPU_PIPELINE_CACHE_VERSION;
        h.backend = c->backend;
        h.vendor_id = c->vendor_id;
        h.device_id = c->device_id;
        h.driver_version = c->driver_version;
        h.data = BlobArray{16, (u32)data, 1, fnv1a32_cstr("u8")};
        memcpy(f.data(), &h, sizeof h);
        u8* d = f.data() + GPU_PIPELINE_CACHE_HEADER;
        const u64 n = count;
        memcpy(d, &n, 8);
        for (u32 i = 0; i < count; ++i) {
            const u64 key = 1000 + (u64)i * 7;
            const u32 offset = 8 + 16 * count + blob * i;
            memcpy(d + 8 + 16 * i, &key, 8);
            memcpy(d + 16 + 16 * i, &offset, 4);
            memcpy(d + 20 + 16 * i, &blob, 4);
            memset(d + offset, (int)i, blob);
        }
        os_write_file(c->path, f.data(), f.size());
    }
    return c->path;
}

// The peer reads the whole cache file into memory of its own from os_mem_alloc, as the load must
// keep its table in memory of its own for the run: fresh pages each time, released untimed (the
// load's release, standing for the device's shutdown, is untimed too). The same read into an arena
// reused every iteration, whose pages are already backed, is timed beside it for reference
// (`warm_arena_us`, not in the ratio).
void BM_ReadPipelineCacheFile(benchmark::State& state) {
    bench_gpu_start();
    const char* path = bench_gpu_cache_file();
    BenchSpan span;
    for (auto _ : state) {
        span.begin();
        const u64 size = os_file_size(path);
        void* p = size ? os_mem_alloc(size) : nullptr;
        const u32 got = p ? os_read_file_range(path, 0, (u32)size, p) : 0;
        state.SetIterationTime(span.end());
        benchmark::DoNotOptimize(got);
        if (p) os_mem_release(p, size);
    }
    bench_ratio(state, "pipeline cache load 1000", BENCH_PEER, span.per_iteration(state));
    Arena* a = arena_create(KX_MB(4), 0);
    BenchSpan warm;
    const u32 rounds = 200;
    for (u32 i = 0; i < rounds; ++i) {
        TempScope scope;
        temp_begin(&scope, a);
        Allocator al;
        allocator_from_arena(&al, a);
        warm.begin();
        OsFileData f = os_read_file(path, &al);
        warm.end();
        benchmark::DoNotOptimize(f.data);
        temp_end(&scope);
    }
    arena_destroy(a);
    state.counters["warm_arena_us"] = warm.seconds / rounds * 1e6;
}

void BM_PipelineCacheLoad1000(benchmark::State& state) {
    bench_gpu_start();
    bench_gpu_cache_file();
    GpuDevice* d = gpu_device();
    GpuPipelineCacheState* c = &d->pipeline_cache;
    BenchSpan span;
    for (auto _ : state) {
        // Timed: the load alone. Dropping the previous load stands for the device's shutdown.
        if (c->loaded_data) os_mem_release(c->loaded_data, c->loaded_size);
        if (c->path) os_mem_release(c->path, strlen(c->path) + 1);
        if (c->mutex) os_mutex_destroy(c->mutex);
        memset(c, 0, sizeof *c);
        span.begin();
        gpu_pipeline_cache_load(d);
        state.SetIterationTime(span.end());
        benchmark::DoNotOptimize(c->loaded_count);
    }
    if (c->loaded_count != 1000) state.SkipWithError("the cache file was not loaded");
    bench_ratio(state, "pipeline cache load 1000", BENCH_OURS, span.per_iteration(state));
}

// A target, a pipeline drawing into it and empty bindings, made once.
struct BenchDrawScene {
    GpuRenderTarget target;
    GpuPipeline pipeline;
    GpuBindings bindings;
    GpuPassDesc pass;
};

const BenchDrawScene& bench_draw_scene() {
    static BenchDrawScene scene;
    static bool made = false;
    if (made) return scene;
    made = true;
    bench_gpu_start();
    GpuRenderTargetDesc t;
    memset(&t, 0, sizeof t);
    t.width = 64;
    t.height = 64;
    scene.target = gpu_make_render_target(&t);
    static u8 code[64] = {'D', 'X', 'B', 'C'};
    const u32 size = sizeof code;
    memcpy(code + 24, &size, 4);
    GpuPipelineDesc p;
    memset(&p, 0, sizeof p);
    p.vs_code = code;
    p.color_attachment_count = 1;
    p.depth_test = 1;
    scene.pipeline = gpu_make_pipeline(&p);
    memset(&scene.bindings, 0, sizeof scene.bindings);
    memset(&scene.pass, 0, sizeof scene.pass);
    scene.pass.render_target = scene.target;
    return scene;
}

constexpr u32 kDraws = 10000;

// mode 0: the plain list calls; 1: gpu_draw after one bind; 2: a bind before every gpu_draw.
void bench_draw_pass(benchmark::State& state, u32 mode) {
    const BenchDrawScene& s = bench_draw_scene();
    GpuDevice* d = gpu_device();
    BenchSpan span;
    for (auto _ : state) {
        state.PauseTiming();
        gpu_begin_frame();
        gpu_begin_pass(&s.pass);
        gpu_apply_pipeline(s.pipeline);
        gpu_apply_bindings(&s.bindings);
        state.ResumeTiming();
        span.begin();
        if (mode == 0) {
            for (u32 i = 0; i < kDraws; ++i) d->cmd->DrawInstanced(3, 1, 0, 0);
        } else if (mode == 1) {
            for (u32 i = 0; i < kDraws; ++i) gpu_draw(3, 1);
        } else {
            for (u32 i = 0; i < kDraws; ++i) {
                gpu_apply_bindings(&s.bindings);
                gpu_draw(3, 1);
            }
        }
        span.end();
        state.PauseTiming();
        gpu_end_pass();
        gpu_end_frame();
        state.ResumeTiming();
    }
    const double t = span.per_iteration(state);
    if (mode == 0) {
        bench_ratio(state, "gpu_draw 10000 after one bind", BENCH_PEER, t);
        bench_ratio(state, "gpu_draw 10000 bind each", BENCH_PEER, t);
    } else {
        bench_ratio(state, mode == 1 ? "gpu_draw 10000 after one bind" : "gpu_draw 10000 bind each", BENCH_OURS, t);
    }
}

void BM_DrawListCalls10000(benchmark::State& state) { bench_draw_pass(state, 0); }
void BM_GpuDraw10000AfterOneBind(benchmark::State& state) { bench_draw_pass(state, 1); }
void BM_GpuDraw10000BindEach(benchmark::State& state) { bench_draw_pass(state, 2); }

BENCHMARK(BM_MemcpyOneMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StagedAllocDataOneMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StagedAllocDataPerElement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StagedFlushOneMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamWriteOneMiB)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_MemcpyChain2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextureUploadCopyChain2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPipelineCacheFile)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipelineCacheLoad1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawListCalls10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpuDraw10000AfterOneBind)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpuDraw10000BindEach)->Unit(benchmark::kMicrosecond);

}  // namespace
