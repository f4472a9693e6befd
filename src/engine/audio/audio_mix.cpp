// The rendering half of the mixer: one block of every chosen voice into its bus, bus gains,
// fades and effects, the master sum, the soft clipper, and the hand-over to the OS output.
#include <emmintrin.h>
#include <math.h>
#include <string.h>
#include <xmmintrin.h>

#include "engine/audio/audio_mixer.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_audio.h"

static const f32 k_pi = 3.14159265358979f;
static const f32 k_s16_scale = 1.0f / 32768.0f;
enum { AUDIO_TAP_CHUNK = 1024 };  // source frames turned into floats at a time (8 KiB of stack)

static f32 fade_t(const AudioFade* f, f64 time) {
    f64 span = f->end - f->start;
    return span > 0 ? (f32)((time - f->start) / span) : 1.0f;
}

// ---------------------------------------------------------------------------------------------
// Sampling

// Tap index mapped into the data: wrapped when looping, else clamped; 0 without data.
static i64 tap_index(i64 i, i64 frames, b32 loop) {
    if (frames <= 0) return 0;
    if (loop) return ((i % frames) + frames) % frames;
    return i < 0 ? 0 : (i >= frames ? frames - 1 : i);
}

static f32 catmull_rom(f32 y0, f32 y1, f32 y2, f32 y3, f32 t) {
    f32 a = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
    f32 b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    f32 c = 0.5f * (y2 - y0);
    return ((a * t + b) * t + c) * t + y1;
}

static f32 pcm16_sample(const i16* samples, u32 channels, i64 frames, i64 k, f32 t, u32 channel, b32 loop) {
    if (k >= 1 && k + 2 < frames) {  // every tap inside the data: no mapping
        const i16* p = samples + (u64)(k - 1) * channels + channel;
        return catmull_rom((f32)p[0] * k_s16_scale, (f32)p[channels] * k_s16_scale, (f32)p[2 * channels] * k_s16_scale,
                           (f32)p[3 * channels] * k_s16_scale, t);
    }
    f32 y[4];
    for (int i = 0; i < 4; ++i) {
        i64 tap = tap_index(k - 1 + i, frames, loop);
        y[i] = (f32)samples[(u64)tap * channels + channel] * k_s16_scale;
    }
    return catmull_rom(y[0], y[1], y[2], y[3], t);
}

f32 audio_sample_pcm16(const i16* samples, u32 channels, i32 frames, i32 index, f32 fraction, u32 channel, b32 loop) {
    return pcm16_sample(samples, channels, frames, index, fraction, channel, loop);
}

// ---------------------------------------------------------------------------------------------
// QOA voice decoder

static void qoa_voice_mark_damaged(AudioQoaVoiceDecoder* d) {
    d->damaged = 1;
    LOG_WARN("engine", "audio_qoa_voice_ensure: QOA frame % of % cannot be decoded; the clip ends at sample %",
             fa_u32(d->reader.frame_index), fa_u32(d->reader.frame_count), fa_u32(d->window_first + d->decoded));
}

void audio_qoa_voice_decode_next(AudioQoaVoiceDecoder* d, u32 channels) {
    d->decoded = qoa_reader_decode_next(&d->reader, d->window + AUDIO_QOA_HISTORY_FRAMES * channels, QOA_FRAME_SAMPLES);
}

void audio_qoa_voice_seek(AudioQoaVoiceDecoder* d, u32 channels, u32 qoa_frame) {
    b32 ok = qoa_reader_seek_frame(&d->reader, qoa_frame);
    memset(d->window, 0, (u64)AUDIO_QOA_HISTORY_FRAMES * channels * sizeof(i16));
    d->decoded = 0;
    d->history = 0;
    if (ok) audio_qoa_voice_decode_next(d, channels);
    d->window_first = qoa_frame * QOA_FRAME_SAMPLES;
    d->valid = 1;
    if (d->decoded == 0 && !d->damaged) qoa_voice_mark_damaged(d);
}

static void qoa_voice_ensure(AudioQoaVoiceDecoder* d, u32 channels, i64 frames, b32 loop, i64 k) {
    if (d->damaged) return;
    // The frames just before the decoded frame are served from the history, so the cubic's taps
    // across a frame boundary do not send the window back and forth between two frames.
    if (d->valid && k >= (i64)d->window_first - d->history &&
        k < (i64)d->window_first + d->decoded + QOA_FRAME_SAMPLES) {
        while (k >= (i64)d->window_first + d->decoded) {
            if ((i64)d->window_first + d->decoded < frames) {
                // History slot h holds frame window_first - 4 + h: after the advance that is window
                // slot decoded + h of the frame being replaced (its history when decoded < 4).
                i16* w = d->window;
                u32 previous = d->decoded;
                for (u32 h = 0; h < AUDIO_QOA_HISTORY_FRAMES; ++h)
                    for (u32 c = 0; c < channels; ++c) w[h * channels + c] = w[(previous + h) * channels + c];
                d->history = KX_MIN(previous + d->history, (u32)AUDIO_QOA_HISTORY_FRAMES);
                audio_qoa_voice_decode_next(d, channels);
                d->window_first += previous;
                if (d->decoded == 0) {
                    qoa_voice_mark_damaged(d);
                    return;
                }
            } else {
                if (loop) audio_qoa_voice_seek(d, channels, 0);
                return;
            }
        }
        return;
    }
    audio_qoa_voice_seek(d, channels, (u32)(k / QOA_FRAME_SAMPLES));
}

void audio_qoa_voice_ensure(AudioQoaVoiceDecoder* d, u32 channels, i32 frames, b32 loop, i32 index) {
    qoa_voice_ensure(d, channels, frames, loop, index);
}

// Frame k (inside the clip) of the window, decoding what it needs.
static const i16* qoa_window_frame(AudioQoaVoiceDecoder* d, u32 channels, i64 frames, i64 k, b32 loop) {
    qoa_voice_ensure(d, channels, frames, loop, k);
    i64 slot = k - (i64)d->window_first + AUDIO_QOA_HISTORY_FRAMES;
    slot = slot < 0 ? 0 : (slot > AUDIO_QOA_WINDOW_FRAMES - 1 ? AUDIO_QOA_WINDOW_FRAMES - 1 : slot);
    return d->window + (u64)slot * channels;
}

// Copies the clip's first frames (or its last ones) through the window, once each; a clip found
// damaged on the way keeps reading through the window, which ends it where it broke.
static void qoa_voice_fill_edge(AudioQoaVoiceDecoder* d, u32 channels, i64 frames, b32 loop, b32 tail) {
    i64 first = tail ? KX_MAX(frames - AUDIO_QOA_EDGE_FRAMES, (i64)0) : 0;
    i64 end = tail ? frames : KX_MIN(frames, (i64)AUDIO_QOA_EDGE_FRAMES);
    for (i64 k = first; k < end; ++k) {
        const i16* w = qoa_window_frame(d, channels, frames, k, loop);
        if (d->damaged) return;
        memcpy(d->edges + (u64)(tail ? AUDIO_QOA_EDGE_FRAMES + k - (frames - AUDIO_QOA_EDGE_FRAMES) : k) * channels, w,
               channels * sizeof(i16));
    }
    d->edges_ready |= tail ? 2u : 1u;
}

static f32 qoa_frame_sample(AudioQoaVoiceDecoder* d, u32 channels, i64 frames, i64 k, u32 channel, b32 loop) {
    k = tap_index(k, frames, loop);
    if (!d->damaged && frames > 0) {
        b32 tail = k >= frames - AUDIO_QOA_EDGE_FRAMES;
        if (tail || k < AUDIO_QOA_EDGE_FRAMES) {
            u32 bit = tail ? 2u : 1u;
            if (!(d->edges_ready & bit)) qoa_voice_fill_edge(d, channels, frames, loop, tail);
            i64 slot = tail ? AUDIO_QOA_EDGE_FRAMES + k - (frames - AUDIO_QOA_EDGE_FRAMES) : k;
            if (d->edges_ready & bit) return (f32)d->edges[(u64)slot * channels + channel] * k_s16_scale;
        }
    }
    return (f32)qoa_window_frame(d, channels, frames, k, loop)[channel] * k_s16_scale;
}

static f32 qoa_sample(AudioQoaVoiceDecoder* d, u32 channels, i64 frames, i64 k, f32 t, u32 channel, b32 loop) {
    i64 first = (i64)d->window_first;
    // Every tap inside the decoded frame: read the window directly.
    if (d->valid && !d->damaged && k >= 1 && k + 2 < frames && k - 1 >= first && k + 2 < first + d->decoded) {
        const i16* p = d->window + (u64)(k - 1 - first + AUDIO_QOA_HISTORY_FRAMES) * channels + channel;
        return catmull_rom((f32)p[0] * k_s16_scale, (f32)p[channels] * k_s16_scale, (f32)p[2 * channels] * k_s16_scale,
                           (f32)p[3 * channels] * k_s16_scale, t);
    }
    f32 y[4];
    for (int i = 0; i < 4; ++i) y[i] = qoa_frame_sample(d, channels, frames, k - 1 + i, channel, loop);
    return catmull_rom(y[0], y[1], y[2], y[3], t);
}

f32 audio_qoa_voice_frame_sample(AudioQoaVoiceDecoder* d, u32 channels, i32 frames, i32 index, u32 channel, b32 loop) {
    return qoa_frame_sample(d, channels, frames, index, channel, loop);
}

f32 audio_qoa_voice_sample(AudioQoaVoiceDecoder* d, u32 channels, i32 frames, i32 index, f32 fraction, u32 channel, b32 loop) {
    return qoa_sample(d, channels, frames, index, fraction, channel, loop);
}

// ---------------------------------------------------------------------------------------------
// Gains

static f32 voice_attenuation(const AudioMixer* m, const AudioVoice* v, f32* out_distance) {
    f32 d[3] = {v->position3[0] - m->listener_position[0], v->position3[1] - m->listener_position[1],
                v->position3[2] - m->listener_position[2]};
    f32 dist = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    *out_distance = dist;
    f32 lo = v->min_distance, hi = v->max_distance;
    if (v->atten == AUDIO_ATTEN_NONE || lo >= hi) return 1.0f;
    f32 c = KX_MIN(KX_MAX(dist, lo), hi);
    f32 g;
    if (v->atten == AUDIO_ATTEN_LINEAR) g = 1.0f - 1.0f * (c - lo) / (hi - lo);
    else if (v->atten == AUDIO_ATTEN_EXP) g = powf(c / lo, -1.0f);
    else g = lo / (lo + 1.0f * (c - lo));
    return g * KX_MAX(1.0f - dist / hi, 0.0f);
}

static void voice_targets(const AudioMixer* m, AudioVoice* v, f32 g, f32 dist) {
    if (!v->spatial) {
        f32 angle = v->pan * k_pi / 4 + k_pi / 4;
        v->target_l = cosf(angle) * g;
        v->target_r = sinf(angle) * g;
        return;
    }
    if (dist <= 0.00001f) {
        v->target_l = v->target_r = g;
        return;
    }
    f32 dir[3];
    for (int i = 0; i < 3; ++i) dir[i] = (v->position3[i] - m->listener_position[i]) / dist;
    const f32* f = m->listener_forward;
    const f32* u = m->listener_up;
    f32 right[3] = {f[1] * u[2] - f[2] * u[1], f[2] * u[0] - f[0] * u[2], f[0] * u[1] - f[1] * u[0]};
    f32 len = sqrtf(right[0] * right[0] + right[1] * right[1] + right[2] * right[2]);
    for (int i = 0; i < 3; ++i) right[i] = len > 0 ? right[i] / len : 0.0f;
    f32 p = right[0] * dir[0] + right[1] * dir[1] + right[2] * dir[2];
    v->target_l = (0.2f + 0.8f * (1.0f - p) / 2.0f) * g;
    v->target_r = (0.2f + 0.8f * (1.0f + p) / 2.0f) * g;
}

struct AudioReleaseList {
    AudioVoiceHandle* items;
    u32 count;
};

static void gain_pass(AudioMixer* m, AudioReleaseList* release) {
    for (u32 i = 0; i < m->voices.count; ++i) {
        AudioVoice* v = &m->voices.records[i];
        f32 state_gain = 1.0f;
        if (v->state == AUDIO_VOICE_STOPPING || v->state == AUDIO_VOICE_PAUSING) {
            AudioFade* f = &v->state_fade;
            if (!f->active) {
                state_gain = f->to;
            } else if (m->time >= f->end) {
                state_gain = f->to;
                f->active = 0;
                if (v->state == AUDIO_VOICE_PAUSING) v->state = AUDIO_VOICE_PAUSED;
                else release->items[release->count++] = audio_handle_at(&m->voices, i);
            } else {
                state_gain = f->from + f->delta * fade_t(f, m->time);
            }
        }
        if (v->volume_fade.active) {
            AudioFade* f = &v->volume_fade;
            if (m->time >= f->end) {
                v->volume = f->to;
                f->active = 0;
            } else {
                v->volume = f->from + f->delta * fade_t(f, m->time);
            }
        }
        f32 dist = 0;
        f32 a = v->spatial ? voice_attenuation(m, v, &dist) : 1.0f;
        v->attenuation = a;
        v->effective_gain = m->bus_gain[v->bus] * v->volume * state_gain * a;
        voice_targets(m, v, state_gain * v->volume * a, dist);
    }
}

static void bus_gains(AudioMixer* m) {
    for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) {
        AudioFade* f = &m->bus_fade[b];
        if (!f->active) {
            m->bus_gain[b] = m->bus_target[b];
        } else if (m->time >= f->end) {
            m->bus_gain[b] = f->to;
            f->active = 0;
        } else {
            m->bus_gain[b] = f->from + f->delta * fade_t(f, m->time);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Selection

static b32 voice_better(const AudioVoice* a, const AudioVoice* b) {
    return a->effective_gain > b->effective_gain || (a->effective_gain == b->effective_gain && a->play_serial < b->play_serial);
}

static void voice_wrap(u64* position, u64 frames) {
    u64 length = frames << 32;
    while (*position >= length) *position -= length;
}

u32 audio_select_voices(AudioMixer* m, u32 n) {
    if (m->mix_list_capacity < m->voices.capacity) {
        u64 bytes = (u64)m->voices.capacity * sizeof(u32);
        m->mix_list = (u32*)(m->mix_list ? allocator_realloc(m->allocator, m->mix_list, bytes, 1)
                                          : allocator_alloc(m->allocator, bytes, 16, 1));
        m->mix_list_capacity = m->voices.capacity;
    }
    TempScope scope;
    temp_begin(&scope, tctx_scratch(m->allocator));
    u32* candidates = (u32*)arena_alloc(scope.arena, (u64)KX_MAX(m->voices.count, 1u) * sizeof(u32), 16, 0);
    u32 count = 0;
    for (u32 i = 0; i < m->voices.count; ++i)
        if (m->voices.records[i].state != AUDIO_VOICE_PAUSED) candidates[count++] = i;
    u32 k = KX_MIN(m->max_mixed_voices, count);
    for (u32 i = 0; i < k; ++i) {
        u32 best = i;
        for (u32 j = i + 1; j < count; ++j)
            if (voice_better(&m->voices.records[candidates[j]], &m->voices.records[candidates[best]])) best = j;
        u32 t = candidates[i];
        candidates[i] = candidates[best];
        candidates[best] = t;
        m->mix_list[i] = candidates[i];
    }
    for (u32 i = k; i < count; ++i) {
        AudioVoice* v = &m->voices.records[candidates[i]];
        if (v->cull == AUDIO_CULL_STOP) {
            v->state = AUDIO_VOICE_STOPPING;
            v->state_fade = AudioFade{1, 0, -1, m->time, m->time, 1};
        } else if (v->cull == AUDIO_CULL_KEEP_TIME) {
            AudioSource* s = audio_source_get(m, v->source);
            if (s && s->ready && s->frames) {
                v->position += (u64)n * v->step;
                if (v->loop) voice_wrap(&v->position, s->frames);
                v->frames_rendered += n;
            }
        }
    }
    temp_end(&scope);
    return k;
}

// ---------------------------------------------------------------------------------------------
// Rendering

// A voice's gains ramp linearly over the block from where the last block left them: frame j plays
// at start + (target - start) / n x (j + 1), computed afresh for every frame rather than summed
// frame after frame, so that any stretch of frames renders on its own, several frames at a time,
// to the same bits as frame by frame.

// catmull_rom lane by lane, operation for operation, so each lane's result is the same bits.
static inline __m128 cubic_ps(__m128 y0, __m128 y1, __m128 y2, __m128 y3, __m128 t) {
    const __m128 c05 = _mm_set1_ps(0.5f), c15 = _mm_set1_ps(1.5f), c2 = _mm_set1_ps(2.0f), c25 = _mm_set1_ps(2.5f);
    __m128 a = _mm_add_ps(_mm_mul_ps(c15, _mm_sub_ps(y1, y2)), _mm_mul_ps(c05, _mm_sub_ps(y3, y0)));
    __m128 b = _mm_sub_ps(_mm_add_ps(_mm_sub_ps(y0, _mm_mul_ps(c25, y1)), _mm_mul_ps(c2, y2)), _mm_mul_ps(c05, y3));
    __m128 c = _mm_mul_ps(c05, _mm_sub_ps(y2, y0));
    return _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(a, t), b), t), c), t), y1);
}

// Samples of 16 bits as floats (the same scaling as the taps of the frame-by-frame loop).
static void convert_pcm16(const i16* in, f32* out, u32 count) {
    const __m128 scale = _mm_set1_ps(k_s16_scale);
    u32 i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i raw = _mm_loadu_si128((const __m128i*)(in + i));
        _mm_store_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(raw, raw), 16)), scale));
        _mm_store_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(raw, raw), 16)), scale));
    }
    for (; i < count; ++i) out[i] = (f32)in[i] * k_s16_scale;
}

static inline f32 frame_fraction(u64 position) { return (f32)(u32)position * (1.0f / 4294967296.0f); }

// frame_fraction of four unsigned 32-bit fractions: the halves convert exactly and their sum
// rounds once, as the direct conversion does.
static inline __m128 fractions_ps(__m128i f) {
    __m128 high = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(f, 16)), _mm_set1_ps(65536.0f));
    __m128 low = _mm_cvtepi32_ps(_mm_and_si128(f, _mm_set1_epi32(0xFFFF)));
    return _mm_mul_ps(_mm_add_ps(high, low), _mm_set1_ps(1.0f / 4294967296.0f));
}

// The common stretch of a PCM voice, every tap inside the data: the same arithmetic as the general
// loop without its per-frame checks. Returns the frames rendered; the general loop does the rest.
static u32 render_pcm_run(AudioVoice* v, const AudioSource* s, f32* bus, u32 n, f32 g0l, f32 g0r, f32 dl, f32 dr) {
    const i16* pcm = s->pcm;
    const u64 ch = s->channels;
    const u64 frames = s->frames;
    const u64 step = v->step;
    const b32 loop = v->loop;
    u64 position = v->position;
    f32 L = v->last_l, R = v->last_r;
    u32 j = 0;
    if (ch == 2) {
        // Stereo. The frames whose taps all lie inside the data come first and in a row (positions
        // only grow there, no wrap): their count is worked out once. Their source frames are turned
        // into floats a chunk at a time (each is a tap of about four output frames), then the
        // output frames are rendered two at a time: lanes (L, R) of one frame, then of the next.
        u32 run = 0;
        const u64 limit = frames > 2 ? (frames - 2) << 32 : 0;  // whole + 2 < frames
        if (position >> 32 >= 1 && position < limit) {
            u64 left = step ? (limit - position + step - 1) / step : n;
            run = (u32)KX_MIN(left, (u64)n);
        }
        const __m128 start = _mm_setr_ps(g0l, g0r, g0l, g0r), ramp = _mm_setr_ps(dl, dr, dl, dr), two = _mm_set1_ps(2.0f);
        alignas(16) f32 taps[2 * AUDIO_TAP_CHUNK];
        __m128 out = _mm_setr_ps(0, 0, L, R);
        while (j < run) {
            const u64 first = (position >> 32) - 1;
            const u64 span = KX_MIN((u64)AUDIO_TAP_CHUNK, frames - first);
            const u64 chunk_limit = (first + span - 2) << 32;  // taps inside the chunk
            u64 fit = step ? (chunk_limit - position + step - 1) / step : run - j;
            const u32 end = j + (u32)KX_MIN(fit, (u64)(run - j));
            const u64 used = ((position + (u64)(end - j - 1) * step) >> 32) + 3 - first;  // source frames the chunk reads
            convert_pcm16(pcm + first * 2, taps, (u32)used * 2);
            __m128 counts = _mm_setr_ps((f32)(j + 1), (f32)(j + 1), (f32)(j + 2), (f32)(j + 2));
            // The fractions of the pair's positions (the low 32 bits, which wrap as the positions
            // carry), each lane's twice: lanes of the first frame, then of the second.
            const u32 f0 = (u32)position, f1 = (u32)(position + step);
            __m128i fractions = _mm_setr_epi32((i32)f0, (i32)f0, (i32)f1, (i32)f1);
            const __m128i pair_step = _mm_set1_epi32((i32)(u32)(2 * step));
            for (; j + 1 < end; j += 2) {
                u64 p0 = position, p1 = p0 + step;
                const f32* q0 = taps + ((p0 >> 32) - 1 - first) * 2;
                const f32* q1 = taps + ((p1 >> 32) - 1 - first) * 2;
                __m128 lo0 = _mm_loadu_ps(q0), hi0 = _mm_loadu_ps(q0 + 4), lo1 = _mm_loadu_ps(q1), hi1 = _mm_loadu_ps(q1 + 4);
                __m128 t = fractions_ps(fractions);
                fractions = _mm_add_epi32(fractions, pair_step);
                out = cubic_ps(_mm_movelh_ps(lo0, lo1), _mm_movehl_ps(lo1, lo0), _mm_movelh_ps(hi0, hi1), _mm_movehl_ps(hi1, hi0), t);
                __m128 gains = _mm_add_ps(start, _mm_mul_ps(ramp, counts));
                counts = _mm_add_ps(counts, two);
                _mm_storeu_ps(bus + 2 * j, _mm_add_ps(_mm_loadu_ps(bus + 2 * j), _mm_mul_ps(gains, out)));
                position = p1 + step;
            }
            if (j < end) {  // an odd frame
                const f32* q = taps + ((position >> 32) - 1 - first) * 2;
                __m128 lo = _mm_loadu_ps(q), hi = _mm_loadu_ps(q + 4);
                __m128 one = cubic_ps(lo, _mm_movehl_ps(lo, lo), hi, _mm_movehl_ps(hi, hi), _mm_set1_ps(frame_fraction(position)));
                __m128 gains = _mm_add_ps(start, _mm_mul_ps(ramp, _mm_set1_ps((f32)(j + 1))));
                __m128 dst = _mm_loadl_pi(_mm_setzero_ps(), (const __m64*)(bus + 2 * j));
                _mm_storel_pi((__m64*)(bus + 2 * j), _mm_add_ps(dst, _mm_mul_ps(gains, one)));
                out = _mm_movelh_ps(one, one);
                position += step;
                ++j;
            }
        }
        alignas(16) f32 lanes[4];
        _mm_store_ps(lanes, out);
        L = lanes[2];
        R = lanes[3];
        if (loop) voice_wrap(&position, frames);
    } else {
        for (; j < n; ++j) {
            u64 whole = position >> 32;
            if (whole < 1 || whole + 2 >= frames) break;
            f32 t = frame_fraction(position);
            const i16* p = pcm + (whole - 1) * ch;
            L = catmull_rom((f32)p[0] * k_s16_scale, (f32)p[ch] * k_s16_scale, (f32)p[2 * ch] * k_s16_scale,
                            (f32)p[3 * ch] * k_s16_scale, t);
            R = ch >= 2 ? catmull_rom((f32)p[1] * k_s16_scale, (f32)p[ch + 1] * k_s16_scale, (f32)p[2 * ch + 1] * k_s16_scale,
                                      (f32)p[3 * ch + 1] * k_s16_scale, t)
                        : L;
            position += step;
            if (loop) voice_wrap(&position, frames);
            f32 count = (f32)(j + 1);
            bus[2 * j] += (g0l + dl * count) * L;
            bus[2 * j + 1] += (g0r + dr * count) * R;
        }
    }
    v->position = position;
    v->frames_rendered += j;
    v->last_l = L;
    v->last_r = R;
    return j;
}

static void render_voice(AudioMixer* m, AudioVoice* v, u32 n, AudioReleaseList* release, AudioVoiceHandle handle) {
    AudioSource* s = audio_source_get(m, v->source);
    if (!s || !s->ready || (s->kind != AUDIO_SOURCE_STREAM && s->frames == 0)) {
        v->gain_l = v->target_l;
        v->gain_r = v->target_r;
        return;
    }
    if (!v->bound) audio_voice_bind_source(m, v, s);
    f32* bus = m->bus_buffers[v->bus];
    const f32 g0l = v->gain_l, g0r = v->gain_r;
    const f32 dl = (v->target_l - g0l) / (f32)n;
    const f32 dr = (v->target_r - g0r) / (f32)n;
    u32 channels = s->channels;
    i64 frames = s->frames;
    AudioQoaVoiceDecoder* qoa = s->kind == AUDIO_SOURCE_QOA ? v->qoa_decoder : nullptr;
    u32 j = s->kind == AUDIO_SOURCE_PCM ? render_pcm_run(v, s, bus, n, g0l, g0r, dl, dr) : 0;
    for (; j < n; ++j) {
        u64 whole = v->position >> 32;
        f32 t = (f32)(u32)v->position * (1.0f / 4294967296.0f);
        f32 L = 0, R = 0;
        if (s->kind == AUDIO_SOURCE_STREAM) {
            if (ring_read_frames(&s->ring, channels, (f32)whole + t, &L, &R)) {
                v->last_l = L;
                v->last_r = R;
                v->position += v->step;
                v->frames_rendered += 1;
                v->fading_end = 0;
            } else {
                L = R = 0;
            }
        } else {
            // A damaged QOA clip ends where its decoding broke off.
            i64 end = qoa && qoa->damaged ? (i64)qoa->window_first + qoa->decoded : frames;
            b32 loop = v->loop && !(qoa && qoa->damaged);
            if (!loop && (i64)whole >= end) {
                if (!v->fading_end) {
                    v->fading_end = 1;
                    v->end_gain = 1.0f;
                }
                L = v->last_l * v->end_gain;
                R = v->last_r * v->end_gain;
                v->end_gain *= 0.94f;
                if (v->end_gain < 0.001f && v->state != AUDIO_VOICE_STOPPING) {
                    v->state = AUDIO_VOICE_STOPPING;
                    release->items[release->count++] = handle;
                }
            } else {
                if (s->kind == AUDIO_SOURCE_PCM) {
                    L = pcm16_sample(s->pcm, channels, frames, (i64)whole, t, 0, v->loop);
                    R = channels >= 2 ? pcm16_sample(s->pcm, channels, frames, (i64)whole, t, 1, v->loop) : L;
                } else if (qoa) {
                    L = qoa_sample(qoa, channels, frames, (i64)whole, t, 0, v->loop);
                    R = channels >= 2 ? qoa_sample(qoa, channels, frames, (i64)whole, t, 1, v->loop) : L;
                }
                v->last_l = L;
                v->last_r = R;
                v->position += v->step;
                v->frames_rendered += 1;
                if (v->loop && frames > 0 && (s->kind == AUDIO_SOURCE_PCM || qoa)) voice_wrap(&v->position, (u64)frames);
            }
        }
        f32 count = (f32)(j + 1);
        bus[2 * j] += (g0l + dl * count) * L;
        bus[2 * j + 1] += (g0r + dr * count) * R;
    }
    if (s->kind == AUDIO_SOURCE_STREAM) {
        u64 f = s->ring.frame ? s->ring.frame : channels * 2;
        // A voice stepping more than one frame may end past the queued frames; consuming more than
        // is queued would move the read point past the write point and corrupt the ring.
        u64 whole = KX_MIN(v->position >> 32, (u64)ring_count(&s->ring) / f);
        if (whole) {
            s->ring.read = (u32)((s->ring.read + whole * f) % s->ring.capacity);
            v->position -= whole << 32;
        }
        u64 queued = ring_count(&s->ring) / f;
        if (s->max_queued_frames && queued > s->max_queued_frames) {
            u64 excess = queued - s->max_queued_frames;
            s->ring.read = (u32)((s->ring.read + excess * f) % s->ring.capacity);
            s->dropped_frames += (u32)excess;
        }
    }
    v->gain_l = v->target_l;
    v->gain_r = v->target_r;
}

static f32* grow_buffer(AudioMixer* m, f32* buffer, u32 samples) {
    return (f32*)(buffer ? allocator_realloc(m->allocator, buffer, (u64)samples * sizeof(f32), 0)
                         : allocator_alloc(m->allocator, (u64)samples * sizeof(f32), 16, 0));
}

// The master gain and the soft clipper on four samples, lane for lane the arithmetic of shape().
static inline __m128 shape_ps(__m128 x, __m128 gain) {
    const __m128 v = _mm_mul_ps(gain, x);
    const __m128 lo = _mm_cmple_ps(v, _mm_set1_ps(-1.65f)), hi = _mm_cmpge_ps(v, _mm_set1_ps(1.65f));
    const __m128 curve = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.87f), v),
                                    _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_set1_ps(0.1f), v), v), v));
    __m128 w = _mm_or_ps(_mm_and_ps(lo, _mm_set1_ps(-0.9862875f)), _mm_andnot_ps(lo, curve));
    w = _mm_or_ps(_mm_and_ps(hi, _mm_set1_ps(0.9862875f)), _mm_andnot_ps(hi, w));
    return _mm_mul_ps(_mm_set1_ps(0.95f), w);
}

static f32 shape(f32 x, f32 gain) {
    f32 v = gain * x;
    f32 w = v <= -1.65f ? -0.9862875f : (v >= 1.65f ? 0.9862875f : 0.87f * v - 0.1f * v * v * v);
    return 0.95f * w;
}

// master[i] = master[i] + bus[i] x gain, or 0 + bus[i] x gain when nothing was summed yet.
static void add_bus(f32* master, const f32* bus, f32 gain, u32 samples, b32 onto_master) {
    const __m128 g = _mm_set1_ps(gain);
    u32 i = 0;
    if (onto_master) {
        for (; i + 4 <= samples; i += 4)
            _mm_storeu_ps(master + i, _mm_add_ps(_mm_loadu_ps(master + i), _mm_mul_ps(_mm_loadu_ps(bus + i), g)));
        for (; i < samples; ++i) master[i] += bus[i] * gain;
    } else {
        for (; i + 4 <= samples; i += 4) _mm_storeu_ps(master + i, _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_loadu_ps(bus + i), g)));
        for (; i < samples; ++i) master[i] = 0.0f + bus[i] * gain;
    }
}

// The master of a block: the active buses times their gains summed into the master buffer in bus
// order, onto what master voices wrote (the buffer is not cleared first when nothing did), the
// master's effect, then the master gain and the soft clipper into the output. Four samples at a
// time, lane for lane the scalar arithmetic.
static void mix_master(AudioMixer* m, u32 active, u32 samples) {
    f32* master = m->bus_buffers[AUDIO_BUS_MASTER];
    f32* out = m->output;
    const f32 gain = m->bus_gain[AUDIO_BUS_MASTER];
    const __m128 gain_ps = _mm_set1_ps(gain);
    const b32 onto_master = (active & (1u << AUDIO_BUS_MASTER)) != 0;
    const f32* buses[AUDIO_BUS_COUNT];
    f32 gains[AUDIO_BUS_COUNT];
    u32 count = 0;
    for (u32 b = 1; b < AUDIO_BUS_COUNT; ++b) {
        if (!(active & (1u << b))) continue;
        buses[count] = m->bus_buffers[b];
        gains[count++] = m->bus_gain[b];
    }
    if (!m->bus_effect[AUDIO_BUS_MASTER]) {
        // No master effect between the sum and the shaping: one pass.
        u32 i = 0;
        for (; i + 4 <= samples; i += 4) {
            __m128 sum = onto_master ? _mm_loadu_ps(master + i) : _mm_setzero_ps();
            for (u32 b = 0; b < count; ++b) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(buses[b] + i), _mm_set1_ps(gains[b])));
            _mm_storeu_ps(master + i, sum);
            _mm_storeu_ps(out + i, shape_ps(sum, gain_ps));
        }
        for (; i < samples; ++i) {
            f32 sum = onto_master ? master[i] : 0.0f;
            for (u32 b = 0; b < count; ++b) sum += buses[b][i] * gains[b];
            master[i] = sum;
            out[i] = shape(sum, gain);
        }
        return;
    }
    for (u32 b = 0; b < count; ++b) add_bus(master, buses[b], gains[b], samples, onto_master || b > 0);
    if (!onto_master && count == 0) memset(master, 0, (u64)samples * sizeof(f32));
    m->bus_effect[AUDIO_BUS_MASTER](m->bus_effect_user[AUDIO_BUS_MASTER], master, samples / 2, m->sample_rate);
    u32 i = 0;
    for (; i + 4 <= samples; i += 4) _mm_storeu_ps(out + i, shape_ps(_mm_loadu_ps(master + i), gain_ps));
    for (; i < samples; ++i) out[i] = shape(master[i], gain);
}

void audio_tick(AudioMixer* m, f32 dt) {
    i32 n = os_audio_writable_frames();
    if (n > 0) audio_mix(m, dt, n);
}

void audio_mix(AudioMixer* m, f32 dt, i32 frames) {
    if (!m->denormals_set) {
        _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
        m->denormals_set = 1;
    }
    if (frames < 1) return;
    u32 n = (u32)frames;
    m->time += (f64)dt;
    TempScope scope;
    temp_begin(&scope, tctx_scratch(m->allocator));
    AudioReleaseList release = {(AudioVoiceHandle*)arena_alloc(scope.arena, (u64)(m->voices.capacity * 2 + 1) * sizeof(u64), 16, 0), 0};

    gain_pass(m, &release);
    bus_gains(m);
    u32 k = audio_select_voices(m, n);

    u32 samples = n * 2;
    if (m->bus_capacity < samples) {
        for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b) m->bus_buffers[b] = grow_buffer(m, m->bus_buffers[b], samples);
        m->bus_capacity = samples;
    }
    if (m->output_capacity < samples) {
        m->output = grow_buffer(m, m->output, samples);
        m->output_capacity = samples;
    }
    // Only the buses that a chosen voice or an effect writes take part in the block; the others
    // would add silence.
    u32 active = 0;
    for (u32 i = 0; i < k; ++i) active |= 1u << m->voices.records[m->mix_list[i]].bus;
    for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b)
        if (m->bus_effect[b]) active |= 1u << b;
    for (u32 b = 0; b < AUDIO_BUS_COUNT; ++b)
        if (active & (1u << b)) memset(m->bus_buffers[b], 0, (u64)samples * sizeof(f32));
    b32 write = active != 0;

    for (u32 i = 0; i < k; ++i) render_voice(m, &m->voices.records[m->mix_list[i]], n, &release, audio_handle_at(&m->voices, m->mix_list[i]));
    for (u32 b = 1; b < AUDIO_BUS_COUNT; ++b)
        if (m->bus_effect[b]) m->bus_effect[b](m->bus_effect_user[b], m->bus_buffers[b], n, m->sample_rate);
    mix_master(m, active, samples);
    if (write) {
        os_audio_write(m->output, frames);
        m->last_write_ns = os_now_ns();
        m->last_write_frames = n;
        m->last_write_pending = os_audio_pending_frames();
        m->frames_written += n;
    }
    m->frames_mixed += n;
    for (u32 i = release.count; i > 0; --i) audio_voice_release(m, release.items[i - 1]);
    temp_end(&scope);
}
