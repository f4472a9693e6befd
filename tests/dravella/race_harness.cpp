/*
 * Runs one autopiloted race of the game without a renderer and records what a reproducible run
 * should repeat. race_run starts the engine, waits for the scene's developer switches, turns on
 * play and autopilot with the setup's seed, asks for a world, then steps fixed 1/60 s frames
 * through race_frame. On every frame it hashes each racing slot's DvCar and DvPod into that slot's
 * running hash and appends it to a frame-major chain. The file-scope flags and timing tables are
 * set by race_run and read by race_frame and the timed system wrappers. race_outcome_save and
 * race_outcome_load move an outcome through a file so that separate processes can compare runs
 * with race_chain_difference and race_results_text.
 */
#include "race_harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "dravella_test_support.h"
#include "dravella/dravella.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "os/os_files.h"

// ---- Hash ----

static inline void race_mum(uint64_t* a, uint64_t* b) {
    // Takes the full 128-bit product of the two words and writes it back into both: the low half
    // into a, the high half into b.
    const __uint128_t r = (__uint128_t)*a * *b;
    *a = (uint64_t)r;
    *b = (uint64_t)(r >> 64);
}
// Folds the 128-bit product into 64 bits by xoring its halves.
static inline uint64_t race_mix(uint64_t a, uint64_t b) {
    race_mum(&a, &b);
    return a ^ b;
}
// Reads 8 bytes at any alignment in the machine's byte order, so hashes compare only between
// machines of the same byte order.
static inline uint64_t race_r8(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
// Reads 4 bytes, widened so that callers can shift the result left by 32.
static inline uint64_t race_r4(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Hash of n bytes under seed. race_run chains calls by passing the previous hash as the seed, so a
// result depends on every earlier input and its order; with n 0 it still depends on the seed and
// n.
uint64_t race_hash(const void* data, size_t n, uint64_t seed) {
    static const uint64_t s0 = 0xa0761d6478bd642full, s1 = 0xe7037ed1a0b428dbull, s2 = 0x8ebc6af09c88c6e3ull,
                          s3 = 0x589965cc75374cc3ull;
    const uint8_t* p = (const uint8_t*)data;
    seed ^= race_mix(seed ^ s0, s1);
    uint64_t a, b;
    if (n <= 16) {
        if (n >= 4) {
            // For 4 to 16 bytes, four 4-byte reads cover every byte, overlapping where needed:
            // with n 12 the offset (n >> 3) << 2 is 4, so the reads start at 0, 4, 8 and 4; with n
            // 4 it is 0 and all four read the same word.
            a = (race_r4(p) << 32) | race_r4(p + ((n >> 3) << 2));
            b = (race_r4(p + n - 4) << 32) | race_r4(p + n - 4 - ((n >> 3) << 2));
        } else if (n > 0) {
            // For 1 to 3 bytes, the first, middle and last byte; with n 1 all three are p[0].
            a = ((uint64_t)p[0] << 16) | ((uint64_t)p[n >> 1] << 8) | p[n - 1];
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        size_t i = n;
        // Above 48 bytes, three separate states each take 16 of every 48 bytes and are xored
        // together afterwards.
        if (i > 48) {
            uint64_t see1 = seed, see2 = seed;
            do {
                seed = race_mix(race_r8(p) ^ s1, race_r8(p + 8) ^ seed);
                see1 = race_mix(race_r8(p + 16) ^ s2, race_r8(p + 24) ^ see1);
                see2 = race_mix(race_r8(p + 32) ^ s3, race_r8(p + 40) ^ see2);
                p += 48;
                i -= 48;
            } while (i > 48);
            seed ^= see1 ^ see2;
        }
        // Takes 16-byte blocks until 1 to 16 bytes remain.
        while (i > 16) {
            seed = race_mix(race_r8(p) ^ s1, race_r8(p + 8) ^ seed);
            i -= 16;
            p += 16;
        }
        // The last 16 bytes of the input, reaching back into bytes already mixed when fewer than
        // 16 remain: with n 20 the loop takes bytes 0 to 15, then a and b read bytes 0 to 7 and 12
        // to 19.
        a = race_r8(p + i - 16);
        b = race_r8(p + i - 8);
    }
    a ^= s1;
    b ^= seed;
    race_mum(&a, &b);
    // n enters the final mix, so inputs of different lengths separate even where their read words
    // agree.
    return race_mix(a ^ s0 ^ n, b ^ s1);
}

// ---- The game ----

static EcsWorld* race_world(void) { return ((DvGameState*)kx_app_get()->game_state)->world; }

template <typename T>
static T* race_singleton(const char* name) {
    EcsWorld* w = race_world();
    return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
}

// Scans every live entity for the first carrying DvDevSwitches; null until the scene has created
// one.
DvDevSwitches* race_switches(void) {
    EcsWorld* w = race_world();
    const EcsComponentId id = ECS_COMPONENT_REGISTER(w, DvDevSwitches);
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e)
        if (ecs_entity_is_alive(w, e) && ecs_get(w, e, id)) return (DvDevSwitches*)ecs_get(w, e, id);
    return nullptr;
}

// What the frame would wait for before a race may start, and the intro's hold, until the frame
// does them itself: the combat set-up and the audio are taken as ready, and the intro ends as it
// does when the announcer fails.
static bool race_items_off = false;
// When set, race_frame skips race_before_frame, so the game's own readiness and intro paths decide
// when the race starts.
static bool race_end_to_end = false;

static void race_before_frame(void) {
    // Each singleton may not exist yet in early frames, so each is tested before use.
    if (DvCombat* combat = race_singleton<DvCombat>("DvCombat")) {
        combat->spawned = 1;
        combat->items_off = race_items_off ? 1 : 0;
    }
    if (DvAudio* audio = race_singleton<DvAudio>("DvAudio")) audio->stream_started = 1;
    if (DvFlow* flow = race_singleton<DvFlow>("DvFlow")) flow->intro_active = flow->lobby_hold;
}

// Length of one frame; race_run also turns frame counts into simulated seconds with it.
static const double kRaceFrame = 1.0 / 60.0;

// Always advances the game by exactly one fixed frame, whatever wall time passes.
void race_frame(void) {
    if (!race_end_to_end) race_before_frame();
    kx_frame((float)kRaceFrame);
}

// Wall clock for the timing fields only; nothing from it enters a hash.
static double race_now(void) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Step timing ----

// The fixed step's systems; the first two are the combat and style steps.
static const char* const kRaceStepSystems[] = {"dv_combat_step",  "dv_style_step",      "dv_pod_step",
                                               "dv_trial_seats",  "dv_pod_contacts",    "dv_pod_environment",
                                               "dv_race_step",    "dv_trial_record"};
enum { RACE_STEP_SYSTEMS = sizeof kRaceStepSystems / sizeof kRaceStepSystems[0] };
// The original bodies of the timed systems, in the order of kRaceStepSystems.
static EcsSystemFn race_step_bodies[RACE_STEP_SYSTEMS];
// Summed nanoseconds per timed system; atomic, so additions made from different threads cannot be
// lost.
static std::atomic<uint64_t> race_step_ns[RACE_STEP_SYSTEMS];

// K picks the saved body and the counter, so each timed system gets its own wrapper function.
template <int K>
static void race_timed_body(EcsIter* it) {
    const auto start = std::chrono::steady_clock::now();
    race_step_bodies[K](it);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    race_step_ns[K] += (uint64_t)ns.count();
}

template <int... K>
static void race_time_steps(EcsWorld* w, std::integer_sequence<int, K...>) {
    // One wrapper per name; the body != wrappers[k] test keeps a second call from saving a wrapper
    // as the original, which would make the wrapper call itself.
    static const EcsSystemFn wrappers[] = {race_timed_body<K>...};
    // Walks the world's systems until ecs_system_at returns null.
    for (u32 i = 0; EcsSystem* sys = ecs_system_at(w, i); ++i)
        for (u32 k = 0; k < RACE_STEP_SYSTEMS; ++k)
            if (sys->name && strcmp(sys->name, kRaceStepSystems[k]) == 0 && sys->body != wrappers[k]) {
                race_step_bodies[k] = sys->body;
                sys->body = wrappers[k];
            }
}

// Returns false only when the race never started (message says why); a started race returns true,
// with out->finished false and a message when some slot did not finish within the limit.
bool race_run(const RaceSetup& setup, RaceOutcome* out) {
    *out = RaceOutcome();
    // An empty data folder keeps the current directory.
    if (!setup.data_folder.empty() && chdir(setup.data_folder.c_str()) != 0) {
        out->message = "race: cannot enter the data folder " + setup.data_folder;
        return false;
    }
    const double load_start = race_now();
    if (!dv_engine_start(setup.lanes)) {
        out->message = "race: the engine did not start";
        return false;
    }
    kx_set_lane_teams(setup.lane_teams);
    DvGameState* g = (DvGameState*)kx_app_get()->game_state;
    // No camera: the frame skips the renderer's frame.
    const EcsEntity camera = ecs_query_get_singleton_entity(g->camera_query);
    if (camera) ecs_entity_delete(race_world(), camera);

    // The scene brings the switches; the world is chosen before it is built.
    DvDevSwitches* sw = nullptr;
    // At most 600 frames (ten simulated seconds) for the scene to bring its switches.
    for (uint32_t i = 0; i < 600 && !(sw = race_switches()); ++i) race_frame();
    if (!sw) {
        out->message = "race: the scene brought no developer switches";
        return false;
    }
    // Set once the switches exist and before the world is requested, so the build and the race use
    // this seed and the autopilot.
    sw->play = 1;
    sw->autopilot = 1;
    sw->seed = setup.seed;
    race_items_off = setup.items_off;
    race_end_to_end = setup.end_to_end;
    if (setup.time_steps) race_time_steps(race_world(), std::make_integer_sequence<int, RACE_STEP_SYSTEMS>());
    DvCircuits* circuits = race_singleton<DvCircuits>("DvCircuits");
    // Both fields take the world, so selection moves to it without a menu.
    circuits->requested = circuits->pending = setup.world;

    DvFlow* flow = race_singleton<DvFlow>("DvFlow");
    const DvStandings* standings = race_singleton<DvStandings>("DvStandings");
    // The world builds and the race begins (the countdown); 100 simulated minutes at most.
    // Left to itself the game may wait for something that never comes: ten simulated minutes.
    const uint32_t wait_limit = setup.end_to_end ? 36000 : 360000;
    uint32_t waited = 0;
    for (; waited < wait_limit; ++waited) {
        // Started means the flow is at the countdown or later, the current world is the one asked
        // for, and the standings' first entry holds an entity.
        if (flow->state >= DV_FLOW_COUNTDOWN && circuits->current == setup.world && standings->entries[0].entity) break;
        race_frame();
    }
    out->load_wall_seconds = race_now() - load_start;
    // waited reaches the limit only when no frame met the start condition.
    if (waited == wait_limit) {
        char m[160];
        snprintf(m, sizeof m, "race: world %u did not start a race (flow state %u, world %u)", setup.world, flow->state,
                 circuits->current);
        out->message = m;
        return false;
    }
    out->started = true;

    EcsWorld* w = race_world();
    const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar);
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    const EcsComponentId progress_id = ECS_COMPONENT_REGISTER(w, DvRaceProgress);
    EcsEntity pods[RACE_PODS] = {};
    // Captured once, so slot s names the same entity for the whole race even as the standings
    // reorder.
    for (uint32_t s = 0; s < RACE_PODS; ++s) pods[s] = standings->entries[s].entity;

    uint64_t links[RACE_PODS] = {};
    // With limit_s 300 this is 18000 + 600 = 18600 frames; the + 0.5 rounds to the nearest frame.
    const uint32_t limit = (uint32_t)(setup.limit_s * 60.0 + 0.5) + 600;  // the countdown on top
    const double race_start = race_now();
    const uint64_t solo_start = kx_solo_frames();
    // Cleared here so that frames spent loading do not count towards the step timings.
    for (uint32_t k = 0; k < RACE_STEP_SYSTEMS; ++k) race_step_ns[k] = 0;
    DvCombat* combat = race_singleton<DvCombat>("DvCombat");
    bool all = false;
    for (uint32_t f = 0; f < limit && !all; ++f) {
        race_frame();
        out->frames += 1;
        if (flow->state == DV_FLOW_COUNTDOWN) {
            out->countdown_frames += 1;
            if (flow->announcer_done && flow->intro_active == flow->lobby_hold) out->announcer_released = true;
        }
        if (f == 0 && combat) {  // the layout is made by now: its mines, and the rolls its generator gives
            for (uint32_t m = 0; m < DV_COMBAT_COURSE_MINES; ++m)
                out->mines_hash = race_hash(combat->mines[m].position, sizeof combat->mines[m].position, out->mines_hash);
            // A copy, so drawing the eight rolls leaves the game's generator where it was.
            Rng rolls = combat->rng;
            for (uint32_t r = 0; r < 8; ++r) out->rolls[r] = dv_item_roll(&rolls, 4);
        }
        // Starts true; any slot without a finished progress clears it.
        all = true;
        for (uint32_t s = 0; s < RACE_PODS; ++s) {
            const DvCar* car = pods[s] ? (const DvCar*)ecs_get(w, pods[s], car_id) : nullptr;
            const DvPod* pod = pods[s] ? (const DvPod*)ecs_get(w, pods[s], pod_id) : nullptr;
            const DvRaceProgress* p = pods[s] ? (const DvRaceProgress*)ecs_get(w, pods[s], progress_id) : nullptr;
            // Each slot's hash is seeded by its previous value, so it depends on every earlier
            // frame; a slot missing either component keeps its value but is still appended.
            if (car && pod) {
                links[s] = race_hash(car, sizeof *car, links[s]);
                links[s] = race_hash(pod, sizeof *pod, links[s]);
            }
            // The chain grows by RACE_PODS entries per frame, frame-major, which
            // race_chain_difference relies on.
            out->chain.push_back(links[s]);
            if (!p || p->phase != DV_RACE_FINISHED) all = false;
        }
        // A false from the callback ends the run at once and leaves it unfinished.
        if (setup.on_frame && !setup.on_frame(w, pods)) {
            all = false;
            break;
        }
    }
    out->wall_seconds = race_now() - race_start;
    out->solo_frames = (uint32_t)(kx_solo_frames() - solo_start);
    if (const DvAudio* audio = dv_audio_get(w)) out->audio_started = audio->stream_started != 0;
    if (combat) {
        out->pickups = combat->pickups;
        out->uses = combat->uses;
        out->hits = combat->hits;
    }
    for (uint32_t k = 0; k < RACE_STEP_SYSTEMS; ++k) {
        const double seconds = (double)race_step_ns[k].load() * 1e-9;
        out->fixed_step_seconds += seconds;
        // The first two timed systems are the combat and style steps.
        if (k < 2) out->combat_style_seconds += seconds;
    }
    out->sim_seconds = out->frames * kRaceFrame;
    // Summarises the race in one word: the hash of every slot's last running hash.
    out->final_hash = race_hash(links, sizeof links, 0);
    for (uint32_t s = 0; s < RACE_PODS; ++s) {
        RacePod* r = &out->pods[s];
        const DvRaceProgress* p = pods[s] ? (const DvRaceProgress*)ecs_get(w, pods[s], progress_id) : nullptr;
        const DvPod* pod = pods[s] ? (const DvPod*)ecs_get(w, pods[s], pod_id) : nullptr;
        r->finished = p && p->phase == DV_RACE_FINISHED;
        r->finish_time = p ? p->finish_time : 0.0;
        r->best_lap = p ? p->best_lap : 0.0;
        r->pace = pod ? pod->pace : 0.0f;
        // The standings' rank, replaced by the harness's own place below.
        r->place = standings->entries[s].rank;
    }
    // Places: finished pods by their finish time, ties to the lower slot.
    uint32_t order[RACE_PODS];
    for (uint32_t s = 0; s < RACE_PODS; ++s) order[s] = s;
    // Insertion sort that swaps only for a finished slot behind an unfinished one or a strictly
    // earlier finish, so ties and unfinished slots keep slot order: slots 0, 1, 2 finishing at 90
    // s, never and 80 s give the order 2, 0, 1.
    for (uint32_t i = 1; i < RACE_PODS; ++i)
        for (uint32_t j = i; j > 0; --j) {
            const RacePod& a = out->pods[order[j - 1]];
            const RacePod& b = out->pods[order[j]];
            const bool swap = (b.finished && !a.finished) ||
                              (a.finished && b.finished && b.finish_time < a.finish_time);
            if (!swap) break;
            const uint32_t t = order[j - 1];
            order[j - 1] = order[j];
            order[j] = t;
        }
    for (uint32_t i = 0; i < RACE_PODS; ++i) {
        out->order[i] = order[i];
        // Places count from 1.
        out->pods[order[i]].place = i + 1;
    }
    // The held frames run after the results are taken and record nothing but their mean wall time.
    if (setup.held_frames) {
        flow->sim_hold = 1;
        const double held_start = race_now();
        for (uint32_t f = 0; f < setup.held_frames; ++f) race_frame();
        out->held_frame_seconds = (race_now() - held_start) / setup.held_frames;
        flow->sim_hold = 0;
    }
    // Finished only when every slot finished.
    out->finished = all;
    if (!all) {
        std::string left;
        for (uint32_t s = 0; s < RACE_PODS; ++s)
            if (!out->pods[s].finished) left += (left.empty() ? "" : ", ") + std::to_string(s);
        char m[200];
        snprintf(m, sizeof m, "race: world %u seed %u: slots %s did not finish within %.0f simulated seconds",
                 setup.world, setup.seed, left.c_str(), setup.limit_s);
        out->message = m;
    }
    return true;
}

// ---- Results ----

std::string race_results_text(const RaceOutcome& o) {
    std::string text;
    char line[200];
    for (uint32_t i = 0; i < RACE_PODS; ++i) {
        const uint32_t s = o.order[i];
        const RacePod& p = o.pods[s];
        // %a prints the times exactly, so the texts of bit-identical races compare equal; the
        // decimal copies are for reading.
        if (p.finished) {
            snprintf(line, sizeof line, "place %u slot %u finish %a best %a (%.3f s, best lap %.3f s)\n", i + 1, s,
                     p.finish_time, p.best_lap, p.finish_time, p.best_lap);
        } else {
            snprintf(line, sizeof line, "place %u slot %u did not finish\n", i + 1, s);
        }
        text += line;
    }
    // The final hash as 16 hex digits.
    snprintf(line, sizeof line, "hash %016llx\n", (unsigned long long)o.final_hash);
    return text + line;
}

std::string race_chain_difference(const RaceOutcome& a, const RaceOutcome& b) {
    // Compares the common prefix; entry i belongs to frame i / RACE_PODS and slot i % RACE_PODS.
    const size_t n = a.chain.size() < b.chain.size() ? a.chain.size() : b.chain.size();
    for (size_t i = 0; i < n; ++i) {
        if (a.chain[i] == b.chain[i]) continue;
        char m[120];
        snprintf(m, sizeof m, "first difference at frame %zu, slot %zu", i / RACE_PODS, i % RACE_PODS);
        return m;
    }
    // Equal prefixes but different lengths: one race ran more frames. Equal chains give an empty
    // string.
    if (a.chain.size() != b.chain.size()) {
        char m[120];
        snprintf(m, sizeof m, "one race ran %zu frames, the other %zu", a.chain.size() / RACE_PODS,
                 b.chain.size() / RACE_PODS);
        return m;
    }
    return "";
}

// ---- Files ----

namespace {
// Written and read as raw bytes, followed by the message bytes and then the chain words, so a file
// reads back only with this same struct layout.
struct RaceFileHead {
    uint32_t started, finished, frames, solo_frames, message_size;
    double sim_seconds, wall_seconds, load_wall_seconds, held_frame_seconds;
    RacePod pods[RACE_PODS];
    uint32_t order[RACE_PODS];
    uint64_t final_hash;
    uint64_t mines_hash;
    uint32_t rolls[8];
    uint32_t pickups, uses, hits, countdown_frames;
    uint32_t announcer_released, audio_started;
    double combat_style_seconds, fixed_step_seconds;
    uint64_t chain_size;
};
}  // namespace

bool race_outcome_save(const RaceOutcome& o, const std::string& path) {
    RaceFileHead h = {};
    h.started = o.started;
    h.finished = o.finished;
    h.frames = o.frames;
    h.solo_frames = o.solo_frames;
    // Stored so the loader knows how many message bytes follow the head.
    h.message_size = (uint32_t)o.message.size();
    h.sim_seconds = o.sim_seconds;
    h.wall_seconds = o.wall_seconds;
    h.load_wall_seconds = o.load_wall_seconds;
    h.held_frame_seconds = o.held_frame_seconds;
    memcpy(h.pods, o.pods, sizeof h.pods);
    memcpy(h.order, o.order, sizeof h.order);
    h.final_hash = o.final_hash;
    h.mines_hash = o.mines_hash;
    memcpy(h.rolls, o.rolls, sizeof h.rolls);
    h.pickups = o.pickups;
    h.uses = o.uses;
    h.hits = o.hits;
    h.countdown_frames = o.countdown_frames;
    h.announcer_released = o.announcer_released;
    h.audio_started = o.audio_started;
    h.combat_style_seconds = o.combat_style_seconds;
    h.fixed_step_seconds = o.fixed_step_seconds;
    h.chain_size = o.chain.size();
    // Test processes running at once may store one outcome: the file layer's replacement keeps
    // each write whole.
    std::string bytes((const char*)&h, sizeof h);
    bytes += o.message;
    bytes.append((const char*)o.chain.data(), o.chain.size() * sizeof(uint64_t));
    return os_write_file(path.c_str(), bytes.data(), bytes.size());
}

bool race_outcome_load(RaceOutcome* o, const std::string& path) {
    *o = RaceOutcome();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    RaceFileHead h = {};
    // Sizes are bounded before anything is resized, so a damaged head cannot ask for an outsized
    // allocation.
    bool ok = fread(&h, sizeof h, 1, f) == 1 && h.message_size < 4096 && h.chain_size < (1ull << 28);
    if (ok) {
        o->message.resize(h.message_size);
        o->chain.resize(h.chain_size);
        ok = fread(o->message.data(), 1, h.message_size, f) == h.message_size &&
             fread(o->chain.data(), sizeof(uint64_t), h.chain_size, f) == h.chain_size;
    }
    fclose(f);
    // On a short read the head fields are not copied into the outcome.
    if (!ok) return false;
    o->started = h.started;
    o->finished = h.finished;
    o->frames = h.frames;
    o->solo_frames = h.solo_frames;
    o->sim_seconds = h.sim_seconds;
    o->wall_seconds = h.wall_seconds;
    o->load_wall_seconds = h.load_wall_seconds;
    o->held_frame_seconds = h.held_frame_seconds;
    memcpy(o->pods, h.pods, sizeof h.pods);
    memcpy(o->order, h.order, sizeof h.order);
    o->final_hash = h.final_hash;
    o->mines_hash = h.mines_hash;
    memcpy(o->rolls, h.rolls, sizeof o->rolls);
    o->pickups = h.pickups;
    o->uses = h.uses;
    o->hits = h.hits;
    o->countdown_frames = h.countdown_frames;
    // Stored as words; any nonzero value reads back as true.
    o->announcer_released = h.announcer_released != 0;
    o->audio_started = h.audio_started != 0;
    o->combat_style_seconds = h.combat_style_seconds;
    o->fixed_step_seconds = h.fixed_step_seconds;
    return true;
}
