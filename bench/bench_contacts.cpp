// Contacts of the rigid-body step against their peers in the same run: the pair passes and the
// contact jobs over a 5050-box pyramid on 4 lanes against 1 lane (wall time of a pass), and one
// contact rebuilt from the pair cache against the same contact built fresh (collision core and
// manifold). One `ratio` per pair.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_broadphase.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"

namespace {

// Zeroes the whole body first so any field not set here is zero, then makes a unit cube (half size
// 0.5) at p with identity rotation and scale 1; the floors reuse it with a wider half size.
ColliderBody box_body(v3 p) {
    ColliderBody b;
    memset(&b, 0, sizeof(b));
    b.collider.type = ColliderType_Box;
    b.collider.box.half_size = v3{0.5f, 0.5f, 0.5f};
    b.pos = p;
    b.rot = quat_identity();
    b.scale = 1;
    return b;
}

// The rigid-body world is given raw pointers into these vectors by pyramid(), so none of them may
// grow after that point or the pointers would dangle.
struct Pyramid {
    EcsRigidBodyWorld* rb;
    Arena* arena;
    Allocator alloc;
    std::vector<ColliderBody> rows;
    std::vector<Collider> colliders;
    std::vector<v3> pos;
    std::vector<quat> rot;
    std::vector<f32> scale;
    std::vector<RigidBodySleep> sleeps;
    std::vector<RigidBody> bodies;
    std::vector<SolverBodyData> solver;
    std::vector<EcsEntity> entities;
    std::vector<i32> awake;
    CollisionLayer dynamic, statics;
    // Four per-lane slots, so the lane count passed to pairs_lane must be at most 4, as the 1- and
    // 4-lane registrations keep.
    Arena* lane_arenas[4];
    Allocator lane_allocs[4];
    ConstraintSet sets[4];
    EcsRbJobContext jobs[4];
    // Claim cursors shared by the lanes: [0] for the cells, [1] for the overflow bucket; lane 0
    // zeroes both at the start of every pass.
    volatile u64 cursors[2];
    u32 pass;
    u64 pairs;
};

// Built on the first call and kept, never freed, for the whole run, so both lane counts walk the
// same boxes.
Pyramid* pyramid() {
    static Pyramid* p = nullptr;
    if (p) return p;
    p = new Pyramid();
    p->arena = arena_create(KX_GB(1), KX_MB(1));
    allocator_from_arena(&p->alloc, p->arena);
    // Row r holds 100 - r boxes, 100 + 99 + ... + 1 = 5050 in all, each row shifted half a box
    // right; row 1's centre is at y = 0.499 + 0.999 = 1.498, so its bottom (0.998) sits 0.001
    // inside row 0's top (0.999) and every stacked pair overlaps.
    for (int row = 0; row < 100; ++row)
        for (int i = 0; i < 100 - row; ++i) p->rows.push_back(box_body({-50.0f + i * 1.0f + row * 0.5f, 0.499f + row * 0.999f, 0}));
    for (size_t i = 0; i < p->rows.size(); ++i) {
        p->colliders.push_back(p->rows[i].collider);
        p->pos.push_back(p->rows[i].pos);
        p->rot.push_back(quat_identity());
        p->scale.push_back(1);
        p->sleeps.push_back(RigidBodySleep{0, 0, 0, 0});
        RigidBody b = {};
        b.inverse_mass = 1;
        b.friction = 0.5f;
        p->bodies.push_back(b);
        SolverBodyData d = {};
        d.center = p->rows[i].pos;
        d.orientation = quat_identity();
        d.margin = 0.005f;
        p->solver.push_back(d);
        p->entities.push_back(1000 + i);
        p->awake.push_back((i32)i);
    }
    // The world is zeroed so that every field not wired below stays zero.
    p->rb = (EcsRigidBodyWorld*)aligned_alloc(64, ECS_RIGIDBODY_WORLD_SIZE);
    memset((void*)p->rb, 0, ECS_RIGIDBODY_WORLD_SIZE);
    EcsRigidBodyWorld* rb = p->rb;
    // Bounds take in the whole pyramid: row 0 spans x from -50 to 49 and the top row's centre is
    // at y = 0.499 + 99 * 0.999 ≈ 99.4.
    const v3 bounds[2] = {{-60, -10, -10}, {60, 110, 10}};
    const i32 dims[3] = {8, 8, 1};
    physics_settings_default(&rb->settings, bounds, dims);
    rb->awake_count = (i32)p->rows.size();
    rb->sleeping.awake = p->awake.data();
    rb->sleep_copies = p->sleeps.data();
    rb->body_copies = p->bodies.data();
    rb->solver_bodies = p->solver.data();
    rb->body_entities = p->entities.data();
    rb->row_colliders = p->colliders.data();
    rb->row_pos = p->pos.data();
    rb->row_rot = p->rot.data();
    rb->row_scale = p->scale.data();
    // A one-lane context is installed only while the cache and layers are built; solo and b live
    // on this stack frame, so it is uninstalled before returning.
    ThreadContext solo;
    LaneBarrier b;
    tctx_create(&solo, 0, 1, &b, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&solo);
    pair_cache_init(&rb->contact_cache, &p->alloc, 16384, sizeof(ContactCacheEntry), 16, pair_cache_contact_hash,
                    pair_cache_contact_equal);
    CollisionGridDesc grid = {bounds[0], bounds[1], {8, 8, 1}};
    memset(&p->dynamic, 0, sizeof(CollisionLayer));
    memset(&p->statics, 0, sizeof(CollisionLayer));
    collision_layer_build(&p->dynamic, p->rows.data(), (i32)p->rows.size(), &grid, &p->alloc);
    // The floor is 120 by 1 by 20 with its top at y = 0, so row 0's bottom at -0.001 touches it
    // too.
    ColliderBody floor = box_body({0, -0.5f, 0});
    floor.collider.box.half_size = v3{60, 0.5f, 10};
    collision_layer_build_single(&p->statics, &floor, 1, bounds[0], bounds[1], &p->alloc);
    tctx_install(nullptr);
    // Per-lane arenas are reset at the start of each pass, so the lanes' constraint sets do not
    // pile up memory across iterations.
    for (int l = 0; l < 4; ++l) {
        p->lane_arenas[l] = arena_create(KX_GB(1), KX_MB(1));
        allocator_from_arena(&p->lane_allocs[l], p->lane_arenas[l]);
    }
    return p;
}

void count_job(const PhysicsLayerPair* pair, void* context, const CollisionLayer* layer, u32 row) {
    ecs_rb_contact_job_dynamic(pair, context, layer, row);
}

// One pass of the three pair walks on every lane: the lane's constraint set, its share of the
// cells, of the overflow bucket and of the static layer's walks.
void pairs_lane(void* user, u32 lane, u32 lanes) {
    Pyramid* p = (Pyramid*)user;
    const CollisionLayer* d = &p->dynamic;
    arena_reset(p->lane_arenas[lane]);
    physics_constraint_set_init(&p->sets[lane], d->cell_count, &p->lane_allocs[lane]);
    p->jobs[lane] = EcsRbJobContext{p->rb, &p->sets[lane], 1.0f / 120, 120};
    // Only lane 0 bumps the pass number and zeroes the cursors; the barrier that follows makes
    // every lane see them before any lane claims work.
    if (lane == 0) {
        p->pass += 1;
        p->cursors[0] = 0;
        p->cursors[1] = 0;
    }
    lane_barrier_all_current();
    LaneClaim claim;
    lane_claim_begin(&claim, &p->cursors[0], p->pass, (u32)d->cell_count, 1);
    u32 b, e;
    // Lanes keep taking cells from the shared cursor until lane_claim_next returns false, so a
    // faster lane walks more cells.
    while (lane_claim_next(&claim, &b, &e))
        for (u32 k = b; k < e; ++k) physics_pairs_cell(d, (i32)k, count_job, &p->jobs[lane]);
    physics_pairs_overflow(d, lane, lanes, &p->cursors[1], p->pass, count_job, &p->jobs[lane]);
    // The static walks are dealt out round-robin: with 4 lanes, lane 1 takes v = 1, 5, 9, ... up
    // to bucket_total - 2.
    for (i32 v = (i32)lane; v < d->bucket_total - 1; v += (i32)lanes)
        physics_pairs_vs_layer(d, &p->statics, v, ecs_rb_row_is_asleep, ecs_rb_contact_job_static, &p->jobs[lane]);
}

// The pair passes and contact jobs of the pyramid on `lanes` lanes driven from this (timing)
// thread; the time is the wall time of a whole pass. The pair is 4 lanes against 1 lane
// ("pyramid_pairs_lanes": the 4-lane wall time over the 1-lane one).
void BM_PyramidPairsAndContacts(benchmark::State& state) {
    Pyramid* p = pyramid();
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* group = bench_lanes(lanes);
    // An untimed pass first, so the timed loop does not include the lanes waking or the arenas'
    // first commits.
    bench_lanes_run(group, pairs_lane, p);  // first use: the lanes' arenas commit, the lanes wake
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(group, pairs_lane, p);
    i32 contacts = 0;
    // The contacts are those the lanes' sets hold after the last timed pass.
    for (u32 l = 0; l < lanes; ++l) contacts += p->sets[l].constraint_count;
    state.counters["contacts"] = contacts;
    state.SetItemsProcessed(state.iterations() * contacts);
    // One lane records the peer side and four lanes the project's, so a ratio below 1 means the
    // 4-lane pass is faster.
    bench_ratio(state, "pyramid_pairs_lanes", lanes == 1 ? BENCH_PEER : BENCH_OURS, wall.seconds_per_iteration(state));
}

// One box resting on a floor: built fresh, or rebuilt from its cache entry.
void contact_bench(benchmark::State& state, f32 tolerance) {
    ThreadContext solo;
    LaneBarrier b;
    tctx_create(&solo, 0, 1, &b, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&solo);
    Arena* arena = arena_create(KX_GB(1), KX_MB(1));
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    PairCache cache;
    pair_cache_init(&cache, &alloc, 64, sizeof(ContactCacheEntry), 16, pair_cache_contact_hash, pair_cache_contact_equal);
    ColliderBody box = box_body({0.1f, 0.499f, 0.2f});
    // A small turn about y; 0.05² + 0.99875² = 1.0000, so the quaternion is unit length. The box's
    // bottom sits at -0.001, just inside the floor.
    box.rot = quat{0, 0.05f, 0, 0.99875f};
    ColliderBody floor = box_body({0, -0.5f, 0});
    floor.collider.box.half_size = v3{10, 0.5f, 10};
    SolverBodyData body = {};
    body.center = box.pos;
    body.orientation = box.rot;
    body.margin = 0.005f;
    // The cache entry as the write-back would leave it after a fresh contact.
    PhysicsContact core;
    physics_contact_core(&box.collider, box.pos, box.rot, 1, &floor.collider, floor.pos, floor.rot, 1, 0.01f, &core);
    ContactManifold m;
    physics_manifold_build(&m, &box.collider, box.pos, box.rot, 1, &floor.collider, floor.pos, floor.rot, 1, &core);
    ContactCacheEntry e;
    memset(&e, 0, sizeof(e));
    e.id_a = 1;
    // These two ids match the last two arguments of physics_contact_pair below, so its lookup
    // finds this entry.
    e.id_b = 1ull << 63;
    e.rotation_a = box.rot;
    e.rotation_b = quat_identity();
    e.relative_position = quat_rotate(quat_conj(box.rot), v3_neg(box.pos));
    e.normal = m.normal;
    e.touching = 1;
    // The manifold's point count is capped at 4 before the copy.
    e.point_count = (u8)KX_MIN(m.point_count, 4u);
    for (u32 i = 0; i < e.point_count; ++i)
        e.points[i] = CachedPoint{v3_sub(v3_add(m.points[i].position, v3_scale(m.normal, m.points[i].separation)), box.pos),
                                  m.points[i].position, m.points[i].separation, m.points[i].feature_id};
    pair_cache_stage(&cache, &e);
    pair_cache_merge(&cache);
    // A tolerance of 0 is the fresh run and 0.05 the rebuild from the cache.
    cache.reuse_tolerance = tolerance;
    PosedCollider pa = {&box.collider, box.pos, box.rot, 1}, pb = {&floor.collider, floor.pos, floor.rot, 1};
    ContactGroupChoice g = physics_contact_group(0, 0, -1, 0, 2, 1);
    ConstraintSet set;
    u32 n = 0;
    BenchWall wall;
    for (auto _ : state) {
        // Each call adds to the set and the arena, so every 1024th iteration (n = 0, 1024, 2048,
        // ...) rebuilds the arena, cache and set; the n = 0 case is also the set's first
        // initialisation, which must precede the first call.
        if ((n++ & 1023) == 0) {
            arena_reset(arena);
            pair_cache_init(&cache, &alloc, 64, sizeof(ContactCacheEntry), 16, pair_cache_contact_hash,
                            pair_cache_contact_equal);
            pair_cache_stage(&cache, &e);
            pair_cache_merge(&cache);
            cache.reuse_tolerance = tolerance;
            physics_constraint_set_init(&set, 1, &alloc);
        }
        benchmark::DoNotOptimize(physics_contact_pair(&set, &g, &body, nullptr, ConstraintKind_ContactStatic, 0, -1, &pa,
                                                      &pb, 0, 0.5f, &cache, 1, 1ull << 63));
    }
    state.SetItemsProcessed(state.iterations());
    // The cache's rebuild against the narrow phase it saves ("contact_from_cache").
    bench_ratio(state, "contact_from_cache", tolerance > 0.0f ? BENCH_OURS : BENCH_PEER, wall.seconds_per_iteration(state));
    arena_destroy(arena);
    tctx_install(nullptr);
}

void BM_ContactFresh(benchmark::State& state) { contact_bench(state, 0.0f); }
void BM_ContactFromCache(benchmark::State& state) { contact_bench(state, 0.05f); }

}  // namespace

// Real time is reported because on 4 lanes most of the work runs on threads other than the timing
// one.
BENCHMARK(BM_PyramidPairsAndContacts)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_ContactFresh);
BENCHMARK(BM_ContactFromCache);
