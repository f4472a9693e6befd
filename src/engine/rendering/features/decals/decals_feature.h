// "kx_decals": the renderer plug-in for decals (the work is decals.h's). renderer_init always adds
// it with RendererInitDesc.max_decals and the asset system; decals are created, updated and hidden
// through the calls below, which do nothing (or return 0) without the feature.
//
// Rules for callers: main thread, outside frame recording.
#pragma once
#include "engine/rendering/features/decals/decals.h"

struct DecalsFeature {
    Arena* arena;  // "renderer: kx_decals"; everything of the feature lives in it
    Allocator allocator;
    DecalsGpu gpu;
    RendererFeatureHandle handle;
    u64 required[2];  // the two compute pipelines, kept for renderer_feature_require
    u64 tex, tex_srgb;  // what "_DecalTex" and "_DecalTexSrgb" carry (kept empty)
    u64 published_tex, published_tex_srgb;
};

u64 renderer_create_decal(RendererState* r, const RendererDecalDesc* desc);  // 0 without the feature
void renderer_update_decal(RendererState* r, u64 decal, const RendererDecalDesc* desc);
void renderer_set_decal_value(RendererState* r, u64 decal, i32 value);  // the enabled flag; 0 hides
// The decal state of the renderer's "kx_decals", null without the feature.
DecalsGpu* renderer_decals_gpu(RendererState* r);
