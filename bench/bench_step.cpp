// The whole rigid-body step against a peer in the same run: the first 120 steps after creation of
// a 5050-box pyramid (base 100, 1 m boxes on a static ground box) and of 8 vehicles (chassis, four
// wheels, two anti-roll bars each) driving on a 513 x 513 heightfield collider, on 1 and 4 lanes.
// The peer is a plain floor loop over the same bodies: read the rows, integrate two substeps of
// gravity, write the poses back; it finds no contacts and solves nothing, so its ratio is how far
// the step is from the cost of only moving the rows (it cannot be corrected into the same work).
// The lanes' pairs compare 4 lanes with 1 lane of the same step. Time is manual: the 120 steps
// only, not the world's creation. Counters: step_ms, body_step_ns; BM_PyramidTenSeconds gives
// where the pyramid's top box is after 10 s simulated and whether it sleeps.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <vector>

#include "bench_common.h"
#include "bench_world.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_terrain.h"
#include "engine/physics_vehicle/physics_vehicle.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "os/os.h"

namespace {

const f32 kDt = 1.0f / 120.0f;
const i32 kSteps = 120;

// Runs body(lane) on every lane of the group of `lanes` lanes, driven from the timing thread
// (lane 0). The step opens lane scopes, so every lane's context gets a scope table first (the
// group's contexts come without one).
void run_lanes(u32 lanes, const std::function<void(u32)>& body) {
    static LaneScopeTable tables[BENCH_MAX_LANES + 1];
    struct Call {
        const std::function<void(u32)>* body;
        LaneScopeTable* table;
    } call = {&body, &tables[lanes]};
    bench_lanes_run(
        bench_lanes(lanes),
        [](void* user, u32 lane, u32) {
            const Call* c = (const Call*)user;
            ThreadContext* t = tctx_get();
            t->scope_table = c->table;
            (*c->body)(lane);
        },
        &call);
}

struct Scene {
    EcsWorld* w;
    EcsRigidBodyWorld* rb;
    EcsComponentId collider, rigid, sleep, transform, statics, wheel, state, input, bar;
    std::vector<EcsEntity> bodies;
    Arena* terrain_arena = nullptr;
    std::vector<i16> heights;
};

Scene* scene_new(u32 lanes) {
    static bool clock = false;
    if (!clock) {
        os_init();
        clock = true;
    }
    Scene* s = new Scene();
    s->w = bench_world();
    PhysicsSettings settings;
    const v3 bounds[2] = {{-1000, -100, -1000}, {1000, 400, 1000}};
    const i32 dims[3] = {8, 2, 8};
    physics_settings_default(&settings, bounds, dims);
    // The pair caches of a 5050-box pyramid (some 15,000 contacts of 352 bytes, grown by doubling
    // in an arena) outgrow the default 8 MiB.
    settings.arena_size = KX_MB(64);
    run_lanes(lanes, [&](u32 lane) {
        if (lane == 0) s->rb = ecs_rigidbody_world_create(s->w, &settings);
    });
    EcsWorld* w = s->w;
    s->collider = ECS_COMPONENT_REGISTER(w, ColliderBody);
    s->rigid = ECS_COMPONENT_REGISTER(w, RigidBody);
    s->sleep = ECS_COMPONENT_REGISTER(w, RigidBodySleep);
    s->transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
    s->statics = ECS_COMPONENT_REGISTER(w, StaticBody);
    s->wheel = ECS_COMPONENT_REGISTER(w, RigidBodyWheel);
    s->state = ECS_COMPONENT_REGISTER(w, RigidBodyWheelState);
    s->input = ECS_COMPONENT_REGISTER(w, RigidBodyWheelInput);
    s->bar = ECS_COMPONENT_REGISTER(w, RigidBodyAntiRollBar);
    return s;
}

void scene_free(Scene* s) {
    EcsRigidBodyWorld* rb = s->rb;
    if (rb->static_arena) arena_destroy(rb->static_arena);
    if (rb->body_arena) arena_destroy(rb->body_arena);
    if (rb->sleeping.arena) arena_destroy(rb->sleeping.arena);
    arena_destroy(rb->arena);
    if (s->terrain_arena) arena_destroy(s->terrain_arena);
    bench_world_release(s->w);
    delete s;
}

ColliderBody box_shape(v3 half) {
    ColliderBody cb = {};
    cb.collider.type = ColliderType_Box;
    cb.collider.box.half_size = half;
    cb.rot = quat_identity();
    cb.scale = 1;
    return cb;
}

EcsEntity add_body(Scene* s, ColliderBody cb, v3 pos, f32 inverse_mass) {
    EcsEntity e = ecs_entity_new(s->w);
    cb.pos = pos;
    RigidBody b = {};
    b.inverse_mass = inverse_mass;
    b.friction = 0.6f;
    RigidBodySleep sl = {};
    WorldTransform t = {pos, quat_identity(), {1, 1, 1}};
    ecs_set(s->w, e, s->collider, &cb);
    ecs_set(s->w, e, s->rigid, &b);
    ecs_set(s->w, e, s->sleep, &sl);
    ecs_set(s->w, e, s->transform, &t);
    s->bodies.push_back(e);
    return e;
}

void add_static(Scene* s, ColliderBody cb) {
    EcsEntity e = ecs_entity_new(s->w);
    ecs_set(s->w, e, s->collider, &cb);
    ecs_add(s->w, e, s->statics);
}

// A pyramid of `base` boxes in its bottom row (base * (base + 1) / 2 boxes).
Scene* pyramid(u32 lanes, int base = 100) {
    Scene* s = scene_new(lanes);
    ColliderBody ground = box_shape({120, 1, 20});
    ground.pos = v3{0, -1, 0};
    add_static(s, ground);
    for (int row = 0; row < base; ++row) {
        const int n = base - row;
        for (int i = 0; i < n; ++i)
            add_body(s, box_shape({0.5f, 0.5f, 0.5f}), {(f32)i - 0.5f * (f32)(n - 1), 0.5f + (f32)row, 0}, 1.0f);
    }
    return s;
}

Scene* vehicles(u32 lanes) {
    Scene* s = scene_new(lanes);
    const i32 cells = 512;
    s->heights.resize((size_t)(cells + 1) * (cells + 1));
    for (i32 r = 0; r <= cells; ++r)
        for (i32 c = 0; c <= cells; ++c)
            s->heights[(size_t)r * (cells + 1) + c] = (i16)(150.0f * sinf(0.05f * (f32)c) * cosf(0.04f * (f32)r));
    s->terrain_arena = arena_create(KX_MB(64), KX_KB(64));
    ColliderBody terrain = {};
    terrain.collider = terrain_collider_build(s->heights.data(), cells, cells, v3{1, 0.01f, 1}, nullptr, nullptr,
                                              nullptr, s->terrain_arena);
    terrain.pos = v3{-256, 0, -256};
    terrain.rot = quat_identity();
    terrain.scale = 1;
    add_static(s, terrain);
    for (int k = 0; k < 8; ++k) {
        const v3 at = {-60.0f + 16.0f * (f32)k, 4.0f, 0};
        EcsEntity chassis = add_body(s, box_shape({1, 0.25f, 2}), at, 1.0f / 1000.0f);
        const v3 mounts[4] = {{-0.9f, 0, 1.6f}, {0.9f, 0, 1.6f}, {-0.9f, 0, -1.6f}, {0.9f, 0, -1.6f}};
        EcsEntity wheels[4];
        for (int i = 0; i < 4; ++i) {
            RigidBodyWheel wh = {};
            wh.chassis = chassis;
            WheelSettings* ws = &wh.settings;
            ws->mount_point = mounts[i];
            ws->suspension_dir = {0, -1, 0};
            ws->steer_axis = {0, 1, 0};
            ws->wheel_up = {0, 1, 0};
            ws->wheel_forward = {0, 0, 1};
            ws->min_length = 0.1f;
            ws->max_length = 0.5f;
            ws->stiffness = 50000.0f;
            ws->damping = 6000.0f;
            ws->radius = 0.3f;
            ws->inertia = 1.0f;
            ws->spin_damping = 0.1f;
            ws->brake_torque = 2000.0f;
            ws->longitudinal_curve = WheelFrictionCurve{{0, 0.1f, 0.5f, 1}, {0, 1, 0.8f, 0.7f}, 4};
            ws->lateral_curve = WheelFrictionCurve{{0, 5, 20, 90}, {0, 1, 0.8f, 0.7f}, 4};
            ws->tyre_weight = 1.0f;
            ws->ground_friction = 1.0f;
            RigidBodyWheelState st = {};
            RigidBodyWheelInput in = {};
            in.drive_torque = i >= 2 ? 400.0f : 0.0f;
            in.steer = i < 2 ? 0.05f * (f32)(k % 3 - 1) : 0.0f;
            wheels[i] = ecs_entity_new(s->w);
            ecs_set(s->w, wheels[i], s->wheel, &wh);
            ecs_set(s->w, wheels[i], s->state, &st);
            ecs_set(s->w, wheels[i], s->input, &in);
        }
        for (int b = 0; b < 2; ++b) {
            RigidBodyAntiRollBar bar = {wheels[2 * b], wheels[2 * b + 1], 50.0f};
            ecs_set(s->w, ecs_entity_new(s->w), s->bar, &bar);
        }
    }
    return s;
}

// The 120 steps on `lanes` lanes; returns their wall time in seconds.
f64 run_steps(Scene* s, u32 lanes) {
    u64 start = 0, end = 0;
    run_lanes(lanes, [&](u32 lane) {
        lane_barrier_all_current();
        if (lane == 0) start = os_now_ns();
        for (i32 i = 0; i < kSteps; ++i) ecs_rigidbody_step(s->w, kDt);
        if (lane == 0) end = os_now_ns();
    });
    return (f64)os_time_diff_ns(end, start) / 1e9;
}

// The peer: read each body's rows, integrate two substeps of gravity, write the poses back.
f64 run_floor_loop(Scene* s) {
    const u64 start = os_now_ns();
    const f32 h = kDt * 0.5f;
    const v3 g = s->rb->settings.gravity;
    for (i32 step = 0; step < kSteps; ++step) {
        EcsIter it;
        ecs_iter_init(&it, s->rb->body_query);
        while (ecs_iter_next(&it)) {
            ColliderBody* c = (ColliderBody*)ecs_iter_column(&it, 0);
            RigidBody* b = (RigidBody*)ecs_iter_column(&it, 1);
            WorldTransform* t = (WorldTransform*)ecs_iter_column(&it, 3);
            for (u32 i = 0; i < it.count; ++i) {
                v3 v = b[i].linear_velocity, p = t[i].position;
                for (int k = 0; k < 2; ++k) {
                    v = v3_add(v, v3_scale(g, h));
                    p = v3_add(p, v3_scale(v, h));
                }
                b[i].linear_velocity = v;
                t[i].position = p;
                c[i].pos = p;
            }
        }
    }
    return (f64)os_time_diff_ns(os_now_ns(), start) / 1e9;
}

void print_stats(const Scene* s, u32 lanes, i32 steps, v3 moved) {
    const EcsRbStats& st = s->rb->stats;
    printf("lanes %u top moved (%g %g %g), cache %u, overflow %d; ms per step: static+gather %.3f wake %.3f "
           "prepare %.3f layer %.3f pairs %.3f constraints %.3f solve %.3f (graph %.3f) pose %.3f sleep %.3f "
           "write %.3f total %.3f\n",
           lanes, moved.x, moved.y, moved.z, s->rb->contact_cache.count, st.overflow_count, st.static_gather_ms / steps,
           st.wake_ms / steps, st.prepare_ms / steps, st.layer_ms / steps, st.pairs_ms / steps,
           st.constraints_ms / steps, st.solve_ms / steps, st.graph_build_ms / steps, st.pose_ms / steps,
           st.sleep_ms / steps, st.write_back_ms / steps, st.step_ms / steps);
}

// Two pairs: one lane against the floor loop ("pyramid_step"), four lanes against one lane
// ("pyramid_lanes", so its ratio is the 4-lane time over the 1-lane time).
void BM_PyramidStep(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    f64 total = 0;
    i64 runs = 0;
    size_t bodies = 0;
    for (auto _ : state) {
        Scene* s = pyramid(lanes);
        const EcsEntity top = s->bodies.back();
        const v3 top_start = ((const WorldTransform*)ecs_get(s->w, top, s->transform))->position;
        const f64 t = run_steps(s, lanes);
        state.SetIterationTime(t);
        total += t;
        runs += 1;
        const v3 top_now = ((const WorldTransform*)ecs_get(s->w, top, s->transform))->position;
        if (getenv("KX_BENCH_VERBOSE")) print_stats(s, lanes, kSteps, v3_sub(top_now, top_start));
        bodies = s->bodies.size();
        scene_free(s);
    }
    const f64 per_run = total / (f64)runs;
    state.counters["step_ms"] = per_run / kSteps * 1e3;
    state.counters["body_step_ns"] = per_run / kSteps * 1e9 / (f64)bodies;
    if (lanes == 1) {
        bench_ratio(state, "pyramid_step", BENCH_OURS, per_run);
        bench_ratio(state, "pyramid_lanes", BENCH_PEER, per_run);
    } else {
        bench_ratio(state, "pyramid_lanes", BENCH_OURS, per_run);
    }
}

// The pyramid's figure of merit: where the top box is after 10 s simulated (1200 steps on 4 lanes)
// and whether the pyramid has fallen asleep, for pyramids of a base of 10 to 100 boxes. A pyramid
// that stands moves its top box by the give of its loaded contacts only, and sleeps. No peer: this
// is a measurement of the result, not of time.
void BM_PyramidTenSeconds(benchmark::State& state) {
    const u32 lanes = 4;
    const int base = (int)state.range(0);
    if (bench_quick() && base != 10) {
        state.SkipWithError("skipped in a quick run (KX_BENCH_QUICK)");
        return;
    }
    const i32 steps = 1200;
    v3 moved = {0, 0, 0};
    f64 asleep = 0, top_asleep = 0;
    for (auto _ : state) {
        Scene* s = pyramid(lanes, base);
        const EcsEntity top = s->bodies.back();
        const v3 top_start = ((const WorldTransform*)ecs_get(s->w, top, s->transform))->position;
        const u64 start = os_now_ns();
        run_lanes(lanes, [&](u32) {
            for (i32 i = 0; i < steps; ++i) ecs_rigidbody_step(s->w, kDt);
        });
        state.SetIterationTime((f64)os_time_diff_ns(os_now_ns(), start) / 1e9);
        moved = v3_sub(((const WorldTransform*)ecs_get(s->w, top, s->transform))->position, top_start);
        i64 sleeping = 0;
        for (EcsEntity e : s->bodies) sleeping += ((const RigidBodySleep*)ecs_get(s->w, e, s->sleep))->sleeping != 0;
        asleep = (f64)sleeping / (f64)s->bodies.size();
        top_asleep = ((const RigidBodySleep*)ecs_get(s->w, top, s->sleep))->sleeping != 0 ? 1 : 0;
        if (getenv("KX_BENCH_VERBOSE")) print_stats(s, lanes, steps, moved);
        scene_free(s);
    }
    state.counters["top_moved_m"] = v3_length(moved);
    state.counters["top_down_m"] = -moved.y;
    state.counters["top_asleep"] = top_asleep;
    state.counters["asleep_share"] = asleep;
    if (v3_length(moved) >= 0.1f || top_asleep == 0)
        fprintf(stderr, "BM_PyramidTenSeconds: base %d: after 10 s the top box moved %.3f m (%.3f %.3f %.3f) and is %s\n",
                base, (double)v3_length(moved), (double)moved.x, (double)moved.y, (double)moved.z,
                top_asleep ? "asleep" : "awake");
}

void BM_PyramidFloorLoop(benchmark::State& state) {
    f64 total = 0;
    i64 runs = 0;
    size_t bodies = 0;
    for (auto _ : state) {
        Scene* s = pyramid(1);
        const f64 t = run_floor_loop(s);
        state.SetIterationTime(t);
        total += t;
        runs += 1;
        bodies = s->bodies.size();
        scene_free(s);
    }
    state.counters["step_ms"] = total / (f64)(runs * kSteps) * 1e3;
    state.counters["body_step_ns"] = total / (f64)(runs * kSteps) * 1e9 / (f64)bodies;
    bench_ratio(state, "pyramid_step", BENCH_PEER, total / (f64)runs);
}

void BM_VehicleStep(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    f64 total = 0;
    i64 runs = 0;
    size_t bodies = 0;
    for (auto _ : state) {
        Scene* s = vehicles(lanes);
        const f64 t = run_steps(s, lanes);
        if (getenv("KX_BENCH_VERBOSE")) {
            for (size_t i = 0; i < s->bodies.size(); ++i) {
                const v3 p = ((const WorldTransform*)ecs_get(s->w, s->bodies[i], s->transform))->position;
                const v3 v = ((const RigidBody*)ecs_get(s->w, s->bodies[i], s->rigid))->linear_velocity;
                printf("lanes %u chassis %zu at (%.2f %.2f %.2f) moving (%.2f %.2f %.2f)\n", lanes, i, p.x, p.y, p.z, v.x,
                       v.y, v.z);
            }
        }
        state.SetIterationTime(t);
        total += t;
        runs += 1;
        bodies = s->bodies.size();
        scene_free(s);
    }
    state.counters["step_ms"] = total / (f64)(runs * kSteps) * 1e3;
    state.counters["body_step_ns"] = total / (f64)(runs * kSteps) * 1e9 / (f64)bodies;
    if (lanes == 1) {
        bench_ratio(state, "vehicle_step", BENCH_OURS, total / (f64)runs);
        bench_ratio(state, "vehicle_lanes", BENCH_PEER, total / (f64)runs);
    } else {
        bench_ratio(state, "vehicle_lanes", BENCH_OURS, total / (f64)runs);
    }
}

void BM_VehicleFloorLoop(benchmark::State& state) {
    f64 total = 0;
    i64 runs = 0;
    size_t bodies = 0;
    for (auto _ : state) {
        Scene* s = vehicles(1);
        const f64 t = run_floor_loop(s);
        state.SetIterationTime(t);
        total += t;
        runs += 1;
        bodies = s->bodies.size();
        scene_free(s);
    }
    state.counters["step_ms"] = total / (f64)(runs * kSteps) * 1e3;
    state.counters["body_step_ns"] = total / (f64)(runs * kSteps) * 1e9 / (f64)bodies;
    bench_ratio(state, "vehicle_step", BENCH_PEER, total / (f64)runs);
}

}  // namespace

BENCHMARK(BM_PyramidStep)->Arg(1)->Arg(4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PyramidFloorLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PyramidTenSeconds)->ArgName("base")->Arg(10)->Arg(20)->Arg(40)->Arg(60)->Arg(100)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VehicleStep)->Arg(1)->Arg(4)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VehicleFloorLoop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
