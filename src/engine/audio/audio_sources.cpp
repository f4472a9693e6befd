// Sources of the mixer: clips through the asset system, QOA images, PCM buffers and streams.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/audio/audio_mixer.h"
#include "lib/log.h"

// Logs a warning when the source pool is full, so every constructor that fails for lack of room
// reports it.
static b32 audio_source_pool_has_room(AudioMixer* m) {
    if (handle_array_can_add(&m->sources)) return 1;
    LOG_WARN("engine", "audio: source pool full");
    return 0;
}

AudioSourceHandle audio_source_from_clip(AudioMixer* m, AssetSystem* assets, const char* clip_path) {
    // The asset system is recorded so that audio_source_release and later calls can return clip
    // references.
    m->assets = assets;
    AssetLoadDesc load = {clip_path, nullptr, "AudioClipBlobAsset", nullptr};
    AssetHandle clip = asset_load(assets, load);
    if (!clip) return 0;
    for (u32 i = 0; i < m->sources.count; ++i) {
        AudioSource* s = &m->sources.records[i];
        // When asset_load returns a handle that a source already holds, the new asset reference is
        // dropped and the existing source gains one reference instead.
        if (s->clip == clip) {
            asset_release(assets, clip);
            s->refcount += 1;
            return audio_handle_at(&m->sources, i);
        }
    }
    if (!audio_source_pool_has_room(m)) {
        asset_release(assets, clip);
        return 0;
    }
    AudioSource s = {};
    // PCM is only provisional; audio_source_load_clip sets the real kind from the file format.
    s.kind = AUDIO_SOURCE_PCM;
    s.clip = clip;
    s.refcount = 1;
    // If the asset is not ready yet, the source is added with ready at 0, and audio_sources_poll
    // loads it later.
    const AudioClipBlobAsset* blob = asset_is_ready(assets, clip) ? (const AudioClipBlobAsset*)asset_get_blob(assets, clip) : nullptr;
    if (blob) audio_source_load_clip(&s, blob, assets);  // a failure leaves it not ready; the poll reports it
    return handle_array_add(&m->sources, &s);
}

AudioSourceHandle audio_source_from_clip_ref(AudioMixer* m, AssetSystem* assets, const BlobAssetRef* clip) {
    // A zero generation in the high 32 bits means no handle. The path lookup sends the reference
    // through the same deduplication as a path request.
    if ((u32)(clip->handle >> 32) == 0) return 0;
    const char* path = asset_get_path(assets, clip->handle);
    if (!path) return 0;
    return audio_source_from_clip(m, assets, path);
}

// The source points into the asset's bytes without copying them, so owns_data stays 0 and the data
// lives as long as the clip reference. Any failure returns 0 and leaves s untouched, with ready
// still 0.
b32 audio_source_load_clip(AudioSource* s, const AudioClipBlobAsset* clip, AssetSystem* assets) {
    u32 size = 0;
    const u8* bytes = (const u8*)asset_ref_data(assets, &clip->audio, &size);
    if (!bytes || size == 0) return 0;
    if (clip->file_format == AUDIO_FORMAT_QOA) {
        AudioQoaReader reader;
        if (!qoa_reader_init(&reader, bytes, size)) return 0;
        s->kind = AUDIO_SOURCE_QOA;
        s->sample_rate = reader.sample_rate;
        s->channels = reader.channels;
        s->frames = reader.samples;
        s->qoa_data = bytes;
        s->qoa_size = size;
    } else {
        AudioWavDesc wav;
        if (!audio_wav_parse(bytes, size, &wav)) return 0;
        s->kind = AUDIO_SOURCE_PCM;
        s->pcm = (const i16*)wav.data;
        s->frames = wav.frames;
        s->sample_rate = wav.sample_rate;
        s->channels = wav.channels;
    }
    s->ready = 1;
    s->owns_data = 0;
    return 1;
}

void audio_sources_poll(AudioMixer* m, AssetSystem* assets) {
    m->assets = assets;
    for (u32 i = 0; i < m->sources.count; ++i) {
        AudioSource* s = &m->sources.records[i];
        // Sources are skipped if they are already ready, have no clip, or their asset is still
        // loading.
        if (s->ready || !s->clip || !asset_is_ready(assets, s->clip)) continue;
        const AudioClipBlobAsset* blob = (const AudioClipBlobAsset*)asset_get_blob(assets, s->clip);
        b32 loaded = blob && audio_source_load_clip(s, blob, assets);
        // An undecodable clip never changes: one warning per source, not one per frame.
        if (loaded || s->warned) continue;
        s->warned = 1;
        if (!blob) LOG_WARN("engine", "audio: source asset failed to load");
        else LOG_WARN("engine", "audio: source asset produced no playable data");
    }
}

// The QOA bytes are not copied, so the caller's buffer must outlive the source. Room is checked
// before parsing, so a full pool fails without reading the bytes.
AudioSourceHandle audio_source_from_qoa(AudioMixer* m, const void* bytes, u32 size) {
    if (!bytes || size == 0) {
        LOG_ERROR("engine", "audio_source_from_qoa: empty qoa payload");
        return 0;
    }
    if (!audio_source_pool_has_room(m)) return 0;
    AudioQoaReader reader;
    if (!qoa_reader_init(&reader, bytes, size)) {
        LOG_ERROR("engine", "audio_source_from_qoa: not a qoa stream");
        return 0;
    }
    AudioSource s = {};
    s.kind = AUDIO_SOURCE_QOA;
    s.sample_rate = reader.sample_rate;
    s.channels = reader.channels;
    s.frames = reader.samples;
    s.qoa_data = (const u8*)bytes;
    s.qoa_size = size;
    s.refcount = 1;
    s.ready = 1;
    return handle_array_add(&m->sources, &s);
}

AudioSourceHandle audio_source_from_pcm(AudioMixer* m, const AudioWavDesc* desc, Allocator* a) {
    // Each frame needs 2 bytes per channel. For example, 2 channels x 1000 frames need 4000 bytes,
    // and a data_size below that is rejected.
    u64 bytes = (u64)desc->channels * desc->frames * 2;
    if (desc->channels == 0 || (bytes > 0 && !desc->data) || desc->data_size < bytes) {
        LOG_ERROR("engine", "audio_source_from_pcm: % channels x % frames of 16 bits need % bytes, the description holds %",
                  fa_u32(desc->channels), fa_u32(desc->frames), fa_u64(bytes), fa_u32(desc->data ? desc->data_size : 0));
        return 0;
    }
    if (!audio_source_pool_has_room(m)) return 0;
    // At least 16 bytes are allocated, so a zero-frame source still has a buffer. The source owns
    // the copy and frees it with a.
    i16* pcm = (i16*)allocator_alloc(a, KX_MAX(bytes, 16ull), 16, 1);
    if (bytes) memcpy(pcm, desc->data, bytes);
    AudioSource s = {};
    s.kind = AUDIO_SOURCE_PCM;
    s.sample_rate = desc->sample_rate;
    s.channels = desc->channels;
    s.frames = desc->frames;
    s.pcm = pcm;
    s.owns_data = 1;
    s.data_allocator = a;
    s.refcount = 1;
    s.ready = 1;
    return handle_array_add(&m->sources, &s);
}

AudioSourceHandle audio_source_stream(AudioMixer* m, const AudioStreamDesc* desc) {
    if (!audio_source_pool_has_room(m)) return 0;
    u32 channels = desc->channels ? desc->channels : 1;
    u32 frame = channels * 2;
    u64 capacity;
    u32 max_queued = 0;
    // In mode 1, latency frames are rate x latency, at least 1, and the ring holds twice that plus
    // one frame. For example, 48000 Hz, 0.05 s stereo gives 2400 frames, a 4801 x 4 = 19204-byte
    // ring and at most 2400 queued frames. Other modes round capacity_bytes down to whole frames,
    // so 1001 bytes for stereo become 1000.
    if (desc->capacity_mode == 1) {
        f64 latency = (f64)desc->sample_rate * (f64)desc->latency_seconds;
        u64 latency_frames = latency >= 1.0 ? (u64)latency : 1;
        capacity = (2 * latency_frames + 1) * frame;
        max_queued = (u32)KX_MIN(latency_frames, 0xFFFFFFFFull);
    } else {
        capacity = desc->capacity_bytes / frame * frame;
    }
    // The ring must hold more than one frame and at most 0x7FFFFFFF bytes.
    if (capacity <= frame || capacity > 0x7FFFFFFF) {
        LOG_ERROR("engine", "audio_source_stream: a ring of % bytes cannot hold frames of % bytes", fa_u64(capacity),
                  fa_u32(frame));
        return 0;
    }
    AudioSource s = {};
    s.kind = AUDIO_SOURCE_STREAM;
    s.sample_rate = desc->sample_rate;
    s.channels = channels;
    s.refcount = 1;
    s.ready = 1;
    s.data_allocator = desc->allocator;
    s.capacity_mode = desc->capacity_mode;
    s.max_queued_frames = max_queued;
    Allocator* a = desc->allocator ? desc->allocator : m->allocator;
    s.ring.data = (u8*)allocator_alloc(a, capacity, 16, 1);
    s.ring.capacity = (u32)capacity;
    s.ring.frame = frame;
    return handle_array_add(&m->sources, &s);
}

static AudioSource* audio_stream_get(AudioMixer* m, AudioSourceHandle h) {
    AudioSource* s = audio_source_get(m, h);
    // Returns null for any other source kind, so stream calls on PCM or QOA sources do nothing.
    return s && s->kind == AUDIO_SOURCE_STREAM ? s : nullptr;
}

void audio_stream_write(AudioMixer* m, AudioSourceHandle h, const void* bytes, u32 n) {
    AudioSource* s = audio_stream_get(m, h);
    if (s) ring_write(&s->ring, bytes, n);
}

u32 audio_stream_queued_frames(AudioMixer* m, AudioSourceHandle h) {
    AudioSource* s = audio_stream_get(m, h);
    // Queued bytes divided by the frame size give the frame count. For example, 4000 bytes of
    // stereo make 1000 frames.
    return s ? ring_count(&s->ring) / (s->channels * 2) : 0;
}

u32 audio_stream_free_bytes(AudioMixer* m, AudioSourceHandle h) {
    AudioSource* s = audio_stream_get(m, h);
    if (!s) return 0;
    i32 free_bytes = ring_free_space(&s->ring);
    // A negative free count is reported as 0.
    return free_bytes > 0 ? (u32)free_bytes : 0;
}
