// Property rows against a plain declaration of the same rows, in the same run. The value is a record
// of 512 F32 fields, so editor_rows_draw flattens it into 512 field rows (a label cell and a number
// cell each) and declares them; the peer declares the same element tree by hand (row, label cell
// and text, a rounded bordered clipped number box, a clipped inner box, the number right-aligned),
// with numbers formatted by the standard library, so both emit the same 4,096 commands (8 a row).
// What the peer leaves out is the widgets' work: flattening the record through its reflection,
// ids, hover and animation look-ups, the text field's state and the number's fitting. Both run
// the layout to its commands. BM_EditorRowsDraw512 reports its `ratio` to BM_PlainRows512.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "engine/editor/editor_props.h"
#include "engine/ui/lyt.h"
#include "engine/ui/ui_anim.h"
#include "lib/allocator_arena_native.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"

namespace {

enum { kRows = 512 };

Lyt_TextMeasurement* measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text, Lyt_TextElementConfig*, void*) {
    *out = {7.0f * (f32)text->length, 20, 15};
    return out;
}

struct Rows {
    std::vector<char> block;
    std::vector<std::string> names;
    std::vector<FieldDesc> fields;
    TypeDesc type = {};
    FieldDesc root = {};
    std::vector<f32> values;
    ThreadContext lane = {};
    Arena* arena = nullptr;
    Allocator alloc = {};
    UIAnimTable anim = {};
    EditorWidgetState widgets = {};
    EditorTheme theme = [] {
        EditorTheme t;
        editor_theme_default(&t, nullptr);
        return t;
    }();
    EditorCollapseSet collapsed = {};

    Rows() {
        Lyt_SetCurrentContext(nullptr);
        Lyt_SetMaxElementCount(16384);
        block.resize(Lyt_MinMemorySize());
        Lyt_Initialize(Lyt_Arena{0, block.size(), block.data()}, {1280, 20000}, {});
        Lyt_SetMeasureTextFunction(measure, nullptr);
        tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(64), 0);
        arena = arena_create(KX_MB(16), 0);
        allocator_from_arena(&alloc, arena);
        ui_anim_table_init(&anim, &alloc, 4096);
        ui_text_field_init(&widgets.text, &alloc, 256);
        widgets.allocator = alloc;
        names.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            names.push_back("field_" + std::to_string(i));
            fields.push_back(reflect_field(names.back().c_str(), FIELD_KIND_F32, (u32)(i * 4), 4));
            values.push_back(0.25f * (f32)i);
        }
        type = TypeDesc{"BenchRowsRecord", kRows * 4, 4, kRows, 1, fields.data(), reflect_name_hash("BenchRowsRecord"), nullptr};
        root = reflect_with_type(reflect_field("", FIELD_KIND_STRUCT, 0, kRows * 4), &type);
    }
};

Rows& rows() {
    static Rows r;
    return r;
}

i32 editor_frame(Rows& r) {
    arena_reset(r.lane.temp[0]);
    Lyt_BeginLayout();
    Lyt_ElementDeclaration col = {};
    col.id = ui_id("col");
    col.sizing.width = {0, 0, LYT_SIZING_GROW};
    col.layoutDirection = LYT_TOP_TO_BOTTOM;
    Lyt__OpenElement();
    Lyt__ConfigureOpenElement(col);
    EditorRowsDesc d = {};
    d.theme = &r.theme;
    d.field = &r.root;
    d.value = r.values.data();
    d.scope = Lyt_String{1, 4, "bench"};
    d.widgets = &r.widgets;
    d.anim = &r.anim;
    d.dt = 1.0f / 60.0f;
    d.collapsed = &r.collapsed;
    EditorRowsResult res = editor_rows_draw(&d);
    benchmark::DoNotOptimize(res);
    Lyt__CloseElement();
    Lyt_RenderCommandArray out = Lyt_EndLayout();
    ui_anim_table_tick(&r.anim);
    return out.length;
}

void BM_EditorRowsDraw512(benchmark::State& state) {
    Rows& r = rows();
    ThreadContext* before = tctx_get();
    tctx_install(&r.lane);
    i32 commands = editor_frame(r);
    BenchWall wall;
    for (auto _ : state) commands = editor_frame(r);
    bench_ratio(state, "editor rows 512: editor_rows_draw / plain rows", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["commands"] = commands;
    tctx_install(before);
}
BENCHMARK(BM_EditorRowsDraw512)->Unit(benchmark::kMicrosecond);

Lyt_ElementDeclaration peer_decl(const char* name, u32 index, Lyt_SizingAxis width) {
    Lyt_ElementDeclaration d = {};
    d.id = ui_idi(name, index);
    d.sizing.width = width;
    return d;
}

void peer_open(const Lyt_ElementDeclaration& d) {
    Lyt__OpenElement();
    Lyt__ConfigureOpenElement(d);
}

void BM_PlainRows512(benchmark::State& state) {
    Rows& r = rows();
    std::vector<std::string> texts(kRows);
    i32 commands = 0;
    BenchWall wall;
    for (auto _ : state) {
        Lyt_BeginLayout();
        Lyt_ElementDeclaration col = {};
        col.id = ui_id("col");
        col.sizing.width = {0, 0, LYT_SIZING_GROW};
        col.layoutDirection = LYT_TOP_TO_BOTTOM;
        Lyt__OpenElement();
        Lyt__ConfigureOpenElement(col);
        Lyt_TextElementConfig cfg = {};
        cfg.fontSize = 12;
        cfg.textColor = {255, 255, 255, 255};
        for (u32 i = 0; i < kRows; ++i) {
            char buf[32];
            int n = snprintf(buf, sizeof buf, "%g", (double)r.values[i]);
            texts[i].assign(buf, (size_t)n);
            // The rows' own element tree: an outer row, the padded field row, a fixed label cell
            // with its text, and a value cell holding a rounded, bordered, clipped box with a
            // clipped inner box and the number right-aligned in it.
            const Lyt_SizingAxis grow = {0, 0, LYT_SIZING_GROW};
            Lyt_ElementDeclaration outer = peer_decl("prow_o", i, grow);
            outer.layoutDirection = LYT_TOP_TO_BOTTOM;
            peer_open(outer);
            Lyt_ElementDeclaration row = peer_decl("prow", i, grow);
            row.childGap = 10;
            row.childAlignment.y = LYT_ALIGN_Y_CENTER;
            row.padding = Lyt_Padding{10, 12, 3, 3};
            peer_open(row);
            peer_open(peer_decl("prow_l", i, Lyt_SizingAxis{92, 92, LYT_SIZING_FIXED}));
            Lyt__OpenTextElement(Lyt_String{1, (i32)r.names[i].size(), r.names[i].c_str()}, Lyt__StoreTextElementConfig(&cfg));
            Lyt__CloseElement();
            peer_open(peer_decl("prow_c", i, Lyt_SizingAxis{0, 300, LYT_SIZING_GROW}));
            Lyt_ElementDeclaration box = peer_decl("prow_b", i, grow);
            box.sizing.height = {26, 26, LYT_SIZING_FIXED};
            box.padding = Lyt_Padding{8, 8, 0, 0};
            box.backgroundColor = {40, 40, 46, 255};
            box.cornerRadius = {5, 5, 5, 5};
            box.border.color = {70, 70, 80, 255};
            box.border.width = {1, 1, 1, 1};
            box.clip.horizontal = box.clip.vertical = 1;
            peer_open(box);
            Lyt_ElementDeclaration inner = peer_decl("prow_i", i, grow);
            inner.sizing.height = grow;
            inner.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_RIGHT, LYT_ALIGN_Y_CENTER};
            inner.clip.horizontal = inner.clip.vertical = 1;
            peer_open(inner);
            Lyt__OpenTextElement(Lyt_String{0, (i32)texts[i].size(), texts[i].c_str()}, Lyt__StoreTextElementConfig(&cfg));
            Lyt__CloseElement();
            Lyt__CloseElement();
            Lyt__CloseElement();
            Lyt__CloseElement();
            Lyt__CloseElement();
        }
        Lyt__CloseElement();
        commands = Lyt_EndLayout().length;
    }
    bench_ratio(state, "editor rows 512: editor_rows_draw / plain rows", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["commands"] = commands;
    if (commands != 8 * kRows) state.SkipWithError("the peer does not emit the rows' commands");
}
BENCHMARK(BM_PlainRows512)->Unit(benchmark::kMicrosecond);

}  // namespace
