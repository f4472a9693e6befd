/*
 * Builds the end-of-race screen shown once the player has finished and the flow is in its results
 * state. dv_ui_results chooses one of four screens. A cup table takes over when the cup has scored
 * this race. Otherwise trial mode shows the duel or time-trial summary, and any other race shows
 * the career summary. Each summary opens a dimming scrim and a bordered panel through
 * dv_results_panel, fills it with text rows and buttons, and closes the panel itself. Button
 * presses write to ui->menu_page, ui->garage_tab, DvTrial flags or DvActions::pressed bits.
 */
#include "dravella/dv_ui_results.h"

#include "dravella/dv_car.h"
#include "dravella/dv_car_ai.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_trial.h"
#include "dravella/dv_ui_badges.h"
#include "dravella/dv_ui_cup.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_hud.h"
#include "dravella/dv_ui_parts.h"
#include "dravella/dv_ui_race.h"
#include "engine/ecs/ecs_entity.h"
#include "lib/string_builder.h"

using namespace dv_ui_colour;

static const f32 kDvUiResultsAmber[4] = {255, 179, 71, 255};
static const f32 kDvUiResultsHotRed[4] = {255, 94, 58, 255};
static const f32 kGrudge[4] = {255, 90, 106, 255};
static const f32 kPlayers[4][4] = {{255, 165, 48, 255}, {80, 200, 255, 255}, {120, 230, 120, 255}, {190, 140, 255, 255}};

void dv_ui_results_duel_turn(const DvTrial* trial, u32* player, u32* run) {
    // A player count of zero is treated as one, so the modulo and division are defined. Example: 3
    // players with duel_runs 4 give player index 1 on run 2. The run is capped at 2 however many
    // rounds pass.
    const u32 n = trial->duel_players ? trial->duel_players : 1u;
    *player = trial->duel_runs % n;
    const u32 round = trial->duel_runs / n;
    *run = (round < 1 ? round : 1u) + 1;
}

u32 dv_ui_results_badge_count(u32 new_badges) {
    u32 n = 0;
    // Counts set bits among the low 12 only. 0b1011 gives 3, and higher bits are ignored.
    for (u32 b = 0; b < 12; ++b) n += (new_badges >> b) & 1u;
    return n;
}

template <typename T>
static T* dv_results_res(EcsWorld* w, const char* name) {
    // Unlike the HUD helper, this one also accepts a null world and returns null.
    return w ? (T*)ecs_resource_get(w, ecs_resource_find(w, name)) : nullptr;
}

// A race time into UI frame memory, "--:--.---" when not positive.
static Lyt_String dv_results_time(f64 seconds) {
    char buf[32];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    if (seconds > 0.0)
        dv_format_race_time(&sb, seconds);
    else
        sb_append_cstr(&sb, "--:--.---");
    return dv_ui_frame_string(sb.buf, (u32)sb.len);
}

// Leaves the panel element open: each caller must emit its content and then call Lyt__CloseElement
// once. The scrim is closed at once and covers the whole layout behind the panel at z 80.
static void dv_results_panel(const char* id, f32 max_width, u16 gap, const f32 border[4], const DvUi* ui,
                             const DvHudLayout* layout) {
    UIWidgetDesc scrim = {};
    scrim.id = ui_id("ResultsScrim");
    scrim.sizing.width = dv_ui_fixed(layout->width);
    scrim.sizing.height = dv_ui_fixed(layout->height);
    // The scrim alpha is 40 when dv_ui_replay_offset returns 40, otherwise 170.
    scrim.backgroundColor = Lyt_Color{4, 9, 16, dv_ui_replay_offset(ui) == 40 ? 40.0f : 170.0f};
    dv_ui_float_root(&scrim.floating, DV_AT_LEFT_TOP, 0.0f, 0.0f, 80);
    scrim.floating.pointerCaptureMode = 0;
    Lyt__OpenElement();
    ui_widget_submit(&scrim);
    Lyt__CloseElement();

    UIWidgetDesc p = {};
    p.id = ui_id(id);
    // The width is the smaller of the screen less 32 and max_width, never negative. A 400-wide
    // screen with max 520 gives 368.
    const f32 w = layout->width - 32.0f < max_width ? layout->width - 32.0f : max_width;
    p.sizing.width = dv_ui_fixed(w > 0.0f ? w : 0.0f);
    p.padding = Lyt_Padding{32, 32, 28, 28};
    p.childGap = gap;
    p.layoutDirection = LYT_TOP_TO_BOTTOM;
    p.backgroundColor = Lyt_Color{14, 20, 27, 240};
    p.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
    p.border.color = dv_ui_lyt_color(border);
    p.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    dv_ui_replay_layout(&p.floating, ui, layout);
    Lyt__OpenElement();
    ui_widget_submit(&p);
}

static void dv_results_worlds(DvUi* ui, const InputSystem* input, DvActions* actions) {
    if (dv_ui_button(ui, input, "ResultsWorlds", "CHOOSE ANOTHER WORLD", 0, 1)) {
        ui->menu_page = 1;
        // Sets the menu page before the restart bit, so the flow restarts onto that page.
        if (actions) actions->pressed |= DV_ACT_RESTART;
    }
}

static void dv_results_duel(DvUi* ui, DvTrial* trial, const DvHudLayout* layout, const InputSystem* input,
                            DvActions* actions) {
    const u32 leader = dv_trial_best_lap_index(trial);
    const b32 over = trial->duel_over != 0;
    // A winner is announced only after the duel ends and a valid leader index exists. The panel
    // border then takes that player's colour.
    const b32 won = over && leader < 4;
    dv_results_panel("DuelResults", 520.0f, 14, won ? kPlayers[leader] : kDvUiResultsAmber, ui, layout);
    Lyt_String s;
    if (won) {
        DV_UI_FORMAT(s, "PLAYER % WINS THE DUEL", fa_u32(leader + 1));
        dv_ui_text(ui, s, DV_TEXT_DISPLAY, 34.0f, kPlayers[leader], 900);
    } else {
        dv_ui_text(ui, dv_ui_literal("HOT-SEAT DUEL"), DV_TEXT_DISPLAY, 36.0f, kDvUiResultsAmber, 900);
    }
    DV_UI_FORMAT(s, "BEST LAP WINS  /  % RUNS EACH  /  % LAPS A RUN", fa_u32(2), fa_u32(2));
    dv_ui_text(ui, s, DV_TEXT_MONO, 11.0f, kDimText, 400);
    dv_ui_lead_row(ui, trial, 18.0f);
    if (!over) {
        u32 cur, run;
        dv_ui_results_duel_turn(trial, &cur, &run);
        DV_UI_FORMAT(s, "PASS THE CONTROLS TO PLAYER %  /  RUN %/%", fa_u32(cur + 1), fa_u32(run), fa_u32(2));
        // The mask keeps the colour index inside the four-entry table.
        dv_ui_text(ui, s, DV_TEXT_MONO, 14.0f, kPlayers[cur & 3u], 700);
        dv_ui_text(ui, dv_ui_literal(leader < 4 ? "THE GHOST FLIES THE LEADER'S LAP" : "NO GHOST YET: SET THE PACE"),
                   DV_TEXT_MONO, 11.0f, kGreen, 400);
        if (dv_ui_button(ui, input, "DuelNext", "START THE NEXT RUN   /   ENTER", 1, 1) && actions)
            actions->pressed |= DV_ACT_CONFIRM;
    } else if (dv_ui_button(ui, input, "DuelRematch", "REMATCH   /   ENTER", 1, 1)) {
        // Clearing duel_players before confirming means dv_ui_results routes this trial to the
        // time-trial screen on later frames.
        trial->duel_players = 0;
        if (actions) actions->pressed |= DV_ACT_CONFIRM;
    }
    dv_results_worlds(ui, input, actions);
    Lyt__CloseElement();
}

static void dv_results_trial(DvUi* ui, DvTrial* trial, const DvCareer* career, u32 world, const DvTrack* track,
                             const DvHudLayout* layout, const InputSystem* input, DvActions* actions) {
    dv_results_panel("TrialResults", 520.0f, 14, kDvUiResultsAmber, ui, layout);
    // A world index of 7 or more, which dv_ui_results uses when there are no circuits, or a
    // missing career leaves the record at 0 and no medal.
    const b32 known = world < 7 && career;
    // Each save array is indexed only after checking its count. A short array yields 0.
    const f64 record = known && world < career->save.trial_best.count ? career->save.trial_best.items[world] : 0.0;
    const u32 medal = known && world < career->save.medals.count ? career->save.medals.items[world] : 0u;
    Lyt_String s;
    dv_ui_text(ui, dv_ui_literal("TIME TRIAL"), DV_TEXT_DISPLAY, 36.0f, kDvUiResultsAmber, 900);
    // best_lap counts only after more than one sample. Otherwise the dashed placeholder is shown.
    const Lyt_String best = dv_results_time(trial->best_samples > 1 ? trial->best_lap : 0.0);
    DV_UI_FORMAT(s, "BEST LAP THIS RUN  %", fa_str(best.chars, (u32)best.length));
    dv_ui_text(ui, s, DV_TEXT_MONO, 22.0f, kText, 700);
    const char* medal_name = medal >= 3 ? "GOLD" : medal == 2 ? "SILVER" : medal == 1 ? "BRONZE" : "NO MEDAL";
    const Lyt_String rec = dv_results_time(record);
    DV_UI_FORMAT(s, "WORLD RECORD  %  /  %", fa_str(rec.chars, (u32)rec.length), fa_cstr(medal_name));
    dv_ui_text(ui, s, DV_TEXT_MONO, 13.0f, medal >= 3 ? kDvUiResultsHotRed : medal ? kGreen : kDimText, 700);
    static const char* const kTiers[3] = {"GOLD", "SILVER", "BRONZE"};
    static const f32 kPace[3] = {136.0f, 124.0f, 112.0f};
    static const u32 kPoints[3] = {800, 400, 200};
    for (u32 k = 0; k < 3; ++k) {
        // The same tier test as the HUD panel, but against the saved world medal rather than the
        // last lap.
        const b32 got = medal >= 3 - k;
        const Lyt_String target = dv_results_time(track ? (f64)(track->lap_length / kPace[k]) : 0.0);
        DV_UI_FORMAT(s, "%  %  /  +% PTS FIRST TIME%", fa_cstr(kTiers[k]), fa_str(target.chars, (u32)target.length),
                     fa_u32(kPoints[k]), fa_cstr(got ? "  *" : ""));
        dv_ui_text(ui, s, DV_TEXT_MONO, 11.0f, got ? kGreen : kDimText, 400);
    }
    if (trial->rival_loaded) {
        // A strictly faster best lap is needed to count as beating the rival ghost.
        const b32 beaten = trial->best_lap < trial->rival_lap;
        static const char* const kPilots[4] = {"VEDU", "NYX", "BRAKK", "UNIT 7"};
        const Lyt_String lap = dv_results_time(trial->rival_lap);
        DV_UI_FORMAT(s, "%  /  %'S GHOST  %", fa_cstr(beaten ? "YOU BEAT IT" : "FRIEND TO BEAT"),
                     fa_cstr(kPilots[trial->rival_pilot <= 3 ? trial->rival_pilot : 0]), fa_str(lap.chars, (u32)lap.length));
        dv_ui_text(ui, s, DV_TEXT_MONO, 13.0f, beaten ? kGreen : kDvUiResultsHotRed, 700);
    }
    dv_ui_text(ui,
               dv_ui_literal(career && career->practice ? "AUTOPILOT PRACTICE / NO MEDALS"
                                                        : "BEAT YOUR GHOST: IT FLIES YOUR FASTEST LAP"),
               DV_TEXT_MONO, 11.0f, kGreen, 400);
    // Sharing is offered only once a saved record exists for a known world. The button just raises
    // share_request. shared selects the hint text below.
    if (known && record > 0.0) {
        if (dv_ui_button(ui, input, "ShareGhost", "SHARE MY RECORD GHOST", 0, 1)) trial->share_request = 1;
        dv_ui_text(ui,
                   dv_ui_literal(trial->shared ? "SAVED TO career/share  /  A FRIEND DROPS IT IN career/rivals"
                                               : "FRIENDS' GHOSTS IN career/rivals ARE RACED INSTEAD OF YOURS"),
                   DV_TEXT_MONO, 10.0f, kDimText, 400);
    }
    DV_UI_FORMAT(s, "WALLET  % PTS", fa_u32(career ? career->save.credits : 0u));
    dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kText, 400);
    if (dv_ui_button(ui, input, "TrialRetry", "RUN AGAIN   /   ENTER", 1, 1) && actions) actions->pressed |= DV_ACT_CONFIRM;
    dv_results_worlds(ui, input, actions);
    Lyt__CloseElement();
}

static void dv_results_race(DvUi* ui, const DvPlayer* player, const DvFlow* flow, const DvCareer* career, u32 world,
                            const DvHudLayout* layout, const InputSystem* input, DvActions* actions) {
    static const DvCareer kNone = {};
    // A static zeroed career stands in when none is loaded, so every field below reads as zero
    // without null checks.
    const DvCareer* c = career ? career : &kNone;
    dv_results_panel("RaceResults", 580.0f, 16, kDvUiResultsAmber, ui, layout);
    Lyt_String s;
    dv_ui_text(ui, dv_ui_literal(c->position == 1 ? "VICTORY" : "RACE COMPLETE"), DV_TEXT_DISPLAY, 36.0f, kDvUiResultsAmber, 900);
    DvAiDifficulty ai;
    dv_ai_difficulty_info(&ai, flow->ai_level);
    DV_UI_FORMAT(s, "POSITION % / 8   |   3 LAPS   |   % AI", fa_u32(c->position), fa_cstr(ai.label));
    dv_ui_text(ui, s, DV_TEXT_MONO, 14.0f, kText, 700);
    dv_ui_text(ui, dv_results_time(player->progress.finish_time), DV_TEXT_MONO, 32.0f, kText, 700);
    dv_ui_text(ui,
               dv_ui_literal(c->practice ? "AUTOPILOT PRACTICE / NO CAREER REWARDS"
                             : c->new_best ? "NEW PERSONAL BEST"
                                           : "KEEP CHASING YOUR PERSONAL BEST"),
               DV_TEXT_MONO, 11.0f, kGreen, 400);
    DvEnginePart left, right;
    dv_engine_part_info(&left, c->save.left);
    dv_engine_part_info(&right, c->save.right);
    DV_UI_FORMAT(s, "% DRIFT TURBOS / % + %", fa_u32(c->drift_turbos), fa_cstr(left.name), fa_cstr(right.name));
    dv_ui_text(ui, s, DV_TEXT_MONO, 11.0f, kDimText, 400);

    // Opens a nested box that is closed before the buttons are added. The buttons therefore sit in
    // the outer panel, which is closed at the end.
    dv_ui_open_box(Lyt_Padding{18, 18, 14, 14}, 7, Lyt_Color{23, 40, 47, 255}, 6);
    DV_UI_FORMAT(s, "+% PTS EARNED", fa_u32(c->reward));
    dv_ui_text(ui, s, DV_TEXT_MONO, 23.0f, kDvUiResultsAmber, 700);
    DV_UI_FORMAT(s, "STYLE %  /  BEST CHAIN x%  /  +% STYLE BONUS", fa_u32(c->style),
                 fa_u32(c->best_chain < 5 ? c->best_chain : 5u), fa_u32(c->style_bonus));
    dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kViolet, 700);
    if (c->grudge_slot) {
        // grudge_slot 0 means no grudge. Slots up to 7 are named by call sign, and anything higher
        // reads "YOU".
        const char* sign = c->grudge_slot <= 7 ? dv_pilot_call_sign(c->grudge_slot) : "YOU";
        if (c->grudge_settled) {
            DV_UI_FORMAT(s, "GRUDGE SETTLED / BEAT % / +% PTS", fa_cstr(sign), fa_u32(c->grudge_points));
            dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kGreen, 700);
        } else {
            DV_UI_FORMAT(s, "% STILL HAS A GRUDGE / NEXT RACE THEY HUNT YOU", fa_cstr(sign));
            dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kGrudge, 700);
        }
    }
    if (!c->practice) {
        u32 total = 0;
        // Sums the low six star bits of at most seven worlds. 42 is that maximum: 7 × 6.
        for (u32 i = 0; i < c->save.stars.count && i < 7; ++i)
            for (u32 b = 0; b < 6; ++b) total += (c->save.stars.items[i] >> b) & 1u;
        if (c->new_stars) {
            DV_UI_FORMAT(s, "MASTERY  %/%  /  +% PTS FOR NEW STARS", fa_u32(total), fa_u32(42), fa_u32(c->star_points));
            dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kGreen, 700);
        } else {
            DV_UI_FORMAT(s, "MASTERY  %/%  /  CHASE THE NEXT STAR", fa_u32(total), fa_u32(42));
            dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kDvUiResultsAmber, 700);
        }
        if (world < 7) {
            const u32 bits = world < c->save.stars.count ? c->save.stars.items[world] : 0u;
            dv_ui_mastery_list(ui, bits, world, c->new_stars, 10.0f);
        }
    }
    if (c->new_badges) {
        const u32 n = dv_ui_results_badge_count(c->new_badges);
        // Each new badge is reported as worth 250 points. Three badges show +750.
        DV_UI_FORMAT(s, "BADGES  +%  /  +% PTS  /  SEE THE PADDOCK CABINET", fa_u32(n), fa_u32(n * 250));
        dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kDvUiResultsAmber, 700);
    }
    DV_UI_FORMAT(s, "WALLET  % PTS", fa_u32(c->save.credits));
    dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kText, 400);
    Lyt__CloseElement();

    if (dv_ui_button(ui, input, "ResultsGarage", "WORKSHOP / UPGRADE YOUR RIG   >", 1, 1)) {
        ui->menu_page = 2;
        if (actions) actions->pressed |= DV_ACT_RESTART;
    }
    if (dv_ui_button(ui, input, "ResultsContracts", "CONTRACTS / CLAIM YOUR REWARDS", 0, 1)) {
        ui->menu_page = 5;
        // Contracts opens menu page 5 with garage tab 4. Both are set before the restart bit, like
        // the other navigation buttons.
        ui->garage_tab = 4;
        if (actions) actions->pressed |= DV_ACT_RESTART;
    }
    if (dv_ui_button(ui, input, "ResultsRetry", "RACE AGAIN   /   ENTER", 0, 1) && actions) actions->pressed |= DV_ACT_CONFIRM;
    dv_results_worlds(ui, input, actions);
    Lyt__CloseElement();
}

void dv_ui_results(DvUi* ui, const DvPlayer* player, const DvHudLayout* layout, const InputSystem* input,
                   DvActions* actions) {
    EcsWorld* w = ui->world;
    const DvFlow* flow = dv_results_res<DvFlow>(w, "DvFlow");
    // Drawn only when the player has finished and the flow is in its results state. A missing flow
    // or player draws nothing.
    if (!flow || !player || player->progress.phase != DV_RACE_FINISHED || flow->state != DV_FLOW_RESULTS) return;
    // Once the cup has scored the current race, its standings table replaces the per-race panel.
    if (flow->cup.active && flow->cup.scored_race == flow->races) {
        dv_ui_cup_table(ui, &flow->cup, layout, input, actions);
        return;
    }
    const DvReplay* replay = dv_results_res<DvReplay>(w, "DvReplay");
    if (replay && replay->playing) {
        UIWidgetDesc tag = {};
        tag.id = ui_id("ReplayTag");
        tag.padding = Lyt_Padding{14, 14, 6, 6};
        tag.backgroundColor = Lyt_Color{14, 20, 27, 220};
        tag.cornerRadius = Lyt_CornerRadius{4, 4, 4, 4};
        // The tag sits at z 81, just above the scrim at 80, and is passed through
        // dv_ui_pass_through.
        dv_ui_float_root(&tag.floating, DV_AT_CENTER_TOP, 0.0f, layout->margin + layout->inset_top, 81);
        Lyt__OpenElement();
        ui_widget_submit(dv_ui_pass_through(&tag));
        dv_ui_text(ui, dv_ui_literal("REPLAY"), DV_TEXT_MONO, 14.0f, kDvUiResultsAmber, 700);
        Lyt__CloseElement();
    }
    DvCareer* career = dv_results_res<DvCareer>(w, "DvCareer");
    const DvCircuits* circuits = dv_results_res<DvCircuits>(w, "DvCircuits");
    // 7 is used as an out-of-range world. It fails every world < 7 check, so no record, medal or
    // star list is shown.
    const u32 world = circuits ? circuits->current : 7u;
    DvTrial* trial = dv_results_res<DvTrial>(w, "DvTrial");
    if (flow->trial && trial) {
        // A nonzero duel_players selects the duel screen. A rematch clears it, which switches this
        // branch to the time-trial screen.
        if (trial->duel_players)
            dv_results_duel(ui, trial, layout, input, actions);
        else
            dv_results_trial(ui, trial, career, world, dv_results_res<DvTrack>(w, "DvTrack"), layout, input, actions);
        return;
    }
    dv_results_race(ui, player, flow, career, world, layout, input, actions);
}
