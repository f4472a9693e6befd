/*
 * Draws the race standings column and the rival read card from one DvStandings snapshot, with slot
 * 0 as the player throughout. dv_ui_standings walks ranks 1..8 and, for each rank, every slot that
 * holds it, so rows come out in position order and tied slots stack under one rank. When a combat
 * is given, its nemesis gets a red marked row. dv_ui_rival_read asks dv_ui_rival_pick for the
 * nearest racing slot on each side of the player, then draws each one with dv_ui_rival_read_rows,
 * which takes its plan line and colour from dv_ui_rival_plan. Nothing is kept between frames.
 */
#include "dravella/dv_ui_standings.h"

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_ui_draw.h"

using namespace dv_ui_colour;

// RGBA in 0..255, used only for intent 4, which wins over every other colour rule in
// dv_ui_rival_plan.
static const f32 kAllIn[4] = {255, 94, 58, 255};

// Slot 0 always names the player's row; a slot of DV_MAX_PODS or above yields an empty string
// instead of reading past the table.
const char* dv_ui_standings_name(u32 slot) {
    static const char* const kNames[DV_MAX_PODS] = {"YOU",           "VEX / STRIKER", "NOVA / COMET", "KORR / ANVIL",
                                                   "ZIP / NEEDLE",  "ROOK / HYBRID", "ASH / FURNACE", "ECHO / WRAITH"};
    return slot < DV_MAX_PODS ? kNames[slot] : "";
}

// A slot races while it holds a pod.
static b32 dv_slot_racing(const DvStandingsEntry* e) { return e->entity != 0 && !e->finished; }

// Resets both outputs to none with zero gaps, then scans slots 1..7 against the player's progress.
// A strictly positive difference under 150 counts as ahead; a zero or negative one with magnitude
// under 150 counts as behind, so a rival level with the player is behind. Only a strictly smaller
// gap replaces the current pick, so on equal gaps the lower slot stays. Example: player at 400,
// slot 3 at 460 and slot 5 at 430 give ahead = 5 with gap 30.
void dv_ui_rival_pick(const DvStandings* s, u32* ahead, f32* ahead_gap, u32* behind, f32* behind_gap) {
    *ahead = *behind = DV_UI_NO_RIVAL;
    *ahead_gap = *behind_gap = 0.0f;
    const f32 me = s->entries[0].progress;
    for (u32 slot = 1; slot < DV_MAX_PODS; ++slot) {
        const DvStandingsEntry* e = &s->entries[slot];
        // Empty slots (entity 0) and finished racers are never picked, however close they are.
        if (!dv_slot_racing(e)) continue;
        const f32 d = e->progress - me;
        if (d > 0.0f && d < 150.0f) {
            if (*ahead == DV_UI_NO_RIVAL || d < *ahead_gap) *ahead = slot, *ahead_gap = d;
        } else if (d <= 0.0f && -d < 150.0f) {
            if (*behind == DV_UI_NO_RIVAL || -d < *behind_gap) *behind = slot, *behind_gap = -d;
        }
    }
}

// An out-of-range slot falls back to slot 0's entry. Colour order: intent 4 first, then an attack
// or block aimed at slot 0 in red, then intent 3 in green, otherwise dim text. The text only tells
// intents 1 and 2 apart by whether they target slot 0, and any intent outside 1..4 reads CRUISING.
const char* dv_ui_rival_plan(const DvStandings* s, u32 slot, f32 colour[4]) {
    const DvStandingsEntry* e = &s->entries[slot < DV_MAX_PODS ? slot : 0];
    const b32 at_player = (e->intent == 1 || e->intent == 2) && e->intent_target == 0;
    const f32* c = e->intent == 4 ? kAllIn : at_player ? kRed : e->intent == 3 ? kGreen : kDimText;
    memcpy(colour, c, 4 * sizeof(f32));
    switch (e->intent) {
    case 1: return at_player ? "ATTACKING YOU" : "ATTACKING";
    case 2: return at_player ? "BLOCKING YOU" : "BLOCKING";
    case 3: return "SAVING HEAT";
    case 4: return "ALL IN";
    default: return "CRUISING";
    }
}

// Nothing without standings. The panel hangs at the top right, 14 px below the minimap's size plus
// the margin.
void dv_ui_standings(DvUi* ui, const DvStandings* standings, const DvCombat* combat, const DvHudLayout* layout) {
    if (!standings) return;
    DvUiFloating f;
    dv_ui_float_root(&f, DV_AT_RIGHT_TOP, -layout->margin, layout->margin + layout->minimap_size + 14.0f, 50);
    DvUiPanelLayout l = {};
    l.padding = Lyt_Padding{14, 14, 12, 12};
    l.child_gap = 3;
    l.direction = LYT_TOP_TO_BOTTOM;
    static const f32 kNoMove[2] = {0, 0};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(dv_ui_hud_panel(ui_id("RaceStandings"), &f, &l, 1.0f, kNoMove)));
    dv_ui_text(ui, dv_ui_literal("POSITION"), DV_TEXT_MONO_BOLD, 11, kOrange);
    Lyt_String big;
    DV_UI_FORMAT(big, "% / 8", fa_u32(standings->entries[0].rank));
    dv_ui_text(ui, big, DV_TEXT_DISPLAY, 26, kText);
    // DV_UI_NO_RIVAL (8) matches no slot 0..7, so without a combat no row is marked.
    const u32 nemesis = combat ? combat->nemesis : (u32)DV_UI_NO_RIVAL;
    // A rank that no slot holds yields no row, and a slot whose rank lies outside 1..8 is never
    // drawn.
    for (u32 p = 1; p <= DV_MAX_PODS; ++p) {
        b32 first = 1;
        for (u32 slot = 0; slot < DV_MAX_PODS; ++slot) {
            if (standings->entries[slot].rank != p) continue;
            // Tied slots after the first take ids of their own (8 + slot), so no two rows share one.
            const u32 index = first ? p : DV_MAX_PODS + slot;
            // Example: with slots 2 and 5 tied at rank 3, slot 2 takes id 3 and slot 5 takes 8 + 5
            // = 13.
            first = 0;
            const b32 player = slot == 0;
            // The player's own row is never marked as nemesis, even when combat names slot 0.
            const b32 marked = !player && slot == nemesis;
            UIWidgetDesc row = {};
            row.id = ui_idi("RaceStandingRow", index);
            row.sizing.width = dv_ui_grow();
            row.padding = Lyt_Padding{8, 8, 3, 3};
            row.cornerRadius = Lyt_CornerRadius{4, 4, 4, 4};
            if (player) {
                row.backgroundColor = Lyt_Color{91, 57, 23, 210};
                row.border.color = Lyt_Color{255, 179, 71, 255};
                row.border.width = Lyt_BorderWidth{1, 1, 1, 1};
            }
            Lyt__OpenElement();
            ui_widget_submit(&row);
            Lyt_String text;
            if (marked) DV_UI_FORMAT(text, "%  %  NEMESIS", fa_u32(p), fa_cstr(dv_ui_standings_name(slot)));
            else DV_UI_FORMAT(text, "%  %", fa_u32(p), fa_cstr(dv_ui_standings_name(slot)));
            if (player) dv_ui_text(ui, text, DV_TEXT_MONO_BOLD, 10, kOrange);
            else if (marked) dv_ui_text(ui, text, DV_TEXT_MONO_BOLD, 10, kRed);
            else dv_ui_text(ui, text, DV_TEXT_MONO, 10, kDimText);
            Lyt__CloseElement();
        }
    }
    Lyt__CloseElement();
}

// The gap is truncated to whole metres by the u32 cast, so 29.9 shows 29. Any ai_style other than
// 0 or 2 reads TACTICIAN, so an out-of-range style never indexes past the table.
void dv_ui_rival_read_rows(DvUi* ui, const DvStandings* standings, u32 slot, f32 gap, const char* label) {
    static const char* const kStyle[3] = {"BRAWLER", "TACTICIAN", "RUNNER"};
    const u32 style = standings->entries[slot].ai_style;
    Lyt_String first;
    DV_UI_FORMAT(first, "%  %  %M  %", fa_cstr(label), fa_cstr(dv_pilot_call_sign(slot)), fa_u32((u32)gap),
                 fa_cstr(style == 0 ? kStyle[0] : style == 2 ? kStyle[2] : kStyle[1]));
    dv_ui_text(ui, first, DV_TEXT_MONO, 12, kText);
    f32 colour[4];
    const char* plan = dv_ui_rival_plan(standings, slot, colour);
    Lyt_String second;
    // Eight spaces match the six-character label plus its two-space gap, so in the mono font the
    // plan lines up under the call sign.
    DV_UI_FORMAT(second, "        %", fa_cstr(plan));
    dv_ui_text(ui, second, DV_TEXT_MONO_BOLD, 12, colour);
}

// Draws nothing when standings are missing or no rival lies in range on either side, and returns 0
// in every case. The card floats from the left centre, offset 40 px on the vertical axis.
u32 dv_ui_rival_read(DvUi* ui, const DvStandings* standings, const DvHudLayout* layout) {
    if (!standings) return 0;
    u32 ahead, behind;
    f32 ahead_gap, behind_gap;
    dv_ui_rival_pick(standings, &ahead, &ahead_gap, &behind, &behind_gap);
    if (ahead == DV_UI_NO_RIVAL && behind == DV_UI_NO_RIVAL) return 0;
    DvUiFloating f;
    dv_ui_float_root(&f, DV_AT_LEFT_CENTER, layout->margin, 40.0f, 50);
    DvUiPanelLayout l = {};
    l.padding = Lyt_Padding{12, 12, 8, 8};
    l.child_gap = 4;
    l.direction = LYT_TOP_TO_BOTTOM;
    static const f32 kNoMove[2] = {0, 0};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(dv_ui_hud_panel(ui_id("RivalRead"), &f, &l, 1.0f, kNoMove)));
    dv_ui_text(ui, dv_ui_literal("RIVAL READ"), DV_TEXT_MONO_BOLD, 10, kOrange);
    // Ahead is drawn above behind; either pair of rows is skipped on its own when its side has no
    // pick.
    if (ahead != DV_UI_NO_RIVAL) dv_ui_rival_read_rows(ui, standings, ahead, ahead_gap, "AHEAD ");
    if (behind != DV_UI_NO_RIVAL) dv_ui_rival_read_rows(ui, standings, behind, behind_gap, "BEHIND");
    Lyt__CloseElement();
    return 0;
}
