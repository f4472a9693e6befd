// Procedural geometry and terrain queries against their obvious peers in the same run: the sphere
// and torus generators and the smooth-normal pass against plain loops writing the same formulas into
// preallocated arrays; welding against a std::unordered_map of quantised positions; terrain heights
// against a plain loop interpolating the same triangles from the same samples. Counters report
// items per second; compare the pairs as ratios.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include "engine/procgen/pg_geo.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/thread_context.h"

namespace {

const f32 kPi = 3.14159265358979323846f;

struct Setup {
    ThreadContext context = {};
    Arena* arena;
    Setup() {
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_GB(2), 0));
        arena = arena_create(KX_GB(4), 0);
    }
};
Setup& setup() {
    static Setup s;
    return s;
}

struct PlainMesh {
    std::vector<v3> positions, normals;
    std::vector<v2> uvs;
    std::vector<u32> indices;
};

// ---- Sphere 512 x 256 ----

void BM_PgSphere(benchmark::State& state) {
    Arena* arena = setup().arena;
    PgSphereDesc d = {};
    d.radius = 1;
    d.width_segments = 512;
    d.height_segments = 256;
    for (auto _ : state) {
        arena_reset(arena);
        PgMesh m;
        pg_mesh_init(&m, arena, 513 * 257, 512 * 256 * 6);
        pg_mesh_add_sphere(&m, &d);
        benchmark::DoNotOptimize(m.positions.items);
    }
    state.SetItemsProcessed(state.iterations() * 513 * 257);
}
BENCHMARK(BM_PgSphere)->Unit(benchmark::kMillisecond);

void BM_PlainSphere(benchmark::State& state) {
    const u32 W = 512, H = 256;
    PlainMesh m;
    m.positions.resize((W + 1) * (H + 1));
    m.normals.resize(m.positions.size());
    m.uvs.resize(m.positions.size());
    m.indices.resize(W * H * 6);
    f32 r = 1, phi_length = 2 * kPi, theta_length = kPi;
    for (auto _ : state) {
        u32 v_out = 0, i_out = 0;
        for (u32 i = 0; i <= H; ++i) {
            f32 v = (f32)i / (f32)H, theta = v * theta_length, y = r * cosf(theta);
            f32 ring = sqrtf(fmaxf(r * r - y * y, 0.0f));
            f32 u_offset = i == 0 ? 0.5f / (f32)W : (i == H ? -0.5f / (f32)W : 0.0f);
            for (u32 k = 0; k <= W; ++k, ++v_out) {
                f32 phi = (f32)k / (f32)W * phi_length;
                v3 p = {-ring * cosf(phi), y, ring * sinf(phi)};
                f32 len = v3_length(p);
                m.positions[v_out] = p;
                m.normals[v_out] = len > 0.0f ? v3_scale(p, 1.0f / len) : v3{0.0f, y >= 0.0f ? 1.0f : -1.0f, 0.0f};
                m.uvs[v_out] = v2{((f32)k / (f32)W + u_offset) * phi_length * r, (1.0f - v) * theta_length * r};
            }
        }
        for (u32 i = 0; i < H; ++i) {
            for (u32 k = 0; k < W; ++k) {
                u32 g00 = i * (W + 1) + k, g01 = g00 + 1, g10 = g00 + W + 1, g11 = g10 + 1;
                if (i != 0) m.indices[i_out++] = g01, m.indices[i_out++] = g00, m.indices[i_out++] = g11;
                if (i != H - 1) m.indices[i_out++] = g00, m.indices[i_out++] = g10, m.indices[i_out++] = g11;
            }
        }
        benchmark::DoNotOptimize(m.positions.data());
        benchmark::DoNotOptimize(i_out);
    }
    state.SetItemsProcessed(state.iterations() * 513 * 257);
}
BENCHMARK(BM_PlainSphere)->Unit(benchmark::kMillisecond);

// ---- Torus 1024 x 256 ----

void BM_PgTorus(benchmark::State& state) {
    Arena* arena = setup().arena;
    PgTorusDesc d = {};
    d.radius = 2;
    d.tube = 0.5f;
    d.radial_segments = 256;
    d.tubular_segments = 1024;
    for (auto _ : state) {
        arena_reset(arena);
        PgMesh m;
        pg_mesh_init(&m, arena, 257 * 1025, 256 * 1024 * 6);
        pg_mesh_add_torus(&m, &d);
        benchmark::DoNotOptimize(m.positions.items);
    }
    state.SetItemsProcessed(state.iterations() * 257 * 1025);
}
BENCHMARK(BM_PgTorus)->Unit(benchmark::kMillisecond);

void BM_PlainTorus(benchmark::State& state) {
    const u32 Rr = 256, Rt = 1024;
    PlainMesh m;
    m.positions.resize((Rr + 1) * (Rt + 1));
    m.normals.resize(m.positions.size());
    m.uvs.resize(m.positions.size());
    m.indices.resize(Rr * Rt * 6);
    f32 R = 2, tube = 0.5f, arc = 2 * kPi, tube_arc = 2 * kPi;
    for (auto _ : state) {
        u32 o = 0, io = 0;
        for (u32 j = 0; j <= Rr; ++j) {
            f32 v = (f32)j / (f32)Rr * tube_arc, cv = cosf(v), sv = sinf(v);
            for (u32 i = 0; i <= Rt; ++i, ++o) {
                f32 u = (f32)i / (f32)Rt * arc, cu = cosf(u), su = sinf(u);
                v3 p = {(R + tube * cv) * cu, (R + tube * cv) * su, tube * sv};
                m.positions[o] = p;
                m.normals[o] = v3_normalize_or_zero(v3_sub(p, v3{R * cu, R * su, 0.0f}));
                m.uvs[o] = v2{R * u, tube * ((f32)j / (f32)Rr) * tube_arc};
            }
        }
        for (u32 j = 1; j <= Rr; ++j) {
            for (u32 i = 1; i <= Rt; ++i) {
                u32 a = j * (Rt + 1) + i - 1, b = (j - 1) * (Rt + 1) + i - 1, c = b + 1, d = a + 1;
                m.indices[io++] = a, m.indices[io++] = b, m.indices[io++] = d;
                m.indices[io++] = b, m.indices[io++] = c, m.indices[io++] = d;
            }
        }
        benchmark::DoNotOptimize(m.positions.data());
    }
    state.SetItemsProcessed(state.iterations() * 257 * 1025);
}
BENCHMARK(BM_PlainTorus)->Unit(benchmark::kMillisecond);

// ---- Smooth normals on a 1000 x 1000 vertex grid ----

const u32 kGrid = 1000;

PgMesh* grid_mesh() {
    static PgMesh* m = nullptr;
    if (m) return m;
    static Arena* a = arena_create(KX_GB(1), 0);
    static PgMesh mesh;
    pg_mesh_init(&mesh, a, kGrid * kGrid, (kGrid - 1) * (kGrid - 1) * 6);
    for (u32 z = 0; z < kGrid; ++z) {
        for (u32 x = 0; x < kGrid; ++x) {
            v3 p = {(f32)x * 0.1f, sinf((f32)x * 0.05f) * cosf((f32)z * 0.07f), (f32)z * 0.1f}, n = {0, 1, 0};
            pg_mesh_add_vertex(&mesh, &p, &n, v2{(f32)x, (f32)z});
        }
    }
    for (u32 z = 0; z + 1 < kGrid; ++z) {
        for (u32 x = 0; x + 1 < kGrid; ++x) {
            u32 a0 = z * kGrid + x, b = a0 + kGrid;
            pg_mesh_add_triangle(&mesh, a0, b, a0 + 1);
            pg_mesh_add_triangle(&mesh, b, b + 1, a0 + 1);
        }
    }
    m = &mesh;
    return m;
}

void BM_PgComputeNormals(benchmark::State& state) {
    setup();
    PgMesh* m = grid_mesh();
    for (auto _ : state) {
        pg_mesh_compute_normals(m, 0);
        benchmark::DoNotOptimize(m->normals.items);
    }
    state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
}
BENCHMARK(BM_PgComputeNormals)->Unit(benchmark::kMillisecond);

void BM_PlainComputeNormals(benchmark::State& state) {
    PgMesh* m = grid_mesh();
    std::vector<v3> normals(m->positions.count);
    const v3* p = m->positions.items;
    const u32* ix = m->indices.items;
    for (auto _ : state) {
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
        benchmark::DoNotOptimize(normals.data());
    }
    state.SetItemsProcessed(state.iterations() * kGrid * kGrid);
}
BENCHMARK(BM_PlainComputeNormals)->Unit(benchmark::kMillisecond);

// ---- Welding 1M vertices (a grid split into unshared triangles) ----

const u32 kWeldQuads = 408;  // 408^2 quads x 6 corners = 998,784 vertices

void weld_source(PgMesh* m, Arena* a) {
    pg_mesh_init(m, a, kWeldQuads * kWeldQuads * 6, kWeldQuads * kWeldQuads * 6);
    v3 n = {0, 1, 0};
    for (u32 z = 0; z < kWeldQuads; ++z) {
        for (u32 x = 0; x < kWeldQuads; ++x) {
            v3 c[4] = {{(f32)x, 0, (f32)z}, {(f32)x + 1, 0, (f32)z}, {(f32)x, 0, (f32)z + 1}, {(f32)x + 1, 0, (f32)z + 1}};
            static const u32 order[6] = {0, 2, 1, 2, 3, 1};
            u32 base = m->positions.count;
            for (u32 k = 0; k < 6; ++k) pg_mesh_add_vertex(m, &c[order[k]], &n, v2{0, 0});
            pg_mesh_add_triangle(m, base, base + 1, base + 2);
            pg_mesh_add_triangle(m, base + 3, base + 4, base + 5);
        }
    }
}

void BM_PgWeld(benchmark::State& state) {
    Arena* arena = setup().arena;
    u32 merged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        arena_reset(arena);
        PgMesh m;
        weld_source(&m, arena);
        state.ResumeTiming();
        merged = pg_mesh_weld(&m, 0.001f, 1.0f, 0);
    }
    state.counters["merged"] = merged;
    state.SetItemsProcessed(state.iterations() * kWeldQuads * kWeldQuads * 6);
}
BENCHMARK(BM_PgWeld)->Unit(benchmark::kMillisecond);

struct QKey {
    i64 x, y, z;
    bool operator==(const QKey& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct QHash {
    size_t operator()(const QKey& k) const { return (size_t)(k.x * 73856093 ^ k.y * 19349663 ^ k.z * 83492791); }
};

void BM_UnorderedMapWeld(benchmark::State& state) {
    Arena* arena = setup().arena;
    u32 merged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        arena_reset(arena);
        PgMesh m;
        weld_source(&m, arena);
        state.ResumeTiming();
        std::unordered_map<QKey, u32, QHash> seen;
        seen.reserve(m.positions.count);
        std::vector<u32> remap(m.positions.count);
        merged = 0;
        for (u32 i = 0; i < m.positions.count; ++i) {
            v3 p = m.positions.items[i];
            QKey k = {(i64)llroundf(p.x * 1000.0f), (i64)llroundf(p.y * 1000.0f), (i64)llroundf(p.z * 1000.0f)};
            auto it = seen.emplace(k, i);
            remap[i] = it.first->second;
            merged += !it.second;
        }
        u32 out = 0;
        for (u32 t = 0; t < m.indices.count; t += 3) {
            u32 a = remap[m.indices.items[t]], b = remap[m.indices.items[t + 1]], c = remap[m.indices.items[t + 2]];
            if (a == b || b == c || a == c) continue;
            m.indices.items[out++] = a, m.indices.items[out++] = b, m.indices.items[out++] = c;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["merged"] = merged;
    state.SetItemsProcessed(state.iterations() * kWeldQuads * kWeldQuads * 6);
}
BENCHMARK(BM_UnorderedMapWeld)->Unit(benchmark::kMillisecond);

// ---- Terrain heights on a 2049^2 view ----

const u32 kRes = 2049, kPoints = 1 << 20;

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
            s = s * 1664525u + 1013904223u;
            p.x = (f32)(s >> 8) * (2048.0f / 16777216.0f);
            s = s * 1664525u + 1013904223u;
            p.y = (f32)(s >> 8) * (2048.0f / 16777216.0f);
        }
        view.heights = samples.data();
        view.res = kRes;
        view.size_x = 2048;
        view.size_z = 2048;
        view.height_scale = 300;
    }
};
TerrainData& terrain() {
    static TerrainData t;
    return t;
}

void BM_TerrainHeightNormal(benchmark::State& state) {
    TerrainData& t = terrain();
    for (auto _ : state) {
        f32 sum = 0;
        v3 n;
        for (const v2& p : t.points) {
            sum += terrain_height_normal_at(&t.view, p.x, p.y, &n);
            sum += n.x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_TerrainHeightNormal)->Unit(benchmark::kMillisecond);

void BM_PlainHeightNormal(benchmark::State& state) {
    TerrainData& t = terrain();
    const u16* h = t.samples.data();
    const TerrainHeightfield& v = t.view;
    const f32 n = (f32)(kRes - 1), kx = n / v.size_x, kz = n / v.size_z, k = v.height_scale * 1.52590219e-05f;
    for (auto _ : state) {
        f32 sum = 0;
        for (const v2& p : t.points) {
            f32 gx = (p.x - v.origin_x) * kx, gz = (p.y - v.origin_z) * kz;
            u32 ci = (u32)gx, cj = (u32)gz;
            f32 fx = gx - (f32)ci, fz = gz - (f32)cj;
            const u16* row = h + (size_t)cj * kRes + ci;
            f32 h10 = row[1] * k, h01 = row[kRes] * k, height, sx, sz;
            if (fx + fz > 1.0f) {
                f32 h11 = row[kRes + 1] * k;
                height = h11 + v.base - (h11 - h01) * (1 - fx) - (h11 - h10) * (1 - fz);
                sx = h01 - h11, sz = h10 - h11;
            } else {
                f32 h00 = row[0] * k;
                height = (h10 - h00) * fx + h00 + (v.base + (h01 - h00) * fz);
                sx = h00 - h10, sz = h00 - h01;
            }
            f32 ax = kx * sx, az = kz * sz;
            f32 L = sqrtf(ax * ax + 1 + az * az);
            v3 normal = {ax / L, 1.0f / L, az / L};
            sum += height + normal.x;
            benchmark::DoNotOptimize(normal);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_PlainHeightNormal)->Unit(benchmark::kMillisecond);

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
    state.counters["hit_ratio"] = (f64)hits / (f64)state.iterations();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TerrainRaycast);

}  // namespace
