// DLSS upscaling through NVIDIA NGX. The renderer creates an upscaler for a render size and an
// output size and evaluates it every frame with the frame's colour, depth and motion vectors into
// an output texture the upscaler owns.
//
// NGX is the vendor's closed library; every call into it goes through the NgxApi table. The
// program ships no NGX library, so its table answers every call with a failure: on an NVIDIA
// adapter start-up logs "ngx: init failed (<result>)" and the engine renders without DLSS. Tests
// install a table of their own with gpu_ngx_set_api.
//
// Rules for callers:
// - Start-up may run on the "ngx-load" thread (gpu_temporal_upscaler_start); the only word it
//   shares with the main thread is ngx_state, read and written atomically. Everything else runs on
//   the main thread.
// - gpu_temporal_upscale runs inside a frame; an invalid handle there is fatal.
// - The NGX objects of a destroyed upscaler live until the GPU is past the frames that used them.
#pragma once
#include "engine/gpu/gpu_device.h"

typedef u32 NgxResult;
enum : u32 {
    NGX_RESULT_SUCCESS = 0x1,
    NGX_RESULT_FAIL = 0xBAD00000u,  // NGX's generic failure; any result with 0xBAD in its top 12 bits fails
    NGX_FEATURE_SUPER_SAMPLING = 1,
    NGX_SDK_VERSION = 0x15,
    NGX_ENGINE_CUSTOM = 0,
};
static inline b32 ngx_failed(NgxResult r) { return (r & 0xFFF00000u) == 0xBAD00000u; }

typedef void (*NgxLogCallback)(const char* message, i32 level, i32 feature);
struct NgxFeatureInfo {
    const u16* const* search_paths;  // none
    u32 search_path_count;
    NgxLogCallback log_callback;
    i32 minimum_logging_level;
    b32 disable_other_sinks;
};
// What "DLSSOptimalSettingsCallback" points to.
typedef NgxResult (*NgxOptimalSettingsCallback)(NgxParameters* parameters);

// The NGX operations the layer calls, and the parameter block's typed get and set.
struct NgxApi {
    NgxResult (*init_project_id)(const char* project_id, u32 engine_type, const char* engine_version,
                                 const u16* data_path, ID3D12Device* device, const NgxFeatureInfo* info, u32 sdk_version);
    NgxResult (*get_capability_parameters)(NgxParameters** out);
    NgxResult (*allocate_parameters)(NgxParameters** out);
    NgxResult (*destroy_parameters)(NgxParameters* parameters);
    NgxResult (*create_feature)(ID3D12GraphicsCommandList* list, u32 feature_id, NgxParameters* parameters,
                                NgxFeature** out);
    NgxResult (*evaluate_feature)(ID3D12GraphicsCommandList* list, NgxFeature* feature, NgxParameters* parameters,
                                  void* progress_callback);
    NgxResult (*release_feature)(NgxFeature* feature);
    NgxResult (*shutdown)(ID3D12Device* device);
    void (*set_ui)(NgxParameters* p, const char* name, u32 value);
    void (*set_i)(NgxParameters* p, const char* name, i32 value);
    void (*set_f)(NgxParameters* p, const char* name, f32 value);
    void (*set_resource)(NgxParameters* p, const char* name, ID3D12Resource* value);
    NgxResult (*get_ui)(NgxParameters* p, const char* name, u32* out);
    NgxResult (*get_i)(NgxParameters* p, const char* name, i32* out);
    NgxResult (*get_void_pointer)(NgxParameters* p, const char* name, void** out);
};

// The table in use; null puts back the program's own, which has no NGX library behind it.
void gpu_ngx_set_api(const NgxApi* api);
const NgxApi* gpu_ngx_api(void);

struct GpuTemporalUpscalerDesc {
    u32 render_width, render_height;
    u32 output_width, output_height;
    u32 output_format;   // GpuTextureFormat of the output texture
    b32 depth_inverted;  // 1.0 is near
    f32 mv_scale_x, mv_scale_y;
};

struct GpuTemporalUpscaleInputs {
    GpuTexture color;
    GpuTexture depth;
    GpuTexture motion_vectors;
    f32 jitter_x, jitter_y;  // projection jitter in pixels
    b32 reset;               // the history is invalid
    f32 pre_exposure;        // 0 or below: 1.0
};

struct GpuTemporalUpscalerSettings {
    u32 render_width, render_height;  // the optimal render size
    u32 min_width, min_height;        // the dynamic render size range
    u32 max_width, max_height;
};

void gpu_temporal_upscaler_start(void);
b32 gpu_temporal_upscaler_loading(void);
// Finishes start-up first when it is not over (waiting for the "ngx-load" thread).
b32 gpu_temporal_upscaler_ready(void);
b32 gpu_ngx_init(void);
GpuTemporalUpscaler gpu_make_temporal_upscaler(const GpuTemporalUpscalerDesc* desc);
void gpu_temporal_upscale(GpuTemporalUpscaler upscaler, const GpuTemporalUpscaleInputs* inputs);
GpuTexture gpu_temporal_upscaler_value(GpuTemporalUpscaler upscaler);
void gpu_destroy_temporal_upscaler(GpuTemporalUpscaler upscaler);
// mode: 0 native, 1 quality, 2 balanced, 3 performance, 4 ultra performance; others balanced.
b32 gpu_temporal_upscaler_optimal_settings(u32 mode, u32 output_width, u32 output_height, GpuTemporalUpscalerSettings* out);
// The NGX PerfQualityValue of a quality mode.
i32 gpu_ngx_quality_value(u32 mode);
// The frame begin's step: releases the NGX objects of upscalers destroyed more than 3 frames ago.
void d3d12_ngx_release_old(void);
