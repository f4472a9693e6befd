/*
 * Bridges the two audio components to an AudioMixer: it publishes their reflection descriptors,
 * registers the mixer as the AudioSystem world resource and queues three systems each frame. The
 * listener system sends the listener's position and orientation to the mixer. The sources system
 * turns each resolved clip into a mixer source, starts voices on request and copies voice state
 * back into the component. The tick system polls sources and advances the mixer by the frame's dt.
 * Static caches pack (world id << 32) | index, so repeated calls for the same world reuse what was
 * registered instead of registering it again.
 */
#include "engine/ecs/audio/audio_ecs.h"

#include <math.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "lib/thread_context.h"

static const FieldDesc AudioSourceComp_fields[] = {
    REFLECT_ASSET_REF(AudioSourceComp, clip, AudioClipBlobAsset),
    REFLECT_FIELD(AudioSourceComp, volume, FIELD_KIND_F32),
    REFLECT_FIELD(AudioSourceComp, pitch, FIELD_KIND_F32),
    REFLECT_FIELD(AudioSourceComp, min_distance, FIELD_KIND_F32),
    REFLECT_FIELD(AudioSourceComp, max_distance, FIELD_KIND_F32),
    REFLECT_FIELD(AudioSourceComp, loop, FIELD_KIND_B32),
    REFLECT_FIELD(AudioSourceComp, playing, FIELD_KIND_B32),
    REFLECT_FIELD(AudioSourceComp, play_on_spawn, FIELD_KIND_B32),
    REFLECT_FIELD(AudioSourceComp, spatial, FIELD_KIND_B32),
    REFLECT_ENUM(AudioSourceComp, bus, AudioBus),
    REFLECT_ENUM(AudioSourceComp, atten, AudioAttenModel),
    REFLECT_FIELD(AudioSourceComp, _source, FIELD_KIND_HANDLE),
    REFLECT_FIELD(AudioSourceComp, _voice, FIELD_KIND_HANDLE),
};
REFLECT_TYPE(AudioSourceComp, AudioSourceComp_fields);

static const FieldDesc AudioListenerComp_fields[] = {
    REFLECT_FIELD(AudioListenerComp, _pad, FIELD_KIND_U8),
};
REFLECT_TYPE(AudioListenerComp, AudioListenerComp_fields);

const TypeDesc* const audio_ecs_type_list[AUDIO_ECS_TYPE_COUNT] = {&AudioSourceComp_type, &AudioListenerComp_type};

// The term order fixes the column order that ecs_iter_columns hands the systems below: here column
// 1 is the transform and column 2 the mixer.
static const EcsTerm kListenerTerms[] = {
    ECS_TERM(AudioListenerComp, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    ECS_SINGLETON_TERM("AudioSystem", ECS_ACCESS_READ_WRITE),
};
// The transform term is optional, so entities without a WorldTransform still match; their column
// comes back null and only spatial placement is skipped.
static const EcsTerm kSourceTerms[] = {
    ECS_TERM(AudioSourceComp, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
    ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_OPTIONAL),
    ECS_SINGLETON_TERM("AudioSystem", ECS_ACCESS_READ_WRITE),
    ECS_SINGLETON_TERM("AssetSystem", ECS_ACCESS_READ_WRITE),
};
static const EcsTerm kTickTerms[] = {
    ECS_SINGLETON_TERM("AudioSystem", ECS_ACCESS_READ_WRITE),
    ECS_SINGLETON_TERM("AssetSystem", ECS_ACCESS_READ_WRITE),
};

// A handle counts as live only when its high 32 bits are nonzero: 0x0000000100000005 passes, while
// 0x5 and 0 fail, so zeroed fields read as "no handle".
static inline b32 audio_handle_has_generation(u64 h) { return (u32)(h >> 32) != 0; }

// Caches keep (world id << 32) | id; no world has id 0, so a zeroed cache never matches.
static u64 audio_source_comp_cached;
static u64 audio_system_resource_cached;

// Finds or creates the AudioSystem resource and points it at the mixer, then registers
// AudioSourceComp with its destructor once per world id.
void audio_ecs_register(AudioMixer* mixer, EcsWorld* world) {
    i32 id = ecs_resource_find(world, "AudioSystem");
    if (!id) id = ecs_resource_register(world, "AudioSystem");
    ecs_resource_set(world, id, mixer);
    audio_system_resource_cached = (u64)world->id << 32 | (u32)id;
    // With the cache still 0 and world id 5, the high half (0) differs from 5, so the component is
    // registered and (5 << 32) | c is stored; a second call for world 5 skips this block.
    if ((u32)(audio_source_comp_cached >> 32) != world->id) {
        EcsComponentId c = ECS_COMPONENT_REGISTER(world, AudioSourceComp);
        ecs_component_set_dtor(world, c, audio_source_comp_dtor);
        audio_source_comp_cached = (u64)world->id << 32 | (u32)c;
    }
}

// Registers the system on the first call for a world and stores its index in the caller's cache;
// later calls for that world only enqueue it. A call for a different world registers again and
// overwrites the cache.
static void audio_ecs_queue(EcsWorld* w, u64* cached, EcsSystemFn body, const EcsTerm* terms, i32 count, const char* name) {
    if ((u32)(*cached >> 32) != w->id) {
        EcsSystem* s = ecs_system_register(w, body, terms, count, ECS_MODE_SINGLE, 0, name);
        *cached = (u64)w->id << 32 | s->index;
    }
    ecs_system_enqueue(w, (u32)*cached);
}

// Off the main thread nothing is queued; on it, the three calls enqueue listener, sources and tick
// in that order, so the tick runs after this frame's reconciliation.
void audio_ecs_schedule(EcsWorld* world) {
    if (!is_main_thread()) return;
    static u64 listener_cached, sources_cached, tick_cached;
    audio_ecs_queue(world, &listener_cached, audio_reconcile_listener_system, kListenerTerms,
                    (i32)KX_ARRAY_COUNT(kListenerTerms), "audio_reconcile_listener_system");
    audio_ecs_queue(world, &sources_cached, audio_reconcile_sources_system, kSourceTerms,
                    (i32)KX_ARRAY_COUNT(kSourceTerms), "audio_reconcile_sources_system");
    audio_ecs_queue(world, &tick_cached, audio_mixer_tick_system, kTickTerms, (i32)KX_ARRAY_COUNT(kTickTerms),
                    "audio_mixer_tick_system");
}

// Looks the mixer up through the cached resource id when the cache belongs to this world, and by
// name otherwise.
void audio_source_comp_dtor(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* world) {
    (void)info;
    i32 id = 0;
    if ((u32)(audio_system_resource_cached >> 32) == world->id) id = (i32)(u32)audio_system_resource_cached;
    else id = ecs_resource_find(world, "AudioSystem");
    AudioMixer* m = (AudioMixer*)ecs_resource_get(world, id);
    // Without the resource the handles are left untouched and nothing is stopped or released.
    if (!m) return;
    AudioSourceComp* comps = (AudioSourceComp*)rows;
    for (u32 i = 0; i < count; ++i) {
        AudioSourceComp* c = &comps[i];
        // The voice is stopped before the source is released, and both fields are zeroed
        // afterwards so the destroyed rows keep no handles.
        if (audio_handle_has_generation(c->_voice)) audio_voice_stop(m, c->_voice, 0.0f);
        if (audio_handle_has_generation(c->_source)) audio_source_release(m, c->_source);
        c->_voice = 0;
        c->_source = 0;
    }
}

// Only row 0 of the iteration is read, so with several listener entities in one table the first
// one wins.
void audio_reconcile_listener_system(EcsIter* it) {
    void* columns[3];
    ecs_iter_columns(it, kListenerTerms, 3, columns);
    const WorldTransform* world = (const WorldTransform*)columns[1];
    AudioMixer* m = (AudioMixer*)columns[2];
    u32 flags[3] = {0, 0, 0};
    if (it->count > 0) {
        quat q = world[0].rotation;
        f32 len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
        if (len2 > 0.0f) {
            f32 inv = 1.0f / sqrtf(len2);
            q = quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
        } else {
            // A zero-length rotation becomes the zero quaternion, so forward and up both come out
            // as (0, 0, 0).
            q = quat{0, 0, 0, 0};
        }
        // The rotation applied to (0, 0, -1) and to (0, 1, 0).
        f32 forward[3] = {-2.0f * (q.x * q.z + q.w * q.y), 2.0f * (q.w * q.x - q.y * q.z),
                          q.x * q.x + q.y * q.y - q.z * q.z - q.w * q.w};
        // For the identity (0, 0, 0, 1): forward = (0, 0, 0+0-0-1) = (0, 0, -1) and up = (0,
        // 1-0+0-0, 0) = (0, 1, 0).
        f32 up[3] = {2.0f * (q.x * q.y - q.w * q.z), q.w * q.w - q.x * q.x + q.y * q.y - q.z * q.z,
                     2.0f * (q.y * q.z + q.w * q.x)};
        f32 position[3] = {world[0].position.x, world[0].position.y, world[0].position.z};
        audio_set_listener(m, position, forward, up);
    }
    // All flags stay 0, so nothing is reported as changed.
    ecs_iter_mark_changed(it, kListenerTerms, 3, flags);
}

void audio_reconcile_sources_system(EcsIter* it) {
    void* columns[4];
    ecs_iter_columns(it, kSourceTerms, 4, columns);
    AudioSourceComp* comps = (AudioSourceComp*)columns[0];
    const WorldTransform* world = (const WorldTransform*)columns[1];  // null when the table has none
    AudioMixer* m = (AudioMixer*)columns[2];
    AssetSystem* assets = (AssetSystem*)columns[3];
    u32 flags[4] = {0, 0, 0, 0};
    for (u32 i = 0; i < it->count; ++i) {
        AudioSourceComp* c = &comps[i];
        // A source made from the clip once it resolves; a failure (a full pool) tries again next frame.
        if (!audio_handle_has_generation(c->_source) && audio_handle_has_generation(c->clip.handle)) {
            c->_source = audio_source_from_clip_ref(m, assets, &c->clip);
            // flags[0] marks the AudioSourceComp column changed because _source was written.
            flags[0] = 1;
        }
        if (!audio_handle_has_generation(c->_source)) continue;

        // A component that has a voice only updates or retires it this frame; a new voice can
        // start no earlier than the next frame.
        if (audio_handle_has_generation(c->_voice)) {
            if (!c->playing) {
                audio_voice_stop(m, c->_voice, 0.0f);
                c->_voice = 0;
            } else if (audio_voice_is_playing(m, c->_voice)) {
                audio_voice_set_volume(m, c->_voice, c->volume);
                audio_voice_set_pitch(m, c->_voice, c->pitch);
                if (c->spatial && world) {
                    f32 p[3] = {world[i].position.x, world[i].position.y, world[i].position.z};
                    audio_voice_set_position(m, c->_voice, p);
                }
            } else {
                // Ended, released, stolen or paused: a looping component starts again next frame.
                c->_voice = 0;
                if (!c->loop) c->playing = 0;
            }
            flags[0] = 1;
            continue;
        }

        // A looping component whose voice ended still has playing set, so it restarts through this
        // path.
        if (!c->playing && !c->play_on_spawn) continue;
        const AudioSource* s = audio_source_get(m, c->_source);
        if (!s || !s->ready) continue;  // a clip still loading waits
        AudioPlayParams p = {};
        p.volume = c->volume;
        p.pitch = c->pitch;
        p.loop = c->loop;
        p.bus = c->bus;
        p.cull = AUDIO_CULL_HOLD;
        p.spatial = c->spatial;
        // A spatial source without a transform starts with the position left at zero by the
        // value-initialized params.
        if (c->spatial && world) {
            p.position[0] = world[i].position.x;
            p.position[1] = world[i].position.y;
            p.position[2] = world[i].position.z;
        }
        p.atten = c->atten;
        p.min_distance = c->min_distance;
        p.max_distance = c->max_distance;
        AudioVoiceHandle v = audio_play(m, c->_source, &p);
        if (!v) continue;  // every voice protected: the request stands
        c->_voice = v;
        c->playing = 1;
        // Setting playing and clearing play_on_spawn turn the request into state, so the next
        // frame takes the update branch instead of starting again.
        c->play_on_spawn = 0;
        flags[0] = 1;
    }
    ecs_iter_mark_changed(it, kSourceTerms, 4, flags);
}

void audio_mixer_tick_system(EcsIter* it) {
    void* columns[2];
    ecs_iter_columns(it, kTickTerms, 2, columns);
    AudioMixer* m = (AudioMixer*)columns[0];
    // Sources are polled against the asset system before the mixer advances by it->dt.
    audio_sources_poll(m, (AssetSystem*)columns[1]);
    audio_tick(m, it->dt);
}
