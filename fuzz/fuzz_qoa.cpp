// libFuzzer target of the QOA reader: any image decodes or is refused without reading outside it;
// every frame holds at most 5120 samples per channel, and since each frame carries its own
// predictor state, a frame decoded after a seek equals the same frame decoded in sequence.
#include <stdlib.h>
#include <string.h>

#include "lib/audio_format.h"

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) abort(); \
    } while (0)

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
    }
    free(image);
    return 0;
}
