// The engine host.
//
// The frame's own bookkeeping: the engine frame with the game's frame hook on 4 lanes, against a
// plain loop whose 4 threads cross the same two lane barriers per frame. The game renders, so the
// engine runs over the stand-in GPU device (run mode 1); its world is empty, and
// bench_game_frame.cpp measures the game's share. kx_init starts a device of its own: when another
// benchmark's device already serves the run, the engine is not started and the benchmark is skipped.
//
// The idle program: `dravella` (built beside this program) with the stand-in window and nothing
// drawn, run for 5 s after a 1 s start; the benchmark reads the child's CPU time
// (clock_getcpuclockid) and reports it as `cpu_of_one_core`, the share of one core it used (the
// time column is the CPU time of the 5 s). Its target is absolute (under 5% of one core), so it has
// no peer: the program renders and has no run mode without the GPU device to compare with. Arg:
// lanes, 0 for the automatic count (every CPU).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "lib/lanes.h"
#include "lib/reflect.h"

extern char** environ;

namespace {

const u32 kBenchLanes = 4;

bool bench_engine_start(void) {
    static bool started = [] {
        // The engine starts once per process, with its own device and its own type tables:
        // after benchmarks that set up either (the whole suite's run) it cannot start here.
        if (gpu_device() || type_registry.finalized) return false;
        const std::string folder = bench_temp_folder("host");
        if (!folder.empty()) setenv("LOCALAPPDATA", folder.c_str(), 1);
        static char a0[] = "bench", a1[] = "--lanes", a2[] = "4";
        static char* argv[] = {a0, a1, a2, nullptr};
        os_set_args(3, argv);
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        KxInitDesc desc = {};
        desc.width = 1280;
        desc.height = 720;
        desc.dpi_scale = 1.0f;
        desc.headless = 1;
        desc.temp_arena_size = 1 << 24;  // the game's UI reads its font's kerning into scratch
        return kx_init(&desc) != 0;
    }();
    return started;
}

void BM_KxFrameEmptyHook(benchmark::State& state) {
    if (!bench_engine_start()) {
        state.SkipWithError("the engine did not start (it starts once per process: run with --benchmark_filter=KxFrame)");
        return;
    }
    BenchWall wall;
    for (auto _ : state) kx_frame(0.001f);
    bench_ratio(state, "host/frame with an empty hook, 4 lanes", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed(state.iterations());
}

LaneBarrier g_loop_barrier;
volatile u32 g_loop_run;

// The lanes' side of the plain loop: the frame-start wait, then the all-lane wait.
void loop_lane(void) {
    for (;;) {
        lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
        if (!__atomic_load_n(&g_loop_run, __ATOMIC_ACQUIRE)) break;
        lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
    }
}

void BM_TwoBarrierLoop(benchmark::State& state) {
    __atomic_store_n(&g_loop_run, 1, __ATOMIC_RELEASE);
    std::vector<std::thread> lanes;
    for (u32 i = 1; i < kBenchLanes; ++i) lanes.emplace_back(loop_lane);
    BenchWall wall;
    for (auto _ : state) {
        lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
        lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
    }
    const double seconds = wall.seconds_per_iteration(state);
    __atomic_store_n(&g_loop_run, 0, __ATOMIC_RELEASE);
    lane_barrier_wait_all(&g_loop_barrier, kBenchLanes);
    for (std::thread& t : lanes) t.join();
    bench_ratio(state, "host/frame with an empty hook, 4 lanes", BENCH_PEER, seconds);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_KxFrameEmptyHook)->UseRealTime();
BENCHMARK(BM_TwoBarrierLoop)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// The idle program

// The program builds its attract race's world before it comes to rest (some 10 s on a busy
// machine); the measurement starts after that (after 1 s in a quick run, which checks only that the
// program runs and ends cleanly).
const double kIdleMeasureSeconds = 5.0;
double idle_start_seconds(void) { return bench_quick() ? 1.0 : 20.0; }

double clock_seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

std::string program_beside_this_one(const char* name) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / name).string();
}

// Runs the program as ./run.sh does (the watchdog on) with the extra arguments, its per-user folder
// in a fresh temporary folder and its output discarded; returns the share of one core it used over
// the measured time, or a negative value (with the reason) when it could not be run or did not end
// cleanly on SIGINT within 10 s (it is then killed).
double idle_program_cpu_share(const std::vector<std::string>& extra, std::string* why) {
    const std::string program = program_beside_this_one("dravella");
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        *why = "dravella is not built beside bench";
        return -1.0;
    }
    char pattern[] = "/tmp/kx_bench_host_XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (!folder) {
        *why = "no temporary folder";
        return -1.0;
    }
    // The lane count comes from the arguments alone (KX_LANES would take the place of automatic).
    std::vector<std::string> env_text = {std::string("LOCALAPPDATA=") + folder};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LOCALAPPDATA=", 0) != 0 && entry.rfind("KX_LANES=", 0) != 0) env_text.push_back(entry);
    }
    std::vector<char*> envp, argv;
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program};
    args.insert(args.end(), extra.begin(), extra.end());
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    double share = -1.0;
    if (spawned != 0) {
        *why = "could not start dravella";
    } else {
        clockid_t child_clock;
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_start_seconds()));
        if (clock_getcpuclockid(pid, &child_clock) == 0) {
            const double cpu0 = clock_seconds(child_clock), wall0 = clock_seconds(CLOCK_MONOTONIC);
            std::this_thread::sleep_for(std::chrono::duration<double>(kIdleMeasureSeconds));
            const double cpu1 = clock_seconds(child_clock), wall1 = clock_seconds(CLOCK_MONOTONIC);
            share = (cpu1 - cpu0) / (wall1 - wall0);
        } else {
            *why = "the child's CPU clock cannot be read";
        }
        kill(pid, SIGINT);
        int status = 0;
        pid_t ended = 0;
        for (u32 tries = 0; tries < 1000 && ended == 0; ++tries) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (ended <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *why = "dravella did not end cleanly on SIGINT";
            share = -1.0;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return share;
}

void BM_IdleWindowProgram(benchmark::State& state) {
    const i64 lanes = state.range(0);
    std::vector<std::string> args;
    if (lanes > 0) args.insert(args.end(), {"--lanes", std::to_string(lanes)});
    double share = 0.0;
    for (auto _ : state) {
        std::string why;
        share = idle_program_cpu_share(args, &why);
        if (share < 0.0) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(share * kIdleMeasureSeconds);
    }
    state.counters["cpu_of_one_core"] = share;
}

BENCHMARK(BM_IdleWindowProgram)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
