// Upload of finished meshes as renderer submeshes: tangents, uv scale, 16-bit indices, and the
// greedy split of meshes past 65,535 vertices into parts.
#include <math.h>
#include <string.h>

#include "engine/procgen/pg_geo_internal.h"
#include "lib/log.h"

// 0xFFFF is the largest vertex count that 16-bit indices can address. PG_REMAP_NONE is the
// all-ones marker that the memset of 0xFF bytes writes into the remap table.
enum : u32 { PG_U16_VERTEX_LIMIT = 0xFFFF, PG_REMAP_NONE = 0xFFFFFFFFu };

// Every index must name a vertex of the mesh: a bad one would wrap to another vertex once narrowed
// to 16 bits, or reach past the split's remap table.
static void pg_mesh_check_indices(const PgMesh* mesh) {
    u32 n = mesh->positions.count;
    const u32* ix = mesh->indices.items;
    for (u32 k = 0; k < mesh->indices.count; ++k) {
        KX_ASSERTF(ix[k] < n, "assert triggered: pg_mesh_upload: every index must be below the vertex count (index % at position %, % vertices)",
                   fa_u32(ix[k]), fa_u32(k), fa_u32(n));
    }
}

PgMeshUpload pg_mesh_upload_whole(RendererState* renderer, PgMesh* mesh, f32 uv_scale) {
    return pg_mesh_upload(renderer, mesh, uv_scale);
}

PgMeshUpload pg_mesh_upload(RendererState* renderer, PgMesh* mesh, f32 uv_scale) {
    PgMeshUpload result = {nullptr, 0};
    u32 n = mesh->positions.count;
    // An empty mesh returns no handles and a count of 0.
    if (n == 0) {
        LOG_WARN("procgen", "pg_mesh_upload: this part has no geometry, so the model is built without it");
        return result;
    }
    pg_mesh_check_indices(mesh);
    // A mesh that fits in 16-bit indices is uploaded as one part, with its one-handle array taken
    // from the mesh's allocator.
    if (n <= PG_U16_VERTEX_LIMIT) {
        result.submeshes = (RendererSubmeshHandle*)allocator_alloc(&mesh->allocator, sizeof(RendererSubmeshHandle), 16, 1);
        result.submeshes[0] = pg_mesh_upload_part(renderer, mesh, uv_scale);
        result.submesh_count = 1;
        return result;
    }
    // The first call passes no renderer and no handles, so pg_split_close returns early and the
    // call only counts parts. The second call then builds exactly that many parts into an array of
    // that size.
    u32 parts = pg_mesh_upload_split(mesh, nullptr, uv_scale, nullptr, 0);
    if (parts) {
        result.submeshes = (RendererSubmeshHandle*)allocator_alloc(&mesh->allocator, (u64)parts * sizeof(RendererSubmeshHandle), 16, 1);
        u32 built = pg_mesh_upload_split(mesh, renderer, uv_scale, result.submeshes, parts);
        KX_ASSERTF(built == parts, "assert triggered: pg_mesh_upload: split count changed");
        result.submesh_count = built;
    }
    LOG_INFO("procgen", "pg_mesh: % verts exceeded the u16 limit, split into % submeshes", fa_u32(n), fa_u32(parts));
    return result;
}

// Closes the current part: in the real pass builds and uploads it into handles[part].
static void pg_split_close(PgMesh* mesh, RendererState* renderer, f32 uv_scale, RendererSubmeshHandle* handles,
                           u32 capacity, u32 part, const u32* remap, const u32* local, u32 j, u32 k) {
    if (!handles) return;
    KX_ASSERTF(part < capacity, "assert triggered: pg_mesh_upload: split overflow");
    PgMesh* piece = pg_mesh_extract_part(mesh, remap, local, j, k);
    handles[part] = pg_mesh_upload_part(renderer, piece, uv_scale);
}

u32 pg_mesh_upload_split(PgMesh* mesh, RendererState* renderer, f32 uv_scale, RendererSubmeshHandle* handles,
                         u32 capacity) {
    u32 n = mesh->positions.count;
    // The index count is rounded down to whole triangles, so trailing indices are ignored. Without
    // at least one triangle, there are no parts.
    u32 whole = mesh->indices.count / 3 * 3;
    if (whole == 0) return 0;
    pg_mesh_check_indices(mesh);
    Arena* scratch = pg_scratch(mesh);
    TempScope scope;
    temp_begin(&scope, scratch);
    // remap maps a source vertex to its number in the current part. local collects the current
    // part's indices.
    u32* remap = pg_scratch_alloc<u32>(scratch, n, 0);
    u32* local = pg_scratch_alloc<u32>(scratch, mesh->indices.count, 0);
    memset(remap, 0xFF, (u64)n * sizeof(u32));
    u32 j = 0, k = 0, part = 0;
    const u32* ix = mesh->indices.items;
    for (u32 t = 0; t < whole; t += 3) {
        // A repeated vertex that has not been seen yet counts twice, so the limit can only close a
        // part early and never let it exceed 65,535 vertices.
        u32 fresh = (remap[ix[t]] == PG_REMAP_NONE) + (remap[ix[t + 1]] == PG_REMAP_NONE) + (remap[ix[t + 2]] == PG_REMAP_NONE);
        // For example, with j = 65,534 and fresh = 2, 65,536 exceeds the limit, so the current
        // part is closed before this triangle. The triangle then opens the next part.
        if (j + fresh > PG_U16_VERTEX_LIMIT) {
            pg_split_close(mesh, renderer, uv_scale, handles, capacity, part, remap, local, j, k);
            ix = mesh->indices.items;
            memset(remap, 0xFF, (u64)n * sizeof(u32));
            part++;
            j = 0;
            k = 0;
        }
        for (u32 c = 0; c < 3; ++c) {
            u32 v = ix[t + c];
            // A vertex gets the next local number the first time it appears in this part. Later
            // uses of it reuse that number.
            if (remap[v] == PG_REMAP_NONE) remap[v] = j++;
            local[k++] = remap[v];
        }
    }
    // The open part is always closed at the end, so a mesh with triangles yields at least one
    // part.
    pg_split_close(mesh, renderer, uv_scale, handles, capacity, part, remap, local, j, k);
    part++;
    temp_end(&scope);
    return part;
}

PgMesh* pg_mesh_extract_part(PgMesh* mesh, const u32* remap, const u32* local_indices, u32 part_vertex_count,
                             u32 part_index_count) {
    // The part is allocated from the source mesh's allocator and initialised on the same arena,
    // sized to the vertex and index counts.
    PgMesh* part = (PgMesh*)allocator_alloc(&mesh->allocator, sizeof(PgMesh), 16, 1);
    pg_mesh_init(part, mesh->arena, part_vertex_count, part_index_count);
    part->tags = mesh->tags;
    pg_mesh_enable_attributes(part, mesh->attributes);
    u32 n = mesh->positions.count;
    // uvs1 and extra are copied only when they hold one entry per source vertex.
    b32 has_uvs1 = mesh->uvs1.count == n;
    b32 has_extra = mesh->extra.count == n;
    v3 zero = {0.0f, 0.0f, 0.0f}, up = {0.0f, 1.0f, 0.0f};
    // Placeholder vertices first give the part's arrays part_vertex_count entries. The loop below
    // then overwrites each entry through remap.
    for (u32 v = 0; v < part_vertex_count; ++v) {
        pg_mesh_add_vertex(part, &zero, &up, v2{0.0f, 0.0f});
        if (has_uvs1) pg_push(&part->uvs1, v2{0.0f, 0.0f});
    }
    for (u32 v = 0; v < n; ++v) {
        u32 d = remap[v];
        if (d == PG_REMAP_NONE) continue;
        part->positions.items[d] = mesh->positions.items[v];
        part->normals.items[d] = mesh->normals.items[v];
        part->uvs.items[d] = mesh->uvs.items[v];
        if (has_extra) part->extra.items[d] = mesh->extra.items[v];
        if (has_uvs1) part->uvs1.items[d] = mesh->uvs1.items[v];
        if (mesh->attributes & PG_MESH_ATTR_COLORS) part->colors.items[d] = mesh->colors.items[v];
        if (mesh->attributes & PG_MESH_ATTR_AUX) part->aux.items[d] = mesh->aux.items[v];
        if (mesh->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) part->outline_normals.items[d] = mesh->outline_normals.items[v];
    }
    for (u32 i = 0; i < part_index_count; ++i) pg_push(&part->indices, local_indices[i]);
    return part;
}

RendererSubmeshHandle pg_mesh_upload_part(RendererState* renderer, PgMesh* part, f32 uv_scale) {
    u32 n = part->positions.count;
    KX_ASSERTF(n != 0, "assert triggered: pg_mesh_upload: empty mesh");
    KX_ASSERTF(n <= PG_U16_VERTEX_LIMIT, "assert triggered: pg_mesh_upload: part exceeds the u16 index limit");
    pg_mesh_check_indices(part);
    Arena* scratch = pg_scratch(part);
    TempScope scope;
    temp_begin(&scope, scratch);
    // T and B are accumulated across triangles, so they must start at zero. They are the only two
    // allocations requested with last argument 1.
    v3* T = pg_scratch_alloc<v3>(scratch, n, 1);
    v3* B = pg_scratch_alloc<v3>(scratch, n, 1);
    v4* tangents = pg_scratch_alloc<v4>(scratch, n, 0);
    v2* uvs = pg_scratch_alloc<v2>(scratch, n, 0);
    u16* indices = pg_scratch_alloc<u16>(scratch, part->indices.count, 0);
    const v3* p = part->positions.items;
    const v3* normals = part->normals.items;
    const v2* uv = part->uvs.items;
    const u32* ix = part->indices.items;
    u32 whole = part->indices.count / 3 * 3;
    for (u32 t = 0; t < whole; t += 3) {
        u32 i0 = ix[t], i1 = ix[t + 1], i2 = ix[t + 2];
        v3 e1 = v3_sub(p[i1], p[i0]), e2 = v3_sub(p[i2], p[i0]);
        f32 du1 = uv[i1].x - uv[i0].x, dv1 = uv[i1].y - uv[i0].y;
        f32 du2 = uv[i2].x - uv[i0].x, dv2 = uv[i2].y - uv[i0].y;
        // det is the signed area of the triangle in uv space. The tangent and bitangent come from
        // solving the edge vectors against their uv deltas.
        f32 det = du1 * dv2 - du2 * dv1;
        // A uv-degenerate triangle, including one with a NaN det, adds nothing to the tangents of
        // its vertices.
        if (!(fabsf(det) >= 1e-12f)) continue;
        v3 tt = v3_scale(v3_sub(v3_scale(e1, dv2), v3_scale(e2, dv1)), 1.0f / det);
        v3 bb = v3_scale(v3_sub(v3_scale(e2, du1), v3_scale(e1, du2)), 1.0f / det);
        T[i0] = v3_add(T[i0], tt), T[i1] = v3_add(T[i1], tt), T[i2] = v3_add(T[i2], tt);
        B[i0] = v3_add(B[i0], bb), B[i1] = v3_add(B[i1], bb), B[i2] = v3_add(B[i2], bb);
    }
    f32 u_min = 1e30f, u_max = -1e30f, v_min = 1e30f, v_max = -1e30f;
    for (u32 v = 0; v < n; ++v) {
        v3 N = normals[v];
        // The accumulated tangent has its component along the normal removed.
        v3 tp = v3_sub(T[v], v3_scale(N, v3_dot(N, T[v])));
        f32 len = v3_length(tp);
        v3 tangent;
        if (len >= 1e-8f) {
            tangent = v3_scale(tp, 1.0f / len);
        } else {
            // If nothing is left, the tangent is taken from a fixed axis crossed with the normal.
            // x is used when the normal is near ±y, so the cross product does not vanish.
            v3 axis = fabsf(N.y) >= 0.9f ? v3{1.0f, 0.0f, 0.0f} : v3{0.0f, 1.0f, 0.0f};
            tangent = v3_normalize_or_zero(v3_cross(axis, N));
        }
        // w records the handedness, which is -1 when the accumulated bitangent points against N ×
        // tangent.
        f32 w = v3_dot(v3_cross(N, tangent), B[v]) < 0.0f ? -1.0f : 1.0f;
        tangents[v] = v4{tangent.x, tangent.y, tangent.z, w};
        // Uploaded uvs are scaled by uv_scale, while the logged range uses the unscaled values.
        uvs[v] = v2{uv[v].x * uv_scale, uv[v].y * uv_scale};
        u_min = fminf(u_min, uv[v].x), u_max = fmaxf(u_max, uv[v].x);
        v_min = fminf(v_min, uv[v].y), v_max = fmaxf(v_max, uv[v].y);
    }
    // Every index is below n, and n is at most 65,535 by the checks above, so the narrowing keeps
    // each value.
    for (u32 i = 0; i < part->indices.count; ++i) indices[i] = (u16)ix[i];
    LOG_INFO("procgen", "pg_mesh: % verts % tris  uv u[% .. %] v[% .. %]  charts %", fa_u32(n),
             fa_u32(part->indices.count / 3), fa_f32(u_min), fa_f32(u_max), fa_f32(v_min), fa_f32(v_max),
             fa_u32(part->charts.count));

    SubMeshDesc desc = {};
    desc.vertex_count = n;
    desc.index_count = part->indices.count;
    desc.index_format = GPU_INDEX_FORMAT_U16;
    desc.indices = indices;
    desc.positions = p;
    desc.normals = normals;
    desc.tangents = tangents;
    desc.uvs = uvs;
    // uvs1 is passed only when it has one entry per vertex.
    desc.uvs1 = part->uvs1.count == n ? part->uvs1.items : nullptr;
    b32 colors = (part->attributes & PG_MESH_ATTR_COLORS) != 0;
    desc.colors = colors ? part->colors.items : nullptr;
    desc.colors_f16 = colors ? 1 : 0;
    desc.aux = (part->attributes & PG_MESH_ATTR_AUX) ? part->aux.items : nullptr;
    desc.outline_normals = (part->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) ? part->outline_normals.items : nullptr;
    pg_mesh_bounds(&desc.bounds, part);
    RendererSubmeshHandle h = renderer_upload_model(renderer, &desc);
    // desc points into scratch arrays, so the scope ends only after renderer_upload_model returns.
    temp_end(&scope);
    return h;
}
