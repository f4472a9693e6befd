/*
 * Answers texture-list and bone-palette queries from the renderer's material state and palette
 * stream, giving zeros or an empty texture where that state is absent.
 */
#include "engine/rendering/models/renderer_queries.h"

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer.h"

u32 renderer_texture_count(const RendererState* r) { return r && r->materials ? r->materials->textures.count : 0; }

GpuTexture renderer_texture_at(const RendererState* r, u32 index, u64* out_asset) {
    // The count is 0 for a null renderer or absent materials, so this check alone guards the read
    // below.
    if (index >= renderer_texture_count(r)) {
        if (out_asset) *out_asset = 0;
        return GpuTexture{};
    }
    const RendererTextureEntry* e = DYN_ARRAY_AT(RendererTextureEntry, &r->materials->textures, index);
    if (out_asset) *out_asset = e->asset;
    return e->texture;
}

u64 renderer_bone_palette_buffer(const RendererState* r) { return r->bone_palette ? gpu_stream_buffer_handle(r->bone_palette) : 0; }
