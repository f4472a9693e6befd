// Material deduplication: renderer_update_materials interning 8192 materials of 16 data words
// (half of them in equal pairs), against a plain loop that inserts the same data words into a
// std::unordered_map keyed on the whole words: hashed with wyhash, compared in full when two hashes
// are equal, as the renderer compares records. The peer does not read material records (pipeline,
// properties, bindings) and has no records to share or release; the ratio includes that work.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/assets/asset_embedded.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/wyhash.h"

namespace {

enum : u32 { MATERIALS = 8192, WORDS = 16 };

RendererState* bench_material_renderer() {
    static RendererState* r = nullptr;
    if (r) return r;
    static ThreadContext context;
    if (!tctx_get()) {
        tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&context);
    }
    log_set_min_level((i32)LogLevel::LOG_WARN);
    if (!gpu_is_initialized()) {
        bench_gpu_device_start(0, 0);
    }
    RendererInitDesc d = {};
    d.max_materials = MATERIALS + 64;
    d.material_buffer_bytes = 4 * WORDS * (MATERIALS + 64);
    d.shared_arena_bytes = KX_GB(2);
    r = renderer_init(&d);
    return r;
}

// Material i's value: pairs share one value in the first half, every value is unique in the second.
f32 value_of(u32 i) { return i < MATERIALS / 2 ? (f32)(i / 2) : (f32)(100000 + i); }

void make_desc(MaterialDesc* d) {
    *d = MaterialDesc{};
    const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    renderer_read_shader_reflection(blob, "bench_material", &state, &d->pipeline);
    d->material_data_size = WORDS;
    d->properties.count = 1;
    d->properties.items[0].name = "value";
    d->properties.items[0].type = MAT_PROP_FLOAT;
}

void BM_RendererUpdateMaterialsIntern(benchmark::State& state) {
    RendererState* r = bench_material_renderer();
    static MaterialDesc desc;
    make_desc(&desc);
    std::vector<RendererMaterialHandle> handles(MATERIALS);
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        for (u32 i = 0; i < MATERIALS; ++i) {
            MaterialDesc d = desc;
            handles[i] = renderer_create_material(r, &d);
            material_set_float(r, handles[i], "value", value_of(i));
        }
        renderer_update_materials(r);  // written this frame: nothing is interned yet
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        renderer_update_materials(r);  // interns all of them
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        for (RendererMaterialHandle h : handles) renderer_release_material(r, h);
        renderer_update_materials(r);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * MATERIALS);
    if (state.iterations()) bench_ratio(state, "materials intern 8192", BENCH_OURS, seconds / (double)state.iterations());
}
BENCHMARK(BM_RendererUpdateMaterialsIntern)->Unit(benchmark::kMicrosecond);

// The peer's key: one material's data words, whole.
struct MaterialWords {
    u32 w[WORDS];
};
struct MaterialWordsHash {
    size_t operator()(const MaterialWords& k) const { return (size_t)wyhash(k.w, sizeof k.w, 0); }
};
struct MaterialWordsEqual {
    bool operator()(const MaterialWords& a, const MaterialWords& b) const { return memcmp(a.w, b.w, sizeof a.w) == 0; }
};

// The peer: the same data words, inserted into a standard map keyed on them (the first of equal
// words keeps the entry, as the first interned record does).
void BM_WyhashUnorderedMapPeer(benchmark::State& state) {
    std::vector<MaterialWords> words(MATERIALS);
    for (u32 i = 0; i < MATERIALS; ++i) {
        memset(&words[i], 0, sizeof words[i]);
        f32 v = value_of(i);
        memcpy(&words[i].w[0], &v, 4);
    }
    size_t distinct = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        // Timed: the map made and filled; its release is not (the renderer's releases are not timed).
        const auto start = std::chrono::steady_clock::now();
        std::unordered_map<MaterialWords, u32, MaterialWordsHash, MaterialWordsEqual> map;
        map.reserve(2 * MATERIALS);
        for (u32 i = 0; i < MATERIALS; ++i) map.emplace(words[i], i);
        distinct = map.size();
        benchmark::DoNotOptimize(distinct);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (state.iterations()) bench_ratio(state, "materials intern 8192", BENCH_PEER, seconds / (double)state.iterations());
    state.counters["distinct"] = (double)distinct;
    state.SetItemsProcessed(state.iterations() * MATERIALS);
}
BENCHMARK(BM_WyhashUnorderedMapPeer)->Unit(benchmark::kMicrosecond);

}  // namespace
