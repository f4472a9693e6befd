// The race check end to end: the game alone starts a short race of world 0 (seed 1), as a player
// would see it, with nothing marked ready and the introduction not ended by the harness. No sound
// files exist here, so the audio settles on its fallback and the announcer, unable to load its
// lines, lets the countdown go by itself. Run on 1 lane and on 4: the countdown must end, the race
// must run, and both runs must give the same hash chain, equal to the block of race_expected.txt
// (rewritten only on purpose with KX_RACE_EXPECTED_WRITE=1, like the rest of the file) and to the
// chain of the same stretch run with the harness's stand-ins, as the full-length races run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dravella_test_support.h"
#include "race_harness.h"

namespace {

std::string e2e_exe_folder(void) {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string p(path, n > 0 ? (size_t)n : 0);
    return p.substr(0, p.rfind('/'));
}

std::string e2e_expected_path(void) {
    std::string f = __FILE__;
    if (f[0] != '/') f = e2e_exe_folder() + "/" + f;
    return f.substr(0, f.rfind('/')) + "/race_expected.txt";
}

std::string e2e_read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The block of one race: the lines after its header up to the next header.
std::string e2e_block(const std::string& text, const std::string& header) {
    const size_t at = text.find(header + "\n");
    if (at == std::string::npos) return "";
    const size_t from = at + header.size() + 1;
    const size_t end = text.find("\nrace ", from - 1);
    return text.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
}

void e2e_write_block(const std::string& header, const std::string& block) {
    std::string text = e2e_read(e2e_expected_path());
    const size_t at = text.find(header + "\n");
    if (at == std::string::npos) {
        text += header + "\n" + block;
    } else {
        const size_t from = at + header.size() + 1;
        const size_t end = text.find("\nrace ", from - 1);
        text.replace(from, end == std::string::npos ? std::string::npos : end + 1 - from, block);
    }
    std::ofstream(e2e_expected_path()) << text;
}

RaceOutcome e2e_run(const RaceSetup& setup, const std::string& name) {
    char pattern[] = "/tmp/kx_race_e2e_XXXXXX";
    const std::string folder = mkdtemp(pattern) ? pattern : "/tmp";
    const std::string path = folder + "/" + name;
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
    remove(path.c_str());
    rmdir(folder.c_str());
    return o;
}

}  // namespace

TEST(RaceCheck, EndToEndStartsByItself) {
    RaceSetup setup;
    setup.world = 0;
    setup.seed = 1;
    setup.end_to_end = true;
    setup.limit_s = 8.0;  // a short stretch of racing after the countdown
    setup.data_folder = e2e_exe_folder();
    const u32 lanes[2] = {1, 4};
    RaceOutcome runs[2];
    for (u32 i = 0; i < 2; ++i) {
        setup.lanes = lanes[i];
        runs[i] = e2e_run(setup, "race_e2e_" + std::to_string(lanes[i]));
        ASSERT_TRUE(runs[i].started) << lanes[i] << " lanes: " << runs[i].message;
        fprintf(stderr, "end to end on %u lanes: %u frames (%u in the countdown) in %.1f s (world build %.1f s)\n",
                lanes[i], runs[i].frames, runs[i].countdown_frames, runs[i].wall_seconds, runs[i].load_wall_seconds);
        EXPECT_TRUE(runs[i].announcer_released) << lanes[i] << " lanes: the announcer never let the countdown go";
        // The 3 s countdown (the announcer failed long before it began, so it holds nothing), then
        // racing.
        EXPECT_GE(runs[i].countdown_frames, 180u) << lanes[i] << " lanes";
        EXPECT_LT(runs[i].countdown_frames, runs[i].frames) << lanes[i] << " lanes: the race never left the countdown";
        EXPECT_TRUE(runs[i].audio_started) << lanes[i] << " lanes: the engine stream never started";
    }
    EXPECT_EQ(race_chain_difference(runs[0], runs[1]), "") << "4 lanes against 1";
    // The same stretch with the harness marking the start ready and ending the intro by hand, as
    // the full-length races do: the game alone races it the same.
    setup.end_to_end = false;
    setup.lanes = 1;
    const RaceOutcome marked = e2e_run(setup, "race_marked");
    ASSERT_TRUE(marked.started) << marked.message;
    EXPECT_EQ(race_chain_difference(runs[0], marked), "") << "the game alone against the harness's stand-ins";
    EXPECT_EQ(race_results_text(runs[1]), race_results_text(runs[0])) << "4 lanes against 1";
    const std::string header = "race world 0 seed 1 end to end 8 s";
    const std::string results = race_results_text(runs[0]);
    if (getenv("KX_RACE_EXPECTED_WRITE")) e2e_write_block(header, results);
    EXPECT_EQ(e2e_block(e2e_read(e2e_expected_path()), header), results)
        << "the results differ from " << e2e_expected_path() << " (rewrite it only on purpose)";
}
