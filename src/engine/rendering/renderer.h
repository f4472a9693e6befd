// The renderer's state: one RendererState per world, made by renderer_init from a
// RendererInitDesc and taken first by every renderer call.
//
// Rules for callers:
// - renderer_init runs once per world on the main thread, after gpu_init and before any other
//   renderer call. The state and its arenas live until the process ends.
// - Settings, registries and pools are used from one thread at a time (the main lane, or a system
//   holding write access to the state); nothing here locks.
// - The mode queries (G-buffer, TAAU, view modes, alpha coverage) only read a field, so any thread
//   may call them while the renderer exists; the asset system's material hooks use them.
// - GPU objects are kept as their 64-bit handle bits; a value not above 0xFFFFFFFF is none.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/models/blendshapes.h"
#include "lib/dyn_array.h"
#include "lib/math_types.h"

struct Arena;
struct AssetSystem;
struct GeometryPool;
struct GpuStagedBuffer;
struct GpuStreamBuffer;
struct OffsetAllocator;
struct RendererDrawTables;
struct RendererInstanceState;
struct RendererModelInstanceState;
struct RendererMaterialState;
struct RendererModelState;
struct RendererPipelineState;
struct RendererSubmeshStore;
struct RendererFrameState;
struct RendererPrepareState;
struct RendererQualityState;
struct RendererImmediateState;

enum {
    RENDERER_ALPHA_COVERAGE_HW = 1,    // hardware alpha to coverage
    RENDERER_ALPHA_COVERAGE_MASK = 2,  // shader mask, when the hardware path is unavailable into the HDR target
};

enum : u32 {
    RENDERER_QUALITY_LOW = 0,
    RENDERER_QUALITY_MEDIUM = 1,
    RENDERER_QUALITY_HIGH = 2,
    RENDERER_QUALITY_ULTRA = 3,
    RENDERER_QUALITY_NONE = 4,  // not set yet
    RENDERER_MAX_DIRECTIONAL_LIGHTS = 4,
    RENDERER_SCENE_PARAMS_SIZE = 720,
    RENDERER_LIGHTING_MEMBERS = 14,
    RENDERER_DEFAULT_ARRAY_TEXTURES = 5,
    RENDERER_HDR_ATTACHMENTS_MAX = 6,
};

struct RendererInitDesc {
    u32 sample_count;             // 0: 1; forced to 1 with the G-buffer
    u32 alpha_coverage;           // 1 asks for hardware alpha-to-coverage, else the shader mask
    u64 vertex_buffer_size;       // 0: 8 MiB
    u64 index_buffer_size;        // 0: 4 MiB
    u32 material_buffer_bytes;    // 0: 262144
    u64 vertex_buffer_reserve;    // 0 (or not above the size): no growth
    u64 index_buffer_reserve;
    u32 material_buffer_reserve_bytes;
    u8 full_size_buffers;         // 2: per-frame instance buffers at full size
    u32 max_buckets;              // 0: 256
    u32 max_bones;                // 0: 1024
    u32 max_lights;               // non-zero adds the local-light feature
    u32 max_decals;
    u32 max_submeshes;            // 0: 4096
    u32 max_submesh_instances;    // 0: 8192
    u32 max_transform_records;    // 0: max_submesh_instances
    u32 max_batch_instances;      // 0: none
    u32 max_batches;              // 0: 64
    u32 max_visible_instances;    // 0: max_submesh_instances
    u32 max_passes_per_instance;  // 0: 1; above 5: 5
    u32 max_bone_palettes;        // 0: max_model_instances
    u32 max_shadow_caster_instances;  // 0: max_submesh_instances
    u32 max_transparent_instances;    // 0: max(1024, max_submesh_instances / 16); at most 32768
    u8 instance_submesh_capacity;     // 0: 8
    u32 max_materials;            // 0: 1024
    u32 max_models;               // 0: 256
    u32 max_model_instances;      // 0: 1024
    u64 output_target;            // GpuRenderTarget; none: the window's swap chain
    u32 output_width, output_height;
    f32 clear_color[4];           // sRGB red, green, blue; alpha as is
    u32 shadows_enabled;
    RendererShadowDesc shadows;
    u32 scene_color_copy;
    f32 scene_color_copy_scale;   // not above 0: 0.5; above 1: 1
    u32 bloom_enabled;
    RendererBloomDesc bloom;
    u32 dof_enabled;
    u32 lens_flare_enabled;
    const LensFlareParams* lens_flare;
    u32 god_rays_enabled;
    const GodRaysParams* god_rays;
    u32 exposure_enabled;
    AutoExposureParams exposure;        // passed when limit_min_ev < limit_max_ev
    u32 sky_atmosphere_enabled;
    SkyAtmosphereParams sky_atmosphere;  // passed when bottom_radius_km < top_radius_km
    u32 fog_enabled;
    HeightFogParams fog;                // passed when density > 0
    u32 clouds_enabled;
    CloudsParams clouds;                // passed when weather_tile_size > 0
    u32 ssr_enabled;
    SsrParams ssr;                      // passed when max_steps != 0
    u32 water_enabled;
    WaterParams water;                  // passed when wave_count != 0
    u32 reflection_probes_enabled;
    RendererReflectionProbesInitDesc reflection_probes;
    BlendshapeSystemDesc blendshapes;
    AssetSystem* assets;                // may be null
    u32 gbuffer_enabled;
    u32 view_modes;                     // refused in this build (a warning)
    f32 render_scale;
    u32 depth_prepass;
    u32 gtao_enabled;                   // implies prepass_normals
    RendererGtaoParams gtao;
    u32 prepass_normals;
    u32 upscaler_disabled;
    u32 temporal_option_1, temporal_option_2, temporal_option_3;
    u32 hardware_upscaler;              // only with gbuffer_enabled
    u32 hardware_upscaler_quality;
    f32 upscale;                        // takes precedence over render_scale when positive
    u32 start_hardware_upscaler;
    u64 shared_arena_bytes;             // 0: 64 MiB
    u32 quality_mode;                   // 0: dynamic quality, else fixed
    f32 target_fps;                     // not positive: 60
};

// The limits of RendererInitDesc with every default and clamp applied.
struct RendererLimits {
    u32 max_buckets, max_bones, max_submeshes, max_submesh_instances, max_transform_records;
    u32 max_batch_instances, max_batches, max_visible_instances, max_passes_per_instance;
    u32 max_bone_palettes, max_shadow_caster_instances, max_transparent_instances;
    u32 instance_submesh_capacity, max_materials, max_models, max_model_instances;
    u32 batch_instance_capacity;  // 0 without batch instances
    u64 vertex_buffer_size, index_buffer_size;
    u32 material_buffer_bytes;
};

// One directional light's record in the scene parameter block.
struct RendererDirectionalLightRecord {
    f32 direction[3];
    f32 zero;
    f32 color[3];            // linear
    f32 shading_intensity;   // intensity x exposure / pi, written by the frame sequence
};
static_assert(sizeof(RendererDirectionalLightRecord) == 32, "directional light record is 32 bytes");

// "_SceneParams": uploaded whole; shaders read it at these offsets.
struct RendererSceneParams {
    f32 view_proj[16];
    f32 view[16];
    f32 view_proj_unjittered[16];
    f32 prev_view_proj_unjittered[16];
    f32 camera_position[3];
    f32 time;
    i32 scene_color_copy_index;  // -1: none
    i32 depth_index;             // -1: none
    u32 zero0;
    u32 bone_first, bone_first_prev;
    u32 blendshape_first, blendshape_first_prev;
    f32 lod_bias;
    f32 exposure;
    u32 render_width, render_height;
    f32 near_plane, far_plane;
    u32 sample_count;
    u32 secondary_view;
    u32 view_mode;  // the renderer's view mode when it is 1, 2 or 3 (drawn by the materials), else 0
    RendererDirectionalLightRecord lights[RENDERER_MAX_DIRECTIONAL_LIGHTS];
    f32 ambient[3];
    f32 ambient_exposed;
    u32 light_count;
    u32 zero1[3];
    f32 view_proj_jitter_z[16];
    f32 proj_view_unjittered[16];
    f32 prev_proj_view_unjittered[16];
    f32 lens[4];
    f32 principal_point[2];
    u32 zero2[2];
};
static_assert(sizeof(RendererSceneParams) == RENDERER_SCENE_PARAMS_SIZE, "_SceneParams is 720 bytes");
static_assert(offsetof(RendererSceneParams, camera_position) == 256 && offsetof(RendererSceneParams, scene_color_copy_index) == 272 &&
                  offsetof(RendererSceneParams, bone_first) == 284 && offsetof(RendererSceneParams, lod_bias) == 300 &&
                  offsetof(RendererSceneParams, exposure) == 304 && offsetof(RendererSceneParams, sample_count) == 324 &&
                  offsetof(RendererSceneParams, view_mode) == 332 && offsetof(RendererSceneParams, lights) == 336 &&
                  offsetof(RendererSceneParams, ambient) == 464 && offsetof(RendererSceneParams, ambient_exposed) == 476 &&
                  offsetof(RendererSceneParams, light_count) == 480 && offsetof(RendererSceneParams, view_proj_jitter_z) == 496 &&
                  offsetof(RendererSceneParams, proj_view_unjittered) == 560 &&
                  offsetof(RendererSceneParams, prev_proj_view_unjittered) == 624 && offsetof(RendererSceneParams, lens) == 688 &&
                  offsetof(RendererSceneParams, principal_point) == 704,
              "_SceneParams layout");

// A per-frame GPU upload of the scene parameters (the GPU layer's GpuUniformBinding).
struct RendererUniformBinding {
    u32 offset;
    u32 size;
    u64 frame;
    u32 block;
};

struct RendererState {
    // The mode switches that decide a material's shader variant; the first four fields stay in
    // this order (callers build states field by field).
    b32 gbuffer_enabled;      // the HDR G-buffer path runs
    b32 taau_enabled;         // temporal upscaling is active (implies the G-buffer)
    b32 view_modes_enabled;   // the view-mode shader variants are on (always 0 in this build)
    u32 alpha_coverage_mode;  // RENDERER_ALPHA_COVERAGE_HW or RENDERER_ALPHA_COVERAGE_MASK
    RendererSubmeshStore* submeshes;  // CPU-mesh submeshes (renderer_submesh.h); null until attached

    // Memory: the main arena "renderer: shared" and an Allocator over it.
    Arena* arena;
    Allocator allocator;

    // Validated switches.
    u32 sample_count;
    u32 depth_prepass;
    u32 depth_primed_lit_pass;
    u32 prepass_normals;
    u32 shadows_enabled;
    u8 layer_mask;  // render layers drawn

    // Sizes (renderer_size.h).
    u32 display_width, display_height;
    f32 display_pixel_scale;
    u64 output_target;
    b32 has_output_target;
    f32 render_scale;
    u32 render_width, render_height;
    f32 effective_scale;
    u32 hardware_upscaler;
    u32 upscaler_quality;  // 1..4 smaller sizes, 0 output size, 5 render_scale
    u32 upscale_mode;      // last set by renderer_set_quality: 0 native, 1 quality, 2 balanced, 3 performance
    u32 upscaler_started;
    u32 upscaler_disabled;
    u32 temporal_option_1, temporal_option_2, temporal_option_3;
    u32 resize_pending;
    u32 quality_change_active;
    u32 prev_view_valid;
    f32 lod_bias;
    u32 temporal_bias_override;
    f32 temporal_bias;
    u32 in_draw_frame;  // set by the frame driver while a frame is drawn

    // Sources named by features: the handles of the jitter source, the main light source and the
    // shadow provider (0: none).
    u32 jitter_source;
    u32 main_light_source;
    u32 shadow_provider;
    u32 shadow_view_count;    // views the shadow caster buffers are sized for (the provider's)
    u32 shadow_atlas_format;  // GpuDepthFormat of the provider's atlas

    // Targets, pipelines and default textures (handle bits).
    u64 hdr_target;
    u64 structure_target;
    u64 default_depth_target;
    u64 grade_lut;                    // "post_grade: lut"
    u64 grade_lut_pipeline;           // GpuComputePipeline
    u64 blit_pipeline;                // GpuPipeline bits of blit_simple
    u64 prepass_pipeline;             // standard_static_depth or standard_static_depth_normal
    u64 shadow_pipeline, shadow_clear_pipeline, shadow_restore_pipeline;
    u64 white_texture, flat_normal_texture, black_texture, magenta_texture;
    u64 default_array_textures[RENDERER_DEFAULT_ARRAY_TEXTURES];   // white, white, flat normal, black, magenta
    u64 default_volume_textures[RENDERER_DEFAULT_ARRAY_TEXTURES];
    f32 clear_color_linear[4];
    u32 scene_color_copy;
    f32 scene_color_copy_scale;

    // Limits and the GPU buffers made from them.
    RendererLimits limits;
    GeometryPool* geometry;                // "renderer: geometry": packed vertices and indices of every submesh
    BlendshapeSystem* blendshapes;         // over its own arena "renderer: blendshape_sys"
    Arena* blendshape_arena;
    Allocator blendshape_allocator;
    GpuStagedBuffer* material_buffer;
    GpuStagedBuffer* draw_data_buffer;
    GpuStreamBuffer* transforms;
    OffsetAllocator* transform_allocator;  // 12 words per record, one allocation per record
    GpuStreamBuffer* instance_indices;
    GpuStreamBuffer* shadow_indices;       // with shadows and a shadow provider
    GpuStreamBuffer* bone_palette;         // 48-byte matrices; current and previous halves with the G-buffer
    OffsetAllocator* bone_palette_allocator;
    u64 view_identity_indices;             // GpuBuffer holding 0 .. max_submesh_instances - 1
    u64 neutral_storage_block;             // GpuBuffer of 256 zero bytes

    // Shader pipeline records, pass pipelines (renderer_pipelines.h) and materials
    // (renderer_materials.h).
    RendererPipelineState* pipelines;
    RendererMaterialState* materials;

    // Feature registry (renderer_features.h).
    DynArray feature_slots;           // RendererFeatureSlot
    DynArray phase_lists[12];         // u32 slot indices, one list per RendererPhase
    u32 feature_live_count;
    u32 feature_next_serial;
    u32 phase_active_count[12];
    u32 phase_depth_readers;          // bit per phase with an active READS_DEPTH feature
    u32 static_shadow_count;
    i32 recording_feature;            // -1 outside record callbacks
    u32 recording_phase;
    u64 frame_counter;
    u64 post_color;                   // the colour the next AFTER_RESOLVE feature reads
    u32 feature_final;                // kx_final
    u32 feature_view_modes;           // kx_view_modes
    u32 view_mode;                    // RendererViewMode set by renderer_set_view_mode; 0 at start

    // Frame uniform blocks (renderer_uniforms.h).
    DynArray uniform_blocks;          // RendererUniformBlock
    u32 lighting_member_hashes[RENDERER_LIGHTING_MEMBERS];
    u32 lighting_dirty;
    DynArray neutral_storage_names;   // u32 name hashes
    RendererSceneParams scene_params;
    u32 scene_params_dirty;
    b32 scene_params_bound;
    RendererUniformBinding scene_params_binding;
    f32 projection_params[3];

    // Exposure and lighting.
    f32 ev100;
    f32 exposure;
    f32 ambient_intensity;
    f32 light_intensities[RENDERER_MAX_DIRECTIONAL_LIGHTS];
    f32 light_colors[RENDERER_MAX_DIRECTIONAL_LIGHTS][3];  // the untinted linear colour copies
    i32 shadow_light;                 // -1: none

    // Assets, quality and start time.
    AssetSystem* assets;
    u32 quality_level;                // RENDERER_QUALITY_NONE until the first renderer_set_quality
    u32 quality_mode;                 // 0 dynamic, 1 fixed
    f32 quality_budget_ms;
    u64 init_done_ns;
    RendererQualityState* quality;    // the controller (renderer_quality.h)

    // Draw templates and the global draw buckets (renderer_buckets.h).
    RendererDrawTables* draw_tables;
    // Models and submeshes from cooked assets (renderer_model.h); null until renderer_models_init.
    RendererModelState* models;
    // Submesh and model instances (renderer_instances.h, renderer_model_instances.h).
    RendererInstanceState* instances;
    RendererModelInstanceState* model_instances;
    // The frame sequence, settings, final pass, grading, views and transient targets
    // (renderer_frame.h).
    RendererFrameState* frame;
    // Per-frame instance preparation (renderer_prepare.h); made by the first frame that prepares.
    RendererPrepareState* prepare;
    // Immediate view passes (renderer_immediate.h); made by the first view pass.
    RendererImmediateState* immediate;
};

// Creates the renderer; a missing GPU device ends the process.
RendererState* renderer_init(const RendererInitDesc* desc);
// Main thread, outside a frame. Removes every feature (their destroy callbacks give back what they
// made), destroys the renderer's own GPU objects (targets, textures, buffers, pipelines, cached
// transient targets) while the device still lives, unhooks the "rperf" command, the app record's
// entry and the asset release hooks of the desc's asset system, releases what it holds outside its main arena (the geometry pool, the
// blendshape system), then the main arena; the state is gone afterwards.
void renderer_shutdown(RendererState* r);
// The geometry pool's buffers (GpuBuffer bits): packed vertex words and 16-bit indices.
u64 renderer_geometry_vertex_buffer(const RendererState* r);
u64 renderer_geometry_index_buffer(const RendererState* r);
// The limits of `desc` with defaults and clamps applied (logs the transparent-instance clamp).
RendererLimits renderer_resolve_limits(const RendererInitDesc* desc);

b32 renderer_gbuffer_enabled(const RendererState* r);
b32 renderer_taau_enabled(const RendererState* r);
b32 renderer_view_modes_enabled(const RendererState* r);
u32 renderer_alpha_coverage_mode(const RendererState* r);
