// The grading look-up texture: the parameter block from the settings, the white balance, and the
// bake that runs only when the block changes.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/renderer_grading.h"
#include "frame_test_support.h"

namespace {

// FrameFixture supplies init(), which builds the renderer whose grade texture and pipeline the
// bake test borrows.
struct RendererGrading : FrameFixture {};

// Runs the same two steps as the renderer: settings to grade input, then grade input to the
// parameter block.
RendererGradeParams params_of(const PostProcessingParams& p) {
    RendererGradeInput in;
    renderer_grade_input(&in, &p);
    RendererGradeParams out;
    renderer_grade_params(&out, &in);
    return out;
}

PostProcessingParams grading_defaults() {
    PostProcessingParams p;
    renderer_post_settings_defaults(&p);
    return p;
}

// The neutral block has all feature flags off, identity mixer rows, unit gain and zero lift. The
// white balance only has to come within 2e-3 of one, because it is computed and not stored.
TEST(RendererGradeParams, DefaultsAreNeutral) {
    RendererGradeParams g = params_of(grading_defaults());
    EXPECT_EQ(g.split_toning, 0u);
    EXPECT_EQ(g.mixer, 0u);
    EXPECT_EQ(g.display, 0u);
    const f32 identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(g.mixer_red[i], identity[0][i]);
        EXPECT_EQ(g.mixer_green[i], identity[1][i]);
        EXPECT_EQ(g.mixer_blue[i], identity[2][i]);
        EXPECT_NEAR(g.white_balance[i], 1.0f, 2e-3f) << i;
        EXPECT_EQ(g.split_shadows[i], 0.5f);
        EXPECT_EQ(g.display_gain[i], 1.0f);
        EXPECT_EQ(g.display_lift[i], 0.0f);
    }
    EXPECT_EQ(g.contrast, 1.0f);
    EXPECT_EQ(g.saturation, 1.0f);
    EXPECT_EQ(g.exposure, 1.0f);
    EXPECT_EQ(g.color_filter[0], 1.0f);
}

TEST(RendererGradeParams, TemperatureSlopes) {
    // A cold shift uses the 0.1 slope, a warm one 0.05: compare with the coefficients of the
    // chromaticity x they must produce.
    struct Case { f32 temperature, x; } cases[] = {{-65.0f, 0.31271f + 0.1f}, {65.0f, 0.31271f - 0.05f}};
    for (const Case& c : cases) {
        f32 out[3];
        renderer_grade_white_balance(c.temperature, 0.0f, out);
        // The expected red coefficient is rebuilt from x through the same chain of formulas, and
        // must agree to 1e-5.
        f32 y = 2.87f * c.x - 3.0f * c.x * c.x - 0.27509508f;
        f32 X = c.x / y, Z = (1.0f - c.x - y) / y;
        f32 L = 0.7328f * X + 0.4296f - 0.1624f * Z;
        EXPECT_NEAR(out[0], 0.949237f / L, 1e-5f) << c.temperature;
    }
}

TEST(RendererGradeParams, FlagsFollowTheirGroups) {
    PostProcessingParams p = grading_defaults();
    // A balance change alone leaves split toning off but is still copied into the block.
    p.split_balance = 0.3f;
    RendererGradeParams g = params_of(p);
    EXPECT_EQ(g.split_toning, 0u);
    EXPECT_EQ(g.split_balance, 0.3f);
    p.split_highlights.y = 0.1f;
    EXPECT_EQ(params_of(p).split_toning, 1u);
    p = grading_defaults();
    // A single negative mixer entry turns the mixer on, and the other entries of that row stay at
    // their identity values.
    p.mixer_blue.x = -0.2f;
    g = params_of(p);
    EXPECT_EQ(g.mixer, 1u);
    EXPECT_FLOAT_EQ(g.mixer_blue[0], -0.2f);
    EXPECT_EQ(g.mixer_blue[2], 1.0f);
    p = grading_defaults();
    p.display_lift.z = 0.01f;
    EXPECT_EQ(params_of(p).display, 1u);
    p = grading_defaults();
    // The ACES mode sets both the aces flag and the stored mode value.
    p.tonemap_mode = TONEMAP_ACES;
    g = params_of(p);
    EXPECT_EQ(g.aces, 1u);
    EXPECT_EQ(g.tonemap_mode, (u32)TONEMAP_ACES);
}

TEST_F(RendererGrading, BakesOnlyWhenTheBlockChanges) {
    RendererState* r = init();
    // A local grade state borrows the renderer's texture and pipeline, so the test controls what
    // was last baked.
    RendererGradeLut state = {};
    state.texture = r->grade_lut;
    state.pipeline = r->grade_lut_pipeline;
    RendererGradeLut* lut = &state;
    gpu_begin_frame();
    PostProcessingParams p = grading_defaults();
    RendererGradeInput in;
    renderer_grade_input(&in, &p);
    // The trace is cleared so that only this test's dispatches are counted.
    d3d12_shim_clear_trace();
    // A bake returns 1 when it records a dispatch and 0 when the block equals the last baked one.
    EXPECT_EQ(renderer_grade_lut_bake(lut, &in), 1u);
    EXPECT_EQ(renderer_grade_lut_bake(lut, &in), 0u);
    p.vignette_intensity = 0.7f;  // not part of the block
    renderer_grade_input(&in, &p);
    EXPECT_EQ(renderer_grade_lut_bake(lut, &in), 0u);
    p.split_balance = 0.5f;
    renderer_grade_input(&in, &p);
    // The balance is part of the block, so this is the second bake.
    EXPECT_EQ(renderer_grade_lut_bake(lut, &in), 1u);
    // last holds the block of the latest bake, whose split toning is still off because only the
    // balance changed.
    EXPECT_EQ(lut->last.split_toning, 0u);
    gpu_end_frame();
    u32 dispatches = 0;
    // Two bakes must have recorded exactly two dispatches of this size.
    for (const std::string& line : work_trace()) dispatches += line == "Dispatch 128 4 1";
    EXPECT_EQ(dispatches, 2u);
}

}  // namespace
