// Water ("kx_water"): what every water material shares. Water surfaces are transparent materials
// of the built-in "water" shader; this feature keeps the wave set (up to eight directional waves),
// a detail texture baked once on the GPU ("kx_water_detail"), the foam and reflection settings in
// the frame block "_KxWaterInput", and asks the renderer for the scene-colour copy water reads.
//
// Rules for callers: main thread, outside the frame.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/reflect.h"

enum : u32 {
    WATER_MAX_WAVES = 8,
    WATER_INPUT_SIZE = 192,
    WATER_DETAIL_SIZE = 256,
};

struct WaterMaterialParams {
    f32 extinction[3];
    f32 scattering[3];
    f32 ambient_scattering;
    f32 smoothness;
    f32 max_refraction_distance;
    f32 foam_strength;
};
static_assert(sizeof(WaterMaterialParams) == 40, "WaterMaterialParams is 40 bytes");
REFLECT_DECLARE(WaterWave);
REFLECT_DECLARE(WaterParams);
REFLECT_DECLARE(WaterMaterialParams);

struct WaterFeature {
    WaterParams params;
    u64 detail;           // GpuTexture "water: detail"
    b32 detail_baked;
    u64 detail_pipeline;  // GpuComputePipeline water_detail
    RendererFeatureHandle feature;
    Allocator* allocator;
    u32 input[WATER_INPUT_SIZE / 4];  // _KxWaterInput
    u32 quality_switch;
    u32 quality_samples;
    u32 ready;
};

WaterParams* water_params_default(WaterParams* out);
WaterMaterialParams* water_material_params_default(WaterMaterialParams* out);
// The 48 words of _KxWaterInput (word 42, the detail texture, is left to the caller).
void water_input_block(u32 out[WATER_INPUT_SIZE / 4], const WaterParams* p, f32 time, u32 quality_switch, u32 quality_samples,
                       b32 jitter);

void renderer_set_water(RendererState* r, const WaterParams* params);
u64 water_material_create(RendererState* r, const WaterMaterialParams* params);  // RendererMaterialHandle
