// The rules behind three paddock pages (declared in dv_ui_garage.h): the workshop's upgrade tiers,
// the expedition's contracts and the badge cabinet's medallion motion. The pages call these on a
// click; they are pure over the career and the UI block so that each rule can be checked alone.
//
// Rules for callers: main lane. A rule that changes the career returns 1 and has then set the
// career's `dirty` and `DvUi.build_flash` (2.5 s); the page plays the purchase sound. A rule that
// does not apply changes nothing and returns 0. Career and UI pointers may be null (nothing
// happens).
#pragma once
#include "lib/base.h"

struct DvCareer;
struct DvCareerSave;
struct DvUi;

enum {
    DV_WORKSHOP_UPGRADES = 3,
    DV_WORKSHOP_MAX_TIER = 3,
    DV_CONTRACTS = 3,
    DV_CONTRACTS_ALL_CLAIMED = 7,
    DV_CONTRACT_BOARDS = 1000000,
    DV_BADGE_PAYMENT = 250,
};
#define DV_UI_BUILD_FLASH_S 2.5f

// Workshop upgrades by index into the save's `levels`: 0 thrust, 1 cooling, 2 grip.
const char* dv_workshop_upgrade_name(u32 index);    // "" past the last
const char* dv_workshop_upgrade_effect(u32 index);  // "" past the last
// Points for the tier after `tier` (300, 600, 1000); 0 at DV_WORKSHOP_MAX_TIER or above.
u32 dv_workshop_tier_price(u32 tier);
// Buys the next tier of upgrade `index` when there is one and the credits cover it: credits less
// the price, the tier up by one, the purchase counter up by one.
b32 dv_workshop_install(DvCareer* career, DvUi* ui, u32 index);

// The expedition's contracts: target and reward of contract i (0 past the last).
u32 dv_contract_target(u32 index);
u32 dv_contract_reward(u32 index);
// The destination world of an expedition: its number modulo the 7 worlds.
u32 dv_contract_world(u32 board);
// Pays contract `index` once its progress has reached the target and it is not claimed yet; the
// wallet saturates at the credits cap (the sum is taken in 64 bits).
b32 dv_contract_claim(DvCareer* career, DvUi* ui, u32 index);
// Starts the next expedition once all three contracts are claimed: the number up by one (wrapping
// at DV_CONTRACT_BOARDS), progress and claims cleared.
b32 dv_contract_next(DvCareer* career, DvUi* ui);

// Earned badges among bits 0..11 of `badges`.
u32 dv_badge_earned_count(u32 badges);
// The colour sheet's frame of an earned badge `index` at the garage clock `time`: while hovered the
// frame turns 16 a second, otherwise it rocks between frames 15, 0 and 1.
u32 dv_badge_medal_frame(f32 time, u32 index, b32 hovered);
// Vertical bob of an earned badge's medallion, pixels.
f32 dv_badge_medal_bob(f32 time, u32 index);
