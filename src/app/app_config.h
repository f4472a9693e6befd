// Application configuration: the one constant record the application compiles in and the engine
// host reads at start-up. Every field at zero selects the engine's default; the shipped game's
// record is all zero.
//
// Only the fields the foundation reads are here so far: the lane plan takes `lanes` and the
// thread contexts take `temp_arena_size`.
#pragma once
#include "lib/base.h"

struct KxAppConfig {
    i32 lanes;            // requested lane count; 0 means automatic ("--lanes" and KX_LANES come first)
    u32 temp_arena_size;  // reserve in bytes of each of every thread's two scratch arenas; 0 = default
};
