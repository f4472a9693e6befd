// "kx_lights": the renderer plug-in for point and spot lights (the operations are declared with
// the other built-in features; the cluster work is lighting_cluster.h's). The feature's state is
// shown here for the tools and tests that inspect the clusters.
#pragma once
#include "engine/rendering/features/lights/lighting_cluster.h"
#include "lib/memory.h"

struct Arena;

struct ClusteredLightsFeature {
    Arena* arena;  // "renderer: kx_lights"; everything of the feature lives in it
    Allocator allocator;
    ClusterLightsGpu gpu;
    RendererFeatureHandle handle;
    u64 required[3];  // the three compute pipelines, kept for renderer_feature_require
};

// The cluster state of the renderer's "kx_lights", null without the feature.
ClusterLightsGpu* renderer_lights_gpu(RendererState* r);
