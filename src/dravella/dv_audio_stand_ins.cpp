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

// Gameplay sounds.
void dv_game_audio_update(EcsIter* it) { (void)it; }
void dv_game_audio_load(EcsWorld* w) { (void)w; }
i32 dv_game_sound_play(DvAudio* audio, u32 sound, f32 volume, const f32* position, b32 spatial, u32 bus,
                       b32 occluded) {
    (void)audio, (void)sound, (void)volume, (void)position, (void)spatial, (void)bus, (void)occluded;
    return 0;
}
void dv_audio_lowpass(void* sounds, f32* samples, u32 frame_count, u32 sample_rate) {
    (void)sounds, (void)samples, (void)frame_count, (void)sample_rate;
}

// Music.
void dv_music_consolidate(EcsIter* it) { (void)it; }
void dv_music_load(EcsWorld* w) { (void)w; }
