// Material records, copy-on-write, properties and setters, deduplication, the asset-backed lists
// and the renderer's texture list.
#include "engine/rendering/materials/renderer_materials.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/thread_context.h"
#include "lib/wyhash.h"

static RendererMaterialState* ms(RendererState* r) { return r->materials; }

// The FNV-1a 64 prime. fnv_step mixes one 32-bit word per step rather than one byte, which is how
// compute_binding_ids uses it.
static const u64 FNV_PRIME = 0x100000001b3ull;
static u64 fnv_step(u64 h, u32 x) { return (h ^ x) * FNV_PRIME; }

// ---------------------------------------------------------------------------------------------
// Interned property names: equal texts share one pointer in the renderer's arena, so equal
// materials made from different copies of a name still compare equal and stay valid when the
// blob that held the name is unloaded.

typedef RendererNameTable NameTable;
static NameTable* name_table(RendererState* r) { return &ms(r)->names; }

// Linear probing from the hash's home slot to the first empty slot. The capacity is a power of
// two, so `& (capacity - 1)` wraps. The caller keeps the table at most half full, so an empty slot
// always exists. Duplicates are not checked here.
static void name_table_insert(NameTable* t, const char* text, u32 hash) {
    u32 i = hash & (t->capacity - 1);
    while (t->texts[i]) i = (i + 1) & (t->capacity - 1);
    t->texts[i] = text;
    t->hashes[i] = hash;
}

// Equal text returns the stored copy; a null name stays null. Otherwise the table grows first if
// the insert would pass half full: with 128 names in 256 slots, the 129th gives 129 * 2 = 258 >
// 256, so the table becomes 512 and every old entry is placed again. An empty table starts at 256.
static const char* intern_name(RendererState* r, const char* name) {
    if (!name) return nullptr;
    NameTable* t = name_table(r);
    u32 hash = fnv1a32_cstr(name);
    if (t->capacity) {
        for (u32 i = hash & (t->capacity - 1); t->texts[i]; i = (i + 1) & (t->capacity - 1))
            if (t->hashes[i] == hash && strcmp(t->texts[i], name) == 0) return t->texts[i];
    }
    if ((t->count + 1) * 2 > t->capacity) {
        // Old entries must be re-placed, not copied, because a name's home slot depends on the
        // capacity.
        NameTable old = *t;
        t->capacity = old.capacity ? old.capacity * 2 : 256;
        t->texts = (const char**)allocator_alloc(&r->allocator, (u64)t->capacity * sizeof(char*), 16, 1);
        t->hashes = (u32*)allocator_alloc(&r->allocator, (u64)t->capacity * 4, 16, 1);
        for (u32 i = 0; i < old.capacity; ++i)
            if (old.texts[i]) name_table_insert(t, old.texts[i], old.hashes[i]);
    }
    u64 n = strlen(name) + 1;
    char* copy = (char*)allocator_alloc(&r->allocator, n, 1, 0);
    memcpy(copy, name, n);
    name_table_insert(t, copy, hash);
    t->count++;
    return copy;
}

// ---------------------------------------------------------------------------------------------
// State

static u32 pow2_at_least(u32 v) {
    // The smallest power of two not below v: 100 gives 128, 128 gives 128, and 0 or 1 gives 1.
    u32 p = 1;
    while (p < v) p <<= 1;
    return p;
}

void renderer_materials_init(RendererState* r) {
    RendererMaterialState* m = (RendererMaterialState*)allocator_alloc(&r->allocator, sizeof(RendererMaterialState), 16, 1);
    r->materials = m;
    u32 max = r->limits.max_materials;
    // Slots are the handles callers hold, and records hold the content that equal materials share.
    // Both pools start small and grow up to max_materials.
    handle_array_init(&m->slots, 64 < max ? 64 : max, max, &r->allocator);
    handle_array_init(&m->records, 16 < max ? 16 : max, max, &r->allocator);
    // The map starts at twice max_materials rounded up to a power of two, at least 64. For
    // example, max_materials 1000 gives 2048, enough to hold every record while staying at most
    // half full.
    u32 capacity = pow2_at_least(2 * max);
    if (capacity < 64) capacity = 64;
    // The arena holds the first map and each larger map map_insert allocates as it grows. It has 8
    // map-sized units plus 64 KiB, which covers the first map and two doublings (1 + 2 + 4 = 7
    // units).
    m->dedup_arena = arena_create_tagged((u64)capacity * 2 * sizeof(RendererMaterialDedupEntry) * 4 + KX_KB(64), 4096, __FILE__, __LINE__);
    if (m->dedup_arena->tracked) memory_tracker_set_owner(m->dedup_arena->tracker_id, m->dedup_arena, "renderer: material dedup");
    allocator_from_arena(&m->dedup_allocator, m->dedup_arena);
    m->map_capacity = capacity;
    m->map = (RendererMaterialDedupEntry*)allocator_alloc(&m->dedup_allocator, (u64)capacity * sizeof *m->map, 16, 0);
    // The all-ones fill marks every entry empty; probes stop at an entry whose index is
    // MATERIAL_NONE.
    memset(m->map, 0xFF, (u64)capacity * sizeof *m->map);
    // Each list holds at most one entry per slot, and each slot keeps its own position in it
    // (update_queue_index, asset_queue_index), so max_materials entries suffice.
    m->update_list = (RendererMaterialHandle*)allocator_alloc(&r->allocator, (u64)max * 8, 16, 0);
    m->asset_list = (RendererMaterialHandle*)allocator_alloc(&r->allocator, (u64)max * 8, 16, 0);
    dyn_array_init(&m->asset_table, &r->allocator, 8, sizeof(RendererMaterialAssetEntry), 0);
    u32 instances = r->limits.max_submesh_instances;
    m->instance_capacity = instances;
    // instance_material starts zeroed, meaning no material; prev and next links start at
    // MATERIAL_NONE, meaning unlinked.
    m->instance_material = (u64*)allocator_alloc(&r->allocator, (u64)instances * 8, 16, 1);
    m->instance_prev = (u32*)allocator_alloc(&r->allocator, (u64)instances * 4, 16, 0);
    m->instance_next = (u32*)allocator_alloc(&r->allocator, (u64)instances * 4, 16, 0);
    memset(m->instance_prev, 0xFF, (u64)instances * 4);
    memset(m->instance_next, 0xFF, (u64)instances * 4);
    dyn_array_init(&m->textures, &r->allocator, 0, sizeof(RendererTextureEntry), 0);
    dyn_array_init(&m->retired_textures, &r->allocator, 0, sizeof(RendererRetiredTexture), 0);
}

void renderer_materials_shutdown(RendererState* r) {
    // Only the dedup arena is destroyed here; everything else came from the renderer's allocator.
    if (r->materials && r->materials->dedup_arena) arena_destroy(r->materials->dedup_arena);
}

RendererMaterialSlot* renderer_material_slot(RendererState* r, RendererMaterialHandle h) {
    return handle_array_get(&ms(r)->slots, h);
}

static RendererMaterial* record_of(RendererState* r, const RendererMaterialSlot* s) {
    return handle_array_get(&ms(r)->records, s->record);
}

// A record handle's low 32 bits are its slot in the record pool. The slot's index is the record's
// current position in the dense array, which changes when remove_record fills a gap.
static u32 dense_index(RendererState* r, u64 record) { return ms(r)->records.slots[(u32)record].index; }

static u64 record_handle_at(RendererState* r, u32 dense) {
    // The inverse of dense_index: it builds the handle (generation in the high 32 bits, slot in
    // the low) of the record now at `dense`. A slot can therefore name a shared record that moves
    // later.
    u32 slot = ms(r)->records.dense_to_slot[dense];
    return ((u64)ms(r)->records.slots[slot].generation << 32) | slot;
}

u32* renderer_material_words(RendererState* r, const RendererMaterial* m) {
    // Null when the material has no data words; otherwise the record's range in the mapped staged
    // material buffer.
    if (m->buffer_view.count == 0) return nullptr;
    return (u32*)gpu_staged_buffer_mapped_ptr(r->material_buffer) + m->buffer_view.first;
}

static void mark_words(RendererState* r, const RendererMaterial* m, u32 offset, u32 count) {
    // Offsets are relative to the material's first word; the range is marked dirty in the staged
    // buffer.
    gpu_staged_buffer_mark_dirty(r->material_buffer, m->buffer_view.first + offset, count);
}

// ---------------------------------------------------------------------------------------------
// Textures of properties

static u32 expected_gpu_kind(u32 property_kind) {
    // Maps property texture kinds 0..3 to 2D, cube, 2D-array and 3D GPU kinds; any other kind
    // counts as 2D.
    static const u32 k_map[4] = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_KIND_CUBE, GPU_TEXTURE_KIND_2D_ARRAY, GPU_TEXTURE_KIND_3D};
    return property_kind < 4 ? k_map[property_kind] : GPU_TEXTURE_KIND_2D;
}

static GpuTexture texture_from_bits(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }

static GpuTexture default_texture(RendererState* r, u32 kind, u32 index) {
    // Kinds 2 and 3 index their own default tables, with indices above 4 folded to 1. Other kinds
    // use index 2 for flat normal, 3 for black and 4 for magenta, and anything else gives white.
    // For example, kind 0 with index 7 gives white, and kind 3 with index 7 gives
    // default_volume_textures[1].
    if (index > 4 && (kind == 2 || kind == 3)) index = 1;
    if (kind == 2) return texture_from_bits(r->default_array_textures[index]);
    if (kind == 3) return texture_from_bits(r->default_volume_textures[index]);
    switch (index) {
        case 2: return texture_from_bits(r->flat_normal_texture);
        case 3: return texture_from_bits(r->black_texture);
        case 4: return texture_from_bits(r->magenta_texture);
        default: return texture_from_bits(r->white_texture);
    }
}

static b32 texture_live(GpuTexture t) {
    GpuTextureInfo info;
    // A generation of 0 is the empty handle. A non-zero handle counts as live only while the GPU
    // layer still describes it.
    return t.gen != 0 && gpu_get_texture_desc(t, &info);
}

static u32 texture_srv_index(u32 property_kind, GpuTexture t) {
    // The data word for a texture is the array SRV index for 2D-array properties, the 3D SRV index
    // for volume properties, and the bindless index otherwise.
    if (property_kind == 2) return gpu_get_texture_array_srv_index(t);
    if (property_kind == 3) return gpu_get_texture_3d_srv_index(t);
    return gpu_get_bindless_index(t);
}

// A live texture of another kind than the property expects is logged and replaced by the
// property's default.
static GpuTexture checked_texture(RendererState* r, const MaterialProperty* p, GpuTexture t) {
    // An empty or non-live texture passes through unchanged.
    if (!texture_live(t)) return t;
    u32 kind = gpu_get_texture_kind(t), expected = expected_gpu_kind(p->texture_kind);
    if (kind == expected) return t;
    LOG_ERROR("rendering", "material: a % texture set on a % property", fa_u32(kind), fa_u32(expected));
    return default_texture(r, p->texture_kind, p->default_texture);
}

static void compute_binding_ids(RendererMaterial* m) {
    // binding_id chains FNV-1a 64 over each texture property's name hash and texture index. For an
    // empty texture it also mixes kind and default index, since those choose the default bound.
    // Then come each external buffer's name hash and low 32 bits. ext_binding_id hashes the
    // external buffers alone with all 64 bits, and the `| 1` makes it non-zero exactly when the
    // material has external buffers.
    u64 h = FNV1A64_BASIS;
    for (u32 i = 0; i < m->mat.properties.count; ++i) {
        const MaterialProperty* p = &m->mat.properties.items[i];
        if (p->type != MAT_PROP_TEXTURE) continue;
        h = fnv_step(h, p->name_hash);
        h = fnv_step(h, p->value.tex.texture.idx);
        if (p->value.tex.texture.gen == 0) h = fnv_step(h, ((u32)p->texture_kind << 8) | p->default_texture);
    }
    for (u32 i = 0; i < m->ext_buf_count; ++i) {
        h = fnv_step(h, m->ext_bufs[i].name_hash);
        h = fnv_step(h, (u32)m->ext_bufs[i].buffer);
    }
    m->binding_id = h;
    if (m->ext_buf_count == 0) {
        m->ext_binding_id = 0;
        return;
    }
    u64 e = FNV1A64_BASIS;
    for (u32 i = 0; i < m->ext_buf_count; ++i) {
        e = fnv_step(e, m->ext_bufs[i].name_hash);
        e = fnv_step(e, (u32)m->ext_bufs[i].buffer);
        e = fnv_step(e, (u32)(m->ext_bufs[i].buffer >> 32));
    }
    m->ext_binding_id = e | 1;
}

// Writes a texture into a property element of a record: stored handle (element 0 through
// material_set_texture only) and the data word.
static void write_texture(RendererState* r, RendererMaterial* m, MaterialProperty* p, u32 element, GpuTexture t, b32 store) {
    // Each element of an array property is one data word at offset + element. With no data words,
    // only the stored handle changes.
    t = checked_texture(r, p, t);
    if (store) p->value.tex.texture = t;
    u32* words = renderer_material_words(r, m);
    if (!words) return;
    words[p->offset + element] = t.gen ? texture_srv_index(p->texture_kind, t) : 0;
    mark_words(r, m, p->offset + element, 1);
}

static u32 type_words(u32 type) {
    // Data words per element. Every other type, textures and uints included, takes one word. For
    // example, a color3 array of 2 at offset 4 occupies words 4..9.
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

// ---------------------------------------------------------------------------------------------
// Creation

static void bind_feature_outputs(RendererState* r, RendererMaterial* m) {
    // Each active feature output is written into every texture property with the same name hash
    // and texture kind. The output's bound texture is used, or its default when the bound one is
    // not live.
    b32 any = 0;
    for (u32 s = 0; s < r->feature_slots.count; ++s) {
        RendererFeatureSlot* slot = renderer_feature_slot_at(r, s);
        if (!slot->in_use) continue;
        for (u32 o = 0; o < slot->output_count; ++o) {
            const RendererFeatureOutput* out = &slot->outputs[o];
            GpuTexture t = texture_from_bits(out->bound);
            if (!texture_live(t)) t = default_texture(r, out->texture_kind, out->default_texture);
            for (u32 i = 0; i < m->mat.properties.count; ++i) {
                MaterialProperty* p = &m->mat.properties.items[i];
                if (p->type != MAT_PROP_TEXTURE || p->name_hash != out->name_hash || p->texture_kind != out->texture_kind) continue;
                write_texture(r, m, p, 0, t, 1);
                any = 1;
            }
        }
    }
    if (any) compute_binding_ids(m);
}

static void update_list_append(RendererState* r, RendererMaterialHandle h, RendererMaterialSlot* s) {
    RendererMaterialState* m = ms(r);
    // Keeping the position lets list_remove fix it when another entry is moved into a gap.
    s->update_queue_index = m->update_count;
    m->update_list[m->update_count++] = h;
}

RendererMaterialHandle renderer_create_material(RendererState* r, MaterialDesc* desc) {
    KX_ASSERTF(desc->pipeline.name != nullptr, "assert triggered: material name cannot be null");
    const char* name = desc->pipeline.name;
    u32 name_hash = fnv1a32_cstr(name);
    GpuPipelineDesc work = desc->pipeline;
    work.sample_count = r->sample_count;
    // Alpha to coverage needs a cutout. The description itself is changed, so later readers of it
    // see the request turned off.
    if (desc->alpha_to_coverage && !desc->is_cutout) {
        LOG_ERROR("rendering", "renderer_create_material: '%' asks for alpha_to_coverage without a cutout (alpha_cutoff); ignored",
                  fa_cstr(name));
        desc->alpha_to_coverage = 0;
    }
    // The pipeline's alpha-to-coverage flag is set only in the renderer's hardware coverage mode;
    // in any other mode it stays off.
    work.alpha_to_coverage = desc->alpha_to_coverage && r->alpha_coverage_mode == RENDERER_ALPHA_COVERAGE_HW;
    renderer_classify_bindings(r, desc, &work);
    work.compile_async = 1;
    // `kept` is the description before the target-specific changes below;
    // renderer_shader_record_get receives both it and `work`.
    GpuPipelineDesc kept = work;
    // Whenever TAAU runs, a G-buffer material is also a TAAU material, and the flag is written
    // back into the description.
    if (desc->is_gbuffer && r->taau_enabled) desc->is_taau = 1;
    renderer_pipeline_desc_for_target(r, &work, desc->is_gbuffer, desc->is_taau, desc->is_transparent,
                                      desc->is_cutout || desc->skips_depth_prepass);
    u32 pipeline_index = renderer_shader_record_get(r, name_hash, desc->variant_hash, &work, &kept, desc->is_transparent ? 1u : 0u,
                                                    desc->srv_semantics, desc->ub_semantics);

    RendererMaterialState* st = ms(r);
    KX_ASSERTF(st->slots.count < (st->slots.max_capacity ? st->slots.max_capacity : st->slots.capacity),
               "assert triggered: renderer: material count exceeds max_materials");

    // The record is built in scratch memory and copied into the pool.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    RendererMaterial* m = (RendererMaterial*)arena_alloc(scratch, sizeof(RendererMaterial), 16, 1);
    // Data words come from the shared staged material buffer and start zeroed. A material with no
    // data size has a zero-count view and no words.
    if (desc->material_data_size) {
        GpuStagedAlloc a;
        gpu_staged_buffer_alloc_data(&a, r->material_buffer, nullptr, desc->material_data_size);
        m->buffer_view = MaterialBufferView{a.offset, a.count, a.token};
        if (a.count) {
            memset(renderer_material_words(r, m), 0, (u64)a.count * 4);
            mark_words(r, m, 0, a.count);
        }
    }
    const RendererShaderRecord* rec = renderer_shader_record(r, pipeline_index);
    m->pipeline_index = pipeline_index;
    m->shadow_pipeline_index = MATERIAL_NONE;
    m->skips_depth_prepass = desc->is_cutout || desc->skips_depth_prepass;
    m->mat.pipeline = rec->pipeline;
    // Each property must end within the data words. For example, a vec4 at offset 12 ends at 16,
    // which must not exceed material_data_size. A property that does not fit is dropped and later
    // ones move up, so indices can differ from the description's.
    u32 count = desc->properties.count < MATERIAL_MAX_PROPERTIES ? desc->properties.count : MATERIAL_MAX_PROPERTIES;
    for (u32 i = 0; i < count; ++i) {
        const MaterialPropertyDesc* d = &desc->properties.items[i];
        u32 elements = d->array_count > 1 ? d->array_count : 1;
        u64 end = (u64)d->offset + (u64)type_words(d->type) * elements;
        if (end > desc->material_data_size) {
            LOG_ERROR("rendering", "renderer_create_material: '%' property '%' needs data words % to %, past its % words; dropped",
                      fa_cstr(name), fa_cstr(d->name ? d->name : ""), fa_u32(d->offset), fa_u64(end),
                      fa_u32(desc->material_data_size));
            continue;
        }
        MaterialProperty* p = &m->mat.properties.items[m->mat.properties.count++];
        // Interning means the record never points into the description's name storage.
        p->name = intern_name(r, d->name);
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
    // At most 16 shader-resource semantics are copied, the size of srv_slots.
    u32 buffers = work.srv_buffers.count < 16 ? work.srv_buffers.count : 16;
    memcpy(m->mat.srv_slots, desc->srv_semantics, buffers * 4);
    m->mat.srv_slot_count = buffers;
    // tex_mat_prop maps each of the shader record's first 32 texture bindings with role 0 to the
    // texture property of the same name hash. Bindings with another role or no matching property
    // keep MATERIAL_NONE.
    for (u32 i = 0; i < 32; ++i) m->tex_mat_prop[i] = MATERIAL_NONE;
    for (u32 i = 0; i < rec->texture_count && i < 32; ++i) {
        if (rec->texture_roles[i] != 0) continue;
        for (u32 k = 0; k < m->mat.properties.count; ++k) {
            const MaterialProperty* p = &m->mat.properties.items[k];
            if (p->type == MAT_PROP_TEXTURE && p->name_hash == rec->texture_name_hashes[i]) {
                m->tex_mat_prop[i] = k;
                break;
            }
        }
    }
    // Texture properties start with their default texture in every element. Properties of texture
    // kind 1 are skipped here.
    for (u32 k = 0; k < m->mat.properties.count; ++k) {
        MaterialProperty* p = &m->mat.properties.items[k];
        if (p->type != MAT_PROP_TEXTURE || p->texture_kind == 1) continue;
        GpuTexture t = default_texture(r, p->texture_kind, p->default_texture);
        p->value.tex.texture = t;
        u32 elements = p->array_count > 1 ? p->array_count : 1;
        u32* words = renderer_material_words(r, m);
        for (u32 e = 0; e < elements; ++e) words[p->offset + e] = texture_srv_index(p->texture_kind, t);
        mark_words(r, m, p->offset, elements);
    }
    // Feature outputs replace the defaults they match, and the binding ids are computed once both
    // are in place.
    bind_feature_outputs(r, m);
    compute_binding_ids(m);
    m->share_count = 1;

    // The pool takes its own copy of the scratch record before the scratch memory is released.
    u64 record = handle_array_add(&st->records, m);
    temp_end(&scope);
    RendererMaterialSlot slot = {};
    slot.record = record;
    slot.ref_count = 1;
    slot.first_instance = MATERIAL_NONE;
    slot.asset_queue_index = MATERIAL_NONE;
    // The new slot has one reference, no instances and no asset tracking, and it is queued for
    // interning. It counts as touched this frame, so the next renderer_update_materials leaves it
    // queued and the one after interns it, unless it is written again in between.
    slot.update_queue_index = st->update_count;
    slot.touched_frame = st->frame;
    RendererMaterialHandle h = handle_array_add(&st->slots, &slot);
    st->update_list[st->update_count++] = h;
    return h;
}

static u32 layout_properties(const MaterialShaderBlobAsset* layout, MaterialDesc* d) {
    // Without a layout the data size and property count are 0. Names point into the layout blob
    // until renderer_create_material interns them. Each entry is reset first, so binding, semantic
    // and per_pass stay zero.
    d->material_data_size = layout ? layout->material_data_size : 0;
    if (!layout) return 0;
    u32 n = 0;
    const MaterialShaderPropertyBlob* props = BLOB_ARRAY_GET(MaterialShaderPropertyBlob, &layout->properties, &n);
    // Properties past MATERIAL_MAX_PROPERTIES are dropped.
    if (n > MATERIAL_MAX_PROPERTIES) n = MATERIAL_MAX_PROPERTIES;
    for (u32 i = 0; i < n; ++i) {
        MaterialPropertyDesc* p = &d->properties.items[i];
        *p = MaterialPropertyDesc{};
        p->name = blob_string_get(&props[i].name).value;
        p->type = props[i].type;
        p->offset = props[i].offset;
        p->default_texture = props[i].default_texture;
        p->array_count = props[i].array_count;
        p->texture_kind = props[i].texture_kind;
    }
    d->properties.count = n;
    return n;
}

u32 renderer_material_layout_to_desc(const MaterialShaderBlobAsset* layout, MaterialDesc* d) { return layout_properties(layout, d); }

RendererMaterialHandle renderer_create_builtin_material(RendererState* r, const char* name, const ShaderVariantBlobAsset* variant,
                                                        const MaterialShaderBlobAsset* layout, const ShaderPipelineStateBlob* state) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // The description lives in scratch memory only for the call; the created record keeps nothing
    // that points into it, since names are interned.
    MaterialDesc* d = (MaterialDesc*)arena_alloc(scratch, sizeof(MaterialDesc), 16, 1);
    renderer_read_shader_reflection(variant, name, state, &d->pipeline);
    d->is_gbuffer = r->gbuffer_enabled;
    d->is_taau = r->taau_enabled;
    layout_properties(layout, d);
    RendererMaterialHandle h = renderer_create_material(r, d);
    temp_end(&scope);
    return h;
}

void renderer_material_desc_from_shader(RendererState* r, MaterialDesc* desc, const ShaderVariantBlobAsset* gbuffer_variant,
                                        const ShaderVariantBlobAsset* taau_variant, const char* name) {
    // The TAAU variant is used when TAAU runs, else the G-buffer variant when the G-buffer runs.
    // With neither, the description is left unchanged.
    const ShaderVariantBlobAsset* chosen = r->taau_enabled ? taau_variant : r->gbuffer_enabled ? gbuffer_variant : nullptr;
    if (!chosen) return;
    // Reflection rewrites the pipeline description: cull mode and depth test and write go in
    // through the state, and the depth comparison is saved and put back afterwards.
    ShaderPipelineStateBlob state = {};
    state.cull_mode = (u8)desc->pipeline.cull_mode;
    state.depth_test = desc->pipeline.depth_test;
    state.depth_write = desc->pipeline.depth_write;
    u32 compare = desc->pipeline.depth_compare;
    renderer_read_shader_reflection(chosen, name, &state, &desc->pipeline);
    desc->pipeline.depth_compare = compare;
    desc->is_gbuffer = r->gbuffer_enabled;
    desc->is_taau = r->taau_enabled;
}

// ---------------------------------------------------------------------------------------------
// The deduplication map

static void map_remove(RendererState* r, u32 hash, u32 index) {
    RendererMaterialState* m = ms(r);
    u32 mask = m->map_capacity - 1;
    u32 i = hash & mask;
    while (m->map[i].index != MATERIAL_NONE && !(m->map[i].hash == hash && m->map[i].index == index)) i = (i + 1) & mask;
    if (m->map[i].index == MATERIAL_NONE) return;
    // Backward-shift deletion keeps every probe chain unbroken.
    u32 hole = i;
    for (u32 j = (hole + 1) & mask; m->map[j].index != MATERIAL_NONE; j = (j + 1) & mask) {
        u32 home = m->map[j].hash & mask;
        // An entry may fill the hole only if its home is not cyclically inside (hole, j]. Wrapping
        // example: with the hole at 6 and j at 1, home 7 stays and home 5 moves.
        b32 movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
        if (movable) {
            m->map[hole] = m->map[j];
            hole = j;
        }
    }
    // The final hole becomes empty, with both fields set to all ones.
    m->map[hole].index = MATERIAL_NONE;
    m->map[hole].hash = MATERIAL_NONE;
    m->map_count--;
}

static void map_place(RendererMaterialState* m, u32 hash, u32 index) {
    // Places without counting or growing; both the inserts and the rehash in map_insert use it.
    u32 mask = m->map_capacity - 1;
    u32 i = hash & mask;
    while (m->map[i].index != MATERIAL_NONE) i = (i + 1) & mask;
    m->map[i] = RendererMaterialDedupEntry{hash, index};
}

static void map_insert(RendererState* r, RendererMaterial* rec, u32 hash, u32 index) {
    RendererMaterialState* m = ms(r);
    // The record keeps its hash so it can later leave the map without rehashing its content.
    rec->content_hash = hash;
    rec->in_map = 1;
    m->map_count++;
    // The count goes up first, and the map doubles once it is more than half full. For example, at
    // capacity 64 the 33rd entry doubles it to 128, and every old entry is placed again before the
    // new one.
    if (m->map_count > m->map_capacity / 2) {
        RendererMaterialDedupEntry* old = m->map;
        u32 old_capacity = m->map_capacity;
        m->map_capacity *= 2;
        m->map = (RendererMaterialDedupEntry*)allocator_alloc(&m->dedup_allocator, (u64)m->map_capacity * sizeof *m->map, 16, 0);
        memset(m->map, 0xFF, (u64)m->map_capacity * sizeof *m->map);
        for (u32 i = 0; i < old_capacity; ++i)
            if (old[i].index != MATERIAL_NONE) map_place(m, old[i].hash, old[i].index);
    }
    map_place(m, hash, index);
}

static void map_reindex(RendererState* r, u32 hash, u32 old_index, u32 new_index) {
    RendererMaterialState* m = ms(r);
    u32 mask = m->map_capacity - 1;
    // Called when a record moves from dense position old_index to new_index; only its own entry
    // (same hash and old index) is renamed.
    for (u32 i = hash & mask; m->map[i].index != MATERIAL_NONE; i = (i + 1) & mask) {
        if (m->map[i].hash == hash && m->map[i].index == old_index) {
            m->map[i].index = new_index;
            return;
        }
    }
}

static void leave_map(RendererState* r, u64 record) {
    RendererMaterial* rec = handle_array_get(&ms(r)->records, record);
    // Records not in the map have nothing to remove.
    if (!rec->in_map) return;
    map_remove(r, rec->content_hash, dense_index(r, record));
    rec->in_map = 0;
    rec->content_hash = 0;
}

// Copies a record without its unused property entries (most of its bytes).
static void move_record(RendererMaterial* dst, const RendererMaterial* src) {
    // Relies on the layout: Material's property entries come before srv_slots, and everything from
    // srv_slots to the record's end is the tail. The destination's property entries past the
    // source's count are not written.
    const size_t head = offsetof(RendererMaterial, mat) + offsetof(Material, properties.items) + src->mat.properties.count * sizeof(MaterialProperty);
    const size_t tail = offsetof(RendererMaterial, mat) + offsetof(Material, srv_slots);
    memcpy((void*)dst, (const void*)src, head);
    // The tail is a few hundred bytes of fixed size: copied in 16-byte pieces, which the compiler
    // keeps in vector moves (as one call it becomes a string move, slow to start for this size).
    enum : size_t { TAIL = sizeof(RendererMaterial) - offsetof(RendererMaterial, mat) - offsetof(Material, srv_slots) };
    u8* d = (u8*)dst + tail;
    const u8* s = (const u8*)src + tail;
    size_t at = 0;
    for (; at + 16 <= TAIL; at += 16) memcpy(d + at, s + at, 16);
    if (at < TAIL) memcpy(d + at, s + at, TAIL - at);
}

// handle_array_remove of the record pool, moving the last record with move_record.
static void remove_record(HandleArray<RendererMaterial>* a, u64 h) {
    // A swap remove: the last dense record fills the removed position and its slot learns the new
    // index. The generation bump makes old handles to this slot fail, and the slot goes to the
    // head of the free list.
    u32 slot = (u32)h;
    u32 position = a->slots[slot].index;
    u32 last = a->count - 1;
    if (position != last) {
        move_record(&a->records[position], &a->records[last]);
        u32 moved_slot = a->dense_to_slot[last];
        a->slots[moved_slot].index = position;
        a->dense_to_slot[position] = moved_slot;
    }
    a->count = last;
    a->slots[slot].generation += 1;
    a->slots[slot].index = a->free_head;
    a->free_head = slot;
}

// Drops one slot's share of a record; the last share frees its words and its handle.
static void release_record(RendererState* r, u64 record) {
    RendererMaterialState* m = ms(r);
    RendererMaterial* rec = handle_array_get(&m->records, record);
    if (!rec) return;
    // Records still shared by other slots stay. Otherwise the record leaves the map while its
    // dense index is still valid, and its data words are freed.
    if (--rec->share_count > 0) return;
    leave_map(r, record);
    if (rec->buffer_view.count) gpu_staged_buffer_free(r->material_buffer, rec->buffer_view.token);
    u32 position = dense_index(r, record);
    u32 last = m->records.count - 1;
    remove_record(&m->records, record);
    // The former last record now sits at `position`, so its map entry is renamed from `last`.
    if (position != last) {
        RendererMaterial* moved = &m->records.records[position];
        if (moved->in_map) map_reindex(r, moved->content_hash, last, position);
    }
}

// Instances drawn with a material follow its record: their draw templates are keyed by it and
// their draw data name its first word.
static void refresh_instances(RendererState* r, RendererMaterialSlot* s) {
    RendererMaterialState* m = ms(r);
    // Walks the intrusive instance list from the slot's first instance.
    for (u32 i = s->first_instance; i != MATERIAL_NONE && i < m->instance_capacity; i = m->instance_next[i])
        renderer_submesh_instance_refresh_material(r, i);
}

u32 renderer_material_content_hash(RendererState* r, const RendererMaterial* m) {
    // The seed mixes both pipeline indices, the external-buffer and extra-pass counts, and
    // binding_id. wyhash then runs over the data words, and the 64-bit result is folded to 32.
    // Equal content always gives equal hashes; equal hashes are confirmed with equal_content.
    u64 seed = (((u64)m->pipeline_index << 32) | m->shadow_pipeline_index) ^
               ((u64)(m->ext_buf_count ^ (m->extra_pass_count * 256)) << 48) ^ m->binding_id;
    const u32* words = m->buffer_view.count ? (const u32*)gpu_staged_buffer_mapped_ptr(r->material_buffer) + m->buffer_view.first : nullptr;
    u64 h = wyhash(words, (u64)m->buffer_view.count * 4, seed);
    return (u32)((h ^ (h >> 32)) & 0xFFFFFFFFu);
}

// Byte equality of short runs, inline: records are compared field by field, mostly a few words
// each, where a library call per field costs more than the comparison.
static b32 same_bytes(const void* a, const void* b, u64 n) {
    // Any differing bit in any 8-byte chunk or trailing byte makes `diff` non-zero.
    const u8* x = (const u8*)a;
    const u8* y = (const u8*)b;
    u64 diff = 0;
    for (; n >= 8; n -= 8, x += 8, y += 8) {
        u64 u, v;
        memcpy(&u, x, 8);
        memcpy(&v, y, 8);
        diff |= u ^ v;
    }
    for (; n; --n) diff |= (u64)(*x++ ^ *y++);
    return diff == 0;
}

static b32 equal_content(RendererState* r, const RendererMaterial* a, const RendererMaterial* b) {
    // Cheap scalar fields are compared first. Then come the data words, the extra pass arrays, the
    // external buffers (all 64 bits), the texture table, the srv slots and the used property
    // entries, byte for byte. Interned names make equal names equal pointers.
    if (a->pipeline_index != b->pipeline_index || a->shadow_pipeline_index != b->shadow_pipeline_index ||
        a->extra_pass_count != b->extra_pass_count || a->ext_buf_count != b->ext_buf_count || a->binding_id != b->binding_id ||
        a->skips_depth_prepass != b->skips_depth_prepass || a->buffer_view.count != b->buffer_view.count ||
        a->mat.properties.count != b->mat.properties.count || a->mat.srv_slot_count != b->mat.srv_slot_count ||
        gpu_pipeline_bits(a->mat.pipeline) != gpu_pipeline_bits(b->mat.pipeline))
        return 0;
    const u32* base = (const u32*)gpu_staged_buffer_mapped_ptr(r->material_buffer);
    if (a->buffer_view.count && !same_bytes(base + a->buffer_view.first, base + b->buffer_view.first, a->buffer_view.count * 4u)) return 0;
    if (!same_bytes(a->extra_pipeline, b->extra_pipeline, a->extra_pass_count * 4u) ||
        !same_bytes(a->extra_order, b->extra_order, a->extra_pass_count * 4u))
        return 0;
    for (u32 i = 0; i < a->ext_buf_count; ++i)
        if (a->ext_bufs[i].name_hash != b->ext_bufs[i].name_hash || a->ext_bufs[i].buffer != b->ext_bufs[i].buffer) return 0;
    if (!same_bytes(a->tex_mat_prop, b->tex_mat_prop, sizeof a->tex_mat_prop)) return 0;
    if (!same_bytes(a->mat.srv_slots, b->mat.srv_slots, a->mat.srv_slot_count * 4u)) return 0;
    return same_bytes(a->mat.properties.items, b->mat.properties.items, a->mat.properties.count * sizeof(MaterialProperty));
}

// Interns a slot's record whose content hash is `hash` (computed by the caller from the record's
// current content).
static void intern_slot_hashed(RendererState* r, RendererMaterialSlot* s, u32 hash) {
    RendererMaterialState* m = ms(r);
    RendererMaterial* rec = record_of(r, s);
    // Only a slot that owns its record alone and is not yet mapped is interned; others are left as
    // they are.
    if (!rec || rec->in_map || rec->share_count > 1) return;
    u32 mask = m->map_capacity - 1;
    u32 own = dense_index(r, s->record);
    for (u32 i = hash & mask; m->map[i].index != MATERIAL_NONE; i = (i + 1) & mask) {
        if (m->map[i].hash != hash || m->map[i].index == own) continue;
        RendererMaterial* other = &m->records.records[m->map[i].index];
        if (!equal_content(r, rec, other)) continue;
        // The other record's share goes up before the slot's own record is released. Releasing can
        // move records, but handles stay valid because they name pool slots, not dense positions.
        other->share_count++;
        u64 old = s->record;
        s->record = record_handle_at(r, m->map[i].index);
        release_record(r, old);
        // Instances follow the slot to its new record.
        refresh_instances(r, s);
        return;
    }
    // No equal record was found, so this record becomes the one later equals will share.
    map_insert(r, rec, hash, own);
}

static void intern_slot(RendererState* r, RendererMaterialSlot* s) {
    RendererMaterial* rec = record_of(r, s);
    if (!rec || rec->in_map || rec->share_count > 1) return;
    intern_slot_hashed(r, s, renderer_material_content_hash(r, rec));
}

// Writes into records in place (every sharer sees the change): an interned record leaves the map
// before and comes back under its new content hash after.
static void rewrite_texture_properties(RendererState* r, b32 (*match)(const MaterialProperty*, u32, const u32*, const void*),
                                       GpuTexture (*replacement)(RendererState*, const MaterialProperty*, const void*), const void* user) {
    RendererMaterialState* st = ms(r);
    // `k` is the dense index, the same index the map entries hold.
    for (u32 k = 0; k < st->records.count; ++k) {
        RendererMaterial* m = &st->records.records[k];
        b32 any = 0, was_in_map = 0;
        for (u32 i = 0; i < m->mat.properties.count; ++i) {
            MaterialProperty* p = &m->mat.properties.items[i];
            if (p->type != MAT_PROP_TEXTURE) continue;
            u32 elements = p->array_count > 1 ? p->array_count : 1;
            const u32* words = renderer_material_words(r, m);
            for (u32 e = 0; e < elements; ++e) {
                if (!match(p, e, words, user)) continue;
                // A record leaves the map before its first write, while its old hash still finds
                // the entry.
                if (!any && m->in_map) {
                    map_remove(r, m->content_hash, k);
                    m->in_map = 0;
                    was_in_map = 1;
                }
                any = 1;
                write_texture(r, m, p, e, replacement(r, p, user), e == 0);
            }
        }
        if (!any) continue;
        // Texture changes change the binding ids, so they are recomputed before the record goes
        // back under its new content hash.
        compute_binding_ids(m);
        if (was_in_map) map_insert(r, m, renderer_material_content_hash(r, m), k);
    }
}

struct OutputMatch {
    u32 name_hash;
    u32 texture_kind;
    GpuTexture texture;
};
static b32 output_match(const MaterialProperty* p, u32 element, const u32*, const void* user) {
    const OutputMatch* o = (const OutputMatch*)user;
    // Only element 0 of properties with the output's name hash and texture kind matches.
    return element == 0 && p->name_hash == o->name_hash && p->texture_kind == o->texture_kind;
}
static GpuTexture output_texture(RendererState*, const MaterialProperty*, const void* user) { return ((const OutputMatch*)user)->texture; }

void renderer_rebind_feature_output(RendererState* r, u32 name_hash, u32 texture_kind, u64 texture) {
    OutputMatch o = {name_hash, texture_kind, texture_from_bits(texture)};
    rewrite_texture_properties(r, output_match, output_texture, &o);
}

static b32 holds_texture(const MaterialProperty* p, u32 element, const u32* words, const void* user) {
    GpuTexture t = *(const GpuTexture*)user;
    // Element 0 matches by stored handle. Any element matches when its data word equals the
    // texture's SRV index; a zero word never matches.
    if (element == 0 && gpu_texture_bits(p->value.tex.texture) == gpu_texture_bits(t)) return 1;
    return words && words[p->offset + element] != 0 && words[p->offset + element] == texture_srv_index(p->texture_kind, t);
}
static GpuTexture property_default(RendererState* r, const MaterialProperty* p, const void*) {
    return default_texture(r, p->texture_kind, p->default_texture);
}

void renderer_material_unbind_texture(RendererState* r, GpuTexture texture) {
    // Every element showing the texture, in every record including shared ones, goes back to its
    // property's default.
    rewrite_texture_properties(r, holds_texture, property_default, &texture);
}

// ---------------------------------------------------------------------------------------------
// Writing, cloning, releasing

static u64 copy_record(RendererState* r, u64 record) {
    RendererMaterialState* m = ms(r);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    RendererMaterial* copy = (RendererMaterial*)arena_alloc(scratch, sizeof(RendererMaterial), 16, 0);
    *copy = *handle_array_get(&m->records, record);
    // The copy gets its own range of data words holding the same contents, so writes to it leave
    // the original's words alone.
    if (copy->buffer_view.count) {
        GpuStagedAlloc a;
        gpu_staged_buffer_alloc_data(&a, r->material_buffer, nullptr, copy->buffer_view.count);
        const RendererMaterial* old = handle_array_get(&m->records, record);
        u32* base = (u32*)gpu_staged_buffer_mapped_ptr(r->material_buffer);
        memcpy(base + a.offset, base + old->buffer_view.first, (u64)a.count * 4);
        gpu_staged_buffer_mark_dirty(r->material_buffer, a.offset, a.count);
        copy->buffer_view = MaterialBufferView{a.offset, a.count, a.token};
    }
    // The copy belongs to one slot and is not in the map until it is interned again.
    copy->share_count = 1;
    copy->content_hash = 0;
    copy->in_map = 0;
    u64 h = handle_array_add(&m->records, copy);
    temp_end(&scope);
    return h;
}

RendererMaterial* renderer_material_data(RendererState* r, RendererMaterialHandle h) {
    RendererMaterialSlot* s = renderer_material_slot(r, h);
    if (!s) return nullptr;
    RendererMaterial* rec = record_of(r, s);
    // A sole owner is written in place. It leaves the map first, since the caller is about to
    // change the content its hash was taken from.
    if (rec->share_count < 2) {
        leave_map(r, s->record);
    } else {
        // A shared record is copied on write: the slot moves to a private copy and gives up its
        // share of the old one. Instances are refreshed because their draw templates are keyed by
        // the record.
        u64 old = s->record;
        u64 fresh = copy_record(r, old);
        s = renderer_material_slot(r, h);
        handle_array_get(&ms(r)->records, old)->share_count--;
        s->record = fresh;
        refresh_instances(r, s);
    }
    // Marking the slot touched holds off interning until a frame passes without writes; the slot
    // is queued if it was not already.
    s->touched_frame = ms(r)->frame;
    if (s->update_queue_index == MATERIAL_NONE) update_list_append(r, h, s);
    return record_of(r, s);
}

RendererMaterial* renderer_material_data_entry(RendererState* r, RendererMaterialHandle h) { return renderer_material_data(r, h); }

const RendererMaterial* renderer_material_shader(RendererState* r, RendererMaterialHandle h) {
    // Reads without copying, so what it returns may be shared with other slots and must not be
    // written.
    RendererMaterialSlot* s = renderer_material_slot(r, h);
    return s ? record_of(r, s) : nullptr;
}

RendererMaterialPipelineInfo renderer_material_pipeline_info(RendererState* r, RendererMaterialHandle h) {
    RendererMaterialPipelineInfo info = {};
    const RendererMaterial* m = renderer_material_shader(r, h);
    if (!m) return info;
    const RendererShaderRecord* rec = renderer_shader_record(r, m->pipeline_index);
    info.valid = 1;
    info.depth_test = rec->depth_test;
    info.depth_write = rec->depth_write;
    u32 flags;
    // The first four bytes of the shader record's flags become is_transparent.
    memcpy(&flags, rec->flags, 4);
    info.is_transparent = flags;
    info.cull_mode = rec->cull_mode;
    info.state = gpu_pipeline_state(rec->pipeline);
    return info;
}

RendererMaterialHandle renderer_clone_material(RendererState* r, RendererMaterialHandle h) {
    RendererMaterialState* m = ms(r);
    RendererMaterialSlot* s = renderer_material_slot(r, h);
    if (!s) return 0;
    KX_ASSERTF(m->slots.count < (m->slots.max_capacity ? m->slots.max_capacity : m->slots.capacity),
               "assert triggered: renderer: material count exceeds max_materials");
    // The source is interned first, so the clone can share its record or an equal one already
    // mapped.
    intern_slot(r, s);
    s = renderer_material_slot(r, h);
    record_of(r, s)->share_count++;
    // The clone shares the record until either slot writes, when renderer_material_data copies it.
    // It has one reference and no instances, and it is detached, so renderer_material_queue_update
    // never tracks it.
    RendererMaterialSlot clone = *s;
    clone.ref_count = 1;
    clone.first_instance = MATERIAL_NONE;
    clone.asset_queue_index = MATERIAL_NONE;
    clone.update_queue_index = MATERIAL_NONE;
    clone.detached = 1;
    return handle_array_add(&m->slots, &clone);
}

static void list_remove(RendererState* r, RendererMaterialHandle* list, u32* count, u32 index, b32 asset_list) {
    // A swap remove: the last entry fills `index`, and its slot's queue index is updated to match.
    u32 last = --*count;
    if (index != last) {
        list[index] = list[last];
        RendererMaterialSlot* moved = renderer_material_slot(r, list[index]);
        if (moved) (asset_list ? moved->asset_queue_index : moved->update_queue_index) = index;
    }
}

u32 renderer_release_material(RendererState* r, RendererMaterialHandle h) {
    RendererMaterialState* m = ms(r);
    RendererMaterialSlot* s = renderer_material_slot(r, h);
    if (!s) return 0;
    // Returns the references left, and 0 once the slot is gone or the handle is not valid.
    if (s->ref_count > 1) return --s->ref_count;
    // The slot leaves both queues before its record share and its handle are released.
    if (s->update_queue_index != MATERIAL_NONE) list_remove(r, m->update_list, &m->update_count, s->update_queue_index, 0);
    if (s->asset_queue_index != MATERIAL_NONE) list_remove(r, m->asset_list, &m->asset_count, s->asset_queue_index, 1);
    release_record(r, s->record);
    handle_array_remove(&m->slots, h);
    return 0;
}

void renderer_material_add_instance(RendererState* r, RendererMaterialHandle h, u32 instance) {
    RendererMaterialState* m = ms(r);
    RendererMaterialSlot* s = renderer_material_slot(r, h);
    if (!s || instance >= m->instance_capacity) return;
    m->instance_material[instance] = h;
    m->instance_prev[instance] = MATERIAL_NONE;
    // Instances are pushed at the front of the slot's doubly linked list; indices at or above
    // instance_capacity are ignored.
    m->instance_next[instance] = s->first_instance;
    if (s->first_instance != MATERIAL_NONE) m->instance_prev[s->first_instance] = instance;
    s->first_instance = instance;
}

void renderer_material_remove_instance(RendererState* r, u32 instance) {
    RendererMaterialState* m = ms(r);
    if (instance >= m->instance_capacity) return;
    RendererMaterialSlot* s = renderer_material_slot(r, m->instance_material[instance]);
    if (s) {
        // If the slot is gone, the links are not touched; only the instance's own entries are
        // reset.
        u32 prev = m->instance_prev[instance], next = m->instance_next[instance];
        if (prev != MATERIAL_NONE) m->instance_next[prev] = next;
        else if (s->first_instance == instance) s->first_instance = next;
        if (next != MATERIAL_NONE) m->instance_prev[next] = prev;
    }
    m->instance_material[instance] = 0;
    m->instance_prev[instance] = MATERIAL_NONE;
    m->instance_next[instance] = MATERIAL_NONE;
}

// ---------------------------------------------------------------------------------------------
// Setters

f32 material_srgb_to_linear(f32 c) { return c > 0.04045f ? powf(c * 0.9478673f + 0.0521327f, 2.4f) : c * 0.07739938f; }

static i32 find_property(RendererState* r, RendererMaterialHandle h, const char* name, const RendererMaterial** out) {
    // Properties are matched by name hash, and the first match wins. A null name or a handle that
    // is not valid gives -1.
    const RendererMaterial* m = renderer_material_shader(r, h);
    if (!m || !name) return -1;
    u32 hash = fnv1a32_cstr(name);
    for (u32 i = 0; i < m->mat.properties.count; ++i) {
        if (m->mat.properties.items[i].name_hash == hash) {
            *out = m;
            return (i32)i;
        }
    }
    return -1;
}

// Compares `n` words with the data and `value_bytes` of `value` with the stored value; on a change
// takes the record for writing, stores the value and writes the words.
static void set_words(RendererState* r, RendererMaterialHandle h, i32 index, const RendererMaterial* m, const u32* words, u32 n,
                      const void* value, u32 value_bytes, b32 store) {
    // A change is needed before anything is copied on write, so an unchanged set neither splits a
    // shared record nor queues the slot. Out-of-range example: a vec4 at offset 14 in a 16-word
    // material needs 18 words and is refused.
    const MaterialProperty* p = &m->mat.properties.items[index];
    if ((u32)p->offset + n > m->buffer_view.count) {
        // A wider value than the property holds must not reach another material's words.
        LOG_ERROR("rendering", "material: % words at word % of property '%' pass the material's % data words; not written", fa_u32(n),
                  fa_u32(p->offset), fa_cstr(p->name ? p->name : ""), fa_u32(m->buffer_view.count));
        return;
    }
    const u32* data = renderer_material_words(r, m);
    // With no data words, only the stored value decides whether anything changed.
    b32 same_words = !data || memcmp(data + p->offset, words, n * 4u) == 0;
    b32 same_value = !store || memcmp(&p->value, value, value_bytes) == 0;
    if (same_words && same_value) return;
    // This may move the slot to a private copy; the property index stays valid because copies keep
    // property order.
    RendererMaterial* w = renderer_material_data(r, h);
    MaterialProperty* wp = &w->mat.properties.items[index];
    if (store) memcpy(&wp->value, value, value_bytes);
    u32* dst = renderer_material_words(r, w);
    if (!dst) return;
    memcpy(dst + wp->offset, words, n * 4u);
    mark_words(r, w, wp->offset, n);
}

void material_set_float(RendererState* r, RendererMaterialHandle h, const char* name, f32 value) {
    const RendererMaterial* m;
    i32 i = find_property(r, h, name, &m);
    if (i < 0) return;
    KX_ASSERTF(m->mat.properties.items[i].type != MAT_PROP_UINT, "assert triggered: material_set_float called on uint property '%'. use material_set_uint",
               fa_cstr(name));
    u32 w;
    // The float's bits are written unchanged as the data word.
    memcpy(&w, &value, 4);
    set_words(r, h, i, m, &w, 1, &value, 4, 1);
}

void material_set_uint(RendererState* r, RendererMaterialHandle h, const char* name, u32 value) {
    const RendererMaterial* m;
    i32 i = find_property(r, h, name, &m);
    if (i < 0) return;
    u32 type = m->mat.properties.items[i].type;
    KX_ASSERTF(type == MAT_PROP_UINT || type == MAT_PROP_TEXTURE, "assert triggered: material_set_uint called on non-uint property '%'",
               fa_cstr(name));
    // On a texture property the raw word is written and no handle is stored.
    set_words(r, h, i, m, &value, 1, &value, 4, type == MAT_PROP_UINT);
}

void material_set_vec2(RendererState* r, RendererMaterialHandle h, const char* name, f32 x, f32 y) {
    const RendererMaterial* m;
    i32 i = find_property(r, h, name, &m);
    if (i < 0) return;
    f32 v[2] = {x, y};
    set_words(r, h, i, m, (const u32*)v, 2, v, 8, 1);
}

void material_set_vec3(RendererState* r, RendererMaterialHandle h, const char* name, const f32* v) {
    const RendererMaterial* m;
    i32 i = find_property(r, h, name, &m);
    if (i < 0 || !v) return;
    u32 w[3];
    memcpy(w, v, 12);
    set_words(r, h, i, m, w, 3, v, 12, 1);
}

void material_set_vec4(RendererState* r, RendererMaterialHandle h, const char* name, const f32* v) {
    const RendererMaterial* m;
    i32 i = find_property(r, h, name, &m);
    if (i < 0 || !v) return;
    u32 w[4];
    memcpy(w, v, 16);
    set_words(r, h, i, m, w, 4, v, 16, 1);
}

static void set_color(RendererState* r, RendererMaterialHandle h, const char* name, const ColorF32* c, u32 n) {
    const RendererMaterial* m;
    i32 i = find_property(r, h, name, &m);
    if (i < 0 || !c) return;
    // The stored value is the caller's sRGB color, all 16 bytes. The data words are linear RGB
    // followed by alpha, which is not converted, and color3 writes only the first three words.
    f32 linear[4] = {material_srgb_to_linear(c->r), material_srgb_to_linear(c->g), material_srgb_to_linear(c->b), c->a};
    set_words(r, h, i, m, (const u32*)linear, n, c, 16, 1);
}

void material_set_color3(RendererState* r, RendererMaterialHandle h, const char* name, const ColorF32* c) { set_color(r, h, name, c, 3); }
void material_set_color4(RendererState* r, RendererMaterialHandle h, const char* name, const ColorF32* c) { set_color(r, h, name, c, 4); }

static void set_texture(RendererState* r, RendererMaterialHandle h, const char* name, u32 element, GpuTexture t, b32 whole) {
    const RendererMaterial* m;
    i32 i = find_property(r, h, name, &m);
    if (i < 0) return;
    const MaterialProperty* p = &m->mat.properties.items[i];
    if (!whole) KX_ASSERTF(element < p->array_count, "assert triggered: texture array index out of range");
    // A live texture of the wrong kind skips the unchanged test and always reaches write_texture,
    // which logs the mismatch and writes the property's default.
    b32 wrong_kind = texture_live(t) && gpu_get_texture_kind(t) != expected_gpu_kind(p->texture_kind);
    if (!wrong_kind) {
        const u32* data = renderer_material_words(r, m);
        u32 index = t.gen ? texture_srv_index(p->texture_kind, t) : 0;
        // Array elements compare only the data word. The whole-property form also compares the
        // stored handle.
        b32 same = !data || data[p->offset + element] == index;
        if (whole) same = same && gpu_texture_bits(p->value.tex.texture) == gpu_texture_bits(t);
        if (same) return;
    }
    RendererMaterial* w = renderer_material_data(r, h);
    write_texture(r, w, &w->mat.properties.items[i], element, t, whole);
    // Binding ids hash stored handles, so they change only when the handle is stored.
    if (whole) compute_binding_ids(w);
}

void material_set_texture(RendererState* r, RendererMaterialHandle h, const char* name, GpuTexture t) { set_texture(r, h, name, 0, t, 1); }
void material_set_texture_array(RendererState* r, RendererMaterialHandle h, const char* name, u32 element, GpuTexture t) {
    set_texture(r, h, name, element, t, 0);
}

void material_set_buffer(RendererState* r, RendererMaterialHandle h, const char* block_name, u64 buffer) {
    const RendererMaterial* m = renderer_material_shader(r, h);
    KX_ASSERTF(m != nullptr, "assert triggered: material_set_buffer: invalid material handle");
    u32 hash = fnv1a32_cstr(block_name ? block_name : "");
    const RendererShaderRecord* rec = renderer_shader_record(r, m->pipeline_index);
    b32 declared = 0;
    for (u32 i = 0; i < rec->buffer_count; ++i)
        if (rec->buffer_roles[i] == MAT_SRV_EXTERNAL && rec->buffer_name_hashes[i] == hash) declared = 1;
    KX_ASSERTF(declared, "assert triggered: material_set_buffer: pipeline declares no external SSBO block named '%'",
               fa_cstr(block_name ? block_name : ""));
    i32 found = -1;
    for (u32 i = 0; i < m->ext_buf_count; ++i)
        if (m->ext_bufs[i].name_hash == hash) found = (i32)i;
    // Setting the same buffer again changes nothing and copies nothing.
    if (found >= 0 && m->ext_bufs[found].buffer == buffer) return;
    KX_ASSERTF(found >= 0 || m->ext_buf_count < MATERIAL_MAX_EXT_BUFFERS,
               "assert triggered: material_set_buffer: material external buffer table full (%)", fa_u32(MATERIAL_MAX_EXT_BUFFERS));
    RendererMaterial* w = renderer_material_data(r, h);
    // An existing block is replaced; a new one is appended, up to MATERIAL_MAX_EXT_BUFFERS.
    if (found >= 0) w->ext_bufs[found].buffer = buffer;
    else w->ext_bufs[w->ext_buf_count++] = MaterialExtBuffer{hash, buffer};
    compute_binding_ids(w);
    refresh_instances(r, renderer_material_slot(r, h));
}

void renderer_material_apply_property_values(RendererState* r, RendererMaterialHandle h) {
    const RendererMaterial* m = renderer_material_shader(r, h);
    if (!m) return;
    u32 count = m->mat.properties.count;
    // The record is read again for each property because each setter may move the slot to a copy.
    // The property is copied by value, so the setter can overwrite the record it came from.
    for (u32 i = 0; i < count; ++i) {
        m = renderer_material_shader(r, h);
        MaterialProperty p = m->mat.properties.items[i];
        // Properties with a semantic, and unnamed ones, are skipped.
        if (p.semantic != MAT_SEMANTIC_NONE || !p.name) continue;
        switch (p.type) {
            case MAT_PROP_FLOAT: material_set_float(r, h, p.name, p.value.f); break;
            case MAT_PROP_VEC2: material_set_vec2(r, h, p.name, p.value.v2[0], p.value.v2[1]); break;
            case MAT_PROP_VEC3: material_set_vec3(r, h, p.name, p.value.v3); break;
            case MAT_PROP_VEC4: material_set_vec4(r, h, p.name, p.value.v4); break;
            case MAT_PROP_TEXTURE: material_set_texture(r, h, p.name, p.value.tex.texture); break;
            case MAT_PROP_COLOR3: material_set_color3(r, h, p.name, &p.value.c3); break;
            case MAT_PROP_COLOR4: material_set_color4(r, h, p.name, &p.value.c4); break;
            case MAT_PROP_UINT: material_set_uint(r, h, p.name, p.value.u); break;
            default: break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The frame step and the asset-backed lists

// Records are large (most of their bytes are property entries) and mostly cold by the time they
// are interned, so the interning fetches the lines it will read a few slots ahead: for the hash,
// the pipelines, data range and bindings and the sharing state; for a comparison, the head
// (pipeline and the used property entries) and the srv slots and texture table; for a record
// moved into a released one's place, the bytes move_record copies.
static void prefetch_bytes(const void* base, u64 from, u64 to) {
    const uintptr_t end = (uintptr_t)base + to;
    // The start is rounded down to a 64-byte line, and one prefetch is issued per line up to `to`.
    for (uintptr_t at = ((uintptr_t)base + from) & ~(uintptr_t)63; at < end; at += 64) __builtin_prefetch((const void*)at);
}

static void prefetch_for_hash(const RendererMaterial* rec) {
    // The ranges are the pipelines and data view, the external-buffer count and binding id, and
    // the sharing state through the record's end.
    prefetch_bytes(rec, offsetof(RendererMaterial, pipeline_index), offsetof(RendererMaterial, ext_bufs));
    prefetch_bytes(rec, offsetof(RendererMaterial, ext_buf_count), offsetof(RendererMaterial, ext_binding_id));
    prefetch_bytes(rec, offsetof(RendererMaterial, share_count), sizeof(RendererMaterial));
}

static u64 record_head_bytes(const RendererMaterial* rec) {
    // At most the first four property entries count as the head.
    const u32 used = rec->mat.properties.count < 4 ? rec->mat.properties.count : 4;  // the first few
    return offsetof(RendererMaterial, mat.properties.items) + used * sizeof(MaterialProperty);
}

static void prefetch_for_compare(const RendererMaterial* rec) {
    prefetch_bytes(rec, 0, record_head_bytes(rec));
    prefetch_bytes(rec, offsetof(RendererMaterial, mat.srv_slots), offsetof(RendererMaterial, pipeline_index));
    prefetch_bytes(rec, offsetof(RendererMaterial, tex_mat_prop), offsetof(RendererMaterial, skips_depth_prepass));
}

static void prefetch_for_move(const RendererMaterial* rec) {
    prefetch_bytes(rec, 0, record_head_bytes(rec));
    prefetch_bytes(rec, offsetof(RendererMaterial, mat.srv_slots), sizeof(RendererMaterial));
}

enum : u32 {
    MATERIAL_INTERN_BATCH = 256,  // slots taken off the update list before they are interned
    MATERIAL_INTERN_AHEAD = 8,    // how far ahead the lines of later slots are fetched
    MATERIAL_HASH_AHEAD = 16,     // the same for the hashes, whose steps are short: further ahead
};

// Interns a batch of slots in order. Hashing first, for the whole batch, lets each record's lines
// and data words be fetched a few slots ahead; the probes then fetch their map entries ahead the
// same way, and halfway there look at the entries: a record of the same hash is most likely
// equal, so both records' compared lines are fetched too. Interning never changes the content of
// another slot's record (it may move it, which the hash does not see), so the hashes stay valid
// through the batch.
static void intern_batch(RendererState* r, RendererMaterialSlot** slots, u32 n) {
    RendererMaterialState* m = ms(r);
    u32 hashes[MATERIAL_INTERN_BATCH];
    const u32* base = (const u32*)gpu_staged_buffer_mapped_ptr(r->material_buffer);
    for (u32 k = 0; k < n && k < MATERIAL_HASH_AHEAD; ++k)
        if (const RendererMaterial* rec = record_of(r, slots[k])) prefetch_for_hash(rec);
    for (u32 k = 0; k < n; ++k) {
        if (k + MATERIAL_HASH_AHEAD < n)
            if (const RendererMaterial* later = record_of(r, slots[k + MATERIAL_HASH_AHEAD])) prefetch_for_hash(later);
        if (k + MATERIAL_HASH_AHEAD / 2 < n) {
            const RendererMaterial* next = record_of(r, slots[k + MATERIAL_HASH_AHEAD / 2]);
            if (next && next->buffer_view.count && base) __builtin_prefetch(base + next->buffer_view.first);
        }
        const RendererMaterial* rec = record_of(r, slots[k]);
        // Records that are already mapped or shared get hash 0; intern_slot_hashed skips them
        // either way.
        hashes[k] = rec && !rec->in_map && rec->share_count <= 1 ? renderer_material_content_hash(r, rec) : 0;
    }
    // Slots of the batch that share a hash will be compared with each other: mark them (a small
    // table of first holders by hash, twice the batch).
    u8 compared[MATERIAL_INTERN_BATCH] = {};
    // A table of 512 u16 entries, with 0xFFFF meaning empty; a batch of at most 256 never fills
    // it, so every probe ends. For example, hashes 5 and 517 share home 5, so the second probes on
    // to 6.
    u16 first_of[2 * MATERIAL_INTERN_BATCH];
    memset(first_of, 0xFF, sizeof first_of);
    for (u32 k = 0; k < n; ++k) {
        for (u32 i = hashes[k] & (2 * MATERIAL_INTERN_BATCH - 1);; i = (i + 1) & (2 * MATERIAL_INTERN_BATCH - 1)) {
            if (first_of[i] == 0xFFFF) {
                first_of[i] = (u16)k;
                break;
            }
            // An equal hash marks both the first holder and this slot.
            if (hashes[first_of[i]] == hashes[k]) {
                compared[first_of[i]] = compared[k] = 1;
                break;
            }
        }
    }
    const u32 mask = m->map_capacity - 1;
    // The map entries of the first slots are fetched before the loop.
    for (u32 k = 0; k < n && k < MATERIAL_INTERN_AHEAD; ++k) __builtin_prefetch(&m->map[hashes[k] & mask]);
    for (u32 k = 0; k < n; ++k) {
        if (k + MATERIAL_INTERN_AHEAD < n) __builtin_prefetch(&m->map[hashes[k + MATERIAL_INTERN_AHEAD] & mask]);
        if (k + MATERIAL_INTERN_AHEAD / 2 < n) {
            // A record of the same hash (in the map already, or in this batch) is most likely
            // equal: both records' compared lines will be read.
            const u32 j = k + MATERIAL_INTERN_AHEAD / 2, hash = hashes[j];
            b32 compare = compared[j];
            for (u32 i = hash & mask; m->map[i].index != MATERIAL_NONE; i = (i + 1) & mask) {
                // Only entries that name a position inside the live record count are prefetched.
                if (m->map[i].hash != hash || m->map[i].index >= m->records.count) continue;
                prefetch_for_compare(&m->records.records[m->map[i].index]);
                compare = 1;
                break;
            }
            if (compare)
                if (const RendererMaterial* own = record_of(r, slots[j])) prefetch_for_compare(own);
        }
        // A record that an interning releases is filled with the last record, whose map entry is
        // then renamed: fetch the record that will be last a few releases from now, and the map
        // entry of the one that comes sooner.
        const u32 live = m->records.count;
        // Two records ahead, the last record is the one a release would move, so its bytes are
        // fetched; one ahead, its map entry.
        if (live > 3) prefetch_for_move(&m->records.records[live - 3]);
        if (live > 2) {
            const RendererMaterial* soon = &m->records.records[live - 2];
            if (soon->in_map) __builtin_prefetch(&m->map[soon->content_hash & mask]);
        }
        // Slots are interned in the order they were taken off the list.
        intern_slot_hashed(r, slots[k], hashes[k]);
    }
}

void renderer_update_materials(RendererState* r) {
    RendererMaterialState* m = ms(r);
    // `c` is the frame number before the increment. Slots touched during frame `c` stay queued for
    // a later call.
    u32 c = m->frame++;
    RendererMaterialSlot* batch[MATERIAL_INTERN_BATCH];
    u32 i = 0;
    while (i < m->update_count) {
        // Take up to a batch of slots off the list, in the order of the list walk (the list's last
        // entry fills each gap), then intern them; interning never touches the list.
        u32 n = 0;
        while (i < m->update_count && n < MATERIAL_INTERN_BATCH) {
            RendererMaterialHandle h = m->update_list[i];
            RendererMaterialSlot* s = renderer_material_slot(r, h);
            if (s && s->touched_frame == c) {
                ++i;
                continue;
            }
            // After a removal `i` does not advance, because the list's last entry now fills
            // position `i`. An entry whose slot is gone is simply dropped.
            list_remove(r, m->update_list, &m->update_count, i, 0);
            if (!s) continue;
            s->update_queue_index = MATERIAL_NONE;
            batch[n++] = s;
        }
        intern_batch(r, batch, n);
    }
}

void renderer_material_queue_update(RendererState* r, RendererMaterialHandle h, u64 asset, u32 version) {
    RendererMaterialState* m = ms(r);
    RendererMaterialSlot* s = renderer_material_slot(r, h);
    if (!s) return;
    s->source_asset = asset;
    s->source_version = version;
    // Detached clones, and assets whose handle has zero upper 32 bits, are not tracked and leave
    // the asset list.
    if (s->detached || (asset >> 32) == 0) {
        if (s->asset_queue_index != MATERIAL_NONE) {
            list_remove(r, m->asset_list, &m->asset_count, s->asset_queue_index, 1);
            s->asset_queue_index = MATERIAL_NONE;
        }
        return;
    }
    // A slot is queued at most once.
    if (s->asset_queue_index != MATERIAL_NONE) return;
    s->asset_queue_index = m->asset_count;
    m->asset_list[m->asset_count++] = h;
}

void renderer_refresh_material_assets(RendererState* r, AssetSystem* assets) {
    if (!assets) return;
    RendererMaterialState* m = ms(r);
    for (u32 i = 0; i < m->asset_count; ++i) {
        RendererMaterialHandle h = m->asset_list[i];
        RendererMaterialSlot* s = renderer_material_slot(r, h);
        if (!s) continue;
        u32 version = asset_get_version(assets, s->source_asset);
        // An unchanged version means nothing to do.
        if (version == s->source_version) continue;
        const MaterialBlobAsset* blob = (const MaterialBlobAsset*)asset_get_blob(assets, s->source_asset);
        // The version is saved only when applying succeeds, so a failure is retried on the next
        // call. The slot is looked up again after the apply.
        if (blob && renderer_material_apply_asset_properties(r, h, assets, blob)) {
            s = renderer_material_slot(r, h);
            if (s) s->source_version = version;
        }
    }
}

void renderer_material_asset_set(RendererState* r, u64 asset, RendererMaterialHandle h) {
    DynArray* t = &ms(r)->asset_table;
    // The first mapping of an asset wins, and later ones are ignored.
    for (u32 i = 0; i < t->count; ++i)
        if (DYN_ARRAY_AT(RendererMaterialAssetEntry, t, i)->asset == asset) return;
    RendererMaterialAssetEntry e = {asset, h};
    dyn_array_append(t, &e, sizeof e);
}

RendererMaterialHandle renderer_material_for_asset(RendererState* r, u64 asset) {
    DynArray* t = &ms(r)->asset_table;
    for (u32 i = 0; i < t->count; ++i) {
        const RendererMaterialAssetEntry* e = DYN_ARRAY_AT(RendererMaterialAssetEntry, t, i);
        if (e->asset == asset) return e->material;
    }
    // 0 means no material is mapped to the asset.
    return 0;
}

void renderer_on_material_asset_unload(AssetSystem*, u64 asset, void* user) {
    RendererState* r = (RendererState*)user;
    DynArray* t = &ms(r)->asset_table;
    for (u32 i = 0; i < t->count; ++i) {
        RendererMaterialAssetEntry* e = DYN_ARRAY_AT(RendererMaterialAssetEntry, t, i);
        if (e->asset != asset) continue;
        // One reference is released, and the entry is swap-removed with the table's last entry.
        renderer_release_material(r, e->material);
        *e = *DYN_ARRAY_AT(RendererMaterialAssetEntry, t, t->count - 1);
        t->count--;
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Reflection: the editor's property rows and the tools read materials through these.

static const EnumValue MaterialPropertyType_values[] = {
    REFLECT_ENUM_VALUE(MAT_PROP_FLOAT),   REFLECT_ENUM_VALUE(MAT_PROP_VEC2),    REFLECT_ENUM_VALUE(MAT_PROP_VEC3),
    REFLECT_ENUM_VALUE(MAT_PROP_VEC4),    REFLECT_ENUM_VALUE(MAT_PROP_MAT4),    REFLECT_ENUM_VALUE(MAT_PROP_TEXTURE),
    REFLECT_ENUM_VALUE(MAT_PROP_COLOR3),  REFLECT_ENUM_VALUE(MAT_PROP_COLOR4),  REFLECT_ENUM_VALUE(MAT_PROP_RENDER_TARGET),
    REFLECT_ENUM_VALUE(MAT_PROP_UINT),
};
REFLECT_ENUM_DESC(MaterialPropertyType, MaterialPropertyType_values);

static const EnumValue MaterialPropertySemantic_values[] = {
    REFLECT_ENUM_VALUE(MAT_SEMANTIC_NONE),         REFLECT_ENUM_VALUE(MAT_SEMANTIC_ALBEDO),
    REFLECT_ENUM_VALUE(MAT_SEMANTIC_NORMAL),       REFLECT_ENUM_VALUE(MAT_SEMANTIC_MODEL_MATRIX),
    REFLECT_ENUM_VALUE(MAT_SEMANTIC_VIEW_MATRIX),  REFLECT_ENUM_VALUE(MAT_SEMANTIC_PROJ_MATRIX),
    REFLECT_ENUM_VALUE(MAT_SEMANTIC_VIEW_PROJ),    REFLECT_ENUM_VALUE(MAT_SEMANTIC_CAMERA_POS),
    REFLECT_ENUM_VALUE(MAT_SEMANTIC_TIME),         REFLECT_ENUM_VALUE(MAT_SEMANTIC_PREV_MODEL),
    REFLECT_ENUM_VALUE(MAT_SEMANTIC_PREV_VIEW_PROJ), REFLECT_ENUM_VALUE(MAT_SEMANTIC_LIGHTS),
    REFLECT_ENUM_VALUE(MAT_SEMANTIC_SHADOWS),      REFLECT_ENUM_VALUE(MAT_SEMANTIC_CLUSTER_PARAMS),
    REFLECT_ENUM_VALUE(MAT_SEMANTIC_SHADOW_MAP),
};
REFLECT_ENUM_DESC(MaterialPropertySemantic, MaterialPropertySemantic_values);

static const EnumValue MaterialSrvSemantic_values[] = {
    REFLECT_ENUM_VALUE(MAT_SRV_NONE),            REFLECT_ENUM_VALUE(MAT_SRV_VERTEX_DATA),
    REFLECT_ENUM_VALUE(MAT_SRV_DRAW_DATA),       REFLECT_ENUM_VALUE(MAT_SRV_INSTANCE_INDICES),
    REFLECT_ENUM_VALUE(MAT_SRV_INSTANCE_MODELS), REFLECT_ENUM_VALUE(MAT_SRV_TRANSFORMS),
    REFLECT_ENUM_VALUE(MAT_SRV_BONE_DATA),       REFLECT_ENUM_VALUE(MAT_SRV_BONE_OFFSET_DATA),
    REFLECT_ENUM_VALUE(MAT_SRV_BS_DATA),         REFLECT_ENUM_VALUE(MAT_SRV_BS_WEIGHTS),
    REFLECT_ENUM_VALUE(MAT_SRV_CLUSTER_CELLS),   REFLECT_ENUM_VALUE(MAT_SRV_LIGHT_INDICES),
    REFLECT_ENUM_VALUE(MAT_SRV_MATERIAL_DATA),   REFLECT_ENUM_VALUE(MAT_SRV_SHADOW_MAP),
    REFLECT_ENUM_VALUE(MAT_SRV_EXTERNAL),        REFLECT_ENUM_VALUE(MAT_SRV_SHADOW_INDICES),
    REFLECT_ENUM_VALUE(MAT_SRV_INSTANCE_MODELS_PACKED), REFLECT_ENUM_VALUE(MAT_SRV_INSTANCE_MODELS_PREV),
    REFLECT_ENUM_VALUE(MAT_SRV_INSTANCE_MODELS_PACKED_PREV), REFLECT_ENUM_VALUE(MAT_SRV_BONE_DATA_PREV),
    REFLECT_ENUM_VALUE(MAT_SRV_BS_WEIGHTS_PREV),
};
REFLECT_ENUM_DESC(MaterialSrvSemantic, MaterialSrvSemantic_values);

static const EnumValue MaterialUbSemantic_values[] = {
    REFLECT_ENUM_VALUE(MAT_UB_NONE),        REFLECT_ENUM_VALUE(MAT_UB_SCENE), REFLECT_ENUM_VALUE(MAT_UB_SHADOW_PASS),
    REFLECT_ENUM_VALUE(MAT_UB_DRAW_PARAMS), REFLECT_ENUM_VALUE(MAT_UB_FINAL), REFLECT_ENUM_VALUE(MAT_UB_NAMED),
    REFLECT_ENUM_VALUE(MAT_UB_LIGHTING),
};
REFLECT_ENUM_DESC(MaterialUbSemantic, MaterialUbSemantic_values);

static const EnumValue MaterialTextureSemantic_values[] = {
    REFLECT_ENUM_VALUE(MAT_TEX_NONE),          REFLECT_ENUM_VALUE(MAT_TEX_SCENE_COLOR),   REFLECT_ENUM_VALUE(MAT_TEX_SCENE_DEPTH),
    REFLECT_ENUM_VALUE(MAT_TEX_FINAL_COLOR),   REFLECT_ENUM_VALUE(MAT_TEX_FINAL_GRADE_LUT), REFLECT_ENUM_VALUE(MAT_TEX_FINAL_DEPTH),
    REFLECT_ENUM_VALUE(MAT_TEX_FINAL_VELOCITY), REFLECT_ENUM_VALUE(MAT_TEX_FINAL_CANVAS),
};
REFLECT_ENUM_DESC(MaterialTextureSemantic, MaterialTextureSemantic_values);

// Reflects a fixed u32 array whose elements are read through the enum description E_enum.
#define REFLECT_ENUM_ARRAY(T, m, E) reflect_with_enum(REFLECT_FIXED_ARRAY(T, m, u32, FIELD_KIND_ENUM), &E##_enum)

static const FieldDesc ColorF32_fields[] = {
    REFLECT_FIELD(ColorF32, r, FIELD_KIND_F32), REFLECT_FIELD(ColorF32, g, FIELD_KIND_F32),
    REFLECT_FIELD(ColorF32, b, FIELD_KIND_F32), REFLECT_FIELD(ColorF32, a, FIELD_KIND_F32),
};
REFLECT_TYPE(ColorF32, ColorF32_fields);

static const FieldDesc MaterialTextureRef_fields[] = {
    REFLECT_FIELD(MaterialTextureRef, texture, FIELD_KIND_HANDLE),
    REFLECT_FILE_REF(MaterialTextureRef, asset),
};
REFLECT_TYPE(MaterialTextureRef, MaterialTextureRef_fields);

static const FieldDesc MaterialPropertyDesc_fields[] = {
    REFLECT_CSTRING(MaterialPropertyDesc, name),
    REFLECT_ENUM(MaterialPropertyDesc, type, MaterialPropertyType),
    REFLECT_ENUM(MaterialPropertyDesc, semantic, MaterialPropertySemantic),
    REFLECT_FIELD(MaterialPropertyDesc, binding, FIELD_KIND_U8),
    REFLECT_FIELD(MaterialPropertyDesc, offset, FIELD_KIND_U16),
    REFLECT_FIELD(MaterialPropertyDesc, per_pass, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialPropertyDesc, default_texture, FIELD_KIND_U8),
    REFLECT_FIELD(MaterialPropertyDesc, array_count, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialPropertyDesc, texture_kind, FIELD_KIND_U8),
};
// Marked not portable because the pointer-sized name field changes the layout between targets.
REFLECT_TYPE_NOT_PORTABLE(MaterialPropertyDesc, MaterialPropertyDesc_fields, "name: pointer (8 bytes on 64-bit, 4 on wasm32)");

static const FieldDesc MaterialTextureDesc_fields[] = {
    REFLECT_CSTRING(MaterialTextureDesc, name),
    REFLECT_FIELD(MaterialTextureDesc, index, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialTextureDesc, nearest_filter, FIELD_KIND_B32),
    REFLECT_ENUM(MaterialTextureDesc, semantic, MaterialTextureSemantic),
};
REFLECT_TYPE_NOT_PORTABLE(MaterialTextureDesc, MaterialTextureDesc_fields, "name: pointer (8 bytes on 64-bit, 4 on wasm32)");

static const FieldDesc MaterialDesc_fields[] = {
    REFLECT_STRUCT(MaterialDesc, pipeline, GpuPipelineDesc),
    REFLECT_FIELD(MaterialDesc, variant_hash, FIELD_KIND_U64),
    REFLECT_FIELD(MaterialDesc, is_transparent, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialDesc, is_cutout, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialDesc, alpha_to_coverage, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialDesc, skips_depth_prepass, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialDesc, is_gbuffer, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialDesc, is_taau, FIELD_KIND_B32),
    REFLECT_ENUM_ARRAY(MaterialDesc, srv_semantics, MaterialSrvSemantic),
    REFLECT_ENUM_ARRAY(MaterialDesc, ub_semantics, MaterialUbSemantic),
    REFLECT_FIELD(MaterialDesc, material_data_size, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(MaterialDesc, properties, MaterialPropertyDesc, FIELD_KIND_STRUCT),
    REFLECT_COUNTED_ARRAY(MaterialDesc, textures, MaterialTextureDesc, FIELD_KIND_STRUCT),
};
REFLECT_TYPE_NOT_PORTABLE(MaterialDesc, MaterialDesc_fields, "pipeline, properties, textures: pointers (8 bytes on 64-bit, 4 on wasm32)");

static const UnionVariant MaterialPropertyValue_variants[] = {
    {"f", FIELD_KIND_F32, 4, nullptr, 0},
    {"v2", FIELD_KIND_VEC2, 8, nullptr, 1},
    {"v3", FIELD_KIND_VEC3, 12, nullptr, 2},
    {"v4", FIELD_KIND_VEC4, 16, nullptr, 3},
    {"m4", FIELD_KIND_MAT4, 64, nullptr, 4},
    {"tex", FIELD_KIND_STRUCT, (u32)sizeof(MaterialTextureRef), &MaterialTextureRef_type, 5},
    {"c3", FIELD_KIND_STRUCT, (u32)sizeof(ColorF32), &ColorF32_type, 6},
    {"c4", FIELD_KIND_STRUCT, (u32)sizeof(ColorF32), &ColorF32_type, 7},
    {"rt", FIELD_KIND_UNKNOWN, 8, nullptr, 8},
    {"u", FIELD_KIND_U32, 4, nullptr, 9},
};
// 64 is the union's reflected size, the same size the MaterialProperty field declares below.
static const UnionDesc MaterialPropertyValue_union = {(u32)KX_ARRAY_COUNT(MaterialPropertyValue_variants), MaterialPropertyValue_variants,
                                                      64};

static const FieldDesc MaterialProperty_fields[] = {
    REFLECT_CSTRING(MaterialProperty, name),
    REFLECT_FIELD(MaterialProperty, name_hash, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialProperty, binding, FIELD_KIND_U8),
    REFLECT_FIELD(MaterialProperty, offset, FIELD_KIND_U16),
    REFLECT_ENUM(MaterialProperty, semantic, MaterialPropertySemantic),
    REFLECT_FIELD(MaterialProperty, per_pass, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialProperty, default_texture, FIELD_KIND_U8),
    REFLECT_FIELD(MaterialProperty, texture_kind, FIELD_KIND_U8),
    REFLECT_FIELD(MaterialProperty, array_count, FIELD_KIND_U32),
    REFLECT_ENUM(MaterialProperty, type, MaterialPropertyType),
    reflect_union(reflect_field("", FIELD_KIND_UNION, (u32)offsetof(MaterialProperty, value), 64), &MaterialPropertyValue_union, 9),
};
REFLECT_TYPE_NOT_PORTABLE(MaterialProperty, MaterialProperty_fields, "name: pointer (8 bytes on 64-bit, 4 on wasm32)");

static const FieldDesc Material_fields[] = {
    REFLECT_FIELD(Material, pipeline, FIELD_KIND_HANDLE),
    REFLECT_COUNTED_ARRAY(Material, properties, MaterialProperty, FIELD_KIND_STRUCT),
    REFLECT_ENUM_ARRAY(Material, srv_slots, MaterialSrvSemantic),
    REFLECT_FIELD(Material, srv_slot_count, FIELD_KIND_U32),
};
REFLECT_TYPE_NOT_PORTABLE(Material, Material_fields, "properties: pointers (8 bytes on 64-bit, 4 on wasm32)");

static const FieldDesc MaterialBufferView_fields[] = {
    REFLECT_FIELD(MaterialBufferView, first, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialBufferView, count, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialBufferView, token, FIELD_KIND_U32),
};
REFLECT_TYPE(MaterialBufferView, MaterialBufferView_fields);

static const FieldDesc MaterialExtBuffer_fields[] = {
    REFLECT_FIELD(MaterialExtBuffer, name_hash, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialExtBuffer, buffer, FIELD_KIND_HANDLE),
};
REFLECT_TYPE(MaterialExtBuffer, MaterialExtBuffer_fields);

static const FieldDesc RendererMaterial_fields[] = {
    REFLECT_STRUCT(RendererMaterial, mat, Material),
    REFLECT_FIELD(RendererMaterial, pipeline_index, FIELD_KIND_U32),
    REFLECT_FIELD(RendererMaterial, shadow_pipeline_index, FIELD_KIND_U32),
    REFLECT_FIXED_ARRAY(RendererMaterial, extra_pipeline, u32, FIELD_KIND_U32),
    REFLECT_FIXED_ARRAY(RendererMaterial, extra_order, i32, FIELD_KIND_I32),
    REFLECT_FIELD(RendererMaterial, extra_pass_count, FIELD_KIND_U32),
    REFLECT_STRUCT(RendererMaterial, buffer_view, MaterialBufferView),
    REFLECT_FIXED_ARRAY(RendererMaterial, ext_bufs, MaterialExtBuffer, FIELD_KIND_STRUCT),
    REFLECT_FIELD(RendererMaterial, ext_buf_count, FIELD_KIND_U32),
    REFLECT_FIELD(RendererMaterial, binding_id, FIELD_KIND_U64),
    REFLECT_FIELD(RendererMaterial, ext_binding_id, FIELD_KIND_U64),
    REFLECT_FIXED_ARRAY(RendererMaterial, tex_mat_prop, u32, FIELD_KIND_U32),
    REFLECT_FIELD(RendererMaterial, skips_depth_prepass, FIELD_KIND_B32),
    REFLECT_FIELD(RendererMaterial, share_count, FIELD_KIND_U32),
    REFLECT_FIELD(RendererMaterial, content_hash, FIELD_KIND_U32),
    REFLECT_FIELD(RendererMaterial, in_map, FIELD_KIND_B32),
};
REFLECT_TYPE_NOT_PORTABLE(RendererMaterial, RendererMaterial_fields, "mat: pointers (8 bytes on 64-bit, 4 on wasm32)");

// Cooked records. A property's value is 24 bytes whose arm its `type` selects: a matrix does not
// fit (the renderer skips it) and a render target has no cooked form, so both stay opaque; a
// texture is a reference to a TextureBlobAsset that may lie at 4-byte alignment. The handles the
// asset system fills in at load are plain numbers in the record but never part of the text: a
// source names assets by path.
static const UnionVariant MaterialPropertyBlobValue_variants[] = {
    {"f", FIELD_KIND_F32, 4, nullptr, 0},
    {"v2", FIELD_KIND_VEC2, 8, nullptr, 1},
    {"v3", FIELD_KIND_VEC3, 12, nullptr, 2},
    {"v4", FIELD_KIND_VEC4, 16, nullptr, 3},
    {"m4", FIELD_KIND_UNKNOWN, 24, nullptr, 4},
    {"tex", FIELD_KIND_ASSET_REF, (u32)sizeof(BlobAssetRef), &TextureBlobAsset_type, 5},
    {"c3", FIELD_KIND_STRUCT, (u32)sizeof(ColorF32), &ColorF32_type, 6},
    {"c4", FIELD_KIND_STRUCT, (u32)sizeof(ColorF32), &ColorF32_type, 7},
    {"rt", FIELD_KIND_UNKNOWN, 24, nullptr, 8},
    {"u", FIELD_KIND_U32, 4, nullptr, 9},
};
// 24 is the cooked value's size; variants wider than it stay opaque as described above.
static const UnionDesc MaterialPropertyBlobValue_union = {(u32)KX_ARRAY_COUNT(MaterialPropertyBlobValue_variants),
                                                          MaterialPropertyBlobValue_variants, 24};

static const FieldDesc MaterialPropertyBlob_fields[] = {
    REFLECT_BLOB_STRING(MaterialPropertyBlob, name),
    REFLECT_ENUM(MaterialPropertyBlob, type, MaterialPropertyType),
    REFLECT_UNION(MaterialPropertyBlob, value, MaterialPropertyBlobValue, 1),
};
REFLECT_TYPE(MaterialPropertyBlob, MaterialPropertyBlob_fields);

// Handles filled in at load are reflected as a u64 or as raw bytes but never saved.
// MaterialPassBlob's handle fields are byte arrays, which material_finish writes with
// blob_store_u64.
#define REFLECT_LOAD_HANDLE(T, m) reflect_no_save(REFLECT_FIELD(T, m, FIELD_KIND_U64))
#define REFLECT_LOAD_HANDLE_IMAGE(T, m) reflect_no_save(REFLECT_FIXED_ARRAY(T, m, u8, FIELD_KIND_U8))

static const FieldDesc MaterialPassBlob_fields[] = {
    REFLECT_BLOB_STRING(MaterialPassBlob, source),
    REFLECT_FIELD(MaterialPassBlob, phase, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialPassBlob, order, FIELD_KIND_I32),
    REFLECT_FIELD(MaterialPassBlob, state_mask, FIELD_KIND_U32),
    REFLECT_ENUM(MaterialPassBlob, cull_mode, GpuCullMode),
    REFLECT_ENUM(MaterialPassBlob, depth_compare, GpuCompareFunc),
    REFLECT_FIELD(MaterialPassBlob, depth_write, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialPassBlob, depth_bias, FIELD_KIND_F32),
    REFLECT_FIELD(MaterialPassBlob, slope_scaled_depth_bias, FIELD_KIND_F32),
    REFLECT_STRUCT(MaterialPassBlob, blend, GpuBlendState),
    REFLECT_LOAD_HANDLE_IMAGE(MaterialPassBlob, material_shader_handle),
    REFLECT_LOAD_HANDLE_IMAGE(MaterialPassBlob, variant_handle),
    REFLECT_BLOB_ARRAY(MaterialPassBlob, keywords, MaterialKeywordBlob, FIELD_KIND_STRUCT),
};
// Each pass carries its own keywords and handle bytes, read by the listing and finish hooks in
// pass order.
REFLECT_TYPE(MaterialPassBlob, MaterialPassBlob_fields);

static const FieldDesc MaterialBlobAsset_fields[] = {
    REFLECT_BLOB_HEADER(MaterialBlobAsset, header),
    REFLECT_FILE_REF(MaterialBlobAsset, shader_source),
    REFLECT_LOAD_HANDLE(MaterialBlobAsset, material_shader_handle),
    REFLECT_LOAD_HANDLE(MaterialBlobAsset, variant_handle),
    REFLECT_FIELD(MaterialBlobAsset, depth_test, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialBlobAsset, depth_write, FIELD_KIND_B32),
    REFLECT_ENUM(MaterialBlobAsset, depth_compare, GpuCompareFunc),
    REFLECT_ENUM(MaterialBlobAsset, cull_mode, GpuCullMode),
    REFLECT_FIELD(MaterialBlobAsset, is_transparent, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialBlobAsset, alpha_cutoff, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialBlobAsset, alpha_to_coverage, FIELD_KIND_B32),
    REFLECT_STRUCT(MaterialBlobAsset, blend, GpuBlendState),
    REFLECT_FIELD(MaterialBlobAsset, depth_bias, FIELD_KIND_F32),
    REFLECT_FIELD(MaterialBlobAsset, slope_scaled_depth_bias, FIELD_KIND_F32),
    REFLECT_BLOB_ARRAY(MaterialBlobAsset, properties, MaterialPropertyBlob, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(MaterialBlobAsset, keywords, MaterialKeywordBlob, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(MaterialBlobAsset, passes, MaterialPassBlob, FIELD_KIND_STRUCT),
};
// The properties, keywords and passes arrays here are the ones material_blob_ok checks before any
// hook follows them.
REFLECT_TYPE(MaterialBlobAsset, MaterialBlobAsset_fields);

static const FieldDesc TextureBlobAsset_fields[] = {
    REFLECT_BLOB_HEADER(TextureBlobAsset, header),
    REFLECT_FILE_REF(TextureBlobAsset, image),
    REFLECT_FIELD(TextureBlobAsset, format, FIELD_KIND_U32),
    REFLECT_FIELD(TextureBlobAsset, width, FIELD_KIND_U32),
    REFLECT_FIELD(TextureBlobAsset, height, FIELD_KIND_U32),
    REFLECT_FIELD(TextureBlobAsset, is_srgb, FIELD_KIND_B32),
};
REFLECT_TYPE(TextureBlobAsset, TextureBlobAsset_fields);
