// Fixed answers: queries whose answer is the same on every machine this platform runs on. Callers
// keep asking through these so that a platform where the answer varies replaces only this module.
//
// Pure functions; any thread.
#pragma once
#include "lib/base.h"

// Whether the program runs on a mobile platform: never here.
u32 stub_return_zero(void);
// Whether hardware alpha-to-coverage into a colour format (a GpuTextureFormat) is available:
// always here.
u32 stub_return_one(u32 color_format);
