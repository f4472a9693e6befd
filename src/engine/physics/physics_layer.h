// Collision layers: ColliderBody rows binned into the cells of a uniform 3D grid, each bucket's
// rows sorted by the min x of their world box and indexed by an implicit interval tree.
//
// A row whose box lies inside one cell goes to that cell's bucket; a row spanning two or more
// cells goes to the one overflow bucket; a row whose box holds a NaN goes to the invalid bucket,
// which nothing searches. Bucket numbering: cell (cx, cy, cz) is (cx * dims y + cy) * dims z + cz,
// the overflow bucket is cell_count, the invalid bucket cell_count + 1; a one-cell layer
// (cell_count < 2) has bucket 0 for its cell and overflow, and bucket 1 for invalid rows.
//
// The build is a counting sort in five phases: begin (one caller) -> bin (parts at once) ->
// prefix (one caller) -> scatter (parts at once) -> sort_bucket (distinct buckets at once) ->
// finalize (parts at once); each phase needs every part of the previous one finished.
//
// Rules for callers:
// - collision_layer_build is called by every lane of the running lane set together; it meets
//   lane barriers and runs the phases as tasks of one queue. It keeps one process-wide pointer to
//   its shared state, so only one build is in flight at a time; it supports at most 254 cells.
// - Callers already on lanes may drive the phases themselves (mesh cooking does, on one lane).
// - The layer's arrays come from the layer allocator and are never freed by the layer; they live
//   as long as that allocator's memory. The build record lives in the temporary allocator.
// - Readers (pair passes, queries) must not run while a layer is rebuilt.
#pragma once
#include "engine/physics/physics_shapes.h"

struct Arena;
struct Allocator;

struct CollisionGridDesc {
    v3 bounds_min;
    v3 bounds_max;
    i32 dims[3];  // cells along x, y, z
};
static_assert(sizeof(CollisionGridDesc) == 36, "CollisionGridDesc is bounds and three counts");

struct CollisionGrid {
    v3 origin;     // bounds_min
    v3 cell_size;  // (bounds_max - bounds_min) / dims per axis
    i32 dims[3];
    i32 cell_count;
};

// One row's x interval inside a bucket's tree. Node k has children 2k + 1 and 2k + 2; the
// in-order walk visits slots 0, 1, ..., n - 1 (a search tree on min_x shaped as a complete tree).
struct IntervalTreeNode {
    f32 min_x;
    f32 max_x;
    f32 subtree_max_x;  // largest max_x in the node's subtree
    i32 slot;           // counted from the start of the node's bucket
};
static_assert(sizeof(IntervalTreeNode) == 16, "IntervalTreeNode is 16 bytes");
REFLECT_DECLARE(IntervalTreeNode);

// {min y, min z, -max y, -max z}: a row overlaps a query box q when this record is <= {q max y,
// q max z, -q min y, -q min z} on all four lanes.
struct alignas(16) CollisionYz {
    f32 min_y;
    f32 min_z;
    f32 neg_max_y;
    f32 neg_max_z;
};
static_assert(sizeof(CollisionYz) == 16, "yz records are 16 bytes");

struct CollisionLayer {
    u32* bucket_start;       // [bucket_total] first slot of each bucket
    u32* bucket_count;       // [bucket_total] rows in each bucket
    f32* min_x;              // [row_count] by slot
    f32* max_x;
    CollisionYz* yz;
    IntervalTreeNode* nodes;  // each bucket's tree in the bucket's own slot range, heap order
    ColliderBody* rows;       // copy of each row, by slot
    i32* ids;                 // index of the row in the build's input array
    u64* filters;             // normalized filter word, mask low, category high
    i32* groups;
    i32 has_groups;           // 1 when any row has a non-zero group
    i32 row_count;
    i32 bucket_total;         // cell_count + 2 when cell_count >= 2, else 2
    i32 cell_count;
    v3 origin;
    v3 cell_size;
    i32 dims[3];
};

// The shared record of one build; lives in temporary memory.
struct CollisionLayerBuild {
    CollisionLayer* layer;
    const ColliderBody* source;
    i32 count;
    i32* slot;         // [count] the row's bucket, after the prefix phase its destination slot
    f32* key_min_x;    // [count]
    f32* key_max_x;    // [count]
    f32 (*box)[6];     // [count] world boxes
    u32* counters;     // [bucket_total]
    // Optional world box per input row, set by the caller after collision_layer_begin.
    const f32 (*precomputed_boxes)[6];
};

CollisionGrid* collision_layer_grid_init(CollisionGrid* out, const CollisionGridDesc* desc);
i32 collision_layer_cell_of_aabb(const f32 box[6], v3 origin, v3 cell_size, const i32 dims[3], i32 cell_count);

CollisionLayerBuild* collision_layer_begin(CollisionLayerBuild* out, CollisionLayer* layer, const ColliderBody* rows,
                                           i32 count, const CollisionGridDesc* desc, Allocator* layer_allocator,
                                           Allocator* temp_allocator);
void collision_layer_bin(CollisionLayerBuild* b, u32 part, u32 parts);
void collision_layer_prefix(CollisionLayerBuild* b);
void collision_layer_scatter(CollisionLayerBuild* b, u32 part, u32 parts);
void collision_layer_sort_bucket(CollisionLayerBuild* b, i32 bucket);
void collision_layer_finalize(CollisionLayerBuild* b, u32 part, u32 parts);

// Stable ascending sort of ids[0 .. n - 1] by keys[id], scratch from a temp scope of `arena`.
void collision_layer_radix_sort(i32* ids, i32 n, const f32* keys, Arena* arena);
// Fills nodes[0 .. n - 1] of one bucket whose sorted ids are ids[0 .. n - 1].
void collision_layer_tree_fill(IntervalTreeNode* nodes, const i32* ids, i32 n, const f32* key_min_x,
                               const f32* key_max_x);

void collision_layer_build(CollisionLayer* layer, const ColliderBody* rows, i32 count, const CollisionGridDesc* desc,
                           Allocator* layer_allocator);
// One cell over bounds (min, max); the main lane zeroes the layer record first.
void collision_layer_build_single(CollisionLayer* layer, const ColliderBody* rows, i32 count, v3 bounds_min,
                                  v3 bounds_max, Allocator* layer_allocator);
