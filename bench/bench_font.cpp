// Glyph cells of 64 glyphs of Latin text in DejaVu Sans at 32 px per em: msdf_render_glyph (four
// channels, sign repair and error correction) against stb_truetype's single-channel
// stbtt_GetGlyphSDF of the same glyphs at the same pixel size and padding (6 px, the half range of
// the cell). The peer does less: one channel, no repair or correction, so the `ratio` is the price
// of the four channels as well as of the code.
#include <benchmark/benchmark.h>

#include <string.h>

#include "../tests/font/stb_glyph_source.h"
#include "bench_common.h"
#include "lib/thread_context.h"

namespace {

const char kText[] = "Sphinxofblackquartz,judgemyvow!Thefiveboxingwizardsjumpquickly.Q";
static_assert(sizeof kText - 1 == 64, "64 glyphs");

StbFace* face() {
    static StbFace f;
    static bool opened = stb_face_open(&f, DEJAVU_SANS_PATH);
    return opened ? &f : nullptr;
}

void BM_msdf_render_glyph(benchmark::State& state) {
    StbFace* f = face();
    if (!f) {
        state.SkipWithError("DejaVu Sans cannot be read");
        return;
    }
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    u64 bytes = 0;
    BenchWall wall;
    for (auto _ : state) {
        TempScope stb_scope;  // stb_truetype's outline memory
        temp_begin(&stb_scope, tctx_scratch(nullptr));
        for (u32 i = 0; i < 64; ++i) {
            TempScope scope;
            temp_begin(&scope, arena);
            MsdfGlyphCell cell = {};
            u8* px = nullptr;
            msdf_render_glyph(&f->source, (u8)kText[i], f->units_to_em, &cell, &px, &alloc);
            benchmark::DoNotOptimize(px);
            bytes += (u64)cell.width * cell.height * 4;
            temp_end(&scope);
        }
        temp_end(&stb_scope);
    }
    bench_ratio(state, "glyph cells msdf / stb sdf", BENCH_OURS, wall.seconds_per_iteration(state));
    state.SetItemsProcessed((i64)state.iterations() * 64);
    state.counters["bytes_per_glyph"] = (f64)bytes / ((f64)state.iterations() * 64);
    arena_destroy(arena);
}
BENCHMARK(BM_msdf_render_glyph)->Unit(benchmark::kMicrosecond);

void BM_stbtt_GetGlyphSDF(benchmark::State& state) {
    StbFace* f = face();
    if (!f) {
        state.SkipWithError("DejaVu Sans cannot be read");
        return;
    }
    int glyphs[64];
    for (u32 i = 0; i < 64; ++i) glyphs[i] = stbtt_FindGlyphIndex(&f->info, (u8)kText[i]);
    float scale = (float)(32 * f->units_to_em);
    u64 bytes = 0;
    BenchWall wall;
    for (auto _ : state) {
        TempScope stb_scope;  // stb_truetype's rasteriser memory
        temp_begin(&stb_scope, tctx_scratch(nullptr));
        for (u32 i = 0; i < 64; ++i) {
            int w = 0, h = 0, xo = 0, yo = 0;
            unsigned char* sdf = stbtt_GetGlyphSDF(&f->info, scale, glyphs[i], 6, 128, 128.0f / 6, &w, &h, &xo, &yo);
            benchmark::DoNotOptimize(sdf);
            bytes += (u64)w * h;
            stbtt_FreeSDF(sdf, nullptr);
        }
        temp_end(&stb_scope);
    }
    bench_ratio(state, "glyph cells msdf / stb sdf", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed((i64)state.iterations() * 64);
    state.counters["bytes_per_glyph"] = (f64)bytes / ((f64)state.iterations() * 64);
}
BENCHMARK(BM_stbtt_GetGlyphSDF)->Unit(benchmark::kMicrosecond);

}  // namespace
