// The audio mixer: the engine's one sound object.
//
// It holds sources (sound data: 16-bit PCM in memory, a QOA image in memory, or a stream ring a
// producer fills) and voices (one playing instance of a source each), routes every voice to one of
// five buses, places spatial voices relative to a listener, and once per game frame renders as
// many frames as the OS output can take (audio_tick) into the output of os_audio.h. Audio inside
// the mixer is interleaved stereo f32 at the output rate; voice positions and steps are unsigned
// 64-bit 32.32 fixed-point frame counts; mixer time is game time, advanced by each block's delta.
//
// Rules for callers:
// - The mixer has no lock: every call is made one at a time (the game frame's audio code on the
//   main lane, or the audio ECS tasks, which the scheduler runs one after another). The only data
//   handed to another thread is the output block, copied into the OS output's packet FIFO.
// - Callers hold 64-bit handles (slot low, generation high; 0 none); every call checks its handle
//   first, and a call on a dead handle does nothing and returns 0.
// - audio_init once (it starts the OS output); sources before voices; each game frame
//   audio_sources_poll then audio_tick. A change made between ticks takes effect at the next block.
// - Every buffer comes from the allocator given to audio_init (sources may name their own); the
//   QOA bytes of audio_source_from_qoa belong to the caller and must outlive the source.
// - Messages go to the category "engine".
#pragma once
#include "lib/audio_clip.h"
#include "lib/audio_format.h"
#include "lib/byte_ring.h"
#include "lib/handle.h"

struct AssetSystem;
typedef u64 AssetHandle;
typedef u64 AudioSourceHandle;
typedef u64 AudioVoiceHandle;

enum AudioBus {
    AUDIO_BUS_MASTER = 0,
    AUDIO_BUS_SFX = 1,
    AUDIO_BUS_MUSIC = 2,
    AUDIO_BUS_UI = 3,
    AUDIO_BUS_VOICE = 4,
    AUDIO_BUS_COUNT = 5,
};

enum AudioAttenModel { AUDIO_ATTEN_INVERSE = 0, AUDIO_ATTEN_LINEAR = 1, AUDIO_ATTEN_EXP = 2, AUDIO_ATTEN_NONE = 3 };

extern const EnumDesc AudioBus_enum;
extern const EnumDesc AudioAttenModel_enum;

// What a voice does in a block in which it is not among the mixed voices.
enum AudioCullMode { AUDIO_CULL_HOLD = 0, AUDIO_CULL_STOP = 1, AUDIO_CULL_KEEP_TIME = 2 };

enum AudioVoiceState {
    AUDIO_VOICE_PLAYING = 0,
    AUDIO_VOICE_PAUSING = 1,  // fading out, then paused
    AUDIO_VOICE_PAUSED = 2,
    AUDIO_VOICE_STOPPING = 3,  // fading out, then released
};

enum AudioSourceKind { AUDIO_SOURCE_PCM = 0, AUDIO_SOURCE_STREAM = 1, AUDIO_SOURCE_QOA = 2 };

enum {
    AUDIO_DEFAULT_MAX_VOICES = 128,
    AUDIO_DEFAULT_MAX_MIXED_VOICES = 32,
    AUDIO_DEFAULT_MAX_SOURCES = 64,
    AUDIO_QOA_HISTORY_FRAMES = 4,
    AUDIO_QOA_WINDOW_FRAMES = 5128,  // 4 history frames, one QOA frame, spare room
    AUDIO_QOA_EDGE_FRAMES = 3,       // the cubic's taps reach one frame back and two ahead
};

// Rewrites `frames` x 2 interleaved samples of its bus in place.
typedef void (*AudioBusEffectFn)(void* user, f32* buffer, u32 frames, u32 sample_rate);

// Optional argument of audio_init; every zero field takes its default.
struct AudioInitDesc {
    u32 max_voices;        // 128
    u32 max_mixed_voices;  // 32: most voices rendered in one block
    u32 max_sources;       // 64
    u32 sample_rate;       // the OS output's rate; 0: its default (44100)
};

struct AudioFade {
    f32 from;
    f32 to;
    f32 delta;  // to - from
    f64 start;
    f64 end;
    b32 active;
};

struct AudioSource {
    u32 kind;         // AudioSourceKind
    u32 sample_rate;  // 0: the output rate when stepping, 44100 when seeking
    u32 channels;
    i32 refcount;     // creator, each live voice, each retain, each repeated clip request
    b32 ready;        // data present and playable; a clip source waits for its asset
    b32 owns_data;    // the PCM buffer is freed with the source
    Allocator* data_allocator;  // owns the PCM or ring data; null: the mixer's
    AssetHandle clip;
    const i16* pcm;
    u32 frames;       // PCM frames or QOA samples per channel; 0 for streams
    const u8* qoa_data;
    u32 qoa_size;
    ByteRing ring;    // streams; frame = channels x 2
    u32 capacity_mode;
    u32 max_queued_frames;  // streams: most frames kept queued, 0 = no limit
    u32 dropped_frames;
    b32 warned;       // a clip that cannot be decoded has been reported
};

// The decoder a QOA voice owns: one decoded QOA frame behind 4 frames of history for the cubic taps,
// and a copy of the clip's first and last 3 frames. Near the loop point (and the end) the taps fall
// in the last QOA frames and the first one at once; they read the copy, so the window stays on one
// frame there as it does elsewhere instead of being decoded again for every tap.
struct AudioQoaVoiceDecoder {
    AudioQoaReader reader;
    i16* window;       // channels x 5128 samples, then the edges
    i16* edges;        // channels x 6: the first 3 frames of the clip, then the last 3
    u32 edges_ready;   // bit 0: the first frames are copied, bit 1: the last ones
    u32 window_first;  // source frame of the first decoded frame (window frame 4)
    u32 decoded;       // frames decoded after the history
    u32 history;       // history frames that hold the samples just before window_first (0 after a seek)
    b32 valid;
    b32 damaged;       // a frame before the announced end could not be decoded: the clip ends there
};

struct AudioVoice {
    AudioSourceHandle source;  // the voice holds one reference
    u32 state;                 // AudioVoiceState
    u32 bus;
    b32 loop;
    b32 is_protected;
    u32 cull;                  // AudioCullMode
    u64 position;              // source frames, 32.32
    u64 step;                  // per output frame, 32.32
    u64 frames_rendered;
    u32 play_serial;           // lower is older
    f32 volume, aux_send, pitch, pan;
    f32 effective_gain;        // selection key of the last gain pass
    f32 gain_l, gain_r;        // reached at the end of the last block
    f32 target_l, target_r;    // for the current block
    b32 spatial;
    f32 position3[3];
    u32 atten;                 // AudioAttenModel
    f32 min_distance, max_distance;
    f32 attenuation;
    b32 fading_end;
    f32 end_gain;
    f32 last_l, last_r;
    AudioFade volume_fade;
    AudioFade state_fade;
    AudioQoaVoiceDecoder* qoa_decoder;
    b32 bound;  // step and decoder were made from a ready source (a clip may load after the play)
};

struct AudioPlayParams {
    f32 volume;  // <= 0 becomes 1
    f32 pitch;   // <= 0 becomes 1
    f32 pan;     // -1 left .. +1 right, non-spatial voices
    b32 loop;    // forced off for streams
    u32 bus;     // AudioBus
    f32 start_offset;  // seconds; > 0 seeks before the first block (not streams)
    f32 fade_in;       // seconds; > 0 fades the volume in from 0
    b32 is_protected;  // never stolen
    u32 cull;          // AudioCullMode
    f32 aux_send;      // clamped to [0, 1]; kept, not mixed
    b32 spatial;
    f32 position[3];
    u32 atten;         // AudioAttenModel
    f32 min_distance;  // <= 0 becomes 5
    f32 max_distance;  // <= 0 becomes 100
};

struct AudioStreamDesc {
    u32 sample_rate;
    u32 channels;         // 0 becomes 1
    u32 capacity_mode;    // 1: sized from latency_seconds; else from capacity_bytes
    u32 capacity_bytes;
    f32 latency_seconds;
    Allocator* allocator;  // owns the ring
};

struct AudioMixer {
    Allocator* allocator;
    AssetSystem* assets;  // the last one given to a clip call or to the poll
    u32 sample_rate;      // output
    u32 channels;         // always 2
    u32 max_mixed_voices;
    u64 frames_mixed;
    u64 frames_written;
    u64 last_write_ns;
    u64 last_write_frames;
    u64 last_write_pending;
    f64 time;
    HandleArray<AudioVoice> voices;
    HandleArray<AudioSource> sources;
    f32* bus_buffers[AUDIO_BUS_COUNT];
    u32 bus_capacity;  // samples
    f32* output;
    u32 output_capacity;
    f32 bus_gain[AUDIO_BUS_COUNT];
    f32 bus_target[AUDIO_BUS_COUNT];
    AudioFade bus_fade[AUDIO_BUS_COUNT];
    AudioBusEffectFn bus_effect[AUDIO_BUS_COUNT];
    void* bus_effect_user[AUDIO_BUS_COUNT];
    f32 listener_position[3];
    f32 listener_forward[3];
    f32 listener_up[3];
    u32* mix_list;
    u32 mix_list_capacity;
    u32 play_serial;
    b32 denormals_set;
    b32 bad_bus_warned;
};

AudioMixer* audio_init(AudioMixer* mixer, Allocator* a, const AudioInitDesc* desc);

// Buses. A bus outside 0 to 4 is treated as the master bus (one WARN per mixer).
void audio_set_bus_volume(AudioMixer* m, u32 bus, f32 gain);
void audio_bus_fade(AudioMixer* m, u32 bus, f32 target, f32 seconds);
void audio_set_bus_effect(AudioMixer* m, u32 bus, AudioBusEffectFn fn, void* user);

// Sources.
AudioSourceHandle audio_source_from_clip(AudioMixer* m, AssetSystem* assets, const char* clip_path);
AudioSourceHandle audio_source_from_clip_ref(AudioMixer* m, AssetSystem* assets, const BlobAssetRef* clip);
AudioSourceHandle audio_source_from_qoa(AudioMixer* m, const void* bytes, u32 size);
AudioSourceHandle audio_source_from_pcm(AudioMixer* m, const AudioWavDesc* desc, Allocator* a);
AudioSourceHandle audio_source_stream(AudioMixer* m, const AudioStreamDesc* desc);
void audio_stream_write(AudioMixer* m, AudioSourceHandle h, const void* bytes, u32 n);
u32 audio_stream_queued_frames(AudioMixer* m, AudioSourceHandle h);
u32 audio_stream_free_bytes(AudioMixer* m, AudioSourceHandle h);
void audio_sources_poll(AudioMixer* m, AssetSystem* assets);
b32 audio_source_load_clip(AudioSource* s, const AudioClipBlobAsset* clip, AssetSystem* assets);
void audio_source_retain(AudioMixer* m, AudioSourceHandle h);
u32 audio_source_sample_rate(AudioMixer* m, AudioSourceHandle h);  // 0 until a clip source is ready
void audio_source_release(AudioMixer* m, AudioSourceHandle h);

// Voices.
AudioVoiceHandle audio_play(AudioMixer* m, AudioSourceHandle source, const AudioPlayParams* params);
void audio_voice_stop(AudioMixer* m, AudioVoiceHandle v, f32 seconds);
void audio_voice_set_paused(AudioMixer* m, AudioVoiceHandle v, b32 paused, f32 seconds);
void audio_voice_set_volume(AudioMixer* m, AudioVoiceHandle v, f32 volume);
void audio_voice_set_pitch(AudioMixer* m, AudioVoiceHandle v, f32 pitch);
void audio_voice_set_position(AudioMixer* m, AudioVoiceHandle v, const f32* position);
void audio_voice_seek(AudioMixer* m, AudioVoiceHandle v, f32 seconds);
b32 audio_voice_is_playing(AudioMixer* m, AudioVoiceHandle v);
void audio_voice_release(AudioMixer* m, AudioVoiceHandle v);
void audio_set_listener(AudioMixer* m, const f32* position, const f32* forward, const f32* up);

// Mixing.
void audio_tick(AudioMixer* m, f32 dt);
void audio_mix(AudioMixer* m, f32 dt, i32 frames);
u32 audio_select_voices(AudioMixer* m, u32 frames);
f32 audio_sample_pcm16(const i16* samples, u32 channels, i32 frames, i32 index, f32 fraction, u32 channel, b32 loop);
f32 audio_qoa_voice_sample(AudioQoaVoiceDecoder* d, u32 channels, i32 frames, i32 index, f32 fraction, u32 channel, b32 loop);
f32 audio_qoa_voice_frame_sample(AudioQoaVoiceDecoder* d, u32 channels, i32 frames, i32 index, u32 channel, b32 loop);
void audio_qoa_voice_ensure(AudioQoaVoiceDecoder* d, u32 channels, i32 frames, b32 loop, i32 index);
void audio_qoa_voice_decode_next(AudioQoaVoiceDecoder* d, u32 channels);
void audio_qoa_voice_seek(AudioQoaVoiceDecoder* d, u32 channels, u32 qoa_frame);

// Shared by the mixer's modules.
template <typename T>
inline u64 audio_handle_at(const HandleArray<T>* pool, u32 dense) {  // the handle of a live record
    u32 slot = pool->dense_to_slot[dense];
    return (u64)pool->slots[slot].generation << 32 | slot;
}
AudioSource* audio_source_get(AudioMixer* m, AudioSourceHandle h);
AudioVoice* audio_voice_get(AudioMixer* m, AudioVoiceHandle h);
void audio_voice_seek_frames(AudioMixer* m, AudioVoice* v, const AudioSource* s, f32 seconds);
// Step and QOA decoder from the source's rate and data; done at play time for a ready source,
// else when the mix first finds the source ready.
void audio_voice_bind_source(AudioMixer* m, AudioVoice* v, const AudioSource* s);
u32 audio_bus_index(AudioMixer* m, u32 bus);  // a bus outside 0 to 4 is the master (one WARN)
