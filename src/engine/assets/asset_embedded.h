// Embedded blob assets: blobs the program carries whole in its read-only data, for what must
// exist before any file is loaded: the shader variants of the renderer's standard pipelines, of
// grass, trails and skies, the material layouts that go with them, and the table of known GPUs.
//
// Each accessor returns the blob's first byte: 16-byte aligned, a BlobAssetHeader with version 23
// and asset_size equal to the stored length, and relative arrays that work in place. Users treat
// them like loaded blobs of the same types and never write into them.
//
// The shader variants carry their binding layout (uniform blocks, structured buffers, textures,
// samplers, no vertex attributes: vertices are fetched from buffers); graphics variants also 4
// bytes of push constants (the draw's base instance), compute variants an 8 x 8 x 1 group. In
// place of compiled code each present stage holds an empty "DXBC" container (the 32-byte header
// with no chunks): the GPU layer of this platform builds its programs itself and looks them up by
// pipeline name.
#pragma once
#include "lib/base.h"

const void* embedded_grass_terrain_shader_a(void);
const void* embedded_grass_terrain_shader_b(void);
const void* embedded_grass_blade_shader_a(void);
const void* embedded_grass_blade_shader_b(void);
const void* embedded_standard_material(void);
const void* embedded_standard_final_shader(void);
const void* embedded_standard_final_fx_shader(void);
const void* embedded_final_material(void);
const void* gpu_tier_table_blob(void);
const void* embedded_standard_static_shader_0(void);
const void* embedded_standard_static_shader_1(void);
const void* embedded_standard_static_shader_2(void);
const void* embedded_standard_skinned_shader_0(void);
const void* embedded_standard_skinned_shader_1(void);
const void* embedded_standard_skinned_shader_2(void);
const void* embedded_standard_blendshape_shader_0(void);
const void* embedded_standard_blendshape_shader_1(void);
const void* embedded_standard_blendshape_shader_2(void);
const void* embedded_trail_shader_a(void);
const void* embedded_trail_shader_b(void);
// The trail shader variant for the G-buffer path (embedded_trail_shader_a) and for temporal
// upscaling (embedded_trail_shader_b).
const void* trail_shader_variant_gbuffer(void);
const void* trail_shader_variant_taau(void);
const void* embedded_sky_atmosphere_material(void);
const void* embedded_sky_atmosphere_shader_a(void);
const void* embedded_sky_atmosphere_shader_b(void);
const void* embedded_skybox_material(void);
const void* embedded_skybox_shader_a(void);
const void* embedded_skybox_shader_b(void);
const void* embedded_stylized_sky_shader_a(void);
const void* embedded_stylized_sky_shader_b(void);
const void* embedded_grade_lut_bake_shader(void);
const void* embedded_blit_simple_shader(void);
const void* embedded_scene_copy_shader(void);
const void* embedded_standard_static_depth_shader(void);
const void* embedded_standard_static_depth_normal_shader(void);
const void* embedded_standard_shadow_shader(void);
const void* embedded_shadow_clear_shader(void);
const void* embedded_shadow_restore_shader(void);
const void* embedded_view_mode_composite_shader(void);
const void* embedded_view_overdraw_shader(void);
const void* embedded_view_wireframe_shader(void);
const void* embedded_view_surface_shader(void);
const void* embedded_gizmos_grid_shader(void);
const void* embedded_gizmos_grid_inf_shader(void);

// The skies' material layouts and shader variants: "variant" for the G-buffer path, "_taau" for
// temporal upscaling.
const void* builtin_sky_atmosphere_material_shader(void);
const void* builtin_sky_atmosphere_variant(void);
const void* builtin_sky_atmosphere_variant_taau(void);
const void* builtin_standard_skybox_material_shader(void);
const void* builtin_standard_skybox_variant(void);
const void* builtin_standard_skybox_variant_taau(void);
const void* builtin_stylized_sky_variant(void);
const void* builtin_stylized_sky_variant_taau(void);

// The UI's seven shaders (binding layout only).
const void* embedded_ui_quad_shader(void);
const void* embedded_ui_text_shader(void);
const void* embedded_ui_text_coverage_shader(void);
const void* embedded_ui_text_shadow_shader(void);
const void* embedded_ui_shadow_blur_shader(void);
const void* embedded_ui_backdrop_down_shader(void);
const void* embedded_ui_backdrop_blur_shader(void);

// Every embedded shader variant by its shader's name and the renderer mode it is compiled for.
enum { EMBEDDED_VARIANT_FORWARD = 0, EMBEDDED_VARIANT_GBUFFER = 1, EMBEDDED_VARIANT_TAAU = 2 };
struct EmbeddedShader {
    const char* name;
    u32 variant;  // EMBEDDED_VARIANT_*
    const void* (*get)(void);
};
u32 embedded_shader_count(void);
const EmbeddedShader* embedded_shader_at(u32 index);              // null past the count
const void* embedded_shader_find(const char* name, u32 variant);  // null for an unknown pair
