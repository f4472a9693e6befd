// VFX world: a frame of 8192 plays queued from 4 lanes (one atomic add and a 108-byte copy each)
// and the update that plays them into particle bursts, against a plain loop that copies the same
// requests into an array on the same lanes and walks it on lane 0 writing one burst record per
// request. And 32 loops of 4 particle elements updated a frame (rate accumulators and the bursts
// they emit) against a plain loop over the same accumulators writing the same burst records.
//
// The particle system lives on the stand-in device; its frame bursts are dropped after each
// iteration as its own update would consume them, so the figures hold the VFX block's work and
// the particle system's burst queueing, not the GPU stand-in.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "gameplay/vfx/vfx.h"

namespace bench_vfx {

enum : u32 { PLAYS = 8192, LANES = 4, LOOPS = 32, LOOP_ELEMENTS = 4 };

struct Bench {
    ParticleSystem* particles;
    VfxWorld* vfx;
    u64 effect;       // one particle element, 4 particles a play
    u64 loop_effect;  // four particle elements emitting at 30 to 120 a second
    u64 loops[LOOPS];
};

void drop_frame_bursts(ParticleSystem* s) {
    for (u32 i = 0; i < s->emitters.count; ++i) s->emitters.records[i].burst_head = s->emitters.records[i].burst_tail = 0;
    s->frame_bursts.count = 0;
}

Bench* bench() {
    static Bench* b = nullptr;
    if (b) return b;
    if (!bench_gpu_device_start(64, 64)) return nullptr;
    BenchLaneGroup* g = bench_lanes(LANES);
    ThreadContext* before = bench_lanes_install_main(g);
    b = new Bench();
    ParticleSystemInitDesc pd = {};
    b->particles = particle_system_create(&pd);
    VfxWorldDesc wd = {};
    wd.particles = b->particles;
    wd.max_requests = PLAYS;
    b->vfx = vfx_world_create(&wd);
    static VfxDesc d;
    memset(&d, 0, sizeof d);
    d.name = "bench_sparks";
    d.element_count = 1;
    d.elements[0].kind = VFX_ELEM_PARTICLE;
    d.elements[0].count = 4.0f;
    d.elements[0].fixed_count = 1;
    d.elements[0].life[1] = 1.0f;
    d.elements[0].pool = 4096;
    b->effect = vfx_effect_setup(b->vfx, &d);
    static VfxDesc l;
    memset(&l, 0, sizeof l);
    l.name = "bench_exhaust";
    l.element_count = LOOP_ELEMENTS;
    for (u32 i = 0; i < LOOP_ELEMENTS; ++i) {
        l.elements[i].kind = VFX_ELEM_PARTICLE;
        l.elements[i].rate = 30.0f * (f32)(i + 1);
        l.elements[i].fixed_count = 1;
        l.elements[i].life[1] = 0.5f;
        l.elements[i].pool = 1024;
    }
    b->loop_effect = vfx_effect_setup(b->vfx, &l);
    for (u32 i = 0; i < LOOPS; ++i) {
        const f32 at[3] = {(f32)i, 0.0f, 0.0f};
        b->loops[i] = vfx_loop_start(b->vfx, b->loop_effect, at);
    }
    tctx_install(before);
    return b;
}

VfxPlayParams params_of(u32 i) {
    VfxPlayParams p = {};
    p.position[0] = (f32)(i & 255);
    p.position[2] = (f32)(i >> 8);
    p.normal[1] = 1.0f;
    p.scale = 1.0f + (f32)(i & 3);
    return p;
}

// ---------------------------------------------------------------------------------------------
// 8192 plays a frame

struct PlayFrame {
    Bench* b;
};

void play_lane(void* user, u32 lane, u32 lanes) {
    Bench* b = ((PlayFrame*)user)->b;
    const u32 begin = PLAYS * lane / lanes, end = PLAYS * (lane + 1) / lanes;
    for (u32 i = begin; i < end; ++i) {
        VfxPlayParams p = params_of(i);
        vfx_play(&b->vfx->requests, b->effect, &p);
    }
    lane_barrier_all(tctx_get());
    if (lane == 0) {
        vfx_world_update(b->vfx, nullptr, 1.0f / 60.0f);
        drop_frame_bursts(b->particles);
    }
}

void BM_VfxPlays(benchmark::State& state) {
    Bench* b = bench();
    if (!b) {
        state.SkipWithError("no stand-in device");
        return;
    }
    PlayFrame f = {b};
    BenchLaneGroup* g = bench_lanes((u32)state.range(0));
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(g, play_lane, &f);
    bench_ratio(state, state.range(0) == 1 ? "vfx/8192_plays_1_lane" : "vfx/8192_plays_4_lanes", BENCH_OURS,
                wall.seconds_per_iteration(state));
    state.counters["plays"] = PLAYS;
}
BENCHMARK(BM_VfxPlays)->Arg(1)->Arg(LANES)->UseRealTime();

// The peer: the same records copied into an array by the same lanes, then walked on lane 0 into
// one burst record each.
struct PeerFrame {
    std::vector<VfxPlayRequest> requests;
    std::vector<ParticleBurstDesc> bursts;
    u64 effect;
};

void peer_lane(void* user, u32 lane, u32 lanes) {
    PeerFrame* f = (PeerFrame*)user;
    const u32 begin = PLAYS * lane / lanes, end = PLAYS * (lane + 1) / lanes;
    for (u32 i = begin; i < end; ++i) {
        VfxPlayParams p = params_of(i);
        VfxPlayRequest* r = &f->requests[i];
        r->effect[0] = (u32)f->effect;
        r->effect[1] = (u32)(f->effect >> 32);
        memcpy(&r->params, &p, sizeof p);
    }
    lane_barrier_all(tctx_get());
    if (lane != 0) return;
    for (u32 i = 0; i < PLAYS; ++i) {
        const VfxPlayRequest* r = &f->requests[i];
        ParticleBurstDesc* o = &f->bursts[i];
        memset(o, 0, sizeof *o);
        o->count = 4;
        o->position = v3{r->params.position[0], r->params.position[1], r->params.position[2]};
        o->rotation = quat{0, 0, 0, 1};
        o->mul_a = o->mul_b = o->mul_c = o->mul_d = r->params.scale;
    }
    benchmark::DoNotOptimize(f->bursts.data());
}

void BM_VfxPlaysPeer(benchmark::State& state) {
    PeerFrame f;
    f.requests.resize(PLAYS);
    f.bursts.resize(PLAYS);
    f.effect = 0x100000001ull;
    BenchLaneGroup* g = bench_lanes((u32)state.range(0));
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(g, peer_lane, &f);
    bench_ratio(state, state.range(0) == 1 ? "vfx/8192_plays_1_lane" : "vfx/8192_plays_4_lanes", BENCH_PEER,
                wall.seconds_per_iteration(state));
}
BENCHMARK(BM_VfxPlaysPeer)->Arg(1)->Arg(LANES)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// 32 loops of 4 elements

void BM_VfxLoops(benchmark::State& state) {
    Bench* b = bench();
    if (!b) {
        state.SkipWithError("no stand-in device");
        return;
    }
    // The loop update runs on the main lane: lane 0's context stays installed for the whole loop.
    ThreadContext* before = bench_lanes_install_main(bench_lanes(1));
    BenchWall wall;
    for (auto _ : state) {
        vfx_loops_update(b->vfx, 1.0f / 60.0f);
        drop_frame_bursts(b->particles);
    }
    bench_ratio(state, "vfx/32_loops_4_elements", BENCH_OURS, wall.seconds_per_iteration(state));
    tctx_install(before);
}
BENCHMARK(BM_VfxLoops)->UseRealTime();

// The peer: the same accumulators advanced and drained into the same burst records.
void BM_VfxLoopsPeer(benchmark::State& state) {
    std::vector<f32> acc(LOOPS * LOOP_ELEMENTS, 0.0f);
    std::vector<ParticleBurstDesc> bursts(LOOPS * LOOP_ELEMENTS);
    BenchWall wall;
    for (auto _ : state) {
        u32 n_out = 0;
        for (u32 l = 0; l < LOOPS; ++l)
            for (u32 e = 0; e < LOOP_ELEMENTS; ++e) {
                f32* a = &acc[l * LOOP_ELEMENTS + e];
                *a += (1.0f / 60.0f) * 30.0f * (f32)(e + 1);
                const u32 n = (u32)*a;
                *a -= (f32)n;
                if (!n) continue;
                ParticleBurstDesc* o = &bursts[n_out++];
                memset(o, 0, sizeof *o);
                o->count = n;
                o->position = v3{(f32)l, 0.0f, 0.0f};
                o->rotation = quat{0, 0, 0, 1};
            }
        benchmark::DoNotOptimize(bursts.data());
        benchmark::DoNotOptimize(n_out);
    }
    bench_ratio(state, "vfx/32_loops_4_elements", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_VfxLoopsPeer)->UseRealTime();

}  // namespace bench_vfx
