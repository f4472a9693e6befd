// Heightfield terrain collider: a grid of i16 height samples, two triangles per cell, and a
// pyramid of 8 x 8 blocks (patches of cells, tiles of patches, quarters of tiles, sections of
// quarters) holding the height range of every cell and block and which triangles exist.
//
// Grid: rows x cols cells over (rows + 1) x (cols + 1) samples, row-major; sample (r, c) with value
// h lies at local (c * scale.x, h * scale.y, r * scale.z). Cell (row, col) has corners P00 (row,
// col), P10 (row, col + 1), P01 (row + 1, col), P11 (row + 1, col + 1) and is split by its
// diagonal bit: 1 gives triangles P00 P01 P10 and P01 P11 P10, 0 gives P00 P01 P11 and
// P00 P11 P10; flat cells face +y. A triangle's feature id is 2 * (row * cols + col) + triangle.
//
// Rules for callers:
// - The samples belong to the caller; the four level arrays come from the build's arena. Both
//   must outlive every collider that points at them.
// - After the build everything is read only: walks, triangles and normals run on any lanes.
// - Walks take cell ranges and heights in sample units (see terrain_collider_walk).
#pragma once
#include "engine/physics/physics_shapes.h"

struct Arena;

// One block of any level: 8 x 8 entries, entry k at row k / 8, column k % 8 of the block.
struct TerrainBlock {
    i16 min;  // lowest entry minimum (0x7FFF while the block has no entry)
    i16 max;  // highest entry maximum (-32768 while the block has no entry)
    i16 x0;   // first column of the block, in units of the level below (cells for patches)
    i16 z0;   // first row, in the same units
    u64 diagonal;  // patches: bit k = entry k's cell uses diagonal bit 1; zero above
    u64 first;     // patches: triangle 0 of entry k exists; above: child k has any triangle
    u64 second;    // patches: triangle 1 of entry k exists; zero above
    i16 cell_min[64];
    i16 cell_max[64];
};
static_assert(sizeof(TerrainBlock) == 288 && offsetof(TerrainBlock, cell_min) == 32, "TerrainBlock layout");

// The bit arrays are optional, indexed by cell index (bit i % 64 of word i / 64): no diagonal array
// means diagonal 0 everywhere, no first or second array means that triangle exists in every cell.
Collider terrain_collider_build(const i16* heights, i32 rows, i32 cols, v3 scale, const u64* diagonal,
                                const u64* first, const u64* second, Arena* arena);

// Called once per patch that holds matching cells; bit k of `cells` is the patch's entry k.
typedef void (*TerrainWalkFn)(const TerrainBlock* patch, u64 cells, void* user);

// Visits every cell with x0 <= col <= x1, z0 <= row <= z1, at least one existing triangle and a
// height range [cell_min, cell_max] meeting [hmin, hmax] (ends count). Blocks in row-major order
// at every level; each patch reported at most once. Ranges outside the grid are clamped.
void terrain_collider_walk(const TerrainCollider* terrain, i32 x0, i32 z0, i32 x1, i32 z1, i16 hmin, i16 hmax,
                           TerrainWalkFn fn, void* user);

// The two triangles of a cell as nine f32 each (p0, p1, p2, local), for the given diagonal bit.
void terrain_collider_cell_triangles(const TerrainCollider* terrain, i32 row, i32 col, u32 diagonal, f32 out0[9],
                                     f32 out1[9]);

// Unit normal of one triangle turned to +y; zero for a cell outside the grid, a missing triangle
// or a degenerate one.
v3* terrain_collider_triangle_normal(v3* out, const TerrainCollider* terrain, i32 row, i32 col, u32 triangle);

static inline u32 terrain_collider_feature(const TerrainCollider* t, i32 row, i32 col, u32 triangle) {
    return 2u * (u32)(row * t->cols + col) + triangle;
}
