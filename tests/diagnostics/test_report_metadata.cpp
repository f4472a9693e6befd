// Report metadata, its publication to the crash record writer, and the PCM clip description.
#include "engine/diagnostics/report_metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/diagnostics/audio_pcm.h"
#include "lib/allocator_arena_native.h"
#include "lib/crash.h"
#include "os/os_crash_record.h"
#include "os/os_test_support.h"

namespace {

// Each test gets a 1 MiB arena that TearDown destroys. build copies the builder's String by value
// and length, so it needs no terminator.
struct Metadata : ::testing::Test {
    Arena* arena = nullptr;
    Allocator alloc;
    void SetUp() override {
        os_test_start();
        arena = arena_create(1 << 20, 0);
    }
    void TearDown() override { arena_destroy(arena); }
    std::string build(const KxReportIdentity& id, const KxReportAppInfo& app) {
        const String s = report_metadata_build(&id, &app, allocator_from_arena(&alloc, arena));
        return std::string(s.value, s.len);
    }
};

std::string value_of(const std::string& header, const std::string& key) {
    const size_t at = ("\n" + header).find("\n" + key + " ");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size() + 1;
    return header.substr(start, header.find('\n', start) - start);
}

// The identity fields are build kind, engine sha, session and machine. Kind numbers map to names,
// here 3 to game_publish and 2 to publish. 64-bit values print as 16 lowercase hex digits, and an
// empty app_version and unset GPU fields add no lines.
TEST_F(Metadata, HeaderOfAPublishedGame) {
    KxReportIdentity id = {2, 0x1F, 0, 0};
    KxReportAppInfo app = {};
    app.app_kind = 3;
    app.app_version = "";
    app.engine_version = "0.6.3.001";
    // The newline inside the title becomes a space, so a value can never break the
    // one-line-per-key format.
    app.game_title = "Foo\nBar";
    app.project_hash = 0x1F;
    const std::string h = build(id, app);
    const std::string start =
        "app_kind game_publish\nbuild_kind publish\nengine_version 0.6.3.001\nengine_sha 000000000000001f\n"
        "session 0000000000000000\nmachine 0000000000000000\nproject_hash 000000000000001f\ngame_title Foo Bar\n";
    EXPECT_EQ(h.substr(0, start.size()), start);
    EXPECT_EQ(h.find("gpu_"), std::string::npos);
    EXPECT_EQ(h.find("app_version"), std::string::npos);
    EXPECT_EQ(h.find("command"), std::string::npos);
    EXPECT_EQ(value_of(h, "os_name"), os_name()->name);
    EXPECT_EQ(value_of(h, "cpu_cores"), std::to_string(os_cpu_name()->raw_count));
    // RAM is reported in MiB: total bytes shifted right by 20.
    EXPECT_EQ(value_of(h, "ram_mb"), std::to_string(os_name()->total_memory >> 20));
    EXPECT_EQ(h.back(), '\n');
    EXPECT_EQ(h.find("\n\n"), std::string::npos) << "no line is empty";
}

// Kind numbers the builder does not know, such as app kind 7 and build kind 3, print as unknown. A
// project hash of 0 falls back to KX_DEFAULT_PROJECT_HASH.
TEST_F(Metadata, KindsDefaultsAndOptionalLines) {
    KxReportIdentity id = {3, 0, 0xABCull, 7};
    KxReportAppInfo app = {};
    app.app_kind = 7;
    // The literal is split so the hex escape \x7f cannot swallow the following "a". The builder
    // turns the control byte into a space.
    app.command = "bake\x7f" "all";
    app.cli_version = "1.2";
    app.gpu_vendor = "NV";
    // The tab is replaced by a space just like the DEL byte in the command.
    app.gpu_name = "Card\tX";
    app.gpu_driver = "";
    const std::string h = build(id, app);
    // rfind with position 0 matches only at the start, so this checks a prefix.
    EXPECT_EQ(h.rfind("app_kind unknown\nbuild_kind unknown\ncli_version 1.2\ncommand bake all\nengine_sha ", 0), 0u) << h;
    EXPECT_EQ(value_of(h, "session"), "0000000000000abc");
    EXPECT_EQ(value_of(h, "machine"), "0000000000000007");
    char def[17];
    snprintf(def, sizeof def, "%016llx", (unsigned long long)KX_DEFAULT_PROJECT_HASH);
    EXPECT_EQ(value_of(h, "project_hash"), def);
    const std::string gpu = "gpu_vendor NV\ngpu_name Card X\n";
    EXPECT_EQ(h.substr(h.size() - gpu.size()), gpu) << "GPU lines come last; an empty driver has none";
}

// The builder grows to hold the whole 9000-character title. The copy published to the crash writer
// is cut at 4096 bytes.
TEST_F(Metadata, BigHeadersGrowAndThePublishedCopyIsCutAt4096Bytes) {
    const std::string title(9000, 't');
    KxReportIdentity id = {};
    KxReportAppInfo app = {};
    app.game_title = title.c_str();
    const std::string h = build(id, app);
    EXPECT_NE(h.find("game_title " + title + "\n"), std::string::npos);

    crash_record_set_metadata(h.data(), (u32)h.size());
    KxCrashWriter* w = crash_state();
    const CrashMetadataSlot& slot = w->metadata[w->active_slot];
    EXPECT_EQ(slot.length, 4096u);
    EXPECT_EQ(std::string(slot.text, 4096), h.substr(0, 4096));
    const u32 before = w->active_slot;
    // Null text publishes an empty header whatever length is passed. The call also switches
    // active_slot, so the new value sits in a different slot.
    crash_record_set_metadata(nullptr, 123);
    EXPECT_NE(w->active_slot, before);
    EXPECT_EQ(w->metadata[w->active_slot].length, 0u);
}

// crash_metadata_init publishes exactly what report_metadata_build produces for the same identity
// and app info. The bundle_id line is absent, so the value kx_bundle_id gives here adds no line.
TEST_F(Metadata, InitPublishesTheHeaderToTheCrashWriter) {
    KxReportIdentity id = {2, 0, 0, 0};
    KxReportAppInfo app = {};
    app.app_kind = 3;
    app.engine_version = kx_engine_version();
    app.game_title = kx_product_name();
    app.bundle_id = kx_bundle_id();
    crash_metadata_init(&id, &app);
    KxCrashWriter* w = crash_state();
    const CrashMetadataSlot& slot = w->metadata[w->active_slot];
    const std::string published(slot.text, slot.length);
    EXPECT_EQ(published, build(id, app));
    EXPECT_EQ(value_of(published, "game_title"), "Vorthane");
    EXPECT_EQ(value_of(published, "engine_version"), "0.6.3.001");
    EXPECT_EQ(value_of(published, "bundle_id"), "<none>");
}

TEST(MetadataDeathTest, BuildNeedsAnAllocator) {
    // The threadsafe style re-runs the test binary for the death test instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KxReportIdentity id = {};
    KxReportAppInfo app = {};
    EXPECT_DEATH(report_metadata_build(&id, &app, nullptr),
                 rx("assert triggered: sb_create needs an allocator; for a fixed caller-owned buffer use "
                    "sb_init(&sb, buf, cap) instead"));
}

// Mono 16-bit PCM uses 2 bytes per sample. For example, 100 samples at 22050 Hz give a byte_rate
// of 44100 and 200 data bytes. Zero samples give 0 data bytes, yet frame_count stays 1.
TEST(AudioPcm, DescribesMono16BitSamples) {
    struct Case {
        u32 count;
        u32 rate;
        u32 byte_rate;
        u32 data_size;
    } cases[] = {{100, 22050, 44100, 200}, {0, 48000, 96000, 0}};
    const i16 samples[100] = {};
    for (const Case& c : cases) {
        AudioPcmDesc d;
        // Filling the struct with 0xAB shows that every checked field is written by the call, not
        // left over.
        memset(&d, 0xAB, sizeof d);
        // The call returns its first argument, and samples keeps the caller's pointer.
        EXPECT_EQ(audio_pcm16_mono_desc(&d, samples, c.count, c.rate), &d);
        EXPECT_EQ(d.format, 1u);
        EXPECT_EQ(d.channels, 1u);
        EXPECT_EQ(d.sample_rate, c.rate);
        EXPECT_EQ(d.byte_rate, c.byte_rate);
        EXPECT_EQ(d.block_align, 2u);
        EXPECT_EQ(d.bits_per_sample, 16u);
        EXPECT_EQ(d.samples, samples);
        EXPECT_EQ(d.data_size, c.data_size);
        EXPECT_EQ(d.sample_count, c.count);
        EXPECT_EQ(d.frame_count, 1u);
    }
}

}  // namespace
