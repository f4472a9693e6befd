/*
 * Draws the online race page and drives the Steam lobby from it. dv_ui_online_lobby picks a view
 * from the DvSteam resource's state: an offline notice, a cancel screen while creating or joining,
 * the browser when in no lobby, the lobby view once unlocked, else the password view. The host's
 * lap, mode and AI choices are written to s->settings and, when changed, published as lobby data
 * under world, laps, items and ai. Each member's readiness travels as its own ready data of 0 or
 * 1, and every button also takes the caller's interactive flag.
 */
#include "dravella/dv_ui_online.h"

#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_steam.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_password.h"
#include "engine/ecs/ecs_entity.h"
#include "lib/log.h"

using namespace dv_ui_colour;

namespace {

// Falls back to an empty name when the world has no info or no name.
const char* lobby_world_name(u32 world) {
    DvWorldInfo info;
    const DvWorldInfo* i = dv_world_info(&info, world);
    return i && i->name ? i->name : "";
}

void note(const DvUi* ui, const char* text) { dv_ui_text(ui, dv_ui_literal(text), DV_TEXT_MONO, 10, kDimText, 400); }
void notice(const DvUi* ui, const char* text) { dv_ui_text(ui, dv_ui_literal(text), DV_TEXT_MONO, 12, kOrange, 700); }
void heading(const DvUi* ui, const char* text) { dv_ui_text(ui, dv_ui_literal(text), DV_TEXT_MONO, 11, kText, 700); }
// Prints nothing while the status string is empty.
void status_line(const DvUi* ui, const DvSteam* s, const f32 colour[4]) {
    if (s->status.len) dv_ui_text(ui, dv_ui_frame_string(s->status.value, s->status.len), DV_TEXT_MONO, 11, colour, 700);
}

// A member's or friend's name: the own persona, the friend's persona name, else "PILOT".
const char* lobby_name(DvSteam* s, SteamId id) {
    if (id == s->own_id) return s->persona.value;
    const char* n = s->api.SteamAPI_ISteamFriends_GetFriendPersonaName(s->friends, id);
    return n && n[0] ? n : "PILOT";
}

const char* member_data(DvSteam* s, SteamId member, const char* key) {
    const char* v = s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(s->matchmaking, s->lobby_id, member, key);
    // A missing member value reads as the empty string, so callers can test its first character
    // without a null check.
    return v ? v : "";
}

// Builds the widget id from id and index (LobbyList and 3 give LobbyList3) and copies the label,
// cut to 159 characters and NUL-terminated, into frame storage, so dv_ui_button gets a terminated
// string that is not this stack buffer.
b32 button_at(DvUi* ui, const InputSystem* input, const char* id, u32 index, Lyt_String label, b32 primary, b32 enabled) {
    char name[48];
    KX_FORMAT_ARGS(args, fa_cstr(id), fa_u32(index));
    format_text_simple(name, sizeof name, "%%", &args);
    char text[160];
    const u32 n = (u32)label.length < sizeof text - 1 ? (u32)label.length : (u32)sizeof text - 1;
    memcpy(text, label.chars, n);
    text[n] = 0;
    return dv_ui_button(ui, input, name, (const char*)ui_frame_copy(text, n + 1), primary, enabled);
}

void publish_settings(DvSteam* s) {
    // Only the owner inside a lobby writes lobby data; items is stored as 0 or 1.
    if (s->lobby_state != DV_STEAM_LOBBY_IN || !s->is_owner) return;
    dv_lobby_set_number(s, "world", s->settings.world);
    dv_lobby_set_number(s, "laps", s->settings.laps);
    dv_lobby_set_number(s, "items", s->settings.items ? 1u : 0u);
    dv_lobby_set_number(s, "ai", s->settings.ai);
}

void view_browser(EcsWorld* w, DvUi* ui, DvSteam* s, const InputSystem* input, b32 on, u32 world_id) {
    note(ui, "UP TO 8 PILOTS / AI FILLS EMPTY SLOTS");
    if (dv_ui_button(ui, input, "LobbyHost", "HOST A LOBBY    >", 0, on)) dv_ui_lobby_host(s, world_id);
    if (dv_ui_button(ui, input, "LobbyVisibility",
                     s->friends_only ? "VISIBILITY  FRIENDS ONLY" : "VISIBILITY  PUBLIC / IN BROWSER", 0, on))
        s->friends_only = s->friends_only ? 0u : 1u;
    dv_ui_password_field(w, ui, input, "PASSWORD (OPTIONAL, BEFORE YOU HOST)");
    const Lyt_String typed = ui_text_field_text(&ui->lobby_text_field);
    // The typed password is copied into s->password every frame, cut to 63 characters.
    fixed_string64_set_len(&s->password, typed.chars, (u32)(typed.length < 63 ? typed.length : 63));

    // Header row: the title on the left, a growing spacer, then a 120-wide box holding the refresh
    // button on the right.
    UIWidgetDesc row = {};
    row.id = ui_id("LobbyBrowserHead");
    row.sizing.width = dv_ui_grow();
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    Lyt__OpenElement();
    ui_widget_submit(&row);
    heading(ui, "SERVER BROWSER");
    UIWidgetDesc spacer = {};
    spacer.id = ui_id("LobbyBrowserSpacer");
    spacer.sizing.width = dv_ui_grow();
    Lyt__OpenElement();
    ui_widget_submit(&spacer);
    Lyt__CloseElement();
    UIWidgetDesc box = {};
    box.id = ui_id("LobbyRefreshBox");
    box.sizing.width = dv_ui_fixed(120);
    Lyt__OpenElement();
    ui_widget_submit(&box);
    if (dv_ui_button(ui, input, "LobbyRefresh", s->list_call ? "SEARCHING..." : "REFRESH", 0, on))
        dv_steam_request_lobby_list(s);
    Lyt__CloseElement();
    Lyt__CloseElement();

    // Rows stop at both the reported count and the list's capacity; a lobby already holding 8
    // pilots gets a disabled row.
    for (u32 i = 0; i < s->lobby_list_count && i < DV_STEAM_LOBBY_LIST; ++i) {
        const DvLobbyListEntry* e = &s->lobby_list[i];
        char label[160];
        const u32 n = dv_ui_lobby_row_label(label, sizeof label, e);
        if (button_at(ui, input, "LobbyList", i, dv_ui_frame_string(label, n), 0, on && e->pilots < 8))
            dv_steam_join_lobby(s, e->lobby);
    }
    if (s->lobby_list_count == 0) note(ui, s->list_call ? "SEARCHING FOR LOBBIES..." : "NO OPEN LOBBIES / HOST ONE");

    heading(ui, "FRIENDS IN LOBBIES");
    for (u32 i = 0; i < s->friend_lobby_count && i < DV_STEAM_FRIEND_LOBBIES; ++i) {
        Lyt_String label;
        DV_UI_FORMAT(label, "JOIN  %    >", fa_cstr(lobby_name(s, s->friend_lobby_friends[i])));
        if (button_at(ui, input, "LobbyJoin", i, label, 0, on)) dv_steam_join_lobby(s, s->friend_lobby_ids[i]);
    }
    if (s->friend_lobby_count == 0) note(ui, "NONE RIGHT NOW");
    status_line(ui, s, kOrange);
}

void view_lobby(DvUi* ui, DvSteam* s, const InputSystem* input, b32 on) {
    // A negative member count reads as 0.
    const i32 members = s->api.SteamAPI_ISteamMatchmaking_GetNumLobbyMembers(s->matchmaking, s->lobby_id);
    const u32 count = members > 0 ? (u32)members : 0u;
    Lyt_String text;
    DV_UI_FORMAT(text, "% LOBBY  /  % OF % PILOTS", fa_cstr(s->is_owner ? "YOUR" : "FRIEND'S"), fa_u32(count), fa_u32(8));
    dv_ui_text(ui, text, DV_TEXT_MONO, 12, kOrange, 700);
    DV_UI_FORMAT(text, "WORLD  %", fa_cstr(lobby_world_name(s->settings.world)));
    dv_ui_text(ui, text, DV_TEXT_MONO, 13, kText, 700);
    if (s->is_owner) note(ui, "PICK THE WORLD FROM THE CARDS BELOW");

    const b32 host_on = on && s->is_owner;
    b32 changed = 0;
    if (s->settings.laps == 1) text = dv_ui_literal("LAPS        1 / SPRINT");
    else DV_UI_FORMAT(text, "LAPS        %", fa_u32(s->settings.laps));
    // Only the owner's setting buttons are live; each change sets changed so the settings are
    // published once, after all three rows.
    if (button_at(ui, input, "LobbyLaps", 0, text, 0, host_on)) s->settings.laps = dv_ui_lobby_next_laps(s->settings.laps), changed = 1;
    if (dv_ui_button(ui, input, "LobbyItems", s->settings.items ? "MODE        CHAOS / ITEMS ON" : "MODE        PURE / ITEMS OFF",
                     0, host_on))
        s->settings.items = s->settings.items ? 0u : 1u, changed = 1;
    static const char* const kAi[3] = {"AI RIVALS   EASY", "AI RIVALS   MEDIUM", "AI RIVALS   EXPERT"};
    // Any ai value other than 0 or 2 shows as MEDIUM.
    if (dv_ui_button(ui, input, "LobbyAi", kAi[s->settings.ai == 0 ? 0 : (s->settings.ai == 2 ? 2 : 1)], 0, host_on))
        s->settings.ai = dv_ui_lobby_next_ai(s->settings.ai), changed = 1;
    if (changed) publish_settings(s);

    heading(ui, "PILOTS");
    const SteamId owner = s->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(s->matchmaking, s->lobby_id);
    u32 waiting = 0;
    b32 own_ready = 0;
    // The owner always counts as ready, and waiting counts only admitted members not yet ready, so
    // members shown as LOCKED never hold back the start. own_ready takes the raw flag alone.
    for (u32 i = 0; i < count; ++i) {
        const SteamId member = s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(s->matchmaking, s->lobby_id, (i32)i);
        const b32 admitted = dv_lobby_admits(s, member);
        const b32 flag = member_data(s, member, "ready")[0] == '1';
        const b32 ready = member == owner || flag;
        if (member == s->own_id) own_ready = flag;
        if (admitted && !ready) ++waiting;
        const char* state = member == owner ? "HOST " : (!admitted ? "LOCKED" : (ready ? "READY" : "  ...  "));
        DV_UI_FORMAT(text, "% %  %", fa_cstr(member == s->own_id ? ">" : " "), fa_cstr(state),
                     fa_cstr(lobby_name(s, member)));
        dv_ui_text(ui, text, DV_TEXT_MONO, 11, ready ? kGreen : kDimText, 400);
    }

    // Opening or closing the invite list also resets its timer.
    if (dv_ui_button(ui, input, "LobbyInvite", s->invite_panel ? "INVITE FRIENDS    -" : "INVITE FRIENDS    +", s->invite_panel != 0,
                     on)) {
        s->invite_panel = s->invite_panel ? 0u : 1u;
        s->invite_timer = 0.0f;
    }
    if (s->invite_panel) {
        for (u32 i = 0; i < s->invite_count && i < DV_STEAM_INVITE_LIST; ++i) {
            const char* name = lobby_name(s, s->invite_ids[i]);
            DV_UI_FORMAT(text, "%  %", fa_cstr(s->invite_sent[i] ? "INVITED " : "INVITE  "), fa_cstr(name));
            // A row already invited is disabled; the lobby state and index are checked again
            // before the invite call.
            if (!button_at(ui, input, "LobbyInviteUser", i, text, s->invite_in_game[i] != 0, on && !s->invite_sent[i])) continue;
            if (s->lobby_state != DV_STEAM_LOBBY_IN || i >= s->invite_count) continue;
            const b32 sent = s->api.SteamAPI_ISteamMatchmaking_InviteUserToLobby(s->matchmaking, s->lobby_id, s->invite_ids[i]);
            s->invite_sent[i] = sent ? 1u : 0u;
            // A sent invite is recorded in invited only while there is room there; past that it is
            // sent but not recorded.
            if (sent && s->invited_count < DV_STEAM_INVITED) s->invited[s->invited_count++] = s->invite_ids[i];
            LOG_WARN("dravella", "steam: invite % %", fa_cstr(name), fa_cstr(sent ? "sent" : "failed"));
        }
        if (s->invite_count == 0) note(ui, "NO FRIENDS ONLINE");
    }
    note(ui, "HIGHLIGHTED: ALREADY IN VORTHANE");

    if (s->is_owner) {
        if (s->password.len) note(ui, "PASSWORD ON / INVITED FRIENDS SKIP IT");
        if (dv_ui_button(ui, input, "LobbyVisibilityIn", s->friends_only ? "VISIBILITY  FRIENDS ONLY" : "VISIBILITY  PUBLIC", 0, on)) {
            s->friends_only = s->friends_only ? 0u : 1u;
            // The flag always toggles, but the lobby type is changed only while in a lobby.
            if (s->lobby_state == DV_STEAM_LOBBY_IN)
                s->api.SteamAPI_ISteamMatchmaking_SetLobbyType(s->matchmaking, s->lobby_id,
                                                               s->friends_only ? STEAM_LOBBY_FRIENDS_ONLY : STEAM_LOBBY_PUBLIC);
        }
        char label[48];
        const u32 n = dv_ui_lobby_start_label(label, sizeof label, waiting);
        // Start is primary and enabled only once no admitted pilot is waiting.
        if (button_at(ui, input, "LobbyStart", 0, dv_ui_frame_string(label, n), waiting == 0, on && waiting == 0))
            dv_lobby_start_race(s);
    } else {
        // A guest toggles its own ready data between 1 and 0, and only while in a lobby.
        if (dv_ui_button(ui, input, "LobbyReady", own_ready ? "READY  /  TAP TO CANCEL" : "READY UP    >", own_ready, on) &&
            s->lobby_state == DV_STEAM_LOBBY_IN)
            s->api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData(s->matchmaking, s->lobby_id, "ready", own_ready ? "0" : "1");
        note(ui, "THE HOST STARTS THE RACE");
    }
    if (dv_ui_button(ui, input, "LobbyLeave", "LEAVE LOBBY", 0, on)) dv_steam_leave_lobby(s);
    note(ui, "ONLINE RACES EARN NO CAREER POINTS");
}

void view_locked(EcsWorld* w, DvUi* ui, DvSteam* s, const InputSystem* input, b32 on) {
    // The verdict runs first and may leave the lobby; the view then stops so that the caller can
    // show the browser in the same frame.
    dv_ui_lobby_verdict(s, ui);
    if (s->lobby_state != DV_STEAM_LOBBY_IN) return;  // the last try left the lobby
    notice(ui, "LOCKED LOBBY");
    note(ui, "ENTER THE HOST'S PASSWORD TO TAKE A SEAT");
    const UITextFieldResult r = dv_ui_password_field(w, ui, input, "PASSWORD");
    const b32 clicked = dv_ui_button(ui, input, "LobbyUnlock", "UNLOCK    >", 1, on);
    // Unlocks on a click, or on Enter in the field when interactive, but never while an earlier
    // proof is still pending.
    if ((clicked || (on && r.submitted)) && !s->proof_waiting) {
        const Lyt_String typed = ui_text_field_text(&ui->lobby_text_field);
        dv_ui_lobby_unlock(s, typed.chars, (u32)typed.length);
    }
    status_line(ui, s, kRed);
    if (dv_ui_button(ui, input, "LobbyLeave", "LEAVE LOBBY", 0, on)) dv_steam_leave_lobby(s);
}

}  // namespace

// Odd counts cycle 1, 3, 5, 7, 1; any count of 7 or more returns to 1, and an even count below 7
// steps by 2 (0 gives 2).
u32 dv_ui_lobby_next_laps(u32 laps) { return laps >= 7 ? 1u : (laps == 1 ? 3u : laps + 2u); }
// AI levels cycle 0, 1, 2, 0.
u32 dv_ui_lobby_next_ai(u32 ai) { return (ai + 1u) % 3u; }

// Hosting needs Steam ready and no lobby; the defaults of 3 laps, items on and ai 1 apply only
// while laps is still 0, so earlier choices survive a second hosting.
void dv_ui_lobby_host(DvSteam* s, u32 world_id) {
    if (!s || s->state != DV_STEAM_READY || s->lobby_state != DV_STEAM_LOBBY_NONE) return;
    s->settings.world = world_id;
    if (s->settings.laps == 0) {
        s->settings.laps = 3;
        s->settings.items = 1;
        s->settings.ai = 1;
    }
    dv_steam_create_lobby(s);
}

// Gives rows like "[LOCKED] NAME  3/8  WORLD  3L  PURE"; a lobby mid-race shows RACING in place of
// its mode.
u32 dv_ui_lobby_row_label(char* out, u32 capacity, const DvLobbyListEntry* e) {
    const char* mode = e->racing ? "RACING" : (e->items ? "CHAOS" : "PURE");
    KX_FORMAT_ARGS(args, fa_cstr(e->locked ? "[LOCKED] " : ""), fa_cstr(e->host.value), fa_u32(e->pilots),
                   fa_cstr(lobby_world_name(e->world)), fa_u32(e->laps), fa_cstr(mode));
    const u64 n = format_text_simple(out, capacity, "%%  %/8  %  %L  %", &args);
    // The returned length is clamped to capacity - 1.
    return (u32)(n < capacity ? n : capacity - 1);
}

// 0 waiting gives START RACE; 1 gives WAITING FOR 1 PILOT and 2 gives WAITING FOR 2 PILOTS.
u32 dv_ui_lobby_start_label(char* out, u32 capacity, u32 waiting) {
    if (waiting == 0) {
        KX_FORMAT_ARGS(args, fa_cstr("START RACE    >"));
        return (u32)format_text_simple(out, capacity, "%", &args);
    }
    KX_FORMAT_ARGS(args, fa_u32(waiting), fa_cstr(waiting == 1 ? "" : "S"));
    const u64 n = format_text_simple(out, capacity, "WAITING FOR % PILOT%", &args);
    return (u32)(n < capacity ? n : capacity - 1);
}

void dv_ui_online_lobby(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, u32 world_id) {
    dv_ui_text(ui, dv_ui_literal("ONLINE RACE"), DV_TEXT_DISPLAY, 24, kText, 900);
    // A null world leaves no resource, which shows as Steam offline.
    DvSteam* s = w ? (DvSteam*)ecs_resource_get(w, ecs_resource_find(w, "DvSteam")) : nullptr;
    if (!s || s->state != DV_STEAM_READY) {
        notice(ui, "STEAM IS OFFLINE");
        note(ui, "START STEAM, LOG IN, THEN RELAUNCH THE GAME");
        return;
    }
    if (s->lobby_state == DV_STEAM_LOBBY_CREATING || s->lobby_state == DV_STEAM_LOBBY_JOINING) {
        notice(ui, s->lobby_state == DV_STEAM_LOBBY_CREATING ? "CREATING LOBBY..." : "JOINING LOBBY...");
        if (dv_ui_button(ui, input, "LobbyCancel", "CANCEL", 0, interactive)) dv_steam_leave_lobby(s);
        return;
    }
    if (s->lobby_state == DV_STEAM_LOBBY_NONE) return view_browser(w, ui, s, input, interactive, world_id);
    if (s->unlocked) return view_lobby(ui, s, input, interactive);
    view_locked(w, ui, s, input, interactive);
    // When the verdict has just left a locked lobby, the browser follows in the same frame, so the
    // page is not left with only the verdict.
    if (s->lobby_state == DV_STEAM_LOBBY_NONE) view_browser(w, ui, s, input, interactive, world_id);
}
