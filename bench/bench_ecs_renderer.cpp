// The ECS renderer bridge's model-instance sync: 10,000 entities with a model instance whose world
// transforms all change every frame, pushed to the renderer by sync_model_instances_system in one
// flush on 1 and 4 lanes (driven from the timing thread), against a plain one-thread loop calling
// renderer_model_instance_set_transform for the same instances with the same transforms.
// Arguments: lanes. Counters: ratio (system time / plain loop time), plain_ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "bench_world.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gpu/gpu_device.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer.h"
#include "lib/blob_builder.h"
#include "lib/lanes.h"
#include "lib/rans_encode.h"
#include "lib/thread_context.h"

namespace {

constexpr u32 kEntities = 10000;

double seconds_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void bench_array(BlobBuilder* bb, BlobArray* a, const void* target, u32 size, const char* type, u32 type_size) {
    if (size) blob_builder_set_ptr(bb, &a->offset, target);
    a->size = size;
    a->type_size = type_size;
    a->typehash = fnv1a32_cstr(type);
}

// A cooked model of one mesh with one quad submesh.
std::vector<u8> quad_model_blob(Allocator* a) {
    Arena* arena = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    const u16 indices[6] = {0, 1, 2, 2, 1, 3};
    u16 stored[6];
    const v3 positions[4] = {{-1, 0, -1}, {1, 0, -1}, {-1, 0, 1}, {1, 0, 1}};
    const v3 normals[4] = {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}};
    ByteBuffer ib, vb;
    byte_buffer_init(&ib, &scratch, 0);
    byte_buffer_init(&vb, &scratch, 0);
    mesh_index_stream_encode(&ib, indices, 6, stored, nullptr);
    MeshStreamEncodeDesc d = {};
    d.vertex_count = 4;
    d.index_count = 6;
    d.indices = stored;
    d.positions = positions;
    d.normals = normals;
    d.aabb_min = v3{-1, 0, -1};
    d.aabb_max = v3{1, 0, 1};
    d.uv_extent = v2{1, 1};
    mesh_vertex_stream_encode(&vb, &d, &scratch);

    BlobBuilder bb;
    blob_builder_open(&bb, arena, 0);
    ModelBlobAsset* m = (ModelBlobAsset*)blob_builder_alloc(&bb, sizeof(ModelBlobAsset), 16, nullptr);
    m->armature_scale = 1.0f;
    m->armature_rotation = quat_identity();
    MeshBlobAsset* mesh = (MeshBlobAsset*)blob_builder_alloc(&bb, sizeof(MeshBlobAsset), 8, nullptr);
    mesh->attach_local = mat4_identity();
    bench_array(&bb, &m->meshes, mesh, sizeof(MeshBlobAsset), "MeshBlobAsset", sizeof(MeshBlobAsset));
    SubMeshBlobAsset* sm = (SubMeshBlobAsset*)blob_builder_alloc(&bb, sizeof(SubMeshBlobAsset), 8, nullptr);
    bench_array(&bb, &mesh->submeshes, sm, sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", sizeof(SubMeshBlobAsset));
    bench_array(&bb, &mesh->blendshape_targets, nullptr, 0, "BlendshapeTarget", 24);
    sm->index_count = 6;
    sm->vertex_count = 4;
    sm->aabb_min = d.aabb_min;
    sm->aabb_max = d.aabb_max;
    sm->uv_extent = d.uv_extent;
    u8* idx = (u8*)blob_builder_alloc(&bb, ib.size, 4, nullptr);
    memcpy(idx, ib.data, ib.size);
    bench_array(&bb, &sm->compressed_indices, idx, ib.size, "u8", 1);
    u8* vtx = (u8*)blob_builder_alloc(&bb, vb.size, 4, nullptr);
    memcpy(vtx, vb.data, vb.size);
    bench_array(&bb, &sm->compressed_vertices, vtx, vb.size, "u8", 1);
    bench_array(&bb, &m->joints, nullptr, 0, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE);
    bench_array(&bb, &m->joint_names, nullptr, 0, "StringBlob", 8);
    bench_array(&bb, &m->joint_order, nullptr, 0, "u32", 4);
    bench_array(&bb, &m->skin_binds, nullptr, 0, "SkinBindBlobAsset", MODEL_SKIN_BIND_BLOB_SIZE);
    bench_array(&bb, &m->nodes, nullptr, 0, "ModelNodeBlobAsset", sizeof(ModelNodeBlobAsset));
    u32 size = 0;
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", &size, a);
    blob_builder_close(&bb);
    std::vector<u8> out((u8*)blob, (u8*)blob + size);
    allocator_free(a, blob);
    temp_end(&scope);
    return out;
}

const EcsTerm kSyncTerms[] = {
    ECS_TERM(EcsModelInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(EcsVisibility, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("RendererState", ECS_ACCESS_READ_WRITE),
};

void flush_on_lane(void* user, u32, u32) { ecs_flush_dt((EcsWorld*)user, 0); }

void model_instance_sync(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lanes);
    ThreadContext* before = bench_lanes_install_main(g);
    if (!gpu_device()) {
        if (!bench_gpu_device_start(1280, 720)) state.SkipWithError("no GPU stand-in device");
    }
    static AssetSystem* assets = [] {
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(16);
        return asset_system_create(&d);
    }();
    EcsWorld* w = bench_world();
    RendererInitDesc rd = {};
    rd.max_model_instances = kEntities;
    rd.max_submesh_instances = 2 * kEntities;
    RendererState* r = ecs_renderer_init(w, &rd);
    static u32 model_paths = 0;
    char path[64];
    snprintf(path, sizeof path, "bench/quad%u.kxa", model_paths++);
    std::vector<u8> bytes = quad_model_blob(&assets->heap);
    void* copy = allocator_alloc(&assets->heap, bytes.size(), 16, 0);
    memcpy(copy, bytes.data(), bytes.size());
    const u64 asset = asset_add_memory(assets, path, copy, (u32)bytes.size(), "ModelBlobAsset");
    const RendererModelHandle model = renderer_model_from_asset(r, assets, asset);

    const EcsRendererIds* ids = ecs_renderer_ids(w);
    std::vector<EcsModelInstance> instances(kEntities);
    std::vector<WorldTransform> transforms(kEntities);
    for (u32 i = 0; i < kEntities; ++i) {
        ModelInstanceDesc d = {};
        d.model = model;
        d.transform = WorldTransform{v3{(f32)i, 0, 0}, quat_identity(), v3{1, 1, 1}};
        instances[i].instance = model_instantiate(r, &d);
        transforms[i] = d.transform;
    }
    const EcsVisibility visible = {1, 1, 0};
    const EcsSpawnColumn columns[3] = {{ids->model_instance, instances.data(), 0, nullptr, nullptr},
                                       {ids->world_transform, transforms.data(), 0, nullptr, nullptr},
                                       {ids->visibility, &visible, 1, nullptr, nullptr}};
    const EcsSpawnDesc spawn = {0, kEntities, columns, 3};
    ecs_spawn(w, &spawn);
    const u32 sync = ecs_system_register(w, sync_model_instances_system, kSyncTerms, 4, ECS_MODE_WIDE, 0, "sync_model_instances_system")->index;

    const EcsTable* table = nullptr;
    double system_seconds = 0, plain_seconds = 0;
    f32 step = 0;
    for (auto _ : state) {
        // Every entity moves: the world transforms change in place and their column is marked.
        step += 1.0f;
        for (u32 t = 0; t < w->table_count && !table; ++t) {
            EcsTable* candidate = ecs_table_at(w, t);
            if (candidate && candidate->rows == (i32)kEntities && ecs_table_column_index(candidate, ids->model_instance) >= 0) table = candidate;
        }
        const i32 column = ecs_table_column_index(table, ids->world_transform);
        WorldTransform* worlds = (WorldTransform*)table->columns[column].data;
        for (u32 i = 0; i < kEntities; ++i) worlds[i].position.y = step;
        ecs_table_mark_changed(w, (EcsTable*)table, column);
        ecs_system_enqueue(w, sync);
        double t0 = seconds_now();
        bench_lanes_run(g, flush_on_lane, w);
        double t1 = seconds_now();
        // The peer: the same instances, the same transforms, one thread.
        for (u32 i = 0; i < kEntities; ++i) worlds[i].position.y = step + 0.5f;
        double t2 = seconds_now();
        for (u32 i = 0; i < kEntities; ++i) renderer_model_instance_set_transform(r, instances[i].instance, &worlds[i]);
        double t3 = seconds_now();
        system_seconds += t1 - t0;
        plain_seconds += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    char key[64];
    snprintf(key, sizeof key, "model_instance_sync/%u", lanes);
    const double n = (double)state.iterations();
    bench_ratio(state, key, BENCH_PEER, plain_seconds / n);
    bench_ratio(state, key, BENCH_OURS, system_seconds / n);
    state.counters["plain_ms"] = benchmark::Counter(plain_seconds * 1000.0 / n);
    renderer_shutdown(r);
    bench_world_release(w);
    tctx_install(before);
}

}  // namespace

BENCHMARK(model_instance_sync)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
