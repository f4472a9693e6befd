/*
 * Builds the in-race HUD for the player's rig each frame with immediate-mode layout calls: a
 * route-choice banner, a left inventory panel, a supply-pickup notice and a combat warning.
 * dv_ui_race_hud reads the car reference, combat, standings, track and trial resources from the
 * ECS world. It opens each floating element, submits its widget description, emits text through
 * dv_rh_text and closes the element, so every open has a matching close. Text choices are kept in
 * separate functions that return strings: dv_ui_route_headline, dv_ui_combat_warning and
 * dv_ui_lead_row_text. Slot clicks go back to the caller by incrementing DvActions::slot_presses.
 */
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_trial.h"
#include "dravella/dv_ui_hud.h"
#include "dravella/dv_ui_race.h"
#include "dravella/dv_ui_widgets.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/host/kx_window.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_system.h"
#include "lib/string_builder.h"

static const f32 kDvUiRaceHudAmber[4] = {255, 179, 71, 255};
static const f32 kDvUiRaceHudCream[4] = {255, 247, 236, 255};
static const f32 kDvUiRaceHudDimCream[4] = {255, 247, 236, 158};
static const f32 kDvUiRaceHudGreen[4] = {93, 255, 160, 255};
static const f32 kDvUiRaceHudHotRed[4] = {255, 94, 58, 255};
static const f32 kGrudgeRed[4] = {255, 90, 106, 255};

enum { DV_UI_RACE_HUD_AT_LEFT_TOP = 0, DV_UI_RACE_HUD_AT_CENTER_TOP = 3, DV_UI_RACE_HUD_AT_CENTER_BOTTOM = 5 };

// Wraps a C string that outlives the frame, with no copy. The leading field is 1 here and 0 in
// dv_rh_frame.
static Lyt_String dv_rh_literal(const char* text) { return Lyt_String{1, (i32)strlen(text), text}; }
// Passes the builder's bytes through ui_frame_copy rather than pointing at sb->buf. In every
// caller here, sb->buf is a stack array that is gone once the caller returns.
static Lyt_String dv_rh_frame(const StringBuilder* sb) {
    return Lyt_String{0, (i32)sb->len, (const char*)ui_frame_copy(sb->buf, (u32)sb->len)};
}

static void dv_rh_text(const DvUi* ui, Lyt_String text, u32 kind, f32 size, const f32 colour[4]) {
    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, kind, size, colour);
    ui_text_styled(text, &s);
}

// Anchors to the root, using the same point on both the element and the root. z-index 50 is the
// base for HUD panels. A nonzero capture gives pointerCaptureMode 0, and zero gives 1.
static DvUiFloating dv_rh_float(u32 point, f32 x, f32 y, u32 capture) {
    DvUiFloating f = {};
    f.attachTo = LYT_ATTACH_TO_ROOT;
    f.attachPoints = Lyt_FloatingAttachPoints{point, point};
    f.offset = Lyt_Vector2{x, y};
    f.zIndex = 50;
    f.pointerCaptureMode = capture ? 0u : 1u;
    return f;
}

// Passed as the movement argument of dv_ui_hud_panel, so the panels are drawn unshifted.
static const f32 kNoMove[2] = {0, 0};

// ---------------------------------------------------------------------------------------------
// Race times and the duel rows

void dv_ui_lead_row_text(StringBuilder* sb, const DvTrial* trial, u32 i, u32 leader) {
    // The "> " marker goes on the player whose turn it is: duel_runs modulo the player count. With
    // no players the index falls back to 0 so the modulo never divides by zero. The marker is
    // dropped once duel_over is set.
    const u32 players = trial->duel_players;
    const u32 current = players ? trial->duel_runs % players : 0u;
    sb_append_cstr(sb, !trial->duel_over && i == current ? "> " : "  ");
    sb_append_char(sb, 'P');
    sb_append_uint(sb, i + 1);
    sb_append_cstr(sb, "  ");
    // A best time of zero or less means no lap yet, so a dashed placeholder of the same width is
    // printed.
    const f64 best = trial->duel_best[i];
    if (best > 0.0)
        dv_format_race_time(sb, best);
    else
        sb_append_cstr(sb, "--:--.---");
    sb_append_cstr(sb, "  ");
    // The leader row reads LEADS. Other rows show a gap only when they have a time and leader is a
    // valid index below 4. Otherwise the row ends after the time.
    if (i == leader) {
        sb_append_cstr(sb, "LEADS");
    } else if (best > 0.0 && leader < 4) {
        // Example: best 61.047 against a leader's 60.000 gives ms 1047. That prints "+1.", then
        // one pad zero because 47 < 100, then "47", giving "+1.047".
        const f32 gap = (f32)(best - trial->duel_best[leader]);
        // Three decimals, trailing zeros kept (+0.500).
        const f64 g = gap < 1e9f ? (f64)gap : 1e9;  // a gap beyond any lap stays printable
        const u64 ms = (u64)llround(g * 1000.0);
        sb_append_char(sb, '+');
        sb_append_uint(sb, ms / 1000);
        sb_append_char(sb, '.');
        if (ms % 1000 < 100) sb_append_char(sb, '0');
        if (ms % 1000 < 10) sb_append_char(sb, '0');
        sb_append_uint(sb, ms % 1000);
    }
}

void dv_ui_lead_row(const DvUi* ui, const DvTrial* trial, f32 size) {
    // leader may be 4 or more, which dv_ui_lead_row_text treats as "no leader".
    const u32 leader = dv_trial_best_lap_index(trial);
    // At most four rows are drawn, matching the four colours of dv_ui_medal_color and the range of
    // duel_best.
    const u32 players = trial->duel_players < 4 ? trial->duel_players : 4u;
    for (u32 i = 0; i < players; ++i) {
        char buf[64];
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        dv_ui_lead_row_text(&sb, trial, i, leader);
        f32 colour[4];
        // Each row is coloured by player index, not by placing.
        dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, size, dv_ui_medal_color(colour, i));
    }
}

// ---------------------------------------------------------------------------------------------
// Pure choices

const char* dv_ui_route_headline(const DvTrack* track, u32 route, f32 d) {
    // Clamped so a corrupt shortcut_count can't read past the shortcuts array.
    const u32 count = track->shortcut_count < DV_TRACK_MAX_SHORTCUTS ? track->shortcut_count : (u32)DV_TRACK_MAX_SHORTCUTS;
    for (u32 i = 0; i < count; ++i) {
        const DvTrackShortcut* s = &track->shortcuts[i];
        // Shortcuts are checked in array order and the first match wins. Inside a shortcut's span
        // the banner describes the route now being driven: any nonzero route counts as the narrow
        // one.
        if (s->start <= d && d < s->end) return route != 0 ? "NARROW PASS / OBSTACLES AHEAD" : "MAIN ROUTE / OPEN TERRAIN";
        const f32 ahead = s->start - d;
        // The fork is announced from 250 units before the shortcut start up to the start itself.
        if (ahead >= 0.0f && ahead <= 250.0f) {
            // The main line and shortcut route i+1 are sampled 100 units past the fork. The offset
            // between them is projected onto the main line's side vector, so the sign says which
            // side the shortcut branches to. Zero counts as left.
            const DvTrackSample m = dv_track_sample(track, s->start + 100.0f);
            const DvTrackSample r = dv_route_sample(track, s->start + 100.0f, i + 1);
            const f32 side = (r.x - m.x) * m.side_x + (r.z - m.z) * m.side_z;
            return side > 0.0f ? "FORK AHEAD / SHORTCUT RIGHT" : "FORK AHEAD / SHORTCUT LEFT";
        }
    }
    return nullptr;
}

// Squared distance, so callers compare against squared radii and skip a square root.
static f32 dv_rh_dist2(const f32 a[3], const f32 b[3]) {
    const f32 x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return x * x + y * y + z * z;
}

const char* dv_ui_combat_warning(const DvCombat* combat, const f32 player[3], const DvPod* pod) {
    // Each later match overwrites the earlier one. Priority therefore runs pod state, then
    // hazards, then turrets, then projectiles, and within each array the highest index wins.
    const char* warning = nullptr;
    if (combat) {
        for (u32 i = 0; i < DV_COMBAT_PROJECTILES; ++i) {
            const DvProjectile* p = &combat->projectiles[i];
            // 62500 is 250 squared, so live projectiles with target 0 within 250 units of the
            // player raise the warning.
            if (p->life > 0.0f && p->target == 0 && dv_rh_dist2(p->position, player) < 62500.0f)
                warning = p->kind == DV_PROJ_LEADER_SEEKER ? "LEADER SEEKER / TIME YOUR HEAT DUMP" : "ION LOCK / SLIDE OR SHIELD";
        }
        for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i)
            if (combat->turrets[i].target == 0) warning = "TURRET CHARGING / CHANGE YOUR LINE";
        for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) {
            const DvHazard* h = &combat->hazards[i];
            // The negated comparisons also skip a NaN time or distance. 48400 is 220 squared, so
            // hazards are picked up at 220 units once their time reaches 5.
            if (!(h->time >= 5.0f) || !(dv_rh_dist2(h->position, player) <= 48400.0f)) continue;
            switch (h->kind) {
                case 0: warning = "ROCKFALL / AVOID THE RED ZONE"; break;
                case 1: warning = "BURROWER / AVOID THE RED ZONE"; break;
                case 2: warning = "LAVA VENT / AVOID THE RED ZONE"; break;
                case 3: warning = "CROSSWIND / STEER INTO THE WIND"; break;
                default: warning = "BRIDGE COLLAPSE / TAKE THE OTHER LANE"; break;
            }
        }
    }
    // Checked last so these override every combat warning. A crash in progress wins over
    // protection.
    if (pod->crash_left > 0.0f)
        warning = "RIG DESTROYED / RECOVERING...";
    else if (pod->protection > 0.0f)
        warning = "BACK ON TRACK / TEMPORARY PROTECTION";
    return warning;
}

// ---------------------------------------------------------------------------------------------
// The rack

struct DvSlotLook {
    Lyt_Color background;
    Lyt_Color border;
};

static DvSlotLook dv_slot_look(u32 item) {
    // Item ids fall into three colour families. Any other id, including 7, 8 and 0, gets the
    // violet default.
    switch (item) {
        case 1: case 2: case 9: case 11: case 12: return {{51, 19.2f, 14, 235}, {255, 96, 70, 255}};
        case 3: case 6: return {{51, 38, 12, 235}, {255, 190, 60, 255}};
        case 4: case 5: case 10: return {{19, 43, 51, 235}, {95, 215, 255, 255}};
        default: return {{38, 24, 51, 235}, {190, 120, 255, 255}};
    }
}

static const char* dv_slot_glyph(u32 item) {
    static const char* const kGlyphs[13] = {"?", "ION", "3x", ">>", "+", "SHD", "HOOK", "GRAV", "DUST", "#1", "ICE", "LAS", "x5"};
    // Index 0 is never reached through the range check. Ids outside 1 to 12 get "?" directly.
    return item >= 1 && item <= 12 ? kGlyphs[item] : "?";
}

static const char* dv_item_description(u32 item) {
    static const char* const kText[13] = {
        "Fly through a glowing supply ring to collect an item.",
        "Homing shot stalls one rival engine for 1.5 seconds.",
        "Drop three explosive mines behind your rig.",
        "Three seconds of extra speed without heat.",
        "Remove 30% rig damage, repair engines and clear heat/stalls.",
        "Block one hit. Hold Ctrl to protect your rear.",
        "Latch onto the racer ahead, then slingshot past.",
        "Drop a gravity field that pulls rivals off line.",
        "Obscure the view of racers ahead for three seconds.",
        "Hunt first place with a powerful homing missile.",
        "Drop a 5-second ice field. Rivals freeze for 2.2 seconds. Coolant clears it.",
        "Fire a fast forward laser. Deals 22% damage; aim at a rival ahead.",
        "Fire a 5-shot twin-cannon burst at the racer ahead. 7% damage per hit; wrecked rigs explode.",
    };
    // Ids outside 1 to 12 fall back to the supply-ring hint in entry 0.
    return item >= 1 && item <= 12 ? kText[item] : kText[0];
}

static void dv_rack_slot(DvUi* ui, const InputSystem* input, DvActions* actions, const DvPod* pod, u32 i) {
    // Slots past item_count, or past the fourth, draw as empty outlines and ignore clicks.
    const b32 filled = i < pod->item_count && i < 4;
    const u32 item = filled ? pod->items[i] : 0u;
    UIWidgetDesc d = {};
    d.id = ui_idi("ItemSlot", i);
    d.sizing.width = Lyt_SizingAxis{70, 70, LYT_SIZING_FIXED};
    d.sizing.height = Lyt_SizingAxis{70, 70, LYT_SIZING_FIXED};
    d.padding = Lyt_Padding{6, 6, 5, 6};
    d.childGap = 3;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.cornerRadius = Lyt_CornerRadius{6, 6, 6, 6};
    f32 glyph_colour[4] = {255, 247, 236, 158};
    if (filled) {
        const DvSlotLook look = dv_slot_look(item);
        d.backgroundColor = look.background;
        d.border.color = look.border;
        d.border.width = Lyt_BorderWidth{2, 2, 2, 2};
        // The glyph takes the border's RGB at full alpha, so it matches the slot frame. Empty
        // slots keep the dim cream set above.
        glyph_colour[0] = look.border.r, glyph_colour[1] = look.border.g, glyph_colour[2] = look.border.b;
        glyph_colour[3] = 255;
    } else {
        d.backgroundColor = Lyt_Color{10, 16, 24, 170};
        d.border.color = Lyt_Color{90, 110, 130, 70};
        d.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    }
    Lyt__OpenElement();
    ui_widget_submit(&d);
    // Queried after ui_widget_submit while the slot element is still open, so the state refers to
    // this slot.
    const UIButtonState state = ui_button_state(input);
    if (filled) {
        if (state.hovered) os_set_cursor(2);
        // Presses are counted rather than flagged, so a caller sees every press of slot i since it
        // last consumed the array. A null actions is tolerated.
        if (state.pressed && actions) actions->slot_presses[i] += 1;
    }
    char buf[8];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    sb_append_uint(&sb, i + 1);
    dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, 10, filled ? kDvUiRaceHudCream : kDvUiRaceHudDimCream);
    if (filled)
        dv_rh_text(ui, dv_rh_literal(dv_slot_glyph(item)), DV_TEXT_MONO_BOLD, 20, glyph_colour);
    else
        dv_rh_text(ui, dv_rh_literal("-"), DV_TEXT_MONO_BOLD, 16, kDvUiRaceHudDimCream);
    Lyt__CloseElement();
}

// Lays out a count header, a fixed row of four slot buttons, the name of the first item with an "X
// " prefix, and the remaining twin-cannon shots while a burst runs.
static void dv_rack(DvUi* ui, const InputSystem* input, DvActions* actions, const DvPod* pod) {
    char buf[96];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    sb_append_cstr(&sb, "SUPPLY RACK  ");
    sb_append_uint(&sb, pod->item_count);
    sb_append_cstr(&sb, "/4");
    // The header turns green as soon as any item is held.
    dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, 10, pod->item_count > 0 ? kDvUiRaceHudGreen : kDvUiRaceHudDimCream);

    UIWidgetDesc row = {};
    row.childGap = 6;
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&row);
    for (u32 i = 0; i < 4; ++i) dv_rack_slot(ui, input, actions, pod, i);
    Lyt__CloseElement();

    if (pod->item_count > 0) {
        sb_init(&sb, buf, sizeof buf);
        sb_append_cstr(&sb, "X  ");
        // Only items[0] is named; it is the item the "X" prefix refers to.
        sb_append_cstr(&sb, dv_item_name(pod->items[0]));
        dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, 13, kDvUiRaceHudAmber);
    }
    // A burst can still be running after the rack has emptied. dv_ui_race_hud routes that case
    // here so this line still shows.
    if (pod->cannon_burst > 0) {
        sb_init(&sb, buf, sizeof buf);
        sb_append_cstr(&sb, "TWIN CANNON FIRING / ");
        sb_append_uint(&sb, pod->cannon_burst);
        sb_append_cstr(&sb, " LEFT");
        dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, 11, kGrudgeRed);
    }
}

// ---------------------------------------------------------------------------------------------
// The trial panel

static void dv_trial_panel(DvUi* ui, const DvTrial* trial, const DvTrack* track) {
    char time_buf[32];
    StringBuilder t;
    sb_init(&t, time_buf, sizeof time_buf);
    // best_lap is shown only once best_samples exceeds 1. Before that the panel asks for a lap.
    // The text is built once in t and reused by both modes.
    if (trial->best_samples > 1)
        dv_format_race_time(&t, trial->best_lap);
    else
        sb_append_cstr(&t, "SET A LAP");

    char buf[96];
    StringBuilder sb;
    if (trial->duel_players > 0) {
        const u32 n = trial->duel_players;
        const u32 p = trial->duel_runs % n;
        // The run number is capped at 2. Example: with 2 players and duel_runs 3, this gives
        // player 2 on run 2. With duel_runs 5 it still says run 2.
        const u32 run = (trial->duel_runs / n < 1 ? trial->duel_runs / n : 1u) + 1;
        sb_init(&sb, buf, sizeof buf);
        sb_append_cstr(&sb, "DUEL  /  PLAYER ");
        sb_append_uint(&sb, p + 1);
        sb_append_cstr(&sb, "  /  RUN ");
        sb_append_uint(&sb, run);
        sb_append_cstr(&sb, "/2");
        f32 colour[4];
        dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, 14, dv_ui_medal_color(colour, p));
        sb_init(&sb, buf, sizeof buf);
        // duel_ghost below 4 names the player whose lap the ghost flies, shown with the best lap
        // time.
        if (trial->duel_ghost < 4) {
            sb_append_cstr(&sb, "GHOST  P");
            sb_append_uint(&sb, trial->duel_ghost + 1);
            sb_append_cstr(&sb, "  ");
            sb_append(&sb, t.buf, (u32)t.len);
        } else {
            sb_append_cstr(&sb, "GHOST  SET THE FIRST LAP");
        }
        dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, 12, kDvUiRaceHudCream);
        dv_ui_lead_row(ui, trial, 12);
        return;
    }

    dv_rh_text(ui, dv_rh_literal("TIME TRIAL"), DV_TEXT_MONO_BOLD, 14, kDvUiRaceHudAmber);
    sb_init(&sb, buf, sizeof buf);
    // The rival label is used only when a loaded rival lap is no slower than the player's
    // best_lap.
    const b32 rival = trial->rival_loaded && trial->rival_lap <= trial->best_lap;
    if (rival) {
        static const char* const kPilots[4] = {"VEDU", "NYX", "BRAKK", "UNIT 7"};
        sb_append_cstr(&sb, "RIVAL GHOST  ");
        // Out-of-range pilot ids, including 0, fall back to the first name.
        sb_append_cstr(&sb, kPilots[trial->rival_pilot >= 1 && trial->rival_pilot <= 3 ? trial->rival_pilot : 0]);
        sb_append_cstr(&sb, "  ");
    } else {
        sb_append_cstr(&sb, "GHOST  ");
    }
    sb_append(&sb, t.buf, (u32)t.len);
    dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, 12, rival ? kDvUiRaceHudHotRed : kDvUiRaceHudCream);

    static const char* const kTiers[3] = {"GOLD", "SILVER", "BRONZE"};
    static const f32 kPace[3] = {136.0f, 124.0f, 112.0f};
    for (u32 k = 0; k < 3; ++k) {
        // k runs GOLD, SILVER, BRONZE while tier runs 3, 2, 1. A last_lap_medal of 2 therefore
        // marks SILVER and BRONZE but not GOLD, and only after at least one trial lap.
        const u32 tier = 3 - k;
        const b32 marked = trial->trial_laps > 0 && trial->last_lap_medal >= tier;
        sb_init(&sb, buf, sizeof buf);
        sb_append_cstr(&sb, kTiers[k]);
        sb_append_cstr(&sb, "  ");
        // The target time is lap length over a fixed pace: a lap_length of 2720 gives 20 s for
        // gold, since 2720 / 136 = 20. Without a track NaN is passed to the formatter.
        dv_format_race_time(&sb, track ? (f64)(track->lap_length / kPace[k]) : NAN);
        if (marked) sb_append_cstr(&sb, "  *");
        dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO, 11, marked ? kDvUiRaceHudGreen : kDvUiRaceHudDimCream);
    }
}

// ---------------------------------------------------------------------------------------------
// The frame

template <typename T>
static T* dv_rh_res(EcsWorld* w, const char* name) {
    // Looks a resource up by name and casts it to T. The result may be null, and every caller
    // checks it.
    return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
}

void dv_ui_race_hud(EcsWorld* w, DvUi* ui, const DvHudLayout* layout, const InputSystem* input, DvActions* actions) {
    const DvCarRef* ref = dv_rh_res<DvCarRef>(w, "DvCarRef");
    // Without a car reference and its DvPod component there is nothing to draw, so the whole HUD
    // is skipped.
    if (!ref || !ref->pod) return;
    const EcsEntity e = ref->pod;
    const DvPod* pod = (const DvPod*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPod));
    if (!pod) return;
    const DvCombat* combat = dv_rh_res<DvCombat>(w, "DvCombat");
    const DvStandings* standings = dv_rh_res<DvStandings>(w, "DvStandings");
    const DvTrack* track = dv_rh_res<DvTrack>(w, "DvTrack");

    // Screen overlays, under the panels.
    if (pod->dust_time > 0.0f) dv_ui_dust_overlay(w, layout, pod);
    if (pod->lens_wet > 0.01f) {
        const DvCar* car = (const DvCar*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCar));
        // Speed is the length of the velocity vector. It falls back to 0 when the pod entity has
        // no DvCar.
        const f32 speed = car ? sqrtf(car->velocity[0] * car->velocity[0] + car->velocity[1] * car->velocity[1] +
                                      car->velocity[2] * car->velocity[2])
                              : 0.0f;
        dv_ui_lens_overlay(layout, pod, speed);
    }

    // Route choice.
    const DvRaceProgress* progress = (const DvRaceProgress*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvRaceProgress));
    // The banner sits 100 units below the top inset and appears only when dv_ui_route_headline
    // finds something to say.
    if (progress && track && track->shortcut_count > 0) {
        const char* headline = dv_ui_route_headline(track, progress->route.route, progress->route.lap_distance);
        if (headline) {
            const DvUiFloating f = dv_rh_float(DV_UI_RACE_HUD_AT_CENTER_TOP, 0.0f, layout->margin + layout->inset_top + 100.0f, 0);
            DvUiPanelLayout l = {};
            l.padding = Lyt_Padding{16, 16, 10, 10};
            l.child_gap = 5;
            l.direction = LYT_TOP_TO_BOTTOM;
            Lyt__OpenElement();
            ui_widget_submit(dv_ui_hud_panel(ui_id("RouteChoice"), &f, &l, 1.0f, kNoMove));
            dv_rh_text(ui, dv_rh_literal(headline), DV_TEXT_MONO_BOLD, 13, kDvUiRaceHudAmber);
            dv_rh_text(ui, dv_rh_literal("SHORTCUT: NARROW + HAZARDS     MAIN ROUTE: WIDE VALLEY"), DV_TEXT_MONO, 10, kDvUiRaceHudCream);
            Lyt__CloseElement();
        }
    }

    // The inventory panel.
    {
        const DvUiFloating f =
            dv_rh_float(DV_UI_RACE_HUD_AT_LEFT_TOP, layout->margin + layout->inset_left, layout->margin + layout->inset_top + 145.0f, 0);
        DvUiPanelLayout l = {};
        l.sizing.width = Lyt_SizingAxis{330, 330, LYT_SIZING_FIXED};
        l.padding = Lyt_Padding{14, 14, 12, 12};
        l.child_gap = 8;
        l.direction = LYT_TOP_TO_BOTTOM;
        Lyt__OpenElement();
        ui_widget_submit(dv_ui_hud_panel(ui_id("ItemInventory"), &f, &l, 1.0f, kNoMove));
        const DvTrial* trial = dv_rh_res<DvTrial>(w, "DvTrial");
        // Only one panel body is drawn. The trial panel comes first, then the items-off notice,
        // then the empty hint. A rack with no items but a burst still running falls through to
        // dv_rack.
        if (combat && combat->trial && trial) {
            dv_trial_panel(ui, trial, track);
        } else if (combat && combat->items_off) {
            dv_rh_text(ui, dv_rh_literal("PURE RACING / ITEMS OFF"), DV_TEXT_MONO_BOLD, 14, kDvUiRaceHudAmber);
        } else if (pod->item_count == 0 && pod->cannon_burst == 0) {
            dv_rh_text(ui, dv_rh_literal("RACK EMPTY / FLY THROUGH SUPPLY DRONES"), DV_TEXT_MONO_BOLD, 10, kDvUiRaceHudDimCream);
        } else {
            dv_rack(ui, input, actions, pod);
        }
        Lyt__CloseElement();
    }

    // Supply pickup notice.
    const b32 full = pod->item_count >= 4 && pod->supply_full_notice > 0.0f;
    // Pickup notices are shown only in item races. A missing combat resource counts as items on.
    const b32 items_on = !(combat && (combat->items_off || combat->trial));
    // The notice is hidden while the rig is being recovered, so the crash warning stands alone.
    if (items_on && (pod->pickup_notice > 0.0f || full) && !(pod->crash_left > 0.0f)) {
        UIWidgetDesc d = {};
        d.id = ui_id("SupplyPickupNotice");
        // The width is 48% of the screen capped at 430. An 800-wide layout gives 384.
        const f32 width = 0.48f * layout->width < 430.0f ? 0.48f * layout->width : 430.0f;
        d.sizing.width = Lyt_SizingAxis{width, width, LYT_SIZING_FIXED};
        d.padding = Lyt_Padding{22, 22, 16, 16};
        d.childGap = 8;
        d.layoutDirection = LYT_TOP_TO_BOTTOM;
        d.backgroundColor = Lyt_Color{12, 34, 37, 235};
        d.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
        d.floating = dv_rh_float(DV_UI_RACE_HUD_AT_CENTER_BOTTOM, 0.0f, -145.0f, 1);
        // Raised to 51 so it draws above the z-index-50 HUD panels.
        d.floating.zIndex = 51;
        Lyt__OpenElement();
        ui_widget_submit(&d);
        if (full)
            dv_rh_text(ui, dv_rh_literal("RACK FULL / FIRE SOMETHING!"), DV_TEXT_MONO_BOLD, 11, kDvUiRaceHudAmber);
        else
            dv_rh_text(ui, dv_rh_literal("SUPPLY COLLECTED"), DV_TEXT_MONO_BOLD, 11, kDvUiRaceHudGreen);
        // Always names last_pickup, even in the full-rack case, where the description below is
        // swapped for the full-rack hint.
        dv_rh_text(ui, dv_rh_literal(dv_item_name(pod->last_pickup)), DV_TEXT_MONO_BOLD, 22, kDvUiRaceHudAmber);
        HudMsgTextStyle s;
        dv_ui_text_style(&s, ui, DV_TEXT_MONO, 11, kDvUiRaceHudDimCream);
        s.wrap = LYT_TEXT_WRAP_WORDS;
        ui_text_styled(dv_rh_literal(full ? "All four slots are loaded. Use one to grab the next supply."
                                          : dv_item_description(pod->last_pickup)),
                       &s);
        char buf[64];
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        sb_append_cstr(&sb, "SLOTS ");
        sb_append_uint(&sb, pod->item_count);
        sb_append_cstr(&sb, "/4 / E NEXT ITEM / 1-4 PICK");
        dv_rh_text(ui, dv_rh_frame(&sb), DV_TEXT_MONO_BOLD, 12, kDvUiRaceHudGreen);
        Lyt__CloseElement();
    }

    // Combat warning.
    static const f32 kOrigin[3] = {0, 0, 0};
    // Standings entry 0 supplies the player's world position for the distance checks. Without
    // standings the origin is used.
    const char* warning = dv_ui_combat_warning(combat, standings ? standings->entries[0].position : kOrigin, pod);
    if (warning) {
        UIWidgetDesc d = {};
        d.id = ui_id("CombatWarning");
        d.padding = Lyt_Padding{16, 16, 10, 10};
        d.backgroundColor = Lyt_Color{45, 12, 9, 220};
        d.cornerRadius = Lyt_CornerRadius{5, 5, 5, 5};
        d.floating = dv_rh_float(DV_UI_RACE_HUD_AT_CENTER_TOP, 0.0f, 100.0f, 1);
        Lyt__OpenElement();
        ui_widget_submit(&d);
        dv_rh_text(ui, dv_rh_literal(warning), DV_TEXT_MONO_BOLD, 12, kGrudgeRed);
        Lyt__CloseElement();
    }
}
