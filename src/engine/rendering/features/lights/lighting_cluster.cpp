// Clustered local lights (see lighting_cluster.h).
#include "engine/rendering/features/lights/lighting_cluster.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/log.h"
#include "lib/memory.h"

// Builds the GPU record from the description and zeroes it first. A point light therefore keeps a
// zero spot axis and bias. Colour goes from sRGB to linear; position, radius and intensity are
// copied unchanged.
void local_light_validate(const RendererLocalLightDesc* d, LocalLightGpu* out) {
    memset(out, 0, sizeof *out);
    memcpy(out->position, d->position, sizeof out->position);
    out->radius = d->radius;
    out->intensity = d->intensity;
    for (u32 i = 0; i < 3; ++i) out->color[i] = renderer_srgb_to_linear(d->color[i]);
    // A radius that is not positive, including NaN, is only logged; the record keeps the value.
    if (!(d->radius > 0.0f))
        LOG_ERROR("features", "renderer local light: radius % must be > 0; the light is not drawn", fa_f32(d->radius));
    // Zero cone_outer marks a point light, as do the two error paths below: each returns before
    // the spot fields are set.
    if (d->cone_outer == 0.0f) return;
    if (!(d->cone_outer > 0.0f)) {
        LOG_ERROR("features", "renderer local light: cone_outer % must be > 0 (0 = a point light); drawn as a point", fa_f32(d->cone_outer));
        return;
    }
    const v3 dir = {d->direction[0], d->direction[1], d->direction[2]};
    const f32 len = v3_length(dir);
    if (!(len > 0.000001f)) {
        LOG_ERROR("features", "renderer local light: a spot needs a non-zero direction; drawn as a point");
        return;
    }
    f32 outer = d->cone_outer;
    // The outer angle is capped at pi/2.
    if (outer > 1.5707964f) {
        LOG_WARN("features", "renderer local light: cone_outer % past pi/2, clamped", fa_f32(outer));
        outer = 1.5707964f;
    }
    const f32 cos_outer = cosf(outer);
    // The inner angle is clamped into [0, outer]. The difference of cosines is floored at 0.0001,
    // so equal inner and outer angles do not divide by zero.
    const f32 cos_inner = cosf(fminf(fmaxf(d->cone_inner, 0.0f), outer));
    const f32 s = fmaxf(cos_inner - cos_outer, 0.0001f);
    out->spot_axis[0] = dir.x / len / s;
    out->spot_axis[1] = dir.y / len / s;
    out->spot_axis[2] = dir.z / len / s;
    // For a unit vector at angle a from the axis, its dot with spot_axis is cos(a)/s. That equals
    // spot_bias - 1 at the outer cone and spot_bias at the inner one. Example: outer pi/3, inner 0
    // gives s = 0.5, an axis of twice the direction, and a bias of 2.
    out->spot_bias = cos_outer / s + 1.0f;
}

// Each cluster gets one word, plus w = ceil(max_lights/32) words, plus ceil(w/32) words; 8 bytes
// are added to the total. Example: 1000 clusters and 256 lights give w = 8, so 1000 * (4 + 32 + 4)
// + 8 = 40008 bytes.
u64 cluster_bitmask_bytes(u32 clusters, u32 max_lights) {
    const u64 w = (max_lights + 31) / 32;
    return (u64)clusters * (4 + 4 * w + 4 * ((w + 31) / 32)) + 8;
}

static GpuBuffer cluster_buffer(u64 size, u32 stride, const void* data, const char* label) {
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    b.size = (u32)size;
    b.stride = stride;
    b.data = data;
    b.label = label;
    return gpu_make_buffer(&b);
}

// The old buffer is destroyed and a new one made with no initial data, so nothing from the old
// bitmask is kept.
static void cluster_make_bitmask(ClusterLightsGpu* c, u32 lights) {
    if (c->bitmask) gpu_destroy_buffer(c->bitmask);
    c->bitmask = cluster_buffer(cluster_bitmask_bytes(c->clusters, lights), 4, nullptr, "cluster bitmask buffer");
}

// Both slot-indexed buffers are sized for `lights` slots: 16 bytes of bounds per slot plus the
// bitmask. buffer_lights records that size so cluster_light_create can tell when the pool has
// outgrown them.
static void cluster_make_light_buffers(ClusterLightsGpu* c, u32 lights) {
    if (c->bounds) gpu_destroy_buffer(c->bounds);
    c->bounds = cluster_buffer((u64)lights * 16, 16, nullptr, "cluster light bounds");
    cluster_make_bitmask(c, lights);
    c->buffer_lights = lights;
}

// Tile counts round up. Example: 1920x1080 with 16-pixel tiles gives 120x68 tiles, and clusters =
// z_slices * 8160.
static void cluster_make_grid(ClusterLightsGpu* c) {
    c->tiles_x = (c->width + c->tile_size - 1) / c->tile_size;
    c->tiles_y = (c->height + c->tile_size - 1) / c->tile_size;
    c->clusters = c->z_slices * c->tiles_x * c->tiles_y;
}

static void cluster_make_tile_buffers(ClusterLightsGpu* c) {
    if (c->tile_stats) gpu_destroy_buffer(c->tile_stats);
    c->tile_stats = cluster_buffer((u64)c->tiles_x * c->tiles_y * 4, 4, nullptr, "cluster tile stats");
}

// All state is zeroed, then zero or non-positive description fields take defaults. The asserts
// check the raw max_lights and z_slices before those defaults are applied.
void cluster_lights_gpu_init(ClusterLightsGpu* c, const ClusterLightsGpuDesc* d) {
    memset(c, 0, sizeof *c);
    KX_ASSERTF(d->max_lights <= CLUSTER_GPU_MAX_LIGHTS_LIMIT, "assert triggered: cluster_lights_gpu_init: max_lights above CLUSTER_GPU_MAX_LIGHTS_LIMIT");
    KX_ASSERTF(d->z_slices <= CLUSTER_GPU_MAX_Z_SLICES, "assert triggered: cluster_lights_gpu_init: z_slices above CLUSTER_GPU_MAX_Z_SLICES");
    c->allocator = d->allocator;
    c->max_lights = d->max_lights ? d->max_lights : CLUSTER_DEFAULT_MAX_LIGHTS;
    c->tile_size = d->tile_size ? d->tile_size : CLUSTER_DEFAULT_TILE;
    c->z_slices = d->z_slices ? d->z_slices : CLUSTER_DEFAULT_Z_SLICES;
    c->max_depth = d->max_depth > 0.0f ? d->max_depth : 1000.0f;
    c->width = d->width;
    c->height = d->height;
    c->scale = d->scale > 0.0f ? d->scale : 1.0f;
    c->intensity_scale = 1.0f;
    // -1 means no depth range has been measured yet. cluster_lights_build passes it to the assign
    // pass as the slot to read.
    c->depth_read_slot = -1;
    c->depth_write_slot = 0;
    cluster_make_grid(c);

    LocalLightPool* p = &c->pool;
    // The CPU pool starts at max_lights entries and doubles in cluster_pool_grow when full. Its
    // three arrays always share one capacity.
    p->capacity = c->max_lights;
    p->dense = (LocalLightEntry*)allocator_alloc(c->allocator, (u64)p->capacity * sizeof(LocalLightEntry), 16, 1);
    p->dense_to_slot = (u32*)allocator_alloc(c->allocator, (u64)p->capacity * sizeof(u32), 16, 1);
    p->slots = (LocalLightSlot*)allocator_alloc(c->allocator, (u64)p->capacity * sizeof(LocalLightSlot), 16, 1);
    // -1 is an empty free list; freed slots are chained through dense_or_next.
    p->free_head = -1;

    GpuStreamBufferDesc s = {};
    s.type = GPU_BUFFER_STORAGE;
    s.stride = sizeof(LocalLightGpu);
    s.capacity = c->max_lights;
    s.reserve = CLUSTER_GPU_MAX_LIGHTS_LIMIT;
    s.allocator = c->allocator;
    s.label = "cluster light buffer";
    gpu_stream_buffer_create(&c->lights, &s);
    cluster_make_light_buffers(c, c->max_lights);
    cluster_make_tile_buffers(c);
    // Two word pairs, one per depth slot, since depth_write_slot alternates between 0 and 1. In
    // each pair the first word starts at the largest u32 and the second at 0.
    const u32 depth_init[4] = {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0};
    c->depth_range = cluster_buffer(16, 4, depth_init, "cluster depth range");

    GpuComputePipelineDesc p0;
    builtin_compute_desc(&p0, "cluster_light_bounds", 64, 1, 1);
    builtin_compute_uniform(&p0, "_Params", CLUSTER_BOUNDS_UNIFORM_SIZE);
    builtin_compute_buffer(&p0, "lights", sizeof(LocalLightGpu));
    builtin_compute_storage_buffer(&p0, "bounds", 16);
    c->bounds_pipeline = gpu_make_compute_pipeline(&p0);
    GpuComputePipelineDesc p1;
    builtin_compute_desc(&p1, "cluster_assign", 64, 1, 1);
    builtin_compute_uniform(&p1, "_Params", CLUSTER_ASSIGN_UNIFORM_SIZE);
    builtin_compute_buffer(&p1, "lights", sizeof(LocalLightGpu));
    builtin_compute_buffer(&p1, "bounds", 16);
    builtin_compute_buffer(&p1, "depth_range", 4);
    builtin_compute_storage_buffer(&p1, "bitmask", 4);
    builtin_compute_storage_buffer(&p1, "tile_stats", 4);
    c->assign_pipeline = gpu_make_compute_pipeline(&p1);
    GpuComputePipelineDesc p2;
    builtin_compute_desc(&p2, "cluster_depth_range", 8, 8, 1);
    builtin_compute_uniform(&p2, "_Params", CLUSTER_DEPTH_UNIFORM_SIZE);
    builtin_compute_storage_buffer(&p2, "depth_range", 4);
    builtin_compute_texture(&p2, "depth");
    // Flags the binding just added by builtin_compute_texture as a depth texture.
    p2.texture_bindings.items[p2.texture_bindings.count - 1].is_depth = 1;
    c->depth_pipeline = gpu_make_compute_pipeline(&p2);
    LOG_INFO("rendering", "cluster lights gpu: %x%x% grid (% clusters)", fa_u32(c->tiles_x), fa_u32(c->tiles_y), fa_u32(c->z_slices),
             fa_u32(c->clusters));
}

void cluster_lights_gpu_destroy(ClusterLightsGpu* c) {
    gpu_stream_buffer_destroy(&c->lights);
    // Buffers that were never made are skipped, since each is only destroyed when non-zero.
    const GpuBuffer buffers[4] = {c->bounds, c->bitmask, c->tile_stats, c->depth_range};
    for (GpuBuffer b : buffers)
        if (b) gpu_destroy_buffer(b);
    gpu_destroy_compute_pipeline(c->bounds_pipeline);
    gpu_destroy_compute_pipeline(c->assign_pipeline);
    gpu_destroy_compute_pipeline(c->depth_pipeline);
}

// Disabled entries and a null entry upload a zeroed record, so the slot stays in the buffer but
// holds no light. The intensity scale is applied only to the uploaded copy; the stored record
// keeps the caller's intensity.
static void cluster_upload(ClusterLightsGpu* c, u32 slot, const LocalLightEntry* e) {
    LocalLightGpu g = {};
    if (e && e->enabled) {
        g = e->record;
        g.intensity *= c->intensity_scale;
    }
    gpu_stream_buffer_write(&c->lights, slot, &g, 1);
}

LocalLightEntry* cluster_light_entry(ClusterLightsGpu* c, u64 handle) {
    // A handle is the slot in its low 32 bits and the generation in its high 32. Zero, a slot
    // never handed out, or a generation changed by destroy all give null.
    const u32 slot = (u32)handle, gen = (u32)(handle >> 32);
    if (!handle || slot >= c->pool.high_water || c->pool.slots[slot].generation != gen) return nullptr;
    return &c->pool.dense[c->pool.slots[slot].dense_or_next];
}

// Doubles capacity. It copies the count live dense entries and their slot map, and all high_water
// slot records, then frees the old arrays. Any LocalLightEntry pointer taken before the call is
// left pointing at freed memory.
static void cluster_pool_grow(ClusterLightsGpu* c) {
    LocalLightPool* p = &c->pool;
    const u32 cap = p->capacity * 2;
    LocalLightEntry* dense = (LocalLightEntry*)allocator_alloc(c->allocator, (u64)cap * sizeof(LocalLightEntry), 16, 1);
    u32* map = (u32*)allocator_alloc(c->allocator, (u64)cap * sizeof(u32), 16, 1);
    LocalLightSlot* slots = (LocalLightSlot*)allocator_alloc(c->allocator, (u64)cap * sizeof(LocalLightSlot), 16, 1);
    memcpy(dense, p->dense, (u64)p->count * sizeof(LocalLightEntry));
    memcpy(map, p->dense_to_slot, (u64)p->count * sizeof(u32));
    memcpy(slots, p->slots, (u64)p->high_water * sizeof(LocalLightSlot));
    allocator_free(c->allocator, p->dense);
    allocator_free(c->allocator, p->dense_to_slot);
    allocator_free(c->allocator, p->slots);
    p->dense = dense;
    p->dense_to_slot = map;
    p->slots = slots;
    p->capacity = cap;
}

u64 cluster_light_create(ClusterLightsGpu* c, const LocalLightGpu* record, b32* grown) {
    LocalLightPool* p = &c->pool;
    *grown = 0;
    u32 slot;
    // A freed slot is reused first, keeping the generation destroy gave it. Its dense_or_next
    // holds the next free slot, or 0xFFFFFFFF at the end of the list.
    if (p->free_head >= 0) {
        slot = (u32)p->free_head;
        p->free_head = p->slots[slot].dense_or_next == 0xFFFFFFFFu ? -1 : (i32)p->slots[slot].dense_or_next;
    } else {
        if (p->high_water == p->capacity) cluster_pool_grow(c);
        slot = p->high_water++;
        // New slots start at generation 1, so a valid handle is never 0.
        p->slots[slot].generation = 1;
    }
    // The new entry is appended at the end of the dense array, keeping live entries packed in [0,
    // count).
    const u32 d = p->count++;
    p->dense[d].record = *record;
    p->dense[d].enabled = 1;
    p->dense_to_slot[d] = slot;
    p->slots[slot].dense_or_next = d;
    // Every buffer indexed by slot holds the pool's capacity.
    if (p->capacity > c->buffer_lights) {
        // The pool can outgrow the GPU buffers only through cluster_pool_grow. They are then
        // rebuilt at the new capacity and *grown tells the caller that the bitmask handle changed.
        cluster_make_light_buffers(c, p->capacity);
        *grown = 1;
    }
    cluster_upload(c, slot, &p->dense[d]);
    // Example: slot 5 at generation 1 gives the handle 0x0000000100000005.
    return ((u64)p->slots[slot].generation << 32) | slot;
}

void cluster_light_update(ClusterLightsGpu* c, u64 handle, const LocalLightGpu* record) {
    LocalLightEntry* e = cluster_light_entry(c, handle);
    // A byte-identical record returns without an upload. The slot for the upload comes from the
    // handle's low 32 bits.
    if (!e || memcmp(&e->record, record, sizeof *record) == 0) return;
    e->record = *record;
    cluster_upload(c, (u32)handle, e);
}

void cluster_light_set_enabled(ClusterLightsGpu* c, u64 handle, u32 enabled) {
    LocalLightEntry* e = cluster_light_entry(c, handle);
    const u32 flag = enabled ? 1u : 0u;
    // Setting the current state again does nothing, so no upload happens.
    if (!e || e->enabled == flag) return;
    e->enabled = flag;
    cluster_upload(c, (u32)handle, e);
}

void cluster_light_destroy(ClusterLightsGpu* c, u64 handle) {
    if (!cluster_light_entry(c, handle)) return;
    LocalLightPool* p = &c->pool;
    const u32 slot = (u32)handle;
    // Swap-remove: the last dense entry moves into the hole and its slot is repointed. Example:
    // with count 3, removing dense index 0 moves entry 2 to index 0.
    const u32 d = p->slots[slot].dense_or_next, last = p->count - 1;
    if (d != last) {
        p->dense[d] = p->dense[last];
        p->dense_to_slot[d] = p->dense_to_slot[last];
        p->slots[p->dense_to_slot[d]].dense_or_next = d;
    }
    p->count--;
    // Bumping the generation invalidates every old handle to this slot. A wrap to 0 is replaced by
    // 1, so the generation stays non-zero.
    u32 gen = p->slots[slot].generation + 1;
    p->slots[slot].generation = gen ? gen : 1;
    p->slots[slot].dense_or_next = p->free_head < 0 ? 0xFFFFFFFFu : (u32)p->free_head;
    p->free_head = (i32)slot;
    // The freed slot is overwritten with zeros so the GPU sees no light there. high_water does not
    // shrink.
    cluster_upload(c, slot, nullptr);
}

void cluster_lights_set_intensity_scale(ClusterLightsGpu* c, f32 scale) {
    if (scale == c->intensity_scale) return;
    c->intensity_scale = scale;
    // Re-uploads every live light through the dense map, since each upload multiplies by the
    // scale.
    for (u32 i = 0; i < c->pool.count; ++i) cluster_upload(c, c->pool.dense_to_slot[i], &c->pool.dense[i]);
}

// The scale always resets to 1. Nothing is rebuilt unless the tile counts change; the bounds
// buffer depends only on buffer_lights and is kept.
b32 cluster_lights_resize(ClusterLightsGpu* c, u32 width, u32 height) {
    c->width = width;
    c->height = height;
    c->scale = 1.0f;
    const u32 tx = c->tiles_x, ty = c->tiles_y;
    cluster_make_grid(c);
    if (tx == c->tiles_x && ty == c->tiles_y) return 0;
    cluster_make_bitmask(c, c->buffer_lights);
    cluster_make_tile_buffers(c);
    LOG_INFO("rendering", "cluster lights resized: %x%x% grid (% clusters)", fa_u32(c->tiles_x), fa_u32(c->tiles_y), fa_u32(c->z_slices),
             fa_u32(c->clusters));
    return 1;
}

// Cameras with a non-positive near or far plane fall back to 0.3 and 10000.
static f32 cluster_camera_near(const Camera* cam) { return cam->near_plane > 0.0f ? cam->near_plane : 0.3f; }
static f32 cluster_camera_far(const Camera* cam) { return cam->far_plane > 0.0f ? cam->far_plane : 10000.0f; }

// The whole output block is zeroed, then filled even when no lights exist. The passes only run
// once at least one slot has been created.
void cluster_lights_build(ClusterLightsGpu* c, const Camera* cam, ClusterFrameBlock* out) {
    memset(out, 0, sizeof *out);
    c->camera_near = cluster_camera_near(cam);
    c->camera_far = cluster_camera_far(cam);
    // Clustering stops at max_depth or the camera far plane, whichever is nearer.
    c->cluster_far = fminf(c->max_depth, c->camera_far);
    const i32 read_slot = c->depth_read_slot;
    // The depth slot written by the last cluster_lights_depth_range is read once. The assign pass
    // then gets -1 until another depth measurement runs.
    c->depth_read_slot = -1;
    const u32 slots = c->pool.high_water;
    out->tiles_x = c->tiles_x;
    out->tiles_y = c->tiles_y;
    out->z_slices = c->z_slices;
    out->camera_near = c->camera_near;
    out->cluster_far = c->cluster_far;
    out->render_width = c->width;
    out->render_height = c->height;
    // Words are counted from high_water, not count, because bits are indexed by slot. Example: 40
    // slots give 2 words.
    out->mask_words = (slots + 31) / 32;
    out->render_scale = c->scale;
    if (slots == 0) return;
    // Pending light writes are flushed before the dispatches below read the buffer.
    gpu_stream_buffer_flush(&c->lights);
    const f32 n = fmaxf(c->camera_near, 0.000001f);
    // Slices are logarithmic in depth. ln(d) * scale + bias equals z_slices * ln(d/n) / ln(far/n).
    // The 2n floor keeps the log ratio at least ln 2. Example: n = 0.1, far = 1000, 24 slices puts
    // depth 1 at slice 6.
    const f32 slice_scale = (f32)c->z_slices / logf(fmaxf(2.0f * n, c->cluster_far) / n);
    const f32 slice_bias = -logf(n) * slice_scale;
    const GpuBuffer lights = gpu_stream_buffer_handle(&c->lights);

    struct {
        f32 view[16];
        u32 slot_count;
        u32 zero[3];
    } bu = {};
    static_assert(sizeof bu == CLUSTER_BOUNDS_UNIFORM_SIZE, "bounds block is 80 bytes");
    memcpy(bu.view, cam->view.m, 64);
    bu.slot_count = slots;
    // The bounds buffer gets a barrier before and after this pass, so the assign pass reads
    // finished bounds.
    gpu_buffer_barrier(c->bounds, 2);
    gpu_apply_compute_pipeline(c->bounds_pipeline);
    gpu_apply_compute_uniforms(0, &bu, sizeof bu);
    GpuComputeBindings b0 = {};
    b0.srv_buffer_count = 1;
    b0.srv_buffers[0] = lights;
    b0.uav_buffer_count = 1;
    b0.uav_buffers[0] = c->bounds;
    gpu_apply_compute_bindings(&b0);
    // 64 threads per group, one per slot: 100 slots give 2 groups.
    gpu_dispatch((slots + 63) / 64, 1, 1);
    gpu_buffer_barrier(c->bounds, 1);

    ClusterAssignUniforms au = {};
    memcpy(au.view, cam->view.m, 64);
    const CameraTangents t = camera_tan_extents(cam, cam->aspect);
    const f32 ds[2] = {c->camera_near, c->camera_far};
    // Builds the eight view-space frustum corners, near plane for k = 0 and camera far for k = 1.
    // Bit 0 of i picks right or left and bit 1 picks top or bottom, with z = -distance. Example: i
    // = 3, k = 1 gives (right*far, top*far, -far).
    for (u32 k = 0; k < 2; ++k)
        for (u32 i = 0; i < 4; ++i) {
            f32* p = au.corners[4 * k + i];
            p[0] = ((i & 1) ? t.right : t.left) * ds[k];
            p[1] = ((i & 2) ? t.top : t.bottom) * ds[k];
            p[2] = -ds[k];
            p[3] = 0.0f;
        }
    au.tiles_x = c->tiles_x;
    au.tiles_y = c->tiles_y;
    au.z_slices = c->z_slices;
    au.slot_count = slots;
    au.camera_near = c->camera_near;
    au.camera_far = c->camera_far;
    au.mask_words = out->mask_words;
    au.slice_scale = slice_scale;
    au.slice_bias = slice_bias;
    au.cluster_far = c->cluster_far;
    au.depth_read_slot = read_slot;
    gpu_buffer_barrier(c->bitmask, 2);
    gpu_buffer_barrier(c->tile_stats, 2);
    gpu_apply_compute_pipeline(c->assign_pipeline);
    gpu_apply_compute_uniforms(0, &au, sizeof au);
    GpuComputeBindings b1 = {};
    b1.srv_buffer_count = 3;
    b1.srv_buffers[0] = lights;
    b1.srv_buffers[1] = c->bounds;
    b1.srv_buffers[2] = c->depth_range;
    b1.uav_buffer_count = 2;
    b1.uav_buffers[0] = c->bitmask;
    b1.uav_buffers[1] = c->tile_stats;
    gpu_apply_compute_bindings(&b1);
    // One group per screen tile.
    gpu_dispatch(c->tiles_x * c->tiles_y, 1, 1);
    gpu_buffer_barrier(c->bitmask, 1);
    gpu_buffer_barrier(c->tile_stats, 1);
}

void cluster_lights_depth_range(ClusterLightsGpu* c, u64 depth) {
    struct {
        u32 width, height;
        f32 camera_near, camera_far;
        u32 write_slot;
        u32 zero[3];
    } u = {c->width, c->height, c->camera_near, c->camera_far, c->depth_write_slot, {0, 0, 0}};
    static_assert(sizeof u == CLUSTER_DEPTH_UNIFORM_SIZE, "depth range block is 32 bytes");
    gpu_buffer_barrier(c->depth_range, 2);
    gpu_apply_compute_pipeline(c->depth_pipeline);
    gpu_apply_compute_uniforms(0, &u, sizeof u);
    GpuComputeBindings b = {};
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = c->depth_range;
    b.texture_count = 1;
    // The 64-bit depth handle splits into its low and high 32 bits for the two GpuTexture fields.
    b.textures[0] = GpuTexture{(u32)depth, (u32)(depth >> 32)};
    gpu_apply_compute_bindings(&b);
    gpu_dispatch((c->width + 63) / 64, (c->height + 63) / 64, 1);
    // The slot just written becomes the one the next build reads, and the write slot flips. The
    // next measurement therefore fills the other pair.
    c->depth_read_slot = (i32)c->depth_write_slot;
    c->depth_write_slot ^= 1u;
}
