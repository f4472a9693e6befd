/*
 * Turns the standings, the route and a difficulty profile into a pod's driving inputs, its boost
 * wish and its item use, and adds the steering assist for the player's kart handling. `dv_ai_plan`
 * writes the pod's gaps, `ai_style`, intent and `intent_target`. `dv_ai_drive`, `dv_ai_boost_wish`
 * and `dv_ai_item_allowed` read those fields, so the plan for a step has to run before them or
 * they act on the previous step's values. The countdown in `think_time` is the only timing state,
 * and it lives in the pod, so these functions keep nothing between calls.
 */
#include "dravella/dv_car_ai.h"

#include <math.h>
#include <string.h>

static const f32 kDvCarAiPi = 3.14159265f;

static f32 dv_ai_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Wraps an angle into [-pi, pi).
static f32 dv_ai_wrap(f32 a) {
    // fmodf keeps the sign of a negative argument, so the next line lifts such results into [0,
    // 2pi). Example: a = 4 gives fmodf(7.14, 6.28) = 0.86, which returns -2.28.
    a = fmodf(a + kDvCarAiPi, 2.0f * kDvCarAiPi);
    if (a < 0.0f) a += 2.0f * kDvCarAiPi;
    return a - kDvCarAiPi;
}

static f32 dv_ai_smoothstep(f32 t) { return t * t * (3.0f - 2.0f * t); }

DvAiDifficulty* dv_ai_difficulty_info(DvAiDifficulty* out, u32 level) {
    // The fields follow the `DvAiDifficulty` order. Only EASY has a zero drift target, so it never
    // drifts, and it has neither shortcuts nor tactics. MEDIUM takes shortcuts only, and EXPERT
    // takes both with a 0.35 s think period. Any level other than EASY or EXPERT maps to MEDIUM.
    static const DvAiDifficulty kProfiles[3] = {
        {"EASY", "Relaxed pace / cautious boost / slower items", 0.84f, 46.0f, 0.55f, 0.35f, 0.55f, 0.07f, 0.16f,
         0.88f, 2.2f, 0.0f, 0.03f, 0, 0, 1.8f},
        {"MEDIUM", "Balanced pace / regular boost / active items", 1.02f, 60.0f, 0.6f, 0.62f, 0.78f, 0.12f, 0.2f, 0.5f,
         0.7f, 1.05f, 0.04f, 1, 0, 1.0f},
        {"EXPERT", "Fast corners / committed boost / tactical items", 1.1f, 68.0f, 0.7f, 0.7f, 0.86f, 0.14f, 0.22f,
         0.0f, 0.2f, 1.72f, 0.05f, 1, 1, 0.35f},
    };
    *out = kProfiles[level == DV_AI_EASY ? 0 : (level == DV_AI_EXPERT ? 2 : 1)];
    return out;
}

// ---- Planner ----

static u32 dv_ai_choose_intent(const DvPod* pod, const DvStandingsEntry* me, f32 lap_length, u32 laps,
                               const DvAiDifficulty* profile) {
    if (me->finished) return DV_INTENT_NONE;
    const f32 race = (f32)laps * lap_length;
    // This is the fraction of the whole race raced. The divisor is floored at 1 m so that a zero
    // lap length or zero laps cannot divide by zero.
    const f32 h = dv_ai_clamp(me->progress / (race > 1.0f ? race : 1.0f), 0.0f, 1.0f);
    // Only the EASY profile has a think period above 1.5 s. It never plans except to push in the
    // last 8 % of the race.
    if (profile->think_period > 1.5f) return h > 0.92f ? DV_INTENT_PUSH : DV_INTENT_NONE;  // EASY
    const u32 style = pod->ai_style;
    const u32 current = pod->intent;
    // Style 1 starts its final push at 78 % of the race and the other styles at 88 %, unless the
    // engines run hotter than 0.9.
    if (h > (style == 1 ? 0.78f : 0.88f)) return pod->heat > 0.9f ? DV_INTENT_EASE : DV_INTENT_PUSH;
    // This is hysteresis. A pod enters EASE above 0.82 heat but, once easing, keeps easing until
    // the heat falls to 0.4.
    if (pod->heat > (current == DV_INTENT_EASE ? 0.4f : 0.82f) || pod->damage > 0.6f) return DV_INTENT_EASE;
    // A chaser counts as close within 25 m for style 0 and 40 m otherwise, widened by half while
    // already defending. For example, style 2 keeps defending up to 60 m.
    const b32 near_behind =
        pod->gap_behind < (current == DV_INTENT_DEFEND ? 1.5f : 1.0f) * (style == 0 ? 25.0f : 40.0f);
    // The road ahead is clear beyond 80 m for style 0 and 50 m otherwise. While attacking, the gap
    // must grow 1.4 times as large before the attack is dropped.
    const b32 clear_ahead = pod->gap_ahead >= (current == DV_INTENT_ATTACK ? 1.4f : 1.0f) * (style == 0 ? 80.0f : 50.0f);
    // Style 0 attacks anything within reach ahead and defends only when nothing is ahead.
    if (style == 0) {
        if (!clear_ahead) return DV_INTENT_ATTACK;
        return near_behind ? DV_INTENT_DEFEND : DV_INTENT_NONE;
    }
    // Style 2 defends first and attacks only with a cool engine below 0.6 heat.
    if (style == 2) {
        if (near_behind) return DV_INTENT_DEFEND;
        return (clear_ahead || pod->heat >= 0.6f) ? DV_INTENT_NONE : DV_INTENT_ATTACK;
    }
    // Style 1 defends only while ranked in the top three. In the first half of the race it eases
    // whenever it is not defending or attacking.
    if (near_behind && me->rank < 4) return DV_INTENT_DEFEND;
    if (!clear_ahead && pod->heat < 0.45f) return DV_INTENT_ATTACK;
    if (h < 0.5f) return DV_INTENT_EASE;
    // After halfway it eases above 0.5 heat and stops easing below 0.12.
    return pod->heat > (current == DV_INTENT_EASE ? 0.12f : 0.5f) ? DV_INTENT_EASE : DV_INTENT_NONE;
}

void dv_ai_plan(DvPod* pod, const DvStandings* standings, f32 lap_length, u32 laps, const DvAiDifficulty* profile,
                f32 dt) {
    // The mask keeps the slot index inside the eight standings entries.
    const u32 slot = pod->rival & 7;
    const DvStandingsEntry* me = &standings->entries[slot];
    const f32 p = me->progress;
    f32 ahead_gap = DV_AI_NO_GAP, behind_gap = DV_AI_NO_GAP;
    u32 ahead = DV_MAX_PODS, behind = DV_MAX_PODS;
    // This finds the nearest unfinished pod ahead and behind by metres raced. Equal progress
    // counts as behind, and a missing neighbour leaves DV_MAX_PODS with DV_AI_NO_GAP.
    for (u32 j = 0; j < DV_MAX_PODS; ++j) {
        const DvStandingsEntry* e = &standings->entries[j];
        if (j == slot || !e->entity || e->finished) continue;
        const f32 d = e->progress - p;
        if (d > 0.0f && d < ahead_gap) {
            ahead_gap = d;
            ahead = j;
        } else if (d <= 0.0f && -d < behind_gap) {
            behind_gap = -d;
            behind = j;
        }
    }
    pod->gap_ahead = ahead_gap;
    pod->gap_behind = behind_gap;
    // The countdown runs on every call, including for slot 0.
    pod->think_time -= dt;
    if (slot == 0) {
        // The player's slot never chooses an intent. Its `intent_target` below is still derived
        // from whatever intent it holds.
        pod->ai_style = 1;
    } else {
        // Slots 1..7 cycle through the styles 0, 1, 2, 0, 1, 2, 0.
        pod->ai_style = (slot - 1) % 3;
        if (pod->think_time <= 0.0f) {
            // A zero or negative think period falls back to one decision a second.
            pod->think_time = profile->think_period > 0.0f ? profile->think_period : 1.0f;
            const u32 next = dv_ai_choose_intent(pod, me, lap_length, laps, profile);
            // The serial grows only when the intent actually changes.
            if (next != pod->intent) pod->intent_serial += 1;
            pod->intent = next;
        }
    }
    // The target can still be DV_MAX_PODS when attacking or defending with no neighbour on that
    // side.
    pod->intent_target = pod->intent == DV_INTENT_ATTACK ? ahead
                         : pod->intent == DV_INTENT_DEFEND ? behind
                                                           : (u32)DV_MAX_PODS;
}

// ---- Driver ----

// The slalom through a shortcut: +-8 m, switching sides in 15 % steps of its span.
static f32 dv_ai_slalom_lane(const DvTrackShortcut* sc, f32 d) {
    const f32 span = sc->end - sc->start;
    const f32 t = span > 0.0f ? dv_ai_clamp((d - sc->start) / span, 0.0f, 1.0f) : 0.0f;
    // The slalom zone starts 20 % into the span and sides switch every 15 %. For example, t = 0.35
    // gives n = 1 and lane -8, while t = 0.5 gives n = 2 and lane +8. Past 80 % the lane stays at
    // n = 4, which is +8.
    const f32 n = dv_ai_clamp(roundf((t - 0.2f) * 6.6666665f), 0.0f, 4.0f);
    return ((i32)n % 2 == 0) ? 8.0f : -8.0f;
}

// Lap distance difference b - a wrapped into [-L/2, L/2).
static f32 dv_ai_lap_delta(f32 a, f32 b, f32 lap) {
    // Example: lap 1000, a = 950, b = 30 gives d = -920, then fmodf(-420) = -420, lifted to 580,
    // which returns +80 m ahead.
    f32 d = b - a;
    if (lap <= 0.0f) return d;
    d = fmodf(d + 0.5f * lap, lap);
    if (d < 0.0f) d += lap;
    return d - 0.5f * lap;
}

void dv_ai_drive(DvCar* car, i32* hint, const DvTrack* track, const DvPod* pod, const DvStandings* standings,
                 const DvAiDifficulty* profile) {
    const u32 slot = pod->rival & 7;
    const f32 x = car->position[0], y = car->position[1], z = car->position[2];
    const f32 speed = car->speed;
    const DvRouteHit hit = dv_route_nearest(track, x, z, *hint);
    *hint = (i32)hit.sample;
    const f32 s = hit.lap_distance;

    u32 route = 0;
    // A shortcut is chosen from 160 m before its start until its end, but skipped for one
    // slot-and-shortcut pair in three. A later matching shortcut overrides an earlier one, and
    // route 0 is the main road.
    if (profile->shortcuts) {
        for (u32 k = 0; k < track->shortcut_count && k < DV_TRACK_MAX_SHORTCUTS; ++k) {
            const DvTrackShortcut* sc = &track->shortcuts[k];
            if (sc->start - 160.0f < s && s < sc->end && (slot + k) % 3 != 0) route = k + 1;
        }
    }

    // Example: at 60 m/s with MEDIUM's 0.6 s look-ahead, the target lies 36 + 20 = 56 m ahead.
    const f32 target_d = s + speed * profile->look_ahead + 20.0f;
    const DvTrackSample target = dv_route_sample(track, target_d, route);

    f32 lane = pod->racing_lane;
    b32 ramming = 0;
    const u32 tg = pod->intent_target;
    // The slalom lane takes precedence over every intent lane. `r` is the target pod's offset
    // along the road's side axis at the pod's own distance.
    if (route != 0) {
        lane = dv_ai_slalom_lane(&track->shortcuts[route - 1], target_d);
    } else if (tg < DV_MAX_PODS && standings->entries[tg].entity) {
        const DvTrackSample here = dv_track_sample(track, s);
        const f32* tp = standings->entries[tg].position;
        const f32 r = (tp[0] - here.x) * here.side_x + (tp[2] - here.z) * here.side_z;
        // Style 0 rams a target within 9 m by aiming straight at it, and the dodge loop below then
        // ignores that pod.
        if (pod->intent == DV_INTENT_ATTACK && pod->ai_style == 0 && pod->gap_ahead < 9.0f) {
            lane = r;
            ramming = 1;
        } else if (pod->intent == DV_INTENT_ATTACK) {
            // Other attackers within 14 m line up 5.5 m off the target on its negative side when r
            // > 0, and on its positive side otherwise.
            if (pod->gap_ahead <= 14.0f) lane = r > 0.0f ? r - 5.5f : r + 5.5f;
        } else if (pod->intent == DV_INTENT_DEFEND && pod->gap_behind < 30.0f) {
            // A defender moves 80 % of the way from its racing lane toward the chaser's offset.
            lane = pod->racing_lane + 0.8f * (r - pod->racing_lane);
        }
        lane = dv_ai_clamp(lane, -10.0f, 10.0f);
    }
    // Tactical pods that are not defending steer onto turbo pads from 10 m behind to 140 m ahead.
    // This overrides the slalom and intent lanes, and a later pad wins over an earlier one.
    if (profile->tactical && pod->intent != DV_INTENT_DEFEND) {
        for (u32 i = 0; i < track->turbo_count && i < 4; ++i) {
            if (track->turbo_offset[i] == 0.0f) continue;
            const f32 d = dv_ai_lap_delta(s, track->turbo_distance[i], track->lap_length);
            if (d > -10.0f && d < 140.0f) lane = track->turbo_offset[i];
        }
    }

    // The speed cap starts at 200 m/s. A pod within 24 m ahead, 6.8 m to the side and 2.5 m in
    // height pushes the lane 4.6 m to its other side. One closer than 10 m and 5.5 m caps the
    // speed at 85 % of its own speed.
    f32 cap = 200.0f;
    for (u32 j = 0; j < DV_MAX_PODS; ++j) {
        const DvStandingsEntry* e = &standings->entries[j];
        if (j == slot || !e->entity || (ramming && j == tg)) continue;
        const f32 rx = e->position[0] - x, rz = e->position[2] - z;
        const f32 a = rx * target.tangent_x + rz * target.tangent_z;
        const f32 b = rx * target.side_x + rz * target.side_z;
        if (a > 0.0f && a < 24.0f && fabsf(b) < 6.8f && fabsf(e->position[1] - y) < 2.5f) {
            lane = b > 0.0f ? -4.6f : 4.6f;
            if (a < 10.0f && fabsf(b) < 5.5f) {
                const f32* v = e->velocity;
                const f32 other = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                if (0.85f * other < cap) cap = 0.85f * other;
            }
        }
    }

    const f32 aim_x = target.x + lane * target.side_x, aim_z = target.z + lane * target.side_z;
    const f32 error = dv_ai_wrap(atan2f(aim_x - x, aim_z - z) - pod->yaw);
    // A positive yaw error gives negative steer. The gain of 2.8 saturates at about 0.36 rad of
    // error.
    car->steer = dv_ai_clamp(-2.8f * error, -1.0f, 1.0f);

    // The strongest curvature at the target and at five points, 0 to 120 m beyond 0.3 s of travel,
    // sets the corner speed.
    f32 k = fabsf(target.curvature);
    for (u32 i = 0; i < 5; ++i) {
        const DvTrackSample ahead = dv_route_sample(track, s + 0.3f * speed + (f32)i * 30.0f, route);
        if (fabsf(ahead.curvature) > k) k = fabsf(ahead.curvature);
    }
    // The speed is sqrt(accel / curvature), with curvature floored at 0.0015. For MEDIUM, a nearly
    // straight road gives 200, clamped to 180 m/s, and a curvature of 0.01 gives about 77 m/s.
    const f32 corner = dv_ai_clamp(sqrtf(profile->corner_accel / (k > 0.0015f ? k : 0.0015f)), 35.0f, 180.0f);
    // Pack racing halves the distance of the pod's pace from 1, so 0.9 becomes 0.95.
    const f32 pace = pod->pack ? 0.5f * (pod->pace + 1.0f) : pod->pace;
    const f32 f_intent = pod->intent == DV_INTENT_ATTACK ? 1.035f
                         : pod->intent == DV_INTENT_EASE ? 0.965f
                         : pod->intent == DV_INTENT_PUSH ? 1.05f
                                                         : 1.0f;
    f32 target_speed = corner * (pod->leash > 0.0f ? pod->leash : 1.0f) * pace * profile->pace * f_intent;
    if (cap < target_speed) target_speed = cap;
    if (pod->dust_time > 0.0f) target_speed *= 0.75f;

    // Throttle is 0.85 at the target speed and full at 1.8 m/s below it. Example: at 80 m/s
    // against a 70 m/s target, throttle is about 0.02 and brake 0.65 x 0.6 = 0.39.
    car->throttle = dv_ai_clamp((target_speed - speed) / 12.0f + 0.85f, 0.0f, 1.0f);
    car->brake = 0.65f * dv_ai_clamp((speed - target_speed - 4.0f) * 0.1f, 0.0f, 1.0f);
    car->drift = 0.0f;

    // Drifts start on sharp, fast steering with limited damage and continue while the charge is
    // below the profile's target. Drifting releases the brake.
    const b32 sharp = fabsf(car->steer) > 0.45f && speed > 30.0f && pod->damage < 0.6f;
    const b32 keep = pod->drifting && profile->drift_charge_target > pod->drift_charge && fabsf(car->steer) > 0.2f;
    if (profile->drift_charge_target > 0.0f && (keep || (!pod->drifting && sharp))) {
        car->drift = 1.0f;
        car->brake = 0.0f;
    }
}

b32 dv_ai_boost_wish(const DvAiDifficulty* profile, const DvCar* car, const DvPod* pod) {
    // The keep limits apply while already boosting, which gives start and stop thresholds their
    // hysteresis.
    f32 heat_limit = pod->boosting ? profile->boost_heat_keep : profile->boost_heat_start;
    const f32 steer_limit = pod->boosting ? profile->boost_steer_keep : profile->boost_steer_start;
    f32 aggression_limit = profile->boost_aggression;
    // Easing forces a low heat limit whatever the profile says.
    if (pod->intent == DV_INTENT_EASE) heat_limit = pod->boosting ? 0.3f : 0.15f;
    if (pod->intent == DV_INTENT_PUSH) {
        const f32 floor = pod->boosting ? 0.94f : 0.82f;
        if (heat_limit < floor) heat_limit = floor;
        // The aggression check is strict, so a limit of 0 still rejects a pod with zero
        // aggression.
        aggression_limit = 0.0f;
    }
    if (pod->intent == DV_INTENT_ATTACK && pod->gap_ahead < 60.0f) aggression_limit = 0.0f;
    // Style 2 halves the aggression bar, so it boosts more readily.
    if (pod->ai_style == 2) aggression_limit *= 0.5f;
    return pod->heat < heat_limit && fabsf(car->steer) < steer_limit && aggression_limit < pod->aggression;
}

// ---- Steering assist ----

f32 dv_ai_steer_assist(const DvCar* car, DvPod* pod, const DvTrack* track) {
    // The assist is off below 8 m/s and while moving backwards.
    if (car->speed < 8.0f || car->forward_speed < 0.0f) return 0.0f;
    const f32 x = car->position[0], z = car->position[2];
    DvRouteHit hit = dv_track_nearest(track, x, z, pod->track_hint);
    pod->track_hint = (i32)hit.sample;
    f32 w = track->half_width;
    // The pod is more than 3 m past the main road's edge, so a valid shortcut nearby replaces the
    // hit, together with its own half width.
    if (fabsf(hit.lateral) > w + 3.0f) {
        const DvRouteHit any = dv_route_nearest(track, x, z, pod->track_hint);
        if (any.route != 0 && any.route <= track->shortcut_count && any.route <= DV_TRACK_MAX_SHORTCUTS) {
            hit = any;
            w = track->shortcuts[any.route - 1].half_width;
        }
    }
    const f32 o = hit.lateral;
    // The value is 0 until 7 m inside the edge and 1 at 1 m beyond it. Example: w = 12 gives 0.5
    // at an offset of 9 m.
    const f32 e = dv_ai_clamp((fabsf(o) - (w - 7.0f)) / 8.0f, 0.0f, 1.0f);
    // No assist is given when the pod faces more than 0.75 rad away from the road's direction.
    if (fabsf(dv_ai_wrap(atan2f(hit.tangent_x, hit.tangent_z) - pod->yaw)) > 0.75f) return 0.0f;

    const f32 aim_d = hit.lap_distance + 0.3f * car->speed + 12.0f;
    const DvTrackSample aim = dv_route_sample(track, aim_d, hit.route);
    const f32 lane =
        hit.route != 0 ? dv_ai_slalom_lane(&track->shortcuts[hit.route - 1], aim_d) : dv_ai_clamp(o * 0.5f, -0.4f * w, 0.4f * w);
    const f32 ax = aim.x + lane * aim.side_x, az = aim.z + lane * aim.side_z;
    const f32 h = dv_ai_wrap(atan2f(ax - x, az - z) - pod->yaw);

    // The hands-off weight is 1 at a stick of 0.1 or less and 0 from 0.4, which hands control back
    // as the player steers.
    const f32 q = dv_ai_clamp((fabsf(car->steer) - 0.1f) / 0.3f, 0.0f, 1.0f);
    const f32 hands_off = 1.0f - dv_ai_smoothstep(q);
    // Positive steer moves the pod toward the positive side of the road.
    const b32 outward = (car->steer > 0.0f && o > 0.0f) || (car->steer < 0.0f && o < 0.0f);
    // Steering toward the nearer edge brings in up to 0.7 of assist, and the larger of the two
    // weights scales the correction.
    const f32 edge = outward ? 0.7f * dv_ai_smoothstep(e) : 0.0f;
    return dv_ai_clamp(2.2f * h, -1.0f, 1.0f) * (edge > hands_off ? edge : hands_off);
}

// ---- Item gate ----

b32 dv_ai_item_allowed(const DvAiDifficulty* profile, const DvCar* car, const DvPod* pod, u32 item_type) {
    const b32 tactical = profile->tactical;
    // Only MEDIUM and EXPERT profiles pass this check. EASY skips it and, not being tactical,
    // allows every item.
    if (profile->think_period > 0.0f && profile->think_period <= 1.5f) {
        const f32 ahead_range = tactical ? 120.0f : 200.0f;
        const f32 behind_range = tactical ? 45.0f : 70.0f;
        switch (item_type) {
            case 1: case 6: case 11: case 12:  // forward weapons
                // The negated comparison also rejects the DV_AI_NO_GAP of an empty road ahead.
                if (!(pod->gap_ahead < ahead_range)) return 0;
                if (pod->ai_style == 1 && pod->intent != DV_INTENT_ATTACK && pod->intent != DV_INTENT_PUSH) return 0;
                break;
            case 2: case 7: case 10:  // dropped behind
                // A chaser within range allows the drop, or within twice the range while pushing.
                if (pod->gap_behind < behind_range) break;
                if (pod->intent == DV_INTENT_PUSH && pod->gap_behind < 2.0f * behind_range) break;
                return 0;
            case 3:  // boost cell
                if (pod->ai_style == 1 && pod->intent != DV_INTENT_PUSH) return 0;
                if (pod->ai_style != 1 && pod->intent == DV_INTENT_EASE) return 0;
                break;
            case 5:  // shield
                // A shield is allowed whenever a pod is close on either side; otherwise it is
                // allowed only while defending.
                if (pod->gap_behind < 2.0f * behind_range || pod->gap_ahead < ahead_range) break;
                if (pod->intent != DV_INTENT_DEFEND) return 0;
                break;
            case 8:  // dust bomb
                if (!(pod->gap_ahead < 2.0f * ahead_range)) return 0;
                break;
            default:
                break;
        }
    }
    if (!tactical) return 1;
    switch (item_type) {
        case 3:
            // Tactical pods use a boost cell only above 30 m/s, nearly straight, and neither
            // stalled nor frozen.
            return car->speed > 30.0f && fabsf(car->steer) < 0.2f && pod->stall == 0.0f && pod->freeze_time == 0.0f;
        case 4:
            // Item 4 is used only when one of these wear or disabling states is present.
            return pod->heat > 0.55f || pod->damage > 0.2f || pod->left_health < 0.7f || pod->right_health < 0.7f ||
                   pod->freeze_time > 0.0f || pod->ion_left > 0.0f || pod->ion_right > 0.0f;
        case 5:
            return !pod->shield;
        default:
            return 1;
    }
}
