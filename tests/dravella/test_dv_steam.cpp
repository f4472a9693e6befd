// Steam start-up: the library looked for below the executable's folder, every symbol resolved or
// the game offline, a failed start that calls nothing more, the ready line that never shows the
// Steam id, and the "+connect_lobby" join.
//
// The library is found beside the running program, so each start-up case runs this test binary
// again from a folder of its own (a hard link of it, with the stand-in module or one of its
// variants placed there) and reads what the start-up printed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dravella/dv_steam.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/host/kx_entry.h"
#include "lib/log.h"
#include "steam_sim/steam_sim.h"

namespace fs = std::filesystem;

namespace {

const SteamId kUser = 76561198000000042ull;

fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A folder with this program and, when asked, a module at a path below it, removed at the end.
struct CaseFolder {
    fs::path dir;
    fs::path program;
    explicit CaseFolder(const std::string& name) {
        static int serial = 0;
        dir = exe_dir() / "online_cases" / (std::to_string(getpid()) + "_" + std::to_string(serial++) + "_" + name);
        fs::create_directories(dir);
        program = dir / "test_dravella";
        const fs::path self = fs::read_symlink("/proc/self/exe");
        std::error_code ec;
        fs::create_hard_link(self, program, ec);
        if (ec) fs::copy_file(self, program);
    }
    // variant: "" for the full module, else a folder name under online/variants/.
    void place(const std::string& variant, const std::string& below) {
        const fs::path from = variant.empty() ? exe_dir() / "online" / "steam" / "steam_api64.dll"
                                              : exe_dir() / "online" / "variants" / variant / "steam_api64.dll";
        ASSERT_TRUE(fs::exists(from)) << from;
        const fs::path to = dir / below;
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
    }
    ~CaseFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

typedef std::vector<std::string> Args;

// One start-up run: the folder's program starts Steam once per argument set, each on a fresh
// world, and prints what came of each set on lines that open with "#<set> ".
struct StartRun {
    explicit StartRun(const CaseFolder* f, const std::string& init_text = "") : folder(f), init(init_text) {}
    const CaseFolder* folder;
    std::vector<Args> sets;
    std::string init;  // KX_STEAM_SIM_INIT, "" for none
    int pid = -1;
    int code = -1;
    std::string output;
    // What one set printed, without its "#<set> " prefixes.
    std::string set(size_t k) const {
        const std::string prefix = "#" + std::to_string(k) + " ";
        std::string out;
        size_t at = 0;
        while (at < output.size()) {
            size_t end = output.find('\n', at);
            end = end == std::string::npos ? output.size() : end + 1;
            if (output.compare(at, prefix.size(), prefix) == 0) out += output.substr(at + prefix.size(), end - at - prefix.size());
            at = end;
        }
        return out;
    }
};

// Starts every run at once (each child is mostly the loading of this large program) and waits
// for all of them.
void run_all(std::vector<StartRun*> runs) {
    for (StartRun* r : runs) {
        std::string joined;
        for (const Args& set : r->sets) {
            for (const std::string& a : set) joined += a + "\x1f";
            joined += "\x1e";
        }
        const std::string program = r->folder->program.string();
        const std::string out = (r->folder->dir / "out.txt").string();
        fflush(stdout);
        fflush(stderr);
        r->pid = fork();
        if (r->pid == 0) {
            FILE* f = freopen(out.c_str(), "w", stdout);
            if (!f || dup2(1, 2) < 0) _exit(93);
            setenv("DV_STEAM_CHILD_ARGS", joined.c_str(), 1);
            setenv("KX_STEAM_SIM_USER", "76561198000000042:Ada Lovelace", 1);
            if (r->init.empty())
                unsetenv("KX_STEAM_SIM_INIT");
            else
                setenv("KX_STEAM_SIM_INIT", r->init.c_str(), 1);
            unsetenv("KX_STEAM_SIM_SHARED");
            // The child runs the one case its filter names, whatever slice of the cases ctest gave
            // this process.
            unsetenv("GTEST_TOTAL_SHARDS");
            unsetenv("GTEST_SHARD_INDEX");
            execl(program.c_str(), program.c_str(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=DvSteamChild.DISABLED_Start", "--gtest_brief=1", (char*)nullptr);
            _exit(92);
        }
    }
    for (StartRun* r : runs) {
        int status = 0;
        waitpid(r->pid, &status, 0);
        r->code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream in(r->folder->dir / "out.txt");
        r->output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
}

// The "steam: " log lines of a set's output, in order.
std::string steam_lines(const std::string& set_output) {
    std::string out;
    size_t at = 0;
    while (at < set_output.size()) {
        size_t end = set_output.find('\n', at);
        end = end == std::string::npos ? set_output.size() : end + 1;
        const std::string line = set_output.substr(at, end - at);
        if (line.rfind("LOG ", 0) == 0 && line.find("steam: ") != std::string::npos) out += line;
        at = end;
    }
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

u32 g_child_set;

void log_to_stdout(const LogRecord* r, void*) {
    const char* level = r->level == LOG_ERROR ? "ERROR" : r->level == LOG_WARN ? "WARN" : "INFO";
    printf("#%u LOG %s %s %.*s\n", g_child_set, level, r->category, (int)r->length, r->message);
}

}  // namespace

// The child side: one start-up per argument set, then what came of it on stdout.
TEST(DvSteamChild, DISABLED_Start) {
    static std::vector<Args> sets(1);
    const char* joined = getenv("DV_STEAM_CHILD_ARGS");
    for (const char* p = joined ? joined : ""; *p; ++p) {
        if (*p == '\x1e') {
            sets.emplace_back();
            continue;
        }
        const char* end = strchr(p, '\x1f');
        if (!end) break;
        sets.back().push_back(std::string(p, end - p));
        p = end;
    }
    sets.pop_back();  // the empty set after the last separator
    u32 joins_before = 0;
    log_set_sink(log_to_stdout, nullptr);
    for (g_child_set = 0; g_child_set < sets.size(); ++g_child_set) {
        static std::vector<std::vector<std::string>> keep;  // the arguments live for the process
        keep.push_back({"test_dravella"});
        for (const std::string& a : sets[g_child_set]) keep.back().push_back(a);
        static std::vector<std::vector<char*>> argvs;
        argvs.emplace_back();
        for (std::string& a : keep.back()) argvs.back().push_back(a.data());
        os_set_args((int)argvs.back().size(), argvs.back().data());
        EcsWorld* w = ecs_world_create_default();
        dv_steam_load(w);
        const DvSteam* s = (const DvSteam*)ecs_resource_get(w, ecs_resource_find(w, "DvSteam"));
        ASSERT_NE(s, nullptr);
        const u32 k = g_child_set;
        printf("#%u STATE %u\n#%u LIBRARY %d\n#%u PERSONA %s\n#%u ID %llu\n#%u LOBBY_STATE %u\n#%u LOBBY_CALL %d\n", k,
               s->state, k, s->library != nullptr, k, s->persona.value, k, (unsigned long long)s->own_id, k,
               s->lobby_state, k, s->lobby_call != 0);
        // Whether a stand-in module is mapped now, and how often its functions were called.
        const char* const paths[] = {"steam/steam_api64.dll", "steam_api64.dll"};
        int mapped = 0;
        for (const char* p : paths) {
            const std::string full = (exe_dir() / p).string();
            void* h = dlopen(full.c_str(), RTLD_NOW | RTLD_NOLOAD);
            if (!h) continue;
            mapped = 1;
            typedef u32 (*CountFn)(const char*);
            typedef u32 (*TotalFn)(void);
            CountFn count = (CountFn)dlsym(h, "steam_sim_module_call_count");
            TotalFn total = (TotalFn)dlsym(h, "steam_sim_module_total_calls");
            if (count && total) {
                const u32 joins = count("SteamAPI_ISteamMatchmaking_JoinLobby");
                printf("#%u CALLS %u\n#%u JOINS %u\n", k, total(), k, joins - joins_before);
                joins_before = joins;
            }
            dlclose(h);
        }
        printf("#%u MAPPED %d\n", k, mapped);
        fflush(stdout);
        ecs_world_destroy(w);
    }
    log_set_sink(nullptr, nullptr);
}

TEST(DvSteam, LobbyIdIsTheNumberAfterTheLastBlank) {
    struct Case {
        const char* text;
        SteamId id;
    } cases[] = {
        {"x 42", 42},
        {"+connect_lobby 109775240000000001", 109775240000000001ull},
        {"42", 42},
        {"a b  7", 7},
        {"0", 0},
        {"abc", 0},
        {"x abc", 0},
        {"x 4a", 4},  // read as a decimal from its start
        {"x ", 0},
        {"", 0},
        {"x -5", 0},
        {"x 18446744073709551615", 18446744073709551615ull},
        {"x 18446744073709551616", 0},  // does not fit
    };
    for (const Case& c : cases) EXPECT_EQ(dv_steam_parse_lobby_id(c.text), c.id) << "'" << c.text << "'";
    EXPECT_EQ(dv_steam_parse_lobby_id(nullptr), 0u);
}

TEST(DvSteam, IdTagIsShortStableAndNeverTheId) {
    const SteamId ids[] = {kUser, kUser + 1, 1, 0};
    std::vector<std::string> tags;
    for (SteamId id : ids) {
        char tag[9];
        dv_steam_id_tag(id, tag);
        char again[9];
        dv_steam_id_tag(id, again);
        EXPECT_STREQ(tag, again);
        EXPECT_EQ(strlen(tag), 8u);
        EXPECT_EQ(strspn(tag, "0123456789abcdef"), 8u);
        const std::string decimal = std::to_string(id);
        if (decimal.size() > 4) {
            EXPECT_EQ(std::string(tag).find(decimal.substr(decimal.size() - 4)), std::string::npos);
        }
        tags.push_back(tag);
    }
    for (size_t i = 0; i < tags.size(); ++i)
        for (size_t j = i + 1; j < tags.size(); ++j) EXPECT_NE(tags[i], tags[j]);
}

// Every start-up outcome, one folder per library layout, all runs at once.
TEST(DvSteam, StartUpOutcomes) {
    char tag[9];
    dv_steam_id_tag(kUser, tag);
    const std::string ready = "LOG WARN dravella steam: ready as Ada Lovelace (" + std::string(tag) + ")\n";
    const std::string not_found = "LOG WARN dravella steam: steam_api64.dll not found, playing offline\n";
    const std::string missing = "LOG ERROR dravella steam: missing symbol ";
    const std::string joining = "LOG WARN dravella steam: joining lobby 42\n";

    CaseFolder none("none"), whole("whole"), beside("beside"), one("one_missing"), two("two_missing"),
        failing("init_failed"), both("both");
    whole.place("", "steam/steam_api64.dll");
    beside.place("", "steam_api64.dll");
    one.place("no_lobby_type", "steam/steam_api64.dll");
    two.place("no_two", "steam_api64.dll");
    failing.place("", "steam/steam_api64.dll");
    both.place("", "steam/steam_api64.dll");  // the steam/ subfolder wins over a broken one beside
    both.place("no_two", "steam_api64.dll");

    struct Expect {
        Args args;
        unsigned state;
        std::string lines;  // every "steam: " line, in order
        int mapped;         // a stand-in is mapped after the start, and DvSteam holds it
        int joins;          // JoinLobby calls of this start; -1: no module to count them
    };
    struct Case {
        StartRun run;
        std::vector<Expect> expect;
    };
    Case cases[] = {
        {StartRun(&none),
         {{{}, 0, not_found, 0, -1}, {{"--no-steam", "+connect_lobby", "x 42"}, 0, "", 0, -1}}},
        {StartRun(&whole),
         {
             {{"--no-steam", "+connect_lobby", "x 42"}, 0, "", 0, -1},  // first, before anything is mapped
             {{}, 2, ready, 1, 0},
             {{"+connect_lobby", "x 42"}, 2, ready + joining, 1, 1},
             {{"+connect_lobby", "42"}, 2, ready + joining, 1, 1},
             {{"+connect_lobby", "0"}, 2, ready, 1, 0},
             {{"+connect_lobby", "abc"}, 2, ready, 1, 0},
             {{"+connect_lobby", "x abc"}, 2, ready, 1, 0},
             {{"+connect_lobby"}, 2, ready, 1, 0},  // the last argument: nothing follows it
             {{"x 42"}, 2, ready, 1, 0},
         }},
        {StartRun(&beside), {{{}, 2, ready, 1, 0}}},
        {StartRun(&one), {{{}, 0, missing + "SteamAPI_ISteamMatchmaking_SetLobbyType\n", 0, -1}}},
        {StartRun(&two),
         {{{"+connect_lobby", "x 42"},
           0,
           missing + "SteamAPI_ManualDispatch_RunFrame\n" + missing + "SteamAPI_ISteamMatchmaking_SetLobbyType\n",
           0,
           -1}}},
        {StartRun(&failing, "7:client not running"),
         {{{"+connect_lobby", "x 42"}, 1, "LOG WARN dravella steam: init failed (7): client not running, playing offline\n",
           1, 0}}},
        {StartRun(&both), {{{}, 2, ready, 1, 0}}},
    };
    std::vector<StartRun*> runs;
    for (Case& c : cases) {
        for (const Expect& e : c.expect) c.run.sets.push_back(e.args);
        runs.push_back(&c.run);
    }
    run_all(runs);
    for (const Case& c : cases) {
        const std::string name = c.run.folder->dir.filename().string();
        ASSERT_EQ(c.run.code, 0) << name << "\n" << c.run.output;
        for (size_t k = 0; k < c.expect.size(); ++k) {
            const Expect& e = c.expect[k];
            const std::string out = c.run.set(k);
            const std::string what = name + " set " + std::to_string(k) + "\n" + out;
            EXPECT_TRUE(has(out, "STATE " + std::to_string(e.state) + "\n")) << what;
            EXPECT_EQ(steam_lines(out), e.lines) << what;
            EXPECT_TRUE(has(out, "MAPPED " + std::to_string(e.mapped) + "\n")) << what;
            EXPECT_TRUE(has(out, "LIBRARY " + std::to_string(e.mapped) + "\n")) << what;
            if (e.joins >= 0) {
                EXPECT_TRUE(has(out, "JOINS " + std::to_string(e.joins) + "\n")) << what;
                EXPECT_TRUE(has(out, e.joins ? "LOBBY_STATE 2\nLOBBY_CALL 1\n" : "LOBBY_STATE 0\nLOBBY_CALL 0\n")) << what;
            }
            EXPECT_FALSE(has(out, std::to_string(kUser) + ")")) << what;  // the id never reaches the log
            if (e.state == 2) {
                EXPECT_TRUE(has(out, "PERSONA Ada Lovelace\n")) << what;
                EXPECT_TRUE(has(out, "ID " + std::to_string(kUser) + "\n")) << what;
            }
            if (e.state == 1) {
                EXPECT_TRUE(has(out, "CALLS 1\n")) << what;  // the start alone, nothing after it
            }
        }
    }
}

// The race message transport between two ready records bound to simulated users: channel 0, the
// sender named, reliable and unreliable flags kept apart, nothing at all unless Steam is ready.
TEST(DvSteam, MessagesTravelWithTheirSender) {
    steam_sim_reset();
    DvSteam host = {}, guest = {};
    const SteamId ids[2] = {1001, 1002};
    DvSteam* records[2] = {&host, &guest};
    for (int i = 0; i < 2; ++i) {
        DvSteam* s = records[i];
        steam_sim_fill_api(&s->api);
        ASSERT_TRUE(steam_sim_add_user(ids[i], i ? "Guest" : "Host"));
        steam_sim_bind(ids[i]);
        char error[STEAM_ERR_MSG_BYTES];
        ASSERT_EQ(s->api.SteamAPI_InitFlat(error), 0);
        s->state = DV_STEAM_READY;
        s->pipe = s->api.SteamAPI_GetHSteamPipe();
        s->net_messages = s->api.SteamAPI_SteamNetworkingMessages_SteamAPI_v002();
        s->own_id = ids[i];
    }
    steam_sim_auto_accept(true);
    steam_sim_drop_unreliable_every(1);  // every unreliable send is lost: tells the two apart
    const u8 hello[3] = {1, 2, 3};
    EXPECT_TRUE(dv_steam_send_message(&guest, 1001, hello, sizeof hello, 1));
    EXPECT_TRUE(dv_steam_send_message(&guest, 1001, hello, 2, 0));  // accepted, then lost
    EXPECT_FALSE(dv_steam_send_message(&guest, 4242, hello, 3, 1));  // nobody there
    SteamNetworkingMessage* got[4] = {};
    ASSERT_EQ(dv_steam_receive_messages(&host, got, 4), 1u);
    EXPECT_EQ(got[0]->size, 3);
    EXPECT_EQ(memcmp(got[0]->data, hello, 3), 0);
    EXPECT_EQ(dv_steam_message_sender(got[0]), 1002u);
    dv_steam_release_message(&host, got[0]);

    // Not ready: nothing is sent or taken.
    EXPECT_TRUE(dv_steam_send_message(&host, 1002, hello, 3, 1));
    guest.state = DV_STEAM_FAILED;
    EXPECT_FALSE(dv_steam_send_message(&guest, 1001, hello, 3, 1));
    EXPECT_EQ(dv_steam_receive_messages(&guest, got, 4), 0u);
    EXPECT_EQ(steam_sim_waiting_messages(1002), 1u);
    guest.state = DV_STEAM_READY;
    ASSERT_EQ(dv_steam_receive_messages(&guest, got, 4), 1u);
    EXPECT_EQ(dv_steam_message_sender(got[0]), 1001u);
    dv_steam_release_message(&guest, got[0]);

    SteamNetworkingMessage other = {};
    other.peer.type = 0;  // not a Steam user
    other.peer.steam_id64 = 5;
    EXPECT_EQ(dv_steam_message_sender(&other), 0u);
    EXPECT_EQ(dv_steam_message_sender(nullptr), 0u);
    steam_sim_reset();
}
