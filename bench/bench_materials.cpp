// Material deduplication: renderer_update_materials interning 8192 materials of 16 data words
// (half of them in equal pairs), against a plain loop that hashes the same data words with wyhash
// and inserts them into a std::unordered_map.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <unordered_map>
#include <vector>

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
    for (auto _ : state) {
        state.PauseTiming();
        for (u32 i = 0; i < MATERIALS; ++i) {
            MaterialDesc d = desc;
            handles[i] = renderer_create_material(r, &d);
            material_set_float(r, handles[i], "value", value_of(i));
        }
        renderer_update_materials(r);  // written this frame: nothing is interned yet
        state.ResumeTiming();
        renderer_update_materials(r);  // interns all of them
        state.PauseTiming();
        for (RendererMaterialHandle h : handles) renderer_release_material(r, h);
        renderer_update_materials(r);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * MATERIALS);
}
BENCHMARK(BM_RendererUpdateMaterialsIntern)->Unit(benchmark::kMicrosecond);

// The peer: the same data words, hashed and inserted into a standard map.
void BM_WyhashUnorderedMapPeer(benchmark::State& state) {
    std::vector<u32> words((size_t)MATERIALS * WORDS, 0);
    for (u32 i = 0; i < MATERIALS; ++i) {
        f32 v = value_of(i);
        memcpy(&words[(size_t)i * WORDS], &v, 4);
    }
    for (auto _ : state) {
        std::unordered_map<u64, u32> map;
        map.reserve(2 * MATERIALS);
        for (u32 i = 0; i < MATERIALS; ++i) {
            u64 h = wyhash(&words[(size_t)i * WORDS], WORDS * 4, 0);
            map.emplace(h, i);
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * MATERIALS);
}
BENCHMARK(BM_WyhashUnorderedMapPeer)->Unit(benchmark::kMicrosecond);

}  // namespace
