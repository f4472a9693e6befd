// Scenery landmarks: the visibility system over 2400 landmarks per frame on 1 and 4 lanes against a
// plain loop over arrays of positions and view distances (in a flush of its own, and its body
// alone split over the lanes as a flush splits it), and the placement of one world's
// landmarks (milliseconds per landmark) against spawning as many model entities at the same
// places without the passes.
#include <math.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_world.h"
#include "dravella/dv_look.h"
#include "dravella/dv_scenery.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/hash.h"
#include "lib/transform.h"

namespace {

// Both visibility benchmarks spawn exactly DV_SCENERY_MAX_ENTITIES landmarks.
enum { kLandmarks = DV_SCENERY_MAX_ENTITIES };

// Four terms, matching the count 4 passed at registration: prop and transform read, visibility
// read and written, and the DvLook singleton read.
const EcsTerm kVisibilityTerms[] = {ECS_TERM(DvSceneryProp, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                    ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                    ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                    ECS_SINGLETON_TERM("DvLook", ECS_ACCESS_READ)};

double seconds_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Every lane calls this with the world; the lane arguments are ignored, and dt is a fixed 1/60 s.
void flush_on_lane(void* user, u32, u32) { ecs_flush_dt((EcsWorld*)user, 1.0f / 60.0f); }

// A flush with no steps: nothing runs (a flush with nothing queued would run every system).
void empty_flush_on_lane(void* user, u32, u32) {
    const EcsFlushParams p = {1.0f / 60.0f, 0};
    ecs_flush((EcsWorld*)user, &p);
}

// Landmark i of a field 6 km across, view distances of the kinds' three classes.
void landmark_at(u32 i, v3* pos, f32* view) {
    // The angle grows by a fixed fraction of a turn per index, while r =
    // 3000·sqrt((i+0.5)/kLandmarks) keeps every landmark under 3000 m from the centre and spreads
    // them evenly over the disc's area. Heights vary within ±20 m.
    const f32 a = 0.61803398f * 6.2831853f * (f32)i, r = 3000.0f * sqrtf(((f32)i + 0.5f) / (f32)kLandmarks);
    *pos = v3{r * cosf(a), 20.0f * sinf(0.3f * (f32)i), r * sinf(a)};
    // The view distance cycles with i % 4: i = 6 gets 3500.
    static const f32 kViews[4] = {1100.0f, 1500.0f, 3500.0f, 9000.0f};
    *view = kViews[i % 4];
}

// The camera of frame k: driving around a 1 km circle, so that landmarks cross their limits.
v3 camera_at(u32 k) {
    // At 0.02 rad per frame, a lap takes about 314 frames, so 2000 iterations drive about six
    // laps.
    const f32 a = 0.02f * (f32)k;
    return v3{1000.0f * cosf(a), 5.0f, 1000.0f * sinf(a)};
}

void scenery_visibility(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    // The previous thread context is kept and reinstalled when the benchmark ends.
    ThreadContext* before = bench_lanes_install_main(g);
    EcsWorld* w = bench_world();
    // The DvLook resource is looked up or made by name and size, and its camera is written every
    // frame.
    DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook"));

    std::vector<DvSceneryProp> props(kLandmarks);
    std::vector<WorldTransform> transforms(kLandmarks);
    std::vector<v3> positions(kLandmarks);
    std::vector<f32> views(kLandmarks);
    for (u32 i = 0; i < kLandmarks; ++i) {
        landmark_at(i, &positions[i], &views[i]);
        props[i].view_distance = views[i];
        transforms[i] = WorldTransform{positions[i], quat_identity(), v3{1, 1, 1}};
    }
    const EcsVisibility hidden = {0, 0, 0};
    const EcsSpawnColumn columns[3] = {{ECS_COMPONENT_REGISTER(w, DvSceneryProp), props.data(), 0, nullptr, nullptr},
                                       {ECS_COMPONENT_REGISTER(w, WorldTransform), transforms.data(), 0, nullptr, nullptr},
                                       {ECS_COMPONENT_REGISTER(w, EcsVisibility), &hidden, 1, nullptr, nullptr}};
    const EcsSpawnDesc spawn = {0, kLandmarks, columns, 3};
    ecs_spawn(w, &spawn);
    // Only the index is kept, so the system can be queued each frame.
    const u32 system = ecs_system_register(w, dv_scenery_visibility, kVisibilityTerms, 4, 0, 0, "dv_scenery_visibility")->index;

    // The peer: the same test over plain arrays, writing plain flags.
    std::vector<u8> visible(kLandmarks), casts(kLandmarks);
    double system_seconds = 0, plain_seconds = 0, empty_seconds = 0;
    u32 frame = 0, shown = 0;
    for (auto _ : state) {
        const v3 k = camera_at(frame++);
        // The camera is written before the flush, so the system reads this frame's position.
        memcpy(look->camera_position, &k, sizeof look->camera_position);
        // Queued every frame, so the flush runs just this system.
        ecs_system_enqueue(w, system);
        const double t0 = seconds_now();
        bench_lanes_run(g, flush_on_lane, w);
        const double t1 = seconds_now();
        // The plain loop runs on the calling thread alone, not split over the lanes.
        for (u32 i = 0; i < kLandmarks; ++i) {
            const f32 dx = positions[i].x - k.x, dy = positions[i].y - k.y, dz = positions[i].z - k.z;
            // Visible when the squared distance is under the squared view distance. It also casts
            // when within 900 m for views above 2000 m, else within 350 m. For example, with d =
            // 1500 at 1000 m away, 2.25e6 > 1e6 gives visible, but 1e6 is not below 350² so it
            // does not cast.
            const f32 q = dx * dx + dy * dy + dz * dz, d = views[i], s = d > 2000.0f ? 900.0f : 350.0f;
            visible[i] = d * d > q;
            casts[i] = visible[i] && q < s * s;
        }
        const double t2 = seconds_now();
        // A flush that runs nothing: what any flush pays on top of its systems' bodies.
        bench_lanes_run(g, empty_flush_on_lane, w);
        const double t3 = seconds_now();
        empty_seconds += t3 - t2;
        benchmark::DoNotOptimize(visible.data());
        benchmark::DoNotOptimize(casts.data());
        // Reads one flag per frame, picked by frame % kLandmarks, so the plain results are used.
        shown += visible[frame % kLandmarks];
        system_seconds += t1 - t0;
        plain_seconds += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    char key[64];
    // The key carries the lane count, so the 1-lane and 4-lane runs report apart.
    snprintf(key, sizeof key, "scenery_visibility/%u", lanes);
    const double n = (double)state.iterations();
    bench_ratio(state, key, BENCH_PEER, plain_seconds / n);
    bench_ratio(state, key, BENCH_OURS, system_seconds / n);
    state.counters["plain_us"] = benchmark::Counter(plain_seconds * 1e6 / n);
    state.counters["empty_flush_us"] = benchmark::Counter(empty_seconds * 1e6 / n);
    // The system's own share of the frame: the flush with it less the flush without it.
    state.counters["body_ratio"] = benchmark::Counter((system_seconds - empty_seconds) / plain_seconds);
    state.counters["shown"] = benchmark::Counter((double)shown);
    bench_world_release(w);
    tctx_install(before);
}

// The system's body the way a flush runs it (each lane its lane_range share of every matched
// table) against the plain loop split the same way over the same lanes: the flush's own fixed
// cost, which the game's frame pays once for all its systems, is left out of both.
struct BodyRun {
    EcsWorld* w;
    EcsQuery* q;
    DvLook* look;
    const v3* positions;
    const f32* views;
    u8* visible;
    u8* casts;
    // The camera of the current frame, also copied into look before each run.
    v3 k;
};

// Each lane takes its lane_range share of every matched table: the low 32 bits are the first row
// and the high 32 bits the end. base counts the rows of earlier tables, so a second table after
// one of 1000 rows starts at base 1000.
void body_on_lane(void* user, u32 lane, u32 lanes) {
    BodyRun* b = (BodyRun*)user;
    EcsIter it = {};
    it.world = b->w;
    it.query = b->q;
    it.singletons[0] = b->look;
    it.singleton_count = 1;
    // Lane index and lane count are narrowed to u8 for the iterator.
    it.task_index = (u8)lane;
    it.lane_count = (u8)lanes;
    u32 base = 0;
    for (EcsMatchNode* n = b->q->first; n; n = n->next) {
        const u32 rows = (u32)n->table->rows;
        const u64 range = lane_range(lane, lanes, rows);
        const u32 lo = (u32)range, hi = (u32)(range >> 32);
        // A lane whose share of a table is empty skips the call for that table.
        if (hi > lo) {
            ecs_iter_set_node(&it, n, lo, hi - lo, base);
            dv_scenery_visibility(&it);
        }
        base += rows;
    }
}

void plain_on_lane(void* user, u32 lane, u32 lanes) {
    BodyRun* b = (BodyRun*)user;
    // The same lane_range split over the flat arrays. The four pointers are distinct vectors,
    // hence __restrict.
    const u64 range = lane_range(lane, lanes, kLandmarks);
    const v3* __restrict positions = b->positions;
    const f32* __restrict views = b->views;
    u8* __restrict visible = b->visible;
    u8* __restrict casts = b->casts;
    const v3 k = b->k;
    for (u32 i = (u32)range, e = (u32)(range >> 32); i < e; ++i) {
        const f32 dx = positions[i].x - k.x, dy = positions[i].y - k.y, dz = positions[i].z - k.z;
        const f32 q = dx * dx + dy * dy + dz * dz, d = views[i], s = d > 2000.0f ? 900.0f : 350.0f;
        const u8 v = d * d > q;
        visible[i] = v;
        casts[i] = v && q < s * s;
    }
}

void scenery_visibility_body(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    ThreadContext* before = bench_lanes_install_main(g);
    EcsWorld* w = bench_world();
    DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook"));
    std::vector<DvSceneryProp> props(kLandmarks);
    std::vector<WorldTransform> transforms(kLandmarks);
    std::vector<v3> positions(kLandmarks);
    std::vector<f32> views(kLandmarks);
    for (u32 i = 0; i < kLandmarks; ++i) {
        landmark_at(i, &positions[i], &views[i]);
        props[i].view_distance = views[i];
        transforms[i] = WorldTransform{positions[i], quat_identity(), v3{1, 1, 1}};
    }
    const EcsVisibility hidden = {0, 0, 0};
    const EcsSpawnColumn columns[3] = {{ECS_COMPONENT_REGISTER(w, DvSceneryProp), props.data(), 0, nullptr, nullptr},
                                       {ECS_COMPONENT_REGISTER(w, WorldTransform), transforms.data(), 0, nullptr, nullptr},
                                       {ECS_COMPONENT_REGISTER(w, EcsVisibility), &hidden, 1, nullptr, nullptr}};
    const EcsSpawnDesc spawn = {0, kLandmarks, columns, 3};
    ecs_spawn(w, &spawn);
    // No enqueue or flush here: the system's query is walked directly by body_on_lane.
    EcsSystem* system = ecs_system_register(w, dv_scenery_visibility, kVisibilityTerms, 4, 0, 0, "dv_scenery_visibility");
    std::vector<u8> visible(kLandmarks), casts(kLandmarks);
    BodyRun run = {w, system->query, look, positions.data(), views.data(), visible.data(), casts.data(), v3{0, 0, 0}};
    double ours = 0, plain = 0;
    u32 frame = 0;
    for (auto _ : state) {
        run.k = camera_at(frame++);
        memcpy(look->camera_position, &run.k, sizeof look->camera_position);
        const double t0 = seconds_now();
        bench_lanes_run(g, body_on_lane, &run);
        const double t1 = seconds_now();
        // The plain loop runs after the body, on the same lanes and over the same frame's camera.
        bench_lanes_run(g, plain_on_lane, &run);
        const double t2 = seconds_now();
        benchmark::DoNotOptimize(visible.data());
        ours += t1 - t0;
        plain += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    char key[64];
    snprintf(key, sizeof key, "scenery_visibility_body/%u", lanes);
    const double n = (double)state.iterations();
    bench_ratio(state, key, BENCH_PEER, plain / n);
    bench_ratio(state, key, BENCH_OURS, ours / n);
    state.counters["plain_us"] = benchmark::Counter(plain * 1e6 / n);
    bench_world_release(w);
    tctx_install(before);
}

// A closed loop of about 4.4 km (a circle of radius 700 m) and a ready heightfield of 2 km with
// analytic road grids and a gentle slope.
struct PlacementGround {
    std::vector<f32> x, y, z, tx, tz, slope, curvature, bank, road, lap;
    std::vector<u16> heights;
    DvTrack t = {};
    DvHeightfield hf = {};
    PlacementGround() {
        // 2200 samples around the circle.
        const u32 n = 2200;
        const f32 R = 700.0f;
        for (u32 k = 0; k < n; ++k) {
            const f32 a = 6.2831853f * (f32)k / (f32)n;
            // Height is 10 m ± 3 m, with three bumps per lap.
            x.push_back(R * cosf(a)), z.push_back(R * sinf(a)), y.push_back(10.0f + 3.0f * sinf(3.0f * a));
            // The unit tangent (-sin a, cos a) points in the direction of increasing a.
            tx.push_back(-sinf(a)), tz.push_back(cosf(a));
            slope.push_back(0.0f), curvature.push_back(1.0f / R), bank.push_back(0.0f);
        }
        t.count = n;
        // spacing = 2π·700/2200 ≈ 2.0 m, so lap_length = 2π·700 ≈ 4398 m.
        t.spacing = 6.2831853f * R / (f32)n;
        t.lap_length = t.spacing * (f32)n;
        t.half_width = 12.0f;
        t.x = x.data(), t.y = y.data(), t.z = z.data(), t.tangent_x = tx.data(), t.tangent_z = tz.data();
        t.slope = slope.data(), t.curvature = curvature.data(), t.bank = bank.data();
        const f32 size = 2000.0f, cell = 10.0f;
        // 2000 m in 10 m cells gives 200 cells and 201 samples per side, 40401 in all.
        const u32 cells = (u32)(size / cell), dim = cells + 1;
        hf.cell = cell, hf.cells = cells, hf.dimension = dim, hf.extent = size;
        // An origin of -1000 m on both axes centres the grid on the loop's centre.
        hf.origin_x = hf.origin_z = -0.5f * size;
        for (u32 j = 0; j < dim; ++j)
            for (u32 i = 0; i < dim; ++i) {
                const f32 px = hf.origin_x + cell * (f32)i, pz = hf.origin_z + cell * (f32)j, r = sqrtf(px * px + pz * pz);
                // Distance from the ring, clamped at 255: the centre (0,0) is 700 m off and stores
                // 255.
                road.push_back(fminf(fabsf(r - R), 255.0f));
                // Adding 2π before fmodf turns atan2's negative angles positive, so the arc length
                // runs from 0 to 2π·R. For example, (0,-700) gives -π/2, then 3π/2, then about
                // 3299 m.
                lap.push_back(fmodf(atan2f(pz, px) + 6.2831853f, 6.2831853f) * R);
                // Integer arithmetic: i = 100, j = 3 gives 20000 + 10000 + 6000 = 36000. The
                // largest value is 52000, which fits in u16.
                heights.push_back((u16)(20000 + 20000 * i / cells + 2000 * (j % 7)));
            }
        hf.road_distance = road.data(), hf.lap_distance = lap.data();
        hf.terrain = TerrainHeightfield{heights.data(), dim, hf.origin_x, hf.origin_z, size, size, -10.0f, 100.0f};
        // Marked ready only after every array is filled and pointed to.
        hf.ready = 1;
    }
};

void scenery_place(benchmark::State& state) {
    const u32 world = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(1);
    ThreadContext* before = bench_lanes_install_main(g);
    // Built once and shared by all seven world arguments.
    static PlacementGround ground;
    EcsWorld* w = bench_world();
    DvScenery* s = (DvScenery*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvScenery), alignof(DvScenery), "DvScenery"));
    // Each handle has 1 in its high word and an index in its low word; row models use 100 + i, so
    // they stay distinct from the fixed ones.
    for (u32 i = 0; i < DV_SCENERY_FIXED_MODELS; ++i) s->models[i] = ((u64)1 << 32) | i;
    for (u32 i = 0; i < DV_SCENERY_ROWS; ++i) s->near_models[i] = s->far_models[i] = ((u64)1 << 32) | (100 + i);

    double place_seconds = 0, spawn_seconds = 0;
    u32 placed = 0;
    std::vector<WorldTransform> where;
    for (auto _ : state) {
        // Cleared first, so each placement starts from an empty scenery.
        dv_scenery_clear(w, s);
        const double t0 = seconds_now();
        dv_scenery_place(w, s, &ground.t, &ground.hf, world);
        const double t1 = seconds_now();
        placed = s->count;
        where.clear();
        const u64 wt = ecs_renderer_ids(w)->world_transform;
        // Transforms are copied while the placed entities are still listed in s->entities, before
        // the clear below.
        for (u32 i = 0; i < s->count; ++i) where.push_back(*(const WorldTransform*)ecs_get(w, s->entities[i], wt));
        dv_scenery_clear(w, s);
        // The peer: as many model entities at the same places, with the same components, no passes.
        const u64 prop = ECS_COMPONENT_REGISTER(w, DvSceneryProp);
        const double t2 = seconds_now();
        for (const WorldTransform& t : where) {
            EcsRendererSpawnDesc d = {};
            // Every peer entity uses the first fixed model, with the type size and a 32-bit FNV-1a
            // hash of the type name.
            d.model_asset.handle = s->models[0];
            d.model_asset.type_size = (u32)sizeof(ModelBlobAsset);
            d.model_asset.typehash = fnv1a32_cstr("ModelBlobAsset");
            d.transform.position = t.position, d.transform.rotation = t.rotation, d.transform.scale = t.scale;
            d.casts_shadow = d.static_shadow = 1;
            d.name = "Landmark";
            const EcsEntity e = ecs_renderer_spawn(w, nullptr, &d);
            // Every peer entity gets the same 1500 m view distance.
            const DvSceneryProp p = {1500.0f};
            ecs_set(w, e, prop, &p);
            // Peer entities are recorded in s->entities, so the clear at the top of the next
            // iteration, or after the loop, handles them too.
            s->entities[s->count++] = e;
        }
        const double t3 = seconds_now();
        place_seconds += t1 - t0;
        spawn_seconds += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    dv_scenery_clear(w, s);
    char key[64];
    snprintf(key, sizeof key, "scenery_place/%u", world);
    const double n = (double)state.iterations();
    bench_ratio(state, key, BENCH_PEER, spawn_seconds / n);
    bench_ratio(state, key, BENCH_OURS, place_seconds / n);
    state.counters["landmarks"] = benchmark::Counter((double)placed);
    // Uses the last iteration's landmark count, and reports 0 when nothing was placed.
    state.counters["ms_per_landmark"] = benchmark::Counter(placed ? place_seconds * 1e3 / n / placed : 0.0);
    bench_world_release(w);
    tctx_install(before);
}

}  // namespace

BENCHMARK(scenery_visibility)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(scenery_visibility_body)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
// World arguments 0 to 6, twenty fixed iterations each.
BENCHMARK(scenery_place)->DenseRange(0, 6)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
