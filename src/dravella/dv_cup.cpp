/*
 * Scores a multi-heat cup. dv_cup_setup fixes each heat's world and rule from a seed. Once per
 * race on the results screen, the dv_cup_score system gathers the racers' pods and styles and
 * passes them to dv_cup_update, which turns the standings into place points and awards through
 * dv_cup_heat_score and logs each racer. The table's scored_race holds the flow's race count of
 * the last scored race, so each race is scored once; when the last heat sets finished,
 * dv_cup_final pays the player and updates the career save.
 */
#include "dravella/dv_cup.h"

#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_style.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "lib/log.h"
#include "lib/random.h"

static_assert((u32)DV_CUP_SLOTS == (u32)DV_MAX_PODS, "the cup table has one entry per racer slot");

// Size of the shuffle buffer: only worlds below this bound are drawn for the heats after the
// first.
static const u32 kCupMaxWorlds = 64;

void dv_cup_setup(DvCupTable* t, u32 first_world, u32 world_count, u64 seed) {
    // Zeroing first clears the points, heat results and flags of any previous cup.
    memset(t, 0, sizeof *t);
    t->active = 1;
    t->seed = seed;
    Rng rng;
    rng_init(&rng, (u32)seed);
    // A world count of 0 is treated as 1, so the modulo never divides by zero and every heat uses
    // world 0.
    const u32 n = world_count ? world_count : 1;
    const u32 f = first_world % n;
    if (n < 2) {
        for (u32 i = 0; i < DV_CUP_HEATS; ++i) t->worlds[i] = f;
    } else {
        // The other worlds, the first one taken out, in a shuffled order.
        u32 d[kCupMaxWorlds];
        const u32 m = n < kCupMaxWorlds ? n : kCupMaxWorlds;
        for (u32 i = 0; i < m; ++i) d[i] = i;
        // Overwrites the first world with the last candidate, so d[0..m-2] holds every other world
        // once; e.g. n 3 and f 1 give {0, 2}.
        if (f < m) d[f] = d[m - 1];
        // Fisher-Yates shuffle of those m - 1 entries; with m 2 the loop does not run and the
        // single other world stays put.
        for (u32 e = m - 1; e >= 2; --e) {
            const u32 r = rng_next_u32(&rng) % e;
            const u32 x = d[e - 1];
            d[e - 1] = d[r];
            d[r] = x;
        }
        t->worlds[0] = f;
        // Heats after the first cycle through the shuffled worlds, so they repeat when there are
        // fewer other worlds than heats: n 3 gives f, d[0], d[1], d[0], and so on.
        for (u32 i = 1; i < DV_CUP_HEATS; ++i) t->worlds[i] = d[(i - 1) % (m - 1)];
    }
    // Neighbouring heats never share a rule; the first heat is always classic.
    t->rules[0] = DV_CUP_RULE_CLASSIC;
    // Rules are drawn after the shuffle from the same generator, so one seed always yields the
    // same worlds and rules.
    for (u32 i = 1; i < DV_CUP_HEATS; ++i) {
        u32 rule = rng_next_u32(&rng) % 5 + 1;
        // A repeat is bumped to the next rule, wrapping 5 to 1: a draw of 3 after 3 becomes 4, and
        // a draw of 5 after 5 becomes 1.
        if (rule == t->rules[i - 1]) rule = rule % 5 + 1;
        t->rules[i] = rule;
    }
}

const char* dv_cup_rule_name(u32 rule) {
    static const char* const kNames[DV_CUP_RULES] = {"CLASSIC",     "VORT FRENZY",  "CANYON FURY",
                                                     "SCRAP RAIN",  "GRUDGE MATCH", "SHOWBOAT HEAT"};
    // Out-of-range rules fall back to entry 0, the classic name.
    return kNames[rule < DV_CUP_RULES ? rule : 0];
}

const char* dv_cup_rule_text(u32 rule) {
    static const char* const kTexts[DV_CUP_RULES] = {
        "STRAIGHT RACING / ITEMS ON",
        "VORT FLOW FILLS TWICE AS FAST",
        "HAZARDS RUN HOT FROM THE START",
        "DRONES RESPAWN TWICE AS FAST / HITS DO HALF DAMAGE",
        "GRUDGES LOCK IN FAST / GRUDGE AWARD +5",
        "TOP STYLE AWARD +5",
    };
    // Out-of-range rules fall back to the classic text.
    return kTexts[rule < DV_CUP_RULES ? rule : 0];
}

u32 dv_cup_place_points(u32 rank) {
    static const u32 kPoints[DV_CUP_SLOTS] = {12, 10, 8, 7, 6, 5, 4, 3};
    // Ranks outside 1..DV_CUP_SLOTS, such as 0, earn no place points.
    return rank >= 1 && rank <= DV_CUP_SLOTS ? kPoints[rank - 1] : 0;
}

u32 dv_cup_place(const DvCupTable* t, u32 slot) {
    // The mask keeps the slot inside the eight entries.
    const u32 s = slot & 7;
    u32 place = 1;
    for (u32 j = 0; j < DV_CUP_SLOTS; ++j) {
        if (j == s) continue;
        // A slot is ahead with more points, or with equal points and a lower place in the last
        // scored heat; e.g. 30 points each with heat places 2 and 4 puts the first one ahead.
        // Slots equal on both share a place.
        const b32 ahead = t->points[j] > t->points[s] ||
                          (t->points[j] == t->points[s] && t->heat_place[j] < t->heat_place[s]);
        place += ahead ? 1u : 0u;
    }
    return place;
}

u32 dv_cup_grudge_holder(u32 nemesis, const u32 ranks[DV_CUP_SLOTS]) {
    // Slot 0 is the player itself, never its own nemesis: a zeroed combat record names no one.
    if (nemesis == 0 || nemesis >= DV_CUP_SLOTS) return DV_CUP_SLOTS;
    // The lower rank wins, and equal ranks give the grudge to the nemesis. DV_CUP_SLOTS means no
    // holder and matches no slot in dv_cup_heat_score.
    return ranks[0] < ranks[nemesis] ? 0u : nemesis;
}

// The lowest slot with the highest value; none (8) when every value is 0.
static u32 dv_cup_leader(const u32 values[DV_CUP_SLOTS]) {
    u32 best = DV_CUP_SLOTS;
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) {
        // The strict comparison keeps the earlier slot on a tie: style {0, 9, 9} picks slot 1.
        if (values[i] > 0 && (best == DV_CUP_SLOTS || values[i] > values[best])) best = i;
    }
    return best;
}

// Gives each slot its rank's place points, doubled on the last heat, plus 2 points per award it
// holds, or 5 for the award the heat's rule raises. Rank 1 in the last heat with the top style
// under Showboat Heat scores 12 * 2 + 5 = 29. The function returns the one-based number of the
// heat it scored and leaves t->heat unchanged.
u32 dv_cup_heat_score(DvCupTable* t, const u32 ranks[DV_CUP_SLOTS], const u32 style[DV_CUP_SLOTS],
                      const u32 hits[DV_CUP_SLOTS], u32 grudge) {
    const u32 top_style = dv_cup_leader(style);
    const u32 most_hits = dv_cup_leader(hits);
    // An inactive table, or a heat index past the end, is scored under the classic rule.
    const u32 rule = t->active && t->heat < DV_CUP_HEATS ? t->rules[t->heat] : (u32)DV_CUP_RULE_CLASSIC;
    // True once heat reaches DV_CUP_HEATS - 1; the same test sets finished below.
    const b32 last = t->heat + 1 > DV_CUP_HEATS - 1;
    const u32 multiplier = last ? 2u : 1u;
    const u32 style_award = rule == DV_CUP_RULE_SHOWBOAT_HEAT ? 5u : 2u;
    const u32 grudge_award = rule == DV_CUP_RULE_GRUDGE_MATCH ? 5u : 2u;
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) {
        u32 bits = 0, award_points = 0;
        if (i == top_style) {
            bits |= DV_CUP_AWARD_STYLE;
            award_points += style_award;
        }
        if (i == most_hits) {
            bits |= DV_CUP_AWARD_HITS;
            award_points += 2;
        }
        if (i == grudge) {
            bits |= DV_CUP_AWARD_GRUDGE;
            award_points += grudge_award;
        }
        // Award points are never doubled, only the place points of the fifth heat.
        const u32 heat_points = award_points + dv_cup_place_points(ranks[i]) * multiplier;
        // This heat's rank becomes the tiebreak that dv_cup_place uses.
        t->heat_place[i] = ranks[i];
        t->awards[i] = bits;
        t->heat_points[i] = heat_points;
        t->points[i] += heat_points;
    }
    t->finished = last ? 1u : 0u;
    return t->heat + 1;
}

// Returns early without a career or in practice, and then leaves the reward unset.
void dv_cup_final(DvCupTable* t, DvCareer* career) {
    if (!career || career->practice) return;
    DvCareerSave* s = &career->save;
    const u32 place = dv_cup_place(t, 0);
    const u32 player_points = t->points[0];
    // Read before the save changes, so the flags compare against the cups before this one.
    const u32 old_cup_wins = s->cup_wins;
    const u32 old_cup_best = s->cup_best;
    const u32 old_cups = s->cups;

    // Place 1 pays 1100 and place 8 pays 400; dv_cup_place never exceeds 8, so the result stays
    // positive.
    t->reward = 1200 - 100 * place;
    career->reward = t->reward;
    dv_career_add_credits(s, t->reward);

    // The whole cup counts as one race, and as one win for first place.
    s->races += 1;
    if (place == 1) s->wins += 1;
    s->cups += 1;
    if (place == 1) s->cup_wins += 1;
    if (place <= 3) s->cup_podiums += 1;
    if (player_points > s->cup_best) s->cup_best = player_points;

    u32 flags = 0;
    if (place == 1 && old_cup_wins == 0) flags |= DV_CUP_RESULT_FIRST_WIN;
    // The best-points flag needs an earlier cup, so the first cup never raises it.
    if (player_points > old_cup_best && old_cups > 0) flags |= DV_CUP_RESULT_BEST_POINTS;
    t->result_flags = flags;

    u32* finished_races = &s->contracts.items[0];
    *finished_races = *finished_races + 1 < 2 ? *finished_races + 1 : 2;
    career->dirty = 1;
}

static void dv_cup_log_racer(const DvCupTable* t, const DvStandings* standings, const DvPod* pod,
                             const DvStyle* style, u32 i) {
    static const DvPod kNoPod = {};
    static const DvStyle kNoStyle = {};
    const DvPod* p = pod ? pod : &kNoPod;
    const DvStyle* st = style ? style : &kNoStyle;
    const DvStandingsEntry* e = &standings->entries[i];
    // Distance in progress behind standings entry 0.
    const f32 gap = standings->entries[0].progress - e->progress;
    const u32* n = st->counts;
    LOG_INFO("dravella",
             "cup: racer % rescues % limp % health % rank % fin % t % gap % style % combo % surge % breaks % take % "
             "drift %/% pass %/% air % sling % pstart % pdrift % clean % pads % pts % total %",
             fa_u32(i), fa_u32(p->rescues), fa_f32(p->limp_time), fa_f32((p->left_health + p->right_health) * 0.5f),
             fa_u32(e->rank), fa_u32(e->finished), fa_f64(e->finish_time), fa_f32(gap), fa_u32(st->banked),
             fa_u32(st->best_chain), fa_u32(st->surges), fa_u32(st->chains_broken), fa_u32(st->hits),
             fa_u32(n[DV_STYLE_DRIFT_TURBO]), fa_u32(n[DV_STYLE_SUPER_DRIFT]), fa_u32(n[DV_STYLE_OVERTAKE]),
             fa_u32(n[DV_STYLE_CLOSE_PASS]), fa_u32(n[DV_STYLE_BIG_AIR]), fa_u32(n[DV_STYLE_SLINGSHOT]),
             fa_u32(n[DV_STYLE_PERFECT_START]), fa_u32(n[DV_STYLE_PERFECT_DRIFT]), fa_u32(n[DV_STYLE_CLEAN_LAP]),
             fa_u32(st->pads), fa_u32(t->heat_points[i]), fa_u32(t->points[i]));
}

void dv_cup_update(DvFlow* flow, DvCareer* career, const DvStandings* standings, const DvCombat* combat,
                   const DvPod* const pods[DV_CUP_SLOTS], const DvStyle* const styles[DV_CUP_SLOTS]) {
    DvCupTable* t = &flow->cup;
    // scored_race equal to the flow's race count means this race was already scored.
    if (!t->active || flow->state != DV_FLOW_RESULTS || flow->races == t->scored_race) return;
    // A finished cup is scored and paid once; only confirm (back to the attract course) ends it.
    if (t->finished) return;
    u32 ranks[DV_CUP_SLOTS], style[DV_CUP_SLOTS], hits[DV_CUP_SLOTS];
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i) {
        const DvStandingsEntry* e = &standings->entries[i];
        // Standings entries are read by index, so ranks[i] and the awards belong to racer slot i.
        ranks[i] = e->rank;
        style[i] = e->style_points;
        hits[i] = e->hits;
    }
    const u32 nemesis = combat->nemesis;
    const u32 grudge = dv_cup_grudge_holder(nemesis, ranks);
    dv_cup_heat_score(t, ranks, style, hits, grudge);

    // Clamped so the log never indexes worlds or rules past the end.
    const u32 heat = t->heat < DV_CUP_HEATS ? t->heat : DV_CUP_HEATS - 1;
    LOG_INFO("dravella", "cup: heat % world % rule % nemesis % grudge % hits % counters % uses %", fa_u32(t->heat + 1),
             fa_u32(t->worlds[heat]), fa_cstr(dv_cup_rule_name(t->rules[heat])), fa_u32(nemesis), fa_u32(grudge),
             fa_u32(combat->hits), fa_u32(combat->counters), fa_u32(combat->uses));
    for (u32 i = 0; i < DV_CUP_SLOTS; ++i)
        dv_cup_log_racer(t, standings, pods ? pods[i] : nullptr, styles ? styles[i] : nullptr, i);
    // Set after scoring, so later frames of the same results screen stop at the guard.
    t->scored_race = flow->races;
    // finished was just set by dv_cup_heat_score, so the payout follows the last heat's scoring in
    // the same call.
    if (t->finished) dv_cup_final(t, career);
}

void dv_cup_score(EcsIter* it) {
    // The singletons come in the query's order: flow, career, standings, combat.
    DvFlow* flow = (DvFlow*)it->singletons[0];
    DvCareer* career = (DvCareer*)it->singletons[1];
    const DvStandings* standings = (const DvStandings*)it->singletons[2];
    const DvCombat* combat = (const DvCombat*)it->singletons[3];
    const DvCupTable* t = &flow->cup;
    // Same guard as dv_cup_update, checked here so frames with nothing to score skip the component
    // lookups.
    if (!t->active || flow->state != DV_FLOW_RESULTS || flow->races == t->scored_race) return;
    // The racers' pods and styles feed the heat's log lines only. They are written by the fixed
    // steps, which ran in earlier flushes of the frame; nothing after the steps writes them.
    const DvPod* pods[DV_CUP_SLOTS] = {};
    const DvStyle* styles[DV_CUP_SLOTS] = {};
    EcsWorld* w = it->world;
    if (w) {
        const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
        const EcsComponentId style_id = ECS_COMPONENT_REGISTER(w, DvStyle);
        for (u32 i = 0; i < DV_CUP_SLOTS; ++i) {
            const EcsEntity e = standings->entries[i].entity;
            // Empty slots (entity 0) keep null pointers, which dv_cup_log_racer logs as zeros.
            if (!e) continue;
            pods[i] = (const DvPod*)ecs_get(w, e, pod_id);
            styles[i] = (const DvStyle*)ecs_get(w, e, style_id);
        }
    }
    dv_cup_update(flow, career, standings, combat, pods, styles);
}
