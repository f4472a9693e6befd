// The career's race reward: credits, counts, records, contracts, the grudge, stars and badges of
// a finished race, paid once per race when its results appear.
#include <string.h>

#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "engine/ecs/ecs_query.h"

// Counts set bits; prices the freshly earned stars.
static u32 dv_career_bits(u32 v) { return (u32)__builtin_popcount(v); }

// Star bits per world: bit 0 podium, bit 1 win, bit 2 the world's objective, and bits 3 to 5 the
// same on an expedition. Only new bits pay, 200 each for a normal star and 400 for an expedition
// one. For example, a first expedition podium with a win and the objective sets 63 and pays 3 ×
// 200 + 3 × 400 = 1800. new_stars and star_points are overwritten on every call, with 0 when
// nothing is new.
u32 dv_career_contracts(DvCareer* career, u32 world, b32 expedition, const DvCareerRace* race) {
    if (world >= DV_CAREER_WORLDS) return 0;
    const b32 podium = race->place >= 1 && race->place <= 3;
    const b32 win = race->place == 1;
    b32 objective = 0;
    switch (world) {
        // Each world has its own objective; the default branch serves world 6, the only remaining
        // index below DV_CAREER_WORLDS.
        case 0: objective = win && race->overheats == 0; break;
        case 1: objective = (race->beaten & 0x92u) == 0x92u; break;  // racers 1, 4 and 7
        case 2: objective = podium && race->drift_turbos >= 4; break;
        case 3: objective = (race->beaten & 0x24u) == 0x24u; break;  // racers 2 and 5
        case 4: objective = podium && race->hits >= 2; break;
        case 5: objective = (race->beaten & 0x48u) == 0x48u; break;  // racers 3 and 6
        default: objective = win && race->style >= 5000; break;
    }
    u32 bits = (podium ? 1u : 0u) | (win ? 2u : 0u) | (objective ? 4u : 0u);
    // Shifting by three copies podium, win and objective into the expedition bits 3 to 5.
    if (expedition) bits |= bits << 3;  // the expedition star comes with its normal star
    u32* stars = &career->save.stars.items[world];
    const u32 fresh = bits & ~*stars;
    *stars |= fresh;
    career->new_stars = fresh;
    career->star_points = 200 * dv_career_bits(fresh & 7u) + 400 * dv_career_bits(fresh & 0x38u);
    if (fresh) {
        career->reward += career->star_points;
        dv_career_add_credits(&career->save, career->star_points);
        career->dirty = 1;
    }
    return fresh;
}

// The player's race info from the standings: slot 0 is the player.
static DvCareerRace dv_career_race_info(const DvStandings* standings, u32 place, u32 style) {
    // Bit k of `beaten` is set when racer k's rank is numerically greater (worse) than the
    // player's place; ranks are compared, not finishing order.
    const DvStandingsEntry* me = &standings->entries[0];
    DvCareerRace race = {};
    race.place = place;
    race.overheats = me->overheats;
    race.drift_turbos = me->drift_boosts;
    race.hits = me->hits;
    race.style = style;
    for (u32 k = 1; k < DV_MAX_PODS; ++k) {
        if (standings->entries[k].rank > place) race.beaten |= 1u << k;
    }
    return race;
}

// Called every frame. It clears the per-race outputs when a new race starts and latches `practice`
// while the race runs. It then pays once, when the results of a finished non-cup, non-trial race
// first appear; rewarded_race keeps later frames of the same results from paying again.
void dv_career_race_reward(DvCareer* c, const DvFlow* flow, const DvPlayer* player, const DvStandings* standings,
                           const DvSettings* settings, const DvCircuits* circuits, const DvCombat* combat) {
    // A new race count resets the per-race figures that the results show, and clears `practice` so
    // the previous race's state does not carry over.
    if (flow->races != c->races_seen) {
        c->races_seen = flow->races;
        c->reward = 0;
        c->new_stars = 0;
        c->star_points = 0;
        c->new_badges = 0;
        c->style_bonus = 0;
        c->grudge_points = 0;
        c->new_best = 0;
        c->practice = 0;
    }
    const u32 state = flow->state;
    if (state == DV_FLOW_COUNTDOWN || state == DV_FLOW_RACING || state == DV_FLOW_RESULTS) {
        // Practice is latched: autopilot or a lobby seen at any point from countdown to results
        // makes the whole race unpaid, even if autopilot is switched off later.
        if (settings->autopilot || flow->lobby) c->practice = 1;
    }
    if (state != DV_FLOW_RESULTS || !player->present || player->progress.phase != DV_RACE_FINISHED) return;
    // Race 0 is never paid, and a race count at or below the last paid one is skipped, so each
    // race pays at most once.
    if (flow->cup.active || flow->trial || flow->races == 0 || flow->races <= c->rewarded_race) return;

    const DvStandingsEntry* me = &standings->entries[0];
    const u32 place = me->rank;
    // Record slot example: world 3 with items off gives 2 × 3 + 1 = 7.
    const u32 slot = 2 * circuits->current + (combat->items_off ? 1u : 0u);
    const f64 t = me->finish_time;
    // Rejects places outside 1..8, a world past the record slots, and finish times that are not
    // positive and under ten hours; a NaN fails both comparisons and is rejected too.
    if (place < 1 || place > 8 || slot >= DV_CAREER_RECORD_SLOTS || !(t > 0.0 && t < 36000.0)) return;

    DvCareerSave* s = &c->save;
    // These are set even for a practice race, so its results still show place and record, but the
    // save is left alone.
    c->rewarded_race = flow->races;
    c->position = place;
    c->last_record_slot = slot;
    c->previous_record = s->records.items[slot];
    c->drift_turbos = me->drift_boosts;
    c->new_best = 0;
    if (!c->practice) {
        // A stored record of 0 or less means none, so the first finish on a slot is always a new
        // best.
        c->new_best = s->records.items[slot] <= 0.0 || t < s->records.items[slot];
        s->races += 1;
        if (place == 1) s->wins += 1;
        // Base pay falls 25 per place: 1st earns 475, 8th earns 300.
        c->reward = 500 - 25 * place;
        dv_career_add_credits(s, c->reward);
        u32* progress = s->contracts.items;
        // Contract progress: item 0 counts races up to 2; item 1 adds drift turbos, at most 6 per
        // race and 6 in total (4 stored plus 5 new gives 6); item 2 is set when this race's world
        // is the board's world modulo 7.
        progress[0] = progress[0] + 1 < 2 ? progress[0] + 1 : 2;
        const u32 turbos = c->drift_turbos < 6 ? c->drift_turbos : 6;
        progress[1] = progress[1] + turbos < 6 ? progress[1] + turbos : 6;
        if (slot / 2 == s->contract_board % DV_CAREER_WORLDS) progress[2] = 1;
        if (c->new_best) s->records.items[slot] = t;
        c->dirty = 1;
    }

    // A nemesis index outside the pods is treated as 0, meaning none.
    const u32 nemesis = combat->nemesis < DV_MAX_PODS ? combat->nemesis : 0;
    // Settled only when the player's place is numerically lower than the nemesis's rank; otherwise
    // the nemesis is carried forward.
    c->grudge_settled = nemesis != 0 && place < standings->entries[nemesis].rank;
    c->carried_nemesis = c->grudge_settled ? 0 : nemesis;
    c->grudge_slot = nemesis;
    c->style = player->style.banked;
    c->best_chain = player->style.best_chain;
    // A practice race keeps the style and grudge figures for display but pays no bonus and earns
    // no stars or badges.
    if (c->practice) {
        c->style_bonus = 0;
        c->grudge_points = 0;
        return;
    }
    // One credit per 20 banked style, capped at 300: 4000 style pays 200 and 6000 or more pays
    // 300.
    c->style_bonus = c->style / 20 < 300 ? c->style / 20 : 300;
    c->grudge_points = c->grudge_settled ? 150 : 0;
    c->reward += c->style_bonus + c->grudge_points;
    dv_career_add_credits(s, c->style_bonus + c->grudge_points);

    const DvCareerRace race = dv_career_race_info(standings, place, c->style);
    // AI level 2 counts as an expedition, which also earns the expedition star copies.
    dv_career_contracts(c, circuits->current, flow->ai_level == 2, &race);
    // Badges come after stars, so the star-count badge sees this race's new stars, and their
    // payment joins `reward`.
    dv_career_badge_award(c, &race);
}

// The system's singletons must arrive in this order: career, flow, player, standings, settings,
// circuits, combat.
void dv_career_update(EcsIter* it) {
    dv_career_race_reward((DvCareer*)it->singletons[0], (const DvFlow*)it->singletons[1],
                          (const DvPlayer*)it->singletons[2], (const DvStandings*)it->singletons[3],
                          (const DvSettings*)it->singletons[4], (const DvCircuits*)it->singletons[5],
                          (const DvCombat*)it->singletons[6]);
}
