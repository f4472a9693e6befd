// Rigid-body bookkeeping against the obvious peers in the same run: pair-cache find and merge of
// 100k keys with 352-byte entries against std::unordered_map with the same keys and entries; the
// gather, row copy and write-back of 100k dynamic bodies on 1 lane against a plain loop that copies
// the same component rows out and the poses back, and on 4 lanes against 1 lane. One `ratio` per
// pair.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/lanes.h"

namespace {

// Each entry is 352 bytes: the two u64 ids and three u32 counters take 28, and the payload fills
// the rest, so the pair cache and the std::unordered_map peer store and move the same number of
// bytes per key.
struct Entry {
    u64 id_a, id_b;
    u32 frame, point_count, frozen;
    u8 payload[352 - 28];
};
static_assert(sizeof(Entry) == 352);

// std::pair has no standard hash, so the map hashes the 16 bytes of both ids with the same FNV-1a
// 64-bit function.
struct KeyHash {
    size_t operator()(const std::pair<u64, u64>& k) const {
        const u64 key[2] = {k.first, k.second};
        return (size_t)fnv1a64(key, 16);
    }
};

// Built on first call and shared by every pair benchmark, so both sides of each ratio see
// identical keys in identical order.
const std::vector<std::pair<u64, u64>>& keys() {
    static std::vector<std::pair<u64, u64>> k;
    if (k.empty()) {
        // A fixed seed of 7 makes the key set the same on every run; each id keeps only its low 40
        // bits.
        std::mt19937_64 rng(7);
        for (int i = 0; i < 100000; ++i) k.push_back({rng() & 0xFFFFFFFFFFull, rng() & 0xFFFFFFFFFFull});
    }
    return k;
}

// One single-lane thread context and its barrier, created once and reinstalled by each benchmark
// that needs an installed context.
ThreadContext g_solo_context;
LaneBarrier g_solo_barrier;

// Creates the context with 64 MB of scratch on the first call only, then installs it on every
// call; callers put back a null context when done.
void solo() {
    static bool made = false;
    if (!made) {
        tctx_create(&g_solo_context, 0, 1, &g_solo_barrier, nullptr, KX_MB(64), KX_KB(64));
        made = true;
    }
    tctx_install(&g_solo_context);
}

// Resetting the arena first frees the previous cache and staging buffer, so repeated calls reuse
// the same memory instead of growing the arena.
void fill_cache(PairCache* c, Arena* arena, Allocator* a) {
    arena_reset(arena);
    pair_cache_init(c, a, 256, sizeof(Entry), 16, pair_cache_contact_hash, pair_cache_contact_equal);
    c->lane_capacity = 100000;  // one staging buffer large enough for the whole batch
    // 352 bytes times 100,000 keys is 35.2 MB of staging, well inside the 1 GB arena reserve.
    c->staging = (u8*)allocator_alloc(a, sizeof(Entry) * 100000ull, 16, 0);
    Entry e = {};
    for (const auto& k : keys()) {
        e.id_a = k.first;
        e.id_b = k.second;
        pair_cache_stage(c, &e);
    }
    // All 100,000 keys are staged before a single merge, so the merge sees the whole batch at
    // once.
    pair_cache_merge(c);
}

// The cache is filled once before timing; each iteration then looks up every key and counts the
// hits.
void BM_PairCacheFind(benchmark::State& state) {
    solo();
    Arena* arena = arena_create(KX_GB(1), KX_MB(1));
    Allocator a;
    allocator_from_arena(&a, arena);
    PairCache c;
    fill_cache(&c, arena, &a);
    BenchWall wall;
    for (auto _ : state) {
        u64 found = 0;
        for (const auto& k : keys()) {
            PairCacheContactKey key = {k.first, k.second};
            found += pair_cache_find(&c, &key) != nullptr;
        }
        // Keeps the hit count alive so the lookup loop is not removed.
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    arena_destroy(arena);
    // The context is uninstalled before reporting, after the arena it served is destroyed.
    tctx_install(nullptr);
    bench_ratio(state, "pair_cache_find", BENCH_OURS, wall.seconds_per_iteration(state));
}

// Peer of the pair-cache lookup under the same ratio name; the map is built once and every stored
// value is a zeroed Entry, since only the key matters to the lookup.
void BM_UnorderedMapFind(benchmark::State& state) {
    std::unordered_map<std::pair<u64, u64>, Entry, KeyHash> map;
    Entry e = {};
    for (const auto& k : keys()) map[k] = e;
    BenchWall wall;
    for (auto _ : state) {
        u64 found = 0;
        for (const auto& k : keys()) found += map.find(k) != map.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    bench_ratio(state, "pair_cache_find", BENCH_PEER, wall.seconds_per_iteration(state));
}

// Each iteration rebuilds the cache from an empty arena, so the time covers init, staging all
// 100,000 keys and the merge.
void BM_PairCacheMerge(benchmark::State& state) {
    solo();
    Arena* arena = arena_create(KX_GB(1), KX_MB(1));
    Allocator a;
    allocator_from_arena(&a, arena);
    PairCache c;
    BenchWall wall;
    for (auto _ : state) {
        fill_cache(&c, arena, &a);
        benchmark::DoNotOptimize(c.count);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    arena_destroy(arena);
    tctx_install(nullptr);
    bench_ratio(state, "pair_cache_merge", BENCH_OURS, wall.seconds_per_iteration(state));
}

// A fresh map per iteration, so its node allocations and its destruction at the end of the loop
// body are part of the timed work, matching the cache's full rebuild.
void BM_UnorderedMapInsert(benchmark::State& state) {
    BenchWall wall;
    for (auto _ : state) {
        std::unordered_map<std::pair<u64, u64>, Entry, KeyHash> map;
        Entry e = {};
        for (const auto& k : keys()) {
            e.id_a = k.first;
            e.id_b = k.second;
            map[k] = e;
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * 100000);
    bench_ratio(state, "pair_cache_merge", BENCH_PEER, wall.seconds_per_iteration(state));
}

// ---------------------------------------------------------------------------------------------
// Gather, copy and write-back

struct BodyScene {
    EcsWorld* world;
    EcsRigidBodyWorld* rb;
    Arena* step_arena;
    Allocator step;
};

// Number of bodies in the scene and items counted per iteration by both row benchmarks.
const i32 kBodies = 100000;

// The scene is built on the first call and kept for the whole run; later calls return it
// unchanged.
BodyScene* body_scene() {
    static BodyScene* s = nullptr;
    if (s) return s;
    s = new BodyScene();
    solo();
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_GB(1);
    s->world = ecs_world_create(&d);
    EcsWorld* w = s->world;
    PhysicsSettings settings;
    const v3 bounds[2] = {{-1000, -100, -1000}, {1000, 400, 1000}};
    const i32 dims[3] = {8, 2, 8};
    physics_settings_default(&settings, bounds, dims);
    settings.arena_size = 0;
    s->rb = ecs_rigidbody_world_create(w, &settings);
    EcsComponentId collider = ECS_COMPONENT_REGISTER(w, ColliderBody), rigid = ECS_COMPONENT_REGISTER(w, RigidBody),
                   sleep = ECS_COMPONENT_REGISTER(w, RigidBodySleep), transform = ECS_COMPONENT_REGISTER(w, WorldTransform);
    for (i32 i = 0; i < kBodies; ++i) {
        EcsEntity e = ecs_entity_new(w);
        ColliderBody cb = {};
        cb.collider.type = ColliderType_Sphere;
        cb.collider.sphere.radius = 0.5f;
        cb.rot = quat_identity();
        cb.scale = 1;
        RigidBody b = {};
        b.inverse_mass = 1;
        RigidBodySleep sl = {};
        // Bodies sit on a grid 1000 wide at height 1: body 2503 lands at x 503, z 2.
        WorldTransform t = {{(f32)(i % 1000), 1, (f32)(i / 1000)}, quat_identity(), {1, 1, 1}};
        ecs_set(w, e, collider, &cb);
        ecs_set(w, e, rigid, &b);
        ecs_set(w, e, sleep, &sl);
        ecs_set(w, e, transform, &t);
    }
    s->step_arena = arena_create(KX_GB(1), KX_MB(1));
    allocator_from_arena(&s->step, s->step_arena);
    // The single-lane context is needed only while building; it is uninstalled so later benchmarks
    // install their own.
    tctx_install(nullptr);
    return s;
}

// Main-lane part of one step: gather, then the awake arrays the write-back reads.
void body_step_begin(BodyScene* s) {
    // Discards the arrays allocated by the previous step before gathering again.
    arena_reset(s->step_arena);
    EcsRigidBodyWorld* rb = s->rb;
    ecs_rb_gather(s->world, rb, &s->step);
    i32 n = rb->body_count;
    // Every gathered body is treated as awake, so the write-back touches all of them.
    physics_sleeping_set_reset(&rb->sleeping, n);
    rb->awake_count = n;
    rb->solver_bodies = (SolverBodyData*)allocator_alloc(&s->step, sizeof(SolverBodyData) * (u64)n, 16, 1);
    rb->new_pos = (v3*)allocator_alloc(&s->step, sizeof(v3) * (u64)n, 16, 1);
    rb->new_rot = (quat*)allocator_alloc(&s->step, sizeof(quat) * (u64)n, 16, 1);
    rb->was_sleeping = (b32*)allocator_alloc(&s->step, sizeof(b32) * (u64)n, 16, 1);
}

// One step's row traffic on `lanes` lanes: lane 0 gathers, all lanes copy the rows, lane 0 stands in
// for the solver's poses, all lanes write back.
void gather_copy_write_back_lane(void* user, u32 lane, u32) {
    BodyScene* s = (BodyScene*)user;
    // Only lane 0 gathers; the barrier after it makes the gathered rows and new arrays visible
    // before any lane copies.
    if (lane == 0) body_step_begin(s);
    lane_barrier_all_current();
    ecs_rb_copy_rows(s->rb);
    // Lane 0 must not write the poses until every lane has finished copying rows.
    lane_barrier_all_current();
    // The row poses stand in for the solver's output, so write-back stores each body's own pose
    // back.
    if (lane == 0)
        for (i32 i = 0; i < s->rb->body_count; ++i) {
            s->rb->new_pos[i] = s->rb->row_pos[i];
            s->rb->new_rot[i] = s->rb->row_rot[i];
        }
    // Write-back reads new_pos and new_rot, so every lane waits until lane 0 has filled them.
    lane_barrier_all_current();
    ecs_rb_write_back(s->rb);
}

// Two pairs: one lane against the plain row copy loop ("gather_copy_write_back"), four lanes
// against one lane ("gather_copy_write_back_lanes": the 4-lane wall time over the 1-lane one).
// The lanes are driven from this (timing) thread; the time is the wall time of a whole pass.
void BM_GatherCopyWriteBack(benchmark::State& state) {
    BodyScene* s = body_scene();
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* group = bench_lanes(lanes);
    // This run happens before the wall clock starts, so first-use growth is left out of the
    // timing.
    bench_lanes_run(group, gather_copy_write_back_lane, s);  // first use: capacity, arenas, lanes awake
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(group, gather_copy_write_back_lane, s);
    state.SetItemsProcessed(state.iterations() * kBodies);
    const double t = wall.seconds_per_iteration(state);
    // The one-lane time is both our side of the plain-loop pair and the peer side of the four-lane
    // pair.
    if (lanes == 1) {
        bench_ratio(state, "gather_copy_write_back", BENCH_OURS, t);
        bench_ratio(state, "gather_copy_write_back_lanes", BENCH_PEER, t);
    } else {
        bench_ratio(state, "gather_copy_write_back_lanes", BENCH_OURS, t);
    }
}

// Peer of the one-lane pass: copies the four component columns of every chunk into flat arrays,
// then writes poses, velocities and sleep state back through a second walk of the same query.
void BM_PlainRowCopyLoop(benchmark::State& state) {
    BodyScene* s = body_scene();
    solo();
    std::vector<ColliderBody> colliders(kBodies);
    std::vector<RigidBody> bodies(kBodies);
    std::vector<RigidBodySleep> sleeps(kBodies);
    std::vector<WorldTransform> transforms(kBodies);
    BenchWall wall;
    for (auto _ : state) {
        EcsIter it;
        ecs_iter_init(&it, s->rb->body_query);
        size_t b = 0;
        std::vector<size_t> firsts;
        while (ecs_iter_next(&it)) {
            // Column indices 0 to 3 are read as collider, rigid body, sleep and transform,
            // matching the order the copy sizes assume; b is the running offset into the flat
            // arrays.
            memcpy(&colliders[b], ecs_iter_column(&it, 0), sizeof(ColliderBody) * it.count);
            memcpy(&bodies[b], ecs_iter_column(&it, 1), sizeof(RigidBody) * it.count);
            memcpy(&sleeps[b], ecs_iter_column(&it, 2), sizeof(RigidBodySleep) * it.count);
            memcpy(&transforms[b], ecs_iter_column(&it, 3), sizeof(WorldTransform) * it.count);
            b += it.count;
        }
        ecs_iter_init(&it, s->rb->body_query);
        b = 0;
        while (ecs_iter_next(&it)) {
            WorldTransform* t = (WorldTransform*)ecs_iter_column(&it, 3);
            RigidBody* r = (RigidBody*)ecs_iter_column(&it, 1);
            RigidBodySleep* sl = (RigidBodySleep*)ecs_iter_column(&it, 2);
            // b continues across chunks so each row meets the array slot it was copied into.
            for (u32 i = 0; i < it.count; ++i, ++b) {
                t[i].position = transforms[b].position;
                t[i].rotation = transforms[b].rotation;
                r[i].linear_velocity = bodies[b].linear_velocity;
                r[i].angular_velocity = bodies[b].angular_velocity;
                sl[i] = sleeps[b];
            }
        }
        benchmark::DoNotOptimize(transforms.data());
    }
    state.SetItemsProcessed(state.iterations() * kBodies);
    tctx_install(nullptr);
    bench_ratio(state, "gather_copy_write_back", BENCH_PEER, wall.seconds_per_iteration(state));
}

}  // namespace

BENCHMARK(BM_PairCacheFind);
BENCHMARK(BM_UnorderedMapFind);
BENCHMARK(BM_PairCacheMerge);
BENCHMARK(BM_UnorderedMapInsert);
// Runs with one and four lanes; real time is reported because the lanes do their work on several
// threads.
BENCHMARK(BM_GatherCopyWriteBack)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_PlainRowCopyLoop);
