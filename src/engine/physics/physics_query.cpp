/*
 * Answers box and segment queries against a built collision world. physics_query_aabb turns the
 * box into a range of grid cells and walks each cell's bucket, plus one extra bucket past the
 * cells. Within a bucket, rows overlapping the box in x come from two sources: a binary search and
 * scan over sorted min x, and an interval tree walk. Those rows are then tested on y and z with
 * one SSE compare, then checked against the filter and exclusion before the callback gets a copy
 * of the row. The ray casts wrap the segment in its bounding box, run that query, and test the ray
 * inside their callbacks.
 */
#include "engine/physics/physics_query.h"

#include <string.h>
#include <xmmintrin.h>

#include "engine/physics/physics_ray.h"

struct QueryWalk {
    f32 min_x, max_x;
    // Holding the query minima negated lets yz_passes check both sides of the y and z overlap with
    // a single less-or-equal compare.
    __m128 yz;  // {max y, max z, -min y, -min z}
    u64 filter;
    const PhysicsWorld* world;
    const PhysicsQueryExclusion* exclusion;
    PhysicsQueryFn fn;
    void* user;
};

// Compares four floats of the row, starting at min_y, lane by lane against q; all four lanes must
// pass (mask 0xF), so a NaN in any lane fails.
static inline b32 yz_passes(const CollisionYz* r, __m128 q) {
    return _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(&r->min_y), q)) == 0xF;
}

static void candidate(const QueryWalk* w, u32 slot) {
    const PhysicsWorld* l = w->world;
    // Stored words hold the mask low and the category high.
    const u64 row = l->filters[slot];
    const u32 q_cat = (u32)w->filter, q_mask = (u32)(w->filter >> 32);
    // Both sides must accept: the query's category must meet the row's mask, and the row's
    // category must meet the query's mask.
    if (!(q_cat & (u32)row) || !((u32)(row >> 32) & q_mask)) return;
    const u32 id = (u32)l->ids[slot];
    // An exclusion only applies when it names this world.
    if (w->exclusion && w->exclusion->world == l && w->exclusion->id == id) return;
    PhysicsQueryCandidate c;
    c.slot = slot;
    c.id = id;
    memcpy(&c.body, &l->rows[slot], sizeof(ColliderBody));
    w->fn(&c, w->user);
}

static void walk_bucket(const QueryWalk* w, i32 bucket) {
    const PhysicsWorld* l = w->world;
    const u32 n = l->bucket_count[bucket], f = l->bucket_start[bucket];
    if (n == 0) return;
    const f32* keys = l->min_x + f;
    // Finds the first row whose min x is at or above the query's min x. The scan below then takes
    // rows until min x passes max x, which gives exactly the rows starting inside [min_x, max_x].
    u32 lo = 0, hi = n;
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (keys[mid] >= w->min_x)
            hi = mid;
        else
            lo = mid + 1;
    }
    for (u32 i = lo; i < n && !(keys[i] > w->max_x); ++i)
        if (yz_passes(&l->yz[f + i], w->yz)) candidate(w, f + i);
    struct Entry {
        u32 node, state;
    } stack[32];
    u32 depth = 0;
    stack[depth++] = Entry{0, 0};
    // Implicit tree with children at 2k+1 and 2k+2. State 0 descends left, state 1 visits the node
    // and descends right, and state 2 pops.
    const IntervalTreeNode* nodes = l->nodes + f;
    while (depth > 0) {
        Entry* e = &stack[depth - 1];
        const u32 k = e->node;
        if (e->state == 0) {
            // Prunes a subtree whose largest max x ends before the query starts.
            if (k >= n || w->min_x > nodes[k].subtree_max_x) {
                --depth;
                continue;
            }
            e->state = 1;
            if (depth < 32) stack[depth++] = Entry{2 * k + 1, 0};
        } else if (e->state == 1) {
            const IntervalTreeNode* node = &nodes[k];
            // In-order order follows min x, so once a node starts after the query's min x, neither
            // it nor its right side can add new rows.
            if (node->min_x > w->min_x) {
                --depth;
                continue;
            }
            // A strict less-than leaves rows with min x equal to the query's min x to the scan
            // above, so no row is reported twice.
            if (node->min_x < w->min_x && !(node->max_x < w->min_x)) {
                const u32 slot = f + (u32)node->slot;
                if (yz_passes(&l->yz[slot], w->yz)) candidate(w, slot);
            }
            e->state = 2;
            if (depth < 32) stack[depth++] = Entry{2 * k + 2, 0};
        } else {
            --depth;
        }
    }
}

static i32 cell_index(f32 v, f32 origin, f32 cell_size, i32 dims) {
    f32 c = __builtin_floorf((v - origin) * (1.0f / cell_size));
    // The negated test also sends NaN to cell 0. Example: origin 0, cell size 2, v = 5 gives
    // floor(2.5) = 2; v = -3 gives -2, which is clamped to 0; infinity is clamped to dims - 1.
    if (!(c >= 0.0f)) c = 0.0f;
    if (c > (f32)(dims - 1)) c = (f32)(dims - 1);
    return (i32)c;
}

void physics_query_aabb(const f32 box[6], const PhysicsWorld* world, u64 filter, const PhysicsQueryExclusion* exclusion,
                        PhysicsQueryFn fn, void* user) {
    if (!world || world->row_count == 0) return;
    for (u32 i = 0; i < 6; ++i)
        if (box[i] != box[i]) return;
    QueryWalk w;
    w.min_x = box[0];
    w.max_x = box[3];
    w.yz = _mm_setr_ps(box[4], box[5], -box[1], -box[2]);
    w.filter = physics_filter_normalize(filter);
    w.world = world;
    w.exclusion = exclusion;
    w.fn = fn;
    w.user = user;
    const f32 o[3] = {world->origin.x, world->origin.y, world->origin.z};
    const f32 cs[3] = {world->cell_size.x, world->cell_size.y, world->cell_size.z};
    i32 first[3], last[3];
    for (u32 a = 0; a < 3; ++a) {
        first[a] = cell_index(box[a], o[a], cs[a], world->dims[a]);
        last[a] = cell_index(box[a + 3], o[a], cs[a], world->dims[a]);
    }
    for (i32 x = first[0]; x <= last[0]; ++x)
        for (i32 y = first[1]; y <= last[1]; ++y)
            for (i32 z = first[2]; z <= last[2]; ++z) walk_bucket(&w, (x * world->dims[1] + y) * world->dims[2] + z);
    // The bucket at index cell_count, past the grid cells, is walked on every query whenever the
    // grid has more than one cell.
    if (world->cell_count > 1) walk_bucket(&w, world->cell_count);
}

struct RayCast {
    v3 start, end;
    f32 scale;
    PhysicsRayHit best;
    u32 best_id;
    b32 found;
};

static void closest_hit(const PhysicsQueryCandidate* c, void* user) {
    RayCast* r = (RayCast*)user;
    PhysicsRayHit h;
    if (!physics_ray_vs_collider(&r->start, &r->end, &c->body.collider, &c->body.pos, &c->body.rot, c->body.scale, &h)) return;
    // Each hit shortens the segment to its point, so h.fraction is relative to the remaining part
    // and the product gives the fraction of the whole ray. Example: a hit at 0.5 and then one at
    // 0.4 gives 0.2.
    const f32 total = h.fraction * r->scale;
    r->scale = total;
    r->end = h.point;
    h.fraction = total;
    r->best = h;
    r->best_id = c->id;
    r->found = 1;
}

static void any_hit(const PhysicsQueryCandidate* c, void* user) {
    RayCast* r = (RayCast*)user;
    // The walk cannot be stopped, so later candidates still arrive here and are ignored.
    if (r->found) return;
    PhysicsRayHit h;
    if (!physics_ray_vs_collider(&r->start, &r->end, &c->body.collider, &c->body.pos, &c->body.rot, c->body.scale, &h)) return;
    r->best = h;
    r->best_id = c->id;
    r->found = 1;
}

static void segment_box(const v3* s, const v3* e, f32 box[6]) {
    box[0] = __builtin_fminf(s->x, e->x), box[1] = __builtin_fminf(s->y, e->y), box[2] = __builtin_fminf(s->z, e->z);
    box[3] = __builtin_fmaxf(s->x, e->x), box[4] = __builtin_fmaxf(s->y, e->y), box[5] = __builtin_fmaxf(s->z, e->z);
}

i32 physics_raycast_closest(const v3* start, const v3* end, const PhysicsWorld* world, u64 filter,
                            const PhysicsQueryExclusion* exclusion, PhysicsRayHit* hit, u32* id) {
    if (!world) return 0;
    RayCast r;
    memset(&r, 0, sizeof(r));
    r.start = *start;
    r.end = *end;
    r.scale = 1.0f;
    f32 box[6];
    segment_box(start, end, box);
    physics_query_aabb(box, world, filter, exclusion, closest_hit, &r);
    if (!r.found) return 0;
    if (hit) *hit = r.best;
    if (id) *id = r.best_id;
    return 1;
}

i32 physics_raycast(const v3* start, const v3* end, const PhysicsWorld* world, u64 filter, PhysicsRayHit* hit, u32* id) {
    const v3 s = *start, e = *end;
    const PhysicsQueryExclusion none = {nullptr, 0};
    return physics_raycast_closest(&s, &e, world, filter, &none, hit, id);
}

i32 physics_raycast_any(const v3* start, const v3* end, const PhysicsWorld* world, u64 filter, PhysicsRayHit* hit,
                        u32* id) {
    if (!world) return 0;
    RayCast r;
    memset(&r, 0, sizeof(r));
    r.start = *start;
    r.end = *end;
    r.scale = 1.0f;
    f32 box[6];
    segment_box(start, end, box);
    const PhysicsQueryExclusion none = {nullptr, 0};
    physics_query_aabb(box, world, filter, &none, any_hit, &r);
    if (!r.found) return 0;
    *hit = r.best;
    *id = r.best_id;
    return 1;
}
