/*
 * Draws the online race's overlay from `DvNet` and `DvFlow`. `dv_ui_online_race` decides each
 * frame whether anything shows. Once the host has called the race it shows the results panel;
 * otherwise it shows the live board, but only in the results state or while spectating. Both use
 * `dv_ui_online_rows` for the standings, in the order of `DvNet.results`. The results panel sends
 * the host's choice through `dv_net_send_next_race`, and LEAVE goes through the RESTART bit of
 * `DvActions` and the Steam lobby.
 */
#include "dravella/dv_ui_online_race.h"

#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_net.h"
#include "dravella/dv_steam.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_hud.h"
#include "engine/ecs/ecs_entity.h"
#include "lib/string_builder.h"

using namespace dv_ui_colour;

// Channels on a 0..255 scale with full alpha; it marks this machine's own row, the titles and the
// panel borders.
static const f32 kDvUiOnlineRaceAmber[4] = {255, 179, 71, 255};

// A null world yields null, and an unknown resource yields whatever `ecs_resource_get` gives for
// the failed find. Every caller here checks the result before using it.
template <typename T>
static T* dv_online_race_res(EcsWorld* w, const char* name) {
    return w ? (T*)ecs_resource_get(w, ecs_resource_find(w, name)) : nullptr;
}

// A pilot who is connected and has not dropped; everyone else is shown as the AI that drives the pod.
static b32 dv_online_human(const DvNet* net, u32 slot) {
    // The bound check comes first, so a slot out of range counts as AI and `net->slots` is never
    // indexed past its end.
    return slot < DV_NET_SLOTS && net->slots[slot].active && !net->slots[slot].dropped;
}

// The row of this machine's own pod. A spectator has no seat: its own slot stays 0, which is the
// host's, so nothing it watches is its own.
static b32 dv_online_own(const DvNet* net, u32 slot) { return !net->spectating && slot == net->own_slot; }

// The pilot's name (a human's own name, else the slot's call sign) in UI frame memory.
static Lyt_String dv_online_name(const DvNet* net, u32 slot) {
    // A dropped or unconnected seat takes its slot's call sign. A slot outside the table gets an
    // empty literal, since there is no call sign to look up.
    if (!dv_online_human(net, slot)) return dv_ui_literal(slot < DV_NET_SLOTS ? dv_pilot_call_sign(slot) : "");
    const String64Bytes* name = &net->slots[slot].name;
    // The copy is cut to at most 63 bytes whatever `len` claims. For example, a stored length of
    // 70 shows 63 bytes.
    return dv_ui_frame_string(name->value, name->len < 63 ? name->len : 63u);
}

// Opens a fixed-role cell and leaves it open: the caller draws the cell's text and then closes it.
// The id is indexed by the row, so the same cell name never collides between rows.
static void dv_online_cell(const char* id, u32 index, Lyt_SizingAxis width) {
    UIWidgetDesc d = {};
    d.id = ui_idi(id, index);
    d.sizing.width = width;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    Lyt__OpenElement();
    ui_widget_submit(&d);
}

// Place comes from the position in `results` (index 0 is first), while name, tag and colour come
// from the slot stored in that entry. An index past the table draws nothing at all, with no row
// element opened.
void dv_ui_online_rows(DvUi* ui, const DvNet* net, u32 index, f32 size, b32 results) {
    if (index >= DV_NET_SLOTS) return;
    const DvNetResult* r = &net->results[index];
    const u32 slot = r->slot;
    const b32 human = dv_online_human(net, slot);
    // Own seat wins over human, so this machine's row is amber even though it is also a human
    // pilot; AI and dropped pilots are dimmed.
    const f32* colour = dv_online_own(net, slot) ? kDvUiOnlineRaceAmber : human ? kText : kDimText;

    Lyt_String time;
    // Only finished entries have a meaningful `time`; the others get a word in its place.
    if (r->finished) {
        char buf[32];
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        dv_format_race_time(&sb, (f64)r->time);
        // `buf` lives on this block's stack, so the text is handed to frame memory before the
        // layout keeps it.
        time = dv_ui_frame_string(sb.buf, (u32)sb.len);
    } else {
        time = dv_ui_literal(results ? "DNF" : "RACING");
    }

    // The row opened here stays open across the four cells and is closed last, after the time
    // cell.
    UIWidgetDesc row = {};
    row.id = ui_idi("NetRow", index);
    row.sizing.width = dv_ui_grow();
    row.childGap = 10;
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&row);

    Lyt_String place;
    // Places are 1-based: index 0 reads "1".
    DV_UI_FORMAT(place, "%", fa_u32(index + 1));
    // Cell widths scale with the font size. At size 15 the place, tag and time cells are 28.5, 51
    // and 97.5 wide, and the name cell takes the rest.
    dv_online_cell("NetRowPlace", index, dv_ui_fixed(1.9f * size));
    dv_ui_text(ui, place, DV_TEXT_MONO, size, colour, 700);
    Lyt__CloseElement();

    dv_online_cell("NetRowName", index, dv_ui_grow());
    dv_ui_text(ui, dv_online_name(net, slot), DV_TEXT_MONO, size, colour, 700);
    Lyt__CloseElement();

    dv_online_cell("NetRowTag", index, dv_ui_fixed(3.4f * size));
    // The tag is drawn at three quarters of the row's size, for example 9 on the board's size 12.
    dv_ui_text(ui, dv_ui_literal(human ? "PILOT" : "AI"), DV_TEXT_MONO, 0.75f * size, human ? kGreen : kDimText, 400);
    Lyt__CloseElement();

    dv_online_cell("NetRowTime", index, dv_ui_fixed(6.5f * size));
    dv_ui_text(ui, time, DV_TEXT_MONO, size, r->finished ? kText : kDimText, 400);
    Lyt__CloseElement();

    Lyt__CloseElement();
}

u32 dv_ui_online_lock_line(char* out, u32 capacity, const DvNet* net) {
    StringBuilder sb;
    sb_init(&sb, out, capacity);
    sb_append_cstr(&sb, "RESULTS LOCK WHEN EVERY PILOT FINISHES");
    if (net->host) {
        // Example: a call timer of 12.6 leaves 32.4 seconds, which reads "32 S". At 50 seconds the
        // difference is negative and reads "0 S".
        const f32 left = (f32)DV_UI_NET_LOCK_SECONDS - net->call_timer;
        sb_append_cstr(&sb, " / ");
        sb_append_uint(&sb, left > 0.0f ? (u32)left : 0u);  // also 0 for a timer that is not a number
        sb_append_cstr(&sb, " S");
    }
    return (u32)sb.len;
}

// Caps the shown rows at the table size, so a larger `result_count` never reads past `results`.
static u32 dv_online_rows_shown(const DvNet* net) {
    return net->result_count < DV_NET_SLOTS ? net->result_count : (u32)DV_NET_SLOTS;
}

// The board floats at the right centre, pulled in by the layout margin at z 50, with a fixed width
// of 330. The spectator bar and note float independently at the bottom centre.
static void dv_online_board(DvUi* ui, const DvNet* net, const DvFlow* flow, const DvHudLayout* layout) {
    UIWidgetDesc d = {};
    d.id = ui_id("NetLiveBoard");
    dv_ui_float_root(&d.floating, DV_AT_RIGHT_CENTER, -layout->margin, 0.0f, 50);
    d.sizing.width = dv_ui_fixed(330.0f);
    d.padding = Lyt_Padding{16, 16, 14, 14};
    d.childGap = 6;
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.backgroundColor = Lyt_Color{9, 16, 25, 215};
    d.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
    d.border.color = Lyt_Color{127, 147, 166, 90};
    d.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&d));
    dv_ui_text(ui, dv_ui_literal("LIVE STANDINGS"), DV_TEXT_MONO, 12.0f, kDvUiOnlineRaceAmber, 700);
    const u32 n = dv_online_rows_shown(net);
    for (u32 i = 0; i < n; ++i) dv_ui_online_rows(ui, net, i, 12.0f, 0);
    // The longest possible line is 38 characters of rule plus " / ", up to ten digits and " S",
    // which is 53 bytes, so 64 bytes is enough.
    char line[64];
    const u32 len = dv_ui_online_lock_line(line, sizeof line, net);
    dv_ui_text(ui, dv_ui_frame_string(line, len), DV_TEXT_MONO, 9.0f, kDimText, 400);
    Lyt__CloseElement();

    // The bar follows `net_follow` and names the followed slot. The LEFT and RIGHT words are
    // labels only; this code reads no input for them.
    if (flow->net_follow) {
        UIWidgetDesc bar = {};
        bar.id = ui_id("NetSpectate");
        dv_ui_float_root(&bar.floating, DV_AT_CENTER_BOTTOM, 0.0f, -(layout->margin + 40.0f), 50);
        bar.layoutDirection = LYT_LEFT_TO_RIGHT;
        bar.childGap = 16;
        bar.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
        bar.padding = Lyt_Padding{22, 22, 12, 12};
        bar.backgroundColor = Lyt_Color{9, 16, 25, 225};
        bar.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
        bar.border.color = dv_ui_lyt_color(kDvUiOnlineRaceAmber);
        bar.border.width = Lyt_BorderWidth{1, 1, 1, 1};
        Lyt__OpenElement();
        ui_widget_submit(dv_ui_pass_through(&bar));
        dv_ui_text(ui, dv_ui_literal("<  LEFT"), DV_TEXT_MONO, 11.0f, kDimText, 400);
        dv_ui_text(ui, dv_ui_literal("SPECTATING"), DV_TEXT_MONO, 11.0f, kDimText, 400);
        dv_ui_text(ui, dv_online_name(net, net->follow_slot), DV_TEXT_MONO, 18.0f, kDvUiOnlineRaceAmber, 700);
        dv_ui_text(ui, dv_ui_literal("RIGHT  >"), DV_TEXT_MONO, 11.0f, kDimText, 400);
        Lyt__CloseElement();
    }

    if (net->spectating) {
        UIWidgetDesc note = {};
        note.id = ui_id("NetSpectateNote");
        // The note sits 96 above the margin, while the bar sits 40 above it, so when both show the
        // note stays above the bar.
        dv_ui_float_root(&note.floating, DV_AT_CENTER_BOTTOM, 0.0f, -(layout->margin + 96.0f), 50);
        note.padding = Lyt_Padding{14, 14, 8, 8};
        note.backgroundColor = Lyt_Color{9, 16, 25, 200};
        note.cornerRadius = Lyt_CornerRadius{6, 6, 6, 6};
        Lyt__OpenElement();
        ui_widget_submit(dv_ui_pass_through(&note));
        dv_ui_text(ui, dv_ui_literal("RACE IN PROGRESS / YOU GET A SEAT IN THE NEXT RACE"), DV_TEXT_MONO, 11.0f, kGreen,
                   700);
        Lyt__CloseElement();
    }
}

// Drawn at z 80, above the board's 50. The scrim covers the whole layout so the HUD beneath is
// darkened.
static void dv_online_results(EcsWorld* w, DvUi* ui, const DvNet* net, const DvHudLayout* layout,
                              const InputSystem* input) {
    UIWidgetDesc scrim = {};
    scrim.id = ui_id("NetResultsScrim");
    scrim.sizing.width = dv_ui_fixed(layout->width);
    scrim.sizing.height = dv_ui_fixed(layout->height);
    scrim.backgroundColor = Lyt_Color{4, 9, 16, 170};
    dv_ui_float_root(&scrim.floating, DV_AT_LEFT_TOP, 0.0f, 0.0f, 80);
    scrim.floating.pointerCaptureMode = 0;  // nothing beneath can be clicked
    Lyt__OpenElement();
    ui_widget_submit(&scrim);
    Lyt__CloseElement();

    UIWidgetDesc p = {};
    p.id = ui_id("NetResults");
    dv_ui_float_root(&p.floating, DV_AT_CENTER_CENTER, 0.0f, 0.0f, 80);
    p.floating.pointerCaptureMode = 0;
    // The panel width is min(width − 32, 560), floored at 0. For example, a 400-wide layout gives
    // 368 and a 1920-wide one gives 560.
    const f32 width = layout->width - 32.0f < 560.0f ? layout->width - 32.0f : 560.0f;
    p.sizing.width = dv_ui_fixed(width > 0.0f ? width : 0.0f);
    p.padding = Lyt_Padding{32, 32, 28, 28};
    p.childGap = 10;
    p.layoutDirection = LYT_TOP_TO_BOTTOM;
    p.backgroundColor = Lyt_Color{14, 20, 27, 240};
    p.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
    p.border.color = dv_ui_lyt_color(kDvUiOnlineRaceAmber);
    p.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    Lyt__OpenElement();
    ui_widget_submit(&p);

    // `results[0]` is always filled here, because the caller returns early when `result_count` is
    // 0.
    const u32 winner = net->results[0].slot;
    Lyt_String title;
    // For a spectator `dv_online_own` is false, so a host win at slot 0 reads as the host's name
    // winning.
    if (dv_online_own(net, winner)) {
        title = dv_ui_literal("YOU WIN");
    } else {
        const Lyt_String name = dv_online_name(net, winner);
        DV_UI_FORMAT(title, "% WINS", fa_str(name.chars, (u32)name.length));
    }
    dv_ui_text(ui, title, DV_TEXT_DISPLAY, 34.0f, kDvUiOnlineRaceAmber, 900);
    dv_ui_text(ui, dv_ui_literal("ONLINE RACE RESULTS"), DV_TEXT_MONO, 11.0f, kDimText, 400);
    const u32 n = dv_online_rows_shown(net);
    for (u32 i = 0; i < n; ++i) dv_ui_online_rows(ui, net, i, 15.0f, 1);

    UIWidgetDesc spacer = {};
    spacer.sizing.width = dv_ui_grow();
    spacer.sizing.height = dv_ui_fixed(8.0f);
    Lyt__OpenElement();
    ui_widget_submit(&spacer);
    Lyt__CloseElement();

    // Only the host chooses: 1 asks for the same race again, 0 for a new race back in the lobby.
    // Guests only see the waiting line.
    if (net->host) {
        if (dv_ui_button(ui, input, "NetAgain", "RACE AGAIN    >", 1, 1)) dv_net_send_next_race(w, 1);
        if (dv_ui_button(ui, input, "NetNewRace", "NEW RACE / BACK TO LOBBY", 0, 1)) dv_net_send_next_race(w, 0);
    } else {
        dv_ui_text(ui, dv_ui_literal("WAITING FOR THE HOST: RACE AGAIN OR NEW RACE"), DV_TEXT_MONO, 11.0f, kText, 700);
    }
    // Anyone may leave. The RESTART bit and the lobby leave are each applied only if that resource
    // exists, so a missing one skips its half alone.
    if (dv_ui_button(ui, input, "NetLeave", "LEAVE", 0, 1)) {
        DvActions* actions = dv_online_race_res<DvActions>(w, "DvActions");
        if (actions) actions->pressed |= DV_ACT_RESTART;
        DvSteam* steam = dv_online_race_res<DvSteam>(w, "DvSteam");
        if (steam) dv_steam_leave_lobby(steam);
    }
    Lyt__CloseElement();
}

void dv_ui_online_race(EcsWorld* w, DvUi* ui, const DvHudLayout* layout, const InputSystem* input) {
    const DvFlow* flow = dv_online_race_res<DvFlow>(w, "DvFlow");
    const DvNet* net = dv_online_race_res<DvNet>(w, "DvNet");
    // Nothing is drawn without both resources, outside a lobby flow, with the netcode off, before
    // a race id is set, or with no results yet.
    if (!flow || !net || !flow->lobby) return;
    if (net->mode == DV_NET_OFF || net->race_id == 0 || net->result_count == 0) return;
    const u32 state = flow->state;
    // PAUSED passes this gate, but while paused only a called race or spectating draws anything.
    if (state != DV_FLOW_RACING && state != DV_FLOW_PAUSED && state != DV_FLOW_RESULTS) return;
    // A called race always shows the results panel, whatever the flow state. Otherwise the board
    // shows only once this machine is in the results state or is watching.
    if (net->race_called)
        dv_online_results(w, ui, net, layout, input);
    else if (state == DV_FLOW_RESULTS || net->spectating)
        dv_online_board(ui, net, flow, layout);
}
