// renderer_draw_instances of 10,000 submesh instances over 20 materials (each material's 500 made
// together, handed over in shuffled order) into an open view pass:
// building the draw items, sorting them and merging runs into instanced draws. Its peer is
// std::stable_sort of the same (key, index) pairs alone, the least any ordered immediate draw
// pays; the ratio is what items, the radix sorter and run merging cost on top of it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "bench_renderer_world.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/models/renderer_cpu_mesh.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_immediate.h"
#include "lib/thread_context.h"

namespace {

// Builds, once and lazily, a renderer holding 10,000 instances of one triangle spread over 20
// cloned materials, shuffles their handles, readies their pipelines and records each instance's
// (key, slot) pair. Both benchmarks then share that static setup. One times
// renderer_draw_instances inside a view pass, with each iteration in its own GPU frame. The other
// times std::stable_sort of the recorded pairs. Both report under the same key, so their ratio is
// the immediate path's cost over a bare sort.
const u32 kInstances = 10000;
const u32 kMaterials = 20;

struct BenchImmediate {
    RendererState* r;
    std::vector<u64> handles;  // shuffled across materials
    GpuRenderTarget target;
    RendererViewPassTarget vt;
    RendererView view;
    std::vector<std::pair<u64, u32>> pairs;  // the same draws' (key, slot) pairs
};

BenchImmediate* bench_immediate() {
    static BenchImmediate* b = [] {
        BenchImmediate* s = new BenchImmediate();
        static ThreadContext setup;
        bench_renderer_setup_lane(&setup, KX_MB(64), 64, 64);
        RendererInitDesc d = {};
        d.max_submesh_instances = 16384;
        s->r = bench_renderer_offscreen(d, "bench immediate", 64, 64, &s->target);
        static v3 positions[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        static v3 normals[3] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        static u16 indices[3] = {0, 1, 2};
        SubMeshDesc m = {};
        m.vertex_count = 3;
        m.index_count = 3;
        m.indices = indices;
        m.positions = positions;
        m.normals = normals;
        m.bounds = aabb{{0, 0, 0}, {1, 1, 0}};
        RendererSubmeshHandle submesh = renderer_upload_model(s->r, &m);
        RendererMaterialHandle materials[kMaterials];
        for (u32 i = 0; i < kMaterials; ++i) materials[i] = renderer_clone_material(s->r, s->r->materials->standard_static);
        for (u32 i = 0; i < kInstances; ++i) {
            SubmeshInstanceDesc id = {};
            id.submesh = submesh;
            // Integer division by 500 groups the materials: instances 0 to 499 get material 0,
            // instance 9999 gets material 19.
            id.material = materials[i / (kInstances / kMaterials)];  // each material's instances made together
            // A grid 100 wide whose rows step back along -z from z = -2; for example, instance 250
            // sits at x = 50, z = -4.
            id.transform = WorldTransform{{(f32)(i % 100), 0, -(f32)(i / 100) - 2.0f}, {0, 0, 0, 1}, {1, 1, 1}};
            s->handles.push_back(renderer_create_submesh_instance(s->r, &id));
        }
        // A Fisher-Yates shuffle driven by a linear congruential generator with a fixed seed, so
        // the shuffled order is the same on every run.
        u32 seed = 12345;
        for (u32 i = kInstances - 1; i > 0; --i) {
            seed = seed * 1664525u + 1013904223u;
            std::swap(s->handles[i], s->handles[seed % (i + 1)]);
        }
        s->vt.color_count = 1;
        s->vt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        s->vt.sample_count = 1;
        s->vt.has_depth = 1;
        Camera cam;
        camera_init(&cam, nullptr);
        renderer_view_setup(&s->view, &cam, &cam.proj, 64, 64, 1, nullptr);
        RendererDrawInstancesDesc dd = {};
        dd.view = &s->view;
        dd.instances = s->handles.data();
        dd.count = kInstances;
        // Readying the draw, then waiting for and polling the compile jobs, keeps pipeline
        // compiles out of the timed loop.
        renderer_draw_instances_ready(s->r, &s->vt, &dd);
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
        for (u64 h : s->handles) {
            const RendererSubmeshInstance* si = renderer_submesh_instance_data(s->r, h);
            // The key is the instance's draw template with bit 62 set, and the slot is the handle
            // cut to 32 bits; the pairs follow the shuffled handle order.
            s->pairs.push_back({(u64)si->draw_template | (1ull << 62), (u32)h});
        }
        return s;
    }();
    return b;
}

// What a record callback of AFTER_RESOLVE sees, without running the rest of the frame.
void enter_record_callback(RendererState* r) {
    r->in_draw_frame = 1;
    r->recording_feature = 0;
    r->recording_phase = RENDERER_PHASE_AFTER_RESOLVE;
}

void BM_RendererDrawInstances(benchmark::State& state) {
    BenchImmediate* b = bench_immediate();
    RendererDrawInstancesDesc d = {};
    d.view = &b->view;
    d.instances = b->handles.data();
    d.count = kInstances;
    GpuPassDesc pass = {};
    pass.render_target = b->target;
    BenchWall wall;
    for (auto _ : state) {
        gpu_begin_frame();
        enter_record_callback(b->r);
        // The pass runs under the faked callback state, so the renderer sees a view pass opened
        // from inside a frame.
        renderer_begin_view_pass(b->r, &pass, &b->vt);
        renderer_draw_instances(b->r, &d);
        renderer_end_view_pass(b->r);
        // These lines undo enter_record_callback before the GPU frame ends, leaving
        // recording_feature at -1 rather than the 0 it was entered with.
        b->r->in_draw_frame = 0;
        b->r->recording_feature = -1;
        gpu_end_frame();
    }
    bench_ratio(state, "draw instances 10000", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * kInstances);
}

void BM_StableSortPairs(benchmark::State& state) {
    BenchImmediate* b = bench_immediate();
    std::vector<std::pair<u64, u32>> work;
    BenchWall wall;
    for (auto _ : state) {
        // Each iteration sorts a fresh copy of the shuffled pairs; sorting in place would hand
        // later iterations input that is already sorted.
        work = b->pairs;
        std::stable_sort(work.begin(), work.end(), [](const std::pair<u64, u32>& x, const std::pair<u64, u32>& y) { return x.first < y.first; });
        benchmark::DoNotOptimize(work.data());
    }
    // The key matches the draw benchmark's, which pairs the two results as ours and peer.
    bench_ratio(state, "draw instances 10000", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * kInstances);
}

BENCHMARK(BM_RendererDrawInstances)->UseRealTime();
BENCHMARK(BM_StableSortPairs)->UseRealTime();

}  // namespace
