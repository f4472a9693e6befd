#include "engine/rendering/renderer_final.h"

#include <string.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/renderer_frame.h"

static GpuTexture texture_of(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
static u32 bindless(u64 bits) { return (bits >> 32) ? gpu_get_bindless_index(texture_of(bits)) : 0; }
static f32 absf(f32 v) { return v < 0.0f ? -v : v; }

// The canvas is on when its texture is a live handle and its tile size is positive.
static b32 canvas_on(const PostProcessingParams* p) { return p->canvas_texture.gen != 0 && p->canvas_tile_px > 0.0f; }

u32 renderer_final_fx_needed(const PostProcessingParams* p) {
    return (canvas_on(p) && p->canvas_strength > 0.0f) || p->chromatic_aberration > 0.0f || p->vignette_mode == VIGNETTE_POST_TONEMAP ||
           absf(p->edge_tint_pulse) + p->edge_tint_amount > 0.0f || absf(p->edge_tint2_pulse) + p->edge_tint2_amount > 0.0f ||
           p->desaturate > 0.0f || p->flash != 0.0f || p->fade != 0.0f || p->grain > 0.0f || p->dither > 0.0f || p->speed_blur > 0.0f ||
           p->debug_nan;
}

static void put3(f32 out[3], v3 v) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

void renderer_final_params(RendererFinalParams* o, const PostProcessingParams* p, const RendererFinalInputs* in) {
    memset(o, 0, sizeof *o);
    o->material_data_index = in->material_data_index;
    o->sharpen_mode = in->sharpen_mode;
    o->raw_display = in->raw_display ? 1 : 0;
    o->post_exposure = p->post_exposure;
    o->output_width = (f32)in->output_width;
    o->output_height = (f32)in->output_height;
    o->sharpen = in->sharpen;
    o->brightness = p->brightness;
    put3(o->vignette_color, p->vignette_color);
    b32 post_tonemap = p->vignette_mode == VIGNETTE_POST_TONEMAP;
    o->vignette_intensity = post_tonemap ? p->vignette_intensity : p->vignette_intensity * 3.0f;
    o->vignette_center[0] = p->vignette_center.x;
    o->vignette_center[1] = p->vignette_center.y;
    o->vignette_aspect = p->vignette_rounded && in->display_height ? (f32)in->display_width / (f32)in->display_height : 1.0f;
    o->vignette_smoothness = p->vignette_smoothness * 5.0f;
    o->gamma = p->gamma;
    o->chromatic_aberration = p->chromatic_aberration;
    o->vignette_post_tonemap = post_tonemap ? 1 : 0;
    put3(o->flash_color, p->flash_color);
    o->flash = p->flash;
    put3(o->edge_tint_color, p->edge_tint_color);
    o->edge_tint_amount = p->edge_tint_amount;
    put3(o->desaturate_tint, p->desaturate_tint);
    o->desaturate = p->desaturate;
    o->edge_tint_pulse = p->edge_tint_pulse;
    o->edge_tint_pulse_rate = p->edge_tint_pulse_rate;
    o->edge_tint_inner = p->edge_tint_inner;
    o->edge_tint_outer = p->edge_tint_outer;
    o->vignette_inner = p->vignette_inner;
    o->vignette_outer = p->vignette_outer;
    b32 canvas = canvas_on(p);
    o->canvas_strength = canvas ? p->canvas_strength : 0.0f;
    o->canvas_inv_tile_px = canvas ? 1.0f / p->canvas_tile_px : 0.0f;
    o->fade = p->fade;
    o->grain = p->grain;
    o->time = in->time;
    put3(o->edge_tint2_color, p->edge_tint2_color);
    o->edge_tint2_amount = p->edge_tint2_amount;
    o->edge_tint2_pulse = p->edge_tint2_pulse;
    o->edge_tint2_pulse_rate = p->edge_tint2_pulse_rate;
    o->edge_tint2_inner = p->edge_tint2_inner;
    o->edge_tint2_outer = p->edge_tint2_outer;
    o->dither = p->dither;
    o->speed_blur = p->speed_blur;
    o->debug_nan = p->debug_nan ? 1 : 0;
    o->input_index = bindless(in->input);
    o->grade_lut_index = bindless(in->grade_lut);
    o->depth_index = bindless(in->depth);
    o->velocity_index = bindless(in->velocity);
    o->canvas_index = bindless(canvas ? gpu_texture_bits(p->canvas_texture) : in->white);
}

u32 renderer_target_has_no_depth(u64 target) {
    const GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    return rt && (gpu_texture_bits(gpu_get_render_target_depth_texture(target)) >> 32) == 0;
}

b32 renderer_final_material_is_standard(const RendererState*) { return 1; }

void renderer_final_record(RendererState* r, const RendererRecordContext* context, void*) {
    RendererFrameState* f = r->frame;
    RendererFinalInputs in = {};
    in.input = f->final_input;
    in.grade_lut = f->grade.texture;
    in.depth = f->final_depth;
    in.velocity = f->final_velocity;
    in.white = r->white_texture;
    in.sharpen_mode = f->final_sharpen_mode;
    in.sharpen = f->final_sharpen;
    in.raw_display = f->final_raw_display;
    if (r->has_output_target) {
        const GpuRenderTargetRecord* rt = gpu_render_target_record(r->output_target);
        in.output_width = rt ? rt->width : 0;
        in.output_height = rt ? rt->height : 0;
    } else {
        in.output_width = context->width;
        in.output_height = context->height;
    }
    in.display_width = r->display_width;
    in.display_height = r->display_height;
    in.time = f->time;
    renderer_final_params(&f->final_params, &f->post_settings, &in);
}
