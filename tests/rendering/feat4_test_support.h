// Helpers of the post and screen-space feature tests, beside the common feature helpers: recording
// one phase by itself inside a GPU frame with a camera, texture and target sizes, a camera and a
// main light.
#pragma once
#include <utility>

#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "feat_test_support.h"

namespace feat4_test {

using namespace feat_test;

// Width and height of a texture (or of a render target's first colour attachment).
inline std::pair<u32, u32> texture_size(u64 texture) {
    GpuTextureInfo info = {};
    gpu_get_texture_desc(GpuTexture{(u32)texture, (u32)(texture >> 32)}, &info);
    return {info.width, info.height};
}
inline std::pair<u32, u32> target_size(u64 target) {
    return texture_size(gpu_texture_bits(gpu_get_render_target_texture(target, 0)));
}
inline u32 texture_mips(u64 texture) {
    GpuTextureInfo info = {};
    gpu_get_texture_desc(GpuTexture{(u32)texture, (u32)(texture >> 32)}, &info);
    return info.mip_count;
}

// A camera at the origin looking down -z, 60 degrees, for the given size.
inline Camera test_camera(u32 w, u32 h) {
    Camera c = {};
    c.rot = quat{0, 0, 0, 1};
    c.fov = 60.0f;
    camera_update(&c, w, h);
    return c;
}

// The renderer's main directional light pointing along `dir`.
inline void set_main_light(RendererState* r, f32 x, f32 y, f32 z) {
    r->scene_params.light_count = 1;
    r->scene_params.lights[0].direction[0] = x;
    r->scene_params.lights[0].direction[1] = y;
    r->scene_params.lights[0].direction[2] = z;
}

struct Feat4Fixture : FeatFixture {
    // Records one phase by itself inside a GPU frame, after clearing the trace and the recording.
    void run_phase(RendererState* r, u32 phase, RendererRecordContext c) {
        renderer_update_features(r);
        d3d12_shim_clear_trace();
        d3d12_shim_clear_recorded();
        gpu_begin_frame();
        if (!r->post_color) r->post_color = gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0));
        r->in_draw_frame = 1;
        c.phase = phase;
        if (!c.scene_depth) c.scene_depth = gpu_texture_bits(gpu_get_render_target_depth_texture(r->hdr_target));
        renderer_run_phase(r, phase, &c);
        r->in_draw_frame = 0;
        gpu_end_frame();
    }
    static RendererRecordContext context(const Camera* cam, u32 width, u32 height) {
        RendererRecordContext c = {};
        c.view = cam;
        if (cam) memcpy(c.view_proj, cam->view_proj.m, sizeof c.view_proj);
        c.width = width;
        c.height = height;
        return c;
    }
    template <typename T>
    static T* feature(RendererState* r, const char* name) {
        return (T*)renderer_feature_user_data(r, renderer_find_feature(r, name));
    }
};

}  // namespace feat4_test
