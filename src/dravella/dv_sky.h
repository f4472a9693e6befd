// The sky of each world: the look singleton `DvLook` with its start values, and the sky bodies,
// large textured quads painted on the sky of some worlds (a celestial body over the desert,
// volcanic and alien worlds, an aurora over the ice world).
//
// Each sky body is one quad 4300 m from the look's reference point, placed by azimuth relative to
// the track's start heading and by elevation, sized by its angular size and tinted per world. Its
// run-time state lives in the scenery singleton `DvScenery` (whose init requests the two material
// assets); dv_sky_bodies_update makes the quads once both materials have settled and then keeps
// their visibility, placement, tint and luminance every frame. A material that fails to load is
// reported once and its body draws with a copy of the renderer's default material.
//
// Rules for callers: dv_sky_init once per world at game init; dv_sky_bodies_update once a frame on
// the main lane, after dv_scenery_init has made `DvScenery`.
#pragma once
#include "lib/base.h"

struct EcsWorld;
struct Allocator;

enum { DV_SKY_BODIES = 2 };

// One sky body: its material, the quad's height over width, its angular size, elevation and
// azimuth offset (degrees) and its luminance (times the exposure scale 39321.6 on the material).
struct DvSkyBody {
    const char* material;
    f32 aspect;
    f32 angular_size;
    f32 elevation;
    f32 azimuth_offset;
    f32 luminance;
};
// 0 the celestial body, 1 the aurora.
extern const DvSkyBody dv_sky_bodies[DV_SKY_BODIES];

void dv_sky_init(EcsWorld* w, Allocator* allocator);
void dv_sky_bodies_update(EcsWorld* w);

// Whether body `body` shows over world `world`: the celestial body over worlds 0, 3 and 6, the
// aurora over world 1.
b32 dv_sky_body_shows(u32 body, u32 world);
