// The locked lobby's password prompt over the simulated backend: UNLOCK writes the member's proof
// and waits; the owner's verdict admits (the field emptied) or refuses with the tries left, and
// the third refusal leaves the lobby with the typed text still in the field.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dravella/dv_ui_password.h"
#include "lib/allocator_arena_native.h"
#include "net/net_steam_user.h"
#include "net/net_test_support.h"
#include "steam_sim/steam_sim.h"
#include "test_support.h"

namespace {

struct Pilot {
    std::unique_ptr<NetWorld> world;
    DvSteam* s = nullptr;

    Pilot(SteamId id, const char* persona) {
        world.reset(new NetWorld(DvNet{}));
        world->flow->state = DV_FLOW_PRE_RACE;
        s = net_singleton<DvSteam>(world->w, "DvSteam");
        EXPECT_TRUE(net_steam_start(s, id, persona));
        s->settings = {0, 3, 1, 1};
    }
    void frame(f32 dt = 1.0f) { dv_steam_frame_step(world->w, s, dt); }
    std::string member_pass() {
        const char* v = s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(s->matchmaking, s->lobby_id, s->own_id, "pass");
        return v ? v : "";
    }
};

struct LobbyUnlock : ::testing::Test {
    Arena* arena = nullptr;
    Allocator allocator = {};
    DvUi ui = {};
    void SetUp() override {
        steam_sim_reset();
        arena = arena_create(KX_MB(1), 0);
        allocator_from_arena(&allocator, arena);
        ui_text_field_init(&ui.lobby_text_field, &allocator, 64);
    }
    void TearDown() override {
        steam_sim_reset();
        arena_destroy(arena);
    }
    void type(const char* text) { ASSERT_TRUE(ui_text_field_set_text(&ui.lobby_text_field, text, (u32)strlen(text))); }
    std::string field() {
        const Lyt_String t = ui_text_field_text(&ui.lobby_text_field);
        return std::string(t.chars, (size_t)t.length);
    }
    // UNLOCK with the field's text, then the owner's check and the guest's next frame.
    void unlock(Pilot& owner, Pilot& guest) {
        const std::string text = field();
        ASSERT_TRUE(dv_ui_lobby_unlock(guest.s, text.data(), (u32)text.size()));
        EXPECT_STREQ(guest.s->status.value, "CHECKING PASSWORD...");
        dv_ui_lobby_verdict(guest.s, &ui);  // no verdict yet: still checking
        EXPECT_STREQ(guest.s->status.value, "CHECKING PASSWORD...");
        owner.frame();
        guest.frame();
        dv_ui_lobby_verdict(guest.s, &ui);
    }
};

// A locked lobby of Ada's with Cy joined.
struct LockedLobby : LobbyUnlock {
    std::unique_ptr<Pilot> owner, guest;
    void SetUp() override {
        LobbyUnlock::SetUp();
        owner.reset(new Pilot(99, "Ada"));
        guest.reset(new Pilot(20, "Cy"));
        fixed_string64_set(&owner->s->password, "hunter2");
        dv_steam_create_lobby(owner->s);
        owner->frame();
        ASSERT_EQ(owner->s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
        dv_steam_join_lobby(guest->s, owner->s->lobby_id);
        guest->frame();
        ASSERT_EQ(guest->s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
        ASSERT_EQ(guest->s->unlocked, 0u);
    }
};

TEST_F(LockedLobby, TheRightPasswordAdmitsEmptiesTheFieldAndClearsTheStatus) {
    type("hunter2");
    unlock(*owner, *guest);
    EXPECT_EQ(guest->s->unlocked, 1u);
    EXPECT_EQ(guest->s->wrong_passwords, 0u);
    EXPECT_STREQ(guest->s->status.value, "");
    EXPECT_EQ(field(), "");
    EXPECT_EQ(dv_lobby_admits(owner->s, 20), 1);
    EXPECT_EQ(guest->member_pass().size(), (size_t)DV_LOBBY_PROOF_CHARS);  // a proof, never the text
}

TEST_F(LockedLobby, ThreeWrongPasswordsCountDownThenLeaveKeepingTheTypedText) {
    static const struct {
        const char* text;
        const char* status;
    } kTries[3] = {
        {"hunter1", "WRONG PASSWORD / 2 TRIES LEFT"},
        {"hunter3", "WRONG PASSWORD / 1 TRY LEFT"},
        {"Hunter2", "WRONG PASSWORD / LEFT THE LOBBY"},
    };
    for (u32 i = 0; i < 3; ++i) {
        type(kTries[i].text);
        unlock(*owner, *guest);
        EXPECT_STREQ(guest->s->status.value, kTries[i].status) << i;
        EXPECT_EQ(field(), kTries[i].text) << i;
        EXPECT_EQ(guest->s->unlocked, 0u) << i;
    }
    EXPECT_EQ(guest->s->lobby_state, (u32)DV_STEAM_LOBBY_NONE);
    EXPECT_EQ(dv_lobby_admits(owner->s, 20), 0);
}

TEST_F(LockedLobby, TheSameWrongPasswordAgainAnswersAtOnceAndCostsNoTry) {
    type("hunter1");
    unlock(*owner, *guest);
    ASSERT_EQ(guest->s->wrong_passwords, 1u);
    // The owner does not count a proof it already refused: waiting for its verdict would wait for ever.
    ASSERT_TRUE(dv_ui_lobby_unlock(guest->s, "hunter1", 7));
    EXPECT_STREQ(guest->s->status.value, "WRONG PASSWORD / 2 TRIES LEFT");
    owner->frame();
    guest->frame();
    dv_ui_lobby_verdict(guest->s, &ui);
    EXPECT_EQ(guest->s->wrong_passwords, 1u);
    EXPECT_STREQ(guest->s->status.value, "WRONG PASSWORD / 2 TRIES LEFT");
    EXPECT_EQ(guest->s->lobby_state, (u32)DV_STEAM_LOBBY_IN);
}

TEST_F(LockedLobby, NothingIsWrittenForAnEmptyTextOrOutsideALockedLobby) {
    EXPECT_FALSE(dv_ui_lobby_unlock(guest->s, "", 0));
    EXPECT_EQ(guest->member_pass(), "");
    EXPECT_STREQ(guest->s->status.value, "");
    EXPECT_FALSE(dv_ui_lobby_unlock(owner->s, "hunter2", 7));  // the owner is in already
    dv_steam_leave_lobby(guest->s);
    EXPECT_FALSE(dv_ui_lobby_unlock(guest->s, "hunter2", 7));
}

// The owner's lists as a member reads them: a number that does not fit (an id past 64 bits, a
// count past 32) is no number, and its entry names nobody; the largest numbers that fit are read.
TEST(LobbyVerdictLists, EntriesWhoseNumbersDoNotFitNameNobody) {
    static const struct {
        const char* list;
        SteamId id;
        b32 has;
        u32 count;
    } kCases[] = {
        {"18446744073709551816", 200, 0, 0},  // 2^64 + 200
        {"18446744073709551816 200", 200, 1, 0},
        {"18446744073709551615", 18446744073709551615ull, 1, 0},
        {"18446744073709551616", 0, 0, 0},
        {"99999999999999999999999", 0, 0, 0},
        {"7 200 9", 200, 1, 0},
        {"  200  ", 200, 1, 0},
        {"2000 20", 200, 0, 0},
        {"200x", 200, 0, 0},
        {"", 200, 0, 0},
        {"200:3", 200, 1, 3},
        {"200:4294967295", 200, 1, 4294967295u},
        {"200:4294967296", 200, 0, 0},          // 2^32: would wrap to 0
        {"200:4294967299 200:2", 200, 1, 2},    // the first entry names nobody, the second counts
        {"200:18446744073709551619", 200, 0, 0},
        {"200:", 200, 0, 0},
        {"200:x", 200, 0, 0},
        {"18446744073709551615:4294967295", 18446744073709551615ull, 1, 4294967295u},
    };
    for (const auto& c : kCases) {
        u32 count = 777;
        EXPECT_EQ(dv_lobby_list_has(c.list, c.id, &count), c.has) << "'" << c.list << "'";
        EXPECT_EQ(count, c.has ? c.count : 777u) << "'" << c.list << "'";
    }
    EXPECT_EQ(dv_lobby_list_has(nullptr, 200, nullptr), 0);
}

// A member whose id an entry would name only by wrapping is not admitted and counts no refusal.
TEST_F(LockedLobby, AMemberIsNeitherAdmittedNorRefusedByANumberThatWraps) {
    auto publish = [&](const char* admitted, const char* refused) {
        owner->s->api.SteamAPI_ISteamMatchmaking_SetLobbyData(owner->s->matchmaking, owner->s->lobby_id, "admitted", admitted);
        owner->s->api.SteamAPI_ISteamMatchmaking_SetLobbyData(owner->s->matchmaking, owner->s->lobby_id, "refused", refused);
        guest->frame();
    };
    publish("18446744073709551636", "20:4294967297");  // 2^64 + 20 and 2^32 + 1
    EXPECT_EQ(guest->s->unlocked, 0u);
    EXPECT_EQ(guest->s->wrong_passwords, 0u);
    publish("20", "20:4294967295");
    EXPECT_EQ(guest->s->unlocked, 1u);
    EXPECT_EQ(guest->s->wrong_passwords, 4294967295u);
}

TEST(LobbyWrongText, TriesLeftByRefusals) {
    static const struct {
        u32 wrong;
        const char* text;
    } kCases[] = {{0, ""},
                  {1, "WRONG PASSWORD / 2 TRIES LEFT"},
                  {2, "WRONG PASSWORD / 1 TRY LEFT"},
                  {3, "WRONG PASSWORD / LEFT THE LOBBY"},
                  {7, "WRONG PASSWORD / LEFT THE LOBBY"}};
    for (const auto& c : kCases) EXPECT_STREQ(dv_ui_lobby_wrong_text(c.wrong), c.text) << c.wrong;
}

}  // namespace
