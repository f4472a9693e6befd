// Renderer pipelines: the shader pipeline records that materials and override pipelines draw
// through, the completion of a pipeline description for a pass of the frame, the debug view
// modes' override pipelines, the per-view-pass variants of records, and the draw order of
// immediate view draws.
//
// A shader pipeline record is one distinct (shader, variant, render state): materials of one
// shader and state share it by index. A record is found by its shader key, variant key and state
// hash, and also by its name text and the bytes of its stage code, so two shaders that happen to
// share a name hash never share a pipeline. Records are only appended, never removed; each keeps
// a private copy of its target-independent description (name and code copied into the renderer's
// arena, so the record outlives the blob it was read from) from which further pipelines of the
// shader are made.
//
// Rules for callers: everything here runs on the main thread; nothing locks. Override pipelines
// are made outside renderer_draw_frame (fatal inside) and fetched from the cache at any time.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "lib/dyn_array.h"

struct Allocator;
struct RendererState;

enum : u32 {
    RENDERER_RECORD_BUFFERS = 16,
    RENDERER_RECORD_BLOCKS = 12,
    RENDERER_RECORD_TEXTURES = 32,
    RENDERER_RECORD_NAME = 48,
    RENDERER_OVERRIDE_VARIANT_KEY = 16650718,  // 0xFE11DE: never a material's keyword variant
    RENDERER_NO_RECORD = 0xFFFFFFFFu,
};

// Scene texture roles of a record's texture bindings, by binding name; 0 is a material texture.
enum RendererSceneTextureRole : u32 {
    RENDERER_TEXTURE_MATERIAL = 0,
    RENDERER_TEXTURE_SCENE_COLOR = 1,
    RENDERER_TEXTURE_SCENE_DEPTH = 2,
    RENDERER_TEXTURE_FINAL_COLOR = 3,
    RENDERER_TEXTURE_GRADE_LUT = 4,
    RENDERER_TEXTURE_FINAL_DEPTH = 5,
    RENDERER_TEXTURE_FINAL_VELOCITY = 6,
    RENDERER_TEXTURE_FINAL_CANVAS = 7,
};

// A pipeline made from a record's description for another pass or target.
struct RendererDerivedPipeline {
    u64 key;
    GpuPipeline pipeline;
};

struct RendererShaderRecord {
    u32 shader_key;
    char name[RENDERER_RECORD_NAME];  // truncated to 47 characters
    u64 variant_key;
    u64 state_hash;
    GpuPipeline pipeline;
    u32 buffer_roles[RENDERER_RECORD_BUFFERS];  // MaterialSrvSemantic
    u32 buffer_name_hashes[RENDERER_RECORD_BUFFERS];
    u32 buffer_count;  // one past the last storage buffer with a role, 0 when none
    u32 block_roles[RENDERER_RECORD_BLOCKS];  // MaterialUbSemantic
    u32 block_bindings[RENDERER_RECORD_BLOCKS];
    u32 block_name_hashes[RENDERER_RECORD_BLOCKS];
    u32 block_sizes[RENDERER_RECORD_BLOCKS];
    u32 block_count;
    u32 texture_roles[RENDERER_RECORD_TEXTURES];  // RendererSceneTextureRole
    u32 texture_name_hashes[RENDERER_RECORD_TEXTURES];
    u8 texture_bind_modes[RENDERER_RECORD_TEXTURES];
    u8 texture_is_depth[RENDERER_RECORD_TEXTURES];
    u32 texture_count;
    u8 flags[4];  // the caller's flags word, byte by byte (materials: is_transparent)
    u32 reads_scene_depth;
    u32 depth_test, depth_write, cull_mode;
    GpuPipelineDesc* desc_copy;  // target-independent; name and code point into the renderer's arena
    DynArray derived;            // RendererDerivedPipeline
};

// The target of one phase, as render features query it.
struct RendererPassTargetDesc {
    u32 color_count;
    u32 color_formats[6];
    u32 sample_count;
    u32 blend;
    u32 has_depth;
    u32 prepass_normals;
    u32 depth_format;
};
static_assert(sizeof(RendererPassTargetDesc) == 48, "RendererPassTargetDesc is twelve words");

// The target of the open immediate view pass: the view pass that opens it writes these fields
// into RendererPipelineState::view_pass before drawing.
struct RendererViewPassTarget {
    u32 color_count;
    u32 color_formats[6];
    u32 sample_count;  // 0 is read as 1
    u32 has_depth;
    u32 depth_format;
};

// The renderer's pipeline state: the record list, the override cache and the view-pass caches.
struct RendererPipelineState {
    DynArray records;              // RendererShaderRecord, initial capacity 16, no maximum
    GpuPipeline overrides[3];      // overdraw, wireframe, surface (normals and lod)
    DynArray view_depth_pipelines;  // RendererDerivedPipeline of "standard_static_depth"
    RendererViewPassTarget view_pass;
};

void renderer_pipelines_init(RendererState* r);

// FNV-1a 64 of the render state: blend (28 bytes), then cull mode, depth test, depth write, depth
// compare, the flags word, alpha to coverage and both depth biases, four bytes each.
u64 renderer_pipeline_state_hash(const GpuPipelineDesc* desc, u32 flags);

// Index of the record of (shader key, variant key, state, name, code), made when none matches:
// `completed` is made into the GPU pipeline, `target_independent` copied into desc_copy. The two
// role arrays are the classified bindings (renderer_classify_binding_roles). More than 12 uniform
// blocks is fatal.
u32 renderer_shader_record_get(RendererState* r, u32 shader_key, u64 variant_key, GpuPipelineDesc* completed,
                               const GpuPipelineDesc* target_independent, u32 flags, const u32* srv_semantics,
                               const u32* ub_semantics);
RendererShaderRecord* renderer_shader_record(RendererState* r, u32 index);  // null past the list
u32 renderer_shader_record_count(const RendererState* r);

// Completes a description for the HDR target: its colour formats (1, 3 or 6), the extra targets'
// blending when blended, and the depth state of a depth-primed lit pass.
void renderer_pipeline_desc_for_target(RendererState* r, GpuPipelineDesc* desc, b32 gbuffer, b32 taau, b32 blended,
                                       b32 depth_write);
// Completes a description for drawing in a RendererPhase.
void renderer_pipeline_desc_for_phase(RendererState* r, u32 phase, GpuPipelineDesc* desc);
void renderer_phase_target_desc(RendererPassTargetDesc* out, const RendererState* r, u32 phase);

// The override pipeline of a debug view mode (4 overdraw, 5 wireframe, any other the surface
// pipeline); made on first use, outside renderer_draw_frame only.
GpuPipeline renderer_make_override_pipeline(RendererState* r, u32 view_mode);

// View-pass variants (kinds: 1 standard depth, 2 colour variant, 3 depth-only variant).
void renderer_view_pass_fill_target(const RendererState* r, GpuPipelineDesc* desc, b32 depth_only);
u64 renderer_view_pass_key(const RendererState* r, u32 kind);
GpuPipeline renderer_view_depth_pipeline(RendererState* r);
GpuPipeline renderer_view_pass_pipeline(RendererState* r, u32 record_index, b32 depth_only);

// An immediate view draw's item begins with these two fields; the rest is the caller's.
struct RendererDrawItem {
    u64 sort_key;
    u32 instance_index;
    u32 pad_;
};
// Copies `items` into `sorted` ascending by key, ties by ascending instance index; returns count.
// Scratch comes from `a`.
u32 renderer_sort_draw_items(const RendererDrawItem* items, RendererDrawItem* sorted, u32 count, Allocator* a);
