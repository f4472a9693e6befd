/*
 * Keeps grass fields in a slot array whose generation counters change when a slot is destroyed.
 * Each field has rings of square tile grids centred on the camera. Each frame,
 * grass_system_prepare snaps each ring's grid to the camera, selects tiles inside a ring's
 * distance band and the frustum, and hands them to the per-kind tile builders and material
 * updates. Prepare also records the renderer that field destruction later uses to release
 * materials. Quality levels scale density and distance through two lookup tables.
 */
#include "engine/rendering/grass_system.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/grass_mesh.h"
#include "engine/rendering/renderer_materials.h"
#include "lib/log.h"

// Both tables are indexed by quality level 0 to 3; level 2 leaves both at 1.0.
static const f32 GRASS_DENSITY_SCALES[4] = {0.35f, 0.6f, 1.0f, 1.25f};
static const f32 GRASS_DISTANCE_SCALES[4] = {0.5f, 0.75f, 1.0f, 1.25f};

// This builds a single RGBA8 texel with all four channels set to value. It serves as full density
// (255) and as flat height (0).
static GpuTexture grass_texture_1x1(u8 value) {
    const u8 texel[4] = {value, value, value, value};
    GpuTextureDesc d = {};
    d.data = texel;
    d.data_size = 4;
    d.data_type = GPU_TEXTURE_DATA_RGBA8_LINEAR;
    d.width = 1;
    d.height = 1;
    return gpu_make_texture(&d);
}

GpuTexture grass_make_default_density(void) { return grass_texture_1x1(255); }

GrassSystem* grass_system_create(Allocator* allocator, const GrassSystemDesc* desc) {
    // A null description, or zero fields in it, fall back to the defaults.
    GrassSystemDesc d = desc ? *desc : GrassSystemDesc{};
    if (d.field_capacity == 0) d.field_capacity = GRASS_DEFAULT_FIELD_CAPACITY;
    if (d.max_visible_tiles_per_frame == 0) d.max_visible_tiles_per_frame = GRASS_DEFAULT_MAX_VISIBLE_TILES;
    GrassSystem* s = (GrassSystem*)allocator_alloc(allocator, sizeof(GrassSystem), 16, 1);
    // The allocator is copied into the system, and every later allocation and free goes through
    // that copy.
    s->allocator = *allocator;
    s->field_capacity = d.field_capacity;
    s->fields = (GrassField**)allocator_alloc(&s->allocator, (u64)d.field_capacity * sizeof(GrassField*), 16, 1);
    s->field_generations = (u32*)allocator_alloc(&s->allocator, (u64)d.field_capacity * sizeof(u32), 16, 1);
    s->max_visible_tiles_per_frame = d.max_visible_tiles_per_frame;
    s->density_scale = 1.0f;
    s->distance_scale = 1.0f;
    s->default_height = grass_texture_1x1(0);
    return s;
}

u32 grass_field_create(GrassSystem* s, const GrassFieldDesc* desc) {
    KX_ASSERTF(desc != nullptr, "assert triggered: GrassFieldDesc required");
    GrassFieldDesc d = *desc;
    // The !(x > 0) tests also replace NaN. A tile size or outer radius that is not positive
    // becomes 7 or 100.
    if (d.ring_count == 0) d.ring_count = 1;
    KX_ASSERTF(d.ring_count <= GRASS_MAX_RINGS, "assert triggered: too many rings");
    for (u32 i = 0; i < d.ring_count; ++i) {
        GrassRingDesc* r = &d.rings[i];
        if (!(r->tile_size > 0.0f)) r->tile_size = 7.0f;
        if (!(r->outer_radius > 0.0f)) r->outer_radius = 100.0f;
        KX_ASSERTF(r->outer_radius > r->inner_radius, "assert triggered: ring outer > inner required");
    }
    // An empty or inverted cull height range becomes 4 units above cull_min_y, and empty bounds
    // become ±10000 in x and z.
    if (!(d.cull_max_y > d.cull_min_y)) d.cull_max_y = d.cull_min_y + 4.0f;
    if (!(d.bounds_max.x > d.bounds_min.x)) {
        d.bounds_min = v3{-10000.0f, 0.0f, -10000.0f};
        d.bounds_max = v3{10000.0f, 0.0f, 10000.0f};
    }

    GrassField* f = (GrassField*)allocator_alloc(&s->allocator, sizeof(GrassField), 16, 1);
    f->desc = d;
    f->ring_count = d.ring_count;
    u32 total = 0;
    for (u32 i = 0; i < d.ring_count; ++i) {
        GrassRing* r = &f->rings[i];
        r->tile_size = d.rings[i].tile_size;
        r->inner_radius = d.rings[i].inner_radius;
        r->outer_radius = d.rings[i].outer_radius;
        // For example, outer radius 100 with tile size 7 gives ceil(28.57) = 29, rounded up to the
        // even 30. That is 900 tiles, with offsets from -15 to +14 tiles around the anchor.
        u32 side = (u32)ceilf(2.0f * r->outer_radius / r->tile_size);
        if (side & 1) ++side;
        r->tiles_per_side = side;
        r->tile_count = side * side;
        r->offsets = (f32*)allocator_alloc(&s->allocator, (u64)r->tile_count * 2 * sizeof(f32), 16, 1);
        r->positions = (f32*)allocator_alloc(&s->allocator, (u64)r->tile_count * 2 * sizeof(f32), 16, 1);
        const i32 half = (i32)(side / 2);
        for (u32 row = 0; row < side; ++row) {
            for (u32 col = 0; col < side; ++col) {
                const u32 k = col + row * side;
                r->offsets[k * 2 + 0] = (f32)((i32)col - half) * r->tile_size;
                r->offsets[k * 2 + 1] = (f32)((i32)row - half) * r->tile_size;
            }
        }
        total += r->tile_count;
    }
    // The visible list can hold every tile of every ring, so selection never runs out of room
    // before the per-frame limit.
    f->visible_capacity = total;
    f->visible = (GrassVisibleTile*)allocator_alloc(&s->allocator, (u64)total * sizeof(GrassVisibleTile), 16, 1);

    // The first empty slot is reused; otherwise the field is appended, and the arrays double from
    // at least 8 when full.
    u32 slot = s->field_count;
    for (u32 i = 0; i < s->field_count; ++i) {
        if (!s->fields[i]) {
            slot = i;
            break;
        }
    }
    if (slot == s->field_count) {
        if (s->field_count == s->field_capacity) {
            u32 cap = s->field_capacity ? s->field_capacity : 8;
            while (cap <= s->field_count) cap *= 2;
            s->fields = (GrassField**)allocator_realloc(&s->allocator, s->fields, (u64)cap * sizeof(GrassField*), 1);
            s->field_generations = (u32*)allocator_realloc(&s->allocator, s->field_generations, (u64)cap * sizeof(u32), 1);
            for (u32 i = s->field_capacity; i < cap; ++i) {
                s->fields[i] = nullptr;
                s->field_generations[i] = 0;
            }
            s->field_capacity = cap;
        }
        ++s->field_count;
    }
    s->fields[slot] = f;
    // The slot's counter is bumped on destroy, so a kept (slot, generation) pair no longer matches
    // after the slot is reused.
    f->generation = s->field_generations[slot];
    return slot;
}

// Materials are released only if a prepare call has recorded a renderer. field_count never
// shrinks, so the empty slot stays for reuse.
void grass_field_destroy(GrassSystem* s, u32 index) {
    KX_ASSERTF(index < s->field_count, "assert triggered: field index out of range");
    GrassField* f = s->fields[index];
    if (!f) return;
    if (s->renderer) {
        for (u32 k = 0; k < f->mesh_kind_count; ++k) {
            GrassMeshKind* kind = &f->mesh_kinds[k];
            if (kind->material) renderer_release_material(s->renderer, kind->material);
            kind->material = 0;
        }
    }
    grass_mesh_kinds_free(s, f);
    for (u32 i = 0; i < f->owned_texture_count; ++i)
        if (f->owned_textures[i].gen) gpu_destroy_texture(f->owned_textures[i]);
    if (f->owned_textures) allocator_free(&s->allocator, f->owned_textures);
    for (u32 i = 0; i < f->ring_count; ++i) {
        allocator_free(&s->allocator, f->rings[i].offsets);
        allocator_free(&s->allocator, f->rings[i].positions);
    }
    allocator_free(&s->allocator, f->visible);
    allocator_free(&s->allocator, f);
    s->fields[index] = nullptr;
    ++s->field_generations[index];
}

GrassField* grass_field_get(GrassSystem* s, u32 index) {
    KX_ASSERTF(index < s->field_count, "assert triggered: field index out of range");
    KX_ASSERTF(s->fields[index] != nullptr, "assert triggered: field slot is empty");
    return s->fields[index];
}

// The array grows by one entry per call; these textures are destroyed with the field.
void grass_field_keep_texture(GrassSystem* s, u32 index, GpuTexture texture) {
    GrassField* f = grass_field_get(s, index);
    const u64 bytes = (u64)(f->owned_texture_count + 1) * sizeof(GpuTexture);
    f->owned_textures = (GpuTexture*)(f->owned_textures ? allocator_realloc(&s->allocator, f->owned_textures, bytes, 0)
                                                        : allocator_alloc(&s->allocator, bytes, 16, 0));
    f->owned_textures[f->owned_texture_count++] = texture;
}

// Without a heightmap (gen 0), the flat default texture and a scale of 0 make every height equal
// bounds_min.y.
GrassHeightSource grass_field_height_source(GrassSystem* s, u32 index) {
    const GrassField* f = grass_field_get(s, index);
    const GrassFieldDesc* d = &f->desc;
    const b32 has_map = d->heightmap.gen != 0;
    GrassHeightSource h = {};
    h.heightmap = has_map ? d->heightmap : s->default_height;
    h.origin = v2{d->bounds_min.x, d->bounds_min.z};
    h.size = v2{d->bounds_max.x - d->bounds_min.x, d->bounds_max.z - d->bounds_min.z};
    h.height_scale = has_map ? d->height_scale : 0.0f;
    h.height_base = d->bounds_min.y;
    return h;
}

void grass_system_set_quality(GrassSystem* s, u32 level) {
    KX_ASSERTF(level <= 3, "assert triggered: grass quality: level out of range");
    s->density_scale = GRASS_DENSITY_SCALES[level];
    s->distance_scale = GRASS_DISTANCE_SCALES[level];
}

GrassQualityScales grass_system_quality_scales(const GrassSystem* s) { return {s->density_scale, s->distance_scale}; }

// For each plane, only the box corner furthest along the normal is tested; if even that corner is
// behind the plane, the whole tile column from min_y to max_y is outside.
b32 grass_tile_in_frustum(f32 x, f32 z, f32 tile_size, f32 min_y, f32 max_y, const f32 planes[6][4]) {
    for (u32 i = 0; i < 6; ++i) {
        const f32 a = planes[i][0], b = planes[i][1], c = planes[i][2], d = planes[i][3];
        const f32 px = a > 0.0f ? x + tile_size : x;
        const f32 py = b > 0.0f ? max_y : min_y;
        const f32 pz = c > 0.0f ? z + tile_size : z;
        if (a * px + b * py + c * pz < -d) return 0;
    }
    return 1;
}

void grass_field_select_tiles(GrassSystem* s, GrassField* f, v3 camera_pos, const f32 planes[6][4]) {
    f->visible_count = 0;
    u32 selected = 0;
    const u32 limit = s->max_visible_tiles_per_frame;
    const f32 min_y = f->desc.cull_min_y, max_y = f->desc.cull_max_y;
    for (u32 ri = 0; ri < f->ring_count; ++ri) {
        const GrassRing* r = &f->rings[ri];
        // h is about half the tile diagonal (7 gives 4.95), so a tile counts when its bounding
        // circle touches the ring band.
        const f32 size = r->tile_size, h = size * 0.7071f;
        // Per plane, the box corner furthest along its normal does not depend on the tile: keep
        // its offset from the tile corner and the plane's constant part (grass_tile_in_frustum).
        f32 ox[6], oz[6], base[6];
        for (u32 p = 0; p < 6; ++p) {
            const f32 a = planes[p][0], b = planes[p][1], c = planes[p][2];
            ox[p] = a > 0.0f ? size : 0.0f;
            oz[p] = c > 0.0f ? size : 0.0f;
            base[p] = b * (b > 0.0f ? max_y : min_y);
        }
        for (u32 t = 0; t < r->tile_count; ++t) {
            const f32 x = r->positions[t * 2 + 0], z = r->positions[t * 2 + 1];
            const f32 dx = x + size * 0.5f - camera_pos.x, dz = z + size * 0.5f - camera_pos.z;
            const f32 d2 = dx * dx + dz * dz, d = sqrtf(d2);
            if (d + h < r->inner_radius || d - h >= r->outer_radius) continue;
            b32 inside = 1;
            for (u32 p = 0; p < 6; ++p) {
                const f32* pl = planes[p];
                // This is the same corner test as grass_tile_in_frustum, using the per-plane parts
                // computed above.
                if (pl[0] * (x + ox[p]) + base[p] + pl[2] * (z + oz[p]) < -pl[3]) {
                    inside = 0;
                    break;
                }
            }
            if (!inside) continue;
            // selected counts every passing tile, even past the limit, so the warning can report
            // the true total.
            ++selected;
            // The per-frame limit keeps the first tiles (ring, then tile order).
            if (f->visible_count < f->visible_capacity && f->visible_count < limit)
                f->visible[f->visible_count++] = GrassVisibleTile{x, z, size, d2};
        }
    }
    // The warning is logged at most once per field.
    if (selected > limit && !f->overflow_warned) {
        LOG_WARN("rendering", "grass_system_prepare: a field selected % tiles, more than max_visible_tiles_per_frame %; the first % are kept",
                 fa_u32(selected), fa_u32(limit), fa_u32(limit));
        f->overflow_warned = 1;
    }
}

// The anchor is the camera rounded to the nearest tile multiple: tile 7 and x 10 give floor(1.93)
// = 1, so bx is 7. Positions are rebuilt only on the first call or when the anchor moves.
static void grass_ring_follow(GrassRing* r, v3 camera_pos) {
    const i32 ax = (i32)floorf(camera_pos.x / r->tile_size + 0.5f);
    const i32 az = (i32)floorf(camera_pos.z / r->tile_size + 0.5f);
    if (r->valid && ax == r->anchor_x && az == r->anchor_z) return;
    const f32 bx = (f32)ax * r->tile_size, bz = (f32)az * r->tile_size;
    for (u32 t = 0; t < r->tile_count; ++t) {
        r->positions[t * 2 + 0] = bx + r->offsets[t * 2 + 0];
        r->positions[t * 2 + 1] = bz + r->offsets[t * 2 + 1];
    }
    r->anchor_x = ax;
    r->anchor_z = az;
    r->valid = 1;
}

// Empty slots and fields without mesh kinds are skipped entirely, including ring following and
// selection.
void grass_system_prepare(GrassSystem* s, RendererState* renderer, const Camera* camera) {
    s->renderer = renderer;
    for (u32 i = 0; i < s->field_count; ++i) {
        GrassField* f = s->fields[i];
        if (!f || f->mesh_kind_count == 0) continue;
        for (u32 r = 0; r < f->ring_count; ++r) grass_ring_follow(&f->rings[r], camera->pos);
        grass_field_select_tiles(s, f, camera->pos, camera->frustum.planes);
        grass_kind_build_tiles(s, i);
        if (renderer)
            for (u32 k = 0; k < f->mesh_kind_count; ++k) grass_kind_update_material(s, i, k, renderer);
    }
    memcpy(s->frustum, camera->frustum.planes, sizeof s->frustum);
    s->prepared = 1;
}
