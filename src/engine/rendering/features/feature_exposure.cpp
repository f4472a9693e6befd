/*
 * Runs auto exposure as a renderer feature. After resolve, each record meters the post input,
 * either into a 128-bin histogram or into a buffer of 8-byte tile entries. A one-group reduce
 * dispatch then updates the 16-byte state buffer. Record also keeps one readback of that state
 * outstanding, and a later frame's prepare polls it and hands the second float to
 * renderer_set_exposure_ev100. Quality level 0 picks the tile-average pipelines and every other
 * level the histogram ones; each pair is built on first use and kept until destroy.
 */
#include "engine/rendering/features/feature_exposure.h"

#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/hash.h"
#include "lib/memory.h"

// Reflection names for the three metering modes, used by the metering entry of the settings table
// below.
static const EnumValue AutoExposureMetering_values[] = {REFLECT_ENUM_VALUE(AUTO_EXPOSURE_METER_AVERAGE),
                                                         REFLECT_ENUM_VALUE(AUTO_EXPOSURE_METER_SPOT),
                                                         REFLECT_ENUM_VALUE(AUTO_EXPOSURE_METER_CENTER)};
REFLECT_ENUM_DESC(AutoExposureMetering, AutoExposureMetering_values);

// Reflection table of AutoExposureParams: seven floats and the metering enum, each entry naming a
// member and its kind.
static const FieldDesc kAutoExposureParamsFields[] = {
    REFLECT_FIELD(AutoExposureParams, limit_min_ev, FIELD_KIND_F32),
    REFLECT_FIELD(AutoExposureParams, limit_max_ev, FIELD_KIND_F32),
    REFLECT_FIELD(AutoExposureParams, compensation_ev, FIELD_KIND_F32),
    REFLECT_FIELD(AutoExposureParams, speed_dark_to_light, FIELD_KIND_F32),
    REFLECT_FIELD(AutoExposureParams, speed_light_to_dark, FIELD_KIND_F32),
    REFLECT_FIELD(AutoExposureParams, percentile_low, FIELD_KIND_F32),
    REFLECT_FIELD(AutoExposureParams, percentile_high, FIELD_KIND_F32),
    REFLECT_ENUM(AutoExposureParams, metering, AutoExposureMetering),
};
REFLECT_TYPE(AutoExposureParams, kAutoExposureParamsFields);

// Rebuilds a GpuTexture from its 64-bit form, with the low 32 bits first and the high 32 bits
// second.
static GpuTexture exposure_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }

AutoExposureParams auto_exposure_defaults(void) {
    AutoExposureParams p = {};
    p.limit_min_ev = -1.0f;
    p.limit_max_ev = 16.0f;
    p.compensation_ev = 0.0f;
    p.speed_dark_to_light = 3.0f;
    p.speed_light_to_dark = 1.0f;
    p.percentile_low = 0.4f;
    p.percentile_high = 0.9f;
    p.metering = AUTO_EXPOSURE_METER_CENTER;
    return p;
}

// Groups of 16 x 8 over a half-resolution grid, each division rounded up: 1920 x 1080 halves to
// 960 x 540 and needs 60 x 68 groups; an odd width such as 1921 first rounds up to 961
// half-pixels.
void exposure_histogram_groups(u32 width, u32 height, u32* x, u32* y) {
    *x = ((width + 1) / 2 + 15) / 16;
    *y = ((height + 1) / 2 + 7) / 8;
}

// Same half-resolution grid in 8 x 8 tiles: 1920 x 1080 gives 120 x 68 tiles, so tile_count is
// 8160 and the tiles buffer needs 65280 bytes.
void exposure_tiles(u32 width, u32 height, u32* x, u32* y) {
    *x = ((width + 1) / 2 + 7) / 8;
    *y = ((height + 1) / 2 + 7) / 8;
}

ExposureParams exposure_params(const AutoExposureParams* p, u32 width, u32 height, f32 exposure, f32 dt, u32 reset) {
    ExposureParams k = {};
    k.width = (f32)width;
    k.height = (f32)height;
    // Clamping the multiplier to 1e-30 keeps a zero or negative exposure from giving an infinite
    // or negative inverse.
    k.inverse_exposure = 1.0f / (exposure > 1e-30f ? exposure : 1e-30f);
    k.dt = dt;
    k.limit_min_ev = p->limit_min_ev;
    k.limit_max_ev = p->limit_max_ev;
    k.compensation_ev = p->compensation_ev;
    k.speed_dark_to_light = p->speed_dark_to_light;
    k.speed_light_to_dark = p->speed_light_to_dark;
    // Histogram coordinates are ev * scale + bias, mapping limit_min_ev to 0 and limit_max_ev to
    // 1; with the defaults -1 and 16 the range is 17, so scale and bias are both 1/17. A range not
    // above 1e-5, including an inverted range or NaN, becomes 1e-5 so the scale stays finite.
    f32 range = p->limit_max_ev - p->limit_min_ev;
    if (!(range > 1e-5f)) range = 1e-5f;
    k.histogram_scale = 1.0f / range;
    k.histogram_bias = -p->limit_min_ev / range;
    k.percentile_low = p->percentile_low;
    k.percentile_high = p->percentile_high;
    k.metering = p->metering;
    k.reset = reset;
    u32 tiles_y;
    // Only tiles_x and the total count reach the shader; tiles_y is folded into tile_count.
    exposure_tiles(width, height, &k.tiles_x, &tiles_y);
    k.tile_count = k.tiles_x * tiles_y;
    return k;
}

// ---------------------------------------------------------------------------------------------
// Pipelines

static GpuComputePipeline make_metering_pipeline(const char* name, u32 threads_x, u32 threads_y, const char* output, u32 stride) {
    // Metering pipeline layout: _Params, the colour texture with a linear sampler, and one
    // writable output buffer whose element stride is 4 for histogram bins and 8 for tile entries.
    GpuComputePipelineDesc d;
    builtin_compute_desc(&d, name, threads_x, threads_y, 1);
    builtin_compute_uniform(&d, "_Params", EXPOSURE_PARAMS_SIZE);
    builtin_compute_texture(&d, "color");
    builtin_compute_sampler(&d, GPU_SAMPLER_LINEAR);
    builtin_compute_storage_buffer(&d, output, stride);
    return gpu_make_compute_pipeline(&d);
}

// Reduce pipeline layout: the histogram input is bound as writable storage, the tiles input as a
// read-only buffer of 8-byte elements, and the state buffer is always writable.
static GpuComputePipeline make_reduce_pipeline(const char* name, u32 threads_x, const char* input, b32 input_writable) {
    GpuComputePipelineDesc d;
    builtin_compute_desc(&d, name, threads_x, 1, 1);
    builtin_compute_uniform(&d, "_Params", EXPOSURE_PARAMS_SIZE);
    if (input_writable) {
        builtin_compute_storage_buffer(&d, input, 4);
    } else {
        builtin_compute_buffer(&d, input, 8);
    }
    // The state is storage buffer 1 in both reduces.
    GpuStructuredBufferDesc state = {GPU_STAGE_COMPUTE, 1, 0, 4, fnv1a32_cstr("_State")};
    // The state is appended after the input, so dispatch_reduce must bind it last to match.
    d.uav_buffers.items[d.uav_buffers.count++] = state;
    return gpu_make_compute_pipeline(&d);
}

// Returns the mode's two-slot array: [0] metering, [1] reduce.
static u64* mode_pipelines(ExposureFeature* f, u32 mode) {
    return mode == EXPOSURE_MODE_HISTOGRAM ? f->histogram_pipelines : f->average_pipelines;
}

static void make_mode_pipelines(ExposureFeature* f, u32 mode) {
    u64* p = mode_pipelines(f, mode);
    // A nonzero metering pipeline marks the pair as built, so repeated quality switches create
    // each pair at most once.
    if (p[0]) return;
    if (mode == EXPOSURE_MODE_HISTOGRAM) {
        p[0] = make_metering_pipeline("exposure_histogram", 16, 8, "_Histogram", 4);
        p[1] = make_reduce_pipeline("exposure_histogram_reduce", 128, "_Histogram", 1);
    } else {
        p[0] = make_metering_pipeline("exposure_average", 8, 8, "_Tiles", 8);
        p[1] = make_reduce_pipeline("exposure_average_reduce", 256, "_Tiles", 0);
    }
}

// Copies the pair into required so the array handed to the renderer lives in the feature record;
// runs once at creation and after every quality callback.
static void require_mode(RendererState* r, ExposureFeature* f) {
    const u64* p = mode_pipelines(f, f->mode);
    f->required[0] = p[0];
    f->required[1] = p[1];
    renderer_feature_require(r, f->feature, nullptr, 0, f->required, 2);
}

// State and histogram buffers exist from creation, but the tiles buffer and each pipeline pair
// appear only once used, so those are checked first.
static void exposure_release_gpu(ExposureFeature* f) {
    gpu_destroy_buffer(f->state_buffer);
    gpu_destroy_buffer(f->histogram_buffer);
    if (f->tiles_buffer) gpu_destroy_buffer(f->tiles_buffer);
    if (f->histogram_pipelines[0]) {
        gpu_destroy_compute_pipeline(f->histogram_pipelines[0]);
        gpu_destroy_compute_pipeline(f->histogram_pipelines[1]);
    }
    if (f->average_pipelines[0]) {
        gpu_destroy_compute_pipeline(f->average_pipelines[0]);
        gpu_destroy_compute_pipeline(f->average_pipelines[1]);
    }
}

// GPU-writable storage buffer; among the callers only the state buffer asks for readback.
static GpuBuffer exposure_storage_buffer(u32 size, u32 stride, b32 readback, const char* label) {
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    b.size = size;
    b.stride = stride;
    b.allow_readback = readback;
    b.label = label;
    return gpu_make_buffer(&b);
}

// ---------------------------------------------------------------------------------------------
// Recording

static void dispatch_metering(u64 pipeline, const ExposureParams* k, u64 color, u64 output, u32 x, u32 y) {
    // Binding order follows make_metering_pipeline: uniforms in slot 0, the colour texture, then
    // the output as the only writable buffer.
    gpu_apply_compute_pipeline(pipeline);
    gpu_apply_compute_uniforms(0, k, sizeof *k);
    GpuComputeBindings b = {};
    b.texture_count = 1;
    b.textures[0] = exposure_texture(color);
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = output;
    gpu_apply_compute_bindings(&b);
    gpu_dispatch(x, y, 1);
}

// One work group reduces the whole metering output into the state. A writable input takes the
// first writable slot with the state after it; a read-only input goes in the read-only list and
// the state is the only writable buffer.
static void dispatch_reduce(u64 pipeline, const ExposureParams* k, u64 input, b32 input_writable, u64 state) {
    gpu_apply_compute_pipeline(pipeline);
    gpu_apply_compute_uniforms(0, k, sizeof *k);
    GpuComputeBindings b = {};
    if (input_writable) {
        b.uav_buffers[b.uav_buffer_count++] = input;
    } else {
        b.srv_buffers[b.srv_buffer_count++] = input;
    }
    b.uav_buffers[b.uav_buffer_count++] = state;
    gpu_apply_compute_bindings(&b);
    gpu_dispatch(1, 1, 1);
}

static void record_passes(ExposureFeature* f, u64 color, u32 w, u32 h, f32 exposure, f32 dt) {
    // A zero-sized input would mean zero groups and an empty tile count, so nothing is recorded.
    if (w == 0 || h == 0) return;
    const u64* p = mode_pipelines(f, f->mode);
    // While either pipeline is still compiling nothing is recorded and reset stays set, so the
    // first run that does happen still starts fresh.
    if (gpu_compute_pipeline_state(p[0]) != GPU_PIPELINE_READY || gpu_compute_pipeline_state(p[1]) != GPU_PIPELINE_READY) return;
    ExposureParams k = exposure_params(&f->params, w, h, exposure, dt, f->reset);
    f->reset = 0;
    // The state buffer is made ready for writing by the reduce before either dispatch.
    gpu_buffer_barrier(f->state_buffer, GPU_USAGE_SHADER_WRITE);
    if (f->mode == EXPOSURE_MODE_HISTOGRAM) {
        u32 gx, gy;
        exposure_histogram_groups(w, h, &gx, &gy);
        // The barrier before metering orders it after the previous use of the bins; the one after
        // orders the reduce, which also writes this buffer, after metering.
        gpu_buffer_barrier(f->histogram_buffer, GPU_USAGE_SHADER_WRITE);
        dispatch_metering(p[0], &k, color, f->histogram_buffer, gx, gy);
        gpu_buffer_barrier(f->histogram_buffer, GPU_USAGE_SHADER_WRITE);
        dispatch_reduce(p[1], &k, f->histogram_buffer, 1, f->state_buffer);
    } else {
        u32 tx, ty;
        exposure_tiles(w, h, &tx, &ty);
        // The tiles buffer only grows: moving from 1280 x 720 (3600 tiles) to 1920 x 1080 (8160
        // tiles) remakes it, while a smaller size reuses the larger buffer.
        if (k.tile_count > f->tiles_capacity) {
            if (f->tiles_buffer) gpu_destroy_buffer(f->tiles_buffer);
            f->tiles_buffer = exposure_storage_buffer(k.tile_count * 8, 8, 0, "auto exposure tiles");
            f->tiles_capacity = k.tile_count;
        }
        dispatch_metering(p[0], &k, color, f->tiles_buffer, tx, ty);
        // The reduce reads the tiles as a read-only buffer, so they move to the read state between
        // the two dispatches.
        gpu_buffer_barrier(f->tiles_buffer, GPU_USAGE_SHADER_READ);
        dispatch_reduce(p[1], &k, f->tiles_buffer, 0, f->state_buffer);
    }
    // Leaves the state readable for later passes that use _KxExposureState this frame.
    gpu_buffer_barrier(f->state_buffer, GPU_USAGE_SHADER_READ);
}

static void exposure_record(RendererState* r, const RendererRecordContext* c, void* user) {
    ExposureFeature* f = (ExposureFeature*)user;
    ExposureInput block = {};
    if (f->enabled) {
        f32 dt = 0.0f;
        // dt is the time since the last enabled record, 0 if time went backwards, and 0 on the
        // first run or after a history reset cleared has_previous_time.
        if (f->has_previous_time) dt = c->time - f->previous_time > 0.0f ? c->time - f->previous_time : 0.0f;
        f->previous_time = c->time;
        f->has_previous_time = 1;
        f32 exposure = renderer_get_exposure(r);
        record_passes(f, c->post_input, c->width, c->height, exposure, dt);
        // The inverse uses the multiplier the renderer holds now, last updated from an earlier
        // readback, not the value the passes just computed.
        block.active = 1;
        block.inverse_exposure = 1.0f / (exposure > 1e-30f ? exposure : 1e-30f);
        // Only one readback is outstanding at a time; exposure_prepare clears the flag when the
        // data arrives, so the next record queues another.
        if (!f->readback_pending) {
            gpu_queue_buffer_read(f->state_buffer);
            f->readback_pending = 1;
        }
    }
    // The buffer is published and the uniforms set every frame, even when disabled; then the block
    // is all zero and active reads as 0.
    renderer_feature_publish_buffer(r, f->feature, "_KxExposureState", f->state_buffer);
    renderer_set_uniforms(r, f->feature, "_KxExposureInput", &block, sizeof block);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

static void exposure_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
    ExposureFeature* f = (ExposureFeature*)user;
    // Polls the outstanding readback; gpu_get_buffer_read returning false means it has not
    // arrived, and the poll repeats next frame.
    if (!f->readback_pending) return;
    f32 state[4];
    if (!gpu_get_buffer_read(f->state_buffer, 0, state, EXPOSURE_STATE_SIZE)) return;
    f->readback_pending = 0;
    // The pending flag is cleared even when disabled, so a later enable can queue a new read, but
    // the value is applied only while enabled.
    if (f->enabled) renderer_set_exposure_ev100(r, state[1]);
}

static void exposure_history_reset(RendererState*, u32 reason, void* user) {
    ExposureFeature* f = (ExposureFeature*)user;
    // Only reason 0 restarts adaptation; other reasons leave the adapted state and the timing
    // untouched.
    if (reason != 0) return;
    f->reset = 1;
    f->has_previous_time = 0;
}

static void exposure_quality(RendererState* r, u32 level, void* user) {
    ExposureFeature* f = (ExposureFeature*)user;
    // Level 0 meters with tile averages and every higher level with the histogram; a switch sets
    // reset so the next run starts fresh, and builds the new pair if needed.
    u32 mode = level == 0 ? EXPOSURE_MODE_AVERAGE : EXPOSURE_MODE_HISTOGRAM;
    if (mode != f->mode) {
        f->mode = mode;
        f->reset = 1;
        make_mode_pipelines(f, mode);
    }
    require_mode(r, f);
}

// GPU objects go first, then the record is freed through the allocator that made it.
static void exposure_destroy(RendererState*, void* user) {
    ExposureFeature* f = (ExposureFeature*)user;
    exposure_release_gpu(f);
    allocator_free(f->allocator, f);
}

RendererFeatureHandle renderer_exposure_add(RendererState* r, Allocator* a, const AutoExposureParams* params) {
    // The record is zeroed, so the tiles buffer, its capacity and the average pipelines start at
    // 0.
    ExposureFeature* f = (ExposureFeature*)allocator_alloc(a, sizeof(ExposureFeature), 16, 1);
    f->allocator = a;
    f->enabled = 1;
    f->mode = EXPOSURE_MODE_HISTOGRAM;
    f->params = auto_exposure_defaults();
    f->reset = 1;
    // State holds four floats (16 bytes); the histogram holds one 4-byte counter per bin, 512
    // bytes for 128 bins.
    f->state_buffer = exposure_storage_buffer(EXPOSURE_STATE_SIZE, 4, 1, "auto exposure state");
    f->histogram_buffer = exposure_storage_buffer(EXPOSURE_HISTOGRAM_BINS * 4, 4, 0, "auto exposure histogram");
    make_mode_pipelines(f, f->mode);
    // Caller settings, when given, replace the defaults set above.
    if (params) f->params = *params;

    RendererFeatureDesc d = {};
    d.name = "kx_exposure";
    d.user = f;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = exposure_record;
    d.flags = RENDERER_FEATURE_READS_SCENE_COLOR;
    d.prepare = exposure_prepare;
    d.history_reset = exposure_history_reset;
    d.destroy = exposure_destroy;
    d.quality = exposure_quality;
    // Order -999999 is one above the -1000000 used by both fog features.
    d.order = -999999;
    f->feature = renderer_add_feature(r, &d);
    // If the renderer refuses the feature, the buffers and histogram pipelines already made are
    // destroyed and 0 is returned.
    if (!f->feature) {
        exposure_release_gpu(f);
        allocator_free(a, f);
        return 0;
    }
    // Pipelines are required only once the handle exists, since renderer_feature_require takes it.
    require_mode(r, f);
    return f->feature;
}
