// The race HUD: the duel rows, the route prompt and the combat warning as pure choices, and the
// rack, slot clicks, trial panel and notices through the UI root on a bare world (dv_ui_rig.h).
#include <math.h>
#include <algorithm>

#include "dravella/dv_combat.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui_race.h"
#include "dv_track_fixture.h"
#include "dv_ui_rig.h"
#include "lib/string_builder.h"

namespace {

// Formats duel row i into a 64-byte buffer. The index from dv_trial_best_lap_index decides which
// row is tagged LEADS.
std::string lead_row(const DvTrial& t, u32 i) {
    char buf[64];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    dv_ui_lead_row_text(&sb, &t, i, dv_trial_best_lap_index(&t));
    return std::string(sb.buf, sb.len);
}

// "> " marks the player whose turn it is (duel_runs 1 means P2). P2's gap to the leader is 84.0 −
// 83.456 = 0.544, shown as +0.544; at 83.956 the gap is +0.500.
TEST(DvUiLeadRow, WorkedExampleAndNoLaps) {
    DvTrial t = {};
    t.duel_players = 2;
    t.duel_runs = 1;  // player 2's turn
    t.duel_best[0] = 83.456;
    t.duel_best[1] = 84.0;
    EXPECT_EQ(lead_row(t, 0), "  P1  1:23.456  LEADS");
    EXPECT_EQ(lead_row(t, 1), "> P2  1:24.000  +0.544");
    t.duel_best[1] = 83.956;
    EXPECT_EQ(lead_row(t, 1), "> P2  1:23.956  +0.500");

    // Bests of −1 show dashes and no gap. With no runs the marker sits on P1, and once duel_over
    // is set no row is marked.
    DvTrial none = {};
    none.duel_players = 2;
    none.duel_best[0] = none.duel_best[1] = -1.0;
    EXPECT_EQ(lead_row(none, 0), "> P1  --:--.---  ");
    EXPECT_EQ(lead_row(none, 1), "  P2  --:--.---  ");
    none.duel_over = 1;
    EXPECT_EQ(lead_row(none, 0), "  P1  --:--.---  ");
}

struct DvUiRouteTest : DvTrackTest {};

// The fork prompt starts exactly 250 m before the shortcut: s.start − 250 gives a headline and
// s.start − 251 does not. The start > 260 assertion keeps these probe distances positive. Inside
// the span, the second argument picks the headline: 0 for the main route, 1 for the narrow pass.
TEST_F(DvUiRouteTest, ForkPromptRangeAndSpans) {
    DvTrackConfig c = track_config("route", dv_test_selected_points(0));
    DvTrack t = {};
    dv_track_build(&t, &c, &alloc);
    ASSERT_GE(t.shortcut_count, 1u);
    const DvTrackShortcut s = t.shortcuts[0];
    ASSERT_GT(s.start, 260.0f);
    const char* fork = dv_ui_route_headline(&t, 0, s.start - 250.0f);
    ASSERT_NE(fork, nullptr);
    EXPECT_TRUE(!strcmp(fork, "FORK AHEAD / SHORTCUT RIGHT") || !strcmp(fork, "FORK AHEAD / SHORTCUT LEFT")) << fork;
    EXPECT_EQ(dv_ui_route_headline(&t, 0, s.start - 251.0f), nullptr);
    const f32 mid = 0.5f * (s.start + s.end);
    EXPECT_STREQ(dv_ui_route_headline(&t, 0, mid), "MAIN ROUTE / OPEN TERRAIN");
    EXPECT_STREQ(dv_ui_route_headline(&t, 1, mid), "NARROW PASS / OBSTACLES AHEAD");

    // Two shortcuts in range: the lower-numbered one decides (inside the first, approaching the second).
    DvTrack two = t;
    two.shortcut_count = 2;
    two.shortcuts[1] = s;
    // The copied second shortcut starts 10 m past mid, so mid is inside its 250 m approach as well
    // as inside the first shortcut.
    two.shortcuts[1].start = mid + 10.0f;
    two.shortcuts[1].end = s.end + 500.0f;
    EXPECT_STREQ(dv_ui_route_headline(&two, 0, mid), "MAIN ROUTE / OPEN TERRAIN");
}

TEST(DvUiCombatWarning, PriorityTable) {
    static DvCombat combat;
    const f32 player[3] = {0, 0, 0};
    DvPod pod = {};
    auto reset = [&]() {
        // Every turret and projectile targets 8, and every hazard sits 10 km away, so nothing is
        // in range and the empty state gives null.
        memset(&combat, 0, sizeof combat);
        for (DvTurret& t : combat.turrets) t.target = 8;
        for (DvProjectile& p : combat.projectiles) p.target = 8;
        for (DvHazard& h : combat.hazards) h.position[0] = 1e4f;
        pod = DvPod{};
    };
    reset();
    EXPECT_EQ(dv_ui_combat_warning(&combat, player, &pod), nullptr);

    // Two homing shots within 250 m: the higher index decides.
    combat.projectiles[3] = DvProjectile{{100, 0, 0}, {0, 0, 0}, 1.0f, 1, 0, DV_PROJ_LEADER_SEEKER};
    combat.projectiles[7] = DvProjectile{{0, 0, 200}, {0, 0, 0}, 1.0f, 2, 0, DV_PROJ_ION_PULSE};
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "ION LOCK / SLIDE OR SHIELD");
    combat.projectiles[7].position[2] = 250.0f;  // 250 m is out of range
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "LEADER SEEKER / TIME YOUR HEAT DUMP");
    // A turret targeting 0 outranks the leader seeker that is still 100 m away.
    combat.turrets[2].target = 0;
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "TURRET CHARGING / CHANGE YOUR LINE");

    // A hazard's clock must reach 5 s; within 220 m it overrides the rest.
    combat.hazards[1].position[0] = 220.0f;
    combat.hazards[1].kind = 3;
    combat.hazards[1].time = 4.99f;
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "TURRET CHARGING / CHANGE YOUR LINE");
    combat.hazards[1].time = 5.0f;
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "CROSSWIND / STEER INTO THE WIND");
    combat.hazards[1].position[0] = 220.5f;
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "TURRET CHARGING / CHANGE YOUR LINE");
    combat.hazards[1].position[0] = 10.0f;
    combat.hazards[1].kind = 9;
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "BRIDGE COLLAPSE / TAKE THE OTHER LANE");

    // Protection outranks the hazard, and crash_left outranks everything, even when combat is
    // null.
    pod.protection = 1.0f;
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "BACK ON TRACK / TEMPORARY PROTECTION");
    pod.crash_left = 1.0f;
    EXPECT_STREQ(dv_ui_combat_warning(&combat, player, &pod), "RIG DESTROYED / RECOVERING...");
    EXPECT_STREQ(dv_ui_combat_warning(nullptr, player, &pod), "RIG DESTROYED / RECOVERING...");
}

// A racing rig with DvCombat (all targets 8, as in the pure tests) and DvStandings. pod() returns
// the stored component, so edits made through it reach the next frame's UI.
struct DvUiRaceHudRig : DvUiRigTest {
    DvCombat* combat = nullptr;
    EcsEntity e = 0;
    DvPod* pod() { return (DvPod*)ecs_get(rig.w, e, ECS_COMPONENT_REGISTER(rig.w, DvPod)); }
    void SetUp() override {
        DvUiRigTest::SetUp();
        rig.racing();
        combat = rig.add<DvCombat>("DvCombat");
        for (DvTurret& t : combat->turrets) t.target = 8;
        for (DvProjectile& p : combat->projectiles) p.target = 8;
        rig.add<DvStandings>("DvStandings");
    }
    // Stores a copy of p on a new entity and points the car at it.
    void add_pod(const DvPod& p) {
        e = ecs_entity_new(rig.w);
        ecs_set(rig.w, e, ECS_COMPONENT_REGISTER(rig.w, DvPod), &p);
        rig.car_ref->pod = e;
    }
    std::vector<std::string> slot_texts(u32 i) { return rig.probe.texts_in("ItemSlot", (i32)i); }
};

// Both a missing pod entity and an entity without DvPod leave the inventory undrawn.
TEST_F(DvUiRaceHudRig, NothingWithoutAPod) {
    rig.frame();
    EXPECT_FALSE(UiProbe::has("ItemInventory"));
    rig.car_ref->pod = ecs_entity_new(rig.w);  // an entity without DvPod
    rig.frame();
    EXPECT_FALSE(UiProbe::has("ItemInventory"));
}

// With two items the rack header reads 2/4 in green. Slot 0 shows ">>" for item 3 and slot 1 shows
// "x5" for item 12. Empty slots show "-", and the selected item's name is drawn after "X  ".
TEST_F(DvUiRaceHudRig, RackSlotsAndClicks) {
    DvPod p = {};
    p.items[0] = 3;  // BOOST CELL
    p.items[1] = 12;
    p.item_count = 2;
    add_pod(p);
    rig.frame();
    ASSERT_TRUE(UiProbe::has("ItemInventory"));
    const Lyt_RenderCommand* rack = rig.probe.text("SUPPLY RACK  2/4");
    ASSERT_NE(rack, nullptr);
    EXPECT_TRUE(ui_probe_color_is(rack->renderData.text.textColor, 93, 255, 160, 255));
    EXPECT_EQ(slot_texts(0), (std::vector<std::string>{"1", ">>"}));
    EXPECT_EQ(slot_texts(1), (std::vector<std::string>{"2", "x5"}));
    EXPECT_EQ(slot_texts(2), (std::vector<std::string>{"3", "-"}));
    EXPECT_EQ(slot_texts(3), (std::vector<std::string>{"4", "-"}));
    EXPECT_TRUE(rig.probe.shows(std::string("X  ") + dv_item_name(3)));
    const Lyt_RenderCommand* filled = rig.probe.command("ItemSlot", LYT_RENDER_COMMAND_TYPE_RECTANGLE, 0);
    ASSERT_NE(filled, nullptr);
    EXPECT_TRUE(ui_probe_color_is(filled->renderData.rectangle.backgroundColor, 51, 38, 12, 235));

    // An empty slot ignores a click; filled slot 2 (index 1) counts one.
    rig.point_at("ItemSlot", 3);
    rig.press();
    rig.frame();
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(rig.actions->slot_presses[i], 0u);
    rig.release();
    rig.frame();
    // Filling index 2 makes the slot pointed at next a filled one. Its press is counted in the
    // press frame, before any release.
    pod()->item_count = 3;
    pod()->items[2] = 5;
    rig.frame();
    rig.point_at("ItemSlot", 2);
    rig.press();
    rig.frame();
    EXPECT_EQ(rig.actions->slot_presses[2], 1u);
    EXPECT_EQ(rig.actions->slot_presses[3], 0u);
}

// A cannon burst with an empty rack dims the header and shows the shots left, and every slot stays
// "-".
TEST_F(DvUiRaceHudRig, CannonBurstWithoutItems) {
    DvPod p = {};
    p.cannon_burst = 3;
    add_pod(p);
    rig.frame();
    const Lyt_RenderCommand* rack = rig.probe.text("SUPPLY RACK  0/4");
    ASSERT_NE(rack, nullptr);
    EXPECT_TRUE(ui_probe_color_is(rack->renderData.text.textColor, 255, 247, 236, 158));
    EXPECT_TRUE(rig.probe.shows("TWIN CANNON FIRING / 3 LEFT"));
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(slot_texts(i).back(), "-");

    // At burst 0 the slots vanish in favour of the empty-rack prompt, and items_off replaces that
    // prompt with the pure racing text.
    pod()->cannon_burst = 0;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("RACK EMPTY / FLY THROUGH SUPPLY DRONES"));
    EXPECT_FALSE(UiProbe::has("ItemSlot", 0));
    combat->items_off = 1;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("PURE RACING / ITEMS OFF"));
}

// A full rack with supply_full_notice set shows the full notice, its slot help, and a line
// containing "All four slots".
TEST_F(DvUiRaceHudRig, SupplyNotices) {
    DvPod p = {};
    p.item_count = 4;
    p.items[0] = p.items[1] = p.items[2] = p.items[3] = 1;
    p.last_pickup = 7;
    p.supply_full_notice = 1.0f;
    add_pod(p);
    rig.frame();
    ASSERT_TRUE(UiProbe::has("SupplyPickupNotice"));
    EXPECT_TRUE(rig.probe.shows("RACK FULL / FIRE SOMETHING!"));
    EXPECT_TRUE(rig.probe.shows("SLOTS 4/4 / E NEXT ITEM / 1-4 PICK"));
    std::string all;
    for (const std::string& t : rig.probe.texts_in("SupplyPickupNotice")) all += t + "|";
    EXPECT_NE(all.find("All four slots"), std::string::npos) << all;

    // A wreck hides every supply notice and shows the wreck warning instead.
    pod()->crash_left = 2.0f;  // wrecked: no notice, the wreck warning
    rig.frame();
    EXPECT_FALSE(UiProbe::has("SupplyPickupNotice"));
    EXPECT_TRUE(rig.probe.shows("RIG DESTROYED / RECOVERING..."));

    pod()->crash_left = 0.0f;
    pod()->supply_full_notice = 0.0f;
    pod()->item_count = 1;
    // The pickup notice names the item in last_pickup (7). Trial mode hides the notice.
    pod()->pickup_notice = 1.0f;
    rig.frame();
    EXPECT_TRUE(rig.probe.shows("SUPPLY COLLECTED"));
    EXPECT_TRUE(rig.probe.shows(dv_item_name(7)));
    combat->trial = 1;
    rig.frame();
    EXPECT_FALSE(UiProbe::has("SupplyPickupNotice"));
}

TEST_F(DvUiRaceHudRig, TrialPanel) {
    add_pod(DvPod{});
    combat->trial = 1;
    DvTrack* track = rig.add<DvTrack>("DvTrack");
    // With no best samples the ghost line asks for a lap. last_lap_medal 2 stars both the silver
    // and bronze rows.
    track->lap_length = 13600.0f;  // gold 100 s, silver 109.677 s, bronze 121.428 s
    rig.trial->best_samples = 0;
    rig.trial->trial_laps = 1;
    rig.trial->last_lap_medal = 2;
    rig.frame();
    // At 1280 x 720 the pod telemetry panel, anchored at the bottom left, reaches up into the
    // inventory's box: its title is not the panel's.
    std::vector<std::string> texts = rig.probe.texts_in("ItemInventory");
    texts.erase(std::remove(texts.begin(), texts.end(), std::string("RIG SYSTEMS")), texts.end());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"TIME TRIAL", "GHOST  SET A LAP", "GOLD  1:40.000", "SILVER  1:49.677  *",
                                        "BRONZE  2:01.428  *"}));

    rig.trial->best_samples = 10;
    rig.trial->best_lap = 83.456;
    rig.trial->rival_loaded = 1;
    rig.trial->rival_pilot = 2;
    rig.trial->rival_lap = 80.0;
    rig.frame();
    // The rival line names pilot 2 and shows 1:23.456, the value of best_lap, not rival_lap's 80
    // s.
    EXPECT_TRUE(rig.probe.shows("RIVAL GHOST  BRAKK  1:23.456"));

    // In a duel the panel switches to the duel header and rows. With both bests at −1 each row
    // shows dashes, and P2 carries the turn marker.
    rig.trial->duel_players = 2;
    rig.trial->duel_runs = 3;
    rig.trial->duel_ghost = 4;
    rig.trial->duel_best[0] = rig.trial->duel_best[1] = -1.0;
    rig.frame();
    EXPECT_EQ(rig.probe.texts_in("ItemInventory"),
              (std::vector<std::string>{"DUEL  /  PLAYER 2  /  RUN 2/2", "GHOST  SET THE FIRST LAP", "  P1  --:--.---  ",
                                        "> P2  --:--.---  "}));
}

}  // namespace
