// The layout engine against plain loops in the same run. A frame of 10,000 elements (nested rows
// of fixed, grow and text children inside a scroll container) from Lyt_BeginLayout to
// Lyt_EndLayout, next to a loop that places the same grid and writes as many command records;
// and a 2,000-word text measured again through the cache, next to a loop summing a per-byte
// width table. The same 10,000-element frame declared through the UI system (ui_begin_frame,
// widget declarations, ui_end_frame) compares with BM_LytFrame10k: both measure text with the
// same width table, so both lay out the same boxes and emit the same commands (the UI system
// would otherwise measure with its own fonts, of which this benchmark has none: every label would
// be 0 by 0 and the frame would emit other commands). Each pair reports one `ratio`.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ui/lyt_internal.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_widget.h"
#include "bench_common.h"
#include "lib/thread_context.h"

namespace {

f32 g_widths[256];
i32 g_layout_commands;  // the bare layout engine's commands per frame, when it ran

Lyt_TextMeasurement* measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text, Lyt_TextElementConfig*, void*) {
    f32 w = 0;
    for (i32 i = 0; i < text->length; ++i) w += g_widths[(u8)text->chars[i]];
    *out = {w, 20, 15};
    return out;
}

struct Ui {
    std::vector<char> block;
    std::vector<std::string> labels;
    Ui() {
        for (int i = 0; i < 256; ++i) g_widths[i] = 6 + (f32)(i % 5);
        Lyt_SetCurrentContext(nullptr);
        Lyt_SetMaxElementCount(16384);
        block.resize(Lyt_MinMemorySize());
        Lyt_Initialize(Lyt_Arena{0, block.size(), block.data()}, {4096, 1080}, {});
        Lyt_SetMeasureTextFunction(measure, nullptr);
        for (int i = 0; i < 3300; ++i) labels.push_back("item " + std::to_string(i));
    }
};
Ui& ui() {
    static Ui u;
    return u;
}

enum { ROWS = 100, TRIPLES = 33 };  // 100 rows of 1 + 33 x 3 elements: 10,000

Lyt_RenderCommandArray declare_frame(Ui& u) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration scroll = {};
    scroll.id = ui_id("scroll");
    scroll.sizing.width = {0, 0, LYT_SIZING_GROW};
    scroll.sizing.height = {0, 0, LYT_SIZING_GROW};
    scroll.layoutDirection = LYT_TOP_TO_BOTTOM;
    scroll.clip.vertical = 1;
    Lyt__OpenElement();
    scroll.clip.childOffset = Lyt_GetScrollOffset();
    Lyt__ConfigureOpenElement(scroll);
    Lyt_TextElementConfig cfg = {};
    cfg.fontSize = 16;
    cfg.textColor = {255, 255, 255, 255};
    for (u32 r = 0; r < ROWS; ++r) {
        Lyt_ElementDeclaration row = {};
        row.id = ui_idi("row", r);
        row.sizing.width = {0, 0, LYT_SIZING_GROW};
        row.childGap = 2;
        Lyt__OpenElement();
        Lyt__ConfigureOpenElement(row);
        for (u32 t = 0; t < TRIPLES; ++t) {
            Lyt_ElementDeclaration fixed = {};
            fixed.sizing.width = {8, 8, LYT_SIZING_FIXED};
            fixed.sizing.height = {20, 20, LYT_SIZING_FIXED};
            fixed.backgroundColor = {40, 40, 40, 255};
            Lyt__OpenElement();
            Lyt__ConfigureOpenElement(fixed);
            Lyt__CloseElement();
            Lyt_ElementDeclaration grow = {};
            grow.sizing.width = {0, 0, LYT_SIZING_GROW};
            grow.sizing.height = {20, 20, LYT_SIZING_FIXED};
            grow.backgroundColor = {60, 60, 60, 255};
            Lyt__OpenElement();
            Lyt__ConfigureOpenElement(grow);
            Lyt__CloseElement();
            const std::string& label = u.labels[r * TRIPLES + t];
            Lyt__OpenTextElement(Lyt_String{1, (i32)label.size(), label.c_str()}, Lyt__StoreTextElementConfig(&cfg));
        }
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
    return Lyt_EndLayout();
}

void BM_LytFrame10k(benchmark::State& state) {
    Ui& u = ui();
    declare_frame(u);
    i32 commands = 0;
    BenchWall wall;
    for (auto _ : state) {
        Lyt_RenderCommandArray out = declare_frame(u);
        commands = out.length;
        benchmark::DoNotOptimize(out.internalArray);
    }
    const double seconds = wall.seconds_per_iteration(state);
    bench_ratio(state, "ui frame 10k: layout engine / plain grid", BENCH_OURS, seconds);
    bench_ratio(state, "ui frame 10k: ui system / layout engine", BENCH_PEER, seconds);
    g_layout_commands = commands;
    state.counters["commands"] = commands;
    state.counters["elements"] = (double)Lyt_GetCurrentContext()->layoutElements.length;
}
BENCHMARK(BM_LytFrame10k)->Unit(benchmark::kMicrosecond);

// The same grid placed by hand: fixed widths, an even share for the grow boxes, the measured
// label widths, and one command record per box and label. It places and writes all 100 rows
// (9,900 records) where the layout engine culls the rows below the 1,080-unit viewport (8,417
// commands): the peer does the more work, so the ratio does not flatter the layout engine.
void BM_PlainGrid10k(benchmark::State& state) {
    Ui& u = ui();
    std::vector<Lyt_RenderCommand> out(16384);
    std::vector<f32> labelWidths(u.labels.size());
    BenchWall wall;
    for (auto _ : state) {
        size_t n = 0;
        f32 y = 0;
        for (u32 r = 0; r < ROWS; ++r) {
            f32 used = 0;
            for (u32 t = 0; t < TRIPLES; ++t) {
                const std::string& s = u.labels[r * TRIPLES + t];
                f32 w = 0;
                for (char ch : s) w += g_widths[(u8)ch];
                labelWidths[r * TRIPLES + t] = w;
                used += 8 + w;
            }
            used += 2.0f * (f32)(TRIPLES * 3 - 1);
            f32 growWidth = (4096 - used) / (f32)TRIPLES;
            f32 x = 0;
            for (u32 t = 0; t < TRIPLES; ++t) {
                f32 boxes[3] = {8, growWidth, labelWidths[r * TRIPLES + t]};
                for (int k = 0; k < 3; ++k) {
                    Lyt_RenderCommand& c = out[n++];
                    c = {};
                    c.boundingBox = {x, y, boxes[k], 20};
                    c.commandType = k == 2 ? LYT_RENDER_COMMAND_TYPE_TEXT : LYT_RENDER_COMMAND_TYPE_RECTANGLE;
                    c.opacity = 1;
                    c.transform = {1, 0, 0, 1, 0, 0};
                    x += boxes[k] + 2;
                }
            }
            y += 20;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        state.counters["commands"] = (double)n;
    }
    bench_ratio(state, "ui frame 10k: layout engine / plain grid", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_PlainGrid10k)->Unit(benchmark::kMicrosecond);

// The frame of declare_frame, declared as widgets through a UI system (no GPU device: nothing is
// drawn, the frame ends with its layout and the text copies).
void declare_widget_frame(Ui& u, UISystem* system) {
    ui_begin_frame(system, nullptr, 1.0f / 60.0f);
    UIWidgetDesc scroll = {};
    scroll.id = ui_id("scroll");
    scroll.sizing.width = {0, 0, LYT_SIZING_GROW};
    scroll.sizing.height = {0, 0, LYT_SIZING_GROW};
    scroll.layoutDirection = LYT_TOP_TO_BOTTOM;
    scroll.clip.vertical = 1;
    Lyt__OpenElement();
    scroll.clip.childOffset = Lyt_GetScrollOffset();
    ui_widget_submit(&scroll);
    Lyt_TextElementConfig cfg = {};
    cfg.fontSize = 16;
    cfg.textColor = {255, 255, 255, 255};
    for (u32 r = 0; r < ROWS; ++r) {
        UIWidgetDesc row = {};
        row.id = ui_idi("row", r);
        row.sizing.width = {0, 0, LYT_SIZING_GROW};
        row.childGap = 2;
        Lyt__OpenElement();
        ui_widget_submit(&row);
        for (u32 t = 0; t < TRIPLES; ++t) {
            UIWidgetDesc fixed = {};
            fixed.sizing.width = {8, 8, LYT_SIZING_FIXED};
            fixed.sizing.height = {20, 20, LYT_SIZING_FIXED};
            fixed.backgroundColor = {40, 40, 40, 255};
            Lyt__OpenElement();
            ui_widget_submit(&fixed);
            Lyt__CloseElement();
            UIWidgetDesc grow = {};
            grow.sizing.width = {0, 0, LYT_SIZING_GROW};
            grow.sizing.height = {20, 20, LYT_SIZING_FIXED};
            grow.backgroundColor = {60, 60, 60, 255};
            Lyt__OpenElement();
            ui_widget_submit(&grow);
            Lyt__CloseElement();
            const std::string& label = u.labels[r * TRIPLES + t];
            Lyt__OpenTextElement(Lyt_String{1, (i32)label.size(), label.c_str()}, Lyt__StoreTextElementConfig(&cfg));
        }
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
    ui_end_frame(system);
}

KxDisplayMetrics* bench_window(KxDisplayMetrics* out) {
    *out = KxDisplayMetrics{4096, 1080, 1.0f, 1.0f, 0, 0, 0, 0};
    return out;
}

void BM_UISystemFrame10k(benchmark::State& state) {
    Ui& u = ui();
    Lyt_Context* bare = Lyt_GetCurrentContext();
    static UISystem* system = nullptr;
    if (!system) {
        // The UI system's frame works in the thread's scratch memory: run alone, no other benchmark
        // has installed a context on this thread yet.
        static ThreadContext context;
        if (!tctx_get()) tctx_install(tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(64), 0));
        UIInitDesc desc = {};
        desc.max_elements = 16384;
        desc.font_cache_dir = "";
        ui_set_display_metrics_hook(bench_window);
        system = ui_create(&desc, nullptr);
        if (system && system->lyt) {
            Lyt_SetCurrentContext(system->lyt);
            Lyt_SetMeasureTextFunction(measure, nullptr);  // the bare frame's widths, in place of fonts
        }
    }
    if (!system || !system->lyt) {
        Lyt_SetCurrentContext(bare);
        state.SkipWithError("no UI system");
        return;
    }
    declare_widget_frame(u, system);
    BenchWall wall;
    for (auto _ : state) {
        declare_widget_frame(u, system);
        benchmark::DoNotOptimize(system->commands.internalArray);
    }
    bench_ratio(state, "ui frame 10k: ui system / layout engine", BENCH_OURS, wall.seconds_per_iteration(state));
    if (g_layout_commands && system->commands.length != g_layout_commands)
        state.SkipWithError("the UI system's frame emits other commands than the layout engine's");
    state.counters["commands"] = system->commands.length;
    state.counters["elements"] = (double)system->lyt->layoutElements.length;
    Lyt_SetCurrentContext(bare);
}
BENCHMARK(BM_UISystemFrame10k)->Unit(benchmark::kMicrosecond);

std::string& long_text() {
    static std::string s;
    if (s.empty())
        for (int i = 0; i < 2000; ++i) s += (i % 7 == 6) ? "wordy\n" : "word ";
    return s;
}

void BM_LytMeasureCached(benchmark::State& state) {
    ui();
    std::string& s = long_text();
    Lyt_TextElementConfig cfg = {};
    cfg.fontSize = 16;
    Lyt_String text = {0, (i32)s.size(), s.c_str()};
    Lyt_BeginLayout();
    Lyt__MeasureTextCached(&text, &cfg);
    BenchWall wall;
    for (auto _ : state) benchmark::DoNotOptimize(Lyt__MeasureTextCached(&text, &cfg)->unwrappedDimensions.width);
    bench_ratio(state, "ui measure cached / width table", BENCH_OURS, wall.seconds_per_iteration(state));
    Lyt_EndLayout();
    state.SetBytesProcessed(state.iterations() * (i64)s.size());
}
BENCHMARK(BM_LytMeasureCached);

void BM_PlainWidthTable(benchmark::State& state) {
    std::string& s = long_text();
    BenchWall wall;
    for (auto _ : state) {
        f32 w = 0;
        for (char ch : s) w += g_widths[(u8)ch];
        benchmark::DoNotOptimize(w);
    }
    bench_ratio(state, "ui measure cached / width table", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetBytesProcessed(state.iterations() * (i64)s.size());
}
BENCHMARK(BM_PlainWidthTable);

}  // namespace
