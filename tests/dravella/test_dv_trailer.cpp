// The trailer capture on its records, with the host's request and pending calls as the program
// has them (a test plays the host writing the picture by clearing the request): the options,
// the world order and folders, the pictures of each shot list, the steps that wait for the host,
// bringing up a world and letting it settle, and the sound mode's audio capture and event log.
#include "dravella/dv_trailer.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dravella/dv_audio.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "test_support.h"

namespace {

template <typename T>
T* zeroed(void) {
    return (T*)calloc(1, sizeof(T));
}

void set_args(std::vector<std::string> args) {
    static std::vector<std::string>* kept = new std::vector<std::string>();
    static std::vector<char*>* argv = new std::vector<char*>();
    *kept = std::move(args);
    kept->insert(kept->begin(), "dravella");
    argv->clear();
    for (std::string& s : *kept) argv->push_back(s.data());
    argv->push_back(nullptr);
    os_set_args((int)kept->size(), argv->data());
}

// Records of one trailer frame, in a fresh working folder; the host takes requests.
struct TrailerRig : ::testing::Test {
    DvFlow* flow = zeroed<DvFlow>();
    DvActions* actions = zeroed<DvActions>();
    DvSettings* settings = zeroed<DvSettings>();
    DvCircuits* circuits = zeroed<DvCircuits>();
    DvWorldLoad* load = zeroed<DvWorldLoad>();
    DvAudio* audio = zeroed<DvAudio>();
    DvCombat* combat = zeroed<DvCombat>();
    DvPlayer* player = zeroed<DvPlayer>();
    DvTrailerFrame f = {};
    DvTrailer t = {};
    char dir[64] = "/tmp/dv_trailer_XXXXXX";
    char old_dir[1024] = {};

    void SetUp() override {
        ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
        f = {flow, actions, settings, circuits, load, audio, combat, player};
        audio->fixed_mix_frames = -1;
        KxHostState* host = kx_host_state();
        host->screenshot_busy = host->screenshot_requested = 0;
        host->quit_requested = 0;
    }
    void TearDown() override {
        EXPECT_EQ(chdir(old_dir), 0);
        std::filesystem::remove_all(dir);
        set_args({});
        KxHostState* host = kx_host_state();
        host->screenshot_busy = host->screenshot_requested = 0;
        host->quit_requested = 0;
        kx_set_max_pixels(0);
        if (t.allocator.user) dv_trailer_write_audio(&t, audio);
        for (void* p : {(void*)flow, (void*)actions, (void*)settings, (void*)circuits, (void*)load, (void*)audio,
                        (void*)combat, (void*)player})
            free(p);
    }

    // Runs frames until the world at t.index is done (the state leaves CAPTURE), writing every
    // picture the frame it is requested; the pictures' paths in order, the step time summed.
    struct Run {
        std::vector<std::string> paths;
        std::vector<i32> views;  // the camera view of each picture
        f64 stepped = 0.0;       // simulated seconds
        u64 mixed = 0;           // audio frames the capture asked the mixer for
    };
    Run capture_world(void) {
        Run run;
        for (u32 guard = 0; guard < 40000 && t.state == DV_TRAILER_CAPTURE; ++guard) {
            dv_trailer_step(&t, &f, 0.05f);
            run.stepped += t.step_dt;
            if (t.step_dt > 0.0f && audio->fixed_mix_frames > 0) run.mixed += (u64)audio->fixed_mix_frames;
            if (t.step_dt == 1.0f / 60.0f) run.views.push_back(flow->camera_view);
            if (kx_host_state()->screenshot_requested) {
                run.paths.push_back(t.path);
                kx_host_state()->screenshot_requested = 0;  // written
            }
        }
        return run;
    }
};

bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

TEST_F(TrailerRig, OptionsStartTheRun) {
    struct Case {
        std::vector<std::string> args;
        i32 state;
        u32 index, end_index, sound;
    };
    const Case cases[] = {
        {{}, DV_TRAILER_OFF, 0, 7, 0},
        {{"--trailer-from", "6"}, DV_TRAILER_OFF, 0, 7, 0},  // the start world alone starts nothing
        {{"--trailer"}, DV_TRAILER_WAIT, 0, 7, 0},
        {{"--trailer", "--trailer-from", "6"}, DV_TRAILER_WAIT, 6, 7, 0},
        {{"--trailer", "--trailer-from", "3rd"}, DV_TRAILER_WAIT, 3, 7, 0},
        {{"--trailer", "--trailer-from", "7"}, DV_TRAILER_WAIT, 0, 7, 0},
        {{"--trailer", "--trailer-from", "x"}, DV_TRAILER_WAIT, 0, 7, 0},
        {{"--trailer", "--trailer-from", "-1"}, DV_TRAILER_WAIT, 0, 7, 0},
        {{"--trailer", "--trailer-from"}, DV_TRAILER_WAIT, 0, 7, 0},
        {{"--trailer-sound"}, DV_TRAILER_WAIT, 5, 6, 1},
        {{"--trailer-sound", "--trailer-from", "2"}, DV_TRAILER_WAIT, 5, 6, 1},
    };
    for (const Case& c : cases) {
        set_args(c.args);
        kx_set_max_pixels(0);
        DvTrailer r;
        memset(&r, 0x5A, sizeof r);
        dv_trailer_configure(&r);
        const std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 2 ? " " + c.args[2] : "");
        EXPECT_EQ(r.state, c.state) << name;
        EXPECT_EQ(r.index, c.index) << name;
        EXPECT_EQ(r.end_index, c.end_index) << name;
        EXPECT_EQ(r.sound, c.sound) << name;
        EXPECT_EQ(r.frame, 0u) << name;
        EXPECT_EQ(kx_host_state()->max_pixels, c.state ? 2073600u : 0u) << name;
        EXPECT_EQ(is_dir("out/trailer"), c.state != DV_TRAILER_OFF) << name;
        rmdir("out/trailer");
        rmdir("out");
    }
}

TEST_F(TrailerRig, WorldOrderAndFolders) {
    const u32 worlds[7] = {0, 1, 2, 5, 6, 4, 3};  // desert, ice, forest, wetland, alien, industrial, volcanic
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_EQ(dv_trailer_world_of(i), worlds[i]) << i;
        const std::string want = "out/trailer/w" + std::to_string(i);
        EXPECT_EQ(dv_trailer_world_path(&t, i), want.size());
        EXPECT_EQ(std::string(t.path), want);
        EXPECT_EQ(t.path_length, want.size() + 1);
    }
    DvWorldInfo info;
    EXPECT_STREQ(dv_world_info(&info, dv_trailer_world_of(3))->name, "LUMEN MARSH");  // w3 holds the wetland
    EXPECT_STREQ(dv_world_info(&info, dv_trailer_world_of(6))->name, "CINDER RUN");
    t.sound = 1;
    EXPECT_EQ(dv_trailer_world_path(&t, 5), 17u);
    EXPECT_STREQ(t.path, "out/trailer/sound");
}

// Each world's pictures from f0 on, one 1/60 s step each, and the cuts of its shot list.
TEST_F(TrailerRig, EachWorldCapturesItsShotListPictureByPicture) {
    struct Case {
        u32 index, sound;
        u32 pictures;
        std::vector<std::pair<i32, u32>> shots;  // camera view and pictures, in order
    };
    const Case cases[] = {
        {0, 0, 1380, {{0, 240}, {3, 210}, {2, 150}, {0, 180}, {1, 180}, {3, 180}, {0, 240}}},
        {3, 0, 1320, {{0, 180}, {1, 180}, {3, 210}, {0, 180}, {2, 150}, {3, 180}, {0, 240}}},
        {4, 0, 1320, {{0, 180}, {3, 210}, {2, 150}, {0, 180}, {1, 180}, {3, 180}, {0, 240}}},
        {6, 0, 1320, {{0, 180}, {1, 210}, {2, 150}, {0, 180}, {1, 180}, {2, 180}, {0, 240}}},
        {5, 1, 5220, {{0, 720}, {2, 360}, {0, 600}, {1, 300}, {0, 720}, {2, 360}, {1, 240}, {0, 720}, {2, 360}, {0, 840}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        t = {};
        t.index = c.index;
        t.sound = c.sound;
        t.end_index = c.sound ? 6 : 7;
        audio->mixer.sample_rate = 44100;
        const u32 cuts = flow->camera_cuts;
        flow->camera_view = 2;
        dv_trailer_world_start(&t, &f);
        EXPECT_EQ(flow->camera_view, 0);
        const Run run = capture_world();
        ASSERT_EQ(run.paths.size(), c.pictures);
        const std::string folder = c.sound ? "out/trailer/sound" : "out/trailer/w" + std::to_string(c.index);
        EXPECT_TRUE(is_dir(folder.c_str()));
        for (u32 i = 0; i < c.pictures; ++i) ASSERT_EQ(run.paths[i], folder + "/f" + std::to_string(i) + ".png");
        EXPECT_NEAR(run.stepped, c.pictures / 60.0 + 0.05, 1e-3);  // plus the frame that ends the world
        // The views picture by picture, as the list says; a cut per entry after the opening one.
        std::vector<std::pair<i32, u32>> shots;
        for (i32 v : run.views) {
            if (!shots.empty() && shots.back().first == v) {
                shots.back().second += 1;
            } else {
                shots.push_back({v, 1});
            }
        }
        std::vector<std::pair<i32, u32>> want;
        for (const auto& s : c.shots) {
            if (!want.empty() && want.back().first == s.first) want.back().second += s.second;
            else want.push_back(s);
        }
        EXPECT_EQ(shots, want);
        EXPECT_EQ(flow->camera_cuts - cuts, (u32)c.shots.size());
        EXPECT_EQ(t.index, c.index + 1);
        EXPECT_EQ(t.state, c.index + 1 < t.end_index ? DV_TRAILER_LOAD : DV_TRAILER_DONE);
        EXPECT_EQ(t.world_requested, 0u);
        if (c.sound) {
            // The mixer was asked for exactly the audio of the pictures: 87 s.
            EXPECT_EQ(run.mixed, 44100u * 87u);
            EXPECT_EQ(audio->output.capture_samples, nullptr);
        }
    }
}

// The picture is requested one frame after its step; a refused request is asked again with the
// same path, and nothing steps until the host has written the picture.
TEST_F(TrailerRig, TheCaptureWaitsForTheHost) {
    t.index = 2;
    t.end_index = 7;
    dv_trailer_world_start(&t, &f);
    KxHostState* host = kx_host_state();
    dv_trailer_step(&t, &f, 0.05f);
    EXPECT_FLOAT_EQ(t.step_dt, 1.0f / 60.0f);
    EXPECT_EQ(t.frame_phase, 1u);
    dv_trailer_step(&t, &f, 0.05f);  // the picture reaches the screen
    EXPECT_EQ(t.step_dt, 0.0f);
    EXPECT_EQ(host->screenshot_requested, 0u);
    host->screenshot_requested = 1;  // someone else's request still pending: this one is refused
    for (int i = 0; i < 3; ++i) {
        dv_trailer_step(&t, &f, 0.05f);
        EXPECT_EQ(t.step_dt, 0.0f);
        EXPECT_EQ(t.capture_pending, 0u);
        EXPECT_EQ(t.frame_phase, 2u);
        EXPECT_STREQ(t.path, "out/trailer/w2/f0.png");
    }
    host->screenshot_requested = 0;
    dv_trailer_step(&t, &f, 0.05f);
    EXPECT_EQ(t.capture_pending, 1u);
    EXPECT_EQ(host->screenshot_requested, 1u);
    for (int i = 0; i < 3; ++i) {  // being written
        dv_trailer_step(&t, &f, 0.05f);
        EXPECT_EQ(t.step_dt, 0.0f);
        EXPECT_EQ(t.frame, 0u);
    }
    host->screenshot_requested = 0;
    dv_trailer_step(&t, &f, 0.05f);  // written: the next picture's step
    EXPECT_EQ(t.frame, 1u);
    EXPECT_FLOAT_EQ(t.step_dt, 1.0f / 60.0f);
    EXPECT_EQ(t.shot_frames, 178);
}

// Waiting for the course, requesting the world, starting its race and letting it settle; the
// switches held every frame.
TEST_F(TrailerRig, BringingUpAWorldAndLettingItSettle) {
    t.state = DV_TRAILER_WAIT;
    t.index = 6;
    t.end_index = 7;
    const u32 volcanic = 3;
    flow->state = DV_FLOW_LOADING;
    flow->revealed = 1;
    actions->focus_lost = 1;
    dv_trailer_step(&t, &f, 0.1f);
    EXPECT_EQ(t.state, DV_TRAILER_WAIT);
    EXPECT_EQ(actions->focus_lost, 0u);
    EXPECT_EQ(settings->autopilot, 1u);
    EXPECT_EQ(settings->hud, 0u);
    EXPECT_EQ(settings->muted, 1u);
    EXPECT_EQ(audio->fixed_mix_frames, -1);
    flow->state = DV_FLOW_RACING;
    dv_trailer_step(&t, &f, 0.1f);
    ASSERT_EQ(t.state, DV_TRAILER_LOAD);

    // Requested, not yet taken by the selection.
    circuits->pending = 0;
    dv_trailer_step(&t, &f, 0.1f);
    EXPECT_EQ(flow->cup.world_request, volcanic + 1);
    EXPECT_EQ(t.world_requested, 0u);
    // Taken while racing: a forced load.
    circuits->pending = volcanic;  // the selection's menu choice
    flow->intro_active = 1;
    dv_trailer_step(&t, &f, 0.1f);
    EXPECT_EQ(t.world_requested, 1u);
    EXPECT_EQ(flow->state, (u32)DV_FLOW_LOADING);
    EXPECT_EQ(flow->load_pending, 1u);
    EXPECT_FLOAT_EQ(flow->load_delay, 0.35f);
    EXPECT_EQ(flow->intro_active, 0u);
    // The course shows: confirm to start the countdown.
    flow->state = DV_FLOW_PRE_RACE;
    circuits->current = volcanic;
    actions->pressed = 0;
    dv_trailer_step(&t, &f, 0.1f);
    EXPECT_EQ(actions->pressed & DV_ACT_CONFIRM, (u32)DV_ACT_CONFIRM);
    // Countdown with the world not ready waits; ready: settle (no introduction).
    flow->state = DV_FLOW_COUNTDOWN;
    dv_trailer_step(&t, &f, 0.1f);
    EXPECT_EQ(t.state, DV_TRAILER_LOAD);
    EXPECT_EQ(flow->intro_skip, 1u);
    load->ready = 1;
    dv_trailer_step(&t, &f, 0.1f);
    ASSERT_EQ(t.state, DV_TRAILER_SETTLE);

    // 20 s of racing for the world at index 6; paused time does not count.
    flow->state = DV_FLOW_PAUSED;
    for (int i = 0; i < 300; ++i) dv_trailer_step(&t, &f, 0.1f);
    EXPECT_EQ(t.settle_time, 0.0f);
    flow->state = DV_FLOW_RACING;
    const u32 cuts = flow->camera_cuts;
    u32 frames = 0;
    while (t.state == DV_TRAILER_SETTLE && frames < 1000) {
        dv_trailer_step(&t, &f, 0.25f);
        frames += 1;
    }
    EXPECT_EQ(frames, 81u);  // the first frame past 20 s
    EXPECT_EQ(t.state, DV_TRAILER_CAPTURE);
    EXPECT_EQ(flow->camera_cuts, cuts + 1);
    EXPECT_EQ(t.shot, 0u);
    EXPECT_EQ(t.shot_frames, 180);
}

// The first world and the sound world start capturing in their countdown; the sound mode keeps
// HUD and sound on, races a pack at AI level 2 and lets the capture drive the mix.
TEST_F(TrailerRig, TheFirstWorldAndTheSoundWorldStartInTheCountdown) {
    struct Case {
        u32 index, sound;
    };
    for (const Case c : {Case{0, 0}, Case{5, 1}}) {
        SCOPED_TRACE(c.index);
        t = {};
        t.state = DV_TRAILER_LOAD;
        t.index = c.index;
        t.sound = c.sound;
        t.end_index = c.sound ? 6 : 7;
        t.world_requested = 1;
        audio->mixer.sample_rate = 48000;
        flow->state = DV_FLOW_COUNTDOWN;
        flow->intro_skip = 0;
        flow->ai_level = 0;
        circuits->current = dv_trailer_world_of(c.index);
        load->ready = 1;
        dv_trailer_step(&t, &f, 0.1f);
        EXPECT_EQ(t.state, DV_TRAILER_CAPTURE);
        EXPECT_EQ(audio->fixed_mix_frames, c.sound ? 0 : -1);  // the device mixes nothing more into it
        EXPECT_EQ(t.shot, c.sound ? 10u : 7u);
        EXPECT_EQ(t.shot_frames, c.sound ? 720 : 240);
        EXPECT_EQ(settings->hud, c.sound);
        EXPECT_EQ(settings->muted, 1u - c.sound);
        EXPECT_EQ(flow->pack_race, c.sound);
        EXPECT_EQ(flow->intro_skip, 1u - c.sound);
        EXPECT_EQ(flow->ai_level, c.sound ? 2u : 0u);
        dv_trailer_step(&t, &f, 0.1f);
        EXPECT_EQ(audio->fixed_mix_frames, c.sound ? 800 : -1);
        dv_trailer_step(&t, &f, 0.1f);
        EXPECT_EQ(audio->fixed_mix_frames, c.sound ? 0 : -1);
        if (c.sound) {
            EXPECT_EQ(audio->output.capture_total, 48000u * 107u * 2u);
            EXPECT_NE(audio->output.capture_samples, nullptr);
            dv_trailer_write_audio(&t, audio);
        }
    }
}

// The audio buffer is sized from the output rate (a fixed 64 MiB would not hold 107 s from
// 96 kHz on with the file built beside it); a capture that cannot be had is refused with one
// ERROR and the pictures go on.
TEST_F(TrailerRig, TheSoundCaptureIsSizedFromTheRateOrRefused) {
    struct Case {
        u32 rate;
        u32 running;  // an audio.record capture already runs
        b32 taken;
    };
    const Case cases[] = {{48000, 0, 1}, {96000, 0, 1}, {192000, 0, 1}, {0, 0, 0}, {48000, 1, 0}, {30000000, 0, 0}};
    i16 other[16];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        t = {};
        t.index = 5;
        t.sound = 1;
        t.end_index = 6;
        audio->mixer.sample_rate = c.rate;
        audio->output = {};
        unlink("out/trailer/sound/game_audio.wav");
        if (c.running) {
            ASSERT_TRUE(dv_audio_capture_lend(audio, other, 16));
        }
        LogCapture log;
        dv_trailer_world_start(&t, &f);
        EXPECT_EQ(t.state, DV_TRAILER_CAPTURE);
        u32 errors = 0;
        for (u32 i = 0; i < log.count; ++i) errors += strstr(log.messages[i], "trailer: no game audio capture") != nullptr;
        EXPECT_EQ(errors, c.taken ? 0u : 1u);
        if (c.taken) {
            EXPECT_EQ(audio->output.capture_total, c.rate * 107u * 2u);
            // The whole buffer is there to be written.
            audio->output.capture_samples[audio->output.capture_total - 1] = 7;
            dv_trailer_write_audio(&t, audio);
        } else {
            EXPECT_EQ(t.allocator.user, nullptr);
            EXPECT_EQ(audio->output.capture_samples, c.running ? other : nullptr);
            dv_trailer_write_audio(&t, audio);  // nothing to write
            EXPECT_EQ(access("out/trailer/sound/game_audio.wav", F_OK), -1);
            EXPECT_EQ(audio->output.capture_samples, c.running ? other : nullptr);
        }
        audio->output = {};
    }
}

TEST_F(TrailerRig, TheGameAudioFileHoldsWhatWasCaptured) {
    t.index = 5;
    t.sound = 1;
    t.end_index = 6;
    audio->mixer.sample_rate = 48000;
    dv_trailer_world_start(&t, &f);
    DvAudioOutput* o = &audio->output;
    ASSERT_NE(o->capture_samples, nullptr);
    for (u32 i = 0; i < 9600; ++i) o->capture_samples[i] = (i16)(i - 4800);
    o->capture_written = 9600;  // 0.1 s of stereo
    LogCapture log;
    dv_trailer_write_audio(&t, audio);
    EXPECT_TRUE(log.has("dravella", "trailer: game audio 0.1 s at 48000 Hz")) << log.messages[0];
    EXPECT_EQ(o->capture_samples, nullptr);
    EXPECT_EQ(o->capture_lent, 0u);
    EXPECT_EQ(t.allocator.user, nullptr);
    FILE* file = fopen("out/trailer/sound/game_audio.wav", "rb");
    ASSERT_NE(file, nullptr);
    std::vector<u8> bytes(44 + 19200 + 16);
    const size_t n = fread(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    ASSERT_EQ(n, 44u + 19200u);
    u32 rate, byte_rate, data_size;
    u16 format, channels, bits;
    memcpy(&format, &bytes[20], 2);
    memcpy(&channels, &bytes[22], 2);
    memcpy(&rate, &bytes[24], 4);
    memcpy(&byte_rate, &bytes[28], 4);
    memcpy(&bits, &bytes[34], 2);
    memcpy(&data_size, &bytes[40], 4);
    EXPECT_EQ(format, 1);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(byte_rate, 192000u);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(data_size, 19200u);
    i16 last;
    memcpy(&last, &bytes[44 + 19198], 2);
    EXPECT_EQ(last, 4799);
}

// Combat events since the last call, at most the ring's 64, with their picture number; pickups
// when the counter moves.
TEST_F(TrailerRig, TheEventLogFollowsTheRingAndThePickups) {
    t.sound = 1;
    t.frame = 12;
    player->position[0] = 3.0f;
    for (u32 i = 0; i < 70; ++i) {
        const f32 at[3] = {3.0f, 4.0f, 0.0f};
        dv_combat_push_event(combat, at, 1.0f, i % 5, i % 8);
    }
    {
        LogCapture log;
        dv_trailer_log_event(&t, combat, player);
        EXPECT_EQ(t.events_seen, 70u);
        EXPECT_EQ(log.count, 64u);  // the six oldest were overwritten
        EXPECT_TRUE(log.has("dravella", "trailer-event 12 1 6 4")) << log.messages[0];  // event 6
        EXPECT_TRUE(log.has("dravella", "trailer-event 12 4 5 4")) << log.messages[63];  // event 69
    }
    {
        LogCapture log;
        t.events_seen = 500;  // ahead of the ring (a new race): caught up without lines
        dv_trailer_log_event(&t, combat, player);
        EXPECT_EQ(t.events_seen, 70u);
        EXPECT_EQ(log.count, 0u);
        player->events.pickups = 2;
        t.frame = 40;
        dv_trailer_log_event(&t, combat, player);
        dv_trailer_log_event(&t, combat, player);
        EXPECT_EQ(log.count, 1u);
        EXPECT_TRUE(log.has("dravella", "trailer-pickup 40"));
    }
}

TEST_F(TrailerRig, TheLastWorldEndsTheProgram) {
    t.state = DV_TRAILER_DONE;
    LogCapture log;
    dv_trailer_step(&t, &f, 0.02f);
    EXPECT_TRUE(log.has("dravella", "trailer: all worlds captured"));
    EXPECT_EQ(kx_host_state()->quit_requested, 1u);
    EXPECT_EQ(t.state, DV_TRAILER_OFF);
    EXPECT_EQ(t.step_dt, 0.02f);
}

}  // namespace
