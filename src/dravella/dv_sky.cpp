/*
 * Builds the renderer's description of the game's look and keeps it current. At start-up it
 * registers the stylized sky from the first look preset, creates the sun and post-processing
 * entities and clears the DvLook singleton. Each frame dv_look_update reapplies quality settings
 * when they change and, when DvLook's serial has moved past serial_applied, turns its description
 * into lens flare, sky and fog parameters. The sky bodies share one unit quad, built once both
 * their materials settle. Every frame each body is shown or hidden by world, placed around the
 * look's camera position relative to the track's first tangent, and given its tint and luminance.
 */
#include "dravella/dv_sky.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_look.h"
#include "dravella/dv_scenery.h"
#include "dravella/dv_track.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/sky/sky_records.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_quality.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Row 0 is the celestial body, row 1 the aurora; the columns follow DvSkyBody: material, aspect,
// angular size, elevation, azimuth offset, luminance.
const DvSkyBody dv_sky_bodies[DV_SKY_BODIES] = {
    {"dravella/materials/dv_sky_body_mat.kxt", 0.45234376f, 23.0f, 6.0f, 24.0f, 1.7f},
    {"dravella/materials/dv_sky_aurora_mat.kxt", 0.5625f, 55.0f, 16.0f, 0.0f, 2.2f},
};

// Distance from the camera to each quad; dv_sky_place uses twice this (8600) in the width, so the
// quad's half-width subtends the body's angular size from the camera.
static const f32 kSkyDistance = 4300.0f;
// Multiplies each body's luminance on its material; it equals the sky's env_intensity, 32768 /
// 0.8333333 ≈ 39321.6, set in dv_look_sky_params.
static const f32 kSkyLuminanceScale = 39321.6f;
static const f32 kDvSkyDegrees = 0.017453292f;

// An id of 0 means the resource is not registered and gives null, so every caller tests the
// pointer before use.
template <typename T>
static T* dv_sky_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Start-up

void dv_look_entity_create(EcsWorld* w) {
    const v3 position = {-84.0f, 40.0f, 238.0f};
    const EcsEntity sun = ecs_entity_new(w);
    EntityName name = {};
    fixed_string64_set(&name.name, "Sun");
    ecs_set(w, sun, ECS_COMPONENT_REGISTER(w, EntityName), &name);
    const LocalTransform local = {position, quat_identity(), v3{1.0f, 1.0f, 1.0f}};
    ecs_set(w, sun, ECS_COMPONENT_REGISTER(w, LocalTransform), &local);
    const WorldTransform world = {position, quat_identity(), v3{1.0f, 1.0f, 1.0f}};
    ecs_set(w, sun, ECS_COMPONENT_REGISTER(w, WorldTransform), &world);
    EcsDirectionalLight light = {};
    light.color = ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
    light.cast_shadow = 1;
    light.shadow_strength = 1.0f;
    light.source_angle_deg = 0.53f;
    ecs_set(w, sun, ECS_COMPONENT_REGISTER(w, EcsDirectionalLight), &light);

    const EcsEntity look = ecs_entity_new(w);
    fixed_string64_set(&name.name, "Look");
    ecs_set(w, look, ECS_COMPONENT_REGISTER(w, EntityName), &name);
    // Zeroed first so every post-processing field not set below starts at 0; exposure, colour
    // filter and bloom tint get 1 and the vignette is centred.
    EcsPostProcessing post;
    memset(&post, 0, sizeof post);
    post.exposure = 1.0f;
    post.color_filter = ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
    post.vignette_center = v2{0.5f, 0.5f};
    post.bloom_clamp = 65472.0f;
    post.bloom_tint = ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
    ecs_set(w, look, ECS_COMPONENT_REGISTER(w, EcsPostProcessing), &post);
}

void dv_sky_init(EcsWorld* w, Allocator* allocator) {
    // The renderer may be missing here; the entities are still created, and the assert below then
    // stops start-up.
    RendererState* r = dv_sky_res<RendererState>(w, "RendererState");
    dv_look_entity_create(w);
    StylizedSkyParams sky;
    dv_look_sky_params(&sky, &dv_look_presets[0]);
    if (r) renderer_shadows_set_static_cache(r, 0.25f);
    // Without its sky the game has no image lighting at all: start-up does not go on.
    KX_ASSERTF(r && renderer_stylized_sky_add(r, allocator, &sky) != 0, "assert triggered: dv_sky_init: the sky feature did not register%",
               fa_cstr(""));
    // The DvLook singleton is cleared, so serial and serial_applied both start at 0 and
    // dv_look_update sends nothing until the serial moves.
    const i32 id = ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook");
    DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, id);
    memset(look, 0, sizeof *look);
    // -1 keeps the sky bodies hidden: dv_sky_bodies_update shows them only for a time of day of 0
    // or more.
    look->time_of_day = -1;
    // Against the zeroed applied_resolution, -2 makes the first dv_look_apply_quality run unless
    // the settings hold exactly quality -2 and resolution 0.
    look->applied_quality = -2;
}

// ---------------------------------------------------------------------------------------------
// Descriptions

v3 dv_look_color_linear(u32 rgb, f32 scale) { return v3_scale(dv_srgb_to_linear(rgb), scale); }

// Seven elements appended to the engine's default flare: five circles, one streak and one ring.
static const LensFlareElement kFlareElements[7] = {
    {LENS_FLARE_SHAPE_CIRCLE, {1.0f, 0.6f, 0.3f, 1.0f}, 0.08f, 0.55f, 0.035f, 0.0f, 0.0f, 0, 0.7f, 1.0f, 0.9f, 0.0f, 0, 0.0f, 0.0f},
    {LENS_FLARE_SHAPE_CIRCLE, {0.4f, 0.8f, 1.0f, 1.0f}, 0.08f, 0.9f, 0.07f, 0.0f, 0.0f, 0, 0.7f, 1.0f, 0.9f, 0.0f, 0, 0.0f, 0.0f},
    {LENS_FLARE_SHAPE_CIRCLE, {1.0f, 0.9f, 0.5f, 1.0f}, 0.08f, 1.25f, 0.02f, 0.0f, 0.0f, 0, 0.7f, 1.0f, 0.9f, 0.0f, 0, 0.0f, 0.0f},
    {LENS_FLARE_SHAPE_CIRCLE, {0.6f, 0.4f, 1.0f, 1.0f}, 0.08f, 1.55f, 0.11f, 0.0f, 0.0f, 0, 0.7f, 1.0f, 0.9f, 0.0f, 0, 0.0f, 0.0f},
    {LENS_FLARE_SHAPE_CIRCLE, {1.0f, 0.5f, 0.6f, 1.0f}, 0.08f, 2.05f, 0.05f, 0.0f, 0.0f, 0, 0.7f, 1.0f, 0.9f, 0.0f, 0, 0.0f, 0.0f},
    {LENS_FLARE_SHAPE_STREAK, {1.0f, 0.75f, 0.5f, 1.0f}, 0.5f, 0.0f, 0.035f, 57.142857f, 0.0f, 0, 0.0f, 0.0f, 0.0f, 220.0f, 0, 0.0f, 2.2f},
    {LENS_FLARE_SHAPE_RING, {0.7f, 0.8f, 1.0f, 1.0f}, 0.05f, 0.0f, 0.37f, 0.0f, 0.0f, 0, 0.0f, 1.0f, 0.0f, 0.135135f, 0, 0.0f, 0.0f},
};

// Intensity is inverse to the sun: a sun intensity of 4 gives 0.2 / 4 = 0.05. The elements go
// after any the default already holds, and the loop stops at LENS_FLARE_MAX_ELEMENTS, dropping the
// rest of the table.
void dv_look_lens_flare(LensFlareParams* out, const DvLookDesc* desc) {
    lens_flare_params_default(out);
    // A look without a sun strength keeps the engine's intensity rather than dividing by zero.
    if (desc->sun_intensity > 0.0f) out->intensity = 0.2f / desc->sun_intensity;
    for (u32 i = 0; i < KX_ARRAY_COUNT(kFlareElements) && out->element_count < LENS_FLARE_MAX_ELEMENTS; ++i)
        out->elements[out->element_count++] = kFlareElements[i];
}

// Field by field in the sky's order; the engine names the fields by their place in the shader's
// block: sky_colors are zenith, mid, horizon and ground, colour_b96 the glow, colour_b128 and
// colour_b144 the cloud light and shade, value_b160/164/168 cloud cover, scale and height,
// value_b176 the first tuning value, value_b188 the cloud density, cloud_wind_direction the second
// and third tuning values, cloud_wind_speed the cloud speed, colour_b224 the haze, value_b236 the
// cloud darkening, env_intensity and env_scale the radiance and ambient scales.
void dv_look_sky_params(StylizedSkyParams* out, const DvLookDesc* d) {
    stylized_sky_params_default(out);
    const f32 i = d->sun_intensity;
    out->sun_direction = dv_look_sun_vector(d->sun_azimuth, d->sun_elevation);
    out->sun_color = dv_look_color_linear(d->sun_color, i);
    out->sky_colors[0] = dv_look_color_linear(d->sky_color, 1.0f);
    out->sky_colors[1] = dv_look_color_linear(d->sky_mid_color, 1.0f);
    out->sky_colors[2] = dv_look_color_linear(d->horizon_color, 1.0f);
    out->sky_colors[3] = dv_look_color_linear(d->ground_color, 1.0f);
    out->colour_b96 = dv_look_color_linear(d->glow_color, 1.0f);
    // Cloud light and shade follow the sun: at sun intensity 2 the light colour is scaled by 0.84
    // and the shade by 0.756.
    out->colour_b128 = dv_look_color_linear(d->cloud_light_color, 0.42f * i);
    out->colour_b144 = dv_look_color_linear(d->cloud_shade_color, 0.378f * i);
    out->value_b160 = d->cloud_cover;
    // A cloud scale of 1000 becomes 1000 × 0.0006 = 0.6 for the shader.
    out->value_b164 = d->cloud_scale * 0.0006f;
    out->value_b168 = 700.0f;
    out->value_b176 = 0.18f;
    out->value_b188 = d->cloud_density;
    out->cloud_wind_direction = v2{1.0f, 0.33f};
    // A zero or negative cloud speed falls back to 7.
    out->cloud_wind_speed = d->cloud_speed > 0.0f ? d->cloud_speed : 7.0f;
    out->colour_b224 = dv_look_color_linear(d->horizon_color, 1.0f);
    out->value_b236 = d->cloud_darkening;
    // 32768 / 0.8333333 ≈ 39321.6, the same figure as kSkyLuminanceScale on the sky bodies.
    out->env_intensity = 32768.0f / 0.8333333f;
    out->env_scale = d->ambient_intensity;
}

// ---------------------------------------------------------------------------------------------
// Per frame

u32 dv_look_upscale_mode(i32 resolution) {
    // Must stay in step with dv_look_resolution_name: the same cases, with 0 and every unlisted
    // value taking the default branch (mode 1, "Quality").
    switch (resolution) {
        case 1: return 0;
        case 2: return 3;
        case 3: return 2;
        default: return 1;
    }
}

static const char* dv_look_resolution_name(i32 resolution) {
    switch (resolution) {
        case 1: return "Native";
        case 2: return "Performance";
        case 3: return "Balanced";
        default: return "Quality";
    }
}

void dv_look_apply_quality(DvLook* look, RendererState* r, const DvSettings* settings) {
    // Comparing both stored values means a change to either reapplies both, and an unchanged frame
    // costs nothing.
    if (settings->quality == look->applied_quality && settings->resolution == look->applied_resolution) return;
    u32 level;
    if (settings->quality >= 0 && settings->quality <= 3) {
        level = (u32)settings->quality;
    } else {
        const RendererHardwareInfo info = renderer_quality_hardware_info(r);
        level = renderer_quality_for_hardware(&info);
    }
    renderer_set_quality_mode(r, 1);
    renderer_set_quality_and_mode(r, level, dv_look_upscale_mode(settings->resolution));
    // The raw setting is stored rather than the level, so an automatic setting keeps matching and
    // the hardware is not queried every frame.
    look->applied_quality = settings->quality;
    look->applied_resolution = settings->resolution;
    LOG_INFO("dravella", "quality: % / resolution %", fa_u32(level), fa_cstr(dv_look_resolution_name(settings->resolution)));
}

static void dv_look_send_fog(RendererState* r, const DvLookDesc* d) {
    HeightFogParams fog;
    height_fog_params_default(&fog);
    fog.density = d->fog_density;
    fog.base_height = 0.0f;
    fog.height_falloff = d->fog_falloff;
    const u32 c = d->fog_albedo;
    // fog_albedo is packed 0xRRGGBB and divided by 255 per channel with no sRGB conversion, unlike
    // the sky colours: 0x80FF00 gives (0.502, 1, 0). A packed 0 stands for white.
    fog.albedo = c ? ColorF32{(f32)((c >> 16) & 0xFF) / 255.0f, (f32)((c >> 8) & 0xFF) / 255.0f, (f32)(c & 0xFF) / 255.0f, 1.0f}
                   : ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
    // Grows with the glow, clamped to [0, 0.55]: glow 1 gives 0.43, glow 2 gives 0.61 clamped to
    // 0.55, glow -2 gives -0.11 clamped to 0.
    const f32 anisotropy = 0.18f * d->glow_intensity + 0.25f;
    fog.anisotropy = anisotropy < 0.0f ? 0.0f : anisotropy > 0.55f ? 0.55f : anisotropy;
    fog.max_distance = 5000.0f;
    renderer_set_height_fog(r, &fog);
}

void dv_look_update(EcsWorld* w) {
    KX_ASSERT(is_main_thread());
    DvLook* look = dv_sky_res<DvLook>(w, "DvLook");
    RendererState* r = dv_sky_res<RendererState>(w, "RendererState");
    const DvSettings* settings = dv_sky_res<DvSettings>(w, "DvSettings");
    if (!look || !r || !settings) return;
    // Quality runs before the serial test, so settings changes apply even in frames where the look
    // did not change.
    dv_look_apply_quality(look, r, settings);
    if (look->serial == look->serial_applied) return;
    LensFlareParams flare;
    dv_look_lens_flare(&flare, &look->desc);
    look->lens_flare_intensity = flare.intensity;
    renderer_set_lens_flare(r, &flare);
    StylizedSkyParams sky;
    dv_look_sky_params(&sky, &look->desc);
    renderer_set_stylized_sky(r, &sky);
    dv_look_send_fog(r, &look->desc);
    // Marked only after flare, sky and fog were all sent.
    look->serial_applied = look->serial;
}

// ---------------------------------------------------------------------------------------------
// Sky bodies

b32 dv_sky_body_shows(u32 body, u32 world) {
    // Any body index other than 1 counts as the celestial body.
    if (body == 1) return world == 1;
    return world == 0 || world == 3 || world == 6;
}

// The aurora stays untinted; the celestial body is reddened over world 3, made slightly violet
// over world 6 and warmed otherwise (world 0 is the only other world it shows over).
static ColorF32 dv_sky_tint(u32 body, u32 world) {
    if (body == 1) return ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
    if (world == 3) return ColorF32{1.0f, 0.42f, 0.28f, 1.0f};
    if (world == 6) return ColorF32{0.95f, 0.9f, 1.0f, 1.0f};
    return ColorF32{1.0f, 0.93f, 0.86f, 1.0f};
}

// Settles the two materials and makes the quads; false while an asset is still on its way. An
// asset nobody requested yet is requested here.
static b32 dv_sky_create(DvScenery* sc, RendererState* r, AssetSystem* assets) {
    u32 states[DV_SKY_BODIES];
    b32 settled = 1;
    for (u32 i = 0; i < DV_SKY_BODIES; ++i) {
        // The handle is kept in DvScenery, so frames that return early while loading do not
        // request the asset again.
        if (!sc->sky_assets[i]) {
            AssetLoadDesc desc = {};
            desc.path = dv_sky_bodies[i].material;
            desc.type_name = "MaterialBlobAsset";
            sc->sky_assets[i] = asset_load(assets, desc);
        }
        states[i] = asset_get_state(assets, sc->sky_assets[i]);
        // State 0 counts as settled along with ready and failed; anything but ready then ends in
        // the fallback material below.
        if (states[i] != ASSET_STATE_READY && states[i] != ASSET_STATE_FAILED && states[i] != 0) settled = 0;
    }
    if (!settled) return 0;

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    PgMesh mesh;
    // The mesh lives in the thread's scratch arena only until the upload; temp_end releases it.
    pg_mesh_init(&mesh, scratch, 4, 6);
    const v3 normal = {0.0f, 0.0f, 1.0f};
    // A unit square in the XY plane centred on the origin, facing +Z, with v 0 along the top edge;
    // dv_sky_place scales it to each body's size.
    const v3 corners[4] = {{-0.5f, -0.5f, 0.0f}, {0.5f, -0.5f, 0.0f}, {0.5f, 0.5f, 0.0f}, {-0.5f, 0.5f, 0.0f}};
    const v2 uvs[4] = {{0.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 0.0f}};
    for (u32 k = 0; k < 4; ++k) pg_mesh_add_vertex(&mesh, &corners[k], &normal, uvs[k]);
    pg_mesh_add_triangle(&mesh, 0, 1, 2);
    pg_mesh_add_triangle(&mesh, 0, 2, 3);
    const PgMeshUpload up = pg_mesh_upload_whole(r, &mesh, 1.0f);
    // Both bodies share this one submesh; an upload without submeshes leaves it 0.
    const u64 submesh = up.submesh_count ? up.submeshes[0] : 0;
    temp_end(&scope);

    for (u32 i = 0; i < DV_SKY_BODIES; ++i) {
        u64 material = 0;
        if (states[i] == ASSET_STATE_READY) {
            MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, sc->sky_assets[i]);
            if (blob) material = renderer_create_material_from_asset(r, assets, blob);
        }
        if (!material) {
            const char* path = sc->sky_assets[i] ? asset_get_path(assets, sc->sky_assets[i]) : nullptr;
            LOG_ERROR("dravella", "sky: the material '%' failed to load; the body draws with the default material",
                      fa_cstr(path ? path : dv_sky_bodies[i].material));
            material = renderer_clone_material(r, r->materials->standard_static);
        }
        sc->sky_materials[i] = material;
        SubmeshInstanceDesc desc = {};
        desc.submesh = submesh;
        desc.material = material;
        desc.transform.rotation = quat_identity();
        desc.transform.scale = v3{1.0f, 1.0f, 1.0f};
        // Instances start at the origin with unit scale; dv_sky_place sets their real transform in
        // every frame they are visible.
        sc->sky_instances[i] = renderer_create_submesh_instance(r, &desc);
    }
    // Set only once both instances exist, so creation runs once.
    sc->sky_ready = 1;
    return 1;
}

// Places body i about the look's reference point, by the start heading of the track.
static void dv_sky_place(RendererState* r, const DvScenery* sc, u32 i, const DvTrack* track, const DvLook* look, u32 world) {
    const DvSkyBody* b = &dv_sky_bodies[i];
    // Heading 0 is a start tangent along -Z; a tangent along +X gives 90°.
    const f32 heading = atan2f(track->tangent_x[0], -track->tangent_z[0]);
    const f32 a = heading + b->azimuth_offset * kDvSkyDegrees;
    const f32 e = b->elevation * kDvSkyDegrees;
    const f32 ca = cosf(a), sa = sinf(a), ce = cosf(e), se = sinf(e);
    // Same convention: a = 0, e = 0 gives (0, 0, -1). The celestial body sits 24° of azimuth from
    // the start heading and 6° up.
    const v3 d = {sa * ce, se, -ca * ce};
    // Up in the vertical plane through d: world up less its part along d, normalised.
    const v3 y = {-se * sa, ce, se * ca};
    // x = y × d completes a right-handed frame, so the quad's local Y is up on the sky and its
    // local Z, the face normal, points along d away from the camera.
    const v3 x = {y.y * d.z - y.z * d.y, y.z * d.x - y.x * d.z, y.x * d.y - y.y * d.x};
    WorldTransform t;
    // The quad follows the camera at a fixed 4300 m, so the body keeps its direction however the
    // camera moves.
    t.position = v3{look->camera_position[0] + kSkyDistance * d.x, look->camera_position[1] + kSkyDistance * d.y,
                    look->camera_position[2] + kSkyDistance * d.z};
    t.rotation = dv_look_quat_from_axes(x, y, d);
    // The celestial body is 8600 × tan 23° ≈ 3650 m wide and 3650 × 0.452 ≈ 1651 m high; the
    // aurora is 8600 × tan 55° ≈ 12282 m by ≈ 6909 m.
    const f32 width = 8600.0f * tanf(b->angular_size * kDvSkyDegrees);
    t.scale = v3{width, width * b->aspect, 1.0f};
    renderer_set_submesh_instance_transform(r, sc->sky_instances[i], &t);
    const ColorF32 tint = dv_sky_tint(i, world);
    material_set_color4(r, sc->sky_materials[i], "tint", &tint);
    // For the celestial body, 1.7 × 39321.6 ≈ 66847.
    material_set_float(r, sc->sky_materials[i], "luminance", b->luminance * kSkyLuminanceScale);
}

void dv_sky_bodies_update(EcsWorld* w) {
    DvScenery* sc = dv_sky_res<DvScenery>(w, "DvScenery");
    RendererState* r = dv_sky_res<RendererState>(w, "RendererState");
    AssetSystem* assets = dv_sky_res<AssetSystem>(w, "AssetSystem");
    if (!sc || !r || !assets) return;
    // Nothing is drawn until both materials have settled; dv_sky_create runs again each frame
    // until then.
    if (!sc->sky_ready && !dv_sky_create(sc, r, assets)) return;
    const DvLook* look = dv_sky_res<DvLook>(w, "DvLook");
    const DvTrack* track = dv_sky_res<DvTrack>(w, "DvTrack");
    const DvCircuits* circuits = dv_sky_res<DvCircuits>(w, "DvCircuits");
    // Without DvCircuits world 0 is assumed, over which the celestial body shows.
    const u32 world = circuits ? circuits->current : 0;
    // A body shows only once a time of day is set (init leaves -1) and the track has samples,
    // since dv_sky_place reads the first tangent.
    const b32 shown = look && look->time_of_day >= 0 && track && track->count;
    for (u32 i = 0; i < DV_SKY_BODIES; ++i) {
        const b32 visible = shown && dv_sky_body_shows(i, world);
        // Visibility is written every frame for both bodies; placement, tint and luminance are
        // refreshed only for visible ones.
        renderer_set_submesh_instance_visible(r, sc->sky_instances[i], visible);
        if (visible) dv_sky_place(r, sc, i, track, look, world);
    }
}
