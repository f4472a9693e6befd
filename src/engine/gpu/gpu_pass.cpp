/*
 * Records render passes on the D3D12 command list. gpu_begin_pass takes a render target (or, with
 * handle 0, the swap chain's back buffer, or in a run without a window a substitute made on first
 * use), moves its colour and depth into writable states, clears and binds them, and sets viewport
 * and scissor. gpu_end_pass moves them to readable states and resolves multisampled colour, with
 * depth resolved by drawing a full-screen triangle through a per-format cached pipeline. The begin
 * call leaves the pass_* fields of the device for the end call to read, and pass_skipped makes
 * that end a no-op. Resource states are kept both in texture records and in render target fields,
 * and each step picks which one it trusts.
 */
#include "engine/gpu/gpu_pass.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_render_target.h"
#include "lib/log.h"

enum : u32 {
    GPU_STATE_PRESENT = D3D12_RESOURCE_STATE_PRESENT,
    GPU_STATE_RT = D3D12_RESOURCE_STATE_RENDER_TARGET,
    GPU_STATE_DEPTH_WRITE = D3D12_RESOURCE_STATE_DEPTH_WRITE,
    GPU_STATE_DEPTH_READ_ONLY = 0xE0,  // depth read and both shader-resource states
    GPU_STATE_PIXEL_READ = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
    GPU_STATE_SHADER_READ = 0xC0,
    GPU_STATE_RESOLVE_DEST = D3D12_RESOURCE_STATE_RESOLVE_DEST,
    GPU_STATE_RESOLVE_SOURCE = D3D12_RESOURCE_STATE_RESOLVE_SOURCE,
    // Marks the depth buffer in discard_mask, beside the colour bits 1 << i of each attachment.
    GPU_DEPTH_BIT = 0x100,
};

// The depth-resolve shaders are carried in the program as DXBC containers; the stand-in device
// takes them as opaque bytecode. The vertex stage makes one triangle covering the viewport from
// the vertex index; the pixel stage writes sample 0 of the multisampled depth at t0, space 2, as
// the pixel's depth.
#define GPU_RESOLVE_DXBC(tag)                                                                                    \
    {'D', 'X', 'B', 'C', 0,   0, 0, 0, 0, 0, 0, 0, 0,   0, 0,   0, 0, 0, 0, 0, 1, 0, 0, 0, 64, 0, 0, 0, 1, 0, 0, 0, \
     36,  0,   0,   0,   'D', 'X', 'I', 'L', 20, 0, 0, 0, 'k', 'x', '-', 'd', 'e', 'p', 't', 'h', '-', 'r', 'e', 's', \
     'o', 'l', 'v', 'e', '-', tag, 0, 0}
static const u8 gpu_resolve_vs[64] = GPU_RESOLVE_DXBC('v');
static const u8 gpu_resolve_ps[64] = GPU_RESOLVE_DXBC('p');

// Combined with the pipeline description by gpu_pipeline_key_graphics to form the pipeline cache
// key of every depth-resolve pipeline.
static const u64 GPU_RESOLVE_KEY_HASH = 0x5a71ee7cd0e7eb82ull;  // FNV-1a 64 of "msaa_depth_resolve"

// Sets every subresource (mip_count * layer_count entries) and the summary fields to one state and
// usage. It records no barrier, so the caller must already have issued the matching transition.
void d3d12_texture_state_set(GpuTextureRecord* t, u32 state, u32 usage) {
    const u32 n = t->mip_count * t->layer_count;
    for (u32 i = 0; i < n; ++i) {
        t->states[i] = state;
        t->usages[i] = usage;
    }
    t->state = state;
    t->last_usage = usage;
}

// Callers take a null result as "no texture record" and fall back to the state fields of the
// render target.
static GpuTextureRecord* gpu_pass_entry(GpuTexture t) {
    return handle_array_get(&gpu_device()->textures, gpu_texture_bits(t));
}

// Transitions all subresources at once. The callers place it between d3d12_barrier_batch_begin and
// d3d12_barrier_batch_end.
static void gpu_pass_transition(ID3D12Resource* resource, u32 before, u32 after) {
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = before;
    b.Transition.StateAfter = after;
    gpu_submit_barrier(&b);
}

// ---------------------------------------------------------------------------------------------
// Depth resolve

static ID3D12RootSignature* gpu_resolve_root_signature(GpuDevice* d) {
    // Made once and cached on the device, then shared by the resolve pipelines of every depth
    // format.
    if (d->msaa_resolve_root_signature) return d->msaa_resolve_root_signature;
    // One SRV at register t0 of space 2, matching what the resolve pixel shader reads.
    D3D12_DESCRIPTOR_RANGE range = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 2, 0};
    D3D12_ROOT_PARAMETER param = {};
    param.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    param.DescriptorTable = {1, &range};
    param.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
    D3D12_ROOT_SIGNATURE_DESC rs = {1, &param, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
    ID3DBlob* blob = nullptr;
    ID3DBlob* error = nullptr;
    if (FAILED(D3D12SerializeRootSignature(&rs, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, &error))) {
        if (error) error->Release();
        LOG_ERROR("gpu", "gpu_d3d12: msaa depth resolve root signature failed to serialize");
        return nullptr;
    }
    const HRESULT hr = d->device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                                      IID_ID3D12RootSignature, (void**)&d->msaa_resolve_root_signature);
    blob->Release();
    if (FAILED(hr)) {
        // Left null so the cache check above fails and the next call tries again; a failed
        // serialization likewise caches nothing.
        d->msaa_resolve_root_signature = nullptr;
        LOG_ERROR("gpu", "gpu_d3d12: msaa depth resolve root signature creation failed");
        return nullptr;
    }
    return d->msaa_resolve_root_signature;
}

ID3D12PipelineState* d3d12_msaa_depth_resolve_init(u32 depth_format) {
    GpuDevice* d = gpu_device();
    // Formats below 4 index the pipeline array, and any other value uses the
    // GPU_DEPTH_FORMAT_D32_FLOAT slot. The error log still prints the raw value.
    const u32 index = depth_format < 4 ? depth_format : (u32)GPU_DEPTH_FORMAT_D32_FLOAT;
    if (d->msaa_resolve_pipelines[index]) return d->msaa_resolve_pipelines[index];
    ID3D12RootSignature* root = gpu_resolve_root_signature(d);
    if (!root) return nullptr;
    D3D12_GRAPHICS_PIPELINE_STATE_DESC pd;
    memset(&pd, 0, sizeof pd);
    pd.pRootSignature = root;
    pd.VS = {gpu_resolve_vs, sizeof gpu_resolve_vs};
    pd.PS = {gpu_resolve_ps, sizeof gpu_resolve_ps};
    pd.SampleMask = 0xFFFFFFFFu;
    pd.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
    pd.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
    pd.RasterizerState.DepthClipEnable = 1;
    pd.DepthStencilState.DepthEnable = 1;
    pd.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
    // ALWAYS with full write mask makes the triangle overwrite every pixel of the resolve target
    // whatever it held.
    pd.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    pd.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    pd.DSVFormat = d3d12_depth_formats(index).dsv;
    pd.SampleDesc.Count = 1;
    ID3D12PipelineState* pso = nullptr;
    // On failure nothing is cached, so each later resolve retries creation and logs again.
    if (FAILED(d3d12_create_pipeline_state(0, &pd, nullptr, gpu_pipeline_key_graphics(GPU_RESOLVE_KEY_HASH, &pd), &pso))) {
        LOG_ERROR("gpu", "gpu_d3d12: msaa depth resolve pipeline creation failed (depth format %)", fa_u32(depth_format));
        return nullptr;
    }
    d->msaa_resolve_pipelines[index] = pso;
    return pso;
}

void d3d12_resolve_msaa_depth(GpuRenderTargetRecord* rt) {
    GpuDevice* d = gpu_device();
    ID3D12PipelineState* pso = d3d12_msaa_depth_resolve_init(rt->depth_format);
    // Returns without clearing depth_resolve_pending, so the resolve stays owed.
    if (!pso || !rt->depth_resolve_resource) return;
    GpuTextureRecord* entry = gpu_pass_entry(rt->depth_texture);
    const u32 resolve_state = entry ? entry->state : rt->depth_resolve_state;
    d3d12_barrier_batch_begin();
    // The multisampled depth must be a pixel-shader resource for the shader to read sample 0
    // through msaa_depth_srv_slot.
    if (rt->depth_state != GPU_STATE_PIXEL_READ) gpu_pass_transition(rt->depth_resource, rt->depth_state, GPU_STATE_PIXEL_READ);
    if (resolve_state != GPU_STATE_DEPTH_WRITE)
        gpu_pass_transition(rt->depth_resolve_resource, resolve_state, GPU_STATE_DEPTH_WRITE);
    d3d12_barrier_batch_end();
    ID3D12GraphicsCommandList* cmd = d->cmd;
    // DiscardResource needs the depth-write state reached above; old contents are dropped because
    // the draw writes every pixel.
    cmd->DiscardResource(rt->depth_resolve_resource, nullptr);
    const D3D12_VIEWPORT vp = {0.0f, 0.0f, (f32)rt->width, (f32)rt->height, 0.0f, 1.0f};
    const D3D12_RECT sc = {0, 0, (i32)rt->width, (i32)rt->height};
    cmd->RSSetViewports(1, &vp);
    cmd->RSSetScissorRects(1, &sc);
    cmd->OMSetRenderTargets(0, nullptr, 0, &rt->depth_resolve_dsv_handle);
    cmd->SetPipelineState(pso);
    cmd->SetGraphicsRootSignature(d->msaa_resolve_root_signature);
    cmd->SetGraphicsRootDescriptorTable(0, gpu_bindless_slot_gpu(rt->msaa_depth_srv_slot));
    cmd->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    cmd->DrawInstanced(3, 1, 0, 0);
    // The list now holds the resolve's state: the next apply must set its pipeline again.
    d->current_pipeline = 0;
    d->pipeline_ready = 0;
    d3d12_barrier_batch_begin();
    // The multisampled depth goes back to depth write, which begin_pass expects to find in
    // depth_state; the resolved copy becomes readable.
    gpu_pass_transition(rt->depth_resource, GPU_STATE_PIXEL_READ, GPU_STATE_DEPTH_WRITE);
    gpu_pass_transition(rt->depth_resolve_resource, GPU_STATE_DEPTH_WRITE, GPU_STATE_PIXEL_READ);
    d3d12_barrier_batch_end();
    rt->depth_state = GPU_STATE_DEPTH_WRITE;
    rt->depth_resolve_state = GPU_STATE_PIXEL_READ;
    if (entry) d3d12_texture_state_set(entry, GPU_STATE_PIXEL_READ, GPU_USAGE_SHADER_READ);
    // Cleared so gpu_resolve_render_target_depth and gpu_end_pass do not resolve the same depth
    // twice.
    rt->depth_resolve_pending = 0;
}

void gpu_resolve_render_target_depth(GpuRenderTarget target) {
    GpuDevice* d = gpu_device();
    if (d->submission_halted) return;
    GpuRenderTargetRecord* rt = gpu_render_target_record(target);
    // Nothing to do unless a depth write is still unresolved, as gpu_end_pass marks with
    // no_resolve.
    if (!rt || !rt->depth_resolve_resource || !rt->depth_resolve_pending) return;
    // The resolve rebinds targets, viewport and pipeline, so it must run between passes and inside
    // a frame. Otherwise it only logs, and the pending flag stays set.
    if (!d->pass_open && d->frame_open) {
        d3d12_resolve_msaa_depth(rt);
        return;
    }
    LOG_ERROR("gpu", "gpu_resolve_render_target_depth '%': called inside a pass or outside a frame; depth left unresolved",
              fa_cstr(rt->label));
}

// ---------------------------------------------------------------------------------------------
// Passes

// Why a depth_target cannot serve the pass, or null when it can.
static const char* gpu_depth_share_refusal(const GpuRenderTargetRecord* r, const GpuRenderTargetRecord* dt, u32 mip) {
    // The checks run in order and only the first failing reason is reported. A null r means
    // render_target 0, the swap chain.
    if (!r) return "render_target is the swapchain, which has its own depth";
    if (!dt) return "depth_target is not a live render target";
    if (!dt->depth_resource) return "depth_target has no depth buffer";
    if (r->depth_only) return "render_target is depth_only";
    if (r->width != dt->width || r->height != dt->height) return "depth_target size differs from render_target";
    if (r->sample_count > 1 || dt->sample_count > 1) return "a multisampled target cannot share depth";
    if (mip != 0) return "depth is not mipped: mip_level must be 0";
    // A render target without its own depth accepts a shared depth of any format.
    if (r->depth_resource && r->depth_format != dt->depth_format) return "depth format differs from render_target's own";
    return nullptr;
}

// A run without a window has no swap chain, yet its frames still draw the final image and the
// user interface into it, with pipelines made for the swap chain's formats. Those draws go into
// this stand-in: a colour buffer viewed in the swap chain's format and a depth buffer like the
// back-buffer depth, at the swap chain's size, so that every draw meets targets of its pipeline's
// formats instead of whatever the previous pass left bound. Nothing reads or presents it; it
// stays in its render-target and depth-write states for good. Its views take the heap places
// of back buffer 0 and the back-buffer depth, which a run without a window never fills.
struct GpuStandInBackBuffer {
    ID3D12Resource* color;
    ID3D12Resource* depth;
    u32 failed;  // making it failed: logged once, not tried again
};
// One per program. d3d12_stand_in_back_buffer_release frees it, and gpu_stand_in_ready makes it.
static GpuStandInBackBuffer gpu_stand_in;

// Makes a committed default-heap resource shaped like a back buffer and registers its size with
// the memory tracker. Only the first failure is logged, and failed stops gpu_stand_in_ready from
// trying again.
static ID3D12Resource* gpu_stand_in_texture(GpuDevice* d, DXGI_FORMAT format, u32 flags, u32 state, const D3D12_CLEAR_VALUE* clear,
                                            const char* label) {
    D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    const D3D12_RESOURCE_DESC rd = d3d12_back_buffer_desc(d, format, flags);
    ID3D12Resource* resource = nullptr;
    const HRESULT hr = d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, clear, IID_ID3D12Resource,
                                                          (void**)&resource);
    if (FAILED(hr)) {
        if (!gpu_stand_in.failed)
            LOG_ERROR("gpu", "gpu_begin_pass: % for a run without a window could not be made (HRESULT: %); swap-chain passes "
                             "bind nothing", fa_cstr(label), fa_u32((u32)hr));
        gpu_stand_in.failed = 1;
        return nullptr;
    }
    const D3D12_RESOURCE_ALLOCATION_INFO info = d->device->GetResourceAllocationInfo(0, 1, &rd);
    gpu_memory_track(resource, label, GPU_MEMORY_INTERNAL, info.SizeInBytes, nullptr, 0);
    return resource;
}

// Untracks before Release so the tracker never holds a freed pointer. The memset also clears
// failed, so a later windowless pass tries to make the pair again.
void d3d12_stand_in_back_buffer_release(void) {
    ID3D12Resource* resources[] = {gpu_stand_in.color, gpu_stand_in.depth};
    for (ID3D12Resource* r : resources) {
        if (!r) continue;
        gpu_memory_untrack(r);
        r->Release();
    }
    memset(&gpu_stand_in, 0, sizeof gpu_stand_in);
}

// The stand-in, made on the first swap-chain pass of a run without a window; false when there is
// none to bind. Without a window the swap chain's size never changes (gpu_resize_swapchain does
// nothing), so neither does the stand-in's.
static b32 gpu_stand_in_ready(GpuDevice* d) {
    GpuStandInBackBuffer* s = &gpu_stand_in;
    if (s->color) return 1;
    // Returning 0 makes gpu_begin_pass return with the pass open but nothing bound.
    if (d->width == 0 || d->height == 0 || s->failed) return 0;
    D3D12_CLEAR_VALUE black = {};
    black.Format = d->swap_chain_view_format;
    D3D12_CLEAR_VALUE far_depth = {};
    far_depth.Format = DXGI_FORMAT_D32_FLOAT;
    ID3D12Resource* color = gpu_stand_in_texture(d, DXGI_FORMAT_R8G8B8A8_UNORM, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                                 GPU_STATE_RT, &black, "backbuffer_standin");
    // Depth is attempted only when colour succeeded. Either failure leaves both fields null.
    ID3D12Resource* depth = color ? gpu_stand_in_texture(d, DXGI_FORMAT_D32_FLOAT, D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL,
                                                         GPU_STATE_DEPTH_WRITE, &far_depth, "backbuffer_standin_depth")
                                  : nullptr;
    if (!depth) {
        if (color) {
            gpu_memory_untrack(color);
            color->Release();  // never bound: the GPU has not seen it
        }
        return 0;
    }
    const D3D12_RENDER_TARGET_VIEW_DESC rv = {d->swap_chain_view_format, D3D12_RTV_DIMENSION_TEXTURE2D, 0, 0};
    // The views go to the first RTV and DSV places, which the swap-chain branch of gpu_begin_pass
    // binds.
    d->device->CreateRenderTargetView(color, &rv, d->rtv_start);
    const D3D12_DEPTH_STENCIL_VIEW_DESC dv = {DXGI_FORMAT_D32_FLOAT, D3D12_DSV_DIMENSION_TEXTURE2D, D3D12_DSV_FLAG_NONE, 0};
    d->device->CreateDepthStencilView(depth, &dv, d->dsv_start);
    s->color = color;
    s->depth = depth;
    return 1;
}

// Example: size 1000 at mip 3 gives 125, and at mip 10 gives 0, raised to 1. Mips of 32 or more
// are handled apart because shifting a u32 that far is undefined in C++.
static u32 gpu_mip_size(u32 size, u32 mip) { return mip >= 32 ? 1u : KX_MAX(size >> mip, 1u); }

// Caps at INT32_MAX for the LONG fields of D3D12_RECT. Example: viewport_x 0x7FFFFFF0 plus width
// 0x100, summed in u64, gives 0x800000F0, which is capped.
static i32 gpu_clamp_i32(u64 v) { return v > 0x7FFFFFFFull ? 0x7FFFFFFF : (i32)v; }

void gpu_begin_pass(const GpuPassDesc* desc) {
    GpuDevice* d = gpu_device();
    // A halted device records nothing and leaves pass_open unset; gpu_end_pass then only resets
    // the pass fields.
    if (d->submission_halted) return;
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_begin_pass"));
        return;
    }
    GpuRenderTargetRecord* r = gpu_render_target_record(desc->render_target);
    if (desc->render_target != 0 && !r) {
        // Only 0 names the swap chain: a dead target must not draw onto the screen.
        LOG_ERROR("gpu", "gpu_begin_pass: render_target is not a live render target; pass skipped");
        // pass_skipped makes the matching gpu_end_pass return at once without touching resource
        // states.
        d->pass_skipped = 1;
        return;
    }
    if (r && !d3d12_render_target_usable(r, "gpu_begin_pass")) {
        d->pass_skipped = 1;
        return;
    }
    GpuRenderTargetRecord* s = r;
    // Only values with bits above the low 32 are taken as a depth target handle. Any smaller
    // value, 0 included, means the pass uses render_target's own depth.
    if (desc->depth_target > 0xFFFFFFFFull) {
        GpuRenderTargetRecord* dt = gpu_render_target_record(desc->depth_target);
        const char* reason = gpu_depth_share_refusal(r, dt, desc->mip_level);
        if (reason) {
            // Logged once per render target (or once for the swap chain) so a bad setup repeated
            // every frame does not flood the log. The pass is still skipped each time.
            u32* logged = r ? &r->depth_error_logged : &d->swapchain_depth_error_logged;
            if (!*logged) {
                LOG_ERROR("gpu", "gpu_begin_pass '%': depth_target: %; pass skipped", fa_cstr(r ? r->label : "swapchain"),
                          fa_cstr(reason));
                *logged = 1;
            }
            d->pass_skipped = 1;
            return;
        }
        // From here on s supplies the depth and r the colour. Without a depth_target both are the
        // same record.
        s = dt;
    }

    // Reset first so a swap-chain pass leaves them empty. pass_depth_texture takes s's depth, so a
    // shared depth is the one reported.
    memset(d->pass_color_textures, 0, sizeof d->pass_color_textures);
    d->pass_color_count = 0;
    d->pass_mip_levels = 0;
    d->pass_depth_texture = GpuTexture{0, 0};
    d->pass_mip = 0;
    if (r) {
        d->pass_color_count = r->depth_only ? 0 : r->color_attachment_count;
        memcpy(d->pass_color_textures, r->color_textures, sizeof d->pass_color_textures);
        d->pass_mip_levels = r->mip_levels;
        d->pass_depth_texture = s->depth_texture;
    }
    // These flags carry the pass settings to gpu_end_pass.
    d->pass_render_target = desc->render_target;
    d->pass_open = 1;
    d->pass_no_resolve = desc->no_resolve ? 1 : 0;
    d->pass_discard_msaa = desc->discard_msaa ? 1 : 0;
    d->pass_depth_read_only = desc->depth_read_only ? 1 : 0;

    ID3D12GraphicsCommandList* cmd = d->cmd;
    D3D12_CPU_DESCRIPTOR_HANDLE views[GPU_RT_MAX_ATTACHMENTS];
    u32 view_count = 0;
    D3D12_CPU_DESCRIPTOR_HANDLE depth_view = {0};
    u32 width = 0, height = 0;
    if (r) {
        u32 mip = desc->mip_level;
        d3d12_barrier_batch_begin();
        // A depth-only target is always written, so depth_read_only does not change its
        // transition.
        if (r->depth_only) {
            GpuTextureRecord* entry = gpu_pass_entry(r->depth_texture);
            const u32 state = entry ? entry->state : r->depth_state;
            if (state != GPU_STATE_DEPTH_WRITE) gpu_pass_transition(r->depth_resource, state, GPU_STATE_DEPTH_WRITE);
            r->depth_state = GPU_STATE_DEPTH_WRITE;
            if (entry) d3d12_texture_state_set(entry, GPU_STATE_DEPTH_WRITE, GPU_USAGE_DEPTH_WRITE);
        } else {
            // The mip is clamped to the last level. Example: mip_level 5 on a 3-level target
            // renders mip 2.
            mip = KX_MIN(desc->mip_level, r->mip_levels - 1);
            d->pass_mip = mip;
            const b32 resolves = r->resolve_resources[0] != nullptr;
            for (u32 i = 0; i < r->color_attachment_count; ++i) {
                GpuTextureRecord* entry = gpu_pass_entry(r->color_textures[i]);
                // Multisampled targets and textures without a record are tracked whole in
                // color_states. Otherwise the record transitions the whole texture when it has one
                // mip, or only the target mip across all layers, leaving the other mips as they
                // are.
                if (resolves || !entry) {
                    if (r->color_states[i] != GPU_STATE_RT) gpu_pass_transition(r->color_resources[i], r->color_states[i], GPU_STATE_RT);
                } else if (r->mip_levels < 2) {
                    d3d12_texture_transition(entry, GPU_STATE_RT, GPU_USAGE_RENDER_TARGET);
                } else {
                    d3d12_texture_transition_range(entry, mip, 1, 0, entry->layer_count, GPU_STATE_RT, GPU_USAGE_RENDER_TARGET);
                }
                r->color_states[i] = GPU_STATE_RT;
                views[view_count++] = r->rtv_mip_handles[i][mip];
            }
            // Read-only depth uses the combined depth-read and shader-resource state, so the same
            // depth can be sampled while it is tested.
            const u32 target = desc->depth_read_only ? (u32)GPU_STATE_DEPTH_READ_ONLY : (u32)GPU_STATE_DEPTH_WRITE;
            GpuTextureRecord* entry = gpu_pass_entry(s->depth_texture);
            // With a resolve resource, the record of depth_texture tracks the resolved copy, so
            // the multisampled depth's state comes from s->depth_state. The same holds when there
            // is no record.
            const b32 by_record = s->depth_resolve_resource || !entry;
            const u32 current = by_record ? s->depth_state : entry->state;
            if (current != target) {
                gpu_pass_transition(s->depth_resource, current, target);
                s->depth_state = target;
                if (!by_record)
                    d3d12_texture_state_set(entry, target, desc->depth_read_only ? GPU_USAGE_SHADER_READ : GPU_USAGE_DEPTH_WRITE);
            }
        }
        d3d12_barrier_batch_end();
        if (!r->depth_only) {
            for (u32 i = 0; i < r->color_attachment_count; ++i) {
                // Discard bits are one-shot: each is used by the next pass on that attachment and
                // then cleared. DiscardResource requires the render-target or depth-write state,
                // which is why it follows the barrier batch.
                if (!(r->discard_mask & (1u << i))) continue;
                cmd->DiscardResource(r->color_resources[i], nullptr);
                r->discard_mask &= ~(1u << i);
            }
        }
        // Skipped while a colour pass reads depth read-only, since the depth is then neither in
        // depth-write state nor disposable.
        if ((s->discard_mask & GPU_DEPTH_BIT) && !(!r->depth_only && desc->depth_read_only)) {
            cmd->DiscardResource(s->depth_resource, nullptr);
            s->discard_mask &= ~(u32)GPU_DEPTH_BIT;
        }
        // Falls back to the writable DSV when no read-only view was made.
        depth_view = desc->depth_read_only && s->dsv_read_only_handle.ptr ? s->dsv_read_only_handle : s->dsv_handle;
        // For a depth-only target the mip is the unclamped mip_level.
        width = gpu_mip_size(r->width, mip);
        height = gpu_mip_size(r->height, mip);
    } else {
        const GpuBackBuffer* back = &d->back_buffers[d->back_buffer_index];
        if (d->no_window) {
            // Open, drawing into the stand-in: no transition, nothing presented.
            if (!gpu_stand_in_ready(d)) return;
            views[view_count++] = d->rtv_start;
            depth_view = d->dsv_start;
        } else {
            if (!back->resource) return;  // open, but nothing to draw into
            // Transitioned directly rather than through the batch. gpu_end_pass returns it to
            // PRESENT.
            d3d12_barrier_transition(cmd, back->resource, GPU_STATE_PRESENT, GPU_STATE_RT);
            d->backbuffer_drawn = 1;
            views[view_count++] = back->rtv;
            // The pass binds depth only when a back-buffer depth exists.
            if (d->back_buffer_depth) depth_view = d->back_buffer_dsv;
        }
        width = d->width;
        height = d->height;
    }

    if (view_count && !desc->load_color) {
        for (u32 i = 0; i < view_count; ++i) {
            // With use_clear_colors each attachment takes its own colour. Otherwise all share
            // clear_color, and an all-zero clear_color on a render target falls back to the
            // target's own clear_color. Example: {0,0,0,0} on a target whose clear_color is
            // {0.2,0.2,0.2,1} clears to the latter, while the swap chain clears to zero.
            const f32* color = desc->use_clear_colors ? desc->clear_colors[i] : desc->clear_color;
            const b32 zero = color[0] == 0.0f && color[1] == 0.0f && color[2] == 0.0f && color[3] == 0.0f;
            if (!desc->use_clear_colors && r && zero) color = r->clear_color;
            cmd->ClearRenderTargetView(views[i], color, 0, nullptr);
        }
    }
    // Clears only the depth plane, and only when the pass neither loads depth nor reads it
    // read-only.
    if (!desc->load_depth && !desc->depth_read_only && depth_view.ptr)
        cmd->ClearDepthStencilView(depth_view, D3D12_CLEAR_FLAG_DEPTH, desc->clear_depth, 0, 0, nullptr);
    D3D12_VIEWPORT vp = {0.0f, 0.0f, (f32)width, (f32)height, 0.0f, 1.0f};
    D3D12_RECT sc = {0, 0, gpu_clamp_i32(width), gpu_clamp_i32(height)};
    // A custom viewport applies only when both its width and height are nonzero. The scissor
    // matches its corners, summed in u64 before capping.
    if (desc->viewport_width && desc->viewport_height) {
        vp = {(f32)desc->viewport_x, (f32)desc->viewport_y, (f32)desc->viewport_width, (f32)desc->viewport_height, 0.0f, 1.0f};
        sc = {gpu_clamp_i32(desc->viewport_x), gpu_clamp_i32(desc->viewport_y),
              gpu_clamp_i32((u64)desc->viewport_x + desc->viewport_width),
              gpu_clamp_i32((u64)desc->viewport_y + desc->viewport_height)};
    }
    cmd->RSSetViewports(1, &vp);
    cmd->RSSetScissorRects(1, &sc);
    // A null depth pointer unbinds depth, so no earlier pass's depth buffer stays bound.
    cmd->OMSetRenderTargets(view_count, view_count ? views : nullptr, 0, depth_view.ptr ? &depth_view : nullptr);
}

void gpu_end_pass(void) {
    GpuDevice* d = gpu_device();
    // A skipped pass changed no state, so only the flag is cleared.
    if (d->pass_skipped) {
        d->pass_skipped = 0;
        return;
    }
    // Reset before the halt and frame checks so the pass closes even when no barrier can be
    // recorded.
    memset(d->pass_color_textures, 0, sizeof d->pass_color_textures);
    d->pass_color_count = 0;
    d->pass_mip_levels = 0;
    d->pass_depth_texture = GpuTexture{0, 0};
    d->pass_open = 0;
    if (d->submission_halted || !d->frame_open) return;
    GpuRenderTargetRecord* r = gpu_render_target_record(d->pass_render_target);
    // A null record means a swap-chain pass, or a target destroyed during the pass. Only the
    // former, in a windowed run with a back buffer, goes back to PRESENT.
    if (!r) {
        const GpuBackBuffer* back = &d->back_buffers[d->back_buffer_index];
        if (d->pass_render_target == 0 && !d->no_window && back->resource)
            d3d12_barrier_transition(d->cmd, back->resource, GPU_STATE_RT, GPU_STATE_PRESENT);
        return;
    }
    b32 resolve_depth = 0;
    d3d12_barrier_batch_begin();
    // Depth-only passes leave their depth readable by pixel shaders.
    if (r->depth_only) {
        gpu_pass_transition(r->depth_resource, GPU_STATE_DEPTH_WRITE, GPU_STATE_PIXEL_READ);
        r->depth_state = GPU_STATE_PIXEL_READ;
        GpuTextureRecord* entry = gpu_pass_entry(r->depth_texture);
        if (entry) d3d12_texture_state_set(entry, GPU_STATE_PIXEL_READ, GPU_USAGE_SHADER_READ);
    } else if (!r->resolve_resources[0]) {
        for (u32 i = 0; i < r->color_attachment_count; ++i) {
            GpuTextureRecord* entry = gpu_pass_entry(r->color_textures[i]);
            if (entry)
                d3d12_texture_transition(entry, GPU_STATE_SHADER_READ, GPU_USAGE_SHADER_READ);
            else
                gpu_pass_transition(r->color_resources[i], GPU_STATE_RT, GPU_STATE_SHADER_READ);
            r->color_states[i] = GPU_STATE_SHADER_READ;
        }
    } else if (!d->pass_no_resolve) {
        // Depth is resolved when this pass could write it, or when an earlier no_resolve pass left
        // a write pending.
        resolve_depth = r->depth_resolve_resource && (!d->pass_depth_read_only || r->depth_resolve_pending);
        for (u32 i = 0; i < r->color_attachment_count; ++i) {
            GpuTextureRecord* entry = gpu_pass_entry(r->color_textures[i]);
            gpu_pass_transition(r->color_resources[i], GPU_STATE_RT, GPU_STATE_RESOLVE_SOURCE);
            gpu_pass_transition(r->resolve_resources[i], entry ? entry->state : r->resolve_states[i], GPU_STATE_RESOLVE_DEST);
        }
        // The batch must be submitted before ResolveSubresource so source and destination are in
        // resolve states.
        d3d12_barrier_batch_end();
        for (u32 i = 0; i < r->color_attachment_count; ++i)
            d->cmd->ResolveSubresource(r->resolve_resources[i], 0, r->color_resources[i], 0, (DXGI_FORMAT)r->dxgi_formats[i]);
        d3d12_barrier_batch_begin();
        for (u32 i = 0; i < r->color_attachment_count; ++i) {
            // Multisampled colour returns to render target, matching the RT that color_states
            // still holds for begin_pass. The resolved copies and their records become
            // pixel-readable.
            gpu_pass_transition(r->color_resources[i], GPU_STATE_RESOLVE_SOURCE, GPU_STATE_RT);
            gpu_pass_transition(r->resolve_resources[i], GPU_STATE_RESOLVE_DEST, GPU_STATE_PIXEL_READ);
            r->resolve_states[i] = GPU_STATE_PIXEL_READ;
            GpuTextureRecord* entry = gpu_pass_entry(r->color_textures[i]);
            if (entry) d3d12_texture_state_set(entry, GPU_STATE_PIXEL_READ, GPU_USAGE_SHADER_READ);
        }
    } else if (r->depth_resolve_resource && !d->pass_depth_read_only) {
        // With no_resolve, colour stays in render-target state. A depth write is marked for a
        // later gpu_resolve_render_target_depth or resolving pass.
        r->depth_resolve_pending = 1;
    }
    d3d12_barrier_batch_end();
    // Runs after the resolve has copied the samples. The multisampled colour is in render-target
    // state on every path reaching here, as DiscardResource requires.
    if (r->sample_count > 1 && !r->depth_only && d->pass_discard_msaa)
        for (u32 i = 0; i < r->color_attachment_count; ++i) d->cmd->DiscardResource(r->color_resources[i], nullptr);
    // Done last, outside the barrier batch, because the resolve records its own barriers and draw
    // and resets the bound pipeline.
    if (resolve_depth) d3d12_resolve_msaa_depth(r);
}
