/*
 * Stores the renderer's named uniform blocks in r->uniform_blocks, keyed by the FNV-1a 32 hash of
 * the name, and hands their bytes to pipelines. Features write blocks through
 * renderer_set_uniforms, which enforces one owning feature per block; the renderer seeds defaults
 * with renderer_set_default_uniforms, and those defaults are shown while the owner is not active.
 * Blocks named in renderer_lighting_members are not registered as frame blocks:
 * renderer_build_lighting_block packs them into one lighting block, and writes to them set
 * lighting_dirty. Pipelines fetch other blocks by hash and declared size, and the scene parameters
 * are uploaded again whenever they are dirty or the GPU frame changes.
 */
#include "engine/rendering/renderer_uniforms.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/renderer_features.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/strings.h"

static_assert(sizeof(RendererUniformBinding) == sizeof(GpuUniformBinding) &&
                  offsetof(RendererUniformBinding, frame) == offsetof(GpuUniformBinding, frame) &&
                  offsetof(RendererUniformBinding, block) == offsetof(GpuUniformBinding, block),
              "RendererUniformBinding mirrors GpuUniformBinding");

// Name, byte offset and byte size of each member of the lighting block; each offset is the
// previous offset plus its size, and all are multiples of 16.
const RendererLightingMember renderer_lighting_members[RENDERER_LIGHTING_MEMBERS] = {
    {"_KxFogInput", 0, 160},          {"_KxAerialPerspective", 160, 32}, {"_KxClusters", 192, 48},
    {"_KxDecals", 240, 16},           {"_KxAmbientInput", 256, 32},      {"_KxReflectionInput", 288, 32},
    {"_KxClouds", 320, 448},          {"_KxShadowInput", 768, 384},      {"_KxCloudShadow", 1152, 48},
    {"_KxAoInput", 1200, 48},         {"_KxBloomInput", 1248, 32},       {"_KxExposureInput", 1280, 16},
    {"_KxLensFlareInput", 1296, 16},  {"_KxGodRaysInput", 1312, 16},
};

// Compares against the hashes held in r->lighting_member_hashes; callers look up with fnv1a32_cstr
// of the block name, so a hit needs those to match.
i32 renderer_lighting_member_index(const RendererState* r, u32 name_hash) {
    for (u32 i = 0; i < RENDERER_LIGHTING_MEMBERS; ++i) {
        if (r->lighting_member_hashes[i] == name_hash) return (i32)i;
    }
    return -1;
}

static RendererUniformBlock* block_at(RendererState* r, u32 i) { return DYN_ARRAY_AT(RendererUniformBlock, &r->uniform_blocks, i); }

RendererUniformBlock* renderer_uniform_block(RendererState* r, u32 name_hash) {
    // Searched from the end, so the most recently appended block with a hash wins.
    for (u32 i = r->uniform_blocks.count; i > 0; --i) {
        if (block_at(r, i - 1)->name_hash == name_hash) return block_at(r, i - 1);
    }
    return nullptr;
}

// Names longer than the fixed buffer are truncated.
static void block_set_name(RendererUniformBlock* b, const char* name) { str_copy_trunc(b->name, sizeof b->name, name, cstr_len(name)); }

static RendererUniformBlock* block_append(RendererState* r, u32 hash, u32 size, i32 owner) {
    RendererUniformBlock entry = {};
    entry.name_hash = hash;
    entry.size = size;
    entry.owner = owner;
    return (RendererUniformBlock*)dyn_array_append(&r->uniform_blocks, &entry, sizeof entry);
}

void renderer_set_default_uniforms(RendererState* r, const char* name, const void* data, u32 size) {
    u32 hash = fnv1a32_cstr(name);
    // Two copies: `data` is overwritten by later writes, `default_data` keeps the seeded bytes for
    // when the owner is inactive.
    void* copy = allocator_alloc(&r->allocator, size, 16, 0);
    void* defaults = allocator_alloc(&r->allocator, size, 16, 0);
    memcpy(copy, data, size);
    memcpy(defaults, data, size);
    // Owner -1 marks a block no feature owns yet, which any feature may take over.
    RendererUniformBlock* b = block_append(r, hash, size, -1);
    b->data = copy;
    b->default_data = defaults;
    block_set_name(b, name);
    if (renderer_lighting_member_index(r, hash) >= 0) {
        r->lighting_dirty = 1;
    } else {
        gpu_register_frame_uniform_block(hash, size);
    }
}

void* renderer_set_uniforms(RendererState* r, RendererFeatureHandle feature, const char* name, const void* data, u32 size) {
    RendererFeatureSlot* caller = renderer_feature_slot(r, feature);
    if (!caller) {
        LOG_ERROR("rendering", "renderer_set_uniforms: stale feature handle for block %", fa_cstr(name));
        return nullptr;
    }
    // The slot index is the low 16 bits of the handle minus one.
    i32 caller_index = (i32)(feature & 0xFFFFu) - 1;
    u32 hash = fnv1a32_cstr(name);
    i32 member = renderer_lighting_member_index(r, hash);
    // A lighting member may not be set larger than its slot in the lighting block; smaller is
    // allowed.
    if (member >= 0 && size > renderer_lighting_members[member].size) {
        LOG_ERROR("rendering", "renderer_set_uniforms: % is % bytes in _KxLighting, set with %", fa_cstr(name),
                  fa_u32(renderer_lighting_members[member].size), fa_u32(size));
        return nullptr;
    }
    RendererUniformBlock* b = renderer_uniform_block(r, hash);
    // Unowned blocks (owner -1) can be claimed; a block owned by another feature is refused.
    if (b && b->owner != -1 && b->owner != caller_index) {
        RendererFeatureSlot* owner = renderer_feature_slot_at(r, (u32)b->owner);
        LOG_ERROR("rendering", "renderer_set_uniforms: block % belongs to feature %, not %", fa_cstr(name),
                  fa_cstr(owner ? owner->name : "?"), fa_cstr(caller->name));
        return nullptr;
    }
    if (!b) {
        // A new block starts with size 0, so the allocation below always runs for it.
        b = block_append(r, hash, 0, 0);
        if (member < 0) gpu_register_frame_uniform_block(hash, size);
    }
    if (member >= 0) r->lighting_dirty = 1;
    // The buffer only grows; a smaller write reuses it and the stored size stays the larger one.
    if (b->size < size) {
        b->data = allocator_alloc(&r->allocator, size, 16, 1);
        b->size = size;
    }
    // Ownership passes to the caller, including for blocks seeded with defaults, which keep their
    // `default_data`.
    b->owner = caller_index;
    block_set_name(b, name);
    if (size) memcpy(b->data, data, size);
    return b->data;
}

// Forwards every argument unchanged to renderer_set_uniforms.
void* renderer_set_uniforms_entry(RendererState* r, RendererFeatureHandle feature, const char* name, const void* data, u32 size) {
    return renderer_set_uniforms(r, feature, name, data, size);
}

// The bytes a block shows this frame: its defaults while its owner is registered but not active.
static const void* block_bound_data(RendererState* r, const RendererUniformBlock* b) {
    if (b->default_data && !renderer_feature_index_active(r, b->owner)) return b->default_data;
    return b->data;
}

const void* renderer_find_uniform_block(RendererState* r, u32 name_hash, u32 size) {
    RendererUniformBlock* b = renderer_uniform_block(r, name_hash);
    if (!b) {
        LOG_WARN("rendering", "renderer: uniform block (name hash %) is declared by a pipeline but no feature sets it: bound as zeros",
                 fa_hex(name_hash));
        // The zero-filled block is appended unowned, so later lookups find it and a feature may
        // still claim it.
        b = block_append(r, name_hash, size, -1);
        b->data = allocator_alloc(&r->allocator, size, 16, 1);
        return b->data;
    }
    if (b->size >= size) return block_bound_data(r, b);
    // An unowned block smaller than declared gets a new buffer of the declared size.
    if (b->owner == -1) {
        b->data = allocator_alloc(&r->allocator, size, 16, 1);
        b->size = size;
        return b->data;
    }
    // Owned and smaller than the pipeline declares: the declared size comes from a cooked shader,
    // so the block is bound zero-padded instead of stopping the program.
    if (!b->warned_small) {
        LOG_ERROR("rendering", "renderer: named uniform block % set with % bytes, pipeline declares %; bound zero-padded", fa_cstr(b->name),
                  fa_u32(b->size), fa_u32(size));
        b->warned_small = 1;
    }
    if (b->padded_size < size) {
        b->padded = allocator_alloc(&r->allocator, size, 16, 1);
        b->padded_size = size;
    }
    // The padded copy is rebuilt on every call, so it follows later writes and bytes past the
    // feature's size read as zero.
    memset(b->padded, 0, b->padded_size);
    memcpy(b->padded, block_bound_data(r, b), b->size);
    return b->padded;
}

b32 renderer_apply_compute_named_uniforms(RendererState* r, u32 name_hash, u32 slot, u32 declared_size) {
    for (u32 i = 0; i < r->uniform_blocks.count; ++i) {
        const RendererUniformBlock* b = block_at(r, i);
        if (b->name_hash != name_hash || b->owner == -1) continue;
        if (b->size < declared_size) {
            LOG_ERROR("rendering", "renderer_apply_compute_named_uniforms: block % holds % bytes, the pipeline declares %", fa_hex(name_hash),
                      fa_u32(b->size), fa_u32(declared_size));
            return 0;
        }
        gpu_apply_compute_uniforms(slot, b->data, declared_size);
        return 1;
    }
    return 0;
}

void renderer_build_lighting_block(RendererState* r, u8* out) {
    // Members no block sets stay zero.
    memset(out, 0, RENDERER_LIGHTING_BLOCK_SIZE);
    for (u32 i = 0; i < r->uniform_blocks.count; ++i) {
        const RendererUniformBlock* b = block_at(r, i);
        i32 member = renderer_lighting_member_index(r, b->name_hash);
        if (member < 0) continue;
        const RendererLightingMember* m = &renderer_lighting_members[member];
        // At most the member's size is copied: a 500-byte block for _KxClouds copies 448 bytes at
        // offset 320.
        u32 n = b->size < m->size ? b->size : m->size;
        if (n) memcpy(out + m->offset, block_bound_data(r, b), n);
    }
    r->lighting_dirty = 0;
}

RendererUniformBinding* renderer_scene_params(RendererUniformBinding* out, RendererState* r) {
    // Re-uploaded when dirty, never bound, or bound in a different GPU frame; otherwise the same
    // binding is returned.
    if (r->scene_params_dirty || !r->scene_params_bound || r->scene_params_binding.frame != gpu_get_frame_index()) {
        GpuUniformBinding binding = {};
        void* cpu = nullptr;
        gpu_upload_uniforms_record(&binding, RENDERER_SCENE_PARAMS_SIZE, &cpu);
        // The copy is skipped when the upload yields no CPU pointer, but the binding is still
        // stored and the flags cleared.
        if (cpu) memcpy(cpu, &r->scene_params, RENDERER_SCENE_PARAMS_SIZE);
        memcpy(&r->scene_params_binding, &binding, sizeof binding);
        r->scene_params_bound = 1;
        r->scene_params_dirty = 0;
    }
    *out = r->scene_params_binding;
    return out;
}

const f32* renderer_projection_params(RendererState* r) { return r->projection_params; }

RendererFeatureHandle renderer_lighting_slot_owned(RendererState* r, u32 slot) {
    // Only slots 1 to 7 exist; bit `slot` of a feature's lighting_slots marks it. The first slot
    // in use with the bit wins, and 0 means none.
    if (slot < 1 || slot > 7) return 0;
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (s->in_use && (s->lighting_slots & (1u << slot))) return renderer_feature_handle_at(r, i);
    }
    return 0;
}

RendererMainLightInput* renderer_main_light_input(RendererMainLightInput* out, RendererState* r) {
    memset(out, 0, sizeof *out);
    // With no lights the output stays zeroed with `valid` 0.
    if (r->scene_params.light_count == 0) return out;
    out->valid = 1;
    memcpy(out->direction, r->scene_params.lights[0].direction, sizeof out->direction);
    // Colour and intensity come from the renderer's separate per-light arrays, not from the scene
    // record.
    memcpy(out->color, r->light_colors[0], sizeof out->color);
    out->intensity = r->light_intensities[0];
    return out;
}

RendererMainLightInput* renderer_sun_input(RendererMainLightInput* out, RendererState* r) {
    memset(out, 0, sizeof *out);
    if (r->scene_params.light_count == 0) return out;
    const RendererDirectionalLightRecord* light = &r->scene_params.lights[0];
    out->valid = 1;
    memcpy(out->direction, light->direction, sizeof out->direction);
    memcpy(out->color, light->color, sizeof out->color);
    // The sun uses the record's own colour and its shading intensity times pi.
    out->intensity = light->shading_intensity * (f32)M_PI;
    return out;
}

void renderer_ambient_input(f32 out[3], RendererState* r) {
    // Each ambient channel is scaled by ambient_exposed.
    for (u32 i = 0; i < 3; ++i) out[i] = r->scene_params.ambient[i] * r->scene_params.ambient_exposed;
}
