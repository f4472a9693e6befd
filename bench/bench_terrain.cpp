// Terrain renderer: leaf building of a 4097 x 4097 chunk on 1 and 4 lanes (run from one timing
// thread, bench_lanes) against a plain one-thread loop computing the same minima, maxima and
// errors, and node selection over that chunk against a plain loop that tests every node of every
// level by the same rules. Both selections list the same nodes (a node drawn whole, or drawn in the
// quarters whose children are out of their range); the peer checks that after its timing. The
// project also fills each record's geometry and morph fields and hands the records to the GPU's
// stream buffer (a few dozen records), which the peer does not.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/terrain/terrain.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

constexpr u32 kRes = 4097;

void start_device() {
    static ThreadContext context;
    if (!tctx_get()) {
        tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(8), KX_KB(64));
        tctx_install(&context);
    }
    if (gpu_is_initialized()) return;
    log_set_min_level((i32)LogLevel::LOG_WARN);
    bench_gpu_device_start(0, 0);
}

const std::vector<u16>& heights() {
    static std::vector<u16> h;
    if (h.empty()) {
        h.resize((size_t)kRes * kRes);
        for (u32 j = 0; j < kRes; ++j)
            for (u32 i = 0; i < kRes; ++i)
                h[(size_t)j * kRes + i] = (u16)(32768 + 12000 * sinf(i * 0.013f) * cosf(j * 0.021f) + 3000 * sinf((i + j) * 0.17f));
    }
    return h;
}

struct Scene {
    Arena* arena;
    Allocator alloc;
    TerrainSystem* system;
    TerrainChunk* chunk;
};

Scene* scene() {
    static Scene* s = nullptr;
    if (s) return s;
    start_device();
    s = new Scene();
    s->arena = arena_create(KX_GB(2), KX_MB(1));
    allocator_from_arena(&s->alloc, s->arena);
    TerrainSystemDesc d = {};
    s->system = terrain_system_create(&s->alloc, &d);
    TerrainChunkDesc c = {};
    c.heights = heights().data();
    c.resolution = kRes;
    c.size_x = c.size_z = 4096.0f;
    c.height_scale = 400.0f;
    c.origin_x = c.origin_z = -2048.0f;
    s->chunk = terrain_chunk_get(s->system, terrain_chunk_create(s->system, nullptr, &c));
    return s;
}

// Each lane builds its share of the pending leaves.
void build_lane(void* user, u32 lane, u32 lanes) {
    Scene* s = (Scene*)user;
    const u64 r = lane_range(lane, lanes, terrain_system_pending_leaves(s->system));
    terrain_system_build_leaves(s->system, (u32)r, (u32)(r >> 32));
}

void build_on_lanes(Scene* s, u32 lanes) { bench_lanes_run(bench_lanes(lanes), build_lane, s); }

void BM_TerrainLeaves(benchmark::State& state) {
    Scene* s = scene();
    u32 lanes = (u32)state.range(0);
    BenchWall wall;
    for (auto _ : state) {
        build_on_lanes(s, lanes);
        benchmark::DoNotOptimize(s->chunk->leaf_errors[0]);
    }
    char key[64];
    snprintf(key, sizeof key, "terrain leaves lanes:%u", lanes);
    bench_ratio(state, key, BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * (int64_t)kRes * kRes);
}

// The peer: per leaf, the minimum and maximum over its samples, then per level the largest gap
// between each sample's bilinear height and the coarse triangle through the level's corners, with
// every height sampled where it is needed.
void BM_TerrainLeavesPlainLoop(benchmark::State& state) {
    Scene* s = scene();
    const TerrainChunk* c = s->chunk;
    const u32 gd = 32, levels = 6, last = kRes - 1;
    u32 n = c->nodes_x[levels - 1];
    std::vector<u16> lo((size_t)n * n), hi((size_t)n * n);
    std::vector<f32> errors((size_t)n * n * levels);
    BenchWall wall;
    for (auto _ : state) {
        for (u32 leaf = 0; leaf < n * n; ++leaf) {
            u32 x0 = (leaf % n) * gd, z0 = (leaf / n) * gd;
            u32 x1 = x0 + gd < last ? x0 + gd : last, z1 = z0 + gd < last ? z0 + gd : last;
            u16 mn = 65535, mx = 0;
            for (u32 j = z0; j <= z1; ++j)
                for (u32 k = x0; k <= x1; ++k) {
                    u16 v = c->heights[(size_t)j * kRes + k];
                    mn = v < mn ? v : mn;
                    mx = v > mx ? v : mx;
                }
            lo[leaf] = mn;
            hi[leaf] = mx;
            for (u32 l = 0; l + 1 < levels; ++l) {
                u32 e = 1u << (levels - 1 - l);
                f32 worst = 0;
                for (u32 j = z0; j <= z1; ++j) {
                    u32 j0 = j / e * e, j1 = j0 + e < last ? j0 + e : last;
                    f32 fz = j1 > j0 ? (f32)(j - j0) / (f32)(j1 - j0) : 0.0f;
                    for (u32 k = x0; k <= x1; ++k) {
                        u32 k0 = k / e * e, k1 = k0 + e < last ? k0 + e : last;
                        f32 fx = k1 > k0 ? (f32)(k - k0) / (f32)(k1 - k0) : 0.0f;
                        f32 h10 = terrain_chunk_sample(c, k1, j0), h01 = terrain_chunk_sample(c, k0, j1);
                        f32 in = fx + fz > 1.0f ? terrain_chunk_sample(c, k1, j1) * (fx + fz - 1.0f) + h01 * (1.0f - fx) + h10 * (1.0f - fz)
                                                : terrain_chunk_sample(c, k0, j0) * (1.0f - fx - fz) + h10 * fx + h01 * fz;
                        worst = fmaxf(worst, fabsf(terrain_chunk_sample(c, k, j) - in));
                    }
                }
                errors[(size_t)leaf * levels + l] = worst;
            }
            errors[(size_t)leaf * levels + levels - 1] = 0;
        }
        benchmark::DoNotOptimize(errors.data());
    }
    const double t = wall.seconds_per_iteration(state);
    bench_ratio(state, "terrain leaves lanes:1", BENCH_PEER, t);
    bench_ratio(state, "terrain leaves lanes:4", BENCH_PEER, t);
    state.SetItemsProcessed(state.iterations() * (int64_t)kRes * kRes);
}
// The peer first, so that each lane count prints its own ratio.
BENCHMARK(BM_TerrainLeavesPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TerrainLeaves)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

Scene* ready_scene() {
    Scene* s = scene();
    if (!s->chunk->ready) {
        build_on_lanes(s, 1);
        terrain_system_finalize_chunks(s->system, nullptr);
    }
    return s;
}

// A camera at the chunk's centre, 50 above, looking along +x with a 90-degree horizontal view.
Camera bench_camera() {
    Camera cam = {};
    cam.pos = v3{0.0f, 250.0f, 0.0f};
    const f32 k = 0.70710678f;
    f32 planes[6][4] = {{k, 0, k, 0}, {k, 0, -k, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}, {1, 0, 0, 0}, {-1, 0, 0, 2000}};
    memcpy(cam.frustum.planes, planes, sizeof planes);
    return cam;
}

void BM_TerrainSelect(benchmark::State& state) {
    Scene* s = ready_scene();
    Camera cam = bench_camera();
    u32 drawn = 0;
    BenchWall wall;
    for (auto _ : state) {
        terrain_system_set_camera(s->system, &cam, 0.0f, 0.0f);
        drawn = terrain_select_nodes(s->system);
        benchmark::DoNotOptimize(drawn);
    }
    bench_ratio(state, "terrain select", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["records"] = drawn;
}
BENCHMARK(BM_TerrainSelect)->Unit(benchmark::kMicrosecond);

struct PlainNode {
    u32 level, x, z, quarters;  // quarters: bit q set when quarter q is drawn at this level
};

bool plain_outside(const Camera& cam, const aabb& b) {
    for (u32 i = 0; i < 6; ++i) {
        const f32* pl = cam.frustum.planes[i];
        f32 px = pl[0] >= 0 ? b.max.x : b.min.x, py = pl[1] >= 0 ? b.max.y : b.min.y, pz = pl[2] >= 0 ? b.max.z : b.min.z;
        if (pl[0] * px + pl[1] * py + pl[2] * pz + pl[3] < 0) return true;
    }
    return false;
}

f32 plain_distance2(const Camera& cam, const aabb& b) {
    f32 dx = fmaxf(fmaxf(cam.pos.x - b.max.x, 0.0f), b.min.x - cam.pos.x);
    f32 dy = fmaxf(fmaxf(cam.pos.y - b.max.y, 0.0f), b.min.y - cam.pos.y);
    f32 dz = fmaxf(fmaxf(cam.pos.z - b.max.z, 0.0f), b.min.z - cam.pos.z);
    return dx * dx + dy * dy + dz * dz;
}

// The peer: every node of every level is culled and range-tested. A node in its own range is
// drawn whole when it is out of its children's range (or at the finest level); otherwise it draws
// the quarters whose child is in view but out of the child level's range.
void BM_TerrainSelectPlainLoop(benchmark::State& state) {
    Scene* s = ready_scene();
    const TerrainChunk* c = s->chunk;
    Camera cam = bench_camera();
    TerrainLodParams p = {};
    terrain_lod_ranges(&p, 6, s->system->view_distance, s->system->lod_ratio);
    std::vector<PlainNode> nodes(4096);
    u32 drawn = 0;
    BenchWall wall;
    for (auto _ : state) {
        drawn = 0;
        for (u32 l = 0; l < 6; ++l)
            for (u32 z = 0; z < c->nodes_z[l]; ++z)
                for (u32 x = 0; x < c->nodes_x[l]; ++x) {
                    aabb b = terrain_node_bounds(c, l, x, z);
                    if (plain_outside(cam, b)) continue;
                    f32 d2 = plain_distance2(cam, b);
                    if (d2 > p.range[l] * p.range[l]) continue;
                    u32 quarters = 0;
                    if (l == 5 || d2 > p.range[l + 1] * p.range[l + 1]) {
                        quarters = 15;
                    } else {
                        for (u32 q = 0; q < 4; ++q) {
                            u32 cx = 2 * x + (q & 1), cz = 2 * z + (q >> 1);
                            if (cx >= c->nodes_x[l + 1] || cz >= c->nodes_z[l + 1]) continue;
                            aabb cb = terrain_node_bounds(c, l + 1, cx, cz);
                            if (!plain_outside(cam, cb) && plain_distance2(cam, cb) > p.range[l + 1] * p.range[l + 1]) quarters |= 1u << q;
                        }
                    }
                    if (quarters && drawn < nodes.size()) nodes[drawn++] = PlainNode{l, x, z, quarters};
                }
        benchmark::DoNotOptimize(nodes.data());
    }
    bench_ratio(state, "terrain select", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["records"] = drawn;
    // Fairness check, outside the timing: the system lists the same number of records.
    terrain_system_set_camera(s->system, &cam, 0.0f, 0.0f);
    if (terrain_select_nodes(s->system) != drawn) state.SkipWithError("the system and the peer select different nodes");
}
BENCHMARK(BM_TerrainSelectPlainLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
