// The bridge's lighting and look components: point, spot and directional lights, reflection
// probes, the scene settings record (ambient light, shadows, environment map, skybox, fog) and the
// post-processing record, with the systems of the second list that pass them to the render
// features and the renderer.
//
// Rules for callers:
// - A light's position comes from the entity's WorldTransform and its direction is the local +Z
//   axis turned by the world rotation. Local lights and probes are made on their entity's first
//   sync and kept in `EcsLocalLightInstance` / `EcsReflectionProbeInstance` (handle 0 when the
//   feature is absent; updates of 0 do nothing).
// - Directional lights are sent every frame (the first four over all entities, in table order);
//   the others only when their table changes (scene settings also when the environment becomes
//   ready).
// - The environment cubemap of a scene-settings entity is made once and kept in
//   `EcsSceneSettingsRuntime`, whose destructor destroys the texture.
#pragma once
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/renderer_settings.h"


#pragma pack(push, 4)
struct EcsPointLight {
    ColorF32 color;
    f32 radius;
    f32 intensity;
};
struct EcsSpotLight {
    ColorF32 color;
    f32 radius;
    f32 intensity;
    f32 outer_angle_deg;
    f32 inner_angle_deg;
};
struct EcsDirectionalLight {
    ColorF32 color;
    f32 intensity;
    b32 cast_shadow;
    f32 shadow_strength;
    f32 shadow_bias;
    f32 shadow_normal_bias;
    f32 source_angle_deg;
};
struct EcsReflectionProbe {
    v3 size;
    v3 origin_offset;
    f32 intensity;
    f32 blend_distance;
    f32 max_distance;
    v3 projection_size;
    b32 box_projection;
    b32 interior;
    b32 enable_shadows;
    u32 ambient_mode;  // RendererReflectionProbeAmbient
    ColorF32 ambient_color;
    f32 ambient_color_energy;
    u32 cull_mask;
    u32 update_mode;  // RendererReflectionProbeUpdate
};
struct EcsSceneSettings {
    ColorF32 ambient_color;
    f32 ambient_intensity;
    ColorF32 shadow_color;
    f32 max_shadow_distance;
    BlobAssetRef env;  // HdrEnvironmentBlobAsset
    f32 env_intensity;
    b32 skybox;
    u32 fog_mode;  // RendererFogMode
    ColorF32 fog_color;
    f32 fog_density;
    f32 fog_start;
    f32 fog_end;
    ColorF32 clear_color;
    b32 env_specular_override;
    f32 env_specular_intensity;
    f32 skybox_intensity;
    u32 shadow_cascade_count;
    v3 shadow_cascade_splits;
    u32 shadow_filter;  // ShadowFilterQuality
    aabb shadow_fit_bounds;
};
struct EcsSceneSettingsRuntime {
    GpuTexture cubemap;  // made from the scene's environment; destroyed with the component
};
// The scene-side form of PostProcessingParams: the same fields by name, colours as RGBA, no canvas
// texture.
struct EcsPostProcessing {
    f32 exposure, contrast, brightness, saturation, gamma;
    u32 tonemap_mode;
    f32 post_exposure, hue_shift;
    ColorF32 color_filter;
    f32 white_balance_temperature, white_balance_tint;
    ColorF32 vignette_color;
    v2 vignette_center;
    f32 vignette_intensity, vignette_smoothness;
    b32 vignette_rounded;
    f32 bloom_intensity, bloom_threshold, bloom_scatter, bloom_clamp;
    ColorF32 bloom_tint;
    v3 split_shadows, split_highlights;
    f32 split_balance;
    v3 mixer_red, mixer_green, mixer_blue;
    f32 display_saturation;
    v3 display_shadow_tint;
    f32 display_shadow_range;
    v3 display_highlight_tint;
    f32 display_highlight_start, display_s_curve;
    u32 vignette_mode;
    f32 vignette_inner, vignette_outer, chromatic_aberration, canvas_strength, canvas_tile_px;
    ColorF32 edge_tint_color;
    f32 edge_tint_amount, edge_tint_pulse, edge_tint_pulse_rate, edge_tint_inner, edge_tint_outer;
    f32 desaturate;
    ColorF32 desaturate_tint;
    f32 flash;
    ColorF32 flash_color;
    f32 fade, grain;
    u32 dof_mode;
    f32 dof_focus_distance, dof_focal_length, dof_aperture;
    u32 dof_blade_count;
    f32 dof_blade_curvature, dof_blade_rotation, dof_max_coc_pixels, dof_range_start, dof_range_end, dof_range_max_radius;
    u32 dof_quality, dof_debug_view;
    v3 display_gain, display_lift, display_midtone_tint;
    f32 dither, speed_blur;
    ColorF32 edge_tint2_color;
    f32 edge_tint2_amount, edge_tint2_pulse, edge_tint2_pulse_rate, edge_tint2_inner, edge_tint2_outer;
    b32 debug_nan;
};
#pragma pack(pop)
static_assert(sizeof(EcsPointLight) == 24 && sizeof(EcsSpotLight) == 32 && sizeof(EcsDirectionalLight) == 40, "light components");
static_assert(sizeof(EcsReflectionProbe) == 92 && alignof(EcsReflectionProbe) == 4, "EcsReflectionProbe is 92 bytes");
static_assert(sizeof(EcsSceneSettings) == 176 && alignof(EcsSceneSettings) == 4 && offsetof(EcsSceneSettings, env) == 40,
              "EcsSceneSettings is 176 bytes");
static_assert(sizeof(EcsSceneSettingsRuntime) == 8, "EcsSceneSettingsRuntime is 8 bytes");
static_assert(sizeof(EcsPostProcessing) == 472 && alignof(EcsPostProcessing) == 4, "EcsPostProcessing is 472 bytes");

// The bridge's singleton of seen render-list versions.
struct EcsReflectionProbeLists {
    u32 seen_version[ECS_RENDER_LIST_COUNT];
    b32 initialized;
};

// Create-or-update of an entity's local light and reflection probe.
void ecs_renderer_set_local_light(EcsWorld* w, RendererState* r, EcsEntity e, const RendererLocalLightDesc* desc);
void ecs_renderer_set_reflection_probe(EcsWorld* w, RendererState* r, EcsEntity e, const RendererReflectionProbeDesc* desc);
// The direction a light of this world rotation points along: local +Z turned by the normalised
// rotation; 0 for a zero rotation.
v3 ecs_renderer_light_direction(quat rotation);

void sync_point_lights_system(EcsIter* it);
void sync_spot_lights_system(EcsIter* it);
void sync_directional_lights_system(EcsIter* it);
void sync_scene_settings_system(EcsIter* it);
void sync_post_processing_system(EcsIter* it);
void sync_reflection_probes_system(EcsIter* it);
void sync_reflection_probe_lists_system(EcsIter* it);

// Destructors of the lighting components (ecs_renderer_init installs them).
void ecs_renderer_local_light_dtor(void* first, u32 count, struct EcsComponentInfo* info, EcsWorld* w);
void ecs_renderer_probe_dtor(void* first, u32 count, struct EcsComponentInfo* info, EcsWorld* w);
void ecs_renderer_scene_runtime_dtor(void* first, u32 count, struct EcsComponentInfo* info, EcsWorld* w);
