// The mixer's block against a plain loop: per voice, one 480-frame block (10 ms at 48 kHz) of
// 1, 8 and 32 voices playing 48 kHz 16-bit stereo PCM, against a loop that only sums the same
// samples times a gain into floats. The mixer also resamples to the output rate (cubic), ramps
// gains, sums buses and shapes the master; the ratio of the two per-voice times is the figure.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_common.h"
#include "engine/audio/audio_mixer.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

namespace {

enum { kBlock = 480, kClipFrames = 48000 };

std::vector<i16> clip_samples() {
    std::vector<i16> s((size_t)kClipFrames * 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i16)((i * 7919) % 20000 - 10000);
    return s;
}

const char* ratio_key(u32 voices) {
    return voices == 1 ? "audio mix/1 voice" : voices == 8 ? "audio mix/8 voices" : "audio mix/32 voices";
}

void BM_audio_mix(benchmark::State& state) {
    static ThreadContext context;
    static bool installed = (tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0)), true);
    (void)installed;
    static Arena* arena = arena_create(KX_GB(1), 0);
    static Allocator a;
    static AudioMixer mixer;
    static bool started = (allocator_from_arena(&a, arena), audio_init(&mixer, &a, nullptr), true);
    (void)started;
    std::vector<i16> samples = clip_samples();
    AudioWavDesc d = {};
    d.channels = 2;
    d.sample_rate = 48000;
    d.bits_per_sample = 16;
    d.data = samples.data();
    d.data_size = (u32)(samples.size() * 2);
    d.frames = kClipFrames;
    AudioSourceHandle s = audio_source_from_pcm(&mixer, &d, &a);
    u32 voices = (u32)state.range(0);
    std::vector<AudioVoiceHandle> handles;
    AudioPlayParams p = {};
    p.loop = 1;
    p.volume = 0.5f;
    for (u32 i = 0; i < voices; ++i) handles.push_back(audio_play(&mixer, s, &p));
    BenchWall wall;
    for (auto _ : state) {
        audio_mix(&mixer, 0.01f, kBlock);
        benchmark::DoNotOptimize(mixer.output[0]);
    }
    bench_ratio(state, ratio_key(voices), BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["ns_per_voice_block"] =
        benchmark::Counter((f64)state.iterations() * voices, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (AudioVoiceHandle h : handles) audio_voice_release(&mixer, h);
    audio_source_release(&mixer, s);
}

void BM_plain_sum(benchmark::State& state) {
    std::vector<i16> samples = clip_samples();
    u32 voices = (u32)state.range(0);
    std::vector<f32> out(kBlock * 2);
    u32 position = 0;
    BenchWall wall;
    for (auto _ : state) {
        for (f32& x : out) x = 0;
        for (u32 v = 0; v < voices; ++v) {
            const i16* src = samples.data() + (size_t)((position + v * 997) % (kClipFrames - kBlock)) * 2;
            for (u32 i = 0; i < kBlock * 2; ++i) out[i] += (f32)src[i] * (0.5f / 32768.0f);
        }
        position = (position + kBlock) % (kClipFrames - kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench_ratio(state, ratio_key(voices), BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["ns_per_voice_block"] =
        benchmark::Counter((f64)state.iterations() * voices, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_audio_mix)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_plain_sum)->Arg(1)->Arg(8)->Arg(32);
