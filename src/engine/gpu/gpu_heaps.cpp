/*
 * Provides GPU memory for buffers and textures on the D3D12 device. A mapped upload ring hands out
 * aligned staging space for the copy and buffer batches. A pool of tile-heap slabs backs reserved
 * buffers range by range, placeholder-backed staging regions let persistent buffers grow, and
 * texture heaps are split into units by an offset allocator. Growing a reserved buffer takes one
 * path, chosen by its usage and by whether creation fell back to a committed resource: map more
 * tiles, add a staging region, or copy into a bigger resource. Offset-allocator results keep the
 * offset in the low 32 bits and the node in the high 32.
 */
#include "engine/gpu/gpu_heaps.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/gpu/gpu_release.h"
#include "lib/log.h"
#include "lib/offset_allocator.h"

// The label a reserved buffer is tracked under, so a re-created resource keeps it.
static const char* gpu_buffer_tracked_label(const GpuBufferReserve* rv) {
    const GpuMemoryTracker* t = gpu_memory_tracker();
    // The label is read before a resource is untracked, so its replacement is tracked under the
    // same name; an out-of-range or unlabelled record gives "buffer".
    if (rv->tracker_id < t->record_count && t->records[rv->tracker_id].label) return t->records[rv->tracker_id].label;
    return "buffer";
}

// ---------------------------------------------------------------------------------------------
// Upload ring

b32 d3d12_upload_ring_init(GpuDevice* d, u64 bytes) {
    GpuUploadRing* ring = &d->upload_ring;
    // A size of 0 picks GPU_UPLOAD_RING_DEFAULT.
    ring->capacity = bytes ? bytes : (u64)GPU_UPLOAD_RING_DEFAULT;
    D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_UPLOAD, 0, 0, 1, 1};
    D3D12_RESOURCE_DESC rd = gpu_buffer_desc(ring->capacity, D3D12_RESOURCE_FLAG_NONE);
    HRESULT hr = d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_GENERIC_READ,
                                                    nullptr, IID_ID3D12Resource, (void**)&ring->resource);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("CreateCommittedResource upload ring"), fa_u32((u32)hr));
        return 0;
    }
    void* p = nullptr;
    // The ring stays mapped, and all CPU writes go through mapped.
    hr = ring->resource->Map(0, nullptr, &p);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "D3D12: % (HRESULT: %)", fa_cstr("Map upload ring"), fa_u32((u32)hr));
        return 0;
    }
    ring->mapped = (u8*)p;
    gpu_memory_track(ring->resource, "upload_ring", GPU_MEMORY_INTERNAL, ring->capacity, ring->mapped, ring->capacity);
    return 1;
}

b32 d3d12_upload_staging_alloc(u64 bytes, GpuStagingAlloc* out, u32 kind) {
    GpuDevice* d = gpu_device();
    GpuUploadRing* ring = &d->upload_ring;
    // Requests larger than the ring, or made without a ring, go straight to a dedicated buffer
    // below.
    if (ring->resource && bytes <= ring->capacity) {
        // Retiring finished submissions first moves the tail forward, which frees ring space
        // before the fit test.
        d3d12_retire_submissions();
        // head and tail are running positions that only grow, and the place in the ring is the
        // position modulo capacity. The start is rounded up to the 512-byte texture placement
        // alignment.
        u64 pos = (ring->head + D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT - 1) & ~(u64)(D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT - 1);
        // A block that would straddle the end starts at the next multiple of capacity instead.
        // With capacity 1,048,576, head 1,048,000 and 1,000 bytes, the aligned 1,048,064 does not
        // fit, so the block moves to position 1,048,576, offset 0.
        if (pos % ring->capacity + bytes > ring->capacity) pos = (pos / ring->capacity + 1) * ring->capacity;
        // The block fits when the span from the tail to its end is no more than the capacity, so
        // data not yet retired is not overwritten.
        if (pos + bytes - ring->tail <= ring->capacity) {
            ring->head = pos + bytes;
            GpuUploadBatch* batch = kind == GPU_STAGING_TEXTURE ? &d->copy_batch : &d->buffer_batch;
            // The first block of each batch records its start position; later blocks only add to
            // the batch's byte count.
            if (!batch->ring_marked) {
                batch->ring_marked = 1;
                batch->ring_start = pos;
            }
            batch->bytes += bytes;
            out->resource = ring->resource;
            out->offset = pos % ring->capacity;
            out->cpu = ring->mapped + out->offset;
            out->position = pos;
            return 1;
        }
        // When the ring is full the pending batches are submitted, and this request is served by a
        // dedicated buffer rather than retried in the ring.
        d3d12_submit_copy_batch();
        d3d12_submit_buffer_batch(nullptr);
    }
    // A dedicated staging buffer is a mapped upload-heap buffer with offset and position 0.
    ID3D12Resource* r = d3d12_create_committed_buffer(GPU_BUFFER_USAGE_PERSISTENT, bytes, D3D12_RESOURCE_STATE_GENERIC_READ);
    void* p = nullptr;
    if (!r || FAILED(r->Map(0, nullptr, &p))) {
        if (r) r->Release();
        LOG_ERROR("gpu", "d3d12: upload staging of % bytes failed", fa_u64(bytes));
        return 0;
    }
    out->resource = r;
    out->offset = 0;
    out->cpu = (u8*)p;
    out->position = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Buffer resources

ID3D12Resource* d3d12_create_committed_buffer(u32 usage, u64 bytes, u32 state) {
    GpuDevice* d = gpu_device();
    // Persistent usage selects an upload heap and any other usage a default heap; only GPU-write
    // usage gets unordered access.
    D3D12_HEAP_PROPERTIES hp = {usage == GPU_BUFFER_USAGE_PERSISTENT ? D3D12_HEAP_TYPE_UPLOAD : D3D12_HEAP_TYPE_DEFAULT,
                                0, 0, 1, 1};
    D3D12_RESOURCE_DESC rd = gpu_buffer_desc(
        bytes, usage == GPU_BUFFER_USAGE_GPU_WRITE ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE);
    ID3D12Resource* r = nullptr;
    // A failed creation gives nullptr, and the callers log it.
    if (FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state, nullptr, IID_ID3D12Resource,
                                                  (void**)&r)))
        return nullptr;
    return r;
}

HRESULT d3d12_create_buffer_resource(GpuBufferRecord* b, D3D12_RESOURCE_DESC* desc, u32 state) {
    GpuDevice* d = gpu_device();
    GpuBufferReserve* rv = b->reserve;
    // With a reserve and tiled-buffer support, the resource is reserved at the full reserve size,
    // so growth only maps more tiles and the GPU address stays the same; for now only b->size
    // worth of tiles is mapped.
    if (rv && d->tiled_buffers) {
        desc->Width = rv->bytes;
        HRESULT hr = d->device->CreateReservedResource(desc, state, nullptr, IID_ID3D12Resource, (void**)&b->resource);
        if (FAILED(hr)) return hr;
        // The tiles for b->size start at buffer tile 0. A failed allocation releases the reserved
        // resource and reports E_FAIL.
        const u32 count = d3d12_tile_pool_alloc(b->size / GPU_TILE_BYTES, 0, rv->tiles, GPU_BUFFER_TILE_RANGES);
        if (count == 0) {
            b->resource->Release();
            b->resource = nullptr;
            return E_FAIL;
        }
        d3d12_map_tile_ranges(b->resource, rv->tiles, count);
        rv->tile_count = count;
        return S_OK;
    }
    // Otherwise the buffer is committed at the desc's size, and copy_fallback makes later growth
    // copy into a new resource.
    if (rv) rv->copy_fallback = 1;
    D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    return d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, desc, state, nullptr, IID_ID3D12Resource,
                                              (void**)&b->resource);
}

// ---------------------------------------------------------------------------------------------
// Tile pool

b32 d3d12_tile_pool_add_slab(void) {
    GpuDevice* d = gpu_device();
    // The slab table is fixed at GPU_TILE_POOL_SLABS entries; once it is full, no more tiles can
    // be added.
    if (d->tile_slab_count == GPU_TILE_POOL_SLABS) {
        LOG_ERROR("gpu", "d3d12: tile pool exhausted (% slabs of %)", fa_u32(GPU_TILE_POOL_SLABS),
                  fa_bytes(GPU_TILE_SLAB_BYTES));
        return 0;
    }
    D3D12_HEAP_DESC hd = {};
    hd.SizeInBytes = GPU_TILE_SLAB_BYTES;
    hd.Properties = D3D12_HEAP_PROPERTIES{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    // Slabs deny both kinds of texture, so they hold buffer tiles only.
    hd.Flags = D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES | D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES;
    GpuTileSlab* s = &d->tile_slabs[d->tile_slab_count];
    if (FAILED(d->device->CreateHeap(&hd, IID_ID3D12Heap, (void**)&s->heap))) {
        LOG_ERROR("gpu", "d3d12: tile slab CreateHeap failed");
        s->heap = nullptr;
        return 0;
    }
    // Each slab gets its own offset allocator over its tiles, allocated from the device allocator.
    s->tiles = (OffsetAllocator*)allocator_alloc(&d->allocator, sizeof(OffsetAllocator), 16, 1);
    oa_init(s->tiles, GPU_TILE_SLAB_TILES, GPU_TILE_SLAB_SLOTS, &d->allocator);
    d->tile_slab_count++;
    gpu_memory_track(s->heap, "gpu tile pool slab", GPU_MEMORY_INTERNAL, GPU_TILE_SLAB_BYTES, nullptr, 0);
    return 1;
}

static void gpu_tile_ranges_free(const GpuTileRange* ranges, u32 count) {
    GpuDevice* d = gpu_device();
    // Each range is freed in its own slab, from the node and offset pair its allocation returned.
    for (u32 i = 0; i < count; ++i)
        oa_free(d->tile_slabs[ranges[i].slab].tiles, ((u64)ranges[i].node << 32) | ranges[i].heap_tile);
}

// Covers the requested tiles by walking the slabs from the first, adding a slab once all existing
// ones are passed, and writes one range per run taken, numbering buffer tiles on from first_tile.
// Returns the number of ranges written, or 0 after freeing every range this call took.
u32 d3d12_tile_pool_alloc(u32 tiles, u32 first_tile, GpuTileRange* ranges, u32 room) {
    GpuDevice* d = gpu_device();
    u32 written = 0;
    u32 slab = 0;
    u32 buffer_tile = first_tile;
    while (tiles > 0) {
        if (slab == d->tile_slab_count && !d3d12_tile_pool_add_slab()) {
            gpu_tile_ranges_free(ranges, written);
            return 0;
        }
        OffsetAllocator* oa = d->tile_slabs[slab].tiles;
        // A single request is capped at one slab's tile count, since no slab holds more.
        u32 chunk = KX_MIN(tiles, (u32)GPU_TILE_SLAB_TILES);
        u64 a = oa_alloc(oa, chunk);
        if (a == OA_NO_SPACE) {
            // The high half of the storage report is the largest free run, and with none left the
            // next slab is tried. Needing 10 tiles with a largest run of 4 takes 4 here, and the
            // loop then asks again for the 6 still missing.
            const u32 largest = (u32)(oa_storage_report(oa) >> 32);
            if (largest == 0) {
                ++slab;
                continue;
            }
            // Take what the largest run holds; the range records only the tiles actually taken.
            chunk = KX_MIN(largest, tiles);
            a = oa_alloc(oa, chunk);
            if (a == OA_NO_SPACE) {
                ++slab;
                continue;
            }
        }
        // room is the free space in ranges; running out frees this run and every earlier range of
        // this call.
        if (written == room) {
            oa_free(oa, a);
            LOG_ERROR("gpu", "d3d12: buffer tile range list full (%)", fa_u32(room));
            gpu_tile_ranges_free(ranges, written);
            return 0;
        }
        // Each range keeps the slab, the heap tile offset, the first buffer tile, the tile count
        // and the allocator node used for freeing.
        ranges[written++] = GpuTileRange{(u16)slab, (u32)a, buffer_tile, chunk, (u32)(a >> 32)};
        buffer_tile += chunk;
        tiles -= chunk;
    }
    return written;
}

void d3d12_map_tile_ranges(ID3D12Resource* resource, const GpuTileRange* ranges, u32 count) {
    GpuDevice* d = gpu_device();
    for (u32 i = 0; i < count; ++i) {
        const GpuTileRange* r = &ranges[i];
        // One UpdateTileMappings call per range maps count tiles from buffer_tile onward to the
        // same number of slab tiles from heap_tile, on the graphics queue.
        D3D12_TILED_RESOURCE_COORDINATE start = {r->buffer_tile, 0, 0, 0};
        D3D12_TILE_REGION_SIZE size = {r->count, 0, 0, 0, 0};
        const u32 flags = D3D12_TILE_RANGE_FLAG_NONE;
        const u32 heap_start = r->heap_tile;
        const u32 tiles = r->count;
        d->queue->UpdateTileMappings(resource, 1, &start, &size, d->tile_slabs[r->slab].heap, 1, &flags, &heap_start,
                                     &tiles, D3D12_TILE_MAPPING_FLAG_NONE);
    }
}

// ---------------------------------------------------------------------------------------------
// Staging regions

b32 d3d12_staging_region_add(GpuBufferReserve* rv, u32 bytes) {
    GpuDevice* d = gpu_device();
    // Regions are appended in order, and the list is fixed at GPU_BUFFER_STAGING_REGIONS entries.
    if (rv->region_count == GPU_BUFFER_STAGING_REGIONS) {
        LOG_ERROR("gpu", "d3d12: staging region list full (%)", fa_u32(GPU_BUFFER_STAGING_REGIONS));
        return 0;
    }
    const GpuStagingRegion* last = rv->region_count ? &rv->regions[rv->region_count - 1] : nullptr;
    // Each new region starts where the last one ends and reaches to bytes: with a region at 0 of
    // 65,536 bytes, growing to 196,608 adds a region at 65,536 of 131,072 bytes.
    const u32 start = last ? last->offset + last->length : 0;
    const u32 length = bytes - start;
    u8* address = rv->placeholder + start;
    // When the region stops short of the placeholder's end, releasing it with
    // MEM_PRESERVE_PLACEHOLDER splits it off as its own placeholder; a region that reaches the end
    // already is one.
    if ((u64)start + length < rv->placeholder_size &&
        !VirtualFree(address, length, MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER)) {
        LOG_ERROR("gpu", "d3d12: staging placeholder split failed (%)", fa_u32(length));
        return 0;
    }
    // The split-off placeholder is replaced by committed read-write memory at the same address.
    if (!VirtualAlloc2(nullptr, address, length, MEM_RESERVE | MEM_COMMIT | MEM_REPLACE_PLACEHOLDER, PAGE_READWRITE,
                       nullptr, 0)) {
        LOG_ERROR("gpu", "d3d12: staging placeholder split failed (%)", fa_u32(length));
        return 0;
    }
    ID3D12Heap* heap = nullptr;
    // The committed memory is opened as a D3D12 heap, and on failure that memory is released.
    HRESULT hr = d->device3->OpenExistingHeapFromAddress(address, IID_ID3D12Heap, (void**)&heap);
    if (FAILED(hr)) {
        LOG_ERROR("gpu", "d3d12: OpenExistingHeapFromAddress failed (hr=%)", fa_hex((u32)hr));
        VirtualFree(address, 0, MEM_RELEASE);
        return 0;
    }
    D3D12_RESOURCE_DESC rd = gpu_buffer_desc(length, D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER);
    ID3D12Resource* resource = nullptr;
    hr = d->device->CreatePlacedResource(heap, 0, &rd, D3D12_RESOURCE_STATE_COMMON, nullptr, IID_ID3D12Resource,
                                         (void**)&resource);
    if (FAILED(hr)) {
        const D3D12_HEAP_DESC hd = heap->GetDesc();
        LOG_ERROR("gpu", "d3d12: staging region CreatePlacedResource failed (hr=%, heap flags=%, heap size=%)",
                  fa_hex((u32)hr), fa_hex(hd.Flags), fa_u64(hd.SizeInBytes));
        heap->Release();
        VirtualFree(address, 0, MEM_RELEASE);
        return 0;
    }
    rv->regions[rv->region_count++] = GpuStagingRegion{heap, resource, start, length};
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Growth

b32 d3d12_buffer_regrow_by_copy(GpuBufferRecord* b, u32 bytes) {
    GpuDevice* d = gpu_device();
    // The new resource starts as a copy destination and takes the old buffer's state after the
    // copy.
    ID3D12Resource* grown = d3d12_create_committed_buffer(b->usage, bytes, D3D12_RESOURCE_STATE_COPY_DEST);
    if (!grown) {
        LOG_ERROR("gpu", "d3d12: fallback grow resource creation failed");
        return 0;
    }
    ID3D12CommandAllocator* a = nullptr;
    ID3D12GraphicsCommandList* list = d->cmd;
    // Outside a frame the copy is recorded on a one-off direct list with its own allocator; inside
    // a frame it goes on the frame list.
    if (!d->frame_open) {
        a = d3d12_acquire_allocator(D3D12_COMMAND_LIST_TYPE_DIRECT);
        if (!a) {
            LOG_ERROR("gpu", "d3d12: fallback grow resource creation failed");
            grown->Release();
            return 0;
        }
        list = d3d12_direct_list_begin(a);
    }
    if (b->state != D3D12_RESOURCE_STATE_COPY_SOURCE)
        d3d12_barrier_transition(list, b->resource, b->state, D3D12_RESOURCE_STATE_COPY_SOURCE);
    // Only the old b->size bytes are copied.
    list->CopyBufferRegion(grown, 0, b->resource, 0, b->size);
    d3d12_barrier_transition(list, grown, D3D12_RESOURCE_STATE_COPY_DEST, b->state);
    ID3D12Resource* old = b->resource;
    // The label is taken before untracking, so the grown resource is tracked under the same name.
    const char* label = gpu_buffer_tracked_label(b->reserve);
    gpu_memory_untrack(old);
    // Barriers queued for the old resource are dropped so none is recorded against it later.
    d3d12_pending_barriers_remove_resource(old);
    if (!d->frame_open) {
        // The old resource goes to the one-off submission outside a frame and to
        // d3d12_release_resource inside one; it is not released here.
        d3d12_direct_list_submit(old, a);
    } else {
        d3d12_release_resource(old);
    }
    b->resource = grown;
    if (b->reserve) b->reserve->tracker_id = gpu_memory_track(grown, label, GPU_MEMORY_BUFFER, b->size, nullptr, 0);
    return 1;
}

b32 gpu_buffer_grow(GpuBuffer buffer, u32 bytes) {
    GpuDevice* d = gpu_device();
    GpuBufferRecord* b = handle_array_get(&d->buffers, buffer);
    if (!b || !b->reserve) {
        LOG_ERROR("gpu", "gpu_buffer_grow: buffer not created with reserve_size");
        return 0;
    }
    GpuBufferReserve* rv = b->reserve;
    // The size rounds up to whole tiles, so a request of 2.5 tiles' bytes becomes 3 tiles; a
    // buffer already at least that size succeeds without change.
    const u64 wanted = ((u64)bytes + GPU_TILE_BYTES - 1) / GPU_TILE_BYTES * GPU_TILE_BYTES;
    if (b->size >= wanted) return 1;
    // The reserve bounds all growth.
    if (wanted > rv->bytes) {
        LOG_ERROR("gpu", "gpu_buffer_grow: % bytes exceeds reserve % bytes", fa_u64(wanted), fa_u32(rv->bytes));
        return 0;
    }
    const u32 grown = (u32)wanted;
    b32 ok = 0;
    if (b->usage == GPU_BUFFER_USAGE_PERSISTENT) {
        // Persistent buffers grow through a new staging region; after a committed fallback they
        // grow through a new mapped buffer that receives a copy of the old bytes.
        if (!rv->copy_fallback) {
            ok = d3d12_staging_region_add(rv, grown);
        } else {
            ID3D12Resource* r = d3d12_create_committed_buffer(GPU_BUFFER_USAGE_PERSISTENT, grown,
                                                              D3D12_RESOURCE_STATE_GENERIC_READ);
            void* p = nullptr;
            if (!r || FAILED(r->Map(0, nullptr, &p))) {
                if (r) r->Release();
                LOG_ERROR("gpu", "d3d12: fallback staging grow creation failed");
                return 0;
            }
            // The CPU copies through both mappings, and the old buffer is unmapped with an empty
            // written range before its deferred release.
            memcpy(p, b->mapped, b->size);
            D3D12_RANGE none = {0, 0};
            b->resource->Unmap(0, &none);
            ID3D12Resource* old = b->resource;
            const char* label = gpu_buffer_tracked_label(rv);
            gpu_memory_untrack(old);
            b->resource = r;
            b->mapped = (u8*)p;
            rv->tracker_id = gpu_memory_track(r, label, GPU_MEMORY_BUFFER, b->size, b->mapped, b->size);
            d3d12_release_resource(old);
            ok = 1;
        }
    } else if (!rv->copy_fallback) {
        const u32 held = rv->tile_count;
        // The new tiles are numbered from the current end, b->size / GPU_TILE_BYTES. Their ranges
        // go after the held ones, with room limited to the slots still free.
        const u32 taken = d3d12_tile_pool_alloc((grown - b->size) / GPU_TILE_BYTES, b->size / GPU_TILE_BYTES,
                                                rv->tiles + held, GPU_BUFFER_TILE_RANGES - held);
        if (taken) {
            d3d12_map_tile_ranges(b->resource, rv->tiles + held, taken);
            rv->tile_count += taken;
        }
        ok = taken != 0;
    } else {
        ok = d3d12_buffer_regrow_by_copy(b, grown);
    }
    if (!ok) return 0;

    if (rv->tracker_id != 0xFFFFFFFFu) gpu_memory_set_size(rv->tracker_id, grown);
    b->size = grown;
    // The views are rebuilt with the new size, and with the new address when the resource was
    // replaced; index views are always 16-bit.
    if (b->resource) {
        const u64 address = b->resource->GetGPUVirtualAddress();
        if (b->type == GPU_BUFFER_VERTEX) b->vertex_view = D3D12_VERTEX_BUFFER_VIEW{address, b->size, b->stride};
        if (b->type == GPU_BUFFER_INDEX) b->index_view = D3D12_INDEX_BUFFER_VIEW{address, b->size, DXGI_FORMAT_R16_UINT};
    }
    // The readback copy is remade at the new size; if that fails, the old one stays.
    if (b->readback) {
        D3D12_HEAP_PROPERTIES hp = {D3D12_HEAP_TYPE_READBACK, 0, 0, 1, 1};
        D3D12_RESOURCE_DESC rd = gpu_buffer_desc(grown, D3D12_RESOURCE_FLAG_NONE);
        ID3D12Resource* r = nullptr;
        if (FAILED(d->device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, D3D12_RESOURCE_STATE_COPY_DEST,
                                                      nullptr, IID_ID3D12Resource, (void**)&r))) {
            LOG_ERROR("gpu", "gpu_buffer_grow: readback buffer recreation failed");
        } else {
            d3d12_release_resource(b->readback);
            b->readback = r;
        }
    }
    return 1;
}

void d3d12_free_buffer_reserve(GpuBufferReserve* rv) {
    if (!rv) return;
    GpuDevice* d = gpu_device();
    // The tile ranges go back to their slabs first. Then each region's resource, heap and
    // committed memory are released.
    gpu_tile_ranges_free(rv->tiles, rv->tile_count);
    u64 end = 0;
    for (u32 i = 0; i < rv->region_count; ++i) {
        GpuStagingRegion* g = &rv->regions[i];
        if (g->resource) g->resource->Release();
        if (g->heap) g->heap->Release();
        VirtualFree(rv->placeholder + g->offset, 0, MEM_RELEASE);
        end = (u64)g->offset + g->length;
    }
    // The part of the placeholder after the last region was never split off, so it is released as
    // one block.
    if (rv->placeholder && end < rv->placeholder_size)
        VirtualFree(rv->placeholder + end, rv->placeholder_size - end, MEM_RELEASE);
    if (rv->placeholder) gpu_memory_untrack(rv);
    allocator_free(&d->allocator, rv);
}

// ---------------------------------------------------------------------------------------------
// Texture heaps

b32 d3d12_texture_heap_alloc(u32 heap_class, u32 unit, u32 units, GpuTextureHeapAlloc* out) {
    GpuDevice* d = gpu_device();
    // heap_class counts from 1, so class 0, a class above GPU_TEXTURE_HEAP_CLASSES or a zero unit
    // fails without logging.
    if (heap_class < 1 || heap_class > GPU_TEXTURE_HEAP_CLASSES || unit == 0) return 0;
    GpuTextureHeap* heaps = d->texture_heaps[heap_class - 1];
    u32* count = &d->texture_heap_counts[heap_class - 1];
    // Tries the class's existing heaps in order, first fit, before making a new one.
    for (u32 i = 0; i < *count; ++i) {
        const u64 a = oa_alloc(heaps[i].units, units);
        if (a != OA_NO_SPACE) {
            *out = GpuTextureHeapAlloc{heap_class, i, (u32)a, (u32)(a >> 32)};
            return 1;
        }
    }
    // A full class fails without logging.
    if (*count == GPU_TEXTURE_HEAPS_PER_CLASS) return 0;
    const u32 index = *count;
    D3D12_HEAP_DESC hd = {};
    hd.SizeInBytes = GPU_TEXTURE_HEAP_BYTES;
    hd.Properties = D3D12_HEAP_PROPERTIES{D3D12_HEAP_TYPE_DEFAULT, 0, 0, 1, 1};
    hd.Flags = D3D12_HEAP_FLAG_DENY_BUFFERS | D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES;
    GpuTextureHeap* h = &heaps[index];
    if (FAILED(d->device->CreateHeap(&hd, IID_ID3D12Heap, (void**)&h->heap))) {
        LOG_ERROR("gpu", "d3d12: texture heap % of % failed", fa_u32(index), fa_bytes(GPU_TEXTURE_HEAP_BYTES));
        h->heap = nullptr;
        return 0;
    }
    // unit is the number of bytes per allocator unit and is used only when a heap is made: a unit
    // of a quarter of GPU_TEXTURE_HEAP_BYTES gives a heap of 4 units.
    const u32 total = GPU_TEXTURE_HEAP_BYTES / unit;
    h->units = (OffsetAllocator*)allocator_alloc(&d->allocator, sizeof(OffsetAllocator), 16, 1);
    oa_init(h->units, total, total, &d->allocator);
    (*count)++;
    gpu_memory_track(h->heap, "texture heap", GPU_MEMORY_TEXTURE, GPU_TEXTURE_HEAP_BYTES, nullptr, 0);
    const u64 a = oa_alloc(h->units, units);
    // A request larger than a whole new heap fails here, and the new heap is kept for later
    // requests.
    if (a == OA_NO_SPACE) return 0;
    *out = GpuTextureHeapAlloc{heap_class, index, (u32)a, (u32)(a >> 32)};
    return 1;
}

void d3d12_texture_heap_free(const GpuTextureHeapAlloc* alloc) {
    // An out-of-range class or heap index is ignored.
    if (alloc->heap_class < 1 || alloc->heap_class > GPU_TEXTURE_HEAP_CLASSES) return;
    GpuDevice* d = gpu_device();
    if (alloc->heap_index >= d->texture_heap_counts[alloc->heap_class - 1]) return;
    oa_free(d->texture_heaps[alloc->heap_class - 1][alloc->heap_index].units, ((u64)alloc->node << 32) | alloc->offset);
}
