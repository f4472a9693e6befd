// Fixture of the arena's slice tests: a straight road along +z (sample i at z = 2i, side vector
// (-1, 0)) of a chosen lap length, an optional small heightfield whose road distance, lap
// distance and ground come from the test, and a build context whose builder is begun on an arena
// of the test's own. Nothing is uploaded: the tests read the slot meshes and the placement list.
#pragma once
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <vector>

#include "dravella/dv_arena_kit.h"
#include "dravella/dv_world.h"
#include "gpu/gpu_test_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/random.h"

struct DvArenaSliceTest : ::testing::Test {
    Arena* arena = nullptr;
    Arena* slice_arena = nullptr;
    Allocator alloc = {};
    DvTrack track = {};
    DvHeightfield hf = {};
    DvArenaBuild b = {};
    std::vector<f32> xs, ys, zs, txs, tzs, slopes, curvs, banks;
    std::vector<f32> road, lap;
    std::vector<u16> heights;

    void SetUp() override {
        gpu_test_main_lane();
        arena = arena_create(KX_MB(256), 0);
        slice_arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&alloc, arena);
        make_track(2400.0f, 0.0f);
    }
    void TearDown() override {
        arena_destroy(slice_arena);
        arena_destroy(arena);
    }

    // A straight road of lap length L with curvature k everywhere and half width 12.
    void make_track(f32 L, f32 k) {
        const u32 n = (u32)(L / 2.0f);
        xs.assign(n, 0.0f), ys.assign(n, 0.0f), zs.resize(n), txs.assign(n, 0.0f), tzs.assign(n, 1.0f);
        slopes.assign(n, 0.0f), curvs.assign(n, k), banks.assign(n, 0.0f);
        for (u32 i = 0; i < n; ++i) zs[i] = 2.0f * (f32)i;
        track = {};
        track.lap_length = L;
        track.spacing = 2.0f;
        track.half_width = 12.0f;
        track.count = n;
        track.x = xs.data(), track.y = ys.data(), track.z = zs.data();
        track.tangent_x = txs.data(), track.tangent_z = tzs.data();
        track.slope = slopes.data(), track.curvature = curvs.data(), track.bank = banks.data();
    }

    // A ready heightfield over x in [-size/2, size/2], z in [zmin, zmin + size] with cells of `cell`.
    void make_heightfield(f32 size, f32 cell, f32 zmin, const std::function<f32(f32, f32)>& road_distance,
                          const std::function<f32(f32, f32)>& ground = {}) {
        const u32 cells = (u32)(size / cell), dim = cells + 1;
        road.resize((size_t)dim * dim), lap.resize((size_t)dim * dim), heights.resize((size_t)dim * dim);
        hf = {};
        hf.cell = cell, hf.cells = cells, hf.dimension = dim, hf.extent = size;
        hf.origin_x = -0.5f * size, hf.origin_z = zmin;
        for (u32 j = 0; j < dim; ++j) {
            for (u32 i = 0; i < dim; ++i) {
                const f32 x = hf.origin_x + cell * (f32)i, z = hf.origin_z + cell * (f32)j;
                road[(size_t)j * dim + i] = road_distance(x, z);
                lap[(size_t)j * dim + i] = z;
                const f32 g = ground ? ground(x, z) : 0.0f;
                heights[(size_t)j * dim + i] = (u16)lroundf(g / 100.0f / 1.52590219e-05f);
            }
        }
        hf.road_distance = road.data(), hf.lap_distance = lap.data();
        hf.terrain.heights = heights.data(), hf.terrain.res = dim;
        hf.terrain.origin_x = hf.origin_x, hf.terrain.origin_z = hf.origin_z;
        hf.terrain.size_x = size, hf.terrain.size_z = size;
        hf.terrain.base = 0.0f, hf.terrain.height_scale = 100.0f;
        hf.road_half_width = track.half_width;
        hf.ready = 1;
    }

    // A build of `world` with its meshes, the builder begun for slice s.
    void begin(u32 world, u32 s = 0) {
        dv_arena_build_init(&b, &alloc, &track, &hf, world);
        dv_arena_build_meshes(&b, arena);
        dv_arena_slice_centre(&b, s);
        arena_reset(slice_arena);
        MeshBuilderDesc d = {};
        d.slot_count = DV_ARENA_SLOTS;
        d.attributes = PG_MESH_ATTR_COLORS;
        mesh_builder_begin(&b.builder, slice_arena, &d);
    }

    const PgMesh* slot(u32 k) { return b.builder.used[k] ? mesh_builder_slot(&b.builder, k) : nullptr; }
    u32 verts(u32 k) { return slot(k) ? slot(k)->positions.count : 0; }
    // Bounds of slot k in world coordinates.
    aabb bounds(u32 k) {
        aabb box;
        pg_mesh_bounds(&box, slot(k));
        box.min = v3_add(box.min, v3{b.centre[0], b.centre[1], b.centre[2]});
        box.max = v3_add(box.max, v3{b.centre[0], b.centre[1], b.centre[2]});
        return box;
    }
    u32 colliders(u32 kind) {
        u32 n = 0;
        for (u32 i = 0; i < b.placement_count; ++i) n += b.placements[i].species == DV_ARENA_COLLIDER_SPECIES &&
                                                         b.placements[i].collider_override == kind;
        return n;
    }
};
