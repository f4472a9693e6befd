// Embedded blob assets: blobs the program carries whole in its read-only data, for what must
// exist before any file is loaded: the shader variants of the renderer's standard pipelines, of
// grass, trails and skies, the material layouts that go with them, and the table of known GPUs.
//
// Each accessor returns the blob's first byte: 16-byte aligned, a BlobAssetHeader with version 23
// and asset_size equal to the stored length, and relative arrays that work in place. Users treat
// them like loaded blobs of the same types and never write into them.
//
// The shader variants carry their binding layout (uniform blocks, structured buffers, textures,
// samplers, 4 bytes of push constants, no vertex attributes: vertices are fetched from buffers).
// In place of compiled code each present stage holds an empty "DXBC" container (the 32-byte
// header with no chunks): the GPU layer of this platform builds its programs itself and looks them
// up by pipeline name.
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
const void* embedded_sky_atmosphere_material(void);
const void* embedded_sky_atmosphere_shader_a(void);
const void* embedded_sky_atmosphere_shader_b(void);
const void* embedded_skybox_material(void);
const void* embedded_skybox_shader_a(void);
const void* embedded_skybox_shader_b(void);
const void* embedded_stylized_sky_shader_a(void);
const void* embedded_stylized_sky_shader_b(void);
// The UI's seven shaders (binding layout only).
const void* embedded_ui_quad_shader(void);
const void* embedded_ui_text_shader(void);
const void* embedded_ui_text_coverage_shader(void);
const void* embedded_ui_text_shadow_shader(void);
const void* embedded_ui_shadow_blur_shader(void);
const void* embedded_ui_backdrop_down_shader(void);
const void* embedded_ui_backdrop_blur_shader(void);
