// Shared fixture of the procedural geometry tests: a thread context with large scratch arenas, an
// arena for meshes and a renderer with a submesh store.
#pragma once
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/procgen/pg_geo.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer.h"
#include "lib/thread_context.h"
#include "test_support.h"

// Each test gets fresh arenas in SetUp, and TearDown destroys them. The arena member holds meshes,
// and store_arena backs store_allocator for the submesh store.
struct ProcgenTest : ::testing::Test {
    ThreadContext context = {};
    Arena* arena = nullptr;
    Arena* store_arena = nullptr;
    Allocator store_allocator = {};
    RendererState renderer = {};
    RendererSubmeshStore store = {};

    void SetUp() override {
        // TearDown destroys context.temp[0] and temp[1], so tctx_create must fill those.
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(512), 0));
        arena = arena_create(KX_GB(2), 0);
        store_arena = arena_create(KX_GB(1), 0);
        allocator_from_arena(&store_allocator, store_arena);
        renderer_submesh_store_init(&renderer, &store, &store_allocator, 16, 0);
    }
    void TearDown() override {
        // The context is uninstalled before its scratch arenas are destroyed, so no later code
        // reaches freed arenas through it.
        tctx_install(nullptr);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
        arena_destroy(arena);
        arena_destroy(store_arena);
    }
};

// Compares each component against eps on its own, not the Euclidean distance.
inline bool near3(v3 a, v3 b, f32 eps = 1e-5f) {
    return fabsf(a.x - b.x) <= eps && fabsf(a.y - b.y) <= eps && fabsf(a.z - b.z) <= eps;
}
// Wraps near3 so that a failure prints both vectors.
inline ::testing::AssertionResult v3_near(v3 a, v3 b, f32 eps = 1e-5f) {
    if (near3(a, b, eps)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ") vs (" << b.x << ", " << b.y
                                         << ", " << b.z << ")";
}

inline std::vector<u32> mesh_indices(const PgMesh* m) {
    return std::vector<u32>(m->indices.items, m->indices.items + m->indices.count);
}

// Every byte of the arrays that make a mesh, for determinism checks.
inline std::vector<u8> mesh_bytes(const PgMesh* m) {
    std::vector<u8> out;
    // Appends raw bytes in a fixed order. It covers only positions, normals, uvs, indices and
    // charts; colors, aux, extra and the other attributes are not compared.
    auto add = [&](const void* p, size_t n) { out.insert(out.end(), (const u8*)p, (const u8*)p + n); };
    add(m->positions.items, m->positions.count * sizeof(v3));
    add(m->normals.items, m->normals.count * sizeof(v3));
    add(m->uvs.items, m->uvs.count * sizeof(v2));
    add(m->indices.items, m->indices.count * sizeof(u32));
    add(m->charts.items, m->charts.count * sizeof(PgMeshChart));
    return out;
}
