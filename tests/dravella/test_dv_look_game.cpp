// The look in the running game, one engine start on a scripted 4 GiB discrete adapter: the "Sun"
// and "Look" entities and the start-up sky and flare; the first frame's quality pick from the
// hardware, the pick handed to the flare, sky and fog in the same frame, the sun and the grade on
// their entities; the resolution and quality settings cycled; a re-pick that changes nothing
// still re-sends.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include "app/app_config.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_look.h"
#include "dravella/dv_sky.h"
#include "dv_gates_test_support.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "engine/rendering/features/fog.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/features/stylized_sky/stylized_sky_feature.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_settings.h"

namespace {

// As dv_engine_start, on one scripted adapter: discrete, 4 GiB, a name no GPU table knows.
bool start_on_adapter(void) {
    static const char* args[] = {"dravella", "--lanes", "1", "--verbose-playback", nullptr};
    os_set_args(4, (char**)args);
    unsetenv("KX_LANES");
    static KxAppConfig config = {};
    kx_app_config = &config;
    d3d12_shim_reset();
    d3d12_shim_set_present_wait(0);
    D3d12ShimAdapter a = *d3d12_shim_default_adapter();
    a.description = "Scripted Look Adapter";
    a.dedicated_video_memory = 4ull << 30;
    d3d12_shim_set_adapters(&a, 1);
    KxInitDesc desc = {};
    desc.width = 640;
    desc.height = 360;
    desc.dpi_scale = 1.0f;
    desc.headless = 1;
    desc.temp_arena_size = 1 << 24;
    return kx_init(&desc) != 0;
}

// The one entity named `name` that matches the term `with`.
EcsEntity look_named(const EcsTerm& with, const char* name) {
    EcsWorld* w = dv_world();
    const EcsTerm terms[] = {ECS_TERM(EntityName, ECS_ACCESS_READ, ECS_TERM_REQUIRED), with};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 2);
    EcsIter it;
    ecs_iter_init(&it, &q);
    EcsEntity found = 0;
    u32 count = 0;
    while (ecs_iter_next(&it)) {
        const EntityName* names = (const EntityName*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i)
            if (strcmp(names[i].name.value, name) == 0) found = it.entities[i], ++count;
    }
    DV_CHECK(count == 1);
    return found;
}

template <typename T>
T* look_component(EcsEntity e, EcsComponentId id) {
    T* p = (T*)ecs_get(dv_world(), e, id);
    DV_CHECK(p != nullptr);
    return p;
}

StylizedSkyFeature* sky(void) {
    StylizedSkyFeature* s = renderer_stylized_sky_feature(dv_renderer());
    DV_CHECK(s != nullptr);
    return s;
}
LensFlareFeature* flare(void) {
    LensFlareFeature* f = renderer_set_lens_flare(dv_renderer(), nullptr);
    DV_CHECK(f != nullptr);
    return f;
}

// What the renderer holds is the current look's: flare, sky and fog.
void check_sent(const DvLook* look) {
    DV_CHECK(look->serial_applied == look->serial);
    LensFlareParams want_flare;
    dv_look_lens_flare(&want_flare, &look->desc);
    DV_CHECK(memcmp(&flare()->params, &want_flare, sizeof want_flare) == 0);
    DV_CHECK(look->lens_flare_intensity == 0.2f / look->desc.sun_intensity);
    StylizedSkyParams want_sky;
    dv_look_sky_params(&want_sky, &look->desc);
    DV_CHECK(memcmp(&sky()->params, &want_sky, sizeof want_sky) == 0);
    const HeightFogParams* fog = renderer_height_fog_params(dv_renderer());
    DV_CHECK(fog != nullptr);
    const u32 c = look->desc.fog_albedo;
    DV_CHECK(fog->density == look->desc.fog_density && fog->height_falloff == look->desc.fog_falloff && fog->base_height == 0.0f);
    DV_CHECK(fog->albedo.r == (f32)(c >> 16) / 255.0f && fog->albedo.g == (f32)((c >> 8) & 0xFF) / 255.0f &&
             fog->albedo.b == (f32)(c & 0xFF) / 255.0f && fog->albedo.a == 1.0f);
    const f32 anisotropy = fminf(fmaxf(0.18f * look->desc.glow_intensity + 0.25f, 0.0f), 0.55f);
    DV_CHECK(fog->anisotropy == anisotropy && fog->max_distance == 5000.0f);
    DV_CHECK(fog->start_distance == 0.0f && fog->max_opacity == 1.0f && fog->volume_distance == 64.0f && fog->slice_uniformity == 0.75f);
}

}  // namespace

TEST(DvLookGame, StartUpHandOffAndQuality) {
    DvChild r = dv_run_child(2, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
        DV_CHECK(start_on_adapter());
        // No camera (no renderer frames) and the world held: nothing of the look waits for a build.
        dv_remove_camera();
        dv_load()->hold = 1;
        dv_keep_dressing_out();
        RendererState* rs = dv_renderer();
        DvLook* look = dv_get<DvLook>("DvLook");
        DvSettings* settings = dv_get<DvSettings>("DvSettings");

        // Start-up: the two entities, the look not picked, the golden-hour sky and flare.
        const EcsEntity sun = look_named(ECS_TERM(EcsDirectionalLight, ECS_ACCESS_READ, ECS_TERM_REQUIRED), "Sun");
        const EcsEntity grade = look_named(ECS_TERM(EcsPostProcessing, ECS_ACCESS_READ, ECS_TERM_REQUIRED), "Look");
        const EcsDirectionalLight* light = look_component<EcsDirectionalLight>(sun, ECS_COMPONENT_REGISTER(dv_world(), EcsDirectionalLight));
        DV_CHECK(light->intensity == 0.0f && light->cast_shadow == 1 && light->shadow_strength == 1.0f && light->source_angle_deg == 0.53f);
        const WorldTransform* sun_pose = look_component<WorldTransform>(sun, ECS_COMPONENT_REGISTER(dv_world(), WorldTransform));
        DV_CHECK(sun_pose->position.x == -84.0f && sun_pose->position.y == 40.0f && sun_pose->position.z == 238.0f);
        const EcsPostProcessing* post = look_component<EcsPostProcessing>(grade, ECS_COMPONENT_REGISTER(dv_world(), EcsPostProcessing));
        DV_CHECK(post->exposure == 1.0f && post->bloom_clamp == 65472.0f && post->vignette_center.x == 0.5f && post->tonemap_mode == 0);
        DV_CHECK(look->time_of_day == -1 && look->applied_quality == -2 && look->serial == 0);
        DV_CHECK(sky()->params.cloud_wind_speed == 7.0f);
        DV_CHECK(fabsf(flare()->params.intensity - 0.025f) < 1e-7f && flare()->params.element_count == 7);

        // The first frame: the level from the hardware, the pick sent, the sun and the grade set.
        DV_CHECK(settings->quality == -1 && settings->resolution == 1);
        dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(look->applied_quality == -1 && renderer_get_quality(rs) == 2 && renderer_get_upscale_mode(rs) == 0);
        DV_CHECK(rs->quality_mode == 1);
        DV_CHECK(look->time_of_day == settings->time_of_day && look->serial >= 1);
        check_sent(look);
        f32 color[4], intensity;
        quat rotation;
        dv_look_sun_light(look, color, &intensity, &rotation);
        DV_CHECK(memcmp(&light->color, color, sizeof color) == 0 && light->intensity == intensity);
        DV_CHECK(memcmp(&sun_pose->rotation, &rotation, sizeof rotation) == 0);
        DV_CHECK(post->tonemap_mode == TONEMAP_ACES_FITTED && post->dof_mode == DOF_MODE_OFF && post->bloom_clamp == 65472.0f);

        // The flow takes the developer switches once the scene brings them; from then on the
        // settings are the test's. Resolution: each change re-picks the automatic level and sets
        // its upscale mode.
        const DvFlow* flow = dv_get<DvFlow>("DvFlow");
        for (u32 f = 0; f < 300 && !flow->dev_synced; ++f) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(flow->dev_synced);
        settings->quality = -1;
        settings->resolution = 3;
        dv_frames(1, 1.0f / 60.0f);
        const i32 resolutions[] = {0, 1, 2, 3};
        const u32 modes[] = {1, 0, 3, 2};
        for (u32 k = 0; k < 4; ++k) {
            settings->resolution = resolutions[k];
            dv_frames(1, 1.0f / 60.0f);
            DV_CHECK(renderer_get_upscale_mode(rs) == modes[k] && renderer_get_quality(rs) == 2);
            DV_CHECK(look->applied_resolution == resolutions[k]);
        }
        // Fixed levels.
        for (i32 q : {0, 1, 2}) {
            settings->quality = q;
            dv_frames(1, 1.0f / 60.0f);
            DV_CHECK(renderer_get_quality(rs) == (u32)q && rs->quality_mode == 1 && renderer_get_upscale_mode(rs) == 2);
        }

        // Without a new pick nothing is re-sent; a re-pick that changes nothing re-sends all three.
        look->repick_timer = 0.0f;
        const u32 serial = look->serial;
        sky()->params.cloud_wind_speed = -5.0f;
        flare()->params.intensity = 9.0f;
        dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(look->serial == serial);
        DV_CHECK(sky()->params.cloud_wind_speed == -5.0f && flare()->params.intensity == 9.0f);
        const DvLookDesc before = look->desc;
        look->repick_timer = 0.3f;
        dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(look->serial > serial && memcmp(&look->desc, &before, sizeof before) == 0);
        check_sent(look);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    // Automatic at the first frame (the game starts at "Native"), at "Balanced" and at each
    // resolution; then fixed.
    struct Line {
        const char* text;
        size_t count;
    } lines[] = {{"quality: 2 / resolution Native", 2},      {"quality: 2 / resolution Quality", 1},
                 {"quality: 2 / resolution Performance", 1}, {"quality: 2 / resolution Balanced", 3},
                 {"quality: 0 / resolution Balanced", 1},    {"quality: 1 / resolution Balanced", 1}};
    for (const Line& l : lines) EXPECT_EQ(r.count(l.text), l.count) << l.text;
}
