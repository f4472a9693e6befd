// World build stage work of a full-size world that the terrain benchmarks (bench_dv_terrain.cpp:
// stamping with the road field, Terrain rows) leave out: the world textures' noise (stage 2: the
// four channels of the 64^3 volume and the 256^2 image with the lanes' range slots) and their
// packing into bytes (stage 3). On 1 and 4 lanes from one timing thread, each against a one-lane
// plain loop doing the same arithmetic (ratios below 1: faster). Target: 4 lanes at least 2.5x
// faster than 1.
#include <math.h>

#include <vector>

#include "bench_common.h"
#include "dravella/dv_world_textures.h"
#include "lib/allocator_arena_native.h"
#include "lib/noise.h"
#include "lib/random.h"

namespace {

// The generator's texture tables and buffers, as a first build makes them.
struct NoiseScene {
    DvTerrainGen gen = {};
    std::vector<f32> points3d, points2d, planes3d, planes2d, ranges;
    std::vector<u8> texels3d, texels2d;
    Allocator alloc;
};

std::vector<f32> feature_points(u32 count, u32 state) {
    std::vector<f32> p(count);
    for (f32& v : p) v = (f32)rng_mulberry32(&state);
    return p;
}

NoiseScene& noise_scene(void) {
    static NoiseScene* s = nullptr;
    if (s) return *s;
    s = new NoiseScene();
    allocator_from_arena(&s->alloc, arena_create(KX_MB(1), 0));
    DvTerrainGen* g = &s->gen;
    for (i32 k = 0; k < 3; ++k) {
        noise_perm_init(&g->noise3d_perm[k], 1337 + k, &s->alloc);
        noise_perm_init(&g->noise2d_perm[k], 1344 + k, &s->alloc);
    }
    s->points3d = feature_points(8 * 8 * 8 * 3, 1340);
    s->points2d = feature_points(16 * 16 * 16 * 3, 1347);
    s->planes3d.resize(4 * (size_t)DV_NOISE3D_TEXELS);
    s->planes2d.resize(4 * (size_t)DV_NOISE2D_TEXELS);
    s->ranges.resize(DV_NOISE_RANGE_SLOTS * DV_NOISE_RANGE_FLOATS);
    s->texels3d.resize(4 * (size_t)DV_NOISE3D_TEXELS);
    s->texels2d.resize(DV_NOISE2D_BYTES);
    g->cells3d = 8;
    g->cells2d = 16;
    g->points3d = s->points3d.data();
    g->points2d = s->points2d.data();
    g->planes3d = s->planes3d.data();
    g->planes2d = s->planes2d.data();
    g->noise_ranges = s->ranges.data();
    g->texels3d = s->texels3d.data();
    g->texels2d = s->texels2d.data();
    g->make_textures = 1;
    return *s;
}

void reset_ranges(std::vector<f32>& ranges) {
    for (u32 s = 0; s < DV_NOISE_RANGE_SLOTS; ++s)
        for (u32 k = 0; k < 4; ++k) {
            f32* r = &ranges[s * DV_NOISE_RANGE_FLOATS];
            r[k] = r[8 + k] = 1e30f;
            r[4 + k] = r[12 + k] = -1e30f;
        }
}

void noise_lane(void* user, u32 lane, u32 lanes) {
    DvTerrainGen* g = &((NoiseScene*)user)->gen;
    u64 r = lane_range(lane, lanes, DV_NOISE3D_SIZE);
    dv_noise3d_slices(g, (u32)r, (u32)(r >> 32), lane);
    r = lane_range(lane, lanes, DV_NOISE2D_SIZE);
    dv_noise2d_rows(g, (u32)r, (u32)(r >> 32), lane);
}

void pack_lane(void* user, u32 lane, u32 lanes) {
    DvTerrainGen* g = &((NoiseScene*)user)->gen;
    u64 r = lane_range(lane, lanes, DV_NOISE3D_TEXELS);
    dv_noise_pack(g, 1, (u32)r, (u32)(r >> 32));
    r = lane_range(lane, lanes, DV_NOISE2D_TEXELS);
    dv_noise_pack(g, 0, (u32)r, (u32)(r >> 32));
}

// Stage 2 then stage 3, as two frames of a build run them.
void BM_WorldNoise(benchmark::State& state) {
    NoiseScene& s = noise_scene();
    BenchLaneGroup* g = bench_lanes((u32)state.range(0));
    BenchWall wall;
    for (auto _ : state) {
        reset_ranges(s.ranges);
        bench_lanes_run(g, noise_lane, &s);
        bench_lanes_run(g, pack_lane, &s);
    }
    char key[64];
    snprintf(key, sizeof key, "world_noise/%d", (int)state.range(0));
    bench_ratio(state, key, BENCH_OURS, wall.seconds_per_iteration(state));
}

// The peer's cellular noise: the nearest of the 27 cells' feature points, capped at 1.
f64 peer_worley(const f32* points, i64 n, f64 x, f64 y, f64 z) {
    const f64 fx = floor(x), fy = floor(y), fz = floor(z);
    f64 best = 8.0;
    for (i32 dz = -1; dz <= 1; ++dz)
        for (i32 dy = -1; dy <= 1; ++dy)
            for (i32 dx = -1; dx <= 1; ++dx) {
                const i64 cx = (i64)fx + dx, cy = (i64)fy + dy, cz = (i64)fz + dz;
                const i64 k = ((cx % n + n) % n) + n * (((cy % n + n) % n) + n * ((cz % n + n) % n));
                const f64 px = cx + points[3 * k] - x, py = cy + points[3 * k + 1] - y, pz = cz + points[3 * k + 2] - z;
                best = fmin(best, px * px + py * py + pz * pz);
            }
    return fmin(sqrt(best), 1.0);
}

// The same channels in one plain loop over the volume and the image, then the same packing.
void BM_WorldNoisePeer(benchmark::State& state) {
    NoiseScene& s = noise_scene();
    const DvTerrainGen* g = &s.gen;
    BenchWall wall;
    for (auto _ : state) {
        f32 lo[8], hi[8];
        for (u32 k = 0; k < 8; ++k) lo[k] = 1e30f, hi[k] = -1e30f;
        for (u32 i = 0; i < DV_NOISE3D_TEXELS; ++i) {
            const f64 x = i & 63, y = (i >> 6) & 63, z = i >> 12;
            const f32 v[4] = {(f32)noise_perlin3_fbm(&g->noise3d_perm[0], x, y, z, 4, 4, 64),
                              (f32)noise_perlin3_fbm(&g->noise3d_perm[1], x, y, z, 8, 3, 64),
                              (f32)(1.0 - peer_worley(g->points3d, 8, x / 8.0, y / 8.0, z / 8.0)),
                              (f32)noise_perlin3_fbm(&g->noise3d_perm[2], x, y, z, 16, 2, 64)};
            for (u32 k = 0; k < 4; ++k) s.planes3d[k * (size_t)DV_NOISE3D_TEXELS + i] = v[k], lo[k] = fminf(lo[k], v[k]), hi[k] = fmaxf(hi[k], v[k]);
        }
        for (u32 i = 0; i < DV_NOISE2D_TEXELS; ++i) {
            const f64 x = i & 255, y = i >> 8;
            const f32 v[4] = {(f32)noise_perlin3_fbm(&g->noise2d_perm[0], x, y, 0.5, 4, 5, 256),
                              (f32)noise_perlin3_fbm(&g->noise2d_perm[1], x, y, 0.5, 8, 4, 256),
                              (f32)(1.0 - peer_worley(g->points2d, 16, x / 16.0, y / 16.0, 0.5)),
                              (f32)noise_perlin3_fbm(&g->noise2d_perm[2], x, y, 0.5, 16, 3, 256)};
            for (u32 k = 0; k < 4; ++k)
                s.planes2d[k * (size_t)DV_NOISE2D_TEXELS + i] = v[k], lo[4 + k] = fminf(lo[4 + k], v[k]), hi[4 + k] = fmaxf(hi[4 + k], v[k]);
        }
        for (u32 t = 0; t < 2; ++t) {
            const u64 n = t == 0 ? DV_NOISE3D_TEXELS : DV_NOISE2D_TEXELS;
            const f32* planes = t == 0 ? s.planes3d.data() : s.planes2d.data();
            u8* out = t == 0 ? s.texels3d.data() : s.texels2d.data();
            for (u32 k = 0; k < 4; ++k) {
                const f64 mn = lo[4 * t + k], scale = hi[4 * t + k] != lo[4 * t + k] ? 1.0 / ((f64)hi[4 * t + k] - mn) : 1.0;
                for (u64 i = 0; i < n; ++i) out[i * 4 + k] = (u8)floor(((f64)planes[k * n + i] - mn) * scale * 255.0 + 0.5);
            }
        }
        benchmark::DoNotOptimize(s.texels2d.data());
    }
    for (i64 lanes : {1, 4}) {
        char key[64];
        snprintf(key, sizeof key, "world_noise/%d", (int)lanes);
        bench_ratio(state, key, BENCH_PEER, wall.seconds_per_iteration(state));
    }
}

}  // namespace

BENCHMARK(BM_WorldNoisePeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WorldNoise)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
