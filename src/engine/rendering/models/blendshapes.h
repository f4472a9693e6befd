// Blendshapes: the GPU-side form of a mesh's blendshape targets and the per-instance weights.
//
// A mesh's targets become one set: per submesh with deltas, an offset table (vertex_count + 1
// words: where each vertex's delta records start, the last entry the end) and the delta records
// themselves, 4 words each (target index u32, delta x, y, z f32), grouped by vertex in target
// order; all of it in one range of the data buffer. Every instance of a model gets one float per
// target in each half of a double-buffered weights buffer; the frame's parity picks the current
// half, the other holds the previous frame's weights for motion.
//
// Weights set between frames go into the half the next frame reads as current; at the frame after
// that, the other half is brought level with them, so weights set once stay put instead of
// alternating with the old ones, and a change shows as motion for exactly one frame.
//
// Rules for callers:
// - Main thread only, between frames; nothing here locks.
// - The GPU buffers are made at the first set creation; until then the buffer queries answer the
//   stand-by buffer given at creation.
// - A released set's data range is retired with the GPU frame index and released by the upload
//   pass three frames later, so frames in flight never read a range given to another set.
// - Set and instance handles are generational: a stale handle is answered with 0 or ignored.
#pragma once
#include "engine/assets/model_blob.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "lib/handle.h"
#include "lib/offset_allocator.h"

struct ByteBuffer;

struct BlendshapeSystemDesc {
    u32 max_sets;       // 64: initial set array size and the data buffer's live allocation limit
    u32 max_instances;  // 256: initial instance array size and the weights allocator's node budget
    u32 max_targets;    // 4096: weights per half
    u32 max_vertices;   // 65536: words for offset tables in the data buffer
    u32 max_deltas;     // 262144: delta records (4 words each) in the data buffer
};

struct BlendshapeSet {
    const MeshBlobAsset* mesh;
    u32 submesh_count;
    u32 target_count;
    u32* offsets;     // per submesh: word offset of its offset table, 0xFFFFFFFF without deltas
    u32 data_token;   // 0xFFFFFFFF when the set has no data
};

struct BlendshapeInstance {
    u64 set;
    u32 weights_offset;
    u32 target_count;
    u32 weights_offset_again;
    u32 weights_node;
    u32 zero;
    u64 weights_frame;  // the frame the last set weights were written for
    b32 weights_listed; // in the system's list of instances whose halves still differ
};

struct BlendshapeRetiredData {
    u32 token;
    u32 pad_;
    u64 frame_index;
};

struct BlendshapeSystem {
    Allocator* allocator;
    HandleArray<BlendshapeSet> sets;
    HandleArray<BlendshapeInstance> instances;
    OffsetAllocator weights_allocator;
    GpuStagedBuffer data;     // "blendshapes_vtx: data"
    GpuStreamBuffer weights;  // "blendshapes_vtx: weights"
    u32 data_capacity;        // words
    u32 max_sets;
    u32 max_targets;
    u32 parity;
    GpuBuffer standby;
    b32 created;
    BlendshapeRetiredData* retired;
    u32 retired_count;
    u32 retired_capacity;
    u64 frame;         // the frame counter of the last begin_frame
    u64* unsettled;    // instance handles whose halves differ after a weights change
    u32 unsettled_count;
    u32 unsettled_capacity;
};

// One target's deltas on one submesh, decoded: `count` vertex indices and deltas.
struct BlendshapeDeltas {
    u32 count;
    u16* indices;
    v3* deltas;
};

BlendshapeSystem* blendshape_system_create(Allocator* a, const BlendshapeSystemDesc* desc, GpuBuffer standby);
// Destroys the data and weights buffers when they were made; the memory belongs to the creator's allocator.
void blendshape_system_destroy(BlendshapeSystem* s);
// The set of a resident mesh: its handle (slot low 32 bits, generation high), 0 when the mesh has
// no targets (offsets untouched). `offsets` gets one word per submesh.
u64 blendshape_set_create(BlendshapeSystem* s, const MeshBlobAsset* mesh, u32* offsets);
void blendshape_set_release(BlendshapeSystem* s, u64 set);
// An instance of a live set with zeroed weights in both halves; 0 for a stale or zero handle.
u64 blendshape_instance_create(BlendshapeSystem* s, u64 set);
void blendshape_instance_release(BlendshapeSystem* s, u64 instance);
// Sets the instance's weights, one per target of its set, for the next frame (every frame copy of
// the weights buffer). A stale handle or a count other than the set's target count is refused with
// a log line and nothing is written. Returns whether the weights were set.
b32 blendshape_instance_set_weights(BlendshapeSystem* s, u64 instance, const f32* weights, u32 count);

// Results from `a`; scratch from the lane's other scratch arena. More than 65536 affected vertices
// decode as none. A stream that does not parse decodes as zeros (vertex 0, mid-range deltas).
BlendshapeDeltas blendshape_target_submesh_decode(const BlendshapeTargetSubmesh* t, Allocator* a);
// The writer of a target submesh's two streams (for the cook and tests): ascending indices as
// steps, deltas quantised to 12 bits over [delta_min, delta_min + delta_extent].
void blendshape_target_submesh_encode(ByteBuffer* indices_out, ByteBuffer* deltas_out, const u16* indices, const v3* deltas,
                                      u32 count, v3 delta_min, v3 delta_extent, Allocator* scratch);

// Frame driver: the parity is the lowest bit of the renderer's frame counter. Brings the current
// half of instances whose weights were set for an earlier frame level with those weights.
void blendshape_system_begin_frame(BlendshapeSystem* s, u64 frame_counter);
u32 blendshape_current_half_base(const BlendshapeSystem* s);
u32 blendshape_previous_half_base(const BlendshapeSystem* s);
// Uploads step of the recording (inside the frame): releases data retired three frames ago,
// flushes the data buffer's dirty ranges and the weights buffer's current copy.
void blendshape_system_upload(BlendshapeSystem* s);

GpuBuffer blendshape_data_buffer(const BlendshapeSystem* s);     // the stand-by until the buffers exist
GpuBuffer blendshape_weights_buffer(const BlendshapeSystem* s);
