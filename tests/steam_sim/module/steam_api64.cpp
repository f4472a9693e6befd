// The steam_api64 module: the 46 flat functions over a one-user simulated backend, for test
// programs that load Steam the way the game does. It is never placed beside the game program.
//
// The environment sets it up when it is loaded:
// - KX_STEAM_SIM_USER=<id>:<persona>   the local user (default 76561198000000042:Sim Pilot)
// - KX_STEAM_SIM_INIT=<code>:<text>    SteamAPI_InitFlat answers code and text (a failed start)
// - KX_STEAM_SIM_SHARED=<file>         the backend state lives in that file, shared with every
//                                      process that names it: lobbies, presence and messages
//                                      between several game processes
// - KX_STEAM_SIM_FRIENDS=<id>,<id>...  friends of the local user
// - KX_STEAM_SIM_AUTO_ACCEPT=1         sessions need no acceptance (for programs that pump no
//                                      callbacks)
// - KX_STEAM_SIM_DROP_EVERY=<n>        every nth unreliable message is lost
// Built with STEAM_SIM_OMIT_SET_LOBBY_TYPE and/or STEAM_SIM_OMIT_RUN_FRAME, it lacks those symbols.
#include <stdlib.h>
#include <string.h>

#include "steam_sim/steam_sim.h"

// C linkage and default visibility export each function under its plain flat name from the shared
// module.
#define STEAM_SIM_EXPORT extern "C" __attribute__((visibility("default")))

// Filled once by the load-time constructor. Every export forwards through it.
static DvSteamApi g_api;

// Parses decimal digits with strtoull. It returns 0 when no digits are read, and leaves end at the
// first unread character for the caller's ':' or ',' check.
static SteamId steam_sim_module_number(const char* text, const char** end) {
    char* stop = nullptr;
    const unsigned long long v = strtoull(text, &stop, 10);
    if (end) *end = stop;
    return (SteamId)v;
}

// Runs when the module is loaded, before any export can be called. A shared state file that cannot
// be attached falls back to a private reset state. The local user and its settings are then added,
// and the binding and the API table come last, after all configuration.
__attribute__((constructor)) static void steam_sim_module_start(void) {
    const char* shared = getenv("KX_STEAM_SIM_SHARED");
    if (!shared || !shared[0] || !steam_sim_attach_shared(shared)) steam_sim_reset();
    SteamId id = 76561198000000042ull;
    const char* persona = "Sim Pilot";
    const char* user = getenv("KX_STEAM_SIM_USER");
    if (user && user[0]) {
        const char* rest = nullptr;
        const SteamId given = steam_sim_module_number(user, &rest);
        // Zero keeps the default id, and the persona is taken only after a ':'. For example, "123"
        // gives id 123 with "Sim Pilot", and ":Ace" gives the default id with persona "Ace".
        if (given != 0) id = given;
        if (rest && *rest == ':') persona = rest + 1;
    }
    steam_sim_add_user(id, persona);
    const char* init = getenv("KX_STEAM_SIM_INIT");
    if (init && init[0]) {
        char* rest = nullptr;
        const long code = strtol(init, &rest, 10);
        // With no ':' after the code, the message text is empty.
        steam_sim_set_init_result(id, (i32)code, rest && *rest == ':' ? rest + 1 : "");
    }
    const char* friends = getenv("KX_STEAM_SIM_FRIENDS");
    while (friends && *friends) {
        const char* rest = nullptr;
        const SteamId f = steam_sim_module_number(friends, &rest);
        // A friend is befriended only if the id is non-zero and steam_sim_add_user returns true.
        // Friends start offline.
        if (f != 0 && steam_sim_add_user(f, "")) {
            steam_sim_set_online(f, false);
            steam_sim_befriend(id, f);
        }
        // Stops when no digits were read, so a stray character cannot loop forever. For example,
        // "5;6" adds 5, then ";6" reads nothing and the loop ends.
        if (!rest || rest == friends) break;
        friends = *rest == ',' ? rest + 1 : rest;
    }
    const char* accept = getenv("KX_STEAM_SIM_AUTO_ACCEPT");
    // Only a value beginning with '1' turns on auto-accept.
    if (accept && accept[0] == '1') steam_sim_auto_accept(true);
    const char* drop = getenv("KX_STEAM_SIM_DROP_EVERY");
    // A value that is not a number reaches the backend as 0.
    if (drop && drop[0]) steam_sim_drop_unreliable_every((u32)strtoul(drop, nullptr, 10));
    // Binds the calling side to the local user before the table is filled.
    steam_sim_bind(id);
    steam_sim_fill_api(&g_api);
}

// Test programs read how often each function was called through this.
STEAM_SIM_EXPORT u32 steam_sim_module_call_count(const char* symbol) { return steam_sim_call_count(symbol); }
// The sum over all functions, where steam_sim_module_call_count gives one function.
STEAM_SIM_EXPORT u32 steam_sim_module_total_calls(void) { return steam_sim_total_calls(); }

// Each export passes its arguments and return value straight through to the table entry of the
// same name.
STEAM_SIM_EXPORT i32 SteamAPI_InitFlat(char* err_msg) { return g_api.SteamAPI_InitFlat(err_msg); }
STEAM_SIM_EXPORT void SteamAPI_Shutdown(void) { g_api.SteamAPI_Shutdown(); }
STEAM_SIM_EXPORT void SteamAPI_ManualDispatch_Init(void) { g_api.SteamAPI_ManualDispatch_Init(); }
#ifndef STEAM_SIM_OMIT_RUN_FRAME
// This symbol does not exist when STEAM_SIM_OMIT_RUN_FRAME is defined.
STEAM_SIM_EXPORT void SteamAPI_ManualDispatch_RunFrame(SteamPipe pipe) { g_api.SteamAPI_ManualDispatch_RunFrame(pipe); }
#endif
STEAM_SIM_EXPORT bool SteamAPI_ManualDispatch_GetNextCallback(SteamPipe pipe, SteamCallbackMsg* msg) { return g_api.SteamAPI_ManualDispatch_GetNextCallback(pipe, msg); }
STEAM_SIM_EXPORT void SteamAPI_ManualDispatch_FreeLastCallback(SteamPipe pipe) { g_api.SteamAPI_ManualDispatch_FreeLastCallback(pipe); }
STEAM_SIM_EXPORT bool SteamAPI_ManualDispatch_GetAPICallResult(SteamPipe pipe, SteamApiCall call, void* result, i32 result_size, i32 callback_expected, bool* failed) { return g_api.SteamAPI_ManualDispatch_GetAPICallResult(pipe, call, result, result_size, callback_expected, failed); }
STEAM_SIM_EXPORT SteamPipe SteamAPI_GetHSteamPipe(void) { return g_api.SteamAPI_GetHSteamPipe(); }
STEAM_SIM_EXPORT SteamFriendsApi* SteamAPI_SteamFriends_v018(void) { return g_api.SteamAPI_SteamFriends_v018(); }
STEAM_SIM_EXPORT SteamUserApi* SteamAPI_SteamUser_v023(void) { return g_api.SteamAPI_SteamUser_v023(); }
STEAM_SIM_EXPORT const char* SteamAPI_ISteamFriends_GetPersonaName(SteamFriendsApi* self) { return g_api.SteamAPI_ISteamFriends_GetPersonaName(self); }
STEAM_SIM_EXPORT SteamId SteamAPI_ISteamUser_GetSteamID(SteamUserApi* self) { return g_api.SteamAPI_ISteamUser_GetSteamID(self); }
STEAM_SIM_EXPORT const char* SteamAPI_ISteamFriends_GetFriendPersonaName(SteamFriendsApi* self, SteamId user) { return g_api.SteamAPI_ISteamFriends_GetFriendPersonaName(self, user); }
STEAM_SIM_EXPORT void SteamAPI_ISteamFriends_ActivateGameOverlayInviteDialog(SteamFriendsApi* self, SteamId lobby) { g_api.SteamAPI_ISteamFriends_ActivateGameOverlayInviteDialog(self, lobby); }
STEAM_SIM_EXPORT SteamMatchmakingApi* SteamAPI_SteamMatchmaking_v009(void) { return g_api.SteamAPI_SteamMatchmaking_v009(); }
STEAM_SIM_EXPORT SteamApiCall SteamAPI_ISteamMatchmaking_CreateLobby(SteamMatchmakingApi* self, i32 lobby_type, i32 max_members) { return g_api.SteamAPI_ISteamMatchmaking_CreateLobby(self, lobby_type, max_members); }
STEAM_SIM_EXPORT SteamApiCall SteamAPI_ISteamMatchmaking_JoinLobby(SteamMatchmakingApi* self, SteamId lobby) { return g_api.SteamAPI_ISteamMatchmaking_JoinLobby(self, lobby); }
STEAM_SIM_EXPORT void SteamAPI_ISteamMatchmaking_LeaveLobby(SteamMatchmakingApi* self, SteamId lobby) { g_api.SteamAPI_ISteamMatchmaking_LeaveLobby(self, lobby); }
STEAM_SIM_EXPORT i32 SteamAPI_ISteamMatchmaking_GetNumLobbyMembers(SteamMatchmakingApi* self, SteamId lobby) { return g_api.SteamAPI_ISteamMatchmaking_GetNumLobbyMembers(self, lobby); }
STEAM_SIM_EXPORT SteamId SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(SteamMatchmakingApi* self, SteamId lobby, i32 index) { return g_api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(self, lobby, index); }
STEAM_SIM_EXPORT SteamId SteamAPI_ISteamMatchmaking_GetLobbyOwner(SteamMatchmakingApi* self, SteamId lobby) { return g_api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(self, lobby); }
STEAM_SIM_EXPORT const char* SteamAPI_ISteamMatchmaking_GetLobbyData(SteamMatchmakingApi* self, SteamId lobby, const char* key) { return g_api.SteamAPI_ISteamMatchmaking_GetLobbyData(self, lobby, key); }
STEAM_SIM_EXPORT bool SteamAPI_ISteamMatchmaking_SetLobbyData(SteamMatchmakingApi* self, SteamId lobby, const char* key, const char* value) { return g_api.SteamAPI_ISteamMatchmaking_SetLobbyData(self, lobby, key, value); }
STEAM_SIM_EXPORT const char* SteamAPI_ISteamMatchmaking_GetLobbyMemberData(SteamMatchmakingApi* self, SteamId lobby, SteamId user, const char* key) { return g_api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(self, lobby, user, key); }
STEAM_SIM_EXPORT void SteamAPI_ISteamMatchmaking_SetLobbyMemberData(SteamMatchmakingApi* self, SteamId lobby, const char* key, const char* value) { g_api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData(self, lobby, key, value); }
STEAM_SIM_EXPORT bool SteamAPI_ISteamMatchmaking_SetLobbyJoinable(SteamMatchmakingApi* self, SteamId lobby, bool joinable) { return g_api.SteamAPI_ISteamMatchmaking_SetLobbyJoinable(self, lobby, joinable); }
STEAM_SIM_EXPORT SteamNetworkingMessagesApi* SteamAPI_SteamNetworkingMessages_SteamAPI_v002(void) { return g_api.SteamAPI_SteamNetworkingMessages_SteamAPI_v002(); }
STEAM_SIM_EXPORT i32 SteamAPI_ISteamNetworkingMessages_SendMessageToUser(SteamNetworkingMessagesApi* self, const SteamNetworkingIdentity* to, const void* data, u32 size, i32 flags, i32 channel) { return g_api.SteamAPI_ISteamNetworkingMessages_SendMessageToUser(self, to, data, size, flags, channel); }
STEAM_SIM_EXPORT i32 SteamAPI_ISteamNetworkingMessages_ReceiveMessagesOnChannel(SteamNetworkingMessagesApi* self, i32 channel, SteamNetworkingMessage** out, i32 max_messages) { return g_api.SteamAPI_ISteamNetworkingMessages_ReceiveMessagesOnChannel(self, channel, out, max_messages); }
STEAM_SIM_EXPORT bool SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser(SteamNetworkingMessagesApi* self, const SteamNetworkingIdentity* remote) { return g_api.SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser(self, remote); }
STEAM_SIM_EXPORT void SteamAPI_SteamNetworkingMessage_t_Release(SteamNetworkingMessage* self) { g_api.SteamAPI_SteamNetworkingMessage_t_Release(self); }
STEAM_SIM_EXPORT void SteamAPI_SteamNetworkingIdentity_SetSteamID64(SteamNetworkingIdentity* self, SteamId id) { g_api.SteamAPI_SteamNetworkingIdentity_SetSteamID64(self, id); }
STEAM_SIM_EXPORT SteamId SteamAPI_SteamNetworkingIdentity_GetSteamID64(SteamNetworkingIdentity* self) { return g_api.SteamAPI_SteamNetworkingIdentity_GetSteamID64(self); }
STEAM_SIM_EXPORT i32 SteamAPI_ISteamFriends_GetFriendCount(SteamFriendsApi* self, i32 flags) { return g_api.SteamAPI_ISteamFriends_GetFriendCount(self, flags); }
STEAM_SIM_EXPORT SteamId SteamAPI_ISteamFriends_GetFriendByIndex(SteamFriendsApi* self, i32 index, i32 flags) { return g_api.SteamAPI_ISteamFriends_GetFriendByIndex(self, index, flags); }
STEAM_SIM_EXPORT bool SteamAPI_ISteamFriends_GetFriendGamePlayed(SteamFriendsApi* self, SteamId user, SteamFriendGameInfo* out) { return g_api.SteamAPI_ISteamFriends_GetFriendGamePlayed(self, user, out); }
STEAM_SIM_EXPORT bool SteamAPI_ISteamFriends_SetRichPresence(SteamFriendsApi* self, const char* key, const char* value) { return g_api.SteamAPI_ISteamFriends_SetRichPresence(self, key, value); }
STEAM_SIM_EXPORT void SteamAPI_ISteamFriends_ClearRichPresence(SteamFriendsApi* self) { g_api.SteamAPI_ISteamFriends_ClearRichPresence(self); }
STEAM_SIM_EXPORT i32 SteamAPI_ISteamFriends_GetFriendPersonaState(SteamFriendsApi* self, SteamId user) { return g_api.SteamAPI_ISteamFriends_GetFriendPersonaState(self, user); }
STEAM_SIM_EXPORT bool SteamAPI_ISteamMatchmaking_InviteUserToLobby(SteamMatchmakingApi* self, SteamId lobby, SteamId invitee) { return g_api.SteamAPI_ISteamMatchmaking_InviteUserToLobby(self, lobby, invitee); }
STEAM_SIM_EXPORT SteamApiCall SteamAPI_ISteamMatchmaking_RequestLobbyList(SteamMatchmakingApi* self) { return g_api.SteamAPI_ISteamMatchmaking_RequestLobbyList(self); }
STEAM_SIM_EXPORT void SteamAPI_ISteamMatchmaking_AddRequestLobbyListStringFilter(SteamMatchmakingApi* self, const char* key, const char* value, i32 comparison) { g_api.SteamAPI_ISteamMatchmaking_AddRequestLobbyListStringFilter(self, key, value, comparison); }
STEAM_SIM_EXPORT void SteamAPI_ISteamMatchmaking_AddRequestLobbyListDistanceFilter(SteamMatchmakingApi* self, i32 distance) { g_api.SteamAPI_ISteamMatchmaking_AddRequestLobbyListDistanceFilter(self, distance); }
STEAM_SIM_EXPORT void SteamAPI_ISteamMatchmaking_AddRequestLobbyListResultCountFilter(SteamMatchmakingApi* self, i32 max_results) { g_api.SteamAPI_ISteamMatchmaking_AddRequestLobbyListResultCountFilter(self, max_results); }
STEAM_SIM_EXPORT SteamId SteamAPI_ISteamMatchmaking_GetLobbyByIndex(SteamMatchmakingApi* self, i32 index) { return g_api.SteamAPI_ISteamMatchmaking_GetLobbyByIndex(self, index); }
#ifndef STEAM_SIM_OMIT_SET_LOBBY_TYPE
// This symbol does not exist when STEAM_SIM_OMIT_SET_LOBBY_TYPE is defined.
STEAM_SIM_EXPORT bool SteamAPI_ISteamMatchmaking_SetLobbyType(SteamMatchmakingApi* self, SteamId lobby, i32 lobby_type) { return g_api.SteamAPI_ISteamMatchmaking_SetLobbyType(self, lobby, lobby_type); }
#endif

// Every export has the exact type the game resolves it as.
#if !defined(STEAM_SIM_OMIT_SET_LOBBY_TYPE) && !defined(STEAM_SIM_OMIT_RUN_FRAME)
template <typename A, typename B>
struct SteamSimSame {
    // A local same-type test: the primary template says false, and the specialisation for
    // identical types says true.
    static constexpr bool value = false;
};
template <typename A>
struct SteamSimSame<A, A> {
    static constexpr bool value = true;
};
// For each name in STEAM_FLAT_FUNCTIONS, compares the type of the export's address with PFN_<name>
// and fails the build with that name on a mismatch. The check takes the address of every listed
// function, which is why it is built only when neither symbol is omitted.
#define STEAM_SIM_CHECK(name) static_assert(SteamSimSame<decltype(&name), PFN_##name>::value, #name);
STEAM_FLAT_FUNCTIONS(STEAM_SIM_CHECK)
#undef STEAM_SIM_CHECK
#endif
