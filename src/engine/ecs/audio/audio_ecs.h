// The audio ECS bridge: entities make sound through components instead of calling the mixer.
//
// An entity with an `AudioSourceComp` plays a clip, optionally placed at its `WorldTransform`; an
// entity with an `AudioListenerComp` and a `WorldTransform` is the listener. Three systems, queued
// every frame in the order listener, sources, mixer tick, reconcile the components with the mixer
// and then run the mixer's frame. The mixer belongs to the game and is published to the world as
// the `AudioSystem` resource.
//
// Rules for callers:
// - audio_ecs_register once per world on the main thread, after audio_init and after the
//   `AssetSystem` resource exists, and before the first entity with an `AudioSourceComp`.
// - audio_ecs_schedule every frame on the main thread before the flush; elsewhere it does nothing.
// - The game writes `clip`, `volume`, `pitch`, the distances, `loop`, `playing`, `play_on_spawn`,
//   `spatial`, `bus` and `atten`; `_source` and `_voice` belong to the bridge. `playing` is both
//   request and state: the bridge sets it when a voice starts and clears it when a non-looping
//   voice ends. `play_on_spawn` is a one-shot request, cleared when the voice starts.
// - Destroying an entity stops its voice (one block of ramp, then release) and drops its source
//   reference; without the `AudioSystem` resource nothing is released.
#pragma once
#include "engine/audio/audio_mixer.h"
#include "engine/ecs/ecs_schedule.h"
#include "lib/reflect.h"

struct AudioSourceComp {
    BlobAssetRef clip;  // an AudioClipBlobAsset; usable once its handle has a generation
    f32 volume;         // applied every frame while playing
    f32 pitch;          // applied every frame while playing; <= 0 leaves the pitch unchanged
    f32 min_distance;   // <= 0 becomes 5 at start
    f32 max_distance;   // <= 0 becomes 100 at start
    b32 loop;           // also restarts the voice when it ends
    b32 playing;
    b32 play_on_spawn;
    b32 spatial;        // the voice follows the entity's WorldTransform position
    u32 bus;            // AudioBus
    u32 atten;          // AudioAttenModel
    AudioSourceHandle _source;
    AudioVoiceHandle _voice;
};
static_assert(sizeof(AudioSourceComp) == 80, "AudioSourceComp is 80 bytes");
static_assert(offsetof(AudioSourceComp, _source) == 64 && offsetof(AudioSourceComp, _voice) == 72,
              "the runtime handles close the component");

// Marks the listener entity.
struct AudioListenerComp {
    u8 _pad;
};

REFLECT_DECLARE(AudioSourceComp);
REFLECT_DECLARE(AudioListenerComp);
// The bridge's component descriptors, for a reflected type table.
enum { AUDIO_ECS_TYPE_COUNT = 2 };
extern const TypeDesc* const audio_ecs_type_list[AUDIO_ECS_TYPE_COUNT];

void audio_ecs_register(AudioMixer* mixer, EcsWorld* world);
void audio_ecs_schedule(EcsWorld* world);
void audio_source_comp_dtor(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* world);

void audio_reconcile_listener_system(EcsIter* it);
void audio_reconcile_sources_system(EcsIter* it);
void audio_mixer_tick_system(EcsIter* it);
