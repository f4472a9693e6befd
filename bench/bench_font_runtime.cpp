// Runtime fonts, measured against peers in the same run.
//
// Text measuring per character: ui_measure_text of a 10,000-character Latin text in the DejaVu Sans
// runtime font (opened through the platform's fonts), next to stb_truetype measuring the same text
// (glyph index, horizontal metrics and kerning per character) and to a plain loop summing a
// 256-entry advance table. Items are characters.
//
// Glyph rendering: a batch of 64 glyphs through ui_fonts_render_pending on 1, 2 and 4 lanes; items
// are glyphs, so the speed-up over one lane is the ratio of the rates.
#include <benchmark/benchmark.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "bench_gpu_device.h"
#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_device.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"
#include "os/os_fonts.h"

#include <stb/stb_truetype.h>  // the implementation lives in the font runtime

namespace {

enum : u32 { kTextChars = 10000, kBatch = 64, kMaxLanes = 4 };

struct FontBench {
    UISystem* ui = nullptr;
    UIFontHandle font = 0;
    RuntimeFont* runtime = nullptr;
    std::string text;
    stbtt_fontinfo stb = {};
    f32 advances[256] = {};
};

FontBench* font_bench() {
    static std::mutex lock;  // the lanes of a threaded run arrive together
    std::lock_guard<std::mutex> guard(lock);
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
    for (auto _ : state) {
        w = ui_measure_text(b->ui, b->font, b->text.data(), (u32)b->text.size(), 16.0f);
        benchmark::DoNotOptimize(w);
    }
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
    state.SetItemsProcessed((i64)state.iterations() * kTextChars);
}
BENCHMARK(BM_stb_measure_text);

void BM_plain_advance_table(benchmark::State& state) {
    FontBench* b = font_bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device or no DejaVu Sans");
        return;
    }
    for (auto _ : state) {
        f32 x = 0;
        for (u32 i = 0; i < kTextChars; ++i) x += 16.0f * b->advances[(unsigned char)b->text[i]];
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed((i64)state.iterations() * kTextChars);
}
BENCHMARK(BM_plain_advance_table);

// The lanes of one lane count: contexts on a shared barrier, made once.
struct BenchLanes {
    LaneBarrier barrier = {};
    ThreadContext contexts[kMaxLanes] = {};
    bool made[kMaxLanes] = {};
};

void BM_ui_fonts_render_pending_64(benchmark::State& state) {
    FontBench* b = font_bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device or no DejaVu Sans");
        return;
    }
    static BenchLanes lanes[kMaxLanes + 1];
    const u32 n = (u32)state.threads();
    const u32 lane = (u32)state.thread_index();
    BenchLanes* L = &lanes[n];
    if (!L->made[lane]) {
        tctx_create(&L->contexts[lane], lane, n, &L->barrier, nullptr, KX_MB(64), KX_KB(64));
        L->made[lane] = true;
    }
    ThreadContext* before = tctx_get();
    tctx_install(&L->contexts[lane]);
    RuntimeFont* f = b->runtime;
    // 64 letters and digits rendered again every iteration.
    static u32 slots[kBatch];
    if (lane == 0) {
        static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789&@";
        UIFontSlot* slot = ui_font_slot(b->ui, b->font);
        for (u32 i = 0; i < kBatch; ++i) slots[i] = (u32)(ui_font_find_glyph(slot->index, (u8)chars[i]) - f->glyphs);
    }
    for (auto _ : state) {
        if (lane == 0) {
            f->batch_rendered = 0;
            f->pending_count = 0;
            for (u32 i = 0; i < kBatch; ++i) {
                f->glyph_state[slots[i]] = 0;
                font_runtime_request_glyph(f, slots[i]);
            }
        }
        ui_fonts_render_pending(b->ui);
    }
    if (lane == 0) {
        u32 ok = 0;
        u64 sum = 0;
        for (u32 i = 0; i < kBatch; ++i) {
            ok += f->render_slots[i].ok;
            for (u32 p = 0; p < (u32)(f->render_slots[i].cell.width * f->render_slots[i].cell.height * 4); ++p) sum += f->render_slots[i].pixels[p];
        }
        state.counters["ok"] = ok;
        state.counters["sum"] = (double)sum;
        f->batch_rendered = 0;
        f->batch_count = 0;
        state.SetItemsProcessed((i64)state.iterations() * kBatch);
    }
    tctx_install(before);
}
BENCHMARK(BM_ui_fonts_render_pending_64)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

namespace {
// One glyph at a time on the calling thread, without the batch machinery: the per-glyph cost the
// lanes divide.
void BM_font_runtime_render_glyph(benchmark::State& state) {
    FontBench* b = font_bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device or no DejaVu Sans");
        return;
    }
    RuntimeFont* f = b->runtime;
    UIFontSlot* slot = ui_font_slot(b->ui, b->font);
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789&@";
    u32 i = 0;
    for (auto _ : state) {
        f->render_slots[0].slot = (u32)(ui_font_find_glyph(slot->index, (u8)chars[i++ % 64]) - f->glyphs);
        font_runtime_render_glyph(f, 0);
    }
    state.SetItemsProcessed((i64)state.iterations());
}
BENCHMARK(BM_font_runtime_render_glyph);
}  // namespace
