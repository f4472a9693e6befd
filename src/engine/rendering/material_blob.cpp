/*
 * Lists the shader sources a cooked material blob needs compiled and returns how many entries were
 * written, never more than capacity. The material's own shader source comes first, tagged HDR
 * opaque with pass index -1, followed by each extra pass that names a source.
 */
#include "engine/rendering/material_blob.h"

u32 material_blob_pass_bindings(MaterialBlobAsset* blob, MaterialPassBinding* out, u32 capacity) {
    u32 n = 0;
    if (capacity == 0) return 0;
    if (blob->shader_source.path.len != 0) {
        MaterialPassBinding* b = &out[n++];
        b->source = &blob->shader_source.path;
        b->keywords = &blob->keywords;
        b->phase = RENDERER_PHASE_HDR_OPAQUE;
        b->pass_index = -1;
        b->material_shader_handle = &blob->material_shader_handle;
        b->variant_handle = &blob->variant_handle;
    }
    u32 pass_count = 0;
    MaterialPassBlob* passes = BLOB_ARRAY_GET(MaterialPassBlob, &blob->passes, &pass_count);
    for (u32 i = 0; i < pass_count && n < capacity; ++i) {
        MaterialPassBlob* p = &passes[i];
        // Passes without a source get no entry, so an entry's pass_index, not its position in out,
        // tells which pass it came from.
        if (p->source.len == 0) continue;
        MaterialPassBinding* b = &out[n++];
        b->source = &p->source;
        b->keywords = &p->keywords;
        b->phase = p->phase;
        b->pass_index = (i32)i;
        b->material_shader_handle = p->material_shader_handle;
        b->variant_handle = p->variant_handle;
    }
    return n;
}
