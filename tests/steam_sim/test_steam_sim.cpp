// The simulated Steam backend with several users bound in one process: what the game's Steam code
// relies on from it (lobbies in join order, call completions, session acceptance, knobs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "steam_sim/steam_sim.h"

namespace {

// One dispatched callback, copied out of the backend's buffer before FreeLastCallback releases it,
// so tests can inspect it after the pump loop has moved on.
struct Callback {
    i32 id;
    std::vector<u8> data;
};

// One user's view of the backend, the way dv_steam holds it after start-up.
struct Side {
    // Each Side fills its own table, but all tables point into the same backend; the Side's user
    // is carried by pipe and the interface pointers below, not by the table.
    DvSteamApi api = {};
    SteamId id = 0;
    SteamPipe pipe = 0;
    SteamFriendsApi* friends = nullptr;
    SteamMatchmakingApi* mm = nullptr;
    SteamNetworkingMessagesApi* net = nullptr;

    // The order matters: the user must exist and be bound before InitFlat and the interface-less
    // getters, which serve whichever user is bound right now. A later Side rebinds, yet earlier
    // Sides keep working through the pipe and pointers they took here.
    Side(SteamId user, const char* persona) : id(user) {
        steam_sim_fill_api(&api);
        EXPECT_TRUE(steam_sim_add_user(user, persona));
        steam_sim_bind(user);
        char error[STEAM_ERR_MSG_BYTES];
        EXPECT_EQ(api.SteamAPI_InitFlat(error), 0);
        pipe = api.SteamAPI_GetHSteamPipe();
        friends = api.SteamAPI_SteamFriends_v018();
        mm = api.SteamAPI_SteamMatchmaking_v009();
        net = api.SteamAPI_SteamNetworkingMessages_SteamAPI_v002();
    }
    // RunFrame is what queues pending completions, so callbacks from calls made since the last
    // pump appear only after it. Each callback is freed before asking for the next; its bytes are
    // copied first because freeing releases them.
    std::vector<Callback> pump() {
        std::vector<Callback> out;
        api.SteamAPI_ManualDispatch_RunFrame(pipe);
        SteamCallbackMsg msg;
        while (api.SteamAPI_ManualDispatch_GetNextCallback(pipe, &msg)) {
            out.push_back({msg.callback, std::vector<u8>(msg.param, msg.param + msg.param_size)});
            api.SteamAPI_ManualDispatch_FreeLastCallback(pipe);
        }
        return out;
    }
    // Completes a call: the 703 arrives on the next frame and names the call and its record.
    template <typename T>
    T complete(SteamApiCall call, i32 expected, bool* failed) {
        // Zero-initialised, so a call that never completes yields an all-zero record alongside the
        // failed expectation below.
        T record = {};
        bool seen = false;
        // Every other callback drained by this pump is dropped, including the 504 that creates and
        // joins also queue. A test that needs those must pump on its own.
        for (const Callback& c : pump()) {
            if (c.id != STEAM_CB_CALL_COMPLETED) continue;
            SteamCallCompleted done;
            // memcpy rather than a cast, since the vector's bytes carry no alignment guarantee for
            // the record type.
            memcpy(&done, c.data.data(), sizeof done);
            if (done.call != call) continue;
            seen = true;
            EXPECT_EQ(done.callback, expected);
            // Reading the result consumes it: a second read of the same call returns false, as the
            // create test below checks.
            EXPECT_TRUE(api.SteamAPI_ManualDispatch_GetAPICallResult(pipe, call, &record, sizeof record, expected, failed));
        }
        EXPECT_TRUE(seen);
        return record;
    }
    // failed starts true so a completion that never writes the flag still counts as failure. The
    // lobby is made joinable here because a lobby that is not joinable stays out of lobby lists.
    SteamId create_lobby() {
        bool failed = true;
        const SteamLobbyCreated r =
            complete<SteamLobbyCreated>(api.SteamAPI_ISteamMatchmaking_CreateLobby(mm, STEAM_LOBBY_PUBLIC, 8),
                                        STEAM_CB_LOBBY_CREATED, &failed);
        EXPECT_FALSE(failed);
        EXPECT_EQ(r.result, STEAM_RESULT_OK);
        EXPECT_TRUE(api.SteamAPI_ISteamMatchmaking_SetLobbyJoinable(mm, r.lobby, true));
        return r.lobby;
    }
    // Returns the raw response instead of checking it, because refused joins complete too: FULL,
    // DOESNT_EXIST or a forced code arrive as the record's response.
    u32 join(SteamId lobby) {
        bool failed = true;
        const SteamLobbyEnter e = complete<SteamLobbyEnter>(api.SteamAPI_ISteamMatchmaking_JoinLobby(mm, lobby),
                                                            STEAM_CB_LOBBY_ENTER, &failed);
        return e.response;
    }
    // The flag value passed depends on reliable. Only the unreliable flag is subject to the drop
    // knob. The final 0 is the channel, matching receive's channel 0.
    i32 send(SteamId to, const std::string& text, bool reliable = true) {
        SteamNetworkingIdentity who;
        api.SteamAPI_SteamNetworkingIdentity_SetSteamID64(&who, to);
        return api.SteamAPI_ISteamNetworkingMessages_SendMessageToUser(
            net, &who, text.data(), (u32)text.size(), reliable ? 40 : 32, 0);
    }
    // Takes at most 64 messages per call. Each message is released after its sender and bytes are
    // copied, since the copy outlives it.
    std::vector<std::pair<SteamId, std::string>> receive() {
        std::vector<std::pair<SteamId, std::string>> out;
        SteamNetworkingMessage* msgs[64];
        const i32 n = api.SteamAPI_ISteamNetworkingMessages_ReceiveMessagesOnChannel(net, 0, msgs, 64);
        for (i32 i = 0; i < n; ++i) {
            out.push_back({msgs[i]->peer.steam_id64, std::string((const char*)msgs[i]->data, msgs[i]->size)});
            api.SteamAPI_SteamNetworkingMessage_t_Release(msgs[i]);
        }
        return out;
    }
};

class SteamSim : public testing::Test {
protected:
    // Resetting before every test gives each one an empty backend, so the first lobby a test
    // creates is SIM_LOBBY_ID_BASE + 1 again.
    void SetUp() override { steam_sim_reset(); }
};

}  // namespace

// Users are added in the order 300, 100, 200, but c (200) joins before b (100). The expected
// member order 300, 200, 100 is therefore neither id order nor add order; it is join order.
TEST_F(SteamSim, LobbyMembersKeepJoinOrderAndOwnershipPassesOn) {
    Side a(300, "Ada"), b(100, "Bo"), c(200, "Cy");
    const SteamId lobby = a.create_lobby();
    EXPECT_EQ(lobby, SIM_LOBBY_ID_BASE + 1);
    EXPECT_EQ(c.join(lobby), (u32)STEAM_CHAT_RESPONSE_SUCCESS);
    EXPECT_EQ(b.join(lobby), (u32)STEAM_CHAT_RESPONSE_SUCCESS);
    ASSERT_EQ(b.api.SteamAPI_ISteamMatchmaking_GetNumLobbyMembers(b.mm, lobby), 3);
    const SteamId order[] = {300, 200, 100};
    for (i32 i = 0; i < 3; ++i) EXPECT_EQ(b.api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(b.mm, lobby, i), order[i]);

    // Only the owner writes lobby data; everyone reads it; an absent key reads as "".
    EXPECT_TRUE(a.api.SteamAPI_ISteamMatchmaking_SetLobbyData(a.mm, lobby, "laps", "5"));
    // b is a member but not the owner, so the write is refused and "laps" keeps "5".
    EXPECT_FALSE(b.api.SteamAPI_ISteamMatchmaking_SetLobbyData(b.mm, lobby, "laps", "9"));
    EXPECT_STREQ(c.api.SteamAPI_ISteamMatchmaking_GetLobbyData(c.mm, lobby, "laps"), "5");
    EXPECT_STREQ(c.api.SteamAPI_ISteamMatchmaking_GetLobbyData(c.mm, lobby, "nothing"), "");
    b.api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData(b.mm, lobby, "ready", "1");
    EXPECT_STREQ(a.api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(a.mm, lobby, 100, "ready"), "1");

    a.api.SteamAPI_ISteamMatchmaking_LeaveLobby(a.mm, lobby);
    // With the owner gone, 200 takes over because it joined before 100.
    EXPECT_EQ(b.api.SteamAPI_ISteamMatchmaking_GetLobbyOwner(b.mm, lobby), 200u);  // the longest member
    // a reads zero members after leaving, although the lobby itself lives on for b and c.
    EXPECT_EQ(a.api.SteamAPI_ISteamMatchmaking_GetNumLobbyMembers(a.mm, lobby), 0);
    // Member data written by b survives the change of owner.
    EXPECT_STREQ(b.api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(b.mm, lobby, 100, "ready"), "1");
}

// With capacity 2, the owner and b fill the lobby, so c's join answers FULL. The id
// SIM_LOBBY_ID_BASE + 99 was never created, so that join answers DOESNT_EXIST.
TEST_F(SteamSim, JoinAnswersGoneFullAndForcedResponses) {
    Side a(1, "A"), b(2, "B"), c(3, "C");
    bool failed = false;
    const SteamLobbyCreated small = a.complete<SteamLobbyCreated>(
        a.api.SteamAPI_ISteamMatchmaking_CreateLobby(a.mm, STEAM_LOBBY_FRIENDS_ONLY, 2), STEAM_CB_LOBBY_CREATED, &failed);
    a.api.SteamAPI_ISteamMatchmaking_SetLobbyJoinable(a.mm, small.lobby, true);
    EXPECT_EQ(b.join(small.lobby), (u32)STEAM_CHAT_RESPONSE_SUCCESS);
    EXPECT_EQ(c.join(small.lobby), (u32)STEAM_CHAT_RESPONSE_FULL);
    EXPECT_EQ(c.join(SIM_LOBBY_ID_BASE + 99), (u32)STEAM_CHAT_RESPONSE_DOESNT_EXIST);
    // The forced response replaces the natural one, and it does not place c in the lobby, which
    // the next check shows.
    steam_sim_set_join_response(5);
    EXPECT_EQ(c.join(small.lobby), 5u);
    EXPECT_EQ(steam_sim_lobby_of(3), 0u);

    // A failed create answers a result other than OK and makes no lobby.
    steam_sim_fail_creates(true);
    const SteamLobbyCreated none = c.complete<SteamLobbyCreated>(
        c.api.SteamAPI_ISteamMatchmaking_CreateLobby(c.mm, STEAM_LOBBY_PUBLIC, 8), STEAM_CB_LOBBY_CREATED, &failed);
    EXPECT_NE(none.result, STEAM_RESULT_OK);
    EXPECT_EQ(steam_sim_lobby_of(3), 0u);

    // A completed call's result is read once, with the expected id and size only.
    steam_sim_fail_creates(false);
    // No pump has run yet, so the completion is not queued and the first read fails.
    const SteamApiCall call = c.api.SteamAPI_ISteamMatchmaking_CreateLobby(c.mm, STEAM_LOBBY_PUBLIC, 8);
    SteamLobbyCreated r;
    EXPECT_FALSE(c.api.SteamAPI_ManualDispatch_GetAPICallResult(c.pipe, call, &r, sizeof r, STEAM_CB_LOBBY_CREATED, &failed));
    c.pump();
    // A wrong expected callback id (244) and a wrong size, 8 bytes (245), are refused. They do not
    // consume the result, since the correct read at 247 still succeeds.
    EXPECT_FALSE(c.api.SteamAPI_ManualDispatch_GetAPICallResult(c.pipe, call, &r, sizeof r, STEAM_CB_LOBBY_ENTER, &failed));
    EXPECT_FALSE(c.api.SteamAPI_ManualDispatch_GetAPICallResult(c.pipe, call, &r, 8, STEAM_CB_LOBBY_CREATED, &failed));
    // With the fail knob set, the read succeeds but reports failed = true. That read consumes the
    // result, so the repeat at 249 returns false.
    steam_sim_fail_calls(true);
    EXPECT_TRUE(c.api.SteamAPI_ManualDispatch_GetAPICallResult(c.pipe, call, &r, sizeof r, STEAM_CB_LOBBY_CREATED, &failed));
    EXPECT_TRUE(failed);
    EXPECT_FALSE(c.api.SteamAPI_ManualDispatch_GetAPICallResult(c.pipe, call, &r, sizeof r, STEAM_CB_LOBBY_CREATED, &failed));
}

TEST_F(SteamSim, MessagesWaitForTheSessionAndCarryTheirSender) {
    Side host(10, "Host"), guest(20, "Guest"), stranger(30, "Stranger");
    EXPECT_EQ(guest.send(10, "hello"), STEAM_RESULT_OK);
    EXPECT_EQ(guest.send(10, "again"), STEAM_RESULT_OK);
    // Both sends succeeded, yet the host holds nothing until it accepts the guest's session.
    EXPECT_TRUE(host.receive().empty());  // not accepted yet
    std::vector<Callback> cbs = host.pump();
    ASSERT_EQ(cbs.size(), 1u);  // one request however many messages wait
    ASSERT_EQ(cbs[0].id, STEAM_CB_NET_SESSION_REQUEST);
    SteamNetSessionRequest req;
    memcpy(&req, cbs[0].data.data(), sizeof req);
    EXPECT_EQ(req.remote.steam_id64, 20u);
    // The stranger gets nothing: messages reach only their addressee.
    EXPECT_TRUE(stranger.receive().empty());
    // Acceptance releases the queued messages in send order, each tagged with the sender's id.
    EXPECT_TRUE(host.api.SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser(host.net, &req.remote));
    const auto got = host.receive();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair((SteamId)20, std::string("hello")));
    EXPECT_EQ(got[1].second, "again");
    // The host's reply needs no acceptance: the guest opened the session by sending.
    EXPECT_EQ(host.send(20, "welcome"), STEAM_RESULT_OK);
    EXPECT_EQ(guest.receive(), (std::vector<std::pair<SteamId, std::string>>{{10, "welcome"}}));
    // Unknown users and oneself are unreachable; accepting with no request pending does nothing.
    EXPECT_NE(host.send(99, "x"), STEAM_RESULT_OK);
    EXPECT_NE(host.send(10, "x"), STEAM_RESULT_OK);
    SteamNetworkingIdentity who;
    host.api.SteamAPI_SteamNetworkingIdentity_SetSteamID64(&who, 30);
    // User 30 never sent to the host, so no request is pending and the accept returns false.
    EXPECT_FALSE(host.api.SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser(host.net, &who));
}

TEST_F(SteamSim, AutoAcceptDeliversWithoutARequest) {
    Side a(1, "A"), b(2, "B");
    steam_sim_auto_accept(true);
    EXPECT_EQ(a.send(2, "hi"), STEAM_RESULT_OK);
    // With auto-accept on, no 1251 request is queued, so b's pump returns nothing, yet the message
    // is delivered.
    EXPECT_TRUE(b.pump().empty());
    EXPECT_EQ(b.receive(), (std::vector<std::pair<SteamId, std::string>>{{1, "hi"}}));
}

TEST_F(SteamSim, DropKnobLosesOnlyUnreliableMessages) {
    Side a(1, "A"), b(2, "B");
    // By sending first, b makes a's later messages deliverable to b without any acceptance.
    b.send(1, "open");  // b accepts a by having sent first
    // With n = 2, every second unreliable send is lost: u1, u3 and u5 are dropped. Reliable sends
    // are not counted and all three arrive.
    steam_sim_drop_unreliable_every(2);
    for (int i = 0; i < 6; ++i) a.send(2, "u" + std::to_string(i), false);
    for (int i = 0; i < 3; ++i) a.send(2, "r" + std::to_string(i), true);
    std::vector<std::string> texts;
    for (const auto& m : b.receive()) texts.push_back(m.second);
    EXPECT_EQ(texts, (std::vector<std::string>{"u0", "u2", "u4", "r0", "r1", "r2"}));
}

TEST_F(SteamSim, FriendsPresenceInvitesAndTheLobbyList) {
    Side a(1, "A"), b(2, "B");
    // User 3 never gets a Side, so it never starts Steam and stays offline to friends.
    steam_sim_add_user(3, "Offline");
    steam_sim_befriend(1, 2);
    steam_sim_befriend(1, 3);
    ASSERT_EQ(a.api.SteamAPI_ISteamFriends_GetFriendCount(a.friends, 4), 2);
    // Friends are listed in befriend order, so index 1 is user 3.
    EXPECT_EQ(a.api.SteamAPI_ISteamFriends_GetFriendByIndex(a.friends, 1, 4), 3u);
    // Online b shows a nonzero persona state, while offline 3 shows zero.
    EXPECT_NE(a.api.SteamAPI_ISteamFriends_GetFriendPersonaState(a.friends, 2), 0);
    EXPECT_EQ(a.api.SteamAPI_ISteamFriends_GetFriendPersonaState(a.friends, 3), 0);
    EXPECT_STREQ(a.api.SteamAPI_ISteamFriends_GetFriendPersonaName(a.friends, 2), "B");

    const SteamId lobby = b.create_lobby();
    b.api.SteamAPI_ISteamMatchmaking_SetLobbyData(b.mm, lobby, "game", "vorthane");
    SteamFriendGameInfo info;
    // A friend in a lobby reports the app id in the low 24 bits of game_id and the lobby it is in.
    // An offline friend reports no game at all.
    ASSERT_TRUE(a.api.SteamAPI_ISteamFriends_GetFriendGamePlayed(a.friends, 2, &info));
    EXPECT_EQ(info.game_id & 0xffffff, (u64)SIM_APP_ID);
    EXPECT_EQ(info.lobby, lobby);
    EXPECT_FALSE(a.api.SteamAPI_ISteamFriends_GetFriendGamePlayed(a.friends, 3, &info));

    b.api.SteamAPI_ISteamFriends_SetRichPresence(b.friends, "connect", "+connect_lobby 1");
    // Presence is read from the backend side; after ClearRichPresence the key reads as null, not
    // "".
    EXPECT_STREQ(steam_sim_presence(2, "connect"), "+connect_lobby 1");
    b.api.SteamAPI_ISteamFriends_ClearRichPresence(b.friends);
    EXPECT_EQ(steam_sim_presence(2, "connect"), nullptr);

    EXPECT_TRUE(b.api.SteamAPI_ISteamMatchmaking_InviteUserToLobby(b.mm, lobby, 1));
    // One pending invite gives a count of 1 and queues exactly one join-requested callback for the
    // invitee a.
    EXPECT_EQ(steam_sim_accept_invites(1), 1u);
    const std::vector<Callback> cbs = a.pump();
    ASSERT_EQ(cbs.size(), 1u);
    EXPECT_EQ(cbs[0].id, STEAM_CB_LOBBY_JOIN_REQUESTED);

    // The list holds public, joinable lobbies matching the filter.
    Side c(4, "C");
    const SteamId other = c.create_lobby();
    c.api.SteamAPI_ISteamMatchmaking_SetLobbyData(c.mm, other, "game", "elsewhere");
    a.api.SteamAPI_ISteamMatchmaking_AddRequestLobbyListStringFilter(a.mm, "game", "vorthane", 0);
    a.api.SteamAPI_ISteamMatchmaking_AddRequestLobbyListResultCountFilter(a.mm, 8);
    bool failed = true;
    const SteamLobbyMatchList list = a.complete<SteamLobbyMatchList>(a.api.SteamAPI_ISteamMatchmaking_RequestLobbyList(a.mm),
                                                                     STEAM_CB_LOBBY_MATCH_LIST, &failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(list.lobbies_matching, 1u);
    EXPECT_EQ(a.api.SteamAPI_ISteamMatchmaking_GetLobbyByIndex(a.mm, 0), lobby);
    // Only the owner may change the lobby type: b succeeds and a is refused.
    EXPECT_TRUE(b.api.SteamAPI_ISteamMatchmaking_SetLobbyType(b.mm, lobby, STEAM_LOBBY_FRIENDS_ONLY));
    EXPECT_FALSE(a.api.SteamAPI_ISteamMatchmaking_SetLobbyType(a.mm, lobby, STEAM_LOBBY_PUBLIC));  // not the owner
}

TEST_F(SteamSim, InitResultKnobAndUnboundStart) {
    DvSteamApi api;
    steam_sim_fill_api(&api);
    char error[STEAM_ERR_MSG_BYTES];
    // With no user bound, start-up fails.
    EXPECT_NE(api.SteamAPI_InitFlat(error), 0);  // no user bound
    steam_sim_add_user(7, "Seven");
    // The knob is set for user 7 before binding. InitFlat then returns that code and copies the
    // text into the error buffer.
    steam_sim_set_init_result(7, 3, "no client");
    steam_sim_bind(7);
    EXPECT_EQ(api.SteamAPI_InitFlat(error), 3);
    EXPECT_STREQ(error, "no client");
}

// Two processes on one shared state file: the second joins the first one's lobby and the two
// exchange messages, as two game processes over the module do.
TEST_F(SteamSim, SharedStateJoinsTwoProcesses) {
    // mkstemp only provides a unique name; the file is removed so that attach creates and sizes it
    // itself.
    char path[] = "/tmp/steam_sim_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);  // attach makes it anew and sizes it
    // The parent attaches first, so it initialises the file; the child attaches to the
    // already-initialised state.
    ASSERT_TRUE(steam_sim_attach_shared(path));
    {
        Side host(10, "Host");
        const SteamId lobby = host.create_lobby();
        // Flushing before fork keeps buffered output from being printed twice, once by each
        // process.
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            int code = 0;
            if (!steam_sim_attach_shared(path)) _exit(2);
            Side guest(20, "Guest");
            if (guest.join(lobby) != STEAM_CHAT_RESPONSE_SUCCESS) code = 3;
            if (guest.send(10, "hello from 20") != STEAM_RESULT_OK) code = 4;
            // The child reports through its exit code: 2 for attach, 3 for join, 4 for send, plus
            // 8 when a gtest expectation failed in the child, since the parent's test never sees
            // those. _exit skips exit handlers and destructors in the copied process.
            _exit(code | (::testing::Test::HasFailure() ? 8 : 0));
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The guest's join, made in the other process, shows here as the second member, and its
        // persona is visible too.
        EXPECT_EQ(host.api.SteamAPI_ISteamMatchmaking_GetNumLobbyMembers(host.mm, lobby), 2);
        EXPECT_EQ(host.api.SteamAPI_ISteamMatchmaking_GetLobbyMemberByIndex(host.mm, lobby, 1), 20u);
        EXPECT_STREQ(host.api.SteamAPI_ISteamFriends_GetFriendPersonaName(host.friends, 20), "Guest");
        // The single callback is the session request raised by the guest's message; the join's
        // completions went to the child's own queue.
        std::vector<Callback> cbs = host.pump();
        ASSERT_EQ(cbs.size(), 1u);
        SteamNetSessionRequest req;
        memcpy(&req, cbs[0].data.data(), sizeof req);
        EXPECT_TRUE(host.api.SteamAPI_ISteamNetworkingMessages_AcceptSessionWithUser(host.net, &req.remote));
        EXPECT_EQ(host.receive(), (std::vector<std::pair<SteamId, std::string>>{{20, "hello from 20"}}));
    }
    // Back to in-process state, then the file is removed so no state remains between runs.
    steam_sim_detach();
    unlink(path);
}

// A process that ends while it holds the shared state's lock does not stop the others for good:
// the lock word (the holder's process id, right after the magic) names a process that is gone.
TEST_F(SteamSim, ALockLeftByAProcessThatEndedIsTakenOver) {
    char path[] = "/tmp/steam_sim_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);
    ASSERT_TRUE(steam_sim_attach_shared(path));
    // The child exits at once and is reaped below, which yields a process id known to be gone.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const int file = open(path, O_RDWR);
    ASSERT_GE(file, 0);
    const u32 holder = (u32)gone;
    // The dead pid is written at byte offset 4, where the lock word sits, so the shared state
    // looks locked by a process that no longer exists.
    ASSERT_EQ(pwrite(file, &holder, sizeof holder, 4), (ssize_t)sizeof holder);
    close(file);
    // add_user must take the lock, so it returns only if the stale holder is detected and the lock
    // taken over.
    EXPECT_TRUE(steam_sim_add_user(10, "Host"));  // would spin for ever on a lock nobody releases
    steam_sim_detach();
    unlink(path);
}
