// Props: rocks, sandstone spires, cacti, shrubs and corner signs (in worlds 1 to 6 that world's own
// plants) around the track, drawn as one static scatter field of ten species, most rocks, spires
// and tall cacti with a capsule collider. This module holds the singleton, the init, the request
// system that starts and tears down a build, the build and release jobs, the species table and the
// upload of the prop meshes. Where props go is dv_prop_placement; their meshes dv_prop_meshes.
//
// Lifecycle: `state` 0 (nothing built; a build job is deferred every frame until the track, the
// heightfield, the world textures and the four material assets are ready) -> 1 (built) -> 2 when
// the world's build_count moves on (field marked dirty, a release job deferred) -> 0 after the
// release -> a new build. `job_pending` keeps a second job from being deferred before the first ran.
//
// Rules for callers:
// - dv_props_init once per ECS world on the main lane at game init, after the renderer and the
//   asset system exist; it calls scatter_init, so it runs before any other scatter field is made.
// - The jobs run on the main lane when a flush applies its deferred commands; they make renderer
//   materials and geometry and build the scatter field.
// - A material asset that failed to load is logged once and its category draws with a copy of the
//   renderer's static material. A variant that splits on upload is logged; that world then has no
//   props (nothing of the build is kept, no success line) until the next world build.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct EcsIter;
struct PgMesh;
struct RendererState;
struct ScatterSpeciesDesc;
struct Allocator;
struct DvPropMeshContext;

enum {
    DV_PROP_CATEGORIES = 4,  // 0 rock, 1 cactus, 2 shrub, 3 sign
    DV_PROP_VARIANTS = 13,
    DV_PROPS_SPECIES = 10,
};

struct DvProps {
    u32 state;  // 0 not built, 1 built, 2 release requested
    u32 job_pending;
    u32 build_number;  // the track build the props were made for
    u64 material_assets[DV_PROP_CATEGORIES];
    u64 materials[DV_PROP_CATEGORIES];
    u64 variants[DV_PROP_CATEGORIES][DV_PROP_VARIANTS];
    u32 variant_counts[DV_PROP_CATEGORIES];
    u32 placed[DV_PROP_CATEGORIES];
    u32 colliders;
    f32 density;
    u32 field;
};

// The meshes of one build, by category and variant, before upload.
struct DvPropsVariantTable {
    PgMesh* meshes[DV_PROP_CATEGORIES][DV_PROP_VARIANTS];
    u32 counts[DV_PROP_CATEGORIES];
};

extern const char* const dv_props_material_paths[DV_PROP_CATEGORIES];

// The fixed species table: category and variant count of species 0..9.
u32 dv_props_species_category(u32 species);
u32 dv_props_species_variant_count(u32 species);
// The density factor of scatter quality level 0..3: 0.5, 0.8, 1, 1.
f32 dv_props_density_factor(i32 level);

// Registers "DvProps" and zeroes it, requests the material assets, starts the scatter block and
// creates the props' field.
void dv_props_init(EcsWorld* w);
// ECS system, mode 1: singletons DvProps rw, DvWorldLoad r, ScatterState rw.
void dv_props_request_system(EcsIter* it);
// Deferred jobs (main lane).
void dv_props_build(EcsWorld* w);
void dv_props_release(EcsWorld* w);

// The variant meshes of world `world` (the cactus and shrub categories of worlds 1 to 6 hold that
// world's plants), drawn from the context in the fixed order.
void dv_props_make_variants(DvPropsVariantTable* out, DvPropMeshContext* ctx, u32 world);
// Facets rock and shrub variants and uploads every variant as one submesh. A variant that splits
// is logged; everything this call uploaded is released and it returns 0 with no variant kept.
b32 dv_props_upload_meshes(DvProps* props, RendererState* r, DvPropMeshContext* ctx, const DvPropsVariantTable* table);
// The ten species descriptors of a build with their mesh tables (from `a`).
void dv_props_species_setup(const DvProps* props, Allocator* a, ScatterSpeciesDesc* out);
