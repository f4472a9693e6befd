/*
 * Gives the fixed answers 0 and 1; the colour format is not read.
 */
#include "lib/stub.h"

u32 stub_return_zero(void) { return 0; }

u32 stub_return_one(u32 color_format) {
    (void)color_format;
    return 1;
}
