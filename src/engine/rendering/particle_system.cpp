/*
 * Sets up a particle material's pool bookkeeping: all fields zeroed, the pool size defaulted when
 * 0, and three empty growable lists.
 */
#include "engine/rendering/particle_system.h"

#include <string.h>

void particle_material_init(ParticleMaterial* m, Allocator* a, u32 pool_capacity) {
    memset(m, 0, sizeof *m);
    m->pool_capacity = pool_capacity ? pool_capacity : (u32)PARTICLE_DEFAULT_POOL_CAPACITY;
    dyn_array_init(&m->free_ranges, a, 8, sizeof(FreeRange), 0);
    dyn_array_init(&m->pending_releases, a, 8, sizeof(ParticlePendingRelease), 0);
    dyn_array_init(&m->free_emitter_slots, a, 8, sizeof(u32), 0);
}
