// The KTX container parser on hostile files. Must hold: a file that parses has at most
// KTX_MAX_LEVELS levels, each lying inside the file after the previous one, sized as its faces
// times its imageSize rounded up to 4, with extents that halve down to 1; a file that fails leaves
// the caller's info untouched.
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/ktx.h"
#include "lib/thread_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 1 << 20) return 0;
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Allocator a;
    allocator_from_arena(&a, scope.arena);
    KtxInfo info;
    memset(&info, 0x5A, sizeof info);
    KtxInfo before = info;
    b32 ok = ktx_parse(data, (u32)size, &info, &a);
    if (!ok) {
        FUZZ_CHECK(memcmp(&info, &before, sizeof info) == 0, "a failed parse leaves the info as it was");
        temp_end(&scope);
        return 0;
    }
    FUZZ_CHECK(info.level_count >= 1 && info.level_count <= KTX_MAX_LEVELS, "level count within 1..32");
    FUZZ_CHECK(info.levels_count == info.level_count && info.levels, "one record per level");
    const u8* end = data + size;
    const u8* previous_end = data + KTX_HEADER_SIZE + info.key_value_bytes;
    u32 faces = info.faces ? info.faces : 1;
    for (u32 j = 0; j < info.level_count; ++j) {
        const KtxLevel* l = &info.levels[j];
        FUZZ_CHECK(l->data >= previous_end + 4 && l->data <= end && l->size <= (u64)(end - l->data), "a level lies inside the file, in order");
        FUZZ_CHECK((u64)l->size == (u64)faces * ((l->image_size + 3ull) & ~3ull), "a level holds its faces' rounded images");
        FUZZ_CHECK(l->faces == faces, "every level has the file's face count");
        u32 w = j == 0 ? info.width : (info.levels[j - 1].width <= 1 ? 1 : info.levels[j - 1].width / 2);
        u32 h = j == 0 ? info.height : (info.levels[j - 1].height <= 1 ? 1 : info.levels[j - 1].height / 2);
        FUZZ_CHECK(l->width == w && l->height == h, "extents halve from level to level");
        previous_end = l->data + l->size;
    }
    FUZZ_CHECK(texture_format_name(info.gl_internal_format) != nullptr, "every format has a display name");
    temp_end(&scope);
    return 0;
}
