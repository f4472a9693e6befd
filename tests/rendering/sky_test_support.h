// Helpers of the sky and environment feature tests: a frame fixture with a camera, reads of named
// frame blocks and published outputs, and the dispatches of the executed trace.
#pragma once
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"
#include "lib/hash.h"

struct SkyFrameFixture : FrameFixture {
    Camera camera = {};
    RendererDrawDesc draw = {};
    void SetUp() override {
        FrameFixture::SetUp();
        camera_init(&camera, nullptr);
        camera_update(&camera, 1280, 720);
        draw.view = &camera;
    }
    // One frame; the stand-in device must have found nothing to report in it.
    std::vector<std::string> run(RendererState* r, f32 time = 0.0f) {
        draw.time = time;
        d3d12_shim_clear_errors();
        std::vector<std::string> work = frame(r, &draw);
        for (u32 i = 0; i < d3d12_shim_error_count(); ++i) ADD_FAILURE() << d3d12_shim_error(i);
        return work;
    }
    // The dispatches of the work, without the renderer's own grading bake (128 x 4 groups).
    static std::vector<std::string> dispatches(const std::vector<std::string>& work) {
        std::vector<std::string> out;
        for (const std::string& l : work)
            if (l.rfind("Dispatch", 0) == 0 && l != "Dispatch 128 4 1") out.push_back(l);
        return out;
    }
};

// The bytes of a frame block the features set this frame; null when none exists.
inline const u8* sky_block(RendererState* r, const char* name) {
    RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr(name));
    return b && b->owner >= 0 ? (const u8*)b->data : nullptr;
}
inline u32 sky_block_size(RendererState* r, const char* name) {
    RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr(name));
    return b ? b->size : 0;
}
inline f32 sky_f32(const u8* bytes, u32 offset) {
    f32 v;
    memcpy(&v, bytes + offset, 4);
    return v;
}
inline u32 sky_u32(const u8* bytes, u32 offset) {
    u32 v;
    memcpy(&v, bytes + offset, 4);
    return v;
}
inline i32 sky_i32(const u8* bytes, u32 offset) {
    i32 v;
    memcpy(&v, bytes + offset, 4);
    return v;
}

// What a feature published under an output name (0: nothing).
inline u64 sky_published(RendererState* r, const char* feature, const char* output) {
    RendererFeatureSlot* s = renderer_feature_slot(r, renderer_find_feature(r, feature));
    if (!s) return 0;
    for (u32 i = 0; i < s->output_count; ++i)
        if (strcmp(s->outputs[i].name, output) == 0) return s->outputs[i].published;
    return ~0ull;
}

inline const MaterialProperty* sky_material_property(RendererState* r, u64 material, const char* name) {
    const RendererMaterial* m = renderer_material_shader(r, material);
    if (!m) return nullptr;
    for (u32 i = 0; i < m->mat.properties.count; ++i)
        if (strcmp(m->mat.properties.items[i].name, name) == 0) return &m->mat.properties.items[i];
    return nullptr;
}

// A storage cube of `size` with `mips` mips (ready at once).
inline u64 sky_cube(u32 size, u32 mips) {
    GpuStorageTextureDesc t = {};
    t.kind = GPU_TEXTURE_KIND_CUBE;
    t.format = GPU_TEXTURE_FORMAT_RGBA16F;
    t.width = size;
    t.height = size;
    t.mip_count = mips;
    t.label = "test cube";
    return gpu_texture_bits(gpu_make_storage_texture(&t));
}

// Calls a feature's quality callback as the renderer does when a level is set.
inline void sky_quality(RendererState* r, const char* feature, u32 level) {
    RendererFeatureSlot* s = renderer_feature_slot(r, renderer_find_feature(r, feature));
    ASSERT_NE(s, nullptr);
    r->quality_level = level;
    s->quality(r, level, s->user);
}
