// The EDID reader behind the monitor refresh rate. Must hold: the rate is 0 or a finite value
// above 1 Hz, reading never leaves the block, and a block cut short of its base 128 bytes gives 0.
#include <math.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "os/os_desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 1 << 16) return 0;
    std::vector<u8> block(data, data + size);
    f32 rate = os_edid_refresh_rate(block.data(), (u32)block.size());
    FUZZ_CHECK(rate == 0.0f || (isfinite(rate) && rate >= 1.0f), "a rate is 0 or finite, at least 1 Hz");
    if (size < 128) FUZZ_CHECK(rate == 0.0f, "a block shorter than 128 bytes is not an EDID");
    if (size >= 128) {
        std::vector<u8> base(data, data + 128);
        f32 base_rate = os_edid_refresh_rate(base.data(), 128);
        FUZZ_CHECK(base_rate == rate, "the rate comes from the base block alone");
    }
    return 0;
}
