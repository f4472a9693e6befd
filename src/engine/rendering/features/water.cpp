/*
 * Sets up the water feature: default wave and material parameters, packing of those parameters
 * into the shader's input block, a one-time compute bake of a detail texture, and the built-in
 * transparent water material. renderer_water_add allocates the feature state, creates the detail
 * storage texture and its compute pipeline, and registers callbacks. In the before-shadows phase,
 * water_record bakes the detail texture once its pipeline is ready, then rebuilds and uploads the
 * input block every call. The quality callback stores the switch and sample count that the next
 * record writes into the block, and renderer_set_water replaces the parameters of the feature
 * registered as "kx_water".
 */
#include "engine/rendering/features/water.h"

#include <math.h>
#include <string.h>

#include "engine/assets/material_blob.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/features/post_compute.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/allocator_arena_native.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

WaterParams* water_params_default(WaterParams* out) {
    memset(out, 0, sizeof *out);
    out->waves[0] = WaterWave{0.0f, 18.0f, 0.35f};
    out->waves[1] = WaterWave{30.0f, 11.0f, 0.2f};
    out->waves[2] = WaterWave{-20.0f, 7.0f, 0.12f};
    out->waves[3] = WaterWave{75.0f, 4.3f, 0.06f};
    out->wave_count = 4;
    out->steepness = 0.9f;
    out->detail_scroll[0] = 0.2f;
    out->detail_scroll[1] = 0.12f;
    out->detail_tile = 8.0f;
    out->detail_strength = 0.35f;
    out->foam_threshold = 0.4f;
    out->foam_softness = 0.2f;
    out->reflection_distance = 60.0f;
    return out;
}

WaterMaterialParams* water_material_params_default(WaterMaterialParams* out) {
    *out = WaterMaterialParams{{0.3409f, 0.0584f, 0.0137f}, {0.0026400704f, 0.03253425f, 0.32846713f}, 1.0f, 0.95f, 0.5f, 1.0f};
    return out;
}

// Words 0 .. 4 count - 1 hold one group per wave: sine and cosine of the direction, wavelength,
// amplitude. Scalars sit at words 32 to 46, and unused words stay zero. Word 42 is left zero here
// for water_record to fill with the detail texture's bindless index.
void water_input_block(u32 out[WATER_INPUT_SIZE / 4], const WaterParams* p, f32 time, u32 quality_switch, u32 quality_samples,
                       b32 jitter) {
    f32 w[WATER_INPUT_SIZE / 4];
    memset(w, 0, sizeof w);
    u32 count = p->wave_count < WATER_MAX_WAVES ? p->wave_count : WATER_MAX_WAVES;
    f32 amplitude_sum = 0.0f;
    for (u32 i = 0; i < count; ++i) {
        const WaterWave* v = &p->waves[i];
        // Degrees to radians: a direction of 30 gives 0.5236, so sine 0.5 and cosine 0.866.
        f32 a = v->direction_deg * 0.017453292f;
        // A negative amplitude counts as 0 both in its group and in the sum stored at word 44.
        f32 amplitude = v->amplitude > 0.0f ? v->amplitude : 0.0f;
        w[4 * i + 0] = sinf(a);
        w[4 * i + 1] = cosf(a);
        w[4 * i + 2] = v->wavelength > 0.001f ? v->wavelength : 0.001f;
        w[4 * i + 3] = amplitude;
        amplitude_sum += amplitude;
    }
    w[33] = time;
    w[34] = p->steepness;
    w[36] = p->detail_scroll[0];
    w[37] = p->detail_scroll[1];
    w[38] = p->detail_tile > 0.001f ? p->detail_tile : 0.001f;
    w[39] = p->detail_strength;
    w[40] = p->foam_threshold;
    w[41] = p->foam_softness;
    w[44] = amplitude_sum;
    w[46] = p->reflection_distance > 0.001f ? p->reflection_distance : 0.001f;
    // The float words are copied first. The integer words are stored afterwards so they hold plain
    // u32 values; reversing the order would overwrite them with float bits.
    memcpy(out, w, sizeof w);
    out[32] = count;
    out[35] = quality_switch;
    out[43] = quality_samples;
    out[45] = jitter ? 1 : 0;
}

static void water_record(RendererState* r, const RendererRecordContext* c, void* user) {
    WaterFeature* f = (WaterFeature*)user;
    // The bake is retried on every record call until the pipeline is ready, then never again. The
    // dispatch uses WATER_DETAIL_SIZE / 8 groups per axis to match the 8 x 8 group size given at
    // creation.
    if (!f->detail_baked && post_compute_ready(f->detail_pipeline)) {
        struct { u32 size, cells, octaves; f32 scale; } bake = {WATER_DETAIL_SIZE, 24, 7, 1.0f};
        GpuComputeBindings b = {};
        b.images[b.image_count++] = GpuComputeImage{post_texture(f->detail), 0};
        post_dispatch(f->detail_pipeline, &bake, sizeof bake, &b, WATER_DETAIL_SIZE / 8, WATER_DETAIL_SIZE / 8, 1);
        f->detail_baked = 1;
    }
    f32 jx = 0.0f, jy = 0.0f;
    renderer_get_jitter(r, &jx, &jy);
    // Jitter counts as on when either offset is nonzero.
    water_input_block(f->input, &f->params, c->time, f->quality_switch, f->quality_samples, jx != 0.0f || jy != 0.0f);
    f->input[42] = gpu_get_bindless_index(post_texture(f->detail));
    renderer_set_uniforms(r, f->feature, "_KxWaterInput", f->input, sizeof f->input);
}

static void water_quality(RendererState*, u32 level, void* user) {
    WaterFeature* f = (WaterFeature*)user;
    // Levels 0 and 1 give switch 0, and higher levels give 1. Level 3 and above take 64 samples;
    // lower levels take 32.
    f->quality_switch = level > 1 ? 1 : 0;
    f->quality_samples = level >= 3 ? 64 : 32;
}

static b32 water_ready(void* user) { return ((WaterFeature*)user)->ready; }

static void water_release(WaterFeature* f) {
    post_compute_release(&f->detail_pipeline);
    post_texture_release(&f->detail);
}

static void water_destroy(RendererState*, void* user) {
    WaterFeature* f = (WaterFeature*)user;
    water_release(f);
    allocator_free(f->allocator, f);
}

RendererFeatureHandle renderer_water_add(RendererState* r, Allocator* a, const WaterParams* params) {
    WaterFeature* f = (WaterFeature*)allocator_alloc(a, sizeof(WaterFeature), 16, 1);
    f->allocator = a;
    if (params) f->params = *params;
    else water_params_default(&f->params);
    // Until the quality callback runs, the sample count matches that of levels below 3.
    f->quality_samples = 32;
    f->ready = 1;
    f->detail = post_storage_texture("water: detail", GPU_TEXTURE_FORMAT_RGBA8, WATER_DETAIL_SIZE, WATER_DETAIL_SIZE, 1);
    GpuComputePipelineDesc d;
    builtin_compute_desc(&d, "water_detail", 8, 8, 1);
    builtin_compute_uniform(&d, "_Params", 16);
    builtin_compute_image(&d, GPU_TEXTURE_FORMAT_RGBA8);
    f->detail_pipeline = gpu_make_compute_pipeline(&d);

    RendererFeatureDesc desc = {};
    desc.name = "kx_water";
    desc.user = f;
    desc.record[RENDERER_PHASE_BEFORE_SHADOWS] = water_record;
    desc.destroy = water_destroy;
    desc.quality = water_quality;
    desc.ready = water_ready;
    desc.outputs[0] = RendererFeatureOutputDesc{"kx_water_detail", 0, 3};
    desc.order = -1000000;
    f->feature = renderer_add_feature(r, &desc);
    // If registration fails, the texture and pipeline made above are released and the state is
    // freed, so the caller gets handle 0 and owns nothing.
    if (!f->feature) {
        water_release(f);
        allocator_free(a, f);
        return 0;
    }
    // The feature depends on the detail pipeline and publishes the detail texture under the output
    // name declared in the description.
    renderer_feature_require(r, f->feature, nullptr, 0, &f->detail_pipeline, 1);
    renderer_feature_publish(r, f->feature, "kx_water_detail", f->detail);
    renderer_set_scene_color_copy(r, 1);
    return f->feature;
}

void renderer_set_water(RendererState* r, const WaterParams* params) {
    // A missing feature or null params leaves everything unchanged.
    WaterFeature* f = (WaterFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_water"));
    if (f && params) f->params = *params;
}

// The static description of the built-in "water" shader: vertex and fragment programs, the
// material data buffer and the renderer's scene block, drawn as a transparent surface.
static void water_pipeline_desc(GpuPipelineDesc* d) {
    static const u32 formats[1] = {GPU_TEXTURE_FORMAT_R11G11B10F};
    builtin_fullscreen_desc(d, "water", formats, 1);
    d->no_depth = 0;
    d->depth_test = 1;
    d->depth_write = 0;
    d->cull_mode = GPU_CULL_NONE;
    // Blending is enabled with ONE and ZERO factors, so the shader's colour replaces the target's.
    // Depth is tested but not written.
    d->blend = GpuBlendState{1, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_OP_ADD};
}

u64 water_material_create(RendererState* r, const WaterMaterialParams* params) {
    WaterMaterialParams p;
    if (params) p = *params;
    else water_material_params_default(&p);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // The description lives in the thread's scratch arena only until temp_end, which runs whether
    // or not creation succeeded.
    MaterialDesc& desc = *(MaterialDesc*)arena_alloc(scratch, sizeof(MaterialDesc), 16, 1);
    water_pipeline_desc(&desc.pipeline);
    desc.is_transparent = 1;
    // There are 11 data words: two vec4 properties at words 0 and 4, and three floats at words 8,
    // 9 and 10.
    desc.material_data_size = 11;
    static const struct { const char* name; u32 type; u16 offset; } props[5] = {
        {"extinction", MAT_PROP_VEC4, 0}, {"scattering", MAT_PROP_VEC4, 4}, {"smoothness", MAT_PROP_FLOAT, 8},
        {"max_refraction_distance", MAT_PROP_FLOAT, 9}, {"foam_strength", MAT_PROP_FLOAT, 10}};
    for (u32 i = 0; i < 5; ++i) {
        MaterialPropertyDesc* m = &desc.properties.items[desc.properties.count++];
        m->name = props[i].name;
        m->type = props[i].type;
        m->offset = props[i].offset;
    }
    u64 h = renderer_create_material(r, &desc);
    temp_end(&scope);
    if (!h) return 0;
    // The fourth component of extinction is 0, while scattering's fourth component carries
    // ambient_scattering.
    const f32 extinction[4] = {p.extinction[0], p.extinction[1], p.extinction[2], 0.0f};
    const f32 scattering[4] = {p.scattering[0], p.scattering[1], p.scattering[2], p.ambient_scattering};
    material_set_vec4(r, h, "extinction", extinction);
    material_set_vec4(r, h, "scattering", scattering);
    material_set_float(r, h, "smoothness", p.smoothness);
    material_set_float(r, h, "max_refraction_distance", p.max_refraction_distance);
    material_set_float(r, h, "foam_strength", p.foam_strength);
    return h;
}
