/*
 * Plays the gameplay sounds: one-shots for combat events and player changes, loops ranked by
 * loudness, distance and occlusion handling, and a lowpass for dust. Loading maps a bank asset's
 * entries into per-sound variants and distant variants, and dv_game_audio_check then waits until
 * every source is playable before setting ready. Each frame, dv_game_audio_update fills a
 * DvGameAudioFrame and dv_game_audio_frame clears the per-sound loudness, pitch and placement.
 * Race start, flow, events, player state, world loops and ambience then request loops, occlusion
 * is probed under a shared budget, and dv_game_audio_voice_budget sets the loop voices last. Loops
 * must be requested again every frame or they fade out, and a console command queues one sound to
 * audition on the next frame.
 */
#include "dravella/dv_game_audio.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "dravella/dv_audio_bank.h"
#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_look.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/kx_command_registry.h"
#include "engine/physics/physics_query.h"
#include "lib/log.h"

#define DV_GAME_FAR_M 55.0f         // beyond this a sound's distant variant plays
// Gain for an occluded one-shot, and the loop gain set by an occluded probe result.
#define DV_GAME_OCCLUDED_GAIN 0.42f
// Seconds before one loop's position may be probed again.
#define DV_GAME_PROBE_INTERVAL_S 0.2f
#define DV_GAME_NEAR_M 5.0f  // one-shots attenuate from here; closer points are never occluded

// ---------------------------------------------------------------------------------------------
// Loading

void dv_game_audio_bank_map(DvAudio* audio, AssetSystem* assets, const DvAudioBankAsset* bank) {
    // Each bank entry targets a cue index. Below DV_GAME_SOUND_COUNT it adds a variant to that
    // sound; from DV_GAME_SOUND_COUNT up to twice that it sets the distant variant for cue -
    // DV_GAME_SOUND_COUNT; anything larger is ignored.
    DvGameSounds* gs = &audio->game;
    u32 count = 0;
    b32 refused = 0;
    const DvAudioBankEntry* entries = dv_audio_bank_entries(bank, &count, &refused);
    if (refused) LOG_WARN("dravella", "Gameplay sound bank holds no bank entries%", fa_cstr(""));
    for (u32 i = 0; i < count; ++i) {
        const u32 cue = entries[i].cue;
        if (cue >= 2 * DV_GAME_SOUND_COUNT) continue;
        // Variants past DV_AUDIO_CUE_VARIANTS are dropped; a second distant entry for one sound
        // replaces the first.
        if (cue < DV_GAME_SOUND_COUNT && gs->sounds[cue].variant_count >= DV_AUDIO_CUE_VARIANTS) continue;
        String path = {};
        // A path that fails the blob check stays empty and is then refused below.
        if (asset_blob_string_ok(bank, &entries[i].clip.path)) path = blob_string_get(&entries[i].clip.path);
        // One leading '/' is dropped before the path check and the clip lookup.
        if (path.len > 0 && path.value[0] == '/') {
            path.value += 1;
            path.len -= 1;
        }
        if (!dv_audio_clip_path_ok(path.value, path.len)) {
            LOG_WARN("dravella", "Gameplay sound clip path refused; sound % keeps its fallback", fa_u32(cue));
            continue;
        }
        const AudioSourceHandle source = audio_source_from_clip(&audio->mixer, assets, path.value);
        if (cue < DV_GAME_SOUND_COUNT) {
            DvAudioCue* c = &gs->sounds[cue];
            c->sources[c->variant_count++] = source;
            gs->variants += 1;
        } else {
            gs->distant[cue - DV_GAME_SOUND_COUNT] = source;
        }
    }
    // mapped is set even when no entry landed, so dv_game_audio_check then fails on the first
    // empty cue rather than waiting forever.
    for (u32 i = 0; i < DV_GAME_SOUND_COUNT; ++i) gs->occlusion_gain[i] = 1.0f;
    gs->mapped = 1;
}

// 1: playable; 0: still loading; -1: failed.
static i32 dv_game_source_state(DvAudio* audio, AssetSystem* assets, AudioSourceHandle h) {
    // An unknown handle, or a clip asset that failed, gives -1; a known source without a sample
    // rate yet is still loading.
    const AudioSource* s = audio_source_get(&audio->mixer, h);
    if (!s) return -1;
    if (s->clip && asset_get_state(assets, s->clip) == ASSET_STATE_FAILED) return -1;
    return audio_source_sample_rate(&audio->mixer, h) ? 1 : 0;
}

static void dv_game_fail(DvGameSounds* gs, const char* what, u32 sound) {
    gs->failed = 1;
    LOG_ERROR("dravella", "%: %", fa_cstr(what), fa_u32(sound));
}

void dv_game_audio_load_step(DvAudio* audio, AssetSystem* assets, f32 weather_level, u32 world) {
    DvGameSounds* gs = &audio->game;
    // Weather and world are stored on every call, even once ready, so the ambience loops follow
    // the current values.
    gs->weather_level = weather_level;
    gs->world = world;
    // Loading stops for good once ready or failed; a null asset system just waits.
    if (gs->ready || gs->failed || !assets) return;
    const u32 state = asset_get_state(assets, gs->bank);
    if (state == ASSET_STATE_FAILED) {
        // A missing bank is the ordinary case without sound files: the fallbacks play, as for the
        // imported bank, so this is a warning rather than an error.
        gs->failed = 1;
        LOG_WARN("dravella", "Gameplay sound bank failed%", fa_cstr(""));
        return;
    }
    if (state != ASSET_STATE_READY) return;
    // The bank is mapped only once; a ready bank with no blob is tried again on a later call.
    if (!gs->mapped) {
        const DvAudioBankAsset* bank = (const DvAudioBankAsset*)asset_get_blob(assets, gs->bank);
        if (!bank) return;
        dv_game_audio_bank_map(audio, assets, bank);
    }
    dv_game_audio_check(audio, assets);
}

void dv_game_audio_check(DvAudio* audio, AssetSystem* assets) {
    DvGameSounds* gs = &audio->game;
    // Every cue needs at least one variant, and each variant and distant variant must be playable.
    // Any failure marks the whole set failed, and any source still loading returns so the next
    // call retries from the first cue.
    if (gs->ready || gs->failed || !gs->mapped) return;
    for (u32 i = 0; i < DV_GAME_SOUND_COUNT; ++i) {
        const DvAudioCue* c = &gs->sounds[i];
        if (c->variant_count == 0) return dv_game_fail(gs, "Gameplay sound cue missing", i);
        for (u32 v = 0; v < c->variant_count; ++v) {
            const i32 s = dv_game_source_state(audio, assets, c->sources[v]);
            if (s < 0) return dv_game_fail(gs, "Gameplay sound source failed", i);
            if (s == 0) return;
        }
        if (gs->distant[i]) {
            const i32 s = dv_game_source_state(audio, assets, gs->distant[i]);
            if (s < 0) return dv_game_fail(gs, "Distant sound source failed", i);
            if (s == 0) return;
        }
    }
    gs->ready = 1;
}

// Looks a resource up by name and returns null when no resource has that name (id 0).
template <typename T>
static T* dv_game_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// The look's eased weather amount; no look is clear weather.
static f32 dv_game_weather(const DvLook* look) { return look ? look->weather_level : 0.0f; }

// Without DvCircuits the world is 0; without DvLook the weather is 0.
void dv_game_audio_load(EcsWorld* w) {
    DvAudio* audio = dv_audio_get(w);
    if (!audio) return;
    const DvCircuits* circuits = dv_game_res<DvCircuits>(w, "DvCircuits");
    dv_game_audio_load_step(audio, dv_game_res<AssetSystem>(w, "AssetSystem"), dv_game_weather(dv_game_res<DvLook>(w, "DvLook")),
                            circuits ? circuits->current : 0);
}

// ---------------------------------------------------------------------------------------------
// One-shots

f32 dv_game_sound_max_distance(u32 sound) {
    // Maximum hearing distance by sound index: 260 for one group, 45 for another and 180 for all
    // the rest. Spatial one-shots at or beyond it are culled before playing.
    switch (sound) {
    case 2:
    case 36:
    case 41: return 260.0f;
    case 20:
    case 35:
    case 55: return 45.0f;
    default: return 180.0f;
    }
}

static f32 dv_game_distance(const f32 a[3], const f32 b[3]) {
    const f32 x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return sqrtf(x * x + y * y + z * z);
}

i32 dv_game_sound_play(DvAudio* audio, u32 sound, f32 volume, const f32 position[3], b32 spatial, u32 bus, b32 occluded) {
    DvGameSounds* gs = &audio->game;
    // Returns 0 only when the set is not ready, the index is out of range or the volume is not
    // positive (NaN included, by the negated comparison). Every other case returns 1, even when
    // distance or cooldown drops the sound.
    if (!gs->ready || sound >= DV_GAME_SOUND_COUNT || !(volume > 0.0f)) return 0;
    static const f32 kOrigin[3] = {0, 0, 0};
    // A null position plays at the origin; non-spatial sounds get distance 0 anyway.
    if (!position) position = kOrigin;
    const f32 max_distance = dv_game_sound_max_distance(sound);
    const f32 distance = spatial ? dv_game_distance(gs->listener, position) : 0.0f;
    if (distance >= max_distance) return 1;
    DvAudioCue* c = &gs->sounds[sound];
    // During a cue's cooldown further plays are counted as suppressed. On the SFX bus, a second
    // play 0.1 s after the first is dropped because the cooldown is 0.18 s.
    if (c->cooldown > 0.0f) {
        gs->suppressed += 1;
        return 1;
    }
    // Variants play round robin; variant_count is above zero here because ready requires one
    // variant per cue.
    AudioSourceHandle source = c->sources[c->next_variant % c->variant_count];
    c->next_variant += 1;
    // Beyond DV_GAME_FAR_M, or when occluded, the distant variant replaces the chosen one if it
    // exists. Occlusion also scales volume by DV_GAME_OCCLUDED_GAIN, so 0.5 becomes 0.21.
    if (distance > DV_GAME_FAR_M || occluded) {
        if (gs->distant[sound]) {
            source = gs->distant[sound];
            gs->distant_plays += 1;
        }
        if (occluded) {
            gs->occluded += 1;
            volume *= DV_GAME_OCCLUDED_GAIN;
        }
    }
    // One-shots played here share a ring of voice slots. The oldest slot is reused and its voice
    // stopped with a 15 ms fade, so at most DV_GAME_SOUND_RING of them overlap.
    AudioVoiceHandle* slot = &gs->ring[gs->ring_next % DV_GAME_SOUND_RING];
    gs->ring_next += 1;
    audio_voice_stop(&audio->mixer, *slot, 0.015f);
    AudioPlayParams p = {};
    p.volume = volume;
    p.pitch = 1.0f;
    p.bus = bus;
    p.fade_in = 0.003f;
    p.spatial = spatial;
    memcpy(p.position, position, sizeof p.position);
    p.atten = AUDIO_ATTEN_LINEAR;
    // Linear attenuation runs from DV_GAME_NEAR_M out to the sound's own max distance.
    p.min_distance = DV_GAME_NEAR_M;
    p.max_distance = max_distance;
    *slot = audio_play(&audio->mixer, source, &p);
    c->plays += 1;
    gs->plays += 1;
    c->cooldown = bus == AUDIO_BUS_UI ? 0.08f : 0.18f;
    return 1;
}

// A non-spatial one-shot.
static void dv_game_flat(DvAudio* audio, u32 sound, f32 volume, u32 bus) {
    dv_game_sound_play(audio, sound, volume, nullptr, 0, bus, 0);
}

b32 dv_game_audio_occluded(DvGameSounds* gs, const PhysicsWorld* physics, const f32 point[3]) {
    // Each probe costs one unit of the per-frame budget; with none left, or without physics, the
    // point counts as clear. Points within DV_GAME_NEAR_M of the listener are never probed.
    if (gs->probe_budget == 0 || !physics) return 0;
    if (dv_game_distance(gs->listener, point) <= DV_GAME_NEAR_M) return 0;
    gs->probe_budget -= 1;
    gs->probes += 1;
    // The ray runs from 1.5 above the listener to 0.8 above the point, and the budget is spent
    // whether or not it hits. The point counts as occluded only when the hit lies more than 2 from
    // the raised end, so geometry right at the source does not muffle it.
    const v3 from = {gs->listener[0], gs->listener[1] + 1.5f, gs->listener[2]};
    const v3 to = {point[0], point[1] + 0.8f, point[2]};
    PhysicsRayHit hit = {};
    u32 id = 0;
    if (!physics_raycast(&from, &to, physics, 0, &hit, &id)) return 0;
    const f32 hit_point[3] = {hit.point.x, hit.point.y, hit.point.z};
    const f32 raised[3] = {to.x, to.y, to.z};
    return dv_game_distance(hit_point, raised) > 2.0f;
}

// ---------------------------------------------------------------------------------------------
// Loops

// An unplaced candidate that is louder than what the sound already wants takes it off the map.
static void dv_game_loop_flat(DvGameSounds* gs, u32 sound, f32 loudness) {
    // Strictly louder wins, so the first of two equal candidates keeps the sound; a flat candidate
    // also replaces a placed one.
    if (!(loudness > gs->loudness[sound])) return;
    gs->loudness[sound] = loudness;
    gs->spatial[sound] = 0;
    memset(gs->position[sound], 0, sizeof gs->position[sound]);
}

// A placed candidate takes a sound nobody wants yet or one that is already placed; 1 when it moved
// the sound's position.
static b32 dv_game_loop_placed(DvGameSounds* gs, u32 sound, f32 loudness, const f32 at[3]) {
    if (!(loudness > 0.0f)) return 0;
    // A sound already claimed by an unplaced candidate stays unplaced for the rest of the frame,
    // however loud a placed candidate is.
    if (gs->loudness[sound] != 0.0f && !gs->spatial[sound]) return 0;
    if (!(loudness > gs->loudness[sound])) return 0;
    gs->loudness[sound] = loudness;
    gs->spatial[sound] = 1;
    memcpy(gs->position[sound], at, sizeof gs->position[sound]);
    return 1;
}

static f32 dv_game_proximity(const DvGameSounds* gs, const f32 at[3], f32 range) {
    // Linear falloff clamped to 0..1: at 65 from the listener with range 130 it gives 0.5, and at
    // or beyond range it gives 0.
    const f32 p = 1.0f - dv_game_distance(gs->listener, at) / range;
    return p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p);
}

static f32 dv_game_doppler(const f32 listener[3], const f32 listener_velocity[3], const f32 at[3], const f32 velocity[3]) {
    const f32 d = dv_game_distance(listener, at);
    f32 v = 0.0f;
    // v is the relative velocity along the listener-to-source direction, positive when the two
    // move apart.
    if (d > 1e-6f) {
        for (u32 k = 0; k < 3; ++k) v += (velocity[k] - listener_velocity[k]) * (at[k] - listener[k]) / d;
    }
    // Pitch is 343 / (343 + v) with the divisor floored at 100, then clamped to 0.88..1.12.
    // Closing at 30 gives 343/313, about 1.096; separating at 60 gives 0.851, which is clamped to
    // 0.88.
    const f32 den = 343.0f + v;
    f32 pitch = 343.0f / (den > 100.0f ? den : 100.0f);
    return pitch < 0.88f ? 0.88f : (pitch > 1.12f ? 1.12f : pitch);
}

// Loop sound for an active hazard by kind, with one shared index for every other kind.
static u32 dv_game_hazard_sound(u32 kind) {
    switch (kind) {
    case DV_HAZARD_LAVA_VENT: return 32;
    case DV_HAZARD_BRIDGE: return 3;
    case DV_HAZARD_CROSSWIND: return 58;
    default: return 42;
    }
}

static void dv_game_world_loops(DvAudio* audio, const DvGameAudioFrame* in) {
    DvGameSounds* gs = &audio->game;
    const DvCombat* combat = in->combat;
    if (!combat) return;
    i32 claimed_by[DV_GAME_SOUND_COUNT];  // the projectile whose position a loop holds
    for (u32 i = 0; i < DV_GAME_SOUND_COUNT; ++i) claimed_by[i] = -1;
    for (u32 i = 0; i < DV_COMBAT_PROJECTILES; ++i) {
        const DvProjectile* p = &combat->projectiles[i];
        // Dead projectiles and the twin cannon make no loop. Leader seekers use one sound and all
        // other kinds another.
        if (!(p->life > 0.0f) || p->kind == DV_PROJ_TWIN_CANNON) continue;
        const u32 sound = p->kind == DV_PROJ_LEADER_SEEKER ? 45 : 14;
        // claimed_by keeps the last projectile that moved the sound's position, which is the
        // loudest so far.
        if (dv_game_loop_placed(gs, sound, 0.22f * dv_game_proximity(gs, p->position, 130.0f), p->position))
            claimed_by[sound] = (i32)i;
        // A projectile with no target also adds an unplaced candidate heard up to 250 away.
        if (p->target == 0) dv_game_loop_flat(gs, 56, 0.25f * dv_game_proximity(gs, p->position, 250.0f));
    }
    for (u32 i = 0; i < DV_COMBAT_FIELDS; ++i) {
        const DvField* f = &combat->fields[i];
        if (f->time_left > 0.0f) dv_game_loop_placed(gs, 18, 0.2f * dv_game_proximity(gs, f->position, 55.0f), f->position);
    }
    for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) {
        const DvTurret* t = &combat->turrets[i];
        if (t->target < DV_COMBAT_NO_RACER) dv_game_loop_placed(gs, 52, 0.14f * dv_game_proximity(gs, t->position, 140.0f), t->position);
    }
    // Drones are silent when items are off or in a trial.
    const b32 drones = !combat->items_off && !combat->trial;
    for (u32 i = 0; drones && i < DV_COMBAT_DRONES; ++i) {
        const DvSupplyDrone* d = &combat->drones[i];
        if (d->respawn <= 0.0f) dv_game_loop_placed(gs, 47, 0.09f * dv_game_proximity(gs, d->position, 40.0f), d->position);
    }
    for (u32 i = 0; i < DV_COMBAT_MINES; ++i) {
        const DvMine* m = &combat->mines[i];
        // Mines join only once they are 0.7 s old, as an unplaced candidate.
        if (m->active && m->age >= 0.7f) dv_game_loop_flat(gs, 56, 0.2f * dv_game_proximity(gs, m->position, 45.0f));
    }
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) {
        const DvHazard* h = &combat->hazards[i];
        // Hazards are heard only from 5 s up to 10 s of their time.
        if (h->time >= 5.0f && h->time < 10.0f)
            dv_game_loop_placed(gs, dv_game_hazard_sound(h->kind), 0.18f * dv_game_proximity(gs, h->position, 160.0f), h->position);
    }
    static const f32 kStill[3] = {0, 0, 0};
    // Without a player, the listener counts as still for doppler.
    const f32* own_velocity = in->player ? in->player->car.velocity : kStill;
    for (u32 s = 0; s < DV_GAME_SOUND_COUNT; ++s) {
        // Pitch is set only for projectile sounds still placed at this point; every other sound
        // keeps the pitch of 1 set at frame start.
        if (claimed_by[s] < 0 || !gs->spatial[s]) continue;
        const DvProjectile* p = &combat->projectiles[claimed_by[s]];
        gs->pitch[s] = dv_game_doppler(gs->listener, own_velocity, p->position, p->velocity);
    }
    // Drone pass-by: a drone that came within 12 m of a fast player.
    for (u32 i = 0; drones && i < DV_COMBAT_DRONES; ++i) {
        const DvSupplyDrone* d = &combat->drones[i];
        const f32 distance = dv_game_distance(gs->listener, d->position);
        // The pass-by plays on the frame a drone crosses inside 12, judged against last frame's
        // distance, and only when the player moves faster than 20. Distances are stored every
        // frame, so it cannot repeat until the drone leaves and returns.
        if (d->respawn <= 0.0f && distance < 12.0f && gs->drone_distance[i] >= 12.0f && in->player && in->player->car.speed > 20.0f)
            dv_game_sound_play(audio, 37, 0.2f, d->position, 1, AUDIO_BUS_SFX, 0);
        gs->drone_distance[i] = distance;
    }
}

void dv_game_audio_voice_budget(DvAudio* audio, f32 dt) {
    // Turns this frame's loudness requests into loop voices. Only the DV_GAME_LOOPS_HEARD loudest
    // sounds get a target, with ties going to the lower index, so at equal loudness sound 3
    // outranks sound 7. Each gain eases toward target times occlusion gain.
    DvGameSounds* gs = &audio->game;
    AudioMixer* m = &audio->mixer;
    // Smoothing factor: at dt = 1/60 s it is about 0.080, so gain closes about 8% of the gap per
    // frame.
    const f32 k = 1.0f - expf(-5.0f * dt);
    gs->loops = 0;
    for (u32 i = 0; i < DV_GAME_SOUND_COUNT; ++i) {
        u32 rank = 0;
        for (u32 j = 0; j < DV_GAME_SOUND_COUNT; ++j) {
            if (gs->loudness[j] > gs->loudness[i] || (gs->loudness[j] == gs->loudness[i] && j < i)) rank += 1;
        }
        f32 target = rank >= DV_GAME_LOOPS_HEARD ? 0.0f : gs->loudness[i];
        // loops counts heard sounds before occlusion scaling.
        if (target > 0.0f) gs->loops += 1;
        target *= gs->occlusion_gain[i];
        DvAudioCue* c = &gs->sounds[i];
        c->gain += k * (target - c->gain);
        // A voice is stopped only once its target is zero and its gain has faded below 0.003.
        if (target == 0.0f && c->gain < 0.003f) {
            audio_voice_stop(m, c->loop_voice, 0.1f);
            c->loop_voice = 0;
            continue;
        }
        const AudioVoice* v = audio_voice_get(m, c->loop_voice);
        // A voice whose spatial mode no longer matches the request is stopped and replaced.
        if (v && (v->spatial != 0) != (gs->spatial[i] != 0)) {
            audio_voice_stop(m, c->loop_voice, 0.15f);
            v = nullptr;
        }
        if (!v) {
            AudioPlayParams p = {};
            // New voices start at no less than 0.001 and fade in; loops always use the first
            // variant.
            p.volume = c->gain > 0.001f ? c->gain : 0.001f;
            p.pitch = 1.0f;
            p.loop = 1;
            p.bus = AUDIO_BUS_SFX;
            p.fade_in = 0.15f;
            p.spatial = gs->spatial[i];
            memcpy(p.position, gs->position[i], sizeof p.position);
            p.atten = AUDIO_ATTEN_LINEAR;
            p.min_distance = 8.0f;
            p.max_distance = 180.0f;
            c->loop_voice = audio_play(m, c->sources[0], &p);
            if (c->loop_voice) c->loop_starts += 1;
        }
        // Volume, position and pitch are pushed every frame, so the smoothed gain and doppler
        // reach the voice.
        audio_voice_set_volume(m, c->loop_voice, c->gain);
        audio_voice_set_position(m, c->loop_voice, gs->position[i]);
        audio_voice_set_pitch(m, c->loop_voice, gs->pitch[i]);
    }
}

// Runs on the mixed, interleaved stereo buffer: a one-pole lowpass per channel, blended with the
// dry signal by lowpass_mix.
void dv_audio_lowpass(void* user, f32* samples, u32 frame_count, u32 sample_rate) {
    DvGameSounds* gs = (DvGameSounds*)user;
    if (!gs || frame_count == 0) return;
    const f32 mix = gs->lowpass_mix;
    // With the mix near zero the buffer is left alone and the filter state jumps to the last
    // sample, so turning the filter back on starts without a step.
    if (mix < 0.0001f) {
        gs->lowpass_state[0] = samples[(frame_count - 1) * 2];
        gs->lowpass_state[1] = samples[(frame_count - 1) * 2 + 1];
        return;
    }
    // The coefficient depends on the sample rate, with 0 treated as 48000; at 48000 it is about
    // 0.42.
    const f32 a = 1.0f - exp2f(-38071.824f / (f32)(sample_rate ? sample_rate : 48000));
    for (u32 i = 0; i < frame_count; ++i) {
        for (u32 ch = 0; ch < 2; ++ch) {
            f32* x = &samples[i * 2 + ch];
            gs->lowpass_state[ch] += a * (*x - gs->lowpass_state[ch]);
            *x += mix * (gs->lowpass_state[ch] - *x);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The frame

static void dv_game_race_start(DvAudio* audio, const DvGameAudioFrame* in) {
    // Resyncs the event cursor, previous pod, rank and player serials to current values and clears
    // the wrong-way flag, so a new race does not replay earlier events or changes. Sound 54 plays
    // at a countdown only when a race starts again, not on the first start.
    DvGameSounds* gs = &audio->game;
    gs->event_cursor = in->combat ? in->combat->event_count : 0;
    gs->prev_pod = audio->prev_pod;
    gs->rank = in->standings ? in->standings->entries[0].rank : 0;
    if (in->player) {
        gs->respawn_serial = in->player->car.respawn_serial;
        gs->style_event_serial = in->player->style.events;
        gs->style_break_serial = in->player->style.break_events;
        gs->style_surge_count = in->player->style.surges;
    }
    gs->wrong_way = 0;
    if (gs->started && in->flow->state == DV_FLOW_COUNTDOWN) dv_game_flat(audio, 54, 0.35f, AUDIO_BUS_UI);
    gs->started = 1;
}

static void dv_game_flow_change(DvAudio* audio, const DvGameAudioFrame* in) {
    DvGameSounds* gs = &audio->game;
    // Cues play only on a state change; flow_state is stored at the end of the frame.
    const u32 state = in->flow->state, old = gs->flow_state;
    if (state == old) return;
    // The pre-race cue plays only when there was a previous state; old is 0 on the first frame.
    if (state == DV_FLOW_PRE_RACE && old != 0) dv_game_flat(audio, 53, 0.3f, AUDIO_BUS_UI);
    if (state == DV_FLOW_PAUSED) dv_game_flat(audio, 53, 0.3f, AUDIO_BUS_UI);
    if (old == DV_FLOW_PAUSED) dv_game_flat(audio, 54, 0.3f, AUDIO_BUS_UI);
    if (state == DV_FLOW_RESULTS) {
        const u32 rank = in->standings ? in->standings->entries[0].rank : 0;
        // A rank above 3 plays the plain finish; ranks 1 to 3, and 0 when standings are missing,
        // play the podium cues.
        if (rank > 3) {
            dv_audio_play(audio, DV_CUE_FINISH, 0.75f, 0);
        } else {
            dv_audio_play(audio, DV_CUE_FINISH_PODIUM, 0.9f, 0);
            dv_game_flat(audio, 9, 0.3f, AUDIO_BUS_SFX);
        }
    }
}

static void dv_game_pause(DvAudio* audio, b32 paused) {
    DvGameSounds* gs = &audio->game;
    AudioMixer* m = &audio->mixer;
    // Loop voices and SFX-bus ring voices pause with a 20 ms fade; UI one-shots keep playing.
    for (u32 i = 0; i < DV_GAME_SOUND_COUNT; ++i) audio_voice_set_paused(m, gs->sounds[i].loop_voice, paused, 0.02f);
    for (u32 i = 0; i < DV_GAME_SOUND_RING; ++i) {
        const AudioVoice* v = audio_voice_get(m, gs->ring[i]);
        if (v && v->bus == AUDIO_BUS_SFX) audio_voice_set_paused(m, gs->ring[i], paused, 0.02f);
    }
    gs->paused = paused;
}

static void dv_game_combat_events(DvAudio* audio, const DvGameAudioFrame* in) {
    DvGameSounds* gs = &audio->game;
    const DvCombat* combat = in->combat;
    if (!combat) return;
    const u64 count = combat->event_count;
    // The cursor is pulled back if the event count went down. When more than
    // DV_GAME_EVENTS_PER_FRAME events are pending, only the newest that many play: with cursor 10,
    // count 50 and a limit of 16, playback starts at 34.
    if (gs->event_cursor > count) gs->event_cursor = count;
    if (count - gs->event_cursor > DV_GAME_EVENTS_PER_FRAME) gs->event_cursor = count - DV_GAME_EVENTS_PER_FRAME;
    for (; gs->event_cursor < count; ++gs->event_cursor) {
        // Events live in a ring of DV_COMBAT_EVENTS, indexed by the running count.
        const DvCombatEvent* e = &combat->events[gs->event_cursor % DV_COMBAT_EVENTS];
        // Events with racer 0 play flat at the listener.
        const b32 spatial = e->racer != 0;
        b32 occluded = 0;
        if (spatial) {
            // Out-of-range events are culled before probing, so they do not spend the probe
            // budget.
            if (e->sound < DV_GAME_SOUND_COUNT && dv_game_distance(gs->listener, e->position) >= dv_game_sound_max_distance(e->sound))
                continue;
            occluded = dv_game_audio_occluded(gs, in->physics, e->position);
        }
        dv_game_sound_play(audio, e->sound, e->volume, e->position, spatial, AUDIO_BUS_SFX, occluded);
    }
}

static void dv_game_player_state(DvAudio* audio, const DvGameAudioFrame* in) {
    DvGameSounds* gs = &audio->game;
    // audio->prev_pod holds this frame's pod, while gs->prev_pod is the copy from the last
    // unpaused frame, so each comparison below fires once per change.
    const DvPod* pod = &audio->prev_pod;
    const DvPod* was = &gs->prev_pod;
    if (pod->shield && pod->shield_behind != was->shield_behind) dv_game_flat(audio, 48, 0.25f, AUDIO_BUS_SFX);
    if (was->shield && !pod->shield) dv_game_flat(audio, 46, 0.65f, AUDIO_BUS_SFX);
    if (was->turbo > 0.0f && !(pod->turbo > 0.0f)) dv_game_flat(audio, 17, 0.25f, AUDIO_BUS_SFX);
    // Only called while racing, which needs a present player, so player is non-null.
    const DvPlayer* player = in->player;
    if (player->progress.wrong_way && !gs->wrong_way) dv_game_flat(audio, 53, 0.65f, AUDIO_BUS_UI);
    gs->wrong_way = player->progress.wrong_way ? 1 : 0;
    if (player->car.respawn_serial != gs->respawn_serial) dv_game_flat(audio, 48, 0.4f, AUDIO_BUS_SFX);
    gs->respawn_serial = player->car.respawn_serial;

    const u32 rank = in->standings ? in->standings->entries[0].rank : 0;
    // Rank changes play a cue only after 5 s of race time and when a rank was already known. The
    // chosen sound then gets a 3 s cooldown, which throttles further rank cues.
    if (gs->rank != 0 && gs->rank != rank && player->progress.race_time > 5.0) {
        const u32 sound = rank < gs->rank ? 54 : 53;
        dv_game_flat(audio, sound, 0.18f, AUDIO_BUS_UI);
        gs->sounds[sound].cooldown = 3.0f;
    }
    gs->rank = rank;

    const DvStyle* style = &player->style;
    // A surge takes priority and holds style cues off for 2 s. An ordinary style event plays only
    // when no hold is active, and then holds for 1.5 s.
    if (style->surges != gs->style_surge_count) {
        dv_game_flat(audio, 9, 0.55f, AUDIO_BUS_SFX);
        dv_game_flat(audio, 44, 0.3f, AUDIO_BUS_SFX);
        gs->hold = 2.0f;
    } else if (style->events != gs->style_event_serial && gs->hold <= 0.0f) {
        if (style->last_kind == DV_STYLE_CLOSE_PASS || style->last_kind == DV_STYLE_TAKEDOWN || style->chain >= 5)
            dv_game_flat(audio, 9, 0.4f, AUDIO_BUS_SFX);
        else
            dv_game_flat(audio, 54, 0.22f, AUDIO_BUS_UI);
        gs->hold = 1.5f;
    }
    if (style->break_events != gs->style_break_serial && style->lost_points != 0) dv_game_flat(audio, 53, 0.3f, AUDIO_BUS_UI);
    // Serials update even when a cue was held off, so skipped events are never played later.
    gs->style_event_serial = style->events;
    gs->style_break_serial = style->break_events;
    gs->style_surge_count = style->surges;

    // Pod loops are requested only while not crashing.
    if (pod->crash_left <= 0.0f) {
        if (pod->shield) dv_game_loop_flat(gs, 47, 0.1f);
        if (pod->hook_time > 0.0f) dv_game_loop_flat(gs, 22, 0.16f);
        if (pod->ion_left > 0.0f || pod->ion_right > 0.0f) dv_game_loop_flat(gs, 14, 0.2f);
        if (pod->dust_time > 0.0f) dv_game_loop_flat(gs, 11, 0.16f);
    }
}

static u32 dv_game_world_sound(u32 world) {
    // Loop sound per world; values past the table fall back to the first entry's sound.
    static const u32 kSounds[7] = {58, 59, 28, 32, 26, 34, 1};
    return world < 7 ? kSounds[world] : 58;
}

static void dv_game_ambience(DvAudio* audio, const DvGameAudioFrame* in, b32 racing) {
    DvGameSounds* gs = &audio->game;
    const u32 state = in->flow->state;
    // Ambience plays during countdown and results as well as while racing.
    const b32 framing = state == DV_FLOW_COUNTDOWN || state == DV_FLOW_RESULTS;
    if (!framing && !racing) return;
    const f32 weather = gs->weather_level;
    // The world bed grows with weather: 0.08 when clear, 0.12 at weather 1.
    dv_game_loop_flat(gs, dv_game_world_sound(gs->world), 0.08f + 0.04f * weather);
    // The weather loop uses sound 11 in worlds 0 and 3 and sound 0 elsewhere, scaled up from zero
    // with weather.
    dv_game_loop_flat(gs, gs->world == 0 || gs->world == 3 ? 11 : 0, 0.08f * weather);
    if (gs->world == 4) dv_game_loop_flat(gs, 14, 0.035f);
    b32 near_start = framing;
    if (!near_start && in->player) {
        const f32 along = in->player->progress.route.lap_distance;
        const f32 lap = in->combat ? in->combat->lap_length : 0.0f;
        // The start loop plays while framing, or within 160 of either end of the lap. Without
        // combat the lap length is 0, and only the first 160 count.
        near_start = along < 160.0f || (lap > 0.0f && lap - along < 160.0f);
    }
    if (near_start) dv_game_loop_flat(gs, 8, 0.08f);
}

static void dv_game_occlusion_pass(DvGameSounds* gs, const PhysicsWorld* physics) {
    // Walks every sound once per frame, round robin from probe_cursor. Unplaced sounds reset to
    // full gain, and a placed sound louder than 0.005 with its timer expired is probed. When the
    // budget runs out the cursor stays put, so that sound is first next frame; sounds not probed
    // keep their last gain.
    for (u32 step = 0; step < DV_GAME_SOUND_COUNT; ++step) {
        const u32 i = gs->probe_cursor % DV_GAME_SOUND_COUNT;
        if (!gs->spatial[i]) {
            gs->occlusion_gain[i] = 1.0f;
        } else if (gs->loudness[i] > 0.005f && gs->probe_timer[i] <= 0.0f) {
            if (gs->probe_budget == 0) return;  // this loop is first in line next frame
            gs->probe_timer[i] = DV_GAME_PROBE_INTERVAL_S;
            gs->occlusion_gain[i] = dv_game_audio_occluded(gs, physics, gs->position[i]) ? DV_GAME_OCCLUDED_GAIN : 1.0f;
        }
        gs->probe_cursor += 1;
    }
}

static void dv_game_audition(DvAudio* audio, const DvGameAudioFrame* in) {
    DvGameSounds* gs = &audio->game;
    const u32 sound = gs->audition_sound;
    // audition_sound is 1-based, with 0 meaning none, and it is cleared so the sound plays once.
    gs->audition_sound = 0;
    const f32* fwd = audio->mixer.listener_forward;
    f32 dir[3] = {fwd[0], fwd[1], fwd[2]};
    // A nonzero side turns the direction to the horizontal perpendicular of forward, scaled by
    // side: side 1 gives (-fwd.z, 0, fwd.x).
    if (gs->audition_side != 0.0f) {
        dir[0] = -gs->audition_side * fwd[2];
        dir[1] = 0.0f;
        dir[2] = gs->audition_side * fwd[0];
    }
    const f32 d = gs->audition_distance;
    const f32 point[3] = {gs->listener[0] + d * dir[0], gs->listener[1] + d * dir[1], gs->listener[2] + d * dir[2]};
    // A positive distance plays spatially with an occlusion probe; distance 0 plays flat on the UI
    // bus.
    if (d > 0.0f)
        dv_game_sound_play(audio, sound - 1, 0.65f, point, 1, AUDIO_BUS_SFX, dv_game_audio_occluded(gs, in->physics, point));
    else
        dv_game_sound_play(audio, sound - 1, 0.65f, point, 0, AUDIO_BUS_UI, 0);
}

void dv_game_audio_frame(DvAudio* audio, const DvGameAudioFrame* in) {
    DvGameSounds* gs = &audio->game;
    // Nothing runs until the sounds are ready, the stream has started and flow is present.
    if (!gs->ready || !audio->stream_started || !in->flow) return;
    const f32 dt = audio->smoothed_dt;
    for (u32 i = 0; i < DV_GAME_SOUND_COUNT; ++i) {
        DvAudioCue* c = &gs->sounds[i];
        // Cooldowns and probe timers count down, floored at zero. Loudness and pitch reset, so
        // each loop must be requested again this frame.
        c->cooldown = c->cooldown - dt > 0.0f ? c->cooldown - dt : 0.0f;
        gs->probe_timer[i] = gs->probe_timer[i] - dt > 0.0f ? gs->probe_timer[i] - dt : 0.0f;
        gs->loudness[i] = 0.0f;
        gs->pitch[i] = 1.0f;
    }
    gs->hold = gs->hold - dt > 0.0f ? gs->hold - dt : 0.0f;
    // The probe budget refills each frame and is shared by events, the occlusion pass and
    // audition.
    gs->probe_budget = DV_GAME_PROBES_PER_FRAME;
    const DvFlow* flow = in->flow;
    const b32 present = in->player && in->player->present;
    // Without a present player, the listener keeps its last position.
    if (present) memcpy(gs->listener, in->player->position, sizeof gs->listener);
    const b32 racing = flow->state == DV_FLOW_RACING && present;

    // A new race serial, or the first frame, resyncs state before any change detection.
    if (!gs->started || flow->races != gs->race_serial) dv_game_race_start(audio, in);
    dv_game_flow_change(audio, in);
    if ((flow->paused != 0) != (gs->paused != 0)) dv_game_pause(audio, flow->paused != 0);
    if (racing) {
        dv_game_combat_events(audio, in);
        dv_game_player_state(audio, in);
        dv_game_world_loops(audio, in);
    } else if (in->combat) {
        gs->event_cursor = in->combat->event_count;
    }
    // While paused, no loops are requested or updated and the previous pod is kept, so changes
    // made during the pause show up after it.
    if (!flow->paused) {
        dv_game_ambience(audio, in, racing);
        dv_game_occlusion_pass(gs, in->physics);
        dv_game_audio_voice_budget(audio, dt);
        // The lowpass mix eases toward 0.35 while racing in dust and toward 0 otherwise, closing
        // about 11% of the gap per frame at 60 Hz.
        const f32 target = racing && audio->prev_pod.dust_time > 0.0f ? 0.35f : 0.0f;
        gs->lowpass_mix += (1.0f - expf(-7.0f * dt)) * (target - gs->lowpass_mix);
        gs->prev_pod = audio->prev_pod;
    }
    if (gs->audition_sound) dv_game_audition(audio, in);
    gs->flow_state = flow->state;
    gs->race_serial = flow->races;
}

// Terms: DvAudio rw, AudioSystem rw, DvPlayer, DvFlow, DvCombat, DvCircuits, DvStandings,
// EcsRigidBodyWorld (read).
void dv_game_audio_update(EcsIter* it) {
    // Singleton slots follow the term order above: 0 DvAudio, 2 DvPlayer, 3 DvFlow, 4 DvCombat, 5
    // DvCircuits, 6 DvStandings and 7 EcsRigidBodyWorld; slot 1 is not read here.
    DvAudio* audio = (DvAudio*)it->singletons[0];
    if (!audio) return;
    const DvCircuits* circuits = (const DvCircuits*)it->singletons[5];
    const EcsRigidBodyWorld* rb = (const EcsRigidBodyWorld*)it->singletons[7];
    DvGameAudioFrame in = {};
    in.player = (const DvPlayer*)it->singletons[2];
    in.flow = (const DvFlow*)it->singletons[3];
    in.combat = (const DvCombat*)it->singletons[4];
    in.standings = (const DvStandings*)it->singletons[6];
    // Occlusion rays test only the rigid-body world's static layer.
    in.physics = rb ? &rb->static_layer : nullptr;
    in.world = circuits ? circuits->current : 0;
    dv_game_audio_frame(audio, &in);
}

// ---------------------------------------------------------------------------------------------
// Console

b32 dv_game_audio_audition(DvGameSounds* sounds, const char* args) {
    // Parses up to three space-separated numbers: sound, distance and side. Trailing characters on
    // a token, a NaN, a fourth value, or a sound that is not an integer from 1 to
    // DV_GAME_SOUND_COUNT rejects the whole line; missing values stay 0.
    f64 v[3] = {0, 0, 0};
    u32 n = 0;
    const char* p = args ? args : "";
    while (n < 3) {
        while (*p == ' ') ++p;
        if (!*p) break;
        char* end = nullptr;
        v[n] = strtod(p, &end);
        if (end == p || (*end && *end != ' ') || v[n] != v[n]) return 0;
        p = end;
        n += 1;
    }
    while (*p == ' ') ++p;
    if (n == 0 || *p || v[0] != floor(v[0]) || v[0] < 1 || v[0] > (f64)DV_GAME_SOUND_COUNT) return 0;
    sounds->audition_sound = (u32)v[0];
    // Distance clamps to 0..300 and side to -1..1, so "12 400 -2" queues sound 12 at 300 on side
    // -1.
    sounds->audition_distance = (f32)(v[1] < 0 ? 0 : (v[1] > 300 ? 300 : v[1]));
    sounds->audition_side = (f32)(v[2] < -1 ? -1 : (v[2] > 1 ? 1 : v[2]));
    return 1;
}

static void dv_game_audio_command(KxCommandContext* ctx, void* user) {
    // Fails with the usage text when audio is missing or the arguments do not parse.
    DvAudio* audio = dv_audio_get((EcsWorld*)user);
    if (!audio || !dv_game_audio_audition(&audio->game, ctx->args)) {
        kx_command_fail(ctx, "usage: audio.game <1..60> in DvSound enum order");
        return;
    }
    kx_command_set_message(ctx, "gameplay sound queued");
}

void dv_game_audio_register_commands(EcsWorld* w) {
    KxCommandDesc desc = {};
    desc.name = "audio.game";
    desc.fn = dv_game_audio_command;
    // The world is passed as user data so the handler can find DvAudio.
    desc.user = w;
    desc.help = "audition a gameplay sound (1..60), optionally at a distance in metres and a side (-1..1)";
    kx_command_register_desc(&desc);
}
