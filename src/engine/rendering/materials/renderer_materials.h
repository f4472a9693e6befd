// Materials: a shader pipeline record plus a range of 32-bit data words in the renderer's material
// buffer, typed properties that name those words, and up to four external storage buffers.
//
// A RendererMaterialHandle names a slot; the slot points to a shared content record
// (RendererMaterial). Records whose content is equal are shared after deduplication, which runs
// one full frame after the last write (renderer_update_materials), so materials animated every
// frame are never hashed. The first real write through a handle whose record is shared copies the
// record (copy-on-write), so handles stay valid while their records change.
//
// Rules for callers:
// - Every operation runs on the thread that owns the renderer's material state (the main lane or
//   one ECS task); nothing locks.
// - Pointers returned by renderer_material_data / renderer_material_shader are valid until the
//   next material creation, copy or release.
// - Stale handles make every operation do nothing and return 0 or null (material_set_buffer
//   excepted: that is fatal).
// - Setters compare with what the material holds and do nothing when the value is unchanged.
// - Property names handed in a MaterialDesc are copied into the renderer's arena at creation.
// - A property whose words do not fit in material_data_size is dropped at creation with an error.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/blob_asset.h"
#include "lib/dyn_array.h"
#include "lib/handle.h"
#include "lib/reflect.h"

struct AssetSystem;
struct MaterialBlobAsset;
struct MaterialShaderBlobAsset;
struct RendererState;
struct ShaderPipelineStateBlob;
struct ShaderVariantBlobAsset;

typedef u64 RendererMaterialHandle;  // slot index low, generation high; generation 0 is none

enum MaterialPropertySemantic : u32 {
    MAT_SEMANTIC_NONE = 0,
    MAT_SEMANTIC_ALBEDO = 1,
    MAT_SEMANTIC_NORMAL = 2,
    MAT_SEMANTIC_MODEL_MATRIX = 3,
    MAT_SEMANTIC_VIEW_MATRIX = 4,
    MAT_SEMANTIC_PROJ_MATRIX = 5,
    MAT_SEMANTIC_VIEW_PROJ = 6,
    MAT_SEMANTIC_CAMERA_POS = 7,
    MAT_SEMANTIC_TIME = 8,
    MAT_SEMANTIC_PREV_MODEL = 9,
    MAT_SEMANTIC_PREV_VIEW_PROJ = 10,
    MAT_SEMANTIC_LIGHTS = 11,
    MAT_SEMANTIC_SHADOWS = 12,
    MAT_SEMANTIC_CLUSTER_PARAMS = 13,
    MAT_SEMANTIC_SHADOW_MAP = 14,
};

enum MaterialTextureSemantic : u32 {
    MAT_TEX_NONE = 0,
    MAT_TEX_SCENE_COLOR = 1,
    MAT_TEX_SCENE_DEPTH = 2,
    MAT_TEX_FINAL_COLOR = 3,
    MAT_TEX_FINAL_GRADE_LUT = 4,
    MAT_TEX_FINAL_DEPTH = 5,
    MAT_TEX_FINAL_VELOCITY = 6,
    MAT_TEX_FINAL_CANVAS = 7,
};

enum : u32 {
    MATERIAL_MAX_PROPERTIES = 64,
    MATERIAL_MAX_TEXTURES = 64,
    MATERIAL_MAX_EXTRA_PASSES = 4,
    MATERIAL_MAX_EXT_BUFFERS = 4,
    MATERIAL_NONE = 0xFFFFFFFFu,
};

struct MaterialTextureRef {
    GpuTexture texture;
    BlobAssetRef asset;  // to a TextureBlobAsset
};

struct MaterialPropertyDesc {
    const char* name;
    u32 type;      // MaterialPropertyType
    u32 semantic;  // MaterialPropertySemantic
    u8 binding;
    u16 offset;    // first data word, from the material's first word
    b32 per_pass;
    u8 default_texture;
    u32 array_count;  // 0: a single value
    u8 texture_kind;  // 0 2D, 1 cube, 2 2D array, 3 3D
};

struct MaterialTextureDesc {
    const char* name;
    u32 index;
    b32 nearest_filter;
    u32 semantic;  // MaterialTextureSemantic
};

struct MaterialDesc {
    GpuPipelineDesc pipeline;  // its name is the material's name and must not be null
    u64 variant_hash;
    b32 is_transparent;
    b32 is_cutout;
    b32 alpha_to_coverage;
    b32 skips_depth_prepass;
    b32 is_gbuffer;
    b32 is_taau;
    u32 srv_semantics[16];  // filled at creation
    u32 ub_semantics[12];   // filled at creation
    u32 material_data_size;  // words
    struct { u32 count; MaterialPropertyDesc items[MATERIAL_MAX_PROPERTIES]; } properties;
    struct { u32 count; MaterialTextureDesc items[MATERIAL_MAX_TEXTURES]; } textures;  // not read by material creation
};

struct MaterialProperty {
    const char* name;
    u32 name_hash;
    u8 binding;
    u16 offset;
    u32 semantic;
    b32 per_pass;
    u8 default_texture;
    u8 texture_kind;
    u32 array_count;
    u32 type;
    union {
        f32 f;
        f32 v2[2];
        f32 v3[3];
        f32 v4[4];
        f32 m4[16];
        MaterialTextureRef tex;
        ColorF32 c3;
        ColorF32 c4;
        u8 rt[8];
        u32 u;
        u8 bytes[64];
    } value;
};
static_assert(sizeof(((MaterialProperty*)0)->value) == 64, "a property's value is 64 bytes");

struct Material {
    GpuPipeline pipeline;
    struct { u32 count; MaterialProperty items[MATERIAL_MAX_PROPERTIES]; } properties;
    u32 srv_slots[16];
    u32 srv_slot_count;
};

struct MaterialBufferView {
    u32 first;
    u32 count;
    u32 token;
};

struct MaterialExtBuffer {
    u32 name_hash;
    u64 buffer;  // GpuBuffer
};

struct RendererMaterial {
    Material mat;
    u32 pipeline_index;
    u32 shadow_pipeline_index;  // MATERIAL_NONE: none
    u32 extra_pipeline[MATERIAL_MAX_EXTRA_PASSES];
    i32 extra_order[MATERIAL_MAX_EXTRA_PASSES];
    u32 extra_pass_count;
    MaterialBufferView buffer_view;
    MaterialExtBuffer ext_bufs[MATERIAL_MAX_EXT_BUFFERS];
    u32 ext_buf_count;
    u64 binding_id;
    u64 ext_binding_id;
    u32 tex_mat_prop[32];
    b32 skips_depth_prepass;
    u32 share_count;
    u32 content_hash;
    b32 in_map;
};

struct RendererMaterialSlot {
    u64 record;
    u64 source_asset;
    u32 source_version;
    u32 ref_count;
    u32 first_instance;
    u32 asset_queue_index;
    u32 update_queue_index;
    u32 touched_frame;
    b32 detached;
};

struct RendererMaterialPipelineInfo {
    u32 valid;
    u32 depth_test;
    u32 depth_write;
    u32 is_transparent;
    u32 cull_mode;
    u32 state;  // 0 pending, 1 ready, 2 failed
};

struct RendererMaterialDedupEntry {
    u32 hash;
    u32 index;  // dense record index; 0xFFFFFFFF: empty
};

struct RendererMaterialAssetEntry {
    u64 asset;
    RendererMaterialHandle material;
};

struct RendererTextureEntry {
    u64 asset;
    GpuTexture texture;
};

struct RendererRetiredTexture {
    GpuTexture texture;
    u64 frame_index;
};

// Interned texts (open addressing on the FNV-1a 32 hash).
struct RendererNameTable {
    const char** texts;
    u32* hashes;
    u32 capacity;
    u32 count;
};

struct RendererMaterialState {
    HandleArray<RendererMaterialSlot> slots;
    HandleArray<RendererMaterial> records;
    Arena* dedup_arena;  // "renderer: material dedup"
    Allocator dedup_allocator;
    RendererMaterialDedupEntry* map;
    u32 map_capacity;
    u32 map_count;
    RendererMaterialHandle* update_list;
    u32 update_count;
    RendererMaterialHandle* asset_list;
    u32 asset_count;
    u32 frame;
    DynArray asset_table;  // RendererMaterialAssetEntry
    // Per submesh instance (slot index): registered material and the material's list links.
    u64* instance_material;
    u32* instance_prev;
    u32* instance_next;
    u32 instance_capacity;
    DynArray textures;         // RendererTextureEntry
    DynArray retired_textures;  // RendererRetiredTexture
    RendererNameTable names;   // property names of every material
    // The built-in materials renderer_init makes.
    RendererMaterialHandle standard_static, standard_skinned, standard_blendshape_gbuffer;
    RendererMaterialHandle standard_final, standard_final_fx;
};

void renderer_materials_init(RendererState* r);
void renderer_materials_shutdown(RendererState* r);
// The properties and data size of a shader's material layout, into a description.
u32 renderer_material_layout_to_desc(const MaterialShaderBlobAsset* layout, MaterialDesc* desc);

RendererMaterialHandle renderer_create_material(RendererState* r, MaterialDesc* desc);
RendererMaterialHandle renderer_create_builtin_material(RendererState* r, const char* name, const ShaderVariantBlobAsset* variant,
                                                        const MaterialShaderBlobAsset* layout, const ShaderPipelineStateBlob* state);
void renderer_material_desc_from_shader(RendererState* r, MaterialDesc* desc, const ShaderVariantBlobAsset* gbuffer_variant,
                                        const ShaderVariantBlobAsset* taau_variant, const char* name);
RendererMaterialHandle renderer_clone_material(RendererState* r, RendererMaterialHandle h);
// Drops one reference; returns the references left (0 once released or for a stale handle).
u32 renderer_release_material(RendererState* r, RendererMaterialHandle h);
RendererMaterial* renderer_material_data(RendererState* r, RendererMaterialHandle h);
RendererMaterial* renderer_material_data_entry(RendererState* r, RendererMaterialHandle h);
const RendererMaterial* renderer_material_shader(RendererState* r, RendererMaterialHandle h);
RendererMaterialPipelineInfo renderer_material_pipeline_info(RendererState* r, RendererMaterialHandle h);
void renderer_material_add_instance(RendererState* r, RendererMaterialHandle h, u32 instance);
void renderer_material_remove_instance(RendererState* r, u32 instance);
// The live slot of a handle, or null (tests and the editor read it).
RendererMaterialSlot* renderer_material_slot(RendererState* r, RendererMaterialHandle h);
// The material's data words in the mapped material buffer, or null without data.
u32* renderer_material_words(RendererState* r, const RendererMaterial* m);

// Setters: (material, property name, value).
void material_set_float(RendererState* r, RendererMaterialHandle h, const char* name, f32 value);
void material_set_uint(RendererState* r, RendererMaterialHandle h, const char* name, u32 value);
void material_set_vec2(RendererState* r, RendererMaterialHandle h, const char* name, f32 x, f32 y);
void material_set_vec3(RendererState* r, RendererMaterialHandle h, const char* name, const f32* v);
void material_set_vec4(RendererState* r, RendererMaterialHandle h, const char* name, const f32* v);
void material_set_color3(RendererState* r, RendererMaterialHandle h, const char* name, const ColorF32* c);
void material_set_color4(RendererState* r, RendererMaterialHandle h, const char* name, const ColorF32* c);
void material_set_texture(RendererState* r, RendererMaterialHandle h, const char* name, GpuTexture texture);
void material_set_texture_array(RendererState* r, RendererMaterialHandle h, const char* name, u32 element, GpuTexture texture);
void material_set_buffer(RendererState* r, RendererMaterialHandle h, const char* block_name, u64 buffer);
void renderer_material_apply_property_values(RendererState* r, RendererMaterialHandle h);
// Writes a feature output's bound texture into every record with a matching texture property.
void renderer_rebind_feature_output(RendererState* r, u32 name_hash, u32 texture_kind, u64 texture);

// sRGB to linear for one colour channel, as the material setters compute it.
f32 material_srgb_to_linear(f32 c);

// Deduplication and assets.
void renderer_update_materials(RendererState* r);
void renderer_material_queue_update(RendererState* r, RendererMaterialHandle h, u64 asset, u32 version);
void renderer_refresh_material_assets(RendererState* r, AssetSystem* assets);
void renderer_material_asset_set(RendererState* r, u64 asset, RendererMaterialHandle h);
RendererMaterialHandle renderer_material_for_asset(RendererState* r, u64 asset);
// The content hash of a record as deduplication computes it.
u32 renderer_material_content_hash(RendererState* r, const RendererMaterial* m);

// Cooked materials (renderer_material_assets.cpp). A blob whose records, arrays or texts lie
// outside it (or name other types) is refused with an error, never read.
b32 renderer_material_blob_ok(const MaterialBlobAsset* blob);
b32 renderer_material_layout_ok(const MaterialShaderBlobAsset* layout);
RendererMaterialHandle renderer_create_material_from_asset(RendererState* r, AssetSystem* assets, MaterialBlobAsset* blob);
u32 renderer_material_apply_asset_properties(RendererState* r, RendererMaterialHandle h, AssetSystem* assets,
                                             const MaterialBlobAsset* blob);

// Textures from texture assets, kept in the renderer's texture list.
GpuTexture renderer_texture_from_asset(RendererState* r, AssetSystem* assets, u64 asset);
b32 renderer_texture_asset_ready(RendererState* r, AssetSystem* assets, u64 asset);
// Rebinds every material property holding `texture` to the property's default texture.
void renderer_material_unbind_texture(RendererState* r, GpuTexture texture);
// Destroys textures retired three or more GPU frames ago (the frame step calls it).
void renderer_release_retired_textures(RendererState* r);

// A cooked texture ("TextureBlobAsset"): the image file it names and the description the
// renderer makes the texture from. The cook writes it; the texture list reads it in place.
struct TextureBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef image;  // the image file (or raw 16-bit samples)
    u32 format;          // TextureFormat
    u32 width;
    u32 height;
    b32 is_srgb;
};
static_assert(sizeof(TextureBlobAsset) == 96 && offsetof(TextureBlobAsset, image) == 56 &&
                  offsetof(TextureBlobAsset, format) == 80 && offsetof(TextureBlobAsset, width) == 84 &&
                  offsetof(TextureBlobAsset, is_srgb) == 92,
              "TextureBlobAsset layout");

// Reflected records and enumerations of materials.
REFLECT_DECLARE(ColorF32);
REFLECT_DECLARE(MaterialTextureRef);
REFLECT_DECLARE(MaterialPropertyDesc);
REFLECT_DECLARE(MaterialTextureDesc);
REFLECT_DECLARE(MaterialDesc);
REFLECT_DECLARE(MaterialProperty);
REFLECT_DECLARE(Material);
REFLECT_DECLARE(MaterialBufferView);
REFLECT_DECLARE(MaterialExtBuffer);
REFLECT_DECLARE(RendererMaterial);
// The cooked records: a material blob with its property and pass records, and a texture blob.
REFLECT_DECLARE(MaterialPropertyBlob);
REFLECT_DECLARE(MaterialPassBlob);
REFLECT_DECLARE(MaterialBlobAsset);
REFLECT_DECLARE(TextureBlobAsset);
extern const EnumDesc MaterialPropertyType_enum;
extern const EnumDesc MaterialPropertySemantic_enum;
extern const EnumDesc MaterialSrvSemantic_enum;
extern const EnumDesc MaterialUbSemantic_enum;
extern const EnumDesc MaterialTextureSemantic_enum;
enum { RENDERER_MATERIAL_TYPE_COUNT = 14 };

// Asset unload hooks (registered by renderer_init with the renderer as user pointer).
void renderer_on_material_asset_unload(AssetSystem* assets, u64 asset, void* user);
void renderer_on_texture_asset_unload(AssetSystem* assets, u64 asset, void* user);
