// Combat items: the item table and its rolls, supply pickups, each item's use by the buttons and the
// AI, the heat dump, the tether and the twin cannon, on a plain ECS world of eight pods whose
// standings are filled by hand.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_car_ai.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_flow.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "gpu/gpu_test_support.h"

namespace {

// One step of the fixture's combat update lasts 1/120 s.
const f32 kItemsStep = 1.0f / 120.0f;

// Eight pods, with pod 0 driven by the player and the others by the AI, and standings entries
// filled in by hand.
struct DvCombatItems : ::testing::Test {
    EcsWorld* w = nullptr;
    DvCombat* combat = nullptr;  // large: kept off the stack
    DvStandings standings = {};
    // The flow is set to racing, since a step in any other state only takes in the button presses.
    DvFlow* flow = nullptr;
    DvActions actions = {};
    EcsEntity pods[DV_MAX_PODS] = {};

    void SetUp() override {
        gpu_test_main_lane();
        w = ecs_world_create_default();
        combat = new DvCombat();
        flow = new DvFlow();
        flow->state = DV_FLOW_RACING;
        // A nonzero track_build is needed for a step to run at all.
        combat->track_build = 1;
        combat->nemesis = DV_COMBAT_NO_RACER;
        // A fixed seed makes every roll in these tests the same from run to run.
        rng_init(&combat->rng, 12345);
        // Everything parked far away so that no turret, hazard or drone touches a pod by accident.
        for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) combat->turrets[i].position[1] = -5000.0f;
        for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) combat->hazards[i].anchor[1] = -5000.0f;
        for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) combat->drones[i].position[1] = -5000.0f;
        for (u32 j = 0; j < DV_MAX_PODS; ++j) {
            pods[j] = ecs_entity_new(w);
            DvCar car = {};
            car.forward[2] = 1.0f;
            car.rotation[3] = car.prev_rotation[3] = 1.0f;
            // Only pod 0 is player-driven; the AI tests rely on this.
            car.ai_driven = j != 0;
            DvPod pod = {};
            pod.rival = j;
            pod.left_health = pod.right_health = 1.0f;
            DvCarEvents events = {};
            ecs_set(w, pods[j], ECS_COMPONENT_REGISTER(w, DvCar), &car);
            ecs_set(w, pods[j], ECS_COMPONENT_REGISTER(w, DvPod), &pod);
            ecs_set(w, pods[j], ECS_COMPONENT_REGISTER(w, DvCarEvents), &events);
        }
        // A field of racers 1 km apart and far ahead, none ranked yet; each test places the ones it
        // needs.
        for (u32 j = 0; j < DV_MAX_PODS; ++j) place(j, 1000.0f * (f32)(j + 1), 0, 5000.0f - 10.0f * (f32)j, 0);
    }
    void TearDown() override {
        delete flow;
        delete combat;
        ecs_world_destroy(w);
    }
    // Rebuilds the world, the combat record and the seed, so each table case starts from the same
    // state.
    void reset() {
        TearDown();
        SetUp();
    }

    DvCar* car(u32 j) { return (DvCar*)ecs_get(w, pods[j], ECS_COMPONENT_REGISTER(w, DvCar)); }
    DvPod* pod(u32 j) { return (DvPod*)ecs_get(w, pods[j], ECS_COMPONENT_REGISTER(w, DvPod)); }
    DvCarEvents* events(u32 j) { return (DvCarEvents*)ecs_get(w, pods[j], ECS_COMPONENT_REGISTER(w, DvCarEvents)); }

    // Racer j at (x, 0, z), `progress` metres raced, at place `rank`; car and standings agree.
    void place(u32 j, f32 x, f32 z, f32 progress, u32 rank) {
        DvStandingsEntry* e = &standings.entries[j];
        e->entity = pods[j];
        e->position[0] = x, e->position[1] = 0.0f, e->position[2] = z;
        e->progress = progress;
        e->rank = rank;
        DvCar* c = car(j);
        // Writing the previous position too means the placed pod has no motion to sweep through in
        // its next step.
        c->position[0] = c->prev_position[0] = x;
        c->position[1] = c->prev_position[1] = 0.0f;
        c->position[2] = c->prev_position[2] = z;
    }
    // The held items are cleared before the list is written in order, so slots past the list read
    // 0 and the count equals the list's length.
    void give(u32 j, std::initializer_list<u32> items) {
        DvPod* p = pod(j);
        memset(p->items, 0, sizeof p->items);
        p->item_count = 0;
        for (u32 item : items) p->items[p->item_count++] = item;
    }
    b32 use(u32 j, u32 slot) { return dv_item_use(w, combat, &standings, j, car(j), pod(j), slot); }
    // event_count counts every event ever pushed, so the index wraps around the ring; back 0 is
    // the newest event, and at least back + 1 events must have been pushed.
    const DvCombatEvent& last_event(u32 back = 0) {
        return combat->events[(combat->event_count - 1 - back) % DV_COMBAT_EVENTS];
    }
    u32 live_projectiles() {
        u32 n = 0;
        for (const DvProjectile& p : combat->projectiles) n += p.life > 0.0f;
        return n;
    }
    // Runs one full combat step with the fixture's flow and actions.
    void step() { dv_combat_update(w, combat, &standings, flow, &actions, nullptr, kItemsStep); }
};

// The weights of items 0 to 13 add up to 142 at places 0 to 3, 153 at places 4 and 5, and 168 from
// place 6 on; place 20 is weighed like place 8.
TEST(DvCombatItemTable, WeightsByPlace) {
    const u32 sums[][2] = {{1, 142}, {4, 153}, {8, 168}, {0, 142}, {3, 142}, {5, 153}, {6, 168}, {20, 168}};
    for (const auto& s : sums) {
        u32 sum = 0;
        for (u32 item = 0; item <= 13; ++item) sum += dv_item_pickup_weight(item, s[0]);
        EXPECT_EQ(sum, s[1]) << "place " << s[0];
    }
    // Item 9 weighs 0 up to place 5 and 3 from place 6 on; items 0 and 13 always weigh 0; item 3
    // doubles from 12 to 24 between places 5 and 6.
    const struct {
        u32 item, place, weight;
    } cases[] = {
        {9, 5, 0},  {9, 6, 3},  {3, 5, 12}, {3, 6, 24}, {1, 3, 7},  {1, 4, 22}, {12, 1, 14},
        {12, 7, 24}, {0, 4, 0}, {13, 4, 0}, {9, 1, 0},  {2, 0, 23},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dv_item_pickup_weight(c.item, c.place), c.weight) << "item " << c.item << " place " << c.place;
}

TEST(DvCombatItemTable, Names) {
    EXPECT_STREQ(dv_item_name(0), "FIND A SUPPLY DRONE");
    EXPECT_STREQ(dv_item_name(12), "TWIN CANNON x5");
    EXPECT_STREQ(dv_item_name(1), "ION PULSE");
    EXPECT_STREQ(dv_item_name(2), "SCRAP MINES x3");
    EXPECT_STREQ(dv_item_name(9), "LEADER SEEKER");
    EXPECT_STREQ(dv_item_name(13), "FIND A SUPPLY DRONE");
    // Items 0 and 13 and any item out of range all give the same fallback text.
    EXPECT_STREQ(dv_item_name(0xFFFFFFFFu), "FIND A SUPPLY DRONE");
}

TEST(DvCombatItemTable, RollsRepeatFromTheSeed) {
    Rng rng;
    rng_init(&rng, 12345);
    EXPECT_EQ(dv_item_roll(&rng, 1), 10u);
    EXPECT_EQ(dv_item_roll(&rng, 1), 4u);
    EXPECT_EQ(dv_item_roll(&rng, 1), 7u);
    rng_init(&rng, 12345);
    // The same seed gives different items at place 7 than at place 1, because the weights differ.
    EXPECT_EQ(dv_item_roll(&rng, 7), 11u);
    EXPECT_EQ(dv_item_roll(&rng, 7), 5u);
    EXPECT_EQ(dv_item_roll(&rng, 7), 10u);
    // The leader never draws a seeker; the trailing places do, about 3 times in 168.
    u32 leader = 0, trailing = 0;
    rng_init(&rng, 99);
    for (u32 i = 0; i < 20000; ++i) leader += dv_item_roll(&rng, 1) == DV_ITEM_LEADER_SEEKER;
    for (u32 i = 0; i < 20000; ++i) trailing += dv_item_roll(&rng, 6) == DV_ITEM_LEADER_SEEKER;
    EXPECT_EQ(leader, 0u);
    EXPECT_NEAR((f64)trailing / 20000.0, 3.0 / 168.0, 0.005);
}

TEST(DvCombatItemTable, ReseedRepeatsTheRollsAndZeroKeepsTheGenerator) {
    DvCombat* a = new DvCombat();
    DvCombat* b = new DvCombat();
    rng_init(&a->rng, 1);
    rng_init(&b->rng, 2);
    // Reseeding two generators with the same seed makes their next eight rolls match, whatever
    // seeds they had before.
    dv_combat_reseed(a, 77);
    dv_combat_reseed(b, 77);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(dv_item_roll(&a->rng, 4), dv_item_roll(&b->rng, 4));
    const Rng before = b->rng;
    // A seed of 0 leaves the generator's state as it was.
    dv_combat_reseed(b, 0);
    EXPECT_EQ(b->rng.state, before.state);
    dv_combat_reseed(a, 78);
    dv_combat_reseed(b, 77);
    u32 same = 0;
    for (u32 i = 0; i < 8; ++i) same += dv_item_roll(&a->rng, 4) == dv_item_roll(&b->rng, 4);
    EXPECT_LT(same, 8u);
    delete a;
    delete b;
}

// Seventy events go into a 64-slot ring: the count keeps going up to 70, event 69 overwrites slot
// 5, and slot 6 holds event 6, the oldest one left.
TEST(DvCombatItemTable, EventRingOverwritesTheOldest) {
    DvCombat* c = new DvCombat();
    const f32 at[3] = {1, 2, 3};
    for (u32 i = 0; i < 70; ++i) dv_combat_push_event(c, at, 0.5f, i, i % 9);
    EXPECT_EQ(c->event_count, 70u);
    EXPECT_EQ(c->events[69 % 64].sound, 69u);
    EXPECT_EQ(c->events[6].sound, 6u);  // the oldest kept
    EXPECT_EQ(c->events[5].sound, 69u);
    EXPECT_FLOAT_EQ(c->events[5].position[2], 3.0f);
    delete c;
}

TEST_F(DvCombatItems, PickupFillsTheSlotsAndSendsTheDroneAway) {
    DvPod* p = pod(3);
    // Pod 3 has rank 0 in the fixture, so the weights come from cup place 7.
    combat->cup_place[3] = 7;  // the worse of the cup place and the rank picks the weights
    // A copy of the generator predicts the first roll without touching the real one.
    Rng expect = combat->rng;
    const u32 first = dv_item_roll(&expect, 7);
    dv_combat_pickup(combat, &standings, 3, p, events(3), 4);
    EXPECT_EQ(p->last_pickup, first);
    EXPECT_EQ(p->items[0], first);
    EXPECT_GE(p->item_count, 1u);
    EXPECT_FLOAT_EQ(p->pickup_notice, 3.5f);
    EXPECT_LE(p->item_age, -0.6f);
    EXPECT_GE(p->item_age, -2.2f);
    // The drone just emptied waits 5 s before it carries cargo again.
    EXPECT_FLOAT_EQ(combat->drones[4].respawn, 5.0f);
    EXPECT_EQ(events(3)->pickups, 1u);
    EXPECT_EQ(combat->pickups, 1u);

    // Under SCRAP RAIN the drone comes back after 2.5 s.
    combat->cup_rule = DV_CUP_RULE_SCRAP_RAIN;
    give(3, {});
    dv_combat_pickup(combat, &standings, 3, p, events(3), 5);
    EXPECT_FLOAT_EQ(combat->drones[5].respawn, 2.5f);

    // Four held: only the notice; the drone keeps its cargo.
    give(3, {1, 2, 3, 4});
    p->supply_full_notice = 0.0f;
    dv_combat_pickup(combat, &standings, 3, p, events(3), 6);
    EXPECT_FLOAT_EQ(p->supply_full_notice, 1.5f);
    EXPECT_FLOAT_EQ(combat->drones[6].respawn, 0.0f);
    EXPECT_EQ(p->item_count, 4u);
    EXPECT_EQ(combat->pickups, 2u);
}

// A full hand takes the first roll into its fourth slot and throws the second away.
TEST_F(DvCombatItems, PickupWithThreeHeldDropsTheSecondRoll) {
    // Find a generator state whose pickup draws a second item (at place 8: 3 in 10).
    DvPod* p = pod(7);
    place(7, 0, 0, 10, 8);
    Rng lucky = {};
    b32 found = 0;
    // Tries seeds 1 to 199 for a state whose pickup gives two items; the comma expression keeps
    // that state and ends the search.
    for (u32 seed = 1; seed < 200 && !found; ++seed) {
        rng_init(&combat->rng, seed);
        const Rng start = combat->rng;
        give(7, {});
        dv_combat_pickup(combat, &standings, 7, p, events(7), 0);
        if (p->item_count == 2) lucky = start, found = 1;
    }
    ASSERT_TRUE(found);
    combat->rng = lucky;
    give(7, {});
    dv_combat_pickup(combat, &standings, 7, p, events(7), 0);
    const u32 first = p->items[0];
    // The generator state after drawing two items, kept to show that a full hand draws the same
    // number of rolls.
    const Rng after_two = combat->rng;

    combat->rng = lucky;
    give(7, {DV_ITEM_BOOST_CELL, DV_ITEM_GRAV_WELL, DV_ITEM_DUST_BOMB});
    dv_combat_pickup(combat, &standings, 7, p, events(7), 0);
    EXPECT_EQ(p->item_count, 4u);
    EXPECT_EQ(p->items[0], (u32)DV_ITEM_BOOST_CELL);
    EXPECT_EQ(p->items[2], (u32)DV_ITEM_DUST_BOMB);
    EXPECT_EQ(p->items[3], first);
    // The second roll is drawn even though it is dropped, so how many items a pod holds never
    // changes the sequence of later rolls.
    EXPECT_EQ(combat->rng.state, after_two.state);  // the second roll was still drawn
}

// Using slot 0 moves the later items down one slot and zeroes the slot it frees; it also resets
// item_age, counts one use and raises an event at volume 0.65.
TEST_F(DvCombatItems, UsingASlotMovesTheLaterItemsDown) {
    place(0, 0, 0, 100, 1);
    give(0, {DV_ITEM_FLUX_SHIELD, DV_ITEM_BOOST_CELL, DV_ITEM_TWIN_CANNON});
    pod(0)->item_age = 4.0f;
    ASSERT_TRUE(use(0, 0));
    EXPECT_TRUE(pod(0)->shield);
    EXPECT_EQ(pod(0)->item_count, 2u);
    EXPECT_EQ(pod(0)->items[0], (u32)DV_ITEM_BOOST_CELL);
    EXPECT_EQ(pod(0)->items[1], (u32)DV_ITEM_TWIN_CANNON);
    EXPECT_EQ(pod(0)->items[2], 0u);
    EXPECT_FLOAT_EQ(pod(0)->item_age, 0.0f);
    EXPECT_EQ(combat->uses, 1u);
    EXPECT_EQ(last_event().sound, 48u);
    EXPECT_FLOAT_EQ(last_event().volume, 0.65f);

    // The twin cannon only queues a burst of five here; dv_twin_cannon_fire fires the shots later.
    ASSERT_TRUE(use(0, 1));  // TWIN CANNON: five shots queued
    EXPECT_EQ(pod(0)->cannon_burst, 5u);
    EXPECT_EQ(pod(0)->item_count, 1u);
    ASSERT_TRUE(use(0, 0));  // BOOST CELL
    // The boost cell sets the turbo to 3 and takes the pod from rest to 22 m/s forward.
    EXPECT_FLOAT_EQ(pod(0)->turbo, 3.0f);
    EXPECT_FLOAT_EQ(car(0)->velocity[2], 22.0f);
    EXPECT_EQ(pod(0)->item_count, 0u);
    EXPECT_EQ(combat->uses, 3u);
}

// Each case sets up one reason the item cannot be used; the use must then return false, keep both
// items in place, and count no use and raise no event.
TEST_F(DvCombatItems, UsesThatCannotHappenKeepTheItem) {
    struct Case {
        const char* name;
        u32 item;
        void (*arrange)(DvCombatItems*);
    } cases[] = {
        {"items off", DV_ITEM_BOOST_CELL, [](DvCombatItems* t) { t->combat->items_off = 1; }},
        {"time trial", DV_ITEM_BOOST_CELL, [](DvCombatItems* t) { t->combat->trial = 1; }},
        {"ION PULSE with nobody ahead", DV_ITEM_ION_PULSE, [](DvCombatItems*) {}},
        {"ION PULSE with every projectile in flight", DV_ITEM_ION_PULSE,
         [](DvCombatItems* t) {
             // Racer 2 is 50 m ahead and would be a target, so only the full projectile pool stops
             // the pulse.
             t->place(2, 0, 50, 400, 1);
             for (DvProjectile& p : t->combat->projectiles) p.life = 1.0f;
         }},
        {"TETHER HOOK beyond 100 m", DV_ITEM_TETHER_HOOK, [](DvCombatItems* t) { t->place(2, 0, 101, 400, 1); }},
        {"the leader's own LEADER SEEKER", DV_ITEM_LEADER_SEEKER, [](DvCombatItems* t) { t->place(1, 0, 0, 9000, 1); }},
        {"SCRAP MINES with two free mine slots", DV_ITEM_SCRAP_MINES,
         [](DvCombatItems* t) {
             // All mine slots from DV_COMBAT_COURSE_MINES on are active except 17 and 30, which
             // leaves two free slots where three mines are needed.
             for (u32 i = DV_COMBAT_COURSE_MINES; i < DV_COMBAT_MINES; ++i) t->combat->mines[i].active = i != 17 && i != 30;
         }},
        {"GRAV WELL with every field live", DV_ITEM_GRAV_WELL,
         [](DvCombatItems* t) {
             for (DvField& f : t->combat->fields) f.time_left = 0.5f;
         }},
        {"FREEZE BOMB with every field live", DV_ITEM_FREEZE_BOMB,
         [](DvCombatItems* t) {
             for (DvField& f : t->combat->fields) f.time_left = 0.5f;
         }},
        {"LASER CANNON with every projectile in flight", DV_ITEM_LASER_CANNON,
         [](DvCombatItems* t) {
             for (DvProjectile& p : t->combat->projectiles) p.life = 1.0f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Racer 1 at the origin in place 2, with racer 0 still 1 km away in x, so by default
        // nobody is in reach.
        place(1, 0, 0, 300, 2);
        give(1, {DV_ITEM_FLUX_SHIELD, c.item});
        c.arrange(this);
        const u64 events_before = combat->event_count;
        EXPECT_FALSE(use(1, 1));
        EXPECT_EQ(pod(1)->item_count, 2u);
        EXPECT_EQ(pod(1)->items[1], c.item);
        EXPECT_EQ(combat->uses, 0u);
        EXPECT_EQ(combat->event_count, events_before);
    }
}

TEST_F(DvCombatItems, EmptyAndUnknownSlotsAreRefused) {
    give(2, {DV_ITEM_BOOST_CELL});
    // Slot 1 is empty; slot 4 lies past the four slots a pod has.
    EXPECT_FALSE(use(2, 1));
    EXPECT_FALSE(use(2, 4));
    // Racer 8 is past the last of the eight racers.
    EXPECT_FALSE(dv_item_use(w, combat, &standings, 8, car(2), pod(2), 0));
    // An unknown item is refused and stays in its slot.
    give(2, {13});
    EXPECT_FALSE(use(2, 0));
    EXPECT_EQ(pod(2)->item_count, 1u);
}

TEST_F(DvCombatItems, PressingAnEmptySlotIsDenied) {
    place(0, 0, 0, 100, 1);
    give(0, {DV_ITEM_FLUX_SHIELD});
    // The press counts are compared with these earlier counts, so a count of 1 against 0 is one
    // new press.
    const u32 prev[4] = {};
    actions.slot_presses[2] = 1;
    dv_combat_use_buttons(w, combat, &standings, &actions, prev, 0, car(0), pod(0));
    // Pressing an empty slot raises a single quiet denied event for racer 0, and the held item
    // stays.
    ASSERT_EQ(combat->event_count, 1u);
    EXPECT_EQ(last_event().sound, 53u);
    EXPECT_FLOAT_EQ(last_event().volume, 0.35f);
    EXPECT_EQ(last_event().racer, 0u);
    EXPECT_EQ(pod(0)->item_count, 1u);

    // The item button takes the first slot that can be used: the pulse has no target, the shield goes.
    give(0, {DV_ITEM_ION_PULSE, DV_ITEM_FLUX_SHIELD});
    actions.slot_presses[2] = 0;
    actions.item_presses = 1;
    dv_combat_use_buttons(w, combat, &standings, &actions, prev, 0, car(0), pod(0));
    EXPECT_TRUE(pod(0)->shield);
    EXPECT_EQ(pod(0)->item_count, 1u);
    EXPECT_EQ(pod(0)->items[0], (u32)DV_ITEM_ION_PULSE);
    EXPECT_EQ(last_event().sound, 48u);
    // Again with only the pulse: nothing usable, one denied sound.
    dv_combat_use_buttons(w, combat, &standings, &actions, prev, 0, car(0), pod(0));
    EXPECT_EQ(last_event().sound, 53u);
    EXPECT_EQ(combat->event_count, 3u);
}

TEST_F(DvCombatItems, SlotButtonsGoFromTheLastSlotDown) {
    place(0, 0, 0, 100, 1);
    give(0, {DV_ITEM_FLUX_SHIELD, DV_ITEM_BOOST_CELL});
    const u32 prev[4] = {};
    // Both slot buttons are pressed in the same call.
    actions.slot_presses[0] = actions.slot_presses[1] = 1;
    dv_combat_use_buttons(w, combat, &standings, &actions, prev, 0, car(0), pod(0));
    // Slot 1 first (BOOST CELL), then slot 0 (FLUX SHIELD); had slot 0 gone first, slot 1 would be empty.
    EXPECT_EQ(pod(0)->item_count, 0u);
    EXPECT_TRUE(pod(0)->shield);
    EXPECT_FLOAT_EQ(pod(0)->turbo, 3.0f);
}

// Racer 1 is nearer in z, but its progress and rank put it behind racer 3, so it is passed over.
TEST_F(DvCombatItems, TargetsTheNearestAheadOrTheNemesisPlayer) {
    // Racer 3 at z 0; racer 2 ahead at 50 m; the player ahead at 250 m.
    place(3, 0, 0, 1000, 4);
    place(2, 0, 50, 1050, 3);
    place(0, 0, 250, 1250, 1);
    place(1, 0, 30, 990, 5);  // nearer, but behind
    give(3, {DV_ITEM_ION_PULSE});
    ASSERT_TRUE(use(3, 0));
    const DvProjectile* shot = &combat->projectiles[0];
    // The pulse homes on racer 2 and starts 7 m ahead of the firing pod, at 260 m/s with a 6 s
    // life.
    EXPECT_EQ(shot->target, 2u);
    EXPECT_EQ(shot->kind, (u32)DV_PROJ_ION_PULSE);
    EXPECT_EQ(shot->owner, 3u);
    EXPECT_FLOAT_EQ(shot->life, 6.0f);
    EXPECT_FLOAT_EQ(shot->position[2], 7.0f);
    EXPECT_FLOAT_EQ(shot->velocity[2], 260.0f);
    EXPECT_EQ(last_event().sound, 27u);

    // As the nemesis, racer 3 aims at the player although racer 2 is nearer.
    combat->nemesis = 3;
    give(3, {DV_ITEM_ION_PULSE});
    ASSERT_TRUE(use(3, 0));
    EXPECT_EQ(combat->projectiles[1].target, 0u);
    // Beyond 300 m the nemesis rule gives way to the nearest ahead.
    place(0, 0, 301, 1301, 1);
    give(3, {DV_ITEM_ION_PULSE});
    ASSERT_TRUE(use(3, 0));
    EXPECT_EQ(combat->projectiles[2].target, 2u);
    // Nobody ahead within 240 m: no target.
    place(2, 0, 240, 1240, 3);
    give(3, {DV_ITEM_ION_PULSE});
    EXPECT_FALSE(use(3, 0));
}

TEST_F(DvCombatItems, LeaderSeekerHomesOnTheLeader) {
    place(5, 0, 0, 100, 6);
    // The leader is found by its rank of 1, even 2 km away.
    place(4, 0, 2000, 3000, 1);  // far away: the seeker does not care
    give(5, {DV_ITEM_LEADER_SEEKER});
    ASSERT_TRUE(use(5, 0));
    EXPECT_EQ(combat->projectiles[0].target, 4u);
    EXPECT_EQ(combat->projectiles[0].kind, (u32)DV_PROJ_LEADER_SEEKER);
    EXPECT_FLOAT_EQ(combat->projectiles[0].life, 15.0f);
    EXPECT_EQ(last_event().sound, 44u);
}

TEST_F(DvCombatItems, ScrapMinesDropBehindInARow) {
    place(2, 100, 200, 100, 3);
    // Slot 10 is taken, so the three mines fill the next free slots, 11 to 13.
    combat->mines[10].active = 1;  // taken: the mines go to 11, 12 and 13
    give(2, {DV_ITEM_SCRAP_MINES});
    ASSERT_TRUE(use(2, 0));
    // Seen from the pod at x 100, z 200, the mines sit 5 m to either side and in the middle, at 9,
    // 12 and 15 m behind.
    const f32 expect[3][2] = {{95, 191}, {100, 188}, {105, 185}};  // right = (1, 0, 0) heading +z
    for (u32 k = 0; k < 3; ++k) {
        const DvMine& m = combat->mines[11 + k];
        SCOPED_TRACE(k);
        EXPECT_TRUE(m.active);
        EXPECT_FALSE(m.respawns);
        EXPECT_EQ(m.owner, 2u);
        EXPECT_FLOAT_EQ(m.position[0], expect[k][0]);
        EXPECT_FLOAT_EQ(m.position[1], -1.5f);
        EXPECT_FLOAT_EQ(m.position[2], expect[k][1]);
    }
    EXPECT_FALSE(combat->mines[14].active);
    EXPECT_EQ(last_event().sound, 35u);
}

TEST_F(DvCombatItems, FieldsDropBehind) {
    place(2, 0, 100, 100, 3);
    // Field 0 is live, so the well and the bomb take the next free fields, 1 and 2.
    combat->fields[0].time_left = 1.0f;
    give(2, {DV_ITEM_GRAV_WELL, DV_ITEM_FREEZE_BOMB});
    ASSERT_TRUE(use(2, 0));
    ASSERT_TRUE(use(2, 0));
    EXPECT_EQ(combat->fields[1].kind, (u32)DV_ITEM_GRAV_WELL);
    EXPECT_FLOAT_EQ(combat->fields[1].time_left, 7.0f);
    // The well lasts 7 s and sits 12 m behind the pod, at z 88.
    EXPECT_FLOAT_EQ(combat->fields[1].position[2], 88.0f);
    EXPECT_EQ(combat->fields[2].kind, (u32)DV_ITEM_FREEZE_BOMB);
    EXPECT_FLOAT_EQ(combat->fields[2].time_left, 5.0f);
    EXPECT_EQ(combat->fields[2].owner, 2u);
    EXPECT_EQ(last_event().sound, 15u);
}

// Reach is measured from racer 6 at z 0: 449 m is inside it and 460 m is beyond it.
TEST_F(DvCombatItems, DustBombDustsTheRacersAheadAndIsUsedUpWithNobodyThere) {
    place(6, 0, 0, 100, 7);
    give(6, {DV_ITEM_DUST_BOMB});
    // The bomb is used up even with nobody in reach.
    ASSERT_TRUE(use(6, 0));  // nobody ahead within 450 m: still used up
    EXPECT_EQ(pod(6)->item_count, 0u);
    EXPECT_EQ(last_event().sound, 12u);

    place(1, 0, 300, 400, 1);   // ahead, in reach
    place(2, 0, 449, 550, 2);   // ahead, in reach, shielded
    place(3, 0, -50, 50, 8);    // behind
    place(4, 0, 460, 600, 3);   // ahead, out of reach
    pod(2)->shield = 1;
    give(6, {DV_ITEM_DUST_BOMB});
    ASSERT_TRUE(use(6, 0));
    EXPECT_FLOAT_EQ(pod(1)->dust_time, 3.0f);
    // A dusted racer is credited to the bomber as a new hit that did not wreck.
    EXPECT_EQ(pod(1)->hit_by, 6u);
    EXPECT_EQ(pod(1)->hit_serial, 1u);
    EXPECT_FALSE(pod(1)->hit_wreck);
    // A shield takes the dust in place of the pod, and the bomber gets no credit.
    EXPECT_FALSE(pod(2)->shield);  // the shield took it
    EXPECT_EQ(pod(2)->hit_serial, 0u);
    EXPECT_EQ(pod(3)->hit_serial, 0u);
    EXPECT_EQ(pod(4)->hit_serial, 0u);
    EXPECT_FLOAT_EQ(pod(2)->dust_time + pod(3)->dust_time + pod(4)->dust_time, 0.0f);
}

TEST_F(DvCombatItems, CoolantCoolsAndRepairsUnlessWrecked) {
    // The same pod is reused in both runs; every field under test is set again first.
    for (b32 wrecked : {0, 1}) {
        SCOPED_TRACE(wrecked);
        DvPod* p = pod(2);
        p->ion_left = p->ion_right = p->freeze_time = p->stall = 1.0f;
        p->heat = 0.9f;
        p->damage = 0.2f;
        p->left_health = 0.5f;
        p->right_health = 0.9f;
        p->crash_left = wrecked ? 1.0f : 0.0f;
        give(2, {DV_ITEM_COOLANT_BURST});
        ASSERT_TRUE(use(2, 0));
        // Coolant clears the ion stalls, the freeze, the stall and the heat, and opens a 0.3 s
        // heat dump.
        EXPECT_FLOAT_EQ(p->ion_left + p->ion_right + p->freeze_time + p->stall + p->heat, 0.0f);
        EXPECT_FLOAT_EQ(p->heat_dump, 0.3f);
        // Repairs happen only while the crash timer is zero: damage goes to 0 and each engine
        // gains 0.3, capped at 1, so 0.5 becomes 0.8 and 0.9 becomes 1.0.
        EXPECT_FLOAT_EQ(p->damage, wrecked ? 0.2f : 0.0f);
        EXPECT_FLOAT_EQ(p->left_health, wrecked ? 0.5f : 0.8f);
        EXPECT_FLOAT_EQ(p->right_health, wrecked ? 0.9f : 1.0f);
        EXPECT_EQ(last_event(1).sound, 5u);
        EXPECT_EQ(last_event().sound, 54u);
        EXPECT_FLOAT_EQ(last_event().volume, 0.25f);
    }
}

TEST_F(DvCombatItems, LaserLeadsARacerInItsConeAndOtherwiseFiresStraight) {
    place(2, 0, 0, 100, 3);
    // The cone is judged by the dot of the heading with the direction to the racer: 200 /
    // sqrt(40100) is about 0.9988 at x 10, and 200 / sqrt(41600) is about 0.98 at x 40.
    place(1, 10, 200, 300, 2);  // dot 0.9988: inside the cone
    standings.entries[1].velocity[0] = 85.0f;
    give(2, {DV_ITEM_LASER_CANNON, DV_ITEM_LASER_CANNON});
    ASSERT_TRUE(use(2, 0));
    const DvProjectile& shot = combat->projectiles[0];
    const f32 l = sqrtf(10 * 10 + 200 * 200);
    // The aim point leads the racer by its speed times the flight time, distance over 850 m/s: 85
    // * 200.25 / 850 is about 20 m, so the shot flies at 850 m/s toward x of about 30, z 200.
    f32 a[3] = {10 + 85.0f * l / 850.0f, 0, 200};
    const f32 al = sqrtf(a[0] * a[0] + a[2] * a[2]);
    EXPECT_NEAR(shot.velocity[0], 850.0f * a[0] / al, 1e-2f);
    EXPECT_NEAR(shot.velocity[2], 850.0f * a[2] / al, 1e-2f);
    EXPECT_FLOAT_EQ(shot.life, 0.65f);
    // The target is 8, equal to DV_MAX_PODS, so the laser homes on nobody.
    EXPECT_EQ(shot.target, 8u);
    EXPECT_FLOAT_EQ(shot.position[2], 8.0f);
    EXPECT_EQ(last_event().sound, 31u);

    place(1, 40, 200, 300, 2);  // dot 0.98: outside the cone
    ASSERT_TRUE(use(2, 0));
    // Outside the cone the shot flies straight along the heading at 850 m/s.
    EXPECT_FLOAT_EQ(combat->projectiles[1].velocity[0], 0.0f);
    EXPECT_FLOAT_EQ(combat->projectiles[1].velocity[2], 850.0f);
}

TEST_F(DvCombatItems, TetherPullsThenReleasesWithATurbo) {
    place(2, 0, 0, 100, 3);
    place(1, 0, 60, 160, 2);
    give(2, {DV_ITEM_TETHER_HOOK});
    // Racer 2 hooks racer 1, 60 m ahead; the hook lasts 1.5 s.
    ASSERT_TRUE(use(2, 0));
    EXPECT_FLOAT_EQ(pod(2)->hook_time, 1.5f);
    EXPECT_EQ(pod(2)->hook_target, 2u);
    EXPECT_EQ(last_event(1).sound, 21u);
    EXPECT_EQ(last_event().sound, 20u);
    // The second event is raised on the hooked racer, at its position.
    EXPECT_EQ(last_event().racer, 1u);
    EXPECT_FLOAT_EQ(last_event().position[2], 60.0f);

    u32 steps = 0;
    // Run the tether until it lets go, capped at 1000 steps.
    while (pod(2)->hook_time > 0.0f && steps < 1000) {
        dv_combat_tether(combat, 2, car(2), pod(2), car(1), pod(1), kItemsStep);
        ++steps;
    }
    EXPECT_NEAR((f32)steps, 180.0f, 1.0f);  // 1.5 s
    EXPECT_FLOAT_EQ(pod(2)->turbo, 2.5f);
    // The pull adds 28 m/s per second for 1.5 s, and the release adds 18 m/s, so the pod ends at
    // about 28 * 1.5 + 18 = 60 m/s.
    EXPECT_NEAR(car(2)->velocity[2], 28.0f * kItemsStep * (f32)steps + 18.0f, 1e-3f);
    EXPECT_EQ(last_event().sound, 23u);
    EXPECT_FLOAT_EQ(last_event().volume, 0.6f);
    // A tether that runs its full time and lets go counts as no counter.
    EXPECT_EQ(combat->counters, 0u);
}

TEST_F(DvCombatItems, TetherBreaksOnABumpOrDistance) {
    const struct {
        const char* name;
        f32 own_cooldown, target_cooldown, gap;
    } cases[] = {{"target bumped", 0, 0.5f, 60}, {"own pod bumped", 0.5f, 0, 60}, {"151 m apart", 0, 0, 151}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        place(2, 0, 0, 100, 3);
        place(1, 0, c.gap, 160, 2);
        pod(2)->hook_time = 1.0f;
        pod(2)->hook_target = 2;
        pod(2)->collision_cooldown = c.own_cooldown;
        pod(1)->collision_cooldown = c.target_cooldown;
        // The counter count is read first, since the cases share one fixture without a reset.
        const u32 counters = combat->counters;
        car(2)->velocity[2] = 0.0f;
        dv_combat_tether(combat, 2, car(2), pod(2), car(1), pod(1), kItemsStep);
        EXPECT_FLOAT_EQ(pod(2)->hook_time, 0.0f);
        // A broken hook counts one counter and gives neither speed nor turbo.
        EXPECT_EQ(combat->counters, counters + 1);
        EXPECT_EQ(last_event().sound, 23u);
        EXPECT_FLOAT_EQ(last_event().volume, 0.4f);
        EXPECT_FLOAT_EQ(car(2)->velocity[2], 0.0f);
        EXPECT_FLOAT_EQ(pod(2)->turbo, 0.0f);
    }
}

TEST_F(DvCombatItems, TwinCannonFiresABurstFromAlternatingSides) {
    place(0, 0, 0, 100, 2);
    pod(0)->cannon_burst = 5;
    // 120 steps make one second, time enough for the whole burst of five.
    for (u32 i = 0; i < 120; ++i) dv_twin_cannon_fire(combat, &standings, 0, car(0), pod(0), kItemsStep);
    EXPECT_EQ(pod(0)->cannon_burst, 0u);
    EXPECT_EQ(pod(0)->cannon_shots, 5u);
    ASSERT_EQ(live_projectiles(), 5u);
    for (u32 k = 0; k < 5; ++k) {
        const DvProjectile& s = combat->projectiles[k];
        SCOPED_TRACE(k);
        EXPECT_EQ(s.kind, (u32)DV_PROJ_TWIN_CANNON);
        // Even shots leave from x -1.4 and odd shots from x +1.4, 0.5 m up and 5.5 m ahead.
        EXPECT_FLOAT_EQ(s.position[0], k % 2 == 0 ? -1.4f : 1.4f);
        EXPECT_FLOAT_EQ(s.position[1], 0.5f);
        EXPECT_FLOAT_EQ(s.position[2], 5.5f);
        EXPECT_FLOAT_EQ(s.life, 0.85f);
        EXPECT_FLOAT_EQ(s.velocity[2], 340.0f);
    }
    EXPECT_EQ(combat->event_count, 5u);
    EXPECT_FLOAT_EQ(last_event().volume, 0.3f);

    // Shots are 0.12 s apart: the first five steps after the first shot fire nothing.
    pod(0)->cannon_burst = 2;
    pod(0)->cannon_cooldown = 0.0f;
    // Every projectile is cleared, so the live count sees only the new burst.
    for (DvProjectile& p : combat->projectiles) p.life = 0.0f;
    u32 first_two = 0;
    for (u32 i = 0; i < 16; ++i) {
        dv_twin_cannon_fire(combat, &standings, 0, car(0), pod(0), kItemsStep);
        if (live_projectiles() == 2 && first_two == 0) first_two = i;
    }
    EXPECT_EQ(first_two, 15u);  // 0.12 s is 14.4 steps
}

TEST_F(DvCombatItems, TwinCannonWaitsForAFreeSlotAndIsHeardNearby) {
    place(3, 0, 0, 100, 4);
    place(0, 0, 130, 230, 1);
    pod(3)->cannon_burst = 3;
    // With every projectile slot live, the burst waits: no shot is fired and nothing is taken from
    // it.
    for (DvProjectile& p : combat->projectiles) p.life = 1.0f;
    dv_twin_cannon_fire(combat, &standings, 3, car(3), pod(3), kItemsStep);
    EXPECT_EQ(pod(3)->cannon_burst, 3u);
    EXPECT_EQ(pod(3)->cannon_shots, 0u);
    // Freeing slot 50 lets the next shot take it.
    combat->projectiles[50].life = 0.0f;
    dv_twin_cannon_fire(combat, &standings, 3, car(3), pod(3), kItemsStep);
    EXPECT_EQ(pod(3)->cannon_burst, 2u);
    EXPECT_EQ(combat->projectiles[50].kind, (u32)DV_PROJ_TWIN_CANNON);
    // The player sits ahead at 130 m, in the cone: the shot leads it; too far to be heard.
    EXPECT_EQ(combat->event_count, 0u);
    place(0, 0, 110, 210, 1);
    combat->projectiles[51].life = 0.0f;
    // The cooldown is zeroed so that the next call fires at once.
    pod(3)->cannon_cooldown = 0.0f;
    dv_twin_cannon_fire(combat, &standings, 3, car(3), pod(3), kItemsStep);
    ASSERT_EQ(combat->event_count, 1u);
    // At 110 m the player hears the shot quietly, at 0.15, on an event for racer 3.
    EXPECT_FLOAT_EQ(last_event().volume, 0.15f);
    EXPECT_EQ(last_event().racer, 3u);
}

TEST_F(DvCombatItems, HeatDumpOnFireAndAgainstANearSeeker) {
    place(0, 0, 0, 100, 1);
    pod(0)->heat = 0.8f;
    pod(0)->boosting = 1;
    // The fire press count is compared with the count last seen, so 1 is one new press and 2 below
    // is another.
    actions.fire_presses = 1;
    step();
    // Venting empties the heat, opens a 0.3 s heat dump, starts a 3 s vent cooldown and ends the
    // boost.
    EXPECT_FLOAT_EQ(pod(0)->heat, 0.0f);
    EXPECT_FLOAT_EQ(pod(0)->heat_dump, 0.3f);
    EXPECT_FLOAT_EQ(pod(0)->vent_cooldown, 3.0f);
    EXPECT_FALSE(pod(0)->boosting);
    // A second press while the vent is cooling does nothing.
    pod(0)->heat = 0.5f;
    actions.fire_presses = 2;
    step();
    EXPECT_FLOAT_EQ(pod(0)->heat, 0.5f);

    // An AI pod dumps when a seeker homing on it comes within 28 m.
    place(4, 0, 0, 100, 5);
    pod(4)->heat = 0.7f;
    // The seeker starts 27 m behind racer 4, inside the 28 m the AI reacts to.
    const f32 at[3] = {0, 0, -27}, v[3] = {0, 0, 300};
    // A leader seeker owned by racer 2 and aimed at racer 4.
    dv_combat_spawn_projectile(combat, 2, 4, DV_PROJ_LEADER_SEEKER, at, v);
    step();
    EXPECT_FLOAT_EQ(pod(4)->heat_dump, 0.3f);
    EXPECT_FLOAT_EQ(pod(4)->heat, 0.0f);
}

TEST_F(DvCombatItems, StepPicksUpFromATouchedDroneOnly) {
    place(0, 500, 500, 100, 1);
    combat->drones[3].position[0] = 500, combat->drones[3].position[1] = 0, combat->drones[3].position[2] = 500;
    // A drone still counting down carries no cargo; the step takes one step off its timer.
    combat->drones[3].respawn = 0.5f;  // no cargo yet
    step();
    EXPECT_EQ(pod(0)->item_count, 0u);
    EXPECT_NEAR(combat->drones[3].respawn, 0.5f - kItemsStep, 1e-6f);
    // With cargo ready, touching the drone gives at least one item and sets the drone's wait to 5
    // s.
    combat->drones[3].respawn = 0.0f;
    step();
    EXPECT_GE(pod(0)->item_count, 1u);
    EXPECT_EQ(combat->pickups, 1u);
    EXPECT_NEAR(combat->drones[3].respawn, 5.0f, 1e-6f);
    // Items off: no pickups at all.
    combat->items_off = 1;
    combat->drones[3].respawn = 0.0f;
    give(0, {});
    step();
    EXPECT_EQ(pod(0)->item_count, 0u);
}

TEST_F(DvCombatItems, PressesOutsideTheRaceAreConsumed) {
    place(0, 0, 0, 100, 1);
    give(0, {DV_ITEM_BOOST_CELL});
    // During the countdown the press is taken and counted as seen, but no item is used and the
    // combat clock does not run.
    flow->state = DV_FLOW_COUNTDOWN;
    actions.item_presses = 1;
    step();
    EXPECT_EQ(pod(0)->item_count, 1u);
    EXPECT_EQ(combat->item_presses_seen, 1u);
    EXPECT_FLOAT_EQ(combat->time, 0.0f);
    flow->state = DV_FLOW_RACING;
    // The press count is still 1, which was already seen, so the race step uses nothing.
    step();  // the press was taken before the race: nothing now
    EXPECT_EQ(pod(0)->item_count, 1u);
    EXPECT_NEAR(combat->time, kItemsStep, 1e-7f);
    actions.item_presses = 2;
    step();
    EXPECT_EQ(pod(0)->item_count, 0u);
    // No layout: nothing runs.
    combat->track_build = 0;
    give(0, {DV_ITEM_BOOST_CELL});
    actions.item_presses = 3;
    step();
    EXPECT_EQ(pod(0)->item_count, 1u);
}

TEST_F(DvCombatItems, AiUsesItsItemsAfterTheDelay) {
    place(5, 0, 0, 100, 6);
    flow->ai_level = DV_AI_MEDIUM;
    give(5, {DV_ITEM_FLUX_SHIELD});
    // The medium AI uses an item once item_age is past 3.2 s; starting two steps short, the age
    // only equals 3.2 after two steps, and the third step takes it past.
    pod(5)->item_age = 0.7f + 2.5f - 2.0f * kItemsStep;
    step();
    EXPECT_EQ(pod(5)->item_count, 1u);  // 3.2 s not yet exceeded
    step();
    step();
    EXPECT_EQ(pod(5)->item_count, 0u);
    EXPECT_TRUE(pod(5)->shield);
}

TEST_F(DvCombatItems, AiWithAFullHandOfUnusableFirstItemStillUsesTheOthers) {
    // The leader holding four items whose first (its own seeker) can never be used.
    place(1, 0, 0, 9000, 1);
    give(1, {DV_ITEM_LEADER_SEEKER, DV_ITEM_FLUX_SHIELD, DV_ITEM_FLUX_SHIELD, DV_ITEM_FLUX_SHIELD});
    pod(1)->item_age = 7.0f;
    // One step uses one item: the AI skips the seeker it can never use and spends a shield.
    step();
    EXPECT_EQ(pod(1)->item_count, 3u);
    EXPECT_EQ(pod(1)->items[0], (u32)DV_ITEM_LEADER_SEEKER);
}

TEST_F(DvCombatItems, WreckedPodsKeepTheirTetherButDoNotUseItems) {
    place(2, 0, 0, 100, 3);
    place(1, 0, 60, 160, 2);
    // A pod whose crash timer is running counts as wrecked.
    pod(2)->crash_left = 2.0f;
    give(2, {DV_ITEM_FLUX_SHIELD});
    pod(2)->item_age = 50.0f;
    pod(2)->hook_time = 1.0f;
    pod(2)->hook_target = 2;
    step();
    EXPECT_EQ(pod(2)->item_count, 1u);
    // The hook still counts down one step, but the shield is not used even at an item age of 50.
    EXPECT_NEAR(pod(2)->hook_time, 1.0f - kItemsStep, 1e-6f);
    // A finished racer is left alone altogether.
    standings.entries[2].finished = 1;
    step();
    EXPECT_NEAR(pod(2)->hook_time, 1.0f - kItemsStep, 1e-6f);
}

}  // namespace
