// Least forms of the entry points the other game audio modules provide, so the core links and
// runs on its own: silence, nothing loaded, no gameplay bank. Each module removes its block when
// it brings the real function.
#include "dravella/dv_audio.h"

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

// Announcer.
void dv_announcer_consolidate(EcsIter* it) { (void)it; }
void dv_announcer_load(EcsWorld* w) { (void)w; }

// Banter.
void dv_banter_consolidate(EcsIter* it) { (void)it; }
void dv_banter_load(EcsWorld* w) { (void)w; }
