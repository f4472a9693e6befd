// The game's entry points: the type table, the log level the options choose, init's singletons and
// start values, and init on a lane other than the main one.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "dravella/dv_audio_bank.h"
#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_gates.h"
#include "dravella/dv_trial.h"
#include "dravella_test_support.h"
#include "engine/ecs/ecs_table.h"
#include "engine/host/kx_entry.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig.h"
#include "gameplay/hud/hud_messages.h"
#include "gameplay/world_ui/world_ui.h"
#include "lib/kxtext.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

namespace {

// The game's reflected types in table order.
const char* const kGameTypeNames[DV_GAME_TYPE_COUNT] = {
    "CameraFirstPerson", "CameraFollow",  "CameraOrbit",      "CameraShake",      "CameraShakeTuning", "CharacterOneWay",
    "CharacterSurface",  "CharacterTuning", "DvAudioBankAsset", "DvAudioBankEntry", "DvCareerSave",      "DvDevSwitches",
    "DvGate",            "DvGhostSample", "DvGhostSave",      "DvPod",            "DvTerrainButte",    "DvTerrainConfig",
    "DvTerrainPlateau",  "DvTrackConfig", "DvTrackJump",      "DvTrackSection",   "DvWreckPart",       "DayNightCycle",
    "DayNightMood",      "DayNightPalette", "SurfaceGui",     "SurfaceGuiText",   "TestClock",         "WorldUi",
    "WorldUiLabel",      "WorldUiPrompt",
};
// kGameTypeNames is sized by DV_GAME_TYPE_COUNT, so the expected list always has exactly that many
// entries, however many names the initializer gives.
std::vector<std::string> expected_game_types(void) { return std::vector<std::string>(std::begin(kGameTypeNames), std::end(kGameTypeNames)); }

// Returns names in descriptor order, fields[0] to fields[field_count - 1], so the comparison it
// feeds fails on a reordering as well as on a missing or extra field.
std::vector<std::string> field_names(const TypeDesc* t) {
    std::vector<std::string> names;
    for (u32 i = 0; i < t->field_count; ++i) names.push_back(t->fields[i].name);
    return names;
}

TEST(DravellaTypes, TheTableListsTheGameTypesInOrder) {
    u32 count = 0;
    // The table's length comes back through the out parameter, and the names are compared as one
    // vector, so an extra, missing or swapped type fails in a single expectation.
    const TypeDesc* const* table = dv_game_types(&count);
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i) names.push_back(table[i]->name);
    EXPECT_EQ(names, expected_game_types());
    // Positions the engine's tools rely on, counted in the full table of 32.
    struct Position {
        u32 number;
        const char* name;
    } positions[] = {{1, "CameraFirstPerson"}, {13, "DvGate"}, {24, "DayNightCycle"}, {32, "WorldUiPrompt"}};
    // The position numbers count from 1, so each becomes an index by subtracting one. For example,
    // number 13 reads kGameTypeNames[12], which must be "DvGate". Together with the vector
    // comparison above, this pins the engine table at those slots too.
    for (const Position& p : positions) EXPECT_STREQ(kGameTypeNames[p.number - 1], p.name);
}

TEST(DravellaTypes, TheTypesOfTheEntryPointsCarryTheirFieldsInOrder) {
    struct Case {
        const TypeDesc* type;
        std::vector<std::string> fields;
    } cases[] = {
        {&DayNightCycle_type,
         {"time_of_day", "day_length", "paused", "latitude_deg", "day_of_year", "north_yaw_deg", "moon_phase", "night_exposure",
          "palette", "light_step_deg", "no_shadows", "physical_sun_illuminance", "physical_moon_illuminance",
          "physical_stars_luminance", "moon_declination_fixed", "moon_declination_deg", "day"}},
        {&DayNightMood_type,
         {"sun_elevation", "light_color", "light_intensity", "zenith", "horizon", "glow", "cloud_lit", "cloud_shade", "stars", "fog",
          "ambient", "ambient_intensity", "ev100"}},
        {&DayNightPalette_type, {"header", "moods"}},
        {&TestClock_type, {"steps"}},
        {&DvGate_type, {"index", "part"}},
        {&WorldUiPrompt_type, {"key", "range", "enabled"}},
        {&CameraShake_type, {"trauma", "phase", "seed"}},
        {&DvAudioBankEntry_type, {"cue", "clip"}},
    };
    for (const Case& c : cases) {
        // The trace names the type under test, so a mismatch says which case failed.
        SCOPED_TRACE(c.type->name);
        EXPECT_EQ(field_names(c.type), c.fields);
    }
    // Only the day counter is run-time state.
    for (u32 i = 0; i < DayNightCycle_type.field_count; ++i)
        EXPECT_EQ(DayNightCycle_type.fields[i].no_save, strcmp(DayNightCycle_type.fields[i].name, "day") == 0 ? 1u : 0u);
    // DvPod is checked by its field count alone.
    EXPECT_EQ(DvPod_type.field_count, 103u);
    // Field 8, the ninth in the list above ("palette"), is an asset reference whose target
    // descriptor must be DayNightPalette_type itself.
    EXPECT_EQ(DayNightCycle_type.fields[8].kind, (u32)FIELD_KIND_ASSET_REF);
    EXPECT_EQ(DayNightCycle_type.fields[8].type, &DayNightPalette_type);
    // These sizes and the alignment pin the structures' layouts, so any change to those structures
    // must change these numbers too.
    EXPECT_EQ(DvAudioBankAsset_type.size, 72u);
    EXPECT_EQ(DvAudioBankEntry_type.size, 28u);
    EXPECT_EQ(DvAudioBankEntry_type.align, 4u);
}

// Every field's offset and size lie inside its type, and fields do not overlap: a descriptor that
// names the wrong member or the wrong element count shows here.
TEST(DravellaTypes, FieldsTileTheirTypesWithoutOverlap) {
    u32 count = 0;
    const TypeDesc* const* table = dv_game_types(&count);
    for (u32 i = 0; i < count; ++i) {
        const TypeDesc* t = table[i];
        SCOPED_TRACE(t->name);
        // end is the first byte past the previous field. Each field must start at or after it, so
        // descriptors must list fields by rising offset; gaps for padding pass, overlaps do not.
        u32 end = 0;
        for (u32 f = 0; f < t->field_count; ++f) {
            const FieldDesc& d = t->fields[f];
            EXPECT_GE(d.offset, end) << d.name;
            // A fixed array's span adds items_offset to its size, while other kinds use size
            // alone. For example, a fixed array at offset 16 with size 56 and items_offset 8 ends
            // at 80, and the next field may start no earlier than 80.
            const u32 bytes = d.size + (d.kind == FIELD_KIND_FIXED_ARRAY ? d.items_offset : 0u);
            end = d.offset + bytes;
            // A field may end exactly at t->size but not past it.
            EXPECT_LE(end, t->size) << d.name;
        }
    }
}

// The game's table is registered after the engine's and its records read back from their text.
TEST(DravellaTypes, TheEngineRegistersTheTableAndItsRecordsRoundTripThroughText) {
    // The checks run inside dv_run_child's callback, and its return value reaches r.code, which is
    // compared with 0 at the end.
    DvChild r = dv_run_child(1, [] {
        DV_CHECK(dv_engine_start(1));
        u32 dense = 0;
        const TypeDesc* const* all = type_table_dense_entries(&dense);
        u32 count = 0;
        const TypeDesc* const* table = dv_game_types(&count);
        // This guarantees dense - count below cannot wrap around as an unsigned value.
        DV_CHECK(dense >= count);
        // The game's types must be the last count entries of the dense table. With 40 dense
        // entries and 32 game types, game type 0 sits at index 8.
        for (u32 i = 0; i < count; ++i) DV_CHECK(all[dense - count + i] == table[i]);
        // A name lookup must yield the very descriptor object, not an equal one.
        DV_CHECK(type_table_get("DvGate") == &DvGate_type);

        // One 64 KiB buffer serves both writes; sb_init at the ghost write starts it over.
        static char buf[1 << 16];
        // A career with every fixed array touched at its last slot.
        static DvCareerSave save, back;
        // Starting from the defaults lets every untouched field carry its default value through
        // the round trip.
        dv_career_save_defaults(&save);
        save.levels.items[2] = 3;
        save.records.items[13] = 71.25;
        save.trial_best.items[6] = 58.5;
        save.medals.items[6] = 3;
        save.badges = 0x800;
        StringBuilder sb;
        sb_init(&sb, buf, sizeof buf);
        DV_CHECK(kxtext_write(&sb, &DvCareerSave_type, &save, 9));
        // back is zeroed so that no earlier content can match save by chance.
        memset(&back, 0, sizeof back);
        u32 version = 0;
        // The String spans exactly the written length. The version written as 9 comes back through
        // &version and is checked on the next line.
        DV_CHECK(kxtext_read(String{sb.buf, (u32)sb.len}, &DvCareerSave_type, &back, &version, nullptr));
        DV_CHECK(version == 9 && memcmp(&save, &back, sizeof save) == 0);
        // A ghost of three samples.
        static DvGhostSave ghost, ghost_back;
        // Both ghost copies are zeroed whole, so the slots past count read zero on each side and
        // memcmp can compare the full structs.
        memset(&ghost, 0, sizeof ghost);
        ghost.world = 4;
        ghost.track_length = 3120.5f;
        ghost.lap = 96.125;
        ghost.samples.count = 3;
        // Sample i gets first component i and last value 0.125 * i, so sample 2 is {2, 2, -3},
        // 0.5, -0.25, 0.25. All of these are exact in binary floating point.
        for (u32 i = 0; i < 3; ++i) ghost.samples.items[i] = DvGhostSample{{1.0f * i, 2.0f, -3.0f}, 0.5f, -0.25f, 0.125f * i};
        sb_init(&sb, buf, sizeof buf);
        DV_CHECK(kxtext_write(&sb, &DvGhostSave_type, &ghost, 1));
        memset(&ghost_back, 0, sizeof ghost_back);
        // No version is wanted here, so nullptr is passed for it.
        DV_CHECK(kxtext_read(String{sb.buf, (u32)sb.len}, &DvGhostSave_type, &ghost_back, nullptr, nullptr));
        DV_CHECK(memcmp(&ghost, &ghost_back, sizeof ghost) == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Whether init's info lines survive: "--verbose-playback" keeps them; a command file keeps them
// unless "--quiet-playback" is given; "--commands" without a value counts as absent.
TEST(DravellaInit, TheOptionsChooseWhetherInfoLinesAreKept) {
    struct Case {
        std::vector<std::string> options;
        // Verbose wins over quiet in either order, quiet drops the lines before or after
        // "--commands", and option names match case-sensitively, so "--Verbose-playback" counts as
        // nothing.
        bool kept;
    } cases[] = {
        {{}, false},
        {{"--verbose-playback"}, true},
        {{"--commands", "play.txt"}, true},
        {{"--commands", "play.txt", "--quiet-playback"}, false},
        {{"--quiet-playback", "--commands", "play.txt"}, false},
        {{"--commands"}, false},
        {{"--verbose-playback", "--quiet-playback"}, true},
        {{"--verbose-playback", "--commands", "play.txt", "--quiet-playback"}, true},
        {{"--Verbose-playback"}, false},
    };
    for (const Case& c : cases) {
        // args[0] stands for the program name, so the options start at index 1.
        std::vector<std::string> args = {"dravella"};
        for (const std::string& o : c.options) args.push_back(o);
        std::vector<char*> argv;
        // argv holds pointers into args' strings, so args must not grow or be destroyed while
        // os_set_args' copy of argv is in use.
        for (std::string& a : args) argv.push_back(a.data());
        // As with C's argv, a null pointer ends the list, and the count passed excludes it.
        argv.push_back(nullptr);
        os_set_args((int)args.size(), argv.data());
        EXPECT_EQ(dravella_keeps_info_lines() != 0, c.kept) << testing::PrintToString(c.options);
    }
    // This clears the arguments so that later tests in this process do not see the last case's
    // options.
    os_set_args(0, nullptr);
}

// Through the engine: the default run drops the info line of init, a played-back command file keeps it.
TEST(DravellaInit, InitLogsThatItIsDoneOnlyWhenInfoLinesAreKept) {
    struct Case {
        std::vector<std::string> options;
        size_t lines;
    } cases[] = {{{}, 0}, {{"--commands", "play.txt"}, 1}};
    for (const Case& c : cases) {
        // c is captured by reference, and the child runs and finishes within this iteration.
        DvChild r = dv_run_child(1, [&c] {
            DV_CHECK(dv_engine_start(1, c.options));
            return 0;
        });
        EXPECT_EQ(r.code, 0) << r.output;
        // The count of 1 with a command file shows that init logs its line once, not once per call
        // or lane.
        EXPECT_EQ(r.count("dravella initialized"), c.lines) << r.output;
    }
}

TEST(DravellaInit, InitMakesTheGameSingletonsWithTheirStartValues) {
    DvChild r = dv_run_child(0, [] {
        DV_CHECK(dv_engine_start(4, {"--verbose-playback"}));
        DvGameState* g = dv_game();
        EcsWorld* w = dv_world();
        // Init must have built the camera query and set the allocator's function.
        DV_CHECK(g->camera_query != nullptr && g->allocator.alloc != nullptr);
        // The AppMemory resource holds the same pointer kx_app_get returns.
        DV_CHECK(ecs_resource_get(w, ecs_resource_find(w, "AppMemory")) == kx_app_get());

        // Two separate zeroed buffers of 4800 samples, a time of -1 and the count of 2.
        DvTrial* trial = dv_get<DvTrial>("DvTrial");
        DV_CHECK(trial->rec && trial->ghost && trial->rec != trial->ghost);
        const u8* a = (const u8*)trial->rec;
        const u8* b = (const u8*)trial->ghost;
        const size_t bytes = DV_GHOST_SAMPLES * sizeof(DvGhostSample);
        // The two blocks must be disjoint: either one ends at or before the other begins.
        DV_CHECK(a + bytes <= b || b + bytes <= a);
        // Both pointers have their low four bits clear, so they are 16-byte aligned.
        DV_CHECK(((uintptr_t)a & 15) == 0 && ((uintptr_t)b & 15) == 0);
        for (size_t i = 0; i < bytes; ++i) DV_CHECK(a[i] == 0 && b[i] == 0);
        // Writing rec's last slot and finding ghost's first and last slots still zero shows the
        // buffers do not alias at their ends. The slot is then reset to zero.
        trial->rec[DV_GHOST_SAMPLES - 1].bank = 1.0f;  // the last sample is the buffer's own
        DV_CHECK(trial->ghost[0].bank == 0.0f && trial->ghost[DV_GHOST_SAMPLES - 1].bank == 0.0f);
        trial->rec[DV_GHOST_SAMPLES - 1].bank = 0.0f;
        DV_CHECK(trial->best_lap == -1.0 && trial->duel_players == 2);
        DV_CHECK(trial->rec_count == 0 && trial->best_samples == 0 && trial->duel_runs == 0);

        const DvClock* clock = dv_get<DvClock>("DvClock");
        DV_CHECK(clock->dt == 0.0f && clock->time == 0.0f && clock->frames == 0);
        const DvEditor* editor = dv_get<DvEditor>("DvEditor");
        DV_CHECK(editor->open == 0 && editor->previewing == 0);
        const DvFlow* flow = dv_get<DvFlow>("DvFlow");
        DV_CHECK(flow->state == DV_FLOW_LOADING && flow->fade == 1.0f && flow->ai_level == 1 && flow->scene_blend == 0.45f);
        DV_CHECK(strcmp(flow->load_text, "Starting engine") == 0 && flow->sim_dt == 0.0f);
        const PhysicsClock* physics = dv_get<PhysicsClock>("DvPhysicsClock");
        // The expected step is computed the same way in float, so an exact comparison is
        // meaningful.
        DV_CHECK(physics->step == 1.0f / 120.0f && physics->max_steps == 10);
        const CameraRigState* rig = dv_get<CameraRigState>("CameraRigState");
        DV_CHECK(rig->rotation[3] == 1.0f && rig->active == 0);
        const HudMessages* hud = dv_get<HudMessages>("HudMessages");
        DV_CHECK(hud->settings[0].replace == 1 && hud->settings[0].fade_in == 0.3f && hud->settings[1].fade_out == 0.25f &&
                 hud->settings[2].fade_in == 0.6f && hud->settings[2].restart == 0);
        const WorldUiSettings* world_ui = dv_get<WorldUiSettings>("WorldUiSettings");
        DV_CHECK(world_ui->occlusion_period == 3 && world_ui->occlusion_margin == 0.02f && world_ui->occlude == 0);
        DV_CHECK(dv_get<DvGates>("DvGates")->lit == -2);
        DV_CHECK(dv_get<DvCareer>("DvCareer")->save.credits == 300);
        const char* singletons[] = {"InputSystem", "AssetSystem", "RendererState", "DvSurge",  "DvActions", "DvPlayer",
                                    "DvHud",       "DvSettings",  "DvCarRequests", "DvCarRef", "DvStandings", "DvPodAssets",
                                    "DvCombat",    "DvFx",        "DvLook",        "DvUi",     "DvTouch",   "DvAudio",
                                    "DvTrailer",   "DvNet",       "CameraRigInput", "WorldUiView", "EcsRigidBodyWorld"};
        // The results are discarded, and only the lookups themselves run.
        for (const char* s : singletons) (void)dv_singleton(s);

        // One "Camera" entity, not yet bound to the rig.
        EcsQuery* q = g->camera_query;
        // Exactly one entity matches the camera query.
        DV_CHECK(ecs_query_count(q) == 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    // With "--verbose-playback" the info line appears exactly once.
    EXPECT_EQ(r.count("dravella initialized"), 1u) << r.output;
}

// The engine runs init on every lane; only the main lane works. Another call on a lane that is not
// the main one changes nothing.
TEST(DravellaInit, InitOnAnotherLaneChangesNothing) {
    DvChild r = dv_run_child(0, [] {
        DV_CHECK(dv_engine_start(4));
        DvGameState* g = dv_game();
        // This byte copy of the game state is compared after the second init.
        static DvGameState before;
        memcpy(&before, g, sizeof before);
        // memcmp on g compares only the world pointer, not the world, so the world's resource and
        // entity counts are recorded separately.
        const i32 resources = g->world->resource_count;
        const u32 entities = (u32)g->world->dense_count;
        std::thread lane([] {
            static LaneBarrier barrier;
            static ThreadContext t;
            tctx_create(&t, 1, 4, &barrier, nullptr, 1 << 20, 1 << 16);
            tctx_install(&t);
            // Init is called only after this thread's own context is installed and the thread is
            // confirmed not to be the main one.
            DV_CHECK(!is_main_thread());
            dravella_init(kx_app_get());
        });
        // The join makes sure the second init has finished before anything is compared.
        lane.join();
        DV_CHECK(memcmp(&before, g, sizeof before) == 0);
        DV_CHECK(g->world->resource_count == resources && (u32)g->world->dense_count == entities);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
