// The fallback engine synthesiser against the plainest synthesis of the same length.
//
// BM_dv_engine_synth_render renders one second (48,000 samples) of the pod engine at full revs
// and throttle on the ground at speed, so that every layer (body, hiss, whine, skid, wind) is
// live; BM_plain_synth_osc fills the same buffer from one naive saw oscillator. The ratio says
// what the engine's layers, filters and easing cost over one oscillator per sample.
#include <memory>
#include <vector>

#include "bench_common.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_audio_synth.h"
#include "engine/audio/audio_synth.h"

namespace {

const u32 kSamples = 48000;
const char* const kKey = "dv_engine_synth_render/48000";

struct EngineBench {
    std::unique_ptr<u8[]> bytes{new u8[sizeof(DvAudio)]()};
    DvAudio* audio = (DvAudio*)bytes.get();
    EngineBench() {
        dv_engine_synth_reset(&audio->synth);
        DvCar car = {};
        car.engine_load = 1.05f;
        car.shown_throttle = 1.0f;
        car.speed = 45.0f;
        for (u32 i = 0; i < 4; ++i) {
            car.probes[i].contact = 1;
            car.probes[i].dust = 30.0f;
        }
        dv_engine_synth_targets(audio, &car, 1, 0.5f);
    }
};

}  // namespace

static void BM_dv_engine_synth_render(benchmark::State& state) {
    EngineBench bench;
    std::vector<f32> out(kSamples);
    BenchWall wall;
    for (auto _ : state) {
        dv_engine_synth_render(&bench.audio->synth, out.data(), kSamples);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench_ratio(state, kKey, BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed((int64_t)state.iterations() * kSamples);
}

static void BM_plain_synth_osc(benchmark::State& state) {
    std::vector<f32> out(kSamples);
    f32 phase = 0.0f;
    BenchWall wall;
    for (auto _ : state) {
        for (u32 i = 0; i < kSamples; ++i) out[i] = synth_osc(&phase, 48000, 287.17f, SYNTH_WAVE_SAW);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bench_ratio(state, kKey, BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed((int64_t)state.iterations() * kSamples);
}

BENCHMARK(BM_dv_engine_synth_render)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_synth_osc)->Unit(benchmark::kMicrosecond);
