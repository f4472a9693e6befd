// Clustered local lights: point and spot lights kept in a generational pool whose records are
// mirrored, slot by slot, into a GPU light buffer, and the froxel grid (screen tiles times
// logarithmic depth slices) that three compute passes fill each frame with the lights of every
// cluster, so that lit shaders read only the lights of their cluster.
//
// Rules for callers:
// - One thread at a time (the main lane); nothing locks. The pass functions record GPU work and
//   run inside a frame.
// - A light handle is slot index | generation << 32; 0 is none. A stale handle does nothing.
// - Every buffer the passes index by slot (light buffer, bounds, bitmask) holds at least the
//   pool's capacity: when the pool grows, the bounds and bitmask buffers are made again for the
//   new capacity (cluster_lights_gpu_buffers_grown tells the owner to publish them again).
#pragma once
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/features/renderer_builtin_features.h"

struct Allocator;
struct Camera;

enum : u32 {
    CLUSTER_GPU_MAX_LIGHTS_LIMIT = 2097120,
    CLUSTER_GPU_MAX_Z_SLICES = 32,
    CLUSTER_DEFAULT_MAX_LIGHTS = 64,
    CLUSTER_DEFAULT_TILE = 32,
    CLUSTER_DEFAULT_Z_SLICES = 16,
    CLUSTER_BOUNDS_UNIFORM_SIZE = 80,
    CLUSTER_ASSIGN_UNIFORM_SIZE = 240,
    CLUSTER_DEPTH_UNIFORM_SIZE = 32,
};

// The element of "_ClusterLights".
struct LocalLightGpu {
    f32 position[3];
    f32 radius;
    f32 color[3];  // linear
    f32 intensity;
    f32 spot_axis[3];  // normalised axis / s
    f32 spot_bias;     // cos_outer / s + 1; s = max(cos_inner - cos_outer, 0.0001)
};
static_assert(sizeof(LocalLightGpu) == 48, "LocalLightGpu is 48 bytes");

// "_KxClusters".
struct ClusterFrameBlock {
    u32 tiles_x, tiles_y, z_slices;
    f32 camera_near, cluster_far;
    u32 render_width, render_height;
    u32 mask_words;  // per cluster: (slot high-water mark + 31) / 32
    f32 render_scale;
    u32 zero[3];
};
static_assert(sizeof(ClusterFrameBlock) == 48, "_KxClusters is 48 bytes");

struct ClusterAssignUniforms {
    f32 view[16];
    f32 corners[8][4];  // view space: four at near, four at far; (l,b), (r,b), (l,t), (r,t)
    u32 tiles_x, tiles_y, z_slices, slot_count;
    f32 camera_near, camera_far;
    u32 mask_words;
    f32 slice_scale, slice_bias, cluster_far;
    i32 depth_read_slot;
    u32 zero;
};
static_assert(sizeof(ClusterAssignUniforms) == CLUSTER_ASSIGN_UNIFORM_SIZE, "assign block is 240 bytes");

struct LocalLightEntry {
    LocalLightGpu record;  // as described (intensity unscaled)
    u32 enabled;
};

struct LocalLightSlot {
    u32 dense_or_next;  // dense index while live, next free slot while free
    u32 generation;
};

struct LocalLightPool {
    LocalLightEntry* dense;
    u32* dense_to_slot;
    LocalLightSlot* slots;
    i32 free_head;  // -1: empty
    u32 count;      // dense entries
    u32 high_water; // slots ever taken
    u32 capacity;
};

struct ClusterLightsGpuDesc {
    Allocator* allocator;  // pool and page arrays (an arena: growth leaves the old arrays behind)
    u32 width, height;
    f32 scale;  // 0: 1
    u32 max_lights;  // 0: 64
    u32 tile_size;   // 0: 32
    u32 z_slices;    // 0: 16
    f32 max_depth;   // 0: 1000
};

struct ClusterLightsGpu {
    Allocator* allocator;
    LocalLightPool pool;
    u32 max_lights;
    u32 buffer_lights;  // lights the bounds and bitmask buffers are sized for
    u32 tile_size, z_slices;
    f32 max_depth;
    u32 width, height;
    f32 scale;
    u32 tiles_x, tiles_y, clusters;
    f32 intensity_scale;
    f32 camera_near, camera_far, cluster_far;
    i32 depth_read_slot;
    u32 depth_write_slot;
    GpuStreamBuffer lights;
    GpuBuffer bounds, bitmask, tile_stats, depth_range;
    GpuComputePipeline bounds_pipeline, assign_pipeline, depth_pipeline;
};

// Validation of a description into its GPU record (colour linear, spot terms); logs the faults.
void local_light_validate(const RendererLocalLightDesc* desc, LocalLightGpu* out);

void cluster_lights_gpu_init(ClusterLightsGpu* c, const ClusterLightsGpuDesc* desc);
void cluster_lights_gpu_destroy(ClusterLightsGpu* c);
u64 cluster_bitmask_bytes(u32 clusters, u32 max_lights);

// Pool operations; each keeps the GPU light buffer in step. Create returns 1 in *grown when the
// pool (and the bounds and bitmask buffers) grew.
u64 cluster_light_create(ClusterLightsGpu* c, const LocalLightGpu* record, b32* grown);
void cluster_light_update(ClusterLightsGpu* c, u64 handle, const LocalLightGpu* record);
void cluster_light_set_enabled(ClusterLightsGpu* c, u64 handle, u32 enabled);
void cluster_light_destroy(ClusterLightsGpu* c, u64 handle);
LocalLightEntry* cluster_light_entry(ClusterLightsGpu* c, u64 handle);  // null when stale

void cluster_lights_set_intensity_scale(ClusterLightsGpu* c, f32 scale);
// Grid change for a new render size; 1 when the grid (and the bitmask buffer) changed.
b32 cluster_lights_resize(ClusterLightsGpu* c, u32 width, u32 height);
// The frame's cluster build and its block; nothing recorded without slots in use.
void cluster_lights_build(ClusterLightsGpu* c, const Camera* camera, ClusterFrameBlock* out);
void cluster_lights_depth_range(ClusterLightsGpu* c, u64 depth_texture);
