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
#include "dravella/dv_audio.h"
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

// The engine in run mode 0 on a fake window of 64 x 36 pixels with `options`.
bool start_windowed(const std::vector<std::string>& options, u32 lanes = 1) {
    if (!link_game_data()) return false;
    static std::vector<std::string>* kept = new std::vector<std::string>();
    static std::vector<char*>* argv = new std::vector<char*>();
    *kept = {"dravella", "--lanes", std::to_string(lanes)};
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

namespace {

// What a shortened sound capture left behind.
struct SoundRun {
    u32 wav_bytes = 0;    // size of game_audio.wav
    u32 wav_rate = 0;     // its frames per second
    u32 rate = 0;         // the mixer's output rate
    u32 pictures = 0;     // f<n>.png files
    u32 hud = 0, muted = 1, ai_level = 0, pack_race = 0;
};

// "--trailer-sound" on `lanes` lanes: the industrial world's capture, cut to its last 60 pictures
// (one second) as soon as it starts.
SoundRun sound_run(u32 lanes) {
    SoundRun out;
    DvChild r = dv_run_child(lanes, [lanes] {
        DV_CHECK(start_windowed({"--trailer-sound"}, lanes));
        DvTrailer* t = dv_get<DvTrailer>("DvTrailer");
        const DvFlow* flow = dv_get<DvFlow>("DvFlow");
        const DvSettings* settings = dv_get<DvSettings>("DvSettings");
        DV_CHECK(t->state == DV_TRAILER_WAIT && t->index == 5 && t->sound == 1);
        u32 frames = 0;
        while (kx_host_state()->running && frames < 20000) {
            const i32 before = t->state;
            kx_frame(0.1f);
            frames += 1;
            if (before != DV_TRAILER_CAPTURE && t->state == DV_TRAILER_CAPTURE) {
                DV_CHECK(t->shot == 10 && t->shot_frames == 720);
                t->shot = 9;
                t->shot_frames = 60;
            }
            if (t->state == DV_TRAILER_CAPTURE && t->frame == 30) {
                printf("switches %u %u %u %u\n", settings->hud, settings->muted, flow->ai_level, flow->pack_race);
            }
        }
        DV_CHECK(!kx_host_state()->running);
        u32 pictures = 0;
        while (exists("out/trailer/sound/f" + std::to_string(pictures) + ".png")) pictures += 1;
        printf("pictures %u rate %u\n", pictures, dv_get<DvAudio>("DvAudio")->mixer.sample_rate);
        FILE* f = fopen("out/trailer/sound/game_audio.wav", "rb");
        DV_CHECK(f != nullptr);
        std::vector<u8> wav(1 << 22);
        wav.resize(fread(wav.data(), 1, wav.size(), f));
        fclose(f);
        DV_CHECK(wav.size() > 44);
        u32 wav_rate = 0;
        memcpy(&wav_rate, &wav[24], 4);
        printf("wav %u %u\n", (u32)wav.size(), wav_rate);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("trailer: world 5 (IRON REACH) capture starts"), 1u) << r.output;
    EXPECT_EQ(r.count("trailer: world 5 done, 60 frames"), 1u) << r.output;
    EXPECT_EQ(r.count("trailer: all worlds captured"), 1u);
    sscanf(r.output.c_str() + r.output.find("switches "), "switches %u %u %u %u", &out.hud, &out.muted, &out.ai_level,
           &out.pack_race);
    sscanf(r.output.c_str() + r.output.find("pictures "), "pictures %u rate %u", &out.pictures, &out.rate);
    sscanf(r.output.c_str() + r.output.find("wav "), "wav %u %u", &out.wav_bytes, &out.wav_rate);
    return out;
}

TEST(TrailerSlow, TheSoundModeCapturesTheIndustrialWorldAndItsAudioOn1And4Lanes) {
    SoundRun runs[2];
    const u32 lanes[2] = {1, 4};
    for (u32 i = 0; i < 2; ++i) {
        SCOPED_TRACE(lanes[i]);
        runs[i] = sound_run(lanes[i]);
        const SoundRun& s = runs[i];
        EXPECT_EQ(s.pictures, 60u);
        EXPECT_EQ(s.hud, 1u);
        EXPECT_EQ(s.muted, 0u);
        EXPECT_EQ(s.ai_level, 2u);
        EXPECT_EQ(s.pack_race, 1u);
        EXPECT_GT(s.rate, 0u);
        // One second of 16-bit stereo at the mixer's rate: the mix follows the pictures exactly.
        EXPECT_EQ(s.wav_rate, s.rate);
        EXPECT_EQ(s.wav_bytes, 44u + 4u * s.rate);
    }
    // The samples themselves differ from run to run: before the capture the audio device's clock
    // drives the mix.
    EXPECT_EQ(runs[0].wav_bytes, runs[1].wav_bytes);
}

}  // namespace
