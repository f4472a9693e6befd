// kx_atmosphere: the physically based sky. It computes its lookup textures once, the sky view
// when the camera's distance from the planet centre or the sun's zenith cosine changes, the sky's
// spherical harmonics after each sky-view update, the aerial-perspective volume every frame (high
// and ultra), and at high quality a sky cube that kx_sky prefilters as the image lighting. It is
// the renderer's main light source: the sun is dimmed by the transmittance toward it and by the
// part of its disk below the horizon.
//
// Rules for callers: renderer_sky_atmosphere_add on the main thread outside the frame; the other
// features read the state through renderer_sky_atmosphere_feature inside the frame.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/features/sky/sky_atmosphere.h"

struct SkyAtmosphereFeature {
    SkyAtmosphereParams params;
    u32 sky_view_width, sky_view_height;
    f32 samples_min, samples_max;
    u64 transmittance, multi_scattering, sky_view, aerial, capture;  // GpuTexture bits; aerial and capture optional
    u64 sh_buffer;                                                  // "sky SH", 144 bytes
    u64 pipelines[6];  // transmittance, multi-scattering, sky view, SH, cube capture, aerial
    b32 lookups_dirty, sky_view_valid, capture_enabled;
    f32 last_r, last_mu;
    SkyCaptureState capture_state;
    SkyAtmosphereBlock block;
    RendererFeatureHandle handle;
    Allocator* allocator;
    u64 material;
    b32 ready;
    u32 quality;
};

enum : u32 {
    SKY_PIPE_TRANSMITTANCE = 0,
    SKY_PIPE_MULTI_SCATTERING = 1,
    SKY_PIPE_SKY_VIEW = 2,
    SKY_PIPE_SH = 3,
    SKY_PIPE_CUBE_CAPTURE = 4,
    SKY_PIPE_AERIAL = 5,
};

// The live feature's state, or null.
SkyAtmosphereFeature* renderer_sky_atmosphere_feature(RendererState* r);
// The main-light factor: transmittance toward the sun from the camera (40 segments) times the
// visible fraction of the sun's disk.
v3 sky_atmosphere_light_factor(const SkyAtmosphereParams* p, v3 light_direction, f32 camera_height_m);
