// Helpers of the temporal feature tests: a recording NGX table that stands in for the vendor's
// upscaler library (available or not, still loading, failing to create), a device on an NVIDIA
// stand-in adapter so that the GPU layer asks it, and the AFTER_RESOLVE context the renderer's
// frame gives the temporal feature.
#pragma once
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine/gpu/gpu_ngx.h"
#include "engine/rendering/features/temporal/feature_temporal.h"
#include "engine/rendering/renderer_frame.h"
#include "feat_test_support.h"

struct NgxParameters {
    std::map<std::string, u32> ui;
    std::map<std::string, i32> i;
    std::map<std::string, f32> f;
};
struct NgxFeature {
    int id;
};

namespace feat_ngx {

struct Fake {
    bool available = true;
    bool create_fails = false;
    std::atomic<bool> hold_init{false};  // start-up waits in init while set
    NgxParameters caps;
    std::vector<NgxParameters*> blocks;
    std::vector<NgxFeature*> features;
    u32 creations = 0, evaluations = 0;
    NgxParameters last_evaluation;
};
inline Fake*& fake() {
    static Fake* f = nullptr;
    return f;
}

inline NgxResult init(const char*, u32, const char*, const u16*, ID3D12Device*, const NgxFeatureInfo*, u32) {
    while (fake()->hold_init.load()) {
    }
    return NGX_RESULT_SUCCESS;
}
inline NgxResult caps(NgxParameters** out) {
    fake()->caps.i["SuperSampling.Available"] = fake()->available ? 1 : 0;
    *out = &fake()->caps;
    return NGX_RESULT_SUCCESS;
}
inline NgxResult allocate(NgxParameters** out) {
    fake()->blocks.push_back(new NgxParameters());
    *out = fake()->blocks.back();
    return NGX_RESULT_SUCCESS;
}
inline NgxResult destroy(NgxParameters*) { return NGX_RESULT_SUCCESS; }
inline NgxResult create(ID3D12GraphicsCommandList*, u32 id, NgxParameters*, NgxFeature** out) {
    if (fake()->create_fails) {
        *out = nullptr;
        return NGX_RESULT_FAIL;
    }
    fake()->creations++;
    fake()->features.push_back(new NgxFeature{(int)id});
    *out = fake()->features.back();
    return NGX_RESULT_SUCCESS;
}
inline NgxResult evaluate(ID3D12GraphicsCommandList*, NgxFeature*, NgxParameters* p, void*) {
    fake()->evaluations++;
    fake()->last_evaluation = *p;
    return NGX_RESULT_SUCCESS;
}
inline NgxResult release(NgxFeature*) { return NGX_RESULT_SUCCESS; }
inline NgxResult shutdown(ID3D12Device*) { return NGX_RESULT_SUCCESS; }
inline void set_ui(NgxParameters* p, const char* n, u32 v) { p->ui[n] = v; }
inline void set_i(NgxParameters* p, const char* n, i32 v) { p->i[n] = v; }
inline void set_f(NgxParameters* p, const char* n, f32 v) { p->f[n] = v; }
inline void set_resource(NgxParameters*, const char*, ID3D12Resource*) {}
inline NgxResult get_ui(NgxParameters* p, const char* n, u32* out) {
    auto it = p->ui.find(n);
    if (it == p->ui.end()) return NGX_RESULT_FAIL;
    *out = it->second;
    return NGX_RESULT_SUCCESS;
}
inline NgxResult get_i(NgxParameters* p, const char* n, i32* out) {
    auto it = p->i.find(n);
    if (it == p->i.end()) return NGX_RESULT_FAIL;
    *out = it->second;
    return NGX_RESULT_SUCCESS;
}
inline NgxResult get_pointer(NgxParameters*, const char*, void**) { return NGX_RESULT_FAIL; }

inline const NgxApi* api() {
    static const NgxApi table = {init, caps, allocate, destroy, create, evaluate, release, shutdown,
                                 set_ui, set_i, set_f, set_resource, get_ui, get_i, get_pointer};
    return &table;
}

}  // namespace feat_ngx

namespace feat_test {

struct TemporalFixture : FeatFixture {
    feat_ngx::Fake ngx;
    // A frame fixture on an NVIDIA stand-in adapter with the recording NGX table installed.
    void SetUp() override {
        gpu_test_app_data();
        gpu_test_main_lane();
        gpu_shutdown();
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        D3d12ShimAdapter a = *d3d12_shim_default_adapter();
        a.vendor_id = 0x10DE;
        d3d12_shim_set_adapters(&a, 1);
        feat_ngx::fake() = &ngx;
        gpu_ngx_set_api(feat_ngx::api());
        GpuInitDesc desc = gpu_test_desc();
        desc.window = 1;
        ASSERT_NE(gpu_init(&desc), nullptr);
        tctx_install(frame_test_lane());
        app.width = 1280;
        app.height = 720;
        app.dpr = 1.0f;
        kx_app_set(&app);
    }
    void TearDown() override {
        ngx.hold_init = false;
        FrameFixture::TearDown();
        // The device lives on until the next test starts its own; from now on it only meets the
        // program's own table, which touches none of the fake's records.
        gpu_ngx_set_api(nullptr);
        for (NgxParameters* p : ngx.blocks) delete p;
        for (NgxFeature* f : ngx.features) delete f;
        ngx.blocks.clear();
        ngx.features.clear();
        feat_ngx::fake() = nullptr;
    }
    // Finishes the vendor start-up now, so that a renderer made next finds it over.
    static void ngx_started() {
        gpu_temporal_upscaler_start();
        gpu_temporal_upscaler_ready();
    }
    // What the renderer's frame hands AFTER_RESOLVE features, from the HDR target's attachments.
    static RendererRecordContext temporal_context(RendererState* r, const Camera* camera, f32 time) {
        RendererRecordContext c = {};
        renderer_get_post_size(r, &c.width, &c.height);
        c.time = time;
        c.view = camera;
        auto attachment = [&](u32 i) { return gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, i)); };
        if (r->taau_enabled) {
            c.post_aux[0] = r->temporal_option_3 ? attachment(3) : 0;
            c.post_aux[1] = attachment(1);
            c.post_aux[2] = attachment(4);
            c.post_aux[3] = attachment(5);
            c.post_aux[4] = attachment(3);
        } else {
            c.post_aux[1] = attachment(1);
            c.post_aux[2] = attachment(2);
        }
        c.scene_depth = gpu_texture_bits(gpu_get_render_target_depth_texture(r->hdr_target));
        return c;
    }
    // One temporal frame as the renderer runs it: the jitter source offsets a projection, then
    // AFTER_RESOLVE records with the HDR colour as post colour. Returns the offset projection.
    std::vector<f32> temporal_frame(RendererState* r, const Camera* camera, f32 time) {
        mat4 m = {};
        RendererFrameState* f = r->frame;
        if (f->jitter_fn) {
            v2 j = f->jitter_fn(f->jitter_user, &m);
            f->jitter[0] = j.x;
            f->jitter[1] = j.y;
        }
        r->post_color = gpu_texture_bits(gpu_get_render_target_texture(r->hdr_target, 0));
        f->final_sharpen = 0.0f;
        f->final_sharpen_mode = 0;
        after_resolve(r, temporal_context(r, camera, time));
        return std::vector<f32>(m.m, m.m + 16);
    }
};

}  // namespace feat_test
