// Offset allocator: hands out ranges of offsets inside a range of fixed size (a GPU buffer, a
// descriptor heap) without touching the memory behind them.
//
// Free ranges sit in 256 size bins indexed by an 8-bit floating-point size code (5-bit exponent,
// 3-bit mantissa); a two-level bitmap (32 top bins of 8 leaves) finds a bin that fits with two bit
// scans, so allocation and free take constant time. Physically adjacent free ranges are merged on
// free. Every range, free or allocated, holds one node of a fixed budget: with no node left an
// allocation fails although space may remain.
//
// Rules for callers:
// - Not thread-safe: the owning module serialises every call.
// - oa_alloc returns OA_NO_SPACE when nothing fits; the caller decides what to do.
// - Pass back only handles oa_alloc returned, once each: OA_NO_SPACE, an unknown node and a range
//   that is not allocated are fatal ("invalid allocation", "double free"). A stale handle whose
//   node was reused by a later allocation cannot be told apart.
// - The node arrays come from the Allocator given to oa_init and live as long as it keeps them;
//   the allocator is not remembered.
#pragma once
#include "lib/memory.h"

enum {
    OA_TOP_BINS = 32,
    OA_LEAF_BINS_PER_TOP = 8,
    OA_BINS = OA_TOP_BINS * OA_LEAF_BINS_PER_TOP,
};
#define OA_NO_NODE 0xFFFFFFFFu
#define OA_NO_SPACE 0xFFFFFFFFFFFFFFFFull  // the all-ones allocation handle

// One range of the managed space; links are node indices, OA_NO_NODE when absent.
struct OffsetAllocatorNode {
    u32 offset;
    u32 size;            // bytes of the range; for an allocated one, the size asked for
    u32 bin_prev;        // free list of its bin
    u32 bin_next;
    u32 neighbour_prev;  // physically adjacent ranges
    u32 neighbour_next;
    u32 used;            // 1 while allocated
};
static_assert(sizeof(OffsetAllocatorNode) == 28, "offset allocator node is seven 32-bit words");

struct OffsetAllocator {
    u32 size;                   // the managed range
    u32 max_nodes;              // node budget + 2
    u32 free_storage;           // free bytes
    u32 used_bins_top;          // bit t: top bin t has a free range
    u8 used_bins[OA_TOP_BINS];  // per top bin, bit l: leaf bin l has a free range
    u32 bin_heads[OA_BINS];     // first free node of each bin, OA_NO_NODE when empty
    OffsetAllocatorNode* nodes;
    u32* free_nodes;            // stack of unused node indices, max_nodes entries
    u32 free_top;               // index of the top of that stack; 0 means no node can be taken
};

// Makes one free range [0, size) with n + 2 nodes; the arrays are taken from `alloc`.
void oa_init(OffsetAllocator* a, u32 size, u32 n, Allocator* alloc);
// The handle holds the node index in the high 32 bits and the offset in the low 32 bits;
// OA_NO_SPACE when no bin fits or no node is left.
u64 oa_alloc(OffsetAllocator* a, u32 size);
void oa_free(OffsetAllocator* a, u64 handle);
u32 oa_allocation_size(const OffsetAllocator* a, u64 handle);  // 0 for OA_NO_SPACE
// Largest free range (as its bin's lower bound) in the high 32 bits, free bytes in the low 32;
// 0 when no node is left.
u64 oa_storage_report(const OffsetAllocator* a);
// The smallest bin size at or above `size`. Sizes above 0xF0000000 round to 2^32.
u64 oa_bin_round_up(u32 size);

// The size codes themselves, exposed for tests and for callers sizing their requests.
u32 oa_size_code_round_down(u32 size);
u32 oa_size_code_round_up(u32 size);
u64 oa_size_code_decode(u32 code);
