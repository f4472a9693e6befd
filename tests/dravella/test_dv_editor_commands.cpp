// The game's developer console commands, run through the command registry over hand-made game
// records: the pod checks, the audio and voice auditions and the world commands.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../test_support.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_hits.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_editor.h"
#include "dravella/dv_editor_commands.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "dravella_test_support.h"
#include "dv_audio_test_support.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/kx_command_registry.h"
#include "lib/audio_format.h"
#include "lib/log.h"
#include "lib/transform.h"
#include "os/os_files.h"

namespace {

// The commands' user data outlives every world of these tests; each fixture points it at its own
// world and clears it again, so that a later caller of a stale registration fails cleanly.
DvEditorState g_editor;

// Every log line at INFO or above while it lives, whatever the process's minimum level.
struct InfoLines {
    // Collects the lines logged while the helper lives; lines() reads its parallel category and
    // message arrays.
    LogCapture capture;
    // The process's minimum level at construction; the destructor puts it back, so a test that
    // lowered or raised the level leaves no trace on later tests.
    i32 level;
    InfoLines() : level(log_get_min_level()) { log_set_min_level(LOG_INFO); }
    ~InfoLines() { log_set_min_level(level); }
    // Keeps only the lines of one category, "dravella" by default, in the order they were logged.
    std::vector<std::string> lines(const char* category = "dravella") const {
        std::vector<std::string> out;
        for (u32 i = 0; i < capture.count; ++i)
            if (strcmp(capture.categories[i], category) == 0) out.push_back(capture.messages[i]);
        return out;
    }
};

// A world with the game's records the commands read, a player pod (optional) and a round track.
struct CmdWorld {
    EcsWorld* w = nullptr;
    DvCombat* combat = nullptr;
    DvTrack track = {};
    DvHeightfield hf = {};
    DvCircuits circuits = {};
    DvSettings settings = {};
    DvFlow* flow = nullptr;
    DvCarRef ref = {};
    DvStandings standings = {};
    EcsEntity pod = 0;
    EcsEntity switches = 0;
    // Backing storage for the track's eight per-sample arrays, in this order: x, y, z, tangent_x,
    // tangent_z, slope, curvature and bank. They live in the fixture so that the track's raw
    // pointers stay valid as long as the world does.
    std::vector<f32> arrays[8];
    // Backing storage for the heightfield samples that flat_ground points the terrain at.
    std::vector<u16> heights;

    // Builds the whole fixture: a default world, zero-filled combat and flow records, and every
    // record published as a named resource. Then comes the optional player pod, and the switches
    // entity holding DvDevSwitches. The commands are registered last, once g_editor already points
    // at this world.
    explicit CmdWorld(bool with_player = true) {
        w = ecs_world_create_default();
        // calloc leaves every combat slot zeroed. The hazard tests count on this when they look
        // for the first free projectile, drone or field slot.
        combat = (DvCombat*)calloc(1, sizeof(DvCombat));
        flow = (DvFlow*)calloc(1, sizeof(DvFlow));
        put("DvCombat", combat);
        put("DvTrack", &track);
        put("DvHeightfield", &hf);
        put("DvCircuits", &circuits);
        put("DvSettings", &settings);
        put("DvFlow", flow);
        put("DvCarRef", &ref);
        put("DvStandings", &standings);
        if (with_player) pod = make_pod(0);
        // Without a player the car ref stays 0, which is what the "without a player" tests
        // exercise.
        ref.pod = pod;
        switches = ecs_entity_new(w);
        // art.preview writes its camera and hold flags into this record.
        ecs_add(w, switches, ECS_COMPONENT_REGISTER(w, DvDevSwitches));
        g_editor.world = w;
        // Registering again replaces the entries left by an earlier fixture, as the table test
        // shows by the unchanged count.
        dv_editor_commands_register(&g_editor);
    }
    // Clears the commands' world before destroying it. The combat and flow blocks are freed only
    // after the world that refers to them is gone.
    ~CmdWorld() {
        g_editor.world = nullptr;
        ecs_world_destroy(w);
        free(combat);
        free(flow);
    }
    // The published resources point into this object's own members, so a copy would carry pointers
    // into the original.
    CmdWorld(const CmdWorld&) = delete;
    CmdWorld& operator=(const CmdWorld&) = delete;

    // Registers the resource name and sets its pointer. The data stays owned by the caller.
    void put(const char* name, void* data) { ecs_resource_set(w, ecs_resource_register(w, name), data); }

    // Creates a pod with the car, pod, events, race-progress and transform components, all filled
    // in by ecs_add. The car sits at (10, 4, -20) facing +z and moves at 30 m/s along z, with full
    // health on both sides. The hazard, impact and art-preview tests derive their expected numbers
    // from these values.
    EcsEntity make_pod(u32 rival) {
        const EcsEntity e = ecs_entity_new(w);
        ecs_add(w, e, ECS_COMPONENT_REGISTER(w, DvCar));
        ecs_add(w, e, ECS_COMPONENT_REGISTER(w, DvPod));
        ecs_add(w, e, ECS_COMPONENT_REGISTER(w, DvCarEvents));
        ecs_add(w, e, ECS_COMPONENT_REGISTER(w, DvRaceProgress));
        ecs_add(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform));
        DvCar* c = (DvCar*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCar));
        c->position[0] = 10.0f;
        c->position[1] = 4.0f;
        c->position[2] = -20.0f;
        c->forward[2] = 1.0f;
        c->rotation[3] = 1.0f;
        c->velocity[2] = 30.0f;
        DvPod* p = (DvPod*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPod));
        // The pod's rival index is the number the status lines use to name the pod ("pod 0", "pod
        // 3").
        p->rival = rival;
        p->left_health = p->right_health = 1.0f;
        return e;
    }
    // Each accessor looks the component up again on every call instead of caching a pointer.
    DvCar* car() { return (DvCar*)ecs_get(w, pod, ECS_COMPONENT_REGISTER(w, DvCar)); }
    DvPod* pod_rec() { return (DvPod*)ecs_get(w, pod, ECS_COMPONENT_REGISTER(w, DvPod)); }
    DvCarEvents* events() { return (DvCarEvents*)ecs_get(w, pod, ECS_COMPONENT_REGISTER(w, DvCarEvents)); }
    DvDevSwitches* dev() { return (DvDevSwitches*)ecs_get(w, switches, ECS_COMPONENT_REGISTER(w, DvDevSwitches)); }

    // A round track of 16 samples, radius 100 m, its road at y = 2, with two shortcuts declared.
    void round_track(f32 spacing_scale = 1.0f) {
        // For sample i the angle is t = 2*pi*i/16, with x = 100 sin t and z = 100 cos t. Sample 0
        // therefore sits at (0, 2, 100) with tangent (cos t, -sin t) = (1, 0). track.visit to the
        // lap start expects exactly that position and a forward of +x.
        const u32 n = 16;
        for (auto& a : arrays) a.assign(n, 0.0f);
        for (u32 i = 0; i < n; ++i) {
            const f32 t = 2.0f * 3.14159265f * (f32)i / (f32)n;
            arrays[0][i] = 100.0f * sinf(t);
            arrays[1][i] = 2.0f;
            arrays[2][i] = 100.0f * cosf(t);
            arrays[3][i] = cosf(t);
            arrays[4][i] = -sinf(t);
        }
        track.count = n;
        // Roughly the circumference 2*pi*100, about 628.3 m. The status lines report it as "628
        // m".
        track.lap_length = 628.0f;
        // With the default scale this is 628 / 16 = 39.25 m per sample. A scale of 0 gives the
        // zero-spacing track used by the no-hint test.
        track.spacing = spacing_scale * 628.0f / (f32)n;
        track.half_width = 9.0f;
        track.x = arrays[0].data();
        track.y = arrays[1].data();
        track.z = arrays[2].data();
        track.tangent_x = arrays[3].data();
        track.tangent_z = arrays[4].data();
        // Slope, curvature and bank stay at zero from the assign above, so the road is flat and
        // level.
        track.slope = arrays[5].data();
        track.curvature = arrays[6].data();
        track.bank = arrays[7].data();
        // Only the count of shortcuts is set. track.visit accepts routes 1..2 on that count alone,
        // and pod.status prints "2 shortcuts".
        track.shortcut_count = 2;
    }
    // Flat ground at `height` over 400 m around the origin.
    void flat_ground(f32 height) {
        // Every sample holds the same raw value, and a height_scale of 0 cancels it. The ground
        // therefore comes out at `base`, which the track.visit test reads as 5 m.
        heights.assign(9 * 9, 32768);
        hf.terrain.heights = heights.data();
        hf.terrain.res = 9;
        hf.terrain.origin_x = hf.terrain.origin_z = -200.0f;
        hf.terrain.size_x = hf.terrain.size_z = 400.0f;
        hf.terrain.height_scale = 0.0f;
        hf.terrain.base = height;
    }
};

// The two parts of a registry result the tests compare: success, and the reply text copied out
// with its length.
struct Reply {
    bool ok;
    std::string message;
};

// Runs one console line through the registry with no context. The found check makes a misspelled
// command name fail the test instead of passing silently.
Reply run(const char* line) {
    KxCommandResult r = {};
    kx_command_execute_line(&r, line, nullptr);
    EXPECT_TRUE(r.found) << line;
    return Reply{r.ok != 0, std::string(r.message, r.message_len)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table

TEST(DvEditorCommands, TheTableHoldsTheTwentyFiveCommandsInOrderWithTheirHelp) {
    // The expected registry order. dv_editor_command_name(i) must return entry i exactly.
    static const char* const kOrder[DV_EDITOR_COMMAND_COUNT] = {
        "dv.edit",       "pod.status",       "pod.item",   "audio.cue",   "audio.status", "audio.game",  "banter.cue",
        "scenery.status", "audio.mute",      "audio.record", "music.cue", "music.status", "music.seek",  "announcer.cue",
        "announcer.status", "pod.impact",    "pod.hazard", "art.preview", "track.visit", "track.select", "dv.play",
        "dv.rebuild",    "dv.point",         "dv.move",    "dv.apply"};
    CmdWorld cw;
    // Each entry carries g_editor as its user data, no flags, no key binding and no undo, and each
    // has help text.
    for (u32 i = 0; i < DV_EDITOR_COMMAND_COUNT; ++i) {
        ASSERT_STREQ(dv_editor_command_name(i), kOrder[i]) << i;
        KxCommandDesc desc = {};
        ASSERT_TRUE(kx_command_find(kOrder[i], &desc)) << kOrder[i];
        EXPECT_EQ(desc.user, (void*)&g_editor) << kOrder[i];
        EXPECT_EQ(desc.flags, 0u) << kOrder[i];
        EXPECT_EQ(desc.key, 0u) << kOrder[i];
        EXPECT_EQ(desc.undo, nullptr) << kOrder[i];
        ASSERT_NE(desc.help, nullptr) << kOrder[i];
    }
    // An index one past the table yields null rather than a name.
    EXPECT_EQ(dv_editor_command_name(DV_EDITOR_COMMAND_COUNT), nullptr);
    KxCommandDesc desc = {};
    ASSERT_TRUE(kx_command_find("pod.item", &desc));
    EXPECT_STREQ(desc.help, "stack an item 1..12 on the player (up to 4)");
    ASSERT_TRUE(kx_command_find("audio.record", &desc));
    EXPECT_STREQ(desc.help, "record 1..10 seconds of the master mix to out/audio-capture-N.wav");
    ASSERT_TRUE(kx_command_find("dv.edit", &desc));
    EXPECT_STREQ(desc.help, "open or close the track editor (F1); the race is held");
    // Registering again (as the game does after its modules) keeps one entry per name in place.
    const u32 count = kx_command_count();
    dv_editor_commands_register(&g_editor);
    EXPECT_EQ(kx_command_count(), count);
}

// ---------------------------------------------------------------------------------------------
// Pod commands

TEST(DvEditorCommands, PodItemStacksFourItemsAndRefusesBadIds) {
    CmdWorld cw;
    // Every malformed argument gets this one reply: 0 and 13 fall outside 1..12, 2.5 is not whole,
    // and the last two give no number.
    const char* usage = "usage: pod.item <1..12>: stack an item on the player (up to 4) for gameplay checks";
    for (const char* line : {"pod.item 0", "pod.item 13", "pod.item 2.5", "pod.item", "pod.item x"}) {
        const Reply r = run(line);
        EXPECT_FALSE(r.ok) << line;
        EXPECT_EQ(r.message, usage) << line;
    }
    // Rejected lines leave the pod's item stack empty.
    EXPECT_EQ(cw.pod_rec()->item_count, 0u);

    // Item 1 replies with its name, and a pickup writes item_age 2, last_pickup and a 3.5 s pickup
    // notice.
    Reply r = run("pod.item 1");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "ION PULSE");
    DvPod* p = cw.pod_rec();
    EXPECT_EQ(p->item_count, 1u);
    EXPECT_EQ(p->items[0], 1u);
    EXPECT_EQ(p->item_age, 2.0f);
    EXPECT_EQ(p->last_pickup, 1u);
    EXPECT_EQ(p->pickup_notice, 3.5f);
    r = run("pod.item x12y");  // letters around a number are skipped
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, dv_item_name(12));
    EXPECT_TRUE(run("pod.item 3").ok);
    EXPECT_TRUE(run("pod.item 4").ok);
    // Snapshot of the full stack, used to show that the refused fifth item moves nothing.
    const u32 held[4] = {p->items[0], p->items[1], p->items[2], p->items[3]};
    r = run("pod.item 5");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "pod.item: all four slots are full");
    EXPECT_EQ(p->item_count, 4u);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(p->items[i], held[i]) << i;
    // The id parsed from "x12y" landed in the second slot, so items are appended in the order
    // given.
    EXPECT_EQ(held[1], 12u);
}

TEST(DvEditorCommands, PodItemWithoutAPlayerGivesItsUsage) {
    // With no pod, pod.item answers with its usage, unlike pod.impact, which says "player not
    // ready".
    CmdWorld cw(false);
    const Reply r = run("pod.item 1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "usage: pod.item <1..12>: stack an item on the player (up to 4) for gameplay checks");
}

TEST(DvEditorCommands, PodImpactAppliesTheCombatHitFromAheadOfTheCar) {
    // Damage given in percent maps to amount / 100; the default is 5, so 0.05.
    struct Case {
        const char* line;
        f32 amount;
    } cases[] = {{"pod.impact", 0.05f}, {"pod.impact 100", 1.0f}, {"pod.impact 12.5", 0.125f}};
    for (const Case& c : cases) {
        CmdWorld cw;
        // The reference hit runs on copies taken before the command. The 3 m offset along forward
        // puts its source at (10, 4, -17), ahead of the car.
        DvCar car = *cw.car();
        DvPod pod = *cw.pod_rec();
        DvCarEvents events = *cw.events();
        const f32 source[3] = {car.position[0] + 3.0f * car.forward[0], car.position[1] + 3.0f * car.forward[1],
                               car.position[2] + 3.0f * car.forward[2]};
        dv_combat_hit_pod(&car, &pod, &events, source, c.amount, DV_HIT_KNOCKBACK);
        const Reply r = run(c.line);
        EXPECT_TRUE(r.ok) << c.line;
        // The command sets no reply of its own, so the message is the line that was run.
        EXPECT_EQ(r.message, c.line) << "keeps the registry's default reply";
        EXPECT_GT(cw.pod_rec()->damage, 0.0f) << c.line;
        // The command's damage must match the reference call's result.
        EXPECT_NEAR(cw.pod_rec()->damage, pod.damage, 1e-6f) << c.line;
        // The reference's velocity after knockback is the one the command must leave on the car.
        EXPECT_EQ(cw.car()->velocity[2], car.velocity[2]) << c.line;
    }
    {
        CmdWorld cw;
        // 0.5 falls below 1, 101 is above 100 and "none" is not a number. All three are refused,
        // and the pod is left undamaged.
        for (const char* line : {"pod.impact 0.5", "pod.impact 101", "pod.impact none"}) {
            const Reply r = run(line);
            EXPECT_FALSE(r.ok) << line;
            EXPECT_EQ(r.message, "usage: pod.impact [damage percent 1..100], default 5") << line;
        }
        EXPECT_EQ(cw.pod_rec()->damage, 0.0f);
    }
    CmdWorld none(false);
    const Reply r = run("pod.impact");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "player not ready");
}

TEST(DvEditorCommands, PodHazardPlacesEachKindAroundThePlayer) {
    CmdWorld cw;
    const Reply bad = run("pod.hazard 5");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "usage: pod.hazard 1 (mine), 2 (laser), 3 (supply crate), 4 (freeze field)");

    // The car sits at (10, 4, -20) heading +z at 30 m/s.
    EXPECT_TRUE(run("pod.hazard 1").ok);
    // The mine goes into the last mine slot, at a height of 2.5, armed and with no respawns.
    const DvMine* mine = &cw.combat->mines[DV_COMBAT_MINES - 1];
    EXPECT_EQ(mine->position[1], 2.5f);
    EXPECT_EQ(mine->age, 2.0f);
    EXPECT_EQ(mine->owner, 8u);
    EXPECT_EQ(mine->active, 1u);
    EXPECT_EQ(mine->respawns, 0u);

    // Slot 0 is marked busy, so the bolt must take the first free slot, index 1.
    cw.combat->projectiles[0].life = 1.0f;  // busy
    EXPECT_TRUE(run("pod.hazard 2").ok);
    const DvProjectile* bolt = &cw.combat->projectiles[1];
    EXPECT_EQ(bolt->life, 6.0f);
    // The bolt starts at x = 18, 8 m off the car's x of 10 at the same z. It flies back toward the
    // car at -240 along x while matching the car's 30 m/s along z.
    EXPECT_EQ(bolt->position[0], 18.0f);
    EXPECT_EQ(bolt->position[2], -20.0f);
    EXPECT_EQ(bolt->velocity[0], -240.0f);
    EXPECT_EQ(bolt->velocity[2], 30.0f);
    EXPECT_EQ(bolt->owner, 8u);
    EXPECT_EQ(bolt->target, 8u);

    // The supply crate empties the held items, here 3 of them, and places drone 0 at the car's z
    // plus 0.02 s of its velocity: -20 + 0.6 = -19.4.
    cw.pod_rec()->item_count = 3;
    EXPECT_TRUE(run("pod.hazard 3").ok);
    EXPECT_EQ(cw.pod_rec()->item_count, 0u);
    EXPECT_FLOAT_EQ(cw.combat->drones[0].position[2], -20.0f + 30.0f * 0.02f);
    EXPECT_EQ(cw.combat->drones[0].respawn, 0.0f);

    EXPECT_TRUE(run("pod.hazard 4").ok);
    // The freeze field is centred on the car's x and lasts 5 s.
    EXPECT_EQ(cw.combat->fields[0].position[0], 10.0f);
    EXPECT_EQ(cw.combat->fields[0].time_left, 5.0f);
    EXPECT_EQ(cw.combat->fields[0].owner, 8u);
    EXPECT_EQ(cw.combat->fields[0].kind, 10u);
}

TEST(DvEditorCommands, PodHazardBoltWithEverySlotBusyChangesNothing) {
    CmdWorld cw;
    // Each slot gets a different positive life (0.5, 1.5, ...), so none is free.
    for (u32 i = 0; i < DV_COMBAT_PROJECTILES; ++i) cw.combat->projectiles[i].life = 0.5f + (f32)i;
    // A byte copy of the whole combat record. The memcmp below proves that a refused bolt still
    // writes nothing.
    std::vector<u8> before((u8*)cw.combat, (u8*)cw.combat + sizeof(DvCombat));
    const Reply r = run("pod.hazard 2");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(memcmp(before.data(), cw.combat, sizeof(DvCombat)), 0);
}

TEST(DvEditorCommands, PodStatusWritesTheRaceLinesThenOneBlockPerPod) {
    {
        CmdWorld cw(false);  // before any race: no track samples, no pods
        InfoLines log;
        const Reply r = run("pod.status");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.message, "race telemetry logged");
        const std::vector<std::string> lines = log.lines();
        // With no track and no pods there are seven race lines and no pod blocks.
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0].rfind("combat: pickups 0 uses 0 hits 0 counters 0 pure 0 track 0 m", 0), 0u) << lines[0];
        // With no samples the minimum and maximum keep their starting values of 1e10 and -1e10, so
        // the range comes out reversed.
        EXPECT_EQ(lines[2], "road elevation: 10000000000.0 to -10000000000.0 m / maximum grade 0.00 / width 0.0 m");
        EXPECT_EQ(lines[4], "environment collision bodies: 0");
        EXPECT_EQ(lines[5].rfind("frame timing: ", 0), 0u);
        EXPECT_EQ(lines[6], "flow: state 0 autopilot 0 simulation dt 0");
    }
    CmdWorld cw;
    cw.round_track();
    // The second pod has rival index 3, while the player has 0. The status names the pods by these
    // indices.
    cw.make_pod(3);
    // The player holds item 1 (ION PULSE), so its recovery line names that item first. Pod 3 holds
    // nothing and is told to find a supply drone.
    cw.pod_rec()->items[0] = 1;
    cw.pod_rec()->item_count = 1;
    // Marks the layout as built, so the hazard slots are reported. Only slot 2 is a rockfall, and
    // it gets its own line with its clock and hit mask.
    cw.combat->track_build = 1;  // laid out: one rockfall among the six world hazards
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) cw.combat->hazards[i].kind = i == 2 ? DV_HAZARD_ROCKFALL : DV_HAZARD_BRIDGE;
    cw.combat->hazards[2].time = 1.25f;
    cw.combat->hazards[2].hit_mask = 5;
    InfoLines log;
    EXPECT_TRUE(run("pod.status").ok);
    const std::vector<std::string> lines = log.lines();
    // Nine race lines, including the player-drift and rockfall lines, then eight lines for each of
    // the two pods.
    ASSERT_EQ(lines.size(), 9u + 2u * 8u);
    EXPECT_EQ(lines[8].rfind("rockfall 2: clock 1.25 / previous 0.00 / height ", 0), 0u) << lines[8];
    EXPECT_NE(lines[8].find(" / hit mask 5"), std::string::npos) << lines[8];
    // Every sample's y is 2, so both ends of the elevation range are 2. The width is twice the 9 m
    // half_width.
    EXPECT_EQ(lines[2], "road elevation: 2.0 to 2.0 m / maximum grade 0.00 / width 18.0 m");
    EXPECT_EQ(lines[3].find("628 m / 2 shortcuts") != std::string::npos, true) << lines[3];
    EXPECT_EQ(lines[7], "player drift: charge 0 boosts 0 turbo 0 / engines VECTOR + VECTOR");
    u32 pods = 0;
    for (const std::string& l : lines) {
        if (l.rfind("pod 0 racecraft: BRAWLER CRUISING", 0) == 0 || l.rfind("pod 3 racecraft: ", 0) == 0) ++pods;
        if (l.rfind("pod 0 recovery: ", 0) == 0) {
            EXPECT_NE(l.find("visible 1 "), std::string::npos) << l;
            EXPECT_NE(l.find("first ION PULSE"), std::string::npos) << l;
        }
        if (l.rfind("pod 3 recovery: ", 0) == 0) EXPECT_NE(l.find("first FIND A SUPPLY DRONE"), std::string::npos) << l;
        // The hover height is the car's y of 4 with no vertical speed.
        if (l.rfind("pod 0 hover: ", 0) == 0) EXPECT_EQ(l, "pod 0 hover: height 4.00 m / vertical 0.00 m/s / contacts 0");
    }
    EXPECT_EQ(pods, 2u);
}

// The "pure" figure of the first line counts the races begun with items off: a countdown of a new
// race laid out with items off adds one, one with items on or the same race seen again adds none.
TEST(DvEditorCommands, PodStatusCountsTheRacesBegunWithItemsOff) {
    CmdWorld cw(false);
    cw.round_track();
    cw.track.shortcut_count = 0;
    // The count only moves while the flow is in countdown when the layout is set up.
    cw.flow->state = DV_FLOW_COUNTDOWN;
    struct Step {
        u32 race;
        b32 items_off;
        u32 pure;
    } steps[] = {{1, 1, 1}, {1, 1, 1}, {2, 0, 1}, {3, 1, 2}};
    for (const Step& s : steps) {
        cw.flow->races = s.race;
        cw.combat->items_off = s.items_off;
        dv_combat_setup_layout(cw.w);
        EXPECT_EQ(cw.combat->pure, s.pure) << "race " << s.race;
    }
    // The hits counter goes straight into the first line, alongside pure 2 and the 628 m lap
    // length.
    cw.combat->hits = 4;
    InfoLines log;
    EXPECT_TRUE(run("pod.status").ok);
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "combat: pickups 0 uses 0 hits 4 counters 0 pure 2 track 628 m");
}

// ---------------------------------------------------------------------------------------------
// Audio, music and voice commands

namespace {

// The rig is declared first, so its audio record exists when the constructor publishes it. The
// world, which is built without a player, is destroyed before the rig.
struct AudioCmdWorld {
    DvAudioRig rig;
    CmdWorld cw{false};
    // A zeroed banter record whose request field banter.cue writes.
    DvBanter banter = {};
    AudioCmdWorld() {
        cw.put("DvAudio", rig.audio);
        cw.put("DvBanter", &banter);
    }
};

}  // namespace

TEST(DvEditorCommands, AuditionCommandsPostTheirRequestsOrGiveTheirUsage) {
    AudioCmdWorld a;
    DvAudio* audio = a.rig.audio;
    struct Case {
        const char* line;
        bool ok;
        const char* message;  // null: the command line itself
    } cases[] = {
        {"audio.cue 12", false, "usage: audio.cue <1..39> after the audio bank loads"},  // bank not loaded
        {"audio.game 0", false, "usage: audio.game <1..60> in DvSound enum order"},
        {"audio.game 61", false, "usage: audio.game <1..60> in DvSound enum order"},
        {"music.cue 16", false, "usage: music.cue <1..15>; 0 restores race-directed music"},
        {"music.cue 2.5", false, "usage: music.cue <1..15>; 0 restores race-directed music"},
        {"music.seek 601", false, "usage: music.seek <seconds, 0..600> for synchronized loop-boundary checks"},
        {"music.seek", false, "usage: music.seek <seconds, 0..600> for synchronized loop-boundary checks"},
        {"audio.mute 2", false, "usage: audio.mute <0 or 1>"},
        {"audio.mute", false, "usage: audio.mute <0 or 1>"},
        {"announcer.cue 4", false, "usage: announcer.cue <1 intro | 2 final lap | 3 victory>"},
        {"banter.cue 13", false, "usage: banter.cue <1..12> during a race"},
        {"audio.record 0.5", false, "usage: audio.record <1..10 seconds>; wait for the previous recording to finish"},
        {"audio.record 11", false, "usage: audio.record <1..10 seconds>; wait for the previous recording to finish"},
    };
    for (const Case& c : cases) {
        const Reply r = run(c.line);
        EXPECT_EQ(r.ok, c.ok) << c.line;
        EXPECT_EQ(r.message, c.message ? c.message : c.line) << c.line;
    }
    // None of the refused lines posted a cue or started a capture buffer.
    EXPECT_EQ(audio->audition_cue, 0u);
    EXPECT_EQ(audio->output.capture_samples, nullptr);

    audio->bank_ready = 1;
    EXPECT_TRUE(run("audio.cue 12").ok);
    EXPECT_EQ(audio->audition_cue, 12u);

    // A distance of 500 comes back as 300 and a side of -3 as -1. Leaving both out resets them to
    // 0.
    EXPECT_TRUE(run("audio.game 12 500 -3").ok);
    EXPECT_EQ(audio->game.audition_sound, 12u);
    EXPECT_EQ(audio->game.audition_distance, 300.0f);
    EXPECT_EQ(audio->game.audition_side, -1.0f);
    EXPECT_TRUE(run("audio.game 12").ok);
    EXPECT_EQ(audio->game.audition_distance, 0.0f);
    EXPECT_EQ(audio->game.audition_side, 0.0f);

    // Any cue from 1..15 forces the music; 0 hands the choice back to the race.
    EXPECT_TRUE(run("music.cue 8").ok);
    EXPECT_NE(audio->music.forced, 0u);
    EXPECT_TRUE(run("music.cue 0").ok);
    EXPECT_EQ(audio->music.forced, 0u);
    // A seek resets the cursor-seen counter from 77 to 0.
    audio->music.cursor_seen = 77;
    EXPECT_TRUE(run("music.seek 12.5").ok);
    EXPECT_EQ(audio->music.cursor_seen, 0u);

    // Muting writes the shared settings record, not the audio record.
    EXPECT_TRUE(run("audio.mute 1").ok);
    EXPECT_EQ(a.cw.settings.muted, 1u);
    EXPECT_TRUE(run("audio.mute 0").ok);
    EXPECT_EQ(a.cw.settings.muted, 0u);

    // Each announcer.cue adds one to the serial, even when the same line is requested twice in a
    // row.
    const u32 serial = audio->announcer.audition_serial;
    EXPECT_TRUE(run("announcer.cue 2").ok);
    EXPECT_TRUE(run("announcer.cue 2").ok);
    EXPECT_EQ(audio->announcer.audition_serial, serial + 2);
    EXPECT_EQ(audio->announcer.audition_line, 2u);

    EXPECT_TRUE(run("banter.cue 12").ok);
    EXPECT_EQ(a.banter.request, 12u);
}

TEST(DvEditorCommands, AudioRecordTakesFractionalSecondsAndOneRecordingAtATime) {
    AudioCmdWorld a;
    DvAudio* audio = a.rig.audio;
    const u32 rate = audio->mixer.sample_rate;
    ASSERT_GT(rate, 0u);
    EXPECT_TRUE(run("audio.record 2.5").ok);
    ASSERT_NE(audio->output.capture_samples, nullptr);
    // The total is two channels times whole frames, where frames = floor(seconds * rate). For
    // example, at 48000 Hz, 2.5 s gives 120000 frames and 240000 samples.
    EXPECT_EQ(audio->output.capture_total, 2u * (u32)floor(2.5 * rate));
    // While a capture is under way, a new one is refused with the usage text.
    const Reply again = run("audio.record 1");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.message, "usage: audio.record <1..10 seconds>; wait for the previous recording to finish");

    // Marking every sample as written stands in for the mixer filling the buffer. finish then
    // writes the take as a stereo 16-bit WAV.
    audio->output.capture_written = audio->output.capture_total;
    dv_audio_capture_finish(audio);
    const Bytes wav = read_file_bytes("out/audio-capture-1.wav");
    ASSERT_FALSE(wav.empty());
    AudioWavDesc desc = {};
    ASSERT_TRUE(audio_wav_parse(wav.data(), (u32)wav.size(), &desc));
    EXPECT_EQ(desc.channels, 2u);
    EXPECT_EQ(desc.bits_per_sample, 16u);
    EXPECT_EQ(desc.sample_rate, rate);
    EXPECT_EQ(desc.frames, (u32)floor(2.5 * rate));
    // Once the file is written, a new recording is accepted.
    EXPECT_TRUE(run("audio.record 1").ok);  // the file is written: a new one may start
}

TEST(DvEditorCommands, ANewRunsRecordingDoesNotOverwriteAnEarlierTake) {
    AudioCmdWorld a;
    DvAudio* audio = a.rig.audio;
    ASSERT_TRUE(os_make_dirs("out"));
    // A file already holding capture number 1 must survive. The new take goes to the next number,
    // 2.
    write_file_bytes("out/audio-capture-1.wav", "older", 5);
    EXPECT_TRUE(run("audio.record 1").ok);
    audio->output.capture_written = audio->output.capture_total;
    dv_audio_capture_finish(audio);
    const Bytes older = read_file_bytes("out/audio-capture-1.wav");
    EXPECT_EQ(std::string(older.begin(), older.end()), "older");
    EXPECT_FALSE(read_file_bytes("out/audio-capture-2.wav").empty());
}

TEST(DvEditorCommands, AudioRecordWithoutADeviceSucceedsAndRecordsNothing) {
    AudioCmdWorld a;
    DvAudio* audio = a.rig.audio;
    const u32 rate = audio->mixer.sample_rate;
    // A zero sample rate means there is no output device. The command succeeds without allocating
    // a capture buffer, and the rate is put back afterwards.
    audio->mixer.sample_rate = 0;
    EXPECT_TRUE(run("audio.record 3").ok);
    EXPECT_EQ(audio->output.capture_samples, nullptr);
    audio->mixer.sample_rate = rate;
}

TEST(DvEditorCommands, AudioStatusShowsItsLinesUnderARaisedLevelAndRestoresIt) {
    AudioCmdWorld a;
    LogCapture log;
    const i32 before = log_get_min_level();
    // Only warnings pass by default. The command's INFO lines must still reach the capture, and
    // WARN must be in force again once it returns.
    log_set_min_level(LOG_WARN);
    const Reply r = run("audio.status");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "audio.status");
    EXPECT_EQ(log_get_min_level(), LOG_WARN);
    bool gameplay = false, cue39 = false, engine1 = false;
    for (u32 i = 0; i < log.count; ++i) {
        const std::string m = log.messages[i];
        gameplay |= m.rfind("gameplay audio: ready ", 0) == 0;
        // Cue 39 is the last of the 1..39 range that audio.cue accepts.
        cue39 |= m.rfind("audio cue 39 variants ", 0) == 0;
        engine1 |= m.rfind("engine layers 1: roar ", 0) == 0;
    }
    EXPECT_TRUE(gameplay);
    EXPECT_TRUE(cue39);
    EXPECT_TRUE(engine1);
    log_set_min_level(before);
}

// The bank line reports the asset state of the imported bank: ready (4) for a bank in memory, 0
// for a handle the asset system does not know.
TEST(DvEditorCommands, AudioStatusReportsTheBankAssetsState) {
    AudioCmdWorld a;
    // Publishes the asset system so the status command can ask for the bank's state.
    a.cw.put("AssetSystem", a.rig.assets);
    // A 64-byte block from the asset heap, added as an in-memory bank asset.
    void* blob = allocator_alloc(&a.rig.assets->heap, 64, 16, 1);
    a.rig.audio->bank = asset_add_memory(a.rig.assets, "velkarin/audio/bank.kxt", blob, 64, "DvAudioBankAsset");
    ASSERT_NE(a.rig.audio->bank, 0u);
    const AssetHandle real = a.rig.audio->bank;
    // The real handle, 0, and the real handle with a high bit added. The last two are both unknown
    // to the asset system and report state 0.
    for (const AssetHandle bank : {real, (AssetHandle)0, (AssetHandle)(real + (1ull << 40))}) {
        a.rig.audio->bank = bank;
        LogCapture log;
        EXPECT_TRUE(run("audio.status").ok);
        std::string line;
        for (u32 i = 0; i < log.count; ++i)
            if (std::string(log.messages[i]).rfind("audio bank: ", 0) == 0) line = log.messages[i];
        const char* want = bank == real ? "audio bank: asset 4 loaded " : "audio bank: asset 0 loaded ";
        EXPECT_EQ(line.rfind(want, 0), 0u) << line;
    }
    // Drops the handle again before the rig is torn down.
    a.rig.audio->bank = 0;
}

// ---------------------------------------------------------------------------------------------
// Scenery, art preview and circuit commands

TEST(DvEditorCommands, TrackSelectSetsTheSelectedAndPreviewedWorld) {
    CmdWorld cw;
    EXPECT_TRUE(run("track.select 7").ok);
    // The number is 1-based, so world 7 is stored as index 6 in both the requested and the pending
    // field.
    EXPECT_EQ(cw.circuits.requested, 6u);
    EXPECT_EQ(cw.circuits.pending, 6u);
    for (const char* line : {"track.select 8", "track.select 0", "track.select 1.5", "track.select"}) {
        const Reply r = run(line);
        EXPECT_FALSE(r.ok) << line;
        EXPECT_EQ(r.message, "usage: track.select <1..7>") << line;
    }
    // The refused lines keep the earlier selection.
    EXPECT_EQ(cw.circuits.requested, 6u);
}

TEST(DvEditorCommands, ArtPreviewHoldsTheRaceAndPointsTheCamera) {
    CmdWorld cw;
    // The registry keeps the first 127 bytes of a reply.
    const std::string usage = std::string(
        "usage: art.preview <0 race | 1 cockpit | 2 drone | 3 turret | 4 burrower | 5 bridge | 6 lancer | 7 stealth | 8 "
        "rockfall | 9 pilot front | 10 pilot rear | 11 pilot side>").substr(0, 127);
    // Until the combat objects are built and spawned, even a valid view gets the usage text.
    EXPECT_EQ(run("art.preview 9").message, usage) << "before the combat objects exist";
    cw.combat->track_build = 1;
    cw.combat->spawned = 1;
    EXPECT_EQ(run("art.preview 12").message, usage);
    // Every hazard slot is a rockfall, so view 8 finds one and view 5 (bridge) finds none.
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) cw.combat->hazards[i].kind = DV_HAZARD_ROCKFALL;

    InfoLines log;
    EXPECT_TRUE(run("art.preview 9").ok);
    DvDevSwitches front = *cw.dev();
    EXPECT_EQ(front.art_hold, 1u);
    EXPECT_EQ(front.art_view, 9);
    EXPECT_EQ(front.debug_camera, 1u);
    EXPECT_TRUE(run("art.preview 10").ok);
    DvDevSwitches rear = *cw.dev();
    // The target lies 2.9 m behind the car (10, 4, -20) heading +z; the two views face each other.
    EXPECT_FLOAT_EQ(front.camlook_z, -22.9f);
    EXPECT_FLOAT_EQ(front.campos_y, rear.campos_y);
    EXPECT_FLOAT_EQ(front.campos_z - front.camlook_z, 3.0f);
    EXPECT_FLOAT_EQ(rear.campos_z - rear.camlook_z, -3.0f);
    // One log line per accepted preview, giving the view and the target point.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0], "art preview 9 at 10/4/-22.9");

    // A view with no matching hazard is refused. The race stays held, but the view falls back to
    // 0.
    const Reply bridge = run("art.preview 5");
    EXPECT_FALSE(bridge.ok);
    EXPECT_EQ(bridge.message, "this circuit has no matching hazard");
    EXPECT_EQ(cw.dev()->art_hold, 1u);
    EXPECT_EQ(cw.dev()->art_view, 0);

    // Slot 2's clock is set to 1, yet the preview writes time and prev_time 5 into slot 0, the
    // first rockfall.
    cw.combat->hazards[2].time = 1.0f;
    EXPECT_TRUE(run("art.preview 8").ok);
    EXPECT_EQ(cw.combat->hazards[0].time, 5.0f);
    EXPECT_EQ(cw.combat->hazards[0].prev_time, 5.0f);

    const size_t logged = log.lines().size();
    // View 0 releases the hold and the debug camera, and logs nothing.
    EXPECT_TRUE(run("art.preview 0").ok);
    EXPECT_EQ(cw.dev()->art_hold, 0u);
    EXPECT_EQ(cw.dev()->art_view, 0);
    EXPECT_EQ(cw.dev()->debug_camera, 0u);
    EXPECT_EQ(log.lines().size(), logged);
}

TEST(DvEditorCommands, TrackVisitPlacesThePodOnTheGroundAtTheRoutePoint) {
    CmdWorld cw;
    cw.round_track();
    cw.flat_ground(5.0f);  // 3 m above the road's design height
    InfoLines log;
    // A fraction of 1 wraps to sample 0 at (0, 2, 100), whose tangent gives a forward of +x and a
    // yaw of pi/2.
    Reply r = run("track.visit 0 1");  // the sampler wraps the lap: the lap start
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "placed on selected route");
    const DvCar* car = cw.car();
    EXPECT_NEAR(car->position[0], 0.0f, 1e-3f);
    EXPECT_NEAR(car->position[2], 100.0f, 1e-3f);
    // The pod lands at 1.9 m above the 5 m ground, not above the road's design height of 2. The
    // prev position gets the same height.
    EXPECT_FLOAT_EQ(car->position[1], 6.9f);
    EXPECT_EQ(car->prev_position[1], car->position[1]);
    EXPECT_EQ(car->speed, 0.0f);
    // The pod is marked grounded with 4, its speed is zeroed, and the transform takes the new
    // height.
    EXPECT_EQ(car->grounded, 4u);
    EXPECT_NEAR(car->forward[0], 1.0f, 1e-4f);
    const WorldTransform* t = (const WorldTransform*)ecs_get(cw.w, cw.pod, ECS_COMPONENT_REGISTER(cw.w, WorldTransform));
    EXPECT_EQ(t->position.y, car->position[1]);
    EXPECT_NEAR(cw.pod_rec()->yaw, 3.14159265f / 2.0f, 1e-4f);
    ASSERT_EQ(log.lines().size(), 1u);
    // The log reports the gap between the design road and the actual ground: 5 - 2 = 3.
    EXPECT_EQ(log.lines()[0], "route surface: route 0 fraction 1 design 2 actual 5 delta 3");

    cw.car()->velocity[0] = 9.0f;
    // Half a lap gives track hint 8, which is 0.5 of the 16 samples, and zeroes the velocity set
    // just before.
    EXPECT_TRUE(run("track.visit 0 0.5").ok);
    EXPECT_EQ(cw.pod_rec()->track_hint, 8);
    EXPECT_EQ(cw.car()->velocity[0], 0.0f);

    // Refused: route 3 (there are only 2 shortcuts), fraction 1.5, a fractional route, a missing
    // fraction, and a number too large to hold.
    for (const char* line : {"track.visit 3 0.5", "track.visit 0 1.5", "track.visit 0.5 0", "track.visit 1",
                             "track.visit 0 99999999999999999999999999999999999999999"}) {
        r = run(line);
        EXPECT_FALSE(r.ok) << line;
        EXPECT_EQ(r.message, "usage: track.visit <0 main / 1..2 shortcut> <0..1 fraction>") << line;
    }
}

TEST(DvEditorCommands, TrackVisitOnATrackWithoutSampleSpacingLeavesNoHint) {
    CmdWorld cw;
    cw.round_track(0.0f);
    // With zero spacing the hint is reset to 0 rather than computed, and the position still comes
    // out finite.
    cw.pod_rec()->track_hint = 5;
    EXPECT_TRUE(run("track.visit 0 0.5").ok);
    EXPECT_EQ(cw.pod_rec()->track_hint, 0);
    EXPECT_TRUE(isfinite(cw.car()->position[0]));
}

TEST(DvEditorCommands, TrackVisitWithoutAPlayerGivesItsUsage) {
    CmdWorld cw(false);
    cw.round_track();
    // With no player, track.visit answers with its usage even though a valid track exists.
    const Reply r = run("track.visit 0 0.5");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "usage: track.visit <0 main / 1..2 shortcut> <0..1 fraction>");
}

TEST(DvEditorCommands, SceneryStatusWithNoLandmarkOnScreenLogsZeroCoverage) {
    CmdWorld cw;
    InfoLines log;
    const Reply r = run("scenery.status");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "scenery.status");
    // With nothing loaded, exactly one line is logged, with every count and the coverage range at
    // zero.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "scenery LODs: 0 resolved landmarks / on-screen near 0 middle 0 far 0 / coverage 0.000 to 0.000");
}

// ---------------------------------------------------------------------------------------------
// In the running game

static bool game_reply(const char* line, const char* message) {
    KxCommandResult result = {};
    kx_command_execute_line(&result, line, nullptr);
    return result.found && strcmp(result.message, message) == 0;
}

TEST(DvEditorCommandsGame, TheTableStandsOverTheModulesCommandsOfTheSameName) {
    // Runs in a child process so the real engine can start. The child returns 0 only if every
    // DV_CHECK holds.
    DvChild r = dv_run_child(0, [] {
        DV_CHECK(dv_engine_start(1));
        dv_remove_camera();
        // The banter and the announcer load (and used to register their own commands) in the
        // first frames.
        dv_frames(30, 1.0f / 60.0f);
        // After the modules have loaded, every table name must resolve to the game's own editor
        // state.
        void* editor = &dv_game()->editor;
        for (u32 i = 0; i < DV_EDITOR_COMMAND_COUNT; ++i) {
            KxCommandDesc desc = {};
            DV_CHECK(kx_command_find(dv_editor_command_name(i), &desc));
            DV_CHECK(desc.user == editor);
        }
        DV_CHECK(game_reply("announcer.status", "announcer telemetry logged"));
        // The table's versions answer, as their usage texts show.
        DV_CHECK(game_reply("track.select 8", "usage: track.select <1..7>"));
        DV_CHECK(game_reply("pod.item 0",
                               "usage: pod.item <1..12>: stack an item on the player (up to 4) for gameplay checks"));
        return 0;
    });
    // On failure, the child's captured output goes into the test message.
    EXPECT_EQ(r.code, 0) << r.output;
}
