// Auto exposure: the "_Params" words, the metering dispatches of both modes, the tiles buffer that
// only grows, the read-back loop into renderer_set_exposure_ev100, the disabled feature, resets.
#include <math.h>

#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/features/feature_exposure.h"
#include "engine/rendering/renderer_settings.h"
#include "feat_test_support.h"

using namespace feat_test;

namespace feat_exposure_test {

struct Exposure : FeatFixture {
    RendererState* r = nullptr;
    ExposureFeature* f = nullptr;
    void make(const RendererInitDesc* given = nullptr) {
        RendererInitDesc d = given ? *given : RendererInitDesc{};
        d.exposure_enabled = 1;
        r = init(d);
        f = (ExposureFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_exposure"));
        ASSERT_NE(f, nullptr);
    }
    // The state bytes the GPU would have written, put where the finished read-back lands.
    void write_state(const f32 state[4]) {
        GpuBufferRecord* b = handle_array_get(&gpu_device()->buffers, f->state_buffer);
        ASSERT_NE(b, nullptr);
        void* p = nullptr;
        ASSERT_TRUE(SUCCEEDED(b->readback->Map(0, nullptr, &p)));
        memcpy(p, state, 16);
        b->readback->Unmap(0, nullptr);
    }
};

TEST(ExposureParamsWords, TwentyWordsInOrder) {
    AutoExposureParams p = auto_exposure_defaults();
    ExposureParams k = exposure_params(&p, 1920, 1080, 0.25f, 0.016f, 1);
    const f32 floats[13] = {1920, 1080, 4.0f, 0.016f, -1, 16, 0, 3, 1, 1.0f / 17.0f, 1.0f / 17.0f, 0.4f, 0.9f};
    std::vector<u8> bytes(sizeof k);
    memcpy(bytes.data(), &k, sizeof k);
    for (u32 i = 0; i < 13; ++i) EXPECT_FLOAT_EQ(word_f32(bytes, i), floats[i]) << "word " << i + 1;
    EXPECT_EQ(word_u32(bytes, 13), (u32)AUTO_EXPOSURE_METER_CENTER);
    EXPECT_EQ(word_u32(bytes, 14), 1u);
    EXPECT_EQ(word_u32(bytes, 15), 120u);        // ((1920 + 1) / 2 + 7) / 8
    EXPECT_EQ(word_u32(bytes, 16), 120u * 68u);  // tiles down ((1080 + 1) / 2 + 7) / 8
    for (u32 i = 17; i < 20; ++i) EXPECT_EQ(word_u32(bytes, i), 0u);
}

TEST(ExposureParamsWords, EdgeValues) {
    struct Case {
        f32 min_ev, max_ev, exposure;
        u32 w, h;
        f32 scale, bias, inverse;
        u32 tiles_x, tile_count;
    } cases[] = {
        {5, 5, 1, 1, 1, 100000.0f, -500000.0f, 1.0f, 1, 1},  // equal limits: the range clamps at 1e-5
        {-1, 16, 0, 64, 64, 1.0f / 17, 1.0f / 17, 1e30f, 4, 16},  // a multiplier of 0: 1e30, not infinity
        {0, 10, 2, 17, 3, 0.1f, 0.0f, 0.5f, 2, 2},
    };
    for (const Case& c : cases) {
        AutoExposureParams p = auto_exposure_defaults();
        p.limit_min_ev = c.min_ev;
        p.limit_max_ev = c.max_ev;
        ExposureParams k = exposure_params(&p, c.w, c.h, c.exposure, 0, 0);
        EXPECT_FLOAT_EQ(k.histogram_scale, c.scale) << c.min_ev << " " << c.max_ev;
        EXPECT_FLOAT_EQ(k.histogram_bias, c.bias) << c.min_ev << " " << c.max_ev;
        EXPECT_FLOAT_EQ(k.inverse_exposure, c.inverse);
        EXPECT_EQ(k.tiles_x, c.tiles_x);
        EXPECT_EQ(k.tile_count, c.tile_count);
    }
}

TEST_F(Exposure, AddsWithDefaultsAndRequiresTheHistogramPair) {
    RendererInitDesc d = {};
    d.exposure.limit_min_ev = 4;  // not below the maximum (0): the renderer passes null
    make(&d);
    EXPECT_EQ(f->mode, (u32)EXPOSURE_MODE_HISTOGRAM);
    EXPECT_EQ(f->params.limit_min_ev, -1.0f);
    EXPECT_EQ(f->params.metering, (u32)AUTO_EXPOSURE_METER_CENTER);
    EXPECT_EQ(f->reset, 1u);
    EXPECT_EQ(f->enabled, 1u);
    EXPECT_EQ(f->average_pipelines[0], 0u);
    EXPECT_EQ(f->required[0], f->histogram_pipelines[0]);
    EXPECT_EQ(f->required[1], f->histogram_pipelines[1]);
    EXPECT_EQ(gpu_buffer_size(f->state_buffer), 16u);
    EXPECT_EQ(gpu_buffer_size(f->histogram_buffer), 512u);
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    EXPECT_EQ(s->order, -999999);
    EXPECT_EQ(s->flags, (u32)RENDERER_FEATURE_READS_SCENE_COLOR);
    EXPECT_EQ(s->compute_pipeline_count, 2u);

    RendererState* given = nullptr;
    {
        RendererInitDesc g = {};
        g.exposure_enabled = 1;
        g.exposure = auto_exposure_defaults();
        g.exposure.limit_min_ev = 2;
        g.exposure.metering = AUTO_EXPOSURE_METER_SPOT;
        given = init(g);
    }
    ExposureFeature* gf = (ExposureFeature*)renderer_feature_user_data(given, renderer_find_feature(given, "kx_exposure"));
    EXPECT_EQ(gf->params.limit_min_ev, 2.0f);
    EXPECT_EQ(gf->params.metering, (u32)AUTO_EXPOSURE_METER_SPOT);
}

TEST_F(Exposure, HistogramDispatchesAndParamsAcrossFrames) {
    make();
    struct Case {
        u32 w, h;
        f32 time;
        const char* dispatch;
        u32 reset;
        f32 dt;
    } cases[] = {
        {1920, 1080, 1.0f, "Dispatch 60 68 1", 1, 0.0f},  // first run: reset, no elapsed time
        {1920, 1080, 1.5f, "Dispatch 60 68 1", 0, 0.5f},
        {1, 1, 1.25f, "Dispatch 1 1 1", 0, 0.0f},          // back in time: dt 0, never negative
        {1, 1, 1.3f, "Dispatch 1 1 1", 0, 0.05f},
    };
    for (const Case& c : cases) {
        after_resolve(r, context(c.w, c.h, c.time));
        std::vector<std::string> d = executed("Dispatch");
        ASSERT_EQ(d.size(), 2u) << c.w;
        EXPECT_EQ(d[0], c.dispatch);
        EXPECT_EQ(d[1], "Dispatch 1 1 1");  // the reduce
        std::vector<std::vector<u8>> params = compute_uploads(EXPOSURE_PARAMS_SIZE);
        ASSERT_EQ(params.size(), 2u);
        EXPECT_EQ(params[0], params[1]);  // both passes see one block
        EXPECT_EQ(word_f32(params[0], 0), (f32)c.w);
        EXPECT_NEAR(word_f32(params[0], 3), c.dt, 1e-6f) << c.time;
        EXPECT_EQ(word_u32(params[0], 14), c.reset) << c.time;
        EXPECT_FLOAT_EQ(word_f32(params[0], 2), 1.0f / renderer_get_exposure(r));
        const u8* input = block(r, "_KxExposureInput");
        EXPECT_EQ(u32_at(input, 0), 1u);
        EXPECT_FLOAT_EQ(f32_at(input, 4), 1.0f / renderer_get_exposure(r));
    }
    // A zero-sized input dispatches nothing, but the block and the buffer are still written.
    after_resolve(r, context(0, 720, 2.0f));
    EXPECT_TRUE(executed("Dispatch").empty());
    EXPECT_EQ(u32_at(block(r, "_KxExposureInput"), 0), 1u);
}

TEST_F(Exposure, AverageModeTilesOnlyGrowAndModeChangesReset) {
    make();
    set_quality(r, RENDERER_QUALITY_LOW);
    EXPECT_EQ(f->mode, (u32)EXPOSURE_MODE_AVERAGE);
    EXPECT_NE(f->histogram_pipelines[0], 0u);  // the other mode's pipelines stay until destroy
    EXPECT_EQ(f->required[0], f->average_pipelines[0]);
    compiled();
    after_resolve(r, context(1920, 1080, 1.0f));  // clears the creation's reset
    struct Case {
        u32 w, h;
        const char* dispatch;
        u32 capacity;
    } cases[] = {{64, 64, "Dispatch 4 4 1", 8160}, {256, 256, "Dispatch 16 16 1", 8160}, {1, 1, "Dispatch 1 1 1", 8160},
                 {3840, 2160, "Dispatch 240 135 1", 32400}};
    for (const Case& c : cases) {
        after_resolve(r, context(c.w, c.h, 2.0f));
        std::vector<std::string> d = executed("Dispatch");
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[0], c.dispatch);
        EXPECT_EQ(d[1], "Dispatch 1 1 1");
        EXPECT_EQ(f->tiles_capacity, c.capacity) << c.w;
        EXPECT_EQ(gpu_buffer_size(f->tiles_buffer), c.capacity * 8);
        EXPECT_EQ(word_u32(compute_uploads(EXPOSURE_PARAMS_SIZE)[0], 14), 0u);
    }
    // The level the feature is in already: no reset. Another mode: reset and dt 0.
    set_quality(r, RENDERER_QUALITY_LOW);
    after_resolve(r, context(64, 64, 3.0f));
    EXPECT_EQ(word_u32(compute_uploads(EXPOSURE_PARAMS_SIZE)[0], 14), 0u);
    set_quality(r, RENDERER_QUALITY_HIGH);
    EXPECT_EQ(f->mode, (u32)EXPOSURE_MODE_HISTOGRAM);
    after_resolve(r, context(64, 64, 4.0f));
    EXPECT_EQ(word_u32(compute_uploads(EXPOSURE_PARAMS_SIZE)[0], 14), 1u);
}

TEST_F(Exposure, CameraCutRestartsTheAdaptation) {
    make();
    after_resolve(r, context(64, 64, 1.0f));
    after_resolve(r, context(64, 64, 2.0f));
    EXPECT_EQ(word_u32(compute_uploads(EXPOSURE_PARAMS_SIZE)[0], 14), 0u);
    renderer_reset_feature_history(r, 1);  // a resize: not a cut
    after_resolve(r, context(64, 64, 3.0f));
    EXPECT_EQ(word_u32(compute_uploads(EXPOSURE_PARAMS_SIZE)[0], 14), 0u);
    renderer_camera_cut(r);
    after_resolve(r, context(64, 64, 4.0f));
    std::vector<u8> p = compute_uploads(EXPOSURE_PARAMS_SIZE)[0];
    EXPECT_EQ(word_u32(p, 14), 1u);
    EXPECT_EQ(word_f32(p, 3), 0.0f);
}

TEST_F(Exposure, ReadBackFeedsEv100WithOneReadInFlight) {
    make();
    GpuDevice* d = gpu_device();
    // Hold the GPU so that the first read stays in flight over several frames.
    d3d12_shim_hold_fence(d->frame_fence, d->fence_value + 1);
    RendererDrawDesc desc = {};
    for (u32 i = 0; i < 3; ++i) {
        desc.time = 1.0f + (f32)i;
        frame(r, &desc);
        EXPECT_EQ(f->readback_pending, 1u);
    }
    GpuBufferRecord* b = handle_array_get(&d->buffers, f->state_buffer);
    const u64 first_read = b->read_fence;
    EXPECT_EQ(r->ev100, 15.0f);  // nothing came back yet
    d3d12_shim_release_fence(d->frame_fence);
    gpu_wait_fence(d->fence_value);
    const f32 state[4] = {0.0f, 7.5f, 0.0f, 0.0f};
    write_state(state);
    EXPECT_EQ(b->read_fence, first_read);  // no second read was queued while the first was pending
    desc.time = 5.0f;
    frame(r, &desc);  // the prepare takes the read, the record queues the next
    EXPECT_EQ(r->ev100, 7.5f);
    EXPECT_FLOAT_EQ(renderer_get_exposure(r), 0.8333333f / exp2f(7.5f));
    EXPECT_GT(b->read_fence, first_read);
}

TEST_F(Exposure, DisabledRecordsNothingButStillPublishes) {
    make();
    f->enabled = 0;
    after_resolve(r, context(1920, 1080, 1.0f));
    EXPECT_TRUE(executed("Dispatch").empty());
    EXPECT_EQ(f->readback_pending, 0u);
    const u8* input = block(r, "_KxExposureInput");
    ASSERT_NE(input, nullptr);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(input[i], 0u);
    EXPECT_EQ(renderer_find_published_buffer(r, fnv1a32_cstr("_KxExposureState")), f->state_buffer);
}

TEST_F(Exposure, PendingOrFailedPipelinesSkipTheDispatches) {
    make();
    RendererRecordContext c = context(64, 64, 1.0f);
    // The average pair compiles while the driver is held: the feature waits for it.
    d3d12_shim_hold_pipeline_creation(1);
    set_quality(r, RENDERER_QUALITY_LOW);
    after_resolve(r, c);
    EXPECT_TRUE(executed("Dispatch").empty());
    EXPECT_EQ(u32_at(block(r, "_KxExposureInput"), 0), 0u);  // the renderer's zeros: the feature did not run
    d3d12_shim_hold_pipeline_creation(0);
    compiled();
    after_resolve(r, c);
    EXPECT_EQ(executed("Dispatch").size(), 2u);
}

TEST_F(Exposure, AFailedPipelineDisablesTheFeature) {
    make();
    // Every creation of the pair fails, whether from a cached blob or afresh.
    for (u32 n = 1; n <= 4; ++n) d3d12_shim_fail_call("ID3D12Device::CreateComputePipelineState", n, E_FAIL);
    set_quality(r, RENDERER_QUALITY_LOW);
    compiled();
    EXPECT_EQ(gpu_compute_pipeline_state(f->average_pipelines[0]), (u32)GPU_PIPELINE_FAILED);
    after_resolve(r, context(64, 64, 1.0f));
    EXPECT_TRUE(executed("Dispatch").empty());
}

TEST_F(Exposure, RefusedRegistrationFreesEverything) {
    make();
    GpuDevice* d = gpu_device();
    const u32 buffers = d->buffers.count, pipelines = d->compute_pipelines.count;
    EXPECT_EQ(renderer_exposure_add(r, &r->allocator, nullptr), 0u);  // the name is taken
    EXPECT_EQ(d->buffers.count, buffers);
    EXPECT_EQ(d->compute_pipelines.count, pipelines);
}

}  // namespace feat_exposure_test
