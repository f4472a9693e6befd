/*
 * Turns caller-supplied texture data (raw pixel buffers, KTX files or images that stb_image
 * decodes) into GPU textures, as 2D textures and as cubemaps. Raw formats and decoded images go to
 * the pixel creators. KTX 2D files build a staged upload description that is copied and ended
 * here, while cubemaps are staged by hand. That hand-staging lays rows out at the D3D12 pitch and
 * placement alignments in one staging allocation and records one copy per subresource on the
 * upload list. Every cubemap creator ends in the same tail, which allocates the bindless view,
 * adds the pool record and registers the staging allocation with upload tracking. Parsed KTX data
 * lives only in a scratch arena scope that is closed before returning.
 */
#include "engine/gpu/gpu_texture_data.h"
#include "engine/gpu/gpu_texture_dxgi.h"

#include <string.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_heaps.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_upload.h"
#include "lib/ktx.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Defined before the implementation include so that stb_image refuses to decode any image wider or
// taller than this.
#define STBI_MAX_DIMENSIONS 16384
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

static b32 gpu_is_ktx(const void* data, u32 size) {
    static const u8 magic[4] = {0xAB, 0x4B, 0x54, 0x58};
    // Besides matching the four magic bytes, the buffer must hold at least 12 bytes before it
    // counts as KTX; a null pointer is never KTX.
    return data && size >= 12 && memcmp(data, magic, 4) == 0;
}

// Bytes per pixel of the uncompressed KTX formats; 0 for block-compressed ones.
static u32 gpu_ktx_pixel_bytes(DXGI_FORMAT format) {
    switch (format) {
        case DXGI_FORMAT_R16G16B16A16_FLOAT: return 8;
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
        case DXGI_FORMAT_R16G16_FLOAT: return 4;
        default: return 0;
    }
}

// Row bytes and rows of one face of a level.
static void gpu_ktx_level_rows(DXGI_FORMAT format, u32 w, u32 h, u64* row_bytes, u32* rows) {
    // Example: a block-compressed 10x6 level with 8-byte blocks gives 3 blocks per row, so 24 row
    // bytes, and 2 block rows. An uncompressed RGBA8 level of the same size gives 40 row bytes and
    // 6 rows. A level smaller than a block still needs one whole block.
    const u32 block = dxgi_bc_block_bytes(format);
    if (block) {
        *row_bytes = (u64)block * KX_MAX((w + 3) / 4, 1u);
        *rows = KX_MAX((h + 3) / 4, 1u);
    } else {
        *row_bytes = (u64)gpu_ktx_pixel_bytes(format) * w;
        *rows = h;
    }
}

// A level whose face holds fewer bytes than its rows need is refused (the file is outside input).
static b32 gpu_ktx_levels_fit(const KtxInfo* info, DXGI_FORMAT format, const char* who) {
    for (u32 i = 0; i < info->level_count; ++i) {
        const KtxLevel* l = &info->levels[i];
        u64 row_bytes = 0;
        u32 rows = 0;
        gpu_ktx_level_rows(format, l->width, l->height, &row_bytes, &rows);
        // The comparison is done in 64 bits, so a huge width times height cannot wrap around and
        // slip past the check.
        if (row_bytes * rows > l->image_size) {
            LOG_ERROR("gpu", "%: level % holds % bytes, its rows need %", fa_cstr(who), fa_u32(i), fa_u32(l->image_size),
                      fa_u64(row_bytes * rows));
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// gpu_make_texture

GpuTextureUpload* d3d12_texture_upload_begin_ktx(const void* data, u32 data_size, Allocator* allocator) {
    // The parsed KTX info lives only in this scratch scope. The returned upload is allocated from
    // the caller's allocator, so it outlives temp_end, but the parse results do not.
    Arena* scratch = tctx_scratch(allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    GpuTextureUpload* up = nullptr;
    KtxInfo info = {};
    if (!ktx_parse(data, data_size, &info, &a)) {
        LOG_ERROR("gpu", "Failed to parse KTX file");
    } else if (d3d12_ktx_format(info.gl_internal_format) == DXGI_FORMAT_UNKNOWN) {
        LOG_ERROR("gpu", "Unsupported KTX format: 0x%", fa_hex(info.gl_internal_format));
    } else if (gpu_ktx_levels_fit(&info, d3d12_ktx_format(info.gl_internal_format), "d3d12_texture_upload_begin_ktx")) {
        const DXGI_FORMAT format = d3d12_ktx_format(info.gl_internal_format);
        D3D12_RESOURCE_DESC rd = {};
        rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
        rd.Width = info.width;
        // A KTX height of 0 is treated as a one-row texture.
        rd.Height = KX_MAX(info.height, 1u);
        rd.DepthOrArraySize = 1;
        rd.MipLevels = (u16)info.level_count;
        rd.Format = format;
        rd.SampleDesc.Count = 1;
        up = gpu_texture_upload_begin(&rd, info.level_count, 1, 0, 0, "ktx", allocator);
        for (u32 i = 0; up && i < info.level_count; ++i) {
            GpuTextureUploadRegion* g = &up->regions[i];
            const KtxLevel* l = &info.levels[i];
            u64 row_bytes = 0;
            u32 rows = 0;
            gpu_ktx_level_rows(format, l->width, l->height, &row_bytes, &rows);
            // The level's data pointer points inside the file, so the offset is measured from the
            // start of the file buffer that is later handed to the copy.
            g->source_offset = (u64)(l->data - (const u8*)data);
            g->source_row_pitch = (u32)row_bytes;
            g->source_slice_pitch = row_bytes * g->rows;
            // The staging rows of a level never outgrow what the file holds for it.
            g->row_bytes = (u32)KX_MIN((u64)g->row_bytes, row_bytes);
            g->rows = KX_MIN(g->rows, rows);
        }
    }
    temp_end(&scope);
    return up;
}

GpuTexture d3d12_make_texture(const GpuTextureDesc* desc) {
    // Raw pixel types skip format detection and go straight to the fixed-format creators. RGBA_F16
    // and RGBA_F32 share one creator, which is told full precision only for F32.
    switch (desc->data_type) {
        case GPU_TEXTURE_DATA_RGBA8:
            return gpu_make_texture_from_pixels(desc->width, desc->height, desc->data,
                                                desc->srgb ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : DXGI_FORMAT_R8G8B8A8_UNORM);
        case GPU_TEXTURE_DATA_RGBA_F16:
        case GPU_TEXTURE_DATA_RGBA_F32:
            return gpu_make_texture_rgba_float(desc->width, desc->height, (const f32*)desc->data,
                                               desc->data_type == GPU_TEXTURE_DATA_RGBA_F32);
        case GPU_TEXTURE_DATA_R16: return gpu_make_texture_r16(desc->width, desc->height, (const u16*)desc->data);
        case GPU_TEXTURE_DATA_RGBA8_LINEAR:
            return gpu_make_texture_from_pixels(desc->width, desc->height, desc->data, DXGI_FORMAT_R8G8B8A8_UNORM);
        default: break;
    }
    // Any other data type is treated as encoded: KTX first, then anything stb_image can decode.
    if (gpu_is_ktx(desc->data, desc->data_size)) {
        Arena* scratch = tctx_scratch(nullptr);
        TempScope scope;
        temp_begin(&scope, scratch);
        Allocator a;
        allocator_from_arena(&a, scratch);
        GpuTexture result = {0, 0};
        GpuTextureUpload* up = d3d12_texture_upload_begin_ktx(desc->data, desc->data_size, &a);
        if (up) {
            d3d12_texture_upload_copy(up, (const u8*)desc->data);
            gpu_texture_upload_end(up);
            // The 64-bit pool handle is split into its low half and its high half, in that order.
            result = GpuTexture{(u32)up->texture, (u32)(up->texture >> 32)};
        }
        temp_end(&scope);
        return result;
    }
    int w = 0, h = 0, channels = 0;
    // stb_image keeps the flip flag as global state, so it is set just for this call and reset to
    // 0 afterwards. A later load therefore does not inherit this flip.
    stbi_set_flip_vertically_on_load(desc->flip_y ? 1 : 0);
    stbi_uc* pixels = desc->data ? stbi_load_from_memory((const stbi_uc*)desc->data, (int)desc->data_size, &w, &h, &channels, 4)
                                 : nullptr;
    stbi_set_flip_vertically_on_load(0);
    if (!pixels) {
        LOG_ERROR("gpu", "Failed to decode texture");
        return GpuTexture{0, 0};
    }
    const GpuTexture t = gpu_make_texture_from_pixels((u32)w, (u32)h, pixels,
                                                      desc->srgb ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : DXGI_FORMAT_R8G8B8A8_UNORM);
    // The texture creator has already copied the pixels into staging, so the decoded buffer can be
    // freed at once.
    stbi_image_free(pixels);
    return t;
}

GpuTexture gpu_make_texture(const GpuTextureDesc* desc) {
    if (desc->data) {
        u64 bytes = desc->data_size;
        // With no explicit size, the byte count for frame stats is derived from the dimensions,
        // and both float types count 16 bytes per pixel. Example: a 256x256 RGBA8 texture counts
        // 262144 bytes. Encoded data without a size counts 0.
        if (bytes == 0) {
            const u64 pixels = (u64)desc->width * desc->height;
            switch (desc->data_type) {
                case GPU_TEXTURE_DATA_RGBA8: bytes = pixels * 4; break;
                case GPU_TEXTURE_DATA_RGBA_F16:
                case GPU_TEXTURE_DATA_RGBA_F32: bytes = pixels * 16; break;
                case GPU_TEXTURE_DATA_R16: bytes = pixels * 2; break;
                default: break;
            }
        }
        gpu_frame_stats_count_upload(bytes);
    }
    return d3d12_make_texture(desc);
}

// ---------------------------------------------------------------------------------------------
// Cubemaps

// The tail shared by both cubemap makers: the cube view, the record and the upload tracking.
static GpuTexture gpu_cube_finish(ID3D12Resource* r, const GpuTextureHeapAlloc* alloc, DXGI_FORMAT format, u32 edge,
                                  u32 levels, const GpuStagingAlloc* staging) {
    GpuDevice* d = gpu_device();
    // The bindless slot is taken before anything else can fail, and the slot is never returned
    // here, so the remaining steps must not fail.
    const u32 slot = d3d12_descriptor_slot_take(&d->bindless_slots);
    D3D12_SHADER_RESOURCE_VIEW_DESC sv = {};
    sv.Format = format;
    sv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
    sv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // The view is a cube, even though the resource is a plain 6-layer 2D array; a cube SRV over
    // six array slices is what makes the resource sample as a cubemap.
    sv.MipLevels = levels;
    d->device->CreateShaderResourceView(r, &sv, gpu_bindless_slot_cpu(slot));
    GpuTextureRecord t = {};
    t.resource = r;
    t.srv_cpu = gpu_bindless_slot_cpu(slot).ptr;
    t.srv_gpu = gpu_bindless_slot_gpu(slot).ptr;
    t.width = t.height = edge;
    t.srv_slot = slot;
    // The upload fence is set to one past the current copy fence value. The texture remains
    // pending until the copy fence passes that value.
    t.upload_fence = d->copy_fence_value + 1;
    t.heap_alloc = *alloc;
    d3d12_texture_state_init(&t, levels, 6, D3D12_RESOURCE_STATE_COMMON, 0);
    const u64 bits = handle_array_add(&d->textures, &t);
    // Memory is tracked here only for heap class 0.
    if (alloc->heap_class == 0)
        gpu_memory_track(r, "texture", GPU_MEMORY_TEXTURE, d3d12_resource_alloc_size(r), nullptr, 0);
    const GpuTexture h = {(u32)bits, (u32)(bits >> 32)};
    // The staging allocation is handed to upload tracking so that it stays alive until the copy
    // lands.
    d3d12_upload_track(h, staging);
    return h;
}

// Every failure after the resource was created must come through here, so that both the resource
// and its texture heap allocation are released.
static void gpu_cube_fail(ID3D12Resource* r, const GpuTextureHeapAlloc* alloc) {
    r->Release();
    d3d12_texture_heap_free(alloc);
}

static D3D12_RESOURCE_DESC gpu_cube_desc(u32 edge, u32 levels, DXGI_FORMAT format) {
    D3D12_RESOURCE_DESC rd = {};
    rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    rd.Width = edge;
    rd.Height = edge;
    rd.DepthOrArraySize = 6;
    rd.MipLevels = (u16)levels;
    rd.Format = format;
    rd.SampleDesc.Count = 1;
    return rd;
}

static u64 gpu_align(u64 v, u64 a) { return (v + a - 1) / a * a; }

GpuTexture gpu_make_cubemap_ktx(const void* data, u32 data_size) {
    GpuDevice* d = gpu_device();
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    GpuTexture result = {0, 0};
    KtxInfo info = {};
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    if (!ktx_parse(data, data_size, &info, &a)) {
        LOG_ERROR("gpu", "gpu_make_cubemap_ktx: failed to parse KTX");
    } else if (info.faces != 6) {
        LOG_ERROR("gpu", "gpu_make_cubemap_ktx: num_faces=%, expected 6", fa_u32(info.faces));
    } else if ((format = d3d12_ktx_format(info.gl_internal_format)) == DXGI_FORMAT_UNKNOWN) {
        LOG_ERROR("gpu", "gpu_make_cubemap_ktx: unsupported format 0x%", fa_hex(info.gl_internal_format));
    } else if (gpu_ktx_levels_fit(&info, format, "gpu_make_cubemap_ktx")) {
        const u32 levels = info.level_count;
        const D3D12_RESOURCE_DESC rd = gpu_cube_desc(info.width, levels, format);
        GpuTextureHeapAlloc alloc;
        ID3D12Resource* r = d3d12_create_texture_resource(&rd, D3D12_RESOURCE_STATE_COMMON, &alloc);
        if (!r) {
            LOG_ERROR("gpu", "gpu_make_cubemap_ktx: CreateCommittedResource failed");
        } else {
            u64 offset = 0;
            for (u32 m = 0; m < levels; ++m) {
                u64 row_bytes = 0;
                u32 rows = 0;
                gpu_ktx_level_rows(format, info.levels[m].width, info.levels[m].height, &row_bytes, &rows);
                const u64 pitch = gpu_align(row_bytes, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
                // This first pass only sizes the staging buffer. It must walk the levels and faces
                // exactly as the copy and record passes do, otherwise the offsets would drift
                // apart. Example: RGBA8 with edge 100 has 400 row bytes padded to a 512-byte
                // pitch, so 51200 bytes per face.
                for (u32 f = 0; f < 6; ++f) offset = gpu_align(offset, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT) + pitch * rows;
            }
            GpuStagingAlloc staging = {};
            if (!d3d12_upload_staging_alloc(offset, &staging, GPU_STAGING_TEXTURE)) {
                LOG_ERROR("gpu", "gpu_make_cubemap_ktx: staging buffer creation failed");
                gpu_cube_fail(r, &alloc);
            } else {
                ID3D12GraphicsCommandList* list = nullptr;
                u64 at = 0;
                b32 copied = 1;
                for (u32 m = 0; m < levels && copied; ++m) {
                    const KtxLevel* l = &info.levels[m];
                    u64 row_bytes = 0;
                    u32 rows = 0;
                    gpu_ktx_level_rows(format, l->width, l->height, &row_bytes, &rows);
                    const u64 pitch = gpu_align(row_bytes, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
                    // Within a level, the file stores the six faces one after another, each at
                    // image_size rounded up to a multiple of 4.
                    const u64 face_stride = gpu_align(l->image_size, 4);
                    for (u32 f = 0; f < 6; ++f) {
                        at = gpu_align(at, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT);
                        for (u32 row = 0; row < rows; ++row)
                            memcpy(staging.cpu + at + row * pitch, l->data + f * face_stride + row * row_bytes, row_bytes);
                        at += pitch * rows;
                    }
                }
                list = d3d12_upload_list_open();
                if (!list) {
                    // A staging allocation that came from the shared upload ring is not released
                    // separately; only a dedicated staging buffer is released.
                    if (staging.resource != d->upload_ring.resource) staging.resource->Release();
                    gpu_cube_fail(r, &alloc);
                    copied = 0;
                }
                // This third pass replays the second pass's offsets so that each copy reads
                // exactly the face that was written.
                at = 0;
                for (u32 m = 0; m < levels && copied; ++m) {
                    const KtxLevel* l = &info.levels[m];
                    u64 row_bytes = 0;
                    u32 rows = 0;
                    gpu_ktx_level_rows(format, l->width, l->height, &row_bytes, &rows);
                    const u64 pitch = gpu_align(row_bytes, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
                    // A block-compressed level smaller than a block is copied as one whole block.
                    const b32 block = dxgi_bc_block_bytes(format) != 0;
                    // Example: a 2x2 BC level gets a 4x4 footprint, matching the single block row
                    // written into staging.
                    const u32 fw = block ? gpu_align(l->width, 4) : l->width;
                    const u32 fh = block ? gpu_align(l->height, 4) : l->height;
                    for (u32 f = 0; f < 6; ++f) {
                        at = gpu_align(at, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT);
                        D3D12_TEXTURE_COPY_LOCATION dst = {};
                        dst.pResource = r;
                        dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
                        // D3D12 numbers subresources by mip plus array slice times mip count. With
                        // 3 levels, face 2 at mip 1 is subresource 7.
                        dst.SubresourceIndex = m + levels * f;
                        D3D12_TEXTURE_COPY_LOCATION src = {};
                        src.pResource = staging.resource;
                        src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
                        src.PlacedFootprint.Offset = staging.offset + at;
                        src.PlacedFootprint.Footprint = D3D12_SUBRESOURCE_FOOTPRINT{format, fw, fh, 1, (u32)pitch};
                        list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
                        at += pitch * rows;
                    }
                }
                if (copied) result = gpu_cube_finish(r, &alloc, format, info.width, levels, &staging);
            }
        }
    }
    temp_end(&scope);
    return result;
}

GpuTexture gpu_make_cubemap_rgba8(const void* faces, u32 edge, b32 srgb) {
    GpuDevice* d = gpu_device();
    const DXGI_FORMAT format = srgb ? DXGI_FORMAT_R8G8B8A8_UNORM_SRGB : DXGI_FORMAT_R8G8B8A8_UNORM;
    const D3D12_RESOURCE_DESC rd = gpu_cube_desc(edge, 1, format);
    GpuTextureHeapAlloc alloc;
    // The resource is created before the face pointer is checked, so a null faces argument creates
    // the resource and then frees it again.
    ID3D12Resource* r = d3d12_create_texture_resource(&rd, D3D12_RESOURCE_STATE_COMMON, &alloc);
    if (!r) {
        LOG_ERROR("gpu", "gpu_make_cubemap_rgba8: CreateCommittedResource failed");
        return GpuTexture{0, 0};
    }
    if (!faces) {
        LOG_ERROR("gpu", "gpu_make_cubemap_rgba8: no faces");
        gpu_cube_fail(r, &alloc);
        return GpuTexture{0, 0};
    }
    const u64 row = (u64)edge * 4;
    const u64 pitch = gpu_align(row, D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
    // The faces are read face-major from a tightly packed buffer of edge x edge x 4 bytes each.
    // Each face is staged at a placement-aligned stride: an edge of 100 gives a 512-byte pitch and
    // a 51200-byte stride.
    const u64 face_stride = gpu_align((u64)edge * pitch, D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT);
    GpuStagingAlloc staging = {};
    if (!d3d12_upload_staging_alloc(6 * face_stride, &staging, GPU_STAGING_TEXTURE)) {
        LOG_ERROR("gpu", "gpu_make_cubemap_rgba8: staging buffer creation failed");
        gpu_cube_fail(r, &alloc);
        return GpuTexture{0, 0};
    }
    const u8* src_bytes = (const u8*)faces;
    for (u32 f = 0; f < 6; ++f)
        for (u32 y = 0; y < edge; ++y)
            memcpy(staging.cpu + f * face_stride + y * pitch, src_bytes + (u64)f * edge * row + y * row, row);
    ID3D12GraphicsCommandList* list = d3d12_upload_list_open();
    if (!list) {
        if (staging.resource != d->upload_ring.resource) staging.resource->Release();
        gpu_cube_fail(r, &alloc);
        return GpuTexture{0, 0};
    }
    for (u32 f = 0; f < 6; ++f) {
        D3D12_TEXTURE_COPY_LOCATION dst = {};
        dst.pResource = r;
        dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        dst.SubresourceIndex = f;
        D3D12_TEXTURE_COPY_LOCATION src = {};
        src.pResource = staging.resource;
        src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        src.PlacedFootprint.Offset = staging.offset + f * face_stride;
        src.PlacedFootprint.Footprint = D3D12_SUBRESOURCE_FOOTPRINT{format, edge, edge, 1, (u32)pitch};
        list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    }
    // Only mip 0 is uploaded, and the view covers one level.
    return gpu_cube_finish(r, &alloc, format, edge, 1, &staging);
}

GpuTexture gpu_make_cubemap(const GpuTextureDesc* desc) {
    if (desc->data) {
        u64 bytes = desc->data_size;
        if (bytes == 0) {
            // The width serves as the cube edge; the stats estimate counts six square faces.
            const u64 faces = (u64)desc->width * desc->width * 6;
            switch (desc->data_type) {
                case GPU_TEXTURE_DATA_RGBA8: bytes = faces * 4; break;
                case GPU_TEXTURE_DATA_RGBA_F16:
                case GPU_TEXTURE_DATA_RGBA_F32: bytes = faces * 16; break;
                case GPU_TEXTURE_DATA_R16: bytes = faces * 2; break;
                default: break;
            }
        }
        gpu_frame_stats_count_upload(bytes);
    }
    // Only encoded (KTX) data and RGBA8 faces can build a cubemap. Other data types are logged and
    // give 0, after their bytes have already been counted in the frame stats.
    if (desc->data_type == GPU_TEXTURE_DATA_ENCODED) return gpu_make_cubemap_ktx(desc->data, desc->data_size);
    if (desc->data_type == GPU_TEXTURE_DATA_RGBA8) return gpu_make_cubemap_rgba8(desc->data, desc->width, desc->srgb);
    LOG_ERROR("gpu", "gpu_make_cubemap: unsupported data_type %", fa_i32(desc->data_type));
    return GpuTexture{0, 0};
}
