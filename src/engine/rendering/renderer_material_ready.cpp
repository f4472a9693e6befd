/*
 * Checks whether a material can draw now and, if it can, builds its pass bindings. It resolves the
 * material's shader record and requires that record's pipeline to be in the ready state. It then
 * fills one storage-buffer slot per declared buffer by role: the material buffer, the external
 * buffer whose name hash matches, or the neutral block. Every failure returns 0 before `out` is
 * written.
 */
#include "engine/rendering/renderer_material_ready.h"

#include <string.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_materials.h"
#include "engine/rendering/renderer_pipelines.h"
#include "engine/rendering/renderer_shaders.h"

b32 renderer_material_pipeline_ready(RendererState* r, u64 material, RendererMaterialPassBindings* out) {
    const RendererMaterial* m = renderer_material_shader(r, material);
    if (!m) return 0;
    const RendererShaderRecord* rec = renderer_shader_record(r, m->pipeline_index);
    if (!rec || gpu_pipeline_state(rec->pipeline) != GPU_PIPELINE_READY) return 0;
    RendererMaterialPassBindings b;
    memset(&b, 0, sizeof b);
    b.pipeline = rec->pipeline;
    b.material_offset = m->buffer_view.first;
    // The slot count comes from the record's copied descriptor when there is one, else from the
    // record's own buffer count, and is clamped to GPU_BINDINGS_MAX.
    u32 count = rec->desc_copy ? rec->desc_copy->srv_buffers.count : rec->buffer_count;
    if (count > GPU_BINDINGS_MAX) count = GPU_BINDINGS_MAX;
    for (u32 i = 0; i < count; ++i) {
        // Slots at or past RENDERER_RECORD_BUFFERS have no stored role, so they get the neutral
        // block.
        u32 role = i < RENDERER_RECORD_BUFFERS ? rec->buffer_roles[i] : MAT_SRV_NONE;
        u64 buffer = r->neutral_storage_block;
        if (role == MAT_SRV_MATERIAL_DATA) {
            buffer = r->material_buffer ? r->material_buffer->device : 0;
        } else if (role == MAT_SRV_EXTERNAL) {
            buffer = 0;
            // When several external entries share the hash, the last one matched wins.
            for (u32 k = 0; k < m->ext_buf_count; ++k)
                if (m->ext_bufs[k].name_hash == rec->buffer_name_hashes[i]) buffer = m->ext_bufs[k].buffer;
            if (buffer <= 0xFFFFFFFFull) return 0;  // a declared external buffer is not bound yet
        }
        b.bindings.srv_buffers[i] = buffer;
    }
    b.bindings.srv_buffer_count = count;
    *out = b;
    return 1;
}
