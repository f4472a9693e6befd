// World UI: one frame of 256 elements projected, faded and stacked by the block's systems (a full
// ECS flush on 1 and 4 lanes), against a plain loop projecting the same points with the camera.
#include <math.h>

#include <vector>

#include "bench_common.h"
#include "bench_world.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_table.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "gameplay/world_ui/world_ui.h"
#include "lib/transform.h"

namespace {

enum { ELEMENTS = 256 };
const u32 kWidth = 1280, kHeight = 720;

Camera bench_camera(void) {
    CameraInitDesc d = {};
    d.position = v3{0, 3, 12};
    d.target = v3{0, 0, -20};
    Camera c;
    camera_init(&c, &d);
    camera_update(&c, kWidth, kHeight);
    return c;
}

// The elements' world points: a field of racers ahead of the camera, some off screen, in clumps
// that stack.
v3 element_point(u32 i) { return v3{(f32)(i % 16) * 2.0f - 15.0f, 1.0f + (f32)(i % 3) * 0.2f, -(f32)(i / 16) * 3.0f}; }

KxApp* bench_app(void) {
    static KxApp app = {};
    app.width = kWidth;
    app.height = kHeight;
    return &app;
}

EcsWorld* world_ui_world(BenchLaneGroup* g) {
    ThreadContext* before = bench_lanes_install_main(g);
    EcsWorld* w = bench_world();
    ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(InputSystem), alignof(InputSystem), "InputSystem"));
    world_ui_init(w, nullptr);
    const Camera cam = bench_camera();
    ecs_set(w, ecs_entity_new(w), ECS_COMPONENT_REGISTER(w, Camera), &cam);
    const EcsComponentId transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
    for (u32 i = 0; i < ELEMENTS; ++i) {
        EcsEntity e = ecs_entity_new(w);
        const WorldTransform t = {element_point(i), {0, 0, 0, 1}, {1, 1, 1}};
        ecs_set(w, e, transform, &t);
        WorldUi ui = {};
        ui.kind = WORLD_UI_NAMETAG;
        ui.offset = v3{0, 1.5f, 0};
        ui.clamp_edge = i % 4 == 0;
        ui.edge_margin = 16;
        ui.max_distance = 60;
        ui.fade_s = 0.25f;
        ui.stack_group = 1 + i % 4;
        ui.stack_size = v2{120, 24};
        ui.stack_relax = 60;
        WorldUiLabel label = {};
        fixed_string64_set(&label.text, "Racer");
        label.color = ColorF32{1, 1, 1, 1};
        world_ui_spawn(w, e, &ui, &label);
    }
    tctx_install(before);
    return w;
}

void world_ui_frame_on_lane(void* user, u32, u32) {
    EcsWorld* w = (EcsWorld*)user;
    world_ui_schedule(w);
    ecs_flush_dt(w, 1.0f / 60.0f);
}

void world_ui_frame(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    KxApp* saved = kx_app_get();
    kx_app_set(bench_app());
    BenchLaneGroup* g = bench_lanes(lanes);
    EcsWorld* w = world_ui_world(g);
    for (u32 i = 0; i < 30; ++i) bench_lanes_run(g, world_ui_frame_on_lane, w);  // faded in and stacked
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(g, world_ui_frame_on_lane, w);
    char key[64];
    snprintf(key, sizeof key, "world_ui_frame/%u", lanes);
    bench_ratio(state, key, BENCH_OURS, wall.seconds_per_iteration(state));
    bench_world_release(w);
    kx_app_set(saved);
}

// The peer: the same points projected in a plain loop, nothing else.
void world_ui_plain_projection(benchmark::State& state) {
    const Camera cam = bench_camera();
    std::vector<v3> points(ELEMENTS);
    for (u32 i = 0; i < ELEMENTS; ++i) points[i] = v3_add(element_point(i), v3{0, 1.5f, 0});
    std::vector<f32> out(ELEMENTS * 2);
    BenchWall wall;
    for (auto _ : state) {
        for (u32 i = 0; i < ELEMENTS; ++i) camera_world_to_screen(&cam, points[i], kWidth, kHeight, &out[i * 2], &out[i * 2 + 1]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double seconds = wall.seconds_per_iteration(state);
    bench_ratio(state, "world_ui_frame/1", BENCH_PEER, seconds);
    bench_ratio(state, "world_ui_frame/4", BENCH_PEER, seconds);
}

}  // namespace

BENCHMARK(world_ui_plain_projection)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(world_ui_frame)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
