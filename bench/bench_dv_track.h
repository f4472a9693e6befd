// The track the game's benchmarks run on: world 0's circuit (KESH DUNES) as selection places it
// (80 % in plan, heights compressed to 75 % about 12 m), built at 2 m spacing with its shortcuts.
#pragma once
#include <vector>

#include "dravella/dv_circuits.h"
#include "dravella/dv_track.h"
#include "lib/log.h"

inline void bench_kesh_dunes_track(DvTrack* out, Allocator* a) {
    std::vector<v3> points;
    for (u32 i = 0; i < DV_LAYOUT_POINTS; ++i) {
        v3 p;
        dv_track_layout_point(&p, 0, i);
        points.push_back(v3{0.8f * p.x, 12.0f + 0.75f * (p.y - 12.0f), 0.8f * p.z});
    }
    std::vector<f32> checkpoints = {0.0f, 0.12f, 0.43f, 0.57f, 0.88f, 0.95f};
    DvTrackConfig c = {};
    fixed_string64_set(&c.name, "KESH DUNES");
    c.road_width = 34.0f;
    c.bank_factor = 4.0f;
    c.max_bank = 0.06f;
    c.sample_spacing = 2.0f;
    c.shortcuts = 1;
    c.points.data = points.data();
    c.points.count = c.points.capacity = (u32)points.size();
    c.checkpoints.data = checkpoints.data();
    c.checkpoints.count = c.checkpoints.capacity = (u32)checkpoints.size();
    const i32 level = log_get_min_level();
    log_set_min_level(LOG_WARN);  // the build's shortcut lines
    dv_track_build(out, &c, a);
    log_set_min_level(level);
}

// The full-size terrain of that world, as selection scales it (3200 m at 4 m cells, a 180 m band),
// with a 5400 m backdrop of 32 m cells and no plateaus, buttes or far mesas.
inline DvTerrainConfig bench_kesh_dunes_terrain(void) {
    DvTerrainConfig t = {};
    t.seed = 5;
    t.size = 3200.0f;
    t.cell = 4.0f;
    t.band = 180.0f;
    t.floor_height = 10.0f;
    t.dunes_amplitude = 14.0f;
    t.dunes_scale = 160.0f;
    t.warp_amplitude = 60.0f;
    t.warp_scale = 400.0f;
    t.terrace_step = 9.0f;
    t.terrace_sharpness = 0.3f;
    t.terrace_strength = 0.4f;
    t.rock_detail = 1.5f;
    t.floor_noise = 0.1f;
    t.section_gap = 120.0f;
    t.section_blend = 30.0f;
    t.shoulder = 8.0f;
    t.crown = 0.12f;
    t.berm_height = 0.2f;
    t.berm_offset = 3.0f;
    t.berm_width = 6.0f;
    t.backdrop_extent = 5400.0f;
    t.backdrop_cell = 32.0f;
    return t;
}
