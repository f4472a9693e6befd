/*
 * Exercises the terrain collider, which is built from a (rows + 1) × (cols + 1) grid of i16
 * heights. The tests check level sizes, per-patch cell masks and height bounds, triangle normals,
 * vertices and feature ids, and the range walk. The Terrain fixture owns the arena and the heights
 * that the build receives. walk() runs terrain_collider_walk with log_cells as the callback, which
 * expands each patch's 64-bit mask into (row, col) counts and records the order the patches arrive
 * in. Patches cover 8 × 8 cells, as the k / 8, k % 8 decoding shows, and the randomised test
 * compares every walk against a direct scan of the samples.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/physics/physics_terrain.h"
#include "physics_test_support.h"

namespace {

// heights is declared before c and the build runs in the constructor body after the move, so
// heights.data() points into the buffer this struct owns; the arena member lives exactly as long
// as the collider.
struct Terrain {
    TestArena arena;
    std::vector<i16> heights;
    Collider c;
    // rows and cols count cells, not samples. diag, first and second are optional per-cell bit
    // arrays, with bit r * cols + c standing for cell (r, c), as the brute-force test indexes
    // them.
    Terrain(i32 rows, i32 cols, std::vector<i16> h, v3 scale = {1, 1, 1}, const u64* diag = nullptr,
            const u64* first = nullptr, const u64* second = nullptr)
        : heights(std::move(h)) {
        c = terrain_collider_build(heights.data(), rows, cols, scale, diag, first, second, arena.arena);
    }
    const TerrainCollider* t() const { return &c.terrain; }
};

// Cells reported by a walk, as (row, col) -> count, with the patches seen in order.
struct WalkLog {
    std::map<std::pair<int, int>, int> cells;
    std::vector<const TerrainBlock*> patches;
};

// Bit k of mask is local cell (k / 8, k % 8) of the patch, so k = 9 in the patch at (8, 8) is cell
// (9, 9). Counting rather than inserting lets a cell reported twice show up as a count of 2.
void log_cells(const TerrainBlock* patch, u64 mask, void* user) {
    WalkLog* w = (WalkLog*)user;
    w->patches.push_back(patch);
    for (int k = 0; k < 64; ++k)
        if ((mask >> k) & 1) w->cells[{patch->z0 + k / 8, patch->x0 + k % 8}]++;
}

WalkLog walk(const TerrainCollider* t, i32 x0, i32 z0, i32 x1, i32 z1, i16 hmin, i16 hmax) {
    WalkLog w;
    terrain_collider_walk(t, x0, z0, x1, z1, hmin, hmax, log_cells, &w);
    return w;
}

// One sample per grid corner, so rows = 0 still yields cols + 1 samples.
std::vector<i16> flat(i32 rows, i32 cols, i16 h) { return std::vector<i16>((rows + 1) * (cols + 1), h); }

}  // namespace

TEST(TerrainCollider, TenByTenPyramid) {
    // The sample at row r, column c is c + 3r, rising 1 per column and 3 per row, so corner (10,
    // 10) is 10 + 30 = 40.
    std::vector<i16> h((11) * (11));
    for (int i = 0; i < 121; ++i) h[i] = (i16)(i % 11 + 3 * (i / 11));
    Terrain t(10, 10, h);
    const TerrainCollider* tc = t.t();
    // Ten cells need two 8-cell patches per axis, and everything else fits in a single tile,
    // quarter and section.
    EXPECT_EQ(tc->patches_per_row, 2);
    EXPECT_EQ(tc->patch_rows, 2);
    EXPECT_EQ(tc->tiles_per_row * tc->tile_rows, 1);
    EXPECT_EQ(tc->quarters_per_row * tc->quarter_rows, 1);
    EXPECT_EQ(tc->sections_per_row * tc->section_rows, 1);
    // Patches are row-major 2 × 2, so index 3 is patch row 1, column 1, starting at cell (8, 8).
    const TerrainBlock* p11 = &tc->patches[3];
    EXPECT_EQ(p11->x0, 8);
    EXPECT_EQ(p11->z0, 8);
    for (int k = 0; k < 64; ++k) {
        // Only cells 8 and 9 of each axis exist in this patch; the other 60 mask bits must stay
        // clear and their maxima zero.
        const bool inside = k / 8 < 2 && k % 8 < 2;
        EXPECT_EQ((bool)((p11->first >> k) & 1), inside) << k;
        EXPECT_EQ((bool)((p11->second >> k) & 1), inside) << k;
        if (!inside) {
            EXPECT_EQ(p11->cell_max[k], 0);
        }
    }
    // Cell (9, 9): corners 9 + 27, 10 + 27, 9 + 30, 10 + 30.
    EXPECT_EQ(p11->cell_min[8 * 1 + 1], 36);
    EXPECT_EQ(p11->cell_max[8 * 1 + 1], 40);
    // The section bounds span the whole grid: 0 at sample (0, 0) and 40 at (10, 10).
    EXPECT_EQ(tc->sections[0].min, 0);
    EXPECT_EQ(tc->sections[0].max, 40);
    // 0x303 sets bits 0, 1, 8 and 9, which are the 2 × 2 patch slots at a row stride of 8.
    EXPECT_EQ(tc->tiles[0].first, 0x303ull);  // four patches present
    // A wide walk is clamped to columns and rows 0..9 and reports each cell once.
    WalkLog all = walk(tc, -5, -5, 100, 100, -32768, 32767);
    // -5..100 clamps to 0..9 on both axes, giving 100 distinct cells, and the first and last keys
    // confirm both corners are reached.
    EXPECT_EQ(all.cells.size(), 100u);
    EXPECT_EQ(all.cells.begin()->first, std::make_pair(0, 0));
    EXPECT_EQ(all.cells.rbegin()->first, std::make_pair(9, 9));
    ASSERT_EQ(all.patches.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(all.patches[i], &tc->patches[i]);  // row-major
    // Heights above the highest sample: nothing.
    EXPECT_TRUE(walk(tc, 0, 0, 9, 9, 41, 100).cells.empty());
    // hmin = hmax = a cell's exact maximum reports it.
    WalkLog exact = walk(tc, 9, 9, 9, 9, 40, 40);
    EXPECT_EQ(exact.cells.size(), 1u);
    EXPECT_EQ(walk(tc, 9, 9, 9, 9, 41, 41).cells.size(), 0u);
    EXPECT_EQ(walk(tc, 9, 9, 9, 9, 35, 35).cells.size(), 0u);
    // Reversed ranges visit nothing.
    EXPECT_TRUE(walk(tc, 5, 0, 4, 9, -100, 100).cells.empty());
}

TEST(TerrainCollider, TrianglesNormalsAndFeatures) {
    // One cell with only triangle 1, diagonal bit 1: h00 = 0, h10 = 1, h01 = 1, h11 = 2.
    const u64 diag = 1, first = 0, second = 1;
    Terrain t(1, 1, {0, 1, 1, 2}, v3{1, 1, 1}, &diag, &first, &second);
    const TerrainCollider* tc = t.t();
    EXPECT_EQ(walk(tc, 0, 0, 0, 0, -10, 10).cells.size(), 1u);
    v3 n;
    // first = 0 removes triangle 0 of the only cell, so its normal comes back as zero.
    terrain_collider_triangle_normal(&n, tc, 0, 0, 0);
    EXPECT_EQ(n.x, 0);
    EXPECT_EQ(n.y, 0);
    EXPECT_EQ(n.z, 0);
    terrain_collider_triangle_normal(&n, tc, 0, 0, 1);
    // The plane y = x + z has normal (-1, 1, -1), which normalises by dividing by sqrt(3).
    const f32 r3 = 1.0f / sqrtf(3.0f);
    EXPECT_NEAR(n.x, -r3, 1e-6f);
    EXPECT_NEAR(n.y, r3, 1e-6f);
    EXPECT_NEAR(n.z, -r3, 1e-6f);
    f32 t0[9], t1[9];
    // Diagonal 1 splits the cell along P01-P10, and each vertex is (x, height, z).
    terrain_collider_cell_triangles(tc, 0, 0, 1, t0, t1);
    const f32 want0[9] = {0, 0, 0, 0, 1, 1, 1, 1, 0};  // P00, P01, P10
    const f32 want1[9] = {0, 1, 1, 1, 2, 1, 1, 1, 0};  // P01, P11, P10
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(t0[i], want0[i]) << i;
        EXPECT_EQ(t1[i], want1[i]) << i;
    }
    // Both triangles lie in the plane y = x + z.
    for (int v = 0; v < 3; ++v) {
        EXPECT_EQ(t0[3 * v + 1], t0[3 * v] + t0[3 * v + 2]);
        EXPECT_EQ(t1[3 * v + 1], t1[3 * v] + t1[3 * v + 2]);
    }
    // Outside the grid: zero.
    terrain_collider_triangle_normal(&n, tc, 1, 0, 1);
    EXPECT_EQ(n.y, 0);
    terrain_collider_triangle_normal(&n, tc, 0, -1, 1);
    EXPECT_EQ(n.y, 0);

    Terrain wide(10, 12, flat(10, 12, 0));
    // The feature id is 2 × (row × cols + col) + triangle: 2 × (3 × 12 + 4) + 1 = 81, using the 12
    // columns as the stride.
    EXPECT_EQ(terrain_collider_feature(wide.t(), 3, 4, 1), 2u * (3 * 12 + 4) + 1);
}

TEST(TerrainCollider, FlatCellsFaceUpForEitherDiagonal) {
    // 66 cells need two words, and the alternating bits mix both diagonals across the grid.
    const u64 diag[2] = {0xAAAAAAAAAAAAAAAAull, 0x5ull};
    // Scale (2, 0.25, 3) stretches x, y and z, yet a flat grid must still face straight up for
    // every cell and triangle.
    Terrain t(6, 11, flat(6, 11, 7), v3{2, 0.25f, 3}, diag);
    for (int row = 0; row < 6; ++row)
        for (int col = 0; col < 11; ++col)
            for (u32 tri = 0; tri < 2; ++tri) {
                v3 n;
                terrain_collider_triangle_normal(&n, t.t(), row, col, tri);
                EXPECT_EQ(n.x, 0);
                EXPECT_EQ(n.y, 1);
                EXPECT_EQ(n.z, 0);
            }
    // Diagonal 0 splits along P00-P11.
    f32 t0[9], t1[9];
    terrain_collider_cell_triangles(t.t(), 1, 2, 0, t0, t1);
    // Row 1, column 2 gives x = 2 × 2 = 4 to 6 and z = 1 × 3 = 3 to 6, with every height at 7 ×
    // 0.25 = 1.75.
    const f32 want0[9] = {4, 1.75f, 3, 4, 1.75f, 6, 6, 1.75f, 6};  // P00, P01, P11
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t0[i], want0[i]) << i;
}

TEST(TerrainCollider, EmptyTerrainBuildsWithoutLevels) {
    // Zero rows means no cells, so no levels are allocated and any walk comes back empty.
    Terrain t(0, 5, flat(0, 5, 0));
    EXPECT_EQ(t.t()->patches, nullptr);
    EXPECT_EQ(t.t()->sections, nullptr);
    EXPECT_EQ(t.t()->patches_per_row, 0);
    EXPECT_TRUE(walk(t.t(), 0, 0, 10, 10, -32768, 32767).cells.empty());
}

TEST(TerrainCollider, WalkEqualsBruteForce) {
    struct Size {
        i32 rows, cols;
    } sizes[] = {{7, 9}, {40, 70}, {20, 530}, {530, 9}};
    std::mt19937 rng(5);
    for (const Size& s : sizes) {
        std::uniform_int_distribution<int> hd(-300, 300);
        std::vector<i16> h((s.rows + 1) * (s.cols + 1));
        for (i16& v : h) v = (i16)hd(rng);
        const i32 cells = s.rows * s.cols;
        // One bit per cell, rounded up to whole 64-bit words.
        std::vector<u64> diag((cells + 63) / 64), first((cells + 63) / 64), second((cells + 63) / 64);
        for (size_t i = 0; i < diag.size(); ++i) {
            diag[i] = ((u64)rng() << 32) | rng();
            // The extra shifted draw ORed in sets more first bits, so more cells carry a triangle.
            first[i] = ((u64)rng() << 32) | rng() | ((u64)rng() << 17);
            second[i] = ((u64)rng() << 32) | rng();
        }
        Terrain t(s.rows, s.cols, h, v3{1, 1, 1}, diag.data(), first.data(), second.data());
        auto bit = [](const std::vector<u64>& b, i32 i) { return (b[i / 64] >> (i % 64)) & 1; };
        for (int q = 0; q < 40; ++q) {
            // Starts reach up to 10 cells beyond an edge and spans may run past the grid, which
            // exercises clamping on all four sides.
            i32 x0 = (i32)(rng() % (s.cols + 20)) - 10, x1 = x0 + (i32)(rng() % (s.cols + 5));
            i32 z0 = (i32)(rng() % (s.rows + 20)) - 10, z1 = z0 + (i32)(rng() % (s.rows + 5));
            i16 hmin = (i16)hd(rng), hmax = (i16)(hmin + (i16)(rng() % 200));
            WalkLog got = walk(t.t(), x0, z0, x1, z1, hmin, hmax);
            std::map<std::pair<int, int>, int> want;
            for (i32 r = std::max(z0, 0); r <= std::min(z1, s.rows - 1); ++r)
                for (i32 c = std::max(x0, 0); c <= std::min(x1, s.cols - 1); ++c) {
                    const i32 i = r * s.cols + c;
                    // A cell with neither triangle is never reported, whatever its heights.
                    if (!bit(first, i) && !bit(second, i)) continue;
                    const i16* p = &h[r * (s.cols + 1) + c];
                    // p[0] and p[1] are the row-r corners, and p[cols + 1] and p[cols + 2] are the
                    // row-(r + 1) corners.
                    i16 lo = std::min({p[0], p[1], p[s.cols + 1], p[s.cols + 2]});
                    i16 hi = std::max({p[0], p[1], p[s.cols + 1], p[s.cols + 2]});
                    // Inclusive overlap of [lo, hi] with [hmin, hmax], matching the hmin = hmax =
                    // 40 case above.
                    if (lo <= hmax && hi >= hmin) want[{r, c}] = 1;
                }
            EXPECT_EQ(got.cells, want) << s.rows << "x" << s.cols << " query " << q;
            std::set<const TerrainBlock*> unique(got.patches.begin(), got.patches.end());
            // Each patch is handed to the callback at most once per walk.
            EXPECT_EQ(unique.size(), got.patches.size());
            for (size_t i = 1; i < got.patches.size(); ++i) {
                const TerrainBlock* a = got.patches[i - 1];
                const TerrainBlock* b = got.patches[i];
                // Row-major inside one tile at least: never a patch above-left of the previous one
                // within the same 64-cell tile.
                if (a->z0 / 64 == b->z0 / 64 && a->x0 / 64 == b->x0 / 64) {
                    EXPECT_TRUE(b->z0 > a->z0 || (b->z0 == a->z0 && b->x0 > a->x0));
                }
            }
        }
    }
}
