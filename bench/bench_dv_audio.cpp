// The game's output limiter on one 480-frame stereo block (10 ms at 48 kHz, the mixer's usual
// block), against a plain loop that scales the same samples by one gain: the limiter's cost per
// block over the cheapest possible master-bus pass.
#include <math.h>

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

void BM_plain_block_scale(benchmark::State& state) {
    const u32 blocks = 64;
    const std::vector<f32> input = limiter_input(blocks);
    std::vector<f32> block(kFrames * 2);
    f32 gain = 0.8f;
    u32 b = 0;
    BenchWall wall;
    for (auto _ : state) {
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
    bench_ratio(state, kKey, BENCH_PEER, wall.seconds_per_iteration(state));
}

}  // namespace

BENCHMARK(BM_plain_block_scale);
BENCHMARK(BM_dv_audio_output_limiter);
