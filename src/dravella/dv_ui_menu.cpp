/*
 * Draws the main menu's pages: the race page, shared by quick race and the world picker, the
 * settings page and the controls page; the online lobby is drawn by another module. Every page
 * reads its resources by name from the world each frame and tolerates any of them being absent.
 * The settings page gathers its action bits locally and raises them together at the end, while
 * career switches write the save directly and mark it dirty. The race page starts a party cup, a
 * time trial or a duel by writing to the flow and trial resources and raising DV_ACT_CONFIRM.
 * Buttons and their matching keys run the same code.
 */
#include "dravella/dv_ui_menu.h"

#include "dravella/dv_audio.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_trial.h"
#include "dravella/dv_ui_badges.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_hud.h"
#include "dravella/dv_ui_online.h"
#include "dravella/dv_ui_password.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/host/kx_window.h"
#include "engine/input_state.h"
#include "engine/ui/ui_pointer.h"
#include "lib/string_builder.h"
#include "os/os.h"

using namespace dv_ui_colour;

// Keys are A..Z, then 0..9.
enum { DV_UI_MENU_KEY_G = 6, DV_UI_MENU_KEY_P = 15, DV_UI_MENU_KEY_U = 20 };

// Colour for the best-lap line when the world's medal value is 3 or more.
static const f32 kMedalHot[4] = {255, 94, 58, 255};

// The race count fills the high 32 bits and is XORed with the clock, so cups seeded in the same
// nanosecond still differ once a race has been run.
u64 dv_ui_party_cup_seed(u32 races, u64 now_ns) { return ((u64)races << 32) ^ now_ns; }

// World 0 and any id above 6 share the desert line.
const char* dv_ui_route_line(u32 w) {
    switch (w) {
        case 1: return "ICE / SUMMIT DESCENT";
        case 2: return "FOREST / ROOT ARCHES";
        case 3: return "VOLCANIC / CRATER DIVE";
        case 4: return "INDUSTRIAL / SKY BRIDGES";
        case 5: return "WETLAND / CAUSEWAYS";
        case 6: return "ALIEN / CRYSTAL RIDGES";
        default: return "DESERT / CANYON ARENA";
    }
}

// Any value other than 1 or 2 shows the default mode. The settings page cycles the mode through 0,
// 1 and 2.
const char* dv_ui_radio_label(u32 banter_mode) {
    if (banter_mode == 1) return "RACER RADIO   CAPTIONS ONLY";
    if (banter_mode == 2) return "RACER RADIO   OFF";
    return "RACER RADIO   ALIEN + TEXT";
}

// Clamps to 2..4: for example, 0 and 1 give 2, and 7 gives 4.
u32 dv_ui_duel_players(u32 players) { return players < 2 ? 2u : players > 4 ? 4u : players; }

const char* dv_ui_duel_label(u32 players) {
    static const char* const kLabels[3] = {"HOT-SEAT DUEL / 2 PLAYERS   [U]", "HOT-SEAT DUEL / 3 PLAYERS   [U]",
                                           "HOT-SEAT DUEL / 4 PLAYERS   [U]"};
    // The clamp guarantees an index from 0 to 2.
    return kLabels[dv_ui_duel_players(players) - 2];
}

// Steps 2 → 3 → 4 → 2. An out-of-range value is clamped first, so 9 becomes 4 and wraps to 2.
u32 dv_ui_duel_next(u32 players) {
    const u32 shown = dv_ui_duel_players(players);
    return shown < 4 ? shown + 1 : 2u;
}

// A null world gives null. Otherwise the resource found under `name` is cast to T, so the name and
// the type must match.
template <typename T>
static T* dv_menu_res(EcsWorld* w, const char* name) {
    return w ? (T*)ecs_resource_get(w, ecs_resource_find(w, name)) : nullptr;
}

// Checks for a press this frame only; with no input system no key counts as pressed.
static b32 dv_menu_key(const InputSystem* input, u32 key) { return input && input->keys[key].pressed; }

static void dv_menu_title(const DvUi* ui, const char* text, f32 size) {
    dv_ui_text(ui, dv_ui_literal(text), DV_TEXT_DISPLAY, size, kText, 900);
}
static void dv_menu_line(const DvUi* ui, Lyt_String text) { dv_ui_text(ui, text, DV_TEXT_MONO, 12.0f, kText, 400); }
static void dv_menu_note(const DvUi* ui, Lyt_String text, f32 size = 10.0f) {
    dv_ui_text(ui, text, DV_TEXT_MONO, size, kDimText, 400);
}

// The manual section appears only when a career exists and its advanced flag is set; otherwise the
// automatic notes are shown.
static void dv_menu_controls(const DvUi* ui, const DvCareer* career) {
    dv_menu_title(ui, "FLIGHT CONTROLS", 23.0f);
    static const char* const kKeys[] = {"W / S      THROTTLE / BRAKE",
                                        "A / D      STEER",
                                        "SPACE      HOLD IN A CORNER: DRIFT TURBO",
                                        "W + SHIFT  HOLD TO BOOST (WATCH HEAT)",
                                        "E / F      NEXT ITEM / REPAIR (1-4 PICK)",
                                        "Z / R      LOOK BEHIND / RECOVER"};
    for (const char* k : kKeys) dv_menu_line(ui, dv_ui_literal(k));
    if (career && career->save.advanced_controls) {
        dv_ui_text(ui, dv_ui_literal("ADVANCED"), DV_TEXT_MONO_BOLD, 11.0f, kOrange, 700);
        dv_menu_line(ui, dv_ui_literal("UP / DOWN  PITCH      , / .  ROLL"));
        dv_menu_line(ui, dv_ui_literal("G          HEAT DUMP  V  TWIN THROTTLE"));
    } else {
        dv_menu_note(ui, dv_ui_literal("PITCH, ROLL AND HEAT DUMP ARE AUTOMATIC"));
        dv_menu_note(ui, dv_ui_literal("SETTINGS > ADVANCED CONTROLS FOR MANUAL"));
    }
}

// The button keeps its label's pointer until the frame is drawn: whole literals, one per mode.
static const char* dv_menu_resolution_label(i32 mode) {
    if (mode == 1) return "3D RESOLUTION    Native";
    if (mode == 2) return "3D RESOLUTION    Performance";
    if (mode == 3) return "3D RESOLUTION    Balanced";
    return "3D RESOLUTION    Quality";
}

// A career switch row: a click flips the field and marks the career for saving.
static void dv_menu_flip(DvUi* ui, const InputSystem* input, b32 enabled, DvCareer* career, b32* field, const char* id,
                         const char* on, const char* off) {
    // A null field shows the off label. The toggle and the dirty mark happen only when a career
    // exists.
    if (dv_ui_button(ui, input, id, field && *field ? on : off, 0, enabled) && career) {
        *field = *field ? 0 : 1;
        career->dirty = 1;
    }
}

static void dv_menu_settings(DvUi* ui, const InputSystem* input, DvActions* actions, b32 enabled, const DvSettings* settings,
                             DvCareer* career) {
    dv_menu_title(ui, "RACE SETTINGS", 23.0f);
    // Bits for every clicked setting are gathered here and raised into `actions` once at the end;
    // with no actions they are dropped.
    u32 raise = 0;
    const b32 fps = settings && settings->show_fps;
    if (dv_ui_button(ui, input, "MenuFPS", fps ? "FPS DISPLAY       ON" : "FPS DISPLAY      OFF", 0, enabled)) raise |= DV_ACT_FPS;
    if (dv_ui_button(ui, input, "MenuResolution", dv_menu_resolution_label(settings ? settings->resolution : 0), 0, enabled))
        raise |= DV_ACT_RESOLUTION;
    dv_menu_note(ui, dv_ui_literal("NATIVE: SHARPEST / UPSCALING: FASTER"));
    const i32 weather = settings ? settings->atmosphere : 0;
    // The atmosphere value maps 0 to dynamic and 1 to clear; any other value reads as storm.
    const char* weather_label = weather == 0 ? "WEATHER      DYNAMIC" : weather == 1 ? "WEATHER        CLEAR" : "WEATHER        STORM";
    if (dv_ui_button(ui, input, "MenuWeather", weather_label, 0, enabled)) raise |= DV_ACT_ATMOSPHERE;
    const b32 no_blur = settings && settings->no_speed_blur;
    if (dv_ui_button(ui, input, "MenuBlur", no_blur ? "SPEED BLUR       OFF" : "SPEED BLUR        ON", 0, enabled))
        raise |= DV_ACT_SPEED_BLUR;
    const b32 muted = settings && settings->muted;
    if (dv_ui_button(ui, input, "MenuAudio", muted ? "AUDIO          MUTED" : "AUDIO             ON", 0, enabled)) raise |= DV_ACT_SOUND;

    const u32 banter = career ? career->save.banter_mode : 0u;
    if (dv_ui_button(ui, input, "MenuRadio", dv_ui_radio_label(banter), 0, enabled) && career) {
        // Cycles the radio mode 0 → 1 → 2 → 0 and marks the career for saving.
        career->save.banter_mode = (banter + 1) % 3;
        career->dirty = 1;
    }
    dv_menu_flip(ui, input, enabled, career, career ? &career->save.broadcast : nullptr, "MenuBroadcast", "STREAM HUD     ON / F6",
                 "STREAM HUD    OFF / F6");
    dv_menu_flip(ui, input, enabled, career, career ? &career->save.advanced_controls : nullptr, "MenuAdvanced",
                 "ADVANCED CONTROLS   ON", "ADVANCED CONTROLS  OFF");
    dv_menu_note(ui, dv_ui_literal("PITCH, ROLL, TWIN THROTTLE AND MANUAL HEAT DUMP"));
    dv_menu_flip(ui, input, enabled, career, career ? &career->save.steer_assist : nullptr, "MenuAssist", "STEER ASSIST        ON",
                 "STEER ASSIST       OFF");
    dv_menu_note(ui, dv_ui_literal("HANDS OFF, THE POD FOLLOWS THE ROAD"));
    if (dv_ui_button(ui, input, "MenuTime", "CHANGE TIME OF DAY", 0, enabled)) raise |= DV_ACT_TIME_OF_DAY;
    if (actions) actions->pressed |= raise;
}

// Formats into a 32-byte stack buffer, then copies the result into frame memory before the buffer
// goes out of scope.
static Lyt_String dv_menu_time(f64 seconds) {
    char buf[32];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    dv_format_race_time(&sb, seconds);
    return dv_ui_frame_string(buf, (u32)sb.len);
}

// The start button: the game button's press, hover and click rules in the page's own look.
static b32 dv_menu_start_button(DvUi* ui, const InputSystem* input, b32 enabled) {
    const Lyt_ElementId id = ui_id("StartRace");
    UIWidgetDesc d = {};
    d.id = id;
    d.sizing.width = dv_ui_grow();
    d.padding = Lyt_Padding{16, 16, 15, 15};
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    d.backgroundColor = Lyt_Color{255, 165, 48, 255};
    d.cornerRadius = Lyt_CornerRadius{7, 7, 7, 7};
    Lyt__OpenElement();
    ui_widget_submit(&d);
    b32 clicked = 0;
    if (enabled) {
        const UIButtonState state = ui_button_state(input);
        // Remembers which element took the press, so a drag that starts elsewhere cannot click
        // this one.
        if (state.pressed) ui->pressed_id = id.id;
        if (state.hovered) {
            os_set_cursor(2);
            ui->hover_id = id.id;
            // The hover id from the last frame makes the click sound play only when the pointer
            // first enters.
            if (ui->hover_id_prev != id.id) dv_audio_ui_click(ui->world);
            // A click is the left-button release while hovering the element that took the press.
            clicked = ui->pressed_id == id.id && input && input->keys[KX_KEY_MOUSE_LEFT].released;
            if (clicked) dv_audio_ui_sound(ui->world, 0);
        }
    }
    static const f32 kInk[4] = {20, 23, 27, 255};
    dv_ui_text(ui, dv_ui_literal("START RACE    >"), DV_TEXT_MONO_BOLD, 16.0f, kInk, 700);
    Lyt__CloseElement();
    return clicked;
}

static void dv_menu_race(EcsWorld* w, DvUi* ui, const InputSystem* input, DvActions* actions, b32 enabled, u32 world,
                         const DvCircuits* circuits, DvCombat* combat) {
    DvCareer* career = dv_menu_res<DvCareer>(w, "DvCareer");
    DvFlow* flow = dv_menu_res<DvFlow>(w, "DvFlow");
    DvTrial* trial = dv_menu_res<DvTrial>(w, "DvTrial");
    const DvTrack* track = dv_menu_res<DvTrack>(w, "DvTrack");
    // Worlds past the seventh (a remote or edited value) have no records, stars, medals or art.
    const b32 known = world < DV_UI_WORLDS;
    const b32 items_off = combat && combat->items_off;
    Lyt_String s;

    dv_menu_title(ui, ui->menu_page == DV_MENU_WORLDS ? "CHOOSE YOUR WORLD" : "QUICK RACE", 24.0f);
    DvWorldInfo info;
    dv_world_info(&info, world);
    dv_ui_text(ui, dv_ui_literal(info.name), DV_TEXT_MONO_BOLD, 15.0f, kOrange, 700);
    dv_menu_line(ui, dv_ui_literal(dv_ui_route_line(world)));
    dv_menu_line(ui, dv_ui_literal("3 LAPS     /     8 PILOTS"));

    if (known && career) {
        // Each world has two record slots, one per item mode: world 3 with items off reads slot 7.
        // Reads past the saved count show no time.
        const u32 slot = 2 * world + (items_off ? 1u : 0u);
        const f64 best = slot < career->save.records.count ? career->save.records.items[slot] : 0.0;
        if (best > 0.0) {
            const Lyt_String time = dv_menu_time(best);
            DV_UI_FORMAT(s, "PERSONAL BEST  %", fa_str(time.chars, (u32)time.length));
        } else {
            s = dv_ui_literal("PERSONAL BEST  SET YOUR FIRST TIME");
        }
        dv_ui_text(ui, s, DV_TEXT_MONO, 11.0f, kGreen, 400);
    }
    dv_menu_note(ui, dv_ui_literal("FINISH TO EARN 300-475 PTS"));

    if (known && career) {
        // The mastery total is shown against a fixed 42.
        DV_UI_FORMAT(s, "MASTERY STARS  %/%  /  EXPERT EARNS GOLD **", fa_u32(dv_career_star_count(&career->save)), fa_u32(42));
        dv_ui_text(ui, s, DV_TEXT_MONO_BOLD, 10.0f, kOrange, 700);
        const u32 stars = world < career->save.stars.count ? career->save.stars.items[world] : 0u;
        dv_ui_mastery_list(ui, stars, world, 0, 10.0f);
    }

    // The length shows only for the circuit currently loaded with a positive lap length. The 0.001
    // scale turns 4200 into 4.2 for the KM label.
    if (circuits && track && world == circuits->current && track->lap_length > 0.0f) {
        DV_UI_FORMAT(s, "% KM / 2 SHORTCUTS", fa_f64((f64)track->lap_length * 0.001));
        dv_menu_note(ui, s, 11.0f);
    }

    // Flips the item mode in the combat resource; with no combat resource the click does nothing.
    if (dv_ui_button(ui, input, "RaceMode", items_off ? "PURE RACE / ITEMS OFF   [O]" : "CHAOS RACE / ITEMS ON   [O]", 0, enabled) &&
        combat)
        combat->items_off = combat->items_off ? 0 : 1;

    dv_ui_ai_rivals(ui, input, enabled);

    // A click plays its sound through the button; the shortcut plays it here.
    const b32 cup_key = enabled && dv_menu_key(input, DV_UI_MENU_KEY_P);
    if (dv_ui_button(ui, input, "PartyCup", "PARTY CUP / 5 ONE-LAP HEATS   [P]", 0, enabled) || cup_key) {
        // Sets up the cup starting at this world across all worlds, seeded from the career's race
        // count and the current clock. A missing flow skips setup but still confirms.
        if (flow) dv_cup_setup(&flow->cup, world, DV_UI_WORLDS, dv_ui_party_cup_seed(career ? career->save.races : 0u, os_now_ns()));
        if (actions) actions->pressed |= DV_ACT_CONFIRM;
        if (cup_key) dv_audio_ui_sound(ui->world, 0);
    }
    const b32 trial_key = enabled && dv_menu_key(input, DV_UI_MENU_KEY_G);
    if (dv_ui_button(ui, input, "TimeTrial", "TIME TRIAL / GHOST + MEDALS   [G]", 0, enabled) || trial_key) {
        if (flow) flow->trial = 1;
        if (actions) actions->pressed |= DV_ACT_CONFIRM;
        if (trial_key) dv_audio_ui_sound(ui->world, 0);
    }
    const u32 players = trial ? trial->duel_players : 0u;
    const b32 duel_key = enabled && dv_menu_key(input, DV_UI_MENU_KEY_U);
    // A duel is a trial with a player count. The count shown on the button is the clamped one that
    // is stored, and earlier duel runs are cleared.
    if (dv_ui_button(ui, input, "Duel", dv_ui_duel_label(players), 0, enabled) || duel_key) {
        if (flow) {
            flow->trial = 1;
            flow->duel_players = dv_ui_duel_players(players);
        }
        if (trial) trial->duel_runs = 0;
        if (actions) actions->pressed |= DV_ACT_CONFIRM;
        if (duel_key) dv_audio_ui_sound(ui->world, 0);
    }
    // Only changes the player count for the next duel; it starts nothing.
    if (dv_ui_button(ui, input, "DuelPlayers", "PASS-THE-PAD: TAP FOR 2 / 3 / 4 PLAYERS", 0, enabled) && trial)
        trial->duel_players = dv_ui_duel_next(trial->duel_players);

    if (known && career) {
        const f64 lap = world < career->save.trial_best.count ? career->save.trial_best.items[world] : 0.0;
        const u32 medal = world < career->save.medals.count ? career->save.medals.items[world] : 0u;
        const Lyt_String time = lap > 0.0 ? dv_menu_time(lap) : dv_ui_literal("--:--.---");
        DV_UI_FORMAT(s, "BEST LAP %  /  %", fa_str(time.chars, (u32)time.length), fa_cstr(dv_medal_name(medal)));
        // A medal value of 0 is dimmed, 1 and 2 are orange, and 3 or more use the hot colour.
        dv_ui_text(ui, s, DV_TEXT_MONO, 10.0f, medal == 0 ? kDimText : medal < 3 ? kOrange : kMedalHot, 400);
    }
    if (career) {
        DV_UI_FORMAT(s, "CUPS WON % OF %  /  BEST % PTS", fa_u32(career->save.cup_wins), fa_u32(career->save.cups),
                     fa_u32(career->save.cup_best));
        dv_menu_note(ui, s);
    }

    // Starting a race raises only the confirm action.
    if (dv_menu_start_button(ui, input, enabled) && actions) actions->pressed |= DV_ACT_CONFIRM;
    dv_ui_text(ui, dv_ui_literal("ENTER TO RACE / 1-7 SELECT WORLD"), DV_TEXT_MONO, 9.0f, kDimText, 400);
}

void dv_ui_menu_pages(EcsWorld* w, DvUi* ui, const InputSystem* input, DvActions* actions, b32 enabled, u32 world_index,
                      DvCircuits* circuits, DvCombat* combat) {
    // Any page not listed here, including the world picker, draws the race page.
    switch (ui->menu_page) {
        case DV_MENU_ONLINE: dv_ui_online_lobby(w, ui, input, enabled, world_index); return;
        case DV_MENU_CONTROLS: dv_menu_controls(ui, dv_menu_res<DvCareer>(w, "DvCareer")); return;
        case DV_MENU_SETTINGS:
            dv_menu_settings(ui, input, actions, enabled, dv_menu_res<DvSettings>(w, "DvSettings"), dv_menu_res<DvCareer>(w, "DvCareer"));
            return;
        default: dv_menu_race(w, ui, input, actions, enabled, world_index, circuits, combat); return;
    }
}
