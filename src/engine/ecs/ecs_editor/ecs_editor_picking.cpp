// Picking in the editor's viewport (see ecs_editor_picking.h).
#include "engine/ecs/ecs_editor/ecs_editor_picking.h"

#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_readback.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/models/renderer_instance_math.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/ui/ui_pointer.h"
#include "lib/hash.h"
#include "lib/log.h"

// ---------------------------------------------------------------------------------------------
// Draw records

// The first 96 bytes of a draw record, shared with the selection silhouette: the world matrix,
// the submesh's quantisation box and its vertex placement.
static void editor_pick_record_head(f32* out, const mat4* m, const RendererSubmeshInfo* info) {
    // Float offsets in bytes: the matrix fills 0 to 63, bounds_min starts at byte 64 (float 16),
    // bounds_extent at 76 (float 19), vertex_offset at 88 (float 22) and vertex_stride at 92
    // (float 23). That makes 96 bytes in all.
    memcpy(out, m->m, 64);
    memcpy(out + 16, &info->bounds_min, 12);
    memcpy(out + 19, &info->bounds_extent, 12);
    memcpy(out + 22, &info->vertex_offset, 4);
    memcpy(out + 23, &info->vertex_stride, 4);
}

// Ids from 2^24 on do not survive the float channels: such a draw would read back as another
// entity, so it is not drawn (one warning per run).
static b32 editor_pick_id_fits(EcsEntity e, u32* warned) {
    // The entity's low 32 bits are its index and the high 32 its generation. Both must stay below
    // the limit: index 16777216 fails.
    u32 index = (u32)e, generation = (u32)(e >> 32);
    if (index < EDITOR_PICK_ID_LIMIT && generation < EDITOR_PICK_ID_LIMIT) return 1;
    // warned is the caller's flag (id_warned in EditorPicking), so only one warning is logged. A
    // null flag logs nothing.
    if (warned && !*warned) {
        *warned = 1;
        LOG_WARN("ecs_editor", "editor_picking_gather: entity % (index %, generation %) has an id the picking target cannot hold; it cannot be picked",
                 fa_u64(e), fa_u32(index), fa_u32(generation));
    }
    return 0;
}

static void editor_pick_write(EditorPickDraw* out, EditorPickRange* range, const mat4* world,
                              const RendererSubmeshInfo* info, EcsEntity entity, i32 palette) {
    editor_pick_record_head(out->world, world, info);
    // The id is split into two u32s; editor_picking_decode reads them back from the red and green
    // channels.
    out->entity_index = (u32)entity;
    out->entity_generation = (u32)(entity >> 32);
    out->palette_offset = palette;
    out->layout = info->layout;
    range->first_index = info->index_offset;
    range->index_count = info->index_count;
}

// Submesh instances are gathered first, then model instances. The submesh query excludes entities
// that hold EcsModelInstance, so a submesh entity is not drawn twice.
u32 editor_picking_gather(RendererState* r, EcsWorld* w, EcsQuery* model_instances, EcsQuery* submesh_instances,
                          EditorPickDraw* out, EditorPickRange* ranges, u32 max, u32* id_warned) {
    if (!r || !w) return 0;
    if (max > EDITOR_PICK_MAX_DRAWS) max = EDITOR_PICK_MAX_DRAWS;
    u32 n = 0;
    // Only instances whose layer_mask shares a bit with the renderer's current layer are drawn.
    const u8 layer = renderer_get_layer(r);
    EcsIter it;
    if (submesh_instances) {
        ecs_iter_init(&it, submesh_instances);
        while (n < max && ecs_iter_next(&it)) {
            const EcsSubMeshInstance* s = (const EcsSubMeshInstance*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count && n < max; ++i) {
                const RendererSubmeshInstance* inst = renderer_submesh_instance_data(r, s[i].instance);
                const RendererSubmeshInstanceInfo* slot = renderer_submesh_instance_slot(r, s[i].instance);
                // Any missing piece, or a layer mismatch, skips the submesh.
                if (!inst || !slot || !(inst->layer_mask & layer) || !renderer_submesh_data(r, slot->submesh)) continue;
                if (!editor_pick_id_fits(it.entities[i], id_warned)) continue;
                RendererSubmeshInfo info;
                renderer_submesh_info(r, slot->submesh, &info);
                const mat4 world = renderer_transform_matrix(&inst->transform);
                editor_pick_write(&out[n], &ranges[n], &world, &info, it.entities[i], slot->bone_base);
                ++n;
            }
        }
    }
    if (!model_instances) return n;
    EcsComponentId children_id = ECS_COMPONENT_REGISTER(w, EcsSubMeshChildren);
    // The query from editor_picking_queries_init has 2 terms, so the optional EcsSubMeshChildren
    // comes as column 1. A query with fewer terms falls back to ecs_get for each entity.
    const b32 children_column = model_instances->term_count >= 2;
    // Instances of one model follow each other: the summaries of the last model's submeshes are
    // kept (up to 32 of them) instead of being looked up again for every instance.
    enum { CACHED = 32 };
    // The cache lives only for this call and is keyed by model handle; a new model resets it.
    RendererModelHandle cached_model = 0;
    u32 cached_total = 0;
    RendererSubmeshInfo cached[CACHED];
    u8 cached_alive[CACHED];
    ecs_iter_init(&it, model_instances);
    while (n < max && ecs_iter_next(&it)) {
        const EcsModelInstance* mi = (const EcsModelInstance*)ecs_iter_column(&it, 0);
        // In a table without the optional component the column is null.
        const EcsSubMeshChildren* children_column_data =
            children_column ? (const EcsSubMeshChildren*)ecs_iter_column(&it, 1) : nullptr;
        for (u32 i = 0; i < it.count && n < max; ++i) {
            RendererModelInstance* inst = renderer_model_instance_data(r, mi[i].instance);
            if (!inst || inst->lods.count == 0 || !(inst->layer_mask & layer)) continue;
            // Clamps current_lod to the last level, the same as outline_model.
            u32 lod = inst->current_lod < inst->lods.count ? inst->current_lod : inst->lods.count - 1;
            const RendererModelLod* level = DYN_ARRAY_AT(RendererModelLod, &inst->lods, lod);
            RendererModel* model = renderer_model_data(r, level->model);
            if (!model) continue;
            const RendererMesh* meshes = (const RendererMesh*)model->meshes.data;
            if (level->model != cached_model) {
                cached_model = level->model;
                cached_total = 0;
                for (u32 m = 0; m < model->meshes.count; ++m) {
                    const RendererSubmeshHandle* subs = (const RendererSubmeshHandle*)meshes[m].submeshes.data;
                    for (u32 s = 0; s < meshes[m].submeshes.count; ++s, ++cached_total) {
                        // cached_total still counts submeshes past the 32nd, so total is exact.
                        // Those submeshes are not stored and are looked up for each instance.
                        if (cached_total >= CACHED) continue;
                        cached_alive[cached_total] = renderer_submesh_data(r, subs[s]) != nullptr;
                        renderer_submesh_info(r, subs[s], &cached[cached_total]);
                    }
                }
            }
            const u32 total = cached_total;
            // A model whose part entities are listed one per submesh picks the parts themselves.
            const EcsEntity entity = it.entities[i];
            const EcsSubMeshChildren* children =
                children_column ? (children_column_data ? &children_column_data[i] : nullptr)
                                : (const EcsSubMeshChildren*)ecs_get(w, entity, children_id);
            const EcsEntity* parts = children && children->count == total ? children->entities : nullptr;
            // Computed once for the instance entity; part entities are checked one at a time.
            const b32 fits = editor_pick_id_fits(entity, id_warned);
            const mat4 world = renderer_transform_matrix(&inst->transform);
            u32 k = 0;
            for (u32 m = 0; m < model->meshes.count && n < max; ++m) {
                const RendererSubmeshHandle* subs = (const RendererSubmeshHandle*)meshes[m].submeshes.data;
                for (u32 s = 0; s < meshes[m].submeshes.count && n < max; ++s, ++k) {
                    RendererSubmeshInfo info;
                    if (k < CACHED) {
                        // A submesh that was dead when cached is skipped but keeps its number k.
                        if (!cached_alive[k]) continue;
                        info = cached[k];
                    } else {
                        if (!renderer_submesh_data(r, subs[s])) continue;
                        renderer_submesh_info(r, subs[s], &info);
                    }
                    // A null entry in parts falls back to the model instance entity.
                    EcsEntity picked = parts && parts[k] ? parts[k] : entity;
                    // The id actually written must fit, whether it is the instance or a part.
                    if (picked == entity ? !fits : !editor_pick_id_fits(picked, id_warned)) continue;
                    editor_pick_write(&out[n], &ranges[n], &world, &info, picked, inst->bone_base);
                    ++n;
                }
            }
        }
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Creation

void editor_picking_queries_init(EcsQuery* model_instances, EcsQuery* submesh_instances, EcsWorld* world) {
    // Model instances with optional part lists, and standalone submesh instances: those without
    // EcsModelInstance.
    static const EcsTerm k_models[] = {ECS_TERM(EcsModelInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                       ECS_TERM(EcsSubMeshChildren, ECS_ACCESS_READ, ECS_TERM_OPTIONAL)};
    static const EcsTerm k_submeshes[] = {ECS_TERM(EcsSubMeshInstance, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                          ECS_TERM(EcsModelInstance, ECS_ACCESS_NONE, ECS_TERM_NOT)};
    ecs_query_init(model_instances, world, k_models, 2);
    // Each query is registered right after its init.
    ecs_query_register(model_instances);
    ecs_query_init(submesh_instances, world, k_submeshes, 2);
    ecs_query_register(submesh_instances);
}

// The passes that draw the scene's meshes by the editor's own draw records (the id pass, the
// selection silhouette): view_proj in block 0; the geometry's vertex words, the draw records and
// the bone palette as vertex-stage buffers; the draw's number as push constant; depth kept greater.
void editor_mesh_pass_desc(GpuPipelineDesc* d, const char* name, const char* view_block, const char* draws,
                           GpuTextureFormat format) {
    // Starts from zero, so every field not set below stays 0.
    memset(d, 0, sizeof *d);
    d->name = name;
    d->vs_code = renderer_builtin_shader_code;
    d->vs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->fs_code = renderer_builtin_shader_code;
    d->fs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->uniform_blocks.count = 1;
    // A 64-byte vertex uniform block for view_proj, found by the FNV-1a hash of view_block.
    d->uniform_blocks.items[0] = GpuUniformBlockDesc{GPU_STAGE_VERTEX, 64, 0, 0, fnv1a32_cstr(view_block)};
    d->srv_buffers.count = 3;
    d->srv_buffers.items[0] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX, 0, 1, 4, fnv1a32_cstr("geometry_vertices")};
    // The draw records use stride 112, the size of EditorOutlineDraw, and are named by the draws
    // argument.
    d->srv_buffers.items[1] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX, 1, 1, 112, fnv1a32_cstr(draws)};
    // Bone palette entries are 48 bytes each.
    d->srv_buffers.items[2] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX, 2, 1, 48, fnv1a32_cstr("bone_palette")};
    d->push_constants_size = 4;
    d->push_constants_stage = GPU_STAGE_VERTEX;
    d->push_constants_binding = 1;
    d->primitive = GPU_PRIMITIVE_TRIANGLES;
    d->cull_mode = GPU_CULL_NONE;
    d->color_attachment_count = 1;
    d->color_formats[0] = format;
    d->sample_count = 1;
    d->depth_test = 1;
    d->depth_write = 1;
    // Depth is written and tested with GREATER, so the fragment with the greater depth value wins
    // at each pixel.
    d->depth_compare = GPU_COMPARE_GREATER;
}

GpuRenderTarget editor_mesh_pass_target(const char* name, u32 width, u32 height, GpuTextureFormat format,
                                        GpuStagedBuffer* draws, const char* draws_label, u32 stride, u32 capacity) {
    GpuRenderTargetDesc t = {};
    t.label = name;
    // A zero size becomes 1, so a target can be made before the viewport has a size.
    t.width = width ? width : 1;
    t.height = height ? height : 1;
    t.color_formats[0] = format;
    t.sample_count = 1;
    GpuStagedBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.stride = stride;
    b.capacity = capacity;
    b.label = draws_label;
    // Creates the draw buffer and allocates its full capacity at once, so the mapped pointer
    // covers every record slot.
    gpu_staged_buffer_create(draws, &b);
    u32 token = 0;
    gpu_staged_buffer_alloc(draws, capacity, &token);
    return gpu_make_render_target(&t);
}

void editor_picking_init(EditorPicking* p, u32 width, u32 height, Allocator* allocator) {
    memset(p, 0, sizeof *p);
    // Picking runs at half the viewport's resolution: 1920x1080 gives 960x540. The size is set
    // even when the GPU is missing, so editor_picking_update can compare sizes.
    p->width = width / 2;
    p->height = height / 2;
    if (!gpu_is_initialized()) {
        LOG_ERROR("ecs_editor", "editor_picking_init: no GPU device; picking is off", fa_u32(0));
        return;
    }
    p->target = editor_mesh_pass_target("picking", p->width, p->height, GPU_TEXTURE_FORMAT_RGBA32F, &p->draws,
                                        "picking_draws", (u32)sizeof(EditorPickDraw), EDITOR_PICK_MAX_DRAWS);
    GpuPipelineDesc d;
    editor_mesh_pass_desc(&d, "picking", "picking_view", "picking_draws", GPU_TEXTURE_FORMAT_RGBA32F);
    p->pipeline = gpu_make_pipeline(&d);
    // The draw ranges come from the caller's allocator: 256 entries, 8-byte aligned.
    p->ranges = (EditorPickRange*)allocator_alloc(allocator, sizeof(EditorPickRange) * EDITOR_PICK_MAX_DRAWS, 8, 1);
    // Any failure leaves ready at 0, and editor_picking_update then returns at once.
    if (!p->target || !p->pipeline.gen || !p->ranges) {
        LOG_ERROR("ecs_editor", "editor_picking_init: the picking target, pipeline or draw list could not be made; picking is off",
                  fa_u32(0));
        return;
    }
    p->ready = 1;
}

// ---------------------------------------------------------------------------------------------
// Picks

b32 editor_picking_queue(EditorPicking* p, v2 pointer, u32 width, u32 height, u32 kind) {
    // Pointer scaling divides by both sizes, so none may be 0.
    if (!width || !height || !p->width || !p->height) return 0;
    // Maps viewport pixels to target pixels: with a 1920 viewport and a 960 target, x = 1000
    // becomes 500.
    f32 fx = (f32)p->width / (f32)width * pointer.x, fy = (f32)p->height / (f32)height * pointer.y;
    // Outside the target (NaN included): refused.
    if (!(fx > -1.0f && fx < (f32)p->width) || !(fy > -1.0f && fy < (f32)p->height)) return 0;
    // The cast truncates toward zero, so fx = -0.5 becomes column 0; the -1 bound above lets that
    // strip through to row or column 0.
    i32 x = (i32)fx, y = (i32)fy;
    if (x < 0 || y < 0 || (u32)x >= p->width || (u32)y >= p->height) return 0;
    // Only one pick can be queued; a new queue replaces an earlier one not yet drawn.
    p->queued_x = x;
    p->queued_y = y;
    p->queued_pointer = pointer;
    p->queued_kind = kind;
    p->queued = 1;
    return 1;
}

void editor_picking_request_probe(EditorPicking* p, v2 pointer) {
    // Only records the request; editor_picking_update queues it when nothing else is queued or in
    // flight.
    p->probe_requested = 1;
    p->probe_pointer = pointer;
}

EcsEntity editor_picking_decode(const f32 texel[4]) {
    const f32 r = texel[0], g = texel[1];
    // Values no id can have (negative, too large, not a number) read as nothing.
    if (!(r >= 0.0f && r < 4294967296.0f) || !(g >= 0.0f && g < 4294967296.0f)) return 0;
    // The bounds checked above keep both casts within u32 range.
    u32 index = (u32)r, generation = (u32)g;
    // (0, 0), the cleared background, reads as no entity.
    if (r == 0.0f && g == 0.0f) return 0;
    return ((EcsEntity)generation << 32) | index;
}

b32 editor_picking_unproject(const EditorPicking* p, const Camera* camera, u32 width, u32 height, v3* out) {
    // A depth of 0 (no hit) or NaN fails the check, as does a 0 viewport size.
    if (!(p->result_depth > 0.0f) || !width || !height) return 0;
    // NDC x runs from -1 on the left to +1 on the right, and y is flipped so the top row is +1. In
    // a 1920 viewport, x = 960 maps to 0.
    f32 ndc[4] = {2.0f * p->result_pointer.x / (f32)width - 1.0f, 1.0f - 2.0f * p->result_pointer.y / (f32)height,
                  p->result_depth, 1.0f};
    const f32* m = camera->inv_view_proj.m;
    f32 v[4];
    // The inverse view-projection is column-major: element (r, c) is m[4c + r].
    for (u32 r = 0; r < 4; ++r) v[r] = m[r] * ndc[0] + m[4 + r] * ndc[1] + m[8 + r] * ndc[2] + m[12 + r] * ndc[3];
    // w = 0 cannot be divided by, so the result is refused.
    if (v[3] == 0.0f) return 0;
    *out = v3{v[0] / v[3], v[1] / v[3], v[2] / v[3]};
    return 1;
}

void editor_picking_record(EditorPicking* p, RendererState* r, const Camera* camera, u32 count) {
    // Uploads only the first count records that editor_picking_gather wrote.
    gpu_staged_buffer_mark_dirty(&p->draws, 0, count);
    gpu_staged_buffer_flush(&p->draws);
    GpuPassDesc pass = {};
    pass.render_target = p->target;
    gpu_begin_pass(&pass);
    // The stand-in device runs a program registered under the pipeline's name for its draws.
    const GpuPipelineRecord* record = gpu_pipeline_record(gpu_pipeline_bits(p->pipeline));
    if (record && record->pipeline_state) d3d12_shim_name_pipeline(record->pipeline_state, "picking");
    gpu_apply_pipeline(p->pipeline);
    // Camera view_proj goes into uniform block 0, as in the outline mask.
    gpu_apply_uniform_data(0, camera->view_proj.m, 64);
    GpuBindings b = {};
    b.index_buffer = renderer_geometry_index_buffer(r);
    b.index_format = GPU_INDEX_FORMAT_U16;
    b.srv_buffer_count = 3;
    b.srv_buffers[0] = renderer_geometry_vertex_buffer(r);
    b.srv_buffers[1] = p->draws.device;
    // Without a bone palette slot 2 is bound to 0.
    b.srv_buffers[2] = r->bone_palette ? r->bone_palette->device : 0;
    gpu_apply_bindings(&b);
    for (u32 i = 0; i < count; ++i) {
        // The draw number is passed as push constant and as the last draw argument, so the shader
        // writes that record's entity id.
        gpu_set_push_constants(&i, 4);
        gpu_draw_indexed(p->ranges[i].index_count, 1, p->ranges[i].first_index, i);
    }
    gpu_end_pass();
}

// The result of this frame, handed to the editor frame.
static void editor_picking_result(EditorPicking* p, EcsEntity entity, u32 kind, f32 depth, v2 pointer) {
    // The result stays valid until the next editor_picking_update, which clears result_ready
    // first.
    p->result_entity = entity;
    p->result_kind = kind;
    p->result_depth = depth;
    p->result_pointer = pointer;
    p->result_ready = 1;
}

void editor_picking_update(EditorPicking* p, const EditorPickingFrame* f) {
    // result_ready is set only in this call, so a result lasts one frame.
    p->result_ready = 0;
    if (!p->ready) return;
    // Halved to match the target size from editor_picking_init.
    const u32 half_w = f->width / 2, half_h = f->height / 2;
    // On a size change a pending read refers to the old target contents, so it is dropped.
    if (half_w != p->width || half_h != p->height) {
        // A viewport too small for a target keeps the old one and refuses picks until it grows.
        if (half_w && half_h) gpu_resize_render_target(p->target, half_w, half_h);
        p->width = half_w;
        p->height = half_h;
        p->readback_pending = 0;
    }
    const InputSystem* in = f->input;
    // A click is queued only on a left-button press, with nothing queued or in flight, and not
    // over UI when a UI is given.
    if (in && in->keys[KX_KEY_MOUSE_LEFT].pressed && !p->queued && !p->readback_pending && !(f->ui && ui_pointer_over_any()))
        editor_picking_queue(p, v2{in->mouse_x, in->mouse_y}, f->width, f->height, EDITOR_PICK_KIND_CLICK);

    if (p->readback_pending) {
        f32 texel[4] = {};
        // Only a return of 1 means the pixel arrived; any other value keeps readback_pending, and
        // the read is tried again next frame.
        if (gpu_read_render_target_result(p->target, texel, sizeof texel, nullptr, nullptr) == 1) {
            p->readback_pending = 0;
            EcsEntity e = editor_picking_decode(texel);
            // Blue holds the depth; it is used only when the texel decodes to an entity, otherwise
            // depth is 0.
            editor_picking_result(p, e, p->pending_kind, e ? texel[2] : 0.0f, p->pending_pointer);
        }
    }
    // A probe waits while a pick is queued or in flight, and for a frame whose result is taken.
    if (p->probe_requested && !p->queued && !p->readback_pending && !p->result_ready) {
        p->probe_requested = 0;
        // A probe outside the target resolves at once to no entity, so its requester still gets an
        // answer.
        if (!editor_picking_queue(p, p->probe_pointer, f->width, f->height, EDITOR_PICK_KIND_PROBE))
            editor_picking_result(p, 0, EDITOR_PICK_KIND_PROBE, 0.0f, p->probe_pointer);
    }
    // With nothing queued there is nothing to draw this frame.
    if (!p->queued) return;

    u32 count = 0;
    // Drawing needs a renderer, a camera and an open device frame; otherwise count stays 0.
    const b32 can_draw = f->renderer && f->camera && gpu_device()->frame_open;
    if (can_draw) {
        EditorPickDraw* out = (EditorPickDraw*)gpu_staged_buffer_mapped_ptr(&p->draws);
        count = editor_picking_gather(f->renderer, f->world, f->model_instances, f->submesh_instances, out, p->ranges,
                                      EDITOR_PICK_MAX_DRAWS, &p->id_warned);
    }
    // The pick is drawn, and a 1x1 read is queued at the chosen pixel. Its kind and pointer are
    // kept because the texel arrives in a later update.
    if (count) {
        editor_picking_record(p, f->renderer, f->camera, count);
        GpuReadRegion region = {(u32)p->queued_x, (u32)p->queued_y, 1, 1};
        gpu_queue_render_target_read(p->target, &region);
        p->pending_kind = p->queued_kind;
        p->pending_pointer = p->queued_pointer;
        p->readback_pending = 1;
    } else if (p->queued_kind == EDITOR_PICK_KIND_PROBE) {
        // A probe with nothing to draw resolves to no entity at once; a click with nothing to draw
        // produces no result.
        editor_picking_result(p, 0, EDITOR_PICK_KIND_PROBE, 0.0f, p->queued_pointer);
    }
    // The queue is cleared in every case, so a click that drew nothing is not retried.
    p->queued = 0;
}
