/*
 * Creates textures with many subresources and fills them through staging memory in three steps.
 * Begin creates the resource, places each subresource in staging by the device's copyable
 * footprints, takes staging memory and a bindless slot, and adds the texture record with its
 * upload open. Copy moves the caller's rows into staging. End records one copy per subresource and
 * hands the staging to upload tracking. Staging taken from the upload ring stays in the device's
 * open-position list from begin to end.
 */
#include "engine/gpu/gpu_texture_upload.h"
#include "engine/gpu/gpu_texture_dxgi.h"

#include <string.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_texture.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static const char* gpu_upload_label(const char* label) { return label ? label : "(unnamed)"; }

// Marks a ring staging position as held by an open upload; the list doubles in size, starting from
// 16 entries.
static void gpu_open_position_add(u64 position) {
    GpuDevice* d = gpu_device();
    if (d->open_upload_count == d->open_upload_capacity) {
        const u32 grown = d->open_upload_capacity ? d->open_upload_capacity * 2 : 16;
        d->open_upload_positions =
            (u64*)allocator_realloc(&d->allocator, d->open_upload_positions, (u64)grown * sizeof(u64), 0);
        d->open_upload_capacity = grown;
    }
    d->open_upload_positions[d->open_upload_count++] = position;
}

// Moves the last entry into the removed one, so order is not kept; a position that is not in the
// list is ignored.
static void gpu_open_position_remove(u64 position) {
    GpuDevice* d = gpu_device();
    for (u32 i = 0; i < d->open_upload_count; ++i) {
        if (d->open_upload_positions[i] == position) {
            d->open_upload_positions[i] = d->open_upload_positions[--d->open_upload_count];
            return;
        }
    }
}

// Returns null when the resource or its staging cannot be created, and no texture is added in that
// case. The regions come from the caller's allocator. Only mips x layers regions are made, so the
// slices of a 3D texture sit inside each region's depth.
GpuTextureUpload* gpu_texture_upload_begin(const D3D12_RESOURCE_DESC* desc, u32 mips, u32 layers, b32 is_array,
                                           b32 is_3d, const char* label, Allocator* allocator) {
    GpuDevice* d = gpu_device();
    GpuTextureHeapAlloc alloc;
    ID3D12Resource* r = d3d12_create_texture_resource(desc, D3D12_RESOURCE_STATE_COMMON, &alloc);
    if (!r) {
        LOG_ERROR("gpu", "gpu_texture_upload_begin: '%' texture creation failed", fa_cstr(gpu_upload_label(label)));
        return nullptr;
    }
    const u32 n = mips * layers;
    GpuTextureUpload* up = (GpuTextureUpload*)allocator_alloc(allocator, sizeof(GpuTextureUpload), 16, 1);
    up->regions = (GpuTextureUploadRegion*)allocator_alloc(allocator, (u64)n * sizeof(GpuTextureUploadRegion), 16, 1);
    up->region_count = n;
    Arena* scratch = tctx_scratch(allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT* fp =
        (D3D12_PLACED_SUBRESOURCE_FOOTPRINT*)arena_alloc(scratch, (u64)n * sizeof *fp, 16, 0);
    u32* rows = (u32*)arena_alloc(scratch, (u64)n * sizeof(u32), 16, 0);
    u64* sizes = (u64*)arena_alloc(scratch, (u64)n * sizeof(u64), 16, 0);
    u64 total = 0;
    d->device->GetCopyableFootprints(desc, 0, n, 0, fp, rows, sizes, &total);
    for (u32 i = 0; i < n; ++i) {
        GpuTextureUploadRegion* g = &up->regions[i];
        g->staging_offset = fp[i].Offset;
        g->staging_row_pitch = fp[i].Footprint.RowPitch;
        g->rows = rows[i];
        // row_bytes is the unpadded size of one row, which is what the copy moves; the row pitch
        // may be larger because of the device's pitch alignment.
        g->staging_slice_pitch = (u64)rows[i] * fp[i].Footprint.RowPitch;
        g->row_bytes = (u32)sizes[i];
        g->depth = fp[i].Footprint.Depth;
    }
    temp_end(&scope);
    GpuStagingAlloc staging = {};
    if (!d3d12_upload_staging_alloc(total, &staging, GPU_STAGING_TEXTURE)) {
        r->Release();
        d3d12_texture_heap_free(&alloc);
        return nullptr;
    }
    up->staging = staging.cpu;

    // The slot is taken only after staging succeeds, so the failure path above has no slot to give
    // back.
    const u32 slot = d3d12_descriptor_slot_take(&d->bindless_slots);
    D3D12_SHADER_RESOURCE_VIEW_DESC sv = {};
    sv.Format = desc->Format;
    sv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    sv.MipLevels = mips;
    sv.ViewDimension = is_3d ? D3D12_SRV_DIMENSION_TEXTURE3D
                             : (is_array ? D3D12_SRV_DIMENSION_TEXTURE2DARRAY : D3D12_SRV_DIMENSION_TEXTURE2D);
    if (is_array && !is_3d) sv.ArraySize = layers;
    d->device->CreateShaderResourceView(r, &sv, gpu_bindless_slot_cpu(slot));

    GpuTextureRecord t = {};
    t.resource = r;
    t.srv_cpu = gpu_bindless_slot_cpu(slot).ptr;
    t.srv_gpu = gpu_bindless_slot_gpu(slot).ptr;
    t.width = (u32)desc->Width;
    t.height = desc->Height;
    t.srv_slot = slot;
    // upload_fence stays ~0 while the upload is open. gpu_texture_upload_end sets it to the next
    // copy fence value, or to 0 if no copy list opens.
    t.upload_fence = ~0ull;
    t.is_array = is_array;
    t.is_3d = is_3d;
    t.upload_open = 1;
    t.upload_staging = staging;
    t.heap_alloc = alloc;
    d3d12_texture_state_init(&t, mips, layers, D3D12_RESOURCE_STATE_COMMON, 0);
    up->texture = handle_array_add(&d->textures, &t);
    if (alloc.heap_class == 0)
        gpu_memory_track(r, "texture", GPU_MEMORY_TEXTURE, d3d12_resource_alloc_size(r), nullptr, 0);
    if (staging.resource == d->upload_ring.resource) gpu_open_position_add(staging.position);
    return up;
}

// Refuses cubes. It then gives each region its source offset in the packed order that
// gpu_texture_desc_bytes uses: all layers of mip 0, then all layers of mip 1, and so on. Regions
// are indexed mip + mips x layer. Example: with 3 mips and 2 layers, mip 0 of layer 1 comes second
// in the source but is region 3.
GpuTextureUpload* d3d12_texture_upload_begin(const GpuTextureMipsDesc* desc, Allocator* allocator) {
    const char* label = gpu_upload_label(desc->label);
    if (desc->kind == GPU_TEXTURE_KIND_CUBE) {
        LOG_ERROR("gpu", "gpu_texture_upload_begin: '%' asks for a cube, which only storage textures are", fa_cstr(label));
        return nullptr;
    }
    const b32 is_3d = desc->kind == GPU_TEXTURE_KIND_3D, is_array = desc->kind == GPU_TEXTURE_KIND_2D_ARRAY;
    const u32 mips = KX_MAX(desc->mip_count, 1u);
    const u32 layers = is_array ? KX_MAX(desc->depth_or_layers, 1u) : 1;
    const u32 depth = is_3d ? KX_MAX(desc->depth_or_layers, 1u) : 1;
    D3D12_RESOURCE_DESC rd = {};
    rd.Dimension = is_3d ? D3D12_RESOURCE_DIMENSION_TEXTURE3D : D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = desc->width;
    rd.Height = desc->height;
    rd.DepthOrArraySize = (u16)(is_3d ? depth : layers);
    rd.MipLevels = (u16)mips;
    rd.Format = d3d12_texture_format(desc->format);
    rd.SampleDesc.Count = 1;
    rd.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
    GpuTextureUpload* up = gpu_texture_upload_begin(&rd, mips, layers, is_array, is_3d, label, allocator);
    if (!up) return nullptr;
    const u64 bpp = gpu_texture_format_bytes(desc->format);
    u64 o = 0;
    for (u32 i = 0; i < mips; ++i) {
        const u64 row = KX_MAX((u64)desc->width >> i, 1ull) * bpp;
        const u64 slice = row * KX_MAX((u64)desc->height >> i, 1ull);
        const u64 step = slice * (is_3d ? KX_MAX((u64)depth >> i, 1ull) : 1);
        for (u32 j = 0; j < layers; ++j) {
            GpuTextureUploadRegion* g = &up->regions[i + mips * j];
            g->source_offset = o;
            g->source_row_pitch = (u32)row;
            g->source_slice_pitch = slice;
            o += step;
        }
    }
    return up;
}

// Copies row_bytes for every row of every slice in every region, so the staging padding past each
// row is not written. The data must cover the whole layout that begin computed.
void d3d12_texture_upload_copy(const GpuTextureUpload* up, const u8* data) {
    for (u32 i = 0; i < up->region_count; ++i) {
        const GpuTextureUploadRegion* g = &up->regions[i];
        for (u32 z = 0; z < g->depth; ++z) {
            for (u32 y = 0; y < g->rows; ++y) {
                memcpy(up->staging + g->staging_offset + z * g->staging_slice_pitch + (u64)y * g->staging_row_pitch,
                       data + g->source_offset + z * g->source_slice_pitch + (u64)y * g->source_row_pitch, g->row_bytes);
            }
        }
    }
}

// Closes the upload before anything can fail, so a second end asserts even when the first one
// failed.
void gpu_texture_upload_end(GpuTextureUpload* up) {
    GpuDevice* d = gpu_device();
    GpuTextureRecord* t = handle_array_get(&d->textures, up->texture);
    KX_ASSERTF(t && t->upload_open, "assert triggered: gpu_texture_upload_end: no open upload for this texture%",
               fa_cstr(""));
    const GpuStagingAlloc staging = t->upload_staging;
    t->upload_open = 0;
    const b32 ring = staging.resource == d->upload_ring.resource;
    if (ring) gpu_open_position_remove(staging.position);
    ID3D12GraphicsCommandList* list = d3d12_upload_list_open();
    // Without a copy list, staging that is not from the ring is released and the texture keeps
    // undefined contents.
    if (!list) {
        if (!ring) staging.resource->Release();
        t->upload_fence = 0;
        LOG_ERROR("gpu", "gpu_texture_upload_end: no copy list; the texture keeps undefined contents");
        return;
    }
    const D3D12_RESOURCE_DESC rd = t->resource->GetDesc();
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT* fp =
        (D3D12_PLACED_SUBRESOURCE_FOOTPRINT*)arena_alloc(scratch, (u64)up->region_count * sizeof *fp, 16, 0);
    // Recomputes the footprints from the resource's own description. Their offsets are relative to
    // the start of this upload's staging, so the staging offset is added below.
    d->device->GetCopyableFootprints(&rd, 0, up->region_count, 0, fp, nullptr, nullptr, nullptr);
    for (u32 i = 0; i < up->region_count; ++i) {
        D3D12_TEXTURE_COPY_LOCATION dst = {};
        dst.pResource = t->resource;
        dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        dst.SubresourceIndex = i;
        D3D12_TEXTURE_COPY_LOCATION src = {};
        src.pResource = staging.resource;
        src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        src.PlacedFootprint.Offset = staging.offset + fp[i].Offset;
        src.PlacedFootprint.Footprint = fp[i].Footprint;
        list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    }
    temp_end(&scope);
    t->upload_fence = d->copy_fence_value + 1;
    d3d12_upload_track(GpuTexture{(u32)up->texture, (u32)(up->texture >> 32)}, &staging);
}

// Requires data whose size equals gpu_texture_desc_bytes exactly, then runs begin, copy and end in
// one call. The upload object comes from a scratch-backed allocator that temp_end releases; only
// the handle, built from the two 32-bit halves of the texture bits, is returned.
GpuTexture d3d12_make_texture_mips(const GpuTextureMipsDesc* desc) {
    const u64 expected = gpu_texture_desc_bytes(desc);
    if (!desc->data || desc->data_size != expected) {
        LOG_ERROR("gpu", "gpu_make_texture_mips: '%' has % bytes, expected %", fa_cstr(gpu_upload_label(desc->label)),
                  fa_u64(desc->data_size), fa_u64(expected));
        return GpuTexture{0, 0};
    }
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    GpuTexture result = {0, 0};
    GpuTextureUpload* up = d3d12_texture_upload_begin(desc, &a);
    if (up) {
        d3d12_texture_upload_copy(up, (const u8*)desc->data);
        gpu_texture_upload_end(up);
        result = GpuTexture{(u32)up->texture, (u32)(up->texture >> 32)};
    }
    temp_end(&scope);
    return result;
}

// Counts the upload in the frame stats before the size check. It uses data_size or, when that is
// 0, the computed chain size, and counts nothing when there is no data.
GpuTexture gpu_make_texture_mips(const GpuTextureMipsDesc* desc) {
    if (desc->data) gpu_frame_stats_count_upload(desc->data_size ? desc->data_size : gpu_texture_desc_bytes(desc));
    return d3d12_make_texture_mips(desc);
}
