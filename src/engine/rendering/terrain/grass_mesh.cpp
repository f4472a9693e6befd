/*
 * Builds and draws grass for terrain fields, one mesh kind at a time. Adding a kind (as a mesh, a
 * decoded submesh or two crossed billboard quads) packs its vertices into two words each and
 * creates the kind's vertex, index, instance, draw-argument and tile-stream objects; it may also
 * start an asynchronous albedo load. Each frame grass_kind_build_tiles fills a kind's tile stream
 * with per-tile instance counts from the field's visible tiles. grass_gpu_prepare then runs the
 * shared scatter compute pipeline once per kind to fill instances and indirect arguments, and
 * grass_draw issues one indexed-indirect draw per kind. grass_kind_update_material must have bound
 * the kind's buffers before a kind is drawn.
 */
#include "engine/rendering/terrain/grass_mesh.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/model_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_index_format.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/materials/renderer_material_ready.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/mesh_stream.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/terrain/grass_scatter_ref.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_asset.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

GpuTexture grass_make_default_density(void);  // grass_system.cpp

// The fields of a cooked texture the albedo load reads.
struct GrassTextureBlob {
    BlobAssetHeader header;
    BlobAssetRef image;
    u32 format;
    u32 width;
    u32 height;
    b32 is_srgb;
};
// The static_assert pins the two offsets the albedo callback relies on, 56 for the image reference
// and 92 for is_srgb, so a change to BlobAssetHeader's size fails to compile instead of misreading
// blobs.
static_assert(offsetof(GrassTextureBlob, image) == 56 && offsetof(GrassTextureBlob, is_srgb) == 92, "cooked texture layout");

// Converts a float to a half by truncating the mantissa, without rounding. NaN becomes a quiet
// half NaN; exponents of 112 or less, which covers zeros and values too small for a normal half,
// become signed zero; exponents of 143 or more, including infinity, become signed infinity. For
// example, 1.0f has exponent 127, which gives (127-112)<<10 = 0x3C00.
u16 grass_half(f32 value) {
    u32 bits;
    memcpy(&bits, &value, 4);
    const u32 sign = (bits >> 31) << 15, exponent = (bits >> 23) & 0xFF, mantissa = bits & 0x7FFFFF;
    if (exponent == 0xFF && mantissa != 0) return (u16)(sign | 0x7E00);
    if (exponent <= 112) return (u16)sign;
    if (exponent >= 143) return (u16)(sign | 0x7C00);
    return (u16)(sign | (exponent - 112) << 10 | mantissa >> 13);
}

// Maps p into 0..1023 within [lo, lo+extent]. NaN passes the clamp unchanged, because comparisons
// with NaN are false, so the later self-comparison turns it into 0. The midpoint gives
// floor(511.5+0.5) = 512.
static u32 grass_quantise(f32 p, f32 lo, f32 extent) {
    f32 t = (p - lo) / extent;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    if (t != t) t = 0.0f;
    return (u32)floorf(t * 1023.0f + 0.5f);
}

// Places x in bits 0-9, y in bits 10-19 and z in bits 20-29, leaving the top two bits zero.
u32 grass_pack_position(v3 p, v3 pos_min, v3 pos_extent) {
    return grass_quantise(p.x, pos_min.x, pos_extent.x) | grass_quantise(p.y, pos_min.y, pos_extent.y) << 10 |
           grass_quantise(p.z, pos_min.z, pos_extent.z) << 20;
}

// Keeps each axis at 1e-6 or more, so grass_quantise never divides by a zero extent for a flat
// mesh.
static v3 grass_clamp_extent(v3 e) {
    const f32 lo = 1e-6f;
    return v3{e.x < lo ? lo : e.x, e.y < lo ? lo : e.y, e.z < lo ? lo : e.z};
}

// Does nothing once the table exists. A nonzero capacity that fits within
// GRASS_KIND_TABLE_SMALL_BYTES comes from the system allocator. A zero capacity becomes
// GRASS_KIND_DEFAULT_CAPACITY and, like any large one, gets its own arena. grass_mesh_kinds_free
// tells the two apart by mesh_kind_arena.
void grass_mesh_kinds_init(GrassSystem* s, GrassField* f) {
    if (f->mesh_kinds) return;
    u32 cap = f->desc.mesh_kind_capacity;
    const b32 small = cap != 0 && (u64)cap * GRASS_KIND_RECORD_SIZE <= GRASS_KIND_TABLE_SMALL_BYTES;
    if (cap == 0) cap = GRASS_KIND_DEFAULT_CAPACITY;
    const u64 bytes = (u64)cap * GRASS_KIND_RECORD_SIZE;
    if (small) {
        f->mesh_kinds = (GrassMeshKind*)allocator_alloc(&s->allocator, bytes, 16, 1);
    } else {
        f->mesh_kind_arena = arena_create(KX_MB(1), KX_KB(64));
        f->mesh_kinds = (GrassMeshKind*)arena_alloc(f->mesh_kind_arena, bytes, 16, 1);
    }
    f->mesh_kind_capacity = cap;
    f->mesh_kind_count = 0;
}

// The scatter program's stage: an empty "DXBC" container (64 bytes, its size at byte 24); the
// program itself runs where the device executes it (grass_scatter_ref.h on the stand-in).
static const u8 GRASS_SCATTER_DXBC[64] = {'D', 'X', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0,   0,   0,   0,   0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};

// The static compute description of "grass_mesh_scatter": "_Params" in slot 0, "tiles" read,
// "out_instances" and "draw_args" read-write, "density_tex" and "height_tex" sampled with
// "density_sampler"; 64 threads a group.
void grass_scatter_pipeline_desc(GpuComputePipelineDesc* c) {
    memset(c, 0, sizeof *c);
    c->name = "grass_mesh_scatter";
    c->cs_code = GRASS_SCATTER_DXBC;
    c->cs_code_len = sizeof GRASS_SCATTER_DXBC;
    c->uniform_blocks.count = 1;
    c->uniform_blocks.items[0] = {GPU_STAGE_COMPUTE, (u32)sizeof(GrassScatterParams), 0, 0, fnv1a32_cstr("_Params")};
    c->srv_buffers.count = 1;
    c->srv_buffers.items[0] = {GPU_STAGE_COMPUTE, 0, 1, 4, fnv1a32_cstr("tiles")};
    c->uav_buffers.count = 2;
    c->uav_buffers.items[0] = {GPU_STAGE_COMPUTE, 0, 0, GRASS_INSTANCE_SIZE, fnv1a32_cstr("out_instances")};
    c->uav_buffers.items[1] = {GPU_STAGE_COMPUTE, 1, 0, 4, fnv1a32_cstr("draw_args")};
    const char* textures[2] = {"density_tex", "height_tex"};
    c->texture_bindings.count = 2;
    for (u32 i = 0; i < 2; ++i) {
        GpuTextureBindingDesc* t = &c->texture_bindings.items[i];
        t->stage = GPU_STAGE_COMPUTE;
        t->texture_binding = i + 1;
        t->array_size = 1;
        t->bind_mode = GPU_TEX_BIND_SINGLE;
        t->name_hash = fnv1a32_cstr(textures[i]);
    }
    c->sampler_bindings.count = 1;
    c->sampler_bindings.items[0] = {GPU_STAGE_COMPUTE, GPU_SAMPLER_LINEAR_CLAMP, 0, 0};
    c->thread_group_x = 64;
    c->thread_group_y = 1;
    c->thread_group_z = 1;
}

// A texture of a dispatch as the scatter reference reads it; empty for a format it does not read.
static GrassScatterTexture grass_scatter_texture(const D3d12ShimTextureView* t) {
    GrassScatterTexture out = {};
    u32 channels = 0, bytes = 0;
    switch (t->format) {
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB: channels = 4, bytes = 1; break;
        case DXGI_FORMAT_R8_UNORM: channels = 1, bytes = 1; break;
        case DXGI_FORMAT_R16_UNORM: channels = 1, bytes = 2; break;
        default: return out;
    }
    // The reference reads tightly packed rows.
    if (!t->texels || t->row_pitch != (u64)t->width * channels * bytes) return out;
    out = GrassScatterTexture{t->texels, t->width, t->height, channels, bytes};
    return out;
}

// "grass_mesh_scatter" on the GPU stand-in: the reference program over the dispatch's "_Params",
// tile records, instance and draw-argument buffers and its two textures. A dispatch whose buffers
// cannot hold what its parameters claim is left alone.
static void grass_scatter_program(const D3d12ShimDispatch* d, void* user) {
    (void)user;
    // The binding counts checked here match grass_scatter_pipeline_desc: one constant block, one
    // read buffer, two write buffers and two textures.
    if (d->constant_count < 1 || d->read_count < 1 || d->write_count < 2 || d->texture_count < 2) return;
    const D3d12ShimBufferView constants = d->constants[0], tiles = d->reads[0], out = d->writes[0], args = d->writes[1];
    if (!constants.bytes || constants.size < sizeof(GrassScatterParams) || !tiles.bytes || !out.bytes || !args.bytes ||
        args.size < GRASS_DRAW_ARGS_SIZE)
        return;
    GrassScatterParams params;
    memcpy(&params, constants.bytes, sizeof params);
    // The tile-buffer size check uses the smaller of the dispatched group count and
    // params.tile_count.
    const u32 groups = d->groups[0] < params.tile_count ? d->groups[0] : params.tile_count;
    // The output check uses out_capacity from the parameters, so a capacity larger than the bound
    // instance buffer refuses the whole dispatch.
    if ((u64)groups * GRASS_TILE_RECORD_SIZE > tiles.size || (u64)params.out_capacity * GRASS_INSTANCE_SIZE > out.size) return;
    const GrassScatterTexture density = grass_scatter_texture(&d->textures[0]);
    const GrassScatterTexture height = grass_scatter_texture(&d->textures[1]);
    grass_scatter_ref(&params, tiles.bytes, out.bytes, (u32*)args.bytes, &density, &height, d->groups[0]);
}

// Runs once per system. Every kind-adding path calls it before touching the field, so the scatter
// pipeline and the default density texture exist before the first kind.
void grass_mesh_gpu_init(GrassSystem* s) {
    if (s->gpu_initialized) return;
    GpuComputePipelineDesc c;
    grass_scatter_pipeline_desc(&c);
    s->scatter_pipeline = gpu_make_compute_pipeline(&c);
    // The stand-in device runs the scatter program's reference on the dispatches it executes.
    const GpuComputePipelineRecord* record = gpu_compute_pipeline_record(s->scatter_pipeline);
    // Naming and registration happen only when the pipeline record carries a pipeline state. The
    // state is given the same name the program is registered under.
    if (record && record->pipeline_state) {
        d3d12_shim_name_pipeline(record->pipeline_state, "grass_mesh_scatter");
        d3d12_shim_register_program("grass_mesh_scatter", grass_scatter_program, nullptr);
    }
    s->default_density = grass_make_default_density();
    s->gpu_initialized = 1;
}

// Returns null when the field slot is out of range or empty, when the field's generation has
// changed since the reference was made, or when the kind index is no longer below the field's
// count.
static GrassMeshKind* grass_resolve(const GrassKindRef* ref) {
    GrassSystem* s = ref->system;
    if (ref->field_index >= s->field_count) return nullptr;
    GrassField* f = s->fields[ref->field_index];
    if (!f || f->generation != ref->field_generation || ref->kind_index >= f->mesh_kind_count) return nullptr;
    return &f->mesh_kinds[ref->kind_index];
}

// The albedo texture of a kind has loaded: make its GPU texture, unless the kind is gone.
void grass_kind_albedo_ready(const AssetReadyInfo* info) {
    GrassKindRef* ref = (GrassKindRef*)info->user;
    GrassSystem* s = ref->system;
    GrassMeshKind* kind = grass_resolve(ref);
    if (kind && kind->pending_load == ref) {
        kind->pending_load = nullptr;
        const GrassTextureBlob* tex = (const GrassTextureBlob*)info->blob;
        u32 size = 0;
        // Reads the image reference only when the blob is at least as large as GrassTextureBlob,
        // so a short blob is treated as having no data.
        const void* data = tex && info->size >= sizeof(GrassTextureBlob) ? asset_ref_data(kind->asset_system, &tex->image, &size) : nullptr;
        if (data && size) {
            GpuTextureDesc d = {};
            d.data = data;
            d.data_size = size;
            d.data_type = GPU_TEXTURE_DATA_ENCODED;
            d.srgb = tex->is_srgb;
            kind->albedo_texture = gpu_make_texture(&d);
        } else {
            LOG_ERROR("rendering", "grass_kind_albedo_ready: the albedo texture has no image data; the kind stays undrawn");
        }
    }
    allocator_free(&s->allocator, ref);
}

// Replaces unset properties with defaults. An alpha cutoff of 0 or less becomes 0.5. An all-zero
// colour becomes white. A zero maximum becomes 256 per tile, and a zero minimum becomes a quarter
// of the maximum (64). A minimum above the maximum is lowered to it. Scales default to 0.8 and
// 1.2, and the far distance defaults to 1e9.
static void grass_apply_defaults(GrassMeshKind* k, const GrassKindProps* p) {
    k->alpha_cutoff = p->alpha_cutoff > 0.0f ? p->alpha_cutoff : 0.5f;
    k->wind_response = p->wind_response;
    const b32 root_zero = p->root_color.x == 0.0f && p->root_color.y == 0.0f && p->root_color.z == 0.0f;
    const b32 tip_zero = p->tip_color.x == 0.0f && p->tip_color.y == 0.0f && p->tip_color.z == 0.0f;
    k->root_color = root_zero ? v3{1.0f, 1.0f, 1.0f} : p->root_color;
    k->tip_color = tip_zero ? v3{1.0f, 1.0f, 1.0f} : p->tip_color;
    k->instances_per_tile_max = p->instances_per_tile_max ? p->instances_per_tile_max : 256;
    u32 mn = p->instances_per_tile_min ? p->instances_per_tile_min : k->instances_per_tile_max / 4;
    k->instances_per_tile_min = mn < k->instances_per_tile_max ? mn : k->instances_per_tile_max;
    k->scale_min = p->scale_min > 0.0f ? p->scale_min : 0.8f;
    k->scale_max = p->scale_max > 0.0f ? p->scale_max : 1.2f;
    k->max_view_distance = p->max_view_distance > 0.0f ? p->max_view_distance : 1e9f;
    k->min_view_distance = p->min_view_distance;
    k->density_falloff = p->density_falloff > 0.0f ? p->density_falloff : 1.0f;
    k->density_map = p->density_map;
    k->density_channel = p->density_channel;
    k->density_min = p->density_min;
    k->density_max = p->density_max;
    k->clump_scale = p->clump_scale;
    k->clump_facing = p->clump_facing;
    k->clump_pull = p->clump_pull;
    k->clump_scale_var = p->clump_scale_var;
}

static b32 grass_has_albedo_path(const GrassKindProps* p) { return p->albedo_texture_path && p->albedo_texture_path[0]; }

// Steps shared by every way of adding a kind, from the table entry on.
static u32 grass_add_kind_packed(GrassSystem* s, u32 field_index, GrassField* f, AssetSystem* assets, const u32* packed,
                                 u32 vertex_count, const u16* indices, u32 index_count, v3 pos_min, v3 pos_extent,
                                 const GrassKindProps* props) {
    // The table never grows. Its capacity is fixed by grass_mesh_kinds_init, and GrassKindRef
    // records point at kinds by index.
    KX_ASSERTF(f->mesh_kind_count < f->mesh_kind_capacity, "assert triggered: mesh_kind_capacity too small (would realloc mesh_kinds)");
    const u32 index = f->mesh_kind_count++;
    GrassMeshKind* k = &f->mesh_kinds[index];
    memset(k, 0, sizeof *k);
    k->index_count = index_count;
    k->pos_min = pos_min;
    k->pos_extent = pos_extent;
    grass_apply_defaults(k, props);
    k->asset_system = assets;

    GpuBufferDesc vb = {};
    vb.type = GPU_BUFFER_STORAGE;
    vb.usage = GPU_BUFFER_USAGE_STATIC;
    // Each vertex is 8 bytes: the packed 10-bit position word, then two halves for u (low 16 bits)
    // and v (high 16 bits).
    vb.size = vertex_count * 8;
    vb.stride = 8;
    vb.data = packed;
    vb.label = "grass vertices";
    k->vertex_buffer = gpu_make_buffer(&vb);
    GpuBufferDesc ib = {};
    ib.type = GPU_BUFFER_INDEX;
    ib.usage = GPU_BUFFER_USAGE_STATIC;
    ib.size = index_count * 2;
    ib.stride = 2;
    ib.data = indices;
    ib.label = "grass indices";
    k->index_buffer = gpu_make_buffer(&ib);

    // Per-kind GPU objects: instances, draw arguments and the tile stream.
    const u32 tiles = f->visible_capacity;
    // Instance capacity is the per-tile maximum times the field's visible-tile capacity, capped at
    // GRASS_MAX_INSTANCES_PER_KIND. It falls back to 1024 only when the product is zero. For
    // example, 256 per tile and 400 tiles give 102400 if that is under the cap.
    u64 cap = (u64)k->instances_per_tile_max * tiles;
    if (cap > GRASS_MAX_INSTANCES_PER_KIND) cap = GRASS_MAX_INSTANCES_PER_KIND;
    if (cap == 0) cap = 1024;
    k->instance_capacity = (u32)cap;
    GpuBufferDesc inst = {};
    inst.type = GPU_BUFFER_STORAGE;
    inst.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    inst.size = k->instance_capacity * GRASS_INSTANCE_SIZE;
    inst.stride = GRASS_INSTANCE_SIZE;
    inst.label = "grass instances";
    k->instance_buffer = gpu_make_buffer(&inst);
    // In the indexed-indirect layout the first word is the index count and the second the instance
    // count. The instance count starts at zero, and grass_kind_scatter resets these words before
    // each dispatch.
    const u32 args[5] = {index_count, 0, 0, 0, 0};
    GpuBufferDesc da = {};
    da.type = GPU_BUFFER_STORAGE;
    da.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    da.size = GRASS_DRAW_ARGS_SIZE;
    da.stride = 4;
    da.data = args;
    da.label = "grass draw args";
    k->draw_args_buffer = gpu_make_buffer(&da);
    k->tile_capacity = tiles;
    GpuStreamBufferDesc sd = {};
    sd.type = GPU_BUFFER_STORAGE;
    sd.stride = GRASS_TILE_RECORD_SIZE;
    sd.capacity = tiles;
    sd.allocator = &s->allocator;
    sd.label = "grass tiles";
    gpu_stream_buffer_create(&k->tile_stream, &sd);

    k->far_lod = props->far_lod;
    k->material_asset = props->material;
    // The radius is the distance from the mesh origin to the farthest corner of its box. For
    // example, min (-0.4,0,-0.4) with extent (0.8,1.5,0.8) gives sqrt(0.16+2.25+0.16) ≈ 1.60.
    const f32 a = fmaxf(fabsf(pos_min.x), fabsf(pos_min.x + pos_extent.x));
    const f32 b = fmaxf(fabsf(pos_min.y), fabsf(pos_min.y + pos_extent.y));
    const f32 c = fmaxf(fabsf(pos_min.z), fabsf(pos_min.z + pos_extent.z));
    k->bound_radius = sqrtf(a * a + b * b + c * c);
    k->cull_margin = props->cull_margin > 0.0f ? props->cull_margin : 0.0f;

    // The reference records the field's generation and the kind's index, so grass_resolve can drop
    // a load that finishes after the field was replaced.
    if (grass_has_albedo_path(props) && assets) {
        GrassKindRef* ref = (GrassKindRef*)allocator_alloc(&s->allocator, sizeof(GrassKindRef), 16, 1);
        *ref = GrassKindRef{s, field_index, f->generation, index};
        k->pending_load = ref;
        AssetLoadDesc load = {props->albedo_texture_path, grass_kind_albedo_ready, nullptr, ref};
        // A refused path (logged by the asset system) leaves the kind without texture for good.
        if (!asset_load(assets, load) && k->pending_load == ref) {
            k->pending_load = nullptr;
            allocator_free(&s->allocator, ref);
        }
    }
    return index;
}

// Asserts that geometry exists and that the kind has either an albedo path or a material. The
// packed vertices live in thread scratch memory that temp_end releases only after
// grass_add_kind_packed has made the GPU buffers from them.
u32 grass_add_mesh_kind(GrassSystem* s, u32 field_index, AssetSystem* assets, const GrassMeshKindDesc* desc) {
    KX_ASSERTF(desc && desc->positions && desc->uvs && desc->indices, "assert triggered: positions/uvs/indices required");
    KX_ASSERTF(desc->vertex_count != 0 && desc->index_count != 0, "assert triggered: non-empty geometry required");
    KX_ASSERTF(grass_has_albedo_path(&desc->props) || desc->props.material,
               "assert triggered: grass kind needs an albedo_texture_path or a material");
    KX_ASSERTF(desc->props.instances_per_tile_max != 0, "assert triggered: instances_per_tile_max > 0 required");
    GrassField* f = grass_field_get(s, field_index);
    grass_mesh_gpu_init(s);
    grass_mesh_kinds_init(s, f);
    const v3 extent = grass_clamp_extent(desc->pos_extent);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32* packed = (u32*)arena_alloc(scratch, (u64)desc->vertex_count * 8, 16, 0);
    for (u32 i = 0; i < desc->vertex_count; ++i) {
        packed[i * 2 + 0] = grass_pack_position(desc->positions[i], desc->pos_min, extent);
        packed[i * 2 + 1] = (u32)grass_half(desc->uvs[i].x) | (u32)grass_half(desc->uvs[i].y) << 16;
    }
    const u32 index = grass_add_kind_packed(s, field_index, f, assets, packed, desc->vertex_count, desc->indices,
                                            desc->index_count, desc->pos_min, extent, &desc->props);
    temp_end(&scope);
    return index;
}

// On a decode failure or empty geometry it logs, releases the scratch memory and returns
// GRASS_KIND_NONE without taking a table entry. The pipeline and kind table are still initialised.
u32 grass_add_submesh_kind(GrassSystem* s, u32 field_index, AssetSystem* assets, const GrassSubmeshKindDesc* desc) {
    KX_ASSERTF(desc && desc->submesh, "assert triggered: submesh required");
    KX_ASSERTF(grass_has_albedo_path(&desc->props) || desc->props.material,
               "assert triggered: grass kind needs an albedo_texture_path or a material");
    GrassField* f = grass_field_get(s, field_index);
    grass_mesh_gpu_init(s);
    grass_mesh_kinds_init(s, f);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    PackedSubmesh m;
    mesh_stream_decode(&m, desc->submesh, nullptr, &temp);
    if (m.status != MESH_STREAM_OK || m.vertex_count == 0 || m.index_count == 0) {
        LOG_ERROR("rendering", "grass_add_submesh_kind: the submesh does not decode (%); no kind added",
                  fa_cstr(m.status != MESH_STREAM_OK ? mesh_stream_status_text(m.status) : "no geometry"));
        temp_end(&scope);
        return GRASS_KIND_NONE;
    }
    const v3 pos_min = m.bounds_min;
    // The kind's box is the decoded bounds, with each axis kept at 1e-6 or more.
    const v3 extent = grass_clamp_extent(v3{m.bounds_max.x - m.bounds_min.x, m.bounds_max.y - m.bounds_min.y,
                                            m.bounds_max.z - m.bounds_min.z});
    const f32 uv_ex = m.uv_extent.x > 1e-6f ? m.uv_extent.x : 1e-6f, uv_ey = m.uv_extent.y > 1e-6f ? m.uv_extent.y : 1e-6f;
    u32* packed = (u32*)arena_alloc(scratch, (u64)m.vertex_count * 8, 16, 0);
    for (u32 i = 0; i < m.vertex_count; ++i) {
        const u32* w = m.vertices + (u64)i * m.vertex_stride;
        // Decoded positions are 16-bit fractions of the bounds: x and y in the two halves of word
        // 0 and z in the low half of word 1. UVs are 16-bit fractions in word 3. For example,
        // 65535 in x decodes to pos_min.x + extent.x, which grass_pack_position then stores as
        // 1023.
        const v3 p = {pos_min.x + (f32)(w[0] & 0xFFFF) / 65535.0f * extent.x, pos_min.y + (f32)(w[0] >> 16) / 65535.0f * extent.y,
                      pos_min.z + (f32)(w[1] & 0xFFFF) / 65535.0f * extent.z};
        const f32 u = m.uv_min.x + (f32)(w[3] & 0xFFFF) / 65535.0f * uv_ex, v = m.uv_min.y + (f32)(w[3] >> 16) / 65535.0f * uv_ey;
        packed[i * 2 + 0] = grass_pack_position(p, pos_min, extent);
        packed[i * 2 + 1] = (u32)grass_half(u) | (u32)grass_half(v) << 16;
    }
    const u32 index = grass_add_kind_packed(s, field_index, f, assets, packed, m.vertex_count, m.indices, m.index_count,
                                            pos_min, extent, &desc->props);
    temp_end(&scope);
    return index;
}

// Builds two crossed quads, one in the XY plane and one in the ZY plane, then goes through
// grass_add_mesh_kind, so the same asserts apply.
u32 grass_add_billboard_kind(GrassSystem* s, u32 field_index, AssetSystem* assets, const GrassBillboardKindDesc* desc) {
    KX_ASSERTF(desc != nullptr, "assert triggered: desc required");
    f32 w = desc->width, top = desc->height, base = 0.0f;
    // A width or height that is not positive (or is NaN) is taken from the submesh box. The width
    // is the larger of the z and x spans, and the base and top come from the box's y range.
    if (!(w > 0.0f) || !(top > 0.0f)) {
        if (desc->submesh) {
            const v3 lo = desc->submesh->aabb_min, hi = desc->submesh->aabb_max;
            if (!(w > 0.0f)) w = fmaxf(hi.z - lo.z, hi.x - lo.x);
            if (!(top > 0.0f)) {
                base = lo.y;
                top = hi.y;
            }
        }
        // Without usable sizes or a submesh, the width becomes 0.8 and, with base 0, the check
        // below sets the top to 1.5.
        if (!(w > 0.0f)) w = 0.8f;
    }
    if (!(top > base)) top = base + 1.5f;
    const f32 hw = w * 0.5f;
    const v3 positions[8] = {{-hw, base, 0}, {hw, base, 0}, {hw, top, 0}, {-hw, top, 0},
                             {0, base, -hw}, {0, base, hw}, {0, top, hw}, {0, top, -hw}};
    // The default UVs run from 0 to 1, with v = 1 at the base and v = 0 at the top. A custom
    // rectangle replaces them only when both extents are positive.
    f32 left = 0.0f, right = 1.0f, vtop = 0.0f, bottom = 1.0f;
    if (desc->uv_extent.x > 0.0f && desc->uv_extent.y > 0.0f) {
        left = desc->uv_min.x;
        right = desc->uv_min.x + desc->uv_extent.x;
        vtop = desc->uv_min.y;
        bottom = desc->uv_min.y + desc->uv_extent.y;
    }
    const v2 uvs[8] = {{left, bottom}, {right, bottom}, {right, vtop}, {left, vtop},
                       {left, bottom}, {right, bottom}, {right, vtop}, {left, vtop}};
    const u16 indices[12] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    GrassMeshKindDesc m = {};
    m.positions = positions;
    m.uvs = uvs;
    m.vertex_count = 8;
    m.indices = indices;
    m.index_count = 12;
    m.pos_min = v3{-hw, base, -hw};
    m.pos_extent = v3{w, top - base, w};
    m.props = desc->props;
    return grass_add_mesh_kind(s, field_index, assets, &m);
}

// Destroys each kind's GPU objects, tile stream and profiler name, then releases the table the
// same way grass_mesh_kinds_init allocated it. The zeroed count and capacity let
// grass_mesh_kinds_init build a new table later.
void grass_mesh_kinds_free(GrassSystem* s, GrassField* f) {
    if (!f->mesh_kinds) return;
    for (u32 i = 0; i < f->mesh_kind_count; ++i) {
        GrassMeshKind* k = &f->mesh_kinds[i];
        if (k->vertex_buffer) gpu_destroy_buffer(k->vertex_buffer);
        if (k->index_buffer) gpu_destroy_buffer(k->index_buffer);
        if (k->albedo_texture.gen) gpu_destroy_texture(k->albedo_texture);
        if (k->instance_buffer) gpu_destroy_buffer(k->instance_buffer);
        if (k->draw_args_buffer) gpu_destroy_buffer(k->draw_args_buffer);
        gpu_stream_buffer_destroy(&k->tile_stream);
        if (k->profile_zone) allocator_free(&s->allocator, k->profile_zone);
    }
    if (f->mesh_kind_arena) {
        arena_destroy(f->mesh_kind_arena);
        f->mesh_kind_arena = nullptr;
    } else {
        allocator_free(&s->allocator, f->mesh_kinds);
    }
    f->mesh_kinds = nullptr;
    f->mesh_kind_count = 0;
    f->mesh_kind_capacity = 0;
}

// Fills the tile stream again for every kind in the field. Kinds with neither an albedo texture
// nor a material asset are left with zero tiles and zero budget, and grass_draw skips them.
void grass_kind_build_tiles(GrassSystem* s, u32 field_index) {
    GrassField* f = grass_field_get(s, field_index);
    for (u32 ki = 0; ki < f->mesh_kind_count; ++ki) {
        GrassMeshKind* k = &f->mesh_kinds[ki];
        k->instance_budget = 0;
        k->tile_count = 0;
        if ((!k->albedo_texture.gen && !k->material_asset) || f->visible_count == 0) continue;
        const f32 near = k->min_view_distance, far = k->max_view_distance;
        const f32 inv = far - near > 0.0f ? 1.0f / (far - near) : 0.0f;
        const f32 mn = (f32)k->instances_per_tile_min, mx = (f32)k->instances_per_tile_max;
        u8* out = (u8*)gpu_stream_buffer_mapped_ptr(&k->tile_stream);
        u32 count = 0, budget = 0;
        for (u32 t = 0; t < f->visible_count; ++t) {
            const GrassVisibleTile* v = &f->visible[t];
            // Only tiles whose distance lies in [min, max) view distance are kept, comparing
            // squared values.
            if (v->dist_sq < near * near || v->dist_sq >= far * far) continue;
            f32 x = (sqrtf(v->dist_sq) - near) * inv;
            x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
            const f32 shaped = k->density_falloff == 1.0f ? x : powf(x, k->density_falloff);
            // The count goes from the maximum at the near distance to the minimum at the far
            // distance, shaped by x raised to density_falloff. For example, with near 0, far 100,
            // max 256, min 64 and falloff 1, a tile at 50 gets 0.5*(64-256)+256+0.5 = 160.5, which
            // truncates to 160.
            const u32 n = (u32)(shaped * (mn - mx) + mx + 0.5f);
            if (n == 0) continue;
            // Tiles beyond tile_capacity are dropped. Because the check follows the zero-count
            // skip, only tiles that would add instances stop the loop.
            if (count == k->tile_capacity) break;
            u8* rec = out + (u64)count * GRASS_TILE_RECORD_SIZE;
            const u32 zero = 0;
            // Each record is written as x, z, tile size, a zero word and the instance count, in
            // 4-byte fields.
            memcpy(rec + 0, &v->x, 4);
            memcpy(rec + 4, &v->z, 4);
            memcpy(rec + 8, &v->tile_size, 4);
            memcpy(rec + 12, &zero, 4);
            memcpy(rec + 16, &n, 4);
            ++count;
            budget += n;
        }
        if (count) gpu_stream_buffer_commit_pages(&k->tile_stream, 0, count);
        k->tile_count = count;
        k->instance_budget = budget;
    }
}

GrassScatterParams grass_kind_scatter_params(GrassSystem* s, u32 field_index, u32 kind_index) {
    GrassField* f = grass_field_get(s, field_index);
    const GrassMeshKind* k = &f->mesh_kinds[kind_index];
    const GrassHeightSource h = grass_field_height_source(s, field_index);
    GrassScatterParams p = {};
    p.tile_count = k->tile_count;
    p.scale_min = k->scale_min;
    p.scale_max = k->scale_max;
    // Without a density map, the density fields stay zero and grass_kind_scatter binds the
    // system's default density texture instead.
    if (k->density_map.gen) {
        p.density_channel = k->density_channel;
        p.density_world_origin = v2{k->density_min.x, k->density_min.z};
        p.density_world_size = v2{k->density_max.x - k->density_min.x, k->density_max.z - k->density_min.z};
    }
    p.out_capacity = k->instance_capacity;
    p.clump_scale = k->clump_scale;
    p.clump_facing = k->clump_facing;
    p.clump_pull = k->clump_pull;
    p.clump_scale_var = k->clump_scale_var;
    p.cull = 1;
    p.height_world_origin = h.origin;
    p.height_world_size = h.size;
    p.height_scale = h.height_scale;
    p.height_base = h.height_base;
    p.bound_radius = k->bound_radius;
    // The cull margin adds 0.15 per unit of wind response to the kind's own margin. For example,
    // wind 2 and margin 0.1 give 0.4.
    p.cull_margin = k->wind_response * 0.15f + k->cull_margin;
    memcpy(p.planes, s->frustum, sizeof p.planes);
    return p;
}

// The stream must be flushed before it is bound. The argument words are rewritten with a zero
// instance count each time, so the dispatch starts counting from zero. The draw-argument buffer
// goes to shader-write use before the dispatch and to indirect-argument use after it, which
// grass_draw's indirect draw needs.
void grass_kind_scatter(GrassSystem* s, u32 field_index, u32 kind_index) {
    GrassField* f = grass_field_get(s, field_index);
    GrassMeshKind* k = &f->mesh_kinds[kind_index];
    if (k->tile_count == 0) return;
    gpu_stream_buffer_flush(&k->tile_stream);
    const u32 args[5] = {k->index_count, 0, 0, 0, 0};
    gpu_update_buffer(k->draw_args_buffer, args, sizeof args);
    gpu_buffer_barrier(k->draw_args_buffer, GPU_USAGE_SHADER_WRITE);
    gpu_apply_compute_pipeline(s->scatter_pipeline);
    const GrassScatterParams params = grass_kind_scatter_params(s, field_index, kind_index);
    gpu_apply_compute_uniforms(0, &params, sizeof params);
    GpuComputeBindings b = {};
    b.srv_buffer_count = 1;
    b.srv_buffers[0] = gpu_stream_buffer_handle(&k->tile_stream);
    b.uav_buffer_count = 2;
    b.uav_buffers[0] = k->instance_buffer;
    b.uav_buffers[1] = k->draw_args_buffer;
    b.texture_count = 2;
    b.textures[0] = k->density_map.gen ? k->density_map : s->default_density;
    b.textures[1] = grass_field_height_source(s, field_index).heightmap;
    gpu_apply_compute_bindings(&b);
    // One thread group per tile record, with 64 threads a group as set in
    // grass_scatter_pipeline_desc.
    gpu_dispatch(k->tile_count, 1, 1);
    gpu_buffer_barrier(k->draw_args_buffer, GPU_USAGE_INDIRECT_ARGS);
}

void grass_gpu_prepare(RendererState* renderer, const RendererPrepareInfo* info, void* user) {
    (void)renderer;
    (void)info;
    GrassSystem* s = (GrassSystem*)user;
    // Does work only when s->prepared is set, and clears it, so each time the flag is set leads to
    // one scatter pass.
    if (!s->prepared) return;
    s->prepared = 0;
    for (u32 i = 0; i < s->field_count; ++i) {
        GrassField* f = s->fields[i];
        if (!f) continue;
        for (u32 k = 0; k < f->mesh_kind_count; ++k) grass_kind_scatter(s, i, k);
    }
}

// The built-in "grass_terrain" description: the grass program (vertex and pixel stages reading
// "_GrassVertices" and "_GrassInstances"), cut-out, 22 data words, twelve properties.
const MaterialDesc* grass_terrain_material_desc(void) {
    // The description is built on the first call and the same static is returned afterwards.
    static MaterialDesc desc;
    static b32 made = 0;
    if (made) return &desc;
    memset(&desc, 0, sizeof desc);
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_NONE;
    state.depth_test = 1;
    state.depth_write = 1;
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find("grass_terrain", EMBEDDED_VARIANT_FORWARD),
                                    "grass_terrain", &state, &desc.pipeline);
    desc.is_cutout = 1;
    desc.material_data_size = 22;
    struct Property {
        const char* name;
        u32 type;
        u16 offset;
        u8 default_texture;
    };
    // Offsets count data words and fill all 22. For example, the albedo texture takes word 14,
    // alpha_cutoff word 15, root_color words 16-18 and tip_color words 19-21.
    static const Property k_properties[12] = {
        {"heightmap", MAT_PROP_TEXTURE, 0, 1},  {"pos_min", MAT_PROP_VEC3, 1, 0},
        {"pos_extent", MAT_PROP_VEC3, 4, 0},    {"height_world_origin", MAT_PROP_VEC2, 7, 0},
        {"height_world_size", MAT_PROP_VEC2, 9, 0}, {"height_scale", MAT_PROP_FLOAT, 11, 0},
        {"height_base", MAT_PROP_FLOAT, 12, 0}, {"wind_response", MAT_PROP_FLOAT, 13, 0},
        {"albedo", MAT_PROP_TEXTURE, 14, 1},    {"alpha_cutoff", MAT_PROP_FLOAT, 15, 0},
        {"root_color", MAT_PROP_VEC3, 16, 0},   {"tip_color", MAT_PROP_VEC3, 19, 0},
    };
    desc.properties.count = 12;
    for (u32 i = 0; i < 12; ++i) {
        MaterialPropertyDesc* p = &desc.properties.items[i];
        p->name = k_properties[i].name;
        p->type = k_properties[i].type;
        p->offset = k_properties[i].offset;
        p->default_texture = k_properties[i].default_texture;
    }
    made = 1;
    return &desc;
}

void grass_kind_update_material(GrassSystem* s, u32 field_index, u32 kind_index, RendererState* r) {
    GrassField* f = grass_field_get(s, field_index);
    GrassMeshKind* k = &f->mesh_kinds[kind_index];
    // A material asset takes precedence over the albedo texture. If neither gives a material yet,
    // the function returns and is tried again on a later call.
    if (!k->material) {
        if (k->material_asset) {
            k->material = renderer_create_material_from_asset(r, k->asset_system, (MaterialBlobAsset*)k->material_asset);
        } else if (k->albedo_texture.gen) {
            // The description is copied to the heap, filled from the G-buffer variant, used to
            // create the material and then freed.
            MaterialDesc* desc = (MaterialDesc*)allocator_alloc(&s->allocator, sizeof(MaterialDesc), 16, 0);
            *desc = *grass_terrain_material_desc();
            renderer_material_desc_from_shader(
                r, desc, (const ShaderVariantBlobAsset*)embedded_shader_find("grass_terrain", EMBEDDED_VARIANT_GBUFFER), nullptr,
                "grass_terrain");
            k->material = renderer_create_material(r, desc);
            allocator_free(&s->allocator, desc);
            if (k->material) {
                material_set_texture(r, k->material, "albedo", k->albedo_texture);
                material_set_float(r, k->material, "alpha_cutoff", k->alpha_cutoff);
                material_set_vec3(r, k->material, "root_color", &k->root_color.x);
                material_set_vec3(r, k->material, "tip_color", &k->tip_color.x);
                // material_owned is set only for a material built here from the albedo texture,
                // not for one created from an asset.
                k->material_owned = 1;
            }
        }
        if (!k->material) return;
    }
    // The buffers and the height and shape parameters are each set once, tracked by their own
    // flag. grass_draw skips any kind whose buffers are not yet bound.
    if (!k->material_buffers_bound) {
        material_set_buffer(r, k->material, "_GrassVertices", k->vertex_buffer);
        material_set_buffer(r, k->material, "_GrassInstances", k->instance_buffer);
        k->material_buffers_bound = 1;
    }
    if (!k->material_params_set) {
        const GrassHeightSource h = grass_field_height_source(s, field_index);
        material_set_texture(r, k->material, "heightmap", h.heightmap);
        material_set_vec3(r, k->material, "pos_min", &k->pos_min.x);
        material_set_vec3(r, k->material, "pos_extent", &k->pos_extent.x);
        material_set_vec2(r, k->material, "height_world_origin", h.origin.x, h.origin.y);
        material_set_vec2(r, k->material, "height_world_size", h.size.x, h.size.y);
        material_set_float(r, k->material, "height_scale", h.height_scale);
        material_set_float(r, k->material, "height_base", h.height_base);
        material_set_float(r, k->material, "wind_response", k->wind_response);
        k->material_params_set = 1;
    }
}

void grass_draw(RendererState* r, const RendererRecordContext* context, void* user) {
    (void)context;
    GrassSystem* s = (GrassSystem*)user;
    for (u32 i = 0; i < s->field_count; ++i) {
        GrassField* f = s->fields[i];
        if (!f) continue;
        for (u32 ki = 0; ki < f->mesh_kind_count; ++ki) {
            GrassMeshKind* k = &f->mesh_kinds[ki];
            // A zero budget means grass_kind_build_tiles found no tiles with instances this frame.
            if (k->instance_budget == 0 || !k->material_buffers_bound) continue;
            if (renderer_gpu_profile_level() == 2) {
                if (!k->profile_zone) {
                    // Named once for the kind's life; the profiler keeps the name by pointer.
                    StringBuilder sb;
                    sb_create(&sb, 32, &s->allocator);
                    SB_APPENDF(&sb, "grass.f%.k%.%", fa_u32(i), fa_u32(ki), fa_cstr(k->far_lod ? "far_lod" : "mesh"));
                    k->profile_zone = sb.buf;
                    LOG_INFO("rendering", "gpu_profile draw: % candidates % tris/inst % tiles %", fa_cstr(k->profile_zone),
                             fa_u32(k->instance_budget), fa_u32(k->index_count / 3), fa_u32(f->visible_count));
                }
                renderer_pass_zone(r, k->profile_zone);
            }
            // A material whose pipeline is still compiling leaves the kind undrawn this frame.
            GpuBindings b = {};
            if (!renderer_material_pipeline_ready(r, k->material, &b)) continue;
            b.index_buffer = k->index_buffer;
            // 16-bit indices match the 2-byte stride of the kind's index buffer.
            b.index_format = GPU_INDEX_FORMAT_U16;
            gpu_apply_bindings(&b);
            // The instance count comes from the argument buffer that grass_kind_scatter filled on
            // the GPU.
            gpu_draw_indexed_indirect(k->draw_args_buffer, 0);
        }
    }
}

static void grass_feature_quality(RendererState* r, u32 level, void* user) {
    (void)r;
    grass_system_set_quality((GrassSystem*)user, level);
}

// The handle is stored in s->feature as well as returned. The feature draws in the HDR opaque
// phase, prepares through grass_gpu_prepare and forwards quality levels to
// grass_system_set_quality.
RendererFeatureHandle grass_feature_add(GrassSystem* s, RendererState* r) {
    RendererFeatureDesc d = {};
    d.name = "grass";
    d.user = s;
    d.record[RENDERER_PHASE_HDR_OPAQUE] = grass_draw;
    d.prepare = grass_gpu_prepare;
    d.quality = grass_feature_quality;
    d.order = -1000000;
    d.layer_mask = 0;
    s->feature = renderer_add_feature(r, &d);
    return s->feature;
}
