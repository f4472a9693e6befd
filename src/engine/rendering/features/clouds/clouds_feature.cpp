// kx_clouds: noise generation, cloud shadow, Beer shadow cascades, quarter-size march and
// full-size resolve with history, blocks and outputs.
#include "engine/rendering/features/clouds/clouds_feature.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/sky/atmosphere.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"

// Looks the feature up by its registered name and returns the CloudsFeature that
// renderer_clouds_add passed as the feature's user data.
CloudsFeature* renderer_clouds_feature(RendererState* r) {
    return (CloudsFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_clouds"));
}

// Fills a storage texture description and returns the texture as the packed u64 bits that the rest
// of this feature stores and passes to sky_texture. Callers pass a depth of 0 for 2D textures and
// a mip count above 1 only for the weather texture.
static u64 clouds_storage(u32 kind, u32 format, u32 w, u32 h, u32 depth, u32 mips, const char* label) {
    GpuStorageTextureDesc t = {};
    t.kind = kind;
    t.format = format;
    t.width = w;
    t.height = h;
    t.depth = depth;
    t.mip_count = mips;
    t.label = label;
    return gpu_texture_bits(gpu_make_storage_texture(&t));
}

// Builds one compute pipeline per row. rows is indexed by the loop counter and compared against
// CLOUDS_PIPE_MARCH, CLOUDS_PIPE_RESOLVE and CLOUDS_PIPE_WEATHER_MIP, so the rows must stay in the
// order of the CLOUDS_PIPE_* values. Each row gives the thread group size, uniform size, storage
// image count and format, whether the image is 3D, and the sampled texture, buffer and sampler
// counts.
static void clouds_make_pipelines(CloudsFeature* s) {
    static const char* const noises[4] = {"weather", "shape", "shape_detail", "turbulence"};
    struct Row {
        const char* name;
        u32 tx, ty, tz, ub, images, format, volume, textures, buffers, samplers[3], sampler_count;
        const char* const* names;
    } rows[CLOUDS_PIPE_COUNT] = {
        {"clouds_generate_shape", 4, 4, 4, 16, 1, GPU_TEXTURE_FORMAT_RGBA8, 1, 0, 0, {0, 0, 0}, 0, nullptr},
        {"clouds_generate_detail", 4, 4, 4, 16, 1, GPU_TEXTURE_FORMAT_RGBA8, 1, 0, 0, {0, 0, 0}, 0, nullptr},
        {"clouds_generate_turbulence", 4, 4, 12, 16, 1, GPU_TEXTURE_FORMAT_RGBA8, 0, 0, 0, {0, 0, 0}, 0, nullptr},
        {"clouds_generate_weather", 8, 8, 1, 16, 1, GPU_TEXTURE_FORMAT_RGBA8, 0, 0, 0, {0, 0, 0}, 0, nullptr},
        {"clouds_weather_mip", 8, 8, 1, 16, 1, GPU_TEXTURE_FORMAT_RGBA8, 0, 1, 0, {GPU_SAMPLER_NEAREST, 0, 0}, 1, nullptr},
        {"clouds_shadow", 8, 8, 1, sizeof(CloudsShadowPassBlock), 1, GPU_TEXTURE_FORMAT_RGBA16F, 0, 4, 0, {GPU_SAMPLER_LINEAR, 0, 0}, 1,
         noises},
        {"clouds_bsm", 8, 8, 1, sizeof(CloudsBeerBlock), 1, GPU_TEXTURE_FORMAT_RGBA16F, 0, 4, 0, {GPU_SAMPLER_LINEAR, 0, 0}, 1, noises},
        {"clouds_march", 8, 8, 1, sizeof(CloudsMarchBlock), 2, GPU_TEXTURE_FORMAT_RGBA16F, 0, 7, 1,
         {GPU_SAMPLER_LINEAR, GPU_SAMPLER_LINEAR_CLAMP, GPU_SAMPLER_NEAREST}, 3, nullptr},
        {"clouds_resolve", 8, 8, 1, 32, 1, GPU_TEXTURE_FORMAT_RGBA16F, 0, 3, 0, {GPU_SAMPLER_LINEAR_CLAMP, GPU_SAMPLER_NEAREST, 0}, 2,
         nullptr},
    };
    // These name lists give the binding order that clouds_march and the resolve dispatch must
    // follow when they fill their texture arrays.
    static const char* const march_textures[7] = {"weather", "shape", "shape_detail", "turbulence", "bsm", "aerial", "depth"};
    static const char* const resolve_textures[3] = {"march", "march_second", "history"};
    for (u32 i = 0; i < CLOUDS_PIPE_COUNT; ++i) {
        const Row& w = rows[i];
        SkyComputeDef c = {};
        c.name = w.name;
        c.uniform_size = w.ub;
        c.image_count = w.images;
        c.image_format = w.format;
        c.image_volume = w.volume;
        c.texture_count = w.textures;
        // The march and resolve rows carry no names of their own, so their lists are chosen here
        // by index.
        const char* const* names = i == CLOUDS_PIPE_MARCH ? march_textures : i == CLOUDS_PIPE_RESOLVE ? resolve_textures : w.names;
        // The weather mip row has no name list, so the loop below leaves this name in place.
        if (i == CLOUDS_PIPE_WEATHER_MIP) c.texture_names[0] = "mip_in";
        // The names check skips rows with no names, such as the noise generators, which bind no
        // textures.
        for (u32 t = 0; names && t < w.textures; ++t) c.texture_names[t] = names[t];
        c.srv_buffer_count = w.buffers;
        c.buffer_stride = 16;
        c.sampler_count = w.sampler_count;
        // All three sampler slots are copied; sampler_count decides how many the pipeline actually
        // uses.
        memcpy(c.samplers, w.samplers, sizeof c.samplers);
        c.threads[0] = w.tx;
        c.threads[1] = w.ty;
        c.threads[2] = w.tz;
        s->pipelines[i] = sky_compute_make(&c);
    }
}

// Frees the five textures whose size depends on the render size or the cascade settings. Zeroing
// width, height and beer_atlas makes the next clouds_march_resources rebuild them all. History is
// marked invalid because its texture is gone.
static void clouds_release_march(CloudsFeature* s) {
    const u64 textures[5] = {s->march_color, s->march_second, s->resolved, s->history, s->beer_atlas};
    for (u64 t : textures) sky_destroy_texture(t);
    s->march_color = s->march_second = s->resolved = s->history = s->beer_atlas = 0;
    s->width = s->height = 0;
    s->history_valid = 0;
}

// Makes a single-mip RGBA16F target and leaves it in the shader-read state, which every dispatch
// below assumes when it transitions a target to write and back.
static u64 clouds_target(u32 w, u32 h) {
    u64 t = clouds_storage(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, w, h, 0, 1, nullptr);
    gpu_texture_transition(sky_texture(t), GPU_USAGE_SHADER_READ);
    return t;
}

// beer_atlas is created last, so a nonzero value means all five targets exist for the stored size.
// A size change or a missing atlas frees them before they are rebuilt.
static void clouds_march_resources(CloudsFeature* s, u32 w, u32 h) {
    if (w != s->width || h != s->height || s->beer_atlas == 0) clouds_release_march(s);
    // A zero render size leaves the feature with no march targets, so clouds_march returns early.
    if (w == 0 || h == 0) return;
    // The 1x1 fallback depth and the zero buffer are created once. clouds_release_march keeps
    // them, and only clouds_release frees them.
    if (!s->fallback_depth) {
        GpuRenderTargetDesc rt = {};
        rt.label = "clouds fallback depth";
        rt.width = rt.height = 1;
        rt.depth_only = 1;
        s->fallback_depth = gpu_make_render_target(&rt);
        // The buffer holds 144 zero bytes, which is nine 16-byte elements at the stride below. The
        // march binds it in place of the atmosphere's SH buffer when that buffer is absent.
        static const u8 zero[144] = {};
        GpuBufferDesc b = {};
        b.type = GPU_BUFFER_STORAGE;
        b.usage = GPU_BUFFER_USAGE_STATIC;
        b.size = sizeof zero;
        b.stride = 16;
        b.data = zero;
        b.label = "clouds zero sky SH";
        s->zero_sh = gpu_make_buffer(&b);
    }
    if (s->beer_atlas) return;
    s->width = w;
    s->height = h;
    // Quarter size, rounded up. For example, 1920x1080 gives 480x270, and a width of 1921 gives
    // 481.
    u32 qw = (w + 3) / 4, qh = (h + 3) / 4;
    s->march_color = clouds_target(qw, qh);
    s->march_second = clouds_target(qw, qh);
    s->resolved = clouds_target(w, h);
    s->history = clouds_target(w, h);
    // Cascades sit side by side in the atlas. For example, 4 cascades at 256 give a 1024x256
    // target.
    s->beer_atlas = clouds_target(s->settings.cascade_count * s->settings.cascade_resolution, s->settings.cascade_resolution);
}

// Switches between the flat path (1) and the volumetric path (2). Only High and Ultra take the
// volumetric path; every other level frees the march targets. It then publishes the resolved
// target when there is one, else the weather texture.
static void clouds_apply(RendererState* r, CloudsFeature* s, u32 level, u32 w, u32 h) {
    s->quality = level;
    b32 volumetric = level == RENDERER_QUALITY_HIGH || level == RENDERER_QUALITY_ULTRA;
    s->path = volumetric ? 2 : 1;
    if (volumetric) {
        CloudsMarchSettings settings = clouds_march_settings(level == RENDERER_QUALITY_ULTRA);
        // A different cascade count or resolution changes the atlas size, so the existing targets
        // are freed to force a rebuild.
        if (settings.cascade_count != s->settings.cascade_count || settings.cascade_resolution != s->settings.cascade_resolution)
            clouds_release_march(s);
        // The settings must be stored before clouds_march_resources, because that call sizes the
        // Beer atlas from s->settings.
        s->settings = settings;
        clouds_march_resources(s, w, h);
    } else {
        clouds_release_march(s);
    }
    sky_feature_publish(r, s->handle, "kx_clouds", volumetric && s->resolved ? s->resolved : s->weather);
}

// A quality change keeps the current render size.
static void clouds_quality(RendererState* r, u32 level, void* user) {
    u32 w = 0, h = 0;
    renderer_get_render_size(r, &w, &h);
    clouds_apply(r, (CloudsFeature*)user, level, w, h);
}

// A resize reapplies the current quality at the new render size.
static void clouds_resize(RendererState* r, const RendererResizeInfo* info, void* user) {
    CloudsFeature* s = (CloudsFeature*)user;
    clouds_apply(r, s, s->quality, info->render_width, info->render_height);
}

// The next march then resolves without history and reprojects with the current view_proj instead
// of prev_view_proj.
static void clouds_history_reset(RendererState*, u32, void* user) { ((CloudsFeature*)user)->history_valid = 0; }
// ready is set to 1 in renderer_clouds_add and is never cleared here.
static b32 clouds_ready(void* user) { return ((CloudsFeature*)user)->ready; }

// Binds target at the given mip as the single storage image, plus texture_count sampled textures.
// x, y and z are group counts, not pixel counts.
static void clouds_dispatch(CloudsFeature* s, u32 pipe, const void* block, u32 size, u64 target, u32 mip, const u64* textures,
                            u32 texture_count, u32 x, u32 y, u32 z) {
    GpuComputeBindings b = {};
    b.image_count = 1;
    b.images[0] = {sky_texture(target), mip};
    b.texture_count = texture_count;
    for (u32 i = 0; i < texture_count; ++i) b.textures[i] = sky_texture(textures[i]);
    sky_compute_dispatch(s->pipelines[pipe], block, size, &b, x, y, z);
}

// Fills each noise texture once, at mip 0, and p[0] tells the shader the texture size. The group
// counts are the size divided by the row's thread size. For example, shape is 128 over 4 threads,
// giving 32 groups per axis, and weather is 512 over 8, giving 64.
static void clouds_generate(CloudsFeature* s) {
    struct Gen {
        u32 pipe;
        u64 target;
        u32 size, x, y, z;
    } gens[4] = {{CLOUDS_PIPE_SHAPE, s->shape, 128, 32, 32, 32},
                 {CLOUDS_PIPE_DETAIL, s->detail, 32, 8, 8, 8},
                 {CLOUDS_PIPE_TURBULENCE, s->turbulence, 128, 32, 32, 1},
                 {CLOUDS_PIPE_WEATHER, s->weather, 512, 64, 64, 1}};
    for (const Gen& g : gens) {
        u32 p[4] = {g.size, 0, 0, 0};
        gpu_texture_transition_subresource(sky_texture(g.target), 0, 1, GPU_USAGE_SHADER_WRITE);
        clouds_dispatch(s, g.pipe, p, sizeof p, g.target, 0, nullptr, 0, g.x, g.y, g.z);
        gpu_texture_transition_subresource(sky_texture(g.target), 0, 1, GPU_USAGE_SHADER_READ);
    }
    // Builds the weather mip chain from mip 1 upward, each mip read from the one before it. p[0] =
    // j - 1 names the source mip, and the per-subresource transitions keep that mip readable while
    // mip j is written. For example, j = 3 gives 64 pixels and 8 groups; the conditional keeps the
    // size at least 1.
    for (u32 j = 1; j < CLOUDS_WEATHER_MIPS; ++j) {
        u32 size = 512u >> j ? 512u >> j : 1;
        u32 p[4] = {j - 1, 0, 0, 0};
        gpu_texture_transition_subresource(sky_texture(s->weather), j, 1, GPU_USAGE_SHADER_WRITE);
        clouds_dispatch(s, CLOUDS_PIPE_WEATHER_MIP, p, sizeof p, s->weather, j, &s->weather, 1, sky_groups(size, 8), sky_groups(size, 8), 1);
        gpu_texture_transition_subresource(sky_texture(s->weather), j, 1, GPU_USAGE_SHADER_READ);
    }
    // The flag is set once, so the noise is never regenerated while the feature lives.
    s->generated = 1;
}

// Returns the sun colour at cloud height. With the atmosphere feature, it takes the main light's
// colour times exposure, intensity, the sun's visible fraction, and the transmittance at the
// midpoint of the layer span. For example, layers from 1500 to 4000 give h = 2750. Without the
// atmosphere it returns the sun input's colour times intensity, with no exposure. An invalid light
// gives black.
v3 clouds_sun_color(RendererState* r, const CloudsParams* p, v3 sun_direction) {
    SkyAtmosphereFeature* atmosphere = renderer_sky_atmosphere_feature(r);
    RendererMainLightInput light;
    if (atmosphere) {
        renderer_main_light_input(&light, r);
        if (!light.valid) return v3{0.0f, 0.0f, 0.0f};
        f32 lowest, highest;
        clouds_layer_span(p, &lowest, &highest);
        f32 h = 0.5f * (lowest + highest);
        f32 radius = sky_atmosphere_camera_radius(&atmosphere->params, h);
        // The y component serves as the cosine of the sun's angle from vertical.
        f32 mu = sun_direction.y;
        v3 t = sky_atmosphere_transmittance(&atmosphere->params, radius, mu, 40);
        f32 visible = sky_atmosphere_sun_visible_fraction(&atmosphere->params, radius, mu);
        f32 k = renderer_get_exposure(r) * light.intensity * visible;
        return v3{light.color[0] * k * t.x, light.color[1] * k * t.y, light.color[2] * k * t.z};
    }
    renderer_sun_input(&light, r);
    if (!light.valid) return v3{0.0f, 0.0f, 0.0f};
    return v3_scale(v3{light.color[0], light.color[1], light.color[2]}, light.intensity);
}

// Normalises and negates the main light's direction so that it points toward the sun, as
// CloudsFrame expects. An invalid or zero-length direction gives (0, -1, 0).
static v3 clouds_sun_direction(RendererState* r) {
    RendererMainLightInput light;
    renderer_main_light_input(&light, r);
    v3 d = v3{light.direction[0], light.direction[1], light.direction[2]};
    f32 len = v3_length(d);
    return light.valid && len > 0.0f ? v3_scale(d, -1.0f / len) : v3{0.0f, -1.0f, 0.0f};
}

// Fills a CloudsFrame from the renderer and the view, then writes s->block through clouds_block.
// Both record phases call this and then upload the result as _KxClouds.
static void clouds_build_block(RendererState* r, CloudsFeature* s, const RendererRecordContext* c, u32 has_depth) {
    SkyAtmosphereFeature* atmosphere = renderer_sky_atmosphere_feature(r);
    CloudsFrame f = {};
    f.sun_direction = clouds_sun_direction(r);
    // The atmosphere stores its radius in kilometres, so it is scaled here to metres.
    f.planet_radius = atmosphere ? atmosphere->params.bottom_radius_km * 1000.0f : CLOUDS_DEFAULT_PLANET_RADIUS;
    f.camera_position = c->view->pos;
    f.sun_color = clouds_sun_color(r, &s->params, f.sun_direction);
    f.time = c->time;
    f.path = s->path;
    f.weather_index = gpu_get_bindless_index(sky_texture(s->weather));
    f.shadow_index = gpu_get_bindless_index(sky_texture(s->shadow_map));
    b32 march = s->path == 2 && s->resolved;
    f.resolved_index = march ? gpu_get_bindless_index(sky_texture(s->resolved)) : 0;
    // On the march path the pixel cone uses the quarter-size target height. For example, a height
    // of 1080 gives 270.
    f.target_height = march ? (f32)((s->height + 3) / 4) : (f32)c->height;
    f.projection_y_scale = c->view->proj.m[5];
    f.has_depth = has_depth;
    clouds_block(&s->block, &s->params, &f);
}

// Runs before shadows. It generates the noise once the generator and shadow pipelines are ready,
// then renders the cloud shadow map and uploads _KxClouds and _KxCloudShadow. The uniforms are
// uploaded even when the noise or the shadow map is not yet ready.
static void clouds_before_shadows(RendererState* r, const RendererRecordContext* c, void* user) {
    CloudsFeature* s = (CloudsFeature*)user;
    if (!c->view) return;
    b32 ready = 1;
    // This loop relies on the generator pipelines and the weather mip pipeline coming before
    // CLOUDS_PIPE_SHADOW in the enum.
    for (u32 i = 0; i <= CLOUDS_PIPE_SHADOW; ++i) ready = ready && sky_compute_ready(s->pipelines[i]);
    if (!s->generated && ready) clouds_generate(s);
    // has_depth is 0 because the depth prepass has not run yet; clouds_march rebuilds the block
    // with the real value.
    clouds_build_block(r, s, c, 0);
    f32 lowest, highest;
    clouds_layer_span(&s->params, &lowest, &highest);
    // The centre is snapped to the map's texels, which are 16384 / 512 = 32 m wide. For example, x
    // = 100 gives floor(100 * 512 / 16384) = 3, so the centre is 96.
    v2 centre = clouds_shadow_centre(c->view->pos, CLOUDS_SHADOW_SIZE);
    if (s->generated && ready) {
        CloudsShadowPassBlock b = {};
        b.clouds = s->block;
        b.centre_x = centre.x;
        b.centre_z = centre.y;
        b.half_extent = 0.5f * CLOUDS_SHADOW_EXTENT;
        b.size = CLOUDS_SHADOW_SIZE;
        b.volumetric = s->path == 2 && s->march_color ? 1u : 0u;
        b.thirty_two = 32;
        const u64 noises[4] = {s->weather, s->shape, s->detail, s->turbulence};
        gpu_texture_transition(sky_texture(s->shadow_map), GPU_USAGE_SHADER_WRITE);
        u32 g = sky_groups(CLOUDS_SHADOW_SIZE, 8);
        clouds_dispatch(s, CLOUDS_PIPE_SHADOW, &b, sizeof b, s->shadow_map, 0, noises, 4, g, g, 1);
        gpu_texture_transition(sky_texture(s->shadow_map), GPU_USAGE_SHADER_READ);
    }
    renderer_set_uniforms(r, s->handle, "_KxClouds", &s->block, sizeof s->block);
    CloudShadowBlock sb = {};
    sb.sun_direction = clouds_sun_direction(r);
    sb.one = 1;
    sb.centre_x = centre.x;
    sb.centre_z = centre.y;
    // This is 1 / 8192, the reciprocal of the half extent used by the shadow pass.
    sb.inv_half_extent = 1.0f / (0.5f * CLOUDS_SHADOW_EXTENT);
    sb.shadow_index = gpu_get_bindless_index(sky_texture(s->shadow_map));
    sb.lowest = lowest;
    sb.highest = highest;
    renderer_set_uniforms(r, s->handle, "_KxCloudShadow", &sb, sizeof sb);
}

// Runs after the depth prepass. It renders the Beer shadow atlas, marches at quarter size into two
// targets, resolves at full size against history, copies the result into history, and uploads the
// final block. If any precondition or pipeline is missing, it returns and leaves the
// before_shadows block in place.
static void clouds_march(RendererState* r, const RendererRecordContext* c, void* user) {
    CloudsFeature* s = (CloudsFeature*)user;
    if (!c->view || s->path != 2 || !s->march_color || !s->generated) return;
    if (!sky_compute_ready(s->pipelines[CLOUDS_PIPE_BSM]) || !sky_compute_ready(s->pipelines[CLOUDS_PIPE_MARCH]) ||
        !sky_compute_ready(s->pipelines[CLOUDS_PIPE_RESOLVE]))
        return;
    const RendererView* view = renderer_view_constants(r);
    SkyAtmosphereFeature* atmosphere = renderer_sky_atmosphere_feature(r);
    u32 has_depth = c->scene_depth != 0;
    // The block is rebuilt now that the scene depth is known.
    clouds_build_block(r, s, c, has_depth);
    f32 lowest, highest, radius;
    clouds_layer_span(&s->params, &lowest, &highest);
    // This reads back the float that clouds_block wrote at byte 268. Added to highest, it fills
    // outer_radius, which the header documents as planet radius plus highest top.
    memcpy(&radius, &s->block.words[268 / 4], 4);
    v3 sun = clouds_sun_direction(r);
    clouds_cascades(&s->cascades, s->settings.cascade_count, s->settings.cascade_resolution, view->near_plane, s->params.shadow_far,
                    view->position, view->forward, view->proj.m[0], view->proj.m[5], sun);
    const u64 noises[4] = {s->weather, s->shape, s->detail, s->turbulence};

    CloudsBeerBlock beer = {};
    beer.clouds = s->block;
    // Only the first count entries are filled; the rest stay zero.
    for (u32 i = 0; i < s->cascades.count; ++i) beer.inv_cascades[i] = mat4_inverse(&s->cascades.view_proj[i]);
    beer.cascade_count = s->cascades.count;
    beer.cascade_resolution = s->settings.cascade_resolution;
    beer.outer_radius = radius + highest;
    beer.inner_radius = radius + lowest;
    beer.setting_15 = s->settings.setting_15;
    beer.setting_16 = s->settings.setting_16;
    beer.setting_17 = s->settings.setting_17;
    beer.two = 2.0f;
    gpu_texture_transition(sky_texture(s->beer_atlas), GPU_USAGE_SHADER_WRITE);
    // The group counts cover the whole atlas. For example, 4 cascades at 256 give sky_groups(1024,
    // 8) by sky_groups(256, 8), that is 128 by 32.
    clouds_dispatch(s, CLOUDS_PIPE_BSM, &beer, sizeof beer, s->beer_atlas, 0, noises, 4,
                    sky_groups(s->cascades.count * s->settings.cascade_resolution, 8), sky_groups(s->settings.cascade_resolution, 8), 1);
    gpu_texture_transition(sky_texture(s->beer_atlas), GPU_USAGE_SHADER_READ);

    // History is used only when the last frame resolved and the view has not requested a reset.
    b32 history = s->history_valid && !view->history_reset;
    u32 first, second;
    clouds_pattern(s->frame_counter, &first, &second);
    CloudsMarchBlock m = {};
    m.clouds = s->block;
    m.inv_view_proj_rotation = view->inv_view_proj_rotation;
    m.reprojection = history ? view->prev_view_proj : view->view_proj;
    // This folds the camera position into the fourth column, so the matrix becomes view_proj times
    // a translation by the camera position. The march can then feed it camera-relative positions.
    // Only columns 0 to 2 are read, and only column 3 is written.
    for (u32 row = 0; row < 4; ++row) {
        const f32* k = m.reprojection.m;
        m.reprojection.m[12 + row] += k[row] * view->position.x + k[4 + row] * view->position.y + k[8 + row] * view->position.z;
    }
    for (u32 i = 0; i < s->cascades.count; ++i) {
        m.cascades[i] = s->cascades.view_proj[i];
        m.splits[i] = s->cascades.splits[i];
    }
    m.forward = view->forward;
    // The projection's depth terms m[10] and m[14] are passed as scale and offset.
    m.depth_scale = view->proj.m[10];
    renderer_ambient_input(&m.ambient.x, r);
    m.depth_offset = view->proj.m[14];
    v3 sun_color;
    // This reads back the three floats of the sun colour that clouds_block stored at byte 288.
    memcpy(&sun_color, &s->block.words[288 / 4], 12);
    v3 exposed = v3_scale(sun_color, renderer_get_exposure(r));
    u64 sh = atmosphere ? atmosphere->sh_buffer : 0;
    u64 aerial = atmosphere ? atmosphere->aerial : 0;
    // Each lighting term stays zero unless its atmosphere resource exists.
    if (sh) m.sun_sky = exposed;
    if (aerial) m.sun_aerial = exposed;
    m.cascade_count = s->cascades.count;
    m.four = 4.0f;
    m.width = s->width;
    m.height = s->height;
    m.pattern_second = second;
    m.pattern_first = first;
    // The first twelve words of CloudsMarchSettings are settings 1 to 12: one u32, seven f32s, two
    // u32s and two f32s.
    memcpy(m.settings, &s->settings, sizeof m.settings);
    m.powder_scale = s->params.powder_scale;
    m.powder_exponent = s->params.powder_exponent;
    m.outer_radius = radius + highest;
    m.has_depth = has_depth;
    m.frame = s->frame_counter;
    m.thirty_two = 32.0f;
    m.ambient_overcast = s->params.ambient_overcast;
    GpuComputeBindings b = {};
    b.image_count = 2;
    b.images[0] = {sky_texture(s->march_color), 0};
    b.images[1] = {sky_texture(s->march_second), 0};
    // The slot order matches march_textures. The aerial slot falls back to turbulence, and the
    // depth slot falls back to the 1x1 depth target, so all seven bindings are always filled.
    const u64 textures[7] = {s->weather, s->shape, s->detail, s->turbulence, s->beer_atlas, aerial ? aerial : s->turbulence,
                             has_depth ? c->scene_depth : gpu_texture_bits(gpu_get_render_target_depth_texture(s->fallback_depth))};
    b.texture_count = 7;
    for (u32 i = 0; i < 7; ++i) b.textures[i] = sky_texture(textures[i]);
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = sh ? sh : s->zero_sh;
    gpu_texture_transition(sky_texture(s->march_color), GPU_USAGE_SHADER_WRITE);
    gpu_texture_transition(sky_texture(s->march_second), GPU_USAGE_SHADER_WRITE);
    // For example, 1920x1080 gives a 480x270 quarter target and 60x34 groups.
    u32 qw = (s->width + 3) / 4, qh = (s->height + 3) / 4;
    sky_compute_dispatch(s->pipelines[CLOUDS_PIPE_MARCH], &m, sizeof m, &b, sky_groups(qw, 8), sky_groups(qh, 8), 1);
    gpu_texture_transition(sky_texture(s->march_color), GPU_USAGE_SHADER_READ);
    gpu_texture_transition(sky_texture(s->march_second), GPU_USAGE_SHADER_READ);

    // The resolve block is 32 bytes. Its pattern words mirror the march's, and the sixth word
    // tells the resolve whether history may be blended.
    u32 resolve[8] = {s->width, s->height, second, first, 2, history ? 1u : 0u, 0, 0};
    memcpy(s->last_resolve, resolve, sizeof resolve);
    // The order matches resolve_textures.
    const u64 inputs[3] = {s->march_color, s->march_second, s->history};
    gpu_texture_transition(sky_texture(s->resolved), GPU_USAGE_SHADER_WRITE);
    clouds_dispatch(s, CLOUDS_PIPE_RESOLVE, resolve, sizeof resolve, s->resolved, 0, inputs, 3, sky_groups(s->width, 8),
                    sky_groups(s->height, 8), 1);
    // The resolved image is copied into history for the next frame's blend, then both return to
    // shader read so that materials can sample the published resolved target.
    gpu_texture_transition(sky_texture(s->resolved), GPU_USAGE_COPY_SRC);
    gpu_texture_transition(sky_texture(s->history), GPU_USAGE_COPY_DST);
    gpu_copy_texture(sky_texture(s->history), sky_texture(s->resolved));
    gpu_texture_transition(sky_texture(s->resolved), GPU_USAGE_SHADER_READ);
    gpu_texture_transition(sky_texture(s->history), GPU_USAGE_SHADER_READ);
    // Advancing the counter changes the next frame's pattern via clouds_pattern.
    s->frame_counter++;
    s->history_valid = 1;
    // This replaces the before_shadows upload with a block that carries the real depth flag and
    // the resolved index.
    renderer_set_uniforms(r, s->handle, "_KxClouds", &s->block, sizeof s->block);
}

// Frees the GPU objects in turn, then the CloudsFeature itself, so s must not be touched
// afterwards. renderer_clouds_add also calls this when registration fails.
static void clouds_release(RendererState*, CloudsFeature* s) {
    clouds_release_march(s);
    gpu_destroy_render_target(s->fallback_depth);
    gpu_destroy_buffer(s->zero_sh);
    const u64 textures[5] = {s->shape, s->detail, s->weather, s->turbulence, s->shadow_map};
    for (u64 t : textures) sky_destroy_texture(t);
    for (u32 i = 0; i < CLOUDS_PIPE_COUNT; ++i) gpu_destroy_compute_pipeline(s->pipelines[i]);
    allocator_free(s->allocator, s);
}

static void clouds_destroy(RendererState* r, void* user) { clouds_release(r, (CloudsFeature*)user); }

// Allocates the feature and creates the fixed-size noise textures, the shadow map and the
// pipelines, then registers the two record phases and the callbacks. On registration failure it
// frees everything and returns 0. Otherwise it publishes the shadow map and applies the current
// quality, which creates the march targets and publishes kx_clouds.
RendererFeatureHandle renderer_clouds_add(RendererState* r, Allocator* a, const CloudsParams* params) {
    CloudsFeature* s = (CloudsFeature*)allocator_alloc(a, sizeof(CloudsFeature), 16, 1);
    s->allocator = a;
    s->params = clouds_params_or_default(params);
    s->ready = 1;
    s->path = 1;
    // These sizes must match the sizes and group counts that clouds_generate dispatches.
    s->shape = clouds_storage(GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 128, 128, 128, 1, "clouds: shape");
    s->detail = clouds_storage(GPU_TEXTURE_KIND_3D, GPU_TEXTURE_FORMAT_RGBA8, 32, 32, 32, 1, "clouds: shape_detail");
    s->weather = clouds_storage(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 512, 512, 0, CLOUDS_WEATHER_MIPS, "clouds: weather");
    s->turbulence = clouds_storage(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, 128, 128, 0, 1, "clouds: turbulence");
    s->shadow_map = clouds_storage(GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA16F, CLOUDS_SHADOW_SIZE, CLOUDS_SHADOW_SIZE, 0, 1,
                                   "clouds: shadow");
    clouds_make_pipelines(s);

    RendererFeatureDesc d = {};
    d.name = "kx_clouds";
    d.user = s;
    d.record[RENDERER_PHASE_BEFORE_SHADOWS] = clouds_before_shadows;
    d.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = clouds_march;
    d.flags = RENDERER_FEATURE_READS_DEPTH;
    d.resize = clouds_resize;
    d.history_reset = clouds_history_reset;
    d.destroy = clouds_destroy;
    d.quality = clouds_quality;
    d.ready = clouds_ready;
    d.order = -999998;
    d.outputs[0] = {"kx_clouds", 0, 3};
    d.outputs[1] = {"kx_cloud_shadow", 0, 1};
    s->handle = renderer_add_feature(r, &d);
    if (!s->handle) {
        clouds_release(r, s);
        return 0;
    }
    renderer_feature_publish(r, s->handle, "kx_cloud_shadow", s->shadow_map);
    renderer_feature_require(r, s->handle, nullptr, 0, s->pipelines, CLOUDS_PIPE_COUNT);
    // Applying the quality here sets the path and publishes kx_clouds before the first frame.
    clouds_quality(r, r->quality_level, s);
    return s->handle;
}
