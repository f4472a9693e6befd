// The look on records, without the engine: the presets with their world palettes and weather
// blend, the consolidation's picks, weather easing and per-frame values, the sun light and the
// post-processing record, the sky, flare and resolution descriptions handed to the renderer, the
// sun and post systems on 1 and 4 lanes, and the main-thread rule of the hand-off.
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dravella/dv_flow.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_look.h"
#include "dravella/dv_sky.h"
#include "dravella/dv_track.h"
#include "dravella_test_support.h"
#include "ecs/ecs_test_support.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/sky/sky_records.h"
#include "lib/transform.h"

namespace {

f32 mix(f32 a, f32 b, f32 t) { return a + (b - a) * t; }

DvLookDesc build(i32 p, u32 w, f32 t, const DvTrack* track = nullptr) {
    DvLookDesc d;
    dv_look_desc_build(&d, p, w, t, track);
    return d;
}

// A look, settings and flow as the game starts them, racing at `dt` per frame.
struct LookRig {
    DvLook look = {};
    DvSettings settings = {};
    std::unique_ptr<DvFlow> flow = std::make_unique<DvFlow>();
    u32 world = 0;
    u32 quality = 2;
    LookRig() {
        look.time_of_day = -1;
        look.applied_quality = -2;
        memset(flow.get(), 0, sizeof(DvFlow));
        flow->state = DV_FLOW_RACING;
        settings.atmosphere = 1;
    }
    void frame(f32 dt) {
        flow->sim_dt = dt;
        flow->race_clock += dt;
        dv_look_consolidate_update(&look, &settings, flow.get(), world, nullptr, quality);
    }
};

}  // namespace

TEST(DvLookColor, SrgbDecodingOfPackedColours) {
    struct Case {
        u32 rgb;
        f32 r, g, b;
    } cases[] = {{0xD8A070, 0.686685f, 0.351533f, 0.162029f}, {0xFFFFFF, 1.0f, 1.0f, 1.0f}, {0x000000, 0.0f, 0.0f, 0.0f},
                 // 10 / 255 lies below the curve's knee: the linear part.
                 {0x0A0A0A, 0.00303527f, 0.00303527f, 0.00303527f}};
    for (const Case& c : cases) {
        const v3 l = dv_srgb_to_linear(c.rgb);
        EXPECT_NEAR(l.x, c.r, 1e-5f) << std::hex << c.rgb;
        EXPECT_NEAR(l.y, c.g, 1e-5f) << std::hex << c.rgb;
        EXPECT_NEAR(l.z, c.b, 1e-5f) << std::hex << c.rgb;
    }
    const v3 scaled = dv_look_color_linear(0xD8A070, 2.0f);
    EXPECT_NEAR(scaled.x, 2.0f * 0.686685f, 2e-5f);
}

// The preset, the world override, the golden-hour world table and the weather blend, field by
// field where the tables meet.
TEST(DvLookDesc, WorldPalettesAndWeather) {
    // Forest golden hour: the override's ground, the golden table's sky, the fog of the table ×
    // 0.6 × the forest's weather factor.
    for (f32 t : {0.0f, 0.5f, 1.0f}) {
        const DvLookDesc d = build(0, 2, t);
        EXPECT_EQ(d.ground_color, 0x345848u);
        EXPECT_EQ(d.sky_color, 0x4A86C0u);
        EXPECT_NEAR(d.fog_density, 0.002f * 0.6f * mix(0.5f, 1.15f, t), 1e-9f) << t;
        EXPECT_NEAR(d.cloud_cover, mix(0.48f * 0.48f, 0.7f, t), 1e-6f) << t;
    }
    // Volcanic glow: × 1.3 of the preset at midday, the golden table's value at golden hour.
    EXPECT_NEAR(build(1, 3, 0.0f).glow_intensity, 0.78f, 1e-6f);
    EXPECT_NEAR(build(0, 3, 0.0f).glow_intensity, 0.75f, 1e-6f);
    EXPECT_NEAR(build(2, 3, 0.0f).glow_intensity, 1.3f * 1.3f, 1e-6f);
    // A stormy golden-hour desert.
    const DvLookDesc storm = build(0, 0, 1.0f);
    EXPECT_NEAR(storm.sun_intensity, 6.46f, 1e-5f);
    EXPECT_NEAR(storm.cloud_cover, 0.7f, 1e-6f);
    EXPECT_NEAR(storm.cloud_density, 0.42f, 1e-6f);
    EXPECT_NEAR(storm.cloud_darkening, 0.12f, 1e-6f);
    // Clouds run faster over the ice; 7 under a clear sky everywhere.
    for (u32 w = 0; w < 8; ++w) {
        EXPECT_NEAR(build(1, w, 1.0f).cloud_speed, w == 1 ? 34.0f : 24.0f, 1e-5f) << w;
        EXPECT_NEAR(build(1, w, 0.0f).cloud_speed, 7.0f, 1e-6f) << w;
    }
    // The ice override's sun and shadow tint outside golden hour; the falloff is the preset's × 0.75.
    const DvLookDesc ice = build(2, 1, 0.0f);
    EXPECT_EQ(ice.sun_color, 0xFFE6CCu);
    EXPECT_EQ(ice.shadow_tint, 0x5A78C8u);
    EXPECT_EQ(ice.fog_albedo, 0xB6D8EEu);
    EXPECT_NEAR(ice.fog_falloff, 0.035f * 0.75f, 1e-7f);
    EXPECT_EQ(ice.dusk, 1u);
    EXPECT_NEAR(ice.ambient_intensity, 0.9f * 1.08f, 1e-6f);
    // The wetland keeps the preset's glow colour.
    EXPECT_EQ(build(1, 5, 0.0f).glow_color, dv_look_presets[1].glow_color);
}

// The seven fog colours are never 0 (0 would turn the fog white), and a world past 6 keeps the
// preset's colours, takes golden-hour row 0 and the desert's fog colour; a time of day outside 0..2
// is clamped.
TEST(DvLookDesc, OutOfRangeWorldsAndPresets) {
    const u32 albedo[7] = {0xE9C29C, 0xB6D8EE, 0xB6C7BE, 0xD07048, 0xB5BDC2, 0xADCAC5, 0xC5B6DB};
    for (u32 w = 0; w < 7; ++w) EXPECT_EQ(build(1, w, 0.0f).fog_albedo, albedo[w]) << w;
    const DvLookDesc far_mid = build(1, 9, 0.0f);
    EXPECT_EQ(far_mid.sky_color, dv_look_presets[1].sky_color);
    EXPECT_EQ(far_mid.ground_color, dv_look_presets[1].ground_color);
    EXPECT_EQ(far_mid.fog_albedo, 0xE9C29Cu);
    const DvLookDesc far_golden = build(0, 9, 0.0f), desert_golden = build(0, 0, 0.0f);
    EXPECT_EQ(far_golden.sun_elevation, desert_golden.sun_elevation);
    EXPECT_EQ(far_golden.sky_color, desert_golden.sky_color);
    EXPECT_EQ(far_golden.ground_color, dv_look_presets[0].ground_color);
    const DvLookDesc low = build(-3, 1, 0.0f), high = build(7, 1, 0.0f);
    EXPECT_STREQ(low.name, "goldenHour");
    EXPECT_STREQ(high.name, "dusk");
}

// With a built track the sun stands 48° off the start direction.
TEST(DvLookDesc, SunFollowsTheTrackStart) {
    f32 tx[8] = {1.0f}, tz[8] = {0.0f};
    DvTrack track = {};
    track.count = 8;
    track.tangent_x = tx;
    track.tangent_z = tz;
    EXPECT_NEAR(build(1, 0, 0.0f, &track).sun_azimuth, 90.0f + 48.0f, 1e-4f);
    tx[0] = 0.0f, tz[0] = 1.0f;  // a start along +Z: atan2(0, −1) = 180°
    EXPECT_NEAR(build(1, 0, 0.0f, &track).sun_azimuth, 180.0f + 48.0f, 1e-4f);
    track.count = 0;
    EXPECT_EQ(build(1, 0, 0.0f, &track).sun_azimuth, 200.0f);
}

// "clear": a pick every 0.25 s of racing, each the same look.
TEST(DvLookConsolidate, ClearRepicksEveryQuarterSecondIdentically) {
    LookRig rig;
    rig.frame(1.0f / 64.0f);
    ASSERT_EQ(rig.look.serial, 1u);
    const DvLookDesc first = rig.look.desc;
    for (u32 f = 1; f <= 64; ++f) {
        rig.frame(1.0f / 64.0f);
        EXPECT_EQ(rig.look.serial, 1u + f / 16) << f;
        EXPECT_EQ(memcmp(&rig.look.desc, &first, sizeof first), 0) << f;
    }
    EXPECT_EQ(rig.look.weather_level, 0.0f);
}

// A change of time of day, world or atmosphere picks at once; a step of 0 freezes the weather and
// the re-pick clock.
TEST(DvLookConsolidate, ChangesPickAtOncePausesFreeze) {
    LookRig rig;
    rig.frame(0.01f);
    u32 serial = rig.look.serial;
    struct Step {
        const char* what;
        void (*change)(LookRig*);
    } steps[] = {
        {"time of day", [](LookRig* r) { r->settings.time_of_day = 2; }},
        {"world", [](LookRig* r) { r->world = 4; }},
        {"atmosphere", [](LookRig* r) { r->settings.atmosphere = 2; }},
    };
    for (const Step& s : steps) {
        s.change(&rig);
        rig.frame(0.01f);
        EXPECT_EQ(rig.look.serial, ++serial) << s.what;
    }
    EXPECT_EQ(rig.look.time_of_day, 2);
    EXPECT_EQ(rig.look.world, 4u);
    EXPECT_EQ(rig.look.atmosphere, 2);
    EXPECT_EQ(rig.look.dusk, 1u);
    const DvLook before = rig.look;
    for (u32 f = 0; f < 100; ++f) rig.frame(0.0f);
    EXPECT_EQ(rig.look.weather_level, before.weather_level);
    EXPECT_EQ(rig.look.repick_timer, before.repick_timer);
    EXPECT_EQ(rig.look.serial, before.serial);
}

// "weather" in a golden-hour desert settles at the stormy look.
TEST(DvLookConsolidate, WeatherSettlesTheStorm) {
    LookRig rig;
    rig.settings.atmosphere = 2;
    for (u32 f = 0; f < 40 * 60; ++f) rig.frame(1.0f / 60.0f);
    EXPECT_NEAR(rig.look.weather_level, 1.0f, 1e-5f);
    EXPECT_NEAR(rig.look.desc.sun_intensity, 6.46f, 1e-4f);
    EXPECT_NEAR(rig.look.desc.cloud_cover, 0.7f, 1e-5f);
}

// "dynamic" (and any value outside 1..2) aims at a 90 s cycle; the level follows at 0.65 per second.
TEST(DvLookConsolidate, DynamicWeatherCycle) {
    struct Case {
        f32 clock, target;
    } cases[] = {{0.0f, 0.0f}, {22.5f, 0.5f}, {45.0f, 1.0f}, {90.0f, 0.0f}};
    for (const Case& c : cases) {
        EXPECT_NEAR(dv_look_weather_target(0, c.clock), c.target, 1e-5f) << c.clock;
        EXPECT_NEAR(dv_look_weather_target(7, c.clock), c.target, 1e-5f) << c.clock;
    }
    EXPECT_EQ(dv_look_weather_target(1, 45.0f), 0.0f);
    EXPECT_EQ(dv_look_weather_target(2, 0.0f), 1.0f);

    LookRig rig;
    rig.settings.atmosphere = 0;
    rig.flow->race_clock = 45.0f - 0.1f;  // one step of 0.1 s lands on the peak
    rig.frame(0.1f);
    EXPECT_NEAR(rig.look.weather_level, 1.0f - expf(-0.065f), 1e-6f);
}

// Focus, speed blur, fade and depth of field every frame, and the valid flags cleared.
TEST(DvLookConsolidate, PerFrameValues) {
    struct Case {
        u32 state, quality, camera_valid, no_blur;
        f32 focus, blur;
        u32 dof;
    } cases[] = {
        {DV_FLOW_PRE_RACE, 1, 1, 0, 12.5f, 0.3f, 1},  {DV_FLOW_PRE_RACE, 4, 0, 0, 8.0f, 0.3f, 1},
        {DV_FLOW_PRE_RACE, 0, 1, 0, 12.5f, 0.3f, 0},  {DV_FLOW_RACING, 3, 1, 1, 12.5f, 0.0f, 0},
        {DV_FLOW_COUNTDOWN, 2, 0, 1, 8.0f, 0.0f, 0},
    };
    for (const Case& c : cases) {
        LookRig rig;
        rig.flow->state = c.state;
        rig.flow->fade = 0.4f;
        rig.quality = c.quality;
        rig.settings.no_speed_blur = c.no_blur;
        rig.look.camera_valid = c.camera_valid;
        rig.look.car_valid = 1;
        rig.look.rig_player_distance = 12.5f;
        rig.look.rig_speed_fx = 0.75f;
        rig.frame(1.0f / 60.0f);
        EXPECT_EQ(rig.look.focus_distance, c.focus) << c.state << " " << c.quality;
        EXPECT_NEAR(rig.look.speed_blur, c.blur, 1e-6f);
        EXPECT_EQ(rig.look.fade, 0.4f);
        EXPECT_EQ(rig.look.dof_enabled, c.dof) << c.state << " " << c.quality;
        EXPECT_EQ(rig.look.car_valid, 0u);
        EXPECT_EQ(rig.look.camera_valid, 0u);
    }
}

// The sun light: colour by /255, intensity 2^15 × 1.2 per unit, and local +Z along the sunlight,
// also for a sun straight overhead.
TEST(DvLookSun, LightPointsAlongTheSunlight) {
    for (f32 elevation : {16.0f, 58.0f, 89.9f, 90.0f}) {
        DvLook look = {};
        look.desc = dv_look_presets[0];
        const v3 d = dv_look_sun_vector(250.0f, elevation);
        look.sun_direction[0] = d.x, look.sun_direction[1] = d.y, look.sun_direction[2] = d.z;
        f32 color[4], intensity;
        quat q;
        dv_look_sun_light(&look, color, &intensity, &q);
        EXPECT_NEAR(color[0], 1.0f, 1e-7f);
        EXPECT_NEAR(color[1], 216.0f / 255.0f, 1e-7f);
        EXPECT_NEAR(color[2], 168.0f / 255.0f, 1e-7f);
        EXPECT_EQ(color[3], 1.0f);
        EXPECT_NEAR(intensity, 32768.0f * 8.0f * 1.2f, 0.01f);
        const v3 z = quat_rotate(q, v3{0, 0, 1});
        EXPECT_NEAR(z.x, -d.x, 1e-5f) << elevation;
        EXPECT_NEAR(z.y, -d.y, 1e-5f) << elevation;
        EXPECT_NEAR(z.z, -d.z, 1e-5f) << elevation;
        EXPECT_NEAR(quat_length(q), 1.0f, 1e-5f);
    }
}

// The post-processing record: the grade from the look, the rest kept; depth of field by view.
TEST(DvLookPost, GradeAndDepthOfField) {
    DvLook look = {};
    look.desc = build(0, 2, 0.0f);
    look.fade = 0.25f;
    look.speed_blur = 0.2f;
    look.focus_distance = 14.0f;
    EcsPostProcessing kept;
    memset(&kept, 0, sizeof kept);
    kept.vignette_center = v2{0.5f, 0.5f};
    kept.bloom_clamp = 65472.0f;
    kept.dof_focus_distance = 99.0f;
    kept.dof_range_start = 77.0f;
    struct Case {
        u32 dof, view, mode;
    } cases[] = {{0, 1, DOF_MODE_OFF}, {1, 1, DOF_MODE_PHYSICAL}, {1, 0, DOF_MODE_RANGE}, {1, 3, DOF_MODE_RANGE}};
    for (const Case& c : cases) {
        look.dof_enabled = c.dof;
        look.camera_view = (i32)c.view;
        EcsPostProcessing pp = kept;
        dv_look_post_fill(&pp, &look);
        EXPECT_EQ(pp.dof_mode, c.mode) << c.dof << " " << c.view;
        if (c.mode == DOF_MODE_PHYSICAL) {
            EXPECT_EQ(pp.dof_focus_distance, 14.0f);
            EXPECT_EQ(pp.dof_focal_length, 0.05f);
            EXPECT_EQ(pp.dof_aperture, 0.35f);
            EXPECT_EQ(pp.dof_max_coc_pixels, 5.0f);
            EXPECT_EQ(pp.dof_range_start, 77.0f);
        } else if (c.mode == DOF_MODE_RANGE) {
            EXPECT_EQ(pp.dof_range_start, 44.0f);
            EXPECT_EQ(pp.dof_range_end, 214.0f);
            EXPECT_EQ(pp.dof_range_max_radius, 2.0f);
            EXPECT_EQ(pp.dof_focus_distance, 99.0f);
        } else {
            EXPECT_EQ(pp.dof_focus_distance, 99.0f);
            EXPECT_EQ(pp.dof_range_start, 77.0f);
        }
        EXPECT_EQ(pp.vignette_center.x, 0.5f);
        EXPECT_EQ(pp.bloom_clamp, 65472.0f);
    }
    EcsPostProcessing pp = kept;
    dv_look_post_fill(&pp, &look);
    EXPECT_EQ(pp.exposure, 1.0f);
    EXPECT_NEAR(pp.contrast, 1.14f - 0.92f, 1e-6f);
    EXPECT_NEAR(pp.saturation, 0.12f, 1e-6f);
    EXPECT_EQ(pp.tonemap_mode, (u32)TONEMAP_ACES_FITTED);
    EXPECT_NEAR(pp.post_exposure, log2f(1.2f), 1e-6f);
    EXPECT_NEAR(pp.color_filter.r, 1.03f, 1e-6f);
    EXPECT_NEAR(pp.color_filter.b, 0.97f, 1e-6f);
    EXPECT_EQ(pp.vignette_mode, (u32)VIGNETTE_POST_TONEMAP);
    EXPECT_EQ(pp.fade, 0.25f);
    EXPECT_EQ(pp.speed_blur, 0.2f);
    EXPECT_EQ(pp.dither, 1.0f);
    // The split tones have unit luminance before the strength: their weighted sum is 0.
    const v3 s = pp.display_shadow_tint;
    EXPECT_NEAR(0.2126f * s.x + 0.7152f * s.y + 0.0722f * s.z, 0.0f, 1e-5f);
    EXPECT_NE(s.x, 0.0f);
    const v3 lift = dv_srgb_to_linear(look.desc.shadow_lift), gain = dv_srgb_to_linear(look.desc.highlight_gain);
    EXPECT_EQ(pp.display_lift.x, lift.x);
    EXPECT_EQ(pp.display_gain.z, gain.z - 1.0f);
}

// The sun and post steps on records: the first frame writes and says which columns it wrote,
// the next writes nothing; before the first pick nothing is written.
TEST(DvLookSun, TheSunAndPostStepsWriteOnlyWhatChanges) {
    DvLook look = {};
    look.desc = build(0, 1, 0.3f);
    const v3 d = dv_look_sun_vector(look.desc.sun_azimuth, look.desc.sun_elevation);
    look.sun_direction[0] = d.x, look.sun_direction[1] = d.y, look.sun_direction[2] = d.z;
    f32 color[4], intensity;
    quat q;
    dv_look_sun_light(&look, color, &intensity, &q);

    EcsDirectionalLight lights[2] = {};
    lights[0].shadow_strength = 0.5f;
    WorldTransform transforms[2] = {{v3{1, 2, 3}, quat_identity(), v3{1, 1, 1}}, {v3{0, 0, 0}, q, v3{1, 1, 1}}};
    EcsPostProcessing post[2];
    memset(post, 0, sizeof post);
    post[1].bloom_clamp = 65472.0f;

    look.time_of_day = -1;  // no look picked yet
    u32 changed[2] = {9, 9};
    dv_look_sun_update(&look, lights, transforms, 2, changed);
    EXPECT_EQ(changed[0] + changed[1], 0u);
    EXPECT_EQ(lights[0].intensity, 0.0f);
    EXPECT_EQ(dv_look_post_update(&look, post, 2), 0u);
    EXPECT_EQ(post[0].exposure, 0.0f);

    look.time_of_day = 0;
    dv_look_sun_update(&look, lights, transforms, 2, changed);
    EXPECT_EQ(changed[0], 1u);
    EXPECT_EQ(changed[1], 1u);
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_EQ(memcmp(&lights[i].color, color, sizeof color), 0);
        EXPECT_EQ(lights[i].intensity, intensity);
        EXPECT_EQ(memcmp(&transforms[i].rotation, &q, sizeof q), 0);
    }
    EXPECT_EQ(lights[0].shadow_strength, 0.5f);
    EXPECT_EQ(transforms[0].position.y, 2.0f);
    dv_look_sun_update(&look, lights, transforms, 2, changed);
    EXPECT_EQ(changed[0] + changed[1], 0u);
    // Only the transforms differ: only their column is written.
    transforms[1].rotation = quat_identity();
    dv_look_sun_update(&look, lights, transforms, 2, changed);
    EXPECT_EQ(changed[0], 0u);
    EXPECT_EQ(changed[1], 1u);

    EXPECT_EQ(dv_look_post_update(&look, post, 2), 1u);
    EcsPostProcessing want = {};
    memset(&want, 0, sizeof want);
    want.bloom_clamp = 65472.0f;
    dv_look_post_fill(&want, &look);
    EXPECT_EQ(memcmp(&post[1], &want, sizeof want), 0);
    EXPECT_EQ(post[1].bloom_clamp, 65472.0f);
    EXPECT_EQ(dv_look_post_update(&look, post, 2), 0u);
}

// The sky's description, in the engine's field names.
TEST(DvSkyParams, TheLookInTheSkysFields) {
    const DvLookDesc d = build(2, 3, 0.5f);
    StylizedSkyParams p;
    dv_look_sky_params(&p, &d);
    StylizedSkyParams def;
    stylized_sky_params_default(&def);
    const f32 i = d.sun_intensity;
    auto same = [](v3 a, v3 b) { return fabsf(a.x - b.x) < 1e-6f && fabsf(a.y - b.y) < 1e-6f && fabsf(a.z - b.z) < 1e-6f; };
    const v3 sun = dv_look_sun_vector(d.sun_azimuth, d.sun_elevation);
    EXPECT_TRUE(same(p.sun_direction, sun));
    EXPECT_TRUE(same(p.sun_color, dv_look_color_linear(d.sun_color, i)));
    EXPECT_TRUE(same(p.sky_colors[0], dv_srgb_to_linear(d.sky_color)));
    EXPECT_TRUE(same(p.sky_colors[1], dv_srgb_to_linear(d.sky_mid_color)));
    EXPECT_TRUE(same(p.sky_colors[2], dv_srgb_to_linear(d.horizon_color)));
    EXPECT_TRUE(same(p.sky_colors[3], dv_srgb_to_linear(d.ground_color)));
    EXPECT_TRUE(same(p.colour_b96, dv_srgb_to_linear(d.glow_color)));
    EXPECT_TRUE(same(p.colour_b128, dv_look_color_linear(d.cloud_light_color, 0.42f * i)));
    EXPECT_TRUE(same(p.colour_b144, dv_look_color_linear(d.cloud_shade_color, 0.378f * i)));
    EXPECT_EQ(p.value_b160, d.cloud_cover);
    EXPECT_NEAR(p.value_b164, 0.0006f, 1e-9f);
    EXPECT_EQ(p.value_b168, 700.0f);
    EXPECT_EQ(p.value_b176, 0.18f);
    EXPECT_EQ(p.value_b188, d.cloud_density);
    EXPECT_EQ(p.cloud_wind_direction.x, 1.0f);
    EXPECT_EQ(p.cloud_wind_direction.y, 0.33f);
    EXPECT_EQ(p.cloud_wind_speed, d.cloud_speed);
    EXPECT_TRUE(same(p.colour_b224, dv_srgb_to_linear(d.horizon_color)));
    EXPECT_EQ(p.value_b236, d.cloud_darkening);
    EXPECT_NEAR(p.env_intensity, 39321.6f, 0.01f);
    EXPECT_EQ(p.env_scale, d.ambient_intensity);
    // Untouched: the sun disc, the unnamed values and the rebake thresholds.
    EXPECT_EQ(p.value_b12, def.value_b12);
    EXPECT_EQ(p.value_b180, def.value_b180);
    EXPECT_EQ(p.rebake_angle_deg, def.rebake_angle_deg);
    EXPECT_TRUE(same(p.colour_b112, def.colour_b112));
    // The presets hold no cloud speed: the start-up sky's clouds move at 7.
    dv_look_sky_params(&p, &dv_look_presets[0]);
    EXPECT_EQ(p.cloud_wind_speed, 7.0f);
}

// The flare is dimmer under a strong sun; seven elements in the table's order.
TEST(DvSkyFlare, IntensityAndElements) {
    struct Case {
        u32 preset;
        f32 intensity;
    } cases[] = {{0, 0.025f}, {1, 0.2f / 6.0f}, {2, 0.04f}};
    for (const Case& c : cases) {
        LensFlareParams f;
        dv_look_lens_flare(&f, &dv_look_presets[c.preset]);
        EXPECT_NEAR(f.intensity, c.intensity, 1e-7f) << c.preset;
        ASSERT_EQ(f.element_count, 7u);
        EXPECT_EQ(f.occlusion_radius, 0.018f);
        EXPECT_EQ(f.edge_fade_end, 1.8f);
    }
    LensFlareParams f;
    dv_look_lens_flare(&f, &dv_look_presets[0]);
    const u32 shapes[7] = {LENS_FLARE_SHAPE_CIRCLE, LENS_FLARE_SHAPE_CIRCLE, LENS_FLARE_SHAPE_CIRCLE, LENS_FLARE_SHAPE_CIRCLE,
                           LENS_FLARE_SHAPE_CIRCLE, LENS_FLARE_SHAPE_STREAK, LENS_FLARE_SHAPE_RING};
    const f32 positions[7] = {0.55f, 0.9f, 1.25f, 1.55f, 2.05f, 0.0f, 0.0f};
    const f32 sizes[7] = {0.035f, 0.07f, 0.02f, 0.11f, 0.05f, 0.035f, 0.37f};
    for (u32 k = 0; k < 7; ++k) {
        EXPECT_EQ(f.elements[k].shape, shapes[k]) << k;
        EXPECT_EQ(f.elements[k].position, positions[k]) << k;
        EXPECT_EQ(f.elements[k].size, sizes[k]) << k;
        EXPECT_EQ(f.elements[k].color.a, 1.0f) << k;
    }
    EXPECT_EQ(f.elements[5].aspect, 57.142857f);
    EXPECT_EQ(f.elements[5].thickness, 220.0f);
    EXPECT_EQ(f.elements[5].streak_falloff, 2.2f);
    EXPECT_EQ(f.elements[6].thickness, 0.135135f);
    EXPECT_EQ(f.elements[6].rim, 0.0f);
}

TEST(DvSkyQuality, UpscaleModeOfEachResolution) {
    const i32 resolutions[] = {0, 1, 2, 3, -1, 4};
    const u32 modes[] = {1, 0, 3, 2, 1, 1};
    for (u32 k = 0; k < 6; ++k) EXPECT_EQ(dv_look_upscale_mode(resolutions[k]), modes[k]) << resolutions[k];
}

// The sun and post systems over several rows, on 1 and 4 lanes: every row gets the same values,
// and a second frame with nothing new leaves both columns unmarked.
TEST(DvLookSystems, SunAndPostOnOneAndFourLanes) {
    const u32 rows = 40;
    std::vector<EcsDirectionalLight> lights[2];
    std::vector<WorldTransform> transforms[2];
    std::vector<EcsPostProcessing> posts[2];
    u32 second_changed[2] = {};
    for (u32 run = 0; run < 2; ++run) {
        const u32 lanes = run == 0 ? 1 : 4;
        lights[run].resize(rows);
        transforms[run].resize(rows);
        posts[run].resize(rows);
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            static const EcsTerm watch_terms[] = {ECS_TERM(EcsDirectionalLight, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                                  ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                                  ECS_TERM(EcsPostProcessing, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
            static std::vector<EcsEntity> es;
            static u32 sun, post;
            static EcsQuery watch;
            if (lane == 0) {
                DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook"));
                memset(look, 0, sizeof *look);
                look->time_of_day = 0;
                look->desc = build(0, 1, 0.3f);
                const v3 d = dv_look_sun_vector(look->desc.sun_azimuth, look->desc.sun_elevation);
                look->sun_direction[0] = d.x, look->sun_direction[1] = d.y, look->sun_direction[2] = d.z;
                look->dof_enabled = 1;
                look->camera_view = 1;
                look->focus_distance = 9.0f;
                es.clear();
                for (u32 i = 0; i < rows; ++i) {
                    const EcsEntity e = ecs_entity_new(w);
                    EcsDirectionalLight l = {};
                    l.shadow_strength = 1.0f;
                    WorldTransform t = {v3{(f32)i, 0, 0}, quat_identity(), v3{1, 1, 1}};
                    EcsPostProcessing p;
                    memset(&p, 0, sizeof p);
                    p.bloom_clamp = 65472.0f;
                    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EcsDirectionalLight), &l);
                    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &t);
                    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EcsPostProcessing), &p);
                    es.push_back(e);
                }
                sun = ecs_system_register(w, dv_look_sun_system, dv_look_sun_terms, 3, 0, 0, "dv_look_sun_system")->index;
                post = ecs_system_register(w, dv_look_post_system, dv_look_post_terms, 2, 0, 0, "dv_look_post_system")->index;
                ecs_query_init(&watch, w, watch_terms, 3);
                ecs_query_register(&watch);
            }
            for (u32 frame = 0; frame < 2; ++frame) {
                if (lane == 0) {
                    ecs_query_sync_changes(&watch);
                    ecs_system_enqueue(w, sun);
                    ecs_system_enqueue(w, post);
                }
                ecs_test_barrier();
                ecs_flush_dt(w, 1.0f / 60.0f);
                ecs_test_barrier();
                if (lane == 0 && frame == 1) second_changed[run] = ecs_query_changed(&watch) != 0;
            }
            if (lane == 0)
                for (u32 i = 0; i < rows; ++i) {
                    lights[run][i] = *(const EcsDirectionalLight*)ecs_get(w, es[i], ECS_COMPONENT_REGISTER(w, EcsDirectionalLight));
                    transforms[run][i] = *(const WorldTransform*)ecs_get(w, es[i], ECS_COMPONENT_REGISTER(w, WorldTransform));
                    posts[run][i] = *(const EcsPostProcessing*)ecs_get(w, es[i], ECS_COMPONENT_REGISTER(w, EcsPostProcessing));
                }
            ecs_test_barrier();
        });
    }
    DvLook look = {};
    look.desc = build(0, 1, 0.3f);
    const v3 d = dv_look_sun_vector(look.desc.sun_azimuth, look.desc.sun_elevation);
    look.sun_direction[0] = d.x, look.sun_direction[1] = d.y, look.sun_direction[2] = d.z;
    f32 color[4], intensity;
    quat q;
    dv_look_sun_light(&look, color, &intensity, &q);
    for (u32 run = 0; run < 2; ++run) {
        EXPECT_FALSE(second_changed[run]) << "run " << run;
        for (u32 i = 0; i < rows; ++i) {
            ASSERT_EQ(memcmp(&lights[run][i], &lights[0][i], sizeof lights[0][i]), 0) << i;
            ASSERT_EQ(memcmp(&transforms[run][i], &transforms[0][i], sizeof transforms[0][i]), 0) << i;
            ASSERT_EQ(memcmp(&posts[run][i], &posts[0][i], sizeof posts[0][i]), 0) << i;
            ASSERT_EQ(lights[run][i].intensity, intensity);
            ASSERT_EQ(lights[run][i].shadow_strength, 1.0f);
            ASSERT_EQ(memcmp(&transforms[run][i].rotation, &q, sizeof q), 0);
            ASSERT_EQ(transforms[run][i].position.x, (f32)i);
            ASSERT_EQ(posts[run][i].dof_mode, (u32)DOF_MODE_PHYSICAL);
            ASSERT_EQ(posts[run][i].dof_focus_distance, 9.0f);
            ASSERT_EQ(posts[run][i].bloom_clamp, 65472.0f);
        }
    }
}

// Until the first pick neither system writes anything.
TEST(DvLookSystems, NothingBeforeTheFirstPick) {
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        DvLook* look = (DvLook*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(DvLook), alignof(DvLook), "DvLook"));
        memset(look, 0, sizeof *look);
        look->time_of_day = -1;
        look->desc = dv_look_presets[0];
        const EcsEntity e = ecs_entity_new(w);
        const EcsDirectionalLight l = {};
        const WorldTransform t = {v3{0, 0, 0}, quat{0, 0, 0, 0}, v3{1, 1, 1}};
        EcsPostProcessing p;
        memset(&p, 0, sizeof p);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EcsDirectionalLight), &l);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform), &t);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EcsPostProcessing), &p);
        ecs_system_enqueue(w, ecs_system_register(w, dv_look_sun_system, dv_look_sun_terms, 3, 0, 0, "dv_look_sun_system")->index);
        ecs_system_enqueue(w, ecs_system_register(w, dv_look_post_system, dv_look_post_terms, 2, 0, 0, "dv_look_post_system")->index);
        ecs_flush_dt(w, 1.0f / 60.0f);
        EXPECT_EQ(memcmp(ecs_get(w, e, ECS_COMPONENT_REGISTER(w, EcsDirectionalLight)), &l, sizeof l), 0);
        EXPECT_EQ(memcmp(ecs_get(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform)), &t, sizeof t), 0);
        EXPECT_EQ(memcmp(ecs_get(w, e, ECS_COMPONENT_REGISTER(w, EcsPostProcessing)), &p, sizeof p), 0);
    });
}

// The hand-off belongs to the main thread: from another lane it stops with the assertion.
TEST(DvLookUpdate, OffTheMainThreadIsFatal) {
    DvChild r = dv_run_child(2, [] {
        ecs_test_lanes(2, [](EcsWorld* w, u32 lane) {
            if (lane == 1) dv_look_update(w);
        });
        return 0;
    });
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("assert triggered is_main_thread()")) << r.output;
}
