// A record of the last calls made to the built-in features' entry points that the ECS bridge
// uses, so tests can see what was passed while a feature is not part of the build. Each recorded
// entry point fills its part at its top; the record never changes what the call does.
//
// Rules for callers: the entry points are main-thread calls (see renderer_builtin_features.h), so
// the record takes no lock. Tests reset it with renderer_feature_calls_reset.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"

struct RendererFeatureCallLog {
    u32 create_probe_calls;
    RendererReflectionProbeDesc create_probe;
    u32 update_probe_calls;
    u32 update_probe_handle;
    RendererReflectionProbeDesc update_probe;
    u32 destroy_probe_calls;
    u32 destroy_probe_handle;

    u32 capture_list_calls[32];  // per list index
    RendererProbeCaptureList capture_lists[32];

    u32 skybox_material_calls;
    b32 skybox_material_given;  // 0: called with null
    u64 skybox_material;
    u32 environment_calls;
    RendererEnvironment environment;
};

RendererFeatureCallLog* renderer_feature_calls(void);
void renderer_feature_calls_reset(void);

void renderer_feature_calls_create_probe(const RendererReflectionProbeDesc* desc);
void renderer_feature_calls_update_probe(u32 probe, const RendererReflectionProbeDesc* desc);
void renderer_feature_calls_destroy_probe(u32 probe);
void renderer_feature_calls_capture_list(u32 index, const RendererProbeCaptureList* list);
void renderer_feature_calls_skybox_material(const u64* material);
void renderer_feature_calls_environment(const RendererEnvironment* environment);
