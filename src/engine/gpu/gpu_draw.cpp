/*
 * Records draw, dispatch and rasterizer-state commands onto the D3D12 command list of the device
 * returned by gpu_device(). Draws and dispatches are counted in frame stats before any check, so
 * dropped calls are still counted. Draws, viewports, scissors and push constants return early when
 * the pass is skipped, and draws also need a ready pipeline. Dispatches instead need an open frame
 * and complete compute bindings. Indirect calls resolve the argument buffer handle, prepare it as
 * indirect arguments, then run ExecuteIndirect with one of the device's command signatures.
 */
#include "engine/gpu/gpu_draw.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_pipeline.h"
#include "lib/log.h"

void gpu_draw(u32 vertex_count, u32 instance_count) {
    gpu_frame_stats_count_draw(vertex_count, instance_count);
    GpuDevice* d = gpu_device();
    // The draw is counted above even when this check drops it.
    if (d->pass_skipped || !d->pipeline_ready) return;
    d->cmd->DrawInstanced(vertex_count, instance_count, 0, 0);
}

void gpu_draw_indexed(u32 index_count, u32 instance_count, u32 first_index, u32 first_instance) {
    gpu_frame_stats_count_draw(index_count, instance_count);
    GpuDevice* d = gpu_device();
    if (d->pass_skipped || !d->pipeline_ready) return;
    // Base vertex is fixed at 0, while first_index and first_instance pass through.
    d->cmd->DrawIndexedInstanced(index_count, instance_count, first_index, 0, first_instance);
}

// fn is used only to name the public caller in the error log.
static void gpu_draw_indirect_with(const char* fn, ID3D12CommandSignature* signature, GpuBuffer arguments, u32 offset) {
    gpu_frame_stats_count_indirect_draw();
    GpuDevice* d = gpu_device();
    if (d->pass_skipped || !d->pipeline_ready) return;
    GpuBufferRecord* b = handle_array_get(&d->buffers, arguments);
    if (!b || !b->resource) {
        LOG_ERROR("gpu", "%: invalid args buffer", fa_cstr(fn));
        return;
    }
    d3d12_buffer_to_indirect_args(b);
    // Reads one argument record at byte offset, with no count buffer.
    d->cmd->ExecuteIndirect(signature, 1, b->resource, offset, nullptr, 0);
}

void gpu_draw_indirect(GpuBuffer arguments, u32 offset) {
    gpu_draw_indirect_with("gpu_draw_indirect", gpu_device()->draw_signature, arguments, offset);
}

void gpu_draw_indexed_indirect(GpuBuffer arguments, u32 offset) {
    gpu_draw_indirect_with("gpu_draw_indexed_indirect", gpu_device()->draw_indexed_signature, arguments, offset);
}

// Issues a UAV barrier on each bound compute buffer and image, inside one barrier batch. This
// orders a dispatch after the writes of the previous one. Handles that no longer resolve to a
// resource are skipped.
void d3d12_compute_uav_barriers(void) {
    GpuDevice* d = gpu_device();
    // Zero means no dispatch has run since the counter was last cleared, so there are no earlier
    // writes to order against.
    if (d->dispatches_since_bind == 0) return;
    d3d12_barrier_batch_begin();
    for (u32 i = 0; i < d->compute_uav_count; ++i) {
        const GpuBufferRecord* b = handle_array_get(&d->buffers, d->compute_uav_buffers[i]);
        if (!b || !b->resource) continue;
        D3D12_RESOURCE_BARRIER u = {};
        u.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
        u.UAV.pResource = b->resource;
        gpu_submit_barrier(&u);
    }
    for (u32 i = 0; i < d->compute_image_count; ++i) {
        const GpuTextureRecord* t = handle_array_get(&d->textures, gpu_texture_bits(d->compute_images[i]));
        if (!t || !t->resource) continue;
        D3D12_RESOURCE_BARRIER u = {};
        u.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
        u.UAV.pResource = t->resource;
        gpu_submit_barrier(&u);
    }
    d3d12_barrier_batch_end();
}

void gpu_dispatch(u32 x, u32 y, u32 z) {
    gpu_frame_stats_count_dispatch();
    GpuDevice* d = gpu_device();
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_dispatch"));
        return;
    }
    // An empty grid returns after being counted but before barriers or the counter change.
    if (x == 0 || y == 0 || z == 0) return;
    if (!d->compute_ready) {
        // The flag limits the error to one log line until something clears it.
        if (!d->dispatch_drop_logged)
            LOG_ERROR("gpu", "d3d12: dispatch dropped: incomplete compute bindings (see prior errors)");
        d->dispatch_drop_logged = 1;
        return;
    }
    // Barriers run before the increment, so the first dispatch sees a count of zero and gets none.
    d3d12_compute_uav_barriers();
    d->dispatches_since_bind += 1;
    d->cmd->Dispatch(x, y, z);
}

void d3d12_dispatch_indirect(GpuBuffer arguments, u32 offset) {
    GpuDevice* d = gpu_device();
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_dispatch_indirect"));
        return;
    }
    if (!d->compute_ready) {
        if (!d->dispatch_drop_logged) LOG_ERROR("gpu", "d3d12: indirect dispatch dropped (see prior errors)");
        d->dispatch_drop_logged = 1;
        return;
    }
    GpuBufferRecord* b = handle_array_get(&d->buffers, arguments);
    if (!b || !b->resource) {
        LOG_ERROR("gpu", "gpu_dispatch_indirect: invalid args buffer");
        return;
    }
    d3d12_buffer_to_indirect_args(b);
    d3d12_compute_uav_barriers();
    d->dispatches_since_bind += 1;
    d->cmd->ExecuteIndirect(d->dispatch_signature, 1, b->resource, offset, nullptr, 0);
}

// The stats count lives here, so d3d12_dispatch_indirect alone does not count.
void gpu_dispatch_indirect(GpuBuffer arguments, u32 offset) {
    gpu_frame_stats_count_dispatch();
    d3d12_dispatch_indirect(arguments, offset);
}

// Truncation toward zero, held inside the 32-bit range.
static i32 gpu_trunc_i32(f64 v) {
    // The negated comparison also catches NaN, which maps to 0, while values at or below -2^31 map
    // to INT_MIN. For example, 3e9 gives 0x7FFFFFFF and -1.7 gives -1.
    if (!(v > -2147483648.0)) return v != v ? 0 : (i32)0x80000000u;
    if (v >= 2147483647.0) return 0x7FFFFFFF;
    return (i32)v;
}

void gpu_set_viewports(const GpuViewport* viewports, u32 count) {
    GpuDevice* d = gpu_device();
    if (d->pass_skipped) return;
    KX_ASSERTF(count <= GPU_MAX_VIEWPORTS, "assert triggered: too many viewports%", fa_cstr(""));
    // With count 0, neither viewports nor scissors are set.
    if (count == 0) return;
    D3D12_RECT rects[GPU_MAX_VIEWPORTS];
    for (u32 i = 0; i < count; ++i) {
        const GpuViewport* v = &viewports[i];
        // Each viewport gets a scissor covering exactly its rectangle. For example, x=10.5 and
        // width=100 give left 10 and right 110, since 110.5 is truncated.
        rects[i] = {gpu_trunc_i32(v->x), gpu_trunc_i32(v->y), gpu_trunc_i32((f64)(v->x + v->width)),
                    gpu_trunc_i32((f64)(v->y + v->height))};
    }
    static_assert(sizeof(GpuViewport) == sizeof(D3D12_VIEWPORT), "a GpuViewport is a D3D12_VIEWPORT");
    // The cast is valid only because of the layout check above.
    d->cmd->RSSetViewports(count, (const D3D12_VIEWPORT*)viewports);
    d->cmd->RSSetScissorRects(count, rects);
}

void gpu_set_scissor(i32 x, i32 y, i32 width, i32 height) {
    GpuDevice* d = gpu_device();
    if (d->pass_skipped) return;
    // Summing in f64 avoids i32 overflow. For example, x=2e9 with width=1e9 clamps right to
    // 0x7FFFFFFF.
    const D3D12_RECT r = {x, y, gpu_trunc_i32((f64)x + width), gpu_trunc_i32((f64)y + height)};
    d->cmd->RSSetScissorRects(1, &r);
}

void gpu_set_push_constants(const void* data, u32 size) {
    GpuDevice* d = gpu_device();
    if (d->pass_skipped) return;
    u32 capacity = 0;
    i32 root = -1;
    GpuPipelineRecord* p = nullptr;
    // A bound compute pipeline takes precedence over the graphics pipeline.
    if (d->current_compute_pipeline) {
        const GpuComputePipelineRecord* k = gpu_compute_pipeline_record(d->current_compute_pipeline);
        if (!k || !k->push_constants_size) return;
        capacity = gpu_push_constant_words(k->push_constants_size);
        root = k->push_root;
    } else {
        p = gpu_pipeline_record(d->current_pipeline);
        if (!p || !p->push_constants_size) return;
        capacity = gpu_push_constant_words(p->push_constants_size);
        root = p->push_root;
    }
    // Whole words from a zeroed copy: never past the caller's bytes or the pipeline's constants.
    u32 words[D3D12_MAX_ROOT_COST] = {};
    // n is the smallest of the caller's words, the pipeline's words and the root-cost limit.
    const u32 n = KX_MIN(KX_MIN(gpu_push_constant_words(size), capacity), (u32)D3D12_MAX_ROOT_COST);
    if (n == 0 || !data) return;
    // Copies at most n*4 bytes, so a partial last word keeps zeroed high bytes.
    memcpy(words, data, KX_MIN(size, n * 4));
    if (p) {
        // The first word is also stored on the graphics pipeline record.
        p->push_word0 = words[0];
        for (u32 i = 0; i < n; ++i) d->cmd->SetGraphicsRoot32BitConstant((u32)root, words[i], i);
    } else {
        for (u32 i = 0; i < n; ++i) d->cmd->SetComputeRoot32BitConstant((u32)root, words[i], i);
    }
}
