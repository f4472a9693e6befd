// Engine start-up and the engine frame: kx_init on 1, 2 and 4 lanes, the lockstep frame, input
// hand-over, quit requests, the device-pixel-ratio cap and the refusals of start-up.
#include "engine/host/kx_engine.h"

#include <dirent.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_device.h"
#include "engine/host/engine_hooks.h"
#include "engine/host/kx_entry.h"
#include "host_test_support.h"
#include "lib/lanes.h"
#include "lib/reflect.h"
#include "os/os.h"
#include "os/os_entity.h"

namespace {

// Counts the entries of /proc/self/task other than "." and "..", one per thread of the process,
// and returns 0 if the directory cannot be opened; the tests take its value before and after
// kx_init, so the difference is the number of threads kx_init started.
u32 task_count(void) {
    u32 n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') ++n;
    if (d) closedir(d);
    return n;
}

// A zeroed description for 1280 x 720 at scale 1 with a 1 MiB temp arena and headless set to 2;
// the first test expects the app to report headless as 1 for it, and tests change single fields of
// the returned copy before kx_init.
KxInitDesc headless_desc(void) {
    KxInitDesc d = {};
    d.width = 1280;
    d.height = 720;
    d.dpi_scale = 1.0f;
    d.headless = 2;
    d.temp_arena_size = 1 << 20;
    return d;
}

// Arguments that live for the child's life.
void set_args(std::vector<std::string> args) {
    // Both vectors are heap objects that are never deleted, so the char pointers handed to
    // os_set_args stay valid until the child exits; each call replaces the texts and rebuilds
    // argv, ending it with a null entry.
    static std::vector<std::string>* kept = new std::vector<std::string>();
    static std::vector<char*>* argv = new std::vector<char*>();
    *kept = std::move(args);
    argv->clear();
    // argv points into the strings now held by kept, so kept must get its new contents before argv
    // is rebuilt.
    for (std::string& s : *kept) argv->push_back(s.data());
    argv->push_back(nullptr);
    os_set_args((int)kept->size(), argv->data());
}

// One way of choosing the lane count and the count it must give; the cases check the order of
// precedence: a --lanes value, then KX_LANES when --lanes has no value, then the configured lanes,
// then the automatic choice, which is 1 in a child given one CPU.
struct LaneCase {
    const char* name;
    std::vector<std::string> args;
    const char* env_lanes;  // KX_LANES, null: unset
    i32 config_lanes;
    u32 lanes;
};

TEST(KxEngine, StartsAndRunsFramesInLockstepOnEveryLane) {
    const LaneCase cases[] = {
        {"one lane", {"game", "--lanes", "1"}, nullptr, 0, 1},
        {"two lanes", {"game", "--lanes", "2"}, nullptr, 0, 2},
        {"four lanes", {"game", "--lanes", "4"}, nullptr, 0, 4},
        {"--lanes last falls back to KX_LANES", {"game", "--lanes"}, "2", 4, 2},
        {"then to the configuration", {"game", "--lanes"}, nullptr, 4, 4},
        {"then automatic", {"game", "--lanes"}, nullptr, 0, 1},
    };
    for (const LaneCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in its own child process on one CPU, so the arguments, environment and
        // engine globals of one case cannot reach the next.
        ChildResult r = run_child(1, [&c] {
            set_args(c.args);
            if (c.env_lanes) {
                setenv("KX_LANES", c.env_lanes, 1);
            } else {
                unsetenv("KX_LANES");
            }
            // Static so that the configuration kx_app_config points to outlives the lambda for as
            // long as the engine may read it.
            static KxAppConfig config = {};
            config.lanes = c.config_lanes;
            kx_app_config = &config;
            test_game().state_size = 64;
            os_init();
            // Taken after os_init, so any thread os_init starts is not counted as one kx_init
            // started.
            const u32 before = task_count();
            KxInitDesc desc = headless_desc();
            CHILD_CHECK(kx_init(&desc));
            const u32 lanes = kx_lane_plan()->lane_count;
            CHILD_CHECK(lanes == c.lanes);
            CHILD_CHECK(kx_lane_plan()->thread_count == lanes);  // one CPU: no task workers
            CHILD_CHECK(task_count() - before == lanes - 1);     // one lane: no thread at all
            CHILD_CHECK(test_game().register_calls == 1);
            CHILD_CHECK(type_table_get("JointPose") != nullptr);  // the engine's types come first
            // The init hook runs once on each of the first lanes and never on the others, and no
            // frame runs during kx_init.
            for (u32 l = 0; l < KX_MAX_LANES; ++l) CHILD_CHECK(test_game().init_calls[l] == (l < lanes ? 1u : 0u));
            for (u32 l = 0; l < KX_MAX_LANES; ++l) CHILD_CHECK(test_game().frame_calls[l] == 0);
            KxApp* app = kx_app_get();
            CHILD_CHECK(app && app->game_state == test_game().state_at_init_pointer && app->game_state_size == 64);
            // With no game_state in the description the engine supplies its own block, and every
            // byte the init hook saw was zero.
            for (u8 b : test_game().state_at_init) CHILD_CHECK(b == 0);  // the engine's block is zeroed
            CHILD_CHECK(app->width == 1280 && app->height == 720 && app->dpr == 1.0f && app->headless == 1);
            // Five frames of 0.016 s must leave frame at 5, dt at 0.016 and time at 5 x 0.016 =
            // 0.08 within 1e-6.
            for (u32 f = 0; f < 5; ++f) kx_frame(0.016f);
            for (u32 l = 0; l < lanes; ++l) CHILD_CHECK(test_game().frame_calls[l] == 5);
            CHILD_CHECK(test_game().lockstep_errors == 0);
            CHILD_CHECK(app->frame == 5 && app->dt == 0.016f);
            CHILD_CHECK(fabsf(app->time - 0.08f) < 1e-6f);
            CHILD_CHECK(kx_shutdown() == 0);
            CHILD_CHECK(kx_app_get() == nullptr && kx_lane_run_flag() == 0);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << r.output;
        // For two lanes the line is "Starting with 2 lanes of 2 threads", and it must appear
        // exactly once.
        const std::string line = "Starting with " + std::to_string(c.lanes) + " lanes of " + std::to_string(c.lanes) + " threads";
        EXPECT_EQ(r.count(line), 1u) << r.output;
    }
}

// The team of each frame, from frame costs given per team: how many of `frames` frames ran on
// one lane, and the team of the last one.
struct TeamRun {
    // The number of frames whose team was 1.
    u32 solo = 0;
    // The team of the final frame.
    u32 last = 0;
};
// Runs the team choice without the engine: each frame asks kx_lane_team_next for a team, which may
// only be 1 or every lane, then reports the cost the callback gives for that frame and team to
// kx_lane_team_done; at the end the state's own solo_frames must equal the count kept here.
TeamRun run_teams(u32 mode, u32 lanes, u32 frames, u64 (*cost)(u32 frame, u32 team)) {
    KxLaneTeamState s = {};
    s.mode = mode;
    TeamRun r;
    for (u32 f = 0; f < frames; ++f) {
        const u32 team = kx_lane_team_next(&s, lanes);
        EXPECT_TRUE(team == 1 || team == lanes);
        r.solo += team == 1;
        r.last = team;
        kx_lane_team_done(&s, lanes, team, cost(f, team));
    }
    EXPECT_EQ(s.solo_frames, r.solo);
    return r;
}

TEST(KxLaneTeams, TheFramesTeamFollowsTheWork) {
    struct Case {
        const char* name;
        u32 mode, lanes;
        u64 (*cost)(u32 frame, u32 team);
        // Bounds on how many of the 4,096 frames ran with a team of 1.
        u32 solo_min, solo_max;  // of 4,096 frames
        u32 last;
    };
    // In the first case 4,096 - 4,064 = 32 frames ran on all four lanes, the first window, and
    // none after it. In the growing case the first 2,048 frames give at least 2,048 - 32 = 2,016
    // solo frames, and at most 2,400 means the lanes return soon after the work grows. Alternation
    // puts exactly half of the frames on one lane, and a single lane makes every frame solo.
    const Case cases[] = {
        // Only the first window runs on every lane; a small frame then never tries them again.
        {"little work stays on one lane", KX_LANE_TEAMS_FOLLOW_WORK, 4,
         [](u32, u32 team) -> u64 { return team == 1 ? 100000 : 300000; }, 4064, 4064, 1},
        {"lanes that save less than a tenth lose to one", KX_LANE_TEAMS_FOLLOW_WORK, 4,
         [](u32, u32 team) -> u64 { return team == 1 ? 2000000 : 1900000; }, 3900, 4064, 1},
        // One lane is tried now and then, less and less often.
        {"lanes that save work keep the frames", KX_LANE_TEAMS_FOLLOW_WORK, 4,
         [](u32, u32 team) -> u64 { return team == 1 ? 8000000 : 2000000; }, 32, 160, 4},
        {"lanes that cost more go back to one", KX_LANE_TEAMS_FOLLOW_WORK, 4,
         [](u32, u32 team) -> u64 { return team == 1 ? 2000000 : 3000000; }, 3900, 4064, 1},
        // Small frames, then big ones that the lanes split: the lanes come back within ten windows.
        {"work that grows brings the lanes back", KX_LANE_TEAMS_FOLLOW_WORK, 4,
         [](u32 f, u32 team) -> u64 { return f < 2048 ? 200000 : team == 1 ? 8000000 : 2000000; }, 2016, 2400, 4},
        {"every lane every frame", KX_LANE_TEAMS_ALL, 4, [](u32, u32) -> u64 { return 1000; }, 0, 0, 4},
        {"two and two by turns", KX_LANE_TEAMS_ALTERNATE, 4, [](u32, u32) -> u64 { return 1000; }, 2048, 2048, 4},
        {"one lane has no other team", KX_LANE_TEAMS_FOLLOW_WORK, 1,
         [](u32, u32) -> u64 { return 8000000; }, 4096, 4096, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same 4,096 frames for every case, so the bounds above are comparable.
        const TeamRun r = run_teams(c.mode, c.lanes, 4096, c.cost);
        EXPECT_GE(r.solo, c.solo_min);
        EXPECT_LE(r.solo, c.solo_max);
        EXPECT_EQ(r.last, c.last);
    }
}

// Four lanes and frames of little work: after the first window the main lane runs the frames
// alone (its context holds one lane, so barriers, scopes and wide runs stay on it) while the other
// lanes sleep; asked for every lane again, they all come back; shutdown wakes and ends them. With a
// task worker beside two lanes, a wide run in a frame on one lane runs on the main lane alone.
TEST(KxEngine, FramesOfLittleWorkRunOnTheMainLaneAlone) {
    // lanes is the --lanes value and cpus the CPUs the child is given; with 2 lanes on 3 CPUs the
    // plan has more threads than lanes.
    struct Case {
        u32 lanes, cpus;
    };
    for (const Case c : {Case{4, 1}, Case{2, 3}}) {
        // Cases needing more CPUs than the machine offers are skipped.
        if (test_cpus_available() < c.cpus) continue;
        SCOPED_TRACE(c.lanes);
        ChildResult r = run_child(c.cpus, [c] {
            set_args({"game", "--lanes", std::to_string(c.lanes)});
            // Statics so the capture-free hook can reach them, and atomics because every lane's
            // thread increments them.
            static std::atomic<u32> seen_alone, seen_all, wide_calls[KX_MAX_LANES];
            test_game().on_frame = [](KxApp*, u32 lane) {
                // Lane 0 sorts each frame by the lane count its context sees: 1 in a solo frame,
                // the full count otherwise.
                if (lane == 0) (lane_count() == 1 ? seen_alone : seen_all)++;
                lane_barrier_all_current();
                // Counts by thread slot which threads ran the scope; in a solo frame only slot 0
                // does.
                lane_scope_run([](void*) { wide_calls[tctx_get()->slot]++; }, nullptr);
                lane_barrier_all_current();
            };
            KxInitDesc desc = headless_desc();
            CHILD_CHECK(kx_init(&desc));
            const u32 threads = kx_lane_plan()->thread_count;
            for (u32 f = 0; f < 200; ++f) kx_frame(0.01f);
            CHILD_CHECK(test_game().frame_calls[0] == 200);
            // Of the 200 frames, the first 32 ran on every lane and the other 168 on lane 0 alone,
            // which kx_solo_frames reports too.
            for (u32 l = 1; l < c.lanes; ++l) CHILD_CHECK(test_game().frame_calls[l] == 32);
            CHILD_CHECK(seen_all == 32 && seen_alone == 168 && kx_solo_frames() == 168);
            CHILD_CHECK(wide_calls[0] == 200);
            // Slots run up to thread_count, so with 2 lanes on 3 CPUs this covers the task worker
            // as well; it too ran the wide call only in the 32 frames on every lane.
            for (u32 slot = 1; slot < threads; ++slot) CHILD_CHECK(wide_calls[slot] == 32);
            // Forcing every lane brings the sleeping lanes back at once: three more frames take
            // each of them from 32 to 35.
            kx_set_lane_teams(KX_LANE_TEAMS_ALL);
            for (u32 f = 0; f < 3; ++f) kx_frame(0.01f);
            for (u32 l = 1; l < c.lanes; ++l) CHILD_CHECK(test_game().frame_calls[l] == 35);
            CHILD_CHECK(seen_all == 35 && kx_frame_team() == c.lanes);
            kx_set_lane_teams(KX_LANE_TEAMS_FOLLOW_WORK);
            // Back under the work-following choice, 80 frames of little work are enough for the
            // team to be 1 again.
            for (u32 f = 0; f < 80; ++f) kx_frame(0.01f);
            CHILD_CHECK(kx_frame_team() == 1);
            CHILD_CHECK(kx_shutdown() == 0);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << r.output;
    }
}

// With two CPUs and one lane, kx_init starts exactly one thread, a task worker: lane 1 runs
// neither the init hook nor any frame, and the log reports 1 lane of 2 threads.
TEST(KxEngine, TaskWorkersStartBesideTheLanes) {
    if (test_cpus_available() < 2) GTEST_SKIP() << "needs two CPUs";
    ChildResult r = run_child(2, [] {
        set_args({"game", "--lanes", "1"});
        os_init();
        const u32 before = task_count();
        KxInitDesc desc = headless_desc();
        CHILD_CHECK(kx_init(&desc));
        CHILD_CHECK(task_count() - before == 1);
        CHILD_CHECK(test_game().init_calls[0] == 1 && test_game().init_calls[1] == 0);
        for (u32 f = 0; f < 3; ++f) kx_frame(0.01f);
        CHILD_CHECK(test_game().frame_calls[0] == 3 && test_game().frame_calls[1] == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("Starting with 1 lanes of 2 threads")) << r.output;
}

// A block given in the description reaches the init hook at the same address with its 0xAB bytes
// intact, and its size is the game's state_size.
TEST(KxEngine, AHostBlockReachesTheInitHookUnchanged) {
    ChildResult r = run_child(1, [] {
        set_args({"game", "--lanes", "2"});
        test_game().state_size = 32;
        static u8 block[32];
        memset(block, 0xAB, sizeof block);
        KxInitDesc desc = headless_desc();
        desc.game_state = block;
        CHILD_CHECK(kx_init(&desc));
        CHILD_CHECK(test_game().state_at_init_pointer == block);
        for (u32 i = 0; i < 32; ++i) CHILD_CHECK(test_game().state_at_init[i] == 0xAB);
        CHILD_CHECK(kx_app_get()->game_state_size == 32);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Every mutex entity is allocated before win_main runs; the test expects start-up to report that
// thread 1 could not start and the process to end with code 1.
TEST(KxEngine, ALaneThatCannotStartEndsStartUpWithExitCode1) {
    ChildResult r = run_child(1, [] {
        os_init();
        while (os_entity_alloc(OS_ENTITY_MUTEX)) {
        }
        static char a0[] = "game", a1[] = "--headless", a2[] = "--lanes", a3[] = "2";
        static char* argv[] = {a0, a1, a2, a3, nullptr};
        win_main(4, argv);
        return 0;  // not reached: win_main ends the process
    });
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_TRUE(r.has("kx_init: could not start thread 1")) << r.output;
    EXPECT_EQ(test_game().init_calls[0], 0u);
}

// Runs in the test process, so the host state is saved and put back. Worked case: 1280 x 720 is
// 921,600 pixels; at 1.5 that would be 2,073,600, above 1,000,000, so the ratio becomes
// sqrt(1,000,000 / 921,600) = 1.0416666. At 1.0 the area is below the cap; a cap of 0 and a zero
// width leave the scale; max_dpr 1.25 caps 2.0, and with both caps the lower wins.
TEST(KxEngine, DprCap) {
    KxHostState* host = kx_host_state();
    const KxHostState saved = *host;
    struct Case {
        f32 max_dpr;
        u32 max_pixels;
        f32 scale;
        u32 w, h;
        f32 want;
    } cases[] = {
        {0.0f, 1000000, 1.5f, 1280, 720, 1.0416666f},
        {0.0f, 1000000, 1.0f, 1280, 720, 1.0f},
        {0.0f, 0, 1.5f, 1280, 720, 1.5f},
        {1.25f, 0, 2.0f, 1280, 720, 1.25f},
        {1.25f, 1000000, 2.0f, 1280, 720, 1.0416666f},
        {0.0f, 1000000, 1.5f, 0, 720, 1.5f},  // no area: no pixel cap
    };
    for (const Case& c : cases) {
        host->max_dpr = c.max_dpr;
        kx_set_max_pixels(c.max_pixels);
        // Setting the pixel cap marks the ratio for re-evaluation.
        EXPECT_EQ(host->dpr_dirty, 1u);
        EXPECT_EQ(kx_dpr_cap(c.scale, c.w, c.h), c.want) << c.scale << " " << c.max_pixels << " " << c.max_dpr;
    }
    *host = saved;
}

TEST(KxEngine, ACappedStartUpLogsOnceAndAFrameAppliesANewPixelCap) {
    ChildResult r = run_child(1, [] {
        set_args({"game", "--lanes", "2"});
        static KxAppConfig config = {};
        config.max_pixels = 1000000;
        kx_app_config = &config;
        KxInitDesc desc = headless_desc();
        desc.dpi_scale = 1.5f;
        CHILD_CHECK(kx_init(&desc));
        CHILD_CHECK(kx_app_get()->dpr == 1.0416666f);
        kx_set_max_pixels(0);
        // kx_set_max_pixels only marks the ratio dirty; the next kx_frame recomputes it as 1.5
        // without a cap and clears the mark, and the capped start-up is logged once.
        CHILD_CHECK(kx_app_get()->dpr == 1.0416666f);  // only the next frame re-evaluates
        kx_frame(0.01f);
        CHILD_CHECK(kx_app_get()->dpr == 1.5f && kx_host_state()->effective_dpr == 1.5f);
        CHILD_CHECK(kx_host_state()->dpr_dirty == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("render dpr capped: device 1.5 -> 1.04 (max_dpr 0, max_pixels 1000000)"), 1u) << r.output;
}

TEST(KxEngine, FramesHandOverTheLiveInputAndZeroPadsWhileInactive) {
    ChildResult r = run_child(1, [] {
        set_args({"game", "--lanes", "2"});
        KxInitDesc desc = headless_desc();
        CHILD_CHECK(kx_init(&desc));
        KxHostState* host = kx_host_state();
        const KxApp* app = kx_app_get();
        // A connected pad with distinct values in every field, so the byte comparisons below catch
        // any field that is lost or zeroed.
        KxPadState pad = {1, 5, 0.7f, -0.2f, 0.1f, 0.3f, 0.9f, 0.4f};
        host->live_input.pads[0] = pad;
        host->live_input.mouse_x = 10.0f;
        host->live_input.mouse_dx = 3.0f;
        host->live_input.event_count = 2;
        host->live_input.events[0] = {KX_EVENT_DOWN, 4, 0.0f, 0};
        host->live_input.events[1] = {KX_EVENT_UP, 4, 0.0f, 0};
        // The frame copies the live input into app->input, then clears the live events and mouse
        // delta while keeping the mouse position.
        kx_frame(0.01f);
        CHILD_CHECK(app->input.event_count == 2 && app->input.events[1].kind == KX_EVENT_UP);
        CHILD_CHECK(app->input.mouse_dx == 3.0f && app->input.focus_lost == 0 && app->focused == 1);
        CHILD_CHECK(memcmp(&app->input.pads[0], &pad, sizeof pad) == 0);
        CHILD_CHECK(host->live_input.event_count == 0 && host->live_input.mouse_dx == 0.0f);
        CHILD_CHECK(host->live_input.mouse_x == 10.0f);  // the position stays

        // On the first frame without focus, focus_lost is set once and every pad value is zeroed
        // except connected, even though the live pad still holds its values.
        host->focused = 0;  // focus lost with a stick held
        kx_frame(0.01f);
        KxPadState connected_only = {};
        connected_only.connected = 1;
        CHILD_CHECK(app->input.focus_lost == 1 && app->focused == 0);
        CHILD_CHECK(memcmp(&app->input.pads[0], &connected_only, sizeof pad) == 0);
        kx_frame(0.01f);  // still inactive: no new loss, pads still zero
        CHILD_CHECK(app->input.focus_lost == 0);
        CHILD_CHECK(memcmp(&app->input.pads[0], &connected_only, sizeof pad) == 0);
        // With focus back, the pad held in the live input is handed over whole again.
        host->focused = 1;
        kx_frame(0.01f);
        CHILD_CHECK(app->input.focus_lost == 0 && memcmp(&app->input.pads[0], &pad, sizeof pad) == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(KxEngine, AQuitRequestedBeforeFrameNLetsFrameNFinishAndNoMore) {
    ChildResult r = run_child(1, [] {
        set_args({"game", "--lanes", "2"});
        KxInitDesc desc = headless_desc();
        CHILD_CHECK(kx_init(&desc));
        for (u32 f = 0; f < 3; ++f) kx_frame(0.01f);
        // The request comes between frames 3 and 4: frame 4 still runs on both lanes, and only
        // then is running cleared.
        kx_console_ctrl_quit(0);  // as the pump or the console handler would, between frames
        kx_frame(0.01f);
        CHILD_CHECK(test_game().frame_calls[0] == 4 && test_game().frame_calls[1] == 4);
        CHILD_CHECK(kx_host_state()->running == 0);
        KxHostSettings settings = {};
        settings.headless = 1;
        // With running already cleared the loop returns without a frame, and shutdown runs none on
        // lane 1 either.
        kx_main_loop(&settings);  // the loop sees running cleared and runs nothing
        CHILD_CHECK(test_game().frame_calls[0] == 4 && test_game().frame_calls[1] == 4);
        CHILD_CHECK(kx_shutdown() == 0);
        CHILD_CHECK(test_game().frame_calls[1] == 4);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(KxEngine, HeadlessLoopSleepsToItsFrameTime) {
    ChildResult r = run_child(1, [] {
        set_args({"game", "--lanes", "2"});
        KxInitDesc desc = headless_desc();
        CHILD_CHECK(kx_init(&desc));
        test_game().on_frame = [](KxApp* app, u32 lane) {
            // Lane 0 asks to quit while frame 2 runs, so frames 0 to 3 run, four in all.
            if (lane == 0 && app->frame == 2) kx_console_ctrl_quit(0);
        };
        KxHostSettings settings = {};
        settings.headless = 1;
        settings.frame_ms = 20.0f;
        const u64 t0 = os_now_ns();
        kx_main_loop(&settings);
        const u64 took = os_now_ns() - t0;
        CHILD_CHECK(test_game().frame_calls[0] == 4);  // the request of frame 2 is seen by frame 3
        // Each of the four frames sleeps out its 20 ms, so the loop takes at least 80 ms.
        CHILD_CHECK(took >= 4 * 20000000ull);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(KxEngine, HeadlessSleepIsTheRestOfTheFrameInWholeMilliseconds) {
    struct Case {
        f32 frame_ms;
        u64 used_ns;
        u64 sleep_us;
    } cases[] = {
        {100.0f, 30000000, 70000}, {100.0f, 30900000, 70000}, {100.0f, 99999999, 1000},
        {100.0f, 100000000, 0},    {100.0f, 250000000, 0},    {0.0f, 0, 0},
        {16.5f, 1000000, 15500},
    };
    // The cases fit the used time cut down to whole milliseconds and taken from the frame: 100 -
    // 30.9 becomes 100 - 30 = 70 ms, 99.999999 leaves 1 ms, 16.5 - 1 leaves 15.5 ms, and a frame
    // that is used up, or of 0 ms, gives no sleep.
    for (const Case& c : cases) EXPECT_EQ(kx_headless_sleep_us(c.frame_ms, c.used_ns), c.sleep_us) << c.used_ns;
}

TEST(KxEngine, TimeIsSummedWithoutLosingMillisecondsOverHours) {
    ChildResult r = run_child(1, [] {
        set_args({"game", "--lanes", "1"});
        KxInitDesc desc = headless_desc();
        CHILD_CHECK(kx_init(&desc));
        // 20 minutes of 1 ms frames would drift by seconds in a single-precision running sum.
        for (u32 f = 0; f < 1200000; ++f) kx_frame(0.001f);
        // The wanted time uses the float 0.001f widened to double, so the check measures only the
        // error of summing, with 1 ms allowed.
        const f64 want = 1200000.0 * (f64)0.001f;
        CHILD_CHECK(fabs((f64)kx_app_get()->time - want) < 1e-3);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Runs in the test process, so the flags are reset before and after. A request is taken only when
// none is requested and no write is busy, and a busy write also counts as pending.
TEST(KxEngine, ASecondScreenshotRequestIsRefused) {
    KxHostState* host = kx_host_state();
    host->screenshot_busy = host->screenshot_requested = 0;
    EXPECT_EQ(kx_screenshot_pending(), 0u);
    EXPECT_EQ(kx_screenshot_request("a.png"), 1u);
    EXPECT_EQ(kx_screenshot_pending(), 1u);
    EXPECT_EQ(kx_screenshot_request("b.png"), 0u);
    host->screenshot_requested = 0;
    host->screenshot_busy = 1;
    EXPECT_EQ(kx_screenshot_request("c.png"), 0u);
    EXPECT_EQ(kx_screenshot_pending(), 1u);
    host->screenshot_busy = 0;
}

}  // namespace

namespace {

TEST(KxEngineGpu, RunMode1RunsFramesOnTheStandInDevice) {
    for (u32 lanes : {1u, 2u, 4u}) {
        SCOPED_TRACE(lanes);
        ChildResult r = run_child(1, [lanes] {
            set_args({"game", "--lanes", std::to_string(lanes)});
            static KxAppConfig config = {};
            config.max_anisotropy = 32;
            config.frames_in_flight = 2;
            kx_app_config = &config;
            // Clears the device layer's state, error count and configured failures before
            // start-up.
            d3d12_shim_reset();
            KxInitDesc desc = headless_desc();
            // headless 1 runs frames on a GPU device that has no window or swap chain.
            desc.headless = 1;
            desc.dpi_scale = 1.5f;
            CHILD_CHECK(kx_init(&desc));
            CHILD_CHECK(kx_host_state()->gpu_enabled == 1);
            CHILD_CHECK(gpu_is_initialized());
            const GpuDevice* d = gpu_device();
            CHILD_CHECK(d->swap_chain == nullptr && d->no_window == 1);
            // The logical 1280 x 720 times the 1.5 ratio is 1920 x 1080.
            CHILD_CHECK(d->width == 1920 && d->height == 1080);  // logical size times the ratio
            // The asked anisotropy of 32 is held as 16, while two frames in flight are kept as
            // asked.
            CHILD_CHECK(d->max_anisotropy == 16 && d->frames_in_flight == 2);
            CHILD_CHECK(lazy_compute_pipelines_state()->initialized == 1);
            for (u32 f = 0; f < 5; ++f) kx_frame(0.01f);
            for (u32 l = 0; l < lanes; ++l) CHILD_CHECK(test_game().frame_calls[l] == 5);
            CHILD_CHECK(test_game().lockstep_errors == 0);
            // After five frames the frame index is 6, the fence has reached 5, and the device
            // completed all five.
            CHILD_CHECK(gpu_get_frame_index() == 6 && d->fence_value == 5 && d->frame_slot == 2);
            CHILD_CHECK(d->frame_fence->GetCompletedValue() == 5);
            CHILD_CHECK(kx_host_state()->frames_done == 5);
            CHILD_CHECK(d3d12_shim_error_count() == 0);
            CHILD_CHECK(kx_shutdown() == 0);
            // Shutdown leaves the lazy compute pipelines uninitialized again.
            CHILD_CHECK(lazy_compute_pipelines_state()->initialized == 0);
            return 0;
        });
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(r.has("D3D12: Timestamp queries initialized (freq=10000000 Hz)")) << r.output;
    }
}

TEST(KxEngineGpu, ADeviceLossShutsDownNormallyWithExitCode0) {
    ChildResult r = run_child(1, [] {
        static KxAppConfig config = {};
        config.headless = 1;
        config.headless_frame_ms = 1.0f;
        kx_app_config = &config;
        d3d12_shim_reset();
        test_game().on_frame = [](KxApp* app, u32 lane) {
            // From frame 2 the device reports it was removed; the run must log the loss once each
            // way, stop and exit with code 0.
            if (lane == 0 && app->frame == 2) d3d12_shim_set_device_removed_reason(DXGI_ERROR_DEVICE_HUNG);
        };
        static char a0[] = "game", a1[] = "--lanes", a2[] = "2";
        static char* argv[] = {a0, a1, a2, nullptr};
        win_main(3, argv);
        return 99;  // not reached
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("D3D12: device lost: DXGI_ERROR_DEVICE_HUNG (HRESULT 887a0006). halting gpu submission."), 1u) << r.output;
    EXPECT_EQ(r.count("gpu device lost — shutting down. see gpu device-lost log above"), 1u) << r.output;
}

TEST(KxEngineGpu, NoDeviceEndsTheProcessWithExitCode1) {
    // Each of the two creation calls is made to fail once with E_FAIL in its own child; start-up
    // must log the failing call and exit with code 1.
    const char* methods[] = {"CreateDXGIFactory1", "D3D12CreateDevice"};
    for (const char* method : methods) {
        SCOPED_TRACE(method);
        ChildResult r = run_child(1, [method] {
            static KxAppConfig config = {};
            config.headless = 1;
            kx_app_config = &config;
            d3d12_shim_reset();
            d3d12_shim_fail_call(method, 1, E_FAIL);
            static char a0[] = "game", a1[] = "--lanes", a2[] = "2";
            static char* argv[] = {a0, a1, a2, nullptr};
            win_main(3, argv);
            return 0;
        });
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_TRUE(r.has(std::string("D3D12: ") + method + " failed (HRESULT: 2147500037)")) << r.output;
        EXPECT_TRUE(r.has("kx_init: no GPU device could be created; exiting")) << r.output;
    }
}

}  // namespace
