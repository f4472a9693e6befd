// thumbnail_ball: writes "engine/thumbnails/material_ball.kxa", the model on which the editor's
// thumbnail stage shows materials: one mesh with one submesh, a sphere of radius 0.5 around the
// origin made of 64 slices and 32 stacks, with normals, tangents along the slices (u grows with
// the angle around the vertical axis, v from the top pole to the bottom one) and one uv set over
// [0, 1]. Triangles wind counter-clockwise seen from outside; the rows at the poles are fans.
//
// The geometry goes through the engine's own mesh stream writer and blob builder, as the model
// cook does. The repository keeps the written file (data/cooked/engine/thumbnails/); run this
// tool again only to change the ball.
//
// Usage: thumbnail_ball <output folder>   (the file goes under <output folder>/engine/thumbnails/)
// Exit code 0 when the file was written.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/model_blob.h"
#include "engine/gpu/gpu_index_format.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/rans_encode.h"
#include "lib/hash.h"
#include "os/os_files.h"

namespace {

const u32 kSlices = 64, kStacks = 32;
const f32 kRadius = 0.5f;
const f32 kPi = 3.14159265358979323846f;

struct Ball {
    std::vector<v3> positions, normals;
    std::vector<v4> tangents;
    std::vector<v2> uvs;
    std::vector<u16> indices;
};

Ball make_ball() {
    Ball b;
    for (u32 i = 0; i <= kStacks; ++i) {
        const f32 phi = kPi * (f32)i / (f32)kStacks;  // from +Y
        for (u32 j = 0; j <= kSlices; ++j) {
            const f32 theta = 2.0f * kPi * (f32)j / (f32)kSlices;
            const v3 d = {sinf(phi) * cosf(theta), cosf(phi), sinf(phi) * sinf(theta)};
            b.normals.push_back(d);
            b.positions.push_back(v3{d.x * kRadius, d.y * kRadius, d.z * kRadius});
            b.tangents.push_back(v4{-sinf(theta), 0.0f, cosf(theta), 1.0f});
            b.uvs.push_back(v2{(f32)j / (f32)kSlices, (f32)i / (f32)kStacks});
        }
    }
    for (u32 i = 0; i < kStacks; ++i)
        for (u32 j = 0; j < kSlices; ++j) {
            const u16 a = (u16)(i * (kSlices + 1) + j), below = (u16)(a + kSlices + 1), next = (u16)(a + 1),
                      below_next = (u16)(below + 1);
            if (i != 0) b.indices.insert(b.indices.end(), {a, next, below});
            if (i != kStacks - 1) b.indices.insert(b.indices.end(), {next, below_next, below});
        }
    return b;
}

void blob_array(BlobBuilder* bb, BlobArray* a, const void* target, u32 size, const char* type, u32 type_size) {
    if (size) blob_builder_set_ptr(bb, &a->offset, target);
    a->size = size;
    a->type_size = type_size;
    a->typehash = fnv1a32_cstr(type);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: thumbnail_ball <output folder>\n");
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/engine/thumbnails";
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);

    const Ball ball = make_ball();
    const u32 vcount = (u32)ball.positions.size(), icount = (u32)ball.indices.size();
    std::vector<u16> stored(icount);
    ByteBuffer ib, vb;
    byte_buffer_init(&ib, &a, 0);
    byte_buffer_init(&vb, &a, 0);
    mesh_index_stream_encode(&ib, ball.indices.data(), icount, stored.data(), nullptr);
    const v3 lo = {-kRadius, -kRadius, -kRadius}, hi = {kRadius, kRadius, kRadius};
    MeshStreamEncodeDesc d = {};
    d.vertex_count = vcount;
    d.index_count = icount;
    d.indices = stored.data();
    d.positions = ball.positions.data();
    d.normals = ball.normals.data();
    d.tangents = ball.tangents.data();
    d.uv0 = ball.uvs.data();
    d.aabb_min = lo;
    d.aabb_max = hi;
    d.uv_min = v2{0.0f, 0.0f};
    d.uv_extent = v2{1.0f, 1.0f};
    if (!mesh_vertex_stream_encode(&vb, &d, &a)) {
        fprintf(stderr, "thumbnail_ball: the vertex stream was not written\n");
        return 1;
    }

    BlobBuilder bb;
    blob_builder_open(&bb, arena, 0);
    ModelBlobAsset* m = (ModelBlobAsset*)blob_builder_alloc(&bb, sizeof(ModelBlobAsset), 16, nullptr);
    m->header.magic = BLOB_ASSET_MAGIC;
    m->header.version = BLOB_ASSET_VERSION;
    m->armature_transform = mat4_identity();
    m->armature_rotation = quat_identity();
    m->armature_scale = 1.0f;
    MeshBlobAsset* me = (MeshBlobAsset*)blob_builder_alloc(&bb, sizeof(MeshBlobAsset), 8, nullptr);
    blob_array(&bb, &m->meshes, me, sizeof(MeshBlobAsset), "MeshBlobAsset", sizeof(MeshBlobAsset));
    me->attach_local = mat4_identity();
    SubMeshBlobAsset* sm = (SubMeshBlobAsset*)blob_builder_alloc(&bb, sizeof(SubMeshBlobAsset), 8, nullptr);
    blob_array(&bb, &me->submeshes, sm, sizeof(SubMeshBlobAsset), "SubMeshBlobAsset", sizeof(SubMeshBlobAsset));
    sm->index_format = GPU_INDEX_FORMAT_U16;
    sm->index_count = icount;
    sm->vertex_count = vcount;
    sm->aabb_min = lo;
    sm->aabb_max = hi;
    sm->uv_min = v2{0.0f, 0.0f};
    sm->uv_extent = v2{1.0f, 1.0f};
    u8* ibytes = (u8*)blob_builder_alloc(&bb, ib.size, 4, nullptr);
    memcpy(ibytes, ib.data, ib.size);
    blob_array(&bb, &sm->compressed_indices, ibytes, ib.size, "u8", 1);
    u8* vbytes = (u8*)blob_builder_alloc(&bb, vb.size, 4, nullptr);
    memcpy(vbytes, vb.data, vb.size);
    blob_array(&bb, &sm->compressed_vertices, vbytes, vb.size, "u8", 1);
    // The image outlives the builder, which gives its arena back when closed.
    Arena* out_arena = arena_create(KX_MB(16), 0);
    Allocator out;
    allocator_from_arena(&out, out_arena);
    u32 size = 0;
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", &size, &out);
    blob_builder_close(&bb);

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const std::string path = folder + "/material_ball.kxa";
    if (!os_write_file(path.c_str(), blob, size)) {
        fprintf(stderr, "thumbnail_ball: %s was not written\n", path.c_str());
        return 1;
    }
    printf("thumbnail_ball: %s (%u vertices, %u triangles, %u bytes)\n", path.c_str(), vcount, icount / 3, size);
    arena_destroy(out_arena);
    arena_destroy(arena);
    return 0;
}
