// Roadside stations and shortcut dressing: pylons, mushrooms and marsh pools every 55 m, the far
// scenery 50 to 130 m off the road, boulders and crust patches every 83 m of every route, and the
// logs, boulders, spikes and beacons of the shortcuts.
#include <math.h>

#include "dravella/dv_arena_kit.h"
#include "dravella/dv_world.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/random.h"

// Places repeating roadside props for a slice's lap-distance range [a, e), plus the dressing of
// shortcut routes. Each prop's variation comes from its station index (J or beta) or from an
// rng_mulberry32 stream seeded with the station and world. Most props are skipped unless
// dv_arena_clear passes at their spot, and main-road stations near a set-piece of nonzero kind are
// skipped outright. dv_arc_from_up turns the direction of a log into the rotation of its box
// collider.
static const f32 kDvArenaStationsPi = 3.14159265358979f;

static v3 dv_arena_stations_at(v3 p, f32 y) { return v3{p.x, y, p.z}; }

// Builds a pylon 2.6 outside the road edge on side sigma. It has a body and a slightly larger
// panel. Four small blocks are stacked at 1.5, 2.2, 2.9 and 3.6 above g, shifted 0.85 back along
// the tangent, and a rod runs from 5 to 7 above g.
void dv_arena_pylon(DvArenaBuild* b, const DvTrackSample* p, f32 sigma) {
    const f32 hw = b->track->half_width;
    const v3 q = dv_arena_side(p, sigma * (hw + 2.6f));
    if (!dv_arena_clear(b, q.x, q.z, 1.0f)) return;
    const f32 g = dv_arena_ground(b, q.x, q.z) - 0.3f;
    const quat yaw = dv_arena_yaw(p);
    dv_arena_add_block(b, 1, 0xB0A18A, dv_arena_stations_at(q, g + 2.5f), yaw, v3{1.2f, 5.0f, 1.5f}, 1);
    dv_arena_add_block(b, 2, 0x303C42, v3{q.x, g + 2.8f, q.z - 0.02f}, yaw, v3{1.36f, 2.5f, 1.62f}, 0);
    for (u32 i = 0; i < 4; ++i) {
        dv_arena_add_block(b, 4, 0x52C7FF, v3{q.x - p->tangent_x * 0.85f, g + 5.0f * (0.3f + 0.14f * (f32)i), q.z - p->tangent_z * 0.85f},
                           yaw, v3{0.48f, 0.5f, 0.08f}, 0);
    }
    dv_arena_add_rod(b, 2, 0x424950, dv_arena_stations_at(q, g + 5.0f), dv_arena_stations_at(q, g + 7.0f), 0.09f, 0.04f);
}

void dv_arena_far_scenery(DvArenaBuild* b, f32 c, u32 J) {
    const u32 w = b->world;
    if (w == 0) return;
    const f32 hw = b->track->half_width;
    // The seed depends only on J and the world. The stream is shared by both sides and by the
    // world-specific draws below. So a side skipped before its later draws changes which numbers
    // the other side receives.
    u32 rng = 419u * J + 101u * w + 1739u;
    // The sample point moves along the track from c by 65 times a draw, less 32.
    const f32 lambda = c + 65.0f * (f32)rng_mulberry32(&rng) - 32.0f;
    const DvTrackSample p = dv_track_sample(b->track, lambda);
    // D ranges from 48 to 108 and sets the height scale of the world 3 spires.
    const f32 D = (f32)((17 * J) % 61) + 48.0f;
    for (i32 is = -1; is <= 1; is += 2) {
        const f32 i = (f32)is;
        // Each side's distance from the centre line is hw + 48 plus 80 times a draw.
        const f32 o = (80.0f * (f32)rng_mulberry32(&rng) + hw + 48.0f) * i;
        const v3 q = dv_arena_side(&p, o);
        // Places no scenery without a ready heightfield, where dv_arena_clear fails within 40, or
        // where terrain_contains_xz rejects the spot with margin 30.
        if (!b->hf || !b->hf->ready || !dv_arena_clear(b, q.x, q.z, 40.0f) || !terrain_contains_xz(&b->hf->terrain, q.x, q.z, 30.0f)) {
            continue;
        }
        const f32 g = dv_arena_ground(b, q.x, q.z), A = g - 4.0f;
        if (w == 2 || w == 5) {
            for (u32 k = 0; k < 2; ++k) {
                const f32 ang = 2.0f * kDvArenaStationsPi * (f32)rng_mulberry32(&rng);
                const f32 x = q.x + 23.0f * cosf(ang), z = q.z + 23.0f * sinf(ang);
                if (dv_arena_clear_strict(b, x, z, 12.0f)) (void)rng_mulberry32(&rng);
            }
            // World 5 adds five rod-and-rock pairs stepping outward and along z, their tops 1, 3
            // or 5 above the ground.
            if (w == 5) {
                for (u32 j = 0; j < 5; ++j) {
                    const f32 x = q.x + (3.0f * (f32)j + 8.0f) * i, z = q.z + 4.0f * (f32)j;
                    const f32 R = g + 2.0f * (f32)(j % 3);
                    dv_arena_add_rod(b, 4, 0x63CFEA, v3{x, R - 2.0f, z}, v3{x, R + 1.0f, z}, 0.16f, 0.1f);
                    dv_arena_add_rock(b, 4, 0x63CFEA, v3{x, R + 1.0f, z}, v3{2.4f, 0.7f, 2.4f});
                }
            }
        } else if (w == 3) {
            const f32 r = (f32)rng_mulberry32(&rng);
            // This is a rotation about y by 2 pi r; the quaternion holds the half angle pi r.
            const quat rho = {0.0f, sinf(kDvArenaStationsPi * r), 0.0f, cosf(kDvArenaStationsPi * r)};
            // J % 3 == 2 gets the narrower spire. J % 3 cycles through three spire meshes, and the
            // companion spire uses the next one.
            const f32 E = J % 3 == 2 ? 18.0f : 31.0f;
            const MeshBuilderPrim prim = dv_arena_prim(0, 0x4B3540);
            mat4 t = dv_arena_local_transform(b, v3{q.x, A, q.z}, rho, v3{E, D, 24.0f});
            mesh_builder_add_pg(&b->builder, &prim, &t, b->spire[J % 3]);
            // The collider is centred 0.4 D above A and is smaller than the scaled mesh.
            dv_arena_add_box_collider(b, v3{q.x, A + 0.4f * D, q.z}, rho, v3{0.7f * E, 0.42f * D, 17.0f});
            const f32 x2 = q.x + 25.0f * i, z2 = q.z + 18.0f;
            // Adds a second, lower spire 25 outward and 18 along z, only where the stricter
            // clearance of 36 holds.
            if (dv_arena_clear_strict(b, x2, z2, 36.0f)) {
                t = dv_arena_local_transform(b, v3{x2, A, z2}, rho, v3{27.0f, 0.45f * D, 32.0f});
                mesh_builder_add_pg(&b->builder, &prim, &t, b->spire[((J % 3) + 1) % 3]);
                dv_arena_add_box_collider(b, v3{x2, A + 0.18f * D, z2}, rho, v3{19.0f, 0.19f * D, 22.0f});
            }
            for (u32 j = 0; j < 4; ++j) {
                const f32 x = q.x + (6.0f * (f32)j + 12.0f) * i, z = q.z + 9.0f * (f32)j - 16.0f;
                dv_arena_add_boulder(b, 0x4B3540, v3{x, dv_arena_ground(b, x, z) - 1.0f, z},
                                     v3{(f32)j + 5.0f, 3.0f * (f32)(j % 2) + 5.0f, 6.0f});
            }
            // When J % 3 == 0, a large rock is added 61 to 106 above the ground.
            if (J % 3 == 0) {
                dv_arena_add_rock(b, 0, 0x79718A, v3{q.x + 15.0f, g + 61.0f + 15.0f * (f32)(J % 4), q.z + 20.0f},
                                  v3{18.0f, 32.0f, 15.0f});
            }
        } else if (w == 1 || w == 6) {
            // Worlds 1 and 6 get three wide rods. Each starts 4 below the ground, leans 5 outward
            // and tapers to a point, topping out 11, 20 and 29 above the ground.
            for (u32 j = 0; j < 3; ++j) {
                const f32 x = q.x + (4.0f * (f32)j + 15.0f) * i, z = q.z + 6.0f * (f32)j;
                dv_arena_add_rod(b, w == 1 ? 1 : 4, w == 1 ? 0x82D7EA : 0xA55CDD, v3{x, A, z},
                                 v3{x + 5.0f * i, g + 11.0f + 9.0f * (f32)j, z + 2.0f}, 3.2f, 0.0f);
            }
        }
    }
}

// Places six mushrooms on the side picked by J's parity. The u32 subtraction may wrap, but 2^32 is
// a multiple of 8 (and of 4 below), so off stays in 0 to 7 and equals the true modulo; for J = 1
// and j = 0 it is 5.
static void dv_mushrooms(DvArenaBuild* b, const DvTrackSample* p, u32 J) {
    const f32 hw = b->track->half_width;
    const f32 sigma = (J & 1) ? -1.0f : 1.0f;
    for (u32 j = 0; j < 6; ++j) {
        const u32 off = (3u * j - 3u * J) % 8u;
        const v3 s = dv_arena_side(p, sigma * ((f32)off + hw + 4.0f));
        const f32 along = 2.2f * (f32)j - 5.0f;
        const v3 q = {s.x + p->tangent_x * along, s.y, s.z + p->tangent_z * along};
        if (!dv_arena_clear(b, q.x, q.z, 2.5f)) continue;
        const f32 g = dv_arena_ground(b, q.x, q.z);
        // m runs from 0 to 3 and grows both the stem top and the cap width.
        const f32 m = (f32)((J - 2u * j) % 4u);
        const f32 top = g + 0.35f * m + 0.8f;
        dv_arena_add_rod(b, 1, 0xD8E4E0, dv_arena_stations_at(q, g), dv_arena_stations_at(q, top), 0.12f, 0.09f);
        dv_arena_add_rock(b, 4, 0x5FE0FF, dv_arena_stations_at(q, top), v3{0.0525f * m + 0.62f, 0.2f, 0.0525f * m + 0.62f});
    }
}

static void dv_marsh_pool(DvArenaBuild* b, const DvTrackSample* p, u32 J) {
    const f32 hw = b->track->half_width;
    const f32 sigma = (J & 1) ? 1.0f : -1.0f;
    const v3 q = dv_arena_side(p, sigma * (hw + 14.0f));
    const f32 g = dv_arena_ground(b, q.x, q.z);
    dv_arena_add_rock(b, 7, 0x335F64, dv_arena_stations_at(q, g + 0.08f), v3{11.0f, 0.12f, 16.0f});
    // Places four disc-and-stem pairs in a 2 by 2 grid, at x offsets -3 and +4 and z offsets -5
    // and +6 from the pool centre.
    for (u32 j = 0; j < 4; ++j) {
        const f32 x = q.x + 7.0f * (f32)(j % 2) - 3.0f, z = q.z + 11.0f * (f32)(j / 2) - 5.0f;
        dv_arena_add_rod(b, 6, 0x3D683E, v3{x, g + 0.18f, z}, v3{x, g + 0.36f, z}, 2.5f, 2.5f);
        dv_arena_add_rod(b, 4, 0x47CBE8, v3{x, g + 0.18f, z}, v3{x, g + 1.58f, z}, 0.1f, 0.25f);
    }
    // Adds nine flowers on each side, spread from 18 back to 18 ahead along the tangent. Each is
    // placed only where clear within 2.
    for (i32 s = -1; s <= 1; s += 2) {
        for (u32 i = 0; i < 9; ++i) {
            const v3 side = dv_arena_side(p, (f32)s * ((f32)((7 * J + 5 * i) % 9) + hw + 3.0f));
            const f32 along = 4.5f * (f32)i - 18.0f;
            const v3 q2 = {side.x + p->tangent_x * along, side.y, side.z + p->tangent_z * along};
            if (!dv_arena_clear(b, q2.x, q2.z, 2.0f)) continue;
            const f32 g2 = dv_arena_ground(b, q2.x, q2.z);
            const f32 top = g2 + 1.4f + 0.3f * (f32)((J + 3 * i) % 5);
            dv_arena_add_rod(b, 6, 0x2F4A30, dv_arena_stations_at(q2, g2), dv_arena_stations_at(q2, top), 0.05f, 0.04f);
            dv_arena_add_rock(b, 4, i % 3 == 0 ? 0xFF70D0 : 0xB070FF, dv_arena_stations_at(q2, top), v3{0.32f, 0.5f, 0.32f});
        }
    }
}

// Stations run every 55 starting from the slice start a itself, and J is c / 55 truncated.
void dv_arena_stations55(DvArenaBuild* b, f32 a, f32 e) {
    for (f32 c = a; c < e; c += 55.0f) {
        const DvSetpiece* sp = dv_track_setpiece_at(b->track, c, 70.0f);
        if (sp && sp->kind != 0) continue;
        const u32 J = (u32)(c / 55.0f);
        const DvTrackSample p = dv_track_sample(b->track, c);
        // Pylons go on both sides at every third station, or wherever the absolute curvature
        // exceeds 0.003.
        if (J % 3 == 0 || fabsf(p.curvature) > 0.003f) {
            dv_arena_pylon(b, &p, 1.0f);
            dv_arena_pylon(b, &p, -1.0f);
        }
        // Far scenery appears only on even J.
        if ((J & 1) == 0) dv_arena_far_scenery(b, c, J);
        if (b->world == 2) dv_mushrooms(b, &p, J);
        if (b->world == 5) dv_marsh_pool(b, &p, J);
    }
}

// Route 0 is the main road with its own half width; route r > 0 is shortcut r - 1 clipped to the
// slice. Stations start 37 into the range and repeat every 83.
void dv_arena_route_stations(DvArenaBuild* b, f32 a, f32 e) {
    const DvTrack* t = b->track;
    const u32 w = b->world;
    for (u32 r = 0; r <= t->shortcut_count; ++r) {
        f32 lo = a + 37.0f, hi = e, h = t->half_width;
        if (r > 0) {
            const DvTrackShortcut* sc = &t->shortcuts[r - 1];
            lo = fmaxf(sc->start, a) + 37.0f;
            hi = fminf(sc->end, e);
            h = sc->half_width;
        }
        for (f32 c = lo; c < hi; c += 83.0f) {
            // Only the main road skips stations near set-pieces.
            if (r == 0) {
                const DvSetpiece* sp = dv_track_setpiece_at(t, c, 70.0f);
                if (sp && sp->kind != 0) continue;
            }
            // beta mixes the route into the station index. Its parity picks the side, and its
            // residues set the lateral offset (h + 8 to h + 24) and the boulder size.
            const u32 beta = 19 * r + (u32)(c / 13.0f);
            const DvTrackSample q = dv_route_sample(t, c, r);
            const f32 sigma = (beta & 1) ? 1.0f : -1.0f;
            const v3 x = dv_arena_side(&q, sigma * ((f32)(beta % 17) + h + 8.0f));
            if (!dv_arena_clear(b, x.x, x.z, 5.0f)) continue;
            const f32 g = dv_arena_ground(b, x.x, x.z) - 0.5f;
            if (w != 2 && w != 5) {
                const u32 rgb = w == 1 ? 0xA4C7D8 : w == 3 ? 0x4B3540 : w == 6 ? 0x927C96 : 0xAF8965;
                dv_arena_add_boulder(b, rgb, dv_arena_stations_at(x, g),
                                     v3{(f32)(beta % 4) + 5.0f, (f32)(beta % 11) + 6.0f, (f32)(beta % 5) + 4.0f});
            }
            // World 3 also lays a flat patch 15 to 27 beyond the route's half width.
            if (w == 3) {
                const v3 cp = dv_arena_side(&q, sigma * ((f32)(beta % 13) + h + 15.0f));
                dv_arena_add_rock(b, 7, 0xFFFFFF, dv_arena_stations_at(cp, dv_arena_ground(b, cp.x, cp.z) + 0.06f), v3{8.0f, 0.18f, 14.0f});
            }
        }
    }
}

// The rotation that turns +y onto the unit direction d by the shortest arc.
static quat dv_arc_from_up(v3 d) {
    // c is the cosine of the angle between +y and d. When d is nearly -y the cross product
    // vanishes, so a half turn about x is returned instead.
    const f32 c = d.y;
    if (c < -0.999999f) return quat{1.0f, 0.0f, 0.0f, 0.0f};
    const v3 axis = {d.z, 0.0f, -d.x};  // up x d
    // s is 2 cos(theta/2) and |axis| is sin(theta), so axis / s has length sin(theta/2) and 0.5 s
    // is cos(theta/2). For d = (1, 0, 0), s = sqrt 2 and the result is (0, 0, -0.707, 0.707). That
    // is a quarter turn about -z, which carries +y to +x.
    const f32 s = sqrtf(2.0f * (1.0f + c));
    return quat{axis.x / s, axis.y / s, axis.z / s, 0.5f * s};
}

void dv_arena_shortcut_dressing(DvArenaBuild* b, f32 a, f32 e) {
    const DvTrack* t = b->track;
    const u32 w = b->world;
    // Each shortcut gets five items at 0.2, 0.35, 0.5, 0.65 and 0.8 of its length, alternating
    // sides 6 off its centre line. It also gets a pair of posts at its edges 65 past its start.
    for (u32 k = 0; k < t->shortcut_count; ++k) {
        const DvTrackShortcut* sc = &t->shortcuts[k];
        const u32 r = k + 1;
        const f32 s0 = sc->start, s1 = sc->end;
        for (u32 m = 0; m < 5; ++m) {
            const f32 lambda = s0 + (0.2f + 0.15f * (f32)m) * (s1 - s0);
            if (!(lambda >= a && lambda < e)) continue;
            const DvTrackSample q = dv_route_sample(t, lambda, r);
            const f32 sg = (m & 1) ? 1.0f : -1.0f;
            const v3 x = dv_arena_side(&q, 6.0f * sg);
            const f32 D = dv_arena_ground(b, x.x, x.z);
            // Worlds 2 and 5 get a log running from the ground 12 out and 2 ahead to 2.15 above
            // the ground 6 out. Its box collider is centred between the ends, with its long axis
            // turned from +y onto the log; the length check avoids dividing by zero.
            if (w == 2 || w == 5) {
                const v3 y0 = dv_arena_side(&q, 12.0f * sg);
                const v3 base = {y0.x + 2.0f * q.tangent_x, 0.0f, y0.z + 2.0f * q.tangent_z};
                const v3 from = {base.x, dv_arena_ground(b, base.x, base.z), base.z};
                const v3 to = {x.x, D + 2.15f, x.z};
                dv_arena_add_rod(b, 9, 0x807052, from, to, 2.2f, 1.8f);
                const v3 d = v3_sub(to, from);
                const f32 len = v3_length(d);
                const quat rot = len > 0.0f ? dv_arc_from_up(v3_scale(d, 1.0f / len)) : quat_identity();
                dv_arena_add_box_collider(b, v3_scale(v3_add(from, to), 0.5f), rot, v3{1.8f, 0.5f * len, 1.8f});
            } else if (w == 0 || w == 1 || w == 3) {
                const u32 rgb = w == 1 ? 0x94CFE8 : w == 3 ? 0x4D3B40 : 0xB48B62;
                dv_arena_add_boulder(b, rgb, dv_arena_stations_at(x, D - 0.25f), v3{4.0f + (f32)(m % 2), 2.0f * (f32)(m % 3) + 5.0f, 5.0f});
                // World 1 adds a tapering spike that rises 10 to 16 above the boulder's base.
                if (w == 1) {
                    dv_arena_add_rod(b, 1, 0x94CFE8, dv_arena_stations_at(x, D - 0.25f),
                                     v3{x.x + 1.0f, D - 0.25f + 3.0f * (f32)(m % 3) + 10.0f, x.z + 1.0f}, 2.4f, 0.0f);
                }
            }
        }
        const f32 beacon = s0 + 65.0f;
        if (beacon >= a && beacon < e) {
            const DvTrackSample q = dv_route_sample(t, beacon, r);
            for (i32 l = -1; l <= 1; l += 2) {
                const v3 p = dv_arena_side(&q, (sc->half_width - 1.0f) * (f32)l);
                const f32 g = dv_arena_ground(b, p.x, p.z);
                dv_arena_add_rod(b, 5, 0xFFBA50, dv_arena_stations_at(p, g), dv_arena_stations_at(p, g + 8.0f), 0.6f, 0.35f);
            }
        }
    }
}
