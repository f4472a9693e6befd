// Text field line breaking against one measure of the same bytes, in the same run. The text is an
// 8,191-byte multi-line paste (the paste limit): lines of words broken at newlines and wrapped at
// 400 units, measured through the font module's run measure (ui_measure_text_spaced) over a cooked
// index of the printable ASCII glyphs with a kerning class matrix. Breaking measures the growing
// prefix of a line once per code point, so its cost grows with the square of the line length;
// BM_TextFieldBreakLines8191 (one frame's layout of the paste) reports its `ratio` to
// BM_TextFieldMeasureOnce8191 (ui_measure_text_spaced of all its bytes).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_device.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_field.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/thread_context.h"

namespace {

enum : u32 { kFirst = 0x20, kLast = 0x7E, kClasses = 8 };

std::vector<u8> build_ascii_index() {
    Arena* scratch = arena_create(KX_MB(16), 0);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    UIFontBlobAsset* x = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8, nullptr);
    x->header.magic = BLOB_ASSET_MAGIC;
    x->header.version = BLOB_ASSET_VERSION;
    x->header.asset_type_hash = fnv1a32_cstr("UIFontBlobAsset");
    x->atlas = UIFontAtlas{12.0f, 0.0f, 32.0f, 1024.0f, 1024.0f};
    x->metrics = UIFontMetrics{1.0f, 1.2f, 0.9f, -0.3f, {0, 0}};
    x->kern_scale = 0.001f;
    x->kern_class1_count = kClasses;
    x->kern_class2_count = kClasses;
    const u32 n = kLast - kFirst + 2;  // and the missing glyph
    MsdfGlyph* g = (MsdfGlyph*)blob_builder_array(&b, &x->glyphs, n, &MsdfGlyph_type, 4);
    for (u32 i = 0; i < n; ++i) {
        u32 cp = i + 1 == n ? FONT_MISSING_GLYPH : kFirst + i;
        f32 cx = (f32)((i % 16) * 64), cy = (f32)((15 - i / 16) * 64);
        g[i] = MsdfGlyph{cp, 0.45f + 0.01f * (f32)(i % 13), 1, 0, 0.05f, -0.1f, 0.5f, 0.7f,
                         cx + 0.5f, cy + 0.5f, cx + 40.5f, cy + 50.5f, (u16)(i % kClasses), (u16)((i * 3) % kClasses)};
    }
    u32* rows = (u32*)blob_builder_array(&b, &x->kern_row_offset, kClasses + 1, &u32_type, 4);
    MsdfKernMatrixEntry* m =
        (MsdfKernMatrixEntry*)blob_builder_array(&b, &x->kern_matrix, (kClasses - 1) * 4, &MsdfKernMatrixEntry_type, 2);
    for (u32 r = 0; r <= kClasses; ++r) rows[r] = r == 0 ? 0 : (r - 1) * 4;
    for (u32 r = 0; r + 1 < kClasses; ++r)
        for (u32 k = 0; k < 4; ++k) m[r * 4 + k] = MsdfKernMatrixEntry{(u16)(1 + k), (i16)(-10 - (i16)k)};
    blob_builder_array(&b, &x->kern_exceptions, 0, &MsdfKernException_type, 4);
    StringBlob* names = (StringBlob*)blob_builder_array(&b, &x->page_paths, 1, &StringBlob_type, 4);
    blob_builder_string(&b, &names[0], "page", 4);
    x->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    std::vector<u8> out(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return out;
}

struct Paste {
    UISystem* ui = nullptr;
    UIFontHandle font = 0;
    std::vector<u8> index;
    std::string text;
    Arena* arena = nullptr;
    Allocator alloc = {};
    UITextField field = {};
};

Paste* paste() {
    static Paste* p = nullptr;
    if (p) return p;
    static ThreadContext lane;
    tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&lane);
    if (!bench_gpu_device_start(640, 360)) return nullptr;
    p = new Paste;
    UIInitDesc d = {};
    d.font_cache_dir = "";
    p->ui = ui_create(&d, nullptr);
    p->index = build_ascii_index();
    UIFontSlot record = {};
    record.index = (UIFontBlobAsset*)p->index.data();
    p->font = handle_array_add(&p->ui->fonts->slots, &record);
    const char* words[] = {"steer", "boost", "drift", "apex", "lap", "checkpoint", "shield", "rival", "track", "gear"};
    for (u32 n = 0; p->text.size() < 8191; ++n) {
        p->text += words[(n * 7) % 10];
        p->text += (n % 12 == 11) ? '\n' : ' ';
    }
    p->text.resize(8191);
    p->arena = arena_create(KX_MB(64), 0);
    allocator_from_arena(&p->alloc, p->arena);
    ui_text_field_init(&p->field, &p->alloc, 0);
    ui_text_field_set_text(&p->field, p->text.data(), (u32)p->text.size());
    return p;
}

void BM_TextFieldBreakLines8191(benchmark::State& state) {
    Paste* p = paste();
    if (!p) {
        state.SkipWithError("no GPU stand-in device");
        return;
    }
    UITextFieldMeasureCtx ctx = {&p->field, p->ui, p->font, 17.0f};
    BenchWall wall;
    for (auto _ : state) {
        ui_text_break_lines(p->field.data, (u32)p->field.length, 400.0f, 1, ui_text_field_measure_cb, &ctx, &p->field);
        benchmark::DoNotOptimize(p->field.line_count);
    }
    bench_ratio(state, "text field break lines / measure once", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["lines"] = (double)p->field.line_count;
}
BENCHMARK(BM_TextFieldBreakLines8191)->Unit(benchmark::kMicrosecond);

void BM_TextFieldMeasureOnce8191(benchmark::State& state) {
    Paste* p = paste();
    if (!p) {
        state.SkipWithError("no GPU stand-in device");
        return;
    }
    BenchWall wall;
    for (auto _ : state) {
        f32 w = ui_measure_text_spaced(p->ui, p->font, p->field.data, (u32)p->field.length, 17.0f, 0.0f);
        benchmark::DoNotOptimize(w);
    }
    bench_ratio(state, "text field break lines / measure once", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_TextFieldMeasureOnce8191)->Unit(benchmark::kMicrosecond);

}  // namespace
