/*
 * Records GPU-side copies out of render targets and stages non-blocking CPU reads of them.
 * gpu_copy_render_target checks a rectangle against both the source and the destination, moves
 * each into its copy state and records one CopyTextureRegion at the same position.
 * gpu_queue_render_target_read copies a region into a readback buffer owned by the target, using
 * aligned row pitch. It stores the region, the pitch and a fence value in the target record.
 * gpu_read_render_target_result reads those fields back, waits for nothing, and once frame_fence
 * has passed the stored value it maps the buffer and repacks the rows tightly.
 */
#include "engine/gpu/gpu_readback.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_render_target.h"
#include "lib/log.h"

// Any format not listed here is treated as 4 bytes per pixel.
u32 d3d12_format_bytes_per_pixel(u32 format) {
    switch (format) {
        case DXGI_FORMAT_R32G32B32A32_FLOAT: return 16;
        case DXGI_FORMAT_R16G16B16A16_FLOAT:
        case DXGI_FORMAT_R16G16B16A16_UNORM:
        case DXGI_FORMAT_R32G32_FLOAT: return 8;
        case DXGI_FORMAT_R8G8_UNORM:
        case DXGI_FORMAT_R16_FLOAT:
        case DXGI_FORMAT_R16_UNORM:
        case DXGI_FORMAT_R16_UINT: return 2;
        case DXGI_FORMAT_R8_UNORM: return 1;
        default: return 4;
    }
}

// Rounds the packed row up to D3D12_TEXTURE_DATA_PITCH_ALIGNMENT (256 bytes), as placed footprints
// require. For example, 4 bytes x 100 pixels = 400 rounds to 512. The product is formed in 64 bits
// so it cannot wrap before rounding.
static u32 gpu_row_pitch(u32 bytes_per_pixel, u32 width) {
    const u64 row = (u64)bytes_per_pixel * width;
    return (u32)((row + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) & ~(u64)(D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1));
}

// The sum is 64-bit, so an x near the u32 limit cannot wrap into range: 0xFFFFFFF0 + 0x20 gives
// 0x100000010, which exceeds any u32 size.
static b32 gpu_fits(u32 x, u32 width, u32 size) { return (u64)x + width <= size; }

i32 gpu_copy_render_target(GpuTexture dest, GpuRenderTarget source, u32 x, u32 y, u32 width, u32 height) {
    GpuDevice* d = gpu_device();
    // Copies go only into the open frame's command list, never inside a pass; an empty rectangle
    // is refused rather than recorded as a zero-sized box.
    if (d->submission_halted || !d->frame_open || width == 0 || height == 0 || d->pass_open) return 0;
    GpuTextureRecord* to = handle_array_get(&d->textures, gpu_texture_bits(dest));
    if (!to || !to->resource || !gpu_fits(x, width, to->width) || !gpu_fits(y, height, to->height)) return 0;
    ID3D12GraphicsCommandList* cmd = d->cmd;
    ID3D12Resource* from = nullptr;
    // Source 0 means the current back buffer, which is assumed to sit in PRESENT and is put back
    // there after the copy.
    if (source == 0) {
        from = d->back_buffers[d->back_buffer_index].resource;
        if (d->no_window || !from || !gpu_fits(x, width, d->width) || !gpu_fits(y, height, d->height)) return 0;
        d3d12_barrier_transition(cmd, from, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_COPY_SOURCE);
    } else {
        GpuRenderTargetRecord* rt = gpu_render_target_record(source);
        // Depth-only targets and targets with a resolve resource (multisampled) are refused; the
        // rectangle must fit both the target and, above, the destination.
        if (!rt || rt->depth_only || rt->resolve_resources[0] || !gpu_fits(x, width, rt->width) ||
            !gpu_fits(y, height, rt->height))
            return 0;
        if (!d3d12_render_target_usable(rt, "gpu_copy_render_target")) return 0;
        GpuTextureRecord* entry = handle_array_get(&d->textures, gpu_texture_bits(rt->color_textures[0]));
        if (!entry) return 0;
        // The transition goes through the texture entry so its tracked state stays correct;
        // color_states[0] is set to match so the target's own record agrees.
        d3d12_texture_transition(entry, D3D12_RESOURCE_STATE_COPY_SOURCE, GPU_USAGE_COPY_SRC);
        rt->color_states[0] = D3D12_RESOURCE_STATE_COPY_SOURCE;
        from = rt->color_resources[0];
    }
    d3d12_texture_transition(to, D3D12_RESOURCE_STATE_COPY_DEST, GPU_USAGE_COPY_DST);
    D3D12_TEXTURE_COPY_LOCATION dst = {};
    dst.pResource = to->resource;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    D3D12_TEXTURE_COPY_LOCATION src = {};
    src.pResource = from;
    src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    // The box runs from left/top inclusive to right/bottom exclusive, so x 10 with width 20 covers
    // 10..29. The destination offset equals the source offset.
    const D3D12_BOX box = {x, y, 0, x + width, y + height, 1};
    cmd->CopyTextureRegion(&dst, x, y, 0, &src, &box);
    // Only the back buffer is restored; the colour texture and the destination stay in their copy
    // states, as their tracked states say.
    if (source == 0)
        d3d12_barrier_transition(cmd, from, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_PRESENT);
    return 1;
}

void gpu_queue_render_target_read(GpuRenderTarget target, const GpuReadRegion* region) {
    GpuDevice* d = gpu_device();
    KX_ASSERTF(d->frame_open, "assert triggered: gpu_queue_render_target_read: must be called inside a frame%", fa_cstr(""));
    GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    if (!rt) {
        LOG_ERROR("gpu", "gpu_queue_render_target_read: invalid render target handle");
        return;
    }
    if (rt->depth_only) {
        LOG_ERROR("gpu", "gpu_queue_render_target_read: depth-only targets not supported");
        return;
    }
    if (!d3d12_render_target_usable(rt, "gpu_queue_render_target_read")) return;
    GpuReadRegion r = *region;
    // A 0 x 0 region means the whole target. A region with only one zero side passes the bounds
    // test and is then refused as empty.
    if (r.width == 0 && r.height == 0) r = {0, 0, rt->width, rt->height};
    if (!gpu_fits(r.x, r.width, rt->width) || !gpu_fits(r.y, r.height, rt->height)) {
        LOG_ERROR("gpu", "gpu_queue_render_target_read: region out of bounds");
        return;
    }
    if (r.width == 0 || r.height == 0) {
        LOG_ERROR("gpu", "gpu_queue_render_target_read: region of % x % pixels is empty", fa_u32(r.width), fa_u32(r.height));
        return;
    }
    // Worked example: 8 bytes per pixel, region 300 x 200 gives rows of 2400 bytes, pitch 2560,
    // buffer size 512000.
    const u32 bpp = d3d12_format_bytes_per_pixel(rt->dxgi_formats[0]);
    const u32 pitch = gpu_row_pitch(bpp, r.width);
    const u64 size = (u64)pitch * r.height;
    // The buffer is replaced only when missing or too small. The old one goes through deferred
    // release, since an earlier copy into it may still be running on the GPU.
    if (!rt->readback_buffer || rt->readback_capacity < size) {
        if (rt->readback_buffer) d3d12_release_resource(rt->readback_buffer);
        rt->readback_buffer = nullptr;
        rt->readback_capacity = 0;
        const D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_READBACK, 0, 0, 0, 0};
        const D3D12_RESOURCE_DESC bd = gpu_buffer_desc(size, D3D12_RESOURCE_FLAG_NONE);
        // Capacity is stored as u32, so a size above 4 GiB is refused before any resource is
        // created.
        if (size > 0xFFFFFFFFull ||
            FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                                      IID_ID3D12Resource, (void**)&rt->readback_buffer))) {
            rt->readback_buffer = nullptr;
            LOG_ERROR("gpu", "gpu_queue_render_target_read: readback buffer creation failed");
            return;
        }
        rt->readback_capacity = (u32)size;
    }
    // An unfinished earlier read only warns: the new copy reuses the same buffer and fields, so
    // the earlier result is never delivered.
    if (rt->readback_fence != 0 && d->frame_fence->GetCompletedValue() < rt->readback_fence)
        LOG_WARN("gpu", "gpu_queue_render_target_read: previous readback still in flight");
    rt->readback_x = r.x;
    rt->readback_y = r.y;
    rt->readback_width = r.width;
    rt->readback_height = r.height;
    rt->readback_row_pitch = pitch;
    // The single-sampled data: the resolve texture of a multisampled target. Its state is read from
    // the texture entry that tracks it, and put back after the copy.
    const b32 resolved = rt->resolve_resources[0] != nullptr;
    ID3D12Resource* source = resolved ? rt->resolve_resources[0] : rt->color_resources[0];
    const GpuTextureRecord* entry = handle_array_get(&d->textures, gpu_texture_bits(rt->color_textures[0]));
    // The texture entry's tracked state is preferred; without an entry, the record's own state for
    // the resolve or colour resource is used.
    const u32 state = entry ? entry->states[0] : (resolved ? rt->resolve_states[0] : rt->color_states[0]);
    ID3D12GraphicsCommandList* cmd = d->cmd;
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = source;
    b.Transition.Subresource = 0;
    b.Transition.StateBefore = state;
    b.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
    // The barrier is skipped when the resource is already a copy source, because a transition
    // whose before and after states are equal is invalid.
    const b32 moved = state != D3D12_RESOURCE_STATE_COPY_SOURCE;
    if (moved) cmd->ResourceBarrier(1, &b);
    D3D12_TEXTURE_COPY_LOCATION dst = {};
    dst.pResource = rt->readback_buffer;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    // The footprint starts at buffer offset 0 and the box is placed at (0,0), so the buffer holds
    // only the region, whatever r.x and r.y are.
    dst.PlacedFootprint = {0, {(DXGI_FORMAT)rt->dxgi_formats[0], r.width, r.height, 1, pitch}};
    D3D12_TEXTURE_COPY_LOCATION src = {};
    src.pResource = source;
    src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    const D3D12_BOX box = {r.x, r.y, 0, r.x + r.width, r.y + r.height, 1};
    cmd->CopyTextureRegion(&dst, 0, 0, 0, &src, &box);
    // The source goes back to its prior state, so the tracked state read above remains true
    // without being changed here.
    if (moved) {
        b.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_SOURCE;
        b.Transition.StateAfter = state;
        cmd->ResourceBarrier(1, &b);
    }
    // The result becomes readable once frame_fence reaches the next fence value, the same value
    // d3d12_defer_release assigns to work recorded in an open frame.
    rt->readback_fence = d->fence_value + 1;
}

i32 gpu_read_render_target_result(GpuRenderTarget target, void* dest, u64 dest_capacity, u32* width, u32* height) {
    GpuDevice* d = gpu_device();
    GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    // A readback_fence of 0 means no read was ever queued for this target.
    if (!rt || !rt->readback_buffer || rt->readback_fence == 0) return 0;
    if (!d3d12_render_target_usable(rt, "gpu_read_render_target_result")) return 0;
    if (d->frame_fence->GetCompletedValue() < rt->readback_fence) return 0;
    const u32 bpp = d3d12_format_bytes_per_pixel(rt->dxgi_formats[0]);
    // The size needed uses tight rows, not the pitch: 300 x 200 at 8 bytes needs 480000 bytes,
    // although the buffer holds 512000.
    const u64 row = (u64)bpp * rt->readback_width;
    const u64 needed = row * rt->readback_height;
    if (!dest || dest_capacity < needed) {
        LOG_ERROR("gpu", "gpu_read_render_target_result: the destination holds % bytes, the result needs %",
                  fa_u64(dest ? dest_capacity : 0), fa_u64(needed));
        return 0;
    }
    // The declared read range is height x pitch from offset 0, covering every row the copy wrote.
    const D3D12_RANGE read = {0, (u64)rt->readback_height * rt->readback_row_pitch};
    void* mapped = nullptr;
    if (FAILED(rt->readback_buffer->Map(0, &read, &mapped)) || !mapped) return 0;
    // Each row is read at pitch stride and written at tight stride, which drops the alignment
    // padding.
    for (u32 r = 0; r < rt->readback_height; ++r)
        memcpy((u8*)dest + r * row, (const u8*)mapped + (u64)r * rt->readback_row_pitch, row);
    // The empty written range tells the driver that the CPU wrote nothing. The buffer is left as
    // is, so later calls return the same data.
    const D3D12_RANGE none = {0, 0};
    rt->readback_buffer->Unmap(0, &none);
    if (width) *width = rt->readback_width;
    if (height) *height = rt->readback_height;
    return 1;
}
