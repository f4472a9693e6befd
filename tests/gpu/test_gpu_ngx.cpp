// DLSS through NGX on the stand-in, with a recording NGX table in place of the vendor's library.
#include "engine/gpu/gpu_ngx.h"

#include <atomic>
#include <map>

#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"
#include "gpu_test_support.h"

struct NgxParameters {
    std::map<std::string, u32> ui;
    std::map<std::string, i32> i;
    std::map<std::string, f32> f;
    std::map<std::string, ID3D12Resource*> resources;
    std::map<std::string, void*> pointers;
};
struct NgxFeature {
    // Holds the id that fake_create was given, so each created feature can be told apart.
    int id;
};

namespace {

// What the fake NGX saw and answers.
struct FakeNgx {
    std::string project_id, engine_version;
    u32 sdk_version = 0;
    bool data_path = false;
    NgxParameters caps;
    // Points at the newest block from fake_allocate, so a test can read back what the code under
    // test set on it.
    NgxParameters* last_parameters = nullptr;
    ID3D12GraphicsCommandList* create_list = nullptr;
    ID3D12GraphicsCommandList* evaluate_list = nullptr;
    // The heap blocks and features made by fake_allocate and fake_create are kept here and deleted
    // only in TearDown. fake_destroy and fake_release just count, so the pointers stay readable
    // after the code under test lets them go.
    std::vector<NgxParameters*> blocks;
    std::vector<NgxFeature*> features;
    u32 released_features = 0, destroyed_parameters = 0, shutdowns = 0, evaluations = 0;
    u32 optimal_width = 0, optimal_height = 0;
    std::atomic<bool> hold_init{false};  // start-up waits in init until this clears
};
// The table entries are plain function pointers with no context argument, so they reach the test's
// state through this global. start sets it and TearDown clears it; any table call while it is null
// would dereference null.
FakeNgx* fake = nullptr;

NgxResult fake_init(const char* project, u32, const char* version, const u16* path, ID3D12Device*, const NgxFeatureInfo* info,
                    u32 sdk) {
    // Spins with no sleep while the test holds the flag, so the start-up thread stays inside init
    // and the test can see the loading state.
    while (fake->hold_init.load()) {
    }
    fake->project_id = project;
    fake->engine_version = version;
    fake->sdk_version = sdk;
    // True only for a non-null path whose first character is not zero.
    fake->data_path = path && path[0];
    // Echoes one line through the caller's log callback; the start-up test expects it to come back
    // as "ngx: fake loaded".
    if (info->log_callback) info->log_callback("fake loaded", 0, 0);
    return NGX_RESULT_SUCCESS;
}
// Hands out the same caps block on every call instead of allocating one. A test can fill it before
// start-up and later read the values the code wrote into it.
NgxResult fake_caps(NgxParameters** out) {
    *out = &fake->caps;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_allocate(NgxParameters** out) {
    fake->blocks.push_back(new NgxParameters());
    fake->last_parameters = fake->blocks.back();
    *out = fake->last_parameters;
    return NGX_RESULT_SUCCESS;
}
// Only counts the call; the memory is freed in TearDown.
NgxResult fake_destroy(NgxParameters*) {
    fake->destroyed_parameters++;
    return NGX_RESULT_SUCCESS;
}
// Records the command list so a test can tell whether creation ran on the frame's list or on a
// separate one.
NgxResult fake_create(ID3D12GraphicsCommandList* list, u32 id, NgxParameters*, NgxFeature** out) {
    fake->create_list = list;
    fake->features.push_back(new NgxFeature{(int)id});
    *out = fake->features.back();
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_evaluate(ID3D12GraphicsCommandList* list, NgxFeature*, NgxParameters*, void*) {
    fake->evaluate_list = list;
    fake->evaluations++;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_release(NgxFeature*) {
    fake->released_features++;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_shutdown(ID3D12Device*) {
    fake->shutdowns++;
    return NGX_RESULT_SUCCESS;
}
void fake_set_ui(NgxParameters* p, const char* n, u32 v) { p->ui[n] = v; }
void fake_set_i(NgxParameters* p, const char* n, i32 v) { p->i[n] = v; }
void fake_set_f(NgxParameters* p, const char* n, f32 v) { p->f[n] = v; }
void fake_set_resource(NgxParameters* p, const char* n, ID3D12Resource* v) { p->resources[n] = v; }
// Each getter fails when the name was never set, so the code under test can tell an unset value
// from a zero.
NgxResult fake_get_ui(NgxParameters* p, const char* n, u32* out) {
    auto it = p->ui.find(n);
    if (it == p->ui.end()) return NGX_RESULT_FAIL;
    *out = it->second;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_get_i(NgxParameters* p, const char* n, i32* out) {
    auto it = p->i.find(n);
    if (it == p->i.end()) return NGX_RESULT_FAIL;
    *out = it->second;
    return NGX_RESULT_SUCCESS;
}
NgxResult fake_get_pointer(NgxParameters* p, const char* n, void** out) {
    auto it = p->pointers.find(n);
    if (it == p->pointers.end()) return NGX_RESULT_FAIL;
    *out = it->second;
    return NGX_RESULT_SUCCESS;
}
// Two thirds of the output, per axis; the dynamic range is left to the test.
NgxResult fake_optimal(NgxParameters* p) {
    // A nonzero override wins; otherwise operator[] reads Width, or inserts 0 if it is absent. For
    // example, Width 1920 gives 1920 * 2 / 3 = 1280, and Height 1080 gives 720.
    p->ui["OutWidth"] = fake->optimal_width ? fake->optimal_width : p->ui["Width"] * 2 / 3;
    p->ui["OutHeight"] = fake->optimal_height ? fake->optimal_height : p->ui["Height"] * 2 / 3;
    return NGX_RESULT_SUCCESS;
}

// Aggregate initialisation is positional, so these entries must follow the field order of NgxApi.
const NgxApi fake_api = {fake_init,   fake_caps,   fake_allocate, fake_destroy,      fake_create,
                         fake_evaluate, fake_release, fake_shutdown, fake_set_ui,      fake_set_i,
                         fake_set_f,  fake_set_resource, fake_get_ui, fake_get_i,      fake_get_pointer};

struct GpuNgxTest : ::testing::Test {
    GpuDevice* d = nullptr;
    FakeNgx state;
    // Tears down any earlier device, then builds a fresh one on a single adapter with the given
    // vendor id. FakeNgx is not reset here, so counters and caps entries carry over between calls
    // in the same test.
    void start(u32 vendor, bool with_fake, i32 available = 1) {
        gpu_test_app_data();
        gpu_test_main_lane();
        gpu_shutdown();  // the previous device gives back its OS objects
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        D3d12ShimAdapter a = *d3d12_shim_default_adapter();
        a.vendor_id = vendor;
        d3d12_shim_set_adapters(&a, 1);
        GpuInitDesc desc = gpu_test_desc();
        d = gpu_init(&desc);
        ASSERT_NE(d, nullptr);
        // The global must point at this fixture's state before the table is installed, because
        // start-up may call into the table.
        fake = &state;
        state.caps.i["SuperSampling.Available"] = available;
        // The optimal-settings entry point is reached through a pointer stored in the caps block,
        // not through the table.
        state.caps.pointers["DLSSOptimalSettingsCallback"] = (void*)&fake_optimal;
        gpu_ngx_set_api(with_fake ? &fake_api : nullptr);
    }
    void TearDown() override {
        // The table is removed first, and only then are the blocks it handed out deleted.
        gpu_ngx_set_api(nullptr);
        for (NgxParameters* p : state.blocks) delete p;
        for (NgxFeature* f : state.features) delete f;
        fake = nullptr;
        // An open frame is closed before the shim's error count is checked.
        if (d && d->frame_open) gpu_end_frame();
        EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    }
    GpuTemporalUpscaler make(u32 rw, u32 rh, u32 ow, u32 oh, b32 inverted = 1) {
        // The last two values are -0.5 * rw and 0.5 * rh. For 640 x 360 they are -320 and 180; the
        // evaluation test expects -320 in MV.Scale.X.
        GpuTemporalUpscalerDesc u = {rw, rh, ow, oh, GPU_TEXTURE_FORMAT_R11G11B10F, inverted, -0.5f * (f32)rw, 0.5f * (f32)rh};
        return gpu_make_temporal_upscaler(&u);
    }
};

TEST_F(GpuNgxTest, TheProgramsTableFailsStartUpOnNvidia) {
    start(0x10DE, false);
    LogCapture log;
    EXPECT_FALSE(gpu_temporal_upscaler_ready());
    // The failure code is logged in decimal, which is why the expected text is built with
    // std::to_string.
    EXPECT_TRUE(log.has("gpu", "ngx: init failed (" + std::to_string(0xBAD00000u) + ")"));
    // A second init gives the same failed result.
    EXPECT_FALSE(gpu_ngx_init());  // once done, the answer stays
    // With no working start-up, making an upscaler returns handle 0.
    EXPECT_EQ(make(64, 64, 64, 64), 0u);
}

TEST_F(GpuNgxTest, OtherVendorsStartNothingAndLogNothing) {
    start(0x1002, true);
    LogCapture log;
    gpu_temporal_upscaler_start();
    EXPECT_EQ(d->ngx_thread, nullptr);
    EXPECT_FALSE(gpu_temporal_upscaler_loading());
    EXPECT_FALSE(gpu_temporal_upscaler_ready());
    EXPECT_EQ(log.count, 0u);
    // An empty project id shows that init was never called.
    EXPECT_TRUE(state.project_id.empty());
}

TEST_F(GpuNgxTest, StartUpRunsOnItsThreadAndReadinessWaitsForIt) {
    start(0x10DE, true);
    LogCapture log;
    // The flag is set before start, so the thread is caught in fake_init.
    state.hold_init = true;
    gpu_temporal_upscaler_start();
    ASSERT_NE(d->ngx_thread, nullptr);
    EXPECT_TRUE(gpu_temporal_upscaler_loading());  // held in init on the thread
    state.hold_init = false;
    // Readiness joins the thread. Afterwards the thread handle is null and ngx_state is 2.
    EXPECT_TRUE(gpu_temporal_upscaler_ready());  // waits for the thread
    EXPECT_EQ(d->ngx_thread, nullptr);
    EXPECT_EQ(d->ngx_state, 2u);
    EXPECT_EQ(state.project_id, "c4e8d4c0-2b5c-5b5d-2b0f-4b7e6e4d8d1b");
    EXPECT_EQ(state.engine_version, "0.5.0");
    EXPECT_EQ(state.sdk_version, 0x15u);
    EXPECT_TRUE(state.data_path);
    EXPECT_TRUE(log.has("gpu", "ngx: fake loaded"));
    EXPECT_TRUE(log.has("gpu", "ngx: DLSS super resolution available"));
}

TEST_F(GpuNgxTest, WithoutSuperSamplingNgxShutsDown) {
    struct Case {
        i32 needs_driver;
        const char* message;
    } cases[] = {{1, "ngx: DLSS needs a newer driver (minimum 530.12)"}, {0, "ngx: DLSS not available on this device"}};
    for (const Case& c : cases) {
        // These counters are cleared by hand because start does not reset the fixture's state.
        state.destroyed_parameters = 0;
        state.shutdowns = 0;
        start(0x10DE, true, 0);
        // The caps values are written after start but before the readiness query. The expected
        // messages show that they are read at that query.
        state.caps.i["SuperSampling.NeedsUpdatedDriver"] = c.needs_driver;
        state.caps.ui["SuperSampling.MinDriverVersionMajor"] = 530;
        state.caps.ui["SuperSampling.MinDriverVersionMinor"] = 12;
        LogCapture log;
        EXPECT_FALSE(gpu_temporal_upscaler_ready());
        EXPECT_TRUE(log.has("gpu", c.message)) << c.message;
        // The caps block is destroyed once and NGX is shut down once, and the device keeps no caps
        // pointer.
        EXPECT_EQ(state.destroyed_parameters, 1u);
        EXPECT_EQ(state.shutdowns, 1u);
        EXPECT_EQ(d->ngx_capabilities, nullptr);
    }
}

TEST_F(GpuNgxTest, UpscalersSetTheirQualityAndFlagsFromTheSizes) {
    start(0x10DE, true);
    const GpuTemporalUpscaler native = make(1280, 720, 1280, 720);
    // A valid handle uses bits above the low 32.
    ASSERT_GT(native, 0xFFFFFFFFull);
    EXPECT_EQ(state.last_parameters->i["PerfQualityValue"], 5);
    // 0x4B and 0x43 differ only in bit 0x08. The two calls differ in their sizes and also in the
    // inverted argument.
    EXPECT_EQ(state.last_parameters->i["DLSS.Feature.Create.Flags"], 0x4B);
    EXPECT_EQ(state.last_parameters->ui["OutWidth"], 1280u);
    // Outside a frame, the feature is created on a list of its own, and the device waits for that
    // list's fence, as the next line checks.
    EXPECT_NE(state.create_list, d->cmd);  // made outside a frame on a list of its own
    EXPECT_EQ(d->fence_value, d->frame_fence->GetCompletedValue());
    GpuTextureInfo info = {};
    ASSERT_TRUE(gpu_get_texture_desc(gpu_temporal_upscaler_value(native), &info));
    EXPECT_EQ(info.width, 1280u);
    gpu_begin_frame();
    const GpuTemporalUpscaler scaled = make(853, 480, 1280, 720, 0);
    EXPECT_EQ(state.create_list, d->cmd);
    EXPECT_EQ(state.last_parameters->i["PerfQualityValue"], 1);
    EXPECT_EQ(state.last_parameters->i["DLSS.Feature.Create.Flags"], 0x43);
    gpu_end_frame();
    gpu_destroy_temporal_upscaler(native);
    gpu_destroy_temporal_upscaler(scaled);
    // After destroy, the output texture handle reads back as zero bits.
    EXPECT_EQ(gpu_texture_bits(gpu_temporal_upscaler_value(native)), 0u);
}

TEST_F(GpuNgxTest, OptimalSettingsMapModesAndFillAMissingRange) {
    start(0x10DE, true);
    struct Case {
        u32 mode;
        i32 quality;
    } cases[] = {{0, 5}, {1, 2}, {2, 1}, {3, 0}, {4, 3}, {7, 1}};
    for (const Case& c : cases) {
        GpuTemporalUpscalerSettings s = {};
        ASSERT_TRUE(gpu_temporal_upscaler_optimal_settings(c.mode, 1920, 1080, &s));
        // The settings query writes its inputs into the shared caps block, so the test reads them
        // from there.
        EXPECT_EQ(state.caps.i["PerfQualityValue"], c.quality) << c.mode;
        EXPECT_EQ(state.caps.i["RTXValue"], 0);
        EXPECT_EQ(s.render_width, 1280u);
        EXPECT_EQ(s.render_height, 720u);
        // With no dynamic range set, the render size fills both ends of the range: 1280 x 720 from
        // 1920 x 1080.
        EXPECT_EQ(s.min_width, 1280u);  // NGX left the range at 0
        EXPECT_EQ(s.max_height, 720u);
    }
    // Once a minimum width is present, it is used instead of the render width.
    state.caps.ui["DLSS.Get.Dynamic.Min.Render.Width"] = 640;
    GpuTemporalUpscalerSettings s = {};
    ASSERT_TRUE(gpu_temporal_upscaler_optimal_settings(2, 1920, 1080, &s));
    EXPECT_EQ(s.min_width, 640u);
    // Width is forced to 1, but height falls back to 0 * 2 / 3 = 0. A zero optimal dimension makes
    // the query fail.
    state.optimal_width = 1;
    state.optimal_height = 0;
    state.caps.ui["OutHeight"] = 0;
    EXPECT_FALSE(gpu_temporal_upscaler_optimal_settings(2, 0, 0, &s));  // a zero optimal size
}

TEST_F(GpuNgxTest, EvaluationPassesJitterAndExposureAsNgxWantsThem) {
    start(0x10DE, true);
    const GpuTemporalUpscaler u = make(640, 360, 1280, 720);
    const GpuTexture color = gpu_make_texture_from_pixels(640, 360, nullptr, DXGI_FORMAT_R16G16B16A16_FLOAT);
    const GpuTexture depth = gpu_make_texture_from_pixels(640, 360, nullptr, DXGI_FORMAT_R32_FLOAT);
    const GpuTexture motion = gpu_make_texture_from_pixels(640, 360, nullptr, DXGI_FORMAT_R16G16_FLOAT);
    gpu_begin_frame();
    // The pipeline is marked as bound so the test can check that evaluation clears it.
    d->current_pipeline = 5;
    d->pipeline_ready = 1;
    // Jitter is 0.5 and 0.25 with reset set. An exposure of 0 is passed on as a pre-exposure of
    // 1.0.
    const GpuTemporalUpscaleInputs in = {color, depth, motion, 0.5f, 0.25f, 1, 0.0f};
    gpu_temporal_upscale(u, &in);
    NgxParameters* p = state.last_parameters;
    EXPECT_EQ(p->f["Jitter.Offset.X"], 0.5f);
    // Vertical jitter arrives with its sign flipped.
    EXPECT_EQ(p->f["Jitter.Offset.Y"], -0.25f);
    EXPECT_EQ(p->f["DLSS.Pre.Exposure"], 1.0f);
    EXPECT_EQ(p->f["DLSS.Exposure.Scale"], 1.0f);
    EXPECT_EQ(p->f["MV.Scale.X"], -320.0f);
    EXPECT_EQ(p->i["Reset"], 1);
    EXPECT_EQ(p->ui["DLSS.Render.Subrect.Dimensions.Width"], 640u);
    EXPECT_EQ(p->resources["Output"], handle_array_get(&d->textures, gpu_texture_bits(gpu_temporal_upscaler_value(u)))->resource);
    EXPECT_EQ(state.evaluate_list, d->cmd);
    // After evaluation, the inputs are left readable as non-pixel shader resources and the output
    // as unordered access.
    EXPECT_EQ(handle_array_get(&d->textures, gpu_texture_bits(color))->state, (u32)D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    EXPECT_EQ(handle_array_get(&d->textures, gpu_texture_bits(gpu_temporal_upscaler_value(u)))->state,
              (u32)D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    // Evaluation leaves no pipeline bound, so the next draw has to bind one again.
    EXPECT_EQ(d->current_pipeline, 0u);
    EXPECT_EQ(d->pipeline_ready, 0u);
    const GpuTemporalUpscaleInputs exposed = {color, depth, motion, 0.0f, 0.0f, 0, 2.5f};
    gpu_temporal_upscale(u, &exposed);
    // A nonzero exposure is passed through unchanged, and reset 0 clears Reset. The same block p
    // is reused across evaluations.
    EXPECT_EQ(p->f["DLSS.Pre.Exposure"], 2.5f);
    EXPECT_EQ(p->i["Reset"], 0);
    // A handle that was never issued stops the program with an assert.
    EXPECT_DEATH(gpu_temporal_upscale(0x300000001ull, &in), rx("assert triggered: gpu_temporal_upscale: invalid upscaler handle"));
    gpu_end_frame();
    // After the frame ends, evaluating stops the program with an assert.
    EXPECT_DEATH(gpu_temporal_upscale(u, &in), rx("assert triggered: gpu_temporal_upscale: must be called in a frame"));
}

TEST_F(GpuNgxTest, TheNinthDestroyWithoutAFrameReleasesTheEightBefore) {
    start(0x10DE, true);
    std::vector<GpuTemporalUpscaler> all;
    for (u32 i = 0; i < 9; ++i) all.push_back(make(64, 64, 128, 128));
    // Destroys made outside a frame are only queued at first.
    for (u32 i = 0; i < 8; ++i) gpu_destroy_temporal_upscaler(all[i]);
    EXPECT_EQ(state.released_features, 0u);
    EXPECT_EQ(d->ngx_release_count, 8u);
    // The ninth queued destroy releases the eight before it, together with their parameter blocks;
    // the ninth stays queued.
    gpu_destroy_temporal_upscaler(all[8]);
    EXPECT_EQ(state.released_features, 8u);
    EXPECT_EQ(state.destroyed_parameters, 8u);
    EXPECT_EQ(d->ngx_release_count, 1u);
    // The last one goes once the frame counter is more than 3 past its stamp.
    for (u32 i = 0; i < 4; ++i) {
        gpu_begin_frame();
        gpu_end_frame();
    }
    EXPECT_EQ(state.released_features, 8u);
    gpu_begin_frame();
    gpu_end_frame();
    // The fifth frame puts the counter more than 3 past the stamp of the remaining entry, so it is
    // released and the queue is empty.
    EXPECT_EQ(state.released_features, 9u);
    EXPECT_EQ(d->ngx_release_count, 0u);
}

}  // namespace
