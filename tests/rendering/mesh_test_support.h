// Helpers of the mesh stream, geometry pool and blendshape tests: cooked submesh images laid out by
// hand (the record, then its byte arrays) and meshes run through the project's own encoders.
#pragma once
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "engine/assets/model_blob.h"
#include "engine/rendering/models/mesh_stream.h"
#include "engine/rendering/models/mesh_stream_encode.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/rans_encode.h"

// Points a relative array at `target` inside the same image.
inline void test_set_array(BlobArray* a, const void* target, u32 size, const char* type = "u8", u32 type_size = 1) {
    a->offset = size ? (i32)((const u8*)target - (const u8*)a) : 0;
    a->size = size;
    a->type_size = type_size;
    a->typehash = fnv1a32_cstr(type);
}

// A SubMeshBlobAsset image: the record, then the index stream, then the vertex stream.
struct TestSubmeshBlob {
    std::vector<u64> words;
    SubMeshBlobAsset* get() { return (SubMeshBlobAsset*)words.data(); }
};

inline TestSubmeshBlob test_submesh_blob(const SubMeshBlobAsset& header, const std::vector<u8>& indices,
                                         const std::vector<u8>& vertices) {
    TestSubmeshBlob b;
    const size_t bytes = sizeof(SubMeshBlobAsset) + indices.size() + vertices.size();
    b.words.assign(bytes / 8 + 2, 0);
    SubMeshBlobAsset* s = b.get();
    *s = header;
    u8* at = (u8*)(s + 1);
    if (!indices.empty()) memcpy(at, indices.data(), indices.size());
    test_set_array(&s->compressed_indices, at, (u32)indices.size());
    at += indices.size();
    if (!vertices.empty()) memcpy(at, vertices.data(), vertices.size());
    test_set_array(&s->compressed_vertices, at, (u32)vertices.size());
    return b;
}

// A mesh in float arrays, as a cook would hand it over.
struct TestMesh {
    std::vector<u16> indices;
    std::vector<v3> positions, normals;
    std::vector<v4> tangents;
    std::vector<v2> uv0, uv1;
    std::vector<v4> colors;
    std::vector<u16> joints;  // four per vertex
    std::vector<v4> weights;
    u32 flags = 0;
    v3 aabb_min = {}, aabb_max = {};
    v2 uv_min = {}, uv_extent = {1, 1};
    u32 vertex_count() const { return (u32)positions.size(); }
};

// Random attributes for n vertices on the flags; positions inside [-2, 3] on each axis.
inline TestMesh test_random_mesh(u32 n, const std::vector<u16>& indices, u32 flags, u32 seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
    TestMesh m;
    m.indices = indices;
    m.flags = flags;
    m.aabb_min = v3{-2, -2, -2};
    m.aabb_max = v3{3, 3, 3};
    m.uv_min = v2{-1, 0.5f};
    m.uv_extent = v2{4, 2};
    for (u32 v = 0; v < n; ++v) {
        m.positions.push_back(v3{-2 + 5 * unit(rng), -2 + 5 * unit(rng), -2 + 5 * unit(rng)});
        v3 nn = {unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f};
        f32 l = sqrtf(nn.x * nn.x + nn.y * nn.y + nn.z * nn.z) + 1e-3f;
        m.normals.push_back(v3{nn.x / l, nn.y / l, nn.z / l});
        m.tangents.push_back(v4{2 * unit(rng) - 1, 2 * unit(rng) - 1, 2 * unit(rng) - 1, unit(rng) < 0.5f ? -1.0f : 1.0f});
        m.uv0.push_back(v2{-1 + 4 * unit(rng), 0.5f + 2 * unit(rng)});
        if (flags & SUBMESH_FLAG_UV1) m.uv1.push_back(v2{unit(rng), unit(rng)});
        if (flags & SUBMESH_FLAG_COLORS) m.colors.push_back(v4{unit(rng), unit(rng), unit(rng), unit(rng)});
        if (flags & SUBMESH_FLAG_SKINNED) {
            u32 top = flags & SUBMESH_FLAG_JOINTS_16 ? 1000 : 256;
            for (u32 k = 0; k < 4; ++k) m.joints.push_back((u16)(rng() % top));
            m.weights.push_back(v4{unit(rng), unit(rng), unit(rng), unit(rng)});
        }
    }
    return m;
}

// The streams of a mesh from the project's encoders, and the indices as stored.
struct TestEncoded {
    std::vector<u8> index_stream, vertex_stream;
    std::vector<u16> stored;
    std::vector<u32> code_counts = std::vector<u32>(256, 0);
    TestSubmeshBlob blob;
};

inline TestEncoded test_encode_mesh(const TestMesh& m) {
    Arena* arena = arena_create(KX_MB(512), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    TestEncoded out;
    out.stored.resize(m.indices.size());
    ByteBuffer ib, vb;
    byte_buffer_init(&ib, &a, 0);
    byte_buffer_init(&vb, &a, 0);
    mesh_index_stream_encode(&ib, m.indices.data(), (u32)m.indices.size(), out.stored.data(), out.code_counts.data());
    MeshStreamEncodeDesc d = {};
    d.vertex_count = m.vertex_count();
    d.index_count = (u32)m.indices.size();
    d.indices = out.stored.data();
    d.positions = m.positions.data();
    d.normals = m.normals.data();
    d.tangents = m.tangents.empty() ? nullptr : m.tangents.data();
    d.uv0 = m.uv0.empty() ? nullptr : m.uv0.data();
    d.uv1 = m.uv1.empty() ? nullptr : m.uv1.data();
    d.colors = m.colors.empty() ? nullptr : m.colors.data();
    d.joint_indices = m.joints.empty() ? nullptr : m.joints.data();
    d.joint_weights = m.weights.empty() ? nullptr : m.weights.data();
    d.flags = m.flags;
    d.aabb_min = m.aabb_min;
    d.aabb_max = m.aabb_max;
    d.uv_min = m.uv_min;
    d.uv_extent = m.uv_extent;
    if (d.vertex_count) {
        EXPECT_TRUE(mesh_vertex_stream_encode(&vb, &d, &a));
    }
    out.index_stream.assign(ib.data, ib.data + ib.size);
    out.vertex_stream.assign(vb.data, vb.data + vb.size);
    SubMeshBlobAsset h = {};
    h.index_count = (u32)m.indices.size();
    h.vertex_count = m.vertex_count();
    h.aabb_min = m.aabb_min;
    h.aabb_max = m.aabb_max;
    h.uv_min = m.uv_min;
    h.uv_extent = m.uv_extent;
    h.flags = m.flags;
    out.blob = test_submesh_blob(h, out.index_stream, out.vertex_stream);
    arena_destroy(arena);
    return out;
}

// Index lists that exercise every code of the index stream: strips that share edges, fans, fresh
// triangles, triangles over recent vertices and far vertices near the last free index,
// ending with (0, 1, 2).
inline std::vector<u16> test_mixed_indices(u32 triangles, u32 vertex_count, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u16> out;
    std::vector<u32> recent;
    u32 next = 0, far = vertex_count / 2;
    auto fresh = [&]() -> u32 {
        u32 v = next < vertex_count ? next++ : (u32)(rng() % vertex_count);
        recent.push_back(v);
        return v;
    };
    // Reused vertices come from the recent ones as they stood when the triangle began (the decoder
    // reads its FIFO before the triangle's pushes), mostly the last three.
    std::vector<u32> snapshot;
    auto old = [&]() -> u32 {
        if (snapshot.empty()) return fresh();
        const u32 reach = rng() % 4 ? 3u : 16u;
        const u32 span = KX_MIN((u32)snapshot.size(), reach);
        return snapshot[snapshot.size() - 1 - rng() % span];
    };
    auto distant = [&]() -> u32 {
        u32 r = rng() % 4;
        far = r == 0 ? far + 1 : r == 1 ? far - 1 : (u32)(rng() % vertex_count);
        far %= vertex_count;
        recent.push_back(far);
        return far;
    };
    for (u32 t = 0; t < triangles; ++t) {
        u32 kind = rng() % 8, a, b, c;
        snapshot = recent;
        size_t n = out.size();
        if (n >= 3 && kind < 3) {  // continue across an edge of the last triangle, reversed
            u32 e = rng() % 3;
            a = out[n - 3 + (e + 1) % 3];
            b = out[n - 3 + e];
            u32 k = rng() % 3;
            c = k == 0 ? fresh() : k == 1 ? old() : distant();
        } else if (kind == 3) {
            a = fresh(), b = fresh(), c = fresh();
        } else if (kind == 4) {
            a = fresh(), b = old(), c = old();
        } else if (kind == 5) {
            a = fresh(), b = rng() % 2 ? fresh() : old(), c = rng() % 2 ? fresh() : old();
        } else if (kind == 6) {
            a = distant(), b = rng() % 3 ? old() : distant(), c = rng() % 3 ? old() : distant();
        } else {
            a = old(), b = fresh(), c = rng() % 2 ? distant() : old();
        }
        out.push_back((u16)a);
        out.push_back((u16)b);
        out.push_back((u16)c);
    }
    // The triangle (0, 1, 2) once more at the end: it restarts the encoder's new vertices at 0.
    if (triangles > 1 && vertex_count >= 3) {
        out[out.size() - 3] = 0;
        out[out.size() - 2] = 1;
        out[out.size() - 1] = 2;
    }
    return out;
}
