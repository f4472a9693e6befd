// Translation-rotation-scale placement: the record that entities are placed with (local to a
// parent or in the world) and that the renderer keeps per drawn instance. Plain data, 40 bytes.
#pragma once
#include "lib/vec_math.h"

struct LocalTransform {
    v3 position;
    quat rotation;
    v3 scale;
};
struct WorldTransform {
    v3 position;
    quat rotation;
    v3 scale;
};
// The parent's world transform as of the last time the child was computed.
struct ParentToWorldTransform {
    v3 position;
    quat rotation;
    v3 scale;
};
static_assert(sizeof(LocalTransform) == 40 && alignof(LocalTransform) == 4, "LocalTransform is 40 bytes");
static_assert(sizeof(WorldTransform) == 40 && sizeof(ParentToWorldTransform) == 40, "transforms are 40 bytes");
