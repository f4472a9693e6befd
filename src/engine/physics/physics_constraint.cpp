/*
 * Keeps a set's constraints in groups chosen by the two bodies' broadphase buckets. Init allocates
 * group_count groups from one allocator, each with a header chunk list and a record chunk list.
 * Add maps the buckets to a group, and push appends a header with an optional zeroed record. Sets
 * built separately can be merged group by group. cross_used and local_used note whether the
 * cross-bucket group or any other group received a constraint.
 */
#include "engine/physics/physics_constraint.h"

#include <string.h>

#include "lib/log.h"

void physics_constraint_set_init(ConstraintSet* set, i32 cells, Allocator* allocator) {
    memset(set, 0, sizeof(*set));
    set->cell_count = cells;
    // One cell (or none) gives 2 groups. Otherwise the set has 7c+3 groups, which covers group
    // 7c+1 used for bucket c+1 by physics_constraint_bucket_group.
    set->group_count = cells <= 1 ? 2 : 7 * cells + 3;
    set->allocator = allocator;
    set->constraints = (ConstraintGroup*)allocator_alloc(allocator, sizeof(ConstraintGroup) * (u64)set->group_count,
                                                         alignof(ConstraintGroup), 1);
    for (i32 g = 0; g < set->group_count; ++g) {
        chunk_list_init(&set->constraints[g].headers, CONSTRAINT_HEADER_BLOCK, allocator);
        chunk_list_init(&set->constraints[g].records, CONSTRAINT_RECORD_BLOCK, allocator);
    }
}

void physics_constraint_set_merge(ConstraintSet* into, ConstraintSet* from) {
    KX_ASSERTF(into->group_count == from->group_count,
               "assert triggered: physics_constraint_set_merge: sets of % and % groups", fa_i32(into->group_count),
               fa_i32(from->group_count));
    for (i32 g = 0; g < into->group_count; ++g) {
        chunk_list_append(&into->constraints[g].headers, &from->constraints[g].headers);
        chunk_list_append(&into->constraints[g].records, &from->constraints[g].records);
    }
    into->constraint_count += from->constraint_count;
    // The flags are OR-ed in, and from's count and flags are cleared so the merged constraints are
    // counted only in into.
    into->cross_used |= from->cross_used;
    into->local_used |= from->local_used;
    from->constraint_count = 0;
    from->cross_used = 0;
    from->local_used = 0;
}

// For c ≥ 2, bucket k (including the overflow bucket c) maps to group 3k, and bucket c+1 maps to
// 7c+1. Example: c = 4 maps buckets 0..4 to groups 0, 3, 6, 9 and 12, and bucket 5 to group 29,
// out of 31 groups. With one cell, bucket 1 maps to group 1.
static i32 physics_constraint_bucket_group(i32 cells, i32 bucket) {
    i32 special = cells < 2 ? 1 : cells + 1;
    if (bucket == special) return cells == 1 ? 1 : 7 * cells + 1;
    return 3 * bucket;
}

i32 physics_constraint_group(const ConstraintSet* set, i32 bucket_a, b32 a_dynamic, i32 bucket_b, b32 b_dynamic) {
    i32 s = set->cell_count;
    // Bodies in the same bucket, or with B not dynamic, use A's bucket group. A static A with a
    // dynamic B uses B's. Two dynamic bodies in different buckets go to group 5c+1, or group 0
    // with one cell.
    if (bucket_a == bucket_b || !b_dynamic) return physics_constraint_bucket_group(s, bucket_a);
    if (!a_dynamic) return physics_constraint_bucket_group(s, bucket_b);
    return s == 1 ? 0 : 5 * s + 1;
}

ConstraintHeader* physics_constraint_push(ConstraintSet* set, i32 group, i32 body_a, b32 a_dynamic, i32 body_b,
                                          b32 b_dynamic, u32 record_size, u32 record_align, u32 type_hash,
                                          ConstraintAdded* out) {
    KX_ASSERTF(group >= 0 && group < set->group_count,
               "assert triggered: physics_constraint_push: group % of a set of % groups", fa_i32(group),
               fa_i32(set->group_count));
    // This is the same cross-group formula as physics_constraint_group: a push into that group
    // sets cross_used, and a push into any other group sets local_used.
    i32 cross = set->cell_count == 1 ? 0 : 5 * set->cell_count + 1;
    if (group == cross)
        set->cross_used = 1;
    else
        set->local_used = 1;
    set->constraint_count += 1;
    ConstraintGroup* g = &set->constraints[group];
    ConstraintHeader* h = (ConstraintHeader*)chunk_list_push(&g->headers, sizeof(ConstraintHeader), alignof(ConstraintHeader));
    KX_ASSERT(h != nullptr);
    h->body_a = body_a;
    h->body_b = body_b;
    h->data = nullptr;
    h->type_hash = type_hash;
    h->color = 0;
    h->kind = 0;
    // ALWAYS is set on every header, NO_TYPE marks a zero type hash, and color and kind start at
    // 0.
    h->flags = (u8)((a_dynamic ? CONSTRAINT_FLAG_A_DYNAMIC : 0) | (b_dynamic ? CONSTRAINT_FLAG_B_DYNAMIC : 0) |
                    CONSTRAINT_FLAG_ALWAYS | (type_hash == 0 ? CONSTRAINT_FLAG_NO_TYPE : 0));
    // A record is pushed only for a non-zero size, and it is zeroed and linked through data. With
    // size 0, data stays null.
    if (record_size > 0) {
        void* record = chunk_list_push(&g->records, record_size, record_align);
        KX_ASSERT(record != nullptr);
        memset(record, 0, record_size);
        h->data = record;
    }
    if (out) *out = ConstraintAdded{set, group, h};
    return h;
}

ConstraintHeader* physics_constraint_add(ConstraintSet* set, i32 body_a, i32 bucket_a, b32 a_dynamic, i32 body_b,
                                         i32 bucket_b, b32 b_dynamic, u32 record_size, u32 record_align,
                                         u32 type_hash, ConstraintAdded* out) {
    i32 group = physics_constraint_group(set, bucket_a, a_dynamic, bucket_b, b_dynamic);
    return physics_constraint_push(set, group, body_a, a_dynamic, body_b, b_dynamic, record_size, record_align,
                                   type_hash, out);
}

SoftCoefficients* physics_soft_coefficients(SoftCoefficients* out, f32 hertz, f32 damping_ratio, f32 h) {
    // A frequency of 0 gives all-zero coefficients. Otherwise, with omega = 2π·hertz, a1 = 2ζ +
    // hω, a2 = hω·a1 and a3 = 1/(1 + a2). Example: 1 Hz, ζ 1 and h 1/60 give about {2.985, 0.1806,
    // 0.8194}.
    if (hertz == 0.0f) {
        *out = SoftCoefficients{0, 0, 0};
        return out;
    }
    f32 omega = 6.2831855f * hertz;
    f32 a1 = 2.0f * damping_ratio + h * omega;
    f32 a2 = h * omega * a1;
    f32 a3 = 1.0f / (1.0f + a2);
    *out = SoftCoefficients{omega / a1, a2 * a3, a3};
    return out;
}
