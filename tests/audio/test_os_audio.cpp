// The OS output over the null device: the packet FIFO, whole-chunk playback, the device counters,
// and the configurations refused at start-up. The device clock is held and stepped unless a test
// is about real time.
#include <chrono>
#include <thread>

#include "audio_test_support.h"
#include "os/os_audio.h"

namespace {

struct HeldOutput {
    explicit HeldOutput(const OsAudioDesc* desc = nullptr, bool held = true) {
        os_audio_test_hold_clock(held);
        os_audio_init(desc);
    }
    ~HeldOutput() { os_audio_test_shutdown(); }
};

std::vector<f32> frames_of(i32 frames, f32 value) { return std::vector<f32>((size_t)frames * 2, value); }

TEST(OsAudio, FifoAcceptsWhatFits) {
    HeldOutput out;
    EXPECT_EQ(os_audio_sample_rate(), 44100);
    EXPECT_EQ(os_audio_writable_frames(), 8192);
    std::vector<f32> a = frames_of(1000, 0.25f);
    EXPECT_EQ(os_audio_write(a.data(), 1000), 1000);
    EXPECT_EQ(os_audio_writable_frames(), 7192);  // seven full packets and 104 frames of an eighth
    EXPECT_EQ(os_audio_pending_frames(), 1000u);
    std::vector<f32> b = frames_of(9000, 0.25f);
    EXPECT_EQ(os_audio_write(b.data(), 9000), 7192);
    EXPECT_EQ(os_audio_writable_frames(), 0);
    EXPECT_EQ(os_audio_pending_frames(), 8192u);
}

TEST(OsAudio, NineThousandFramesIntoAnEmptyFifo) {
    HeldOutput out;
    std::vector<f32> b = frames_of(9000, 0.25f);
    EXPECT_EQ(os_audio_write(b.data(), 9000), 8192);
}

TEST(OsAudio, ChunksPlayWholeOrNotAtAll) {
    HeldOutput out;
    std::vector<f32> captured((size_t)4 * 2048 * 2, -1.0f);
    os_audio_test_capture(captured.data(), 4 * 2048);
    std::vector<f32> a = frames_of(1000, 0.5f);
    ASSERT_EQ(os_audio_write(a.data(), 1000), 1000);
    os_audio_test_step(2048);  // plays the pre-fill; 1000 queued frames are not a chunk: silence follows
    EXPECT_EQ(os_audio_play_position(), 2048u);
    EXPECT_EQ(os_audio_frames_submitted(), 4096u);
    EXPECT_EQ(os_audio_writable_frames(), 7192);
    std::vector<f32> b = frames_of(1048, 0.5f);
    ASSERT_EQ(os_audio_write(b.data(), 1048), 1048);
    EXPECT_EQ(os_audio_pending_frames(), 2048u);
    os_audio_test_step(2048);  // the silent chunk plays; the 2048 queued frames go to the device at once
    EXPECT_EQ(os_audio_writable_frames(), 8192);
    EXPECT_EQ(os_audio_pending_frames(), 2048u);  // now held by the device
    os_audio_test_step(2048);
    EXPECT_EQ(os_audio_play_position(), 3u * 2048);
    EXPECT_EQ(os_audio_pending_frames(), 0u);
    ASSERT_EQ(os_audio_test_captured_frames(), 3u * 2048);
    for (size_t i = 0; i < 2 * 2048 * 2; ++i) ASSERT_EQ(captured[i], 0.0f) << i;
    for (size_t i = 2 * 2048 * 2; i < 3 * 2048 * 2; ++i) ASSERT_EQ(captured[i], 0.5f) << i;
}

TEST(OsAudio, SecondInitAndEmptyWritesAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            os_audio_test_hold_clock(1);
            os_audio_init(nullptr);
            os_audio_init(nullptr);
        },
        rx("assert triggered !_audio.valid"));
    EXPECT_DEATH(os_audio_write(nullptr, 0), rx("assert triggered samples && (num_frames > 0)"));
}

TEST(OsAudio, ConfigurationsTheFifoCannotHoldLeaveTheOutputOff) {
    struct Case {
        const char* name;
        OsAudioDesc desc;
        const char* message;
    } cases[] = {
        {"1024 packets", {48000, 2, 2048, 128, 1024},
         "os_audio_init: 1024 packets of 128 frames (at most 1023) cannot hold chunks of 2048 frames; output off"},
        {"chunk larger than the FIFO", {48000, 2, 4096, 128, 16},
         "os_audio_init: 16 packets of 128 frames (at most 1023) cannot hold chunks of 4096 frames; output off"},
        {"negative rate", {-1, 2, 2048, 128, 64},
         "os_audio_init: negative values in the configuration (rate -1, channels 2, buffer 2048 frames, packets of 128 "
         "frames, 64 packets); output off"},
        {"chunk not a whole number of packets", {48000, 2, 2000, 128, 64}, "wasapi: buffer_frames must be multiple of packet_frames"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        HeldOutput out(&c.desc);
        EXPECT_TRUE(log.has("os", c.message)) << c.name << ": " << (log.count ? log.messages[log.count - 1] : "");
        EXPECT_EQ(os_audio_sample_rate(), c.desc.sample_rate) << c.name;
        EXPECT_EQ(os_audio_writable_frames(), 0) << c.name;
        f32 frame[2] = {};
        EXPECT_EQ(os_audio_write(frame, 1), 0) << c.name;
        EXPECT_EQ(os_audio_play_position(), 0u) << c.name;
    }
}

TEST(OsAudio, RunningClockPlaysAtTheRate) {
    OsAudioDesc desc = {48000, 2, 0, 0, 0};
    HeldOutput out(&desc, false);
    auto start = std::chrono::steady_clock::now();
    auto ns = [&] { return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(); };
    // Waits for the device to play about a fifth of a second; the position moves at wake-ups
    // (every 1024 frames), so the check allows a few of them either way.
    while (os_audio_play_position() < 9600 && ns() < 5000000000ull) std::this_thread::yield();
    u64 before = ns();
    u64 position = os_audio_play_position();
    u64 after = ns();
    ASSERT_GE(position, 9600u);
    // The device started after `start`, so it cannot have played more than the time since; it
    // lags by the wake-ups a loaded machine delays, which under heavy load can be most of them: the
    // lower bound only catches a clock that runs far too slow.
    EXPECT_LE((f64)position, (f64)after * 48000.0 / 1e9 + 1024.0);
    EXPECT_GE((f64)position, (f64)before * 48000.0 / 1e9 * 0.2 - 4096.0);
    EXPECT_GT(os_audio_frames_submitted(), position);
}

}  // namespace
