// A DvSteam started the way the game's start-up leaves it, for a user of the simulated backend
// that the call adds and binds.
#pragma once
#include <gtest/gtest.h>

#include "dravella/dv_steam.h"
#include "steam_sim/steam_sim.h"

inline bool net_steam_start(DvSteam* s, SteamId id, const char* persona) {
    steam_sim_fill_api(&s->api);
    if (!steam_sim_add_user(id, persona)) return false;
    steam_sim_bind(id);
    char error[STEAM_ERR_MSG_BYTES];
    if (s->api.SteamAPI_InitFlat(error) != 0) return false;
    s->state = DV_STEAM_READY;
    s->pipe = s->api.SteamAPI_GetHSteamPipe();
    s->friends = s->api.SteamAPI_SteamFriends_v018();
    s->matchmaking = s->api.SteamAPI_SteamMatchmaking_v009();
    s->net_messages = s->api.SteamAPI_SteamNetworkingMessages_SteamAPI_v002();
    s->own_id = id;
    fixed_string256_set_cstr(&s->persona, persona);
    return true;
}
