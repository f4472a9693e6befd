// Set-piece dressing: rock banks along fluid crossings and causeways, the canyon passage with its
// two vaults, and the stepping stones, warning bars and gate posts of gap crossings. Each slice
// dresses only its own share of a set-piece, on stations of one global grid.
#include <math.h>

#include "dravella/dv_arena_kit.h"
#include "lib/thread_context.h"

// Dresses the set-pieces that overlap one slice's lap-distance range [a, e), dispatching on each
// set-piece's kind. Stations sit on fixed multiples of a spacing in lap distance, or at fixed
// points relative to a set-piece's start and end. A station is built only when it falls inside [a,
// e), so neighbouring slices never both build it and never skip it. The canyon passage instead
// clips its vault meshes to the slice and builds them in scratch memory before handing them to the
// mesh builder.
static const f32 kDvArenaSetpiecesPi = 3.14159265358979f;

static v3 dv_arena_setpieces_at(v3 p, f32 y) { return v3{p.x, y, p.z}; }

// Places bank rocks every 23 along the set-piece, reaching 10 past both ends. The parity of
// station index i alternates the side, and ui % 5 pushes the rock 0 to 16 beyond hw + 6. For c =
// 46, i = 2, so the rock goes on the negative side at hw + 14.
static void dv_banks(DvArenaBuild* b, const DvSetpiece* sp, f32 a, f32 e) {
    const f32 hw = b->track->half_width;
    const u32 w = b->world;
    const f32 l = sp->level;
    for (f32 c = ceilf((sp->start - 10.0f) / 23.0f) * 23.0f; c < sp->end + 10.0f; c += 23.0f) {
        if (!(c >= a && c < e)) continue;
        const i32 i = (i32)floorf(c / 23.0f);
        const u32 ui = (u32)i;
        const f32 sigma = (i & 1) ? 1.0f : -1.0f;
        const DvTrackSample p = dv_track_sample(b->track, c);
        const v3 q = dv_arena_side(&p, sigma * ((f32)(ui % 5) * 4.0f + hw + 6.0f));
        const u32 rgb = w == 1 ? 0xA4C7D8 : w == 3 ? 0x4B3540 : 0x8A6C55;
        dv_arena_add_rock(b, 0, rgb, dv_arena_setpieces_at(q, l - 0.6f), v3{(f32)(ui % 3) + 3.0f, (f32)(ui % 2) + 2.2f, 4.0f});
        // Worlds 2 and 5 add four thin rods around each bank rock, 1 either side of it in z,
        // growing taller with m.
        if (w == 2 || w == 5) {
            for (u32 m = 0; m < 4; ++m) {
                const f32 fm = (f32)m;
                const f32 z = q.z + 2.0f * (f32)(m % 2) - 1.0f;
                dv_arena_add_rod(b, 6, 0x4F7A3A, v3{q.x + 1.3f * fm - 2.0f, l - 0.6f, z},
                                 v3{q.x + 1.3f * fm - 1.7f, l + 2.9f + 0.4f * fm, z}, 0.12f, 0.04f);
            }
        }
    }
}

static void dv_crossing(DvArenaBuild* b, const DvSetpiece* sp, f32 a, f32 e) {
    const f32 hw = b->track->half_width;
    const f32 s0 = sp->start, s1 = sp->end, l = sp->level;
    // (7 * m) % 14 is 0 for even m and 7 for odd m, so the 14 stones fall on just two stations: s0
    // + 4, and 7/13 of the way from there to s1 - 4. Across the road they spread from -58.5 to
    // 58.5, with a sine jitter of up to 4.
    for (u32 m = 0; m < 14; ++m) {
        const f32 c = s0 + 4.0f + (f32)((7 * m) % 14) / 13.0f * ((s1 - 4.0f) - (s0 + 4.0f));
        if (!(c >= a && c < e)) continue;
        const DvTrackSample p = dv_track_sample(b->track, c);
        const v3 q = dv_arena_side(&p, ((f32)m - 6.5f) * 9.0f + 4.0f * sinf(2.3f * (f32)m));
        dv_arena_add_rock(b, 0, 0x2A2224, dv_arena_setpieces_at(q, l - 0.4f), v3{4.0f + (f32)(m % 4), 0.9f, (f32)(m % 3) + 3.0f});
    }
    // Lays four bars across the road, 1.5 hw wide, at 3, 10, 17 and 24 before the start.
    for (u32 m = 0; m < 4; ++m) {
        const f32 c = s0 - 3.0f - 7.0f * (f32)m;
        if (!(c >= a && c < e)) continue;
        const DvTrackSample p = dv_track_sample(b->track, c);
        dv_arena_add_block(b, 5, 0xFFBF50, v3{p.x, dv_arena_ground(b, p.x, p.z) + 0.16f, p.z}, dv_arena_yaw(&p),
                           v3{1.5f * hw, 0.18f, 1.6f}, 0);
    }
    // Sets posts 7 tall on both edges, 2 before the start and 2 after the end.
    const f32 gates[2] = {s0 - 2.0f, s1 + 2.0f};
    for (u32 k = 0; k < 2; ++k) {
        if (!(gates[k] >= a && gates[k] < e)) continue;
        const DvTrackSample p = dv_track_sample(b->track, gates[k]);
        for (i32 li = -1; li <= 1; li += 2) {
            const v3 q = dv_arena_side(&p, (hw + 2.0f) * (f32)li);
            const f32 g = dv_arena_ground(b, q.x, q.z);
            dv_arena_add_rod(b, 5, 0xFFBF50, dv_arena_setpieces_at(q, g), dv_arena_setpieces_at(q, g + 7.0f), 0.6f, 0.35f);
        }
    }
}

static void dv_causeway(DvArenaBuild* b, const DvSetpiece* sp, f32 a, f32 e) {
    // dl is the rise from the set-piece level to the road. The bank rocks are centred at 0.45 dl,
    // and their height scales as 0.55 dl.
    const f32 l = sp->level, dl = sp->road_height - sp->level;
    for (f32 c = ceilf((sp->start - 8.0f) / 9.0f) * 9.0f; c < sp->end + 8.0f; c += 9.0f) {
        if (!(c >= a && c < e)) continue;
        const i32 i = (i32)floorf(c / 9.0f);
        const u32 ui = (u32)i;
        const DvTrackSample p = dv_track_sample(b->track, c);
        for (i32 li = -1; li <= 1; li += 2) {
            const v3 q = dv_arena_side(&p, 12.5f * (f32)li);
            dv_arena_add_rock(b, 0, b->world == 1 ? 0x91BBD1 : 0x4A3A36, dv_arena_setpieces_at(q, l + 0.45f * dl),
                              v3{(f32)(ui % 3) + 4.0f, 0.55f * dl, 6.0f});
        }
        // Every third station adds a low rock on one side, 29 to 56 out.
        if (ui % 3 == 0) {
            const f32 sigma = (i & 1) ? 1.0f : -1.0f;
            const v3 q = dv_arena_side(&p, sigma * (9.0f * (f32)(ui % 4) + 29.0f));
            dv_arena_add_rock(b, 0, 0x2A2224, dv_arena_setpieces_at(q, l - 0.4f), v3{5.0f, 1.1f, 4.0f});
        }
    }
}

void dv_arena_vault(DvArenaBuild* b, u32 rgb, f32 l0, f32 l1, f32 rw, f32 rh, b32 outer) {
    // Places one ring per 4 or less of lap distance. K is 0 when l1 equals l0, and then nothing is
    // built.
    const u32 K = (u32)ceilf((l1 - l0) / 4.0f);
    if (K == 0) return;
    // The mesh lives in the thread's scratch arena, so it must reach mesh_builder_add_pg before
    // temp_end releases it.
    Arena* scratch = tctx_scratch(&b->builder.allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    PgMesh m;
    // The reserve matches exactly: 23 vertices per ring and 44 triangles per gap between rings.
    pg_mesh_init(&m, scratch, 23 * (K + 1), 44 * K);
    for (u32 r = 0; r <= K; ++r) {
        const f32 l = l0 + ((f32)r / (f32)K) * (l1 - l0);
        const DvTrackSample p = dv_track_sample(b->track, l);
        for (u32 c = 0; c < 23; ++c) {
            const f32 fc = (f32)c;
            // phi runs from 0 to pi over the 23 columns (0.14279968 * 22). Each ring is therefore
            // a half arch from +rw along the side vector, over the top, to -rw.
            const f32 phi = 0.14279968f * fc;
            // f wobbles the radius with column and lap distance; the outer shell adds one more
            // term.
            f32 f = 1.0f + 0.07f * sinf(0.05f * l - 1.285197f * fc) * sinf(0.7139984f * fc + 0.13f * l) +
                    0.04f * sinf(1.8563957f * fc + 0.31f * l);
            if (outer) f += 0.05f * sinf(0.42839903f * fc + 0.021f * l);
            const f32 d = cosf(phi) * rw * f;
            // Positions are in the slice's frame, relative to b->centre, which is why the mesh
            // goes in with an identity transform.
            const v3 pos = {p.x + p.side_x * d - b->centre[0], p.y + sinf(phi) * rh * f - 3.0f - b->centre[1],
                            p.z + p.side_z * d - b->centre[2]};
            const v3 n = {0.0f, 1.0f, 0.0f};
            pg_mesh_add_vertex(&m, &pos, &n, v2{0.08f * l, 0.85679805f * fc});
        }
    }
    for (u32 r = 0; r < K; ++r) {
        for (u32 c = 0; c < 22; ++c) {
            const u32 v = 23 * r + c;
            // The outer shell uses the opposite winding from the inner one.
            if (!outer) {
                pg_mesh_add_triangle(&m, v, v + 1, v + 23);
                pg_mesh_add_triangle(&m, v + 1, v + 24, v + 23);
            } else {
                pg_mesh_add_triangle(&m, v, v + 23, v + 1);
                pg_mesh_add_triangle(&m, v + 1, v + 23, v + 24);
            }
        }
    }
    pg_mesh_compute_normals(&m, 0);
    const u32 w = b->world;
    const MeshBuilderPrim prim = dv_arena_prim((w == 1 || w == 4 || w == 6) ? 1 : 0, rgb);
    const mat4 id = mat4_identity();
    mesh_builder_add_pg(&b->builder, &prim, &id, &m);
    temp_end(&scope);
}

void dv_arena_canyon_passage(DvArenaBuild* b, const DvSetpiece* sp, f32 a, f32 e) {
    const u32 w = b->world;
    const f32 hw = b->track->half_width;
    const u32 Q = w == 1 ? 0x7DB8D1 : (w == 2 || w == 5) ? 0x574D31 : w == 3 ? 0x3C3037 : w == 4 ? 0x5A554E
                : w == 6 ? 0x9C88A8 : 0xA86F48;
    const f32 s0 = sp->start, s1 = sp->end;
    // Clips the passage, extended 2 beyond each end, to the slice; nothing is built when they do
    // not overlap.
    const f32 lo = fmaxf(s0 - 2.0f, a), hi = fminf(s1 + 2.0f, e);
    if (lo >= hi) return;
    // Builds the inner and outer shells, the outer one 6 wider and 9 taller.
    dv_arena_vault(b, Q, lo, hi, hw + 17.0f, 25.0f, 0);
    dv_arena_vault(b, Q, lo, hi, hw + 23.0f, 34.0f, 1);
    // Every 14 on the global grid, a strip block goes on the ground at each side. Even stations
    // also get three rods at hw + 12 that lean back toward the road. These go on the negative side
    // when i % 4 == 0 and on the positive side when i % 4 == 2.
    for (f32 c = ceilf(lo / 14.0f) * 14.0f; c < hi; c += 14.0f) {
        const u32 i = (u32)(c / 14.0f);
        const DvTrackSample p = dv_track_sample(b->track, c);
        const quat yaw = dv_arena_yaw(&p);
        for (i32 j = -1; j <= 1; j += 2) {
            const v3 q = dv_arena_side(&p, (hw + 8.0f) * (f32)j);
            dv_arena_add_block(b, 5, w == 3 ? 0xFF5418 : 0xFFB34F, dv_arena_setpieces_at(q, dv_arena_ground(b, q.x, q.z) + 0.35f), yaw,
                               v3{0.9f, 0.25f, 7.0f}, 0);
        }
        if ((i & 1) == 0) {
            const f32 ns = i % 4 == 0 ? -1.0f : 1.0f;
            const f32 nx = p.side_x * ns, nz = p.side_z * ns;
            const v3 x = dv_arena_side(&p, ns * (hw + 12.0f));
            const f32 y0 = dv_arena_ground(b, x.x, x.z) + 2.0f;
            for (u32 m = 0; m < 3; ++m) {
                const f32 fm = (f32)m;
                dv_arena_add_rod(b, 4, 0x6FE3FF, v3{x.x, y0, x.z + fm - 1.0f},
                                 v3{x.x - nx * (fm + 2.5f), y0 + 4.5f + 2.2f * fm, x.z + fm - 1.0f - nz * (fm + 2.5f)},
                                 0.9f - 0.2f * fm, 0.0f);
            }
        }
    }
    // At each mouth, 1 beyond the ends, nine rocks follow a half ellipse of half width hw + 20 and
    // height 29. They are shifted 3 outward along the tangent.
    const f32 mouths[2] = {s0 - 1.0f, s1 + 1.0f};
    const f32 deltas[2] = {-3.0f, 3.0f};
    for (u32 k = 0; k < 2; ++k) {
        if (!(mouths[k] >= a && mouths[k] < e)) continue;
        const DvTrackSample p = dv_track_sample(b->track, mouths[k]);
        const f32 R = hw + 20.0f;
        for (u32 m = 0; m < 9; ++m) {
            const f32 th = (f32)m * kDvArenaSetpiecesPi / 8.0f;
            const v3 q = dv_arena_side(&p, R * cosf(th));
            const v3 pos = {q.x + p.tangent_x * deltas[k], p.y + 29.0f * sinf(th) - 3.0f, q.z + p.tangent_z * deltas[k]};
            dv_arena_add_rock(b, 0, Q, pos, v3{2.0f * (f32)(m % 3) + 7.0f, 3.0f * (f32)(m % 2) + 6.0f, 7.0f});
        }
    }
}

void dv_arena_setpiece_dressing(DvArenaBuild* b, f32 a, f32 e) {
    const DvTrack* t = b->track;
    // Both bounds are checked, so a count larger than the array is never followed. Kinds other
    // than 1 to 4 get no dressing.
    for (u32 k = 0; k < t->setpiece_count && k < DV_TRACK_MAX_SETPIECES; ++k) {
        const DvSetpiece* sp = &t->setpieces[k];
        switch (sp->kind) {
        case 1: dv_banks(b, sp, a, e); break;
        case 2: dv_arena_canyon_passage(b, sp, a, e); break;
        case 3: dv_crossing(b, sp, a, e); break;
        case 4: dv_causeway(b, sp, a, e); break;
        default: break;
        }
    }
}
