// The game's output limiter on one 480-frame stereo block (10 ms at 48 kHz, the mixer's usual
// block), against a plain limiter doing the same job on the same samples: per frame the peak of
// the two channels, the soft-knee curve, the attack/release smoothing of the gain in dB, the gain
// (libm log2f and exp2f), the 288-frame look-ahead ring and the meter (sum of squares, peak, lowest
// gain), written the straightforward way, one frame at a time. The cheapest master-bus pass, one
// gain on every sample, is timed beside the peer for reference (`plain_scale_ns`, not in the
// ratio): it does none of the limiter's work.
#include <math.h>

#include <chrono>
#include <vector>

#include "bench_common.h"
#include "dravella/dv_audio.h"

namespace {

enum { kFrames = 480 };
const char kKey[] = "dv_audio_output_limiter 480 frames";

// A mix-like input: two detuned partials with a slow swell, peaking near full scale so the
// compressor works across its knee.
std::vector<f32> limiter_input(u32 blocks) {
    std::vector<f32> s((size_t)blocks * kFrames * 2);
    for (u32 i = 0; i < blocks * kFrames; ++i) {
        const f32 t = (f32)i / 48000.0f;
        const f32 swell = 0.2f + 0.9f * (0.5f + 0.5f * sinf(6.2831853f * 0.7f * t));
        s[2 * i] = swell * (0.6f * sinf(6.2831853f * 220.0f * t) + 0.4f * sinf(6.2831853f * 331.0f * t));
        s[2 * i + 1] = swell * (0.6f * sinf(6.2831853f * 221.0f * t) + 0.4f * sinf(6.2831853f * 329.0f * t));
    }
    return s;
}

void BM_dv_audio_output_limiter(benchmark::State& state) {
    const u32 blocks = 64;
    const std::vector<f32> input = limiter_input(blocks);
    std::vector<f32> block(kFrames * 2);
    std::vector<f32> ring(2 * DV_AUDIO_LIMITER_RING);
    DvAudioOutput out = {};
    out.ring = ring.data();
    out.makeup = exp2f(1.047653f);
    u32 b = 0;
    BenchWall wall;
    for (auto _ : state) {
        __builtin_memcpy(block.data(), input.data() + (size_t)b * kFrames * 2, sizeof(f32) * kFrames * 2);
        dv_audio_output_limiter(&out, block.data(), kFrames, 48000);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        b = (b + 1) % blocks;
    }
    bench_ratio(state, kKey, BENCH_OURS, wall.seconds_per_iteration(state));
}

// The peer's limiter state: what DvAudioOutput keeps, in a plain record.
struct PlainLimiter {
    std::vector<f32> ring;
    u32 rate, ring_frames, pos;
    f32 attack, release, gain_db, makeup, peak, min_gain_db;
    f64 sum_squares;
    u64 frames;
};

void plain_limiter(PlainLimiter* l, f32* s, u32 frame_count, u32 sample_rate) {
    if (sample_rate != l->rate) {
        l->rate = sample_rate;
        l->attack = 1.0f - expf(-333.33334f / (f32)sample_rate);
        l->release = 1.0f - expf(-4.0f / (f32)sample_rate);
        const f32 frames = floorf((f32)sample_rate * 0.006f + 0.5f);
        l->ring_frames = frames < 1.0f ? 1u : frames > 1023.0f ? 1023u : (u32)frames;
        l->pos = 0;
        l->ring.assign(2 * DV_AUDIO_LIMITER_RING, 0.0f);
    }
    for (u32 i = 0; i < frame_count; ++i) {
        const f32 left = s[2 * i], right = s[2 * i + 1];
        const f32 x = fmaxf(fabsf(left), fabsf(right));
        f32 target = 0.0f;
        if (x > 1e-6f) {
            const f32 l2 = log2f(x), level = 6.0206f * l2, k = 12.0412f * l2;
            f32 out;
            if (k < -58.0f) out = level;
            else if (k > 2.0f) out = 1.50515f * l2 - 10.5f;
            else out = level - (0.4530953f * l2 * l2 + 4.364935f * l2 + 10.512501f);
            target = out - level;
        }
        l->gain_db += (l->gain_db > target ? l->attack : l->release) * (target - l->gain_db);
        const f32 g = exp2f(l->gain_db * 0.1660964f) * l->makeup;
        f32* slot = &l->ring[2 * l->pos];
        const f32 out_l = g * slot[0], out_r = g * slot[1];
        slot[0] = left;
        slot[1] = right;
        if (++l->pos >= l->ring_frames) l->pos = 0;
        s[2 * i] = out_l;
        s[2 * i + 1] = out_r;
        l->sum_squares += (f64)out_l * out_l + (f64)out_r * out_r;
        l->peak = fmaxf(l->peak, fmaxf(fabsf(out_l), fabsf(out_r)));
        l->min_gain_db = fminf(l->min_gain_db, l->gain_db);
    }
    l->frames += frame_count;
}

void BM_plain_limiter(benchmark::State& state) {
    const u32 blocks = 64;
    const std::vector<f32> input = limiter_input(blocks);
    std::vector<f32> block(kFrames * 2);
    PlainLimiter limiter = {};
    limiter.makeup = exp2f(1.047653f);
    u32 b = 0;
    BenchWall wall;
    for (auto _ : state) {
        __builtin_memcpy(block.data(), input.data() + (size_t)b * kFrames * 2, sizeof(f32) * kFrames * 2);
        plain_limiter(&limiter, block.data(), kFrames, 48000);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        b = (b + 1) % blocks;
    }
    bench_ratio(state, kKey, BENCH_PEER, wall.seconds_per_iteration(state));
    // For reference: one gain on every sample of the same blocks.
    f32 gain = 0.8f;
    const u32 rounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (u32 r = 0; r < rounds; ++r) {
        __builtin_memcpy(block.data(), input.data() + (size_t)b * kFrames * 2, sizeof(f32) * kFrames * 2);
        benchmark::DoNotOptimize(gain);
        for (u32 i = 0; i < kFrames; ++i) {
            block[2 * i] *= gain;
            block[2 * i + 1] *= gain;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        b = (b + 1) % blocks;
    }
    state.counters["plain_scale_ns"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds * 1e9;
}

}  // namespace

BENCHMARK(BM_plain_limiter);
BENCHMARK(BM_dv_audio_output_limiter);
