// Shared fixture of the scenery tests: a ready heightfield whose road grids are those of a circle
// about the origin (the track of DvCircleTrack), over a terrain rising gently along +x.
#pragma once
#include <math.h>

#include <vector>

#include "dv_terrain_fixture.h"

// A ready heightfield over a square of `size` m (cells of `cell` m) about the origin whose road
// grids are those of the circle of radius R, and a terrain rising gently along +x.
struct DvGround {
    std::vector<f32> road, lap;
    std::vector<u16> heights;
    DvHeightfield hf = {};
    DvGround(f32 R, f32 size, f32 cell) {
        const u32 cells = (u32)(size / cell), dim = cells + 1;
        hf.cell = cell, hf.cells = cells, hf.dimension = dim, hf.extent = size;
        hf.origin_x = hf.origin_z = -0.5f * size;
        for (u32 j = 0; j < dim; ++j)
            for (u32 i = 0; i < dim; ++i) {
                const f64 x = hf.origin_x + (f64)cell * i, z = hf.origin_z + (f64)cell * j, r = sqrt(x * x + z * z);
                road.push_back((f32)KX_MIN(fabs(r - R), 255.0));
                lap.push_back((f32)(fmod(atan2(z, x) + 2.0 * M_PI, 2.0 * M_PI) * R));
                heights.push_back((u16)(20000 + 30000 * i / cells));
            }
        hf.road_distance = road.data(), hf.lap_distance = lap.data();
        hf.terrain = TerrainHeightfield{heights.data(), dim, hf.origin_x, hf.origin_z, size, size, -10.0f, 100.0f};
        hf.ready = 1;
    }
};

