// libFuzzer target of the WAV reader: any image parses or is refused without reading outside it;
// what parses describes whole frames inside the image and, when it holds any data, survives a
// write and a second parse.
#include <stdlib.h>
#include <string.h>

#include "lib/allocator_arena_native.h"
#include "lib/audio_format.h"
#include "lib/log.h"

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (log_set_min_level(LOG_ERROR + 1), true);
    (void)quiet;
    if (size > 0xFFFFFFFFu) return 0;
    // A copy of exactly `size` bytes, so that a read past the image is caught.
    u8* image = (u8*)malloc(size ? size : 1);
    if (size) memcpy(image, data, size);
    AudioWavDesc d;
    if (audio_wav_parse(image, (u32)size, &d)) {
        const u8* at = (const u8*)d.data;
        FUZZ_CHECK(at >= image + 12 && at + d.data_size <= image + size);
        FUZZ_CHECK(d.format == 1 && d.bits_per_sample == 16 && d.channels >= 1 && d.block_align == d.channels * 2);
        FUZZ_CHECK((u64)d.frames * d.block_align <= d.data_size);
        static Arena* arena = arena_create(KX_GB(1), 0);
        arena_reset(arena);
        Allocator a;
        allocator_from_arena(&a, arena);
        AudioWavImage written;
        audio_wav_write(&written, &d, &a);
        FUZZ_CHECK(written.size == d.data_size + 44);
        AudioWavDesc again;
        FUZZ_CHECK(audio_wav_parse(written.bytes, written.size, &again));
        FUZZ_CHECK(memcmp(&again, &d, 16) == 0 && again.data_size == d.data_size && again.frames == d.frames);
        FUZZ_CHECK(memcmp(again.data, d.data, d.data_size) == 0);
    }
    free(image);
    return 0;
}
