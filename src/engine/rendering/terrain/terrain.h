// Terrain renderer: one TerrainSystem per world owns the terrain chunks (one per terrain: its 16-bit
// heights, splatmaps and material layers, level-of-detail tables and GPU textures), the grid mesh
// every chunk is drawn with, the per-frame list of selected quadtree nodes, and the render feature
// "terrain" through which the renderer calls it.
//
// A chunk is drawn as a quadtree of square nodes; level 0 is the coarsest. Every node of every level
// is drawn with the same grid of grid_dim x grid_dim quads stretched over it; the vertex stage lifts
// the grid by the heightmap texture and morphs it towards the parent's vertex spacing with distance.
//
// Rules for callers:
// - Create, remove and finalise chunks on one lane; build leaves on every lane (each lane passes its
//   own range of terrain_system_pending_leaves to terrain_system_build_leaves) between create and
//   finalise. A new chunk is not drawn until terrain_system_finalize_chunks has made it ready.
// - Raw heights handed to terrain_chunk_create are not copied: they must outlive the chunk. A chunk
//   made from a cooked asset reads the asset's texture bytes in place, so the asset must stay
//   resident while the chunk exists.
// - Broken descriptions are fatal assertions; a cooked heightmap whose bytes do not hold res x res
//   samples is refused with an ERROR and the index TERRAIN_CHUNK_INVALID.
// - Without a GPU device (a headless run) the system keeps chunks, heights, bounds and errors only:
//   finalising makes no GPU object, the grid mesh is never built, so terrain_system_ready stays 0
//   and nothing is selected or drawn; heightfield views and ray casts work as usual.
// - The feature callbacks run in the renderer's frame, after the frame's ECS work; node selection
//   happens in the prepare callback for the camera last handed over by terrain_system_set_camera.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/blob_asset.h"

struct AssetSystem;

enum : u32 {
    TERRAIN_MAX_LOD_LEVELS = 15,
    TERRAIN_MAX_SPLATMAPS = 8,
    TERRAIN_MAX_LAYERS = 32,
    TERRAIN_SHADER_LAYERS = 8,        // layers the programs blend (the eight-layer path)
    TERRAIN_MAX_GRID_DIM = 254,       // (grid_dim + 1)^2 vertices must fit 16-bit indices
    TERRAIN_MAX_RESOLUTION = 16384,   // heightmap texture limit
    TERRAIN_MAX_SHADOW_CASCADES = 4,  // what "_TerrainShadowPassParams" holds
    TERRAIN_CHUNK_INVALID = 0xFFFFFFFFu,
    TERRAIN_NODE_GPU_SIZE = 48,
    TERRAIN_MATERIAL_WORDS = 146,
};

// ---------------------------------------------------------------------------------------------
// Cooked terrain assets

struct TerrainSplatmapBlob {
    BlobAssetRef texture;  // TextureBlobAsset
};

// 76 bytes with 4-byte alignment: in an array every other element's references lie off 8-byte
// boundaries, so readers copy a reference out before handing it on (terrain.cpp does).
#pragma pack(push, 4)
struct TerrainLayerBlob {
    BlobAssetRef albedo;  // TextureBlobAsset each
    BlobAssetRef normal;
    BlobAssetRef mask;
    f32 uv_scale;
};
#pragma pack(pop)

struct TerrainBlobAsset {
    BlobAssetHeader header;
    BlobAssetRef heightmap;  // TextureBlobAsset whose image data are raw 16-bit heights, width x width
    f32 world_width;
    f32 world_depth;
    f32 height_scale;  // world height of the full 16-bit range
    u32 tile_size;     // carried by the format, not read
    u32 max_lod;       // carried by the format, not read
    BlobArray splatmaps;  // TerrainSplatmapBlob
    BlobArray layers;     // TerrainLayerBlob
    f32 grass_tile_size;
    f32 grass_view_distance;
    f32 grass_density_scale;
    BlobArray grass_types;  // TerrainGrassTypeBlob
};
static_assert(sizeof(TerrainSplatmapBlob) == 24, "TerrainSplatmapBlob is 24 bytes");
static_assert(sizeof(TerrainLayerBlob) == 76, "TerrainLayerBlob is 76 bytes");
static_assert(sizeof(TerrainBlobAsset) == 160, "TerrainBlobAsset is 160 bytes");
static_assert(offsetof(TerrainLayerBlob, normal) == 24 && offsetof(TerrainLayerBlob, mask) == 48 &&
                  offsetof(TerrainLayerBlob, uv_scale) == 72,
              "TerrainLayerBlob layout");
static_assert(offsetof(TerrainBlobAsset, heightmap) == 56 && offsetof(TerrainBlobAsset, world_width) == 80 &&
                  offsetof(TerrainBlobAsset, tile_size) == 92 && offsetof(TerrainBlobAsset, splatmaps) == 100 &&
                  offsetof(TerrainBlobAsset, layers) == 116 && offsetof(TerrainBlobAsset, grass_tile_size) == 132 &&
                  offsetof(TerrainBlobAsset, grass_types) == 144,
              "TerrainBlobAsset layout");

REFLECT_DECLARE(TerrainSplatmapBlob);
REFLECT_DECLARE(TerrainLayerBlob);
REFLECT_DECLARE(TerrainBlobAsset);

// ---------------------------------------------------------------------------------------------
// System and chunks

struct TerrainSystemDesc {  // 0 means the default
    u32 grid_dim;    // quads per side of a node's grid; 32; even, at most 254
    u32 lod_levels;  // 6; 1..TERRAIN_MAX_LOD_LEVELS
    u32 max_chunks;  // initial chunk slots and chunk ranges; 16
    u32 max_draws;   // node records per frame; 4096
};

struct TerrainChunkDesc {
    const TerrainBlobAsset* asset;  // or null
    AssetSystem* assets;            // required with an asset
    const u16* heights;             // raw heights, resolution^2 row-major, when there is no asset; not copied
    u32 resolution;
    f32 size_x, size_z, height_scale;
    f32 origin_x, origin_z;  // world position of sample (0, 0)
    f32 base_height;         // world height of sample value 0
    u64 material;            // RendererMaterialHandle ("terrain_static" properties)
};

struct TerrainSplatmap {
    const void* data;
    u32 size;
    b32 srgb;
};

struct TerrainLayer {
    const void* albedo;
    u32 albedo_size;
    b32 albedo_srgb;
    f32 uv_scale;
    const void* normal;
    u32 normal_size;
    const void* mask;
    u32 mask_size;
};

// One node's u16 height bounds.
struct TerrainNodeBounds {
    u16 min, max;
};

struct TerrainChunk {
    f32 origin_x, origin_z, base, size_x, size_z, height_scale;
    u32 res;
    f32 cell_x, cell_z;
    f32 height_unit;  // height_scale * 1.52590219e-05: world height of one height step
    TerrainNodeBounds* nodes;
    u32 node_count;
    f32 level_error[TERRAIN_MAX_LOD_LEVELS];  // world units, per level
    f32* leaf_errors;                      // per leaf, lod_levels errors in height steps
    GpuBuffer node_buffer;                     // every node as a 48-byte record (shadows)
    u32 node_first[TERRAIN_MAX_LOD_LEVELS + 1];
    u32 nodes_x[TERRAIN_MAX_LOD_LEVELS];
    u32 nodes_z[TERRAIN_MAX_LOD_LEVELS];
    u32 node_span[TERRAIN_MAX_LOD_LEVELS];
    const u16* heights;
    u32 heights_size;
    TerrainSplatmap splatmaps[TERRAIN_MAX_SPLATMAPS];
    u32 splatmap_count;
    TerrainLayer layers[TERRAIN_MAX_LAYERS];
    u32 layer_count;
    GpuTexture heightmap_texture;
    GpuTexture splat_textures[TERRAIN_MAX_SPLATMAPS];
    GpuTexture albedo_textures[TERRAIN_MAX_LAYERS];
    GpuTexture normal_textures[TERRAIN_MAX_LAYERS];
    GpuTexture mask_textures[TERRAIN_MAX_LAYERS];
    u64 material;  // RendererMaterialHandle
    b32 ready;
};

// The node record: the first 48 bytes are what the GPU reads ("_TerrainDraws").
struct TerrainNodeRecord {
    f32 node_origin[2];
    f32 node_size[2];
    f32 morph_start;
    f32 morph_scale;
    f32 morph_bias;
    f32 morph_scale2;
    f32 grid_size;
    u32 zero[3];
    u32 quadrants[4];  // CPU only: 1 for each quarter this node draws, in child order
};
static_assert(sizeof(TerrainNodeRecord) == 64, "node record is 64 bytes");
static_assert(offsetof(TerrainNodeRecord, quadrants) == TERRAIN_NODE_GPU_SIZE, "GPU part is 48 bytes");

struct TerrainChunkRange {
    u32 chunk;
    u32 first;
    u32 count;
};

struct TerrainSystem {
    Allocator allocator;
    u32 grid_dim, lod_levels;
    GpuBuffer grid_vertices, grid_indices;
    u32 grid_index_count;
    u32 quadrant_first[4];
    u32 quadrant_index_count;
    b32 grid_ready;
    u32 chunk_capacity;
    u32 chunk_count;  // slots in use, emptied ones included
    u32 chunk_capacity_limit;
    TerrainChunk** chunks;  // null: empty slot
    GpuStreamBuffer draw_stream;  // 48-byte elements, "_TerrainDraws"
    TerrainNodeRecord* draws;
    u32 max_draws;
    u32 draw_count;
    TerrainChunkRange* chunk_ranges;
    u32 chunk_range_capacity, chunk_range_count, chunk_range_capacity_limit;
    GpuPipeline shadow_pipeline;
    b32 shadow_pipeline_made;
    GpuPipeline prepass_pipeline;
    b32 prepass_pipeline_made;
    b32 prepass_normals;
    GpuPipeline required_pipelines[2];
    RendererFeatureHandle feature;
    aabb bounds;
    b32 bounds_valid;
    f32 view_distance;
    f32 lod_ratio;
    Camera camera;
    f32 distance_override;
    f32 ratio_override;
    b32 camera_pending;
};

TerrainSystem* terrain_system_create(Allocator* allocator, const TerrainSystemDesc* desc);
// Makes the terrain pipelines and registers the render feature "terrain".
void terrain_system_attach_renderer(TerrainSystem* s, RendererState* r);

// Returns the chunk index, or TERRAIN_CHUNK_INVALID when a cooked heightmap is refused. The
// renderer argument is not used.
u32 terrain_chunk_create(TerrainSystem* s, RendererState* r, const TerrainChunkDesc* desc);
void terrain_chunk_remove(TerrainSystem* s, RendererState* r, u32 index);
TerrainChunk* terrain_chunk_get(TerrainSystem* s, u32 index);
TerrainHeightfield* terrain_chunk_heightfield(TerrainHeightfield* out, TerrainSystem* s, u32 index);

// Leaf building of the chunks that are not ready yet: one list of leaves over all of them (chunk by
// chunk in slot order); every lane builds its lane_range share of [0, pending).
u32 terrain_system_pending_leaves(TerrainSystem* s);
void terrain_system_build_leaves(TerrainSystem* s, u32 begin, u32 end);
void terrain_chunk_build_leaves(TerrainSystem* s, TerrainChunk* c, u32 begin, u32 end);
// The height errors (in height steps) of the samples x0..x1, z0..z1 (inclusive) when drawn at each
// level's vertex spacing, into out[0, lod_levels); the finest level's is 0. `scratch` holds
// (x1 - x0 + 1) x (z1 - z0 + 1) values: the rectangle's samples.
void terrain_leaf_lod_errors(const TerrainChunk* c, u32 lod_levels, u32 x0, u32 z0, u32 x1, u32 z1, f32* scratch, f32* out);
// The bilinear sample a GPU fetch of the heightmap would return at vertex (a, b), in height steps.
f32 terrain_chunk_sample(const TerrainChunk* c, u32 a, u32 b);

// Finalises new chunks, builds the grid mesh once, and (with a renderer) binds the grid and node
// buffers to every ready chunk's material. Runs every frame.
void terrain_system_finalize_chunks(TerrainSystem* s, RendererState* r);
void terrain_chunk_finalize(TerrainSystem* s, RendererState* r, TerrainChunk* c);
// The shared grid mesh (grid_dim x grid_dim quads in four quadrant blocks); sets grid_ready. Returns
// whether it was built (never without a GPU device).
b32 terrain_grid_mesh_build(TerrainSystem* s);
// Makes node_buffer: every node of every level as a 48-byte record (zero morph values), in node
// index order.
void terrain_chunk_upload_nodes(TerrainSystem* s, TerrainChunk* c);
b32 terrain_system_ready(const TerrainSystem* s);
void terrain_system_set_camera(TerrainSystem* s, const Camera* camera, f32 distance_override, f32 ratio_override);

u32 terrain_system_chunk_count(const TerrainSystem* s);
v2 terrain_chunk_origin(TerrainSystem* s, u32 index);
f32 terrain_chunk_base(TerrainSystem* s, u32 index);
f32 terrain_chunk_size_x(TerrainSystem* s, u32 index);
f32 terrain_chunk_size_z(TerrainSystem* s, u32 index);
f32 terrain_chunk_height_scale(TerrainSystem* s, u32 index);
GpuTexture terrain_chunk_heightmap_texture(TerrainSystem* s, u32 index);

// The built-in "terrain_static" material description (146 data words, thirteen properties), made
// on first use; copy it before changing it.
struct MaterialDesc;
const MaterialDesc* terrain_static_material_desc(void);

// Smallest t >= 0 over every chunk with heights; 0 (t untouched) on a miss.
b32 terrain_system_raycast(TerrainSystem* s, v3 origin, v3 dir, f32 max_t, f32* t);

// ---------------------------------------------------------------------------------------------
// Level of detail

struct TerrainLodParams {
    TerrainNodeRecord* draws;
    u32 draw_count, max_draws;
    u32 lod_levels;
    f32 range[TERRAIN_MAX_LOD_LEVELS];
    f32 morph_start[TERRAIN_MAX_LOD_LEVELS];
    f32 morph_end[TERRAIN_MAX_LOD_LEVELS];
};

void terrain_lod_ranges(TerrainLodParams* p, u32 lod_levels, f32 view_distance, f32 ratio);
aabb terrain_node_bounds(const TerrainChunk* c, u32 level, u32 x, u32 z);
enum { TERRAIN_SELECT_NOTHING = 1, TERRAIN_SELECT_OUT_OF_RANGE = 2, TERRAIN_SELECT_DRAWN = 3 };
// Visits one node of a ready chunk: TERRAIN_SELECT_NOTHING (outside the level's grid or the six
// planes, or nothing of it drawn), TERRAIN_SELECT_OUT_OF_RANGE (beyond the level's range: the parent
// draws this area) or TERRAIN_SELECT_DRAWN (drawn here or below). The quarters drawn here become one
// record in p->draws; records past p->max_draws are dropped.
u32 terrain_select_node(TerrainLodParams* p, const TerrainSystem* s, const TerrainChunk* c, u32 level, u32 x, u32 z, v3 camera_pos,
                        const f32 (*planes)[4]);
// Builds the node list for the stored camera (the prepare step's work); returns draw_count.
u32 terrain_select_nodes(TerrainSystem* s);

// ---------------------------------------------------------------------------------------------
// Render feature

// "_TerrainShadowPassParams"
struct TerrainShadowPassParams {
    f32 light_view_proj[4][16];
    f32 light_direction[3];
    f32 pad;
    f32 cascade_bias[4][4];
    u32 pass_info[4];
};
static_assert(sizeof(TerrainShadowPassParams) == 352, "_TerrainShadowPassParams is 352 bytes");
static_assert(offsetof(TerrainShadowPassParams, light_direction) == 256 && offsetof(TerrainShadowPassParams, cascade_bias) == 272 &&
                  offsetof(TerrainShadowPassParams, pass_info) == 336,
              "_TerrainShadowPassParams layout");

// What one shadow pass hands the terrain: the cascades' matrices, light direction and bias
// records, the pass's cascade index (-1: none) and mask, and per cascade its light-view frustum and
// the level-of-detail error, size and resolution by which the terrain picks the cascade's level.
struct TerrainShadowCascades {
    u32 count;
    i32 cascade;
    u32 mask;
    f32 view_proj[TERRAIN_MAX_SHADOW_CASCADES][16];
    f32 light_direction[3];
    f32 bias[TERRAIN_MAX_SHADOW_CASCADES][4];
    f32 planes[TERRAIN_MAX_SHADOW_CASCADES][6][4];
    f32 lod_error[TERRAIN_MAX_SHADOW_CASCADES];
    f32 size[TERRAIN_MAX_SHADOW_CASCADES];
    u32 resolution[TERRAIN_MAX_SHADOW_CASCADES];
};

// Fills "_TerrainShadowPassParams" from a pass.
void terrain_shadow_pass_params(TerrainShadowPassParams* out, const TerrainShadowCascades* pass);
// The level a cascade draws a chunk at: the first level whose error is within
// min(lod_error, 2 * size / resolution); the finest when none before it is.
u32 terrain_shadow_level(const TerrainChunk* c, u32 lod_levels, f32 lod_error, f32 size, u32 resolution);
// Walks the quadtree from the roots down to `level`, calling `draw` with the packed id
// cascade | (node << 4) of every node at that level inside the cascade's frustum.
typedef void (*TerrainShadowDrawFn)(u32 id, void* user);
u32 terrain_shadow_visit(const TerrainChunk* c, u32 cascade, u32 level, const f32 (*planes)[4], TerrainShadowDrawFn draw, void* user);
// Issues the draws of node records [first, first + count): push constant and first instance = the
// record index; one whole-grid draw when all four quarters are flagged, else one per quarter.
void terrain_draw_records(const TerrainSystem* s, u32 first, u32 count);

// The shadow pass over every ready chunk (the SHADOW record callback's work).
void terrain_record_shadow_pass(TerrainSystem* s, RendererState* r, const TerrainShadowCascades* pass);

void terrain_feature_prepare(RendererState* r, const RendererPrepareInfo* info, void* system);
void terrain_feature_quality(RendererState* r, u32 level, void* system);
void terrain_record_opaque(RendererState* r, const RendererRecordContext* context, void* system);
void terrain_record_depth_prepass(RendererState* r, const RendererRecordContext* context, void* system);
void terrain_record_shadow(RendererState* r, const RendererRecordContext* context, void* system);
