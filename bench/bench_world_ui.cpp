// World UI: one frame of 256 elements projected, faded and stacked by the block's systems (a full
// ECS flush on 1 and 4 lanes), against a plain loop doing the same work on one array.
#include <math.h>

#include <algorithm>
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

// The peer does the block's work on one lane in plain loops over one array: for each element the
// fill age, the projection with distance, edge angle, edge clamp and range test, then the fade,
// the sort by stack group (stable, so in entity order within a group), and the push of overlapping labels above the earlier ones
// of their group with the relax back. What it leaves out is what the systems add: the queries and
// their columns, six systems scheduled and flushed each frame (on 1 or 4 lanes), the view system
// reading the camera entity, and the prompt walk (no prompts here).
struct PeerElement {
    v3 point;
    WorldUi ui;
    f32 fill, fill_prev, fill_age;
    WorldUiScreen s;
};

struct PeerFrame {
    Camera cam;
    std::vector<PeerElement> elems;
    std::vector<u32> order, near;
};

void peer_project(PeerFrame* f, f32 dt) {
    const f32 w = (f32)kWidth, h = (f32)kHeight;
    const f32* m = f->cam.view_proj.m;
    for (PeerElement& e : f->elems) {
        e.fill_age = e.fill >= e.fill_prev - 0.0001f ? e.fill_age + dt : 0.0f;
        e.fill_prev = e.fill;
        const v3 p = v3_add(e.point, e.ui.offset);
        WorldUiScreen* o = &e.s;
        o->in_front = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15] > 0.0f;
        o->distance = v3_length(v3_sub(p, f->cam.pos));
        f32 sx, sy;
        camera_world_to_screen(&f->cam, p, kWidth, kHeight, &sx, &sy);
        o->on_screen = o->in_front && sx >= 0.0f && sx <= w && sy >= 0.0f && sy <= h;
        if (!o->in_front) sx = w - sx, sy = h - sy;
        o->edge_angle = atan2f(sy - h * 0.5f, sx - w * 0.5f);
        o->clamped = e.ui.clamp_edge && !o->on_screen;
        if (o->clamped) {
            const f32 dx = sx - w * 0.5f, dy = sy - h * 0.5f;
            const f32 k = fminf(fabsf(dx) > 0.0001f ? (w * 0.5f - e.ui.edge_margin) / fabsf(dx) : 1e30f,
                                fabsf(dy) > 0.0001f ? (h * 0.5f - e.ui.edge_margin) / fabsf(dy) : 1e30f);
            sx = w * 0.5f + k * dx, sy = h * 0.5f + k * dy;
        }
        o->x = sx, o->y = sy;
        o->visible = (o->in_front || e.ui.clamp_edge) && !(e.ui.max_distance > 0.0f && o->distance > e.ui.max_distance);
    }
}

void peer_fade_and_stack(PeerFrame* f, f32 dt) {
    f->order.clear();
    for (u32 i = 0; i < (u32)f->elems.size(); ++i) {
        WorldUiScreen* s = &f->elems[i].s;
        const WorldUi* ui = &f->elems[i].ui;
        const f32 target = s->visible ? 1.0f : 0.0f, step = dt / ui->fade_s;
        s->alpha = s->alpha < target ? fminf(s->alpha + step, target) : fmaxf(s->alpha - step, target);
        if (s->alpha > 0.0f) f->order.push_back(i);
    }
    std::stable_sort(f->order.begin(), f->order.end(), [f](u32 a, u32 b) {
        return f->elems[a].ui.stack_group < f->elems[b].ui.stack_group;
    });
    const u32 n = (u32)f->order.size();
    u32 first = 0;
    for (u32 i = 0; i < n; ++i) {
        PeerElement& e = f->elems[f->order[i]];
        if (i == 0 || e.ui.stack_group != f->elems[f->order[i - 1]].ui.stack_group) first = i;
        f32 c = fminf(e.s.stack_offset + dt * e.ui.stack_relax, 0.0f);
        f->near.clear();
        for (u32 k = first; k < i; ++k) {
            const PeerElement& o = f->elems[f->order[k]];
            if (fabsf(o.s.x - e.s.x) < (e.ui.stack_size.x + o.ui.stack_size.x) * 0.5f) f->near.push_back(f->order[k]);
        }
        bool moved = !f->near.empty();
        for (u32 pass = 0; moved && pass <= i - first; ++pass) {
            moved = false;
            for (u32 k : f->near) {
                const PeerElement& o = f->elems[k];
                const f32 top = o.s.y + o.s.stack_offset - o.ui.stack_size.y;
                if (e.s.y + c > top && o.s.y + o.s.stack_offset > e.s.y + c - e.ui.stack_size.y) {
                    moved = moved || top - e.s.y != c;
                    c = top - e.s.y;
                }
            }
        }
        e.s.stack_offset = c;
    }
}

void world_ui_plain_peer(benchmark::State& state) {
    PeerFrame f;
    f.cam = bench_camera();
    f.elems.resize(ELEMENTS);
    f.order.reserve(ELEMENTS);
    f.near.reserve(ELEMENTS);
    for (u32 i = 0; i < ELEMENTS; ++i) {
        PeerElement& e = f.elems[i];
        e = PeerElement{};
        e.point = element_point(i);
        e.ui.offset = v3{0, 1.5f, 0};
        e.ui.clamp_edge = i % 4 == 0;
        e.ui.edge_margin = 16;
        e.ui.max_distance = 60;
        e.ui.fade_s = 0.25f;
        e.ui.stack_group = 1 + i % 4;
        e.ui.stack_size = v2{120, 24};
        e.ui.stack_relax = 60;
        e.fill_age = 1000000000.0f;
    }
    const f32 dt = 1.0f / 60.0f;
    for (u32 i = 0; i < 30; ++i) peer_project(&f, dt), peer_fade_and_stack(&f, dt);
    BenchWall wall;
    for (auto _ : state) {
        peer_project(&f, dt);
        peer_fade_and_stack(&f, dt);
        benchmark::DoNotOptimize(f.elems.data());
        benchmark::ClobberMemory();
    }
    const double seconds = wall.seconds_per_iteration(state);
    bench_ratio(state, "world_ui_frame/1", BENCH_PEER, seconds);
    bench_ratio(state, "world_ui_frame/4", BENCH_PEER, seconds);
}

}  // namespace

BENCHMARK(world_ui_plain_peer)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(world_ui_frame)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
