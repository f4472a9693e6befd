// The asset system's two hot paths against their plain peers.
//
// load_2000_small_on_4_lanes: 2000 cooked blobs of 1 to 4 KB requested at once and loaded by one
// frame of 4 lanes (asynchronous reads into the lanes' heaps, header and structure checks,
// commit), then released. The peer, timed in the same iterations, reads the same files one after
// the other with open/read/close into one buffer. Counters: assets per second and the ratio of
// the two rates (above 1: the asset system is faster).
// zstd_large_asset: a 64 MiB blob stored compressed (level 3). asset_zstd_decompress alone, and
// the whole load of the asset through the system on one lane (read, decompress, checks, commit),
// each against `zstd -d -c <file> > /dev/null` on the same file (process start included, which is
// small against the decode). Counter: the ratio of the command's time to ours (above 1: faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_system.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

namespace {

typedef std::chrono::steady_clock Clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

ssize_t read_all(int fd, std::vector<u8>& buffer) {
    ssize_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) return total;
        total += n;
    }
}

// A working folder of its own for the run.
struct BenchFolder {
    std::string path, previous;
    BenchFolder() {
        char pattern[] = "/tmp/kx_bench_assets_XXXXXX";
        path = mkdtemp(pattern);
        previous = std::filesystem::current_path().string();
        std::filesystem::current_path(path);
    }
    ~BenchFolder() {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};

// Lanes 1..n-1 on threads of their own; frame() runs one load step on every lane, then the commit.
struct Lanes {
    u32 count;
    AssetSystem* system = nullptr;
    ThreadContext main = {};
    std::vector<std::thread> threads;
    LaneBarrier barrier = {};
    std::atomic<bool> quit{false};
    void meet() { lane_barrier_wait(&barrier, count, "asset bench frame", nullptr, 0); }
    explicit Lanes(u32 n) : count(n) {
        tctx_create(&main, 0, n, &barrier, nullptr, KX_GB(1), 0);
        tctx_install(&main);
        for (u32 lane = 1; lane < n; ++lane) {
            threads.emplace_back([this, lane] {
                ThreadContext c;
                tctx_create(&c, lane, count, &barrier, nullptr, KX_GB(1), 0);
                tctx_install(&c);
                for (;;) {
                    meet();
                    if (quit) break;
                    asset_system_update(system, lane);
                    meet();
                    meet();
                    tctx_reset_scratch();
                }
                arena_destroy(c.temp[0]);
                arena_destroy(c.temp[1]);
            });
        }
    }
    ~Lanes() {
        quit = true;
        meet();
        for (std::thread& t : threads) t.join();
        tctx_install(nullptr);
        arena_destroy(main.temp[0]);
        arena_destroy(main.temp[1]);
    }
    void frame() {
        meet();
        asset_system_update(system, 0);
        meet();
        asset_resolve_deps(system, count);
        meet();
        tctx_reset_scratch();
    }
};

std::vector<u8> header_blob(u32 payload, u32 seed) {
    std::vector<u8> b(sizeof(BlobAssetHeader) + payload);
    BlobAssetHeader* h = (BlobAssetHeader*)b.data();
    h->magic = BLOB_ASSET_MAGIC;
    h->version = BLOB_ASSET_VERSION;
    h->asset_size = b.size();
    h->asset_type_hash = fnv1a32_cstr("BenchBlob");
    std::mt19937 rng(seed);
    for (u32 i = sizeof(BlobAssetHeader); i < b.size(); ++i) b[i] = (u8)(rng() % 16);
    return b;
}

AssetSystemInitDesc bench_desc() {
    AssetSystemInitDesc d = {};
    d.skip_builtin = 1;
    d.skip_path_hooks = 1;
    d.heap_reserve = KX_MB(256);
    d.lane_heap_reserve = KX_GB(1);
    return d;
}

void load_2000_small_on_4_lanes(benchmark::State& state) {
    BenchFolder folder;
    enum { kFiles = 2000 };
    std::vector<std::string> paths;
    u64 total_bytes = 0;
    for (u32 i = 0; i < kFiles; ++i) {
        char p[64];
        snprintf(p, sizeof p, "cooked/bench/%04u.kxa", i);
        paths.push_back(p);
        std::vector<u8> b = header_blob(1024 + (i * 37) % 3072, i);
        total_bytes += b.size();
        std::filesystem::create_directories("cooked/bench");
        os_write_file(p, b.data(), b.size());
    }
    Lanes lanes(4);
    AssetSystemInitDesc d = bench_desc();
    AssetSystem* system = asset_system_create(&d);
    lanes.system = system;
    std::vector<AssetHandle> handles(kFiles);
    std::vector<u8> buffer(1 << 16);
    double system_seconds = 0, plain_seconds = 0, request_seconds = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (u32 i = 0; i < kFiles; ++i) handles[i] = asset_load(system, AssetLoadDesc{paths[i].c_str(), nullptr, nullptr, nullptr});
        request_seconds += seconds_since(t0);
        lanes.frame();
        double s = seconds_since(t0);
        for (u32 i = 0; i < kFiles; ++i) {
            if (!asset_is_ready(system, handles[i])) state.SkipWithError("an asset did not load");
            asset_release(system, handles[i]);
        }
        system_seconds += s;
        state.SetIterationTime(s);

        Clock::time_point t1 = Clock::now();
        u64 read = 0;
        for (const std::string& p : paths) {
            int fd = open(p.c_str(), O_RDONLY);
            ssize_t n = read_all(fd, buffer);
            close(fd);
            read += (u64)n;
        }
        plain_seconds += seconds_since(t1);
        benchmark::DoNotOptimize(read);
    }
    state.counters["assets_per_s"] = benchmark::Counter((double)kFiles * state.iterations() / system_seconds);
    state.counters["plain_reads_per_s"] = benchmark::Counter((double)kFiles * state.iterations() / plain_seconds);
    state.counters["request_share"] = benchmark::Counter(request_seconds / system_seconds);
    state.counters["ratio_vs_plain"] = benchmark::Counter(plain_seconds / system_seconds);
    state.SetBytesProcessed((int64_t)(total_bytes * state.iterations()));
}

struct LargeAsset {
    std::vector<u8> plain;
    std::vector<u8> packed;
    LargeAsset() {
        plain = header_blob(KX_MB(64) - sizeof(BlobAssetHeader), 7);
        // Runs of repeated bytes between the noise, so that the ratio is that of real data (about 3:1).
        for (size_t i = sizeof(BlobAssetHeader); i + 64 < plain.size(); i += 200) memset(&plain[i], (int)(i & 0xFF), 64);
        Arena* arena = arena_create(KX_GB(1), 0);
        Allocator a;
        allocator_from_arena(&a, arena);
        u32 size = 0;
        u8* out = (u8*)asset_zstd_compress(plain.data(), (u32)plain.size(), 3, &a, &size);
        packed.assign(out, out + size);
        arena_destroy(arena);
    }
};

double zstd_command_seconds(const char* path) {
    std::string command = std::string("zstd -d -q -c ") + path + " > /dev/null";
    Clock::time_point t = Clock::now();
    int rc = system(command.c_str());
    double s = seconds_since(t);
    return rc == 0 ? s : -1;
}

void zstd_large_asset(benchmark::State& state) {
    BenchFolder folder;
    static LargeAsset asset;
    std::filesystem::create_directories("cooked/big");
    os_write_file("cooked/big/blob.kxa.zst", asset.packed.data(), asset.packed.size());
    if (zstd_command_seconds("cooked/big/blob.kxa.zst") < 0) {
        state.SkipWithError("the zstd command is not installed");
        return;
    }
    Lanes lanes(1);
    AssetSystemInitDesc d = bench_desc();
    AssetSystem* system = asset_system_create(&d);
    lanes.system = system;
    AssetTypeHooks big = {fnv1a32_cstr("BenchBlob"), nullptr, nullptr, 1};
    asset_register_type(system, &big);
    Arena* arena = arena_create(KX_GB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    double decode_seconds = 0, load_seconds = 0, command_seconds = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        u32 size = 0;
        void* out = asset_zstd_decompress(asset.packed.data(), (u32)asset.packed.size(), &a, &size);
        double s = seconds_since(t0);
        if (!out || size != asset.plain.size()) state.SkipWithError("decompression failed");
        arena_reset(arena);
        decode_seconds += s;
        state.SetIterationTime(s);

        Clock::time_point t1 = Clock::now();
        AssetHandle h = asset_load(system, AssetLoadDesc{"cooked/big/blob.kxa", nullptr, "BenchBlob", nullptr});
        lanes.frame();
        load_seconds += seconds_since(t1);
        if (!asset_is_ready(system, h)) state.SkipWithError("the large asset did not load");
        asset_release(system, h);

        command_seconds += zstd_command_seconds("cooked/big/blob.kxa.zst");
    }
    arena_destroy(arena);
    state.counters["decode_MB_per_s"] = benchmark::Counter(asset.plain.size() * state.iterations() / decode_seconds / 1e6);
    state.counters["ratio_decode_vs_cmd"] = benchmark::Counter(command_seconds / decode_seconds);
    state.counters["ratio_load_vs_cmd"] = benchmark::Counter(command_seconds / load_seconds);
    state.SetBytesProcessed((int64_t)(asset.plain.size() * state.iterations()));
}

}  // namespace

BENCHMARK(load_2000_small_on_4_lanes)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(zstd_large_asset)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
