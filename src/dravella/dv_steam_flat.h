// The Steamworks flat interface as this game uses it: the records Steam hands back and the types
// of the 46 functions the game resolves from steam_api64.dll at run time. Nothing of Steam is
// linked; the game's Steam module (dv_steam) loads the library and resolves the symbols in the
// order of DvSteamApi below, and the project's own stand-in library exports the same symbols.
//
// Rules for both sides:
// - Every function is extern "C" with the exact symbol name its pointer type is named after.
// - Steam ids travel as plain u64; interface pointers are opaque.
// - Records are plain C structs with natural alignment; the sizes the game relies on are pinned.
// - Text that a function returns stays valid until the next call of that function.
// - Callback messages are valid from GetNextCallback until FreeLastCallback; received networking
//   messages until their Release.
#pragma once
#include "lib/base.h"

typedef u64 SteamId;
typedef u64 SteamApiCall;  // 0: no call
typedef i32 SteamPipe;
typedef i32 SteamUserHandle;

struct SteamFriendsApi;
struct SteamUserApi;
struct SteamMatchmakingApi;
struct SteamNetworkingMessagesApi;

// The callback ids the game handles.
enum {
    STEAM_CB_LOBBY_ENTER = 504,
    STEAM_CB_LOBBY_MATCH_LIST = 510,
    STEAM_CB_LOBBY_CREATED = 513,
    STEAM_CB_CALL_COMPLETED = 703,
    STEAM_CB_LOBBY_JOIN_REQUESTED = 333,
    STEAM_CB_RICH_PRESENCE_JOIN_REQUESTED = 337,
    STEAM_CB_NET_SESSION_REQUEST = 1251,
};

enum {
    STEAM_ERR_MSG_BYTES = 1024,  // the error text buffer of SteamAPI_InitFlat
    STEAM_INIT_OK = 0,
    STEAM_RESULT_OK = 1,
    STEAM_IDENTITY_STEAM_ID = 16,  // SteamNetworkingIdentity.type for a Steam id
    STEAM_SEND_UNRELIABLE = 0,
    STEAM_SEND_RELIABLE = 8,
    STEAM_SEND_AUTO_RESTART_BROKEN_SESSION = 32,
    STEAM_FRIEND_FLAG_IMMEDIATE = 4,
    STEAM_LOBBY_PRIVATE = 0,
    STEAM_LOBBY_FRIENDS_ONLY = 1,
    STEAM_LOBBY_PUBLIC = 2,
    STEAM_LOBBY_COMPARISON_EQUAL = 0,
    STEAM_LOBBY_DISTANCE_WORLDWIDE = 3,
    STEAM_CHAT_RESPONSE_SUCCESS = 1,
    STEAM_CHAT_RESPONSE_DOESNT_EXIST = 2,
    STEAM_CHAT_RESPONSE_FULL = 4,
};

// One pumped callback (SteamAPI_ManualDispatch_GetNextCallback).
struct SteamCallbackMsg {
    SteamUserHandle user;
    i32 callback;  // the callback id
    u8* param;     // the callback's record
    i32 param_size;
};
static_assert(sizeof(SteamCallbackMsg) == 24, "callback message is 24 bytes");

// Who a networking message comes from or goes to.
struct SteamNetworkingIdentity {
    i32 type;  // STEAM_IDENTITY_STEAM_ID for a Steam user, 0 when not set
    i32 size;  // bytes of the value: 8 for a Steam id
    SteamId steam_id64;
    u8 rest[120];
};
static_assert(sizeof(SteamNetworkingIdentity) == 136, "identity is 136 bytes");

// A received networking message with its sender (`peer`).
struct SteamNetworkingMessage {
    void* data;
    i32 size;
    u32 connection;
    SteamNetworkingIdentity peer;  // the sender
    i64 connection_user_data;
    i64 time_received_us;
    i64 message_number;
    void (*free_data)(SteamNetworkingMessage* m);
    void (*release)(SteamNetworkingMessage* m);
    i32 channel;
    i32 flags;
    i64 user_data;
    u16 lane;
    u16 pad_[3];
};

// What GetFriendGamePlayed reports about a friend's game.
struct SteamFriendGameInfo {
    u64 game_id;  // the application id in the low 24 bits
    u32 game_ip;
    u16 game_port;
    u16 query_port;
    SteamId lobby;  // 0 when the friend is in no lobby
};
static_assert(sizeof(SteamFriendGameInfo) == 24, "friend game info is 24 bytes");

// 504: a lobby was entered (or entering failed).
struct SteamLobbyEnter {
    SteamId lobby;
    u32 chat_permissions;
    u8 locked;
    u8 pad_[3];
    u32 response;  // STEAM_CHAT_RESPONSE_*
    u32 pad2_;
};
static_assert(sizeof(SteamLobbyEnter) == 24 && offsetof(SteamLobbyEnter, response) == 16,
              "lobby enter: 24 bytes, response at 16");

// 510: a lobby list request completed.
struct SteamLobbyMatchList {
    u32 lobbies_matching;
};
static_assert(sizeof(SteamLobbyMatchList) == 4, "lobby match list is 4 bytes");

// 513: a lobby was created.
struct SteamLobbyCreated {
    i32 result;  // STEAM_RESULT_OK on success
    u32 pad_;
    SteamId lobby;
};
static_assert(sizeof(SteamLobbyCreated) == 16 && offsetof(SteamLobbyCreated, lobby) == 8,
              "lobby created: 16 bytes, lobby at 8");

// 703: an asynchronous call completed; its result is read with GetAPICallResult.
struct SteamCallCompleted {
    SteamApiCall call;
    i32 callback;  // the id of the result's record
    u32 size;      // the result's size in bytes
};
static_assert(sizeof(SteamCallCompleted) == 16, "call completed is 16 bytes");

// 333: the player accepted a lobby invitation.
struct SteamLobbyJoinRequested {
    SteamId lobby;
    SteamId friend_id;
};
static_assert(sizeof(SteamLobbyJoinRequested) == 16, "lobby join request is 16 bytes");

// 337: the player joined a friend from the friends list; `connect` is the friend's rich
// presence "connect" value.
struct SteamRichPresenceJoinRequested {
    SteamId friend_id;
    char connect[256];  // NUL-terminated
};
static_assert(sizeof(SteamRichPresenceJoinRequested) == 264, "join request is 264 bytes");

// 1251: a peer asks to open a networking messages session.
struct SteamNetSessionRequest {
    SteamNetworkingIdentity remote;
};
static_assert(sizeof(SteamNetSessionRequest) == 136, "session request is 136 bytes");

// The 46 function types, in resolve order.
extern "C" {
typedef i32 (*PFN_SteamAPI_InitFlat)(char* err_msg /* STEAM_ERR_MSG_BYTES */);
typedef void (*PFN_SteamAPI_Shutdown)(void);
typedef void (*PFN_SteamAPI_ManualDispatch_Init)(void);
typedef void (*PFN_SteamAPI_ManualDispatch_RunFrame)(SteamPipe pipe);
typedef bool (*PFN_SteamAPI_ManualDispatch_GetNextCallback)(SteamPipe pipe, SteamCallbackMsg* msg);
typedef void (*PFN_SteamAPI_ManualDispatch_FreeLastCallback)(SteamPipe pipe);
typedef bool (*PFN_SteamAPI_ManualDispatch_GetAPICallResult)(SteamPipe pipe, SteamApiCall call, void* result,
                                                             i32 result_size, i32 callback_expected, bool* failed);
typedef SteamPipe (*PFN_SteamAPI_GetHSteamPipe)(void);
typedef SteamFriendsApi* (*PFN_SteamAPI_SteamFriends_v018)(void);
typedef SteamUserApi* (*PFN_SteamAPI_SteamUser_v023)(void);
typedef const char* (*PFN_SteamAPI_ISteamFriends_GetPersonaName)(SteamFriendsApi* self);
typedef SteamId (*PFN_SteamAPI_ISteamUser_GetSteamID)(SteamUserApi* self);
typedef const char* (*PFN_SteamAPI_ISteamFriends_GetFriendPersonaName)(SteamFriendsApi* self, SteamId user);
typedef void (*PFN_SteamAPI_ISteamFriends_ActivateGameOverlayInviteDialog)(SteamFriendsApi* self, SteamId lobby);
typedef SteamMatchmakingApi* (*PFN_SteamAPI_SteamMatchmaking_v009)(void);
typedef SteamApiCall (*PFN_SteamAPI_ISteamMatchmaking_CreateLobby)(SteamMatchmakingApi* self, i32 lobby_type,
                                                                  i32 max_members);
typedef SteamApiCall (*PFN_SteamAPI_ISteamMatchmaking_JoinLobby)(SteamMatchmakingApi* self, SteamId lobby);
typedef void (*PFN_SteamAPI_ISteamMatchmaking_LeaveLobby)(SteamMatchmakingApi* self, SteamId lobby);
typedef i32 (*PFN_SteamAPI_ISteamMatchmaking_GetNumLobbyMembers)(SteamMatchmakingApi* self, SteamId lobby);
typedef SteamId (*PFN_SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex)(SteamMatchmakingApi* self, SteamId lobby,
                                                                        i32 index);
typedef SteamId (*PFN_SteamAPI_ISteamMatchmaking_GetLobbyOwner)(SteamMatchmakingApi* self, SteamId lobby);
typedef const char* (*PFN_SteamAPI_ISteamMatchmaking_GetLobbyData)(SteamMatchmakingApi* self, SteamId lobby,
                                                                   const char* key);
typedef bool (*PFN_SteamAPI_ISteamMatchmaking_SetLobbyData)(SteamMatchmakingApi* self, SteamId lobby,
                                                            const char* key, const char* value);
typedef const char* (*PFN_SteamAPI_ISteamMatchmaking_GetLobbyMemberData)(SteamMatchmakingApi* self, SteamId lobby,
                                                                         SteamId user, const char* key);
typedef void (*PFN_SteamAPI_ISteamMatchmaking_SetLobbyMemberData)(SteamMatchmakingApi* self, SteamId lobby,
                                                                  const char* key, const char* value);
typedef bool (*PFN_SteamAPI_ISteamMatchmaking_SetLobbyJoinable)(SteamMatchmakingApi* self, SteamId lobby,
                                                                bool joinable);
typedef SteamNetworkingMessagesApi* (*PFN_SteamAPI_SteamNetworkingMessages_SteamAPI_v002)(void);
typedef i32 (*PFN_SteamAPI_ISteamNetworkingMessages_SendMessageToUser)(SteamNetworkingMessagesApi* self,
                                                                       const SteamNetworkingIdentity* to,
                                                                       const void* data, u32 size, i32 flags,
                                                                       i32 channel);
typedef i32 (*PFN_SteamAPI_ISteamNetworkingMessages_ReceiveMessagesOnChannel)(SteamNetworkingMessagesApi* self,
                                                                              i32 channel,
                                                                              SteamNetworkingMessage** out,
                                                                              i32 max_messages);
typedef bool (*PFN_SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser)(SteamNetworkingMessagesApi* self,
                                                                            const SteamNetworkingIdentity* remote);
typedef void (*PFN_SteamAPI_SteamNetworkingMessage_t_Release)(SteamNetworkingMessage* self);
typedef void (*PFN_SteamAPI_SteamNetworkingIdentity_SetSteamID64)(SteamNetworkingIdentity* self, SteamId id);
typedef SteamId (*PFN_SteamAPI_SteamNetworkingIdentity_GetSteamID64)(SteamNetworkingIdentity* self);
typedef i32 (*PFN_SteamAPI_ISteamFriends_GetFriendCount)(SteamFriendsApi* self, i32 flags);
typedef SteamId (*PFN_SteamAPI_ISteamFriends_GetFriendByIndex)(SteamFriendsApi* self, i32 index, i32 flags);
typedef bool (*PFN_SteamAPI_ISteamFriends_GetFriendGamePlayed)(SteamFriendsApi* self, SteamId user,
                                                               SteamFriendGameInfo* out);
typedef bool (*PFN_SteamAPI_ISteamFriends_SetRichPresence)(SteamFriendsApi* self, const char* key,
                                                           const char* value);
typedef void (*PFN_SteamAPI_ISteamFriends_ClearRichPresence)(SteamFriendsApi* self);
typedef i32 (*PFN_SteamAPI_ISteamFriends_GetFriendPersonaState)(SteamFriendsApi* self, SteamId user);
typedef bool (*PFN_SteamAPI_ISteamMatchmaking_InviteUserToLobby)(SteamMatchmakingApi* self, SteamId lobby,
                                                                 SteamId invitee);
typedef SteamApiCall (*PFN_SteamAPI_ISteamMatchmaking_RequestLobbyList)(SteamMatchmakingApi* self);
typedef void (*PFN_SteamAPI_ISteamMatchmaking_AddRequestLobbyListStringFilter)(SteamMatchmakingApi* self,
                                                                               const char* key, const char* value,
                                                                               i32 comparison);
typedef void (*PFN_SteamAPI_ISteamMatchmaking_AddRequestLobbyListDistanceFilter)(SteamMatchmakingApi* self,
                                                                                 i32 distance);
typedef void (*PFN_SteamAPI_ISteamMatchmaking_AddRequestLobbyListResultCountFilter)(SteamMatchmakingApi* self,
                                                                                    i32 max_results);
typedef SteamId (*PFN_SteamAPI_ISteamMatchmaking_GetLobbyByIndex)(SteamMatchmakingApi* self, i32 index);
typedef bool (*PFN_SteamAPI_ISteamMatchmaking_SetLobbyType)(SteamMatchmakingApi* self, SteamId lobby,
                                                            i32 lobby_type);
}

// The symbol list, in resolve order: X(name). The function pointer's type is PFN_<name>.
#define STEAM_FLAT_FUNCTIONS(X)                                        \
    X(SteamAPI_InitFlat)                                               \
    X(SteamAPI_Shutdown)                                               \
    X(SteamAPI_ManualDispatch_Init)                                    \
    X(SteamAPI_ManualDispatch_RunFrame)                                \
    X(SteamAPI_ManualDispatch_GetNextCallback)                         \
    X(SteamAPI_ManualDispatch_FreeLastCallback)                        \
    X(SteamAPI_ManualDispatch_GetAPICallResult)                        \
    X(SteamAPI_GetHSteamPipe)                                          \
    X(SteamAPI_SteamFriends_v018)                                      \
    X(SteamAPI_SteamUser_v023)                                         \
    X(SteamAPI_ISteamFriends_GetPersonaName)                           \
    X(SteamAPI_ISteamUser_GetSteamID)                                  \
    X(SteamAPI_ISteamFriends_GetFriendPersonaName)                     \
    X(SteamAPI_ISteamFriends_ActivateGameOverlayInviteDialog)          \
    X(SteamAPI_SteamMatchmaking_v009)                                  \
    X(SteamAPI_ISteamMatchmaking_CreateLobby)                          \
    X(SteamAPI_ISteamMatchmaking_JoinLobby)                            \
    X(SteamAPI_ISteamMatchmaking_LeaveLobby)                           \
    X(SteamAPI_ISteamMatchmaking_GetNumLobbyMembers)                   \
    X(SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex)                \
    X(SteamAPI_ISteamMatchmaking_GetLobbyOwner)                        \
    X(SteamAPI_ISteamMatchmaking_GetLobbyData)                         \
    X(SteamAPI_ISteamMatchmaking_SetLobbyData)                         \
    X(SteamAPI_ISteamMatchmaking_GetLobbyMemberData)                   \
    X(SteamAPI_ISteamMatchmaking_SetLobbyMemberData)                   \
    X(SteamAPI_ISteamMatchmaking_SetLobbyJoinable)                     \
    X(SteamAPI_SteamNetworkingMessages_SteamAPI_v002)                  \
    X(SteamAPI_ISteamNetworkingMessages_SendMessageToUser)             \
    X(SteamAPI_ISteamNetworkingMessages_ReceiveMessagesOnChannel)      \
    X(SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser)         \
    X(SteamAPI_SteamNetworkingMessage_t_Release)                       \
    X(SteamAPI_SteamNetworkingIdentity_SetSteamID64)                   \
    X(SteamAPI_SteamNetworkingIdentity_GetSteamID64)                   \
    X(SteamAPI_ISteamFriends_GetFriendCount)                           \
    X(SteamAPI_ISteamFriends_GetFriendByIndex)                         \
    X(SteamAPI_ISteamFriends_GetFriendGamePlayed)                      \
    X(SteamAPI_ISteamFriends_SetRichPresence)                          \
    X(SteamAPI_ISteamFriends_ClearRichPresence)                        \
    X(SteamAPI_ISteamFriends_GetFriendPersonaState)                    \
    X(SteamAPI_ISteamMatchmaking_InviteUserToLobby)                    \
    X(SteamAPI_ISteamMatchmaking_RequestLobbyList)                     \
    X(SteamAPI_ISteamMatchmaking_AddRequestLobbyListStringFilter)      \
    X(SteamAPI_ISteamMatchmaking_AddRequestLobbyListDistanceFilter)    \
    X(SteamAPI_ISteamMatchmaking_AddRequestLobbyListResultCountFilter) \
    X(SteamAPI_ISteamMatchmaking_GetLobbyByIndex)                      \
    X(SteamAPI_ISteamMatchmaking_SetLobbyType)

enum { STEAM_FLAT_FUNCTION_COUNT = 46 };

// The resolved functions, one pointer per symbol in resolve order, named after the symbol.
struct DvSteamApi {
#define STEAM_FLAT_FIELD(name) PFN_##name name;
    STEAM_FLAT_FUNCTIONS(STEAM_FLAT_FIELD)
#undef STEAM_FLAT_FIELD
};
static_assert(sizeof(DvSteamApi) == STEAM_FLAT_FUNCTION_COUNT * sizeof(void*), "46 function pointers");
