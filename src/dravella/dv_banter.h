// Racer radio banter: during a race a rival and the player trade short radio lines when one passes
// the other or when the player bumps a rival. One line at a time is spoken on the voice bus (never
// over the announcer) and its caption is shown by the game's UI from the singleton `DvBanter`.
//
// Lines: twelve, line = voice set x 3 + kind, where the voice set is the speaker's pilot number
// (0..3) and kind 0 means the speaker has just passed the other, 1 that it has just been passed,
// 2 a collision. Each line has two takes, files "velkarin/alien_banter/line_<n>.kxt" with
// n = 2 x line and 2 x line + 1. Who speaks alternates with the count of chosen lines.
//
// Pacing: after a line no new line for DV_BANTER_COOLDOWN seconds and the same standings slot not
// for DV_BANTER_SLOT_COOLDOWN; a rival within 4 m of progress keeps its ahead/behind state, so
// side-by-side racing does not chatter; the first comparison of a race (or after a respawn) only
// learns who is ahead. The career's `banter_mode` chooses voice and captions (0), captions only (1)
// or nothing (2); missing clips leave the captions working.
//
// `DvBanter` is declared in dv_audio.h (the game audio's init registers and zeroes it). Rules for
// callers: main lane only; dv_banter_load is stepped by the audio pump, dv_banter_consolidate runs
// in the audio schedule. Log lines use the category "dravella".
#pragma once
#include "dravella/dv_audio.h"

struct DvFlow;
struct DvStandings;
struct DvSettings;
struct AssetSystem;

#define DV_BANTER_COOLDOWN 7.0f
#define DV_BANTER_SLOT_COOLDOWN 16.0f
#define DV_BANTER_CAPTION_SECONDS 3.6f

enum {
    DV_BANTER_KIND_PASSED = 0,  // the speaker has just passed the other
    DV_BANTER_KIND_BEEN_PASSED = 1,
    DV_BANTER_KIND_COLLISION = 2,
};

// Loading on plain records: requests the 24 takes once, then checks them every call until all
// have loaded (`ready`) or one failed (`failed`, one WARN line).
void dv_banter_load_clips(DvBanter* b, AudioMixer* m, AssetSystem* assets);

// The selection of a frame: counts the timers down by `dt` and decides whether a line is chosen
// (speaker and kind stored in `b`). `racing`: the flow races with the course revealed.
b32 dv_banter_select(DvBanter* b, const DvStandings* standings, u32 races, b32 racing, f32 dt);

// One frame on plain records: selection, then the line's caption and voice. `banter_mode` is the
// career's; `audio` gives the mixer, the announcer's state and `banter_active`.
void dv_banter_update(DvBanter* b, DvAudio* audio, const DvFlow* flow, const DvStandings* standings,
                      u32 banter_mode, const DvSettings* settings, f32 dt);

// The caption of the line on show, or null while none is (`caption_time` 0); `rival` is set when a
// rival speaks ("RIVAL / TRANSLATED"), clear for the player ("YOU / TRANSLATED").
const char* dv_banter_caption(const DvBanter* b, b32* rival);
// The caption of line 0..11; "" for any other value.
const char* dv_banter_line_caption(u32 line);
