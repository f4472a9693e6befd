// Terrain heightfield: the read-only view of one built terrain (a square grid of 16-bit heights on a
// rectangle of the x-z plane) and the height, normal, containment and ray queries on it.
//
// Sample (column i, row j) is heights[j * res + i]; columns run along +x, rows along +z. Each cell is
// split along the diagonal from (i+1, j) to (i, j+1): the lower triangle holds (i, j), (i+1, j),
// (i, j+1); the upper one (i+1, j+1), (i+1, j), (i, j+1). A sample h stands for the world height
// (h * height_scale) * 1.52590219e-05 + base.
//
// Rules for callers:
// - The view does not own its samples; they belong to the terrain that handed it out.
// - The queries are pure: no allocation, no state, callable from any thread and lane at once. They
//   do not check the heights pointer or res (at least 2): pass the view of a built terrain.
#pragma once
#include "lib/vec_math.h"

struct TerrainHeightfield {
    const u16* heights;  // res x res samples, row-major
    u32 res;             // samples per side
    f32 origin_x, origin_z;  // world position of sample (0, 0)
    f32 size_x, size_z;      // world extent of the grid
    f32 base;                // world height of sample value 0
    f32 height_scale;        // world height span of the full 16-bit range
};

f32 terrain_height_at(const TerrainHeightfield* view, f32 x, f32 z);
// Also writes the unit normal of the triangle holding the point when `normal` is not null. Points
// outside the grid take the nearest edge position.
f32 terrain_height_normal_at(const TerrainHeightfield* view, f32 x, f32 z, v3* normal);
// 1 when origin + margin <= (x, z) <= origin + size - margin on both axes; NaN gives 0.
b32 terrain_contains_xz(const TerrainHeightfield* view, f32 x, f32 z, f32 margin);
// Ray parameter t (in multiples of dir) of the first hit, or -1 on a miss or a hit beyond max_t.
f32 terrain_raycast(const TerrainHeightfield* view, v3 origin, v3 dir, f32 max_t);
// Moller-Trumbore; -1 when parallel or outside; a negative t means the triangle is behind.
f32 terrain_ray_triangle(v3 origin, v3 dir, v3 a, v3 b, v3 c);
