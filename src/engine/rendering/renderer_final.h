// The final pass: the HDR image of the frame becomes the displayed image (tonemapping, colour
// grading through the look-up texture, and the screen effects of the post-processing settings) in
// one full-screen triangle into the output target, drawn by the built-in feature kx_final first in
// the OVERLAY phase, so that everything else in OVERLAY draws on top of it.
//
// Rules for callers: main lane, inside the frame's "g.final+overlay" pass (renderer_final_record is
// kx_final's OVERLAY callback). The parameter block's texture words are bindless indices.
#pragma once
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_settings.h"

// "_FinalParams": written to the final material's uniform slots whose role is the final block.
struct RendererFinalParams {
    u32 input_index;
    u32 grade_lut_index;
    u32 depth_index;
    u32 velocity_index;
    u32 material_data_index;  // first word of the final material's data
    u32 sharpen_mode;
    u32 raw_display;  // 0 or 1: show the input without grading
    f32 post_exposure;
    f32 output_width, output_height;
    f32 sharpen;
    f32 brightness;
    f32 vignette_color[3];
    f32 vignette_intensity;  // x 3 unless the vignette is applied after tonemapping
    f32 vignette_center[2];
    f32 vignette_aspect;
    f32 vignette_smoothness;  // x 5
    f32 gamma;
    f32 chromatic_aberration;
    u32 vignette_post_tonemap;
    u32 canvas_index;  // the canvas texture when the canvas is on, else the white default
    f32 flash_color[3];
    f32 flash;
    f32 edge_tint_color[3];
    f32 edge_tint_amount;
    f32 desaturate_tint[3];
    f32 desaturate;
    f32 edge_tint_pulse, edge_tint_pulse_rate, edge_tint_inner, edge_tint_outer;
    f32 vignette_inner;
    f32 vignette_outer;
    f32 canvas_strength;      // 0 when the canvas is off
    f32 canvas_inv_tile_px;   // 0 when the canvas is off
    f32 fade;
    f32 grain;
    f32 time;
    u32 zero0;
    f32 edge_tint2_color[3];
    f32 edge_tint2_amount, edge_tint2_pulse, edge_tint2_pulse_rate, edge_tint2_inner;
    f32 edge_tint2_outer;
    f32 dither;
    f32 speed_blur;
    u32 debug_nan;
    u32 zero1;
};
static_assert(sizeof(RendererFinalParams) == 240, "_FinalParams is 240 bytes");
static_assert(offsetof(RendererFinalParams, post_exposure) == 28 && offsetof(RendererFinalParams, output_width) == 32 &&
                  offsetof(RendererFinalParams, vignette_color) == 48 && offsetof(RendererFinalParams, vignette_intensity) == 60 &&
                  offsetof(RendererFinalParams, vignette_center) == 64 && offsetof(RendererFinalParams, vignette_aspect) == 72 &&
                  offsetof(RendererFinalParams, gamma) == 80 && offsetof(RendererFinalParams, vignette_post_tonemap) == 88 &&
                  offsetof(RendererFinalParams, canvas_index) == 92 && offsetof(RendererFinalParams, flash_color) == 96 &&
                  offsetof(RendererFinalParams, flash) == 108 && offsetof(RendererFinalParams, edge_tint_color) == 112 &&
                  offsetof(RendererFinalParams, desaturate_tint) == 128 && offsetof(RendererFinalParams, desaturate) == 140 &&
                  offsetof(RendererFinalParams, edge_tint_pulse) == 144 && offsetof(RendererFinalParams, vignette_inner) == 160 &&
                  offsetof(RendererFinalParams, canvas_strength) == 168 && offsetof(RendererFinalParams, fade) == 176 &&
                  offsetof(RendererFinalParams, time) == 184 && offsetof(RendererFinalParams, edge_tint2_color) == 192 &&
                  offsetof(RendererFinalParams, edge_tint2_amount) == 204 && offsetof(RendererFinalParams, edge_tint2_outer) == 220 &&
                  offsetof(RendererFinalParams, dither) == 224 && offsetof(RendererFinalParams, debug_nan) == 232,
              "_FinalParams layout");

// What the parameter block is filled from besides the settings.
struct RendererFinalInputs {
    u64 input;     // GpuTexture bits
    u64 grade_lut;
    u64 depth;
    u64 velocity;
    u64 white;     // the canvas stand-in
    u32 material_data_index;
    u32 sharpen_mode;
    f32 sharpen;
    u32 raw_display;
    u32 output_width, output_height;
    u32 display_width, display_height;
    f32 time;
};

// Whether the settings ask for the screen effects of standard_final_fx.
u32 renderer_final_fx_needed(const PostProcessingParams* post);
void renderer_final_params(RendererFinalParams* out, const PostProcessingParams* post, const RendererFinalInputs* in);
// Whether the final pass draws with the built-in standard_final material.
b32 renderer_final_material_is_standard(const RendererState* r);
// Sets the material whose shader the final pass uses (a handle without generation: standard_final)
// and makes its output pipeline (with standard_final_fx's for standard_final). A stale handle
// changes nothing.
void renderer_set_final_material(RendererState* r, RendererMaterialHandle material);
// The output pipeline of a final material's shader pipeline record for the current output target,
// made on first use and kept in the record's derived list.
GpuPipeline renderer_final_pipeline(RendererState* r, u32 record_index);
// kx_final's OVERLAY callback.
void renderer_final_record(RendererState* r, const RendererRecordContext* context, void* user);
