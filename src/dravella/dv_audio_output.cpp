// The master-bus limiter, the capture tap and the level report, and the game-driven mix.
#include <math.h>
#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_audio.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_schedule.h"
#include "lib/audio_format.h"
#include "lib/format.h"
#include "lib/log.h"
#include "os/os_files.h"

void dv_audio_output_limiter(void* user, f32* s, u32 frame_count, u32 sample_rate) {
    DvAudioOutput* o = (DvAudioOutput*)user;
    if (!o->ring || sample_rate == 0) return;
    if (sample_rate != o->rate) {
        o->rate = sample_rate;
        o->attack = 1.0f - expf(-333.33334f / (f32)sample_rate);
        o->release = 1.0f - expf(-4.0f / (f32)sample_rate);
        f32 frames = floorf((f32)sample_rate * 0.006f + 0.5f);
        o->ring_frames = frames < 1.0f ? 1u : frames > 1023.0f ? 1023u : (u32)frames;
        o->ring_pos = 0;
        memset(o->ring, 0, sizeof(f32) * 2 * DV_AUDIO_LIMITER_RING);
    }
    const f32 attack = o->attack, release = o->release, makeup = o->makeup;
    f32 gain_db = o->gain_db, peak = o->peak, min_gain_db = o->min_gain_db;
    f64 sum_squares = o->sum_squares;
    u32 pos = o->ring_pos;
    const u32 ring_frames = o->ring_frames;
    f32* ring = o->ring;
    for (u32 i = 0; i < frame_count; ++i) {
        const f32 left = s[2 * i], right = s[2 * i + 1];
        const f32 x = fmaxf(fabsf(left), fabsf(right));
        f32 level = -120.0f, out = -120.0f;
        if (x > 1e-6f) {
            const f32 l = log2f(x);
            level = 6.0206f * l;
            const f32 k = 12.0412f * l;
            if (k < -58.0f) out = level;
            else if (k > 2.0f) out = 1.50515f * l - 10.5f;
            else out = level - (0.4530953f * l * l + 4.364935f * l + 10.512501f);
        }
        const f32 target = out - level;
        gain_db += (gain_db > target ? attack : release) * (target - gain_db);
        const f32 g = exp2f(gain_db * 0.1660964f) * makeup;
        f32* slot = ring + 2 * pos;
        const f32 dl = slot[0], dr = slot[1];
        slot[0] = left;
        slot[1] = right;
        if (++pos >= ring_frames) pos = 0;
        const f32 ol = g * dl, or_ = g * dr;
        s[2 * i] = ol;
        s[2 * i + 1] = or_;
        sum_squares += (f64)ol * ol + (f64)or_ * or_;
        peak = fmaxf(peak, fmaxf(fabsf(ol), fabsf(or_)));
        min_gain_db = fminf(min_gain_db, gain_db);
    }
    o->gain_db = gain_db;
    o->peak = peak;
    o->min_gain_db = min_gain_db;
    o->sum_squares = sum_squares;
    o->ring_pos = pos;
    o->frames += frame_count;

    if (o->capture_samples && o->capture_written < o->capture_total) {
        u32 n = o->capture_total - o->capture_written;
        if (n > 2 * frame_count) n = 2 * frame_count;
        i16* dst = o->capture_samples + o->capture_written;
        for (u32 i = 0; i < n; ++i) {
            f32 v = s[i];
            v = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
            if (v != v) v = 0.0f;
            dst[i] = (i16)(v * 32767.0f);
        }
        o->capture_written += n;
    }
}

b32 dv_audio_capture_start(DvAudio* audio, f32 seconds) {
    DvAudioOutput* o = &audio->output;
    const u32 rate = audio->mixer.sample_rate;
    if (o->capture_samples || rate == 0) return 0;
    if (!(seconds >= 1.0f)) seconds = 1.0f;
    if (seconds > 10.0f) seconds = 10.0f;
    const u32 total = (u32)((f64)seconds * rate) * 2;
    i16* buffer = (i16*)allocator_alloc(&audio->heap, (u64)total * sizeof(i16), 16, 1);
    if (!buffer) {
        LOG_ERROR("dv_audio", "no room for an audio recording of % samples", fa_u32(total));
        return 0;
    }
    o->capture_total = total;
    o->capture_written = 0;
    o->capture_samples = buffer;  // last: the tap starts writing once the buffer is published
    return 1;
}

void dv_audio_capture_finish(DvAudio* audio) {
    DvAudioOutput* o = &audio->output;
    if (!o->capture_samples || o->capture_written != o->capture_total) return;
    const u32 rate = o->rate ? o->rate : audio->mixer.sample_rate;
    AudioWavDesc desc = {};
    desc.format = 1;
    desc.channels = 2;
    desc.sample_rate = rate;
    desc.byte_rate = 4 * rate;
    desc.block_align = 4;
    desc.bits_per_sample = 16;
    desc.data = o->capture_samples;
    desc.data_size = o->capture_total * 2;
    desc.frames = o->capture_total / 2;
    o->capture_index += 1;
    char path[64] = "out/audio-capture-";
    u32 len = (u32)strlen(path);
    len += format_u64(o->capture_index, path + len);
    memcpy(path + len, ".wav", 5);
    AudioWavImage image = {};
    audio_wav_write(&image, &desc, &audio->heap);
    const b32 written = image.bytes && os_make_dirs("out") && os_write_file(path, image.bytes, image.size);
    if (!written) LOG_ERROR("dv_audio", "Could not write audio recording: %", fa_cstr(path));
    if (image.bytes) allocator_free(&audio->heap, image.bytes);
    i16* buffer = o->capture_samples;
    o->capture_samples = nullptr;
    o->capture_written = 0;
    o->capture_total = 0;
    allocator_free(&audio->heap, buffer);
}

void dv_audio_level_report(DvAudio* audio, f32 dt) {
    DvAudioOutput* o = &audio->output;
    audio->meter_elapsed += dt;
    if (audio->meter_elapsed < 1.0f) return;
    const f64 root = o->frames ? sqrt(o->sum_squares / (2.0 * (f64)o->frames)) : 0.0;
    audio->meter_rms_db = root > 1e-9 ? (f32)(6.0206 * log2(root)) : -180.0f;
    audio->meter_peak_db = o->peak > 1e-9f ? 6.0206f * log2f(o->peak) : -180.0f;
    audio->meter_compression_db = o->min_gain_db;
    o->sum_squares = 0.0;
    o->peak = 0.0f;
    o->min_gain_db = 0.0f;
    o->frames = 0;
    audio->meter_elapsed = 0.0f;
}

void dv_audio_capture_mix(EcsIter* it) {
    DvAudio* audio = (DvAudio*)it->singletons[0];
    AudioMixer* m = (AudioMixer*)it->singletons[1];
    AssetSystem* assets = (AssetSystem*)it->singletons[2];
    const DvClock* clock = (const DvClock*)it->singletons[3];
    if (!audio || !m) return;
    if (assets) audio_sources_poll(m, assets);
    if (audio->fixed_mix_frames > 0) audio_mix(m, clock ? clock->dt : 0.0f, audio->fixed_mix_frames);
}
