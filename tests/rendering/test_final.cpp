// The final pass: the _FinalParams block and when the screen effects are needed.
#include <gtest/gtest.h>
#include <string.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/renderer_final.h"
#include "frame_test_support.h"

namespace {

// Each case starts from the values renderer_post_settings_defaults writes, so a case tests exactly
// the one change its setter makes.
PostProcessingParams defaults() {
    PostProcessingParams p;
    renderer_post_settings_defaults(&p);
    return p;
}

// Only positive grain counts: -0.5 grain leaves the standard pass, but -0.5 flash and -1 fade
// still need the effects. A vignette needs them only in the post-tonemap mode; intensity alone
// does not. The second edge tint pulse of -0.2 with a second amount of -0.2 needs none, while the
// first pulse alone does. A canvas needs its texture, its strength and a nonzero tile size.
TEST(RendererFinal, EffectsNeeded) {
    struct Case { const char* what; void (*set)(PostProcessingParams*); u32 needed; } cases[] = {
        {"defaults", [](PostProcessingParams*) {}, 0},
        {"grain", [](PostProcessingParams* p) { p->grain = 0.01f; }, 1},
        {"negative grain", [](PostProcessingParams* p) { p->grain = -0.5f; }, 0},
        {"negative flash", [](PostProcessingParams* p) { p->flash = -0.5f; }, 1},
        {"fade", [](PostProcessingParams* p) { p->fade = -1.0f; }, 1},
        {"post-tonemap vignette", [](PostProcessingParams* p) { p->vignette_mode = VIGNETTE_POST_TONEMAP; }, 1},
        {"edge tint pulse alone", [](PostProcessingParams* p) { p->edge_tint_pulse = -0.2f; }, 1},
        {"edge tint pulse cancelled", [](PostProcessingParams* p) { p->edge_tint2_pulse = -0.2f, p->edge_tint2_amount = -0.2f; }, 0},
        {"canvas without tile size", [](PostProcessingParams* p) { p->canvas_texture = GpuTexture{3, 1}, p->canvas_strength = 1.0f; }, 0},
        {"canvas", [](PostProcessingParams* p) { p->canvas_texture = GpuTexture{3, 1}, p->canvas_strength = 1.0f, p->canvas_tile_px = 8; }, 1},
        {"debug nan", [](PostProcessingParams* p) { p->debug_nan = 1; }, 1},
        {"vignette intensity", [](PostProcessingParams* p) { p->vignette_intensity = 1.0f; }, 0},
    };
    // A fresh copy per case keeps one case's change from leaking into the next.
    for (const Case& c : cases) {
        PostProcessingParams p = defaults();
        c.set(&p);
        EXPECT_EQ(renderer_final_fx_needed(&p), c.needed) << c.what;
    }
}

// Reads the block as raw bytes at fixed offsets, so moving or resizing any member of
// RendererFinalParams fails here.
TEST(RendererFinal, ParamsAtTheirOffsets) {
    PostProcessingParams p = defaults();
    p.post_exposure = 1.5f;
    p.brightness = 0.25f;
    p.vignette_intensity = 0.5f;
    p.vignette_rounded = 1;
    p.gamma = 2.2f;
    p.flash = -0.5f;
    p.grain = 0.125f;
    p.dither = 0.75f;
    p.edge_tint2_outer = 9.0f;
    p.debug_nan = 1;
    // Zero-initialised, so every input the test does not set reaches the block as zero.
    RendererFinalInputs in = {};
    in.material_data_index = 17;
    in.sharpen_mode = 2;
    in.sharpen = 0.3f;
    in.raw_display = 1;
    in.output_width = 1920;
    in.output_height = 1080;
    in.display_width = 1600;
    in.display_height = 800;
    in.time = 12.5f;
    RendererFinalParams f;
    renderer_final_params(&f, &p, &in);
    const u8* b = (const u8*)&f;
    // The inputs sit first: the material data index at 16, sharpen mode at 20, raw display at 24,
    // then post exposure and the output size as floats.
    EXPECT_EQ(u32_at(b, 16), 17u);
    EXPECT_EQ(u32_at(b, 20), 2u);
    EXPECT_EQ(u32_at(b, 24), 1u);
    EXPECT_EQ(f32_at(b, 28), 1.5f);
    EXPECT_EQ(f32_at(b, 32), 1920.0f);
    EXPECT_EQ(f32_at(b, 36), 1080.0f);
    EXPECT_FLOAT_EQ(f32_at(b, 40), 0.3f);
    EXPECT_EQ(f32_at(b, 44), 0.25f);
    EXPECT_EQ(f32_at(b, 60), 1.5f);  // x 3 before tonemapping
    EXPECT_EQ(f32_at(b, 64), 0.5f);
    // With the rounded vignette the aspect is display width over display height, 1600 / 800 = 2.
    EXPECT_EQ(f32_at(b, 72), 2.0f);  // rounded: the display's aspect
    EXPECT_FLOAT_EQ(f32_at(b, 76), 1.0f);
    EXPECT_FLOAT_EQ(f32_at(b, 80), 2.2f);
    EXPECT_EQ(u32_at(b, 88), 0u);
    EXPECT_EQ(f32_at(b, 108), -0.5f);
    EXPECT_EQ(f32_at(b, 168), 0.0f);  // canvas off
    EXPECT_EQ(f32_at(b, 172), 0.0f);
    EXPECT_EQ(f32_at(b, 180), 0.125f);
    EXPECT_EQ(f32_at(b, 184), 12.5f);
    EXPECT_EQ(u32_at(b, 188), 0u);
    EXPECT_EQ(f32_at(b, 220), 9.0f);
    EXPECT_EQ(f32_at(b, 224), 0.75f);
    EXPECT_EQ(u32_at(b, 232), 1u);
    EXPECT_EQ(u32_at(b, 236), 0u);

    // In the post-tonemap mode the vignette word at 88 becomes 1 and offset 60 carries the
    // intensity unscaled, 0.5 instead of 0.5 × 3.
    p.vignette_mode = VIGNETTE_POST_TONEMAP;
    // With no display height the rounded aspect comes out as 1.0 rather than 1600 / 0.
    in.display_height = 0;
    renderer_final_params(&f, &p, &in);
    EXPECT_EQ(f32_at(b, 60), 0.5f);
    EXPECT_EQ(u32_at(b, 88), 1u);
    EXPECT_EQ(f32_at(b, 72), 1.0f);  // no display height
}

struct RendererFinalFrame : FrameFixture {};

TEST_F(RendererFinalFrame, TheFrameFillsTheBlock) {
    RendererState* r = init();
    PostProcessingParams p = defaults();
    // A 64-bit texture handle is split into GpuTexture with its low 32 bits first and its high 32
    // bits second; the same split is used for every handle below.
    p.canvas_texture = GpuTexture{(u32)r->black_texture, (u32)(r->black_texture >> 32)};
    p.canvas_strength = 0.5f;  // no tile size: the canvas stays off
    renderer_set_post_settings(r, &p);
    frame(r, nullptr);
    const RendererFinalParams& f = r->frame->final_params;
    GpuTexture hdr = gpu_get_render_target_texture(r->hdr_target, 0);
    // After one frame the block's input is the HDR target's first colour texture. The grading LUT
    // and the black texture stand in for velocity.
    EXPECT_EQ(f.input_index, gpu_get_bindless_index(hdr));
    EXPECT_EQ(f.grade_lut_index, gpu_get_bindless_index(GpuTexture{(u32)r->grade_lut, (u32)(r->grade_lut >> 32)}));
    EXPECT_EQ(f.velocity_index, gpu_get_bindless_index(GpuTexture{(u32)r->black_texture, (u32)(r->black_texture >> 32)}));
    // The canvas is off for want of a tile size, so the white texture is bound instead of the one
    // set, and its strength is written as zero.
    EXPECT_EQ(f.canvas_index, gpu_get_bindless_index(GpuTexture{(u32)r->white_texture, (u32)(r->white_texture >> 32)}));
    EXPECT_EQ(f.canvas_strength, 0.0f);
    EXPECT_EQ(f.output_width, 1280.0f);
    EXPECT_EQ(f.output_height, 720.0f);
    EXPECT_EQ(f.raw_display, 0u);
    // The HDR target has depth, and a zero handle also reports 0.
    EXPECT_EQ(renderer_target_lacks_depth(r->hdr_target), 0u);
    EXPECT_EQ(renderer_target_lacks_depth(0), 0u);
}

// renderer_post_settings hands back the live settings, so a change made through it is picked up by
// the next frame. That frame draws standard_final_fx as its last command, and a negative grain
// switches back to standard_final.
TEST_F(RendererFinalFrame, EffectsSwitchToTheFxMaterialInTheSameFrame) {
    RendererState* r = init();
    const RendererMaterialState* ms = r->materials;
    EXPECT_EQ(r->frame->final_material, ms->standard_final);
    EXPECT_TRUE(renderer_final_material_is_standard(r));
    frame(r, nullptr);
    EXPECT_EQ(r->frame->final_drawn, ms->standard_final);
    renderer_post_settings(r)->grain = 0.5f;
    std::vector<std::string> work = frame(r, nullptr);
    EXPECT_EQ(r->frame->final_drawn, ms->standard_final_fx);
    EXPECT_EQ(work.back(), "DrawInstanced 3 1 0 0");
    renderer_post_settings(r)->grain = -0.5f;
    frame(r, nullptr);
    EXPECT_EQ(r->frame->final_drawn, ms->standard_final);
    // The block's material data index is the drawn material's first data word.
    EXPECT_EQ(r->frame->final_params.material_data_index, renderer_material_shader(r, ms->standard_final)->buffer_view.first);
}

// A handle's generation sits in its upper 32 bits and its index in the lower ones. A handle that
// does not resolve is ignored, and a zero handle selects standard_final.
TEST_F(RendererFinalFrame, FinalMaterialSelection) {
    RendererState* r = init();
    const RendererMaterialState* ms = r->materials;
    renderer_set_final_material(r, ms->standard_final_fx);
    EXPECT_EQ(r->frame->final_material, ms->standard_final_fx);
    EXPECT_FALSE(renderer_final_material_is_standard(r));
    renderer_set_final_material(r, (9ull << 32) | 77);  // stale: nothing changes
    EXPECT_EQ(r->frame->final_material, ms->standard_final_fx);
    renderer_set_final_material(r, 0);  // no generation: standard_final
    EXPECT_EQ(r->frame->final_material, ms->standard_final);
    // A final material that went stale is replaced by standard_final silently.
    r->frame->final_material = 5ull << 32;
    // Captures the log during the frame that meets the stale handle.
    LogCapture log;
    frame(r, nullptr);
    EXPECT_EQ(r->frame->final_material, ms->standard_final);
    EXPECT_EQ(r->frame->final_drawn, ms->standard_final);
}

// record is the pipeline index of standard_final's shader, the key renderer_final_pipeline derives
// output pipelines from. Asking twice for the swap chain gives the same pipeline bits.
TEST_F(RendererFinalFrame, OutputPipelinesAreCachedPerOutputTarget) {
    RendererState* r = init();
    u32 record = renderer_material_shader(r, r->materials->standard_final)->pipeline_index;
    GpuPipeline swap_chain = renderer_final_pipeline(r, record);
    EXPECT_EQ(gpu_pipeline_bits(renderer_final_pipeline(r, record)), gpu_pipeline_bits(swap_chain));
    u32 before = renderer_shader_record(r, record)->derived.count;
    GpuRenderTargetDesc t = {};
    t.label = "final output";
    t.width = 64;
    t.height = 64;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    r->output_target = gpu_make_render_target(&t);
    r->has_output_target = 1;
    // Setting an output target makes the next request derive a new pipeline for its format, which
    // adds one derived entry to the record.
    GpuPipeline target = renderer_final_pipeline(r, record);
    EXPECT_NE(gpu_pipeline_bits(target), gpu_pipeline_bits(swap_chain));
    EXPECT_EQ(renderer_shader_record(r, record)->derived.count, before + 1);
    // Waits for the compile jobs, then polls, so the derived pipeline's state object exists before
    // it is inspected.
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    const GpuPipelineRecord* p = gpu_pipeline_record(gpu_pipeline_bits(target));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->pipeline_state, nullptr);
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC* state = d3d12_shim_graphics_state_desc(p->pipeline_state);
    ASSERT_NE(state, nullptr);
    // The derived state writes one RGBA16F target, the output target's format, with depth testing
    // off.
    EXPECT_EQ(state->NumRenderTargets, 1u);
    EXPECT_EQ(state->RTVFormats[0], DXGI_FORMAT_R16G16B16A16_FLOAT);
    EXPECT_EQ(state->DepthStencilState.DepthEnable, 0);
    // Clearing the output target gives the cached swap chain pipeline back instead of deriving
    // again.
    r->has_output_target = 0;
    r->output_target = 0;
    EXPECT_EQ(gpu_pipeline_bits(renderer_final_pipeline(r, record)), gpu_pipeline_bits(swap_chain));
}

// A run without a window draws its frames all the same: the final image goes into the swap chain's
// stand-in, whose formats are those of the final pipeline, and no frame logs anything.
struct RendererFinalHeadlessFrame : FrameFixture {
    // The fixture's window is zeroed before init runs, so the renderer starts without one.
    RendererFinalHeadlessFrame() { window = 0; }
};

TEST_F(RendererFinalHeadlessFrame, AFrameWithoutAWindowDrawsTheFinalImageAndLogsNothing) {
    RendererState* r = init();
    LogCapture log;
    std::vector<std::string> work;
    for (int f = 0; f < 3; ++f) work = frame(r, nullptr);  // the first frame also bakes the grading
    // Nothing at warning level or above may be logged. A shim error is printed with the first
    // recorded message.
    EXPECT_EQ(log.lines_at_least(LOG_WARN), "");
    EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    EXPECT_EQ(r->frame->final_drawn, r->materials->standard_final);
    EXPECT_EQ(work.back(), "DrawInstanced 3 1 0 0");
}

}  // namespace
