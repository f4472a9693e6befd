// Picking: the entity under the pointer in the editor's viewport. Every pickable submesh is drawn
// once more into a half-size id target (RGBA32F: entity index, generation, depth), and the one
// texel under the pointer is read back a few frames later.
//
// - A click pick is queued in the frame the left button goes down over the viewport and over no UI
//   element; a probe pick is asked for with editor_picking_request_probe (the asset drop).
// - Only one pick is in flight. A click while a read-back is pending is ignored; a probe waits.
// - A resize of the viewport drops the read-back in flight; that pick never yields a result.
// - Ids survive the float channels only below 2^24: draws of entities with a larger index or
//   generation are skipped (one warning per run).
// - A viewport of zero width or height refuses every pick.
//
// Rules for callers: main lane, once a frame inside the editor frame; the state lives in the
// editor's record and is never destroyed.
#pragma once
#include "engine/ecs/ecs_table.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct Camera;
struct EcsQuery;
struct EcsWorld;
struct InputSystem;
struct RendererState;
struct UISystem;
struct GpuPipelineDesc;

enum {
    EDITOR_PICK_MAX_DRAWS = 8192,
    EDITOR_PICK_KIND_CLICK = 0,
    EDITOR_PICK_KIND_PROBE = 1,
    EDITOR_PICK_ID_LIMIT = 1 << 24,  // ids at or above this do not survive the float channels
};

// One draw record of the id pass (and, with another tail, of the selection silhouette): what the
// pass's vertex shader reads. Little-endian.
struct EditorPickDraw {
    f32 world[16];          // columns: rotation axes times scale (w 0), position (w 1)
    f32 quant_min[3];       // the submesh's quantisation box
    f32 quant_extent[3];
    u32 vertex_offset;      // the submesh's vertex placement in the geometry pool (words)
    u32 vertex_stride;
    u32 entity_index;       // low 32 bits of the entity
    u32 entity_generation;  // high 32 bits
    i32 palette_offset;     // bone palette, -1 without one
    u32 layout;             // the submesh's vertex-layout word
};
static_assert(sizeof(EditorPickDraw) == 112, "EditorPickDraw is 112 bytes");
static_assert(__builtin_offsetof(EditorPickDraw, quant_min) == 64 && __builtin_offsetof(EditorPickDraw, quant_extent) == 76 &&
                  __builtin_offsetof(EditorPickDraw, vertex_offset) == 88 &&
                  __builtin_offsetof(EditorPickDraw, entity_index) == 96 &&
                  __builtin_offsetof(EditorPickDraw, entity_generation) == 100 &&
                  __builtin_offsetof(EditorPickDraw, palette_offset) == 104 && __builtin_offsetof(EditorPickDraw, layout) == 108,
              "EditorPickDraw field offsets");

// The index range of one draw.
struct EditorPickRange {
    u32 first_index;
    u32 index_count;
};

struct EditorPicking {
    GpuRenderTarget target;  // "picking"
    GpuPipeline pipeline;    // "picking"
    GpuStagedBuffer draws;   // "picking_draws", 8192 records
    u32 width, height;       // of the target: half the viewport's
    u32 readback_pending;
    u32 queued;
    i32 queued_x, queued_y;  // texel in the target
    v2 queued_pointer;       // viewport pixels
    u32 queued_kind;
    u32 pending_kind;
    v2 pending_pointer;      // the pointer of the pick whose read-back is in flight
    u32 probe_requested;
    v2 probe_pointer;
    u32 result_ready;        // the result below is this frame's
    EcsEntity result_entity; // 0 none
    u32 result_kind;
    f32 result_depth;        // device depth of the hit, 0 without one
    v2 result_pointer;
    EditorPickRange* ranges; // 8192 ranges, from the creator's allocator
    u32 ready;               // target, pipeline and draws were made
    u32 id_warned;           // the large-id warning was given this run
};

struct EditorPickingFrame {
    RendererState* renderer;
    EcsWorld* world;
    EcsQuery* model_instances;     // EcsModelInstance
    EcsQuery* submesh_instances;   // EcsSubMeshInstance, not EcsModelInstance
    const InputSystem* input;      // may be null: no click
    UISystem* ui;                  // may be null: the pointer is over no UI
    const Camera* camera;
    u32 width, height;             // viewport, pixels
};

// Target, pipeline and draw buffer for a viewport of width x height; the range list from
// `allocator`.
void editor_picking_init(EditorPicking* p, u32 width, u32 height, Allocator* allocator);
// Builds the two queries the frame passes (model instances; submesh instances without a model
// instance).
void editor_picking_queries_init(EcsQuery* model_instances, EcsQuery* submesh_instances, EcsWorld* world);
void editor_picking_update(EditorPicking* p, const EditorPickingFrame* frame);
void editor_picking_request_probe(EditorPicking* p, v2 pointer);
// The world point of the result's depth under its pointer; false without a hit or for a zero size.
b32 editor_picking_unproject(const EditorPicking* p, const Camera* camera, u32 width, u32 height, v3* out);
// Queues a pick at the pointer; false when the texel lies outside the target or the viewport is
// empty.
b32 editor_picking_queue(EditorPicking* p, v2 pointer, u32 width, u32 height, u32 kind);
// Writes the draws of every pickable submesh (current render layer) into `out` and their index
// ranges into `ranges`; at most `max` (8192), later candidates dropped.
u32 editor_picking_gather(RendererState* renderer, EcsWorld* world, EcsQuery* model_instances, EcsQuery* submesh_instances,
                          EditorPickDraw* out, EditorPickRange* ranges, u32 max, u32* id_warned);
// Records the id pass of `count` gathered draws.
void editor_picking_record(EditorPicking* p, RendererState* renderer, const Camera* camera, u32 count);
// The pipeline of a pass drawing the scene's meshes by the editor's draw records (EditorPickDraw
// layout) into one colour target of `format`; `view_block` and `draws` name the view's uniform
// block and the draw records' buffer.
void editor_mesh_pass_desc(GpuPipelineDesc* d, const char* name, const char* view_block, const char* draws,
                           GpuTextureFormat format);
// The target such a pass draws into (`name`, width x height, at least 1 x 1, one colour target of
// `format`) and its draw records' buffer ("<name>_draws" is `draws_label`), allocated whole.
GpuRenderTarget editor_mesh_pass_target(const char* name, u32 width, u32 height, GpuTextureFormat format,
                                        GpuStagedBuffer* draws, const char* draws_label, u32 stride, u32 capacity);
// The entity of a read id texel: (generation << 32) | index; 0 when red and green are both 0.
EcsEntity editor_picking_decode(const f32 texel[4]);
