// Glyph staging against a plain loop in the same run: ui_stage_glyphs over a cooked index of
// 3,000 glyphs (12 resident pages, a class matrix and exceptions), staging a run of 1,000 code
// points, next to a loop that decodes the same UTF-8, kerns the same pairs and writes the same
// UIGlyph records from tables made for it beforehand (glyphs indexed directly by code point, the
// class matrix dense, exceptions indexed by first glyph). Argument 0: code points spread at random
// over the whole index; 1: an alphabet of 64 code points, as running text uses. Items are glyphs;
// each pair reports one `ratio`.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/thread_context.h"
#include "lib/unicode.h"

namespace {

enum : u32 { kGlyphs = 3000, kRun = 1000, kFirstCp = 0x100 };

struct Bench {
    UISystem* ui = nullptr;
    UIFontSlot* slot = nullptr;
    std::string texts[2];
    std::vector<u8> index;
    std::vector<u32> keys = std::vector<u32>(2048);
};

std::vector<u8> build_index() {
    Arena* scratch = arena_create(KX_MB(64), 0);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    UIFontBlobAsset* x = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8, nullptr);
    x->header.magic = BLOB_ASSET_MAGIC;
    x->header.version = BLOB_ASSET_VERSION;
    x->header.asset_type_hash = fnv1a32_cstr("UIFontBlobAsset");
    x->atlas = UIFontAtlas{12.0f, 0.0f, 32.0f, 1024.0f, 1024.0f};
    x->metrics = UIFontMetrics{1.0f, 1.2f, 0.9f, -0.3f, {0, 0}};
    x->kern_scale = 0.001f;
    x->kern_class1_count = 17;
    x->kern_class2_count = 17;
    MsdfGlyph* g = (MsdfGlyph*)blob_builder_array(&b, &x->glyphs, kGlyphs, &MsdfGlyph_type, 4);
    for (u32 i = 0; i < kGlyphs; ++i) {
        u32 c = i % 256;
        f32 cx = (f32)((c % 16) * 64), cy = (f32)((15 - c / 16) * 64);
        g[i] = MsdfGlyph{kFirstCp + i, 0.55f, 1, i / 256, 0.05f, -0.1f, 0.5f, 0.7f,
                         cx + 0.5f, cy + 0.5f, cx + 40.5f, cy + 50.5f, (u16)(i % 17), (u16)((i * 7) % 17)};
    }
    // Rows 1..16 each kern against eight second classes.
    u32* rows = (u32*)blob_builder_array(&b, &x->kern_row_offset, 18, &u32_type, 4);
    MsdfKernMatrixEntry* m = (MsdfKernMatrixEntry*)blob_builder_array(&b, &x->kern_matrix, 16 * 8, &MsdfKernMatrixEntry_type, 2);
    for (u32 r = 0; r <= 17; ++r) rows[r] = r == 0 ? 0 : (r - 1) * 8;
    for (u32 r = 0; r < 16; ++r)
        for (u32 k = 0; k < 8; ++k) m[r * 8 + k] = MsdfKernMatrixEntry{(u16)(1 + 2 * k), (i16)(-10 - (i16)k)};
    MsdfKernException* e = (MsdfKernException*)blob_builder_array(&b, &x->kern_exceptions, 200, &MsdfKernException_type, 4);
    for (u32 i = 0; i < 200; ++i) e[i] = MsdfKernException{i * 15, i * 15 + 1, -20, 0};
    StringBlob* names = (StringBlob*)blob_builder_array(&b, &x->page_paths, (kGlyphs + 255) / 256, &StringBlob_type, 4);
    for (u32 p = 0; p < (kGlyphs + 255) / 256; ++p) blob_builder_string(&b, &names[p], "page", 4);
    x->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    std::vector<u8> out(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return out;
}

Bench* bench() {
    static Bench* b = nullptr;
    if (b) return b;
    static ThreadContext lane;
    tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&lane);
    if (!bench_gpu_device_start(640, 360)) return nullptr;
    b = new Bench;
    UIInitDesc d = {};
    d.font_cache_dir = "";
    b->ui = ui_create(&d, nullptr);
    b->index = build_index();
    UIFontSlot record = {};
    record.index = (UIFontBlobAsset*)b->index.data();
    Handle h = handle_array_add(&b->ui->fonts->slots, &record);
    b->slot = handle_array_get(&b->ui->fonts->slots, h);
    ui_font_prepare_pages(b->ui, b->slot);
    for (u32 p = 0; p < b->slot->page_count; ++p) {
        GpuTextureDesc t = {};
        t.data_type = GPU_TEXTURE_DATA_RGBA8;
        t.width = 1024;
        t.height = 1024;
        b->slot->pages[p].texture = gpu_make_texture(&t);  // no data: ready at once
        b->slot->pages[p].state = UI_FONT_PAGE_RESIDENT;
    }
    for (u32 kind = 0; kind < 2; ++kind) {
        u32 state = 12345;
        for (u32 i = 0; i < kRun;) {
            state = state * 1664525u + 1013904223u;
            u32 cp = kFirstCp + (state >> 8) % (kind == 0 ? kGlyphs : 64u);
            if (ui_is_default_ignorable(cp)) continue;  // they draw nothing
            char bytes[4];
            b->texts[kind].append(bytes, utf8_encode_codepoint(cp, bytes));
            ++i;
        }
    }
    return b;
}

void BM_ui_stage_glyphs(benchmark::State& state) {
    Bench* b = bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device");
        return;
    }
    UIFontContext ctx = {b->slot, nullptr, 0, nullptr};
    UITextDrawParams draw = {};
    draw.basis[0] = draw.basis[3] = 1.0f;
    // The font slot's direct tables are made by its first run.
    u32 staged = ui_stage_glyphs(b->ui, &ctx, b->texts[0].data(), (u32)b->texts[0].size(), 10.0f, 40.0f, 16.0f, 16.0f, 0.0f,
                                 0, b->keys.data(), &draw);
    BenchWall wall;
    for (auto _ : state) {
        const std::string& text = b->texts[state.range(0)];
        staged = ui_stage_glyphs(b->ui, &ctx, text.data(), (u32)text.size(), 10.0f, 40.0f, 16.0f, 16.0f, 0.0f, 0,
                                 b->keys.data(), &draw);
        benchmark::DoNotOptimize(b->ui->glyph_staging);
        benchmark::ClobberMemory();
    }
    const char* keys[] = {"ui stage glyphs/0", "ui stage glyphs/1"};
    bench_ratio(state, keys[state.range(0)], BENCH_OURS, wall.seconds_per_iteration(state));
    if (staged != kRun) state.SkipWithError("not every glyph was staged");
    state.SetItemsProcessed((i64)state.iterations() * kRun);
}
BENCHMARK(BM_ui_stage_glyphs)->Arg(0)->Arg(1);

// The plain way to the same records: UTF-8 decoded in the loop (the text is known to be valid, so
// without the checks), glyphs from a table indexed directly by code point, kerning from each first
// glyph's own exceptions (an index of the exception list by first glyph) and else a dense table of
// the class matrix, both made before the loop, and no page states or ceilings. Its pen positions
// are checked against ui_stage_glyphs' before timing, so both sides compute the same run.
struct PlainFont {
    std::vector<const MsdfGlyph*> by_cp;
    std::vector<u32> exceptions_of;  // [glyph + 1]: the first exception whose first glyph is `glyph`
    const MsdfKernException* exceptions = nullptr;
    std::vector<i16> classes;  // [class1 x class2]
    u32 class2_count = 0;
    const MsdfGlyph* glyphs = nullptr;
    f32 kern_scale = 0;
};

PlainFont plain_font(const UIFontBlobAsset* x) {
    PlainFont f;
    u32 n = 0, ne = 0, nr = 0, nm = 0;
    f.glyphs = BLOB_ARRAY_GET(MsdfGlyph, &x->glyphs, &n);
    f.exceptions = BLOB_ARRAY_GET(MsdfKernException, &x->kern_exceptions, &ne);
    const u32* rows = BLOB_ARRAY_GET(u32, &x->kern_row_offset, &nr);
    const MsdfKernMatrixEntry* m = BLOB_ARRAY_GET(MsdfKernMatrixEntry, &x->kern_matrix, &nm);
    f.by_cp.assign(kFirstCp + kGlyphs, nullptr);
    for (u32 i = 0; i < n; ++i)
        if (f.glyphs[i].unicode < f.by_cp.size()) f.by_cp[f.glyphs[i].unicode] = &f.glyphs[i];
    f.exceptions_of.assign(n + 1, ne);
    for (u32 i = ne; i-- > 0;) f.exceptions_of[f.exceptions[i].first] = i;
    for (u32 g = n; g-- > 0;) f.exceptions_of[g] = KX_MIN(f.exceptions_of[g], f.exceptions_of[g + 1]);
    f.class2_count = x->kern_class2_count;
    f.classes.assign((size_t)x->kern_class1_count * f.class2_count, 0);
    for (u32 c1 = 1; c1 < x->kern_class1_count && c1 + 1 < nr; ++c1)
        for (u32 i = rows[c1]; i < rows[c1 + 1] && i < nm; ++i)
            if (m[i].class2 < f.class2_count) f.classes[c1 * f.class2_count + m[i].class2] = m[i].value;
    f.kern_scale = x->kern_scale;
    return f;
}

// Font units between two glyphs.
inline i32 plain_kerning(const PlainFont& f, const MsdfGlyph* a, const MsdfGlyph* b) {
    u32 first = (u32)(a - f.glyphs), second = (u32)(b - f.glyphs);
    for (u32 i = f.exceptions_of[first]; i < f.exceptions_of[first + 1]; ++i)
        if (f.exceptions[i].second == second) return f.exceptions[i].value;
    return a->kern_class1 && b->kern_class2 ? f.classes[a->kern_class1 * f.class2_count + b->kern_class2] : 0;
}

inline u32 plain_decode(const u8* p, u32* cp) {
    if (p[0] < 0x80) return *cp = p[0], 1;
    if (p[0] < 0xE0) return *cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu), 2;
    if (p[0] < 0xF0) return *cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu), 3;
    return *cp = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu), 4;
}

u32 plain_records(const PlainFont& f, const std::string& text, UIGlyph* out, u32* keys) {
    const f32 s = 16.0f, d = 1.0f, W = 1024.0f;
    const u8* bytes = (const u8*)text.data();
    const u32 length = (u32)text.size();
    f32 pen = 10.0f;
    const MsdfGlyph* prev = nullptr;
    u32 count = 0;
    for (u32 pos = 0; pos < length;) {
        u32 cp = 0;
        pos += plain_decode(bytes + pos, &cp);
        const MsdfGlyph* g = cp < f.by_cp.size() ? f.by_cp[cp] : nullptr;
        if (!g) {
            prev = nullptr;
            continue;
        }
        if (prev) pen += (f32)plain_kerning(f, prev, g) * f.kern_scale * s;
        UIGlyph* o = &out[count];
        o->x = (g->plane_left * s + pen) * d;
        o->y = (40.0f - g->plane_top * s) * d;
        o->width = (g->plane_right - g->plane_left) * s * d;
        o->height = (g->plane_top - g->plane_bottom) * s * d;
        o->u0 = g->atlas_left / W;
        o->v0 = g->atlas_top / W;
        o->u1 = g->atlas_right / W;
        o->v1 = g->atlas_bottom / W;
        o->distance_range = 12.0f;
        o->atlas_width = W;
        o->atlas_height = W;
        o->basis[0] = 1.0f;
        o->basis[1] = 0.0f;
        o->basis[2] = 0.0f;
        o->basis[3] = 1.0f;
        keys[count++] = g->page;
        pen += s * g->advance;
        prev = g;
    }
    return count;
}

void BM_plain_glyph_records(benchmark::State& state) {
    Bench* b = bench();
    if (!b) {
        state.SkipWithError("no GPU stand-in device");
        return;
    }
    const PlainFont f = plain_font(b->slot->index);
    const std::string& text = b->texts[state.range(0)];
    std::vector<UIGlyph> out(kRun);
    // The same pen positions as the project's staging of the same run.
    UIFontContext ctx = {b->slot, nullptr, 0, nullptr};
    UITextDrawParams draw = {};
    draw.basis[0] = draw.basis[3] = 1.0f;
    u32 staged = ui_stage_glyphs(b->ui, &ctx, text.data(), (u32)text.size(), 10.0f, 40.0f, 16.0f, 16.0f, 0.0f, 0,
                                 b->keys.data(), &draw);
    u32 plain = plain_records(f, text, out.data(), b->keys.data());
    const UIGlyph* ours = (const UIGlyph*)b->ui->glyph_staging;
    for (u32 i = 0; i < plain && i < staged; ++i)
        if (fabsf(ours[i].x - out[i].x) > 1e-3f * KX_MAX(1.0f, fabsf(out[i].x))) {
            state.SkipWithError("the plain loop places glyphs elsewhere than ui_stage_glyphs");
            return;
        }
    if (plain != kRun || staged != kRun) {
        state.SkipWithError("not every glyph was written");
        return;
    }
    BenchWall wall;
    for (auto _ : state) {
        plain = plain_records(f, text, out.data(), b->keys.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const char* keys[] = {"ui stage glyphs/0", "ui stage glyphs/1"};
    bench_ratio(state, keys[state.range(0)], BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed((i64)state.iterations() * kRun);
}
BENCHMARK(BM_plain_glyph_records)->Arg(0)->Arg(1);

}  // namespace
