// The render command walk against a plain loop in the same run: ui_render of a frame of 5,000
// rectangles, 1,000 text lines of 24 characters and 200 scissor pairs on the GPU stand-in, next to
// a loop that writes the same UIQuad records and as many UIGlyph records into the same buffers
// (one append per batch of the same sizes). Both run inside a GPU frame and a pass on a target.
// Items are commands; the pair reports one `ratio` (target: at most 3x).
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_gpu_device.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/ui/ui_render.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_text.h"
#include "lib/blob_builder.h"
#include "lib/handle.h"
#include "lib/hash.h"
#include "lib/thread_context.h"

namespace {

// With 25 rectangles and 5 texts per row, 5000 rectangles and 1000 texts both run out after 200
// rows, which is also kScissors, so every row gets a scissor pair. kLineBytes equals the 24 bytes
// of Walk::line.
enum : u32 { kRects = 5000, kTexts = 1000, kScissors = 200, kLineBytes = 24 };

// Shared setup built once by walk() and used by both benchmarks: the target, the UI system, the
// cooked font bytes its slot points into, and the command list.
struct Walk {
    UISystem* ui = nullptr;
    GpuRenderTarget target = 0;
    std::vector<u8> index;
    std::vector<Lyt_RenderCommand> cmds;
    std::string line = "The quick brown fox jum.";
    // Set by BM_ui_render to the difference of the cumulative glyphs_submitted counter across one
    // timed frame.
    u32 glyphs = 0;  // staged per frame
};

// Cooks a one-page font of 96 glyphs with no kerning data: glyph i is code point 0x20 + i in a
// 64-unit atlas cell, column i % 16 and row i / 16. For example, 'T' (0x54, i = 52) gets a cell at
// 256, 192.
std::vector<u8> build_index() {
    Arena* scratch = arena_create(KX_MB(16), 0);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    UIFontBlobAsset* x = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8, nullptr);
    x->header.magic = BLOB_ASSET_MAGIC;
    x->header.version = BLOB_ASSET_VERSION;
    x->header.asset_type_hash = fnv1a32_cstr("UIFontBlobAsset");
    x->atlas = UIFontAtlas{4.0f, 0.0f, 32.0f, 1024.0f, 1024.0f};
    x->metrics = UIFontMetrics{1.0f, 1.2f, 0.9f, -0.3f, {0, 0}};
    x->kern_scale = 0.001f;
    const u32 n = 96;  // U+0020..U+007F
    MsdfGlyph* g = (MsdfGlyph*)blob_builder_array(&b, &x->glyphs, n, &MsdfGlyph_type, 4);
    for (u32 i = 0; i < n; ++i) {
        f32 cx = (f32)((i % 16) * 64), cy = (f32)((i / 16) * 64);
        g[i] = MsdfGlyph{0x20 + i, 0.55f, 1, 0, 0.05f, -0.1f, 0.5f, 0.7f, cx + 0.5f, cy + 0.5f, cx + 40.5f, cy + 50.5f, 0, 0};
    }
    StringBlob* names = (StringBlob*)blob_builder_array(&b, &x->page_paths, 1, &StringBlob_type, 4);
    blob_builder_string(&b, &names[0], "page", 4);
    x->header.asset_size = b.size;
    const u8* image = (const u8*)blob_builder_linearize(&b);
    // The image is copied out before the builder is closed and its scratch arena destroyed, so the
    // returned bytes outlive both.
    std::vector<u8> out(image, image + b.size);
    blob_builder_close(&b);
    arena_destroy(scratch);
    return out;
}

// Returns a zeroed command of the given type with full opacity and an identity transform; callers
// fill the type-specific renderData.
Lyt_RenderCommand command(i32 type, Lyt_BoundingBox box) {
    Lyt_RenderCommand c = {};
    c.commandType = type;
    c.boundingBox = box;
    c.opacity = 1;
    c.transform = {1, 0, 0, 1, 0, 0};
    return c;
}

// Built lazily once. Thread context and device start are skipped if another setup already
// initialized the GPU. On failure it returns nullptr and leaves w unset, so a later call tries
// again.
Walk* walk() {
    static Walk* w = nullptr;
    if (w) return w;
    if (!gpu_is_initialized()) {
        static ThreadContext lane;
        tctx_create(&lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
        tctx_install(&lane);
        if (!bench_gpu_device_start(640, 360)) return nullptr;
    }
    w = new Walk;
    GpuRenderTargetDesc t = {};
    t.label = "bench ui target";
    t.width = 1920;
    t.height = 1080;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    w->target = gpu_make_render_target(&t);
    UIInitDesc d = {};
    d.font_cache_dir = "";
    // Capacities cover a full frame: 1000 texts × 24 bytes is 24000 glyphs under the 32768
    // maximum, and 5000 quads fit in 32768.
    d.render_target = w->target;
    d.initial_quad_instances = 8192;
    d.max_quad_instances = 32768;
    d.initial_glyphs = 32768;
    d.max_glyphs = 32768;
    w->ui = ui_create(&d, nullptr);
    w->index = build_index();
    UIFontSlot record = {};
    record.index = (UIFontBlobAsset*)w->index.data();
    Handle h = handle_array_add(&w->ui->fonts->slots, &record);
    UIFontSlot* slot = handle_array_get(&w->ui->fonts->slots, h);
    ui_font_prepare_pages(w->ui, slot);
    GpuTextureDesc page = {};
    page.data_type = GPU_TEXTURE_DATA_RGBA8;
    page.width = 1024;
    page.height = 1024;
    // The page texture is made without data and marked resident directly, so staging finds page 0
    // ready.
    slot->pages[0].texture = gpu_make_texture(&page);
    slot->pages[0].state = UI_FONT_PAGE_RESIDENT;
    // Rows of 25 rectangles and 5 texts; a scissor pair around every 25 rectangles.
    u32 rects = 0, texts = 0, scissors = 0;
    // Each pass of the loop emits one row: a scissor start, 25 rectangles, 5 texts, and a scissor
    // end. That makes 200 rows and 200 × 32 = 6400 commands. y = (row % 50) × 20, so rows repeat
    // every 50, with y at most 980.
    while (rects < kRects || texts < kTexts) {
        f32 y = (f32)((rects / 25) % 50) * 20;
        bool clip = scissors < kScissors;
        if (clip) {
            w->cmds.push_back(command(LYT_RENDER_COMMAND_TYPE_SCISSOR_START, {0, y, 1900, 20}));
            ++scissors;
        }
        for (u32 i = 0; i < 25 && rects < kRects; ++i, ++rects) {
            // Rectangles step 70 units and are 60 wide, so the last one spans 1680..1740, inside
            // the 1900-wide scissor.
            Lyt_RenderCommand c = command(LYT_RENDER_COMMAND_TYPE_RECTANGLE, {(f32)i * 70, y, 60, 18});
            c.renderData.rectangle.backgroundColor = {40, 80, 120, 255};
            c.renderData.rectangle.cornerRadius = {4, 4, 4, 4};
            w->cmds.push_back(c);
        }
        for (u32 i = 0; i < 5 && texts < kTexts; ++i, ++texts) {
            Lyt_RenderCommand c = command(LYT_RENDER_COMMAND_TYPE_TEXT, {(f32)i * 300, y, 280, 18});
            Lyt_TextRenderData& tx = c.renderData.text;
            tx.fontSize = 14;
            tx.textColor = {255, 255, 255, 255};
            tx.elementBox = c.boundingBox;
            tx.baseline = 13;
            // Both pointers refer to Walk::line's buffer, which lives as long as the Walk, so the
            // commands never dangle.
            tx.stringContents = {(i32)w->line.size(), w->line.c_str(), w->line.c_str()};
            w->cmds.push_back(c);
        }
        if (clip) w->cmds.push_back(command(LYT_RENDER_COMMAND_TYPE_SCISSOR_END, {}));
    }
    return w;
}

// The frame is begun before the pass on the target; frame_end closes them in reverse order.
void frame_begin(Walk* w) {
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.render_target = w->target;
    gpu_begin_pass(&pass);
}

void frame_end() {
    gpu_end_pass();
    gpu_end_frame();
}

void BM_ui_render(benchmark::State& state) {
    Walk* w = walk();
    if (!w) {
        state.SkipWithError("no GPU stand-in device");
        return;
    }
    // Wraps the command vector in place, without copying it.
    Lyt_RenderCommandArray a = {(i32)w->cmds.size(), (i32)w->cmds.size(), w->cmds.data()};
    // The first frame makes the pipelines and grows the buffers: not part of the walk's cost.
    frame_begin(w);
    ui_render(w->ui, &a);
    frame_end();
    BenchWall wall;
    for (auto _ : state) {
        frame_begin(w);
        // glyphs_submitted only grows, so the glyphs of this frame are the difference across
        // ui_render.
        u32 before = w->ui->gpu.glyphs_submitted;
        ui_render(w->ui, &a);
        w->glyphs = w->ui->gpu.glyphs_submitted - before;
        frame_end();
    }
    bench_ratio(state, "ui render walk / plain records", BENCH_OURS, wall.seconds_per_iteration(state));
    // The drop counters are checked after timing; any dropped batch means the walk did less work
    // than the plain loop.
    if (w->ui->gpu.quad_batches_dropped || w->ui->gpu.glyph_batches_dropped) state.SkipWithError("a batch was dropped");
    state.SetItemsProcessed((i64)state.iterations() * (i64)w->cmds.size());
}
BENCHMARK(BM_ui_render)->Unit(benchmark::kMicrosecond);

// The same records written by a plain loop: a quad per rectangle, flushed at every scissor change
// as the walk does, and the glyph records of each text line appended per line.
void BM_plain_ui_records(benchmark::State& state) {
    Walk* w = walk();
    if (!w) {
        state.SkipWithError("no GPU stand-in device");
        return;
    }
    // One scratch line of 24 glyph records, rewritten for each text command.
    std::vector<UIGlyph> glyphs(kLineBytes);
    BenchWall wall;
    for (auto _ : state) {
        frame_begin(w);
        // Quads are written straight into the UI system's staging memory, and staged counts the
        // pending ones.
        UIQuad* q = w->ui->quad_staging;
        u32 staged = 0;
        for (const Lyt_RenderCommand& c : w->cmds) {
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_RECTANGLE) {
                UIQuad* o = &q[staged++];
                memset(o, 0, sizeof *o);
                o->x = c.boundingBox.x;
                o->y = c.boundingBox.y;
                o->width = c.boundingBox.width;
                o->height = c.boundingBox.height;
                // A fixed grey is written instead of converting the command's background color.
                o->r = o->g = o->b = 0.5f;
                o->a = 1;
                o->radius_tl = o->radius_tr = o->radius_bl = o->radius_br = 4;
                o->basis[0] = o->basis[3] = 1;
            } else if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT) {
                for (u32 i = 0; i < kLineBytes; ++i) {
                    UIGlyph& g = glyphs[i];
                    memset(&g, 0, sizeof g);
                    g.x = c.boundingBox.x + (f32)i * 7.7f;
                    g.y = c.boundingBox.y;
                    g.width = 7;
                    g.height = 10;
                    g.basis[0] = g.basis[3] = 1;
                }
                // One append per text line, each of 24 records.
                gpu_append_buffer(w->ui->gpu.buffers[UI_BUFFER_GLYPH], glyphs.data(), kLineBytes * sizeof(UIGlyph));
            } else if (staged) {
                gpu_append_buffer(w->ui->gpu.buffers[UI_BUFFER_QUAD], q, staged * sizeof(UIQuad));
                staged = 0;
            }
        }
        // Flushes rectangles left after the last scissor command. In this layout every row ends
        // with a scissor end, so staged is zero here.
        if (staged) gpu_append_buffer(w->ui->gpu.buffers[UI_BUFFER_QUAD], q, staged * sizeof(UIQuad));
        benchmark::DoNotOptimize(q);
        frame_end();
    }
    // The same key as BM_ui_render, so bench_ratio pairs the two times into one ratio.
    bench_ratio(state, "ui render walk / plain records", BENCH_PEER, wall.seconds_per_iteration(state));
    state.SetItemsProcessed((i64)state.iterations() * (i64)w->cmds.size());
}
BENCHMARK(BM_plain_ui_records)->Unit(benchmark::kMicrosecond);

}  // namespace
