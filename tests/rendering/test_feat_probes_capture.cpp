// kx_reflection_probes capturing real instances: the capture lists, the probe's cull mask and the
// face frusta decide what each face's immediate view pass draws.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/reflection_probes/reflection_probes.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_frame.h"
#include "lib/lane_test_harness.h"
#include "model_test_support.h"

namespace test_feat_probes_capture {

struct ProbeCapture : ModelFixture {
    Camera cam = {};
    std::vector<u64> ahead, behind;
    ReflectionProbesFeature* s = nullptr;
    void SetUp() override {
        ModelFixture::SetUp();
        display(1280, 720);
        TestModelDesc m;
        m.meshes = {{{{0}}}};
        RendererModelHandle model = upload_model_asset(r, assets, add_model(m), 0);
        u64 submesh = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, model)->meshes, 0)->submeshes, 0);
        for (u32 i = 0; i < 3; ++i) {
            SubmeshInstanceDesc d = {};
            d.submesh = submesh;
            d.transform = WorldTransform{{(f32)i, 0, -6}, {0, 0, 0, 1}, {1, 1, 1}};
            ahead.push_back(renderer_create_submesh_instance(r, &d));
            d.transform = WorldTransform{{(f32)i, 0, 6}, {0, 0, 0, 1}, {1, 1, 1}};
            behind.push_back(renderer_create_submesh_instance(r, &d));
        }
        camera_init(&cam, nullptr);
        ASSERT_NE(renderer_reflection_probes_add(r, &r->allocator, nullptr), 0u);
        s = renderer_reflection_probes_feature(r);
    }
    // One frame; the indexed draws it recorded.
    std::vector<std::string> frame() {
        gpu_compile_jobs_wait();
        gpu_compile_jobs_poll();
        RendererDrawDesc d = {};
        d.view = &cam;
        d3d12_shim_clear_trace();
        gpu_begin_frame();
        lane_test_run(1, 0, [&](u32) { renderer_draw_frame(r, &d); });
        gpu_end_frame();
        std::vector<std::string> out;
        for (u32 i = 0; i < d3d12_shim_trace_count(); ++i) {
            std::string line = d3d12_shim_trace(i);
            if (line.rfind("DrawIndexedInstanced", 0) == 0) out.push_back(line);
        }
        return out;
    }
    // Frames until the probe's capture completes; the draws of the completing frame.
    std::vector<std::string> capture(u32 slot) {
        std::vector<std::string> draws;
        for (u32 i = 0; i < 6 && !s->slots[slot].captured; ++i) draws = frame();
        EXPECT_TRUE(s->slots[slot].captured);
        return draws;
    }
};

// The first instance slot of each capture draw (the capture runs in AFTER_SHADOWS, before the
// frame's own `own` draws).
std::vector<u32> probe_capture_slots(const std::vector<std::string>& draws, size_t own) {
    std::vector<u32> slots;
    for (size_t i = 0; i + own < draws.size(); ++i) slots.push_back((u32)std::stoul(draws[i].substr(draws[i].rfind(' ') + 1)));
    return slots;
}

TEST_F(ProbeCapture, FacesDrawTheListedInstancesInTheirFrustum) {
    // Instances are made alternately ahead (-z: even slots) and behind (+z: odd slots).
    RendererProbeCaptureList front = {ahead.data(), (u32)ahead.size()};
    RendererProbeCaptureList back = {behind.data(), (u32)behind.size()};
    renderer_reflection_probes_set_capture_list(r, 0, &front);
    renderer_reflection_probes_set_capture_list(r, 1, &back);
    const size_t own = frame().size();
    RendererReflectionProbeDesc d = {};
    d.size = v3{2.0f, 2.0f, 2.0f};
    d.max_distance = 50.0f;
    d.cull_mask = 1u;  // only the list ahead
    renderer_create_reflection_probe(r, &d);
    std::vector<u32> slots = probe_capture_slots(capture(0), own);
    ASSERT_FALSE(slots.empty());
    for (u32 slot : slots) EXPECT_EQ(slot % 2, 0u) << slot;
    // A mask of 0 takes all 32 lists; an instance listed twice is drawn once per face.
    RendererProbeCaptureList again = {ahead.data(), (u32)ahead.size()};
    renderer_reflection_probes_set_capture_list(r, 2, &again);
    d.cull_mask = 0;
    renderer_create_reflection_probe(r, &d);
    std::vector<u32> all = probe_capture_slots(capture(1), own);
    u32 odd = 0, even = 0;
    for (u32 slot : all) (slot % 2 ? odd : even)++;
    EXPECT_GT(odd, 0u);
    EXPECT_EQ(even, (u32)slots.size());
    // Far enough away, nothing is inside any face.
    d.position = v3{0.0f, 500.0f, 0.0f};
    d.max_distance = 0.0f;
    renderer_create_reflection_probe(r, &d);
    EXPECT_TRUE(probe_capture_slots(capture(2), own).empty());
}

}  // namespace test_feat_probes_capture
