// The quality controller driven by scripted samples, the hardware start level, the tier lookup
// against small tables, and the renderer's level, mode and per-frame update with a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_immediate.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/allocator_tlsf.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/thread_context.h"
#include "renderer_test_support.h"
#include "test_support.h"

namespace quality_controller_test {

// ---------------------------------------------------------------------------------------------
// Tier table

struct TierRow { const char* name; const char* model; f32 fps; b32 mobile; };

// Builds a GpuTierTableBlob image from the rows in a temporary TLSF heap and copies it into a
// vector, so the heap can be destroyed before the vector is returned.
std::vector<u8> tier_table(const std::vector<TierRow>& rows) {
    TlsfAllocator* heap = tlsf_create(KX_MB(1), KX_KB(16));
    Allocator a = {};
    allocator_from_tlsf(&a, heap);
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(&a), 0);
    // The table header is aligned to 16 bytes and the entry array that follows it to 8.
    GpuTierTableBlob* t = (GpuTierTableBlob*)blob_builder_alloc(&b, sizeof(GpuTierTableBlob), 16, nullptr);
    GpuTierEntryBlob* e = (GpuTierEntryBlob*)blob_builder_alloc(&b, (u32)(rows.size() * sizeof(GpuTierEntryBlob)), 8, nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
        // The name and the model strings are written into the blob and referenced from each entry.
        blob_builder_string(&b, &e[i].name, rows[i].name, (u32)strlen(rows[i].name));
        blob_builder_string(&b, &e[i].model, rows[i].model, (u32)strlen(rows[i].model));
        e[i].fps_1080p = rows[i].fps;
        e[i].mobile = rows[i].mobile;
    }
    // Records where the entries are so that the finished image can locate them; the size, the
    // element size and the type-name hash describe the array.
    blob_builder_set_ptr(&b, &t->entries.offset, e);
    t->entries.size = (u32)(rows.size() * sizeof(GpuTierEntryBlob));
    t->entries.type_size = sizeof(GpuTierEntryBlob);
    t->entries.typehash = fnv1a32_cstr("GpuTierEntryBlob");
    u32 size = 0;
    void* image = blob_builder_finish(&b, &t->header, "GpuTierTableBlob", &size, &a);
    blob_builder_close(&b);
    // The image is copied out before the heap it was built in is destroyed.
    std::vector<u8> out((u8*)image, (u8*)image + size);
    tlsf_destroy(heap);
    return out;
}

TEST(GpuTierLookup, TwoRowTables) {
    std::vector<u8> two = tier_table({{"intel uhd graphics 615", "615", 34.8f, 0}, {"nvidia geforce 615", "615", 21.0f, 0}});
    const GpuTierTableBlob* t = (const GpuTierTableBlob*)two.data();
    // Both rows share the model "615"; the lookup picks the row nearer the adapter name, whose
    // 34.8 fps maps to tier 3.
    EXPECT_EQ(gpu_tier_lookup(t, "Intel(R) UHD Graphics 615", 0), 3u) << "the nearer row wins: 34.8 fps";
    EXPECT_EQ(gpu_tier_lookup(t, "NVIDIA GeForce 615", 0), 2u);
    EXPECT_EQ(gpu_tier_lookup(t, "Intel(R) UHD Graphics 620", 0), 0u) << "no model word matches";
    // With mobile set to 1 only mobile rows are considered, and this table has none.
    EXPECT_EQ(gpu_tier_lookup(t, "Intel(R) UHD Graphics 615", 1), 0u) << "mobile rows only";
    // An empty adapter name and a null table both give 0.
    EXPECT_EQ(gpu_tier_lookup(t, "", 0), 0u);
    EXPECT_EQ(gpu_tier_lookup(nullptr, "Intel(R) UHD Graphics 615", 0), 0u);

    // The model must match a whole word of the adapter name: "61" inside "615" and "1" inside "M1"
    // do not count.
    std::vector<u8> word = tier_table({{"radeon 61", "61", 100.0f, 0}, {"apple m1", "1", 495.0f, 0}});
    EXPECT_EQ(gpu_tier_lookup((const GpuTierTableBlob*)word.data(), "Radeon 615", 0), 0u) << "61 only inside 615";
    EXPECT_EQ(gpu_tier_lookup((const GpuTierTableBlob*)word.data(), "Apple M1", 0), 0u) << "1 only inside m1";
    EXPECT_EQ(gpu_tier_lookup((const GpuTierTableBlob*)word.data(), "Radeon 61", 0), 4u);

    // Four rows on either side of the tier boundaries: 60 fps gives tier 4, 29.9 and 15 give tier
    // 2, and 14.9 drops to tier 1.
    std::vector<u8> fps = tier_table({{"a 1", "1", 60.0f, 0}, {"a 2", "2", 29.9f, 0}, {"a 3", "3", 15.0f, 0}, {"a 4", "4", 14.9f, 0}});
    const GpuTierTableBlob* f = (const GpuTierTableBlob*)fps.data();
    EXPECT_EQ(gpu_tier_lookup(f, "a 1", 0), 4u);
    EXPECT_EQ(gpu_tier_lookup(f, "a 2", 0), 2u);
    EXPECT_EQ(gpu_tier_lookup(f, "a 3", 0), 2u);
    EXPECT_EQ(gpu_tier_lookup(f, "a 4", 0), 1u);
}

// Adapter type (1 discrete, 2 integrated, 3 software, 0 no device, as the case names say), video
// memory, pixel count and GPU tier combine into the start level each case lists.
TEST(QualityHardware, StartLevels) {
    const u64 gib = 1073741824ull;
    struct Case { const char* name; u32 type; u64 memory; u64 pixels; u32 tier; u32 level; } cases[] = {
        {"discrete 12 GiB", 1, 12 * gib, 0, 0, 3},
        {"discrete 6 GiB", 1, 6 * gib, 0, 0, 2},
        {"discrete 2 GiB", 1, 2 * gib, 0, 0, 1},
        {"discrete 12 GiB, tier 2", 1, 12 * gib, 0, 2, 2},
        {"discrete 12 GiB, tier 3", 1, 12 * gib, 0, 3, 1},
        {"discrete 12 GiB, tier 4", 1, 12 * gib, 0, 4, 3},
        {"discrete 6 GiB, tier 1", 1, 6 * gib, 0, 1, 1},
        {"discrete keeps its level at 3840 x 2160", 1, 12 * gib, 3840ull * 2160, 0, 3},
        {"discrete, memory unknown", 1, 0, 0, 0, 1},
        {"integrated 1 GiB", 2, gib, 0, 0, 0},
        {"integrated 16 GiB", 2, 16 * gib, 0, 0, 1},
        {"integrated 16 GiB at 3840 x 2160", 2, 16 * gib, 3840ull * 2160, 0, 0},
        {"integrated 16 GiB at 2560 x 1440", 2, 16 * gib, 2560ull * 1440, 0, 1},
        {"integrated 1 GiB, tier 1 stays 0", 2, gib, 0, 1, 0},
        {"software", 3, 16 * gib, 0, 0, 0},
        {"no device yet", 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        RendererHardwareInfo info = {};
        info.adapter_type = c.type;
        info.video_memory = c.memory;
        info.pixels = c.pixels;
        info.gpu_tier = c.tier;
        // Each case's name is printed if it fails.
        EXPECT_EQ(renderer_quality_for_hardware(&info), c.level) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Controller with scripted samples

struct Script {
    // Controller with a 60 fps budget (1000 / 60 = 16.667 ms), reseeded at time 0 to the given
    // level.
    RendererQualityController c;
    f64 time = 0.0;
    Script(i32 level) {
        renderer_quality_controller_init(&c, 1000.0f / 60.0f);
        renderer_quality_reseed(&c, level, "hardware start", 0.0);
    }
    // A sample that passes every disturbance check: a 16.7 ms frame, content on screen, pipelines
    // ready, the app sampling, and a fixed 1920 x 1080 display.
    RendererQualitySample good(f32 gpu_ms) const {
        RendererQualitySample x = {};
        x.time = time;
        x.frame_ms = 16.7f;
        x.gpu_ms = gpu_ms;
        x.app_sampling = 1;
        x.has_content = 1;
        x.pipelines_ready = 1;
        x.display_width = 1920;
        x.display_height = 1080;
        return x;
    }
    // Advances the script clock by 16.7 ms after each tick, so sample times keep rising.
    u32 tick(const RendererQualitySample& x) {
        u32 result = renderer_quality_tick(&c, &x);
        time += 16.7;
        return result;
    }
    // Ticks until a decision or `limit` frames; returns the result (0 when none came).
    u32 run(f32 gpu_ms, u32 limit = 2000) {
        // Stops at the first nonzero tick result.
        for (u32 i = 0; i < limit; ++i) {
            u32 res = tick(good(gpu_ms));
            if (res) return res;
        }
        return 0;
    }
};

TEST(QualityController, CalibrationSettlesOrClimbs) {
    Script settle(1);
    // 10 ms fits the 16.667 ms budget at level 1, so calibration settles and the controller moves
    // to watch.
    EXPECT_EQ(settle.run(10.0f), (u32)RENDERER_QUALITY_TICK_DECIDED);
    EXPECT_STREQ(settle.c.message, "calibrated: fits");
    EXPECT_EQ(settle.c.level, 1);
    EXPECT_EQ(settle.c.state, (i32)RENDERER_QUALITY_WATCH);
    EXPECT_FLOAT_EQ(settle.c.last_median, 10.0f);

    Script climb(1);
    // 5 ms leaves enough headroom to try level 2 on probation.
    EXPECT_EQ(climb.run(5.0f), (u32)RENDERER_QUALITY_TICK_UP);
    EXPECT_STREQ(climb.c.message, "calibrate headroom: trying a level up");
    EXPECT_EQ(climb.c.level, 2);
    EXPECT_EQ(climb.c.state, (i32)RENDERER_QUALITY_PROBATION);

    // Probation measures 16 ms, above 0.9 x budget = 15 ms: back down, and level 2 is the ceiling.
    EXPECT_EQ(climb.run(16.0f), (u32)RENDERER_QUALITY_TICK_DOWN);
    EXPECT_STREQ(climb.c.message, "probation over budget: back down, this level is the ceiling");
    EXPECT_EQ(climb.c.level, 1);
    EXPECT_EQ(climb.c.ceiling, 2);
    // The probation median over the earlier one: 16 / 5 = 3.2.
    EXPECT_FLOAT_EQ(climb.c.costs[1], 3.2f) << "costs[2] = 16 / 5";
    // Calibrating again with all the headroom in the world never climbs to the ceiling.
    climb.c.state = RENDERER_QUALITY_CALIBRATE;
    // Even at 2 ms level 1 holds, because level 2 is now the ceiling.
    EXPECT_EQ(climb.run(2.0f), (u32)RENDERER_QUALITY_TICK_DECIDED);
    EXPECT_STREQ(climb.c.message, "calibrated: fits");
    EXPECT_EQ(climb.c.level, 1);
}

TEST(QualityController, CalibrationStepsDownOverBudget) {
    Script s(2);
    // 20 ms is over the 16.667 ms budget, so calibration steps level 2 down to 1.
    EXPECT_EQ(s.run(20.0f), (u32)RENDERER_QUALITY_TICK_DOWN);
    EXPECT_EQ(s.c.level, 1);
    // The window filled within 5 s of the sampling start: an early step, re-checked later.
    EXPECT_STREQ(s.c.message, "calibrate over budget (early: re-check later)");
    EXPECT_TRUE(s.c.recheck_armed);
    EXPECT_EQ(s.c.came_from, 4);
}

TEST(QualityController, NoisyWindowDecidesNothing) {
    Script s(1);
    u32 decided = 0;
    // Alternates 6 ms and 12 ms and stops at the first decision.
    for (u32 i = 0; i < 400 && !decided; ++i) decided = s.tick(s.good(i % 2 ? 6.0f : 12.0f));
    EXPECT_EQ(decided, 0u);
    EXPECT_EQ(s.c.level, 1);
    EXPECT_LT(s.c.samples, 60u) << "each noisy window is emptied";
}

TEST(QualityController, WatchStepsDownAfterTwoOverBudgetWindows) {
    Script s(1);
    ASSERT_EQ(s.run(10.0f), (u32)RENDERER_QUALITY_TICK_DECIDED);  // watch
    // The first over-budget window in watch is only noted.
    EXPECT_EQ(s.run(20.0f), (u32)RENDERER_QUALITY_TICK_DECIDED);
    EXPECT_STREQ(s.c.message, "watch: over budget once");
    EXPECT_EQ(s.c.level, 1);
    // A second over-budget window in a row steps the level down from 1 to 0.
    EXPECT_EQ(s.run(20.0f), (u32)RENDERER_QUALITY_TICK_DOWN);
    EXPECT_STREQ(s.c.message, "watch: over budget twice in a row");
    EXPECT_EQ(s.c.level, 0);
    EXPECT_EQ(s.c.came_from, 1);

    Script low(0);
    ASSERT_EQ(low.run(12.0f), (u32)RENDERER_QUALITY_TICK_DECIDED);  // 12 ms leaves no room for medium
    EXPECT_EQ(low.run(20.0f), (u32)RENDERER_QUALITY_TICK_DECIDED);  // once
    EXPECT_EQ(low.run(20.0f, 1500), 0u) << "at level 0 the repeated windows stay silent";
    EXPECT_EQ(low.c.level, 0);
}

TEST(QualityController, DisturbedFramesEmptyTheWindowAndHoldFourFrames) {
    Script s(1);
    // Fills part of a window with 50 good samples.
    for (u32 i = 0; i < 50; ++i) s.tick(s.good(10.0f));
    ASSERT_GT(s.c.samples, 0u);
    RendererQualitySample upload = s.good(10.0f);
    // A 2 MiB upload (2 << 20 bytes) marks the frame as disturbed.
    upload.upload_bytes = 2u << 20;
    s.tick(upload);
    EXPECT_EQ(s.c.samples, 0u);
    for (u32 i = 0; i < 4; ++i) s.tick(s.good(10.0f));
    EXPECT_EQ(s.c.samples, 0u) << "the next 4 frames are ignored";
    s.tick(s.good(10.0f));
    EXPECT_EQ(s.c.samples, 1u);

    // Each case spoils one field of an otherwise good sample; every one of them must empty the
    // window and skip the next 4 frames.
    struct Case { const char* name; void (*spoil)(RendererQualitySample*); } cases[] = {
        {"slow frame", [](RendererQualitySample* x) { x->frame_ms = 251.0f; }},
        {"no content", [](RendererQualitySample* x) { x->has_content = 0; }},
        {"pipelines not ready", [](RendererQualitySample* x) { x->pipelines_ready = 0; }},
        {"compiling", [](RendererQualitySample* x) { x->pipelines_compiling = 1; }},
        {"measuring", [](RendererQualitySample* x) { x->measuring = 1; }},
        {"app not sampling", [](RendererQualitySample* x) { x->app_sampling = 0; }},
        {"dispatch spike", [](RendererQualitySample* x) { x->dispatches = 100; }},
    };
    for (const Case& c : cases) {
        Script t(1);
        for (u32 i = 0; i < 50; ++i) t.tick(t.good(10.0f));
        ASSERT_GT(t.c.samples, 0u) << c.name;
        RendererQualitySample x = t.good(10.0f);
        c.spoil(&x);
        t.tick(x);
        EXPECT_EQ(t.c.samples, 0u) << c.name;
        EXPECT_EQ(t.c.skip_frames, 4u) << c.name;
    }
}

TEST(QualityController, WithoutGpuTimesFrameTimesStandIn) {
    Script s(1);
    u32 decided = 0;
    // GPU time 0 for 160 frames: no decision is made, and the controller switches to frame times.
    for (u32 i = 0; i < 160; ++i) decided |= s.tick(s.good(0.0f));
    EXPECT_EQ(decided, 0u);
    EXPECT_TRUE(s.c.no_timer_mode);
    // Slow frames (30 ms > 1.15 x budget) with a CPU median of 0 (no statistics): CPU-bound.
    auto slow = [&](f32 cpu) {
        for (u32 i = 0; i < 1000; ++i) {
            RendererQualitySample x = s.good(0.0f);
            x.frame_ms = 30.0f;
            x.cpu_ms = cpu;
            if (u32 res = s.tick(x)) return res;
        }
        return 0u;
    };
    EXPECT_EQ(slow(0.0f), (u32)RENDERER_QUALITY_TICK_DECIDED);
    EXPECT_STREQ(s.c.message, "no GPU timer: slow frames, CPU-bound: no change");
    EXPECT_EQ(s.c.level, 1);
    // 14 ms of CPU time is 0.84 of the budget, so the slow frames count as CPU-bound and the level
    // holds.
    EXPECT_EQ(slow(14.0f), (u32)RENDERER_QUALITY_TICK_DECIDED) << "a CPU at 0.84 of the budget";
    // At 5 ms the CPU fits, so the slow frames are blamed on the GPU and level 1 steps down to 0.
    EXPECT_EQ(slow(5.0f), (u32)RENDERER_QUALITY_TICK_DOWN);
    EXPECT_STREQ(s.c.message, "no GPU timer: slow frames while the CPU fits");
    EXPECT_EQ(s.c.level, 0);
    // Slow frames at level 0 are still decided on, but there is no level left to drop to.
    EXPECT_EQ(slow(5.0f), (u32)RENDERER_QUALITY_TICK_DECIDED);
    EXPECT_STREQ(s.c.message, "no GPU timer: slow frames at the lowest level");
}

TEST(QualityController, DisplayChangeCalibratesAgain) {
    Script s(1);
    // Climbs to level 2 and comes back, which leaves ceiling 2.
    ASSERT_EQ(s.run(5.0f), (u32)RENDERER_QUALITY_TICK_UP);
    ASSERT_EQ(s.run(16.0f), (u32)RENDERER_QUALITY_TICK_DOWN);
    ASSERT_EQ(s.c.ceiling, 2);
    RendererQualitySample x = s.good(5.0f);
    x.display_width = 2560;
    x.display_height = 1440;
    // A new display size returns 0 and restarts calibration, resetting the ceiling to 4 while
    // keeping level 1.
    EXPECT_EQ(s.tick(x), 0u);
    EXPECT_STREQ(s.c.message, "display changed: calibrating again");
    EXPECT_EQ(s.c.ceiling, 4);
    EXPECT_EQ(s.c.state, (i32)RENDERER_QUALITY_CALIBRATE);
    EXPECT_FLOAT_EQ(s.c.costs[1], 1.89f);
    EXPECT_EQ(s.c.level, 1) << "the level stays";
    // 5 ms samples at the new size run until the first decision.
    for (u32 i = 0; i < 2000; ++i) {
        RendererQualitySample y = s.good(5.0f);
        y.display_width = 2560;
        y.display_height = 1440;
        if (s.tick(y)) break;
    }
    EXPECT_EQ(s.c.level, 2) << "the forgotten ceiling can be tried again";
}

// ---------------------------------------------------------------------------------------------
// The renderer's level, mode and update

u64 g_fake_ns = 0;
// Gives the renderer's quality code a clock the test sets by hand through g_fake_ns.
u64 fake_clock(void) { return g_fake_ns; }

u32 g_quality_calls = 0;
u32 g_quality_last = 99;
// Feature quality callback: counts its calls and keeps the last level it was given.
void count_quality(RendererState*, u32 level, void*) {
    g_quality_calls++;
    g_quality_last = level;
}

struct QualityRenderer : RendererFixture {
    // With an app a 1280 x 720 display is created first; the fake clock starts at the renderer's
    // init time, so the updates below begin right after init.
    RendererState* make(b32 with_app) {
        if (with_app) display(1280, 720);
        RendererState* r = init();
        g_fake_ns = r->init_done_ns;
        renderer_quality_set_clock(r, fake_clock);
        return r;
    }
};

TEST_F(QualityRenderer, SetQualityClampsCallsFeaturesAndFixedModeHolds) {
    RendererState* r = make(0);
    ASSERT_EQ(r->quality_mode, 1u) << "without an app record the renderer starts fixed";
    RendererFeatureDesc d = feature_desc("q_probe");
    d.quality = count_quality;
    renderer_add_feature(r, &d);
    g_quality_calls = 0;
    // 7 is clamped to 3, and the feature callback runs once with the clamped level.
    renderer_set_quality(r, 7, 0);
    EXPECT_EQ(renderer_get_quality(r), 3u);
    EXPECT_EQ(g_quality_calls, 1u);
    EXPECT_EQ(g_quality_last, 3u);
    for (u32 i = 0; i < 10; ++i) {
        // Ten updates 16 ms apart, none of which may change a fixed level.
        g_fake_ns += 16000000;
        renderer_quality_update(r, nullptr);
    }
    EXPECT_EQ(renderer_get_quality(r), 3u) << "fixed mode: the controller stays out";

    LogCapture log;
    // The log shows this call fixing the quality at medium, and the call at 722 making it dynamic
    // from high.
    renderer_set_quality_and_mode(r, 1, 2);
    EXPECT_TRUE(log.has("rendering", "renderer quality: fixed at medium (set by the app)"));
    // Switching to dynamic keeps medium and seeds the controller with the app's message and level
    // 1.
    renderer_set_quality_mode(r, 0);
    EXPECT_TRUE(log.has("rendering", "renderer quality: dynamic at medium"));
    EXPECT_STREQ(r->quality->controller.message, "set by the app");
    EXPECT_EQ(r->quality->controller.level, 1);
    renderer_set_quality_and_mode(r, 2, 1);
    EXPECT_TRUE(log.has("rendering", "renderer quality: dynamic from high (set by the app)"));
    EXPECT_EQ(r->quality->controller.level, 2);
}

TEST_F(QualityRenderer, DynamicStartsFromTheHardwareThenFollowsGpuTimes) {
    // With an app record the renderer starts dynamic and reports no level until its first update.
    RendererState* r = make(1);
    ASSERT_EQ(r->quality_mode, 0u);
    ASSERT_EQ(renderer_get_quality(r), (u32)RENDERER_QUALITY_NONE);
    RendererHardwareInfo info = renderer_quality_hardware_info(r);
    const u32 start = renderer_quality_for_hardware(&info);
    // The hardware info counts the 1280 x 720 display's pixels.
    EXPECT_EQ(info.pixels, 1280ull * 720ull);
    LogCapture log;
    // The first update applies the hardware start level and logs it.
    renderer_quality_update(r, nullptr);
    EXPECT_EQ(renderer_get_quality(r), start);
    EXPECT_STREQ(r->quality->controller.message, "hardware start");
    ASSERT_GE(log.count, 1u);
    // rfind(..., 0) == 0 checks that the last log line starts with this prefix.
    EXPECT_EQ(std::string(log.messages[log.count - 1]).rfind("renderer quality: hardware start " +
                                                             std::string(renderer_quality_name((i32)start)) + " (adapter '", 0),
              0u)
        << log.messages[log.count - 1];

    // Force medium, then feed frames of 10 ms GPU time with content: it settles and says so once.
    renderer_set_quality_and_mode(r, 1, 2);
    Camera cam = {};
    // One visible draw counts as content, and the device reports 10 ms of GPU time.
    renderer_stats(r)->visible_draws = 1;
    gpu_device()->frame_gpu_ms = 10.0;
    // Waits for the compile jobs so that the pipelines are ready and samples are not thrown out.
    gpu_compile_jobs_wait();
    ASSERT_EQ(renderer_pipelines_ready(r), 1);
    u32 before = log.count;
    // 200 updates 16.7 ms apart give calibration enough good samples to settle.
    for (u32 i = 0; i < 200; ++i) {
        g_fake_ns += 16700000;
        renderer_quality_update(r, &cam);
    }
    EXPECT_EQ(r->quality->controller.state, (i32)RENDERER_QUALITY_WATCH);
    u32 lines = 0;
    // Exactly one log line mentions "calibrated", so settling is reported once.
    for (u32 i = before; i < log.count; ++i) lines += std::string(log.messages[i]).find("calibrated") != std::string::npos;
    EXPECT_EQ(lines, 1u);
    EXPECT_TRUE(log.has("rendering", "renderer quality: holds medium (calibrated: fits; median 10.000 ms, budget 16.667 ms, ceiling none)"));
}

TEST_F(QualityRenderer, CallerRules) {
    RendererState* r = make(0);
    // The renderer's compile threads are alive: the death test runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Calling renderer_set_quality inside draw_frame must assert.
    r->in_draw_frame = 1;
    EXPECT_DEATH(renderer_set_quality(r, 1, 2), rx("assert triggered: renderer_set_quality: main thread, outside draw_frame"));
    r->in_draw_frame = 0;
    // Calling renderer_set_quality from a thread other than the main thread must assert.
    EXPECT_DEATH(
        {
            std::thread t([&] { renderer_set_quality(r, 1, 2); });
            t.join();
        },
        rx("assert triggered: renderer_set_quality: main thread, outside draw_frame"));
    // Calling renderer_set_quality_mode from another thread must assert too.
    EXPECT_DEATH(
        {
            std::thread t([&] { renderer_set_quality_mode(r, 0); });
            t.join();
        },
        rx("assert triggered: renderer_set_quality_mode: main thread"));
}

}  // namespace quality_controller_test
