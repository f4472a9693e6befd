// Road strips: a soft-edged surface strip along each route's centre, and in the ice, forest and
// volcanic worlds a pair of shoulder strips along both edges, built vertex by vertex.
#include <math.h>

#include "dravella/dv_arena_kit.h"
#include "dravella/dv_world.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/thread_context.h"

// Builds translucent strip meshes along one route in one slice: a centre strip of quads fading
// toward its edges, and in worlds 1, 2 and 3 a band along each edge that fades in and out across
// its width. Every quad gets its own four vertices, so each vertex carries its own colour and
// alpha. Positions sit on the terrain in the slice's frame, relative to b->centre. Both meshes are
// built in scratch memory that is released only after they reach the mesh builder.
static f32 dv_arena_strips_smooth(f32 q) { return (3.0f - 2.0f * q) * q * q; }
static f32 dv_arena_strips_clamp01(f32 v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// Half extent factor of the strip at lap distance s.
static f32 dv_strip_wave(f32 s) { return 0.7f + 0.17f * sinf(0.011f * s) + 0.09f * sinf(0.037f * s); }

static v3 dv_strip_normal(const DvArenaBuild* b, f32 x, f32 z) {
    // Falls back to straight up when no heightfield is ready.
    v3 n = {0.0f, 1.0f, 0.0f};
    if (b->hf && b->hf->ready) terrain_height_normal_at(&b->hf->terrain, x, z, &n);
    return n;
}

// One strip vertex `offset` along the row's side vector, `lift` above the ground, in the slice's frame.
static void dv_strip_vertex(const DvArenaBuild* b, PgMesh* m, const DvTrackSample* row, f32 offset, f32 lift, f32 uvk,
                            v4 color_rgb_alpha) {
    const f32 x = row->x + row->side_x * offset, z = row->z + row->side_z * offset;
    const v3 pos = {x - b->centre[0], dv_arena_ground(b, x, z) + lift - b->centre[1], z - b->centre[2]};
    const v3 n = dv_strip_normal(b, x, z);
    // Texture coordinates come from world x and z, so the pattern lines up across slices and
    // routes. The colour is written at the new vertex's index, which needs the colour attribute
    // enabled beforehand.
    const u32 v = pg_mesh_add_vertex(m, &pos, &n, v2{x * uvk, z * uvk});
    m->colors.items[v] = color_rgb_alpha;
}

void dv_arena_road_strips(DvArenaBuild* b, u32 s, u32 route) {
    const DvTrack* t = b->track;
    const u32 w = b->world;
    f32 lo = dv_arena_slice_start(b, s), hi = dv_arena_slice_end(b, s), h = t->half_width;
    if (route > 0) {
        const DvTrackShortcut* sc = &t->shortcuts[route - 1];
        lo = fmaxf(sc->start, lo);
        hi = fminf(sc->end, hi);
        h = sc->half_width;
    }
    // H is the route's half width plus 1.4, and N, the column count, is ceil(0.8 H). A half width
    // of 10 gives H = 11.4 and N = 10.
    const f32 H = h + 1.4f;
    const u32 rgb = w == 4 ? 0x9A9690 : w == 5 ? 0x426E70 : w == 6 ? 0xBCAAB4 : 0xFFFFFF;
    const ColorF32 sc = mesh_builder_color_srgb(rgb);
    const f32 widen = (w == 1 || w == 5) ? 1.65f : 1.0f;
    const f32 uvk = w == 1 ? 0.125f : w == 2 ? 0.45f : 0.28f;
    const f32 base = (w == 2 || w == 3) ? 0.82f : 0.62f;
    const u32 N = (u32)ceilf(0.8f * H);

    Arena* scratch = tctx_scratch(&b->builder.allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    PgMesh road;
    pg_mesh_init(&road, scratch, 16000, 24000);
    pg_mesh_enable_attributes(&road, PG_MESH_ATTR_COLORS);
    // Rows are 2.5 apart, the last one clamped to hi. On the main road, a row whose midpoint lies
    // in a kind 3 set-piece is left out, and one in a kind 4 set-piece is narrowed.
    for (f32 l = lo; l < hi; l += 2.5f) {
        b32 narrow = 0;
        if (route == 0) {
            const DvSetpiece* sp = dv_track_setpiece_at(t, l + 1.25f, 0.0f);
            if (sp && sp->kind == 3) continue;
            narrow = sp && sp->kind == 4;
        }
        const DvTrackSample A = dv_route_sample(t, l, route);
        const DvTrackSample B = dv_route_sample(t, fminf(l + 2.5f, hi), route);
        const f32 la = l, lb = fminf(l + 2.5f, hi);
        for (u32 u = 0; u < N; ++u) {
            const u32 first = road.positions.count;
            for (u32 i = 0; i < 4; ++i) {
                const DvTrackSample* R = i < 2 ? &A : &B;
                const f32 sl = i < 2 ? la : lb;
                const f32 v = (f32)(u + (i % 2));
                // tau runs from -1 at one edge to 1 at the other.
                const f32 tau = 2.0f * v / (f32)N - 1.0f;
                f32 e = dv_strip_wave(sl) * H * widen;
                if (narrow && e > 8.4f) e = 8.4f;
                const f32 off = e * tau + 2.0f * sinf(0.019f * sl);
                const f32 x = R->x + R->side_x * off, z = R->z + R->side_z * off;
                // q is 0 for |tau| up to 0.35 and reaches 1 at the edge (1.5384616 is 1 / 0.65).
                // Its smoothstep fades alpha from the base value plus noise down to 0, with half
                // strength at |tau| = 0.675.
                const f32 q = dv_arena_strips_clamp01((fabsf(tau) - 0.35f) * 1.5384616f);
                const f32 alpha = (0.08f * sinf(0.23f * x - 0.46f * z) * sinf(0.71f * x + 0.83f * z) + base) * (1.0f - dv_arena_strips_smooth(q));
                dv_strip_vertex(b, &road, R, off, 0.12f, uvk, v4{sc.r, sc.g, sc.b, alpha});
            }
            pg_mesh_add_triangle(&road, first, first + 1, first + 2);
            pg_mesh_add_triangle(&road, first + 1, first + 3, first + 2);
        }
    }
    if (road.positions.count) {
        MeshBuilderPrim prim = {};
        prim.slot = (w == 1 || w == 5) ? 7 : 8;
        const mat4 id = mat4_identity();
        mesh_builder_add_pg(&b->builder, &prim, &id, &road);
    }

    if (w == 1 || w == 2 || w == 3) {
        PgMesh sh;
        pg_mesh_init(&sh, scratch, 8000, 12000);
        pg_mesh_enable_attributes(&sh, PG_MESH_ATTR_COLORS);
        const f32 m = w == 1 ? 1.65f : 1.0f;
        const f32 suv = w == 1 ? 0.25f : 0.35f;
        for (i32 si = -1; si <= 1; si += 2) {
            const f32 sigma = (f32)si;
            // Each side has rows every 6 and four columns reaching from 0.8 to 1.5 times the
            // strip's wavy half extent.
            for (f32 l = lo; l < hi; l += 6.0f) {
                const f32 la = l, lb = fminf(l + 6.0f, hi);
                const DvTrackSample A = dv_route_sample(t, la, route);
                const DvTrackSample B = dv_route_sample(t, lb, route);
                for (u32 u = 0; u < 4; ++u) {
                    const u32 first = sh.positions.count;
                    for (u32 i = 0; i < 4; ++i) {
                        const DvTrackSample* R = i < 2 ? &A : &B;
                        const f32 sl = i < 2 ? la : lb;
                        const f32 v = (f32)(u + (i % 2));
                        const f32 off = 2.0f * sinf(0.019f * sl) + dv_strip_wave(sl) * H * m * (0.8f + 0.175f * v) * sigma;
                        // Alpha rises from 0 at the inner column to 0.9 once c reaches 1 (v about
                        // 1.43) and holds there. It then fades to 0 between v = 2 and v = 4; at v
                        // = 1 it is about 0.71.
                        const f32 c = dv_arena_strips_clamp01(0.70000017f * v);
                        const f32 alpha = (1.0f - dv_arena_strips_smooth(dv_arena_strips_clamp01(0.49999997f * v - 0.9999998f))) * (2.6999998f - 1.8f * c) * c * c;
                        dv_strip_vertex(b, &sh, R, off, 0.1f, suv, v4{1.0f, 1.0f, 1.0f, alpha});
                    }
                    // The negative side mirrors the offsets, so its triangles use the opposite
                    // winding to keep the same facing.
                    if (si < 0) {
                        pg_mesh_add_triangle(&sh, first, first + 2, first + 1);
                        pg_mesh_add_triangle(&sh, first + 1, first + 2, first + 3);
                    } else {
                        pg_mesh_add_triangle(&sh, first, first + 1, first + 2);
                        pg_mesh_add_triangle(&sh, first + 1, first + 3, first + 2);
                    }
                }
            }
        }
        if (sh.positions.count) {
            MeshBuilderPrim prim = {};
            prim.slot = w == 1 ? 8 : w == 3 ? 9 : 7;
            const mat4 id = mat4_identity();
            mesh_builder_add_pg(&b->builder, &prim, &id, &sh);
        }
    }
    // Only here, after both meshes were added, is the scratch memory released.
    temp_end(&scope);
}
