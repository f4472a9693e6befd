/*
 * Collects debug gizmos during a frame and turns them into GPU draws for a renderer's opaque,
 * transparent and overlay phases. Meshed shapes (boxes, arrows, axes, quarter rings, sphere
 * octants) go into the calling thread's lane list. Lines and points claim slots in a scene or
 * overlay array through atomic counters, and grids gather per lane. gizmos_build runs on the main
 * thread, either called directly or from gizmos_prepare. It uploads lines, triangles and grids,
 * builds the shared mesh buffers once the primitive models have loaded, expands shapes into draws,
 * culls and orders them, and writes one record per draw into a stream buffer. The record callbacks
 * only read the counts and offsets that build stores on the system, so build must precede
 * recording each frame.
 */
#include "engine/rendering/features/gizmos/gizmos.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_index_format.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/models/mesh_pack.h"
#include "engine/rendering/models/mesh_stream.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_utils.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// Pipelines

enum { GIZMO_PARAMS_SIZE = 80 };

// Zeroes the description before filling the fields every gizmo shader shares: one builtin code
// blob for both stages, triangles, counter-clockwise winding, one colour output and async
// compilation. The zeroing matters because gizmo_uniform and gizmo_buffer append by incrementing
// counts that must start at zero.
static void gizmo_base_desc(GpuPipelineDesc* d, const char* name) {
    memset(d, 0, sizeof *d);
    d->name = name;
    d->vs_code = renderer_builtin_shader_code;
    d->vs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->fs_code = renderer_builtin_shader_code;
    d->fs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->primitive = GPU_PRIMITIVE_TRIANGLES;
    d->face_winding = GPU_FACE_CCW;
    d->fs_output_mask = 1;
    d->compile_async = 1;
}

// Appends a uniform block whose slot is its position in the list, so call order fixes the binding.
// The first call gets slot 0 (_GizmoParams) and the second gets slot 1, matching
// gpu_apply_uniform_data(0, ...) and (1, base) in the draw functions. The block is named by the
// 32-bit FNV-1a hash of its name.
static void gizmo_uniform(GpuPipelineDesc* d, u32 stage, const char* name, u32 size) {
    u32 i = d->uniform_blocks.count++;
    d->uniform_blocks.items[i] = GpuUniformBlockDesc{stage, size, i, 0, fnv1a32_cstr(name)};
}

// Appends a vertex-stage structured buffer whose slot is its order of appending. This must match
// the srv_buffers order in the bindings: vertices at 0, draw records at 1 and wire segments at 2.
static void gizmo_buffer(GpuPipelineDesc* d, const char* name, u32 stride) {
    u32 i = d->srv_buffers.count++;
    d->srv_buffers.items[i] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX, i, 1, stride, fnv1a32_cstr(name)};
}

// The static descriptions of the four gizmo shaders made here (the two grid shaders come from the
// renderer's utilities).
static const GpuPipelineDesc* gizmo_shader_desc(u32 which) {
    // Filled on the first call and returned by pointer afterwards. which must be below 4; the
    // table's shader values 4 and 5 are routed to the renderer's grid descriptions before this is
    // reached.
    static GpuPipelineDesc descs[4];
    static b32 made = 0;
    if (!made) {
        GpuPipelineDesc* m = &descs[0];
        gizmo_base_desc(m, "gizmos");
        // Both stages read the 80-byte params: a 64-byte view-projection matrix plus four floats
        // whose meaning depends on the draw (see GizmoParams).
        gizmo_uniform(m, GPU_STAGE_VERTEX_FRAGMENT, "_GizmoParams", GIZMO_PARAMS_SIZE);
        gizmo_buffer(m, "_VertexData", 4);
        gizmo_buffer(m, "_DrawData", sizeof(GizmoDrawData));
        // Four bytes is the single u32 draw index that gizmo_draw_one and the opaque loop push
        // before each indexed draw.
        m->push_constants_size = 4;
        m->push_constants_stage = GPU_STAGE_VERTEX;
        m->push_constants_binding = 15;
        m->push_constants_base_instance = 1;
        GpuPipelineDesc* w = &descs[1];
        gizmo_base_desc(w, "gizmos_wire");
        gizmo_uniform(w, GPU_STAGE_VERTEX, "_GizmoParams", GIZMO_PARAMS_SIZE);
        // The 16-byte base block holds the first segment index in its first word, as written by
        // gizmo_draw_wires.
        gizmo_uniform(w, GPU_STAGE_VERTEX, "_WireBase", 16);
        gizmo_buffer(w, "_VertexData", 4);
        gizmo_buffer(w, "_DrawData", sizeof(GizmoDrawData));
        gizmo_buffer(w, "_WireSegments", sizeof(GizmoWireSegment));
        GpuPipelineDesc* l = &descs[2];
        gizmo_base_desc(l, "gizmos_line");
        gizmo_uniform(l, GPU_STAGE_VERTEX, "_GizmoParams", GIZMO_PARAMS_SIZE);
        gizmo_uniform(l, GPU_STAGE_VERTEX, "_LineBase", 16);
        gizmo_buffer(l, "_LineSegments", sizeof(GizmoLine));
        GpuPipelineDesc* t = &descs[3];
        gizmo_base_desc(t, "gizmos_tri");
        gizmo_uniform(t, GPU_STAGE_VERTEX, "_GizmoParams", GIZMO_PARAMS_SIZE);
        gizmo_uniform(t, GPU_STAGE_VERTEX, "_TriangleBase", 16);
        gizmo_buffer(t, "_Triangles", sizeof(GizmoTriangle));
        made = 1;
    }
    return &descs[which];
}

// Colour uses straight alpha blending. The alpha channel keeps src + dst * (1 - src alpha), so
// overlapping gizmos accumulate coverage.
static GpuBlendState gizmo_alpha_blend(void) {
    return GpuBlendState{1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD,
                         GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
}

// Shader values 4 and 5 in the table select the renderer's grid descriptions instead of the four
// built here.
enum { GIZMO_SHADER_GRID = 4, GIZMO_SHADER_GRID_INF = 5 };

struct GizmoPipelineDef {
    // Index into the shader list; values at or above GIZMO_SHADER_GRID take the grid path.
    u32 shader;    // 0 "gizmos", 1 "gizmos_wire", 2 "gizmos_line", 3 "gizmos_tri", 4 "gizmos_grid", 5 "gizmos_grid_inf"
    u32 overlay;   // overlay target, else the scene target
    // A GPU cull mode that is copied straight into cull_mode.
    u32 cull;
    u32 depth;     // 0 none, 1 test and write, 2 test only
    // Nonzero applies gizmo_alpha_blend; zero leaves the blend state zeroed from the base
    // description.
    u32 blend;
    // Only read on scene rows that have a renderer; overlay rows take their sample count from the
    // overlay phase setup.
    u32 renderer_samples;  // the renderer's sample count instead of the system's
};

// Indexed by the GIZMO_PIPE_* values, since gizmo_system_create builds s->pipelines[i] from row i,
// so the row order must match those constants. Scene rows with depth 2 test against the scene
// without writing, so blended or thin geometry never hides what is drawn after it. Every overlay
// row has depth 0.
static const GizmoPipelineDef k_gizmo_pipelines[GIZMO_PIPE_COUNT] = {
    {0, 0, GPU_CULL_NONE, 1, 0, 0},  // scene opaque
    {0, 0, GPU_CULL_NONE, 2, 1, 0},  // scene transparent
    {1, 0, GPU_CULL_NONE, 0, 0, 0},  // scene wire
    {0, 1, GPU_CULL_BACK, 0, 1, 0},  // overlay opaque
    {0, 1, GPU_CULL_NONE, 0, 1, 0},  // overlay transparent
    {1, 1, GPU_CULL_NONE, 0, 0, 0},  // overlay wire
    {2, 0, GPU_CULL_NONE, 2, 1, 1},  // scene line
    {2, 1, GPU_CULL_NONE, 0, 1, 0},  // overlay line
    {3, 0, GPU_CULL_NONE, 2, 1, 1},  // scene triangle
    {3, 1, GPU_CULL_NONE, 0, 1, 0},  // overlay triangle
    {GIZMO_SHADER_GRID, 0, GPU_CULL_NONE, 2, 1, 1},      // scene grid
    {GIZMO_SHADER_GRID, 1, GPU_CULL_NONE, 0, 1, 0},      // overlay grid
    {GIZMO_SHADER_GRID_INF, 0, GPU_CULL_NONE, 2, 1, 1},  // scene infinite grid
    {GIZMO_SHADER_GRID_INF, 1, GPU_CULL_NONE, 0, 1, 0},  // overlay infinite grid
};

// A grid pipeline: the renderer's static description, set up for its phase like every feature's.
static void gizmo_grid_desc(const GizmoSystem* s, const GizmoPipelineDef* row, GpuPipelineDesc* out) {
    *out = row->shader == GIZMO_SHADER_GRID ? *gizmos_grid_pipeline_desc() : *gizmos_grid_inf_pipeline_desc();
    // Grid pipelines never write depth. A row with depth 0 sets no_depth and skips the depth test
    // entirely.
    out->cull_mode = row->cull;
    out->depth_test = row->depth != 0;
    out->depth_write = 0;
    out->depth_compare = GPU_COMPARE_GREATER;
    out->no_depth = row->depth == 0;
    out->blend = gizmo_alpha_blend();
    // With a renderer, the phase setup supplies the targets and sample count. Scene grids use the
    // HDR opaque phase because gizmos_record_opaque is what draws them.
    if (s->renderer) {
        renderer_pipeline_desc_for_phase(s->renderer, row->overlay ? RENDERER_PHASE_OVERLAY : RENDERER_PHASE_HDR_OPAQUE, out);
        return;
    }
    // Without a renderer, the pipeline targets one colour attachment in the format of the target's
    // first attachment, or 0 when there is no target.
    out->color_attachment_count = 1;
    out->color_formats[0] = s->target ? gpu_get_render_target_format(s->target, 0) : 0;
    out->sample_count = s->sample_count;
}

// Builds the description for table row which, which must be below GIZMO_PIPE_COUNT. The depth code
// maps as follows: 1 tests and writes, 2 tests only, 0 turns depth off. For example, the scene
// transparent row (depth 2, blend 1) gets depth_test 1, depth_write 0 and alpha blending.
void gizmos_pipeline_desc(const GizmoSystem* s, u32 which, GpuPipelineDesc* out) {
    const GizmoPipelineDef* row = &k_gizmo_pipelines[which];
    if (row->shader >= GIZMO_SHADER_GRID) {
        gizmo_grid_desc(s, row, out);
        return;
    }
    GpuPipelineDesc& d = *out;
    d = *gizmo_shader_desc(row->shader);
    d.cull_mode = row->cull;
    d.depth_test = row->depth != 0;
    d.depth_write = row->depth == 1;
    d.depth_compare = GPU_COMPARE_GREATER;
    d.no_depth = row->depth == 0;
    if (row->blend) d.blend = gizmo_alpha_blend();
    RendererState* r = s->renderer;
    if (r) {
        if (row->overlay) {
            renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_OVERLAY, &d);
        } else {
            // For example, the scene line row has renderer_samples set and takes
            // renderer_sample_count(r), while the scene opaque row keeps the system's own sample
            // count.
            d.sample_count = row->renderer_samples ? renderer_sample_count(r) : s->sample_count;
            // A depth-primed pass keeps the scene's depth: no write, GREATER_EQUAL.
            renderer_pipeline_desc_for_target(r, &d, renderer_gbuffer_enabled(r), renderer_taau_enabled(r), row->blend, 0);
            // Rows with depth 0 (the scene wire row) have test and write cleared again after the
            // target setup, so they stay depth-less whatever that call sets.
            if (!row->depth) {
                d.depth_test = 0;
                d.depth_write = 0;
            }
        }
    } else {
        // Without a renderer, the pipeline targets one colour attachment in the target's first
        // format, or 0 with no target, at the system's sample count.
        u32 format = s->target ? gpu_get_render_target_format(s->target, 0) : 0;
        d.color_attachment_count = 1;
        d.color_formats[0] = format;
        d.sample_count = s->sample_count;
    }
}

// ---------------------------------------------------------------------------------------------
// Creation and attachment

GizmoSystem* gizmo_system_create(const GizmoInitDesc* desc) {
    // Everything the system keeps (the system itself, lane lists, grid lists, wire index arrays)
    // comes from this arena, so grown lists leave their old blocks in it.
    Arena* arena = arena_create_tagged(KX_MB(16), KX_KB(256), __FILE__, __LINE__);
    GizmoSystem* s = (GizmoSystem*)arena_alloc(arena, sizeof(GizmoSystem), 16, 1);
    s->arena = arena;
    allocator_from_arena(&s->allocator, arena);
    s->target = desc->target;
    s->renderer = desc->renderer;
    ThreadContext* t = tctx_get();
    // One lane per thread slot of the creating thread's context, or a single lane with no context
    // or a zero lane count. gizmo_queue_shape drops shapes from any slot at or past this count.
    s->lane_count = t && t->lane_count ? t->lane_count : 1;
    // A sample count of 0 is taken as 1.
    s->sample_count = desc->sample_count ? desc->sample_count : 1;
    s->assets = desc->assets;

    // Pipelines are made here, so target, renderer and sample_count must be set first:
    // gizmos_pipeline_desc reads all three.
    for (u32 i = 0; i < GIZMO_PIPE_COUNT; ++i) {
        GpuPipelineDesc d;
        gizmos_pipeline_desc(s, i, &d);
        s->pipelines[i] = gpu_make_pipeline(&d);
    }

    // A zero maximum means 65536, for both lines and triangles.
    s->max_line_segments = desc->max_line_segments ? desc->max_line_segments : 65536;
    s->max_triangles = desc->max_triangles ? desc->max_triangles : 65536;
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_CPU_WRITE;
    // One GPU buffer holds both layers: scene lines first, then overlay lines, and
    // gizmo_build_lines asserts their sum fits this maximum.
    b.size = s->max_line_segments * (u32)sizeof(GizmoLine);
    b.stride = sizeof(GizmoLine);
    b.label = "gizmo line segments";
    s->line_segments = gpu_make_buffer(&b);
    // The triangle buffer allows 64 bytes per element, for max_triangles elements.
    b.size = s->max_triangles * 64;
    b.stride = 64;
    b.label = "gizmo triangles";
    s->triangles = gpu_make_buffer(&b);
    GpuStreamBufferDesc sd = {};
    sd.type = GPU_BUFFER_STORAGE;
    sd.stride = sizeof(GizmoDrawData);
    // The stream buffer holds GIZMO_MAX_DRAWS records; gizmos_build asserts that the visible draws
    // fit.
    sd.capacity = GIZMO_MAX_DRAWS;
    sd.allocator = &s->allocator;
    sd.label = "gizmo draw buffer";
    gpu_stream_buffer_create(&s->draw_buffer, &sd);
    // The wire segment buffer has a fixed size, and gizmo_build_wires clips to
    // GIZMO_MAX_WIRE_SEGMENTS, keeping scene segments first.
    b.size = GIZMO_MAX_WIRE_SEGMENTS * (u32)sizeof(GizmoWireSegment);
    b.stride = sizeof(GizmoWireSegment);
    b.label = "gizmo wire segments";
    s->wire_segments = gpu_make_buffer(&b);

    // Each lane starts with GIZMO_SHAPE_LIST_START shapes and grows in gizmo_queue_shape through
    // the system allocator.
    s->lanes = (GizmoShapeList*)arena_alloc(arena, sizeof(GizmoShapeList) * s->lane_count, 16, 1);
    for (u32 i = 0; i < s->lane_count; ++i) {
        GizmoShapeList* l = &s->lanes[i];
        l->capacity = GIZMO_SHAPE_LIST_START;
        l->items = (GizmoShape*)arena_alloc(arena, sizeof(GizmoShape) * l->capacity, 16, 0);
        l->allocator = &s->allocator;
    }
    u64 lines = (u64)s->max_line_segments * sizeof(GizmoLine);
    // A separate arena holds the CPU copies of both layers of lines and triangles. Its reserve
    // allows 128 bytes per triangle and 96 per line segment, plus 64 KiB. With both maxima at
    // 65536, that is 8 MiB + 6 MiB + 64 KiB.
    s->line_arena = arena_create_tagged((u64)s->max_triangles * 128 + (u64)s->max_line_segments * 96 + 65536, KX_KB(256), __FILE__,
                                        __LINE__);
    // The scene array is as large as the whole GPU buffer, because gizmo_build_lines appends the
    // overlay lines behind the scene lines in it before uploading.
    s->scene_lines = (GizmoLine*)arena_alloc(s->line_arena, lines, 16, 0);
    s->overlay_lines = (GizmoLine*)arena_alloc(s->line_arena, lines, 16, 0);
    s->scene_triangles = (GizmoTriangle*)arena_alloc(s->line_arena, (u64)s->max_triangles * sizeof(GizmoTriangle), 16, 0);
    s->overlay_triangles = (GizmoTriangle*)arena_alloc(s->line_arena, (u64)s->max_triangles * sizeof(GizmoTriangle), 16, 0);
    // Each lane's grid list starts at 8 entries; the merged list that gizmo_build_grids fills
    // starts at 16.
    s->lane_grids = (GizmoGridList*)arena_alloc(arena, sizeof(GizmoGridList) * s->lane_count, 16, 1);
    for (u32 i = 0; i < s->lane_count; ++i) {
        s->lane_grids[i].capacity = 8;
        s->lane_grids[i].items = (GizmoGrid*)arena_alloc(arena, sizeof(GizmoGrid) * 8, 16, 0);
    }
    s->grids.capacity = 16;
    s->grids.items = (GizmoGrid*)arena_alloc(arena, sizeof(GizmoGrid) * 16, 16, 0);

    // Primitive models load only with an asset system. Without one, gizmos_build never makes the
    // mesh set and drops meshed shapes every frame, though lines, triangles and grids still draw.
    if (s->assets)
        for (u32 k = 0; k < GIZMO_PRIMITIVE_COUNT; ++k) {
            AssetLoadDesc ld = {};
            ld.path = gizmo_primitive_path(k);
            ld.type_name = "ModelBlobAsset";
            s->models[k] = asset_load(s->assets, ld);
        }
    return s;
}

// The pipelines were described for the renderer given at creation, so attaching to any other
// renderer, or attaching a second time (feature already set), only logs an error. Attaching
// registers the three phase recorders and the prepare hook.
void gizmos_attach_to_renderer(GizmoSystem* s, RendererState* r) {
    if (r != s->renderer || s->feature) {
        LOG_ERROR("rendering",
                  "gizmos_attach_to_renderer: create the GizmoSystem with GizmoInitDesc.renderer = this renderer, and attach it once");
        return;
    }
    RendererFeatureDesc d = {};
    d.name = "gizmos";
    d.user = s;
    d.record[RENDERER_PHASE_HDR_OPAQUE] = gizmos_record_opaque;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = gizmos_record_transparent;
    d.record[RENDERER_PHASE_OVERLAY] = gizmos_record_overlay;
    d.prepare = gizmos_prepare;
    s->feature = renderer_add_feature(r, &d);
}

// ---------------------------------------------------------------------------------------------
// Queuing

static void gizmo_queue_shape(GizmoSystem* s, const GizmoShape* shape) {
    // Each thread writes only its own lane, chosen by its context slot, so queuing takes no lock.
    // A thread without a lane has its shape dropped, and the exchange makes the warning appear
    // once per system.
    ThreadContext* t = tctx_get();
    if (!t || t->slot >= s->lane_count) {
        if (s->lane_warned.exchange(1) == 0)
            LOG_WARN("rendering", "gizmos: a shape was queued from a thread without a lane of the gizmo system (% lanes); dropped",
                     fa_u32(s->lane_count));
        return;
    }
    GizmoShapeList* l = &s->lanes[t->slot];
    // A full list doubles: for example, 8 of 8 used becomes 16. A nonzero max_capacity caps the
    // growth, and the assert fires once the cap leaves no room for another shape.
    if (l->count == l->capacity) {
        u32 capacity = l->capacity ? l->capacity : 8;
        while (capacity < l->count + 1) capacity *= 2;
        if (capacity == l->capacity) capacity *= 2;
        if (l->max_capacity && capacity > l->max_capacity) capacity = l->max_capacity;
        KX_ASSERT(capacity > l->count);
        GizmoShape* items = (GizmoShape*)allocator_alloc(l->allocator, sizeof(GizmoShape) * capacity, 16, 0);
        if (l->count) memcpy(items, l->items, sizeof(GizmoShape) * l->count);
        l->items = items;  // the old block stays in the system's arena
        l->capacity = capacity;
    }
    l->items[l->count++] = *shape;
}

// Shape parameters 0..3 hold the quaternion and 4..6 the size; cases 0, 4 and 5 of
// gizmos_shape_draws read them back in that layout.
static void gizmo_shape_rotation(GizmoShape* sh, const quat* q, v3 size) {
    sh->params[0] = q->x, sh->params[1] = q->y, sh->params[2] = q->z, sh->params[3] = q->w;
    sh->params[4] = size.x, sh->params[5] = size.y, sh->params[6] = size.z;
}

// Kind 0 is always an overlay shape (scene 0). Half extents act as the size, so the model matrix
// scales the cube mesh to span twice each half extent.
void gizmos_box(GizmoSystem* s, const v3* position, const quat* rotation, const v3* half_extents, const v4* color, u32 wire) {
    GizmoShape sh = {};
    sh.kind = 0;
    sh.color = *color;
    sh.wire = wire;
    sh.scene = 0;
    sh.position = *position;
    gizmo_shape_rotation(&sh, rotation, *half_extents);
    gizmo_queue_shape(s, &sh);
}

// Kind 3 packs direction, length, shaft radius, head length and head radius into the parameters. A
// head length or head radius of zero or less is replaced with a default when the draws are built.
void gizmos_arrow(GizmoSystem* s, const GizmoArrowDesc* d) {
    GizmoShape sh = {};
    sh.kind = 3;
    sh.color = d->color;
    sh.wire = d->wire;
    sh.scene = d->scene;
    sh.position = d->origin;
    sh.params[0] = d->direction.x, sh.params[1] = d->direction.y, sh.params[2] = d->direction.z;
    sh.params[3] = d->length, sh.params[4] = d->shaft_radius, sh.params[5] = d->head_length, sh.params[6] = d->head_radius;
    gizmo_queue_shape(s, &sh);
}

// Column i of the rotation matrix of q, scaled by 2 / (q . q); a zero quaternion gives zeros.
static v3 gizmo_rotation_column(quat q, u32 i) {
    // For example, the identity (0,0,0,1) gives n = 1 and k = 2, so column 0 is (1,0,0). A scaled
    // (0,0,0,2) gives n = 4 and k = 0.5 and the same column, so non-unit quaternions still yield a
    // pure rotation.
    f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    f32 k = n > 0.0f ? 2.0f / n : 0.0f;
    f32 xx = q.x * q.x * k, yy = q.y * q.y * k, zz = q.z * q.z * k;
    f32 xy = q.x * q.y * k, xz = q.x * q.z * k, yz = q.y * q.z * k;
    f32 wx = q.w * q.x * k, wy = q.w * q.y * k, wz = q.w * q.z * k;
    f32 one = n > 0.0f ? 1.0f : 0.0f;
    if (i == 0) return v3_make(one - yy - zz, xy + wz, xz - wy);
    if (i == 1) return v3_make(xy - wz, one - xx - zz, yz + wx);
    return v3_make(xz + wy, yz - wx, one - xx - yy);
}

void gizmos_axes(GizmoSystem* s, const GizmoAxesDesc* d) {
    // Queues three arrows along the rotation's columns, coloured red, green and blue for the
    // first, second and third axis. A zero rotation gives zero directions.
    quat q = quat_normalize_or_zero(d->rotation);
    static const v4 k_colors[3] = {{1.0f, 0.2f, 0.2f, 1.0f}, {0.2f, 1.0f, 0.2f, 1.0f}, {0.3f, 0.4f, 1.0f, 1.0f}};
    for (u32 i = 0; i < 3; ++i) {
        GizmoArrowDesc a = {};
        a.origin = d->origin;
        a.direction = gizmo_rotation_column(q, i);
        a.length = d->length;
        a.shaft_radius = d->shaft_radius;
        a.head_length = d->head_length;
        a.head_radius = d->head_radius;
        a.color = k_colors[i];
        a.scene = d->scene;
        gizmos_arrow(s, &a);
    }
}

// Kind 4 with a uniform size. Wire and scene stay zero, so the ring is always a solid overlay
// shape.
void gizmos_quarter_ring(GizmoSystem* s, const v3* position, const quat* rotation, f32 size, const v4* color) {
    GizmoShape sh = {};
    sh.kind = 4;
    sh.color = *color;
    sh.position = *position;
    gizmo_shape_rotation(&sh, rotation, v3_make(size, size, size));
    gizmo_queue_shape(s, &sh);
}

// Kind 5, solid and in the overlay layer. The size is used directly because the octant mesh has no
// bounds scaling.
void gizmos_sphere_octant(GizmoSystem* s, const v3* position, const quat* rotation, const v3* size, const v4* color) {
    GizmoShape sh = {};
    sh.kind = 5;
    sh.color = *color;
    sh.position = *position;
    gizmo_shape_rotation(&sh, rotation, *size);
    gizmo_queue_shape(s, &sh);
}

// Converts the colour channels from sRGB to linear; alpha passes through unchanged.
static v4 gizmo_linear(const v4* c) {
    return v4{material_srgb_to_linear(c->x), material_srgb_to_linear(c->y), material_srgb_to_linear(c->z), c->w};
}

// fetch_add gives every caller its own slot, so any thread can append lines without a lane. An
// index past the maximum trips the assert, and gizmo_build_lines clamps the count it uploads.
static void gizmo_append_line(GizmoSystem* s, const GizmoLine* line, u32 scene) {
    std::atomic<u32>* counter = scene ? &s->scene_line_count : &s->overlay_line_count;
    u32 index = counter->fetch_add(1);
    KX_ASSERTF(index < s->max_line_segments,
               "assert triggered: gizmo line overflow: more than % % segments this frame (raise GizmoInitDesc.max_line_segments)",
               fa_u32(s->max_line_segments), fa_cstr(scene ? "scene" : "overlay"));
    (scene ? s->scene_lines : s->overlay_lines)[index] = *line;
}

void gizmos_line(GizmoSystem* s, const v3* a, const v3* b, const v4* color, f32 width, u32 scene) {
    // The fourth field is 0 for a segment and 1 for a point.
    GizmoLine l = {*a, *b, width, 0, gizmo_linear(color)};
    gizmo_append_line(s, &l, scene);
}

void gizmos_point(GizmoSystem* s, const v3* position, f32 size, const v4* color, u32 scene) {
    // A point is a zero-length entry whose size sits in the width slot, flagged 1.
    GizmoLine l = {*position, *position, size, 1, gizmo_linear(color)};
    gizmo_append_line(s, &l, scene);
}

// N points give N - 1 segments, plus one closing segment when closed. For example, 4 closed points
// give 4 segments. A null array or fewer than 2 points queues nothing.
void gizmos_polyline(GizmoSystem* s, const v3* points, u32 count, u32 closed, const v4* color, f32 width, u32 scene) {
    if (!points || count < 2) return;
    for (u32 i = 0; i + 1 < count; ++i) {
        GizmoLine l = {points[i], points[i + 1], width, 0, gizmo_linear(color)};
        gizmo_append_line(s, &l, scene);
    }
    if (closed) gizmos_line(s, &points[count - 1], &points[0], color, width, scene);
}

// ---------------------------------------------------------------------------------------------
// Mesh set

static const SubMeshBlobAsset* gizmo_first_submesh(const ModelBlobAsset* m) {
    // Only the first submesh of the first mesh is used; the asserts require both to exist.
    u32 meshes = 0;
    const MeshBlobAsset* mesh = BLOB_ARRAY_GET(MeshBlobAsset, &m->meshes, &meshes);
    KX_ASSERTF(meshes > 0, "assert triggered: gizmo primitive has no meshes");
    u32 submeshes = 0;
    const SubMeshBlobAsset* sm = BLOB_ARRAY_GET(SubMeshBlobAsset, &mesh->submeshes, &submeshes);
    KX_ASSERTF(submeshes > 0, "assert triggered: gizmo primitive has no submeshes");
    return sm;
}

// Each axis extent is floored at 1e-6, so a flat mesh with lo.z == hi.z still gets a nonzero
// pos_extent.
static v3 gizmo_extent(v3 lo, v3 hi) {
    return v3_make(fmaxf(hi.x - lo.x, 1e-6f), fmaxf(hi.y - lo.y, 1e-6f), fmaxf(hi.z - lo.z, 1e-6f));
}

// Packs positions and normals into 4 words per vertex, relative to lo and the floored extent. The
// UV extent is 1 because no UVs are given.
static void gizmo_pack(u32* out, const v3* p, const v3* n, u32 count, v3 lo, v3 hi) {
    MeshPackVerticesDesc d = {};
    d.vertex_count = count;
    d.positions = p;
    d.normals = n;
    d.pos_min = lo;
    d.pos_extent = gizmo_extent(lo, hi);
    d.uv_extent = v2{1.0f, 1.0f};
    mesh_pack_vertices(out, &d);
}

// Builds one static vertex buffer and one u16 index buffer for every mesh kind. The vertex buffer
// holds each primitive's decoded vertices, then each primitive's wire vertices, then the generated
// quarter ring and sphere octant. The index buffer holds the primitives' indices, then the ring's,
// then the octant's. Offsets are in 32-bit words, and each is stored in s->meshes so draw records
// can find its mesh.
static void gizmo_make_mesh_set(GizmoSystem* s) {
    TempScope scope;
    // Decoded data and staging arrays live in scratch and are released at temp_end, after the GPU
    // buffers have been created from them.
    temp_begin(&scope, tctx_scratch(nullptr));
    Arena* scratch = scope.arena;
    Allocator sa;
    allocator_from_arena(&sa, scratch);

    PackedSubmesh decoded[GIZMO_PRIMITIVE_COUNT];
    for (u32 k = 0; k < GIZMO_PRIMITIVE_COUNT; ++k) {
        const ModelBlobAsset* m = (const ModelBlobAsset*)asset_get_blob(s->assets, s->models[k]);
        mesh_stream_decode(&decoded[k], gizmo_first_submesh(m), nullptr, &sa);
    }
    GizmoMeshData wire[GIZMO_PRIMITIVE_COUNT];
    v3* wire_p[GIZMO_PRIMITIVE_COUNT];
    v3* wire_n[GIZMO_PRIMITIVE_COUNT];
    for (u32 k = 0; k < GIZMO_PRIMITIVE_COUNT; ++k) {
        wire_p[k] = (v3*)arena_alloc(scratch, sizeof(v3) * GIZMO_WIRE_MAX_VERTICES, 16, 0);
        wire_n[k] = (v3*)arena_alloc(scratch, sizeof(v3) * GIZMO_WIRE_MAX_VERTICES, 16, 0);
        u16* idx = (u16*)arena_alloc(s->arena, sizeof(u16) * 2 * GIZMO_WIRE_MAX_SEGMENTS, 16, 0);  // kept for the builds
        gizmo_wireframe(k, &wire[k], wire_p[k], wire_n[k], idx);
        s->wire_indices[k] = idx;
    }
    v3 ring_p[GIZMO_RING_VERTICES], ring_n[GIZMO_RING_VERTICES];
    u16 ring_i[GIZMO_RING_INDICES];
    v3 oct_p[GIZMO_OCTANT_VERTICES], oct_n[GIZMO_OCTANT_VERTICES];
    u16 oct_i[GIZMO_OCTANT_INDICES];
    GizmoMeshData ring, octant;
    gizmo_quarter_ring(&ring, ring_p, ring_n, ring_i);
    gizmo_sphere_octant(&octant, oct_p, oct_n, oct_i);

    // Words are counted in u32 units: vertex_stride words per decoded vertex and 4 words per
    // packed vertex.
    u32 words = 0, indices = 0;
    for (u32 k = 0; k < GIZMO_PRIMITIVE_COUNT; ++k) {
        words += decoded[k].vertex_count * decoded[k].vertex_stride + wire[k].vertex_count * 4;
        indices += decoded[k].index_count;
    }
    words += (ring.vertex_count + octant.vertex_count) * 4;
    indices += ring.index_count + octant.index_count;
    u32* vdata = (u32*)arena_alloc(scratch, (u64)words * 4, 16, 1);
    u16* idata = (u16*)arena_alloc(scratch, (u64)indices * 2, 16, 1);

    u32 w = 0, first = 0;
    for (u32 k = 0; k < GIZMO_PRIMITIVE_COUNT; ++k) {
        const PackedSubmesh* d = &decoded[k];
        GizmoMeshInfo* info = &s->meshes[k];
        // Indices are copied without rebasing. vertex_base and vertex_stride travel in each draw
        // record and locate the mesh's vertices.
        info->vertex_base = w;
        info->vertex_stride = d->vertex_stride;
        info->first_index = first;
        info->index_count = d->index_count;
        info->bounds_min = d->bounds_min;
        info->bounds_max = d->bounds_max;
        memcpy(vdata + w, d->vertices, (u64)d->vertex_count * d->vertex_stride * 4);
        memcpy(idata + first, d->indices, (u64)d->index_count * 2);
        w += d->vertex_count * d->vertex_stride;
        first += d->index_count;
    }
    for (u32 k = 0; k < GIZMO_PRIMITIVE_COUNT; ++k) {
        GizmoMeshInfo* info = &s->meshes[k];
        info->wire_vertex_base = w;
        // Wire indices come in pairs, so 24 indices make 12 segments.
        info->wire_segment_count = wire[k].index_count / 2;
        info->wire_min = wire[k].bounds_min;
        info->wire_max = wire[k].bounds_max;
        // Wire vertices are packed against their own bounds, which gizmo_cull and
        // gizmo_write_record use in place of the solid bounds for wire draws.
        gizmo_pack(vdata + w, wire_p[k], wire_n[k], wire[k].vertex_count, wire[k].bounds_min, wire[k].bounds_max);
        w += wire[k].vertex_count * 4;
    }
    const GizmoMeshData* gen[2] = {&ring, &octant};
    const v3* gen_p[2] = {ring_p, oct_p};
    const v3* gen_n[2] = {ring_n, oct_n};
    const u16* gen_i[2] = {ring_i, oct_i};
    for (u32 g = 0; g < 2; ++g) {
        // The ring takes slot GIZMO_MESH_QUARTER_RING and the octant the slot after it. Neither
        // gets wire data, which is why gizmos_shape_draws forces both to solid.
        GizmoMeshInfo* info = &s->meshes[GIZMO_MESH_QUARTER_RING + g];
        info->vertex_base = w;
        info->vertex_stride = 4;
        info->first_index = first;
        info->index_count = gen[g]->index_count;
        info->bounds_min = gen[g]->bounds_min;
        info->bounds_max = gen[g]->bounds_max;
        gizmo_pack(vdata + w, gen_p[g], gen_n[g], gen[g]->vertex_count, gen[g]->bounds_min, gen[g]->bounds_max);
        memcpy(idata + first, gen_i[g], (u64)gen[g]->index_count * 2);
        w += gen[g]->vertex_count * 4;
        first += gen[g]->index_count;
    }

    // Both buffers are created once with their data and never updated; the vertex size in bytes is
    // words * 4.
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_STATIC;
    b.size = words * 4;
    b.stride = 4;
    b.data = vdata;
    b.label = "gizmo vertices";
    s->vertices = gpu_make_buffer(&b);
    b.type = GPU_BUFFER_INDEX;
    b.size = indices * 2;
    b.stride = 2;
    b.data = idata;
    b.label = "gizmo indices";
    s->indices = gpu_make_buffer(&b);
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Build

void gizmos_model_matrix(f32 out[16], v3 p, quat q, v3 s, const v3* bounds_min, const v3* bounds_max) {
    // Writes a column-major 4x4 matrix. Column i is the rotation column scaled by 2 * s_i, divided
    // by the mesh's extent on that axis when bounds are given. For example, a half extent of 1.5
    // on a mesh spanning -1..1 scales by 2 * 1.5 / 2 = 1.5. Without bounds (ring, octant), the
    // scale is 2 * s_i. The translation goes in elements 12..14.
    for (u32 i = 0; i < 3; ++i) {
        f32 scale = 2.0f * v3_at(s, i);
        if (bounds_min) scale /= v3_at(*bounds_max, i) - v3_at(*bounds_min, i);
        v3 c = v3_scale(gizmo_rotation_column(q, i), scale);
        out[4 * i + 0] = c.x, out[4 * i + 1] = c.y, out[4 * i + 2] = c.z, out[4 * i + 3] = 0.0f;
    }
    out[12] = p.x, out[13] = p.y, out[14] = p.z, out[15] = 1.0f;
}

// Copies colour, wire and layer from the shape; kind here is a mesh index rather than a shape
// kind.
static GizmoDraw gizmo_draw_of(const GizmoShape* sh, i32 kind) {
    GizmoDraw d = {};
    d.kind = kind;
    d.color = sh->color;
    d.wire = sh->wire;
    d.scene = sh->scene;
    return d;
}

// Only solid draws with alpha below 0.99 are transparent. For example, alpha 0.995 stays opaque,
// and a wire draw is never transparent.
static void gizmo_set_transparent(GizmoDraw* d) { d->transparent = !d->wire && d->color.w < 0.99f; }

// Expands a shape into at most two draws (an arrow gives a cylinder and a cone), so out must have
// room for two. Any kind not handled in the switch yields no draws.
u32 gizmos_shape_draws(const GizmoSystem* s, const GizmoShape* sh, GizmoDraw* out) {
    const f32* w = sh->params;
    switch (sh->kind) {
        case 0: {
            const GizmoMeshInfo* m = &s->meshes[GIZMO_MESH_CUBE];
            out[0] = gizmo_draw_of(sh, GIZMO_MESH_CUBE);
            gizmos_model_matrix(out[0].model, sh->position, quat{w[0], w[1], w[2], w[3]}, v3_make(w[4], w[5], w[6]), &m->bounds_min,
                                &m->bounds_max);
            gizmo_set_transparent(&out[0]);
            return 1;
        }
        case 3: {
            // Defaults apply when the head values are not positive. For example, length 1 and
            // shaft 0.02 give head 0.35 and radius 0.05. The cylinder is then centred 0.325 along
            // d with half-height 0.325, and the cone is centred at 0.825 with half-height 0.175.
            v3 d = v3_normalize_or_zero(v3_make(w[0], w[1], w[2]));
            f32 length = w[3], shaft = w[4];
            f32 head = w[5] > 0.0f ? w[5] : 0.35f * length;
            if (head > length) head = length;
            f32 radius = w[6] > 0.0f ? w[6] : 2.5f * shaft;
            // Turns the mesh's +Y onto d by acos(d.y) about (d.z, 0, -d.x), which is Y x d. Near
            // +Y the rotation stays the identity. Near -Y that axis degenerates, so a half-turn
            // about X is used instead.
            quat q = quat_identity();
            if (d.y < -0.9999f) {
                q = quat{1.0f, 0.0f, 0.0f, -4.371139e-8f};
            } else if (d.y <= 0.9999f) {
                v3 axis = v3_normalize_or_zero(v3_make(d.z, 0.0f, -d.x));
                f32 half = 0.5f * acosf(d.y);
                q = quat{axis.x * sinf(half), axis.y * sinf(half), axis.z * sinf(half), cosf(half)};
            }
            u32 n = 0;
            f32 shaft_length = length - head;
            // A head clamped to the whole length leaves no shaft, so only the cone is drawn.
            if (shaft_length > 1e-6f) {
                const GizmoMeshInfo* m = &s->meshes[GIZMO_MESH_CYLINDER];
                out[n] = gizmo_draw_of(sh, GIZMO_MESH_CYLINDER);
                gizmos_model_matrix(out[n].model, v3_madd(sh->position, d, 0.5f * shaft_length), q,
                                    v3_make(shaft, 0.5f * shaft_length, shaft), &m->bounds_min, &m->bounds_max);
                gizmo_set_transparent(&out[n++]);
            }
            const GizmoMeshInfo* m = &s->meshes[GIZMO_MESH_CONE];
            out[n] = gizmo_draw_of(sh, GIZMO_MESH_CONE);
            gizmos_model_matrix(out[n].model, v3_madd(sh->position, d, shaft_length + 0.5f * head), q, v3_make(radius, 0.5f * head, radius),
                                &m->bounds_min, &m->bounds_max);
            gizmo_set_transparent(&out[n++]);
            return n;
        }
        case 4:
        case 5: {
            // Ring and octant meshes have no wire data, so wire is forced off. Null bounds make
            // the size scale the mesh directly.
            out[0] = gizmo_draw_of(sh, sh->kind == 4 ? GIZMO_MESH_QUARTER_RING : GIZMO_MESH_SPHERE_OCTANT);
            out[0].wire = 0;
            gizmos_model_matrix(out[0].model, sh->position, quat{w[0], w[1], w[2], w[3]}, v3_make(w[4], w[5], w[6]), nullptr, nullptr);
            gizmo_set_transparent(&out[0]);
            return 1;
        }
        default:
            return 0;
    }
}

// Insertion sort on sort_key (squared camera distance), largest first, so blended draws go far to
// near. Equal keys keep their order.
void gizmos_sort_far_to_near(GizmoDraw** draws, u32 count) {
    for (u32 i = 1; i < count; ++i) {
        GizmoDraw* d = draws[i];
        u32 j = i;
        while (j > 0 && draws[j - 1]->sort_key < d->sort_key) {
            draws[j] = draws[j - 1];
            --j;
        }
        draws[j] = d;
    }
}

// World bounds of a draw; visible when inside all six planes.
static b32 gizmo_cull(const GizmoSystem* s, GizmoDraw* d, const Camera* cam) {
    // Transforms the local box to a world box: each world axis adds the smaller and larger of
    // matrix entry times bound across the three local axes.
    const GizmoMeshInfo* m = &s->meshes[d->kind];
    v3 lo = d->wire ? m->wire_min : m->bounds_min;
    v3 hi = d->wire ? m->wire_max : m->bounds_max;
    v3 wmin, wmax;
    for (u32 axis = 0; axis < 3; ++axis) {
        f32 a = d->model[12 + axis], b = a;
        for (u32 j = 0; j < 3; ++j) {
            f32 e = d->model[4 * j + axis];
            f32 x = e * v3_at(lo, j), y = e * v3_at(hi, j);
            a += fminf(x, y);
            b += fmaxf(x, y);
        }
        v3_set_at(&wmin, axis, a);
        v3_set_at(&wmax, axis, b);
    }
    // For each plane, the box corner farthest along the normal is tested. If even that corner is
    // on the negative side (dot < -d), the whole box is outside.
    for (u32 p = 0; p < 6; ++p) {
        const f32* pl = cam->frustum.planes[p];
        v3 corner = v3_make(pl[0] > 0.0f ? wmax.x : wmin.x, pl[1] > 0.0f ? wmax.y : wmin.y, pl[2] > 0.0f ? wmax.z : wmin.z);
        if (pl[0] * corner.x + pl[1] * corner.y + pl[2] * corner.z < -pl[3]) return 0;
    }
    v3 centre = v3_scale(v3_add(wmin, wmax), 0.5f);
    // The squared distance from the box centre to the camera becomes the sort key for the
    // far-to-near groups.
    d->sort_key = v3_length_sq(v3_sub(centre, cam->pos));
    return 1;
}

// Writes the record at the draw's own index in the mapped stream, with linear colour and the
// bounds matching its wire or solid vertices. Each record's page is committed as it is written.
static void gizmo_write_record(GizmoSystem* s, GizmoDrawData* mapped, const GizmoDraw* d) {
    const GizmoMeshInfo* m = &s->meshes[d->kind];
    GizmoDrawData r = {};
    memcpy(r.model, d->model, sizeof r.model);
    r.vertex_base = d->wire ? m->wire_vertex_base : m->vertex_base;
    r.vertex_stride = m->vertex_stride;
    r.color = v3_make(material_srgb_to_linear(d->color.x), material_srgb_to_linear(d->color.y), material_srgb_to_linear(d->color.z));
    r.alpha = d->color.w;
    v3 lo = d->wire ? m->wire_min : m->bounds_min;
    v3 hi = d->wire ? m->wire_max : m->bounds_max;
    r.bounds_min = lo;
    r.bounds_extent = v3_sub(hi, lo);
    mapped[d->draw_index] = r;
    gpu_stream_buffer_commit_pages(&s->draw_buffer, d->draw_index, 1);
}

static void gizmo_drop_shapes(GizmoSystem* s) {
    // Empties every lane; the list memory is kept for the next frame.
    for (u32 i = 0; i < s->lane_count; ++i) s->lanes[i].count = 0;
}

// Lines of both layers into one upload, overlay behind scene.
static void gizmo_build_lines(GizmoSystem* s) {
    // Counts past the maximum are clamped. Overlay lines are copied behind the scene lines, so,
    // for example, 100 scene and 20 overlay lines upload as 0..99 and 100..119.
    // gizmos_record_overlay uses scene_lines_built as its first index. Resetting the counters
    // starts the next frame's appends from zero.
    u32 scene = s->scene_line_count.load(), overlay = s->overlay_line_count.load();
    if (scene > s->max_line_segments) scene = s->max_line_segments;
    if (overlay > s->max_line_segments) overlay = s->max_line_segments;
    u32 sum = scene + overlay;
    KX_ASSERTF(sum <= s->max_line_segments, "assert triggered: gizmo line overflow: % segments, max % (raise GizmoInitDesc.max_line_segments)",
               fa_u32(sum), fa_u32(s->max_line_segments));
    if (sum) {
        memcpy(s->scene_lines + scene, s->overlay_lines, (u64)overlay * sizeof(GizmoLine));
        gpu_update_buffer(s->line_segments, s->scene_lines, sum * (u32)sizeof(GizmoLine));
    }
    s->scene_lines_built = scene;
    s->overlay_lines_built = overlay;
    s->scene_line_count.store(0);
    s->overlay_line_count.store(0);
}

// Triangles of both layers into one upload, overlay behind scene, as the lines.
static void gizmo_build_triangles(GizmoSystem* s) {
    // Same layout as the lines: scene_triangles_built is where the overlay triangles start in the
    // uploaded buffer.
    u32 scene = s->scene_triangle_count.load(), overlay = s->overlay_triangle_count.load();
    if (scene > s->max_triangles) scene = s->max_triangles;
    if (overlay > s->max_triangles) overlay = s->max_triangles;
    u32 sum = scene + overlay;
    KX_ASSERTF(sum <= s->max_triangles, "assert triggered: gizmo triangle overflow: % triangles, max % (raise GizmoInitDesc.max_triangles)",
               fa_u32(sum), fa_u32(s->max_triangles));
    if (sum) {
        memcpy(s->scene_triangles + scene, s->overlay_triangles, (u64)overlay * sizeof(GizmoTriangle));
        gpu_update_buffer(s->triangles, s->scene_triangles, sum * (u32)sizeof(GizmoTriangle));
    }
    s->scene_triangles_built = scene;
    s->overlay_triangles_built = overlay;
    s->scene_triangle_count.store(0);
    s->overlay_triangle_count.store(0);
}

static void gizmo_grid_append(GizmoSystem* s, GizmoGrid g) {
    GizmoGridList* l = &s->grids;
    if (l->count == l->capacity) {
        u32 capacity = l->capacity ? l->capacity * 2 : 16;
        GizmoGrid* items = (GizmoGrid*)arena_alloc(s->arena, sizeof(GizmoGrid) * capacity, 16, 0);
        if (l->count) memcpy(items, l->items, sizeof(GizmoGrid) * l->count);
        l->items = items;  // the old block stays in the system's arena
        l->capacity = capacity;
    }
    l->items[l->count++] = g;
}

static void gizmo_gather_grids(GizmoSystem* s, b32 scene) {
    for (u32 i = 0; i < s->lane_count; ++i) {
        const GizmoGridList* l = &s->lane_grids[i];
        for (u32 k = 0; k < l->count; ++k)
            if ((l->items[k].scene != 0) == (scene != 0)) gizmo_grid_append(s, l->items[k]);
    }
}

// Every lane's grids into the one list, scene grids first; the lane lists are emptied.
static void gizmo_build_grids(GizmoSystem* s) {
    // The merged list holds scene grids first, so overlay grids begin at scene_grids_built;
    // gizmo_draw_grids uses exactly these ranges.
    s->grids.count = 0;
    gizmo_gather_grids(s, 1);
    s->scene_grids_built = s->grids.count;
    gizmo_gather_grids(s, 0);
    s->overlay_grids_built = s->grids.count - s->scene_grids_built;
    for (u32 i = 0; i < s->lane_count; ++i) s->lane_grids[i].count = 0;
}

// Each wire draw expands into its mesh's wire segments, each carrying the draw index and two
// vertex indices. If the total exceeds the buffer, the scene layer is kept first. For example,
// with a maximum of 1000, 900 scene and 300 overlay segments keep all 900 scene segments and the
// first 100 overlay ones.
static void gizmo_build_wires(GizmoSystem* s, GizmoDraw* const* scene_wires, u32 scene_count, GizmoDraw* const* overlay_wires,
                              u32 overlay_count, Arena* scratch) {
    u64 scene_total = 0, overlay_total = 0;
    for (u32 i = 0; i < scene_count; ++i) scene_total += s->meshes[scene_wires[i]->kind].wire_segment_count;
    for (u32 i = 0; i < overlay_count; ++i) overlay_total += s->meshes[overlay_wires[i]->kind].wire_segment_count;
    u64 total = scene_total + overlay_total;
    if (total > GIZMO_MAX_WIRE_SEGMENTS)
        LOG_WARN("rendering", "gizmo wire segment overflow: % > %, clipping", fa_u64(total), fa_u32(GIZMO_MAX_WIRE_SEGMENTS));
    u32 scene_kept = (u32)(scene_total < (u64)GIZMO_MAX_WIRE_SEGMENTS ? scene_total : (u64)GIZMO_MAX_WIRE_SEGMENTS);
    u32 overlay_room = GIZMO_MAX_WIRE_SEGMENTS - scene_kept;
    u32 overlay_kept = (u32)(overlay_total < overlay_room ? overlay_total : overlay_room);
    u32 kept = scene_kept + overlay_kept;
    GizmoWireSegment* out = (GizmoWireSegment*)arena_alloc(scratch, (u64)kept * sizeof(GizmoWireSegment) + 16, 16, 0);
    u32 n = 0;
    for (u32 layer = 0; layer < 2; ++layer) {
        GizmoDraw* const* list = layer ? overlay_wires : scene_wires;
        u32 count = layer ? overlay_count : scene_count;
        // The overlay pass stops at the combined count, so it continues from n = scene_kept to
        // kept.
        u32 end = layer ? kept : scene_kept;
        for (u32 i = 0; i < count && n < end; ++i) {
            const GizmoDraw* d = list[i];
            const u16* idx = s->wire_indices[d->kind];
            u32 segments = s->meshes[d->kind].wire_segment_count;
            for (u32 k = 0; k < segments && n < end; ++k) out[n++] = GizmoWireSegment{d->draw_index, idx[2 * k], idx[2 * k + 1]};
        }
    }
    if (kept) gpu_update_buffer(s->wire_segments, out, kept * (u32)sizeof(GizmoWireSegment));
    // These counts drive the wire draws: scene segments run from 0, and overlay segments start at
    // scene_kept.
    s->scene_wire_segments = scene_kept;
    s->overlay_wire_segments = overlay_kept;
}

void gizmos_build(GizmoSystem* s, const GizmoBuildDesc* desc) {
    // Only the main thread builds; calls from any other thread do nothing. built_this_frame stops
    // gizmos_prepare from building again, and draw_ready is cleared so an early return records no
    // mesh draws from the previous build.
    if (!is_main_thread()) return;
    s->draw_ready = 0;
    s->built_this_frame = 1;
    s->line_width = desc->line_width > 0.0f ? desc->line_width : 2.0f;
    const Camera* cam = desc->camera;
    if (cam) s->camera_pos = cam->pos;
    // Lines, triangles and grids are uploaded before the mesh and camera checks, so they draw even
    // while models load or with no camera.
    gizmo_build_lines(s);
    gizmo_build_triangles(s);
    gizmo_build_grids(s);
    if (!s->mesh_set_ready) {
        b32 ready = s->assets != nullptr;
        for (u32 k = 0; ready && k < GIZMO_PRIMITIVE_COUNT; ++k) ready = asset_is_ready(s->assets, s->models[k]);
        if (!ready) {
            gizmo_drop_shapes(s);
            return;
        }
        gizmo_make_mesh_set(s);
        s->mesh_set_ready = 1;
    }
    // Culling needs the camera's position and frustum: without one the shapes are dropped.
    if (!cam) {
        gizmo_drop_shapes(s);
        return;
    }

    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    Arena* scratch = scope.arena;
    // The array grows whenever fewer than two slots remain, because one shape writes at most two
    // draws.
    u32 capacity = 256, count = 0;
    GizmoDraw* draws = (GizmoDraw*)arena_alloc(scratch, sizeof(GizmoDraw) * capacity, 16, 0);
    for (u32 lane = 0; lane < s->lane_count; ++lane) {
        const GizmoShapeList* l = &s->lanes[lane];
        for (u32 i = 0; i < l->count; ++i) {
            if (count + 2 > capacity) {
                GizmoDraw* grown = (GizmoDraw*)arena_alloc(scratch, sizeof(GizmoDraw) * capacity * 2, 16, 0);
                memcpy(grown, draws, sizeof(GizmoDraw) * count);
                draws = grown;
                capacity *= 2;
            }
            count += gizmos_shape_draws(s, &l->items[i], draws + count);
        }
    }

    // Groups: scene opaque per kind, scene wire per kind, scene transparent, overlay opaque,
    // overlay transparent, overlay wire.
    u32 visible = 0;
    // Visible draws are counted per group so that each group gets a contiguous block of draw
    // indices. Culled draws are marked GIZMO_MESH_CULLED and skipped later.
    u32 opaque[GIZMO_MESH_KINDS] = {}, wires[GIZMO_MESH_KINDS] = {};
    u32 transparent = 0, overlay_opaque = 0, overlay_transparent = 0, overlay_wire = 0;
    for (u32 i = 0; i < count; ++i) {
        GizmoDraw* d = &draws[i];
        if (!gizmo_cull(s, d, cam)) {
            d->kind = GIZMO_MESH_CULLED;
            continue;
        }
        ++visible;
        if (d->wire) {
            if (d->scene) ++wires[d->kind];
            else ++overlay_wire;
        } else if (d->scene) {
            if (d->transparent) ++transparent;
            else ++opaque[d->kind];
        } else if (!d->transparent && d->kind <= (i32)GIZMO_MESH_CONE) {
            ++overlay_opaque;
        } else {
            ++overlay_transparent;
        }
    }
    // With nothing visible, draw_ready stays 0, so the recorders issue no mesh draws.
    if (!visible) {
        gizmo_drop_shapes(s);
        temp_end(&scope);
        return;
    }
    KX_ASSERTF(visible <= GIZMO_MAX_DRAWS, "assert triggered: gizmo draw overflow");

    u32 next = 0;
    u32 opaque_at[GIZMO_MESH_KINDS], wire_at[GIZMO_MESH_KINDS];
    // Draw index layout: scene opaque per kind, scene wire per kind, scene transparent, overlay
    // opaque, overlay transparent, then overlay wire. For example, two opaque draws of the first
    // kind, one of the second, one scene wire, two transparent, one overlay opaque and one overlay
    // wire take 0-1, 2, 3, 4-5, 6 and 7.
    for (u32 k = 0; k < GIZMO_MESH_KINDS; ++k) s->opaque_first[k] = opaque_at[k] = next, s->opaque_count[k] = opaque[k], next += opaque[k];
    u32 wire_first[GIZMO_MESH_KINDS];
    for (u32 k = 0; k < GIZMO_MESH_KINDS; ++k) wire_first[k] = wire_at[k] = next, next += wires[k];
    u32 scene_wire_total = next - wire_first[0];
    u32 transparent_first = next;
    u32 overlay_first = transparent_first + transparent;
    u32 overlay_wire_at = overlay_first + overlay_opaque + overlay_transparent;

    // The three sorted groups share one array in draw-index order, so overlay opaque and
    // transparent draws form one run starting at overlay_first.
    GizmoDraw** sorted = (GizmoDraw**)arena_alloc(scratch, sizeof(GizmoDraw*) * (transparent + overlay_opaque + overlay_transparent) + 8, 16, 0);
    GizmoDraw** scene_wire_list = (GizmoDraw**)arena_alloc(scratch, sizeof(GizmoDraw*) * scene_wire_total + 8, 16, 0);
    GizmoDraw** overlay_wire_list = (GizmoDraw**)arena_alloc(scratch, sizeof(GizmoDraw*) * overlay_wire + 8, 16, 0);
    GizmoDraw** t_list = sorted;
    GizmoDraw** oo_list = sorted + transparent;
    GizmoDraw** ot_list = oo_list + overlay_opaque;
    u32 tn = 0, oon = 0, otn = 0, own = 0;
    GizmoDrawData* mapped = (GizmoDrawData*)gpu_stream_buffer_mapped_ptr(&s->draw_buffer);
    for (u32 i = 0; i < count; ++i) {
        GizmoDraw* d = &draws[i];
        if (d->kind == GIZMO_MESH_CULLED) continue;
        if (d->wire) {
            if (d->scene) {
                d->draw_index = wire_at[d->kind]++;
                // Scene wire draws are placed by draw index, so the list follows the per-kind
                // order of their records.
                scene_wire_list[d->draw_index - wire_first[0]] = d;
            } else {
                d->draw_index = overlay_wire_at + own;
                overlay_wire_list[own++] = d;
            }
            // Wire and scene opaque records are written as soon as their index is known; the three
            // sorted groups are written only after sorting.
            gizmo_write_record(s, mapped, d);
        } else if (d->scene) {
            if (d->transparent) {
                t_list[tn++] = d;
            } else {
                d->draw_index = opaque_at[d->kind]++;
                gizmo_write_record(s, mapped, d);
            }
        } else if (!d->transparent && d->kind <= (i32)GIZMO_MESH_CONE) {
            oo_list[oon++] = d;
        } else {
            ot_list[otn++] = d;
        }
    }
    gizmos_sort_far_to_near(t_list, tn);
    gizmos_sort_far_to_near(oo_list, oon);
    gizmos_sort_far_to_near(ot_list, otn);
    for (u32 i = 0; i < tn; ++i) {
        t_list[i]->draw_index = transparent_first + i;
        // The kind is kept per transparent draw because each is issued separately, in sorted
        // order, with its own mesh.
        s->transparent_kinds[i] = (u8)t_list[i]->kind;
        gizmo_write_record(s, mapped, t_list[i]);
    }
    for (u32 i = 0; i < oon + otn; ++i) {
        sorted[transparent + i]->draw_index = overlay_first + i;
        s->overlay_kinds[i] = (u8)sorted[transparent + i]->kind;
        gizmo_write_record(s, mapped, sorted[transparent + i]);
    }
    // Flushes the records written this build so the recorders can read them.
    gpu_stream_buffer_flush(&s->draw_buffer);

    s->transparent_first = transparent_first;
    s->transparent_count = transparent;
    s->overlay_first = overlay_first;
    s->overlay_opaque_count = overlay_opaque;
    s->overlay_transparent_count = overlay_transparent;
    // Counts are cleared first, so a frame without wire draws records no stale segments.
    s->scene_wire_segments = 0;
    s->overlay_wire_segments = 0;
    if (scene_wire_total || overlay_wire) gizmo_build_wires(s, scene_wire_list, scene_wire_total, overlay_wire_list, overlay_wire, scratch);

    s->draw_ready = 1;
    // The camera position is stored for gizmo_mesh_bindings, which passes it to the mesh shader in
    // the params.
    s->camera_pos = cam->pos;
    // Shapes last one frame: callers must queue them again for every build.
    gizmo_drop_shapes(s);
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Drawing

struct GizmoParams {
    // The four floats mean different things per draw: width and height for lines and triangles,
    // plus the line width for wires, and the camera position for meshes.
    f32 view_proj[16];
    f32 a, b, c, d;
};
static_assert(sizeof(GizmoParams) == GIZMO_PARAMS_SIZE, "gizmo params are 80 bytes");

static void gizmo_draw_lines(GizmoSystem* s, const RendererRecordContext* ctx, GpuPipeline pipeline, u32 first, u32 count) {
    // Draws one instance per segment, six vertices each. The first index reaches the shader
    // through uniform slot 1.
    if (!count) return;
    gpu_apply_pipeline(pipeline);
    GizmoParams p = {};
    memcpy(p.view_proj, ctx->view_proj, 64);
    p.a = (f32)ctx->width;
    p.b = (f32)ctx->height;
    gpu_apply_uniform_data(0, &p, sizeof p);
    const u32 base[4] = {first, 0, 0, 0};
    gpu_apply_uniform_data(1, base, sizeof base);
    GpuBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = s->line_segments;
    gpu_apply_bindings(&b);
    gpu_draw(6, count);
}

static void gizmo_draw_triangles(GizmoSystem* s, const RendererRecordContext* ctx, GpuPipeline pipeline, u32 first, u32 count) {
    // Draws one instance per triangle, three vertices each, starting at first in the shared
    // triangle buffer.
    if (!count) return;
    gpu_apply_pipeline(pipeline);
    GizmoParams p = {};
    memcpy(p.view_proj, ctx->view_proj, 64);
    p.a = (f32)ctx->width;
    p.b = (f32)ctx->height;
    gpu_apply_uniform_data(0, &p, sizeof p);
    const u32 base[4] = {first, 0, 0, 0};
    gpu_apply_uniform_data(1, base, sizeof base);
    GpuBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = s->triangles;
    gpu_apply_bindings(&b);
    gpu_draw(3, count);
}

// Grids [first, first + count) of the last build: one full-view triangle each, with the frame's
// scene uniforms and the phase's depth texture when it gives one. Nothing without a renderer (the
// system then is never attached).
static void gizmo_draw_grids(GizmoSystem* s, RendererState* r, const RendererRecordContext* ctx, u32 first, u32 count, u32 overlay) {
    // Each grid uses the scene uniform block from renderer_scene_params, which replaces the gizmo
    // params used by other draws.
    if (!count || !r) return;
    RendererUniformBinding u;
    renderer_scene_params(&u, r);
    GpuBindings b = {};
    if (ctx->scene_depth) {
        b.texture_count = 1;
        // The 64-bit depth handle is split into two u32 halves, low word first.
        b.textures[0] = GpuTexture{(u32)ctx->scene_depth, (u32)(ctx->scene_depth >> 32)};
    }
    for (u32 i = first; i < first + count; ++i) {
        // The pipeline is picked per grid, because finite and infinite grids in one range may
        // alternate.
        const u32 which = s->grids.items[i].infinite ? (overlay ? GIZMO_PIPE_OVERLAY_GRID_INF : GIZMO_PIPE_SCENE_GRID_INF)
                                                     : (overlay ? GIZMO_PIPE_OVERLAY_GRID : GIZMO_PIPE_SCENE_GRID);
        gpu_apply_pipeline(s->pipelines[which]);
        gpu_apply_uniforms(0, GpuUniformBinding{u.offset, u.size, u.frame, u.block});
        gpu_apply_bindings(&b);
        gpu_draw(3, 1);
    }
}

// Binds the params with the camera position, the u16 index buffer, the vertices at slot 0 and the
// draw records at slot 1, matching the _VertexData and _DrawData order.
static void gizmo_mesh_bindings(GizmoSystem* s, const f32* view_proj) {
    GizmoParams p = {};
    memcpy(p.view_proj, view_proj, 64);
    p.a = s->camera_pos.x, p.b = s->camera_pos.y, p.c = s->camera_pos.z;
    gpu_apply_uniform_data(0, &p, sizeof p);
    GpuBindings b = {};
    b.index_buffer = s->indices;
    b.index_format = GPU_INDEX_FORMAT_U16;
    b.srv_buffer_count = 2;
    b.srv_buffers[0] = s->vertices;
    b.srv_buffers[1] = gpu_stream_buffer_handle(&s->draw_buffer);
    gpu_apply_bindings(&b);
}

// One instance whose base instance and push constant are both the draw index, so the shader finds
// this draw's record.
static void gizmo_draw_one(GizmoSystem* s, u32 kind, u32 draw_index) {
    const GizmoMeshInfo* m = &s->meshes[kind];
    gpu_set_push_constants(&draw_index, 4);
    gpu_draw_indexed(m->index_count, 1, m->first_index, draw_index);
}

// Draws one instance per wire segment, six vertices each. The third float carries the line width
// that gizmos_build stored.
static void gizmo_draw_wires(GizmoSystem* s, const RendererRecordContext* ctx, GpuPipeline pipeline, u32 first, u32 count) {
    if (!count) return;
    gpu_apply_pipeline(pipeline);
    GizmoParams p = {};
    memcpy(p.view_proj, ctx->view_proj, 64);
    p.a = (f32)ctx->width;
    p.b = (f32)ctx->height;
    p.c = s->line_width;
    gpu_apply_uniform_data(0, &p, sizeof p);
    const u32 base[4] = {first, 0, 0, 0};
    gpu_apply_uniform_data(1, base, sizeof base);
    GpuBindings b = {};
    b.srv_buffer_count = 3;
    b.srv_buffers[0] = s->vertices;
    b.srv_buffers[1] = gpu_stream_buffer_handle(&s->draw_buffer);
    b.srv_buffers[2] = s->wire_segments;
    gpu_apply_bindings(&b);
    gpu_draw(6, count);
}

// Lines, triangles and grids draw whether or not the mesh set is ready; mesh and wire draws need
// both mesh_set_ready and draw_ready.
void gizmos_record_opaque(RendererState* r, const RendererRecordContext* ctx, void* user) {
    GizmoSystem* s = (GizmoSystem*)user;
    gizmo_draw_lines(s, ctx, s->pipelines[GIZMO_PIPE_SCENE_LINE], 0, s->scene_lines_built);
    gizmo_draw_triangles(s, ctx, s->pipelines[GIZMO_PIPE_SCENE_TRIANGLE], 0, s->scene_triangles_built);
    gizmo_draw_grids(s, r, ctx, 0, s->scene_grids_built, 0);
    if (!s->mesh_set_ready || !s->draw_ready) return;
    b32 any = 0;
    for (u32 k = 0; k < GIZMO_MESH_KINDS; ++k) any |= s->opaque_count[k] != 0;
    if (any) {
        gpu_apply_pipeline(s->pipelines[GIZMO_PIPE_SCENE_OPAQUE]);
        gizmo_mesh_bindings(s, ctx->view_proj);
        // Each kind's opaque draws have consecutive indices, so one instanced draw covers them.
        // The push constant and base instance both give the first index.
        for (u32 k = 0; k < GIZMO_MESH_KINDS; ++k) {
            if (!s->opaque_count[k]) continue;
            const GizmoMeshInfo* m = &s->meshes[k];
            u32 first = s->opaque_first[k];
            gpu_set_push_constants(&first, 4);
            gpu_draw_indexed(m->index_count, s->opaque_count[k], m->first_index, first);
        }
    }
    gizmo_draw_wires(s, ctx, s->pipelines[GIZMO_PIPE_SCENE_WIRE], 0, s->scene_wire_segments);
}

// Transparent draws go one at a time in far-to-near order, so alpha blending composes correctly
// over the scene.
void gizmos_record_transparent(RendererState* r, const RendererRecordContext* ctx, void* user) {
    (void)r;
    GizmoSystem* s = (GizmoSystem*)user;
    if (!s->mesh_set_ready || !s->draw_ready || !s->transparent_count) return;
    gpu_apply_pipeline(s->pipelines[GIZMO_PIPE_SCENE_TRANSPARENT]);
    gizmo_mesh_bindings(s, ctx->view_proj);
    for (u32 i = 0; i < s->transparent_count; ++i) gizmo_draw_one(s, s->transparent_kinds[i], s->transparent_first + i);
}

// Overlay ranges start where the scene ranges end in each shared buffer.
void gizmos_record_overlay(RendererState* r, const RendererRecordContext* ctx, void* user) {
    GizmoSystem* s = (GizmoSystem*)user;
    gizmo_draw_lines(s, ctx, s->pipelines[GIZMO_PIPE_OVERLAY_LINE], s->scene_lines_built, s->overlay_lines_built);
    gizmo_draw_triangles(s, ctx, s->pipelines[GIZMO_PIPE_OVERLAY_TRIANGLE], s->scene_triangles_built, s->overlay_triangles_built);
    gizmo_draw_grids(s, r, ctx, s->scene_grids_built, s->overlay_grids_built, 1);
    if (!s->mesh_set_ready || !s->draw_ready) return;
    if (s->overlay_opaque_count || s->overlay_transparent_count) {
        // Overlay opaque draws come first, with back-face culling, then the transparent ones with
        // the blended pipeline. The mesh bindings are applied again after each pipeline change.
        gpu_apply_pipeline(s->pipelines[GIZMO_PIPE_OVERLAY_OPAQUE]);
        gizmo_mesh_bindings(s, ctx->view_proj);
        for (u32 i = 0; i < s->overlay_opaque_count; ++i) gizmo_draw_one(s, s->overlay_kinds[i], s->overlay_first + i);
        gpu_apply_pipeline(s->pipelines[GIZMO_PIPE_OVERLAY_TRANSPARENT]);
        gizmo_mesh_bindings(s, ctx->view_proj);
        for (u32 i = 0; i < s->overlay_transparent_count; ++i) {
            u32 at = s->overlay_opaque_count + i;
            gizmo_draw_one(s, s->overlay_kinds[at], s->overlay_first + at);
        }
    }
    // Overlay wire segments follow the scene's in the segment buffer.
    gizmo_draw_wires(s, ctx, s->pipelines[GIZMO_PIPE_OVERLAY_WIRE], s->scene_wire_segments, s->overlay_wire_segments);
}

void gizmos_prepare(RendererState* r, const RendererPrepareInfo* info, void* user) {
    (void)r;
    GizmoSystem* s = (GizmoSystem*)user;
    // Builds from the renderer's camera only when nothing called gizmos_build this frame. Clearing
    // the flag lets the next frame decide again.
    if (!s->built_this_frame) {
        GizmoBuildDesc d = {};
        d.camera = info->camera;
        d.width = info->display_width;
        d.height = info->display_height;
        gizmos_build(s, &d);
    }
    s->built_this_frame = 0;
}
