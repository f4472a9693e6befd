/*
 * Turns the race flow and the player's progress snapshot into the numbers and ready-formatted
 * strings that the HUD widgets read. Each text is built in a 256-byte stack builder and then
 * stored cut to 63 bytes on a UTF-8 boundary. Race events arrive as counters in the progress
 * record; the HUD keeps the last value seen for each, and a change triggers the countdown,
 * checkpoint split, lap notice or finish notice once. Notices go to HUD message channel 0 only
 * when a world is given. The split banner's timer is set when a split happens and runs down by the
 * clock step at the end of every update.
 */
#include "dravella/dv_ui_hud.h"

#include <math.h>
#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "engine/ecs/ecs_query.h"
#include "gameplay/hud/hud_messages.h"
#include "lib/string_builder.h"

// The pod's speed over the nominal top speed of 700 km/h, the same fraction the engine sound uses.
static const f32 kSpeedFractionPerMetre = 0.005142869f;

void dv_format_race_time(StringBuilder* sb, f64 seconds) {
    // Written so that NaN also fails the test; the infinity that dv_hud_time_or_none returns also
    // lands here.
    if (!(seconds <= 1e12 && seconds >= -1e12)) {
        sb_append_cstr(sb, "--:--.---");
        return;
    }
    // Every part is cut, never rounded: 59.9999 s stays in the first minute.
    const f64 a = fabs(seconds);
    // Works on the magnitude and adds the sign separately. For example, -75.4321 gives minutes 1,
    // seconds 15 and milliseconds 432, shown as "-1:15.432".
    const u64 minutes = (u64)floor(a * (1.0 / 60.0));
    const u64 s = (u64)floor(fmod(a, 60.0));
    const u64 frac = (u64)floor(fmod(a * 1000.0, 1000.0));
    if (seconds < 0.0) sb_append_char(sb, '-');
    sb_append_uint(sb, minutes);
    sb_append_char(sb, ':');
    if (s < 10) sb_append_char(sb, '0');
    sb_append_uint(sb, s);
    sb_append_char(sb, '.');
    // Pads milliseconds to three digits, so 5 prints as "005".
    if (frac < 100) sb_append_char(sb, '0');
    if (frac < 10) sb_append_char(sb, '0');
    sb_append_uint(sb, frac);
}

void dv_hud_text_set(String64Bytes* out, const char* text, u32 length) {
    // Caps at 63 bytes. Only when bytes were actually dropped does the loop step back over
    // continuation bytes (10xxxxxx), so the whole cut character is dropped and no partial one is
    // kept.
    u32 n = length < 63 ? length : 63;
    // A cut in front of a continuation byte would leave the character before it incomplete.
    if (n < length)
        while (n > 0 && ((u8)text[n] & 0xC0) == 0x80) --n;
    fixed_string64_set_len(out, text, n);
}

// A builder over a buffer larger than any HUD text, so that the cut happens once, on a boundary.
struct DvHudLine {
    char buf[256];
    StringBuilder sb;
};

// Restarts the builder on the line's own buffer, so a line reused for a second text must have been
// stored first.
static StringBuilder* dv_hud_line(DvHudLine* line) {
    sb_init(&line->sb, line->buf, sizeof line->buf);
    return &line->sb;
}

static void dv_hud_line_store(DvHudLine* line, String64Bytes* out) { dv_hud_text_set(out, line->sb.buf, (u32)line->sb.len); }

// A negative time means no time yet; infinity makes dv_format_race_time print its placeholder.
static f64 dv_hud_time_or_none(f64 t) { return t < 0.0 ? INFINITY : t; }

static void dv_hud_time_text(String64Bytes* out, f64 t) {
    DvHudLine line;
    dv_format_race_time(dv_hud_line(&line), t);
    dv_hud_line_store(&line, out);
}

static void dv_hud_notice(EcsWorld* w, const StringBuilder* sb, u32 kind, f32 duration) {
    if (!w) return;
    HudMessage m = {};
    m.channel = 0;
    m.kind = kind;
    m.duration = duration;
    // The title is cut to HUD_MSG_TITLE_BYTES - 1 bytes.
    const u32 n = sb->len < HUD_MSG_TITLE_BYTES - 1 ? (u32)sb->len : HUD_MSG_TITLE_BYTES - 1;
    memcpy(m.title, sb->buf, n);
    m.title_len = n;
    hud_msg_push(w, &m);
}

static void dv_hud_split(DvHud* hud, const DvRaceProgress* p) {
    // Counts the splits handled, so readers can tell a new split from the one already shown.
    hud->split_serial += 1;
    hud->split_checkpoint = p->checkpoint_index;
    hud->split_checkpoint_count = p->checkpoint_count;
    hud->split_time = p->split_time;
    hud->split_has_delta = p->split_delta_valid ? 1u : 0u;
    hud->split_delta = p->split_delta;
    // A delta of exactly 0 counts as ahead; the flag is set even when the delta is not valid.
    hud->split_ahead = hud->split_delta <= 0.0 ? 1u : 0u;

    DvHudLine line;
    StringBuilder* sb = dv_hud_line(&line);
    // The count includes the start line; a track without checkpoints shows 0 rather than wrapping.
    const u32 shown = hud->split_checkpoint_count >= 1 ? hud->split_checkpoint_count - 1 : 0u;
    sb_append_cstr(sb, "CP ");
    sb_append_uint(sb, hud->split_checkpoint);
    sb_append_char(sb, '/');
    sb_append_uint(sb, shown);
    sb_append_cstr(sb, "  ");
    dv_format_race_time(sb, hud->split_time);
    dv_hud_line_store(&line, &hud->split_text);

    sb = dv_hud_line(&line);
    if (hud->split_has_delta) {
        sb_append_cstr(sb, hud->split_ahead ? "\xE2\x88\x92" : "+");
        const f64 d = fabs(hud->split_delta);
        if (d <= 1e12) {
            // Rounds to hundredths. For example, 1.234 becomes 123 and prints "1.23", and 0.056
            // becomes 6 and prints "0.06".
            const u64 hundredths = (u64)(d * 100.0 + 0.5);
            sb_append_uint(sb, hundredths / 100);
            sb_append_char(sb, '.');
            if (hundredths % 100 < 10) sb_append_char(sb, '0');
            sb_append_uint(sb, hundredths % 100);
        } else {
            sb_append_cstr(sb, "-.--");
        }
    }
    dv_hud_line_store(&line, &hud->split_delta_text);
    // The banner shows for 2.6 s; dv_hud_texts counts it down.
    hud->split_timer = 2.6f;
}

static void dv_hud_player(EcsWorld* w, DvHud* hud, const DvFlow* flow, const DvPlayer* player, const DvTrack* track) {
    const DvRaceProgress* p = &player->progress;
    const DvCar* car = &player->car;

    hud->lap_time = p->lap_time;
    hud->lap = p->lap;
    // A lap count of 0 is shown as 3.
    hud->lap_count = p->laps ? p->laps : 3u;
    hud->best_lap = p->best_lap < 0.0 ? -1.0 : p->best_lap;
    hud->last_lap = p->last_lap < 0.0 ? -1.0 : p->last_lap;
    DvHudLine line;
    StringBuilder* sb = dv_hud_line(&line);
    // The track name is capped at 63 bytes before the suffix is appended.
    if (track) sb_append(sb, track->config.name.value, track->config.name.len < 64 ? track->config.name.len : 63u);
    sb_append_cstr(sb, "  \xC2\xB7  best lap ");
    dv_format_race_time(sb, dv_hud_time_or_none(hud->best_lap));
    dv_hud_line_store(&line, &hud->track_line);
    dv_hud_time_text(&hud->lap_time_text, hud->lap_time);
    dv_hud_time_text(&hud->best_lap_text, dv_hud_time_or_none(hud->best_lap));
    dv_hud_time_text(&hud->last_lap_text, dv_hud_time_or_none(hud->last_lap));

    // Speed times 3.6, rounded to a whole km/h; the sign is dropped, so reversing also shows a
    // positive speed.
    hud->speed_kmh = (u32)lroundf(fabsf(car->forward_speed) * 3.6f);
    hud->player_word = p->phase;
    // Reversing needs both a backward speed beyond 0.5 and the brake held.
    hud->reversing = car->forward_speed < -0.5f && car->brake > 0.0f ? 1u : 0u;
    const f32 fraction = car->speed * kSpeedFractionPerMetre;
    // Capped at 1 and snapped to steps of 0.005. For example, 0.4567 becomes 91.34, rounds to 91,
    // and gives 0.455.
    hud->speed_fraction = roundf((fraction < 1.0f ? fraction : 1.0f) * 200.0f) * 0.005f;

    hud->position_x = player->position[0];
    hud->position_z = player->position[2];
    // Normalised before use; a zero quaternion becomes all zeros, and atan2f(0, 0) then gives
    // heading 0.
    f32 x = player->rotation[0], y = player->rotation[1], z = player->rotation[2], qw = player->rotation[3];
    const f32 len = sqrtf(x * x + y * y + z * z + qw * qw);
    if (len > 0.0f) {
        x /= len, y /= len, z /= len, qw /= len;
    } else {
        x = y = z = qw = 0.0f;
    }
    // The yaw angle around the Y axis taken from the normalised rotation.
    hud->heading = atan2f(2.0f * (qw * y + x * z), qw * qw - x * x - y * y + z * z);
    hud->minimap_marker = p->next_checkpoint;

    // Compared for inequality, so several events between two frames fire once, and a counter that
    // goes back also fires.
    if (p->beep_events != hud->seen_countdown) {
        hud->seen_countdown = p->beep_events;
        hud->countdown_serial += 1;
        hud->countdown_value = p->countdown_second;
        hud->countdown_go = 0;
    }
    if (p->go_events != hud->seen_go) {
        hud->seen_go = p->go_events;
        hud->countdown_serial += 1;
        hud->countdown_value = 0;
        hud->countdown_go = 1;
    }

    if (p->checkpoint_events != hud->seen_checkpoint) {
        hud->seen_checkpoint = p->checkpoint_events;
        dv_hud_split(hud, p);
    }

    if (p->lap_events != hud->seen_lap) {
        hud->seen_lap = p->lap_events;
        // Only a valid, negative delta counts as improved; "New best lap" also needs
        // `lap_was_best`. Kind 1 marks the notice as improved.
        const b32 improved = p->lap_delta_valid && p->lap_delta < 0.0;
        sb = dv_hud_line(&line);
        if (improved && p->lap_was_best) {
            sb_append_cstr(sb, "New best lap ");
        } else {
            sb_append_cstr(sb, "Lap ");
            sb_append_uint(sb, p->lap_number);
            sb_append_char(sb, ' ');
        }
        dv_format_race_time(sb, p->lap_completed_time);
        dv_hud_notice(w, sb, improved ? 1u : 0u, 3.2f);
    }

    if (p->finish_events != hud->seen_finish) {
        hud->seen_finish = p->finish_events;
        // In a cup, channel 0 is cleared instead of showing the finish notice.
        if (flow->cup.active) {
            if (w) hud_msg_dismiss(w, 0);
        } else {
            sb = dv_hud_line(&line);
            sb_append_cstr(sb, "Finish ");
            dv_format_race_time(sb, p->finish_time);
            sb_append_cstr(sb, " \xC2\xB7 Enter to race again");
            dv_hud_notice(w, sb, 1, 8.0f);
        }
    }

    // Never shown before the race starts.
    hud->wrong_way = p->wrong_way && flow->state != DV_FLOW_PRE_RACE ? 1u : 0u;
}

void dv_hud_texts(EcsWorld* w, DvHud* hud, const DvFlow* flow, const DvPlayer* player, const DvSettings* settings,
                  const DvClock* clock, const DvTrack* track) {
    const u32 state = flow->state;
    // Stays in menu mode until the flow is revealed and no longer loading.
    hud->menu_mode = flow->revealed && state != DV_FLOW_LOADING ? 0u : 1u;
    hud->load_progress = flow->load_progress;
    const char* load = flow->load_text ? flow->load_text : "";
    dv_hud_text_set(&hud->load_text, load, (u32)strlen(load));
    hud->load_step = flow->boot_frames;
    hud->pre_race = state == DV_FLOW_PRE_RACE ? 1u : 0u;
    hud->paused = state == DV_FLOW_PAUSED ? 1u : 0u;
    // Depends on the flow states from the countdown onward having the higher enum values.
    hud->hud_visible = settings->hud && !flow->dev.art_view && state >= DV_FLOW_COUNTDOWN ? 1u : 0u;

    if (player->present) dv_hud_player(w, hud, flow, player, track);

    // Only a stuck hint equal to 1 shows the hint.
    hud->status_visible = flow->intro_active || flow->stuck_hint == 1 ? 1u : 0u;
    const char* status = nullptr;
    if (flow->intro_active)
        status = flow->lobby_hold ? "WAITING FOR EVERY PILOT TO LOAD" : "RACE INTRODUCTION / ENTER TO SKIP";
    else if (flow->stuck_hint == 1)
        status = "Press R to get back on the road";
    // With no status, the old text stays in place; only `status_visible` hides it.
    if (status) dv_hud_text_set(&hud->status_text, status, (u32)strlen(status));

    const f32 timer = hud->split_timer - clock->dt;
    // Clamped at 0, so `split_active` drops on the frame the banner runs out.
    hud->split_timer = timer > 0.0f ? timer : 0.0f;
    hud->split_active = hud->split_timer > 0.0f ? 1u : 0u;
}

void dv_hud_consolidate(EcsIter* it) {
    // The singleton slots must follow the order of the terms declared in the header.
    dv_hud_texts(it->world, (DvHud*)it->singletons[0], (const DvFlow*)it->singletons[1], (const DvPlayer*)it->singletons[2],
                 (const DvSettings*)it->singletons[3], (const DvClock*)it->singletons[4], (const DvTrack*)it->singletons[5]);
}
