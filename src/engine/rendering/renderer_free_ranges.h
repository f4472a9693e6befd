// Free-range list of a particle material's slot pool: the sorted, coalescing list of ranges below
// the pool's bump mark that emitters gave back.
//
// A pool numbers its slots 0 .. pool_capacity - 1. Slots at or above `pool_top` were never taken;
// below it every slot is either in exactly one free range or held by exactly one emitter. The list
// keeps, after every release and take:
//   1. ranges sorted by strictly increasing offset;
//   2. no overlaps and no touching neighbours (a range ends below the next one's offset);
//   3. every range below `pool_top`, none ending exactly at it (such a range lowers the mark).
// So the list is never longer than the number of emitters holding ranges.
//
// Rules for callers:
// - Main thread only (the particle system's update and emitter creation); nothing locks.
// - A release names a range that is still taken: wholly below `pool_top`, overlapping no free
//   range. Builds with the debug checks (KX_CHECKS) assert it; other builds trust the caller.
#pragma once
#include "lib/base.h"

struct ParticleMaterial;

struct FreeRange {
    u32 offset;  // first slot
    u32 count;   // slots
};
static_assert(sizeof(FreeRange) == 8, "FreeRange is two u32");

// Gives slots offset .. offset + count - 1 back to the pool, merging with touching free ranges
// and lowering `pool_top` when the freed space reaches it. Returns 1; 0 with a log line, nothing
// changed and the range still taken, when the range needs a new entry and the list cannot grow
// (at its limit, or the allocator has no memory).
b32 particle_pool_release_range(ParticleMaterial* m, u32 offset, u32 count);
// Takes k slots: first fit in the free list (the range shrinks from its front; an emptied range is
// removed), else at `pool_top` when it fits below `pool_capacity`. Returns 1 and the first slot,
// or 0 (nothing changed) when no room is left.
b32 particle_pool_take_range(ParticleMaterial* m, u32 k, u32* out_offset);
// 1 when a take of k slots would succeed.
b32 particle_pool_has_room(const ParticleMaterial* m, u32 k);
// The release's precondition: the range is non-empty, lies below `pool_top` and overlaps no free range.
b32 particle_pool_range_is_taken(const ParticleMaterial* m, u32 offset, u32 count);
