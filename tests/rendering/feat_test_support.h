// Helpers of the built-in feature tests: a frame fixture whose renderer adds the features under
// test, a way to record one AFTER_RESOLVE phase by itself inside a GPU frame, the recorded
// constant-buffer uploads with their bytes, the executed work of the stand-in's trace, and frame
// uniform blocks by name.
#pragma once
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"
#include "lib/hash.h"

namespace feat_test {

// Recorded command lines that start with the prefix.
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

// Every compute (or graphics) constant upload recorded since the last clear, as bytes.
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

// The executed trace lines of the given kind ("Dispatch", "DrawInstanced", "OMSetRenderTargets"...).
inline std::vector<std::string> executed(const char* prefix) {
    std::vector<std::string> out;
    for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
        std::string line = d3d12_shim_trace(i);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// The frame uniform block of that name, as the renderer holds it this frame.
inline const u8* block(RendererState* r, const char* name) {
    RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr(name));
    return b ? (const u8*)b->data : nullptr;
}

struct FeatFixture : FrameFixture {
    // Records the AFTER_RESOLVE phase by itself inside a GPU frame with the context given (its
    // post colour defaults to the HDR target's colour), after clearing the trace and the recording.
    void after_resolve(RendererState* r, RendererRecordContext c) {
        renderer_update_features(r);
        d3d12_shim_clear_trace();
        d3d12_shim_clear_recorded();
        gpu_begin_frame();
        if (!r->post_color) r->post_color = gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0));
        r->in_draw_frame = 1;
        renderer_run_phase(r, RENDERER_PHASE_AFTER_RESOLVE, &c);
        r->in_draw_frame = 0;
        gpu_end_frame();
    }
    static RendererRecordContext context(u32 width, u32 height, f32 time) {
        RendererRecordContext c = {};
        c.width = width;
        c.height = height;
        c.time = time;
        return c;
    }
    // Moves the renderer to a quality level and calls every feature's quality callback.
    static void set_quality(RendererState* r, u32 level) {
        r->quality_level = level;
        for (u32 i = 0; i < r->feature_slots.count; ++i) {
            RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
            if (s->in_use && s->quality) s->quality_pending = 1;
        }
        renderer_call_pending_quality(r);
    }
    // Lets the compile threads finish and completes their jobs.
    static void compiled() {
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
    }
};

}  // namespace feat_test
