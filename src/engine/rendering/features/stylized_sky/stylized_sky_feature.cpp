// kx_stylized_sky: block, cloud motion, environment bake and hand-off, cube retirement, sky draw.
#include "engine/rendering/features/stylized_sky/stylized_sky_feature.h"

#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_barrier.h"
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
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Looks the feature up by name; renderer_set_stylized_sky tests the result for null.
StylizedSkyFeature* renderer_stylized_sky_feature(RendererState* r) {
    return (StylizedSkyFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_stylized_sky"));
}

// Makes an RGBA16F cube storage texture, size by size per face, returned as texture bits.
static u64 stylized_cube(u32 size) {
    GpuStorageTextureDesc t = {};
    t.kind = GPU_TEXTURE_KIND_CUBE;
    t.format = GPU_TEXTURE_FORMAT_RGBA16F;
    t.width = size;
    t.height = size;
    t.label = "stylized_sky: stylized_sky_env_cube";
    return gpu_texture_bits(gpu_make_storage_texture(&t));
}

// Destroys both retired cubes, zeroes their slots and stops the countdown.
static void stylized_destroy_retired(StylizedSkyFeature* s) {
    for (u32 i = 0; i < 2; ++i) {
        sky_destroy_texture(s->retired[i]);
        s->retired[i] = 0;
    }
    s->retire_countdown = -1;
}

// The 288-byte bake block: the sky block, the cube size and 12 bytes of zero.
struct StylizedSkyBakeParams {
    StylizedSkyBlock sky;
    u32 size;
    u32 zero[3];
};
static_assert(sizeof(StylizedSkyBakeParams) == 288, "the bake block is 288 bytes");

// Bakes into cubes[next_cube], which is never the cube last handed over.
static void stylized_bake(StylizedSkyFeature* s) {
    u64 cube = s->cubes[s->next_cube];
    // Returns while the target cube or the pipeline is not ready; force_bake stays set, so the
    // bake happens on a later frame.
    if (!cube || !gpu_texture_is_ready(sky_texture(cube)) || !sky_compute_ready(s->bake_pipeline)) return;
    // A forced bake skips the change test. stylized_sky_bake_taken below still records the key.
    if (!s->force_bake && !stylized_sky_bake_wanted(&s->bake, &s->block, s->params.rebake_angle_deg, s->params.rebake_tolerance)) return;
    StylizedSkyBakeParams p = {};
    p.sky = s->block;
    p.size = s->cube_size;
    GpuComputeBindings b = {};
    b.image_count = 1;
    b.images[0] = {sky_texture(cube), 0};
    // The cube is made writable for the dispatch and readable again afterwards, so kx_sky can
    // sample it.
    gpu_texture_transition(sky_texture(cube), GPU_USAGE_SHADER_WRITE);
    // Groups of 8 per axis over each face, with z = 6, one per face: 128 gives 16 by 16 by 6.
    u32 g = sky_groups(s->cube_size, 8);
    sky_compute_dispatch(s->bake_pipeline, &p, sizeof p, &b, g, g, 6);
    gpu_texture_transition(sky_texture(cube), GPU_USAGE_SHADER_READ);
    // Flips the target, so the next bake writes the other cube while this one stays in use.
    s->next_cube ^= 1u;
    s->last_baked = cube;
    stylized_sky_bake_taken(&s->bake, &s->block);
    s->force_bake = 0;
    // new_bake makes stylized_prepare hand this cube to kx_sky.
    s->new_bake = 1;
    s->bakes++;
}

// Each frame rebuilds the block and sets "_KxStylizedSky"; baking, handing over and retiring cubes
// happen only while env_scale is positive.
static void stylized_prepare(RendererState* r, const RendererPrepareInfo* info, void* user) {
    StylizedSkyFeature* s = (StylizedSkyFeature*)user;
    StylizedSkyFrame f = {};
    if (info->camera) f.camera_position = info->camera->pos;
    f32 t = info->time;
    // `!(dt > 0)` also catches NaN. A clock that goes back or stands still moves the clouds by 0.
    f32 dt = t - s->last_time;
    if (!(dt > 0.0f)) dt = 0.0f;
    s->last_time = t;
    s->cloud_offset = stylized_sky_cloud_offset(s->cloud_offset, s->params.cloud_wind_direction, s->params.cloud_wind_speed, dt);
    f.cloud_offset = s->cloud_offset;
    f.quality = s->quality;
    f.time = t;
    stylized_sky_block(&s->block, &s->params, &f);
    renderer_set_uniforms(r, s->handle, "_KxStylizedSky", &s->block, sizeof s->block);
    // With env_scale at 0, below 0 or NaN, nothing is baked or handed, and retired cubes wait.
    if (!(s->params.env_scale > 0.0f)) return;
    stylized_bake(s);
    b32 handed = 0;
    if (s->last_baked) {
        // One brightness for all three channels: env_scale 0.5 and env_intensity 2 give 1.
        f32 b = s->params.env_scale * s->params.env_intensity;
        // Hands over on a new bake or a changed brightness; only a new bake sets `handed`, which
        // starts retirement.
        if (s->new_bake || b != s->handed_intensity) {
            GpuTextureInfo ti;
            // When kx_sky is missing or the texture has no description, new_bake is still cleared
            // and the brightness recorded, so this bake is not offered again unless the brightness
            // changes.
            if (renderer_sky_feature(r) && gpu_get_texture_desc(sky_texture(s->last_baked), &ti)) {
                renderer_sky_hand_environment(r, s->last_baked, b, b, b);
                handed = s->new_bake;
            }
            s->handed_intensity = b;
            s->new_bake = 0;
        }
    }
    // Retirement needs retired cubes. With no bake since the size change (last_baked 0), they are
    // destroyed at once.
    if (!s->retired[0] && !s->retired[1]) return;
    if (!s->last_baked) {
        stylized_destroy_retired(s);
    } else if (s->retire_countdown < 0) {
        // The countdown starts only on the frame a new bake was handed over; a failed hand-over
        // leaves it waiting.
        if (handed) s->retire_countdown = 2;
    } else if (--s->retire_countdown == 0) {
        // Starting from 2, the next call leaves 1 and the one after reaches 0, so the old cubes go
        // two calls after the hand-over.
        stylized_destroy_retired(s);
    }
}

// Maps levels 0 to 3 to a block quality and a cube size: level 0 gives 3 and 64, and level 3
// matches level 2.
static void stylized_quality(RendererState*, u32 level, void* user) {
    StylizedSkyFeature* s = (StylizedSkyFeature*)user;
    static const u32 quality[4] = {3, 4, 5, 5};
    static const u32 size[4] = {64, 128, 256, 256};
    KX_ASSERTF(level <= 3, "assert triggered: stylized sky quality: level out of range");
    s->quality = quality[level];
    s->force_bake = 1;
    // Every call forces a bake; new cubes are made only when the size changes.
    if (size[level] == s->cube_size) return;
    // The replaced cubes stay until the first bake at the new size has been handed over.
    stylized_destroy_retired(s);
    // Any cubes still retired are destroyed just above, so at most one retired pair exists.
    s->retired[0] = s->cubes[0];
    s->retired[1] = s->cubes[1];
    s->cube_size = size[level];
    s->cubes[0] = stylized_cube(s->cube_size);
    s->cubes[1] = stylized_cube(s->cube_size);
    s->next_cube = 0;
    // last_baked 0 tells stylized_prepare that no cube of the new size has been baked.
    s->last_baked = 0;
}

// Sets "_KxStylizedSkyView" to the 64 bytes of the inverse view-projection rotation, then issues
// one 3-vertex draw.
static void stylized_draw(RendererState* r, const RendererRecordContext* c, void* user) {
    StylizedSkyFeature* s = (StylizedSkyFeature*)user;
    if (!c->view) return;
    renderer_set_uniforms(r, s->handle, "_KxStylizedSkyView", &renderer_view_constants(r)->inv_view_proj_rotation, 64);
    GpuBindings b = {};
    // Skips the draw while the material pipeline is not ready.
    if (!renderer_material_pipeline_ready(r, s->material, &b)) return;
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
}

// The description lives in the scratch arena and is freed by temp_end, so it only needs to last
// until renderer_create_material.
static u64 stylized_material(RendererState* r) {
    RendererPassTargetDesc prepass, background;
    renderer_phase_target_desc(&prepass, r, RENDERER_PHASE_DEPTH_PREPASS);
    renderer_phase_target_desc(&background, r, RENDERER_PHASE_HDR_BACKGROUND);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    MaterialDesc* d = (MaterialDesc*)arena_alloc(scratch, sizeof(MaterialDesc), 16, 1);
    ShaderPipelineStateBlob state = {};
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)builtin_stylized_sky_variant(), "stylized_sky", &state, &d->pipeline);
    // No culling and no depth writes, and the sky passes only where the stored depth compares
    // GREATER_EQUAL.
    d->pipeline.cull_mode = GPU_CULL_NONE;
    d->pipeline.depth_write = 0;
    d->pipeline.depth_compare = GPU_COMPARE_GREATER_EQUAL;
    // The depth test is off when the pre-pass depth has a different sample count from the
    // background target, for example 1 against 4.
    d->pipeline.depth_test = !(prepass.has_depth && prepass.sample_count != background.sample_count);
    renderer_material_desc_from_shader(r, d, (const ShaderVariantBlobAsset*)builtin_stylized_sky_variant(),
                                       (const ShaderVariantBlobAsset*)builtin_stylized_sky_variant_taau(), "stylized_sky");
    u64 h = renderer_create_material(r, d);
    temp_end(&scope);
    return h;
}

// Also used on a failed add, so it must cope with a feature that never registered.
static void stylized_release(RendererState* r, StylizedSkyFeature* s) {
    stylized_destroy_retired(s);
    for (u32 i = 0; i < 2; ++i) sky_destroy_texture(s->cubes[i]);
    gpu_destroy_compute_pipeline(s->bake_pipeline);
    if (s->material) renderer_release_material(r, s->material);
    allocator_free(s->allocator, s);
}

static void stylized_destroy(RendererState* r, void* user) { stylized_release(r, (StylizedSkyFeature*)user); }

RendererFeatureHandle renderer_stylized_sky_add(RendererState* r, Allocator* a, const StylizedSkyParams* params) {
    StylizedSkyFeature* s = (StylizedSkyFeature*)allocator_alloc(a, sizeof(StylizedSkyFeature), 16, 1);
    s->allocator = a;
    if (params) {
        s->params = *params;
    } else {
        stylized_sky_params_default(&s->params);
    }
    // These are the level-1 entries of stylized_quality's tables.
    s->quality = 4;
    s->cube_size = 128;
    s->cubes[0] = stylized_cube(s->cube_size);
    s->cubes[1] = stylized_cube(s->cube_size);
    // Makes the first stylized_prepare bake without the change test.
    s->force_bake = 1;
    s->retire_countdown = -1;
    SkyComputeDef c = {};
    c.name = "stylized_sky_bake";
    c.uniform_size = sizeof(StylizedSkyBakeParams);
    c.image_count = 1;
    c.image_format = GPU_TEXTURE_FORMAT_RGBA16F;
    c.threads[0] = 8;
    c.threads[1] = 8;
    c.threads[2] = 1;
    s->bake_pipeline = sky_compute_make(&c);
    s->material = stylized_material(r);

    RendererPassTargetDesc prepass;
    renderer_phase_target_desc(&prepass, r, RENDERER_PHASE_DEPTH_PREPASS);
    RendererFeatureDesc d = {};
    d.name = "kx_stylized_sky";
    d.user = s;
    // Draws in the HDR background phase when the pre-pass has depth, and in the opaque phase
    // otherwise.
    d.record[prepass.has_depth ? RENDERER_PHASE_HDR_BACKGROUND : RENDERER_PHASE_HDR_OPAQUE] = stylized_draw;
    d.prepare = stylized_prepare;
    d.destroy = stylized_destroy;
    d.quality = stylized_quality;
    d.order = -999998;
    s->handle = renderer_add_feature(r, &d);
    if (!s->handle) {
        stylized_release(r, s);
        return 0;
    }
    // Requiring the bake pipeline needs the handle, so it comes after registration.
    renderer_feature_require(r, s->handle, nullptr, 0, &s->bake_pipeline, 1);
    return s->handle;
}

// Copies the parameters; they take effect in the next stylized_prepare. Whether to rebake is left
// to the change test. A null feature or null parameters do nothing.
void renderer_set_stylized_sky(RendererState* r, const StylizedSkyParams* params) {
    StylizedSkyFeature* s = renderer_stylized_sky_feature(r);
    if (!s || !params) return;
    s->params = *params;
}
