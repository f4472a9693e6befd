// The uniform blocks of immediate view draws: the scene block of the main view and of other views,
// the shared _KxLighting upload, per-draw lights and the no-ambient and no-shadow switches.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"
#include "frame_test_support.h"

namespace {

// Each test starts from a renderer that has already drawn one frame through a camera at
// camera_init's defaults, so r->frame->main_view exists, and from an open GPU frame, which the
// per-frame lighting upload belongs to.
struct RendererViewUniforms : FrameFixture {
    RendererState* r = nullptr;
    Camera camera;
    void SetUp() override {
        FrameFixture::SetUp();
        r = init();
        camera_init(&camera, nullptr);
        RendererDrawDesc d = {};
        d.view = &camera;
        frame(r, &d);  // the main view
        gpu_begin_frame();
    }
    // A 64-bit texture value is split before the bindless lookup: its low 32 bits become the first
    // GpuTexture field and its high 32 bits the second.
    u32 index_of(u64 texture) { return gpu_get_bindless_index(GpuTexture{(u32)texture, (u32)(texture >> 32)}); }
};

// Searches the lighting member table linearly by name; a name missing from the table gives 0, the
// same value as a member that starts the block.
u32 lighting_offset(const char* name) {
    for (const RendererLightingMember& m : renderer_lighting_members)
        if (strcmp(m.name, name) == 0) return m.offset;
    return 0;
}

TEST_F(RendererViewUniforms, MainViewKeepsTheFramesTextures) {
    RendererDrawInstancesDesc d = {};
    d.view = &r->frame->main_view;
    RendererBlockBinding scene, lighting;
    // The main view reports 1 and takes the frame's scene colour copy and depth indices at bytes
    // 272 and 276.
    EXPECT_EQ(renderer_view_uniforms(r, &d, &scene, &lighting), 1u);
    const u8* s = uniform_bytes(scene);
    EXPECT_EQ((i32)u32_at(s, 272), r->scene_params.scene_color_copy_index);
    EXPECT_EQ((i32)u32_at(s, 276), r->scene_params.depth_index);
    EXPECT_EQ(u32_at(s, 328), 0u);
    EXPECT_EQ(memcmp(s + 0, &r->frame->main_view.jittered_view_proj, 64), 0);
    EXPECT_EQ(memcmp(s + 496, &r->frame->main_view.jittered_view_proj, 64), 0);
    EXPECT_EQ(f32_at(s, 688), 2.0f);
    EXPECT_EQ(f32_at(s, 692), 1.0f);
    EXPECT_EQ(u32_at(s, 324), 1u);
}

TEST_F(RendererViewUniforms, AnotherViewPointsAtTheDefaults) {
    Camera other;
    CameraInitDesc c = {};
    c.position = v3{10, 0, 0};
    camera_init(&other, &c);
    RendererView view;
    renderer_view_setup(&view, &other, &other.proj, 64, 32, 1, nullptr);
    RendererDrawInstancesDesc d = {};
    d.view = &view;
    RendererBlockBinding scene, lighting;
    // Any view other than the frame's main one reports 0, so the scene block falls back to the
    // black texture and the default depth target, and byte 328 flags this.
    EXPECT_EQ(renderer_view_uniforms(r, &d, &scene, &lighting), 0u);
    const u8* s = uniform_bytes(scene);
    EXPECT_EQ(u32_at(s, 272), index_of(r->black_texture));
    EXPECT_EQ(u32_at(s, 276), gpu_get_bindless_index(gpu_get_render_target_depth_texture(r->default_depth_target)));
    EXPECT_EQ(u32_at(s, 328), 1u);
    EXPECT_EQ(u32_at(s, 308), 64u);
    EXPECT_EQ(u32_at(s, 312), 32u);
    EXPECT_EQ(f32_at(s, 256), 10.0f);
    const u8* l = uniform_bytes(lighting);
    EXPECT_EQ(memcmp(l + lighting_offset("_KxFogInput") + 32, &view.inv_view_proj_rotation, 64), 0);
    EXPECT_EQ(u32_at(l, lighting_offset("_KxAoInput")), 0xFFFFFFFFu);
}

// Asking for the lighting block before and after two view uploads in one GPU frame yields the same
// offset and block, so the block is written once per frame.
TEST_F(RendererViewUniforms, OneLightingUploadPerGpuFrame) {
    RendererBlockBinding a, b;
    renderer_lighting_block(&a, r);
    RendererDrawInstancesDesc d = {};
    d.view = &r->frame->main_view;
    RendererBlockBinding scene, lighting;
    renderer_view_uniforms(r, &d, &scene, &lighting);
    renderer_view_uniforms(r, &d, &scene, &lighting);
    renderer_lighting_block(&b, r);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.block, b.block);
    gpu_end_frame();
    gpu_begin_frame();
    renderer_lighting_block(&b, r);
    EXPECT_NE(a.frame, b.frame);
}

// A count of 6 is more than the four lights written, and byte 480 records 4; light 1 has a zero
// direction. With ev100 1 the exposure input holds 1.2 x 2^1 = 2.4, and e is its inverse, 1/2.4.
// Each light's intensity lands scaled by e over pi, the ambient by 2 x e, and the ambient colour
// 0.5 as its linear value, near 0.214.
TEST_F(RendererViewUniforms, DrawLightsAndSwitches) {
    RendererInstanceLights lights = {};
    lights.count = 6;
    for (u32 i = 0; i < 4; ++i) lights.lights[i] = RendererInstanceLight{v3{0, 0, i == 1 ? 0.0f : 2.0f}, v3{1, 1, 1}, 1.0f};
    lights.ambient_color = v3{0.5f, 0.5f, 0.5f};
    lights.ambient_intensity = 2.0f;
    lights.ev100 = 1.0f;
    RendererDrawInstancesDesc d = {};
    d.view = &r->frame->main_view;
    d.lights = &lights;
    d.no_shadows = 1;
    RendererBlockBinding scene, lighting;
    renderer_view_uniforms(r, &d, &scene, &lighting);
    const u8* s = uniform_bytes(scene);
    const f32 e = 0.8333333f / 2.0f;
    EXPECT_EQ(u32_at(s, 480), 4u);
    EXPECT_FLOAT_EQ(f32_at(s, 304), e);
    EXPECT_EQ(f32_at(s, 336 + 8), 1.0f);   // normalised
    EXPECT_EQ(f32_at(s, 368 + 8), 0.0f);   // zero direction stays zero
    EXPECT_FLOAT_EQ(f32_at(s, 336 + 28), e / (f32)M_PI);
    EXPECT_NEAR(f32_at(s, 464), 0.214f, 0.001f);
    EXPECT_FLOAT_EQ(f32_at(s, 476), 2.0f * e);
    const u8* l = uniform_bytes(lighting);
    EXPECT_FLOAT_EQ(f32_at(l, lighting_offset("_KxExposureInput") + 4), 2.4f);
    EXPECT_EQ(u32_at(l, lighting_offset("_KxShadowInput") + 344), 0u);
    EXPECT_EQ(u32_at(l, lighting_offset("_KxAmbientInput")), 0xFFFFFFFFu);

    // With no per-draw lights and no_ambient set, the scene's ambient term is 0. The ambient input
    // keeps only its first word of 0xFFFFFFFF, and the rest is zero.
    d.lights = nullptr;
    d.no_ambient = 1;
    renderer_view_uniforms(r, &d, &scene, &lighting);
    s = uniform_bytes(scene);
    EXPECT_EQ(f32_at(s, 476), 0.0f);
    l = uniform_bytes(lighting);
    EXPECT_EQ(u32_at(l, lighting_offset("_KxAmbientInput")), 0xFFFFFFFFu);
    for (u32 o = 4; o < 32; o += 4) EXPECT_EQ(u32_at(l, lighting_offset("_KxAmbientInput") + o), 0u);
}

}  // namespace
