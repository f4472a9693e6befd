// The career: the player's persistent progress (credits, races, upgrades, engine parts, records,
// stars, trial bests, cups, contracts, settings kept with the career, badges), held by the
// singleton `DvCareer` and saved as kxtext of `DvCareerSave` in "pilot.kxt" of the per-user
// career folder ($LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share, then the executable's
// name and "career").
//
// The file is outside input and precious: a file that cannot be read or does not validate is
// never overwritten in the run (`preserve`); a save builds the whole text first and replaces the
// file whole (os_write_file), so the file holds either the old or the new career, also when two
// programs sharing the folder save at once.
// A failed save keeps `dirty` and is retried every DV_CAREER_RETRY_S seconds.
//
// Rules for callers: dv_career_load once per world on the main lane at game init; dv_career_save
// once a frame on the main lane at the end of the frame. Whoever changes the save sets `dirty`;
// every credit addition goes through dv_career_add_credits (saturates at DV_CAREER_CREDITS_MAX).
#pragma once
#include "lib/memory.h"
#include "lib/reflect.h"
#include "lib/strings.h"

struct DvAudio;
struct EcsWorld;
struct EcsIter;
struct StringBuilder;
struct DvFlow;
struct DvPlayer;
struct DvStandings;
struct DvSettings;
struct DvCircuits;
struct DvCombat;

enum {
    DV_CAREER_VERSION = 9,
    DV_CAREER_CREDITS_MAX = 1000000,
    DV_CAREER_WORLDS = 7,
    DV_CAREER_RECORD_SLOTS = 14,
    DV_CAREER_ENGINE_PARTS = 13,
    DV_CAREER_BADGES = 12,
    DV_CAREER_PATH_MAX = 1024,
    DV_CAREER_FILE_MAX = 1 << 20,  // a longer file is not a career
};
#define DV_CAREER_RETRY_S 2.0f  // seconds between attempts while saves fail

// Fixed arrays of the save: a u32 element count, then the elements (8-byte elements on an 8-byte
// boundary).
struct DvCareerU32x3 {
    u32 count;
    u32 items[3];
};
struct DvCareerU32x7 {
    u32 count;
    u32 items[7];
};
struct DvCareerF64x14 {
    u32 count;
    f64 items[14];
};
struct DvCareerF64x7 {
    u32 count;
    f64 items[7];
};

struct DvCareerSave {
    u32 credits;  // at most 1,000,000
    u32 races;
    u32 wins;
    DvCareerU32x3 levels;
    DvCareerF64x14 records;  // slot = world x 2 + (items off ? 1 : 0); 0: none
    u32 engines;             // owned engine parts, bit per part
    u32 left;
    u32 right;
    u32 pilot;
    u32 contract_board;
    DvCareerU32x3 contracts;
    u32 contract_claimed;
    b32 broadcast;
    u32 banter_mode;
    u32 ai_difficulty;
    u32 cups;
    u32 cup_wins;
    u32 cup_podiums;
    u32 cup_best;
    DvCareerU32x7 stars;
    DvCareerF64x7 trial_best;
    DvCareerU32x7 medals;
    b32 advanced_controls;
    b32 steer_assist;
    u32 badges;
};
REFLECT_DECLARE(DvCareerSave);

// The career singleton "DvCareer"; begins with the save.
struct DvCareer {
    DvCareerSave save;
    char save_path[DV_CAREER_PATH_MAX];  // ".../career/pilot.kxt"; "" when there is no career folder
    u32 races_seen;                      // last seen DvFlow.races
    u32 rewarded_race;                   // DvFlow.races of the last paid race
    u32 reward;                          // credits earned by the last race, all parts together
    u32 position;                        // finishing place of the last paid race
    u32 last_record_slot;
    f64 previous_record;  // that slot's record before the race
    u32 new_best;
    u32 practice;  // autopilot or lobby race: the race pays nothing
    u32 dirty;     // the career changed and must be saved
    u32 purchases;  // licences and workshop tiers bought in this run (not saved)
    u32 save_unavailable;  // no career folder, an unreadable file, or the last write failed
    u32 preserve;          // the file exists but could not be read: never overwritten in this run
    u32 preview;           // trial bests and medals are not recorded and nothing is saved
    u32 drift_turbos;
    u32 style;
    u32 best_chain;
    u32 style_bonus;
    u32 grudge_points;    // 150 or 0
    u32 grudge_slot;      // 1..7, 0: none
    u32 carried_nemesis;  // the nemesis when it was not beaten, else 0
    u32 grudge_settled;
    u32 new_stars;
    u32 star_points;
    u32 new_badges;
    u32 badge_toasts;  // earned and not yet shown; the toast takes them lowest first
    f32 retry_left;    // seconds before a failed save is tried again
    u32 save_failing;  // a failure streak is running (one WARN per streak)
};

// The race info that the race reward hands to the stars and badges.
struct DvCareerRace {
    u32 place;  // 1..8
    u32 overheats;
    u32 drift_turbos;
    u32 hits;
    u32 style;   // banked style points
    u32 beaten;  // bit k (1..7): racer slot k finished behind the player
};

// The defaults of a fresh career.
DvCareerSave* dv_career_save_defaults(DvCareerSave* out);
// True when every field lies in its range (counts, levels, parts, finite times...).
b32 dv_career_validate(const DvCareerSave* save);
// Adds credits, saturating at DV_CAREER_CREDITS_MAX; returns the new balance.
u32 dv_career_add_credits(DvCareerSave* save, u32 amount);
// The career folder (save_path without "/pilot.kxt") into buffer; its length, 0 when none.
u32 dv_career_folder(const DvCareer* career, char* buffer, u32 capacity);
// True when the career may write files this run: a folder, no preserved file, no preview.
b32 dv_career_writable(const DvCareer* career);

void dv_career_load(EcsWorld* w, Allocator* allocator);
void dv_career_save(EcsWorld* w);

// Reads a career file's text: kxtext of DvCareerSave, version 1..9, migrated to the current
// version, then validated. 1 and *out filled only when all of that holds; *out_version (may be
// null) gets the version the text names.
b32 dv_career_parse(String text, DvCareerSave* out, u32* out_version);
// Appends the save as kxtext of the current version; 1 when the whole text was written.
b32 dv_career_write_text(StringBuilder* sb, const DvCareerSave* save);
// Fills the career from its file: save_path from the career folder (or `folder` when not null),
// the save read (into memory from `allocator`, freed before the return), migrated and validated,
// or the defaults with `preserve` when the file exists but cannot be used. Does not touch the ECS.
void dv_career_open(DvCareer* career, const char* folder, Allocator* allocator);
// The save of the frame: writes the file when the career is dirty and writable, `dt` seconds after
// the previous frame (a failed save waits DV_CAREER_RETRY_S before the next attempt). The text is
// built in the calling thread's scratch arena. 1 when a file was written.
b32 dv_career_save_step(DvCareer* career, f32 dt);
// The race reward of the frame (the body of dv_career_update).
void dv_career_race_reward(DvCareer* career, const DvFlow* flow, const DvPlayer* player, const DvStandings* standings,
                           const DvSettings* settings, const DvCircuits* circuits, const DvCombat* combat);
// Logs the four status lines of "career.status" (null flow: the race's AI level reads MEDIUM; null
// circuits: world 0; null audio: the UI sounds read 0). The UI sounds' readiness is three figures:
// whether their clips were requested, how many of the five have loaded (their source knows its
// sample rate), and five.
void dv_career_status(const DvCareer* career, const DvFlow* flow, const DvCircuits* circuits, DvAudio* audio);

// Stars of a race on world `world` (expedition: AI level 2); returns the new star bits.
u32 dv_career_contracts(DvCareer* career, u32 world, b32 expedition, const DvCareerRace* race);

// Badges.
const char* dv_badge_name(u32 i);
const char* dv_badge_condition(u32 i);
void dv_badge_progress(const DvCareerSave* save, u32 i, u32* current, u32* target);
u32 dv_badge_evaluate(const DvCareerSave* save, const DvCareerRace* race);
u32 dv_career_badge_award(DvCareer* career, const DvCareerRace* race);
u32 dv_career_star_count(const DvCareerSave* save);

void dv_career_badges(EcsIter* it);
void dv_career_update(EcsIter* it);
