/*
 * Drives the race announcer from the game audio's mixer. dv_announcer_load requests the three
 * clips and registers two console commands; each frame dv_announcer_consolidate hands the DvAudio,
 * DvFlow, settings, player and standings singletons to dv_announcer_update. The update queues and
 * plays lines only once the clips are ready and the flow is revealed, but always sets the flow's
 * introduction flags, so a failed announcer still lets the countdown go. DvAnnouncer carries the
 * per-race `queued` bits, one `pending` line, the `speaking_line` on `voice`, and a serial pair
 * that the console bumps to audition a line.
 */
#include "dravella/dv_announcer.h"

#include <stdio.h>
#include <stdlib.h>

#include "dravella/dv_flow.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/kx_command_registry.h"
#include "lib/log.h"

// Indexed by line minus one, so the order must match DV_ANNOUNCER_INTRO, FINAL_LAP and VICTORY.
static const char* const kLineNames[DV_ANNOUNCER_LINES] = {"intro", "final_lap", "victory"};

const char* dv_announcer_line_name(u32 line) {
    return line >= 1 && line <= DV_ANNOUNCER_LINES ? kLineNames[line - 1] : "";
}

// ---------------------------------------------------------------------------------------------
// Loading

void dv_announcer_load_clips(DvAnnouncer* a, AudioMixer* m, AssetSystem* assets) {
    // Once the clips have settled either way the call does nothing, so the requests are made and
    // the WARN is logged at most once.
    if (a->ready || a->failed) return;
    // `requested` is set right after the requests, so later calls only poll the existing sources.
    if (!a->requested) {
        for (u32 i = 0; i < DV_ANNOUNCER_LINES; ++i) {
            char path[64];
            snprintf(path, sizeof path, "velkarin/announcer/%s.kxt", kLineNames[i]);
            a->clips[i] = audio_source_from_clip(m, assets, path);
        }
        a->requested = 1;
    }
    for (u32 i = 0; i < DV_ANNOUNCER_LINES; ++i) {
        const AudioSource* s = audio_source_get(m, a->clips[i]);
        // A source that is gone, or whose clip asset failed, silences the announcer for the run.
        if (!s || (s->clip && asset_get_state(assets, s->clip) == ASSET_STATE_FAILED)) {
            a->failed = 1;
            LOG_WARN("dravella", "Announcer clip unavailable: %", fa_cstr(kLineNames[i]));
            return;
        }
        // A zero sample rate counts as still loading: the call returns without `ready` and checks
        // again on the next call.
        if (audio_source_sample_rate(m, a->clips[i]) == 0) return;
    }
    a->ready = 1;
    LOG_INFO("dravella", "announcer: three non-looping clips ready");
}

// ---------------------------------------------------------------------------------------------
// Update

// The race's last lap, in races of more than one lap (a one-lap race has no final-lap call).
static b32 dv_announcer_final_lap(const DvPlayer* player) {
    // A record with zero laps counts as three. For example, laps 3 and lap 3 is the final lap,
    // while laps 1 never is.
    const u32 laps = player->progress.laps ? player->progress.laps : 3u;
    return laps > 1 && player->progress.lap >= laps;
}

// The introduction was given up this race: the clips were still loading after the wait.
static b32 dv_announcer_intro_given_up(const DvAnnouncer* a, const DvFlow* flow) {
    // Both parts are needed: the wait time belongs to the race counter stored in
    // `intro_wait_races`, and a stale wait from an earlier race does not count.
    return a->intro_wait_races == flow->races && a->intro_wait >= DV_ANNOUNCER_INTRO_WAIT;
}

// Marks the lines of the frame's state queued; a line queued for the first time becomes pending
// unless a more important one already is.
static void dv_announcer_queue(DvAnnouncer* a, const DvFlow* flow, u32 s, const DvPlayer* player,
                               const DvStandings* standings) {
    // In the countdown only the intro is marked (bit 1), and it is wanted unless it was given up
    // this race.
    u32 line = DV_ANNOUNCER_INTRO;
    u32 bits = 1u;
    b32 wanted = !dv_announcer_intro_given_up(a, flow);
    if (s == DV_FLOW_RESULTS) {
        line = DV_ANNOUNCER_VICTORY;
        // Victory marks all three bits, so reaching results also retires the intro and the final
        // lap for the rest of the race; it is wanted only when the first standings entry has rank
        // 1.
        bits = 7u;
        wanted = standings->entries[0].rank == 1;
    } else if (s == DV_FLOW_RACING && dv_announcer_final_lap(player)) {
        line = DV_ANNOUNCER_FINAL_LAP;
        // Bits 1 and 2: once the final lap starts, the intro can no longer become pending.
        bits = 3u;
        wanted = 1;
    }
    const u32 bit = 1u << (line - 1);
    const b32 first = (a->queued & bit) == 0;
    a->queued |= bits;
    // The line becomes pending only when it is first queued, and only if it outranks the pending
    // one. For example, pending 1 plus a first final lap gives pending 2; a later intro never
    // lowers it.
    if (first && wanted && a->pending < line) a->pending = line;
}

static void dv_announcer_speak(DvAnnouncer* a, AudioMixer* m) {
    AudioPlayParams p = {};
    p.volume = 0.9f;
    p.pitch = 1.0f;
    p.bus = AUDIO_BUS_VOICE;
    p.fade_in = 0.005f;
    p.is_protected = 1;
    // The pending line is 1-based, so it selects clips[pending - 1]; pending is cleared so the
    // line plays once.
    a->voice = audio_play(m, a->clips[a->pending - 1], &p);
    a->plays += 1;
    a->speaking_line = a->pending;
    a->pending = 0;
}

static void dv_announcer_lines(DvAnnouncer* a, AudioMixer* m, DvFlow* flow, const DvSettings* settings,
                               const DvPlayer* player, const DvStandings* standings) {
    const b32 paused = flow->state == DV_FLOW_PAUSED;
    // While paused the resume state stands in, so a paused race keeps its queue.
    const u32 s = paused ? flow->resume_state : flow->state;
    const b32 new_race = flow->races != a->races_seen;
    // A new race, or pre-race while no audition is running, cuts the voice and drops the pending
    // line; `busy` lets a console audition survive the pre-race reset.
    if (new_race || (s == DV_FLOW_PRE_RACE && !a->busy)) {
        audio_voice_stop(m, a->voice, 0.0f);
        a->voice = 0;
        a->pending = 0;
        a->speaking_line = 0;
    }
    if (new_race) {
        a->races_seen = flow->races;
        a->queued = 0;
        a->intro_done = 0;
    }
    // Queueing stops while paused, and in any other state.
    if (!paused && (s == DV_FLOW_COUNTDOWN || s == DV_FLOW_RACING || s == DV_FLOW_RESULTS))
        dv_announcer_queue(a, flow, s, player, standings);
    // A skipped intro is dropped if pending, or faded out over 0.05 s if speaking, and counts as
    // done so the countdown is released.
    if (flow->intro_skip && s == DV_FLOW_COUNTDOWN) {
        if (a->pending == DV_ANNOUNCER_INTRO) a->pending = 0;
        if (a->speaking_line == DV_ANNOUNCER_INTRO) audio_voice_stop(m, a->voice, 0.05f);
        a->intro_done = 1;
    }
    // The voice's pause follows the flow only on a change, with a 0.02 s ramp.
    if (paused != a->paused_seen) {
        audio_voice_set_paused(m, a->voice, paused, 0.02f);
        a->paused_seen = paused;
    }
    // A finished intro marks `intro_done`, which releases the countdown hold.
    if (!paused && a->speaking_line && !audio_voice_is_playing(m, a->voice)) {
        if (a->speaking_line == DV_ANNOUNCER_INTRO) a->intro_done = 1;
        a->speaking_line = 0;
    }
    // Each console cue bumps the serial, so every cue is served once even when the same line is
    // repeated.
    if (a->audition_serial != a->audition_seen) {
        a->audition_seen = a->audition_serial;
        // The console checks the range; anything else is no line.
        if (a->audition_line >= 1 && a->audition_line <= DV_ANNOUNCER_LINES) {
            a->pending = a->audition_line;
            a->busy = 1;
        }
    }
    // A pending line waits until the current voice has stopped, which is why lines never overlap.
    if (!paused && a->pending && !audio_voice_is_playing(m, a->voice)) dv_announcer_speak(a, m);
    audio_set_bus_volume(m, AUDIO_BUS_VOICE, settings->muted ? 0.0f : 1.0f);
    a->speaking = audio_voice_is_playing(m, a->voice);
    // `busy` stays set from an audition until nothing is speaking or pending.
    if (!a->speaking && !a->pending) a->busy = 0;
}

// The countdown waits for the introduction unless it has been heard or skipped, cannot be heard,
// or its clips have kept it waiting for DV_ANNOUNCER_INTRO_WAIT seconds of countdown.
static void dv_announcer_hold(DvAnnouncer* a, DvFlow* flow, f32 dt) {
    // A paused countdown still counts as countdown, so the flags stay held through a pause.
    const b32 countdown = flow->state == DV_FLOW_COUNTDOWN ||
                          (flow->state == DV_FLOW_PAUSED && flow->resume_state == DV_FLOW_COUNTDOWN);
    if (!countdown) {
        flow->announcer_done = 0;
        flow->intro_active = 0;
        return;
    }
    // The wait restarts for each new race counter.
    if (a->intro_wait_races != flow->races) {
        a->intro_wait_races = flow->races;
        a->intro_wait = 0.0f;
    }
    // The wait grows only in an unpaused countdown while the clips are neither ready nor failed.
    if (flow->state == DV_FLOW_COUNTDOWN && !a->ready && !a->failed && dt > 0.0f) a->intro_wait += dt;
    // Once released, `intro_active` follows `lobby_hold`; otherwise the intro holds it.
    if (a->failed || a->intro_done || dv_announcer_intro_given_up(a, flow)) {
        flow->announcer_done = 1;
        flow->intro_active = flow->lobby_hold;
    } else {
        flow->announcer_done = 0;
        flow->intro_active = 1;
    }
}

void dv_announcer_update(DvAnnouncer* a, AudioMixer* m, DvFlow* flow, const DvSettings* settings,
                         const DvPlayer* player, const DvStandings* standings, f32 dt) {
    // Lines need loaded clips and a revealed flow, but the hold runs every frame.
    if (a->ready && flow->revealed) dv_announcer_lines(a, m, flow, settings, player, standings);
    dv_announcer_hold(a, flow, dt);
}

void dv_announcer_status(const DvAnnouncer* a, AudioMixer* m) {
    const AudioVoice* v = audio_voice_get(m, a->voice);
    // Takes the upper 32 bits of the voice's position and converts them to seconds at 48000 per
    // second; with no voice it shows 0.
    const f32 cursor = v ? (f32)(v->position >> 32) * (1.0f / 48000.0f) : 0.0f;
    LOG_INFO("dravella", "announcer: ready % failed % active % pending % plays % seen % cursor % s paused % intro done %",
             fa_u32(a->ready), fa_u32(a->failed), fa_u32(a->speaking), fa_u32(a->pending), fa_u32(a->plays),
             fa_u32(a->queued), fa_f32(cursor), fa_u32(a->paused_seen), fa_u32(a->intro_done));
}

// ---------------------------------------------------------------------------------------------
// Entry points

// "announcer.cue <1..3>": queues a line to be spoken when the voice is free.
static void dv_announcer_cue_command(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_audio_get((EcsWorld*)user);
    char* end = nullptr;
    // When `end` equals the argument start, no digits were read.
    const long line = strtol(ctx->args, &end, 10);
    if (!audio || end == ctx->args || line < 1 || line > DV_ANNOUNCER_LINES) {
        kx_command_fail(ctx, "usage: announcer.cue <1 intro | 2 final lap | 3 victory>");
        return;
    }
    audio->announcer.audition_line = (u32)line;
    // The serial, not the line, tells dv_announcer_lines that a new cue arrived.
    audio->announcer.audition_serial += 1;
    kx_command_set_message(ctx, "announcer line queued");
}

static void dv_announcer_status_command(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_audio_get((EcsWorld*)user);
    if (!audio) {
        kx_command_fail(ctx, "announcer: no game audio in this world");
        return;
    }
    dv_announcer_status(&audio->announcer, &audio->mixer);
    kx_command_set_message(ctx, "announcer status logged");
}

static void dv_announcer_register_commands(EcsWorld* w) {
    KxCommandDesc desc = {};
    // Both commands receive the world as user data and find DvAudio through it on every call.
    desc.user = w;
    desc.name = "announcer.cue";
    desc.fn = dv_announcer_cue_command;
    desc.help = "audition intro (1), final lap (2), or finish (3), queued without overlap";
    kx_command_register_desc(&desc);
    desc.name = "announcer.status";
    desc.fn = dv_announcer_status_command;
    desc.help = "log the announcer's clips, queue and voice";
    kx_command_register_desc(&desc);
}

void dv_announcer_load(EcsWorld* w) {
    DvAudio* audio = dv_audio_get(w);
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    if (!audio || !assets || !audio->mixer.allocator) return;  // no mixer yet
    // Once per world, with the requests; the game's table keeps its own handlers.
    KxCommandDesc existing = {};
    // A different handler already under "announcer.cue" keeps the name, and nothing is registered.
    const b32 taken = kx_command_find("announcer.cue", &existing) && existing.fn != dv_announcer_cue_command;
    // `requested` is set by the dv_announcer_load_clips call just below, so registration happens
    // only on the first call that has a mixer.
    if (!audio->announcer.requested && !taken) dv_announcer_register_commands(w);
    dv_announcer_load_clips(&audio->announcer, &audio->mixer, assets);
}

// DvAudio rw, AudioSystem rw, DvFlow rw; DvSettings, DvPlayer, DvStandings.
void dv_announcer_consolidate(EcsIter* it) {
    // Singleton order: 0 DvAudio, 1 AudioSystem (not read here), 2 DvFlow, 3 DvSettings, 4
    // DvPlayer, 5 DvStandings.
    DvAudio* audio = (DvAudio*)it->singletons[0];
    // The frame's seconds as the game audio tracks them (the system reads no clock of its own).
    dv_announcer_update(&audio->announcer, &audio->mixer, (DvFlow*)it->singletons[2],
                        (const DvSettings*)it->singletons[3], (const DvPlayer*)it->singletons[4],
                        (const DvStandings*)it->singletons[5], audio->smoothed_dt);
}
