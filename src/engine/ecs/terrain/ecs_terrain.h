// The terrain module: terrains as ECS entities. A terrain is an entity with an `EcsTerrain` and one
// chunk of the terrain renderer (`TerrainSystem`, a resource made by ecs_terrain_init with or
// without a renderer and a GPU device; it becomes a render feature only with a renderer). Without a
// GPU device (a headless run) the chunks live on the CPU side only: every terrain, from a scene or
// from code, still gets its heightfield view and, when asked, its collider, and nothing touches the
// GPU. A terrain comes into being two ways:
// - from a scene: an entity with an `EcsTerrainRef` (a cooked `TerrainBlobAsset`) and a
//   `WorldTransform` becomes a terrain once its asset is ready ("resolve_terrain_refs_system");
// - from code: ecs_terrain_create_heightfield creates the entity at once and queues a build whose
//   heights a caller's row function generates. Five systems spread the build over the lanes: start
//   (waits for an `after` terrain and takes its view), generate (rows by lane_range), advance, pack
//   (16-bit heights, and the collider's i16 heights) and finish (the chunk, its heightfield view
//   and, when asked, a static heightfield collider: `ColliderBody` of type Terrain, `StaticBody`,
//   `WorldTransform`). A build normally completes in the frame it starts; a build `after` another
//   one starts in the frame after that one finishes.
// New chunks get their leaves on every lane and are finalised in the same frame; the draw system
// hands every `Camera` to the terrain renderer. The grass renderer (`GrassSystem`, made beside the
// terrain renderer) and the grass module's three systems (ecs_grass.h) come with the module.
//
// Rules for callers:
// - ecs_terrain_init once per world on the main thread, after the renderer (when there is one);
//   ecs_terrain_register_systems every frame on the main thread before the flush (it does nothing
//   on other threads).
// - ecs_terrain_create_heightfield on the main thread outside the flush; at most 8 builds pending.
//   The generate function runs on several lanes at once for different rows: it writes only its row.
// - A terrain's heights live in its own arena (or, from a scene, in its resident asset), destroyed
//   with its `EcsTerrain` together with its chunk: the view from ecs_terrain_heightfield stays
//   valid while the component exists. ecs_world_destroy gives back the terrains' arenas and the
//   pending builds' scratch arenas; the renderers' GPU objects stay for the renderer's shutdown.
// - A terrain draws with the caller's material, or (scene terrains, and builds given none) with a
//   "terrain_static" material the module makes and releases with the terrain (`owns_material`).
// - A scene terrain whose asset failed or whose chunk was refused gets an `EcsTerrain` with chunk
//   -1 and built 0 (logged once) and is not tried again.
// - Systems that write the collider components record them in the lane's command buffer: they
//   exist once the flush that finished the build has applied its commands.
#pragma once
#include "engine/ecs/ecs_schedule.h"
#include "engine/physics/physics_shapes.h"
#include "engine/rendering/terrain/terrain.h"
#include "engine/rendering/terrain/terrain_heightfield.h"

struct Arena;
struct RendererState;

enum {
    ECS_TERRAIN_MAX_BUILDS = 8,
    ECS_TERRAIN_MAX_LANES = 64,
    ECS_TERRAIN_MAX_RESOLUTION = 16384,  // the GPU texture limit of a heightmap
    ECS_TERRAIN_ALLOC_RESERVE = 16 * 1024 * 1024,
    ECS_TERRAIN_SYSTEM_COUNT = 9,
    ECS_TERRAIN_GRID_DIM = 32,
    ECS_TERRAIN_LOD_LEVELS = 6,
    ECS_TERRAIN_MAX_CHUNKS = 16,
    ECS_TERRAIN_MAX_DRAWS = 4096,
    ECS_TERRAIN_GRASS_FIELDS = 16,      // the grass renderer's field table
    ECS_TERRAIN_GRASS_MAX_TILES = 20000,  // tiles one grass field may select in a frame
};

// A scene's reference to a cooked terrain (36 bytes, 4-byte aligned as it lies in cooked scenes).
#pragma pack(push, 4)
struct EcsTerrainRef {
    BlobAssetRef terrain;  // TerrainBlobAsset
    u32 grid_dim;          // 0 or 32; other values are warned about, the renderer's own is used
    u32 lod_levels;        // 0 or 6, likewise
    b32 collider;          // attach a static heightfield collider
};
#pragma pack(pop)
static_assert(sizeof(EcsTerrainRef) == 36 && alignof(EcsTerrainRef) == 4 && offsetof(EcsTerrainRef, grid_dim) == 24,
              "EcsTerrainRef is 36 bytes");
REFLECT_DECLARE(EcsTerrainRef);
enum { ECS_TERRAIN_TYPE_COUNT = 1 };
extern const TypeDesc* const ecs_terrain_type_list[ECS_TERRAIN_TYPE_COUNT];

// A renderer material handle (64 bits, generation in the high word; 0 = none) kept at 4-byte
// alignment inside `EcsTerrain`, so that the component stays 72 bytes.
typedef u64 EcsTerrainMaterialWord __attribute__((aligned(4)));

struct EcsTerrain {
    i32 chunk;  // the terrain renderer's chunk, -1 while there is none
    EcsTerrainMaterialWord material;
    b32 owns_material;  // the module made `material` and releases it with the terrain
    b32 built;          // `heightfield` is valid
    b32 collidable;     // the static collider is attached
    TerrainHeightfield heightfield;
    Arena* arena;  // packed heights, collider heights and the collider's blocks; null when none
};
static_assert(sizeof(EcsTerrain) == 72 && alignof(EcsTerrain) == 8, "EcsTerrain is 72 bytes");
static_assert(offsetof(EcsTerrain, material) == 4 && offsetof(EcsTerrain, heightfield) == 24 &&
                  offsetof(EcsTerrain, arena) == 64,
              "EcsTerrain layout");

// Writes `resolution` world heights of row `row` (z = origin_z + row * size_z / (resolution - 1));
// `after` is the view of the build's `after` terrain, or null.
typedef void (*EcsTerrainGenerateFn)(void* user, u32 row, f32* out, const TerrainHeightfield* after);

struct EcsTerrainHeightfieldDesc {
    f32 origin_x, origin_z;  // world position of sample (0, 0)
    f32 size_x, size_z;      // world extent, both positive
    u32 resolution;          // samples per side, 3 to 16384
    f32 height_min, height_max;  // packing range when min < max; otherwise taken from the heights
    u64 material;            // renderer material; generation 0 = the module makes one
    EcsTerrainGenerateFn generate;
    void* user;
    EcsEntity after;  // a terrain to build first, whose view `generate` receives; 0 = none
    b32 collider;     // attach a static heightfield collider
    PhysicsFilter filter;
    const char* name;  // an `EntityName` (63 characters kept), or null
};
static_assert(sizeof(EcsTerrainHeightfieldDesc) == 88, "EcsTerrainHeightfieldDesc is 88 bytes");

enum EcsTerrainBuildState { ECS_TERRAIN_BUILD_QUEUED = 0, ECS_TERRAIN_BUILD_GENERATING = 1, ECS_TERRAIN_BUILD_GENERATED = 2 };

struct EcsTerrainBuild {
    u64 entity;
    EcsTerrainHeightfieldDesc desc;
    u32 state;  // EcsTerrainBuildState
    b32 has_after;
    TerrainHeightfield after_view;  // copied when the build starts
    Arena* scratch;                 // the float rows; destroyed with the build
    f32* rows;                      // resolution x resolution, row-major, in scratch
    u16* packed;                    // in the terrain's arena
    i16* collider_heights;          // in the terrain's arena; null without a collider
    f32 lane_min[ECS_TERRAIN_MAX_LANES];
    f32 lane_max[ECS_TERRAIN_MAX_LANES];
};
static_assert(sizeof(EcsTerrainBuild) == 688 && offsetof(EcsTerrainBuild, state) == 96 &&
                  offsetof(EcsTerrainBuild, after_view) == 104 && offsetof(EcsTerrainBuild, lane_min) == 176,
              "EcsTerrainBuild layout");

// The resource of pending builds: slots 0 .. count - 1 in use; removal moves the last into the gap.
struct EcsTerrainWork {
    EcsTerrainBuild builds[ECS_TERRAIN_MAX_BUILDS];
    u32 count;
};
static_assert(sizeof(EcsTerrainWork) == 5512 && alignof(EcsTerrainWork) == 8, "EcsTerrainWork is 5,512 bytes");

// The resource "EcsTerrainAlloc": an allocator owned by the resource over a 16 MiB arena.
struct EcsTerrainAlloc {
    Allocator allocator;
};
static_assert(sizeof(EcsTerrainAlloc) == 72, "EcsTerrainAlloc is 72 bytes");

struct EcsTerrainRange {
    f32 base;   // world height of packed 0
    f32 range;  // world height of the full 16-bit span
};

// The nearest single-precision values to 1/32767 and 16384/32767 (the collider's height step and
// the lift that puts collider height -16384 at the terrain's base).
static constexpr f32 kEcsTerrainColliderStep = 3.05185094e-05f;
static constexpr f32 kEcsTerrainColliderLift = 0.50001526f;

void ecs_terrain_init(EcsWorld* w);
void ecs_terrain_register_systems(EcsWorld* w);
EcsEntity ecs_terrain_create_heightfield(EcsWorld* w, const EcsTerrainHeightfieldDesc* desc);

EcsTerrainRange ecs_terrain_build_range(const EcsTerrainBuild* build);
void ecs_terrain_build_remove(EcsTerrainWork* work, u32 index);

// A new material from the built-in "terrain_static" description, in the variant the renderer
// draws with (temporal upscaling, else the G-buffer, else forward); 0 without a renderer. The
// caller owns it and releases it with renderer_release_material.
u64 ecs_terrain_static_material(RendererState* r);

// Attaches the static collider of a built terrain whose view has res x res samples; `heights` are
// res x res collider heights. Records `ColliderBody`, `StaticBody` and `WorldTransform` and sets
// `collidable`.
void ecs_terrain_add_collider(EcsWorld* w, EcsEntity e, EcsTerrain* terrain, const i16* heights, PhysicsFilter filter);

b32 ecs_terrain_is_ready(EcsWorld* w, EcsEntity e);
EcsEntity ecs_terrain_ready_entity(EcsWorld* w, EcsEntity e);  // e when built and collidable, else 0
const TerrainHeightfield* ecs_terrain_heightfield(EcsWorld* w, EcsEntity e);  // null until built

// The id of `EcsTerrain` in the world (registered on first use).
EcsComponentId ecs_terrain_component(EcsWorld* w);
void ecs_terrain_on_destroy(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* w);

void resolve_terrain_refs_system(EcsIter* it);
void terrain_job_start_system(EcsIter* it);
void terrain_job_generate_system(EcsIter* it);
void terrain_job_advance_system(EcsIter* it);
void terrain_job_pack_system(EcsIter* it);
void terrain_job_finish_system(EcsIter* it);
void terrain_build_leaves_system(EcsIter* it);
void terrain_build_finalize_system(EcsIter* it);
void terrain_draw_system(EcsIter* it);
