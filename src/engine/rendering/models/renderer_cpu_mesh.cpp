/*
 * Turns a SubMeshDesc of plain arrays into packed geometry in the renderer's geometry pool and
 * returns a submesh handle. mesh_pack_submesh_desc chooses the joint index width and the uv range,
 * fills a MeshPackVerticesDesc and packs the vertices into a block from the caller's allocator.
 * renderer_upload_model calls it with a thread scratch arena, places the packed vertices and
 * range-checked indices in the pool, copies the layout switches into a GeometryPoolEntry and ends
 * the scratch scope. Only after that does it create the material and add the submesh. Without a
 * model state it hands the description to renderer_submesh_store_add instead. The reflection
 * tables list only the non-pointer fields of the three description types.
 */
#include "engine/rendering/models/renderer_cpu_mesh.h"

#include <string.h>

#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/models/mesh_pack.h"
#include "engine/rendering/models/mesh_stream.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Only plain-value fields are reflected. The pointer fields are named in the note text, because
// their size differs between 64-bit targets and wasm32.
static const FieldDesc SubMeshDesc_fields[] = {
    REFLECT_FIELD(SubMeshDesc, vertex_count, FIELD_KIND_U32),
    REFLECT_FIELD(SubMeshDesc, index_count, FIELD_KIND_U32),
    REFLECT_FIELD(SubMeshDesc, index_format, FIELD_KIND_U32),
    REFLECT_FIELD(SubMeshDesc, colors_f16, FIELD_KIND_B32),
};
REFLECT_TYPE_NOT_PORTABLE(SubMeshDesc, SubMeshDesc_fields,
                          "indices, positions, normals, tangents, uvs, uvs1, colors, aux, outline_normals, joint_indices, "
                          "joint_weights, material: pointer (8 bytes on 64-bit, 4 on wasm32); bounds: aabb");
static const FieldDesc MeshDesc_fields[] = {REFLECT_FIELD(MeshDesc, submesh_count, FIELD_KIND_U32)};
REFLECT_TYPE_NOT_PORTABLE(MeshDesc, MeshDesc_fields, "submeshes: pointer (8 bytes on 64-bit, 4 on wasm32)");
static const FieldDesc ModelDesc_fields[] = {
    REFLECT_FIELD(ModelDesc, mesh_count, FIELD_KIND_U32),
    REFLECT_FIELD(ModelDesc, has_skeleton, FIELD_KIND_B32),
};
REFLECT_TYPE_NOT_PORTABLE(ModelDesc, ModelDesc_fields, "meshes: pointer (8 bytes on 64-bit, 4 on wasm32)");

// Lower limit for quantisation extents, so that a flat axis still has a nonzero range: an extent
// of 0 becomes 1e-6.
static f32 at_least(f32 v, f32 floor) { return v < floor ? floor : v; }

PackedSubmesh* mesh_pack_submesh_desc(PackedSubmesh* out, const SubMeshDesc* d, Allocator* a) {
    memset(out, 0, sizeof *out);
    const u32 n = d->vertex_count;
    // joint_bits is 0 without joint indices. It is 8 when all n * 4 indices fit in a byte. The
    // first index above 255 switches it to 16; for example, a single 300 anywhere gives 16.
    u32 joint_bits = 0;
    if (d->joint_indices) {
        joint_bits = 8;
        // The count is computed in u64 so that n * 4 cannot wrap for large n.
        for (u64 i = 0; i < (u64)n * 4; ++i) {
            if (d->joint_indices[i] > 255) {
                joint_bits = 16;
                break;
            }
        }
    }
    // These defaults apply when there are no uvs or no vertices.
    v2 uv_min = {0.0f, 0.0f}, uv_extent = {1e-6f, 1e-6f};
    if (d->uvs && n > 0) {
        // The range is seeded from the first uv, so the loop starts at 1. The n > 0 test
        // guarantees that index 0 exists.
        v2 lo = d->uvs[0], hi = d->uvs[0];
        for (u32 i = 1; i < n; ++i) {
            v2 u = d->uvs[i];
            lo.x = u.x < lo.x ? u.x : lo.x;
            lo.y = u.y < lo.y ? u.y : lo.y;
            hi.x = u.x > hi.x ? u.x : hi.x;
            hi.y = u.y > hi.y ? u.y : hi.y;
        }
        uv_min = lo;
        // Example: uvs from (0.25, 0.5) to (0.75, 0.5) give min (0.25, 0.5) and extent (0.5,
        // 1e-6).
        uv_extent = v2{at_least(hi.x - lo.x, 1e-6f), at_least(hi.y - lo.y, 1e-6f)};
    }
    MeshPackVerticesDesc p = {};
    p.vertex_count = n;
    p.positions = d->positions;
    p.normals = d->normals;
    p.tangents = d->tangents;
    p.uvs = d->uvs;
    p.uvs1 = d->uvs1;
    p.colors = d->colors;
    // The f16 switch is kept only when colors exist, so the layout never claims f16 colours for an
    // absent stream.
    p.colors_f16 = d->colors ? d->colors_f16 : 0;
    p.aux = d->aux;
    p.outline_normals = d->outline_normals;
    p.joint_indices = d->joint_indices;
    p.joint_weights = d->joint_weights;
    p.joint_index_bits = joint_bits;
    p.pos_min = d->bounds.min;
    // The position range comes from the description's bounds, not from the positions themselves.
    p.pos_extent = v3{at_least(d->bounds.max.x - d->bounds.min.x, 1e-6f), at_least(d->bounds.max.y - d->bounds.min.y, 1e-6f),
                      at_least(d->bounds.max.z - d->bounds.min.z, 1e-6f)};
    p.uv_min = uv_min;
    p.uv_extent = uv_extent;
    // The stride counts 32-bit words per vertex; the allocation below multiplies it by 4 to get
    // bytes.
    const u32 stride = mesh_pack_vertex_stride(&p);
    // The block belongs to `a`. In renderer_upload_model that is a scratch arena, so
    // packed.vertices lasts only until that function's temp_end.
    out->vertices = (u32*)allocator_alloc(a, (u64)n * stride * 4, 16, 1);
    mesh_pack_vertices(out->vertices, &p);
    // The description's index array is referenced, not duplicated, so the packed submesh must not
    // outlive desc->indices.
    out->indices = (u16*)d->indices;
    out->vertex_count = n;
    out->index_count = d->index_count;
    out->vertex_stride = stride;
    out->joint_index_bits = joint_bits;
    out->has_uv1 = d->uvs1 != nullptr;
    out->has_colors = d->colors != nullptr;
    out->colors_f16 = p.colors_f16;
    out->has_aux = d->aux != nullptr;
    out->has_outline_normals = d->outline_normals != nullptr;
    out->bounds_min = d->bounds.min;
    out->bounds_max = d->bounds.max;
    out->uv_min = uv_min;
    out->uv_extent = uv_extent;
    return out;
}

// Indices at or above the vertex count become 0 in a scratch copy (one error per upload).
static const u16* checked_indices(const PackedSubmesh* s, Arena* arena) {
    u32 bad = 0;
    // One pass counts the bad indices; each comparison adds 0 or 1.
    for (u32 i = 0; i < s->index_count; ++i) bad += s->indices[i] >= s->vertex_count;
    // In the common case the caller's own array is returned and nothing is allocated.
    if (!bad) return s->indices;
    LOG_ERROR("renderer", "renderer_upload_model: % of % indices are at or above the vertex count %; they are drawn as vertex 0",
              fa_u32(bad), fa_u32(s->index_count), fa_u32(s->vertex_count));
    // The copy lives in the caller's scratch arena and disappears at its temp_end. Example: with
    // vertex_count 4, the indices {0, 5, 2} become {0, 0, 2}, and one is reported.
    u16* copy = (u16*)arena_alloc(arena, (u64)s->index_count * 2, 16, 0);
    for (u32 i = 0; i < s->index_count; ++i) copy[i] = s->indices[i] < s->vertex_count ? s->indices[i] : 0;
    return copy;
}

static void place(GpuStagedBuffer* buffer, const void* data, u32 count, GpuStagedAlloc* out) {
    // A zero count gets a fixed empty record instead of a pool allocation.
    if (count == 0) {
        *out = GpuStagedAlloc{0, 0, 0xFFFFFFFFu};
        return;
    }
    gpu_staged_buffer_alloc_data(out, buffer, data, count);
}

// The three assertions run before anything else, so invalid sizes or index formats never reach
// packing or the pool.
RendererSubmeshHandle renderer_upload_model(RendererState* r, const SubMeshDesc* desc) {
    KX_ASSERTF(desc->vertex_count != 0, "assert triggered: vertex count is zero");
    KX_ASSERTF(desc->index_format == GPU_INDEX_FORMAT_U16, "assert triggered: only u16 indices supported");
    KX_ASSERTF(desc->vertex_count <= 65535, "assert triggered: submesh exceeds the u16 index limit");
    RendererModelState* m = r->models;
    // Without a model state the description goes to the store unchanged; no packing or pool
    // placement happens here.
    if (!m) return renderer_submesh_store_add(r, desc);
    // Checked before the pool is touched: the pool's range count is sized by the same limit, so a
    // later check would never be reached.
    KX_ASSERTF(handle_array_can_add(&m->submeshes), "assert triggered: renderer: submesh count exceeds max_submeshes");

    // Every scratch allocation below, the packed vertices and any checked index copy, is made
    // inside this scope and released at temp_end. They are handed to place before that happens.
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    PackedSubmesh packed;
    mesh_pack_submesh_desc(&packed, desc, &scratch);
    RendererSubmesh s = {};
    GeometryPoolEntry* e = &s.geometry;
    // The count is vertex_count times the per-vertex stride in words; for example, 100 vertices of
    // stride 6 give 600.
    place(&m->geometry->vertices, packed.vertices, packed.vertex_count * packed.vertex_stride, &e->vertices);
    // Indices go through checked_indices, so out-of-range ones draw vertex 0 of this submesh.
    place(&m->geometry->indices, checked_indices(&packed, arena), packed.index_count, &e->indices);
    e->index_count = packed.index_count;
    e->vertex_count = packed.vertex_count;
    e->vertex_stride = packed.vertex_stride;
    e->joint_index_bits = packed.joint_index_bits;
    e->has_uv1 = packed.has_uv1;
    e->has_colors = packed.has_colors;
    e->colors_f16 = packed.colors_f16;
    e->has_aux = packed.has_aux;
    e->has_outline_normals = packed.has_outline_normals;
    e->bounds_min = packed.bounds_min;
    e->bounds_max = packed.bounds_max;
    e->uv_min = packed.uv_min;
    e->uv_extent = packed.uv_extent;
    temp_end(&scope);

    // Without a material, s.material keeps its zero-initialised value.
    if (desc->material) {
        MaterialDesc material = *desc->material;
        s.material = renderer_create_material(r, &material);
    }
    // Adding cannot fail here, because capacity was asserted before any pool allocation.
    return handle_array_add(&m->submeshes, &s);
}
