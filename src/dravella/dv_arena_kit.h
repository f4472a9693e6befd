// The arena's slice generator and the small kit of adders every structure family shares: where a
// spot is clear of the road, ground heights, road-aligned rotations, geometry made relative to the
// slice centre, and collider placements.
//
// Rules for callers:
// - A build context lives in one build's persistent arena; its mesh builder is begun on the
//   slice's scratch arena before dv_arena_build_structures and finished after it.
// - Everything a generator adds lands in the builder or in the placement list; points handed to the
//   adders are world points (the kit makes them local to the slice centre).
// - Heights and road distances come from the heightfield only while it is ready: without it every
//   spot is clear of the road and every ground height is 0.
#pragma once
#include "dravella/dv_arena.h"
#include "dravella/dv_prop_meshes.h"
#include "dravella/dv_track.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "gameplay/scatter/scatter.h"

struct DvHeightfield;
struct NoisePerm;

// One arena build: the slice's mesh builder, then the arena's own fields.
struct DvArenaBuild {
    MeshBuilder builder;
    ScatterPlacement* placements;  // colliders and slice placements, in the order appended
    u32 placement_count;
    u32 placement_capacity;  // 2048 at start, doubling
    Allocator* allocator;    // the placement list grows with it
    const DvTrack* track;
    const DvHeightfield* hf;
    PgMesh* rock_a;    // every rock outside slot 6
    PgMesh* rock_b;    // rocks in slot 6
    PgMesh* spire[3];
    f32 centre[3];  // of the current slice; y is 0
    u32 world;
};

// Sets up `b` (placement list of 2048 from `a`) for `track` and `hf` in `world`; no meshes yet.
void dv_arena_build_init(DvArenaBuild* b, Allocator* a, const DvTrack* track, const DvHeightfield* hf, u32 world);
// The prop meshes of a build (two rocks, three spires) from a mulberry32 state seeded 4731 and
// noise seeded 417, made in `ctx_arena`.
void dv_arena_build_meshes(DvArenaBuild* b, Arena* ctx_arena);

// The slice [a, b) of slice s, a = s L / 12.
f32 dv_arena_slice_start(const DvArenaBuild* b, u32 s);
f32 dv_arena_slice_end(const DvArenaBuild* b, u32 s);
// Centre of slice s: the road point at (s + 0.5) L / 12 with y 0; also stored in b->centre.
void dv_arena_slice_centre(DvArenaBuild* b, u32 s);
// One slice's geometry, ready for the finish: resets `scratch`, begins the builder on it, runs the
// structure families and gives the stone and crust slots their texture coordinates.
void dv_arena_build_slice(DvArenaBuild* b, u32 s, Arena* scratch);
// Runs every structure family of slice s into the begun builder and the placement list.
void dv_arena_build_structures(DvArenaBuild* b, u32 s);

// ---- Terms ----
f32 dv_arena_road_distance(const DvArenaBuild* b, f32 x, f32 z);  // 1e30 without a ready heightfield
f32 dv_arena_ground(const DvArenaBuild* b, f32 x, f32 z);         // 0 without a ready heightfield
// Road distance >= hw + m.
b32 dv_arena_clear(const DvArenaBuild* b, f32 x, f32 z, f32 m);
// Road distance > hw + m.
b32 dv_arena_clear_strict(const DvArenaBuild* b, f32 x, f32 z, f32 m);
quat dv_arena_yaw(const DvTrackSample* p);
// Sample point offset d along the side vector (y of the sample kept).
v3 dv_arena_side(const DvTrackSample* p, f32 d);

// ---- Adders ----
MeshBuilderPrim dv_arena_prim(u32 slot, u32 rgb);
mat4 dv_arena_local_transform(const DvArenaBuild* b, v3 position, quat rotation, v3 scale);
void dv_arena_add_rock(DvArenaBuild* b, u32 slot, u32 rgb, v3 position, v3 scale);
void dv_arena_add_block(DvArenaBuild* b, u32 slot, u32 rgb, v3 position, quat rotation, v3 size, u32 collide);
void dv_arena_add_rod(DvArenaBuild* b, u32 slot, u32 rgb, v3 from, v3 to, f32 radius_from, f32 radius_to);
void dv_arena_add_boulder(DvArenaBuild* b, u32 rgb, v3 position, v3 size);
// Collider placements of species 12.
void dv_arena_add_box_collider(DvArenaBuild* b, v3 position, quat rotation, v3 half_size);
void dv_arena_add_capsule_collider(DvArenaBuild* b, v3 position, v3 offset, f32 radius, f32 height);
// Appends a placement (the list grows by doubling).
ScatterPlacement* dv_arena_push_placement(DvArenaBuild* b);

// ---- Meshes ----
// A leaning, banded rock spire one unit tall on y = 0, about three units across at its foot.
PgMesh* dv_arena_spire_mesh(DvPropMeshContext* ctx, u32 variant);

// ---- Families, in the generator's order ----
void dv_arena_road_strips(DvArenaBuild* b, u32 s, u32 route);
void dv_arena_turbo_markings(DvArenaBuild* b, f32 a, f32 e);
void dv_arena_landmark_blocks(DvArenaBuild* b, f32 a, f32 e);
void dv_arena_stations12(DvArenaBuild* b, f32 a, f32 e);
void dv_arena_stations55(DvArenaBuild* b, f32 a, f32 e);
void dv_arena_pylon(DvArenaBuild* b, const DvTrackSample* p, f32 side);
void dv_arena_far_scenery(DvArenaBuild* b, f32 c, u32 J);
void dv_arena_route_stations(DvArenaBuild* b, f32 a, f32 e);
void dv_arena_shortcut_dressing(DvArenaBuild* b, f32 a, f32 e);
void dv_arena_setpiece_dressing(DvArenaBuild* b, f32 a, f32 e);
void dv_arena_canyon_passage(DvArenaBuild* b, const DvSetpiece* sp, f32 a, f32 e);
void dv_arena_vault(DvArenaBuild* b, u32 rgb, f32 l0, f32 l1, f32 rw, f32 rh, b32 outer);
b32 dv_arena_setpiece_clear(const DvArenaBuild* b, f32 x, f32 z);
void dv_arena_arch(DvArenaBuild* b, const DvTrackSample* p);
void dv_arena_tower(DvArenaBuild* b, const DvTrackSample* p, f32 side, u32 j);
v3* dv_arena_roof_surface(v3* out, f32 u, f32 v, void* user);
