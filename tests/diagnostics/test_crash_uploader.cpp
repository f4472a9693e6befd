// The crash uploader against a fake report service on 127.0.0.1.
#include "engine/diagnostics/crash_uploader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/diagnostics/report.h"
#include "engine/diagnostics/telemetry.h"
#include "fake_report_service.h"

namespace {

// Gives 32 lowercase hex digits, zero-padded: hex_id(1) is 31 zeros followed by "1".
std::string hex_id(int n) {
    char id[33];
    snprintf(id, sizeof id, "%032x", n);
    return id;
}

// The module path sits under a /Users/ folder so the scrub has a user name to remove; the log_file
// line is added only when a path is given.
std::string record_text(const std::string& id, const std::string& log_file = "", const char* app_kind = "game_publish") {
    std::string r = "kxcrash 1\nid " + id + "\napp_kind " + app_kind + "\nsignal 3221225477\nfault_addr 0x10\n";
    if (!log_file.empty()) r += "log_file " + log_file + "\n";
    r += "frame 0x140001234\nmodule 0x140000000 0x100000 - /Users/ann/game/game.exe\nend\n";
    return r;
}

struct CrashUploader : ::testing::Test {
    TempFolder dir;
    std::string pending, sent, marker;
    void SetUp() override {
        // Some tests call os_test_start again and use its return value as the folder holding
        // game/logs.
        os_test_start();
        install_test_context();
        pending = dir / "crashes/pending";
        sent = dir / "crashes/sent";
        marker = dir / "crashes/send_backoff_marker";
        std::filesystem::create_directories(pending);
    }
    KxCrashUploader* start(const std::string& base, KxTelemetry* telemetry = nullptr) {
        KxCrashUploaderDesc d = {};
        d.base_url = base.c_str();
        d.key = kKey;
        d.telemetry = telemetry;
        d.user_dir = dir.path.c_str();
        return crash_uploader_start(&d);
    }
    // Steps until the uploader returns something other than 0, the still-working value, within
    // drive's 60 s limit.
    int run(KxCrashUploader* u) { return drive([&] { return (int)crash_uploader_step(u); }, 0); }
    // age_ms backdates the file's modification time. The tests below rely on it to order records,
    // and older ones are sent first.
    std::string add(int n, unsigned long long age_ms = 0, const std::string& text = "") {
        const std::string path = pending + "/" + hex_id(n) + ".kxcrash";
        write_file(path, text.empty() ? record_text(hex_id(n)) : text);
        age_file(path, age_ms);
        return path;
    }
};

TEST_F(CrashUploader, StatusesTable) {
    struct Case {
        int status;
        const char* filed;     // in sent, or null
        bool pending_after;
        bool marker;
        int result;
    } cases[] = {
        {200, ".kxcrash", false, false, 1}, {201, ".kxcrash", false, false, 1}, {409, ".kxcrash", false, false, 1},
        {400, ".rejected", false, false, 1}, {413, ".rejected", false, false, 1}, {503, nullptr, true, true, 2},
        {-1, nullptr, true, true, 2},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty crashes folder, so a marker left by an earlier case
        // cannot hold off this upload.
        std::filesystem::remove_all(dir / "crashes");
        std::filesystem::create_directories(pending);
        FakeReportService service;
        service.answer({c.status});
        add(1);
        LogCapture log;
        KxCrashUploader* u = start(service.base());
        EXPECT_EQ(run(u), c.result) << c.status;
        crash_uploader_close(u);
        EXPECT_EQ(exists(pending + "/" + hex_id(1) + ".kxcrash"), c.pending_after) << c.status;
        if (c.filed) {
            EXPECT_TRUE(exists(sent + "/" + hex_id(1) + c.filed)) << c.status;
        }
        EXPECT_EQ(exists(marker), c.marker) << c.status;
        if (c.status == 400 || c.status == 413) {
            EXPECT_TRUE(log.has("lib", "crash: the store refused " + hex_id(1) + " (HTTP " + std::to_string(c.status) +
                                           "); kept in crashes/sent"));
        }
        const std::vector<FakeRequest> seen = service.seen();
        ASSERT_GE(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "PUT");
        // Every case, stored or not, first sends a PUT to /v1/crashes/ followed by the id.
        EXPECT_EQ(seen[0].path, "/v1/crashes/" + hex_id(1));
    }
}

TEST_F(CrashUploader, HeadersAndScrubbedBody) {
    // With nothing scripted, the service answers with its fallback of 201.
    FakeReportService service;
    add(7);
    KxCrashUploader* u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    const std::vector<FakeRequest> seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    const FakeRequest& r = seen[0];
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    char digest[KX_REPORT_DIGEST_BYTES];
    // The header must carry the hex SHA-512 of the body exactly as received; 64 digest bytes make
    // 128 hex digits.
    report_sha512_hex(r.body.data(), r.body.size(), digest);
    EXPECT_EQ(r.header("X-Content-SHA512"), std::string(digest));
    EXPECT_EQ(std::string(digest).size(), 128u);
    // The body was scrubbed: /Users/ann/game/game.exe became ~/game/game.exe and no trace of the
    // user name is left.
    EXPECT_NE(r.body.find("~/game/game.exe"), std::string::npos);
    EXPECT_EQ(r.body.find("ann"), std::string::npos);
}

TEST_F(CrashUploader, BackoffWindow) {
    FakeReportService service;
    add(1);
    write_file(marker, "");
    age_file(marker, 10 * 60000);
    KxCrashUploader* u = start(service.base());
    // A marker 10 minutes old makes the first step return 1 with no request sent; at 16 minutes
    // old the upload goes ahead.
    EXPECT_EQ(crash_uploader_step(u), 1u);
    crash_uploader_close(u);
    EXPECT_TRUE(service.seen().empty());
    age_file(marker, 16 * 60000);
    u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    EXPECT_EQ(service.seen().size(), 1u);
    EXPECT_FALSE(exists(marker)) << "a stored record clears the marker";
}

TEST_F(CrashUploader, SizeLimit) {
    FakeReportService service;
    std::string text = record_text(hex_id(1));
    // The first record is exactly 4194304 bytes (4 MiB) and is sent. The second is one byte more
    // and is filed as rejected with no request.
    text += std::string(4194304 - text.size(), '\n');
    add(1, 2000, text);
    std::string over = record_text(hex_id(2));
    over += std::string(4194305 - over.size(), '\n');
    const std::string over_path = add(2, 1000, over);
    LogCapture log;
    KxCrashUploader* u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    ASSERT_EQ(service.seen().size(), 1u);
    EXPECT_EQ(service.seen()[0].path, "/v1/crashes/" + hex_id(1));
    EXPECT_TRUE(exists(sent + "/" + hex_id(1) + ".kxcrash"));
    EXPECT_TRUE(exists(sent + "/" + hex_id(2) + ".rejected"));
    EXPECT_TRUE(log.has("lib", "crash: " + over_path + " is 4194305 bytes; not sent"));
}

TEST_F(CrashUploader, EightPerRun) {
    FakeReportService service;
    // Nine records aged from 9000 ms down to 1000 ms. Eight are sent per run, oldest first, so
    // hex_id(9), the newest, stays pending.
    for (int i = 0; i < 9; ++i) add(i + 1, (unsigned long long)(9 - i) * 1000);
    KxCrashUploader* u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    EXPECT_EQ(service.seen().size(), 8u);
    EXPECT_EQ(names_in(pending), (std::vector<std::string>{hex_id(9) + ".kxcrash"})) << "the newest waits";
}

TEST_F(CrashUploader, ScanOfClaimsTemporariesAndOldRecords) {
    FakeReportService service;
    const unsigned long long now = os_wall_clock_ms();
    // Claim names carry the claim time in milliseconds.
    const std::string nine = hex_id(1) + ".kxcrash.claim-" + std::to_string(now - 9 * 60000);
    const std::string ten = hex_id(2) + ".kxcrash.claim-" + std::to_string(now - 10 * 60000);
    write_file(pending + "/" + nine, record_text(hex_id(1)));
    write_file(pending + "/" + ten, record_text(hex_id(2)));
    write_file(pending + "/" + hex_id(3) + ".kxcrash.tmp", record_text(hex_id(3)));
    age_file(pending + "/" + hex_id(3) + ".kxcrash.tmp", 30000);
    write_file(pending + "/" + hex_id(4) + ".kxcrash.tmp", record_text(hex_id(4)));
    age_file(pending + "/" + hex_id(4) + ".kxcrash.tmp", 60000);
    add(5, 31ull * 86400000);
    KxCrashUploader* u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    std::vector<std::string> paths;
    for (const FakeRequest& r : service.seen()) paths.push_back(r.path);
    std::sort(paths.begin(), paths.end());
    // The 9-minute claim and the 30-second .tmp are left alone, while the 10-minute claim and the
    // 60-second .tmp are sent. The 31-day-old record is neither sent nor left in pending.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/crashes/" + hex_id(2), "/v1/crashes/" + hex_id(4)}));
    EXPECT_EQ(names_in(pending), (std::vector<std::string>{nine, hex_id(3) + ".kxcrash.tmp"}));
}

TEST_F(CrashUploader, SessionLogTail) {
    FakeReportService service;
    const std::string logs = os_test_start() + "/game/logs";
    std::filesystem::create_directories(logs);
    const std::string log_path = logs + "/session_2026-01-01_00-00-00.log";
    std::string log;
    // Builds lines containing a home path until the log reaches 1 MiB, then cuts it there,
    // mid-line.
    for (int i = 0; log.size() < (1u << 20); ++i) log += "line " + std::to_string(i) + " /home/ann/x\n";
    log.resize(1u << 20);
    write_file(log_path, log);
    add(1, 0, record_text(hex_id(1), log_path));
    KxCrashUploader* u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    const std::vector<FakeRequest> seen = service.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/v1/crashes/" + hex_id(1) + "/log");
    // Expected log body: the last 262144 bytes (256 KiB), minus their first partial line, with
    // each 9-byte "/home/ann" replaced by "~". It arrives as a second request to the record's /log
    // path.
    std::string tail = log.substr(log.size() - 262144);
    tail = tail.substr(tail.find('\n') + 1);
    std::string expected;
    for (size_t at = 0; at < tail.size();) {
        const size_t home = tail.find("/home/ann", at);
        if (home == std::string::npos) {
            expected += tail.substr(at);
            break;
        }
        expected += tail.substr(at, home - at) + "~";
        at = home + 9;
    }
    EXPECT_EQ(seen[1].body, expected);
}

TEST_F(CrashUploader, LogOutsideTheSessionLogFolderIsNotSent) {
    FakeReportService service;
    const std::string secret = dir / "secret.log";
    write_file(secret, "private\n");
    const std::string logs = os_test_start() + "/game/logs";
    std::filesystem::create_directories(logs);
    write_file(logs + "/other.log", "x\n");
    struct Case {
        std::string path;
    } cases[] = {{secret}, {logs + "/other.log"}, {logs + "/session_link.log"}};
    std::filesystem::create_symlink(secret, logs + "/session_link.log");
    for (size_t i = 0; i < 3; ++i) add((int)i + 1, 3000 - i * 1000, record_text(hex_id((int)i + 1), cases[i].path));
    KxCrashUploader* u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    EXPECT_EQ(service.seen().size(), 3u) << "records stored without a log";
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(exists(sent + "/" + hex_id((int)i + 1) + ".kxcrash"));
}

TEST_F(CrashUploader, RecordIdMustBeLowerHex) {
    FakeReportService service;
    const std::string bad = "0123456789ABCDEF0123456789abcdef";
    const std::string path = pending + "/" + bad + ".kxcrash";
    write_file(path, record_text(bad));
    const std::string slash = pending + "/" + hex_id(2) + ".kxcrash";
    // The file name is valid but the id inside holds path segments. Both records are filed as
    // .rejected under their file names, and no request is made.
    write_file(slash, record_text("../../../../v1/admin/0123456789a"));
    LogCapture log;
    KxCrashUploader* u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    EXPECT_TRUE(service.seen().empty());
    EXPECT_TRUE(log.has("lib", "crash: " + path + " is not a crash record; not sent"));
    EXPECT_TRUE(exists(sent + "/" + bad + ".rejected"));
    EXPECT_TRUE(exists(sent + "/" + hex_id(2) + ".rejected"));
}

TEST_F(CrashUploader, SentFolderKeepsTwenty) {
    FakeReportService service;
    std::filesystem::create_directories(sent);
    // Twenty sent files aged from 100 s down to 81 s. Filing one more trims the folder back to 20
    // by removing the oldest, hex_id(100).
    for (int i = 0; i < 20; ++i) {
        write_file(sent + "/" + hex_id(100 + i) + ".kxcrash", "x");
        age_file(sent + "/" + hex_id(100 + i) + ".kxcrash", (unsigned long long)(100 - i) * 1000);
    }
    add(1);
    KxCrashUploader* u = start(service.base());
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    EXPECT_EQ(names_in(sent).size(), 20u);
    EXPECT_FALSE(exists(sent + "/" + hex_id(100) + ".kxcrash"));
    EXPECT_TRUE(exists(sent + "/" + hex_id(1) + ".kxcrash"));
}

TEST_F(CrashUploader, TelemetryGetsACrashEventAlsoOn409) {
    FakeReportService service;
    service.answer({409});
    KxTelemetryDesc td = {};
    td.key = kKey;
    td.enabled = 1;
    td.memory_only = 1;
    td.no_machine_id = 1;
    td.base_url = "http://127.0.0.1:1";
    KxTelemetry* t = telemetry_open(&td);
    const std::string logs = os_test_start() + "/game/logs";
    std::filesystem::create_directories(logs);
    write_file(logs + "/session_a.log", "log line\n");
    add(1, 0, record_text(hex_id(1), logs + "/session_a.log"));
    KxCrashUploader* u = start(service.base(), t);
    EXPECT_EQ(run(u), 1);
    crash_uploader_close(u);
    // A 409 still counts as stored, but no log request follows it.
    EXPECT_EQ(service.seen().size(), 1u) << "no log after 409";
    EXPECT_EQ(t->batch_events, 1u);
    // The checks read the memory-only batch at fixed offsets. The payload starts at 60: p[0] is
    // the app kind code, p+1 holds the signal in host byte order, and p[33] gives the length 32 of
    // the id that follows at p+34.
    EXPECT_EQ(t->batch[52], 8);
    const u8* p = t->batch + 60;
    EXPECT_EQ(p[0], 3) << "game_publish";
    u32 signal;
    memcpy(&signal, p + 1, 4);
    EXPECT_EQ(signal, 3221225477u);
    EXPECT_EQ(p[33], 32);
    EXPECT_EQ(std::string((const char*)p + 34, 32), hex_id(1));
    telemetry_close(t);
}

}  // namespace
