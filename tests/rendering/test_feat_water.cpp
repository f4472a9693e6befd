// Water: the 48 words of "_KxWaterInput" (wave limits, clamps, the amplitude sum, jitter), the
// defaults, the detail bake once, the scene-colour copy request, quality, the water material.
#include <math.h>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/water.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer_frame.h"
#include "feat4_test_support.h"
#include "test_support.h"

using namespace feat4_test;

namespace feat_water_test {

// wave_count 12 is cut to 8, waves 4..7 are filled at 90 degrees, and wavelength 0, a negative
// amplitude, a zero detail_tile and a negative reflection distance are all fed in to see how the
// block clamps them.
TEST(WaterBlock, WavesAndClamps) {
    WaterParams p;
    water_params_default(&p);
    p.wave_count = 12;
    for (u32 i = 4; i < 8; ++i) p.waves[i] = WaterWave{90.0f, 2.0f, 0.5f};
    p.waves[1].wavelength = 0.0f;
    p.waves[2].amplitude = -1.0f;
    p.detail_tile = 0.0f;
    p.reflection_distance = -3.0f;
    u32 w[48];
    // The time 2.5 lands in word 33, and the last three arguments land in words 35, 43 and 45.
    water_input_block(w, &p, 2.5f, 1, 64, 1);
    auto f = [&](u32 i) { f32 v; memcpy(&v, &w[i], 4); return v; };
    EXPECT_EQ(w[32], 8u);
    // Word 44 sums the amplitudes of only the eight used waves, with the negative amplitude
    // counted as zero.
    EXPECT_FLOAT_EQ(f(44), 0.35f + 0.2f + 0.0f + 0.06f + 4 * 0.5f);  // the eight used waves
    EXPECT_FLOAT_EQ(f(4 + 2), 0.001f);  // wavelength 0
    EXPECT_EQ(f(8 + 3), 0.0f);          // a negative amplitude
    EXPECT_FLOAT_EQ(f(4 + 0), sinf(30.0f * 0.017453292f));
    EXPECT_FLOAT_EQ(f(4 + 1), cosf(30.0f * 0.017453292f));
    EXPECT_FLOAT_EQ(f(28 + 0), 1.0f);   // 90 degrees
    EXPECT_EQ(f(33), 2.5f);
    EXPECT_FLOAT_EQ(f(34), 0.9f);
    EXPECT_EQ(w[35], 1u);
    EXPECT_FLOAT_EQ(f(36), 0.2f);
    EXPECT_FLOAT_EQ(f(38), 0.001f);
    EXPECT_FLOAT_EQ(f(40), 0.4f);
    EXPECT_EQ(w[43], 64u);
    EXPECT_EQ(w[45], 1u);
    EXPECT_FLOAT_EQ(f(46), 0.001f);
    EXPECT_EQ(w[47], 0u);
    // Fewer waves leave the rest zero.
    p.wave_count = 2;
    // With two waves, words 8..31 stay zero, and the zero last argument clears word 45.
    water_input_block(w, &p, 0, 0, 32, 0);
    for (u32 i = 8; i < 32; ++i) EXPECT_EQ(w[i], 0u) << i;
    EXPECT_EQ(w[45], 0u);
}

// make enables water in the init record, copying in params when given, and looks up the feature by
// name; frame runs only the before-shadows phase with the given time.
struct Water : Feat4Fixture {
    RendererState* r = nullptr;
    WaterFeature* f = nullptr;
    void make(const WaterParams* p = nullptr) {
        RendererInitDesc d = {};
        d.water_enabled = 1;
        if (p) d.water = *p;
        r = init(d);
        f = feature<WaterFeature>(r, "kx_water");
        ASSERT_NE(f, nullptr);
    }
    void frame(f32 time) {
        RendererRecordContext c = context(nullptr, 1280, 720);
        c.time = time;
        run_phase(r, RENDERER_PHASE_BEFORE_SHADOWS, c);
    }
};

TEST_F(Water, DefaultsBakeOnceAndTheCopyRequest) {
    // Word 42 is checked against the bindless index of the detail texture, rebuilt from the low
    // and high 32 bits of its u64 handle.
    make();  // wave_count 0 in the init record: the defaults
    EXPECT_EQ(f->params.wave_count, 4u);
    EXPECT_FLOAT_EQ(f->params.waves[0].wavelength, 18.0f);
    EXPECT_FLOAT_EQ(f->params.waves[3].direction_deg, 75.0f);
    EXPECT_EQ(r->scene_color_copy, 1u);
    RendererFeatureSlot* s = renderer_feature_slot(r, f->feature);
    EXPECT_EQ(s->order, -1000000);
    EXPECT_EQ(s->compute_pipeline_count, 1u);
    EXPECT_EQ(s->outputs[0].published, f->detail);
    EXPECT_EQ(texture_size(f->detail), std::make_pair(256u, 256u));
    frame(1.5f);
    // The 256 x 256 detail texture is baked with a 32 x 32 dispatch on the first frame.
    EXPECT_EQ(executed("Dispatch"), std::vector<std::string>{"Dispatch 32 32 1"});
    std::vector<std::vector<u8>> bake = compute_uploads(16);
    ASSERT_EQ(bake.size(), 1u);
    EXPECT_EQ(word_u32(bake[0], 0), 256u);
    EXPECT_EQ(word_u32(bake[0], 1), 24u);
    EXPECT_EQ(word_u32(bake[0], 2), 7u);
    EXPECT_EQ(word_f32(bake[0], 3), 1.0f);
    const u8* in = block(r, "_KxWaterInput");
    EXPECT_EQ(word_u32(in, 32), 4u);
    EXPECT_EQ(word_f32(in, 33), 1.5f);
    EXPECT_EQ(word_u32(in, 42), gpu_get_bindless_index(GpuTexture{(u32)f->detail, (u32)(f->detail >> 32)}));
    EXPECT_EQ(word_u32(in, 43), 32u);
    EXPECT_EQ(word_u32(in, 45), 0u);
    // A second frame must not dispatch again, because the detail texture is already baked.
    frame(2.0f);
    EXPECT_TRUE(executed("Dispatch").empty());  // baked once
}

TEST_F(Water, GivenParamsSetterQualityAndJitter) {
    WaterParams p;
    water_params_default(&p);
    p.wave_count = 1;
    p.steepness = 0.5f;
    make(&p);
    EXPECT_EQ(f->params.wave_count, 1u);
    p.wave_count = 3;
    // renderer_set_water replaces the params, while nullptr leaves them as they were.
    renderer_set_water(r, &p);
    EXPECT_EQ(f->params.wave_count, 3u);
    renderer_set_water(r, nullptr);
    EXPECT_EQ(f->params.wave_count, 3u);
    // Quality 1 keeps the switch off; 2 turns it on with 32 samples, and 3 raises that to 64,
    // which then show in words 35 and 43.
    set_quality(r, 1);
    EXPECT_EQ(f->quality_switch, 0u);
    set_quality(r, 2);
    EXPECT_EQ(f->quality_switch, 1u);
    EXPECT_EQ(f->quality_samples, 32u);
    set_quality(r, 3);
    EXPECT_EQ(f->quality_samples, 64u);
    // A nonzero jitter sets word 45 to 1 on the next frame.
    r->frame->jitter[0] = 0.25f;
    frame(0);
    EXPECT_EQ(word_u32(block(r, "_KxWaterInput"), 45), 1u);
    EXPECT_EQ(word_u32(block(r, "_KxWaterInput"), 35), 1u);
    EXPECT_EQ(word_u32(block(r, "_KxWaterInput"), 43), 64u);
}

TEST_F(Water, PendingPipelinePostponesTheBake) {
    make();
    // Pipeline creation is held so the new detail pipeline stays pending; the first frame must
    // then skip the bake and deactivate the feature slot.
    d3d12_shim_hold_pipeline_creation(1);
    u64 old = f->detail_pipeline;
    GpuComputePipelineDesc d;
    builtin_compute_desc(&d, "water_detail", 8, 8, 1);
    f->detail_pipeline = gpu_make_compute_pipeline(&d);
    r->frame_counter = 1;
    frame(0.5f);
    EXPECT_TRUE(executed("Dispatch").empty());
    EXPECT_EQ(f->detail_baked, 0);
    EXPECT_FALSE(renderer_feature_slot(r, f->feature)->active);  // the renderer holds a required pipeline back
    // Once creation resumes and compiles finish, the old pipeline can be destroyed and the next
    // frame bakes, also writing its own time 0.75 into word 33.
    d3d12_shim_hold_pipeline_creation(0);
    compiled();
    gpu_destroy_compute_pipeline(old);
    frame(0.75f);
    EXPECT_EQ(executed("Dispatch"), std::vector<std::string>{"Dispatch 32 32 1"});
    EXPECT_EQ(word_f32(block(r, "_KxWaterInput"), 33), 0.75f);
}

TEST_F(Water, MaterialWithItsFiveProperties) {
    make();
    WaterMaterialParams p;
    water_material_params_default(&p);
    p.smoothness = 0.5f;
    u64 m = water_material_create(r, &p);
    ASSERT_NE(m, 0u);
    RendererMaterial* rec = renderer_material_data(r, m);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->mat.properties.count, 5u);
    const u32* words = renderer_material_words(r, rec);
    // The first 11 words are read as floats; smoothness 0.5 shows in word 8 or 9.
    f32 v[11];
    memcpy(v, words, sizeof v);
    EXPECT_FLOAT_EQ(v[0], 0.3409f);
    EXPECT_EQ(v[3], 0.0f);
    EXPECT_FLOAT_EQ(v[4], 0.0026400704f);
    EXPECT_EQ(v[7], 1.0f);
    EXPECT_EQ(v[8], 0.5f);
    EXPECT_EQ(v[9], 0.5f);
    EXPECT_EQ(v[10], 1.0f);
    RendererMaterialPipelineInfo info = renderer_material_pipeline_info(r, m);
    EXPECT_EQ(info.depth_write, 0u);
    // A material is still created when no params are given.
    EXPECT_NE(water_material_create(r, nullptr), 0u);
}

}  // namespace feat_water_test
