/*
 * Lays out a race's combat pieces along the track and runs their per-step behaviour: supply
 * drones, mines, turrets, rotating hazards and item fields, all held in the shared DvCombat.
 * dv_combat_setup_layout reseeds the combat rng and calls dv_combat_layout when a new track build
 * or race countdown is seen. The update functions then read unfinished racers from the standings,
 * reach their car and pod through dv_combat_racer, and send strikes through dv_combat_hit_pod.
 * dv_layout_hit_result tallies each strike into combat->hits or combat->counters.
 */
#include "dravella/dv_combat_layout.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_car_ground.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_hits.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "lib/log.h"
#include "lib/random.h"

// Lap fractions a crosswind may be moved out of a set-piece, and the margin of that test.
static const u32 kCrosswindMoves = 12;
// With 12 moves of 0.01 lap each, a crosswind can end up at most 0.12 of a lap past its planned
// spot.
static const f32 kCrosswindMargin = 60.0f;

u32 dv_hazard_kind(u32 world_id, u32 slot) {
    // Per world, slots 0..5.
    static const u8 kKinds[7][6] = {
        {1, 0, 3, 1, 0, 3},  // KESH DUNES
        {0, 3, 0, 3, 0, 3},  // NIVAL RIDGE
        {1, 0, 1, 0, 1, 0},  // VERDANT BASIN
        {2, 0, 0, 2, 0, 0},  // CINDER RUN
        {4, 3, 4, 3, 4, 3},  // IRON REACH
        {1, 3, 1, 3, 1, 3},  // LUMEN MARSH
        {3, 0, 3, 0, 3, 0},  // ZEPHYR RUINS
    };
    // A world id of 7 or more, or a slot of 6 or more, yields a rockfall instead of reading past
    // the table.
    if (world_id >= 7 || slot >= 6) return DV_HAZARD_ROCKFALL;
    return kKinds[world_id][slot];
}

// hz->time wraps at this length in dv_hazards_update, so a rockfall repeats every 13 s of scaled
// time and every other kind every 10 s.
f32 dv_hazard_cycle(u32 kind) { return kind == DV_HAZARD_ROCKFALL ? 13.0f : 10.0f; }

// Only meaningful for x in 0..1; every caller clamps its argument first.
static f32 dv_combat_layout_smoothstep(f32 x) { return x * x * (3.0f - 2.0f * x); }
static f32 dv_combat_layout_clamp01(f32 x) { return fminf(fmaxf(x, 0.0f), 1.0f); }

// Ids of 0 or below count as not found and give null, which callers test before use.
template <typename T>
static T* dv_layout_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id > 0 ? (T*)ecs_resource_get(w, id) : nullptr;
}

// The quaternion of the rotation whose X, Y and Z axes are r, u and f (columns of the matrix).
static quat dv_quat_from_basis(v3 r, v3 u, v3 f) {
    // A trace-based conversion: when the trace is not positive, the branch is picked by the
    // largest diagonal entry so that s stays well away from zero. Example: r, u, f as the unit
    // axes give tr = 3, s = 4, q = (0, 0, 0, 1).
    const f32 m00 = r.x, m11 = u.y, m22 = f.z, tr = m00 + m11 + m22;
    quat q;
    if (tr > 0.0f) {
        const f32 s = sqrtf(tr + 1.0f) * 2.0f;
        q = quat{(u.z - f.y) / s, (f.x - r.z) / s, (r.y - u.x) / s, 0.25f * s};
    } else if (m00 > m11 && m00 > m22) {
        const f32 s = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
        q = quat{0.25f * s, (u.x + r.y) / s, (f.x + r.z) / s, (u.z - f.y) / s};
    } else if (m11 > m22) {
        const f32 s = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
        q = quat{(u.x + r.y) / s, 0.25f * s, (f.y + u.z) / s, (f.x - r.z) / s};
    } else {
        const f32 s = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
        q = quat{(f.x + r.z) / s, (f.y + u.z) / s, 0.25f * s, (r.y - u.x) / s};
    }
    // Normalising absorbs a basis that is not exactly orthonormal; a zero result falls back to
    // identity.
    return quat_normalize_or_identity(q);
}

// Clears projectiles, fields, mines and the tallies, then rebuilds every placed piece. Only mine
// slots 0..9 are filled here; slots 10..39 stay zeroed, inactive and non-respawning, so
// dv_mines_update skips them until something else fills them.
void dv_combat_layout(DvCombat* combat, const DvTrack* track, const DvHeightfield* hf, u32 world_id) {
    memset(combat->projectiles, 0, sizeof combat->projectiles);
    memset(combat->fields, 0, sizeof combat->fields);
    memset(combat->mines, 0, sizeof combat->mines);
    combat->pickups = combat->uses = combat->hits = combat->counters = 0;
    combat->time = 0.0f;
    const f32 L = track->lap_length;
    // 18 drones in 6 rows of 3 across the road at -8, 0 and +8 m. Row g sits at 0.045 + 0.158 g of
    // the lap, so row 5 lands at 0.835.
    for (u32 i = 0; i < 18; ++i) {
        const DvTrackSample s = dv_track_sample(track, ((f32)(i / 3) * 0.158f + 0.045f) * L);
        const f32 k = (f32)(i % 3) - 1.0f;
        DvSupplyDrone* d = &combat->drones[i];
        d->position[0] = s.x + s.side_x * k * 8.0f;
        d->position[2] = s.z + s.side_z * k * 8.0f;
        d->position[1] = dv_ground_height(hf, d->position[0], d->position[2], nullptr) + 2.0f;
        d->respawn = 0.0f;
    }
    // Shortcut s overwrites drones 12 + 3s .. 14 + 3s, which are rows 4 and 5 of the main road.
    // The bound 12 + 3s + 2 < 18 admits at most two shortcuts.
    for (u32 s = 0; s < track->shortcut_count && 12 + 3 * s + 2 < 18; ++s) {
        const DvTrackShortcut* sc = &track->shortcuts[s];
        for (u32 k = 0; k < 3; ++k) {
            const DvTrackSample r =
                dv_route_sample(track, sc->start + (sc->end - sc->start) * (0.3f + 0.15f * (f32)k), s + 1);
            const f32 off = k % 2 == 0 ? 8.0f : -8.0f;
            DvSupplyDrone* d = &combat->drones[12 + 3 * s + k];
            d->position[0] = r.x + r.side_x * off;
            d->position[2] = r.z + r.side_z * off;
            d->position[1] = dv_ground_height(hf, d->position[0], d->position[2], nullptr) + 2.0f;
            d->respawn = 0.0f;
        }
    }
    // Ten mines at 0.105 + 0.083 i of the lap, from 0.105 up to 0.852. Each is pushed sideways by
    // up to 7.5 m, drawn from combat->rng in a fixed order, so the same seed gives the same
    // placement.
    for (u32 i = 0; i < 10; ++i) {
        const f32 u = rng_range(&combat->rng, -7.5f, 7.5f);
        const DvTrackSample s = dv_track_sample(track, (0.105f + 0.083f * (f32)i) * L);
        DvMine* m = &combat->mines[i];
        m->position[0] = s.x + s.side_x * u;
        m->position[2] = s.z + s.side_z * u;
        m->position[1] = dv_ground_height(hf, m->position[0], m->position[2], nullptr) + 0.3f;
        // DV_MAX_PODS as owner means no racer is credited. respawns = 1 brings the mine back 12 s
        // after it explodes.
        m->owner = DV_MAX_PODS;
        m->active = 1;
        m->respawns = 1;
    }
    // Four turrets at 0.16, 0.38, 0.60 and 0.82 of the lap, on alternating sides, 5 m beyond the
    // road edge and 3 m above the ground.
    for (u32 j = 0; j < 4; ++j) {
        const DvTrackSample s = dv_track_sample(track, (0.16f + 0.22f * (f32)j) * L);
        const f32 off = (5.0f + track->half_width) * (j % 2 == 0 ? 1.0f : -1.0f);
        DvTurret* t = &combat->turrets[j];
        t->position[0] = s.x + s.side_x * off;
        t->position[2] = s.z + s.side_z * off;
        t->position[1] = dv_ground_height(hf, t->position[0], t->position[2], nullptr) + 3.0f;
        t->aim[0] = t->position[0];
        t->aim[1] = t->position[1];
        // Aiming 1 m along +z gives the muzzle a defined direction before any racer is targeted.
        t->aim[2] = t->position[2] + 1.0f;
        t->timer = 0.0f;
        t->target = DV_MAX_PODS;
    }
    // Hazard slot i starts at 0.21 + 0.125 i of the lap. A crosswind is shifted forward in 0.01
    // lap steps for as long as dv_track_setpiece_at reports a set piece within the margin.
    for (u32 i = 0; i < 6; ++i) {
        DvHazard* hz = &combat->hazards[i];
        memset(hz, 0, sizeof *hz);
        hz->kind = dv_hazard_kind(world_id, i);
        f32 F = 0.21f + 0.125f * (f32)i;
        if (hz->kind == DV_HAZARD_CROSSWIND) {
            for (u32 moves = 0; moves < kCrosswindMoves && dv_track_setpiece_at(track, F * L, kCrosswindMargin); ++moves) {
                F += 0.01f;
            }
            LOG_INFO("dravella", "crosswind % at lap %", fa_u32(i), fa_float_prec(F, 4));
        }
        const DvTrackSample s = dv_track_sample(track, F * L);
        const f32 off = i % 2 == 0 ? 5.0f : -5.0f;
        hz->position[0] = s.x + s.side_x * off;
        hz->position[2] = s.z + s.side_z * off;
        v3 n;
        // The ground normal n is kept for orienting the hazard below.
        hz->position[1] = dv_ground_height(hf, hz->position[0], hz->position[2], &n);
        hz->tangent[0] = s.tangent_x;
        hz->tangent[2] = s.tangent_z;
        hz->side[0] = s.side_x;
        hz->side[2] = s.side_z;
        // Anchor point 9 m beyond the road edge on the negative side.
        const f32 anchor = -9.0f - track->half_width;
        hz->anchor[0] = s.x + s.side_x * anchor;
        hz->anchor[2] = s.z + s.side_z * anchor;
        hz->anchor[1] = dv_ground_height(hf, hz->anchor[0], hz->anchor[2], nullptr);
        // Phases are staggered by 1.6 s per slot. Starting prev_time equal to time keeps the first
        // step from reporting a mark crossing that never happened.
        hz->time = hz->prev_time = 1.6f * (f32)i;
        // Slope from ground heights 18 m ahead and 18 m behind, divided by 36 m, tilts the forward
        // axis. r = n × f and up = f × r then complete a right-handed orthogonal basis.
        const f32 dh = dv_ground_height(hf, hz->position[0] + 18.0f * s.tangent_x, hz->position[2] + 18.0f * s.tangent_z,
                                        nullptr) -
                       dv_ground_height(hf, hz->position[0] - 18.0f * s.tangent_x, hz->position[2] - 18.0f * s.tangent_z,
                                        nullptr);
        const v3 f = v3_normalize_or_zero(v3{s.tangent_x, dh / 36.0f, s.tangent_z});
        const v3 r = v3_normalize_or_zero(v3_cross(n, f));
        const v3 up = v3_cross(f, r);
        const quat q = dv_quat_from_basis(r, up, f);
        hz->rotation[0] = q.x;
        hz->rotation[1] = q.y;
        hz->rotation[2] = q.z;
        hz->rotation[3] = q.w;
    }
}

// A build of 0 never counts as a new track. A new race is seen only once, on the first step of its
// countdown, because races_seen is stored below.
void dv_combat_setup_layout(EcsWorld* w) {
    DvCombat* combat = dv_layout_res<DvCombat>(w, "DvCombat");
    const DvTrack* track = dv_layout_res<DvTrack>(w, "DvTrack");
    const DvFlow* flow = dv_layout_res<DvFlow>(w, "DvFlow");
    if (!combat || !track || !flow) return;
    const b32 new_track = track->build != 0 && track->build != combat->track_build;
    const b32 new_race = flow->state == DV_FLOW_COUNTDOWN && flow->races != combat->races_seen;
    if (!new_track && !new_race) return;
    const DvHeightfield* hf = dv_layout_res<DvHeightfield>(w, "DvHeightfield");
    const DvCircuits* circuits = dv_layout_res<DvCircuits>(w, "DvCircuits");
    const u32 world_id = circuits ? circuits->current : 0;
    // A race seed makes the mines and the item rolls repeat race after race.
    dv_combat_reseed(combat, flow->dev.seed);
    dv_combat_layout(combat, track, hf, world_id);
    combat->world = world_id;
    combat->track_build = track->build;
    combat->races_seen = flow->races;
    // pure counts races started while items are off.
    if (new_race && combat->items_off) combat->pure += 1;
    combat->rivalry_ready = 0;
    combat->lap_length = track->lap_length;
    const DvCareer* career = dv_layout_res<DvCareer>(w, "DvCareer");
    combat->carried_nemesis = career ? career->carried_nemesis : 0;
    // A lap count of 0 from the flow falls back to 3.
    combat->laps = flow->laps ? flow->laps : 3;
    const DvCupTable* cup = &flow->cup;
    // A cup rule applies only while a cup is active and its heat is 0..4. Finishing places are
    // copied only from heat 1 on, since heat 0 has no earlier result.
    combat->cup_rule = cup->active && cup->heat < 5 ? cup->rules[cup->heat] : 0;
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        combat->cup_place[i] = cup->active && cup->heat != 0 ? dv_cup_place(cup, i) : 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Turrets

void dv_turret_muzzle(const DvCombat* combat, const DvTurret* turret, f32 out[3]) {
    // The muzzle starts at the turret's centre. Once turret_ready is set it moves 1.8 m
    // horizontally toward the aim; a purely vertical aim leaves it at the centre.
    memcpy(out, turret->position, 3 * sizeof(f32));
    if (!combat->turret_ready) return;
    const f32 dx = turret->aim[0] - turret->position[0], dz = turret->aim[2] - turret->position[2];
    const f32 l = sqrtf(dx * dx + dz * dz);
    if (l > 0.0f) {
        out[0] += dx / l * 1.8f;
        out[2] += dz / l * 1.8f;
    }
}

static f32 dv_distance3(const f32 a[3], const f32 b[3]) {
    const f32 d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Per turret: when idle with a cooled timer, it locks onto the nearest unfinished racer within 240
// m, sets a 1.25 s windup and pushes a lock sound. The aim tracks the racer until 0.35 s remain,
// then freezes. At zero it fires one knockback projectile at 240 m/s and rests for 3 s with no
// target.
void dv_turrets_update(DvCombat* combat, const DvStandings* standings, f32 dt) {
    for (u32 k = 0; k < 4; ++k) {
        DvTurret* t = &combat->turrets[k];
        t->timer = fmaxf(t->timer - dt, 0.0f);
        if (t->target >= DV_MAX_PODS && t->timer == 0.0f) {
            f32 best = 240.0f;
            for (u32 j = 0; j < DV_MAX_PODS; ++j) {
                const DvStandingsEntry* e = &standings->entries[j];
                if (!e->entity || e->finished) continue;
                const f32 d = dv_distance3(e->position, t->position);
                // After the first racer in range, only a strictly closer one replaces it, so ties
                // go to the lower standings slot.
                if (d <= best && (t->target >= DV_MAX_PODS || d < best)) {
                    best = d;
                    t->target = j;
                }
            }
            if (t->target < DV_MAX_PODS) {
                t->timer = 1.25f;
                dv_combat_push_event(combat, t->position, 0.65f, 50, DV_MAX_PODS);
            }
        }
        if (t->target >= DV_MAX_PODS) continue;
        const DvStandingsEntry* e = &standings->entries[t->target];
        if (t->timer > 0.35f) {
            // Lead time is the 240 m/s flight time plus the 0.35 s frozen-aim window, capped at
            // 1.3 s. A racer 120 m away gives 0.5 + 0.35 = 0.85 s.
            const f32 lead = fminf(dv_distance3(e->position, t->position) / 240.0f + 0.35f, 1.3f);
            for (u32 i = 0; i < 3; ++i) t->aim[i] = e->position[i] + e->velocity[i] * lead;
        }
        if (t->timer > 0.0f) continue;
        f32 muzzle[3];
        dv_turret_muzzle(combat, t, muzzle);
        // Scans all 112 projectile slots for a dead one. When none is free, no shot spawns, but
        // the sound and the 3 s rest still happen.
        for (u32 p = 0; p < 112; ++p) {
            DvProjectile* pr = &combat->projectiles[p];
            if (pr->life > 0.0f) continue;
            const f32 d[3] = {t->aim[0] - muzzle[0], t->aim[1] - muzzle[1], t->aim[2] - muzzle[2]};
            const f32 l = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (u32 i = 0; i < 3; ++i) {
                pr->position[i] = muzzle[i];
                pr->velocity[i] = l > 0.0f ? d[i] / l * 240.0f : 0.0f;
            }
            pr->life = 6.0f;
            pr->owner = DV_MAX_PODS;
            pr->target = DV_MAX_PODS;
            pr->kind = DV_HIT_KNOCKBACK;
            break;
        }
        dv_combat_push_event(combat, muzzle, 0.7f, 51, DV_MAX_PODS);
        t->target = DV_MAX_PODS;
        t->timer = 3.0f;
    }
}

// ---------------------------------------------------------------------------------------------
// Mines

// Credits a landed hit to a racer owner, or counts a refused one.
static void dv_layout_hit_result(DvCombat* combat, DvPod* victim, u32 owner, b32 landed) {
    // A refused hit only increments counters. A landed one increments hits and, for a racer owner,
    // tags the victim.
    if (!landed) {
        combat->counters += 1;
        return;
    }
    combat->hits += 1;
    if (owner < DV_MAX_PODS) {
        victim->hit_by = owner;
        victim->hit_serial += 1;
        // hit_wreck records whether the victim was already in a crash when struck.
        victim->hit_wreck = victim->crash_left > 0.0f;
    }
}

// Disarms the mine for 12 s and flashes it for 0.35 s. Every unfinished racer within 10 m takes a
// mine hit of strength 0.2 - d / 70, from 0.2 at the centre down to about 0.057 at 10 m.
static void dv_mine_explode(EcsWorld* w, DvCombat* combat, const DvStandings* standings, DvMine* m) {
    m->active = 0;
    m->respawn = 12.0f;
    m->flash = 0.35f;
    dv_combat_push_event(combat, m->position, 0.85f, 36, DV_MAX_PODS);
    for (u32 j = 0; j < DV_MAX_PODS; ++j) {
        if (standings->entries[j].finished) continue;
        const DvCombatRacer r = dv_combat_racer(w, standings, j);
        if (!r.car) continue;
        const f32 d = dv_distance3(r.car->position, m->position);
        // The negated test also rejects a NaN distance.
        if (!(d <= 10.0f)) continue;
        const b32 landed = dv_combat_hit_pod(r.car, r.pod, r.events, m->position, 0.2f - d / 70.0f, DV_HIT_MINE);
        dv_layout_hit_result(combat, r.pod, m->owner, landed);
    }
}

// Each of the 40 slots arms 0.7 s after activation, with a sound at that moment. Mines that do not
// respawn expire after 25 s. The owner is ignored until 1.8 s so it cannot trigger its own fresh
// drop.
void dv_mines_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, f32 dt) {
    for (u32 i = 0; i < 40; ++i) {
        DvMine* m = &combat->mines[i];
        m->flash = fmaxf(m->flash - dt, 0.0f);
        if (!m->active) {
            if (!m->respawns) continue;
            m->respawn -= dt;
            if (m->respawn <= 0.0f) {
                m->active = 1;
                m->age = 0.0f;
                m->fuse = 0.0f;
            }
            continue;
        }
        const f32 before = m->age;
        m->age += dt;
        if (before <= 0.7f && m->age > 0.7f) dv_combat_push_event(combat, m->position, 0.35f, 55, DV_MAX_PODS);
        if (!m->respawns && m->age > 25.0f) {
            m->active = 0;
            continue;
        }
        if (m->age > 0.7f) {
            for (u32 j = 0; j < DV_MAX_PODS; ++j) {
                if (standings->entries[j].finished) continue;
                if (j == m->owner && m->age < 1.8f) continue;
                const DvCombatRacer r = dv_combat_racer(w, standings, j);
                // Racers in a crash or under protection never light the fuse.
                if (!r.car || r.pod->crash_left > 0.0f || r.pod->protection > 0.0f) continue;
                // A car whose path this step passed within 4 m sets the fuse to dt / 2, which the
                // countdown below takes to zero this same step. This also overrides a fuse already
                // burning.
                if (dv_segment_distance(r.car->prev_position, r.car->position, m->position) <= 4.0f) {
                    m->fuse = dt / 2.0f;
                } else if (m->fuse == 0.0f && dv_distance3(r.car->position, m->position) <= 7.0f) {
                    // Merely being within 7 m lights a 0.12 s fuse, but only when no fuse is
                    // burning yet.
                    m->fuse = 0.12f;
                }
            }
        }
        if (m->fuse > 0.0f) {
            m->fuse -= dt;
            if (m->fuse <= 0.0f) dv_mine_explode(w, combat, standings, m);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hazards and fields

WorldTransform dv_rockfall_pose(const DvHazard* hz, f32 t) {
    // From t = 7 the boulder drops 20.2 m over 2.2 s, since a² gives an accelerating fall from
    // 22.2 m to 2 m above the ground. It bounces about 0.55 m between 9.2 and 9.85 s and sinks 3 m
    // from 11.4 to 12.4 s. Its scale grows between 4.7 and 5.2 s (g = 2t - 9.4) and shrinks from
    // 11.4 s.
    const f32 a = dv_combat_layout_clamp01((t - 7.0f) / 2.2f), b = dv_combat_layout_clamp01((t - 9.2f) / 0.65f);
    const f32 c = dv_combat_layout_clamp01(t - 11.4f), g = dv_combat_layout_clamp01(2.0f * t - 9.4f);
    WorldTransform out;
    out.position = v3{hz->position[0],
                      hz->position[1] + 22.2f - 20.2f * a * a + 0.55f * sinf(3.14159265f * b) * (1.0f - b) -
                          3.0f * dv_combat_layout_smoothstep(c),
                      hz->position[2]};
    // The tumble grows with the fall and eases during the bounce. The angles are halved because a
    // quaternion takes half angles.
    const f32 s = a * a + (0.36f - 0.24f * b) * b * b;
    const f32 ax = 0.275f * s, ay = 0.175f * s, az = -0.2f * s;  // half angles
    const quat qx = {sinf(ax), 0.0f, 0.0f, cosf(ax)}, qy = {0.0f, sinf(ay), 0.0f, cosf(ay)};
    const quat qz = {0.0f, 0.0f, sinf(az), cosf(az)};
    const quat base = {hz->rotation[0], hz->rotation[1], hz->rotation[2], hz->rotation[3]};
    out.rotation = quat_mul(base, quat_mul(quat_mul(qx, qy), qz));
    // The 0.001 floor keeps the scale from ever reaching zero.
    const f32 k = fmaxf(dv_combat_layout_smoothstep(g) * (1.0f - dv_combat_layout_smoothstep(c)), 0.001f);
    out.scale = v3{3.5f * k, 3.0f * k, 3.5f * k};
    return out;
}

void dv_bridge_push_out(DvCar* car, DvPod* pod, DvCarEvents* events, const DvHazard* hz) {
    // The deck drops by 35 m per 3 s from t = 7, capped at 8 m. Once it is past 3 m, reached about
    // 0.26 s in, the rails no longer push.
    const f32 drop = hz->time < 7.0f ? 0.0f : fminf(35.0f * dv_combat_layout_clamp01((hz->time - 7.0f) / 3.0f), 8.0f);
    if (drop > 3.0f) return;
    // Two rails, 5.4 m either side of the centre and 0.9 m up. The car is pushed out of the
    // nearest point on each 32 m rail segment with a 0.7 m radius.
    for (i32 i = -1; i <= 1; i += 2) {
        const f32 c[3] = {hz->position[0] + hz->side[0] * 5.4f * (f32)i, hz->position[1] + 0.9f - drop,
                          hz->position[2] + hz->side[2] * 5.4f * (f32)i};
        const f32 t = fminf(fmaxf((car->position[0] - c[0]) * hz->tangent[0] + (car->position[2] - c[2]) * hz->tangent[2] +
                                      (car->position[1] - c[1]) * hz->tangent[1],
                                  -16.0f),
                            16.0f);
        const f32 p[3] = {c[0] + hz->tangent[0] * t, c[1] + hz->tangent[1] * t, c[2] + hz->tangent[2] * t};
        dv_combat_push_out(car, pod, events, p, 0.7f);
    }
}

// The car's position relative to the boulder at cycle time t, in the hazard's axes scaled to the
// boulder's reach (5.5 m across, 4.2 m up, 7 m along the road).
static void dv_rockfall_local(const DvHazard* hz, f32 t, const f32 p[3], f32 out[3]) {
    const WorldTransform pose = dv_rockfall_pose(hz, t);
    const f32 d[3] = {p[0] - pose.position.x, p[1] - pose.position.y, p[2] - pose.position.z};
    out[0] = (d[0] * hz->side[0] + d[1] * hz->side[1] + d[2] * hz->side[2]) / 5.5f;
    out[1] = d[1] / 4.2f;
    out[2] = (d[0] * hz->tangent[0] + d[1] * hz->tangent[1] + d[2] * hz->tangent[2]) / 7.0f;
}

static const f32 kOrigin[3] = {0.0f, 0.0f, 0.0f};

// Push-outs run before the protection check, so protected racers still bump into hazards but take
// no hit. A racer is struck at most once per cycle through hit_mask, which dv_hazards_update
// clears when the cycle wraps.
static void dv_hazard_racer(DvCombat* combat, DvHazard* hz, u32 j, const DvCombatRacer* r, f32 dt) {
    DvCar* car = r->car;
    DvPod* pod = r->pod;
    b32 struck = 0;
    if (hz->kind == DV_HAZARD_ROCKFALL) {
        if (hz->time >= 7.0f && hz->time < 11.4f) {
            f32 a[3], b[3];
            // Sweeping from the previous pose and position to the current ones catches a fast car
            // or a fast-falling boulder that would pass between steps.
            dv_rockfall_local(hz, hz->prev_time, car->prev_position, a);
            dv_rockfall_local(hz, hz->time, car->position, b);
            struck = dv_segment_distance(a, b, kOrigin) <= 1.0f;
        }
        if (hz->time >= 7.0f && hz->time < 12.4f) {
            const WorldTransform pose = dv_rockfall_pose(hz, hz->time);
            const f32 c[3] = {pose.position.x, pose.position.y, pose.position.z};
            dv_combat_push_out(car, pod, r->events, c, 0.95f * pose.scale.x);
        }
    } else if (hz->kind == DV_HAZARD_BURROWER && hz->time >= 7.0f) {
        // The burrower rises over 0.45 s from t = 7 and sinks over 0.7 s from 9.3. It blocks only
        // while more than a quarter risen, with a centre moving from 3.8 m below ground to 3.3 m
        // above.
        const f32 a = dv_combat_layout_clamp01((hz->time - 7.0f) / 0.45f), b = dv_combat_layout_clamp01((hz->time - 9.3f) / 0.7f);
        const f32 e = dv_combat_layout_smoothstep(a) * (1.0f - dv_combat_layout_smoothstep(b));
        if (e > 0.25f) {
            const f32 c[3] = {hz->position[0], hz->position[1] - 3.8f + 7.1f * e, hz->position[2]};
            dv_combat_push_out(car, pod, r->events, c, 3.5f);
        }
    } else if (hz->kind == DV_HAZARD_BRIDGE) {
        dv_bridge_push_out(car, pod, r->events, hz);
    }
    if (pod->protection > 0.0f) return;
    const u32 bit = 1u << j;
    if (hz->kind != DV_HAZARD_ROCKFALL) {
        if (hz->time < 7.0f) return;
        const f32 d[3] = {car->position[0] - hz->position[0], car->position[1] - hz->position[1],
                          car->position[2] - hz->position[2]};
        // Box 36 m long along the road, 11 m across and 28 m tall, centred on the hazard.
        const b32 inside = fabsf(d[0] * hz->tangent[0] + d[2] * hz->tangent[2]) <= 18.0f &&
                           fabsf(d[0] * hz->side[0] + d[2] * hz->side[2]) <= 5.5f && fabsf(d[1]) <= 14.0f;
        if (!inside) return;
        if (hz->kind == DV_HAZARD_CROSSWIND) {
            // Sideways push of 65 m/s², cut to 5 while boosting or on turbo.
            const f32 a = pod->boosting || pod->turbo > 0.0f ? 5.0f : 65.0f;
            car->velocity[0] += hz->side[0] * a * dt;
            car->velocity[2] += hz->side[2] * a * dt;
            return;
        }
        if (hz->kind == DV_HAZARD_BRIDGE) {
            pod->road_gap = 0.06f;
            return;
        }
        struck = 1;  // burrower and lava vent
    }
    if (!struck || (hz->hit_mask & bit)) return;
    hz->hit_mask |= bit;
    dv_layout_hit_result(combat, pod, DV_MAX_PODS, dv_combat_hit_pod(car, pod, r->events, hz->position, 0.15f, DV_HIT_KNOCKBACK));
}

// Sounds at the hazard's marks: its warning at 7 s and its second cue.
static void dv_hazard_marks(DvCombat* combat, const DvHazard* hz) {
    // Indexed by hazard kind, so kinds above DV_HAZARD_BRIDGE are rejected first.
    static const u32 kWarn[5] = {40, 4, 44, 37, 2};
    static const u32 kSecond[5] = {41, 41, 5, 40, 40};
    if (hz->kind > DV_HAZARD_BRIDGE) return;
    // Each mark fires only on the step whose interval crosses it, which relies on prev_time being
    // shifted together with time at the wrap.
    if (hz->prev_time < 7.0f && hz->time >= 7.0f) dv_combat_push_event(combat, hz->position, 0.7f, kWarn[hz->kind], DV_MAX_PODS);
    const f32 mark = hz->kind == DV_HAZARD_ROCKFALL ? 9.2f : 9.5f;
    const f32 volume = hz->kind == DV_HAZARD_ROCKFALL ? 0.85f : 0.3f;
    if (hz->prev_time < mark && hz->time >= mark) dv_combat_push_event(combat, hz->position, volume, kSecond[hz->kind], DV_MAX_PODS);
}

static void dv_field_racer(DvCombat* combat, DvField* f, u32 j, const DvCombatRacer* r, f32 dt) {
    DvCar* car = r->car;
    // A field of kind 10 strikes each racer once, when it is within 8 m vertically and its path
    // this step passed within 18 m of the centre.
    if (f->kind == 10) {
        const u32 bit = 1u << j;
        if (f->hit_mask & bit) return;
        if (!(fabsf(car->position[1] - f->position[1]) <= 8.0f)) return;
        if (!(dv_segment_distance(car->prev_position, car->position, f->position) <= 18.0f)) return;
        f->hit_mask |= bit;
        const b32 landed = dv_combat_hit_pod(car, r->pod, r->events, f->position, 0.0f, DV_HIT_FREEZE);
        dv_layout_hit_result(combat, r->pod, f->owner, landed);
        if (landed) dv_combat_push_event(combat, car->position, 0.55f, 15, j);
        return;
    }
    // A field of kind 7 pulls toward its centre within 22 m horizontally. The 0.1 m lower bound
    // avoids dividing by a near-zero distance.
    if (f->kind != 7) return;
    const f32 dx = f->position[0] - car->position[0], dz = f->position[2] - car->position[2];
    const f32 d = sqrtf(dx * dx + dz * dz);
    if (!(d >= 0.1f && d <= 22.0f)) return;
    // The pull falls linearly to zero at 22 m: 110 - 5d, so 60 m/s² at 10 m. While boosting or on
    // turbo it is 8 m/s² at the centre instead.
    const f32 pull = r->pod->boosting || r->pod->turbo > 0.0f ? 8.0f - d * 8.0f / 22.0f : 110.0f - 5.0f * d;
    car->velocity[0] += dx / d * pull * dt;
    car->velocity[2] += dz / d * pull * dt;
}

void dv_hazards_update(EcsWorld* w, DvCombat* combat, const DvStandings* standings, f32 dt) {
    // Hazards speed up later in the race: ×1 before race_third 2, ×1.3 at 2, ×1.6 after. The
    // canyon fury rule multiplies this by 1.5, so a 13 s rockfall cycle can pass in about 5.4 s.
    const f32 third = combat->race_third < 2 ? 1.0f : (combat->race_third == 2 ? 1.3f : 1.6f);
    const f32 rate = (combat->cup_rule == DV_CUP_RULE_CANYON_FURY ? 1.5f : 1.0f) * third;
    // Racers are fetched once per step; finished ones stay zeroed with a null car and are skipped
    // below.
    DvCombatRacer racers[DV_MAX_PODS] = {};
    for (u32 j = 0; j < DV_MAX_PODS; ++j) {
        if (standings->entries[j].finished) continue;
        racers[j] = dv_combat_racer(w, standings, j);
    }
    for (u32 i = 0; i < 6; ++i) {
        DvHazard* hz = &combat->hazards[i];
        const f32 cycle = dv_hazard_cycle(hz->kind);
        hz->prev_time = hz->time;
        hz->time += rate * dt;
        // Both times are shifted by a whole cycle so the crossing tests in dv_hazard_marks stay
        // consistent across the wrap.
        if (hz->time >= cycle) {
            hz->time -= cycle;
            hz->prev_time -= cycle;
            hz->hit_mask = 0;
        }
        dv_hazard_marks(combat, hz);
        for (u32 j = 0; j < DV_MAX_PODS; ++j) {
            if (!racers[j].car || racers[j].pod->crash_left > 0.0f) continue;
            dv_hazard_racer(combat, hz, j, &racers[j], dt);
        }
    }
    // On the step a field's time runs out, it pushes its end sound and still acts on racers once
    // more.
    for (u32 i = 0; i < 8; ++i) {
        DvField* f = &combat->fields[i];
        if (!(f->time_left > 0.0f)) continue;
        f->time_left -= dt;
        if (f->time_left <= 0.0f) dv_combat_push_event(combat, f->position, 0.5f, 17, DV_MAX_PODS);
        for (u32 j = 0; j < DV_MAX_PODS; ++j) {
            // The owner is never affected by its own field.
            if (j == f->owner || !racers[j].car) continue;
            if (racers[j].pod->crash_left > 0.0f || racers[j].pod->protection > 0.0f) continue;
            dv_field_racer(combat, f, j, &racers[j], dt);
        }
    }
}
