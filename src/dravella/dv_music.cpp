/*
 * Plays an adaptive soundtrack. Tracks load one stem per call into mixer sources; then, each
 * frame, the code picks a track from the race flow, the world, the results timer or a console cue
 * and crossfades to it. dv_music_update is the frame entry: it chooses the track, calls
 * dv_music_switch on a change, smooths the energy that sets the pulse stem's level, runs
 * dv_music_mix for the equal-power fade and eases the music bus. All state lives in the DvMusic
 * record inside DvAudio, and update does nothing until loading has set loaded. Console commands
 * reach the same record through the world passed as their user pointer.
 */
#include "dravella/dv_music.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "app/kx_app.h"
#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/kx_command_registry.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/strings.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

// Seconds the victory or defeat sting plays on the results screen before dv_music_adaptive moves
// on to the results track.
#define DV_MUSIC_RESULTS_FANFARE_S 7.5f
#define DV_MUSIC_PI 3.14159265358979f

// Indexed by track number. The names also build the asset paths in dv_music_request, so renaming
// an entry changes which file loads.
static const char* const kTrackNames[DV_MUSIC_TRACKS] = {
    "music_menu",   "music_grid",     "music_kesh",     "music_nival",        "music_verdant",
    "music_cinder", "music_iron",     "music_final_lap", "music_boost",       "music_final_sector",
    "music_victory", "music_defeat",  "music_results",  "music_wetland",      "music_alien",
};

// Out-of-range numbers, DV_MUSIC_NONE among them, print as "none" rather than reading past the
// table.
const char* dv_music_track_name(u32 track) { return track < DV_MUSIC_TRACKS ? kTrackNames[track] : "none"; }

// Four tracks are single files. Every other in-range number counts as two stems, including 7 and
// 9, which reuse Cinder's sources. Anything at or past DV_MUSIC_TRACKS gives 0.
b32 dv_music_track_stemmed(u32 track) {
    switch (track) {
    case DV_MUSIC_GRID:
    case DV_MUSIC_BOOST:
    case DV_MUSIC_VICTORY:
    case DV_MUSIC_DEFEAT: return 0;
    default: return track < DV_MUSIC_TRACKS;
    }
}

// Single files play once; every other track loops.
static b32 dv_music_track_loops(u32 track) { return dv_music_track_stemmed(track); }

// ---------------------------------------------------------------------------------------------
// Loading

static void dv_music_next_step(DvMusic* music) {
    // A stemmed track takes two steps (stem 0, the bed, then stem 1, the pulse); a single-file
    // track takes one. E.g. track 0 goes cursor 0 stem 0, then stem 1, then cursor 1; track 1
    // (grid) goes straight from cursor 1 to cursor 2.
    if (music->load_stem == 0 && dv_music_track_stemmed(music->load_cursor)) {
        music->load_stem = 1;
    } else {
        music->load_cursor += 1;
        music->load_stem = 0;
    }
    // loaded turns on only once the cursor passes the last track; failed layers still advance the
    // cursor.
    music->loaded = music->load_cursor >= DV_MUSIC_TRACKS;
}

// The path is built in thread scratch memory, which temp_end releases, so only the asset handle
// outlives the call.
static void dv_music_request(DvMusic* music, AssetSystem* assets, u32 track, u32 stem) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator allocator;
    allocator_from_arena(&allocator, scratch);
    Allocator* a = &allocator;
    String path;
    if (dv_music_track_stemmed(track)) {
        KX_FORMAT_ARGS(args, fa_cstr(kTrackNames[track]), fa_cstr(stem ? "pulse" : "bed"));
        sb_printf_alloc(&path, a, "velkarin/score/%_%.qoa", &args);
    } else {
        KX_FORMAT_ARGS(args, fa_cstr(kTrackNames[track]));
        sb_printf_alloc(&path, a, "velkarin/music/%.qoa", &args);
    }
    // When the catalog knows a source path for the built path, that path replaces it; otherwise
    // the built path loads as is.
    const char* source = asset_catalog_source_path(assets, path.value, a);
    AssetLoadDesc desc = {};
    desc.path = source ? source : path.value;
    music->assets[track][stem] = asset_load_raw(assets, desc);
    temp_end(&scope);
}

void dv_music_load_step(DvAudio* audio, AssetSystem* assets) {
    DvMusic* music = &audio->music;
    // Without an asset system no step is taken, so loading waits instead of counting the layer as
    // failed.
    if (music->load_cursor >= DV_MUSIC_TRACKS || !assets) {
        music->loaded = music->load_cursor >= DV_MUSIC_TRACKS;
        return;
    }
    const u32 track = music->load_cursor, stem = music->load_stem;
    // The final-lap and final-sector tracks own no files. They share Cinder's sources, which
    // loaded earlier because the cursor runs in index order, and retain them once per stem so each
    // track holds its own reference. Both stems finish in this single step.
    if (track == DV_MUSIC_FINAL_LAP || track == DV_MUSIC_FINAL_SECTOR) {
        music->bed[track] = music->bed[DV_MUSIC_CINDER];
        music->pulse[track] = music->pulse[DV_MUSIC_CINDER];
        audio_source_retain(&audio->mixer, music->bed[track]);
        audio_source_retain(&audio->mixer, music->pulse[track]);
        music->load_cursor += 1;
        music->load_stem = 0;
        music->loaded = music->load_cursor >= DV_MUSIC_TRACKS;
        return;
    }
    // The request is made once; later calls find the stored handle and only poll its state.
    if (!music->assets[track][stem]) dv_music_request(music, assets, track, stem);
    const AssetHandle h = music->assets[track][stem];
    const u32 state = asset_get_state(assets, h);
    // The asset is still loading: return and poll again next call without advancing. A zero handle
    // skips this wait and, unless its state reads ready, counts as a failed layer below.
    if (h && state != ASSET_STATE_READY && state != ASSET_STATE_FAILED) return;
    AudioSourceHandle source = 0;
    if (state == ASSET_STATE_READY) {
        const void* bytes = asset_get_blob(assets, h);
        const AssetEntry* entry = asset_get_entry(assets, h);
        // The blob goes to the mixer with its catalog size; resident_bytes sums the sizes of only
        // those files that became sources.
        const u32 size = entry ? entry->size : 0;
        source = bytes ? audio_source_from_qoa(&audio->mixer, bytes, size) : 0;
        if (source) music->resident_bytes += size;
    }
    if (source) {
        if (stem == 0)
            music->bed[track] = source;
        else
            music->pulse[track] = source;
    } else {
        // On failure no source is stored. A missing bed makes dv_music_update refuse to switch to
        // the track, and a missing pulse leaves the bed to play alone.
        music->failed += 1;
        LOG_WARN("dravella", "Soundtrack layer unavailable: % %", fa_cstr(kTrackNames[track]), fa_u32(stem));
    }
    dv_music_next_step(music);
}

void dv_music_load(EcsWorld* w) {
    DvAudio* audio = dv_audio_get(w);
    const i32 id = ecs_resource_find(w, "AssetSystem");
    // A missing asset system is passed as null, which turns the step into a no-op until the
    // resource exists.
    if (audio) dv_music_load_step(audio, id ? (AssetSystem*)ecs_resource_get(w, id) : nullptr);
}

// ---------------------------------------------------------------------------------------------
// Track choice and switches

static u32 dv_music_world_track(u32 world) {
    // Maps world index to track index: worlds 0..4 give tracks 2..6, world 5 gives 13
    // ("music_wetland") and world 6 gives 14 ("music_alien"). Any other world falls back to Kesh.
    static const u32 kTracks[7] = {2, 3, 4, 5, 6, 13, 14};
    return world < 7 ? kTracks[world] : (u32)DV_MUSIC_KESH;
}

static u32 dv_music_adaptive(const DvMusic* music, const DvMusicFrame* in, u32 s) {
    switch (s) {
    case DV_FLOW_LOADING:
    case DV_FLOW_PRE_RACE: return DV_MUSIC_MENU;
    case DV_FLOW_COUNTDOWN: return DV_MUSIC_GRID;
    case DV_FLOW_RACING: return dv_music_world_track(in->world);
    case DV_FLOW_RESULTS: {
        // Once the fanfare time has passed, the results track takes over whatever the rank.
        if (music->results_time >= DV_MUSIC_RESULTS_FANFARE_S) return DV_MUSIC_RESULTS;
        // Rank 1 in standings entry 0 picks victory. Any other rank, or no standings (rank 0),
        // picks defeat.
        const u32 rank = in->standings ? in->standings->entries[0].rank : 0;
        return rank == 1 ? DV_MUSIC_VICTORY : DV_MUSIC_DEFEAT;
    }
    // Pause never reaches this switch, because dv_music_update replaces it with the resume state;
    // other unlisted states give silence.
    default: return DV_MUSIC_NONE;
    }
}

static AudioVoiceHandle dv_music_play_stem(AudioMixer* m, AudioSourceHandle source, u32 track) {
    if (!source) return 0;
    AudioPlayParams p = {};
    // The voice starts nearly silent, and dv_music_mix sets its real level on the same frame, so
    // it fades in from zero gain.
    p.volume = 0.001f;
    p.pitch = 1.0f;
    // Stings play once. Looped tracks loop both stems, which keeps their cursors running side by
    // side.
    p.loop = dv_music_track_loops(track);
    p.bus = AUDIO_BUS_MUSIC;
    p.is_protected = 1;
    return audio_play(m, source, &p);
}

static void dv_music_switch(DvAudio* audio, u32 wanted) {
    DvMusic* music = &audio->music;
    AudioMixer* m = &audio->mixer;
    // Voices still fading out from an earlier switch are cut over 0.1 s. This keeps at most two
    // pairs playing, because the current pair becomes the new "old" pair below.
    audio_voice_stop(m, music->bed_voice_old, 0.1f);
    audio_voice_stop(m, music->pulse_voice_old, 0.1f);
    music->bed_voice_old = music->bed_voice;
    music->pulse_voice_old = music->pulse_voice;
    music->bed_voice = 0;
    music->pulse_voice = 0;
    // The old pair fades from the gain it had at the moment of the switch, so an interrupted fade
    // does not jump back to full volume.
    music->old_gain = music->gain;
    music->old_pulse_level = music->pulse_level;
    music->fade_time = 0.0f;
    // Stings (grid, victory, defeat) cut in over 0.45 s; every other track crossfades over 1.5 s.
    music->fade_length = wanted == DV_MUSIC_GRID || wanted == DV_MUSIC_VICTORY || wanted == DV_MUSIC_DEFEAT ? 0.45f : 1.5f;
    music->gain = 0.0f;
    // Clears the cursor memory so the new bed's first position is not counted as a loop wrap.
    music->cursor_seen = 0;
    music->track = wanted;
    // For silence, the old pair still fades out through dv_music_mix, but no new voice starts and
    // the transition count stays the same.
    if (wanted == DV_MUSIC_NONE) return;
    music->bed_voice = dv_music_play_stem(m, music->bed[wanted], wanted);
    music->pulse_voice = dv_music_play_stem(m, music->pulse[wanted], wanted);
    music->transitions += 1;
}

// ---------------------------------------------------------------------------------------------
// Energy, mix and bus

static f32 dv_music_clamp01(f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

// Returns how close the nearest unfinished rival is: 1 at the player's position, falling to 0 at
// 65 units or more. E.g. a rival 13 units away gives 1 − 13/65 = 0.8. Entry 0 is skipped as the
// player's own.
static f32 dv_music_proximity(const DvMusicFrame* in) {
    if (!in->player || !in->player->present || !in->standings) return 0.0f;
    f32 best = 0.0f;
    for (u32 slot = 1; slot < DV_MAX_PODS; ++slot) {
        const DvStandingsEntry* e = &in->standings->entries[slot];
        if (!e->entity || e->finished) continue;
        const f32 dx = e->position[0] - in->player->position[0], dy = e->position[1] - in->player->position[1],
                  dz = e->position[2] - in->player->position[2];
        const f32 p = dv_music_clamp01(1.0f - sqrtf(dx * dx + dy * dy + dz * dz) / 65.0f);
        if (p > best) best = p;
    }
    return best;
}

static f32 dv_music_race_target(const DvAudio* audio, const DvMusicFrame* in) {
    const DvMusic* music = &audio->music;
    const DvPod* pod = &audio->prev_pod;
    // During a crash the target stays low whatever the speed, rivals or lap.
    if (pod->crash_left > 0.0f) return 0.12f;
    const b32 boost = pod->boosting || pod->turbo > 0.0f;
    // Base energy by driving state: plain 0.15, boost 0.37, drift 0.27, drift while boosting 0.49.
    const f32 base = pod->drifting ? (boost ? 0.49f : 0.27f) : (boost ? 0.37f : 0.15f);
    const f32 speed = in->player ? in->player->car.speed : 0.0f;
    // Speed saturates at 160 and proximity at 1, and each adds up to 0.3. E.g. drifting without
    // boost at speed 80 with a rival at 0.8: 0.27 + 0.3 × (0.5 + 0.8) = 0.66.
    f32 target = base + 0.3f * (dv_music_clamp01(speed / 160.0f) + dv_music_clamp01(music->proximity));
    // On the last lap energy cannot fall under 0.82, and in the final sector it is pinned at 1.
    if (music->lap >= music->laps) {
        const f32 floor = music->final_sector ? 1.0f : 0.82f;
        if (target < floor) target = floor;
    }
    return dv_music_clamp01(target);
}

static void dv_music_energy(DvAudio* audio, const DvMusicFrame* in, u32 s) {
    DvMusic* music = &audio->music;
    // Outside racing, proximity reads 0 and energy eases toward 0.25.
    music->proximity = 0.0f;
    f32 target = 0.25f;
    if (s == DV_FLOW_RACING) {
        music->proximity = dv_music_proximity(in);
        target = dv_music_race_target(audio, in);
    }
    if (music->is_forced) target = 1.0f;
    target = dv_music_clamp01(target);
    const f32 energy = dv_music_clamp01(music->energy);
    // Energy rises fast (rate 1.8/s) and falls slowly (0.65/s). With dt = 1/60 a rise covers 1 −
    // e^(−0.03) ≈ 3% of the gap per frame. The exponential step is frame-rate independent and
    // never overshoots the target.
    const f32 r = target > energy ? 1.8f : 0.65f;
    music->energy = energy + (1.0f - expf(-r * in->dt)) * (target - energy);
    // The energy range and final-lap time for the status command are kept only while racing.
    if (s != DV_FLOW_RACING) return;
    if (music->energy < music->energy_min) music->energy_min = music->energy;
    if (music->energy > music->energy_max) music->energy_max = music->energy;
    if (music->lap >= music->laps) music->final_lap_time += in->dt;
}

static u32 dv_music_cursor(AudioMixer* m, AudioVoiceHandle h) {
    const AudioVoice* v = audio_voice_get(m, h);
    // Returns the high 32 bits of the voice position, which dv_music_status divides by the sample
    // rate to get seconds. A missing voice reads 0.
    return v ? (u32)(v->position >> 32) : 0;
}

void dv_music_mix(DvAudio* audio, f32 dt) {
    DvMusic* music = &audio->music;
    AudioMixer* m = &audio->mixer;
    music->fade_time += dt;
    // Fade progress x runs from 0 to 1. The divisor is at least 0.01 s, so a zero fade length
    // cannot divide by zero.
    const f32 x = dv_music_clamp01(music->fade_time / (music->fade_length > 0.01f ? music->fade_length : 0.01f));
    // Equal-power crossfade: the new gain is sin(x·π/2) and the old pair's is cos(x·π/2) times its
    // starting gain. At x = 0.5 both are about 0.707, so the summed power stays level.
    music->gain = sinf(x * DV_MUSIC_PI * 0.5f);
    // The pulse stem follows energy between 0.35 and 1.0 of the bed's gain; the old pair keeps the
    // pulse level it had at the switch.
    music->pulse_level = 0.35f + 0.65f * music->energy;
    const f32 old = cosf(x * DV_MUSIC_PI * 0.5f) * music->old_gain;
    audio_voice_set_volume(m, music->bed_voice, music->gain);
    audio_voice_set_volume(m, music->pulse_voice, music->pulse_level * music->gain);
    audio_voice_set_volume(m, music->bed_voice_old, old);
    audio_voice_set_volume(m, music->pulse_voice_old, old * music->old_pulse_level);
    // Once the fade completes, the old voices are stopped and their handles cleared, so the next
    // switch has nothing left to stop.
    if (x >= 1.0f) {
        audio_voice_stop(m, music->bed_voice_old, 0.02f);
        audio_voice_stop(m, music->pulse_voice_old, 0.02f);
        music->bed_voice_old = 0;
        music->pulse_voice_old = 0;
    }
    if (!audio_voice_get(m, music->bed_voice)) return;
    const u32 cursor = dv_music_cursor(m, music->bed_voice);
    // A cursor lower than last frame's means the looped bed wrapped around.
    if (cursor < music->cursor_seen) music->loop_wraps += 1;
    music->cursor_seen = cursor;
    if (audio_voice_get(m, music->pulse_voice)) {
        const u32 pulse = dv_music_cursor(m, music->pulse_voice);
        // Absolute frame gap between bed and pulse; only the largest gap seen is kept, for the
        // status line.
        const u32 drift = cursor > pulse ? cursor - pulse : pulse - cursor;
        if (drift > music->max_stem_drift) music->max_stem_drift = drift;
    }
}

static void dv_music_bus(DvAudio* audio, const DvMusicFrame* in, u32 s, b32 paused) {
    DvMusic* music = &audio->music;
    f32 target = 0.0f;
    const b32 muted = in->settings && in->settings->muted;
    // Bus targets: silent when muted or loading, 0.08 while paused, 0.36 while racing, 0.48
    // otherwise.
    if (!muted && s != DV_FLOW_LOADING) target = paused ? 0.08f : (s == DV_FLOW_RACING ? 0.36f : 0.48f);
    if (s == DV_FLOW_RACING && !paused && audio->bank_ready) {
        const DvEngineResponse* r = audio->engine_response;
        // While racing, both engines' load, surge and boost duck the bus. E.g. loads of 1 and 1
        // alone take off 0.18, giving 0.36 × 0.82 ≈ 0.295.
        target *= 1.0f - 0.09f * (r[0].load + r[1].load) - 0.04f * (r[0].surge + r[1].surge) - 0.04f * (r[0].boost + r[1].boost);
    }
    if (!paused) {
        // The announcer ducks harder (×0.38) than radio banter (×0.5); neither applies while
        // paused.
        if (audio->announcer.speaking)
            target *= 0.38f;
        else if (audio->banter_active)
            target *= 0.5f;
    }
    // The bus drops fast (rate 10), so speech comes through at once, and recovers slowly (rate 2).
    const f32 r = target < music->bus_level ? 10.0f : 2.0f;
    music->bus_level += (1.0f - expf(-r * in->dt)) * (target - music->bus_level);
    audio_set_bus_volume(&audio->mixer, AUDIO_BUS_MUSIC, music->bus_level);
}

// ---------------------------------------------------------------------------------------------
// The frame

void dv_music_update(DvAudio* audio, const DvMusicFrame* in) {
    DvMusic* music = &audio->music;
    const DvFlow* flow = in->flow;
    // Nothing plays until every layer has been processed and the flow is revealed.
    if (!music->loaded || !flow || !flow->revealed) return;
    const b32 paused = flow->state == DV_FLOW_PAUSED;
    // While paused, the music acts as the state it will resume, so the track does not change; only
    // energy stops and the bus falls.
    const u32 s = paused ? flow->resume_state : flow->state;
    // A change in the flow's race count marks a new race and resets the per-race statistics.
    const b32 new_race = flow->races != music->races_seen;
    if (new_race) {
        music->energy_min = 1.0f;
        music->energy_max = 0.0f;
        music->final_lap_time = 0.0f;
    }
    const DvRaceProgress* progress = in->player ? &in->player->progress : nullptr;
    music->lap = progress ? progress->lap : 0;
    // Without a player or a lap count, the race counts as three laps.
    music->laps = progress && progress->laps ? progress->laps : 3;
    // The fanfare timer restarts on entering results and on a new race, and only advances in
    // results while unpaused.
    if (new_race || (s == DV_FLOW_RESULTS && music->state_seen != DV_FLOW_RESULTS)) music->results_time = 0.0f;
    else if (s == DV_FLOW_RESULTS && !paused) music->results_time += in->dt;
    if (new_race || s == DV_FLOW_PRE_RACE || s == DV_FLOW_COUNTDOWN) music->final_sector = 0;
    // The final sector begins when the player is on the last lap and the next checkpoint is 0. It
    // is cleared before each race.
    if (progress && music->lap >= music->laps && progress->next_checkpoint == 0) music->final_sector = 1;

    const u32 adaptive = dv_music_adaptive(music, in, s);
    u32 wanted = adaptive;
    b32 restart = 0;
    // A changed cue forces a restart, even of the same track; a cue of 0 (forced 0) returns to the
    // adaptive choice.
    if (music->forced != music->forced_seen) {
        music->forced_seen = music->forced;
        music->is_forced = music->forced != 0;
        restart = 1;
        // forced holds the track plus one, so that 0 can mean "no cue".
        if (music->forced) wanted = music->forced - 1;
    } else {
        if (music->is_forced) wanted = music->forced - 1;
        // Without a cue change, a new race entering the countdown restarts the grid track even if
        // it is already playing.
        restart = new_race && s == DV_FLOW_COUNTDOWN;
    }
    // Any number past DV_MUSIC_NONE becomes silence.
    if (wanted > DV_MUSIC_NONE) wanted = DV_MUSIC_NONE;
    // A track whose bed failed to load is never switched to. The current music keeps playing, and
    // the switch is tried again each frame.
    if ((wanted != music->track || restart) && (wanted == DV_MUSIC_NONE || music->bed[wanted])) dv_music_switch(audio, wanted);

    // Energy freezes during pause, while the mix and bus still run so fades finish and the bus
    // ducks.
    if (!paused) dv_music_energy(audio, in, s);
    dv_music_mix(audio, in->dt);
    dv_music_bus(audio, in, s, paused);
    // Kept for the next frame's results-entry and new-race tests.
    music->state_seen = s;
    music->races_seen = flow->races;
}

// Terms: DvAudio rw, AudioSystem rw, DvFlow, DvSettings, DvPlayer, DvCircuits, DvStandings,
// AppMemory (read).
void dv_music_consolidate(EcsIter* it) {
    // Singleton indices follow the term list above: 0 audio, 2 flow, 3 settings, 4 player, 5
    // circuits, 6 standings, and 7 read as the app for dt.
    DvAudio* audio = (DvAudio*)it->singletons[0];
    if (!audio) return;
    const DvCircuits* circuits = (const DvCircuits*)it->singletons[5];
    const KxApp* app = (const KxApp*)it->singletons[7];
    DvMusicFrame in = {};
    in.flow = (const DvFlow*)it->singletons[2];
    in.settings = (const DvSettings*)it->singletons[3];
    in.player = (const DvPlayer*)it->singletons[4];
    in.standings = (const DvStandings*)it->singletons[6];
    in.world = circuits ? circuits->current : 0;
    // Without the app, dt is 0, so fades, energy and the bus all hold still.
    in.dt = app ? app->dt : 0.0f;
    dv_music_update(audio, &in);
}

// ---------------------------------------------------------------------------------------------
// Console

b32 dv_music_cue(DvMusic* music, i32 track) {
    // Accepts 0 through DV_MUSIC_NONE. Because forced = track + 1 and dv_music_update plays forced
    // − 1, cue N plays track index N.
    if (track < 0 || track > DV_MUSIC_NONE) return 0;
    music->forced = track == 0 ? 0u : (u32)track + 1;
    return 1;
}

void dv_music_status(const DvMusic* music, AudioMixer* mixer) {
    const AudioVoice* v = audio_voice_get(mixer, music->bed_voice);
    const AudioSource* s = v ? audio_source_get(mixer, v->source) : nullptr;
    const u32 rate = s && s->sample_rate ? s->sample_rate : mixer->sample_rate;
    // Bed position in seconds, using the source's sample rate when known and the mixer's
    // otherwise.
    const f64 cursor_s = v && rate ? (f64)(v->position >> 32) / (f64)rate : 0.0;
    LOG_INFO("dravella", "soundtrack: loaded %/% failed % current % bus % transitions % resident % bytes cursor % s",
             fa_u32(music->load_cursor), fa_u32(DV_MUSIC_TRACKS), fa_u32(music->failed), fa_cstr(dv_music_track_name(music->track)),
             fa_f32(music->bus_level), fa_u32(music->transitions), fa_u32(music->resident_bytes), fa_f64(cursor_s));
    LOG_INFO("dravella", "score: energy % proximity % pulse % max stem drift % frames loop wraps %", fa_f32(music->energy),
             fa_f32(music->proximity), fa_f32(music->pulse_level), fa_u32(music->max_stem_drift), fa_u32(music->loop_wraps));
    LOG_INFO("dravella", "score race: state % lap %/% energy range %..% final lap % s", fa_u32(music->state_seen), fa_u32(music->lap),
             fa_u32(music->laps), fa_f32(music->energy_min), fa_f32(music->energy_max), fa_f32(music->final_lap_time));
}

static DvAudio* dv_music_command_audio(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_audio_get((EcsWorld*)user);
    if (!audio) kx_command_fail(ctx, "music: no game audio in this world");
    return audio;
}

// A whole decimal number, or false.
static b32 dv_music_parse(const char* text, f64* out) {
    while (*text == ' ') ++text;
    // An empty or all-space argument is rejected before strtod.
    if (!*text) return 0;
    char* end = nullptr;
    *out = strtod(text, &end);
    while (end && *end == ' ') ++end;
    // Trailing spaces are allowed, but any other leftover character fails. x == x is false only
    // for NaN.
    return end && !*end && *out == *out;
}

static void dv_music_cue_command(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_music_command_audio(ctx, user);
    if (!audio) return;
    f64 value = 0.0;
    // The value must be whole and within the cue range; e.g. "3.5" and "-1" both print the usage
    // line.
    if (!dv_music_parse(ctx->args, &value) || value != floor(value) || !dv_music_cue(&audio->music, (i32)value)) {
        kx_command_fail(ctx, "usage: music.cue <1..15>; 0 restores race-directed music");
        return;
    }
    kx_command_set_message(ctx, audio->music.forced ? "music cue forced" : "music follows the race");
}

static void dv_music_seek_command(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_music_command_audio(ctx, user);
    if (!audio) return;
    f64 seconds = 0.0;
    // Seconds outside 0..600 are refused before reaching the mixer.
    if (!dv_music_parse(ctx->args, &seconds) || seconds < 0.0 || seconds > 600.0) {
        kx_command_fail(ctx, "usage: music.seek <0..600 seconds>");
        return;
    }
    audio_voice_seek(&audio->mixer, audio->music.bed_voice, (f32)seconds);
    audio_voice_seek(&audio->mixer, audio->music.pulse_voice, (f32)seconds);
    // Resets the cursor memory so a backward seek is not counted as a loop wrap.
    audio->music.cursor_seen = 0;
    kx_command_set_message(ctx, "music moved");
}

static void dv_music_status_command(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_music_command_audio(ctx, user);
    if (!audio) return;
    dv_music_status(&audio->music, &audio->mixer);
    kx_command_set_message(ctx, "music status logged");
}

void dv_music_register_commands(EcsWorld* w) {
    static const struct {
        const char* name;
        KxCommandFn fn;
        const char* help;
    } kCommands[] = {
        {"music.cue", dv_music_cue_command, "force a soundtrack cue 1..15; 0 restores race-directed music"},
        {"music.seek", dv_music_seek_command, "move the playing music to a time in seconds"},
        {"music.status", dv_music_status_command, "show the soundtrack's loading, track, energy and stems"},
    };
    for (const auto& c : kCommands) {
        KxCommandDesc desc = {};
        desc.name = c.name;
        desc.fn = c.fn;
        // Each command gets the world as its user pointer, and dv_music_command_audio reads
        // DvAudio back from it.
        desc.user = w;
        desc.help = c.help;
        kx_command_register_desc(&desc);
    }
}
