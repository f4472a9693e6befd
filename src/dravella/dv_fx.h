// Effects: the game's particle effects and emitters (exhaust, sparks, dust, hits) on the VFX
// world, held by the singleton `DvFx`.
//
// This is the module's first form: the singleton, the per-pod records and the effect systems with
// their access lists and empty bodies; effects come later.
//
// Rules for callers: dv_fx_init once per world on the main lane at game init; dv_fx_update on
// every lane once a frame, after the frame's last flush.
#pragma once
#include "lib/base.h"
#include "lib/vec_math.h"

struct EcsWorld;
struct EcsIter;
struct Camera;

struct DvFx {
    u32 ready;
};
// A pod's attached effects.
struct DvCarFx {
    u32 attached;
};
// A pod's exhaust emitters.
struct DvPodExhaust {
    u32 attached;
};

// The linear red, green and blue of a packed 0xRRGGBB sRGB colour (the sRGB transfer curve).
v3 dv_srgb_to_linear(u32 rgb);

void dv_fx_init(EcsWorld* w);
void dv_fx_update(EcsWorld* w, const Camera* camera);

void dv_fx_attach_system(EcsIter* it);
void dv_exhaust_attach(EcsIter* it);
void dv_exhaust_feed(EcsIter* it);
void dv_fx_consolidate(EcsIter* it);
