// Thumbnail cache files and the resolve reference against plain peers in the same run:
// - a 256 x 256 picture written as a cache file and read back (compression, blob layout, file
//   write and rename, file read, checks, decompression), against libzstd compressing and
//   decompressing the same pixels alone;
// - the resolve at supersample 4 over 256 x 256 output pixels (coverage, mean of covered texels,
//   tone-mapping, sRGB encoding), against a plain loop that only averages each 4 x 4 block.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/editor/editor_thumbnail_resolve.h"
#include "lib/hash.h"
#include "os/os_files.h"

namespace {

// Side of the output picture. The HDR source below is four times this per axis, for supersample 4.
const u32 kSize = 256;

// A picture with flat areas and edges, like a rendered subject on a transparent ground.
std::vector<u8> thumb_picture() {
    // RGBA8, four interleaved bytes per pixel.
    std::vector<u8> px((size_t)kSize * kSize * 4);
    for (u32 y = 0; y < kSize; ++y)
        for (u32 x = 0; x < kSize; ++x) {
            u8* p = &px[((size_t)y * kSize + x) * 4];
            const f32 dx = (f32)x - 128.0f, dy = (f32)y - 128.0f;
            // A disc of radius 90 centred on (128, 128). (0, 0) lies outside since 128² + 128² =
            // 32768 > 8100, and every outside pixel is all zeros.
            const bool in = dx * dx + dy * dy < 90.0f * 90.0f;
            // Small periodic variation inside the disc gives the compressor texture rather than
            // one flat colour.
            p[0] = in ? (u8)(60 + (x * 3 + y) % 40) : 0;
            p[1] = in ? (u8)(90 + (y * 5) % 30) : 0;
            p[2] = in ? (u8)(120 + ((x ^ y) & 15)) : 0;
            p[3] = in ? 255 : 0;
        }
    return px;
}

// Makes a temporary folder, changes into it and writes a 5-byte asset file so `os_file_info` has a
// size and modification time. The destructor restores the previous working folder and deletes the
// temporary one. A failed `chdir` aborts.
struct BenchFolder {
    std::string previous, dir;
    BenchFolder() {
        char cwd[4096];
        previous = getcwd(cwd, sizeof cwd) ? cwd : ".";
        char pattern[] = "/tmp/kx_bench_thumb_XXXXXX";
        // `mkdtemp` rewrites the XXXXXX in place, which is why the pattern is a writable array.
        dir = mkdtemp(pattern);
        if (chdir(dir.c_str()) != 0) abort();
        os_make_dirs("cooked/models");
        FILE* f = fopen("cooked/models/crate.kxa", "wb");
        fwrite("crate", 1, 5, f);
        fclose(f);
    }
    ~BenchFolder() {
        if (chdir(previous.c_str()) != 0) abort();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) abort();
    }
};

void BM_ThumbCacheWriteRead(benchmark::State& state) {
    bench_lanes_install_main(bench_lanes(1));  // the IO system's lanes have scratch memory
    BenchFolder folder;
    std::vector<u8> px = thumb_picture();
    EditorThumbnailIoSlot w = {}, r = {};
    w.arena = arena_create(KX_MB(16), KX_KB(256));
    r.arena = arena_create(KX_MB(16), KX_KB(256));
    char path[64];
    const char* asset = "cooked/models/crate.kxa";
    // The cache file name is derived from the 64-bit FNV-1a hash of the asset path.
    editor_thumbnails_cache_path(fnv1a64(asset, strlen(asset)), path, sizeof path);
    OsFileInfo info = os_file_info(asset);
    EditorThumbnailInput in = {(char*)asset, info.size, (i64)info.modified, 0, 0};
    // Both slots get the same paths, stage hash and size, so the reader finds the file the writer
    // wrote.
    for (EditorThumbnailIoSlot* s : {&w, &r}) {
        s->cache_path = path;
        s->asset_path = (char*)asset;
        s->stage_hash = 7;
        s->size = kSize;
    }
    w.pixels = px.data();
    w.inputs = &in;
    w.input_count = 1;
    BenchWall wall;
    for (auto _ : state) {
        // Each round trip starts from empty arenas.
        arena_reset(w.arena);
        arena_reset(r.arena);
        editor_thumbnails_write_cache(&w);
        editor_thumbnails_read_cache(&r);
        // The round trip must report success on both sides and return byte-identical pixels.
        if (!w.ok || !r.ok || memcmp(r.pixels, px.data(), px.size()) != 0) state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(r.pixels);
    }
    bench_ratio(state, "thumbnail cache file 256 px, write and read", BENCH_OURS, wall.seconds_per_iteration(state));
    arena_destroy(w.arena);
    arena_destroy(r.arena);
}

void BM_ZstdPixelsAlone(benchmark::State& state) {
    std::vector<u8> px = thumb_picture();
    // `ZSTD_compressBound` is the worst-case compressed size, so compression never runs out of
    // room.
    std::vector<u8> packed(ZSTD_compressBound(px.size())), back(px.size());
    BenchWall wall;
    for (auto _ : state) {
        const size_t n = ZSTD_compress(packed.data(), packed.size(), px.data(), px.size(), 3);
        // Returns either the decompressed size or an error code, so one comparison with the pixel
        // count catches both a failure and a short result.
        const size_t m = ZSTD_decompress(back.data(), back.size(), packed.data(), n);
        if (m != px.size()) state.SkipWithError("zstd failed");
        benchmark::DoNotOptimize(back.data());
    }
    bench_ratio(state, "thumbnail cache file 256 px, write and read", BENCH_PEER, wall.seconds_per_iteration(state));
}

struct HdrBlock {
    std::vector<f32> color, depth;
    // A 1024 x 1024 source with four floats of colour and one of depth per texel.
    HdrBlock() : color((size_t)kSize * 4 * kSize * 4 * 4), depth((size_t)kSize * 4 * kSize * 4) {
        const u32 w = kSize * 4;
        for (u32 y = 0; y < w; ++y)
            for (u32 x = 0; x < w; ++x) {
                const size_t i = (size_t)y * w + x;
                const f32 dx = (f32)x - 512.0f, dy = (f32)y - 512.0f;
                // Depth is 0.5 inside a disc of radius 360 around (512, 512) and 0 outside, giving
                // the resolve covered and uncovered texels.
                depth[i] = dx * dx + dy * dy < 360.0f * 360.0f ? 0.5f : 0.0f;
                color[i * 4 + 0] = 0.2f + (f32)(x % 17) * 0.05f;
                color[i * 4 + 1] = 0.4f + (f32)(y % 13) * 0.03f;
                // Blue above 1.0 gives the tone mapping real HDR values to compress.
                color[i * 4 + 2] = 1.5f;
                color[i * 4 + 3] = 1.0f;
            }
    }
};

void BM_ThumbResolveRef(benchmark::State& state) {
    HdrBlock hdr;
    std::vector<u8> out((size_t)kSize * kSize * 4);
    BenchWall wall;
    for (auto _ : state) {
        editor_thumbnail_resolve_ref(hdr.color.data(), hdr.depth.data(), 4, EDITOR_TONEMAP_ACES_FITTED, kSize, kSize, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    bench_ratio(state, "thumbnail resolve s = 4, 256 x 256", BENCH_OURS, wall.seconds_per_iteration(state));
}

void BM_PlainBlockAverage(benchmark::State& state) {
    HdrBlock hdr;
    // Float output: the plain peer does no tone mapping or sRGB encoding.
    std::vector<f32> out((size_t)kSize * kSize * 4);
    const u32 w = kSize * 4;
    BenchWall wall;
    for (auto _ : state) {
        for (u32 y = 0; y < kSize; ++y)
            for (u32 x = 0; x < kSize; ++x) {
                f32 sum[4] = {0, 0, 0, 0};
                for (u32 j = 0; j < 4; ++j)
                    for (u32 i = 0; i < 4; ++i) {
                        // Source row 4y + j, column 4x + i, four floats per texel. For x = 1, y =
                        // 0, i = j = 0 this is texel 4, offset 16.
                        const f32* c = &hdr.color[((size_t)(4 * y + j) * w + 4 * x + i) * 4];
                        for (u32 k = 0; k < 4; ++k) sum[k] += c[k];
                    }
                // Divides by 16, the number of texels in a 4 x 4 block.
                for (u32 k = 0; k < 4; ++k) out[((size_t)y * kSize + x) * 4 + k] = sum[k] / 16.0f;
            }
        benchmark::DoNotOptimize(out.data());
    }
    bench_ratio(state, "thumbnail resolve s = 4, 256 x 256", BENCH_PEER, wall.seconds_per_iteration(state));
}

}  // namespace

BENCHMARK(BM_ZstdPixelsAlone)->UseRealTime();
BENCHMARK(BM_ThumbCacheWriteRead)->UseRealTime();
BENCHMARK(BM_PlainBlockAverage)->UseRealTime();
BENCHMARK(BM_ThumbResolveRef)->UseRealTime();
