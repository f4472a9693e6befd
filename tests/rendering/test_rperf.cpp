// The "rperf" console command: keys, the render-size line, malformed arguments and unknown keys.
#include <gtest/gtest.h>

#include <string>

#include "engine/kx_command_registry.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_rperf.h"
#include "engine/rendering/renderer_settings.h"
#include "renderer_test_support.h"
#include "test_support.h"

namespace rperf_test {

// Fixture with a 1920x1080 display set before init, so the render size starts at the display size.
// run passes a whole argument string through a command context, as the console would.
struct Rperf : RendererFixture {
    RendererState* r = nullptr;
    void SetUp() override {
        RendererFixture::SetUp();
        display(1920, 1080);
        r = init();
    }
    void run(const char* args) {
        KxCommandContext ctx = {};
        ctx.args = args;
        renderer_rperf_command(&ctx, r);
    }
};

// Scale values 0 and 101 leave the render size alone but still log the resulting size once. A
// scale of 50 halves both sides, 1920x1080 to 960x540, and sets upscaler_quality to 5.
TEST_F(Rperf, ScaleChangesTheRenderSizeAtOnceOnlyWithinRange) {
    for (const char* arg : {"scale=0", "scale=101"}) {
        LogCapture log;
        run(arg);
        EXPECT_EQ(r->render_width, 1920u) << arg;
        ASSERT_EQ(log.count, 1u) << arg;
        // Each applied argument logs "rperf: <arg> -> render WxH" with the size after the change.
        EXPECT_EQ(std::string(log.messages[0]), std::string("rperf: ") + arg + " -> render 1920x1080");
    }
    LogCapture log;
    run("scale=50");
    EXPECT_EQ(r->render_width, 960u);
    EXPECT_EQ(r->render_height, 540u);
    EXPECT_EQ(r->upscaler_quality, 5u);
    EXPECT_TRUE(log.has("rendering", "rperf: scale=50 -> render 960x540"));
}

// A key with no value, an empty value, a non-numeric value, empty arguments, a null context and a
// null renderer are all ignored silently. An unknown key logs one message that quotes the whole
// argument.
TEST_F(Rperf, MalformedArgumentsAndUnknownKeys) {
    {
        LogCapture log;
        for (const char* arg : {"shadows", "shadows=", "shadows=on", ""}) run(arg);
        renderer_rperf_command(nullptr, r);
        KxCommandContext ctx = {};
        ctx.args = "scale=50";
        renderer_rperf_command(&ctx, nullptr);
        // Zero messages shows that none of the malformed inputs reached the size log.
        EXPECT_EQ(log.count, 0u);
    }
    LogCapture log;
    run("foo=1");
    ASSERT_EQ(log.count, 1u);
    EXPECT_STREQ(log.messages[0], "rperf: unknown key 'foo=1'");
    // A key is matched only in full, so a known key followed by extra letters is unknown.
    run("shadowsx=1");  // keys compare whole
    EXPECT_TRUE(log.has("rendering", "rperf: unknown key 'shadowsx=1'"));
}

// stats=1 logs the statistics first, a line starting "rperf stats: " that includes the render size
// and lod bias, and then the usual size line.
TEST_F(Rperf, StatsLogsTheStatisticsThenTheSize) {
    LogCapture log;
    run("stats=1");
    ASSERT_EQ(log.count, 2u);
    EXPECT_EQ(std::string(log.messages[0]).rfind("rperf stats: ", 0), 0u) << log.messages[0];
    EXPECT_NE(std::string(log.messages[0]).find("render 1920x1080, lod bias 0"), std::string::npos) << log.messages[0];
    EXPECT_STREQ(log.messages[1], "rperf: stats=1 -> render 1920x1080");
}

// transparent=0 sets transparent_off, so the switch is inverted, and any nonzero scenecopy value
// counts as 1. mipbias is given in hundredths and negated, so 50 becomes -0.5, and the override
// stays set even at 0.
TEST_F(Rperf, SwitchesAndTheMipBias) {
    run("transparent=0");
    EXPECT_EQ(r->frame->transparent_off, 1u);
    run("transparent=1");
    EXPECT_EQ(r->frame->transparent_off, 0u);
    run("scenecopy=0");
    EXPECT_EQ(r->scene_color_copy, 0u);
    run("scenecopy=7");
    EXPECT_EQ(r->scene_color_copy, 1u);
    run("mipbias=50");
    EXPECT_EQ(r->temporal_bias, -0.5f);
    EXPECT_TRUE(r->temporal_bias_override);
    run("mipbias=0");
    EXPECT_EQ(r->temporal_bias, 0.0f);
    EXPECT_TRUE(r->temporal_bias_override) << "kept fixed even with a jitter source";
}

// Renderer init registers the command, so the command registry finds "rperf" by name; scale=25
// gives 1920/4 = 480.
TEST_F(Rperf, RegisteredByTheRenderer) {
    KxCommandResult result = {};
    kx_command_execute_line(&result, "rperf scale=25", nullptr);
    EXPECT_TRUE(result.found);
    EXPECT_EQ(r->render_width, 480u);
}

}  // namespace rperf_test
