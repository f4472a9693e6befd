// Vertex packing and mesh stream decoding of a 50,000-vertex skinned submesh (6 words a vertex), in
// bytes of packed output a second, each against memcpy of what it writes: the packed vertices, and
// for the decode the indices as well. The peer is the floor of either (its output moved once, no
// arithmetic and no input to read), not an equal: the ratio says how many copies of its output a
// pack or a decode costs. Each pair has a memcpy run of its own.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "engine/rendering/models/mesh_pack.h"
#include "engine/rendering/models/mesh_stream.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "lib/hash.h"
#include "lib/rans_encode.h"
#include "lib/thread_context.h"

namespace {

// 50,176 vertices stay under 65,536, so the grid's indices fit in u16.
enum { GRID = 223 };  // (GRID + 1)^2 = 50,176 vertices

// Holds the source attributes the pack reads, and an image of the blob header followed by its
// compressed streams. The image uses u64 storage, so the header starts on an 8-byte boundary.
struct BenchSubmesh {
    std::vector<u64> image;  // SubMeshBlobAsset, then its two streams
    std::vector<v3> positions, normals;
    std::vector<v4> tangents, weights;
    std::vector<v2> uvs;
    std::vector<u16> joints;
    u32 vertex_count = 0;
    const SubMeshBlobAsset* blob() const { return (const SubMeshBlobAsset*)image.data(); }
};

// A context is created and installed only when the thread has none.
void bench_mesh_install_context() {
    static ThreadContext context;
    if (tctx_get()) return;
    tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(256), KX_KB(64));
    tctx_install(&context);
}

// The submesh is built once; a nonzero vertex_count marks it as made.
const BenchSubmesh& bench_submesh() {
    static BenchSubmesh m;
    if (m.vertex_count) return m;
    std::vector<u16> indices;
    for (u32 y = 0; y <= GRID; ++y)
        for (u32 x = 0; x <= GRID; ++x) {
            f32 fx = (f32)x / (f32)GRID, fy = (f32)y / (f32)GRID;
            // A unit square with a wave of amplitude 0.1 in y, which matches the bounds given to
            // the encoder and the packer.
            m.positions.push_back(v3{fx, 0.1f * sinf(9 * fx) * cosf(7 * fy), fy});
            m.normals.push_back(v3{0.1f * cosf(9 * fx), 1, 0});
            m.tangents.push_back(v4{1, 0, 0.1f, 1});
            m.uvs.push_back(v2{fx, fy});
            m.weights.push_back(v4{fx, 1 - fx, 0.25f * fy, 0});
            // Four joint indices per vertex, each in 0..63, changing every 16 grid steps;
            // joint_index_bits 8 covers them.
            for (u32 k = 0; k < 4; ++k) m.joints.push_back((u16)((x / 16 + y / 16 + k) % 64));
        }
    for (u32 y = 0; y < GRID; ++y)
        for (u32 x = 0; x < GRID; ++x) {
            // Two triangles per cell: i is the cell's corner and j the vertex one row on. For
            // example, at x = 0, y = 0 this gives (0, 224, 1) and (1, 224, 225).
            u16 i = (u16)(y * (GRID + 1) + x), j = (u16)(i + GRID + 1);
            indices.insert(indices.end(), {i, j, (u16)(i + 1), (u16)(i + 1), j, (u16)(j + 1)});
        }
    m.vertex_count = (u32)m.positions.size();
    Arena* arena = arena_create(KX_GB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    std::vector<u16> stored(indices.size());
    ByteBuffer ib, vb;
    byte_buffer_init(&ib, &a, 0);
    byte_buffer_init(&vb, &a, 0);
    // The index encode fills stored, which the vertex encode then takes as its indices.
    mesh_index_stream_encode(&ib, indices.data(), (u32)indices.size(), stored.data(), nullptr);
    MeshStreamEncodeDesc d = {};
    d.vertex_count = m.vertex_count;
    d.index_count = (u32)indices.size();
    d.indices = stored.data();
    d.positions = m.positions.data();
    d.normals = m.normals.data();
    d.tangents = m.tangents.data();
    d.uv0 = m.uvs.data();
    d.joint_indices = m.joints.data();
    d.joint_weights = m.weights.data();
    d.flags = SUBMESH_FLAG_SKINNED;
    d.aabb_min = v3{0, -0.1f, 0};
    d.aabb_max = v3{1, 0.1f, 1};
    d.uv_extent = v2{1, 1};
    mesh_vertex_stream_encode(&vb, &d, &a);
    // The size in u64 words is the header plus both streams, divided by 8 (rounding down), plus 2
    // words to cover the rounding.
    m.image.assign((sizeof(SubMeshBlobAsset) + ib.size + vb.size) / 8 + 2, 0);
    SubMeshBlobAsset* s = (SubMeshBlobAsset*)m.image.data();
    s->index_count = d.index_count;
    s->vertex_count = d.vertex_count;
    s->aabb_min = d.aabb_min;
    s->aabb_max = d.aabb_max;
    s->uv_extent = d.uv_extent;
    s->flags = d.flags;
    // The index stream follows the header directly, and the vertex stream follows it.
    u8* at = (u8*)(s + 1);
    memcpy(at, ib.data, ib.size);
    memcpy(at + ib.size, vb.data, vb.size);
    BlobArray* arrays[2] = {&s->compressed_indices, &s->compressed_vertices};
    const u8* targets[2] = {at, at + ib.size};
    const u32 sizes[2] = {ib.size, vb.size};
    for (u32 k = 0; k < 2; ++k) {
        // The offsets are self-relative: each runs from the BlobArray field's own address to its
        // bytes.
        arrays[k]->offset = (i32)(targets[k] - (const u8*)arrays[k]);
        arrays[k]->size = sizes[k];
        arrays[k]->type_size = 1;
        arrays[k]->typehash = fnv1a32_cstr("u8");
    }
    // The encode buffers live in this arena; their bytes are already copied into the image.
    arena_destroy(arena);
    return m;
}

// 50,176 vertices × 6 words × 4 bytes = 1,204,224 bytes.
const u64 k_packed_bytes = (u64)(GRID + 1) * (GRID + 1) * 6 * 4;

void BM_MeshPackVerticesSkinned(benchmark::State& state) {
    const BenchSubmesh& m = bench_submesh();
    MeshPackVerticesDesc d = {};
    d.vertex_count = m.vertex_count;
    d.positions = m.positions.data();
    d.normals = m.normals.data();
    d.tangents = m.tangents.data();
    d.uvs = m.uvs.data();
    d.joint_indices = m.joints.data();
    d.joint_weights = m.weights.data();
    d.joint_index_bits = 8;
    d.pos_min = v3{0, -0.1f, 0};
    d.pos_extent = v3{1, 0.2f, 1};
    d.uv_extent = v2{1, 1};
    std::vector<u32> out((size_t)m.vertex_count * 6);
    BenchWall wall;
    for (auto _ : state) {
        mesh_pack_vertices(out.data(), &d);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "mesh/pack_vertices_50k_skinned", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)(state.iterations() * k_packed_bytes));
}

void BM_MeshStreamDecode(benchmark::State& state) {
    bench_mesh_install_context();
    const BenchSubmesh& m = bench_submesh();
    std::vector<u32> out((size_t)m.vertex_count * 6);
    // The decode's allocations come from the scratch arena and are released by temp_end, so the
    // arena does not grow across iterations.
    Arena* arena = tctx_scratch(nullptr);
    BenchWall wall;
    for (auto _ : state) {
        TempScope scope;
        temp_begin(&scope, arena);
        Allocator a;
        allocator_from_arena(&a, arena);
        PackedSubmesh p;
        mesh_stream_decode(&p, m.blob(), out.data(), &a);
        benchmark::DoNotOptimize(p.indices);
        temp_end(&scope);
    }
    bench_ratio(state, "mesh/stream_decode_50k_skinned", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)(state.iterations() * k_packed_bytes));
}

// The peer of each: copying the bytes it writes.
void BM_MeshPackedMemcpy(benchmark::State& state, const char* key, bool with_indices) {
    // With indices, 223 × 223 × 6 = 298,374 u16 values add 596,748 bytes to the vertex bytes.
    const u64 bytes = k_packed_bytes + (with_indices ? (u64)bench_submesh().blob()->index_count * sizeof(u16) : 0);
    std::vector<u8> from(bytes, 1), to(bytes);
    BenchWall wall;
    for (auto _ : state) {
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    bench_ratio(state, key, BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetBytesProcessed((i64)(state.iterations() * bytes));
}

}  // namespace

// Each memcpy peer is registered right after its pair, one capture per ratio key.
BENCHMARK(BM_MeshPackVerticesSkinned)->UseRealTime();
BENCHMARK_CAPTURE(BM_MeshPackedMemcpy, vertices, "mesh/pack_vertices_50k_skinned", false)->UseRealTime();
BENCHMARK(BM_MeshStreamDecode)->UseRealTime();
BENCHMARK_CAPTURE(BM_MeshPackedMemcpy, vertices_and_indices, "mesh/stream_decode_50k_skinned", true)->UseRealTime();
