// libFuzzer target of the "window.dat" reader: a file is used only when it is exactly 64 bytes
// with a first word of 44, and then the record holds exactly the file's bytes.
#include <stdlib.h>
#include <string.h>

#include "engine/host/kx_window.h"

#define FUZZ_CHECK(cond) \
    do {                 \
        if (!(cond)) abort(); \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that a read past the file is caught.
    u8* image = (u8*)malloc(size ? size : 1);
    if (size) memcpy(image, data, size);
    KxWindowDat dat;
    memset(&dat, 0xCD, sizeof dat);
    const b32 ok = kx_window_dat_parse(image, size, &dat);
    u32 first = 0;
    if (size >= 4) memcpy(&first, image, 4);
    FUZZ_CHECK(ok == (size == KX_WINDOW_DAT_BYTES && first == 44));
    if (ok) FUZZ_CHECK(memcmp(&dat, image, sizeof dat) == 0 && dat.placement.length == 44);
    free(image);
    return 0;
}
