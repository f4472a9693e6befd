/*
 * Turns the frame's HDR image into the displayed image: picks the final material, fills the
 * parameter block from the post-processing settings and frame inputs, finds or makes the matching
 * output pipeline, and records one draw. In renderer_final_record, choose_final_material picks the
 * material, renderer_final_params fills f->final_params, and renderer_final_pipeline returns the
 * pipeline for the current output target. Then the block, textures and buffers are bound and three
 * vertices drawn. Output pipelines are cached in each shader record's derived list, keyed by the
 * output target's colour format and whether it lacks depth, so each pair is built once per record.
 */
#include "engine/rendering/renderer_final.h"

#include <string.h>

#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_bind.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_targets.h"
#include "lib/hash.h"

static GpuTexture texture_of(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }
// A texture whose high 32 bits are zero gets bindless index 0 without asking the GPU layer.
static u32 bindless(u64 bits) { return (bits >> 32) ? gpu_get_bindless_index(texture_of(bits)) : 0; }
static f32 absf(f32 v) { return v < 0.0f ? -v : v; }

// The canvas is on when its texture is a live handle and its tile size is positive.
static b32 canvas_on(const PostProcessingParams* p) { return p->canvas_texture.gen != 0 && p->canvas_tile_px > 0.0f; }

// Any one enabled effect selects the fx material. An edge tint counts when |pulse| + amount > 0,
// so pulse -0.5 with amount 0 still counts. Flash and fade count at any nonzero value, negative
// too.
u32 renderer_final_fx_needed(const PostProcessingParams* p) {
    return (canvas_on(p) && p->canvas_strength > 0.0f) || p->chromatic_aberration > 0.0f || p->vignette_mode == VIGNETTE_POST_TONEMAP ||
           absf(p->edge_tint_pulse) + p->edge_tint_amount > 0.0f || absf(p->edge_tint2_pulse) + p->edge_tint2_amount > 0.0f ||
           p->desaturate > 0.0f || p->flash != 0.0f || p->fade != 0.0f || p->grain > 0.0f || p->dither > 0.0f || p->speed_blur > 0.0f ||
           p->debug_nan;
}

static void renderer_final_put3(f32 out[3], v3 v) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

void renderer_final_params(RendererFinalParams* o, const PostProcessingParams* p, const RendererFinalInputs* in) {
    // Zeroing first leaves zero0 and zero1, which are never assigned, at 0.
    memset(o, 0, sizeof *o);
    o->material_data_index = in->material_data_index;
    o->sharpen_mode = in->sharpen_mode;
    o->raw_display = in->raw_display ? 1 : 0;
    o->post_exposure = p->post_exposure;
    o->output_width = (f32)in->output_width;
    o->output_height = (f32)in->output_height;
    o->sharpen = in->sharpen;
    o->brightness = p->brightness;
    renderer_final_put3(o->vignette_color, p->vignette_color);
    b32 post_tonemap = p->vignette_mode == VIGNETTE_POST_TONEMAP;
    // Before tonemapping the intensity is scaled: 0.4 becomes 1.2. After tonemapping it passes
    // through unchanged.
    o->vignette_intensity = post_tonemap ? p->vignette_intensity : p->vignette_intensity * 3.0f;
    o->vignette_center[0] = p->vignette_center.x;
    o->vignette_center[1] = p->vignette_center.y;
    // A rounded vignette on a 1920x1080 display gets 1920/1080 ≈ 1.778. Otherwise, and when the
    // display height is 0, it gets 1.0, which also avoids a division by zero.
    o->vignette_aspect = p->vignette_rounded && in->display_height ? (f32)in->display_width / (f32)in->display_height : 1.0f;
    o->vignette_smoothness = p->vignette_smoothness * 5.0f;
    o->gamma = p->gamma;
    o->chromatic_aberration = p->chromatic_aberration;
    o->vignette_post_tonemap = post_tonemap ? 1 : 0;
    renderer_final_put3(o->flash_color, p->flash_color);
    o->flash = p->flash;
    renderer_final_put3(o->edge_tint_color, p->edge_tint_color);
    o->edge_tint_amount = p->edge_tint_amount;
    renderer_final_put3(o->desaturate_tint, p->desaturate_tint);
    o->desaturate = p->desaturate;
    o->edge_tint_pulse = p->edge_tint_pulse;
    o->edge_tint_pulse_rate = p->edge_tint_pulse_rate;
    o->edge_tint_inner = p->edge_tint_inner;
    o->edge_tint_outer = p->edge_tint_outer;
    o->vignette_inner = p->vignette_inner;
    o->vignette_outer = p->vignette_outer;
    b32 canvas = canvas_on(p);
    // When the canvas is off, strength and inverse tile size are both 0. When it is on, canvas_on
    // guarantees a positive tile size, so the division is defined: a 64 px tile gives 0.015625.
    o->canvas_strength = canvas ? p->canvas_strength : 0.0f;
    o->canvas_inv_tile_px = canvas ? 1.0f / p->canvas_tile_px : 0.0f;
    o->fade = p->fade;
    o->grain = p->grain;
    o->time = in->time;
    renderer_final_put3(o->edge_tint2_color, p->edge_tint2_color);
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
    // With the canvas off, the white texture's index is written, matching the texture the record
    // binds in that case.
    o->canvas_index = bindless(canvas ? gpu_texture_bits(p->canvas_texture) : in->white);
}

// The output pipelines of a final material's record, keyed by the output target: its colour
// format (0 for the swap chain) and whether it has no depth.
static u64 output_key(RendererState* r, u32* format, u32* no_depth) {
    *format = r->has_output_target ? gpu_get_render_target_format(r->output_target, 0) : 0;
    *no_depth = r->has_output_target ? renderer_target_lacks_depth(r->output_target) : 0;
    // With the swap chain the pair is {0, 0}. Two targets with the same format and depth presence
    // hash alike and share one pipeline.
    const u32 pair[2] = {*format, *no_depth};
    return fnv1a64(pair, sizeof pair);
}

// Returns {0, 0} for an unknown record. A cache miss copies the record's description and turns it
// into a single-sample, cull-free pass with no depth test or write.
GpuPipeline renderer_final_pipeline(RendererState* r, u32 record_index) {
    RendererShaderRecord* rec = renderer_shader_record(r, record_index);
    if (!rec) return GpuPipeline{0, 0};
    u32 format = 0, no_depth = 0;
    u64 key = output_key(r, &format, &no_depth);
    for (u32 i = 0; i < rec->derived.count; ++i) {
        const RendererDerivedPipeline* d = DYN_ARRAY_AT(RendererDerivedPipeline, &rec->derived, i);
        if (d->key == key) return d->pipeline;
    }
    GpuPipelineDesc desc = *rec->desc_copy;
    desc.cull_mode = GPU_CULL_NONE;
    desc.depth_test = 0;
    desc.depth_write = 0;
    desc.sample_count = 1;
    desc.no_depth = no_depth;
    // Only an output target overrides the colour attachments. For the swap chain the record's own
    // colour setup stays.
    if (r->has_output_target) {
        desc.color_attachment_count = 1;
        desc.color_formats[0] = format;
    }
    GpuPipeline p = gpu_make_pipeline(&desc);
    rec = renderer_shader_record(r, record_index);
    // Appending makes later calls with the same key return this pipeline without making another.
    DYN_ARRAY_PUSH(RendererDerivedPipeline, &rec->derived, (RendererDerivedPipeline{key, p}));
    return p;
}

void renderer_set_final_material(RendererState* r, RendererMaterialHandle h) {
    RendererMaterialState* ms = r->materials;
    // A handle with a zero high word stands for standard_final. A stale handle returns before
    // final_material changes.
    if ((h >> 32) == 0) h = ms->standard_final;
    const RendererMaterial* m = renderer_material_shader(r, h);
    if (!m) return;
    r->frame->final_material = h;
    renderer_final_pipeline(r, m->pipeline_index);
    if (h != ms->standard_final) return;
    // For standard_final the fx variant's pipeline is also made, so both exist before
    // choose_final_material may switch between them.
    if (const RendererMaterial* fx = renderer_material_shader(r, ms->standard_final_fx)) renderer_final_pipeline(r, fx->pipeline_index);
}

b32 renderer_final_material_is_standard(const RendererState* r) { return r->frame->final_material == r->materials->standard_final; }

static b32 final_ready(RendererState* r, RendererMaterialHandle h) {
    const RendererMaterial* m = renderer_material_shader(r, h);
    // Calling renderer_final_pipeline here also makes the pipeline on first use. The result is
    // true only once that pipeline reports READY.
    return m && gpu_pipeline_state(renderer_final_pipeline(r, m->pipeline_index)) == GPU_PIPELINE_READY;
}

// The material the final pass draws with this frame.
static RendererMaterialHandle choose_final_material(RendererState* r) {
    RendererFrameState* f = r->frame;
    RendererMaterialState* ms = r->materials;
    // A material that no longer resolves is replaced permanently by standard_final, not just for
    // this frame.
    if (!renderer_material_shader(r, f->final_material)) f->final_material = ms->standard_final;
    b32 fx = renderer_final_fx_needed(&f->post_settings);
    if (f->final_material == ms->standard_final)
        return fx && renderer_material_shader(r, ms->standard_final_fx) ? ms->standard_final_fx : ms->standard_final;
    // A custom material draws only once its pipeline is ready. Until then the fallback is
    // standard_final_fx if effects are asked for and it is ready, else standard_final.
    if (final_ready(r, f->final_material)) return f->final_material;
    return fx && final_ready(r, ms->standard_final_fx) ? ms->standard_final_fx : ms->standard_final;
}

void renderer_final_record(RendererState* r, const RendererRecordContext* context, void*) {
    RendererFrameState* f = r->frame;
    RendererMaterialHandle chosen = choose_final_material(r);
    const RendererMaterial* m = renderer_material_shader(r, chosen);
    // If even the fallback does not resolve, nothing is drawn and final_drawn keeps its previous
    // value.
    if (!m) return;
    f->final_drawn = chosen;
    RendererFinalInputs in = {};
    in.input = f->final_input;
    in.grade_lut = f->grade.texture;
    in.depth = f->final_depth;
    in.velocity = f->final_velocity;
    in.white = r->white_texture;
    in.material_data_index = m->buffer_view.first;
    in.sharpen_mode = f->final_sharpen_mode;
    in.sharpen = f->final_sharpen;
    in.raw_display = f->final_raw_display;
    // With an output target, the output size comes from its record, or 0×0 if the record is gone.
    // Otherwise it is the phase's size from the context.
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

    GpuPipeline pipeline = renderer_final_pipeline(r, m->pipeline_index);
    const RendererShaderRecord* rec = renderer_shader_record(r, m->pipeline_index);
    gpu_apply_pipeline(pipeline);
    renderer_apply_material(r, rec);
    // Every uniform slot with the final-block role receives the whole 240-byte block.
    for (u32 i = 0; i < rec->block_count; ++i)
        if (rec->block_roles[i] == MAT_UB_FINAL) gpu_apply_uniform_data(rec->block_bindings[i], &f->final_params, sizeof f->final_params);
    const PostProcessingParams* p = &f->post_settings;
    u64 canvas = p->canvas_texture.gen != 0 && p->canvas_tile_px > 0.0f ? gpu_texture_bits(p->canvas_texture) : r->white_texture;
    GpuBindings b = {};
    b.texture_count = rec->texture_count;
    for (u32 i = 0; i < rec->texture_count; ++i) {
        u64 t;
        switch (rec->texture_roles[i]) {
            case RENDERER_TEXTURE_FINAL_COLOR: t = in.input; break;
            case RENDERER_TEXTURE_GRADE_LUT: t = in.grade_lut; break;
            case RENDERER_TEXTURE_FINAL_DEPTH: t = in.depth; break;
            case RENDERER_TEXTURE_FINAL_VELOCITY: t = in.velocity; break;
            case RENDERER_TEXTURE_FINAL_CANVAS: t = canvas; break;
            // Roles the final pass does not provide get the white texture.
            default: t = r->white_texture; break;
        }
        b.textures[i] = GpuTexture{(u32)t, (u32)(t >> 32)};
    }
    renderer_bind_material_buffers(r, rec, m, &b);
    gpu_apply_bindings(&b);
    // Three vertices and one instance: the full-screen triangle.
    gpu_draw(3, 1);
}
