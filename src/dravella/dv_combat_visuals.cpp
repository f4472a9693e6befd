/*
 * Turns the combat state (supply drones, mines, turrets, projectiles, fields, hazards, per-racer
 * effects and speed streaks) into world transforms for a fixed pool of render entities, each
 * tagged with a category, an index and a part. dv_combat_visuals_spawn runs until it succeeds
 * once: it waits for the combat assets to settle, builds the procedural meshes and materials, and
 * spawns the pool, picking a loaded model or a fallback shape per part. Each frame
 * dv_combat_visuals asks dv_combat_visual_place for every entity's pose, writes only the
 * transforms that changed and marks that column changed. dv_combat_model_visibility then hides or
 * shows model entities by distance from the viewpoint. Entities with nothing to show are never
 * despawned; they take the parked pose.
 */
#include "dravella/dv_combat_visuals.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_flow.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics/physics_clock.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/log.h"

// Indexed by asset slot: the thirteen model paths come first and the stone and shield materials
// last, which is the layout dv_combat_assets_settled rebuilds from combat->models and the two
// material handles.
static const char* const kDvCombatAssetPaths[DV_COMBAT_ASSETS] = {
    "velkarin/supply_drone/supply_drone.glb",
    "velkarin/turret/turret.glb",
    "velkarin/burrower/burrower.glb",
    "velkarin/bridge/bridge.glb",
    "velkarin/tripo_mine/model.glb",
    "velkarin/tripo_seeker/model.glb",
    "velkarin/tripo_freeze/model.glb",
    "velkarin/tripo_stasis/model.glb",
    "velkarin/obstacles/wind_desert/model.glb",
    "velkarin/obstacles/wind_ice/model.glb",
    "velkarin/obstacles/wind_industry/model.glb",
    "velkarin/obstacles/wind_alien/model.glb",
    "velkarin/obstacles/lava_vent/model.glb",
    "velkarin/environment/stone_mat.kxt",
    "dravella/materials/dv_shield_mat.kxt",
};
// dv_combat_assets_settled copies exactly DV_COMBAT_MODELS model handles and writes the two
// material handles into the next two slots of a DV_COMBAT_ASSETS array, so these counts must stay
// in step with the table.
static_assert(DV_COMBAT_MODELS == 13 && DV_COMBAT_ASSETS == DV_COMBAT_MODELS + 2, "thirteen models and two materials");

// A slot past the table gives nullptr instead of reading beyond it.
const char* dv_combat_asset_path(u32 slot) { return slot < DV_COMBAT_ASSETS ? kDvCombatAssetPaths[slot] : nullptr; }

// ---------------------------------------------------------------------------------------------
// Small geometry

static const f32 kDvCombatVisualsPi = 3.14159265f;

// Smoothstep 3x² − 2x³, meant for x already clamped to 0..1: 0 stays 0, 1 stays 1, 0.25 gives
// 0.15625 and 0.5 gives 0.5.
static f32 dv_combat_visuals_smooth(f32 x) { return x * x * (3.0f - 2.0f * x); }
static f32 dv_combat_visuals_clamp01(f32 x) { return fminf(fmaxf(x, 0.0f), 1.0f); }
// Quaternions are built as (x, y, z, w) from the half angle, so `a` is the full turn in radians
// about that one axis.
static quat dv_combat_visuals_qx(f32 a) { return quat{sinf(0.5f * a), 0.0f, 0.0f, cosf(0.5f * a)}; }
static quat dv_combat_visuals_qy(f32 a) { return quat{0.0f, sinf(0.5f * a), 0.0f, cosf(0.5f * a)}; }
static quat dv_combat_visuals_qz(f32 a) { return quat{0.0f, 0.0f, sinf(0.5f * a), cosf(0.5f * a)}; }
// A quarter turn about +x carries local +z onto −y, so a shape scaled thin along z (the rings, the
// discs) ends up with that thin axis vertical.
static quat dv_flat(void) { return dv_combat_visuals_qx(0.5f * kDvCombatVisualsPi); }
static v3 dv_combat_visuals_v3(const f32 p[3]) { return v3{p[0], p[1], p[2]}; }
static v3 dv_uniform(f32 s) { return v3{s, s, s}; }
// The heading of a horizontal direction (forward = (sin yaw, 0, cos yaw)).
static f32 dv_yaw_of(const f32 d[3]) { return atan2f(d[0], d[2]); }

static WorldTransform dv_transform(v3 p, quat q, v3 s) {
    WorldTransform t;
    t.position = p;
    t.rotation = q;
    t.scale = s;
    return t;
}

// The pose of every entity with nothing to show: 100 m below the origin at scale 0.001.
// dv_combat_visibility_apply treats a scale of 0.01 or less as hidden, so a parked model is also
// switched off.
WorldTransform dv_combat_parked(void) { return dv_transform(v3{0.0f, -100.0f, 0.0f}, quat_identity(), dv_uniform(0.001f)); }

// The half-way rotation turning unit vector `from` onto unit vector `to`; a half turn about an
// axis perpendicular to `from` when they are opposite.
static quat dv_turn_onto(v3 from, v3 to) {
    // (from × to, 1 + from·to), once normalized, is the quaternion for the whole angle between the
    // vectors. Example: from (0,1,0), to (1,0,0) gives (0,0,−1,1), normalized to a −90° turn about
    // z, which carries +y onto +x.
    const v3 c = v3_cross(from, to);
    const f32 w = 1.0f + v3_dot(from, to);
    // Opposite vectors make the cross product zero and w zero, so normalizing would have no
    // direction; a half turn (w = 0) about any axis perpendicular to `from` is used, crossing with
    // x unless `from` lies close to x, then with z.
    if (w <= 1e-6f) {
        v3 axis = fabsf(from.x) < 0.9f ? v3_cross(from, v3{1.0f, 0.0f, 0.0f}) : v3_cross(from, v3{0.0f, 0.0f, 1.0f});
        axis = v3_normalize_or_zero(axis);
        return quat{axis.x, axis.y, axis.z, 0.0f};
    }
    return quat_normalize_or_identity(quat{c.x, c.y, c.z, w});
}

// The shape's local +y is turned onto b − a, scaled by the distance and centred on the midpoint,
// so a shape one unit tall centred on its origin spans a to b. Coincident ends keep the identity
// rotation and a y scale of 0.
WorldTransform dv_combat_beam_transform(const f32 a[3], const f32 b[3], f32 thickness) {
    const v3 pa = dv_combat_visuals_v3(a), pb = dv_combat_visuals_v3(b);
    const v3 d = v3_sub(pb, pa);
    const f32 length = v3_length(d);
    const quat q = length > 0.0f ? dv_turn_onto(v3{0.0f, 1.0f, 0.0f}, v3_scale(d, 1.0f / length)) : quat_identity();
    return dv_transform(v3_scale(v3_add(pa, pb), 0.5f), q, v3{thickness, length, thickness});
}

static WorldTransform dv_beam(v3 a, v3 b, f32 thickness) {
    const f32 pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z};
    return dv_combat_beam_transform(pa, pb, thickness);
}

// ---------------------------------------------------------------------------------------------
// Placement, per category

static WorldTransform dv_place_drone(const DvCombat* c, u32 i, u32 part, b32 model) {
    // Parts: 0 the drone (model or amber box), 1 the cyan ring, 2 a carrier body and 3..6 its four
    // rotors. Drones are hidden while items are off, in a trial, or for an index past the pool.
    const WorldTransform parked = dv_combat_parked();
    if (c->items_off || c->trial || i >= DV_COMBAT_DRONES) return parked;
    const DvSupplyDrone* d = &c->drones[i];
    const f32 t = c->time;
    // Each drone bobs 0.35 m about a point 0.55 m above its post, phase-shifted by its index so
    // neighbours do not move together.
    const v3 base = {d->position[0], d->position[1] + 0.55f + 0.35f * sinf(2.5f * t + (f32)i), d->position[2]};
    // respawn == 0 means the drone is present at full size; otherwise it shrinks to nothing over
    // the first 0.12 s after respawn leaves 5: respawn 4.94 gives 1 − 8.33 × 0.06 = 0.5, and 4.88
    // or less gives 0.
    const f32 a = d->respawn == 0.0f ? 1.0f : fmaxf(1.0f - 8.333334f * (5.0f - d->respawn), 0.0f);
    const quat spin = quat_mul(dv_combat_visuals_qx(0.15f), quat_mul(dv_combat_visuals_qy(1.5f * t), dv_combat_visuals_qz(0.2f)));
    if (part == 0) {
        if (model) return dv_transform(base, quat_mul(dv_combat_visuals_qx(0.025f * sinf(1.7f * t + (f32)i)), dv_combat_visuals_qy(0.12f * t)), dv_uniform(2.2f * a));
        return dv_transform(base, spin, dv_uniform(1.8f * a));
    }
    if (part == 1) {
        // While present the ring spins at scale 2.5.
        if (d->respawn == 0.0f) return dv_transform(base, spin, dv_uniform(2.5f));
        // For the first 0.4 s of a respawn the ring bursts: u = 5 − respawn, so at respawn 4.8 (u
        // 0.2) it is 5 wide and 0.5 tall, and at 4.6 it is 7.5 wide and flat, after which it is
        // parked.
        if (d->respawn > 4.6f) {
            const f32 u = 5.0f - d->respawn;
            return dv_transform(base, quat_identity(), v3{2.5f + 12.5f * u, 1.0f - 2.5f * u, 2.5f + 12.5f * u});
        }
        return parked;
    }
    // The carrier body and its four rotors.
    const v3 body = v3_add(base, v3{3.0f * sinf(floorf((f32)i / 3.0f) + 0.5f * t), 7.5f, 0.0f});
    const quat turn = dv_combat_visuals_qy(0.1f * t);
    if (part == 2) return dv_transform(body, turn, v3{4.0f, 0.7f, 2.0f});
    if (part > 6) return parked;
    // Rotor corners by part: 3 at (−2.4, 1.4), 4 at (2.4, 1.4), 5 at (−2.4, −1.4), 6 at (2.4,
    // −1.4), turned with the body and laid flat.
    const v3 corner = {(part % 2 == 0) ? 2.4f : -2.4f, 0.0f, part <= 4 ? 1.4f : -1.4f};
    return dv_transform(v3_add(body, quat_rotate(turn, corner)), quat_mul(turn, dv_flat()), dv_uniform(1.1f));
}

// While a mine is active: part 0 the fallback body, 1 its warning ring, 3 the spinning model. Once
// inactive only part 2, the blast sphere, can show, and only while flash > 0.
static WorldTransform dv_place_mine(const DvCombat* c, u32 i, u32 part) {
    const WorldTransform parked = dv_combat_parked();
    if (i >= DV_COMBAT_MINES) return parked;
    const DvMine* m = &c->mines[i];
    const f32 t = c->time;
    const v3 p = dv_combat_visuals_v3(m->position);
    if (m->active) {
        if (part == 0) return dv_transform(p, quat_identity(), v3{0.9f, 0.45f, 0.9f});
        // The ring pulses at 8 rad/s while the mine idles and at 50 rad/s once its fuse is lit.
        if (part == 1) return dv_transform(p, dv_flat(), dv_uniform(3.0f + 0.3f * sinf((m->fuse > 0.0f ? 50.0f : 8.0f) * t)));
        if (part == 3) return dv_transform(v3_add(p, v3{0.0f, 0.15f, 0.0f}), dv_combat_visuals_qy(0.6f * t + (f32)i), dv_uniform(1.7f));
        return parked;
    }
    // The blast grows as flash falls: u = 0.35 − flash, so flash 0.35 gives scale 0 and flash 0.05
    // gives a 6.9 × 2.76 × 6.9 sphere.
    if (part == 2 && m->flash > 0.0f) {
        const f32 u = 0.35f - m->flash;
        return dv_transform(p, quat_identity(), v3{23.0f * u, 9.2f * u, 23.0f * u});
    }
    return parked;
}

// Parts: 0 the model or fallback pedestal, 1 the fallback housing, 2 the fallback barrel, 3 the
// laser line shown in either case.
static WorldTransform dv_place_turret(const DvCombat* c, u32 i, u32 part, b32 model) {
    const WorldTransform parked = dv_combat_parked();
    if (i >= DV_COMBAT_TURRETS) return parked;
    const DvTurret* tr = &c->turrets[i];
    const v3 p = dv_combat_visuals_v3(tr->position);
    // A turret whose aim equals its position gets a zero direction; the yaw below is then atan2(0,
    // 0) = 0 and the housing and barrel keep the identity turn.
    const v3 dir = v3_normalize_or_zero(v3_sub(dv_combat_visuals_v3(tr->aim), p));
    if (part == 0) {
        if (model) {
            const f32 flat_dir[3] = {dir.x, 0.0f, dir.z};
            // The model sits 1.257 m below the turret point, yawed to the horizontal aim plus a
            // further quarter turn, at scale 2; the fallback pedestal is a 3 m column under the
            // point.
            return dv_transform(v3_sub(p, v3{0.0f, 1.257f, 0.0f}), dv_combat_visuals_qy(dv_yaw_of(flat_dir) + 0.5f * kDvCombatVisualsPi), dv_uniform(2.0f));
        }
        return dv_transform(v3_sub(p, v3{0.0f, 1.5f, 0.0f}), quat_identity(), v3{1.5f, 3.0f, 1.5f});
    }
    if (part == 1) {
        // The housing's local +y is pointed straight at the aim, so it tilts up and down as well
        // as turning.
        const quat q = v3_length_sq(dir) > 0.0f ? dv_turn_onto(v3{0.0f, 1.0f, 0.0f}, dir) : quat_identity();
        return dv_transform(p, q, v3{2.8f, 1.4f, 2.2f});
    }
    // The barrel is a 0.3-thick beam from the turret point 4 m toward the aim.
    if (part == 2) return dv_beam(p, v3_madd(p, dir, 4.0f), 0.3f);
    // The laser line shows only while a target is locked (target below DV_COMBAT_NO_RACER).
    if (part == 3 && tr->target < DV_COMBAT_NO_RACER) {
        f32 muzzle[3];
        dv_turret_muzzle(c, tr, muzzle);
        // It runs from the muzzle to the aim point and is drawn 0.045 thick while timer is under
        // 0.35, otherwise 0.018.
        return dv_beam(dv_combat_visuals_v3(muzzle), dv_combat_visuals_v3(tr->aim), tr->timer < 0.35f ? 0.045f : 0.018f);
    }
    return parked;
}

// Parts: 0 the body, 1 a trailing tail, 2 the seeker model, 3 the laser glow. Each projectile's
// local +y is turned along its velocity.
static WorldTransform dv_place_projectile(const DvCombat* c, u32 i, u32 part) {
    const WorldTransform parked = dv_combat_parked();
    if (i >= DV_COMBAT_PROJECTILES) return parked;
    const DvProjectile* pr = &c->projectiles[i];
    // Written as a negated test so a NaN life also parks the projectile.
    if (!(pr->life > 0.0f)) return parked;
    const v3 p = dv_combat_visuals_v3(pr->position);
    const v3 dir = v3_normalize_or_zero(dv_combat_visuals_v3(pr->velocity));
    const quat along = v3_length_sq(dir) > 0.0f ? dv_turn_onto(v3{0.0f, 1.0f, 0.0f}, dir) : quat_identity();
    const u32 kind = pr->kind;
    if (part == 0) {
        // Bolts and ion pulses are 0.4 × 2.8 × 0.4 rods along their flight; twin-cannon shots are
        // 0.9 spheres.
        if (kind == DV_PROJ_TURRET_BOLT || kind == DV_PROJ_ION_PULSE) return dv_transform(p, along, v3{0.4f, 2.8f, 0.4f});
        if (kind == DV_PROJ_TWIN_CANNON) return dv_transform(p, along, dv_uniform(0.9f));
        // The seeker's fallback rod is drawn only when no seeker model was loaded; otherwise part
        // 2 carries it.
        if (kind == DV_PROJ_LEADER_SEEKER && !c->seeker_ready) return dv_transform(p, along, v3{1.2f, 3.0f, 1.2f});
        return parked;
    }
    if (part == 1) {
        // Tails reach back along the velocity from the projectile: 16 m at 0.3 thick for
        // twin-cannon shots, 34 m at 0.09 for laser shots.
        if (kind == DV_PROJ_TWIN_CANNON) return dv_beam(v3_madd(p, dir, -16.0f), p, 0.3f);
        if (kind == DV_PROJ_LASER_SHOT) return dv_beam(v3_madd(p, dir, -34.0f), p, 0.09f);
        return parked;
    }
    // A second, 30 m laser beam flickers between 0.24 and 0.40 thick at 90 rad/s, phase-shifted
    // per projectile.
    if (part == 3 && kind == DV_PROJ_LASER_SHOT)
        return dv_beam(v3_madd(p, dir, -30.0f), p, 0.32f + 0.08f * sinf(90.0f * c->time + (f32)i));
    if (part == 2 && kind == DV_PROJ_LEADER_SEEKER) {
        // The seeker model's +z, not +y, is turned onto its flight.
        const quat q = v3_length_sq(dir) > 0.0f ? dv_turn_onto(v3{0.0f, 0.0f, 1.0f}, dir) : quat_identity();
        return dv_transform(p, q, dv_uniform(3.4f));
    }
    return parked;
}

// Parts: 0..2 GRAV WELL rings, 3..5 FREEZE BOMB rings, 6 the freeze canister model. A field of any
// other kind shows nothing.
static WorldTransform dv_place_field(const DvCombat* c, u32 i, u32 part) {
    const WorldTransform parked = dv_combat_parked();
    if (i >= DV_COMBAT_FIELDS) return parked;
    const DvField* f = &c->fields[i];
    if (!(f->time_left > 0.0f)) return parked;
    const f32 t = c->time;
    // u runs 0 → 1 every 1/0.7 s, and part % 3 puts the three rings of one field a third of a
    // cycle apart. Example at t = 0: part 1 has u = 1/3, so its grav ring is 14 − 4 = 10 wide.
    const f32 u = fmodf(0.7f * t + (f32)(part % 3) / 3.0f, 1.0f);
    v3 p = dv_combat_visuals_v3(f->position);
    if (f->kind == DV_ITEM_GRAV_WELL && part <= 2) {
        // Grav-well rings sit 1, 0.6 and 0.2 m below the field and shrink from 14 to 2 as u rises,
        // so they read as pulling inward.
        p.y += 0.4f * (f32)part - 1.0f;
        return dv_transform(p, dv_flat(), v3{14.0f - 12.0f * u, 14.0f - 12.0f * u, 0.6f});
    }
    if (f->kind != DV_ITEM_FREEZE_BOMB) return parked;
    if (part >= 3 && part <= 5) {
        // Freeze rings sit 1.6, 1.52 and 1.44 m below and grow from 3 to 12, so they read as
        // spreading out.
        p.y += 0.08f * (f32)(part % 3) - 1.6f;
        return dv_transform(p, dv_flat(), v3{3.0f + 9.0f * u, 3.0f + 9.0f * u, 0.3f});
    }
    // The canister sits 1.1 m below the field, spinning at 0.4 rad/s with a slight rocking about
    // z.
    if (part == 6) {
        p.y -= 1.1f;
        return dv_transform(p, quat_mul(dv_combat_visuals_qy(0.4f * t + (f32)i), dv_combat_visuals_qz(0.12f * sinf(3.0f * t))), dv_uniform(2.4f));
    }
    return parked;
}

// The wind generator part (5..8) a world shows: ice on NIVAL RIDGE, industry on IRON REACH and
// LUMEN MARSH, alien on ZEPHYR RUINS, desert elsewhere.
static u32 dv_wind_part(u32 world) {
    if (world == 1) return 6;
    if (world == 4 || world == 5) return 7;
    if (world == 6) return 8;
    return 5;
}

// Parts: 0 warning ring, 1 boulder or fallback burrower, 2 crosswind streak, 3 bridge deck, 4
// burrower model, 5..8 one wind generator per world, 9 lava vent. Animated parts follow the
// hazard's cycle time th; nearly all stay parked before 5 s.
static WorldTransform dv_place_hazard(const DvCombatFrame* fr, u32 i, u32 part, b32 model) {
    const DvCombat* c = fr->combat;
    const WorldTransform parked = dv_combat_parked();
    if (i >= DV_COMBAT_HAZARDS) return parked;
    const DvHazard* hz = &c->hazards[i];
    const f32 t = c->time, th = hz->time;
    const v3 p = dv_combat_visuals_v3(hz->position);
    // A yaw along the track tangent, shared by the warning ring, the bridge and the burrower so
    // they line up with the road.
    const quat road = dv_combat_visuals_qy(dv_yaw_of(hz->tangent));
    const quat rotation = {hz->rotation[0], hz->rotation[1], hz->rotation[2], hz->rotation[3]};
    const u32 kind = hz->kind;
    // The boulder moves in fixed steps: it is drawn between its last two step times.
    const f32 ti = hz->prev_time + (hz->time - hz->prev_time) * fr->alpha;
    switch (part) {
    case 0: {
        // Hazard rings show only from th = 5 s.
        if (th < 5.0f) return parked;
        const v3 at = v3_add(p, v3{0.0f, 0.2f, 0.0f});
        if (kind == DV_HAZARD_ROCKFALL) {
            // The rockfall ring opens as g goes 0 → 1 for ti 4.7..5.2 and closes as cc goes 0 → 1
            // for ti 11.4..12.4. Example: ti = 5 gives g = 0.6, smooth 0.648, a 3.56 × 4.54 ring;
            // the 0.001 floor keeps its scale from reaching zero.
            const f32 g = dv_combat_visuals_clamp01(2.0f * ti - 9.4f), cc = dv_combat_visuals_clamp01(ti - 11.4f);
            const f32 k = fmaxf(dv_combat_visuals_smooth(g) * (1.0f - dv_combat_visuals_smooth(cc)), 0.001f);
            return dv_transform(at, quat_mul(rotation, dv_flat()), v3{5.5f * k, 7.0f * k, k});
        }
        // Every other kind shows a fixed 19 m long strip along the road whose width pulses 6 ± 0.3
        // at 12 rad/s.
        return dv_transform(at, quat_mul(road, dv_flat()), v3{6.0f + 0.3f * sinf(12.0f * t), 19.0f, 1.0f});
    }
    case 1:
        if (kind == DV_HAZARD_ROCKFALL) return dv_rockfall_pose(hz, ti);
        // The fallback burrower box is used only when no burrower model loaded: 3.8 m below the
        // road until 7 s, then 3.7 m above it.
        if (kind == DV_HAZARD_BURROWER && !c->burrower_ready && th >= 5.0f)
            return dv_transform(v3_add(p, v3{0.0f, th < 7.0f ? 0.2f - 4.0f : 0.2f + 3.5f, 0.0f}), dv_combat_visuals_qy(t), v3{3.0f, 6.0f, 3.0f});
        return parked;
    case 2: {
        // The streak slides along `side` at 40 m/s from −15 m to +15 m, wrapping every 0.75 s, 2 m
        // above the road.
        if (kind != DV_HAZARD_CROSSWIND || th < 5.0f) return parked;
        const v3 side = dv_combat_visuals_v3(hz->side);
        // fmodf keeps 40t within 0..30, so the offset stays within ±15 m of the hazard however
        // long the race runs.
        const v3 at = v3_add(v3_madd(p, side, fmodf(40.0f * t, 30.0f) - 15.0f), v3{0.0f, 2.0f, 0.0f});
        return dv_transform(at, dv_combat_visuals_qy(dv_yaw_of(hz->side)), v3{9.0f, 0.08f, 0.1f});
    }
    case 3: {
        if (kind != DV_HAZARD_BRIDGE) return parked;
        v3 at = p;
        quat q = road;
        // From 5 s the bridge shudders 0.08 m at 35 rad/s.
        if (th >= 5.0f) at.y += 0.08f * sinf(35.0f * t);
        // From 7 s it tilts to 0.7 rad about z over 3 s and drops 35 m per unit of u, capped at 8
        // m. Example: th 7.15 gives u 0.05, a 0.035 rad tilt and a 1.75 m drop; the drop is capped
        // from th ≈ 7.69 while the tilt keeps growing until 10 s.
        if (th >= 7.0f) {
            const f32 u = dv_combat_visuals_clamp01((th - 7.0f) / 3.0f);
            q = quat_mul(road, dv_combat_visuals_qz(0.7f * u));
            at.y -= fminf(35.0f * u, 8.0f);
        }
        if (!model) return dv_transform(at, q, v3{11.0f, 0.4f, 36.0f});
        const quat qm = quat_mul(q, dv_combat_visuals_qy(0.5f * kDvCombatVisualsPi));
        // The model takes another quarter yaw and is moved 1.7 m down along its own tilted up
        // axis, so the offset follows the tilt.
        return dv_transform(v3_sub(at, quat_rotate(qm, v3{0.0f, 1.7f, 0.0f})), qm, v3{18.9f, 12.0f, 11.8f});
    }
    case 4: {
        // The burrower model shows from 7 s and is lifted by e: it rises over 0.45 s from 7 s and
        // sinks over 0.7 s from 9.3 s.
        if (kind != DV_HAZARD_BURROWER || th < 7.0f) return parked;
        // Example: th 7.225 gives a = 0.5 and b = 0, so e = 0.5 and the height is 0.2 − 4 + 3.55 =
        // −0.25 m; at full e it stands 3.3 m up.
        const f32 a = dv_combat_visuals_clamp01((th - 7.0f) / 0.45f), b = dv_combat_visuals_clamp01((th - 9.3f) / 0.7f);
        const f32 e = dv_combat_visuals_smooth(a) * (1.0f - dv_combat_visuals_smooth(b));
        return dv_transform(v3_add(p, v3{0.0f, 0.2f - 4.0f + 7.1f * e, 0.0f}), quat_mul(road, dv_combat_visuals_qz(0.05f * sinf(3.0f * t))),
                            dv_uniform(4.0f));
    }
    case 5:
    case 6:
    case 7:
    case 8: {
        // All four generator parts are spawned for each hazard, but only the one dv_wind_part
        // picks for this world is placed; the rest stay parked.
        if (kind != DV_HAZARD_CROSSWIND || part != dv_wind_part(c->world)) return parked;
        const b32 industry = part == 7;
        v3 at = dv_combat_visuals_v3(hz->anchor);
        // Placed at the hazard's anchor rather than its road point: the industry model at 5.444 m,
        // scale 12 and an extra −45° yaw, the others at 7.6 m and scale 16. From 7 s it jitters
        // about z.
        at.y += (industry ? 5.844f : 8.0f) - 0.4f;
        quat q = dv_combat_visuals_qy(dv_yaw_of(hz->side) + (industry ? -0.25f * kDvCombatVisualsPi : 0.0f));
        if (th >= 7.0f) q = quat_mul(q, dv_combat_visuals_qz(0.006f * sinf(47.0f * t)));
        return dv_transform(at, q, dv_uniform(industry ? 12.0f : 16.0f));
    }
    case 9:
        if (kind != DV_HAZARD_LAVA_VENT) return parked;
        // The lava vent sits 0.2 m below the hazard point and takes the hazard's own stored
        // rotation.
        return dv_transform(v3_sub(p, v3{0.0f, 0.2f, 0.0f}), rotation, v3{10.0f, 3.0f, 10.0f});
    default:
        return parked;
    }
}

// Per-racer effects, keyed by standings slot: 1 hook beam, 2..4 freeze rings, 8 stasis crystals,
// 9..10 shield shells. A slot with no pod or pose shows nothing.
static WorldTransform dv_place_pod_effect(const DvCombatFrame* fr, u32 slot, u32 part) {
    const WorldTransform parked = dv_combat_parked();
    if (slot >= DV_MAX_PODS) return parked;
    const DvPod* pod = fr->racers[slot].pod;
    const DvCarPose* pose = fr->racers[slot].pose;
    if (!pod || !pose) return parked;
    const f32 t = fr->combat->time;
    const v3 at = dv_combat_visuals_v3(pose->position);
    const quat heading = {pose->rotation[0], pose->rotation[1], pose->rotation[2], pose->rotation[3]};
    if (part >= 2 && part <= 4) {
        if (!(pod->freeze_time > 0.0f)) return parked;
        const f32 k = (f32)(part - 2);
        // f rises from 0 to 1 over the first 0.25 s as freeze_time falls from 2.2, so the rings
        // open as the freeze begins.
        const f32 f = dv_combat_visuals_smooth(dv_combat_visuals_clamp01((2.2f - pod->freeze_time) * 4.0f));
        const quat q = quat_mul(dv_combat_visuals_qy((0.5f + 0.3f * k) * t), dv_combat_visuals_qx(0.5f * kDvCombatVisualsPi + 0.12f * sinf(2.0f * t + k)));
        // At full size the rings are 5.4, 4.5 and 3.6 wide at heights −0.9, 0.2 and 1.3 m, each
        // turning at its own rate.
        const f32 radius = (5.4f - 0.9f * k) * f;
        return dv_transform(v3_add(at, v3{0.0f, 1.1f * k - 0.9f, 0.0f}), q, v3{radius, radius, 1.2f * f});
    }
    if (part == 8) {
        if (!(pod->freeze_time > 0.0f)) return parked;
        // The crystals grow over the first 0.22 s below freeze_time 2.2 and shrink over the last
        // 0.3 s. Example: freeze_time 2.09 gives 1 × 0.5, an 4 × 2.3 × 4 cluster; freeze_time 0.15
        // gives 0.5 × 1.
        const f32 grow = dv_combat_visuals_smooth(dv_combat_visuals_clamp01(pod->freeze_time / 0.3f)) * dv_combat_visuals_smooth(dv_combat_visuals_clamp01((2.2f - pod->freeze_time) / 0.22f));
        const f32 k = fmaxf(grow, 0.001f);
        return dv_transform(v3_add(at, v3{0.0f, 0.4f, 0.0f}), dv_combat_visuals_qy(0.85f * (f32)slot), v3{8.0f * k, 4.6f * k, 8.0f * k});
    }
    if (part == 9 || part == 10) {
        if (!pod->shield) return parked;
        const v3 centre = v3_add(at, quat_rotate(heading, v3{0.0f, 0.4f, -0.2f}));
        const f32 w = sinf((part == 9 ? 5.0f : 8.0f) * t + (f32)slot);
        // Two shells centred 0.4 m up and 0.2 m back in the pod's own frame; the inner is 0.9 of
        // the outer, and each breathes ±3.5% at 5 or 8 rad/s.
        const v3 s = part == 9 ? v3{4.4f + 0.154f * w, 2.3f + 0.0805f * w, 5.8f + 0.203f * w}
                               : v3{3.96f + 0.1386f * w, 2.07f + 0.07245f * w, 5.22f + 0.1827f * w};
        return dv_transform(centre, heading, s);
    }
    if (part == 1) {
        // `hook_target` names the hooked racer as its slot + 1.
        const u32 target = pod->hook_target;
        // hook_target 0 means no hook; values past DV_MAX_PODS are rejected before indexing the
        // standings.
        if (!(pod->hook_time > 0.0f) || target < 1 || target > DV_MAX_PODS || !fr->standings) return parked;
        return dv_beam(at, dv_combat_visuals_v3(fr->standings->entries[target - 1].position), 0.065f);
    }
    return parked;
}

// Speed lines exist only for standings slot 0 and only as part 0; each streak index gets its own
// lane, height and phase.
static WorldTransform dv_place_streak(const DvCombatFrame* fr, u32 i, u32 part) {
    const WorldTransform parked = dv_combat_parked();
    const DvPod* pod = fr->racers[0].pod;
    const DvCarPose* pose = fr->racers[0].pose;
    if (part != 0 || i >= DV_COMBAT_STREAKS || !pod || !pose || !fr->standings || !fr->standings->entries[0].entity)
        return parked;
    const f32 speed = v3_length(dv_combat_visuals_v3(fr->standings->entries[0].velocity));
    // e runs 0 → 1 as speed goes 65 → 220. Example: speed 142.5 gives x 0.5, e 0.5, so a streak 10
    // m long and 0.0045 thick.
    const f32 e = dv_combat_visuals_smooth(dv_combat_visuals_clamp01((speed - 65.0f) / 155.0f));
    if (e == 0.0f) return parked;
    const f32 t = fr->combat->time;
    const v3 forward = {sinf(pod->yaw), 0.0f, cosf(pod->yaw)};
    const v3 left = {cosf(pod->yaw), 0.0f, -sinf(pod->yaw)};  // the pod's +x
    // Lanes sit 8 to 14.8 m from the pod, even indices on one side and odd on the other.
    const f32 lateral = (8.0f + 1.7f * (f32)(i % 5)) * (i % 2 == 0 ? 1.0f : -1.0f);
    const v3 row = v3_add(v3_madd(dv_combat_visuals_v3(pose->position), left, lateral), v3{0.0f, 1.9f * (f32)(i % 4) - 0.6f, 0.0f});
    // ahead runs from 75 m down to −20 m and wraps; because it shrinks at the racer's speed, each
    // streak slides back past the pod at that speed.
    const f32 ahead = 75.0f - fmodf(fmaxf(speed, 1.0f) * t + 17.3f * (f32)i, 95.0f);
    const v3 front = v3_madd(row, forward, ahead);
    // The tail trails the head by 5 m when e is near 0 up to 15 m at full strength.
    const v3 back = v3_madd(front, forward, -(5.0f + 10.0f * e));
    return dv_beam(back, front, 0.009f * e);
}

// Unknown categories get the parked pose.
WorldTransform dv_combat_visual_place(const DvCombatFrame* frame, const DvCombatVisual* v) {
    const DvCombat* c = frame->combat;
    switch (v->category) {
    case DV_COMBAT_CAT_DRONE: return dv_place_drone(c, v->index, v->part, v->model);
    case DV_COMBAT_CAT_MINE: return dv_place_mine(c, v->index, v->part);
    case DV_COMBAT_CAT_TURRET: return dv_place_turret(c, v->index, v->part, v->model);
    case DV_COMBAT_CAT_PROJECTILE: return dv_place_projectile(c, v->index, v->part);
    case DV_COMBAT_CAT_FIELD: return dv_place_field(c, v->index, v->part);
    case DV_COMBAT_CAT_HAZARD: return dv_place_hazard(frame, v->index, v->part, v->model);
    case DV_COMBAT_CAT_POD_EFFECT: return dv_place_pod_effect(frame, v->index, v->part);
    case DV_COMBAT_CAT_STREAK: return dv_place_streak(frame, v->index, v->part);
    default: return dv_combat_parked();
    }
}

// Total of transforms written, read by dv_combat_visual_writes; relaxed ordering is enough because
// it is only ever counted.
static std::atomic<u64> dv_combat_visual_write_count{0};

u64 dv_combat_visual_writes(void) { return dv_combat_visual_write_count.load(std::memory_order_relaxed); }

// Returns how many of `count` transforms it rewrote. No combat state, or a track not yet built,
// writes nothing and returns 0.
u32 dv_combat_visuals_update(const DvCombatFrame* frame, const DvCombatVisual* visuals, WorldTransform* transforms,
                             u32 count) {
    if (!frame->combat || frame->combat->track_build == 0) return 0;
    u32 written = 0;
    for (u32 i = 0; i < count; ++i) {
        const WorldTransform t = dv_combat_visual_place(frame, &visuals[i]);
        // Comparing bytes skips poses that did not change, so a parked entity that stays parked
        // costs no write and no change mark.
        if (memcmp(&t, &transforms[i], sizeof t) == 0) continue;
        transforms[i] = t;
        ++written;
    }
    return written;
}

// Returns 1 only when the visible or shadow flag actually changed, so the caller marks the column
// only then.
b32 dv_combat_visibility_apply(const DvCombatVisual* visual, const WorldTransform* transform, const f32 viewpoint[3],
                               EcsVisibility* vis) {
    const f32 dx = transform->position.x - viewpoint[0], dy = transform->position.y - viewpoint[1];
    const f32 dz = transform->position.z - viewpoint[2];
    const f32 d2 = dx * dx + dy * dy + dz * dz;
    // Hazard part 3 is the bridge deck, which stays visible out to 1200 m; every other model hides
    // beyond 650 m.
    const b32 bridge = visual->category == DV_COMBAT_CAT_HAZARD && visual->part == 3;
    const f32 range = bridge ? 1200.0f : 650.0f;
    const b32 visible = transform->scale.x > 0.01f && d2 <= range * range;
    // Only visible models within 180 m cast shadows. Example: a turret model 300 m away is drawn
    // but casts none.
    const b32 casts = visible && d2 <= 180.0f * 180.0f;
    // Nothing is written when both flags already match.
    if ((vis->visible != 0) == visible && (vis->casts_shadow != 0) == casts) return 0;
    vis->visible = visible;
    vis->casts_shadow = casts;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The systems

#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
#define LR ECS_ACCESS_EXTERN_READ
// The order sets the cols indices read below: 0 visuals, 1 transforms, 2 combat, 3 standings, 4
// pod, 5 pose, 6 physics clock. Pod and pose are read from other entities through ecs_get.
static const EcsTerm kVisualsTerms[] = {
    ECS_TERM(DvCombatVisual, R, ECS_TERM_REQUIRED), ECS_TERM(WorldTransform, RW, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("DvCombat", R),              ECS_SINGLETON_TERM("DvStandings", R),
    ECS_TERM(DvPod, LR, ECS_TERM_REQUIRED),         ECS_TERM(DvCarPose, LR, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("DvPhysicsClock", R)};
// DvCombatModel is required, so the visibility pass sees only model entities; mesh entities keep
// the shadow setting given at spawn.
static const EcsTerm kDvCombatVisualsVisibilityTerms[] = {
    ECS_TERM(DvCombatModel, ECS_ACCESS_NONE, ECS_TERM_REQUIRED), ECS_TERM(DvCombatVisual, R, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, R, ECS_TERM_REQUIRED),             ECS_TERM(EcsVisibility, RW, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("DvStandings", R),                        ECS_SINGLETON_TERM("DvFlow", R)};
#undef R
#undef RW
#undef LR

// Fills a DvCombatFrame (combat, standings, clock alpha, each racer's pod and pose) and hands it
// to dv_combat_visuals_update for this chunk.
void dv_combat_visuals(EcsIter* it) {
    void* cols[7];
    ecs_iter_columns(it, kVisualsTerms, 7, cols);
    const DvCombatVisual* visuals = (const DvCombatVisual*)cols[0];
    WorldTransform* transforms = (WorldTransform*)cols[1];
    DvCombatFrame frame = {};
    frame.combat = (const DvCombat*)cols[2];
    frame.standings = (const DvStandings*)cols[3];
    const PhysicsClock* clock = (const PhysicsClock*)cols[6];
    // Without combat state, standings or a built track, transforms are left untouched.
    if (!visuals || !transforms || !frame.combat || !frame.standings || frame.combat->track_build == 0) return;
    // alpha places rendering between the last two fixed steps; with no clock it is 1, drawing the
    // latest step.
    frame.alpha = clock ? dv_combat_visuals_clamp01(physics_clock_alpha(clock)) : 1.0f;
    EcsWorld* w = it->world;
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod), pose_id = ECS_COMPONENT_REGISTER(w, DvCarPose);
    // Racers are looked up by standings slot; empty slots leave null pod and pose, which
    // dv_place_pod_effect parks.
    for (u32 j = 0; j < DV_MAX_PODS; ++j) {
        const EcsEntity e = frame.standings->entries[j].entity;
        if (!e) continue;
        frame.racers[j].pod = (const DvPod*)ecs_get(w, e, pod_id);
        frame.racers[j].pose = (const DvCarPose*)ecs_get(w, e, pose_id);
    }
    const u32 written = dv_combat_visuals_update(&frame, visuals, transforms, it->count);
    if (!written) return;
    dv_combat_visual_write_count.fetch_add(written, std::memory_order_relaxed);
    // Only column 1, the transforms, is marked changed.
    const u32 flags[7] = {0, 1, 0, 0, 0, 0, 0};
    ecs_iter_mark_changed(it, kVisualsTerms, 7, flags);
}

// Visibility is measured from the debug camera when it is on, otherwise from standings slot 0's
// position.
void dv_combat_model_visibility(EcsIter* it) {
    void* cols[6];
    ecs_iter_columns(it, kDvCombatVisualsVisibilityTerms, 6, cols);
    const DvCombatVisual* visuals = (const DvCombatVisual*)cols[1];
    const WorldTransform* transforms = (const WorldTransform*)cols[2];
    EcsVisibility* vis = (EcsVisibility*)cols[3];
    const DvStandings* standings = (const DvStandings*)cols[4];
    const DvFlow* flow = (const DvFlow*)cols[5];
    if (!visuals || !transforms || !vis || !standings) return;
    f32 viewpoint[3];
    if (flow && flow->dev.debug_camera) {
        viewpoint[0] = flow->dev.campos_x, viewpoint[1] = flow->dev.campos_y, viewpoint[2] = flow->dev.campos_z;
    } else {
        memcpy(viewpoint, standings->entries[0].position, sizeof viewpoint);
    }
    b32 changed = 0;
    for (u32 i = 0; i < it->count; ++i) changed |= dv_combat_visibility_apply(&visuals[i], &transforms[i], viewpoint, &vis[i]);
    if (!changed) return;
    const u32 flags[6] = {0, 0, 0, 1, 0, 0};
    ecs_iter_mark_changed(it, kDvCombatVisualsVisibilityTerms, 6, flags);
}

// ---------------------------------------------------------------------------------------------
// Materials

void dv_combat_stone_color(u32 world, f32 out[4]) {
    // Rows by world id: 1, 2 and 3 each have a colour, every other id takes the last row.
    static const f32 kStone[4][4] = {
        {0.72f, 0.82f, 0.92f, 1.0f},  // NIVAL RIDGE
        {0.62f, 0.74f, 0.52f, 1.0f},  // VERDANT BASIN
        {0.42f, 0.36f, 0.34f, 1.0f},  // CINDER RUN
        {1.0f, 0.84f, 0.72f, 1.0f},   // every other world
    };
    // Example: world 2 uses row 1; world 0 or 7 uses row 3.
    const u32 row = world >= 1 && world <= 3 ? world - 1 : 3;
    memcpy(out, kStone[row], sizeof kStone[row]);
}

// Does nothing until a stone material exists, which dv_combat_materials_make sets up.
void dv_combat_tint_stone(RendererState* r, const DvCombat* combat) {
    if (!r || !combat || !combat->stone_material) return;
    f32 rgba[4];
    dv_combat_stone_color(combat->world, rgba);
    const ColorF32 c = {rgba[0], rgba[1], rgba[2], rgba[3]};
    material_set_color4(r, combat->stone_material, "color", &c);
}

// Each call clones `base`, so each colour gets a material of its own; colour and emission get the
// same RGBA, and intensity 0 gives a plain unlit colour.
RendererMaterialHandle dv_combat_glow_material(RendererState* r, RendererMaterialHandle base, const f32 color[4],
                                               f32 intensity) {
    const RendererMaterialHandle m = renderer_clone_material(r, base);
    const ColorF32 c = {color[0], color[1], color[2], color[3]};
    material_set_color4(r, m, "color", &c);
    material_set_color4(r, m, "emission_color", &c);
    material_set_float(r, m, "emission_intensity", intensity);
    return m;
}

// A renderer material made from a loaded material asset; 0 when it is not ready.
static RendererMaterialHandle dv_combat_material_from(RendererState* r, AssetSystem* assets, AssetHandle asset) {
    // Returns 0 for a missing handle, an asset not ready, or no blob, letting the caller fall
    // back.
    if (!assets || !asset || !asset_is_ready(assets, asset)) return 0;
    MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, asset);
    return blob ? renderer_create_material_from_asset(r, assets, blob) : 0;
}

// ---------------------------------------------------------------------------------------------
// Meshes

void dv_rock_mesh_uvs(PgMesh* mesh) {
    // Gives each triangle its own three vertices so each face can take texture coordinates
    // projected along its own dominant axis. If scratch space runs out the mesh is left as it was.
    const u32 vertex_count = mesh->positions.count, index_count = mesh->indices.count;
    // The shared vertices are copied aside in the mesh's own arena, then the mesh is refilled.
    v3* positions = (v3*)arena_alloc(mesh->arena, (u64)vertex_count * sizeof(v3) + 16, 16, 0);
    v3* normals = (v3*)arena_alloc(mesh->arena, (u64)vertex_count * sizeof(v3) + 16, 16, 0);
    u32* indices = (u32*)arena_alloc(mesh->arena, (u64)index_count * sizeof(u32) + 16, 16, 0);
    if (!positions || !normals || !indices) {
        LOG_ERROR("dravella", "dv_rock_mesh_uvs: no room for % vertices; the rock keeps shared vertices", fa_u32(vertex_count));
        return;
    }
    memcpy(positions, mesh->positions.items, (u64)vertex_count * sizeof(v3));
    memcpy(normals, mesh->normals.items, (u64)vertex_count * sizeof(v3));
    memcpy(indices, mesh->indices.items, (u64)index_count * sizeof(u32));
    // Every vertex stream and the charts are emptied so refilling leaves the arrays of equal
    // length.
    mesh->positions.count = mesh->normals.count = mesh->uvs.count = mesh->uvs1.count = mesh->extra.count = 0;
    mesh->indices.count = mesh->charts.count = 0;
    // k + 2 < index_count drops a trailing partial triangle.
    for (u32 k = 0; k + 2 < index_count; k += 3) {
        const v3 p0 = positions[indices[k]], p1 = positions[indices[k + 1]], p2 = positions[indices[k + 2]];
        const v3 n = v3_cross(v3_sub(p1, p0), v3_sub(p2, p0));
        const f32 ax = fabsf(n.x), ay = fabsf(n.y), az = fabsf(n.z);
        // The largest normal component wins, ties going to y and then x. Example: normal (0.2,
        // 0.9, 0.1) takes axis 1, projecting onto x and z.
        const u32 axis = (ay >= ax && ay >= az) ? 1u : (ax >= az ? 0u : 2u);
        u32 corner[3];
        for (u32 c = 0; c < 3; ++c) {
            const u32 src = indices[k + c];
            const v3 p = positions[src];
            // Coordinates are 1.5 × the two remaining position components, each axis with its own
            // offset so facing faces do not repeat the same texture patch.
            const v2 uv = axis == 1 ? v2{1.5f * p.x + 0.37f, 1.5f * p.z}
                          : axis == 0 ? v2{1.5f * p.z, 1.5f * p.y + 0.61f}
                                      : v2{1.5f * p.x + 0.19f, 1.5f * p.y};
            corner[c] = pg_mesh_add_vertex(mesh, &p, &normals[src], uv);
        }
        pg_mesh_add_triangle(mesh, corner[0], corner[1], corner[2]);
    }
}

// The rock: a subdivided icosahedron welded, roughened twice with noise and cut flat by five
// planes, with smoothed normals and projected texture coordinates.
static void dv_rock_build(PgMesh* rock) {
    // The icosahedron is welded first so the noise passes displace shared vertices together and
    // keep the surface closed.
    pg_mesh_add_polyhedron(rock, PG_POLYHEDRON_ICOSAHEDRON, 1.0f, 7);
    pg_mesh_weld(rock, 0.001f, 180.0f, 0);
    pg_mesh_displace_noise(rock, 0.2f, 1.6f, 2, 4731, 0);
    pg_mesh_displace_noise(rock, 0.07f, 5.5f, 3, 977, 0);
    // Plane normals with offsets of 0.7 to 0.8, inside the unit radius, so each plane shaves a
    // flat face off the roughened ball.
    static const f32 kPlanes[5][4] = {
        {0.6209633f, 0.35054377f, 0.70108753f, 0.74f},  {-0.80257237f, 0.20064309f, 0.56180066f, 0.7f},
        {0.099875234f, 0.94881475f, -0.29962572f, 0.78f}, {-0.3015723f, -0.40209636f, -0.8645072f, 0.76f},
        {0.7026753f, -0.20076437f, -0.6825989f, 0.8f},
    };
    for (u32 v = 0; v < rock->positions.count; ++v) {
        v3* p = &rock->positions.items[v];
        for (u32 k = 0; k < 5; ++k) {
            const v3 n = {kPlanes[k][0], kPlanes[k][1], kPlanes[k][2]};
            // Any vertex beyond a plane by `above` is moved back onto it along the normal; the
            // planes are applied in order, so a later plane can move a vertex an earlier one set.
            const f32 above = v3_dot(n, *p) - kPlanes[k][3];
            if (above > 0.0f) *p = v3_madd(*p, n, -above);
        }
    }
    pg_mesh_compute_normals(rock, 0);
    pg_mesh_smooth_normals_crease(rock, 0, 32.0f);
    dv_rock_mesh_uvs(rock);
}

// Builds and uploads the box, sphere, ring and rock into `combat`; false when no scratch arena.
static b32 dv_combat_meshes_build(EcsWorld* w, RendererState* r, DvCombat* combat) {
    // Slots 0..3 hold box, sphere, torus ring and rock, in the order the `out` table below
    // expects.
    Arena* arena = arena_create(KX_MB(2), KX_KB(64));
    if (!arena) {
        LOG_ERROR("dravella", "combat visuals: no memory for the procedural meshes");
        return 0;
    }
    MeshBuilder b;
    MeshBuilderDesc desc = {};
    // Four slots, one per shape, each finishing as its own submesh.
    desc.slot_count = 4;
    mesh_builder_begin(&b, arena, &desc);
    const mat4 identity = mat4_identity();
    MeshBuilderPrim prim = {};
    mesh_builder_add_box(&b, &prim, &identity, v3{1.0f, 1.0f, 1.0f});
    prim.slot = 1;
    mesh_builder_add_sphere(&b, &prim, &identity, 32, 20);
    prim.slot = 2;
    PgTorusDesc torus = {};
    torus.radius = 1.0f;
    torus.tube = 0.045f;
    torus.radial_segments = 6;
    torus.tubular_segments = 32;
    mesh_builder_add_torus(&b, &prim, &identity, &torus);
    // The rock lives in the same scratch arena, so it is freed with the arena once uploaded.
    PgMesh* rock = (PgMesh*)arena_alloc(arena, sizeof(PgMesh), 16, 1);
    pg_mesh_init(rock, arena, 0, 0);
    dv_rock_build(rock);
    prim.slot = 3;
    mesh_builder_add_pg(&b, &prim, &identity, rock);

    // The result arrays go to the same arena: only the handles are kept.
    Allocator result_alloc;
    allocator_from_arena(&result_alloc, arena);
    MeshBuilderFinishDesc finish = {};
    finish.renderer = r;
    finish.world = w;
    finish.allocator = &result_alloc;
    MeshBuilderResult result = {};
    mesh_builder_finish(&result, &b, &finish);
    RendererSubmeshHandle* out[4] = {&combat->box_mesh, &combat->sphere_mesh, &combat->ring_mesh, &combat->rock_mesh};
    // A slot that finished without a submesh leaves its handle 0.
    for (u32 s = 0; s < 4 && s < result.slot_count; ++s)
        *out[s] = result.slots[s].submesh_count ? result.slots[s].submeshes[0] : 0;
    // Destroying the arena here is why only the handles are copied out.
    arena_destroy(arena);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Spawning

static void dv_combat_tag(EcsWorld* w, EcsEntity e, u32 category, u32 index, u32 part, b32 model) {
    // The model flag is stored as 1 or 0 and selects the model variant in the placement functions.
    const DvCombatVisual v = {category, index, part, model ? 1u : 0u};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvCombatVisual), &v);
}

// New entities start 100 m below the origin, the parked position, until the first placement pass
// writes them.
static EcsRendererSpawnDesc dv_combat_spawn_desc(void) {
    EcsRendererSpawnDesc d = {};
    d.transform.position = v3{0.0f, -100.0f, 0.0f};
    d.transform.rotation = quat_identity();
    d.transform.scale = dv_uniform(1.0f);
    return d;
}

// Model entities also get DvCombatModel, which puts them in the distance-based visibility pass.
EcsEntity dv_combat_spawn_model(EcsWorld* w, AssetHandle model, const char* name, u32 category, u32 index, u32 part) {
    EcsRendererSpawnDesc d = dv_combat_spawn_desc();
    d.model_asset.type_size = (u32)sizeof(ModelBlobAsset);
    d.model_asset.typehash = fnv1a32_cstr("ModelBlobAsset");
    d.model_asset.handle = model;
    d.name = name;
    const EcsEntity e = ecs_renderer_spawn(w, nullptr, &d);
    dv_combat_tag(w, e, category, index, part, 1);
    const DvCombatModel tag = {};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvCombatModel), &tag);
    return e;
}

// Mesh entities get shadow casting fixed here; the visibility pass, which changes it later, only
// matches model entities.
EcsEntity dv_combat_spawn_mesh(EcsWorld* w, RendererSubmeshHandle submesh, RendererMaterialHandle material, u32 category,
                               u32 index, u32 part) {
    RendererState* r = (RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));
    EcsRendererSpawnDesc d = dv_combat_spawn_desc();
    d.submesh = submesh;
    d.material = material;
    d.name = "RaceObject";
    // The turret's pedestal and housing, the boulder and the bridge deck cast shadows.
    d.casts_shadow = (category == DV_COMBAT_CAT_TURRET && part <= 1) || (category == DV_COMBAT_CAT_HAZARD && (part == 1 || part == 3));
    const EcsEntity e = ecs_renderer_spawn(w, r, &d);
    dv_combat_tag(w, e, category, index, part, 0);
    return e;
}

// The materials the procedural shapes are drawn with.
struct DvCombatMaterials {
    // Fallback colours for the procedural shapes, plus the stone and shield materials; shield
    // stays 0 when its asset did not load.
    RendererMaterialHandle dark, amber, red, cyan, violet, stone, shield;
};

// Builds every fallback material from `base`, so they share its shader.
static void dv_combat_materials_make(RendererState* r, AssetSystem* assets, DvCombat* combat, RendererMaterialHandle base,
                                     DvCombatMaterials* m) {
    static const f32 kDark[4] = {0.13f, 0.17f, 0.21f, 1.0f}, kAmber[4] = {1.0f, 0.57f, 0.07f, 1.0f};
    static const f32 kRed[4] = {1.0f, 0.07f, 0.015f, 1.0f}, kCyan[4] = {0.08f, 0.85f, 1.0f, 1.0f};
    static const f32 kViolet[4] = {0.7f, 0.08f, 1.0f, 1.0f}, kBrown[4] = {0.32f, 0.22f, 0.15f, 1.0f};
    m->dark = dv_combat_glow_material(r, base, kDark, 0.0f);
    m->amber = dv_combat_glow_material(r, base, kAmber, 50000.0f);
    m->red = dv_combat_glow_material(r, base, kRed, 120000.0f);
    m->cyan = dv_combat_glow_material(r, base, kCyan, 80000.0f);
    m->violet = dv_combat_glow_material(r, base, kViolet, 90000.0f);
    m->stone = dv_combat_material_from(r, assets, combat->stone_material_asset);
    // If the stone asset did not load, a non-glowing brown clone stands in; smoothness is then set
    // on whichever one is used.
    if (!m->stone) m->stone = dv_combat_glow_material(r, base, kBrown, 0.0f);
    material_set_float(r, m->stone, "smoothness", 0.06f);
    // Stored in combat so dv_combat_tint_stone can recolour it from combat->world.
    combat->stone_material = m->stone;
    dv_combat_tint_stone(r, combat);
    // May be 0; the pool then spawns no shield shells.
    m->shield = dv_combat_material_from(r, assets, combat->shield_material_asset);
}

// True once no combat asset is still in flight. A failed asset counts as settled, so spawning goes
// ahead with fallback shapes instead of waiting forever.
static b32 dv_combat_assets_settled(AssetSystem* assets, const DvCombat* combat) {
    AssetHandle handles[DV_COMBAT_ASSETS];
    memcpy(handles, combat->models, sizeof combat->models);
    handles[DV_COMBAT_MODELS] = combat->stone_material_asset;
    handles[DV_COMBAT_MODELS + 1] = combat->shield_material_asset;
    for (u32 i = 0; i < DV_COMBAT_ASSETS; ++i) {
        // Empty handles are skipped, as is state 0.
        if (!handles[i]) continue;
        const u32 state = asset_get_state(assets, handles[i]);
        if (state != 0 && state != ASSET_STATE_READY && state != ASSET_STATE_FAILED) return 0;
    }
    return 1;
}

// Spawns the whole fixed pool in one go. Whether a part uses a model or a fallback shape is chosen
// here from `ready` and never revisited, since spawning happens only once.
static void dv_combat_pool_spawn(EcsWorld* w, const DvCombat* combat, const DvCombatMaterials* m, const b32 ready[DV_COMBAT_MODELS],
                                 RendererSubmeshHandle cylinder) {
    const AssetHandle* models = combat->models;
    const RendererSubmeshHandle box = combat->box_mesh, sphere = combat->sphere_mesh, ring = combat->ring_mesh;
    for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) {
        const u32 c = DV_COMBAT_CAT_DRONE;
        const b32 model = ready[DV_COMBAT_MODEL_SUPPLY_DRONE];
        if (model)
            dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_SUPPLY_DRONE], "SupplyDrone", c, i, 0);
        else
            dv_combat_spawn_mesh(w, box, m->amber, c, i, 0);
        dv_combat_spawn_mesh(w, ring, m->cyan, c, i, 1);
        // Model drones have no carrier; fallback drones get one only for i % 3 == 1, so a third of
        // them carry a body and four rotors.
        if (model || i % 3 != 1) continue;
        dv_combat_spawn_mesh(w, box, m->dark, c, i, 2);
        for (u32 p = 3; p <= 6; ++p) dv_combat_spawn_mesh(w, ring, m->cyan, c, i, p);
    }
    for (u32 i = 0; i < DV_COMBAT_MINES; ++i) {
        const u32 c = DV_COMBAT_CAT_MINE;
        // A mine model uses part 3 and a fallback body part 0; dv_place_mine handles both.
        if (ready[DV_COMBAT_MODEL_MINE])
            dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_MINE], "ScrapMine", c, i, 3);
        else
            dv_combat_spawn_mesh(w, cylinder, m->dark, c, i, 0);
        dv_combat_spawn_mesh(w, ring, m->red, c, i, 1);
        dv_combat_spawn_mesh(w, sphere, m->amber, c, i, 2);
    }
    for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) {
        const u32 c = DV_COMBAT_CAT_TURRET;
        if (ready[DV_COMBAT_MODEL_TURRET]) {
            dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_TURRET], "ScavengerTurret", c, i, 0);
        } else {
            dv_combat_spawn_mesh(w, cylinder, m->dark, c, i, 0);
            dv_combat_spawn_mesh(w, box, m->dark, c, i, 1);
            dv_combat_spawn_mesh(w, cylinder, m->amber, c, i, 2);
        }
        // The laser line is a mesh in both cases, so it shows whether or not the turret model
        // loaded.
        dv_combat_spawn_mesh(w, cylinder, m->red, c, i, 3);
    }
    for (u32 i = 0; i < DV_COMBAT_PROJECTILES; ++i) {
        const u32 c = DV_COMBAT_CAT_PROJECTILE;
        dv_combat_spawn_mesh(w, sphere, m->red, c, i, 0);
        dv_combat_spawn_mesh(w, cylinder, m->amber, c, i, 1);
        dv_combat_spawn_mesh(w, cylinder, m->red, c, i, 3);
        if (ready[DV_COMBAT_MODEL_SEEKER]) dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_SEEKER], "SeekerMissile", c, i, 2);
    }
    for (u32 i = 0; i < DV_COMBAT_FIELDS; ++i) {
        const u32 c = DV_COMBAT_CAT_FIELD;
        for (u32 p = 0; p <= 5; ++p) dv_combat_spawn_mesh(w, ring, p <= 2 ? m->violet : m->cyan, c, i, p);
        if (ready[DV_COMBAT_MODEL_FREEZE]) dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_FREEZE], "FreezeCanister", c, i, 6);
    }
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) {
        const u32 c = DV_COMBAT_CAT_HAZARD;
        dv_combat_spawn_mesh(w, ring, m->red, c, i, 0);
        dv_combat_spawn_mesh(w, combat->rock_mesh, m->stone, c, i, 1);
        dv_combat_spawn_mesh(w, box, m->amber, c, i, 2);
        // A fallback box stands in for the bridge; the burrower, wind generators and lava vent
        // have no fallback entity here.
        if (ready[DV_COMBAT_MODEL_BRIDGE])
            dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_BRIDGE], "CinderBridge", c, i, 3);
        else
            dv_combat_spawn_mesh(w, box, m->dark, c, i, 3);
        if (ready[DV_COMBAT_MODEL_BURROWER]) dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_BURROWER], "KeshBurrower", c, i, 4);
        for (u32 k = 0; k < 4; ++k) {
            const u32 slot = DV_COMBAT_MODEL_WIND_DESERT + k;
            if (ready[slot]) dv_combat_spawn_model(w, models[slot], "WindGenerator", c, i, 5 + k);
        }
        if (ready[DV_COMBAT_MODEL_LAVA_VENT]) dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_LAVA_VENT], "LavaVent", c, i, 9);
    }
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        const u32 c = DV_COMBAT_CAT_POD_EFFECT;
        for (u32 p = 2; p <= 4; ++p) dv_combat_spawn_mesh(w, ring, m->cyan, c, i, p);
        dv_combat_spawn_mesh(w, cylinder, m->violet, c, i, 1);
        if (ready[DV_COMBAT_MODEL_STASIS]) dv_combat_spawn_model(w, models[DV_COMBAT_MODEL_STASIS], "StasisCrystals", c, i, 8);
        // Shield shells need the shield material; without it there is no shield effect.
        if (m->shield) {
            dv_combat_spawn_mesh(w, sphere, m->shield, c, i, 9);
            dv_combat_spawn_mesh(w, sphere, m->shield, c, i, 10);
        }
    }
    for (u32 i = 0; i < DV_COMBAT_STREAKS; ++i) dv_combat_spawn_mesh(w, cylinder, m->cyan, DV_COMBAT_CAT_STREAK, i, 0);
}

// Returns 1 only on the call that spawns the pool; before the resources exist, while assets are
// still loading, and once already spawned it returns 0.
b32 dv_combat_visuals_spawn(EcsWorld* w) {
    DvCombat* combat = (DvCombat*)ecs_resource_get(w, ecs_resource_find(w, "DvCombat"));
    const DvPodAssets* pods = (const DvPodAssets*)ecs_resource_get(w, ecs_resource_find(w, "DvPodAssets"));
    RendererState* r = (RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    // The pod assets supply the base material and the cylinder mesh, so spawning waits for them
    // too.
    if (!combat || combat->spawned || !pods || !pods->part_material || !r || !assets) return 0;
    // Models still loading hold the whole pool back.
    if (!dv_combat_assets_settled(assets, combat)) return 0;

    b32 ready[DV_COMBAT_MODELS];
    u32 loaded = 0;
    for (u32 i = 0; i < DV_COMBAT_MODELS; ++i) {
        ready[i] = combat->models[i] && asset_is_ready(assets, combat->models[i]);
        loaded += ready[i] ? 1u : 0u;
    }
    // These flags are read by the placement code and elsewhere to choose between a model and its
    // fallback shape.
    combat->burrower_ready = ready[DV_COMBAT_MODEL_BURROWER];
    combat->turret_ready = ready[DV_COMBAT_MODEL_TURRET];
    combat->mine_ready = ready[DV_COMBAT_MODEL_MINE];
    combat->seeker_ready = ready[DV_COMBAT_MODEL_SEEKER];
    // A failed mesh build returns before `spawned` is set, so a later call tries again.
    if (!dv_combat_meshes_build(w, r, combat)) return 0;
    DvCombatMaterials m = {};
    dv_combat_materials_make(r, assets, combat, pods->part_material, &m);
    dv_combat_pool_spawn(w, combat, &m, ready, pods->cylinder_mesh);
    // Set only after every entity exists, so later calls return early at the check above.
    combat->spawned = 1;
    LOG_INFO("dravella", "combat visuals: pool spawned, % of % models loaded", fa_u32(loaded), fa_u32(DV_COMBAT_MODELS));
    return 1;
}
