// A simulated Steam backend behind the flat interface of dravella/dv_steam_flat.h: users,
// friends, rich presence, lobbies (data, member data, members in join order, owner hand-over),
// callbacks by manual dispatch, call results, and networking messages with session acceptance.
// Fault knobs give the error cases.
//
// How it is used:
// - In a test binary: steam_sim_reset, add users, steam_sim_bind one, then steam_sim_fill_api
//   fills a DvSteamApi with the backend's functions. Several users can live in one process:
//   the accessors without an interface argument (SteamAPI_InitFlat, SteamAPI_GetHSteamPipe, the
//   interface getters) serve the bound user; everything after them carries the user in its pipe
//   or interface pointer, so several DvSteam records can run side by side.
// - Behind the steam_api64 module (module/steam_api64.cpp): one user per process, set from the
//   environment. KX_STEAM_SIM_SHARED=<file> puts the whole backend state in that file (mapped
//   shared), so several game processes with the same file and their own KX_STEAM_SIM_USER see
//   the same lobbies and exchange messages.
//
// Rules:
// - Calls complete at the caller's next SteamAPI_ManualDispatch_RunFrame: the 703 completion (and
//   for creates and joins the 504 lobby-entered callback) is queued then.
// - A message reaches its receiver only once the receiver accepted the sender's session or has
//   itself sent to the sender; a first message from a new peer queues one 1251 request.
// - Text results stay valid until the same function is called 16 more times.
#pragma once
#include "dravella/dv_steam_flat.h"

enum {
    SIM_MAX_USERS = 16,
    SIM_MAX_FRIENDS = 16,
    SIM_MAX_LOBBIES = 16,
    SIM_LOBBY_MEMBERS = 8,
    SIM_LOBBY_KEYS = 32,
    SIM_MEMBER_KEYS = 8,
    SIM_PRESENCE_KEYS = 8,
    SIM_KEY_BYTES = 32,
    SIM_VALUE_BYTES = 256,  // a password proof is 128 hex digits; the verdict lists are longer
    SIM_MAX_CALLBACKS = 64,
    SIM_CALLBACK_BYTES = 272,
    SIM_MAX_CALLS = 16,
    SIM_MAX_PEERS = 16,
    SIM_MAX_MESSAGES = 512,
    SIM_MESSAGE_BYTES = 1200,
    SIM_MAX_INVITES = 8,
    SIM_APP_ID = 480,
};

// The first lobby created gets this id plus 1, the next plus 2, and so on.
static const SteamId SIM_LOBBY_ID_BASE = 109775240000000000ull;

// Clears the backend (in-process state, or the shared file when attached).
void steam_sim_reset(void);
// Maps the backend state from a file shared between processes; the first to create the file
// initialises it. false when the file cannot be made or mapped.
bool steam_sim_attach_shared(const char* path);
// Back to the in-process state (unmaps a shared one).
void steam_sim_detach(void);

// Adds a user (or finds it); returns false when the table is full.
bool steam_sim_add_user(SteamId id, const char* persona);
// The user the interface-less accessors serve from now on in this process.
void steam_sim_bind(SteamId id);
void steam_sim_befriend(SteamId a, SteamId b);
// Whether the user shows as online to friends (a user is online once it started Steam).
void steam_sim_set_online(SteamId id, bool online);

// Fault knobs.
void steam_sim_set_init_result(SteamId id, i32 code, const char* text);  // code 0: starts
void steam_sim_drop_unreliable_every(u32 n);    // every nth unreliable send is lost; 0 none
void steam_sim_set_join_response(u32 response);  // 0: the natural answer, else forced
void steam_sim_fail_calls(bool fail);            // call results read as failed
void steam_sim_fail_creates(bool fail);          // CreateLobby answers a failure
void steam_sim_auto_accept(bool accept);         // every session counts as accepted (no 1251)

// Test-side views and actions.
void steam_sim_fill_api(DvSteamApi* api);
u32 steam_sim_call_count(const char* symbol);  // calls of one flat function in this process
u32 steam_sim_total_calls(void);
void steam_sim_clear_call_counts(void);
const char* steam_sim_presence(SteamId id, const char* key);  // null when not set
void steam_sim_queue_callback(SteamId id, i32 callback, const void* data, u32 size);
u32 steam_sim_accept_invites(SteamId invitee);  // queues 333 for each pending invite
u32 steam_sim_waiting_messages(SteamId to);     // sent to the user and not received yet
SteamId steam_sim_lobby_of(SteamId id);         // 0 when in no lobby
