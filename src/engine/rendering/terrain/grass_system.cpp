/*
 * Keeps grass fields in a slot table with a generation per slot, and each frame picks every
 * field's visible tiles from rings of square tiles that follow the camera. A field's rings are
 * built at creation: each ring is an even-sided grid of tile offsets around an anchor cell, plus a
 * positions array rebuilt only when the camera crosses into another cell. For each field that has
 * kinds, grass_system_prepare runs the selection, the per-kind tile builds and the material
 * updates, then stores the frustum and sets the prepared flag. Destroying a field releases its
 * kinds' materials, frees everything it owns and advances its slot's generation.
 */
#include "engine/rendering/terrain/grass_system.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "lib/log.h"

// Quality levels 0 to 3 index these tables. Level 2 equals the defaults set at creation; level 0
// keeps 35% of the density and half the view distance.
static const f32 GRASS_DENSITY_SCALES[4] = {0.35f, 0.6f, 1.0f, 1.25f};
static const f32 GRASS_DISTANCE_SCALES[4] = {0.5f, 0.75f, 1.0f, 1.25f};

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

// 255 reads as 1 in every channel, so this texture gives full density wherever it is sampled.
GpuTexture grass_make_default_density(void) { return grass_texture_1x1(255); }

GrassSystem* grass_system_create(Allocator* allocator, const GrassSystemDesc* desc) {
    // A null desc gives all defaults; a zero field capacity or tile limit takes the header's
    // default.
    GrassSystemDesc d = desc ? *desc : GrassSystemDesc{};
    if (d.field_capacity == 0) d.field_capacity = GRASS_DEFAULT_FIELD_CAPACITY;
    if (d.max_visible_tiles_per_frame == 0) d.max_visible_tiles_per_frame = GRASS_DEFAULT_MAX_VISIBLE_TILES;
    // Later allocations and frees in this file go through the copy of the allocator stored in the
    // system.
    GrassSystem* s = (GrassSystem*)allocator_alloc(allocator, sizeof(GrassSystem), 16, 1);
    s->allocator = *allocator;
    s->field_capacity = d.field_capacity;
    s->fields = (GrassField**)allocator_alloc(&s->allocator, (u64)d.field_capacity * sizeof(GrassField*), 16, 1);
    s->field_generations = (u32*)allocator_alloc(&s->allocator, (u64)d.field_capacity * sizeof(u32), 16, 1);
    s->max_visible_tiles_per_frame = d.max_visible_tiles_per_frame;
    s->density_scale = 1.0f;
    s->distance_scale = 1.0f;
    // Fields without a height map use this texture with height_scale 0 (see
    // grass_field_height_source).
    if (gpu_device()) s->default_height = grass_texture_1x1(0);  // none in a headless run
    return s;
}

u32 grass_field_create(GrassSystem* s, const GrassFieldDesc* desc) {
    KX_ASSERTF(desc != nullptr, "assert triggered: GrassFieldDesc required");
    GrassFieldDesc d = *desc;
    // Zero rings means one ring. Tile sizes and outer radii that are not positive, NaN included,
    // fall back to 7 and 100 before the outer > inner check.
    if (d.ring_count == 0) d.ring_count = 1;
    KX_ASSERTF(d.ring_count <= GRASS_MAX_RINGS, "assert triggered: too many rings");
    for (u32 i = 0; i < d.ring_count; ++i) {
        GrassRingDesc* r = &d.rings[i];
        if (!(r->tile_size > 0.0f)) r->tile_size = 7.0f;
        if (!(r->outer_radius > 0.0f)) r->outer_radius = 100.0f;
        KX_ASSERTF(r->outer_radius > r->inner_radius, "assert triggered: ring outer > inner required");
    }
    // An empty or inverted y range becomes 4 units tall. Unset bounds (max.x not above min.x)
    // become a 20000-unit square at y = 0.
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
        // side is the number of tiles across the outer diameter, rounded up to even so the grid is
        // symmetric about the anchor and its count is a multiple of four. For outer 100 and tile
        // 7: ceil(28.57) = 29, made 30, giving 900 tiles.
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
                // Offsets run from -half to half - 1 tiles. For side 30, column 0 is at -15 tiles
                // and column 29 at +14; the tile in column 15 starts at the anchor point.
                r->offsets[k * 2 + 0] = (f32)((i32)col - half) * r->tile_size;
                r->offsets[k * 2 + 1] = (f32)((i32)row - half) * r->tile_size;
            }
        }
        total += r->tile_count;
    }
    // The visible list can hold every tile of every ring, which also bounds the appends.
    f->visible_capacity = total;
    f->visible = (GrassVisibleTile*)allocator_alloc(&s->allocator, (u64)total * sizeof(GrassVisibleTile), 16, 1);

    // The lowest freed slot is reused first; only when none is free does the table grow.
    u32 slot = s->field_count;
    for (u32 i = 0; i < s->field_count; ++i) {
        if (!s->fields[i]) {
            slot = i;
            break;
        }
    }
    // Growth doubles the capacity until it exceeds the field count; new slots start empty with
    // generation 0.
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
    // The field takes the slot's current generation, which grass_field_destroy advanced when the
    // slot was last freed.
    f->generation = s->field_generations[slot];
    return slot;
}

void grass_field_destroy(GrassSystem* s, u32 index) {
    KX_ASSERTF(index < s->field_count, "assert triggered: field index out of range");
    GrassField* f = s->fields[index];
    if (!f) return;
    // Materials are released only once grass_system_prepare has stored a renderer. Each kind's
    // handle is zeroed before grass_mesh_kinds_free runs.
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
    // Advancing the generation makes a pending albedo load, or any other reference carrying the
    // old value, mismatch even after the slot is reused.
    ++s->field_generations[index];
}

GrassField* grass_field_get(GrassSystem* s, u32 index) {
    KX_ASSERTF(index < s->field_count, "assert triggered: field index out of range");
    KX_ASSERTF(s->fields[index] != nullptr, "assert triggered: field slot is empty");
    return s->fields[index];
}

void grass_field_keep_texture(GrassSystem* s, u32 index, GpuTexture texture) {
    GrassField* f = grass_field_get(s, index);
    // The owned list grows by exactly one entry per call; every texture in it is destroyed with
    // the field.
    const u64 bytes = (u64)(f->owned_texture_count + 1) * sizeof(GpuTexture);
    f->owned_textures = (GpuTexture*)(f->owned_textures ? allocator_realloc(&s->allocator, f->owned_textures, bytes, 0)
                                                        : allocator_alloc(&s->allocator, bytes, 16, 0));
    f->owned_textures[f->owned_texture_count++] = texture;
}

GrassHeightSource grass_field_height_source(GrassSystem* s, u32 index) {
    const GrassField* f = grass_field_get(s, index);
    const GrassFieldDesc* d = &f->desc;
    // A height map handle with generation 0 counts as none. The default texture is then returned
    // with height_scale 0, so the height is just bounds_min.y.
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

// For each plane, the tile box's corner furthest along the normal is tested. The tile is rejected
// only when even that corner is behind the plane, so boxes straddling a plane are kept.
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

// Appends one surviving tile: every one is counted, and the list keeps the first `keep` of them
// (ring, then tile order).
static inline void grass_select_append(GrassField* f, u32* selected, u32 keep, f32 x, f32 z, f32 size, f32 d2) {
    ++*selected;
    if (f->visible_count < keep) f->visible[f->visible_count++] = GrassVisibleTile{x, z, size, d2};
}

// Selects the field's visible tiles. With `follow`, each ring first follows the camera (its anchor
// cell, and its positions when the cell changed); the new positions are written in the same pass
// that tests them, so they are not read back.
static void grass_field_select(GrassSystem* s, GrassField* f, v3 camera_pos, const f32 planes[6][4], b32 follow) {
    f->visible_count = 0;
    u32 selected = 0;
    const u32 limit = s->max_visible_tiles_per_frame;
    // keep is the smaller of the field's capacity and the per-frame limit; selected keeps counting
    // past it for the warning.
    const u32 keep = f->visible_capacity < limit ? f->visible_capacity : limit;
    const f32 min_y = f->desc.cull_min_y, max_y = f->desc.cull_max_y;
    // The planes' coefficients, read once per field.
    f32 pa[6], pc[6], pd[6], base[6];
    // pd holds -d and base holds the y term of the furthest box corner. Each tile test is then
    // pa·(x+ox) + base + pc·(z+oz) < pd, the comparison of grass_tile_in_frustum rearranged.
    for (u32 p = 0; p < 6; ++p) {
        const f32 b = planes[p][1];
        pa[p] = planes[p][0];
        pc[p] = planes[p][2];
        pd[p] = -planes[p][3];
        base[p] = b * (b > 0.0f ? max_y : min_y);
    }
    for (u32 ri = 0; ri < f->ring_count; ++ri) {
        GrassRing* r = &f->rings[ri];
        // h is half the tile's diagonal, so each tile is treated as the circle around its centre.
        // A tile is kept when that circle reaches past inner and starts inside outer.
        const f32 size = r->tile_size, h = size * 0.7071f, half = size * 0.5f;
        b32 moved = 0;
        f32 bx = 0.0f, bz = 0.0f;
        if (follow) {
            // The anchor is the grid point nearest the camera. Camera x 10.6 with size 7 gives
            // floor(1.51 + 0.5) = 2, an anchor at 14.
            const i32 ax = (i32)floorf(camera_pos.x / size + 0.5f);
            const i32 az = (i32)floorf(camera_pos.z / size + 0.5f);
            // A ring not yet valid counts as moved, so its positions get filled. Without follow,
            // the anchor and positions stay as they were last placed.
            if (!r->valid || ax != r->anchor_x || az != r->anchor_z) {
                moved = 1;
                bx = (f32)ax * size;
                bz = (f32)az * size;
                r->anchor_x = ax;
                r->anchor_z = az;
                r->valid = 1;
            }
        }
        const f32 inner = r->inner_radius, outer = r->outer_radius;
        // Per plane, the box corner furthest along its normal does not depend on the tile: keep
        // its offset from the tile corner (grass_tile_in_frustum).
        f32 ox[6], oz[6];
        for (u32 p = 0; p < 6; ++p) {
            ox[p] = pa[p] > 0.0f ? size : 0.0f;
            oz[p] = pc[p] > 0.0f ? size : 0.0f;
        }
        // Four tiles at a time (SSE2), with the float operations of the one-tile rules (the tail
        // loop below) in the same order, so both select exactly the same tiles. A ring's grid is a
        // multiple of four tiles (tiles_per_side is even); the tail serves any other count.
        f32* pos = r->positions;
        const f32* offsets = r->offsets;
        const __m128 v_base = _mm_setr_ps(bx, bz, bx, bz);
        const __m128 v_half = _mm_set1_ps(half), v_h = _mm_set1_ps(h);
        const __m128 v_cx = _mm_set1_ps(camera_pos.x), v_cz = _mm_set1_ps(camera_pos.z);
        const __m128 v_inner = _mm_set1_ps(inner), v_outer = _mm_set1_ps(outer);
        const u32 count4 = r->tile_count & ~3u;
        for (u32 t = 0; t < count4; t += 4) {
            __m128 lo, hi;
            if (moved) {
                lo = _mm_add_ps(v_base, _mm_loadu_ps(offsets + t * 2));
                hi = _mm_add_ps(v_base, _mm_loadu_ps(offsets + t * 2 + 4));
                _mm_storeu_ps(pos + t * 2, lo);
                _mm_storeu_ps(pos + t * 2 + 4, hi);
            } else {
                lo = _mm_loadu_ps(pos + t * 2);
                hi = _mm_loadu_ps(pos + t * 2 + 4);
            }
            // Each load holds two tiles' (x, z) pairs; the shuffles split four tiles into one x
            // vector and one z vector.
            const __m128 x = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 z = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 dx = _mm_sub_ps(_mm_add_ps(x, v_half), v_cx), dz = _mm_sub_ps(_mm_add_ps(z, v_half), v_cz);
            const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dz, dz));
            const __m128 d = _mm_sqrt_ps(d2);
            // Lanes of out are all ones for tiles outside the ring band. The ring test runs first
            // because it needs no planes.
            __m128 out = _mm_or_ps(_mm_cmplt_ps(_mm_add_ps(d, v_h), v_inner), _mm_cmpge_ps(_mm_sub_ps(d, v_h), v_outer));
            // Neighbouring tiles mostly share their fate: stop as soon as all four are out.
            u32 in = (u32)_mm_movemask_ps(out) ^ 0xFu;
            // in has one bit per lane still inside, and the plane loop ends as soon as it is zero.
            for (u32 p = 0; p < 6 && in; ++p) {
                const __m128 px = _mm_mul_ps(_mm_set1_ps(pa[p]), _mm_add_ps(x, _mm_set1_ps(ox[p])));
                const __m128 pz = _mm_mul_ps(_mm_set1_ps(pc[p]), _mm_add_ps(z, _mm_set1_ps(oz[p])));
                out = _mm_or_ps(out, _mm_cmplt_ps(_mm_add_ps(_mm_add_ps(px, _mm_set1_ps(base[p])), pz), _mm_set1_ps(pd[p])));
                in = (u32)_mm_movemask_ps(out) ^ 0xFu;
            }
            if (!in) continue;
            f32 d2s[4];
            _mm_storeu_ps(d2s, d2);
            // Surviving lanes are appended lowest first, so the order matches the scalar tail.
            for (; in; in &= in - 1) {
                const u32 lane = (u32)__builtin_ctz(in);
                grass_select_append(f, &selected, keep, pos[(t + lane) * 2], pos[(t + lane) * 2 + 1], size, d2s[lane]);
            }
        }
        for (u32 t = count4; t < r->tile_count; ++t) {
            if (moved) {
                pos[t * 2 + 0] = bx + offsets[t * 2 + 0];
                pos[t * 2 + 1] = bz + offsets[t * 2 + 1];
            }
            const f32 x = pos[t * 2 + 0], z = pos[t * 2 + 1];
            const f32 dx = x + half - camera_pos.x, dz = z + half - camera_pos.z;
            const f32 d2 = dx * dx + dz * dz, d = sqrtf(d2);
            if (d + h < inner || d - h >= outer) continue;
            b32 inside = 1;
            for (u32 p = 0; p < 6 && inside; ++p) inside = !(pa[p] * (x + ox[p]) + base[p] + pc[p] * (z + oz[p]) < pd[p]);
            if (inside) grass_select_append(f, &selected, keep, x, z, size, d2);
        }
    }
    // Warns once per field, the first time its selection exceeds the limit; the flag is not
    // cleared in this file.
    if (selected > limit && !f->overflow_warned) {
        LOG_WARN("rendering", "grass_system_prepare: a field selected % tiles, more than max_visible_tiles_per_frame %; the first % are kept",
                 fa_u32(selected), fa_u32(limit), fa_u32(limit));
        f->overflow_warned = 1;
    }
}

void grass_field_select_tiles(GrassSystem* s, GrassField* f, v3 camera_pos, const f32 planes[6][4]) {
    // Selection without follow: anchors do not move, and the ring positions are tested as last
    // placed.
    grass_field_select(s, f, camera_pos, planes, 0);
}

void grass_system_prepare(GrassSystem* s, RendererState* renderer, const Camera* camera) {
    // The renderer is stored for the material releases in grass_field_destroy.
    s->renderer = renderer;
    for (u32 i = 0; i < s->field_count; ++i) {
        GrassField* f = s->fields[i];
        // Fields without kinds skip selection, so their rings do not follow the camera until a
        // kind is added.
        if (!f || f->mesh_kind_count == 0) continue;
        grass_field_select(s, f, camera->pos, camera->frustum.planes, 1);
        // Tiles are selected first because grass_kind_build_tiles reads the visible list this
        // frame's selection just wrote.
        grass_kind_build_tiles(s, i);
        if (renderer)
            for (u32 k = 0; k < f->mesh_kind_count; ++k) grass_kind_update_material(s, i, k, renderer);
    }
    // Stored after all fields, so the frustum and the prepared flag both describe this frame's
    // camera for the steps that run after prepare.
    memcpy(s->frustum, camera->frustum.planes, sizeof s->frustum);
    s->prepared = 1;
}
