// Colour grading look-up texture: each frame the grading controls of the post-processing settings
// are packed into a 224-byte parameter block; only when the block differs from the one last baked
// does a compute shader rebake the 32x32x32 look-up table (a 1024 by 32 texture of 32 slices) that
// the final pass samples.
//
// Rules for callers: main lane, inside the frame's recording, outside any render pass. Every
// control is stored with its neutral value mapped to the identity (mixer rows form the identity,
// tints and gains become 1, split tones 0.5); three flags let the shader skip neutral groups.
#pragma once
#include "engine/rendering/renderer_settings.h"

// The grading controls, gathered from PostProcessingParams in this order.
struct RendererGradeInput {
    f32 exposure;
    u32 tonemap_mode;
    u32 aces;  // 1 when tonemap_mode is TONEMAP_ACES
    f32 contrast, saturation, hue_shift;
    v3 color_filter;
    f32 white_balance_temperature, white_balance_tint;
    v3 split_shadows, split_highlights;
    f32 split_balance;
    v3 mixer_red, mixer_green, mixer_blue;
    f32 display_saturation;
    v3 display_shadow_tint;
    f32 display_shadow_range;
    v3 display_highlight_tint;
    f32 display_highlight_start, display_s_curve;
    v3 display_gain, display_lift, display_midtone_tint;
};

// The compute shader's uniform block (slot 0): fourteen groups of four 32-bit values.
struct RendererGradeParams {
    f32 white_balance[3];  // L, M, S coefficients
    f32 contrast;          // 1 + contrast
    f32 color_filter[3];
    f32 saturation;  // 1 + saturation
    f32 hue_shift;
    f32 exposure;
    u32 tonemap_mode;
    u32 aces;
    f32 split_shadows[3];  // + 0.5
    f32 split_balance;
    f32 split_highlights[3];  // + 0.5
    u32 split_toning;         // any split tone non-zero
    f32 mixer_red[3];         // identity row 0 added
    u32 mixer;                // any mixer component non-zero
    f32 mixer_green[3];
    f32 display_saturation;  // 1 + display_saturation
    f32 mixer_blue[3];
    f32 display_s_curve;
    f32 display_shadow_tint[3];  // + 1
    f32 display_shadow_range;
    f32 display_highlight_tint[3];  // + 1
    f32 display_highlight_start;
    u32 display;  // any display control non-zero
    u32 zero0[3];
    f32 display_gain[3];  // + 1
    u32 zero1;
    f32 display_lift[3];
    u32 zero2;
    f32 display_midtone_tint[3];  // + 1
    u32 zero3;
};
static_assert(sizeof(RendererGradeParams) == 224, "the grading block is 224 bytes");
static_assert(offsetof(RendererGradeParams, contrast) == 12 && offsetof(RendererGradeParams, split_shadows) == 48 &&
                  offsetof(RendererGradeParams, split_toning) == 76 && offsetof(RendererGradeParams, mixer) == 92 &&
                  offsetof(RendererGradeParams, display_s_curve) == 124 && offsetof(RendererGradeParams, display) == 160 &&
                  offsetof(RendererGradeParams, display_gain) == 176 && offsetof(RendererGradeParams, display_lift) == 192 &&
                  offsetof(RendererGradeParams, display_midtone_tint) == 208,
              "grading block layout");

// The look-up texture "post_grade: lut" (RGBA32F, 1024 by 32, a storage image), the compute
// pipeline grade_lut_bake, and the block last baked.
struct RendererGradeLut {
    u64 texture;   // GpuTexture bits
    u64 pipeline;  // GpuComputePipeline
    RendererGradeParams last;
    b32 baked;
};

void renderer_grade_input(RendererGradeInput* out, const PostProcessingParams* post);
// The white-balance coefficients of a temperature and tint (both 0: about 1 each).
void renderer_grade_white_balance(f32 temperature, f32 tint, f32 out[3]);
void renderer_grade_params(RendererGradeParams* out, const RendererGradeInput* in);
// Rebakes when the block changed (or was never baked): 1 when a dispatch was recorded, else 0.
u32 renderer_grade_lut_bake(RendererGradeLut* lut, const RendererGradeInput* input);
