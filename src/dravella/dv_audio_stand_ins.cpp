// Least forms of the entry points the other game audio modules provide, so the core links and
// runs on its own: silence, nothing loaded, no gameplay bank. Each module removes its block when
// it brings the real function.
#include "dravella/dv_audio.h"

// Pod audio.
void dv_audio_imported_update(EcsIter* it) { (void)it; }

// Synthesis.
void dv_audio_synth_cue(u32 cue, f32* buffer, u32 n, Rng* rng) { (void)cue, (void)buffer, (void)n, (void)rng; }
f32 dv_engine_synth_targets(DvAudio* audio, const DvCar* car, b32 present, f32 dt) {
    (void)audio, (void)car, (void)present, (void)dt;
    return 0.0f;
}
void dv_engine_synth_render(DvEngineSynth* synth, f32* out, u32 n) { (void)synth, (void)out, (void)n; }

// Announcer.
void dv_announcer_consolidate(EcsIter* it) { (void)it; }
void dv_announcer_load(EcsWorld* w) { (void)w; }

// Banter.
void dv_banter_consolidate(EcsIter* it) { (void)it; }
void dv_banter_load(EcsWorld* w) { (void)w; }
