// Mesh builder: turns a handful of procedural primitives into uploaded renderer geometry and static
// colliders in one pass. A build has a fixed number of slots; every primitive goes into one slot
// under its own transform, colour rules and optional collider, and at finish every used slot becomes
// one uploaded submesh (several past 65,535 vertices) and every recorded collider a static ECS
// entity (ColliderBody + StaticBody).
//
// Rules for callers:
// - Order: mesh_builder_begin, any number of adds and mesh_builder_slot calls, one
//   mesh_builder_finish; then drop or rewind the arena. Nothing is freed one by one.
// - Begin and the adds touch only the builder and its arena: one thread per builder. Finish runs on
//   the main thread only (it uploads geometry and spawns entities).
// - Every slot mesh, the scratch mesh and the collider list live in the arena given to begin. The
//   uploaded geometry belongs to the renderer; the result arrays and the cooked cylinder colliders
//   come from the finish allocator, which must outlive the collider entities.
// - A transform is a mat4 of four columns (x axis, y axis, z axis, translation); a point p becomes
//   x p.x + y p.y + z p.z + translation, the fourth row is ignored. Normals go through the inverse
//   transpose of the 3 x 3 part (a singular transform gives zero normals). The adders that take
//   one require it (no null).
// - The mesh handed to mesh_builder_add_pg must not be a slot mesh of the same builder.
// - A finish inside ECS deferred mode is fine: the collider rows then live in the lane's
//   command-buffer memory until the spawn is applied.
// - Programmer errors are fatal: slot_count 0, a slot at or past slot_count, finish off the main
//   thread, recorded colliders without a world. A collider kind that does not fit its primitive is
//   logged at ERROR under "mesh_builder"; the geometry goes in, the collider does not.
#pragma once
#include "engine/physics/physics_shapes.h"
#include "engine/procgen/pg_geo.h"
#include "engine/rendering/features/renderer_builtin_features.h"

struct EcsWorld;
struct RendererState;

enum MeshBuilderColliderKind : u32 {
    MESH_BUILDER_COLLIDER_NONE = 0,
    MESH_BUILDER_COLLIDER_BOX = 1,
    MESH_BUILDER_COLLIDER_SPHERE = 2,
    MESH_BUILDER_COLLIDER_CYLINDER = 4,  // 3 is not assigned
};

struct MeshBuilderDesc {
    u32 slot_count;       // above 0
    u32 attributes;       // PgMeshAttr bits every slot mesh carries from its creation
    u32 vertex_capacity;  // initial vertex capacity of a slot mesh; 0: 1024
    u32 index_capacity;   // initial index capacity of a slot mesh; 0: 4096
};

// Per-vertex blend weight toward blend_color, clamped to [0, 1].
typedef f32 (*MeshBuilderBlendFn)(const v3* position, const v3* normal, void* user);
// Per-vertex tag; `tag` is the primitive's own.
typedef u32 (*MeshBuilderTagFn)(const v3* position, const v3* normal, u32 tag, void* user);
// Moves a vertex after the transform.
typedef void (*MeshBuilderDeformFn)(v3* position, void* user);

// How one primitive enters a slot; zero means "off" everywhere.
struct MeshBuilderPrim {
    u32 slot;                // below slot_count
    ColorF32 color;          // base colour of the new vertices, used when its alpha is above 0
    ColorF32 blend_color;    // what blend_fn blends toward
    MeshBuilderBlendFn blend_fn;
    f32 shade_bottom;        // brightness factor at the lowest new vertex
    f32 shade_top;           // at the highest; shading is off when both are exactly 0
    u32 tag;                 // written to every new vertex when non-zero
    MeshBuilderTagFn tag_fn; // wins over tag
    MeshBuilderDeformFn deform_fn;
    b32 flat;                // faceted copy: three vertices of its own per triangle, face normal
    u32 collider;            // MeshBuilderColliderKind
    u32 collider_segments;   // radial segments of a cylinder collider; 0: those of the primitive
    void* user;              // handed to the three callbacks
};

// One recorded collider, placed in the world.
struct MeshBuilderCollider {
    u32 kind;  // MeshBuilderColliderKind
    v3 position;
    quat rotation;
    v3 half_size;  // box
    f32 radius;    // sphere
    f32 radius_top;
    f32 radius_bottom;
    f32 height;
    u32 segments;  // cylinder
};

struct MeshBuilder {
    Arena* arena;
    Allocator allocator;  // over arena
    u32 slot_count;
    u32 attributes;
    u32 vertex_capacity;
    u32 index_capacity;
    PgMesh* slots;        // slot_count meshes, each initialised on first use
    u32* used;            // one flag per slot
    PgMesh scratch;       // every primitive is generated here, then copied into its slot
    MeshBuilderCollider* colliders;
    u32 collider_count;
    u32 collider_capacity;  // 16 at begin, doubling
};

struct MeshBuilderFinishDesc {
    RendererState* renderer;  // receives the geometry
    EcsWorld* world;          // receives the collider entities; null only when no collider was recorded
    Allocator* allocator;     // result arrays and cooked cylinder colliders; outlives the builder
    f32 uv_scale;             // multiplies every uv at upload; 0 or less: 1
    PhysicsFilter filter;     // of every collider entity
};

// A slot that was never used stays all zero.
struct MeshBuilderSlotResult {
    RendererSubmeshHandle* submeshes;  // from the finish allocator
    u32 submesh_count;
    v3 bounds_min;
    v3 bounds_max;
    u32 vertex_count;
    u32 triangle_count;
};

struct MeshBuilderResult {
    MeshBuilderSlotResult* slots;  // slot_count records from the finish allocator
    u32 slot_count;
    u32 vertex_count;    // over the uploaded slots
    u32 submesh_count;   // over the slots
    u32 collider_count;  // colliders recorded
};

void mesh_builder_begin(MeshBuilder* b, Arena* arena, const MeshBuilderDesc* desc);
// The slot's mesh, made on first use; for post-processing a slot before finish.
PgMesh* mesh_builder_slot(MeshBuilder* b, u32 slot);

// Adds a caller's mesh. It takes no collider (asking for one logs an error).
void mesh_builder_add_pg(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, const PgMesh* mesh);
// Box of full size `size`; collider: box.
void mesh_builder_add_box(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, v3 size);
// Rounded box, 2 segments per rounded edge; collider: box (rounding ignored).
void mesh_builder_add_round_box(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, v3 size,
                                f32 radius);
// Height segments 0 become 1; collider: cylinder, radii scaled by max(scale x, scale z).
void mesh_builder_add_cylinder(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform,
                               const PgCylinderDesc* cylinder);
// Unit sphere; segments 0 become 8 and 6; collider: sphere of the largest scale.
void mesh_builder_add_sphere(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, u32 width_segments,
                             u32 height_segments);
// Unit-radius polyhedron (PgPolyhedronKind); collider: sphere of the largest scale.
void mesh_builder_add_polyhedron(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform, u32 kind,
                                 u32 detail);
// No collider: prim->collider is not looked at.
void mesh_builder_add_torus(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform,
                            const PgTorusDesc* torus);
// Thickened parametric surface; no collider.
void mesh_builder_add_parametric(MeshBuilder* b, const MeshBuilderPrim* prim, const mat4* transform,
                                 PgParametricFn fn, void* user, f32 thickness, u32 u_segments, u32 v_segments);
// Closed cylinder from `from` (radius_from) to `to` (radius_to), segments 0 become 8; collider:
// cylinder of those radii and height.
void mesh_builder_add_cylinder_between(MeshBuilder* b, const MeshBuilderPrim* prim, v3 from, v3 to, f32 radius_from,
                                       f32 radius_to, u32 segments);

// Uploads every used slot and spawns the collider entities; fills and returns out.
MeshBuilderResult* mesh_builder_finish(MeshBuilderResult* out, MeshBuilder* b, const MeshBuilderFinishDesc* desc);

// 0xRRGGBB from sRGB to linear (IEC 61966-2-1), alpha 1.
ColorF32 mesh_builder_color_srgb(u32 rgb);
