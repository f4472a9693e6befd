/*
 * Runs the game's race flow: the loading screen, the attract course behind the menus, countdown,
 * racing, pause and results, with the fades, respawns and slow motion between them. dv_input_map
 * folds keys, pads and touch into the DvActions singleton each frame. dv_flow_update then reads
 * those presses together with the developer switches, the clock, the player and the world load,
 * moves the DvFlow state and the DvSettings, and clears the presses. dv_flow_rules_update follows
 * the player's race events, dv_flow_select turns world requests into circuit requests, and
 * dv_flow_slowmo watches the standings for knockouts. dv_flow_schedule registers the player,
 * rules, camera and HUD systems once per world and enqueues them each frame on the main thread.
 */
#include "dravella/dv_flow.h"

#include <math.h>
#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_editor.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui.h"
#include "dravella/dv_ui_hud.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gameplay/hud/hud_messages.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Shorthand that reflects one DvDevSwitches member with its field kind; the four names are
// undefined right after the table so they stay local to it.
#define F32(m) REFLECT_FIELD(DvDevSwitches, m, FIELD_KIND_F32)
#define I32(m) REFLECT_FIELD(DvDevSwitches, m, FIELD_KIND_I32)
#define U32(m) REFLECT_FIELD(DvDevSwitches, m, FIELD_KIND_U32)
#define B32(m) REFLECT_FIELD(DvDevSwitches, m, FIELD_KIND_B32)
// The reflected switch fields; a switch member left out of this list is left out of the
// description REFLECT_TYPE builds, and each entry's kind must match the member's declared type.
static const FieldDesc kDevSwitchFields[] = {
    B32(keep_focus), B32(bot_keys), B32(legacy_handling), B32(art_hold), I32(quality), I32(time), I32(camera), B32(play),
    B32(autopilot), F32(t0), B32(debug_camera), I32(art_view), F32(campos_x), F32(campos_y), F32(campos_z),
    F32(camlook_x), F32(camlook_y), F32(camlook_z), U32(seed), B32(fps), B32(no_blur), I32(resolution), I32(weather),
    B32(cup), B32(trial), B32(duel), B32(trial_record), I32(ai), B32(audio_meter), U32(surge), F32(damage), F32(dust),
    F32(tangle), B32(debug_lighting),
};
#undef F32
#undef I32
#undef U32
#undef B32
REFLECT_TYPE(DvDevSwitches, kDevSwitchFields);

// ---------------------------------------------------------------------------------------------
// Tables

struct DvLoadStep {
    f32 progress;
    const char* text;
};
// Boot loading steps, indexed by the flow's boot frame count capped at 9: frames 0 to 8 walk the
// first nine texts, and the count of 9 set when the race begins shows Ready at 1.0.
static const DvLoadStep kLoadSteps[10] = {
    {0.02f, "Starting engine"},        {0.05f, "Laying out the stage"},     {0.15f, "Carving the canyon"},
    {0.45f, "Raising distant mesas"},  {0.6f, "Building terrain meshes"},   {0.75f, "Baking light and shadow"},
    {0.9f, "Painting the sky"},        {0.92f, "Scattering rocks and cacti"}, {0.97f, "Compiling shaders"},
    {1.0f, "Ready"},
};

// Attract-mode shots: the view and how long it holds.
static const i32 kShotView[3] = {3, 1, 0};
// Read at the same index as kShotView; one full cycle of the three attract shots lasts 16 + 9 + 8
// = 33 seconds.
static const f32 kShotSeconds[3] = {16.0f, 9.0f, 8.0f};

static const char* const kTimeNames[3] = {"Golden hour", "Midday", "Dusk"};
// Indexed by quality plus one, so quality -1 (the starting setting) reads auto and 2 reads high.
static const char* const kQualityNames[4] = {"auto", "low", "medium", "high"};
// Indexed by the camera view 0 to 2 that the camera action cycles through.
static const char* const kCameraNames[3] = {"Chase", "Miniature", "Hood"};
// Indexed by the resolution setting 0 to 3; the starting value 1 reads Native.
static const char* const kResolutionNames[4] = {"Quality", "Native", "Performance", "Balanced"};
static const char* const kAtmosphereNames[3] = {"dynamic", "clear", "weather"};
// Read only for the reveal log line, which prints a question mark for a state of 6 or more.
static const char* const kStateNames[6] = {"loading", "pre-race", "countdown", "racing", "paused", "results"};

// A late start never fast-forwards more than an hour of race in one frame.
static const f32 kLateStartMaxSeconds = 3600.0f;

// ---------------------------------------------------------------------------------------------
// Init

template <typename T>
static T* dv_flow_singleton_zeroed(EcsWorld* w, const char* name) {
    // Finds or creates the named resource and wipes it, so calling dv_flow_init again resets all
    // five singletons to their starting values.
    const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
    T* p = (T*)ecs_resource_get_or_alloc(w, id);
    memset((void*)p, 0, sizeof(T));
    return p;
}

void dv_flow_init(EcsWorld* w, Allocator* allocator) {
    (void)allocator;
    dv_flow_singleton_zeroed<DvActions>(w, "DvActions");
    dv_flow_singleton_zeroed<DvPlayer>(w, "DvPlayer");
    DvHud* hud = dv_flow_singleton_zeroed<DvHud>(w, "DvHud");
    hud->best_lap = -1.0;
    hud->last_lap = -1.0;
    DvSettings* settings = dv_flow_singleton_zeroed<DvSettings>(w, "DvSettings");
    // Quality -1 is the first entry of kQualityNames, auto.
    settings->quality = -1;
    settings->hud = 1;
    settings->resolution = 1;
    DvFlow* flow = dv_flow_singleton_zeroed<DvFlow>(w, "DvFlow");
    // The flow starts behind the loading screen at full fade (1.0), which the first revealed frame
    // brings down to 0.
    flow->state = DV_FLOW_LOADING;
    flow->ai_level = 1;
    flow->fade = 1.0f;
    flow->fade_target = 1.0f;
    flow->fade_rate = 4.0f;
    flow->load_text = kLoadSteps[0].text;
    flow->load_progress = kLoadSteps[0].progress;
    flow->camera_view = 0;
    flow->scene_blend = 0.45f;
}

// ---------------------------------------------------------------------------------------------
// Input mapping

enum {
    // Key indices into InputSystem::keys: 26 letters from DV_KEY_A, the digits at DV_KEY_0 and the
    // function keys at DV_KEY_F1; the code reaches other digits and function keys by adding an
    // offset to these bases.
    DV_KEY_A = 0,
    DV_KEY_0 = 26,
    DV_KEY_F1 = 36,
    DV_KEY_UP = 48,
    DV_KEY_DOWN = 49,
    DV_KEY_LEFT = 50,
    DV_KEY_RIGHT = 51,
    DV_KEY_SPACE = 52,
    DV_KEY_ENTER = 53,
    DV_KEY_ESCAPE = 54,
    DV_KEY_TAB = 55,
    DV_KEY_BACKSPACE = 56,
    DV_KEY_LSHIFT = 63,
    DV_KEY_LCTRL = 65,
    DV_KEY_MOUSE_LEFT = 69,
    DV_KEY_COMMA = 79,
    DV_KEY_PERIOD = 80,
};
// Only for uppercase letters: DV_KEY('R') is 0 + ('R' - 'A') = 17; any other argument lands
// outside the letter range.
#define DV_KEY(c) (DV_KEY_A + ((c) - 'A'))

enum {
    // Button indices into InputPad::buttons.
    DV_PAD_SOUTH = 0,
    DV_PAD_EAST = 1,
    DV_PAD_WEST = 2,
    DV_PAD_NORTH = 3,
    DV_PAD_LEFT_SHOULDER = 4,
    DV_PAD_RIGHT_SHOULDER = 5,
    DV_PAD_BACK = 8,
    DV_PAD_START = 9,
    DV_PAD_RIGHT_STICK = 11,
    DV_PAD_DPAD_UP = 12,
    DV_PAD_DPAD_DOWN = 13,
    DV_PAD_DPAD_LEFT = 14,
    DV_PAD_DPAD_RIGHT = 15,
};

struct DvKeyBit {
    u32 key;
    u32 bit;
};
// Keyboard one-shot presses turned into action bits; Escape and P both pause, Enter and Space both
// confirm, since the bits are simply OR'd together.
static const DvKeyBit kKeyPresses[] = {
    {DV_KEY('R'), DV_ACT_RESET},      {DV_KEY_BACKSPACE, DV_ACT_BACK},     {DV_KEY('C'), DV_ACT_CAMERA},
    {DV_KEY('M'), DV_ACT_SOUND},      {DV_KEY('T'), DV_ACT_TIME_OF_DAY},   {DV_KEY_F1 + 8, DV_ACT_QUALITY},
    {DV_KEY('I'), DV_ACT_AUTOPILOT},  {DV_KEY('H'), DV_ACT_HUD},           {DV_KEY('P'), DV_ACT_PAUSE},
    {DV_KEY_ESCAPE, DV_ACT_PAUSE},    {DV_KEY_ENTER, DV_ACT_CONFIRM},      {DV_KEY_SPACE, DV_ACT_CONFIRM},
    {DV_KEY_TAB, DV_ACT_RESTART},     {DV_KEY_F1 + 2, DV_ACT_FPS},         {DV_KEY_F1 + 7, DV_ACT_RESOLUTION},
    {DV_KEY('B'), DV_ACT_ATMOSPHERE}, {DV_KEY_F1 + 6, DV_ACT_SPEED_BLUR},
};
// Start carries both pause and confirm, so its effect depends on the flow state: it starts the
// race in the attract course, resumes when paused, and in the countdown both marks the intro
// skipped and pauses.
static const DvKeyBit kPadPresses[] = {
    {DV_PAD_NORTH, DV_ACT_RESET}, {DV_PAD_BACK, DV_ACT_HUD},      {DV_PAD_START, DV_ACT_PAUSE},
    {DV_PAD_SOUTH, DV_ACT_CONFIRM}, {DV_PAD_START, DV_ACT_CONFIRM},
};

// Both read key state by raw index, so the key must lie within InputSystem::keys.
static f32 dv_held(const InputSystem* in, u32 key) { return in->keys[key].down ? 1.0f : 0.0f; }
static b32 dv_pressed(const InputSystem* in, u32 key) { return in->keys[key].pressed != 0; }
static f32 dv_absf(f32 v) { return v < 0.0f ? -v : v; }
static f32 dv_maxf(f32 a, f32 b) { return a > b ? a : b; }
static f32 dv_flow_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Gentler near the centre: 0.35 x |x| x x + 0.65 x x.
static f32 dv_steer_curve(f32 x) { return 0.35f * dv_absf(x) * x + 0.65f * x; }

// Rebuilds every analogue action from scratch each frame, taking the strongest input among
// keyboard, each connected pad and the touch layer. One-shot presses instead accumulate: bits are
// OR'd into actions->pressed and the item, fire and slot counters only grow, until dv_flow_update
// reads and clears pressed.
void dv_input_map(DvActions* actions, DvTouch* touch, InputSystem* in, const KxInputSnapshot* snapshot,
                  b32 race_ready, b32 in_race_view, f32 dt) {
    DvActions* a = actions;
    // Left Ctrl aims backwards and Z holds the rear view; a pad can also set both below.
    b32 aim_back = in->keys[DV_KEY_LCTRL].down != 0;
    b32 rear_view = in->keys[DV_KEY('Z')].down != 0;

    u32 bits = 0;
    for (const DvKeyBit& k : kKeyPresses)
        if (dv_pressed(in, k.key)) bits |= k.bit;
    // A keyboard press hands the device back to the keyboard; the pad loop below can set
    // pad_active again in the same frame.
    if (bits) a->pad_active = 0;
    b32 item = dv_pressed(in, DV_KEY('X')) || dv_pressed(in, DV_KEY('E'));
    b32 fire = dv_pressed(in, DV_KEY('G'));
    b32 slot[4];
    // Slots 0 to 3 come from the four keys after DV_KEY_0.
    for (u32 i = 0; i < 4; ++i) slot[i] = dv_pressed(in, DV_KEY_0 + 1 + i);

    f32 throttle = dv_held(in, DV_KEY('W'));
    f32 brake = dv_held(in, DV_KEY('S'));
    const f32 right = (in->keys[DV_KEY('D')].down || in->keys[DV_KEY_RIGHT].down) ? 1.0f : 0.0f;
    const f32 left = (in->keys[DV_KEY('A')].down || in->keys[DV_KEY_LEFT].down) ? 1.0f : 0.0f;
    // Opposite keys cancel: holding right and left gives 0.
    f32 steer = right - left;
    f32 drift = dv_held(in, DV_KEY_SPACE);
    f32 boost = dv_held(in, DV_KEY_LSHIFT);
    f32 vent = dv_held(in, DV_KEY('F'));
    // Down minus up, so down pitches positive; the pad's left stick y is negated to match.
    f32 pitch = dv_held(in, DV_KEY_DOWN) - dv_held(in, DV_KEY_UP);
    f32 look = dv_held(in, DV_KEY_PERIOD) - dv_held(in, DV_KEY_COMMA);
    f32 left_engine = dv_held(in, DV_KEY('J'));
    f32 right_engine = dv_held(in, DV_KEY('L'));
    // V flips the twin-throttle toggle once per press, not while held.
    if (dv_pressed(in, DV_KEY('V'))) a->twin_toggle = a->twin_toggle ? 0u : 1u;

    for (u32 p = 0; p < INPUT_MAX_PADS; ++p) {
        const InputPad* pad = &in->pads[p];
        if (!pad->connected) continue;
        const f32 x = pad->left_x;
        const f32 ax = dv_absf(x);
        f32 stick = 0.0f;
        // A 0.12 dead zone rescaled so the stick still reaches 1: |x| of 0.56 gives (0.56 - 0.12)
        // / 0.88 = 0.5.
        if (ax > 0.12f) {
            const f32 m = (ax - 0.12f) / 0.88f;
            stick = (x < 0.0f ? -1.0f : 1.0f) * (m < 1.0f ? m : 1.0f);
        }
        if (dv_absf(stick) > 0.01f || pad->left_trigger > 0.05f || pad->right_trigger > 0.05f) a->pad_active = 1;
        // Pitch and look take whichever of keyboard and pad is stronger, keeping the sign of the
        // stronger one.
        if (dv_absf(-pad->left_y) > dv_absf(pitch)) pitch = -pad->left_y;
        if (dv_absf(pad->right_x) > dv_absf(look)) look = pad->right_x;
        const f32 d = (pad->buttons[DV_PAD_DPAD_RIGHT].down ? 1.0f : 0.0f) - (pad->buttons[DV_PAD_DPAD_LEFT].down ? 1.0f : 0.0f);
        // The d-pad overrides all other steering for this pad; otherwise the raw stick wins only
        // when larger than the current steer, and the curved value is stored: a stick of 0.5
        // against keyboard 0 stores 0.35 × 0.5 × 0.5 + 0.65 × 0.5 = 0.4125.
        if (d != 0.0f) {
            a->pad_active = 1;
            steer = d;
        } else if (dv_absf(stick) > dv_absf(steer)) {
            steer = dv_steer_curve(stick);
        }
        throttle = dv_maxf(throttle, pad->right_trigger);
        // With twin throttle on, the left trigger drives only the left engine and no longer
        // brakes.
        if (!a->twin_toggle) brake = dv_maxf(brake, pad->left_trigger);
        left_engine = dv_maxf(left_engine, pad->left_trigger);
        right_engine = dv_maxf(right_engine, pad->right_trigger);
        if (pad->buttons[DV_PAD_SOUTH].down) drift = 1.0f;
        if (pad->buttons[DV_PAD_EAST].down) boost = 1.0f;
        if (pad->buttons[DV_PAD_LEFT_SHOULDER].down) vent = 1.0f;
        // Pad presses add to the same bits, but unlike keyboard presses they never clear
        // pad_active.
        for (const DvKeyBit& k : kPadPresses)
            if (pad->buttons[k.key].pressed) bits |= k.bit;
        if (pad->buttons[DV_PAD_WEST].pressed) item = 1;
        if (pad->buttons[DV_PAD_RIGHT_SHOULDER].pressed) fire = 1;
        // D-pad up and down presses double as slots 1 and 2.
        if (pad->buttons[DV_PAD_DPAD_UP].pressed) slot[1] = 1;
        if (pad->buttons[DV_PAD_DPAD_DOWN].pressed) slot[2] = 1;
        // A right stick y below -0.5 aims backwards, like Left Ctrl.
        if (pad->right_y < -0.5f) aim_back = 1;
        if (pad->buttons[DV_PAD_RIGHT_STICK].down) rear_view = 1;
    }

    // The touch layer shows while touch is the active device; its buttons work only in the race view.
    if (touch && touch->ready) {
        const b32 enabled = in->device == INPUT_DEVICE_TOUCH && in_race_view;
        // Every touch button is enabled or disabled again each frame, so leaving the race view or
        // the touch device disables them all at once.
        for (u32 b = 0; b < TOUCH_BUTTONS; ++b) touch_controls_set_button(&touch->controls, b, enabled, 0.0f);
        // The touch clock runs even while the buttons are disabled.
        touch->clock += dt;
        TouchControlsFrame frame;
        touch_controls_update(&frame, &touch->controls, in, touch->clock);
        if (enabled) {
            // The touch stick is clamped to -1..1 and, like the pad stick, replaces steering only
            // when stronger, then goes through the same curve.
            const f32 t = dv_flow_clampf(frame.stick_x, -1.0f, 1.0f);
            if (dv_absf(t) > dv_absf(steer)) steer = dv_steer_curve(t);
            const TouchButtonFrame* b = frame.buttons;
            if (b[DV_TOUCH_GAS].down) throttle = 1.0f;
            if (b[DV_TOUCH_BRAKE].down) brake = 1.0f;
            if (b[DV_TOUCH_DRIFT].down) drift = 1.0f;
            if (b[DV_TOUCH_RESET].pressed) bits |= DV_ACT_RESET;
            if (b[DV_TOUCH_CAM].pressed) bits |= DV_ACT_CAMERA;
            if (b[DV_TOUCH_PAUSE].pressed) bits |= DV_ACT_PAUSE;
            if (b[DV_TOUCH_ITEM].pressed) item = 1;
            if (b[DV_TOUCH_REAR].down) rear_view = 1;
        }
    }

    // Any left click clears await_click.
    if (in->keys[DV_KEY_MOUSE_LEFT].pressed) a->await_click = 0;
    a->pressed |= bits;
    // Item, fire and slot presses count only in the race view; fire also needs advanced controls.
    if (in_race_view) {
        if (item) a->item_presses += 1;
        if (fire && a->advanced_controls) a->fire_presses += 1;
        for (u32 i = 0; i < 4; ++i)
            if (slot[i]) a->slot_presses[i] += 1;
    }
    // Throttle, brake and steer are clamped because keyboard, pad and touch values can combine;
    // drift, boost, vent, pitch, look and the engines are stored as they are.
    a->throttle = dv_flow_clampf(throttle, 0.0f, 1.0f);
    a->brake = dv_flow_clampf(brake, 0.0f, 1.0f);
    a->steer = dv_flow_clampf(steer, -1.0f, 1.0f);
    a->drift = drift;
    a->boost = boost;
    a->vent = vent;
    a->pitch = pitch;
    a->look = look;
    a->left_engine = left_engine;
    a->right_engine = right_engine;
    a->twin_throttle = a->twin_toggle;
    a->focus_lost = snapshot->focus_lost ? 1u : 0u;
    a->aim_back = aim_back ? 1u : 0u;
    // The rear view needs the race view and window focus, whichever device asked for it.
    a->rear_view = (rear_view && in_race_view && !a->focus_lost) ? 1u : 0u;
    a->race_ready = race_ready ? 1u : 0u;
}

// ---------------------------------------------------------------------------------------------
// The flow

// What one flow update works on.
struct DvFlowCtx {
    EcsWorld* w;
    DvFlow* flow;
    DvSettings* settings;
    DvActions* actions;
    const DvClock* clock;
    const DvPlayer* player;
    const DvTrack* track;
    const DvWorldLoad* load;
};

// Pushes a 1.6-second message on channel 1 titled text followed by suffix; either may be null, and
// at most 255 characters are copied in all.
static void dv_flow_toast(EcsWorld* w, const char* text, const char* suffix) {
    HudMessage m = {};
    m.channel = 1;
    m.kind = 0;
    m.duration = 1.6f;
    u32 n = 0;
    for (const char* p = text; p && *p && n < 255; ++p) m.title[n++] = *p;
    for (const char* p = suffix; p && *p && n < 255; ++p) m.title[n++] = *p;
    m.title_len = n;
    hud_msg_push(w, &m);
}

// Integer switch values are clamped as floats and truncated back.
static i32 dv_clamp_switch(i32 v, f32 lo, f32 hi) { return (i32)dv_flow_clampf((f32)v, lo, hi); }

// The start and finish line of the main road: x, z, direction x, direction z.
static void dv_flow_start_pose(DvFlow* flow, const DvTrack* track) {
    // The start pose is sampled start_offset back from the end of the lap, at lap_length -
    // start_offset along the main road.
    const DvTrackSample s = dv_track_sample(track, track->lap_length - track->start_offset);
    flow->start_pose[0] = s.x;
    flow->start_pose[1] = s.z;
    flow->start_pose[2] = s.tangent_x;
    flow->start_pose[3] = s.tangent_z;
}

// Starts or restarts a countdown of seconds on the current world: picks the lap count, clears
// load, intro, respawn and pause state, puts the car on the start pose, and bumps the race,
// countdown, placement and camera-cut counters.
static void dv_flow_start_countdown(DvFlowCtx* c, f64 seconds) {
    DvFlow* f = c->flow;
    f->scene_blend = 0.8f;
    f->paused = 0;
    f->state = DV_FLOW_COUNTDOWN;
    // A cup heat runs 1 lap, a duel trial 2, a lobby with laps set uses them, anything else 3.
    if (f->cup.active) f->laps = 1;
    else if (f->trial && f->duel_players) f->laps = 2;
    else if (f->lobby && f->lobby_laps) f->laps = f->lobby_laps;
    else f->laps = 3;
    f->load_pending = 0;
    f->intro_active = 1;
    f->intro_skip = 0;
    f->stuck_hint = 0;
    f->respawning = 0;
    HudMessage banner = {};
    banner.channel = 2;
    banner.duration = 10.0f;
    // A 10-second message on channel 2 with no title.
    hud_msg_push(c->w, &banner);
    dv_flow_start_pose(f, c->track);
    f->placements += 1;
    f->countdowns += 1;
    f->races += 1;
    // race_kind 2 marks a countdown race; dv_flow_restart sets 1 for the attract course.
    f->race_kind = 2;
    f->countdown_s = seconds;
    f->clock_reset = 1;
    // Fades from at least 0.6 to clear at 1.667 per second: from full black that takes 0.6 s, from
    // 0.6 it takes 0.36 s.
    f->fade = dv_maxf(f->fade, 0.6f);
    f->fade_target = 0.0f;
    f->fade_rate = 1.6666666f;
    f->fade_action = 0;
    f->camera_view = c->settings->camera;
    f->camera_cuts += 2;
    // Drops any presses still pending so they cannot act again on the new race.
    c->actions->pressed = 0;
}

// Back to the attract course behind the menus; every race mode ends.
static void dv_flow_restart(DvFlowCtx* c) {
    // Counting a new race makes a cup result scored against the old race number stop matching in
    // dv_flow_results_next and the autoplay wait.
    DvFlow* f = c->flow;
    f->races += 1;
    f->cup.active = 0;
    f->trial = 0;
    f->duel_players = 0;
    f->lobby = 0;
    f->load_pending = 0;
    f->intro_active = 0;
    f->respawning = 0;
    f->countdown_s = 0.0;
    f->state = DV_FLOW_PRE_RACE;
    f->race_kind = 1;
    dv_flow_start_pose(f, c->track);
    f->placements += 1;
    f->camera_cuts += 2;
    f->intro_shot = 0;
    // The attract course opens on shot 0: view 3 held for 16 seconds.
    f->intro_shot_left = kShotSeconds[0];
    f->camera_view = kShotView[0];
    f->scene_blend = 0.0f;
    f->paused = 0;
    f->stuck_hint = 0;
    f->fade_target = 0.0f;
    // A 5-per-second fade in: 0.2 s from full black.
    f->fade_rate = 5.0f;
    f->fade_action = 0;
    f->clock_reset = 1;
    c->actions->pressed = 0;
}

// Turns a late start of t0 seconds into 120 Hz steps, capped at an hour: 2.5 s gives 300 steps,
// 5000 s is capped to 3600 s and gives 432000; zero, negative and NaN give 0 through the negated
// comparison.
u32 dv_flow_late_steps(f32 t0) {
    if (!(t0 > 0.0f)) return 0;
    const f32 seconds = t0 < kLateStartMaxSeconds ? t0 : kLateStartMaxSeconds;
    return (u32)roundf(seconds * 120.0f);
}

// Begins the race the developer switches ask for: a cup when play and cup are on, a time trial
// when play and trial are on without cup, otherwise a plain race; with play off and no late start
// it goes back to the attract course instead.
static void dv_flow_race_begin(DvFlowCtx* c) {
    DvFlow* f = c->flow;
    const DvDevSwitches* d = &f->dev;
    if (d->play && d->cup) {
        // The world the cup opens on; the circuits are only read here, between their writers' runs.
        const DvCircuits* circuits = (const DvCircuits*)ecs_resource_get(c->w, ecs_resource_find(c->w, "DvCircuits"));
        // The cup's seed is a fixed base plus the seed switch; with no circuits resource the cup
        // starts from world 0.
        dv_cup_setup(&f->cup, circuits ? circuits->current : 0, DV_WORLD_COUNT, 0x5EED0000ull + d->seed);
    }
    if (d->play && d->trial && !d->cup) {
        f->trial = 1;
        // A duel switch of 0 or 1 means no duel.
        f->duel_players = d->duel > 1 ? (u32)d->duel : 0;
    } else {
        f->trial = 0;
        f->duel_players = 0;
        if (!d->play && !(d->t0 > 0.0f)) {
            dv_flow_restart(c);
            return;
        }
    }
    const b32 late = d->t0 > 0.0f;
    // A late start skips the countdown (0 s) and advances race_clock by steps/120 seconds at once;
    // ff_steps holds the count for this frame only, as dv_flow_update zeroes it at the start of
    // each call.
    dv_flow_start_countdown(c, late ? 0.0 : 3.0);
    if (late) {
        const u32 steps = dv_flow_late_steps(d->t0);
        f->race_clock += (f32)steps * 0.008333334f;
        f->ff_steps = steps;
        LOG_INFO("dravella", "flow: t0 fast-forward % steps", fa_u32(steps));
    }
}

// Off to load the requested world behind the loading screen.
static void dv_flow_go_load(DvFlow* f) {
    // The 0.35 s load_delay shows "Preparing your race" before dv_flow_select passes the pending
    // world on as the requested one.
    f->intro_active = 0;
    f->scene_blend = 0.0f;
    f->load_delay = 0.35f;
    f->load_pending = 1;
    f->state = DV_FLOW_LOADING;
}

// Fades to black at 6.667 per second (0.15 s from clear); fade_action 1 makes dv_flow_fade place
// the car once the fade reaches 1.
static void dv_flow_start_respawn(DvFlow* f) {
    f->respawning = 1;
    f->fade_target = 1.0f;
    f->fade_rate = 6.6666665f;
    f->fade_action = 1;
}

// A respawn starts only in a race and only when none is running.
static void dv_flow_respawn_action(DvFlow* f) {
    if (f->state == DV_FLOW_RACING && !f->respawning) dv_flow_start_respawn(f);
}

static void dv_flow_pause(DvFlow* f) {
    // Only reached from countdown and racing, so resume_state is always one of those two.
    f->resume_state = f->state;
    f->state = DV_FLOW_PAUSED;
    f->paused = 1;
}

static void dv_flow_resume(DvFlow* f) {
    f->state = f->resume_state;
    f->paused = 0;
}

// Confirm in the results: a scored cup heat goes on to the next heat (or, the cup finished, back to
// the attract course); anything else races the same world again.
static void dv_flow_results_next(DvFlowCtx* c) {
    DvFlow* f = c->flow;
    DvCupTable* cup = &f->cup;
    // A heat is scored when scored_race equals the current race number; as every restart and
    // countdown bumps races, a stale score does not match.
    if (cup->active && cup->scored_race == f->races) {
        // With heats numbered from 0, DV_CUP_HEATS - 1 is the last; confirming its results returns
        // to the attract course.
        if (cup->finished || cup->heat + 1 >= DV_CUP_HEATS) {
            dv_flow_restart(c);
            return;
        }
        cup->heat += 1;
        // world_request holds the world plus one so that 0 means no request; dv_flow_select
        // consumes it.
        cup->world_request = cup->worlds[cup->heat] + 1;
        cup->next_heat_wait = 0.0f;
        dv_flow_go_load(f);
        return;
    }
    dv_flow_start_countdown(c, 3.0);
}

// Tests and clears one bit of the local copy, so each toggle runs at most once per call.
static b32 dv_take(u32* bits, u32 bit) {
    if (!(*bits & bit)) return 0;
    *bits &= ~bit;
    return 1;
}

// Applies one frame's presses in a fixed order: restart, then the settings toggles (each bumping
// the settings revision), then the camera, then the state actions. The toggles take their bits out
// of a local copy, and the state switch reads that copy, which still holds confirm, pause, back
// and reset.
static void dv_flow_apply_actions(DvFlowCtx* c) {
    DvFlow* f = c->flow;
    DvSettings* s = c->settings;
    u32 p = c->actions->pressed;
    // Restart wins over everything: it clears the presses and returns, so no toggle or state
    // action applies in the same frame.
    if (p & DV_ACT_RESTART) {
        dv_flow_restart(c);
        c->actions->pressed = 0;
        return;
    }
    if (dv_take(&p, DV_ACT_SOUND)) {
        s->muted = s->muted ? 0u : 1u;
        s->revision += 1;
        dv_flow_toast(c->w, s->muted ? "Sound off" : "Sound on", nullptr);
    }
    if (dv_take(&p, DV_ACT_TIME_OF_DAY)) {
        s->time_of_day = (s->time_of_day + 1) % 3;
        // % on a negative value stays negative in C (-2 + 1 gives -1 here), so the guard resets
        // such values to 0.
        if (s->time_of_day < 0) s->time_of_day = 0;
        s->revision += 1;
        dv_flow_toast(c->w, "Time of day: ", kTimeNames[s->time_of_day]);
    }
    if (dv_take(&p, DV_ACT_QUALITY)) {
        // Cycles -1, 0, 1, 2 and back to -1; anything outside that range also lands on -1, which
        // keeps kQualityNames[quality + 1] in bounds.
        s->quality = s->quality >= 2 || s->quality < -1 ? -1 : s->quality + 1;
        s->revision += 1;
        dv_flow_toast(c->w, "Quality: ", kQualityNames[s->quality + 1]);
    }
    if (dv_take(&p, DV_ACT_HUD)) {
        s->hud = s->hud ? 0u : 1u;
        s->revision += 1;
    }
    if (dv_take(&p, DV_ACT_FPS)) {
        s->show_fps = s->show_fps ? 0u : 1u;
        s->revision += 1;
    }
    if (dv_take(&p, DV_ACT_SPEED_BLUR)) {
        s->no_speed_blur = s->no_speed_blur ? 0u : 1u;
        s->revision += 1;
        dv_flow_toast(c->w, s->no_speed_blur ? "Speed blur off" : "Speed blur on", nullptr);
    }
    if (dv_take(&p, DV_ACT_RESOLUTION)) {
        s->resolution = (s->resolution + 1) % 4;
        if (s->resolution < 0) s->resolution = 0;
        s->revision += 1;
        dv_flow_toast(c->w, "Resolution: ", kResolutionNames[s->resolution]);
    }
    if (dv_take(&p, DV_ACT_ATMOSPHERE)) {
        s->atmosphere = (s->atmosphere + 1) % 3;
        if (s->atmosphere < 0) s->atmosphere = 0;
        s->revision += 1;
        dv_flow_toast(c->w, "Atmosphere: ", kAtmosphereNames[s->atmosphere]);
    }
    if (dv_take(&p, DV_ACT_AUTOPILOT)) {
        s->autopilot = s->autopilot ? 0u : 1u;
        s->revision += 1;
        dv_flow_toast(c->w, s->autopilot ? "Autopilot on" : "Autopilot off", nullptr);
    }
    if (dv_take(&p, DV_ACT_CAMERA)) {
        // In the attract course the camera press steps through the intro shots without touching
        // the saved setting; elsewhere it cycles views 0, 1, 2 and stores the choice in settings.
        if (f->state == DV_FLOW_PRE_RACE) {
            f->intro_shot = (f->intro_shot + 1) % 3;
            f->camera_cuts += 1;
            f->intro_shot_left = kShotSeconds[f->intro_shot];
            f->camera_view = kShotView[f->intro_shot];
        } else {
            // A view of 3 (the first attract shot) or a negative one wraps to 0.
            const i32 view = f->camera_view >= 0 && f->camera_view < 2 ? f->camera_view + 1 : 0;
            f->camera_view = view;
            s->camera = view;
            s->revision += 1;
            dv_flow_toast(c->w, "Camera: ", kCameraNames[view]);
        }
    }
    switch (f->state) {
        case DV_FLOW_PRE_RACE:
            if (p & DV_ACT_CONFIRM) {
                // Confirm starts at once only if the selected world is the current one and loaded;
                // otherwise it goes through the loading screen first.
                if (f->world_matches && c->load->ready) dv_flow_start_countdown(c, 3.0);
                else dv_flow_go_load(f);
            }
            break;
        case DV_FLOW_COUNTDOWN:
        case DV_FLOW_RACING:
            // Confirm in the countdown only marks the intro skipped.
            if (f->state == DV_FLOW_COUNTDOWN && (p & DV_ACT_CONFIRM)) f->intro_skip = 1;
            // Pause wins over back, and back over reset; back restarts the countdown on the same
            // world.
            if (p & DV_ACT_PAUSE) dv_flow_pause(f);
            else if (p & DV_ACT_BACK) dv_flow_start_countdown(c, 3.0);
            else if (p & DV_ACT_RESET) dv_flow_respawn_action(f);
            break;
        case DV_FLOW_PAUSED:
            // Each way out of the pause resumes first, so the follow-up sees the state from before
            // the pause; reset respawns only if that state was racing.
            if (p & (DV_ACT_PAUSE | DV_ACT_CONFIRM)) {
                dv_flow_resume(f);
            } else if (p & DV_ACT_BACK) {
                dv_flow_resume(f);
                dv_flow_start_countdown(c, 3.0);
            } else if (p & DV_ACT_RESET) {
                dv_flow_resume(f);
                dv_flow_respawn_action(f);
            }
            break;
        case DV_FLOW_RESULTS:
            if (p & (DV_ACT_CONFIRM | DV_ACT_BACK)) dv_flow_results_next(c);
            break;
        default:
            break;
    }
    c->actions->pressed = 0;
}

// Picks where a respawn lands: 6 units behind distance, or 8 units behind the next checkpoint when
// racing and that checkpoint is less than 4 units ahead of the landing point or behind it by up to
// half a lap.
f32 dv_flow_respawn_distance(f32 distance, f32 lap_length, f32 checkpoint, b32 racing) {
    f32 d = distance - 6.0f;
    if (racing && lap_length > 0.0f) {
        // Signed gap from the landing point to the checkpoint, wrapped into (-L/2, L/2]: with L
        // 1000, d 990 and checkpoint 10, fmodf gives -980, wrapped to 20, so d stays 990; with d
        // 494 and checkpoint 496 the gap is 2 and d becomes 488.
        f32 g = fmodf(checkpoint - d, lap_length);
        if (g > 0.5f * lap_length) g -= lap_length;
        else if (g <= -0.5f * lap_length) g += lap_length;
        if (g < 4.0f) d = checkpoint - 8.0f;
    }
    return d;
}

// The fade reached black: the player goes back onto the route a little behind where it was.
static void dv_flow_respawn_place(DvFlowCtx* c) {
    DvFlow* f = c->flow;
    const DvTrack* t = c->track;
    const DvRaceProgress* p = &c->player->progress;
    const u32 next = p->next_checkpoint;
    // A track without checkpoints has no checkpoint to fall back behind.
    const b32 racing = p->phase == DV_RACE_RACING && next < t->checkpoint_count && t->checkpoints;
    const f32 checkpoint = racing ? t->checkpoints[next].lap_distance : 0.0f;
    f32 d = dv_flow_respawn_distance(p->route.lap_distance, t->lap_length, checkpoint, racing);
    // Only one lap is added: -3 on a 1000-unit lap becomes 997.
    if (d < 0.0f && t->lap_length > 0.0f) d += t->lap_length;
    // Sampled on the player's own route rather than the main road.
    const DvTrackSample s = dv_route_sample(t, d, p->route.route);
    f->start_pose[0] = s.x;
    f->start_pose[1] = s.z;
    f->start_pose[2] = s.tangent_x;
    f->start_pose[3] = s.tangent_z;
    f->camera_cuts += 1;
    f->placements += 1;
    f->stuck_time = 0.0f;
    f->fade_target = 0.0f;
    // Fades back in at 2.857 per second (0.35 s); action 2 then ends the respawn.
    f->fade_rate = 2.857143f;
    f->fade_action = 2;
}

static void dv_flow_fade(DvFlowCtx* c, f32 dt) {
    DvFlow* f = c->flow;
    if (f->fade != f->fade_target) {
        const f32 step = dt * f->fade_rate;
        const f32 gap = f->fade_target - f->fade;
        if (dv_absf(gap) > step) {
            f->fade += gap > 0.0f ? step : -step;
            return;
        }
        f->fade = f->fade_target;
    }
    // A pending action is taken once the fade stands at its target, also when it already stood there.
    const u32 action = f->fade_action;
    f->fade_action = 0;
    if (action == 1) dv_flow_respawn_place(c);
    else if (action == 2) f->respawning = 0;
}

// Maps switch index 0 to 7 onto its setting; the indices must match dv_switch_differs so a changed
// switch updates the setting that was compared.
static void dv_flow_settings_from_switch(DvSettings* s, const DvDevSwitches* d, u32 which) {
    switch (which) {
        // A time switch of 5 clamps to 2, one of -1 to 0.
        case 0: s->time_of_day = dv_clamp_switch(d->time, 0.0f, 2.0f); break;
        case 1: s->quality = dv_clamp_switch(d->quality, -1.0f, 2.0f); break;
        case 2: s->camera = dv_clamp_switch(d->camera, 0.0f, 2.0f); break;
        case 3: s->autopilot = d->autopilot != 0; break;
        case 4: s->show_fps = d->fps ? 1u : 0u; break;
        case 5: s->no_speed_blur = d->no_blur ? 1u : 0u; break;
        case 6: s->resolution = dv_clamp_switch(d->resolution, 0.0f, 3.0f); break;
        case 7: s->atmosphere = dv_clamp_switch(d->weather, 0.0f, 2.0f); break;
        default: break;
    }
}

static b32 dv_switch_differs(const DvDevSwitches* a, const DvDevSwitches* b, u32 which) {
    switch (which) {
        case 0: return a->time != b->time;
        case 1: return a->quality != b->quality;
        case 2: return a->camera != b->camera;
        case 3: return a->autopilot != b->autopilot;
        case 4: return a->fps != b->fps;
        case 5: return a->no_blur != b->no_blur;
        case 6: return a->resolution != b->resolution;
        case 7: return a->weather != b->weather;
        default: return 0;
    }
}

// One frame of the flow: mirrors the developer switches, lets autopilot play move past results,
// applies switch changes, advances loading, reveal or normal play, clears the presses, fills the
// loading text, runs the fade and finally sets this frame's simulation step.
void dv_flow_update(EcsWorld* w, DvFlow* f, DvSettings* settings, DvActions* actions, const DvDevSwitches* switches,
                    const DvClock* clock, const DvPlayer* player, const DvTrack* track, const DvWorldLoad* load) {
    // With no switch carrier all switches read as zero.
    static const DvDevSwitches kOff = {};
    const DvDevSwitches* sw = switches ? switches : &kOff;
    DvFlowCtx c = {w, f, settings, actions, clock, player, track, load};
    const b32 ready = load->ready != 0;
    const f32 dt = clock->dt;

    // One-frame signals, reset before anything can set them again this frame.
    f->ff_steps = 0;
    f->clock_reset = 0;
    // The first call applies every switch to settings; dev_prev then equals dev, so the change
    // loop below finds nothing that frame.
    if (!f->dev_synced) {
        f->dev_synced = 1;
        f->dev = *sw;
        for (u32 i = 0; i < 8; ++i) dv_flow_settings_from_switch(settings, sw, i);
        settings->revision += 1;
    }
    f->dev_prev = f->dev;
    f->dev = *sw;
    const DvDevSwitches* d = &f->dev;
    if (d->keep_focus) actions->focus_lost = 0;

    b32 waiting = 0;
    if (d->play && d->autopilot) {
        // Autoplay keeps only restart and display presses; race and menu presses are dropped.
        actions->pressed &= DV_ACT_RESTART | DV_ACT_QUALITY | DV_ACT_FPS | DV_ACT_RESOLUTION | DV_ACT_ATMOSPHERE |
                            DV_ACT_SPEED_BLUR;
        actions->focus_lost = 0;
        settings->autopilot = 1;
        // Results move on after 2 seconds for a scored, unfinished cup heat or a duel trial.
        if (f->state == DV_FLOW_RESULTS) {
            if (f->cup.active && !f->cup.finished && f->cup.scored_race == f->races) {
                waiting = 1;
                f->cup.next_heat_wait += dt;
                if (f->cup.next_heat_wait > 2.0f) dv_flow_results_next(&c);
            } else if (f->trial && f->duel_players) {
                waiting = 1;
                f->autoplay_wait += dt;
                if (f->autoplay_wait > 2.0f) dv_flow_start_countdown(&c, 3.0);
            }
        }
    }
    // autoplay_wait goes back to 0 whenever no wait is running, so each duel results screen waits
    // its own 2 seconds.
    if (!waiting) f->autoplay_wait = 0.0f;

    b32 changed = 0;
    for (u32 i = 0; i < 8; ++i) {
        if (!dv_switch_differs(&f->dev, &f->dev_prev, i)) continue;
        dv_flow_settings_from_switch(settings, d, i);
        changed = 1;
    }
    if (changed) settings->revision += 1;

    // While loading, presses are dropped. At boot the flow counts 8 frames, then waits for
    // race_ready, a present player and a ready load; a requested load instead waits out
    // load_delay, then needs the selected world and a track build other than the last one seen.
    if (f->state == DV_FLOW_LOADING) {
        actions->pressed = 0;
        if (!f->load_pending) {
            if (f->boot_frames < 8) {
                f->boot_frames += 1;
            } else if (actions->race_ready && player->present && ready) {
                f->track_build = track->build;
                dv_flow_race_begin(&c);
                // Keeps the loading text at the Ready step once the race has begun.
                f->boot_frames = 9;
            }
        } else {
            f->load_delay = dv_maxf(0.0f, f->load_delay - dt);
            if (f->load_delay == 0.0f && f->world_matches && ready && actions->race_ready && player->present &&
                track->build != f->track_build) {
                f->track_build = track->build;
                dv_flow_start_countdown(&c, 3.0);
                f->reveal_time = clock->time;
            }
        }
    } else if (!f->revealed) {
        f->reveal_time = clock->time;
        f->revealed = 1;
        f->fade = 1.0f;
        f->fade_target = 0.0f;
        f->fade_rate = 0.8333333f;
        f->fade_action = 0;
        LOG_INFO("dravella", "flow: revealed (%)", fa_cstr(f->state < 6 ? kStateNames[f->state] : "?"));
    } else {
        // A new track build outside loading restarts the current mode on the rebuilt world: the
        // attract course or a countdown.
        if (ready && track->build != f->track_build) {
            f->track_build = track->build;
            f->countdowns += 1;
            if (f->state == DV_FLOW_PRE_RACE) dv_flow_restart(&c);
            else dv_flow_start_countdown(&c, 3.0);
            LOG_INFO("dravella", "flow: world rebuilt (build %), the race restarts", fa_u32(track->build));
        }
        // settings->camera was already refreshed from the switch by the change loop above.
        if (d->camera != f->dev_prev.camera && f->state != DV_FLOW_PRE_RACE) f->camera_view = settings->camera;
        // Turning play on, or setting a new positive t0, begins the race from the attract course.
        if (f->state == DV_FLOW_PRE_RACE &&
            ((d->play && !f->dev_prev.play) || (d->t0 > 0.0f && d->t0 != f->dev_prev.t0)))
            dv_flow_race_begin(&c);
        // Losing focus pauses a countdown or race and drops this frame's presses.
        if (actions->focus_lost && (f->state == DV_FLOW_COUNTDOWN || f->state == DV_FLOW_RACING)) {
            dv_flow_pause(f);
            actions->pressed = 0;
        }
        dv_flow_apply_actions(&c);
    }
    // Presses never carry into a later frame.
    actions->pressed = 0;

    // Caps the index at 9, the last entry of kLoadSteps.
    const u32 step = f->boot_frames < 9 ? f->boot_frames : 9;
    f->load_progress = kLoadSteps[step].progress;
    f->load_text = kLoadSteps[step].text;
    // A requested load replaces the boot text: "Preparing your race" during the delay, then the
    // load's own progress.
    if (f->load_pending) {
        if (f->load_delay > 0.0f) {
            f->load_progress = 0.02f;
            f->load_text = "Preparing your race";
        } else {
            f->load_progress = load->progress;
            f->load_text = "Loading selected world";
        }
    }

    dv_flow_fade(&c, dt);

    f->sim_dt = 0.0f;
    // The simulation steps only after the reveal, with the load ready, outside loading and pause,
    // and without sim_hold.
    if (f->state != DV_FLOW_LOADING && f->state != DV_FLOW_PAUSED && f->revealed && ready && !f->sim_hold) {
        f->sim_dt = dt;
        // Slow motion eases out over its last 0.4 s: x = clamp(2.5 × left), sim_dt = dt × (1 -
        // 0.78 × x²(3 - 2x)); with 0.9 s set, the first 0.5 s run at 0.22 × dt, and with 0.2 s
        // left x is 0.5 and the step is 0.61 × dt.
        if (dt > 0.0f && f->slowmo_left > 0.0f) {
            f->slowmo_left = dv_maxf(0.0f, f->slowmo_left - dt);
            const f32 x = dv_flow_clampf(2.5f * f->slowmo_left, 0.0f, 1.0f);
            f->sim_dt = dt * (1.0f - 0.78f * x * x * (3.0f - 2.0f * x));
        }
    }
    // race_clock advances only by the simulation step, so pause, loading and slow motion hold or
    // slow it.
    f->race_clock += f->sim_dt;
    // The player car drives itself in the attract course and the results, as well as with
    // autopilot on.
    f->player_autopilot =
        (f->state == DV_FLOW_PRE_RACE || f->state == DV_FLOW_RESULTS || settings->autopilot) ? 1u : 0u;
}

// ---------------------------------------------------------------------------------------------
// Rules, selection and slow motion

static void dv_flow_next_shot(DvFlow* f) {
    f->intro_shot = (f->intro_shot + 1) % 3;
    f->camera_cuts += 1;
    f->intro_shot_left = kShotSeconds[f->intro_shot];
    f->camera_view = kShotView[f->intro_shot];
}

// Reacts to the player's race: cycles replay cameras on the results screen, turns go and finish
// event counters into state changes, and while the simulation steps starts respawns far from the
// route, advances the attract shots and tracks how long the player has been stuck.
void dv_flow_rules_update(DvFlow* f, const DvPlayer* player, const DvActions* actions, const DvSettings* settings,
                          const DvTrack* track, b32 replay_playing, u32 replay_loops) {
    if (!player->present) return;
    const DvRaceProgress* p = &player->progress;
    if (f->state == DV_FLOW_RESULTS && replay_playing) {
        f->results_view_left -= f->sim_dt;
        // A new replay loop starts on view 0 for 9 s; after that views alternate, 0 for 9 s and 1
        // for 6 s.
        if (replay_loops != f->results_view_key) {
            f->results_view_key = replay_loops;
            f->camera_view = 0;
            f->camera_cuts += 1;
            f->results_view_left = 9.0f;
        } else if (f->results_view_left <= 0.0f) {
            f->camera_view = f->camera_view == 0 ? 1 : 0;
            f->camera_cuts += 1;
            f->results_view_left = f->camera_view == 0 ? 9.0f : 6.0f;
        }
    }
    // Events are counters: any change from the last seen value counts once, so several events
    // between two frames act only once.
    if (p->go_events != f->go_seen) {
        f->go_seen = p->go_events;
        if (f->state == DV_FLOW_COUNTDOWN) f->state = DV_FLOW_RACING;
    }
    if (p->finish_events != f->finish_seen) {
        f->finish_seen = p->finish_events;
        if (f->state == DV_FLOW_RACING && p->phase == DV_RACE_FINISHED) {
            f->state = DV_FLOW_RESULTS;
            f->stuck_hint = 0;
        }
    }
    // Nothing below runs while paused, loading or before the reveal, as sim_dt is 0 then.
    if (!(f->sim_dt > 0.0f)) return;
    // More than 240 units of route distance outside the countdown starts a respawn, in the attract
    // course and results too.
    if (f->state != DV_FLOW_COUNTDOWN && p->route.distance > 240.0f && !f->respawning) dv_flow_start_respawn(f);
    if (f->state == DV_FLOW_PRE_RACE) {
        f->intro_shot_left -= f->sim_dt;
        if (!(f->intro_shot_left > 0.0f)) dv_flow_next_shot(f);
    } else if (f->state == DV_FLOW_RACING) {
        const f32* v = player->car.velocity;
        const f32 speed = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // Not stuck under autopilot, when moving at 1.5 or more, or when off the throttle within
        // half the track width plus 12 of the route.
        const b32 easy = settings->autopilot || speed >= 1.5f ||
                         (!(actions->throttle > 0.0f) && p->route.distance <= track->half_width + 12.0f);
        // Stuck time drains twice as fast as it builds: 4 s stuck clears after 2 s of easy
        // driving; the hint shows past 3 s.
        if (easy) f->stuck_time = dv_maxf(0.0f, f->stuck_time - 2.0f * f->sim_dt);
        else f->stuck_time += f->sim_dt;
        f->stuck_hint = (!settings->autopilot && f->stuck_time > 3.0f) ? 1u : 0u;
    }
}

// Sets the AI level only while loading or in the attract course, so a running race keeps its
// level, then forwards world requests to the circuits.
void dv_flow_select(DvFlow* f, DvCircuits* circuits, u32 career_ai) {
    if (f->state == DV_FLOW_LOADING || f->state == DV_FLOW_PRE_RACE) {
        i32 level = (i32)career_ai;
        // A nonzero ai switch wins, then a lobby's ai, then the career: 1, 2 and 3 give levels 0,
        // 1 and 2, larger values give 2, and the final clamp catches negatives (ai -5 gives -6,
        // then 0).
        if (f->dev.ai != 0) level = (f->dev.ai < 3 ? f->dev.ai : 3) - 1;
        else if (f->lobby && f->lobby_ai) level = (i32)(f->lobby_ai < 3 ? f->lobby_ai : 3) - 1;
        f->ai_level = level < 0 ? 0u : (level > 2 ? 2u : (u32)level);
    }
    // The request holds the world plus one; a world the game does not have is dropped, or the
    // selection would start over every frame.
    const u32 request = f->cup.world_request;
    f->cup.world_request = 0;
    if (request >= 1 && request <= DV_WORLD_COUNT) circuits->pending = request - 1;
    else if (request) LOG_WARN("dravella", "flow: world request % ignored: no such world", fa_u32(request));
    // The pending world becomes the requested one only after the load delay, so the loading screen
    // shows before the world switches.
    if (f->load_pending && f->load_delay == 0.0f) circuits->requested = circuits->pending;
    f->world_matches = circuits->current == circuits->pending ? 1u : 0u;
}

// Starts 0.9 s of slow motion when, during a race, another slot's hit serial rises with hit_by 0
// and a wreck; the seen serial is updated every frame in any state, so a hit outside a race does
// not trigger one later.
void dv_flow_slowmo(DvFlow* f, const DvStandings* standings) {
    for (u32 slot = 1; slot < DV_MAX_PODS; ++slot) {
        const DvStandingsEntry* e = &standings->entries[slot];
        if (e->hit_serial > f->knockout_seen[slot] && e->hit_by == 0 && e->hit_wreck && f->state == DV_FLOW_RACING)
            f->slowmo_left = 0.9f;
        f->knockout_seen[slot] = e->hit_serial;
    }
}

// ---------------------------------------------------------------------------------------------
// Systems

// A time step that is not positive (a clock hiccup) counts as 0: the game's time never runs back.
void dv_clock_system(EcsIter* it) {
    DvClock* clock = (DvClock*)it->singletons[0];
    // dt is clamped to [0, 0.1]: 0.25 becomes 0.1, and NaN becomes 0 because the negated test
    // catches it.
    const f32 dt = !(it->dt > 0.0f) ? 0.0f : (it->dt < 0.1f ? it->dt : 0.1f);
    clock->dt = dt;
    clock->time += dt;
    clock->frames += 1;
}

void dv_flow_selection_system(EcsIter* it) {
    const DvCareer* career = (const DvCareer*)it->singletons[2];
    dv_flow_select((DvFlow*)it->singletons[0], (DvCircuits*)it->singletons[1], career->save.ai_difficulty);
}

void dv_flow_slowmo_system(EcsIter* it) {
    dv_flow_slowmo((DvFlow*)it->singletons[0], (const DvStandings*)it->singletons[1]);
}

// The body runs once per table of switch carriers: only the first entity's switches count.
void dv_flow_system(EcsIter* it) {
    if (it->table_base != 0 || it->count == 0) return;
    const DvDevSwitches* switches = (const DvDevSwitches*)ecs_iter_column(it, 0);
    dv_flow_update(it->world, (DvFlow*)it->singletons[0], (DvSettings*)it->singletons[1], (DvActions*)it->singletons[2],
                   switches, (const DvClock*)it->singletons[3], (const DvPlayer*)it->singletons[4],
                   (const DvTrack*)it->singletons[5], (const DvWorldLoad*)it->singletons[6]);
}

void dv_flow_rules_system(EcsIter* it) {
    // Singletons are read by position in kRulesTerms order: flow, player, actions, settings,
    // track, replay.
    const DvReplay* replay = (const DvReplay*)it->singletons[5];
    dv_flow_rules_update((DvFlow*)it->singletons[0], (const DvPlayer*)it->singletons[1],
                         (const DvActions*)it->singletons[2], (const DvSettings*)it->singletons[3],
                         (const DvTrack*)it->singletons[4], replay->playing != 0, replay->loops);
}

#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
static const EcsTerm kPlayerSyncTerms[] = {
    ECS_TERM(DvPlayerTag, ECS_ACCESS_NONE, ECS_TERM_REQUIRED), ECS_TERM(DvCar, R, ECS_TERM_REQUIRED),
    ECS_TERM(DvCarEvents, R, ECS_TERM_REQUIRED),              ECS_TERM(DvRaceProgress, R, ECS_TERM_REQUIRED),
    ECS_TERM(DvCarPose, R, ECS_TERM_REQUIRED),                ECS_TERM(DvStyle, R, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("DvPlayer", RW),                       ECS_SINGLETON_TERM("DvReplay", R),
};
// Term order sets the singleton indexes dv_flow_rules_system reads, so reordering a term needs the
// matching change there.
static const EcsTerm kRulesTerms[] = {ECS_SINGLETON_TERM("DvFlow", RW),     ECS_SINGLETON_TERM("DvPlayer", R),
                                      ECS_SINGLETON_TERM("DvActions", R),   ECS_SINGLETON_TERM("DvSettings", R),
                                      ECS_SINGLETON_TERM("DvTrack", R),     ECS_SINGLETON_TERM("DvReplay", R)};
static const EcsTerm kCameraViewTerms[] = {ECS_TERM(DvCameraRig, RW, ECS_TERM_REQUIRED), ECS_SINGLETON_TERM("DvActions", R),
                                           ECS_SINGLETON_TERM("DvFlow", R)};
static const EcsTerm kCameraDriveTerms[] = {
    ECS_TERM(DvCameraRig, RW, ECS_TERM_REQUIRED), ECS_TERM(CameraFollow, RW, ECS_TERM_REQUIRED),
    ECS_TERM(Camera, RW, ECS_TERM_REQUIRED),      ECS_SINGLETON_TERM("DvPlayer", R),
    ECS_SINGLETON_TERM("DvFlow", R),              ECS_SINGLETON_TERM("DvTrack", R),
    ECS_SINGLETON_TERM("DvHeightfield", R),       ECS_SINGLETON_TERM("CameraRigInput", RW)};
static const EcsTerm kCameraPostTerms[] = {ECS_TERM(DvCameraRig, RW, ECS_TERM_REQUIRED), ECS_TERM(Camera, RW, ECS_TERM_REQUIRED),
                                           ECS_SINGLETON_TERM("DvPlayer", R), ECS_SINGLETON_TERM("DvFlow", R)};
static const EcsTerm kHudTerms[] = {ECS_SINGLETON_TERM("DvHud", RW),     ECS_SINGLETON_TERM("DvFlow", R),
                                    ECS_SINGLETON_TERM("DvPlayer", R),   ECS_SINGLETON_TERM("DvSettings", R),
                                    ECS_SINGLETON_TERM("DvClock", R),    ECS_SINGLETON_TERM("DvTrack", R)};
#undef R
#undef RW

// Registrations cached with the world's id; main lane only.
struct DvFlowSchedule {
    u32 world_id;
    u32 player_sync, rules;
    u32 camera_view, camera_drive, camera_post;
    u32 hud;
};
static DvFlowSchedule dv_flow_sched;

void dv_flow_schedule(EcsWorld* w) {
    // The registration cache is a plain static, so only the main thread touches it.
    if (!is_main_thread()) return;
    DvFlowSchedule* s = &dv_flow_sched;
    // Systems are registered once per world and their indexes reused; a world with a different id
    // registers them again.
    if (s->world_id != w->id) {
        s->player_sync = ecs_system_register(w, dv_player_sync, kPlayerSyncTerms, (i32)KX_ARRAY_COUNT(kPlayerSyncTerms),
                                             ECS_MODE_SINGLE, 0, "dv_player_sync")->index;
        s->rules = ecs_system_register(w, dv_flow_rules_system, kRulesTerms, (i32)KX_ARRAY_COUNT(kRulesTerms),
                                       ECS_MODE_SINGLE, 0, "dv_flow_rules_system")->index;
        s->camera_view = ecs_system_register(w, dv_camera_view, kCameraViewTerms, (i32)KX_ARRAY_COUNT(kCameraViewTerms),
                                             ECS_MODE_SINGLE, 0, "dv_camera_view")->index;
        s->camera_drive = ecs_system_register(w, dv_camera_drive, kCameraDriveTerms, (i32)KX_ARRAY_COUNT(kCameraDriveTerms),
                                              ECS_MODE_SINGLE, 0, "dv_camera_drive")->index;
        s->camera_post = ecs_system_register(w, dv_camera_post, kCameraPostTerms, (i32)KX_ARRAY_COUNT(kCameraPostTerms),
                                             ECS_MODE_SINGLE, 0, "dv_camera_post")->index;
        s->hud = ecs_system_register(w, dv_hud_consolidate, kHudTerms, (i32)KX_ARRAY_COUNT(kHudTerms), ECS_MODE_SINGLE, 0,
                                     "dv_hud_consolidate")->index;
        s->world_id = w->id;
    }
    // Enqueued every frame in this order: player sync, rules, the camera chain, then the HUD.
    ecs_system_enqueue(w, s->player_sync);
    ecs_system_enqueue(w, s->rules);
    // The track editor drives the camera itself while it is open and not previewing the race.
    const DvEditor* editor = (const DvEditor*)ecs_resource_get(w, ecs_resource_find(w, "DvEditor"));
    // With no editor resource the camera systems run as usual.
    if (!editor || !editor->open || editor->previewing) {
        ecs_system_enqueue(w, s->camera_view);
        ecs_system_enqueue(w, s->camera_drive);
        camera_rig_schedule(w);
        ecs_system_enqueue(w, s->camera_post);
    }
    ecs_system_enqueue(w, s->hud);
}

#undef DV_KEY
