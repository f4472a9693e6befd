/*
 * Drives the player's pod sound each simulation frame from the imported bank. The ECS entry point
 * hands each matched pod to dv_pod_audio_update, which does its work in a fixed order: it ticks
 * cooldowns, sets the listener, finds event cues, then runs the player's engine and cruise voices
 * with the state loops, and last the rival engines. Events are found by comparing the pod with
 * DvAudio::prev_pod, the copy saved from the last frame. One-shots go through dv_pod_audio_cue and
 * sustained sounds through dv_pod_audio_loop, both keyed by a family index into DvAudio::cues. Any
 * voice the mixer reports as no longer playing is started again on its next update.
 */
#include "dravella/dv_audio_pods.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"
#include "engine/audio/audio_mixer.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "lib/log.h"

static f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Scales a speed into 0..1 and clamps it; for example, speed 100 gives about 0.514, and any speed
// above about 194.4 gives 1.
static f32 speed_fraction(f32 speed) { return clampf(speed * 0.005142869f, 0.0f, 1.0f); }
// Frame-rate-independent ease that closes the fraction 1 - e^(-rate*dt) of the gap on each call;
// with rate 4 at dt 1/60 that is about 6.4% of the gap.
static f32 approach(f32 value, f32 target, f32 rate, f32 dt) { return value + (1.0f - expf(-rate * dt)) * (target - value); }
// The weaker side of the pod decides the health-driven sounds.
static f32 min_health(const DvPod* p) { return fminf(p->left_health, p->right_health); }

// Families whose one-shot waits for its last play to end instead of cutting it off.
static b32 cue_no_retrigger(u32 cue) {
    // dv_pod_audio_cue checks this before it stops the old voices, so a request for one of these
    // families during playback is dropped, not queued.
    return cue == 7 || cue == 8 || cue == 12 || cue == 14 || cue == 16 || cue == 28 || cue == 29;
}

// Starts a looping voice on the SFX bus and returns the mixer handle; callers store it and count a
// start only when the handle is nonzero.
static AudioVoiceHandle play_loop(AudioMixer* m, AudioSourceHandle source, f32 volume, f32 pitch, f32 pan, f32 fade_in) {
    AudioPlayParams p = {};
    p.volume = volume;
    p.pitch = pitch;
    p.pan = pan;
    p.loop = 1;
    p.bus = AUDIO_BUS_SFX;
    p.fade_in = fade_in;
    return audio_play(m, source, &p);
}

u32 dv_pod_engine_clip(u32 kind, f32* pitch_factor) {
    // Indexed by engine kind: kinds 0..12 map onto clips 0..5, several kinds share a clip, and
    // each kind has its own pitch factor.
    static const u8 clips[13] = {0, 1, 2, 3, 4, 5, 2, 1, 2, 5, 0, 2, 1};
    static const f32 factors[13] = {1.0f, 1.0f, 0.88f, 1.0f, 1.0f, 0.94f, 0.88f, 1.0f, 0.88f, 0.94f, 1.0f, 0.88f, 1.0f};
    // Out-of-range kinds fall back to clip 0 at unchanged pitch; pitch_factor may be null, as the
    // rival voices pass it.
    if (kind >= 13) {
        if (pitch_factor) *pitch_factor = 1.0f;
        return 0;
    }
    if (pitch_factor) *pitch_factor = factors[kind];
    return clips[kind];
}

void dv_pod_audio_cue(DvAudio* a, u32 cue, f32 gain, f32 cooldown, b32 pair, b32 log) {
    if (cue >= DV_AUDIO_CUE_FAMILIES) return;
    DvAudioCue* c = &a->cues[cue];
    AudioMixer* m = &a->mixer;
    // The !(gain > 0) form also rejects a NaN gain.
    if (c->variant_count == 0 || c->cooldown > 0.0f || !(gain > 0.0f)) return;
    if (cue_no_retrigger(cue) && (audio_voice_is_playing(m, c->shot_voices[0]) || audio_voice_is_playing(m, c->shot_voices[1])))
        return;
    // Round-robin over the variants, since next_variant only grows; with 3 variants, successive
    // plays pick 0, 1, 2, 0 and so on.
    const u32 variant = c->next_variant % c->variant_count;
    c->next_variant += 1;
    // The family's previous shot voices are cut with a 25 ms fade before the new play, so each
    // family holds at most two one-shot handles.
    audio_voice_stop(m, c->shot_voices[0], 0.025f);
    audio_voice_stop(m, c->shot_voices[1], 0.025f);
    AudioPlayParams p = {};
    // Gain 0.5 as a pair gives two voices at 0.3 each.
    p.volume = pair ? gain * 0.6f : gain;
    p.pitch = 1.0f;
    p.bus = AUDIO_BUS_SFX;
    p.fade_in = 0.005f;
    if (pair) {
        p.pan = -0.32f;
        c->shot_voices[0] = audio_play(m, c->sources[variant], &p);
        // The right copy is pitched 1.5% above the left and panned to the opposite side.
        p.pitch = 1.015f;
        p.pan = 0.32f;
        c->shot_voices[1] = audio_play(m, c->sources[variant], &p);
    } else {
        c->shot_voices[0] = audio_play(m, c->sources[variant], &p);
        // Clearing the second handle keeps the retrigger check and the next stop from acting on an
        // old voice.
        c->shot_voices[1] = 0;
    }
    // The cooldown counts down in dv_pod_audio_update; while it is above 0, every request for this
    // family returns early.
    c->cooldown = cooldown;
    a->pod_plays += 1;
    c->plays += 1;
    // The logged cue number is 1-based, while the variant stays 0-based.
    if (log) LOG_INFO("dravella", "pod audio: cue % variant % gain %", fa_u32(cue + 1), fa_u32(variant), fa_f32(gain));
}

void dv_pod_audio_loop(DvAudio* a, u32 cue, f32 target, f32 pitch, f32 dt) {
    if (cue >= DV_AUDIO_CUE_FAMILIES) return;
    DvAudioCue* c = &a->cues[cue];
    AudioMixer* m = &a->mixer;
    // The gain eases at rate 9 even for families with no clip, so c->gain is kept for every
    // family.
    c->gain += (1.0f - expf(-9.0f * dt)) * (target - c->gain);
    // The loop stops only when the target is exactly 0 and the gain has fallen below 0.002; any
    // small nonzero target keeps the voice running.
    if (c->gain < 0.002f && target == 0.0f) {
        audio_voice_stop(m, c->loop_voice, 0.08f);
        c->loop_voice = 0;
        return;
    }
    if (c->variant_count == 0) return;
    // Always plays variant 0, starting at the current gain floored at 0.001 with a 0.08 s fade-in.
    if (!audio_voice_is_playing(m, c->loop_voice)) {
        c->loop_voice = play_loop(m, c->sources[0], fmaxf(c->gain, 0.001f), pitch, 0.0f, 0.08f);
        if (c->loop_voice) c->loop_starts += 1;
    }
    audio_voice_set_volume(m, c->loop_voice, c->gain);
    audio_voice_set_pitch(m, c->loop_voice, pitch);
}

void dv_pod_engine_response(DvEngineResponse* r, f32 speed, f32 throttle, f32 acceleration, b32 boost, f32 dt) {
    // A dt that is zero, negative or NaN leaves every field untouched.
    if (!(dt > 0.0f)) return;
    const f32 t = clampf(throttle, 0.0f, 1.0f);
    // The kick collects any rise in throttle since the last call on top of the decaying old kick,
    // capped at 1; for example, a jump from 0.2 to 0.9 adds 0.7.
    const f32 kick = fminf(fmaxf(t - r->last_throttle, 0.0f) + r->throttle_kick, 1.0f);
    // Decays by e^(-7*dt), about 11% per frame at 60 Hz.
    r->throttle_kick = expf(-7.0f * dt) * kick;
    r->last_throttle = t;
    // The acceleration is clamped before scaling, so negative acceleration gives no surge, and
    // surge also scales with throttle.
    const f32 surge_in = clampf(acceleration * 0.011363637f, 0.0f, 1.0f) * t;
    r->speed = approach(r->speed, clampf(speed, 0.0f, 1.0f), 4.0f, dt);
    // Each smoothed state rises faster than it falls; load, for example, eases up at rate 11 and
    // down at 7.
    r->load = approach(r->load, t, t > r->load ? 11.0f : 7.0f, dt);
    r->surge = approach(r->surge, surge_in, surge_in > r->surge ? 8.0f : 4.0f, dt);
    r->boost = approach(r->boost, boost ? 1.0f : 0.0f, boost ? 10.0f : 4.0f, dt);
    // Drive is high at low speed or while surging, so pulling away from rest gives the largest
    // roar target.
    const f32 drive = clampf((1.0f - r->speed) * 0.8f + r->surge * 2.5f, 0.0f, 1.0f);
    const f32 roar = fminf(1.0f, (0.35f + 0.65f * drive) * t + 0.5f * r->throttle_kick);
    r->roar = approach(r->roar, roar, roar > r->roar ? 10.0f : 3.0f, dt);
    // Pitch runs from 0.7 at rest to a cap of 1.16; the uncapped sum could reach 1.225.
    r->pitch = fminf(0.7f + 0.3f * r->speed + 0.13f * r->load + 0.06f * r->surge + 0.035f * r->boost, 1.16f);
    // Gain has no cap: with every term at 1 it comes to 0.535.
    r->gain = 0.045f + 0.22f * r->load + 0.07f * r->speed + 0.08f * r->surge + 0.03f * r->boost + 0.09f * r->throttle_kick;
}

// A state that follows a wanted value only after the want has held for `delay_on` (switching on)
// or `delay_off` seconds; returns +1 when it switched on, -1 off, 0 otherwise.
static i32 debounce(b32* state, f32* timer, b32 wanted, f32 dt, f32 delay_on, f32 delay_off) {
    // Agreement resets the timer, so the want must hold without a break for the whole delay.
    if ((wanted != 0) == (*state != 0)) {
        *timer = 0.0f;
        return 0;
    }
    *timer += fmaxf(dt, 0.0f);
    // Negative dt adds nothing; with delay_on 0.075 at 60 Hz, the switch happens on the 5th frame
    // of wanting it.
    if (*timer < (wanted ? delay_on : delay_off)) return 0;
    *state = wanted ? 1 : 0;
    *timer = 0.0f;
    return wanted ? 1 : -1;
}

// A stall or either ion value counts as disabled for the enter and leave cues.
static b32 pod_disabled(const DvPod* p) { return p->stall > 0.0f || p->ion_left > 0.0f || p->ion_right > 0.0f; }

static void pod_audio_events(DvAudio* a, const DvPod* pod, const DvPlayer* player, const DvFlow* flow) {
    const DvCar* car = &player->car;
    const DvPod* prev = &a->prev_pod;
    const f32 dt = flow->sim_dt;
    // On the first valid frame or a new race, state is seeded from the current pod and family 5
    // plays once, instead of comparing against a prev_pod from before.
    if (!a->prev_pod_valid || flow->races != a->race_serial) {
        a->race_serial = flow->races;
        a->prev_pod_valid = 1;
        // Seeding from current input means the debounce sees no change on the next frame, so no
        // throttle or boost edge cue plays at the start.
        a->throttle_on = car->throttle > 0.7f;
        a->boost_on = pod->boosting || pod->turbo > 0.0f;
        a->boost_armed = 0;
        a->throttle_timer = 0.0f;
        a->boost_timer = 0.0f;
        dv_pod_audio_cue(a, 5, 0.5f, 1.0f, 1, 0);
    } else {
        // Hysteresis: the throttle must exceed 0.7 to want on, and once on it must fall to 0.3 or
        // below to want off.
        const b32 wanted = a->throttle_on ? car->throttle > 0.3f : car->throttle > 0.7f;
        const i32 throttle = debounce(&a->throttle_on, &a->throttle_timer, wanted, dt, 0.075f, 0.12f);
        if (throttle > 0) dv_pod_audio_cue(a, 7, 0.3f, 0.6f, 1, 0);
        if (throttle < 0) dv_pod_audio_cue(a, 8, 0.25f, 0.6f, 1, 0);

        const b32 disabled = pod_disabled(pod), was_disabled = pod_disabled(prev);
        // Disabling and a crash start share family 10; if both happen in one frame, the second
        // request is blocked by the first one's 0.7 s cooldown.
        if (disabled && !was_disabled) dv_pod_audio_cue(a, 10, 0.45f, 0.7f, 0, 0);
        if (!disabled && was_disabled) dv_pod_audio_cue(a, 11, 0.3f, 0.7f, 0, 0);
        if (pod->crash_left > 0.0f && !(prev->crash_left > 0.0f)) dv_pod_audio_cue(a, 10, 0.45f, 0.7f, 0, 0);
        if (!(pod->crash_left > 0.0f) && prev->crash_left > 0.0f) dv_pod_audio_cue(a, 11, 0.4f, 0.7f, 0, 0);

        b32 boost_wanted = 1;
        // Boost is wanted only while boosting or while turbo is active; otherwise the charge level
        // arms and fires the ready cue.
        if (!pod->boosting && !(pod->turbo > 0.0f)) {
            // The ready cue needs the charge to dip below 0.25 and then reach 1 with no boost
            // between, so it plays once per charge cycle.
            if (pod->boost_charge < 0.25f) {
                a->boost_armed = 1;
            } else if (pod->boost_charge >= 1.0f && a->boost_armed) {
                a->boost_armed = 0;
                dv_pod_audio_cue(a, 27, 0.45f, 1.0f, 0, 0);
            }
            boost_wanted = 0;
        } else {
            a->boost_armed = 0;
        }
        // Boost switches on after 0.04 s of wanting it and off after 0.18 s.
        const i32 boost = debounce(&a->boost_on, &a->boost_timer, boost_wanted, dt, 0.04f, 0.18f);
        if (boost > 0) dv_pod_audio_cue(a, 28, 0.5f, 0.5f, 1, 0);
        if (boost < 0) dv_pod_audio_cue(a, 29, 0.35f, 0.5f, 1, 0);

        if (pod->heat_dump > 0.0f && !(prev->heat_dump > 0.0f)) dv_pod_audio_cue(a, 31, 0.5f, 0.5f, 1, 0);
        if (pod->overheat_count > prev->overheat_count) dv_pod_audio_cue(a, 32, 0.5f, 1.0f, 0, 0);

        const f32 health = min_health(pod), was_health = min_health(prev);
        // The repair-complete cue needs health to cross 0.995 upward while the previous frame's
        // pod was repairing.
        if (health >= 0.995f && was_health < 0.995f && prev->repairing) dv_pod_audio_cue(a, 34, 0.4f, 1.0f, 0, 0);
        if (health < 0.25f && was_health >= 0.25f) dv_pod_audio_cue(a, 35, 0.55f, 4.0f, 0, 0);

        if (pod->draft >= 0.8f && prev->draft < 0.8f) dv_pod_audio_cue(a, 21, 0.3f, 2.0f, 0, 0);
        // Fires only if the draft drops from above 0.8 to below 0.15 within one frame while turbo
        // is active.
        if (pod->draft < 0.15f && prev->draft > 0.8f && pod->turbo > 0.0f) dv_pod_audio_cue(a, 22, 0.4f, 1.0f, 0, 0);

        // This is a level check, not an edge, so its 2 s cooldown and the family's no-retrigger
        // rule set how often it repeats.
        if (car->speed > 25.0f && fabsf(car->yaw_input) > 0.25f) dv_pod_audio_cue(a, 14, 0.075f, 2.0f, 0, 0);

        // Fires on entering flow state 1 or 5 from any other state.
        if (flow->state != a->prev_flow_state && (flow->state == 1 || flow->state == 5))
            dv_pod_audio_cue(a, 6, 0.35f, 1.0f, 1, 0);
        // The impact counter is compared with last frame's count, so several impacts in one frame
        // give one cue at the latest strength.
        if (player->events.impact_count > a->prev_hit_serial) {
            const f32 strength = player->events.impact_strength;
            // Strength above 0.45 picks family 37; the gain is 0.45*strength+0.3, so strength 0.6
            // gives 0.57.
            dv_pod_audio_cue(a, strength > 0.45f ? 37 : 36, 0.45f * strength + 0.3f, 0.12f, 0, 0);
            // hit_cooldown holds the family 38 loop on for 0.25 s in pod_engine_voices.
            a->hit_cooldown = 0.25f;
        }
    }
    // Saved on both branches, so the next frame's edges compare against this frame.
    a->prev_pod = *pod;
    a->prev_hit_serial = player->events.impact_count;
    a->prev_flow_state = flow->state;
}

static void pod_engine_voices(DvAudio* a, const DvPod* pod, const DvPlayer* player, const DvFlow* flow,
                              const DvActions* actions) {
    AudioMixer* m = &a->mixer;
    const DvCar* car = &player->car;
    const f32 dt = fmaxf(flow->sim_dt, 0.0f);
    const f32 s = speed_fraction(car->speed);
    const f32 ion = pod->ion_left > 0.0f || pod->ion_right > 0.0f ? 0.5f : 1.0f;
    // Overall engine audibility: 0 while crashed, otherwise 0.5 with any ion and times 0.08 while
    // stalled; stalled with ion gives 0.04.
    const f32 h = pod->crash_left > 0.0f ? 0.0f : ion * (pod->stall > 0.0f ? 0.08f : 1.0f);
    const f32 k = expf(-6.0f * dt);
    // The engine and cruise layers duck to 0.41 under the announcer and to 0.46 under banter.
    const f32 duck = a->announcer.speaking ? 0.41f : (a->banter_active ? 0.46f : 1.0f);
    for (u32 e = 0; e < 2; ++e) {
        const u32 kind = e == 0 ? pod->engine_left : pod->engine_right;
        // With twin throttle, each engine follows its own action input unless the AI drives.
        f32 throttle = !pod->twin_throttle || car->ai_driven ? car->throttle : (e == 0 ? actions->left_engine : actions->right_engine);
        if (car->held || pod->stall > 0.0f || pod->crash_left > 0.0f) throttle = 0.0f;
        // Requiring h above 0.5 rules out crash, stall and any ion, since each of those leaves h
        // at 0.5 or below.
        const b32 boost = a->boost_on && h > 0.5f && throttle > 0.1f;
        DvEngineResponse* r = &a->engine_response[e];
        dv_pod_engine_response(r, s, throttle, car->body_accel[2], boost, dt);

        const f32 ion_e = e == 0 ? pod->ion_left : pod->ion_right;
        // An engine under its own ion value drops to a fifth.
        const f32 level = duck * h * (ion_e > 0.0f ? 0.2f : 1.0f);
        // Roar scales the gain between 0.3x and 1x, then a further 1.15x applies.
        const f32 engine_target = (0.7f * r->roar + 0.3f) * r->gain * level * 1.15f;
        a->throttle_gain[e] = approach(a->throttle_gain[e], engine_target, engine_target > a->throttle_gain[e] ? 14.0f : 8.0f, dt);
        // Cruise fades as roar rises: at speed 1, the target is 0.31*level with roar 0 and
        // 0.0775*level with roar 1.
        const f32 cruise_target = (0.24f * r->speed + 0.07f - (0.18f * r->roar * r->speed + 0.0525f * r->roar)) * level;
        a->cruise_gain[e] += (1.0f - k) * (cruise_target - a->cruise_gain[e]);

        // A change of engine kind stops the old voice, so the start check below plays the new
        // kind's clip.
        if (kind != a->engine_kind[e]) {
            audio_voice_stop(m, a->engine_voices[e], 0.12f);
            a->engine_voices[e] = 0;
            a->engine_kind[e] = kind;
        }
        f32 factor = 1.0f;
        const u32 clip = dv_pod_engine_clip(kind, &factor);
        const f32 pan = e == 0 ? -0.26f : 0.26f;
        // The response pitch is floored at 0.7 before the kind's factor applies.
        const f32 pitch = factor * fmaxf(r->pitch, 0.7f);
        if (!audio_voice_is_playing(m, a->engine_voices[e])) {
            a->engine_voices[e] = play_loop(m, a->engine_clips[clip], 0.001f, pitch, pan, 0.12f);
            if (a->engine_voices[e]) a->engine_starts[e] += 1;
        }
        audio_voice_set_volume(m, a->engine_voices[e], a->throttle_gain[e]);
        audio_voice_set_pitch(m, a->engine_voices[e], pitch);

        // The right cruise layer uses slightly different coefficients from the left, so the two
        // are never at exactly the same pitch.
        const f32 cruise_pitch = e == 0 ? factor * (0.3f * r->speed + 0.78f) : factor * (0.3045f * r->speed + 0.7917f);
        if (!audio_voice_is_playing(m, a->cruise_voices[e]))
            a->cruise_voices[e] = play_loop(m, a->cruise_clip, 0.001f, cruise_pitch, pan, 0.2f);
        audio_voice_set_volume(m, a->cruise_voices[e], a->cruise_gain[e]);
        audio_voice_set_pitch(m, a->cruise_voices[e], cruise_pitch);
    }

    const DvEngineResponse* left = &a->engine_response[0];
    const DvEngineResponse* right = &a->engine_response[1];
    // A minimum health of 0.2 or below maps to 0, and 0.7 or above maps to 1.
    const f32 health = clampf(2.0f * min_health(pod) - 0.4f, 0.0f, 1.0f);
    const b32 crashed = pod->crash_left > 0.0f;
    const f32 charge = pod->boost_charge;
    // Family 0 quietens with the left engine's speed and with the combined load of both engines;
    // at rest and idle its target is 0.1*h.
    dv_pod_audio_loop(a, 0, 0.1f * (1.0f - 0.35f * left->speed) * (1.0f - 0.35f * (left->load + right->load)) * h, 0.9f, dt);
    dv_pod_audio_loop(a, 4, a->boost_on ? 0.2f : 0.0f, 0.94f, dt);
    // Grows as health falls: a health term of 1 gives 0 and a term of 0 gives 0.17.
    dv_pod_audio_loop(a, 9, 0.17f - (0.51f - 0.34f * health) * health * health, 0.95f, dt);
    dv_pod_audio_loop(a, 15, crashed ? 0.0f : (car->grounded ? 0.075f : 0.025f), 1.0f, dt);
    dv_pod_audio_loop(a, 17, 0.055f * s * s, 1.0f, dt);
    dv_pod_audio_loop(a, 18, pod->drifting ? 0.14f * s : 0.0f, 1.0f, dt);
    dv_pod_audio_loop(a, 20, 0.12f * pod->draft, 0.9f + 0.2f * pod->draft, dt);
    dv_pod_audio_loop(a, 23, 0.09f * s * s, 0.85f, dt);
    dv_pod_audio_loop(a, 24, car->grounded ? 0.035f * s : 0.0f, 0.88f, dt);
    // Plays only while charging strictly between 0 and 1 and not boosting, with pitch rising as
    // the charge grows.
    dv_pod_audio_loop(a, 26, !a->boost_on && charge > 0.0f && charge < 1.0f ? 0.09f : 0.0f, 0.85f + 0.35f * charge, dt);
    dv_pod_audio_loop(a, 30, pod->heat > 0.72f ? 0.18f : 0.0f, 1.0f, dt);
    dv_pod_audio_loop(a, 33, pod->repairing && min_health(pod) < 0.995f ? 0.12f : 0.0f, 1.0f, dt);
    // Runs for the 0.25 s after a hit, and only above speed 12.
    dv_pod_audio_loop(a, 38, a->hit_cooldown > 0.0f && car->speed > 12.0f ? 0.13f : 0.0f, 1.0f, dt);
}

// Only the relative velocity along the listener-to-source line counts; sources within 1 unit leave
// v at 0 and a factor of 1. For example, v = -20 gives 343/323 ≈ 1.062.
f32 dv_pod_doppler(const f32* listener_position, const f32* listener_velocity, const f32* position, const f32* velocity) {
    f32 d[3], dist2 = 0.0f, v = 0.0f;
    for (u32 i = 0; i < 3; ++i) {
        d[i] = position[i] - listener_position[i];
        dist2 += d[i] * d[i];
    }
    if (dist2 > 1.0f) {
        const f32 dist = sqrtf(dist2);
        for (u32 i = 0; i < 3; ++i) v += (velocity[i] - listener_velocity[i]) * d[i] / dist;
    }
    // The floor of 100 keeps the denominator positive, and the clamp then limits the shift to
    // ±12%.
    return clampf(343.0f / fmaxf(343.0f + v, 100.0f), 0.88f, 1.12f);
}

static f32 distance3(const f32* a, const f32* b) {
    const f32 x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return sqrtf(x * x + y * y + z * z);
}

void dv_rival_engine_voices(DvAudio* a, const DvStandings* standings, const DvPlayer* player, b32 log) {
    AudioMixer* m = &a->mixer;
    // Slot 0 is never processed; every loop starts at 1.
    f32 distance[DV_MAX_PODS] = {}, adjusted[DV_MAX_PODS] = {};
    b32 playing[DV_MAX_PODS] = {};
    for (u32 slot = 1; slot < DV_MAX_PODS; ++slot) {
        const DvStandingsEntry* e = &standings->entries[slot];
        playing[slot] = audio_voice_is_playing(m, a->rival_voices[slot][0]);
        distance[slot] = distance3(player->position, e->position);
        // A rival already heard counts nearer, so two at about the same distance do not flip-flop.
        adjusted[slot] = distance[slot] - (playing[slot] ? 18.0f : 0.0f);
    }
    for (u32 slot = 1; slot < DV_MAX_PODS; ++slot) {
        const DvStandingsEntry* e = &standings->entries[slot];
        const b32 occupied = e->entity != 0;
        u32 rank = 0;
        for (u32 other = 1; other < DV_MAX_PODS; ++other) {
            if (other == slot || standings->entries[other].entity == 0) continue;
            // Ties go to the lower slot, so occupied slots get distinct ranks and at most three
            // reach rank 0..2.
            if (adjusted[other] < adjusted[slot] || (adjusted[other] == adjusted[slot] && other < slot)) rank += 1;
        }
        const f32 d = distance[slot];
        // Range has hysteresis too: a rival must be within 135 to start and stays heard up to 155,
        // the voice's max_distance.
        const b32 heard = occupied && d < (playing[slot] ? 155.0f : 135.0f) && rank <= 2;
        const f32 doppler = occupied ? dv_pod_doppler(player->position, player->car.velocity, e->position, e->velocity) : 1.0f;

        const f32* vel = e->velocity;
        const f32 w = sqrtf(vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2]);
        f32 side[3] = {0.0f, 0.0f, 0.0f};
        // side is a horizontal perpendicular to the velocity, 2.4 units long; the two engines sit
        // at ±side, so a stationary rival puts both at its centre.
        if (w > 0.0f) {
            side[0] = 2.4f * -vel[2] / w;
            side[2] = 2.4f * vel[0] / w;
        }
        const f32 f = speed_fraction(w);
        for (u32 engine = 0; engine < 2; ++engine) {
            AudioVoiceHandle* voice = &a->rival_voices[slot][engine];
            // An unheard slot stops both voices with a 0.15 s fade and clears their handles.
            if (!heard) {
                audio_voice_stop(m, *voice, 0.15f);
                *voice = 0;
                continue;
            }
            const f32 sign = engine == 0 ? 1.0f : -1.0f;
            const f32 at[3] = {e->position[0] + sign * side[0], e->position[1], e->position[2] + sign * side[2]};
            // A new voice starts at the rival's centre and is moved to its offset point right
            // after.
            if (!audio_voice_is_playing(m, *voice)) {
                AudioPlayParams p = {};
                p.volume = 0.11f;
                p.pitch = 1.0f;
                p.loop = 1;
                p.bus = AUDIO_BUS_SFX;
                p.fade_in = 0.15f;
                p.spatial = 1;
                memcpy(p.position, e->position, sizeof p.position);
                p.atten = AUDIO_ATTEN_LINEAR;
                p.min_distance = 5.0f;
                p.max_distance = 155.0f;
                const u32 kind = engine == 0 ? e->engine_left : e->engine_right;
                *voice = audio_play(m, a->engine_clips[dv_pod_engine_clip(kind, nullptr)], &p);
            }
            audio_voice_set_position(m, *voice, at);
            // Pitch runs from 0.82 to 1.0 with speed, times the Doppler factor.
            audio_voice_set_pitch(m, *voice, (0.82f + 0.18f * f) * doppler);
            // Replaces the 0.11 start volume in the same frame with 0.055..0.12 by speed.
            audio_voice_set_volume(m, *voice, 0.055f + 0.065f * f);
        }

        if (!occupied) continue;
        f32 closing = 0.0f;  // the speed along the line between the two, as the Doppler takes it
        if (d > 1.0f)
            for (u32 i = 0; i < 3; ++i) closing += (e->velocity[i] - player->car.velocity[i]) * (e->position[i] - player->position[i]) / d;
        // The pass-by fires on crossing inward past 12 units with closing speed above 15;
        // rival_distance holds last frame's distance per slot.
        if (d < 12.0f && a->rival_distance[slot] >= 12.0f && fabsf(closing) > 15.0f) {
            // Falls back to cue family 19 when the game sound reports it did not play.
            if (!dv_game_sound_play(a, DV_SOUND_PASS_BY, 0.3f, e->position, 1, AUDIO_BUS_SFX, 0)) dv_pod_audio_cue(a, 19, 0.3f, 0.6f, 0, log);
        }
        a->rival_distance[slot] = d;
    }
}

static void pod_audio_pause(DvAudio* a, b32 paused) {
    AudioMixer* m = &a->mixer;
    for (u32 e = 0; e < 2; ++e) {
        audio_voice_set_paused(m, a->engine_voices[e], paused, 0.02f);
        audio_voice_set_paused(m, a->cruise_voices[e], paused, 0.02f);
    }
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) {
        audio_voice_set_paused(m, a->cues[c].loop_voice, paused, 0.02f);
        audio_voice_set_paused(m, a->cues[c].shot_voices[0], paused, 0.02f);
        audio_voice_set_paused(m, a->cues[c].shot_voices[1], paused, 0.02f);
    }
    for (u32 slot = 1; slot < DV_MAX_PODS; ++slot)
        for (u32 e = 0; e < 2; ++e) audio_voice_set_paused(m, a->rival_voices[slot][e], paused, 0.02f);
}

void dv_pod_audio_update(DvAudio* a, const DvPod* pod, const DvPlayer* player, const DvFlow* flow,
                         const DvStandings* standings, const DvActions* actions) {
    if (!a->bank_ready || !player->present || !a->stream_started) {
        // The gameplay sounds and the music read this copy as the pod of the frame, and they may
        // run without the imported bank: keep it current while these voices are not in use.
        a->prev_pod = *pod;
        return;
    }
    const b32 paused = flow->paused != 0;
    // Pausing is applied only when the state changes, so each 0.02 s fade runs once.
    if (paused != (a->paused != 0)) {
        pod_audio_pause(a, paused);
        a->paused = paused;
    }
    // While paused nothing advances: cooldowns, events and prev_pod all wait.
    if (paused) return;

    const f32 dt = fmaxf(flow->sim_dt, 0.0f);
    // Cooldowns tick before the events, so a cooldown that expires this frame allows a cue in the
    // same frame.
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) a->cues[c].cooldown = fmaxf(a->cues[c].cooldown - dt, 0.0f);
    a->hit_cooldown = fmaxf(a->hit_cooldown - dt, 0.0f);

    // Rear view turns the listener round, so what was on the left is heard on the right.
    const f32 sign = actions->rear_view ? -1.0f : 1.0f;
    const f32 forward[3] = {sign * player->car.forward[0], sign * player->car.forward[1], sign * player->car.forward[2]};
    // Up stays fixed to world Y whatever the car's orientation.
    const f32 up[3] = {0.0f, 1.0f, 0.0f};
    audio_set_listener(&a->mixer, player->position, forward, up);

    // Order matters: the events set boost_on and hit_cooldown, which the engine voices read in the
    // same frame.
    pod_audio_events(a, pod, player, flow);
    pod_engine_voices(a, pod, player, flow, actions);
    dv_rival_engine_voices(a, standings, player, 0);

    // The audition value is 1-based with 0 meaning none; the cooldown is cleared so the cue can
    // play, but the no-retrigger rule can still block it.
    if (a->audition_cue) {
        const u32 cue = a->audition_cue - 1;
        if (cue < DV_AUDIO_CUE_FAMILIES) {
            a->cues[cue].cooldown = 0.0f;
            dv_pod_audio_cue(a, cue, 0.5f, 0.0f, 0, 1);
        }
        // Cleared even when out of range, so a bad value is not retried.
        a->audition_cue = 0;
    }
}

void dv_audio_imported_update(EcsIter* it) {
    DvAudio* audio = (DvAudio*)it->singletons[0];
    const DvPlayer* player = (const DvPlayer*)it->singletons[2];
    const DvFlow* flow = (const DvFlow*)it->singletons[3];
    const DvStandings* standings = (const DvStandings*)it->singletons[4];
    const DvActions* actions = (const DvActions*)it->singletons[5];
    // Any missing singleton skips the whole frame.
    if (!audio || !player || !flow || !standings || !actions) return;
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(it->world, DvPod);
    for (u32 i = 0; i < it->count; ++i) {
        const DvPod* pod = (const DvPod*)ecs_get(it->world, it->entities[i], pod_id);
        // Entities without a DvPod component are skipped.
        if (pod) dv_pod_audio_update(audio, pod, player, flow, standings, actions);
    }
}
