// Whole-mesh passes: smooth and crease normals, affine transforms, outline normals and welding.
#include <math.h>
#include <string.h>

#include "engine/procgen/pg_geo_internal.h"

// Recomputes and rewrites per-vertex data of a PgMesh in place for the vertices from `first` on,
// leaving earlier vertices as they were. The normal passes sum area-weighted face normals. The
// crease pass then appends copies of vertices whose faces bend too far and points indices at them,
// so it can grow every per-vertex array. Outline normals give nearby vertices one shared averaged
// direction. Welding points indices from matching later vertices at an earlier keeper and drops
// triangles that collapse. Passes that need room borrow the thread's scratch arena inside a
// temporary scope that is released before they return.
static const f32 PG_DEG_TO_RAD = 0.017453292f;

void pg_mesh_compute_normals(PgMesh* mesh, u32 first) {
    u32 n = mesh->positions.count;
    if (first >= n) return;
    v3* normals = mesh->normals.items;
    const v3* p = mesh->positions.items;
    // Only the range is cleared; normals below `first` keep their values even when they share a
    // triangle with the range.
    memset(normals + first, 0, (u64)(n - first) * sizeof(v3));
    const u32* ix = mesh->indices.items;
    // A trailing group of one or two indices is not a triangle and is ignored.
    u32 whole = mesh->indices.count / 3 * 3;
    for (u32 t = 0; t < whole; t += 3) {
        u32 i0 = ix[t], i1 = ix[t + 1], i2 = ix[t + 2];
        if (i0 < first && i1 < first && i2 < first) continue;
        // The unnormalised cross product is twice the triangle's area long, so larger faces weigh
        // more in the sum; a triangle straddling `first` still adds to its corners in the range.
        v3 f = v3_cross(v3_sub(p[i1], p[i0]), v3_sub(p[i2], p[i0]));
        if (i0 >= first) normals[i0] = v3_add(normals[i0], f);
        if (i1 >= first) normals[i1] = v3_add(normals[i1], f);
        if (i2 >= first) normals[i2] = v3_add(normals[i2], f);
    }
    for (u32 i = first; i < n; ++i) {
        f32 len = v3_length(normals[i]);
        // A vertex with no triangles, or whose faces cancel, gets +Y rather than a zero or NaN
        // normal.
        normals[i] = len > 1e-12f ? v3_scale(normals[i], 1.0f / len) : v3{0.0f, 1.0f, 0.0f};
    }
}

// Appends a copy of vertex v with another normal; extra and attributes follow the source.
static u32 pg_copy_vertex(PgMesh* mesh, u32 v, v3 normal) {
    // Values are read into locals before the add, because adding a vertex can grow the arrays and
    // move their storage.
    v3 p = mesh->positions.items[v];
    v2 uv = mesh->uvs.items[v];
    PgMeshExtra extra = mesh->extra.items[v];
    v4 color = (mesh->attributes & PG_MESH_ATTR_COLORS) ? mesh->colors.items[v] : v4{1.0f, 1.0f, 1.0f, 1.0f};
    u32 aux = (mesh->attributes & PG_MESH_ATTR_AUX) ? mesh->aux.items[v] : 0;
    v3 outline = (mesh->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) ? mesh->outline_normals.items[v] : normal;
    // Whatever the add stores for extra and attributes is overwritten below with the source's
    // values.
    u32 c = pg_mesh_add_vertex(mesh, &p, &normal, uv);
    mesh->extra.items[c] = extra;
    if (mesh->attributes & PG_MESH_ATTR_COLORS) mesh->colors.items[c] = color;
    if (mesh->attributes & PG_MESH_ATTR_AUX) mesh->aux.items[c] = aux;
    if (mesh->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) mesh->outline_normals.items[c] = outline;
    return c;
}

f32 pg_mesh_smooth_normals_crease(PgMesh* mesh, u32 first, f32 angle) {
    u32 n = mesh->positions.count;
    if (first >= n) return 0.0f;
    u32 range = n - first;
    // A corner counts as creased when its face's unit normal dotted with the vertex normal falls
    // below cos(angle); 30 degrees gives a limit of about 0.866.
    f32 limit = cosf(angle * PG_DEG_TO_RAD);
    Arena* scratch = pg_scratch(mesh);
    TempScope scope;
    temp_begin(&scope, scratch);
    // Both buffers are indexed from `first` and zeroed on allocation; claimed marks vertices whose
    // original slot a creased triangle already took.
    v3* acc = pg_scratch_alloc<v3>(scratch, range, 1);
    u8* claimed = pg_scratch_alloc<u8>(scratch, range, 1);
    u32 whole = mesh->indices.count / 3 * 3;
    {
        const v3* p = mesh->positions.items;
        const u32* ix = mesh->indices.items;
        for (u32 t = 0; t < whole; t += 3) {
            // Here a triangle counts only when its first corner is in the range, unlike in
            // pg_mesh_compute_normals.
            if (ix[t] < first) continue;
            v3 f = v3_cross(v3_sub(p[ix[t + 1]], p[ix[t]]), v3_sub(p[ix[t + 2]], p[ix[t]]));
            for (u32 c = 0; c < 3; ++c)
                if (ix[t + c] >= first) acc[ix[t + c] - first] = v3_add(acc[ix[t + c] - first], f);
        }
        for (u32 i = 0; i < range; ++i) {
            f32 len = v3_length(acc[i]);
            // Where the sum vanishes, the normal already stored is kept.
            if (len > 1e-20f) mesh->normals.items[first + i] = v3_scale(acc[i], 1.0f / len);
        }
    }
    u32 copies = 0;
    for (u32 t = 0; t < whole; t += 3) {
        u32* ix = mesh->indices.items;  // stable: copies grow the vertex arrays, never the indices
        if (ix[t] < first) continue;
        // Positions are re-read for each triangle, since a copy made for an earlier one can have
        // moved the array.
        const v3* p = mesh->positions.items;
        v3 f = v3_cross(v3_sub(p[ix[t + 1]], p[ix[t]]), v3_sub(p[ix[t + 2]], p[ix[t]]));
        f32 len = v3_length(f);
        // Zero-area faces are skipped; the negated test also rejects NaN.
        if (!(len >= 1e-20f)) continue;
        f = v3_scale(f, 1.0f / len);
        for (u32 c = 0; c < 3; ++c) {
            u32 v = ix[t + c];
            // The v >= n test excludes copies appended by this pass, so they are never split
            // again.
            if (v < first || v >= n) continue;
            if (!(v3_dot(f, mesh->normals.items[v]) < limit)) continue;
            // The first creased triangle takes over the original vertex and sets its normal; each
            // later creased triangle gets its own copy. Worked: a corner shared by three equal
            // triangles facing x, y and z smooths to (0.577, 0.577, 0.577). At 30 degrees the
            // first triangle sets the normal to x; y and z then dot 0 against it and get one copy
            // each.
            if (!claimed[v - first]) {
                claimed[v - first] = 1;
                mesh->normals.items[v] = f;
            } else {
                ix[t + c] = pg_copy_vertex(mesh, v, f);
                copies++;
            }
        }
    }
    temp_end(&scope);
    // The ratio is taken over the range's vertex count at entry: 2 copies over 8 vertices returns
    // 0.25.
    return (f32)copies / (f32)range;
}

void pg_mesh_transform(PgMesh* mesh, const mat4* m, u32 first) {
    const f32* M = m->m;
    // Upper 3 x 3 in rows: row r, column c at M[4c + r].
    f32 a = M[0], b = M[4], c = M[8], d = M[1], e = M[5], f = M[9], g = M[2], h = M[6], i = M[10];
    // C holds the cofactors of the upper 3 x 3 in row order; dividing them by the determinant
    // gives the inverse transpose, which keeps normals perpendicular under non-uniform scale.
    // Worked: scale (2, 1, 1) gives C = diag(1, 2, 2), det 2, N = diag(0.5, 1, 1), so normal
    // (0.707, 0.707, 0) becomes (0.447, 0.894, 0).
    f32 C[9] = {e * i - f * h, -(d * i - f * g), d * h - e * g, -(b * i - c * h), a * i - c * g,
                -(a * h - b * g), b * f - c * e,  -(a * f - c * d), a * e - b * d};
    f32 det = a * C[0] + b * C[1] + c * C[2];
    f32 N[9];  // inverse transpose: cofactors / det, all zero for a singular matrix
    for (u32 k = 0; k < 9; ++k) N[k] = det == 0.0f ? 0.0f : C[k] / det;
    for (u32 v = first; v < mesh->positions.count; ++v) {
        v3 p = mesh->positions.items[v];
        // Affine only: the translation M[12..14] is added and the bottom row is ignored, so there
        // is no perspective divide.
        mesh->positions.items[v] = v3{M[0] * p.x + M[4] * p.y + M[8] * p.z + M[12],
                                      M[1] * p.x + M[5] * p.y + M[9] * p.z + M[13],
                                      M[2] * p.x + M[6] * p.y + M[10] * p.z + M[14]};
        v3 nr = mesh->normals.items[v];
        // For a singular matrix every product here is the zero vector.
        mesh->normals.items[v] = v3_normalize_or_zero(
            v3{N[0] * nr.x + N[1] * nr.y + N[2] * nr.z, N[3] * nr.x + N[4] * nr.y + N[5] * nr.z,
               N[6] * nr.x + N[7] * nr.y + N[8] * nr.z});
        if (mesh->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) {
            v3 o = mesh->outline_normals.items[v];
            mesh->outline_normals.items[v] = v3_normalize_or_zero(
                v3{N[0] * o.x + N[1] * o.y + N[2] * o.z, N[3] * o.x + N[4] * o.y + N[5] * o.z,
                   N[6] * o.x + N[7] * o.y + N[8] * o.z});
        }
    }
}

// Stable sort of vertex indices by position x (bottom-up merge: equal x keep index order).
static void pg_sort_by_x(u32* list, u32* tmp, u32 n, const v3* p) {
    // Each pass merges neighbouring sorted runs of `width` entries into tmp and copies the result
    // back; lists of 0 or 1 entries skip the loop.
    for (u32 width = 1; width < n; width *= 2) {
        for (u32 lo = 0; lo < n; lo += 2 * width) {
            u32 mid = KX_MIN(lo + width, n), hi = KX_MIN(lo + 2 * width, n);
            u32 a = lo, b = mid, o = lo;
            while (a < mid && b < hi) tmp[o++] = p[list[b]].x < p[list[a]].x ? list[b++] : list[a++];
            while (a < mid) tmp[o++] = list[a++];
            while (b < hi) tmp[o++] = list[b++];
        }
        memcpy(list, tmp, (u64)n * sizeof(u32));
    }
}

void pg_mesh_outline_normals(PgMesh* mesh, u32 first, f32 distance) {
    // A non-positive or NaN distance falls back to 1e-4.
    f32 r = distance > 0.0f ? distance : 1e-4f;
    // The attribute is turned on before the empty-range return, so it is on even when no vertex is
    // processed.
    pg_mesh_enable_attributes(mesh, PG_MESH_ATTR_OUTLINE_NORMALS);
    u32 n = mesh->positions.count;
    if (first >= n) return;
    u32 count = n - first;
    Arena* scratch = pg_scratch(mesh);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32* list = pg_scratch_alloc<u32>(scratch, count, 0);
    u32* tmp = pg_scratch_alloc<u32>(scratch, count, 0);
    u32* group = pg_scratch_alloc<u32>(scratch, count, 0);
    // done is indexed by absolute vertex number, so it spans the whole mesh.
    u8* done = pg_scratch_alloc<u8>(scratch, n, 1);
    const v3* p = mesh->positions.items;
    for (u32 i = 0; i < count; ++i) list[i] = first + i;
    pg_sort_by_x(list, tmp, count, p);
    f32 r2 = r * r;
    // Because the list is sorted by x, every entry before s is already grouped when s is reached,
    // so a group only scans forward while the x gap stays within r.
    for (u32 s = 0; s < count; ++s) {
        u32 anchor = list[s];
        if (done[anchor]) continue;
        v3 pa = p[anchor];
        v3 sum = {0.0f, 0.0f, 0.0f};
        u32 members = 0;
        for (u32 k = s; k < count && p[list[k]].x - pa.x <= r; ++k) {
            u32 v = list[k];
            // Members are measured against the anchor alone, not chained: with r = 1, points at x
            // = 0, 0.8 and 1.6 form {0, 0.8} and {1.6}.
            if (done[v] || v3_length_sq(v3_sub(p[v], pa)) > r2) continue;
            done[v] = 1;
            group[members++] = v;
            sum = v3_add(sum, mesh->normals.items[v]);
        }
        f32 len = v3_length(sum);
        for (u32 g = 0; g < members; ++g) {
            u32 v = group[g];
            // Coincident vertices with normals along x, y and z all get (0.577, 0.577, 0.577);
            // when the sum cancels, each keeps its own normal.
            mesh->outline_normals.items[v] = len > 1e-12f ? v3_scale(sum, 1.0f / len) : mesh->normals.items[v];
        }
    }
    temp_end(&scope);
}

static inline i32 pg_weld_cell(f32 x) {
    // Clamping keeps the float-to-int conversion in range; fmaxf returns -1e9 for a NaN input, so
    // NaN coordinates share one cell.
    f32 c = fminf(fmaxf(x, -1e9f), 1e9f);
    return (i32)floorf(c);
}

static inline u32 pg_weld_bucket(i32 cx, i32 cy, i32 cz, u32 mask) {
    // Unsigned multiplies wrap without overflow; cells that share a bucket only cost extra checks,
    // since pg_weld_match decides.
    return (((u32)cy * 19349663u) ^ ((u32)cz * 83492791u) ^ ((u32)cx * 73856093u)) & mask;
}

static b32 pg_weld_match(const PgMesh* mesh, u32 i, u32 j, f32 d2, f32 limit) {
    if (v3_length_sq(v3_sub(mesh->positions.items[i], mesh->positions.items[j])) > d2) return 0;
    // The negated test means a NaN normal never matches.
    if (!(v3_dot(mesh->normals.items[i], mesh->normals.items[j]) >= limit)) return 0;
    if ((mesh->attributes & PG_MESH_ATTR_AUX) && mesh->aux.items[i] != mesh->aux.items[j]) return 0;
    if (mesh->attributes & PG_MESH_ATTR_COLORS) {
        v4 a = mesh->colors.items[i], b = mesh->colors.items[j];
        f32 diff = fabsf(a.x - b.x) + fabsf(a.y - b.y) + fabsf(a.z - b.z) + fabsf(a.w - b.w);
        // Colours match when the summed absolute channel difference is at most 1e-4.
        if (!(diff <= 1e-4f)) return 0;
    }
    // Outline directions must agree within a dot of 0.9999, about 0.8 degrees, whatever the angle
    // limit.
    if ((mesh->attributes & PG_MESH_ATTR_OUTLINE_NORMALS) &&
        !(v3_dot(mesh->outline_normals.items[i], mesh->outline_normals.items[j]) >= 0.9999f))
        return 0;
    // Only position, normal and the enabled attributes take part; uvs and extra words are not
    // compared.
    return 1;
}

u32 pg_mesh_weld(PgMesh* mesh, f32 distance, f32 angle, u32 first) {
    u32 n = mesh->positions.count;
    if (first >= n) return 0;
    // A non-positive distance falls back to 1e-4, and a non-positive angle to 1 degree.
    f32 d = distance > 0.0f ? distance : 1e-4f;
    f32 limit = cosf((angle > 0.0f ? angle : 1.0f) * PG_DEG_TO_RAD);
    u32 count = n - first;
    u32 table_size = 1;
    while ((u64)table_size < 2ull * count) table_size *= 2;
    u32 mask = table_size - 1;

    Arena* scratch = pg_scratch(mesh);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32* remap = pg_scratch_alloc<u32>(scratch, n, 0);
    i32* heads = pg_scratch_alloc<i32>(scratch, table_size, 0);
    i32* next = pg_scratch_alloc<i32>(scratch, count, 0);
    i32* cells = pg_scratch_alloc<i32>(scratch, (u64)count * 3, 0);
    for (u32 i = 0; i < n; ++i) remap[i] = i;
    memset(heads, 0xFF, (u64)table_size * sizeof(i32));
    const v3* p = mesh->positions.items;
    for (u32 k = 0; k < count; ++k) {
        v3 q = p[first + k];
        // Cells are 2d wide, so points within d of each other lie in the same or adjacent cells on
        // every axis, and the 3 x 3 x 3 search finds them. Worked: d = 0.01 and x = 0.0305 give
        // 1.525, so cell 1.
        cells[3 * k + 0] = pg_weld_cell(q.x * 0.5f / d);
        cells[3 * k + 1] = pg_weld_cell(q.y * 0.5f / d);
        cells[3 * k + 2] = pg_weld_cell(q.z * 0.5f / d);
    }
    // Linked from the highest index down, so every bucket lists its vertices in increasing order.
    for (u32 k = count; k-- > 0;) {
        u32 b = pg_weld_bucket(cells[3 * k], cells[3 * k + 1], cells[3 * k + 2], mask);
        next[k] = heads[b];
        heads[b] = (i32)k;
    }
    f32 d2 = d * d;
    u32 merges = 0;
    for (u32 k = 0; k < count; ++k) {
        u32 i = first + k;
        // Only vertices not yet merged act as keepers, so a merged vertex never claims others and
        // matches are not chained.
        if (remap[i] != i) continue;
        i32 cx = cells[3 * k], cy = cells[3 * k + 1], cz = cells[3 * k + 2];
        for (i32 dz = -1; dz <= 1; ++dz) {
            for (i32 dy = -1; dy <= 1; ++dy) {
                for (i32 dx = -1; dx <= 1; ++dx) {
                    // Neighbour coordinates are added as unsigned values so they wrap rather than
                    // overflow at the clamp limits.
                    u32 b = pg_weld_bucket((i32)((u32)cx + (u32)dx), (i32)((u32)cy + (u32)dy),
                                           (i32)((u32)cz + (u32)dz), mask);
                    for (i32 e = heads[b]; e >= 0; e = next[e]) {
                        u32 j = first + (u32)e;
                        // Only later vertices are claimed, each by the lowest keeper that matches
                        // it; the remap check also skips a vertex met again when two neighbour
                        // cells hash to one bucket.
                        if (j <= i || remap[j] != j) continue;
                        if (!pg_weld_match(mesh, i, j, d2, limit)) continue;
                        // Merged vertices stay in the arrays unreferenced; vertices before `first`
                        // keep identity remaps and never weld.
                        remap[j] = i;
                        merges++;
                    }
                }
            }
        }
    }
    u32* ix = mesh->indices.items;
    u32 whole = mesh->indices.count / 3 * 3, out = 0;
    for (u32 t = 0; t < whole; t += 3) {
        // Indices at or past the vertex count are kept as they are, since remap has no entry for
        // them.
        u32 a = ix[t] < n ? remap[ix[t]] : ix[t];
        u32 b = ix[t + 1] < n ? remap[ix[t + 1]] : ix[t + 1];
        u32 c = ix[t + 2] < n ? remap[ix[t + 2]] : ix[t + 2];
        // Triangles with two corners merged into one vertex have no area and are dropped; out
        // never exceeds t, so compacting in place never overwrites an unread triangle.
        if (a == b || b == c || a == c) continue;
        ix[out] = a;
        ix[out + 1] = b;
        ix[out + 2] = c;
        out += 3;
    }
    // A trailing group of one or two indices is remapped and kept after the surviving triangles.
    for (u32 t = whole; t < mesh->indices.count; ++t) ix[out++] = ix[t] < n ? remap[ix[t]] : ix[t];
    mesh->indices.count = out;
    temp_end(&scope);
    return merges;
}
