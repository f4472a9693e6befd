// Cooked effects ("VfxBlobAsset"): the reflected blob records of an effect and the reader that
// turns a loaded blob into the VfxDesc that vfx_effect_setup takes.
//
// The asset hooks (vfx_list_dependencies, vfx_finish) walk the same offsets: elements at 64 in the
// asset, 392 bytes each, the element's texture reference at 4 and its material reference at 368.
// Elements are only 4-byte aligned inside the blob, so their references are copied out before use.
//
// Rules for callers: vfx_desc_from_blob is pure apart from its log lines and the resolver it calls;
// any thread. The description it fills points into the blob for its name: keep the blob loaded as
// long as the effect lives.
#pragma once
#include "gameplay/vfx/vfx.h"
#include "lib/blob_asset.h"

typedef BlobAssetRef VfxBlobAssetRef __attribute__((aligned(4)));

// Limits on cooked elements, above which a blob is refused (the run-time description has none):
// they keep a bad file from asking the particle and trail systems for unbounded memory.
enum {
    VFX_BLOB_MAX_PARTICLES = 65536,  // an element's particle budget
    VFX_BLOB_MAX_TRAIL_POINTS = 4096,
    VFX_BLOB_MAX_BEAM_SLOTS = 64,
    VFX_BLOB_MAX_DECAL_SLOTS = 1024,
};

struct VfxElemBlob {
    u32 kind;
    VfxBlobAssetRef texture;  // a texture file
    f32 additive;
    BlobArray color;          // VfxColorStop; more than 8 count as 8
    f32 delay;
    f32 count;
    f32 rate;
    f32 life[2];
    f32 speed[2];
    f32 size[2];
    f32 size_max[2];
    b32 size_linked;
    f32 size_ease;
    f32 dir[3];
    f32 spread_deg[2];
    f32 gravity[3];
    f32 drag;
    f32 radius;
    f32 plane_right[3];
    f32 plane_up[3];
    f32 velocity_align;
    f32 spin[2];
    f32 rotation[2];
    f32 z_offset;
    u32 shape;
    u32 pool;
    f32 emissive;
    f32 velocity_stretch;
    f32 soft_fade;
    b32 collide;
    f32 restitution;
    f32 friction;
    u32 render;
    f32 ring_width;
    f32 lit;
    f32 damping;
    f32 vspeed[2];
    f32 height[2];
    f32 back;
    f32 scatter;
    b32 uniform_angle;
    u32 scale_mask;
    f32 light_color[3];
    f32 light_intensity;
    f32 light_radius;
    f32 light_life;
    f32 light_curve;
    f32 light_offset[3];
    f32 trail_width;
    f32 trail_width_scale[2];
    ColorF32 trail_color;
    f32 trail_life;
    f32 trail_fade;
    f32 trail_length;
    f32 trail_speed;
    f32 trail_min_distance;
    u32 trail_max_points;
    u32 trail_orientation;
    b32 trail_fade_over_age;
    VfxBlobAssetRef material;  // a particle material
};
static_assert(sizeof(VfxElemBlob) == 392 && alignof(VfxElemBlob) == 4, "VfxElemBlob is 392 bytes");
static_assert(offsetof(VfxElemBlob, texture) == 4 && offsetof(VfxElemBlob, color) == 32 &&
                  offsetof(VfxElemBlob, trail_color) == 320 && offsetof(VfxElemBlob, trail_fade_over_age) == 364 &&
                  offsetof(VfxElemBlob, material) == 368,
              "VfxElemBlob layout");

struct VfxBlobAsset {
    BlobAssetHeader header;
    StringBlob name;
    BlobArray elements;  // VfxElemBlob
};
static_assert(sizeof(VfxBlobAsset) == 80 && offsetof(VfxBlobAsset, name) == 56 && offsetof(VfxBlobAsset, elements) == 64,
              "VfxBlobAsset layout");
static_assert(sizeof(VfxColorStop) == 20, "VfxColorStop is 20 bytes");

REFLECT_DECLARE(VfxColorStop);
REFLECT_DECLARE(VfxElemBlob);
REFLECT_DECLARE(VfxBlobAsset);

// The block's type table, registered by the game beside its own.
const TypeDesc* const* vfx_types(u32* out_count);

// Turns an element's asset reference into the run-time handle: a GPU texture (what 0) or a
// particle material (what 1); 0 when it has none. Called only for non-empty references.
typedef u64 (*VfxBlobResolveFn)(void* user, const BlobAssetRef* ref, u32 what);

// Fills `out` from a loaded blob of `size` bytes (16-byte aligned). False with one log line
// ("vfx: ...") when the blob fails its structure check or an element is out of range: unknown kind,
// particle budget, trail points, beam or decal slots past the limits above, or a count, rate or
// life that is not a finite number. More than 32 elements keep the first 32 (warned); more than 8
// colour stops keep 8. Without a resolver textures and materials are none.
b32 vfx_desc_from_blob(const void* blob, u64 size, VfxDesc* out, VfxBlobResolveFn resolve, void* user);
