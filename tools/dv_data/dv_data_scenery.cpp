// The 64 landmark models under "velkarin/scenery/": placeholder shapes, each a tapered spire of
// one submesh drawn with the renderer's default material, whose height and lowest point in model
// units are those the scenery places its kinds by (a foot of the kind's foot radius for the table
// rows). Far models and the canyon's middle models are coarser than the near ones.
#include <math.h>

#include "dravella/dv_scenery.h"
#include "engine/assets/asset_cook.h"
#include "engine/assets/model_blob.h"
#include "engine/gpu/gpu_index_format.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/rans_encode.h"
#include "lib/thread_context.h"
#include "tools/dv_data/dv_data.h"

namespace {

void blob_array(BlobBuilder* bb, BlobArray* field, const void* target, u32 bytes, const char* type, u32 type_size) {
    if (bytes) blob_builder_set_ptr(bb, &field->offset, target);
    field->size = bytes;
    field->type_size = type_size;
    field->typehash = fnv1a32_cstr(type);
}

// A spire of `sides` sides from y = base to y = base + height: a foot ring of radius `radius`, a
// waist ring at 60 % of the height and a single tip, the foot closed by a cap.
struct Spire {
    std::vector<v3> positions, normals;
    std::vector<u16> indices;
};

Spire spire(f32 height, f32 base, f32 radius, u32 sides) {
    Spire s;
    const f32 rings[2][2] = {{0.0f, radius}, {0.6f, 0.55f * radius}};
    for (const auto& ring : rings)
        for (u32 i = 0; i < sides; ++i) {
            const f32 a = 6.2831853f * (f32)i / (f32)sides;
            s.positions.push_back(v3{ring[1] * cosf(a), base + ring[0] * height, ring[1] * sinf(a)});
            s.normals.push_back(v3{cosf(a), 0.3f, sinf(a)});
        }
    const u16 tip = (u16)s.positions.size();
    s.positions.push_back(v3{0.0f, base + height, 0.0f});
    s.normals.push_back(v3{0.0f, 1.0f, 0.0f});
    const u16 centre = (u16)s.positions.size();
    s.positions.push_back(v3{0.0f, base, 0.0f});
    s.normals.push_back(v3{0.0f, -1.0f, 0.0f});
    for (u32 i = 0; i < sides; ++i) {
        const u16 a0 = (u16)i, a1 = (u16)((i + 1) % sides), b0 = (u16)(sides + i), b1 = (u16)(sides + (i + 1) % sides);
        s.indices.insert(s.indices.end(), {a0, b0, a1, a1, b0, b1, b0, tip, b1, a0, a1, centre});
    }
    return s;
}

std::vector<u8> model_blob(const Spire& s, Allocator* a) {
    Arena* scratch = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    const u32 vcount = (u32)s.positions.size(), icount = (u32)s.indices.size();
    std::vector<u16> stored(icount);
    ByteBuffer ib, vb;
    byte_buffer_init(&ib, &sa, 0);
    byte_buffer_init(&vb, &sa, 0);
    mesh_index_stream_encode(&ib, s.indices.data(), icount, stored.data(), nullptr);
    v3 lo = s.positions[0], hi = s.positions[0];
    for (const v3& p : s.positions) {
        lo = v3{fminf(lo.x, p.x), fminf(lo.y, p.y), fminf(lo.z, p.z)};
        hi = v3{fmaxf(hi.x, p.x), fmaxf(hi.y, p.y), fmaxf(hi.z, p.z)};
    }
    MeshStreamEncodeDesc d = {};
    d.vertex_count = vcount;
    d.index_count = icount;
    d.indices = stored.data();
    d.positions = s.positions.data();
    d.normals = s.normals.data();
    d.aabb_min = lo;
    d.aabb_max = hi;
    d.uv_extent = v2{1.0f, 1.0f};
    std::vector<u8> out;
    if (!mesh_vertex_stream_encode(&vb, &d, &sa)) {
        temp_end(&scope);
        return out;
    }

    BlobBuilder bb;
    blob_builder_open(&bb, tctx_scratch(&sa), 0);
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
    sm->uv_extent = v2{1.0f, 1.0f};
    u8* ibytes = (u8*)blob_builder_alloc(&bb, ib.size, 4, nullptr);
    memcpy(ibytes, ib.data, ib.size);
    blob_array(&bb, &sm->compressed_indices, ibytes, ib.size, "u8", 1);
    u8* vbytes = (u8*)blob_builder_alloc(&bb, vb.size, 4, nullptr);
    memcpy(vbytes, vb.data, vb.size);
    blob_array(&bb, &sm->compressed_vertices, vbytes, vb.size, "u8", 1);
    u32 size = 0;
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", &size, a);
    blob_builder_close(&bb);
    out.assign((u8*)blob, (u8*)blob + size);
    allocator_free(a, blob);
    temp_end(&scope);
    return out;
}

}  // namespace

bool dv_data_write_scenery(Allocator* a) {
    // Fixed models: the kind each one shows, its foot radius and how many sides it has.
    struct Fixed {
        u32 kind;
        f32 radius;
        u32 sides;
    };
    static const Fixed kFixed[DV_SCENERY_FIXED_MODELS] = {
        {0, 0.3f, 12}, {1, 0.25f, 12}, {2, 0.7f, 12}, {3, 0.8f, 8}, {4, 0.8f, 8},
        {5, 0.7f, 12}, {3, 0.8f, 16}, {4, 0.8f, 16}, {3, 0.8f, 5}, {4, 0.8f, 5},
    };
    for (u32 i = 0; i < DV_SCENERY_MODELS; ++i) {
        u32 kind, sides;
        f32 radius;
        if (i < DV_SCENERY_FIXED_MODELS) {
            kind = kFixed[i].kind, radius = kFixed[i].radius, sides = kFixed[i].sides;
        } else {
            const u32 row = (i - DV_SCENERY_FIXED_MODELS) / 2;
            kind = 6 + row;
            radius = dv_scenery_kind(kind)->foot_radius;
            sides = ((i - DV_SCENERY_FIXED_MODELS) & 1u) ? 5 : 12;  // far models are coarser
        }
        const DvSceneryKind* k = dv_scenery_kind(kind);
        const std::vector<u8> blob = model_blob(spire(k->height, k->base, radius, sides), a);
        char* path = asset_cook_path_model(dv_scenery_model_path(i), a);
        if (blob.empty() || !dv_data_write_blob(path, blob)) {
            fprintf(stderr, "dv_data: the landmark model %s could not be written\n", dv_scenery_model_path(i));
            return false;
        }
    }
    return true;
}
