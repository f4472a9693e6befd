// The sky and the look's hand-off to the renderer. At start-up dv_sky_init registers the stylized
// sky, makes the "Sun" and "Look" entities and the `DvLook` singleton; every frame dv_look_update
// applies the player's quality and resolution settings and, whenever the look (dv_look) made a new
// pick, re-sends the lens flare, the stylized sky and the height fog.
//
// The sky bodies are large textured quads painted on the sky of some worlds (a celestial body over
// the desert, volcanic and alien worlds, an aurora over the ice world). Each is one quad 4300 m
// from the look's camera position, placed by azimuth relative to the track's start heading and by
// elevation, sized by its angular size and tinted per world. Its run-time state lives in the
// scenery singleton `DvScenery` (whose init requests the two material assets);
// dv_sky_bodies_update makes the quads once both materials have settled and then keeps their
// visibility, placement, tint and luminance every frame. A material that fails to load is reported
// once and its body draws with a copy of the renderer's default material.
//
// Rules for callers: main lane only. dv_sky_init once per world at game init, after the renderer
// exists (a sky feature the renderer refuses stops start-up); dv_look_update once a frame after
// the frame's flush (fatal elsewhere than on the main thread); dv_sky_bodies_update once a frame,
// after dv_scenery_init has made `DvScenery`. The description functions are pure.
#pragma once
#include "lib/base.h"
#include "lib/vec_math.h"

struct EcsWorld;
struct Allocator;
struct RendererState;
struct LensFlareParams;
struct StylizedSkyParams;
struct DvLook;
struct DvLookDesc;
struct DvSettings;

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
// The "Sun" (directional light) and "Look" (post-processing) entities.
void dv_look_entity_create(EcsWorld* w);
void dv_look_update(EcsWorld* w);
// Applies the quality level and upscale mode when the settings moved since the last apply; a
// quality outside 0..3 picks the level from the hardware.
void dv_look_apply_quality(DvLook* look, RendererState* r, const DvSettings* settings);
// The upscale mode of a resolution setting: 1 "Native" 0, 2 "Performance" 3, 3 "Balanced" 2, 0
// "Quality" and anything else 1.
u32 dv_look_upscale_mode(i32 resolution);

// The renderer's descriptions of a look.
void dv_look_lens_flare(LensFlareParams* out, const DvLookDesc* desc);
void dv_look_sky_params(StylizedSkyParams* out, const DvLookDesc* desc);
// Linear RGB of a packed sRGB colour, times scale.
v3 dv_look_color_linear(u32 rgb, f32 scale);
void dv_sky_bodies_update(EcsWorld* w);

// Whether body `body` shows over world `world`: the celestial body over worlds 0, 3 and 6, the
// aurora over world 1.
b32 dv_sky_body_shows(u32 body, u32 world);
