#include "engine/physics/physics_broadphase.h"

#include <xmmintrin.h>

// Closed overlap of two rows on y and z in one four-wide compare:
// {t.min y, t.min z, r.min y, r.min z} <= {r.max y, r.max z, t.max y, t.max z}.
static inline b32 yz_overlap(const CollisionYz* r, const CollisionYz* t) {
    __m128 rv = _mm_load_ps(&r->min_y);  // {r.min y, r.min z, -r.max y, -r.max z}
    __m128 tv = _mm_load_ps(&t->min_y);  // {t.min y, t.min z, -t.max y, -t.max z}
    __m128 lhs = _mm_shuffle_ps(tv, rv, _MM_SHUFFLE(1, 0, 1, 0));  // {t.min y, t.min z, r.min y, r.min z}
    __m128 rhs = _mm_shuffle_ps(rv, tv, _MM_SHUFFLE(3, 2, 3, 2));  // {-r.max y, -r.max z, -t.max y, -t.max z}
    rhs = _mm_sub_ps(_mm_setzero_ps(), rhs);                       // {r.max y, r.max z, t.max y, t.max z}
    return _mm_movemask_ps(_mm_cmple_ps(lhs, rhs)) == 0xF;
}

void physics_broadphase_bucket_pairs(const CollisionLayer* la, i32 a, const CollisionLayer* lb, i32 b, i32 list,
                                     PhysicsPairFn handler, void* user) {
    const i32 n = (i32)la->bucket_count[a];
    const i32 m = (i32)lb->bucket_count[b];
    if (n == 0 || m == 0) return;
    const i32 sa = (i32)la->bucket_start[a];
    const i32 sb = (i32)lb->bucket_start[b];
    const f32* amin = la->min_x + sa;
    const f32* amax = la->max_x + sa;
    const f32* bmin = lb->min_x + sb;
    const f32* bmax = lb->max_x + sb;
    const CollisionYz* ayz = la->yz + sa;
    const CollisionYz* byz = lb->yz + sb;

    // Phase 1: B rows that start inside the A row's x interval (A.min x <= B.min x <= A.max x).
    i32 i = 0;
    for (i32 j = 0; j < n; ++j) {
        while (i < m && bmin[i] < amin[j]) ++i;
        if (i == m) break;
        for (i32 k = i; k < m && bmin[k] <= amax[j]; ++k)
            if (yz_overlap(&ayz[j], &byz[k]))
                physics_broadphase_pair_handler(la, sa + j, lb, sb + k, a, b, list, handler, user);
    }
    // Phase 2: A rows that start strictly inside the B row's x interval (B.min x < A.min x <= B.max x).
    i32 j = 0;
    for (i32 k = 0; k < m; ++k) {
        while (j < n && amin[j] <= bmin[k]) ++j;
        if (j == n) break;
        for (i32 l = j; l < n && amin[l] <= bmax[k]; ++l)
            if (yz_overlap(&ayz[l], &byz[k]))
                physics_broadphase_pair_handler(la, sa + l, lb, sb + k, a, b, list, handler, user);
    }
}
