// The mixer's block against plain loops: per voice, one 480-frame block (10 ms at 48 kHz) of 1, 8
// and 32 voices playing a 48 kHz 16-bit stereo PCM clip, looping, into the mixer's output rate
// (the OS output's: 44.1 kHz on the stand-in device, so every voice resamples).
//
// Two peers, each pair with its `ratio`:
// - BM_plain_resample_add: per voice, the same resampling (the clip's frames stepped at the
//   mixer's step in 32.32 fixed point, the same Catmull-Rom cubic on each channel) times a gain,
//   added into a float block: the work the mixer must do per voice, written as a plain loop.
//   The mixer also ramps gains, keeps buses, sums them into the master and shapes the master;
//   the peer does none of that.
// - BM_plain_sum: per voice, the clip's samples times a gain summed into floats, without
//   resampling: the floor of touching the samples at all.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_common.h"
#include "engine/audio/audio_mixer.h"
#include "os/os_audio.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

namespace {

enum { kBlock = 480, kClipFrames = 48000, kClipRate = 48000 };

std::vector<i16> clip_samples() {
    std::vector<i16> s((size_t)kClipFrames * 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i16)((i * 7919) % 20000 - 10000);
    return s;
}

// The mixer of one benchmark: started (with the OS output) as the benchmark begins and stopped as
// it ends, so that later benchmarks that start audio of their own (the game's frame) find the
// output free.
struct BenchMixer {
    Arena* arena;
    Allocator allocator;
    AudioMixer mixer;
    BenchMixer() {
        static ThreadContext context;
        static bool installed = (tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0)), true);
        (void)installed;
        arena = arena_create(KX_GB(1), 0);
        allocator_from_arena(&allocator, arena);
        audio_init(&mixer, &allocator, nullptr);
    }
    ~BenchMixer() {
        os_audio_test_shutdown();
        arena_destroy(arena);
    }
};

enum BenchAudioPeer { PEER_RESAMPLE_ADD = 0, PEER_SUM = 1 };

const char* ratio_key(BenchAudioPeer peer, u32 voices) {
    static const char* const keys[2][3] = {
        {"audio mix/1 voice / resample and add", "audio mix/8 voices / resample and add", "audio mix/32 voices / resample and add"},
        {"audio mix/1 voice / sum", "audio mix/8 voices / sum", "audio mix/32 voices / sum"}};
    return keys[peer][voices == 1 ? 0 : voices == 8 ? 1 : 2];
}

void BM_audio_mix(benchmark::State& state) {
    BenchMixer bench;
    AudioMixer* mixer = &bench.mixer;
    std::vector<i16> samples = clip_samples();
    AudioWavDesc d = {};
    d.channels = 2;
    d.sample_rate = kClipRate;
    d.bits_per_sample = 16;
    d.data = samples.data();
    d.data_size = (u32)(samples.size() * 2);
    d.frames = kClipFrames;
    AudioSourceHandle s = audio_source_from_pcm(mixer, &d, mixer->allocator);
    u32 voices = (u32)state.range(0);
    std::vector<AudioVoiceHandle> handles;
    AudioPlayParams p = {};
    p.loop = 1;
    p.volume = 0.5f;
    for (u32 i = 0; i < voices; ++i) handles.push_back(audio_play(mixer, s, &p));
    BenchWall wall;
    for (auto _ : state) {
        audio_mix(mixer, 0.01f, kBlock);
        benchmark::DoNotOptimize(mixer->output[0]);
    }
    const double seconds = wall.seconds_per_iteration(state);
    bench_ratio(state, ratio_key(PEER_RESAMPLE_ADD, voices), BENCH_OURS, seconds);
    bench_ratio(state, ratio_key(PEER_SUM, voices), BENCH_OURS, seconds);
    state.counters["ns_per_voice_block"] =
        benchmark::Counter((f64)state.iterations() * voices, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (AudioVoiceHandle h : handles) audio_voice_release(mixer, h);
    audio_source_release(mixer, s);
}

f32 cubic(f32 y0, f32 y1, f32 y2, f32 y3, f32 t) {
    f32 a = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
    f32 b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    f32 c = 0.5f * (y2 - y0);
    return ((a * t + b) * t + c) * t + y1;
}

void BM_plain_resample_add(benchmark::State& state) {
    std::vector<i16> samples = clip_samples();
    const u32 voices = (u32)state.range(0);
    // The mixer's output rate, read once from a mixer started for the purpose.
    static const f64 mixer_rate = [] {
        BenchMixer m;
        return (f64)m.mixer.sample_rate;
    }();
    const f64 rate = mixer_rate > 0.0 ? mixer_rate : (f64)kClipRate;
    const u64 step = (u64)((f64)kClipRate / rate * 4294967296.0);
    std::vector<u64> positions(voices);
    for (u32 v = 0; v < voices; ++v) positions[v] = (u64)(1 + v * 997) << 32;
    std::vector<f32> out(kBlock * 2);
    const f32 scale = 1.0f / 32768.0f, gain = 0.5f;
    BenchWall wall;
    for (auto _ : state) {
        for (f32& x : out) x = 0;
        for (u32 v = 0; v < voices; ++v) {
            u64 position = positions[v];
            for (u32 i = 0; i < kBlock; ++i) {
                const i16* p = samples.data() + ((position >> 32) - 1) * 2;
                f32 t = (f32)(u32)position * (1.0f / 4294967296.0f);
                out[2 * i] += gain * cubic(p[0] * scale, p[2] * scale, p[4] * scale, p[6] * scale, t);
                out[2 * i + 1] += gain * cubic(p[1] * scale, p[3] * scale, p[5] * scale, p[7] * scale, t);
                position += step;
                if ((position >> 32) + 2 >= kClipFrames) position -= (u64)(kClipFrames - 4) << 32;  // loop, taps inside
            }
            positions[v] = position;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench_ratio(state, ratio_key(PEER_RESAMPLE_ADD, voices), BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["ns_per_voice_block"] =
        benchmark::Counter((f64)state.iterations() * voices, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
    bench_ratio(state, ratio_key(PEER_SUM, voices), BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["ns_per_voice_block"] =
        benchmark::Counter((f64)state.iterations() * voices, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_audio_mix)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_plain_resample_add)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(BM_plain_sum)->Arg(1)->Arg(8)->Arg(32);
