// Per-frame instance preparation (renderer_prepare_run: culling, level choice, bucket insertion,
// the instance index buffer and the transform rows) of 10,000 model instances with two submeshes
// each (20 materials, 10 geometries, a tenth of the instances moving every frame), on 1 and on 4
// lanes, against a plain single-threaded loop that writes the same index lists (one list per
// draw template, counted, then filled) and the moved instances' rows from the same records.
// The lanes run from one timing thread (bench_lanes): the time is the wall time of a frame's
// preparation on all lanes. The peer runs first; each lane count prints its ratio against it.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <vector>

// The mesh helpers of the rendering tests check their encodes with EXPECT_TRUE; here a failed
// encode would only make the geometry empty.
#define EXPECT_TRUE(x) ((void)(x))
#include "../tests/rendering/mesh_test_support.h"
#undef EXPECT_TRUE
#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_cull.h"
#include "engine/rendering/renderer_prepare.h"
#include "lib/blob_builder.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

enum : u32 { kInstances = 10000, kGeometries = 10, kMaterials = 20, kMaxLanes = 4 };

struct BenchPrepare {
    RendererState* r;
    AssetSystem* assets;
    Camera camera;
    std::vector<RendererModelInstanceHandle> instances;
    u32 frame;
    RendererPrepareState* states[kMaxLanes + 1];  // per lane count, made on first use
};

void set_array(BlobBuilder* bb, BlobArray* a, const void* target, u32 size, const char* type, u32 type_size) {
    if (size) blob_builder_set_ptr(bb, &a->offset, target);
    a->size = size;
    a->type_size = type_size;
    a->typehash = fnv1a32_cstr(type);
}

u64 add_blob(AssetSystem* assets, const char* path, const void* bytes, u32 size, const char* type) {
    void* copy = allocator_alloc(&assets->heap, size, 16, 0);
    memcpy(copy, bytes, size);
    return asset_add_memory(assets, path, copy, size, type);
}

u64 finish_blob(AssetSystem* assets, BlobBuilder* b, BlobAssetHeader* header, const char* type, const char* path) {
    u32 size = 0;
    void* image = blob_builder_finish(b, header, type, &size, &assets->heap);
    blob_builder_close(b);
    u64 h = add_blob(assets, path, image, size, type);
    allocator_free(&assets->heap, image);
    return h;
}

// A resident material drawn with the built-in static shader.
void add_material(AssetSystem* assets, const char* path) {
    Arena* scratch = tctx_scratch(nullptr);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    MaterialShaderBlobAsset* layout = (MaterialShaderBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialShaderBlobAsset), 16, nullptr);
    layout->material_data_size = 4;
    std::string layout_path = std::string(path) + ".layout.kxa";
    u64 layout_asset = finish_blob(assets, &b, &layout->header, "MaterialShaderBlobAsset", layout_path.c_str());
    const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
    std::string variant_path = std::string(path) + ".variant.kxa";
    u64 variant = add_blob(assets, variant_path.c_str(), v, (u32)v->header.asset_size, "ShaderVariantBlobAsset");
    blob_builder_open(&b, scratch, 0);
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
    blob_builder_string(&b, &m->shader_source.path, "shaders/lit.glsl", 16);
    m->material_shader_handle = layout_asset;
    m->variant_handle = variant;
    m->depth_test = 1;
    m->depth_write = 1;
    finish_blob(assets, &b, &m->header, "MaterialBlobAsset", path);
}

// A model of one mesh with two submeshes: geometries g0 and g1 with materials m0 and m1.
u64 add_model(AssetSystem* assets, const std::vector<TestEncoded>& enc, u32 g0, u32 g1, u32 m0, u32 m1, u32 index) {
    BlobBuilder bb;
    blob_builder_open(&bb, tctx_scratch(nullptr), 0);
    ModelBlobAsset* m = (ModelBlobAsset*)blob_builder_alloc(&bb, sizeof(ModelBlobAsset), 16, nullptr);
    m->header.magic = BLOB_ASSET_MAGIC;
    m->header.version = BLOB_ASSET_VERSION;
    m->armature_scale = 1.0f;
    MeshBlobAsset* mesh = (MeshBlobAsset*)blob_builder_alloc(&bb, sizeof(MeshBlobAsset), 8, nullptr);
    set_array(&bb, &m->meshes, mesh, sizeof(MeshBlobAsset), "MeshBlobAsset", sizeof(MeshBlobAsset));
    mesh->attach_local = mat4_identity();
    SubMeshBlobAsset* sm = (SubMeshBlobAsset*)blob_builder_alloc(&bb, 2 * sizeof(SubMeshBlobAsset), 8, nullptr);
    set_array(&bb, &mesh->submeshes, sm, 2 * (u32)sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", sizeof(SubMeshBlobAsset));
    const u32 geometry[2] = {g0, g1}, material[2] = {m0, m1};
    for (u32 j = 0; j < 2; ++j) {
        TestEncoded e = enc[geometry[j]];
        const SubMeshBlobAsset* src = e.blob.get();
        sm[j].index_format = src->index_format;
        sm[j].index_count = src->index_count;
        sm[j].vertex_count = src->vertex_count;
        sm[j].aabb_min = src->aabb_min;
        sm[j].aabb_max = src->aabb_max;
        sm[j].uv_min = src->uv_min;
        sm[j].uv_extent = src->uv_extent;
        sm[j].flags = src->flags;
        u32 ib = (u32)e.index_stream.size(), vb = (u32)e.vertex_stream.size();
        u8* idx = (u8*)blob_builder_alloc(&bb, ib, 4, nullptr);
        memcpy(idx, e.index_stream.data(), ib);
        set_array(&bb, &sm[j].compressed_indices, idx, ib, "u8", 1);
        u8* vtx = (u8*)blob_builder_alloc(&bb, vb, 4, nullptr);
        memcpy(vtx, e.vertex_stream.data(), vb);
        set_array(&bb, &sm[j].compressed_vertices, vtx, vb, "u8", 1);
        std::string path = "bench/materials/m" + std::to_string(material[j]) + ".kxa";
        blob_builder_string(&bb, &sm[j].material.path, path.c_str(), (u32)path.size());
        sm[j].material.type_size = 200;
        sm[j].material.typehash = fnv1a32_cstr("MaterialBlobAsset");
    }
    set_array(&bb, &m->joints, nullptr, 0, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE);
    set_array(&bb, &m->skin_binds, nullptr, 0, "SkinBindBlobAsset", MODEL_SKIN_BIND_BLOB_SIZE);
    std::string path = "bench/models/m" + std::to_string(index) + ".kxa";
    return finish_blob(assets, &bb, &m->header, "ModelBlobAsset", path.c_str());
}

BenchPrepare* bench_prepare() {
    static BenchPrepare* b = [] {
        BenchPrepare* p = new BenchPrepare();
        static ThreadContext setup;
        tctx_create(&setup, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&setup);
        log_set_min_level((i32)LogLevel::LOG_WARN);
        bench_gpu_device_start(1280, 720);
        RendererInitDesc d = {};
        d.max_model_instances = kInstances;
        d.max_submesh_instances = 2 * kInstances;
        d.max_models = 64;
        p->r = renderer_init(&d);
        AssetSystemInitDesc a = {};
        a.skip_builtin = 1;
        a.heap_reserve = KX_MB(64);
        a.lane_heap_reserve = KX_MB(16);
        p->assets = asset_system_create(&a);
        for (u32 i = 0; i < kMaterials; ++i) add_material(p->assets, ("bench/materials/m" + std::to_string(i) + ".kxa").c_str());
        std::vector<TestEncoded> enc;
        for (u32 i = 0; i < kGeometries; ++i) {
            u32 n = 24 + 4 * i;
            enc.push_back(test_encode_mesh(test_random_mesh(n, test_mixed_indices(n, n, i), 0, 100 + i)));
        }
        RendererModelHandle models[kGeometries];
        for (u32 i = 0; i < kGeometries; ++i) {
            u64 asset = add_model(p->assets, enc, i, (i + 1) % kGeometries, 2 * i, 2 * i + 1, i);
            models[i] = upload_model_asset(p->r, p->assets, asset, 0);
        }
        // A grid in front of the camera, wider than its view so that some instances are culled.
        for (u32 i = 0; i < kInstances; ++i) {
            ModelInstanceDesc m = {};
            m.model = models[i % kGeometries];
            m.transform = WorldTransform{{(f32)(i % 100) * 4.0f - 200.0f, 0, -(f32)(i / 100) * 4.0f - 5.0f}, {0, 0, 0, 1}, {1, 1, 1}};
            p->instances.push_back(model_instantiate(p->r, &m));
        }
        camera_init(&p->camera, nullptr);
        camera_update(&p->camera, 1280, 720);
        tctx_install(nullptr);
        return p;
    }();
    return b;
}

// A tenth of the instances move (a different tenth each frame).
void move_a_tenth(BenchPrepare* b) {
    const u32 start = b->frame++ % 10;
    for (u32 i = start; i < kInstances; i += 10) {
        WorldTransform t = renderer_model_instance_data(b->r, b->instances[i])->transform;
        t.position.y = t.position.y > 1.0f ? 0.0f : t.position.y + 0.125f;
        renderer_model_instance_set_transform(b->r, b->instances[i], &t);
    }
}

// One frame on every lane: lane 0 moves a tenth of the instances, then all lanes prepare.
void prepare_frame(void* user, u32 lane, u32 lanes) {
    BenchPrepare* b = (BenchPrepare*)user;
    if (lane == 0) move_a_tenth(b);
    lane_barrier_all_current();
    renderer_prepare_run(b->r, b->states[lanes], &b->camera, nullptr);
}

void BM_RendererPrepare(benchmark::State& state) {
    BenchPrepare* b = bench_prepare();
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    if (!b->states[lanes]) {
        ThreadContext* before = bench_lanes_install_main(g);
        b->states[lanes] = renderer_prepare_create(b->r, lanes);
        tctx_install(before);
    }
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(g, prepare_frame, b);
    char key[64];
    snprintf(key, sizeof key, "prepare 10000 instances lanes:%u", lanes);
    bench_ratio(state, key, BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["visible"] = (double)b->states[lanes]->counts.visible_draws;
    state.SetItemsProcessed(state.iterations() * kInstances);
}

// The peer: from the same submesh instance records, one loop that tests each instance against the
// frustum, counts it into its draw template's list, then fills the lists into one index array, and
// packs the rows of the instances whose transform changed.
void BM_PlainPrepareLoop(benchmark::State& state) {
    BenchPrepare* b = bench_prepare();
    ThreadContext* before = bench_lanes_install_main(bench_lanes(1));
    RendererState* r = b->r;
    const u32 templates = 65536;
    std::vector<u32> count(templates), first(templates), fill(templates), indices(2 * kInstances);
    std::vector<u32> rows(12 * 2 * kInstances);
    u32 visible = 0;
    BenchWall wall;
    for (auto _ : state) {
        move_a_tenth(b);
        HandleArray<RendererSubmeshInstance>* pool = &r->instances->submesh_instances;
        std::fill(count.begin(), count.end(), 0u);
        for (u32 i = 0; i < pool->count; ++i) {
            RendererSubmeshInstance* s = &pool->records[i];
            if (!(s->flags & SUBMESH_INSTANCE_VISIBLE)) continue;
            if (!frusta_test_aabb(&b->camera.frustum, 1, s->world_bounds)) continue;
            count[s->draw_template]++;
        }
        u32 sum = 0;
        for (u32 t = 0; t < templates; ++t) {
            first[t] = fill[t] = sum;
            sum += count[t];
        }
        // The rows of the moved model instances' submesh instances.
        HandleArray<RendererModelInstance>* models = &r->model_instances->instances;
        for (u32 i = 0; i < models->count; ++i) {
            RendererModelInstance* m = &models->records[i];
            if (!m->transform_changed) continue;
            m->transform_changed = 0;
            const RendererModelLod* lod = DYN_ARRAY_AT(RendererModelLod, &m->lods, m->current_lod);
            for (u32 k = 0; k < lod->meshes.count; ++k) {
                const DynArray* list = &DYN_ARRAY_AT(RendererMeshInstance, &lod->meshes, k)->submesh_instances;
                for (u32 j = 0; j < list->count; ++j)
                    renderer_transform_row_pack(&m->transform, &rows[12 * (u32)*DYN_ARRAY_AT(u64, list, j)]);
            }
        }
        for (u32 i = 0; i < pool->count; ++i) {
            RendererSubmeshInstance* s = &pool->records[i];
            if (!(s->flags & SUBMESH_INSTANCE_VISIBLE)) continue;
            if (!frusta_test_aabb(&b->camera.frustum, 1, s->world_bounds)) continue;
            indices[fill[s->draw_template]++] = pool->dense_to_slot[i];
        }
        visible = sum;
        benchmark::DoNotOptimize(indices.data());
        benchmark::DoNotOptimize(rows.data());
    }
    const double t = wall.seconds_per_iteration(state);
    for (u32 lanes : {1u, 4u}) {
        char key[64];
        snprintf(key, sizeof key, "prepare 10000 instances lanes:%u", lanes);
        bench_ratio(state, key, BENCH_PEER, t);
    }
    state.counters["visible"] = (double)visible;
    tctx_install(before);
    state.SetItemsProcessed(state.iterations() * kInstances);
}

BENCHMARK(BM_PlainPrepareLoop)->UseRealTime();
BENCHMARK(BM_RendererPrepare)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
