// World: the terrain configuration of a circuit and the world build's singletons.
//
// `DvTerrainConfig` sits on the track entity beside `DvTrackConfig` (dv_circuits.h); track
// selection fills it, the track editor edits it, and a world build copies it and hands the copy to
// the terrain generator. Its arrays (plateaus, each plateau's polygon, buttes) belong to the
// component's allocator while they live in the component; copies made with
// dv_terrain_config_copy belong to nobody and go with the arena behind the allocator they came
// from.
//
// The world build keeps its state in singletons that dv_world_init creates on the main lane at
// game init: `DvWorldLoad` (progress, the track entity, rebuild requests), `DvWorldState` (memory
// and render objects of the build), `DvTrack` (the built track, dv_track.h), and the heightfield,
// terrain generator (dv_world_terrain.h) and world texture records.
//
// Rules for callers: main lane only, outside ECS flushes.
#pragma once
#include "engine/ecs/ecs_entity.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/dyn_array.h"
#include "lib/math_types.h"
#include "lib/noise.h"
#include "lib/vec_math.h"
#include "lib/reflect.h"

struct DvTerrainPlateau {
    f32 height;     // top height
    f32 apron;      // width of the apron outside the outline
    f32 cliff;      // depth inside the outline over which the cliff rises
    f32 top_noise;  // amplitude of the noise on the top
    DynArray polygon;  // v2 outline (x, z), at least 3 points
};
static_assert(sizeof(DvTerrainPlateau) == 48, "DvTerrainPlateau is 48 bytes");

struct DvTerrainButte {
    f32 x, z;  // centre
    f32 radius;
    f32 height;
    f32 apron;
    f32 cliff;
};
static_assert(sizeof(DvTerrainButte) == 24, "DvTerrainButte is 24 bytes");

struct DvTerrainConfig {
    u32 seed;  // the three noise tables use seed, seed + 101 and seed + 202
    f32 size;  // side of the playable square, metres (whole cells)
    f32 cell;  // playable grid spacing, metres
    f32 center_x, center_z;
    f32 band;  // how far from a road the road shapes the terrain
    f32 floor_height;
    f32 dunes_amplitude, dunes_scale;
    f32 warp_amplitude, warp_scale;
    f32 terrace_step, terrace_sharpness, terrace_strength;
    f32 rock_detail;
    f32 floor_noise;
    f32 section_gap;    // lap-distance separation of another stretch of road
    f32 section_blend;  // distance over which nearby stretches blend their carvings
    f32 shoulder;
    f32 crown;
    f32 berm_height, berm_offset, berm_width;
    f32 ledge;  // 0 for none
    DynArray plateaus;  // DvTerrainPlateau
    DynArray buttes;    // DvTerrainButte
    b32 far_mesas;
    f32 far_inner_radius;
    f32 far_scale;
    f32 far_threshold;
    f32 far_height;
    f32 backdrop_extent;  // half side of the backdrop square, above size / 2
    f32 backdrop_cell;
};
static_assert(sizeof(DvTerrainConfig) == 192, "DvTerrainConfig is 192 bytes");

REFLECT_DECLARE(DvTerrainPlateau);
REFLECT_DECLARE(DvTerrainButte);
REFLECT_DECLARE(DvTerrainConfig);

// Deep copy: the record, then fresh copies (alignment 16, not zeroed) of the plateaus, each
// plateau's polygon and the buttes from `a`, each exactly as long as its source and owned by no one.
void dv_terrain_config_copy(DvTerrainConfig* dst, const DvTerrainConfig* src, Allocator* a);
// The component destructor: frees through the component's allocator only the storage that
// allocator owns, and leaves every array cleared.
void dv_terrain_config_free(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* world);

// Build progress, read by the loading screen, the race flow, track selection and the world's
// consumers. `track_entity` names the entity that carries both configuration components.
struct DvWorldLoad {
    u32 stage;            // 0 to 6
    f32 progress;         // 0 to 1
    const char* message;  // the stage's text
    u32 ready;            // 1 once the terrain is built and collidable
    u32 build_count;      // builds started since start-up
    u32 request_serial;   // raised each time the track entity's configuration changes
    EcsEntity track_entity;
    u32 hold;     // non-zero while the track editor is open: changes wait
    u32 rebuild;  // 1 asked, 2 builds in this frame's stage step
};
static_assert(sizeof(DvWorldLoad) == 48 && offsetof(DvWorldLoad, track_entity) == 32, "DvWorldLoad is 48 bytes");

struct Arena;
struct EcsIter;

// Memory and render objects of the world build. The configuration components' arrays belong to
// `config_allocator`, which the world owns (it must not move: the components keep its address).
struct DvWorldState {
    Arena* world_arena;        // persistent; reset at every rebuild
    Allocator world_allocator;  // the built track's arrays, the terrain configuration copy, the grids
    Arena* build_arena;         // one build's work grids; none between builds
    Allocator build_allocator;
    Allocator config_allocator;
    u32 built_serial;  // request_serial taken by the last build start
    u64 material_assets[5];  // AssetHandle: base, desert, ice, jungle, volcanic
    u64 terrain_material;    // RendererMaterialHandle
    u64 backdrop_material;   // RendererMaterialHandle
    u32 feature;             // the "dv_world" render feature
    u8 uniforms[224];        // the "_DvWorld" uniform block
    i32 uniform_preset;
    u32 uniform_world;
    i32 debug_lighting;  // last switch pushed to the materials; -1 at start
    EcsEntity terrain_entity;
    EcsEntity backdrop_entity;
    EcsEntity terrain_ready_entity;
    void* row_context[3];  // DvTerrainGen, DvTrack, DvHeightfield
};
static_assert(sizeof(DvWorldState) == 584, "DvWorldState is 584 bytes");

// Sizes of the world records that dv_world_init creates zeroed: the heightfield and the terrain
// generator below are pinned to them; the world textures' layout comes with the textures.
enum {
    DV_HEIGHTFIELD_SIZE = 88,
    DV_TERRAIN_GEN_SIZE = 496,
    DV_WORLD_TEXTURES_SIZE = 40,
};

// The playable terrain of the current world: a square grid of dimension x dimension points,
// point (i, j) at (origin_x + i * cell, origin_z + j * cell), grids stored row after row. The two
// float grids (world arena) are filled by the road field; the terrain view and `ready` are set
// once the Terrain mesh is built and collidable. Zeroed at every teardown: readers must expect a
// zeroed record (no grids, cells 0) at any time between builds (dv_world_terrain.h).
struct DvHeightfield {
    f32 cell;
    u32 cells;      // rnd(size / cell)
    u32 dimension;  // cells + 1
    f32 extent;     // cells * cell
    f32 origin_x, origin_z;
    TerrainHeightfield terrain;  // valid once ready
    f32* road_distance;  // metres to the nearest route point, capped at 255
    f32* lap_distance;   // lap distance of that route point
    f32 road_half_width;
    u32 ready;
};
static_assert(sizeof(DvHeightfield) == DV_HEIGHTFIELD_SIZE && offsetof(DvHeightfield, terrain) == 24 &&
                  offsetof(DvHeightfield, road_distance) == 64 && offsetof(DvHeightfield, ready) == 84,
              "DvHeightfield is 88 bytes");

// Per-lane slots of the world textures' noise minima and maxima: one per lane (lanes are at most 64).
enum { DV_NOISE_RANGE_SLOTS = 64, DV_NOISE_RANGE_FLOATS = 16 };

// The terrain generator of one build: a copy of the configuration, the noise tables, the route
// fields that stamping fills per playable grid point, the backdrop grid and strip, and the world
// textures' work buffers. Everything behind a pointer lives in the build arena; the whole record
// is zeroed at teardown and one frame after the world is ready.
struct DvTerrainGen {
    DvTerrainConfig config;  // scalars and array headers of the build's configuration copy
    u32 make_textures;
    NoisePerm perm[3];      // P1, P2, P3: seed, seed + 101, seed + 202
    f64* plateau_boxes;     // per plateau (at least one record): min x, max x, min z, max z
    f32* section_floor;     // per track sample
    f32* section_wall;
    f32* section_fill;
    f32* near_d2;           // squared distance to the nearest route point; 1e12 until stamped
    f32* near_lap;
    f32* near_side;         // signed offset along that route point's side vector
    f32* second_d2;         // nearest point of another stretch of road; 1e12 until stamped
    f32* second_lap;
    f32* second_side;
    u8* near_route;         // 0 main road, r shortcut r
    u8* second_route;
    f32 backdrop_cell;
    u32 backdrop_cells;
    u32 backdrop_dimension;
    f32 backdrop_extent;
    f32 backdrop_origin_x, backdrop_origin_z;
    f32* strip;             // strip_count values per playable row
    u32 strip_first;        // first backdrop column and row inside the playable square
    u32 strip_count;
    f32* noise_ranges;      // DV_NOISE_RANGE_SLOTS slots of 16: 3D min[4], max[4], 2D min[4], max[4]
    u16* road_distance16;   // the road distance as half floats
    NoisePerm noise3d_perm[3];
    NoisePerm noise2d_perm[3];
    u32 cells3d;            // period of the 3D cellular noise
    f32* points3d;          // cells3d^3 * 3 feature-point offsets
    u32 cells2d;
    f32* points2d;          // cells2d^3 * 3
    f32* planes3d;          // 4 channel planes of 64^3
    f32* planes2d;          // 4 channel planes of 256^2
    u8* texels3d;           // 64^3 RGBA8
    u8* texels2d;           // 256^2 RGBA8 and its mips
    u32 mip_count2d;
    u32 stamp_cursor;       // next block of rows the stamping hands out (in what was tail padding)
};
static_assert(sizeof(DvTerrainGen) == DV_TERRAIN_GEN_SIZE && offsetof(DvTerrainGen, make_textures) == 192 &&
                  offsetof(DvTerrainGen, backdrop_cell) == 320 && offsetof(DvTerrainGen, mip_count2d) == 488 &&
                  offsetof(DvTerrainGen, stamp_cursor) == 492,
              "DvTerrainGen is 496 bytes");

// Game init, main lane, once: the world arena, the terrain module, the five terrain material
// requests, the "dv_world" render feature with its uniform block; creates (or finds) `DvTrack`,
// `DvHeightfield`, `DvTerrainGen`, `DvWorldTextures`, `DvWorldLoad` (stage 0) and `DvWorldState`
// (with its config allocator), and registers `DvTrackConfig` and `DvTerrainConfig` with that
// allocator and their destructors.
void dv_world_init(EcsWorld* w);

// The world build's stages:
// 0 before the first build; 1 route stamping; 2 road field (and the noise on the first build);
// 3 noise packing; 4 waiting for the terrain materials, then the mesh requests; 5 the engine builds
// the Terrain and Backdrop; 6 built and collidable. Stages 1 to 3 last one frame each.
//
// The stage step, main lane, at the start of every game frame (after track selection): starts a
// build on an explicit rebuild (second frame after the request) or a changed configuration (unless
// `hold`), requests the meshes once the materials have settled, and frees the build's memory one
// frame after the world is ready. A material asset that fails logs one ERROR naming its path and
// is not waited for; when it is the world's own, both meshes take the engine's static terrain
// material.
void dv_world_update(EcsWorld* w);
// Every lane, every game frame: the main lane registers (once per world) and queues the world's
// systems for the current stage; every lane makes the terrain module's schedule call.
void dv_world_schedule(EcsWorld* w);
// Sets `stage`, `progress` and `message` from the stage table (stages above 5 take the last row).
void dv_world_set_stage(DvWorldLoad* load, u32 stage);

// The world's systems (registered by dv_world_schedule).
void dv_world_config_system(EcsIter* it);
void dv_world_stamp_system(EcsIter* it);
void dv_world_road_system(EcsIter* it);
void dv_world_noise3d_system(EcsIter* it);
void dv_world_noise2d_system(EcsIter* it);
void dv_world_pack_system(EcsIter* it);
void dv_world_stage_system(EcsIter* it);
void dv_world_ready_system(EcsIter* it);
