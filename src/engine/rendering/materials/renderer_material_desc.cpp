/*
 * Builds a Material from a MaterialDesc with no renderer state. It takes the pipeline handle, each
 * property's fields and the shader-resource slot semantics, clamping the property count to
 * MATERIAL_MAX_PROPERTIES and the slot count to 16. Names stay the description's pointers; a null
 * name hashes as FNV1A32_BASIS.
 */
#include "engine/rendering/materials/renderer_material_desc.h"

#include <string.h>

#include "lib/hash.h"

void material_from_desc(Material* out, const MaterialDesc* desc, GpuPipeline pipeline) {
    // Zeroing first leaves every property's value, and every entry past the two counts, at zero.
    memset(out, 0, sizeof *out);
    out->pipeline = pipeline;
    u32 count = desc->properties.count < MATERIAL_MAX_PROPERTIES ? desc->properties.count : MATERIAL_MAX_PROPERTIES;
    for (u32 i = 0; i < count; ++i) {
        const MaterialPropertyDesc* d = &desc->properties.items[i];
        MaterialProperty* p = &out->properties.items[i];
        p->name = d->name;
        p->name_hash = d->name ? fnv1a32_cstr(d->name) : FNV1A32_BASIS;
        p->binding = d->binding;
        p->offset = d->offset;
        p->semantic = d->semantic;
        p->per_pass = d->per_pass;
        p->default_texture = d->default_texture;
        p->texture_kind = d->texture_kind;
        p->array_count = d->array_count;
        p->type = d->type;
    }
    out->properties.count = count;
    u32 slots = desc->pipeline.srv_buffers.count < 16 ? desc->pipeline.srv_buffers.count : 16;
    for (u32 i = 0; i < slots; ++i) out->srv_slots[i] = desc->srv_semantics[i];
    out->srv_slot_count = slots;
}
