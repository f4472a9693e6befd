#include "engine/physics/physics_broadphase.h"

#include <xmmintrin.h>

#include "lib/lanes.h"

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

// Rows [first, end) of one bucket (counted from its start), each against the following rows of
// the bucket: a sorted sweep.
static void physics_pairs_sweep(const CollisionLayer* l, i32 bucket, u32 first, u32 end, i32 task, PhysicsPairFn fn,
                                void* context) {
    const u32 s = l->bucket_start[bucket], e = s + l->bucket_count[bucket];
    for (u32 i = s + first; i < s + end && i + 1 < e; ++i)
        for (u32 j = i + 1; j < e && l->min_x[j] <= l->max_x[i]; ++j)
            if (yz_overlap(&l->yz[i], &l->yz[j]))
                physics_broadphase_pair_handler(l, (i32)i, l, (i32)j, bucket, bucket, task, fn, context);
}

void physics_pairs_cell(const CollisionLayer* layer, i32 cell, PhysicsPairFn fn, void* context) {
    physics_pairs_sweep(layer, cell, 0, layer->bucket_count[cell], cell, fn, context);
}

void physics_pairs_overflow(const CollisionLayer* layer, u32 lane, u32 lanes, volatile u64* claim_cursor, u32 claim_pass,
                            PhysicsPairFn fn, void* context) {
    const i32 c = layer->cell_count;
    if (c < 2 || layer->row_count == 0) return;
    const u64 share = lane_range(lane, lanes, layer->bucket_count[c]);
    physics_pairs_sweep(layer, c, (u32)share, (u32)(share >> 32), c, fn, context);
    LaneClaim claim;
    lane_claim_begin(&claim, claim_cursor, claim_pass, (u32)c, 1);
    u32 begin, end;
    while (lane_claim_next(&claim, &begin, &end))
        for (u32 k = begin; k < end; ++k)
            physics_broadphase_bucket_pairs(layer, (i32)k, layer, c, c + 1 + (i32)k, fn, context);
}

i32 physics_pairs_layer_task(const CollisionLayer* layer, i32 bucket) {
    const i32 c = layer->cell_count;
    if (c < 2) return c + 1 + bucket;
    return bucket < c ? 2 * c + 1 + bucket : 3 * c;
}

void physics_pairs_vs_layer(const CollisionLayer* layer, const CollisionLayer* other, i32 bucket,
                            PhysicsPairExcludeFn exclude, PhysicsPairFn fn, void* context) {
    if (other->row_count == 0) return;
    const i32 task = physics_pairs_layer_task(layer, bucket);
    const u32 s = layer->bucket_start[bucket], e = s + layer->bucket_count[bucket];
    for (u32 r = s; r < e; ++r) {
        if (exclude && exclude((u32)layer->ids[r], context)) continue;
        physics_pairs_row_vs_layer(layer, r, other, bucket, task, fn, context);
    }
}

void physics_pairs_row_vs_layer(const CollisionLayer* layer, u32 row, const CollisionLayer* other, i32 bucket, i32 task,
                                PhysicsPairFn fn, void* context) {
    const u32 s = other->bucket_start[0];
    const u32 m = other->bucket_count[0];
    if (m == 0) return;
    const f32 lo = layer->min_x[row], hi = layer->max_x[row];
    const CollisionYz* yz = &layer->yz[row];
    // Rows starting inside [lo, hi].
    u32 first = 0, count = m;
    while (count > 0) {
        u32 half = count / 2;
        if (other->min_x[s + first + half] < lo) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    for (u32 j = first; j < m && other->min_x[s + j] <= hi; ++j)
        if (yz_overlap(yz, &other->yz[s + j]))
            physics_broadphase_pair_handler(layer, (i32)row, other, (i32)(s + j), bucket, 0, task, fn, context);
    // Rows starting left of lo and reaching it: the bucket's interval tree.
    const IntervalTreeNode* nodes = other->nodes + s;
    u32 stack[64];
    u32 top = 0;
    stack[top++] = 0;
    while (top > 0) {
        u32 i = stack[--top];
        const IntervalTreeNode* n = &nodes[i];
        if (n->subtree_max_x < lo) continue;
        if (n->min_x < lo && lo <= n->max_x) {
            u32 slot = s + (u32)n->slot;
            if (yz_overlap(yz, &other->yz[slot]))
                physics_broadphase_pair_handler(layer, (i32)row, other, (i32)slot, bucket, 0, task, fn, context);
        }
        if (2 * i + 1 < m) stack[top++] = 2 * i + 1;
        if (n->min_x <= lo && 2 * i + 2 < m) stack[top++] = 2 * i + 2;
    }
}
