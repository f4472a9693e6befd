// The report services of a run: start with the build's key, a key of the wrong length, the stop
// order, and the session id in the crash metadata header.
#include "engine/host/kx_services.h"

#include <string.h>

#include <filesystem>
#include <string>

#include "app/report_service.h"
#include "engine/diagnostics/crash_uploader.h"
#include "engine/diagnostics/telemetry.h"
#include "host_test_support.h"
#include "lib/crash.h"
#include "lib/log.h"
#include "os/os_crash_record.h"
#include "os/os_desktop.h"

namespace {

KxInitDesc services_desc(void) {
    KxInitDesc d = {};
    d.width = 640;
    d.height = 480;
    d.dpi_scale = 1.0f;
    // 1 << 20 bytes is 1 MiB of temporary arena.
    d.headless = 2;
    d.temp_arena_size = 1 << 20;
    return d;
}

// 64 characters long; it serves both as the services key and as the report service config's key.
const char* kKey64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string published_metadata(void) {
    KxCrashWriter* w = crash_state();
    // The metadata is read from the slot the crash writer marks active, taking exactly length
    // bytes.
    const CrashMetadataSlot& slot = w->metadata[w->active_slot];
    return std::string(slot.text, slot.length);
}

TEST(Services, KeyOf63CharactersOpensTelemetryDisabledAndNothingElse) {
    const ChildResult r = run_child(1, [] {
        // DO_NOT_TRACK is unset, so an inherited value cannot turn telemetry off; the opt-out test
        // sets it on purpose.
        unsetenv("DO_NOT_TRACK");
        const KxInitDesc d = services_desc();
        CHILD_CHECK(kx_init(&d));
        KxHostState* host = kx_host_state();
        // The build's key is empty in tests: telemetry exists, disabled; nothing else started.
        CHILD_CHECK(host->telemetry && !telemetry_is_enabled(host->telemetry));
        CHILD_CHECK(!host->crash_uploader && !host->report_client);
        // Stopping clears what kx_init started, so the next start is tested on its own.
        kx_services_stop(0);
        CHILD_CHECK(!host->telemetry);
        // One character shorter than the 64 that the next test shows starts all three services.
        const std::string key63(kKey64, 63);
        kx_services_start(key63.c_str());
        CHILD_CHECK(host->telemetry && !telemetry_is_enabled(host->telemetry));
        CHILD_CHECK(!host->crash_uploader && !host->report_client);
        // The metadata header carries telemetry's session id.
        char session[40];
        // For example, "session " plus 16 zero-padded hex digits and a newline takes 25
        // characters, which fit the 40-byte buffer with its NUL.
        snprintf(session, sizeof session, "session %016llx\n", (unsigned long long)host->telemetry->session_id);
        CHILD_CHECK(published_metadata().find(session) != std::string::npos);
        kx_services_stop(0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(Services, KeyOf64CharactersStartsAllThreeAndStopClosesThemInOrder) {
    const ChildResult r = run_child(1, [] {
        unsetenv("DO_NOT_TRACK");
        const KxInitDesc d = services_desc();
        CHILD_CHECK(kx_init(&d));
        KxHostState* host = kx_host_state();
        kx_services_stop(0);
        // The config is static because kx_report_service keeps its address. It is set before
        // kx_services_start.
        static const KxReportServiceConfig service = {"http://127.0.0.1:1", kKey64};
        kx_report_service = &service;
        kx_services_start(kKey64);
        CHILD_CHECK(host->telemetry && telemetry_is_enabled(host->telemetry));
        CHILD_CHECK(host->crash_uploader && host->report_client);
        CHILD_CHECK(host->telemetry->session_start_ns != 0);
        char user[1024];
        CHILD_CHECK(os_get_env("LOCALAPPDATA", user, sizeof user));
        const std::string spool = std::string(user) + "/kx/telemetry/spool";
        size_t before = 0;
        // Only regular files are counted in the spool under LOCALAPPDATA.
        for (const auto& e : std::filesystem::directory_iterator(spool)) before += e.is_regular_file();
        CHILD_CHECK(before == 1);  // the session start, stored at once
        kx_services_stop(0);
        CHILD_CHECK(!host->telemetry && !host->crash_uploader && !host->report_client);
        size_t after = 0;
        for (const auto& e : std::filesystem::directory_iterator(spool)) after += e.is_regular_file();
        CHILD_CHECK(after == 2);  // the session end, flushed before the close
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(Services, UserOptOutKeepsTelemetryOffAndTheUploaderWithoutIt) {
    const ChildResult r = run_child(1, [] {
        // The variable is set before kx_init, so the opt-out is in place for every start in this
        // child.
        setenv("DO_NOT_TRACK", "1", 1);
        const KxInitDesc d = services_desc();
        CHILD_CHECK(kx_init(&d));
        KxHostState* host = kx_host_state();
        kx_services_stop(0);
        kx_services_start(kKey64);
        CHILD_CHECK(host->telemetry && !telemetry_is_enabled(host->telemetry));
        // With telemetry off, the crash uploader still starts, but with no telemetry pointer.
        CHILD_CHECK(host->crash_uploader && host->crash_uploader->telemetry == nullptr);
        kx_services_stop(0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
