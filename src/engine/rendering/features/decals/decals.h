// Decals: textured boxes projected onto the scene. Decals live in a generational pool of CPU
// records; every frame the visible ones (culled against the camera frustum) are sorted by priority,
// newest first among equals, packed into 64-byte GPU records and binned into screen tiles by two
// compute passes ("decal_tiles", "decal_scatter"), so lit shaders blend only their tile's decals.
// Decal textures are cooked KTX files reached through bindless indices, all of one square size,
// one full mip chain and one format.
//
// Rules for callers:
// - Main thread; creation and update must not overlap each other or the dispatch. Nothing locks.
// - A decal handle is slot | generation << 32; 0 is none. Decals are never destroyed one by one:
//   callers reuse handles and hide decals with their enabled value.
// - Caller errors are fatal (no asset system, a texture not loaded yet, empty layers, a full pool).
//   A bad cooked texture (not KTX, another size, mip count or format, an sRGB normal or ORM map, a
//   full texture table, a failed creation) is logged at ERROR and the decal draws without it
//   (image id DECAL_NO_IMAGE).
#pragma once
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/memory.h"

struct Arena;
struct AssetSystem;
struct Camera;

enum : u32 {
    DECAL_NO_IMAGE = 8191,
    DECAL_MAX_TEXTURES = 1024,
    DECAL_DEFAULT_MAX = 256,
    DECAL_TILE = 32,
    DECAL_LAYERS_ALL = 0xFF,
    DECAL_TILES_UNIFORM_SIZE = 32,
    DECAL_SCATTER_UNIFORM_SIZE = 224,
};

struct RendererDecalDesc {
    f32 position[3];
    f32 rotation[4];  // quaternion x, y, z, w; normalised when used
    f32 size[3];      // full extent along local X, Y, Z
    u64 albedo_texture;  // AssetHandle of a texture asset, or 0
    u64 normal_texture;
    u64 orm_texture;
    f32 color[4];  // sRGB RGB, linear alpha
    f32 value;
    f32 factors[4];  // 0 and 1 in [0, 8], 2 and 3 in [0, 1]
    u8 layers;       // render-layer bits; not 0
    u8 priority;     // higher draws first
};
static_assert(sizeof(RendererDecalDesc) == 104, "RendererDecalDesc is 104 bytes");

// The element of "_DecalRecords".
struct DecalGpu {
    f32 rows[3][4];  // world point p is inside when |row . (p, 1)| <= 1 for all three
    u32 ids_layers;  // low bytes of the albedo, normal, ORM image ids; layers
    u32 color;       // RGBA8, RGB linear
    u32 factors;     // four unorm8
    u32 value_ids;   // half of value / 1024; high 5 bits of the three ids; flag bit
};
static_assert(sizeof(DecalGpu) == 64, "DecalGpu is 64 bytes");

struct DecalRecord {
    RendererDecalDesc desc;
    u32 sequence;
    u32 enabled;
    u16 image[3];
    u16 flags;
};

struct DecalTexture {
    u64 asset;
    b32 srgb;
    GpuTexture texture;
};

struct DecalsGpuDesc {
    Allocator* allocator;
    u32 width, height;
    u32 max_decals;  // 0: 256
    AssetSystem* assets;
};

struct DecalsGpu {
    Allocator* allocator;
    AssetSystem* assets;
    u32 max_decals;
    u32 tiles_x, tiles_y, mask_words;
    u32 width, height;
    u32 visible_count, visible_words;
    u32 sequence;
    // Pool: records by slot, generations by slot; slots are taken in order.
    DecalRecord* records;
    u32* generations;
    u32 slot_count;
    u32 live;
    // Sort scratch.
    u64* sort_keys;
    u32* sort_slots;
    // Textures.
    DecalTexture* textures;
    u32 texture_count;
    u32 common_size, common_mips, common_format;
    GpuStreamBuffer records_gpu;
    GpuBuffer tile_meta, tile_bitmask, tile_counts;
    u64 placeholder_depth;  // GpuRenderTarget
    GpuComputePipeline tiles_pipeline, scatter_pipeline;
};

// "_KxDecals".
struct DecalFrameBlock {
    u32 tiles_x, tiles_y, visible_words, visible_count;
};

void decals_init(DecalsGpu* d, const DecalsGpuDesc* desc);
void decals_destroy(DecalsGpu* d);
b32 decals_resize(DecalsGpu* d, u32 width, u32 height);  // 1 when the size changed

u64 decal_create(DecalsGpu* d, const RendererDecalDesc* desc);
void decal_update(DecalsGpu* d, u64 handle, const RendererDecalDesc* desc);
void decal_set_value(DecalsGpu* d, u64 handle, i32 value);
DecalRecord* decal_record(DecalsGpu* d, u64 handle);  // null when stale

// What a decal texture's KTX payload is, once it passed decal_texture_check.
struct DecalTextureFacts {
    u32 side, mips;
    u32 format;  // the non-sRGB GL internal format
    b32 srgb;    // the file's format was an sRGB variant
};
// Whether a KTX payload (outside input) can join the decal textures: KTX, square, the common size
// (the first texture fixes it), the full mip chain, the common format, room in the table. Logs the
// reason at ERROR when not.
b32 decal_texture_check(const DecalsGpu* d, const char* path, const void* data, u32 size, DecalTextureFacts* out);

// The image id of a texture for slot 0 (albedo), 1 (normal) or 2 (ORM); DECAL_NO_IMAGE for none.
u16 decal_register_texture(DecalsGpu* d, u64 asset, u32 slot);

void decal_pack(const DecalRecord* rec, DecalGpu* out);
u16 decal_half_truncate(f32 v);
// Culls against six planes (normal, distance), sorts and packs into `out` (max_decals records);
// returns the visible count.
u32 decals_cull_sort_pack(DecalsGpu* d, const f32 planes[6][4], DecalGpu* out);
// The frame's dispatch; the block is filled in every case.
void decals_dispatch(DecalsGpu* d, const Camera* camera, u64 depth_texture, DecalFrameBlock* out);

void decal_basis_from_normal(f32 out_quat[4], const f32 normal[3], const f32 reference_up[3]);
