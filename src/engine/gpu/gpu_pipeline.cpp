/*
 * Builds Direct3D 12 graphics and compute pipelines from engine descriptors, keeps them in the
 * device's handle arrays, and binds or destroys them by handle. Each make call checks the
 * descriptor, lays out a root signature through a scratch GpuRootBuilder and records the root
 * parameter index of every binding, so that later binding code can look them up. It then either
 * creates the pipeline state in the call or hands a self-contained copy of the description to a
 * compile job. Until gpu_compile_job_complete collects a job's result, the pipeline reports
 * PENDING, and applying it leaves the device with no ready pipeline. Compute handles carry
 * GPU_COMPUTE_HANDLE_TAG in their low 32 bits, which keeps the two kinds apart on lookup.
 */
#include "engine/gpu/gpu_pipeline.h"

#include <string.h>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_texture_dxgi.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

enum : u32 {
    // Upper bounds for the scratch builder's parameter and range arrays. GPU_BINDLESS_DESCRIPTORS
    // is the size of each heap table that has no explicit array size.
    GPU_ROOT_PARAMS_MAX = 160,  // every binding of a descriptor with a table or root entry each
    GPU_ROOT_RANGES_MAX = 128,
    GPU_BINDLESS_DESCRIPTORS = 512,
};

static const char* gpu_pipeline_name(const char* name) { return name ? name : "unnamed"; }

// ---------------------------------------------------------------------------------------------
// Handles

GpuPipelineRecord* gpu_pipeline_record(u64 handle) {
    // A handle whose upper 32 bits are zero is treated as empty. A tagged handle is refused here,
    // so a compute handle can never resolve to a graphics record.
    GpuDevice* d = gpu_device();
    if (!d || (handle >> 32) == 0 || ((u32)handle & GPU_COMPUTE_HANDLE_TAG)) return nullptr;
    return handle_array_get(&d->pipelines, handle);
}

GpuComputePipelineRecord* gpu_compute_pipeline_record(u64 handle) {
    // The tag is stripped before lookup, because the compute handle array stores untagged handles
    // (see d3d12_make_compute_pipeline).
    GpuDevice* d = gpu_device();
    if (!d || (handle >> 32) == 0 || !((u32)handle & GPU_COMPUTE_HANDLE_TAG)) return nullptr;
    return handle_array_get(&d->compute_pipelines, handle & ~(u64)GPU_COMPUTE_HANDLE_TAG);
}

// The low 32 bits go to the first field and the high 32 bits to the second, matching how the
// handle array's u64 is split.
static GpuPipeline gpu_pipeline_from_bits(u64 bits) { return GpuPipeline{(u32)bits, (u32)(bits >> 32)}; }

// ---------------------------------------------------------------------------------------------
// Root signature building

struct GpuRootBuilder {
    // Root parameters in order of addition. Each index returned by the adders is the parameter
    // index later used with SetGraphicsRoot* calls.
    D3D12_ROOT_PARAMETER* params;
    u32 count;
    // Descriptor ranges referenced by table parameters. A table points into this array, so the
    // builder must outlive serialization.
    D3D12_DESCRIPTOR_RANGE* ranges;
    u32 range_count;
    // Static samplers, deduplicated by register and space in gpu_root_samplers.
    D3D12_STATIC_SAMPLER_DESC samplers[GPU_MAX_SAMPLER_BINDINGS];
    u32 sampler_count;
};

// A builder with room for the largest root signature, on the caller's scratch scope.
static GpuRootBuilder* gpu_root_builder_make(Arena* scratch) {
    // Allocated on the scratch arena, so everything is freed by the caller's temp_end. Nothing
    // built here may be kept after that.
    GpuRootBuilder* b = (GpuRootBuilder*)arena_alloc_full(scratch, sizeof(GpuRootBuilder), 16, 1);
    b->params = (D3D12_ROOT_PARAMETER*)arena_alloc_full(scratch, sizeof(D3D12_ROOT_PARAMETER) * GPU_ROOT_PARAMS_MAX, 16, 1);
    b->ranges = (D3D12_DESCRIPTOR_RANGE*)arena_alloc_full(scratch, sizeof(D3D12_DESCRIPTOR_RANGE) * GPU_ROOT_RANGES_MAX, 16, 1);
    return b;
}

static i32 gpu_root_descriptor(GpuRootBuilder* b, u32 type, u32 reg, u32 space, u32 visibility) {
    // Adds a root CBV, SRV or UAV at the given register and space, and returns its parameter
    // index.
    D3D12_ROOT_PARAMETER* p = &b->params[b->count];
    memset(p, 0, sizeof *p);
    p->ParameterType = type;
    p->Descriptor = {reg, space};
    p->ShaderVisibility = visibility;
    return (i32)b->count++;
}

static i32 gpu_root_constants(GpuRootBuilder* b, u32 words, u32 reg, u32 visibility) {
    // Adds inline 32-bit root constants; `words` is the count of 32-bit values, not bytes.
    D3D12_ROOT_PARAMETER* p = &b->params[b->count];
    memset(p, 0, sizeof *p);
    p->ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    p->Constants = {reg, 0, words};
    p->ShaderVisibility = visibility;
    return (i32)b->count++;
}

// A table whose ranges are the last `ranges` added to the builder.
static i32 gpu_root_table(GpuRootBuilder* b, u32 ranges, u32 visibility) {
    D3D12_ROOT_PARAMETER* p = &b->params[b->count];
    memset(p, 0, sizeof *p);
    p->ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    // Points at the tail of the range array, so gpu_root_range must have been called `ranges`
    // times just before this call. Example: with range_count 5 and ranges 2, the table uses
    // entries 3 and 4.
    p->DescriptorTable = {ranges, &b->ranges[b->range_count - ranges]};
    p->ShaderVisibility = visibility;
    return (i32)b->count++;
}

static void gpu_root_range(GpuRootBuilder* b, u32 type, u32 count, u32 reg, u32 space, u32 offset) {
    // Fields follow D3D12_DESCRIPTOR_RANGE order: type, descriptor count, base register, space,
    // and offset from the table start.
    b->ranges[b->range_count++] = {type, count, reg, space, offset};
}

static i32 gpu_root_srv_table(GpuRootBuilder* b, u32 count, u32 reg, u32 space, u32 visibility) {
    // A table holding a single range of `count` SRVs starting at `reg`.
    gpu_root_range(b, D3D12_DESCRIPTOR_RANGE_TYPE_SRV, count, reg, space, 0);
    return gpu_root_table(b, 1, visibility);
}

static void gpu_root_samplers(GpuRootBuilder* b, const GpuSamplerBindingDesc* items, u32 count, b32 has_srv_heap,
                              b32 compute, u32 max_anisotropy) {
    for (u32 i = 0; i < count; ++i) {
        const GpuSamplerBindingDesc* s = &items[i];
        // With a shader-visible heap, every sampler is moved into space 2 whatever space the
        // descriptor names.
        const u32 space = has_srv_heap ? 2 : s->register_space;
        b32 duplicate = 0;
        // A sampler whose register and final space match one already added is dropped, and the
        // first one wins. Example: with has_srv_heap, s0 in space 0 and s0 in space 1 both become
        // s0 in space 2, so only the first is kept.
        for (u32 k = 0; k < b->sampler_count; ++k)
            if (b->samplers[k].ShaderRegister == s->binding && b->samplers[k].RegisterSpace == space) duplicate = 1;
        if (duplicate) continue;
        const GpuStaticSamplerValues v = d3d12_static_sampler_values(s->sampler_type, max_anisotropy);
        D3D12_STATIC_SAMPLER_DESC* o = &b->samplers[b->sampler_count++];
        memset(o, 0, sizeof *o);
        o->Filter = v.filter;
        o->AddressU = o->AddressV = o->AddressW = v.address;
        o->MipLODBias = 0.0f;
        o->MaxAnisotropy = v.max_anisotropy;
        o->ComparisonFunc = v.comparison;
        o->BorderColor = D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK;
        o->MinLOD = 0.0f;
        // MaxLOD is set to the largest float, so the sampler never clamps the top of the mip
        // range.
        o->MaxLOD = 3.402823466e38f;
        o->ShaderRegister = s->binding;
        o->RegisterSpace = space;
        // Compute root signatures only allow ALL visibility. Graphics samplers follow their
        // binding's stage.
        o->ShaderVisibility = compute ? D3D12_SHADER_VISIBILITY_ALL : d3d12_shader_visibility(s->stage);
    }
}

// The shared visibility of texture tables: VERTEX when only the vertex stage samples, ALL when both
// stages do, PIXEL when no binding involves the vertex stage.
static u32 gpu_texture_visibility(const GpuTextureBindingDesc* items, u32 count) {
    b32 vertex = 0, fragment = 0;
    for (u32 i = 0; i < count; ++i) {
        // GPU_STAGE_VERTEX_FRAGMENT counts for both stages. Example: one VERTEX binding plus one
        // FRAGMENT binding gives ALL, while a single VERTEX binding gives VERTEX.
        if (items[i].stage == GPU_STAGE_VERTEX || items[i].stage == GPU_STAGE_VERTEX_FRAGMENT) vertex = 1;
        if (items[i].stage == GPU_STAGE_FRAGMENT || items[i].stage == GPU_STAGE_VERTEX_FRAGMENT) fragment = 1;
    }
    // Also the result for an empty list, since `vertex` stays 0.
    if (!vertex) return D3D12_SHADER_VISIBILITY_PIXEL;
    return fragment ? D3D12_SHADER_VISIBILITY_ALL : D3D12_SHADER_VISIBILITY_VERTEX;
}

// The space-3, space-4 and space-5 heap tables both kinds of pipeline share.
static void gpu_root_heap_tables(GpuRootBuilder* b, const GpuTextureBindingDesc* items, u32 count, u32 visibility,
                                 i32* bindless_root, b32* uses_space3) {
    // Each of the three tables is added at most once, triggered by the first qualifying binding.
    // Each covers GPU_BINDLESS_DESCRIPTORS SRVs from register 0 of its space, and its parameter
    // index goes into bindless_root slots 1 to 3.
    for (u32 i = 0; i < count; ++i)
        if (items[i].register_space == 3) {
            // Triggered by register space, not bind mode. Any binding in space 3 adds this table.
            bindless_root[1] = gpu_root_srv_table(b, GPU_BINDLESS_DESCRIPTORS, 0, 3, visibility);
            *uses_space3 = 1;
            break;
        }
    for (u32 i = 0; i < count; ++i)
        if (items[i].bind_mode == GPU_TEX_BIND_BINDLESS_ARRAY) {
            bindless_root[2] = gpu_root_srv_table(b, GPU_BINDLESS_DESCRIPTORS, 0, 4, visibility);
            break;
        }
    for (u32 i = 0; i < count; ++i)
        if (items[i].bind_mode == GPU_TEX_BIND_BINDLESS_3D) {
            bindless_root[3] = gpu_root_srv_table(b, GPU_BINDLESS_DESCRIPTORS, 0, 5, visibility);
            break;
        }
}

// Serializes and creates the root signature; its FNV-1a 64 hash goes to *hash.
static ID3D12RootSignature* gpu_root_signature(GpuDevice* d, const char* fn, const GpuRootBuilder* b, u32 flags,
                                               b32 with_hresult, u64* hash) {
    // Empty parameter or sampler lists are passed as null pointers with a zero count.
    D3D12_ROOT_SIGNATURE_DESC rs = {b->count, b->count ? b->params : nullptr, b->sampler_count,
                                    b->sampler_count ? b->samplers : nullptr, flags};
    ID3DBlob* blob = nullptr;
    ID3DBlob* error = nullptr;
    HRESULT hr = D3D12SerializeRootSignature(&rs, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, &error);
    // The error blob is released unread. Failure is reported only by the log line below.
    if (error) error->Release();
    if (FAILED(hr) || !blob) {
        LOG_ERROR("gpu", "%: D3D12SerializeRootSignature failed", fa_cstr(fn));
        return nullptr;
    }
    ID3D12RootSignature* root = nullptr;
    hr = d->device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_ID3D12RootSignature,
                                        (void**)&root);
    *hash = fnv1a64(blob->GetBufferPointer(), blob->GetBufferSize());
    blob->Release();
    if (FAILED(hr)) {
        // with_hresult only changes the log text. Either failure returns null with nothing left to
        // release.
        if (with_hresult)
            LOG_ERROR("gpu", "%: CreateRootSignature failed (HRESULT: 0x%)", fa_cstr(fn), fa_hex((u32)hr));
        else
            LOG_ERROR("gpu", "%: CreateRootSignature failed", fa_cstr(fn));
        return nullptr;
    }
    return root;
}

// Counts and registers a descriptor may name: counts within their arrays, registers below 32.
static b32 gpu_pipeline_check(const char* fn, const char* name, const char* what, u32 value, u32 limit) {
    // `limit` is exclusive, and the message shows the range as 0..limit-1. Count checks pass MAX +
    // 1 so a count equal to MAX passes. Example: with a maximum of 8, 8 passes and 9 fails.
    if (value < limit) return 1;
    LOG_ERROR("gpu", "%: '%' % % is outside 0..%", fa_cstr(fn), fa_cstr(gpu_pipeline_name(name)), fa_cstr(what),
              fa_u32(value), fa_u32(limit - 1));
    return 0;
}

static void gpu_copy_array(DynArray* out, GpuDevice* d, const void* items, u32 count, u32 elem, u32 capacity) {
    // The record gets its own copy in the device allocator, so the caller's descriptor arrays need
    // not outlive the make call. `capacity` is the initial reservation, and `elem` is the byte
    // size of one item.
    dyn_array_init(out, &d->allocator, capacity, elem, 0);
    for (u32 i = 0; i < count; ++i) dyn_array_append(out, (const u8*)items + (u64)i * elem, elem);
}

static void gpu_free_array(DynArray* a) {
    // Resetting data and counts makes a second call on the same array do nothing.
    if (a->data) allocator_free(a->allocator, a->data);
    a->data = nullptr;
    a->count = a->capacity = 0;
}

// ---------------------------------------------------------------------------------------------
// Graphics pipelines

static b32 gpu_pipeline_desc_ok(const GpuPipelineDesc* p) {
    const char* fn = "gpu_make_pipeline";
    // The && chain stops at the first failing count, so at most one ERROR is logged per
    // descriptor.
    b32 ok = gpu_pipeline_check(fn, p->name, "uniform block count", p->uniform_blocks.count, GPU_MAX_UNIFORM_BLOCKS + 1) &&
             gpu_pipeline_check(fn, p->name, "buffer count", p->srv_buffers.count, GPU_MAX_SRV_BUFFERS + 1) &&
             gpu_pipeline_check(fn, p->name, "texture count", p->texture_bindings.count, GPU_MAX_TEXTURE_BINDINGS + 1) &&
             gpu_pipeline_check(fn, p->name, "sampler count", p->sampler_bindings.count, GPU_MAX_SAMPLER_BINDINGS + 1) &&
             gpu_pipeline_check(fn, p->name, "vertex attribute count", p->vertex_layout.attrs.count, GPU_MAX_VERTEX_ATTRS + 1) &&
             gpu_pipeline_check(fn, p->name, "colour attachment count", p->color_attachment_count, GPU_MAX_COLOR_ATTACHMENTS + 1);
    // Register checks keep every binding below the limit. The make functions use bindings directly
    // as indices into 32-entry slot_root, srv_root and uav_root arrays.
    for (u32 i = 0; ok && i < p->uniform_blocks.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "uniform register b", p->uniform_blocks.items[i].binding, GPU_MAX_REGISTERS);
    for (u32 i = 0; ok && i < p->srv_buffers.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "buffer register", p->srv_buffers.items[i].binding, GPU_MAX_REGISTERS);
    for (u32 i = 0; ok && i < p->texture_bindings.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "texture register t", p->texture_bindings.items[i].texture_binding, GPU_MAX_REGISTERS);
    for (u32 i = 0; ok && i < p->sampler_bindings.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "sampler register s", p->sampler_bindings.items[i].binding, GPU_MAX_REGISTERS);
    return ok;
}

static void gpu_blend_target(D3D12_RENDER_TARGET_BLEND_DESC* o, const GpuBlendState* b, u8 mask, b32 disabled) {
    o->BlendEnable = b->enabled ? 1 : 0;
    o->LogicOpEnable = 0;
    o->SrcBlend = d3d12_blend_factor(b->src_factor);
    o->DestBlend = d3d12_blend_factor(b->dst_factor);
    o->BlendOp = d3d12_blend_op(b->op);
    o->SrcBlendAlpha = d3d12_blend_factor(b->src_factor_alpha);
    o->DestBlendAlpha = d3d12_blend_factor(b->dst_factor_alpha);
    o->BlendOpAlpha = d3d12_blend_op(b->op_alpha);
    o->LogicOp = D3D12_LOGIC_OP_NOOP;
    // The final mask comes from d3d12_color_write_mask, which also takes the pipeline-wide
    // disabled flag.
    o->RenderTargetWriteMask = d3d12_color_write_mask(disabled, mask);
}

static void gpu_free_pipeline_arrays(GpuPipelineRecord* r) {
    gpu_free_array(&r->uniform_blocks);
    gpu_free_array(&r->srv_buffers);
    gpu_free_array(&r->texture_bindings);
    gpu_free_array(&r->sampler_bindings);
}

// Returns an empty GpuPipeline on any failure. Once the root signature exists, each failure path
// releases what it created and ends the scratch scope.
GpuPipeline d3d12_make_pipeline(GpuPipelineDesc* desc) {
    GpuDevice* d = gpu_device();
    if (!d || !desc) return GpuPipeline{};
    // Called before validation. It can change the caller's write masks even when the descriptor is
    // then rejected.
    gpu_pipeline_normalize_write_masks(desc);
    if (!gpu_pipeline_desc_ok(desc)) return GpuPipeline{};
    GpuPipelineRecord r;
    memset(&r, 0, sizeof r);
    // The vertex shader is required. The fragment shader is optional, and its length is only
    // checked when code is present.
    if (!gpu_shader_code_length("gpu_make_pipeline", desc->vs_code, desc->vs_code_len, &r.vs_code_len)) return GpuPipeline{};
    if (desc->fs_code && !gpu_shader_code_length("gpu_make_pipeline", desc->fs_code, desc->fs_code_len, &r.fs_code_len))
        return GpuPipeline{};
    r.vs_code = desc->vs_code;
    r.fs_code = desc->fs_code;
    r.name = desc->name;
    r.vertex_stride = desc->vertex_layout.stride;
    r.vertex_layout = desc->vertex_layout;
    // -1 marks a register or texture with no root parameter. The builder calls below overwrite
    // only the entries they create.
    for (u32 i = 0; i < 32; ++i) r.slot_root[i] = r.srv_root[i] = r.uav_root[i] = r.texture_root[i] = -1;
    for (u32 i = 0; i < 4; ++i) r.bindless_root[i] = -1;
    memset(r.slot_frame_block, 255, sizeof r.slot_frame_block);
    r.frame_block_stamp = 0xFFFFFFFFu;
    r.push_root = -1;
    r.push_constants_size = desc->push_constants_size;
    r.push_constants_stage = desc->push_constants_stage;
    r.push_constants_binding = desc->push_constants_binding;
    r.push_constants_base_instance = desc->push_constants_base_instance;
    r.has_srv_heap = desc->has_srv_heap;
    r.has_textures = desc->texture_bindings.count != 0;

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    GpuRootBuilder* b = gpu_root_builder_make(scratch);

    for (u32 i = 0; i < desc->uniform_blocks.count; ++i) {
        const GpuUniformBlockDesc* u = &desc->uniform_blocks.items[i];
        // Uniform blocks become root CBVs in space 0, indexed by register. The name hash is stored
        // beside each one.
        r.slot_root[u->binding] = gpu_root_descriptor(b, D3D12_ROOT_PARAMETER_TYPE_CBV, u->binding, 0, d3d12_shader_visibility(u->stage));
        r.slot_name_hash[u->binding] = u->name_hash;
    }
    for (u32 i = 0; i < desc->srv_buffers.count; ++i) {
        const GpuStructuredBufferDesc* s = &desc->srv_buffers.items[i];
        const u32 vis = d3d12_shader_visibility(s->stage);
        // Read-only buffers become root SRVs and writable ones root UAVs, both in space 1 at the
        // binding's register.
        if (s->readonly)
            r.srv_root[s->binding] = gpu_root_descriptor(b, D3D12_ROOT_PARAMETER_TYPE_SRV, s->binding, 1, vis);
        else
            r.uav_root[s->binding] = gpu_root_descriptor(b, D3D12_ROOT_PARAMETER_TYPE_UAV, s->binding, 1, vis);
    }
    const GpuTextureBindingDesc* tex = desc->texture_bindings.items;
    const u32 tex_count = desc->texture_bindings.count;
    const u32 shared_vis = gpu_texture_visibility(tex, tex_count);
    // With a shader-visible heap, the first BINDLESS binding sets the size of the space-2 table:
    // its array_size, or GPU_BINDLESS_DESCRIPTORS when that is zero. Later BINDLESS bindings add
    // nothing.
    if (desc->has_srv_heap) {
        for (u32 i = 0; i < tex_count; ++i)
            if (tex[i].bind_mode == GPU_TEX_BIND_BINDLESS) {
                const u32 n = tex[i].array_size ? tex[i].array_size : GPU_BINDLESS_DESCRIPTORS;
                r.bindless_root[0] = gpu_root_srv_table(b, n, 0, 2, d3d12_shader_visibility(tex[i].stage));
                break;
            }
        // SINGLE bindings each get a one-descriptor table at their own register and space.
        // texture_root is indexed by the binding's position in the list, not by its register.
        for (u32 i = 0; i < tex_count; ++i)
            if (tex[i].bind_mode == GPU_TEX_BIND_SINGLE)
                r.texture_root[i] = gpu_root_srv_table(b, 1, tex[i].texture_binding, tex[i].register_space,
                                                       d3d12_shader_visibility(tex[i].stage));
        gpu_root_heap_tables(b, tex, tex_count, shared_vis, r.bindless_root, &r.uses_space3);
    } else {
        // Without a heap, every texture gets its own table of array_size descriptors (at least 1),
        // all with the shared visibility.
        for (u32 i = 0; i < tex_count; ++i)
            r.texture_root[i] = gpu_root_srv_table(b, tex[i].array_size ? tex[i].array_size : 1, tex[i].texture_binding,
                                                   tex[i].register_space, shared_vis);
    }
    // Push constants come after all descriptor parameters, with gpu_push_constant_words converting
    // the byte size to 32-bit words.
    if (desc->push_constants_size)
        r.push_root = gpu_root_constants(b, gpu_push_constant_words(desc->push_constants_size), desc->push_constants_binding,
                                         d3d12_shader_visibility(desc->push_constants_stage));
    gpu_root_samplers(b, desc->sampler_bindings.items, desc->sampler_bindings.count, desc->has_srv_heap, 0, d->max_anisotropy);

    u64 root_hash = 0;
    // Root parameter indices already stored in the record depend on the order of the calls above.
    // Reordering them changes which index each binding uses.
    r.root_signature = gpu_root_signature(d, "gpu_make_pipeline", b, D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT,
                                          1, &root_hash);
    if (!r.root_signature) {
        temp_end(&scope);
        return GpuPipeline{};
    }

    D3D12_INPUT_ELEMENT_DESC* elements = (D3D12_INPUT_ELEMENT_DESC*)arena_alloc_full(
        scratch, sizeof(D3D12_INPUT_ELEMENT_DESC) * GPU_MAX_VERTEX_ATTRS, 16, 1);
    for (u32 i = 0; i < desc->vertex_layout.attrs.count; ++i) {
        const GpuVertexAttr* a = &desc->vertex_layout.attrs.items[i];
        // Every attribute uses the semantic TEXCOORD with index shader_location in input slot 0,
        // as per-vertex data. Example: location 2 reads TEXCOORD2 at the attribute's byte offset.
        elements[i] = {"TEXCOORD", a->shader_location, d3d12_vertex_format(a->format), 0, a->offset,
                       D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
    }
    D3D12_GRAPHICS_PIPELINE_STATE_DESC* pd =
        (D3D12_GRAPHICS_PIPELINE_STATE_DESC*)arena_alloc_full(scratch, sizeof(D3D12_GRAPHICS_PIPELINE_STATE_DESC), 16, 1);
    memset(pd, 0, sizeof *pd);  // the driver's cache key covers the whole description, padding too
    const u32 samples = desc->sample_count ? desc->sample_count : 1;
    // Example: with no attachment count, color_write_disabled gives 0 targets (depth only),
    // otherwise 1 target in the swap chain's format.
    const u32 targets = desc->color_attachment_count ? desc->color_attachment_count : (desc->color_write_disabled ? 0 : 1);
    pd->pRootSignature = r.root_signature;
    pd->VS = {r.vs_code, r.vs_code_len};
    pd->PS = {r.fs_code, r.fs_code_len};
    // Alpha to coverage is only turned on when there are multiple samples and at least one colour
    // target. Otherwise the request is ignored.
    pd->BlendState.AlphaToCoverageEnable = (desc->alpha_to_coverage && samples > 1 && targets > 0) ? 1 : 0;
    pd->BlendState.IndependentBlendEnable = desc->independent_blend ? 1 : 0;
    // With independent blend, all GPU_MAX_COLOR_ATTACHMENTS entries are filled from
    // blend_attachments, including ones past the target count. Otherwise only entry 0 is set.
    if (desc->independent_blend) {
        for (u32 i = 0; i < GPU_MAX_COLOR_ATTACHMENTS; ++i)
            gpu_blend_target(&pd->BlendState.RenderTarget[i], &desc->blend_attachments[i], desc->color_write_mask[i],
                             desc->color_write_disabled);
    } else {
        gpu_blend_target(&pd->BlendState.RenderTarget[0], &desc->blend, desc->color_write_mask[0], desc->color_write_disabled);
    }
    pd->SampleMask = 0xFFFFFFFFu;
    D3D12_RASTERIZER_DESC* rz = &pd->RasterizerState;
    rz->FillMode = desc->wireframe ? D3D12_FILL_MODE_WIREFRAME : D3D12_FILL_MODE_SOLID;
    rz->CullMode = d3d12_cull_mode(desc->cull_mode);
    rz->FrontCounterClockwise = desc->face_winding == GPU_FACE_CCW ? 1 : 0;
    // DepthBiasClamp of 0 leaves the bias unclamped.
    rz->DepthBias = gpu_pipeline_depth_bias(desc->depth_bias);
    rz->DepthBiasClamp = 0.0f;
    rz->SlopeScaledDepthBias = desc->slope_scaled_depth_bias;
    rz->DepthClipEnable = desc->depth_clip_disable ? 0 : 1;
    rz->MultisampleEnable = samples > 1 ? 1 : 0;
    rz->ConservativeRaster = D3D12_CONSERVATIVE_RASTERIZATION_MODE_OFF;
    pd->DepthStencilState.DepthEnable = desc->depth_test ? 1 : 0;
    pd->DepthStencilState.DepthWriteMask = desc->depth_write ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
    pd->DepthStencilState.DepthFunc = d3d12_compare_func(desc->depth_compare);
    pd->InputLayout = {desc->vertex_layout.attrs.count ? elements : nullptr, desc->vertex_layout.attrs.count};
    pd->IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
    pd->PrimitiveTopologyType = d3d12_primitive_topology_type(desc->primitive);
    pd->NumRenderTargets = targets;
    for (u32 i = 0; i < targets; ++i)
        pd->RTVFormats[i] = desc->color_attachment_count ? d3d12_texture_format(desc->color_formats[i]) : d->swap_chain_view_format;
    pd->DSVFormat = d3d12_depth_stencil_format(desc->depth_test, desc->depth_format);
    pd->SampleDesc = {samples, 0};
    r.topology = d3d12_primitive_topology(desc->primitive);

    // Computed from the finished description before the async copy redirects its code and
    // input-layout pointers.
    const u64 key = gpu_pipeline_key_graphics(root_hash, pd);
    u32 slot = 0;
    // A null job from gpu_compile_job_begin, or compile_async unset, means the pipeline state is
    // created synchronously in the else branch below.
    GpuCompileJob* job = desc->compile_async ? gpu_compile_job_begin(&slot, r.root_signature, desc->name) : nullptr;
    const u64 vs_len = pd->VS.pShaderBytecode ? pd->VS.BytecodeLength : 0;
    const u64 ps_len = pd->PS.pShaderBytecode ? pd->PS.BytecodeLength : 0;
    if (job && vs_len + ps_len) {
        // The job's own copy of the code: callers may reuse their buffers once this returns.
        job->code = (u8*)allocator_alloc(&d->allocator, vs_len + ps_len, 16, 0);
        if (!job->code) {  // no memory for the copy: compile in the call
            gpu_compile_job_cancel(slot);
            job = nullptr;
        }
    }
    // The job gets a full copy of the description. Vertex and pixel code are stored back to back
    // in job->code, and the input elements are copied because `elements` lives on the scratch
    // arena freed at temp_end.
    if (job) {
        memcpy(&job->graphics_desc, pd, sizeof *pd);
        if (vs_len) memcpy(job->code, pd->VS.pShaderBytecode, vs_len);
        if (ps_len) memcpy(job->code + vs_len, pd->PS.pShaderBytecode, ps_len);
        job->graphics_desc.VS.pShaderBytecode = vs_len ? job->code : nullptr;
        job->graphics_desc.PS.pShaderBytecode = ps_len ? job->code + vs_len : nullptr;
        memcpy(job->input_elements, elements, sizeof(D3D12_INPUT_ELEMENT_DESC) * desc->vertex_layout.attrs.count);
        job->graphics_desc.InputLayout.pInputElementDescs = desc->vertex_layout.attrs.count ? job->input_elements : nullptr;
        job->key = key;
        // Stored as slot + 1 so that 0 means no job outstanding.
        r.compile_job = slot + 1;
    } else {
        // The synchronous path. On failure, the root signature is released and nothing has been
        // added to the handle array yet.
        HRESULT hr = d3d12_create_pipeline_state(0, pd, nullptr, key, &r.pipeline_state);
        if (FAILED(hr)) {
            LOG_ERROR("gpu", "gpu_make_pipeline: CreateGraphicsPipelineState failed (HRESULT: %)", fa_u32((u32)hr));
            r.root_signature->Release();
            temp_end(&scope);
            return GpuPipeline{};
        }
    }
    // Binding arrays are copied only after the pipeline state or job exists, so the failure paths
    // above have nothing to free.
    gpu_copy_array(&r.uniform_blocks, d, desc->uniform_blocks.items, desc->uniform_blocks.count, sizeof(GpuUniformBlockDesc), 32);
    gpu_copy_array(&r.srv_buffers, d, desc->srv_buffers.items, desc->srv_buffers.count, sizeof(GpuStructuredBufferDesc), 32);
    gpu_copy_array(&r.texture_bindings, d, tex, tex_count, sizeof(GpuTextureBindingDesc), 32);
    gpu_copy_array(&r.sampler_bindings, d, desc->sampler_bindings.items, desc->sampler_bindings.count,
                   sizeof(GpuSamplerBindingDesc), 16);
    // The record is copied into the handle array here. The job is submitted only afterwards, so
    // that it already carries the final handle.
    const u64 handle = handle_array_add(&d->pipelines, &r);
    if (job) {
        job->handle = handle;
        gpu_compile_job_submit(&d->compile_queue, slot, gpu_compile_job_run, job);
    }
    temp_end(&scope);
    return gpu_pipeline_from_bits(handle);
}

GpuPipeline gpu_make_pipeline(GpuPipelineDesc* desc) {
    // Frame stats are recorded only for a live handle, with nonzero upper bits. The state query
    // also folds in a finished job's result.
    const GpuPipeline p = d3d12_make_pipeline(desc);
    const u64 bits = gpu_pipeline_bits(p);
    if (bits >> 32) gpu_frame_stats_pipeline_made(bits, desc->primitive, gpu_pipeline_state(p));
    return p;
}

u32 gpu_pipeline_state(GpuPipeline pipeline) {
    GpuPipelineRecord* r = gpu_pipeline_record(gpu_pipeline_bits(pipeline));
    if (!r) return GPU_PIPELINE_FAILED;
    // Collects a finished compile job's result into the record. This is how an async pipeline
    // moves from PENDING to READY or FAILED.
    gpu_compile_job_complete(&r->compile_job, &r->pipeline_state, &r->compile_failed);
    if (r->pipeline_state) return GPU_PIPELINE_READY;
    // A dead handle and a failed compile both report FAILED. PENDING means a job is still
    // outstanding.
    return r->compile_failed ? GPU_PIPELINE_FAILED : GPU_PIPELINE_PENDING;
}

void d3d12_apply_pipeline(GpuPipeline pipeline) {
    GpuDevice* d = gpu_device();
    // Inside a skipped pass, the call does nothing and leaves the current pipeline unchanged.
    if (!d || d->pass_skipped) return;
    const u64 bits = gpu_pipeline_bits(pipeline);
    // Re-applying the bound pipeline returns early, so its push constants are not zeroed again.
    if (bits == d->current_pipeline) return;
    // Binding a graphics pipeline drops all compute binding state.
    d->current_compute_pipeline = 0;
    d->compute_uav_count = 0;
    d->compute_image_count = 0;
    d->dispatches_since_bind = 0;
    GpuPipelineRecord* r = gpu_pipeline_record(bits);
    if (r) gpu_compile_job_complete(&r->compile_job, &r->pipeline_state, &r->compile_failed);
    // An invalid, pending or failed pipeline leaves no pipeline bound and pipeline_ready at 0. The
    // next apply of any handle therefore retries.
    if (!r || !r->pipeline_state) {
        d->current_pipeline = 0;
        d->pipeline_ready = 0;
        return;
    }
    ID3D12GraphicsCommandList* cmd = d->cmd;
    cmd->SetPipelineState(r->pipeline_state);
    cmd->SetGraphicsRootSignature(r->root_signature);
    cmd->IASetPrimitiveTopology(r->topology);
    for (u32 i = 0; i < 4; ++i)
        if (r->bindless_root[i] != -1) cmd->SetGraphicsRootDescriptorTable((u32)r->bindless_root[i], d->shader_gpu_start);
    r->push_word0 = 0;
    // Every push-constant word starts at zero after a bind.
    if (r->push_constants_size)
        for (u32 w = 0; w < gpu_push_constant_words(r->push_constants_size); ++w)
            cmd->SetGraphicsRoot32BitConstant((u32)r->push_root, 0, w);
    d->current_pipeline = bits;
    d->pipeline_ready = 1;
}

void gpu_apply_pipeline(GpuPipeline pipeline) {
    // The stats hook sees every request, including ones skipped or repeated.
    gpu_frame_stats_pipeline_applied(gpu_pipeline_bits(pipeline));
    d3d12_apply_pipeline(pipeline);
}

static void gpu_release_later(IUnknown* object) {
    // A null object is skipped. Others are queued through d3d12_defer_release instead of being
    // released in the call.
    if (!object) return;
    GpuReleaseEntry e = {};
    e.kind = GPU_RELEASE_OBJECT;
    e.object = object;
    d3d12_defer_release(&e);
}

void d3d12_destroy_pipeline(GpuPipeline pipeline) {
    GpuDevice* d = gpu_device();
    const u64 bits = gpu_pipeline_bits(pipeline);
    GpuPipelineRecord* r = gpu_pipeline_record(bits);
    if (r) {
        // An outstanding job's slot is marked orphaned, because the record it belongs to is
        // removed below.
        if (r->compile_job) d->compile_queue.slots[r->compile_job - 1].orphaned = 1;
        gpu_release_later(r->pipeline_state);
        gpu_release_later(r->root_signature);
        gpu_free_pipeline_arrays(r);
        handle_array_remove(&d->pipelines, bits);
        return;
    }
    // A compute handle passed here trips the assert. Any other unknown handle only logs a warning.
    KX_ASSERTF(!gpu_compute_pipeline_record(bits),
               "assert triggered: gpu_destroy_pipeline called with compute pipeline - use gpu_destroy_compute_pipeline instead%",
               fa_cstr(""));
    LOG_WARN("gpu", "gpu_destroy_pipeline: invalid pipeline handle", fa_u32(0));
}

void gpu_destroy_pipeline(GpuPipeline pipeline) {
    const u64 bits = gpu_pipeline_bits(pipeline);
    // Stats are told of the destruction before validation, even for handles that turn out to be
    // invalid.
    gpu_frame_stats_pipeline_destroyed(bits, 0);
    d3d12_destroy_pipeline(pipeline);
}

// ---------------------------------------------------------------------------------------------
// Compute pipelines

static b32 gpu_compute_desc_ok(const GpuComputePipelineDesc* p) {
    const char* fn = "gpu_make_compute_pipeline";
    // Same pattern as the graphics check. Storage buffer counts share GPU_MAX_SRV_BUFFERS with
    // read-only buffers.
    b32 ok = gpu_pipeline_check(fn, p->name, "uniform block count", p->uniform_blocks.count, GPU_MAX_UNIFORM_BLOCKS + 1) &&
             gpu_pipeline_check(fn, p->name, "buffer count", p->srv_buffers.count, GPU_MAX_SRV_BUFFERS + 1) &&
             gpu_pipeline_check(fn, p->name, "storage buffer count", p->uav_buffers.count, GPU_MAX_SRV_BUFFERS + 1) &&
             gpu_pipeline_check(fn, p->name, "storage texture count", p->storage_textures.count, GPU_MAX_STORAGE_TEXTURES + 1) &&
             gpu_pipeline_check(fn, p->name, "texture count", p->texture_bindings.count, GPU_MAX_TEXTURE_BINDINGS + 1) &&
             gpu_pipeline_check(fn, p->name, "sampler count", p->sampler_bindings.count, GPU_MAX_SAMPLER_BINDINGS + 1);
    for (u32 i = 0; ok && i < p->uniform_blocks.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "uniform register b", p->uniform_blocks.items[i].binding, GPU_MAX_REGISTERS);
    for (u32 i = 0; ok && i < p->srv_buffers.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "buffer register t", p->srv_buffers.items[i].binding, GPU_MAX_REGISTERS);
    for (u32 i = 0; ok && i < p->uav_buffers.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "storage buffer register", p->uav_buffers.items[i].binding, GPU_MAX_REGISTERS);
    for (u32 i = 0; ok && i < p->storage_textures.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "storage texture register u", p->storage_textures.items[i].binding, GPU_MAX_REGISTERS);
    for (u32 i = 0; ok && i < p->texture_bindings.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "texture register t", p->texture_bindings.items[i].texture_binding, GPU_MAX_REGISTERS);
    for (u32 i = 0; ok && i < p->sampler_bindings.count; ++i)
        ok = gpu_pipeline_check(fn, p->name, "sampler register s", p->sampler_bindings.items[i].binding, GPU_MAX_REGISTERS);
    return ok;
}

static void gpu_free_compute_arrays(GpuComputePipelineRecord* r) {
    gpu_free_array(&r->uniform_blocks);
    gpu_free_array(&r->srv_buffers);
    gpu_free_array(&r->uav_buffers);
    gpu_free_array(&r->storage_textures);
    gpu_free_array(&r->texture_bindings);
    gpu_free_array(&r->sampler_bindings);
}

GpuComputePipeline d3d12_make_compute_pipeline(const GpuComputePipelineDesc* desc) {
    GpuDevice* d = gpu_device();
    // The compute handle is a plain u64, so 0 is the failure value.
    if (!d || !desc || !gpu_compute_desc_ok(desc)) return 0;
    GpuComputePipelineRecord r;
    memset(&r, 0, sizeof r);
    if (!gpu_shader_code_length("gpu_make_compute_pipeline", desc->cs_code, desc->cs_code_len, &r.cs_code_len)) return 0;
    r.cs_code = desc->cs_code;
    for (u32 i = 0; i < 32; ++i) r.slot_root[i] = r.srv_root[i] = r.uav_root[i] = r.texture_root[i] = -1;
    for (u32 i = 0; i < 4; ++i) r.bindless_root[i] = -1;
    r.storage_root = -1;
    r.push_root = -1;
    r.push_constants_size = desc->push_constants_size;
    r.push_constants_stage = desc->push_constants_stage;
    r.push_constants_binding = desc->push_constants_binding;
    r.has_srv_heap = desc->has_srv_heap;
    r.has_textures = desc->texture_bindings.count != 0;

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    GpuRootBuilder* b = gpu_root_builder_make(scratch);
    // Every compute parameter uses ALL visibility.
    const u32 all = D3D12_SHADER_VISIBILITY_ALL;
    for (u32 i = 0; i < desc->uniform_blocks.count; ++i) {
        const u32 reg = desc->uniform_blocks.items[i].binding;
        r.slot_root[reg] = gpu_root_descriptor(b, D3D12_ROOT_PARAMETER_TYPE_CBV, reg, 0, all);
    }
    for (u32 i = 0; i < desc->srv_buffers.count; ++i) {
        const u32 reg = desc->srv_buffers.items[i].binding;
        // srv_buffers are always read-only root SRVs in space 1.
        r.srv_root[reg] = gpu_root_descriptor(b, D3D12_ROOT_PARAMETER_TYPE_SRV, reg, 1, all);
    }
    for (u32 i = 0; i < desc->uav_buffers.count; ++i) {
        const GpuStructuredBufferDesc* s = &desc->uav_buffers.items[i];
        // A read-only entry in uav_buffers becomes an SRV. A binding whose register is used by
        // both lists overwrites the earlier srv_root entry.
        if (s->readonly)
            r.srv_root[s->binding] = gpu_root_descriptor(b, D3D12_ROOT_PARAMETER_TYPE_SRV, s->binding, 1, all);
        else
            r.uav_root[s->binding] = gpu_root_descriptor(b, D3D12_ROOT_PARAMETER_TYPE_UAV, s->binding, 1, all);
    }
    if (desc->storage_textures.count) {
        // All storage textures share one table, with one UAV range each in space 0 and offset i.
        // Descriptor i of the bound table is therefore storage texture i.
        for (u32 i = 0; i < desc->storage_textures.count; ++i)
            gpu_root_range(b, D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, desc->storage_textures.items[i].binding, 0, i);
        r.storage_root = gpu_root_table(b, desc->storage_textures.count, all);
    }
    const GpuTextureBindingDesc* tex = desc->texture_bindings.items;
    const u32 tex_count = desc->texture_bindings.count;
    if (desc->has_srv_heap) {
        // Unlike graphics, the space-2 table is added whenever there is a heap, even with no
        // textures. Its size and base register come only from the first texture binding, falling
        // back to GPU_BINDLESS_DESCRIPTORS and register 0.
        const u32 n = tex_count && tex[0].array_size ? tex[0].array_size : GPU_BINDLESS_DESCRIPTORS;
        const u32 reg = tex_count ? tex[0].texture_binding : 0;
        r.bindless_root[0] = gpu_root_srv_table(b, n, reg, 2, all);
        gpu_root_heap_tables(b, tex, tex_count, all, r.bindless_root, &r.uses_space3);
    } else {
        for (u32 i = 0; i < tex_count; ++i)
            r.texture_root[i] = gpu_root_srv_table(b, tex[i].array_size ? tex[i].array_size : 1, tex[i].texture_binding,
                                                   tex[i].register_space, all);
    }
    if (desc->push_constants_size)
        r.push_root = gpu_root_constants(b, gpu_push_constant_words(desc->push_constants_size), desc->push_constants_binding, all);
    gpu_root_samplers(b, desc->sampler_bindings.items, desc->sampler_bindings.count, desc->has_srv_heap, 1, d->max_anisotropy);

    u64 root_hash = 0;
    r.root_signature = gpu_root_signature(d, "gpu_make_compute_pipeline", b,
                                          D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT, 0, &root_hash);
    if (!r.root_signature) {
        temp_end(&scope);
        return 0;
    }
    D3D12_COMPUTE_PIPELINE_STATE_DESC cd = {};
    cd.pRootSignature = r.root_signature;
    cd.CS = {r.cs_code, r.cs_code_len};
    // The compute key is the root signature hash continued over the shader bytes.
    const u64 key = fnv1a64_continue(root_hash, r.cs_code, r.cs_code_len);
    u32 slot = 0;
    GpuCompileJob* job = desc->compile_async ? gpu_compile_job_begin(&slot, r.root_signature, desc->name) : nullptr;
    if (job) {
        job->is_compute = 1;
        job->compute_desc = cd;
        // The code is copied only when present. If the copy's allocation fails, the job is
        // cancelled and the pipeline is compiled in the call.
        if (r.cs_code && r.cs_code_len) {
            job->code = (u8*)allocator_alloc(&d->allocator, r.cs_code_len, 16, 0);
            if (job->code) {
                memcpy(job->code, r.cs_code, r.cs_code_len);
                job->compute_desc.CS.pShaderBytecode = job->code;
            } else {  // no memory for the code copy: compile in the call
                gpu_compile_job_cancel(slot);
                job = nullptr;
            }
        }
    }
    if (job) {
        job->key = key;
        r.compile_job = slot + 1;
    } else {
        HRESULT hr = d3d12_create_pipeline_state(1, nullptr, &cd, key, &r.pipeline_state);
        if (FAILED(hr)) {
            LOG_ERROR("gpu", "gpu_make_compute_pipeline: CreateComputePipelineState failed", fa_u32(0));
            r.root_signature->Release();
            temp_end(&scope);
            return 0;
        }
    }
    gpu_copy_array(&r.uniform_blocks, d, desc->uniform_blocks.items, desc->uniform_blocks.count, sizeof(GpuUniformBlockDesc), 32);
    gpu_copy_array(&r.srv_buffers, d, desc->srv_buffers.items, desc->srv_buffers.count, sizeof(GpuStructuredBufferDesc), 32);
    gpu_copy_array(&r.uav_buffers, d, desc->uav_buffers.items, desc->uav_buffers.count, sizeof(GpuStructuredBufferDesc), 32);
    gpu_copy_array(&r.storage_textures, d, desc->storage_textures.items, desc->storage_textures.count,
                   sizeof(GpuStorageTextureBindingDesc), 32);
    gpu_copy_array(&r.texture_bindings, d, tex, tex_count, sizeof(GpuTextureBindingDesc), 32);
    gpu_copy_array(&r.sampler_bindings, d, desc->sampler_bindings.items, desc->sampler_bindings.count,
                   sizeof(GpuSamplerBindingDesc), 16);
    // The tag is added after the array hands out the handle. The job and the caller both get the
    // tagged value.
    const u64 handle = handle_array_add(&d->compute_pipelines, &r) | GPU_COMPUTE_HANDLE_TAG;
    if (job) {
        job->handle = handle;
        gpu_compile_job_submit(&d->compile_queue, slot, gpu_compile_job_run, job);
    }
    temp_end(&scope);
    return handle;
}

GpuComputePipeline gpu_make_compute_pipeline(const GpuComputePipelineDesc* desc) {
    const GpuComputePipeline p = d3d12_make_compute_pipeline(desc);
    // Stats are recorded only for a live handle, judged by its upper 32 bits.
    if (p >> 32) gpu_frame_stats_compute_pipeline_made(p, gpu_compute_pipeline_state(p));
    return p;
}

u32 gpu_compute_pipeline_state(GpuComputePipeline pipeline) {
    GpuComputePipelineRecord* r = gpu_compute_pipeline_record(pipeline);
    if (!r) return GPU_PIPELINE_FAILED;
    // Same collection of a finished job as gpu_pipeline_state.
    gpu_compile_job_complete(&r->compile_job, &r->pipeline_state, &r->compile_failed);
    if (r->pipeline_state) return GPU_PIPELINE_READY;
    return r->compile_failed ? GPU_PIPELINE_FAILED : GPU_PIPELINE_PENDING;
}

void d3d12_destroy_compute_pipeline(GpuComputePipeline pipeline) {
    GpuDevice* d = gpu_device();
    GpuComputePipelineRecord* r = gpu_compute_pipeline_record(pipeline);
    if (r) {
        if (r->compile_job) d->compile_queue.slots[r->compile_job - 1].orphaned = 1;
        gpu_release_later(r->pipeline_state);
        gpu_release_later(r->root_signature);
        gpu_free_compute_arrays(r);
        handle_array_remove(&d->compute_pipelines, pipeline & ~(u64)GPU_COMPUTE_HANDLE_TAG);
        // Clears the device's current compute pipeline if it is the one destroyed, so a later bind
        // does not match the stale handle.
        if (d->current_compute_pipeline == pipeline) d->current_compute_pipeline = 0;
        return;
    }
    // A graphics handle trips the assert. Any other unknown handle only logs a warning.
    KX_ASSERTF(!gpu_pipeline_record(pipeline),
               "assert triggered: gpu_destroy_compute_pipeline called with graphics pipeline - use gpu_destroy_pipeline instead%",
               fa_cstr(""));
    LOG_WARN("gpu", "gpu_destroy_compute_pipeline: invalid pipeline handle", fa_u32(0));
}

void gpu_destroy_compute_pipeline(GpuComputePipeline pipeline) {
    // Stats are notified before validation, with 1 marking a compute pipeline.
    gpu_frame_stats_pipeline_destroyed(pipeline, 1);
    d3d12_destroy_compute_pipeline(pipeline);
}
