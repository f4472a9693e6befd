// The game's effects: the pure rules (noise, sRGB, the three textures' pixels, dust, damage, distance,
// blink and vent rules, ambient volumes), then the effects on a VFX world made by dv_fx_init on the
// stand-in device, read through the VFX world's own records (loops, the request buffer, ambient
// slots): the player's dust and bursts, every pod's loops, the world's ambient volume, air loops,
// waterfall spots and lava vents.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <set>
#include <vector>

#include "dravella/dravella.h"
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_look.h"
#include "dravella/dv_world.h"
#include "dravella_test_support.h"
#include "dv_terrain_fixture.h"
#include "ecs/ecs_test_support.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/renderer.h"
#include "gpu/gpu_test_support.h"
#include "lib/transform.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(DvFxCore, ValueNoiseMatchesItsHashAndStaysBelowOne) {
    EXPECT_FLOAT_EQ(dv_fx_value_noise(0.0f, 0.0f, 4, 11), 2685435.0f / 16777216.0f);
    EXPECT_NEAR(dv_fx_value_noise(0.3f, 0.7f, 4, 11), 0.701818f, 1e-5f);
    EXPECT_EQ(dv_fx_value_noise(0.3f, 0.7f, 4, 11), dv_fx_value_noise(0.3f, 0.7f, 4, 11));
    EXPECT_NE(dv_fx_value_noise(0.3f, 0.7f, 4, 11), dv_fx_value_noise(0.3f, 0.7f, 4, 12));
    for (u32 cells : {4u, 5u, 8u, 19u})
        for (u32 i = 0; i < 64; ++i)
            for (u32 j = 0; j < 64; ++j) {
                const f32 v = dv_fx_value_noise((f32)i / 64.0f, (f32)j / 64.0f, cells, 977);
                ASSERT_GE(v, 0.0f);
                ASSERT_LT(v, 1.0f);
            }
}

TEST(DvFxCore, SrgbToLinear) {
    struct Case {
        u32 rgb;
        f32 r, g, b;
    } cases[] = {{0xD8A070, 0.686685f, 0.351533f, 0.162029f}, {0xFFFFFF, 1, 1, 1}, {0x000000, 0, 0, 0}};
    for (const Case& c : cases) {
        const v3 v = dv_srgb_to_linear(c.rgb);
        EXPECT_NEAR(v.x, c.r, 1e-5f) << std::hex << c.rgb;
        EXPECT_NEAR(v.y, c.g, 1e-5f) << std::hex << c.rgb;
        EXPECT_NEAR(v.z, c.b, 1e-5f) << std::hex << c.rgb;
    }
    // The linear segment at the bottom of the curve: byte 10 is below 0.04045.
    EXPECT_NEAR(dv_srgb_to_linear(0x0A0A0A).x, 10.0f / 255.0f / 12.92f, 1e-7f);
}

TEST(DvFxCore, SmokePuffIsRoundAndBrighterAtTheTop) {
    std::vector<u8> px(128 * 128 * 4);
    dv_fx_smoke_pixels(px.data());
    u32 inside_opaque = 0;
    for (u32 r = 0; r < 128; ++r)
        for (u32 c = 0; c < 128; ++c) {
            const f32 dy = 0.49609375f - (f32)r / 128.0f, dx = (f32)c / 128.0f - 0.49609375f;
            const u8* p = &px[(r * 128 + c) * 4];
            if (2.0f * sqrtf(dx * dx + dy * dy) >= 1.0f) ASSERT_EQ(p[3], 0) << r << "," << c;
            else inside_opaque += p[3] > 128;
            ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]);
        }
    EXPECT_GT(inside_opaque, 2000u);
    for (u32 corner : {0u, 127u, 127u * 128u, 128u * 128u - 1u}) EXPECT_EQ(px[corner * 4 + 3], 0);
    // Mean grey by bands of 16 rows falls from the top band to the bottom one.
    f64 last = 1e9;
    for (u32 band = 0; band < 8; ++band) {
        f64 sum = 0;
        for (u32 r = band * 16; r < band * 16 + 16; ++r)
            for (u32 c = 0; c < 128; ++c) sum += px[(r * 128 + c) * 4];
        EXPECT_LT(sum, last) << band;
        last = sum;
    }
}

TEST(DvFxCore, TreadStripFadesAtBothEndsAndStaggersItsBlocks) {
    std::vector<u8> px(32 * 32 * 4);
    dv_fx_tread_pixels(px.data());
    auto alpha = [&](u32 r, u32 c) { return px[(r * 32 + c) * 4 + 3]; };
    for (u32 c = 0; c < 32; ++c) {
        EXPECT_LE(alpha(0, c), 12) << c;
        EXPECT_LE(alpha(31, c), 12) << c;
        EXPECT_EQ(px[(10 * 32 + c) * 4], 255);
    }
    // Mid rows: the two halves of a row differ, and the halves swap between the strip's halves.
    for (u32 r : {10u, 22u}) EXPECT_NE(alpha(r, 4), alpha(r, 20)) << r;
    EXPECT_GT(alpha(10, 20), alpha(10, 4));
    EXPECT_LT(alpha(22, 20), alpha(22, 4));
    std::vector<u8> flame(128 * 128 * 4);
    dv_fx_flame_pixels(flame.data());
    // The flame tongue fades out at the top and bottom rows and is widest near the bottom.
    u32 top = 0, bottom = 0, low = 0;
    for (u32 c = 0; c < 128; ++c) {
        top += flame[c * 4 + 3], bottom += flame[(127 * 128 + c) * 4 + 3];
        low += flame[(100 * 128 + c) * 4 + 3] > 64;
    }
    EXPECT_LT(top, 128u * 2u);
    EXPECT_LT(bottom, 128u * 40u);
    EXPECT_GT(low, 20u);
}

DvHoverProbe probe(u32 contact, u32 front, f32 dust) {
    DvHoverProbe p = {};
    p.contact = contact;
    p.front = front;
    p.dust = dust;
    p.active = 1;
    return p;
}

TEST(DvFxPods, DustStrengthAndAlpha) {
    // dust = speed x 0.4.
    struct Case {
        u32 contact, front;
        f32 speed, strength;
    } cases[] = {{0, 0, 40.0f, 0.0f}, {1, 0, 5.0f, 0.0f}, {1, 1, 5.0f, 0.0f}, {1, 0, 10.0f, 5.76f}, {1, 1, 10.0f, 2.88f}};
    for (const Case& c : cases) {
        const DvHoverProbe p = probe(c.contact, c.front, -0.4f * c.speed);  // the sign of dust does not count
        EXPECT_NEAR(dv_fx_dust_strength(&p), c.strength, 1e-5f) << c.speed << " " << c.front;
    }
    EXPECT_NEAR(dv_fx_dust_alpha(0.0f), 0.2388f, 1e-6f);
    EXPECT_NEAR(dv_fx_dust_alpha(4.0f), 0.2388f, 1e-6f);
    EXPECT_NEAR(dv_fx_dust_alpha(30.0f), 0.38f, 1e-6f);
    for (f32 d = 0.0f; d < 100.0f; d += 0.5f) {
        EXPECT_GE(dv_fx_dust_alpha(d), 0.2388f - 1e-6f);
        EXPECT_LE(dv_fx_dust_alpha(d), 0.38f);
    }
}

TEST(DvFxPods, DamageSmokeAndFire) {
    struct Case {
        f32 v, engine, tail, fire;
    } cases[] = {
        {0.3f, 0.0f, 0.0f, 0.0f}, {0.65f, 0.5f, 0.04296875f, 0.0f}, {0.85f, 0.881924f, 0.683594f, 0.0f},
        {0.98f, 0.997598f, 0.99275f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(dv_fx_damage_smoke(c.v, 0), c.engine, 1e-4f) << c.v;
        EXPECT_NEAR(dv_fx_damage_smoke(c.v, 1), c.engine, 1e-4f) << c.v;
        EXPECT_NEAR(dv_fx_damage_smoke(c.v, 2), c.tail, 3e-3f) << c.v;
        EXPECT_NEAR(dv_fx_damage_fire(c.v), c.fire, 1e-5f) << c.v;
    }
    EXPECT_GT(dv_fx_damage_fire(0.86f), 0.0f);
    EXPECT_LT(dv_fx_damage_fire(0.97f), 1.0f);
}

TEST(DvFxPods, DistanceFactorAndBlink) {
    EXPECT_EQ(dv_fx_distance_factor(1, 500.0f), 1.0f);
    EXPECT_NEAR(dv_fx_distance_factor(0, 10.0f), 0.7f, 1e-6f);
    EXPECT_NEAR(dv_fx_distance_factor(0, 35.0f), 0.7f, 1e-6f);
    EXPECT_NEAR(dv_fx_distance_factor(0, 160.0f), 0.08f, 1e-5f);
    EXPECT_NEAR(dv_fx_distance_factor(0, 175.0f), 0.08f, 1e-5f);
    EXPECT_EQ(dv_fx_distance_factor(0, 180.5f), 0.0f);
    EXPECT_EQ(dv_fx_distance_factor(0, 200.0f), 0.0f);
    // Spawn protection blinks every 0.125 s; a benched ghost shows unless floor(age x 8) is a
    // multiple of 5; a benched pod without a live ghost never shows.
    DvPod pod = {};
    struct Case {
        b32 benched, ghost;
        f32 protection, age;
        b32 hidden;
    } cases[] = {{0, 0, 0.0f, 0.0f, 0},  {0, 0, 0.05f, 0.0f, 0}, {0, 0, 0.13f, 0.0f, 1}, {0, 0, 0.26f, 0.0f, 0},
                 {0, 0, 0.38f, 0.0f, 1}, {1, 0, 0.0f, 0.3f, 1},  {1, 1, 0.0f, 0.3f, 0},  {1, 1, 0.0f, 0.63f, 1}};
    for (const Case& c : cases) {
        pod.benched = c.benched;
        pod.ghost_live = c.ghost;
        pod.protection = c.protection;
        pod.age = c.age;
        EXPECT_EQ(dv_fx_pod_hidden(&pod) != 0, c.hidden != 0) << c.protection << " " << c.age;
    }
}

TEST(DvFxWorld, VentStrengthAndAmbientVolumes) {
    EXPECT_EQ(dv_fx_vent_strength(DV_HAZARD_LAVA_VENT, 4.9f), 0.0f);
    EXPECT_EQ(dv_fx_vent_strength(DV_HAZARD_LAVA_VENT, 5.0f), 18.0f);
    EXPECT_EQ(dv_fx_vent_strength(DV_HAZARD_LAVA_VENT, 6.99f), 18.0f);
    EXPECT_EQ(dv_fx_vent_strength(DV_HAZARD_LAVA_VENT, 7.0f), 140.0f);
    EXPECT_EQ(dv_fx_vent_strength(DV_HAZARD_ROCKFALL, 7.0f), 0.0f);
    const u32 counts[7] = {700, 1600, 900, 1500, 1100, 1000, 700};
    for (u32 w = 0; w < 7; ++w) {
        VfxAmbientDesc d;
        dv_fx_ambient_desc(w, &d);
        EXPECT_EQ(d.count, counts[w]) << w;
        EXPECT_EQ(d.volume[2], 0.0f);
        EXPECT_EQ(d.glint[2], 0.0f);
    }
    VfxAmbientDesc d;
    dv_fx_ambient_desc(9, &d);
    EXPECT_EQ(d.count, 700u);
}

// ---------------------------------------------------------------------------------------------
// On a VFX world

// A world with the renderer on the stand-in device and the effects made by dv_fx_init.
struct FxWorld {
    EcsWorld* w = nullptr;
    DvFx* fx = nullptr;

    bool start() {
        if (!gpu_test_start(0, 0)) return false;
        AssetSystemInitDesc ad = {};
        ad.skip_builtin = 1;
        ad.heap_reserve = KX_MB(16);
        ad.lane_heap_reserve = KX_MB(16);
        AssetSystem* assets = asset_system_create(&ad);
        w = ecs_test_world();
        ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), assets);
        RendererInitDesc rd = {};
        rd.assets = assets;
        rd.max_lights = 64;
        if (!ecs_renderer_init(w, &rd)) return false;
        dv_fx_init(w);
        fx = (DvFx*)ecs_resource_get(w, ecs_resource_find(w, "DvFx"));
        return fx != nullptr;
    }
    VfxLoop* loop(u64 h) const { return handle_array_get(&fx->vfx->loops, h); }
    f32 strength(u64 h) const {
        const VfxLoop* l = loop(h);
        return l ? l->strength : -1.0f;
    }
    u32 requests() const { return fx->vfx->queue.count; }
    template <typename T>
    T* singleton(const char* name) {
        return (T*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(T), alignof(T), name));
    }
};

bool fx_near(f32 a, f32 b, f32 eps = 1e-4f) { return fabsf(a - b) <= eps; }

TEST(DvFxOnVfx, InitMakesFifteenEffectsAndThreeTextures) {
    DvChild r = dv_run_child(1, [] {
        FxWorld t;
        DV_CHECK(t.start());
        DvFx* fx = t.fx;
        DV_CHECK(fx->particles && fx->trails && fx->vfx && fx->car_fx_query);
        DV_CHECK(fx->vfx == vfx_world_get(t.w));
        const u64 handles[15] = {fx->wheel_dust,  fx->landing,   fx->impact,      fx->skid,        fx->flame_exhaust,
                                 fx->wake,        fx->waterfall, fx->fall_mist,   fx->lava_vent,   fx->air_drift,
                                 fx->air_streaks, fx->explosion, fx->wreck_smoke, fx->damage_fire, fx->repair_sparks};
        const char* names[15] = {"dv_wheel_dust", "dv_landing",      "dv_impact",       "dv_skid",         "pod_flame_exhaust",
                                 "pod_wake",      "dv_waterfall",    "dv_fall_mist",    "dv_lava_vent",    "dv_air_drift",
                                 "dv_air_streaks", "pod_explosion",  "pod_wreck_smoke", "pod_damage_fire", "pod_repair_sparks"};
        const u32 elements[15] = {1, 1, 1, 1, 4, 1, 2, 1, 3, 2, 1, 5, 1, 2, 3};
        std::set<u64> distinct;
        for (u32 i = 0; i < 15; ++i) {
            DV_CHECK(handles[i] > 0xFFFFFFFFull);
            const VfxEffect* e = vfx_effect_get(fx->vfx, handles[i]);
            DV_CHECK(e != nullptr);
            DV_CHECK(strcmp(e->desc.name, names[i]) == 0);
            DV_CHECK(e->desc.element_count == elements[i]);
            // Every particle element names its pool: the block never estimates one.
            for (u32 k = 0; k < e->desc.element_count; ++k)
                DV_CHECK(e->desc.elements[k].kind != VFX_ELEM_PARTICLE || e->desc.elements[k].pool > 0);
            distinct.insert(handles[i]);
        }
        DV_CHECK(distinct.size() == 15);
        for (GpuTexture tex : {fx->smoke_texture, fx->flame_texture, fx->skid_texture}) DV_CHECK(gpu_texture_bits(tex) > 0xFFFFFFFFull);
        DV_CHECK(gpu_texture_bits(fx->smoke_texture) != gpu_texture_bits(fx->flame_texture));
        DV_CHECK(vfx_effect_get(fx->vfx, fx->skid)->desc.elements[0].texture == gpu_texture_bits(fx->skid_texture));
        DV_CHECK(vfx_effect_get(fx->vfx, fx->damage_fire)->desc.elements[0].texture == gpu_texture_bits(fx->flame_texture));
        DV_CHECK(fx->ambient_slot == 0 && fx->ambient_world == 0 && fx->spot_loop_count == 0 && fx->vent_loops_started == 0);
        DV_CHECK(fx->air_loops_started == 0 && fx->vfx->loops.count == 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// A grounded player pod at 10 m/s along +z.
void grounded_car(DvCar* car) {
    memset(car, 0, sizeof *car);
    car->velocity[2] = 10.0f;
    car->forward[2] = 1.0f;
    for (u32 k = 0; k < 4; ++k) {
        car->probes[k] = probe(1, k < 2, 4.0f);
        car->probes[k].point[0] = (k & 1) ? 1.0f : -1.0f;
        car->probes[k].point[2] = k < 2 ? 2.0f : -2.0f;
    }
}

TEST(DvFxOnVfx, PlayerDustFreezesWhenPausedAndBurstsOncePerLanding) {
    DvChild r = dv_run_child(1, [] {
        FxWorld t;
        DV_CHECK(t.start());
        DvFx* fx = t.fx;
        VfxRequests* requests = &fx->vfx->requests;
        DvCar car;
        grounded_car(&car);
        DvCarEvents ev = {};
        DvCarFx cf = {};
        WorldTransform tr = {};
        tr.position = v3{0.0f, 2.0f, 0.0f};
        DvClock clock = {0.0f, 0.0f, 7};
        ev.frame_stamp = 7;
        ev.landing_pulse = 0.5f;

        // Loops not started yet (the main lane starts them): the pod waits, running or paused.
        for (f32 dt : {0.0f, 1.0f / 60.0f}) {
            clock.dt = dt;
            dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
            DV_CHECK(cf.loops_started == 0 && fx->vfx->loops.count == 0 && t.requests() == 0 && cf.event_stamp == 0);
        }
        dv_fx_car_loops_start(fx, &cf, &car);
        DV_CHECK(cf.loops_started == 1 && fx->vfx->loops.count == 8);
        for (u32 k = 0; k < 4; ++k) DV_CHECK(t.strength(cf.dust_loops[k]) == 0.0f && t.strength(cf.skid_loops[k]) == 1.0f);
        // Paused: nothing moves, strengthens or bursts.
        clock.dt = 0.0f;
        ev.landing_pulse = 0.5f;
        dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
        DV_CHECK(t.requests() == 0 && cf.event_stamp == 0 && t.strength(cf.dust_loops[3]) == 0.0f);

        // Running: rear dust 5.76, front 2.88 at 10 m/s; landing 0.12 plays nothing.
        clock.dt = 1.0f / 60.0f;
        ev.landing_pulse = 0.12f;
        dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
        DV_CHECK(fx->vfx->loops.count == 8 && t.requests() == 0 && cf.event_stamp == 7);
        for (u32 k = 0; k < 4; ++k) {
            DV_CHECK(fx_near(t.strength(cf.dust_loops[k]), k < 2 ? 2.88f : 5.76f));
            const VfxLoop* l = t.loop(cf.dust_loops[k]);
            DV_CHECK(fx_near(l->params.color[3], 0.2388f, 1e-5f));
            DV_CHECK(fx_near(l->params.burst_scale[0], 10.0f) && fx_near(l->params.angle, 0.0f));
            DV_CHECK(l->position[0] == car.probes[k].point[0] && l->position[2] == car.probes[k].point[2]);
            DV_CHECK(t.loop(cf.skid_loops[k])->effect == fx->skid);
        }

        // Landing 0.13 on the next frame: one burst, count scale 12, lowered by 0.45; the same stamp
        // again plays nothing more.
        clock.frames = ev.frame_stamp = 8;
        ev.landing_pulse = 0.13f;
        dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
        dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
        DV_CHECK(t.requests() == 1);
        const VfxPlayRequest* q = &fx->vfx->queue.items[0];
        DV_CHECK(q->effect[0] == (u32)fx->landing && q->effect[1] == (u32)(fx->landing >> 32));
        DV_CHECK(q->params.amount == 12.0f && fx_near(q->params.position[1], 1.55f) && fx_near(q->params.color[3], 0.346f));
        // A stale stamp (events of an older frame) plays nothing.
        clock.frames = 9;
        ev.impact_pulse = 1.0f;
        dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
        DV_CHECK(t.requests() == 1);
        ev.frame_stamp = 9;
        dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
        DV_CHECK(t.requests() == 3);  // the landing pulse still stands, and the impact: 30 puffs
        DV_CHECK(fx->vfx->queue.items[2].params.amount == 30.0f);

        // Airborne probe: strength 0. Paused again: probes move, loops stay.
        car.probes[0].contact = 0;
        dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
        DV_CHECK(t.strength(cf.dust_loops[0]) == 0.0f);
        clock.dt = 0.0f;
        car.probes[3].point[0] = 50.0f;
        car.probes[3].dust = 40.0f;
        clock.frames = ev.frame_stamp = 10;
        dv_fx_pod_update(fx, requests, &clock, &car, &ev, &cf, &tr, 1);
        DV_CHECK(t.loop(cf.dust_loops[3])->position[0] == 1.0f && fx_near(t.strength(cf.dust_loops[3]), 5.76f));
        DV_CHECK(t.requests() == 3 && cf.event_stamp == 9);

        // The main lane's start pass: exhaust loops at once, the player's only while the clock runs.
        EcsWorld* w = t.w;
        DvClock* game_clock = t.singleton<DvClock>("DvClock");
        const EcsEntity player = ecs_entity_new(w), rival = ecs_entity_new(w);
        DvCarFx none = {};
        DvPodExhaust no_exhaust = {};
        DvCarPose pose = {};
        pose.position[1] = 4.0f;
        ecs_set(w, player, ECS_COMPONENT_REGISTER(w, DvCar), &car);
        ecs_set(w, player, ECS_COMPONENT_REGISTER(w, DvCarFx), &none);
        ecs_set(w, player, ECS_COMPONENT_REGISTER(w, DvCarPose), &pose);
        ecs_set(w, player, ECS_COMPONENT_REGISTER(w, DvPodExhaust), &no_exhaust);
        ecs_set(w, rival, ECS_COMPONENT_REGISTER(w, DvCarPose), &pose);
        ecs_set(w, rival, ECS_COMPONENT_REGISTER(w, DvPodExhaust), &no_exhaust);
        auto car_fx = [&] { return (const DvCarFx*)ecs_get(w, player, ECS_COMPONENT_REGISTER(w, DvCarFx)); };
        auto exhaust = [&](EcsEntity e) { return (const DvPodExhaust*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPodExhaust)); };
        game_clock->dt = 0.0f;
        dv_fx_loops_start(w, fx);
        DV_CHECK(car_fx()->loops_started == 0 && exhaust(player)->loops_started == 1 && exhaust(rival)->loops_started == 1);
        DV_CHECK(fx->vfx->loops.count == 8 + 22);
        DV_CHECK(t.loop(exhaust(rival)->wake_loop)->position[1] == 4.0f && t.loop(exhaust(rival)->wake_loop)->effect == fx->wake);
        game_clock->dt = 0.02f;
        dv_fx_loops_start(w, fx);
        dv_fx_loops_start(w, fx);
        DV_CHECK(car_fx()->loops_started == 1 && fx->vfx->loops.count == 8 + 22 + 8);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// Pod 0 the player at the origin, pod 1 a rival at `apart` metres along x; both grounded, still,
// healthy, identity poses.
struct Pods {
    DvCar cars[2];
    DvPod pods[2] = {};
    DvCarPose poses[2] = {};
    DvCarEvents events[2] = {};
    DvPodExhaust exhaust[2] = {};
    DvStandings standings = {};
    explicit Pods(f32 apart) {
        for (u32 i = 0; i < 2; ++i) {
            grounded_car(&cars[i]);
            cars[i].velocity[2] = 0.0f;
            pods[i].rival = i == 0 ? 0 : 3;
            pods[i].left_health = pods[i].right_health = 1.0f;
            poses[i].rotation[3] = 1.0f;
        }
        cars[1].position[0] = poses[1].position[0] = apart;
        for (u32 k = 0; k < 4; ++k) cars[1].probes[k].point[0] += apart;
    }
    void update(DvFx* fx, f32 dt = 1.0f / 60.0f) {
        for (u32 i = 0; i < 2; ++i) dv_exhaust_loops_start(fx, &exhaust[i], &poses[i]);
        dv_exhaust_update(fx, &fx->vfx->requests, &standings, cars, pods, poses, events, exhaust, 2, dt);
    }
};

std::vector<u64> loops_of(const DvPodExhaust& x) {
    return {x.flame_loops[0], x.flame_loops[1], x.smoke_loops[0], x.fire_loops[0], x.smoke_loops[1], x.fire_loops[1],
            x.smoke_loops[2], x.fire_loops[2], x.wake_loop,      x.spark_loops[0], x.spark_loops[1]};
}

TEST(DvFxOnVfx, PodLoopsFollowDamageDistanceGroundAndBlink) {
    DvChild r = dv_run_child(1, [] {
        FxWorld t;
        DV_CHECK(t.start());
        DvFx* fx = t.fx;

        // A rival 200 m away: every loop at 0, a wreck makes no explosion but is answered.
        Pods far(200.0f);
        far.pods[1].damage = 1.0f;
        far.pods[1].repairing = 1;
        far.pods[1].left_health = 0.5f;
        far.cars[1].shown_throttle = 1.0f;
        far.events[1].wreck_count = 1;
        far.update(fx);
        DV_CHECK(far.exhaust[1].loops_started && far.exhaust[1].wreck_seen == 1 && t.requests() == 0);
        for (u64 h : loops_of(far.exhaust[1])) DV_CHECK(t.loop(h) != nullptr && t.strength(h) == 0.0f);
        DV_CHECK(t.strength(far.exhaust[0].flame_loops[0]) > 0.0f);  // the player's own flames run
        // The same rival at 100 m explodes once, at its crash origin, scaled by its distance factor.
        far.cars[1].position[0] = 100.0f;
        far.pods[1].crash_origin[1] = 3.0f;
        far.events[1].wreck_count = 2;
        far.update(fx);
        far.update(fx);
        DV_CHECK(t.requests() == 1 && fx->vfx->queue.items[0].params.position[1] == 3.0f);
        DV_CHECK(fx_near(fx->vfx->queue.items[0].params.amount, dv_fx_distance_factor(0, 100.0f)));

        // Damage on the player's pod: smoke and fire by damage point.
        Pods p(10.0f);
        struct Case {
            f32 damage, engine, tail, fire;
        } cases[] = {{0.3f, 0, 0, 0}, {0.65f, 0.5f, 0.04296875f, 0}, {0.98f, 0.997598f, 0.99275f, 1.0f}};
        for (const Case& c : cases) {
            p.pods[0].damage = c.damage;
            p.update(fx);
            DV_CHECK(fx_near(t.strength(p.exhaust[0].smoke_loops[0]), c.engine, 1e-3f));
            DV_CHECK(fx_near(t.strength(p.exhaust[0].smoke_loops[1]), c.engine, 1e-3f));
            DV_CHECK(fx_near(t.strength(p.exhaust[0].smoke_loops[2]), c.tail, 3e-3f));
            for (u32 i = 0; i < 3; ++i) DV_CHECK(fx_near(t.strength(p.exhaust[0].fire_loops[i]), c.fire, 1e-3f));
        }
        // A weak left engine smokes on its own.
        p.pods[0].damage = 0.0f;
        p.pods[0].left_health = 0.35f;
        p.update(fx);
        DV_CHECK(fx_near(t.strength(p.exhaust[0].smoke_loops[0]), 0.5f, 1e-3f) && t.strength(p.exhaust[0].smoke_loops[1]) == 0.0f);
        p.pods[0].left_health = 1.0f;

        // Wake: 150 for the player from 80 m/s on the ground, none in the air.
        p.cars[0].velocity[2] = 80.0f;
        p.update(fx);
        DV_CHECK(fx_near(t.strength(p.exhaust[0].wake_loop), 150.0f));
        for (u32 k = 0; k < 4; ++k) p.cars[0].probes[k].contact = 0;
        p.update(fx);
        DV_CHECK(t.strength(p.exhaust[0].wake_loop) == 0.0f);
        for (u32 k = 0; k < 4; ++k) p.cars[0].probes[k].contact = 1;

        // Spawn protection: flames and wake blink every 0.125 s.
        for (u32 step = 0; step < 6; ++step) {
            p.pods[0].protection = 0.0625f + 0.125f * (f32)step;
            p.update(fx);
            const bool hidden = (step & 1) != 0;
            for (u64 h : {p.exhaust[0].flame_loops[0], p.exhaust[0].flame_loops[1], p.exhaust[0].wake_loop})
                DV_CHECK((t.strength(h) == 0.0f) == hidden);
        }
        p.pods[0].protection = 0.0f;
        // A stalled engine burns at 6 %; a wrecked pod shows no flames and a full smoke column.
        p.update(fx);
        const f32 full = t.strength(p.exhaust[0].flame_loops[1]);
        p.pods[0].stall = 1.0f;
        p.update(fx);
        DV_CHECK(fx_near(t.strength(p.exhaust[0].flame_loops[1]), full * 0.06f, 1e-3f));
        p.pods[0].crash_left = 2.0f;
        p.pods[0].wreck[2].position[1] = 7.0f;
        p.update(fx);
        DV_CHECK(t.strength(p.exhaust[0].flame_loops[0]) == 0.0f && t.strength(p.exhaust[0].wake_loop) == 0.0f);
        DV_CHECK(t.strength(p.exhaust[0].smoke_loops[2]) == 1.0f && fx_near(t.strength(p.exhaust[0].fire_loops[2]), 0.75f));
        DV_CHECK(t.loop(p.exhaust[0].smoke_loops[2])->position[1] == 7.0f);

        // A left engine at health 0.3 sputters (about 14 %) where 0.3 < sin(27 age); the right one
        // (healthy) never does. Idle throttle: strength 0.12 x flicker.
        Pods s(10.0f);
        s.pods[0].left_health = 0.3f;
        const f32 ages[3] = {0.0f, 0.0581776f, 0.2f};  // sin(27 age): 0, 1, -0.77
        for (f32 age : ages) {
            s.pods[0].age = age;
            s.update(fx);
            const b32 sputter = 0.3f < sinf(27.0f * age);
            const f32 wave = sinf(43.0f * age);
            const f32 left = 0.12f * (sputter ? 0.141f + 0.009f * wave : 0.94f + 0.06f * wave);
            const f32 right = 0.12f * (0.94f + 0.06f * sinf(2.0f + 43.0f * age));
            DV_CHECK(fx_near(t.strength(s.exhaust[0].flame_loops[0]), left, 1e-5f));
            DV_CHECK(fx_near(t.strength(s.exhaust[0].flame_loops[1]), right, 1e-5f));
            // Sputtering keeps 0.141 / 0.94 = 15 % of the steady flame.
            if (sputter) DV_CHECK(t.strength(s.exhaust[0].flame_loops[0]) < 0.16f * 0.12f * (0.94f + 0.06f * wave));
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(DvFxOnVfx, AmbientVolumeAirLoopsVentsAndWaterfallSpots) {
    DvChild r = dv_run_child(1, [] {
        FxWorld t;
        DV_CHECK(t.start());
        DvFx* fx = t.fx;
        DvLook look = {};
        look.desc = dv_look_presets[1];

        // Ice, desert, ice: one live volume at a time, of the world's size.
        const u32 worlds[3] = {1, 0, 1}, counts[3] = {1600, 700, 1600};
        for (u32 i = 0; i < 3; ++i) {
            look.world = worlds[i];
            dv_fx_ambient_update(fx, &look, 1.0f, 0.5f);
            DV_CHECK(fx->ambient_slot != 0 && fx->ambient_world == worlds[i] + 1);
            DV_CHECK(fx->vfx->ambient[fx->ambient_slot - 1].desc.count == counts[i]);
            u32 live = 0;
            for (u32 s = 0; s < VFX_AMBIENT_SLOTS; ++s) live += fx->vfx->ambient[s].live ? 1 : 0;
            DV_CHECK(live == 1);
        }
        DV_CHECK(fx_near(fx->ambient_time, 1.5f) && fx->air_loops_started == 1);

        // Air loops by world: drift, streaks.
        const f32 p[3] = {10.0f, 0.0f, 20.0f}, still[3] = {0.5f, 0.0f, 0.5f}, moving[3] = {0.0f, 0.0f, 20.0f};
        const f32 drift[7] = {0, 1.6f, 1.0f, 1.6f, 1.0f, 1.0f, 0}, streaks[7] = {0, 1, 0, 1, 0, 0, 0};
        for (u32 w = 0; w < 7; ++w) {
            dv_fx_air_update(fx, w, 1, p, still);
            DV_CHECK(fx_near(t.strength(fx->air_drift_loop), drift[w]) && fx_near(t.strength(fx->air_streaks_loop), streaks[w]));
            dv_fx_air_update(fx, w, 0, p, still);
            DV_CHECK(t.strength(fx->air_drift_loop) == 0.0f && t.strength(fx->air_streaks_loop) == 0.0f);
        }
        // Nearly still: the loops sit above the player; moving they go ahead of it.
        dv_fx_air_update(fx, 1, 1, p, still);
        const VfxLoop* d = t.loop(fx->air_drift_loop);
        const VfxLoop* s = t.loop(fx->air_streaks_loop);
        DV_CHECK(d->position[0] == 10.0f && d->position[1] == 2.0f && d->position[2] == 20.0f);
        DV_CHECK(s->position[0] == 10.0f && s->position[1] == 3.0f && s->position[2] == 20.0f && s->params.normal[1] == -1.0f);
        dv_fx_air_update(fx, 3, 1, p, moving);
        DV_CHECK(fx_near(d->position[2], 20.0f + 50.0f) && fx_near(s->position[2], 20.0f + 16.0f) && s->params.normal[1] == 1.0f);

        // Lava vents: one loop per hazard slot, by the cycle time.
        DvCombat* combat = t.singleton<DvCombat>("DvCombat");
        const f32 times[DV_FX_VENT_LOOPS] = {4.9f, 5.0f, 7.0f, 6.0f, 0.0f, 9.0f};
        const f32 expect[DV_FX_VENT_LOOPS] = {0, 18, 140, 0, 0, 140};
        for (u32 i = 0; i < DV_FX_VENT_LOOPS; ++i) {
            combat->hazards[i].kind = i == 3 ? DV_HAZARD_CROSSWIND : DV_HAZARD_LAVA_VENT;
            combat->hazards[i].time = times[i];
            combat->hazards[i].position[1] = 1.0f;
        }
        dv_fx_vent_update(t.w, fx);
        DV_CHECK(fx->vent_loops_started == 1);
        for (u32 i = 0; i < DV_FX_VENT_LOOPS; ++i) {
            DV_CHECK(t.strength(fx->vent_loops[i]) == expect[i]);
            DV_CHECK(fx_near(t.loop(fx->vent_loops[i])->position[1], 1.3f));
            DV_CHECK(t.loop(fx->vent_loops[i])->params.burst_scale[0] == (times[i] < 7.0f ? 0.3f : 1.0f));
        }

        // Waterfall spots on a circular track: four usable spots (spot 2 is too near the terrain's
        // edge), four loops each. The table is loaded as a race loads it: 96 pod loops besides the
        // air and vent loops.
        DvCircleTrack c{314, 100.0f};
        std::vector<f32> road, lap;
        std::vector<u16> heights;
        DvHeightfield* hf = t.singleton<DvHeightfield>("DvHeightfield");
        hf->cell = 5.0f, hf->cells = 80, hf->dimension = 81, hf->extent = 400.0f;
        hf->origin_x = hf->origin_z = -200.0f;
        hf->road_half_width = c.t.half_width;
        for (u32 j = 0; j < 81; ++j)
            for (u32 i = 0; i < 81; ++i) {
                const f64 x = -200.0 + 5.0 * i, z = -200.0 + 5.0 * j, rr = sqrt(x * x + z * z);
                road.push_back((f32)KX_MIN(fabs(rr - 100.0), 255.0));
                lap.push_back((f32)(fmod(atan2(z, x) + 2.0 * M_PI, 2.0 * M_PI) * 100.0));
                heights.push_back((u16)(20000 + 300 * i));
            }
        hf->road_distance = road.data(), hf->lap_distance = lap.data();
        hf->terrain = TerrainHeightfield{heights.data(), 81, -200.0f, -200.0f, 400.0f, 400.0f, -10.0f, 100.0f};
        DvTrack* track = t.singleton<DvTrack>("DvTrack");
        dv_fx_spots_update(t.w, fx, &look);  // no track yet
        DV_CHECK(fx->spot_loop_count == 0 && fx->spot_track_serial == 0);
        *track = c.t;
        track->build = 1;
        dv_fx_spots_update(t.w, fx, &look);  // the heightfield is not ready
        DV_CHECK(fx->spot_track_serial == 0);
        hf->ready = 1;
        for (u32 i = 0; i < 96; ++i) DV_CHECK(vfx_loop_start(fx->vfx, fx->flame_exhaust, p) != 0);

        look.world = 2;
        dv_fx_spots_update(t.w, fx, &look);
        DV_CHECK(fx->spot_track_serial == 1 && fx->spot_loop_count == 16);
        std::vector<u64> first(fx->spot_loops, fx->spot_loops + 16);
        for (u32 k = 0; k < 16; ++k) {
            const VfxLoop* l = t.loop(first[k]);
            DV_CHECK(l && l->effect == ((k % 4) == 3 ? fx->fall_mist : fx->waterfall));
            DV_CHECK(l->strength == ((k % 4) == 3 ? 10.0f : 22.0f));
        }
        dv_fx_spots_update(t.w, fx, &look);  // the same build: nothing changes
        DV_CHECK(fx->spot_loop_count == 16 && fx->spot_loops[0] == first[0]);
        // A rebuilt forest track stops the old spots and makes all the new ones in the same frame.
        track->build = 2;
        dv_fx_spots_update(t.w, fx, &look);
        DV_CHECK(fx->spot_loop_count == 16);
        for (u32 k = 0; k < 16; ++k) DV_CHECK(t.loop(first[k])->stop == 1 && t.loop(fx->spot_loops[k])->stop == 0);
        // The volcanic world only stops them.
        std::vector<u64> second(fx->spot_loops, fx->spot_loops + 16);
        look.world = 3;
        track->build = 3;
        dv_fx_spots_update(t.w, fx, &look);
        DV_CHECK(fx->spot_loop_count == 0);
        for (u64 h : second) DV_CHECK(t.loop(h)->stop == 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
