// Gizmo system: immediate-mode debug and editing geometry.
//
// Shapes (boxes, arrows, axis triads, quarter rings, sphere octants) are drawn solid, transparent
// or as wireframes with a small set of primitive meshes (gizmo_meshes.h); lines and points are
// expanded on the GPU. Every primitive is queued afresh each frame and lives until the frame's
// build. A primitive is on the scene layer (drawn into the HDR target, depth-tested) or on the
// overlay layer (drawn over the finished image without depth). Filled triangles and ground grids
// have their lists, pipelines and draws too, though no queuing call fills them yet. The renderer
// feature "gizmos" draws what the last build left.
//
// Rules for callers:
// - Creation, attachment and gizmos_build run on the main thread (the build returns at once on
//   any other thread).
// - Lines and points may be queued from any thread (an atomic counter per layer); shapes from any
//   lane of the creating thread's lane set, each lane into its own list. A shape queued from a
//   thread without a ThreadContext, or whose slot is not below the creating thread's lane count,
//   is dropped with a one-time warning.
// - Nothing may be queued while the build runs: queue during the update, build after it.
// - The system lives as long as the program; nothing of it is freed.
#pragma once
#include <atomic>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/features/gizmos/gizmo_meshes.h"
#include "engine/rendering/renderer_features.h"
#include "lib/allocator_arena_native.h"

struct AssetSystem;
struct Camera;

enum {
    GIZMO_MESH_KINDS = 7,
    GIZMO_MAX_DRAWS = 4096,
    GIZMO_MAX_WIRE_SEGMENTS = 524288,
    GIZMO_SHAPE_LIST_START = 256,
};

struct GizmoInitDesc {
    AssetSystem* assets;
    u64 target;              // GpuRenderTarget; only without a renderer
    u32 sample_count;        // 0: 1
    RendererState* renderer;
    u32 max_line_segments;   // 0: 65536
    u32 max_triangles;       // 0: 65536
};

// One line segment or point, the element of "gizmo line segments".
struct GizmoLine {
    v3 a;
    v3 b;
    f32 width;   // pixels; a point's size
    u32 point;   // 1 for a point (a = b)
    v4 color;    // linear RGB, alpha
};
static_assert(sizeof(GizmoLine) == 48, "GizmoLine is 48 bytes");

// One filled triangle, the element of "gizmo triangles": three corners and a linear colour.
struct GizmoTriangle {
    v3 a;
    f32 pad0;
    v3 b;
    f32 pad1;
    v3 c;
    f32 pad2;
    v4 color;  // linear RGB, alpha
};
static_assert(sizeof(GizmoTriangle) == 64, "GizmoTriangle is 64 bytes");

// One ground grid, drawn as one full-view triangle whose program draws the grid: "gizmos_grid", or
// with `infinite` "gizmos_grid_inf".
struct GizmoGrid {
    u32 infinite;
    u32 scene;  // 1 scene layer (HDR_OPAQUE), 0 overlay
};

struct GizmoGridList {
    u32 capacity;
    u32 count;
    GizmoGrid* items;
};

// A queued shape: kind, sRGB colour, wire and scene words, position, seven kind words.
struct GizmoShape {
    i32 kind;        // 0 box, 3 arrow, 4 quarter ring, 5 sphere octant
    v4 color;        // sRGB RGB, linear alpha
    u32 wire;
    u32 scene;       // 1 scene layer, 0 overlay
    v3 position;
    f32 params[7];   // box, ring, octant: rotation (x, y, z, w), three sizes; arrow: direction, length,
                     // shaft radius, head length, head radius
};
static_assert(sizeof(GizmoShape) == 17 * 4, "GizmoShape is 17 words");

struct GizmoArrowDesc {
    v3 origin;
    v3 direction;      // any length
    f32 length;
    f32 shaft_radius;
    f32 head_length;   // not above 0: 0.35 x length
    f32 head_radius;   // not above 0: 2.5 x shaft_radius
    v4 color;
    u32 wire;
    u32 scene;
};

struct GizmoAxesDesc {
    v3 origin;
    quat rotation;
    f32 length, shaft_radius, head_length, head_radius;
    u32 scene;
};

struct GizmoBuildDesc {
    const Camera* camera;  // null: lines only (the queued shapes are dropped)
    f32 line_width;        // not above 0: 2
    u32 width, height;     // unused
};

struct GizmoMeshInfo {
    u32 vertex_base;       // words of "gizmo vertices"
    u32 first_index;
    u32 index_count;
    u32 wire_vertex_base;  // words
    u32 wire_segment_count;
    u32 vertex_stride;     // words per solid vertex
    v3 bounds_min, bounds_max;
    v3 wire_min, wire_max;
};

// One mesh draw of a build.
struct GizmoDraw {
    i32 kind;          // GizmoMeshKind; 7 culled
    f32 model[16];     // column-major
    v4 color;          // sRGB RGB, alpha
    u32 wire;
    u32 transparent;
    u32 scene;
    u32 zero[2];
    f32 sort_key;
    u32 draw_index;
};

// The element of the draw buffer ("_DrawData").
struct GizmoDrawData {
    f32 model[16];
    u32 vertex_base;
    u32 vertex_stride;
    u32 reserved0[2];
    v3 color;          // linear
    f32 alpha;
    v3 bounds_min;
    v3 bounds_extent;
    u32 reserved1[2];
};
static_assert(sizeof(GizmoDrawData) == 128, "GizmoDrawData is 128 bytes");
static_assert(offsetof(GizmoDrawData, color) == 80 && offsetof(GizmoDrawData, bounds_min) == 96 &&
                  offsetof(GizmoDrawData, bounds_extent) == 108,
              "GizmoDrawData layout");

struct GizmoWireSegment {
    u32 draw_index;
    u32 v0, v1;  // wireframe vertices, from the mesh's wire vertex base
};
static_assert(sizeof(GizmoWireSegment) == 12, "GizmoWireSegment is 12 bytes");

struct GizmoShapeList {
    u32 capacity;
    u32 count;
    u32 max_capacity;  // 0 none
    GizmoShape* items;
    Allocator* allocator;
};

enum GizmoPipeline : u32 {
    GIZMO_PIPE_SCENE_OPAQUE = 0,
    GIZMO_PIPE_SCENE_TRANSPARENT,
    GIZMO_PIPE_SCENE_WIRE,
    GIZMO_PIPE_OVERLAY_OPAQUE,
    GIZMO_PIPE_OVERLAY_TRANSPARENT,
    GIZMO_PIPE_OVERLAY_WIRE,
    GIZMO_PIPE_SCENE_LINE,
    GIZMO_PIPE_OVERLAY_LINE,
    GIZMO_PIPE_SCENE_TRIANGLE,
    GIZMO_PIPE_OVERLAY_TRIANGLE,
    GIZMO_PIPE_SCENE_GRID,
    GIZMO_PIPE_OVERLAY_GRID,
    GIZMO_PIPE_SCENE_GRID_INF,
    GIZMO_PIPE_OVERLAY_GRID_INF,
    GIZMO_PIPE_COUNT,
};

struct GizmoSystem {
    Arena* arena;
    Allocator allocator;
    AssetSystem* assets;
    u64 models[GIZMO_PRIMITIVE_COUNT];  // AssetHandles: cube, sphere, hemisphere, cylinder, cone
    GpuPipeline pipelines[GIZMO_PIPE_COUNT];
    GpuBuffer vertices;                  // "gizmo vertices"
    GpuBuffer indices;                   // "gizmo indices"
    GpuStreamBuffer draw_buffer;         // "gizmo draw buffer"
    GpuBuffer wire_segments;             // "gizmo wire segments"
    GpuBuffer line_segments;             // "gizmo line segments"
    GpuBuffer triangles;                 // "gizmo triangles"
    u64 target;
    u32 sample_count;
    RendererState* renderer;
    RendererFeatureHandle feature;
    GizmoMeshInfo meshes[GIZMO_MESH_KINDS];
    const u16* wire_indices[GIZMO_PRIMITIVE_COUNT];  // two per wire segment, kept from the mesh set
    b32 mesh_set_ready;
    b32 built_this_frame;
    GizmoShapeList* lanes;               // lane_count lists
    Arena* line_arena;
    GizmoLine* scene_lines;              // max_line_segments each
    GizmoLine* overlay_lines;
    std::atomic<u32> scene_line_count;
    std::atomic<u32> overlay_line_count;
    // Triangle and grid lists: the build gathers them like the lines and the feature draws them.
    // No queuing call fills them yet, so they stay empty and draw nothing.
    GizmoTriangle* scene_triangles;      // max_triangles each
    GizmoTriangle* overlay_triangles;
    std::atomic<u32> scene_triangle_count;
    std::atomic<u32> overlay_triangle_count;
    GizmoGridList* lane_grids;           // lane_count lists, room for 8 each
    GizmoGridList grids;                 // the last build's, scene grids first; room for 16
    u8 lane_count;
    b32 draw_ready;
    std::atomic<u32> lane_warned;        // the one-time warning of a shape without a lane
    // Draw groups of the last build.
    u32 opaque_count[GIZMO_MESH_KINDS];
    u32 opaque_first[GIZMO_MESH_KINDS];
    u32 scene_wire_segments;
    u32 transparent_first;
    u32 transparent_count;
    u8 transparent_kinds[GIZMO_MAX_DRAWS];
    u32 overlay_first;
    u32 overlay_opaque_count;
    u32 overlay_transparent_count;
    u8 overlay_kinds[GIZMO_MAX_DRAWS];
    u32 overlay_wire_segments;
    u32 max_line_segments;
    u32 scene_lines_built;
    u32 overlay_lines_built;
    u32 max_triangles;
    u32 scene_triangles_built;
    u32 overlay_triangles_built;
    u32 scene_grids_built;
    u32 overlay_grids_built;
    v3 camera_pos;
    f32 line_width;
};

GizmoSystem* gizmo_system_create(const GizmoInitDesc* desc);
void gizmos_attach_to_renderer(GizmoSystem* s, RendererState* r);

// Queuing (any lane; see the rules above).
void gizmos_box(GizmoSystem* s, const v3* position, const quat* rotation, const v3* half_extents, const v4* color, u32 wire);
void gizmos_arrow(GizmoSystem* s, const GizmoArrowDesc* desc);
void gizmos_axes(GizmoSystem* s, const GizmoAxesDesc* desc);
void gizmos_quarter_ring(GizmoSystem* s, const v3* position, const quat* rotation, f32 size, const v4* color);
void gizmos_sphere_octant(GizmoSystem* s, const v3* position, const quat* rotation, const v3* size, const v4* color);
void gizmos_line(GizmoSystem* s, const v3* a, const v3* b, const v4* color, f32 width, u32 scene);
void gizmos_point(GizmoSystem* s, const v3* position, f32 size, const v4* color, u32 scene);
void gizmos_polyline(GizmoSystem* s, const v3* points, u32 count, u32 closed, const v4* color, f32 width, u32 scene);

// The frame's build: uploads the lines, turns the shapes into draws, culls, sorts, writes the draw
// records and wire segments. Main thread.
void gizmos_build(GizmoSystem* s, const GizmoBuildDesc* desc);

// The completed description of pipeline `which` (GizmoPipeline) for the system's targets.
void gizmos_pipeline_desc(const GizmoSystem* s, u32 which, GpuPipelineDesc* out);

// The steps of the build, open to tests and benchmarks.
u32 gizmos_shape_draws(const GizmoSystem* s, const GizmoShape* shape, GizmoDraw* out);  // 0 to 2 draws
void gizmos_sort_far_to_near(GizmoDraw** draws, u32 count);                               // stable, largest key first
// The model matrix of position p, rotation q and half extents s against bounds (null: none).
void gizmos_model_matrix(f32 out[16], v3 p, quat q, v3 s, const v3* bounds_min, const v3* bounds_max);

// The feature's callbacks.
void gizmos_record_opaque(RendererState* r, const RendererRecordContext* context, void* user);
void gizmos_record_transparent(RendererState* r, const RendererRecordContext* context, void* user);
void gizmos_record_overlay(RendererState* r, const RendererRecordContext* context, void* user);
void gizmos_prepare(RendererState* r, const RendererPrepareInfo* info, void* user);
