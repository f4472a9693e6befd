// libFuzzer target of the decal texture check: any payload is accepted as a decal texture or
// refused with a log line, without reading outside it, both as the first texture (which fixes the
// common size, chain and format) and beside a 64-texel BC7 set.
#include <stdlib.h>
#include <string.h>

#include "engine/rendering/features/decals/decals.h"
#include "lib/log.h"
#include "lib/thread_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        log_set_min_level(LOG_ERROR + 1);
        static ThreadContext lane;
        tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(16), KX_KB(64));
        tctx_install(&lane);
    }
    if (size > 0xFFFFFFFFu) return 0;
    // A copy of exactly `size` bytes, so that a read past the file is caught.
    u8* file = (u8*)malloc(size ? size : 1);
    if (size) memcpy(file, data, size);
    DecalsGpu first = {};
    DecalTextureFacts facts = {};
    if (decal_texture_check(&first, "fuzz", file, (u32)size, &facts) && (facts.side == 0 || facts.mips == 0)) abort();
    DecalsGpu set = {};
    set.texture_count = 1;
    set.common_size = 64;
    set.common_mips = 7;
    set.common_format = 0x8E8C;
    if (decal_texture_check(&set, "fuzz", file, (u32)size, &facts) && (facts.side != 64 || facts.mips != 7 || facts.format != 0x8E8C))
        abort();
    free(file);
    return 0;
}
