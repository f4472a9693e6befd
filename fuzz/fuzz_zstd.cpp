// The zstd load path (asset_zstd_decompress) on hostile frames, into arenas of any room. Must
// hold: never the arena's fatal out-of-memory, whatever the frame declares; a result is exactly
// the frame's declared size and equals what the reference decoder makes of the same frame; a
// failure reports size 0.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <string.h>

#include <vector>

#include "engine/assets/asset_system.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"

alignas(64) static u8 g_room[4 << 20];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 2 || size > 1 << 20) return 0;
    // The first two bytes pick the arena's room: from under a kilobyte to the full 4 MiB.
    u32 pick = (u32)data[0] | (u32)data[1] << 8;
    u64 room = pick == 0xFFFF ? sizeof g_room : 256 + (u64)pick * 64;
    std::vector<u8> frame(data + 2, data + size);
    Arena* arena = arena_from_buffer(g_room, room, nullptr, 0);
    FUZZ_CHECK(arena != nullptr, "the room holds an arena");
    Allocator a;
    allocator_from_arena(&a, arena);
    u32 out_size = 123;
    void* out = asset_zstd_decompress(frame.data(), (u32)frame.size(), &a, &out_size);
    if (!out) {
        FUZZ_CHECK(out_size == 0, "a failure reports no size");
        return 0;
    }
    unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    FUZZ_CHECK(declared == out_size, "the output has the declared size");
    std::vector<u8> reference(out_size ? out_size : 1);
    size_t got = ZSTD_decompress(reference.data(), out_size, frame.data(), frame.size());
    FUZZ_CHECK(!ZSTD_isError(got) && got == out_size, "the reference decoder agrees on the size");
    FUZZ_CHECK(memcmp(reference.data(), out, out_size) == 0, "the reference decoder agrees on the bytes");
    return 0;
}
