// Landmarks of the arena: a giant rock arch over the road once per slice where the terrain allows
// it, and three-storey towers beside the road in the ice and industrial worlds. Neither stands near
// a set-piece.
#include <math.h>

#include "dravella/dv_arena_kit.h"
#include "dravella/dv_world.h"
#include "dravella/dv_world_terrain.h"

// Builds two kinds of landmark into a slice's mesh builder: an arch whose tube is swept along a
// half ellipse spanning the road at one track sample, and a three-floor tower beside the road in
// worlds 1 and 4. The arch first probes its path and gives up if the part over the road would sit
// too low. The tower gives up when its footprint is not clear. Both place their geometry through
// the shared dv_arena_* helpers, and the set-piece test below reports whether a point is far
// enough from any set-piece.
static const f32 kDvArenaLandmarksPi = 3.14159265358979f;

static v3 dv_arena_landmarks_at(v3 p, f32 y) { return v3{p.x, y, p.z}; }

// Returns 0 only when a set-piece of nonzero kind lies within 70 of the lap distance read from the
// heightfield at (x, z) and the point is no farther than half_width + 170 from the road. Without a
// ready heightfield the lap distance is taken as 0.
b32 dv_arena_setpiece_clear(const DvArenaBuild* b, f32 x, f32 z) {
    const b32 ready = b->hf && b->hf->ready;
    const f32 lambda = ready ? dv_heightfield_sample(b->hf, DV_HEIGHTFIELD_LAP_DISTANCE, x, z) : 0.0f;
    const DvSetpiece* sp = dv_track_setpiece_at(b->track, lambda, 70.0f);
    if (sp && sp->kind != 0 && !(dv_arena_road_distance(b, x, z) > b->track->half_width + 170.0f)) return 0;
    return 1;
}

// Roof panel for the tower canopy. u and v in [0, 1] map to a 13 by 9 rectangle centred on the
// origin. Its height sags by up to 2.3 at the centre (u = v = 0.5) and is 0 along every edge; user
// is ignored.
v3* dv_arena_roof_surface(v3* out, f32 u, f32 v, void* user) {
    (void)user;
    *out = v3{(u - 0.5f) * 13.0f, -2.3f * sinf(kDvArenaLandmarksPi * u) * sinf(kDvArenaLandmarksPi * v), (v - 0.5f) * 9.0f};
    return out;
}

void dv_arena_arch(DvArenaBuild* b, const DvTrackSample* p) {
    const u32 w = b->world;
    const f32 hw = b->track->half_width;
    f32 g, f, r0;
    // g is the half span of the arch at its feet, f its height above the sample and r0 the tube
    // radius, each chosen per world.
    if (w == 0) g = 78.0f, f = 88.0f, r0 = 13.0f;
    else if (w == 1 || w == 3) g = 53.0f, f = 62.0f, r0 = w == 1 ? 7.0f : 4.5f;
    else if (w == 2 || w == 5) g = 43.0f, f = 36.0f, r0 = 5.5f;
    else g = 46.0f, f = 48.0f, r0 = 3.5f;

    // Probes 25 points along the arch centre line. Any point over the road (within r0 + hw + 6 of
    // it) whose tube underside, f sin(al) + y - 5 - r0, is less than 12 above the ground cancels
    // the arch. For world 0 the crown underside is y + 70.
    for (u32 j = 0; j <= 24; ++j) {
        const f32 al = (f32)j * kDvArenaLandmarksPi / 24.0f;
        const v3 c = dv_arena_side(p, g * cosf(al));
        if (dv_arena_road_distance(b, c.x, c.z) < r0 + hw + 6.0f &&
            f * sinf(al) + p->y - 5.0f - r0 < dv_arena_ground(b, c.x, c.z) + 12.0f) {
            return;
        }
    }

    const f32 A = (w == 4 || w == 6) ? 0.0105f : 0.07f, B = (w == 4 || w == 6) ? 0.018f : 0.12f;
    PgMesh m;
    pg_mesh_init(&m, b->builder.arena, 800, 4600);
    // Sweeps 49 rings from angle 0 to pi (0.06544985 * 48). Each ring has 13 vertices around the
    // tube from 0 to 2 pi, the last one repeating the first position with its own texture
    // coordinate. That gives 637 vertices and 1152 triangles, within the reserve.
    for (u32 ring = 0; ring <= 48; ++ring) {
        const f32 fm = (f32)ring;
        const f32 a = 0.06544985f * fm;
        for (u32 k = 0; k <= 12; ++k) {
            const f32 fk = (f32)k;
            const f32 phi = 0.5235988f * fk;
            // Two sine terms in ring and tube angle wobble the tube radius; worlds 4 and 6 use far
            // smaller amplitudes.
            const f32 r = r0 * (1.0f + A * sinf(2.0289452f * fm - 2.6179938f * fk) + B * sinf(1.5707964f * fk + 1.1126474f * fm));
            const v3 pos = {cosf(a) * (g + r * cosf(phi)), sinf(a) * (f + r * cosf(phi)) - 5.0f, r * sinf(phi)};
            // Placeholder normal; pg_mesh_compute_normals replaces it once all triangles exist.
            const v3 n = {0.0f, 1.0f, 0.0f};
            pg_mesh_add_vertex(&m, &pos, &n, v2{0.7853982f * fm, 0.5235988f * fk});
        }
    }
    for (u32 ring = 0; ring < 48; ++ring) {
        for (u32 k = 0; k < 12; ++k) {
            // Vertices d and d + 13 share a tube angle on neighbouring rings, so each pair of
            // triangles closes one quad.
            const u32 d = 13 * ring + k;
            pg_mesh_add_triangle(&m, d, d + 13, d + 1);
            pg_mesh_add_triangle(&m, d + 1, d + 13, d + 14);
        }
    }
    pg_mesh_compute_normals(&m, 0);
    const u32 rgb = w == 1 ? 0x7DB8D1 : (w == 2 || w == 5) ? 0x574D31 : w == 3 ? 0x3C3037 : w == 4 ? 0x6A635A
                  : w == 6 ? 0xB5A28C : 0xB77B50;
    const MeshBuilderPrim prim = dv_arena_prim((w == 1 || w == 4 || w == 6) ? 1 : 0, rgb);
    const mat4 t = dv_arena_local_transform(b, v3{p->x, p->y, p->z}, dv_arena_yaw(p), v3{1.0f, 1.0f, 1.0f});
    mesh_builder_add_pg(&b->builder, &prim, &t, &m);

    // A boulder 24 tall stands at each foot, at side offsets -g and +g.
    for (i32 k = -1; k <= 1; k += 2) {
        dv_arena_add_boulder(b, rgb, dv_arena_landmarks_at(dv_arena_side(p, (f32)k * g), p->y - 5.0f), v3{r0, 24.0f, r0});
    }
    // Worlds 2 and 5 hang ten rocks along the arch between angles pi/12 and 10 pi/12. Each rock
    // has a rod dropping 9 to 18 below it.
    if (w == 2 || w == 5) {
        for (u32 i = 1; i <= 10; ++i) {
            const f32 be = (f32)i * kDvArenaLandmarksPi / 12.0f;
            const v3 P = dv_arena_landmarks_at(dv_arena_side(p, g * cosf(be)), p->y + f * sinf(be));
            dv_arena_add_rock(b, 6, ((i - 1) & 1) ? 0x456138 : 0x658346, P, v3{8.0f, 3.0f, 7.0f});
            dv_arena_add_rod(b, 6, 0x3C5533, P, v3{P.x + 1.0f, P.y - 9.0f - 3.0f * (f32)((i - 1) % 4), P.z}, 0.22f, 0.07f);
        }
    }
}

// Towers are built only in worlds 1 and 4. sigma picks the side of the road and the parity of j
// picks one of two accent colours. Most points below are the side offset o moved toward the road
// by a fixed amount.
void dv_arena_tower(DvArenaBuild* b, const DvTrackSample* p, f32 sigma, u32 j) {
    const u32 w = b->world;
    if (w != 1 && w != 4) return;
    const f32 hw = b->track->half_width;
    const u32 K = w == 1 ? 0xB3CEDB : 0x596369;
    const u32 R = (j & 1) ? 0xA63824 : 0xCB8433;
    const quat yaw = dv_arena_yaw(p);
    const f32 o = sigma * (hw + 19.0f);
    const v3 q = dv_arena_side(p, o);
    if (!dv_arena_clear(b, q.x, q.z, 12.0f)) return;
    // The base sits at least 5 above the road sample, even where the ground is lower.
    const f32 G = fmaxf(p->y + 5.0f, dv_arena_ground(b, q.x, q.z));
    const f32 tx = p->tangent_x, tz = p->tangent_z;
    const v3 c = dv_arena_side(p, sigma * (hw + 23.0f));
    const v3 e = dv_arena_side(p, o - 8.4f * sigma);
    const v3 d = dv_arena_side(p, o - 2.1f * sigma);
    const v3 h = dv_arena_side(p, o - 6.0f * sigma);
    const v3 canopy = dv_arena_side(p, o - 5.0f * sigma);
    const v3 bn = dv_arena_side(p, o - 9.1f * sigma);
    const v3 banner = {bn.x + tx * 5.0f, 0.0f, bn.z + tz * 5.0f};
    const v3 sn = dv_arena_side(p, o - 9.2f * sigma);
    const v3 strip = {sn.x + tx * 5.0f, 0.0f, sn.z + tz * 5.0f};
    // Builds three floors 10 apart. Each floor has a slab, an outer column (hw + 23) reaching the
    // next floor, and a railing of seven posts 3 apart with a rail 20 long along the tangent. It
    // also gets a row of seven thin blocks, a canopy made from dv_arena_roof_surface, and a banner
    // hanging 3 below the slab.
    for (u32 fl = 0; fl < 3; ++fl) {
        const f32 Y = G + 10.0f * (f32)fl;
        dv_arena_add_block(b, 1, K, dv_arena_landmarks_at(q, Y), yaw, v3{18.0f, 1.6f, 22.0f}, 1);
        dv_arena_add_rod(b, 1, K, dv_arena_landmarks_at(c, Y + 1.0f), dv_arena_landmarks_at(c, Y + 11.0f), 6.0f, 5.6f);
        dv_arena_add_rod(b, 2, 0x473F32, dv_arena_landmarks_at(c, Y + 10.4f), dv_arena_landmarks_at(c, Y + 11.0f), 7.2f, 7.2f);
        for (i32 i = -3; i <= 3; ++i) {
            const f32 fi = (f32)i;
            const v3 ep = {e.x + tx * 3.0f * fi, 0.0f, e.z + tz * 3.0f * fi};
            dv_arena_add_rod(b, 2, 0x544A3A, dv_arena_landmarks_at(ep, Y + 1.0f), dv_arena_landmarks_at(ep, Y + 3.0f), 0.1f, 0.1f);
            const v3 dp = {d.x + tx * 1.5f * fi, Y + 5.6f, d.z + tz * 1.5f * fi};
            dv_arena_add_block(b, 2, 0x202A2A, dp, yaw, v3{0.15f, 2.2f, 0.8f}, 0);
            // Only the ground floor gets the seven rod-and-rock items spaced 2.6 apart.
            if (fl == 0) {
                const v3 hp = {h.x + tx * 2.6f * fi, 0.0f, h.z + tz * 2.6f * fi};
                dv_arena_add_rod(b, 3, (i & 1) ? 0x344D5B : 0x674C36, dv_arena_landmarks_at(hp, Y + 2.0f), dv_arena_landmarks_at(hp, Y + 3.0f), 0.3f, 0.22f);
                dv_arena_add_rock(b, 1, 0xB38D68, dv_arena_landmarks_at(hp, Y + 3.0f), v3{0.24f, 0.3f, 0.24f});
            }
        }
        dv_arena_add_rod(b, 2, 0x8B7959, v3{e.x - tx * 10.0f, Y + 3.0f, e.z - tz * 10.0f},
                         v3{e.x + tx * 10.0f, Y + 3.0f, e.z + tz * 10.0f}, 0.14f, 0.14f);
        const MeshBuilderPrim prim = dv_arena_prim(3, R);
        const mat4 t = dv_arena_local_transform(b, dv_arena_landmarks_at(canopy, Y + 5.0f), yaw, v3{1.0f, 1.0f, 1.0f});
        mesh_builder_add_parametric(&b->builder, &prim, &t, dv_arena_roof_surface, nullptr, 0.05f, 10, 6);
        dv_arena_add_block(b, 3, R, dv_arena_landmarks_at(banner, Y - 3.0f), yaw, v3{0.12f, 7.0f, 3.1f}, 0);
        dv_arena_add_block(b, 5, 0xE6BB69, dv_arena_landmarks_at(strip, Y - 3.0f), yaw, v3{0.14f, 4.5f, 0.13f}, 0);
    }
    // A large rock sits under the base, centred 20 below it.
    dv_arena_add_rock(b, 0, 0xA5754C, dv_arena_landmarks_at(q, G - 20.0f), v3{17.0f, 22.0f, 16.0f});
}
