// Particle materials: creation, destruction, the room test and the property setters.
#include <string.h>

#include "engine/assets/material_blob.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// The default description

static GpuComputePipelineDesc* particle_default_cs(void) {
    // Built once into a static, and every later call returns the same description.
    static GpuComputePipelineDesc d;
    static b32 made = 0;
    if (made) return &d;
    builtin_compute_desc(&d, "default_cs", 64, 1, 1);
    builtin_compute_uniform(&d, "_SimParams", 224);
    builtin_compute_buffer(&d, "_EmitterParams", 4);
    builtin_compute_buffer(&d, "_MergedAlive", 4);
    builtin_compute_buffer(&d, "_DispatchArgs", 4);
    builtin_compute_buffer(&d, "_MaterialData", 4);
    builtin_compute_buffer(&d, "_BurstOrigins", sizeof(ParticleBurstOrigin));
    builtin_compute_texture(&d, "_FloorHeight");
    // Each binding's element size is given in bytes; the four word buffers use 4.
    builtin_compute_storage_buffer(&d, "_Particles", 112);  // 28 words a particle
    builtin_compute_storage_buffer(&d, "_AliveOut", 4);
    builtin_compute_storage_buffer(&d, "_DeadList", 4);
    builtin_compute_storage_buffer(&d, "_Counters", 4);
    made = 1;
    return &d;
}

// One shared render description: both stages take the built-in shader code, and the fragment stage
// reads a bindless texture table through push constants at binding 15.
static GpuPipelineDesc* particle_default_render(void) {
    static GpuPipelineDesc d;
    static b32 made = 0;
    if (made) return &d;
    memset(&d, 0, sizeof d);
    d.name = "default";
    d.vs_code = renderer_builtin_shader_code;
    d.vs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d.fs_code = renderer_builtin_shader_code;
    d.fs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d.primitive = GPU_PRIMITIVE_TRIANGLES;
    d.depth_compare = GPU_COMPARE_GREATER;
    d.uniform_blocks.count = 1;
    // The draw uniform block is 112 bytes, seen by both stages.
    d.uniform_blocks.items[0] = GpuUniformBlockDesc{GPU_STAGE_VERTEX_FRAGMENT, 112, 0, 0, fnv1a32_cstr("_ParticleDrawParams")};
    d.srv_buffers.count = 3;
    d.srv_buffers.items[0] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX_FRAGMENT, 0, 1, 4, fnv1a32_cstr("_VisibleIndices")};
    d.srv_buffers.items[1] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX_FRAGMENT, 1, 1, 112, fnv1a32_cstr("_Particles")};
    d.srv_buffers.items[2] = GpuStructuredBufferDesc{GPU_STAGE_FRAGMENT, 2, 1, 4, fnv1a32_cstr("_MaterialData")};
    d.texture_bindings.count = 1;
    d.texture_bindings.items[0] = GpuTextureBindingDesc{GPU_STAGE_FRAGMENT, 0, 1, 0, GPU_TEX_BIND_BINDLESS, 0, 0, fnv1a32_cstr("_Textures")};
    d.has_srv_heap = 1;
    d.sampler_bindings.count = 1;
    d.sampler_bindings.items[0] = GpuSamplerBindingDesc{GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 0, 0};
    d.push_constants_size = 4;
    d.push_constants_stage = GPU_STAGE_FRAGMENT;
    d.push_constants_binding = 15;
    d.compile_async = 1;
    made = 1;
    return &d;
}

// Result = source + destination * (1 - source alpha), for colour and alpha alike. Depth is tested
// but not written, and both faces are drawn.
void particle_material_desc_set_premultiplied(ParticleMaterialDesc* desc) {
    GpuPipelineDesc* p = desc->render_pipeline;
    p->cull_mode = GPU_CULL_NONE;
    p->depth_test = 1;
    p->depth_write = 0;
    p->blend.enabled = 1;
    p->blend.src_factor = GPU_BLEND_ONE;
    p->blend.dst_factor = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    p->blend.op = GPU_BLEND_OP_ADD;
    p->blend.src_factor_alpha = GPU_BLEND_ONE;
    p->blend.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
}

// Additive light: the shaders write premultiplied colour, added whole; the target's alpha (its
// coverage) is kept.
void particle_material_desc_set_additive(ParticleMaterialDesc* desc) {
    GpuPipelineDesc* p = desc->render_pipeline;
    p->cull_mode = GPU_CULL_NONE;
    p->depth_test = 1;
    p->depth_write = 0;
    p->blend.enabled = 1;
    p->blend.src_factor = GPU_BLEND_ONE;
    p->blend.dst_factor = GPU_BLEND_ONE;
    p->blend.op = GPU_BLEND_OP_ADD;
    p->blend.src_factor_alpha = GPU_BLEND_ZERO;
    p->blend.dst_factor_alpha = GPU_BLEND_ONE;
}

// The property table and sizes are filled once. Blending is reset to premultiplied on every call,
// because descriptions copied from this one point at the same static render pipeline that
// set_additive may have changed.
const ParticleMaterialDesc* particle_material_default_desc(void) {
    static ParticleMaterialDesc desc;
    static b32 made = 0;
    if (!made) {
        memset(&desc, 0, sizeof desc);
        desc.sim_shader = particle_default_cs();
        desc.render_pipeline = particle_default_render();
        // 75 words: the last property, friction, sits at word 74.
        desc.material_data_size = 75;
        desc.texture_count = 1;
        desc.textures[0] = MaterialTextureDesc{"albedo", 0, 0, MAT_TEX_NONE};
        struct Property {
            const char* name;
            u32 type;
            u16 offset;
            u32 array_count;
        };
        // Offsets are in words. color_over_life, 8 vec4s from word 17, ends at 48;
        // color_over_life_times, 8 floats, takes 49 to 56; additive follows at 57.
        static const Property k_properties[26] = {
            {"tint", MAT_PROP_VEC4, 0, 0},
            {"emissive", MAT_PROP_FLOAT, 4, 0},
            {"albedo", MAT_PROP_TEXTURE, 5, 0},
            {"gravity", MAT_PROP_VEC3, 6, 0},
            {"drag", MAT_PROP_FLOAT, 9, 0},
            {"size_range", MAT_PROP_VEC2, 10, 0},
            {"size_random", MAT_PROP_VEC2, 12, 0},
            {"size_link", MAT_PROP_FLOAT, 14, 0},
            {"size_ease", MAT_PROP_FLOAT, 15, 0},
            {"color_over_life_count", MAT_PROP_UINT, 16, 0},
            {"color_over_life", MAT_PROP_VEC4, 17, 8},
            {"color_over_life_times", MAT_PROP_FLOAT, 49, 8},
            {"additive", MAT_PROP_FLOAT, 57, 0},
            {"plane_right", MAT_PROP_VEC3, 58, 0},
            {"plane_up", MAT_PROP_VEC3, 61, 0},
            {"velocity_align", MAT_PROP_FLOAT, 64, 0},
            {"spin", MAT_PROP_FLOAT, 65, 0},
            {"spin_rand", MAT_PROP_FLOAT, 66, 0},
            {"angle_base", MAT_PROP_FLOAT, 67, 0},
            {"angle_rand", MAT_PROP_FLOAT, 68, 0},
            {"z_offset", MAT_PROP_FLOAT, 69, 0},
            {"velocity_stretch", MAT_PROP_FLOAT, 70, 0},
            {"soft_fade", MAT_PROP_FLOAT, 71, 0},
            {"collide", MAT_PROP_UINT, 72, 0},
            {"restitution", MAT_PROP_FLOAT, 73, 0},
            {"friction", MAT_PROP_FLOAT, 74, 0},
        };
        desc.property_count = 26;
        for (u32 i = 0; i < 26; ++i) {
            MaterialPropertyDesc* p = &desc.properties[i];
            memset(p, 0, sizeof *p);
            p->name = k_properties[i].name;
            p->type = k_properties[i].type;
            p->offset = k_properties[i].offset;
            p->array_count = k_properties[i].array_count;
        }
        made = 1;
    }
    particle_material_desc_set_premultiplied(&desc);
    return &desc;
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

static u64 particle_cache_find(const ParticlePipelineCacheEntry* cache, u32 count, u32 hash) {
    for (u32 i = 0; i < count; ++i)
        if (cache[i].name_hash == hash && (cache[i].pipeline >> 32) != 0) return cache[i].pipeline;
    return 0;
}

// On a cache miss the description is copied and adapted. With a renderer it takes the renderer's
// sample count and target layout; otherwise it uses the format of the plain target's first colour
// attachment.
static GpuPipeline particle_render_pipeline(ParticleSystem* s, const GpuPipelineDesc* source) {
    u32 hash = fnv1a32_cstr(source->name ? source->name : "");
    u64 found = particle_cache_find(s->render_cache, s->render_cache_count, hash);
    if (found) return GpuPipeline{(u32)found, (u32)(found >> 32)};
    GpuPipelineDesc d = *source;
    d.sample_count = s->sample_count;
    RendererState* r = s->renderer;
    if (r) {
        d.sample_count = renderer_sample_count(r);
        renderer_pipeline_desc_for_target(r, &d, renderer_gbuffer_enabled(r), renderer_taau_enabled(r), 1, 0);
        // Depth writing is forced off after the renderer's target setup, whatever the description
        // asked for.
        d.depth_write = 0;
        // The vertex stage is marked as using the bindless table only when some texture binding
        // reaches it; the default binding is fragment-only.
        for (u32 i = 0; i < d.texture_bindings.count; ++i)
            if (d.texture_bindings.items[i].stage & GPU_STAGE_VERTEX) d.vs_uses_bindless = 1;
    } else if (s->target) {
        d.color_attachment_count = 1;
        d.color_formats[0] = gpu_get_render_target_format(s->target, 0);
    }
    GpuPipeline p = gpu_make_pipeline(&d);
    // Both caches hold up to max_materials entries.
    KX_ASSERT(s->render_cache_count < s->max_materials);
    s->render_cache[s->render_cache_count++] = ParticlePipelineCacheEntry{hash, gpu_pipeline_bits(p)};
    return p;
}

static GpuComputePipeline particle_sim_pipeline(ParticleSystem* s, const GpuComputePipelineDesc* d) {
    u32 hash = fnv1a32_cstr(d->name ? d->name : "");
    u64 found = particle_cache_find(s->sim_cache, s->sim_cache_count, hash);
    if (found) return found;
    GpuComputePipeline p = gpu_make_compute_pipeline(d);
    KX_ASSERT(s->sim_cache_count < s->max_materials);
    s->sim_cache[s->sim_cache_count++] = ParticlePipelineCacheEntry{hash, p};
    return p;
}

static GpuBuffer particle_gpu_buffer(const char* label, u32 bytes, u32 stride, i32 usage, const void* data) {
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = usage;
    b.size = bytes;
    b.stride = stride;
    b.data = data;
    b.label = label;
    return gpu_make_buffer(&b);
}

// A staged buffer of `count` words, reserved whole in one allocation whose token is not kept.
// Passing an allocator limits it to one allocation.
static void particle_staged(GpuStagedBuffer* out, const char* label, u32 count, b32 gpu_write, Allocator* offsets) {
    GpuStagedBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.stride = 4;
    d.capacity = count;
    d.gpu_write = gpu_write;
    d.label = label;
    d.allocator = offsets;
    if (offsets) d.max_allocs = 1;
    gpu_staged_buffer_create(out, &d);
    u32 token = 0;
    gpu_staged_buffer_alloc(out, count, &token);
}

// Words a property type takes; every type not listed, float, uint and texture included, counts as
// one.
static u32 particle_type_words(u32 type) {
    switch (type) {
        case MAT_PROP_VEC2: return 2;
        case MAT_PROP_VEC3:
        case MAT_PROP_COLOR3: return 3;
        case MAT_PROP_VEC4:
        case MAT_PROP_COLOR4: return 4;
        case MAT_PROP_MAT4: return 16;
        default: return 1;
    }
}

// Each material's words start at its data_base in the system's shared material_data buffer.
u32* particle_material_words(ParticleSystem* s, const ParticleMaterialRecord* m) {
    return (u32*)gpu_staged_buffer_mapped_ptr(&s->material_data) + m->data_base;
}

static void particle_write_words(ParticleSystem* s, const ParticleMaterialRecord* m, u32 offset, const void* data, u32 words) {
    memcpy(particle_material_words(s, m) + offset, data, (u64)words * 4);
    gpu_staged_buffer_mark_dirty(&s->material_data, m->data_base + offset, words);
}

// Zeroes float, uint and vector properties and sets textures to 0xFFFFFFFF, the same value
// set_texture writes for a texture with a zero gen. Every write is checked against the material's
// data size.
static void particle_init_words(ParticleSystem* s, const ParticleMaterialRecord* m) {
    static const u32 zeros[16] = {};
    for (u32 i = 0; i < m->mat.properties.count; ++i) {
        const MaterialProperty* p = &m->mat.properties.items[i];
        u32 elements = p->array_count ? p->array_count : 1;
        u32 words = 0;
        switch (p->type) {
            case MAT_PROP_FLOAT:
            case MAT_PROP_UINT: words = 1; break;
            case MAT_PROP_VEC2: words = 2; break;
            case MAT_PROP_VEC3: words = 3; break;
            case MAT_PROP_VEC4: words = 4; break;
            case MAT_PROP_TEXTURE: {
                const u32 none = 0xFFFFFFFFu;
                if (p->offset + 1u <= m->data_size) particle_write_words(s, m, p->offset, &none, 1);
                continue;
            }
            default: continue;  // matrices, colours and render targets stay as they are
        }
        // Arrays of vec4 are cleared whole; of the other types only their first element.
        u32 count = p->type == MAT_PROP_VEC4 ? elements : 1;
        for (u32 e = 0; e < count; ++e) {
            u32 at = p->offset + e * words;
            if (at + words <= m->data_size) particle_write_words(s, m, at, zeros, words);
        }
    }
}

ParticleMaterialHandle particle_material_create(ParticleSystem* s, const ParticleMaterialDesc* desc) {
    ParticleMaterialRecord rec;
    memset(&rec, 0, sizeof rec);
    // A max_particles of 0 takes the system's per-material default.
    u32 capacity = desc->max_particles ? desc->max_particles : s->max_particles_per_material;
    const GpuComputePipelineDesc* sim = desc->sim_shader;
    // Stride in words: explicit if given, else the first UAV buffer's element size / 4 (112-byte
    // elements give 28), else 8.
    rec.stride = desc->particle_stride ? desc->particle_stride : (sim->uav_buffers.count ? sim->uav_buffers.items[0].element_stride / 4 : 8);

    // A data size of 0 becomes 4 words. Its range in the shared buffer is freed by token in
    // particle_material_destroy.
    rec.data_size = desc->material_data_size ? desc->material_data_size : 4;
    rec.data_base = gpu_staged_buffer_alloc(&s->material_data, rec.data_size, &rec.data_token);

    rec.sim_pipeline = particle_sim_pipeline(s, sim);
    rec.render_pipeline = particle_render_pipeline(s, desc->render_pipeline);

    // The per-material arena holds the allocator, the particle pool and the emitter list, and
    // arena_destroy in particle_material_destroy frees them all together.
    rec.arena = particle_arena(KX_KB(64), "particle: material");
    rec.allocator = (Allocator*)arena_alloc(rec.arena, sizeof(Allocator), 16, 1);
    allocator_from_arena(rec.allocator, rec.arena);
    particle_material_init(&rec.pool, rec.allocator, capacity);

    ParticleMaterialBuffers* b = &rec.buffers;
    const u32 zeros[4] = {};
    b->particles = particle_gpu_buffer("particle: particles", capacity * rec.stride * 4, rec.stride * 4, GPU_BUFFER_USAGE_GPU_WRITE, nullptr);
    b->alive[0] = particle_gpu_buffer("particle: alive a", capacity * 4, 4, GPU_BUFFER_USAGE_GPU_WRITE, nullptr);
    b->alive[1] = particle_gpu_buffer("particle: alive b", capacity * 4, 4, GPU_BUFFER_USAGE_GPU_WRITE, nullptr);
    particle_staged(&b->dead_list, "particle: dead list", capacity, 1, nullptr);
    // Four counter words per emitter slot plus a leading word, matching counter_base = slot * 4 +
    // 1.
    particle_staged(&b->counters, "particle: counters", s->max_emitters_per_material * 4 + 1, 1, nullptr);
    b->visible_indices = particle_gpu_buffer("particle: visible indices", capacity * 4, 4, GPU_BUFFER_USAGE_GPU_WRITE, nullptr);
    b->merged_alive = particle_gpu_buffer("particle: merged alive", capacity * 4, 4, GPU_BUFFER_USAGE_GPU_WRITE, nullptr);
    b->dispatch_args = particle_gpu_buffer("particle: dispatch args", 16, 4, GPU_BUFFER_USAGE_GPU_WRITE, zeros);
    b->draw_indirect = particle_gpu_buffer("particle: draw indirect", 16, 4, GPU_BUFFER_USAGE_GPU_WRITE, zeros);
    // Eight bytes, one two-word emit command, for each particle of the pool.
    b->emit_commands = particle_gpu_buffer("particle: emit commands", capacity * 8, 4, GPU_BUFFER_USAGE_CPU_WRITE, nullptr);
    rec.origin_capacity = capacity < (u32)PARTICLE_MAX_ORIGINS ? capacity : (u32)PARTICLE_MAX_ORIGINS;
    b->burst_origins = particle_gpu_buffer("particle: burst origins", rec.origin_capacity * (u32)sizeof(ParticleBurstOrigin),
                                           sizeof(ParticleBurstOrigin), GPU_BUFFER_USAGE_CPU_WRITE, nullptr);
    // Emitter parameters are written only from the CPU, and their range comes from the material's
    // own allocator.
    particle_staged(&rec.emitter_params, "particle: emitter params", s->max_emitters_per_material * PARTICLE_PARAMS_WORDS, 0,
                    rec.allocator);
    // The emitter list starts at 8 handles; particle_emitter_create doubles it as needed.
    rec.emitter_capacity = 8;
    rec.emitters = (ParticleEmitterHandle*)arena_alloc(rec.arena, sizeof(ParticleEmitterHandle) * rec.emitter_capacity, 16, 1);

    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    MaterialDesc* md = (MaterialDesc*)arena_alloc(scope.arena, sizeof(MaterialDesc), 16, 1);
    md->material_data_size = rec.data_size;
    md->properties.count = desc->property_count < (u32)MATERIAL_MAX_PROPERTIES ? desc->property_count : (u32)MATERIAL_MAX_PROPERTIES;
    for (u32 i = 0; i < md->properties.count; ++i) md->properties.items[i] = desc->properties[i];
    md->textures.count = desc->texture_count < (u32)PARTICLE_MAX_TEXTURES ? desc->texture_count : (u32)PARTICLE_MAX_TEXTURES;
    for (u32 i = 0; i < md->textures.count; ++i) md->textures.items[i] = desc->textures[i];
    material_from_desc(&rec.mat, md, rec.render_pipeline);
    temp_end(&scope);

    // Maps each texture slot to the index of the texture property with the same name, asserting
    // that one exists.
    rec.texture_count = desc->texture_count < (u32)PARTICLE_MAX_TEXTURES ? desc->texture_count : (u32)PARTICLE_MAX_TEXTURES;
    for (u32 t = 0; t < rec.texture_count; ++t) {
        const char* name = desc->textures[t].name ? desc->textures[t].name : "";
        u32 hash = fnv1a32_cstr(name);
        u32 found = MATERIAL_NONE;
        for (u32 i = 0; i < rec.mat.properties.count && found == MATERIAL_NONE; ++i)
            if (rec.mat.properties.items[i].type == MAT_PROP_TEXTURE && rec.mat.properties.items[i].name_hash == hash) found = i;
        KX_ASSERTF(found != MATERIAL_NONE, "assert triggered: particle material texture '%' has no matching MAT_PROP_TEXTURE",
                   fa_cstr(name));
        rec.texture_property[t] = found;
    }

    ParticleMaterialHandle h = handle_array_add(&s->materials, &rec);
    // Defaults are written through the stored record, which now holds the final data_base.
    particle_init_words(s, handle_array_get(&s->materials, h));
    return h;
}

ParticleMaterialRecord* particle_material_get(ParticleSystem* s, ParticleMaterialHandle h) { return handle_array_get(&s->materials, h); }

// Frees the material's data range, every GPU buffer, its emitters and its arena. A stale handle
// does nothing.
void particle_material_destroy(ParticleSystem* s, ParticleMaterialHandle h) {
    ParticleMaterialRecord* m = handle_array_get(&s->materials, h);
    if (!m) return;
    if (m->data_token != 0xFFFFFFFFu) gpu_staged_buffer_free(&s->material_data, m->data_token);
    ParticleMaterialBuffers* b = &m->buffers;
    gpu_destroy_buffer(b->particles);
    gpu_destroy_buffer(b->alive[0]);
    gpu_destroy_buffer(b->alive[1]);
    gpu_staged_buffer_destroy(&b->dead_list);
    gpu_staged_buffer_destroy(&b->counters);
    gpu_destroy_buffer(b->visible_indices);
    gpu_destroy_buffer(b->merged_alive);
    gpu_destroy_buffer(b->dispatch_args);
    gpu_destroy_buffer(b->draw_indirect);
    gpu_destroy_buffer(b->emit_commands);
    gpu_destroy_buffer(b->burst_origins);
    gpu_staged_buffer_destroy(&m->emitter_params);
    // The material's emitters go with it: their pool slots are freed (their handles go stale), so
    // replacing materials never fills the emitter pool, and their bursts are dropped.
    for (u32 i = 0; i < m->emitter_count; ++i) handle_array_remove(&s->emitters, m->emitters[i]);
    // The arena goes only after the loop above, since m->emitters lives in it.
    arena_destroy(m->arena);
    handle_array_remove(&s->materials, h);
}

// Mirrors particle_emitter_create's per-material checks: a free emitter slot and room in the pool
// for `count` particles. The emitter pool is not checked here.
b32 particle_material_has_room(ParticleSystem* s, ParticleMaterialHandle h, u32 count) {
    const ParticleMaterialRecord* m = handle_array_get(&s->materials, h);
    if (!m || m->emitter_count >= s->max_emitters_per_material) return 0;
    return m->pool.pool_top + (u64)count <= m->pool.pool_capacity;
}

// ---------------------------------------------------------------------------------------------
// Setters

// The property's first word plus `skip`, when `words` words from there stay inside the property's
// extent and the material's data; else MATERIAL_NONE.
static u32 particle_property_at(const ParticleMaterialRecord* m, const char* name, u32 skip, u32 words, u32* index) {
    // Only the name hash is matched, not the type. For color_over_life (offset 17, extent 32),
    // element 2 means skip 8 with 4 words, ending at 12 inside 32, so it returns 25; element 8
    // would end at 36 and returns MATERIAL_NONE.
    if (!name) return MATERIAL_NONE;
    u32 hash = fnv1a32_cstr(name);
    for (u32 i = 0; i < m->mat.properties.count; ++i) {
        const MaterialProperty* p = &m->mat.properties.items[i];
        if (p->name_hash != hash) continue;
        u32 extent = particle_type_words(p->type) * (p->array_count ? p->array_count : 1);
        u64 end = (u64)skip + words;
        if (end > extent || (u64)p->offset + end > m->data_size) return MATERIAL_NONE;
        if (index) *index = i;
        return p->offset + skip;
    }
    return MATERIAL_NONE;
}

// Stale handles and unknown or out-of-range names are silently ignored.
static void particle_set_words(ParticleSystem* s, ParticleMaterialHandle h, const char* name, u32 skip, const void* data, u32 words) {
    ParticleMaterialRecord* m = handle_array_get(&s->materials, h);
    if (!m) return;
    u32 at = particle_property_at(m, name, skip, words, nullptr);
    if (at == MATERIAL_NONE) return;
    particle_write_words(s, m, at, data, words);
}

void particle_material_set_float(ParticleSystem* s, ParticleMaterialHandle h, const char* name, f32 value) {
    particle_set_words(s, h, name, 0, &value, 1);
}
void particle_material_set_uint(ParticleSystem* s, ParticleMaterialHandle h, const char* name, u32 value) {
    particle_set_words(s, h, name, 0, &value, 1);
}
void particle_material_set_vec2(ParticleSystem* s, ParticleMaterialHandle h, const char* name, const f32* v) {
    particle_set_words(s, h, name, 0, v, 2);
}
void particle_material_set_vec3(ParticleSystem* s, ParticleMaterialHandle h, const char* name, const f32* v) {
    particle_set_words(s, h, name, 0, v, 3);
}
void particle_material_set_vec4(ParticleSystem* s, ParticleMaterialHandle h, const char* name, const f32* v) {
    particle_set_words(s, h, name, 0, v, 4);
}
void particle_material_set_array_element(ParticleSystem* s, ParticleMaterialHandle h, const char* name, u32 index, const f32* v) {
    // Keeps 4 * index inside 32 bits: 0x10000000 * 4 would wrap to 0.
    if (index >= 0x10000000u) return;
    particle_set_words(s, h, name, 4 * index, v, 4);
}

// Stores the texture in the property's value and writes its bindless index, or 0xFFFFFFFF for a
// texture with a zero gen.
void particle_material_set_texture(ParticleSystem* s, ParticleMaterialHandle h, const char* name, GpuTexture texture) {
    ParticleMaterialRecord* m = handle_array_get(&s->materials, h);
    if (!m) return;
    u32 index = 0;
    u32 at = particle_property_at(m, name, 0, 1, &index);
    if (at == MATERIAL_NONE) return;
    m->mat.properties.items[index].value.tex.texture = texture;
    u32 word = texture.gen ? gpu_get_bindless_index(texture) : 0xFFFFFFFFu;
    particle_write_words(s, m, at, &word, 1);
}
