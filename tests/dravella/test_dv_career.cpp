// The career: validation, reading (migration of versions 1 to 9, unreadable files preserved), the
// atomic save with its retries, the race reward, stars and badges, on hand-filled records and a
// career folder under a fresh LOCALAPPDATA (no engine needed).
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "dravella/dv_audio.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "lib/allocator_arena_native.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"
#include "dv_audio_test_support.h"
#include "test_support.h"
#include "dravella_test_support.h"

namespace fs = std::filesystem;

namespace {

// A missing file yields an empty string, because nothing is streamed from a filebuf that did not
// open; the seed test relies on this to report absent corpus files.
std::string career_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Binary mode, so the bytes on disk match `text` exactly; the preservation tests compare files
// byte for byte.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The seeds of the career's fuzz target; a relative source name is relative to the build folder.
std::string corpus_folder(void) {
    // Three cuts at the last slash climb from the source file to the repository root. For example,
    // /src/tests/dravella/test_dv_career.cpp becomes /src/tests/dravella, then /src/tests, then
    // /src, giving /src/fuzz/corpus/career.
    std::string f = __FILE__;
    if (f[0] != '/') f = dv_exe_folder() + "/" + f;
    f = f.substr(0, f.rfind('/'));  // tests/dravella
    f = f.substr(0, f.rfind('/'));  // tests
    return f.substr(0, f.rfind('/')) + "/fuzz/corpus/career";
}

// Wraps the std::string's bytes in a String view for dv_career_parse; the version out-parameter is
// optional.
b32 parse(const std::string& text, DvCareerSave* out, u32* version = nullptr) {
    return dv_career_parse(String{text.data(), (u32)text.size()}, out, version);
}

// LOCALAPPDATA at a fresh temporary folder for the test, an arena allocator, and a career opened
// from the per-user folder rule.
struct CareerFolder : ::testing::Test {
    std::string root;
    // The previous LOCALAPPDATA, restored in TearDown so later tests see the environment they
    // started with.
    std::string old_env;
    bool had_env = false;
    Arena* arena = nullptr;
    Allocator alloc = {};
    ThreadContext context = {};  // the save builds its text in the thread's scratch arena
    // Heap-allocated and value-initialised, so each test starts from a zeroed DvCareer.
    std::unique_ptr<DvCareer> career = std::make_unique<DvCareer>();

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so `pattern` holds the new folder's path
        // afterwards.
        char pattern[] = "/tmp/kx_career_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        if (const char* v = getenv("LOCALAPPDATA")) had_env = true, old_env = v;
        // The per-user career folder is derived from this variable, so each test writes only
        // inside its own temporary folder.
        setenv("LOCALAPPDATA", root.c_str(), 1);
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
        // Installs a thread context with 64 MB scratch arenas, because the save builds its text in
        // the thread's scratch arena.
        tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0));
    }
    void TearDown() override {
        // Uninstalled before its two temp arenas are destroyed, so no dangling context stays
        // installed.
        tctx_install(nullptr);
        arena_destroy(context.temp[0]);
        arena_destroy(context.temp[1]);
        if (had_env) setenv("LOCALAPPDATA", old_env.c_str(), 1);
        else unsetenv("LOCALAPPDATA");
        arena_destroy(arena);
        fs::remove_all(root);
    }
    std::string folder(void) {
        char dir[DV_CAREER_PATH_MAX];
        // A zero length would mean the app-data folder could not be formed.
        EXPECT_GT(os_app_data_dir("career", dir, sizeof dir), 0u);
        return dir;
    }
    std::string path(void) { return folder() + "/pilot.kxt"; }
    // Passing nullptr for the folder makes dv_career_open use the per-user folder rule, unlike
    // CareerOpen, which passes an explicit path.
    void open(void) { dv_career_open(career.get(), nullptr, &alloc); }
};

// ---------------------------------------------------------------------------------------------
// Validation

TEST(CareerValidate, DefaultsAreValid) {
    DvCareerSave s;
    dv_career_save_defaults(&s);
    // A fresh career starts with 300 credits; the reward tests add their payouts to this base.
    EXPECT_EQ(s.credits, 300u);
    EXPECT_EQ(s.engines, 5u);
    EXPECT_EQ(s.broadcast, 1u);
    EXPECT_EQ(s.ai_difficulty, 1u);
    EXPECT_EQ(s.levels.count, 3u);
    EXPECT_EQ(s.records.count, 14u);
    EXPECT_EQ(s.contracts.count, 3u);
    EXPECT_EQ(s.stars.count, 7u);
    EXPECT_EQ(s.trial_best.count, 7u);
    EXPECT_EQ(s.medals.count, 7u);
    EXPECT_TRUE(dv_career_validate(&s));
}

// Each case applies one change to the defaults. Defaults own engines 5 (bits 0 and 2), so left 1
// is not owned; 0x1FFF owns bits 0 to 12, so right 13 is out of range. Badges stop at 12 bits
// (4095) and stars at 6 bits per world (63). Trial times must be finite and within [0, 36000), and
// every array count must match its fixed size.
TEST(CareerValidate, EachSingleChangeOutOfRangeIsInvalid) {
    struct Case {
        const char* what;
        std::function<void(DvCareerSave*)> change;
        bool valid;
    };
    const Case cases[] = {
        {"wins 1 with races 0", [](DvCareerSave* s) { s->wins = 1; }, false},
        {"left 1 (not owned)", [](DvCareerSave* s) { s->left = 1; }, false},
        {"right 13", [](DvCareerSave* s) { s->engines = 0x1FFF, s->right = 13; }, false},
        {"badges 4096", [](DvCareerSave* s) { s->badges = 4096; }, false},
        {"trial_best[0] 36000", [](DvCareerSave* s) { s->trial_best.items[0] = 36000.0; }, false},
        {"trial_best[0] NaN", [](DvCareerSave* s) { s->trial_best.items[0] = NAN; }, false},
        {"trial_best[6] -inf", [](DvCareerSave* s) { s->trial_best.items[6] = -INFINITY; }, false},
        {"trial_best[3] -0.5", [](DvCareerSave* s) { s->trial_best.items[3] = -0.5; }, false},
        {"stars[0] 64", [](DvCareerSave* s) { s->stars.items[0] = 64; }, false},
        {"credits 1,000,001", [](DvCareerSave* s) { s->credits = 1000001; }, false},
        {"contracts[0] 3", [](DvCareerSave* s) { s->contracts.items[0] = 3; }, false},
        {"contracts[1] 7", [](DvCareerSave* s) { s->contracts.items[1] = 7; }, false},
        {"contracts[2] 2", [](DvCareerSave* s) { s->contracts.items[2] = 2; }, false},
        {"records count 13", [](DvCareerSave* s) { s->records.count = 13; }, false},
        {"records[5] NaN", [](DvCareerSave* s) { s->records.items[5] = NAN; }, false},
        {"records[13] inf", [](DvCareerSave* s) { s->records.items[13] = INFINITY; }, false},
        {"levels count 2", [](DvCareerSave* s) { s->levels.count = 2; }, false},
        {"levels[2] 4", [](DvCareerSave* s) { s->levels.items[2] = 4; }, false},
        {"medals[4] 4", [](DvCareerSave* s) { s->medals.items[4] = 4; }, false},
        {"stars count 6", [](DvCareerSave* s) { s->stars.count = 6; }, false},
        {"banter_mode 3", [](DvCareerSave* s) { s->banter_mode = 3; }, false},
        {"ai_difficulty 3", [](DvCareerSave* s) { s->ai_difficulty = 3; }, false},
        {"contract_claimed 8", [](DvCareerSave* s) { s->contract_claimed = 8; }, false},
        {"contract_board 1,000,000", [](DvCareerSave* s) { s->contract_board = 1000000; }, false},
        {"pilot 4", [](DvCareerSave* s) { s->pilot = 4; }, false},
        {"engines 8192", [](DvCareerSave* s) { s->engines = 8192 | 5; }, false},
        // The edges that stay valid.
        {"credits 1,000,000", [](DvCareerSave* s) { s->credits = 1000000; }, true},
        {"trial_best[0] 35999.9", [](DvCareerSave* s) { s->trial_best.items[0] = 35999.9; }, true},
        {"badges 4095, stars 63, medals 3", [](DvCareerSave* s) { s->badges = 4095, s->stars.items[6] = 63, s->medals.items[0] = 3; }, true},
        {"left 12 owned", [](DvCareerSave* s) { s->engines = 0x1005, s->left = 12; }, true},
        {"races 2 wins 2", [](DvCareerSave* s) { s->races = 2, s->wins = 2; }, true},
    };
    for (const Case& c : cases) {
        DvCareerSave s;
        dv_career_save_defaults(&s);
        c.change(&s);
        EXPECT_EQ(dv_career_validate(&s), c.valid ? 1u : 0u) << c.what;
    }
}

TEST(CareerCredits, AdditionsSaturateAtOneMillion) {
    DvCareerSave s;
    dv_career_save_defaults(&s);
    s.credits = 999900;
    // Additions saturate instead of wrapping: 999900 + 99 is 999999, and adding 0xFFFFFFFF would
    // overflow u32 but is clamped to 1000000.
    EXPECT_EQ(dv_career_add_credits(&s, 99), 999999u);
    EXPECT_EQ(dv_career_add_credits(&s, 0xFFFFFFFFu), 1000000u);
    EXPECT_EQ(dv_career_add_credits(&s, 1), 1000000u);
}

// ---------------------------------------------------------------------------------------------
// Reading and migration

const char kVersion1[] =
    "type DvCareerSave\nversion 1\n---\ncredits 500\nraces 3\nwins 1\nengines 0\nai_difficulty 2\n"
    "stars 7 7 0 0 0 0 0 0\ntrial_best 7 0 0 50 0 0 0 0\nmedals 7 0 0 3 0 0 0 0\nadvanced_controls true\nbadges 7\n";

// A version 1 file keeps credits, races and wins. Its engines 0 becomes the default 5,
// ai_difficulty falls back to 1, the stars, trial bests and medals are zeroed, advanced_controls
// is cleared, and the arrays get their current counts.
TEST(CareerRead, VersionOneIsMigrated) {
    DvCareerSave s;
    u32 version = 0;
    ASSERT_TRUE(parse(kVersion1, &s, &version));
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(s.engines, 5u);
    EXPECT_EQ(s.ai_difficulty, 1u);
    EXPECT_EQ(s.credits, 500u);
    EXPECT_EQ(s.races, 3u);
    EXPECT_EQ(s.wins, 1u);
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_EQ(s.stars.items[i], 0u);
        EXPECT_EQ(s.trial_best.items[i], 0.0);
        EXPECT_EQ(s.medals.items[i], 0u);
    }
    EXPECT_EQ(s.advanced_controls, 0u);
    EXPECT_EQ(s.badges, 5u);  // FIRST FLAG and FIRST VICTORY; the podium star went with the stars
    EXPECT_EQ(s.levels.count, 3u);
    EXPECT_EQ(s.records.count, 14u);
    EXPECT_EQ(s.contracts.count, 3u);
}

// Each row of the migration table: what survives the read of a file of that version.
TEST(CareerRead, MigrationOfEveryVersion) {
    // The same version 9 body is read under every version number, and each expectation shows the
    // first version whose field survives. engines survives from 2, ai_difficulty from 5, stars
    // from 7, and trial bests, medals and advanced_controls from 8.
    for (u32 v = 1; v <= 9; ++v) {
        char text[1024];
        snprintf(text, sizeof text,
                 "type DvCareerSave\nversion %u\n---\ncredits 900\nraces 4\nwins 0\nlevels 3 1 2 0\n"
                 "records 14 0 0 0 0 0 0 0 0 0 0 0 0 0 0\nengines 7\nright 2\ncontracts 3 1 2 0\nai_difficulty 2\n"
                 "stars 7 0 0 0 0 0 0 1\ntrial_best 7 0 0 0 0 0 0 61.25\nmedals 7 0 0 0 0 0 0 3\n"
                 "advanced_controls true\nbadges 2048\n",
                 v);
        DvCareerSave s;
        ASSERT_TRUE(parse(text, &s)) << "version " << v;
        EXPECT_EQ(s.engines, v == 1 ? 5u : 7u) << v;
        EXPECT_EQ(s.right, 2u) << v;
        EXPECT_EQ(s.ai_difficulty, v <= 4 ? 1u : 2u) << v;
        EXPECT_EQ(s.stars.items[6], v <= 6 ? 0u : 1u) << v;
        EXPECT_EQ(s.trial_best.items[6], v <= 7 ? 0.0 : 61.25) << v;
        EXPECT_EQ(s.medals.items[6], v <= 7 ? 0u : 3u) << v;
        EXPECT_EQ(s.advanced_controls, v <= 7 ? 0u : 1u) << v;
        // Recomputed: FIRST FLAG; PODIUM POLISH when the star survived; GOLD CLOCK when the medal did.
        const u32 expect = v <= 6 ? 1u : v == 7 ? 1u | 2u : v == 8 ? 1u | 2u | 16u : 2048u;
        EXPECT_EQ(s.badges, expect) << v;
        EXPECT_EQ(s.levels.items[1], 2u) << v;
        EXPECT_EQ(s.contracts.items[1], 2u) << v;
        EXPECT_EQ(s.credits, 900u) << v;
    }
}

TEST(CareerRead, OlderVersionsGetTheirArrayCounts) {
    // Version 2 files knew fewer record slots and upgrades.
    const char text[] =
        "type DvCareerSave\nversion 2\n---\ncredits 10\nlevels 2 3 3\nrecords 7 80.5 0 0 0 0 0 0\nengines 5\ncontracts 2 1 4\n";
    DvCareerSave s;
    ASSERT_TRUE(parse(text, &s));
    // The short arrays of version 2 grow to their current counts and are padded with zeros: levels
    // 2 becomes 3, records 7 becomes 14, contracts 2 becomes 3.
    EXPECT_EQ(s.levels.count, 3u);
    EXPECT_EQ(s.levels.items[0], 3u);
    EXPECT_EQ(s.levels.items[2], 0u);
    EXPECT_EQ(s.records.count, 14u);
    EXPECT_EQ(s.records.items[0], 80.5);
    EXPECT_EQ(s.contracts.count, 3u);
}

TEST(CareerRead, UnusableTextsAreRefused) {
    const char* const texts[] = {
        "garbage\n",
        "",
        "type DvCareerSave\nversion 10\n---\ncredits 300\n",
        "type DvCareerSave\nversion 0\n---\ncredits 300\n",
        // Valid fields but wins above races.
        "type DvCareerSave\nversion 9\n---\ncredits 300\nraces 0\nwins 1\nlevels 3 0 0 0\nrecords 14 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
        "engines 5\ncontracts 3 0 0 0\nai_difficulty 1\nstars 7 0 0 0 0 0 0 0\ntrial_best 7 0 0 0 0 0 0 0\nmedals 7 0 0 0 0 0 0 0\n",
        // A NaN trial best written by a broken build.
        "type DvCareerSave\nversion 9\n---\ncredits 300\nlevels 3 0 0 0\nrecords 14 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
        "engines 5\ncontracts 3 0 0 0\nai_difficulty 1\nstars 7 0 0 0 0 0 0 0\ntrial_best 7 nan 0 0 0 0 0 0\nmedals 7 0 0 0 0 0 0 0\n",
        // A version 9 file has its own counts: a 13-slot record array is not migrated.
        "type DvCareerSave\nversion 9\n---\ncredits 300\nlevels 3 0 0 0\nrecords 13 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
        "engines 5\ncontracts 3 0 0 0\nai_difficulty 1\nstars 7 0 0 0 0 0 0 0\ntrial_best 7 0 0 0 0 0 0 0\nmedals 7 0 0 0 0 0 0 0\n",
        // An infinite record on a version 2 file (its counts are migrated, the value is not).
        "type DvCareerSave\nversion 2\n---\nrecords 14 inf 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
    };
    for (const char* t : texts) {
        DvCareerSave s;
        // Filling with 0xAB detects any byte a refused parse writes to the output record.
        memset(&s, 0xAB, sizeof s);
        const DvCareerSave before = s;
        EXPECT_FALSE(parse(t, &s)) << t;
        // A failed parse must leave the caller's record exactly as it was, so a bad file cannot
        // half-overwrite a career.
        EXPECT_EQ(memcmp(&s, &before, sizeof s), 0) << "a refused read leaves the record: " << t;
    }
}

// Values sit at the valid edges, and some doubles (61.0000001, 1e-3) only survive if the text form
// round-trips them exactly.
TEST(CareerRead, WrittenCareerReadsBackEqual) {
    DvCareerSave s;
    dv_career_save_defaults(&s);
    s.credits = 123456;
    s.races = 40;
    s.wins = 12;
    s.levels.items[0] = 3;
    s.records.items[5] = 83.125;
    s.records.items[13] = 1e-3;
    s.engines = 0x1FFF;
    s.left = 12;
    s.right = 7;
    s.pilot = 3;
    s.stars.items[6] = 63;
    s.trial_best.items[2] = 61.0000001;
    s.medals.items[2] = 2;
    s.badges = 4095;
    s.steer_assist = 1;
    Arena* arena = arena_create(KX_MB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    StringBuilder sb;
    sb_create(&sb, 1024, &a);
    ASSERT_TRUE(dv_career_write_text(&sb, &s));
    // rfind with position 0 tests for a prefix: the header must start the text.
    EXPECT_EQ(std::string(sb.buf, sb.len).rfind("type DvCareerSave\nversion 9\n---\n", 0), 0u);
    DvCareerSave back;
    ASSERT_TRUE(parse(std::string(sb.buf, sb.len), &back));
    EXPECT_EQ(memcmp(&back, &s, sizeof s), 0);
    arena_destroy(arena);
}

// The seed corpus of the fuzz target holds a real save of every version: each one loads.
TEST(CareerRead, SeedSavesOfEveryVersionLoad) {
    for (u32 v = 1; v <= 9; ++v) {
        const std::string path = corpus_folder() + "/version_" + std::to_string(v) + ".kxt";
        const std::string text = career_read_file(path);
        // The corpus files must exist, since a missing one would read as empty.
        ASSERT_FALSE(text.empty()) << path;
        DvCareerSave s;
        u32 version = 0;
        EXPECT_TRUE(parse(text, &s, &version)) << path;
        EXPECT_EQ(version, v) << path;
    }
}

// ---------------------------------------------------------------------------------------------
// The career file

TEST_F(CareerFolder, NoFileKeepsTheDefaultsAndTheFolderRule) {
    open();
    // $LOCALAPPDATA, the executable's name, "career".
    EXPECT_EQ(std::string(career->save_path), root + "/test_dravella/career/pilot.kxt");
    EXPECT_EQ(folder(), root + "/test_dravella/career");
    EXPECT_EQ(career->preserve, 0u);
    EXPECT_EQ(career->save_unavailable, 0u);
    EXPECT_EQ(career->save.credits, 300u);
    char dir[DV_CAREER_PATH_MAX];
    // dv_career_folder returns the length it wrote.
    EXPECT_EQ(dv_career_folder(career.get(), dir, sizeof dir), (u32)folder().size());
    EXPECT_EQ(std::string(dir), folder());
    EXPECT_TRUE(dv_career_writable(career.get()));
    // Nothing changed, nothing written.
    EXPECT_FALSE(dv_career_save_step(career.get(), 0.016f));
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(CareerFolder, AVersionOneFileLoads) {
    fs::create_directories(folder());
    write_file(path(), kVersion1);
    open();
    EXPECT_EQ(career->preserve, 0u);
    EXPECT_EQ(career->save.credits, 500u);
    EXPECT_EQ(career->save.engines, 5u);
    EXPECT_EQ(career->save.badges, 5u);
    EXPECT_EQ(career->dirty, 0u);  // the migrated career is written with the next change
}

TEST_F(CareerFolder, UnreadableFilesAreNeverOverwritten) {
    // A real version 9 save with more wins than races.
    std::string wins_over_races = career_read_file(corpus_folder() + "/version_9.kxt");
    ASSERT_NE(wins_over_races.find("wins 24\n"), std::string::npos);
    wins_over_races.replace(wins_over_races.find("wins 24\n"), 8, "wins 62\n");
    const std::string bad[] = {"garbage\n", "type DvCareerSave\nversion 10\n---\ncredits 300\n", wins_over_races};
    for (const std::string& text : bad) {
        fs::create_directories(folder());
        write_file(path(), text);
        LogCapture log;
        open();
        // Any unreadable file sets preserve and save_unavailable, falls back to the default
        // credits and logs exactly once.
        EXPECT_EQ(career->preserve, 1u) << text;
        EXPECT_EQ(career->save_unavailable, 1u) << text;
        EXPECT_EQ(career->save.credits, 300u) << text;
        EXPECT_EQ(log.count, 1u) << text;
        EXPECT_TRUE(log.has("dravella", "Career save could not be read; preserving existing file")) << text;
        EXPECT_FALSE(dv_career_writable(career.get()));
        // Progress made in the run stays in memory; the file is kept byte for byte.
        dv_career_add_credits(&career->save, 500);
        career->dirty = 1;
        // Three steps of 2.5 s each pass any retry delay, yet with preserve set nothing is ever
        // written.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(dv_career_save_step(career.get(), 2.5f));
        EXPECT_EQ(career_read_file(path()), text);
        // No temporary sibling file may be left next to the save.
        EXPECT_EQ(tmp_siblings(path()), 0u);
    }
}

TEST_F(CareerFolder, AnOversizedFileIsPreserved) {
    fs::create_directories(folder());
    std::string big = kVersion1;
    // The valid version 1 text is padded past DV_CAREER_FILE_MAX, so only the size can make the
    // file unreadable.
    big.append(DV_CAREER_FILE_MAX, '#');
    write_file(path(), big);
    open();
    EXPECT_EQ(career->preserve, 1u);
    EXPECT_EQ(fs::file_size(path()), big.size());
}

TEST_F(CareerFolder, SaveWritesTheCurrentVersionAtomically) {
    open();
    career->save.credits = 777;
    career->save.trial_best.items[1] = 64.5;
    career->dirty = 1;
    // A save step returns true only when it wrote the file, and then clears dirty.
    EXPECT_TRUE(dv_career_save_step(career.get(), 0.016f));
    EXPECT_EQ(career->dirty, 0u);
    EXPECT_EQ(career->save_unavailable, 0u);
    const std::string text = career_read_file(path());
    EXPECT_EQ(text.rfind("type DvCareerSave\nversion 9\n---\n", 0), 0u) << text;
    // No temporary sibling remains after the write.
    EXPECT_EQ(tmp_siblings(path()), 0u);
    // The next run reads what this one wrote.
    auto again = std::make_unique<DvCareer>();
    dv_career_open(again.get(), nullptr, &alloc);
    EXPECT_EQ(again->preserve, 0u);
    EXPECT_EQ(memcmp(&again->save, &career->save, sizeof career->save), 0);
    // Clean: the next frame writes nothing.
    const auto stamp = fs::last_write_time(path());
    // With the file removed, a clean career must not recreate it; this shows a clean step does no
    // write.
    fs::remove(path());
    EXPECT_FALSE(dv_career_save_step(career.get(), 0.016f));
    EXPECT_FALSE(fs::exists(path()));
    (void)stamp;
}

TEST_F(CareerFolder, PreviewSavesNothing) {
    open();
    career->preview = 1;
    career->dirty = 1;
    EXPECT_FALSE(dv_career_writable(career.get()));
    // A preview career never writes, and it keeps dirty set so the progress is not treated as
    // saved.
    EXPECT_FALSE(dv_career_save_step(career.get(), 0.016f));
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(career->dirty, 1u);
}

// A failed write keeps the progress dirty, retries every two seconds with one warning per streak,
// keeps the old file, and clears the unavailable flag on the first success.
TEST_F(CareerFolder, FailedSaveKeepsProgressAndRetries) {
    fs::create_directories(folder());
    const std::string old_text = "type DvCareerSave\nversion 9\n---\ncredits 300\nlevels 3 0 0 0\n"
                                 "records 14 0 0 0 0 0 0 0 0 0 0 0 0 0 0\nengines 5\ncontracts 3 0 0 0\n"
                                 "broadcast true\nai_difficulty 1\nstars 7 0 0 0 0 0 0 0\ntrial_best 7 0 0 0 0 0 0 0\n"
                                 "medals 7 0 0 0 0 0 0 0\n";
    write_file(path(), old_text);
    open();
    ASSERT_EQ(career->preserve, 0u);
    // Writes fail (as on a full disk) while `full` lives.
    std::optional<FileWritesFail> full(std::in_place);
    career->save.credits = 5000;
    career->dirty = 1;
    {
        LogCapture log;
        // The first dirty step tries at once (a 0.016 s step), fails, keeps dirty, marks the save
        // unavailable and leaves the old file intact.
        EXPECT_FALSE(dv_career_save_step(career.get(), 0.016f));
        EXPECT_EQ(career->dirty, 1u);
        EXPECT_EQ(career->save_unavailable, 1u);
        EXPECT_EQ(career_read_file(path()), old_text);
        // No attempt before two seconds have passed; later failures of the streak stay quiet.
        for (int i = 0; i < 19; ++i) EXPECT_FALSE(dv_career_save_step(career.get(), 0.1f));
        for (int i = 0; i < 30; ++i) EXPECT_FALSE(dv_career_save_step(career.get(), 0.1f));
        u32 warnings = 0;
        for (u32 i = 0; i < log.count; ++i)
            warnings += std::string(log.messages[i]) == "Career save failed; progress remains available this session";
        EXPECT_EQ(warnings, 1u);
        EXPECT_EQ(career->dirty, 1u);
    }
    EXPECT_EQ(tmp_siblings(path()), 0u);
    full.reset();
    bool saved = false;
    // After writes recover, at most 21 steps of 0.1 s (2.1 s) must be enough for the next retry to
    // land.
    for (int i = 0; i < 21 && !saved; ++i) saved = dv_career_save_step(career.get(), 0.1f);
    EXPECT_TRUE(saved);
    EXPECT_EQ(career->dirty, 0u);
    EXPECT_EQ(career->save_unavailable, 0u);
    DvCareerSave back;
    ASSERT_TRUE(parse(career_read_file(path()), &back));
    EXPECT_EQ(back.credits, 5000u);
    // A new streak warns again.
    full.emplace();
    career->dirty = 1;
    LogCapture log;
    EXPECT_FALSE(dv_career_save_step(career.get(), 0.016f));
    EXPECT_TRUE(log.has("dravella", "Career save failed; progress remains available this session"));
}

TEST(CareerOpen, WithoutACareerFolderProgressStaysInMemory) {
    Arena* arena = arena_create(KX_MB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    auto c = std::make_unique<DvCareer>();
    // A regular file where the folder should be.
    char pattern[] = "/tmp/kx_career_file_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string blocked = std::string(pattern) + "/career";
    dv_career_open(c.get(), blocked.c_str(), &a);
    // With no usable folder the save path stays empty and the career is unavailable but not
    // preserved, so progress lives only in memory.
    EXPECT_EQ(c->save_path[0], 0);
    EXPECT_EQ(c->save_unavailable, 1u);
    EXPECT_EQ(c->preserve, 0u);
    char dir[16];
    EXPECT_EQ(dv_career_folder(c.get(), dir, sizeof dir), 0u);
    c->dirty = 1;
    EXPECT_FALSE(dv_career_save_step(c.get(), 1.0f));
    EXPECT_EQ(c->dirty, 1u);
    unlink(pattern);
    arena_destroy(arena);
}

// ---------------------------------------------------------------------------------------------
// Race reward

// The records a results frame reads, the player in slot 0 finished at `place`. The career already
// holds every badge and star, so that a reward is the race's own unless a test clears them.
struct RewardRig {
    // Each record is heap-allocated and zeroed or defaulted in the constructor, so every test
    // starts from a known state.
    std::unique_ptr<DvCareer> career = std::make_unique<DvCareer>();
    std::unique_ptr<DvFlow> flow = std::make_unique<DvFlow>();
    std::unique_ptr<DvPlayer> player = std::make_unique<DvPlayer>();
    std::unique_ptr<DvStandings> standings = std::make_unique<DvStandings>();
    std::unique_ptr<DvSettings> settings = std::make_unique<DvSettings>();
    std::unique_ptr<DvCircuits> circuits = std::make_unique<DvCircuits>();
    std::unique_ptr<DvCombat> combat = std::make_unique<DvCombat>();

    RewardRig() {
        memset(career.get(), 0, sizeof *career);
        dv_career_save_defaults(&career->save);
        // With every badge and star already held, a race earns only its own place, style and
        // grudge money.
        career->save.badges = 4095;
        for (u32 w = 0; w < 7; ++w) career->save.stars.items[w] = 63;
        memset(combat.get(), 0, sizeof *combat);
        memset(circuits.get(), 0, sizeof *circuits);
        // 8 is the no-nemesis value, as TheGrudge shows.
        combat->nemesis = 8;
        finish(1, 1, 90.0);
    }
    // A new race (DvFlow.races = race) whose results show with the player at `place`.
    void finish(u32 race, u32 place, f64 time) {
        // dv_career_race_reward pays once per value of flow->races, so each new race needs a new
        // number.
        flow->races = race;
        flow->state = DV_FLOW_RESULTS;
        player->present = 1;
        player->progress.phase = DV_RACE_FINISHED;
        for (u32 k = 0; k < DV_MAX_PODS; ++k) {
            standings->entries[k].entity = 100 + k;
            // The others fill the remaining places in slot order.
            standings->entries[k].rank = k == 0 ? place : (k < place ? k : k + 1);
        }
        standings->entries[0].finish_time = time;
    }
    void frame() {
        // One results-screen frame. Repeated calls with the same race number must not pay twice.
        dv_career_race_reward(career.get(), flow.get(), player.get(), standings.get(), settings.get(), circuits.get(),
                              combat.get());
    }
};

TEST(CareerReward, RaceCreditsByPlace) {
    struct Case {
        u32 place, reward;
    };
    // The rewards fit 300 + 25 × (8 - place): 1st pays 475, 2nd 450, 3rd 425 and 8th 300.
    const Case cases[] = {{1, 475}, {2, 450}, {3, 425}, {8, 300}};
    for (const Case& c : cases) {
        RewardRig r;
        r.finish(1, c.place, 95.0);
        r.frame();
        EXPECT_EQ(r.career->reward, c.reward) << c.place;
        EXPECT_EQ(r.career->save.credits, 300 + c.reward) << c.place;
        EXPECT_EQ(r.career->save.races, 1u);
        EXPECT_EQ(r.career->save.wins, c.place == 1 ? 1u : 0u);
        EXPECT_EQ(r.career->position, c.place);
        EXPECT_EQ(r.career->dirty, 1u);
    }
}

TEST(CareerReward, StyleBonusIsCappedAt300) {
    struct Case {
        u32 banked, bonus;
    };
    // The bonus fits banked / 20 rounded down and capped at 300: 19 gives 0, 4999 gives 249, and
    // both 6000 and 7000 give 300.
    const Case cases[] = {{0, 0}, {19, 0}, {4999, 249}, {6000, 300}, {7000, 300}};
    for (const Case& c : cases) {
        RewardRig r;
        r.player->style.banked = c.banked;
        r.player->style.best_chain = 9;
        r.finish(1, 8, 100.0);
        r.frame();
        EXPECT_EQ(r.career->style_bonus, c.bonus) << c.banked;
        EXPECT_EQ(r.career->reward, 300 + c.bonus) << c.banked;
        EXPECT_EQ(r.career->style, c.banked);
        EXPECT_EQ(r.career->best_chain, 9u);
    }
}

TEST(CareerReward, OneRaceIsPaidOnce) {
    RewardRig r;
    r.finish(1, 8, 100.0);
    r.frame();
    const u32 credits = r.career->save.credits;
    for (int i = 0; i < 3; ++i) r.frame();
    EXPECT_EQ(r.career->save.credits, credits);
    EXPECT_EQ(r.career->save.races, 1u);
    // The last-race fields stay readable after payment for the results screen.
    EXPECT_EQ(r.career->reward, 300u);  // the last-race fields stay for the results screen
    // The next race starts: the last-race fields clear, and its results pay again.
    r.flow->races = 2;
    r.flow->state = DV_FLOW_COUNTDOWN;
    // A countdown under a new race number clears the last-race fields without paying.
    r.frame();
    EXPECT_EQ(r.career->reward, 0u);
    EXPECT_EQ(r.career->save.races, 1u);
    r.finish(2, 8, 100.0);
    r.frame();
    EXPECT_EQ(r.career->save.races, 2u);
    EXPECT_EQ(r.career->save.credits, credits + 300);
}

TEST(CareerReward, AutopilotPaysNothingButFillsTheNemesis) {
    RewardRig r;
    r.settings->autopilot = 1;
    r.combat->nemesis = 3;
    r.player->style.banked = 6000;
    r.standings->entries[0].drift_boosts = 7;
    r.finish(1, 1, 90.0);
    r.frame();
    EXPECT_EQ(r.career->practice, 1u);
    EXPECT_EQ(r.career->save.credits, 300u);
    EXPECT_EQ(r.career->save.races, 0u);
    EXPECT_EQ(r.career->save.wins, 0u);
    EXPECT_EQ(r.career->save.records.items[0], 0.0);
    EXPECT_EQ(r.career->new_stars, 0u);
    EXPECT_EQ(r.career->new_badges, 0u);
    EXPECT_EQ(r.career->reward, 0u);
    EXPECT_EQ(r.career->style_bonus, 0u);
    EXPECT_EQ(r.career->grudge_points, 0u);
    EXPECT_EQ(r.career->new_best, 0u);
    EXPECT_EQ(r.career->dirty, 0u);
    // The nemesis fields are filled all the same.
    EXPECT_EQ(r.career->grudge_slot, 3u);
    EXPECT_EQ(r.career->grudge_settled, 1u);
    EXPECT_EQ(r.career->carried_nemesis, 0u);
    EXPECT_EQ(r.career->drift_turbos, 7u);
    EXPECT_EQ(r.career->style, 6000u);
    EXPECT_EQ(r.career->position, 1u);
}

TEST(CareerReward, PracticeOnceSetHoldsForTheRace) {
    // The autopilot on in the countdown and off at the finish still makes a practice race; so does
    // a lobby race.
    RewardRig r;
    r.flow->races = 1;
    r.flow->state = DV_FLOW_COUNTDOWN;
    // The practice flag latches during the countdown. Turning the autopilot off before the finish
    // does not make the race pay.
    r.settings->autopilot = 1;
    r.frame();
    r.settings->autopilot = 0;
    r.finish(1, 1, 90.0);
    r.frame();
    EXPECT_EQ(r.career->save.races, 0u);
    RewardRig lobby;
    // A lobby race is practice with no countdown frame needed.
    lobby.flow->lobby = 1;
    lobby.frame();
    EXPECT_EQ(lobby.career->save.races, 0u);
    EXPECT_EQ(lobby.career->practice, 1u);
}

TEST(CareerReward, NothingIsPaidOutsideAPlainFinishedRace) {
    struct Case {
        const char* what;
        std::function<void(RewardRig*)> change;
    };
    // Each case breaks one condition of a paid race, such as a rank outside 1 to 8, world 7, or a
    // finish time of 0, 36000 or NaN. None may pay, count the race, record it as rewarded or mark
    // the career dirty.
    const Case cases[] = {
        {"racing", [](RewardRig* r) { r->flow->state = DV_FLOW_RACING; }},
        {"no player", [](RewardRig* r) { r->player->present = 0; }},
        {"not finished", [](RewardRig* r) { r->player->progress.phase = DV_RACE_RACING; }},
        {"Party Cup", [](RewardRig* r) { r->flow->cup.active = 1; }},
        {"time trial", [](RewardRig* r) { r->flow->trial = 1; }},
        {"races 0", [](RewardRig* r) { r->flow->races = 0; }},
        {"rank 0", [](RewardRig* r) { r->standings->entries[0].rank = 0; }},
        {"rank 9", [](RewardRig* r) { r->standings->entries[0].rank = 9; }},
        {"world 7", [](RewardRig* r) { r->circuits->current = 7; }},
        {"time 0", [](RewardRig* r) { r->standings->entries[0].finish_time = 0.0; }},
        {"time 36000", [](RewardRig* r) { r->standings->entries[0].finish_time = 36000.0; }},
        {"time NaN", [](RewardRig* r) { r->standings->entries[0].finish_time = NAN; }},
    };
    for (const Case& c : cases) {
        RewardRig r;
        c.change(&r);
        r.frame();
        EXPECT_EQ(r.career->save.credits, 300u) << c.what;
        EXPECT_EQ(r.career->save.races, 0u) << c.what;
        EXPECT_EQ(r.career->rewarded_race, 0u) << c.what;
        EXPECT_EQ(r.career->dirty, 0u) << c.what;
    }
}

// CORNER ARTIST is judged on a race that pays: not on autopilot, then for good.
TEST(CareerReward, RaceBadgesOnlyFromPaidRaces) {
    RewardRig r;
    // Clearing badges and stars lets the race's own badges appear.
    r.career->save.badges = 0;
    memset(r.career->save.stars.items, 0, sizeof r.career->save.stars.items);
    r.standings->entries[0].drift_boosts = 6;
    r.settings->autopilot = 1;
    r.finish(1, 5, 100.0);
    r.frame();
    // Six drift boosts on autopilot still do not earn CORNER ARTIST (bit 32).
    EXPECT_EQ(r.career->save.badges & 32u, 0u);
    r.settings->autopilot = 0;
    r.finish(2, 5, 100.0);
    r.frame();
    // The first paid race earns bit 32 together with FIRST FLAG, since races becomes 1.
    EXPECT_EQ(r.career->new_badges, 1u | 32u);  // FIRST FLAG with it
    EXPECT_EQ(r.career->badge_toasts, 1u | 32u);
    r.standings->entries[0].drift_boosts = 0;
    r.finish(3, 5, 100.0);
    r.frame();
    EXPECT_EQ(r.career->new_badges, 0u);
    // A held badge stays after a race that no longer meets its condition.
    EXPECT_EQ(r.career->save.badges & 32u, 32u);
}

TEST(CareerReward, RecordsAreKeptPerWorldAndItemSetting) {
    RewardRig r;
    r.circuits->current = 3;
    r.finish(1, 4, 100.0);
    r.frame();
    // Records fit the slot world × 2 + items_off: world 3 with items on is slot 6, and with items
    // off it is slot 7.
    EXPECT_EQ(r.career->last_record_slot, 6u);
    EXPECT_EQ(r.career->new_best, 1u);
    EXPECT_EQ(r.career->previous_record, 0.0);
    EXPECT_EQ(r.career->save.records.items[6], 100.0);
    // Items off: its own slot; a faster time there never touches the items-on record.
    r.combat->items_off = 1;
    r.finish(2, 4, 80.0);
    r.frame();
    EXPECT_EQ(r.career->last_record_slot, 7u);
    EXPECT_EQ(r.career->new_best, 1u);
    EXPECT_EQ(r.career->save.records.items[7], 80.0);
    EXPECT_EQ(r.career->save.records.items[6], 100.0);
    // Slower with items on: no new best, the record stays.
    r.combat->items_off = 0;
    r.finish(3, 4, 101.0);
    r.frame();
    EXPECT_EQ(r.career->new_best, 0u);
    EXPECT_EQ(r.career->previous_record, 100.0);
    EXPECT_EQ(r.career->save.records.items[6], 100.0);
}

TEST(CareerReward, ContractsProgressAndStop) {
    RewardRig r;
    // The board value 9 features world 2, so only races there advance contracts[2].
    r.career->save.contract_board = 9;  // featured world 2
    r.standings->entries[0].drift_boosts = 4;
    r.circuits->current = 1;
    r.finish(1, 5, 100.0);
    r.frame();
    EXPECT_EQ(r.career->save.contracts.items[0], 1u);
    EXPECT_EQ(r.career->save.contracts.items[1], 4u);
    EXPECT_EQ(r.career->save.contracts.items[2], 0u);
    r.circuits->current = 2;
    r.standings->entries[0].drift_boosts = 9;
    r.finish(2, 5, 100.0);
    r.frame();
    r.finish(3, 5, 100.0);
    r.frame();
    // Progress stops at the largest values validate accepts: contracts[0] stays at 2 after three
    // races, contracts[1] stays at 6 despite 22 drift boosts, and contracts[2] stays at 1 after
    // two races on world 2.
    EXPECT_EQ(r.career->save.contracts.items[0], 2u);
    EXPECT_EQ(r.career->save.contracts.items[1], 6u);
    EXPECT_EQ(r.career->save.contracts.items[2], 1u);
    EXPECT_TRUE(dv_career_validate(&r.career->save));
}

TEST(CareerReward, TheGrudge) {
    struct Case {
        u32 nemesis, nemesis_rank;
        u32 settled, carried, slot, points;
    };
    // The player finishes 2nd. A nemesis that finishes behind settles the grudge for 150; one that
    // finishes ahead is carried into the next race. Slots 8, 0 and 200 are not valid nemeses.
    const Case cases[] = {
        {3, 5, 1, 0, 3, 150},  // finished behind the player
        {3, 1, 0, 3, 3, 0},    // finished ahead: carried into the next race
        {8, 5, 0, 0, 0, 0},    // none
        {0, 5, 0, 0, 0, 0},
        {200, 5, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        RewardRig r;
        r.combat->nemesis = c.nemesis;
        r.finish(1, 2, 100.0);
        // Only a valid pod slot gets its rank changed; the other cases keep the rank that finish
        // gave it.
        if (c.nemesis >= 1 && c.nemesis < DV_MAX_PODS) r.standings->entries[c.nemesis].rank = c.nemesis_rank;
        r.frame();
        EXPECT_EQ(r.career->grudge_settled, c.settled) << c.nemesis << " " << c.nemesis_rank;
        EXPECT_EQ(r.career->carried_nemesis, c.carried) << c.nemesis;
        EXPECT_EQ(r.career->grudge_slot, c.slot) << c.nemesis;
        EXPECT_EQ(r.career->grudge_points, c.points) << c.nemesis;
        // Second place pays 450, and any grudge points are added to the reward.
        EXPECT_EQ(r.career->reward, 450u + c.points) << c.nemesis;
    }
}

TEST(CareerReward, AWinOnTheExpeditionEarnsEveryStarOfWorldSix) {
    RewardRig r;
    r.career->save.badges = 0;
    memset(r.career->save.stars.items, 0, sizeof r.career->save.stars.items);
    r.circuits->current = 6;
    r.flow->ai_level = 2;
    r.player->style.banked = 5000;
    r.finish(1, 1, 90.0);
    r.frame();
    EXPECT_EQ(r.career->save.stars.items[6], 63u);
    EXPECT_EQ(r.career->new_stars, 63u);
    EXPECT_EQ(r.career->star_points, 1800u);
    // 475 for the win, 250 style, 1800 stars, badges FIRST FLAG, PODIUM POLISH, FIRST VICTORY, SHOWBOAT.
    EXPECT_EQ(r.career->new_badges, 1u | 2u | 4u | 128u);
    // 4 × 250 pays the four new badges, at 250 each.
    EXPECT_EQ(r.career->reward, 475u + 250u + 1800u + 4 * 250u);
    EXPECT_EQ(r.career->save.credits, 300u + r.career->reward);
    EXPECT_EQ(r.career->badge_toasts, r.career->new_badges);
}

// ---------------------------------------------------------------------------------------------
// Stars

TEST(CareerStars, TheWorkedExample) {
    auto c = std::make_unique<DvCareer>();
    memset(c.get(), 0, sizeof *c);
    dv_career_save_defaults(&c->save);
    DvCareerRace race = {};
    race.place = 1;
    race.style = 5000;
    // Bits 1 to 7 are set, so every other slot counts as beaten.
    race.beaten = 0xFE;
    EXPECT_EQ(dv_career_contracts(c.get(), 6, 1, &race), 63u);
    EXPECT_EQ(c->save.stars.items[6], 63u);
    EXPECT_EQ(c->new_stars, 63u);
    EXPECT_EQ(c->star_points, 1800u);
    // The 1800 star points are added to the default 300.
    EXPECT_EQ(c->save.credits, 2100u);
    EXPECT_EQ(c->dirty, 1u);
    // Held stars pay nothing again.
    c->dirty = 0;
    EXPECT_EQ(dv_career_contracts(c.get(), 6, 1, &race), 0u);
    EXPECT_EQ(c->star_points, 0u);
    EXPECT_EQ(c->save.credits, 2100u);
    EXPECT_EQ(c->dirty, 0u);
    // World 7 is past the last world and earns nothing.
    EXPECT_EQ(dv_career_contracts(c.get(), 7, 1, &race), 0u);
}

TEST(CareerStars, ObjectiveOfEveryWorld) {
    struct Case {
        u32 world, place, overheats, turbos, hits, style, beaten;
        u32 bits;
    };
    // Without the expedition, bit 1 marks a podium, bit 2 a win and bit 4 the world's objective,
    // which the comment on each row names. For example, world 2 in 3rd with 4 turbos gives 1 | 4 =
    // 5, while 4th with 9 turbos gives 0.
    const Case cases[] = {
        {0, 1, 0, 0, 0, 0, 0, 7},       {0, 1, 1, 0, 0, 0, 0, 3},       // win with no overheat
        {1, 4, 0, 0, 0, 0, 0x92, 4},    {1, 4, 0, 0, 0, 0, 0x12, 0},    // ahead of 1, 4 and 7
        {2, 3, 0, 4, 0, 0, 0, 5},       {2, 4, 0, 9, 0, 0, 0, 0},       // podium with 4 turbos
        {2, 2, 0, 3, 0, 0, 0, 1},       {3, 6, 0, 0, 0, 0, 0x24, 4},    // ahead of 2 and 5
        {3, 6, 0, 0, 0, 0, 0x20, 0},    {4, 2, 0, 0, 2, 0, 0, 5},       // podium with 2 hits
        {4, 2, 0, 0, 1, 0, 0, 1},       {5, 8, 0, 0, 0, 0, 0x48, 4},    // ahead of 3 and 6
        {6, 1, 0, 0, 0, 4999, 0, 3},    {6, 2, 0, 0, 0, 9000, 0, 1},    // win with 5000 style
    };
    for (const Case& k : cases) {
        auto c = std::make_unique<DvCareer>();
        memset(c.get(), 0, sizeof *c);
        dv_career_save_defaults(&c->save);
        // Aggregate initialisation fills DvCareerRace's leading fields in this order: place,
        // overheats, turbos, hits, style, beaten.
        DvCareerRace race = {k.place, k.overheats, k.turbos, k.hits, k.style, k.beaten};
        EXPECT_EQ(dv_career_contracts(c.get(), k.world, 0, &race), k.bits) << "world " << k.world << " place " << k.place;
        // Outside the expedition each earned star pays 200.
        EXPECT_EQ(c->star_points, 200 * (u32)__builtin_popcount(k.bits)) << k.world;
        // On the expedition the same race earns the normal and the expedition stars.
        auto e = std::make_unique<DvCareer>();
        memset(e.get(), 0, sizeof *e);
        dv_career_save_defaults(&e->save);
        // On the expedition the same objectives also set the three bits above, so the result is
        // k.bits | (k.bits << 3).
        EXPECT_EQ(dv_career_contracts(e.get(), k.world, 1, &race), k.bits | (k.bits << 3)) << k.world;
    }
}

// ---------------------------------------------------------------------------------------------
// Badges

TEST(CareerBadges, EvaluateWithARace) {
    DvCareerSave s;
    dv_career_save_defaults(&s);
    s.races = 1;
    DvCareerRace race = {};
    race.place = 2;
    race.drift_turbos = 6;
    race.hits = 3;
    race.style = 4999;
    // 99 is 1 (a race) | 2 (a podium place) | 32 (six drift turbos) | 64 (three hits); without a
    // race only FIRST FLAG comes from the save.
    EXPECT_EQ(dv_badge_evaluate(&s, &race), 99u);
    EXPECT_EQ(dv_badge_evaluate(&s, nullptr), 1u);
}

TEST(CareerBadges, SaveConditions) {
    struct Case {
        const char* what;
        std::function<void(DvCareerSave*)> change;
        u32 bits;
    };
    // Each case applies one change to the defaults and expects the badge bits that change alone
    // earns, with the thresholds shown by pairs of rows: 21 stars but not 20, 6 owned parts but
    // not 5, all three levels at 3.
    const Case cases[] = {
        {"defaults", [](DvCareerSave*) {}, 0},
        {"a race", [](DvCareerSave* s) { s->races = 1; }, 1},
        {"a podium star", [](DvCareerSave* s) { s->stars.items[5] = 1; }, 2},
        {"only a win star", [](DvCareerSave* s) { s->stars.items[5] = 2; }, 0},
        {"a win", [](DvCareerSave* s) { s->races = 1, s->wins = 1; }, 5},
        {"a cup win", [](DvCareerSave* s) { s->cup_wins = 1; }, 8},
        {"a gold medal", [](DvCareerSave* s) { s->medals.items[3] = 3; }, 16},
        {"a silver medal", [](DvCareerSave* s) { s->medals.items[3] = 2; }, 0},
        {"21 stars", [](DvCareerSave* s) { s->stars.items[0] = s->stars.items[1] = s->stars.items[2] = 63, s->stars.items[3] = 7; }, 256 | 2},
        {"20 stars", [](DvCareerSave* s) { s->stars.items[0] = s->stars.items[1] = s->stars.items[2] = 63, s->stars.items[3] = 6; }, 2},
        {"6 parts", [](DvCareerSave* s) { s->engines = 0x3F; }, 512},
        {"5 parts", [](DvCareerSave* s) { s->engines = 0x1F; }, 0},
        {"levels 3/3/3", [](DvCareerSave* s) { s->levels.items[0] = s->levels.items[1] = s->levels.items[2] = 3; }, 1024},
        {"levels 3/3/2", [](DvCareerSave* s) { s->levels.items[0] = s->levels.items[1] = 3, s->levels.items[2] = 2; }, 0},
        {"an expedition", [](DvCareerSave* s) { s->contract_board = 1; }, 2048},
        {"held bits stay", [](DvCareerSave* s) { s->badges = 32 | 64; }, 32 | 64},
    };
    for (const Case& c : cases) {
        DvCareerSave s;
        dv_career_save_defaults(&s);
        c.change(&s);
        EXPECT_EQ(dv_badge_evaluate(&s, nullptr), c.bits) << c.what;
    }
}

TEST(CareerBadges, AwardPaysOnceAndSaturates) {
    auto c = std::make_unique<DvCareer>();
    memset(c.get(), 0, sizeof *c);
    dv_career_save_defaults(&c->save);
    c->save.credits = 999900;
    c->save.races = 1;
    EXPECT_EQ(dv_career_badge_award(c.get(), nullptr), 1u);
    // 999900 plus the badge pay saturates at 1000000.
    EXPECT_EQ(c->save.credits, 1000000u);
    EXPECT_EQ(c->badge_toasts, 1u);
    EXPECT_EQ(c->save.badges, 1u);
    EXPECT_EQ(c->dirty, 1u);
    // Outside a race the last-race fields are left alone.
    EXPECT_EQ(c->reward, 0u);
    EXPECT_EQ(c->new_badges, 0u);
    // Held: never again, even when the condition no longer holds.
    c->dirty = 0;
    c->save.races = 0;
    // A held badge is never paid again, even after races drops back to 0.
    EXPECT_EQ(dv_career_badge_award(c.get(), nullptr), 0u);
    EXPECT_EQ(c->dirty, 0u);
    EXPECT_EQ(c->save.badges, 1u);
}

TEST(CareerBadges, ThreeAtOncePay750) {
    auto c = std::make_unique<DvCareer>();
    memset(c.get(), 0, sizeof *c);
    dv_career_save_defaults(&c->save);
    c->save.races = 2;
    c->save.wins = 1;
    DvCareerRace race = {};
    race.place = 1;
    EXPECT_EQ(dv_career_badge_award(c.get(), &race), 7u);
    // Three badges at 250 each make 750. With a race given, the payout also goes into the
    // last-race reward.
    EXPECT_EQ(c->save.credits, 300u + 750u);
    EXPECT_EQ(c->reward, 750u);
    EXPECT_EQ(c->new_badges, 7u);
    EXPECT_EQ(c->badge_toasts, 7u);
    // Nothing more for the same state.
    EXPECT_EQ(dv_career_badge_award(c.get(), &race), 0u);
    EXPECT_EQ(c->save.credits, 1050u);
}

TEST(CareerBadges, NamesConditionsAndProgress) {
    EXPECT_STREQ(dv_badge_name(0), "FIRST FLAG");
    EXPECT_STREQ(dv_badge_name(9), "GEARHEAD");
    EXPECT_STREQ(dv_badge_name(11), "TRAILBLAZER");
    // Indexes past the last badge return the last badge's name and condition, as 12 and 1000 show.
    EXPECT_STREQ(dv_badge_name(12), "TRAILBLAZER");
    EXPECT_STREQ(dv_badge_condition(7), "Finish a race with 5000 style");
    EXPECT_STREQ(dv_badge_condition(1000), "Complete an expedition");

    DvCareerSave s;
    dv_career_save_defaults(&s);
    s.races = 7;
    s.engines = 0x1F;
    s.levels.items[0] = 3, s.levels.items[1] = 2;
    s.stars.items[0] = 63, s.stars.items[1] = 9;
    s.badges = 64;
    struct Case {
        u32 i, current, target;
    };
    // Progress is reported as current over target: 8 stars of 21 (63 holds six stars and 9 holds
    // two), 5 parts of 6, and levels 3 + 2 + 0 = 5 of 9. Badge 6 reads 1/1 because it is held
    // (badges 64).
    const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 0, 1}, {5, 0, 1},  {6, 1, 1},
                          {8, 8, 21}, {9, 5, 6}, {10, 5, 9}, {11, 0, 1}, {40, 0, 1}};
    for (const Case& c : cases) {
        u32 cur = 99, tgt = 99;
        dv_badge_progress(&s, c.i, &cur, &tgt);
        EXPECT_EQ(cur, c.current) << c.i;
        EXPECT_EQ(tgt, c.target) << c.i;
    }
    // An earned badge reports full progress even when its condition went away.
    s.badges |= 1u << 9;
    u32 cur = 0, tgt = 0;
    dv_badge_progress(&s, 9, &cur, &tgt);
    EXPECT_EQ(cur, 6u);
    EXPECT_EQ(tgt, 6u);
    // The star count is the number of set star bits: six from 63 plus two from 9.
    EXPECT_EQ(dv_career_star_count(&s), 8u);
}

}  // namespace

// The contracts line's UI sound figures come from the game audio: clips requested, how many of the
// five have loaded, five, and the plays; without the game audio they read 0.
TEST(CareerStatus, TheUiSoundFiguresComeFromTheGameAudio) {
    auto c = std::make_unique<DvCareer>();
    DvAudioRig rig;
    rig.audio->ui_loaded = 1;
    rig.audio->ui_plays = 3;
    // Two of the five UI sources have data, which gives the middle figure 2. The first figure
    // comes from ui_loaded and the last is the fixed five.
    rig.audio->ui_sources[0] = rig.constant(480, 100);
    rig.audio->ui_sources[3] = rig.constant(480, 100);
    LogCapture log;
    dv_career_status(c.get(), nullptr, nullptr, rig.audio);
    EXPECT_TRUE(log.has("dravella", "contracts: expedition 1 progress 0/0/0 claimed 0 / UI audio ready 1/2/5 plays 3"));
    // Without the game audio every UI figure reads 0.
    dv_career_status(c.get(), nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.has("dravella", "contracts: expedition 1 progress 0/0/0 claimed 0 / UI audio ready 0/0/0 plays 0"));
}
