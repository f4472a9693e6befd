/*
 * Binds a material for a draw. renderer_bind_material resolves the handle to the material and its
 * shader pipeline record, warns once per feature when an opaque draw would miss the depth
 * pre-pass, and applies the pipeline, the uniform blocks by role and the draw params. It then
 * fills the storage-buffer slots of the caller's GpuBindings by role. An external storage slot is
 * looked up first in the material's own buffers, then in the buffers features publish, and
 * otherwise gets the neutral storage block, with its name hash logged once while it stays in the
 * frame's warned list.
 */
#include "engine/rendering/materials/renderer_bind.h"

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/blendshapes.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"
#include "lib/log.h"

static void apply_binding(u32 slot, const RendererUniformBinding& b) {
    GpuUniformBinding g;
    // Copies the renderer's binding byte for byte into the GPU layer's type, so the two structs
    // must keep the same layout and size.
    memcpy(&g, &b, sizeof g);
    gpu_apply_uniforms(slot, g);
}

void renderer_apply_material(RendererState* r, const RendererShaderRecord* rec) {
    for (u32 i = 0; i < rec->block_count; ++i) {
        RendererUniformBinding b;
        // Blocks are applied in record order by role; MAT_UB_DRAW_PARAMS and unknown roles are
        // skipped here, and draw params are set by renderer_bind_material.
        switch (rec->block_roles[i]) {
            case MAT_UB_SCENE:
                apply_binding(rec->block_bindings[i], *renderer_scene_params(&b, r));
                break;
            case MAT_UB_NAMED:
                // Named blocks are found by name hash and the record's block size, and are
                // uploaded as raw data of that size.
                gpu_apply_uniform_data(rec->block_bindings[i], renderer_find_uniform_block(r, rec->block_name_hashes[i], rec->block_sizes[i]),
                                       rec->block_sizes[i]);
                break;
            case MAT_UB_LIGHTING:
                apply_binding(rec->block_bindings[i], *renderer_lighting_block(&b, r));
                break;
            default:
                break;
        }
    }
}

// A renderer buffer that was never created binds as device 0.
static u64 stream_device(const GpuStreamBuffer* s) { return s ? s->device : 0; }
static u64 staged_device(const GpuStagedBuffer* s) { return s ? s->device : 0; }

// An external slot that nobody supplies: its name comes from a cooked shader, so this is bad
// content, not a programming error; the neutral block keeps the draw harmless.
static u64 missing_external(RendererState* r, u32 slot, u32 hash) {
    DynArray* warned = &r->frame->warned_external;
    for (u32 i = 0; i < warned->count; ++i)
        if (*DYN_ARRAY_AT(u32, warned, i) == hash) return r->neutral_storage_block;
    DYN_ARRAY_PUSH(u32, warned, hash);
    LOG_ERROR("rendering",
              "renderer: external SSBO slot % (name_hash %) has no buffer — call material_set_buffer with the block name, or publish it "
              "from a feature",
              fa_u32(slot), fa_u32(hash));
    return r->neutral_storage_block;
}

static u64 external_buffer(RendererState* r, const RendererMaterial* m, u32 slot, u32 hash) {
    if (m) {
        for (u32 e = 0; e < m->ext_buf_count; ++e)
            if (m->ext_bufs[e].name_hash == hash && (m->ext_bufs[e].buffer >> 32) != 0) return m->ext_bufs[e].buffer;
    }
    u64 published = renderer_find_published_buffer(r, hash);
    return published ? published : missing_external(r, slot, hash);
}

void renderer_bind_material_buffers(RendererState* r, const RendererShaderRecord* rec, const RendererMaterial* m, GpuBindings* b) {
    // The slot count is the record's; slots with an unknown role keep whatever the caller put
    // there.
    b->srv_buffer_count = rec->buffer_count;
    for (u32 i = 0; i < rec->buffer_count; ++i) {
        u64 buffer;
        switch (rec->buffer_roles[i]) {
            case MAT_SRV_VERTEX_DATA: buffer = renderer_geometry_vertex_buffer(r); break;
            case MAT_SRV_DRAW_DATA: buffer = staged_device(r->draw_data_buffer); break;
            case MAT_SRV_INSTANCE_INDICES: buffer = stream_device(r->instance_indices); break;
            case MAT_SRV_TRANSFORMS: buffer = stream_device(r->transforms); break;
            case MAT_SRV_BONE_DATA: buffer = stream_device(r->bone_palette); break;
            case MAT_SRV_BS_DATA: buffer = blendshape_data_buffer(r->blendshapes); break;
            case MAT_SRV_BS_WEIGHTS: buffer = blendshape_weights_buffer(r->blendshapes); break;
            case MAT_SRV_MATERIAL_DATA: buffer = staged_device(r->material_buffer); break;
            case MAT_SRV_SHADOW_INDICES: buffer = stream_device(r->shadow_indices); break;
            case MAT_SRV_EXTERNAL: buffer = external_buffer(r, m, i, rec->buffer_name_hashes[i]); break;
            default: continue;
        }
        b->srv_buffers[i] = buffer;
    }
}

// A feature that draws a depth-primed opaque material in HDR_OPAQUE without a DEPTH_PREPASS
// callback leaves its geometry out of the pre-pass depth; told once per feature.
static void check_depth_prepass(RendererState* r, const RendererMaterial* m, const RendererShaderRecord* rec) {
    if (!r->depth_prepass || r->recording_feature < 0 || r->recording_phase != RENDERER_PHASE_HDR_OPAQUE) return;
    u32 flags;
    // The first four flag bytes are read as one word; any nonzero flag, a depth-writing record or
    // a material that opts out of the pre-pass ends the check.
    memcpy(&flags, rec->flags, 4);
    if (flags != 0 || rec->depth_write || m->skips_depth_prepass) return;
    RendererFeatureSlot* s = renderer_feature_slot_at(r, (u32)r->recording_feature);
    // The slot's warned flag limits the error to once per feature, and a feature with a
    // DEPTH_PREPASS callback is never warned.
    if (s->record[RENDERER_PHASE_DEPTH_PREPASS] || s->warned) return;
    s->warned = 1;
    LOG_ERROR("rendering",
              "renderer: feature % draws an opaque material with the depth pre-pass on but records no DEPTH_PREPASS: its depth is missing "
              "(record DEPTH_PREPASS, or create the material skips_depth_prepass)",
              fa_cstr(s->name));
}

u32 renderer_bind_material(RendererState* r, RendererMaterialHandle h, GpuBindings* b) {
    const RendererMaterial* m = renderer_material_shader(r, h);
    if (!m) return 0;
    const RendererShaderRecord* rec = renderer_shader_record(r, m->pipeline_index);
    check_depth_prepass(r, m, rec);
    gpu_apply_pipeline(rec->pipeline);
    renderer_apply_material(r, rec);
    // Draw params carry the material's first element in the shared material buffer in word 0,
    // padded to 16 bytes, and go into every block with that role.
    const u32 params[4] = {m->buffer_view.first, 0, 0, 0};
    for (u32 i = 0; i < rec->block_count; ++i)
        if (rec->block_roles[i] == MAT_UB_DRAW_PARAMS) gpu_apply_uniform_data(rec->block_bindings[i], params, sizeof params);
    renderer_bind_material_buffers(r, rec, m, b);
    return 1;
}
