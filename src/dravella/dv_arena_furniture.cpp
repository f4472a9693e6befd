// Road furniture: turbo-pad markings, the landmark outcrops of the ice and forest worlds, and the
// 12-metre stations (kerbs and rails, crystals, grandstands, rock stands, pylons, lava slabs, ring
// gantries, lanterns, corner signs).
#include <math.h>

#include "dravella/dv_arena_kit.h"
#include "dravella/dv_world_spots.h"

// Half a turn in radians; the ring gantry sweeps its arch over this angle from one side of the
// road to the other.
static const f32 kDvArenaFurniturePi = 3.14159265358979f;
// Seat colours for the spectator figures, picked by an index mod 5 built from the station number Z
// and the row, so neighbouring stations and rows differ.
static const u32 kSpectators[5] = {0xC23B2B, 0x2F6FB0, 0xE8D6B0, 0xD99A2B, 0x3A3F45};

// Keeps a side point's x and z but sets its height; this is needed because dv_arena_side keeps the
// track sample's y, not the ground's.
static v3 dv_arena_furniture_at(v3 p, f32 y) { return v3{p.x, y, p.z}; }

// Builds each of the first four turbo pads whose lap distance lies in [a, e). Slices are half-open
// and do not overlap, so each pad is built in exactly one slice. Markings and posts get no
// colliders.
void dv_arena_turbo_markings(DvArenaBuild* b, f32 a, f32 e) {
    const DvTrack* t = b->track;
    for (u32 i = 0; i < t->turbo_count && i < 4; ++i) {
        const f32 d = t->turbo_distance[i];
        if (!(d >= a && d < e)) continue;
        const f32 o = t->turbo_offset[i];
        const DvTrackSample p = dv_track_sample(t, d);
        // A centred pad (offset 0) is twice as wide as a side pad: the stripe box is 2W across, so
        // 28 against 14.
        const f32 W = o == 0.0f ? 14.0f : 7.0f;
        const v3 c = dv_arena_side(&p, o);
        const quat yaw = dv_arena_yaw(&p);
        for (i32 k = -2; k <= 2; ++k) {
            // k runs from -2 to 2, giving five stripes 3.5 apart along the tangent and centred on
            // the pad's distance.
            const f32 x = c.x + p.tangent_x * 3.5f * (f32)k, z = c.z + p.tangent_z * 3.5f * (f32)k;
            dv_arena_add_block(b, 4, 0x32E5F5, v3{x, dv_arena_ground(b, x, z) + 0.14f, z}, yaw, v3{2.0f * W, 0.16f, 1.1f}, 0);
        }
        // The two posts stand at offset o plus and minus es, just beyond the stripe ends: at ±15
        // for a centred pad.
        const f32 es = o == 0.0f ? 15.0f : 8.0f;
        for (i32 j = -1; j <= 1; j += 2) {
            const v3 q = dv_arena_side(&p, o + es * (f32)j);
            const f32 g = dv_arena_ground(b, q.x, q.z);
            dv_arena_add_rod(b, 5, 0xFFBF50, dv_arena_furniture_at(q, g), dv_arena_furniture_at(q, g + 5.0f), 0.45f, 0.3f);
        }
    }
}

// Five landmark spots per lap, at (j + 0.4) L / 5; with L = 5000 they fall at 400, 1400, 2400,
// 3400 and 4400. dv_track_side_spot may reject a spot, which skips it. Otherwise it gives the side
// sign sigma and a position whose y serves as the ground height.
void dv_arena_landmark_blocks(DvArenaBuild* b, f32 a, f32 e) {
    const DvTrack* t = b->track;
    const f32 hw = t->half_width;
    for (u32 j = 0; j < 5; ++j) {
        const f32 d = ((f32)j + 0.4f) * t->lap_length / 5.0f;
        if (!(d >= a && d < e)) continue;
        DvTrackSample p;
        v3 pos;
        f32 sigma = 0.0f;
        if (!dv_track_side_spot(t, b->hf, j, &p, &pos, &sigma)) continue;
        const f32 g = pos.y;
        // Two stacked boulders, which carry capsule colliders, stand 70 beyond the road edge. A
        // flat "pool" rock in slot 11 sits 18 nearer the road. World 1 takes its own colours.
        const v3 q = dv_arena_side(&p, (hw + 70.0f) * sigma);
        const u32 rock = b->world == 1 ? 0x8FB4C8 : 0x56624F;
        dv_arena_add_boulder(b, rock, dv_arena_furniture_at(q, g + 34.0f), v3{24.0f, 40.0f, 22.0f});
        dv_arena_add_boulder(b, rock, dv_arena_furniture_at(q, g + 12.0f), v3{34.0f, 22.0f, 30.0f});
        const v3 pool = dv_arena_side(&p, (hw + 52.0f) * sigma);
        dv_arena_add_rock(b, 11, b->world == 1 ? 0x8FCDE6 : 0x2F5D4A, dv_arena_furniture_at(pool, g + 0.2f), v3{12.0f, 0.6f, 12.0f});
    }
}

// On each side, a post and glow cap sit at hw + 1.6, and a rail 12 long is centred 6 ahead. The
// rail therefore spans from the station to the next one, 12 m on, so consecutive stations chain. A
// failed check at the rail point skips only that side's rail and strips. Box sizes are full
// extents, since the collider path halves them.
static void dv_kerbs(DvArenaBuild* b, const DvTrackSample* p, quat yaw) {
    const f32 hw = b->track->half_width;
    const u32 G = b->world == 3 ? 5 : 4;
    const u32 glow = b->world == 6 ? 0xB26CFF : b->world == 3 ? 0xFF7A2A : 0x52C7FF;
    for (i32 j = -1; j <= 1; j += 2) {
        const v3 q = dv_arena_side(p, (hw + 1.6f) * (f32)j);
        if (!dv_arena_clear(b, q.x, q.z, 0.8f)) continue;
        const f32 g = dv_arena_ground(b, q.x, q.z);
        dv_arena_add_block(b, 2, 0x2B3238, dv_arena_furniture_at(q, g + 0.55f), yaw, v3{0.32f, 1.1f, 0.32f}, 0);
        dv_arena_add_block(b, G, glow, dv_arena_furniture_at(q, g + 1.18f), yaw, v3{0.5f, 0.2f, 0.5f}, 0);
        const v3 r = {q.x + p->tangent_x * 6.0f, q.y, q.z + p->tangent_z * 6.0f};
        if (!dv_arena_clear(b, r.x, r.z, 0.8f)) continue;
        const f32 g2 = dv_arena_ground(b, r.x, r.z);
        dv_arena_add_block(b, 2, 0x2B3238, dv_arena_furniture_at(r, g2 + 0.62f), yaw, v3{0.22f, 0.32f, 12.0f}, 0);
        for (i32 i = -1; i <= 1; i += 2) {
            const v3 s = dv_arena_side(p, (hw + 1.42f) * (f32)j);
            // Strips are centred 3 and 9 along, each 4 long, so they lie on the rail's 0 to 12
            // span, slightly inboard of it at hw + 1.42.
            const f32 along = 3.0f * (f32)i + 6.0f;
            dv_arena_add_block(b, G, glow, v3{s.x + p->tangent_x * along, g2 + 0.62f, s.z + p->tangent_z * along}, yaw,
                               v3{0.06f, 0.14f, 4.0f}, 0);
        }
    }
}

static void dv_crystals(DvArenaBuild* b, const DvTrackSample* p, u32 Z) {
    const f32 hw = b->track->half_width;
    // Called only when Z % 3 == 1, so Z / 3 goes up by one per crystal cluster and the clusters
    // alternate sides.
    const f32 sigma = ((Z / 3) & 1) ? 1.0f : -1.0f;
    const v3 q = dv_arena_side(p, sigma * ((f32)(Z % 5) + hw + 6.0f));
    if (!dv_arena_clear_strict(b, q.x, q.z, 4.0f)) return;
    const f32 g = dv_arena_ground(b, q.x, q.z);
    for (u32 i = 0; i < 5; ++i) {
        // Since 7Z % 7 is 0, m equals 5i mod 7: for i = 0 to 4 it gives 0, 5, 3, 1, 6. The lengths
        // l are then 3, 8, 6, 4, 9, and the tip heights are g + m + 2.6.
        const u32 m = (7 * Z + 5 * i) % 7;
        const f32 l = (f32)m + 3.0f;
        // The five rods are spread 1.26 rad apart around the cluster. The whole fan turns by 0.7
        // rad per station, and each rod leans outward by 0.25 l.
        const f32 phi = 0.7f * (f32)Z + 1.26f * (f32)i;
        const v3 tip = {q.x + cosf(phi) * l * 0.45f + sigma * l * 0.25f, g + (f32)m + 2.6f, q.z + sinf(phi) * l * 0.45f};
        dv_arena_add_rod(b, 4, 0xB070FF, v3{q.x, g - 0.4f, q.z}, tip, 0.09f * l + 0.35f, 0.0f);
    }
}

// Both sides get six tiers stepping 2.2 outward. Tier i is 1.4 (i + 1) tall and centred at half
// that, so its base rests on G0. All tiers use the ground at the first tier's spot. The tiers are
// the only furniture here with box colliders.
static void dv_grandstands(DvArenaBuild* b, const DvTrackSample* p, quat yaw, u32 Z) {
    const f32 hw = b->track->half_width;
    for (i32 js = -1; js <= 1; js += 2) {
        const f32 j = (f32)js;
        const v3 q = dv_arena_side(p, (hw + 16.0f) * j);
        if (!dv_arena_clear(b, q.x, q.z, 5.0f)) continue;
        const f32 G0 = dv_arena_ground(b, q.x, q.z);
        for (u32 i = 0; i < 6; ++i) {
            const v3 tq = dv_arena_side(p, (hw + 16.0f + 2.2f * (f32)i) * j);
            dv_arena_add_block(b, 1, (i & 1) ? 0x8A6A4C : 0x9B7854, dv_arena_furniture_at(tq, G0 + 0.7f * (f32)(i + 1)), yaw,
                               v3{2.2f, 1.4f * (f32)(i + 1), 12.2f}, 1);
            for (i32 m = -2; m <= 2; ++m) {
                // Each tier seats five figures 2.4 apart along the road, at 0.45 above the tier
                // top.
                const u32 c = kSpectators[(u32)(7 * (i32)Z + m + 3 * (i32)i + 2) % 5];
                const v3 s = {tq.x + p->tangent_x * 2.4f * (f32)m, G0 + 1.4f * (f32)(i + 1) + 0.45f,
                              tq.z + p->tangent_z * 2.4f * (f32)m};
                dv_arena_add_rock(b, 3, c, s, v3{0.32f, 0.5f, 0.32f});
            }
        }
        // The roof is 15 wide and centred at hw + 22, so it spans hw + 14.5 to hw + 29.5. The pole
        // at hw + 29 and the light strip at hw + 14.6 sit near its edges. Each tier is 12.2 long,
        // so stands 12 apart overlap slightly.
        dv_arena_add_block(b, 2, 0x2B3238, dv_arena_furniture_at(dv_arena_side(p, (hw + 22.0f) * j), G0 + 13.0f), yaw,
                           v3{15.0f, 0.5f, 12.2f}, 0);
        dv_arena_add_block(b, 4, 0x52C7FF, dv_arena_furniture_at(dv_arena_side(p, (hw + 14.6f) * j), G0 + 12.7f), yaw,
                           v3{0.25f, 0.25f, 12.0f}, 0);
        const v3 pole = dv_arena_side(p, (hw + 29.0f) * j);
        dv_arena_add_rod(b, 2, 0x2B3238, dv_arena_furniture_at(pole, G0), dv_arena_furniture_at(pole, G0 + 13.0f), 0.35f, 0.35f);
    }
}

static void dv_rock_stand(DvArenaBuild* b, const DvTrackSample* p, quat yaw, u32 Z) {
    const f32 hw = b->track->half_width;
    // Called only at Z % 25 == 12, so Z / 25 goes up by one per rock stand and the stands
    // alternate sides.
    const f32 sigma = ((Z / 25) & 1) ? 1.0f : -1.0f;
    const v3 q = dv_arena_side(p, sigma * (hw + 18.0f));
    if (!dv_arena_clear_strict(b, q.x, q.z, 12.0f)) return;
    const f32 G0 = dv_arena_ground(b, q.x, q.z);
    dv_arena_add_boulder(b, 0xB07A52, dv_arena_furniture_at(q, G0 + 4.5f), v3{8.0f, 5.0f, 14.0f});
    for (u32 i = 0; i < 3; ++i) {
        const v3 tq = dv_arena_side(p, sigma * (hw + 13.0f + 2.4f * (f32)i));
        // Three tiers, 24 long, sit with their bases 9.5 above the ground, on top of the boulder.
        // Each seats nine figures, with the odd row shifted 1.3 along. Only the boulder collides.
        dv_arena_add_block(b, 1, (i & 1) ? 0x9B7854 : 0xB48A62, dv_arena_furniture_at(tq, G0 + 9.5f + 0.7f * (f32)(i + 1)), yaw,
                           v3{2.4f, 1.4f * (f32)(i + 1), 24.0f}, 0);
        for (i32 m = -4; m <= 4; ++m) {
            const u32 c = kSpectators[(u32)(3 * (i32)Z + m + 7 * (i32)i + 4) % 5];
            const f32 along = 2.6f * (f32)m + 1.3f * (f32)(i % 2);
            const v3 s = {tq.x + p->tangent_x * along, G0 + 9.95f + 1.4f * (f32)(i + 1), tq.z + p->tangent_z * along};
            dv_arena_add_rock(b, 3, c, s, v3{0.5f, 0.8f, 0.5f});
        }
    }
    // The awning leans outward: a turn about its own z axis after the yaw.
    const f32 tilt = 0.6f * sigma;
    const quat roll = {0.0f, 0.0f, sinf(0.5f * tilt), cosf(0.5f * tilt)};
    const quat awning = quat_mul(yaw, roll);
    for (i32 j = -1; j <= 1; j += 2) {
        const v3 aw = dv_arena_side(p, sigma * (hw + 15.0f));
        dv_arena_add_block(b, 3, 0xFFB257,
                           v3{aw.x + p->tangent_x * 8.5f * (f32)j, G0 + 18.5f, aw.z + p->tangent_z * 8.5f * (f32)j}, awning,
                           v3{9.0f, 0.12f, 7.8f}, 0);
    }
    for (i32 j = -1; j <= 1; j += 2) {
        const v3 pl = dv_arena_side(p, sigma * (hw + 19.5f));
        const f32 x = pl.x + p->tangent_x * 8.5f * (f32)j, z = pl.z + p->tangent_z * 8.5f * (f32)j;
        dv_arena_add_rod(b, 2, 0x2F353B, v3{x, G0 + 9.5f, z}, v3{x, G0 + 20.0f, z}, 0.25f, 0.2f);
    }
}

static void dv_lamp_pylons(DvArenaBuild* b, const DvTrackSample* p, quat yaw, u32 Z) {
    const f32 hw = b->track->half_width;
    for (i32 js = -1; js <= 1; js += 2) {
        const f32 j = (f32)js;
        const v3 q = dv_arena_side(p, (hw + 5.5f) * j);
        if (!dv_arena_clear(b, q.x, q.z, 3.0f)) continue;
        const f32 F = dv_arena_ground(b, q.x, q.z);
        dv_arena_add_rod(b, 2, 0x2F353B, dv_arena_furniture_at(q, F), dv_arena_furniture_at(q, F + 15.0f), 1.3f, 0.45f);
        const v3 tube = dv_arena_side(p, (hw + 4.7f) * j);
        dv_arena_add_rod(b, 4, 0x52C7FF, dv_arena_furniture_at(tube, F + 2.0f), dv_arena_furniture_at(tube, F + 12.0f), 0.22f, 0.12f);
        // Called at Z % 5 == 0, so Z / 5 counts pylon stations. Even counts add the banner and its
        // trim, which puts them on every other pylon, once every 120 m.
        if (((Z / 5) & 1) == 0) {
            dv_arena_add_block(b, 3, 0xA8261C, dv_arena_furniture_at(q, F + 9.0f), yaw, v3{0.1f, 8.0f, 2.6f}, 0);
            dv_arena_add_block(b, 5, 0xFFB34F, dv_arena_furniture_at(q, F + 9.0f), yaw, v3{0.14f, 0.3f, 2.6f}, 0);
        }
    }
}

static void dv_lava_slab(DvArenaBuild* b, const DvTrackSample* p, quat yaw, u32 Z) {
    const f32 hw = b->track->half_width;
    // Called while Z % 40 < 16, so slabs come in runs of 16 stations (192 m) with 24-station gaps.
    // The side flips every 40 stations, so each run lies opposite the previous one.
    const f32 sigma = ((Z / 40) & 1) ? 1.0f : -1.0f;
    const v3 q = dv_arena_side(p, sigma * (hw + 24.0f));
    if (!dv_arena_clear_strict(b, q.x, q.z, 14.0f)) return;
    const f32 g = dv_arena_ground(b, q.x, q.z);
    // The slab is 7 to 9 wide and sits over a darker base 2.5 wider, set 0.12 lower, so only a rim
    // of the base shows. Each is 13 long, so neighbours 12 apart overlap.
    dv_arena_add_block(b, 10, 0xFF5A1A, dv_arena_furniture_at(q, g + 0.1f), yaw, v3{(f32)(Z % 3) + 7.0f, 0.35f, 13.0f}, 0);
    dv_arena_add_block(b, 0, 0x2A2224, dv_arena_furniture_at(q, g - 0.02f), yaw, v3{(f32)(Z % 3) + 9.5f, 0.3f, 13.0f}, 0);
}

static void dv_ring_gantry(DvArenaBuild* b, const DvTrackSample* p) {
    const f32 hw = b->track->half_width;
    const f32 R = hw + 16.0f, R2 = hw + 13.0f;
    // The arch centre lies 0.15 R below the ground at the road centre, so its feet are sunk. With
    // hw = 10: R = 26, y0 = g - 3.9, and the apex is at g + 22.1. There is no clearance test and
    // no collider.
    const f32 y0 = dv_arena_ground(b, p->x, p->z) - 0.15f * R;
    for (u32 i = 0; i < 14; ++i) {
        // Segment i spans angles i pi / 14 to (i + 1) pi / 14. The cosine gives the side offset
        // from +R to -R, and the sine gives the height.
        const f32 t0 = (f32)i * kDvArenaFurniturePi / 14.0f, t1 = (f32)(i + 1) * kDvArenaFurniturePi / 14.0f;
        dv_arena_add_rod(b, 2, 0x3A3F44, dv_arena_furniture_at(dv_arena_side(p, R * cosf(t0)), y0 + R * sinf(t0)),
                         dv_arena_furniture_at(dv_arena_side(p, R * cosf(t1)), y0 + R * sinf(t1)), 3.2f, 3.2f);
        dv_arena_add_rod(b, 5, 0xFFB050, dv_arena_furniture_at(dv_arena_side(p, R2 * cosf(t0)), y0 + R2 * sinf(t0)),
                         dv_arena_furniture_at(dv_arena_side(p, R2 * cosf(t1)), y0 + R2 * sinf(t1)), 0.5f, 0.5f);
    }
}

static void dv_lantern(DvArenaBuild* b, const DvTrackSample* p, u32 Z) {
    const f32 hw = b->track->half_width;
    // Called at Z % 3 == 2, so Z / 3 goes up by one per lantern and the lanterns alternate sides.
    const f32 sigma = ((Z / 3) & 1) ? 1.0f : -1.0f;
    const v3 q = dv_arena_side(p, sigma * (hw + 3.5f));
    if (!dv_arena_clear_strict(b, q.x, q.z, 2.0f)) return;
    const f32 E = dv_arena_ground(b, q.x, q.z);
    // The arm reaches from the post at hw + 3.5 inward to hw - 2, over the road edge. A cord hangs
    // from it down to 10.6, with the lamp centred at 9.0.
    const v3 r = dv_arena_side(p, sigma * (hw - 2.0f));
    dv_arena_add_rod(b, 9, 0x3A2E24, dv_arena_furniture_at(q, E), dv_arena_furniture_at(q, E + 13.0f), 0.35f, 0.2f);
    dv_arena_add_rod(b, 9, 0x3A2E24, dv_arena_furniture_at(q, E + 13.0f), dv_arena_furniture_at(r, E + 13.8f), 0.18f, 0.12f);
    dv_arena_add_rod(b, 2, 0x2A2420, dv_arena_furniture_at(r, E + 13.8f), dv_arena_furniture_at(r, E + 10.6f), 0.04f, 0.04f);
    dv_arena_add_rock(b, 5, 0xFFA040, dv_arena_furniture_at(r, E + 9.0f), v3{1.6f, 2.4f, 1.6f});
}

static void dv_corner_sign(DvArenaBuild* b, const DvTrackSample* p, quat yaw) {
    const f32 hw = b->track->half_width;
    // The sign goes on the side opposite the sign of the curvature.
    const f32 sigma = p->curvature > 0.0f ? -1.0f : 1.0f;
    const v3 q = dv_arena_side(p, sigma * (hw + 3.2f));
    if (!dv_arena_clear(b, q.x, q.z, 1.5f)) return;
    const f32 g = dv_arena_ground(b, q.x, q.z);
    dv_arena_add_block(b, 2, 0x1C2228, dv_arena_furniture_at(q, g + 1.9f), yaw, v3{3.6f, 1.5f, 0.14f}, 0);
    dv_arena_add_rod(b, 2, 0x2B3238, dv_arena_furniture_at(q, g), dv_arena_furniture_at(q, g + 1.2f), 0.12f, 0.12f);
    // Chevrons are moved 0.12 against the tangent so they stand in front of the 0.14-thick board's
    // face.
    const f32 bx = -p->tangent_x * 0.12f, bz = -p->tangent_z * 0.12f;
    for (i32 j = -1; j <= 1; j += 2) {
        // Each of the two chevrons joins an upper and a lower rod at an apex 0.64 nearer the road
        // than their outer ends.
        const f32 u = sigma * (hw + 3.52f) + 1.05f * (f32)j, v = sigma * (hw + 2.88f) + 1.05f * (f32)j;
        const v3 pu = dv_arena_side(p, u), pv = dv_arena_side(p, v);
        const v3 apex = {pv.x + bx, g + 1.9f, pv.z + bz};
        dv_arena_add_rod(b, 5, 0xFFB34F, v3{pu.x + bx, g + 2.38f, pu.z + bz}, apex, 0.09f, 0.09f);
        dv_arena_add_rod(b, 5, 0xFFB34F, v3{pu.x + bx, g + 1.42f, pu.z + bz}, apex, 0.09f, 0.09f);
    }
}

// Visits every multiple of 12 in [a, e). For example, a = 416.7 gives ceil(34.7) = 35, so the
// first station is c = 420 with Z = 35. Z drives all per-station variation.
void dv_arena_stations12(DvArenaBuild* b, f32 a, f32 e) {
    const DvTrack* t = b->track;
    const f32 L = t->lap_length;
    for (f32 c = ceilf(a / 12.0f) * 12.0f; c < e; c += 12.0f) {
        const u32 Z = (u32)(c / 12.0f);
        const DvTrackSample p = dv_track_sample(t, c);
        const quat yaw = dv_arena_yaw(&p);
        dv_kerbs(b, &p, yaw);
        if (b->world == 6 && Z % 3 == 1) dv_crystals(b, &p, Z);
        b32 grandstands = 0;
        if (b->world == 0) {
            const f32 cm = fmodf(c, L);
            // For world 0, stations within 170 of the lap start, on either side of it, get
            // grandstands. That suppresses rock stands, pylons and corner signs there. Other
            // worlds leave the flag 0.
            grandstands = cm < 170.0f || cm > L - 170.0f;
            if (grandstands) dv_grandstands(b, &p, yaw, Z);
            if (!grandstands && Z % 25 == 12) dv_rock_stand(b, &p, yaw, Z);
            if (!grandstands && Z % 5 == 0) dv_lamp_pylons(b, &p, yaw, Z);
        }
        if (b->world == 3 && Z % 40 < 16) dv_lava_slab(b, &p, yaw, Z);
        if (b->world == 4 && Z % 50 == 25) dv_ring_gantry(b, &p);
        if (b->world == 5 && Z % 3 == 2) dv_lantern(b, &p, Z);
        // Corner signs need |curvature| > 0.004 and come at most every third station, in any
        // world.
        if (!grandstands && fabsf(p.curvature) > 0.004f && Z % 3 == 0) dv_corner_sign(b, &p, yaw);
    }
}
