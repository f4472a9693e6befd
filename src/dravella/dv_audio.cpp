#include "dravella/dv_audio.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

DvAudio* dv_audio_get(EcsWorld* w) {
    const i32 id = ecs_resource_find(w, "DvAudio");
    return id ? (DvAudio*)ecs_resource_get(w, id) : nullptr;
}

void dv_audio_init(EcsWorld* w) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvAudio), alignof(DvAudio), "DvAudio");
    DvAudio* audio = (DvAudio*)ecs_resource_get_or_alloc(w, id);
    memset(audio, 0, sizeof(DvAudio));
    audio->fixed_mix_frames = -1;
    audio->sfx_level = 0.72f;
}

void dv_audio_update(EcsWorld* w) { (void)w; }
void dv_audio_schedule(EcsWorld* w) { (void)w; }

AudioPlayParams dv_audio_params(u32 bus, f32 volume, f32 pitch, b32 loop) {
    AudioPlayParams p = {};
    p.bus = bus;
    p.volume = volume;
    p.pitch = pitch;
    p.loop = loop;
    return p;
}

void dv_audio_play(DvAudio* audio, u32 cue, f32 volume, b32 log) { (void)audio, (void)cue, (void)volume, (void)log; }
void dv_audio_ui_click(EcsWorld* w) { (void)w; }
AudioVoiceHandle dv_audio_ui_sound(EcsWorld* w, u32 kind) {
    (void)w, (void)kind;
    return 0;
}
void dv_audio_engine_stream_start(DvAudio* audio, const DvPlayer* player) { (void)audio, (void)player; }
void dv_audio_engine_stream_feed(DvAudio* audio) { (void)audio; }
void dv_audio_player_events(DvAudio* audio, const DvPlayer* player, u32 world, b32 log) {
    (void)audio, (void)player, (void)world, (void)log;
}
void dv_audio_consolidate(EcsIter* it) { (void)it; }
void dv_audio_capture_mix(EcsIter* it) { (void)it; }
