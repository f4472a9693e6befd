// Game audio: the mixer's game voices, engine sounds, cues from the sound banks, the music and
// the announcer, published as the singleton `DvAudio`.
//
// This is the module's first form: the singleton with its two readiness flags and the per-frame
// entry points; audio comes later, and until then neither flag is set.
//
// Rules for callers: dv_audio_init once per world on the main lane at game init; dv_audio_update
// once a frame on the main lane; dv_audio_schedule on every lane.
#pragma once
#include "lib/base.h"

struct EcsWorld;

struct DvAudio {
    u32 stream_started;  // the output stream runs
    u32 bank_mapped;     // the sound bank's cues are mapped
};

void dv_audio_init(EcsWorld* w);
void dv_audio_update(EcsWorld* w);
void dv_audio_schedule(EcsWorld* w);
