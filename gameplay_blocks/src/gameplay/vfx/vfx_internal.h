// What the VFX block's files share and callers do not need: the material descriptions, the
// emitter orientation rule and the loop trail description.
#pragma once
#include "gameplay/vfx/vfx.h"

struct ParticleMaterialDesc;
struct ParticleSystem;
struct TrailDesc;

// Built once on first use; callers copy them before patching.
const ParticleMaterialDesc* vfx_table_material_desc(void);
const ParticleMaterialDesc* vfx_ambient_material_desc(void);
// The shortest turn of +Z onto the element's `dir` (shape 6: its heading about +Y only).
quat vfx_base_orientation(const VfxElem* e);
void vfx_loop_trail_desc(TrailDesc* t, const VfxElem* e);
// True when the particle system can make one more material of `words` data words.
b32 vfx_particles_take_material(ParticleSystem* s, u32 words);
