// kx_sky: environment selection, image-lighting prefiltering and the skybox draw.
#include "engine/rendering/features/sky/sky.h"

#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "engine/rendering/materials/renderer_material_ready.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// The reciprocal of the exposure at EV100 15: what an environment of intensity 1 needs to show at
// its authored brightness.
static const f32 SKY_DEFAULT_INTENSITY = 1.0f / (0.8333333f / 32768.0f);

// Every entry below uses this lookup by name and returns early when it gives null.
SkyFeature* renderer_sky_feature(RendererState* r) {
    return (SkyFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_sky"));
}

// Called with the IBL cube after a successful prefilter, and with 0 when image lighting is
// cleared.
static void sky_publish_env(RendererState* r, SkyFeature* s, u64 texture) { sky_feature_publish(r, s->handle, "kx_env", texture); }

// The skybox pass needs depth testing, depth writing and culling off. renderer_set_skybox_material
// asserts this on any material it is given.
void renderer_finalize_skybox_material_pipeline(MaterialDesc* desc) {
    desc->pipeline.depth_test = 0;
    desc->pipeline.depth_write = 0;
    desc->pipeline.cull_mode = GPU_CULL_NONE;
}

// The gbuffer path creates the built-in material directly. The forward path fills a MaterialDesc
// in scratch memory from the variant's reflection and the layout, then finalizes it. The desc
// lives only until temp_end, so renderer_create_material must finish with it before the scope
// closes.
static u64 sky_make_standard_skybox(RendererState* r) {
    const MaterialShaderBlobAsset* layout = (const MaterialShaderBlobAsset*)builtin_standard_skybox_material_shader();
    const ShaderVariantBlobAsset* variant = (const ShaderVariantBlobAsset*)(r->taau_enabled ? builtin_standard_skybox_variant_taau()
                                                                                             : builtin_standard_skybox_variant());
    ShaderPipelineStateBlob state = {};
    if (r->gbuffer_enabled) return renderer_create_builtin_material(r, "standard_skybox", variant, layout, &state);
    // The forward path: the static description with the layout's three properties.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    MaterialDesc* d = (MaterialDesc*)arena_alloc(scratch, sizeof(MaterialDesc), 16, 1);
    renderer_read_shader_reflection(variant, "standard_skybox", &state, &d->pipeline);
    renderer_material_layout_to_desc(layout, d);
    renderer_finalize_skybox_material_pipeline(d);
    u64 h = renderer_create_material(r, d);
    temp_end(&scope);
    return h;
}

static void sky_set_skybox_intensity(RendererState* r, SkyFeature* s, f32 value) {
    if (s->standard_skybox) material_set_float(r, s->standard_skybox, "intensity", value);
}

// Every intensity is scaled by the exposure. For example, exposure 0.5 and env_intensity 2 give 1.
// Specular uses the capture's intensity while a capture is attached.
SkyAmbientInput sky_ambient_input(const SkyFeature* s, f32 exposure) {
    SkyAmbientInput a = {};
    a.ibl_index = s->ibl_index;
    a.env_intensity = exposure * s->env_intensity;
    a.specular_intensity = exposure * (s->capture ? s->capture_intensity : s->specular_intensity);
    a.has_sun = s->has_sun ? 1u : 0u;
    if (s->has_sun) a.sun_illuminance = v3_scale(s->sun_illuminance, exposure);
    return a;
}

// The bindless index is refreshed only when the prefilter actually ran, so a failed attempt keeps
// the previous index.
static b32 sky_prefilter(SkyFeature* s, u64 source, b32 use_directly) {
    if (!lighting_skybox_prefilter(&s->ibl, source, use_directly)) return 0;
    s->ibl_index = (i32)gpu_get_bindless_index(sky_texture(s->ibl.cube));
    return 1;
}

// An attached capture takes priority: no pending environment is processed until it is detached.
// Each step waits until its texture is ready and retries on every later prepare.
static void sky_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
    SkyFeature* s = (SkyFeature*)user;
    if (s->capture) {
        if (s->capture_pending && gpu_texture_is_ready(sky_texture(s->capture))) {
            // Clearing the flag forces a new prefilter even though the capture handle is the same
            // one as before.
            s->ibl.prefiltered = 0;
            if (sky_prefilter(s, s->capture, 0)) s->capture_pending = 0;
        }
        return;
    }
    if (!s->pending_env || !gpu_texture_is_ready(sky_texture(s->pending_env))) return;
    if (!sky_prefilter(s, s->pending_env, s->pending_use_directly)) return;
    sky_publish_env(r, s, s->ibl.cube);
    // These remembered values are what renderer_sky_set_capture restores when a capture is
    // detached.
    s->remembered_env = s->pending_env;
    s->remembered_use_directly = s->pending_use_directly;
    s->remembered_from_asset = s->pending_from_asset;
    // Only an environment that came from an asset switches the skybox draw to the standard skybox.
    if (s->pending_from_asset) renderer_set_skybox_material(r, s->standard_skybox);
    s->pending_env = 0;
    s->pending_use_directly = 0;
    s->pending_from_asset = 0;
}

static void sky_record(RendererState* r, const RendererRecordContext* c, void* user) {
    SkyFeature* s = (SkyFeature*)user;
    // The ambient block is uploaded every frame, even when there is no skybox to draw.
    SkyAmbientInput a = sky_ambient_input(s, renderer_get_exposure(r));
    renderer_set_uniforms(r, s->handle, "_KxAmbientInput", &a, sizeof a);
    if (!s->skybox_material || !c->view) return;
    // The view rays of the camera without its translation.
    mat4 view = c->view->view;
    // Zeroing elements 12 to 14 removes the view's translation. The inverse projection-view then
    // maps clip positions to directions only, so the sky does not move with the camera.
    view.m[12] = view.m[13] = view.m[14] = 0.0f;
    mat4 pv = mat4_mul(&c->view->proj, &view);
    mat4 inv = mat4_inverse(&pv);
    renderer_set_uniforms(r, s->handle, "_KxSkyView", &inv, sizeof inv);
    GpuBindings b = {};
    // The draw is skipped while the material's pipeline is not ready yet.
    if (!renderer_material_pipeline_ready(r, s->skybox_material, &b)) return;
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
}

// Shared by destroy and by a failed add. It frees `s` last, so `s` must not be used afterwards.
static void sky_release(RendererState* r, SkyFeature* s) {
    lighting_skybox_destroy(&s->ibl);
    sky_destroy_texture(s->asset_cube);
    if (s->standard_skybox) renderer_release_material(r, s->standard_skybox);
    allocator_free(s->allocator, s);
}

static void sky_destroy(RendererState* r, void* user) { sky_release(r, (SkyFeature*)user); }

RendererFeatureHandle renderer_skybox_add(RendererState* r, Allocator* a) {
    SkyFeature* s = (SkyFeature*)allocator_alloc(a, sizeof(SkyFeature), 16, 1);
    s->allocator = a;
    // -1 means no image lighting until the first successful prefilter.
    s->ibl_index = -1;
    s->env_intensity = SKY_DEFAULT_INTENSITY;
    s->specular_intensity = SKY_DEFAULT_INTENSITY;
    s->standard_skybox = sky_make_standard_skybox(r);
    const f32 white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    material_set_vec4(r, s->standard_skybox, "tint", white);
    sky_set_skybox_intensity(r, s, SKY_DEFAULT_INTENSITY);
    lighting_skybox_init(&s->ibl);

    RendererFeatureDesc d = {};
    d.name = "kx_sky";
    d.user = s;
    d.record[RENDERER_PHASE_HDR_BACKGROUND] = sky_record;
    d.prepare = sky_prepare;
    d.destroy = sky_destroy;
    d.lighting_slots = (1u << 3) | (1u << 4);
    d.order = -1000000;
    d.outputs[0] = {"kx_env", 1, 0};  // a cube, white until published
    s->handle = renderer_add_feature(r, &d);
    // When registration fails, everything made above is released and 0 is returned.
    if (!s->handle) {
        sky_release(r, s);
        return 0;
    }
    // The IBL cube is bound and published right away, before any prefilter has filled it.
    material_set_texture(r, s->standard_skybox, "cubemap", sky_texture(s->ibl.cube));
    renderer_feature_publish(r, s->handle, "kx_env", s->ibl.cube);
    return s->handle;
}

void renderer_sky_hand_environment(RendererState* r, u64 cube, f32 intensity, f32 specular_intensity, f32 skybox_intensity) {
    SkyFeature* s = renderer_sky_feature(r);
    if (!s) return;
    s->pending_env = cube;
    s->pending_use_directly = 0;
    s->pending_from_asset = 0;
    s->env_intensity = intensity;
    s->specular_intensity = specular_intensity;
    // A skybox_intensity of 0 or less falls back to `intensity`. The prefilter itself waits for
    // sky_prepare.
    sky_set_skybox_intensity(r, s, skybox_intensity > 0.0f ? skybox_intensity : intensity);
}

void renderer_set_sky_environment_texture(RendererState* r, u64 cubemap, f32 intensity, f32 specular_intensity, f32 skybox_intensity) {
    if (!renderer_sky_feature(r)) return;
    GpuTextureInfo info;
    // A handle without a texture description leaves the current environment untouched.
    if (!gpu_get_texture_desc(sky_texture(cubemap), &info)) return;
    renderer_sky_hand_environment(r, cubemap, intensity, specular_intensity, skybox_intensity);
}

void renderer_set_environment(RendererState* r, AssetSystem* assets, const RendererEnvironment* environment) {
    SkyFeature* s = renderer_sky_feature(r);
    if (!s) return;
    // A null environment acts like one with no asset, which clears the environment below.
    RendererEnvironment e = environment ? *environment : RendererEnvironment{};
    f32 intensity = e.intensity;
    // A new asset is loaded only when it differs from the one in use. Setting the same asset again
    // only updates the intensities.
    if (e.asset && e.asset != s->env_asset) {
        KX_ASSERTF(assets && asset_is_ready(assets, e.asset), "assert triggered: renderer_set_environment: environment asset not loaded");
        const HdrEnvironmentBlobAsset* env = (const HdrEnvironmentBlobAsset*)asset_get_blob(assets, e.asset);
        u32 size = 0;
        const void* bytes = asset_ref_data(assets, &env->cubemap, &size);
        // When the asset has no cube data, the call returns and the previous environment stays.
        if (!bytes || size == 0) return;
        if (s->asset_cube) {
            // References to the old cube are dropped before it is destroyed, so neither prepare
            // nor a capture detach reads a destroyed texture.
            if (s->remembered_env == s->asset_cube) s->remembered_env = 0;
            if (s->pending_env == s->asset_cube) s->pending_env = 0;
            sky_destroy_texture(s->asset_cube);
        }
        s->asset_cube = gpu_texture_bits(gpu_make_cubemap_ktx(bytes, size));
        s->pending_env = s->asset_cube;
        s->pending_use_directly = 1;
        s->pending_from_asset = 1;
        s->env_asset = e.asset;
        // An intensity of 0 or less takes the intensity stored in the asset.
        if (intensity <= 0.0f) intensity = env->intensity;
    } else if (e.asset && intensity <= 0.0f) {
        // The same asset with no positive intensity changes nothing.
        return;
    }
    s->env_intensity = intensity;
    s->specular_intensity = intensity;
    sky_set_skybox_intensity(r, s, intensity);
    // With an asset, the prefilter runs later in sky_prepare.
    if (e.asset) return;
    if (s->asset_cube) sky_destroy_texture(s->asset_cube);
    s->asset_cube = 0;
    s->pending_env = 0;
    s->remembered_env = 0;
    s->env_asset = 0;
    // While a capture is attached it keeps driving the image lighting, so only the environment
    // state is cleared.
    if (!s->capture) {
        s->ibl_index = -1;
        s->ibl.prefiltered = 0;
        sky_publish_env(r, s, 0);
    }
    renderer_set_skybox_material(r, 0);
}

void renderer_sky_set_capture(RendererState* r, u64 capture, f32 intensity, b32 force) {
    SkyFeature* s = renderer_sky_feature(r);
    if (!s) return;
    // The intensity is stored on every call, including calls that otherwise return early.
    s->capture_intensity = intensity;
    GpuTextureInfo info;
    if (capture && gpu_get_texture_desc(sky_texture(capture), &info)) {
        // Re-attaching the same handle is a no-op unless `force` is set.
        if (!force && capture == s->capture) return;
        s->capture = capture;
        s->ibl.prefiltered = 0;
        // When the prefilter cannot run yet, capture_pending makes sky_prepare retry it.
        s->capture_pending = !sky_prefilter(s, capture, 0);
        return;
    }
    // A nonzero handle without a description, or a detach while nothing is attached, changes
    // nothing beyond the intensity.
    if (capture || !s->capture) return;
    s->capture = 0;
    s->capture_pending = 0;
    // On detach, the remembered environment becomes pending again, unless another environment is
    // already waiting.
    if (s->remembered_env && !s->pending_env) {
        s->pending_env = s->remembered_env;
        s->pending_use_directly = s->remembered_use_directly;
        s->pending_from_asset = s->remembered_from_asset;
        s->ibl.prefiltered = 0;
    }
    // With no environment to fall back to, image lighting is turned off.
    if (!s->remembered_env && !s->pending_env) {
        s->ibl_index = -1;
        sky_publish_env(r, s, 0);
    }
}

void renderer_sky_set_sun(RendererState* r, b32 has, v3 illuminance) {
    SkyFeature* s = renderer_sky_feature(r);
    if (!s) return;
    s->has_sun = has;
    // The illuminance is zeroed when there is no sun, so the ambient block never carries a stale
    // value.
    s->sun_illuminance = has ? illuminance : v3{0.0f, 0.0f, 0.0f};
}

void renderer_set_skybox_material(RendererState* r, u64 material) {
    SkyFeature* s = renderer_sky_feature(r);
    if (!s) return;
    if (material) {
        RendererMaterialPipelineInfo info = renderer_material_pipeline_info(r, material);
        KX_ASSERTF(!info.valid || (!info.depth_test && !info.depth_write && info.cull_mode == GPU_CULL_NONE),
                   "assert triggered: skybox material has depth or cull enabled; call renderer_finalize_skybox_material_pipeline on "
                   "its MaterialDesc->pipeline before renderer_create_material");
        // A material whose pipeline info is invalid is stored as 0, which disables the skybox
        // draw.
        if (!info.valid) material = 0;
    }
    s->skybox_material = material;
}

u64 renderer_sky_skybox_material(RendererState* r) {
    SkyFeature* s = renderer_sky_feature(r);
    return s ? s->standard_skybox : 0;
}

u64 renderer_sky_environment_asset(RendererState* r) {
    SkyFeature* s = renderer_sky_feature(r);
    return s ? s->env_asset : 0;
}
