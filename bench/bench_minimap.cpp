// The minimap field bake of a track layout as the HUD makes it (N 256, margin 0.1, D 32, every
// second centre-line sample closed with the first one again) against the plain loop that measures
// every texel against every segment. The layout is world 0's circuit as selection places it (its
// sixteen points at 80 % in plan) through a closed centripetal Catmull-Rom curve sampled every 2 m,
// built here from the plain points so that the benchmark needs nothing above the gameplay blocks.
// The bake includes making the texture on the stand-in device (and one device frame, which lands
// its copy); the peer only fills the same texel array.
#include <math.h>

#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/procgen/pg_curve.h"
#include "gameplay/minimap/minimap.h"
#include "lib/allocator_arena_native.h"

namespace {

const f32 kWorld0Plan[16][2] = {{-1180, -960}, {-430, -1030}, {450, -980},  {1130, -740}, {1280, -230}, {850, 120},
                                {1210, 620},   {800, 1080},   {160, 1190},  {-280, 770},  {-210, 280},  {-670, 210},
                                {-1230, 650},  {-1340, 80},   {-1260, -470}, {-1220, -760}};

struct MinimapLayout {
    std::vector<v2> points;
    MinimapFit fit;
};

const MinimapLayout& layout(void) {
    static MinimapLayout l;
    if (!l.points.empty()) return l;
    v3 control[16];
    for (u32 i = 0; i < 16; ++i) control[i] = v3{0.8f * kWorld0Plan[i][0], 0.0f, 0.8f * kWorld0Plan[i][1]};
    Arena* arena = arena_create(KX_MB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    PgCurve3 curve;
    pg_catmull_rom_curve(&curve, control, 16, 1, PG_CATMULL_ROM_CENTRIPETAL, 0.5f);
    pg_curve3_cache_arc(&curve, &a);
    const u32 samples = (u32)(curve.arc[PG_CURVE_ARC_ENTRIES - 1] / 2.0);
    for (u32 i = 0; i < samples; i += 2) {
        v3 p;
        pg_curve3_point_at(&p, &curve, (f32)i / (f32)samples);
        l.points.push_back(v2{p.x, p.z});
    }
    l.points.push_back(l.points[0]);
    arena_destroy(arena);
    minimap_fit(&l.fit, l.points.data(), (u32)l.points.size(), 256.0f, 0.1f);
    return l;
}

// Every texel against every segment, then the same encoding.
void direct_field(u16* out, const MinimapLayout& l, u32 n, f32 d) {
    const u32 count = (u32)l.points.size();
    std::vector<v2> px(count);
    for (u32 i = 0; i < count; ++i)
        px[i] = {l.points[i].x * l.fit.scale + l.fit.offset_x, l.points[i].y * l.fit.scale + l.fit.offset_y};
    for (u32 row = 0; row < n; ++row)
        for (u32 col = 0; col < n; ++col) {
            const f32 cx = (f32)col + 0.5f, cy = (f32)row + 0.5f;
            f32 best = d * d;
            for (u32 i = 0; i < count; ++i) {
                const v2 a = px[i], b = px[(i + 1) % count];
                const f32 ex = b.x - a.x, ey = b.y - a.y, len2 = ex * ex + ey * ey;
                const f32 t = len2 > 0.0f ? fminf(fmaxf(((cx - a.x) * ex + (cy - a.y) * ey) / len2, 0.0f), 1.0f) : 0.0f;
                const f32 dx = cx - a.x - t * ex, dy = cy - a.y - t * ey;
                best = fminf(best, dx * dx + dy * dy);
            }
            out[row * n + col] = (u16)(fminf(sqrtf(best) / d, 1.0f) * 65535.0f + 0.5f);
        }
}

void BM_MinimapFieldBake(benchmark::State& state) {
    static ThreadContext context;
    static bool made = false;
    if (!made) {
        tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        made = true;
    }
    ThreadContext* before = tctx_get();
    tctx_install(&context);
    if (!bench_gpu_device_start(256, 256)) {
        state.SkipWithError("no stand-in device");
        return;
    }
    const MinimapLayout& l = layout();
    // The field alone, for the report: the rest of an iteration is the texture and the frame.
    std::vector<u16> field(256 * 256);
    const auto encode_start = std::chrono::steady_clock::now();
    for (u32 i = 0; i < 5; ++i) minimap_field_encode(field.data(), l.points.data(), (u32)l.points.size(), 1, &l.fit, 256, 32.0f);
    const double encode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - encode_start).count() / 5;
    BenchWall wall;
    for (auto _ : state) {
        gpu_begin_frame();
        const GpuTexture t = minimap_field_bake(l.points.data(), (u32)l.points.size(), 1, &l.fit, 256, 32.0f);
        gpu_end_frame();
        benchmark::DoNotOptimize(t);
        gpu_destroy_texture(t);
    }
    bench_ratio(state, "minimap/field_256_track", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["points"] = (double)l.points.size();
    state.counters["encode_ms"] = encode_ms;
    tctx_install(before);
}
BENCHMARK(BM_MinimapFieldBake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinimapFieldDirectPeer(benchmark::State& state) {
    const MinimapLayout& l = layout();
    std::vector<u16> out(256 * 256);
    BenchWall wall;
    for (auto _ : state) {
        direct_field(out.data(), l, 256, 32.0f);
        benchmark::DoNotOptimize(out.data());
    }
    bench_ratio(state, "minimap/field_256_track", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["points"] = (double)l.points.size();
}
BENCHMARK(BM_MinimapFieldDirectPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
