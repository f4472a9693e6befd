/*
 * Chooses and plays racer radio lines. Each frame dv_banter_consolidate feeds the DvBanter
 * singleton, audio, flow, standings, career mode, settings and clock into dv_banter_update. That
 * first runs dv_banter_select: it counts timers down, detects a bump via dv_banter_bump and
 * overtakes via dv_banter_passes, and applies cooldowns. It then either honours a console request
 * or shows the chosen line's caption and, when clips are ready and voice is enabled, plays one of
 * its two takes. dv_banter_load registers the console command and steps clip loading until it
 * settles.
 */
#include "dravella/dv_banter.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "dravella/dv_career.h"
#include "dravella/dv_flow.h"
#include "dravella/dravella.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/kx_command_registry.h"
#include "lib/log.h"

// Indexed by voice set x 3 + kind, the same index used for takes and play counts.
static const char* const kCaptions[DV_BANTER_LINES] = {
    "Keep that view. It's all you're getting.",
    "Borrowed lead. I'll collect it back.",
    "Touch my rig again. See what happens.",
    "You blinked. I won.",
    "Cute pass. Terrible timing.",
    "Those fins cost more than your ship.",
    "Big engines. Bigger problems for you.",
    "Run. I like the chase.",
    "That your best hit?",
    "Passing complete. Pride damage detected.",
    "Lead disputed. Revenge calculated.",
    "Collision recorded. Payment will hurt.",
};

static const f32 kPassMargin = 4.0f;     // metres of progress either way before the order counts
static const f32 kPassRange = 50.0f;     // metres between the pods for a pass
static const f32 kBumpRange = 20.0f;     // metres between the pods for a bump
static const f32 kPassSpeed = 20.0f;     // m/s both pods must exceed for a pass
static const f32 kResetCooldown = 5.0f;  // seconds of quiet after a reset

// Never returns null, so callers can print the result directly.
const char* dv_banter_line_caption(u32 line) { return line < DV_BANTER_LINES ? kCaptions[line] : ""; }

// Returns null when caption_time is zero or NaN. The rival flag is set for any standings slot
// other than 0, the player's.
const char* dv_banter_caption(const DvBanter* b, b32* rival) {
    if (!(b->caption_time > 0.0f)) return nullptr;
    if (rival) *rival = b->speaker_slot != 0;
    return dv_banter_line_caption(b->voice_set * 3 + b->kind);
}

// ---------------------------------------------------------------------------------------------
// Loading

void dv_banter_load_clips(DvBanter* b, AudioMixer* m, AssetSystem* assets) {
    // Once ready or failed the state is final, and later calls do nothing.
    if (b->ready || b->failed) return;
    if (!b->requested) {
        for (u32 i = 0; i < DV_BANTER_TAKES; ++i) {
            char path[64];
            snprintf(path, sizeof path, "velkarin/alien_banter/line_%u.kxt", i);
            // Take i lives in clips[i], so line L's takes are clips 2L and 2L + 1.
            b->clips[i] = audio_source_from_clip(m, assets, path);
        }
        b->requested = 1;
    }
    for (u32 i = 0; i < DV_BANTER_TAKES; ++i) {
        const AudioSource* s = audio_source_get(m, b->clips[i]);
        // A missing source or a failed asset ends loading for good. Captions still work because
        // dv_banter_update shows them before checking ready.
        if (!s || (s->clip && asset_get_state(assets, s->clip) == ASSET_STATE_FAILED)) {
            b->failed = 1;
            LOG_WARN("dravella", "Racer radio clip unavailable; captions remain enabled");
            return;
        }
        // A zero sample rate means that take has not finished loading yet. The function returns
        // and checks all takes again on the next call.
        if (audio_source_sample_rate(m, b->clips[i]) == 0) return;
    }
    b->ready = 1;
    LOG_INFO("dravella", "racer radio: % clips ready", fa_u32(DV_BANTER_TAKES));
}

// ---------------------------------------------------------------------------------------------
// Selection

static f32 dv_banter_countdown(f32 t, f32 dt) { return t > dt ? t - dt : 0.0f; }

static f32 dv_banter_distance(const DvStandingsEntry* a, const DvStandingsEntry* b) {
    const f32 dx = a->position[0] - b->position[0];
    const f32 dy = a->position[1] - b->position[1];
    const f32 dz = a->position[2] - b->position[2];
    return sqrtf(dx * dx + dy * dy + dz * dz);
}

static f32 dv_banter_speed(const DvStandingsEntry* e) {
    return sqrtf(e->velocity[0] * e->velocity[0] + e->velocity[1] * e->velocity[1] + e->velocity[2] * e->velocity[2]);
}

// Holds at most one line per frame. found blocks later candidates, and slot indexes the standings
// and slot cooldowns.
struct DvBanterCandidate {
    b32 found;
    u32 slot;
    u32 kind;
};

// A bump is a new bump_serial on the player's entry with a live rival within 20 m. bump_seen is
// updated even on reset frames, so an old bump never fires later.
static void dv_banter_bump(DvBanter* b, const DvStandings* st, b32 reset, DvBanterCandidate* c) {
    const DvStandingsEntry* player = &st->entries[0];
    if (!reset && player->bump_serial != b->bump_seen) {
        const u32 r = player->bump_rival;
        if (r >= 1 && r < DV_MAX_PODS && st->entries[r].entity && dv_banter_distance(player, &st->entries[r]) <= kBumpRange) {
            c->found = 1;
            // An odd chosen count makes the player speak, an even one the rival.
            c->slot = (b->chosen & 1u) ? 0u : r;
            c->kind = DV_BANTER_KIND_COLLISION;
        }
    }
    b->bump_seen = player->bump_serial;
}

// Runs after the bump check, so a bump wins over a pass in the same frame.
static void dv_banter_passes(DvBanter* b, const DvStandings* st, b32 reset, DvBanterCandidate* c) {
    const DvStandingsEntry* player = &st->entries[0];
    const b32 player_fast = dv_banter_speed(player) > kPassSpeed;
    for (u32 i = 1; i < DV_MAX_PODS; ++i) {
        const DvStandingsEntry* rival = &st->entries[i];
        const i32 old_state = b->pass_state[i - 1];
        const f32 d = rival->progress - player->progress;
        // Example: a rival 3 m ahead after being 6 m ahead keeps state 1. Only when it falls to 5
        // m behind does the state turn to -1 and a pass register.
        const i32 state = d > kPassMargin ? 1 : d < -kPassMargin ? -1 : old_state;
        // A rival whose respawn count changed this frame is skipped, so being reset across the
        // player is not a pass. Standing state is 0 only after a new race, so the first crossing
        // there is not a pass.
        const b32 pass = !reset && rival->respawns == b->rival_respawns_seen[i - 1] && rival->entity &&
                         !rival->finished && old_state != 0 && old_state != state &&
                         dv_banter_distance(player, rival) <= kPassRange && !c->found && player_fast &&
                         dv_banter_speed(rival) > kPassSpeed;
        if (pass) {
            const b32 rival_fell_behind = state < 0;
            c->found = 1;
            if ((b->chosen & 1u) == 0) {
                c->slot = i;
                // The rival, having fallen behind, says it was passed; if it is ahead, it says it
                // passed.
                c->kind = rival_fell_behind ? DV_BANTER_KIND_BEEN_PASSED : DV_BANTER_KIND_PASSED;
            } else {
                c->slot = 0;
                c->kind = rival_fell_behind ? DV_BANTER_KIND_PASSED : DV_BANTER_KIND_BEEN_PASSED;
            }
        }
        // Updated for every rival, including skipped ones and frames after a candidate was found,
        // so states never go stale.
        b->pass_state[i - 1] = state;
        b->rival_respawns_seen[i - 1] = rival->respawns;
    }
}

b32 dv_banter_select(DvBanter* b, const DvStandings* st, u32 races, b32 racing, f32 dt) {
    b->cooldown = dv_banter_countdown(b->cooldown, dt);
    b->caption_time = dv_banter_countdown(b->caption_time, dt);
    for (u32 i = 0; i < DV_MAX_PODS; ++i) b->slot_cooldown[i] = dv_banter_countdown(b->slot_cooldown[i], dt);
    const b32 new_race = !b->initialised || races != b->races_seen;
    // A new race, any frame outside racing, or a player respawn all count as reset. Pass states
    // are cleared only for a new race.
    const b32 reset = new_race || !racing || st->entries[0].respawns != b->respawns_seen;
    // Every race starts undecided: its first comparison only learns who is ahead.
    if (new_race)
        for (u32 i = 0; i < DV_MAX_PODS - 1; ++i) b->pass_state[i] = 0;
    DvBanterCandidate c = {};
    dv_banter_bump(b, st, reset, &c);
    dv_banter_passes(b, st, reset, &c);
    b->races_seen = races;
    b->respawns_seen = st->entries[0].respawns;
    b->initialised = 1;
    // A reset frame plays nothing and silences new lines for 5 seconds.
    if (reset) {
        b->cooldown = kResetCooldown;
        b->caption_time = 0.0f;
        return 0;
    }
    // A candidate blocked by a cooldown is dropped, not queued.
    if (!c.found || b->cooldown > 0.0f || b->slot_cooldown[c.slot] > 0.0f) return 0;
    b->speaker_slot = c.slot;
    b->kind = c.kind;
    b->cooldown = DV_BANTER_COOLDOWN;
    b->slot_cooldown[c.slot] = DV_BANTER_SLOT_COOLDOWN;
    // The next chosen line switches which side speaks.
    b->chosen += 1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Update

void dv_banter_update(DvBanter* b, DvAudio* audio, const DvFlow* flow, const DvStandings* st, u32 banter_mode,
                      const DvSettings* settings, f32 dt) {
    AudioMixer* m = &audio->mixer;
    // Refreshed before the early returns so the flag tracks the voice on every frame.
    audio->banter_active = audio_voice_is_playing(m, b->voice);
    const b32 racing = flow->state == DV_FLOW_RACING && flow->revealed;
    const b32 chosen = dv_banter_select(b, st, flow->races, racing, dt);
    const DvAnnouncer* announcer = &audio->announcer;
    // Mode 2, any non-racing frame, or the announcer speaking or pending ends a line at once, with
    // a 50 ms fade and no caption.
    if (!racing || announcer->speaking || announcer->pending || banter_mode == 2) {
        audio_voice_stop(m, b->voice, 0.05f);
        b->caption_time = 0.0f;
        return;
    }
    const b32 muted = settings->muted != 0;
    // Captions-only mode and mute stop the voice but fall through, so captions keep working.
    if (banter_mode == 1 || muted) audio_voice_stop(m, b->voice, 0.05f);
    // A line is on while its voice plays or its caption shows (with captions only, no voice plays).
    const b32 active = audio_voice_is_playing(m, b->voice) || b->caption_time > 0.0f;
    // request holds line + 1, so 0 means none. A console request waits until no line is on, and it
    // takes precedence over a selected line.
    if (b->request && !active) {
        const u32 line = b->request - 1;
        b->request = 0;
        if (line >= DV_BANTER_LINES) return;  // the console checks the range; anything else is no line
        b->voice_set = line / 3;
        b->kind = line % 3;
        b->speaker_slot = 0;
    } else {
        if (!chosen || active) return;
        // Four voice sets, chosen by the speaker's pilot number.
        b->voice_set = st->entries[b->speaker_slot].pilot % 4u;
    }
    // Counted and captioned even when no voice follows.
    b->plays += 1;
    b->caption_time = DV_BANTER_CAPTION_SECONDS;
    if (!b->ready || banter_mode != 0 || muted) return;
    const u32 line = b->voice_set * 3 + b->kind;
    const u32 take = b->line_plays[line] % 2u;
    b->line_plays[line] += 1;
    AudioPlayParams p = {};
    p.volume = 0.68f;
    p.pitch = 1.0f;
    p.bus = AUDIO_BUS_VOICE;
    p.fade_in = 0.005f;
    p.is_protected = 1;
    // The handle is kept so later frames can test and stop this voice.
    b->voice = audio_play(m, b->clips[2 * line + take], &p);
    audio->banter_active = 1;
}

// ---------------------------------------------------------------------------------------------
// Entry points

// "banter.cue <1..12>": the line, spoken by the player's side at the next free moment of a race.
static void dv_banter_cue_command(KxCommandContext* ctx, void* user) {
    EcsWorld* w = (EcsWorld*)user;
    // Resource id 0 means DvBanter is not registered.
    const i32 id = ecs_resource_find(w, "DvBanter");
    DvBanter* banter = id ? (DvBanter*)ecs_resource_get(w, id) : nullptr;
    char* end = nullptr;
    const long line = strtol(ctx->args, &end, 10);
    // Only the leading number is checked; text after it is ignored.
    if (!banter || end == ctx->args || line < 1 || line > DV_BANTER_LINES) {
        kx_command_fail(ctx, "usage: banter.cue <1..12>");
        return;
    }
    banter->request = (u32)line;
    kx_command_set_message(ctx, "radio line queued");
}

void dv_banter_load(EcsWorld* w) {
    DvAudio* audio = dv_audio_get(w);
    DvBanter* banter = (DvBanter*)ecs_resource_get(w, ecs_resource_find(w, "DvBanter"));
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    // Returns early until the mixer has an allocator; the audio pump calls again.
    if (!audio || !banter || !assets || !audio->mixer.allocator) return;  // no mixer yet
    KxCommandDesc existing = {};
    // A registration whose function is this one counts as free, so a command already installed
    // here is not treated as taken.
    const b32 taken = kx_command_find("banter.cue", &existing) && existing.fn != dv_banter_cue_command;
    // requested is set by the dv_banter_load_clips call below, so registration happens at most on
    // the first full call for a given DvBanter.
    if (!banter->requested && !taken) {  // once per world, with the requests; the game's table keeps its own
        KxCommandDesc desc = {};
        desc.user = w;
        desc.name = "banter.cue";
        desc.fn = dv_banter_cue_command;
        desc.help = "audition alien radio line 1..12 during a race";
        kx_command_register_desc(&desc);
    }
    dv_banter_load_clips(banter, &audio->mixer, assets);
}

// DvBanter rw, DvAudio rw, AudioSystem rw; DvFlow, DvStandings, DvCareer, DvClock, DvSettings.
void dv_banter_consolidate(EcsIter* it) {
    // Slots follow the access list above. Slot 2 (AudioSystem) is not read here.
    const DvCareer* career = (const DvCareer*)it->singletons[5];
    dv_banter_update((DvBanter*)it->singletons[0], (DvAudio*)it->singletons[1], (const DvFlow*)it->singletons[3],
                     (const DvStandings*)it->singletons[4], career->save.banter_mode, (const DvSettings*)it->singletons[7],
                     ((const DvClock*)it->singletons[6])->dt);
}
