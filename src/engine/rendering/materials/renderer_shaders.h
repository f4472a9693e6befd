// Renderer shaders: which cooked file holds a shader, the keyword lists from which a material
// pass's compiled variant is chosen, the reader that turns a shader variant's binding reflection
// into a GpuPipelineDesc, and the classifier that gives each reflected buffer and block its role.
//
// Everything here is pure: it reads its arguments only, writes only the caller's records, takes new
// text from the caller's allocator and may run on any thread at once. The asset system calls the
// path and keyword functions while it lists the dependencies of materials and maps ".glsl" sources
// to their cooked descriptions.
//
// A description read from a blob points into the blob's bytecode: the blob must stay loaded until
// the pipeline is made. Embedded blobs are trusted (a malformed array is fatal); cooked ones go
// through renderer_read_cooked_shader_reflection, which refuses a malformed variant.
//
// Keyword lists are arrays of NUL-terminated texts kept sorted ascending by unsigned byte
// comparison (a text sorts before every longer text it is a prefix of); the helpers that add to a
// list append copies from the allocator and sort again. The caller's array must have room: a
// collect writes one entry per named keyword, each add at most three.
#pragma once
#include "lib/blob_asset.h"

struct Allocator;
struct GpuPipelineDesc;
struct MaterialDesc;
struct RendererState;
struct ShaderPipelineStateBlob;
struct ShaderVariantBlobAsset;

// Roles of a pipeline's structured buffers and uniform blocks at draw time.
enum MaterialSrvSemantic : u32 {
    MAT_SRV_NONE = 0,
    MAT_SRV_VERTEX_DATA = 1,
    MAT_SRV_DRAW_DATA = 2,
    MAT_SRV_INSTANCE_INDICES = 3,
    MAT_SRV_INSTANCE_MODELS = 4,
    MAT_SRV_TRANSFORMS = 5,
    MAT_SRV_BONE_DATA = 6,
    MAT_SRV_BONE_OFFSET_DATA = 7,
    MAT_SRV_BS_DATA = 8,
    MAT_SRV_BS_WEIGHTS = 9,
    MAT_SRV_CLUSTER_CELLS = 10,
    MAT_SRV_LIGHT_INDICES = 11,
    MAT_SRV_MATERIAL_DATA = 12,
    MAT_SRV_SHADOW_MAP = 13,
    MAT_SRV_EXTERNAL = 14,
    MAT_SRV_SHADOW_INDICES = 15,
    MAT_SRV_INSTANCE_MODELS_PACKED = 16,
    MAT_SRV_INSTANCE_MODELS_PREV = 17,
    MAT_SRV_INSTANCE_MODELS_PACKED_PREV = 18,
    MAT_SRV_BONE_DATA_PREV = 19,
    MAT_SRV_BS_WEIGHTS_PREV = 20,
};
enum MaterialUbSemantic : u32 {
    MAT_UB_NONE = 0,
    MAT_UB_SCENE = 1,
    MAT_UB_SHADOW_PASS = 2,
    MAT_UB_DRAW_PARAMS = 3,
    MAT_UB_FINAL = 4,
    MAT_UB_NAMED = 5,
    MAT_UB_LIGHTING = 6,
};
enum { MATERIAL_SRV_SEMANTICS = 16, MATERIAL_UB_SEMANTICS = 12 };
REFLECT_DECLARE(ShaderPipelineStateBlob);

// One keyword of a material pass: NAME alone, or NAME_VALUE when `value` is not empty.
struct MaterialKeywordBlob {
    StringBlob name;
    StringBlob value;
};
static_assert(sizeof(MaterialKeywordBlob) == 16, "MaterialKeywordBlob is 16 bytes");
REFLECT_DECLARE(MaterialKeywordBlob);

#define RENDERER_SHADER_BACKEND "d3d12"

// "shaders/sky.glsl" -> "cooked/shaders/sky_d3d12.kxa": the cooked description of a shader
// source, named by the file's stem (no folder, no extension); leading white space is skipped.
char* shader_asset_cooked_path(const char* path, Allocator* a);

// "cooked/shaders/<name>_d3d12.kxa" when key is 0, else "cooked/shaders/<name>_<key>_d3d12.kxa"
// with the key in lower-case hexadecimal without a prefix. A name that could leave the shader
// folder (holding '/', '\', ':' or "..") or is empty is refused: an ERROR and null.
char* renderer_shader_path(const char* name, u64 key, Allocator* a);

// Fills `desc` from a resident variant: everything zeroed, then the name (kept by pointer), the
// stage code (only for stages whose has_ flag is set), the state's cull mode and depth switches,
// the binding lists (structured buffers stably sorted by binding) and the push-constant words.
// For trusted (embedded) blobs: an array of the wrong type or past a descriptor capacity is fatal.
void renderer_read_shader_reflection(const ShaderVariantBlobAsset* blob, const char* name, const ShaderPipelineStateBlob* state,
                                     GpuPipelineDesc* desc);
// The same for a variant loaded from a file (`blob_size` bytes): a variant whose arrays fail the
// element check, lie outside the blob or exceed the descriptor's capacities (32 uniform blocks, 32
// structured buffers, 32 textures, 16 samplers, 8 vertex attributes) is refused with an ERROR
// naming `asset`, and `desc` is left unchanged. Returns whether the description was filled.
b32 renderer_read_cooked_shader_reflection(const ShaderVariantBlobAsset* blob, u64 blob_size, const char* asset, const char* name,
                                           const ShaderPipelineStateBlob* state, GpuPipelineDesc* desc);

// The roles of the first 16 structured buffers and 12 uniform blocks of `desc`, by name hash, into
// two role arrays: unknown buffers are MAT_SRV_EXTERNAL, unknown blocks MAT_UB_NAMED, the rest 0.
void renderer_classify_binding_roles(const GpuPipelineDesc* desc, u32 srv_semantics[MATERIAL_SRV_SEMANTICS],
                                     u32 ub_semantics[MATERIAL_UB_SEMANTICS]);
// The same roles written into a material description's srv_semantics and ub_semantics, from the
// bindings of `pipeline` (usually the description's own). `r` is not read; any thread.
void renderer_classify_bindings(RendererState* r, MaterialDesc* material, const GpuPipelineDesc* pipeline);

// Keyword lists hold at most `capacity` entries. A list that would grow past it is not written: the
// call logs an ERROR and returns MATERIAL_KEYWORDS_FULL, which the adding calls pass on unchanged.
#define MATERIAL_KEYWORDS_FULL 0xFFFFFFFFu

// Copies of the keywords whose name is not empty ("NAME" or "NAME_VALUE"), sorted; returns the
// number written.
u32 material_keywords_collect(const MaterialKeywordBlob* keywords, u32 count, const char** list, u32 capacity, Allocator* a);
// Adds "KX_RENDERER_GBUFFER" (gbuffer or taau), "KX_RENDERER_TAAU" (taau) and
// "KX_RENDERER_VIEW_MODES" (view_modes), each when absent; returns the new count.
u32 material_keywords_add_renderer(const char** list, u32 count, u32 capacity, b32 gbuffer, b32 taau, b32 view_modes,
                                   Allocator* a);
// Without the G-buffer and with a mode other than 0: adds "KX_RENDERER_ALPHA_COVERAGE_HW" (mode 1)
// or "KX_RENDERER_ALPHA_COVERAGE_MASK" (any other mode) when absent; returns the new count.
u32 material_keywords_add_alpha_coverage(const char** list, u32 count, u32 capacity, b32 gbuffer, u32 mode, Allocator* a);
// FNV-1a 64 over the keywords in list order with one '|' between neighbours; 0 for an empty list.
u64 material_keywords_hash(const char* const* list, u32 count);
