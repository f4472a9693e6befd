// Telemetry: batches and events, validation, opt-out, agents, the spool and the upload.
#include "engine/diagnostics/telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "fake_report_service.h"
#include "lib/hash.h"
#include "os/os_desktop.h"
#include "os/os_files.h"
#include "os/os_http.h"

namespace {

// spool and sent are only named under dir/telemetry, never created, so tests can see whether the
// client makes them. open enables telemetry with build kind 2 and the temp folder as user folder.
// memory_only 1 keeps batches in memory instead of the spool.
struct Telemetry : ::testing::Test {
    TempFolder dir;
    std::string spool, sent;
    void SetUp() override {
        os_test_start();
        install_test_context();
        spool = dir / "telemetry/spool";
        sent = dir / "telemetry/sent";
    }
    KxTelemetry* open(const std::string& base, const char* key = kKey, u32 memory_only = 0) {
        KxTelemetryDesc d = {};
        d.build_kind = 2;
        d.key = key;
        d.enabled = 1;
        d.memory_only = memory_only;
        d.no_machine_id = 1;
        d.base_url = base.c_str();
        d.user_dir = dir.path.c_str();
        return telemetry_open(&d);
    }
    // Keeps only names ending in ".tlm", so claim and .tmp files are left out; the length check
    // skips a bare ".tlm".
    std::vector<std::string> tlm_files() {
        std::vector<std::string> out;
        for (const std::string& n : names_in(spool))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tlm") == 0) out.push_back(n);
        return out;
    }
};

// This is the smallest batch the validator accepts: the magic "KXTL", bytes 4, 6 and 7 set, and
// every other byte zero. That includes the event count at byte 48.
std::vector<u8> header52() {
    std::vector<u8> b(52, 0);
    memcpy(b.data(), "KXTL", 4);
    b[4] = 1;
    b[6] = 2;
    b[7] = 3;
    return b;
}

// The anonymous id is fnv1a64 of "kx-telemetry-v1:" followed by the machine guid. When
// os_machine_guid yields nothing, the fixed unknown text is hashed instead, and its expected hash
// is pinned here.
TEST(TelemetryFormat, AnonymousIdWithoutMachineIdIsTheUnknownHash) {
    const char* unknown = "kx-telemetry-v1:unknown";
    EXPECT_EQ(fnv1a64(unknown, strlen(unknown)), 0x9ceab2a7116cb4daull);
    char guid[128];
    const u32 n = os_machine_guid(guid, sizeof guid);
    const std::string text = n ? std::string("kx-telemetry-v1:") + guid : std::string(unknown);
    EXPECT_EQ(telemetry_anonymous_id(), fnv1a64(text.data(), text.size()));
}

// A batch must be exactly its 52-byte header plus its announced events, each an 8-byte head and
// its payload. One event makes 60 bytes, so 61 fails because of the trailing byte.
TEST(TelemetryFormat, BatchValidation) {
    std::vector<u8> b = header52();
    EXPECT_TRUE(telemetry_batch_validate(b.data(), b.size()));
    std::vector<u8> bad_app = b;
    bad_app[7] = 5;
    EXPECT_FALSE(telemetry_batch_validate(bad_app.data(), bad_app.size()));
    std::vector<u8> count1 = b;
    count1[48] = 1;
    EXPECT_FALSE(telemetry_batch_validate(count1.data(), count1.size()));
    const u8 event[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    count1.insert(count1.end(), event, event + 8);
    EXPECT_TRUE(telemetry_batch_validate(count1.data(), 60));
    count1.push_back(0);
    EXPECT_FALSE(telemetry_batch_validate(count1.data(), 61));
    struct Case {
        size_t at;
        u8 value;
    } cases[] = {{0, 'X'}, {4, 2}, {6, 3}, {50, 1}, {51, 1}};
    for (const Case& c : cases) {
        std::vector<u8> v = header52();
        v[c.at] = c.value;
        EXPECT_FALSE(telemetry_batch_validate(v.data(), v.size())) << c.at;
    }
    // A header shorter than 52 bytes is refused, and so is a null pointer whatever its length.
    EXPECT_FALSE(telemetry_batch_validate(b.data(), 51));
    EXPECT_FALSE(telemetry_batch_validate(nullptr, 52));
    // An event announcing more than 4,096 payload bytes.
    std::vector<u8> big = header52();
    big[48] = 1;
    // Bytes 2 and 3 of the event head read 0x1001 = 4097, matching the 4097 payload bytes the
    // batch is resized to. That is one byte over the 4096 limit.
    std::vector<u8> head = {3, 0, 0x01, 0x10, 0, 0, 0, 0};
    big.insert(big.end(), head.begin(), head.end());
    big.resize(52 + 8 + 4097);
    EXPECT_FALSE(telemetry_batch_validate(big.data(), big.size()));
}

// A 65-character key disables telemetry. Every later call still returns normally, and nothing is
// written, not even the spool folder.
TEST_F(Telemetry, KeyOfOtherLengthDisables) {
    const std::string key65 = std::string(kKey) + "0";
    KxTelemetry* t = open("http://127.0.0.1:1", key65.c_str());
    EXPECT_EQ(telemetry_is_enabled(t), 0u);
    u8 payload[4] = {};
    telemetry_event(t, 3, payload, 4);
    telemetry_flush(t);
    telemetry_tick(t);
    telemetry_close(t);
    EXPECT_FALSE(exists(spool));
}

// A flush with no events writes no file. A batch holds at most 4096 events, and the 4097th writes
// the full batch to the spool and starts a new one.
TEST_F(Telemetry, BatchesFillUpAndEmptyOnesWriteNothing) {
    KxTelemetry* t = open("http://127.0.0.1:1");
    ASSERT_TRUE(telemetry_is_enabled(t));
    telemetry_flush(t);
    EXPECT_TRUE(tlm_files().empty());
    for (int i = 0; i < 4096; ++i) telemetry_event(t, 4, nullptr, 0);
    EXPECT_EQ(t->batch_events, 4096u);
    telemetry_event(t, 4, nullptr, 0);  // the 4097th opens a new batch
    EXPECT_EQ(t->batch_events, 1u);
    ASSERT_EQ(tlm_files().size(), 1u);
    telemetry_flush(t);
    ASSERT_EQ(tlm_files().size(), 2u);

    std::vector<u8> payload(4097, 7);
    // A 4097-byte payload is refused outright and opens no batch. 4096 bytes fit: 52 + 8 + 4096 =
    // 4156 bytes.
    telemetry_event(t, 8, payload.data(), 4097);
    EXPECT_FALSE(t->batch_open);
    telemetry_event(t, 8, payload.data(), 4096);
    EXPECT_EQ(t->batch_events, 1u);
    EXPECT_EQ(t->batch_used, 52u + 8u + 4096u);
    telemetry_flush(t);
    const std::vector<std::string> files = tlm_files();
    ASSERT_EQ(files.size(), 3u);
    const std::string bytes = read_whole(spool + "/" + files[2]);
    EXPECT_TRUE(telemetry_batch_validate((const u8*)bytes.data(), bytes.size()));
    EXPECT_EQ(bytes.size(), 52u + 8u + 4096u);
    for (const std::string& f : files) {
        // The batch name is 13 decimal digits, '-', 16 hex digits, '-', 6 decimal digits and
        // ".tlm", which makes 41 characters. The dashes sit at positions 13 and 30.
        ASSERT_EQ(f.size(), 13u + 1 + 16 + 1 + 6 + 4) << f;
        for (size_t i = 0; i < f.size(); ++i) {
            const char c = f[i];
            const bool digit = c >= '0' && c <= '9', hex = digit || (c >= 'a' && c <= 'f');
            if (i == 13 || i == 30) {
                EXPECT_EQ(c, '-') << f;
            } else if (i < 13 || (i > 30 && i < 37)) {
                EXPECT_TRUE(digit) << f;
            } else if (i < 30) {
                EXPECT_TRUE(hex) << f;
            }
        }
        EXPECT_EQ(f.substr(37), ".tlm");
    }
    // The last field counts this client's written batches from 0, so the third file is 000002.
    EXPECT_EQ(files[0].substr(31), "000000.tlm");
    EXPECT_EQ(files[2].substr(31), "000002.tlm");
    telemetry_close(t);
}

// DO_NOT_TRACK is matched case-sensitively: "1" and "FALSE" give 2, while "0", "false", empty and
// unset give 0. telemetry_allowed(1) is true whatever the opt-out is. A telemetry_off entry in the
// kx folder, file or folder, gives 1.
TEST_F(Telemetry, OptOut) {
    const std::string user = os_test_start() + "/kx";
    std::filesystem::create_directories(user);
    struct Case {
        const char* value;
        u32 expected;
    } cases[] = {{"1", 2}, {"0", 0}, {"false", 0}, {"", 0}, {"FALSE", 2}, {nullptr, 0}};
    for (const Case& c : cases) {
        if (c.value) setenv("DO_NOT_TRACK", c.value, 1);
        else unsetenv("DO_NOT_TRACK");
        EXPECT_EQ(telemetry_opted_out(), c.expected) << (c.value ? c.value : "unset");
        EXPECT_EQ(telemetry_allowed(0), c.expected == 0);
        EXPECT_TRUE(telemetry_allowed(1));
    }
    unsetenv("DO_NOT_TRACK");
    write_file(user + "/telemetry_off", "");
    EXPECT_EQ(telemetry_opted_out(), 1u);
    std::filesystem::remove(user + "/telemetry_off");
    std::filesystem::create_directories(user + "/telemetry_off");
    EXPECT_EQ(telemetry_opted_out(), 1u);
    std::filesystem::remove(user + "/telemetry_off");
    EXPECT_EQ(telemetry_opted_out(), 0u);
}

TEST(TelemetryAgent, Examples) {
    using Env = std::map<std::string, std::string>;
    // The reader treats a missing or empty variable as absent. It also treats one that cannot fit
    // with its terminator as absent (hence >= size); otherwise it copies the value with its
    // terminator and returns the length.
    auto reader = [](void* user, const char* name, char* buffer, u32 size) -> u32 {
        const Env* env = (const Env*)user;
        auto it = env->find(name);
        if (it == env->end() || it->second.empty() || it->second.size() >= size) return 0;
        memcpy(buffer, it->second.c_str(), it->second.size() + 1);
        return (u32)it->second.size();
    };
    struct Case {
        Env env;
        u32 found;
        const char* name;
        // A flag variable names the agent by itself. A name_version agent variable splits at the
        // underscore and turns dashes into dots. One that names a different agent adds no version,
        // and a path gives a version only when it ends in a version folder.
        const char* version;
    } cases[] = {
        {{{"CLAUDECODE", "1"}, {"AI_AGENT", "claude-code_1-2-3"}}, 1, "claude-code", "1.2.3"},
        {{{"AI_AGENT", "other_9"}}, 1, "other", "9"},
        {{{"CLAUDECODE", "1"}, {"AI_AGENT", "codex_5"}}, 1, "claude-code", ""},
        {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_EXECPATH", "/home/a/.local/share/claude/versions/2.0.1"}}, 1,
         "claude-code", "2.0.1"},
        {{{"CLAUDECODE", "1"}, {"CLAUDE_CODE_EXECPATH", "/usr/bin/claude"}}, 1, "claude-code", ""},
        {{{"CODEX_CI", "1"}, {"CODEX_VERSION", "0.4"}}, 1, "codex", "0.4"},
        {{{"GEMINI_CLI", "1"}}, 1, "gemini-cli", ""},
        {{{"CURSOR_AGENT", ""}}, 0, "", ""},
        {{}, 0, "", ""},
    };
    for (Case& c : cases) {
        char buffer[1024];
        KxTelemetryAgent agent;
        // Name and version are empty strings whenever nothing is found.
        EXPECT_EQ(telemetry_detect_agent(reader, &c.env, buffer, sizeof buffer, &agent), c.found) << c.name;
        EXPECT_STREQ(agent.name, c.name);
        EXPECT_STREQ(agent.version, c.version);
    }
}

// At open, batches whose leading time is 1000 ms after the epoch count as expired and are deleted,
// so pruning is checked on fresh names. With 500 fresh files, writing one more batch removes the
// oldest to keep 500.
TEST_F(Telemetry, SpoolPrunedAt500FilesAnd2MiB) {
    std::filesystem::create_directories(spool);
    for (int i = 0; i < 500; ++i) {
        char name[64];
        snprintf(name, sizeof name, "%013d-0000000000000000-%06d.tlm", 1000 + i, i);
        write_file(spool + "/" + name, "x");
    }
    KxTelemetry* t = open("http://127.0.0.1:1");
    // Leading batch times of 1000 ms after 1970 are expired: pruning is tested on fresh files.
    EXPECT_TRUE(tlm_files().empty());
    const unsigned long long now = os_wall_clock_ms();
    for (int i = 0; i < 500; ++i) {
        char name[64];
        snprintf(name, sizeof name, "%013llu-0000000000000000-%06d.tlm", now - 1000 + i, i);
        write_file(spool + "/" + name, "x");
    }
    // A batch with one empty event is 52 + 8 = 60 bytes.
    telemetry_event(t, 4, nullptr, 0);
    telemetry_flush(t);
    std::vector<std::string> files = tlm_files();
    ASSERT_EQ(files.size(), 500u);
    char oldest[64];
    snprintf(oldest, sizeof oldest, "%013llu-0000000000000000-%06d.tlm", now - 1000, 0);
    EXPECT_EQ(std::find(files.begin(), files.end(), oldest), files.end());

    // Bytes: 2 MiB stored in 1 MiB files; a new batch of 60 bytes removes the oldest one.
    std::filesystem::remove_all(spool);
    std::filesystem::create_directories(spool);
    // These names lack the usual shape but end in ".tlm", and their leading time orders them by
    // age.
    write_file(spool + "/" + std::to_string(now - 2) + "-a.tlm", std::string(1 << 20, 'a'));
    write_file(spool + "/" + std::to_string(now - 1) + "-b.tlm", std::string(1 << 20, 'b'));
    telemetry_event(t, 4, nullptr, 0);
    telemetry_flush(t);
    files = tlm_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0], std::to_string(now - 1) + "-b.tlm");
    telemetry_close(t);
}

// At open, a 9-minute claim is kept and an 11-minute claim returns to its batch name. A name
// without a leading time and a batch over 30 days old are deleted, as is an 11-minute .tmp, while
// a 1-minute .tmp stays. Files not ending in .tlm or .tmp are untouched.
TEST_F(Telemetry, RecoverAtOpen) {
    std::filesystem::create_directories(spool);
    const unsigned long long now = os_wall_clock_ms();
    const std::string batch = std::to_string(now) + "-0000000000000001-000000.tlm";
    const std::string nine = batch + ".claim-" + std::to_string(now - 9 * 60000);
    const std::string eleven_base = std::to_string(now) + "-0000000000000001-000001.tlm";
    const std::string eleven = eleven_base + ".claim-" + std::to_string(now - 11 * 60000);
    write_file(spool + "/" + nine, "x");
    write_file(spool + "/" + eleven, "x");
    write_file(spool + "/nodigits.tlm", "x");
    write_file(spool + "/" + std::to_string(now - 31ull * 86400000) + "-old.tlm", "x");
    write_file(spool + "/" + std::to_string(now - 11 * 60000) + "-x.tlm.tmp", "x");
    write_file(spool + "/" + std::to_string(now - 60000) + "-y.tlm.tmp", "x");
    write_file(spool + "/other.txt", "x");
    KxTelemetry* t = open("http://127.0.0.1:1");
    const std::vector<std::string> names = names_in(spool);
    std::vector<std::string> expected = {nine, eleven_base, std::to_string(now - 60000) + "-y.tlm.tmp", "other.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    telemetry_close(t);
}

TEST_F(Telemetry, UploadOutcomes) {
    FakeReportService service;
    KxTelemetry* t = open(service.base());
    auto store = [&] {
        telemetry_event(t, 4, "abcd", 4);
        telemetry_flush(t);
    };
    auto finish = [&] {
        // finish ticks until no request remains in flight.
        drive([&] {
            telemetry_tick(t);
            return t->request ? 1 : 0;
        }, 1);
    };
    // 201: moved to sent. Two more waiting: the next upload starts in the same tick.
    store();
    store();
    store();
    service.answer({201, 201, 201});
    telemetry_tick(t);
    ASSERT_NE(t->request, nullptr);
    // This waits on the HTTP request itself, so the following tick is the one that sees it
    // finished.
    drive([&] { return os_http_poll(t->request) == OS_HTTP_RUNNING ? 1 : 0; }, 1);
    telemetry_tick(t);
    EXPECT_NE(t->request, nullptr) << "the next batch starts in the frame the last one finished";
    finish();
    finish();
    EXPECT_EQ(names_in(sent).size(), 3u);
    EXPECT_TRUE(tlm_files().empty());
    const std::vector<FakeRequest> seen = service.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/events");
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(telemetry_batch_validate((const u8*)seen[0].body.data(), seen[0].body.size()));

    // 400: deleted.
    store();
    service.answer({400});
    // The run of 201s emptied the spool, which leaves the delay at 30000 ms.
    EXPECT_EQ(t->retry_delay_ms, 30000u) << "nothing was left to send";
    // Zeroing the delay lets the next tick start the upload at once.
    t->retry_delay_ms = 0;
    telemetry_tick(t);
    finish();
    EXPECT_TRUE(tlm_files().empty());
    EXPECT_EQ(names_in(sent).size(), 3u);

    // 408, 429 and 500 retry with a doubling delay; the batch stays in the spool.
    store();
    u64 delay = 30000;
    for (int status : {408, 429, 500}) {
        service.answer({status});
        t->retry_delay_ms = 0;
        telemetry_tick(t);
        finish();
        EXPECT_EQ(t->retry_delay_ms, delay) << status;
        EXPECT_EQ(tlm_files().size(), 1u) << status;
        telemetry_tick(t);
        EXPECT_EQ(t->request, nullptr) << "waits for the delay";
        delay *= 2;
    }
    telemetry_close(t);
    EXPECT_EQ(tlm_files().size(), 1u);
}

// A refused connection counts as a retry with a 30000 ms delay. Each further retry doubles it
// until it stops at 1800000 ms (30 minutes), since 960000 doubled would be 1920000.
TEST_F(Telemetry, FailedConnectionRetriesAndBackOffEndsAt30Minutes) {
    KxTelemetry* t = open(closed_base_url());
    telemetry_event(t, 4, nullptr, 0);
    telemetry_flush(t);
    telemetry_tick(t);
    drive([&] {
        telemetry_tick(t);
        return t->request ? 1 : 0;
    }, 1);
    EXPECT_EQ(t->retry_delay_ms, 30000u);
    EXPECT_EQ(tlm_files().size(), 1u);
    const u64 expected[] = {60000, 120000, 240000, 480000, 960000, 1800000, 1800000};
    for (u64 e : expected) {
        telemetry_upload_done(t, KX_TLM_RETRY, -1);
        EXPECT_EQ(t->retry_delay_ms, e);
    }
    telemetry_close(t);
}

// An upload in flight holds its batch as a claim, so no .tlm name shows. Closing then puts the
// file back under its original name.
TEST_F(Telemetry, CloseWithUploadInFlightKeepsTheBatch) {
    // A service that reads the request and never answers.
    TestServer silent([](TestServer&, TestConn& c, int) {
        std::string r;
        c.read_request(&r);
        c.wait_closed(10000);
    });
    KxTelemetry* t = open(silent.url(""));
    telemetry_event(t, 4, nullptr, 0);
    telemetry_flush(t);
    const std::vector<std::string> before = tlm_files();
    telemetry_tick(t);
    ASSERT_NE(t->request, nullptr);
    EXPECT_TRUE(tlm_files().empty()) << "claimed while in flight";
    telemetry_close(t);
    EXPECT_EQ(tlm_files(), before);
}

// The memory ring holds at most 4 batches, so the fifth flush leaves 4. A retried batch goes back
// in front, and it is dropped if the ring filled up while it was out.
TEST_F(Telemetry, MemoryRing) {
    KxTelemetry* t = open(closed_base_url(), kKey, 1);
    for (int i = 0; i < 5; ++i) {
        telemetry_event(t, 4, nullptr, 0);
        telemetry_flush(t);
    }
    EXPECT_EQ(t->ring_count, 4u);
    EXPECT_FALSE(exists(spool));
    ASSERT_TRUE(telemetry_next_batch(t));
    EXPECT_EQ(t->ring_count, 3u);
    telemetry_upload_done(t, KX_TLM_RETRY, -1);
    EXPECT_EQ(t->ring_count, 4u) << "put back in front";
    ASSERT_TRUE(telemetry_next_batch(t));
    telemetry_event(t, 4, nullptr, 0);
    telemetry_flush(t);
    EXPECT_EQ(t->ring_count, 4u);
    telemetry_upload_done(t, KX_TLM_RETRY, -1);
    EXPECT_EQ(t->ring_count, 4u) << "dropped when the ring is full";
    telemetry_close(t);
}

// telemetry_session_begin writes its batch to the spool at once, without a flush. The first
// event's kind at byte 52 is 3, and header bytes 24 to 31 carry the session id.
TEST_F(Telemetry, SessionStartIsStoredAtOnce) {
    KxTelemetry* t = open("http://127.0.0.1:1");
    KxReportAppInfo app = {};
    app.app_kind = 3;
    app.engine_version = "0.6.3.001";
    app.game_title = "Vorthane";
    telemetry_session_begin(t, &app);
    std::vector<std::string> files = tlm_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string bytes = read_whole(spool + "/" + files[0]);
    ASSERT_TRUE(telemetry_batch_validate((const u8*)bytes.data(), bytes.size()));
    EXPECT_EQ((u8)bytes[52], 3);  // session start
    u64 session = 0;
    memcpy(&session, bytes.data() + 24, 8);
    EXPECT_EQ(session, t->session_id);
    telemetry_session_end(t, 0);
    telemetry_flush(t);
    files = tlm_files();
    ASSERT_EQ(files.size(), 2u);
    const std::string end = read_whole(spool + "/" + files[1]);
    // The end event has kind 4, and byte 54, the low byte of its payload length, shows 8 payload
    // bytes.
    EXPECT_EQ((u8)end[52], 4);
    EXPECT_EQ((u8)end[54], 8);
    telemetry_close(t);
}

}  // namespace
