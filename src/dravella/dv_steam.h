// Steam access resolved at run time: lobbies, friends, invites, rich presence and networking
// messages. The game plays offline whenever the platform is unavailable.
//
// dv_steam_load runs once from the game init on the main lane: it loads steam_api64.dll from the
// executable's folder ("steam/steam_api64.dll" first), resolves the flat functions
// (dv_steam_flat.h), starts Steam with manual callback dispatch and reads the local user. Every
// outcome registers the ECS singleton `DvSteam`; its `state` is set there once and never changes.
//
// Rules for callers:
// - Main lane only; Steam never calls back on another thread (dispatch is manual).
// - Check `state` == DV_STEAM_READY before touching any pointer of `api`; a failed start keeps
//   the library loaded but nothing of it may be called.
// - "--no-steam" keeps the game offline whatever else the command line says.
#pragma once
#include "dravella/dv_steam_flat.h"
#include "lib/base.h"
#include "lib/strings.h"

struct EcsWorld;
struct OsDynlib;

enum DvSteamState : u32 {
    DV_STEAM_OFF = 0,     // not loaded: "--no-steam", library or symbol missing
    DV_STEAM_FAILED = 1,  // library loaded, Steam did not start
    DV_STEAM_READY = 2,
};

enum DvSteamLobbyState : u32 {
    DV_STEAM_LOBBY_NONE = 0,
    DV_STEAM_LOBBY_CREATING = 1,  // a create request is pending
    DV_STEAM_LOBBY_JOINING = 2,   // a join request is pending
    DV_STEAM_LOBBY_IN = 3,
};

enum {
    DV_STEAM_FRIEND_LOBBIES = 12,
    DV_STEAM_INVITED = 16,
    DV_STEAM_LOBBY_LIST = 8,
    DV_STEAM_INVITE_LIST = 8,
    DV_STEAM_APP_ID = 480,
    DV_STEAM_MESSAGE_CHANNEL = 0,
    DV_STEAM_SEND_RELIABLE = 40,    // reliable, with automatic reconnection
    DV_STEAM_SEND_UNRELIABLE = 32,  // unreliable, with automatic reconnection
    DV_STEAM_LOBBY_MEMBERS = 8,
    DV_STEAM_PASSWORD_FIELD = 47542,  // the lobby screen's password field
    DV_LOBBY_PROOF_CHARS = 128,       // a password proof: hex HMAC-SHA-512
    DV_LOBBY_PROOF_TRIES = 3,         // failed proofs after which the owner stops checking an id
    DV_LOBBY_VERDICTS = 32,
};

// The owner's record of one member's password proof: the last proof it checked (by a short tag),
// whether it matched, and how many different wrong proofs the member sent.
struct DvLobbyVerdict {
    SteamId member;
    u64 proof_tag;
    u32 admitted;
    u32 failures;
};

// The settings of a race: world index, laps, items (0 combat items off), ai (the AI rivals
// setting). 16 bytes; it is also the tail of the race start and next-race messages.
struct DvNetStart {
    u32 world;
    u32 laps;
    u32 items;
    u32 ai;
};
static_assert(sizeof(DvNetStart) == 16, "race settings are 16 bytes");

struct DvLobbyListEntry {
    SteamId lobby;
    u32 pilots;
    u32 world;
    u32 laps;
    u32 items;
    u32 racing;
    u32 locked;
    String64Bytes host;  // the host's persona name
};

struct DvSteam {
    u32 state;  // DvSteamState
    OsDynlib* library;
    DvSteamApi api;
    SteamPipe pipe;
    SteamFriendsApi* friends;
    SteamUserApi* user;
    SteamId own_id;
    SteamMatchmakingApi* matchmaking;
    SteamNetworkingMessagesApi* net_messages;
    String256Bytes persona;  // at most 255 characters

    // The lobby part: leaving a lobby zeroes it from here on, except `settings`, `friends_only`
    // and `password`.
    u32 lobby_state;  // DvSteamLobbyState
    SteamId lobby_id;
    SteamApiCall lobby_call;  // the pending create or join request, 0 when none
    u32 is_owner;
    DvNetStart settings;
    u32 start_seen;
    u32 start_new;
    u32 join_racing;
    String64Bytes status;
    u32 friend_lobby_count;
    SteamId friend_lobby_friends[DV_STEAM_FRIEND_LOBBIES];
    u32 friend_lobby_count2;  // always equal to friend_lobby_count
    SteamId friend_lobby_ids[DV_STEAM_FRIEND_LOBBIES];
    f32 friend_timer;
    u32 friends_only;
    String64Bytes password;
    u32 unlocked;
    u32 wrong_passwords;
    u32 typing;
    u32 proof_waiting;  // a password proof is written and the owner's verdict awaited
    u32 proof_wrong;    // `wrong_passwords` when that proof was written
    u32 invited_count;
    SteamId invited[DV_STEAM_INVITED];
    SteamApiCall list_call;
    f32 list_timer;
    DvLobbyListEntry lobby_list[DV_STEAM_LOBBY_LIST];
    u32 lobby_list_count;
    u32 invite_panel;
    SteamId invite_ids[DV_STEAM_INVITE_LIST];
    u32 invite_in_game[DV_STEAM_INVITE_LIST];
    u32 invite_sent[DV_STEAM_INVITE_LIST];
    u32 invite_count;
    f32 invite_timer;
    f32 upkeep_timer;
    // The owner's password check: the key derived from `password` for `pass_key_lobby`, and the
    // verdicts on the members' proofs.
    SteamId pass_key_lobby;  // 0: no key
    u8 pass_key[64];
    u32 verdict_count;
    DvLobbyVerdict verdicts[DV_LOBBY_VERDICTS];
};

// Called once by the game init on the main lane; registers `DvSteam` in every outcome.
void dv_steam_load(EcsWorld* w);

// Looks the 46 symbols up by name in resolve order into api; a missing one logs
// "steam: missing symbol %" and the lookup goes on. true only when all were found.
b32 dv_steam_resolve(OsDynlib* library, DvSteamApi* api);

// The once-a-frame Steam work (main lane), just before the netcode driver: pumps the callbacks,
// keeps the password field's keys away from the race, scans the friends for lobbies, keeps the
// invite list, requests the lobby list and runs the lobby upkeep. Nothing while Steam is not ready.
void dv_steam_frame(EcsWorld* w);
// The same on a given record, with the frame's time step.
void dv_steam_frame_step(EcsWorld* w, DvSteam* s, f32 dt);
// Handles one pumped callback; records shorter than their callback's record are ignored.
void dv_steam_dispatch(EcsWorld* w, DvSteam* s, const SteamCallbackMsg* msg);

// ---- Lobbies (dv_steam_lobby.cpp). Every operation does nothing unless Steam is ready. ----

// The lobby is entered or created: the owner publishes the settings, "locked", "pilots" and
// "racing"; a member takes the lobby's settings.
void dv_steam_enter_lobby(DvSteam* s, SteamId lobby);
// A create or join failed: back to no lobby with the text in `status`.
void dv_steam_lobby_failed(DvSteam* s, const char* text);
// Creates a lobby of 8 (friends-only when `friends_only` is set).
void dv_steam_create_lobby(DvSteam* s);
// Joins a lobby (from "+connect_lobby", join requests and the lobby screen). Callers call it only
// while Steam is ready. Nothing happens for id 0 or the lobby the player is already in.
void dv_steam_join_lobby(DvSteam* s, SteamId lobby);
// Leaves the lobby; keeps `settings`, `friends_only` and `password`.
void dv_steam_leave_lobby(DvSteam* s);
u32 dv_steam_member_count(DvSteam* s);
void dv_steam_request_lobby_list(DvSteam* s);
void dv_steam_lobby_list_results(DvSteam* s, u32 count);

// 1 when the member may race. On the owner: unlocked lobby, the owner itself, a member the owner
// invited, or a member whose "pass" proves the owner's password (checked in constant time; after
// DV_LOBBY_PROOF_TRIES different wrong proofs an id is checked no more). On a member: what the
// owner published under "admitted".
b32 dv_lobby_admits(DvSteam* s, SteamId member);
// Whether the owner's blank-separated list ("admitted": ids; "refused": id:count entries) names
// `id`; `count`, when given, gets the entry's count (0 when it has none). An entry whose id or
// count is not an unsigned decimal that fits (64 bits for ids, 32 for counts) names nobody.
b32 dv_lobby_list_has(const char* list, SteamId id, u32* count);
// A member's password proof for a lobby: hex HMAC-SHA-512, keyed by PBKDF2-HMAC-SHA-512 of the
// password with the lobby id as salt, over the lobby id and the member id. out gets 128 hex digits
// and a NUL; false (out empty) when the password is empty or the crypto library fails.
b32 dv_lobby_pass_hash(SteamId lobby, SteamId member, const char* text, u32 length,
                       char out[DV_LOBBY_PROOF_CHARS + 1]);
// The two halves of the proof: the key (slow on purpose: once per lobby and password), and the
// proof of one member under a key.
b32 dv_lobby_pass_key(SteamId lobby, const char* text, u32 length, u8 key[64]);
b32 dv_lobby_pass_proof(const u8 key[64], SteamId lobby, SteamId member, char out[DV_LOBBY_PROOF_CHARS + 1]);

// The lobby's settings read over defaults, each checked as a race start from a peer is.
DvNetStart dv_lobby_read_settings(DvSteam* s, const DvNetStart* defaults);
void dv_lobby_set_settings(DvSteam* s, const DvNetStart* settings);
void dv_lobby_set_number(DvSteam* s, const char* key, u32 value);
// The owner seats the admitted members and raises the start number.
void dv_lobby_start_race(DvSteam* s);
// Once a frame from the Steam frame, in a lobby only.
void dv_lobby_upkeep(EcsWorld* w, DvSteam* s, f32 dt);

// The decimal number after the text's last blank (the whole text when it has none); 0 when that
// part does not begin with a digit or does not fit in 64 bits.
SteamId dv_steam_parse_lobby_id(const char* text);

// A short hash of a Steam id for logs: the id itself is never written out. 8 hex digits and a NUL.
void dv_steam_id_tag(SteamId id, char out[9]);

// Race message transport over Steam networking messages, channel 0. Nothing happens unless Steam
// is ready.
//
// Sends one message to a Steam user with the send flags DV_STEAM_SEND_RELIABLE or
// DV_STEAM_SEND_UNRELIABLE; true when Steam took it.
b32 dv_steam_send_message(DvSteam* s, SteamId to, const void* data, u32 size, b32 reliable);

// Takes up to max waiting messages into out (each with its sender in `peer`) and returns how many.
// Each must be handed back to dv_steam_release_message, whether it was used or not.
u32 dv_steam_receive_messages(DvSteam* s, SteamNetworkingMessage** out, u32 max);
void dv_steam_release_message(DvSteam* s, SteamNetworkingMessage* m);

// The Steam id of a message's sender; 0 when the sender is not a Steam user.
SteamId dv_steam_message_sender(const SteamNetworkingMessage* m);
