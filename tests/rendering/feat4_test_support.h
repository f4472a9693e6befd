// Helpers of the post and screen-space feature tests: recording one phase by itself inside a GPU
// frame, the recorded constant-buffer uploads with their bytes, the executed trace lines of a kind,
// frame uniform blocks by name, a camera and a main light, and quality changes.
#pragma once
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"
#include "lib/hash.h"

namespace feat4_test {

inline std::vector<std::string> recorded(const char* prefix) {
    std::vector<std::string> out;
    for (u32 i = 0; i < d3d12_shim_recorded_count(); ++i) {
        std::string line = d3d12_shim_recorded(i);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// The bytes a recorded constant-buffer view ("...ConstantBufferView <root> <address>") points at.
inline std::vector<u8> cbv_bytes(const std::string& line, u32 size) {
    const u64 address = strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
    GpuDevice* d = gpu_device();
    for (u32 slot = 0; slot < GPU_FRAME_SLOTS; ++slot) {
        const GpuUniformChain& c = d->uniform_chains[slot];
        for (u32 b = 0; b < c.count; ++b) {
            const GpuUniformChainBlock& k = c.blocks[b];
            if (address >= k.gpu_address && address + size <= k.gpu_address + k.size)
                return std::vector<u8>(k.cpu + (address - k.gpu_address), k.cpu + (address - k.gpu_address) + size);
        }
    }
    ADD_FAILURE() << "no uniform block holds " << line;
    return std::vector<u8>(size, 0);
}

inline std::vector<std::vector<u8>> uploads(const char* kind, u32 size) {
    std::vector<std::vector<u8>> out;
    for (const std::string& line : recorded(kind)) out.push_back(cbv_bytes(line, size));
    return out;
}
inline std::vector<std::vector<u8>> compute_uploads(u32 size) { return uploads("SetComputeRootConstantBufferView", size); }
inline std::vector<std::vector<u8>> graphics_uploads(u32 size) { return uploads("SetGraphicsRootConstantBufferView", size); }

inline f32 word_f32(const std::vector<u8>& b, u32 word) {
    f32 v;
    memcpy(&v, b.data() + 4 * word, 4);
    return v;
}
inline u32 word_u32(const std::vector<u8>& b, u32 word) {
    u32 v;
    memcpy(&v, b.data() + 4 * word, 4);
    return v;
}
inline f32 word_f32(const u8* b, u32 word) {
    f32 v;
    memcpy(&v, b + 4 * word, 4);
    return v;
}
inline u32 word_u32(const u8* b, u32 word) {
    u32 v;
    memcpy(&v, b + 4 * word, 4);
    return v;
}

// The executed trace lines that start with the prefix.
inline std::vector<std::string> executed(const char* prefix) {
    std::vector<std::string> out;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
        std::string line = d3d12_shim_trace(i);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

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

inline const u8* block(RendererState* r, const char* name) {
    RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr(name));
    return b ? (const u8*)b->data : nullptr;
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

struct Feat4Fixture : FrameFixture {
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
    static void set_quality(RendererState* r, u32 level) {
        r->quality_level = level;
        for (u32 i = 0; i < r->feature_slots.count; ++i) {
            RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
            if (s->in_use && s->quality) s->quality_pending = 1;
        }
        renderer_call_pending_quality(r);
    }
    static void compiled() {
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
    }
    template <typename T>
    static T* feature(RendererState* r, const char* name) {
        return (T*)renderer_feature_user_data(r, renderer_find_feature(r, name));
    }
};

}  // namespace feat4_test
