// Runtime fonts, measured against peers in the same run.
//
// Text measuring per character: ui_measure_text of a 10,000-character Latin text in the DejaVu Sans
// runtime font (opened through the platform's fonts), next to stb_truetype measuring the same text
// (glyph index, horizontal metrics and kerning per character) and to a plain loop summing a
// 256-entry advance table. Items are characters.
//
// Glyph rendering: a batch of 64 glyphs through ui_fonts_render_pending on 1, 2 and 4 lanes from one
// timing thread, against the serial cost of rendering the glyphs one by one divided by the lanes.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_device.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/thread_context.h"
#include "os/os_fonts.h"

#include <stb/stb_truetype.h>  // the implementation lives in the font runtime

namespace {

enum : u32 { kTextChars = 10000, kBatch = 64 };

struct FontBench {
    UISystem* ui = nullptr;
    UIFontHandle font = 0;
    RuntimeFont* runtime = nullptr;
    std::string text;
    stbtt_fontinfo stb = {};
    f32 advances[256] = {};
};

FontBench* font_bench() {
    static FontBench* b = nullptr;
    static bool tried = false;
    if (tried) return b;
    tried = true;
    static ThreadContext lane;
    tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    ThreadContext* before = tctx_get();
    tctx_install(&lane);
    struct Restore {
        ThreadContext* t;
        ~Restore() {
            if (t) tctx_install(t);
        }
    } restore = {before};
    if (!bench_gpu_device_start(640, 360)) return nullptr;
    FontBench* fb = new FontBench;
    UIInitDesc d = {};
    d.font_cache_dir = "";
    fb->ui = ui_create(&d, nullptr);
    OsFontDesc desc = {};
    desc.family = "DejaVu Sans";
    OsFont* face = os_font_open_system(&desc);
    if (!fb->ui || !face) return nullptr;
    fb->font = ui_font_from_os_face(fb->ui, face, nullptr, nullptr);
    UIFontSlot* slot = ui_font_slot(fb->ui, fb->font);
    if (!slot || !slot->runtime) return nullptr;
    fb->runtime = slot->runtime;
    stbtt_InitFont(&fb->stb, fb->runtime->face_bytes, (int)fb->runtime->face_offset);
    // Running text: words of Latin letters, spaces and punctuation.
    static const char words[] = "The quick brown fox jumps over the lazy dog, AVATAR Wave To. Kerning: VA Ty Yo LT! ";
    while (fb->text.size() < kTextChars) fb->text += words;
    fb->text.resize(kTextChars);
    for (u32 c = 0; c < 256; ++c) {
        const MsdfGlyph* g = ui_font_find_glyph(slot->index, c);
        fb->advances[c] = g ? g->advance : 0.0f;
    }
    b = fb;
    return b;
}

void BM_ui_measure_text_runtime(benchmark::State& state) {
    FontBench* b = font_bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device or no DejaVu Sans");
        return;
    }
    f32 w = 0;
    BenchWall wall;
    for (auto _ : state) {
        w = ui_measure_text(b->ui, b->font, b->text.data(), (u32)b->text.size(), 16.0f);
        benchmark::DoNotOptimize(w);
    }
    const double seconds = wall.seconds_per_iteration(state);
    bench_ratio(state, "measure text runtime / stb_truetype", BENCH_OURS, seconds);
    bench_ratio(state, "measure text runtime / advance table", BENCH_OURS, seconds);
    state.SetItemsProcessed((i64)state.iterations() * kTextChars);
}
BENCHMARK(BM_ui_measure_text_runtime);

void BM_stb_measure_text(benchmark::State& state) {
    FontBench* b = font_bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device or no DejaVu Sans");
        return;
    }
    const f32 scale = 16.0f / 2048.0f;
    BenchWall wall;
    for (auto _ : state) {
        f32 x = 0;
        int prev = 0;
        for (u32 i = 0; i < kTextChars; ++i) {
            int g = stbtt_FindGlyphIndex(&b->stb, (unsigned char)b->text[i]);
            int advance = 0, lsb = 0;
            stbtt_GetGlyphHMetrics(&b->stb, g, &advance, &lsb);
            if (prev) x += scale * (f32)stbtt_GetGlyphKernAdvance(&b->stb, prev, g);
            x += scale * (f32)advance;
            prev = g;
        }
        benchmark::DoNotOptimize(x);
    }
    bench_ratio(state, "measure text runtime / stb_truetype", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed((i64)state.iterations() * kTextChars);
}
BENCHMARK(BM_stb_measure_text);

void BM_plain_advance_table(benchmark::State& state) {
    FontBench* b = font_bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device or no DejaVu Sans");
        return;
    }
    BenchWall wall;
    for (auto _ : state) {
        f32 x = 0;
        for (u32 i = 0; i < kTextChars; ++i) x += 16.0f * b->advances[(unsigned char)b->text[i]];
        benchmark::DoNotOptimize(x);
    }
    bench_ratio(state, "measure text runtime / advance table", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed((i64)state.iterations() * kTextChars);
}
BENCHMARK(BM_plain_advance_table);

const char kBatchChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789&@";
static_assert(sizeof kBatchChars - 1 == kBatch, "one batch of glyphs");

// One glyph at a time on the calling thread, without the batch machinery: the per-glyph cost the
// lanes divide. It records the serial time of a batch (64 glyphs) as the peer of each lane count.
void BM_font_runtime_render_glyph(benchmark::State& state) {
    FontBench* b = font_bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device or no DejaVu Sans");
        return;
    }
    RuntimeFont* f = b->runtime;
    UIFontSlot* slot = ui_font_slot(b->ui, b->font);
    u32 i = 0;
    BenchWall wall;
    for (auto _ : state) {
        f->render_slots[0].slot = (u32)(ui_font_find_glyph(slot->index, (u8)kBatchChars[i++ % kBatch]) - f->glyphs);
        font_runtime_render_glyph(f, 0);
    }
    const double batch = wall.seconds_per_iteration(state) * (double)kBatch;
    bench_ratio(state, "font render pending 64/1", BENCH_PEER, batch);
    bench_ratio(state, "font render pending 64/2", BENCH_PEER, batch);
    bench_ratio(state, "font render pending 64/4", BENCH_PEER, batch);
    state.SetItemsProcessed((i64)state.iterations());
}
BENCHMARK(BM_font_runtime_render_glyph);

// A batch of 64 glyphs through ui_fonts_render_pending on 1, 2 and 4 lanes, driven from one timing
// thread (lane 0 queues the batch, then every lane renders its share). The ratio is the batch's
// wall time over the serial per-glyph time of BM_font_runtime_render_glyph divided by the lanes:
// 1 is a perfect split, the excess is the batch machinery and the lanes' waiting.
struct PendingRun {
    FontBench* bench;
    u32 slots[kBatch];
};

void render_pending_lane(void* user, u32 lane, u32) {
    PendingRun* run = (PendingRun*)user;
    RuntimeFont* f = run->bench->runtime;
    if (lane == 0) {
        f->batch_rendered = 0;
        f->pending_count = 0;
        for (u32 i = 0; i < kBatch; ++i) {
            f->glyph_state[run->slots[i]] = 0;
            font_runtime_request_glyph(f, run->slots[i]);
        }
    }
    ui_fonts_render_pending(run->bench->ui);  // takes the batch on lane 0 behind a barrier of all lanes
}

void BM_ui_fonts_render_pending_64(benchmark::State& state) {
    FontBench* b = font_bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device or no DejaVu Sans");
        return;
    }
    const u32 lanes = (u32)state.range(0);
    BenchLaneGroup* group = bench_lanes(lanes);
    static PendingRun run;
    run.bench = b;
    RuntimeFont* f = b->runtime;
    UIFontSlot* slot = ui_font_slot(b->ui, b->font);
    for (u32 i = 0; i < kBatch; ++i) run.slots[i] = (u32)(ui_font_find_glyph(slot->index, (u8)kBatchChars[i]) - f->glyphs);
    BenchWall wall;
    for (auto _ : state) bench_lanes_run(group, render_pending_lane, &run);
    const char* keys[] = {"", "font render pending 64/1", "font render pending 64/2", "", "font render pending 64/4"};
    bench_ratio(state, keys[lanes], BENCH_OURS, wall.seconds_per_iteration(state), 1.0 / lanes);
    u32 ok = 0;
    u64 sum = 0;
    for (u32 i = 0; i < kBatch; ++i) {
        ok += f->render_slots[i].ok;
        for (u32 p = 0; p < (u32)(f->render_slots[i].cell.width * f->render_slots[i].cell.height * 4); ++p)
            sum += f->render_slots[i].pixels[p];
    }
    state.counters["ok"] = ok;
    state.counters["sum"] = (double)sum;
    f->batch_rendered = 0;
    f->batch_count = 0;
    state.SetItemsProcessed((i64)state.iterations() * kBatch);
}
BENCHMARK(BM_ui_fonts_render_pending_64)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

