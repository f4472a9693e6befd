// The block compression this GPU layer loads for each requested texture format.
#include "engine/gpu/gpu_texture_formats.h"

#include <gtest/gtest.h>

namespace {

TEST(GpuNativeCompression, KeepsBc3Bc5Bc7AndLoadsBc1ForTheRest) {
    // Requested TextureFormat values: RAW 0, RAW_R16 1, BC1 2, BC3 3, BC5 4, BC7 5, ETC2 6, ASTC 7, RGBA8 8.
    struct Case { u32 requested; u32 kind; } cases[] = {
        {0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 1}, {7, 1}, {8, 1}, {0xFFFFFFFFu, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_get_native_compression(c.requested), c.kind) << c.requested;
}

}  // namespace
