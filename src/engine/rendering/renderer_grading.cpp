/*
 * Turns the post-processing colour controls into the grading compute shader's uniform block, and
 * rebakes the look-up texture only when that block changes. renderer_grade_input copies the
 * controls. renderer_grade_params maps them to the shader's form, in which the neutral value is
 * the identity, and sets the skip flags. renderer_grade_lut_bake compares the new block byte for
 * byte with the one kept in the RendererGradeLut before dispatching.
 */
#include "engine/rendering/renderer_grading.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"

void renderer_grade_input(RendererGradeInput* out, const PostProcessingParams* p) {
    out->exposure = p->exposure;
    out->tonemap_mode = p->tonemap_mode;
    out->aces = p->tonemap_mode == TONEMAP_ACES ? 1 : 0;
    out->contrast = p->contrast;
    out->saturation = p->saturation;
    out->hue_shift = p->hue_shift;
    out->color_filter = p->color_filter;
    out->white_balance_temperature = p->white_balance_temperature;
    out->white_balance_tint = p->white_balance_tint;
    out->split_shadows = p->split_shadows;
    out->split_highlights = p->split_highlights;
    out->split_balance = p->split_balance;
    out->mixer_red = p->mixer_red;
    out->mixer_green = p->mixer_green;
    out->mixer_blue = p->mixer_blue;
    out->display_saturation = p->display_saturation;
    out->display_shadow_tint = p->display_shadow_tint;
    out->display_shadow_range = p->display_shadow_range;
    out->display_highlight_tint = p->display_highlight_tint;
    out->display_highlight_start = p->display_highlight_start;
    out->display_s_curve = p->display_s_curve;
    out->display_gain = p->display_gain;
    out->display_lift = p->display_lift;
    out->display_midtone_tint = p->display_midtone_tint;
}

// The white point shifted by temperature and tint, in the CIECAT02 cone space; the coefficients
// map it back to D65.
void renderer_grade_white_balance(f32 temperature, f32 tint, f32 out[3]) {
    // Temperature and tint are divided by 65. A negative temperature moves x by 0.1 per unit of
    // t1, a positive one by 0.05. With both at 0, x stays 0.31271 and y works out to about 0.329.
    f32 t1 = temperature / 65.0f, t2 = tint / 65.0f;
    f32 x = 0.31271f - t1 * (t1 < 0.0f ? 0.1f : 0.05f);
    f32 y = 2.87f * x - 3.0f * x * x - 0.27509508f + 0.05f * t2;
    f32 X = x / y, Z = (1.0f - x - y) / y;
    f32 L = 0.7328f * X + 0.4296f - 0.1624f * Z;
    f32 M = -0.7036f * X + 1.6975f + 0.0061f * Z;
    f32 S = 0.0030f * X + 0.0136f + 0.9834f * Z;
    out[0] = 0.949237f / L;
    out[1] = 1.03542f / M;
    out[2] = 1.08728f / S;
}

static void renderer_grading_put3(f32 out[3], v3 v, f32 add) {
    out[0] = v.x + add;
    out[1] = v.y + add;
    out[2] = v.z + add;
}

static b32 any(v3 v) { return v.x != 0.0f || v.y != 0.0f || v.z != 0.0f; }

void renderer_grade_params(RendererGradeParams* o, const RendererGradeInput* in) {
    // Zeroing first makes the zero0..zero3 words and any padding deterministic, so the memcmp in
    // renderer_grade_lut_bake finds equal blocks for equal settings.
    memset(o, 0, sizeof *o);
    renderer_grade_white_balance(in->white_balance_temperature, in->white_balance_tint, o->white_balance);
    o->contrast = 1.0f + in->contrast;
    renderer_grading_put3(o->color_filter, in->color_filter, 0.0f);
    o->saturation = 1.0f + in->saturation;
    o->hue_shift = in->hue_shift;
    o->exposure = in->exposure;
    o->tonemap_mode = in->tonemap_mode;
    o->aces = in->aces;
    // Split tones get 0.5 added, so an input of 0 is stored as 0.5. split_toning is judged on the
    // raw inputs.
    renderer_grading_put3(o->split_shadows, in->split_shadows, 0.5f);
    o->split_balance = in->split_balance;
    renderer_grading_put3(o->split_highlights, in->split_highlights, 0.5f);
    o->split_toning = any(in->split_shadows) || any(in->split_highlights);
    renderer_grading_put3(o->mixer_red, in->mixer_red, 0.0f);
    // Each mixer row gains the identity's 1 on its own channel, so a zero red row becomes (1, 0,
    // 0). The mixer flag is taken from the inputs, so it is 0 exactly when all three rows are the
    // identity.
    o->mixer_red[0] += 1.0f;
    o->mixer = any(in->mixer_red) || any(in->mixer_green) || any(in->mixer_blue);
    renderer_grading_put3(o->mixer_green, in->mixer_green, 0.0f);
    o->mixer_green[1] += 1.0f;
    o->display_saturation = 1.0f + in->display_saturation;
    renderer_grading_put3(o->mixer_blue, in->mixer_blue, 0.0f);
    o->mixer_blue[2] += 1.0f;
    o->display_s_curve = in->display_s_curve;
    renderer_grading_put3(o->display_shadow_tint, in->display_shadow_tint, 1.0f);
    o->display_shadow_range = in->display_shadow_range;
    renderer_grading_put3(o->display_highlight_tint, in->display_highlight_tint, 1.0f);
    o->display_highlight_start = in->display_highlight_start;
    // The display flag looks at the inputs before the +1 offsets below, so it is 0 only when every
    // display control is zero.
    o->display = in->display_saturation != 0.0f || any(in->display_shadow_tint) || any(in->display_highlight_tint) ||
                 in->display_s_curve != 0.0f || any(in->display_gain) || any(in->display_lift) || any(in->display_midtone_tint);
    renderer_grading_put3(o->display_gain, in->display_gain, 1.0f);
    renderer_grading_put3(o->display_lift, in->display_lift, 0.0f);
    renderer_grading_put3(o->display_midtone_tint, in->display_midtone_tint, 1.0f);
}

enum : u32 { GRADE_GROUPS_X = 128, GRADE_GROUPS_Y = 4 };

u32 renderer_grade_lut_bake(RendererGradeLut* lut, const RendererGradeInput* input) {
    RendererGradeParams block;
    renderer_grade_params(&block, input);
    // An unchanged block returns 0 and records no GPU work. Until baked is set, every call bakes.
    if (lut->baked && memcmp(&block, &lut->last, sizeof block) == 0) return 0;
    gpu_apply_compute_pipeline(lut->pipeline);
    GpuComputeBindings b = {};
    b.image_count = 1;
    // The stored 64 bits are split into the handle's low and high 32-bit halves.
    b.images[0].texture = GpuTexture{(u32)lut->texture, (u32)(lut->texture >> 32)};
    gpu_apply_compute_bindings(&b);
    gpu_apply_compute_uniforms(0, &block, sizeof block);
    gpu_dispatch(GRADE_GROUPS_X, GRADE_GROUPS_Y, 1);
    // The dispatch writes the texture as a storage image; moving it to shader-read use is what
    // lets the final pass sample it.
    gpu_texture_transition_subresource(b.images[0].texture, 0, 1, GPU_USAGE_SHADER_READ);
    lut->last = block;
    lut->baked = 1;
    return 1;
}
