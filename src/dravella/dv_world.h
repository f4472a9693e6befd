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
// terrain generator and world texture records, whose layouts arrive with the terrain.
//
// Rules for callers: main lane only, outside ECS flushes.
#pragma once
#include "engine/ecs/ecs_entity.h"
#include "lib/dyn_array.h"
#include "lib/math_types.h"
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

// Sizes of the world records whose layouts come with the terrain generator, the heightfield and
// the world textures; dv_world_init creates them zeroed.
enum {
    DV_HEIGHTFIELD_SIZE = 88,
    DV_TERRAIN_GEN_SIZE = 496,
    DV_WORLD_TEXTURES_SIZE = 40,
};

// Game init, main lane, once: creates (or finds) `DvTrack`, `DvHeightfield`, `DvTerrainGen`,
// `DvWorldTextures`, `DvWorldLoad` (stage 0) and `DvWorldState` (with its config allocator), and
// registers `DvTrackConfig` and `DvTerrainConfig` with that allocator and their destructors.
void dv_world_init(EcsWorld* w);
