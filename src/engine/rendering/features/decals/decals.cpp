// Decals (see decals.h).
#include "engine/rendering/features/decals/decals.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/ktx.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// The cooked texture record: its KTX file is the image reference.
struct DecalTextureAsset {
    BlobAssetHeader header;
    BlobAssetRef image;
    u32 format, width, height;
    b32 is_srgb;
};

// Makes a GPU-writable storage buffer. A size of zero is raised to one stride, so the buffer is
// never empty: size 0 with stride 16 gives a 16-byte buffer.
static GpuBuffer decal_buffer(u64 size, u32 stride, const char* label) {
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    b.size = (u32)(size ? size : stride);
    b.stride = stride;
    b.label = label;
    return gpu_make_buffer(&b);
}

static void decals_make_tile_buffers(DecalsGpu* d) {
    // Rebuilds the three per-tile buffers for the current tiles_x by tiles_y grid. Any existing
    // buffers are destroyed first, so the same call serves init (where the memset left the handles
    // zero) and resize.
    const GpuBuffer old[3] = {d->tile_meta, d->tile_bitmask, d->tile_counts};
    for (GpuBuffer b : old)
        if (b) gpu_destroy_buffer(b);
    // Worked size: 1920×1080 with 32-pixel tiles is 60×34 = 2040 tiles. With 256 decals mask_words
    // is 8, so the bitmask takes 2040×8×8 = 130560 bytes.
    const u64 tiles = (u64)d->tiles_x * d->tiles_y;
    d->tile_meta = decal_buffer(tiles * 16, 16, "decal tile meta");
    d->tile_bitmask = decal_buffer(tiles * d->mask_words * 8, 4, "decal tile bitmask");
    d->tile_counts = decal_buffer(tiles * 4, 4, "decal tile debug counts");
}

void decals_init(DecalsGpu* d, const DecalsGpuDesc* desc) {
    // Zeroing the whole struct first makes the slot, live, sequence and texture counts start at
    // zero. The grid rounds up: width 1000 gives (1000+31)/32 = 32 columns. mask_words is one
    // 32-bit word per 32 decals, so 256 decals give 8.
    memset(d, 0, sizeof *d);
    d->allocator = desc->allocator;
    d->assets = desc->assets;
    d->max_decals = desc->max_decals ? desc->max_decals : DECAL_DEFAULT_MAX;
    d->width = desc->width;
    d->height = desc->height;
    d->tiles_x = (d->width + DECAL_TILE - 1) / DECAL_TILE;
    d->tiles_y = (d->height + DECAL_TILE - 1) / DECAL_TILE;
    d->mask_words = (d->max_decals + 31) / 32;
    // The CPU arrays are each sized by max_decals and come from the caller's allocator.
    // decals_destroy releases only GPU objects, so these arrays live as long as that allocator
    // does.
    d->records = (DecalRecord*)allocator_alloc(d->allocator, (u64)d->max_decals * sizeof(DecalRecord), 16, 1);
    d->generations = (u32*)allocator_alloc(d->allocator, (u64)d->max_decals * sizeof(u32), 16, 1);
    d->sort_keys = (u64*)allocator_alloc(d->allocator, (u64)d->max_decals * sizeof(u64), 16, 1);
    d->sort_slots = (u32*)allocator_alloc(d->allocator, (u64)d->max_decals * sizeof(u32), 16, 1);
    d->textures = (DecalTexture*)allocator_alloc(d->allocator, DECAL_MAX_TEXTURES * sizeof(DecalTexture), 16, 1);
    // A 1×1 depth-only target that decals_dispatch binds to the tile pass when the caller supplies
    // no scene depth.
    GpuRenderTargetDesc t = {};
    t.label = "decal: placeholder depth";
    t.width = t.height = 1;
    t.depth_only = 1;
    d->placeholder_depth = gpu_make_render_target(&t);
    decals_make_tile_buffers(d);
    GpuComputePipelineDesc c;
    // The tile pass uses 8×8 threads per group and is dispatched with one group per tile.
    builtin_compute_desc(&c, "decal_tiles", 8, 8, 1);
    builtin_compute_uniform(&c, "_Params", DECAL_TILES_UNIFORM_SIZE);
    builtin_compute_storage_buffer(&c, "tile_meta", 16);
    builtin_compute_storage_buffer(&c, "tile_bitmask", 4);
    builtin_compute_storage_buffer(&c, "tile_counts", 4);
    builtin_compute_texture(&c, "depth");
    // Flags the binding just added (the last in the list) as depth, so this line must follow
    // builtin_compute_texture.
    c.texture_bindings.items[c.texture_bindings.count - 1].is_depth = 1;
    d->tiles_pipeline = gpu_make_compute_pipeline(&c);
    // The scatter pass reads the records and tile_meta and writes the bitmask and counts. Its X
    // groups cover the visible decals 64 at a time.
    builtin_compute_desc(&c, "decal_scatter", 64, 1, 1);
    builtin_compute_uniform(&c, "_Params", DECAL_SCATTER_UNIFORM_SIZE);
    builtin_compute_buffer(&c, "records", sizeof(DecalGpu));
    builtin_compute_buffer(&c, "tile_meta", 16);
    builtin_compute_storage_buffer(&c, "tile_bitmask", 4);
    builtin_compute_storage_buffer(&c, "tile_counts", 4);
    d->scatter_pipeline = gpu_make_compute_pipeline(&c);
    // Holds up to max_decals packed DecalGpu records, rewritten by each decals_dispatch.
    GpuStreamBufferDesc s = {};
    s.type = GPU_BUFFER_STORAGE;
    s.stride = sizeof(DecalGpu);
    s.capacity = d->max_decals;
    s.allocator = d->allocator;
    s.label = "decal record buffer";
    gpu_stream_buffer_create(&d->records_gpu, &s);
    LOG_INFO("rendering", "decals: % max, %x% tiles (% px)", fa_u32(d->max_decals), fa_u32(d->tiles_x), fa_u32(d->tiles_y),
             fa_u32(DECAL_TILE));
}

// Releases GPU objects only; the CPU arrays belong to the allocator. A texture entry is destroyed
// only when its handle has a nonzero gen.
void decals_destroy(DecalsGpu* d) {
    gpu_stream_buffer_destroy(&d->records_gpu);
    const GpuBuffer buffers[3] = {d->tile_meta, d->tile_bitmask, d->tile_counts};
    for (GpuBuffer b : buffers)
        if (b) gpu_destroy_buffer(b);
    gpu_destroy_compute_pipeline(d->tiles_pipeline);
    gpu_destroy_compute_pipeline(d->scatter_pipeline);
    gpu_destroy_render_target(d->placeholder_depth);
    for (u32 i = 0; i < d->texture_count; ++i)
        if (d->textures[i].texture.gen) gpu_destroy_texture(d->textures[i].texture);
}

// Returns 0 without touching anything when the size is unchanged. Otherwise it rebuilds the grid
// and buffers, and the caller must republish tile_bitmask because its handle is new.
b32 decals_resize(DecalsGpu* d, u32 width, u32 height) {
    if (width == d->width && height == d->height) return 0;
    d->width = width;
    d->height = height;
    d->tiles_x = (width + DECAL_TILE - 1) / DECAL_TILE;
    d->tiles_y = (height + DECAL_TILE - 1) / DECAL_TILE;
    decals_make_tile_buffers(d);
    return 1;
}

// The non-sRGB form of a KTX format and whether it was an sRGB variant.
static u32 decal_linear_format(u32 gl, b32* srgb) {
    *srgb = 1;
    switch (gl) {
        case 0x8E8D: return 0x8E8C;  // BC7
        case 0x9279: return 0x9278;  // ETC2 RGBA8
        case 0x93D0: return 0x93B0;  // ASTC 4x4
        // Any other format comes back unchanged and is reported as not sRGB.
        default: *srgb = 0; return gl;
    }
}

// Counts the levels of a full mip chain by halving down to 1. For 256 that is 8 halvings plus the
// base, so 9. For 1 it is 1. Non-powers of two round down: 300 also gives 9.
static u32 decal_full_mips(u32 size) {
    u32 n = 1;
    while (size > 1) {
        size >>= 1;
        ++n;
    }
    return n;
}

// Gives a path for log messages, or "?" when the asset system has none.
static const char* decal_path(DecalsGpu* d, u64 asset) {
    const char* p = asset_get_path(d->assets, asset);
    return p ? p : "?";
}

b32 decal_texture_check(const DecalsGpu* d, const char* path, const void* data, u32 size, DecalTextureFacts* out) {
    // The scratch arena backs ktx_parse. ok is returned only after temp_end, so every outcome
    // releases the scratch.
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    KtxInfo info = {};
    b32 ok = 0;
    // The size test comes first, so memcmp never reads a payload shorter than 12 bytes.
    if (size < 12 || memcmp(data, "\xABKTX 11\xBB\r\n\x1A\n", 12) != 0 || !ktx_parse(data, size, &info, &a)) {
        LOG_ERROR("rendering", "decals: texture '%' is not KTX — decal textures must come through the texture cook", fa_cstr(path));
    } else {
        b32 srgb = 0;
        const u32 format = decal_linear_format(info.gl_internal_format, &srgb);
        // Until a first texture is accepted, this file's own size and format are the reference.
        // After that the stored common values, set in decal_make_texture, apply.
        const u32 side = d->texture_count ? d->common_size : info.width;
        const u32 mips = decal_full_mips(side);
        const u32 common_format = d->texture_count ? d->common_format : format;
        // The checks run in order: square and of the common side, then the full mip count, then
        // the common format, then room in the table. The first failure decides the logged reason.
        if (info.width != info.height || info.width != side) {
            LOG_ERROR("rendering",
                      "decals: texture '%' is %x% but the decals use %x% — decal textures are square and all one size (nothing is resized)",
                      fa_cstr(path), fa_u32(info.width), fa_u32(info.height), fa_u32(side), fa_u32(side));
        } else if (info.level_count != mips) {
            LOG_ERROR("rendering", "decals: texture '%' has % mips, a %-texel decal needs its full chain of %", fa_cstr(path),
                      fa_u32(info.level_count), fa_u32(side), fa_u32(mips));
        } else if (format != common_format) {
            LOG_ERROR("rendering", "decals: texture '%' is % but the decals use % — every decal texture is cooked TEX_FORMAT_BC7",
                      fa_cstr(path), fa_cstr(texture_format_name(info.gl_internal_format)), fa_cstr(texture_format_name(common_format)));
        } else if (d->texture_count == DECAL_MAX_TEXTURES) {
            LOG_ERROR("rendering", "decals: more than % distinct textures", fa_u32(DECAL_MAX_TEXTURES));
        } else {
            // out is written only on success.
            out->side = info.width;
            out->mips = info.level_count;
            out->format = format;
            out->srgb = srgb;
            ok = 1;
        }
    }
    temp_end(&scope);
    return ok;
}

// A new table entry from the asset's KTX payload; false (logged) when the file cannot be used.
static b32 decal_make_texture(DecalsGpu* d, u64 asset, DecalTexture* out) {
    // Finds the cooked record, fetches its KTX payload, validates it, then creates the GPU texture
    // from the encoded data with the file's sRGB flag.
    const char* path = decal_path(d, asset);
    const DecalTextureAsset* tex = (const DecalTextureAsset*)asset_get_blob(d->assets, asset);
    u32 size = 0;
    const void* data = tex ? asset_ref_data(d->assets, &tex->image, &size) : nullptr;
    if (!data || size == 0) {
        LOG_ERROR("rendering", "decals: texture '%' has no payload", fa_cstr(path));
        return 0;
    }
    DecalTextureFacts facts = {};
    if (!decal_texture_check(d, path, data, size, &facts)) return 0;
    GpuTextureDesc td = {};
    td.data = data;
    td.data_size = size;
    td.data_type = GPU_TEXTURE_DATA_ENCODED;
    td.srgb = facts.srgb;
    GpuTexture t = gpu_make_texture(&td);
    // A gen of 0 marks a failed creation.
    if (!t.gen) {
        LOG_ERROR("rendering", "decals: texture '%' could not be created", fa_cstr(path));
        return 0;
    }
    // The first texture actually created fixes the common size, mips and format that
    // decal_texture_check enforces on every later texture.
    if (d->texture_count == 0) {
        d->common_size = facts.side;
        d->common_mips = facts.mips;
        d->common_format = facts.format;
    }
    out->asset = asset;
    out->srgb = facts.srgb;
    out->texture = t;
    return 1;
}

u16 decal_register_texture(DecalsGpu* d, u64 asset, u32 slot) {
    if (!asset) return DECAL_NO_IMAGE;
    KX_ASSERTF(d->assets != nullptr,
               "assert triggered: decals: a decal declares a texture but the renderer was given no AssetSystem (RendererInitDesc.assets)");
    DecalTexture* e = nullptr;
    // Searches the table by asset handle, so each asset's GPU texture is made once and shared by
    // every decal and slot that names it.
    for (u32 i = 0; i < d->texture_count; ++i)
        if (d->textures[i].asset == asset) e = &d->textures[i];
    if (!e) {
        KX_ASSERTF(asset_is_ready(d->assets, asset),
                   "assert triggered: decals: texture '%' is not loaded yet — a decal's textures must be resident before "
                   "renderer_create_decal (wait for the asset)",
                   fa_cstr(decal_path(d, asset)));
        DecalTexture made;
        if (!decal_make_texture(d, asset, &made)) return DECAL_NO_IMAGE;
        // texture_count grows only here, after a successful creation. A failed texture leaves no
        // entry and is tried again on the next registration.
        e = &d->textures[d->texture_count++];
        *e = made;
    }
    // Slots 1 and 2 (normal, ORM) need linear data. An sRGB asset is refused for them even when it
    // is already in the table as someone's albedo.
    if (slot != 0 && e->srgb) {
        LOG_ERROR("rendering", "decals: texture '%' is sRGB but used as a normal or ORM map — cook it with is_srgb false",
                  fa_cstr(decal_path(d, asset)));
        return DECAL_NO_IMAGE;
    }
    // The image id is the bindless index. decal_pack splits it into 8 low and 5 high bits, giving
    // 13 bits (0..8191). 8191 is DECAL_NO_IMAGE, so real indices stop at 8190.
    const u32 index = gpu_get_bindless_index(e->texture);
    KX_ASSERTF(index <= 8190, "assert triggered: decals: texture '%' has srv index %, past a record's 13-bit image id",
               fa_cstr(decal_path(d, asset)), fa_u32(index));
    return (u16)index;
}

static void decal_register_all(DecalsGpu* d, DecalRecord* rec) {
    const u64 assets[3] = {rec->desc.albedo_texture, rec->desc.normal_texture, rec->desc.orm_texture};
    // Index i doubles as the slot role passed in: 0 albedo, 1 normal, 2 ORM.
    for (u32 i = 0; i < 3; ++i) rec->image[i] = decal_register_texture(d, assets[i], i);
}

DecalRecord* decal_record(DecalsGpu* d, u64 handle) {
    // The low 32 bits are the slot and the high 32 the generation. A zero handle, a slot never
    // issued, or a generation mismatch all give null.
    const u32 slot = (u32)handle, gen = (u32)(handle >> 32);
    if (!handle || slot >= d->slot_count || d->generations[slot] != gen) return nullptr;
    return &d->records[slot];
}

u64 decal_create(DecalsGpu* d, const RendererDecalDesc* desc) {
    KX_ASSERTF(d->live < d->max_decals, "assert triggered: decals: count exceeds max_decals (%)", fa_u32(d->max_decals));
    KX_ASSERTF(desc->layers != 0, "assert triggered: decals: create with empty layers — use DECAL_LAYERS_ALL");
    // Slots are issued in increasing order and the generation starts at 1, so a handle is never 0.
    // Slot 0 gives handle 1 << 32 = 4294967296.
    const u32 slot = d->slot_count++;
    d->live++;
    if (d->generations[slot] == 0) d->generations[slot] = 1;
    DecalRecord* rec = &d->records[slot];
    memset(rec, 0, sizeof *rec);
    rec->desc = *desc;
    // sequence increases with every creation. The sort uses it as the tie-break, so newer decals
    // come first among equal priority.
    rec->sequence = d->sequence++;
    rec->enabled = 1;
    decal_register_all(d, rec);
    return ((u64)d->generations[slot] << 32) | slot;
}

void decal_update(DecalsGpu* d, u64 handle, const RendererDecalDesc* desc) {
    DecalRecord* rec = decal_record(d, handle);
    if (!rec) return;
    KX_ASSERTF(desc->layers != 0, "assert triggered: decals: set with empty layers — use DECAL_LAYERS_ALL");
    // Stale handles were dropped above. Textures are re-registered only when an asset handle
    // changed, so moving or recolouring a decal does no texture lookups.
    const b32 textures_changed = rec->desc.albedo_texture != desc->albedo_texture || rec->desc.normal_texture != desc->normal_texture ||
                                 rec->desc.orm_texture != desc->orm_texture;
    rec->desc = *desc;
    if (textures_changed) decal_register_all(d, rec);
}

void decal_set_value(DecalsGpu* d, u64 handle, i32 value) {
    DecalRecord* rec = decal_record(d, handle);
    // The value becomes enabled. Zero hides the decal from decals_cull_sort_pack, and any nonzero
    // value shows it.
    if (rec) rec->enabled = (u32)value;
}

// Converts to an IEEE half by truncating the mantissa to 10 bits, with no rounding. Float
// exponents up to 112 (below 2^-14) flush to signed zero. Exponents from 143 up (2^16 and beyond,
// NaN included) become infinity. Example: 1.0f has exponent 127, giving 15 << 10 = 0x3C00.
u16 decal_half_truncate(f32 v) {
    u32 bits;
    memcpy(&bits, &v, 4);
    const u32 sign = (bits >> 16) & 0x8000u;
    const u32 exp = (bits >> 23) & 0xFFu;
    if (exp <= 112) return (u16)sign;
    if (exp >= 143) return (u16)(sign | 0x7C00u);
    return (u16)(sign | ((exp - 112) << 10) | ((bits >> 13) & 0x3FFu));
}

static u32 decal_unorm8(f32 c) {
    // Clamps to [0,1] and rounds to the nearest of 256 steps: 0.5 becomes floor(127.5 + 0.5) =
    // 128.
    c = fminf(fmaxf(c, 0.0f), 1.0f);
    return (u32)floorf(c * 255.0f + 0.5f);
}

void decal_pack(const DecalRecord* rec, DecalGpu* out) {
    const RendererDecalDesc* s = &rec->desc;
    // Each row is a rotated local axis divided by the half-extent, with the translation folded
    // into element 3. So row · (p,1) is p's offset along that axis in half-extents. Example:
    // identity rotation, size 2 on X, position x=5 gives row0 = (1,0,0,-5), and the point x=6
    // yields 1, on the face.
    const quat q = quat_normalize_or_zero(quat{s->rotation[0], s->rotation[1], s->rotation[2], s->rotation[3]});
    const v3 pos = {s->position[0], s->position[1], s->position[2]};
    const v3 axes[3] = {quat_rotate(q, v3{1, 0, 0}), quat_rotate(q, v3{0, 1, 0}), quat_rotate(q, v3{0, 0, 1})};
    for (u32 i = 0; i < 3; ++i) {
        f32 h = s->size[i] / 2.0f;
        // A zero size is clamped to a tiny half-extent so the division never hits zero.
        if (fabsf(h) < 0.000001f) h = 0.000001f;
        out->rows[i][0] = axes[i].x / h;
        out->rows[i][1] = axes[i].y / h;
        out->rows[i][2] = axes[i].z / h;
        out->rows[i][3] = -v3_dot(axes[i], pos) / h;
    }
    // Only the low 8 bits of each image id go here; the high 5 bits go into value_ids. Layers take
    // the top byte.
    out->ids_layers = (rec->image[0] & 0xFFu) | (u32)(rec->image[1] & 0xFFu) << 8 | (u32)(rec->image[2] & 0xFFu) << 16 |
                      (u32)s->layers << 24;
    // RGB is converted from sRGB to linear before quantising; alpha is quantised as given.
    out->color = decal_unorm8(renderer_srgb_to_linear(s->color[0])) | decal_unorm8(renderer_srgb_to_linear(s->color[1])) << 8 |
                 decal_unorm8(renderer_srgb_to_linear(s->color[2])) << 16 | decal_unorm8(s->color[3]) << 24;
    // Factors 0 and 1 span [0,8], so they are divided by 8 to fit a unorm8: 4.0 becomes 0.5, then
    // 128.
    out->factors = decal_unorm8(s->factors[0] / 8.0f) | decal_unorm8(s->factors[1] / 8.0f) << 8 | decal_unorm8(s->factors[2]) << 16 |
                   decal_unorm8(s->factors[3]) << 24;
    // The value is scaled by 1/1024 and stored as a truncated half in bits 0-15. Bits 16-30 hold
    // the three 5-bit high id parts, and bit 31 holds flag bit 0.
    out->value_ids = (u32)decal_half_truncate(s->value / 1024.0f) | (u32)((rec->image[0] >> 8) & 31u) << 16 |
                     (u32)((rec->image[1] >> 8) & 31u) << 21 | (u32)((rec->image[2] >> 8) & 31u) << 26 | (u32)(rec->flags & 1u) << 31;
}

u32 decals_cull_sort_pack(DecalsGpu* d, const f32 planes[6][4], DecalGpu* out) {
    const DecalRecord* records = d->records;
    u64* keys = d->sort_keys;
    u32* slots = d->sort_slots;
    const u32 count = d->slot_count;
    u32 n = 0;
    // Walks every issued slot and skips disabled records. Survivors are culled by bounding sphere
    // and insertion-sorted into keys and slots, so the final loop packs them in draw order.
    for (u32 slot = 0; slot < count; ++slot) {
        const DecalRecord* rec = &records[slot];
        if (!rec->enabled) continue;
        const RendererDecalDesc* s = &rec->desc;
        // The radius is half the box diagonal, which encloses the box under any rotation. Size
        // (2,2,1) gives 0.5·3 = 1.5.
        const f32 radius = 0.5f * sqrtf(s->size[0] * s->size[0] + s->size[1] * s->size[1] + s->size[2] * s->size[2]);
        b32 visible = 1;
        // A decal is dropped only when its centre lies more than one radius on the negative side
        // of some plane. Straddling decals stay.
        for (u32 p = 0; p < 6 && visible; ++p)
            if (planes[p][0] * s->position[0] + planes[p][1] * s->position[1] + planes[p][2] * s->position[2] + planes[p][3] < -radius)
                visible = 0;
        if (!visible) continue;
        // Insertion sort, stable: higher priority first, then the newest first.
        const u64 key = ((u64)(255u - s->priority) << 32) | (u64)(~rec->sequence);
        u32 i = n;
        // The strict > leaves equal keys in arrival order.
        while (i > 0 && keys[i - 1] > key) {
            keys[i] = keys[i - 1];
            slots[i] = slots[i - 1];
            --i;
        }
        keys[i] = key;
        slots[i] = slot;
        ++n;
    }
    for (u32 i = 0; i < n; ++i) decal_pack(&records[slots[i]], &out[i]);
    return n;
}

void decals_dispatch(DecalsGpu* d, const Camera* cam, u64 depth, DecalFrameBlock* out) {
    KX_ASSERTF(is_main_thread(), "assert triggered: decal dispatch: main thread only");
    // Counts and tile sizes are written before any early return. With no camera, no issued slots,
    // or nothing visible, the block still says zero visible decals.
    d->visible_count = d->visible_words = 0;
    out->tiles_x = d->tiles_x;
    out->tiles_y = d->tiles_y;
    out->visible_words = out->visible_count = 0;
    if (!cam || d->slot_count == 0) return;
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    // The packed records live in scratch only until copied into the stream buffer; the scope ends
    // before the flush.
    DecalGpu* packed = (DecalGpu*)arena_alloc(scratch, (u64)d->max_decals * sizeof(DecalGpu), 16, 0);
    const u32 n = decals_cull_sort_pack(d, cam->frustum.planes, packed);
    gpu_stream_buffer_write(&d->records_gpu, 0, packed, n);
    temp_end(&scope);
    gpu_stream_buffer_flush(&d->records_gpu);
    d->visible_count = n;
    d->visible_words = (n + 31) / 32;
    out->visible_count = n;
    out->visible_words = d->visible_words;
    if (n == 0) return;
    const b32 real_depth = depth != 0;
    // A depth handle packs the index in its low 32 bits and the generation in its high 32. A depth
    // of 0 binds the placeholder instead, and depth_given 0 tells the shader.
    const GpuTexture depth_tex = real_depth ? GpuTexture{(u32)depth, (u32)(depth >> 32)}
                                            : gpu_get_render_target_depth_texture(d->placeholder_depth);
    // Non-positive near or far planes fall back to 0.3 and 10000.
    const f32 cam_near = cam->near_plane > 0.0f ? cam->near_plane : 0.3f;
    const f32 cam_far = cam->far_plane > 0.0f ? cam->far_plane : 10000.0f;

    // The tile buffers get a barrier before the tile pass writes them. tile_meta gets another
    // after it, so the scatter pass reads the finished tile data.
    gpu_buffer_barrier(d->tile_meta, 2);
    gpu_buffer_barrier(d->tile_bitmask, 2);
    gpu_buffer_barrier(d->tile_counts, 2);
    // Field order must match the shader's 32-byte _Params block; the static_assert checks the
    // size.
    struct {
        u32 tiles_x, tiles_y, mask_words, width, height;
        f32 cam_near, cam_far;
        u32 depth_given;
    } tu = {d->tiles_x, d->tiles_y, d->mask_words, d->width, d->height, cam_near, cam_far, real_depth ? 1u : 0u};
    static_assert(sizeof tu == DECAL_TILES_UNIFORM_SIZE, "decal_tiles block is 32 bytes");
    gpu_apply_compute_pipeline(d->tiles_pipeline);
    gpu_apply_compute_uniforms(0, &tu, sizeof tu);
    GpuComputeBindings b0 = {};
    b0.uav_buffer_count = 3;
    b0.uav_buffers[0] = d->tile_meta;
    b0.uav_buffers[1] = d->tile_bitmask;
    b0.uav_buffers[2] = d->tile_counts;
    b0.texture_count = 1;
    b0.textures[0] = depth_tex;
    gpu_apply_compute_bindings(&b0);
    gpu_dispatch(d->tiles_x, d->tiles_y, 1);
    gpu_buffer_barrier(d->tile_meta, 1);

    // Three 4×4 matrices plus eight 4-byte scalars make 224 bytes. The block is zeroed, then
    // filled.
    struct {
        f32 view[16], view_proj[16], inv_view_proj[16];
        u32 tiles_x, tiles_y, visible_words, visible_count, width, height;
        f32 cam_near, cam_far;
    } su = {};
    static_assert(sizeof su == DECAL_SCATTER_UNIFORM_SIZE, "decal_scatter block is 224 bytes");
    memcpy(su.view, cam->view.m, 64);
    // view_proj is proj × view, and its inverse is passed alongside.
    const mat4 vp = mat4_mul(&cam->proj, &cam->view);
    memcpy(su.view_proj, vp.m, 64);
    const mat4 inv = mat4_inverse(&vp);
    memcpy(su.inv_view_proj, inv.m, 64);
    su.tiles_x = d->tiles_x;
    su.tiles_y = d->tiles_y;
    su.visible_words = d->visible_words;
    su.visible_count = n;
    su.width = d->width;
    su.height = d->height;
    su.cam_near = cam_near;
    su.cam_far = cam_far;
    gpu_apply_compute_pipeline(d->scatter_pipeline);
    gpu_apply_compute_uniforms(0, &su, sizeof su);
    GpuComputeBindings b1 = {};
    b1.srv_buffer_count = 2;
    b1.srv_buffers[0] = gpu_stream_buffer_handle(&d->records_gpu);
    b1.srv_buffers[1] = d->tile_meta;
    b1.uav_buffer_count = 2;
    b1.uav_buffers[0] = d->tile_bitmask;
    b1.uav_buffers[1] = d->tile_counts;
    gpu_apply_compute_bindings(&b1);
    // Example: 100 visible decals over 34 tile rows dispatch (100+63)/64 = 2 by 34 groups.
    gpu_dispatch((n + 63) / 64, d->tiles_y, 1);
    // These barriers follow the scatter writes to the bitmask and counts, which the feature
    // publishes as _DecalBitmask.
    gpu_buffer_barrier(d->tile_bitmask, 1);
    gpu_buffer_barrier(d->tile_counts, 1);
}

void decal_basis_from_normal(f32 out[4], const f32 normal[3], const f32 reference[3]) {
    // Builds a rotation whose local Z is the normal and whose X is perpendicular to both the
    // reference and the normal. It is returned as a quaternion x, y, z, w for
    // RendererDecalDesc.rotation.
    v3 n = v3_normalize_or_zero(v3{normal[0], normal[1], normal[2]});
    v3 r = {reference[0], reference[1], reference[2]};
    const f32 rl = v3_length(r);
    // A near-zero reference, or one nearly parallel to the normal (|cos| > 0.999), is replaced by
    // world Y, or by world Z when the normal itself is near Y. This keeps the cross product below
    // well defined.
    if (rl < 0.0001f || fabsf(v3_dot(n, v3_scale(r, 1.0f / rl))) > 0.999f) r = fabsf(n.y) > 0.9f ? v3{0, 0, 1} : v3{0, 1, 0};
    v3 x = v3_cross(r, n);
    const f32 xl = v3_length(x);
    // A near-zero cross product, as from a zero normal, gives a zero X axis instead of dividing by
    // zero.
    x = xl < 1.1920929e-7f ? v3{0, 0, 0} : v3_scale(x, 1.0f / xl);
    const v3 y = v3_cross(n, x);
    // Columns x, y, n; element (row, col).
    const f32 m00 = x.x, m10 = x.y, m20 = x.z, m01 = y.x, m11 = y.y, m21 = y.z, m02 = n.x, m12 = n.y, m22 = n.z;
    // Matrix-to-quaternion conversion: it uses the trace when non-negative, else the largest
    // diagonal element, keeping the square-root argument large. Example: n = Z and r = Y give x =
    // X, trace 3, s = 4, q = (0,0,0,1).
    const f32 trace = m00 + m11 + m22;
    f32 qx, qy, qz, qw;
    if (trace >= 0.0f) {
        f32 s = sqrtf(trace + 1.0f) * 2.0f;
        qw = 0.25f * s;
        qx = (m21 - m12) / s;
        qy = (m02 - m20) / s;
        qz = (m10 - m01) / s;
    } else if (m00 > m11 && m00 > m22) {
        f32 s = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
        qw = (m21 - m12) / s;
        qx = 0.25f * s;
        qy = (m01 + m10) / s;
        qz = (m02 + m20) / s;
    } else if (m11 > m22) {
        f32 s = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
        qw = (m02 - m20) / s;
        qx = (m01 + m10) / s;
        qy = 0.25f * s;
        qz = (m12 + m21) / s;
    } else {
        f32 s = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
        qw = (m10 - m01) / s;
        qx = (m02 + m20) / s;
        qy = (m12 + m21) / s;
        qz = 0.25f * s;
    }
    out[0] = qx;
    out[1] = qy;
    out[2] = qz;
    out[3] = qw;
}
