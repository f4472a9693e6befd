// libFuzzer target of the QOA reader: any image decodes or is refused without reading outside it;
// every frame holds at most 5120 samples per channel, and since each frame carries its own
// predictor state, a frame decoded after a seek equals the same frame decoded in sequence. A
// looping voice over an image that decodes whole reads, at every frame boundary and across the
// loop point, the samples the image decodes to; and the cubic's taps there, repeated as a slow
// voice repeats them, decode a bounded number of frames however often they repeat.
#include <stdlib.h>
#include <string.h>

#include "engine/audio/audio_mixer.h"
#include "lib/audio_format.h"

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) abort(); \
    } while (0)

static u32 frames_decoded(const AudioQoaVoiceDecoder* d, u32* last_offset) {
    u32 moved = d->reader.offset != *last_offset;
    *last_offset = d->reader.offset;
    return moved;
}

static void check_voice(const u8* image, u32 size) {
    enum { MAX_FRAMES = 16 };
    static i16 whole[MAX_FRAMES * QOA_FRAME_SAMPLES * QOA_MAX_CHANNELS];
    AudioQoaReader r;
    if (!qoa_reader_init(&r, image, size) || r.frame_count > MAX_FRAMES) return;
    u32 at = 0;
    while (at < r.samples) {
        u32 got = qoa_reader_decode_next(&r, whole + (u64)at * r.channels, QOA_FRAME_SAMPLES);
        if (got == 0) break;
        at += got;
    }
    if (at != r.samples) return;  // damaged or uneven images end early; not compared here
    static i16 window[(AUDIO_QOA_WINDOW_FRAMES + 2 * AUDIO_QOA_EDGE_FRAMES) * QOA_MAX_CHANNELS];
    AudioQoaVoiceDecoder d = {};
    FUZZ_CHECK(qoa_reader_init(&d.reader, image, size));
    d.window = window;
    d.edges = window + AUDIO_QOA_WINDOW_FRAMES * d.reader.channels;
    i32 frames = (i32)r.samples;
    u32 last_offset = d.reader.offset, decodes = 0;
    // Every frame boundary and the loop point, each visited as a slow voice does: the four taps
    // of every position, forty times over.
    for (u32 f = 0; f <= r.frame_count; ++f) {
        i32 boundary = (i32)(f * QOA_FRAME_SAMPLES) < frames ? (i32)(f * QOA_FRAME_SAMPLES) : frames;
        u32 before = decodes;
        for (i32 k = boundary - 3; k <= boundary + 1; ++k)
            for (u32 repeat = 0; repeat < 40; ++repeat)
                for (i32 tap = k - 1; tap <= k + 2; ++tap) {
                    i32 wrapped = ((tap % frames) + frames) % frames;
                    for (u32 c = 0; c < d.reader.channels; ++c) {
                        f32 got = audio_qoa_voice_frame_sample(&d, d.reader.channels, frames, tap, c, 1);
                        FUZZ_CHECK(got == (f32)whole[(u64)wrapped * d.reader.channels + c] / 32768.0f);
                    }
                    decodes += frames_decoded(&d, &last_offset);
                }
        FUZZ_CHECK(decodes - before <= 8);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    u8* image = (u8*)malloc(size ? size : 1);
    if (size) memcpy(image, data, size);
    AudioQoaReader r;
    if (qoa_reader_init(&r, image, (u32)size)) {
        FUZZ_CHECK(r.channels >= 1 && r.channels <= QOA_MAX_CHANNELS && r.sample_rate != 0 && r.samples != 0);
        static i16 sequential[QOA_FRAME_SAMPLES * QOA_MAX_CHANNELS];
        static i16 sought[QOA_FRAME_SAMPLES * QOA_MAX_CHANNELS];
        // Only frames at their full-frame offsets can be sought; compare those (a bounded few).
        for (u32 frame = 0; frame < 64; ++frame) {
            u32 start = r.offset;
            u32 got = qoa_reader_decode_next(&r, sequential, QOA_FRAME_SAMPLES);
            if (got == 0) break;
            FUZZ_CHECK(got <= QOA_FRAME_SAMPLES && r.offset > start && r.offset <= size);
            if (start == frame * r.full_frame_size + QOA_HEADER_SIZE) {
                AudioQoaReader s = r;
                FUZZ_CHECK(qoa_reader_seek_frame(&s, frame));
                FUZZ_CHECK(s.offset == start);
                FUZZ_CHECK(qoa_reader_decode_next(&s, sought, QOA_FRAME_SAMPLES) == got);
                FUZZ_CHECK(memcmp(sought, sequential, (size_t)got * r.channels * sizeof(i16)) == 0);
            }
        }
        check_voice(image, (u32)size);
    }
    free(image);
    return 0;
}
