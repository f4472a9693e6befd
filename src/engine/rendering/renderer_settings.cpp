/*
 * Describes the renderer's settings types for reflection, then implements the setters and queries
 * declared in the header. Each setter writes into RendererState or its frame state (r->frame), and
 * the frame sequence reads those values later. Light and scene setters convert sRGB colours to
 * linear and set scene_params_dirty so the scene parameter block is refreshed. The shadow-related
 * setters pass values on to the renderer_shadows_* calls, but only while shadows_enabled is set.
 * The first shadow provider accepted fixes the atlas format and view count that every later
 * provider must fit.
 */
#include "engine/rendering/renderer_settings.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/log.h"

// Each table lists every enumerator of its header enum; an enumerator added there needs an entry
// here before reflection can name it.
static const EnumValue TonemapMode_values[] = {
    REFLECT_ENUM_VALUE(TONEMAP_NONE),    REFLECT_ENUM_VALUE(TONEMAP_LINEAR), REFLECT_ENUM_VALUE(TONEMAP_REINHARD),
    REFLECT_ENUM_VALUE(TONEMAP_CINEON),  REFLECT_ENUM_VALUE(TONEMAP_ACES),   REFLECT_ENUM_VALUE(TONEMAP_AGX),
    REFLECT_ENUM_VALUE(TONEMAP_NEUTRAL), REFLECT_ENUM_VALUE(TONEMAP_GT),     REFLECT_ENUM_VALUE(TONEMAP_ACES_FITTED),
};
REFLECT_ENUM_DESC(TonemapMode, TonemapMode_values);
static const EnumValue VignetteMode_values[] = {REFLECT_ENUM_VALUE(VIGNETTE_PRE_TONEMAP), REFLECT_ENUM_VALUE(VIGNETTE_POST_TONEMAP)};
REFLECT_ENUM_DESC(VignetteMode, VignetteMode_values);
static const EnumValue DofMode_values[] = {REFLECT_ENUM_VALUE(DOF_MODE_OFF), REFLECT_ENUM_VALUE(DOF_MODE_PHYSICAL),
                                           REFLECT_ENUM_VALUE(DOF_MODE_RANGE)};
REFLECT_ENUM_DESC(DofMode, DofMode_values);
static const EnumValue DofQuality_values[] = {REFLECT_ENUM_VALUE(DOF_QUALITY_DEFAULT), REFLECT_ENUM_VALUE(DOF_QUALITY_LOW),
                                              REFLECT_ENUM_VALUE(DOF_QUALITY_MEDIUM), REFLECT_ENUM_VALUE(DOF_QUALITY_HIGH)};
REFLECT_ENUM_DESC(DofQuality, DofQuality_values);

// One entry per PostProcessingParams member, in declaration order, each with its storage kind; the
// enum-typed members use REFLECT_ENUM so they point at the enum descriptors above.
static const FieldDesc kPostProcessingParamsFields[] = {
    REFLECT_FIELD(PostProcessingParams, exposure, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, contrast, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, brightness, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, saturation, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, gamma, FIELD_KIND_F32),
    REFLECT_ENUM(PostProcessingParams, tonemap_mode, TonemapMode),
    REFLECT_FIELD(PostProcessingParams, post_exposure, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, hue_shift, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, color_filter, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, white_balance_temperature, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, white_balance_tint, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, vignette_color, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, vignette_center, FIELD_KIND_VEC2),
    REFLECT_FIELD(PostProcessingParams, vignette_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, vignette_smoothness, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, vignette_rounded, FIELD_KIND_B32),
    REFLECT_FIELD(PostProcessingParams, bloom_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, bloom_threshold, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, bloom_scatter, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, bloom_clamp, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, bloom_tint, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, split_shadows, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, split_highlights, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, split_balance, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, mixer_red, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, mixer_green, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, mixer_blue, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, display_saturation, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, display_shadow_tint, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, display_shadow_range, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, display_highlight_tint, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, display_highlight_start, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, display_s_curve, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, display_gain, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, display_lift, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, display_midtone_tint, FIELD_KIND_VEC3),
    REFLECT_ENUM(PostProcessingParams, vignette_mode, VignetteMode),
    REFLECT_FIELD(PostProcessingParams, vignette_inner, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, vignette_outer, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, chromatic_aberration, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, canvas_texture, FIELD_KIND_HANDLE),
    REFLECT_FIELD(PostProcessingParams, canvas_strength, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, canvas_tile_px, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint_color, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, edge_tint_amount, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint_pulse, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint_pulse_rate, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint_inner, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint_outer, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, desaturate, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, desaturate_tint, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, flash, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, flash_color, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, fade, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, grain, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dither, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, speed_blur, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint2_color, FIELD_KIND_VEC3),
    REFLECT_FIELD(PostProcessingParams, edge_tint2_amount, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint2_pulse, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint2_pulse_rate, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint2_inner, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, edge_tint2_outer, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, debug_nan, FIELD_KIND_B32),
    REFLECT_ENUM(PostProcessingParams, dof_mode, DofMode),
    REFLECT_FIELD(PostProcessingParams, dof_focus_distance, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dof_focal_length, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dof_aperture, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dof_blade_count, FIELD_KIND_U32),
    REFLECT_FIELD(PostProcessingParams, dof_blade_curvature, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dof_blade_rotation, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dof_max_coc_pixels, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dof_range_start, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dof_range_end, FIELD_KIND_F32),
    REFLECT_FIELD(PostProcessingParams, dof_range_max_radius, FIELD_KIND_F32),
    REFLECT_ENUM(PostProcessingParams, dof_quality, DofQuality),
    REFLECT_FIELD(PostProcessingParams, dof_debug_view, FIELD_KIND_U32),
};
// This checks only the number of entries, so a field added to the struct without an entry here
// fails the build; a wrong order or kind is not caught.
static_assert(KX_ARRAY_COUNT(kPostProcessingParamsFields) == 77, "PostProcessingParams has 77 fields");
REFLECT_TYPE(PostProcessingParams, kPostProcessingParamsFields);

static const FieldDesc kRendererDirectionalLightFields[] = {
    REFLECT_FIELD(RendererDirectionalLight, direction, FIELD_KIND_VEC3),
    REFLECT_FIELD(RendererDirectionalLight, color, FIELD_KIND_VEC3),
    REFLECT_FIELD(RendererDirectionalLight, intensity, FIELD_KIND_F32),
    REFLECT_FIELD(RendererDirectionalLight, cast_shadows, FIELD_KIND_B32),
    REFLECT_FIELD(RendererDirectionalLight, shadow_strength, FIELD_KIND_F32),
    REFLECT_FIELD(RendererDirectionalLight, shadow_bias, FIELD_KIND_F32),
    REFLECT_FIELD(RendererDirectionalLight, shadow_normal_bias, FIELD_KIND_F32),
    REFLECT_FIELD(RendererDirectionalLight, source_angle_deg, FIELD_KIND_F32),
};
REFLECT_TYPE(RendererDirectionalLight, kRendererDirectionalLightFields);

// The box of the shadow fit bounds; kept local until a shared reflected aabb exists.
static const FieldDesc kAabbFields[] = {
    REFLECT_FIELD(aabb, min, FIELD_KIND_VEC3),
    REFLECT_FIELD(aabb, max, FIELD_KIND_VEC3),
};
// Built by hand rather than with REFLECT_TYPE: the 2 must equal the entry count of kAabbFields,
// and the name hash is taken from the same "aabb" string as the name.
static const TypeDesc k_aabb_type = {"aabb", (u32)sizeof(aabb), (u32)alignof(aabb), 2, 1, kAabbFields, reflect_name_hash("aabb"), nullptr};

// Colours are reflected as nested ColorF32 structs, shadow_cascade_splits as a fixed array of
// three f32 elements, and shadow_fit_bounds through the local aabb type above.
static const FieldDesc kRendererSceneSettingsFields[] = {
    REFLECT_STRUCT(RendererSceneSettings, ambient, ColorF32),
    REFLECT_FIELD(RendererSceneSettings, ambient_intensity, FIELD_KIND_F32),
    REFLECT_STRUCT(RendererSceneSettings, shadow_color, ColorF32),
    REFLECT_FIELD(RendererSceneSettings, max_shadow_distance, FIELD_KIND_F32),
    REFLECT_FIELD(RendererSceneSettings, env_cubemap, FIELD_KIND_HANDLE),
    REFLECT_FIELD(RendererSceneSettings, env_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(RendererSceneSettings, env_specular_override, FIELD_KIND_B32),
    REFLECT_FIELD(RendererSceneSettings, env_specular_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(RendererSceneSettings, skybox_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(RendererSceneSettings, shadow_cascade_count, FIELD_KIND_U32),
    reflect_elements(REFLECT_FIELD(RendererSceneSettings, shadow_cascade_splits, FIELD_KIND_FIXED_ARRAY), &f32_type, FIELD_KIND_F32, 3, 0),
    REFLECT_FIELD(RendererSceneSettings, shadow_filter, FIELD_KIND_U32),
    reflect_with_type(REFLECT_FIELD(RendererSceneSettings, shadow_fit_bounds, FIELD_KIND_STRUCT), &k_aabb_type),
};
REFLECT_TYPE(RendererSceneSettings, kRendererSceneSettingsFields);

// 0.07739938 is 1 / 12.92, so both branches meet near the 0.04045 threshold (about 0.00313). For
// example, 0.5 takes the power branch: (0.555 / 1.055)^2.4 is about 0.214.
f32 renderer_srgb_to_linear(f32 c) { return c <= 0.04045f ? c * 0.07739938f : powf((c + 0.055f) / 1.055f, 2.4f); }

void renderer_post_settings_defaults(PostProcessingParams* p) {
    // Zeroing first leaves every field not set below at 0, so the enums start as TONEMAP_NONE,
    // VIGNETTE_PRE_TONEMAP, DOF_MODE_OFF and DOF_QUALITY_DEFAULT, and canvas_texture is 0.
    memset(p, 0, sizeof *p);
    p->exposure = 1.0f;
    p->color_filter = v3{1.0f, 1.0f, 1.0f};
    p->vignette_center = v2{0.5f, 0.5f};
    p->vignette_smoothness = 0.2f;
    p->bloom_clamp = 65472.0f;
    p->bloom_tint = v3{1.0f, 1.0f, 1.0f};
}

// True only inside draw_frame while a feature is recording (recording_feature is not -1); the
// setters that may run only from a record callback assert on this.
static b32 in_record_fn(const RendererState* r) { return r->in_draw_frame && r->recording_feature != -1; }

void renderer_set_directional_lights(RendererState* r, const RendererDirectionalLight* lights, u32 count) {
    // The assert runs before any write, so a count above the maximum never reaches past the
    // lights, light_intensities and light_colors arrays.
    KX_ASSERTF(count <= RENDERER_MAX_DIRECTIONAL_LIGHTS, "assert triggered: max 4 directional lights, got %", fa_u32(count));
    // The shadow light is chosen again on every call. If no light qualifies it stays -1, and the
    // shadow parameters from an earlier call are left as they were.
    r->shadow_light = -1;
    for (u32 i = 0; i < count; ++i) {
        const RendererDirectionalLight* l = &lights[i];
        RendererDirectionalLightRecord* rec = &r->scene_params.lights[i];
        rec->direction[0] = l->direction.x;
        rec->direction[1] = l->direction.y;
        rec->direction[2] = l->direction.z;
        rec->zero = 0.0f;
        rec->color[0] = renderer_srgb_to_linear(l->color.x);
        rec->color[1] = renderer_srgb_to_linear(l->color.y);
        rec->color[2] = renderer_srgb_to_linear(l->color.z);
        // The record's shading_intensity is zeroed here, and the intensity is kept separately in
        // light_intensities next to a copy of the linear colour in light_colors.
        rec->shading_intensity = 0.0f;
        r->light_intensities[i] = l->intensity;
        memcpy(r->light_colors[i], rec->color, sizeof rec->color);
        // Only the first light that casts shadows, and only while shadows are enabled, sets the
        // shadow parameters. For example, with lights 0 (no cast), 1 (cast) and 2 (cast),
        // shadow_light becomes 1 and light 2's shadow values are ignored.
        if (r->shadow_light < 0 && l->cast_shadows && r->shadows_enabled) {
            renderer_shadows_set_params(r, l->shadow_strength, l->shadow_bias, l->shadow_normal_bias);
            renderer_shadows_set_source_angle(r, l->source_angle_deg);
            r->shadow_light = (i32)i;
        }
    }
    // Records at or after count are not cleared; light_count alone limits which ones are used.
    r->scene_params.light_count = count;
    r->scene_params_dirty = 1;
}

void renderer_set_scene_settings(RendererState* r, const RendererSceneSettings* s) {
    // Only the RGB channels of ambient are converted and stored; its alpha is not used here.
    r->scene_params.ambient[0] = renderer_srgb_to_linear(s->ambient.r);
    r->scene_params.ambient[1] = renderer_srgb_to_linear(s->ambient.g);
    r->scene_params.ambient[2] = renderer_srgb_to_linear(s->ambient.b);
    r->ambient_intensity = s->ambient_intensity;
    r->scene_params_dirty = 1;
    // With shadows disabled, every shadow field of the settings is ignored, including the
    // cascades, filter and fit bounds.
    if (r->shadows_enabled) {
        f32 color[4] = {renderer_srgb_to_linear(s->shadow_color.r), renderer_srgb_to_linear(s->shadow_color.g),
                        renderer_srgb_to_linear(s->shadow_color.b), s->shadow_color.a};
        renderer_shadows_set_scene(r, color, s->shadow_cascade_count, s->shadow_cascade_splits, s->max_shadow_distance);
        // SHADOW_FILTER_DEFAULT (0) leaves the filter the shadow feature already has; any other
        // value replaces it.
        if (s->shadow_filter != SHADOW_FILTER_DEFAULT) renderer_shadows_set_filter(r, s->shadow_filter);
        renderer_shadows_set_fit_bounds(r, s->shadow_fit_bounds);
    }
    // Without the override, specular lighting uses the same intensity as diffuse env_intensity.
    f32 specular = s->env_specular_override ? s->env_specular_intensity : s->env_intensity;
    renderer_set_sky_environment_texture(r, gpu_texture_bits(s->env_cubemap), s->env_intensity, specular, s->skybox_intensity);
}

void renderer_set_exposure_ev100(RendererState* r, f32 ev100) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_set_exposure_ev100: outside draw_frame");
    // Only stored here; renderer_get_exposure returns scene_params.exposure, not this value.
    r->ev100 = ev100;
}

// Copies the whole struct into the frame state with no call-site check and no checks on the
// values.
void renderer_set_post_settings(RendererState* r, const PostProcessingParams* params) { r->frame->post_settings = *params; }

void renderer_set_post_color(RendererState* r, u64 texture) {
    KX_ASSERTF(in_record_fn(r), "assert triggered: renderer_set_post_color: only from an AFTER_RESOLVE record fn");
    r->post_color = texture;
}

void renderer_set_final_sharpen(RendererState* r, f32 amount, u32 mode) {
    KX_ASSERTF(in_record_fn(r), "assert triggered: renderer_set_final_sharpen: only from an AFTER_RESOLVE record fn");
    r->frame->final_sharpen = amount;
    r->frame->final_sharpen_mode = mode;
}

void renderer_set_debug_view(RendererState* r, u64 texture) {
    // Looser than the record-fn setters: any point inside draw_frame passes, whether or not a
    // feature is recording.
    KX_ASSERTF(r->in_draw_frame, "assert triggered: renderer_set_debug_view: call it from a record fn");
    r->frame->debug_view = texture;
}

u32 renderer_set_scene_color_copy(RendererState* r, u32 on) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_set_scene_color_copy: outside draw_frame");
    r->scene_color_copy = on;
    // Always returns 1; the assert is the only way the call can fail.
    return 1;
}

void renderer_set_layer(RendererState* r, u8 mask) {
    // A zero mask is ignored, and an unchanged mask does nothing, so it causes no shadow
    // invalidation.
    if (mask == 0 || mask == r->layer_mask) return;
    r->layer_mask = mask;
    const RendererShadowProviderDesc* p = &r->frame->shadow_provider;
    // A layer change invalidates every cached shadow view (-1) of the current provider, if one is
    // set and it has an invalidate callback.
    if (r->shadow_provider && p->invalidate) p->invalidate(p->user, -1);
}

void renderer_set_jitter_source(RendererState* r, RendererFeatureHandle feature, RendererJitterFn fn, void* user) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_set_jitter_source: outside draw_frame");
    // A stale or unknown handle is logged and leaves the jitter source, callback and LOD bias
    // unchanged.
    if (!renderer_feature_slot(r, feature)) {
        LOG_ERROR("rendering", "renderer_set_jitter_source: stale feature handle");
        return;
    }
    r->jitter_source = feature;
    r->frame->jitter_fn = fn;
    r->frame->jitter_user = user;
    // Runs after the new source is stored, so the LOD bias is recomputed with the new jitter
    // source.
    renderer_update_lod_bias(r);
}

void renderer_set_main_light_source(RendererState* r, RendererFeatureHandle feature, RendererMainLightFn fn, void* user) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_set_main_light_source: outside draw_frame");
    RendererFeatureHandle owner = renderer_lighting_slot_owned(r, RENDERER_LIGHTING_SLOT_MAIN_LIGHT);
    // The feature == 0 test is needed because an unowned slot would compare equal to a zero handle
    // and be accepted.
    if (feature == 0 || owner != feature) {
        LOG_ERROR("rendering", "renderer_set_main_light_source: the feature does not provide the MAIN_LIGHT slot");
        return;
    }
    r->main_light_source = feature;
    r->frame->main_light_fn = fn;
    r->frame->main_light_user = user;
}

// Matches the four-element per-view arrays of RendererShadowViewSet.
enum : u32 { SHADOW_VIEWS_MAX = 4 };

u32 renderer_set_shadow_provider(RendererState* r, RendererFeatureHandle feature, const RendererShadowProviderDesc* desc) {
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_set_shadow_provider: outside draw_frame");
    RendererFeatureSlot* s = renderer_feature_slot(r, feature);
    b32 provides = s && (s->lighting_slots & (1u << RENDERER_LIGHTING_SLOT_SHADOW));
    // Any failed check is logged and refused; the previous provider, if any, stays in place.
    if (!r->shadows_enabled || !provides || !desc || !desc->fit || !desc->apply || desc->view_count < 1 ||
        desc->view_count > SHADOW_VIEWS_MAX) {
        LOG_ERROR("rendering", "renderer_set_shadow_provider: needs shadows_enabled, a live feature providing SHADOW, fit, apply and 1..% views",
                  fa_u32(SHADOW_VIEWS_MAX));
        return 0;
    }
    RendererFrameState* f = r->frame;
    // The first accepted provider fixes the atlas format and view count. Later providers must use
    // the same format and may use fewer views but not more: after a first provider with 3 views,
    // one with 2 is accepted and one with 4 is refused.
    if (!f->shadow_sizing_fixed) {
        r->shadow_atlas_format = desc->atlas_format;
        r->shadow_view_count = desc->view_count;
        f->shadow_sizing_fixed = 1;
    } else if (desc->atlas_format != r->shadow_atlas_format || desc->view_count > r->shadow_view_count) {
        LOG_ERROR("rendering",
                  "renderer_set_shadow_provider: % must match the atlas format and fit the % views the caster buffers were sized for",
                  fa_cstr(s->name), fa_u32(r->shadow_view_count));
        return 0;
    }
    f->shadow_provider = *desc;
    r->shadow_provider = feature;
    // A null invalidate_bounds leaves any shadow invalidation registered earlier untouched.
    if (desc->invalidate_bounds) renderer_set_shadow_invalidation(r, desc->invalidate_bounds, desc->user);
    return 1;
}

// Each query returns a stored field with no checks; the last two return pointers into the frame
// state that callers may write through.
u32 renderer_sample_count(const RendererState* r) { return r->sample_count; }
u8 renderer_get_layer(const RendererState* r) { return r->layer_mask; }
u32 renderer_get_view_mode(const RendererState* r) { return r->view_mode; }
u32 renderer_get_quality(const RendererState* r) { return r->quality_level; }
u32 renderer_get_upscale_mode(const RendererState* r) { return r->upscale_mode; }
f32 renderer_get_exposure(const RendererState* r) { return r->scene_params.exposure; }
PostProcessingParams* renderer_post_settings(RendererState* r) { return &r->frame->post_settings; }
RendererStats* renderer_stats(RendererState* r) { return &r->frame->stats; }
