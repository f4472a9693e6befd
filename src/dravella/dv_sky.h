// The sky of each world: the stylized sky registered with the renderer and the look singleton
// `DvLook`.
//
// This is the module's first form: dv_sky_init makes `DvLook` with its start values; the sky
// comes later.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct Allocator;

void dv_sky_init(EcsWorld* w, Allocator* allocator);
