// The trailer capture in the running game, with a 64 x 36 back buffer: "--trailer-from 6" races
// the volcanic world alone, starts capturing after 20 s of racing, writes its 1320 pictures and
// quits. The pictures hold what the stand-in device holds (its clears; draws are recorded, not
// shaded). The whole capture takes minutes under the sanitizers: the test carries the label slow.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/app_config.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_trailer.h"
#include "dravella_test_support.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "os/os_window.h"
#include <stb/stb_image.h>

namespace {

// The game's data, from the build folder, seen from the child's own folder (where the pictures go).
bool link_game_data(void) {
    char exe[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    const std::string folder = std::string(exe, (size_t)n).substr(0, std::string(exe, (size_t)n).rfind('/'));
    return symlink((folder + "/cooked").c_str(), "cooked") == 0 && symlink((folder + "/assets").c_str(), "assets") == 0;
}

// The engine in run mode 0 on a fake window of 64 x 36 pixels, one lane, with `options`.
bool start_windowed(const std::vector<std::string>& options) {
    if (!link_game_data()) return false;
    static std::vector<std::string>* kept = new std::vector<std::string>();
    static std::vector<char*>* argv = new std::vector<char*>();
    *kept = {"dravella", "--lanes", "1"};
    for (const std::string& o : options) kept->push_back(o);
    argv->clear();
    for (std::string& s : *kept) argv->push_back(s.data());
    argv->push_back(nullptr);
    os_set_args((int)kept->size(), argv->data());
    unsetenv("KX_LANES");
    static KxAppConfig config = {};
    kx_app_config = &config;
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    os_win_reset();
    const OsWindow window = os_win_create([](OsWindow, u32, u64, i64) -> i64 { return 0; }, 64, 36);
    if (!window) return false;
    KxInitDesc desc = {};
    desc.window = (void*)(uintptr_t)window;
    desc.width = 64;
    desc.height = 36;
    desc.dpi_scale = 1.0f;
    desc.temp_arena_size = 1 << 24;
    return kx_init(&desc) != 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(TrailerSlow, FromIndex6CapturesTheVolcanicWorldAloneAndQuits) {
    DvChild r = dv_run_child(1, [] {
        DV_CHECK(start_windowed({"--trailer", "--trailer-from", "6"}));
        const DvTrailer* t = dv_get<DvTrailer>("DvTrailer");
        const DvFlow* flow = dv_get<DvFlow>("DvFlow");
        DV_CHECK(t->state == DV_TRAILER_WAIT && t->index == 6);
        f32 raced_at_start = -1.0f, raced_at_end = -1.0f;
        u32 frames = 0;
        while (kx_host_state()->running && frames < 20000) {
            const i32 before = t->state;
            kx_frame(0.1f);
            frames += 1;
            if (before != DV_TRAILER_CAPTURE && t->state == DV_TRAILER_CAPTURE) raced_at_start = flow->race_clock;
            if (before == DV_TRAILER_CAPTURE && t->state != DV_TRAILER_CAPTURE) raced_at_end = flow->race_clock;
        }
        DV_CHECK(!kx_host_state()->running);
        DV_CHECK(raced_at_start >= 20.0f);
        // 1320 steps of 1/60 s, and the frame's own step that ends the world.
        DV_CHECK(fabsf(raced_at_end - raced_at_start - (22.0f + 0.1f)) < 0.01f);
        for (u32 i = 0; i < 1320; ++i) DV_CHECK(exists("out/trailer/w6/f" + std::to_string(i) + ".png"));
        DV_CHECK(!exists("out/trailer/w6/f1320.png"));
        for (u32 w = 0; w < 6; ++w) DV_CHECK(!exists("out/trailer/w" + std::to_string(w)));
        int width = 0, height = 0, channels = 0;
        FILE* f = fopen("out/trailer/w6/f1319.png", "rb");
        DV_CHECK(f != nullptr);
        std::vector<u8> bytes(1 << 16);
        bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
        fclose(f);
        stbi_uc* px = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &width, &height, &channels, 0);
        DV_CHECK(px && width == 64 && height == 36 && channels == 3);
        stbi_image_free(px);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("trailer: capturing 7 worlds at 60 fps"), 1u);
    EXPECT_EQ(r.count("trailer: world 6 (CINDER RUN) capture starts"), 1u) << r.output;
    EXPECT_EQ(r.count("trailer: world 6 done, 1320 frames"), 1u);
    EXPECT_EQ(r.count("trailer: all worlds captured"), 1u);
    EXPECT_EQ(r.count("capture starts"), 1u);
    EXPECT_FALSE(r.has("kx_screenshot:")) << r.output;
}

}  // namespace
