#include "dravella/dv_style.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_car_contacts.h"
#include "dravella/dv_flow.h"
#include "engine/ecs/ecs_query.h"
#include "lib/log.h"

static_assert(sizeof(DvStyle) == 67 * 4, "DvStyle is 67 words");

enum { DV_STYLE_CUP_RULE_VORT_FRENZY = 1 };

static const f32 kDvChainSeconds = 3.5f;

DvStyleEvent dv_style_event_name(u32 kind) {
    static const DvStyleEvent kEvents[DV_STYLE_KINDS] = {
        {"", 0, 0.0f},
        {"DRIFT TURBO", 150, 0.16f},
        {"SUPER DRIFT", 300, 0.28f},
        {"OVERTAKE", 100, 0.1f},
        {"CLOSE PASS", 250, 0.22f},
        {"BIG AIR", 200, 0.18f},
        {"SLINGSHOT", 100, 0.1f},
        {"VORT SURGE", 500, 0.0f},
        {"DIRECT HIT", 120, 0.12f},
        {"TAKEDOWN", 400, 0.3f},
        {"PERFECT START", 300, 0.2f},
        {"PERFECT DRIFT", 250, 0.24f},
        {"CLEAN LAP", 400, 0.35f},
    };
    return kEvents[kind < DV_STYLE_KINDS ? kind : 0];
}

static void dv_style_bank(DvStyle* s) {
    s->banked += s->chain_points;
    s->bank_events += 1;
    s->last_banked = s->chain_points;
    s->bank_age = 0.0f;
    s->chain_points = 0;
}

u32 dv_style_award(DvStyle* s, u32 kind, u32 bonus) {
    const DvStyleEvent e = dv_style_event_name(kind);
    s->chain += 1;
    s->counts[kind < DV_STYLE_KINDS ? kind : 0] += 1;
    if (s->chain > s->best_chain) s->best_chain = s->chain;
    s->events += 1;
    // A surge pays its own points; everything else grows with the chain, up to five times.
    const u32 factor = kind == DV_STYLE_VORT_SURGE ? 1u : (s->chain < 5 ? s->chain : 5u);
    const u32 points = (u32)(((u64)e.points + bonus) * factor);
    s->chain_points += points;
    s->last_points = points;
    s->meter = fminf(1.0f, s->meter + e.meter_gain * s->multiplier);
    s->chain_timer = kDvChainSeconds;
    s->last_kind = kind;
    s->event_age = 0.0f;
    // Every fifth event banks the chain at once; the chain itself runs on.
    if (s->chain % 5 == 0) dv_style_bank(s);
    return s->chain / 5 * 5;
}

// Banks a running chain (when it holds points) and ends it.
static void dv_style_chain_end(DvStyle* s) {
    if (s->chain_points != 0) dv_style_bank(s);
    s->chain = 0;
    s->chain_timer = 0.0f;
    s->chain_points = 0;
}

static f32 dv_style_env_damage(const DvPod* pod) { return pod->damage_contact - pod->damage_pods - pod->damage_slopes; }

static u32 dv_style_cup_rule(const DvFlow* flow) {
    if (!flow || !flow->cup.active || flow->cup.heat >= DV_CUP_HEATS) return 0;
    return flow->cup.rules[flow->cup.heat];
}

// The launch, judged once per race at the pod's first racing step.
static void dv_style_launch(DvStyle* s, DvPod* pod, const DvCar* car, const DvRaceProgress* progress,
                            const DvFlow* flow) {
    b32 perfect = 0, jumped = 0;
    if (!car->ai_driven) {
        const f32 hold = pod->start_hold;
        perfect = hold > 0.0f && hold <= 0.45f;
        jumped = hold > 1.05f;
        LOG_INFO("dravella", "launch: % (throttle held % s into GO)",
                 fa_cstr(perfect ? "PERFECT" : jumped ? "JUMPED" : "normal"), fa_f32(hold));
    } else {
        const u32 level = flow ? flow->ai_level : 0;
        perfect = level == 2 || (level == 1 && (pod->rival & 1) == 0);
    }
    // A launch judged late (a late start caught up by extra steps) changes nothing on the pod.
    if (progress->race_time < 0.5 && (perfect || jumped)) {
        pod->start_serial += 1;
        pod->start_jumped = jumped;
        if (perfect) {
            pod->turbo = fmaxf(pod->turbo, 1.5f);
            dv_style_award(s, DV_STYLE_PERFECT_START, 0);
        } else {
            pod->stall = fmaxf(pod->stall, 0.7f);
        }
    }
    pod->start_hold = 0.0f;
    s->launch_done = 1;
    s->seen_laps = progress->laps_done;
    s->damage_mark = dv_style_env_damage(pod);
}

// The meter's gain factor: doubled on the last lap of a longer race and under VORT FRENZY, and
// scaled by place so that the leader fills it at 0.6 of the rate and the last at 1.3.
static f32 dv_style_multiplier(const DvPod* pod, const DvRaceProgress* progress, const DvStandings* standings,
                               const DvFlow* flow) {
    const u32 laps = progress->laps ? progress->laps : 3;
    f32 base = laps > 1 && progress->laps_done + 1 >= laps ? 2.0f : 1.0f;
    if (dv_style_cup_rule(flow) == DV_STYLE_CUP_RULE_VORT_FRENZY) base *= 2.0f;
    u32 place = standings ? standings->entries[pod->rival & 7].rank : 1;
    if (place < 1) place = 1;
    if (place > 8) place = 8;
    return base * (0.6f + 0.1f * (f32)(place - 1));
}

// Overtakes and close passes: a rival that was ahead in the last step and is now just behind.
static void dv_style_passes(DvStyle* s, const DvPod* pod, const DvRaceProgress* progress,
                            const DvStandings* standings, f32 dt) {
    for (u32 j = 0; j < 8; ++j) s->pass_cooldown[j] = fmaxf(0.0f, s->pass_cooldown[j] - dt);
    if (!standings) {
        s->ahead_mask = 0;
        return;
    }
    const u32 own = pod->rival & 7;
    const DvStandingsEntry* me = &standings->entries[own];
    u32 mask = 0;
    for (u32 j = 0; j < 8; ++j) {
        const DvStandingsEntry* o = &standings->entries[j];
        if (j == own || o->entity == 0 || o->finished) continue;
        const b32 ahead = o->progress > me->progress;
        if (ahead) mask |= 1u << j;
        const b32 was_ahead = (s->ahead_mask >> j) & 1u;
        if (!s->mask_valid || !was_ahead || ahead) continue;
        if (me->progress - o->progress >= 25.0f || s->pass_cooldown[j] > 0.0f || progress->race_time < 6.0) continue;
        s->pass_cooldown[j] = 8.0f;
        f32 d2 = 0.0f;
        for (u32 k = 0; k < 3; ++k) d2 += (o->position[k] - me->position[k]) * (o->position[k] - me->position[k]);
        dv_style_award(s, d2 < 81.0f ? DV_STYLE_CLOSE_PASS : DV_STYLE_OVERTAKE, 0);
    }
    s->ahead_mask = mask;
}

// Hits this pod landed: a rival's hit counter moved and it names this pod as the attacker. An
// empty entry is skipped and its counter kept: a benched pod's entry is cleared to zero, and its
// zero `hit_by` would otherwise credit slot 0 with a hit nobody landed.
static void dv_style_hits(DvStyle* s, const DvPod* pod, const DvStandings* standings) {
    if (!standings) return;
    const u32 own = pod->rival & 7;
    for (u32 j = 0; j < 8; ++j) {
        const DvStandingsEntry* o = &standings->entries[j];
        if (o->entity == 0 || o->hit_serial == s->seen_hit_serials[j]) continue;
        s->seen_hit_serials[j] = o->hit_serial;
        if (j == own || o->hit_by != own) continue;
        s->hits += 1;
        dv_style_award(s, o->hit_wreck ? DV_STYLE_TAKEDOWN : DV_STYLE_DIRECT_HIT, 0);
    }
}

// The counters a racing step compares against, taken from the pod as it is now.
static void dv_style_remember(DvStyle* s, const DvPod* pod, const DvCar* car, const DvCarEvents* events,
                              const DvStandings* standings) {
    s->seen_drift_boosts = pod->drift_boost_count;
    s->seen_perfect_drifts = pod->perfect_drift_count;
    s->seen_pads = pod->pad_serial;
    s->seen_landings = events->landing_count;
    s->seen_impacts = events->impact_count;
    s->seen_wrecks = events->wreck_count;
    s->seen_respawn = car->respawn_serial;
    s->prev_draft = pod->draft;
    for (u32 j = 0; j < 8; ++j) s->seen_hit_serials[j] = standings ? standings->entries[j].hit_serial : 0;
    s->mask_valid = 0;
}

// A step in which the pod does not race: finished, before the race, or just respawned.
static void dv_style_idle(DvStyle* s, const DvPod* pod, const DvCar* car, const DvCarEvents* events,
                          const DvRaceProgress* progress, const DvStandings* standings) {
    const b32 respawned = car->respawn_serial != s->seen_respawn;
    if (progress->phase == DV_RACE_FINISHED) {
        if (!s->lap_dirty && !respawned && progress->laps_done > s->seen_laps && s->launch_done) {
            s->clean_laps += 1;
            dv_style_award(s, DV_STYLE_CLEAN_LAP, 0);
        }
        s->seen_laps = progress->laps_done;
        if (s->chain) dv_style_chain_end(s);
    } else if (!respawned) {
        // Every race starts from the state the pod was spawned with. (Cleared to all zero, the
        // multiplier would be 0 when the launch awards "PERFECT START" ahead of the step's own
        // multiplier, and the start would add nothing to the meter.)
        memset(s, 0, sizeof *s);
        s->multiplier = 1.0f;
    } else {
        s->lap_dirty = 1;
    }
    dv_style_remember(s, pod, car, events, standings);
}

void dv_style_update(DvStyle* s, DvPod* pod, const DvCar* car, const DvCarEvents* events,
                     const DvRaceProgress* progress, const DvStandings* standings, const DvFlow* flow, f32 dt) {
    if (progress->phase != DV_RACE_RACING || car->held || car->respawn_serial != s->seen_respawn) {
        dv_style_idle(s, pod, car, events, progress, standings);
        return;
    }
    if (!s->launch_done) dv_style_launch(s, pod, car, progress, flow);
    s->multiplier = dv_style_multiplier(pod, progress, standings, flow);

    s->event_age += dt;
    s->break_age += dt;
    s->bank_age += dt;
    s->surge_time = fmaxf(0.0f, s->surge_time - dt);

    const b32 broken = (events->impact_count != s->seen_impacts && events->impact_strength > 0.25f) ||
                       events->wreck_count != s->seen_wrecks || pod->crash_left > 0.0f;
    s->seen_impacts = events->impact_count;
    s->seen_wrecks = events->wreck_count;

    // Clean laps: no environment contact damage and no respawn from line to line.
    const f32 damage = dv_style_env_damage(pod);
    if (damage > s->damage_mark + 0.001f) s->lap_dirty = 1;
    if (progress->laps_done != s->seen_laps) {
        if (!s->lap_dirty && progress->laps_done > s->seen_laps) {
            s->clean_laps += 1;
            dv_style_award(s, DV_STYLE_CLEAN_LAP, 0);
        }
        s->seen_laps = progress->laps_done;
        s->lap_dirty = 0;
        s->damage_mark = damage;
    }

    // A broken chain loses its unbanked points; what was banked stays.
    if (broken && s->chain) {
        s->chains_broken += 1;
        s->break_events += 1;
        s->lost_points = s->chain_points;
        s->meter *= 0.6f;
        s->chain = 0;
        s->chain_timer = 0.0f;
        s->chain_points = 0;
        s->break_age = 0.0f;
    }

    if (pod->drift_boost_count != s->seen_drift_boosts) {
        const b32 long_turbo = pod->turbo >= 1.5f;
        if (pod->perfect_drift_count == s->seen_perfect_drifts)
            dv_style_award(s, long_turbo ? DV_STYLE_SUPER_DRIFT : DV_STYLE_DRIFT_TURBO, 0);
        else
            dv_style_award(s, DV_STYLE_PERFECT_DRIFT, long_turbo ? 200u : 0u);
        s->seen_drift_boosts = pod->drift_boost_count;
        s->seen_perfect_drifts = pod->perfect_drift_count;
    }

    s->pads += pod->pad_serial - s->seen_pads;
    s->seen_pads = pod->pad_serial;

    if (events->landing_count != s->seen_landings) {
        const f32 air = events->landing_air_time;
        if (air > 0.8f) dv_style_award(s, DV_STYLE_BIG_AIR, (u32)(fminf(air, 4.0f) * 60.0f));
        s->seen_landings = events->landing_count;
    }

    // Slingshot: leaving a full draft.
    s->sling_cooldown = fmaxf(0.0f, s->sling_cooldown - dt);
    if (s->prev_draft > 0.9f && pod->draft < 0.05f && s->sling_cooldown <= 0.0f) {
        s->sling_cooldown = 6.0f;
        dv_style_award(s, DV_STYLE_SLINGSHOT, 0);
    }
    s->prev_draft = pod->draft;

    dv_style_passes(s, pod, progress, standings, dt);
    dv_style_hits(s, pod, standings);
    s->mask_valid = 1;

    if (s->meter >= 1.0f) {
        s->surges += 1;
        s->meter = 0.0f;
        s->surge_time = 2.4f;
        pod->turbo = fmaxf(pod->turbo, 2.4f);
        pod->heat = 0.0f;
        pod->stall = 0.0f;
        dv_style_award(s, DV_STYLE_VORT_SURGE, 0);
    }

    if (s->chain) {
        s->chain_timer -= dt;
        if (s->chain_timer <= 0.0f) dv_style_chain_end(s);
    }
}

// ---- Pickup touch ----

// `v` rotated by the unit quaternion `q` (x, y, z, w).
static void dv_quat_rotate(const f32 q[4], const f32 v[3], f32 out[3]) {
    const f32 tx = 2.0f * (q[1] * v[2] - q[2] * v[1]);
    const f32 ty = 2.0f * (q[2] * v[0] - q[0] * v[2]);
    const f32 tz = 2.0f * (q[0] * v[1] - q[1] * v[0]);
    out[0] = v[0] + q[3] * tx + (q[1] * tz - q[2] * ty);
    out[1] = v[1] + q[3] * ty + (q[2] * tx - q[0] * tz);
    out[2] = v[2] + q[3] * tz + (q[0] * ty - q[1] * tx);
}

static f32 dv_pickup_height(const DvPickup* p, u32 index, f32 t) {
    return p->position[1] + 0.35f * sinf(2.5f * t + (f32)index) + 0.55f;
}

b32 dv_pickup_touch(const DvPickup* pickup, const DvCar* car, const DvPod* pod, u32 index, f32 time, f32 dt) {
    if (pickup->cooldown > 0.0f) return 0;
    const f32 before[3] = {pickup->position[0], dv_pickup_height(pickup, index, time - dt), pickup->position[2]};
    const f32 after[3] = {pickup->position[0], dv_pickup_height(pickup, index, time), pickup->position[2]};
    for (u32 k = 0; k < 6; ++k) {
        f32 local[3], radius, from[3], to[3];
        dv_pod_hull_point(pod, k, local, &radius);
        dv_quat_rotate(car->prev_rotation, local, from);
        dv_quat_rotate(car->rotation, local, to);
        f32 a[3], ab[3];
        f32 ab2 = 0.0f, a_ab = 0.0f;
        for (u32 c = 0; c < 3; ++c) {
            a[c] = car->prev_position[c] + from[c] - before[c];
            ab[c] = car->position[c] + to[c] - after[c] - a[c];
            ab2 += ab[c] * ab[c];
            a_ab += a[c] * ab[c];
        }
        f32 s = ab2 > 0.0f ? -a_ab / ab2 : 0.0f;
        s = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
        f32 d2 = 0.0f;
        for (u32 c = 0; c < 3; ++c) d2 += (a[c] + s * ab[c]) * (a[c] + s * ab[c]);
        const f32 reach = k < 4 ? 4.2f : 3.7f;
        if (d2 <= reach * reach) return 1;
    }
    return 0;
}

// Terms: DvStyle (rw), DvPod (rw), DvCar, DvCarEvents, DvRaceProgress; DvStandings, DvFlow.
void dv_style_step(EcsIter* it) {
    DvStyle* styles = (DvStyle*)ecs_iter_column(it, 0);
    DvPod* pods = (DvPod*)ecs_iter_column(it, 1);
    const DvCar* cars = (const DvCar*)ecs_iter_column(it, 2);
    const DvCarEvents* events = (const DvCarEvents*)ecs_iter_column(it, 3);
    const DvRaceProgress* progress = (const DvRaceProgress*)ecs_iter_column(it, 4);
    const DvStandings* standings = (const DvStandings*)it->singletons[0];
    const DvFlow* flow = (const DvFlow*)it->singletons[1];
    for (u32 i = 0; i < it->count; ++i)
        dv_style_update(&styles[i], &pods[i], &cars[i], &events[i], &progress[i], standings, flow, it->dt);
}
