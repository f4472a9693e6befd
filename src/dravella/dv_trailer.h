// Trailer capture: renders trailer frames of each world to PNG files at a fixed rate.
//
// This is the module's first form: the singleton `DvTrailer` whose `step_dt` the game frame's first
// flush takes; dv_trailer_update stores the frame's time step in it every frame. Capture arrives
// later (during capture the step becomes 1/60 s).
//
// Rules for callers: dv_trailer_init once per world on the main lane at game init;
// dv_trailer_update once a frame on the main lane.
#pragma once
#include "lib/base.h"

struct EcsWorld;

struct DvTrailer {
    f32 step_dt;     // the time step of the frame's first flush
    u32 capturing;   // a trailer world is being captured
};

void dv_trailer_init(EcsWorld* w);
void dv_trailer_update(EcsWorld* w, f32 dt);
