// Grass kinds: the meshes a grass field scatters over its visible tiles. A kind is added from raw
// geometry, from a cooked submesh or as a generated crossed-quad billboard; its vertices are packed
// to 8 bytes (10-bit positions in the kind's box, half-float uvs) and it owns its GPU objects
// (vertex, index, instance and draw-args buffers and a tile stream). Each frame a kind gets its
// tile list and instance budget from the field's visible tiles, its material, a GPU scatter that
// writes its instances and their count (no CPU readback), and one indexed indirect draw in the
// opaque pass of the "grass" renderer feature.
//
// Rules for callers: kinds are added and freed one at a time by the thread that owns the system.
// A field's kind table is made once, at the capacity the field was created with, and never moves;
// adding past it is fatal. An albedo load still pending when its field is destroyed finds the kind
// gone (a generation-checked reference) and does nothing.
#pragma once
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/terrain/grass_system.h"

struct AssetSystem;
struct AssetReadyInfo;
struct MaterialBlobAsset;
struct SubMeshBlobAsset;
struct GrassScatterParams;
struct GpuComputePipelineDesc;
struct RendererPrepareInfo;
struct MaterialDesc;
struct RendererRecordContext;
typedef u64 RendererMaterialHandle;

enum {
    GRASS_KIND_RECORD_SIZE = 1016,
    GRASS_KIND_TABLE_SMALL_BYTES = 4096,
    GRASS_KIND_DEFAULT_CAPACITY = 8,
    GRASS_MAX_INSTANCES_PER_KIND = 1048576,
    GRASS_TILE_RECORD_SIZE = 32,
    GRASS_INSTANCE_SIZE = 16,
    GRASS_DRAW_ARGS_SIZE = 20,
};
enum : u32 { GRASS_KIND_NONE = 0xFFFFFFFFu };  // a cooked submesh that did not decode

// Pending albedo load: what the ready callback re-resolves.
struct GrassKindRef {
    GrassSystem* system;
    u32 field_index;
    u32 field_generation;
    u32 kind_index;
};

struct GrassMeshKindFields {
    GpuBuffer vertex_buffer;
    GpuBuffer index_buffer;
    u32 index_count;
    v3 pos_min;
    v3 pos_extent;
    GpuTexture albedo_texture;
    AssetSystem* asset_system;
    const MaterialBlobAsset* material_asset;
    f32 alpha_cutoff;
    f32 wind_response;
    v3 root_color;
    v3 tip_color;
    u32 instances_per_tile_max;
    u32 instances_per_tile_min;
    f32 scale_min, scale_max;
    f32 max_view_distance, min_view_distance, density_falloff;
    GpuTexture density_map;
    u32 density_channel;
    v3 density_min, density_max;
    u32 far_lod;
    f32 clump_scale, clump_facing, clump_pull, clump_scale_var;
    GpuStreamBuffer tile_stream;
    GpuBuffer instance_buffer;
    GpuBuffer draw_args_buffer;
    u32 instance_capacity;
    u32 tile_capacity;
    // per frame
    u32 instance_budget;
    u32 tile_count;
    RendererMaterialHandle material;
    u32 material_buffers_bound;
    u32 material_params_set;
    u32 material_owned;
    char* profile_zone;
    f32 bound_radius;
    f32 cull_margin;
    GrassKindRef* pending_load;  // the albedo load's reference while it is pending
};

// One entry of a field's kind table: the fields padded to the record size the table is sized by.
struct GrassMeshKind : GrassMeshKindFields {
    u8 reserved[GRASS_KIND_RECORD_SIZE - sizeof(GrassMeshKindFields)];
};
static_assert(sizeof(GrassMeshKind) == GRASS_KIND_RECORD_SIZE, "a grass kind record is 1016 bytes");

// The fields every way of adding a kind shares.
struct GrassKindProps {
    const MaterialBlobAsset* material;
    const char* albedo_texture_path;
    f32 alpha_cutoff;   // not above 0: 0.5
    f32 wind_response;
    v3 root_color;      // zero: (1, 1, 1)
    v3 tip_color;       // zero: (1, 1, 1)
    u32 instances_per_tile_max;  // 0: 256
    u32 instances_per_tile_min;  // 0: max / 4; at most max
    f32 scale_min;      // not above 0: 0.8
    f32 scale_max;      // not above 0: 1.2
    f32 max_view_distance;  // not above 0: 1e9
    f32 min_view_distance;
    f32 density_falloff;    // not above 0: 1
    GpuTexture density_map;
    u32 density_channel;
    v3 density_min, density_max;
    u32 far_lod;
    f32 clump_scale, clump_facing, clump_pull, clump_scale_var;
    f32 cull_margin;    // below 0: 0
};

struct GrassMeshKindDesc {
    const v3* positions;
    const v2* uvs;
    u32 vertex_count;
    const u16* indices;
    u32 index_count;
    v3 pos_min;
    v3 pos_extent;  // components below 1e-6 become 1e-6
    GrassKindProps props;
};

struct GrassSubmeshKindDesc {
    const SubMeshBlobAsset* submesh;
    GrassKindProps props;
};

struct GrassBillboardKindDesc {
    f32 width;   // not above 0: derived
    f32 height;  // not above 0: derived
    const SubMeshBlobAsset* submesh;  // or null: the box giving the default size
    v2 uv_min;
    v2 uv_extent;  // used when both components are above 0
    GrassKindProps props;
};

u32 grass_add_mesh_kind(GrassSystem* s, u32 field_index, AssetSystem* assets, const GrassMeshKindDesc* desc);
// GRASS_KIND_NONE, after an error, when the cooked submesh does not decode.
u32 grass_add_submesh_kind(GrassSystem* s, u32 field_index, AssetSystem* assets, const GrassSubmeshKindDesc* desc);
u32 grass_add_billboard_kind(GrassSystem* s, u32 field_index, AssetSystem* assets, const GrassBillboardKindDesc* desc);
void grass_mesh_kinds_init(GrassSystem* s, GrassField* f);
void grass_mesh_gpu_init(GrassSystem* s);
void grass_mesh_kinds_free(GrassSystem* s, GrassField* f);
// The ready callback of a kind's albedo load: its user pointer is the load's GrassKindRef (taken
// from the system's allocator and freed here). A kind whose field was destroyed since is left alone.
void grass_kind_albedo_ready(const AssetReadyInfo* info);

// Packing of the 8-byte grass vertex: word 0 holds 10-bit x, y and z in the box, word 1 the two
// half-float uv components.
u32 grass_pack_position(v3 p, v3 pos_min, v3 pos_extent);
u16 grass_half(f32 value);  // sign kept, flushed below 2^-14, infinity from 2^16, NaN to 0x7E00

// Per-kind tile lists and instance budgets from the field's visible tiles.
void grass_kind_build_tiles(GrassSystem* s, u32 field_index);

// GPU scatter. The "_Params" block of one kind's dispatch; the static description of the scatter
// pipeline; one kind's recorded scatter (tile flush, draw-args reset, dispatch of one group per tile
// record, barriers); and the feature's prepare callback, which records every kind's scatter once
// per prepared frame and clears the prepared flag. On the GPU stand-in the scatter pipeline runs
// the program's reference (grass_scatter_ref.h), registered by grass_mesh_gpu_init.
GrassScatterParams grass_kind_scatter_params(GrassSystem* s, u32 field_index, u32 kind_index);
void grass_scatter_pipeline_desc(GpuComputePipelineDesc* out);
void grass_kind_scatter(GrassSystem* s, u32 field_index, u32 kind_index);
void grass_gpu_prepare(RendererState* renderer, const RendererPrepareInfo* info, void* user);

// Materials. The built-in "grass_terrain" description (kinds with an albedo texture and no material
// asset); a kind's material made on the first frame it can be (from its asset, or from the
// built-in description once the albedo texture has loaded), then its buffers and parameters bound
// once for the kind's life.
const MaterialDesc* grass_terrain_material_desc(void);
void grass_kind_update_material(GrassSystem* s, u32 field_index, u32 kind_index, RendererState* r);

// The HDR_OPAQUE record callback: per kind with a budget and bound material buffers, the kind's
// material bound for the pass, its 16-bit index buffer and one indexed indirect draw from its
// draw-args buffer at offset 0.
void grass_draw(RendererState* r, const RendererRecordContext* context, void* user);
// Registers the "grass" renderer feature (order -1000000, every layer): grass_draw in HDR_OPAQUE,
// grass_gpu_prepare as its prepare callback and the system's quality as its quality callback; the
// handle is kept in the system.
RendererFeatureHandle grass_feature_add(GrassSystem* s, RendererState* r);
