// Style: the style meter of each pod (drifts, near misses, launches) and its points.
//
// This is the module's first form: the per-pod record and the step system with its access list
// and an empty body; scoring comes later.
#pragma once
#include "lib/base.h"

struct EcsIter;

struct DvStyle {
    f32 meter;
    f32 multiplier;
};

void dv_style_step(EcsIter* it);
