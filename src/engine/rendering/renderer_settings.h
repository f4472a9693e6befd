// Renderer settings and queries: the setters by which the game, the ECS bridge, the editor and
// the render features adjust the renderer between and during frames (lights, scene settings,
// exposure, post-processing, the sources named by features), and the trivial queries of its
// configuration.
//
// Rules for callers:
// - One thread at a time (the main lane, or a system holding write access to the renderer);
//   nothing locks.
// - Each setter has a call site: "outside draw_frame" setters stop the program while a frame is
//   recorded; "record fn" setters stop it unless a feature's record callback is running. The fatal
//   messages name the call.
// - Colours given here are sRGB and stored linear (alpha as is). Directions are stored as given.
// - Setters store values; the frame sequence reads them at its next frame.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer.h"

struct Camera;
struct RendererView;

static_assert(sizeof(ColorF32) == 16, "ColorF32 is four floats");

enum TonemapMode : u32 {
    TONEMAP_NONE = 0,
    TONEMAP_LINEAR = 1,
    TONEMAP_REINHARD = 2,
    TONEMAP_CINEON = 3,
    TONEMAP_ACES = 4,
    TONEMAP_AGX = 5,
    TONEMAP_NEUTRAL = 6,
    TONEMAP_GT = 7,
    TONEMAP_ACES_FITTED = 8,
};
enum VignetteMode : u32 { VIGNETTE_PRE_TONEMAP = 0, VIGNETTE_POST_TONEMAP = 1 };
enum DofMode : u32 { DOF_MODE_OFF = 0, DOF_MODE_PHYSICAL = 1, DOF_MODE_RANGE = 2 };
enum DofQuality : u32 { DOF_QUALITY_DEFAULT = 0, DOF_QUALITY_LOW = 1, DOF_QUALITY_MEDIUM = 2, DOF_QUALITY_HIGH = 3 };
extern const EnumDesc TonemapMode_enum;
extern const EnumDesc VignetteMode_enum;
extern const EnumDesc DofMode_enum;
extern const EnumDesc DofQuality_enum;

// Post-processing settings: stored by the renderer and handed to the grading look-up texture, the
// final pass, bloom and depth of field. The f32 x3 fields are linear colours or vectors.
struct PostProcessingParams {
    f32 exposure;
    f32 contrast;
    f32 brightness;
    f32 saturation;
    f32 gamma;
    u32 tonemap_mode;  // TonemapMode
    f32 post_exposure;
    f32 hue_shift;
    v3 color_filter;
    f32 white_balance_temperature;
    f32 white_balance_tint;
    v3 vignette_color;
    v2 vignette_center;
    f32 vignette_intensity;
    f32 vignette_smoothness;
    b32 vignette_rounded;
    f32 bloom_intensity;
    f32 bloom_threshold;
    f32 bloom_scatter;
    f32 bloom_clamp;
    v3 bloom_tint;
    v3 split_shadows;
    v3 split_highlights;
    f32 split_balance;
    v3 mixer_red;
    v3 mixer_green;
    v3 mixer_blue;
    f32 display_saturation;
    v3 display_shadow_tint;
    f32 display_shadow_range;
    v3 display_highlight_tint;
    f32 display_highlight_start;
    f32 display_s_curve;
    v3 display_gain;
    v3 display_lift;
    v3 display_midtone_tint;
    u32 vignette_mode;  // VignetteMode
    f32 vignette_inner;
    f32 vignette_outer;
    f32 chromatic_aberration;
    GpuTexture canvas_texture;
    f32 canvas_strength;
    f32 canvas_tile_px;
    v3 edge_tint_color;
    f32 edge_tint_amount;
    f32 edge_tint_pulse;
    f32 edge_tint_pulse_rate;
    f32 edge_tint_inner;
    f32 edge_tint_outer;
    f32 desaturate;
    v3 desaturate_tint;
    f32 flash;
    v3 flash_color;
    f32 fade;
    f32 grain;
    f32 dither;
    f32 speed_blur;
    v3 edge_tint2_color;
    f32 edge_tint2_amount;
    f32 edge_tint2_pulse;
    f32 edge_tint2_pulse_rate;
    f32 edge_tint2_inner;
    f32 edge_tint2_outer;
    b32 debug_nan;
    u32 dof_mode;  // DofMode
    f32 dof_focus_distance;
    f32 dof_focal_length;
    f32 dof_aperture;
    u32 dof_blade_count;
    f32 dof_blade_curvature;
    f32 dof_blade_rotation;
    f32 dof_max_coc_pixels;
    f32 dof_range_start;
    f32 dof_range_end;
    f32 dof_range_max_radius;
    u32 dof_quality;  // DofQuality
    u32 dof_debug_view;
};
static_assert(sizeof(PostProcessingParams) == 452 && alignof(PostProcessingParams) == 4, "PostProcessingParams is 452 bytes");
static_assert(offsetof(PostProcessingParams, tonemap_mode) == 20 && offsetof(PostProcessingParams, post_exposure) == 24 &&
                  offsetof(PostProcessingParams, color_filter) == 32 && offsetof(PostProcessingParams, vignette_color) == 52 &&
                  offsetof(PostProcessingParams, bloom_intensity) == 84 && offsetof(PostProcessingParams, split_shadows) == 112 &&
                  offsetof(PostProcessingParams, mixer_red) == 140 && offsetof(PostProcessingParams, display_saturation) == 176 &&
                  offsetof(PostProcessingParams, display_gain) == 216 && offsetof(PostProcessingParams, vignette_mode) == 252 &&
                  offsetof(PostProcessingParams, canvas_texture) == 268 && offsetof(PostProcessingParams, edge_tint_color) == 284 &&
                  offsetof(PostProcessingParams, desaturate) == 316 && offsetof(PostProcessingParams, edge_tint2_color) == 364 &&
                  offsetof(PostProcessingParams, debug_nan) == 396 && offsetof(PostProcessingParams, dof_mode) == 400 &&
                  offsetof(PostProcessingParams, dof_quality) == 444,
              "PostProcessingParams layout");

struct RendererDirectionalLight {
    v3 direction;
    v3 color;  // sRGB
    f32 intensity;
    b32 cast_shadows;
    f32 shadow_strength, shadow_bias, shadow_normal_bias;
    f32 source_angle_deg;
};
static_assert(sizeof(RendererDirectionalLight) == 48, "RendererDirectionalLight is 48 bytes");

enum ShadowFilterQuality : u32 { SHADOW_FILTER_DEFAULT = 0, SHADOW_FILTER_HARD = 1, SHADOW_FILTER_LOW = 2, SHADOW_FILTER_HIGH = 3 };

struct RendererSceneSettings {
    ColorF32 ambient;  // sRGB
    f32 ambient_intensity;
    ColorF32 shadow_color;  // sRGB, alpha as is
    f32 max_shadow_distance;
    GpuTexture env_cubemap;
    f32 env_intensity;
    b32 env_specular_override;
    f32 env_specular_intensity;
    f32 skybox_intensity;
    u32 shadow_cascade_count;
    f32 shadow_cascade_splits[3];
    u32 shadow_filter;  // ShadowFilterQuality; 0 keeps the feature's filter
    aabb shadow_fit_bounds;
};
static_assert(sizeof(RendererSceneSettings) == 108, "RendererSceneSettings is 108 bytes");

REFLECT_DECLARE(PostProcessingParams);
REFLECT_DECLARE(RendererDirectionalLight);
REFLECT_DECLARE(RendererSceneSettings);

// The shadow views a shadow provider fits for a frame. The provider owns their meaning; culling
// reads the fields up to rebuild_views, the shadow passes the rest.
struct RendererShadowViewSet {
    u32 view_count;  // 0 to 4
    u32 tile_size;   // atlas tile size in texels
    mat4 view_proj[4];
    Frustum frusta[4];
    f32 viewports[4][6];     // x, y, width, height, min depth, max depth (atlas pixels)
    u32 view_params[4][4];   // handed to the shadow passes
    f32 lod_extent[4];       // world size across each view, for the shadow level choice
    u32 lod_resolution[4];   // texels across each view
    mat4 light_view;         // rows 0 and 1: light-space x and y of a world point
    f32 inner_rects[4][4];   // light space (min x, min y, max x, max y); only views 1 to 3 are tested
    u32 inner_rect_mask;
    u32 cached_views;   // views whose static casters come from the provider's static layer
    u32 rebuild_views;  // cached views whose static layer is redrawn this frame
    // The static layer: each view's rectangle in the static target and the offset added to it
    // where samplers read the static layer.
    f32 static_rects[4][4];
    f32 static_offset[4][2];
    f32 view_data[4][24];    // three 8-float vectors per view, for BEFORE_SHADOWS
    // Set by the shadow passes: the views drawn this frame (0 without shadows) and the rectangle
    // samplers read for each.
    u32 used_view_mask;
    f32 sample_rects[4][4];
};

// Fits the frame's views: called concurrently by every participant of the frame's culling, each
// with its own zeroed `views` and zeroed `view_records` (the provider's view_record_size bytes).
// `light` is the shadow-casting directional light's record in the scene parameter block.
typedef void (*RendererShadowFitFn)(void* user, const Camera* camera, const RendererDirectionalLightRecord* light,
                                    RendererShadowViewSet* views, void* view_records);
// Once per frame on the main lane when the provider is active: the main lane's view records, or
// null when no fit ran this frame.
typedef void (*RendererShadowApplyFn)(void* user, void* view_records);
typedef void (*RendererShadowBoundsInvalidateFn)(void* user, aabb bounds);
typedef void (*RendererShadowInvalidateFn)(void* user, i32 view_mask);  // -1: every view

// What the feature providing SHADOW hands over. The renderer keeps the whole record.
struct RendererShadowProviderDesc {
    void* user;
    u64 atlas;  // the provider's shadow atlas (GpuRenderTarget): the dynamic shadow target
    u32 atlas_format;
    u32 view_count;  // 1 to 4
    u32 view_record_size;
    RendererShadowFitFn fit;
    RendererShadowApplyFn apply;
    u64 static_target;  // the provider's static layer (GpuRenderTarget), 0 without one
    // Called by the instance setters with the world box of a static caster that appears, moves,
    // changes or goes.
    RendererShadowBoundsInvalidateFn invalidate_bounds;
    // Called with the cached views whose static casters changed, -1 for every view.
    RendererShadowInvalidateFn invalidate;
};

// The jitter source offsets the projection it is handed (a copy of the camera's, changed in place)
// and returns this frame's jitter (x, y).
typedef v2 (*RendererJitterFn)(void* user, mat4* proj);
// The main light source returns three factors that multiply the first light's linear colour.
typedef v3 (*RendererMainLightFn)(RendererState* r, void* user, const f32 color[3], f32 intensity, const Camera* view);

// sRGB to linear for one channel: c / 12.92 up to 0.04045, else ((c + 0.055) / 1.055)^2.4.
f32 renderer_srgb_to_linear(f32 c);
// The defaults of the post-processing settings: zeros except exposure 1, color_filter (1, 1, 1),
// vignette_center (0.5, 0.5), vignette_smoothness 0.2, bloom_clamp 65472, bloom_tint (1, 1, 1).
void renderer_post_settings_defaults(PostProcessingParams* out);

// Setters (see the header's rules for their call sites).
void renderer_set_directional_lights(RendererState* r, const RendererDirectionalLight* lights, u32 count);  // more than 4: fatal
void renderer_set_scene_settings(RendererState* r, const RendererSceneSettings* settings);
void renderer_set_exposure_ev100(RendererState* r, f32 ev100);        // outside draw_frame
void renderer_set_post_settings(RendererState* r, const PostProcessingParams* params);
void renderer_set_post_color(RendererState* r, u64 texture);           // from a record fn
void renderer_set_final_sharpen(RendererState* r, f32 amount, u32 mode);  // from a record fn
void renderer_set_debug_view(RendererState* r, u64 texture);           // inside draw_frame
u32 renderer_set_scene_color_copy(RendererState* r, u32 on);           // outside draw_frame; returns 1
void renderer_set_layer(RendererState* r, u8 mask);
void renderer_set_jitter_source(RendererState* r, RendererFeatureHandle feature, RendererJitterFn fn, void* user);  // outside draw_frame
void renderer_set_main_light_source(RendererState* r, RendererFeatureHandle feature, RendererMainLightFn fn, void* user);  // outside draw_frame
// Outside draw_frame. 0 when refused (logged); 1 when stored.
u32 renderer_set_shadow_provider(RendererState* r, RendererFeatureHandle feature, const RendererShadowProviderDesc* desc);

// Queries: stored values, no side effects.
u32 renderer_sample_count(const RendererState* r);
u8 renderer_get_layer(const RendererState* r);
u32 renderer_get_view_mode(const RendererState* r);
u32 renderer_get_quality(const RendererState* r);
// The upscale mode last asked for (0 native, 1 quality, 2 balanced, 3 performance), whether or not a
// hardware upscaler follows it.
u32 renderer_get_upscale_mode(const RendererState* r);
f32 renderer_get_exposure(const RendererState* r);
PostProcessingParams* renderer_post_settings(RendererState* r);

// The frame statistics instance preparation fills; the editor's stats view prints them. The times
// are of the frame's preparation: the model-instance pass, the submesh-instance pass, the merge and
// the whole.
struct RendererStats {
    u64 cull_models_ns, cull_submeshes_ns, merge_ns, total_ns;
    u32 submesh_instances;  // live submesh instances
    u32 instance_batches;   // always 0: nothing adds instance batches
    u32 visible_draws;      // instance indices of the visible buckets
    u32 transparent_draws;
    u32 shadow_draws;       // shadow indices
    u32 draw_buckets;
    u32 caster_buckets;
};
RendererStats* renderer_stats(RendererState* r);
