// The headless race check: one whole race of the game, unattended, with every pod driven by the AI,
// on the stand-in GPU device without a window, at a fixed frame step of 1/60 s (never the wall
// clock). Shared by the race tests and the race benchmark; it uses no test framework.
//
// A race runs in a process of its own: the engine starts once per process (race_run starts it),
// so callers fork a child per race. The child needs the game's data in its working folder, the
// build folder (race_run changes into `data_folder`).
//
// What a race yields: every pod's finish, its place, finish time and best lap, and a hash chain of
// every pod's `DvCar` and `DvPod` after every frame. Two runs of the same world and seed must give
// the same bits, on any number of lanes.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

enum { RACE_PODS = 8 };

struct EcsWorld;

struct RaceSetup {
    uint32_t world = 0;
    uint32_t seed = 1;
    uint32_t lanes = 1;
    // Which lanes run each frame (KxLaneTeams): by default the team follows the work, as in the
    // program.
    uint32_t lane_teams = 0;
    uint32_t laps = 3;
    double limit_s = 900.0;  // simulated seconds of racing before the check gives up
    std::string data_folder;  // where the game's data lies (the build folder)
    uint32_t held_frames = 0;  // after the race, frames timed with the simulation held (no fixed steps)
    bool items_off = false;    // the race menu's items toggle: no pickups and no items
    bool time_steps = false;   // time the fixed step's systems (combat and style against the rest)
    // The game alone, as a player would start it: nothing is marked ready and the introduction is
    // not ended by the harness, so the combat set-up, the audio and the announcer must let the
    // race start by themselves.
    bool end_to_end = false;
    // When set, called after every frame of the race (countdown included) with the game's world
    // and the pods' entities by slot; returning false ends the race there (it then counts as not
    // finished).
    std::function<bool(EcsWorld* world, const uint64_t pods[RACE_PODS])> on_frame;
};

struct RacePod {
    uint32_t finished = 0;
    uint32_t place = 0;  // 1-based
    double finish_time = 0.0;
    double best_lap = 0.0;
    float pace = 0.0f;
};

struct RaceOutcome {
    bool started = false;     // the world was built and the race began
    bool finished = false;    // every pod finished within the limit
    std::string message;      // why the race failed, else empty
    uint32_t frames = 0;      // frames run since the race began
    uint32_t solo_frames = 0; // of those, frames the main lane ran alone
    double sim_seconds = 0.0; // simulated seconds since the race began
    double wall_seconds = 0.0;       // wall time of those frames
    double load_wall_seconds = 0.0;  // wall time of the world build before them
    double held_frame_seconds = 0.0; // wall time of one frame with the simulation held
    RacePod pods[RACE_PODS];
    uint32_t order[RACE_PODS] = {};  // slots by place
    uint64_t final_hash = 0;
    uint64_t mines_hash = 0;   // the course mines of the race's combat layout
    uint32_t rolls[8] = {};    // the first item rolls (place 4) the race's combat generator would give
    uint32_t pickups = 0, uses = 0, hits = 0;  // combat counters at the end of the race
    double combat_style_seconds = 0.0;  // with time_steps: wall time in the combat and style steps
    double fixed_step_seconds = 0.0;    // with time_steps: wall time in all fixed-step systems
    uint32_t countdown_frames = 0;  // frames the flow spent in the countdown
    bool announcer_released = false;  // in the countdown the announcer was done and the intro let go
    bool audio_started = false;       // the game audio's engine stream started by itself
    std::vector<uint64_t> chain;  // per frame, one link per slot: frames x RACE_PODS
};

struct DvDevSwitches;

// Inside a process whose engine runs: the developer switches the scene brought (null until then).
DvDevSwitches* race_switches(void);
// One frame of 1/60 s, with what the check takes as ready before it (the combat set-up and the
// audio stream) and the race introduction ended, as the frame does when the announcer fails.
void race_frame(void);

// Inside a fresh process: starts the engine headless on `setup.lanes` lanes, builds the world, runs
// the race and fills `out`. False when the engine or the world could not start (out->message says).
bool race_run(const RaceSetup& setup, RaceOutcome* out);

// The results as stored in the expected file: one line per place, then the final hash.
std::string race_results_text(const RaceOutcome& o);
// Empty when both chains agree frame by frame; else names the first frame and slot that differ.
std::string race_chain_difference(const RaceOutcome& a, const RaceOutcome& b);

// An outcome to and from a file (a child hands it back to the parent this way).
bool race_outcome_save(const RaceOutcome& o, const std::string& path);
bool race_outcome_load(RaceOutcome* o, const std::string& path);

// 64-bit hash of `n` bytes with `seed` (wyhash's mixing).
uint64_t race_hash(const void* data, size_t n, uint64_t seed);
