/*
 * Places deterministic instances of several species over a region by giving each species a lattice
 * of cells sized 1 / sqrt(density) and deriving one jittered candidate per cell from a hash of
 * (seed, species, cell). pg_scatter_candidate filters a candidate by height, slope and weight,
 * then settles within-species spacing by comparing hash priorities with nearby cells,
 * re-evaluating those cells in check-only mode. pg_scatter walks each species' cells in chunks,
 * first computing candidates into PgScatterWork buffers and then accepting them in index order
 * through accept_fn and the circle grid. The grid is a uniform array of list heads into shared
 * link and circle arrays, so cross-species and cross-call overlap is decided by insertion order.
 * All memory is taken from the caller's Allocator.
 */
#include "engine/procgen/pg_scatter.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"

// The chunk is the number of candidates computed before any are accepted. The cell cap keeps
// lattice and grid cell counts inside the i32 and u32 casts made below; the grid allows one more.
enum : u32 { PG_SCATTER_CHUNK = 2048, PG_SCATTER_MAX_CELLS = 2147483646u };

// Scratch kept alive through PgScatterResult::work: candidate and flag buffers for one chunk, plus
// the grid used for radius checks.
struct PgScatterWork {
    PgScatterInstance* candidates;  // one chunk
    u8* accepted;
    PgScatterGrid* grid;
};

// ---- Hashing ----

static inline u32 pg_mix(u32 h) {
    // A multiply and xor-shift mix with no state, so identical inputs always give identical
    // outputs on any machine.
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}
// Folds v into h before mixing, so the order of folding matters: combining a then b differs from
// combining b then a.
static inline u32 pg_combine(u32 h, u32 v) { return pg_mix(h ^ ((h >> 2) + (h << 6) + v + 0x9e3779b9u)); }
// Keeps the top 24 bits and scales them by 2^-24, so every result is exact in f32 and lies in [0,
// 1); 0xFFFFFFFF gives 16777215 / 16777216.
static inline f32 pg_unit(u32 h) { return (f32)(h >> 8) * (1.0f / 16777216.0f); }
// Derives stream n from a cell hash. Channels in use: 0 and 1 jitter, 2 to 4 scale, 5 yaw, 6 to 9
// the random values, 10 weight, 99 priority.
static inline u32 pg_channel(u32 e, u32 n) { return pg_mix(e ^ ((e >> 2) + (e << 6) + 0x9e3779b9u + n)); }
static inline f32 pg_channel_unit(u32 e, u32 n) { return pg_unit(pg_channel(e, n)); }

f32 pg_hash_float(u32 a, u32 b) { return pg_unit(pg_mix(a ^ (b + (a << 6) + (a >> 2) + 0xf024a0c4u))); }

// Negative cell coordinates are folded in as their u32 bit patterns, so every cell, including ones
// left of or below the origin, has its own hash.
static inline u32 pg_cell_hash(u32 seed, u32 species, i32 cx, i32 cz) {
    return pg_combine(pg_combine(pg_combine(seed ^ 0x2545f491u, species), (u32)cx), (u32)cz);
}

// ---- Candidates ----

b32 pg_scatter_candidate(const PgScatterDesc* desc, u32 species, i32 cx, i32 cz, b32 check_only,
                         PgScatterInstance* out, u32* out_priority) {
    // sd is cells per unit length: cell (cx, cz) covers [cx / sd, (cx + 1) / sd). With density 4
    // (sd 2) and jitter (0.5, 0.25), cell (3, -1) lands at x 1.75, z -0.375.
    const PgScatterSpecies* sp = &desc->species[species];
    f32 sd = sqrtf(sp->density);
    u32 e = pg_cell_hash(desc->seed, species, cx, cz);
    f32 x = (pg_channel_unit(e, 0) + (f32)cx) / sd;
    f32 z = (pg_channel_unit(e, 1) + (f32)cz) / sd;
    // The region test is skipped in check-only mode so neighbours just outside the region still
    // block by spacing. That lets an area generated in parts give the same instances as the whole.
    if (!check_only &&
        (x < desc->region_min.x || x >= desc->region_max.x || z < desc->region_min.y || z >= desc->region_max.y))
        return 0;
    f32 g = desc->height_fn ? desc->height_fn(desc->user, x, z) : 0.0f;
    // When height_min >= height_max the height band is off; with no height_fn the ground height is
    // 0.
    if (sp->height_min < sp->height_max && (g < sp->height_min || g > sp->height_max)) return 0;

    v3 normal = {0.0f, 1.0f, 0.0f};
    // normal_fn receives a default up vector it may overwrite; it can return that pointer, another
    // one, or null to mean the written value.
    if (desc->normal_fn) {
        v3 given = normal;
        const v3* n = desc->normal_fn(&given, desc->user, x, z);
        normal = n ? *n : given;
    } else if (desc->height_fn) {
        // Central differences over half a unit: the normal is proportional to (h(x-0.25) -
        // h(x+0.25), 0.5, h(z-0.25) - h(z+0.25)). On flat ground dx = dz = 0, inv = 2 and the
        // normal is (0, 1, 0).
        f32 dx = desc->height_fn(desc->user, x - 0.25f, z) - desc->height_fn(desc->user, x + 0.25f, z);
        f32 dz = desc->height_fn(desc->user, x, z - 0.25f) - desc->height_fn(desc->user, x, z + 0.25f);
        f32 inv = 1.0f / sqrtf(dx * dx + 0.25f + dz * dz);
        normal = v3{dx * inv, 0.5f * inv, dz * inv};
    }
    if (sp->min_up > 0.0f && normal.y < sp->min_up) return 0;

    v3 scale = {1.0f, 1.0f, 1.0f};
    // An all-zero scale_max keeps unit scale. A uniform scale reuses the x draw for all three
    // axes, so channels 3 and 4 go unused.
    if (sp->scale_max.x != 0.0f || sp->scale_max.y != 0.0f || sp->scale_max.z != 0.0f) {
        scale.x = sp->scale_min.x + (sp->scale_max.x - sp->scale_min.x) * pg_channel_unit(e, 2);
        if (sp->uniform_scale) {
            scale.y = scale.z = scale.x;
        } else {
            scale.y = sp->scale_min.y + (sp->scale_max.y - sp->scale_min.y) * pg_channel_unit(e, 3);
            scale.z = sp->scale_min.z + (sp->scale_max.z - sp->scale_min.z) * pg_channel_unit(e, 4);
        }
    }
    f32 yaw = (sp->yaw_min != 0.0f || sp->yaw_max != 0.0f)
                  ? sp->yaw_min + (sp->yaw_max - sp->yaw_min) * pg_channel_unit(e, 5)
                  : (f32)(pg_channel(e, 5) >> 8) * 3.7450704e-7f;
    quat rotation = {0.0f, sinf(yaw / 2.0f), 0.0f, cosf(yaw / 2.0f)};
    // The up axis is blended from +y towards the ground normal by align. tilt is the shortest turn
    // from +y to that axis, built from the cross product (up.z, 0, -up.x) and w = |up| + up.y. It
    // is applied after the yaw, so the yaw stays about the instance's own up axis.
    if (sp->align > 0.0f) {
        v3 up = v3_add(v3{0.0f, 1.0f - sp->align, 0.0f}, v3_scale(normal, sp->align));
        f32 len = v3_length(up);
        if (!(up.x == 0.0f && up.z == 0.0f && up.y > 0.0f)) {
            quat tilt;
            // When up points straight down, the cross-product form degenerates, so a fixed half
            // turn about z is used instead.
            if (up.y / len <= -0.999999f) tilt = quat{0.0f, 0.0f, 1.0f, -4.371139e-8f};
            else tilt = quat_normalize_or_zero(quat{up.z, 0.0f, -up.x, len + up.y});
            rotation = quat_mul(tilt, rotation);
        }
    }
    PgScatterInstance inst;
    inst.species = species;
    inst.position = v3{x, g + sp->y_offset, z};
    inst.normal = normal;
    inst.rotation = rotation;
    inst.scale = scale;
    for (u32 k = 0; k < 4; ++k) inst.random[k] = pg_channel_unit(e, 6 + k);
    inst.hash = e;
    inst.radius = sp->radius;
    if (sp->weight_fn) {
        f32 w = sp->weight_fn(sp->user, &inst);
        // A weight that is not positive, including NaN, drops the candidate; weights of 1 or more
        // always keep it. Otherwise it is kept with probability w: with w 0.3, a draw of 0.2 keeps
        // it and a draw of 0.5 drops it.
        if (!(w > 0.0f)) return 0;
        if (w < 1.0f && w <= pg_channel_unit(e, 10)) return 0;
    }
    // The neighbour loop below recomputes this same channel for other cells, so both sides of a
    // pair see the same priorities.
    u32 priority = pg_channel(e, 99);
    if (out_priority) *out_priority = priority;
    *out = inst;
    // Check-only candidates stop before the spacing test, so neighbour evaluation recurses only
    // one level. out has already been written here, even if spacing later rejects the candidate.
    if (check_only) return 1;

    if (sp->spacing > 0.0f) {
        // Only neighbours within r cells are checked, with r capped at 4. With density 1 and
        // spacing 2.5, r is 3 and 48 cells are examined.
        f32 reach = ceilf(sd * sp->spacing);
        i32 r = reach < 4.0f ? (i32)reach : 4;
        f32 s2 = sp->spacing * sp->spacing;
        for (i32 dz = -r; dz <= r; ++dz) {
            for (i32 dx = -r; dx <= r; ++dx) {
                if (dx == 0 && dz == 0) continue;
                // The neighbour cell is computed in unsigned arithmetic, so it wraps instead of
                // overflowing.
                i32 ncx = (i32)((u32)cx + (u32)dx), ncz = (i32)((u32)cz + (u32)dz);
                u32 en = pg_cell_hash(desc->seed, species, ncx, ncz);
                f32 nx = (pg_channel_unit(en, 0) + (f32)ncx) / sd;
                f32 nz = (pg_channel_unit(en, 1) + (f32)ncz) / sd;
                // Only neighbours strictly closer than spacing matter; a distance equal to spacing
                // does not conflict.
                if (!((nx - x) * (nx - x) + (nz - z) * (nz - z) < s2)) continue;
                u32 pn = pg_channel(en, 99);
                // Ties in priority go to the neighbour above, or in the same row to its right.
                // Since the offset seen from the other cell is negated, exactly one cell of any
                // pair outranks the other.
                b32 outranks = pn > priority || (pn == priority && (dz > 0 || (dz == 0 && dx > 0)));
                if (!outranks) continue;
                PgScatterInstance other;
                // The candidate loses only if an outranking neighbour passes its own height, slope
                // and weight filters; that neighbour's own spacing outcome is not considered.
                if (pg_scatter_candidate(desc, species, ncx, ncz, 1, &other, nullptr)) return 0;
            }
        }
    }
    return 1;
}

// ---- Grid ----

// Cell of a coordinate on one axis, kept within a range that converts to an integer safely.
static inline i64 pg_grid_cell(f32 v, f32 origin, f32 cell_size) {
    // The result is clamped to ±1e12 so the i64 conversion is defined. Values far outside the grid
    // still fall outside it after clamping.
    f32 c = floorf((v - origin) / cell_size);
    if (!(c >= -1e12f)) return -1000000000000ll;  // also NaN: outside, below the grid
    if (c > 1e12f) return 1000000000000ll;
    return (i64)c;
}

static i64 pg_grid_axis_count(f32 min, f32 max, f32 cell_size) {
    // One more cell than the extent needs, so the max edge is covered. Extent 0 to 100 with cell
    // size 8 gives ceil(12.5) + 1 = 14 columns.
    f64 n = ceil(((f64)max - (f64)min) / (f64)cell_size) + 1.0;
    if (!(n >= 1.0)) return 1;  // an inverted or empty extent still gets one cell
    // Oversized counts are clamped just past the cap so the i64 conversion is defined and the
    // cell-count assertion then fails.
    if (n > (f64)PG_SCATTER_MAX_CELLS + 1.0) n = (f64)PG_SCATTER_MAX_CELLS + 2.0;  // caught by the cell count
    return (i64)n;
}

PgScatterGrid* pg_scatter_grid_create(Allocator* a, v2 min, v2 max, f32 cell_size) {
    KX_ASSERTF(cell_size > 0.0f, "assert triggered: pg_scatter_grid_create: cell_size must be > 0");
    i64 cols = pg_grid_axis_count(min.x, max.x, cell_size);
    i64 rows = pg_grid_axis_count(min.y, max.y, cell_size);
    u64 cells = (u64)cols * (u64)rows;  // sized in 64 bits: cols * rows may pass the i32 range
    KX_ASSERTF(cells <= PG_SCATTER_MAX_CELLS + 1ull,
               "assert triggered: pg_scatter_grid_create: the grid covers % cells; raise its cell size or shrink the region",
               fa_u64(cells));
    PgScatterGrid* g = (PgScatterGrid*)allocator_alloc(a, sizeof(PgScatterGrid), 16, 1);
    // A copy of the allocator is kept because insert grows the circle and link arrays later.
    g->allocator = *a;
    g->origin = min;
    g->cell_size = cell_size;
    g->cols = (i32)cols;
    g->rows = (i32)rows;
    g->cells = (i32*)allocator_alloc(a, cells * sizeof(i32), 16, 0);
    // Filling with 0xFF bytes makes every i32 head -1, the empty list.
    memset(g->cells, 0xFF, cells * sizeof(i32));
    g->circles.capacity = 256;
    g->circles.items = (PgScatterGridCircle*)allocator_alloc(a, 256 * sizeof(PgScatterGridCircle), 16, 0);
    g->links.capacity = 512;
    g->links.items = (PgScatterGridLink*)allocator_alloc(a, 512 * sizeof(PgScatterGridLink), 16, 0);
    return g;
}

struct PgCellRange {
    i64 x0, x1, y0, y1;
};

// False when the square around (x, y) lies wholly outside the grid; else its clamped cell range.
static b32 pg_grid_range(const PgScatterGrid* g, f32 x, f32 y, f32 r, PgCellRange* out) {
    // The cell range is that of the bounding square of half side r, not of the circle itself.
    i64 x0 = pg_grid_cell(x - r, g->origin.x, g->cell_size), x1 = pg_grid_cell(x + r, g->origin.x, g->cell_size);
    i64 y0 = pg_grid_cell(y - r, g->origin.y, g->cell_size), y1 = pg_grid_cell(y + r, g->origin.y, g->cell_size);
    // A square wholly outside the grid yields no cells. is_free then reports free and insert
    // stores nothing, so such circles never block anything.
    if (x1 < 0 || y1 < 0 || x0 >= g->cols || y0 >= g->rows) return 0;
    out->x0 = x0 < 0 ? 0 : x0;
    out->y0 = y0 < 0 ? 0 : y0;
    out->x1 = x1 >= g->cols ? g->cols - 1 : x1;
    out->y1 = y1 >= g->rows ? g->rows - 1 : y1;
    return 1;
}

b32 pg_scatter_grid_is_free(const PgScatterGrid* g, f32 x, f32 y, f32 radius) {
    PgCellRange cr;
    if (!pg_grid_range(g, x, y, radius, &cr)) return 1;
    for (i64 cy = cr.y0; cy <= cr.y1; ++cy) {
        for (i64 cx = cr.x0; cx <= cr.x1; ++cx) {
            // A circle covering several cells is met once per cell it shares with the query, so it
            // may be tested more than once.
            for (i32 l = g->cells[cy * g->cols + cx]; l >= 0; l = g->links.items[l].next) {
                const PgScatterGridCircle* c = &g->circles.items[g->links.items[l].circle];
                f32 rs = radius + c->radius, dx = x - c->x, dy = y - c->y;
                // The comparison is strict, so touching circles do not overlap: radii 1 and 1 at
                // distance 2 give 4 > 4, false.
                if (rs * rs > dx * dx + dy * dy) return 0;
            }
        }
    }
    return 1;
}

template <typename T>
static void pg_grid_push(Allocator* a, u32* capacity, u32* count, T** items, const T& value) {
    // Capacity doubles when full and starts at 256 from zero. items may move, so pointers into it
    // are invalid after a push.
    if (*count == *capacity) {
        u32 cap = *capacity ? *capacity * 2 : 256;
        *items = (T*)allocator_realloc(a, *items, (u64)cap * sizeof(T), 0);
        *capacity = cap;
    }
    (*items)[(*count)++] = value;
}

// Stores one circle and prepends one link to each covered cell's list. With cell size 8 at origin
// 0, a circle at (10, 10) with radius 3 spans cells 0 to 1 on each axis, giving four links.
void pg_scatter_grid_insert(PgScatterGrid* g, f32 x, f32 y, f32 radius) {
    PgCellRange cr;
    if (!pg_grid_range(g, x, y, radius, &cr)) return;
    // The index is read before the push so every link below names the new circle.
    u32 circle = g->circles.count;
    pg_grid_push(&g->allocator, &g->circles.capacity, &g->circles.count, &g->circles.items, PgScatterGridCircle{x, y, radius});
    for (i64 cy = cr.y0; cy <= cr.y1; ++cy) {
        for (i64 cx = cr.x0; cx <= cr.x1; ++cx) {
            i32* head = &g->cells[cy * g->cols + cx];
            // The new link points at the old head and becomes the head, so each list runs newest
            // first.
            i32 link = (i32)g->links.count;
            pg_grid_push(&g->allocator, &g->links.capacity, &g->links.count, &g->links.items, PgScatterGridLink{circle, *head});
            *head = link;
        }
    }
}

b32 pg_scatter_grid_try_add(PgScatterGrid* g, f32 x, f32 y, f32 radius) {
    // Testing before inserting means a rejected circle leaves the grid unchanged.
    if (!pg_scatter_grid_is_free(g, x, y, radius)) return 0;
    pg_scatter_grid_insert(g, x, y, radius);
    return 1;
}

// ---- Placement ----

static inline i64 pg_floor_cell(f32 v) {
    // The floor is clamped to ±9e15 so the i64 conversion is defined for huge products of density
    // and region.
    f64 c = floor((f64)v);
    if (!(c >= -9e15)) return -9000000000000000ll;
    if (c > 9e15) return 9000000000000000ll;
    return (i64)c;
}

void pg_scatter(const PgScatterDesc* desc, Allocator* a, PgScatterResult* result) {
    KX_ASSERTF(desc->species_count <= PG_SCATTER_MAX_SPECIES, "assert triggered: pg_scatter: % species past the limit of %",
               fa_u32(desc->species_count), fa_u32(PG_SCATTER_MAX_SPECIES));
    // Scratch and output come from `a` and are never freed here; result->work keeps the scratch
    // reachable.
    PgScatterWork* work = (PgScatterWork*)allocator_alloc(a, sizeof(PgScatterWork), 16, 1);
    work->candidates = (PgScatterInstance*)allocator_alloc(a, PG_SCATTER_CHUNK * sizeof(PgScatterInstance), 16, 0);
    work->accepted = (u8*)allocator_alloc(a, PG_SCATTER_CHUNK, 16, 0);
    u32 capacity = 256, count = 0;
    PgScatterInstance* out = (PgScatterInstance*)allocator_alloc(a, capacity * sizeof(PgScatterInstance), 16, 0);
    // Without desc->grid a fresh grid is made for each call, so radius checks then apply only
    // among this call's species.
    work->grid = desc->grid ? desc->grid : pg_scatter_grid_create(a, desc->region_min, desc->region_max, 8.0f);
    // Zeroing makes species_start[0] 0, the start of the first species.
    memset(result, 0, sizeof(*result));
    result->work = work;

    for (u32 j = 0; j < desc->species_count; ++j) {
        const PgScatterSpecies* sp = &desc->species[j];
        KX_ASSERTF(sp->density > 0.0f, "assert triggered: pg_scatter: species % has no density", fa_u32(j));
        f32 sd = sqrtf(sp->density);
        // The lattice spans floor(sd * min) to floor(sd * max) inclusive. Region x 0 to 10 with
        // density 4 (sd 2) gives cells 0 to 20, 21 columns. Candidates outside the region are
        // dropped in pg_scatter_candidate.
        i64 cx0 = pg_floor_cell(sd * desc->region_min.x), cx1 = pg_floor_cell(sd * desc->region_max.x);
        i64 cz0 = pg_floor_cell(sd * desc->region_min.y), cz1 = pg_floor_cell(sd * desc->region_max.y);
        i64 cols = cx1 - cx0 + 1, rows = cz1 - cz0 + 1;
        // An inverted region gives zero cells. The product is taken in f64 so it cannot wrap
        // before the assertion checks it.
        f64 cells = (cols > 0 && rows > 0) ? (f64)cols * (f64)rows : 0.0;
        KX_ASSERTF(cells <= (f64)PG_SCATTER_MAX_CELLS,
                   "assert triggered: pg_scatter: species % covers % cells; raise its cell size or shrink the region",
                   fa_u32(j), fa_u64(cells < 1.8e19 ? (u64)cells : ~0ull));
        u32 n = (u32)cells;
        // Candidates of a chunk are all computed before any is accepted; acceptance then runs in
        // index order, row by row from (cx0, cz0). Grid insertion order, and so which of two
        // overlapping instances survives, follows that order.
        for (u32 chunk = 0; chunk < n; chunk += PG_SCATTER_CHUNK) {
            u32 m = KX_MIN(PG_SCATTER_CHUNK, n - chunk);
            for (u32 k = 0; k < m; ++k) {
                u32 idx = chunk + k;
                // Cell index to lattice cell, row-major; the casts keep the low 32 bits of each
                // coordinate.
                i32 cx = (i32)(u32)(u64)(cx0 + (i64)(idx % (u64)cols));
                i32 cz = (i32)(u32)(u64)(cz0 + (i64)(idx / (u64)cols));
                work->accepted[k] = (u8)pg_scatter_candidate(desc, j, cx, cz, 0, &work->candidates[k], nullptr);
            }
            for (u32 k = 0; k < m; ++k) {
                if (!work->accepted[k]) continue;
                const PgScatterInstance* c = &work->candidates[k];
                // accept_fn runs before the grid, so a refused candidate never occupies space. A
                // radius of 0 or less skips the grid entirely.
                if (sp->accept_fn && !sp->accept_fn(sp->user, c)) continue;
                if (c->radius > 0.0f && !pg_scatter_grid_try_add(work->grid, c->position.x, c->position.z, c->radius)) continue;
                if (count == capacity) {
                    capacity *= 2;
                    out = (PgScatterInstance*)allocator_realloc(a, out, (u64)capacity * sizeof(PgScatterInstance), 0);
                }
                out[count++] = *c;
            }
        }
        // Entry j + 1 marks where species j ends and species j + 1 begins.
        result->species_start[j + 1] = count;
    }
    // Unused slots repeat the final count, so the range of every species past species_count is
    // empty.
    for (u32 k = desc->species_count + 1; k <= PG_SCATTER_MAX_SPECIES; ++k) result->species_start[k] = count;
    result->instances = out;
    result->count = count;
}

// Identical to pg_scatter.
void pg_scatter_species(const PgScatterDesc* desc, Allocator* a, PgScatterResult* result) { pg_scatter(desc, a, result); }
