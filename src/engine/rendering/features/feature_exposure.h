// Auto exposure ("kx_exposure"): meters the brightness of the resolved HDR image on the GPU every
// frame (a 128-bin histogram, or tile averages at the lowest quality), adapts an EV100 towards it
// over time in a 16-byte state buffer, and closes the loop through the renderer: the state buffer
// is read back without waiting and a later frame's prepare callback hands its second float to
// renderer_set_exposure_ev100. Shaders that need the adapted value without the delay read
// "_KxExposureState"; the final pass reads "_KxExposureInput".
//
// Rules for callers: main thread, outside frame recording, like renderer_add_feature. The feature
// record belongs to the allocator given to renderer_exposure_add and lives until the renderer
// removes the feature.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/reflect.h"

enum ExposureMode : u32 { EXPOSURE_MODE_AVERAGE = 0, EXPOSURE_MODE_HISTOGRAM = 1 };

enum : u32 {
    EXPOSURE_PARAMS_SIZE = 80,
    EXPOSURE_INPUT_SIZE = 16,
    EXPOSURE_STATE_SIZE = 16,
    EXPOSURE_HISTOGRAM_BINS = 128,
};

REFLECT_DECLARE(AutoExposureParams);
extern const EnumDesc AutoExposureMetering_enum;

// The feature's record, zeroed at creation.
struct ExposureFeature {
    u32 mode;  // ExposureMode
    AutoExposureParams params;
    u64 state_buffer;      // GpuBuffer "auto exposure state": four f32, the second is the adapted EV100
    u64 histogram_buffer;  // GpuBuffer "auto exposure histogram"
    u64 tiles_buffer;      // GpuBuffer "auto exposure tiles"; 0 until the average mode first runs
    u32 tiles_capacity;
    u64 histogram_pipelines[2];  // "exposure_histogram", "exposure_histogram_reduce"
    u64 average_pipelines[2];    // "exposure_average", "exposure_average_reduce"
    u32 reset;
    RendererFeatureHandle feature;
    u32 enabled;
    u32 readback_pending;
    u32 has_previous_time;
    f32 previous_time;
    u64 required[2];  // the current mode's pair, as handed to renderer_feature_require
    Allocator* allocator;
};

// "_Params" of the four exposure pipelines.
struct ExposureParams {
    f32 width, height;
    f32 inverse_exposure;  // 1 / max(exposure multiplier, 1e-30)
    f32 dt;                // seconds since the previous run; 0 on the first run and after a reset
    f32 limit_min_ev, limit_max_ev, compensation_ev;
    f32 speed_dark_to_light, speed_light_to_dark;
    f32 histogram_scale, histogram_bias;
    f32 percentile_low, percentile_high;
    u32 metering;
    u32 reset;
    u32 tiles_x;
    u32 tile_count;
    u32 zero[3];
};
static_assert(sizeof(ExposureParams) == EXPOSURE_PARAMS_SIZE, "exposure _Params is 80 bytes");

// "_KxExposureInput".
struct ExposureInput {
    u32 active;
    f32 inverse_exposure;
    u32 zero[2];
};
static_assert(sizeof(ExposureInput) == EXPOSURE_INPUT_SIZE, "_KxExposureInput is 16 bytes");

// The defaults of the settings: limits -1 and 16 EV, no compensation, speeds 3 and 1, percentiles
// 0.4 and 0.9, centre-weighted metering.
AutoExposureParams auto_exposure_defaults(void);
// The "_Params" of one run: the colour input's size, the exposure multiplier, the elapsed time, the
// reset word and the settings.
ExposureParams exposure_params(const AutoExposureParams* p, u32 width, u32 height, f32 exposure, f32 dt, u32 reset);
// Half-resolution metering grid: groups of 16 x 8 for the histogram, tiles of 8 x 8 for averages.
void exposure_histogram_groups(u32 width, u32 height, u32* x, u32* y);
void exposure_tiles(u32 width, u32 height, u32* x, u32* y);
