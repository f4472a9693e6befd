/*
 * Builds and queries a four-level min/max hierarchy over a heightfield terrain collider.
 * terrain_collider_build reads a (rows+1) x (cols+1) grid of i16 samples and fills patches of 8x8
 * cells. It then fills tiles, quarters and sections, each block summarising 8x8 blocks of the
 * level below with per-entry height bounds and presence bits. terrain_collider_walk descends from
 * the highest allocated level and prunes entries whose height range or cell span misses the query
 * box. It hands each patch's surviving cells to a callback as a 64-bit mask. The collider stores
 * the heights pointer, and the triangle helpers rebuild a cell's two triangles from those samples
 * on demand.
 */
#include "engine/physics/physics_terrain.h"

#include <emmintrin.h>
#include <string.h>

#include "lib/allocator_arena_native.h"

// Rounds up the count of 8-wide groups: 100 cells give 13 patches, then 2 tiles, 1 quarter and 1
// section per row.
static inline i32 ceil_div8(i32 v) { return (v + 7) / 8; }

// A level with no blocks in either direction gets a null pointer instead of an allocation.
static TerrainBlock* level_alloc(Arena* arena, i32 per_row, i32 rows) {
    if (per_row <= 0 || rows <= 0) return nullptr;
    return (TerrainBlock*)arena_alloc(arena, (u64)per_row * (u64)rows * sizeof(TerrainBlock), 16, 1);
}

// Bit i of a packed mask lives in word i/64 at bit i%64.
static inline b32 bit_of(const u64* bits, i64 i) { return (bits[i / 64] >> (i % 64)) & 1u; }

// Bounds start inverted so the first entry compared replaces both; x0/z0 are the block's first
// entry in units of the level below (cells for patches).
static void block_start(TerrainBlock* b, i32 i, i32 j) {
    b->min = 0x7FFF;
    b->max = -32768;
    b->x0 = (i16)(8 * j);
    b->z0 = (i16)(8 * i);
}

// Fills one level's blocks from the level below (child blocks of `per_row` x `rows`).
static void level_fill(TerrainBlock* level, i32 per_row, i32 rows, const TerrainBlock* below, i32 below_per_row,
                       i32 below_rows) {
    // Entry 8k+l holds the child at row 8i+k, column 8j+l of the level below; children past that
    // level's edge are skipped and their entries are not written.
    for (i32 i = 0; i < rows; ++i) {
        for (i32 j = 0; j < per_row; ++j) {
            TerrainBlock* b = &level[i * per_row + j];
            block_start(b, i, j);
            for (i32 k = 0; k < 8; ++k) {
                for (i32 l = 0; l < 8; ++l) {
                    i32 r = 8 * i + k, c = 8 * j + l;
                    if (r >= below_rows || c >= below_per_row) continue;
                    const TerrainBlock* child = &below[r * below_per_row + c];
                    b->cell_min[8 * k + l] = child->min;
                    b->cell_max[8 * k + l] = child->max;
                    if (child->min < b->min) b->min = child->min;
                    if (child->max > b->max) b->max = child->max;
                    // At this level only the first mask carries presence, set when the child has
                    // any triangle in either mask; walk_block tests first | second, so this is
                    // enough.
                    if (child->first | child->second) b->first |= 1ull << (8 * k + l);
                }
            }
        }
    }
}

Collider terrain_collider_build(const i16* heights, i32 rows, i32 cols, v3 scale, const u64* diagonal,
                                const u64* first, const u64* second, Arena* arena) {
    Collider c;
    memset(&c, 0, sizeof(c));
    c.type = ColliderType_Terrain;
    TerrainCollider* t = &c.terrain;
    t->heights = heights;
    t->rows = rows;
    t->cols = cols;
    t->scale = scale;
    // With rows or cols not positive the block counts stay zero, every level is null and the
    // collider is returned without a hierarchy.
    if (rows > 0 && cols > 0) {
        t->patches_per_row = ceil_div8(cols);
        t->patch_rows = ceil_div8(rows);
        t->tiles_per_row = ceil_div8(t->patches_per_row);
        t->tile_rows = ceil_div8(t->patch_rows);
        t->quarters_per_row = ceil_div8(t->tiles_per_row);
        t->quarter_rows = ceil_div8(t->tile_rows);
        t->sections_per_row = ceil_div8(t->quarters_per_row);
        t->section_rows = ceil_div8(t->quarter_rows);
    }
    t->patches = level_alloc(arena, t->patches_per_row, t->patch_rows);
    t->tiles = level_alloc(arena, t->tiles_per_row, t->tile_rows);
    t->quarters = level_alloc(arena, t->quarters_per_row, t->quarter_rows);
    t->sections = level_alloc(arena, t->sections_per_row, t->section_rows);
    // A collider without patches is rejected at once by terrain_collider_walk and
    // terrain_collider_triangle_normal.
    if (!t->patches) return c;

    // Samples have cols + 1 per row: cell (row, col) uses the samples at rows row and row+1 and
    // columns col and col+1.
    const i64 stride = (i64)cols + 1;
    for (i32 i = 0; i < t->patch_rows; ++i) {
        for (i32 j = 0; j < t->patches_per_row; ++j) {
            TerrainBlock* b = &t->patches[i * t->patches_per_row + j];
            block_start(b, i, j);
            for (i32 k = 0; k < 8; ++k) {
                for (i32 l = 0; l < 8; ++l) {
                    i32 row = 8 * i + k, col = 8 * j + l;
                    if (row >= rows || col >= cols) continue;
                    const i16* s0 = heights + (i64)row * stride + col;
                    const i16* s1 = s0 + stride;
                    // The cell's bounds are the min and max of its four corner samples, so every
                    // point on either of its triangles lies within [lo, hi].
                    i16 lo = KX_MIN(KX_MIN(s0[0], s0[1]), KX_MIN(s1[0], s1[1]));
                    i16 hi = KX_MAX(KX_MAX(s0[0], s0[1]), KX_MAX(s1[0], s1[1]));
                    const u32 e = (u32)(8 * k + l);
                    // The diagonal and triangle masks are indexed by cell in rows x cols order,
                    // not by the sample stride.
                    const i64 cell = (i64)row * cols + col;
                    b->cell_min[e] = lo;
                    b->cell_max[e] = hi;
                    if (lo < b->min) b->min = lo;
                    if (hi > b->max) b->max = hi;
                    if (diagonal && bit_of(diagonal, cell)) b->diagonal |= 1ull << e;
                    // A null first or second mask marks that triangle present in every cell; a
                    // null diagonal mask leaves every diagonal bit clear.
                    if (!first || bit_of(first, cell)) b->first |= 1ull << e;
                    if (!second || bit_of(second, cell)) b->second |= 1ull << e;
                }
            }
        }
    }
    // Each level is filled from the one just built, so these calls must run bottom-up in this
    // order.
    level_fill(t->tiles, t->tiles_per_row, t->tile_rows, t->patches, t->patches_per_row, t->patch_rows);
    level_fill(t->quarters, t->quarters_per_row, t->quarter_rows, t->tiles, t->tiles_per_row, t->tile_rows);
    level_fill(t->sections, t->sections_per_row, t->section_rows, t->quarters, t->quarters_per_row, t->quarter_rows);
    return c;
}

// Query state shared by the recursion; x and z ranges are inclusive cell indices already clamped
// to the grid.
struct TerrainWalk {
    const TerrainCollider* t;
    i32 x0, z0, x1, z1;
    i16 hmin, hmax;
    TerrainWalkFn fn;
    void* user;
    const TerrainBlock* levels[4];  // patches, tiles, quarters, sections
    i32 per_row[4];
    i32 rows[4];
};

static void walk_patch(const TerrainWalk* w, const TerrainBlock* p) {
    const i32 px = p->x0, pz = p->z0;
    // Local column and row range of the query inside this patch's 8x8 cells.
    const i32 lx0 = KX_MAX(w->x0 - px, 0), lx1 = KX_MIN(w->x1 - px, 7);
    const i32 lz0 = KX_MAX(w->z0 - pz, 0), lz1 = KX_MIN(w->z1 - pz, 7);
    if (lx0 > lx1 || lz0 > lz1) return;
    if (p->min > w->hmax || p->max < w->hmin) return;
    // Bits lx0..lx1 set: with lx0 = 2 and lx1 = 5, 0xFF >> 2 is 0x3F, 0xFF << 2 masked to 0xFC,
    // giving 0x3C.
    const u64 cols = (0xFFu >> (7 - lx1)) & (0xFFu << lx0) & 0xFFu;
    const u64 present = p->first | p->second;
    const __m128i hmin = _mm_set1_epi16(w->hmin);
    const __m128i hmax = _mm_set1_epi16(w->hmax);
    u64 mask = 0;
    for (i32 lz = lz0; lz <= lz1; ++lz) {
        __m128i cmin = _mm_loadu_si128((const __m128i*)(p->cell_min + 8 * lz));
        __m128i cmax = _mm_loadu_si128((const __m128i*)(p->cell_max + 8 * lz));
        // An entry misses when hmin > cell_max or cell_min > hmax.
        __m128i miss = _mm_or_si128(_mm_cmpgt_epi16(hmin, cmax), _mm_cmpgt_epi16(cmin, hmax));
        // Packing duplicates the eight 16-bit results into 8 bytes twice; the low 8 movemask bits
        // are one miss flag per column, inverted into hits.
        u32 hit = ~(u32)_mm_movemask_epi8(_mm_packs_epi16(miss, miss)) & 0xFFu;
        // A cell survives only when it is in range, has a triangle and overlaps the height band;
        // its bit is 8 * lz + lx.
        u64 bits = cols & ((present >> (8 * lz)) & 0xFFu) & hit;
        mask |= bits << (8 * lz);
    }
    // The callback runs at most once per patch, and only when some cell survives.
    if (mask) w->fn(p, mask, w->user);
}

// Descends into block b of level lv (1 tiles, 2 quarters, 3 sections); its entries are blocks of
// level lv - 1, each spanning g cells a side.
static void walk_block(const TerrainWalk* w, i32 lv, const TerrainBlock* b) {
    // Cells a child block of level lv - 1 spans per side: 8 for a patch, 64 for a tile, 512 for a
    // quarter.
    static const i32 spans[4] = {1, 8, 64, 512};
    const i32 g = spans[lv];
    const u64 present = b->first | b->second;
    for (i32 k = 0; k < 64; ++k) {
        if (!((present >> k) & 1u)) continue;
        if (b->cell_min[k] > w->hmax || b->cell_max[k] < w->hmin) continue;
        const i32 row = b->z0 + k / 8, col = b->x0 + k % 8;
        if (row >= w->rows[lv - 1] || col >= w->per_row[lv - 1]) continue;
        // The child's cells run from g*col to g*col + g - 1 and it is skipped when that span
        // misses [x0, x1]; products are widened to i64.
        if ((i64)g * col > w->x1 || (i64)g * col + g - 1 < w->x0) continue;
        if ((i64)g * row > w->z1 || (i64)g * row + g - 1 < w->z0) continue;
        const TerrainBlock* child = &w->levels[lv - 1][row * w->per_row[lv - 1] + col];
        if (lv == 1)
            walk_patch(w, child);
        else
            walk_block(w, lv - 1, child);
    }
}

void terrain_collider_walk(const TerrainCollider* t, i32 x0, i32 z0, i32 x1, i32 z1, i16 hmin, i16 hmax,
                           TerrainWalkFn fn, void* user) {
    TerrainWalk w;
    w.t = t;
    w.x0 = KX_MAX(x0, 0);
    w.z0 = KX_MAX(z0, 0);
    // Clamping keeps the range inside the grid, so a box wholly off the terrain returns before any
    // callback.
    w.x1 = KX_MIN(x1, t->cols - 1);
    w.z1 = KX_MIN(z1, t->rows - 1);
    if (w.x0 > w.x1 || w.z0 > w.z1 || !t->patches) return;
    w.hmin = hmin;
    w.hmax = hmax;
    w.fn = fn;
    w.user = user;
    w.levels[0] = t->patches;
    w.levels[1] = t->tiles;
    w.levels[2] = t->quarters;
    w.levels[3] = t->sections;
    w.per_row[0] = t->patches_per_row;
    w.per_row[1] = t->tiles_per_row;
    w.per_row[2] = t->quarters_per_row;
    w.per_row[3] = t->sections_per_row;
    w.rows[0] = t->patch_rows;
    w.rows[1] = t->tile_rows;
    w.rows[2] = t->quarter_rows;
    w.rows[3] = t->section_rows;
    i32 top = 3;
    while (top > 0 && !w.levels[top]) --top;
    if (top == 0) {
        for (i32 r = w.z0 / 8; r <= w.z1 / 8; ++r)
            for (i32 c = w.x0 / 8; c <= w.x1 / 8; ++c) walk_patch(&w, &t->patches[r * t->patches_per_row + c]);
        return;
    }
    const i32 n = w.rows[top] * w.per_row[top];
    // Top-level blocks are tested only on height and presence; cell spans are checked per child
    // inside walk_block.
    for (i32 i = 0; i < n; ++i) {
        const TerrainBlock* b = &w.levels[top][i];
        if (b->min <= hmax && b->max >= hmin && (b->first | b->second)) walk_block(&w, top, b);
    }
}

// Column maps to x and row to z, each scaled, with the raw height scaled into y.
static inline v3 sample_point(const TerrainCollider* t, i32 row, i32 col) {
    f32 h = (f32)t->heights[(i64)row * (t->cols + 1) + col];
    return v3{(f32)col * t->scale.x, h * t->scale.y, (f32)row * t->scale.z};
}

static inline void put3(f32* out, v3 a, v3 b, v3 c) {
    const v3 p[3] = {a, b, c};
    memcpy(out, p, sizeof(p));
}

void terrain_collider_cell_triangles(const TerrainCollider* t, i32 row, i32 col, u32 diagonal, f32 out0[9],
                                     f32 out1[9]) {
    const v3 p00 = sample_point(t, row, col), p10 = sample_point(t, row, col + 1);
    const v3 p01 = sample_point(t, row + 1, col), p11 = sample_point(t, row + 1, col + 1);
    // A set diagonal bit splits the cell along the p01 to p10 edge; otherwise along p00 to p11.
    if (diagonal) {
        put3(out0, p00, p01, p10);
        put3(out1, p01, p11, p10);
    } else {
        put3(out0, p00, p01, p11);
        put3(out1, p00, p11, p10);
    }
}

v3* terrain_collider_triangle_normal(v3* out, const TerrainCollider* t, i32 row, i32 col, u32 triangle) {
    *out = v3{0.0f, 0.0f, 0.0f};
    // Out-of-range cells, a triangle index above 1, a missing triangle and a degenerate triangle
    // all leave the zero normal.
    if (row < 0 || col < 0 || row >= t->rows || col >= t->cols || !t->patches || triangle > 1) return out;
    const TerrainBlock* p = &t->patches[(row / 8) * t->patches_per_row + col / 8];
    const u32 e = (u32)(8 * (row % 8) + col % 8);
    const u64 bits = triangle == 0 ? p->first : p->second;
    if (!((bits >> e) & 1u)) return out;
    f32 tri[2][9];
    terrain_collider_cell_triangles(t, row, col, (u32)((p->diagonal >> e) & 1u), tri[0], tri[1]);
    const f32* q = tri[triangle];
    v3 p0 = {q[0], q[1], q[2]}, p1 = {q[3], q[4], q[5]}, p2 = {q[6], q[7], q[8]};
    v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
    // The normal is flipped to point toward +y, so the winding order of the two triangles does not
    // matter.
    if (n.y < 0.0f) n = v3_neg(n);
    f32 len_sq = v3_length_sq(n);
    if (len_sq < 1e-20f) return out;
    const f32 len = __builtin_sqrtf(len_sq);
    *out = v3{n.x / len, n.y / len, n.z / len};
    return out;
}
