// The once-a-frame Steam work and the callbacks it pumps.
//
// Callback records are outside input: each is used only when its size covers the record, the
// connect text of a join request only when it ends inside the record, and a networking session is
// accepted only from a peer that belongs in this lobby's race (the owner accepts the members it
// admits, a member accepts the owner).
#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_steam.h"
#include "dravella/dv_ui.h"
#include "engine/ecs/ecs_entity.h"
#include "lib/log.h"

namespace {

// Caps how many friends one pass walks, so a very large friends list costs at most 1000 Steam
// lookups per pass.
const u32 kFriendWalk = 1000;

// Looks up a named ECS resource and casts it to T. It returns nullptr for a null world or a name
// that is not registered (negative id); the cast relies on the caller naming the resource's real
// type.
template <typename T>
T* dv_steam_res(EcsWorld* w, const char* name) {
    if (!w) return nullptr;
    const i32 id = ecs_resource_find(w, name);
    return id < 0 ? nullptr : (T*)ecs_resource_get(w, id);
}

// Walks the lobby's members by index with one Steam call per member and returns 1 at the first id
// that equals `id`.
b32 dv_steam_is_member(DvSteam* s, SteamId id) {
    const u32 n = dv_steam_member_count(s);
    for (u32 m = 0; m < n; ++m)
        if (s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(s->matchmaking, s->lobby_id, (i32)m) == id)
            return 1;
    return 0;
}

// Whether a peer asking for a session belongs in this lobby's race.
b32 dv_steam_session_allowed(DvSteam* s, SteamId peer) {
    // Refused outside a lobby, for an unset id, and for this player's own id.
    if (s->lobby_state != DV_STEAM_LOBBY_IN || peer == 0 || peer == s->own_id) return 0;
    const SteamId owner = s->api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(s->matchmaking, s->lobby_id);
    // As owner, the peer must be in Steam's member list and also pass dv_lobby_admits. As a
    // member, only the owner is allowed, so a request from another member of the same lobby gets
    // 0.
    if (owner == s->own_id) return dv_steam_is_member(s, peer) && dv_lobby_admits(s, peer);
    return peer == owner;
}

// Matches a completed call's handle against the pending list call or lobby call and reads its
// result record. `failed` starts true, so a read counts only when GetAPICallResult returns true
// and clears it.
void dv_steam_call_completed(DvSteam* s, const SteamCallCompleted* done) {
    bool failed = true;
    // list_call is cleared before the read, so a list result that cannot be read still ends that
    // request, and the function returns either way.
    if (s->list_call != 0 && s->list_call == done->call) {
        s->list_call = 0;
        SteamLobbyMatchList list = {};
        if (s->api.SteamAPI_ManualDispatch_GetAPICallResult(s->pipe, done->call, &list, sizeof list,
                                                            STEAM_CB_LOBBY_MATCH_LIST, &failed) &&
            !failed)
            dv_steam_lobby_list_results(s, list.lobbies_matching);
        return;
    }
    // Drops completions of calls that are not pending, and any completion once lobby_state is
    // DV_STEAM_LOBBY_IN, so an enter already handled through the direct 504 callback is not acted
    // on twice.
    if (s->lobby_call == 0 || s->lobby_call != done->call || s->lobby_state == DV_STEAM_LOBBY_IN) return;
    // The completion's callback id picks the record: 513 for a create, 504 for a join. Any other
    // id does nothing and leaves lobby_call set.
    if (done->callback == STEAM_CB_LOBBY_CREATED) {
        SteamLobbyCreated created = {};
        const bool read = s->api.SteamAPI_ManualDispatch_GetAPICallResult(s->pipe, done->call, &created,
                                                                          sizeof created, STEAM_CB_LOBBY_CREATED,
                                                                          &failed);
        if (read && !failed && created.result == STEAM_RESULT_OK) dv_steam_enter_lobby(s, created.lobby);
        else dv_steam_lobby_failed(s, "COULD NOT CREATE A LOBBY");
    } else if (done->callback == STEAM_CB_LOBBY_ENTER) {
        SteamLobbyEnter entered = {};
        const bool read = s->api.SteamAPI_ManualDispatch_GetAPICallResult(s->pipe, done->call, &entered,
                                                                          sizeof entered, STEAM_CB_LOBBY_ENTER,
                                                                          &failed);
        if (read && !failed && entered.response == STEAM_CHAT_RESPONSE_SUCCESS) dv_steam_enter_lobby(s, entered.lobby);
        else dv_steam_lobby_failed(s, "COULD NOT JOIN");
    }
}

// Counts friend_timer down by dt and, outside a lobby, every 2 seconds rebuilds the list of
// friends playing this app who are in a lobby, stopping at DV_STEAM_FRIEND_LOBBIES entries.
void dv_steam_friend_scan(DvSteam* s, f32 dt) {
    s->friend_timer -= dt;
    if (s->lobby_state == DV_STEAM_LOBBY_IN || s->friend_timer > 0.0f) return;
    s->friend_timer = 2.0f;
    // Both counts are zeroed before the walk, so a failed or empty friends list leaves no stale
    // entries; friend_lobby_count2 then follows the count after each add.
    s->friend_lobby_count = 0;
    s->friend_lobby_count2 = 0;
    const i32 total = s->api.SteamAPI_ISteamFriends_GetFriendCount(s->friends, STEAM_FRIEND_FLAG_IMMEDIATE);
    // A zero or negative count gives 0 and a large one is clamped; for example, 2500 friends walk
    // 1000.
    const u32 n = total > 0 ? ((u32)total < kFriendWalk ? (u32)total : kFriendWalk) : 0;
    for (u32 i = 0; i < n && s->friend_lobby_count < DV_STEAM_FRIEND_LOBBIES; ++i) {
        const SteamId f = s->api.SteamAPI_ISteamFriends_GetFriendByIndex(s->friends, (i32)i, STEAM_FRIEND_FLAG_IMMEDIATE);
        SteamFriendGameInfo info = {};
        if (!s->api.SteamAPI_ISteamFriends_GetFriendGamePlayed(s->friends, f, &info)) continue;
        // The application id is the low 24 bits: a game_id of 0x1000000000ABCDE compares 0x0ABCDE
        // with DV_STEAM_APP_ID.
        if ((info.game_id & 0xffffffull) != DV_STEAM_APP_ID || info.lobby == 0) continue;
        s->friend_lobby_friends[s->friend_lobby_count] = f;
        s->friend_lobby_ids[s->friend_lobby_count] = info.lobby;
        s->friend_lobby_count += 1;
        s->friend_lobby_count2 = s->friend_lobby_count;
    }
}

// While in a lobby with the invite panel open, rebuilds the invite list every 3 seconds. Pass 0
// lists online friends in this game and pass 1 lists the other online friends; a persona state of
// 0 is skipped.
void dv_steam_invite_list(DvSteam* s, f32 dt) {
    s->invite_timer -= dt;
    if (s->lobby_state != DV_STEAM_LOBBY_IN || !s->invite_panel || s->invite_timer > 0.0f) return;
    s->invite_timer = 3.0f;
    // Snapshots the old ids and sent marks before the arrays are overwritten. old_count is clamped
    // to the array size.
    SteamId old_ids[DV_STEAM_INVITE_LIST];
    u32 old_sent[DV_STEAM_INVITE_LIST];
    const u32 old_count = s->invite_count < (u32)DV_STEAM_INVITE_LIST ? s->invite_count : (u32)DV_STEAM_INVITE_LIST;
    memcpy(old_ids, s->invite_ids, sizeof old_ids);
    memcpy(old_sent, s->invite_sent, sizeof old_sent);
    s->invite_count = 0;
    const i32 total = s->api.SteamAPI_ISteamFriends_GetFriendCount(s->friends, STEAM_FRIEND_FLAG_IMMEDIATE);
    const u32 n = total > 0 ? ((u32)total < kFriendWalk ? (u32)total : kFriendWalk) : 0;
    for (u32 pass = 0; pass < 2; ++pass) {
        for (u32 i = 0; i < n && s->invite_count < DV_STEAM_INVITE_LIST; ++i) {
            const SteamId f =
                s->api.SteamAPI_ISteamFriends_GetFriendByIndex(s->friends, (i32)i, STEAM_FRIEND_FLAG_IMMEDIATE);
            if (s->api.SteamAPI_ISteamFriends_GetFriendPersonaState(s->friends, f) == 0) continue;
            SteamFriendGameInfo info = {};
            const b32 in_game = s->api.SteamAPI_ISteamFriends_GetFriendGamePlayed(s->friends, f, &info) &&
                                (info.game_id & 0xffffffull) == DV_STEAM_APP_ID;
            if (in_game != (pass == 0)) continue;
            const u32 k = s->invite_count++;
            s->invite_ids[k] = f;
            s->invite_in_game[k] = in_game ? 1u : 0u;
            s->invite_sent[k] = 0;
            // Carries the sent mark over by id, so a friend who moves from old slot 5 to slot 2
            // keeps the mark.
            for (u32 j = 0; j < old_count; ++j)
                if (old_ids[j] == f) s->invite_sent[k] = old_sent[j];
        }
    }
}

}  // namespace

// Acts on one pumped callback only while Steam is ready and the record pointer and size are
// usable. Each case checks the size before copying, so a short record is dropped.
void dv_steam_dispatch(EcsWorld* w, DvSteam* s, const SteamCallbackMsg* msg) {
    (void)w;
    if (!s || s->state != DV_STEAM_READY || !msg || !msg->param || msg->param_size < 0) return;
    const u32 size = (u32)msg->param_size;
    switch (msg->callback) {
        case STEAM_CB_RICH_PRESENCE_JOIN_REQUESTED: {
            // Fewer than 9 bytes leaves no text after the 8-byte friend id. The search is clamped
            // to 256 bytes; for example, a size of 20 searches 12.
            if (size < 9) return;
            // The connect text counts only when its NUL lies inside the record.
            const u32 text_bytes = size - 8 < 256 ? size - 8 : 256;
            const char* text = (const char*)msg->param + 8;
            if (!memchr(text, 0, text_bytes)) return;
            LOG_WARN("dravella", "steam: join from the friends list: %", fa_cstr(text));
            const SteamId lobby = dv_steam_parse_lobby_id(text);
            // A parse result of 0 means no lobby id was found, so nothing is joined.
            if (lobby != 0) dv_steam_join_lobby(s, lobby);
            return;
        }
        case STEAM_CB_NET_SESSION_REQUEST: {
            if (size < sizeof(SteamNetSessionRequest)) return;
            SteamNetSessionRequest request;
            // The record is copied into a local, so its fields are read aligned and only from the
            // checked bytes.
            memcpy(&request, msg->param, sizeof request);
            // Only identities carrying a Steam id are considered.
            if (request.remote.type != STEAM_IDENTITY_STEAM_ID) return;
            if (!dv_steam_session_allowed(s, request.remote.steam_id64)) return;
            s->api.SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser(s->net_messages, &request.remote);
            return;
        }
        case STEAM_CB_LOBBY_JOIN_REQUESTED: {
            if (size < sizeof(SteamLobbyJoinRequested)) return;
            SteamLobbyJoinRequested request;
            memcpy(&request, msg->param, sizeof request);
            LOG_WARN("dravella", "steam: invite accepted");
            dv_steam_join_lobby(s, request.lobby);
            return;
        }
        case STEAM_CB_LOBBY_ENTER: {
            if (size < sizeof(SteamLobbyEnter)) return;
            // The direct 504 acts only while creating or joining; its response code chooses the
            // failure text.
            if (s->lobby_state != DV_STEAM_LOBBY_CREATING && s->lobby_state != DV_STEAM_LOBBY_JOINING) return;
            SteamLobbyEnter entered;
            memcpy(&entered, msg->param, sizeof entered);
            if (entered.response == STEAM_CHAT_RESPONSE_SUCCESS) dv_steam_enter_lobby(s, entered.lobby);
            else if (entered.response == STEAM_CHAT_RESPONSE_DOESNT_EXIST) dv_steam_lobby_failed(s, "LOBBY IS GONE");
            else if (entered.response == STEAM_CHAT_RESPONSE_FULL) dv_steam_lobby_failed(s, "LOBBY IS FULL");
            else dv_steam_lobby_failed(s, "COULD NOT JOIN");
            return;
        }
        case STEAM_CB_CALL_COMPLETED: {
            if (size < sizeof(SteamCallCompleted)) return;
            SteamCallCompleted done;
            memcpy(&done, msg->param, sizeof done);
            dv_steam_call_completed(s, &done);
            return;
        }
        default:
            return;
    }
}

// Runs RunFrame, then drains callbacks, freeing each one right after dispatch because its record
// is valid only until then. It then updates typing, runs the scans and the lobby list refresh, and
// finishes with lobby upkeep.
void dv_steam_frame_step(EcsWorld* w, DvSteam* s, f32 dt) {
    if (!s || s->state != DV_STEAM_READY) return;
    s->api.SteamAPI_ManualDispatch_RunFrame(s->pipe);
    SteamCallbackMsg msg;
    while (s->api.SteamAPI_ManualDispatch_GetNextCallback(s->pipe, &msg)) {
        dv_steam_dispatch(w, s, &msg);
        s->api.SteamAPI_ManualDispatch_FreeLastCallback(s->pipe);
    }
    const DvUi* ui = dv_steam_res<DvUi>(w, "DvUi");
    // Typing is true only while the lobby text field's focus is the password field.
    s->typing = ui && ui->lobby_text_field.focus_id == DV_STEAM_PASSWORD_FIELD;
    DvActions* actions = dv_steam_res<DvActions>(w, "DvActions");
    if (s->typing && actions) {
        // Keys typed into the field drive nothing else this frame.
        actions->pressed = 0;
        actions->item_presses = 0;
        actions->fire_presses = 0;
        memset(actions->slot_presses, 0, sizeof actions->slot_presses);
        actions->throttle = actions->brake = actions->steer = actions->drift = actions->boost = 0.0f;
        actions->vent = actions->pitch = actions->look = 0.0f;
        actions->left_engine = actions->right_engine = 0.0f;
    }
    dv_steam_friend_scan(s, dt);
    dv_steam_invite_list(s, dt);
    s->list_timer -= dt;
    // Outside a lobby, asks for a new lobby list whenever list_timer has run out.
    if (s->lobby_state != DV_STEAM_LOBBY_IN && s->list_timer <= 0.0f) dv_steam_request_lobby_list(s);
    dv_lobby_upkeep(w, s, dt);
}

void dv_steam_frame(EcsWorld* w) {
    DvSteam* s = dv_steam_res<DvSteam>(w, "DvSteam");
    if (!s || s->state != DV_STEAM_READY) return;
    const DvClock* clock = dv_steam_res<DvClock>(w, "DvClock");
    f32 dt = clock ? clock->dt : 0.0f;
    // The negated test also catches NaN. A missing clock, a negative dt or a NaN gives 0, and a
    // 0.25 s stall is cut to 0.1, so timers drop at most 0.1 per frame.
    if (!(dt >= 0.0f)) dt = 0.0f;
    if (dt > 0.1f) dt = 0.1f;
    dv_steam_frame_step(w, s, dt);
}
