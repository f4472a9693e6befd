/*
 * Advances every pod by one fixed step. dv_pod_step unpacks the ECS columns and singletons, and
 * dv_pod_update swaps in an empty track when none exists, then runs dv_pod_update_one for each
 * pod. That function runs its numbered stages in order: reset and loadout; early exits for remote,
 * benched and wrecked pods; timers; pads; controls from the requests or the AI; rubber band;
 * repair; boost and heat; drift; steering and yaw; then forward and lateral speed with thrust,
 * drag and grip. The result is handed to the ground and fall passes before the transform is
 * written. State carried between frames lives in DvCar and DvPod, while DvStandings supplies every
 * slot's position and progress read-only.
 */
#include "dravella/dv_car_step.h"

#include <math.h>

#include "dravella/dv_car_ai.h"
#include "dravella/dv_car_contacts.h"
#include "dravella/dv_car_ground.h"
#include "dravella/dv_car_model.h"
#include "dravella/dv_car_wreck.h"
#include "dravella/dv_net.h"
#include "engine/ecs/ecs_query.h"
#include "lib/transform.h"

// Two release windows: 0.75 to 0.97 and 1.65 to 1.87. Releasing at 0.8 is inside a window, while
// releasing at 1.0 is not.
b32 dv_drift_release_window(f32 charge) {
    return (charge >= 0.75f && charge < 0.97f) || (charge >= 1.65f && charge < 1.87f);
}

// Does nothing while `crash_left` is above 0. Negative amounts count as 0, and damage and both
// engine healths stay within 0..1.
void dv_pod_repair(DvPod* pod, f32 amount) {
    if (pod->crash_left > 0.0f) return;
    const f32 a = fmaxf(amount, 0.0f);
    pod->damage = fmaxf(pod->damage - a, 0.0f);
    pod->left_health = fminf(pod->left_health + a, 1.0f);
    pod->right_health = fminf(pod->right_health + a, 1.0f);
}

void dv_pod_engine_offset(const DvPod* pod, u32 side, f32 out[3]) {
    const f32 s = side == 0 ? 1.0f : -1.0f;
    const f32 b = pod->boosting ? 0.12f : 0.0f;
    out[0] = s * (2.35f + 0.15f * (f32)(pod->rival % 3) - b + 0.065f * sinf(7.0f * pod->age));
    out[1] = 0.15f + 0.095f * sinf(2.0f * (f32)side + 5.0f * pod->age) + 0.18f * s * pod->bank;
    out[2] = pod->boosting ? 2.65f : 2.4f;
}

// The player pod (rival 0) shows its chosen engines, rivals 1..7 show the fixed table, and any
// larger value gives model 0.
u32 dv_pod_engine_model(const DvPod* pod, u32 side) {
    static const u8 kRivalModels[DV_MAX_PODS][2] = {{0, 0},  {12, 12}, {10, 3}, {11, 11},
                                                   {8, 8}, {9, 4},   {5, 12}, {10, 11}};
    if (pod->rival == 0) return side == 0 ? pod->engine_left : pod->engine_right;
    if (pod->rival >= DV_MAX_PODS) return 0;
    return kRivalModels[pod->rival][side == 0 ? 0 : 1];
}


// Lands on exactly 0 instead of going negative, which the `== 0.0f` timer tests below rely on.
static f32 dv_countdown(f32 t, f32 dt) { return t > dt ? t - dt : 0.0f; }
static f32 dv_car_step_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Lap difference b - a wrapped into (-L/2, L/2].
static f32 dv_lap_delta(f32 a, f32 b, f32 lap) {
    f32 d = b - a;
    if (lap <= 0.0f) return d;
    d = fmodf(d, lap);
    if (d > 0.5f * lap) d -= lap;
    if (d <= -0.5f * lap) d += lap;
    return d;
}

// Turbo pads: only the first pad in pad order that matches the pod's place can be taken.
static void dv_pod_pads(const DvCar* car, DvPod* pod, const DvTrack* track) {
    // Pads work only for a free, grounded pod above 18 that is off cooldown, on a track with
    // samples. At most the first four pads count.
    if (car->held || pod->pad_cooldown > 0.0f || car->speed <= 18.0f || car->grounded == 0) return;
    if (!track || track->count == 0) return;
    const u32 n = track->turbo_count < 4 ? track->turbo_count : 4;
    for (u32 p = 0; p < n; ++p) {
        const DvTrackSample smp = dv_track_sample(track, track->turbo_distance[p]);
        const f32 dx = car->position[0] - smp.x, dz = car->position[2] - smp.z;
        const f32 along = dx * smp.tangent_x + dz * smp.tangent_z;
        const f32 lateral = dx * smp.side_x + dz * smp.side_z;
        // `est` is the pod's route distance estimated from pad p's sample. The inner loop finds
        // the first pad within 10 along (lap-wrapped) and within reach sideways: 14 for a centred
        // pad (offset 0), 7 otherwise. Pad p fires only if it is that first match, so overlapping
        // pads never both fire.
        const f32 est = track->turbo_distance[p] + along;
        u32 q = n;
        for (u32 k = 0; k < n; ++k) {
            const f32 reach = track->turbo_offset[k] == 0.0f ? 14.0f : 7.0f;
            if (fabsf(dv_lap_delta(est, track->turbo_distance[k], track->lap_length)) <= 10.0f &&
                fabsf(lateral - track->turbo_offset[k]) <= reach) {
                q = k;
                break;
            }
        }
        if (q != p) continue;
        const f32 vt = car->velocity[0] * smp.tangent_x + car->velocity[2] * smp.tangent_z;
        // The pod must also be within 6 of the pad's height and moving along the track faster than
        // 18.
        if (fabsf(car->position[1] - smp.y) > 6.0f || vt <= 18.0f) continue;
        pod->pad_serial += 1;
        // Centred pads give 1.25 s of turbo and side pads 1.6 s; fmaxf keeps a longer turbo
        // already running. The 3 s cooldown blocks every pad, and only one pad fires per step.
        pod->turbo = fmaxf(pod->turbo, track->turbo_offset[p] == 0.0f ? 1.25f : 1.6f);
        pod->pad_cooldown = 3.0f;
        return;
    }
}

static void dv_pod_write_transform(const DvCar* car, WorldTransform* t) {
    t->position = v3{car->position[0], car->position[1], car->position[2]};
    t->rotation = quat{car->rotation[0], car->rotation[1], car->rotation[2], car->rotation[3]};
}

// One pod's step.
static void dv_pod_update_one(DvCar* car, DvPod* pod, DvCarEvents* ev, WorldTransform* transform,
                              const DvStandings* standings, const DvCarRequests* rq, const DvHeightfield* hf,
                              const DvTrack* track, f32 dt) {
    // `slot` indexes the per-slot request and standings arrays; the player pod (rival 0) is slot
    // 0.
    const u32 slot = pod->rival & 7;
    const b32 rival = pod->rival != 0;

    // 1. Profile and stats.
    DvAiDifficulty profile;
    // The player always uses the medium profile for planning and assist; rivals use the requested
    // difficulty.
    dv_ai_difficulty_info(&profile, rival ? rq->difficulty : (u32)DV_AI_MEDIUM);
    DvEngineStats st = car->off_road > 0.5f ? rq->offroad_stats[slot] : rq->stats[slot];
    // A thrust stat that is not positive, including NaN, replaces the whole set with ones.
    if (!(st.thrust > 0.0f)) st = DvEngineStats{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};

    // 2. Race reset.
    if (car->reset_serial != rq->reset_serial && (rq->grid_mode || !rival)) {
        dv_grid_place(car, pod, transform, hf, rq);
        pod->track_hint = -1;
    }

    // 3. Loadout.
    if (!rival) {
        pod->engine_left = rq->player_engine_left;
        pod->engine_right = rq->player_engine_right;
        pod->pilot = rq->player_pilot;
    } else {
        dv_rival_engines(pod->rival, &pod->engine_left, &pod->engine_right);
        pod->pilot = pod->rival & 3;
    }

    // 4. A remote pilot's pod is moved by the netcode; 5. a benched pod does not move.
    if (rq->remote[slot].present) {
        DvCarPose pose = {};
        dv_net_correct_remote_pod(car, pod, &pose, &rq->remote[slot], dt);
        if (rq->remote[slot].valid) dv_pod_write_transform(car, transform);
        return;
    }
    // In a trial, rivals are held and benched and skip every later stage. Stage 6 clears `benched`
    // again once this no longer applies.
    if (rq->trial && rival) {
        pod->benched = 1;
        car->held = 1;
        return;
    }

    // 6. Bookkeeping.
    pod->benched = 0;
    pod->ghost_live = 0;
    car->held = rq->held;
    car->ai_driven = rq->all_ai || rival;
    // Snapshot of the pose at the start of this step, before any motion stage changes it.
    for (u32 k = 0; k < 3; ++k) car->prev_position[k] = car->position[k];
    for (u32 k = 0; k < 4; ++k) car->prev_rotation[k] = car->rotation[k];
    pod->age += dt;
    pod->protection = dv_countdown(pod->protection, dt);
    pod->pickup_notice = dv_countdown(pod->pickup_notice, dt);
    pod->supply_full_notice = dv_countdown(pod->supply_full_notice, dt);

    // 7. A wrecked pod rides its cockpit part.
    if (dv_pod_wreck_update(car, pod, hf, track)) {
        dv_pod_write_transform(car, transform);
        return;
    }

    // 8, 9.
    pod->twin_throttle = rq->action_twin && rq->advanced_controls;
    pod->collision_cooldown = dv_countdown(pod->collision_cooldown, dt);
    pod->stall = dv_countdown(pod->stall, dt);
    pod->ion_left = dv_countdown(pod->ion_left, dt);
    pod->ion_right = dv_countdown(pod->ion_right, dt);
    pod->freeze_time = dv_countdown(pod->freeze_time, dt);
    pod->dust_time = dv_countdown(pod->dust_time, dt);
    pod->heat_dump = dv_countdown(pod->heat_dump, dt);
    pod->vent_cooldown = dv_countdown(pod->vent_cooldown, dt);
    pod->road_gap = dv_countdown(pod->road_gap, dt);
    pod->turbo = dv_countdown(pod->turbo, dt);
    pod->pad_cooldown = dv_countdown(pod->pad_cooldown, dt);

    // 10. Turbo pads.
    dv_pod_pads(car, pod, track);

    // 11. Player controls.
    if (pod->twin_throttle) {
        // Twin-engine input: left 1 and right 0 give throttle 0.5 and steer 1.
        car->throttle = 0.5f * (rq->action_left_engine + rq->action_right_engine);
        car->steer = rq->action_left_engine - rq->action_right_engine;
    } else {
        car->throttle = rq->action_throttle;
        car->steer = rq->action_steer;
    }
    car->brake = rq->action_brake;
    car->drift = rq->action_drift;

    // 12. Rubber band.
    const f32 lead = standings->entries[0].progress - standings->entries[slot].progress;
    pod->leash = 1.0f;
    if (rival && rq->pack) {
        pod->pack = 1;
        pod->leash = 1.0f + dv_car_step_clampf(lead * 0.00012f, -0.1f, 0.14f);
    } else {
        pod->pack = 0;
        if (rival) pod->leash = 1.0f + dv_car_step_clampf(lead * 0.001f * profile.leash_gain, -0.05f, 0.05f);
    }
    pod->soft_hits = rq->soft_hits;

    // 13, 14. Planner and drivers.
    const u32 laps = rq->laps ? rq->laps : 3;
    dv_ai_plan(pod, standings, track ? track->lap_length : 0.0f, laps, &profile, dt);
    // Bot keys let the AI drive the player pod but snap its output to digital keys: steer ±1
    // beyond 0.3, throttle 1 above 0.5, brake 1 above 0.2.
    if (car->ai_driven) {
        dv_ai_drive(car, &pod->track_hint, track, pod, standings, &profile);
    } else if (rq->bot_keys) {
        dv_ai_drive(car, &pod->track_hint, track, pod, standings, &profile);
        car->steer = car->steer > 0.3f ? 1.0f : (car->steer < -0.3f ? -1.0f : 0.0f);
        car->throttle = car->throttle > 0.5f ? 1.0f : 0.0f;
        car->brake = car->brake > 0.2f ? 1.0f : 0.0f;
    }

    // 15. Stuck and jam watch.
    if (car->ai_driven)
        dv_pod_rescue_update(car, pod, hf, track, standings->entries[slot].progress, standings->entries[slot].finished != 0,
                             dt);

    // 16. Held pod.
    if (car->held) {
        // `start_hold` counts how long a human holds throttle while held. All controls and
        // velocity are zeroed every held frame.
        if (!car->ai_driven && rq->action_throttle > 0.5f)
            pod->start_hold += dt;
        else
            pod->start_hold = 0.0f;
        car->throttle = car->brake = car->steer = car->drift = 0.0f;
        car->velocity[0] = car->velocity[1] = car->velocity[2] = 0.0f;
    }

    // 17. Repair.
    if (car->ai_driven)
        pod->repairing = !car->held && (pod->damage >= 0.7f || pod->left_health < 0.45f || pod->right_health < 0.45f);
    else
        pod->repairing = !car->held && rq->action_repair > 0.0f;
    // Repair restores 0.12 per second and stops while a crash is running.
    if (pod->repairing && pod->crash_left == 0.0f) {
        const f32 r = 0.12f * dt;
        pod->damage = fmaxf(pod->damage - r, 0.0f);
        pod->left_health = fminf(pod->left_health + r, 1.0f);
        pod->right_health = fminf(pod->right_health + r, 1.0f);
    }

    // 18. Attitude axes.
    f32 lean, roll;
    // Without advanced controls, steering near straight (under 0.12) gives lean -1. That cuts the
    // turn rate by 18% (× 0.82) and raises top speed by 6% (× 1.06).
    if (rq->advanced_controls && !car->ai_driven) {
        lean = rq->action_pitch;
        roll = rq->action_roll;
    } else {
        roll = 0.0f;
        lean = fabsf(car->steer) < 0.12f ? -1.0f : 0.0f;
    }

    // 19. Boost readiness.
    const b32 ready = car->speed > 48.611f && car->throttle > (pod->boosting ? 0.1f : 0.8f) && pod->freeze_time == 0.0f;
    pod->boost_charge = dv_car_step_clampf(pod->boost_charge + (ready ? 2.0f : -1.5f) * dt, 0.0f, 1.0f);

    // 20, 21. Boosting, heat and overheating.
    const b32 wish = car->ai_driven ? dv_ai_boost_wish(&profile, car, pod) : rq->action_boost > 0.0f;
    // Boosting heats at 0.24 per second times the heat stat, so about 4.2 s from cold at stat 1.
    // Otherwise it cools at 0.19 per second, or 0.4 while repairing.
    if (!car->held && !pod->repairing && pod->freeze_time == 0.0f && pod->stall == 0.0f &&
        pod->collision_cooldown == 0.0f && car->throttle > 0.1f && car->brake == 0.0f && wish &&
        pod->boost_charge >= 1.0f) {
        pod->boosting = 1;
        pod->heat += 0.24f * st.heat * dt;
    } else {
        pod->boosting = 0;
        pod->heat -= (pod->repairing ? 0.4f : 0.19f) * st.cooling * dt;
    }
    pod->heat = dv_car_step_clampf(pod->heat, 0.0f, 1.0f);
    // Overheating stalls the pod for 2 s and clears boost charge and turbo.
    if (pod->boosting && pod->heat >= 1.0f) {
        pod->overheat_count += 1;
        pod->stall = 2.0f;
        pod->boost_charge = 0.0f;
        pod->boosting = 0;
        pod->turbo = 0.0f;
    }

    // 22, 23. Handling model and drift input.
    const b32 kart = !car->ai_driven && !rq->legacy_handling;
    pod->kart = kart;
    // A drift needs speed above 12. Its direction is latched at the start from a steer beyond 0.3;
    // otherwise the drift is refused this frame. The remap keeps the turn inside the drift: with
    // direction +1, steer -1 gives 0.35 and steer +1 gives 1.0.
    b32 drift_held = !car->held && car->drift > 0.0f && car->speed > 12.0f;
    if (!drift_held) pod->drift_dir = 0.0f;
    if (kart && drift_held && pod->drift_dir == 0.0f) {
        if (fabsf(car->steer) > 0.3f)
            pod->drift_dir = car->steer > 0.0f ? 1.0f : -1.0f;
        else
            drift_held = 0;
    }
    f32 steer = car->steer;
    if (kart && drift_held) steer = (car->steer * 0.325f * pod->drift_dir + 0.675f) * pod->drift_dir;

    // 24, 25. Sliding and the drift charge.
    const b32 sliding = car->grounded != 0 && car->speed > 25.0f && (kart ? drift_held : fabsf(car->yaw_input) > 0.18f);
    // Charge builds at 1 per second while sliding and drops at 2 per second otherwise, up to 2.4.
    // `pod->drifting` still holds last frame's state, so a drift that just ended with charge of at
    // least 0.75 pays out turbo. Example: releasing at 1.7 gives 1.4 × the late turbo and a
    // perfect drift. Kart handling ignores the collision cooldown here.
    if (!car->held && car->speed > 18.0f && car->brake == 0.0f && pod->stall == 0.0f && pod->freeze_time == 0.0f &&
        (kart || pod->collision_cooldown == 0.0f)) {
        if (drift_held) {
            pod->drift_charge = dv_car_step_clampf(pod->drift_charge + (sliding ? 1.0f : -2.0f) * dt, 0.0f, 2.4f);
            pod->slide_age = pod->drifting ? pod->slide_age + dt : 0.0f;
        } else if (pod->drifting && pod->drift_charge >= 0.75f) {
            const f32 charge = pod->drift_charge;
            const b32 w = dv_drift_release_window(charge);
            const f32 t = (w ? 1.4f : 1.0f) * (charge >= 1.65f ? DV_DRIFT_LATE_TURBO : DV_DRIFT_EARLY_TURBO);
            pod->turbo = fmaxf(pod->turbo, t);
            if (w) pod->perfect_drift_count += 1;
            pod->drift_boost_count += 1;
            pod->drift_charge = 0.0f;
            pod->slide_age = 0.0f;
        } else {
            pod->drift_charge = 0.0f;
            pod->slide_age = 0.0f;
        }
    } else {
        pod->drift_charge = 0.0f;
        pod->slide_age = drift_held && pod->drifting ? pod->slide_age + dt : 0.0f;
    }
    // Stored last, so next frame's release test sees this frame's drift.
    pod->drifting = drift_held;

    // 26. Steering smoothing.
    f32 rate = 12.0f;
    if (kart)
        rate = (fabsf(steer) < fabsf(car->yaw_input) || steer * car->yaw_input < 0.0f) ? 22.0f : 9.0f;
    car->yaw_input += (steer - car->yaw_input) * (1.0f - expf(-rate * dt));

    // 27. Yaw.
    const b32 grip = car->grounded != 0 || car->air_time < 0.1f;
    // Turn rate falls from 1.8 at rest to 1.1 at 194.444 and above; at 97.222 it is 1.45.
    const f32 turn = (1.8f - 0.7f * dv_car_step_clampf(car->speed / 194.444f, 0.0f, 1.0f)) * (1.0f + 0.18f * lean) * st.steering;
    const f32 ion = kart ? 0.2f : 0.5f;
    const f32 imbalance = (pod->right_health - pod->left_health) * (kart ? 0.12f : 0.3f) +
                          (pod->ion_left > 0.0f ? ion : 0.0f) - (pod->ion_right > 0.0f ? ion : 0.0f);
    f32 assist = 0.0f;
    if (kart && rq->steer_assist && grip && !drift_held && !car->held) assist = dv_ai_steer_assist(car, pod, track);
    // Low-speed factor: 0.45 at rest, 0.725 at speed 4, and 1.0 from speed 8 upward. An engine
    // health gap or an ion hit adds yaw even with no steer input.
    const f32 k = dv_car_step_clampf(car->speed * 0.125f, 0.0f, 1.0f);
    const f32 d = (imbalance - turn * car->yaw_input * (drift_held ? 1.5f : 1.0f) + assist) * dt *
                  ((1.65f - 1.1f * k) * k * k + 0.45f);
    // Airborne pods turn at a quarter of the rate.
    pod->yaw += grip ? d : 0.25f * d;

    // 28. The velocity follows the heading.
    f32 vx = car->velocity[0], vy = car->velocity[1], vz = car->velocity[2];
    // Velocity turns with the heading; while drifting it turns by only 85% (kart) or 65% (legacy),
    // which leaves part of the speed sideways.
    if (grip) {
        const f32 a = d * (drift_held ? (kart ? 0.85f : 0.65f) : 1.0f);
        const f32 sa = sinf(a), ca = cosf(a);
        const f32 nx = vx * ca + vz * sa, nz = -vx * sa + vz * ca;
        vx = nx, vz = nz;
    }

    // 29, 30. Forward and lateral speed; the slope pulls.
    const f32 s = sinf(pod->yaw), c = cosf(pod->yaw);
    // `f` is speed along the heading (sin yaw, cos yaw) in x and z, and `l` is the sideways speed.
    // A grounded pod is pushed downhill along the ground normal.
    f32 f = s * vx + c * vz;
    f32 l = c * vx - s * vz;
    if (car->grounded != 0 && !car->held) {
        v3 n;
        dv_ground_height(hf, car->position[0], car->position[2], &n);
        f += 24.0f * n.y * (n.x * s + n.z * c) * dt;
        l += 24.0f * n.y * (n.x * c - n.z * s) * dt;
    }

    // 31. Slipstream.
    b32 in_draft = 0;
    // Draft needs another occupied slot 6 to 35 ahead and within 3 sideways. The meter fills at
    // 0.6 per second for ranks above 4 and 0.4 otherwise, so 2.5 s, and drains at 0.3. A full
    // meter sets turbo to 1.4 s and starts over.
    if (!car->held && car->speed > 20.0f) {
        for (u32 j = 0; j < DV_MAX_PODS; ++j) {
            const DvStandingsEntry* e = &standings->entries[j];
            if (j == slot || e->entity == 0) continue;
            const f32 dx = e->position[0] - car->position[0], dz = e->position[2] - car->position[2];
            const f32 along = dx * s + dz * c, across = dx * c - dz * s;
            if (along > 6.0f && along < 35.0f && fabsf(across) < 3.0f) {
                in_draft = 1;
                break;
            }
        }
    }
    pod->draft = dv_car_step_clampf(pod->draft + (in_draft ? (standings->entries[slot].rank > 4 ? 0.6f : 0.4f) : -0.3f) * dt,
                           0.0f, 1.0f);
    if (pod->draft >= 1.0f) {
        pod->turbo = 1.4f;
        pod->draft = 0.0f;
    }

    // 32. Limping.
    if (0.5f * (pod->left_health + pod->right_health) < 0.75f) pod->limp_time += dt;

    // 33. Thrust, drag and brakes.
    const b32 fast = pod->boosting || pod->turbo > 0.0f;
    // Top speed combines the base (higher while boosting or in turbo), the stat, health (0.6 with
    // both engines at 0, up to 1.0), the leash, and the lean factor; repairing cuts it to about
    // 0.38.
    f32 v = (fast ? 243.055f : 194.444f) * st.top_speed * (0.6f + 0.2f * (pod->left_health + pod->right_health)) *
            pod->leash * (pod->repairing ? 0.38f - 0.0228f * lean : 1.0f - 0.06f * lean);
    // A zero top-speed multiplier or leash would divide by zero below.
    if (!(v > 0.5f)) v = 0.5f;
    // At full throttle the quadratic drag `a·f·|f|/v²` equals thrust when f = v, so v is the speed
    // thrust alone can hold. Each ion hit removes half the thrust.
    const f32 a = (fast ? 125.0f : 88.0f) * st.thrust;
    f32 F = 0.0f;
    if (pod->stall == 0.0f && pod->freeze_time == 0.0f && grip)
        F = a * car->throttle *
            (1.0f - (pod->ion_left > 0.0f ? 0.5f : 0.0f) - (pod->ion_right > 0.0f ? 0.5f : 0.0f));
    f += (F - fabsf(f) * a * f / (v * v) - 0.025f * f) * dt;
    // Braking removes 85 per second and never takes reverse speed below -12.
    if (car->brake > 0.0f) f = fmaxf(f - 85.0f * car->brake * dt, -12.0f);
    if (pod->freeze_time > 0.0f) f *= expf(-2.2f * dt);
    if (pod->stall > 0.0f) f *= expf(-1.4f * dt);
    // While repairing, any speed above the cut top speed eases down toward it at rate 1.7.
    if (pod->repairing && f > v) f += (v - f) * (1.0f - expf(-1.7f * dt));

    // 34, 35. Lateral grip, then back to world axes.
    if (grip) {
        // Sideways speed decays at 14 per second (kart) or 9 (legacy), and only 5 or 3.5 while
        // drifting, scaled by the grip stat.
        const f32 g = kart ? (drift_held ? 5.0f : 14.0f) : (drift_held ? 3.5f : 9.0f);
        l *= expf(-g * st.grip * dt);
    }
    // Inverse of the projection in stage 29.
    vx = s * f + c * l;
    vz = c * f - s * l;

    // 36..45. Over the ground.
    DvPodMotion m = {vx, vy, vz, s, c, f, l, lean, roll, drift_held, kart, v, dt};
    dv_pod_ground(car, pod, ev, hf, track, &m);

    // 46. Deadly falls and the damage check.
    dv_pod_falls(car, pod, ev, hf, track);

    // 47.
    dv_pod_write_transform(car, transform);
}

// Pods are stepped one after another with the same read-only standings and requests.
void dv_pod_update(DvCar* cars, DvPod* pods, DvCarEvents* events, WorldTransform* transforms, u32 count,
                   const DvStandings* standings, const DvCarRequests* requests, const DvHeightfield* hf,
                   const DvTrack* track, f32 dt) {
    // Without a track the route queries answer "nothing near" from an empty one.
    static const DvTrack kNoTrack = {};
    if (!track) track = &kNoTrack;
    for (u32 i = 0; i < count; ++i)
        dv_pod_update_one(&cars[i], &pods[i], &events[i], &transforms[i], standings, requests, hf, track, dt);
}

// Terms: DvCar, DvPod, DvCarEvents, WorldTransform (rw); DvStandings, DvCarRequests, DvHeightfield,
// DvTrack.
void dv_pod_step(EcsIter* it) {
    // Column and singleton order must match the terms above.
    dv_pod_update((DvCar*)ecs_iter_column(it, 0), (DvPod*)ecs_iter_column(it, 1), (DvCarEvents*)ecs_iter_column(it, 2),
                  (WorldTransform*)ecs_iter_column(it, 3), it->count, (const DvStandings*)it->singletons[0],
                  (const DvCarRequests*)it->singletons[1], (const DvHeightfield*)it->singletons[2],
                  (const DvTrack*)it->singletons[3], it->dt);
}
