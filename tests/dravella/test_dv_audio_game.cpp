// Game audio in the running game (one child per lane count): the game drives the mix through its
// own schedule when fixed_mix_frames is set, the limiter's capture fills from it and the pump
// writes the file; the same two seconds give the same bytes on one lane and on four.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../audio/audio_test_support.h"
#include "dravella/dv_audio.h"
#include "dravella_test_support.h"
#include "engine/audio/audio_synth.h"
#include "lib/hash.h"

namespace {

int dv_audio_capture_child(u32 lanes) {
    DV_CHECK(dv_engine_start(lanes));
    dv_remove_camera();
    DvAudio* audio = dv_get<DvAudio>("DvAudio");
    DV_CHECK(audio->mixer.sample_rate == 48000);
    audio->fixed_mix_frames = 800;
    dv_frames(2, 1.0f / 60.0f);
    // Only the game's mix runs now: exactly 800 frames a game frame.
    const u64 mixed = audio->mixer.frames_mixed;
    dv_frames(3, 1.0f / 60.0f);
    DV_CHECK(audio->mixer.frames_mixed == mixed + 3 * 800);

    std::vector<i16> tone(4800);
    f32 phase = 0.0f;
    for (i16& s : tone) s = (i16)(12000.0f * synth_osc(&phase, 48000, 440.0f, SYNTH_WAVE_SAW));
    AudioWavDesc d = {};
    d.channels = 1;
    d.sample_rate = 48000;
    d.bits_per_sample = 16;
    d.data = tone.data();
    d.data_size = (u32)tone.size() * 2;
    d.frames = (u32)tone.size();
    const AudioSourceHandle source = audio_source_from_pcm(&audio->mixer, &d, &audio->heap);
    DV_CHECK(source != 0);
    audio->shot_sources[DV_CUE_GO] = source;
    AudioPlayParams loop = dv_audio_params(AUDIO_BUS_MUSIC, 0.8f, 0.5f, 1);
    audio_play(&audio->mixer, source, &loop);

    DV_CHECK(dv_audio_capture_start(audio, 2.0f));
    for (u32 f = 0; f < 120; ++f) {
        if (f % 25 == 3) dv_audio_play(audio, DV_CUE_GO, 1.0f, 0);
        dv_frames(1, 1.0f / 60.0f);
    }
    DV_CHECK(audio->output.capture_written == 192000);
    dv_frames(1, 1.0f / 60.0f);  // the pump writes the full capture
    DV_CHECK(audio->output.capture_samples == nullptr);
    DV_CHECK(audio->output.capture_index == 1);
    const Bytes file = read_file_bytes("out/audio-capture-1.wav");
    DV_CHECK(file.size() == 384044);
    u32 loud = 0;
    for (size_t i = 44; i + 1 < file.size(); i += 2) loud += abs((i16)(file[i] | file[i + 1] << 8)) > 1000;
    DV_CHECK(loud > 10000);
    printf("capture fnv %08x\n", fnv1a32(file.data(), file.size()));
    fflush(stdout);
    return 0;
}

std::string capture_line(const DvChild& r) {
    const size_t at = r.output.find("capture fnv ");
    return at == std::string::npos ? std::string() : r.output.substr(at, 20);
}

}  // namespace

TEST(DvAudioGame, GameDrivenCapturesAreByteEqualOnOneAndFourLanes) {
    DvChild one = dv_run_child(1, [] { return dv_audio_capture_child(1); });
    ASSERT_EQ(one.code, 0) << one.output;
    DvChild four = dv_run_child(4, [] { return dv_audio_capture_child(4); });
    ASSERT_EQ(four.code, 0) << four.output;
    ASSERT_FALSE(capture_line(one).empty());
    EXPECT_EQ(capture_line(one), capture_line(four));
}
