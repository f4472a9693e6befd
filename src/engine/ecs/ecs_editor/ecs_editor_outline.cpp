// The selection outline (see ecs_editor_outline.h).
#include "engine/ecs/ecs_editor/ecs_editor_outline.h"

#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/models/renderer_instance_math.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "lib/hash.h"
#include "lib/log.h"

// Used by editor_outline_update when the frame's colour is all zero or its param is not above 0.
static const f32 OUTLINE_DEFAULT_COLOR[4] = {1.0f, 0.5f, 0.0f, 1.0f};
static const f32 OUTLINE_DEFAULT_PARAM = 1.5f;

// ---------------------------------------------------------------------------------------------
// Gathering

static void outline_write(EditorOutlineDraw* out, EditorPickRange* range, const WorldTransform* t,
                          const RendererSubmeshInfo* info, i32 palette) {
    // Fills one 112-byte EditorOutlineDraw: the 64-byte world matrix from the transform, the
    // submesh's quantisation box, its vertex placement and layout, and the bone palette base. The
    // index window goes into range.
    mat4 m = renderer_transform_matrix(t);
    memcpy(out->world, m.m, 64);
    out->quant_min[0] = info->bounds_min.x;
    out->quant_min[1] = info->bounds_min.y;
    out->quant_min[2] = info->bounds_min.z;
    out->quant_extent[0] = info->bounds_extent.x;
    out->quant_extent[1] = info->bounds_extent.y;
    out->quant_extent[2] = info->bounds_extent.z;
    out->vertex_offset = info->vertex_offset;
    out->vertex_stride = info->vertex_stride;
    out->palette_offset = palette;
    out->layout = info->layout;
    // Zeroing the two pad words keeps the record's tail deterministic.
    out->zero[0] = out->zero[1] = 0;
    range->first_index = info->index_offset;
    range->index_count = info->index_count;
}

// The submeshes of a model instance: all of them (slot -1) or the one numbered `slot`, each with
// its own submesh instance's transform where the current level keeps a live one.
static u32 outline_model(RendererState* r, RendererModelInstanceHandle h, i32 slot, EditorOutlineDraw* out,
                         EditorPickRange* ranges, u32 n, u32 max) {
    // A stale handle or an instance without LODs adds nothing and returns n unchanged.
    RendererModelInstance* inst = renderer_model_instance_data(r, h);
    if (!inst || inst->lods.count == 0) return n;
    // Clamps current_lod to the last level: with 3 LODs and current_lod 5 it picks LOD 2.
    u32 lod = inst->current_lod < inst->lods.count ? inst->current_lod : inst->lods.count - 1;
    const RendererModelLod* level = DYN_ARRAY_AT(RendererModelLod, &inst->lods, lod);
    RendererModel* model = renderer_model_data(r, level->model);
    if (!model) return n;
    const RendererMesh* meshes = (const RendererMesh*)model->meshes.data;
    // k numbers submeshes across all meshes in order. If mesh 0 has 2 submeshes and mesh 1 has 3,
    // slot 3 is mesh 1's submesh s = 1.
    u32 k = 0;
    // n < max stops as soon as out and ranges are full, in both loops.
    for (u32 m = 0; m < model->meshes.count && n < max; ++m) {
        const RendererSubmeshHandle* subs = (const RendererSubmeshHandle*)meshes[m].submeshes.data;
        const RendererMeshInstance* mesh_inst =
            m < level->meshes.count ? DYN_ARRAY_AT(RendererMeshInstance, &level->meshes, m) : nullptr;
        for (u32 s = 0; s < meshes[m].submeshes.count && n < max; ++s, ++k) {
            // continue still runs ++k in the for header, so skipped submeshes keep the numbering
            // intact.
            if (slot >= 0 && k != (u32)slot) continue;
            // A dead submesh is skipped but still counted in k.
            if (!renderer_submesh_data(r, subs[s])) continue;
            const WorldTransform* t = &inst->transform;
            if (mesh_inst && s < mesh_inst->submesh_instances.count) {
                // The i-th submesh instance of the level's mesh instance supplies the per-submesh
                // transform.
                RendererSubmeshInstanceHandle sh = *DYN_ARRAY_AT(RendererSubmeshInstanceHandle, &mesh_inst->submesh_instances, s);
                const RendererSubmeshInstance* si = renderer_submesh_instance_data(r, sh);
                if (si) t = &si->transform;
            }
            RendererSubmeshInfo info;
            renderer_submesh_info(r, subs[s], &info);
            // The model instance's bone_base serves as the palette offset for every submesh.
            outline_write(&out[n], &ranges[n], t, &info, inst->bone_base);
            ++n;
        }
    }
    return n;
}

u32 editor_outline_gather(RendererState* r, EcsWorld* w, const EcsEntity* ids, u32 count, EditorOutlineDraw* out,
                          EditorPickRange* ranges, u32 max) {
    // Without a renderer or a world nothing is gathered.
    if (!r || !w) return 0;
    // Caps max at 256, so out and ranges need only min(max, 256) entries.
    if (max > EDITOR_OUTLINE_MAX_DRAWS) max = EDITOR_OUTLINE_MAX_DRAWS;
    EcsComponentId submesh_instance_id = ECS_COMPONENT_REGISTER(w, EcsSubMeshInstance);
    EcsComponentId model_instance_id = ECS_COMPONENT_REGISTER(w, EcsModelInstance);
    EcsComponentId submesh_id = ECS_COMPONENT_REGISTER(w, EcsSubMesh);
    u32 n = 0;
    // For each entity only one branch applies, tried in this order: its own submesh instance, a
    // whole model instance, then a part entity that points at its model.
    for (u32 i = 0; i < count && n < max; ++i) {
        EcsEntity e = ids[i];
        // 0 and dead ids are skipped silently; the selection may still hold deleted entities.
        if (!e || !ecs_entity_is_alive(w, e)) continue;
        const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)ecs_get(w, e, submesh_instance_id);
        if (si) {
            const RendererSubmeshInstance* inst = renderer_submesh_instance_data(r, si->instance);
            const RendererSubmeshInstanceInfo* slot = renderer_submesh_instance_slot(r, si->instance);
            // A missing instance, slot or submesh skips the entity instead of writing half a
            // record.
            if (!inst || !slot || !renderer_submesh_data(r, slot->submesh)) continue;
            RendererSubmeshInfo info;
            renderer_submesh_info(r, slot->submesh, &info);
            outline_write(&out[n], &ranges[n], &inst->transform, &info, slot->bone_base);
            ++n;
            continue;
        }
        const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, e, model_instance_id);
        if (mi) {
            // -1 draws every submesh of the model's current LOD.
            n = outline_model(r, mi->instance, -1, out, ranges, n, max);
            continue;
        }
        const EcsSubMesh* part = (const EcsSubMesh*)ecs_get(w, e, submesh_id);
        // A part entity needs a live owner model; its slot then picks that one submesh out of the
        // owner's current LOD.
        if (!part || !part->model || !ecs_entity_is_alive(w, part->model)) continue;
        const EcsModelInstance* owner = (const EcsModelInstance*)ecs_get(w, part->model, model_instance_id);
        if (owner) n = outline_model(r, owner->instance, (i32)part->slot, out, ranges, n, max);
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Passes

static void outline_bindings(EditorSelectionOutline* o, RendererState* r) {
    // Binds the same three structured buffers as the slots declared in editor_mesh_pass_desc:
    // geometry vertices (0), this outline's draw records (1) and the bone palette (2, or 0 when
    // the renderer has none). Indices are u16.
    GpuBindings b = {};
    b.index_buffer = renderer_geometry_index_buffer(r);
    b.index_format = GPU_INDEX_FORMAT_U16;
    b.srv_buffer_count = 3;
    b.srv_buffers[0] = renderer_geometry_vertex_buffer(r);
    b.srv_buffers[1] = o->draws.device;
    b.srv_buffers[2] = r->bone_palette ? r->bone_palette->device : 0;
    gpu_apply_bindings(&b);
}

static void outline_name_state(GpuPipeline pipeline, const char* name) {
    const GpuPipelineRecord* record = gpu_pipeline_record(gpu_pipeline_bits(pipeline));
    if (record && record->pipeline_state) d3d12_shim_name_pipeline(record->pipeline_state, name);
}

// The mask: the selected meshes into the silhouette, with its own depth, after the resolve.
static void outline_record_mask(RendererState* r, const RendererRecordContext* c, void* user) {
    EditorSelectionOutline* o = (EditorSelectionOutline*)user;
    // Nothing is drawn when nothing is selected or init failed.
    if (!o->count || !o->ready) return;
    // The silhouette follows the frame's size. A 0 size from the context is ignored, so the target
    // and the recorded width and height stay as they were.
    if ((c->width != o->width || c->height != o->height) && c->width && c->height) {
        gpu_resize_render_target(o->target, c->width, c->height);
        o->width = c->width;
        o->height = c->height;
    }
    GpuPassDesc pass = {};
    pass.render_target = o->target;
    gpu_begin_pass(&pass);
    // The pipeline state is named before it is applied.
    outline_name_state(o->mask_pipeline, "selection_silhouette");
    gpu_apply_pipeline(o->mask_pipeline);
    // The 64-byte view_proj goes into uniform block 0.
    gpu_apply_uniform_data(0, c->view_proj, 64);
    outline_bindings(o, r);
    for (u32 i = 0; i < o->count; ++i) {
        // The draw number i is passed both as the push constant and as the last draw argument, so
        // the vertex stage can find its record in the draw buffer.
        gpu_set_push_constants(&i, 4);
        gpu_draw_indexed(o->ranges[i].index_count, 1, o->ranges[i].first_index, i);
    }
    gpu_end_pass();
}

// The outline: one full-screen triangle blending the silhouette's edge over the frame.
static void outline_record_overlay(RendererState*, const RendererRecordContext*, void* user) {
    EditorSelectionOutline* o = (EditorSelectionOutline*)user;
    // Also requires a non-zero size, because texel divides by width and height.
    if (!o->count || !o->ready || !o->width || !o->height) return;
    outline_name_state(o->outline_pipeline, "selection_outline");
    gpu_apply_pipeline(o->outline_pipeline);
    EditorOutlineUniforms u = {};
    memcpy(u.color, o->color, sizeof u.color);
    // One texel in UV space: a 1920-wide silhouette gives 1/1920, which lets the shader step to
    // neighbouring pixels.
    u.texel[0] = 1.0f / (f32)o->width;
    u.texel[1] = 1.0f / (f32)o->height;
    u.param = o->param;
    gpu_apply_uniform_data(0, &u, sizeof u);
    GpuBindings b = {};
    b.texture_count = 1;
    // Samples colour attachment 0 of the silhouette drawn by outline_record_mask.
    b.textures[0] = gpu_get_render_target_texture(o->target, 0);
    gpu_apply_bindings(&b);
    // Three vertices with no vertex buffer bound: one full-screen triangle.
    gpu_draw(3, 1);
}

// ---------------------------------------------------------------------------------------------
// Set-up

static void outline_overlay_desc(GpuPipelineDesc* d, RendererState* r) {
    builtin_fullscreen_desc(d, "selection_outline", nullptr, 0);
    // Compiles synchronously, so the gen check in editor_outline_init sees the result.
    d->compile_async = 0;
    d->cull_mode = GPU_CULL_NONE;
    d->depth_test = 0;
    d->depth_write = 0;
    // Standard alpha blending: colour = src * src_alpha + dst * (1 - src_alpha), and alpha = src +
    // dst * (1 - src_alpha).
    d->blend = GpuBlendState{1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD,
                             GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
    d->uniform_blocks.count = 1;
    // A 32-byte fragment block, the size of EditorOutlineUniforms.
    d->uniform_blocks.items[0] = GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, 32, 0, 0, fnv1a32_cstr("selection_outline")};
    builtin_graphics_texture(d, "selection_silhouette", 0);
    builtin_graphics_sampler(d, GPU_SAMPLER_LINEAR_CLAMP);
    // With a null renderer the phase's formats are not applied, and the desc keeps its defaults.
    if (r) renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_OVERLAY, d);
}

void editor_outline_init(EditorSelectionOutline* o, RendererState* r, u32 width, u32 height) {
    // Everything is zeroed, so ready stays 0 on every early return and both record callbacks do
    // nothing.
    memset(o, 0, sizeof *o);
    o->width = width;
    o->height = height;
    o->count = 0;
    if (!gpu_is_initialized()) {
        LOG_ERROR("ecs_editor", "editor_outline_init: no GPU device; the selection outline is off", fa_u32(0));
        return;
    }
    // Creates the R8 silhouette target and the draw buffer with room for 256 records of 112 bytes.
    o->target = editor_mesh_pass_target("selection_silhouette", width, height, GPU_TEXTURE_FORMAT_R8, &o->draws,
                                        "selection_silhouette_draws", (u32)sizeof(EditorOutlineDraw),
                                        EDITOR_OUTLINE_MAX_DRAWS);
    GpuPipelineDesc d;
    // The same desc d is filled first for the mask pipeline and then for the overlay.
    editor_mesh_pass_desc(&d, "selection_silhouette", "selection_view", "selection_draws", GPU_TEXTURE_FORMAT_R8);
    o->mask_pipeline = gpu_make_pipeline(&d);
    outline_overlay_desc(&d, r);
    o->outline_pipeline = gpu_make_pipeline(&d);
    // A pipeline with gen 0 was not made.
    if (!o->target || !o->mask_pipeline.gen || !o->outline_pipeline.gen) {
        LOG_ERROR("ecs_editor", "editor_outline_init: the silhouette target or a pipeline could not be made; the outline is off",
                  fa_u32(0));
        return;
    }
    o->ready = 1;
}

void editor_outline_attach(EditorSelectionOutline* o, RendererState* r) {
    RendererFeatureDesc d = {};
    d.name = "editor_selection";
    d.user = o;
    // The mask is drawn after the resolve, and the overlay pass samples it later, in the overlay
    // phase.
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = outline_record_mask;
    d.record[RENDERER_PHASE_OVERLAY] = outline_record_overlay;
    renderer_add_feature(r, &d);
}

// Only count is reset; the target, pipelines and buffer stay, ready for the next update.
void editor_outline_clear(EditorSelectionOutline* o) { o->count = 0; }

void editor_outline_update(EditorSelectionOutline* o, const EditorOutlineFrame* f) {
    const f32* c = f->color;
    // An all-zero colour means use the default orange.
    if (c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f && c[3] == 0.0f) memcpy(o->color, OUTLINE_DEFAULT_COLOR, sizeof o->color);
    else memcpy(o->color, c, sizeof o->color);
    o->param = f->param > 0.0f ? f->param : OUTLINE_DEFAULT_PARAM;
    // Colour and param are taken even when there is nothing to draw.
    if (!f->count || !f->ids || !o->ready) {
        o->count = 0;
        return;
    }
    // Records are written straight into the staged buffer's mapped memory.
    EditorOutlineDraw* out = (EditorOutlineDraw*)gpu_staged_buffer_mapped_ptr(&o->draws);
    o->count = editor_outline_gather(f->renderer, f->world, f->ids, f->count, out, o->ranges, EDITOR_OUTLINE_MAX_DRAWS);
    if (o->count) {
        // Only records 0 to count are marked dirty. The flush runs only while the device's frame
        // is open.
        gpu_staged_buffer_mark_dirty(&o->draws, 0, o->count);
        if (gpu_device()->frame_open) gpu_staged_buffer_flush(&o->draws);
    }
}
