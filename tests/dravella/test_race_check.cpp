// The headless race check: 3-lap races of world 0 (seed 1, with items and without) and world 6
// (seed 2), all eight pods driven by the AI. Each race runs whole once, on 1 lane: every pod must
// finish, with the results of race_expected.txt beside this file. Its first lap then runs again on
// 1 lane and on 4 lanes, and the hash chain of every pod after every frame must agree with the
// whole race's, frame by frame (a difference between runs or lane counts shows in the chain from
// the frame where it arises; racing the full length again on each lane count costs two whole races
// more under the sanitizers). Each race runs in a child of its own (the engine starts once per
// process).
//
// race_expected.txt changes only on purpose: run the check with KX_RACE_EXPECTED_WRITE=1 to rewrite
// the block of each race from its whole run, and commit the file with the change that moved it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dravella_test_support.h"
#include "engine/host/kx_engine.h"
#include "race_harness.h"

namespace {

// This file's folder; a relative name is relative to the build folder, where the binary lies.
std::string source_folder(void) {
    std::string f = __FILE__;
    if (f[0] != '/') f = dv_exe_folder() + "/" + f;
    return f.substr(0, f.rfind('/'));
}

std::string temp_folder(void) {
    static std::string folder;
    if (folder.empty()) {
        char pattern[] = "/tmp/kx_race_check_XXXXXX";
        folder = mkdtemp(pattern) ? pattern : "/tmp";
    }
    return folder;
}

// One race in a child; the outcome comes back through a file.
RaceOutcome run_race(const RaceSetup& setup, const std::string& name) {
    const std::string path = temp_folder() + "/" + name;
    remove(path.c_str());
    // As many CPUs as lanes: four lanes squeezed onto two spend most of a frame waiting at barriers.
    DvChild child = dv_run_child(setup.lanes < 2 ? 2 : setup.lanes, [&] {
        RaceOutcome o;
        race_run(setup, &o);
        return race_outcome_save(o, path) ? 0 : 91;
    });
    RaceOutcome o;
    if (child.code != 0 || !race_outcome_load(&o, path)) {
        o = RaceOutcome();
        o.message = "the race's child failed with code " + std::to_string(child.code) + "\n" + child.output;
    }
    return o;
}

std::string expected_path(void) { return source_folder() + "/race_expected.txt"; }

std::string race_read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The block of one race in the expected file: the lines after its header up to the next header.
std::string expected_block(const std::string& text, const std::string& header) {
    const size_t at = text.find(header + "\n");
    if (at == std::string::npos) return "";
    const size_t from = at + header.size() + 1;
    const size_t end = text.find("\nrace ", from - 1);
    return text.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
}

void write_block(const std::string& header, const std::string& block) {
    std::string text = race_read_file(expected_path());
    const size_t at = text.find(header + "\n");
    if (at == std::string::npos) {
        text += header + "\n" + block;
    } else {
        const size_t from = at + header.size() + 1;
        const size_t end = text.find("\nrace ", from - 1);
        text.replace(from, end == std::string::npos ? std::string::npos : end + 1 - from, block);
    }
    std::ofstream(expected_path()) << text;
}

void check_race(u32 world, u32 seed, bool items_off = false) {
    RaceSetup setup;
    setup.world = world;
    setup.seed = seed;
    setup.items_off = items_off;
    setup.data_folder = dv_exe_folder();
    setup.lanes = 1;
    const std::string name = "race_" + std::to_string(world) + (items_off ? "_off_" : "_");
    const RaceOutcome whole = run_race(setup, name + "whole");
    ASSERT_TRUE(whole.started) << "1 lane: " << whole.message;
    ASSERT_TRUE(whole.finished) << "1 lane: " << whole.message;
    fprintf(stderr,
            "world %u seed %u%s on 1 lane: %u frames, %.1f simulated s in %.1f s (world build %.1f s); %u pickups, "
            "%u items used, %u hits\n",
            world, seed, items_off ? " items off" : "", whole.frames, whole.sim_seconds, whole.wall_seconds,
            whole.load_wall_seconds, whole.pickups, whole.uses, whole.hits);
    if (items_off) {
        EXPECT_EQ(whole.pickups, 0u);
        EXPECT_EQ(whole.uses, 0u);
    } else {
        EXPECT_GT(whole.pickups, 0u);
        EXPECT_GT(whole.uses, 0u);
    }
    // The first lap's worth of racing again, on 1 lane and on 4: the same bits frame by frame.
    setup.limit_s = whole.sim_seconds / setup.laps;
    const char* lanes_label[2] = {"1 lane again", "4 lanes"};
    const u32 lanes[2] = {1, 4};
    for (u32 i = 0; i < 2; ++i) {
        setup.lanes = lanes[i];
        setup.lane_teams = KX_LANE_TEAMS_ALL;
        const RaceOutcome lap = run_race(setup, name + std::to_string(i));
        ASSERT_TRUE(lap.started) << lanes_label[i] << ": " << lap.message;
        fprintf(stderr, "world %u seed %u%s, first lap on %s: %u frames in %.1f s (world build %.1f s)\n", world, seed,
                items_off ? " items off" : "", lanes_label[i], lap.frames, lap.wall_seconds, lap.load_wall_seconds);
        // A stretch of the race, at least its first lap.
        ASSERT_LT(lap.frames, whole.frames) << lanes_label[i];
        ASSERT_GE(lap.frames * setup.laps, whole.frames - setup.laps) << lanes_label[i];
        RaceOutcome head = whole;
        head.chain.resize(lap.chain.size());
        EXPECT_EQ(race_chain_difference(head, lap), "") << lanes_label[i] << " against the whole race";
        EXPECT_EQ(lap.mines_hash, whole.mines_hash) << lanes_label[i] << " against the whole race";
        EXPECT_EQ(memcmp(lap.rolls, whole.rolls, sizeof lap.rolls), 0) << lanes_label[i] << " against the whole race";
    }
    const std::string results = race_results_text(whole);
    char header[64];
    snprintf(header, sizeof header, "race world %u seed %u%s", world, seed, items_off ? " items off" : "");
    if (getenv("KX_RACE_EXPECTED_WRITE")) write_block(header, results);
    EXPECT_EQ(expected_block(race_read_file(expected_path()), header), results)
        << "the results differ from " << expected_path() << " (rewrite it only on purpose)";
}

}  // namespace

TEST(RaceCheck, World0Seed1) { check_race(0, 1); }

TEST(RaceCheck, World0Seed1ItemsOff) { check_race(0, 1, true); }

TEST(RaceCheck, World6Seed2) { check_race(6, 2); }

// A short stretch of one race: another seed draws other paces, other course mines and other item
// rolls, so the race goes otherwise.
TEST(RaceCheck, AnotherSeedOtherPace) {
    RaceSetup setup;
    setup.data_folder = dv_exe_folder();
    setup.limit_s = 5.0;
    setup.seed = 1;
    const RaceOutcome a = run_race(setup, "seed_1");
    setup.seed = 3;
    const RaceOutcome b = run_race(setup, "seed_3");
    ASSERT_TRUE(a.started) << a.message;
    ASSERT_TRUE(b.started) << b.message;
    u32 same = 0;
    for (u32 s = 1; s < RACE_PODS; ++s) same += a.pods[s].pace == b.pods[s].pace;
    EXPECT_EQ(same, 0u);
    EXPECT_NE(race_chain_difference(a, b), "");
    EXPECT_NE(a.mines_hash, b.mines_hash);
    EXPECT_NE(memcmp(a.rolls, b.rolls, sizeof a.rolls), 0);
}

// The race check end to end: the game alone starts a short race of world 0 (seed 1), as a player
// would see it, with nothing marked ready and the introduction not ended by the harness. No sound
// files exist here, so the audio settles on its fallback and the announcer, unable to load its
// lines, lets the countdown go by itself. Run on 1 lane and on 4, the 4 lanes running two frames
// together and two on the main lane alone by turns: the countdown must end, the race must run, and
// both runs must give the same hash chain, equal to the block of race_expected.txt
// (rewritten only on purpose with KX_RACE_EXPECTED_WRITE=1, like the rest of the file) and to the
// chain of the same stretch run with the harness's stand-ins, as the full-length races run.
TEST(RaceCheck, EndToEndStartsByItself) {
    RaceSetup setup;
    setup.world = 0;
    setup.seed = 1;
    setup.end_to_end = true;
    setup.limit_s = 8.0;  // a short stretch of racing after the countdown
    setup.data_folder = dv_exe_folder();
    const u32 lanes[2] = {1, 4};
    RaceOutcome runs[2];
    for (u32 i = 0; i < 2; ++i) {
        setup.lanes = lanes[i];
        setup.lane_teams = lanes[i] > 1 ? KX_LANE_TEAMS_ALTERNATE : KX_LANE_TEAMS_ALL;
        runs[i] = run_race(setup, "race_e2e_" + std::to_string(lanes[i]));
        ASSERT_TRUE(runs[i].started) << lanes[i] << " lanes: " << runs[i].message;
        fprintf(stderr, "end to end on %u lanes: %u frames (%u in the countdown) in %.1f s (world build %.1f s)\n",
                lanes[i], runs[i].frames, runs[i].countdown_frames, runs[i].wall_seconds, runs[i].load_wall_seconds);
        EXPECT_TRUE(runs[i].announcer_released) << lanes[i] << " lanes: the announcer never let the countdown go";
        // The 3 s countdown (the announcer failed long before it began, so it holds nothing), then
        // racing.
        EXPECT_GE(runs[i].countdown_frames, 180u) << lanes[i] << " lanes";
        EXPECT_LT(runs[i].countdown_frames, runs[i].frames) << lanes[i] << " lanes: the race never left the countdown";
        EXPECT_TRUE(runs[i].audio_started) << lanes[i] << " lanes: the engine stream never started";
        if (lanes[i] > 1) {
            EXPECT_GT(runs[i].solo_frames, runs[i].frames / 3) << "frames on the main lane alone";
            EXPECT_LT(runs[i].solo_frames, runs[i].frames * 2 / 3) << "frames on the main lane alone";
        }
    }
    EXPECT_EQ(race_chain_difference(runs[0], runs[1]), "") << "4 lanes against 1";
    // The same stretch with the harness marking the start ready and ending the intro by hand, as
    // the full-length races do: the game alone races it the same.
    setup.end_to_end = false;
    setup.lanes = 1;
    const RaceOutcome marked = run_race(setup, "race_marked");
    ASSERT_TRUE(marked.started) << marked.message;
    EXPECT_EQ(race_chain_difference(runs[0], marked), "") << "the game alone against the harness's stand-ins";
    EXPECT_EQ(race_results_text(runs[1]), race_results_text(runs[0])) << "4 lanes against 1";
    const std::string header = "race world 0 seed 1 end to end 8 s";
    const std::string results = race_results_text(runs[0]);
    if (getenv("KX_RACE_EXPECTED_WRITE")) write_block(header, results);
    EXPECT_EQ(expected_block(race_read_file(expected_path()), header), results)
        << "the results differ from " << expected_path() << " (rewrite it only on purpose)";
}
