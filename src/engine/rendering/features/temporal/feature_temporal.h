// The temporal feature: the first post-processing step of every frame and the renderer's jitter
// source. One feature with two faces chosen once at creation: "kx_taa", temporal anti-aliasing at
// the render size (taa.h), or "kx_taau", temporal upscaling to the post size (taau.h), when the
// renderer runs temporal upscaling. Either replaces the post colour with its output and hands its
// sharpness to the final pass.
//
// Rules for callers: main thread, outside frame recording, like renderer_add_feature. The record
// belongs to the allocator given to renderer_temporal_add and lives until the renderer removes
// the feature.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/features/temporal/taa.h"
#include "engine/rendering/features/temporal/taau.h"

enum TemporalMode : u32 { TEMPORAL_MODE_ANTI_ALIASING = 0, TEMPORAL_MODE_UPSCALING = 1 };

struct TemporalFeature {
    u32 mode;  // TemporalMode
    TaaState taa;
    TaauState taau;
    RendererFeatureHandle feature;
    Allocator* allocator;
    u32 enabled;
    u32 promotion_pending;
    f32 previous_time;  // seconds; 0 before the first frame
};

// The feature's record, null when neither face is registered.
TemporalFeature* renderer_temporal_feature(RendererState* r);
