// The master-bus limiter, the capture tap and the level report, and the game-driven mix.
#include <emmintrin.h>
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

// The limiter works in three passes over sub-blocks of up to 256 frames: the gain each frame asks
// for (one log2 a frame, four frames at a time), the one serial step (the attack and release
// smoothing of the gain in dB), then the gain itself (one exp2 a frame), the look-ahead delay and
// the meter. log2 and exp2 are polynomial forms good to a few millionths of a decibel, far finer
// than the curve needs.
enum { DV_LIMITER_CHUNK = 256 };

// log2 of positive normal floats: exponent plus 2/ln2 x atanh((m - 1) / (m + 1)) of the mantissa.
static inline __m128 dv_log2_ps(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    const __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127)));
    const __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x7FFFFF)), _mm_set1_epi32(0x3F800000)));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 t = _mm_div_ps(_mm_sub_ps(m, one), _mm_add_ps(m, one));
    const __m128 t2 = _mm_mul_ps(t, t);
    __m128 p = _mm_set1_ps(1.0f / 9.0f);
    p = _mm_add_ps(_mm_mul_ps(p, t2), _mm_set1_ps(1.0f / 7.0f));
    p = _mm_add_ps(_mm_mul_ps(p, t2), _mm_set1_ps(1.0f / 5.0f));
    p = _mm_add_ps(_mm_mul_ps(p, t2), _mm_set1_ps(1.0f / 3.0f));
    p = _mm_add_ps(_mm_mul_ps(p, t2), one);
    return _mm_add_ps(e, _mm_mul_ps(_mm_mul_ps(p, t), _mm_set1_ps(2.8853900817779268f)));
}

// 2^y for y in about [-126, 126]: 2^floor(y) from the bits, 2^fraction from a degree-6 polynomial.
static inline __m128 dv_exp2_ps(__m128 y) {
    y = _mm_max_ps(y, _mm_set1_ps(-126.0f));
    __m128i n = _mm_cvttps_epi32(y);
    __m128 nf = _mm_cvtepi32_ps(n);
    const __m128 below = _mm_cmplt_ps(y, nf);  // truncation went up for negative fractions
    n = _mm_add_epi32(n, _mm_castps_si128(below));
    nf = _mm_sub_ps(nf, _mm_and_ps(below, _mm_set1_ps(1.0f)));
    const __m128 f = _mm_sub_ps(y, nf);
    __m128 p = _mm_set1_ps(1.5353362e-4f);
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(1.3398874e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(9.6184050e-3f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(5.5503406e-2f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(2.4022650e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(6.9314718e-1f));
    p = _mm_add_ps(_mm_mul_ps(p, f), _mm_set1_ps(1.0f));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
    return _mm_mul_ps(p, scale);
}

// The gain change in dB the static curve asks for at peak level x (threshold -14 dBFS, 4:1, 30 dB
// soft knee): 0 below -29 dBFS and for silence, level / 4 - 10.5 - level above +1 dBFS, and
// -0.0125 x (level + 29)^2 in the knee; with l = log2(x), level = 6.0206 x l.
static inline __m128 dv_limiter_target_ps(__m128 x) {
    const __m128 l = dv_log2_ps(_mm_max_ps(x, _mm_set1_ps(1e-30f)));
    const __m128 k = _mm_mul_ps(l, _mm_set1_ps(12.0412f));
    const __m128 knee = _mm_sub_ps(_mm_setzero_ps(),
                                   _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.4530953f), l), _mm_set1_ps(4.364935f)), l),
                                              _mm_set1_ps(10.512501f)));
    const __m128 above = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(1.50515f - 6.0206f), l), _mm_set1_ps(10.5f));
    const __m128 is_above = _mm_cmpgt_ps(k, _mm_set1_ps(2.0f));
    const __m128 is_knee = _mm_andnot_ps(is_above, _mm_cmpge_ps(k, _mm_set1_ps(-58.0f)));
    const __m128 audible = _mm_cmpgt_ps(x, _mm_set1_ps(1e-6f));
    const __m128 t = _mm_or_ps(_mm_and_ps(is_above, above), _mm_and_ps(is_knee, knee));
    return _mm_and_ps(audible, t);
}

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
    // One step of the smoothing: toward the target by `attack` when more reduction is needed, else
    // by `release`. Written as the smaller of the two candidates, which is the same choice (attack
    // is the larger rate) with no branch in the serial chain.
    const f32 attack = o->attack, release = o->release;
    const __m128 va = _mm_set1_ps(attack), vr = _mm_set1_ps(release);
    const f32 keep_a = 1.0f - attack, keep_r = 1.0f - release;
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 to_exp = _mm_set1_ps(0.1660964f), makeup = _mm_set1_ps(o->makeup);
    f32 gain_db = o->gain_db;
    u32 pos = o->ring_pos;
    const u32 ring_frames = o->ring_frames;
    f32* ring = o->ring;
    __m128 peak = _mm_set1_ps(o->peak), min_gain = _mm_set1_ps(o->min_gain_db);
    __m128d sum_lo = _mm_setzero_pd(), sum_hi = _mm_setzero_pd();

    alignas(16) f32 at[DV_LIMITER_CHUNK], rt[DV_LIMITER_CHUNK], gains[DV_LIMITER_CHUNK];
    alignas(16) f32 delayed[2 * DV_LIMITER_CHUNK];
    for (u32 base = 0; base < frame_count; base += DV_LIMITER_CHUNK) {
        const u32 n = frame_count - base < (u32)DV_LIMITER_CHUNK ? frame_count - base : (u32)DV_LIMITER_CHUNK;
        const u32 n4 = (n + 3) & ~3u;  // the last group of four is padded with silence
        f32* block = s + 2 * (size_t)base;
        // 1. What each frame asks for.
        for (u32 i = 0; i < n4; i += 4) {
            alignas(16) f32 pad[8] = {};
            const f32* src = block + 2 * i;
            if (i + 4 > n) {
                memcpy(pad, src, sizeof(f32) * 2 * (n - i));
                src = pad;
            }
            const __m128 v0 = _mm_loadu_ps(src), v1 = _mm_loadu_ps(src + 4);
            const __m128 left = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 right = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 t = dv_limiter_target_ps(_mm_max_ps(_mm_and_ps(left, abs_mask), _mm_and_ps(right, abs_mask)));
            _mm_store_ps(at + i, _mm_mul_ps(va, t));
            _mm_store_ps(rt + i, _mm_mul_ps(vr, t));
        }
        // 2. The smoothing, two frames a step. One step is the smaller of two lines in the gain
        // before it; two steps composed are the smallest of three (attack twice, one of each,
        // release twice), whose offsets do not depend on the gain. So the chain from one pair to
        // the next is a multiply, an add and two minimums, and the first frame of the pair is
        // worked out beside it.
        __m128 g = _mm_set_ss(gain_db);
        const __m128 ka = _mm_set_ss(keep_a), kr = _mm_set_ss(keep_r);
        const __m128 kaa = _mm_set_ss(keep_a * keep_a), kar = _mm_set_ss(keep_a * keep_r), krr = _mm_set_ss(keep_r * keep_r);
        u32 i = 0;
        for (; i + 2 <= n; i += 2) {
            const __m128 a1 = _mm_load_ss(at + i), r1 = _mm_load_ss(rt + i);
            const __m128 a2 = _mm_load_ss(at + i + 1), r2 = _mm_load_ss(rt + i + 1);
            const __m128 c_aa = _mm_add_ss(_mm_mul_ss(ka, a1), a2);
            const __m128 c_ar = _mm_min_ss(_mm_add_ss(_mm_mul_ss(kr, a1), r2), _mm_add_ss(_mm_mul_ss(ka, r1), a2));
            const __m128 c_rr = _mm_add_ss(_mm_mul_ss(kr, r1), r2);
            const __m128 g1 = _mm_min_ss(_mm_add_ss(_mm_mul_ss(g, ka), a1), _mm_add_ss(_mm_mul_ss(g, kr), r1));
            _mm_store_ss(gains + i, g1);
            g = _mm_min_ss(_mm_min_ss(_mm_add_ss(_mm_mul_ss(g, kaa), c_aa), _mm_add_ss(_mm_mul_ss(g, kar), c_ar)),
                           _mm_add_ss(_mm_mul_ss(g, krr), c_rr));
            _mm_store_ss(gains + i + 1, g);
        }
        if (i < n) {
            g = _mm_min_ss(_mm_add_ss(_mm_mul_ss(g, ka), _mm_load_ss(at + i)), _mm_add_ss(_mm_mul_ss(g, kr), _mm_load_ss(rt + i)));
            _mm_store_ss(gains + i, g);
        }
        gain_db = _mm_cvtss_f32(g);
        for (u32 i = n; i < n4; ++i) gains[i] = gain_db;
        // 3. The look-ahead: each frame leaves the ring as the current one enters it. Done a run
        // of frames at a time up to the ring's end: the run's old frames are read out, then the
        // run's new ones written over them (each slot of a run is visited once).
        for (u32 i = 0; i < n;) {
            const u32 left = ring_frames - pos, run = n - i < left ? n - i : left;
            memcpy(delayed + 2 * i, ring + 2 * pos, sizeof(f32) * 2 * run);
            memcpy(ring + 2 * pos, block + 2 * i, sizeof(f32) * 2 * run);
            i += run;
            pos += run;
            if (pos >= ring_frames) pos = 0;
        }
        for (u32 i = 2 * n; i < 2 * n4; ++i) delayed[i] = 0.0f;
        // 4. Gain, output and meter, four frames at a time.
        for (u32 i = 0; i < n4; i += 4) {
            const __m128 gdb = _mm_load_ps(gains + i);
            min_gain = _mm_min_ps(min_gain, gdb);
            const __m128 g = _mm_mul_ps(dv_exp2_ps(_mm_mul_ps(gdb, to_exp)), makeup);
            const __m128 o0 = _mm_mul_ps(_mm_load_ps(delayed + 2 * i), _mm_unpacklo_ps(g, g));
            const __m128 o1 = _mm_mul_ps(_mm_load_ps(delayed + 2 * i + 4), _mm_unpackhi_ps(g, g));
            peak = _mm_max_ps(peak, _mm_max_ps(_mm_and_ps(o0, abs_mask), _mm_and_ps(o1, abs_mask)));
            const __m128d a0 = _mm_cvtps_pd(o0), a1 = _mm_cvtps_pd(_mm_movehl_ps(o0, o0));
            const __m128d b0 = _mm_cvtps_pd(o1), b1 = _mm_cvtps_pd(_mm_movehl_ps(o1, o1));
            sum_lo = _mm_add_pd(sum_lo, _mm_add_pd(_mm_mul_pd(a0, a0), _mm_mul_pd(a1, a1)));
            sum_hi = _mm_add_pd(sum_hi, _mm_add_pd(_mm_mul_pd(b0, b0), _mm_mul_pd(b1, b1)));
            if (i + 4 <= n) {
                _mm_storeu_ps(block + 2 * i, o0);
                _mm_storeu_ps(block + 2 * i + 4, o1);
            } else {
                alignas(16) f32 out[8];
                _mm_store_ps(out, o0);
                _mm_store_ps(out + 4, o1);
                memcpy(block + 2 * i, out, sizeof(f32) * 2 * (n - i));
            }
        }
    }
    alignas(16) f32 lanes[4];
    _mm_store_ps(lanes, peak);
    o->peak = fmaxf(fmaxf(lanes[0], lanes[1]), fmaxf(lanes[2], lanes[3]));
    _mm_store_ps(lanes, min_gain);
    o->min_gain_db = fminf(fminf(lanes[0], lanes[1]), fminf(lanes[2], lanes[3]));
    alignas(16) f64 sums[2];
    _mm_store_pd(sums, _mm_add_pd(sum_lo, sum_hi));
    o->sum_squares += sums[0] + sums[1];
    o->gain_db = gain_db;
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
    if (!o->capture_samples || o->capture_lent || o->capture_written != o->capture_total) return;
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
    // The first number not yet used in "out/", so that a new run never overwrites an older take.
    char path[64];
    for (u32 tries = 0; tries < 100000; ++tries) {
        o->capture_index += 1;
        memcpy(path, "out/audio-capture-", 19);
        u32 len = 18;
        len += format_u64(o->capture_index, path + len);
        memcpy(path + len, ".wav", 5);
        if (!os_file_exists(path)) break;
    }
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

b32 dv_audio_capture_lend(DvAudio* audio, i16* buffer, u32 total) {
    DvAudioOutput* o = &audio->output;
    if (o->capture_samples || !buffer || total == 0) return 0;
    o->capture_lent = 1;
    o->capture_total = total;
    o->capture_written = 0;
    o->capture_samples = buffer;  // last, as above
    return 1;
}

u32 dv_audio_capture_take_back(DvAudio* audio) {
    DvAudioOutput* o = &audio->output;
    if (!o->capture_samples || !o->capture_lent) return 0;
    const u32 written = o->capture_written;
    o->capture_samples = nullptr;
    o->capture_lent = 0;
    o->capture_written = 0;
    o->capture_total = 0;
    return written;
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
