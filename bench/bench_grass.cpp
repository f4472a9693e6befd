// Grass preparation: grass_system_prepare on one field of 20,164 tiles (one ring of tile size 1 and
// outer radius 71) with 4 kinds, per frame (the camera moves one tile each frame, so the ring's
// positions are recomputed), against a plain loop doing the same ring, distance and frustum tests
// over the same tiles into a plain array. The system also builds its four kinds' tile lists from
// the selection, which the peer does not. After its timing the peer checks that the system selects
// exactly its tiles, in its order.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

const v3 kPositions[4] = {{-0.5f, 0, 0}, {0.5f, 0, 0}, {0.5f, 1, 0}, {-0.5f, 1, 0}};
const v2 kUvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
const u16 kIndices[6] = {0, 1, 2, 0, 2, 3};

// A view along +z: near z >= -5, two side planes at 45 degrees, y within +-10, far z <= 200.
Camera bench_camera(f32 x) {
    Camera c = {};
    c.pos = v3{x, 0, 0};
    const f32 h = 0.7071f;
    const f32 planes[6][4] = {{0, 0, 1, 5}, {h, 0, h, -h * x}, {-h, 0, h, h * x}, {0, 1, 0, 10}, {0, -1, 0, 10}, {0, 0, -1, 200}};
    memcpy(c.frustum.planes, planes, sizeof planes);
    return c;
}

struct GrassBench {
    Arena* arena = nullptr;
    Allocator alloc = {};
    GrassSystem* s = nullptr;
    u32 field = 0;
};

GrassBench* bench_grass() {
    static GrassBench b;
    if (b.s) return &b;
    static ThreadContext context;
    if (!tctx_get()) {
        tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&context);
    }
    log_set_min_level((i32)LogLevel::LOG_WARN);
    if (!gpu_is_initialized()) {
        bench_gpu_device_start(0, 0);
    }
    b.arena = arena_create(KX_GB(1), 0);
    allocator_from_arena(&b.alloc, b.arena);
    GrassSystemDesc sd = {16, 20000};
    b.s = grass_system_create(&b.alloc, &sd);
    GrassFieldDesc fd = {};
    fd.rings[0] = {1.0f, 0.0f, 71.0f};
    fd.mesh_kind_capacity = 4;
    b.field = grass_field_create(b.s, &fd);
    const f32 bands[4][2] = {{0, 20}, {15, 40}, {35, 60}, {55, 0}};
    for (u32 k = 0; k < 4; ++k) {
        GrassMeshKindDesc d = {};
        d.positions = kPositions;
        d.uvs = kUvs;
        d.vertex_count = 4;
        d.indices = kIndices;
        d.index_count = 6;
        d.pos_min = v3{-0.5f, 0, 0};
        d.pos_extent = v3{1, 1, 0};
        d.props.material = (const MaterialBlobAsset*)&kPositions;  // kept by address only
        d.props.instances_per_tile_max = 16;
        d.props.min_view_distance = bands[k][0];
        d.props.max_view_distance = bands[k][1];
        grass_add_mesh_kind(b.s, b.field, nullptr, &d);
    }
    return &b;
}

void BM_GrassSystemPrepare(benchmark::State& state) {
    GrassBench* b = bench_grass();
    u32 frame = 0;
    BenchWall wall;
    for (auto _ : state) {
        Camera c = bench_camera((f32)(frame++ & 1));
        grass_system_prepare(b->s, nullptr, &c);
        benchmark::DoNotOptimize(grass_field_get(b->s, b->field)->visible_count);
    }
    bench_ratio(state, "grass prepare", BENCH_OURS, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_GrassSystemPrepare)->Unit(benchmark::kMicrosecond);

void BM_GrassPlainLoopPeer(benchmark::State& state) {
    const i32 side = 142;
    std::vector<f32> offsets((size_t)side * side * 2), positions(offsets.size());
    for (i32 r = 0; r < side; ++r)
        for (i32 c = 0; c < side; ++c) {
            offsets[(size_t)(c + r * side) * 2] = (f32)(c - side / 2);
            offsets[(size_t)(c + r * side) * 2 + 1] = (f32)(r - side / 2);
        }
    std::vector<GrassVisibleTile> out((size_t)side * side);
    u32 frame = 0, last = 0;
    BenchWall wall;
    for (auto _ : state) {
        Camera cam = bench_camera((f32)(frame++ & 1));
        const f32 ax = floorf(cam.pos.x + 0.5f), az = floorf(cam.pos.z + 0.5f);
        for (size_t i = 0; i < positions.size(); i += 2) {
            positions[i] = ax + offsets[i];
            positions[i + 1] = az + offsets[i + 1];
        }
        u32 n = 0;
        for (size_t t = 0; t < (size_t)side * side; ++t) {
            const f32 x = positions[t * 2], z = positions[t * 2 + 1];
            const f32 dx = x + 0.5f - cam.pos.x, dz = z + 0.5f - cam.pos.z, d2 = dx * dx + dz * dz, d = sqrtf(d2);
            if (d + 0.7071f < 0.0f || d - 0.7071f >= 71.0f) continue;
            bool inside = true;
            for (u32 p = 0; p < 6 && inside; ++p) {
                const f32* pl = cam.frustum.planes[p];
                const f32 px = pl[0] > 0 ? x + 1 : x, py = pl[1] > 0 ? 4.0f : 0.0f, pz = pl[2] > 0 ? z + 1 : z;
                inside = pl[0] * px + pl[1] * py + pl[2] * pz >= -pl[3];
            }
            if (inside) out[n++] = GrassVisibleTile{x, z, 1.0f, d2};
        }
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
        last = n;
    }
    bench_ratio(state, "grass prepare", BENCH_PEER, wall.seconds_per_iteration(state));
    // Fairness check, outside the timing: the system, prepared for the peer's last camera, must
    // hold exactly the peer's tiles in the same order.
    GrassBench* b = bench_grass();
    Camera cam = bench_camera((f32)((frame - 1) & 1));
    grass_system_prepare(b->s, nullptr, &cam);
    const GrassField* f = grass_field_get(b->s, b->field);
    if (f->visible_count != last || memcmp(f->visible, out.data(), (size_t)last * sizeof(GrassVisibleTile)) != 0)
        state.SkipWithError("the system and the peer select different tiles");
}
BENCHMARK(BM_GrassPlainLoopPeer)->Unit(benchmark::kMicrosecond);

}  // namespace
