// Particle system: GPU particle pools, one per particle material, shared by that material's
// emitters. Each emitter holds one contiguous range of its material's pool (renderer_free_ranges.h
// keeps the ranges given back).
//
// Rules for callers:
// - Main thread only; nothing locks.
// - A particle material's arrays grow through the Allocator given to particle_material_init and
//   live as long as the material.
#pragma once
#include "engine/rendering/renderer_free_ranges.h"
#include "lib/dyn_array.h"

enum { PARTICLE_DEFAULT_POOL_CAPACITY = 8192, PARTICLE_DEFAULT_MAX_EMITTERS_PER_MATERIAL = 64 };

struct ParticlePendingRelease {
    u32 emitter_slot;
    u32 offset;          // first particle slot of the range
    u32 count;
    f32 remaining_time;  // in the unit of the update's time step
};

struct ParticleMaterial {
    u32 pool_capacity;             // slots in the pool
    u32 pool_top;                  // no slot at or above it is taken
    DynArray free_ranges;          // FreeRange, sorted by offset
    DynArray pending_releases;     // ParticlePendingRelease
    DynArray free_emitter_slots;   // u32 emitter slots given back
};

// A material's pool bookkeeping: `pool_capacity` slots (0 gives the default), mark 0 and the three
// lists with room for 8 entries each, no maximum.
void particle_material_init(ParticleMaterial* m, Allocator* a, u32 pool_capacity);
