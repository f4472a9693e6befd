/*
 * Simulates the platform's flat C interface for tests. Users, lobbies, queued callbacks, pending
 * calls and in-flight messages are kept in one fixed-size record, which lives either in process
 * memory or in a file that several processes map. Each simulated entry point takes a spin lock on
 * that record, finds the calling user through the interface handle or pipe it is given, and edits
 * the record, so processes bound to different users see each other's lobbies and messages.
 * Asynchronous calls are stored by the function that starts them, marked completed by RunFrame
 * (which also queues their callbacks), and handed out by GetAPICallResult. Test-side functions
 * attach or detach the shared file, add and bind users, inject failures, fill a function table and
 * read per-process call counts.
 */
#include "steam_sim/steam_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// ---- State: plain records with no pointers, so that it can live in a file shared by processes ----

namespace {

// A slot is free while its key is empty; keys are only ever overwritten or wiped, never removed
// one by one.
struct SimKeyValue {
    char key[SIM_KEY_BYTES];
    char value[SIM_VALUE_BYTES];
};

// One queued callback: the callback id and a copy of its parameter record, up to
// SIM_CALLBACK_BYTES.
struct SimCallback {
    i32 id;
    u32 size;
    u8 data[SIM_CALLBACK_BYTES];
};

// A pending asynchronous call. A zero call id marks a free slot; the slot stays taken after
// completion until GetAPICallResult hands out its result.
struct SimCall {
    SteamApiCall call;
    i32 callback;
    u32 size;
    u32 completed;  // its 703 was queued
    u8 data[24];
};

// Everything the simulation knows about one user. Its position in the users array also gives its
// pipe (index + 1) and its handle.
struct SimUser {
    SteamId id;
    char persona[128];  // as long as the platform allows: names past the game's 63 bytes reach it
    i32 init_code;
    char init_text[128];
    // Set by a successful InitFlat; GetFriendGamePlayed reports a friend only once this and online
    // are both set.
    u32 started;
    // Set by InitFlat and by steam_sim_set_online; GetFriendPersonaState reports it as 1 or 0.
    u32 online;
    u32 friend_count;
    SteamId friends[SIM_MAX_FRIENDS];
    SimKeyValue presence[SIM_PRESENCE_KEYS];
    u32 callback_count;
    SimCallback callbacks[SIM_MAX_CALLBACKS];
    SimCall calls[SIM_MAX_CALLS];
    u32 peer_count;
    SteamId peers[SIM_MAX_PEERS];  // sessions open both ways: accepted, or opened by a send
    u32 asked_count;
    SteamId asked[SIM_MAX_PEERS];  // peers whose 1251 request was queued
    // Result of this user's last RequestLobbyList, read back through GetLobbyByIndex.
    SteamId lobby_list[8];
    u32 lobby_list_count;
    // Filters for this user's next RequestLobbyList; that call clears them, so each request needs
    // its filters added again.
    char filter_key[SIM_KEY_BYTES];
    char filter_value[SIM_VALUE_BYTES];
    u32 filter_max;
};

// A lobby slot. It is wiped to all zeros when its last member leaves, which makes its id 0 and
// frees the slot.
struct SimLobby {
    SteamId id;  // 0: free
    SteamId owner;
    i32 type;
    u32 max_members;
    // Starts at 0 on creation. Until the owner sets it, outsiders cannot join and the lobby is
    // left out of lobby lists.
    u32 joinable;
    u32 member_count;
    SteamId members[SIM_LOBBY_MEMBERS];  // join order
    SimKeyValue data[SIM_LOBBY_KEYS];
    // Row i belongs to members[i]; sim_leave shifts rows together with members so the two stay
    // aligned.
    SimKeyValue member_data[SIM_LOBBY_MEMBERS][SIM_MEMBER_KEYS];
    // Invites are appended without a duplicate check; steam_sim_accept_invites removes them.
    u32 invite_count;
    SteamId invites[SIM_MAX_INVITES];
};

// A message waiting for delivery; used == 0 marks a free slot.
struct SimMessage {
    u32 used;
    SteamId from;
    SteamId to;
    i32 channel;
    u32 size;
    // Taken from a counter shared by all senders, so a lower number means an earlier send;
    // receiving picks the lowest.
    u64 number;
    u8 data[SIM_MESSAGE_BYTES];
};

// The whole simulated world. It has no pointers, so it can sit in a shared mapping at a different
// address in each process and be reset with memset.
struct SimState {
    u32 magic;
    u32 lock;  // a spin lock shared by every process that maps the state: the holder's process id
    u32 user_count;
    // Counters for call ids, lobby ids and message numbers. Only a reset sets them back, so ids
    // stay unique across all users.
    u64 next_call;
    u64 next_lobby;
    u64 next_message;
    u32 unreliable_sends;
    // When nonzero, every n-th unreliable send (counted over all users) reports success but stores
    // nothing.
    u32 drop_every;
    // When nonzero, JoinLobby returns this response and leaves every lobby unchanged.
    u32 join_response;
    // When nonzero, GetAPICallResult reports the call as failed while still copying its data.
    u32 fail_calls;
    u32 fail_creates;
    // When nonzero, a send also opens the session on the receiver's side, so no session request is
    // queued.
    u32 auto_accept;
    SimUser users[SIM_MAX_USERS];
    SimLobby lobbies[SIM_MAX_LOBBIES];
    SimMessage messages[SIM_MAX_MESSAGES];
};

enum { SIM_MAGIC = 0x5354534d };

// Used until steam_sim_attach_shared points g at a mapped file, and again after steam_sim_detach.
SimState g_local;
SimState* g = &g_local;
// The user this process acts as; it stays per process even when the state is shared.
SteamId g_bound;

// Process-side pieces: the handles the interface pointers point at, returned texts, the callback
// being handled, and the call counts.
struct SimHandle {
    // Index into g->users; interface pointers handed to the game point at one of these records.
    u32 user;
};
// One handle per user. All four interface getters return the same handle, so any interface pointer
// identifies the user.
SimHandle g_handles[SIM_MAX_USERS];
// Ring of 16 buffers for returned strings: a returned pointer stays valid until 16 more texts are
// produced in this process.
char g_texts[16][SIM_VALUE_BYTES + 64];
u32 g_text_next;
// The callback last popped for each user. The param pointer given to the game points here and
// stays valid until the next pop or FreeLastCallback.
SimCallback g_current[SIM_MAX_USERS];
// Per-process call counts, indexed by the SIM_FN_ enum below, so they are never shared between
// processes.
u32 g_calls[STEAM_FLAT_FUNCTION_COUNT];

// The same list macro builds both the index enum and kSimNames, so index i and name i always
// match.
enum {
#define SIM_INDEX(name) SIM_FN_##name,
    STEAM_FLAT_FUNCTIONS(SIM_INDEX)
#undef SIM_INDEX
};
const char* const kSimNames[STEAM_FLAT_FUNCTION_COUNT] = {
#define SIM_NAME(name) #name,
    STEAM_FLAT_FUNCTIONS(SIM_NAME)
#undef SIM_NAME
};

// Scoped lock around the state record. It is not reentrant: a holder that asks again spins
// forever, because its own pid is never released, so code under the lock uses the *_locked
// helpers.
struct SimLock {
    SimLock() {
        const u32 me = (u32)getpid();
        for (u32 spins = 1;; ++spins) {
            u32 holder = 0;
            // Takes the lock only when it is free (0), storing this process id; on failure holder
            // receives the current owner.
            if (__atomic_compare_exchange_n(&g->lock, &holder, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
            // A process that ended while holding the lock would stop every other one for good: the
            // lock of a holder that no longer exists is released (its last change may be partial).
            if (spins % 1024 == 0 && holder != me && kill((pid_t)holder, 0) != 0 && errno == ESRCH)
                __atomic_compare_exchange_n(&g->lock, &holder, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
            // Short sleep between tries; with 1024 tries per liveness check, a dead holder is
            // detected after roughly ten milliseconds or more.
            usleep(10);
        }
    }
    // Releases without checking the owner, since only the holder reaches the destructor.
    ~SimLock() { __atomic_store_n(&g->lock, 0u, __ATOMIC_RELEASE); }
};

// Counts before locking and in process memory; calls made through the table are counted even when
// they fail.
#define SIM_COUNT(name) (g_calls[SIM_FN_##name]++)

// Linear search by id; callers must hold the lock. Returns null for an unknown id, which includes
// 0, since steam_sim_add_user rejects 0.
SimUser* sim_user(SteamId id) {
    for (u32 i = 0; i < g->user_count; ++i)
        if (g->users[i].id == id) return &g->users[i];
    return nullptr;
}

// Pointer difference gives the array index, e.g. &g->users[2] gives 2.
u32 sim_index(const SimUser* u) { return (u32)(u - g->users); }

// Range-checks the stored index against the current user count, so a handle left over from before
// a reset gives null.
SimUser* sim_from_handle(const void* handle) {
    if (!handle) return nullptr;
    const u32 i = ((const SimHandle*)handle)->user;
    return i < g->user_count ? &g->users[i] : nullptr;
}

// Pipes start at 1, so pipe 0 (no bound user) and pipes past the last user both give null.
SimUser* sim_from_pipe(SteamPipe pipe) { return pipe >= 1 && (u32)pipe <= g->user_count ? &g->users[pipe - 1] : nullptr; }

// Id 0 would match every free slot, so it is rejected first.
SimLobby* sim_lobby(SteamId id) {
    if (id == 0) return nullptr;
    for (SimLobby& l : g->lobbies)
        if (l.id == id) return &l;
    return nullptr;
}

// Returns the position in join order, or -1 when the user is not a member.
i32 sim_member_index(const SimLobby* l, SteamId user) {
    for (u32 i = 0; i < l->member_count; ++i)
        if (l->members[i] == user) return (i32)i;
    return -1;
}

// Returns the first lobby that lists the user, or 0; callers must hold the lock.
SteamId sim_lobby_of_locked(SteamId user) {
    for (const SimLobby& l : g->lobbies)
        if (l.id && sim_member_index(&l, user) >= 0) return l.id;
    return 0;
}

// Copies with truncation and always ends with a NUL (for cap >= 1); a null text becomes "".
void sim_copy(char* out, u32 cap, const char* text) {
    snprintf(out, cap, "%s", text ? text : "");
}

// A null value yields "", which is how missing lobby data reads as an empty string.
const char* sim_text(const char* value) {
    char* out = g_texts[g_text_next++ % 16];
    sim_copy(out, sizeof g_texts[0], value);
    return out;
}

// Returns a pointer into the store itself; callers copy it through sim_text before the lock is
// released.
const char* sim_kv_get(const SimKeyValue* kv, u32 count, const char* key) {
    if (!key) return nullptr;
    for (u32 i = 0; i < count; ++i)
        if (kv[i].key[0] && strcmp(kv[i].key, key) == 0) return kv[i].value;
    return nullptr;
}

bool sim_kv_set(SimKeyValue* kv, u32 count, const char* key, const char* value) {
    // Rejects null, empty and too-long keys, because an empty key marks a free slot and a
    // truncated key could collide with another.
    if (!key || !key[0] || strlen(key) >= SIM_KEY_BYTES) return false;
    SimKeyValue* free_slot = nullptr;
    for (u32 i = 0; i < count; ++i) {
        if (kv[i].key[0] && strcmp(kv[i].key, key) == 0) {
            sim_copy(kv[i].value, SIM_VALUE_BYTES, value);
            return true;
        }
        // Remembers the first free slot but keeps scanning, since the key may already exist
        // further on; updates take priority over inserts.
        if (!kv[i].key[0] && !free_slot) free_slot = &kv[i];
    }
    // Store full: the new key is dropped and false is returned.
    if (!free_slot) return false;
    sim_copy(free_slot->key, SIM_KEY_BYTES, key);
    sim_copy(free_slot->value, SIM_VALUE_BYTES, value);
    return true;
}

// Appends to the user's FIFO; callbacks are silently dropped when the queue is full or the record
// is larger than a slot.
void sim_queue(SimUser* u, i32 id, const void* data, u32 size) {
    if (u->callback_count == SIM_MAX_CALLBACKS || size > SIM_CALLBACK_BYTES) return;
    SimCallback& c = u->callbacks[u->callback_count++];
    c.id = id;
    c.size = size;
    memcpy(c.data, data, size);
}

// Takes the first free call slot and stores the result record that RunFrame will later complete.
SteamApiCall sim_call(SimUser* u, i32 callback, const void* data, u32 size) {
    for (SimCall& c : u->calls) {
        if (c.call == 0) {
            // Ids come from a counter shared by all users, so they never collide and are never 0.
            c.call = ++g->next_call;
            c.callback = callback;
            c.size = size;
            c.completed = 0;
            memcpy(c.data, data, size);
            return c.call;
        }
    }
    // 0 when every slot is taken, for example when results were never collected with
    // GetAPICallResult.
    return 0;
}

bool sim_has_peer(const SimUser* u, SteamId peer) {
    for (u32 i = 0; i < u->peer_count; ++i)
        if (u->peers[i] == peer) return true;
    return false;
}

// Silently ignores duplicates and a full list.
void sim_add_peer(SimUser* u, SteamId peer) {
    if (!sim_has_peer(u, peer) && u->peer_count < SIM_MAX_PEERS) u->peers[u->peer_count++] = peer;
}

// Removes a member and keeps members and member_data aligned. With members [A,B,C], leaving B
// gives [A,C], moves C's data to row 1 and wipes row 2.
void sim_leave(SimLobby* l, SteamId user) {
    const i32 at = sim_member_index(l, user);
    if (at < 0) return;
    for (u32 i = (u32)at; i + 1 < l->member_count; ++i) {
        l->members[i] = l->members[i + 1];
        memcpy(l->member_data[i], l->member_data[i + 1], sizeof l->member_data[i]);
    }
    l->member_count--;
    // Clears the row just vacated so the next member to enter starts with no data.
    memset(l->member_data[l->member_count], 0, sizeof l->member_data[0]);
    // The last leaver frees the slot by zeroing the whole lobby, id included.
    if (l->member_count == 0)
        memset(l, 0, sizeof *l);
    else if (l->owner == user)
        l->owner = l->members[0];  // ownership passes to the longest member
}

// Enters a lobby; the Steam chat response.
u32 sim_enter(SimLobby* l, SteamId user) {
    if (!l) return STEAM_CHAT_RESPONSE_DOESNT_EXIST;
    // Entering a lobby one is already in succeeds without adding a second copy.
    if (sim_member_index(l, user) >= 0) return STEAM_CHAT_RESPONSE_SUCCESS;
    // The member count is capped by both the requested maximum and the array size.
    if (l->member_count >= l->max_members || l->member_count == SIM_LOBBY_MEMBERS) return STEAM_CHAT_RESPONSE_FULL;
    l->members[l->member_count++] = user;
    return STEAM_CHAT_RESPONSE_SUCCESS;
}

// Builds the record that is delivered both as an API call result and as a plain callback.
SteamLobbyEnter sim_enter_record(SteamId lobby, u32 response) {
    SteamLobbyEnter e = {};
    e.lobby = lobby;
    e.response = response;
    return e;
}

// Installed as the release hook of received messages; it frees the payload and the message from
// ReceiveMessagesOnChannel.
void sim_free_message(SteamNetworkingMessage* m) {
    free(m->data);
    free(m);
}

// ---- The flat functions ----

i32 sim_InitFlat(char* err) {
    // Starts the bound user. It returns 1 when no user is bound, the preset code and text from
    // steam_sim_set_init_result when one is set, and otherwise 0 with an empty error after marking
    // the user started and online.
    SIM_COUNT(SteamAPI_InitFlat);
    SimLock lock;
    SimUser* u = sim_user(g_bound);
    if (!u) {
        if (err) sim_copy(err, STEAM_ERR_MSG_BYTES, "no user is bound");
        return 1;
    }
    if (u->init_code != 0) {
        if (err) sim_copy(err, STEAM_ERR_MSG_BYTES, u->init_text);
        return u->init_code;
    }
    u->started = 1;
    u->online = 1;
    if (err) err[0] = 0;
    return 0;
}

// Shutdown and ManualDispatch_Init only count the call; no state changes.
void sim_Shutdown(void) { SIM_COUNT(SteamAPI_Shutdown); }
void sim_ManualDispatch_Init(void) { SIM_COUNT(SteamAPI_ManualDispatch_Init); }

// Completes every pending call of the pipe's user at once. Each gets a completion callback, enter
// results are also queued as a plain callback, and a successful creation queues a success enter
// for the new lobby.
void sim_ManualDispatch_RunFrame(SteamPipe pipe) {
    SIM_COUNT(SteamAPI_ManualDispatch_RunFrame);
    SimLock lock;
    SimUser* u = sim_from_pipe(pipe);
    if (!u) return;
    for (SimCall& c : u->calls) {
        // Already-completed calls are skipped, so each call is announced only once even if its
        // result is not yet collected.
        if (c.call == 0 || c.completed) continue;
        c.completed = 1;
        SteamCallCompleted done = {c.call, c.callback, c.size};
        sim_queue(u, STEAM_CB_CALL_COMPLETED, &done, sizeof done);
        if (c.callback == STEAM_CB_LOBBY_ENTER) sim_queue(u, STEAM_CB_LOBBY_ENTER, c.data, sizeof(SteamLobbyEnter));
        if (c.callback == STEAM_CB_LOBBY_CREATED) {
            SteamLobbyCreated created;
            memcpy(&created, c.data, sizeof created);
            if (created.result == STEAM_RESULT_OK) {
                const SteamLobbyEnter e = sim_enter_record(created.lobby, STEAM_CHAT_RESPONSE_SUCCESS);
                sim_queue(u, STEAM_CB_LOBBY_ENTER, &e, sizeof e);
            }
        }
    }
}

// Pops the oldest queued callback into this process's g_current slot and shifts the rest of the
// queue down, preserving FIFO order.
bool sim_ManualDispatch_GetNextCallback(SteamPipe pipe, SteamCallbackMsg* msg) {
    SIM_COUNT(SteamAPI_ManualDispatch_GetNextCallback);
    SimLock lock;
    SimUser* u = sim_from_pipe(pipe);
    if (!u || !msg || u->callback_count == 0) return false;
    SimCallback& current = g_current[sim_index(u)];
    current = u->callbacks[0];
    memmove(&u->callbacks[0], &u->callbacks[1], (u->callback_count - 1) * sizeof(SimCallback));
    u->callback_count--;
    msg->user = pipe;
    msg->callback = current.id;
    // Points at process-local memory rather than at the shared queue, so other processes cannot
    // change it while the game reads it.
    msg->param = current.data;
    msg->param_size = (i32)current.size;
    return true;
}

void sim_ManualDispatch_FreeLastCallback(SteamPipe pipe) {
    SIM_COUNT(SteamAPI_ManualDispatch_FreeLastCallback);
    // Only clears this process's copy; the queue entry was already removed when it was popped.
    if (pipe >= 1 && pipe <= SIM_MAX_USERS) memset(&g_current[pipe - 1], 0, sizeof(SimCallback));
}

// Returns a completed call's result once. The expected callback id and the exact record size must
// match, otherwise false is returned and the slot stays put.
bool sim_ManualDispatch_GetAPICallResult(SteamPipe pipe, SteamApiCall call, void* result, i32 size, i32 expected,
                                         bool* failed) {
    SIM_COUNT(SteamAPI_ManualDispatch_GetAPICallResult);
    SimLock lock;
    SimUser* u = sim_from_pipe(pipe);
    if (!u || call == 0) return false;
    for (SimCall& c : u->calls) {
        // A call not yet completed by RunFrame is not available, even though its data is already
        // stored.
        if (c.call != call || !c.completed) continue;
        if (c.callback != expected || size < 0 || (u32)size != c.size || !result) return false;
        memcpy(result, c.data, c.size);
        // The failure flag is global, not per call, and the data is copied either way.
        if (failed) *failed = g->fail_calls != 0;
        // Frees the slot so sim_call can reuse it; a second request for the same id returns false.
        memset(&c, 0, sizeof c);
        return true;
    }
    return false;
}

// The pipe is the bound user's index + 1, matching sim_from_pipe; 0 when nothing is bound.
SteamPipe sim_GetHSteamPipe(void) {
    SIM_COUNT(SteamAPI_GetHSteamPipe);
    SimLock lock;
    SimUser* u = sim_user(g_bound);
    return u ? (SteamPipe)sim_index(u) + 1 : 0;
}

// Returns the bound user's handle, refreshing its stored index, or null when no user is bound.
void* sim_bound_handle(void) {
    SimLock lock;
    SimUser* u = sim_user(g_bound);
    if (!u) return nullptr;
    g_handles[sim_index(u)].user = sim_index(u);
    return &g_handles[sim_index(u)];
}

// The four interface getters all return the same per-user handle, cast to the interface type.
SteamFriendsApi* sim_SteamFriends_v018(void) {
    SIM_COUNT(SteamAPI_SteamFriends_v018);
    return (SteamFriendsApi*)sim_bound_handle();
}
SteamUserApi* sim_SteamUser_v023(void) {
    SIM_COUNT(SteamAPI_SteamUser_v023);
    return (SteamUserApi*)sim_bound_handle();
}
SteamMatchmakingApi* sim_SteamMatchmaking_v009(void) {
    SIM_COUNT(SteamAPI_SteamMatchmaking_v009);
    return (SteamMatchmakingApi*)sim_bound_handle();
}
SteamNetworkingMessagesApi* sim_SteamNetworkingMessages_SteamAPI_v002(void) {
    SIM_COUNT(SteamAPI_SteamNetworkingMessages_SteamAPI_v002);
    return (SteamNetworkingMessagesApi*)sim_bound_handle();
}

const char* sim_GetPersonaName(SteamFriendsApi* self) {
    SIM_COUNT(SteamAPI_ISteamFriends_GetPersonaName);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    // With no user behind the handle the result is "", not null.
    return sim_text(u ? u->persona : "");
}

SteamId sim_GetSteamID(SteamUserApi* self) {
    SIM_COUNT(SteamAPI_ISteamUser_GetSteamID);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    return u ? u->id : 0;
}

const char* sim_GetFriendPersonaName(SteamFriendsApi* self, SteamId user) {
    SIM_COUNT(SteamAPI_ISteamFriends_GetFriendPersonaName);
    SimLock lock;
    (void)self;
    SimUser* f = sim_user(user);
    // Unknown ids read as "[unknown]"; the friend's persona is copied into the text ring.
    return sim_text(f ? f->persona : "[unknown]");
}

void sim_ActivateGameOverlayInviteDialog(SteamFriendsApi* self, SteamId lobby) {
    SIM_COUNT(SteamAPI_ISteamFriends_ActivateGameOverlayInviteDialog);
    (void)self;
    (void)lobby;
}

// Always returns a call handle when the user is known, even when creation fails; the failure is
// reported in the result record.
SteamApiCall sim_CreateLobby(SteamMatchmakingApi* self, i32 type, i32 max_members) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_CreateLobby);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u) return 0;
    SteamLobbyCreated created = {};
    created.result = 2;  // fail
    SimLobby* free_lobby = nullptr;
    for (SimLobby& l : g->lobbies)
        if (!l.id) {
            free_lobby = &l;
            break;
        }
    // Creation needs a free slot, at least one member allowed and no injected failure.
    if (!g->fail_creates && free_lobby && max_members >= 1) {
        // A creator already in a lobby leaves it first, so a user is in at most one lobby at a
        // time.
        if (SimLobby* old = sim_lobby(sim_lobby_of_locked(u->id))) sim_leave(old, u->id);
        memset(free_lobby, 0, sizeof *free_lobby);
        // Ids are SIM_LOBBY_ID_BASE plus a counter that increases each time, so a freed slot never
        // gets an old id back.
        free_lobby->id = SIM_LOBBY_ID_BASE + ++g->next_lobby;
        free_lobby->owner = u->id;
        free_lobby->type = type;
        free_lobby->max_members = (u32)max_members;
        free_lobby->members[0] = u->id;
        free_lobby->member_count = 1;
        created.result = STEAM_RESULT_OK;
        created.lobby = free_lobby->id;
    }
    return sim_call(u, STEAM_CB_LOBBY_CREATED, &created, sizeof created);
}

// Queues an enter result as an API call; the lobby changes now, but the result is delivered only
// after RunFrame.
SteamApiCall sim_JoinLobby(SteamMatchmakingApi* self, SteamId lobby) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_JoinLobby);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u) return 0;
    u32 response = g->join_response;
    if (response == 0) {
        SimLobby* l = sim_lobby(lobby);
        if (l && !l->joinable && sim_member_index(l, u->id) < 0) l = nullptr;  // not joinable: gone to outsiders
        // Only a join into another lobby leaves the current one; if the new lobby then turns out
        // full, the user is already out of the old one.
        if (l && sim_member_index(l, u->id) < 0)
            if (SimLobby* old = sim_lobby(sim_lobby_of_locked(u->id))) sim_leave(old, u->id);
        // A null lobby here, either missing or closed to outsiders, gives the doesn't-exist
        // response.
        response = sim_enter(l, u->id);
    }
    const SteamLobbyEnter e = sim_enter_record(lobby, response);
    return sim_call(u, STEAM_CB_LOBBY_ENTER, &e, sizeof e);
}

// Leaving a lobby the user is not in changes nothing.
void sim_LeaveLobby(SteamMatchmakingApi* self, SteamId lobby) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_LeaveLobby);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    SimLobby* l = sim_lobby(lobby);
    if (u && l) sim_leave(l, u->id);
}

i32 sim_GetNumLobbyMembers(SteamMatchmakingApi* self, SteamId lobby) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_GetNumLobbyMembers);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    SimLobby* l = sim_lobby(lobby);
    // Only members see the count; anyone else gets 0.
    return u && l && sim_member_index(l, u->id) >= 0 ? (i32)l->member_count : 0;
}

// As with the count, only members can list members; index is in join order.
SteamId sim_GetLobbyMemberByIndex(SteamMatchmakingApi* self, SteamId lobby, i32 index) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    SimLobby* l = sim_lobby(lobby);
    if (!u || !l || sim_member_index(l, u->id) < 0 || index < 0 || (u32)index >= l->member_count) return 0;
    return l->members[index];
}

// Anyone may read the owner; 0 for an unknown lobby.
SteamId sim_GetLobbyOwner(SteamMatchmakingApi* self, SteamId lobby) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_GetLobbyOwner);
    SimLock lock;
    (void)self;
    SimLobby* l = sim_lobby(lobby);
    return l ? l->owner : 0;
}

const char* sim_GetLobbyData(SteamMatchmakingApi* self, SteamId lobby, const char* key) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_GetLobbyData);
    SimLock lock;
    (void)self;
    SimLobby* l = sim_lobby(lobby);
    return sim_text(l ? sim_kv_get(l->data, SIM_LOBBY_KEYS, key) : nullptr);  // "" when absent, as Steam does
}

// Only the current owner may write lobby data; false also when the key is invalid or the store is
// full.
bool sim_SetLobbyData(SteamMatchmakingApi* self, SteamId lobby, const char* key, const char* value) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_SetLobbyData);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    SimLobby* l = sim_lobby(lobby);
    if (!u || !l || l->owner != u->id) return false;
    return sim_kv_set(l->data, SIM_LOBBY_KEYS, key, value);
}

// Any caller may read any member's data; an unknown lobby, non-member or missing key gives "".
const char* sim_GetLobbyMemberData(SteamMatchmakingApi* self, SteamId lobby, SteamId user, const char* key) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_GetLobbyMemberData);
    SimLock lock;
    (void)self;
    SimLobby* l = sim_lobby(lobby);
    const i32 at = l ? sim_member_index(l, user) : -1;
    return sim_text(at >= 0 ? sim_kv_get(l->member_data[at], SIM_MEMBER_KEYS, key) : nullptr);
}

void sim_SetLobbyMemberData(SteamMatchmakingApi* self, SteamId lobby, const char* key, const char* value) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_SetLobbyMemberData);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    SimLobby* l = sim_lobby(lobby);
    const i32 at = u && l ? sim_member_index(l, u->id) : -1;
    // Users write only their own row and only while they are members; failures are silent.
    if (at >= 0) sim_kv_set(l->member_data[at], SIM_MEMBER_KEYS, key, value);
}

// Owner only; opening the lobby lets outsiders join and lists it in lobby searches.
bool sim_SetLobbyJoinable(SteamMatchmakingApi* self, SteamId lobby, bool joinable) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_SetLobbyJoinable);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    SimLobby* l = sim_lobby(lobby);
    if (!u || !l || l->owner != u->id) return false;
    l->joinable = joinable ? 1 : 0;
    return true;
}

// Queues a message to another known user. The sender opens its side of the session by sending, and
// the receiver gets a session request the first time a sender it has not accepted writes to it.
i32 sim_SendMessageToUser(SteamNetworkingMessagesApi* self, const SteamNetworkingIdentity* to, const void* data,
                          u32 size, i32 flags, i32 channel) {
    SIM_COUNT(SteamAPI_ISteamNetworkingMessages_SendMessageToUser);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u || !to || to->type != STEAM_IDENTITY_STEAM_ID || !data || size == 0) return 2;  // fail
    if (size > SIM_MESSAGE_BYTES) return 5;                                                  // invalid parameter
    SimUser* peer = sim_user(to->steam_id64);
    if (!peer || peer == u) return 3;  // no connection
    sim_add_peer(u, peer->id);         // a send opens the session from this side
    if (!(flags & STEAM_SEND_RELIABLE)) {
        // The counter is shared by all users; with drop_every 3, the 3rd, 6th and 9th unreliable
        // sends overall are lost but still report success.
        const u32 n = ++g->unreliable_sends;
        if (g->drop_every && n % g->drop_every == 0) return STEAM_RESULT_OK;
    }
    // Takes the first free message slot; the slot order does not affect delivery, which follows
    // the message number.
    for (SimMessage& m : g->messages) {
        if (m.used) continue;
        m.used = 1;
        m.from = u->id;
        m.to = peer->id;
        m.channel = channel;
        m.size = size;
        m.number = ++g->next_message;
        memcpy(m.data, data, size);
        // With auto-accept the receiver trusts the sender right away, so the request below is
        // skipped.
        if (g->auto_accept) sim_add_peer(peer, u->id);
        if (!sim_has_peer(peer, u->id)) {
            bool asked = false;
            // The asked list is never cleared, so each sender triggers at most one request for
            // each receiver.
            for (u32 i = 0; i < peer->asked_count; ++i) asked |= peer->asked[i] == u->id;
            if (!asked && peer->asked_count < SIM_MAX_PEERS) {
                peer->asked[peer->asked_count++] = u->id;
                SteamNetSessionRequest r = {};
                r.remote.type = STEAM_IDENTITY_STEAM_ID;
                r.remote.size = 8;
                r.remote.steam_id64 = u->id;
                sim_queue(peer, STEAM_CB_NET_SESSION_REQUEST, &r, sizeof r);
            }
        }
        return STEAM_RESULT_OK;
    }
    return 25;  // limit exceeded: the queue is full
}

// Hands out up to max messages on one channel, oldest first, and only from senders this user has a
// session with; others stay queued until accepted.
i32 sim_ReceiveMessagesOnChannel(SteamNetworkingMessagesApi* self, i32 channel, SteamNetworkingMessage** out,
                                 i32 max) {
    SIM_COUNT(SteamAPI_ISteamNetworkingMessages_ReceiveMessagesOnChannel);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u || !out || max <= 0) return 0;
    i32 n = 0;
    while (n < max) {
        SimMessage* next = nullptr;  // the oldest deliverable message, so order holds per sender
        for (SimMessage& m : g->messages)
            if (m.used && m.to == u->id && m.channel == channel && sim_has_peer(u, m.from) &&
                (!next || m.number < next->number))
                next = &m;
        if (!next) break;
        // The caller owns each message and frees it through its release hook.
        SteamNetworkingMessage* msg = (SteamNetworkingMessage*)calloc(1, sizeof(SteamNetworkingMessage));
        msg->data = malloc(next->size);
        memcpy(msg->data, next->data, next->size);
        msg->size = (i32)next->size;
        msg->peer.type = STEAM_IDENTITY_STEAM_ID;
        msg->peer.size = 8;
        msg->peer.steam_id64 = next->from;
        msg->channel = channel;
        msg->message_number = (i64)next->number;
        msg->release = sim_free_message;
        out[n++] = msg;
        // Frees the slot, so each message is delivered once.
        memset(next, 0, sizeof *next);
    }
    return n;
}

// Opens the session only for a sender whose request was queued; messages already waiting from it
// then become deliverable.
bool sim_AcceptSessionWithUser(SteamNetworkingMessagesApi* self, const SteamNetworkingIdentity* remote) {
    SIM_COUNT(SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u || !remote || remote->type != STEAM_IDENTITY_STEAM_ID) return false;
    bool asked = false;
    for (u32 i = 0; i < u->asked_count; ++i) asked |= u->asked[i] == remote->steam_id64;
    if (!asked) return false;  // Steam accepts only a pending request
    sim_add_peer(u, remote->steam_id64);
    return true;
}

void sim_Message_Release(SteamNetworkingMessage* m) {
    SIM_COUNT(SteamAPI_SteamNetworkingMessage_t_Release);
    if (m && m->release) m->release(m);
}

void sim_Identity_SetSteamID64(SteamNetworkingIdentity* self, SteamId id) {
    SIM_COUNT(SteamAPI_SteamNetworkingIdentity_SetSteamID64);
    if (!self) return;
    // Zeroes the whole identity before filling it, so no field from an earlier value survives.
    memset(self, 0, sizeof *self);
    self->type = STEAM_IDENTITY_STEAM_ID;
    self->size = 8;
    self->steam_id64 = id;
}

// Returns 0 for null or for an identity of another type.
SteamId sim_Identity_GetSteamID64(SteamNetworkingIdentity* self) {
    SIM_COUNT(SteamAPI_SteamNetworkingIdentity_GetSteamID64);
    return self && self->type == STEAM_IDENTITY_STEAM_ID ? self->steam_id64 : 0;
}

// Only the immediate-friends flag is supported; any other flags give 0.
i32 sim_GetFriendCount(SteamFriendsApi* self, i32 flags) {
    SIM_COUNT(SteamAPI_ISteamFriends_GetFriendCount);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    return u && (flags & STEAM_FRIEND_FLAG_IMMEDIATE) ? (i32)u->friend_count : 0;
}

// Index follows the order in which friendships were added by steam_sim_befriend.
SteamId sim_GetFriendByIndex(SteamFriendsApi* self, i32 index, i32 flags) {
    SIM_COUNT(SteamAPI_ISteamFriends_GetFriendByIndex);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u || !(flags & STEAM_FRIEND_FLAG_IMMEDIATE) || index < 0 || (u32)index >= u->friend_count) return 0;
    return u->friends[index];
}

// Reports a friend as in this game only when started and online; lobby is the friend's current
// lobby or 0.
bool sim_GetFriendGamePlayed(SteamFriendsApi* self, SteamId user, SteamFriendGameInfo* out) {
    SIM_COUNT(SteamAPI_ISteamFriends_GetFriendGamePlayed);
    SimLock lock;
    (void)self;
    SimUser* f = sim_user(user);
    if (!f || !f->started || !f->online || !out) return false;
    memset(out, 0, sizeof *out);
    out->game_id = SIM_APP_ID;
    out->lobby = sim_lobby_of_locked(f->id);
    return true;
}

// False for an unknown user, an invalid key or a full presence store.
bool sim_SetRichPresence(SteamFriendsApi* self, const char* key, const char* value) {
    SIM_COUNT(SteamAPI_ISteamFriends_SetRichPresence);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    return u && sim_kv_set(u->presence, SIM_PRESENCE_KEYS, key, value);
}

// Wipes every presence key at once; single keys cannot be removed.
void sim_ClearRichPresence(SteamFriendsApi* self) {
    SIM_COUNT(SteamAPI_ISteamFriends_ClearRichPresence);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (u) memset(u->presence, 0, sizeof u->presence);
}

// 1 for online known users, 0 otherwise, including unknown ids.
i32 sim_GetFriendPersonaState(SteamFriendsApi* self, SteamId user) {
    SIM_COUNT(SteamAPI_ISteamFriends_GetFriendPersonaState);
    SimLock lock;
    (void)self;
    SimUser* f = sim_user(user);
    return f && f->online ? 1 : 0;
}

// Records an invite that steam_sim_accept_invites later turns into a join-requested callback.
bool sim_InviteUserToLobby(SteamMatchmakingApi* self, SteamId lobby, SteamId invitee) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_InviteUserToLobby);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    SimLobby* l = sim_lobby(lobby);
    // The inviter must be a member and the invitee a known user; the list capacity is
    // SIM_MAX_INVITES.
    if (!u || !l || sim_member_index(l, u->id) < 0 || !sim_user(invitee) || l->invite_count == SIM_MAX_INVITES)
        return false;
    l->invites[l->invite_count++] = invitee;
    return true;
}

// Builds the match list at once and returns a call whose record holds the count; the ids are read
// later through GetLobbyByIndex.
SteamApiCall sim_RequestLobbyList(SteamMatchmakingApi* self) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_RequestLobbyList);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u) return 0;
    // The cap is filter_max when it lies between 1 and 7, else 8: filter_max 3 gives 3, while 0 or
    // 20 give 8.
    const u32 cap = u->filter_max && u->filter_max < 8 ? u->filter_max : 8;
    u->lobby_list_count = 0;
    for (const SimLobby& l : g->lobbies) {
        // Only public, joinable lobbies match; once the cap is reached the remaining lobbies are
        // skipped.
        if (!l.id || l.type != STEAM_LOBBY_PUBLIC || !l.joinable || u->lobby_list_count == cap) continue;
        if (u->filter_key[0]) {
            const char* v = sim_kv_get(l.data, SIM_LOBBY_KEYS, u->filter_key);
            if (!v || strcmp(v, u->filter_value) != 0) continue;
        }
        u->lobby_list[u->lobby_list_count++] = l.id;
    }
    // Filters apply to one request only.
    u->filter_key[0] = 0;
    u->filter_value[0] = 0;
    u->filter_max = 0;
    const SteamLobbyMatchList r = {u->lobby_list_count};
    return sim_call(u, STEAM_CB_LOBBY_MATCH_LIST, &r, sizeof r);
}

// Only equality filters are kept; a later call replaces the earlier key, so only one filter is in
// force at a time.
void sim_AddRequestLobbyListStringFilter(SteamMatchmakingApi* self, const char* key, const char* value, i32 cmp) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_AddRequestLobbyListStringFilter);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u || cmp != STEAM_LOBBY_COMPARISON_EQUAL) return;
    sim_copy(u->filter_key, SIM_KEY_BYTES, key);
    sim_copy(u->filter_value, SIM_VALUE_BYTES, value);
}

void sim_AddRequestLobbyListDistanceFilter(SteamMatchmakingApi* self, i32 distance) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_AddRequestLobbyListDistanceFilter);
    (void)self;
    (void)distance;  // every simulated lobby is near
}

// Values of 0 or below leave the previous limit in place.
void sim_AddRequestLobbyListResultCountFilter(SteamMatchmakingApi* self, i32 max_results) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_AddRequestLobbyListResultCountFilter);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (u && max_results > 0) u->filter_max = (u32)max_results;
}

// Reads the list stored by the last RequestLobbyList; 0 when out of range.
SteamId sim_GetLobbyByIndex(SteamMatchmakingApi* self, i32 index) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_GetLobbyByIndex);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    if (!u || index < 0 || (u32)index >= u->lobby_list_count) return 0;
    return u->lobby_list[index];
}

// Owner only; changing the type affects whether the lobby appears in lobby lists.
bool sim_SetLobbyType(SteamMatchmakingApi* self, SteamId lobby, i32 type) {
    SIM_COUNT(SteamAPI_ISteamMatchmaking_SetLobbyType);
    SimLock lock;
    SimUser* u = sim_from_handle(self);
    SimLobby* l = sim_lobby(lobby);
    if (!u || !l || l->owner != u->id) return false;
    l->type = type;
    return true;
}

}  // namespace

// ---- Test side ----

void steam_sim_reset(void) {
    // Zeroes the record in place. A shared record gets its magic back at once, so processes
    // attaching later still find it ready; g_bound and g_current are process-local and are also
    // cleared.
    const bool shared = g != &g_local;
    memset((void*)g, 0, sizeof(SimState));
    if (shared) g->magic = SIM_MAGIC;
    g_bound = 0;
    memset(g_current, 0, sizeof g_current);
}

// Maps the state file, creating it when absent. The creator sizes it and writes the magic last;
// other processes wait up to about two seconds each for the size and then the magic. A new file is
// zero-filled, so the state starts empty.
bool steam_sim_attach_shared(const char* path) {
    bool creator = true;
    // O_EXCL makes exactly one process the creator even when several start at once.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        creator = false;
        fd = open(path, O_RDWR);
    }
    if (fd < 0) return false;
    if (creator && ftruncate(fd, sizeof(SimState)) != 0) {
        close(fd);
        return false;
    }
    if (!creator) {
        // The creator sizes the file before it marks it ready; wait a moment for that.
        for (int i = 0; i < 2000 && lseek(fd, 0, SEEK_END) < (off_t)sizeof(SimState); ++i) usleep(1000);
    }
    void* p = mmap(nullptr, sizeof(SimState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (p == MAP_FAILED) return false;
    SimState* s = (SimState*)p;
    if (creator) {
        s->magic = SIM_MAGIC;
    } else {
        // Acquire load pairs with the creator's write, so the state is used only after the file is
        // marked ready.
        for (int i = 0; i < 2000 && __atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) != SIM_MAGIC; ++i) usleep(1000);
        if (s->magic != SIM_MAGIC) {
            munmap(p, sizeof(SimState));
            return false;
        }
    }
    // Every later call, including the test-side helpers, now works on the shared record.
    g = s;
    return true;
}

// Returns to the process-local record, which keeps whatever it held before attaching.
void steam_sim_detach(void) {
    if (g != &g_local) munmap(g, sizeof(SimState));
    g = &g_local;
}

// Adding an existing id only updates its persona; new users take the next slot, which fixes their
// pipe number.
bool steam_sim_add_user(SteamId id, const char* persona) {
    SimLock lock;
    if (SimUser* u = sim_user(id)) {
        sim_copy(u->persona, sizeof u->persona, persona);
        return true;
    }
    // Id 0 is refused because 0 means "none" throughout, for example as a lobby owner or a missing
    // user.
    if (g->user_count == SIM_MAX_USERS || id == 0) return false;
    SimUser& u = g->users[g->user_count++];
    memset(&u, 0, sizeof u);
    u.id = id;
    sim_copy(u.persona, sizeof u.persona, persona);
    return true;
}

// Binding is per process and does not check that the user exists; InitFlat does.
void steam_sim_bind(SteamId id) { g_bound = id; }

// Makes the friendship two-way; a pair already known on a's side is not added again.
void steam_sim_befriend(SteamId a, SteamId b) {
    SimLock lock;
    SimUser* ua = sim_user(a);
    SimUser* ub = sim_user(b);
    if (!ua || !ub || ua == ub) return;
    bool known = false;
    for (u32 i = 0; i < ua->friend_count; ++i) known |= ua->friends[i] == b;
    if (known) return;
    if (ua->friend_count < SIM_MAX_FRIENDS) ua->friends[ua->friend_count++] = b;
    if (ub->friend_count < SIM_MAX_FRIENDS) ub->friends[ub->friend_count++] = a;
}

// Unknown ids are ignored.
void steam_sim_set_online(SteamId id, bool online) {
    SimLock lock;
    if (SimUser* u = sim_user(id)) u->online = online ? 1 : 0;
}

// A nonzero code makes that user's InitFlat fail with this code and text; 0 lets it succeed again.
void steam_sim_set_init_result(SteamId id, i32 code, const char* text) {
    SimLock lock;
    if (SimUser* u = sim_user(id)) {
        u->init_code = code;
        sim_copy(u->init_text, sizeof u->init_text, text);
    }
}

// These switches write the record without the lock and apply to all users at once.
void steam_sim_drop_unreliable_every(u32 n) { g->drop_every = n; }
void steam_sim_set_join_response(u32 response) { g->join_response = response; }
void steam_sim_fail_calls(bool fail) { g->fail_calls = fail ? 1 : 0; }
void steam_sim_fail_creates(bool fail) { g->fail_creates = fail ? 1 : 0; }
void steam_sim_auto_accept(bool accept) { g->auto_accept = accept ? 1 : 0; }

// Installs every simulated entry point; table members not set here keep their previous values.
void steam_sim_fill_api(DvSteamApi* api) {
    api->SteamAPI_InitFlat = sim_InitFlat;
    api->SteamAPI_Shutdown = sim_Shutdown;
    api->SteamAPI_ManualDispatch_Init = sim_ManualDispatch_Init;
    api->SteamAPI_ManualDispatch_RunFrame = sim_ManualDispatch_RunFrame;
    api->SteamAPI_ManualDispatch_GetNextCallback = sim_ManualDispatch_GetNextCallback;
    api->SteamAPI_ManualDispatch_FreeLastCallback = sim_ManualDispatch_FreeLastCallback;
    api->SteamAPI_ManualDispatch_GetAPICallResult = sim_ManualDispatch_GetAPICallResult;
    api->SteamAPI_GetHSteamPipe = sim_GetHSteamPipe;
    api->SteamAPI_SteamFriends_v018 = sim_SteamFriends_v018;
    api->SteamAPI_SteamUser_v023 = sim_SteamUser_v023;
    api->SteamAPI_ISteamFriends_GetPersonaName = sim_GetPersonaName;
    api->SteamAPI_ISteamUser_GetSteamID = sim_GetSteamID;
    api->SteamAPI_ISteamFriends_GetFriendPersonaName = sim_GetFriendPersonaName;
    api->SteamAPI_ISteamFriends_ActivateGameOverlayInviteDialog = sim_ActivateGameOverlayInviteDialog;
    api->SteamAPI_SteamMatchmaking_v009 = sim_SteamMatchmaking_v009;
    api->SteamAPI_ISteamMatchmaking_CreateLobby = sim_CreateLobby;
    api->SteamAPI_ISteamMatchmaking_JoinLobby = sim_JoinLobby;
    api->SteamAPI_ISteamMatchmaking_LeaveLobby = sim_LeaveLobby;
    api->SteamAPI_ISteamMatchmaking_GetNumLobbyMembers = sim_GetNumLobbyMembers;
    api->SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex = sim_GetLobbyMemberByIndex;
    api->SteamAPI_ISteamMatchmaking_GetLobbyOwner = sim_GetLobbyOwner;
    api->SteamAPI_ISteamMatchmaking_GetLobbyData = sim_GetLobbyData;
    api->SteamAPI_ISteamMatchmaking_SetLobbyData = sim_SetLobbyData;
    api->SteamAPI_ISteamMatchmaking_GetLobbyMemberData = sim_GetLobbyMemberData;
    api->SteamAPI_ISteamMatchmaking_SetLobbyMemberData = sim_SetLobbyMemberData;
    api->SteamAPI_ISteamMatchmaking_SetLobbyJoinable = sim_SetLobbyJoinable;
    api->SteamAPI_SteamNetworkingMessages_SteamAPI_v002 = sim_SteamNetworkingMessages_SteamAPI_v002;
    api->SteamAPI_ISteamNetworkingMessages_SendMessageToUser = sim_SendMessageToUser;
    api->SteamAPI_ISteamNetworkingMessages_ReceiveMessagesOnChannel = sim_ReceiveMessagesOnChannel;
    api->SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser = sim_AcceptSessionWithUser;
    api->SteamAPI_SteamNetworkingMessage_t_Release = sim_Message_Release;
    api->SteamAPI_SteamNetworkingIdentity_SetSteamID64 = sim_Identity_SetSteamID64;
    api->SteamAPI_SteamNetworkingIdentity_GetSteamID64 = sim_Identity_GetSteamID64;
    api->SteamAPI_ISteamFriends_GetFriendCount = sim_GetFriendCount;
    api->SteamAPI_ISteamFriends_GetFriendByIndex = sim_GetFriendByIndex;
    api->SteamAPI_ISteamFriends_GetFriendGamePlayed = sim_GetFriendGamePlayed;
    api->SteamAPI_ISteamFriends_SetRichPresence = sim_SetRichPresence;
    api->SteamAPI_ISteamFriends_ClearRichPresence = sim_ClearRichPresence;
    api->SteamAPI_ISteamFriends_GetFriendPersonaState = sim_GetFriendPersonaState;
    api->SteamAPI_ISteamMatchmaking_InviteUserToLobby = sim_InviteUserToLobby;
    api->SteamAPI_ISteamMatchmaking_RequestLobbyList = sim_RequestLobbyList;
    api->SteamAPI_ISteamMatchmaking_AddRequestLobbyListStringFilter = sim_AddRequestLobbyListStringFilter;
    api->SteamAPI_ISteamMatchmaking_AddRequestLobbyListDistanceFilter = sim_AddRequestLobbyListDistanceFilter;
    api->SteamAPI_ISteamMatchmaking_AddRequestLobbyListResultCountFilter = sim_AddRequestLobbyListResultCountFilter;
    api->SteamAPI_ISteamMatchmaking_GetLobbyByIndex = sim_GetLobbyByIndex;
    api->SteamAPI_ISteamMatchmaking_SetLobbyType = sim_SetLobbyType;
}

// Looks the symbol up by its flat-function name; a null or unknown name gives 0.
u32 steam_sim_call_count(const char* symbol) {
    for (u32 i = 0; i < STEAM_FLAT_FUNCTION_COUNT; ++i)
        if (symbol && strcmp(kSimNames[i], symbol) == 0) return g_calls[i];
    return 0;
}

// Sums this process's counts over all functions.
u32 steam_sim_total_calls(void) {
    u32 total = 0;
    for (u32 c : g_calls) total += c;
    return total;
}

void steam_sim_clear_call_counts(void) { memset(g_calls, 0, sizeof g_calls); }

// Unlike lobby data, a missing key gives null rather than "".
const char* steam_sim_presence(SteamId id, const char* key) {
    SimLock lock;
    SimUser* u = sim_user(id);
    const char* v = u ? sim_kv_get(u->presence, SIM_PRESENCE_KEYS, key) : nullptr;
    return v ? sim_text(v) : nullptr;
}

// Lets a test inject any callback record; it is dropped when it is too large or the queue is full.
void steam_sim_queue_callback(SteamId id, i32 callback, const void* data, u32 size) {
    SimLock lock;
    if (SimUser* u = sim_user(id)) sim_queue(u, callback, data, size);
}

// Simulates accepting invites: one join-requested callback for each lobby inviting this user, and
// it returns how many were queued.
u32 steam_sim_accept_invites(SteamId invitee) {
    SimLock lock;
    SimUser* u = sim_user(invitee);
    if (!u) return 0;
    u32 n = 0;
    for (SimLobby& l : g->lobbies) {
        if (!l.id) continue;
        for (u32 i = 0; i < l.invite_count; ++i) {
            if (l.invites[i] != invitee) continue;
            // The record carries the lobby and its current owner.
            const SteamLobbyJoinRequested r = {l.id, l.owner};
            sim_queue(u, STEAM_CB_LOBBY_JOIN_REQUESTED, &r, sizeof r);
            // Removes the invite by moving the last one into its place; order is not kept, and
            // only one invite per lobby is used for each call.
            l.invites[i] = l.invites[--l.invite_count];
            ++n;
            break;
        }
    }
    return n;
}

// Counts queued messages to this user on every channel, including those from senders it has not
// accepted.
u32 steam_sim_waiting_messages(SteamId to) {
    SimLock lock;
    u32 n = 0;
    for (const SimMessage& m : g->messages) n += m.used && m.to == to;
    return n;
}

// Locked wrapper for tests; returns 0 when the user is in no lobby.
SteamId steam_sim_lobby_of(SteamId id) {
    SimLock lock;
    return sim_lobby_of_locked(id);
}
