// Screenshots served by the host: the picture of the next presented frame written as a PNG file,
// the request pending until the file is written, failed writes and runs without a back buffer
// ending the request, and the paths a request refuses.
#include "engine/host/kx_screenshot.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "host_test_support.h"
#include "os/os.h"
#include "os/os_window.h"
#include <stb/stb_image.h>

namespace {

void shot_args(void) {
    static char name[] = "game";
    static char lanes[] = "--lanes";
    static char one[] = "1";
    static char* argv[] = {name, lanes, one, nullptr};
    os_set_args(3, argv);
}

// The colour the main lane clears the back buffer to in the coming frames; a negative red: the
// frame draws nothing into the back buffer (and presents nothing).
f32 g_clear[4] = {-1.0f, 0.0f, 0.0f, 0.0f};

void clear_back_buffer(KxApp*, u32 lane) {
    if (lane != 0 || g_clear[0] < 0.0f) return;
    GpuPassDesc pass = {};
    memcpy(pass.clear_color, g_clear, sizeof g_clear);
    gpu_begin_pass(&pass);
    gpu_end_pass();
}

// The decoded picture at path: width, height and RGB bytes; empty when it cannot be read.
struct Picture {
    int width = 0, height = 0, channels = 0;
    std::vector<u8> rgb;
};
Picture read_picture(const char* path) {
    Picture p;
    FILE* f = fopen(path, "rb");
    if (!f) return p;
    std::vector<u8> bytes;
    u8 chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    stbi_uc* px = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &p.width, &p.height, &p.channels, 0);
    if (!px) return p;
    p.rgb.assign(px, px + (size_t)p.width * p.height * p.channels);
    stbi_image_free(px);
    return p;
}

// Every pixel of a 64 x 36 RGB picture is (r, g, b).
bool all_pixels(const Picture& p, u8 r, u8 g, u8 b) {
    if (p.width != 64 || p.height != 36 || p.channels != 3) return false;
    for (size_t i = 0; i < p.rgb.size(); i += 3)
        if (p.rgb[i] != r || p.rgb[i + 1] != g || p.rgb[i + 2] != b) return false;
    return true;
}

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

TEST(KxScreenshot, TheNextPresentedFrameIsWrittenAndTheRequestStaysPendingUntilThen) {
    ChildResult r = run_child(1, [] {
        shot_args();
        static KxAppConfig config = {};
        kx_app_config = &config;
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        os_win_reset();
        const OsWindow window = os_win_create([](OsWindow, u32, u64, i64) -> i64 { return 0; }, 64, 36);
        CHILD_CHECK(window != 0);
        KxInitDesc desc = {};
        desc.window = (void*)(uintptr_t)window;
        desc.width = 64;
        desc.height = 36;
        desc.dpi_scale = 1.0f;
        desc.temp_arena_size = 1 << 20;
        test_game().on_frame = clear_back_buffer;
        CHILD_CHECK(kx_init(&desc));
        CHILD_CHECK(gpu_device()->no_window == 0);
        char dir[] = "/tmp/kx_shot_XXXXXX";
        CHILD_CHECK(mkdtemp(dir) && chdir(dir) == 0 && mkdir("shots", 0700) == 0);

        // Frames that present nothing leave the request pending, and write nothing.
        CHILD_CHECK(kx_screenshot_request("shots/a.png") == 1);
        g_clear[0] = -1.0f;
        for (int i = 0; i < 3; ++i) kx_frame(0.016f);
        CHILD_CHECK(kx_screenshot_pending() == 1 && !exists("shots/a.png"));
        CHILD_CHECK(kx_screenshot_request("shots/b.png") == 0);

        // The first frame that presents is the picture; its alpha is not kept. (The back buffer is
        // viewed as sRGB: 0 and 1 are the values that need no rounding.)
        const f32 first[4] = {0.0f, 1.0f, 1.0f, 0.0f};
        memcpy(g_clear, first, sizeof first);
        kx_frame(0.016f);
        CHILD_CHECK(kx_screenshot_pending() == 0);
        CHILD_CHECK(all_pixels(read_picture("shots/a.png"), 0, 255, 255));

        // A later request takes a later frame, not the one before.
        CHILD_CHECK(kx_screenshot_request("shots/b.png") == 1);
        const f32 second[4] = {1.0f, 0.0f, 1.0f, 1.0f};
        memcpy(g_clear, second, sizeof second);
        kx_frame(0.016f);
        CHILD_CHECK(kx_screenshot_pending() == 0);
        CHILD_CHECK(all_pixels(read_picture("shots/b.png"), 255, 0, 255));
        CHILD_CHECK(all_pixels(read_picture("shots/a.png"), 0, 255, 255));

        // A file that cannot be written ends the request (os_write_file says why); the next is taken.
        CHILD_CHECK(kx_screenshot_request("missing/c.png") == 1);
        kx_frame(0.016f);
        CHILD_CHECK(kx_screenshot_pending() == 0 && !exists("missing/c.png"));
        CHILD_CHECK(kx_screenshot_request("shots/d.png") == 1);
        kx_frame(0.016f);
        CHILD_CHECK(kx_screenshot_pending() == 0 && exists("shots/d.png"));
        CHILD_CHECK(d3d12_shim_error_count() == 0);
        CHILD_CHECK(kx_shutdown() == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("Error opening file for writing: missing/c.png")) << r.output;
}

TEST(KxScreenshot, WithoutABackBufferARequestEndsWithOneError) {
    ChildResult r = run_child(1, [] {
        shot_args();
        static KxAppConfig config = {};
        kx_app_config = &config;
        d3d12_shim_reset();
        KxInitDesc desc = {};
        desc.width = 64;
        desc.height = 36;
        desc.dpi_scale = 1.0f;
        desc.headless = 1;
        desc.temp_arena_size = 1 << 20;
        char dir[] = "/tmp/kx_shot_XXXXXX";
        CHILD_CHECK(mkdtemp(dir) && chdir(dir) == 0);
        test_game().on_frame = clear_back_buffer;
        const f32 colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        memcpy(g_clear, colour, sizeof colour);
        CHILD_CHECK(kx_init(&desc));
        CHILD_CHECK(kx_screenshot_request("x.png") == 1);
        kx_frame(0.016f);
        CHILD_CHECK(kx_screenshot_pending() == 0 && !exists("x.png"));
        kx_frame(0.016f);
        CHILD_CHECK(kx_shutdown() == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("kx_screenshot: 'x.png' not taken: a run without a window has no back buffer to read"), 1u)
        << r.output;
}

TEST(KxScreenshot, PathsARequestRefuses) {
    KxHostState* host = kx_host_state();
    host->screenshot_busy = host->screenshot_requested = 0;
    const std::string longest(KX_SCREENSHOT_PATH_BYTES - 1, 'a');
    const std::string too_long(KX_SCREENSHOT_PATH_BYTES, 'a');
    struct Case {
        const char* path;
        u32 taken;
    };
    const Case cases[] = {{nullptr, 0}, {"", 0}, {too_long.c_str(), 0}, {longest.c_str(), 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(kx_screenshot_request(c.path), c.taken) << (c.path ? strlen(c.path) : 0);
        EXPECT_EQ(kx_screenshot_pending(), c.taken);
        host->screenshot_requested = 0;
    }
}

}  // namespace
