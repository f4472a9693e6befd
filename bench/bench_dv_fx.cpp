// Game effects: one frame of the effects of eight racing pods as the game frame drives them (the
// player's dust and skid loops, every pod's eleven exhaust, damage, wake and spark loops, then
// dv_fx_update's world loops: air, vents and the ambient volume), against a plain loop making the
// same VFX loop calls with values worked out beforehand. The frame has no camera, so neither side
// ticks the VFX world or the particles: the figure is the game's own work per frame.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "dravella/dravella.h"
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_look.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/renderer.h"
#include "lib/transform.h"

namespace bench_dv_fx {

enum : u32 { PODS = 8 };

struct Frame {
    EcsWorld* w;
    DvFx* fx;
    DvClock* clock;
    DvCar cars[PODS];
    DvPod pods[PODS];
    DvCarPose poses[PODS];
    DvCarEvents events[PODS];
    DvPodExhaust exhaust[PODS];
    WorldTransform transforms[PODS];
    DvCarFx car_fx;
    DvStandings* standings;
};

template <typename T>
T* singleton(EcsWorld* w, const char* name) {
    T* p = (T*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(T), alignof(T), name));
    memset((void*)p, 0, sizeof(T));
    return p;
}

// Eight pods racing along +z in two columns, 9 m apart, at 60 to 95 m/s, some damaged, one boosting,
// one repairing.
void race_pods(Frame* f) {
    for (u32 i = 0; i < PODS; ++i) {
        DvCar* c = &f->cars[i];
        DvPod* p = &f->pods[i];
        memset(c, 0, sizeof *c);
        memset(p, 0, sizeof *p);
        const f32 x = (i & 1) ? 4.0f : -4.0f, z = 9.0f * (f32)i;
        c->position[0] = x, c->position[1] = 1.9f, c->position[2] = z;
        c->velocity[2] = 60.0f + 5.0f * (f32)i;
        c->forward[2] = 1.0f;
        c->shown_throttle = 1.0f;
        for (u32 k = 0; k < 4; ++k) {
            c->probes[k].contact = 1;
            c->probes[k].front = k < 2;
            c->probes[k].dust = 0.4f * c->velocity[2];
            c->probes[k].point[0] = x + ((k & 1) ? 1.0f : -1.0f);
            c->probes[k].point[2] = z + (k < 2 ? 2.0f : -2.0f);
        }
        p->rival = i;
        p->left_health = 1.0f - 0.1f * (f32)i;
        p->right_health = 1.0f;
        p->damage = 0.12f * (f32)i;
        p->boosting = i == 3;
        p->repairing = i == 5;
        memcpy(f->poses[i].position, c->position, sizeof c->position);
        f->poses[i].rotation[3] = 1.0f;
        f->transforms[i].position = v3{x, 1.9f, z};
        f->transforms[i].rotation = quat{0, 0, 0, 1};
        f->standings->entries[i].entity = 1 + i;
        memcpy(f->standings->entries[i].position, c->position, sizeof c->position);
        memcpy(f->standings->entries[i].velocity, c->velocity, sizeof c->velocity);
    }
}

Frame* frame() {
    static Frame* f = nullptr;
    if (f) return f;
    if (!bench_gpu_device_start(64, 64)) return nullptr;
    ThreadContext* before = bench_lanes_install_main(bench_lanes(1));
    f = new Frame();
    AssetSystemInitDesc ad = {};
    ad.skip_builtin = 1;
    ad.heap_reserve = KX_MB(16);
    ad.lane_heap_reserve = KX_MB(16);
    AssetSystem* assets = asset_system_create(&ad);
    f->w = ecs_world_create_default();
    ecs_resource_set(f->w, ecs_resource_register(f->w, "AssetSystem"), assets);
    RendererInitDesc rd = {};
    rd.assets = assets;
    ecs_renderer_init(f->w, &rd);
    dv_fx_init(f->w);
    f->fx = (DvFx*)ecs_resource_get(f->w, ecs_resource_find(f->w, "DvFx"));
    f->clock = singleton<DvClock>(f->w, "DvClock");
    f->clock->dt = 1.0f / 60.0f;
    DvLook* look = singleton<DvLook>(f->w, "DvLook");
    look->world = 3;
    look->serial = 1;
    look->desc = dv_look_presets[1];
    singleton<DvFlow>(f->w, "DvFlow")->sim_dt = 1.0f / 60.0f;
    singleton<DvTrack>(f->w, "DvTrack");
    singleton<DvHeightfield>(f->w, "DvHeightfield");
    DvCombat* combat = singleton<DvCombat>(f->w, "DvCombat");
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) {
        combat->hazards[i].kind = DV_HAZARD_LAVA_VENT;
        combat->hazards[i].time = 1.5f * (f32)i;
        combat->hazards[i].position[2] = 200.0f * (f32)i;
    }
    f->standings = singleton<DvStandings>(f->w, "DvStandings");
    race_pods(f);
    memset(&f->car_fx, 0, sizeof f->car_fx);
    memset(f->exhaust, 0, sizeof f->exhaust);
    memset(f->events, 0, sizeof f->events);
    dv_fx_car_loops_start(f->fx, &f->car_fx, &f->cars[0]);
    for (u32 i = 0; i < PODS; ++i) dv_exhaust_loops_start(f->fx, &f->exhaust[i], &f->poses[i]);
    dv_fx_update(f->w, nullptr);  // the world's loops and the ambient volume
    tctx_install(before);
    return f;
}

void one_frame(Frame* f) {
    f->clock->frames += 1;
    for (u32 i = 0; i < PODS; ++i) f->pods[i].age += 1.0f / 60.0f;
    VfxRequests* requests = &f->fx->vfx->requests;
    dv_fx_pod_update(f->fx, requests, f->clock, f->cars, f->events, &f->car_fx, f->transforms, 1);
    dv_exhaust_update(f->fx, requests, f->standings, f->cars, f->pods, f->poses, f->events, f->exhaust, PODS, 1.0f / 60.0f);
    dv_fx_update(f->w, nullptr);
}

void BM_DvFxFrame(benchmark::State& state) {
    Frame* f = frame();
    if (!f) {
        state.SkipWithError("no stand-in device");
        return;
    }
    ThreadContext* before = bench_lanes_install_main(bench_lanes(1));
    BenchWall wall;
    for (auto _ : state) one_frame(f);
    bench_ratio(state, "dv_fx/8_pods_frame", BENCH_OURS, wall.seconds_per_iteration(state));
    tctx_install(before);
}
BENCHMARK(BM_DvFxFrame)->UseRealTime();

// The peer: the same loops given the same kinds of calls, the values read from a table filled once.
struct PeerCall {
    u64 loop;
    f32 position[3];
    f32 strength;
    u32 with_params;
    VfxPlayParams params;
};

void BM_DvFxFramePeer(benchmark::State& state) {
    Frame* f = frame();
    if (!f) {
        state.SkipWithError("no stand-in device");
        return;
    }
    ThreadContext* before = bench_lanes_install_main(bench_lanes(1));
    VfxWorld* vfx = f->fx->vfx;
    // One entry per loop call group of a frame: the player's wheels (position, strength, parameters)
    // and skids (position), each pod's eleven loops (position and strength, parameters for flames,
    // wake and sparks), the two air loops and the six vents (all three calls each), and the ambient
// volume's update.
    std::vector<PeerCall> calls;
    auto add = [&](u64 loop, u32 with_params) {
        PeerCall c = {};
        c.loop = loop;
        const VfxLoop* l = handle_array_get(&vfx->loops, loop);
        if (l) {
            memcpy(c.position, l->position, sizeof c.position);
            c.strength = l->strength;
            c.params = l->params;
        }
        c.with_params = with_params;
        calls.push_back(c);
    };
    for (u32 k = 0; k < 4; ++k) add(f->car_fx.dust_loops[k], 1);
    for (u32 i = 0; i < PODS; ++i) {
        const DvPodExhaust* x = &f->exhaust[i];
        for (u32 j = 0; j < 2; ++j) add(x->flame_loops[j], 1);
        for (u32 j = 0; j < 3; ++j) add(x->smoke_loops[j], 0), add(x->fire_loops[j], 0);
        add(x->wake_loop, 1);
        for (u32 j = 0; j < 2; ++j) add(x->spark_loops[j], 1);
    }
    add(f->fx->air_drift_loop, 1);
    add(f->fx->air_streaks_loop, 1);
    for (u32 i = 0; i < DV_FX_VENT_LOOPS; ++i) add(f->fx->vent_loops[i], 1);
    u32 call_count = 4;
    for (const PeerCall& c : calls) call_count += 2 + c.with_params;
    const u32 slot = f->fx->ambient_slot;
    const VfxAmbientState ambient = slot ? vfx->ambient[slot - 1].state : VfxAmbientState{};
    BenchWall wall;
    for (auto _ : state) {
        if (slot) vfx_ambient_volume_update(vfx, slot, &ambient);
        for (const PeerCall& c : calls) {
            vfx_loop_set_position(vfx, c.loop, c.position);
            vfx_loop_set_strength(vfx, c.loop, c.strength);
            if (c.with_params) vfx_loop_set_params(vfx, c.loop, &c.params);
        }
        for (u32 k = 0; k < 4; ++k) vfx_loop_set_position(vfx, f->car_fx.skid_loops[k], f->cars[0].probes[k].point);
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "dv_fx/8_pods_frame", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["loop_calls"] = (double)call_count;
    tctx_install(before);
}
BENCHMARK(BM_DvFxFramePeer)->UseRealTime();

}  // namespace bench_dv_fx
