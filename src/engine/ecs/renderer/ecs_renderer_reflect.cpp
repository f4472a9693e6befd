// Reflection of the bridge's scene-side components: what scenes save and the editor shows.
#include "engine/ecs/renderer/ecs_renderer_reflect.h"

#include "engine/ecs/renderer/ecs_render_lists.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/ecs/transform/ecs_transform.h"

// Enum tables list their values in order, and each EnumDesc count must equal its array's length:
// 3, 2, 4 and 4 here.
static const EnumValue kProbeAmbientValues[] = {REFLECT_ENUM_VALUE(RENDERER_REFLECTION_PROBE_AMBIENT_ENVIRONMENT),
                                                REFLECT_ENUM_VALUE(RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED),
                                                REFLECT_ENUM_VALUE(RENDERER_REFLECTION_PROBE_AMBIENT_COLOR)};
const EnumDesc RendererReflectionProbeAmbient_enum = {"RendererReflectionProbeAmbient", 3, kProbeAmbientValues};
static const EnumValue kProbeUpdateValues[] = {REFLECT_ENUM_VALUE(RENDERER_REFLECTION_PROBE_UPDATE_ONCE),
                                               REFLECT_ENUM_VALUE(RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS)};
const EnumDesc RendererReflectionProbeUpdate_enum = {"RendererReflectionProbeUpdate", 2, kProbeUpdateValues};
static const EnumValue kFogValues[] = {REFLECT_ENUM_VALUE(RENDERER_FOG_OFF), REFLECT_ENUM_VALUE(RENDERER_FOG_LINEAR),
                                      REFLECT_ENUM_VALUE(RENDERER_FOG_EXP), REFLECT_ENUM_VALUE(RENDERER_FOG_EXP2)};
// The name string is what reflection reports, and it can differ from the variable name: this one
// reports RendererFogMode.
const EnumDesc EcsRendererFogMode_enum = {"RendererFogMode", 4, kFogValues};
// These entries carry explicit numbers 0 to 3 instead of REFLECT_ENUM_VALUE, so names and numbers
// have to be kept in step with the enum by hand.
static const EnumValue kShadowFilterValues[] = {{"SHADOW_FILTER_DEFAULT", 0}, {"SHADOW_FILTER_HARD", 1}, {"SHADOW_FILTER_LOW", 2},
                                                {"SHADOW_FILTER_HIGH", 3}};
const EnumDesc ShadowFilterQuality_enum = {"ShadowFilterQuality", 4, kShadowFilterValues};

// A local description of aabb, used so shadow_fit_bounds in EcsSceneSettings can be reflected as a
// nested struct with min and max vectors.
static const FieldDesc kEcsrAabbFields[] = {REFLECT_FIELD(aabb, min, FIELD_KIND_VEC3), REFLECT_FIELD(aabb, max, FIELD_KIND_VEC3)};
// Size, alignment and name hash come from the type itself; the field count 2 must match the array
// above.
static const TypeDesc k_ecsr_aabb_type = {"aabb", (u32)sizeof(aabb), (u32)alignof(aabb), 2, 1, kEcsrAabbFields, reflect_name_hash("aabb"), nullptr};

// One entry of EcsModelRef's extra-level list. The model sync uses only entries whose asset is
// ready and whose coverage is positive and strictly falling.
static const FieldDesc kEcsModelLodEntryFields[] = {
    REFLECT_FILE_REF(EcsModelLodEntry, model),
    REFLECT_FIELD(EcsModelLodEntry, switch_coverage, FIELD_KIND_F32),
};
// EcsModelLodEntry is not in the type list at the end; it is reached through EcsModelRef's counted
// array.
REFLECT_TYPE(EcsModelLodEntry, kEcsModelLodEntryFields);
// EcsModel, EcsModelInstance and EcsSubMeshInstance each hold one renderer handle, reflected as a
// handle kind, unlike the asset references that use REFLECT_FILE_REF.
static const FieldDesc kEcsModelFields[] = {
    REFLECT_FIELD(EcsModel, model, FIELD_KIND_HANDLE),
};
REFLECT_TYPE(EcsModel, kEcsModelFields);
static const FieldDesc kEcsModelInstanceFields[] = {
    REFLECT_FIELD(EcsModelInstance, instance, FIELD_KIND_HANDLE),
};
REFLECT_TYPE(EcsModelInstance, kEcsModelInstanceFields);
static const FieldDesc kEcsSubMeshInstanceFields[] = {
    REFLECT_FIELD(EcsSubMeshInstance, instance, FIELD_KIND_HANDLE),
};
REFLECT_TYPE(EcsSubMeshInstance, kEcsSubMeshInstanceFields);
// Asset references use REFLECT_FILE_REF, as do the model, animation and scene environment fields
// below.
static const FieldDesc kEcsMaterialFields[] = {
    REFLECT_FILE_REF(EcsMaterial, material),
};
REFLECT_TYPE(EcsMaterial, kEcsMaterialFields);
// The model sync reads all three fields when it creates or updates instances. sort_priority is
// reflected as 16-bit, so the kind must keep matching the member's type.
static const FieldDesc kEcsVisibilityFields[] = {
    REFLECT_FIELD(EcsVisibility, visible, FIELD_KIND_B32),
    REFLECT_FIELD(EcsVisibility, casts_shadow, FIELD_KIND_B32),
    REFLECT_FIELD(EcsVisibility, sort_priority, FIELD_KIND_I16),
};
REFLECT_TYPE(EcsVisibility, kEcsVisibilityFields);
// EcsStaticShadow, EcsSubMeshSpawned and EcsSubMeshOrphan each reflect a single u8 value; the
// model sync tests only whether they are present on an entity.
static const FieldDesc kEcsStaticShadowFields[] = {
    REFLECT_FIELD(EcsStaticShadow, value, FIELD_KIND_U8),
};
REFLECT_TYPE(EcsStaticShadow, kEcsStaticShadowFields);
static const FieldDesc kEcsSubMeshSpawnedFields[] = {
    REFLECT_FIELD(EcsSubMeshSpawned, value, FIELD_KIND_U8),
};
REFLECT_TYPE(EcsSubMeshSpawned, kEcsSubMeshSpawnedFields);
static const FieldDesc kEcsSubMeshOrphanFields[] = {
    REFLECT_FIELD(EcsSubMeshOrphan, value, FIELD_KIND_U8),
};
REFLECT_TYPE(EcsSubMeshOrphan, kEcsSubMeshOrphanFields);
static const FieldDesc kEcsModelNodeFields[] = {
    REFLECT_FIELD(EcsModelNode, index, FIELD_KIND_U32),
};
// A single u32 index.
REFLECT_TYPE(EcsModelNode, kEcsModelNodeFields);
static const FieldDesc kEcsAnimationRefFields[] = {
    REFLECT_FILE_REF(EcsAnimationRef, animation),
};
REFLECT_TYPE(EcsAnimationRef, kEcsAnimationRefFields);
// The mask is reflected as a plain u32.
static const FieldDesc kEcsRenderListsFields[] = {
    REFLECT_FIELD(EcsRenderLists, mask, FIELD_KIND_U32),
};
REFLECT_TYPE(EcsRenderLists, kEcsRenderListsFields);
// Light colours are nested ColorF32 structs, reflected with REFLECT_STRUCT; the remaining light
// fields are plain floats and flags.
static const FieldDesc kEcsPointLightFields[] = {
    REFLECT_STRUCT(EcsPointLight, color, ColorF32),
    REFLECT_FIELD(EcsPointLight, radius, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPointLight, intensity, FIELD_KIND_F32),
};
REFLECT_TYPE(EcsPointLight, kEcsPointLightFields);
static const FieldDesc kEcsSpotLightFields[] = {
    REFLECT_STRUCT(EcsSpotLight, color, ColorF32),
    REFLECT_FIELD(EcsSpotLight, radius, FIELD_KIND_F32),
    REFLECT_FIELD(EcsSpotLight, intensity, FIELD_KIND_F32),
    REFLECT_FIELD(EcsSpotLight, outer_angle_deg, FIELD_KIND_F32),
    REFLECT_FIELD(EcsSpotLight, inner_angle_deg, FIELD_KIND_F32),
};
// Reflected in the order listed, the same pattern as the point light plus two cone angles.
REFLECT_TYPE(EcsSpotLight, kEcsSpotLightFields);
static const FieldDesc kEcsDirectionalLightFields[] = {
    REFLECT_STRUCT(EcsDirectionalLight, color, ColorF32),
    REFLECT_FIELD(EcsDirectionalLight, intensity, FIELD_KIND_F32),
    REFLECT_FIELD(EcsDirectionalLight, cast_shadow, FIELD_KIND_B32),
    REFLECT_FIELD(EcsDirectionalLight, shadow_strength, FIELD_KIND_F32),
    REFLECT_FIELD(EcsDirectionalLight, shadow_bias, FIELD_KIND_F32),
    REFLECT_FIELD(EcsDirectionalLight, shadow_normal_bias, FIELD_KIND_F32),
    REFLECT_FIELD(EcsDirectionalLight, source_angle_deg, FIELD_KIND_F32),
};
// Shadow settings sit beside colour and intensity as plain floats and a b32 flag.
REFLECT_TYPE(EcsDirectionalLight, kEcsDirectionalLightFields);
// ambient_mode and update_mode refer to the two probe enum descriptions defined at the top.
static const FieldDesc kEcsReflectionProbeFields[] = {
    REFLECT_FIELD(EcsReflectionProbe, size, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsReflectionProbe, origin_offset, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsReflectionProbe, intensity, FIELD_KIND_F32),
    REFLECT_FIELD(EcsReflectionProbe, blend_distance, FIELD_KIND_F32),
    REFLECT_FIELD(EcsReflectionProbe, max_distance, FIELD_KIND_F32),
    REFLECT_FIELD(EcsReflectionProbe, projection_size, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsReflectionProbe, box_projection, FIELD_KIND_B32),
    REFLECT_FIELD(EcsReflectionProbe, interior, FIELD_KIND_B32),
    REFLECT_FIELD(EcsReflectionProbe, enable_shadows, FIELD_KIND_B32),
    REFLECT_ENUM(EcsReflectionProbe, ambient_mode, RendererReflectionProbeAmbient),
    REFLECT_STRUCT(EcsReflectionProbe, ambient_color, ColorF32),
    REFLECT_FIELD(EcsReflectionProbe, ambient_color_energy, FIELD_KIND_F32),
    REFLECT_FIELD(EcsReflectionProbe, cull_mask, FIELD_KIND_U32),
    REFLECT_ENUM(EcsReflectionProbe, update_mode, RendererReflectionProbeUpdate),
};
REFLECT_TYPE(EcsReflectionProbe, kEcsReflectionProbeFields);
// fog_mode and shadow_filter use the enum descriptions above, and reflect_with_type attaches the
// local aabb description to shadow_fit_bounds.
static const FieldDesc kEcsSceneSettingsFields[] = {
    REFLECT_STRUCT(EcsSceneSettings, ambient_color, ColorF32),
    REFLECT_FIELD(EcsSceneSettings, ambient_intensity, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsSceneSettings, shadow_color, ColorF32),
    REFLECT_FIELD(EcsSceneSettings, max_shadow_distance, FIELD_KIND_F32),
    REFLECT_FILE_REF(EcsSceneSettings, env),
    REFLECT_FIELD(EcsSceneSettings, env_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(EcsSceneSettings, skybox, FIELD_KIND_B32),
    REFLECT_ENUM(EcsSceneSettings, fog_mode, EcsRendererFogMode),
    REFLECT_STRUCT(EcsSceneSettings, fog_color, ColorF32),
    REFLECT_FIELD(EcsSceneSettings, fog_density, FIELD_KIND_F32),
    REFLECT_FIELD(EcsSceneSettings, fog_start, FIELD_KIND_F32),
    REFLECT_FIELD(EcsSceneSettings, fog_end, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsSceneSettings, clear_color, ColorF32),
    REFLECT_FIELD(EcsSceneSettings, env_specular_override, FIELD_KIND_B32),
    REFLECT_FIELD(EcsSceneSettings, env_specular_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(EcsSceneSettings, skybox_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(EcsSceneSettings, shadow_cascade_count, FIELD_KIND_U32),
    REFLECT_FIELD(EcsSceneSettings, shadow_cascade_splits, FIELD_KIND_VEC3),
    REFLECT_ENUM(EcsSceneSettings, shadow_filter, ShadowFilterQuality),
    reflect_with_type(REFLECT_FIELD(EcsSceneSettings, shadow_fit_bounds, FIELD_KIND_STRUCT), &k_ecsr_aabb_type),
};
REFLECT_TYPE(EcsSceneSettings, kEcsSceneSettingsFields);
// Each member is listed one by one, and a member missing from this array is not reflected. The
// enum fields refer to their descriptions by name, in the same way as the probe fields.
static const FieldDesc kEcsPostProcessingFields[] = {
    REFLECT_FIELD(EcsPostProcessing, exposure, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, contrast, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, brightness, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, saturation, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, gamma, FIELD_KIND_F32),
    REFLECT_ENUM(EcsPostProcessing, tonemap_mode, TonemapMode),
    REFLECT_FIELD(EcsPostProcessing, post_exposure, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, hue_shift, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsPostProcessing, color_filter, ColorF32),
    REFLECT_FIELD(EcsPostProcessing, white_balance_temperature, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, white_balance_tint, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsPostProcessing, vignette_color, ColorF32),
    REFLECT_FIELD(EcsPostProcessing, vignette_center, FIELD_KIND_VEC2),
    REFLECT_FIELD(EcsPostProcessing, vignette_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, vignette_smoothness, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, vignette_rounded, FIELD_KIND_B32),
    REFLECT_FIELD(EcsPostProcessing, bloom_intensity, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, bloom_threshold, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, bloom_scatter, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, bloom_clamp, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsPostProcessing, bloom_tint, ColorF32),
    REFLECT_FIELD(EcsPostProcessing, split_shadows, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, split_highlights, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, split_balance, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, mixer_red, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, mixer_green, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, mixer_blue, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, display_saturation, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, display_shadow_tint, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, display_shadow_range, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, display_highlight_tint, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, display_highlight_start, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, display_s_curve, FIELD_KIND_F32),
    REFLECT_ENUM(EcsPostProcessing, vignette_mode, VignetteMode),
    REFLECT_FIELD(EcsPostProcessing, vignette_inner, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, vignette_outer, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, chromatic_aberration, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, canvas_strength, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, canvas_tile_px, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsPostProcessing, edge_tint_color, ColorF32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint_amount, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint_pulse, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint_pulse_rate, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint_inner, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint_outer, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, desaturate, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsPostProcessing, desaturate_tint, ColorF32),
    REFLECT_FIELD(EcsPostProcessing, flash, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsPostProcessing, flash_color, ColorF32),
    REFLECT_FIELD(EcsPostProcessing, fade, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, grain, FIELD_KIND_F32),
    REFLECT_ENUM(EcsPostProcessing, dof_mode, DofMode),
    REFLECT_FIELD(EcsPostProcessing, dof_focus_distance, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, dof_focal_length, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, dof_aperture, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, dof_blade_count, FIELD_KIND_U32),
    REFLECT_FIELD(EcsPostProcessing, dof_blade_curvature, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, dof_blade_rotation, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, dof_max_coc_pixels, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, dof_range_start, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, dof_range_end, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, dof_range_max_radius, FIELD_KIND_F32),
    REFLECT_ENUM(EcsPostProcessing, dof_quality, DofQuality),
    REFLECT_FIELD(EcsPostProcessing, dof_debug_view, FIELD_KIND_U32),
    REFLECT_FIELD(EcsPostProcessing, display_gain, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, display_lift, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, display_midtone_tint, FIELD_KIND_VEC3),
    REFLECT_FIELD(EcsPostProcessing, dither, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, speed_blur, FIELD_KIND_F32),
    REFLECT_STRUCT(EcsPostProcessing, edge_tint2_color, ColorF32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint2_amount, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint2_pulse, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint2_pulse_rate, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint2_inner, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, edge_tint2_outer, FIELD_KIND_F32),
    REFLECT_FIELD(EcsPostProcessing, debug_nan, FIELD_KIND_B32),
};
REFLECT_TYPE(EcsPostProcessing, kEcsPostProcessingFields);
// extra_lods is a counted array of EcsModelLodEntry. The model sync reads at most
// ECS_RENDERER_MAX_EXTRA_LODS entries, whatever the count says.
static const FieldDesc kEcsModelRefFields[] = {
    REFLECT_FILE_REF(EcsModelRef, model),
    REFLECT_COUNTED_ARRAY(EcsModelRef, extra_lods, EcsModelLodEntry, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(EcsModelRef, kEcsModelRefFields);
// model is the owning model entity. slot is the flat submesh index across all meshes of a level
// that the visibility, transform and material syncs use.
static const FieldDesc kEcsSubMeshFields[] = {
    REFLECT_FIELD(EcsSubMesh, model, FIELD_KIND_ENTITY_REF),
    REFLECT_FIELD(EcsSubMesh, slot, FIELD_KIND_U32),
    REFLECT_FIXED_STRING(EcsSubMesh, name, String64Bytes),
};
REFLECT_TYPE(EcsSubMesh, kEcsSubMeshFields);
// The bone name is kept as a fixed 256-byte string.
static const FieldDesc kEcsBoneAttachmentSpecFields[] = {REFLECT_FIXED_STRING(EcsBoneAttachmentSpec, bone_name, String256Bytes)};
REFLECT_TYPE(EcsBoneAttachmentSpec, kEcsBoneAttachmentSpecFields);

// Twenty entries in a fixed order. The length comes from ECS_RENDERER_TYPE_COUNT, so extra
// initializers fail to compile and missing ones are left as null pointers.
const TypeDesc* const ecs_renderer_type_list[ECS_RENDERER_TYPE_COUNT] = {
    &EcsModelRef_type, &EcsModel_type, &EcsModelInstance_type, &EcsSubMesh_type, &EcsSubMeshInstance_type, &EcsMaterial_type, &EcsVisibility_type, &EcsStaticShadow_type, &EcsSubMeshSpawned_type, &EcsSubMeshOrphan_type, &EcsModelNode_type, &EcsAnimationRef_type, &EcsBoneAttachmentSpec_type, &EcsPointLight_type, &EcsSpotLight_type, &EcsDirectionalLight_type, &EcsReflectionProbe_type, &EcsSceneSettings_type, &EcsPostProcessing_type, &EcsRenderLists_type};
