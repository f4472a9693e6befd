/*
 * Builds, resizes and destroys render targets. Each target has one committed colour texture per
 * attachment and one depth texture, and a multisampled target also gets single-sampled resolve
 * textures for colour and depth. Creation makes the textures, takes the descriptor slots once and
 * writes the views into them. It then adds one texture-pool entry per colour attachment and one
 * for depth, so texture calls and bindless indices see them. A resize defers the old textures,
 * makes new ones, rewrites the views into the same slots and refreshes the same entries, so every
 * handle survives it; a failed resize marks the record broken and orphans its entries. Destruction
 * defers the textures and every slot, then removes the entries and the record.
 */
#include "engine/gpu/gpu_render_target.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_dxgi.h"
#include "lib/log.h"

// GPU_RT_DEPTH_BIT marks depth in the discard mask, above colour bits 0 to 7. The state names
// alias the D3D12 states the textures are created in.
enum : u32 {
    GPU_RT_DEPTH_BIT = 0x100,
    GPU_STATE_RENDER_TARGET = D3D12_RESOURCE_STATE_RENDER_TARGET,
    GPU_STATE_DEPTH_WRITE = D3D12_RESOURCE_STATE_DEPTH_WRITE,
    GPU_STATE_PIXEL_READ = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
};

// Each depth texture is made in a typeless format so that one texture can carry both a
// depth-stencil view and a shader view; the two other formats are those views' formats. Any value
// that is not listed falls to 32-bit float depth.
GpuDepthFormats d3d12_depth_formats(u32 depth_format) {
    switch (depth_format) {
        case GPU_DEPTH_FORMAT_D16_UNORM: return {DXGI_FORMAT_R16_TYPELESS, DXGI_FORMAT_D16_UNORM, DXGI_FORMAT_R16_UNORM};
        case GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT:
            return {DXGI_FORMAT_R24G8_TYPELESS, DXGI_FORMAT_D24_UNORM_S8_UINT, DXGI_FORMAT_R24_UNORM_X8_TYPELESS};
        case GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT:
            return {DXGI_FORMAT_R32G8X24_TYPELESS, DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS};
        default: return {DXGI_FORMAT_R32_TYPELESS, DXGI_FORMAT_D32_FLOAT, DXGI_FORMAT_R32_FLOAT};
    }
}

// Null when there is no device, so the getters below return their empty values before start-up or
// after shutdown.
GpuRenderTargetRecord* gpu_render_target_record(GpuRenderTarget target) {
    GpuDevice* d = gpu_device();
    return d ? handle_array_get(&d->render_targets, target) : nullptr;
}

static GpuTextureRecord* gpu_rt_entry(GpuTexture t) { return handle_array_get(&gpu_device()->textures, gpu_texture_bits(t)); }

// Only the first refusal after a failed resize logs. Each resize clears broken_logged, so a later
// failure logs again.
b32 d3d12_render_target_usable(GpuRenderTargetRecord* rt, const char* what) {
    if (!rt->broken) return 1;
    if (!rt->broken_logged) {
        LOG_ERROR("gpu", "% '%': the render target's last resize failed; refused until a resize succeeds", fa_cstr(what),
                  fa_cstr(rt->label));
        rt->broken_logged = 1;
    }
    return 0;
}

// Only multisampled colour targets get resolve textures; creation already rejects depth-only
// targets with more than one sample.
static b32 gpu_rt_multisampled(const GpuRenderTargetRecord* rt) { return rt->sample_count > 1 && !rt->depth_only; }

// A committed texture of the target's size; a not_zeroed target first asks for memory that is
// not zeroed and falls back to ordinary memory.
static ID3D12Resource* gpu_rt_texture(const GpuRenderTargetRecord* rt, DXGI_FORMAT format, u32 mips, u32 samples,
                                      u32 flags, u32 state, const D3D12_CLEAR_VALUE* clear) {
    GpuDevice* d = gpu_device();
    D3D12_RESOURCE_DESC rd = {};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = rt->width;
    rd.Height = rt->height;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = (u16)mips;
    rd.Format = format;
    rd.SampleDesc.Count = samples;
    rd.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    rd.Flags = flags;
    // The default heap is GPU-local memory that the CPU never maps.
    D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 0, 0};
    ID3D12Resource* r = nullptr;
    // With CREATE_NOT_ZEROED the memory starts undefined, which the discard mask accounts for. If
    // that creation fails, the plain creation below is tried.
    if (rt->not_zeroed && SUCCEEDED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_CREATE_NOT_ZEROED, &rd, state,
                                                                       clear, IID_ID3D12Resource, (void**)&r)))
        return r;
    // r is reset before the second attempt, so only that attempt's result is returned.
    r = nullptr;
    if (FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, clear, IID_ID3D12Resource,
                                                  (void**)&r)))
        return nullptr;
    return r;
}

// Colour, depth, resolve and depth-resolve textures of the record's size, formats and samples. On
// a failure logs "<fn>: ..." and returns false; what was made stays in the record.
static b32 gpu_rt_make_textures(GpuRenderTargetRecord* rt, const char* fn) {
    const GpuDepthFormats df = d3d12_depth_formats(rt->depth_format);
    if (!rt->depth_only) {
        for (u32 i = 0; i < rt->color_attachment_count; ++i) {
            // Each colour texture carries its attachment's clear colour as the optimized clear
            // value and starts in the render-target state.
            D3D12_CLEAR_VALUE cv = {};
            cv.Format = (DXGI_FORMAT)rt->dxgi_formats[i];
            memcpy(cv.Color, rt->clear_colors[i], sizeof cv.Color);
            rt->color_resources[i] = gpu_rt_texture(rt, (DXGI_FORMAT)rt->dxgi_formats[i], rt->mip_levels, rt->sample_count,
                                                    D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, GPU_STATE_RENDER_TARGET, &cv);
            if (!rt->color_resources[i]) {
                LOG_ERROR("gpu", "%: color texture % creation failed", fa_cstr(fn), fa_u32(i));
                return 0;
            }
            rt->color_states[i] = GPU_STATE_RENDER_TARGET;
        }
    }
    // Depth clears to 0 with stencil 0. The depth texture always has one mip, whatever mip_levels
    // says.
    D3D12_CLEAR_VALUE dv = {};
    dv.Format = df.dsv;
    dv.DepthStencil = {0.0f, 0};
    rt->depth_resource = gpu_rt_texture(rt, df.resource, 1, rt->sample_count, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL,
                                        GPU_STATE_DEPTH_WRITE, &dv);
    if (!rt->depth_resource) {
        LOG_ERROR("gpu", "%: depth texture creation failed", fa_cstr(fn));
        return 0;
    }
    rt->depth_state = GPU_STATE_DEPTH_WRITE;
    // Single-sampled and depth-only targets stop here, with no resolve textures.
    if (!gpu_rt_multisampled(rt)) return 1;
    for (u32 i = 0; i < rt->color_attachment_count; ++i) {
        // Resolve textures are single-sampled with one mip, since multisampled targets were forced
        // to one mip. They start in the pixel-shader read state and get no clear value because
        // they are never rendered to as colour targets.
        rt->resolve_resources[i] =
            gpu_rt_texture(rt, (DXGI_FORMAT)rt->dxgi_formats[i], 1, 1, D3D12_RESOURCE_FLAG_NONE, GPU_STATE_PIXEL_READ, nullptr);
        if (!rt->resolve_resources[i]) {
            LOG_ERROR("gpu", "%: resolve texture % creation failed", fa_cstr(fn), fa_u32(i));
            return 0;
        }
        rt->resolve_states[i] = GPU_STATE_PIXEL_READ;
    }
    // The depth resolve texture allows depth-stencil so that gpu_rt_write_views can give it its
    // own depth-stencil view.
    rt->depth_resolve_resource =
        gpu_rt_texture(rt, df.resource, 1, 1, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, GPU_STATE_PIXEL_READ, nullptr);
    if (!rt->depth_resolve_resource) {
        LOG_ERROR("gpu", "%: depth resolve texture creation failed", fa_cstr(fn));
        return 0;
    }
    rt->depth_resolve_state = GPU_STATE_PIXEL_READ;
    return 1;
}

// Every texture of the record, at once (never used) or through the deferred release; the fields
// are cleared.
static void gpu_rt_release_textures(GpuRenderTargetRecord* rt, b32 deferred) {
    // Pointers to the fields, so that each field can be cleared after its release. All eight
    // attachment positions are visited, not only the used ones, and empty fields are skipped.
    ID3D12Resource** all[2 * GPU_RT_MAX_ATTACHMENTS + 2];
    u32 n = 0;
    for (u32 i = 0; i < GPU_RT_MAX_ATTACHMENTS; ++i) {
        all[n++] = &rt->color_resources[i];
        all[n++] = &rt->resolve_resources[i];
    }
    all[n++] = &rt->depth_resource;
    all[n++] = &rt->depth_resolve_resource;
    for (u32 i = 0; i < n; ++i) {
        if (!*all[i]) continue;
        // The deferred path waits for frames that may still read the textures. In this file the
        // immediate path is used only when creation fails, before the textures reached any command
        // list or the memory tracker's label call.
        if (deferred) {
            d3d12_release_resource(*all[i]);
        } else {
            gpu_memory_untrack(*all[i]);
            (*all[i])->Release();
        }
        *all[i] = nullptr;
    }
}

static void gpu_rt_track(const GpuRenderTargetRecord* rt, const char* label) {
    ID3D12Resource* all[2 * GPU_RT_MAX_ATTACHMENTS + 2];
    u32 n = 0;
    for (u32 i = 0; i < GPU_RT_MAX_ATTACHMENTS; ++i) {
        all[n++] = rt->color_resources[i];
        all[n++] = rt->resolve_resources[i];
    }
    all[n++] = rt->depth_resource;
    all[n++] = rt->depth_resolve_resource;
    // Every existing texture is registered under the label with its allocation size, whether it
    // was just created or recreated by a resize.
    for (u32 i = 0; i < n; ++i)
        if (all[i]) gpu_memory_track(all[i], label, GPU_MEMORY_RENDER_TARGET, d3d12_resource_alloc_size(all[i]), nullptr, 0);
}

// Colour bits 0 to count-1 plus the depth bit, and only for not_zeroed targets. For example, three
// colour attachments give 0x100 | 0x7 = 0x107, a depth-only target gives 0x100, and a zeroed
// target gives 0.
static u32 gpu_rt_discard_mask(const GpuRenderTargetRecord* rt) {
    if (!rt->not_zeroed) return 0;
    return GPU_RT_DEPTH_BIT | (rt->depth_only ? 0u : (1u << rt->color_attachment_count) - 1u);
}

// Descriptor slots of the views; taken once at creation and kept across resizes.
static void gpu_rt_take_slots(GpuRenderTargetRecord* rt) {
    GpuDevice* d = gpu_device();
    if (!rt->depth_only) {
        for (u32 i = 0; i < rt->color_attachment_count; ++i) {
            rt->rtv_slots[i] = d3d12_descriptor_slot_take(&d->rtv_slots);
            // Mip 0's render-target slot is the attachment's main slot, so destroy gives it back
            // once, through rtv_mip_slots and never through rtv_slots.
            rt->rtv_mip_slots[i][0] = rt->rtv_slots[i];
            for (u32 m = 1; m < rt->mip_levels; ++m) rt->rtv_mip_slots[i][m] = d3d12_descriptor_slot_take(&d->rtv_slots);
        }
    }
    // Two depth-stencil views of the same texture: a writable one and a read-only one.
    rt->dsv_slot = d3d12_descriptor_slot_take(&d->dsv_slots);
    rt->dsv_read_only_slot = d3d12_descriptor_slot_take(&d->dsv_slots);
    // Resolve slots depend on depth_resolve_resource, which exists only for multisampled targets,
    // so this must run after gpu_rt_make_textures. The set taken here is kept for the target's
    // lifetime.
    if (rt->depth_resolve_resource) {
        rt->depth_resolve_dsv_slot = d3d12_descriptor_slot_take(&d->dsv_slots);
        rt->msaa_depth_srv_slot = d3d12_descriptor_slot_take(&d->bindless_slots);
    }
    rt->depth_srv_slot = d3d12_descriptor_slot_take(&d->bindless_slots);
    // A depth-only target's shader slot 0 is the depth view itself, so no extra slot is taken, and
    // entry 0 and the depth SRV index both read depth.
    if (rt->depth_only) {
        rt->srv_slots[0] = rt->depth_srv_slot;
    } else {
        for (u32 i = 0; i < rt->color_attachment_count; ++i) rt->srv_slots[i] = d3d12_descriptor_slot_take(&d->bindless_slots);
    }
}

// Writes every view of the record into the slots it owns.
static void gpu_rt_write_views(GpuRenderTargetRecord* rt) {
    GpuDevice* d = gpu_device();
    const GpuDepthFormats df = d3d12_depth_formats(rt->depth_format);
    const b32 ms = rt->sample_count > 1;
    if (!rt->depth_only) {
        for (u32 i = 0; i < rt->color_attachment_count; ++i) {
            for (u32 m = 0; m < rt->mip_levels; ++m) {
                D3D12_RENDER_TARGET_VIEW_DESC rv = {};
                rv.Format = (DXGI_FORMAT)rt->dxgi_formats[i];
                // Only mip 0 can be multisampled. Multisampled targets have exactly one mip, so
                // the TEXTURE2D branch serves the mip chains of single-sampled targets.
                rv.ViewDimension = m == 0 && ms ? D3D12_RTV_DIMENSION_TEXTURE2DMS : D3D12_RTV_DIMENSION_TEXTURE2D;
                rv.MipSlice = m;
                rt->rtv_mip_handles[i][m] = gpu_rtv_slot_cpu(rt->rtv_mip_slots[i][m]);
                d->device->CreateRenderTargetView(rt->color_resources[i], &rv, rt->rtv_mip_handles[i][m]);
            }
            // The attachment's main render-target handle is its mip 0 view.
            rt->rtv_handles[i] = rt->rtv_mip_handles[i][0];
        }
    }
    D3D12_DEPTH_STENCIL_VIEW_DESC dsv = {df.dsv, ms ? (u32)D3D12_DSV_DIMENSION_TEXTURE2DMS : (u32)D3D12_DSV_DIMENSION_TEXTURE2D,
                                         D3D12_DSV_FLAG_NONE, 0};
    rt->dsv_handle = gpu_dsv_slot_cpu(rt->dsv_slot);
    d->device->CreateDepthStencilView(rt->depth_resource, &dsv, rt->dsv_handle);
    // The same description with the read-only flag gives the second view in its own slot.
    dsv.Flags = D3D12_DSV_FLAG_READ_ONLY_DEPTH;
    rt->dsv_read_only_handle = gpu_dsv_slot_cpu(rt->dsv_read_only_slot);
    d->device->CreateDepthStencilView(rt->depth_resource, &dsv, rt->dsv_read_only_handle);
    if (rt->depth_resolve_resource) {
        D3D12_DEPTH_STENCIL_VIEW_DESC rv = {df.dsv, D3D12_DSV_DIMENSION_TEXTURE2D, D3D12_DSV_FLAG_NONE, 0};
        rt->depth_resolve_dsv_handle = gpu_dsv_slot_cpu(rt->depth_resolve_dsv_slot);
        d->device->CreateDepthStencilView(rt->depth_resolve_resource, &rv, rt->depth_resolve_dsv_handle);
        // The multisampled depth gets its own shader view in msaa_depth_srv_slot, while
        // depth_srv_slot below shows the resolved copy.
        D3D12_SHADER_RESOURCE_VIEW_DESC ms_view = {};
        ms_view.Format = df.srv;
        ms_view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
        ms_view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
        d->device->CreateShaderResourceView(rt->depth_resource, &ms_view, gpu_bindless_slot_cpu(rt->msaa_depth_srv_slot));
        rt->depth_resolve_pending = 0;
    }
    D3D12_SHADER_RESOURCE_VIEW_DESC sv = {};
    sv.Format = df.srv;
    sv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    sv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    sv.MipLevels = 1;
    // Shader views always read single-sampled data: the resolve texture when one exists, otherwise
    // the texture itself.
    d->device->CreateShaderResourceView(rt->depth_resolve_resource ? rt->depth_resolve_resource : rt->depth_resource, &sv,
                                        gpu_bindless_slot_cpu(rt->depth_srv_slot));
    if (rt->depth_only) return;
    for (u32 i = 0; i < rt->color_attachment_count; ++i) {
        D3D12_SHADER_RESOURCE_VIEW_DESC cv = {};
        cv.Format = (DXGI_FORMAT)rt->dxgi_formats[i];
        cv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
        cv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
        // The colour shader view covers every mip, matching the mip count the pool entry is given.
        cv.MipLevels = rt->mip_levels;
        d->device->CreateShaderResourceView(rt->resolve_resources[i] ? rt->resolve_resources[i] : rt->color_resources[i],
                                            &cv, gpu_bindless_slot_cpu(rt->srv_slots[i]));
    }
}

// What a texture-pool entry of attachment a (8: depth) shows: resource, state, mips.
static void gpu_rt_entry_source(const GpuRenderTargetRecord* rt, u32 a, ID3D12Resource** resource, u32* state,
                                u32* slot, u32* mips) {
    // For depth, the entry shows the resolved copy and its tracked state when multisampled;
    // otherwise it shows the depth texture in the depth-write state it was created in.
    if (a == GPU_RT_DEPTH_ATTACHMENT) {
        *resource = rt->depth_resolve_resource ? rt->depth_resolve_resource : rt->depth_resource;
        *state = rt->depth_resolve_resource ? rt->depth_resolve_state : (u32)GPU_STATE_DEPTH_WRITE;
        *slot = rt->depth_srv_slot;
        *mips = 1;
        return;
    }
    *resource = rt->resolve_resources[a] ? rt->resolve_resources[a] : rt->color_resources[a];
    *state = rt->resolve_resources[a] ? rt->resolve_states[a] : rt->color_states[a];
    *slot = rt->srv_slots[a];
    *mips = rt->mip_levels;
}

// The entry points at the render target's own bindless slot, so its bindless index is the
// target's. attachment records which attachment it shows, with depth as GPU_RT_DEPTH_ATTACHMENT.
// The 64-bit handle from handle_array_add is split into the GpuTexture's low and high words.
static GpuTexture gpu_rt_add_entry(const GpuRenderTargetRecord* rt, u32 a) {
    GpuTextureRecord t = {};
    u32 state = 0, mips = 1;
    gpu_rt_entry_source(rt, a, &t.resource, &state, &t.srv_slot, &mips);
    t.srv_cpu = gpu_bindless_slot_cpu(t.srv_slot).ptr;
    t.srv_gpu = gpu_bindless_slot_gpu(t.srv_slot).ptr;
    t.width = rt->width;
    t.height = rt->height;
    t.attachment = a;
    d3d12_texture_state_init(&t, mips, 1, state, 0);
    const u64 bits = handle_array_add(&gpu_device()->textures, &t);
    return GpuTexture{(u32)bits, (u32)(bits >> 32)};
}

// After a resize: the entry shows the new resource, every subresource in its starting state.
static void gpu_rt_refresh_entry(const GpuRenderTargetRecord* rt, GpuTexture handle, u32 a) {
    GpuTextureRecord* t = gpu_rt_entry(handle);
    if (!t) return;
    u32 state = 0, mips = 1;
    gpu_rt_entry_source(rt, a, &t->resource, &state, &t->srv_slot, &mips);
    t->srv_cpu = gpu_bindless_slot_cpu(t->srv_slot).ptr;
    t->srv_gpu = gpu_bindless_slot_gpu(t->srv_slot).ptr;
    t->width = rt->width;
    t->height = rt->height;
    // Clears the orphan mark left by an earlier failed resize.
    t->untracked = 0;
    // Every subresource returns to the state the new texture was created in. The loop relies on
    // states and usages holding mip_count * layer_count entries.
    for (u32 i = 0; i < t->mip_count * t->layer_count; ++i) {
        t->states[i] = state;
        t->usages[i] = 0;
    }
    t->state = state;
    t->last_usage = 0;
}

// A broken target's entries name no resource and take no transitions.
static void gpu_rt_orphan_entry(GpuTexture handle) {
    GpuTextureRecord* t = gpu_rt_entry(handle);
    if (!t) return;
    // With no resource and untracked set, transitions skip the entry; gpu_rt_refresh_entry undoes
    // both.
    t->resource = nullptr;
    t->untracked = 1;
}

GpuRenderTarget d3d12_make_render_target(const GpuRenderTargetDesc* desc) {
    GpuDevice* d = gpu_device();
    const char* fn = "gpu_make_render_target";
    if (desc->color_attachment_count > GPU_RT_MAX_ATTACHMENTS) {
        LOG_ERROR("gpu", "gpu_make_render_target: color_attachment_count % exceeds %", fa_u32(desc->color_attachment_count),
                  fa_u32(GPU_RT_MAX_ATTACHMENTS));
        return 0;
    }
    if (desc->mip_levels > GPU_RT_MAX_MIPS) {
        LOG_ERROR("gpu", "gpu_make_render_target: mip_levels % exceeds %", fa_u32(desc->mip_levels), fa_u32(GPU_RT_MAX_MIPS));
        return 0;
    }
    if (desc->depth_only && desc->sample_count > 1) {
        LOG_ERROR("gpu", "gpu_make_render_target: a depth-only target cannot be multisampled (sample_count %)",
                  fa_u32(desc->sample_count));
        return 0;
    }
    // The record is built on the stack and enters the pool only after its textures were made, so a
    // failure leaves no slots, entries or record behind.
    GpuRenderTargetRecord rt;
    memset(&rt, 0, sizeof rt);
    rt.label = desc->label ? desc->label : "unnamed";
    rt.width = desc->width;
    rt.height = desc->height;
    // Zero counts become one, so a later sample_count > 1 test always means real multisampling;
    // for example, sample_count 0 becomes 1.
    rt.color_attachment_count = KX_MAX(desc->color_attachment_count, 1u);
    rt.mip_levels = KX_MAX(desc->mip_levels, 1u);
    rt.sample_count = KX_MAX(desc->sample_count, 1u);
    if (rt.mip_levels > 1 && rt.sample_count > 1) {
        LOG_WARN("gpu", "gpu_make_render_target: mip_levels > 1 not supported with MSAA, forcing mip_levels = 1");
        rt.mip_levels = 1;
    }
    rt.depth_only = desc->depth_only ? 1 : 0;
    rt.depth_format = desc->depth_format;
    rt.not_zeroed = desc->not_zeroed ? 1 : 0;
    memcpy(rt.clear_color, desc->clear_color, sizeof rt.clear_color);
    // All eight clear colours are filled: from clear_colors when use_clear_colors is set,
    // otherwise each attachment copies clear_color.
    for (u32 i = 0; i < GPU_RT_MAX_ATTACHMENTS; ++i)
        memcpy(rt.clear_colors[i], desc->use_clear_colors ? desc->clear_colors[i] : desc->clear_color, sizeof rt.clear_colors[i]);
    for (u32 i = 0; i < rt.color_attachment_count; ++i) {
        rt.color_formats[i] = desc->color_formats[i];
        rt.dxgi_formats[i] = d3d12_texture_format(desc->color_formats[i]);
        rt.color_states[i] = GPU_STATE_RENDER_TARGET;
    }
    // On failure, whatever textures were made are released at once; no slots or entries exist yet.
    if (!gpu_rt_make_textures(&rt, fn)) {
        gpu_rt_release_textures(&rt, 0);
        return 0;
    }
    gpu_rt_take_slots(&rt);
    gpu_rt_write_views(&rt);
    if (rt.depth_resolve_resource) d3d12_msaa_depth_resolve_init(rt.depth_format);
    if (!rt.depth_only)
        for (u32 i = 0; i < rt.color_attachment_count; ++i) rt.color_textures[i] = gpu_rt_add_entry(&rt, i);
    // Depth always gets a pool entry, also on depth-only targets.
    rt.depth_texture = gpu_rt_add_entry(&rt, GPU_RT_DEPTH_ATTACHMENT);
    gpu_rt_track(&rt, desc->label ? desc->label : "render_target");
    rt.discard_mask = gpu_rt_discard_mask(&rt);
    // The entries were added before the record had a handle, so their render_target back-links are
    // set after the add. Only entries that are found get the handle.
    const GpuRenderTarget handle = handle_array_add(&d->render_targets, &rt);
    for (u32 i = 0; i < GPU_RT_MAX_ATTACHMENTS; ++i) {
        GpuTextureRecord* t = gpu_rt_entry(rt.color_textures[i]);
        if (t) t->render_target = handle;
    }
    gpu_rt_entry(rt.depth_texture)->render_target = handle;
    return handle;
}

GpuRenderTarget gpu_make_render_target(const GpuRenderTargetDesc* desc) { return d3d12_make_render_target(desc); }

void d3d12_resize_render_target(GpuRenderTarget target, u32 width, u32 height) {
    GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    if (!rt) {
        LOG_WARN("gpu", "gpu_resize_render_target: invalid render target handle");
        return;
    }
    // The same size is a no-op unless the target is broken, so resizing a broken target to its old
    // size retries creating the textures.
    if (width == rt->width && height == rt->height && !rt->broken) return;
    // The old textures go through the deferred release because frames in flight may still use
    // them. The descriptor slots are kept and rewritten below.
    gpu_rt_release_textures(rt, 1);
    rt->width = width;
    rt->height = height;
    // Recomputed so that the new not_zeroed textures again carry their discard bits, as at
    // creation.
    rt->discard_mask = gpu_rt_discard_mask(rt);
    if (!gpu_rt_make_textures(rt, "gpu_resize_render_target")) {
        // Unusable without every texture: release what was made and refuse the target until a
        // resize succeeds, so nothing ever touches a missing resource.
        gpu_rt_release_textures(rt, 1);
        // The entries are orphaned rather than removed, so the caller's texture handles stay valid
        // through the failure.
        for (u32 i = 0; i < GPU_RT_MAX_ATTACHMENTS; ++i)
            if (!rt->depth_only && i < rt->color_attachment_count) gpu_rt_orphan_entry(rt->color_textures[i]);
        gpu_rt_orphan_entry(rt->depth_texture);
        rt->broken = 1;
        rt->broken_logged = 0;
        return;
    }
    rt->broken = 0;
    rt->broken_logged = 0;
    // The views go into the slots taken at creation. The set still fits because a resize never
    // changes the sample count, attachment count or mip count.
    gpu_rt_write_views(rt);
    if (!rt->depth_only)
        for (u32 i = 0; i < rt->color_attachment_count; ++i) gpu_rt_refresh_entry(rt, rt->color_textures[i], i);
    gpu_rt_refresh_entry(rt, rt->depth_texture, GPU_RT_DEPTH_ATTACHMENT);
    gpu_rt_track(rt, rt->label);
}

void gpu_resize_render_target(GpuRenderTarget target, u32 width, u32 height) {
    d3d12_resize_render_target(target, width, height);
}

// Slots are freed through the deferred release, like resources, because descriptors in them may
// still be read by frames in flight.
static void gpu_rt_release_slot(u32 kind, u32 slot) {
    GpuReleaseEntry e = {};
    e.kind = kind;
    e.slot = slot;
    d3d12_defer_release(&e);
}

static void gpu_rt_remove_entry(GpuTexture handle) {
    GpuDevice* d = gpu_device();
    GpuTextureRecord* t = gpu_rt_entry(handle);
    if (!t) return;
    // The entry's state arrays come from the device allocator and are freed before the entry
    // leaves the pool.
    allocator_free(&d->allocator, t->states);
    allocator_free(&d->allocator, t->usages);
    handle_array_remove(&d->textures, gpu_texture_bits(handle));
}

void d3d12_destroy_render_target(GpuRenderTarget target) {
    GpuDevice* d = gpu_device();
    GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    if (!rt) {
        LOG_WARN("gpu", "gpu_destroy_render_target: invalid render target handle");
        return;
    }
    // The check uses the handle rather than the resource: a failed resize clears
    // depth_resolve_resource, but the slots taken at creation remain and must still be given back.
    const b32 had_resolve = rt->depth_resolve_dsv_handle.ptr != 0;
    gpu_rt_release_textures(rt, 1);
    if (rt->readback_buffer) d3d12_release_resource(rt->readback_buffer);
    rt->readback_buffer = nullptr;
    if (!rt->depth_only) {
        for (u32 i = 0; i < rt->color_attachment_count; ++i) {
            // For depth-only targets srv_slots[0] is depth_srv_slot. This loop is skipped for
            // them, so that slot is given back only once, below.
            gpu_rt_release_slot(GPU_RELEASE_BINDLESS_SLOT, rt->srv_slots[i]);
            for (u32 m = 0; m < rt->mip_levels; ++m) gpu_rt_release_slot(GPU_RELEASE_RTV_SLOT, rt->rtv_mip_slots[i][m]);
        }
    }
    gpu_rt_release_slot(GPU_RELEASE_BINDLESS_SLOT, rt->depth_srv_slot);
    gpu_rt_release_slot(GPU_RELEASE_DSV_SLOT, rt->dsv_slot);
    gpu_rt_release_slot(GPU_RELEASE_DSV_SLOT, rt->dsv_read_only_slot);
    if (had_resolve) {
        gpu_rt_release_slot(GPU_RELEASE_DSV_SLOT, rt->depth_resolve_dsv_slot);
        gpu_rt_release_slot(GPU_RELEASE_BINDLESS_SLOT, rt->msaa_depth_srv_slot);
    }
    GpuTexture entries[GPU_RT_MAX_ATTACHMENTS + 1];
    u32 n = 0;
    if (!rt->depth_only)
        for (u32 i = 0; i < rt->color_attachment_count; ++i) entries[n++] = rt->color_textures[i];
    entries[n++] = rt->depth_texture;
    for (u32 i = 0; i < n; ++i) gpu_rt_remove_entry(entries[i]);
    // The record goes last; rt must not be used after this.
    handle_array_remove(&d->render_targets, target);
}

void gpu_destroy_render_target(GpuRenderTarget target) { d3d12_destroy_render_target(target); }

// ---------------------------------------------------------------------------------------------
// Getters

GpuTexture gpu_get_render_target_texture(GpuRenderTarget target, u32 attachment) {
    const GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    // Depth-only targets have no colour textures, so every attachment gives the empty handle.
    if (!rt || rt->depth_only || attachment >= rt->color_attachment_count) return GpuTexture{0, 0};
    return rt->color_textures[attachment];
}

GpuTexture gpu_get_render_target_depth_texture(GpuRenderTarget target) {
    const GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    return rt ? rt->depth_texture : GpuTexture{0, 0};
}

u64 gpu_get_render_target_size(GpuRenderTarget target, u32 attachment) {
    const GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    if (!rt || attachment >= rt->color_attachment_count) return 0;
    // All attachments share one size, so the attachment only bounds the check. For example, a 1920
    // by 1080 target gives the bits of 1080.0f in the high half and 1920.0f in the low half.
    const f32 w = (f32)rt->width, h = (f32)rt->height;
    u32 wb, hb;
    memcpy(&wb, &w, 4);
    memcpy(&hb, &h, 4);
    return ((u64)hb << 32) | wb;
}

u32 gpu_get_render_target_format(GpuRenderTarget target, u32 attachment) {
    const GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    if (!rt || attachment >= rt->color_attachment_count) return 0;
    return rt->color_formats[attachment];
}

u32 gpu_get_render_target_depth_srv_index(GpuRenderTarget target) {
    const GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    // srv_slots[0] is the depth view on depth-only targets and colour attachment 0's view
    // otherwise.
    return rt ? rt->srv_slots[0] : 0;
}
