// The career: the player's persistent progress (credits, races, upgrades, engine parts, records,
// stars, trial bests, cups, contracts, settings kept with the career, badges), held by the
// singleton `DvCareer` and saved as kxtext of `DvCareerSave`.
//
// This is the module's first form: the reflected save record, the singleton made with the save's
// defaults, and the career's systems with their access lists and empty bodies. Reading and writing
// the career file, payouts and badges come later; until then nothing is
// read from or written to disk.
//
// Rules for callers: dv_career_load once per world on the main lane at game init; dv_career_save
// once a frame on the main lane.
#pragma once
#include "lib/reflect.h"

struct EcsWorld;
struct EcsIter;
struct Allocator;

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
    u32 dirty;
};

// The defaults of a fresh career.
DvCareerSave* dv_career_save_defaults(DvCareerSave* out);
void dv_career_load(EcsWorld* w, Allocator* allocator);
void dv_career_save(EcsWorld* w);

void dv_career_badges(EcsIter* it);
void dv_career_update(EcsIter* it);
