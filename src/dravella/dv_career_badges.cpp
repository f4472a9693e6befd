// Badges: twelve career achievements, bit i of DvCareerSave.badges. Most are judged from the save
// alone (so a purchase or a cup earns its badge in the frame it happens); badges 1, 5, 6 and 7 are
// also judged on a paid race. Counts are clamped to the arrays' capacity: old saves are evaluated
// before they are validated.
#include "dravella/dv_career.h"
#include "engine/ecs/ecs_query.h"

// A badge's display text; entry i of kBadges belongs to bit i of DvCareerSave.badges.
struct DvBadgeText {
    const char* name;
    const char* condition;
};

// The order must match the bit numbers that dv_badge_evaluate sets and the cases of
// dv_badge_progress; reordering would rename earned badges in old saves.
static const DvBadgeText kBadges[DV_CAREER_BADGES] = {
    {"FIRST FLAG", "Finish your first race"},
    {"PODIUM POLISH", "Finish in the top three"},
    {"FIRST VICTORY", "Win a race"},
    {"CUP CHAMPION", "Win a Party Cup"},
    {"GOLD CLOCK", "Earn a gold Time Trial medal"},
    {"CORNER ARTIST", "Bank 6 drift turbos in one race"},
    {"WRECKING CREW", "Score 3 takedowns in one race"},
    {"SHOWBOAT", "Finish a race with 5000 style"},
    {"STARGAZER", "Collect 21 Mastery Stars"},
    {"GEARHEAD", "Own 6 engine licenses"},
    {"MASTER MECHANIC", "Max out every upgrade"},
    {"TRAILBLAZER", "Complete an expedition"},
};

// Counts set bits; used for stars, owned parts and the number of freshly earned badges to pay.
static u32 dv_badge_bits(u32 v) { return (u32)__builtin_popcount(v); }
static u32 dv_badge_min(u32 a, u32 b) { return a < b ? a : b; }

// An index past the table is clamped to the last entry, so dv_badge_name(40) returns entry 11's
// name instead of reading out of bounds.
const char* dv_badge_name(u32 i) { return kBadges[dv_badge_min(i, DV_CAREER_BADGES - 1)].name; }
const char* dv_badge_condition(u32 i) { return kBadges[dv_badge_min(i, DV_CAREER_BADGES - 1)].condition; }

// Only the low six star bits of each world count (three normal stars, three expedition copies),
// over at most seven worlds. For example, a world holding 0b101011 adds 4, so the total never
// exceeds 42.
u32 dv_career_star_count(const DvCareerSave* save) {
    u32 n = 0;
    const u32 count = dv_badge_min(save->stars.count, DV_CAREER_WORLDS);
    for (u32 i = 0; i < count; ++i) n += dv_badge_bits(save->stars.items[i] & 63u);
    return n;
}

// Bit 0 of a world's stars is its podium star, so any set bit 0 proves a top-three finish.
static b32 dv_badge_any_podium(const DvCareerSave* save) {
    const u32 count = dv_badge_min(save->stars.count, DV_CAREER_WORLDS);
    for (u32 i = 0; i < count; ++i)
        if (save->stars.items[i] & 1u) return 1;
    return 0;
}

// Badge 4 is met when any world's medal value equals 3.
static b32 dv_badge_any_gold(const DvCareerSave* save) {
    const u32 count = dv_badge_min(save->medals.count, DV_CAREER_WORLDS);
    for (u32 i = 0; i < count; ++i)
        if (save->medals.items[i] == 3) return 1;
    return 0;
}

// Each level is clamped to 1000 before summing so a corrupt, not yet validated save cannot wrap
// the u32 sum. For example, levels 3, 3, 3 give 9, which meets badge 10.
static u32 dv_badge_level_sum(const DvCareerSave* save) {
    u32 sum = 0;
    const u32 count = dv_badge_min(save->levels.count, 3);
    for (u32 i = 0; i < count; ++i) sum += dv_badge_min(save->levels.items[i], 1000);
    return sum;
}

// Only the DV_CAREER_ENGINE_PARTS low bits are counted; any higher bits in the save are ignored.
static u32 dv_badge_parts_owned(const DvCareerSave* save) {
    return dv_badge_bits(save->engines & ((1u << DV_CAREER_ENGINE_PARTS) - 1));
}

// Most badges report 0 or 1 of 1; badges 8, 9 and 10 report counts clamped to their targets, e.g.
// 15 stars reads 15 of 21.
void dv_badge_progress(const DvCareerSave* save, u32 i, u32* current, u32* target) {
    u32 cur = 0, tgt = 1;
    switch (i) {
        case 0: cur = dv_badge_min(save->races, 1); break;
        case 1: cur = dv_badge_any_podium(save); break;
        case 2: cur = dv_badge_min(save->wins, 1); break;
        case 3: cur = dv_badge_min(save->cup_wins, 1); break;
        case 4: cur = dv_badge_any_gold(save); break;
        case 8: tgt = 21, cur = dv_badge_min(dv_career_star_count(save), 21); break;
        case 9: tgt = 6, cur = dv_badge_min(dv_badge_parts_owned(save), 6); break;
        case 10: tgt = 9, cur = dv_badge_min(dv_badge_level_sum(save), 9); break;
        case 11: cur = dv_badge_min(save->contract_board, 1); break;
        // Badges 5, 6 and 7 and indices of 12 or more land here, where only the stored bit can be
        // shown; i < 32 keeps the shift defined.
        default: cur = i < 32 ? (save->badges >> i) & 1u : 0; break;  // judged on a race only
    }
    // An earned badge always reads full, even when the save's counts now fall short, e.g. badge 8
    // earned with 15 stars still reads 21 of 21.
    if (i < DV_CAREER_BADGES && (save->badges >> i) & 1u) cur = tgt;
    *current = cur;
    *target = tgt;
}

// Starts from the stored bits so a badge once earned is never lost. Save-based conditions are ORed
// in first, then the race's if one is given. Badge 1 can come from a podium star or from the
// race's place. Badges 5 to 7 need a race.
u32 dv_badge_evaluate(const DvCareerSave* save, const DvCareerRace* race) {
    u32 bits = save->badges;
    if (save->races >= 1) bits |= 1u << 0;
    if (dv_badge_any_podium(save)) bits |= 1u << 1;
    if (save->wins >= 1) bits |= 1u << 2;
    if (save->cup_wins >= 1) bits |= 1u << 3;
    if (dv_badge_any_gold(save)) bits |= 1u << 4;
    if (dv_career_star_count(save) >= 21) bits |= 1u << 8;
    if (dv_badge_parts_owned(save) >= 6) bits |= 1u << 9;
    if (dv_badge_level_sum(save) >= 9) bits |= 1u << 10;
    if (save->contract_board >= 1) bits |= 1u << 11;
    if (race) {
        if (race->place >= 1 && race->place <= 3) bits |= 1u << 1;
        if (race->drift_turbos >= 6) bits |= 1u << 5;
        if (race->hits >= 3) bits |= 1u << 6;
        if (race->style >= 5000) bits |= 1u << 7;
    }
    return bits;
}

// Only bits not already stored are fresh. Each fresh badge among the twelve pays 250 credits, e.g.
// two new badges pay 500. With a race, the payment is added to the race's shown reward and to
// new_badges; without one it is credited silently. Every fresh bit is queued for a toast.
u32 dv_career_badge_award(DvCareer* career, const DvCareerRace* race) {
    DvCareerSave* save = &career->save;
    const u32 all = dv_badge_evaluate(save, race);
    const u32 fresh = all & ~save->badges;
    if (!fresh) return 0;
    career->badge_toasts |= fresh;
    // `all` already includes the stored bits, so this equals adding `fresh`.
    save->badges |= all;
    const u32 payment = 250 * dv_badge_bits(fresh & ((1u << DV_CAREER_BADGES) - 1));
    if (race) {
        career->reward += payment;
        career->new_badges |= fresh;
    }
    dv_career_add_credits(save, payment);
    career->dirty = 1;
    return fresh;
}

// Runs without a race, so only save-based badges can be earned here, in the frame the save
// changes; singleton 0 must be the DvCareer.
void dv_career_badges(EcsIter* it) { dv_career_badge_award((DvCareer*)it->singletons[0], nullptr); }
