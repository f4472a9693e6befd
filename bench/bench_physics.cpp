// Collision broadphase, layer build, mesh queries and terrain walks, each against the obvious peer
// in the same run: all overlapping pairs through a layer against an O(n^2) loop over the same
// boxes; the layer build on 1 lane against std::sort of the same (min x, id) pairs and on 4 lanes
// against 1 lane; mesh box queries and terrain walks against a linear scan of every triangle box
// or cell. Every pair records its wall time per iteration under one key and prints one `ratio`.
#include <benchmark/benchmark.h>
#include <string.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "bench_common.h"
#include "engine/physics/physics_broadphase.h"
#include "engine/physics/physics_mesh.h"
#include "engine/physics/physics_terrain.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"

namespace {

// Clusters of five shapes (spheres, capsules, boxes) that overlap each other, in a 60^3 world on
// a 6 x 6 x 6 grid; a cluster is small against a 10-unit cell, so about 5 % of rows span cells.
struct Scene {
    // One ColliderBody per shape. The layer build gets this array as it is, and the ids the layer
    // hands back are used elsewhere in this file as indexes into it.
    std::vector<ColliderBody> rows;
    // The world box of rows[i], kept at the same index and laid out as min x, y, z then max x, y,
    // z, which is the order overlap reads.
    std::vector<std::array<f32, 6>> boxes;
};

// Builds one shape of kind `kind` at p with size s, with every other field zeroed first. A sphere
// gets radius s, a capsule runs from -s to +s along local x with radius s/2, and a box gets half
// size s on each axis. Any other kind keeps only its type.
ColliderBody shape(int kind, v3 p, f32 s) {
    ColliderBody b;
    memset(&b, 0, sizeof(b));
    b.pos = p;
    b.rot = quat_identity();
    b.scale = 1.0f;
    b.collider.type = (u32)kind;
    if (kind == ColliderType_Sphere) b.collider.sphere.radius = s;
    if (kind == ColliderType_Capsule) b.collider.capsule = CapsuleCollider{{-s, 0, 0}, 0.5f * s, {s, 0, 0}};
    if (kind == ColliderType_Box) b.collider.box.half_size = v3{s, s, s};
    return b;
}

// Builds the scene of n shapes on first use and caches it.
const Scene& scene(int n) {
    // Two slots keyed by n > 1000. The first n to reach a slot builds it, and any later n in the
    // same range gets that scene back unchanged.
    static Scene scenes[2];
    Scene& s = scenes[n > 1000];
    if (!s.rows.empty()) return s;
    // Seeded by n, so each size gives the same scene on every run.
    std::mt19937 rng(42 + n);
    std::uniform_real_distribution<f32> world(0.5f, 59.5f), near(-0.06f, 0.06f);
    for (int i = 0; i < n; ++i) {
        // Static so the cluster center survives from one loop iteration to the next. It is always
        // set at i = 0 before first use.
        static v3 c;
        // Every fifth row starts a new cluster, and rows i to i + 4 are jittered at most 0.06 from
        // that center on each axis. The kind cycles 0, 1, 2, so shape types mix within a cluster.
        if (i % 5 == 0) c = v3{world(rng), world(rng), world(rng)};
        s.rows.push_back(shape(i % 3, v3{c.x + near(rng), c.y + near(rng), c.z + near(rng)}, 0.06f));
        std::array<f32, 6> b;
        // Scale 1.0 here matches the scale shape() stores, so these boxes match the rows the layer
        // build sees.
        physics_collider_aabb(b.data(), &s.rows.back().collider, s.rows.back().pos, s.rows.back().rot, 1.0f);
        s.boxes.push_back(b);
    }
    return s;
}

// A 6 x 6 x 6 grid over the 60-unit world, so each cell is 10 units wide, matching the scene and
// the query ranges below.
const CollisionGridDesc kGrid = {{0, 0, 0}, {60, 60, 60}, {6, 6, 6}};

// One side of a pair: the loop's wall time per iteration under `name` and the benchmark's args.
void ratio(benchmark::State& state, const char* name, BenchRole role, const BenchWall& wall, i64 arg0 = -1,
           i64 arg1 = -1) {
    // The key is the name with its args appended, e.g. "pairs/1000" or "raycast/10000/2", and an
    // arg of -1 is left out. Both sides of a pair must pass the same args to land on the same key.
    char key[96];
    if (arg1 >= 0) snprintf(key, sizeof key, "%s/%lld/%lld", name, (long long)arg0, (long long)arg1);
    else if (arg0 >= 0) snprintf(key, sizeof key, "%s/%lld", name, (long long)arg0);
    else snprintf(key, sizeof key, "%s", name);
    bench_ratio(state, key, role, wall.seconds_per_iteration(state));
}

// Boxes are min xyz then max xyz. Touching faces count as overlap because every test is inclusive.
inline bool overlap(const f32* a, const f32* b) {
    return a[0] <= b[3] && b[0] <= a[3] && a[1] <= b[4] && b[1] <= a[4] && a[2] <= b[5] && b[2] <= a[5];
}

// user points at a u64 counter, and every reported pair adds one.
void count_pair(const PhysicsLayerPair*, void* user, const CollisionLayer*, u32) { ++*(u64*)user; }

// Pairs inside one sorted bucket: a plain sweep by min x.
u64 sweep_bucket(const CollisionLayer* l, i32 k) {
    // Counts the pairs inside bucket k with the same inclusive test as overlap, but with y and z
    // read from the layer's yz records.
    u64 pairs = 0;
    const u32 s = l->bucket_start[k], e = s + l->bucket_count[k];
    for (u32 i = s; i < e; ++i)
        for (u32 j = i + 1; j < e && l->min_x[j] <= l->max_x[i]; ++j) {
            const CollisionYz& a = l->yz[i];
            const CollisionYz& b = l->yz[j];
            // The y and z tests compare each min with the other row's negated neg_max field, both
            // ways, as the x test does.
            pairs += b.min_y <= -a.neg_max_y && b.min_z <= -a.neg_max_z && a.min_y <= -b.neg_max_y &&
                     a.min_z <= -b.neg_max_z;
        }
    return pairs;
}

// Everything one lane count needs, kept for the whole process so the thread contexts and the arena
// are made once.
struct Lanes {
    LaneBarrier barrier;
    // One context per lane, at most four lanes. made[lane] records which ones were created.
    ThreadContext contexts[4];
    bool made[4];
    // Backs the layer. It is reset before every build, so repeated builds reuse the same memory.
    Arena* layer_arena;
    Allocator layer_alloc;
    CollisionLayer layer;
};

// count indexes a five-slot table, so it must be 0 to 4. Each count gets its own set, layer and
// arena, so 1-lane and 4-lane runs never share a layer.
Lanes* lanes_for(u32 count) {
    static Lanes* sets[5];
    if (!sets[count]) {
        sets[count] = new Lanes();
        sets[count]->layer_arena = arena_create(KX_MB(64), KX_KB(64));
        allocator_from_arena(&sets[count]->layer_alloc, sets[count]->layer_arena);
    }
    return sets[count];
}

// Creates the lane's thread context once, then installs it on the calling thread on every call.
// Callers install nullptr when done.
void install(Lanes* l, u32 lane, u32 count) {
    if (!l->made[lane]) {
        tctx_create(&l->contexts[lane], lane, count, &l->barrier, nullptr, KX_MB(16), KX_KB(64));
        l->made[lane] = true;
    }
    tctx_install(&l->contexts[lane]);
}

// Builds the layer for the scene on one lane. Every lane of a group calls this with the same layer
// and allocator.
void build(Lanes* l, const Scene& s, u32 lane) {
    // Only lane 0 rewinds the arena, so it is rewound once per build and not once per lane.
    if (lane == 0) arena_reset(l->layer_arena);
    collision_layer_build(&l->layer, s.rows.data(), (i32)s.rows.size(), &kGrid, &l->layer_alloc);
}

// Counts all overlapping pairs through the layer: each cell bucket swept on its own, each cell
// bucket against the overflow bucket, then the overflow bucket against itself.
void BM_PairsThroughLayer(benchmark::State& state) {
    const Scene& s = scene((int)state.range(0));
    Lanes* l = lanes_for(1);
    // Installs the 1-lane context on this thread, so collision_layer_build runs with a context
    // installed.
    install(l, 0, 1);
    u64 pairs = 0;
    BenchWall wall;
    for (auto _ : state) {
        // The build is inside the timed loop, so this side's time covers building plus pair
        // finding, while the brute-force side pays no build.
        build(l, s, 0);
        pairs = 0;
        // Bucket index cell_count is the overflow bucket: the rows the "overflow" counter reports,
        // which are swept separately after the loop.
        const i32 over = l->layer.cell_count;
        for (i32 c = 0; c < over; ++c) {
            pairs += sweep_bucket(&l->layer, c);
            // Pairs between cell c and the overflow bucket are counted by count_pair into the same
            // total.
            physics_broadphase_bucket_pairs(&l->layer, c, &l->layer, over, l->layer.cell_count + 1 + c, count_pair, &pairs);
        }
        // Pairs among the overflow rows themselves.
        pairs += sweep_bucket(&l->layer, over);
        benchmark::DoNotOptimize(pairs);
    }
    state.counters["pairs"] = (double)pairs;
    // Rows left in the overflow bucket after the last build.
    state.counters["overflow"] = l->layer.bucket_count[l->layer.cell_count];
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Uninstalls the context so later benchmarks on this thread start without one.
    tctx_install(nullptr);
    ratio(state, "pairs", BENCH_OURS, wall, state.range(0));
}

// Tests every i < j pair of world boxes once: n(n - 1)/2 tests, about 5 × 10^7 at n = 10000.
void BM_PairsBruteForce(benchmark::State& state) {
    const Scene& s = scene((int)state.range(0));
    u64 pairs = 0;
    BenchWall wall;
    for (auto _ : state) {
        pairs = 0;
        const size_t n = s.boxes.size();
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) pairs += overlap(s.boxes[i].data(), s.boxes[j].data());
        benchmark::DoNotOptimize(pairs);
    }
    state.counters["pairs"] = (double)pairs;
    state.SetItemsProcessed(state.iterations() * state.range(0));
    ratio(state, "pairs", BENCH_PEER, wall, state.range(0));
}

// The layer build on `lanes` lanes of a group driven from this (timing) thread: wall time per build.
struct LayerBuildRun {
    // The scene and lane set, handed to every lane through the group's user pointer.
    const Scene* scene;
    Lanes* lanes;
};

// Lane callback: each lane of the group calls build with its own lane index. The third argument is
// unused.
void layer_build_lane(void* user, u32 lane, u32) {
    const LayerBuildRun* r = (const LayerBuildRun*)user;
    build(r->lanes, *r->scene, lane);
}

// Two pairs: one lane against std::sort of the (min x, id) keys ("layer_build": the build sorts
// every bucket by min x, and bins, counts and fills besides, which the sort does not), and four
// lanes against one ("layer_build_lanes": the 4-lane time over the 1-lane time).
void BM_LayerBuild(benchmark::State& state) {
    // range(0) is the shape count and range(1) the lane count.
    const Scene& s = scene((int)state.range(0));
    const u32 lanes = (u32)state.range(1);
    // lanes_for(lanes) gives this lane count its own layer and arena.
    LayerBuildRun run = {&s, lanes_for(lanes)};
    BenchLaneGroup* group = bench_lanes(lanes);
    bench_lanes_run(group, layer_build_lane, &run);  // first use: the layer's arena commits, the lanes wake
    BenchWall wall;
    // UseRealTime at registration makes the reported time wall time, since the work runs on
    // several threads.
    for (auto _ : state) bench_lanes_run(group, layer_build_lane, &run);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // The 1-lane run is the subject against std::sort and also the peer of the 4-lane run. The
    // 4-lane run records only its own side.
    if (lanes == 1) {
        ratio(state, "layer_build", BENCH_OURS, wall, state.range(0));
        ratio(state, "layer_build_lanes", BENCH_PEER, wall, state.range(0));
    } else {
        ratio(state, "layer_build_lanes", BENCH_OURS, wall, state.range(0));
    }
}

void BM_StdSortMinX(benchmark::State& state) {
    const Scene& s = scene((int)state.range(0));
    // Keys are sized once, so only filling and sorting are timed.
    std::vector<std::pair<f32, i32>> keys(s.boxes.size());
    BenchWall wall;
    for (auto _ : state) {
        // Refilled every iteration because the sort works in place. Without this, later iterations
        // would sort input that is already in order.
        for (size_t i = 0; i < keys.size(); ++i) keys[i] = {s.boxes[i][0], (i32)i};
        // Pairs compare by min x, then by id, so equal min x values sort in id order.
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    ratio(state, "layer_build", BENCH_PEER, wall, state.range(0));
}

// Args 1000 and 10000 fill both scene slots, and the brute-force side uses the same two.
BENCHMARK(BM_PairsThroughLayer)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PairsBruteForce)->Arg(1000)->Arg(10000);
// Both lane counts run on the 10000-shape scene.
BENCHMARK(BM_LayerBuild)->Args({10000, 1})->Args({10000, 4})->UseRealTime();
BENCHMARK(BM_StdSortMinX)->Arg(10000);

// A 10k-triangle mesh: a 100 x 50 grid of quads with random heights.
struct Mesh {
    MeshColliderBlob* blob;
    // The world box of each triangle, in the same order as the index triples, for the linear scan.
    std::vector<std::array<f32, 6>> boxes;
    // 256 fixed query boxes, cycled through by the timed loops.
    std::vector<std::array<f32, 6>> queries;
};

// Builds the mesh on first call. A non-null blob marks it as built.
const Mesh& mesh() {
    static Mesh m;
    if (m.blob) return m;
    std::mt19937 rng(9);
    std::uniform_real_distribution<f32> h(0, 2);
    std::vector<v3> v;
    std::vector<i32> idx;
    // Vertices lie on a 101 x 51 grid at integer x and z, with index z * 101 + x and heights drawn
    // from 0 to 2.
    for (int z = 0; z <= 50; ++z)
        for (int x = 0; x <= 100; ++x) v.push_back(v3{(f32)x, h(rng), (f32)z});
    for (int z = 0; z < 50; ++z)
        for (int x = 0; x < 100; ++x) {
            // Each 1 x 1 quad becomes two triangles, (a, a + 101, a + 1) and (a + 1, a + 101, a +
            // 102). 100 × 50 quads give 10000 triangles.
            const i32 a = z * 101 + x;
            for (i32 i : {a, a + 101, a + 1, a + 1, a + 101, a + 102}) idx.push_back(i);
        }
    // mesh_collider_cook runs with a thread context installed on this thread, and the context is
    // installed only around that call.
    static ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&ctx);
    // The blob lives in this static arena and is never freed.
    static Arena* arena = arena_create(KX_MB(64), 0);
    static Allocator a;
    allocator_from_arena(&a, arena);
    m.blob = mesh_collider_cook(v.data(), idx.data(), (i32)idx.size() / 3, &a);
    tctx_install(nullptr);
    for (size_t t = 0; t < idx.size() / 3; ++t) {
        // Starts at ±1e30 so the first vertex sets every bound.
        std::array<f32, 6> b = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
        for (int k = 0; k < 3; ++k) {
            const v3 p = v[idx[3 * t + k]];
            b[0] = std::min(b[0], p.x), b[1] = std::min(b[1], p.y), b[2] = std::min(b[2], p.z);
            b[3] = std::max(b[3], p.x), b[4] = std::max(b[4], p.y), b[5] = std::max(b[5], p.z);
        }
        m.boxes.push_back(b);
    }
    // Min x goes up to 98 and min z up to 48, so each 2-unit box stays within the 100 x 50 mesh.
    // The y range of 0.5 to 1.5 lies inside the 0 to 2 height range.
    std::uniform_real_distribution<f32> px(0, 98), pz(0, 48);
    for (int q = 0; q < 256; ++q) {
        const f32 x = px(rng), z = pz(rng);
        m.queries.push_back({x, 0.5f, z, x + 2, 1.5f, z + 2});
    }
    return m;
}

// Adds one per reported triangle to the u64 at user and always returns 1.
i32 count_tri(i32, void* user) {
    ++*(u64*)user;
    return 1;
}

void BM_MeshQuery(benchmark::State& state) {
    const Mesh& m = mesh();
    u64 hits = 0;
    size_t q = 0;
    BenchWall wall;
    for (auto _ : state) {
        // q++ & 255 cycles through the 256 queries in order.
        mesh_collider_query_aabb(m.blob, m.queries[q++ & 255].data(), count_tri, &hits);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "mesh_query", BENCH_OURS, wall);
}

void BM_MeshQueryLinearScan(benchmark::State& state) {
    const Mesh& m = mesh();
    u64 hits = 0;
    size_t q = 0;
    BenchWall wall;
    for (auto _ : state) {
        const f32* box = m.queries[q++ & 255].data();
        // Tests every triangle box against the query: 10000 tests per iteration.
        for (const auto& b : m.boxes) hits += overlap(b.data(), box);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "mesh_query", BENCH_PEER, wall);
}

BENCHMARK(BM_MeshQuery);
BENCHMARK(BM_MeshQueryLinearScan);

// A 1024 x 1024 terrain of rolling hills; walks over 4 x 4 cells and a narrow height band.
struct Terrain {
    // (n + 1) × (n + 1) corner heights in row-major order, with a row stride of n + 1.
    std::vector<i16> heights;
    Collider c;
};

// Builds the terrain once. Non-empty heights mark it as built.
const Terrain& terrain() {
    static Terrain t;
    if (!t.heights.empty()) return t;
    const i32 n = 1024;
    t.heights.resize((size_t)(n + 1) * (n + 1));
    for (i32 r = 0; r <= n; ++r)
        for (i32 c = 0; c <= n; ++c) t.heights[(size_t)r * (n + 1) + c] = (i16)(200.0 * sin(r * 0.05) * cos(c * 0.03));
    // The collider's data comes from this static arena and is kept for the whole process.
    static Arena* arena = arena_create(KX_MB(512), 0);
    t.c = terrain_collider_build(t.heights.data(), n, n, v3{1, 0.01f, 1}, nullptr, nullptr, nullptr, arena);
    return t;
}

// Each block callback adds the number of set bits in its mask.
void count_cells(const TerrainBlock*, u64 mask, void* user) { *(u64*)user += (u64)__builtin_popcountll(mask); }

void BM_TerrainWalk(benchmark::State& state) {
    const Terrain& t = terrain();
    u64 cells = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        // x and z come from two different multiplier hashes of the step counter modulo 1020, so x
        // + 3 and z + 3 stay at most 1022, inside the 1024 cells. The linear scan uses the same
        // formula, so both sides see the same rectangles.
        const i32 x = (i32)((i * 2654435761u) % 1020), z = (i32)((i * 40503u + 17) % 1020);
        ++i;
        // Walks cells x to x + 3 by z to z + 3 inclusive, a 4 x 4 block, with heights in the band
        // -50 to 50.
        terrain_collider_walk(&t.c.terrain, x, z, x + 3, z + 3, -50, 50, count_cells, &cells);
        benchmark::DoNotOptimize(cells);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "terrain_walk", BENCH_OURS, wall);
}

void BM_TerrainWalkLinearScan(benchmark::State& state) {
    const Terrain& t = terrain();
    const i32 n = 1024;
    u64 cells = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        const i32 x = (i32)((i * 2654435761u) % 1020), z = (i32)((i * 40503u + 17) % 1020);
        ++i;
        // Visits all 1024 × 1024 cells every iteration, whatever the rectangle.
        for (i32 r = 0; r < n; ++r)
            for (i32 c = 0; c < n; ++c) {
                // p points at the cell's corner (r, c). p[1] is the next column, and p[n + 1] and
                // p[n + 2] are the two corners one row on. r and c stop below n, so p[n + 2] stays
                // inside the array.
                const i16* p = &t.heights[(size_t)r * (n + 1) + c];
                const i16 lo = std::min(std::min(p[0], p[1]), std::min(p[n + 1], p[n + 2]));
                const i16 hi = std::max(std::max(p[0], p[1]), std::max(p[n + 1], p[n + 2]));
                // A cell counts when it lies in the rectangle and its corner range [lo, hi] meets
                // the band [-50, 50] in raw height units.
                cells += c >= x && c <= x + 3 && r >= z && r <= z + 3 && lo <= 50 && hi >= -50;
            }
        benchmark::DoNotOptimize(cells);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "terrain_walk", BENCH_PEER, wall);
}

BENCHMARK(BM_TerrainWalk);
BENCHMARK(BM_TerrainWalkLinearScan);

}  // namespace

// --- Narrow phase --------------------------------------------------------------------------------

#include "engine/physics/physics_collision.h"
#include "engine/physics/physics_convex.h"
#include "engine/physics/physics_pairs.h"

namespace {

// The broadphase scene with every fifth shape a triangle.
const Scene& narrow_scene(int n) {
    // Uses the same two-slot cache keyed by n > 1000 as scene(), and copies scene(n) into its
    // slot.
    static Scene scenes[2];
    Scene& s = scenes[n > 1000];
    if (!s.rows.empty()) return s;
    s = scene(n);
    // Rows 4, 9, 14 and so on, so the last row of every cluster becomes a triangle.
    for (size_t i = 4; i < s.rows.size(); i += 5) {
        ColliderBody& r = s.rows[i];
        // The collider is cleared so nothing of the old shape's union is left under the triangle.
        memset(&r.collider, 0, sizeof(r.collider));
        r.collider.type = ColliderType_Triangle;
        r.collider.triangle = TriangleCollider{{-0.08f, 0, -0.05f}, {0.08f, 0.02f, 0}, {0, -0.02f, 0.08f}};
        // The box is recomputed for the new shape, so boxes[i] still matches rows[i].
        physics_collider_aabb(s.boxes[i].data(), &r.collider, r.pos, r.rot, r.scale);
    }
    return s;
}

struct PairCount {
    // The vector the layer callback appends to.
    std::vector<std::pair<i32, i32>>* out;
};

// Keeps each reported pair as a pair of row ids.
void keep_pair(const PhysicsLayerPair* p, void* user, const CollisionLayer*, u32) {
    ((PairCount*)user)->out->push_back({(i32)p->id_a, (i32)p->id_b});
}

// Runs the contact routine on rows i and j with their poses and 0.0f as the extra argument. The
// caller sums the int it returns.
i32 core_pair(const Scene& s, i32 i, i32 j) {
    const ColliderBody& a = s.rows[i];
    const ColliderBody& b = s.rows[j];
    PhysicsContact c;
    return physics_contact_core(&a.collider, a.pos, a.rot, a.scale, &b.collider, b.pos, b.rot, b.scale, 0.0f, &c);
}

// Gathers candidates from the layer, then runs the contact routine on every candidate.
void BM_NarrowPhaseThroughLayer(benchmark::State& state) {
    const Scene& s = narrow_scene((int)state.range(0));
    Lanes* l = lanes_for(1);
    install(l, 0, 1);
    std::vector<std::pair<i32, i32>> pairs;
    u64 contacts = 0;
    BenchWall wall;
    for (auto _ : state) {
        build(l, s, 0);
        pairs.clear();
        PairCount pc = {&pairs};
        const CollisionLayer* L = &l->layer;
        const i32 over = L->cell_count;
        // In-bucket candidates for every bucket, including the overflow one (k <= over). Only the
        // min x sweep is applied, with no y or z test, so a candidate needs only x overlap.
        for (i32 k = 0; k <= over; ++k)
            for (u32 i = L->bucket_start[k]; i < L->bucket_start[k] + L->bucket_count[k]; ++i)
                for (u32 j = i + 1; j < L->bucket_start[k] + L->bucket_count[k] && L->min_x[j] <= L->max_x[i]; ++j)
                    pairs.push_back({L->ids[i], L->ids[j]});
        // Cell buckets against the overflow bucket go through keep_pair.
        for (i32 c = 0; c < over; ++c) physics_broadphase_bucket_pairs(L, c, L, over, 0, keep_pair, &pc);
        contacts = 0;
        // Candidates are all gathered first, then run through the contact routine.
        for (const auto& p : pairs) contacts += (u64)core_pair(s, p.first, p.second);
        benchmark::DoNotOptimize(contacts);
    }
    state.counters["contacts"] = (double)contacts;
    // The candidate count from the last iteration.
    state.counters["candidates"] = (double)pairs.size();
    tctx_install(nullptr);
    ratio(state, "narrow_phase", BENCH_OURS, wall, state.range(0));
}

// Runs the contact routine on every i < j pair with no broadphase.
void BM_NarrowPhaseAllPairs(benchmark::State& state) {
    const Scene& s = narrow_scene((int)state.range(0));
    static ThreadContext ctx;
    static bool made = false;
    // A private context, made once on first call and installed for the loop.
    if (!made) tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(16), KX_KB(64)), made = true;
    tctx_install(&ctx);
    u64 contacts = 0;
    BenchWall wall;
    for (auto _ : state) {
        contacts = 0;
        const i32 n = (i32)s.rows.size();
        for (i32 i = 0; i < n; ++i)
            for (i32 j = i + 1; j < n; ++j) contacts += (u64)core_pair(s, i, j);
        benchmark::DoNotOptimize(contacts);
    }
    state.counters["contacts"] = (double)contacts;
    tctx_install(nullptr);
    ratio(state, "narrow_phase", BENCH_PEER, wall, state.range(0));
}

BENCHMARK(BM_NarrowPhaseThroughLayer)->Arg(1000)->Arg(10000);
// One iteration only: at n = 10000 the loop makes about 5 × 10^7 contact calls.
BENCHMARK(BM_NarrowPhaseAllPairs)->Arg(1000)->Arg(10000)->Iterations(1);

// Closed-form routines against the convex distance routine on the same pairs, per kind.
struct KindPairs {
    // a[i] and b[i] form pair i.
    std::vector<ColliderBody> a, b;
};

// 1024 pairs for one kind index, built once per index.
const KindPairs& kind_pairs(int kind) {
    static KindPairs sets[4];
    KindPairs& k = sets[kind];
    if (!k.a.empty()) return k;
    std::mt19937 rng(77 + kind);
    std::uniform_real_distribution<f32> p(-1.2f, 1.2f), u(-1, 1);
    // One row per kind index, giving the shape kinds for A and B. These are the same indexes
    // BM_ClosedForm switches on.
    const int kinds[4][2] = {{0, 0}, {1, 1}, {1, 2}, {2, 2}};
    for (int i = 0; i < 1024; ++i) {
        for (int side = 0; side < 2; ++side) {
            // Size 0.6 for both sides. Only B gets a random position, in the ±1.2 cube.
            ColliderBody r = shape(kinds[kind][side], v3{0, 0, 0}, 0.6f);
            if (side) r.pos = v3{p(rng), p(rng), p(rng)};
            // Each side draws a random rotation. A's is reset just below, while the draw order is
            // kept.
            r.rot = physics_quat_normalize(quat{u(rng), u(rng), u(rng), u(rng)});
            (side ? k.b : k.a).push_back(r);
        }
        // A ends at the origin with no rotation, which the closed-form cases rely on.
        k.a.back().pos = v3{0, 0, 0};
        k.a.back().rot = quat_identity();
    }
    return k;
}

void BM_ClosedForm(benchmark::State& state) {
    const KindPairs& k = kind_pairs((int)state.range(0));
    u64 n = 0;
    size_t i = 0;
    BenchWall wall;
    for (auto _ : state) {
        // i & 1023 cycles through the 1024 pairs.
        const ColliderBody& a = k.a[i & 1023];
        const ColliderBody& b = k.b[i & 1023];
        ++i;
        // The pair routine itself on B posed in A's frame (A sits at the origin unturned), as the
        // convex distance routine gets it.
        PhysicsContact c;
        // B's rotation. A's is identity, so this is also B's rotation relative to A.
        const quat q = b.rot;
        switch (state.range(0)) {
            case 0: {
                // Rotation has no effect on a sphere, so B's sphere is just its position and
                // radius.
                const SphereCollider sb = {b.pos, b.collider.sphere.radius};
                n += (u64)physics_contact_sphere_sphere(&a.collider.sphere, &sb, 10.0f, &c);
                break;
            }
            case 1: {
                // B's end points, rotated by q and moved by b.pos, land in A's frame, which is
                // world space because A is unposed.
                const CapsuleCollider cb = {v3_add(b.pos, physics_rotate(q, b.collider.capsule.point_a)), b.collider.capsule.radius,
                                            v3_add(b.pos, physics_rotate(q, b.collider.capsule.point_b))};
                n += (u64)physics_contact_capsule_capsule(&a.collider.capsule, &cb, 10.0f, &c);
                break;
            }
            case 2: {  // the capsule moved into the box's frame
                // The conjugate of q undoes B's rotation. A's end points are moved by -b.pos, then
                // turned by iq, putting the capsule in the box's own frame.
                const quat iq = quat_conj(q);
                const CapsuleCollider ca = {physics_rotate(iq, v3_sub(a.collider.capsule.point_a, b.pos)), a.collider.capsule.radius,
                                            physics_rotate(iq, v3_sub(a.collider.capsule.point_b, b.pos))};
                n += (u64)physics_contact_box_capsule(&ca, &b.collider.box, 10.0f, &c);
                break;
            }
            // Box-box takes both half sizes and B's pose as they are.
            default: n += (u64)physics_contact_box_box(a.collider.box.half_size, b.collider.box.half_size, b.pos, q, 10.0f, &c);
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "distance", BENCH_OURS, wall, state.range(0));
}

void BM_ConvexDistance(benchmark::State& state) {
    const KindPairs& k = kind_pairs((int)state.range(0));
    static ThreadContext ctx;
    static bool made = false;
    if (!made) tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(16), KX_KB(64)), made = true;
    tctx_install(&ctx);
    f32 sum = 0;
    size_t i = 0;
    BenchWall wall;
    for (auto _ : state) {
        const ColliderBody& a = k.a[i & 1023];
        const ColliderBody& b = k.b[i & 1023];
        ++i;
        PhysicsDistanceResult r;
        // Passes A's collider alone and B's with its pose, which matches the closed-form inputs
        // because A sits at the origin.
        physics_convex_distance(&r, &a.collider, &b.collider, &b.pos, &b.rot);
        // Distances are summed so the call cannot be dropped.
        sum += r.distance;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
    tctx_install(nullptr);
    ratio(state, "distance", BENCH_PEER, wall, state.range(0));
}

// 0 sphere-sphere, 1 capsule-capsule, 2 capsule-box, 3 box-box.
BENCHMARK(BM_ClosedForm)->DenseRange(0, 3);
BENCHMARK(BM_ConvexDistance)->DenseRange(0, 3);

}  // namespace

// --- Queries ------------------------------------------------------------------------------------

#include "engine/physics/physics_ray.h"
#include "engine/physics/physics_sweep.h"

namespace {

// A layer for scene(n), built once per slot and kept. Unlike the broadphase runs, this build is
// never timed.
const CollisionLayer* built_layer(int n) {
    static CollisionLayer layers[2];
    static bool made[2];
    // Same n > 1000 slot split as scene().
    const int k = n > 1000;
    if (!made[k]) {
        Lanes* l = lanes_for(1);
        // Uses the 1-lane set's context for the build, then uninstalls it.
        install(l, 0, 1);
        // The layers of both slots stay in this arena, which is never reset.
        static Arena* arena = arena_create(KX_MB(256), 0);
        Allocator a;
        allocator_from_arena(&a, arena);
        const Scene& s = scene(n);
        collision_layer_build(&layers[k], s.rows.data(), (i32)s.rows.size(), &kGrid, &a);
        tctx_install(nullptr);
        made[k] = true;
    }
    return &layers[k];
}

// Rays of about two cells (range 1) or across the world (range 2) through the scene's volume:
// 1024 of each, made once, so that the timed loops only cast.
struct Ray {
    v3 s, e;
};

// Kind 1 picks slot 0, and any other kind shares slot 1.
const std::vector<Ray>& rays(i64 kind) {
    static std::vector<Ray> sets[2];
    std::vector<Ray>& r = sets[kind == 1 ? 0 : 1];
    if (!r.empty()) return r;
    for (u32 i = 0; i < 1024; ++i) {
        // Seeded per ray, so ray i is the same in every run.
        std::mt19937 rng(i);
        std::uniform_real_distribution<f32> p(0.5f, 59.5f), u(-1, 1);
        Ray ray;
        ray.s = v3{p(rng), p(rng), p(rng)};
        if (kind == 1) {
            const v3 d = v3_normalize_or_zero(v3{u(rng), u(rng), u(rng)});
            // A unit direction times 20, two 10-unit cells long. Start points are not clamped, so
            // the end may leave the world.
            ray.e = v3_add(ray.s, v3_scale(d, 20.0f));
        } else {
            // Kind 2 spans x from 0.1 to 59.9, through all six cells along x. The start drawn
            // above is replaced.
            ray.s = v3{0.1f, p(rng), p(rng)};
            ray.e = v3{59.9f, p(rng), p(rng)};
        }
        r.push_back(ray);
    }
    return r;
}

void ray_of(u32 i, i64 kind, v3* s, v3* e) {
    // i & 1023 wraps into the 1024 rays.
    const Ray& r = rays(kind)[i & 1023];
    *s = r.s;
    *e = r.e;
}

void BM_Raycast(benchmark::State& state) {
    const CollisionLayer* l = built_layer((int)state.range(0));
    // Makes the rays before timing, so their generation is not measured.
    rays(state.range(1));
    u64 hits = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        v3 s, e;
        ray_of(i++ & 1023, state.range(1), &s, &e);
        PhysicsRayHit h;
        u32 id;
        // Each ray adds 0 or 1 from the raycast's return value.
        hits += (u64)physics_raycast(&s, &e, l, 0, &h, &id);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "raycast", BENCH_OURS, wall, state.range(0), state.range(1));
}

void BM_RaycastBruteForce(benchmark::State& state) {
    const Scene& sc = scene((int)state.range(0));
    rays(state.range(1));
    u64 hits = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        v3 s, e;
        ray_of(i++ & 1023, state.range(1), &s, &e);
        // 2.0 is above any fraction in [0, 1], so best stays at 2.0 when nothing is hit.
        f32 best = 2.0f;
        for (const ColliderBody& r : sc.rows) {
            PhysicsRayHit h;
            // Keeps the nearest hit over all rows, so each ray gives one answer, as the raycast
            // does.
            if (physics_ray_vs_collider(&s, &e, &r.collider, &r.pos, &r.rot, r.scale, &h) && h.fraction < best) best = h.fraction;
        }
        hits += best <= 1.0f;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "raycast", BENCH_PEER, wall, state.range(0), state.range(1));
}

// Both sizes with both ray kinds. The keys carry both args.
BENCHMARK(BM_Raycast)->Args({1000, 1})->Args({10000, 1})->Args({1000, 2})->Args({10000, 2});
BENCHMARK(BM_RaycastBruteForce)->Args({1000, 1})->Args({10000, 1})->Args({1000, 2})->Args({10000, 2});

// A terrain of n x n cells with the same height formula as terrain(), built once per slot.
const Collider& terrain_of(int n) {
    static Collider cs[2];
    static std::vector<i16> hs[2];
    // The slot split is at n > 256, and callers use 256 and 1024.
    const int k = n > 256;
    if (hs[k].empty()) {
        hs[k].resize((size_t)(n + 1) * (n + 1));
        for (i32 r = 0; r <= n; ++r)
            for (i32 c = 0; c <= n; ++c) hs[k][(size_t)r * (n + 1) + c] = (i16)(200.0 * sin(r * 0.05) * cos(c * 0.03));
        static Arena* arena = arena_create(KX_MB(512), 0);
        // Same scale as terrain().
        cs[k] = terrain_collider_build(hs[k].data(), n, n, v3{1, 0.01f, 1}, nullptr, nullptr, nullptr, arena);
    }
    return cs[k];
}

// 1024 short downward rays over a terrain of n x n cells, made once.
const std::vector<Ray>& terrain_rays(int n) {
    static std::vector<Ray> sets[2];
    std::vector<Ray>& r = sets[n > 256];
    if (!r.empty()) return r;
    for (u32 i = 0; i < 1024; ++i) {
        std::mt19937 rng(i);
        // Start points are kept at least one cell in from each edge.
        std::uniform_real_distribution<f32> p(1, (f32)n - 1), u(-1, 1);
        Ray ray;
        ray.s = v3{p(rng), 5, p(rng)};
        // Each ray goes from y = 5 down to y = -5, drifting up to 8 cells in x and z.
        ray.e = v3{ray.s.x + 8 * u(rng), -5, ray.s.z + 8 * u(rng)};
        r.push_back(ray);
    }
    return r;
}

void terrain_ray(u32 i, int n, v3* s, v3* e) {
    const Ray& r = terrain_rays(n)[i & 1023];
    *s = r.s;
    *e = r.e;
}

void BM_TerrainRay(benchmark::State& state) {
    const int n = (int)state.range(0);
    const Collider& t = terrain_of(n);
    terrain_rays(n);
    // The terrain is posed at the origin, unturned, with scale 1.
    const v3 zero = {0, 0, 0};
    const quat id = quat_identity();
    u64 hits = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        v3 s, e;
        terrain_ray(i++ & 1023, n, &s, &e);
        PhysicsRayHit h;
        hits += (u64)physics_ray_vs_collider(&s, &e, &t, &zero, &id, 1.0f, &h);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "terrain_ray", BENCH_OURS, wall, state.range(0));
}

void BM_TerrainRayEveryTriangle(benchmark::State& state) {
    // Only the 256 terrain is scanned: 256 × 256 cells give 131072 triangle tests per ray.
    const int n = 256;
    const Collider& t = terrain_of(n);
    terrain_rays(n);
    u64 hits = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        v3 s, e;
        terrain_ray(i++ & 1023, n, &s, &e);
        // physics_segment_vs_triangle takes a start and a direction, so the end is turned into the
        // segment vector e - s.
        const v3 d = v3_sub(e, s);
        f32 best = 2.0f;
        for (i32 r = 0; r < n; ++r)
            for (i32 c = 0; c < n; ++c) {
                f32 tri[2][9];
                // Each cell gives two triangles of nine floats: three vertices of x, y, z.
                terrain_collider_cell_triangles(&t.terrain, r, c, 0, tri[0], tri[1]);
                for (int k = 0; k < 2; ++k) {
                    const TriangleCollider tc = {{tri[k][0], tri[k][1], tri[k][2]}, {tri[k][3], tri[k][4], tri[k][5]},
                                                 {tri[k][6], tri[k][7], tri[k][8]}};
                    PhysicsRayHit h;
                    if (physics_segment_vs_triangle(&s, &d, &tc, &h) && h.fraction < best) best = h.fraction;
                }
            }
        hits += best <= 1.0f;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    // The arg 256 is passed explicitly so the key matches BM_TerrainRay's "terrain_ray/256".
    ratio(state, "terrain_ray", BENCH_PEER, wall, 256);
}

BENCHMARK(BM_TerrainRay)->Arg(256)->Arg(1024);
BENCHMARK(BM_TerrainRayEveryTriangle);

// 1024 short rays down onto the mesh, made once.
const std::vector<Ray>& mesh_rays() {
    // Built once, with per-ray seeds like rays().
    static std::vector<Ray> r;
    if (!r.empty()) return r;
    for (u32 i = 0; i < 1024; ++i) {
        std::mt19937 rng(i);
        // Start x runs from 1 to 99 and z from 1 to 49, over the 100 x 50 mesh.
        std::uniform_real_distribution<f32> px(1, 99), pz(1, 49);
        Ray ray;
        ray.s = v3{px(rng), 5, pz(rng)};
        // Each ray goes from y = 5 to y = -3, shifted by 3 in x and 2 in z.
        ray.e = v3{ray.s.x + 3, -3, ray.s.z + 2};
        r.push_back(ray);
    }
    return r;
}

void BM_MeshRay(benchmark::State& state) {
    const Mesh& m = mesh();
    Collider c;
    memset(&c, 0, sizeof(c));
    // Wraps the cooked blob in a zeroed collider of mesh type, so the general ray routine can take
    // it.
    c.type = ColliderType_TriMesh;
    c.trimesh = m.blob;
    const std::vector<Ray>& rays_m = mesh_rays();
    const v3 zero = {0, 0, 0};
    const quat id = quat_identity();
    u64 hits = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        const v3 s = rays_m[i & 1023].s, e = rays_m[i & 1023].e;
        ++i;
        PhysicsRayHit h;
        hits += (u64)physics_ray_vs_collider(&s, &e, &c, &zero, &id, 1.0f, &h);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "mesh_ray", BENCH_OURS, wall);
}

void BM_MeshRayEveryTriangle(benchmark::State& state) {
    const Mesh& m = mesh();
    u32 count = 0;
    // The cooked triangles, read straight from the blob. count receives their number.
    const TriangleCollider* tris = (const TriangleCollider*)blob_ptr_get(&m.blob->triangles, "TriangleCollider", 36, &count);
    const std::vector<Ray>& rays_m = mesh_rays();
    u64 hits = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        const v3 s = rays_m[i & 1023].s, e = rays_m[i & 1023].e;
        ++i;
        const v3 d = v3_sub(e, s);
        f32 best = 2.0f;
        // Tests every cooked triangle for each ray.
        for (u32 k = 0; k < count; ++k) {
            PhysicsRayHit h;
            if (physics_segment_vs_triangle(&s, &d, &tris[k], &h) && h.fraction < best) best = h.fraction;
        }
        hits += best <= 1.0f;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "mesh_ray", BENCH_PEER, wall);
}

BENCHMARK(BM_MeshRay);
BENCHMARK(BM_MeshRayEveryTriangle);

// Sweeps a sphere of radius 0.2 along the kind-1 rays through the layer.
void BM_ShapeCastSphere(benchmark::State& state) {
    const CollisionLayer* l = built_layer((int)state.range(0));
    // Only kind-1 rays are used, and they are made before timing.
    rays(1);
    Collider ball;
    memset(&ball, 0, sizeof(ball));
    ball.type = ColliderType_Sphere;
    ball.sphere.radius = 0.2f;
    const quat id = quat_identity();
    u64 hits = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        v3 s, e;
        ray_of(i++ & 1023, 1, &s, &e);
        PhysicsShapeHit h;
        u32 hid;
        // Passes the start and end as the sweep path, with identity orientation and scale 1.
        hits += (u64)physics_shape_cast(&ball, &s, &id, 1.0f, &e, l, 0, &h, &hid);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "shape_cast", BENCH_OURS, wall, state.range(0));
}

void BM_ShapeCastSphereBruteForce(benchmark::State& state) {
    const Scene& sc = scene((int)state.range(0));
    rays(1);
    Collider ball;
    memset(&ball, 0, sizeof(ball));
    ball.type = ColliderType_Sphere;
    ball.sphere.radius = 0.2f;
    const quat id = quat_identity();
    u64 hits = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        v3 s, e;
        ray_of(i++ & 1023, 1, &s, &e);
        // 1e30 marks "no hit", so any smaller distance counts as a hit.
        f32 best = 1e30f;
        for (const ColliderBody& r : sc.rows) {
            PhysicsShapeHit h;
            if (physics_sweep_vs_collider(&ball, &s, &id, 1.0f, &e, &r.collider, &r.pos, &r.rot, r.scale, &h) && h.distance < best)
                best = h.distance;
        }
        hits += best < 1e30f;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "shape_cast", BENCH_PEER, wall, state.range(0));
}

// Adds one per candidate to the u64 at user.
void count_candidate(const PhysicsQueryCandidate*, void* user) { ++*(u64*)user; }

// 1024 query boxes of 3 x 3 x 3 in the scene's volume, made once (seeding a generator per query
// cost more than the query).
struct QueryBox {
    // min xyz then max xyz, as overlap reads.
    f32 b[6];
};

const std::vector<QueryBox>& query_boxes() {
    static std::vector<QueryBox> q;
    if (!q.empty()) return q;
    for (u32 i = 0; i < 1024; ++i) {
        std::mt19937 rng(i);
        // The min corner runs from 0 to 57, so each 3-unit box ends at most at 60, inside the
        // world.
        std::uniform_real_distribution<f32> p(0, 57);
        const f32 x = p(rng), y = p(rng), z = p(rng);
        q.push_back(QueryBox{{x, y, z, x + 3, y + 3, z + 3}});
    }
    return q;
}

void BM_QueryAabb(benchmark::State& state) {
    const CollisionLayer* l = built_layer((int)state.range(0));
    // An empty exclusion list, so no row is skipped.
    const PhysicsQueryExclusion none = {nullptr, 0};
    const std::vector<QueryBox>& boxes = query_boxes();
    u64 found = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        const f32* box = boxes[i++ & 1023].b;
        // Each candidate the layer reports is counted once.
        physics_query_aabb(box, l, 0, &none, count_candidate, &found);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "query_aabb", BENCH_OURS, wall, state.range(0));
}

void BM_QueryAabbBruteForce(benchmark::State& state) {
    const Scene& sc = scene((int)state.range(0));
    const std::vector<QueryBox>& boxes = query_boxes();
    u64 found = 0;
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        const f32* box = boxes[i++ & 1023].b;
        // Tests every scene box against the query: n tests per iteration.
        for (const auto& b : sc.boxes) found += overlap(b.data(), box);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
    ratio(state, "query_aabb", BENCH_PEER, wall, state.range(0));
}

BENCHMARK(BM_ShapeCastSphere)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ShapeCastSphereBruteForce)->Arg(1000)->Arg(10000);
BENCHMARK(BM_QueryAabb)->Arg(1000)->Arg(10000);
BENCHMARK(BM_QueryAabbBruteForce)->Arg(1000)->Arg(10000);

}  // namespace
