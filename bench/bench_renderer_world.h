// The world the renderer and viewport benchmarks draw: the main lane of a lane group, the GPU
// stand-in device, a bench world with the ECS renderer, and cooked quad models added from memory
// to an asset system without built-in assets that serves the whole run.
#pragma once
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "bench_world.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/rans_encode.h"
#include "lib/thread_context.h"

static inline void bench_blob_array(BlobBuilder* bb, BlobArray* a, const void* target, u32 size, const char* type,
                                    u32 type_size) {
    if (size) blob_builder_set_ptr(bb, &a->offset, target);
    a->size = size;
    a->type_size = type_size;
    a->typehash = fnv1a32_cstr(type);
}

// A cooked model of one mesh with `submeshes` quad submeshes, its bytes taken from `a`'s blob.
static inline std::vector<u8> bench_quad_model_blob(Allocator* a, u32 submeshes) {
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
    bench_blob_array(&bb, &m->meshes, mesh, sizeof(MeshBlobAsset), "MeshBlobAsset", sizeof(MeshBlobAsset));
    SubMeshBlobAsset* sm = (SubMeshBlobAsset*)blob_builder_alloc(&bb, sizeof(SubMeshBlobAsset) * submeshes, 8, nullptr);
    bench_blob_array(&bb, &mesh->submeshes, sm, (u32)sizeof(SubMeshBlobAsset) * submeshes, "SubMeshBlobAsset",
                     sizeof(SubMeshBlobAsset));
    bench_blob_array(&bb, &mesh->blendshape_targets, nullptr, 0, "BlendshapeTarget", 24);
    for (u32 i = 0; i < submeshes; ++i) {
        sm[i].index_count = 6;
        sm[i].vertex_count = 4;
        sm[i].aabb_min = d.aabb_min;
        sm[i].aabb_max = d.aabb_max;
        sm[i].uv_extent = d.uv_extent;
        u8* idx = (u8*)blob_builder_alloc(&bb, ib.size, 4, nullptr);
        memcpy(idx, ib.data, ib.size);
        bench_blob_array(&bb, &sm[i].compressed_indices, idx, ib.size, "u8", 1);
        u8* vtx = (u8*)blob_builder_alloc(&bb, vb.size, 4, nullptr);
        memcpy(vtx, vb.data, vb.size);
        bench_blob_array(&bb, &sm[i].compressed_vertices, vtx, vb.size, "u8", 1);
    }
    bench_blob_array(&bb, &m->joints, nullptr, 0, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE);
    bench_blob_array(&bb, &m->joint_names, nullptr, 0, "StringBlob", 8);
    bench_blob_array(&bb, &m->joint_order, nullptr, 0, "u32", 4);
    bench_blob_array(&bb, &m->skin_binds, nullptr, 0, "SkinBindBlobAsset", MODEL_SKIN_BIND_BLOB_SIZE);
    bench_blob_array(&bb, &m->nodes, nullptr, 0, "ModelNodeBlobAsset", sizeof(ModelNodeBlobAsset));
    u32 size = 0;
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", &size, a);
    blob_builder_close(&bb);
    std::vector<u8> out((u8*)blob, (u8*)blob + size);
    allocator_free(a, blob);
    temp_end(&scope);
    return out;
}

static inline AssetSystem* bench_model_assets() {
    static AssetSystem* assets = [] {
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(64);
        d.lane_heap_reserve = KX_MB(16);
        return asset_system_create(&d);
    }();
    return assets;
}

struct BenchRendererWorld {
    BenchLaneGroup* lanes = nullptr;
    ThreadContext* before = nullptr;  // the thread context to put back at close
    EcsWorld* w = nullptr;
    RendererState* r = nullptr;

    // Installs the main lane of `lane_count` lanes and makes the world and its renderer (with
    // the transform systems first when `transforms`). 0 when the GPU stand-in could not start.
    b32 open(u32 lane_count, const RendererInitDesc* rd, b32 transforms) {
        lanes = bench_lanes(lane_count);
        before = bench_lanes_install_main(lanes);
        const b32 gpu = gpu_device() || bench_gpu_device_start(1280, 720);
        w = bench_world();
        if (transforms) ecs_transform_init(w, nullptr);
        r = ecs_renderer_init(w, rd);
        return gpu;
    }
    // A quad model of `submeshes` submeshes, resident under a path of its own
    // ("bench/<stem><n>.kxa").
    RendererModelHandle add_quad_model(const char* stem, u32 submeshes) {
        static u32 paths = 0;
        AssetSystem* assets = bench_model_assets();
        char path[64];
        snprintf(path, sizeof path, "bench/%s%u.kxa", stem, paths++);
        std::vector<u8> bytes = bench_quad_model_blob(&assets->heap, submeshes);
        void* copy = allocator_alloc(&assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        const u64 asset = asset_add_memory(assets, path, copy, (u32)bytes.size(), "ModelBlobAsset");
        return renderer_model_from_asset(r, assets, asset);
    }
    void close() {
        renderer_shutdown(r);
        bench_world_release(w);
        tctx_install(before);
    }
};

// Installs `lane` as a set-up lane with `scratch` bytes of scratch, lowers the log to warnings
// and starts the GPU stand-in at `width` x `height` (unless it is already up).
static inline void bench_renderer_setup_lane(ThreadContext* lane, u64 scratch, u32 width, u32 height) {
    tctx_create(lane, 0, 1, nullptr, nullptr, scratch, KX_KB(64));
    tctx_install(lane);
    log_set_min_level((i32)LogLevel::LOG_WARN);
    bench_gpu_device_start(width, height);
}

// A renderer of its own drawing into a `width` x `height` RGBA8 target named `label`, which
// `*target` receives when given; `d` brings the rest of the renderer's description.
static inline RendererState* bench_renderer_offscreen(RendererInitDesc d, const char* label, u32 width, u32 height,
                                                      GpuRenderTarget* target) {
    GpuRenderTargetDesc t = {};
    t.label = label;
    t.width = width;
    t.height = height;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    d.output_target = gpu_make_render_target(&t);
    d.output_width = width;
    d.output_height = height;
    if (target) *target = d.output_target;
    return renderer_init(&d);
}
