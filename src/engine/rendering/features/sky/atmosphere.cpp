// kx_atmosphere: lookups, sky view, harmonics, aerial volume, sky capture, sky draw and the
// main-light factor.
#include "engine/rendering/features/sky/atmosphere.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/sky/sky.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "engine/rendering/materials/renderer_material_ready.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

enum : u32 { SKY_SH_BYTES = 144, SKY_CAPTURE_SIZE = 256, SKY_TRANSMITTANCE_SAMPLES = 40 };

// Finds the "kx_atmosphere" feature by name and returns its user data, which
// renderer_sky_atmosphere_add sets to this SkyAtmosphereFeature.
SkyAtmosphereFeature* renderer_sky_atmosphere_feature(RendererState* r) {
    return (SkyAtmosphereFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_atmosphere"));
}

// Evaluates the main-light tint on the CPU: transmittance along the sun ray times the visible
// fraction of the sun disc, both taken at the camera's radius. The light direction points from the
// sun, so mu is the cosine toward the sun: a direction of (0,-1,0) gives mu = 1, which is the sun
// overhead. A zero-length direction gives mu = 0, which is the horizon.
v3 sky_atmosphere_light_factor(const SkyAtmosphereParams* p, v3 light_direction, f32 camera_height_m) {
    f32 len = v3_length(light_direction);
    f32 mu = len > 0.0f ? -light_direction.y / len : 0.0f;
    f32 r = sky_atmosphere_camera_radius(p, camera_height_m);
    return v3_scale(sky_atmosphere_transmittance(p, r, mu, SKY_TRANSMITTANCE_SAMPLES), sky_atmosphere_sun_visible_fraction(p, r, mu));
}

// The main-light source callback. It ignores the two middle arguments. The camera height is the
// view's world y, or 0 when there is no view.
static v3 sky_light_factor_fn(RendererState* r, void* user, const f32*, f32, const Camera* view) {
    SkyAtmosphereFeature* s = (SkyAtmosphereFeature*)user;
    RendererMainLightInput light;
    renderer_main_light_input(&light, r);
    v3 dir = v3{light.direction[0], light.direction[1], light.direction[2]};
    return sky_atmosphere_light_factor(&s->params, dir, view ? view->pos.y : 0.0f);
}

// Creates a 2D or cube RGBA16F storage texture and returns its packed handle bits, which the
// feature stores as u64.
static u64 sky_storage(u32 kind, u32 width, u32 height, const char* label) {
    GpuStorageTextureDesc t = {};
    t.kind = kind;
    t.format = GPU_TEXTURE_FORMAT_RGBA16F;
    t.width = width;
    t.height = height;
    t.label = label;
    return gpu_texture_bits(gpu_make_storage_texture(&t));
}

// Builds the six compute pipelines from one table. The row order is the pipeline index, so it must
// line up with the SKY_PIPE_ constants that sky_pass and the update use.
static void sky_make_pipelines(SkyAtmosphereFeature* s) {
    // Each row gives, in order: the name, the thread-group size in x, y and z, the number of
    // sampled textures, the number of storage images, the number of storage buffers, and the
    // uniform block size in bytes.
    struct Row {
        const char* name;
        u32 tx, ty, tz, textures, images, uav_buffers, ub;
    } rows[6] = {
        {"sky_transmittance_lut", 8, 8, 1, 0, 1, 0, 224}, {"sky_multi_scattering_lut", 1, 1, 64, 1, 1, 0, 224},
        {"sky_view_lut", 8, 8, 1, 2, 1, 0, 224},          {"sky_sh_project", 64, 1, 1, 1, 0, 1, 224},
        {"sky_cube_capture", 8, 8, 1, 1, 1, 0, 224},      {"sky_aerial_lut", 8, 8, 1, 2, 1, 0, 320},
    };
    for (u32 i = 0; i < 6; ++i) {
        SkyComputeDef c = {};
        c.name = rows[i].name;
        c.uniform_size = rows[i].ub;
        c.image_count = rows[i].images;
        c.image_format = GPU_TEXTURE_FORMAT_RGBA16F;
        c.texture_count = rows[i].textures;
        c.uav_buffer_count = rows[i].uav_buffers;
        // A 16-byte stride matches the SH buffer created with stride 16. Only the SH projection
        // row binds a storage buffer.
        c.buffer_stride = 16;
        c.sampler_count = 1;
        c.samplers[0] = GPU_SAMPLER_LINEAR_CLAMP;
        c.threads[0] = rows[i].tx;
        c.threads[1] = rows[i].ty;
        c.threads[2] = rows[i].tz;
        s->pipelines[i] = sky_compute_make(&c);
    }
}

static u64 sky_make_material(RendererState* r) {
    RendererPassTargetDesc prepass, background;
    renderer_phase_target_desc(&prepass, r, RENDERER_PHASE_DEPTH_PREPASS);
    renderer_phase_target_desc(&background, r, RENDERER_PHASE_HDR_BACKGROUND);
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_NONE;
    // The sky tests depth only when the prepass has a depth target with the same sample count as
    // the background target. Otherwise it draws with no depth test. It never writes depth.
    state.depth_test = prepass.has_depth && prepass.sample_count == background.sample_count;
    state.depth_write = 0;
    const MaterialShaderBlobAsset* layout = (const MaterialShaderBlobAsset*)builtin_sky_atmosphere_material_shader();
    const ShaderVariantBlobAsset* variant =
        (const ShaderVariantBlobAsset*)(r->taau_enabled ? builtin_sky_atmosphere_variant_taau() : builtin_sky_atmosphere_variant());
    // With the G-buffer, the built-in material path takes the variant and layout directly.
    if (r->gbuffer_enabled) return renderer_create_builtin_material(r, "sky_atmosphere", variant, layout, &state);
    // The forward path: the static description whose two texture properties take the published
    // lookups by name.
    Arena* scratch = tctx_scratch(nullptr);
    // The MaterialDesc lives in thread scratch memory and is released at temp_end, after the
    // material has been created from it.
    TempScope scope;
    temp_begin(&scope, scratch);
    MaterialDesc* d = (MaterialDesc*)arena_alloc(scratch, sizeof(MaterialDesc), 16, 1);
    renderer_read_shader_reflection(variant, "sky_atmosphere", &state, &d->pipeline);
    renderer_material_layout_to_desc(layout, d);
    u64 h = renderer_create_material(r, d);
    temp_end(&scope);
    return h;
}

static void sky_publish_all(RendererState* r, SkyAtmosphereFeature* s) {
    sky_feature_publish(r, s->handle, "kx_sky_view_lut", s->sky_view);
    sky_feature_publish(r, s->handle, "kx_sky_transmittance_lut", s->transmittance);
    sky_feature_publish(r, s->handle, "kx_sky_multi_scattering_lut", s->multi_scattering);
    sky_feature_publish(r, s->handle, "kx_sky_aerial", s->aerial);
    renderer_feature_publish_buffer(r, s->handle, "_KxSkySh", s->sh_buffer);
}

// Reacts to quality changes. Level 0 gives a 96x50 sky view with at most 8 samples, level 1 gives
// 192x108 with 14, and level 2 and above also allocate the 256-pixel capture cube and the 1024x32
// aerial texture.
static void sky_atmosphere_quality(RendererState* r, u32 level, void* user) {
    SkyAtmosphereFeature* s = (SkyAtmosphereFeature*)user;
    s->quality = level;
    u32 w = level == 0 ? 96 : 192, h = level == 0 ? 50 : 108;
    s->samples_min = 4.0f;
    s->samples_max = level == 0 ? 8.0f : 14.0f;
    // The sky view texture is recreated only when its size changes. Either way it is marked stale
    // so that the next update redraws it.
    if (w != s->sky_view_width || h != s->sky_view_height) {
        sky_destroy_texture(s->sky_view);
        s->sky_view = sky_storage(GPU_TEXTURE_KIND_2D, w, h, "sky_atmosphere: sky_lut_texture");
        s->sky_view_width = w;
        s->sky_view_height = h;
    }
    s->sky_view_valid = 0;
    b32 high = level >= 2;
    if (high && !s->capture) {
        s->capture = sky_storage(GPU_TEXTURE_KIND_CUBE, SKY_CAPTURE_SIZE, SKY_CAPTURE_SIZE, "sky_atmosphere: capture");
    } else if (!high && s->capture) {
        // The renderer is told to drop the capture before the cube is destroyed, so it is never
        // left holding a freed texture.
        if (s->capture_enabled) renderer_sky_set_capture(r, 0, 0.0f, 0);
        sky_destroy_texture(s->capture);
        s->capture = 0;
    }
    s->capture_enabled = high;
    if (high && !s->aerial) {
        s->aerial = sky_storage(GPU_TEXTURE_KIND_2D, 1024, 32, "sky_atmosphere: sky_lut_texture");
    } else if (!high && s->aerial) {
        sky_destroy_texture(s->aerial);
        s->aerial = 0;
    }
    // Forces a fresh capture. Republishing then hands the possibly new or zeroed texture handles
    // to their consumers.
    s->capture_state.valid = 0;
    sky_publish_all(r, s);
}

static b32 sky_atmosphere_ready(void* user) { return ((SkyAtmosphereFeature*)user)->ready; }

// One dispatch: `target` written (mip 0, moved to unordered access before and shader resource
// after), `sources` sampled.
static void sky_pass(SkyAtmosphereFeature* s, u32 pipe, const void* block, u32 size, u64 target, const u64* sources, u32 source_count,
                     u32 x, u32 y, u32 z) {
    GpuComputeBindings b = {};
    if (target) {
        gpu_texture_transition(sky_texture(target), GPU_USAGE_SHADER_WRITE);
        b.image_count = 1;
        b.images[0] = {sky_texture(target), 0};
    }
    b.texture_count = source_count;
    for (u32 i = 0; i < source_count; ++i) b.textures[i] = sky_texture(sources[i]);
    // The SH projection writes the shared SH buffer instead of an image. The buffer gets the same
    // write-then-read barrier pair as the target texture.
    if (pipe == SKY_PIPE_SH) {
        gpu_buffer_barrier(s->sh_buffer, GPU_USAGE_SHADER_WRITE);
        b.uav_buffer_count = 1;
        b.uav_buffers[0] = s->sh_buffer;
    }
    sky_compute_dispatch(s->pipelines[pipe], block, size, &b, x, y, z);
    if (target) gpu_texture_transition(sky_texture(target), GPU_USAGE_SHADER_READ);
    if (pipe == SKY_PIPE_SH) gpu_buffer_barrier(s->sh_buffer, GPU_USAGE_SHADER_READ);
}

// Runs before shadows each frame. It fills the atmosphere block, refreshes the GPU lookups that
// are out of date, sets the uniform blocks and sun, and may take a sky capture.
static void sky_atmosphere_update(RendererState* r, const RendererRecordContext* c, void* user) {
    SkyAtmosphereFeature* s = (SkyAtmosphereFeature*)user;
    RendererMainLightInput light;
    renderer_main_light_input(&light, r);
    SkyAtmosphereInput in = {};
    // Without a valid main light, the sun defaults to straight up with zero illuminance and a
    // black colour.
    in.sun_direction = v3{0.0f, -1.0f, 0.0f};
    v3 color = {0.0f, 0.0f, 0.0f};
    if (light.valid) {
        v3 d = v3{light.direction[0], light.direction[1], light.direction[2]};
        // The light direction is negated so that sun_direction points toward the sun. The unscaled
        // colour is kept apart for the capture.
        in.sun_direction = v3_scale(v3_normalize_or_zero(d), -1.0f);
        color = v3{light.color[0], light.color[1], light.color[2]};
        in.sun_illuminance = v3_scale(color, light.intensity);
    }
    in.camera_height = c->view ? c->view->pos.y : 0.0f;
    in.time = c->time;
    in.sky_view_width = s->sky_view_width;
    in.sky_view_height = s->sky_view_height;
    in.samples_min = s->samples_min;
    in.samples_max = s->samples_max;
    sky_atmosphere_block(&s->block, &s->params, &in);

    b32 ready = 1;
    // No dispatch runs until all six pipelines are ready. The uniforms below are still set every
    // frame.
    for (u32 i = 0; i < 6; ++i) ready = ready && sky_compute_ready(s->pipelines[i]);
    b32 sky_view_updated = 0;
    if (ready) {
        // Multi-scattering samples the transmittance lookup, so transmittance is written first.
        // Both then invalidate the sky view.
        if (s->lookups_dirty) {
            sky_pass(s, SKY_PIPE_TRANSMITTANCE, &s->block, sizeof s->block, s->transmittance, nullptr, 0, 32, 8, 1);
            sky_pass(s, SKY_PIPE_MULTI_SCATTERING, &s->block, sizeof s->block, s->multi_scattering, &s->transmittance, 1, 32, 32, 1);
            s->lookups_dirty = 0;
            s->sky_view_valid = 0;
        }
        // The sky view depends here only on the camera radius and the cosine between the camera's
        // up direction and the sun. It is redrawn only when that cached pair changes or the view
        // was invalidated.
        f32 rr = v3_length(s->block.camera_position);
        f32 mu = v3_dot(v3_scale(s->block.camera_position, 1.0f / rr), s->block.sun_direction);
        if (!s->sky_view_valid || rr != s->last_r || mu != s->last_mu) {
            u64 sources[2] = {s->transmittance, s->multi_scattering};
            sky_pass(s, SKY_PIPE_SKY_VIEW, &s->block, sizeof s->block, s->sky_view, sources, 2, sky_groups(s->sky_view_width, 8),
                     sky_groups(s->sky_view_height, 8), 1);
            s->last_r = rr;
            s->last_mu = mu;
            s->sky_view_valid = 1;
            sky_view_updated = 1;
        }
        // The aerial volume is recomputed every frame with a view, because it depends on the view
        // rotation and forward vector and not only on rr and mu.
        if (s->aerial && c->view) {
            SkyAerialBlock a = {};
            const RendererView* v = renderer_view_constants(r);
            a.atmosphere = s->block;
            a.inv_view_proj_rotation = v->inv_view_proj_rotation;
            a.forward = v->forward;
            a.slice_scale = 4.0f;
            a.slice_count = 32.0f;
            u64 sources[2] = {s->transmittance, s->multi_scattering};
            sky_pass(s, SKY_PIPE_AERIAL, &a, sizeof a, s->aerial, sources, 2, 4, 4, 32);
        }
        // The harmonics are projected from the sky view only in frames where that view was just
        // redrawn.
        if (sky_view_updated) sky_pass(s, SKY_PIPE_SH, &s->block, sizeof s->block, 0, &s->sky_view, 1, 1, 1, 1);
    }
    renderer_set_uniforms(r, s->handle, "_KxAtmosphere", &s->block, sizeof s->block);
    SkyAerialPerspective ap = {};
    // Without the aerial texture or a view, the block stays zeroed, so enabled is 0.
    if (s->aerial && c->view) {
        // The aerial sun illuminance is pre-multiplied by the current exposure. The atmosphere
        // block keeps the raw value.
        ap.sun_illuminance = v3_scale(s->block.sun_illuminance, renderer_get_exposure(r));
        ap.enabled = 1;
        ap.volume_index = gpu_get_bindless_index(sky_texture(s->aerial));
        ap.slice_scale = 4.0f;
        ap.slice_count = 32.0f;
    }
    renderer_set_uniforms(r, s->handle, "_KxAerialPerspective", &ap, sizeof ap);
    renderer_sky_set_sun(r, 1, s->block.sun_illuminance);
    if (!s->capture_enabled) return;
    b32 captured = 0;
    // A capture needs a current sky view, a change judged by sky_capture_wanted, a ready cube
    // texture and ready pipelines. It is drawn with the unscaled light colour as sun illuminance,
    // and the light intensity is passed separately below.
    if (s->sky_view_valid && sky_capture_wanted(&s->capture_state, &s->params, s->last_r, s->last_mu, color) &&
        gpu_texture_is_ready(sky_texture(s->capture)) && ready) {
        SkyAtmosphereBlock b = s->block;
        b.sun_illuminance = color;
        sky_pass(s, SKY_PIPE_CUBE_CAPTURE, &b, sizeof b, s->capture, &s->sky_view, 1, 32, 32, 6);
        sky_capture_taken(&s->capture_state, s->last_r, s->last_mu, color);
        captured = 1;
    }
    // Called every frame while capture is enabled. The last argument tells the renderer whether
    // the cube was rewritten this frame.
    renderer_sky_set_capture(r, s->capture, light.valid ? light.intensity : 0.0f, captured);
}

// Draws the sky in the HDR background phase. It uploads the 64-byte rotation-only inverse
// view-projection and issues three vertices and one instance, with no vertex data bound here.
static void sky_atmosphere_draw(RendererState* r, const RendererRecordContext* c, void* user) {
    SkyAtmosphereFeature* s = (SkyAtmosphereFeature*)user;
    if (!c->view) return;
    const RendererView* v = renderer_view_constants(r);
    renderer_set_uniforms(r, s->handle, "_KxAtmosphereSky", &v->inv_view_proj_rotation, 64);
    GpuBindings b = {};
    if (!renderer_material_pipeline_ready(r, s->material, &b)) return;
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
}

// Frees every GPU object and then the feature memory, so s must not be used after this call.
static void sky_atmosphere_release(RendererState* r, SkyAtmosphereFeature* s) {
    const u64 textures[5] = {s->transmittance, s->multi_scattering, s->sky_view, s->aerial, s->capture};
    for (u64 t : textures) sky_destroy_texture(t);
    gpu_destroy_buffer(s->sh_buffer);
    for (u32 i = 0; i < 6; ++i) gpu_destroy_compute_pipeline(s->pipelines[i]);
    if (s->material) renderer_release_material(r, s->material);
    allocator_free(s->allocator, s);
}

// Clears the sun and, if one was set, the capture from the renderer before releasing, so the
// renderer keeps no stale references.
static void sky_atmosphere_destroy(RendererState* r, void* user) {
    SkyAtmosphereFeature* s = (SkyAtmosphereFeature*)user;
    renderer_sky_set_sun(r, 0, v3{0.0f, 0.0f, 0.0f});
    if (s->capture_enabled) renderer_sky_set_capture(r, 0, 0.0f, 0);
    sky_atmosphere_release(r, s);
}

// The defaults match quality level 1, with a 192x108 sky view and 14 samples. The quality stays
// NONE until the renderer calls the quality callback. lookups_dirty makes the first update build
// transmittance and multi-scattering.
RendererFeatureHandle renderer_sky_atmosphere_add(RendererState* r, Allocator* a, const SkyAtmosphereParams* params) {
    SkyAtmosphereFeature* s = (SkyAtmosphereFeature*)allocator_alloc(a, sizeof(SkyAtmosphereFeature), 16, 1);
    s->allocator = a;
    s->params = sky_atmosphere_params_or_default(params);
    s->sky_view_width = 192;
    s->sky_view_height = 108;
    s->samples_min = 4.0f;
    s->samples_max = 14.0f;
    s->lookups_dirty = 1;
    s->ready = 1;
    s->quality = RENDERER_QUALITY_NONE;
    s->transmittance = sky_storage(GPU_TEXTURE_KIND_2D, 256, 64, "sky_atmosphere: sky_lut_texture");
    s->multi_scattering = sky_storage(GPU_TEXTURE_KIND_2D, 32, 32, "sky_atmosphere: sky_lut_texture");
    s->sky_view = sky_storage(GPU_TEXTURE_KIND_2D, s->sky_view_width, s->sky_view_height, "sky_atmosphere: sky_lut_texture");
    // The SH buffer starts zeroed: 144 bytes at a 16-byte stride are 9 entries, read until the
    // first projection overwrites them.
    static const u8 zero[SKY_SH_BYTES] = {};
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    bd.size = SKY_SH_BYTES;
    bd.stride = 16;
    bd.data = zero;
    bd.label = "sky SH";
    s->sh_buffer = gpu_make_buffer(&bd);
    sky_make_pipelines(s);
    s->material = sky_make_material(r);

    RendererFeatureDesc d = {};
    d.name = "kx_atmosphere";
    d.user = s;
    d.record[RENDERER_PHASE_BEFORE_SHADOWS] = sky_atmosphere_update;
    d.record[RENDERER_PHASE_HDR_BACKGROUND] = sky_atmosphere_draw;
    d.destroy = sky_atmosphere_destroy;
    d.quality = sky_atmosphere_quality;
    d.ready = sky_atmosphere_ready;
    d.lighting_slots = 1u << RENDERER_LIGHTING_SLOT_MAIN_LIGHT;
    // This very low order value places the feature ahead of features with a higher order.
    d.order = -999999;
    d.outputs[0] = {"kx_sky_view_lut", 0, 3};
    d.outputs[1] = {"kx_sky_transmittance_lut", 0, 1};
    d.outputs[2] = {"kx_sky_multi_scattering_lut", 0, 3};
    d.outputs[3] = {"kx_sky_aerial", 0, 3};
    s->handle = renderer_add_feature(r, &d);
    // If registration fails, all resources created above are released and the function returns 0.
    if (!s->handle) {
        sky_atmosphere_release(r, s);
        return 0;
    }
    // Lets the renderer gate the feature on the six compute pipelines. The feature also becomes
    // the main-light source before its lookups are first published.
    renderer_feature_require(r, s->handle, nullptr, 0, s->pipelines, 6);
    renderer_set_main_light_source(r, s->handle, sky_light_factor_fn, s);
    sky_publish_all(r, s);
    return s->handle;
}
