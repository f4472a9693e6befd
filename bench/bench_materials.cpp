// Material deduplication: renderer_update_materials interning 8192 materials of 16 data words
// (half of them in equal pairs), against a plain loop that inserts the same materials' whole keys
// (everything the renderer compares: pipelines, counts, data words, texture table, srv slots and
// property entries) into a std::unordered_map: hashed on the data words with wyhash as the
// renderer hashes, compared in full when two hashes are equal. A duplicate takes the first one's
// entry as a share; the peer has no record to release for it, and that work stays in our time.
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

// The peer's key: everything the renderer compares when two records have the same hash, laid
// out as one record: the pipelines and counts, the pipeline handle, the data words, the texture
// table, the srv slots and the used property entries (a single one here, whole).
struct MaterialKey {
    u32 pipeline_index, shadow_pipeline_index, extra_pass_count, ext_buf_count;
    u64 binding_id;
    u32 skips_depth_prepass, word_count, property_count, srv_slot_count;
    u64 pipeline;
    u32 w[WORDS];
    u32 tex_mat_prop[32];
    u32 srv_slots[16];
    MaterialProperty property;
};
// Hashed as the renderer hashes a record: wyhash of the data words seeded with the pipelines and
// counts; compared whole when two hashes are equal.
struct MaterialKeyHash {
    size_t operator()(const MaterialKey& k) const {
        const u64 seed = (((u64)k.pipeline_index << 32) | k.shadow_pipeline_index) ^
                         ((u64)(k.ext_buf_count ^ (k.extra_pass_count * 256)) << 48) ^ k.binding_id;
        const u64 h = wyhash(k.w, sizeof k.w, seed);
        return (size_t)((h ^ (h >> 32)) & 0xFFFFFFFFu);
    }
};
struct MaterialKeyEqual {
    bool operator()(const MaterialKey& a, const MaterialKey& b) const { return memcmp(&a, &b, sizeof a) == 0; }
};

// The peer: the same materials' whole keys, taken from a record the renderer made from the same
// description, inserted into a standard map keyed on them; the first of equal keys keeps the entry
// and each later one takes its record, counted as a share, as the interning does. What the peer
// does not do is release the duplicate's record (free its data words, move the last record into
// its place and re-point that record's map entry): that stays in our time.
void BM_WyhashUnorderedMapPeer(benchmark::State& state) {
    RendererState* r = bench_material_renderer();
    static MaterialDesc desc;
    make_desc(&desc);
    MaterialKey model;
    memset(&model, 0, sizeof model);
    {
        MaterialDesc d = desc;
        const RendererMaterialHandle h = renderer_create_material(r, &d);
        const RendererMaterial* m = renderer_material_data(r, h);
        if (!m || m->mat.properties.count != 1 || m->buffer_view.count != WORDS) {
            state.SkipWithError("the material record is not the one the peer's key copies");
            return;
        }
        model.pipeline_index = m->pipeline_index;
        model.shadow_pipeline_index = m->shadow_pipeline_index;
        model.extra_pass_count = m->extra_pass_count;
        model.ext_buf_count = m->ext_buf_count;
        model.binding_id = m->binding_id;
        model.skips_depth_prepass = m->skips_depth_prepass;
        model.word_count = m->buffer_view.count;
        model.property_count = m->mat.properties.count;
        model.srv_slot_count = m->mat.srv_slot_count;
        model.pipeline = gpu_pipeline_bits(m->mat.pipeline);
        memcpy(model.tex_mat_prop, m->tex_mat_prop, sizeof model.tex_mat_prop);
        memcpy(model.srv_slots, m->mat.srv_slots, sizeof(u32) * KX_MIN(m->mat.srv_slot_count, 16u));
        memcpy(&model.property, &m->mat.properties.items[0], sizeof model.property);
        renderer_release_material(r, h);
        renderer_update_materials(r);
    }
    std::vector<MaterialKey> keys(MATERIALS, model);
    for (u32 i = 0; i < MATERIALS; ++i) {
        f32 v = value_of(i);
        memcpy(&keys[i].w[0], &v, 4);
    }
    std::vector<u32> record(MATERIALS), shares(MATERIALS);
    size_t distinct = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        // Timed: the map made and filled; its release is not (the renderer's releases are not timed).
        const auto start = std::chrono::steady_clock::now();
        std::unordered_map<MaterialKey, u32, MaterialKeyHash, MaterialKeyEqual> map;
        map.reserve(2 * MATERIALS);
        for (u32 i = 0; i < MATERIALS; ++i) {
            const auto got = map.emplace(keys[i], i);
            record[i] = got.first->second;
            shares[got.first->second] = got.second ? 1 : shares[got.first->second] + 1;
        }
        distinct = map.size();
        benchmark::DoNotOptimize(distinct);
        benchmark::DoNotOptimize(record.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (state.iterations()) bench_ratio(state, "materials intern 8192", BENCH_PEER, seconds / (double)state.iterations());
    state.counters["distinct"] = (double)distinct;
    state.SetItemsProcessed(state.iterations() * MATERIALS);
}
BENCHMARK(BM_WyhashUnorderedMapPeer)->Unit(benchmark::kMicrosecond);

}  // namespace
