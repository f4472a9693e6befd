/*
 * Binds resources for graphics draws and compute dispatches on the device's frame command list.
 * gpu_apply_bindings first checks every texture, then brings buffers and textures into readable
 * states inside one barrier batch, and last records vertex and index views and root arguments; any
 * failure clears pipeline_ready instead of recording a partial set. For compute,
 * gpu_apply_compute_pipeline must run first, because gpu_apply_compute_bindings and
 * gpu_apply_compute_uniforms both read current_compute_pipeline. gpu_apply_compute_bindings clears
 * compute_ready on entry and sets it again only once every argument has been recorded. The buffer
 * state and last_usage fields kept on the records decide which transitions and UAV barriers each
 * call submits.
 */
#include "engine/gpu/gpu_bindings.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_index_format.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_uniform.h"
#include "lib/log.h"

// Target state handed to the texture-transition helpers whenever a texture is to be sampled.
enum : u32 { GPU_STATE_SHADER_READ = 0xC0 };

static GpuBufferRecord* gpu_bind_buffer(GpuBuffer b) { return handle_array_get(&gpu_device()->buffers, b); }

// A texture that can be bound: live, with a resource (a broken render target's have none).
static GpuTextureRecord* gpu_bind_texture(GpuTexture t) {
    GpuTextureRecord* r = handle_array_get(&gpu_device()->textures, gpu_texture_bits(t));
    return r && r->resource ? r : nullptr;
}

// CPU_WRITE buffers have no resource of their own: each update copies them into the frame's
// dynamic arena and stores that address in cpu_write_address. A region-backed persistent buffer
// has no resource either, so it yields 0.
static u64 gpu_buffer_address(const GpuBufferRecord* b) {
    if (b->usage == GPU_BUFFER_USAGE_CPU_WRITE) return b->cpu_write_address;
    return b->resource ? b->resource->GetGPUVirtualAddress() : 0;
}

// Goes through gpu_submit_barrier, so inside a batch scope it is collected with the transitions
// rather than recorded on its own.
static void gpu_uav_barrier(ID3D12Resource* resource) {
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
    b.UAV.pResource = resource;
    gpu_submit_barrier(&b);
}

// Compares index and generation only, so a handle to a destroyed and reused slot never matches.
static b32 gpu_same_texture(GpuTexture a, GpuTexture b) { return a.idx == b.idx && a.gen == b.gen; }

static u32 gpu_min3(u32 a, u32 b, u32 c) { return KX_MIN(KX_MIN(a, b), c); }

// Whether a draw into the open pass writes this texture: then only its other mips may be read.
static b32 gpu_is_pass_attachment(const GpuDevice* d, GpuTexture t) {
    // Bounded by both the pass's colour count and the array size, so a count above
    // GPU_RT_MAX_ATTACHMENTS cannot read past the array.
    for (u32 i = 0; i < d->pass_color_count && i < GPU_RT_MAX_ATTACHMENTS; ++i)
        if (gpu_same_texture(d->pass_color_textures[i], t)) return 1;
    return 0;
}

// Clearing pipeline_ready is how a failed bind makes the following draws drop until the next
// successful bind.
static void gpu_bindings_fail(GpuDevice* d) { d->pipeline_ready = 0; }

void gpu_apply_bindings(const GpuBindings* b) {
    GpuDevice* d = gpu_device();
    // A skipped pass returns without touching pipeline_ready.
    if (d->pass_skipped) return;
    GpuPipelineRecord* p = gpu_pipeline_record(d->current_pipeline);
    if (!p) {
        d->pipeline_ready = 0;
        return;
    }
    // Buffers are clamped only to the array size here; the root-argument loop below checks the
    // pipeline's declared count against this value.
    const u32 srv_count = KX_MIN(b->srv_buffer_count, (u32)GPU_BINDINGS_MAX);
    // Zero when the pipeline declares no textures, otherwise the smallest of the caller's count,
    // the pipeline's count and 32.
    const u32 tex_count = p->has_textures ? gpu_min3(b->texture_count, p->texture_bindings.count, GPU_BINDINGS_MAX) : 0;
    // Checks every texture before any barrier is submitted, so a bad or still-uploading texture
    // leaves no transitions behind.
    for (u32 i = 0; i < tex_count; ++i) {
        const GpuTextureRecord* t = gpu_bind_texture(b->textures[i]);
        if (!t) {
            LOG_ERROR("gpu", "gpu_apply_bindings: invalid texture handle");
            return gpu_bindings_fail(d);
        }
        if (t->upload_fence != 0) {
            LOG_WARN("gpu", "gpu_apply_bindings: texture not ready (copy in flight), skipping draw");
            return gpu_bindings_fail(d);
        }
    }

    // Every transition and UAV barrier from both loops is recorded with the single ResourceBarrier
    // call made at batch end.
    d3d12_barrier_batch_begin();
    for (u32 i = 0; i < srv_count; ++i) {
        GpuBufferRecord* buf = gpu_bind_buffer(b->srv_buffers[i]);
        // Only GPU_WRITE buffers carry usage tracking; other kinds and invalid handles need no
        // barrier.
        if (!buf || buf->usage != GPU_BUFFER_USAGE_GPU_WRITE) continue;
        // A UAV barrier is needed only when the last use wrote the buffer; consecutive reads need
        // none.
        if (buf->last_usage == GPU_USAGE_SHADER_WRITE) gpu_uav_barrier(buf->resource);
        buf->last_usage = GPU_USAGE_SHADER_READ;
    }
    for (u32 i = 0; i < tex_count; ++i) {
        // Cannot be null: the same handles passed the check in the first loop.
        GpuTextureRecord* t = gpu_bind_texture(b->textures[i]);
        if (t->last_usage == GPU_USAGE_SHADER_WRITE) gpu_uav_barrier(t->resource);
        // When the texture is also a colour attachment of a multi-mip pass, every mip except the
        // one being rendered is moved to shader read, leaving pass_mip writable. With mip_count 4
        // and pass_mip 1, mips 0, 2 and 3 are transitioned.
        if (d->pass_mip_levels > 1 && gpu_is_pass_attachment(d, b->textures[i])) {
            for (u32 m = 0; m < t->mip_count; ++m)
                if (m != d->pass_mip)
                    d3d12_texture_transition_range(t, m, 1, 0, t->layer_count, GPU_STATE_SHADER_READ, GPU_USAGE_SHADER_READ);
        } else {
            d3d12_texture_transition(t, GPU_STATE_SHADER_READ, GPU_USAGE_SHADER_READ);
        }
    }
    d3d12_barrier_batch_end();

    ID3D12GraphicsCommandList* cmd = d->cmd;
    // The upper 32 bits hold the handle's generation, which is 0 for the "no vertex buffer" value.
    if (b->vertex_buffer >> 32) {
        const GpuBufferRecord* vb = gpu_bind_buffer(b->vertex_buffer);
        if (!vb) {
            LOG_ERROR("gpu", "gpu_apply_bindings: invalid vertex buffer handle");
            return gpu_bindings_fail(d);
        }
        D3D12_VERTEX_BUFFER_VIEW view;
        // CPU_WRITE buffers use this frame's arena address with the stored view size; buffers made
        // as vertex buffers reuse their view; any other buffer is bound whole from its address.
        if (vb->usage == GPU_BUFFER_USAGE_CPU_WRITE)
            view = {vb->cpu_write_address, vb->vertex_view.SizeInBytes, 0};
        else if (vb->vertex_view.BufferLocation != 0)
            view = vb->vertex_view;
        else
            view = {gpu_buffer_address(vb), vb->size, 0};
        // The pipeline's stride always replaces whatever stride the view carried.
        view.StrideInBytes = p->vertex_stride;
        cmd->IASetVertexBuffers(0, 1, &view);
    }
    // Unlike the vertex buffer, absence is tested on the whole handle.
    if (b->index_buffer != 0) {
        const GpuBufferRecord* ib = gpu_bind_buffer(b->index_buffer);
        if (!ib) {
            LOG_ERROR("gpu", "gpu_apply_bindings: invalid index buffer handle");
            return gpu_bindings_fail(d);
        }
        const u64 address = ib->usage == GPU_BUFFER_USAGE_CPU_WRITE ? ib->cpu_write_address : ib->index_view.BufferLocation;
        // The index format comes from the bindings on every call and replaces the 16-bit format
        // stored when the buffer was created.
        const D3D12_INDEX_BUFFER_VIEW view = {
            address, ib->index_view.SizeInBytes,
            b->index_format == GPU_INDEX_FORMAT_U32 ? DXGI_FORMAT_R32_UINT : DXGI_FORMAT_R16_UINT};
        cmd->IASetIndexBuffer(&view);
    }
    const GpuStructuredBufferDesc* items = (const GpuStructuredBufferDesc*)p->srv_buffers.data;
    // Walks the structured buffers the pipeline declares. Each one needs a matching bindings
    // entry, so a pipeline declaring more buffers than the caller supplied fails the bind.
    for (u32 i = 0; i < p->srv_buffers.count && i < GPU_BINDINGS_MAX; ++i) {
        if (i >= srv_count) {
            LOG_ERROR("gpu", "gpu_apply_bindings: pipeline SRV % exceeds bindings array len %", fa_u32(i),
                      fa_u32(b->srv_buffer_count));
            return gpu_bindings_fail(d);
        }
        const GpuBufferRecord* buf = gpu_bind_buffer(b->srv_buffers[i]);
        if (!buf) {
            LOG_ERROR("gpu", "gpu_apply_bindings: invalid srv buffer handle at pipeline slot %", fa_u32(i));
            return gpu_bindings_fail(d);
        }
        const u32 binding = items[i].binding;
        // Read-only buffers take the SRV root table and writable ones the UAV table. Both are
        // indexed by the shader binding number, not by position, and a negative entry means the
        // pipeline has no such parameter.
        const i32 root = items[i].readonly ? p->srv_root[binding] : p->uav_root[binding];
        if (root < 0) {
            LOG_ERROR("gpu", "gpu_apply_bindings: storage buffer binding % has no % root parameter in pipeline %",
                      fa_u32(binding), fa_cstr(items[i].readonly ? "SRV" : "UAV"), fa_cstr(p->name ? p->name : "<unnamed>"));
            return gpu_bindings_fail(d);
        }
        if (items[i].readonly)
            cmd->SetGraphicsRootShaderResourceView((u32)root, gpu_buffer_address(buf));
        else
            cmd->SetGraphicsRootUnorderedAccessView((u32)root, gpu_buffer_address(buf));
    }
    const GpuTextureBindingDesc* tex = (const GpuTextureBindingDesc*)p->texture_bindings.data;
    for (u32 i = 0; i < tex_count; ++i) {
        const GpuTextureRecord* t = gpu_bind_texture(b->textures[i]);
        if (p->has_srv_heap && tex[i].bind_mode != GPU_TEX_BIND_SINGLE) continue;  // reached through the heap tables
        if (p->texture_root[i] < 0) {
            LOG_ERROR("gpu", "gpu_apply_bindings: texture % has no root parameter in pipeline %", fa_u32(i),
                      fa_cstr(p->name ? p->name : "<unnamed>"));
            return gpu_bindings_fail(d);
        }
        // Each directly bound texture gets its own descriptor table starting at the texture's
        // shader-visible SRV.
        cmd->SetGraphicsRootDescriptorTable((u32)p->texture_root[i], D3D12_GPU_DESCRIPTOR_HANDLE{t->srv_gpu});
    }
    // Only reached when every view and root argument was recorded.
    d->pipeline_ready = 1;
}

// ---------------------------------------------------------------------------------------------
// Compute

void gpu_apply_compute_pipeline(GpuComputePipeline pipeline) {
    GpuDevice* d = gpu_device();
    // Commands are recorded on the frame list, so outside a frame the call only logs.
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_apply_compute_pipeline"));
        return;
    }
    GpuComputePipelineRecord* k = gpu_compute_pipeline_record(pipeline);
    // Runs before the pipeline_state test below, which alone decides whether the pipeline can be
    // used.
    if (k) gpu_compile_job_complete(&k->compile_job, &k->pipeline_state, &k->compile_failed);
    // A missing or uncompiled pipeline leaves no compute pipeline current, so later compute
    // bindings return early.
    if (!k || !k->pipeline_state) {
        d->current_compute_pipeline = 0;
        d->compute_ready = 0;
        return;
    }
    ID3D12GraphicsCommandList* cmd = d->cmd;
    cmd->SetPipelineState(k->pipeline_state);
    cmd->SetComputeRootSignature(k->root_signature);
    // Every bindless table starts at the beginning of the shader-visible heap. Tables 0 and 1 are
    // gated by the pipeline's flags, and tables 2 and 3 by whether a root index was assigned.
    if (k->has_srv_heap) cmd->SetComputeRootDescriptorTable((u32)k->bindless_root[0], d->shader_gpu_start);
    if (k->uses_space3) cmd->SetComputeRootDescriptorTable((u32)k->bindless_root[1], d->shader_gpu_start);
    for (u32 i = 2; i < 4; ++i)
        if (k->bindless_root[i] != -1) cmd->SetComputeRootDescriptorTable((u32)k->bindless_root[i], d->shader_gpu_start);
    // Writes the value 0 into each 32-bit push-constant word, one word per call.
    if (k->push_constants_size)
        for (u32 w = 0; w < gpu_push_constant_words(k->push_constants_size); ++w)
            cmd->SetComputeRoot32BitConstant((u32)k->push_root, 0, w);
    d->current_compute_pipeline = pipeline;
    // Clearing the graphics pipeline lets the assertion in gpu_apply_compute_uniforms pass.
    d->current_pipeline = 0;
    d->compute_ready = 1;
}

// The mips of a sampled texture that the same bindings write as storage, as a bit set.
static u32 gpu_storage_mips(const GpuComputeBindings* b, u32 image_count, GpuTexture t) {
    u32 mips = 0;
    for (u32 i = 0; i < image_count; ++i)
        if (gpu_same_texture(b->images[i].texture, t) && b->images[i].mip < 32) mips |= 1u << b->images[i].mip;
    return mips;
}

// Submits all compute transitions in one batch, in this order: writable buffers, read buffers,
// sampled textures, storage images. An invalid handle is skipped here; the root-argument code
// reports it.
static void gpu_compute_states(const GpuComputeBindings* b, u32 srv_count, u32 uav_count, u32 image_count,
                               u32 tex_count) {
    d3d12_barrier_batch_begin();
    for (u32 i = 0; i < uav_count; ++i) {
        GpuBufferRecord* buf = gpu_bind_buffer(b->uav_buffers[i]);
        if (!buf || buf->usage != GPU_BUFFER_USAGE_GPU_WRITE) continue;
        // A buffer already in UAV state needs only a UAV barrier. It gets one when it has been
        // used before (last_usage nonzero), so a dispatch waits for the one before it.
        if (buf->state == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
            if (buf->last_usage != 0) gpu_uav_barrier(buf->resource);
        } else {
            // Otherwise the buffer moves from its recorded state to UAV, and the record is updated
            // so later barriers start from the right state.
            D3D12_RESOURCE_BARRIER t = {};
            t.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
            t.Transition.pResource = buf->resource;
            t.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
            t.Transition.StateBefore = buf->state;
            t.Transition.StateAfter = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
            gpu_submit_barrier(&t);
            buf->state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
        }
        buf->last_usage = GPU_USAGE_SHADER_WRITE;
    }
    // Read buffers keep their current state; only a UAV barrier after a write is submitted.
    for (u32 i = 0; i < srv_count; ++i) {
        GpuBufferRecord* buf = gpu_bind_buffer(b->srv_buffers[i]);
        if (!buf || buf->usage != GPU_BUFFER_USAGE_GPU_WRITE) continue;
        if (buf->last_usage == GPU_USAGE_SHADER_WRITE) gpu_uav_barrier(buf->resource);
        buf->last_usage = GPU_USAGE_SHADER_READ;
    }
    for (u32 i = 0; i < tex_count; ++i) {
        GpuTextureRecord* t = gpu_bind_texture(b->textures[i]);
        if (!t) continue;
        if (t->last_usage == GPU_USAGE_SHADER_WRITE) gpu_uav_barrier(t->resource);
        // A texture that is sampled at some mips and written as an image at others has only its
        // unwritten mips moved to shader read. With mip_count 3 and written 0b010, mips 0 and 2
        // are transitioned. Mips of 32 and above are always transitioned.
        const u32 written = gpu_storage_mips(b, image_count, b->textures[i]);
        if (written) {
            for (u32 m = 0; m < t->mip_count; ++m)
                if (!(m < 32 && (written >> m) & 1))
                    d3d12_texture_transition_range(t, m, 1, 0, t->layer_count, GPU_STATE_SHADER_READ, GPU_USAGE_SHADER_READ);
            // Set here because the per-mip path updates last_usage only through the range helper.
            t->last_usage = GPU_USAGE_SHADER_READ;
        } else {
            d3d12_texture_transition(t, GPU_STATE_SHADER_READ, GPU_USAGE_SHADER_READ);
        }
    }
    // Each image moves only its own mip, across every layer, to UAV state. Textures not created
    // for storage are skipped.
    for (u32 i = 0; i < image_count; ++i) {
        GpuTextureRecord* t = gpu_bind_texture(b->images[i].texture);
        if (!t || !t->is_storage) continue;
        if (t->last_usage == GPU_USAGE_SHADER_WRITE) gpu_uav_barrier(t->resource);
        d3d12_texture_transition_range(t, b->images[i].mip, 1, 0, t->layer_count, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                       GPU_USAGE_SHADER_WRITE);
        t->last_usage = GPU_USAGE_SHADER_WRITE;
    }
    d3d12_barrier_batch_end();
}

void gpu_apply_compute_bindings(const GpuComputeBindings* b) {
    GpuDevice* d = gpu_device();
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_apply_compute_bindings"));
        return;
    }
    GpuComputePipelineRecord* k = gpu_compute_pipeline_record(d->current_compute_pipeline);
    // Cleared up front, so every early return below leaves dispatches dropped.
    d->compute_ready = 0;
    if (!k) return;
    // Each count is the smallest of the caller's count, the pipeline's declared count and 32;
    // extra entries on either side are ignored.
    const u32 srv_count = gpu_min3(b->srv_buffer_count, k->srv_buffers.count, GPU_BINDINGS_MAX);
    const u32 uav_count = gpu_min3(b->uav_buffer_count, k->uav_buffers.count, GPU_BINDINGS_MAX);
    const u32 image_count = gpu_min3(b->image_count, k->storage_textures.count, GPU_BINDINGS_MAX);
    const u32 tex_count = gpu_min3(b->texture_count, k->texture_bindings.count, GPU_BINDINGS_MAX);
    // The device keeps the bound writable buffers and image textures along with their counts, and
    // the count of dispatches since this bind starts again at zero.
    memcpy(d->compute_uav_buffers, b->uav_buffers, sizeof(GpuBuffer) * uav_count);
    d->compute_uav_count = uav_count;
    for (u32 i = 0; i < image_count; ++i) d->compute_images[i] = b->images[i].texture;
    d->compute_image_count = image_count;
    d->dispatches_since_bind = 0;
    gpu_compute_states(b, srv_count, uav_count, image_count, tex_count);

    ID3D12GraphicsCommandList* cmd = d->cmd;
    const GpuStructuredBufferDesc* srv_items = (const GpuStructuredBufferDesc*)k->srv_buffers.data;
    for (u32 i = 0; i < srv_count; ++i) {
        const GpuBufferRecord* buf = gpu_bind_buffer(b->srv_buffers[i]);
        if (!buf) {
            LOG_ERROR("gpu", "gpu_apply_compute_bindings: invalid srv buffer handle");
            return;
        }
        // The root parameter is looked up by the descriptor's binding number, not by the entry's
        // position.
        cmd->SetComputeRootShaderResourceView((u32)k->srv_root[srv_items[i].binding], gpu_buffer_address(buf));
    }
    const GpuStructuredBufferDesc* uav_items = (const GpuStructuredBufferDesc*)k->uav_buffers.data;
    for (u32 i = 0; i < uav_count; ++i) {
        const GpuBufferRecord* buf = gpu_bind_buffer(b->uav_buffers[i]);
        if (!buf) {
            LOG_ERROR("gpu", "gpu_apply_compute_bindings: invalid uav buffer handle");
            return;
        }
        const u64 address = buf->resource ? buf->resource->GetGPUVirtualAddress() : 0;
        // Read-only entries in the writable list are bound through the SRV root table.
        if (uav_items[i].readonly)
            cmd->SetComputeRootShaderResourceView((u32)k->srv_root[uav_items[i].binding], address);
        else
            cmd->SetComputeRootUnorderedAccessView((u32)k->uav_root[uav_items[i].binding], address);
    }
    // The counter advances before the images are checked, so a failing image still uses up its
    // slots in this frame's window.
    if (image_count) {
        const u32 before = d->compute_image_descriptors;
        d->compute_image_descriptors += image_count;
        KX_ASSERTF(d->compute_image_descriptors <= GPU_FRAME_DESCRIPTORS,
                   "assert triggered: d3d12: % compute image binds this frame, the per-frame window is %",
                   fa_u32(d->compute_image_descriptors), fa_u32(GPU_FRAME_DESCRIPTORS));
        // Images get descriptors in the current frame slot's window past the bindless range. With
        // frame_slot 1 and 10 images already bound this frame, the copies start at
        // GPU_BINDLESS_SLOTS + GPU_FRAME_DESCRIPTORS + 10.
        const u32 first = GPU_BINDLESS_SLOTS + GPU_FRAME_DESCRIPTORS * d->frame_slot + before;
        for (u32 i = 0; i < image_count; ++i) {
            const GpuTextureRecord* t = gpu_bind_texture(b->images[i].texture);
            // The texture holds one UAV descriptor per mip, so the mip must be below uav_count.
            if (!t || !t->is_storage || b->images[i].mip >= t->uav_count) {
                LOG_ERROR("gpu", "gpu_apply_compute_bindings: invalid or non-storage texture at slot %", fa_u32(i));
                return;
            }
            d->device->CopyDescriptorsSimple(1, gpu_bindless_slot_cpu(first + i),
                                             D3D12_CPU_DESCRIPTOR_HANDLE{t->uav_cpu_handles[b->images[i].mip]},
                                             D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
        }
        // One table covers all the images, because their descriptors were copied to consecutive
        // slots.
        cmd->SetComputeRootDescriptorTable((u32)k->storage_root, gpu_bindless_slot_gpu(first));
    }
    // With a shader-visible heap, textures are reached through the bindless tables and need no
    // per-texture table.
    if (k->has_textures && !k->has_srv_heap) {
        for (u32 i = 0; i < tex_count; ++i) {
            const GpuTextureRecord* t = gpu_bind_texture(b->textures[i]);
            if (!t) {
                LOG_ERROR("gpu", "gpu_apply_compute_bindings: invalid texture handle");
                return;
            }
            cmd->SetComputeRootDescriptorTable((u32)k->texture_root[i], D3D12_GPU_DESCRIPTOR_HANDLE{t->srv_gpu});
        }
    }
    d->compute_ready = 1;
}

void gpu_apply_compute_uniforms(u32 slot, const void* data, u32 size) {
    GpuDevice* d = gpu_device();
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_apply_compute_uniforms"));
        return;
    }
    KX_ASSERTF(d->current_pipeline == 0,
               "assert triggered: gpu_apply_compute_uniforms called with graphics pipeline active - use gpu_apply_uniforms "
               "instead%",
               fa_cstr(""));
    GpuComputePipelineRecord* k = gpu_compute_pipeline_record(d->current_compute_pipeline);
    if (!k) return;
    // Slots 32 and above are out of range, and this clears compute_ready.
    if (slot >= 32) {
        LOG_ERROR("gpu", "gpu_apply_compute_uniforms: slot % out of range", fa_u32(slot));
        d->compute_ready = 0;
        return;
    }
    // A slot the pipeline does not use is ignored silently and leaves compute_ready unchanged.
    if (k->slot_root[slot] == -1) return;
    u32 block = 0, offset = 0;
    // Returns a CPU pointer together with the block index and byte offset in the current frame
    // slot's uniform chain; the root CBV address is rebuilt from those two values.
    void* cpu = gpu_upload_uniforms(size, &block, &offset);
    if (!cpu) {
        d->compute_ready = 0;
        return;
    }
    // A size of zero copies nothing, so data is not read.
    if (size) memcpy(cpu, data, size);
    d->cmd->SetComputeRootConstantBufferView((u32)k->slot_root[slot],
                                             d->uniform_chains[d->frame_slot].blocks[block].gpu_address + offset);
}
