// Math records shared by the engine's modules: plain float vectors, no behaviour.
#pragma once
#include "lib/base.h"

struct v2 {
    f32 x, y;
};
static_assert(sizeof(v2) == 8, "v2 is two f32");

struct v4 {
    f32 x, y, z, w;
};
static_assert(sizeof(v4) == 16, "v4 is four f32");
