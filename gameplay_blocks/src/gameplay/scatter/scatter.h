// Scatter fields: lists of placed instances (rocks, plants, props) turned into entities the
// renderer draws, with per-species levels of detail chosen by distance to the field's focus,
// optional static colliders, and endless fields that re-scatter procedurally around the camera out
// of fixed entity pools.
//
// Rules for callers:
// - scatter_init, scatter_field_create and scatter_field_build run on the main lane between
//   flushes. scatter_init comes first, once per world; a world has at most 8 fields, never freed.
// - A static field: create it once, build it once; when its source changes mark it dirty, let one
//   flush run (the rows and collision entities go and `dirty` clears), then build it again.
// - scatter_schedule runs every frame on every lane; the main lane queues the seven systems.
// - The block's memory (field table, species copies, endless records and their arenas) lives in
//   arenas made by scatter_init and released with the world.
// - Placements whose species or variant lie outside the tables handed to a build are skipped with
//   one WARN per build.
#pragma once
#include "engine/procgen/pg_scatter.h"
#include "lib/base.h"
#include "lib/memory.h"

struct Arena;
struct EcsIter;
struct EcsWorld;
struct RendererState;

typedef u64 RendererSubmeshHandle;
typedef u64 RendererMaterialHandle;

enum {
    SCATTER_MAX_FIELDS = 8,
    SCATTER_MAX_SPECIES = 32,
    SCATTER_MAX_LODS = 2,
    SCATTER_FILL_CAPACITY = 256,
};

struct ScatterSubmesh {
    RendererSubmeshHandle submesh;
    RendererMaterialHandle material;
    u32 casts_shadow;    // also the instance's EcsVisibility flag
    u32 instance_flags;  // handed to the renderer in the description's static_shadow field
};

struct ScatterMeshList {
    const ScatterSubmesh* submeshes;
    u32 count;
};

struct ScatterSpeciesDesc {
    u32 variant_columns;  // 0 means 1
    u32 variant_rows;     // 0 means 1
    u32 lod_count;        // 1 or 2; 0 means 1
    // variant_columns x variant_rows x lod_count lists: entry lod_count * (variant_rows * c + r) + l.
    const ScatterMeshList* meshes;
    const char* tint_property;  // a 4-float material property set per instance; null: shared material
    f32 lod0_distance[4];       // per quality level; not positive: unlimited
    f32 lod1_distance[4];
    f32 lod_overlap;            // level 1 starts this much before level 0 ends
    f32 density_scale[4];       // endless fields, per quality level; all zero means 1
    u32 collider_kind;          // 0 none, 1 capsule, 2 sphere, 3 box
    f32 collider_offset[3];     // from the instance position, not rotated
    f32 collider_radius;
    f32 collider_height;
    f32 collider_half_size[3];
};

struct ScatterPlacement {
    u32 species;
    f32 position[3];
    f32 rotation[4];  // x, y, z, w
    f32 scale[3];
    u32 variant_column;
    u32 variant_row;
    f32 tint[4];
    f32 randoms[4];         // carried from procedural scattering; not read here
    u32 collider_override;  // 0: the species collider; else this kind with the values below, unscaled
    f32 collider_offset[3];
    f32 collider_radius;
    f32 collider_height;
    f32 collider_half_size[3];
};

struct ScatterVariantGrid {
    u32 columns;  // 0 means 1
    u32 rows;     // 0 means 1
};

struct ScatterEndless;
struct ScatterFillContext;

// Adds the owner's placements to a refill; region is min x, min z, max x, max z.
typedef void (*ScatterFillHook)(void* user, const f32* region, ScatterFillContext* context);

struct ScatterFieldDesc {
    u32 endless;
    const ScatterSpeciesDesc* species;
    u32 species_count;  // 1 to 32
    u32 follow_camera;
    i32 quality;             // 0..3; negative: the renderer's level
    f32 distance_margin;
    f32 refresh_interval;    // 0.4 when not positive
    f32 refresh_distance;    // 10 when not positive
    f32 cell_size;           // endless: positive
    i32 radius_cells;        // endless: at least 1
    u32 seed;                // endless
    const PgScatterSpecies* pg_species;  // endless: one per species
    const u32* pool_sizes;               // endless: one per species
    PgScatterHeightFn height_fn;
    PgScatterNormalFn normal_fn;
    void* fn_user;
    ScatterFillHook fill_hook;
    void* fill_user;
};

// The field's own copy of a species' settings.
struct ScatterSpecies {
    u32 variant_columns;
    u32 variant_rows;
    u32 lod_count;
    f32 lod0_distance[4];
    f32 lod1_distance[4];
    f32 lod_overlap;
    f32 density_scale[4];
    u32 collider_kind;
    f32 collider_offset[3];
    f32 collider_radius;
    f32 collider_height;
    f32 collider_half_size[3];
};

struct ScatterField {
    u32 created;
    u32 endless;
    u32 follow_camera;
    i32 quality;
    f32 distance_margin;
    f32 refresh_interval;
    f32 refresh_distance;
    u32 species_count;
    ScatterSpecies* species;
    f32* near_sq;  // 2 x species_count: entry 2 * species + lod
    f32* far_sq;
    i32 level;     // -1 before the first table
    u32 has_focus;
    f32 focus[3];
    f32 refresh_timer;
    f32 reference[3];
    u32 has_reference;
    u32 refresh_pending;
    u32 cull_now;
    u32 dirty;
    f32 cull_centre[2];
    u32 row_count;
    ScatterEndless* endless_state;
};

struct ScatterState {
    ScatterField* fields;  // SCATTER_MAX_FIELDS records
    u32 field_count;
    Allocator allocator;   // the block allocator over `arena`
    u32 camera_valid;
    f32 camera_position[3];
    Arena* arena;
};

struct ScatterEndless {
    Arena* fill_arena;  // lasting: placements and copies
    Allocator fill_allocator;
    Arena* scratch_arena;  // emptied at every refill
    Allocator scratch_allocator;
    f32 cell_size;
    i32 radius_cells;
    u32 seed;
    PgScatterSpecies* pg_species;
    u32* pool_sizes;
    PgScatterHeightFn height_fn;
    PgScatterNormalFn normal_fn;
    void* fn_user;
    ScatterFillHook fill_hook;
    void* fill_user;
    ScatterPlacement* placements;  // grouped by species
    u32* offsets;                  // species_count + 1
    i32 cell_x, cell_z;
    u32 valid;
    u32 generation;
    u32 fill_count;
    f32 last_fill_us, max_fill_us;
};

struct ScatterFillContext {
    ScatterEndless* endless;
    PgScatterGrid* grid;
    u32 capacity;
    u32 count;
    u32 zero;
    ScatterPlacement* buffer;
    Allocator* allocator;  // the scratch allocator: grow `buffer` through it
};

// Components.
struct ScatterRow {
    f32 x, z;
    u32 field;
    u32 species;
    u32 lod;
};
struct ScatterCollision {
    u32 field;
};
struct ScatterPoolSlot {
    u32 field;
    u32 species;
    u32 slot;
    u32 seen_generation;
};

void scatter_init(EcsWorld* w);
ScatterState* scatter_state_get(EcsWorld* w);
u32 scatter_field_create(EcsWorld* w, RendererState* r, const ScatterFieldDesc* desc);
ScatterField* scatter_field_get(ScatterState* s, u32 index);
void scatter_field_mark_dirty(ScatterState* s, u32 index);
void scatter_field_build(EcsWorld* w, RendererState* r, u32 field, const ScatterSpeciesDesc* species,
                         const ScatterPlacement* placements, u32 count);
ScatterPlacement* scatter_species_variant(ScatterPlacement* out, const PgScatterInstance* p, const ScatterVariantGrid* grid);
// A request of 0 or more clamped to 3; negative: the renderer's level, 4 or more (none set, or no
// renderer) giving 2.
i32 scatter_quality_level(const RendererState* r, i32 request);
void scatter_species_lod_distances(ScatterField* f, i32 level);

// Every lane, every frame.
void scatter_schedule(EcsWorld* w);

// Endless fields.
void scatter_endless_fill(ScatterField* f, i32 cell_x, i32 cell_z);
void scatter_pool_create(EcsWorld* w, RendererState* r, u32 index, ScatterField* f, ScatterEndless* e,
                         const ScatterSpeciesDesc* species);

// The systems.
void scatter_camera_system(EcsIter* it);
void scatter_tick_system(EcsIter* it);
void scatter_cull_system(EcsIter* it);
void scatter_pool_system(EcsIter* it);
void scatter_row_clear_system(EcsIter* it);
void scatter_collision_clear_system(EcsIter* it);
void scatter_clear_done_system(EcsIter* it);
