/*
 * Creates, updates and destroys D3D12 textures and tracks their uploads on the copy queue. Sampled
 * 2D textures are placed in shared texture heaps when they fit and are committed otherwise;
 * initial data goes through staging memory onto the copy list, and the texture is recorded as a
 * pending upload with the copy fence value its batch will signal. When that fence completes, the
 * entry moves to a landed list, and d3d12_land_uploads turns landed textures into barriers to
 * shader read and clears upload_fence, which is what gpu_texture_is_ready checks. Storage textures
 * are committed with one UAV per mip, and region updates copy on the frame's direct list.
 * Destruction defers its releases and hands a resource with an upload in flight to that upload's
 * pending entry.
 */
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_dxgi.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "lib/log.h"
#include "lib/offset_allocator.h"
#include "lib/thread_context.h"

// Once the pending list reaches GPU_PENDING_UPLOADS_LIMIT entries, uploads retire synchronously,
// and d3d12_land_uploads keeps entries pending while that many textures are landed;
// GPU_LANDED_FIRST is the landed list's first capacity.
enum { GPU_PENDING_UPLOADS_LIMIT = 512, GPU_LANDED_FIRST = 64, GPU_SHADER_READ_STATE = 0xC0 };

// The low 32 bits of the handle bits fill the first field and the high 32 bits the second.
static GpuTexture gpu_texture_of(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }

// ---------------------------------------------------------------------------------------------
// Start-up and small helpers

b32 d3d12_texture_uploads_init(GpuDevice* d, u32 max_textures) {
    // The landed list may hold 16 entries per texture; the arena reserves twice that list's bytes
    // plus 64 KiB.
    d->landed_max = 16 * max_textures;
    Arena* a = arena_create_tagged(2 * (u64)d->landed_max * sizeof(u64) + KX_KB(64), KX_KB(64), __FILE__, __LINE__);
    if (!a) return 0;
    a->name = "gpu: uploads_landed";
    if (a->tracked) memory_tracker_set_owner(a->tracker_id, a, "gpu: uploads_landed");
    d->landed_arena = a;
    allocator_from_arena(&d->landed_allocator, a);
    return 1;
}

// Converts by truncation, rebiasing the exponent from 127 to 15: 1.0f (exponent 127, mantissa 0)
// gives (127 - 112) << 10 = 0x3C00. Exponents up to 112 (below 2^-14) give a signed zero,
// exponents from 143 on (2^16 and above, including infinities and NaNs) give a signed infinity,
// and the mantissa keeps its top 10 bits.
u16 gpu_float_to_half(f32 value) {
    u32 bits;
    memcpy(&bits, &value, 4);
    const u32 sign = (bits >> 31) << 15, exponent = (bits >> 23) & 0xFF, mantissa = bits & 0x7FFFFF;
    if (exponent <= 112) return (u16)sign;
    if (exponent >= 143) return (u16)(sign | 0x7C00);
    return (u16)(sign | (exponent - 112) << 10 | mantissa >> 13);
}

// The size the device reserves for the resource, which the memory tracker records.
u64 d3d12_resource_alloc_size(ID3D12Resource* resource) {
    const D3D12_RESOURCE_DESC desc = resource->GetDesc();
    return gpu_device()->device->GetResourceAllocationInfo(0, 1, &desc).SizeInBytes;
}

// Keeps one state and one usage per subresource (mips x layers, each at least 1) in arrays from
// the device allocator, which d3d12_destroy_texture frees; state and last_usage hold the same
// values for the whole texture.
void d3d12_texture_state_init(GpuTextureRecord* t, u32 mips, u32 layers, u32 state, u32 usage) {
    GpuDevice* d = gpu_device();
    t->mip_count = KX_MAX(mips, 1u);
    t->layer_count = KX_MAX(layers, 1u);
    const u64 n = (u64)t->mip_count * t->layer_count;
    t->states = (u32*)allocator_alloc(&d->allocator, n * sizeof(u32), 16, 1);
    t->usages = (u32*)allocator_alloc(&d->allocator, n * sizeof(u32), 16, 1);
    for (u64 i = 0; i < n; ++i) {
        t->states[i] = state;
        t->usages[i] = usage;
    }
    t->state = state;
    t->last_usage = usage;
}

// ---------------------------------------------------------------------------------------------
// Resources

ID3D12Resource* d3d12_create_texture_resource(const D3D12_RESOURCE_DESC* desc, u32 initial_state,
                                              GpuTextureHeapAlloc* out) {
    GpuDevice* d = gpu_device();
    memset(out, 0, sizeof *out);
    ID3D12Resource* r = nullptr;
    // Render targets and depth buffers are always committed; all other textures try a placed
    // resource first.
    if (!(desc->Flags & (D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET | D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL))) {
        D3D12_RESOURCE_DESC placed = *desc;
        // Small placement alignment is requested first; when the device refuses it for this desc,
        // the info is queried again with the default alignment.
        placed.Alignment = D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT;
        D3D12_RESOURCE_ALLOCATION_INFO info = d->device->GetResourceAllocationInfo(0, 1, &placed);
        if (info.Alignment != D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT) {
            placed.Alignment = 0;
            info = d->device->GetResourceAllocationInfo(0, 1, &placed);
        }
        const b32 small = info.Alignment == D3D12_SMALL_RESOURCE_PLACEMENT_ALIGNMENT;
        const u32 unit = small ? 4096 : 65536;
        const u32 heap_class = small ? 1 : 2;
        GpuTextureHeapAlloc alloc = {};
        // Placement needs at most 0x2000000 bytes and an alignment within the unit; the range is
        // counted in units, so 20000 bytes in the small class take 5 units of 4096.
        if (info.SizeInBytes <= 0x2000000 && info.Alignment <= unit &&
            d3d12_texture_heap_alloc(heap_class, unit, (u32)((info.SizeInBytes + unit - 1) / unit), &alloc)) {
            ID3D12Heap* heap = d->texture_heaps[heap_class - 1][alloc.heap_index].heap;
            // The heap offset is the allocator's unit offset times the unit size.
            const HRESULT hr = d->device->CreatePlacedResource(heap, (u64)alloc.offset * unit, &placed, initial_state,
                                                               nullptr, IID_ID3D12Resource, (void**)&r);
            if (SUCCEEDED(hr)) {
                *out = alloc;
                return r;
            }
            // After a failed placement the heap range is returned and the committed path runs with
            // the caller's own desc.
            d3d12_texture_heap_free(&alloc);
            LOG_WARN("gpu", "d3d12: placed texture failed (0x%), falling back to committed", fa_hex((u32)hr));
            r = nullptr;
        }
    }
    // A committed resource leaves out with heap_class 0 from the memset, which later code reads as
    // no heap range to free.
    D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 0, 0};
    if (FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, desc, initial_state, nullptr,
                                                  IID_ID3D12Resource, (void**)&r)))
        return nullptr;
    return r;
}

static void gpu_texture_resource_free(ID3D12Resource* r, const GpuTextureHeapAlloc* alloc) {
    r->Release();
    d3d12_texture_heap_free(alloc);
}

// ---------------------------------------------------------------------------------------------
// Uploads

ID3D12GraphicsCommandList* d3d12_upload_list_open(void) {
    GpuDevice* d = gpu_device();
    // Null when the copy batch cannot be opened; the caller then gives up the upload.
    return d3d12_copy_batch_open() ? d->copy_list : nullptr;
}

static void gpu_landed_push(u64 texture) {
    GpuDevice* d = gpu_device();
    if (d->landed_count == d->landed_capacity) {
        // The list starts at 64 entries, doubles, and is capped at landed_max; callers check
        // landed_count < landed_max first, so even the capped size has room.
        const u32 grown = KX_MIN(d->landed_capacity ? d->landed_capacity * 2 : (u32)GPU_LANDED_FIRST, d->landed_max);
        d->landed_uploads =
            (u64*)allocator_realloc(&d->landed_allocator, d->landed_uploads, (u64)grown * sizeof(u64), 0);
        d->landed_capacity = grown;
    }
    d->landed_uploads[d->landed_count++] = texture;
}

// The landing of one texture: every subresource to shader read, the upload fence cleared.
static D3D12_RESOURCE_BARRIER gpu_texture_land(GpuTextureRecord* t) {
    // Every subresource is reset, so later transitions start from shader read; clearing
    // upload_fence makes gpu_texture_is_ready report true.
    const u32 n = t->mip_count * t->layer_count;
    for (u32 i = 0; i < n; ++i) {
        t->states[i] = GPU_SHADER_READ_STATE;
        t->usages[i] = GPU_USAGE_SHADER_READ;
    }
    t->state = GPU_SHADER_READ_STATE;
    t->last_usage = GPU_USAGE_SHADER_READ;
    t->upload_fence = 0;
    D3D12_RESOURCE_BARRIER b = {};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = t->resource;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    // The barrier starts from COMMON, the state uploaded textures are created in.
    b.Transition.StateBefore = D3D12_RESOURCE_STATE_COMMON;
    b.Transition.StateAfter = GPU_SHADER_READ_STATE;
    return b;
}

// Retires one pending entry whose copy is done (or will never be: a halted device).
static void gpu_pending_retire(const GpuPendingUpload* e) {
    GpuDevice* d = gpu_device();
    // Ring allocations leave staging null; a dedicated staging resource is released once its copy
    // is done.
    if (e->staging) e->staging->Release();
    // A handed resource belongs to a texture destroyed while its upload was in flight; it is freed
    // here instead of landing.
    if (e->handed_resource) {
        gpu_texture_resource_free(e->handed_resource, &e->handed_alloc);
        return;
    }
    if (!e->texture) return;
    if (d->landed_count < d->landed_max) {
        gpu_landed_push(e->texture);
        return;
    }
    // The landed list is full: the texture lands now through the barrier path instead.
    GpuTextureRecord* t = handle_array_get(&d->textures, e->texture);
    // An upload_fence of 0 or ~0 leaves nothing to land for this entry.
    if (t && t->upload_fence && t->upload_fence != ~0ull) {
        const D3D12_RESOURCE_BARRIER b = gpu_texture_land(t);
        gpu_submit_barrier(&b);
    }
}

static void gpu_pending_remove(u32 i) {
    GpuDevice* d = gpu_device();
    // Swaps in the last entry, so order is not kept and a loop must look at index i again after a
    // removal.
    d->pending_uploads[i] = d->pending_uploads[--d->pending_upload_count];
}

void d3d12_retire_pending_uploads(void) {
    GpuDevice* d = gpu_device();
    // Runs only while the list is at its limit, waiting on the fence of entry 0 until entries
    // retire.
    while (d->pending_upload_count >= GPU_PENDING_UPLOADS_LIMIT) {
        const u64 f = d->pending_uploads[0].fence;
        // A fence above copy_fence_value belongs to the batch still being recorded, so that batch
        // is submitted before the wait.
        if (f > d->copy_fence_value) d3d12_submit_copy_batch();
        if (d->copy_fence->GetCompletedValue() < f)
            d3d12_wait_fence_deadline(d->copy_fence, f, d->copy_event, "copy fence wait deadline exceeded");
        const u64 c = d->copy_fence->GetCompletedValue();
        if (c < f) {
            // The copy never completes (submission halted): the entry goes so the list keeps shrinking.
            gpu_pending_retire(&d->pending_uploads[0]);
            gpu_pending_remove(0);
            continue;
        }
        // Every entry whose fence has completed retires in the same pass, not only entry 0.
        for (u32 i = 0; i < d->pending_upload_count;) {
            if (d->pending_uploads[i].fence <= c) {
                gpu_pending_retire(&d->pending_uploads[i]);
                gpu_pending_remove(i);
            } else {
                ++i;
            }
        }
    }
}

void d3d12_upload_track(GpuTexture texture, const GpuStagingAlloc* staging) {
    GpuDevice* d = gpu_device();
    // Staging outside the upload ring is a dedicated resource; it is unmapped here with an empty
    // written range and always submitted at once, so it can be released after its copy.
    const b32 dedicated = staging->resource != d->upload_ring.resource;
    if (dedicated) {
        D3D12_RANGE none = {0, 0};
        staging->resource->Unmap(0, &none);
    }
    const u64 bits = gpu_texture_bits(texture);
    // Ring data without a texture needs no tracking; the batch is submitted only once it holds a
    // quarter of the ring.
    if (!dedicated && bits == 0) {
        if (d->copy_batch.bytes >= d->upload_ring.capacity / 4) d3d12_submit_copy_batch();
        return;
    }
    // The entry waits for the value the current batch will signal once submitted.
    const u64 v = d->copy_fence_value + 1;
    // Retiring first keeps the list below GPU_PENDING_UPLOADS_LIMIT before an entry is added.
    d3d12_retire_pending_uploads();
    if (d->pending_upload_count == d->pending_upload_capacity) {
        // Capacity starts at 8 entries and doubles.
        const u32 grown = d->pending_upload_capacity ? d->pending_upload_capacity * 2 : 8;
        d->pending_uploads = (GpuPendingUpload*)allocator_realloc(&d->allocator, d->pending_uploads,
                                                                 (u64)grown * sizeof(GpuPendingUpload), 0);
        d->pending_upload_capacity = grown;
    }
    GpuPendingUpload e = {};
    e.staging = dedicated ? staging->resource : nullptr;
    e.fence = v;
    e.texture = bits;
    d->pending_uploads[d->pending_upload_count++] = e;
    if (dedicated || d->copy_batch.bytes >= d->upload_ring.capacity / 4) d3d12_submit_copy_batch();
}

u32 d3d12_land_uploads(D3D12_RESOURCE_BARRIER* barriers, u32 room) {
    GpuDevice* d = gpu_device();
    const u64 c = d->copy_fence->GetCompletedValue();
    for (u32 i = 0; i < d->pending_upload_count;) {
        const GpuPendingUpload* e = &d->pending_uploads[i];
        // Completed entries retire into the landed list unless it already holds
        // GPU_PENDING_UPLOADS_LIMIT textures; those entries wait in the pending list for a later
        // call.
        if (e->fence > c || d->landed_count >= GPU_PENDING_UPLOADS_LIMIT) {
            ++i;
            continue;
        }
        gpu_pending_retire(e);
        gpu_pending_remove(i);
    }
    u32 made = 0;
    // Landed entries pop from the back until room barriers exist; an entry whose texture is gone,
    // already landed or has a fence not yet completed fails the checks and is dropped.
    while (d->landed_count > 0 && made < room) {
        GpuTextureRecord* t = handle_array_get(&d->textures, d->landed_uploads[--d->landed_count]);
        if (t && t->upload_fence && t->upload_fence != ~0ull && t->upload_fence <= c) barriers[made++] = gpu_texture_land(t);
    }
    // Textures of entries still pending also get a barrier when they have an upload fence and no
    // open upload; the entry stays listed and retires through the steps above.
    for (u32 i = 0; i < d->pending_upload_count && made < room; ++i) {
        const GpuPendingUpload* e = &d->pending_uploads[i];
        if (e->handed_resource || !e->texture) continue;
        GpuTextureRecord* t = handle_array_get(&d->textures, e->texture);
        if (t && t->upload_fence && !t->upload_open) barriers[made++] = gpu_texture_land(t);
    }
    return made;
}

// ---------------------------------------------------------------------------------------------
// Creation

enum GpuCopyResult { GPU_COPY_OK = 0, GPU_COPY_NO_STAGING = 1, GPU_COPY_NO_LIST = 2 };

// Stages `height` rows of `row_bytes` and records their copy into subresource 0 of the texture.
static u32 gpu_texture_initial_copy(ID3D12Resource* texture, DXGI_FORMAT format, u32 width, u32 height,
                                    const u8* data, u32 row_bytes, GpuStagingAlloc* staging, u64* fence) {
    GpuDevice* d = gpu_device();
    // Rows are padded to D3D12_TEXTURE_DATA_PITCH_ALIGNMENT: a 100-pixel row of 4-byte pixels is
    // 400 bytes and gets a 512-byte pitch.
    const u64 pitch = ((u64)row_bytes + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) & ~(u64)(D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1);
    if (!d3d12_upload_staging_alloc((u64)height * pitch, staging, GPU_STAGING_TEXTURE)) return GPU_COPY_NO_STAGING;
    // Each row is copied on its own because the source rows are packed at row_bytes.
    for (u32 i = 0; i < height; ++i) memcpy(staging->cpu + (u64)i * pitch, data + (u64)i * row_bytes, row_bytes);
    ID3D12GraphicsCommandList* list = d3d12_upload_list_open();
    if (!list) {
        // Only dedicated staging is released here; ring space stays with the ring.
        if (staging->resource != d->upload_ring.resource) staging->resource->Release();
        return GPU_COPY_NO_LIST;
    }
    D3D12_TEXTURE_COPY_LOCATION dst = {};
    dst.pResource = texture;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    dst.SubresourceIndex = 0;
    D3D12_TEXTURE_COPY_LOCATION src = {};
    src.pResource = staging->resource;
    src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    src.PlacedFootprint.Offset = staging->offset;
    src.PlacedFootprint.Footprint = D3D12_SUBRESOURCE_FOOTPRINT{format, width, height, 1, (u32)pitch};
    list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    *fence = d->copy_fence_value + 1;
    return GPU_COPY_OK;
}

// The common tail: view, record, pool, tracker, upload tracking.
static GpuTexture gpu_texture_finish(ID3D12Resource* r, const GpuTextureHeapAlloc* alloc, DXGI_FORMAT format,
                                     u32 width, u32 height, u64 upload_fence, const GpuStagingAlloc* staging) {
    GpuDevice* d = gpu_device();
    // The SRV goes into a bindless slot, whose index is what gpu_get_bindless_index returns.
    const u32 slot = d3d12_descriptor_slot_take(&d->bindless_slots);
    D3D12_SHADER_RESOURCE_VIEW_DESC sv = {};
    sv.Format = format;
    sv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    sv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    sv.MipLevels = 1;
    d->device->CreateShaderResourceView(r, &sv, gpu_bindless_slot_cpu(slot));
    GpuTextureRecord t = {};
    t.resource = r;
    t.srv_cpu = gpu_bindless_slot_cpu(slot).ptr;
    t.srv_gpu = gpu_bindless_slot_gpu(slot).ptr;
    t.width = width;
    t.height = height;
    t.srv_slot = slot;
    t.upload_fence = upload_fence;
    t.heap_alloc = *alloc;
    // One subresource in COMMON, matching the creation state and the landing barrier's starting
    // state.
    d3d12_texture_state_init(&t, 1, 1, D3D12_RESOURCE_STATE_COMMON, 0);
    const u64 bits = handle_array_add(&d->textures, &t);
    // Only committed resources (heap class 0) are tracked here.
    if (alloc->heap_class == 0)
        gpu_memory_track(r, "texture", GPU_MEMORY_TEXTURE, d3d12_resource_alloc_size(r), nullptr, 0);
    const GpuTexture h = gpu_texture_of(bits);
    // Upload tracking needs the handle bits, so it comes after handle_array_add.
    if (staging) d3d12_upload_track(h, staging);
    return h;
}

static D3D12_RESOURCE_DESC gpu_texture2d_desc(u32 width, u32 height, DXGI_FORMAT format) {
    D3D12_RESOURCE_DESC rd = {};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = width;
    rd.Height = height;
    rd.DepthOrArraySize = 1;
    rd.MipLevels = 1;
    rd.Format = format;
    rd.SampleDesc.Count = 1;
    rd.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    return rd;
}

// Creation with optional data of `bpp` bytes per pixel; the messages name the creator.
static GpuTexture gpu_texture_make(u32 width, u32 height, DXGI_FORMAT format, const void* data, u32 bpp,
                                   const char* resource_failure, const char* staging_failure) {
    const D3D12_RESOURCE_DESC rd = gpu_texture2d_desc(width, height, format);
    GpuTextureHeapAlloc alloc;
    ID3D12Resource* r = d3d12_create_texture_resource(&rd, D3D12_RESOURCE_STATE_COMMON, &alloc);
    if (!r) {
        LOG_ERROR("gpu", "%", fa_cstr(resource_failure));
        return GpuTexture{0, 0};
    }
    // Without data there is no upload, and a fence of 0 makes the texture ready at once.
    if (!data) return gpu_texture_finish(r, &alloc, format, width, height, 0, nullptr);
    GpuStagingAlloc staging = {};
    u64 fence = 0;
    // row_bytes is width x bpp: 4 for RGBA8, 8 for half RGBA, 16 for float RGBA.
    const u32 copied = gpu_texture_initial_copy(r, format, width, height, (const u8*)data, width * bpp, &staging, &fence);
    if (copied != GPU_COPY_OK) {
        // Only staging failures with a message are logged; a copy list that fails to open logs
        // nothing here.
        if (copied == GPU_COPY_NO_STAGING && staging_failure) LOG_ERROR("gpu", "%", fa_cstr(staging_failure));
        gpu_texture_resource_free(r, &alloc);
        return GpuTexture{0, 0};
    }
    return gpu_texture_finish(r, &alloc, format, width, height, fence, &staging);
}

// Returns 4 for the listed formats and 0 for every other format.
static u32 gpu_dxgi_pixel_bytes(DXGI_FORMAT format) {
    switch (format) {
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        case DXGI_FORMAT_B8G8R8A8_UNORM:
        case DXGI_FORMAT_R10G10B10A2_UNORM:
        case DXGI_FORMAT_R11G11B10_FLOAT:
        case DXGI_FORMAT_R16G16_FLOAT:
        case DXGI_FORMAT_R32_FLOAT:
        case DXGI_FORMAT_R32_UINT:
        case DXGI_FORMAT_D32_FLOAT: return 4;
        default: return 0;
    }
}

GpuTexture gpu_make_texture_from_pixels(u32 width, u32 height, const void* pixels, DXGI_FORMAT format) {
    // Only data needs a 4-byte format; without pixels any format is accepted, which render target
    // copies rely on.
    if (pixels && gpu_dxgi_pixel_bytes(format) != 4) {
        LOG_ERROR("gpu", "gpu_make_texture_from_pixels: format % has no 4-byte pixels", fa_u32((u32)format));
        return GpuTexture{0, 0};
    }
    return gpu_texture_make(width, height, format, pixels, 4, "gpu_make_texture_from_pixels: CreateCommittedResource failed",
                            nullptr);
}

GpuTexture gpu_make_texture_r16(u32 width, u32 height, const u16* data) {
    if (!data) {
        LOG_ERROR("gpu", "gpu_make_texture_r16: no data");
        return GpuTexture{0, 0};
    }
    return gpu_texture_make(width, height, DXGI_FORMAT_R16_UNORM, data, 2, "gpu_make_texture_r16: CreateCommittedResource failed",
                            "gpu_make_texture_r16: staging buffer creation failed");
}

GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32* values, b32 full_precision) {
    if (!values) {
        LOG_ERROR("gpu", "gpu_make_texture_rgba_float: no values");
        return GpuTexture{0, 0};
    }
    const char* resource_failure = "gpu_make_texture_rgba_float: CreateCommittedResource failed";
    const char* staging_failure = "gpu_make_texture_rgba_float: staging buffer creation failed";
    if (full_precision)
        return gpu_texture_make(width, height, DXGI_FORMAT_R32G32B32A32_FLOAT, values, 16, resource_failure, staging_failure);
    // The halves live in a scratch arena released after creation; the staging copy already holds
    // the data by then.
    Arena* a = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, a);
    // Four channels per pixel: a 2x2 texture gives 16 halves.
    const u64 n = (u64)width * height * 4;
    u16* halves = (u16*)arena_alloc(a, n * sizeof(u16), 16, 0);
    for (u64 i = 0; i < n; ++i) halves[i] = gpu_float_to_half(values[i]);
    const GpuTexture t =
        gpu_texture_make(width, height, DXGI_FORMAT_R16G16B16A16_FLOAT, halves, 8, resource_failure, staging_failure);
    temp_end(&scope);
    return t;
}

GpuTexture gpu_make_target_copy_texture(GpuRenderTarget render_target, u32 width, u32 height) {
    GpuDevice* d = gpu_device();
    DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
    // Handle 0 keeps the default sRGB RGBA8 format; any other handle takes the format of the
    // target's first color texture.
    if (render_target != 0) {
        const GpuRenderTargetRecord* rt = handle_array_get(&d->render_targets, render_target);
        const GpuTextureRecord* color =
            rt && !rt->depth_only ? handle_array_get(&d->textures, gpu_texture_bits(rt->color_textures[0])) : nullptr;
        if (!color || !color->resource) {
            LOG_ERROR("gpu", "gpu_make_target_copy_texture: invalid or depth-only render target");
            return GpuTexture{0, 0};
        }
        format = color->resource->GetDesc().Format;
    }
    return gpu_make_texture_from_pixels(width, height, nullptr, format);
}

// ---------------------------------------------------------------------------------------------
// Queries, copies and destruction

static GpuTextureRecord* gpu_texture_get(GpuTexture t) {
    return handle_array_get(&gpu_device()->textures, gpu_texture_bits(t));
}

u32 gpu_get_bindless_index(GpuTexture texture) {
    const GpuTextureRecord* t = gpu_texture_get(texture);
    // Returns 0 for an invalid handle.
    return t ? t->srv_slot : 0;
}

u32 gpu_get_texture_3d_srv_index(GpuTexture texture) {
    const GpuTextureRecord* t = gpu_texture_get(texture);
    if (!t) return 0;
    if (!t->is_3d) {
        LOG_ERROR("gpu", "gpu_get_texture_3d_srv_index: not a 3D texture");
        return 0;
    }
    return t->srv_slot;
}

u32 gpu_get_texture_array_srv_index(GpuTexture texture) {
    const GpuTextureRecord* t = gpu_texture_get(texture);
    if (!t) return 0;
    if (!t->is_array || t->is_3d) {
        LOG_ERROR("gpu", "gpu_get_texture_array_srv_index: not a 2D-array texture");
        return 0;
    }
    return t->srv_slot;
}

b32 gpu_get_texture_desc(GpuTexture texture, GpuTextureInfo* out) {
    const GpuTextureRecord* t = gpu_texture_get(texture);
    if (!t || !t->resource || !out) return 0;
    const D3D12_RESOURCE_DESC d = t->resource->GetDesc();
    out->width = (u32)d.Width;
    out->height = d.Height;
    out->mip_count = t->mip_count;
    out->layer_count = t->layer_count;
    return 1;
}

u32 gpu_get_texture_kind(GpuTexture texture) {
    const GpuTextureRecord* t = gpu_texture_get(texture);
    if (!t) return 0;
    if (t->is_3d) return GPU_TEXTURE_KIND_3D;
    if (t->is_array) return GPU_TEXTURE_KIND_2D_ARRAY;
    // Six layers on a texture that is neither 3D nor an array count as a cube.
    if (t->layer_count == 6) return GPU_TEXTURE_KIND_CUBE;
    return GPU_TEXTURE_KIND_2D;
}

b32 gpu_texture_is_ready(GpuTexture texture) {
    const GpuTextureRecord* t = gpu_texture_get(texture);
    // An invalid handle is never ready.
    return t && t->upload_fence == 0;
}

void gpu_copy_texture(GpuTexture dst, GpuTexture src) {
    GpuDevice* d = gpu_device();
    GpuTextureRecord* to = gpu_texture_get(dst);
    GpuTextureRecord* from = gpu_texture_get(src);
    // A broken render target's attachments have no resource until it is resized again.
    if (!to || !from || !to->resource || !from->resource) {
        LOG_ERROR("gpu", "gpu_copy_texture: invalid texture handle");
        return;
    }
    if (!d->frame_open) {
        LOG_ERROR("gpu", "% must be called inside a frame", fa_cstr("gpu_copy_texture"));
        return;
    }
    // The source moves to copy source and the destination to copy dest before the copy is
    // recorded.
    d3d12_texture_transition(from, D3D12_RESOURCE_STATE_COPY_SOURCE, GPU_USAGE_COPY_SRC);
    d3d12_texture_transition(to, D3D12_RESOURCE_STATE_COPY_DEST, GPU_USAGE_COPY_DST);
    // A copy into an attachment gives it contents the target's next pass must keep.
    GpuRenderTargetRecord* rt = to->render_target ? handle_array_get(&d->render_targets, to->render_target) : nullptr;
    if (rt) {
        const u32 a = to->attachment;
        // Counts only when the texture is the attachment's resolve resource, or the attachment
        // itself when it has no resolve.
        const b32 holds = a == GPU_RT_DEPTH_ATTACHMENT
                              ? (rt->depth_resolve_resource ? rt->depth_resolve_resource : rt->depth_resource) == to->resource
                              : a < GPU_RT_MAX_ATTACHMENTS &&
                                    (rt->resolve_resources[a] ? rt->resolve_resources[a] : rt->color_resources[a]) == to->resource;
        // Depth uses bit 8 of discard_mask and color attachment a uses bit a, so attachment 2
        // clears 0x4.
        if (holds) rt->discard_mask &= ~(a == GPU_RT_DEPTH_ATTACHMENT ? 0x100u : 1u << a);
    }
    d->cmd->CopyResource(to->resource, from->resource);
}

void d3d12_destroy_texture(GpuTexture texture) {
    GpuDevice* d = gpu_device();
    GpuTextureRecord* t = gpu_texture_get(texture);
    if (!t) {
        LOG_WARN("gpu", "gpu_destroy_texture: invalid texture handle");
        return;
    }
    KX_ASSERTF(!t->upload_open, "assert triggered: gpu_destroy_texture: the texture's upload was begun and never ended%",
               fa_cstr(""));
    const u64 bits = gpu_texture_bits(texture);
    b32 handed = 0;
    // While an upload is in flight, the resource and heap range go to its pending entry, which
    // frees them once the copy is done.
    if (t->upload_fence != 0) {
        for (u32 i = 0; i < d->pending_upload_count; ++i) {
            GpuPendingUpload* e = &d->pending_uploads[i];
            if (e->texture == bits) {
                e->handed_resource = t->resource;
                e->handed_alloc = t->heap_alloc;
                handed = 1;
                break;
            }
        }
    }
    // Otherwise both go through deferred release, with the heap range packed as node << 32 |
    // offset.
    if (!handed) {
        d3d12_release_resource(t->resource);
        if (t->heap_alloc.heap_class != 0) {
            GpuReleaseEntry e = {};
            e.kind = GPU_RELEASE_HEAP_RANGE;
            e.heap_class = (i32)t->heap_alloc.heap_class;
            e.heap_index = t->heap_alloc.heap_index;
            e.allocation = ((u64)t->heap_alloc.node << 32) | t->heap_alloc.offset;
            d3d12_defer_release(&e);
        }
    }
    // The bindless slot and any per-mip UAV slots are also released through deferred release; the
    // state arrays and the record go at once.
    GpuReleaseEntry slot = {};
    slot.kind = GPU_RELEASE_BINDLESS_SLOT;
    slot.slot = t->srv_slot;
    d3d12_defer_release(&slot);
    if (t->is_storage) {
        for (u32 i = 0; i < t->uav_count && i < GPU_TEXTURE_MAX_UAVS; ++i) {
            GpuReleaseEntry uav = {};
            uav.kind = GPU_RELEASE_CPU_UAV_SLOT;
            uav.slot = t->uav_slots[i];
            d3d12_defer_release(&uav);
        }
    }
    allocator_free(&d->allocator, t->states);
    allocator_free(&d->allocator, t->usages);
    handle_array_remove(&d->textures, bits);
}

void gpu_destroy_texture(GpuTexture texture) { d3d12_destroy_texture(texture); }

// ---------------------------------------------------------------------------------------------
// Storage textures

enum { GPU_STORAGE_MAX_DEPTH = 2048 };

static b32 gpu_storage_mips_ok(u32 mips) {
    // Each mip gets one UAV, kept in fixed arrays of GPU_TEXTURE_MAX_UAVS entries.
    if (mips <= GPU_TEXTURE_MAX_UAVS) return 1;
    LOG_ERROR("gpu", "gpu_make_storage_texture: % mips exceeds the % cap", fa_u32(mips), fa_u32(GPU_TEXTURE_MAX_UAVS));
    return 0;
}

// kind: GPU_TEXTURE_KIND_2D, _3D or _CUBE; depth is the 3D depth.
static GpuTexture gpu_storage_make(u32 kind, u32 width, u32 height, u32 depth, u32 format, u32 mips) {
    GpuDevice* d = gpu_device();
    const DXGI_FORMAT dxgi = d3d12_texture_format(format);
    D3D12_RESOURCE_DESC rd = {};
    rd.Dimension = kind == GPU_TEXTURE_KIND_3D ? D3D12_RESOURCE_DIMENSION_TEXTURE3D : D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = width;
    rd.Height = height;
    // 3D textures use depth, cubes 6 array slices, and 2D textures a single slice.
    rd.DepthOrArraySize = (u16)(kind == GPU_TEXTURE_KIND_3D ? depth : (kind == GPU_TEXTURE_KIND_CUBE ? 6 : 1));
    rd.MipLevels = (u16)mips;
    rd.Format = dxgi;
    rd.SampleDesc.Count = 1;
    rd.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 0, 0};
    ID3D12Resource* r = nullptr;
    // Storage textures are always committed and start in the unordered-access state.
    if (FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                                  nullptr, IID_ID3D12Resource, (void**)&r))) {
        LOG_ERROR("gpu", "%", fa_cstr(kind == GPU_TEXTURE_KIND_CUBE ? "gpu_make_storage_texture: cube CreateCommittedResource failed"
                                                                    : "gpu_make_storage_texture: CreateCommittedResource failed"));
        return GpuTexture{0, 0};
    }
    const u32 slot = d3d12_descriptor_slot_take(&d->bindless_slots);
    D3D12_SHADER_RESOURCE_VIEW_DESC sv = {};
    sv.Format = dxgi;
    sv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    sv.MipLevels = mips;
    sv.ViewDimension = kind == GPU_TEXTURE_KIND_3D     ? D3D12_SRV_DIMENSION_TEXTURE3D
                       : kind == GPU_TEXTURE_KIND_CUBE ? D3D12_SRV_DIMENSION_TEXTURECUBE
                                                       : D3D12_SRV_DIMENSION_TEXTURE2D;
    d->device->CreateShaderResourceView(r, &sv, gpu_bindless_slot_cpu(slot));
    GpuTextureRecord t = {};
    // One CPU-side UAV per mip; for a cube it covers all six faces as a 2D array.
    for (u32 i = 0; i < mips; ++i) {
        const u32 uav = d3d12_descriptor_slot_take(&d->cpu_slots);
        D3D12_UNORDERED_ACCESS_VIEW_DESC ud = {};
        ud.Format = dxgi;
        ud.MipSlice = i;
        if (kind == GPU_TEXTURE_KIND_3D) {
            ud.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE3D;
            ud.SliceCount = 0xFFFFFFFFu;
        } else if (kind == GPU_TEXTURE_KIND_CUBE) {
            ud.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2DARRAY;
            ud.SliceCount = 6;
        } else {
            ud.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
        }
        const D3D12_CPU_DESCRIPTOR_HANDLE h = {d->cpu_start.ptr + (u64)uav * d->cpu_increment};
        d->device->CreateUnorderedAccessView(r, nullptr, &ud, h);
        t.uav_slots[i] = uav;
        t.uav_cpu_handles[i] = h.ptr;
    }
    t.resource = r;
    t.srv_cpu = gpu_bindless_slot_cpu(slot).ptr;
    t.srv_gpu = gpu_bindless_slot_gpu(slot).ptr;
    // uav_cpu is the view of mip 0.
    t.uav_cpu = t.uav_cpu_handles[0];
    t.uav_count = mips;
    t.width = width;
    t.height = height;
    t.srv_slot = slot;
    t.is_storage = 1;
    t.is_3d = kind == GPU_TEXTURE_KIND_3D;
    // Every subresource starts as unordered access; cubes have 6 layers and 3D textures 1, since
    // depth is not a layer.
    d3d12_texture_state_init(&t, mips, kind == GPU_TEXTURE_KIND_CUBE ? 6 : 1, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, 0);
    const u64 bits = handle_array_add(&d->textures, &t);
    // Always committed, so always tracked.
    gpu_memory_track(r, "texture", GPU_MEMORY_TEXTURE, d3d12_resource_alloc_size(r), nullptr, 0);
    return gpu_texture_of(bits);
}

GpuTexture d3d12_make_storage_texture_2d(u32 width, u32 height, u32 format, u32 mips) {
    mips = KX_MAX(mips, 1u);
    if (!gpu_storage_mips_ok(mips)) return GpuTexture{0, 0};
    return gpu_storage_make(GPU_TEXTURE_KIND_2D, width, height, 1, format, mips);
}

GpuTexture d3d12_make_storage_texture_3d(u32 width, u32 height, u32 depth, u32 format, u32 mips) {
    // A depth of 0 passes the check and becomes 1.
    if (depth != 0 && depth > GPU_STORAGE_MAX_DEPTH) {
        LOG_ERROR("gpu", "gpu_make_storage_texture: depth % exceeds the % limit", fa_u32(depth), fa_u32(GPU_STORAGE_MAX_DEPTH));
        return GpuTexture{0, 0};
    }
    mips = KX_MAX(mips, 1u);
    if (!gpu_storage_mips_ok(mips)) return GpuTexture{0, 0};
    return gpu_storage_make(GPU_TEXTURE_KIND_3D, width, height, KX_MAX(depth, 1u), format, mips);
}

GpuTexture d3d12_make_storage_texture_cube(u32 edge, u32 format, u32 mips) {
    mips = KX_MAX(mips, 1u);
    if (!gpu_storage_mips_ok(mips)) return GpuTexture{0, 0};
    return gpu_storage_make(GPU_TEXTURE_KIND_CUBE, edge, edge, 1, format, mips);
}

GpuTexture gpu_make_storage_texture(const GpuStorageTextureDesc* desc) {
    switch (desc->kind) {
        case GPU_TEXTURE_KIND_2D: return d3d12_make_storage_texture_2d(desc->width, desc->height, desc->format, desc->mip_count);
        case GPU_TEXTURE_KIND_3D:
            return d3d12_make_storage_texture_3d(desc->width, desc->height, desc->depth, desc->format, desc->mip_count);
        // Cubes take width as the edge; height and depth are ignored.
        case GPU_TEXTURE_KIND_CUBE: return d3d12_make_storage_texture_cube(desc->width, desc->format, desc->mip_count);
        default:
            LOG_ERROR("gpu", "gpu_make_storage_texture: kind % is not a storage kind", fa_u32(desc->kind));
            return GpuTexture{0, 0};
    }
}

// ---------------------------------------------------------------------------------------------
// Region updates

void d3d12_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 width, u32 height, const void* pixels) {
    GpuDevice* d = gpu_device();
    // Main thread only, inside a frame, because the copy goes on the frame's direct list.
    if (!is_main_thread()) {
        LOG_WARN("gpu", "% can only be called from the main thread", fa_cstr("gpu_update_texture_region"));
        return;
    }
    GpuTextureRecord* t = gpu_texture_get(texture);
    if (!t) {
        LOG_WARN("gpu", "gpu_update_texture_region: invalid texture");
        return;
    }
    if (width == 0 || height == 0) return;
    // Bounds are summed in 64 bits, so x + width cannot wrap: x 100 with width 28 fits a 128-wide
    // texture, width 29 does not.
    if ((u64)x + width > t->width || (u64)y + height > t->height) {
        LOG_ERROR("gpu", "gpu_update_texture_region: region %,% %x% out of bounds %x%", fa_u32(x), fa_u32(y), fa_u32(width),
                  fa_u32(height), fa_u32(t->width), fa_u32(t->height));
        return;
    }
    if (!d->frame_open) {
        LOG_ERROR("gpu", "gpu_update_texture_region: must be called inside a frame, outside a render pass");
        return;
    }
    if (!pixels) {
        LOG_ERROR("gpu", "gpu_update_texture_region: no pixels");
        return;
    }
    // Pixels are 4 bytes each: width 10 gives a 40-byte row and a 256-byte pitch.
    const u64 row = (u64)width * 4;
    const u64 pitch = (row + D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1) & ~(u64)(D3D12_TEXTURE_DATA_PITCH_ALIGNMENT - 1);
    // Each call gets its own staging buffer, filled and unmapped before the copy is recorded.
    ID3D12Resource* upload =
        d3d12_create_committed_buffer(GPU_BUFFER_USAGE_PERSISTENT, pitch * height, D3D12_RESOURCE_STATE_GENERIC_READ);
    void* p = nullptr;
    if (!upload || FAILED(upload->Map(0, nullptr, &p))) {
        if (upload) upload->Release();
        LOG_ERROR("gpu", "gpu_update_texture_region: staging creation failed");
        return;
    }
    for (u32 i = 0; i < height; ++i) memcpy((u8*)p + i * pitch, (const u8*)pixels + i * row, row);
    D3D12_RANGE none = {0, 0};
    upload->Unmap(0, &none);
    // Every subresource moves from its own state, so mips in different states stay valid barriers.
    d3d12_texture_transition(t, D3D12_RESOURCE_STATE_COPY_DEST, GPU_USAGE_COPY_DST);
    D3D12_TEXTURE_COPY_LOCATION dst = {};
    dst.pResource = t->resource;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    dst.SubresourceIndex = 0;
    D3D12_TEXTURE_COPY_LOCATION src = {};
    src.pResource = upload;
    src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    src.PlacedFootprint.Offset = 0;
    // The footprint always describes RGBA8 rows, whatever format the texture has.
    src.PlacedFootprint.Footprint = D3D12_SUBRESOURCE_FOOTPRINT{DXGI_FORMAT_R8G8B8A8_UNORM, width, height, 1, (u32)pitch};
    // Only subresource 0 is written, at offset x, y.
    d->cmd->CopyTextureRegion(&dst, x, y, 0, &src, nullptr);
    d3d12_texture_transition(t, GPU_SHADER_READ_STATE, GPU_USAGE_SHADER_READ);
    // The transition back to shader read and the cleared upload_fence mark the texture ready.
    t->upload_fence = 0;
    d3d12_release_resource(upload);
}

void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 width, u32 height, const void* pixels) {
    // Upload bytes are counted before validation, at 4 bytes per pixel.
    if (pixels) gpu_frame_stats_count_upload((u64)width * height * 4);
    d3d12_update_texture_region(texture, x, y, width, height, pixels);
}
