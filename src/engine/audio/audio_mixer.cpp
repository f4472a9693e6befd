/*
 * Creates the mixer, controls bus volume, fades and effects, counts source references, and runs
 * the voice lifecycle of play, stop, pause, seek, pitch and release. audio_init starts the OS
 * output and sizes the voice and source pools. audio_play takes a reference on its source, steals
 * the oldest unprotected voice when the pool is full, and fills in the voice's gains, fades and
 * 32.32 step. audio_voice_release frees the voice's QOA decoder and drops its source reference,
 * and the last reference frees the source's buffers. Fades store their start and end in mixer time
 * (m->time), and the stop and pause calls here only set the state and its fade.
 */
#include "engine/audio/audio_mixer.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "lib/log.h"
#include "os/os_audio.h"

static const f32 k_audio_mixer_pi = 3.14159265358979f;

static const EnumValue AudioBus_values[] = {
    REFLECT_ENUM_VALUE(AUDIO_BUS_MASTER), REFLECT_ENUM_VALUE(AUDIO_BUS_SFX),   REFLECT_ENUM_VALUE(AUDIO_BUS_MUSIC),
    REFLECT_ENUM_VALUE(AUDIO_BUS_UI),     REFLECT_ENUM_VALUE(AUDIO_BUS_VOICE),
};
REFLECT_ENUM_DESC(AudioBus, AudioBus_values);
static const EnumValue AudioAttenModel_values[] = {
    REFLECT_ENUM_VALUE(AUDIO_ATTEN_INVERSE), REFLECT_ENUM_VALUE(AUDIO_ATTEN_LINEAR),
    REFLECT_ENUM_VALUE(AUDIO_ATTEN_EXP),     REFLECT_ENUM_VALUE(AUDIO_ATTEN_NONE),
};
REFLECT_ENUM_DESC(AudioAttenModel, AudioAttenModel_values);

AudioSource* audio_source_get(AudioMixer* m, AudioSourceHandle h) { return handle_array_get(&m->sources, h); }
AudioVoice* audio_voice_get(AudioMixer* m, AudioVoiceHandle h) { return handle_array_get(&m->voices, h); }

// Zero or missing fields of desc take the defaults from the header. The requested rate is only
// passed on to the OS output.
AudioMixer* audio_init(AudioMixer* m, Allocator* a, const AudioInitDesc* desc) {
    // After the memset, no fade is active, no bus has an effect and the listener sits at the
    // origin.
    memset(m, 0, sizeof *m);
    m->allocator = a;
    OsAudioDesc output = {};
    if (desc) output.sample_rate = (i32)desc->sample_rate;
    os_audio_init(&output);
    // The rate is read back from the OS output, so it may differ from desc->sample_rate; every
    // step and fade uses this value.
    m->sample_rate = (u32)os_audio_sample_rate();
    m->channels = 2;
    AudioInitDesc d = desc ? *desc : AudioInitDesc{};
    u32 max_voices = d.max_voices ? d.max_voices : (u32)AUDIO_DEFAULT_MAX_VOICES;
    m->max_mixed_voices = d.max_mixed_voices ? d.max_mixed_voices : (u32)AUDIO_DEFAULT_MAX_MIXED_VOICES;
    u32 max_sources = d.max_sources ? d.max_sources : (u32)AUDIO_DEFAULT_MAX_SOURCES;
    handle_array_init(&m->voices, max_voices, max_voices, a);
    handle_array_init(&m->sources, max_sources, max_sources, a);
    // Every bus starts at unity gain with no pending change.
    for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) m->bus_gain[b] = m->bus_target[b] = 1.0f;
    // The serial starts at 1 and grows with each play, so a lower serial means an older voice when
    // audio_steal_voice picks one.
    m->play_serial = 1;
    // Until audio_set_listener is called, the listener faces -Z with +Y up.
    m->listener_forward[2] = -1.0f;
    m->listener_up[1] = 1.0f;
    return m;
}

// ---------------------------------------------------------------------------------------------
// Buses

u32 audio_bus_index(AudioMixer* m, u32 bus) {
    // Buses 0 to 4 pass through. Any other value, for example 7, maps to the master bus, and
    // bad_bus_warned keeps the warning to one per mixer.
    if (bus < AUDIO_BUS_COUNT) return bus;
    if (!m->bad_bus_warned) {
        LOG_WARN("engine", "audio_bus_index: bus % does not exist (0 to 4); the master bus is used", fa_u32(bus));
        m->bad_bus_warned = 1;
    }
    return AUDIO_BUS_MASTER;
}

// Only the target is set, not bus_gain, and any running fade is cancelled so it cannot override
// the new value.
void audio_set_bus_volume(AudioMixer* m, u32 bus, f32 gain) {
    bus = audio_bus_index(m, bus);
    m->bus_target[bus] = gain;
    m->bus_fade[bus].active = 0;
}

// The fade starts from the current bus_gain, not the old target, so a fade begun mid-fade carries
// on from the gain actually reached. For example, gain 0.5, target 1 and 2 s at time 10 gives from
// 0.5, delta 0.5, start 10 and end 12. Negative seconds clamp to 0, so end equals start.
void audio_bus_fade(AudioMixer* m, u32 bus, f32 target, f32 seconds) {
    bus = audio_bus_index(m, bus);
    AudioFade* f = &m->bus_fade[bus];
    f->from = m->bus_gain[bus];
    f->to = target;
    f->delta = target - m->bus_gain[bus];
    f->start = m->time;
    f->end = m->time + (f64)KX_MAX(seconds, 0.0f);
    f->active = 1;
    m->bus_target[bus] = target;
}

void audio_set_bus_effect(AudioMixer* m, u32 bus, AudioBusEffectFn fn, void* user) {
    // Unlike the volume calls, an out-of-range bus is ignored here rather than mapped to the
    // master bus.
    if (!m || bus >= AUDIO_BUS_COUNT) return;
    m->bus_effect[bus] = fn;
    m->bus_effect_user[bus] = user;
}

// ---------------------------------------------------------------------------------------------
// Source references

void audio_source_retain(AudioMixer* m, AudioSourceHandle h) {
    AudioSource* s = audio_source_get(m, h);
    if (s) s->refcount += 1;
}

// Returns 0 for a dead handle, and also for a clip source whose data has not loaded yet.
u32 audio_source_sample_rate(AudioMixer* m, AudioSourceHandle h) {
    AudioSource* s = audio_source_get(m, h);
    return s ? s->sample_rate : 0;
}

void audio_source_release(AudioMixer* m, AudioSourceHandle h) {
    AudioSource* s = audio_source_get(m, h);
    if (!s) return;
    // Only the last reference destroys the source. Any higher count is just decremented.
    if (s->refcount >= 2) {
        s->refcount -= 1;
        return;
    }
    // The allocator is chosen by the same fallback used when the buffers were allocated, so each
    // buffer is freed by the allocator that made it.
    Allocator* a = s->data_allocator ? s->data_allocator : m->allocator;
    // Clip and QOA sources leave owns_data at 0, so only a PCM copy made by audio_source_from_pcm
    // is freed here.
    if (s->owns_data && s->pcm) allocator_free(a, (void*)s->pcm);
    if (s->kind == AUDIO_SOURCE_STREAM && s->ring.data) allocator_free(a, s->ring.data);
    // The clip's asset reference is returned to the asset system last recorded on the mixer.
    if (s->clip && m->assets) asset_release(m->assets, s->clip);
    handle_array_remove(&m->sources, h);
}

// ---------------------------------------------------------------------------------------------
// Voices

static u64 audio_step(const AudioMixer* m, u32 source_rate, f32 pitch) {
    f64 rate = source_rate ? (f64)source_rate : (f64)m->sample_rate;
    f64 out = m->sample_rate > 0 ? (f64)m->sample_rate : 1.0;
    return (u64)((f64)pitch * rate / out * 4294967296.0);
}

// The edges live inside the window's allocation, so freeing the window frees both. Nulling the
// pointer makes a second call do nothing.
static void audio_qoa_decoder_free(AudioMixer* m, AudioVoice* v) {
    if (!v->qoa_decoder) return;
    if (v->qoa_decoder->window) allocator_free(m->allocator, v->qoa_decoder->window);
    allocator_free(m->allocator, v->qoa_decoder);
    v->qoa_decoder = nullptr;
}

// When the reader fails, the voice keeps a null decoder.
static void audio_qoa_decoder_open(AudioMixer* m, AudioVoice* v, const AudioSource* s) {
    AudioQoaVoiceDecoder* d = (AudioQoaVoiceDecoder*)allocator_alloc(m->allocator, sizeof(AudioQoaVoiceDecoder), 16, 1);
    if (!qoa_reader_init(&d->reader, s->qoa_data, s->qoa_size)) {
        allocator_free(m->allocator, d);
        LOG_WARN("engine", "audio: QOA voice decode init failed, will play silent");
        return;
    }
    u64 window_values = (u64)d->reader.channels * AUDIO_QOA_WINDOW_FRAMES;
    // One block holds the window and then the edges. For stereo that is 2 x 5128 window samples
    // plus 2 x 2 x 3 edge samples.
    d->window = (i16*)allocator_alloc(
        m->allocator, (window_values + (u64)d->reader.channels * 2 * AUDIO_QOA_EDGE_FRAMES) * sizeof(i16), 16, 1);
    d->edges = d->window + window_values;
    v->qoa_decoder = d;
}

void audio_voice_bind_source(AudioMixer* m, AudioVoice* v, const AudioSource* s) {
    v->step = audio_step(m, s->sample_rate, v->pitch);
    // The decoder is opened only once, so binding the same voice again keeps its decode state.
    if (s->kind == AUDIO_SOURCE_QOA && !v->qoa_decoder) audio_qoa_decoder_open(m, v, s);
    v->bound = 1;
}

// Unlike audio_step, a zero rate falls back to 44100 here. The seconds are clamped to the clip
// length and then to the last frame. For example, 1000 frames at 44100 Hz seeking 1 s gives target
// 1000, which is clamped to 999. At 2 Hz, 0.75 s gives whole 1 and frac 0x80000000.
void audio_voice_seek_frames(AudioMixer*, AudioVoice* v, const AudioSource* s, f32 seconds) {
    f64 rate = s->sample_rate ? (f64)s->sample_rate : 44100.0;
    f64 length = rate > 0 ? (f64)s->frames / rate : 0.0;
    f64 target = rate * KX_MIN(KX_MAX((f64)seconds, 0.0), length);
    f64 last = s->frames ? (f64)(s->frames - 1) : 0.0;
    if (target > last) target = last;
    f64 whole = floor(target);
    u64 frac = (u64)((target - whole) * 4294967296.0);
    v->position = (u64)whole << 32 | (frac & 0xFFFFFFFFull);
    // frames_rendered is set to the seek point, so audio_voice_seek's fresh check treats only a
    // voice sitting at frame 0 as unplayed.
    v->frames_rendered = (u64)whole;
    v->fading_end = 0;
    v->last_l = v->last_r = 0;
    // The QOA decoder is moved to the QOA frame that contains the target frame.
    if (v->qoa_decoder) audio_qoa_voice_seek(v->qoa_decoder, v->qoa_decoder->reader.channels, (u32)((u64)whole / QOA_FRAME_SAMPLES));
}

// The oldest unprotected voice is released to make room; false when every voice is protected.
static b32 audio_steal_voice(AudioMixer* m) {
    AudioVoiceHandle oldest = 0;
    u32 serial = 0;
    for (u32 i = 0; i < m->voices.count; ++i) {
        const AudioVoice* v = &m->voices.records[i];
        if (v->is_protected) continue;
        // The first unprotected voice found is always taken, because oldest is still 0. After
        // that, the strict < keeps the earlier record when two serials are equal.
        if (!oldest || v->play_serial < serial) {
            oldest = audio_handle_at(&m->voices, i);
            serial = v->play_serial;
        }
    }
    if (!oldest) {
        LOG_WARN("engine", "audio: voice pool full, all protected");
        return 0;
    }
    // Releasing the voice also drops its source reference.
    audio_voice_release(m, oldest);
    return 1;
}

AudioVoiceHandle audio_play(AudioMixer* m, AudioSourceHandle source, const AudioPlayParams* params) {
    AudioSource* s = audio_source_get(m, source);
    if (!s) return 0;
    AudioPlayParams p = params ? *params : AudioPlayParams{};
    if (p.volume <= 0) p.volume = 1;
    if (p.pitch <= 0) p.pitch = 1;
    if (p.min_distance <= 0) p.min_distance = 5;
    if (p.max_distance <= 0) p.max_distance = 100;
    // The new voice's reference is taken before stealing: the stolen voice may hold the last
    // reference of this very source.
    s->refcount += 1;
    // On failure, this release only undoes the increment just made, because the creator's
    // reference is still held.
    if (!handle_array_can_add(&m->voices) && !audio_steal_voice(m)) {
        audio_source_release(m, source);
        return 0;
    }
    // The steal may have removed a source from the pool, so the record is looked up again instead
    // of reusing the old pointer.
    s = audio_source_get(m, source);
    if (p.loop && s->kind == AUDIO_SOURCE_STREAM) {
        LOG_WARN("engine", "audio: loop ignored on a stream voice (no stable content start to loop back to)");
        p.loop = 0;
    }
    AudioVoice v = {};
    v.source = source;
    v.state = AUDIO_VOICE_PLAYING;
    v.bus = audio_bus_index(m, p.bus);
    v.loop = p.loop;
    v.is_protected = p.is_protected;
    v.cull = p.cull;
    v.volume = p.volume;
    v.pitch = p.pitch;
    v.pan = p.pan;
    v.aux_send = KX_MIN(KX_MAX(p.aux_send, 0.0f), 1.0f);
    v.spatial = p.spatial;
    memcpy(v.position3, p.position, sizeof v.position3);
    v.atten = p.atten;
    v.min_distance = p.min_distance;
    v.max_distance = p.max_distance;
    v.play_serial = m->play_serial++;
    v.step = audio_step(m, s->sample_rate, p.pitch);
    // Constant-power pan: the angle is (pan+1) x pi/4. Pan -1 gives left = volume and right = 0.
    // Pan 0 gives about 0.707 x volume on each side. Pan +1 gives left = 0 and right = volume.
    f32 angle = p.pan * k_audio_mixer_pi / 4 + k_audio_mixer_pi / 4;
    v.target_l = cosf(angle) * p.volume;
    v.target_r = sinf(angle) * p.volume;
    // A fade-in or a start offset makes the voice start from zero gain rather than from its full
    // target.
    b32 ramp_in = p.fade_in > 0 || p.start_offset > 0;
    v.gain_l = ramp_in ? 0 : v.target_l;
    v.gain_r = ramp_in ? 0 : v.target_r;
    if (p.fade_in > 0) {
        // The volume fade runs from 0 to the requested volume over fade_in seconds starting now.
        // Volume is zeroed until the fade raises it.
        v.volume_fade = AudioFade{0, p.volume, p.volume, m->time, m->time + (f64)p.fade_in, 1};
        v.volume = 0;
    }
    // A clip source that is not loaded yet is left unbound, to be bound when the source becomes
    // ready.
    if (s->ready) audio_voice_bind_source(m, &v, s);
    // On a source that is not ready, frames is 0, so the seek clamps to position 0 and the offset
    // is lost.
    if (p.start_offset > 0 && s->kind != AUDIO_SOURCE_STREAM) audio_voice_seek_frames(m, &v, s, p.start_offset);
    return handle_array_add(&m->voices, &v);
}

static void audio_state_fade(AudioMixer* m, AudioVoice* v, f32 seconds) {
    // The fade runs the state gain from 1 to 0. A negative duration becomes 0, so it ends at once.
    v->state_fade = AudioFade{1, 0, -1, m->time, m->time + (f64)KX_MAX(seconds, 0.0f), 1};
}

// The voice is not freed here; it is marked STOPPING and fades out. Use audio_voice_release to
// free it immediately.
void audio_voice_stop(AudioMixer* m, AudioVoiceHandle h, f32 seconds) {
    AudioVoice* v = audio_voice_get(m, h);
    if (!v) return;
    v->state = AUDIO_VOICE_STOPPING;
    audio_state_fade(m, v, seconds);
}

void audio_voice_set_paused(AudioMixer* m, AudioVoiceHandle h, b32 paused, f32 seconds) {
    AudioVoice* v = audio_voice_get(m, h);
    if (!v) return;
    if (paused) {
        v->state = AUDIO_VOICE_PAUSING;
        audio_state_fade(m, v, seconds);
    } else {
        // Resuming is immediate: the seconds argument is unused and any pause fade in progress is
        // cancelled.
        v->state = AUDIO_VOICE_PLAYING;
        v->state_fade.active = 0;
    }
}

void audio_voice_set_volume(AudioMixer* m, AudioVoiceHandle h, f32 volume) {
    AudioVoice* v = audio_voice_get(m, h);
    if (!v) return;
    // Setting the volume cancels a running volume fade, including the fade-in started by
    // audio_play.
    v->volume = volume;
    v->volume_fade.active = 0;
}

void audio_voice_set_pitch(AudioMixer* m, AudioVoiceHandle h, f32 pitch) {
    AudioVoice* v = audio_voice_get(m, h);
    // The negated comparison rejects zero, negative and NaN pitches alike.
    if (!v || !(pitch > 0)) return;
    v->pitch = pitch;
    AudioSource* s = audio_source_get(m, v->source);
    // If the source is dead, the step uses the output rate.
    v->step = audio_step(m, s ? s->sample_rate : 0, pitch);
}

void audio_voice_set_position(AudioMixer* m, AudioVoiceHandle h, const f32* position) {
    AudioVoice* v = audio_voice_get(m, h);
    if (v) memcpy(v->position3, position, sizeof v->position3);
}

void audio_voice_seek(AudioMixer* m, AudioVoiceHandle h, f32 seconds) {
    AudioVoice* v = audio_voice_get(m, h);
    if (!v) return;
    AudioSource* s = audio_source_get(m, v->source);
    // Stream voices cannot seek, and a dead source makes the seek do nothing.
    if (!s || s->kind == AUDIO_SOURCE_STREAM) return;
    b32 fresh = v->frames_rendered == 0;
    audio_voice_seek_frames(m, v, s, seconds);
    // A voice that has not rendered yet and jumps away from frame 0 restarts from zero gain,
    // matching audio_play's start offset.
    if (fresh && v->position != 0) v->gain_l = v->gain_r = 0;
}

b32 audio_voice_is_playing(AudioMixer* m, AudioVoiceHandle h) {
    AudioVoice* v = audio_voice_get(m, h);
    // Returns true for PLAYING, PAUSING and STOPPING, and false only for PAUSED voices or dead
    // handles.
    return v && v->state != AUDIO_VOICE_PAUSED;
}

void audio_voice_release(AudioMixer* m, AudioVoiceHandle h) {
    AudioVoice* v = audio_voice_get(m, h);
    if (!v) return;
    audio_qoa_decoder_free(m, v);
    // The source handle is copied first, because v points into the pool record that the remove
    // frees.
    AudioSourceHandle source = v->source;
    handle_array_remove(&m->voices, h);
    audio_source_release(m, source);
}

void audio_set_listener(AudioMixer* m, const f32* position, const f32* forward, const f32* up) {
    // The vectors are copied as given, without normalising them.
    memcpy(m->listener_position, position, sizeof m->listener_position);
    memcpy(m->listener_forward, forward, sizeof m->listener_forward);
    memcpy(m->listener_up, up, sizeof m->listener_up);
}
