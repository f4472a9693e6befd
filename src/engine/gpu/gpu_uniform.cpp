/*
 * Carves uniform data out of a chain of persistently mapped upload buffers, one chain per frame
 * slot, and binds it as root constant buffer views. gpu_upload_uniforms moves a cursor held on the
 * device (uniform_block, uniform_offset) through the current chain. It skips to the next block
 * when an aligned range does not fit, and it appends a larger block when the chain runs out.
 * gpu_apply_uniform_data adds a cache for slots whose name hash matches a registered frame uniform
 * block: equal bytes against the CPU shadow rebind this frame's earlier upload. Pipelines map
 * slots to frame blocks lazily and redo the mapping when the block count changes.
 */
#include "engine/gpu/gpu_uniform.h"

#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_pipeline.h"
#include "lib/log.h"

GpuUniformChainBlock gpu_create_uniform_chain_block(u32 size) {
    GpuDevice* d = gpu_device();
    GpuUniformChainBlock b = {};
    // An upload heap keeps the buffer CPU-writable and GPU-readable in GENERIC_READ without any
    // transitions.
    D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_UPLOAD, 0, 0, 0, 0};
    D3D12_RESOURCE_DESC rd = gpu_buffer_desc(size, D3D12_RESOURCE_FLAG_NONE);
    ID3D12Resource* r = nullptr;
    HRESULT hr = d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_GENERIC_READ,
                                                    nullptr, IID_ID3D12Resource, (void**)&r);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("CreateCommittedResource uniform block"), fa_u32((u32)hr));
        return b;
    }
    // An empty read range, since the CPU only writes this memory. The mapping stays open for the
    // block's whole life.
    D3D12_RANGE none = {0, 0};
    void* p = nullptr;
    hr = r->Map(0, &none, &p);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("Map uniform block"), fa_u32((u32)hr));
        r->Release();
        return b;
    }
    // Tracking happens only after Map succeeds. Every failure path returns the zeroed block, and
    // callers detect it by its null resource.
    gpu_memory_track(r, "uniform_block", GPU_MEMORY_INTERNAL, size, p, size);
    b.resource = r;
    b.cpu = (u8*)p;
    b.gpu_address = r->GetGPUVirtualAddress();
    b.size = size;
    return b;
}

b32 d3d12_uniform_chains_init(GpuDevice* d) {
    for (u32 s = 0; s < GPU_FRAME_SLOTS; ++s) {
        GpuUniformChainBlock b = gpu_create_uniform_chain_block(GPU_UNIFORM_FIRST_BLOCK);
        if (!b.resource) return 0;
        d->uniform_chains[s].blocks[0] = b;
        d->uniform_chains[s].count = 1;
    }
    LOG_INFO("gpu", "D3D12: uniform chain % per frame to start", fa_bytes(GPU_UNIFORM_FIRST_BLOCK));
    return 1;
}

void* gpu_upload_uniforms(u32 size, u32* block, u32* offset) {
    GpuDevice* d = gpu_device();
    GpuUniformChain* c = &d->uniform_chains[d->frame_slot];
    u32 i = d->uniform_block;
    // Rounds the cursor up to the 256-byte constant buffer alignment. Example: offset 300 becomes
    // 512.
    u64 a = ((u64)d->uniform_offset + 255) & ~255ull;
    // Walks on through later blocks, each starting at offset 0, until one holds size bytes. The
    // tails of blocks passed over stay unused for the rest of the frame.
    while (i < c->count && a + size > c->blocks[i].size) {
        ++i;
        a = 0;
    }
    if (i >= c->count) {
        // A full chain of GPU_UNIFORM_CHAIN_BLOCKS drops the upload instead of growing further.
        if (c->count == GPU_UNIFORM_CHAIN_BLOCKS) {
            LOG_ERROR("gpu", "gpu_upload_uniforms: uniform chain full (% blocks), % bytes dropped",
                      fa_u32(GPU_UNIFORM_CHAIN_BLOCKS), fa_u32(size));
            return nullptr;
        }
        const u64 rounded = ((u64)size + 255) & ~255ull;
        // The new block doubles the last one, is at least the rounded request and is capped at
        // GPU_UNIFORM_MAX_BLOCK. Example: after an 8 MiB block, 100 bytes give a 16 MiB block and
        // a 20 MiB request gives 20 MiB.
        const u64 grown = KX_MIN(KX_MAX(2 * (u64)c->blocks[c->count - 1].size, rounded), (u64)GPU_UNIFORM_MAX_BLOCK);
        GpuUniformChainBlock b = {};
        // A request above the cap leaves b zeroed, and the null-resource check below reports it as
        // a failed block.
        if (rounded <= GPU_UNIFORM_MAX_BLOCK) b = gpu_create_uniform_chain_block((u32)grown);
        if (!b.resource) {
            LOG_ERROR("gpu", "gpu_upload_uniforms: uniform block of % failed, % bytes dropped", fa_bytes(grown), fa_u32(size));
            return nullptr;
        }
        LOG_INFO("gpu", "D3D12: uniform chain of frame slot % grows by %", fa_u32(d->frame_slot), fa_bytes(grown));
        c->blocks[c->count++] = b;
        i = c->count - 1;
        a = 0;
    }
    // Storing the cursor makes the next upload of this frame continue after this range, in the
    // same block.
    d->uniform_block = i;
    d->uniform_offset = (u32)(a + size);
    *block = i;
    *offset = (u32)a;
    return c->blocks[i].cpu + a;
}

void gpu_upload_uniforms_record(GpuUniformBinding* out, u32 size, void** cpu) {
    GpuDevice* d = gpu_device();
    u32 block = 0, offset = 0;
    // On success the binding is stamped with frame_index, so that gpu_apply_uniforms refuses it in
    // any later frame.
    void* p = gpu_upload_uniforms(size, &block, &offset);
    if (!p) {
        memset(out, 0, sizeof *out);
        *cpu = nullptr;
        return;
    }
    *out = GpuUniformBinding{offset, size, d->frame_index, block};
    *cpu = p;
}

void gpu_register_frame_uniform_block(u32 name_hash, u32 size) {
    GpuFrameUniformBlocks* t = &gpu_device()->frame_uniforms;
    u32 expected = 0;
    // A spin lock on t->lock. A failed compare-exchange overwrites expected, so expected is reset
    // to 0 before each retry.
    while (!__atomic_compare_exchange_n(&t->lock, &expected, 1u, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = 0;
        __builtin_ia32_pause();
    }
    const u32 count = t->count;
    for (u32 i = 0; i < count; ++i) {
        // A second registration of the same hash changes nothing. A larger size only warns, and
        // data larger than the stored size skips the cache in gpu_apply_uniform_data.
        if (t->blocks[i].name_hash != name_hash) continue;
        if (size > t->blocks[i].size)
            LOG_WARN("gpu", "gpu_register_frame_uniform_block: block % grew from % to % bytes; larger values bind per draw",
                     fa_hex(name_hash), fa_u32(t->blocks[i].size), fa_u32(size));
        __atomic_store_n(&t->lock, 0u, __ATOMIC_RELEASE);
        return;
    }
    // Shadow offsets stay 16-byte aligned. Example: a 20-byte block uses 32 bytes of the shadow.
    const u64 rounded = ((u64)size + 15) & ~15ull;
    if (count == GPU_FRAME_UNIFORM_BLOCKS || t->used + rounded > GPU_FRAME_UNIFORM_SHADOW) {
        LOG_WARN("gpu", "gpu_register_frame_uniform_block: table full, block % binds per draw", fa_hex(name_hash));
        __atomic_store_n(&t->lock, 0u, __ATOMIC_RELEASE);
        return;
    }
    GpuFrameUniformBlock* b = &t->blocks[count];
    b->name_hash = name_hash;
    b->size = size;
    b->offset = t->used;
    // A zeroed last binding has size 0, so the first apply of the block cannot match it and always
    // uploads.
    memset(&b->last_binding, 0, sizeof b->last_binding);
    t->used += (u32)rounded;
    // count is published with release only after the entry is filled. A reader that loads count
    // with acquire, as gpu_pipeline_frame_block_slot does, sees complete entries without taking
    // the lock.
    __atomic_store_n(&t->count, count + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&t->lock, 0u, __ATOMIC_RELEASE);
}

void gpu_apply_uniforms(u32 slot, GpuUniformBinding binding) {
    GpuDevice* d = gpu_device();
    if (!d || d->pass_skipped) return;
    KX_ASSERTF(!d->current_compute_pipeline,
               "assert triggered: gpu_apply_uniforms called with compute pipeline active - use gpu_apply_compute_uniforms instead%",
               fa_cstr(""));
    const GpuPipelineRecord* r = gpu_pipeline_record(d->current_pipeline);
    if (!r) return;
    if (slot >= 32) {
        LOG_ERROR("gpu", "gpu_apply_uniforms: slot % out of range (max %)", fa_u32(slot), fa_u32(32));
        return;
    }
    if (r->slot_root[slot] == -1) return;
    // A zero binding from a failed upload is not bound, and neither is one stamped in another
    // frame, whose chain block may have been reused since.
    if (binding.size == 0 || binding.frame != d->frame_index) return;
    const GpuUniformChain* c = &d->uniform_chains[d->frame_slot];
    if (binding.block >= c->count) return;
    d->cmd->SetGraphicsRootConstantBufferView((u32)r->slot_root[slot], c->blocks[binding.block].gpu_address + binding.offset);
}

u8 gpu_pipeline_frame_block_slot(GpuPipelineRecord* pipeline, u32 slot) {
    const GpuFrameUniformBlocks* t = &gpu_device()->frame_uniforms;
    const u32 count = __atomic_load_n(&t->count, __ATOMIC_ACQUIRE);
    // frame_block_stamp is the block count the mapping was built for. Registrations only append,
    // so an equal count means the mapping is still current.
    if (count != pipeline->frame_block_stamp) {
        for (u32 s = 0; s < 32; ++s) {
            u8 found = 255;
            const u32 hash = pipeline->slot_name_hash[s];
            // A zero hash marks a slot without a name; such a slot maps to 255.
            if (hash)
                for (u32 i = 0; i < count; ++i)
                    if (t->blocks[i].name_hash == hash) found = (u8)i;
            pipeline->slot_frame_block[s] = found;
        }
        pipeline->frame_block_stamp = count;
    }
    return slot < 32 ? pipeline->slot_frame_block[slot] : 255;
}

void gpu_apply_uniform_data(u32 slot, const void* data, u32 size) {
    GpuDevice* d = gpu_device();
    if (!d || d->pass_skipped) return;
    GpuFrameUniformBlocks* t = &d->frame_uniforms;
    GpuFrameUniformBlock* fb = nullptr;
    GpuPipelineRecord* r = gpu_pipeline_record(d->current_pipeline);
    if (r && slot < 32) {
        const u8 b = gpu_pipeline_frame_block_slot(r, slot);
        // The block is used only when the data fits its registered size; larger data uploads
        // without the cache.
        if (b != 255 && size <= t->blocks[b].size) fb = &t->blocks[b];
    }
    // Reuse needs the same size, an upload made in this frame and bytes equal to the shadow copy.
    // One memcmp replaces a new upload.
    if (fb && fb->last_binding.size == size && fb->last_binding.frame == d->frame_index &&
        memcmp(t->shadow + fb->offset, data, size) == 0) {
        gpu_apply_uniforms(slot, fb->last_binding);
        return;
    }
    GpuUniformBinding binding = {};
    u32 block = 0, offset = 0;
    void* cpu = gpu_upload_uniforms(size, &block, &offset);
    if (cpu) {
        binding = GpuUniformBinding{offset, size, d->frame_index, block};
        memcpy(cpu, data, size);
        // Only a successful upload refreshes the shadow and last_binding, so a failed upload never
        // becomes the reuse target.
        if (fb) {
            memcpy(t->shadow + fb->offset, data, size);
            fb->last_binding = binding;
        }
    }
    // When the upload failed, binding stays zero and gpu_apply_uniforms ignores it.
    gpu_apply_uniforms(slot, binding);
}
