// kx_atmosphere: the block, the CPU transmittance and sun disk, the lookup schedule, quality and
// the sky capture test.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/features/sky/atmosphere.h"
#include "engine/rendering/features/sky/sky.h"
#include "engine/rendering/renderer_settings.h"
#include "sky_test_support.h"

namespace test_feat_atmosphere {

const f32 kPi = 3.14159265358979f;

TEST(AtmosphereModel, NullOrInvertedRadiiGiveTheDefaults) {
    SkyAtmosphereParams def;
    sky_atmosphere_params_default(&def);
    SkyAtmosphereParams inverted = def;
    inverted.bottom_radius_km = 7000.0f;
    inverted.mie_phase_g = 0.1f;
    SkyAtmosphereParams equal = inverted;
    equal.top_radius_km = 7000.0f;
    for (const SkyAtmosphereParams* in : {(const SkyAtmosphereParams*)nullptr, (const SkyAtmosphereParams*)&inverted,
                                          (const SkyAtmosphereParams*)&equal}) {
        SkyAtmosphereParams p = sky_atmosphere_params_or_default(in);
        EXPECT_EQ(memcmp(&p, &def, sizeof p), 0);
    }
    EXPECT_EQ(def.top_radius_km, 6460.0f);
    EXPECT_EQ(def.sun_angular_diameter, 0.0093084f);
}

// The 224 bytes word by word for the default atmosphere, a sun along (0.6, 0.8, 0), illuminance
// (1, 2, 3), a camera 500 m up, a 192 x 108 sky view and time 7.5.
TEST(AtmosphereModel, BlockWordByWord) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    SkyAtmosphereInput in = {};
    in.sun_direction = v3{0.6f, 0.8f, 0.0f};
    in.sun_illuminance = v3{1.0f, 2.0f, 3.0f};
    in.camera_height = 500.0f;
    in.time = 7.5f;
    in.sky_view_width = 192;
    in.sky_view_height = 108;
    in.samples_min = 4.0f;
    in.samples_max = 14.0f;
    SkyAtmosphereBlock b;
    sky_atmosphere_block(&b, &p, &in);
    const f32 half = 15.0f;
    const f32 solid = 2.0f * kPi * (1.0f - cosf(0.5f * 0.0093084f));
    const f32 expected[56] = {
        0.005802f, 0.013558f, 0.0331f, 6360.0f,                          // rayleigh, bottom
        0.003996f, 0.003996f, 0.003996f, 6460.0f,                         // mie, top
        0.003996f + 0.000444f, 0.003996f + 0.000444f, 0.003996f + 0.000444f, 0.8f,  // extinction, g
        0.000444f, 0.000444f, 0.000444f, -1.0f / 8.0f,                    // absorption, rayleigh exp
        0.00065f, 0.001881f, 0.000085f, -1.0f / 1.2f,                     // ozone, mie exp
        0.0f, 0.0f, 0.0f, 25.0f,                                           // albedo, ozone centre
        1.0f / half, (half - 25.0f) / half, -1.0f / half, (25.0f + half) / half,
        0.6f, 0.8f, 0.0f, 1.0f,                                            // sun, multi-scattering
        1.0f, 2.0f, 3.0f, 0.5f * 0.0093084f,                               // illuminance, half angle
        0.0f, 6360.0f + 0.5f, 0.0f, 1.0f / solid,                          // camera, inverse solid angle
        256.0f, 64.0f, 32.0f, 32.0f, 192.0f, 108.0f, 4.0f, 14.0f,
        0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 7.5f, 0.0f, 0.0f,
    };
    const f32* words = (const f32*)&b;
    for (u32 i = 0; i < 56; ++i) EXPECT_FLOAT_EQ(words[i], expected[i]) << "byte " << i * 4;
}

TEST(AtmosphereModel, CameraBelowGroundCountsAsOneMetreUp) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    EXPECT_FLOAT_EQ(sky_atmosphere_camera_radius(&p, -250.0f), 6360.001f);
    EXPECT_FLOAT_EQ(sky_atmosphere_camera_radius(&p, 0.0f), 6360.001f);
    EXPECT_FLOAT_EQ(sky_atmosphere_camera_radius(&p, 2000.0f), 6362.0f);
}

TEST(AtmosphereModel, SunDiskVisibleFractionAroundTheHorizon) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    const f32 r = 6361.0f;
    const f32 k = p.bottom_radius_km / r;
    const f32 h = acosf(-sqrtf(1.0f - k * k));
    const f32 g = 0.5f * p.sun_angular_diameter;
    struct Case {
        f32 zenith;
        f32 fraction;
    } cases[] = {{h, 0.5f}, {h - g, 1.0f}, {h + g, 0.0f}, {0.2f, 1.0f}, {3.0f, 0.0f}};
    for (const Case& c : cases) EXPECT_NEAR(sky_atmosphere_sun_visible_fraction(&p, r, cosf(c.zenith)), c.fraction, 1e-2f) << c.zenith;
    // A point sun: visible exactly while above the horizon.
    p.sun_angular_diameter = 0.0f;
    EXPECT_EQ(sky_atmosphere_sun_visible_fraction(&p, r, cosf(h - 0.01f)), 1.0f);
    EXPECT_EQ(sky_atmosphere_sun_visible_fraction(&p, r, cosf(h + 0.01f)), 0.0f);
}

TEST(AtmosphereModel, Transmittance) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    v3 one = sky_atmosphere_transmittance(&p, 6360.001f, 1.0f, 0);
    EXPECT_EQ(one.x, 1.0f);
    // Straight up: blue is dimmed most; toward the horizon far more air is crossed.
    v3 up = sky_atmosphere_transmittance(&p, 6360.001f, 1.0f, 40);
    v3 low = sky_atmosphere_transmittance(&p, 6360.001f, 0.05f, 40);
    EXPECT_GT(up.x, up.z);
    EXPECT_GT(up.x, 0.8f);
    EXPECT_LT(up.x, 1.0f);
    EXPECT_LT(low.x, up.x);
    // Above the top nothing is crossed looking up.
    v3 space = sky_atmosphere_transmittance(&p, 6500.0f, 1.0f, 40);
    EXPECT_EQ(space.x, 1.0f);
    // Straight up the path is the top minus the camera radius: a uniform-density check with a
    // thin Rayleigh-only shell.
    SkyAtmosphereParams flat = p;
    flat.mie_scattering = flat.mie_absorption = flat.ozone_absorption = v3{0.0f, 0.0f, 0.0f};
    flat.rayleigh_scale_height_km = 1e9f;
    v3 t = sky_atmosphere_transmittance(&flat, 6400.0f, 1.0f, 40);
    EXPECT_NEAR(t.x, expf(-0.005802f * 60.0f), 1e-4f);
    // The main-light factor: transmittance times the visible fraction.
    v3 f = sky_atmosphere_light_factor(&p, v3{0.0f, -2.0f, 0.0f}, 0.0f);
    EXPECT_NEAR(f.x, up.x, 1e-6f);
}

// The capture test while a sun sweeps 0.12 degrees a frame and then stops.
TEST(AtmosphereModel, SlowSunRecapturesPastHalfADegreeThenOnceWhenItStops) {
    SkyAtmosphereParams p;
    sky_atmosphere_params_default(&p);
    SkyCaptureState s = {};
    const v3 color = {1.0f, 0.9f, 0.8f};
    const f32 r = 6360.001f;
    std::vector<u32> captures;
    f32 zenith = 0.5f, last_mu = 0.0f;
    for (u32 frame = 0; frame < 20; ++frame) {
        if (frame < 14) zenith += 0.12f * kPi / 180.0f;
        f32 mu = cosf(zenith);
        if (sky_capture_wanted(&s, &p, r, mu, color)) {
            sky_capture_taken(&s, r, mu, color);
            captures.push_back(frame);
        }
        last_mu = mu;
    }
    // Frame 0 (the first), then past 0.5 degrees (5 steps), again 5 later, then the stop at 14.
    EXPECT_EQ(captures, (std::vector<u32>{0, 5, 10, 14}));
    EXPECT_EQ(s.mu, last_mu);
    // A colour change past 2 percent while moving.
    EXPECT_TRUE(sky_capture_wanted(&s, &p, r, last_mu, v3{1.0f, 0.9f, 0.9f}));
}

struct AtmosphereFrame : SkyFrameFixture {
    RendererState* r = nullptr;
    SkyAtmosphereFeature* s = nullptr;
    void SetUp() override {
        SkyFrameFixture::SetUp();
        RendererInitDesc d = {};
        d.sky_atmosphere_enabled = 1;
        r = init(d);
        s = renderer_sky_atmosphere_feature(r);
        ASSERT_NE(s, nullptr);
        sky_quality(r, "kx_atmosphere", RENDERER_QUALITY_MEDIUM);  // no capture or aerial volume
    }
};

TEST_F(AtmosphereFrame, Registration) {
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    EXPECT_EQ(slot->order, -999999);
    EXPECT_EQ(slot->lighting_slots, 1u << 2);
    EXPECT_EQ(renderer_lighting_slot_owned(r, 2), s->handle);
    EXPECT_EQ(r->main_light_source, s->handle);
    EXPECT_EQ(slot->compute_pipeline_count, 6u);
    EXPECT_EQ(sky_published(r, "kx_atmosphere", "kx_sky_view_lut"), s->sky_view);
    EXPECT_EQ(sky_published(r, "kx_atmosphere", "kx_sky_transmittance_lut"), s->transmittance);
    EXPECT_EQ(sky_published(r, "kx_atmosphere", "kx_sky_aerial"), 0u);
    EXPECT_EQ(renderer_find_published_buffer(r, fnv1a32_cstr("_KxSkySh")), s->sh_buffer);
}

TEST_F(AtmosphereFrame, LookupsOnceSkyViewOnlyOnChangeAndHarmonicsAfterIt) {
    const std::vector<std::string> first = {"Dispatch 32 8 1", "Dispatch 32 32 1", "Dispatch 24 14 1", "Dispatch 1 1 1"};
    EXPECT_EQ(dispatches(run(r)), first);
    EXPECT_TRUE(dispatches(run(r, 1.0f)).empty());
    camera.pos.y += 100.0f;
    camera_update(&camera, 1280, 720);
    EXPECT_EQ(dispatches(run(r)), (std::vector<std::string>{"Dispatch 24 14 1", "Dispatch 1 1 1"}));
    const u8* block = sky_block(r, "_KxAtmosphere");
    ASSERT_NE(block, nullptr);
    EXPECT_FLOAT_EQ(sky_f32(block, 148), 6360.0f + (camera.pos.y * 0.001f > 0.001f ? camera.pos.y * 0.001f : 0.001f));
    EXPECT_EQ(sky_block_size(r, "_KxAerialPerspective"), 32u);
    EXPECT_EQ(sky_u32(sky_block(r, "_KxAerialPerspective"), 12), 0u);  // no aerial volume below high
}

TEST_F(AtmosphereFrame, WithoutAMainLightTheSunPointsDown) {
    renderer_set_directional_lights(r, nullptr, 0);
    run(r);
    const u8* b = sky_block(r, "_KxAtmosphere");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sky_f32(b, 112), 0.0f);
    EXPECT_EQ(sky_f32(b, 116), -1.0f);
    EXPECT_EQ(sky_f32(b, 128), 0.0f);
    EXPECT_EQ(s->lookups_dirty, 0);  // the lookups were still computed
    EXPECT_EQ(s->sky_view_valid, 1);
}

TEST_F(AtmosphereFrame, QualityRecreatesAndRepublishes) {
    run(r);
    sky_quality(r, "kx_atmosphere", 0);
    EXPECT_EQ(s->sky_view_width, 96u);
    EXPECT_EQ(s->samples_max, 8.0f);
    EXPECT_EQ(sky_published(r, "kx_atmosphere", "kx_sky_view_lut"), s->sky_view);
    EXPECT_EQ(dispatches(run(r)), (std::vector<std::string>{"Dispatch 12 7 1", "Dispatch 1 1 1"}));
    u64 low_view = s->sky_view;
    sky_quality(r, "kx_atmosphere", 1);
    EXPECT_NE(s->sky_view, low_view);
    EXPECT_EQ(s->sky_view_width, 192u);
    EXPECT_EQ(s->capture, 0u);
    sky_quality(r, "kx_atmosphere", 2);
    EXPECT_NE(s->capture, 0u);
    EXPECT_NE(s->aerial, 0u);
    EXPECT_EQ(sky_published(r, "kx_atmosphere", "kx_sky_aerial"), s->aerial);
    // High: sky view, aerial, harmonics, then the first capture, which kx_sky prefilters through
    // its source chain (nine mips) into the five image-lighting mips.
    EXPECT_EQ(dispatches(run(r)),
              (std::vector<std::string>{"Dispatch 24 14 1", "Dispatch 4 4 32", "Dispatch 1 1 1", "Dispatch 32 32 6", "Dispatch 32 32 6",
                                        "Dispatch 16 16 6", "Dispatch 8 8 6", "Dispatch 4 4 6", "Dispatch 2 2 6", "Dispatch 1 1 6",
                                        "Dispatch 1 1 6", "Dispatch 1 1 6", "Dispatch 1 1 6", "Dispatch 32 32 6", "Dispatch 16 16 6",
                                        "Dispatch 8 8 6", "Dispatch 4 4 6", "Dispatch 2 2 6"}));
    // Nothing moves: only the aerial volume runs.
    EXPECT_EQ(dispatches(run(r)), (std::vector<std::string>{"Dispatch 4 4 32"}));
    SkyFeature* sky = renderer_sky_feature(r);
    EXPECT_EQ(sky->capture, s->capture);
    EXPECT_EQ(sky_u32(sky_block(r, "_KxAerialPerspective"), 12), 1u);
    // Back to medium: kx_sky drops the capture.
    sky_quality(r, "kx_atmosphere", 1);
    EXPECT_EQ(sky->capture, 0u);
    EXPECT_EQ(s->capture, 0u);
    EXPECT_EQ(s->aerial, 0u);
}

TEST_F(AtmosphereFrame, MainLightIsDimmedByTheAtmosphere) {
    run(r);
    const RendererDirectionalLightRecord& light = r->scene_params.lights[0];
    RendererMainLightInput in;
    renderer_main_light_input(&in, r);
    v3 k = sky_atmosphere_light_factor(&s->params, v3{in.direction[0], in.direction[1], in.direction[2]}, camera.pos.y);
    EXPECT_NEAR(light.color[2], in.color[2] * k.z, 1e-5f);
    EXPECT_LT(k.z, k.x);
    // Removing the feature clears kx_sky's sun values.
    EXPECT_EQ(renderer_sky_feature(r)->has_sun, 1);
    renderer_remove_feature(r, s->handle);
    EXPECT_EQ(renderer_sky_feature(r)->has_sun, 0);
}

}  // namespace test_feat_atmosphere
