// kx_clouds: up to four layers of procedural clouds. The noise volumes are generated once on the
// GPU; a cloud shadow map follows the camera every frame; at high and ultra quality the clouds are
// ray-marched at a quarter of the render size in each direction with Beer shadow maps and rebuilt
// at full size over 16 frames from a history ("kx_clouds" is then the resolved clouds, else the
// weather map). Materials read "_KxClouds", "_KxCloudShadow", "kx_clouds" and "kx_cloud_shadow".
//
// Rules for callers: renderer_clouds_add on the main thread outside the frame; the callbacks run
// inside it. The atmosphere, when present, gives the planet radius, the sun's transmittance, its
// sky harmonics and its aerial volume.
#pragma once
#include "engine/rendering/features/clouds/clouds.h"
#include "engine/rendering/features/renderer_builtin_features.h"

enum : u32 {
    CLOUDS_PIPE_SHAPE = 0,
    CLOUDS_PIPE_DETAIL = 1,
    CLOUDS_PIPE_TURBULENCE = 2,
    CLOUDS_PIPE_WEATHER = 3,
    CLOUDS_PIPE_WEATHER_MIP = 4,
    CLOUDS_PIPE_SHADOW = 5,
    CLOUDS_PIPE_BSM = 6,
    CLOUDS_PIPE_MARCH = 7,
    CLOUDS_PIPE_RESOLVE = 8,
    CLOUDS_PIPE_COUNT = 9,
    CLOUDS_WEATHER_MIPS = 10,
};

struct CloudsFeature {
    CloudsParams params;
    // The noise set, made at creation.
    u64 shape, detail, weather, turbulence, shadow_map;  // GpuTexture bits
    b32 generated;
    u64 pipelines[CLOUDS_PIPE_COUNT];
    CloudsBlock block;
    // The march set of the volumetric path.
    u32 width, height;
    CloudsMarchSettings settings;
    u64 march_color, march_second, resolved, history, beer_atlas;
    u64 fallback_depth;    // GpuRenderTarget "clouds fallback depth"
    u64 zero_sh;           // "clouds zero sky SH"
    u32 frame_counter;
    b32 history_valid;
    u32 last_resolve[8];  // the last resolve block
    CloudsCascades cascades;
    RendererFeatureHandle handle;
    Allocator* allocator;
    u32 quality;
    u32 path;  // 1 flat, 2 volumetric
    b32 ready;
};

CloudsFeature* renderer_clouds_feature(RendererState* r);
// The sun's colour at the middle of the cloud layers (atmosphere transmittance and sun disk when
// the atmosphere exists, else the renderer's exposed sun input; zero without a light).
v3 clouds_sun_color(RendererState* r, const CloudsParams* p, v3 sun_direction);
