// The pod rules on plain records: the engine catalogue, the rivals' engines, the car requests, grid
// cells and placement, event pulses, race progress on a hand-made circle track, and the standings.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dravella/dv_car_model.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_net.h"
#include "dravella/dv_ui_parts.h"
#include "dravella/dv_world.h"
#include "dv_terrain_fixture.h"
#include "lib/transform.h"

// ---- Engine parts ----

TEST(DvEngineParts, UnknownIdsReadAsTheVector) {
    // Id 0 and two ids past the catalogue, 13 and the largest u32, must each fill the record with
    // the VECTOR's name, a zero price and unit thrust.
    const u32 ids[] = {0u, 13u, 0xFFFFFFFFu};
    for (u32 id : ids) {
        DvEnginePart p;
        dv_engine_part_info(&p, id);
        EXPECT_STREQ(p.name, "VECTOR") << id;
        EXPECT_EQ(p.price, 0u) << id;
        EXPECT_EQ(p.thrust, 1.0f) << id;
    }
    // Id 1 is read field by field; EXPECT_EQ on top_speed means the catalogue value must be
    // exactly the literal 1.10f.
    DvEnginePart lancer;
    dv_engine_part_info(&lancer, 1);
    EXPECT_STREQ(lancer.name, "LANCER");
    EXPECT_STREQ(lancer.drawback, "+22% heat / weak loose-surface grip");
    EXPECT_EQ(lancer.price, 500u);
    EXPECT_EQ(lancer.top_speed, 1.10f);
}

// Builds a career save from the two engine ids, the pilot and three upgrade levels; the tier test
// shows item 0 feeds thrust, item 1 cooling and heat, and item 2 steering.
static DvCareerSave dv_build(u32 left, u32 right, u32 pilot = 0, u32 kt = 0, u32 kc = 0, u32 ks = 0) {
    DvCareerSave s = {};
    s.left = left, s.right = right, s.pilot = pilot;
    s.levels.count = 3;
    s.levels.items[0] = kt, s.levels.items[1] = kc, s.levels.items[2] = ks;
    return s;
}

// DvEngineStats initializers run thrust, steering, heat, cooling, top_speed, grip. On the VECTOR
// pair, worlds 0, 2, 4 and 6 change nothing, world 1 lifts cooling and cuts grip, world 3 raises
// heat and world 5 cuts grip. Off-road multiplies thrust by 0.9 and grip by 0.88 on top of any
// world rule, so world 1 off-road has grip 0.8 * 0.88 = 0.704.
TEST(DvEngineParts, WorldRulesAndOffRoadOnTheDefaultBuild) {
    struct Case {
        u32 world, off_road;
        DvEngineStats want;
    } cases[] = {
        {0, 0, {1, 1, 1, 1, 1, 1}},
        {2, 0, {1, 1, 1, 1, 1, 1}},
        {4, 0, {1, 1, 1, 1, 1, 1}},
        {6, 0, {1, 1, 1, 1, 1, 1}},
        {1, 0, {1, 1, 1, 1.12f, 1, 0.8f}},
        {3, 0, {1, 1, 1.15f, 1, 1, 1}},
        {5, 0, {1, 1, 1, 1, 1, 0.9f}},
        {0, 1, {0.9f, 1, 1, 1, 1, 0.88f}},
        {1, 1, {0.9f, 1, 1, 1.12f, 1, 0.8f * 0.88f}},
        {9, 1, {0.9f, 1, 1, 1, 1, 0.88f}},  // no world rule beyond 6, off-road still applies
    };
    // Both engines 0, pilot 0 and every level 0: the plain VECTOR build.
    const DvCareerSave save = dv_build(0, 0);
    for (const Case& c : cases) {
        DvEngineStats s;
        dv_engine_build_stats(&s, &save, c.world, c.off_road);
        EXPECT_FLOAT_EQ(s.thrust, c.want.thrust) << c.world << "/" << c.off_road;
        EXPECT_FLOAT_EQ(s.steering, c.want.steering) << c.world << "/" << c.off_road;
        EXPECT_FLOAT_EQ(s.heat, c.want.heat) << c.world << "/" << c.off_road;
        EXPECT_FLOAT_EQ(s.cooling, c.want.cooling) << c.world << "/" << c.off_road;
        EXPECT_FLOAT_EQ(s.top_speed, c.want.top_speed) << c.world << "/" << c.off_road;
        EXPECT_FLOAT_EQ(s.grip, c.want.grip) << c.world << "/" << c.off_road;
    }
}

// Each expected value is a product compared with EXPECT_EQ, so the stats must come out
// bit-identical, which holds only if the code multiplies the same factors in the same order. The
// part and world names beside each call label the ids used.
TEST(DvEngineParts, SpecialistsOnTheirWorlds) {
    DvEngineStats s;
    dv_engine_part_stats(&s, 3, 1, 0);  // CRYO FIN on NIVAL RIDGE
    EXPECT_EQ(s.grip, 1.04f * 1.04f);
    EXPECT_EQ(s.top_speed, 1.0f * 1.06f);
    EXPECT_EQ(s.cooling, 1.18f * 1.12f);
    dv_engine_part_stats(&s, 3, 3, 0);  // CRYO FIN on CINDER RUN
    EXPECT_EQ(s.heat, 0.82f * 1.15f);
    EXPECT_EQ(s.cooling, 1.18f * 0.75f);
    dv_engine_part_stats(&s, 2, 3, 0);  // DUNE HAULER on CINDER RUN
    EXPECT_EQ(s.heat, 0.96f * 0.9775f);
    dv_engine_part_stats(&s, 2, 0, 1);  // DUNE HAULER on KESH DUNES off the road
    EXPECT_EQ(s.thrust, 1.06f * 1.05f * 0.98f);
    EXPECT_EQ(s.grip, 1.15f * 0.98f);
    dv_engine_part_stats(&s, 4, 5, 1);  // REED GHOST in the marsh, off the road
    EXPECT_EQ(s.thrust, 1.02f * 1.08f * 0.96f);
    EXPECT_EQ(s.grip, 1.06f * 1.098f * 0.88f);
    dv_engine_part_stats(&s, 1, 4, 1);  // LANCER on IRON REACH, off the road
    EXPECT_EQ(s.cooling, 0.92f * 1.1f);
    EXPECT_EQ(s.thrust, 1.08f * 0.82f);
    // A cosmetic part handles like the VECTOR everywhere.
    for (u32 part = 6; part <= 12; ++part)
        for (u32 world = 0; world < 8; ++world)
            for (u32 off = 0; off < 2; ++off) {
                // Parts 6 to 12 are checked against part 0 on worlds 0 to 7 and both surfaces,
                // byte for byte over the whole record.
                DvEngineStats v, c;
                dv_engine_part_stats(&v, 0, world, off);
                dv_engine_part_stats(&c, part, world, off);
                EXPECT_EQ(memcmp(&v, &c, sizeof v), 0) << part << " " << world << " " << off;
            }
}

// Each side contributes half of a stat, so the plain VECTOR pair gives 2 * 0.5 = 1 and every tier
// bonus appears as 2 * tier * step.
TEST(DvEngineParts, TiersPerksAndMixedPairs) {
    DvEngineStats s;
    // A mixed pair carries half of each side; a tier above 3 counts as 3.
    DvCareerSave mixed = dv_build(1, 0);
    dv_engine_build_stats(&s, &mixed, 0, 0);
    EXPECT_FLOAT_EQ(s.top_speed, (1.10f + 1.0f) * 0.5f);
    EXPECT_FLOAT_EQ(s.heat, (1.22f + 1.0f) * 0.5f);
    // Levels 5, 2 and 1: thrust 2 * 3 * 0.03 + 1 = 1.18 shows the 5 capped at 3; cooling 1 + 0.2 =
    // 1.2 and heat 1 - 0.16 = 0.84 follow level 2; steering 1 + 0.05 = 1.05 follows level 1.
    DvCareerSave tiers = dv_build(0, 0, 0, 5, 2, 1);
    dv_engine_build_stats(&s, &tiers, 0, 0);
    EXPECT_EQ(s.thrust, 2.0f * 3.0f * 0.03f + 2.0f * 0.5f);
    EXPECT_EQ(s.cooling, 2.0f * 2.0f * 0.05f + 2.0f * 0.5f);
    EXPECT_EQ(s.heat, 2.0f * 0.5f - 2.0f * 2.0f * 0.04f);
    EXPECT_EQ(s.steering, 2.0f * 1.0f * 0.025f + 2.0f * 0.5f);
    // Per-pilot expectations on a build with every level at 1. A column left at 1.0 means the stat
    // must equal the pilot 0 build, and top_speed is a factor on that build, so pilot 1 runs at
    // 0.97 of it. Pilot 2's thrust is 2 * 0.54 + 2 * 0.0324 = 1.1448, and pilot 7 must match pilot
    // 0 throughout.
    struct Perk {
        u32 pilot;
        f32 thrust, steering, heat, cooling, top_speed;
    } perks[] = {
        {0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
        {1, 1.0f, 2.0f * 0.54f + 2.0f * 1.0f * 0.027f, 1.0f, 1.0f, 0.97f},
        {2, 2.0f * 0.54f + 2.0f * 1.0f * 0.0324f, 1.0f, 2.0f * 0.54f - 2.0f * 1.0f * 0.0432f, 1.0f, 1.0f},
        {3, 2.0f * 1.0f * 0.0288f + 2.0f * 0.48f, 1.0f, 1.0f, 2.0f * 1.0f * 0.0575f + 2.0f * 0.575f, 1.0f},
        {7, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    };
    for (const Perk& p : perks) {
        DvCareerSave save = dv_build(0, 0, p.pilot, 1, 1, 1);
        DvEngineStats base;
        DvCareerSave plain = dv_build(0, 0, 0, 1, 1, 1);
        dv_engine_build_stats(&base, &plain, 0, 0);
        dv_engine_build_stats(&s, &save, 0, 0);
        EXPECT_EQ(s.thrust, p.thrust == 1.0f ? base.thrust : p.thrust) << p.pilot;
        EXPECT_EQ(s.steering, p.steering == 1.0f ? base.steering : p.steering) << p.pilot;
        EXPECT_EQ(s.heat, p.heat == 1.0f ? base.heat : p.heat) << p.pilot;
        EXPECT_EQ(s.cooling, p.cooling == 1.0f ? base.cooling : p.cooling) << p.pilot;
        EXPECT_EQ(s.top_speed, p.top_speed == 1.0f ? base.top_speed : base.top_speed * p.top_speed) << p.pilot;
    }
}

// ---- Car requests and the grid ----

struct DvRequestsTest : ::testing::Test {
    std::unique_ptr<DvFlow> flow{new DvFlow()};
    DvActions actions = {};
    DvCareer career = {};
    DvCircuits circuits = {};
    DvNet net = {};
    std::unique_ptr<DvCarRequests> req{new DvCarRequests()};
    void update() { dv_car_requests_update(req.get(), flow.get(), &actions, &career, &circuits, &net); }
};

// The player's save is engines 3 and 5, pilot 2, levels 1, 0 and 2, raced on world 3. Slot 0 must
// get exactly the career build's stats; slots 1 to 7 get the fixed engine pairs in the tables
// below with pilot i & 3 and no levels, both on and off the road.
TEST_F(DvRequestsTest, RivalsRaceTheirFixedEnginesAndThePlayerTheCareerBuild) {
    career.save = dv_build(3, 5, 2, 1, 0, 2);
    circuits.current = 3;
    update();
    // Index 0 is unused: it is the player's slot, whose engines come from the save.
    const u32 left[8] = {3, 1, 1, 2, 3, 2, 5, 4};
    const u32 right[8] = {5, 1, 3, 2, 0, 4, 2, 5};
    for (u32 i = 0; i < 8; ++i) {
        DvCareerSave b = i == 0 ? career.save : dv_build(left[i], right[i], i & 3);
        DvEngineStats on, off;
        dv_engine_build_stats(&on, &b, 3, 0);
        dv_engine_build_stats(&off, &b, 3, 1);
        EXPECT_EQ(memcmp(&req->stats[i], &on, sizeof on), 0) << i;
        EXPECT_EQ(memcmp(&req->offroad_stats[i], &off, sizeof off), 0) << i;
        if (i > 0) {
            u32 l, r;
            dv_rival_engines(i, &l, &r);
            EXPECT_EQ(l, left[i]);
            EXPECT_EQ(r, right[i]);
        }
    }
    EXPECT_EQ(req->player_engine_left, 3u);
    EXPECT_EQ(req->player_engine_right, 5u);
    EXPECT_EQ(req->player_pilot, 2u);
    EXPECT_EQ(req->pod_count, 8u);
    // With flow->laps at 0 the requests carry 3 laps; a nonzero count passes through unchanged.
    EXPECT_EQ(req->laps, 3u);  // the flow gave 0
    flow->laps = 1;
    update();
    EXPECT_EQ(req->laps, 1u);
}

TEST_F(DvRequestsTest, ActionsHoldAndTheResetSerial) {
    actions.throttle = 0.5f, actions.brake = 0.25f, actions.steer = -0.75f, actions.drift = 1.0f, actions.boost = 1.0f;
    actions.vent = 1.0f, actions.pitch = 0.125f, actions.look = -0.5f, actions.left_engine = 0.8f;
    actions.right_engine = 0.3f, actions.twin_throttle = 1;
    // In the countdown the pod is held, grid mode is on and the flow's placement count becomes the
    // reset serial; start_pose 2 and 3 of 1 and 0 give a start yaw of pi/2, as atan2(1, 0) would.
    flow->state = DV_FLOW_COUNTDOWN;
    flow->placements = 4;
    flow->start_pose[0] = 10.0f, flow->start_pose[1] = -20.0f, flow->start_pose[2] = 1.0f, flow->start_pose[3] = 0.0f;
    update();
    // The memcmp reads ten consecutive f32s from action_throttle, so these request fields must
    // stay adjacent and in this order: throttle, brake, steer, drift, boost, vent, pitch, look,
    // left engine, right engine.
    const f32 want[10] = {0.5f, 0.25f, -0.75f, 1.0f, 1.0f, 1.0f, 0.125f, -0.5f, 0.8f, 0.3f};
    EXPECT_EQ(memcmp(&req->action_throttle, want, sizeof want), 0);
    EXPECT_EQ(req->action_twin, 1);
    EXPECT_EQ(req->held, 1);
    EXPECT_EQ(req->reset_serial, 4u);
    EXPECT_EQ(req->start_x, 10.0f);
    EXPECT_EQ(req->start_z, -20.0f);
    EXPECT_FLOAT_EQ(req->start_yaw, 1.5707964f);
    EXPECT_EQ(req->grid_mode, 1);
    // A respawn's placement moves the player only; the start point of an unchanged serial stays.
    flow->state = DV_FLOW_RACING;
    flow->respawning = 1;
    flow->start_pose[0] = 99.0f;
    update();
    EXPECT_EQ(req->held, 0);
    EXPECT_EQ(req->start_x, 10.0f);
    flow->placements = 5;
    update();
    EXPECT_EQ(req->start_x, 99.0f);
    EXPECT_EQ(req->grid_mode, 0);
    flow->dev.art_hold = 1;
    update();
    EXPECT_EQ(req->held, 1);
}

// Offline every slot keeps its own cell. Online the local slot swaps cells with slot 0, and an
// out-of-range own slot such as 9 or 0xFFFFFFFF leaves the identity. The first cup heat and a pack
// race both take the order drawn from the cup seed set in every case, and either one sets the pack
// flag.
TEST_F(DvRequestsTest, GridCellsInTheCupOnlineAndOffline) {
    struct Case {
        const char* what;
        u32 cup_active, pack, heat, mode, own_slot;
        u32 cells[8];
    } cases[] = {
        {"offline", 0, 0, 0, 0, 3, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"online slot 3", 0, 0, 0, 1, 3, {3, 1, 2, 0, 4, 5, 6, 7}},
        {"online slot 0", 0, 0, 0, 1, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"online slot 9 from a bad peer", 0, 0, 0, 1, 9, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"online slot 0xFFFFFFFF", 0, 0, 0, 2, 0xFFFFFFFFu, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"first cup heat", 1, 0, 0, 0, 0, {2, 5, 6, 0, 7, 4, 3, 1}},
        {"pack race", 0, 1, 0, 0, 0, {2, 5, 6, 0, 7, 4, 3, 1}},
    };
    for (const Case& c : cases) {
        flow->cup.active = c.cup_active;
        flow->cup.seed = 0x5EED0000u;
        flow->cup.heat = c.heat;
        flow->pack_race = c.pack;
        net.mode = c.mode;
        net.own_slot = c.own_slot;
        update();
        for (u32 i = 0; i < 8; ++i) EXPECT_EQ(req->grid_cell[i], c.cells[i]) << c.what << " slot " << i;
        EXPECT_EQ(req->pack, c.cup_active || c.pack) << c.what;
    }
    // After the first heat the cup leader starts last and the last starts first.
    flow->cup.active = 1;
    flow->cup.heat = 2;
    const u32 points[8] = {30, 5, 12, 40, 0, 8, 20, 1};
    for (u32 i = 0; i < 8; ++i) flow->cup.points[i] = points[i], flow->cup.heat_place[i] = i + 1;
    net.mode = 0;
    update();
    const u32 want[8] = {6, 2, 4, 7, 0, 3, 5, 1};
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(req->grid_cell[i], want[i]) << "slot " << i;
    // Slots sharing a cup place (same points, same heat place) still get cells of their own.
    for (u32 i = 0; i < 8; ++i) flow->cup.points[i] = i < 4 ? 10 : 0, flow->cup.heat_place[i] = 0;
    update();
    const u32 shared[8] = {7, 6, 5, 4, 3, 2, 1, 0};
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(req->grid_cell[i], shared[i]) << "slot " << i;
}

// dv_net_update_remote turns the net slots into remote state before the requests read them; racer
// indices map from net slots with the local slot and slot 0 swapped, as on the grid.
TEST_F(DvRequestsTest, RemotePodsOnlyOnlineAndNeverTheLocalPod) {
    // A guest in slot 3: every other slot is remote, its own is not.
    for (u32 i = 0; i < 8; ++i) {
        net.slots[i].active = 1;
        net.slots[i].has_snapshot = i != 6;
        net.slots[i].position[0] = 100.0f + (f32)i;
        net.slots[i].flags = i;
        net.slots[i].throttle = 0.5f;
        net.slots[i].silence = 0.1f * (f32)i;
    }
    net.mode = 2;
    net.own_slot = 3;
    net.race_id = 1;
    dv_net_update_remote(&net);
    flow->lobby = 1;
    update();
    // Racer 3 shows slot 0 (the host); slot 3 is this machine's own pilot (racer 0).
    const u32 present[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(req->remote[i].present, present[i]) << i;
    EXPECT_EQ(req->remote[3].position[0], 100.0f);
    EXPECT_EQ(req->remote[5].position[0], 105.0f);
    EXPECT_EQ(req->remote[5].flags, 5u);
    EXPECT_EQ(req->remote[5].throttle, 0.5f);
    EXPECT_EQ(req->remote[5].age, 0.5f);
    // Slot 6 has no snapshot, so its remote entry is present but not valid.
    EXPECT_EQ(req->remote[6].valid, 0u);
    // Outside a running online race nothing is remote.
    for (int off = 0; off < 3; ++off) {
        // Each pass clears exactly one condition: race id 0, lobby off, then net mode 0; any one
        // of them must leave every racer non-remote.
        net.race_id = off == 0 ? 0u : 1u;
        flow->lobby = off == 1 ? 0u : 1u;
        net.mode = off == 2 ? 0u : 2u;
        update();
        for (u32 i = 0; i < 8; ++i) EXPECT_EQ(req->remote[i].present, 0u) << off << " " << i;
    }
}

// Requests for a grid test: identity cells, reset serial 7 and a start pose from the arguments.
static DvCarRequests dv_grid_requests(b32 grid_mode, f32 yaw, f32 x = 0.0f, f32 z = 0.0f) {
    DvCarRequests r = {};
    r.grid_mode = grid_mode;
    r.start_yaw = yaw;
    r.start_x = x;
    r.start_z = z;
    r.reset_serial = 7;
    for (u32 i = 0; i < 8; ++i) r.grid_cell[i] = i;
    return r;
}

// At yaw 0 the right-hand axis is +x: even rivals stand 3.9 m to the right, odd ones 3.9 m to the
// left, and row rival / 2 sits 11 m back, so rival 5 lands at (-3.9, -22). Without a heightfield
// the hover height is 1.9 m.
TEST(DvGrid, CellsSitSideBySideAndElevenMetresApart) {
    struct Case {
        u32 rival;
        f32 x, z;
    } cases[] = {{0, 3.9f, 0.0f},   {1, -3.9f, 0.0f},  {2, 3.9f, -11.0f}, {3, -3.9f, -11.0f},
                 {4, 3.9f, -22.0f}, {5, -3.9f, -22.0f}, {6, 3.9f, -33.0f}, {7, -3.9f, -33.0f}};
    const DvCarRequests r = dv_grid_requests(1, 0.0f);
    for (const Case& c : cases) {
        DvCar car = {};
        car.respawn_serial = 4;
        car.velocity[2] = 30.0f;
        DvPod pod = {};
        pod.rival = c.rival;
        pod.pace = 1.0f;
        pod.damage = 0.7f;
        pod.protection = 2.0f;
        WorldTransform t = {};
        // Placement zeroes velocity, damage and protection, copies the position to the previous
        // one, bumps the respawn serial from 4 to 5, takes the reset serial 7 from the requests
        // and draws pace, racing lane and aggression within the ranges checked below.
        dv_grid_place(&car, &pod, &t, nullptr, &r);
        EXPECT_FLOAT_EQ(car.position[0], c.x) << c.rival;
        EXPECT_FLOAT_EQ(car.position[1], 1.9f) << c.rival;
        EXPECT_FLOAT_EQ(car.position[2], c.z) << c.rival;
        EXPECT_EQ(memcmp(car.prev_position, car.position, sizeof car.position), 0);
        EXPECT_EQ(car.velocity[2], 0.0f);
        EXPECT_EQ(car.respawn_serial, 5u);
        EXPECT_EQ(car.reset_serial, 7u);
        EXPECT_EQ(car.engine_load, 0.2f);
        EXPECT_EQ(car.rotation[3], 1.0f);
        EXPECT_EQ(car.forward[2], 1.0f);
        EXPECT_EQ(t.position.x, car.position[0]);
        EXPECT_EQ(t.scale.y, 1.0f);
        EXPECT_EQ(pod.rival, c.rival);
        EXPECT_EQ(pod.damage, 0.0f);
        EXPECT_EQ(pod.protection, 0.0f);
        EXPECT_EQ(pod.track_hint, -1);
        EXPECT_GE(pod.pace, 0.85f);
        EXPECT_LT(pod.pace, 1.13f);
        EXPECT_GE(pod.racing_lane, -3.3f);
        EXPECT_LT(pod.racing_lane, 3.3f);
        EXPECT_GE(pod.aggression, 0.4f);
        EXPECT_LT(pod.aggression, 1.0f);
    }
}

// Rival 3 sits in row 1 on the left: 11 m back along -x gives x 89, and 3.9 m against the
// right-hand axis -z gives z 53.9.
TEST(DvGrid, TheStartHeadingTurnsTheGridAndTheDrawsRepeat) {
    // Heading +x (yaw pi/2): the right-hand axis is -z, the rows run back along -x.
    const f32 yaw = 1.5707964f;
    const DvCarRequests r = dv_grid_requests(1, yaw, 100.0f, 50.0f);
    DvCar car = {};
    DvPod pod = {};
    pod.rival = 3;
    pod.pace = 0.9f;
    WorldTransform t = {};
    dv_grid_place(&car, &pod, &t, nullptr, &r);
    EXPECT_NEAR(car.position[0], 100.0f - 11.0f, 1e-4f);
    EXPECT_NEAR(car.position[2], 50.0f + 3.9f, 1e-4f);
    EXPECT_NEAR(car.forward[0], 1.0f, 1e-6f);
    EXPECT_NEAR(pod.yaw, yaw, 0.0f);
    // The same pod state draws the same values; another respawn serial draws others.
    DvCar car2 = {};
    DvPod pod2 = {};
    pod2.rival = 3;
    pod2.pace = 0.9f;
    dv_grid_place(&car2, &pod2, &t, nullptr, &r);
    EXPECT_EQ(pod2.pace, pod.pace);
    EXPECT_EQ(pod2.aggression, pod.aggression);
    DvCar car3 = {};
    car3.respawn_serial = 1;
    DvPod pod3 = {};
    pod3.rival = 3;
    pod3.pace = 0.9f;
    dv_grid_place(&car3, &pod3, &t, nullptr, &r);
    EXPECT_NE(pod3.pace, pod.pace);
}

TEST(DvGrid, WithoutGridModeThePlayerGoesToTheStartPointWithProtection) {
    const DvCarRequests r = dv_grid_requests(0, 0.0f, 12.0f, 34.0f);
    DvCar car = {};
    car.wrecked = 1;
    DvPod pod = {};
    pod.rival = 0;
    pod.left_health = 0.2f;
    pod.right_health = 0.9f;
    pod.damage = 1.0f;
    pod.crash_left = 2.0f;
    pod.heat = 0.5f;
    pod.items[0] = 4;
    WorldTransform t = {};
    dv_grid_place(&car, &pod, &t, nullptr, &r);
    EXPECT_EQ(car.position[0], 12.0f);
    EXPECT_EQ(car.position[2], 34.0f);
    EXPECT_EQ(car.wrecked, 0);
    EXPECT_EQ(pod.protection, 3.0f);
    EXPECT_EQ(pod.left_health, 0.65f);
    EXPECT_EQ(pod.right_health, 0.9f);
    EXPECT_EQ(pod.damage, 0.0f);
    EXPECT_EQ(pod.crash_left, 0.0f);
    EXPECT_EQ(pod.heat, 0.5f);  // the rest of the pod is kept
    EXPECT_EQ(pod.items[0], 4u);
}

// A flat heightfield whose 16 samples are all 0, so the ground is the base 7.5 m whatever the
// height scale, and the pod hovers 1.9 m above it at 9.4 m.
TEST(DvGrid, PodsHoverOverTheTerrain) {
    // A flat heightfield at 7.5 m: every sample holds value 0 over base 7.5.
    std::vector<u16> heights(4 * 4, 0);
    DvHeightfield hf = {};
    hf.terrain.heights = heights.data();
    hf.terrain.res = 4;
    hf.terrain.origin_x = -500.0f;
    hf.terrain.origin_z = -500.0f;
    hf.terrain.size_x = 1000.0f;
    hf.terrain.size_z = 1000.0f;
    hf.terrain.base = 7.5f;
    hf.terrain.height_scale = 100.0f;
    hf.ready = 1;
    const DvCarRequests r = dv_grid_requests(1, 0.0f);
    DvCar car = {};
    DvPod pod = {};
    pod.rival = 5;
    WorldTransform t = {};
    dv_grid_place(&car, &pod, &t, &hf, &r);
    EXPECT_FLOAT_EQ(car.position[1], 9.4f);
    // A heightfield marked not ready is not read: the pod goes to 1.9 m as if the ground were at
    // 0.
    hf.ready = 0;  // not built yet: 1.9 m
    dv_grid_place(&car, &pod, &t, &hf, &r);
    EXPECT_FLOAT_EQ(car.position[1], 1.9f);
}

// Pulses last one frame: a frame with no counts gives none, the next turns the landing and impact
// counts into pulses of their recorded strengths (two impacts still give one pulse), and the one
// after clears both and moves the stamp on.
TEST(DvCarEvents, ALandingAndAnImpactInOneFrameGiveBothPulsesOnce) {
    DvCarEvents e = {};
    dv_car_events_consolidate(&e, 1);
    EXPECT_EQ(e.landing_pulse, 0.0f);
    e.landing_count = 1, e.landing_strength = 0.4f;
    e.impact_count = 2, e.impact_strength = 0.7f;
    dv_car_events_consolidate(&e, 2);
    EXPECT_EQ(e.landing_pulse, 0.4f);
    EXPECT_EQ(e.impact_pulse, 0.7f);
    EXPECT_EQ(e.frame_stamp, 2u);
    dv_car_events_consolidate(&e, 3);
    EXPECT_EQ(e.landing_pulse, 0.0f);
    EXPECT_EQ(e.impact_pulse, 0.0f);
    EXPECT_EQ(e.frame_stamp, 3u);
}

// ---- Race progress ----

// A circle of radius 100 m with a 12 m half-width road and four gates at 0, 90, 180 and 270
// degrees (gate 0 the start and finish line).
struct DvProgressTest : ::testing::Test {
    // 360 samples on radius 100 give a lap of about 628.3 m, so each gate sits a quarter lap,
    // about 157 m, after the last.
    DvCircleTrack circle{360, 100.0f};
    std::vector<DvTrackCheckpoint> gates;
    std::unique_ptr<DvFlow> flow{new DvFlow()};
    DvRaceProgress p = {};
    DvTrack* track = &circle.t;
    const f32 still[3] = {0.0f, 0.0f, 0.0f};

    // Gate k is at angle k * pi / 2 with the tangent pointing counter-clockwise and the side
    // vector pointing to the centre, the same way `inward` moves a point. The build is set to 1;
    // the rebuild test moves it to 2 to clear the records.
    void SetUp() override {
        for (u32 k = 0; k < 4; ++k) {
            const f32 a = 0.5f * (f32)M_PI * (f32)k;
            DvTrackCheckpoint c = {};
            c.index = k;
            c.lap_distance = circle.t.lap_length * 0.25f * (f32)k;
            c.x = 100.0f * cosf(a), c.z = 100.0f * sinf(a);
            c.tangent_x = -sinf(a), c.tangent_z = cosf(a);
            c.side_x = -cosf(a), c.side_z = -sinf(a);
            gates.push_back(c);
        }
        track->checkpoints = gates.data();
        track->checkpoint_count = 4;
        track->build = 1;
        dv_race_progress_init(&p, track);
    }
    // The point at angle a (radians) and `inward` metres inside the centre line.
    static void at(f32 a, f32 inward, f32* x, f32* z) {
        *x = (100.0f - inward) * cosf(a);
        *z = (100.0f - inward) * sinf(a);
    }
    // Steps slot `slot` at the given point; the 0.0f and 0 arguments are the wrecked value and
    // respawn serial, which the respawn test sets to 1.0f and 1.
    void step(f32 a, f32 inward, u32 slot = 0, const f32* v = nullptr) {
        f32 x, z;
        at(a, inward, &x, &z);
        dv_race_progress_step(&p, track, flow.get(), slot, x, z, v ? v : still, 0.0f, 0);
    }
    // Bumping flow->races makes the request start a new race of kind 2 with the given laps and
    // countdown.
    void start(u32 laps, f64 countdown = 0.0) {
        flow->races += 1;
        flow->race_kind = 2;
        flow->countdown_s = countdown;
        flow->laps = laps;
        dv_race_progress_request(&p, flow.get(), track, 100.0f, 0.0f);
    }
    // Crosses gate k (just before it, then just after it) at `inward` metres.
    void cross(u32 k, f32 inward = 0.0f, u32 slot = 0) {
        const f32 a = 0.5f * (f32)M_PI * (f32)k;
        step(a - 0.01f, inward, slot);
        step(a + 0.01f, inward, slot);
    }
    // A lap whose time at the start line is lap_time.
    void lap(f64 lap_time) {
        cross(1), cross(2), cross(3);
        step(-0.01f, 0.0f);
        p.lap_time = lap_time - 1.0 / 120.0;
        step(0.01f, 0.0f);
    }
};

// At 120 steps per second a 3 s countdown beeps at steps 1, 121 and 241 and goes at 361; 0 s goes
// on the first step with no beep; 1 s beeps once and goes at 121.
TEST_F(DvProgressTest, ACountdownBeepsAtFixedStepsAndGoes) {
    struct Case {
        f64 seconds;
        std::vector<u32> beeps;
        u32 go;
    } cases[] = {{3.0, {1, 121, 241}, 361}, {0.0, {}, 1}, {1.0, {1}, 121}};
    for (const Case& c : cases) {
        start(3, c.seconds);
        EXPECT_EQ(p.phase, (u32)DV_RACE_COUNTDOWN);
        std::vector<u32> beeps;
        u32 go = 0;
        for (u32 s = 1; s <= 400 && !go; ++s) {
            const u32 b = p.beep_events, g = p.go_events;
            step(0.0f, 0.0f);
            if (p.beep_events != b) beeps.push_back(s);
            if (p.go_events != g) go = s;
        }
        EXPECT_EQ(beeps, c.beeps) << c.seconds;
        EXPECT_EQ(go, c.go) << c.seconds;
        EXPECT_EQ(p.phase, (u32)DV_RACE_RACING) << c.seconds;
    }
}

// While the introduction runs the countdown stays at 3.0 and no beep fires; the first step after
// it ends gives the first beep.
TEST_F(DvProgressTest, TheIntroductionHoldsTheCountdown) {
    start(3, 3.0);
    flow->intro_active = 1;
    for (u32 i = 0; i < 10; ++i) step(0.0f, 0.0f);
    EXPECT_EQ(p.countdown, 3.0);
    EXPECT_EQ(p.beep_events, 0u);
    flow->intro_active = 0;
    step(0.0f, 0.0f);
    EXPECT_EQ(p.beep_events, 1u);
}

// A gate reaches 10 m past the 12 m half-width, 22 m from the centre line on either side: 21.9 m
// inside passes, 23 m inside or outside does not, and a rival in slot 3 fares no better just 1 m
// past the gate.
TEST_F(DvProgressTest, AGateCountsWithinTenMetresBeyondTheRoad) {
    struct Case {
        f32 inward;
        u32 slot;
        u32 passed;
    } cases[] = {{11.0f, 0, 1}, {-11.0f, 0, 1}, {21.9f, 0, 1}, {23.0f, 0, 0}, {-23.0f, 0, 0}, {23.0f, 3, 0}};
    for (const Case& c : cases) {
        start(3);
        step(0.0f, 0.0f);  // go
        cross(1, c.inward, c.slot);
        EXPECT_EQ(p.next_checkpoint == 2, c.passed == 1) << c.inward << " slot " << c.slot;
        EXPECT_EQ(p.is_rival, c.slot != 0 ? 1u : 0u);
    }
}

// A rival 23 m inside, out of the gate's reach, still passes once it is more than 40 m beyond it
// along the route: 42 m counts, 38 m does not. The player in slot 0 gets no such rule even 60 m
// past.
TEST_F(DvProgressTest, ARivalFarPastAGateAlongTheRouteHasPassedIt) {
    // Gate 1 is at a quarter lap (157 m); the pod drives past it 23 m inside the road, out of the
    // gate's reach, up to `past` metres beyond it along the route.
    const f32 metre = 1.0f / 100.0f;  // radians per metre on the centre line
    struct Case {
        f32 past;
        u32 slot;
        u32 passed;
    } cases[] = {{42.0f, 2, 1}, {38.0f, 2, 0}, {60.0f, 0, 0}};
    for (const Case& c : cases) {
        start(3);
        step(0.0f, 0.0f, c.slot);
        // Each step moves 1 m of centre line, starting 30 m before the gate.
        for (f32 m = -30.0f; m <= c.past; m += 1.0f) step(0.5f * (f32)M_PI + m * metre, 23.0f, c.slot);
        EXPECT_EQ(p.next_checkpoint == 2, c.passed == 1) << c.past << " slot " << c.slot;
    }
}

// Placing the pod sets its position without a step, so the step back over gate 2 is the only
// crossing tested.
TEST_F(DvProgressTest, CrossingBackwardsCountsNothing) {
    start(3);
    step(0.0f, 0.0f);
    cross(1);
    ASSERT_EQ(p.next_checkpoint, 2u);
    const u32 events = p.checkpoint_events;
    // From the far side of gate 2 back over its line: nothing.
    f32 x, z;
    at((f32)M_PI + 0.01f, 0.0f, &x, &z);
    dv_race_progress_place(&p, track, x, z);
    step((f32)M_PI - 0.01f, 0.0f);
    EXPECT_EQ(p.checkpoint_events, events);
    EXPECT_EQ(p.next_checkpoint, 2u);
    step((f32)M_PI + 0.01f, 0.0f);  // forwards again: counted
    EXPECT_EQ(p.next_checkpoint, 3u);
    // The start line crossed before the other gates completes no lap.
    start(3);
    step(-0.02f, 0.0f);
    step(0.02f, 0.0f);
    EXPECT_EQ(p.lap_events, 0u);
}

// The first lap of 50 s becomes the best with no delta yet; the lap counter moves to 2 and lap
// time resets. The second lap of 55 s is not best and reads +5 against 50. The third, 45 s,
// finishes the three-lap race at the race time and is the new best.
TEST_F(DvProgressTest, LapsSplitsAndTheFinish) {
    start(0);  // 0 laps means 3
    step(0.0f, 0.0f);
    lap(50.0);
    EXPECT_EQ(p.lap_events, 1u);
    EXPECT_DOUBLE_EQ(p.best_lap, 50.0);
    EXPECT_EQ(p.lap_was_best, 1u);
    EXPECT_EQ(p.lap_delta_valid, 0u);
    EXPECT_EQ(p.lap, 2u);
    EXPECT_EQ(p.lap_time, 0.0);
    EXPECT_DOUBLE_EQ(p.lap_history[0], 50.0);
    EXPECT_GE(p.best_splits[1], 0.0);
    cross(1);
    EXPECT_EQ(p.split_delta_valid, 1u);
    EXPECT_EQ(p.checkpoint_count, 4u);
    cross(2), cross(3);
    step(-0.01f, 0.0f);
    p.lap_time = 55.0 - 1.0 / 120.0;
    step(0.01f, 0.0f);
    EXPECT_DOUBLE_EQ(p.best_lap, 50.0);
    EXPECT_EQ(p.lap_was_best, 0u);
    EXPECT_NEAR(p.lap_delta, 5.0, 1e-9);
    EXPECT_EQ(p.finish_events, 0u);
    lap(45.0);
    EXPECT_EQ(p.finish_events, 1u);
    EXPECT_EQ(p.phase, (u32)DV_RACE_FINISHED);
    EXPECT_EQ(p.finish_time, p.race_time);
    EXPECT_EQ(p.laps_done, 3u);
    EXPECT_DOUBLE_EQ(p.best_lap, 45.0);
    // A cup heat of one lap finishes at its first completed lap.
    start(1);
    step(0.0f, 0.0f);
    lap(40.0);
    EXPECT_EQ(p.phase, (u32)DV_RACE_FINISHED);
    EXPECT_EQ(p.finish_events, 2u);
}

// A restart to kind 1 puts the race idle but keeps the best lap and event counters; changing the
// track's build number and starting again clears the best lap and splits to -1.
TEST_F(DvProgressTest, TheBestLapSurvivesARestartAndIsLostOnARebuild) {
    start(3);
    step(0.0f, 0.0f);
    lap(42.0);
    ASSERT_DOUBLE_EQ(p.best_lap, 42.0);
    flow->race_kind = 1;  // restart to the attract course
    flow->races += 1;
    dv_race_progress_request(&p, flow.get(), track, 100.0f, 0.0f);
    EXPECT_EQ(p.phase, (u32)DV_RACE_IDLE);
    EXPECT_DOUBLE_EQ(p.best_lap, 42.0);
    EXPECT_EQ(p.lap_events, 1u);  // the counters keep counting
    track->build = 2;
    start(3);
    EXPECT_EQ(p.best_lap, -1.0);
    EXPECT_EQ(p.best_splits[1], -1.0);
    EXPECT_EQ(p.phase, (u32)DV_RACE_COUNTDOWN);
}

// A step with the wrecked value 1.0f moves the pod past gate 2 without counting it. The next step
// with respawn serial 1 is seen as a respawn: it places the pod before gate 2 and counts nothing,
// and driving over the gate afterwards counts it.
TEST_F(DvProgressTest, ARespawnRePlacesWithoutCountingAndTheGateBehindCountsAgain) {
    start(3);
    step(0.0f, 0.0f);
    cross(1);
    ASSERT_EQ(p.next_checkpoint, 2u);
    // Wrecked: no checkpoint across the jump.
    f32 x, z;
    at((f32)M_PI + 0.05f, 0.0f, &x, &z);
    dv_race_progress_step(&p, track, flow.get(), 0, x, z, still, 1.0f, 0);
    EXPECT_EQ(p.next_checkpoint, 2u);
    // Respawned just before gate 2 (a new respawn serial): placed, nothing counted; then driven over it.
    at((f32)M_PI - 0.05f, 0.0f, &x, &z);
    dv_race_progress_step(&p, track, flow.get(), 0, x, z, still, 0.0f, 1);
    EXPECT_EQ(p.respawns_seen, 1u);
    EXPECT_EQ(p.next_checkpoint, 2u);
    at((f32)M_PI + 0.01f, 0.0f, &x, &z);
    dv_race_progress_step(&p, track, flow.get(), 0, x, z, still, 0.0f, 1);
    EXPECT_EQ(p.next_checkpoint, 3u);
}

// At 120 steps per second 144 steps are 1.2 s; the flag rises on step 145, once that time is
// exceeded. Three steps backward at only 4.5 m/s clear it.
TEST_F(DvProgressTest, WrongWayAfterMoreThanATenthOfASecondAndAHalf) {
    start(3);
    step(0.0f, 0.0f);
    // At angle 0 the route runs along +z: driving -z at 20 m/s is the wrong way.
    const f32 back[3] = {0.0f, 0.0f, -20.0f};
    u32 steps = 0;
    while (!p.wrong_way && steps < 400) step(0.0f, 0.0f, 0, back), ++steps;
    EXPECT_EQ(steps, 145u);  // 1.2 s and a step
    const f32 slow[3] = {0.0f, 0.0f, -4.5f};
    for (u32 i = 0; i < 3; ++i) step(0.0f, 0.0f, 0, slow);
    EXPECT_EQ(p.wrong_way, 0u);
}

// With no gates next_checkpoint stays 0, and a full circle in eighth turns, for the player and for
// rival slot 4, counts no gate and no lap while the race still runs.
TEST_F(DvProgressTest, ATrackWithoutCheckpointsCountsNothingAndDoesNotFault) {
    track->checkpoints = nullptr;
    track->checkpoint_count = 0;
    dv_race_progress_init(&p, track);
    EXPECT_EQ(p.next_checkpoint, 0u);
    for (u32 slot : {0u, 4u}) {
        start(3);
        step(0.0f, 0.0f, slot);
        for (u32 k = 0; k < 8; ++k) step(0.25f * (f32)M_PI * (f32)k, 0.0f, slot);
        step(0.02f, 0.0f, slot);
        EXPECT_EQ(p.checkpoint_events, 0u);
        EXPECT_EQ(p.lap_events, 0u);
        EXPECT_EQ(p.phase, (u32)DV_RACE_RACING);
    }
}

// Metres raced count from the start line: 0.2 rad before it is 20 m back and reads -20, 0.5 rad
// after it reads 50, each within half a metre.
TEST_F(DvProgressTest, MetresRacedStartOneLapBackOnTheGrid) {
    start(3);
    f32 x, z;
    at(-0.2f, 0.0f, &x, &z);  // 20 m behind the start line
    dv_race_progress_place(&p, track, x, z);
    EXPECT_NEAR(dv_race_progress_metres(&p, track), -20.0f, 0.5f);
    at(0.5f, 0.0f, &x, &z);
    dv_race_progress_place(&p, track, x, z);
    EXPECT_NEAR(dv_race_progress_metres(&p, track), 50.0f, 0.5f);
}

// ---- Standings ----

TEST(DvStandingsRank, FinishedFirstThenProgressTiesToTheLowerSlot) {
    // Five entries are filled; slots 4, 6 and 7 keep entity 0 and all read rank 6, one past the
    // five. Finished entries rank first, so slots 1 and 2 with equal times take ranks 1 and 2 by
    // slot. Then progress: slot 5 on 900 m is third, and slots 0 and 3 tie on 500 m, slot 0 taking
    // 4.
    DvStandings s = {};
    auto entry = [&](u32 slot, f32 progress, u32 finished, f64 finish_time) {
        s.entries[slot].entity = 100 + slot;
        s.entries[slot].progress = progress;
        s.entries[slot].finished = finished;
        s.entries[slot].finish_time = finish_time;
    };
    entry(0, 500.0f, 0, 0.0);
    entry(1, 0.0f, 1, 100.0);
    entry(2, 0.0f, 1, 100.0);
    entry(3, 500.0f, 0, 0.0);
    entry(5, 900.0f, 0, 0.0);
    dv_standings_rank_entries(&s);
    const u32 want[8] = {4, 1, 2, 5, 6, 3, 6, 6};
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(s.entries[i].rank, want[i]) << i;
    // An earlier finish wins over a lower slot.
    s.entries[2].finish_time = 99.5;
    dv_standings_rank_entries(&s);
    EXPECT_EQ(s.entries[2].rank, 1u);
    EXPECT_EQ(s.entries[1].rank, 2u);
}
