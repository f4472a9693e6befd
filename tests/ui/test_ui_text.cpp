// Text runs: glyph lookup, kerning, measuring, glyph staging, and text run drawing.
#include <math.h>

#include "../test_support.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "lib/unicode.h"
#include "ui_fonts_test_support.h"

namespace {

const u8* ui_text_appended(GpuBuffer buffer) {
    GpuDevice* d = gpu_device();
    GpuBufferRecord* r = handle_array_get(&d->buffers, buffer);
    if (!r || !r->cpu_write_address) return nullptr;
    return d->dynamic_mapped + (r->cpu_write_address - d->dynamic_gpu_address);
}

int trace_count_prefix(const std::string& prefix) {
    int n = 0;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) n += std::string(d3d12_shim_trace(i)).rfind(prefix, 0) == 0;
    return n;
}

// The bytes of the last uniform upload of `size` bytes.
const u8* last_uniforms_of(u32 size) {
    GpuDevice* d = gpu_device();
    const GpuUniformChain* c = &d->uniform_chains[d->frame_slot];
    return c->blocks[d->uniform_block].cpu + d->uniform_offset - size;
}

struct UIText : UIFontsFixture {
    UIFontHandle font = 0;
    UIFontSlot* slot = nullptr;
    GpuRenderTarget target = 0;

    // The Latin font loaded with its two pages resident (page 1 when `page1`).
    void make_latin(UIInitDesc d = {}, bool page1 = true) {
        GpuRenderTargetDesc t = {};
        t.label = "ui text target";
        t.width = 512;
        t.height = 256;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        target = gpu_make_render_target(&t);
        d.render_target = target;
        d.default_font = "fonts/latin.kxa";  // the Latin font is slot 0, the default font
        write_font(ui_test_latin_font(), "latin");
        make_ui(d);
        font = ui_load_font(ui, "fonts/latin.kxa");
        slot = ui_font_slot(ui, font);
        u32 keys[4];
        UIFontContext ctx = {nullptr, nullptr, 0, nullptr};
        frames_until([&] {
            if (!slot->index) return false;
            ctx.slot = slot;
            if (page1) ui_stage_glyphs(ui, &ctx, "P", 1, 0, 0, 10, 10, 0, 0, keys, nullptr);
            return slot->pages && slot->pages[0].state == UI_FONT_PAGE_RESIDENT &&
                   (!page1 || slot->pages[1].state == UI_FONT_PAGE_RESIDENT);
        });
        ASSERT_EQ(slot->pages[0].state, (u32)UI_FONT_PAGE_RESIDENT);
        // Textures made with data are ready after the next frame start.
        begin();
        ui_end_frame(ui);
        begin();
    }
    UIFontContext ctx() const { return UIFontContext{slot, nullptr, 0, nullptr}; }
    f32 adv(u32 cp) const { return ui_font_find_glyph(slot->index, cp)->advance; }
    void open_pass() {
        d3d12_shim_clear_trace();
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
    }
};

TEST_F(UIText, KerningFromTheClassMatrixAndExceptions) {
    make_latin();
    const f32 size = 20.0f;
    // A (class1 1) then V (class2 1): -80 units at 1000 units per em, 20 units per em: -1.6.
    f32 av = ui_measure_text(ui, font, "AV", 2, size);
    EXPECT_FLOAT_EQ(av, size * (adv('A') + adv('V')) - 1.6f);
    EXPECT_FLOAT_EQ(ui_measure_text(ui, font, "VA", 2, size), size * (adv('A') + adv('V')));
    // a, b is an exception (-100); U+200B between them drops it.
    EXPECT_FLOAT_EQ(ui_measure_text(ui, font, "ab", 2, size), size * (adv('a') + adv('b')) - 2.0f);
    EXPECT_FLOAT_EQ(ui_measure_text(ui, font, "a\xE2\x80\x8B" "b", 5, size), size * (adv('a') + adv('b')));
    // Letter spacing goes after every glyph, the last included.
    EXPECT_FLOAT_EQ(ui_measure_text_spaced(ui, font, "VAV", 3, size, 2.0f) - ui_measure_text(ui, font, "VAV", 3, size), 6.0f);
    // A tab the font lacks: no advance; a printable code point no font of the fallback order has
    // (U+10FFFD, private use): the missing glyph's.
    EXPECT_FLOAT_EQ(ui_measure_text(ui, font, "a\tb", 3, size), size * (adv('a') + adv('b')));
    EXPECT_FLOAT_EQ(ui_measure_text(ui, font, "\xF4\x8F\xBF\xBD", 4, size), size * adv(FONT_MISSING_GLYPH));
    // An invalid byte gives no glyph; a handle of generation 0 is the default font (slot 0).
    EXPECT_FLOAT_EQ(ui_measure_text(ui, font, "a\xFF", 2, size), size * adv('a'));
    EXPECT_FLOAT_EQ(ui_measure_text(ui, 0, "a", 1, size), size * adv('a'));
    EXPECT_EQ(ui_measure_text(ui, (UIFontHandle)1 << 32 | 5, "a", 1, size), 0.0f);  // no such slot
}

TEST_F(UIText, DefaultIgnorableCodePoints) {
    struct Case {
        u32 cp;
        bool ignorable;
    } cases[] = {{0xAD, true},     {0x34F, true},    {0x200B, true}, {0x200F, true}, {0x2010, false},
                 {0x206F, true},   {0xFEFF, true},   {0xFFF8, true}, {0xFFF9, false}, {0x1BCA3, true},
                 {0xE0FFF, true},  {0xE1000, false}, {0x41, false},  {0x180E, true},  {0x3164, true},
                 // beside ignorable code points in the same 256-code-point block, and past the BMP
                 {0x061B, false},  {0x061C, true},   {0x1161, false}, {0x115F, true}, {0xFE10, false},
                 {0xFFA0, true},   {0xFFA1, false},  {0x3165, false}, {0x100, false}, {0x1D173, true},
                 {0x1D17B, false}};
    for (const Case& c : cases) EXPECT_EQ(ui_is_default_ignorable(c.cp) != 0, c.ignorable) << std::hex << c.cp;
}

// A font whose glyphs lie in several 256-code-point blocks and past the BMP, with a class matrix
// that has a repeated second class in a row (the first entry counts), an entry for a second class
// past the class count (no glyph has it), and exceptions (one of value 0, which cancels the
// matrix). Measuring goes through the slot's direct tables (made on first use); every pair must
// measure as the index's own glyph search and kerning say, and a few pairs are worked out by hand.
struct UITextTables : UIFixture {
    std::vector<u8> image;
    UIFontHandle font = 0;
    void SetUp() override {
        UIFixture::SetUp();
        CookedFont f;
        f.glyphs = {{0x41, 0.6f, 0, 1, 1},    {0xE9, 0.5f, 0, 2, 2},    {0x3B1, 0.55f, 0, 1, 2}, {0x3B2, 0.52f, 0, 2, 1},
                    {0x4E00, 1.0f, 0, 3, 2},  {0x4E01, 0.9f, 0, 0, 1},  {0xFFFD, 0.8f, 0, 0, 0}, {0x1F600, 1.1f, 0, 1, 1},
                    {FONT_MISSING_GLYPH, 0.7f, 0, 0, 0}};
        f.class1_count = 4;
        f.class2_count = 3;
        f.rows = {0, 0, 3, 5, 7};
        f.matrix = {{1, -10}, {2, -20}, {1, -99}, {3, -40}, {2, -30}, {1, -50}, {2, -60}};
        f.exception_cps = {{0x41, 0xE9}, {0x3B1, 0x3B2}, {0x1F600, 0x41}};
        f.exception_values = {0, -70, -80};
        image = ui_test_index_blob(f, "tables");
        UIInitDesc d = {};
        d.font_cache_dir = "";
        make(&d);
        ASSERT_NE(ui, nullptr);
        ASSERT_TRUE(ui_font_index_check((const UIFontBlobAsset*)image.data(), (u32)image.size()));
        UIFontSlot record = {};
        record.index = (UIFontBlobAsset*)image.data();
        font = handle_array_add(&ui->fonts->slots, &record);
    }
    const UIFontBlobAsset* index() const { return (const UIFontBlobAsset*)image.data(); }
    f32 kern(u32 a, u32 b) const {
        return ui_font_kerning(index(), ui_font_find_glyph(index(), a), ui_font_find_glyph(index(), b)) / index()->kern_scale;
    }
};

TEST_F(UITextTables, DirectTablesMeasureAsTheSearches) {
    EXPECT_FLOAT_EQ(kern(0x41, 0x41), -10.0f);    // the row's first entry for class 2 of 1
    EXPECT_FLOAT_EQ(kern(0x41, 0xE9), 0.0f);      // an exception of 0 over the matrix's -20
    EXPECT_FLOAT_EQ(kern(0x3B1, 0x3B2), -70.0f);  // an exception
    EXPECT_FLOAT_EQ(kern(0x3B1, 0x41), -10.0f);   // the matrix
    EXPECT_FLOAT_EQ(kern(0x4E00, 0x4E00), -60.0f);
    EXPECT_FLOAT_EQ(kern(0x1F600, 0x41), -80.0f);  // past the BMP
    EXPECT_FLOAT_EQ(kern(0xE9, 0x4E00), -30.0f);   // after the entry past the class count
    const u32 cps[] = {0x41, 0xE9, 0x3B1, 0x3B2, 0x4E00, 0x4E01, 0xFFFD, 0x1F600, 0x3B3, 0x5000, 0x10400};
    const f32 size = 20.0f;
    const UIFontContext ctx = {ui_font_slot(ui, font), nullptr, 0, nullptr};  // no family: no fallback fonts
    ASSERT_NE(ctx.slot, nullptr);
    for (u32 a : cps) {
        for (u32 b : cps) {
            char text[8];
            u32 n = utf8_encode_codepoint(a, text);
            n += utf8_encode_codepoint(b, text + n);
            // Absent code points (in a block that has glyphs, in one that has none, past the BMP)
            // draw the missing glyph.
            const MsdfGlyph* ga = ui_font_find_glyph(index(), a);
            const MsdfGlyph* gb = ui_font_find_glyph(index(), b);
            if (!ga) ga = ui_font_find_glyph(index(), FONT_MISSING_GLYPH);
            if (!gb) gb = ui_font_find_glyph(index(), FONT_MISSING_GLYPH);
            f32 want = size * ga->advance;
            want += ui_font_kerning(index(), ga, gb) * size;
            want += size * gb->advance;
            EXPECT_FLOAT_EQ(ui_text_width(ui, &ctx, text, n, size, 0.0f, nullptr, nullptr), want) << std::hex << a << " " << b;
        }
    }
}

TEST_F(UIText, MeasureCallbackLineMetricsAndOutline) {
    make_latin();
    // line height 1.2, ascender 0.9, descender -0.3 at size 20: lead 0, above 18, below 6.
    f32 above = 0, below = 0;
    ui_font_line_metrics(slot->index, 20.0f, &above, &below);
    EXPECT_EQ(above, 18.0f);
    EXPECT_EQ(below, 6.0f);
    Lyt_TextElementConfig config = {};
    config.fontId = (u16)ui_font_slot_index(ui, slot);
    config.fontSize = 20.0f;
    Lyt_StringSlice text = {2, "ab", "ab"};
    Lyt_TextMeasurement plain = {}, outlined = {};
    ui_measure_text_callback(&plain, &text, &config, ui);
    EXPECT_EQ(plain.height, 24.0f);
    EXPECT_EQ(plain.baseline, 18.0f);
    config.outlineWidth = 3;
    ui_measure_text_callback(&outlined, &text, &config, ui);
    EXPECT_FLOAT_EQ(outlined.width, plain.width + 6.0f);
    EXPECT_FLOAT_EQ(outlined.height, plain.height + 6.0f);
    EXPECT_FLOAT_EQ(outlined.baseline, plain.baseline + 3.0f);
    Lyt_TextMeasurement none = {1, 1, 1};
    ui_measure_text_callback(&none, &text, nullptr, ui);
    EXPECT_EQ(none.width + none.height + none.baseline, 0.0f);
    config.fontId = 200;  // no such font
    ui_measure_text_callback(&none, &text, &config, ui);
    EXPECT_EQ(none.width + none.height + none.baseline, 0.0f);
}

TEST_F(UIText, StagedGlyphRecords) {
    make_latin();
    UIFontContext c = ctx();
    u32 keys[16];
    UITextDrawParams draw = {};
    draw.basis[0] = 1;
    draw.basis[3] = 1;
    ui->dpr = 2.0f;
    // "A V" at pen 10, baseline 30, size 20: the space advances but draws nothing.
    u32 n = ui_stage_glyphs(ui, &c, "A V", 3, 10.0f, 30.0f, 20.0f, 20.0f, 0.0f, 0, keys, &draw);
    ASSERT_EQ(n, 2u);
    const UIGlyph* g = (const UIGlyph*)ui->glyph_staging;
    const MsdfGlyph* A = ui_font_find_glyph(slot->index, 'A');
    EXPECT_FLOAT_EQ(g[0].x, (A->plane_left * 20.0f + 10.0f) * 2.0f);
    EXPECT_FLOAT_EQ(g[0].y, (30.0f - A->plane_top * 20.0f) * 2.0f);
    EXPECT_FLOAT_EQ(g[0].width, (A->plane_right - A->plane_left) * 40.0f);
    EXPECT_FLOAT_EQ(g[0].u0, A->atlas_left / 64.0f);
    EXPECT_FLOAT_EQ(g[0].v0, A->atlas_top / 64.0f);
    EXPECT_FLOAT_EQ(g[0].v1, A->atlas_bottom / 64.0f);
    EXPECT_EQ(g[0].distance_range, 12.0f);
    EXPECT_EQ(g[0].atlas_width, 64.0f);
    EXPECT_EQ(g[0].reserved, 0.0f);
    EXPECT_EQ(g[0].basis[3], 1.0f);
    const MsdfGlyph* V = ui_font_find_glyph(slot->index, 'V');
    f32 pen_v = 10.0f + 20.0f * (A->advance + adv(' '));  // no kerning across the space glyph? A and space kern 0
    EXPECT_FLOAT_EQ(g[1].x, (V->plane_left * 20.0f + pen_v) * 2.0f);
    EXPECT_EQ(keys[0], ui_font_slot_index(ui, slot) << 16);
}

// A glyph on a page that is not resident draws U+FFFD's shape from page 0 at its place, and the
// next glyph follows by the advance of the glyph asked for.
TEST_F(UIText, AGlyphOnALoadingPageDrawsTheReplacement) {
    make_latin({}, false);
    UIFontContext c = ctx();
    u32 keys[8];
    u32 n = ui_stage_glyphs(ui, &c, "Pa", 2, 0.0f, 20.0f, 10.0f, 10.0f, 0.0f, 0, keys, nullptr);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(slot->pages[1].state, (u32)UI_FONT_PAGE_WANTED);
    const UIGlyph* g = (const UIGlyph*)ui->glyph_staging;
    const MsdfGlyph* r = ui_font_find_glyph(slot->index, 0xFFFD);
    EXPECT_FLOAT_EQ(g[0].u0, r->atlas_left / 64.0f);
    EXPECT_FLOAT_EQ(g[0].x, r->plane_left * 10.0f);
    EXPECT_EQ(keys[0] & 0xFFFF, 0u);
    const MsdfGlyph* a = ui_font_find_glyph(slot->index, 'a');
    EXPECT_FLOAT_EQ(g[1].x, a->plane_left * 10.0f + 10.0f * adv('P'));
}

TEST_F(UIText, ARunPastTheCeilingDrawsInBatches) {
    UIInitDesc d = {};
    d.max_glyphs = 32768;
    d.initial_glyphs = 32768;
    make_latin(d);
    std::string text(40000, 'a');
    Lyt_RenderCommand cmd = {};
    cmd.commandType = LYT_RENDER_COMMAND_TYPE_TEXT;
    cmd.opacity = 1.0f;
    cmd.transform = Lyt_Transform2D{1, 0, 0, 1, 0, 0};
    Lyt_TextRenderData& t = cmd.renderData.text;
    t.stringContents = {(i32)text.size(), text.c_str(), text.c_str()};
    t.fontSize = 1.0f;
    t.textColor = {255, 255, 255, 255};
    UIFontContext c = ctx();
    UITextDrawParams p = ui_text_draw_params(ui, &cmd, 0, slot, 512, 256);
    open_pass();
    LogCapture log;
    ui_draw_text(ui, &cmd, &c, &p);
    gpu_end_pass();
    u32 warns = 0;
    for (u32 i = 0; i < log.count; ++i)
        warns += std::string(log.messages[i]) ==
                 "ui glyph staging: a text run past the 32768 glyph ceiling (UIInitDesc.max_glyphs) draws in batches";
    EXPECT_EQ(warns, 1u);
    EXPECT_EQ(ui->glyph_staging_capacity, 32768u);
    EXPECT_EQ(ui->gpu.glyphs_submitted, 40000u);  // two batches: 32,768 and 7,232
    EXPECT_GE(ui->gpu.glyph_draw_calls, 1u);
}

// Text drawing: one command through params, staging, grouping and draws.
struct UITextDraw : UIText {
    Lyt_RenderCommand cmd = {};
    UITextStyled styled = {};
    std::string text;
    void SetUp() override {
        UIText::SetUp();
        cmd.commandType = LYT_RENDER_COMMAND_TYPE_TEXT;
        cmd.opacity = 1.0f;
        cmd.transform = Lyt_Transform2D{1, 0, 0, 1, 0, 0};
        Lyt_TextRenderData& t = cmd.renderData.text;
        t.fontSize = 10.0f;
        t.textColor = {255, 128, 0, 255};
        t.elementBox = {5, 6, 200, 20};
        t.baseline = 15;
    }
    void set_text(const char* s) {
        text = s;
        cmd.renderData.text.stringContents = {(i32)text.size(), text.c_str(), text.c_str()};
    }
    // Draws the command; returns the glyph records appended and the fragment modes of the draws.
    std::vector<UIGlyph> draw(std::vector<u32>* modes = nullptr, std::vector<f32>* softness = nullptr) {
        UIFontContext c = ctx();
        UITextDrawParams p = ui_text_draw_params(ui, &cmd, 0, slot, 512, 256);
        open_pass();
        GpuDevice* d = gpu_device();
        u32 block = d->uniform_block, mark = d->uniform_offset;
        u32 submitted = ui->gpu.glyphs_submitted, dropped = ui->gpu.glyph_batches_dropped;
        ui_draw_text(ui, &cmd, &c, &p);
        gpu_end_pass();
        if (modes) {
            const GpuUniformChain* chain = &d->uniform_chains[d->frame_slot];
            EXPECT_EQ(d->uniform_block, block);
            for (u32 at = (mark + 255) & ~255u; at < d->uniform_offset; at += 256) {
                UITextFSUniforms fs;
                memcpy(&fs, chain->blocks[block].cpu + at, sizeof fs);
                if (fs.mode > 3) continue;  // a vertex record: its bytes there are 1.0f
                modes->push_back(fs.mode);
                if (softness) softness->push_back(fs.softness);
            }
        }
        std::vector<UIGlyph> out;
        const UIGlyph* g = (const UIGlyph*)ui_text_appended(ui->gpu.buffers[UI_BUFFER_GLYPH]);
        if (ui->gpu.glyph_batches_dropped != dropped) return out;
        for (u32 i = 0; g && i < ui->gpu.glyphs_submitted - submitted; ++i) out.push_back(g[i]);
        return out;
    }
};

TEST_F(UITextDraw, GlyphsGroupByPageInTheOrderOfTheirFirstGlyph) {
    make_latin();
    set_text("aPb");  // pages 0, 1, 0
    std::vector<UIGlyph> g = draw();
    ASSERT_EQ(g.size(), 3u);
    const MsdfGlyph* a = ui_font_find_glyph(slot->index, 'a');
    const MsdfGlyph* b = ui_font_find_glyph(slot->index, 'b');
    const MsdfGlyph* P = ui_font_find_glyph(slot->index, 'P');
    EXPECT_FLOAT_EQ(g[0].u0, a->atlas_left / 64.0f);
    EXPECT_FLOAT_EQ(g[1].u0, b->atlas_left / 64.0f);
    EXPECT_FLOAT_EQ(g[2].u0, P->atlas_left / 64.0f);
    EXPECT_EQ(ui->gpu.glyph_draw_calls, 2u);
    gpu_end_frame();  // the stand-in records draws when the frame's commands execute
    EXPECT_EQ(trace_count_prefix("DrawInstanced 12 1"), 1);
    EXPECT_EQ(trace_count_prefix("DrawInstanced 6 1"), 1);
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << (d3d12_shim_error_count() ? d3d12_shim_error(0) : "");
}

TEST_F(UITextDraw, TheEllipsisGoesAfterOrBeforeTheLine) {
    make_latin();
    CookedFont f = ui_test_latin_font();
    set_text("ab");
    cmd.renderData.text.ellipsis = 1;
    const f32 pen = 5.0f;  // box x, outline 0
    // The font has no U+2026: the ellipsis draws the missing glyph.
    const MsdfGlyph* m = ui_font_find_glyph(slot->index, FONT_MISSING_GLYPH);
    f32 line = ui_measure_text(ui, font, "ab", 2, 10.0f);
    std::vector<UIGlyph> after = draw();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_FLOAT_EQ(after[2].x, m->plane_left * 10.0f + pen + line);
    EXPECT_FLOAT_EQ(after[2].u0, m->atlas_left / 64.0f);
    gpu_end_frame();
    begin();
    cmd.renderData.text.ellipsisAtStart = 1;
    std::vector<UIGlyph> before = draw();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_FLOAT_EQ(before[0].x, m->plane_left * 10.0f + pen);
    const MsdfGlyph* a = ui_font_find_glyph(slot->index, 'a');
    EXPECT_FLOAT_EQ(before[1].x, a->plane_left * 10.0f + pen + 10.0f * m->advance);
}

TEST_F(UITextDraw, ShadowsOutlineAndFillInOrder) {
    make_latin();
    set_text("ab");
    styled.tag = UI_TEXT_STYLED_TAG;
    styled.shadow_count = 2;
    styled.shadows[0] = {0, 0, 0, 255, 1, 1, 0};  // blur 0: sharp
    styled.shadows[1] = {0, 0, 0, 128, 2, 2, 0.5f};
    cmd.userData = &styled;
    cmd.renderData.text.outlineWidth = 1;
    std::vector<u32> modes;
    std::vector<f32> soft;
    draw(&modes, &soft);
    EXPECT_EQ(modes, (std::vector<u32>{UI_TEXT_MODE_SHADOW, UI_TEXT_MODE_SHADOW, UI_TEXT_MODE_OUTLINE, UI_TEXT_MODE_FILL}));
    ASSERT_EQ(soft.size(), 4u);
    EXPECT_FLOAT_EQ(soft[0], 0.5f * 0.5f);  // the second shadow first
    EXPECT_EQ(soft[1], 0.0f);
    EXPECT_EQ(ui->gpu.glyph_draw_calls, 4u);
    gpu_end_frame();
    begin();
    ui->gpu.glyph_draw_calls = 0;
    cmd.renderData.text.outlineWidth = 0;
    modes.clear();
    draw(&modes);
    EXPECT_EQ(modes, (std::vector<u32>{UI_TEXT_MODE_SHADOW, UI_TEXT_MODE_SHADOW, UI_TEXT_MODE_FILL}));
    EXPECT_EQ(ui->gpu.glyph_draw_calls, 3u);
}

// The coverage prepass draws every run once in mode 3 (no shadows, outline or clip); a styled
// gradient of kind 0 leaves the fill in the plain colour.
TEST_F(UITextDraw, CoverageModeAndAGradientOfKindZero) {
    make_latin();
    set_text("aPb");
    styled.tag = UI_TEXT_STYLED_TAG;
    styled.shadow_count = 1;
    styled.shadows[0] = {0, 0, 0, 255, 1, 1, 0};
    cmd.userData = &styled;
    cmd.renderData.text.outlineWidth = 2;
    UIFontContext c = ctx();
    UITextDrawParams p = ui_text_draw_params(ui, &cmd, 0, slot, 512, 256);
    p.coverage = 1;
    p.coverage_map[0] = 0.5f;
    p.coverage_map[1] = 0.5f;
    // The prepass draws into the R8 coverage atlas.
    GpuRenderTargetDesc atlas = {};
    atlas.label = "coverage";
    atlas.width = 256;
    atlas.height = 256;
    atlas.color_formats[0] = GPU_TEXTURE_FORMAT_R8;
    GpuRenderTarget coverage = gpu_make_render_target(&atlas);
    d3d12_shim_clear_trace();
    GpuPassDesc pass = {};
    pass.render_target = coverage;
    gpu_begin_pass(&pass);
    ui_draw_text(ui, &cmd, &c, &p);
    UITextFSUniforms fs;
    memcpy(&fs, last_uniforms_of(sizeof fs), sizeof fs);
    gpu_end_pass();
    EXPECT_EQ(ui->gpu.glyph_draw_calls, 2u);  // two runs, one draw each
    EXPECT_EQ(fs.mode, (u32)UI_TEXT_MODE_COVERAGE);
    EXPECT_EQ(fs.clip, 0.0f);
    gpu_end_frame();
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << (d3d12_shim_error_count() ? d3d12_shim_error(0) : "");
    begin();
    styled.shadow_count = 0;
    styled.gradient.kind = 0;
    styled.gradient.stop_count = 2;
    cmd.renderData.text.outlineWidth = 0;
    set_text("a");
    draw();
    memcpy(&fs, last_uniforms_of(sizeof fs), sizeof fs);
    EXPECT_EQ(fs.mode, (u32)UI_TEXT_MODE_FILL);
    EXPECT_EQ(fs.text_box[2], 0.0f);  // no gradient: bytes 48 on stay 0
    EXPECT_EQ(fs.color[3], 1.0f);
}

TEST_F(UITextDraw, FillUniformsAreLinearColour) {
    make_latin();
    set_text("a");
    draw();
    UITextFSUniforms fs;
    memcpy(&fs, last_uniforms_of(sizeof fs), sizeof fs);
    EXPECT_EQ(fs.mode, 0u);
    EXPECT_FLOAT_EQ(fs.color[0], 1.0f);
    EXPECT_NEAR(fs.color[1], powf((128.0f / 255.0f + 0.055f) / 1.055f, 2.4f), 1e-6);
    EXPECT_EQ(fs.color[2], 0.0f);
    EXPECT_EQ(fs.color[3], 1.0f);
    EXPECT_EQ(fs.softness, 0.0f);
}

TEST_F(UITextDraw, ADrawThatDoesNotFitTheGlyphBufferIsDropped) {
    UIInitDesc d = {};
    d.max_glyphs = 4;
    d.initial_glyphs = 4;
    make_latin(d);
    set_text("ababa");
    LogCapture log;
    draw();
    EXPECT_TRUE(log.has("ui", "ui: glyph buffer full at 4 elements (ceiling 4), dropping a batch — this frame renders short. raise "
                              "UIInitDesc.initial_glyphs; max_glyphs is only the ceiling"));
    EXPECT_EQ(ui->gpu.glyph_batches_dropped, 1u);
}

}  // namespace

namespace {

// A runtime font's glyph without a cell is requested for rendering and not drawn; a resident one
// draws from the font's page texture.
TEST_F(UIText, RuntimeFontGlyphsAreRequestedOrDrawn) {
    make_ui();
    CookedFont f;
    f.glyphs = {{0x61, 0.5f, 0, 0, 0}, {0x62, 0.5f, -1, 0, 0}, {0x63, 0.5f, -1, 0, 0}, {FONT_MISSING_GLYPH, 0.5f, -1, 0, 0}};
    std::vector<u8> image = ui_test_index_blob(f, "runtime");
    Arena* arena = arena_create(KX_MB(4), 0);
    RuntimeFont* rt = (RuntimeFont*)arena_alloc(arena, sizeof(RuntimeFont), 16, 1);
    rt->arena = arena;
    allocator_from_arena(&rt->allocator, arena);
    rt->index = (UIFontBlobAsset*)image.data();
    rt->glyphs = (MsdfGlyph*)((u8*)&rt->index->glyphs + rt->index->glyphs.offset);
    rt->glyph_count = 4;
    rt->glyph_state = (u8*)arena_alloc(arena, 4, 16, 1);
    rt->glyph_state[0] = 2;
    rt->pending = (u32*)arena_alloc(arena, sizeof(u32) * FONT_PENDING_MAX, 16, 1);
    font_runtime_alloc_pages(rt, 1);
    GpuTextureDesc t = {};
    t.data_type = GPU_TEXTURE_DATA_RGBA8;
    t.width = 64;
    t.height = 64;
    rt->page_textures[0] = gpu_make_texture(&t);
    UIFontSlot record = {};
    record.runtime = rt;
    record.index = rt->index;
    ASSERT_TRUE(ui_font_slots_reserve(ui));
    UIFontHandle h = handle_array_add(&ui->fonts->slots, &record);
    UIFontSlot* s = ui_font_slot(ui, h);
    UIFontContext c = {s, nullptr, 0, nullptr};
    u32 keys[8];
    u32 n = ui_stage_glyphs(ui, &c, "abcb", 4, 0, 10, 10, 10, 0, 0, keys, nullptr);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(keys[0], ui_font_slot_index(ui, s) << 16);
    EXPECT_EQ(rt->pending_count, 2u);  // b once, c once
    EXPECT_EQ(rt->pending[0], 1u);
    EXPECT_EQ(rt->pending[1], 2u);
    EXPECT_EQ(rt->glyph_state[1], 1);
    font_runtime_request_glyph(rt, 4);  // past the glyphs: nothing
    EXPECT_EQ(rt->pending_count, 2u);
    gpu_destroy_texture(rt->page_textures[0]);
    arena_destroy(arena);
}

}  // namespace
