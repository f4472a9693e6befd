// Terrain chunks from cooked heightmaps on the Direct3D 12 stand-in: the input is a texture
// descriptor's width (four bytes, little-endian) followed by the image bytes. What must hold: the
// chunk is made exactly when the width lies in 2..16384 and the image holds width x width 16-bit
// samples, else it is refused without a slot; a made chunk's leaves and finalisation read only its
// samples (a copy of exactly the input's bytes, so a read past them is caught), and it is removed
// again.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/rendering/terrain/terrain.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/log.h"

namespace {

void put_ref(u8* b, u32 at, u32 text, const char* type, AssetHandle handle) {
    BlobAssetRef ref = {};
    ref.path.offset = (i32)text - (i32)at;
    ref.path.len = (u32)strlen((const char*)b + text);
    ref.type_size = 1;
    ref.typehash = fnv1a32_cstr(type);
    ref.handle = handle;
    memcpy(b + at, &ref, sizeof ref);
}

void put_header(u8* b, u32 size, const char* type) {
    BlobAssetHeader h = {};
    h.magic = BLOB_ASSET_MAGIC;
    h.asset_size = size;
    h.asset_type_hash = fnv1a32_cstr(type);
    h.version = BLOB_ASSET_VERSION;
    memcpy(b, &h, sizeof h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AssetSystem* assets = nullptr;
    static TerrainSystem* system = nullptr;
    static Arena* arena = nullptr;
    static Allocator alloc;
    fuzz_init();
    if (!assets) {
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        GpuInitDesc desc = {};
        desc.frames_in_flight = 3;
        if (!gpu_init(&desc)) abort();
        AssetSystemInitDesc ad = {};
        ad.skip_builtin = 1;
        ad.heap_reserve = KX_MB(256);
        ad.lane_heap_reserve = KX_MB(8);
        assets = asset_system_create(&ad);
        arena = arena_create(KX_GB(1), 0);
        allocator_from_arena(&alloc, arena);
        TerrainSystemDesc td = {};
        td.lod_levels = 3;
        td.grid_dim = 8;
        system = terrain_system_create(&alloc, &td);
    }
    if (size < 4 || size > (64u << 20)) return 0;
    u32 width;
    memcpy(&width, data, 4);
    u32 bytes = (u32)size - 4;
    u8* image = (u8*)allocator_alloc(&assets->heap, bytes ? bytes : 1, 16, 0);
    if (bytes) memcpy(image, data + 4, bytes);
    AssetHandle image_handle = asset_add_memory(assets, "/fuzz_image", image, bytes, nullptr);

    u8* tex = (u8*)allocator_alloc(&assets->heap, 112, 16, 1);
    put_header(tex, 112, "TextureBlobAsset");
    memcpy(tex + 96, "/img", 5);
    put_ref(tex, 56, 96, "u8", image_handle);
    memcpy(tex + 84, &width, 4);
    AssetHandle tex_handle = asset_add_memory(assets, "/fuzz_texture", tex, 112, "TextureBlobAsset");

    alignas(16) u8 terrain[176] = {};
    put_header(terrain, sizeof terrain, "TerrainBlobAsset");
    memcpy(terrain + 160, "/tex", 5);
    put_ref(terrain, offsetof(TerrainBlobAsset, heightmap), 160, "TextureBlobAsset", tex_handle);
    const f32 dims[3] = {100.0f, 80.0f, 20.0f};
    memcpy(terrain + offsetof(TerrainBlobAsset, world_width), dims, sizeof dims);

    TerrainChunkDesc cd = {};
    cd.asset = (const TerrainBlobAsset*)terrain;
    cd.assets = assets;
    u32 index = terrain_chunk_create(system, nullptr, &cd);
    bool fits = width >= 2 && width <= TERRAIN_MAX_RESOLUTION && (u64)width * width * 2 <= bytes;
    FUZZ_CHECK((index != TERRAIN_CHUNK_INVALID) == fits, "a heightmap is taken exactly when its bytes hold its samples");
    if (index == TERRAIN_CHUNK_INVALID) {
        for (u32 i = 0; i < system->chunk_count; ++i) FUZZ_CHECK(system->chunks[i] == nullptr, "a refused heightmap takes no slot");
        return 0;
    }
    // Bound the work of one input: huge but valid widths are checked for acceptance only.
    if (width <= 1025) {
        terrain_system_build_leaves(system, 0, terrain_system_pending_leaves(system));
        terrain_system_finalize_chunks(system, nullptr);
        TerrainChunk* c = terrain_chunk_get(system, index);
        FUZZ_CHECK(c->ready && c->nodes[0].min <= c->nodes[0].max, "a made chunk finalises with bounded nodes");
    }
    terrain_chunk_remove(system, nullptr, index);
    gpu_begin_frame();
    gpu_end_frame();
    return 0;
}
