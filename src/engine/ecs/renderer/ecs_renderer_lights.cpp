// Lights, reflection probes, scene settings and post-processing: the second list's systems that
// hand the scene's lighting and look to the render features and the renderer.
#include "engine/ecs/renderer/ecs_renderer_lights.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/renderer/ecs_render_lists.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "lib/hash.h"
#include "lib/log.h"

// Pi over 180, so 45 degrees becomes about 0.785 radians.
static const f32 kDegToRad = 0.017453292f;

v3 ecs_renderer_light_direction(quat q) {
    // The rotation is normalised before use; a zero-length or NaN quaternion fails the test and
    // gives the zero vector.
    const f32 len = quat_length(q);
    if (!(len > 0.0f)) return v3{0, 0, 0};
    const f32 x = q.x / len, y = q.y / len, z = q.z / len, w = q.w / len;
    // The third column of the normalised rotation matrix, i.e. local +Z rotated; the identity
    // (0,0,0,1) gives (0,0,1), and a 90 degree turn about Y, (0,0.7071,0,0.7071), gives (1,0,0).
    return v3{2.0f * (x * z + w * y), 2.0f * (y * z - w * x), w * w - x * x - y * y + z * z};
}

// ---------------------------------------------------------------------------------------------
// Destructors.

void ecs_renderer_local_light_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    // With no renderer in the world nothing is destroyed.
    RendererState* r = ecs_renderer_state(w);
    if (!r) return;
    for (u32 i = 0; i < count; ++i) {
        u64 h;
        // Rows hold one u64 handle each at an 8-byte stride but are only 4-byte aligned, so each
        // handle is copied out; handle 0, from an absent feature, is skipped.
        memcpy(&h, (u8*)first + (u64)i * sizeof(u64), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_destroy_local_light(r, h);
    }
}

void ecs_renderer_probe_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld* w) {
    RendererState* r = ecs_renderer_state(w);
    if (!r) return;
    for (u32 i = 0; i < count; ++i) {
        u64 h;
        // Same row layout and zero-handle rule as the local light destructor.
        memcpy(&h, (u8*)first + (u64)i * sizeof(u64), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_destroy_reflection_probe(r, h);
    }
}

// A cubemap with generation 0 was never made and is not destroyed.
void ecs_renderer_scene_runtime_dtor(void* first, u32 count, EcsComponentInfo*, EcsWorld*) {
    EcsSceneSettingsRuntime* rows = (EcsSceneSettingsRuntime*)first;
    for (u32 i = 0; i < count; ++i)
        if (rows[i].cubemap.gen) gpu_destroy_texture(rows[i].cubemap);
}

// ---------------------------------------------------------------------------------------------
// Local lights and probes

void ecs_renderer_set_local_light(EcsWorld* w, RendererState* r, EcsEntity e, const RendererLocalLightDesc* desc) {
    // Once an instance component exists the light is only updated, never created again, even when
    // its stored handle is 0 because the first create returned nothing.
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsLocalLightInstance* inst = (const EcsLocalLightInstance*)ecs_get(w, e, ids->local_light_instance);
    if (inst) {
        u64 h;
        memcpy(&h, &inst->light, sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_update_local_light(r, h, desc);
        return;
    }
    // The new handle is stored whatever it is, so later syncs take the update path above.
    const EcsLocalLightInstance made = {renderer_create_local_light(r, desc)};
    ecs_set(w, e, ids->local_light_instance, &made);
}

void ecs_renderer_set_reflection_probe(EcsWorld* w, RendererState* r, EcsEntity e, const RendererReflectionProbeDesc* desc) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsReflectionProbeInstance* inst = (const EcsReflectionProbeInstance*)ecs_get(w, e, ids->reflection_probe_instance);
    if (inst) {
        u64 h;
        // The record is packed to 4 bytes, so the handle is copied out before use.
        memcpy(&h, &inst->probe, sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_update_reflection_probe(r, h, desc);
        return;
    }
    // As with local lights, the handle is stored even when it is 0, so creation is not retried.
    const EcsReflectionProbeInstance made = {renderer_create_reflection_probe(r, desc)};
    ecs_set(w, e, ids->reflection_probe_instance, &made);
}

static void light_base(RendererLocalLightDesc* d, const WorldTransform* t, ColorF32 color, f32 radius, f32 intensity) {
    // Zeroing first leaves direction and cone angles at 0, which point lights rely on since they
    // set neither.
    memset(d, 0, sizeof *d);
    d->position[0] = t->position.x;
    d->position[1] = t->position.y;
    d->position[2] = t->position.z;
    d->radius = radius;
    d->color[0] = color.r;
    d->color[1] = color.g;
    d->color[2] = color.b;
    d->intensity = intensity;
}

// Only tables that changed are sent, so an entity that neither moves nor edits its light costs
// nothing.
void sync_point_lights_system(EcsIter* it) {
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    const EcsPointLight* lights = (const EcsPointLight*)ecs_iter_column(it, 0);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 1);
    for (u32 row = 0; row < it->count; ++row) {
        RendererLocalLightDesc d;
        light_base(&d, &worlds[row], lights[row].color, lights[row].radius, lights[row].intensity);
        // Creates the renderer light on the entity's first sync and updates it afterwards.
        ecs_renderer_set_local_light(it->world, r, it->entities[row], &d);
    }
}

void sync_spot_lights_system(EcsIter* it) {
    if (!ecs_iter_changed(it)) return;
    EcsWorld* w = it->world;
    RendererState* r = ecs_renderer_state(w);
    if (!r) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsSpotLight* lights = (const EcsSpotLight*)ecs_iter_column(it, 0);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 1);
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity e = it->entities[row];
        // The check runs only while the entity has no light instance, which keeps the warning from
        // repeating on every later sync of the same entity.
        if (!ecs_has(w, e, ids->local_light_instance) && ecs_has(w, e, ids->point_light))
            LOG_WARN("renderer", "ecs renderer: entity % has an EcsPointLight and an EcsSpotLight; the spot is drawn", fa_u64(e));
        RendererLocalLightDesc d;
        light_base(&d, &worlds[row], lights[row].color, lights[row].radius, lights[row].intensity);
        const v3 dir = ecs_renderer_light_direction(worlds[row].rotation);
        d.direction[0] = dir.x;
        d.direction[1] = dir.y;
        d.direction[2] = dir.z;
        // An outer angle of 0 would make a point light: the spot keeps a sliver of a cone.
        d.cone_outer = (lights[row].outer_angle_deg > 0.001f ? lights[row].outer_angle_deg : 0.001f) * kDegToRad;
        // The inner angle is converted unclamped.
        d.cone_inner = lights[row].inner_angle_deg * kDegToRad;
        ecs_renderer_set_local_light(w, r, e, &d);
    }
}

static RendererDirectionalLight directional(const EcsDirectionalLight* l, const WorldTransform* t) {
    RendererDirectionalLight d = {};
    v3 dir = ecs_renderer_light_direction(t->rotation);
    // The direction is normalised again after the rotation, and a zero vector stays zero rather
    // than dividing by zero.
    const f32 len = sqrtf(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
    d.direction = len > 0.0f ? v3{dir.x / len, dir.y / len, dir.z / len} : v3{0, 0, 0};
    d.color = v3{l->color.r, l->color.g, l->color.b};
    d.intensity = l->intensity;
    d.cast_shadows = l->cast_shadow;
    d.shadow_strength = l->shadow_strength;
    d.shadow_bias = l->shadow_bias;
    d.shadow_normal_bias = l->shadow_normal_bias;
    d.source_angle_deg = l->source_angle_deg;
    return d;
}

// Runs per table like every one-task system, but gathers the first four lights over all matched
// tables on the first table's run and sends them once, so lights of other archetypes are kept.
void sync_directional_lights_system(EcsIter* it) {
    // Every later table's run returns here, so the renderer receives one combined list per frame
    // rather than one per table.
    if (it->table_base != 0) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    RendererDirectionalLight lights[ECS_RENDERER_MAX_DIRECTIONAL_LIGHTS];
    u32 n = 0;
    EcsIter all;
    // A fresh iterator over the same query visits every matched table from the start.
    ecs_iter_init(&all, it->query);
    // Both loops stop once the array is full; extra lights in later rows or tables are not sent.
    while (n < ECS_RENDERER_MAX_DIRECTIONAL_LIGHTS && ecs_iter_next(&all)) {
        const EcsDirectionalLight* dl = (const EcsDirectionalLight*)ecs_iter_column(&all, 0);
        const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(&all, 1);
        for (u32 row = 0; row < all.count && n < ECS_RENDERER_MAX_DIRECTIONAL_LIGHTS; ++row)
            lights[n++] = directional(&dl[row], &worlds[row]);
    }
    // Sent every frame, even unchanged, and the count n says how many entries of lights are
    // filled.
    renderer_set_directional_lights(r, lights, n);
}

void sync_reflection_probes_system(EcsIter* it) {
    // Probes are sent only when their table changed.
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    const EcsReflectionProbe* probes = (const EcsReflectionProbe*)ecs_iter_column(it, 0);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 1);
    for (u32 row = 0; row < it->count; ++row) {
        const EcsReflectionProbe* p = &probes[row];
        RendererReflectionProbeDesc d = {};
        // Only the world position is taken from the transform; the world rotation is not passed to
        // the probe.
        d.position = worlds[row].position;
        d.size = p->size;
        d.origin_offset = p->origin_offset;
        d.intensity = p->intensity;
        d.blend_distance = p->blend_distance;
        d.max_distance = p->max_distance;
        d.projection_size = p->projection_size;
        d.box_projection = p->box_projection;
        d.interior = p->interior;
        d.enable_shadows = p->enable_shadows;
        d.ambient_mode = p->ambient_mode;
        d.ambient_color = v3{p->ambient_color.r, p->ambient_color.g, p->ambient_color.b};
        d.ambient_color_energy = p->ambient_color_energy;
        d.cull_mask = p->cull_mask;
        d.update_mode = p->update_mode;
        ecs_renderer_set_reflection_probe(it->world, r, it->entities[row], &d);
    }
}

void sync_reflection_probe_lists_system(EcsIter* it) {
    EcsWorld* w = it->world;
    // Function-level caches handed to the singleton lookup so the name is not searched on every
    // run.
    static u64 lists_cache, seen_cache;
    const EcsRenderListsResource* lists =
        (const EcsRenderListsResource*)ecs_renderer_singleton(w, &lists_cache, "EcsRenderListsResource");
    EcsReflectionProbeLists* seen = (EcsReflectionProbeLists*)ecs_renderer_singleton(w, &seen_cache, "EcsReflectionProbeLists");
    RendererState* r = ecs_renderer_state(w);
    if (!lists || !seen || !r) return;
    for (u32 i = 0; i < ECS_RENDER_LIST_COUNT; ++i) {
        // A list is sent again only when its version differs from the one last sent; before the
        // first pass every list is sent, e.g. if only versions[2] moved from 5 to 6, only list 2
        // goes out.
        if (seen->initialized && seen->seen_version[i] == lists->versions[i]) continue;
        const RendererProbeCaptureList list = {lists->lists[i].handles, lists->lists[i].count};
        renderer_reflection_probes_set_capture_list(r, i, &list);
        seen->seen_version[i] = lists->versions[i];
    }
    // Set after the loop so the first pass sends every list regardless of the zero-initialised
    // seen versions.
    seen->initialized = 1;
}

// ---------------------------------------------------------------------------------------------
// Scene settings

static const u32 kHdrEnvironmentHash = fnv1a32_cstr("HdrEnvironmentBlobAsset");

// The environment reference names an asset of the right type that is ready.
static b32 environment_ready(AssetSystem* assets, const BlobAssetRef* env) {
    // The type hash is compared first, so a reference to another asset type is never checked for
    // readiness.
    return env->typehash == kHdrEnvironmentHash && ecs_renderer_ref_ready(assets, env);
}

// The row's environment cubemap, made once and kept in EcsSceneSettingsRuntime; 0 when none.
static GpuTexture scene_cubemap(EcsWorld* w, AssetSystem* assets, EcsEntity e, const BlobAssetRef* env) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    // A reference that is not ready gives no cubemap, and nothing is stored so the next run tries
    // again.
    if (!ecs_renderer_ref_ready(assets, env)) return GpuTexture{};
    const EcsSceneSettingsRuntime* runtime = (const EcsSceneSettingsRuntime*)ecs_get(w, e, ids->scene_settings_runtime);
    // A cubemap already made for this entity is reused rather than decoded again.
    if (runtime && runtime->cubemap.gen) return runtime->cubemap;
    const HdrEnvironmentBlobAsset* blob = (const HdrEnvironmentBlobAsset*)asset_ref_blob(assets, env);
    if (!blob) return GpuTexture{};
    u32 size = 0;
    // size receives the byte length of the KTX data that the blob's cubemap reference points to.
    const void* data = asset_ref_data(assets, &blob->cubemap, &size);
    if (!data) return GpuTexture{};
    // The texture is kept in the runtime component, whose destructor destroys it.
    const EcsSceneSettingsRuntime made = {gpu_make_cubemap_ktx(data, size)};
    ecs_set(w, e, ids->scene_settings_runtime, &made);
    return made.cubemap;
}

void sync_scene_settings_system(EcsIter* it) {
    EcsWorld* w = it->world;
    RendererState* r = ecs_renderer_state(w);
    AssetSystem* assets = ecs_renderer_assets(w);
    if (!r) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsSceneSettings* rows = (const EcsSceneSettings*)ecs_iter_column(it, 0);
    // Besides a table change, the settings are also sent when some row has a ready HDR environment
    // but no cubemap made yet, so the environment appears once its asset loads.
    b32 run = ecs_iter_changed(it);
    for (u32 row = 0; !run && row < it->count; ++row) {
        const BlobAssetRef env = ecs_renderer_ref_copy(&rows[row].env);
        if (!environment_ready(assets, &env)) continue;
        const EcsSceneSettingsRuntime* runtime = (const EcsSceneSettingsRuntime*)ecs_get(w, it->entities[row], ids->scene_settings_runtime);
        run = !runtime || runtime->cubemap.gen == 0;
    }
    if (!run) return;
    for (u32 row = 0; row < it->count; ++row) {
        EcsSceneSettings s;
        // The row is packed to 4 bytes, so it is copied out whole before its fields and its 64-bit
        // handle are read.
        memcpy(&s, &rows[row], sizeof s);
        const EcsEntity e = it->entities[row];
        GpuTexture cubemap = {};
        // An invalid handle, no asset system or an asset still loading all leave the cubemap at 0,
        // and the rest of the row is still sent.
        if (ecs_renderer_handle_valid(s.env.handle) && assets && asset_is_ready(assets, s.env.handle)) {
            // Scene data is outside input: a reference of another type is refused, not trusted.
            if (s.env.typehash != kHdrEnvironmentHash) {
                LOG_ERROR("renderer", "sync_scene_settings_system: entity % names an environment of type hash % (not "
                          "HdrEnvironmentBlobAsset); the row is skipped",
                          fa_u64(e), fa_u32(s.env.typehash));
                continue;
            }
            // Made on the first call and reused on later ones.
            cubemap = scene_cubemap(w, assets, e, &s.env);
        }
        RendererSceneSettings settings = {};
        settings.ambient = s.ambient_color;
        settings.ambient_intensity = s.ambient_intensity;
        settings.shadow_color = s.shadow_color;
        settings.max_shadow_distance = s.max_shadow_distance;
        settings.env_cubemap = cubemap;
        settings.env_intensity = s.env_intensity;
        settings.env_specular_override = s.env_specular_override;
        settings.env_specular_intensity = s.env_specular_intensity;
        settings.skybox_intensity = s.skybox_intensity;
        settings.shadow_cascade_count = s.shadow_cascade_count;
        settings.shadow_cascade_splits[0] = s.shadow_cascade_splits.x;
        settings.shadow_cascade_splits[1] = s.shadow_cascade_splits.y;
        settings.shadow_cascade_splits[2] = s.shadow_cascade_splits.z;
        settings.shadow_filter = s.shadow_filter;
        settings.shadow_fit_bounds = s.shadow_fit_bounds;
        // Each row sends a full set of scene settings, fog and skybox, one row after another.
        renderer_set_scene_settings(r, &settings);

        const RendererFogDesc fog = {s.fog_mode, s.fog_color, s.fog_density, s.fog_start, s.fog_end};
        renderer_set_fog(r, &fog);

        // The sky feature's own standard skybox material; 0 draws no skybox.
        renderer_set_skybox_material(r, s.skybox && cubemap.gen ? renderer_sky_skybox_material(r) : 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Post-processing

static v3 rgb(ColorF32 c) { return v3{c.r, c.g, c.b}; }

void sync_post_processing_system(EcsIter* it) {
    // Post-processing is sent only when its table changed.
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    const EcsPostProcessing* rows = (const EcsPostProcessing*)ecs_iter_column(it, 0);
    for (u32 row = 0; row < it->count; ++row) {
        EcsPostProcessing s;
        // The row is copied out because the component is packed to 4 bytes.
        memcpy(&s, &rows[row], sizeof s);
        PostProcessingParams p = {};
        p.exposure = s.exposure;
        p.contrast = s.contrast;
        p.brightness = s.brightness;
        p.saturation = s.saturation;
        p.gamma = s.gamma;
        p.tonemap_mode = s.tonemap_mode;
        p.post_exposure = s.post_exposure;
        p.hue_shift = s.hue_shift;
        p.color_filter = rgb(s.color_filter);
        p.white_balance_temperature = s.white_balance_temperature;
        p.white_balance_tint = s.white_balance_tint;
        p.vignette_color = rgb(s.vignette_color);
        p.vignette_center = s.vignette_center;
        p.vignette_intensity = s.vignette_intensity;
        p.vignette_smoothness = s.vignette_smoothness;
        p.vignette_rounded = s.vignette_rounded;
        p.bloom_intensity = s.bloom_intensity;
        p.bloom_threshold = s.bloom_threshold;
        p.bloom_scatter = s.bloom_scatter;
        p.bloom_clamp = s.bloom_clamp;
        p.bloom_tint = rgb(s.bloom_tint);
        p.split_shadows = s.split_shadows;
        p.split_highlights = s.split_highlights;
        p.split_balance = s.split_balance;
        p.mixer_red = s.mixer_red;
        p.mixer_green = s.mixer_green;
        p.mixer_blue = s.mixer_blue;
        p.display_saturation = s.display_saturation;
        p.display_shadow_tint = s.display_shadow_tint;
        p.display_shadow_range = s.display_shadow_range;
        p.display_highlight_tint = s.display_highlight_tint;
        p.display_highlight_start = s.display_highlight_start;
        p.display_s_curve = s.display_s_curve;
        p.display_gain = s.display_gain;
        p.display_lift = s.display_lift;
        p.display_midtone_tint = s.display_midtone_tint;
        p.vignette_mode = s.vignette_mode;
        p.vignette_inner = s.vignette_inner;
        p.vignette_outer = s.vignette_outer;
        p.chromatic_aberration = s.chromatic_aberration;
        // The canvas texture has no field in the component, so the renderer's current one is
        // carried over to keep it from being reset.
        p.canvas_texture = renderer_post_settings(r)->canvas_texture;
        p.canvas_strength = s.canvas_strength;
        p.canvas_tile_px = s.canvas_tile_px;
        p.edge_tint_color = rgb(s.edge_tint_color);
        p.edge_tint_amount = s.edge_tint_amount;
        p.edge_tint_pulse = s.edge_tint_pulse;
        p.edge_tint_pulse_rate = s.edge_tint_pulse_rate;
        p.edge_tint_inner = s.edge_tint_inner;
        p.edge_tint_outer = s.edge_tint_outer;
        p.desaturate = s.desaturate;
        p.desaturate_tint = rgb(s.desaturate_tint);
        p.flash = s.flash;
        p.flash_color = rgb(s.flash_color);
        p.fade = s.fade;
        p.grain = s.grain;
        p.dither = s.dither;
        p.speed_blur = s.speed_blur;
        p.edge_tint2_color = rgb(s.edge_tint2_color);
        p.edge_tint2_amount = s.edge_tint2_amount;
        p.edge_tint2_pulse = s.edge_tint2_pulse;
        p.edge_tint2_pulse_rate = s.edge_tint2_pulse_rate;
        p.edge_tint2_inner = s.edge_tint2_inner;
        p.edge_tint2_outer = s.edge_tint2_outer;
        p.debug_nan = s.debug_nan;
        p.dof_mode = s.dof_mode;
        p.dof_focus_distance = s.dof_focus_distance;
        p.dof_focal_length = s.dof_focal_length;
        p.dof_aperture = s.dof_aperture;
        p.dof_blade_count = s.dof_blade_count;
        p.dof_blade_curvature = s.dof_blade_curvature;
        p.dof_blade_rotation = s.dof_blade_rotation;
        p.dof_max_coc_pixels = s.dof_max_coc_pixels;
        p.dof_range_start = s.dof_range_start;
        p.dof_range_end = s.dof_range_end;
        p.dof_range_max_radius = s.dof_range_max_radius;
        p.dof_quality = s.dof_quality;
        p.dof_debug_view = s.dof_debug_view;
        // Each row sends a complete parameter set.
        renderer_set_post_settings(r, &p);
    }
}
