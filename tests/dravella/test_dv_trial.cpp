// Time trials without an engine: ghost paths and medals, the recorder's laps, medals, credits and
// duels, the ghost seats, and ghost files (saved atomically, shared, loaded from the rivals folder
// with the checks a friend's file must pass).
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_trial.h"
#include "lib/allocator_arena_native.h"
#include "lib/transform.h"
#include "test_support.h"

namespace {

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_all(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

bool trial_file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A scratch arena for the file calls and a fresh career folder ".../career" holding "pilot.kxt".
struct TrialFiles {
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    std::string root, folder, career_path;
    TrialFiles() {
        allocator_from_arena(&a, arena);
        char pattern[] = "/tmp/dv_trial_XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        folder = root + "/career";
        career_path = folder + "/pilot.kxt";
        mkdir(folder.c_str(), 0700);
    }
    ~TrialFiles() {
        arena_destroy(arena);
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string ghost(u32 world, const char* sub = nullptr) const {
        return folder + (sub ? std::string("/") + sub : std::string()) + "/ghost_" + std::to_string(world) + ".kxt";
    }
};

// A ghost of `count` samples along a straight line at 40 m/s, with a little of every angle.
std::unique_ptr<DvGhostSave> make_ghost(u32 count, u32 world = 3, f32 length = 2000.0f, f64 lap = 61.25) {
    std::unique_ptr<DvGhostSave> g(new DvGhostSave());
    memset((void*)g.get(), 0, sizeof *g);
    g->world = world;
    g->track_length = length;
    g->lap = lap;
    g->pilot = 2;
    g->samples.count = count;
    for (u32 i = 0; i < count; ++i) {
        DvGhostSample& s = g->samples.items[i];
        s.position[0] = -400.0f + 0.1f * (f32)i;
        s.position[1] = 12.5f + 0.001f * (f32)(i % 97);
        s.position[2] = 250.0f - 0.05f * (f32)i;
        s.yaw = 0.0013f * (f32)i - 3.0f;
        s.pitch = 0.01f * sinf((f32)i);
        s.bank = -0.02f * cosf((f32)i);
    }
    return g;
}

// The records the recorder reads, for a player's pod in a time trial on world 3, lap 2000 m.
struct Recorder {
    std::vector<DvGhostSample> rec = std::vector<DvGhostSample>(DV_GHOST_SAMPLES);
    std::vector<DvGhostSample> ghost = std::vector<DvGhostSample>(DV_GHOST_SAMPLES);
    DvTrial t = {};
    DvCareer career = {};
    DvCar car = {};
    DvPod pod = {};
    DvRaceProgress p = {};
    DvCarRequests rq = {};
    DvTrack track = {};
    DvCircuits circuits = {};
    Recorder() {
        t.rec = rec.data();
        t.ghost = ghost.data();
        t.best_lap = -1.0;
        t.duel_players = 2;  // the game init's start value
        dv_career_save_defaults(&career.save);
        rq.trial = 1;
        track.build = 5;
        track.lap_length = 2000.0f;
        circuits.current = 3;
        p.phase = DV_RACE_RACING;
    }
    void step() { dv_trial_duel(&t, &career, &car, &pod, &p, &rq, &track, &circuits); }
    // Races a lap of `lap` seconds in steps of 1/120 s (recording on the way) and completes it.
    void lap(f64 lap) {
        for (u32 k = 0; (f64)k / 120.0 < lap; ++k) {
            const f64 s = (f64)k / 120.0;
            p.lap_time = s;
            car.position[0] = (f32)(s * 30.0);
            step();
        }
        p.laps_done += 1;
        p.last_lap = lap;
        p.lap_time = 0.0;
        step();
    }
};

}  // namespace

TEST(DvTrial, GhostPathsAndMedalNames) {
    char out[DV_GHOST_PATH_MAX];
    struct Case {
        const char* career;
        const char* sub;
        u32 world;
        const char* want;
    } cases[] = {
        {"/data/dravella/career/pilot.kxt", nullptr, 3, "/data/dravella/career/ghost_3.kxt"},
        {"/data/dravella/career/pilot.kxt", "rivals", 3, "/data/dravella/career/rivals/ghost_3.kxt"},
        {"/data/dravella/career/pilot.kxt", "share", 6, "/data/dravella/career/share/ghost_6.kxt"},
        {"C:\\Users\\p\\career\\pilot.kxt", nullptr, 0, "C:\\Users\\p\\career/ghost_0.kxt"},
        {"", nullptr, 3, ""},
        {nullptr, "rivals", 3, ""},
    };
    for (const Case& c : cases) {
        const u32 n = dv_ghost_path(c.career, c.sub, c.world, out, sizeof out);
        EXPECT_STREQ(out, c.want) << (c.career ? c.career : "(none)");
        EXPECT_EQ(n, strlen(c.want));
    }
    // A path that does not fit is no path, never a cut one.
    char small[20];
    EXPECT_EQ(dv_ghost_path("/data/dravella/career/pilot.kxt", nullptr, 3, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");

    const struct {
        u32 medal;
        const char* name;
    } names[] = {{7, "GOLD"}, {3, "GOLD"}, {2, "SILVER"}, {1, "BRONZE"}, {0, "NO MEDAL"}};
    for (const auto& n : names) EXPECT_STREQ(dv_medal_name(n.medal), n.name) << n.medal;
}

TEST(DvTrial, MedalLimitsAndCredits) {
    const f64 gold = 2000.0 / 136.0, silver = 2000.0 / 124.0, bronze = 2000.0 / 112.0;
    const struct {
        f64 t;
        u32 medal;
    } laps[] = {
        {gold, 3}, {nextafter(gold, 1e9), 2}, {silver, 2}, {nextafter(silver, 1e9), 1}, {bronze, 1}, {nextafter(bronze, 1e9), 0},
    };
    for (const auto& l : laps) EXPECT_EQ(dv_trial_medal(l.t, 2000.0f), l.medal) << l.t;
    EXPECT_EQ(dv_trial_medal_credits(0, 3), 1400u);
    EXPECT_EQ(dv_trial_medal_credits(1, 3), 400u + 800u);
    EXPECT_EQ(dv_trial_medal_credits(2, 2), 0u);
    EXPECT_EQ(dv_trial_medal_credits(3, 1), 0u);
}

TEST(DvTrial, RecordsTwentySamplesASecondAndKeepsTheBestLapAsGhost) {
    Recorder r;
    r.career.save.medals.items[3] = 1;
    const u32 credits = r.career.save.credits;
    r.lap(2000.0 / 136.0);  // gold from bronze: 400 + 800
    EXPECT_NEAR(r.t.best_samples, 20.0 * 2000.0 / 136.0, 1.0);
    EXPECT_EQ(r.t.best_lap, 2000.0 / 136.0);
    EXPECT_FLOAT_EQ(r.t.ghost[20].position[0], 30.0f);  // sample 20 is 1 s into the lap
    EXPECT_EQ(r.t.last_lap_medal, 3u);
    EXPECT_EQ(r.t.medal_credits, 1200u);
    EXPECT_EQ(r.career.save.credits, credits + 1200u);
    EXPECT_EQ(r.career.save.medals.items[3], 3u);
    EXPECT_EQ(r.career.save.trial_best.items[3], 2000.0 / 136.0);
    EXPECT_EQ(r.t.new_best, 1u);
    EXPECT_EQ(r.career.dirty, 1u);
    EXPECT_EQ(r.t.save_pending, 1u);
    EXPECT_EQ(r.t.save_world, 3u);
    EXPECT_EQ(r.t.trial_laps, 1u);
    EXPECT_EQ(r.t.rec_count, 1u);  // the next lap's first sample, taken in the same step
    EXPECT_EQ(r.t.duel_players, 0u);

    // A slower lap keeps the ghost, the best and the medal, and pays nothing.
    r.t.save_pending = 0;
    r.career.dirty = 0;
    r.lap(20.0);
    EXPECT_EQ(r.t.best_lap, 2000.0 / 136.0);
    EXPECT_EQ(r.t.new_best, 0u);
    EXPECT_EQ(r.t.medal_credits, 0u);
    EXPECT_EQ(r.t.last_lap_medal, 0u);
    EXPECT_EQ(r.career.dirty, 0u);
    EXPECT_EQ(r.t.save_pending, 0u);

    // While racing the seats get the ghost; the clock is the lap time of the last step.
    r.p.lap_time = 1.5;
    r.step();
    EXPECT_EQ(r.t.ghost_ready, 1u);
    EXPECT_EQ(r.t.rec_time, 1.5);
    // A rebuilt track drops the ghost.
    r.track.build = 6;
    r.step();
    EXPECT_EQ(r.t.best_samples, 0u);
    EXPECT_EQ(r.t.best_lap, -1.0);
    EXPECT_EQ(r.t.ghost_ready, 0u);
}

TEST(DvTrial, CareerSideOfALap) {
    // Credits saturate; a preview career records nothing; the autopilot records only with the
    // developer switch; a best slower than a loaded rival ghost updates the career but is not saved.
    {
        Recorder r;
        r.career.save.credits = 999500;
        r.lap(2000.0 / 112.0);
        EXPECT_EQ(r.t.medal_credits, 200u);
        r.lap(2000.0 / 136.0);
        EXPECT_EQ(r.t.medal_credits, 1200u);
        EXPECT_EQ(r.career.save.credits, 1000000u);
    }
    {
        Recorder r;
        r.career.preview = 1;
        r.lap(14.0);
        EXPECT_EQ(r.career.save.trial_best.items[3], 0.0);
        EXPECT_EQ(r.career.save.medals.items[3], 0u);
        EXPECT_EQ(r.career.dirty, 0u);
        EXPECT_EQ(r.t.save_pending, 0u);
        EXPECT_EQ(r.t.trial_laps, 1u);
    }
    {
        Recorder r;
        r.car.ai_driven = 1;
        r.lap(16.0);
        EXPECT_EQ(r.t.trial_laps, 0u);
        EXPECT_EQ(r.t.save_pending, 0u);
        EXPECT_EQ(r.t.best_lap, 16.0);
        r.rq.trial_option = 1;
        r.lap(15.0);
        EXPECT_EQ(r.t.save_pending, 1u);
        EXPECT_EQ(r.career.save.trial_best.items[3], 0.0);
        EXPECT_EQ(r.career.dirty, 0u);
    }
    {
        Recorder r;
        r.t.track_build = 5;
        r.t.best_samples = 200;
        r.t.best_lap = 10.0;  // a rival's ghost
        r.lap(12.0);
        EXPECT_EQ(r.career.save.trial_best.items[3], 12.0);
        EXPECT_EQ(r.t.new_best, 1u);
        EXPECT_EQ(r.t.best_lap, 10.0);
        EXPECT_EQ(r.t.best_samples, 200u);
        EXPECT_EQ(r.t.save_pending, 0u);
    }
}

TEST(DvTrial, DuelOfThreeTakesTurnsAndEndsAfterSixRuns) {
    Recorder r;
    r.rq.trial_value = 3;
    r.p.phase = DV_RACE_COUNTDOWN;
    r.step();
    EXPECT_EQ(r.t.duel_players, 3u);
    EXPECT_EQ(r.t.duel_ghost, (u32)DV_TRIAL_NO_DUEL_PLAYER);
    EXPECT_EQ(r.t.ghost_build, 5u);
    const f64 laps[6] = {30.0, 28.0, 29.0, 27.5, 31.0, 26.0};
    const u32 ghost_after[6] = {0, 1, 1, 0, 0, 2};
    LogCapture log;
    for (u32 run = 0; run < 6; ++run) {
        EXPECT_EQ(r.t.duel_over, 0u) << run;
        r.p.phase = DV_RACE_COUNTDOWN;
        r.p.laps_done = 0;
        r.step();
        r.p.phase = DV_RACE_RACING;
        r.lap(laps[run]);
        EXPECT_EQ(r.t.duel_ghost, ghost_after[run]) << run;
        r.p.phase = DV_RACE_FINISHED;
        r.p.finish_events += 1;
        r.step();
        r.step();  // the same finish counts once
        EXPECT_EQ(r.t.duel_runs, run + 1);
    }
    EXPECT_EQ(r.t.duel_over, 1u);
    EXPECT_EQ(r.t.duel_best[0], 27.5);
    EXPECT_EQ(r.t.duel_best[1], 28.0);
    EXPECT_EQ(r.t.duel_best[2], 26.0);
    EXPECT_TRUE(log.has("dravella", "duel: run 1 by player 1 / best 30 / ghost P1"));
    EXPECT_TRUE(log.has("dravella", "duel: run 5 by player 2 / best 28 / ghost P1"));
    EXPECT_TRUE(log.has("dravella", "duel: run 6 by player 3 / best 26 / ghost P3"));
    // Duel laps never touch the career.
    EXPECT_EQ(r.career.save.trial_best.items[3], 0.0);
    EXPECT_EQ(r.t.save_pending, 0u);

    // The next countdown after a finished duel starts a new one.
    r.p.phase = DV_RACE_COUNTDOWN;
    r.step();
    EXPECT_EQ(r.t.duel_runs, 0u);
    EXPECT_EQ(r.t.duel_over, 0u);
    EXPECT_EQ(r.t.duel_best[2], -1.0);
    EXPECT_EQ(r.t.best_samples, 0u);
}

TEST(DvTrial, SeatsParkBenchedPodsAndFlyTheGhost) {
    Recorder r;
    for (u32 i = 0; i < 4; ++i) {
        r.ghost[i] = DvGhostSample{{10.0f * (f32)i, 5.0f, 0.0f}, 0.0f, 0.1f * (f32)i, 0.0f};
    }
    r.ghost[1].yaw = 3.0f;
    r.ghost[2].yaw = -3.0f;  // 0.283 rad further on, across the half turn
    r.ghost[3].position[0] = 500.0f;  // the lap restarts far away
    r.t.best_samples = 4;
    r.t.ghost_ready = 1;

    DvCar car = {};
    DvPod pod = {};
    WorldTransform wt = {};
    pod.benched = 1;
    pod.rival = 2;  // not the ghost's seat
    car.position[0] = 7.0f;
    car.velocity[2] = 3.0f;
    car.speed = 3.0f;
    dv_trial_seats_update(&car, &pod, &wt, &r.t);
    EXPECT_EQ(pod.ghost_live, 0u);
    EXPECT_EQ(car.position[1], -4000.0f);
    EXPECT_EQ(car.prev_position[1], -4000.0f);
    EXPECT_EQ(car.velocity[2], 0.0f);
    EXPECT_EQ(car.speed, 0.0f);

    pod.rival = 1;
    car.position[0] = 14.0f, car.position[1] = 5.0f;
    r.t.rec_time = 1.5 / 20.0;  // halfway between samples 1 and 2
    dv_trial_seats_update(&car, &pod, &wt, &r.t);
    EXPECT_EQ(pod.ghost_live, 1u);
    EXPECT_FLOAT_EQ(car.position[0], 15.0f);
    EXPECT_FLOAT_EQ(car.prev_position[0], 14.0f);  // a slide from where it was
    EXPECT_FLOAT_EQ(car.velocity[0], 200.0f);
    EXPECT_FLOAT_EQ(car.speed, 200.0f);
    EXPECT_FLOAT_EQ(pod.yaw, 3.0f + 0.5f * (6.2831853f - 6.0f));
    EXPECT_FLOAT_EQ(pod.pitch, 0.15f);
    EXPECT_FLOAT_EQ(wt.position.x, 15.0f);
    EXPECT_NEAR(car.forward[0], sinf(pod.yaw), 1e-6f);
    EXPECT_NEAR(wt.rotation.y, sinf(0.5f * pod.yaw) * cosf(0.075f), 1e-5f);
    EXPECT_EQ(car.shown_throttle, 1.0f);

    // Beyond 60 m in one step the ghost jumps: no slide from the old place.
    r.t.rec_time = 2.5 / 20.0;
    dv_trial_seats_update(&car, &pod, &wt, &r.t);
    EXPECT_FLOAT_EQ(car.position[0], 260.0f);
    EXPECT_FLOAT_EQ(car.prev_position[0], 260.0f);
    // The clock past the ghost's end holds the last sample; before its start the first.
    r.t.rec_time = 100.0;
    dv_trial_seats_update(&car, &pod, &wt, &r.t);
    EXPECT_FLOAT_EQ(car.position[0], 500.0f);
    EXPECT_FLOAT_EQ(car.velocity[0], 0.0f);
    r.t.rec_time = -1.0;
    dv_trial_seats_update(&car, &pod, &wt, &r.t);
    EXPECT_FLOAT_EQ(car.position[0], 0.0f);
    // No ghost this step: the seat is parked, a pod in the race is left alone.
    r.t.ghost_ready = 0;
    dv_trial_seats_update(&car, &pod, &wt, &r.t);
    EXPECT_EQ(pod.ghost_live, 0u);
    EXPECT_EQ(car.position[1], -4000.0f);
    pod.benched = 0;
    car.position[1] = 3.0f;
    dv_trial_seats_update(&car, &pod, &wt, &r.t);
    EXPECT_EQ(car.position[1], 3.0f);
}

TEST(DvTrialFiles, FullGhostSavesWholeAndReadsBackEqual) {
    TrialFiles f;
    std::unique_ptr<DvGhostSave> g = make_ghost(DV_GHOST_SAMPLES, 3, 2000.0f, 239.98);
    const std::string path = f.ghost(3);
    ASSERT_TRUE(dv_ghost_write_file(path.c_str(), g.get(), &f.a));
    const std::string text = read_all(path);
    EXPECT_EQ(text.rfind("type DvGhostSave\nversion 1\n---\n", 0), 0u);
    EXPECT_GT(text.size(), 256u * 1024u);  // more than a fixed 256 KB buffer would have held
    EXPECT_LT(text.size(), (size_t)DV_GHOST_FILE_MAX);
    EXPECT_EQ(tmp_siblings(path), 0u);

    std::unique_ptr<DvGhostSave> back(new DvGhostSave());
    ASSERT_TRUE(dv_ghost_read_file(path.c_str(), 3, 2000.0f, back.get(), &f.a));
    EXPECT_EQ(back->world, 3u);
    EXPECT_EQ(back->track_length, 2000.0f);
    EXPECT_EQ(back->lap, 239.98);
    EXPECT_EQ(back->pilot, 2u);
    ASSERT_EQ(back->samples.count, (u32)DV_GHOST_SAMPLES);
    EXPECT_EQ(memcmp(back->samples.items, g->samples.items, sizeof g->samples.items), 0);
}

TEST(DvTrialFiles, AFailedSaveKeepsTheOldFileAndLogs) {
    TrialFiles f;
    const std::string path = f.ghost(3);
    write_all(path, "the old ghost\n");
    // Writes fail (as on a full disk) while `full` lives.
    std::optional<FileWritesFail> full(std::in_place);
    std::unique_ptr<DvGhostSave> g = make_ghost(100);
    EXPECT_FALSE(dv_ghost_write_file(path.c_str(), g.get(), &f.a));
    EXPECT_EQ(read_all(path), "the old ghost\n");

    std::vector<DvGhostSample> ghost(DV_GHOST_SAMPLES);
    DvTrial t = {};
    t.ghost = ghost.data();
    t.best_samples = 100;
    t.best_lap = 61.25;
    t.save_pending = 1;
    t.save_world = 3;
    DvTrialScene scene = {f.career_path.c_str(), 1, 0, 3, 2000.0f, 5, 0, 0};
    LogCapture log;
    dv_trial_files(&t, &scene, &f.a);
    EXPECT_TRUE(log.has("dravella", "trial: could not save the ghost to " + path));
    EXPECT_EQ(t.save_pending, 0u);
    EXPECT_EQ(read_all(path), "the old ghost\n");
    EXPECT_EQ(tmp_siblings(path), 0u);
    full.reset();

    // A move that fails (a folder stands where the ghost goes) takes its temporary file away.
    const std::string blocked = f.ghost(4);
    mkdir(blocked.c_str(), 0700);
    write_all(blocked + "/keep", "x");
    EXPECT_FALSE(dv_ghost_write_file(blocked.c_str(), g.get(), &f.a));
    EXPECT_EQ(tmp_siblings(blocked), 0u);
    EXPECT_EQ(read_all(blocked + "/keep"), "x");

    // Once writes work again the same ghost saves and replaces the old file.
    t.save_pending = 1;
    dv_trial_files(&t, &scene, &f.a);
    EXPECT_TRUE(log.has("dravella", "trial: ghost lap 61.25 saved to " + path));
    EXPECT_EQ(read_all(path).rfind("type DvGhostSave\nversion 1\n---\n", 0), 0u);
    EXPECT_EQ(tmp_siblings(path), 0u);
}

TEST(DvTrialFiles, SavesOnlyWithAWritableCareerFolder) {
    TrialFiles f;
    std::vector<DvGhostSample> ghost(DV_GHOST_SAMPLES);
    struct Case {
        const char* career;
        b32 writable;
    } cases[] = {{"", 0}, {nullptr, 0}, {f.career_path.c_str(), 0}};
    for (const Case& c : cases) {
        DvTrial t = {};
        t.ghost = ghost.data();
        t.best_samples = 50;
        t.best_lap = 30.0;
        t.save_pending = 1;
        t.save_world = 3;
        DvTrialScene scene = {c.career, c.writable, 0, 3, 2000.0f, 5, 0, 0};
        LogCapture log;
        dv_trial_files(&t, &scene, &f.a);
        EXPECT_TRUE(log.has("dravella", "trial: no career folder, the ghost stays in this session"));
        EXPECT_EQ(t.save_pending, 0u);
        EXPECT_FALSE(trial_file_exists(f.ghost(3)));
    }
}

TEST(DvTrialFiles, RivalGhostChecks) {
    // On world 3 with a 2000 m lap. A friend's file is refused unless every value is sound.
    struct Case {
        const char* what;
        void (*change)(DvGhostSave*);
        bool accepted;
    } cases[] = {
        {"as made", [](DvGhostSave*) {}, true},
        {"track length 2000.9", [](DvGhostSave* g) { g->track_length = 2000.9f; }, true},
        {"track length 1999.1", [](DvGhostSave* g) { g->track_length = 1999.1f; }, true},
        {"track length 2001.0", [](DvGhostSave* g) { g->track_length = 2001.0f; }, false},
        {"world 4", [](DvGhostSave* g) { g->world = 4; }, false},
        {"one sample", [](DvGhostSave* g) { g->samples.count = 1; }, false},
        {"two samples", [](DvGhostSave* g) { g->samples.count = 2; }, true},
        {"lap 0", [](DvGhostSave* g) { g->lap = 0.0; }, false},
        {"lap -3", [](DvGhostSave* g) { g->lap = -3.0; }, false},
        {"lap inf", [](DvGhostSave* g) { g->lap = INFINITY; }, false},
        {"track length nan", [](DvGhostSave* g) { g->track_length = NAN; }, false},
        {"position nan", [](DvGhostSave* g) { g->samples.items[7].position[1] = NAN; }, false},
        {"yaw inf", [](DvGhostSave* g) { g->samples.items[9].yaw = -INFINITY; }, false},
        {"bank nan", [](DvGhostSave* g) { g->samples.items[0].bank = NAN; }, false},
        {"x 1072 (world 0 reaches it)", [](DvGhostSave* g) { g->samples.items[3].position[0] = 1072.0f; }, true},
        {"x 4000", [](DvGhostSave* g) { g->samples.items[3].position[0] = 4000.0f; }, true},
        {"x 4000.5", [](DvGhostSave* g) { g->samples.items[3].position[0] = 4000.5f; }, false},
        {"z -1e30", [](DvGhostSave* g) { g->samples.items[5].position[2] = -1e30f; }, false},
    };
    TrialFiles f;
    const std::string path = f.ghost(3, "rivals");
    mkdir((f.folder + "/rivals").c_str(), 0700);
    std::unique_ptr<DvGhostSave> back(new DvGhostSave());
    for (const Case& c : cases) {
        std::unique_ptr<DvGhostSave> g = make_ghost(300);
        c.change(g.get());
        ASSERT_TRUE(dv_ghost_write_file(path.c_str(), g.get(), &f.a)) << c.what;
        EXPECT_EQ((bool)dv_ghost_read_file(path.c_str(), 3, 2000.0f, back.get(), &f.a), c.accepted) << c.what;
    }

    // A file over 2 MiB is refused before it is read, even when its text would read.
    std::unique_ptr<DvGhostSave> g = make_ghost(300);
    ASSERT_TRUE(dv_ghost_write_file(path.c_str(), g.get(), &f.a));
    std::string text = read_all(path);
    text.append((size_t)DV_GHOST_FILE_MAX, '\n');
    EXPECT_TRUE(dv_ghost_read_text(text.data(), (u32)text.size(), back.get()));
    write_all(path, text);
    EXPECT_FALSE(dv_ghost_read_file(path.c_str(), 3, 2000.0f, back.get(), &f.a));
    // Text that is not a ghost, a missing file and an empty one are refused.
    write_all(path, "garbage\n");
    EXPECT_FALSE(dv_ghost_read_file(path.c_str(), 3, 2000.0f, back.get(), &f.a));
    write_all(path, "");
    EXPECT_FALSE(dv_ghost_read_file(path.c_str(), 3, 2000.0f, back.get(), &f.a));
    EXPECT_FALSE(dv_ghost_read_file((f.folder + "/nothing.kxt").c_str(), 3, 2000.0f, back.get(), &f.a));
}

TEST(DvTrialFiles, TrialStartLoadsTheRivalElseTheSavedGhost) {
    TrialFiles f;
    std::vector<DvGhostSample> ghost(DV_GHOST_SAMPLES);
    std::unique_ptr<DvGhostSave> own = make_ghost(400, 3, 2000.0f, 70.5);
    own->pilot = 0;
    ASSERT_TRUE(dv_ghost_write_file(f.ghost(3).c_str(), own.get(), &f.a));
    DvTrialScene scene = {f.career_path.c_str(), 1, 0, 3, 2000.0f, 7, 1, 0};

    // No rival yet: the rivals folder is made and the saved ghost is raced.
    DvTrial t = {};
    t.ghost = ghost.data();
    t.best_lap = -1.0;
    {
        LogCapture log;
        dv_trial_files(&t, &scene, &f.a);
        EXPECT_TRUE(log.has("dravella", "trial: racing the saved ghost lap 70.5"));
    }
    struct stat st;
    EXPECT_EQ(stat((f.folder + "/rivals").c_str(), &st), 0);
    EXPECT_EQ(t.ghost_build, 7u);
    EXPECT_EQ(t.track_build, 7u);
    EXPECT_EQ(t.best_samples, 400u);
    EXPECT_EQ(t.best_lap, 70.5);
    EXPECT_EQ(t.rival_loaded, 0u);
    EXPECT_EQ(t.rival_lap, 70.5);
    EXPECT_EQ(memcmp(ghost.data(), own->samples.items, 400 * sizeof(DvGhostSample)), 0);

    // A rival that fits wins on the next build; one from another world leaves the saved ghost.
    std::unique_ptr<DvGhostSave> rival = make_ghost(500, 3, 2000.5f, 65.0);
    ASSERT_TRUE(dv_ghost_write_file(f.ghost(3, "rivals").c_str(), rival.get(), &f.a));
    scene.track_build = 8;
    {
        LogCapture log;
        dv_trial_files(&t, &scene, &f.a);
        EXPECT_TRUE(log.has("dravella", "trial: racing the rival ghost lap 65"));
    }
    EXPECT_EQ(t.rival_loaded, 1u);
    EXPECT_EQ(t.rival_pilot, 2u);
    EXPECT_EQ(t.best_samples, 500u);
    // The same build does not load again.
    t.best_samples = 3;
    dv_trial_files(&t, &scene, &f.a);
    EXPECT_EQ(t.best_samples, 3u);

    rival->world = 4;
    ASSERT_TRUE(dv_ghost_write_file(f.ghost(3, "rivals").c_str(), rival.get(), &f.a));
    scene.track_build = 9;
    dv_trial_files(&t, &scene, &f.a);
    EXPECT_EQ(t.rival_loaded, 0u);
    EXPECT_EQ(t.best_samples, 400u);
    EXPECT_EQ(t.best_lap, 70.5);

    // Neither fits (a longer track): nothing is loaded. Nor in a duel, nor outside a trial.
    DvTrial fresh = {};
    fresh.ghost = ghost.data();
    fresh.best_lap = -1.0;
    scene.lap_length = 2001.5f;
    scene.track_build = 10;
    dv_trial_files(&fresh, &scene, &f.a);
    EXPECT_EQ(fresh.best_samples, 0u);
    EXPECT_EQ(fresh.ghost_build, 10u);
    scene.lap_length = 2000.0f;
    const b32 modes[2][2] = {{1, 1}, {0, 0}};
    for (const auto& m : modes) {
        DvTrial other = {};
        other.ghost = ghost.data();
        scene.trial = m[0];
        scene.duel = m[1];
        dv_trial_files(&other, &scene, &f.a);
        EXPECT_EQ(other.best_samples, 0u);
        EXPECT_EQ(other.ghost_build, 0u);
    }
}

TEST(DvTrialFiles, ShareCopiesTheSavedGhost) {
    TrialFiles f;
    DvTrial t = {};
    DvTrialScene scene = {f.career_path.c_str(), 1, 0, 3, 2000.0f, 5, 0, 0};
    t.share_request = 1;
    {
        LogCapture log;
        dv_trial_files(&t, &scene, &f.a);
        EXPECT_TRUE(log.has("dravella", "trial: no record ghost to share at " + f.ghost(3)));
    }
    EXPECT_EQ(t.share_request, 0u);
    EXPECT_EQ(t.shared, 0u);

    std::unique_ptr<DvGhostSave> g = make_ghost(50);
    ASSERT_TRUE(dv_ghost_write_file(f.ghost(3).c_str(), g.get(), &f.a));
    t.share_request = 1;
    {
        LogCapture log;
        dv_trial_files(&t, &scene, &f.a);
        EXPECT_TRUE(log.has("dravella", "trial: shared ghost " + f.ghost(3, "share") +
                                            " (send it; a friend drops it in their career/rivals folder)"));
    }
    EXPECT_EQ(t.shared, 1u);
    EXPECT_EQ(read_all(f.ghost(3, "share")), read_all(f.ghost(3)));
}
