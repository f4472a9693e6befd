/*
 * Builds a CollisionLayer from ColliderBody rows: each row's world box is binned to a cell,
 * overflow or invalid bucket, a counting sort gives every row a slot grouped by bucket, each
 * searched bucket is radix sorted by min x and laid out as an implicit interval tree, and a last
 * pass copies the per-slot data. The phases share one CollisionLayerBuild, whose slot array holds
 * each row's bucket until the prefix pass turns it into the row's slot. collision_layer_build has
 * the main lane queue the phases as dependent tasks, then publishes them through g_layer_build
 * across a barrier so every lane drains the same queue.
 */
#include "engine/physics/physics_layer.h"

#include <string.h>

#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/multicore_runtime.h"

static_assert(offsetof(IntervalTreeNode, slot) == 12, "IntervalTreeNode layout");

// Bounds 0 to 10 on x with dims[0] = 5 give cells 2 wide; cell_count is the product of the three
// dims.
CollisionGrid* collision_layer_grid_init(CollisionGrid* out, const CollisionGridDesc* desc) {
    out->origin = desc->bounds_min;
    out->cell_size = v3{(desc->bounds_max.x - desc->bounds_min.x) / (f32)desc->dims[0],
                        (desc->bounds_max.y - desc->bounds_min.y) / (f32)desc->dims[1],
                        (desc->bounds_max.z - desc->bounds_min.z) / (f32)desc->dims[2]};
    for (u32 a = 0; a < 3; ++a) out->dims[a] = desc->dims[a];
    out->cell_count = desc->dims[0] * desc->dims[1] * desc->dims[2];
    return out;
}

static i32 cell_on_axis(f32 v, f32 origin, f32 cell_size, i32 dims) {
    f32 c = __builtin_floorf((v - origin) * (1.0f / cell_size));
    f32 hi = (f32)(dims - 1);
    // Clamped in float, so infinities land in the edge cells before the conversion.
    if (!(c >= 0.0f)) c = 0.0f;
    if (c > hi) c = hi;
    return (i32)c;
}

// box is min x, y, z then max x, y, z. A NaN, caught by the self-inequality test, picks the
// invalid bucket; a min and max in different cells on any axis pick overflow. With dims 2 x 2 x 2,
// a box inside cell (1, 0, 1) gives 5, a spanning box 8 and a NaN box 9. On one cell both ends
// clamp to 0, so every box without a NaN gets bucket 0.
i32 collision_layer_cell_of_aabb(const f32 box[6], v3 origin, v3 cell_size, const i32 dims[3], i32 cell_count) {
    for (u32 i = 0; i < 6; ++i)
        if (box[i] != box[i]) return cell_count < 2 ? 1 : cell_count + 1;
    const f32 o[3] = {origin.x, origin.y, origin.z};
    const f32 s[3] = {cell_size.x, cell_size.y, cell_size.z};
    i32 c[3];
    for (u32 a = 0; a < 3; ++a) {
        i32 lo = cell_on_axis(box[a], o[a], s[a], dims[a]);
        i32 hi = cell_on_axis(box[a + 3], o[a], s[a], dims[a]);
        if (lo != hi) return cell_count < 2 ? 0 : cell_count;
        c[a] = lo;
    }
    return (c[0] * dims[1] + c[1]) * dims[2] + c[2];
}

// A negative count is treated as zero. The build record is zeroed first, so its temporary arrays
// and precomputed_boxes stay null when count is zero; the temporaries last only as long as the
// temp allocator's memory.
CollisionLayerBuild* collision_layer_begin(CollisionLayerBuild* out, CollisionLayer* layer, const ColliderBody* rows,
                                           i32 count, const CollisionGridDesc* desc, Allocator* la, Allocator* ta) {
    CollisionGrid grid;
    collision_layer_grid_init(&grid, desc);
    layer->origin = grid.origin;
    layer->cell_size = grid.cell_size;
    for (u32 a = 0; a < 3; ++a) layer->dims[a] = grid.dims[a];
    layer->cell_count = grid.cell_count;
    // Cells plus the overflow and invalid buckets: dims 2 x 2 x 2 give 10.
    layer->bucket_total = grid.cell_count >= 2 ? grid.cell_count + 2 : 2;
    layer->row_count = count;
    layer->has_groups = 0;
    const u64 n = (u64)(count > 0 ? count : 0);
    const u64 buckets = (u64)layer->bucket_total;
    layer->bucket_start = (u32*)allocator_alloc(la, buckets * sizeof(u32), 16, 1);
    layer->bucket_count = (u32*)allocator_alloc(la, buckets * sizeof(u32), 16, 1);
    layer->min_x = (f32*)allocator_alloc(la, n * sizeof(f32), 16, 0);
    layer->max_x = (f32*)allocator_alloc(la, n * sizeof(f32), 16, 0);
    layer->yz = (CollisionYz*)allocator_alloc(la, n * sizeof(CollisionYz), 16, 0);
    layer->nodes = (IntervalTreeNode*)allocator_alloc(la, n * sizeof(IntervalTreeNode), 16, 1);  // the invalid bucket gets no tree
    layer->rows = (ColliderBody*)allocator_alloc(la, n * sizeof(ColliderBody), 16, 0);
    layer->ids = (i32*)allocator_alloc(la, n * sizeof(i32), 16, 0);
    layer->filters = (u64*)allocator_alloc(la, n * sizeof(u64), 16, 0);
    layer->groups = (i32*)allocator_alloc(la, n * sizeof(i32), 16, 0);

    memset(out, 0, sizeof(*out));
    out->layer = layer;
    out->source = rows;
    out->count = count;
    if (count > 0) {
        out->slot = (i32*)allocator_alloc(ta, n * sizeof(i32), 16, 0);
        out->key_min_x = (f32*)allocator_alloc(ta, n * sizeof(f32), 16, 0);
        out->key_max_x = (f32*)allocator_alloc(ta, n * sizeof(f32), 16, 0);
        out->box = (f32(*)[6])allocator_alloc(ta, n * sizeof(f32[6]), 16, 0);
        out->counters = (u32*)allocator_alloc(ta, buckets * sizeof(u32), 16, 1);
    }
    return out;
}

// lane_range packs the part's begin in the low 32 bits and its end in the high 32 bits.
static void part_range(u32 part, u32 parts, i32 count, u32* begin, u32* end) {
    u64 r = lane_range(part, parts, (u32)count);
    *begin = (u32)r;
    *end = (u32)(r >> 32);
}

// Parts own disjoint row ranges, so they can run at once. A box is copied from precomputed_boxes
// when the caller set them, otherwise computed from the row's collider and pose.
void collision_layer_bin(CollisionLayerBuild* b, u32 part, u32 parts) {
    const CollisionLayer* l = b->layer;
    u32 begin, end;
    part_range(part, parts, b->count, &begin, &end);
    for (u32 i = begin; i < end; ++i) {
        f32* box = b->box[i];
        if (b->precomputed_boxes) {
            memcpy(box, b->precomputed_boxes[i], sizeof(f32[6]));
        } else {
            const ColliderBody* r = &b->source[i];
            physics_collider_aabb(box, &r->collider, r->pos, r->rot, r->scale);
        }
        b->key_min_x[i] = box[0];
        b->key_max_x[i] = box[3];
        b->slot[i] = collision_layer_cell_of_aabb(box, l->origin, l->cell_size, l->dims, l->cell_count);
    }
}

// Runs on one caller: counts rows per bucket, turns the counts into starts, then hands each row,
// in input order, the next slot of its bucket, which keeps input order within a bucket. Rows in
// buckets {2, 0, 2} of 3 give counts {1, 0, 2}, starts {0, 1, 1} and slots 1, 0, 2.
void collision_layer_prefix(CollisionLayerBuild* b) {
    CollisionLayer* l = b->layer;
    const i32 buckets = l->bucket_total;
    memset(b->counters, 0, (u64)buckets * sizeof(u32));
    for (i32 i = 0; i < b->count; ++i) b->counters[b->slot[i]] += 1;
    u32 sum = 0;
    for (i32 k = 0; k < buckets; ++k) {
        l->bucket_start[k] = sum;
        l->bucket_count[k] = b->counters[k];
        sum += b->counters[k];
        b->counters[k] = 0;
    }
    for (i32 i = 0; i < b->count; ++i) {
        i32 k = b->slot[i];
        b->slot[i] = (i32)(l->bucket_start[k] + b->counters[k]);
        b->counters[k] += 1;
    }
}

// Slots are distinct, so parts never write the same ids entry.
void collision_layer_scatter(CollisionLayerBuild* b, u32 part, u32 parts) {
    u32 begin, end;
    part_range(part, parts, b->count, &begin, &end);
    for (u32 i = begin; i < end; ++i) b->layer->ids[b->slot[i]] = (i32)i;
}

// Orders floats as unsigned integers: negative values flip every bit, others flip the sign bit.
static inline u32 float_sort_key(f32 f) {
    u32 x;
    memcpy(&x, &f, 4);
    // 1.0f (0x3F800000) becomes 0xBF800000 and -1.0f (0xBF800000) becomes 0x407FFFFF, so -1 sorts
    // first.
    return (x & 0x80000000u) ? x ^ 0xFFFFFFFFu : x ^ 0x80000000u;
}

struct SortPair {
    u32 key;
    i32 id;
};

// Four 8-bit digit passes, lowest digit first. All four histograms come from one read, since a
// digit's counts do not depend on order. Each pass scatters a into b in order, which keeps the
// sort stable, then swaps the buffers; after four swaps the result is back in a.
void collision_layer_radix_sort(i32* ids, i32 n, const f32* keys, Arena* arena) {
    if (n < 2) return;
    TempScope scope;
    temp_begin(&scope, arena);
    SortPair* a = (SortPair*)arena_alloc(arena, (u64)n * sizeof(SortPair), 16, 0);
    SortPair* b = (SortPair*)arena_alloc(arena, (u64)n * sizeof(SortPair), 16, 0);
    u32* hist = (u32*)arena_alloc(arena, 4096, 16, 1);     // four 256-entry histograms
    u32* offsets = (u32*)arena_alloc(arena, 4096, 16, 0);  // their running offsets
    for (i32 i = 0; i < n; ++i) {
        u32 k = float_sort_key(keys[ids[i]]);
        a[i].key = k;
        a[i].id = ids[i];
        hist[k & 0xFF] += 1;
        hist[256 + ((k >> 8) & 0xFF)] += 1;
        hist[512 + ((k >> 16) & 0xFF)] += 1;
        hist[768 + (k >> 24)] += 1;
    }
    for (u32 d = 0; d < 4; ++d) {
        u32 sum = 0;
        for (u32 v = 0; v < 256; ++v) {
            offsets[256 * d + v] = sum;
            sum += hist[256 * d + v];
        }
    }
    for (u32 d = 0; d < 4; ++d) {
        const u32 shift = 8 * d;
        u32* off = offsets + 256 * d;
        for (i32 i = 0; i < n; ++i) b[off[(a[i].key >> shift) & 0xFF]++] = a[i];
        SortPair* t = a;
        a = b;
        b = t;
    }
    for (i32 i = 0; i < n; ++i) ids[i] = a[i].id;
    temp_end(&scope);
}

// In-order walk over heap indices handing out slots 0, 1, 2, ... in visiting order; the tree is
// at most 31 levels deep, so the recursion stays shallow.
static void tree_fill_walk(IntervalTreeNode* nodes, const i32* ids, i64 k, i32 n, i32* next, const f32* kmin,
                           const f32* kmax) {
    if (k >= n) return;
    tree_fill_walk(nodes, ids, 2 * k + 1, n, next, kmin, kmax);
    i32 slot = (*next)++;
    i32 id = ids[slot];
    nodes[k] = IntervalTreeNode{kmin[id], kmax[id], kmax[id], slot};
    tree_fill_walk(nodes, ids, 2 * k + 2, n, next, kmin, kmax);
}

// Children have higher indices than their parents, so walking k downwards finishes each subtree
// before it is folded into its parent. For n = 3 the walk visits nodes 1, 0, 2 and gives them
// slots 0, 1, 2, so the root holds the middle min_x.
void collision_layer_tree_fill(IntervalTreeNode* nodes, const i32* ids, i32 n, const f32* kmin, const f32* kmax) {
    i32 next = 0;
    tree_fill_walk(nodes, ids, 0, n, &next, kmin, kmax);
    for (i32 k = n - 1; k >= 1; --k) {
        IntervalTreeNode* parent = &nodes[(k - 1) / 2];
        parent->subtree_max_x = __builtin_fmaxf(parent->subtree_max_x, nodes[k].subtree_max_x);
    }
}

static Arena* calling_lane_temp_arena(void) {
    ThreadContext* t = tctx_get();
    return t ? t->temp[0] : tctx_fallback_arena();
}

// Buckets own disjoint slot ranges of ids and nodes, so distinct buckets can be sorted at once.
void collision_layer_sort_bucket(CollisionLayerBuild* b, i32 bucket) {
    CollisionLayer* l = b->layer;
    const i32 n = (i32)l->bucket_count[bucket];
    if (n == 0) return;
    const u32 s = l->bucket_start[bucket];
    Arena* arena = calling_lane_temp_arena();
    collision_layer_radix_sort(l->ids + s, n, b->key_min_x, arena);
    collision_layer_tree_fill(l->nodes + s, l->ids + s, n, b->key_min_x, b->key_max_x);
}

// Reads through ids, so each box, row copy, filter and group lands in slot order.
void collision_layer_finalize(CollisionLayerBuild* b, u32 part, u32 parts) {
    CollisionLayer* l = b->layer;
    u32 begin, end;
    part_range(part, parts, b->count, &begin, &end);
    for (u32 j = begin; j < end; ++j) {
        const i32 id = l->ids[j];
        const f32* box = b->box[id];
        const ColliderBody* row = &b->source[id];
        l->min_x[j] = box[0];
        l->max_x[j] = box[3];
        l->yz[j] = CollisionYz{box[1], box[2], -box[4], -box[5]};
        memcpy(&l->rows[j], row, sizeof(ColliderBody));
        l->filters[j] = physics_filter_stored(physics_filter_word(&row->filter));
        l->groups[j] = row->filter.group;
        // Parts may race on the flag, but it only ever goes from 0, set in begin, to 1.
        if (row->filter.group != 0) __atomic_store_n(&l->has_groups, 1, __ATOMIC_RELAXED);
    }
}

// --- The whole build as tasks on all lanes ---------------------------------------------------

enum { LAYER_TASK_BIN, LAYER_TASK_PREFIX, LAYER_TASK_SCATTER, LAYER_TASK_BUCKET, LAYER_TASK_FINALIZE };

struct LayerTask {
    CollisionLayerBuild* build;
    u32 kind;
    u32 index;  // part or bucket
    u32 parts;
};

// The temp scope is kept here so the main lane can end it after the queue has run.
struct LayerBuildShared {
    CollisionLayerBuild build;
    TempScope scope;
    MCRTaskQueue queue;
};

// The one build in flight; published by the main lane between two barriers.
static LayerBuildShared* g_layer_build;

static void layer_task_run(void* user) {
    LayerTask* t = (LayerTask*)user;
    switch (t->kind) {
        case LAYER_TASK_BIN: collision_layer_bin(t->build, t->index, t->parts); break;
        case LAYER_TASK_PREFIX: collision_layer_prefix(t->build); break;
        case LAYER_TASK_SCATTER: collision_layer_scatter(t->build, t->index, t->parts); break;
        case LAYER_TASK_BUCKET: collision_layer_sort_bucket(t->build, (i32)t->index); break;
        default: collision_layer_finalize(t->build, t->index, t->parts); break;
    }
}

static MCRTaskHandle layer_add_task(LayerBuildShared* s, Allocator* a, u32 kind, u32 index, u32 parts,
                                    const MCRTaskHandle* deps, u32 dep_count) {
    LayerTask* t = (LayerTask*)allocator_alloc(a, sizeof(LayerTask), 16, 1);
    *t = LayerTask{&s->build, kind, index, parts};
    return mcr_queue_add_task(&s->queue, layer_task_run, t, deps, dep_count);
}

static b32 on_main_lane(void) {
    ThreadContext* t = tctx_get();
    return !t || t->lane == 0;
}

// Dependencies: bins wait on nothing, the prefix waits on all bins, each scatter on the prefix,
// each bucket sort on all scatters and each finalize on all sorts. The main lane clears the
// published pointer first; with no rows it stays null and every lane returns after the barrier.
void collision_layer_build(CollisionLayer* layer, const ColliderBody* rows, i32 count, const CollisionGridDesc* desc,
                           Allocator* layer_allocator) {
    if (on_main_lane()) {
        g_layer_build = nullptr;
        Arena* arena = calling_lane_temp_arena();
        TempScope scope;
        temp_begin(&scope, arena);
        Allocator ta;
        allocator_from_arena(&ta, arena);
        LayerBuildShared* s = (LayerBuildShared*)allocator_alloc(&ta, sizeof(LayerBuildShared), 64, 1);
        s->scope = scope;
        collision_layer_begin(&s->build, layer, rows, count, desc, layer_allocator, &ta);
        if (count > 0) {
            const u32 lanes = lane_count();
            const i32 cells = layer->cell_count;
            // The invalid bucket gets no sort task, so its ids stay in scatter order and its nodes
            // are never filled. Every finalize waits on every sort, which is what the dependency
            // limit bounds.
            const u32 buckets = cells < 2 ? 1u : (u32)cells + 1u;
            KX_ASSERTF(buckets < 256, "assert triggered: collision_layer_build: % buckets, a task takes at most 255 deps",
                       fa_u32(buckets));
            // Room for the 3 * lanes + 1 + buckets tasks queued: 8 cells on 4 lanes queue 22 tasks
            // into room for 26.
            mcr_queue_create(&s->queue, &ta, (u32)layer->bucket_total + 3 * lanes + 4);
            MCRTaskHandle* bins = (MCRTaskHandle*)allocator_alloc(&ta, lanes * sizeof(MCRTaskHandle), 16, 0);
            MCRTaskHandle* scatters = (MCRTaskHandle*)allocator_alloc(&ta, lanes * sizeof(MCRTaskHandle), 16, 0);
            MCRTaskHandle* sorts = (MCRTaskHandle*)allocator_alloc(&ta, buckets * sizeof(MCRTaskHandle), 16, 0);
            for (u32 i = 0; i < lanes; ++i) bins[i] = layer_add_task(s, &ta, LAYER_TASK_BIN, i, lanes, nullptr, 0);
            MCRTaskHandle prefix = layer_add_task(s, &ta, LAYER_TASK_PREFIX, 0, lanes, bins, lanes);
            for (u32 i = 0; i < lanes; ++i)
                scatters[i] = layer_add_task(s, &ta, LAYER_TASK_SCATTER, i, lanes, &prefix, 1);
            for (u32 k = 0; k < buckets; ++k)
                sorts[k] = layer_add_task(s, &ta, LAYER_TASK_BUCKET, k, lanes, scatters, lanes);
            for (u32 i = 0; i < lanes; ++i) layer_add_task(s, &ta, LAYER_TASK_FINALIZE, i, lanes, sorts, buckets);
            // Pairs with the acquire load after the barrier, so every lane sees the queue fully
            // built.
            __atomic_store_n(&g_layer_build, s, __ATOMIC_RELEASE);
        } else {
            temp_end(&scope);
        }
    }
    lane_barrier_all_current();
    LayerBuildShared* s = __atomic_load_n(&g_layer_build, __ATOMIC_ACQUIRE);
    if (!s) return;
    mcr_queue_run(&s->queue);
    if (on_main_lane()) {
        // Copied out first, because ending the scope releases the memory that holds s.
        TempScope scope = s->scope;
        temp_end(&scope);
    }
}

// Every row without a NaN lands in the single bucket 0.
void collision_layer_build_single(CollisionLayer* layer, const ColliderBody* rows, i32 count, v3 bounds_min,
                                  v3 bounds_max, Allocator* layer_allocator) {
    if (on_main_lane()) memset(layer, 0, sizeof(*layer));
    CollisionGridDesc desc = {bounds_min, bounds_max, {1, 1, 1}};
    collision_layer_build(layer, rows, count, &desc, layer_allocator);
}

static const FieldDesc IntervalTreeNode_fields[] = {
    REFLECT_FIELD(IntervalTreeNode, min_x, FIELD_KIND_F32),
    REFLECT_FIELD(IntervalTreeNode, max_x, FIELD_KIND_F32),
    REFLECT_FIELD(IntervalTreeNode, subtree_max_x, FIELD_KIND_F32),
    REFLECT_FIELD(IntervalTreeNode, slot, FIELD_KIND_I32),
};
REFLECT_TYPE(IntervalTreeNode, IntervalTreeNode_fields);
