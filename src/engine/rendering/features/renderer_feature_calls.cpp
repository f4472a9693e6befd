/*
 * Keeps one static log of calls to the built-in feature entry points. Each recorder increments its
 * counter and keeps the arguments of the latest call. renderer_feature_calls hands out a pointer
 * to the log, and renderer_feature_calls_reset zeroes it. The counter moves before the null check,
 * so a null argument still counts.
 */
#include "engine/rendering/features/renderer_feature_calls.h"

#include <string.h>

static RendererFeatureCallLog g_feature_calls;

RendererFeatureCallLog* renderer_feature_calls(void) { return &g_feature_calls; }
void renderer_feature_calls_reset(void) { memset(&g_feature_calls, 0, sizeof g_feature_calls); }

void renderer_feature_calls_create_probe(const RendererReflectionProbeDesc* desc) {
    ++g_feature_calls.create_probe_calls;
    // A null descriptor counts the call but keeps the previous copy.
    if (desc) g_feature_calls.create_probe = *desc;
}
void renderer_feature_calls_update_probe(u32 probe, const RendererReflectionProbeDesc* desc) {
    ++g_feature_calls.update_probe_calls;
    g_feature_calls.update_probe_handle = probe;
    if (desc) g_feature_calls.update_probe = *desc;
}
void renderer_feature_calls_destroy_probe(u32 probe) {
    ++g_feature_calls.destroy_probe_calls;
    g_feature_calls.destroy_probe_handle = probe;
}
void renderer_feature_calls_capture_list(u32 index, const RendererProbeCaptureList* list) {
    // Indices from 32 up fall outside both per-index arrays and are neither counted nor stored.
    if (index >= 32) return;
    ++g_feature_calls.capture_list_calls[index];
    // Unlike the probe and environment recorders, a null list is stored as an empty list rather
    // than keeping the old one.
    g_feature_calls.capture_lists[index] = list ? *list : RendererProbeCaptureList{};
}
void renderer_feature_calls_skybox_material(const u64* material) {
    ++g_feature_calls.skybox_material_calls;
    g_feature_calls.skybox_material_given = material != nullptr;
    g_feature_calls.skybox_material = material ? *material : 0;
}
void renderer_feature_calls_environment(const RendererEnvironment* environment) {
    ++g_feature_calls.environment_calls;
    if (environment) g_feature_calls.environment = *environment;
}
