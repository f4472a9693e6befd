// The grass renderer's system: one GrassSystem per world (the ECS resource "GrassSystem") holding
// grass fields. A field covers one terrain with up to eight camera-centred rings of square tiles;
// every frame grass_system_prepare moves each ring's grid in whole tile steps with the camera and
// keeps, per field, the tiles that overlap a ring's annulus and the camera frustum. The field's
// grass kinds (grass_mesh.h) turn that list into instances.
//
// Rules for callers: one thread at a time (the ECS systems holding "GrassSystem" read-write and
// the renderer's frame after them). A field's index is its public id and stays stable for its
// life; a destroyed field's slot is reused by the next field created. Every record comes from the
// allocator given at creation.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct Camera;
struct RendererState;
struct GrassMeshKind;
struct Arena;
typedef u32 RendererFeatureHandle;

enum {
    GRASS_MAX_RINGS = 8,
    GRASS_DEFAULT_FIELD_CAPACITY = 4,
    GRASS_DEFAULT_MAX_VISIBLE_TILES = 4096,
};

struct GrassSystemDesc {
    u32 field_capacity;               // 0: 4
    u32 max_visible_tiles_per_frame;  // 0: 4096
};

struct GrassRingDesc {
    f32 tile_size;     // not above 0: 7
    f32 inner_radius;  // tiles wholly inside are not selected
    f32 outer_radius;  // not above 0: 100; must exceed inner_radius
};

struct GrassFieldDesc {
    GrassRingDesc rings[GRASS_MAX_RINGS];
    u32 ring_count;  // 0: 1; more than 8 is fatal
    GpuTexture heightmap;
    v3 bounds_min;
    v3 bounds_max;   // an empty box (max.x not above min.x) becomes (-10000, 0, -10000)..(10000, 0, 10000)
    f32 height_scale;
    f32 cull_min_y;
    f32 cull_max_y;  // not above cull_min_y: cull_min_y + 4
    u32 mesh_kind_capacity;  // 0: 8
};

struct GrassVisibleTile {
    f32 x, z;  // minimum corner
    f32 tile_size;
    f32 dist_sq;  // squared horizontal distance from the camera to the tile's centre
};
static_assert(sizeof(GrassVisibleTile) == 16, "GrassVisibleTile is 16 bytes");

struct GrassRing {
    f32 tile_size;
    f32 inner_radius;
    f32 outer_radius;
    u32 tiles_per_side;
    u32 tile_count;
    f32* offsets;    // tile_count (x, z) pairs: corners relative to the anchor, row by row
    f32* positions;  // tile_count (x, z) pairs: world corners for the current anchor
    i32 anchor_x;
    i32 anchor_z;
    u32 valid;
};

struct GrassField {
    u32 ring_count;
    GrassRing rings[GRASS_MAX_RINGS];
    GrassFieldDesc desc;  // after defaults
    GrassVisibleTile* visible;
    u32 visible_capacity;  // the sum of the rings' tile counts
    u32 visible_count;
    u32 generation;        // the slot's generation when this field was made
    u32 overflow_warned;   // the selection limit was logged once
    GrassMeshKind* mesh_kinds;
    u32 mesh_kind_capacity;
    u32 mesh_kind_count;
    Arena* mesh_kind_arena;  // null when the table came from the system's allocator
    GpuTexture* owned_textures;  // textures the field's kinds read (density maps), destroyed with it
    u32 owned_texture_count;
};

struct GrassHeightSource {
    GpuTexture heightmap;  // the field's, or the system's zero default
    v2 origin;             // (bounds_min.x, bounds_min.z)
    v2 size;               // bounds extent in x and z
    f32 height_scale;      // 0 when the field has no heightmap
    f32 height_base;       // bounds_min.y
};

struct GrassSystem {
    Allocator allocator;
    u32 field_capacity;
    u32 field_count;
    GrassField** fields;
    u32* field_generations;  // per slot: bumped whenever a field leaves the slot
    u32 max_visible_tiles_per_frame;
    GpuComputePipeline scatter_pipeline;
    u32 gpu_initialized;
    GpuTexture default_density;  // 1 x 1 white
    GpuTexture default_height;   // 1 x 1 zero
    f32 density_scale;
    f32 distance_scale;
    RendererFeatureHandle feature;
    RendererState* renderer;
    f32 frustum[6][4];
    u32 prepared;
};

struct GrassQualityScales {
    f32 density_scale;
    f32 distance_scale;
};

GrassSystem* grass_system_create(Allocator* allocator, const GrassSystemDesc* desc);  // desc may be null
u32 grass_field_create(GrassSystem* s, const GrassFieldDesc* desc);
void grass_field_destroy(GrassSystem* s, u32 index);
GrassField* grass_field_get(GrassSystem* s, u32 index);
// Hands a texture to the field: grass_field_destroy destroys it after the field's kinds.
void grass_field_keep_texture(GrassSystem* s, u32 index, GpuTexture texture);
GrassHeightSource grass_field_height_source(GrassSystem* s, u32 index);
void grass_system_prepare(GrassSystem* s, RendererState* renderer, const Camera* camera);
void grass_system_set_quality(GrassSystem* s, u32 level);
GrassQualityScales grass_system_quality_scales(const GrassSystem* s);
b32 grass_tile_in_frustum(f32 x, f32 z, f32 tile_size, f32 min_y, f32 max_y, const f32 planes[6][4]);

// The selection of one field's visible tiles for a camera position and frustum (step 2 of the
// per-frame preparation, without moving the rings).
void grass_field_select_tiles(GrassSystem* s, GrassField* f, v3 camera_pos, const f32 planes[6][4]);
