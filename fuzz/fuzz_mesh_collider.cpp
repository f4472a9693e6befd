// Mesh collider cooking and box queries over arbitrary vertex and index data: the input is a
// vertex count byte, that many vertices (three f32 each, any bit pattern: NaN and infinities
// included), then triangles as index bytes taken modulo the vertex count, and last six f32 of a
// query box. What must hold: the cook never fails; every finite triangle is stored exactly once
// and `ids` name each input triangle at most once; the stored keys are sorted; a query reports each
// triangle at most once and exactly the finite triangles whose boxes overlap the query box.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <vector>

#include "engine/physics/physics_mesh.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

namespace {

struct Hits {
    std::vector<int> seen;
};

i32 hit(i32 tri, void* user) {
    ((Hits*)user)->seen.push_back(tri);
    return 1;
}

template <typename T>
const T* items(const BlobPtr& p, u32* count) {
    *count = p.type_size ? p.size / p.type_size : 0;
    return (const T*)((const u8*)&p + p.offset);
}

bool finite_box(const f32* b) {
    for (int i = 0; i < 6; ++i)
        if (!isfinite(b[i])) return false;
    return true;
}

void check_at(bool ok, int line) {
    if (ok) return;
    fprintf(stderr, "fuzz_mesh_collider: check at line %d failed\n", line);
    abort();
}
#define check(ok) check_at((ok), __LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static ThreadContext ctx;
    static bool made = false;
    static Arena* arena;
    static Allocator alloc;
    if (!made) {
        log_set_min_level(LOG_ERROR);
        tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&ctx);
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
        made = true;
    }
    arena_reset(arena);
    if (size < 1) return 0;
    const u32 vcount = data[0] % 64 + 1;
    size_t at = 1;
    if (size < at + vcount * 12 + 24) return 0;
    std::vector<v3> verts(vcount);
    memcpy(verts.data(), data + at, vcount * 12);
    at += vcount * 12;
    f32 query[6];
    memcpy(query, data + size - 24, 24);
    const size_t index_bytes = (size - 24 - at) / 3 * 3;
    std::vector<i32> idx(index_bytes);
    for (size_t i = 0; i < index_bytes; ++i) idx[i] = data[at + i] % vcount;
    const i32 tris = (i32)(idx.size() / 3);

    MeshColliderBlob* m = mesh_collider_cook(verts.data(), idx.data(), tris, &alloc);
    u32 n = 0, n_ids = 0, n_tri = 0;
    const f32* min_x = items<f32>(m->min_x, &n);
    const i32* ids = items<i32>(m->ids, &n_ids);
    const TriangleCollider* stored = items<TriangleCollider>(m->triangles, &n_tri);
    check(n == n_ids && n == n_tri);
    std::vector<int> used(tris, 0);
    std::vector<std::array<f32, 6>> boxes(tris);
    u32 finite = 0;
    for (i32 t = 0; t < tris; ++t) {
        f32* b = boxes[t].data();
        const v3 p[3] = {verts[idx[3 * t]], verts[idx[3 * t + 1]], verts[idx[3 * t + 2]]};
        b[0] = std::min({p[0].x, p[1].x, p[2].x}), b[3] = std::max({p[0].x, p[1].x, p[2].x});
        b[1] = std::min({p[0].y, p[1].y, p[2].y}), b[4] = std::max({p[0].y, p[1].y, p[2].y});
        b[2] = std::min({p[0].z, p[1].z, p[2].z}), b[5] = std::max({p[0].z, p[1].z, p[2].z});
        bool ok = true;
        for (const v3& q : p) ok = ok && isfinite(q.x) && isfinite(q.y) && isfinite(q.z);
        finite += ok;
        if (!ok) used[t] = -1;
    }
    check(n == finite);
    for (u32 s = 0; s < n; ++s) {
        check(ids[s] >= 0 && ids[s] < tris && used[ids[s]] == 0);
        used[ids[s]] = 1;
        check(memcmp(&stored[s].point_a, &verts[idx[3 * ids[s]]], 12) == 0);
        check(s == 0 || min_x[s - 1] <= min_x[s]);
    }
    // Queries take boxes: finite, min <= max on every axis.
    if (!finite_box(query) || query[0] > query[3] || query[1] > query[4] || query[2] > query[5]) return 0;
    Hits h;
    mesh_collider_query_aabb(m, query, hit, &h);
    std::vector<int> got;
    for (int s : h.seen) got.push_back(ids[s]);
    std::sort(got.begin(), got.end());
    check(std::adjacent_find(got.begin(), got.end()) == got.end());
    std::vector<int> want;
    for (i32 t = 0; t < tris; ++t) {
        const f32* b = boxes[t].data();
        if (used[t] == 1 && b[0] <= query[3] && query[0] <= b[3] && b[1] <= query[4] && query[1] <= b[4] &&
            b[2] <= query[5] && query[2] <= b[5])
            want.push_back(t);
    }
    check(got == want);
    return 0;
}
