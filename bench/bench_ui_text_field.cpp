// Text field line breaking against one measure of the same bytes, in the same run. The text is an
// 8,191-byte multi-line paste (the paste limit): lines of words broken at newlines and wrapped at
// 400 units. Breaking measures the growing prefix of a line once per code point, so its cost grows
// with the square of the line length; compare BM_TextFieldBreakLines8191 with
// BM_TextFieldMeasureOnce8191 as a ratio. The measure is a per-byte width table standing in for a
// font's run measure (both walk every byte they are given).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/ui/ui_text_field.h"
#include "lib/allocator_arena_native.h"

namespace {

f32 g_advance[256];

f32 table_measure(UISystem*, UIFontHandle, const char* text, u32 length, f32, f32 spacing) {
    f32 w = 0;
    for (u32 i = 0; i < length; ++i) w += g_advance[(u8)text[i]] + spacing;
    return w;
}

struct Paste {
    std::string text;
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextField field = {};
    u64 ui_storage = 0;
    Paste() {
        for (int i = 0; i < 256; ++i) g_advance[i] = 6.0f + (f32)(i % 5);
        const char* words[] = {"steer", "boost", "drift", "apex", "lap", "checkpoint", "shield", "rival", "track", "gear"};
        for (u32 n = 0; text.size() < 8191; ++n) {
            text += words[(n * 7) % 10];
            text += (n % 12 == 11) ? '\n' : ' ';
        }
        text.resize(8191);
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
        ui_text_field_init(&field, &alloc, 0);
        ui_text_field_set_text(&field, text.data(), (u32)text.size());
        ui_text_field_set_measure(table_measure);
    }
};
Paste& paste() {
    static Paste p;
    return p;
}

void BM_TextFieldBreakLines8191(benchmark::State& state) {
    Paste& p = paste();
    UITextFieldMeasureCtx ctx = {&p.field, (UISystem*)&p.ui_storage, 0, 17.0f};
    for (auto _ : state) {
        ui_text_break_lines(p.field.data, (u32)p.field.length, 400.0f, 1, ui_text_field_measure_cb, &ctx, &p.field);
        benchmark::DoNotOptimize(p.field.line_count);
    }
    state.counters["lines"] = (double)p.field.line_count;
}
BENCHMARK(BM_TextFieldBreakLines8191);

void BM_TextFieldMeasureOnce8191(benchmark::State& state) {
    Paste& p = paste();
    for (auto _ : state) {
        f32 w = ui_text_field_range_width(&p.field, (UISystem*)&p.ui_storage, 0, 0, (u32)p.field.length, 17.0f);
        benchmark::DoNotOptimize(w);
    }
}
BENCHMARK(BM_TextFieldMeasureOnce8191);

}  // namespace
