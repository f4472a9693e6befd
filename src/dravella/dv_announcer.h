// The announcer: three lines on the voice bus (the race introduction, the final-lap call and the
// victory call), and the pace of the race start: while the introduction is still to be heard in
// the countdown it holds `DvFlow.intro_active`, and once it is heard, skipped or cannot be heard it
// lets go (`intro_active` follows `lobby_hold`) and raises `announcer_done`.
//
// Each line can be spoken once per race (a new `DvFlow.races`); lines are queued by priority
// (victory over final lap over intro) and never interrupt one another. Clips that fail to load
// leave the announcer silent for the run; clips still loading hold the countdown for at most
// DV_ANNOUNCER_INTRO_WAIT seconds of countdown, after which the introduction is given up for that
// race.
//
// Its record `DvAnnouncer` lives inside `DvAudio` (dv_audio.h). Rules for callers: main lane only;
// dv_announcer_load is stepped by the audio pump, dv_announcer_consolidate runs in the audio
// schedule. Log lines use the category "dravella".
#pragma once
#include "dravella/dv_audio.h"

struct DvFlow;
struct DvSettings;
struct DvPlayer;
struct DvStandings;
struct AssetSystem;

enum {
    DV_ANNOUNCER_INTRO = 1,  // lines are 1-based, as the console counts them
    DV_ANNOUNCER_FINAL_LAP = 2,
    DV_ANNOUNCER_VICTORY = 3,
};
// Seconds of countdown the race start waits for clips that are still loading.
#define DV_ANNOUNCER_INTRO_WAIT 5.0f

// Loading on plain records: requests the three clips once, then checks them every call until all
// have loaded (`ready`) or one failed (`failed`, one WARN line).
void dv_announcer_load_clips(DvAnnouncer* a, AudioMixer* m, AssetSystem* assets);

// One frame of the announcer on plain records: queues and speaks lines, serves console requests
// and sets the flow's introduction flags. `dt` is the frame's seconds.
void dv_announcer_update(DvAnnouncer* a, AudioMixer* m, DvFlow* flow, const DvSettings* settings,
                         const DvPlayer* player, const DvStandings* standings, f32 dt);

// The console's "announcer.status" line (INFO).
void dv_announcer_status(const DvAnnouncer* a, AudioMixer* m);

// The file stem of line 1..3 ("intro", "final_lap", "victory"); "" for any other value.
const char* dv_announcer_line_name(u32 line);
