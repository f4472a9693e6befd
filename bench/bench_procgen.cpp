// Procedural geometry and terrain queries against their obvious peers in the same run: the sphere
// and torus generators and the smooth-normal pass against plain loops writing the same formulas into
// preallocated arrays; welding against a std::unordered_map of quantised positions; terrain heights
// against a plain loop interpolating the same triangles from the same samples. Each pair has one
// `ratio`: the project's time over the peer's. Before timing, the peers of the generators, the
// normal pass and the heights are checked to give the project's results (within 1e-5).
// What differs: the generators also write each vertex's extra record (PgMeshExtra) and take their
// arrays from the arena, where the peers write into arrays made before the loop. The weld finds
// every vertex within the distance (the neighbouring cells too) and compares normals and uvs; the
// peer merges only points that round to the same 1/1000 grid point, which on this grid merges the
// same vertices (counter merged). The ray cast has no peer and no ratio.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <chrono>
#include <unordered_map>
#include <vector>

#include "bench_common.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/thread_context.h"

namespace {

// Single-precision pi, used by the peers' angle formulas in place of the generators' own constant.
const f32 kPi = 3.14159265358979323846f;

// One thread context and one 4 GB arena serve the sphere, torus and weld benchmarks. Each of them
// resets the arena before building, so any mesh from an earlier iteration or benchmark is gone
// after the next reset.
struct Setup {
    ThreadContext context = {};
    Arena* arena;
    Setup() {
        // The context is installed on the calling thread before any generator or weld runs. The
        // arena is created separately and is never reset here.
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_GB(2), 0));
        arena = arena_create(KX_GB(4), 0);
    }
};
// A function-local static, built on the first call. Whichever benchmark runs first pays for the
// setup, and every later one reuses it.
Setup& setup() {
    static Setup s;
    return s;
}

// The peers' output. plain_mesh_make sizes these vectors once, outside timing, so the timed loops
// only overwrite elements and never allocate.
struct PlainMesh {
    std::vector<v3> positions, normals;
    std::vector<v2> uvs;
    std::vector<u32> indices;
};

// ---- Sphere 512 x 256 ----

const u32 kSphereW = 512, kSphereH = 256;

// The arena is reset before init, which frees the previous iteration's mesh. Init reserves
// (W+1)(H+1) = 513*257 = 131,841 vertices and W*H*6 = 786,432 indices. The index figure is an
// upper bound: the pole rows emit one triangle per quad, so 783,360 are written.
void pg_sphere(PgMesh* m, Arena* arena) {
    PgSphereDesc d = {};
    d.radius = 1;
    d.width_segments = kSphereW;
    d.height_segments = kSphereH;
    arena_reset(arena);
    pg_mesh_init(m, arena, (kSphereW + 1) * (kSphereH + 1), kSphereW * kSphereH * 6);
    pg_mesh_add_sphere(m, &d);
}

// resize value-initialises the new elements. Later calls with the same sizes leave the capacity as
// it is.
void plain_mesh_make(PlainMesh* m, u32 vertices, u32 indices) {
    m->positions.resize(vertices);
    m->normals.resize(vertices);
    m->uvs.resize(vertices);
    m->indices.resize(indices);
}

// The same formulas as the generator; returns the indices written.
u32 plain_sphere(PlainMesh& m) {
    const u32 W = kSphereW, H = kSphereH;
    const f32 r = 1, phi_length = 2 * kPi, theta_length = kPi;
    u32 v_out = 0, i_out = 0;
    for (u32 i = 0; i <= H; ++i) {
        // theta runs from 0 at i = 0 (y = r, the top) to pi at i = H (y = -r).
        f32 v = (f32)i / (f32)H, theta = v * theta_length, y = r * cosf(theta);
        // fmaxf keeps rounding near the poles, where y*y can exceed r*r slightly, from handing
        // sqrtf a negative value.
        f32 ring = sqrtf(fmaxf(r * r - y * y, 0.0f));
        // Only the two pole rows shift u by half a segment: +0.5/512 at the top and -0.5/512 at
        // the bottom. Every other row gets 0.
        f32 u_offset = i == 0 ? 0.5f / (f32)W : (i == H ? -0.5f / (f32)W : 0.0f);
        // Each row has W+1 vertices. Column k = W repeats column 0's position with u at the far
        // end, so the seam has its own vertices.
        for (u32 k = 0; k <= W; ++k, ++v_out) {
            f32 phi = (f32)k / (f32)W * phi_length;
            v3 p = {-ring * cosf(phi), y, ring * sinf(phi)};
            f32 len = v3_length(p);
            m.positions[v_out] = p;
            // The fallback only applies when p is the zero vector, which r = 1 rules out. It would
            // point straight up or down by the sign of y.
            m.normals[v_out] = len > 0.0f ? v3_scale(p, 1.0f / len) : v3{0.0f, y >= 0.0f ? 1.0f : -1.0f, 0.0f};
            // u and v are arc lengths. u runs over [0, 2*pi*r], and v runs from pi*r at the top
            // row down to 0 at the bottom row.
            m.uvs[v_out] = v2{((f32)k / (f32)W + u_offset) * phi_length * r, (1.0f - v) * theta_length * r};
        }
    }
    for (u32 i = 0; i < H; ++i) {
        for (u32 k = 0; k < W; ++k) {
            // For example, i = 1 and k = 0 give g00 = 513, g01 = 514, g10 = 1026 and g11 = 1027.
            u32 g00 = i * (W + 1) + k, g01 = g00 + 1, g10 = g00 + W + 1, g11 = g10 + 1;
            // Row 0 drops its first triangle and row H-1 its second, because one edge of each lies
            // on a pole. The total is 6*W*H - 6*W = 783,360 indices.
            if (i != 0) m.indices[i_out++] = g01, m.indices[i_out++] = g00, m.indices[i_out++] = g11;
            if (i != H - 1) m.indices[i_out++] = g00, m.indices[i_out++] = g10, m.indices[i_out++] = g11;
        }
    }
    // The count is returned so that same_mesh can compare it with the generator's index count, and
    // so the timed loop keeps the work alive.
    return i_out;
}

// The tolerance is absolute (1e-5 per component) with no relative term. Magnitudes here stay
// small: sphere radius 1, torus uvs up to 4*pi.
bool near3(v3 a, v3 b) { return fabsf(a.x - b.x) <= 1e-5f && fabsf(a.y - b.y) <= 1e-5f && fabsf(a.z - b.z) <= 1e-5f; }
bool near2(v2 a, v2 b) { return fabsf(a.x - b.x) <= 1e-5f && fabsf(a.y - b.y) <= 1e-5f; }

// Whether the peer wrote what the generator did (to 1e-5).
bool same_mesh(const PgMesh& m, const PlainMesh& p, u32 index_count) {
    // The sizes are checked first, so neither the vertex loop nor memcmp reads past either array.
    // Indices must match bit for bit; only floats get the tolerance.
    if (m.positions.count != p.positions.size() || m.indices.count != index_count) return false;
    for (u32 i = 0; i < m.positions.count; ++i)
        if (!near3(m.positions.items[i], p.positions[i]) || !near3(m.normals.items[i], p.normals[i]) ||
            !near2(m.uvs.items[i], p.uvs[i]))
            return false;
    return memcmp(m.indices.items, p.indices.data(), (size_t)index_count * sizeof(u32)) == 0;
}

// Each iteration resets the arena, initialises and generates, so the timed cost includes
// arena_reset and pg_mesh_init.
void BM_PgSphere(benchmark::State& state) {
    Arena* arena = setup().arena;
    BenchWall wall;
    for (auto _ : state) {
        PgMesh m;
        pg_sphere(&m, arena);
        benchmark::DoNotOptimize(m.positions.items);
    }
    bench_ratio(state, "procgen/sphere_512x256", BENCH_OURS, wall.seconds_per_iteration(state));
    // 513 * 257 is (kSphereW+1)(kSphereH+1) written out, and it must be kept in step with those
    // constants.
    state.SetItemsProcessed(state.iterations() * 513 * 257);
}
BENCHMARK(BM_PgSphere)->Unit(benchmark::kMillisecond)->UseRealTime();

// The check runs before BenchWall is constructed, so it is untimed. On a mismatch the benchmark is
// skipped and no ratio is recorded for the pair.
void BM_PlainSphere(benchmark::State& state) {
    PlainMesh m;
    plain_mesh_make(&m, (kSphereW + 1) * (kSphereH + 1), kSphereW * kSphereH * 6);
    {
        PgMesh pg;
        pg_sphere(&pg, setup().arena);
        if (!same_mesh(pg, m, plain_sphere(m))) {
            state.SkipWithError("the plain sphere differs from the generator's");
            return;
        }
    }
    BenchWall wall;
    // Every iteration rewrites the same preallocated vectors.
    for (auto _ : state) {
        u32 i_out = plain_sphere(m);
        benchmark::DoNotOptimize(m.positions.data());
        benchmark::DoNotOptimize(i_out);
    }
    bench_ratio(state, "procgen/sphere_512x256", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * 513 * 257);
}
BENCHMARK(BM_PlainSphere)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Torus 1024 x 256 ----

const u32 kTorusRadial = 256, kTorusTubular = 1024;

// 257*1025 = 263,425 vertices and 256*1024*6 = 1,572,864 indices. No torus row is degenerate, so
// every quad emits both triangles.
void pg_torus(PgMesh* m, Arena* arena) {
    PgTorusDesc d = {};
    d.radius = 2;
    d.tube = 0.5f;
    d.radial_segments = kTorusRadial;
    d.tubular_segments = kTorusTubular;
    arena_reset(arena);
    pg_mesh_init(m, arena, (kTorusRadial + 1) * (kTorusTubular + 1), kTorusRadial * kTorusTubular * 6);
    pg_mesh_add_torus(m, &d);
}

// j walks around the tube and i around the ring. Vertex o is j*(Rt+1)+i, and column i = Rt and row
// j = Rr repeat the first column and row.
u32 plain_torus(PlainMesh& m) {
    const u32 Rr = kTorusRadial, Rt = kTorusTubular;
    const f32 R = 2, tube = 0.5f, arc = 2 * kPi, tube_arc = 2 * kPi;
    u32 o = 0, io = 0;
    for (u32 j = 0; j <= Rr; ++j) {
        f32 v = (f32)j / (f32)Rr * tube_arc, cv = cosf(v), sv = sinf(v);
        for (u32 i = 0; i <= Rt; ++i, ++o) {
            f32 u = (f32)i / (f32)Rt * arc, cu = cosf(u), su = sinf(u);
            // For example, j = 0 and i = 0 give v = 0 and u = 0, so p = (2.5, 0, 0).
            v3 p = {(R + tube * cv) * cu, (R + tube * cv) * su, tube * sv};
            m.positions[o] = p;
            // The normal is the direction from the tube's centre circle point (R*cu, R*su, 0) to
            // p. In the example above that is (0.5, 0, 0), which gives (1, 0, 0).
            m.normals[o] = v3_normalize_or_zero(v3_sub(p, v3{R * cu, R * su, 0.0f}));
            m.uvs[o] = v2{R * u, tube * ((f32)j / (f32)Rr) * tube_arc};
        }
    }
    for (u32 j = 1; j <= Rr; ++j) {
        for (u32 i = 1; i <= Rt; ++i) {
            // For example, j = 1 and i = 1 give a = 1025, b = 0, c = 1 and d = 1026. The two
            // triangles are (a, b, d) and (b, c, d).
            u32 a = j * (Rt + 1) + i - 1, b = (j - 1) * (Rt + 1) + i - 1, c = b + 1, d = a + 1;
            m.indices[io++] = a, m.indices[io++] = b, m.indices[io++] = d;
            m.indices[io++] = b, m.indices[io++] = c, m.indices[io++] = d;
        }
    }
    return io;
}

void BM_PgTorus(benchmark::State& state) {
    Arena* arena = setup().arena;
    BenchWall wall;
    for (auto _ : state) {
        PgMesh m;
        pg_torus(&m, arena);
        benchmark::DoNotOptimize(m.positions.items);
    }
    bench_ratio(state, "procgen/torus_1024x256", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * 257 * 1025);
}
BENCHMARK(BM_PgTorus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainTorus(benchmark::State& state) {
    PlainMesh m;
    plain_mesh_make(&m, (kTorusRadial + 1) * (kTorusTubular + 1), kTorusRadial * kTorusTubular * 6);
    {
        PgMesh pg;
        pg_torus(&pg, setup().arena);
        if (!same_mesh(pg, m, plain_torus(m))) {
            state.SkipWithError("the plain torus differs from the generator's");
            return;
        }
    }
    BenchWall wall;
    for (auto _ : state) {
        u32 io = plain_torus(m);
        benchmark::DoNotOptimize(m.positions.data());
        benchmark::DoNotOptimize(io);
    }
    bench_ratio(state, "procgen/torus_1024x256", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * 257 * 1025);
}
BENCHMARK(BM_PlainTorus)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Smooth normals on a 1000 x 1000 vertex grid ----

const u32 kGrid = 1000;

// Built once and cached in the static pointer, in its own 1 GB arena, so resets of the shared
// arena never touch it. It holds 1,000,000 vertices and 999*999*2 = 1,996,002 triangles.
PgMesh* grid_mesh() {
    static PgMesh* m = nullptr;
    if (m) return m;
    static Arena* a = arena_create(KX_GB(1), 0);
    static PgMesh mesh;
    pg_mesh_init(&mesh, a, kGrid * kGrid, (kGrid - 1) * (kGrid - 1) * 6);
    for (u32 z = 0; z < kGrid; ++z) {
        for (u32 x = 0; x < kGrid; ++x) {
            // Heights vary with sin(x) and cos(z), so face normals differ across the grid. The
            // upward input normals are overwritten by the normal pass.
            v3 p = {(f32)x * 0.1f, sinf((f32)x * 0.05f) * cosf((f32)z * 0.07f), (f32)z * 0.1f}, n = {0, 1, 0};
            pg_mesh_add_vertex(&mesh, &p, &n, v2{(f32)x, (f32)z});
        }
    }
    for (u32 z = 0; z + 1 < kGrid; ++z) {
        for (u32 x = 0; x + 1 < kGrid; ++x) {
            // b is the vertex one row further in z. For example, z = 0 and x = 0 give triangles
            // (0, 1000, 1) and (1000, 1001, 1).
            u32 a0 = z * kGrid + x, b = a0 + kGrid;
            pg_mesh_add_triangle(&mesh, a0, b, a0 + 1);
            pg_mesh_add_triangle(&mesh, b, b + 1, a0 + 1);
        }
    }
    m = &mesh;
    return m;
}

// The pass rewrites the shared grid's normals in place on every iteration.
void BM_PgComputeNormals(benchmark::State& state) {
    setup();
    PgMesh* m = grid_mesh();
    BenchWall wall;
    for (auto _ : state) {
        pg_mesh_compute_normals(m, 0);
        benchmark::DoNotOptimize(m->normals.items);
    }
    bench_ratio(state, "procgen/normals_1000x1000", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
}
BENCHMARK(BM_PgComputeNormals)->Unit(benchmark::kMillisecond)->UseRealTime();

// Normals are zeroed, then each triangle's unnormalised cross product is added to its three
// corners, so larger faces weigh more. On flat ground, triangle (0, 1000, 1) adds (0, 0.01, 0).
// Sums no longer than 1e-12 become (0, 1, 0).
void plain_normals(const PgMesh* m, std::vector<v3>& normals) {
    const v3* p = m->positions.items;
    const u32* ix = m->indices.items;
    memset(normals.data(), 0, normals.size() * sizeof(v3));
    for (u32 t = 0; t < m->indices.count; t += 3) {
        u32 i0 = ix[t], i1 = ix[t + 1], i2 = ix[t + 2];
        v3 f = v3_cross(v3_sub(p[i1], p[i0]), v3_sub(p[i2], p[i0]));
        normals[i0] = v3_add(normals[i0], f);
        normals[i1] = v3_add(normals[i1], f);
        normals[i2] = v3_add(normals[i2], f);
    }
    for (v3& n : normals) {
        f32 len = v3_length(n);
        n = len > 1e-12f ? v3_scale(n, 1.0f / len) : v3{0, 1, 0};
    }
}

void BM_PlainComputeNormals(benchmark::State& state) {
    setup();
    PgMesh* m = grid_mesh();
    std::vector<v3> normals(m->positions.count);
    // The pass runs first so that m->normals holds its result for the comparison. The check is
    // untimed, and a mismatch skips the benchmark.
    pg_mesh_compute_normals(m, 0);
    plain_normals(m, normals);
    for (u32 i = 0; i < m->positions.count; ++i)
        if (!near3(normals[i], m->normals.items[i])) {
            state.SkipWithError("the plain normals differ from the pass's");
            return;
        }
    BenchWall wall;
    for (auto _ : state) {
        plain_normals(m, normals);
        benchmark::DoNotOptimize(normals.data());
    }
    bench_ratio(state, "procgen/normals_1000x1000", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
}
BENCHMARK(BM_PlainComputeNormals)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Welding 1M vertices (a grid split into unshared triangles) ----

const u32 kWeldQuads = 408;  // 408^2 quads x 6 corners = 998,784 vertices

// Each quad becomes six separate vertices, with normals all up and uvs all zero, so only positions
// can tell vertices apart. The corners are integers, so 409*409 = 167,281 distinct points remain,
// and the peer counts 998,784 - 167,281 = 831,503 merged.
void weld_source(PgMesh* m, Arena* a) {
    pg_mesh_init(m, a, kWeldQuads * kWeldQuads * 6, kWeldQuads * kWeldQuads * 6);
    v3 n = {0, 1, 0};
    for (u32 z = 0; z < kWeldQuads; ++z) {
        for (u32 x = 0; x < kWeldQuads; ++x) {
            v3 c[4] = {{(f32)x, 0, (f32)z}, {(f32)x + 1, 0, (f32)z}, {(f32)x, 0, (f32)z + 1}, {(f32)x + 1, 0, (f32)z + 1}};
            // The orders are (x,z), (x,z+1), (x+1,z) and then (x,z+1), (x+1,z+1), (x+1,z). The
            // cross product of the first triangle's edges c2-c0 and c1-c0 is (0, 1, 0), matching
            // n.
            static const u32 order[6] = {0, 2, 1, 2, 3, 1};
            // base is the vertex count before these six adds, so both triangles index exactly the
            // six just added.
            u32 base = m->positions.count;
            for (u32 k = 0; k < 6; ++k) pg_mesh_add_vertex(m, &c[order[k]], &n, v2{0, 0});
            pg_mesh_add_triangle(m, base, base + 1, base + 2);
            pg_mesh_add_triangle(m, base + 3, base + 4, base + 5);
        }
    }
}

typedef std::chrono::steady_clock Clock;

// Elapsed seconds on the monotonic steady clock.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The source mesh is rebuilt before each weld outside the timed section: both sides time the weld
// alone (manual time).
void BM_PgWeld(benchmark::State& state) {
    Arena* arena = setup().arena;
    u32 merged = 0;
    double seconds = 0;
    for (auto _ : state) {
        // The arena is reset and the source rebuilt before the clock starts, so every weld begins
        // from the same unwelded mesh.
        arena_reset(arena);
        PgMesh m;
        weld_source(&m, arena);
        const Clock::time_point t = Clock::now();
        // The 0.001 distance matches the peer's 1/1000 rounding grid.
        merged = pg_mesh_weld(&m, 0.001f, 1.0f, 0);
        benchmark::DoNotOptimize(merged);
        const double s = seconds_since(t);
        seconds += s;
        // Manual time feeds the benchmark's own figures, while seconds accumulates separately for
        // the ratio.
        state.SetIterationTime(s);
    }
    // The guard skips the ratio when no iteration ran, rather than dividing by zero.
    if (state.iterations()) bench_ratio(state, "procgen/weld_1M", BENCH_OURS, seconds / (double)state.iterations());
    // merged comes from the last iteration only. Every iteration welds an identical source.
    state.counters["merged"] = merged;
    state.SetItemsProcessed(state.iterations() * kWeldQuads * kWeldQuads * 6);
}
BENCHMARK(BM_PgWeld)->Unit(benchmark::kMillisecond)->UseManualTime();

struct QKey {
    i64 x, y, z;
    bool operator==(const QKey& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct QHash {
    // Each coordinate is multiplied by its own constant and the three are XORed. y is 0 on this
    // mesh, so only x and z vary the hash.
    size_t operator()(const QKey& k) const { return (size_t)(k.x * 73856093 ^ k.y * 19349663 ^ k.z * 83492791); }
};

void BM_UnorderedMapWeld(benchmark::State& state) {
    Arena* arena = setup().arena;
    u32 merged = 0;
    double seconds = 0;
    for (auto _ : state) {
        arena_reset(arena);
        PgMesh m;
        weld_source(&m, arena);
        const Clock::time_point t = Clock::now();
        // The map is built inside the timed section. reserve sizes it for every vertex up front,
        // so insertion never rehashes.
        std::unordered_map<QKey, u32, QHash> seen;
        seen.reserve(m.positions.count);
        std::vector<u32> remap(m.positions.count);
        merged = 0;
        for (u32 i = 0; i < m.positions.count; ++i) {
            v3 p = m.positions.items[i];
            QKey k = {(i64)llroundf(p.x * 1000.0f), (i64)llroundf(p.y * 1000.0f), (i64)llroundf(p.z * 1000.0f)};
            // emplace keeps the first index stored for a key, and it.second is false for a repeat.
            // For example, (0, 0, 1) is first seen as vertex 1, so every later vertex at that
            // point remaps to 1.
            auto it = seen.emplace(k, i);
            remap[i] = it.first->second;
            merged += !it.second;
        }
        u32 out = 0;
        // Triangles are rewritten through remap in place, skipping any with two equal corners.
        // Grid triangles have three distinct corners, so none are dropped here.
        for (u32 t = 0; t < m.indices.count; t += 3) {
            u32 a = remap[m.indices.items[t]], b = remap[m.indices.items[t + 1]], c = remap[m.indices.items[t + 2]];
            if (a == b || b == c || a == c) continue;
            m.indices.items[out++] = a, m.indices.items[out++] = b, m.indices.items[out++] = c;
        }
        benchmark::DoNotOptimize(out);
        const double s = seconds_since(t);
        seconds += s;
        state.SetIterationTime(s);
    }
    if (state.iterations()) bench_ratio(state, "procgen/weld_1M", BENCH_PEER, seconds / (double)state.iterations());
    state.counters["merged"] = merged;
    state.SetItemsProcessed(state.iterations() * kWeldQuads * kWeldQuads * 6);
}
BENCHMARK(BM_UnorderedMapWeld)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- Terrain heights on a 2049^2 view ----

const u32 kRes = 2049, kPoints = 1 << 20;

// 2049^2 u16 samples and 2^20 query points, generated deterministically once and shared by the
// three terrain benchmarks.
struct TerrainData {
    std::vector<u16> samples;
    std::vector<v2> points;
    TerrainHeightfield view = {};
    TerrainData() : samples((size_t)kRes * kRes), points(kPoints) {
        u32 s = 12345;
        for (u32 j = 0; j < kRes; ++j)
            for (u32 i = 0; i < kRes; ++i)
                samples[(size_t)j * kRes + i] = (u16)(32768 + 20000 * sinf((f32)i * 0.013f) * cosf((f32)j * 0.017f));
        for (v2& p : points) {
            // A 32-bit linear congruential step (wrapping mod 2^32). The top 24 bits, s >> 8,
            // times 2048/2^24 give a coordinate in [0, 2048).
            s = s * 1664525u + 1013904223u;
            p.x = (f32)(s >> 8) * (2048.0f / 16777216.0f);
            s = s * 1664525u + 1013904223u;
            p.y = (f32)(s >> 8) * (2048.0f / 16777216.0f);
        }
        view.heights = samples.data();
        view.res = kRes;
        view.size_x = 2048;
        view.size_z = 2048;
        // 2049 samples over 2048 units gives one cell per unit. origin and base stay 0 from the {}
        // initialisation.
        view.height_scale = 300;
    }
};
// A function-local static, built on first use.
TerrainData& terrain() {
    static TerrainData t;
    return t;
}

// Both the height and n.x are summed, so neither result is dead.
void BM_TerrainHeightNormal(benchmark::State& state) {
    TerrainData& t = terrain();
    BenchWall wall;
    for (auto _ : state) {
        f32 sum = 0;
        v3 n;
        for (const v2& p : t.points) {
            sum += terrain_height_normal_at(&t.view, p.x, p.y, &n);
            sum += n.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    bench_ratio(state, "procgen/terrain_height_normal_1M", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_TerrainHeightNormal)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two triangles per cell and the same normal as terrain_height_normal_at, in a plain loop.
inline f32 plain_height_normal(const TerrainHeightfield& v, const u16* h, v2 p, v3* normal) {
    // kx = kz = 2048/2048 = 1 here. k turns a u16 sample into a height scaled by height_scale.
    const f32 n = (f32)(kRes - 1), kx = n / v.size_x, kz = n / v.size_z, k = v.height_scale * 1.52590219e-05f;
    f32 gx = (p.x - v.origin_x) * kx, gz = (p.y - v.origin_z) * kz;
    // Truncation picks the cell. With points in [0, 2048), ci and cj are at most 2047, so row[kRes
    // + 1] stays in the array. For example, p = (10.25, 3.5) gives ci = 10, cj = 3, fx = 0.25 and
    // fz = 0.5.
    u32 ci = (u32)gx, cj = (u32)gz;
    f32 fx = gx - (f32)ci, fz = gz - (f32)cj;
    const u16* row = h + (size_t)cj * kRes + ci;
    f32 h10 = row[1] * k, h01 = row[kRes] * k, height, sx, sz;
    // The diagonal from (1,0) to (0,1) splits the cell. fx + fz > 1 selects the far triangle built
    // on h11; in the example above, 0.75 selects the near triangle (h00, h10, h01).
    if (fx + fz > 1.0f) {
        f32 h11 = row[kRes + 1] * k;
        height = h11 + v.base - (h11 - h01) * (1 - fx) - (h11 - h10) * (1 - fz);
        sx = h01 - h11, sz = h10 - h11;
    } else {
        f32 h00 = row[0] * k;
        height = (h10 - h00) * fx + h00 + (v.base + (h01 - h00) * fz);
        sx = h00 - h10, sz = h00 - h01;
    }
    // sx and sz are the negated height slopes per cell, and kx and kz turn them into per-unit
    // slopes. Normalising (ax, 1, az) gives (0, 1, 0) on flat ground.
    f32 ax = kx * sx, az = kz * sz;
    f32 L = sqrtf(ax * ax + 1 + az * az);
    *normal = v3{ax / L, 1.0f / L, az / L};
    return height;
}

void BM_PlainHeightNormal(benchmark::State& state) {
    TerrainData& t = terrain();
    const u16* h = t.samples.data();
    // The first 4096 points are checked untimed. Heights use a relative tolerance of 1e-5 * max(1,
    // |h|), and normals the absolute near3.
    for (u32 i = 0; i < 4096; ++i) {
        v3 a, b;
        const f32 ha = terrain_height_normal_at(&t.view, t.points[i].x, t.points[i].y, &a);
        const f32 hb = plain_height_normal(t.view, h, t.points[i], &b);
        if (fabsf(ha - hb) > 1e-5f * fmaxf(1.0f, fabsf(ha)) || !near3(a, b)) {
            state.SkipWithError("the plain heights differ from the terrain's");
            return;
        }
    }
    BenchWall wall;
    for (auto _ : state) {
        f32 sum = 0;
        for (const v2& p : t.points) {
            v3 normal;
            sum += plain_height_normal(t.view, h, p, &normal);
            sum += normal.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    bench_ratio(state, "procgen/terrain_height_normal_1M", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_PlainHeightNormal)->Unit(benchmark::kMillisecond)->UseRealTime();

// One ray per iteration, from y = 400, pointing down with a horizontal drift of 1% of the gap
// between two query points. The & (kPoints - 1) wraps both indices because kPoints is a power of
// two. hit_share is the fraction with t >= 0.
void BM_TerrainRaycast(benchmark::State& state) {
    TerrainData& t = terrain();
    u32 i = 0, hits = 0;
    for (auto _ : state) {
        const v2& a = t.points[i & (kPoints - 1)];
        const v2& b = t.points[(i * 7 + 3) & (kPoints - 1)];
        v3 origin = {a.x, 400.0f, a.y}, dir = {(b.x - a.x) * 0.01f, -1.0f, (b.y - a.y) * 0.01f};
        f32 tt = terrain_raycast(&t.view, origin, dir, 1e6f);
        hits += tt >= 0.0f;
        benchmark::DoNotOptimize(tt);
        ++i;
    }
    state.counters["hit_share"] = (f64)hits / (f64)state.iterations();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TerrainRaycast);

}  // namespace
