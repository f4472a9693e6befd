/*
 * Builds and drives the game's audio record: one TLSF heap holds the mixer, the synthesised
 * one-shot cues, a procedural engine stream and the handles of imported clips, and dv_audio_init
 * publishes it as the "DvAudio" world resource. Each frame dv_audio_update loads the banks,
 * requests clips and meters delivery, while dv_audio_schedule enqueues seven systems, the first of
 * which, dv_audio_consolidate, fades buses, starts and feeds the engine stream and turns player
 * event counters into sounds. Each event first tries a bank sound or an imported clip and falls
 * back to a synthesised variant when that source is missing or not yet loaded. The "seen"
 * counters, shared by the stream start and the event handler, make each counter increase play at
 * most once.
 */
#include "dravella/dv_audio.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "app/kx_app.h"
#include "dravella/dravella.h"
#include "dravella/dv_audio_bank.h"
#include "dravella/dv_flow.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/audio/audio_ecs.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/audio/audio_synth.h"
#include "engine/kx_command_registry.h"
#include "lib/allocator_arena_native.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_audio.h"

// The twelve one-shot cues: clip stem, log name, fallback length in seconds, fallback variants.
struct DvShotCue {
    // Clip stem; dv_audio_request_clips wraps it as velkarin/gameplay_audio/shot_<stem>_0.kxt.
    const char* stem;
    // Name printed by dv_audio_play when logging a synthesised play.
    const char* name;
    // Seconds of audio synthesised per variant; sets the frame count in
    // dv_audio_make_synth_sources.
    f32 length;
    // How many distinct synthesised variants are made; dv_audio_play rotates through them.
    u32 variants;
};
// Indexed by the cue number that dv_audio_play and dv_audio_synth_cue receive, so entry order is
// the cue numbering.
static const DvShotCue kShotCues[DV_AUDIO_SHOT_CUES] = {
    {"landing", "landing", 0.354f, 3},
    {"impact", "impact", 0.305f, 3},
    {"backfire", "backfire", 0.095f, 3},
    {"backfire_double", "backfire x2", 0.145f, 3},
    {"blowoff", "blow-off", 0.355f, 3},
    {"beep", "beep", 0.184f, 1},
    {"go", "go", 0.504f, 1},
    {"checkpoint_good", "checkpoint good", 0.394f, 1},
    {"checkpoint_bad", "checkpoint bad", 0.394f, 1},
    {"fanfare", "fanfare", 0.654f, 1},
    {"finish_podium", "finish podium", 1.604f, 1},
    {"finish", "finish", 1.064f, 1},
};

// Indexed by the UI sound kind given to dv_audio_ui_sound_play; loaded once by
// dv_audio_request_clips.
static const char* const kUiClips[DV_AUDIO_UI_SOUNDS] = {
    "velkarin/gameplay_audio/ui_confirm_0.kxt", "velkarin/gameplay_audio/lap_0.kxt",
    "velkarin/gameplay_audio/win_0.kxt",        "velkarin/gameplay_audio/purchase_0.kxt",
    "velkarin/gameplay_audio/badge_0.kxt",
};

// Main bank; its load state drives bank_ready and bank_failed in dv_audio_update.
static const char kBankPath[] = "velkarin/audio/bank.kxt";
// Gameplay bank, held in audio->game.bank rather than audio->bank.
static const char kGameBankPath[] = "velkarin/gameplay_audio/bank.kxt";
// Seed of the cue rng; because synth sources are made right after seeding, every run yields the
// same cue variants.
static const u32 kRngSeed = 2114587920u;
// Separate seed so engine-stream noise does not shift the cue rng sequence.
static const u32 kSynthRngSeed = 3976858896u;

// ---------------------------------------------------------------------------------------------
// The record

DvAudio* dv_audio_get(EcsWorld* w) {
    // A zero id means the resource was never registered, so callers get null and must check it.
    const i32 id = ecs_resource_find(w, "DvAudio");
    return id ? (DvAudio*)ecs_resource_get(w, id) : nullptr;
}

// Synthesises every variant of the one-shot cues into mixer sources, all drawing from `rng` in
// cue and variant order.
static void dv_audio_make_synth_sources(DvAudio* audio) {
    // Both scratch buffers live only until temp_end, after every variant of every cue has gone
    // through audio_source_from_pcm.
    TempScope scope;
    temp_begin(&scope, tctx_scratch(&audio->heap));
    for (u32 cue = 0; cue < DV_AUDIO_SHOT_CUES; ++cue) {
        // Frames for one variant at 48 kHz plus one; a 0.354-second landing cue gives roughly
        // 16993 frames.
        const u32 n = (u32)(48000.0f * kShotCues[cue].length) + 1;
        // The float and PCM buffers are sized once per cue and reused for each of its variants.
        f32* buffer = (f32*)arena_alloc(scope.arena, (u64)n * sizeof(f32), 16, 0);
        i16* pcm = (i16*)arena_alloc(scope.arena, (u64)n * sizeof(i16), 16, 0);
        for (u32 v = 0; v < kShotCues[cue].variants; ++v) {
            // Zeroed before every variant so each one is synthesised from silence rather than over
            // the previous variant.
            memset(buffer, 0, (u64)n * sizeof(f32));
            // Each call advances the shared rng, so variant content depends on cue and variant
            // order.
            dv_audio_synth_cue(cue, buffer, n, &audio->rng);
            audio_f32_to_s16(buffer, n, pcm);
            AudioWavDesc desc = {};
            // Mono 16-bit PCM description: two bytes per frame, hence the byte rate, block align
            // and data size of twice the frame count.
            desc.format = 1;
            desc.channels = 1;
            desc.sample_rate = DV_AUDIO_SYNTH_RATE;
            desc.byte_rate = 2 * DV_AUDIO_SYNTH_RATE;
            desc.block_align = 2;
            desc.bits_per_sample = 16;
            desc.data = pcm;
            desc.data_size = n * 2;
            desc.frames = n;
            audio->synth_sources[cue][v] = audio_source_from_pcm(&audio->mixer, &desc, &audio->heap);
        }
        // Recorded so dv_audio_play knows how many variants to rotate through; it stays zero for a
        // cue until this runs.
        audio->synth_variants[cue] = kShotCues[cue].variants;
    }
    temp_end(&scope);
}

// Current and target values start equal, so the engine tone does not glide from zero when the
// stream first renders.
static void dv_engine_synth_reset(DvEngineSynth* s) {
    memset(s, 0, sizeof *s);
    rng_init(&s->rng, kSynthRngSeed);
    s->tone_q = 1.4125375f;  // 10^(3/20)
    s->skid_q = 1.0839269f;  // 10^(0.7/20)
    s->freq = s->target_freq = 440.0f;
    s->tone_cutoff = s->target_tone_cutoff = 350.0f;
    s->hiss_cutoff = s->target_hiss_cutoff = 350.0f;
    s->whine_freq = s->target_whine_freq = 440.0f;
    s->skid_cutoff = s->target_skid_cutoff = 520.0f;
    s->wind_cutoff = s->target_wind_cutoff = 500.0f;
}

DvAudio* dv_audio_create(void) {
    // The heap is created first because the record itself is allocated inside it.
    TlsfAllocator* tlsf = tlsf_create_tagged(DV_AUDIO_HEAP_BYTES, 1u << 20, __FILE__, __LINE__);
    if (!tlsf) {
        LOG_ERROR("dv_audio", "the game audio heap could not be made%", fa_cstr(""));
        return nullptr;
    }
    Allocator heap;
    allocator_from_tlsf(&heap, tlsf);
    // Because the record lives in its own heap, destroying the TLSF releases the record and
    // everything it allocated together.
    DvAudio* audio = (DvAudio*)allocator_alloc(&heap, sizeof(DvAudio), 16, 1);
    if (!audio) {
        LOG_ERROR("dv_audio", "no room for the game audio record%", fa_cstr(""));
        tlsf_destroy(tlsf);
        return nullptr;
    }
    audio->heap = heap;
    audio->tlsf = tlsf;

    AudioInitDesc desc = {};
    desc.max_voices = DV_AUDIO_VOICES;
    desc.max_mixed_voices = DV_AUDIO_MIXED_VOICES;
    desc.max_sources = DV_AUDIO_SOURCES;
    desc.sample_rate = 48000;  // the game mixes at 48 kHz, the rate of its synthesised sounds
    // The mixer draws its internal storage from the record's heap, so it must be set up after
    // audio->heap is stored.
    audio_init(&audio->mixer, &audio->heap, &desc);

    // The SFX bus effect gets the game state as user data; the low-pass reads it while mixing.
    audio_set_bus_effect(&audio->mixer, AUDIO_BUS_SFX, dv_audio_lowpass, &audio->game);

    // Seeded before dv_audio_make_synth_sources, which consumes this rng.
    rng_init(&audio->rng, kRngSeed);
    audio->music.track = DV_MUSIC_NONE;
    // Negative means the feed uses the device's pending frames and the schedule uses
    // audio_ecs_schedule; a non-negative value selects the fixed-mix path instead.
    audio->fixed_mix_frames = -1;
    dv_engine_synth_reset(&audio->synth);
    // Two floats per ring slot for the limiter on the master bus.
    audio->output.ring = (f32*)allocator_alloc(&audio->heap, sizeof(f32) * 2 * DV_AUDIO_LIMITER_RING, 16, 1);
    // Makeup gain is 2 raised to this exponent, applied by the limiter.
    audio->output.makeup = exp2f(1.047653f);
    audio_set_bus_effect(&audio->mixer, AUDIO_BUS_MASTER, dv_audio_output_limiter, &audio->output);

    // Runs last so the mixer, heap and rng it uses are ready.
    dv_audio_make_synth_sources(audio);

    // Kept equal to the bus volume so the first consolidate step fades from 0.72 to its computed
    // level.
    audio->sfx_level = 0.72f;
    audio_set_bus_volume(&audio->mixer, AUDIO_BUS_SFX, 0.72f);
    return audio;
}

// A single destroy frees the mixer, ring, sources and record, since all come from this heap.
void dv_audio_destroy(DvAudio* audio) {
    if (audio) tlsf_destroy(audio->tlsf);
}

// ---------------------------------------------------------------------------------------------
// Console commands

static void dv_audio_record_command(KxCommandContext* ctx, void* user) {
    static const char kUsage[] = "usage: audio.record <1..10 seconds>; wait for the previous recording to finish";
    DvAudio* audio = dv_audio_get((EcsWorld*)user);
    char* end = nullptr;
    // strtod leaves end at args when no number was parsed, which the check below rejects.
    const f64 seconds = strtod(ctx->args, &end);
    // The negated range test also rejects NaN; a non-zero capture_samples means a recording is
    // still running, so "audio.record 3" succeeds only when idle and 0.5 or 11 always fail.
    if (!audio || end == ctx->args || !(seconds >= 1.0 && seconds <= 10.0) || audio->output.capture_samples ||
        !dv_audio_capture_start(audio, (f32)seconds)) {
        kx_command_fail(ctx, kUsage);
        return;
    }
    kx_command_set_message(ctx, "recording audio");
}

static void dv_audio_cue_command(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_audio_get((EcsWorld*)user);
    char* end = nullptr;
    // Base-10 parse; the value is kept one-based as typed, 1 up to DV_AUDIO_CUE_FAMILIES.
    const long cue = strtol(ctx->args, &end, 10);
    if (!audio || end == ctx->args || cue < 1 || cue > DV_AUDIO_CUE_FAMILIES) {
        kx_command_fail(ctx, "usage: audio.cue <1..39> imported cue family");
        return;
    }
    audio->audition_cue = (u32)cue;
    kx_command_set_message(ctx, "cue family queued");
}

static void dv_audio_status_command(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_audio_get((EcsWorld*)user);
    if (!audio) {
        kx_command_fail(ctx, "audio: no game audio in this world");
        return;
    }
    AudioMixer* m = &audio->mixer;
    LOG_INFO("dv_audio", "audio meter: rms % dBFS peak % dBFS compression % dB", fa_f32(audio->meter_rms_db),
             fa_f32(audio->meter_peak_db), fa_f32(audio->meter_compression_db));
    LOG_INFO("dv_audio", "audio delivery: max gap % ms empty % starved % queue min % frames", fa_f32(audio->meter_max_gap_ms),
             fa_u32(audio->meter_empty), fa_u32(audio->meter_starved), fa_u32(audio->meter_queue_min));
    LOG_INFO("dv_audio", "audio bank: mapped % ready % failed % sample references % pod plays %", fa_u32(audio->bank_mapped),
             fa_u32(audio->bank_ready), fa_u32(audio->bank_failed), fa_u32(audio->sample_refs), fa_u32(audio->pod_plays));
    // Families are printed one-based to match the audio.cue argument; rate is read from the first
    // variant only, and the shot flag is 1 when either of the two shot voices is playing.
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) {
        const DvAudioCue* cue = &audio->cues[c];
        LOG_INFO("dv_audio", "cue %: variants % rate % gain % plays % shot % loop starts %", fa_u32(c + 1),
                 fa_u32(cue->variant_count), fa_u32(cue->variant_count ? audio_source_sample_rate(m, cue->sources[0]) : 0),
                 fa_f32(cue->gain), fa_u32(cue->plays),
                 fa_u32(audio_voice_is_playing(m, cue->shot_voices[0]) || audio_voice_is_playing(m, cue->shot_voices[1])),
                 fa_u32(cue->loop_starts));
    }
    // Two engine responses are logged, indexed 0 and 1.
    for (u32 e = 0; e < 2; ++e) {
        const DvEngineResponse* r = &audio->engine_response[e];
        LOG_INFO("dv_audio", "engine %: speed % load % surge % boost % roar % pitch % gain %", fa_u32(e), fa_f32(r->speed),
                 fa_f32(r->load), fa_f32(r->surge), fa_f32(r->boost), fa_f32(r->roar), fa_f32(r->pitch), fa_f32(r->gain));
    }
    kx_command_set_message(ctx, "audio status logged");
}

// ---------------------------------------------------------------------------------------------
// Init

static void dv_audio_world_destroy(EcsWorld*, void* audio) { dv_audio_destroy((DvAudio*)audio); }

// Nothing is registered when the heap or record cannot be made, so dv_audio_get later returns null
// and every caller skips audio.
void dv_audio_init(EcsWorld* w) {
    DvAudio* audio = dv_audio_create();
    if (!audio) return;

    const i32 banter = ecs_resource_ensure(w, sizeof(DvBanter), alignof(DvBanter), "DvBanter");
    // The banter resource is zeroed here, separately from the audio record.
    memset(ecs_resource_get_or_alloc(w, banter), 0, sizeof(DvBanter));

    const i32 assets_id = ecs_resource_find(w, "AssetSystem");
    AssetSystem* assets = assets_id ? (AssetSystem*)ecs_resource_get(w, assets_id) : nullptr;
    // Without an asset system the bank handles stay zero and the game runs on synthesised sound
    // only.
    if (assets) {
        audio->bank = asset_load(assets, AssetLoadDesc{kBankPath, nullptr, "DvAudioBankAsset", nullptr});
        audio->game.bank = asset_load(assets, AssetLoadDesc{kGameBankPath, nullptr, "DvAudioBankAsset", nullptr});
    }

    i32 id = ecs_resource_find(w, "DvAudio");
    // An existing registration is reused, so a repeated init replaces the stored pointer instead
    // of adding a second resource.
    if (!id) id = ecs_resource_register(w, "DvAudio");
    ecs_resource_set(w, id, audio);
    // The record goes with the world, after the component destructors: the audio bridge's still
    // reach the mixer while the world is torn down.
    ecs_resource_set_destroy(w, id, dv_audio_world_destroy);
    // Registered after the resource is set, so the audio ECS bridge works on the same mixer that
    // the record owns.
    audio_ecs_register(&audio->mixer, w);

    // One descriptor is reused for all three commands; only name, fn and help change, and user
    // stays the world they look the record up in.
    KxCommandDesc desc = {};
    desc.user = w;
    desc.name = "audio.cue";
    desc.fn = dv_audio_cue_command;
    desc.help = "audition an imported cue family (1..39)";
    kx_command_register_desc(&desc);
    desc.name = "audio.status";
    desc.fn = dv_audio_status_command;
    desc.help = "log the audio meters, the bank state and every cue family";
    kx_command_register_desc(&desc);
    desc.name = "audio.record";
    desc.fn = dv_audio_record_command;
    desc.help = "record the game's audio output to out/audio-capture-<n>.wav (1..10 seconds)";
    kx_command_register_desc(&desc);
}

// ---------------------------------------------------------------------------------------------
// Play calls

AudioPlayParams dv_audio_params(u32 bus, f32 volume, f32 pitch, b32 loop) {
    // Fields not set here stay zero, such as fade_in and is_protected.
    AudioPlayParams p = {};
    p.bus = bus;
    p.volume = volume;
    p.pitch = pitch;
    p.loop = loop;
    return p;
}

AudioVoiceHandle dv_audio_play(DvAudio* audio, u32 cue, f32 volume, b32 log) {
    // Returns the null handle for an out-of-range cue or a null record.
    if (!audio || cue >= DV_AUDIO_SHOT_CUES) return 0;
    AudioMixer* m = &audio->mixer;
    const AudioPlayParams params = dv_audio_params(AUDIO_BUS_SFX, volume, 1.0f, 0);
    const AudioSourceHandle shot = audio->shot_sources[cue];
    // An imported shot clip wins once it has loaded, shown by a non-zero sample rate; that path
    // does not log.
    if (shot && audio_source_sample_rate(m, shot) > 0) return audio_play(m, shot, &params);
    const u32 count = audio->synth_variants[cue];
    if (count == 0) return 0;
    // Round-robin: with 3 variants and synth_next 2 it plays variant 2 and stores 0 for next time.
    const u32 variant = audio->synth_next[cue] % count;
    audio->synth_next[cue] = (variant + 1) % count;
    const AudioVoiceHandle voice = audio_play(m, audio->synth_sources[cue][variant], &params);
    if (log) LOG_INFO("dv_audio", "% vol % (variant %)", fa_cstr(kShotCues[cue].name), fa_f32(volume), fa_u32(variant));
    return voice;
}

static const DvSettings* dv_audio_settings(EcsWorld* w) {
    const i32 id = ecs_resource_find(w, "DvSettings");
    return id ? (const DvSettings*)ecs_resource_get(w, id) : nullptr;
}

void dv_audio_ui_click(EcsWorld* w) {
    DvAudio* audio = dv_audio_get(w);
    const DvSettings* settings = dv_audio_settings(w);
    // Missing settings count as unmuted; only a present muted flag silences the click.
    if (!audio || (settings && settings->muted)) return;
    dv_game_sound_play(audio, DV_SOUND_UI_CLICK, 0.18f, nullptr, 0, AUDIO_BUS_UI, 0);
}

AudioVoiceHandle dv_audio_ui_sound_play(DvAudio* audio, b32 muted, u32 kind) {
    // A null handle is returned for a bad kind, when muted, or when the clip has not loaded yet.
    if (!audio || kind >= DV_AUDIO_UI_SOUNDS || muted) return 0;
    AudioMixer* m = &audio->mixer;
    const AudioSourceHandle source = audio->ui_sources[kind];
    if (!source || audio_source_sample_rate(m, source) == 0) return 0;
    // The confirm voice is always cut, and a repeated kind cuts its own previous voice, both with
    // an 8 ms fade so the stop does not click.
    audio_voice_stop(m, audio->ui_voices[DV_UI_CONFIRM], 0.008f);
    if (kind != DV_UI_CONFIRM) audio_voice_stop(m, audio->ui_voices[kind], 0.008f);
    // Confirm plays at 0.3, every other UI sound at 0.55, with a 3 ms fade-in.
    AudioPlayParams params = dv_audio_params(AUDIO_BUS_UI, kind == DV_UI_CONFIRM ? 0.3f : 0.55f, 1.0f, 0);
    params.fade_in = 0.003f;
    const AudioVoiceHandle voice = audio_play(m, source, &params);
    audio->ui_voices[kind] = voice;
    audio->ui_plays += 1;
    return voice;
}

AudioVoiceHandle dv_audio_ui_sound(EcsWorld* w, u32 kind) {
    const DvSettings* settings = dv_audio_settings(w);
    return dv_audio_ui_sound_play(dv_audio_get(w), settings && settings->muted, kind);
}

// ---------------------------------------------------------------------------------------------
// The fallback engine stream

static void dv_audio_seen_counters(DvAudio* audio, const DvPlayer* player) {
    // Snapshots every player counter; events compare against these snapshots, so only increases
    // made after a snapshot play.
    const DvCarEvents* e = &player->events;
    const DvRaceProgress* p = &player->progress;
    audio->seen_landing = e->landing_count;
    audio->seen_impact = e->impact_count;
    audio->seen_pickups = e->pickups;
    audio->seen_beep = p->beep_events;
    audio->seen_go = p->go_events;
    audio->seen_checkpoint = p->checkpoint_events;
    audio->seen_lap = p->lap_events;
    audio->seen_finish = p->finish_events;
}

void dv_audio_engine_stream_start(DvAudio* audio, const DvPlayer* player) {
    AudioMixer* m = &audio->mixer;
    // The procedural stream is made only while the bank is not ready; with the bank ready this
    // just snapshots counters and marks the stream as started.
    if (!audio->bank_ready) {
        AudioStreamDesc desc = {};
        desc.sample_rate = DV_AUDIO_SYNTH_RATE;
        desc.channels = 1;
        desc.capacity_mode = 1;
        desc.latency_seconds = 0.25f;
        desc.allocator = &audio->heap;
        const AudioSourceHandle stream = audio_source_stream(m, &desc);
        if (!stream) {
            // Tried again next frame; one line is enough.
            if (!audio->stream_error_logged) LOG_ERROR("dv_audio", "the engine stream could not be created%", fa_cstr(""));
            // The flag stays set, so even repeated failures across frames produce a single log
            // line.
            audio->stream_error_logged = 1;
            return;
        }
        audio->stream_source = stream;
        // Filling the stream before playing it gives the voice queued audio from its first mix.
        dv_audio_engine_stream_feed(audio);
        AudioPlayParams params = dv_audio_params(AUDIO_BUS_SFX, 1.0f, 1.0f, 0);
        // Protected so the stream voice is kept when voices run short.
        params.is_protected = 1;
        audio->stream_voice = audio_play(m, stream, &params);
    }
    // Snapshotting here stops counts that built up before the start, such as countdown beeps, from
    // all playing on the first event pass.
    if (player) dv_audio_seen_counters(audio, player);
    audio->stream_started = 1;
    LOG_INFO("dv_audio", "playback started, imported samples %", fa_u32(audio->bank_ready));
}

void dv_audio_engine_stream_feed(DvAudio* audio) {
    AudioMixer* m = &audio->mixer;
    const AudioSourceHandle stream = audio->stream_source;
    // Does nothing until a stream source exists.
    if (!audio_source_get(m, stream)) return;
    const u32 queued = audio_stream_queued_frames(m, stream);
    // Device backlog comes from the fixed mix size when one is set, else from the OS queue; it is
    // then rescaled from the mixer rate to the synth rate.
    const u32 device = audio->fixed_mix_frames >= 0 ? (u32)audio->fixed_mix_frames : os_audio_pending_frames();
    const u32 rate = m->sample_rate;
    const u32 device48 = device >= 1 && rate >= 1 ? (u32)((u64)device * DV_AUDIO_SYNTH_RATE / rate) : 0;
    f32 dt = audio->smoothed_dt;
    // Frame time is clamped to 8..50 ms so a hitch or a very fast frame does not starve or flood
    // the stream.
    dt = dt < 0.008f ? 0.008f : dt > 0.05f ? 0.05f : dt;
    // Target queue is one frame of audio plus the device backlog plus 4; at 48 kHz, 16 ms and an
    // empty device that is 768 + 0 + 4 = 772 frames, capped at 11999.
    u64 target = (u64)(dt * (f32)DV_AUDIO_SYNTH_RATE) + device48 + 4;
    if (target > 11999) target = 11999;
    if (queued >= target) return;
    const u32 room = audio_stream_free_bytes(m, stream) / 2 / 2;  // half the free frames (mono, 16 bits)
    // Writes only what reaches the target, limited to half the free space; a full stream or a
    // queue already at target writes nothing.
    const u32 n = (u32)KX_MIN((u64)room, target - queued);
    if (n == 0) return;
    TempScope scope;
    temp_begin(&scope, tctx_scratch(&audio->heap));
    f32* buffer = (f32*)arena_alloc(scope.arena, (u64)n * sizeof(f32), 16, 1);
    i16* pcm = (i16*)arena_alloc(scope.arena, (u64)n * sizeof(i16), 16, 0);
    dv_engine_synth_render(&audio->synth, buffer, n);
    audio_f32_to_s16(buffer, n, pcm);
    audio_stream_write(m, stream, pcm, n * 2);
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Player events

static b32 dv_audio_sound(DvAudio* audio, u32 sound, f32 volume) {
    // True when the game sound played, which callers use to decide whether to fall back to a
    // synthesised cue.
    return dv_game_sound_play(audio, sound, volume, nullptr, 0, AUDIO_BUS_SFX, 0) != 0;
}

static f32 dv_audio_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

void dv_audio_player_events(DvAudio* audio, const DvPlayer* player, b32 log) {
    const DvCarEvents* e = &player->events;
    const DvRaceProgress* p = &player->progress;
    // Pickups fall back to the good-checkpoint cue at 0.5 when the bank sound does not play.
    if (e->pickups > audio->seen_pickups && !dv_audio_sound(audio, 54, 0.65f))
        dv_audio_play(audio, DV_CUE_CHECKPOINT_GOOD, 0.5f, log);
    if (e->landing_count > audio->seen_landing) {
        // Landing volume follows strength clamped to 0.12..0.75.
        const f32 s = dv_audio_clampf(e->landing_strength, 0.12f, 0.75f);
        if (dv_audio_sound(audio, DV_SOUND_LANDING, s)) {
            // A heavy landing adds a world-specific thud at 0.16 of the landing volume; the test
            // uses the unclamped strength.
            if (e->landing_strength > 0.5f) {
                const u32 world = audio->game.world;
                const u32 thud = world == 1 ? DV_SOUND_LANDING_THUD_WORLD1 : world == 4 ? DV_SOUND_LANDING_THUD_WORLD4 : DV_SOUND_LANDING_THUD;
                dv_audio_sound(audio, thud, 0.16f * s);
            }
        } else {
            dv_audio_play(audio, DV_CUE_LANDING, s, log);
        }
    }
    if (e->impact_count > audio->seen_impact) {
        const f32 h = e->impact_strength;
        // Before the bank is ready every impact plays the synthesised cue; afterwards only hits
        // above 0.6 play, as a fixed-volume hard hit.
        if (!audio->bank_ready) dv_audio_play(audio, DV_CUE_IMPACT, dv_audio_clampf(h, 0.1f, 1.0f), log);
        else if (h > 0.6f) dv_audio_sound(audio, DV_SOUND_HARD_HIT, 0.22f);
    }
    if (p->beep_events > audio->seen_beep && !dv_audio_sound(audio, DV_SOUND_COUNTDOWN_BEEP, 0.7f))
        dv_audio_play(audio, DV_CUE_BEEP, 0.5f, log);
    if (p->go_events > audio->seen_go && !dv_audio_sound(audio, DV_SOUND_GO, 0.8f)) dv_audio_play(audio, DV_CUE_GO, 0.5f, log);
    if (p->checkpoint_events > audio->seen_checkpoint) {
        // Late means a valid, positive split delta; it picks the negative sound or the
        // bad-checkpoint cue.
        const b32 late = p->split_delta_valid && p->split_delta > 0.0;
        if (!dv_audio_sound(audio, late ? DV_SOUND_UI_NEGATIVE : DV_SOUND_UI_POSITIVE, 0.23f))
            dv_audio_play(audio, late ? DV_CUE_CHECKPOINT_BAD : DV_CUE_CHECKPOINT_GOOD, 0.35f, log);
    }
    // The fanfare fallback plays only when neither lap sound played and no music is loaded.
    if (p->lap_events > audio->seen_lap && !dv_audio_sound(audio, p->lap_was_best ? DV_SOUND_BEST_LAP : DV_SOUND_LAP, 0.45f) &&
        !audio->music.loaded)
        dv_audio_play(audio, DV_CUE_FANFARE, 0.5f, log);
    // Finish falls back to a full-volume fanfare only when the game audio is not ready and no
    // music is loaded.
    if (p->finish_events > audio->seen_finish && !audio->game.ready && !audio->music.loaded)
        dv_audio_play(audio, DV_CUE_FANFARE, 1.0f, log);
    // Several increases of one counter in a single frame still produce one sound, since all
    // counters are snapshotted here.
    dv_audio_seen_counters(audio, player);
}

// ---------------------------------------------------------------------------------------------
// Consolidation (system 1)

void dv_audio_consolidate_step(DvAudio* audio, const DvFlow* flow, const DvSettings* settings, const DvPlayer* player,
                               f32 dt) {
    AudioMixer* m = &audio->mixer;
    const b32 muted = settings && settings->muted;
    // UI bus volume is set every step, so muting takes effect even before the flow exists.
    audio_set_bus_volume(m, AUDIO_BUS_UI, muted ? 0.0f : 0.7f);
    // Exponential average with weight 0.1: smoothed 0.016 and dt 0.026 give 0.017; the first step
    // seeds it directly.
    if (audio->smoothed_dt == 0.0f) audio->smoothed_dt = dt;
    else audio->smoothed_dt += 0.1f * (dt - audio->smoothed_dt);
    if (!flow) return;

    if (!audio->stream_started) {
        // The stream waits for a non-zero flow state and a revealed scene; until then nothing else
        // in the step runs.
        if (flow->state != 0 && flow->revealed) dv_audio_engine_stream_start(audio, player);
        if (!audio->stream_started) return;
    }

    const b32 paused = flow->paused != 0;
    // SFX ramps in faster than the scene blend: blend 0.5 gives 0.8, blend 0.7 gives 1.12, clamped
    // to 1.
    f32 sfx = muted || paused ? 0.0f : 1.6f * flow->scene_blend;
    if (sfx > 1.0f) sfx = 1.0f;
    if (sfx != audio->sfx_level) {
        // Fades only when the level changes, quickly on pause and over 0.15 s otherwise.
        audio_bus_fade(m, AUDIO_BUS_SFX, sfx, paused ? 0.02f : 0.15f);
        audio->sfx_level = sfx;
    }
    // The stream voice is paused or resumed only on a change of pause state.
    if (paused != (audio->paused_seen != 0)) {
        audio_voice_set_paused(m, audio->stream_voice, paused, 0.02f);
        audio->paused_seen = paused;
    }
    // Metering runs before the pause return, so the report continues while paused.
    if (flow->dev.audio_meter) dv_audio_level_report(audio, dt);
    if (paused) return;

    const b32 present = player && player->present;
    if (!audio->bank_ready) {
        // The procedural engine is steered and fed only while the bank is not ready; a positive
        // blow-off amount becomes the cue's volume.
        const f32 blowoff = dv_engine_synth_targets(audio, present ? &player->car : nullptr, present, dt);
        if (blowoff > 0.0f) dv_audio_play(audio, DV_CUE_BLOWOFF, blowoff, flow->dev.audio_meter);
        dv_audio_engine_stream_feed(audio);
    }
    // Events are handled only when a player is present; paused frames leave counters unseen until
    // play resumes.
    if (present) dv_audio_player_events(audio, player, flow->dev.audio_meter);
}

void dv_audio_consolidate(EcsIter* it) {
    // Singleton indices follow the order of kConsolidateTerms.
    DvAudio* audio = (DvAudio*)it->singletons[0];
    const KxApp* app = (const KxApp*)it->singletons[6];
    if (!audio) return;
    // A missing app gives dt 0, which the feed clamps up to 8 ms.
    dv_audio_consolidate_step(audio, (const DvFlow*)it->singletons[2], (const DvSettings*)it->singletons[3],
                              (const DvPlayer*)it->singletons[4], app ? app->dt : 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The pump

static void dv_audio_delivery_meter(DvAudio* audio, const DvFlow* flow) {
    AudioMixer* m = &audio->mixer;
    // Turning metering off clears meter_last_ns, so the next enabled call starts a fresh baseline.
    if (!flow || !flow->dev.audio_meter || !audio->stream_started) {
        audio->meter_last_ns = 0;
        return;
    }
    const u64 now = os_now_ns();
    const u32 queue = os_audio_pending_frames();
    if (audio->meter_last_ns == 0) {
        audio->meter_start_ns = now;
        audio->meter_start_mixed = m->frames_mixed;
        audio->meter_queue_min = queue;
        audio->meter_max_gap_ms = 0.0f;
        audio->meter_empty = 0;
        audio->meter_starved = 0;
    } else {
        // Largest gap between successive calls, in milliseconds.
        const f32 gap = (f32)((f64)os_time_diff_ns(now, audio->meter_last_ns) * 1e-6);
        if (gap > audio->meter_max_gap_ms) audio->meter_max_gap_ms = gap;
        if (queue < audio->meter_queue_min) audio->meter_queue_min = queue;
        if (queue == 0) audio->meter_empty += 1;
        // Damaged decoders are counted only when the mixer has mixed since the last call, so one
        // stall is not counted again on every idle call.
        if (m->frames_mixed != audio->meter_mix_serial) {
            for (u32 i = 0; i < m->voices.count; ++i) {
                const AudioVoice* v = &m->voices.records[i];
                if (v->qoa_decoder && v->qoa_decoder->damaged) audio->meter_starved += 1;
            }
        }
    }
    audio->meter_mix_serial = m->frames_mixed;
    audio->meter_last_ns = now;
}

static void dv_audio_request_clips(DvAudio* audio, AssetSystem* assets) {
    // Requested once; ui_loaded blocks repeats even for clips that later fail.
    for (u32 k = 0; k < DV_AUDIO_UI_SOUNDS; ++k) audio->ui_sources[k] = audio_source_from_clip(&audio->mixer, assets, kUiClips[k]);
    for (u32 c = 0; c < DV_AUDIO_SHOT_CUES; ++c) {
        char path[96] = "velkarin/gameplay_audio/shot_";
        const u32 at = (u32)strlen(path);
        const u32 len = (u32)strlen(kShotCues[c].stem);
        memcpy(path + at, kShotCues[c].stem, len);
        // Seven bytes copy the terminator too; "landing" yields
        // velkarin/gameplay_audio/shot_landing_0.kxt, well inside 96 bytes.
        memcpy(path + at + len, "_0.kxt", 7);
        audio->shot_sources[c] = audio_source_from_clip(&audio->mixer, assets, path);
    }
    audio->ui_loaded = 1;
}

static void dv_audio_request_engine_clips(DvAudio* audio, AssetSystem* assets) {
    for (u32 i = 0; i < DV_AUDIO_ENGINE_CLIPS; ++i) {
        char path[48] = "velkarin/reactor_audio/engine_0.kxt";
        // Index 30 is the digit after "engine_", so clip 2 loads engine_2.kxt; this holds only
        // while the clip count is at most ten.
        path[30] = (char)('0' + i);
        audio->engine_clips[i] = audio_source_from_clip(&audio->mixer, assets, path);
    }
    audio->cruise_clip = audio_source_from_clip(&audio->mixer, assets, "velkarin/reactor_audio/cruise.kxt");
}

void dv_audio_update(EcsWorld* w) {
    DvAudio* audio = dv_audio_get(w);
    if (!audio) return;
    dv_music_load(w);
    dv_announcer_load(w);
    dv_banter_load(w);
    dv_game_audio_load(w);

    const i32 flow_id = ecs_resource_find(w, "DvFlow");
    dv_audio_delivery_meter(audio, flow_id ? (const DvFlow*)ecs_resource_get(w, flow_id) : nullptr);
    dv_audio_capture_finish(audio);

    const i32 assets_id = ecs_resource_find(w, "AssetSystem");
    AssetSystem* assets = assets_id ? (AssetSystem*)ecs_resource_get(w, assets_id) : nullptr;
    if (!assets) return;
    if (!audio->ui_loaded) dv_audio_request_clips(audio, assets);
    // Once the bank is ready or failed, the state machine below stops running.
    if (audio->bank_ready || audio->bank_failed) return;

    const u32 state = asset_get_state(assets, audio->bank);
    // Failure is logged once and is final; the procedural fallback keeps running.
    if (state == ASSET_STATE_FAILED) {
        audio->bank_failed = 1;
        LOG_WARN("dv_audio", "Velkarin audio bank failed; procedural fallback remains active%", fa_cstr(""));
        return;
    }
    if (state != ASSET_STATE_READY) return;
    // Engine clips are requested and the bank mapped once; when mapping returns false the check is
    // skipped this update.
    if (!audio->bank_mapped) {
        dv_audio_request_engine_clips(audio, assets);
        const void* blob = asset_get_blob(assets, audio->bank);
        const u64 size = blob ? ((const BlobAssetHeader*)blob)->asset_size : 0;
        if (!dv_audio_bank_map(audio, assets, blob, size)) return;
    }
    // Runs each update after mapping until the bank becomes ready or failed.
    dv_audio_bank_check(audio, assets);
}

// ---------------------------------------------------------------------------------------------
// The schedule

#define R ECS_ACCESS_READ
// Shorthands used only by the term tables below.
#define RW ECS_ACCESS_READ_WRITE
#define S(name, access) ECS_SINGLETON_TERM(name, access)

// The order here fixes the singleton indices that dv_audio_consolidate reads.
static const EcsTerm kConsolidateTerms[] = {S("DvAudio", RW), S("AudioSystem", RW), S("DvFlow", R),   S("DvSettings", R),
                                            S("DvPlayer", R), S("DvClock", R),      S("AppMemory", R), S("DvCareer", R)};
static const EcsTerm kImportedTerms[] = {ECS_TERM(DvPlayerTag, ECS_ACCESS_NONE, ECS_TERM_REQUIRED),
                                         ECS_TERM(DvPod, R, ECS_TERM_REQUIRED),
                                         S("DvAudio", RW),
                                         S("AudioSystem", RW),
                                         S("DvPlayer", R),
                                         S("DvFlow", R),
                                         S("DvStandings", R),
                                         S("DvActions", R)};
static const EcsTerm kGameAudioTerms[] = {S("DvAudio", RW), S("AudioSystem", RW), S("DvPlayer", R),    S("DvFlow", R),
                                          S("DvCombat", R), S("DvCircuits", R),   S("DvStandings", R), S("EcsRigidBodyWorld", R)};
static const EcsTerm kAnnouncerTerms[] = {S("DvAudio", RW),   S("AudioSystem", RW), S("DvFlow", RW),
                                          S("DvSettings", R), S("DvPlayer", R),     S("DvStandings", R)};
static const EcsTerm kBanterTerms[] = {S("DvBanter", RW),    S("DvAudio", RW), S("AudioSystem", RW), S("DvFlow", R),
                                       S("DvStandings", R), S("DvCareer", R), S("DvClock", R),      S("DvSettings", R)};
static const EcsTerm kMusicTerms[] = {S("DvAudio", RW),   S("AudioSystem", RW), S("DvFlow", R),      S("DvSettings", R),
                                      S("DvPlayer", R),   S("DvCircuits", R),   S("DvStandings", R), S("AppMemory", R)};
static const EcsTerm kCaptureMixTerms[] = {S("DvAudio", RW), S("AudioSystem", RW), S("AssetSystem", RW), S("DvClock", R)};

#undef R
#undef RW
#undef S

// One entry per audio system: its body, access terms and a name for registration.
struct DvAudioSystemDesc {
    EcsSystemFn body;
    const EcsTerm* terms;
    i32 term_count;
    const char* name;
};
// Stringises the function name and counts the terms so each entry stays in step with its table.
#define DV_AUDIO_SYSTEM(fn, terms) {fn, terms, (i32)KX_ARRAY_COUNT(terms), #fn}
// Positions 0..5 are enqueued every call; position 6, the capture mix, only in fixed-mix mode.
static const DvAudioSystemDesc kAudioSystems[7] = {
    DV_AUDIO_SYSTEM(dv_audio_consolidate, kConsolidateTerms),
    DV_AUDIO_SYSTEM(dv_audio_imported_update, kImportedTerms),
    DV_AUDIO_SYSTEM(dv_game_audio_update, kGameAudioTerms),
    DV_AUDIO_SYSTEM(dv_announcer_consolidate, kAnnouncerTerms),
    DV_AUDIO_SYSTEM(dv_banter_consolidate, kBanterTerms),
    DV_AUDIO_SYSTEM(dv_music_consolidate, kMusicTerms),
    DV_AUDIO_SYSTEM(dv_audio_capture_mix, kCaptureMixTerms),
};
#undef DV_AUDIO_SYSTEM

void dv_audio_schedule(EcsWorld* w) {
    // Only the main thread schedules, since the static index cache below is shared across calls.
    if (!is_main_thread()) return;
    DvAudio* audio = dv_audio_get(w);
    if (!audio) return;
    static u32 world_id;
    static u32 system_index[7];
    // Systems are registered again whenever the world id differs from the cached one, and their
    // indices are remembered for later enqueues.
    if (world_id != w->id) {
        for (u32 i = 0; i < 7; ++i) {
            const DvAudioSystemDesc* s = &kAudioSystems[i];
            system_index[i] = ecs_system_register(w, s->body, s->terms, s->term_count, ECS_MODE_SINGLE, 0, s->name)->index;
        }
        world_id = w->id;
    }
    for (u32 i = 0; i < 6; ++i) ecs_system_enqueue(w, system_index[i]);
    // A fixed mix size runs the capture mix system in place of the normal audio ECS schedule.
    if (audio->fixed_mix_frames >= 0) ecs_system_enqueue(w, system_index[6]);
    else audio_ecs_schedule(w);
}
