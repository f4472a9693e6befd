// Lighting features on the CPU:
// - Decal dispatch (cull against the frustum, insertion sort by priority and age, pack into 64-byte
//   GPU records) of 256 and 4096 visible decals, against the same cull and pack with
//   std::stable_sort; both write the same records in the same order (checked before the loop).
//   BM_DecalStableSortPack/N carries the ratio of BM_DecalCullSortPack/N to it: the insertion sort
//   is quadratic, the ratio shows where it stops paying.
// - 10,000 renderer_update_local_light calls (each a changed description: validation, pool lookup,
//   upload into the light stream) against a plain loop converting the same descriptions into an
//   array of 48-byte records with the same validation: the ratio is the price of the handle lookup
//   and the stream bookkeeping.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/features/decals/decals.h"
#include "engine/rendering/features/lights/lighting_cluster.h"
#include "engine/rendering/renderer.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

// A decal set outside any renderer: records, sort scratch, every decal inside a wide frustum.
struct BenchDecals {
    // The decal slots the dispatch reads; keys and slots are its sort scratch, and out takes the
    // packed records. Every vector is sized to n, so up to n visible decals fit without a bounds
    // check.
    std::vector<DecalRecord> records;
    std::vector<u64> keys;
    std::vector<u32> slots;
    std::vector<DecalGpu> out;
    DecalsGpu d = {};
    explicit BenchDecals(u32 n) : records(n), keys(n), slots(n), out(n) {
        // A fixed seed makes each construction build the same positions and priorities, so both
        // benchmarks for one N cull and sort the same input.
        srand(7);
        for (u32 i = 0; i < n; ++i) {
            DecalRecord* r = &records[i];
            memset(r, 0, sizeof *r);
            // Positions spread over [-100, 99] in x and z, with y at 0, so every decal lies well
            // inside kWidePlanes.
            r->desc.position[0] = (f32)(rand() % 200) - 100.0f;
            r->desc.position[2] = (f32)(rand() % 200) - 100.0f;
            r->desc.rotation[3] = 1.0f;
            r->desc.size[0] = r->desc.size[1] = r->desc.size[2] = 2.0f;
            r->desc.color[3] = 1.0f;
            r->desc.layers = 0xFF;
            // Only four priorities, so many decals share one and their order rests on the sequence
            // tie-break.
            r->desc.priority = (u8)(rand() % 4);
            r->sequence = i;
            r->enabled = 1;
            r->image[0] = r->image[1] = r->image[2] = DECAL_NO_IMAGE;
        }
        // slot_count equals n and every slot is enabled, so the dispatch walks all records.
        d.max_decals = n;
        d.records = records.data();
        d.slot_count = n;
        d.sort_keys = keys.data();
        d.sort_slots = slots.data();
    }
};

// Each plane is (a, b, c, d); a point is kept while a*x + b*y + c*z + d >= -radius. With d = 1000,
// x = -100 against {1, 0, 0, 1000} gives 900, so every decal passes every plane.
const f32 kWidePlanes[6][4] = {{1, 0, 0, 1000}, {-1, 0, 0, 1000}, {0, 1, 0, 1000}, {0, -1, 0, 1000}, {0, 0, 1, 1000}, {0, 0, -1, 1000}};

// The peer's cull, sort and pack; returns the records written.
u32 decals_stable_sort_pack(BenchDecals* b, std::vector<std::pair<u64, u32>>* visible) {
    u32 n = 0;
    for (u32 slot = 0; slot < b->d.slot_count; ++slot) {
        const DecalRecord* rec = &b->records[slot];
        if (!rec->enabled) continue;
        const RendererDecalDesc* s = &rec->desc;
        // Half the box diagonal: with each size 2 this is 0.5 * sqrt(12), about 1.73.
        const f32 radius = 0.5f * sqrtf(s->size[0] * s->size[0] + s->size[1] * s->size[1] + s->size[2] * s->size[2]);
        bool in = true;
        for (u32 p = 0; p < 6 && in; ++p)
            if (kWidePlanes[p][0] * s->position[0] + kWidePlanes[p][1] * s->position[1] + kWidePlanes[p][2] * s->position[2] +
                    kWidePlanes[p][3] <
                -radius)
                in = false;
        // The key holds 255 - priority in the high 32 bits, so a higher priority sorts first. It
        // holds ~sequence in the low bits, so a newer decal sorts first within a priority. For
        // example, priority 3 and sequence 5 give high 252 and low 0xFFFFFFFA.
        if (!in) continue;
        (*visible)[n++] = {((u64)(255u - s->priority) << 32) | (u64)(~rec->sequence), slot};
    }
    // Only the key is compared; sequences are unique here, so no two keys tie.
    std::stable_sort(visible->begin(), visible->begin() + n, [](const auto& a, const auto& c) { return a.first < c.first; });
    for (u32 i = 0; i < n; ++i) decal_pack(&b->records[(*visible)[i].second], &b->out[i]);
    return n;
}

// Both roles build the same key from the range, which is how bench_ratio pairs
// BM_DecalCullSortPack/N with BM_DecalStableSortPack/N. At most 35 characters are written, so 48
// bytes is enough.
void decal_ratio(benchmark::State& state, BenchRole role, double seconds) {
    char key[48];
    snprintf(key, sizeof key, "lighting/decals_cull_sort_pack/%u", (u32)state.range(0));
    bench_ratio(state, key, role, seconds);
}

void BM_DecalCullSortPack(benchmark::State& state) {
    BenchDecals b((u32)state.range(0));
    {
        std::vector<std::pair<u64, u32>> visible(b.records.size());
        const u32 expect = decals_stable_sort_pack(&b, &visible);
        // The peer's output is copied aside first because the dispatch writes into the same b.out.
        std::vector<DecalGpu> peer(b.out.begin(), b.out.begin() + expect);
        // Both the count and the bytes of every record must match, or the run is skipped instead
        // of timed.
        if (decals_cull_sort_pack(&b.d, kWidePlanes, b.out.data()) != expect ||
            memcmp(peer.data(), b.out.data(), expect * sizeof(DecalGpu)) != 0) {
            state.SkipWithError("the dispatch and its peer write different records");
            return;
        }
    }
    // Timing starts after the check, so the peer's run and the comparison are not counted.
    BenchWall wall;
    for (auto _ : state) {
        u32 n = decals_cull_sort_pack(&b.d, kWidePlanes, b.out.data());
        benchmark::DoNotOptimize(n);
        // Keeps the writes to b.out from being dropped as unused.
        benchmark::ClobberMemory();
    }
    decal_ratio(state, BENCH_OURS, wall.seconds_per_iteration(state));
}

void BM_DecalStableSortPack(benchmark::State& state) {
    BenchDecals b((u32)state.range(0));
    // visible is allocated once outside the loop, so its allocation stays out of the peer's time.
    std::vector<std::pair<u64, u32>> visible(b.records.size());
    BenchWall wall;
    for (auto _ : state) {
        u32 n = decals_stable_sort_pack(&b, &visible);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    decal_ratio(state, BENCH_PEER, wall.seconds_per_iteration(state));
}

BENCHMARK(BM_DecalCullSortPack)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->UseRealTime();
BENCHMARK(BM_DecalStableSortPack)->Arg(16)->Arg(64)->Arg(256)->Arg(4096)->UseRealTime();

// Sets both the renderer's light budget and the number of descriptions in each frame.
enum : u32 { kLights = 10000 };

struct BenchLights {
    RendererState* r;
    std::vector<u64> handles;
    std::vector<RendererLocalLightDesc> descs;
};

// Light i sits on a 100-wide grid, at x = i % 100 and z = i / 100, moved 0.5 in z on odd frames.
// For example, i = 250 on frame 1 lands at x 50, z 2.5. Odd i also get a downward direction and
// cone values.
RendererLocalLightDesc bench_light(u32 i, u32 frame) {
    RendererLocalLightDesc d = {};
    d.position[0] = (f32)(i % 100);
    d.position[2] = (f32)(i / 100) + (f32)(frame & 1) * 0.5f;
    d.radius = 4.0f;
    d.color[0] = 1.0f;
    d.color[1] = 0.8f;
    d.color[2] = 0.5f;
    d.intensity = 20.0f;
    if (i & 1) {
        d.direction[1] = -1.0f;
        d.cone_outer = 0.6f;
        d.cone_inner = 0.4f;
    }
    return d;
}

BenchLights* bench_lights() {
    // The lambda runs once, so the renderer and its 10,000 lights are made on the first call and
    // shared by every later run.
    static BenchLights* b = [] {
        BenchLights* p = new BenchLights();
        // The thread context is installed only for setup and removed again before returning.
        static ThreadContext setup;
        tctx_create(&setup, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&setup);
        log_set_min_level((i32)LogLevel::LOG_WARN);
        bench_gpu_device_start(1280, 720);
        RendererInitDesc d = {};
        d.max_lights = kLights;
        p->r = renderer_init(&d);
        for (u32 i = 0; i < kLights; ++i) {
            p->descs.push_back(bench_light(i, 0));
            p->handles.push_back(renderer_create_local_light(p->r, &p->descs.back()));
        }
        tctx_install(nullptr);
        return p;
    }();
    return b;
}

void BM_UpdateLocalLights(benchmark::State& state) {
    BenchLights* b = bench_lights();
    // frames[0] is frame 1 (shifted) and frames[1] is frame 2 (unshifted). The loop alternates
    // them, so each update changes a light's position, including the first against its creation
    // state.
    std::vector<RendererLocalLightDesc> frames[2];
    for (u32 f = 0; f < 2; ++f)
        for (u32 i = 0; i < kLights; ++i) frames[f].push_back(bench_light(i, f + 1));
    u32 frame = 0;
    BenchWall wall;
    for (auto _ : state) {
        const std::vector<RendererLocalLightDesc>& descs = frames[frame++ & 1];
        for (u32 i = 0; i < kLights; ++i) renderer_update_local_light(b->r, b->handles[i], &descs[i]);
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "lighting/update_10k_local_lights", BENCH_OURS, wall.seconds_per_iteration(state));
}

void BM_PlainLightRecords(benchmark::State& state) {
    std::vector<RendererLocalLightDesc> frames[2];
    for (u32 f = 0; f < 2; ++f)
        for (u32 i = 0; i < kLights; ++i) frames[f].push_back(bench_light(i, f + 1));
    std::vector<LocalLightGpu> out(kLights);
    u32 frame = 0;
    BenchWall wall;
    for (auto _ : state) {
        const std::vector<RendererLocalLightDesc>& descs = frames[frame++ & 1];
        // The peer runs the same validation straight into a flat array, with no handle lookup or
        // stream upload.
        for (u32 i = 0; i < kLights; ++i) local_light_validate(&descs[i], &out[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // This uses the same key as BM_UpdateLocalLights so the two form one ratio.
    bench_ratio(state, "lighting/update_10k_local_lights", BENCH_PEER, wall.seconds_per_iteration(state));
}

BENCHMARK(BM_UpdateLocalLights)->UseRealTime();
BENCHMARK(BM_PlainLightRecords)->UseRealTime();

}  // namespace
