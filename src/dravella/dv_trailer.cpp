/*
 * Runs the unattended capture as a per-frame state machine kept in the "DvTrailer" ECS singleton.
 * dv_trailer_update gathers the frame's singletons into a DvTrailerFrame, and dv_trailer_step
 * moves through WAIT, LOAD, optionally SETTLE, then CAPTURE, and from there back to LOAD for the
 * next world or on to DONE. The load step talks to the flow through world requests and confirm
 * presses. The capture step cycles each picture through step, wait and screenshot phases while
 * counting down the fixed shot lists. Every frame the held switches force the settings, and
 * step_dt tells the game how far to advance; the sound mode adds an arena-backed audio tap that is
 * written out as a WAV when its world ends.
 */
#include "dravella/dv_trailer.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_audio.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "lib/allocator_arena_native.h"
#include "lib/audio_format.h"
#include "lib/format.h"
#include "lib/log.h"
#include "os/os_files.h"

// dv_trailer_world_of wraps the index modulo 7, so any index reads a valid entry.
static const u32 kTrailerWorld[DV_TRAILER_WORLDS] = {0, 1, 2, 5, 6, 4, 3};

struct DvTrailerShot {
    i32 view;  // DvFlow.camera_view
    f32 seconds;
};

static const DvTrailerShot kShotsEven[DV_TRAILER_SHOTS] = {{0, 3.0f}, {3, 3.5f}, {2, 2.5f}, {0, 3.0f},
                                                           {1, 3.0f}, {3, 3.0f}, {0, 4.0f}};
static const DvTrailerShot kShotsOdd[DV_TRAILER_SHOTS] = {{0, 3.0f}, {1, 3.0f}, {3, 3.5f}, {0, 3.0f},
                                                          {2, 2.5f}, {3, 3.0f}, {0, 4.0f}};
static const DvTrailerShot kShotsVolcanic[DV_TRAILER_SHOTS] = {{0, 3.0f}, {1, 3.5f}, {2, 2.5f}, {0, 3.0f},
                                                               {1, 3.0f}, {2, 3.0f}, {0, 4.0f}};
// Entry 0 is never played: the sound capture opens with a 12 s hold in its place and then moves to
// entry 1.
static const DvTrailerShot kShotsSound[DV_TRAILER_SOUND_SHOTS] = {{0, 0.0f},  {2, 6.0f}, {0, 10.0f}, {1, 5.0f},
                                                                  {0, 12.0f}, {2, 6.0f}, {1, 4.0f},  {0, 12.0f},
                                                                  {2, 6.0f},  {0, 14.0f}};

// The capture step hands this out as step_dt on each stepping frame, so 60 pictures make exactly
// one simulated second.
static const f32 kTrailerStep = 1.0f / 60.0f;
static const u32 kTrailerVolcanicIndex = 6;

u32 dv_trailer_world_of(u32 index) { return kTrailerWorld[index % DV_TRAILER_WORLDS]; }

static u32 dv_trailer_shot_count(u32 sound) { return sound ? DV_TRAILER_SOUND_SHOTS : DV_TRAILER_SHOTS; }

// Rounded to the nearest picture at 60 per second: 2.5 s gives 150 and 3.5 s gives 210.
static i32 dv_trailer_pictures(f32 seconds) { return (i32)lroundf(60.0f * seconds); }

void dv_trailer_shot(u32 index, u32 sound, u32 entry, i32* view, i32* pictures) {
    // The sound list takes precedence over the volcanic one, and the volcanic one over the parity
    // choice; without it, index 6 would take the even list.
    const DvTrailerShot* list = sound                                 ? kShotsSound
                                : index == kTrailerVolcanicIndex ? kShotsVolcanic
                                : (index & 1)                    ? kShotsOdd
                                                                 : kShotsEven;
    // entry wraps by the chosen list's length.
    const DvTrailerShot s = list[entry % dv_trailer_shot_count(sound)];
    *view = s.view;
    *pictures = dv_trailer_pictures(s.seconds);
}

u32 dv_trailer_world_path(DvTrailer* t, u32 index) {
    KX_FORMAT_ARGS(args, fa_u32(index));
    if (t->sound) format_text(t->path, sizeof t->path, "out/trailer/sound", nullptr, nullptr);
    else format_text(t->path, sizeof t->path, "out/trailer/w%", &args, nullptr);
    // path_length counts the terminating zero; the return value drops it again.
    t->path_length = (u32)strlen(t->path) + 1;
    return t->path_length - 1;
}

void dv_trailer_configure(DvTrailer* t) {
    memset(t, 0, sizeof *t);
    t->sound = os_has_arg("--trailer-sound") ? 1u : 0u;
    t->end_index = DV_TRAILER_WORLDS;
    // Without either flag the record stays zeroed, which is state OFF, and the trailer never acts.
    if (!os_has_arg("--trailer") && !t->sound) return;
    t->state = DV_TRAILER_WAIT;
    const char* from = os_get_arg("--trailer-from");
    // Only the first character is read, so "--trailer-from 12" starts at 1; anything outside
    // '0'..'6' keeps 0.
    if (from && from[0] >= '0' && from[0] <= '6') t->index = (u32)(from[0] - '0');
    // Sound mode overrides --trailer-from and captures just this one index.
    if (t->sound) {
        t->index = DV_TRAILER_SOUND_INDEX;
        t->end_index = DV_TRAILER_SOUND_INDEX + 1;
    }
    os_make_dirs("out/trailer");
    kx_set_max_pixels(2073600);  // 1920 x 1080
    LOG_WARN("dravella", "trailer: capturing % worlds at % fps", fa_u32(DV_TRAILER_WORLDS), fa_u32(60));
}

void dv_trailer_init(EcsWorld* w) {
    DvTrailer t;
    dv_trailer_configure(&t);
    const i32 id = ecs_resource_ensure(w, sizeof(DvTrailer), alignof(DvTrailer), "DvTrailer");
    DvTrailer* stored = (DvTrailer*)ecs_resource_get_or_alloc(w, id);
    // The record is built on the stack and copied in; when no storage comes back, nothing is
    // stored.
    if (stored) *stored = t;
}

// The sound mode's capture buffer: an arena sized from the output rate, for the samples and the
// WAV image written from them at the end. False (with one ERROR) when the rate is unknown, the
// size does not fit the capture's counters, the memory cannot be had or a capture already runs.
static b32 dv_trailer_audio_start(DvTrailer* t, DvAudio* audio) {
    t->audio_rate = audio->mixer.sample_rate;
    // This is interleaved stereo with two i16 per frame: at 48000 Hz it gives 48000 × 107 × 2 =
    // 10,272,000 samples, or 20,544,000 bytes.
    const u64 samples = (u64)t->audio_rate * DV_TRAILER_SOUND_SECONDS * 2;
    const u64 bytes = samples * sizeof(i16);
    Arena* arena = nullptr;
    // The u32 limit matches the count that dv_audio_capture_lend takes. The arena reserves twice
    // the sample bytes plus 1 MiB so that the WAV image built from this same allocator at the end
    // also fits.
    if (t->audio_rate != 0 && samples <= 0xFFFFFFFFull && !audio->output.capture_samples)
        arena = arena_create(2 * bytes + (1ull << 20), 1ull << 20);
    // Fresh pages read as zero; the tap writes every sample before the file reads it.
    i16* buffer = arena ? (i16*)arena_alloc(arena, bytes, 16, 0) : nullptr;
    if (!buffer || !dv_audio_capture_lend(audio, buffer, (u32)samples)) {
        if (arena) arena_destroy(arena);
        LOG_ERROR("dravella", "trailer: no game audio capture: % s at % Hz needs % bytes%", fa_u32(DV_TRAILER_SOUND_SECONDS),
                  fa_u32(t->audio_rate), fa_u64(bytes), fa_cstr(audio->output.capture_samples ? " and a capture runs" : ""));
        return 0;
    }
    // A non-null allocator.user then marks the capture as started, and dv_trailer_write_audio gets
    // the arena back from this allocator.
    allocator_from_arena(&t->allocator, arena);
    return 1;
}

void dv_trailer_world_start(DvTrailer* t, DvTrailerFrame* f) {
    t->state = DV_TRAILER_CAPTURE;
    t->frame = 0;
    t->frame_phase = 0;
    t->capture_pending = 0;
    i32 view = 0, pictures = 0;
    // Later worlds open on entry 0 of their list. The first world and the sound mode instead open
    // on a hold marked by shot == list length, which the capture step follows with entry 1.
    if (t->index != 0 && !t->sound) {
        dv_trailer_shot(t->index, 0, 0, &view, &pictures);
        t->shot = 0;
        t->shot_frames = pictures;
    } else {
        // The hold lasts 240 pictures, or 720 in sound mode.
        t->shot = dv_trailer_shot_count(t->sound);
        t->shot_frames = dv_trailer_pictures(t->sound ? 12.0f : 4.0f);
    }
    if (t->sound) {
        // The allocator check keeps a second buffer from being lent while a capture is already
        // open.
        if (f->audio && !t->allocator.user) dv_trailer_audio_start(t, f->audio);
        // From here only the pictures' steps mix: a mix the device drives later in this frame
        // would land in the capture ahead of the first picture.
        if (f->audio) f->audio->fixed_mix_frames = 0;
        // Taking the counters as they stand keeps events and pickups from before the capture out
        // of the log.
        t->events_seen = f->combat ? f->combat->event_count : 0;
        t->pickups_seen = f->player ? f->player->events.pickups : 0;
    }
    dv_trailer_world_path(t, t->index);
    os_make_dirs(t->path);
    if (f->flow) {
        // View 0 matches the opening hold and entry 0 of every world list.
        f->flow->camera_cuts += 1;
        f->flow->camera_view = 0;
    }
    DvWorldInfo info;
    dv_world_info(&info, dv_trailer_world_of(t->index));
    LOG_WARN("dravella", "trailer: world % (%) capture starts", fa_u32(t->index), fa_cstr(info.name));
}

void dv_trailer_log_event(DvTrailer* t, const DvCombat* combat, const DvPlayer* player) {
    if (combat) {
        const u64 c = combat->event_count;
        // A counter that went backwards is clamped here so that the subtraction below cannot wrap.
        if (t->events_seen > c) t->events_seen = c;
        // Events more than DV_COMBAT_EVENTS behind have been overwritten in the ring, so the log
        // skips to the oldest one still held.
        if (c - t->events_seen > DV_COMBAT_EVENTS) t->events_seen = c - DV_COMBAT_EVENTS;
        for (; t->events_seen < c; ++t->events_seen) {
            const DvCombatEvent* e = &combat->events[t->events_seen % DV_COMBAT_EVENTS];
            f32 d = 0.0f;
            if (player) {
                const f32 dx = e->position[0] - player->position[0];
                const f32 dy = e->position[1] - player->position[1];
                const f32 dz = e->position[2] - player->position[2];
                d = sqrtf(dx * dx + dy * dy + dz * dz);
            }
            LOG_WARN("dravella", "trailer-event % % % %", fa_u32(t->frame), fa_u32(e->sound), fa_u32(e->racer), fa_f32(d));
        }
    }
    // Any change, up or down, logs a single line, however many pickups it covers.
    if (player && player->events.pickups != t->pickups_seen) {
        t->pickups_seen = player->events.pickups;
        LOG_WARN("dravella", "trailer-pickup %", fa_u32(t->frame));
    }
}

void dv_trailer_write_audio(DvTrailer* t, DvAudio* audio) {
    Arena* arena = allocator_arena_of(&t->allocator);
    if (!arena) return;  // the capture was refused when it should have started
    // The pointer is read before dv_audio_capture_take_back, which returns the count of i16 values
    // written.
    const i16* samples = audio->output.capture_samples;
    const u32 written = dv_audio_capture_take_back(audio);
    AudioWavDesc desc = {};
    desc.format = 1;
    desc.channels = 2;
    desc.sample_rate = t->audio_rate;
    desc.byte_rate = t->audio_rate * 4;
    desc.block_align = 4;
    desc.bits_per_sample = 16;
    desc.data = samples;
    // written counts interleaved i16 values: 960,000 of them make 1,920,000 bytes and 480,000
    // frames, which is 10 s at 48000 Hz.
    desc.data_size = written * 2;
    desc.frames = written / 2;
    AudioWavImage image = {};
    audio_wav_write(&image, &desc, &t->allocator);
    if (image.bytes) os_write_file("out/trailer/sound/game_audio.wav", image.bytes, image.size);
    else LOG_ERROR("dravella", "trailer: could not build the game audio file");
    LOG_WARN("dravella", "trailer: game audio % s at % Hz", fa_f32(t->audio_rate ? (f32)written * 0.5f / (f32)t->audio_rate : 0.0f),
             fa_u32(t->audio_rate));
    // One destroy frees both the samples and the WAV image. Zeroing the allocator lets a later
    // capture start a new arena.
    arena_destroy(arena);
    memset(&t->allocator, 0, sizeof t->allocator);
}

// The capture state's work of one frame.
static void dv_trailer_capture_step(DvTrailer* t, DvTrailerFrame* f, f32 dt) {
    // Frames that do not step leave step_dt at 0, so the world stands still while a picture is
    // shown and saved.
    t->step_dt = 0.0f;
    if (t->sound) dv_trailer_log_event(t, f->combat, f->player);
    // The picture number advances only once the host has finished writing, so a slow write delays
    // the next step rather than skipping a picture.
    if (t->capture_pending) {
        if (kx_screenshot_pending()) return;
        t->frame += 1;
        t->frame_phase = 0;
        t->capture_pending = 0;
    }
    if (t->frame_phase == 1) {
        t->frame_phase = 2;
        return;
    }
    // The path is formatted into a local buffer because t->path is itself an argument of this
    // format.
    if (t->frame_phase == 2) {
        dv_trailer_world_path(t, t->index);
        KX_FORMAT_ARGS(args, fa_cstr(t->path), fa_u32(t->frame));
        char path[DV_TRAILER_PATH_BYTES];
        format_text(path, sizeof path, "%/f%.png", &args, nullptr);
        memcpy(t->path, path, sizeof path);
        t->path_length = (u32)strlen(t->path) + 1;
        // If the request is refused, the phase stays 2 and the next frame asks again.
        t->capture_pending = kx_screenshot_request(t->path);
        return;
    }
    // A shot of p pictures gets exactly p of them. Entry 0 starts at p and is decremented p times.
    // Later entries start at p - 1, because the picture that picks them is their first.
    if (t->shot_frames > 0) {
        t->shot_frames -= 1;
    } else {
        const u32 n = dv_trailer_shot_count(t->sound);
        // After the opening hold (shot == n) the list goes on at entry 1. Reaching n ends the
        // world on this frame, with no picture taken.
        const u32 k = t->shot == n ? 1 : t->shot + 1;
        if (k >= n) {
            LOG_WARN("dravella", "trailer: world % done, % frames", fa_u32(t->index), fa_u32(t->frame));
            if (t->sound && f->audio) dv_trailer_write_audio(t, f->audio);
            t->index += 1;
            // The next world loads at the real frame time.
            t->step_dt = dt;
            t->world_requested = 0;
            t->state = t->index < t->end_index ? DV_TRAILER_LOAD : DV_TRAILER_DONE;
            return;
        }
        i32 view = 0, pictures = 0;
        dv_trailer_shot(t->index, t->sound, k, &view, &pictures);
        t->shot = k;
        t->shot_frames = pictures - 1;
        if (f->flow) {
            f->flow->camera_cuts += 1;
            f->flow->camera_view = view;
        }
    }
    t->step_dt = kTrailerStep;
    t->frame_phase = 1;
    if (t->sound && f->audio && t->audio_rate) {
        const u64 r = t->audio_rate;
        // Cumulative rounding makes the total after N pictures exactly r·N/60. At 22050 Hz,
        // picture 0 mixes 367 frames and picture 1 mixes 735 - 367 = 368.
        f->audio->fixed_mix_frames = (i32)(r * (t->frame + 1) / 60 - r * t->frame / 60);
    }
}

static void dv_trailer_load_step(DvTrailer* t, DvTrailerFrame* f) {
    DvFlow* flow = f->flow;
    if (!flow || !f->circuits) return;
    const u32 world = dv_trailer_world_of(t->index);
    if (!t->world_requested) {
        // The flow's selection takes the request into the menu choice, `pending`.
        flow->cup.world_request = world + 1;
        if (f->circuits->pending != world) return;
        t->world_requested = 1;
        // In pre-race a confirm press is enough; from any other state the load is forced directly.
        if (flow->state == DV_FLOW_PRE_RACE) {
            if (f->actions) f->actions->pressed |= DV_ACT_CONFIRM;
        } else {
            // A forced load of the requested world. (The flow has no menu dimming to clear.)
            flow->state = DV_FLOW_LOADING;
            flow->load_pending = 1;
            flow->load_delay = 0.35f;
            flow->intro_active = 0;
        }
        return;
    }
    // Confirm is pressed every frame until the flow leaves pre-race with the right world current.
    if (flow->state == DV_FLOW_PRE_RACE && f->circuits->current == world) {
        if (f->actions) f->actions->pressed |= DV_ACT_CONFIRM;
        return;
    }
    // Capture waits for a countdown on the requested world with its load ready. The first world
    // and the sound mode then start at once, so their countdown is filmed; the other worlds settle
    // first.
    if (flow->state == DV_FLOW_COUNTDOWN && f->circuits->current == world && f->load && f->load->ready) {
        t->settle_time = 0.0f;
        if (t->index == 0 || t->sound) dv_trailer_world_start(t, f);
        else t->state = DV_TRAILER_SETTLE;
    }
}

// The switches the trailer holds every frame; a changed setting moves the settings' revision.
static void dv_trailer_hold_switches(const DvTrailer* t, DvTrailerFrame* f) {
    if (f->actions) f->actions->focus_lost = 0;
    if (DvSettings* s = f->settings) {
        const u32 hud = t->sound, muted = t->sound ? 0u : 1u;
        // The revision moves only when one of the three settings differs, not on every frame that
        // holds them.
        if (s->autopilot != 1 || s->hud != hud || s->muted != muted) s->revision += 1;
        s->autopilot = 1;
        s->hud = hud;
        s->muted = muted;
    }
    if (DvFlow* flow = f->flow) {
        if (!t->sound && flow->state == DV_FLOW_COUNTDOWN) flow->intro_skip = 1;
        flow->pack_race = t->sound;
        // This relies on the flow states past pre-race comparing greater than DV_FLOW_PRE_RACE.
        if (t->sound && flow->state > DV_FLOW_PRE_RACE) flow->ai_level = 2;
    }
    // This runs before the capture step, which replaces the 0 with an exact count on the frames
    // that step; every other case gets -1.
    if (f->audio) f->audio->fixed_mix_frames = (t->sound && t->state == DV_TRAILER_CAPTURE) ? 0 : -1;
}

void dv_trailer_step(DvTrailer* t, DvTrailerFrame* f, f32 dt) {
    t->step_dt = dt;
    if (t->state == DV_TRAILER_OFF) return;
    dv_trailer_hold_switches(t, f);
    switch (t->state) {
        case DV_TRAILER_WAIT:
            if (f->flow && f->flow->revealed && f->flow->state != DV_FLOW_LOADING) {
                t->state = DV_TRAILER_LOAD;
                t->world_requested = 0;
            }
            break;
        case DV_TRAILER_LOAD: dv_trailer_load_step(t, f); break;
        case DV_TRAILER_SETTLE:
            if (f->flow && f->flow->state == DV_FLOW_RACING) t->settle_time += dt;
            // Only racing seconds count, and the wait grows with the index: 10 s for index 1 and
            // 20 s for index 6.
            if (t->settle_time > 2.0f * (f32)t->index + 8.0f) dv_trailer_world_start(t, f);
            break;
        case DV_TRAILER_CAPTURE: dv_trailer_capture_step(t, f, dt); break;
        case DV_TRAILER_DONE:
            LOG_WARN("dravella", "trailer: all worlds captured");
            kx_console_ctrl_quit(0);
            // Dropping to OFF makes the log line and the quit request run once.
            t->state = DV_TRAILER_OFF;
            break;
        default: break;
    }
}

static void* dv_trailer_singleton(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    // Only ids above 0 count as found; anything else gives null.
    return id > 0 ? ecs_resource_get(w, id) : nullptr;
}

void dv_trailer_update(EcsWorld* w, f32 dt) {
    DvTrailer* t = (DvTrailer*)dv_trailer_singleton(w, "DvTrailer");
    if (!t) return;
    // An idle trailer returns before any lookup and only passes the real frame time on.
    if (t->state == DV_TRAILER_OFF) {
        t->step_dt = dt;
        return;
    }
    DvTrailerFrame f = {};
    f.flow = (DvFlow*)dv_trailer_singleton(w, "DvFlow");
    f.actions = (DvActions*)dv_trailer_singleton(w, "DvActions");
    f.settings = (DvSettings*)dv_trailer_singleton(w, "DvSettings");
    f.circuits = (const DvCircuits*)dv_trailer_singleton(w, "DvCircuits");
    f.load = (const DvWorldLoad*)dv_trailer_singleton(w, "DvWorldLoad");
    f.audio = dv_audio_get(w);
    f.combat = (const DvCombat*)dv_trailer_singleton(w, "DvCombat");
    f.player = (const DvPlayer*)dv_trailer_singleton(w, "DvPlayer");
    dv_trailer_step(t, &f, dt);
}
