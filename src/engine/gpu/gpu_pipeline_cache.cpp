/*
 * Keeps a disk cache of driver pipeline blobs, keyed by a 64-bit FNV-1a hash of the root signature
 * and the pipeline description. Loading reads one file, checks its header against the device's
 * identity and its table for order and bounds, and keeps the table as read. Creating a pipeline
 * looks a key up first in the sorted in-memory list of newly stored blobs (under the mutex), then
 * in the loaded table, and falls back to a fresh compile whose blob is then stored. Building
 * merges both sorted lists into one file image that a save writes, either at once or from a
 * compile job. gpu_pipeline_cache_load must run first: it sets the path, and a null path turns
 * every other entry into a no-op.
 */
#include "engine/gpu/gpu_pipeline_cache.h"

#include <string.h>

#include "engine/gpu/gpu_compile.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

// The header is copied to and from files with memcpy, so its size and field offsets are pinned
// here.
static_assert(sizeof(GpuPipelineCacheBlob) == GPU_PIPELINE_CACHE_HEADER, "GpuPipelineCacheBlob is 112 bytes");
static_assert(offsetof(GpuPipelineCacheBlob, cache_version) == 56 && offsetof(GpuPipelineCacheBlob, driver_version) == 72 &&
                  offsetof(GpuPipelineCacheBlob, data) == 96,
              "GpuPipelineCacheBlob layout");

// The first value is the PCI vendor id that gpu_pipeline_cache_load checks to leave the cache
// without a path.
enum : u32 { GPU_PIPELINE_CACHE_NVIDIA = 0x10DE, GPU_PIPELINE_CACHE_PATH_MAX = 1024 };

// ---------------------------------------------------------------------------------------------
// Keys

static u64 gpu_key_u32(u64 h, u32 v) { return fnv1a64_continue(h, &v, 4); }
// Hashes the float's bit pattern, so 0.0 and -0.0 give different keys.
static u64 gpu_key_f32(u64 h, f32 v) { return fnv1a64_continue(h, &v, 4); }
static u64 gpu_key_u8(u64 h, u8 v) { return fnv1a64_continue(h, &v, 1); }
// A stage with no bytecode adds nothing to the hash.
static u64 gpu_key_code(u64 h, const D3D12_SHADER_BYTECODE* code) {
    return code->pShaderBytecode ? fnv1a64_continue(h, code->pShaderBytecode, code->BytecodeLength) : h;
}
static u64 gpu_key_stencil_op(u64 h, const D3D12_DEPTH_STENCILOP_DESC* s) {
    h = gpu_key_u32(h, s->StencilFailOp);
    h = gpu_key_u32(h, s->StencilDepthFailOp);
    h = gpu_key_u32(h, s->StencilPassOp);
    return gpu_key_u32(h, s->StencilFunc);
}

// Compute key: the root signature bytes hashed first, then chained with the compute shader bytes.
u64 gpu_pipeline_key_compute(const void* root_bytes, u64 root_size, const void* cs, u64 cs_size) {
    return fnv1a64_continue(fnv1a64(root_bytes, root_size), cs, cs_size);
}

// Chains every hashed field onto root_hash in a fixed order; changing that order or the field set
// changes every key and orphans the blobs already on disk. CachedPSO never enters the key, so the
// blob passed later does not affect it.
u64 gpu_pipeline_key_graphics(u64 root_hash, const D3D12_GRAPHICS_PIPELINE_STATE_DESC* d) {
    u64 h = gpu_key_code(root_hash, &d->VS);
    h = gpu_key_code(h, &d->PS);
    h = gpu_key_u32(h, (u32)d->BlendState.AlphaToCoverageEnable);
    h = gpu_key_u32(h, (u32)d->BlendState.IndependentBlendEnable);
    // All eight blend slots are hashed regardless of NumRenderTargets.
    for (u32 i = 0; i < 8; ++i) {
        const D3D12_RENDER_TARGET_BLEND_DESC* b = &d->BlendState.RenderTarget[i];
        h = gpu_key_u32(h, (u32)b->BlendEnable);
        h = gpu_key_u32(h, (u32)b->LogicOpEnable);
        h = gpu_key_u32(h, b->SrcBlend);
        h = gpu_key_u32(h, b->DestBlend);
        h = gpu_key_u32(h, b->BlendOp);
        h = gpu_key_u32(h, b->SrcBlendAlpha);
        h = gpu_key_u32(h, b->DestBlendAlpha);
        h = gpu_key_u32(h, b->BlendOpAlpha);
        h = gpu_key_u32(h, b->LogicOp);
        h = gpu_key_u8(h, b->RenderTargetWriteMask);
    }
    h = gpu_key_u32(h, d->SampleMask);
    const D3D12_RASTERIZER_DESC* r = &d->RasterizerState;
    h = gpu_key_u32(h, r->FillMode);
    h = gpu_key_u32(h, r->CullMode);
    h = gpu_key_u32(h, (u32)r->FrontCounterClockwise);
    // DepthBias is signed; the cast keeps its bit pattern.
    h = gpu_key_u32(h, (u32)r->DepthBias);
    h = gpu_key_f32(h, r->DepthBiasClamp);
    h = gpu_key_f32(h, r->SlopeScaledDepthBias);
    h = gpu_key_u32(h, (u32)r->DepthClipEnable);
    h = gpu_key_u32(h, (u32)r->MultisampleEnable);
    h = gpu_key_u32(h, (u32)r->AntialiasedLineEnable);
    h = gpu_key_u32(h, r->ForcedSampleCount);
    h = gpu_key_u32(h, r->ConservativeRaster);
    const D3D12_DEPTH_STENCIL_DESC* s = &d->DepthStencilState;
    h = gpu_key_u32(h, (u32)s->DepthEnable);
    h = gpu_key_u32(h, s->DepthWriteMask);
    h = gpu_key_u32(h, s->DepthFunc);
    h = gpu_key_u32(h, (u32)s->StencilEnable);
    h = gpu_key_u8(h, s->StencilReadMask);
    h = gpu_key_u8(h, s->StencilWriteMask);
    h = gpu_key_stencil_op(h, &s->FrontFace);
    h = gpu_key_stencil_op(h, &s->BackFace);
    // Input elements are hashed in array order, so reordering them yields a new key.
    for (u32 i = 0; i < d->InputLayout.NumElements; ++i) {
        const D3D12_INPUT_ELEMENT_DESC* e = &d->InputLayout.pInputElementDescs[i];
        h = gpu_key_u32(h, e->SemanticIndex);
        h = gpu_key_u32(h, e->Format);
        h = gpu_key_u32(h, e->InputSlot);
        h = gpu_key_u32(h, e->AlignedByteOffset);
        h = gpu_key_u32(h, e->InputSlotClass);
        h = gpu_key_u32(h, e->InstanceDataStepRate);
    }
    h = gpu_key_u32(h, d->IBStripCutValue);
    h = gpu_key_u32(h, d->PrimitiveTopologyType);
    h = gpu_key_u32(h, d->NumRenderTargets);
    for (u32 i = 0; i < 8; ++i) h = gpu_key_u32(h, d->RTVFormats[i]);
    h = gpu_key_u32(h, d->DSVFormat);
    h = gpu_key_u32(h, d->SampleDesc.Count);
    h = gpu_key_u32(h, d->SampleDesc.Quality);
    h = gpu_key_u32(h, d->NodeMask);
    return gpu_key_u32(h, d->Flags);
}

// ---------------------------------------------------------------------------------------------
// Loading

static u64 gpu_read_u64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
static u32 gpu_read_u32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// Accepts a header only if every identity field equals the running device's; on success returns
// where the data array starts and how long it is.
b32 gpu_pipeline_cache_accept_header(const GpuPipelineCacheState* c, const u8* header, u64 size, u64* data_offset,
                                     u64* data_size) {
    if (!header || size < GPU_PIPELINE_CACHE_HEADER) return 0;
    GpuPipelineCacheBlob h;
    memcpy(&h, header, sizeof h);
    if (h.header.magic != BLOB_ASSET_MAGIC || h.header.version != BLOB_ASSET_VERSION) return 0;
    // asset_size must equal the whole file's size, so a truncated or extended file is refused.
    if (h.header.asset_type_hash != fnv1a32_cstr("GpuPipelineCacheBlob") || h.header.asset_size != size) return 0;
    if (h.cache_version != GPU_PIPELINE_CACHE_VERSION || h.backend != c->backend || h.vendor_id != c->vendor_id ||
        h.device_id != c->device_id || h.driver_version != c->driver_version || h.uuid_lo != c->uuid_lo ||
        h.uuid_hi != c->uuid_hi)
        return 0;
    if (h.data.type_size != 1 || h.data.typehash != fnv1a32_cstr("u8")) return 0;
    // The array offset is relative to the data field at byte 96; the offset 16 that build writes
    // gives start 112, right after the header.
    const i64 start = (i64)offsetof(GpuPipelineCacheBlob, data) + h.data.offset;
    // start is checked against size before size - start is taken, so the subtraction cannot wrap;
    // fewer than 8 bytes cannot hold the entry count.
    if (start < 0 || (u64)start > size || h.data.size > size - (u64)start || h.data.size < 8) return 0;
    *data_offset = (u64)start;
    *data_size = h.data.size;
    return 1;
}

// The table is a u64 count, then count 16-byte entries (u64 key, u32 offset, u32 size), then the
// blobs; offsets are relative to the table's first byte.
b32 gpu_pipeline_cache_accept_table(const u8* data, u64 n) {
    if (!data || n < 8) return 0;
    const u64 count = gpu_read_u64(data);
    // Bounding by division avoids overflow in 16 * count; for example n = 40 allows at most (40 -
    // 8) / 16 = 2 entries.
    if (count > (n - 8) / 16) return 0;
    const u64 blobs = 8 + 16 * count;
    u64 previous = 0;
    for (u64 i = 0; i < count; ++i) {
        const u8* e = data + 8 + 16 * i;
        const u64 key = gpu_read_u64(e);
        const u64 offset = gpu_read_u32(e + 8);
        const u64 bytes = gpu_read_u32(e + 12);
        // A blob may not start inside the entry area or run past the end; both halves come from
        // u32 reads, so the sum cannot wrap a u64.
        if (offset < blobs || offset + bytes > n) return 0;
        // Keys must rise strictly, which rules out duplicates and is what the binary search and
        // the merge in build rely on.
        if (i > 0 && key <= previous) return 0;
        previous = key;
    }
    return 1;
}

// Runs both checks on a whole file held in memory and reports the data array's place in it.
b32 gpu_pipeline_cache_accept(const GpuPipelineCacheState* c, const u8* file, u64 size, u64* data_offset, u64* data_size) {
    u64 start = 0, n = 0;
    if (!gpu_pipeline_cache_accept_header(c, file, size, &start, &n) || !gpu_pipeline_cache_accept_table(file + start, n)) return 0;
    *data_offset = start;
    *data_size = n;
    return 1;
}

// Reads the file's record, then its data array straight into the loaded table's own memory (no
// whole-file buffer, no second copy), checking each before use. The file is replaced only by a
// rename, so both reads see one complete file unless a save lands between them; the table is
// checked whole either way, and a blob the driver finds stale is rejected and compiled afresh.
static void gpu_pipeline_cache_read(GpuPipelineCacheState* c) {
    const OsFileInfo info = os_file_info(c->path);
    if (!info.exists || info.size < GPU_PIPELINE_CACHE_HEADER) return;
    u8 header[GPU_PIPELINE_CACHE_HEADER];
    u64 at = 0, n = 0;
    if (os_read_file_range(c->path, 0, sizeof header, header) != sizeof header) return;
    // info.size is the size on disk, so the header's asset_size is checked against the file
    // itself.
    if (!gpu_pipeline_cache_accept_header(c, header, info.size, &at, &n)) return;
    u8* data = (u8*)os_mem_alloc(n);
    if (!data) return;
    // Backed in one call rather than page by page as the read lands.
    os_mem_populate(data, n);
    // On a short read or a rejected table the buffer is freed and the cache stays empty.
    if (os_read_file_range(c->path, at, (u32)n, data) != n || !gpu_pipeline_cache_accept_table(data, n)) {
        os_mem_release(data, n);
        return;
    }
    c->loaded_data = data;
    c->loaded_size = n;
    // The entry count was bounded by the table check just made.
    c->loaded_count = (u32)gpu_read_u64(data);
    c->loaded_entries = data + 8;
}

// Records the device identity that every saved header carries and every loaded header must match;
// the uuid halves are zero.
void gpu_pipeline_cache_load(GpuDevice* d) {
    GpuPipelineCacheState* c = &d->pipeline_cache;
    c->backend = GPU_PIPELINE_CACHE_BACKEND;
    c->vendor_id = d->vendor_id;
    c->device_id = d->device_id;
    c->driver_version = d->driver_version;
    c->uuid_lo = c->uuid_hi = 0;
    char folder[GPU_PIPELINE_CACHE_PATH_MAX];
    // For that vendor, len stays 0, no path is made and the cache is off for the process.
    const u32 len = c->vendor_id == GPU_PIPELINE_CACHE_NVIDIA ? 0 : os_app_data_dir("pipeline_cache", folder, sizeof folder);
    // The extra 11 bytes hold "/d3d12.kxa" and its terminating zero.
    if (len != 0 && len + 11 < GPU_PIPELINE_CACHE_PATH_MAX) {
        c->path = (char*)os_mem_alloc(len + 11);
        if (c->path) {
            memcpy(c->path, folder, len);
            memcpy(c->path + len, "/d3d12.kxa", 11);
        }
    }
    if (c->path) gpu_pipeline_cache_read(c);
    // The mutex is created even when there is no path.
    c->mutex = os_mutex_create();
    LOG_INFO("gpu", "D3D12: pipeline cache % (% entries)", fa_cstr(c->loaded_count ? "loaded from disk" : "empty"),
             fa_u32(c->loaded_count));
}

// ---------------------------------------------------------------------------------------------
// Lookups and stores

static u32 gpu_new_lower_bound(const GpuPipelineCacheState* c, u64 key) {
    // Returns the first index whose key is not below key, or new_count if none; for keys {3, 7,
    // 9}, key 7 gives 1, key 8 gives 2 and key 10 gives 3.
    u32 lo = 0, hi = c->new_count;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (c->new_entries[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Same lower-bound search over the raw 16-byte entries, which are read with memcpy because they
// may be unaligned.
static b32 gpu_loaded_find(const GpuPipelineCacheState* c, u64 key, const u8** blob, u32* size) {
    u32 lo = 0, hi = c->loaded_count;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (gpu_read_u64(c->loaded_entries + 16ull * mid) < key) lo = mid + 1;
        else hi = mid;
    }
    if (lo == c->loaded_count) return 0;
    const u8* e = c->loaded_entries + 16ull * lo;
    if (gpu_read_u64(e) != key) return 0;
    *blob = c->loaded_data + gpu_read_u32(e + 8);
    *size = gpu_read_u32(e + 12);
    return 1;
}

// Works on a copy so the caller's description keeps its own CachedPSO; a null blob of size 0 makes
// the driver compile without a cache.
static HRESULT gpu_create_state(b32 is_compute, const D3D12_GRAPHICS_PIPELINE_STATE_DESC* g,
                                const D3D12_COMPUTE_PIPELINE_STATE_DESC* k, const void* blob, u32 size,
                                ID3D12PipelineState** out) {
    ID3D12Device* device = gpu_device()->device;
    if (is_compute) {
        D3D12_COMPUTE_PIPELINE_STATE_DESC copy = *k;
        copy.CachedPSO = {blob, size};
        return device->CreateComputePipelineState(&copy, IID_ID3D12PipelineState, (void**)out);
    }
    D3D12_GRAPHICS_PIPELINE_STATE_DESC copy;
    memcpy(&copy, g, sizeof copy);
    copy.CachedPSO = {blob, size};
    return device->CreateGraphicsPipelineState(&copy, IID_ID3D12PipelineState, (void**)out);
}

// The new list is searched under the mutex; the loaded table is searched without it, because it is
// written only during load.
HRESULT d3d12_create_pipeline_state(b32 is_compute, const D3D12_GRAPHICS_PIPELINE_STATE_DESC* graphics,
                                    const D3D12_COMPUTE_PIPELINE_STATE_DESC* compute, u64 key, ID3D12PipelineState** out) {
    *out = nullptr;
    GpuPipelineCacheState* c = &gpu_device()->pipeline_cache;
    if (c->path) {
        const u8* blob = nullptr;
        u32 size = 0;
        os_mutex_lock(c->mutex);
        const u32 at = gpu_new_lower_bound(c, key);
        if (at < c->new_count && c->new_entries[at].key == key) {
            // The blob pointer is used after unlock, which holds because store never frees a blob
            // once it is in the list.
            blob = c->new_entries[at].blob;  // new blobs are kept until the process ends
            size = c->new_entries[at].size;
        }
        os_mutex_unlock(c->mutex);
        if (!blob) gpu_loaded_find(c, key, &blob, &size);
        if (blob) {
            const HRESULT hr = gpu_create_state(is_compute, graphics, compute, blob, size, out);
            // On a failed creation the blob's key is left in place and a fresh compile follows.
            if (SUCCEEDED(hr)) return hr;
            *out = nullptr;  // the driver rejected the blob: compile afresh and store the new one
        }
    }
    // Also the only path when the cache is off; a successful compile has its blob stored under the
    // same key.
    const HRESULT hr = gpu_create_state(is_compute, graphics, compute, nullptr, 0, out);
    if (SUCCEEDED(hr) && c->path) gpu_pipeline_cache_store(key, *out);
    return hr;
}

// Copies the driver's blob into memory the cache owns and releases the ID3DBlob; an empty blob or
// one above 4 GiB is not kept, because entries hold a u32 size.
void gpu_pipeline_cache_store(u64 key, ID3D12PipelineState* state) {
    GpuPipelineCacheState* c = &gpu_device()->pipeline_cache;
    if (!c->path || !state) return;
    ID3DBlob* blob = nullptr;
    if (FAILED(state->GetCachedBlob(&blob)) || !blob) return;
    const u64 size = blob->GetBufferSize();
    u8* copy = size && size <= 0xFFFFFFFFull ? (u8*)os_mem_alloc(size) : nullptr;
    if (copy) memcpy(copy, blob->GetBufferPointer(), size);
    blob->Release();
    if (!copy) return;
    os_mutex_lock(c->mutex);
    const u32 at = gpu_new_lower_bound(c, key);
    // Another thread stored this key first; the copy is dropped and the earlier blob kept.
    if (at < c->new_count && c->new_entries[at].key == key) {
        os_mutex_unlock(c->mutex);
        os_mem_release(copy, size);
        return;
    }
    if (c->new_count == c->new_capacity) {
        // Capacity starts at 256 and doubles: 256, 512, 1024 and so on.
        const u32 grown = c->new_capacity ? c->new_capacity * 2 : 256;
        GpuPipelineCacheEntry* e = (GpuPipelineCacheEntry*)os_mem_alloc(sizeof(GpuPipelineCacheEntry) * (u64)grown);
        if (!e) {
            os_mutex_unlock(c->mutex);
            os_mem_release(copy, size);
            return;
        }
        if (c->new_entries) {
            memcpy(e, c->new_entries, sizeof(GpuPipelineCacheEntry) * (u64)c->new_count);
            os_mem_release(c->new_entries, sizeof(GpuPipelineCacheEntry) * (u64)c->new_capacity);
        }
        c->new_entries = e;
        c->new_capacity = grown;
    }
    // Shifts the tail up one slot so the list stays sorted by key.
    memmove(&c->new_entries[at + 1], &c->new_entries[at], sizeof(GpuPipelineCacheEntry) * (u64)(c->new_count - at));
    c->new_entries[at] = GpuPipelineCacheEntry{key, copy, (u32)size, 0};
    c->new_count++;
    os_mutex_unlock(c->mutex);
}

// ---------------------------------------------------------------------------------------------
// Building and saving

u8* gpu_pipeline_cache_build(u64* size) {
    *size = 0;
    // The mutex is held across both passes, so no entry can be stored between counting and
    // filling.
    GpuPipelineCacheState* c = &gpu_device()->pipeline_cache;
    if (!c->path) return nullptr;
    os_mutex_lock(c->mutex);
    u64 count = 0, total = 0;
    // Merges the two sorted lists; on equal keys the new blob wins and the loaded one is skipped,
    // and ~0 stands in once the loaded table is used up. For loaded {2, 5} and new {5, 6}: 2 comes
    // from loaded, 5 from new (loaded 5 skipped), 6 from new, so count is 3.
    for (u32 i = 0, k = 0; i < c->loaded_count || k < c->new_count;) {
        const u64 lk = i < c->loaded_count ? gpu_read_u64(c->loaded_entries + 16ull * i) : ~0ull;
        const b32 take_new = k < c->new_count && (i == c->loaded_count || c->new_entries[k].key <= lk);
        if (take_new) {
            if (i < c->loaded_count && c->new_entries[k].key == lk) ++i;
            total += c->new_entries[k++].size;
        } else {
            total += gpu_read_u32(c->loaded_entries + 16ull * i + 12);
            ++i;
        }
        ++count;
    }
    // Table size: 8 bytes of count, 16 per entry, then every blob.
    const u64 length = 8 + 16 * count + total;
    // With no entries nothing is allocated and build returns null, so nothing is written.
    u8* data = count ? (u8*)os_mem_alloc(length) : nullptr;
    if (data) {
        memcpy(data, &count, 8);
        u64 offset = 8 + 16 * count, at = 8;
        // Repeats the first pass's merge so that entries and blobs land in the same order it
        // counted.
        for (u32 i = 0, k = 0; i < c->loaded_count || k < c->new_count;) {
            const u64 lk = i < c->loaded_count ? gpu_read_u64(c->loaded_entries + 16ull * i) : ~0ull;
            const b32 take_new = k < c->new_count && (i == c->loaded_count || c->new_entries[k].key <= lk);
            u64 key;
            const u8* blob;
            u32 bytes;
            if (take_new) {
                if (i < c->loaded_count && c->new_entries[k].key == lk) ++i;
                key = c->new_entries[k].key;
                blob = c->new_entries[k].blob;
                bytes = c->new_entries[k].size;
                ++k;
            } else {
                key = lk;
                blob = c->loaded_data + gpu_read_u32(c->loaded_entries + 16ull * i + 8);
                bytes = gpu_read_u32(c->loaded_entries + 16ull * i + 12);
                ++i;
            }
            const u32 off32 = (u32)offset;
            memcpy(data + at, &key, 8);
            memcpy(data + at + 8, &off32, 4);
            memcpy(data + at + 12, &bytes, 4);
            // Blobs follow the entry area in key order, each at the running offset recorded in its
            // entry.
            memcpy(data + offset, blob, bytes);
            at += 16;
            offset += bytes;
        }
    }
    // Marks how many new entries this image holds; save_async counts only those stored after it.
    c->built_count = c->new_count;
    os_mutex_unlock(c->mutex);
    if (!data) return nullptr;
    u8* image = (u8*)os_mem_alloc(GPU_PIPELINE_CACHE_HEADER + length);
    if (image) {
        GpuPipelineCacheBlob h;
        memset(&h, 0, sizeof h);
        h.header.magic = BLOB_ASSET_MAGIC;
        h.header.asset_size = GPU_PIPELINE_CACHE_HEADER + length;
        h.header.asset_type_hash = fnv1a32_cstr("GpuPipelineCacheBlob");
        h.header.version = BLOB_ASSET_VERSION;
        h.cache_version = GPU_PIPELINE_CACHE_VERSION;
        h.backend = c->backend;
        h.vendor_id = c->vendor_id;
        h.device_id = c->device_id;
        h.driver_version = c->driver_version;
        h.uuid_lo = c->uuid_lo;
        h.uuid_hi = c->uuid_hi;
        // Offset 16 from the data field, size in bytes, element size 1 and the "u8" type hash,
        // which is the combination the header check accepts.
        h.data = BlobArray{16, (u32)length, 1, fnv1a32_cstr("u8")};
        memcpy(image, &h, sizeof h);
        memcpy(image + GPU_PIPELINE_CACHE_HEADER, data, length);
        *size = GPU_PIPELINE_CACHE_HEADER + length;
    }
    // The caller owns the returned image and frees it with os_mem_release using the returned size.
    os_mem_release(data, length);
    return image;
}

// Builds and writes the image on the calling thread.
void gpu_pipeline_cache_save(void) {
    GpuDevice* d = gpu_device();
    if (!d || !d->pipeline_cache.path) return;
    // A background save of the same file finishes first.
    if (__atomic_load_n(&d->pipeline_cache.saving, __ATOMIC_ACQUIRE)) {
        // Waits for the compile jobs so that a background write of the same file finishes before
        // this one starts.
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
    }
    u64 size = 0;
    u8* image = gpu_pipeline_cache_build(&size);
    if (!image) return;
    os_write_file(d->pipeline_cache.path, image, size);
    os_mem_release(image, size);
}

// Starts a background save only when none is running and at least GPU_PIPELINE_CACHE_SAVE_AFTER
// blobs were stored since the last build.
void gpu_pipeline_cache_save_async(void) {
    GpuDevice* d = gpu_device();
    GpuPipelineCacheState* c = &d->pipeline_cache;
    if (!c->path || __atomic_load_n(&c->saving, __ATOMIC_ACQUIRE)) return;
    os_mutex_lock(c->mutex);
    const u32 stored = c->new_count - c->built_count;
    os_mutex_unlock(c->mutex);
    if (stored < GPU_PIPELINE_CACHE_SAVE_AFTER) return;
    GpuCompileQueue* q = &d->compile_queue;
    const u32 slot = gpu_compile_job_alloc(q);
    // When no job slot is free, nothing is saved now.
    if (slot == 0xFFFFFFFFu) return;  // the next frame tries again
    GpuCompileJob* j = &q->jobs[slot];
    memset(j, 0, sizeof *j);
    j->save = 1;
    // The image is built on this thread; the job carries it in save_blob, and a failed build frees
    // the slot.
    j->save_blob = gpu_pipeline_cache_build(&j->save_size);
    if (!j->save_blob) {
        gpu_compile_job_free(q, slot);
        return;
    }
    // saving is set with release before the job is submitted, so the acquire checks in both save
    // functions see it while the job runs.
    __atomic_store_n(&c->saving, 1u, __ATOMIC_RELEASE);
    gpu_compile_job_submit(q, slot, gpu_compile_job_run, j);
}

// ---------------------------------------------------------------------------------------------
// Reflection

static const FieldDesc GpuPipelineCacheBlob_fields[] = {
    REFLECT_BLOB_HEADER(GpuPipelineCacheBlob, header),
    REFLECT_FIELD(GpuPipelineCacheBlob, cache_version, FIELD_KIND_U32),
    REFLECT_FIELD(GpuPipelineCacheBlob, backend, FIELD_KIND_U32),
    REFLECT_FIELD(GpuPipelineCacheBlob, vendor_id, FIELD_KIND_U32),
    REFLECT_FIELD(GpuPipelineCacheBlob, device_id, FIELD_KIND_U32),
    REFLECT_FIELD(GpuPipelineCacheBlob, driver_version, FIELD_KIND_U64),
    REFLECT_FIELD(GpuPipelineCacheBlob, uuid_lo, FIELD_KIND_U64),
    REFLECT_FIELD(GpuPipelineCacheBlob, uuid_hi, FIELD_KIND_U64),
    REFLECT_BLOB_ARRAY(GpuPipelineCacheBlob, data, u8, FIELD_KIND_U8),
};
// Describes the header's fields in order for the type list below.
REFLECT_TYPE(GpuPipelineCacheBlob, GpuPipelineCacheBlob_fields);

// Holds GPU_TYPE_COUNT entries, the cache blob's description among them.
const TypeDesc* const gpu_type_list[GPU_TYPE_COUNT] = {
    &GpuPipelineDesc_type,   &GpuUniformBlockDesc_type, &GpuStructuredBufferDesc_type,
    &GpuTextureBindingDesc_type, &GpuSamplerBindingDesc_type, &GpuVertexLayout_type,
    &GpuVertexAttr_type,     &GpuBlendState_type,       &GpuPipelineCacheBlob_type,
};
