// Steam callback records as the platform hands them to the game, over the simulated backend: a
// player in no lobby, joining, creating, or in a lobby (as owner of a locked one, or as a member).
// Input: one byte choosing the situation (bits 0..1: none, joining, creating, in a lobby; bit 2:
// owner; bit 3: the lobby is locked), then records as a callback-id choice byte, a 2-byte size and the bytes. Must hold after
// every record: the lobby state is one of the four; a create or join that ends without a lobby
// leaves one of the four failure texts; a join request whose connect text has no NUL inside the
// record joins nothing; a session is accepted only from the lobby owner (by a member) or from a
// member (by the owner), never outside a lobby or from a stranger.
#include <string.h>

#include "dravella/dv_steam.h"
#include "fuzz_support.h"
#include "steam_sim/steam_sim.h"

static const i32 kIds[] = {STEAM_CB_RICH_PRESENCE_JOIN_REQUESTED, STEAM_CB_NET_SESSION_REQUEST,
                           STEAM_CB_LOBBY_JOIN_REQUESTED,         STEAM_CB_LOBBY_ENTER,
                           STEAM_CB_CALL_COMPLETED,               STEAM_CB_LOBBY_MATCH_LIST};

static void fuzz_start(DvSteam* s, SteamId id) {
    memset(s, 0, sizeof *s);
    steam_sim_fill_api(&s->api);
    steam_sim_add_user(id, "Fuzz");
    steam_sim_bind(id);
    char error[STEAM_ERR_MSG_BYTES];
    s->api.SteamAPI_InitFlat(error);
    s->state = DV_STEAM_READY;
    s->pipe = s->api.SteamAPI_GetHSteamPipe();
    s->friends = s->api.SteamAPI_SteamFriends_v018();
    s->matchmaking = s->api.SteamAPI_SteamMatchmaking_v009();
    s->net_messages = s->api.SteamAPI_SteamNetworkingMessages_SteamAPI_v002();
    s->own_id = id;
}

static bool fuzz_failure_text(const char* t) {
    return !strcmp(t, "LOBBY IS GONE") || !strcmp(t, "LOBBY IS FULL") || !strcmp(t, "COULD NOT JOIN") ||
           !strcmp(t, "COULD NOT CREATE A LOBBY");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 4096) return 0;
    FuzzReader r = {data, size, 0};
    const u8 situation = fuzz_u8(&r);
    steam_sim_reset();
    static DvSteam owner, me;
    fuzz_start(&owner, 100);
    fuzz_start(&me, 200);
    steam_sim_add_user(300, "Stranger");
    dv_steam_create_lobby(&owner);
    steam_sim_bind(100);
    dv_steam_frame_step(nullptr, &owner, 0.0f);
    const SteamId lobby = owner.lobby_id;
    // Locked afterwards, so that no key is derived for an input that sends no proof.
    if (situation & 8) {
        owner.api.SteamAPI_ISteamMatchmaking_SetLobbyData(owner.matchmaking, lobby, "locked", "1");
        fixed_string64_set(&owner.password, "pw");
    }
    DvSteam* s = (situation & 4) ? &owner : &me;
    if (s == &owner) {
        dv_steam_join_lobby(&me, lobby);
        dv_steam_frame_step(nullptr, &me, 0.0f);
    } else {
        switch (situation & 3) {
            case 1: dv_steam_join_lobby(&me, lobby); break;
            case 2: dv_steam_create_lobby(&me); break;
            case 3:
                dv_steam_join_lobby(&me, lobby);
                dv_steam_frame_step(nullptr, &me, 0.0f);
                break;
            default: break;
        }
    }
    while (r.at < r.size) {
        const u8 choice = fuzz_u8(&r);
        u32 len = fuzz_u8(&r);
        len |= (u32)fuzz_u8(&r) << 8;
        if (len > 1024) len = 1024;
        static u8 record[1024];
        memset(record, 0, sizeof record);
        const size_t left = r.size - (r.at < r.size ? r.at : r.size);
        const u32 copy = len < left ? len : (u32)left;
        memcpy(record, data + r.at, copy);
        r.at += copy;
        const i32 id = kIds[choice % (sizeof kIds / sizeof kIds[0])];
        const u32 before_state = s->lobby_state;
        steam_sim_clear_call_counts();
        SteamCallbackMsg msg = {1, id, record, (i32)len};
        dv_steam_dispatch(nullptr, s, &msg);
        FUZZ_CHECK(s->lobby_state <= DV_STEAM_LOBBY_IN, "the lobby state is one of the four");
        if ((before_state == DV_STEAM_LOBBY_JOINING || before_state == DV_STEAM_LOBBY_CREATING) &&
            s->lobby_state == DV_STEAM_LOBBY_NONE)
            FUZZ_CHECK(fuzz_failure_text(s->status.value), "a failed create or join says why");
        if (id == STEAM_CB_RICH_PRESENCE_JOIN_REQUESTED && (len < 9 || !memchr(record + 8, 0, len - 8 < 256 ? len - 8 : 256)))
            FUZZ_CHECK(steam_sim_call_count("SteamAPI_ISteamMatchmaking_JoinLobby") == 0,
                       "a connect text without its NUL joins nothing");
        if (id == STEAM_CB_NET_SESSION_REQUEST &&
            steam_sim_call_count("SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser") != 0) {
            SteamNetSessionRequest req;
            memcpy(&req, record, sizeof req);
            const SteamId peer = req.remote.steam_id64;
            FUZZ_CHECK(before_state == DV_STEAM_LOBBY_IN, "sessions only inside a lobby");
            FUZZ_CHECK(s == &owner ? peer == 200 : peer == 100, "sessions only between the owner and its members");
        }
    }
    return 0;
}
