// The headless race check's race (3 laps, all eight pods driven by the AI, fixed frames of 1/60 s)
// on each of the seven worlds, on 1 and 4 lanes, with items on and off, timed against the real
// time it simulates: the peer is the race watched live, so `ratio` is wall seconds per simulated
// second (below 0.05: at least 20 times real time). Beside it, `steps_share` is the fixed steps'
// share of the frame time (one frame racing against one frame with the simulation held, same
// world, same lanes), and `combat_style_share` the combat and style steps' share of the time spent
// in the fixed step's systems, and `solo_share` the share of the racing frames that the main lane
// ran alone (the lanes' team follows the work, as in the program).
//
// Each race runs in a child process (the engine starts once per process) from the benchmark's own
// folder, where the build wrote the game's data; the world build is left out of the time. The
// results must match the race check's expected file for the two races it holds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/dravella/race_harness.h"
#include "bench_common.h"

namespace {

std::string exe_folder(void) {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string p(path, n > 0 ? (size_t)n : 0);
    return p.substr(0, p.rfind('/'));
}

// The arguments of a race child: "--race-child" then the setup's words and the outcome's path.
enum { RACE_CHILD_ARGS = 9 };

bool race_in_child(const RaceSetup& setup, RaceOutcome* out) {
    const std::string folder = bench_temp_folder("race");
    if (folder.empty()) return false;
    const std::string path = folder + "/outcome", log = folder + "/log";
    // The child is this program started afresh: the engine and its type tables start once per
    // process, and this one has already finalized them (and runs threads a fork would not copy).
    std::string words[RACE_CHILD_ARGS] = {"--race-child", std::to_string(setup.world), std::to_string(setup.seed),
                                          std::to_string(setup.lanes), std::to_string(setup.held_frames),
                                          setup.items_off ? "1" : "0", setup.time_steps ? "1" : "0", setup.data_folder, path};
    char self[] = "/proc/self/exe";
    char* argv[RACE_CHILD_ARGS + 2] = {self};
    for (u32 i = 0; i < RACE_CHILD_ARGS; ++i) argv[i + 1] = words[i].data();
    std::vector<std::string> env_text = {"LOCALAPPDATA=" + folder};
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "LOCALAPPDATA=", 13) != 0) env_text.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child's log stays out of the benchmark's table.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(93);
        execve("/proc/self/exe", argv, envp.data());
        _exit(94);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && race_outcome_load(out, path);
}

// The expected block of a race, from the race check's file beside the sources.
std::string expected_block(u32 world, u32 seed, bool items_off) {
    std::ifstream in(std::string(KX_SOURCE_DIR) + "/tests/dravella/race_expected.txt");
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    char header[64];
    snprintf(header, sizeof header, "race world %u seed %u%s\n", world, seed, items_off ? " items off" : "");
    const size_t at = text.find(header);
    if (at == std::string::npos) return "";
    const size_t from = at + strlen(header);
    const size_t end = text.find("\nrace ", from - 1);
    return text.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
}

void BM_Race(benchmark::State& state) {
    RaceSetup setup;
    setup.world = (u32)state.range(0);
    setup.lanes = (u32)state.range(1);
    setup.seed = setup.world == 6 ? 2 : 1;
    setup.data_folder = exe_folder();
    setup.held_frames = 600;
    setup.items_off = state.range(2) == 0;
    setup.time_steps = true;
    if (bench_quick() && !(setup.world == 0 && state.range(2) == 1)) {
        state.SkipWithError("skipped in a quick run (KX_BENCH_QUICK)");
        return;
    }
    RaceOutcome o;
    double wall = 0.0, sim = 0.0, held = 0.0, combat_style = 0.0, steps = 0.0;
    for (auto _ : state) {
        if (!race_in_child(setup, &o) || !o.started) {
            state.SkipWithError(("the race did not run: " + o.message).c_str());
            return;
        }
        if (!o.finished) {
            state.SkipWithError(o.message.c_str());
            return;
        }
        state.SetIterationTime(o.wall_seconds);
        wall += o.wall_seconds;
        sim += o.sim_seconds;
        held += o.held_frame_seconds;
        combat_style += o.combat_style_seconds;
        steps += o.fixed_step_seconds;
    }
    const double n = (double)state.iterations();
    if (setup.world == 0 || setup.world == 6) {
        const std::string expected = expected_block(setup.world, setup.seed, setup.items_off);
        if (!expected.empty() && expected != race_results_text(o)) {
            state.SkipWithError("the results differ from the race check's expected file");
            return;
        }
    }
    char key[64];
    snprintf(key, sizeof key, "race/%u/%u/%s", setup.world, setup.lanes, setup.items_off ? "off" : "items");
    bench_ratio(state, key, BENCH_PEER, sim / n);
    bench_ratio(state, key, BENCH_OURS, wall / n);
    const double per_frame = wall / n / (double)o.frames;  // wall time of one racing frame
    state.counters["sim_x_real"] = benchmark::Counter(sim / wall);
    state.counters["steps_share"] = benchmark::Counter(per_frame > 0.0 ? 1.0 - (held / n) / per_frame : 0.0);
    state.counters["frames"] = benchmark::Counter((double)o.frames);
    state.counters["solo_share"] = benchmark::Counter(o.frames ? (double)o.solo_frames / o.frames : 0.0);
    state.counters["combat_style_share"] = benchmark::Counter(steps > 0.0 ? combat_style / steps : 0.0);
}

}  // namespace

// The race child's side (see race_in_child): runs the race and saves its outcome; 0 when saved.
int bench_race_child_main(int argc, char** argv) {
    if (argc != RACE_CHILD_ARGS + 1) return 90;
    RaceSetup setup;
    setup.world = (u32)atoi(argv[2]);
    setup.seed = (u32)atoi(argv[3]);
    setup.lanes = (u32)atoi(argv[4]);
    setup.held_frames = (u32)atoi(argv[5]);
    setup.items_off = atoi(argv[6]) != 0;
    setup.time_steps = atoi(argv[7]) != 0;
    setup.data_folder = argv[8];
    RaceOutcome o;
    race_run(setup, &o);
    return race_outcome_save(o, argv[9]) ? 0 : 91;
}

BENCHMARK(BM_Race)
    ->ArgNames({"world", "lanes", "items"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1, 4}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
