// Shared fixture of the world terrain and track-side spot tests: a hand-made circular track (with an
// optional shortcut across a chord), a small terrain configuration around it, and a lane harness
// that runs a row function over lane_range shares on real threads.
#pragma once
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <thread>
#include <vector>

#include "dravella/dv_world_terrain.h"
#include "lib/lanes.h"
#include "lib/memory.h"

// Calls fn(first, end) for every lane's share of count rows, lanes > 1 on threads of their own.
inline void dv_run_lanes(u32 lanes, u32 count, const std::function<void(u32, u32)>& fn) {
    std::vector<std::thread> threads;
    for (u32 l = 0; l < lanes; ++l) {
        u64 r = lane_range(l, lanes, count);
        u32 a = (u32)r, b = (u32)(r >> 32);
        if (lanes == 1)
            fn(a, b);
        else
            threads.emplace_back(fn, a, b);
    }
    for (std::thread& t : threads) t.join();
}

// A closed circle of radius R about the origin, counter-clockwise seen from +y (tangent
// (-sin, cos), side vector pointing inwards), n samples, heights 10 + 3 sin(angle), bank `bank`.
struct DvCircleTrack {
    std::vector<f32> x, y, z, tx, tz, slope, curvature, bank;
    std::vector<DvTrackSample> shortcut;
    DvTrack t = {};
    f32 R = 100.0f;
    DvCircleTrack(u32 n, f32 radius, f32 bank_value = 0.0f, f32 half_width = 12.0f) : R(radius) {
        for (u32 k = 0; k < n; ++k) {
            f32 a = 2.0f * (f32)M_PI * (f32)k / (f32)n;
            x.push_back(R * cosf(a)), z.push_back(R * sinf(a)), y.push_back(10.0f + 3.0f * sinf(a));
            tx.push_back(-sinf(a)), tz.push_back(cosf(a));
            slope.push_back(0.0f), curvature.push_back(1.0f / R), bank.push_back(bank_value);
        }
        t.count = n;
        t.spacing = 2.0f * (f32)M_PI * R / (f32)n;
        t.lap_length = t.spacing * (f32)n;
        t.half_width = half_width;
        t.x = x.data(), t.y = y.data(), t.z = z.data();
        t.tangent_x = tx.data(), t.tangent_z = tz.data();
        t.slope = slope.data(), t.curvature = curvature.data(), t.bank = bank.data();
    }
    // Shortcut 1: the straight chord from sample `first` to sample `last`, at height `height`.
    void add_chord_shortcut(u32 first, u32 last, f32 height, f32 shortcut_bank) {
        shortcut.clear();
        f32 x0 = x[first], z0 = z[first], x1 = x[last], z1 = z[last];
        f32 len = sqrtf((x1 - x0) * (x1 - x0) + (z1 - z0) * (z1 - z0));
        for (u32 k = first; k <= last; ++k) {
            f32 f = (f32)(k - first) / (f32)(last - first);
            DvTrackSample s = {};
            s.x = x0 + (x1 - x0) * f, s.y = height, s.z = z0 + (z1 - z0) * f;
            s.tangent_x = (x1 - x0) / len, s.tangent_z = (z1 - z0) / len;
            s.side_x = -s.tangent_z, s.side_z = s.tangent_x;
            s.bank = shortcut_bank;
            shortcut.push_back(s);
        }
        DvTrackShortcut& sc = t.shortcuts[0];
        sc.first = first, sc.last = last;
        sc.start = (f32)first * t.spacing, sc.end = (f32)last * t.spacing;
        sc.length = len, sc.half_width = 18.0f;
        sc.samples = shortcut.data();
        t.shortcut_count = 1;
    }
    void add_setpiece(u32 kind, f32 start, f32 end, f32 level) {
        DvSetpiece& p = t.setpieces[t.setpiece_count++];
        p = {};
        p.kind = kind, p.start = start, p.end = end, p.level = level;
    }
};

// A 400 m square of 5 m cells about the origin with a 640 m backdrop of 20 m cells; every height
// term on (dunes, warp, terraces, rock, ledges, berm, floor noise, distant mesas from 150 m).
inline DvTerrainConfig dv_small_terrain(void) {
    DvTerrainConfig c = {};
    c.seed = 7;
    c.size = 400.0f;
    c.cell = 5.0f;
    c.band = 50.0f;
    c.floor_height = 0.0f;
    c.dunes_amplitude = 3.0f;
    c.dunes_scale = 60.0f;
    c.warp_amplitude = 10.0f;
    c.warp_scale = 150.0f;
    c.terrace_step = 6.0f;
    c.terrace_sharpness = 0.3f;
    c.terrace_strength = 0.4f;
    c.rock_detail = 1.5f;
    c.floor_noise = 0.5f;
    c.section_gap = 60.0f;
    c.section_blend = 20.0f;
    c.shoulder = 3.0f;
    c.crown = 0.3f;
    c.berm_height = 1.0f;
    c.berm_offset = 3.0f;
    c.berm_width = 4.0f;
    c.ledge = 2.0f;
    c.far_mesas = 1;
    c.far_inner_radius = 150.0f;
    c.far_scale = 0.01f;
    c.far_threshold = 0.0f;
    c.far_height = 40.0f;
    c.backdrop_extent = 320.0f;
    c.backdrop_cell = 20.0f;
    return c;
}

struct DvTerrainTest : ::testing::Test {
    Arena* world_arena = nullptr;
    Arena* build_arena = nullptr;
    Allocator world = {}, build = {};
    DvTerrainGen gen = {};
    DvHeightfield hf = {};

    void SetUp() override {
        world_arena = arena_create(KX_MB(64), 0);
        build_arena = arena_create(KX_MB(128), 0);
        allocator_from_arena(&world, world_arena);
        allocator_from_arena(&build, build_arena);
    }
    void TearDown() override {
        arena_destroy(build_arena);
        arena_destroy(world_arena);
    }
    void init(const DvTrack& t, const DvTerrainConfig& c, u32 make_textures = 0) {
        dv_terrain_gen_init(&gen, &t, &c, &hf, &world, &build, make_textures);
    }
    // Stamping and the road field over every row on `lanes` lanes.
    void stamp(const DvTrack& t, u32 lanes = 1) {
        dv_run_lanes(lanes, hf.dimension, [&](u32 a, u32 b) { dv_route_stamp_rows(&gen, &t, &hf, a, b); });
        dv_run_lanes(lanes, hf.dimension, [&](u32 a, u32 b) { dv_road_field_rows(&gen, &hf, a, b); });
    }
    // Every Terrain row, then every Backdrop row, on `lanes` lanes.
    void rows(const DvTrack& t, std::vector<f32>* terrain, std::vector<f32>* backdrop, u32 lanes = 1) {
        u32 d = hf.dimension, bd = gen.backdrop_dimension;
        terrain->assign((size_t)d * d, 0.0f);
        backdrop->assign((size_t)bd * bd, 0.0f);
        dv_run_lanes(lanes, d, [&](u32 a, u32 b) {
            for (u32 j = a; j < b; ++j) dv_terrain_row(&gen, &t, &hf, j, terrain->data() + (size_t)j * d);
        });
        dv_run_lanes(lanes, bd, [&](u32 a, u32 b) {
            for (u32 j = a; j < b; ++j) dv_terrain_backdrop_row(&gen, &hf, j, backdrop->data() + (size_t)j * bd);
        });
    }
    u32 index(u32 i, u32 j) const { return i + j * hf.dimension; }
    f64 px(u32 i) const { return (f64)hf.origin_x + (f64)i * hf.cell; }
    f64 pz(u32 j) const { return (f64)hf.origin_z + (f64)j * hf.cell; }
    f64 natural(f64 x, f64 z) const { return dv_terrain_ridges(&gen, x, z, dv_terrain_height(&gen, x, z)); }
};
