// The blade the grass tests give their kinds: one unit quad standing on the ground, two triangles.
#pragma once
#include "lib/math_types.h"
#include "lib/vec_math.h"

inline const v3 kGrassBladePositions[4] = {{-0.5f, 0, 0}, {0.5f, 0, 0}, {0.5f, 1, 0}, {-0.5f, 1, 0}};
inline const v2 kGrassBladeUvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
inline const u16 kGrassBladeIndices[6] = {0, 1, 2, 0, 2, 3};
