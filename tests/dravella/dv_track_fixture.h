// Shared fixture of the circuit and track tests: the main lane's thread context, an arena for the
// built tracks, and helpers that fill track and terrain configs the way a scene load does.
#pragma once
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "dravella/dv_track.h"
#include "gpu/gpu_test_support.h"
#include "lib/thread_context.h"
#include "test_support.h"

// An array of `values` from `a`; `own` records `a` as its owner, as the scene loader does for
// component storage.
template <typename T>
inline DynArray dv_test_array(Allocator* a, const std::vector<T>& values, bool own = false, u32 capacity = 0) {
    DynArray d = {};
    d.capacity = KX_MAX((u32)values.size(), capacity);
    d.count = (u32)values.size();
    if (d.capacity) {
        d.data = allocator_alloc(a, (u64)d.capacity * sizeof(T), 16, 1);
        if (!values.empty()) memcpy(d.data, values.data(), values.size() * sizeof(T));
    }
    d.allocator = own ? a : nullptr;
    return d;
}

// The control points of world `w`'s circuit as selection places them (80 % in plan, heights
// compressed to 75 % about 12 m).
inline std::vector<v3> dv_test_selected_points(u32 w) {
    std::vector<v3> out;
    for (u32 i = 0; i < DV_LAYOUT_POINTS; ++i) {
        v3 p;
        dv_track_layout_point(&p, w, i);
        out.push_back(v3{0.8f * p.x, 12.0f + 0.75f * (p.y - 12.0f), 0.8f * p.z});
    }
    return out;
}

struct DvTrackTest : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc = {};

    void SetUp() override {
        gpu_test_main_lane();
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override { arena_destroy(arena); }

    // A buildable track config named `name` over `points`.
    DvTrackConfig track_config(const char* name, const std::vector<v3>& points, std::vector<f32> checkpoints = {0.0f, 0.5f},
                               std::vector<DvTrackSection> sections = {}, std::vector<DvTrackJump> jumps = {}) {
        DvTrackConfig c = {};
        fixed_string64_set(&c.name, name);
        c.road_width = 36.0f;
        c.bank_factor = 4.0f;
        c.max_bank = 0.08f;
        c.sample_spacing = 2.0f;
        c.start_offset = 5.0f;
        c.shortcuts = 1;
        c.points = dv_test_array(&alloc, points);
        c.jumps = dv_test_array(&alloc, jumps);
        c.sections = dv_test_array(&alloc, sections);
        c.checkpoints = dv_test_array(&alloc, checkpoints);
        return c;
    }

    // The base terrain of the shipped prefab: seed 5, size 1000, cell 1.6, band 100, one plateau
    // whose first vertex is (10, 20) and one butte at (100, -50).
    DvTerrainConfig terrain_config(Allocator* a = nullptr, bool own = false) {
        if (!a) a = &alloc;
        DvTerrainConfig t = {};
        t.seed = 5;
        t.size = 1000.0f;
        t.cell = 1.6f;
        t.band = 100.0f;
        t.floor_height = 10.0f;
        t.dunes_amplitude = 6.0f;
        t.dunes_scale = 0.004f;
        t.warp_amplitude = 30.0f;
        t.warp_scale = 0.002f;
        t.terrace_step = 9.0f;
        t.terrace_sharpness = 0.3f;
        t.terrace_strength = 0.4f;
        t.rock_detail = 1.5f;
        t.section_gap = 120.0f;
        t.section_blend = 30.0f;
        t.berm_offset = 3.0f;
        t.berm_width = 6.0f;
        t.far_mesas = 1;
        t.far_inner_radius = 600.0f;
        t.far_scale = 0.003f;
        t.far_threshold = 0.2f;
        t.far_height = 150.0f;
        t.backdrop_extent = 1700.0f;
        t.backdrop_cell = 16.0f;
        DvTerrainPlateau p = {};
        p.height = 60.0f;
        p.apron = 40.0f;
        p.cliff = 12.0f;
        p.polygon = dv_test_array(a, std::vector<v2>{{10, 20}, {60, 20}, {60, 80}}, own);
        t.plateaus = dv_test_array(a, std::vector<DvTerrainPlateau>{p}, own);
        t.buttes = dv_test_array(a, std::vector<DvTerrainButte>{{100, -50, 30, 45, 20, 8}}, own);
        return t;
    }
};

inline bool dv_finite_sample(const DvTrackSample& s) {
    const f32 v[] = {s.x, s.y, s.z, s.tangent_x, s.tangent_z, s.side_x, s.side_z, s.slope, s.bank, s.curvature};
    for (f32 x : v)
        if (!isfinite(x)) return false;
    return true;
}
