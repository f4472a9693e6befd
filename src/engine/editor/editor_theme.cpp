/*
 * Builds the editor's default theme and the colour picker's three pipeline descriptions.
 * editor_theme_default first fills the five tables from the static arrays below, converting bytes
 * to floats. When a UI system and an asset system are both given, it then loads fonts and the icon
 * font through the UI. When the GPU is also up, it makes the picker pipelines via theme_pipeline,
 * which starts from editor_theme_picker_pipeline_desc and adds the UI's render target format.
 * Handles that are never loaded stay 0 from the initial memset.
 */
#include "engine/editor/editor_theme.h"

#include <string.h>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/ui/ui_font_family.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_system.h"

// The default tables, in the record's order.
static const u8 k_palette[EDITOR_THEME_PALETTE][4] = {
    {26, 28, 32, 255},    {43, 47, 54, 255},    {36, 39, 45, 255},    {255, 255, 255, 6},   {255, 255, 255, 14},
    {29, 32, 37, 255},    {20, 22, 26, 255},    {111, 116, 232, 255}, {27, 30, 35, 255},    {35, 38, 44, 255},
    {23, 26, 30, 255},    {29, 32, 37, 255},    {38, 42, 48, 255},    {39, 43, 69, 255},    {58, 63, 71, 255},
    {231, 233, 236, 255}, {255, 139, 122, 255}, {91, 110, 201, 255},  {63, 143, 122, 255},  {138, 107, 194, 255},
    {168, 130, 60, 255},  {165, 90, 99, 255},   {74, 127, 168, 255},  {43, 48, 55, 255},    {31, 35, 40, 255},
    {255, 106, 90, 255},  {220, 222, 226, 255}, {139, 144, 154, 255}, {110, 115, 124, 255}, {180, 180, 185, 220},
};
static const f32 k_metrics[EDITOR_THEME_METRICS] = {16, 14, 13, 12, 11, 10, 6, 54, 12, 340};
static const u8 k_palette2[EDITOR_THEME_PALETTE2][4] = {
    {21, 23, 27, 255},    {43, 48, 55, 255},    {26, 29, 34, 255},    {38, 42, 49, 255},    {24, 27, 32, 255},
    {52, 58, 68, 255},    {20, 22, 26, 255},    {47, 51, 58, 255},    {123, 127, 240, 255}, {43, 47, 74, 255},
    {185, 188, 240, 255}, {28, 31, 37, 255},    {35, 39, 46, 255},    {200, 203, 209, 255}, {174, 178, 186, 255},
    {139, 144, 154, 255}, {92, 97, 105, 255},   {78, 83, 91, 255},    {127, 133, 143, 255}, {42, 46, 54, 255},
    {59, 65, 74, 255},    {36, 40, 47, 255},    {201, 138, 46, 255},  {208, 96, 94, 255},   {52, 57, 69, 255},
    {95, 174, 116, 255},  {34, 38, 45, 255},    {29, 32, 37, 255},    {58, 64, 75, 255},    {38, 42, 51, 255},
    {236, 238, 242, 255},
};
// Shadow alpha, vertical offset and blur; the other members are 0.
static const u8 k_shadows[EDITOR_THEME_SHADOWS][3] = {
    {115, 12, 30}, {115, 10, 28}, {153, 14, 34}, {140, 14, 34}, {153, 16, 40}, {158, 18, 44}, {128, 12, 28}, {166, 22, 56},
};
static const u8 k_palette3[EDITOR_THEME_PALETTE3][4] = {
    {165, 71, 74, 26}, {224, 160, 156, 255}, {165, 71, 74, 255}, {34, 38, 44, 255}, {74, 85, 112, 255},
    {74, 80, 90, 255}, {19, 21, 25, 255},    {30, 34, 41, 255},  {35, 38, 44, 255},
};

static void theme_colors(Lyt_Color* out, const u8 (*in)[4], u32 n) {
    // Copies each byte as is, without scaling, so colours keep the 0..255 scale; {111, 116, 232,
    // 255} becomes {111.0f, 116.0f, 232.0f, 255.0f}.
    for (u32 i = 0; i < n; ++i) out[i] = Lyt_Color{(f32)in[i][0], (f32)in[i][1], (f32)in[i][2], (f32)in[i][3]};
}

// ---------------------------------------------------------------------------------------------
// The picker's pipelines

// Stand-ins for the stages' compiled code: a DXBC container header (magic, checksum, version 1,
// total size, no chunks); the checksum's first byte tells the shaders apart.
struct PickerShaderCode {
    u8 vs[32];
    u8 fs[32];
};

// Writes only these bytes; picker_code_make zero-initialises the rest. Byte 24 holds 32, which is
// the length of the vs and fs arrays.
static constexpr void picker_code_fill(u8* code, u8 tag) {
    code[0] = 'D';
    code[1] = 'X';
    code[2] = 'B';
    code[3] = 'C';
    code[4] = tag;
    code[20] = 1;
    code[24] = 32;
}

// The tags differ per stage and per index, so index 1 gives 0x11 for the vertex code and 0x21 for
// the fragment code, and no two of the six blobs are equal.
static constexpr PickerShaderCode picker_code_make(u8 index) {
    PickerShaderCode c = {};
    picker_code_fill(c.vs, (u8)(0x10 + index));
    picker_code_fill(c.fs, (u8)(0x20 + index));
    return c;
}

// Built at compile time in static storage, so the code pointers placed in a description stay valid
// for the whole program.
static constexpr PickerShaderCode k_picker_code[3] = {picker_code_make(0), picker_code_make(1), picker_code_make(2)};

static const char* const k_picker_pipelines[3] = {"ui_color_sv_square", "ui_color_hue_bar", "ui_color_alpha_bar"};

b32 editor_theme_picker_pipeline_desc(const char* name, GpuPipelineDesc* out) {
    // 3 means no match. A null name never matches, so the function returns 0 and leaves out
    // untouched.
    u32 index = 3;
    for (u32 i = 0; i < 3; ++i)
        if (name && strcmp(name, k_picker_pipelines[i]) == 0) index = i;
    if (index == 3) return 0;
    // Zeroing first leaves every field not set below at 0, including the colour attachments that
    // theme_pipeline fills only for a render target.
    memset(out, 0, sizeof *out);
    const PickerShaderCode* code = &k_picker_code[index];
    out->name = k_picker_pipelines[index];
    out->vs_code = code->vs;
    out->vs_code_len = sizeof code->vs;
    out->fs_code = code->fs;
    out->fs_code_len = sizeof code->fs;
    // b0: the UI's target size and the element's rectangle (what a UI element with a pipeline of
    // its own is drawn with); b1: the colour block (the pure hue for the square, the opaque colour
    // for the alpha bar; unused by the hue bar).
    out->uniform_blocks.count = 2;
    // Sizes are in bytes: 32 for the vertex block and 16 for the fragment block, in slots 0 and 1.
    out->uniform_blocks.items[0] = GpuUniformBlockDesc{GPU_STAGE_VERTEX, 32, 0, 0, 0};
    out->uniform_blocks.items[1] = GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, 16, 1, 0, 0};
    out->primitive = GPU_PRIMITIVE_TRIANGLES;
    out->cull_mode = GPU_CULL_NONE;
    out->blend.enabled = 1;
    out->blend.src_factor = GPU_BLEND_SRC_ALPHA;
    out->blend.dst_factor = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    out->blend.op = GPU_BLEND_OP_ADD;
    // Colour uses straight alpha-over. Alpha adds source alpha to the remaining destination alpha,
    // so 0.5 over 1 stays 1, and 0.5 over 0 gives 0.5.
    out->blend.src_factor_alpha = GPU_BLEND_ONE;
    out->blend.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    out->blend.op_alpha = GPU_BLEND_OP_ADD;
    out->no_depth = 1;
    return 1;
}

static u64 theme_pipeline(const UISystem* ui, const char* name) {
    GpuPipelineDesc d;
    // The result is ignored because every caller passes one of the k_picker_pipelines names, which
    // always match.
    editor_theme_picker_pipeline_desc(name, &d);
    // A UI drawing into a render target writes its first colour attachment.
    if (ui->gpu.has_target) {
        d.color_attachment_count = 1;
        d.color_formats[0] = ui->gpu.target_format;
    }
    GpuPipeline p = gpu_make_pipeline(&d);
    // Packs the index into the low 32 bits and the generation into the high 32; index 3 with
    // generation 1 gives 0x100000003.
    return (u64)p.idx | ((u64)p.gen << 32);
}

// ---------------------------------------------------------------------------------------------

EditorTheme* editor_theme_default(EditorTheme* out, const EditorThemeDesc* desc) {
    EditorTheme* t = out;
    // Clears the font and pipeline handles to 0 and the shadow members not set below.
    memset(t, 0, sizeof *t);
    theme_colors(t->palette, k_palette, EDITOR_THEME_PALETTE);
    memcpy(t->metrics, k_metrics, sizeof k_metrics);
    theme_colors(t->palette2, k_palette2, EDITOR_THEME_PALETTE2);
    for (u32 i = 0; i < EDITOR_THEME_SHADOWS; ++i) {
        t->shadows[i].a = (f32)k_shadows[i][0];
        t->shadows[i].dy = (f32)k_shadows[i][1];
        t->shadows[i].blur = (f32)k_shadows[i][2];
    }
    theme_colors(t->palette3, k_palette3, EDITOR_THEME_PALETTE3);
    // Without both systems the theme holds only the tables, and every handle stays 0.
    if (!desc || !desc->ui || !desc->assets) return t;

    UISystem* ui = desc->ui;
    static const char* const k_family[2] = {"Helvetica Neue", "Helvetica"};
    UIFontFamilyHandle family = ui_load_font_family(ui, k_family, 2, nullptr);
    // The same family and style arguments are used throughout, with only the weight changing: 400,
    // 700 and 600.
    t->font_ui = ui_family_font(ui, family, ui_font_style_make(400, 0, 5));
    t->font_bold = ui_family_font(ui, family, ui_font_style_make(700, 0, 5));
    t->font_semibold = ui_family_font(ui, family, ui_font_style_make(600, 0, 5));
    UIFontFamilyHandle mono = ui_load_font_family_mono(ui, nullptr);
    t->font_mono = ui_family_font(ui, mono, ui_font_style_make(400, 0, 5));
    // Cooked fonts load through the UI system's own asset system.
    if (ui->assets) t->icon_font = ui_load_font(ui, EDITOR_ICON_FONT_PATH);
    // Without an initialised GPU the three pipeline handles stay 0.
    if (gpu_is_initialized()) {
        t->sv_square_pipeline = theme_pipeline(ui, k_picker_pipelines[0]);
        t->hue_bar_pipeline = theme_pipeline(ui, k_picker_pipelines[1]);
        t->alpha_bar_pipeline = theme_pipeline(ui, k_picker_pipelines[2]);
    }
    return t;
}
