// The asset system's two hot paths against their plain peers.
//
// load_2000_small_on_4_lanes: 2000 cooked blobs of 1 to 4 KB requested at once and loaded by one
// frame of 4 lanes (asynchronous reads into the lanes' heaps, header and structure checks,
// commit), then released. The peer, timed in the same iterations on the same 4 lanes, reads the
// same files (each lane a quarter of them) with open/read/close into a buffer of its own: the
// same bytes read on the same threads, without the checks and the commit.
// zstd_decode_large_asset / zstd_load_large_asset: a 64 MiB blob stored compressed (level 3).
// asset_zstd_decompress alone, and the whole load of the asset through the system on one lane
// (read, decompress, checks, commit), each against the `zstd -d -q -c <file>` command writing to
// /dev/null on the same file. The command's process start (measured on a tiny frame before the
// loop, counter command_start_ms) is taken off its time; what remains of the difference is that
// the command reads the file (from the page cache) while the decode alone starts from memory.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "engine/assets/asset_system.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

extern char** environ;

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
        if (!mkdtemp(pattern)) {
            fprintf(stderr, "bench_assets: cannot make a folder under /tmp\n");
            abort();
        }
        path = pattern;
        previous = std::filesystem::current_path().string();
        std::filesystem::current_path(path);
    }
    ~BenchFolder() {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};

// Lanes 1..n-1 on threads of their own; frame() runs one load step on every lane, then the commit.
// run_peer() runs a peer's function on every lane in the frame's place.
typedef void (*LanePeerFn)(void* user, u32 lane, u32 lanes);

struct Lanes {
    u32 count;
    AssetSystem* system = nullptr;
    LanePeerFn peer = nullptr;  // set by lane 0 before the frame's first meeting, read after it
    void* peer_user = nullptr;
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
                    if (peer) peer(peer_user, lane, count);
                    else asset_system_update(system, lane);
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
        if (peer) peer(peer_user, 0, count);
        else asset_system_update(system, 0);
        meet();
        if (!peer) asset_resolve_deps(system, count);
        meet();
        tctx_reset_scratch();
    }
    void run_peer(LanePeerFn fn, void* user) {
        peer = fn;
        peer_user = user;
        frame();
        peer = nullptr;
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

// The peer of the 2000 loads: lane k reads files k, k + lanes, ... into a buffer of its own.
struct PlainReads {
    const std::vector<std::string>* paths;
    std::vector<u8> buffers[4];
    u64 read[4];
};

void plain_reads_lane(void* user, u32 lane, u32 lanes) {
    PlainReads* p = (PlainReads*)user;
    u64 read = 0;
    for (size_t i = lane; i < p->paths->size(); i += lanes) {
        int fd = open((*p->paths)[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = read_all(fd, p->buffers[lane]);
        close(fd);
        read += (u64)(n > 0 ? n : 0);
    }
    p->read[lane] = read;
}

void load_2000_small_on_4_lanes(benchmark::State& state) {
    BenchFolder folder;
    enum { kFiles = 2000, kLanes = 4 };
    std::vector<std::string> paths;
    u64 total_bytes = 0;
    std::filesystem::create_directories("cooked/bench");
    for (u32 i = 0; i < kFiles; ++i) {
        char p[64];
        snprintf(p, sizeof p, "cooked/bench/%04u.kxa", i);
        paths.push_back(p);
        std::vector<u8> b = header_blob(1024 + (i * 37) % 3072, i);
        total_bytes += b.size();
        os_write_file(p, b.data(), b.size());
    }
    Lanes lanes(kLanes);
    AssetSystemInitDesc d = bench_desc();
    AssetSystem* system = asset_system_create(&d);
    lanes.system = system;
    std::vector<AssetHandle> handles(kFiles);
    PlainReads plain = {};
    plain.paths = &paths;
    for (std::vector<u8>& b : plain.buffers) b.resize(1 << 16);
    double system_seconds = 0, plain_seconds = 0, request_seconds = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (u32 i = 0; i < kFiles; ++i) handles[i] = asset_load(system, AssetLoadDesc{paths[i].c_str(), nullptr, nullptr, nullptr});
        request_seconds += seconds_since(t0);
        lanes.frame();
        double s = seconds_since(t0);
        u32 not_ready = 0;
        for (u32 i = 0; i < kFiles; ++i) {
            not_ready += !asset_is_ready(system, handles[i]);
            asset_release(system, handles[i]);
        }
        system_seconds += s;
        state.SetIterationTime(s);

        Clock::time_point t1 = Clock::now();
        lanes.run_peer(plain_reads_lane, &plain);
        plain_seconds += seconds_since(t1);
        const u64 read = plain.read[0] + plain.read[1] + plain.read[2] + plain.read[3];
        if (not_ready || read != total_bytes) {
            state.SkipWithError(not_ready ? "an asset did not load" : "the plain reads missed bytes");
            break;
        }
    }
    if (!state.iterations() || system_seconds <= 0) return;
    const double n = (double)state.iterations();
    bench_ratio(state, "assets/load_2000_small_4_lanes", BENCH_PEER, plain_seconds / n);
    bench_ratio(state, "assets/load_2000_small_4_lanes", BENCH_OURS, system_seconds / n);
    state.counters["assets_per_s"] = benchmark::Counter((double)kFiles * n / system_seconds);
    state.counters["plain_reads_per_s"] = benchmark::Counter((double)kFiles * n / plain_seconds);
    state.counters["request_share"] = benchmark::Counter(request_seconds / system_seconds);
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

// Wall time of `zstd -d -q -c <path>` with its output thrown away; -1 when it fails. The command
// is started without a shell, so the path is passed as it is and never parsed.
double zstd_command_seconds(const char* path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {(char*)"zstd", (char*)"-d", (char*)"-q", (char*)"-c", (char*)path, nullptr};
    Clock::time_point t = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "zstd", &actions, nullptr, argv, environ);
    int status = 0;
    if (rc == 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    double s = seconds_since(t);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// The large blob written compressed into the working folder, the command checked and its start
// cost measured (the fastest of five runs on a tiny frame), and one lane with an asset system.
struct ZstdBench {
    BenchFolder folder;
    LargeAsset& asset;
    double command_start = -1;
    Lanes lanes{1};
    AssetSystem* system = nullptr;
    Arena* arena = nullptr;
    Allocator a = {};
    explicit ZstdBench(LargeAsset& large) : asset(large) {
        std::filesystem::create_directories("cooked/big");
        os_write_file("cooked/big/blob.kxa.zst", asset.packed.data(), asset.packed.size());
        arena = arena_create(KX_GB(1), 0);
        allocator_from_arena(&a, arena);
        const u8 tiny_plain[16] = {};
        u32 tiny_size = 0;
        void* tiny = asset_zstd_compress(tiny_plain, sizeof tiny_plain, 3, &a, &tiny_size);
        if (tiny) os_write_file("tiny.zst", tiny, tiny_size);
        arena_reset(arena);
        for (u32 i = 0; tiny && i < 5; ++i) {
            double s = zstd_command_seconds("tiny.zst");
            if (s < 0) break;
            if (command_start < 0 || s < command_start) command_start = s;
        }
        if (command_start >= 0 && zstd_command_seconds("cooked/big/blob.kxa.zst") < 0) command_start = -1;
        AssetSystemInitDesc d = bench_desc();
        system = asset_system_create(&d);
        lanes.system = system;
        AssetTypeHooks big = {fnv1a32_cstr("BenchBlob"), nullptr, nullptr, 1};
        asset_register_type(system, &big);
    }
    ~ZstdBench() { arena_destroy(arena); }
    // The command's time on the large file less its start; -1 when it failed.
    double command_seconds() {
        double s = zstd_command_seconds("cooked/big/blob.kxa.zst");
        return s < 0 ? -1 : KX_MAX(s - command_start, 1e-9);
    }
};

LargeAsset& large_asset() {
    static LargeAsset asset;
    return asset;
}

void zstd_large_asset_pair(benchmark::State& state, bool whole_load) {
    ZstdBench b(large_asset());
    if (b.command_start < 0) {
        state.SkipWithError("the zstd command is not installed or failed");
        return;
    }
    double ours_seconds = 0, command_seconds = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        bool ok;
        if (whole_load) {
            AssetHandle h = asset_load(b.system, AssetLoadDesc{"cooked/big/blob.kxa", nullptr, "BenchBlob", nullptr});
            b.lanes.frame();
            ok = asset_is_ready(b.system, h);
            asset_release(b.system, h);
        } else {
            u32 size = 0;
            void* out = asset_zstd_decompress(b.asset.packed.data(), (u32)b.asset.packed.size(), &b.a, &size);
            ok = out && size == b.asset.plain.size();
            arena_reset(b.arena);
        }
        double s = seconds_since(t0);
        ours_seconds += s;
        state.SetIterationTime(s);

        double c = b.command_seconds();
        if (!ok || c < 0) {
            state.SkipWithError(!ok ? "the large asset did not decode or load" : "the zstd command failed");
            break;
        }
        command_seconds += c;
    }
    if (!state.iterations() || ours_seconds <= 0) return;
    const double n = (double)state.iterations();
    const char* key = whole_load ? "assets/zstd_load_64MiB" : "assets/zstd_decode_64MiB";
    bench_ratio(state, key, BENCH_PEER, command_seconds / n);
    bench_ratio(state, key, BENCH_OURS, ours_seconds / n);
    state.counters["decode_MB_per_s"] = benchmark::Counter(b.asset.plain.size() * n / ours_seconds / 1e6);
    state.counters["command_start_ms"] = benchmark::Counter(b.command_start * 1e3);
    state.SetBytesProcessed((int64_t)(b.asset.plain.size() * state.iterations()));
}

void zstd_decode_large_asset(benchmark::State& state) { zstd_large_asset_pair(state, false); }
void zstd_load_large_asset(benchmark::State& state) { zstd_large_asset_pair(state, true); }

}  // namespace

BENCHMARK(load_2000_small_on_4_lanes)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(zstd_decode_large_asset)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(zstd_load_large_asset)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
