/*
 * Cooks a triangle list into one MeshColliderBlob and answers box queries against it. Cooking
 * drops triangles that have a non-finite vertex and builds a one-cell collision layer over the
 * rest in a scratch arena. It copies the layer's sorted arrays and tree nodes through a blob
 * builder, then copies the image into one block from the caller's allocator. A query splits
 * triangles by whether their min x is at or past the query's min x: a binary search and scan finds
 * those, a tree walk finds the rest, and both use the same four-lane y/z test.
 */
#include "engine/physics/physics_mesh.h"

#include <string.h>
#include <xmmintrin.h>

#include "engine/physics/physics_layer.h"
#include "lib/blob_builder.h"
#include "lib/log.h"

static inline b32 physics_mesh_finite3(v3 p) {
    return __builtin_isfinite(p.x) && __builtin_isfinite(p.y) && __builtin_isfinite(p.z);
}

// Cook seeds lo and hi with +inf and -inf, so the first point sets both.
static void fold_bounds(v3* lo, v3* hi, v3 p) {
    lo->x = __builtin_fminf(lo->x, p.x);
    lo->y = __builtin_fminf(lo->y, p.y);
    lo->z = __builtin_fminf(lo->z, p.z);
    hi->x = __builtin_fmaxf(hi->x, p.x);
    hi->y = __builtin_fmaxf(hi->y, p.y);
    hi->z = __builtin_fmaxf(hi->z, p.z);
}

// Allocates one array of the blob (1 byte reserved when empty) and fills its BlobPtr.
static void* blob_array(BlobBuilder* b, BlobPtr* field, u32 count, u32 type_size, const char* type_name, u32 align) {
    const u32 bytes = count * type_size;
    void* items = blob_builder_alloc(b, bytes ? bytes : 1, align, nullptr);
    blob_builder_set_ptr(b, &field->offset, items);
    field->size = bytes;
    field->type_size = type_size;
    field->typehash = fnv1a32_cstr(type_name);
    return items;
}

// The layer build, the blob builder and every temporary live in the scratch arena between
// temp_begin and temp_end. Only the final copy uses a, so the returned blob is the caller's single
// allocation.
MeshColliderBlob* mesh_collider_cook(const v3* vertices, const i32* indices, i32 count, Allocator* a) {
    Arena* arena = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator ta;
    allocator_from_arena(&ta, arena);

    // Rows of the finite triangles; input[r] is the input triangle number of row r.
    const i32 total = count > 0 ? count : 0;
    // A negative count cooks like zero. Both arrays get room for at least one element so an empty
    // mesh still allocates, and only the first n rows are written.
    ColliderBody* rows = (ColliderBody*)allocator_alloc(&ta, (u64)KX_MAX(total, 1) * sizeof(ColliderBody), 16, 1);
    i32* input = (i32*)allocator_alloc(&ta, (u64)KX_MAX(total, 1) * sizeof(i32), 16, 0);
    // With no finite triangle the bounds stay +inf and -inf and are stored that way in bounds_min
    // and bounds_max.
    v3 lo = {__builtin_inff(), __builtin_inff(), __builtin_inff()};
    v3 hi = {-__builtin_inff(), -__builtin_inff(), -__builtin_inff()};
    i32 n = 0, skipped = 0, first_skipped = -1;
    for (i32 t = 0; t < total; ++t) {
        const v3 p[3] = {vertices[indices[3 * t]], vertices[indices[3 * t + 1]], vertices[indices[3 * t + 2]]};
        if (!physics_mesh_finite3(p[0]) || !physics_mesh_finite3(p[1]) || !physics_mesh_finite3(p[2])) {
            if (skipped++ == 0) first_skipped = t;
            continue;
        }
        ColliderBody* r = &rows[n];
        r->collider.type = ColliderType_Triangle;
        r->collider.triangle = TriangleCollider{p[0], p[1], p[2]};
        r->rot = quat_identity();
        r->scale = 1.0f;
        for (u32 k = 0; k < 3; ++k) fold_bounds(&lo, &hi, p[k]);
        // input maps the compacted row back to its triangle number: with triangle 1 skipped, row 1
        // holds triangle 2.
        input[n++] = t;
    }
    if (skipped)
        LOG_WARN("physics", "mesh_collider_cook: % of % triangles have a vertex that is not finite and are left out (first: %)",
                 fa_i32(skipped), fa_i32(total), fa_i32(first_skipped));

    // A 0.01 margin and a 1x1x1 grid put every triangle into the single cell, so the layer's sort
    // covers the whole mesh.
    const f32 m = 0.01f;
    CollisionGridDesc desc = {v3{lo.x - m, lo.y - m, lo.z - m}, v3{hi.x + m, hi.y + m, hi.z + m}, {1, 1, 1}};
    CollisionLayer layer;
    memset(&layer, 0, sizeof(layer));
    CollisionLayerBuild build;
    collision_layer_begin(&build, &layer, rows, n, &desc, &ta, &ta);
    // The build steps run as lane 0 of 1 in this order; with n = 0 they are skipped and the copy
    // loop below does nothing.
    if (n > 0) {
        collision_layer_bin(&build, 0, 1);
        collision_layer_prefix(&build);
        collision_layer_scatter(&build, 0, 1);
        for (i32 k = 0; k < layer.bucket_total; ++k) collision_layer_sort_bucket(&build, k);
        collision_layer_finalize(&build, 0, 1);
    }

    BlobBuilder bb;
    blob_builder_open(&bb, arena, 0);
    MeshColliderBlob* root = (MeshColliderBlob*)blob_builder_alloc(&bb, sizeof(MeshColliderBlob), 16, nullptr);
    const u32 un = (u32)n;
    f32* min_x = (f32*)blob_array(&bb, &root->min_x, un, 4, "f32", 4);
    f32* max_x = (f32*)blob_array(&bb, &root->max_x, un, 4, "f32", 4);
    CollisionYz* yz = (CollisionYz*)blob_array(&bb, &root->yz, un, 16, "v4", 16);
    IntervalTreeNode* nodes = (IntervalTreeNode*)blob_array(&bb, &root->nodes, un, 16, "IntervalTreeNode", 16);
    TriangleCollider* tris = (TriangleCollider*)blob_array(&bb, &root->triangles, un, 36, "TriangleCollider", 4);
    i32* ids = (i32*)blob_array(&bb, &root->ids, un, 4, "i32", 4);
    // Slot s is the sorted position. layer.ids gives the row the slot came from, and input turns
    // that row into the caller's triangle number.
    for (i32 s = 0; s < n; ++s) {
        min_x[s] = layer.min_x[s];
        max_x[s] = layer.max_x[s];
        yz[s] = layer.yz[s];
        nodes[s] = layer.nodes[s];
        tris[s] = layer.rows[s].collider.triangle;
        ids[s] = input[layer.ids[s]];
    }
    root->bounds_min = lo;
    root->bounds_max = hi;
    // The size is read before linearize, and the image is copied out before temp_end, because it
    // lives in the scratch arena that the scope releases.
    const u32 size = bb.size;
    const void* image = blob_builder_linearize(&bb);
    MeshColliderBlob* blob = (MeshColliderBlob*)allocator_alloc(a, size, 16, 1);
    memcpy(blob, image, size);
    blob_builder_close(&bb);
    temp_end(&scope);
    return blob;
}

// {min y, min z, -max y, -max z} <= {q max y, q max z, -q min y, -q min z} on all four lanes.
static inline b32 yz_overlaps(const CollisionYz* r, __m128 qv) {
    // Negating the maxima turns every overlap test into one <=. A triangle with y in [1,3] against
    // a query with y in [3,5] passes (1 <= 5, -3 <= -3), so touching counts. A NaN lane fails its
    // compare and rejects the triangle.
    return _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(&r->min_y), qv)) == 0xF;
}

// q is {min x, min y, min z, max x, max y, max z} in the mesh frame. The linear part takes min x
// >= q[0] and the tree part takes min x < q[0], so no triangle is reported twice.
void mesh_collider_query_aabb(const MeshColliderBlob* blob, const f32 q[6], MeshColliderQueryFn fn, void* user) {
    u32 n = 0, n_yz = 0, n_nodes = 0;
    const f32* min_x = (const f32*)blob_ptr_get(&blob->min_x, "f32", 4, &n);
    if (n == 0) return;
    const CollisionYz* yz = (const CollisionYz*)blob_ptr_get(&blob->yz, "v4", 16, &n_yz);
    const IntervalTreeNode* nodes = (const IntervalTreeNode*)blob_ptr_get(&blob->nodes, "IntervalTreeNode", 16, &n_nodes);
    // Arrays of one blob have one entry per triangle; a blob whose counts disagree answers for the
    // triangles all of them hold.
    n = KX_MIN(n, KX_MIN(n_yz, n_nodes));
    if (n == 0) return;
    const __m128 qv = _mm_setr_ps(q[4], q[5], -q[1], -q[2]);

    // Linear part: triangles whose min x lies in [qmin x, qmax x].
    u32 lo = 0, hi = n;
    // Lower bound: lo ends at the first slot whose min x is not below q[0], or at n.
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (min_x[mid] < q[0])
            lo = mid + 1;
        else
            hi = mid;
    }
    // Because min x ascends, the scan stops at the first triangle that starts past q[3]. Every
    // scanned triangle starts inside [q[0], q[3]], so it overlaps on x and only y/z is tested.
    for (u32 i = lo; i < n && min_x[i] <= q[3]; ++i)
        if (yz_overlaps(&yz[i], qv) && fn((i32)i, user) == 0) return;

    // Tree part: triangles that start before qmin x and reach it.
    struct Entry {
        // The children of node k are 2k+1 and 2k+2. State 0 means not entered, 1 means left
        // subtree done, 2 means right subtree done.
        u32 node;
        u32 state;
    } stack[32];
    u32 depth = 0;
    stack[depth++] = Entry{0, 0};
    while (depth > 0) {
        Entry* e = &stack[depth - 1];
        const u32 k = e->node;
        if (e->state == 0) {
            if (k >= n || q[0] > nodes[k].subtree_max_x) {
                --depth;
                continue;
            }
            e->state = 1;
            if (depth < 32) stack[depth++] = Entry{2 * k + 1, 0};
        } else if (e->state == 1) {
            const IntervalTreeNode* node = &nodes[k];
            // Popping here also skips the right subtree. The walk relies on nodes further right
            // having no smaller min x, so they start after q[0] and the linear part already
            // covered them.
            if (q[0] < node->min_x) {
                --depth;
                continue;
            }
            const u32 slot = (u32)node->slot;
            // The strict min_x < q[0] keeps out triangles of the linear part, and q[0] <= max_x is
            // the x overlap.
            if (node->min_x < q[0] && q[0] <= node->max_x && slot < n && yz_overlaps(&yz[slot], qv) &&
                fn((i32)slot, user) == 0)
                return;
            e->state = 2;
            if (depth < 32) stack[depth++] = Entry{2 * k + 2, 0};
        } else {
            --depth;
        }
    }
}

// Maps the 8 corners of the world box into the mesh frame (inverse rotation, then division by
// scale) and takes their bounds, so a rotated mesh gets a box looser than the tight one. Bit 0 of
// c picks max x, bit 1 max y and bit 2 max z: c = 5 gives {w[3], w[1], w[5]}.
f32* mesh_collider_local_aabb(f32 out[6], const f32 w[6], v3 pos, quat rot, f32 scale) {
    const quat inv = quat_conj(physics_quat_normalize(rot));
    const f32 s = 1.0f / scale;
    out[0] = out[1] = out[2] = __builtin_inff();
    out[3] = out[4] = out[5] = -__builtin_inff();
    for (u32 c = 0; c < 8; ++c) {
        v3 corner = {w[(c & 1) ? 3 : 0], w[(c & 2) ? 4 : 1], w[(c & 4) ? 5 : 2]};
        v3 p = v3_scale(physics_rotate(inv, v3_sub(corner, pos)), s);
        out[0] = __builtin_fminf(out[0], p.x);
        out[1] = __builtin_fminf(out[1], p.y);
        out[2] = __builtin_fminf(out[2], p.z);
        out[3] = __builtin_fmaxf(out[3], p.x);
        out[4] = __builtin_fmaxf(out[4], p.y);
        out[5] = __builtin_fmaxf(out[5], p.z);
    }
    return out;
}

static const TypeDesc MeshColliderBlob_v4_type = {"v4", 16, 16, 0, 1, nullptr, reflect_name_hash("v4"), nullptr};

// The array names and element sizes match what blob_array wrote in cook and what blob_ptr_get
// checks in the query. yz uses its own 16-byte v4 type.
static const FieldDesc MeshColliderBlob_fields[] = {
    REFLECT_BLOB_ARRAY(MeshColliderBlob, min_x, f32, FIELD_KIND_F32),
    REFLECT_BLOB_ARRAY(MeshColliderBlob, max_x, f32, FIELD_KIND_F32),
    reflect_blob_array(reflect_elements(REFLECT_FIELD(MeshColliderBlob, yz, FIELD_KIND_ARRAY), &MeshColliderBlob_v4_type,
                                        FIELD_KIND_VEC4, 0, 0)),
    REFLECT_BLOB_ARRAY(MeshColliderBlob, nodes, IntervalTreeNode, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(MeshColliderBlob, triangles, TriangleCollider, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(MeshColliderBlob, ids, i32, FIELD_KIND_I32),
    REFLECT_FIELD(MeshColliderBlob, bounds_min, FIELD_KIND_VEC3),
    REFLECT_FIELD(MeshColliderBlob, bounds_max, FIELD_KIND_VEC3),
};
REFLECT_TYPE(MeshColliderBlob, MeshColliderBlob_fields);
