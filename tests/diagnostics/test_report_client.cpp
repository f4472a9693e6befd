// The user-report client against a fake report service on 127.0.0.1.
#include "engine/diagnostics/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_report_service.h"

namespace {

struct ReportClient : ::testing::Test {
    TempFolder dir;
    std::string pending, sent;
    void SetUp() override {
        os_test_start();
        install_test_context();
        pending = dir / "reports/pending";
        sent = dir / "reports/sent";
        std::filesystem::create_directories(pending);
    }
    KxReportClient* start(const std::string& base) { return report_client_start(base.c_str(), kKey, dir.path.c_str()); }
    int run(KxReportClient* c) { return drive([&] { return (int)report_client_poll(c); }, 1); }
};

// Every key that is not 64 characters long, null included, makes report_client_start return null.
// Poll and close both accept a null client: poll returns 0 and close returns without effect.
TEST_F(ReportClient, KeyMustHave64Characters) {
    EXPECT_EQ(report_client_start("http://127.0.0.1:1", "abc", dir.path.c_str()), nullptr);
    EXPECT_EQ(report_client_start("http://127.0.0.1:1", nullptr, dir.path.c_str()), nullptr);
    EXPECT_EQ(report_client_poll(nullptr), 0u);
    report_client_close(nullptr);
}

// With nothing pending, the client never touches the unreachable port 1. Its first poll returns 0
// with state at 3, and the sent folder exists afterwards even though SetUp never created it.
TEST_F(ReportClient, EmptyFolderFinishesAtTheFirstPoll) {
    KxReportClient* c = start("http://127.0.0.1:1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(report_client_poll(c), 0u);
    EXPECT_EQ(c->state, 3u);
    EXPECT_TRUE(exists(sent));
    report_client_close(c);
}

// The service answers the first upload with 201 and the second with 413. The accepted report moves
// to sent under its own name. The refused one moves there with ".rejected" appended, and pending
// ends empty.
TEST_F(ReportClient, AcceptedAndRefused) {
    FakeReportService service;
    service.answer({201, 413});
    write_file(pending + "/a.kxreport", "first report");
    write_file(pending + "/b.kxreport", "second");
    KxReportClient* c = start(service.base());
    // pending_count is known as soon as start returns, before any poll.
    ASSERT_EQ(c->pending_count, 2u);
    EXPECT_EQ(run(c), 0);
    report_client_close(c);
    const std::vector<FakeRequest> seen = service.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The listing's order decides which goes first.
    const std::string first = read_whole(sent + "/a.kxreport").empty() ? "b.kxreport" : "a.kxreport";
    const std::string second = first == "a.kxreport" ? "b.kxreport" : "a.kxreport";
    EXPECT_EQ(names_in(sent), (std::vector<std::string>{first, second + ".rejected"}));
    EXPECT_TRUE(names_in(pending).empty());
    const FakeRequest& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/reports");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    // The body is the stored file byte for byte, so the client neither wraps nor compresses it.
    EXPECT_EQ(r.body, read_whole(sent + "/" + first)) << "sent unchanged";
    // The digest buffer holds the hex text with its terminator, as the string built from it shows.
    // X-Content-SHA512 must equal the digest of the exact body sent.
    char digest[KX_REPORT_DIGEST_BYTES];
    report_sha512_hex(r.body.data(), r.body.size(), digest);
    EXPECT_EQ(r.header("X-Content-SHA512"), std::string(digest));
}

// Pins report_sha512_hex to a fixed lowercase hex digest for the three bytes "abc".
TEST_F(ReportClient, Sha512OfAKnownText) {
    char digest[KX_REPORT_DIGEST_BYTES];
    report_sha512_hex("abc", 3, digest);
    EXPECT_STREQ(digest,
                 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                 "454d4423643ce80e2a9ac94fa54ca49f");
}

// After a 503, the client sends only the one request in that run and moves nothing. All three
// reports stay pending and sent stays empty.
TEST_F(ReportClient, ServiceFailureLeavesAllPending) {
    FakeReportService service;
    service.answer({503});
    for (const char* n : {"a.kxreport", "b.kxreport", "c.kxreport"}) write_file(pending + "/" + n, n);
    KxReportClient* c = start(service.base());
    EXPECT_EQ(run(c), 0);
    report_client_close(c);
    EXPECT_EQ(service.seen().size(), 1u);
    EXPECT_EQ(names_in(pending), (std::vector<std::string>{"a.kxreport", "b.kxreport", "c.kxreport"}));
    EXPECT_TRUE(names_in(sent).empty());
}

// A zero-byte report is never uploaded and is not moved either.
TEST_F(ReportClient, EmptyReportStaysPending) {
    FakeReportService service;
    write_file(pending + "/empty.kxreport", "");
    KxReportClient* c = start(service.base());
    EXPECT_EQ(run(c), 0);
    report_client_close(c);
    EXPECT_TRUE(service.seen().empty());
    EXPECT_EQ(names_in(pending), (std::vector<std::string>{"empty.kxreport"}));
}

// A claim's age comes from the milliseconds after ".claim-" in its name. The 11-minute-old claim
// is renamed back to its report name and counted as pending. The 5-minute-old one is left alone,
// so the cut-off lies between 5 and 11 minutes.
TEST_F(ReportClient, StaleClaimsByTheTimeInTheirName) {
    const unsigned long long now = os_wall_clock_ms();
    const std::string old_claim = "old.kxreport.claim-" + std::to_string(now - 11 * 60000);
    const std::string fresh_claim = "fresh.kxreport.claim-" + std::to_string(now - 5 * 60000);
    write_file(pending + "/" + old_claim, "x");
    write_file(pending + "/" + fresh_claim, "x");
    // A rename keeps the file's time: an old file time says nothing about a fresh claim.
    age_file(pending + "/" + fresh_claim, 60 * 60000);
    KxReportClient* c = start("http://127.0.0.1:1");
    EXPECT_EQ(names_in(pending), (std::vector<std::string>{fresh_claim, "old.kxreport"}));
    EXPECT_EQ(c->pending_count, 1u);
    report_client_close(c);
}

// The sparse 64 MiB file (64 << 20 = 67108864 bytes) is over the size a report may be. It is not
// read into memory or sent, and the log names its path and size.
TEST_F(ReportClient, ReportLargerThanTheReadArenaStaysPending) {
    FakeReportService service;
    const std::string big = pending + "/big.kxreport";
    write_file(big, "");
    ASSERT_EQ(truncate(big.c_str(), 64ll << 20), 0);  // sparse
    LogCapture log;
    KxReportClient* c = start(service.base());
    EXPECT_EQ(run(c), 0);
    report_client_close(c);
    EXPECT_TRUE(service.seen().empty());
    EXPECT_EQ(names_in(pending), (std::vector<std::string>{"big.kxreport"}));
    EXPECT_TRUE(log.has("lib", "report_client_poll: " + big + " is 67108864 bytes, more than a report may be; left pending"));
}

// The sent folder holds at most 20 entries. Moving in a 21st removes the oldest, which is old0,
// aged 100 s, while old19 is aged 81 s.
TEST_F(ReportClient, SentFolderKeepsTwenty) {
    std::filesystem::create_directories(sent);
    for (int i = 0; i < 20; ++i) {
        write_file(sent + "/old" + std::to_string(i), "x");
        age_file(sent + "/old" + std::to_string(i), (unsigned long long)(100 - i) * 1000);
    }
    write_file(dir / "claimed", "y");
    // The arguments are the claimed file, the sent folder and the name the file gets there.
    report_move_to_sent((dir / "claimed").c_str(), sent.c_str(), "new.kxreport");
    const std::vector<std::string> names = names_in(sent);
    EXPECT_EQ(names.size(), 20u);
    EXPECT_FALSE(exists(sent + "/old0"));
    EXPECT_TRUE(exists(sent + "/new.kxreport"));
}

}  // namespace
