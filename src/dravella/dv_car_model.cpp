/*
 * Sets up pods and tracks their race state. dv_grid_cells picks each slot's grid cell and
 * dv_grid_place turns that cell into a start pose while wiping the car and pod records. Race
 * progress follows a flow record: dv_race_progress_request applies new placements and race starts,
 * and dv_race_progress_step runs every fixed 1/120 s tick. Each tick it finds the nearest route
 * point, runs the countdown, times the lap and calls the checkpoint test. dv_race_progress_metres
 * and dv_standings_rank_entries turn that progress into order, with finishers ranked first.
 */
#include "dravella/dv_car_model.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/random.h"
#include "lib/transform.h"

// Countdown, lap and race timers advance by exactly this much per tick, whatever the caller's
// frame time.
static const f64 kDvStep = 1.0 / 120.0;

// ---- Grid ----

void dv_rival_engines(u32 slot, u32* left, u32* right) {
    static const u32 kLeft[DV_MAX_PODS] = {0, 1, 1, 2, 3, 2, 5, 4};
    static const u32 kRight[DV_MAX_PODS] = {0, 1, 3, 2, 0, 4, 2, 5};
    // Slots at or beyond DV_MAX_PODS read slot 0's entries.
    const u32 s = slot < DV_MAX_PODS ? slot : 0;
    *left = kLeft[s];
    *right = kRight[s];
}

// Mixes the slot with the cup seed through splitmix64, so a given seed always yields the same
// order.
static u64 dv_grid_hash(u32 slot, u64 seed) { return splitmix64(((u64)slot * RNG_GOLDEN_RATIO_64) ^ seed); }

void dv_grid_cells(u32 out[DV_MAX_PODS], b32 cup_like, const DvCupTable* cup, u32 net_slot) {
    for (u32 i = 0; i < DV_MAX_PODS; ++i) out[i] = i;
    // First heat of a cup: each slot's cell is the number of slots whose hash is smaller, with
    // ties going to the lower slot, so the cells form a permutation.
    if (cup_like && cup->heat == 0) {
        u64 h[DV_MAX_PODS];
        for (u32 i = 0; i < DV_MAX_PODS; ++i) h[i] = dv_grid_hash(i, cup->seed);
        for (u32 i = 0; i < DV_MAX_PODS; ++i) {
            u32 c = 0;
            for (u32 j = 0; j < DV_MAX_PODS; ++j) c += (h[j] < h[i] || (h[j] == h[i] && j < i)) ? 1u : 0u;
            out[i] = c;
        }
        return;
    }
    if (cup_like) {
        // Reverse cup order: cell 8 - place. Slots that share a place (equal points and heat place)
        // would share a cell and start inside each other; the lower slot goes first among them.
        u32 place[DV_MAX_PODS];
        for (u32 i = 0; i < DV_MAX_PODS; ++i) place[i] = dv_cup_place(cup, i);
        for (u32 i = 0; i < DV_MAX_PODS; ++i) {
            u32 before = 0;
            for (u32 j = 0; j < DV_MAX_PODS; ++j) before += (place[j] < place[i] || (place[j] == place[i] && j < i)) ? 1u : 0u;
            // The leader, with no slot before it, gets the last cell, DV_MAX_PODS - 1.
            out[i] = DV_MAX_PODS - 1 - before;
        }
        return;
    }
    // Outside a cup, cup is not read. The net slot trades cells with slot 0, and 0 or an
    // out-of-range value leaves every slot in its own cell.
    if (net_slot < DV_MAX_PODS && net_slot != 0) {
        out[0] = net_slot;
        out[net_slot] = 0;
    }
}

void dv_grid_place(DvCar* car, DvPod* pod, WorldTransform* transform, const DvHeightfield* hf,
                   const DvCarRequests* requests) {
    const f32 yaw = requests->start_yaw;
    const f32 sy = sinf(yaw), cy = cosf(yaw);
    f32 x = requests->start_x, z = requests->start_z;
    if (requests->grid_mode) {
        const u32 c = requests->grid_cell[pod->rival & 7];
        // Even cells sit 3.9 m to one side and odd cells 3.9 m to the other, with a row every 11 m
        // back along the heading. For example, cell 5 is row 2, 22 m behind the start, on the -3.9
        // side.
        const f32 col = (c & 1) == 0 ? 3.9f : -3.9f;
        const f32 row = (f32)(c / 2);
        x += col * cy - 11.0f * row * sy;
        z += -col * sy - 11.0f * row * cy;
    }
    const f32 ground = hf && hf->ready ? terrain_height_at(&hf->terrain, x, z) : 0.0f;
    // Starts at hover height, 1.9 m above the terrain, or at 1.9 with no built heightfield.
    const f32 y = ground + 1.9f;

    // These are read before the memset wipes the car. The bumped respawn_serial is what
    // dv_race_progress_step compares with respawns_seen to re-place the route.
    const u32 old_respawn = car->respawn_serial;
    const b32 was_wrecked = car->wrecked || pod->crash_left > 0.0f;
    const f32 half_sin = sinf(0.5f * yaw), half_cos = cosf(0.5f * yaw);
    memset(car, 0, sizeof *car);
    car->position[0] = car->prev_position[0] = x;
    car->position[1] = car->prev_position[1] = y;
    car->position[2] = car->prev_position[2] = z;
    // The yaw-only rotation stores y = sin(yaw/2) and w = cos(yaw/2), matching the transform.
    car->rotation[1] = car->prev_rotation[1] = half_sin;
    car->rotation[3] = car->prev_rotation[3] = half_cos;
    car->forward[0] = sy;
    car->forward[2] = cy;
    car->engine_load = 0.2f;
    car->reset_serial = requests->reset_serial;
    car->respawn_serial = old_respawn + 1;

    transform->position = v3{x, y, z};
    transform->rotation = quat{0.0f, half_sin, 0.0f, half_cos};
    transform->scale = v3{1.0f, 1.0f, 1.0f};

    if (requests->grid_mode) {
        const u32 rival = pod->rival;
        // The old pace must be read before the pod is wiped. The seed mixes pace, respawn count
        // and rival id, so the draws differ per placement yet repeat for equal inputs.
        const u32 mix = (u32)(i32)(pod->pace * 100000.0f) + old_respawn * 3781u + 3781u + rival * 1717u;
        memset(pod, 0, sizeof *pod);
        pod->rival = rival;
        pod->track_hint = -1;
        Rng rng;
        rng_init(&rng, (u32)splitmix64(mix));
        pod->pace = rng_range(&rng, 0.85f, 1.13f);
        pod->racing_lane = rng_range(&rng, -3.3f, 3.3f);
        pod->aggression = rng_range(&rng, 0.4f, 1.0f);
        // A fresh pod starts with whole engines: healths of 0 would cap its top speed at 0.6 and
        // send the AI into repairs from the line.
        pod->left_health = pod->right_health = 1.0f;
    } else if (was_wrecked) {
        // A respawn after a wreck tops both engine healths up to at least 0.65 and clears damage;
        // other pod state is kept.
        pod->left_health = fmaxf(pod->left_health, 0.65f);
        pod->right_health = fmaxf(pod->right_health, 0.65f);
        pod->damage = 0.0f;
    }
    pod->yaw = yaw;
    pod->boost_charge = pod->turbo = pod->pitch = pod->bank = 0.0f;
    pod->boosting = pod->drifting = 0;
    pod->crash_left = 0.0f;
    // Respawns outside grid mode get 3 of protection; grid starts get none.
    pod->protection = requests->grid_mode ? 0.0f : 3.0f;
}

void dv_car_events_consolidate(DvCarEvents* e, u32 frames) {
    // A pulse fires only on the first call after a count changes and carries the latest strength,
    // so several events between calls give one pulse.
    e->landing_pulse = e->landing_count != e->landing_seen ? e->landing_strength : 0.0f;
    e->impact_pulse = e->impact_count != e->impact_seen ? e->impact_strength : 0.0f;
    e->landing_seen = e->landing_count;
    e->impact_seen = e->impact_count;
    e->frame_stamp = frames;
}

// ---- Race progress ----

static void dv_fill_f64(f64* a, u32 n, f64 v) {
    for (u32 i = 0; i < n; ++i) a[i] = v;
}

void dv_race_progress_init(DvRaceProgress* p, const DvTrack* track) {
    // -1 marks "no time yet" for best lap and for every split.
    p->best_lap = -1.0;
    dv_fill_f64(p->best_splits, DV_TRACK_MAX_CHECKPOINTS, -1.0);
    p->track_build = track->build;
    dv_race_progress_reset(p, track);
}

void dv_race_progress_reset(DvRaceProgress* p, const DvTrack* track) {
    // Best times survive a reset only on the same track build.
    if (track->build != p->track_build) {
        p->track_build = track->build;
        p->best_lap = -1.0;
        dv_fill_f64(p->best_splits, DV_TRACK_MAX_CHECKPOINTS, -1.0);
    }
    p->lap = 1;
    p->last_lap = -1.0;
    p->phase = DV_RACE_IDLE;
    p->lap_time = 0.0;
    p->race_time = 0.0;
    p->laps_done = 0;
    dv_fill_f64(p->splits, DV_TRACK_MAX_CHECKPOINTS, -1.0);
    p->last_checkpoint = 0;
    memset(&p->route, 0, sizeof p->route);
    p->countdown = 3.0;
    p->countdown_second = 0;
    // Checkpoint 0 is the line that closes a lap, so the first gate expected is 1. With one
    // checkpoint or none this wraps to 0.
    p->next_checkpoint = 1u % (track->checkpoint_count > 0 ? track->checkpoint_count : 1u);
    p->wrong_way = 0;
    p->wrong_way_time = 0.0f;
    p->has_prev = 0;
    p->route_hint = -1;
}

static DvRouteHit dv_progress_nearest(const DvTrack* track, f32 x, f32 z, i32 hint) {
    if (track->count == 0) {
        DvRouteHit none = {};
        // With no route samples, the hit is all zero, including lap distance, and its distance is
        // the largest float.
        none.distance = 3.4028235e38f;
        return none;
    }
    return dv_route_nearest(track, x, z, hint);
}

void dv_race_progress_place(DvRaceProgress* p, const DvTrack* track, f32 x, f32 z) {
    p->route = dv_progress_nearest(track, x, z, -1);
    p->route_hint = (i32)p->route.sample;
    p->prev_xz[0] = x;
    p->prev_xz[1] = z;
    p->has_prev = 1;
}

void dv_race_progress_request(DvRaceProgress* p, const DvFlow* flow, const DvTrack* track, f32 x, f32 z) {
    // Each counter change is handled once. A new placement searches the route without a hint. A
    // race of kind 1 resets to idle, and kind 2 resets and starts a countdown with the flow's
    // length and lap count.
    if (flow->placements == p->placements_seen && flow->races == p->races_seen) return;
    if (flow->placements != p->placements_seen) {
        p->placements_seen = flow->placements;
        dv_race_progress_place(p, track, x, z);
    }
    if (flow->races != p->races_seen) {
        p->races_seen = flow->races;
        if (flow->race_kind == 1) {
            dv_race_progress_reset(p, track);
        } else if (flow->race_kind == 2) {
            dv_race_progress_reset(p, track);
            p->countdown = flow->countdown_s;
            p->phase = DV_RACE_COUNTDOWN;
            p->laps = flow->laps;
        }
    }
}

void dv_race_progress_checkpoint(DvRaceProgress* p, const DvTrack* track, f32 x, f32 z) {
    const u32 n = track->checkpoint_count;
    // A track without checkpoints has no gate to pass and no lap to count.
    if (n == 0 || !track->checkpoints) return;
    // Only the expected gate is tested. It is passed when the step moves from behind to in front
    // along its tangent and the new point lies within the half-width plus 10 m sideways.
    const u32 k = p->next_checkpoint < n ? p->next_checkpoint : p->next_checkpoint % n;
    const DvTrackCheckpoint* cp = &track->checkpoints[k];
    const f32 px = p->prev_xz[0] - cp->x, pz = p->prev_xz[1] - cp->z;
    const f32 cx = x - cp->x, cz = z - cp->z;
    const f32 before = px * cp->tangent_x + pz * cp->tangent_z;
    const f32 after = cx * cp->tangent_x + cz * cp->tangent_z;
    const f32 aside = fabsf(cx * cp->side_x + cz * cp->side_z);
    b32 passed = before < 0.0f && after >= 0.0f && aside <= track->half_width + 10.0f;
    if (!passed && (p->is_rival || p->route.route != 0)) {
        // Pods that jump over or cut past a gate.
        f32 d = p->route.lap_distance - cp->lap_distance;
        if (d < 0.0f) d += track->lap_length;
        passed = d > 40.0f && d < 0.25f * track->lap_length;
    }
    if (!passed) return;

    p->last_checkpoint = k;
    const f64 t = p->lap_time;
    if (k != 0) {
        const f64 b = p->best_splits[k];
        p->splits[k] = t;
        p->checkpoint_events += 1;
        p->checkpoint_index = k;
        p->checkpoint_count = n;
        p->split_time = t;
        // The split delta needs both a best lap and that gate's best split.
        if (p->best_lap >= 0.0 && b >= 0.0) {
            p->split_delta_valid = 1;
            p->split_delta = t - b;
        } else {
            p->split_delta_valid = 0;
            p->split_delta = 0.0;
        }
    } else {
        const f64 b = p->best_lap;
        const b32 best = b < 0.0 || t < b;
        // A first or faster lap becomes the best and takes this lap's splits. Lap history is a
        // 64-entry ring.
        if (best) {
            p->best_lap = t;
            memcpy(p->best_splits, p->splits, sizeof p->best_splits);
        }
        p->last_lap = t;
        p->lap_history[p->laps_done % 64] = t;
        p->laps_done += 1;
        p->lap_events += 1;
        p->lap_number = p->lap;
        p->lap_completed_time = t;
        p->lap_delta_valid = b >= 0.0 ? 1u : 0u;
        p->lap_was_best = best ? 1u : 0u;
        p->lap_delta = b >= 0.0 ? t - b : 0.0;
        // A lap count of 0 means 3 laps. Before the last lap the timer and splits restart; after
        // it the race finishes at the total race time.
        const u32 laps = p->laps ? p->laps : 3u;
        if (p->lap < laps) {
            p->lap_time = 0.0;
            p->lap += 1;
            dv_fill_f64(p->splits, DV_TRACK_MAX_CHECKPOINTS, -1.0);
        } else {
            p->finish_events += 1;
            p->finish_time = p->race_time;
            p->phase = DV_RACE_FINISHED;
        }
    }
    p->next_checkpoint = (k + 1) % n;
}

void dv_race_progress_step(DvRaceProgress* p, const DvTrack* track, const DvFlow* flow, u32 slot, f32 x, f32 z,
                           const f32 velocity[3], f32 crash_left, u32 respawn_serial) {
    // Nothing runs while the intro plays during a countdown, not even route tracking.
    if (p->phase == DV_RACE_COUNTDOWN && flow->intro_active) return;
    p->is_rival = slot != 0 ? 1u : 0u;
    if (respawn_serial != p->respawns_seen) {
        p->respawns_seen = respawn_serial;
        dv_race_progress_place(p, track, x, z);
    }
    // No checkpoint is counted across the jump of a wreck.
    if (crash_left > 0.0f) p->has_prev = 0;
    // The previous sample index seeds the nearest-point search.
    p->route = dv_progress_nearest(track, x, z, p->route_hint);
    p->route_hint = (i32)p->route.sample;

    if (p->phase == DV_RACE_COUNTDOWN) {
        const f64 c = p->countdown;
        p->countdown -= kDvStep;
        // From 3.0, the first tick gives ceil(2.99) = 3, which beeps because countdown_second
        // starts at 0; beeps follow at 2 and 1. GO fires on the tick that starts with at most one
        // step left, and racing begins that same tick.
        const i32 s = (i32)ceil(p->countdown);
        if (s != p->countdown_second && s > 0) {
            p->beep_events += 1;
            p->countdown_second = s;
        }
        if (!(c > kDvStep)) {
            p->go_events += 1;
            p->phase = DV_RACE_RACING;
        }
    }
    if (p->phase == DV_RACE_RACING) {
        p->lap_time += kDvStep;
        p->race_time += kDvStep;
        // The crossing test needs a previous position, which a reset or a wreck clears.
        if (p->has_prev) dv_race_progress_checkpoint(p, track, x, z);
        const f32 along = velocity[0] * p->route.tangent_x + velocity[2] * p->route.tangent_z;
        const f32 speed =
            sqrtf(velocity[0] * velocity[0] + velocity[1] * velocity[1] + velocity[2] * velocity[2]);
        // Moving backwards along the route faster than 4 m/s, at over 5 m/s overall, builds
        // wrong-way time at 1 per second; otherwise it drains twice as fast. The flag shows beyond
        // 1.2 s.
        if (along < -4.0f && speed > 5.0f) {
            p->wrong_way_time += 0.008333334f;
        } else {
            p->wrong_way_time = fmaxf(0.0f, p->wrong_way_time - 0.01666667f);
        }
        p->wrong_way = p->wrong_way_time > 1.2f ? 1u : 0u;
    }
    p->prev_xz[0] = x;
    p->prev_xz[1] = z;
    p->has_prev = 1;
}

f32 dv_race_progress_metres(const DvRaceProgress* p, const DvTrack* track) {
    const f32 lap = track->lap_length;
    f32 m = (f32)p->laps_done * lap + p->route.lap_distance;
    // Before the first gate of the first lap, a point past 80% of the lap is behind the start
    // line. For example, with a lap of 1000, 950 reads as -50.
    if (p->laps_done == 0 && p->next_checkpoint == 1 && p->route.lap_distance > 0.8f * lap) m -= lap;
    return m;
}

// ---- Standings ----

static b32 dv_standing_ahead(const DvStandingsEntry* j, u32 jj, const DvStandingsEntry* i, u32 ii) {
    // Exact ties go to the lower slot, so occupied entries never share a rank.
    if (j->finished && !i->finished) return 1;
    if (j->finished && i->finished) return j->finish_time < i->finish_time || (j->finish_time == i->finish_time && jj < ii);
    if (!j->finished && i->finished) return 0;
    return j->progress > i->progress || (j->progress == i->progress && jj < ii);
}

void dv_standings_rank_entries(DvStandings* s) {
    u32 ranks[DV_MAX_PODS];
    for (u32 i = 0; i < DV_MAX_PODS; ++i) {
        u32 ahead = 0;
        for (u32 j = 0; j < DV_MAX_PODS; ++j) {
            // Empty entries (entity 0) never count as ahead, but they still receive a rank of
            // their own.
            if (j == i || s->entries[j].entity == 0) continue;
            ahead += dv_standing_ahead(&s->entries[j], j, &s->entries[i], i) ? 1u : 0u;
        }
        ranks[i] = 1 + ahead;
    }
    for (u32 i = 0; i < DV_MAX_PODS; ++i) s->entries[i].rank = ranks[i];
}
