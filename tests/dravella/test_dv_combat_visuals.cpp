// Combat visuals without the engine: the beam transform, the stone colours, the placement of each
// kind of combat object from hand-made combat state, the drone pickup driven by the real combat
// step, the idle pool (no transform rewritten) and the models' visibility rule.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_combat_visuals.h"
#include "dravella/dv_flow.h"
#include "dv_combat_visuals_test_support.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "gpu/gpu_test_support.h"

namespace {

const f32 kVisualsStep = 1.0f / 120.0f;

v3 rotate_y_axis(quat q) { return quat_rotate(q, v3{0.0f, 1.0f, 0.0f}); }

bool near3(v3 a, v3 b, f32 eps = 1e-4f) { return fabsf(a.x - b.x) <= eps && fabsf(a.y - b.y) <= eps && fabsf(a.z - b.z) <= eps; }

bool parked(const WorldTransform& t) {
    const WorldTransform p = dv_combat_parked();
    return memcmp(&t, &p, sizeof t) == 0;
}

// A combat record with a layout, built by hand; the frame that reads it.
struct CombatScene : ::testing::Test {
    DvCombat* combat = nullptr;  // large: kept off the stack
    DvStandings standings = {};
    DvPod pods[DV_MAX_PODS] = {};
    DvCarPose poses[DV_MAX_PODS] = {};
    DvCombatFrame frame = {};

    void SetUp() override {
        combat = new DvCombat();
        combat->track_build = 1;
        combat->time = 3.0f;
        for (u32 j = 0; j < DV_MAX_PODS; ++j) {
            poses[j].rotation[3] = 1.0f;
            poses[j].scale[0] = poses[j].scale[1] = poses[j].scale[2] = 1.0f;
            pods[j].rival = j;
        }
        frame.combat = combat;
        frame.standings = &standings;
        frame.alpha = 0.5f;
    }
    void TearDown() override { delete combat; }
    // Racer j exists at `at` with its pose there.
    void racer(u32 j, v3 at) {
        standings.entries[j].entity = 100 + j;
        standings.entries[j].position[0] = at.x, standings.entries[j].position[1] = at.y, standings.entries[j].position[2] = at.z;
        poses[j].position[0] = at.x, poses[j].position[1] = at.y, poses[j].position[2] = at.z;
        frame.racers[j].pod = &pods[j];
        frame.racers[j].pose = &poses[j];
    }
    WorldTransform place(u32 category, u32 index, u32 part, b32 model = 0) {
        const DvCombatVisual v = {category, index, part, model};
        return dv_combat_visual_place(&frame, &v);
    }
};

TEST(DvCombatBeam, TurnsYOntoTheSegment) {
    const struct {
        f32 a[3], b[3];
    } cases[] = {
        {{0, 0, 0}, {0, 4, 0}},      // along +Y: no turn
        {{1, 2, 3}, {4, 2, 3}},      // along +X
        {{0, 0, 0}, {0, 0, -2}},     // along -Z
        {{5, 5, 5}, {5, -1, 5}},     // opposite: a half turn
        {{0, 0, 0}, {1e-3f, -7, 0}}, // nearly opposite
        {{-3, 1, 2}, {2, 7, -4}},
    };
    for (const auto& c : cases) {
        const WorldTransform t = dv_combat_beam_transform(c.a, c.b, 0.25f);
        const v3 d = {c.b[0] - c.a[0], c.b[1] - c.a[1], c.b[2] - c.a[2]};
        const f32 length = v3_length(d);
        EXPECT_TRUE(near3(t.position, v3{0.5f * (c.a[0] + c.b[0]), 0.5f * (c.a[1] + c.b[1]), 0.5f * (c.a[2] + c.b[2])}));
        EXPECT_TRUE(near3(t.scale, v3{0.25f, length, 0.25f}));
        EXPECT_NEAR(quat_length(t.rotation), 1.0f, 1e-5f);
        // The cylinder's +Y end lands on b, its -Y end on a (to a float's precision near a half turn).
        EXPECT_TRUE(near3(rotate_y_axis(t.rotation), v3_scale(d, 1.0f / length), 1e-3f)) << d.x << " " << d.y << " " << d.z;
    }
    // Opposite vectors: a half turn (w 0), not a degenerate quaternion.
    const f32 a[3] = {0, 0, 0}, b[3] = {0, -3, 0};
    const WorldTransform half = dv_combat_beam_transform(a, b, 1.0f);
    EXPECT_NEAR(half.rotation.w, 0.0f, 1e-6f);
    EXPECT_NEAR(quat_length(half.rotation), 1.0f, 1e-6f);
    // A zero-length beam has no length and no turn.
    const WorldTransform none = dv_combat_beam_transform(a, a, 1.0f);
    EXPECT_EQ(none.scale.y, 0.0f);
    EXPECT_EQ(none.rotation.w, 1.0f);
}

TEST(DvCombatStone, ColourPerWorld) {
    const f32 want[7][3] = {{1, 0.84f, 0.72f},    {0.72f, 0.82f, 0.92f}, {0.62f, 0.74f, 0.52f}, {0.42f, 0.36f, 0.34f},
                            {1, 0.84f, 0.72f},    {1, 0.84f, 0.72f},     {1, 0.84f, 0.72f}};
    for (u32 w = 0; w < 7; ++w) {
        f32 c[4];
        dv_combat_stone_color(w, c);
        EXPECT_EQ(c[0], want[w][0]) << w;
        EXPECT_EQ(c[1], want[w][1]) << w;
        EXPECT_EQ(c[2], want[w][2]) << w;
        EXPECT_EQ(c[3], 1.0f) << w;
    }
    f32 c[4];
    dv_combat_stone_color(99, c);
    EXPECT_EQ(c[0], 1.0f);
}

TEST(DvCombatStone, TintWithoutAStoneMaterialDoesNothing) {
    DvCombat* combat = new DvCombat();
    combat->world = 1;
    dv_combat_tint_stone(nullptr, combat);  // no renderer, no material: returns without touching either
    EXPECT_EQ(combat->stone_material, 0u);
    delete combat;
}

TEST_F(CombatScene, NoLayoutWritesNothingAndAnIdlePoolRewritesNoTransform) {
    std::vector<DvCombatVisual> pool = dv_combat_stand_in_pool();
    EXPECT_EQ(pool.size(), 666u);
    std::vector<WorldTransform> t(pool.size());
    for (WorldTransform& x : t) x = WorldTransform{v3{0, -100, 0}, quat_identity(), v3{1, 1, 1}};  // as spawned
    combat->track_build = 0;
    EXPECT_EQ(dv_combat_visuals_update(&frame, pool.data(), t.data(), (u32)pool.size()), 0u);
    EXPECT_EQ(t[0].scale.x, 1.0f);

    // A layout: drones at their posts, course mines armed, turrets, hazards; the racers on the grid.
    combat->track_build = 1;
    for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) combat->drones[i].position[0] = 30.0f * (f32)i;
    for (u32 i = 0; i < DV_COMBAT_COURSE_MINES; ++i) combat->mines[i].active = 1, combat->mines[i].position[2] = 10.0f * (f32)i;
    for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) {
        combat->turrets[i].position[0] = 100.0f * (f32)i, combat->turrets[i].aim[2] = 1.0f, combat->turrets[i].target = 8;
    }
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) {
        combat->hazards[i].kind = i % 5, combat->hazards[i].time = 1.6f * (f32)i, combat->hazards[i].prev_time = 1.6f * (f32)i;
        combat->hazards[i].tangent[2] = 1.0f, combat->hazards[i].side[0] = 1.0f, combat->hazards[i].rotation[3] = 1.0f;
    }
    for (u32 j = 0; j < DV_MAX_PODS; ++j) racer(j, v3{(f32)j, 0.0f, 0.0f});
    const u32 first = dv_combat_visuals_update(&frame, pool.data(), t.data(), (u32)pool.size());
    EXPECT_EQ(first, (u32)pool.size());  // every spawned entity leaves its spawn transform
    // Nothing moved: not one transform is rewritten, frame after frame.
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(dv_combat_visuals_update(&frame, pool.data(), t.data(), (u32)pool.size()), 0u);
    // A single mine's fuse lights: only its ring changes.
    combat->mines[3].fuse = 0.5f;
    EXPECT_EQ(dv_combat_visuals_update(&frame, pool.data(), t.data(), (u32)pool.size()), 1u);
    // Free slots stay parked: projectiles, fields, dropped mines, pod effects.
    for (size_t k = 0; k < pool.size(); ++k) {
        const DvCombatVisual& v = pool[k];
        const bool idle = v.category == 3 || v.category == 4 || v.category == 6 || v.category == 7 ||
                          (v.category == 1 && v.index >= DV_COMBAT_COURSE_MINES) || (v.category == 2 && v.part == 3);
        if (idle) {
            EXPECT_TRUE(parked(t[k])) << v.category << " " << v.index << " " << v.part;
        }
    }
}

// The cargo shrinks away within 0.12 s of a pickup while the ring bursts for 0.4 s; under SCRAP
// RAIN the cargo vanishes at once, with no burst, and is back 2.5 s later. The pickup and the
// countdown are the combat step's own.
TEST(DvCombatDrone, PickupShrinksTheCargoAndBurstsTheRing) {
    gpu_test_main_lane();
    for (u32 rule : {0u, (u32)DV_CUP_RULE_SCRAP_RAIN}) {
        EcsWorld* w = ecs_world_create_default();
        DvCombat* combat = new DvCombat();
        DvFlow* flow = new DvFlow();
        flow->state = DV_FLOW_RACING;
        combat->track_build = 1;
        combat->cup_rule = rule;
        combat->nemesis = DV_COMBAT_NO_RACER;
        rng_init(&combat->rng, 7);
        for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) combat->turrets[i].position[1] = -5000.0f;
        for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) combat->hazards[i].anchor[1] = -5000.0f;
        for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) combat->drones[i].position[1] = -5000.0f;
        combat->drones[0].position[0] = 40.0f, combat->drones[0].position[1] = 2.0f;
        DvStandings standings = {};
        DvActions actions = {};
        const EcsEntity e = ecs_entity_new(w);
        DvCar car = {};
        car.rotation[3] = 1.0f;
        car.position[2] = car.prev_position[2] = 500.0f;  // far from the drone: no second pickup
        DvPod pod = {};
        pod.left_health = pod.right_health = 1.0f;
        DvCarEvents events = {};
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvCar), &car);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvPod), &pod);
        ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvCarEvents), &events);
        standings.entries[0].entity = e;
        standings.entries[0].position[2] = 500.0f;

        DvCombatFrame frame = {};
        frame.combat = combat;
        frame.standings = &standings;
        const DvCombatVisual cargo = {0, 0, 0, 0}, ring = {0, 0, 1, 0};
        EXPECT_EQ(dv_combat_visual_place(&frame, &cargo).scale.x, 1.8f);
        EXPECT_EQ(dv_combat_visual_place(&frame, &ring).scale.x, 2.5f);

        DvPod* p = (DvPod*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPod));
        dv_combat_pickup(combat, &standings, 0, p, (DvCarEvents*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCarEvents)), 0);
        ASSERT_GT(combat->drones[0].respawn, 0.0f);
        f32 gone = -1.0f, burst_end = -1.0f, back = -1.0f, widest = 0.0f;
        for (u32 s = 1; s <= 720 && back < 0.0f; ++s) {
            dv_combat_update(w, combat, &standings, flow, &actions, nullptr, kVisualsStep);
            const f32 elapsed = (f32)s * kVisualsStep;
            const WorldTransform c = dv_combat_visual_place(&frame, &cargo), r = dv_combat_visual_place(&frame, &ring);
            if (gone < 0.0f && c.scale.x == 0.0f) gone = elapsed;
            if (rule == 0 && elapsed < 0.12f) {
                EXPECT_NEAR(c.scale.x, 1.8f * (1.0f - 8.333334f * elapsed), 1e-3f);
            }
            if (!parked(r) && combat->drones[0].respawn > 0.0f) {
                EXPECT_EQ(r.rotation.w, 1.0f);  // the burst lies flat, unturned
                widest = fmaxf(widest, r.scale.x);
                burst_end = elapsed;
            }
            if (s > 1 && c.scale.x == 1.8f) back = elapsed;
        }
        if (rule == 0) {
            // Steps are 1/120 s: the last one with cargo is before 0.12 s, the first without at or after it.
            EXPECT_GT(gone, 0.12f - kVisualsStep);
            EXPECT_LE(gone, 0.12f + kVisualsStep);
            EXPECT_NEAR(burst_end, 0.4f, kVisualsStep + 1e-4f);
            EXPECT_NEAR(widest, 2.5f + 12.5f * 0.4f, 0.2f);
            EXPECT_NEAR(back, 5.0f, kVisualsStep + 1e-3f);
        } else {
            EXPECT_NEAR(gone, kVisualsStep, 1e-6f);  // gone at the first frame after the pickup
            EXPECT_LT(burst_end, 0.0f);       // no burst
            EXPECT_NEAR(back, 2.5f, kVisualsStep + 1e-3f);
        }
        delete flow;
        delete combat;
        ecs_world_destroy(w);
    }
}

TEST_F(CombatScene, DronesHideWithItemsOffOrInATrialAndTheBodyCarriesFourRotors) {
    combat->drones[4].position[0] = 10.0f;
    for (int mode = 0; mode < 2; ++mode) {
        combat->items_off = mode == 0;
        combat->trial = mode == 1;
        for (u32 p = 0; p <= 6; ++p) EXPECT_TRUE(parked(place(0, 4, p))) << mode << " part " << p;
    }
    combat->items_off = combat->trial = 0;
    const WorldTransform body = place(0, 4, 2);
    EXPECT_TRUE(near3(body.scale, v3{4.0f, 0.7f, 2.0f}));
    EXPECT_NEAR(body.position.y, 0.55f + 0.35f * sinf(2.5f * 3.0f + 4.0f) + 7.5f, 1e-4f);
    // The rotors sit at the corners, 2.4 m to the sides and 1.4 m fore and aft, each end one pair.
    f32 sides = 0.0f, ends = 0.0f;
    for (u32 p = 3; p <= 6; ++p) {
        const WorldTransform r = place(0, 4, p);
        const v3 local = quat_rotate(quat_conj(body.rotation), v3_sub(r.position, body.position));
        EXPECT_NEAR(fabsf(local.x), 2.4f, 1e-4f);
        EXPECT_NEAR(fabsf(local.z), 1.4f, 1e-4f);
        sides += local.x, ends += local.z;
        EXPECT_EQ(r.scale.x, 1.1f);
    }
    EXPECT_NEAR(sides, 0.0f, 1e-3f);
    EXPECT_NEAR(ends, 0.0f, 1e-3f);
    EXPECT_NEAR(place(0, 5, 0, 1).scale.x, 2.2f, 1e-6f);  // the model's own scale
}

TEST_F(CombatScene, MinesTurretsAndProjectiles) {
    DvMine* m = &combat->mines[12];
    m->position[0] = 5.0f;
    m->active = 1;
    EXPECT_TRUE(near3(place(1, 12, 0).scale, v3{0.9f, 0.45f, 0.9f}));
    EXPECT_NEAR(place(1, 12, 1).scale.x, 3.0f + 0.3f * sinf(8.0f * 3.0f), 1e-5f);
    m->fuse = 0.2f;
    EXPECT_NEAR(place(1, 12, 1).scale.x, 3.0f + 0.3f * sinf(50.0f * 3.0f), 1e-5f);
    EXPECT_TRUE(parked(place(1, 12, 2)));
    m->active = 0;
    m->flash = 0.1f;
    EXPECT_TRUE(near3(place(1, 12, 2).scale, v3{23.0f * 0.25f, 9.2f * 0.25f, 23.0f * 0.25f}));
    EXPECT_TRUE(parked(place(1, 12, 0)));
    m->flash = 0.0f;
    EXPECT_TRUE(parked(place(1, 12, 2)));

    DvTurret* tr = &combat->turrets[1];
    tr->position[0] = 10.0f, tr->position[1] = 3.0f;
    tr->aim[0] = 10.0f, tr->aim[1] = 3.0f, tr->aim[2] = 50.0f;
    tr->target = 8;
    EXPECT_TRUE(near3(place(2, 1, 0).position, v3{10.0f, 1.5f, 0.0f}));
    EXPECT_TRUE(near3(rotate_y_axis(place(2, 1, 1).rotation), v3{0, 0, 1}));
    EXPECT_TRUE(near3(place(2, 1, 2).position, v3{10.0f, 3.0f, 2.0f}));  // the barrel reaches 4 m along the aim
    EXPECT_TRUE(parked(place(2, 1, 3)));                                    // no lock, no aim beam
    tr->target = 2;
    tr->timer = 1.0f;
    EXPECT_NEAR(place(2, 1, 3).scale.x, 0.018f, 1e-7f);
    tr->timer = 0.2f;
    EXPECT_NEAR(place(2, 1, 3).scale.x, 0.045f, 1e-7f);
    EXPECT_NEAR(place(2, 1, 3).scale.y, 50.0f, 1e-4f);
    // The model faces its aim a quarter turn on.
    const WorldTransform model = place(2, 1, 0, 1);
    EXPECT_TRUE(near3(model.position, v3{10.0f, 3.0f - 1.257f, 0.0f}));
    EXPECT_TRUE(near3(quat_rotate(model.rotation, v3{0, 0, 1}), v3{1, 0, 0}));

    DvProjectile* pr = &combat->projectiles[7];
    pr->position[1] = 5.0f;
    pr->velocity[0] = 240.0f;
    pr->life = 1.0f;
    const struct {
        u32 kind;
        bool body, trail, core;
    } kinds[] = {{DV_PROJ_TURRET_BOLT, 1, 0, 0}, {DV_PROJ_ION_PULSE, 1, 0, 0}, {DV_PROJ_TWIN_CANNON, 1, 1, 0},
                 {DV_PROJ_LASER_SHOT, 0, 1, 1},  {DV_PROJ_LEADER_SEEKER, 1, 0, 0}};
    for (const auto& k : kinds) {
        pr->kind = k.kind;
        EXPECT_EQ(!parked(place(3, 7, 0)), k.body) << k.kind;
        EXPECT_EQ(!parked(place(3, 7, 1)), k.trail) << k.kind;
        EXPECT_EQ(!parked(place(3, 7, 3)), k.core) << k.kind;
        if (k.body) {
            EXPECT_TRUE(near3(rotate_y_axis(place(3, 7, 0).rotation), v3{1, 0, 0})) << k.kind;
        }
    }
    pr->kind = DV_PROJ_LASER_SHOT;
    const WorldTransform trail = place(3, 7, 1);
    EXPECT_NEAR(trail.scale.y, 34.0f, 1e-4f);
    EXPECT_NEAR(trail.position.x, -17.0f, 1e-4f);
    pr->kind = DV_PROJ_LEADER_SEEKER;
    combat->seeker_ready = 1;  // the seeker model replaces the body
    EXPECT_TRUE(parked(place(3, 7, 0)));
    EXPECT_TRUE(near3(quat_rotate(place(3, 7, 2).rotation, v3{0, 0, 1}), v3{1, 0, 0}));
    pr->life = 0.0f;
    for (u32 p = 0; p <= 3; ++p) EXPECT_TRUE(parked(place(3, 7, p)));
}

TEST_F(CombatScene, FieldsRingByKind) {
    DvField* f = &combat->fields[2];
    f->position[1] = 10.0f;
    f->time_left = 1.0f;
    f->kind = DV_ITEM_GRAV_WELL;
    for (u32 p = 0; p <= 6; ++p) EXPECT_EQ(!parked(place(4, 2, p)), p <= 2) << p;
    const f32 u = fmodf(0.7f * 3.0f + 1.0f / 3.0f, 1.0f);
    EXPECT_TRUE(near3(place(4, 2, 1).scale, v3{14.0f - 12.0f * u, 14.0f - 12.0f * u, 0.6f}));
    EXPECT_NEAR(place(4, 2, 1).position.y, 10.0f + 0.4f - 1.0f, 1e-5f);
    f->kind = DV_ITEM_FREEZE_BOMB;
    for (u32 p = 0; p <= 6; ++p) EXPECT_EQ(!parked(place(4, 2, p)), p >= 3) << p;
    EXPECT_NEAR(place(4, 2, 4).position.y, 10.0f + 0.08f - 1.6f, 1e-5f);
    EXPECT_NEAR(place(4, 2, 6).position.y, 10.0f - 1.1f, 1e-5f);
    f->time_left = 0.0f;
    EXPECT_TRUE(parked(place(4, 2, 3)));
}

TEST_F(CombatScene, HazardsShowFromTheirWarning) {
    DvHazard* hz = &combat->hazards[0];
    hz->tangent[2] = 1.0f, hz->side[0] = 1.0f, hz->rotation[3] = 1.0f;
    hz->anchor[0] = -20.0f;

    // Rockfall: the boulder is the shared pose at the interpolated cycle time.
    hz->kind = DV_HAZARD_ROCKFALL;
    hz->prev_time = 8.0f, hz->time = 8.0f + 1.0f / 120.0f;
    const WorldTransform boulder = place(5, 0, 1), want = dv_rockfall_pose(hz, 8.0f + 0.5f / 120.0f);
    EXPECT_EQ(memcmp(&boulder, &want, sizeof want), 0);
    EXPECT_FALSE(parked(place(5, 0, 0)));  // its warning follows the shadow

    // Burrower without a model: the rock rises after 7 s; with the model the rock stays down.
    hz->kind = DV_HAZARD_BURROWER;
    hz->prev_time = hz->time = 4.9f;
    EXPECT_TRUE(parked(place(5, 0, 0)));
    EXPECT_TRUE(parked(place(5, 0, 1)));
    hz->prev_time = hz->time = 6.0f;
    EXPECT_NEAR(place(5, 0, 1).position.y, 0.2f - 4.0f, 1e-5f);
    EXPECT_TRUE(near3(place(5, 0, 0).scale, v3{6.0f + 0.3f * sinf(36.0f), 19.0f, 1.0f}));
    hz->prev_time = hz->time = 8.0f;
    EXPECT_NEAR(place(5, 0, 1).position.y, 0.2f + 3.5f, 1e-5f);
    EXPECT_NEAR(place(5, 0, 4, 1).position.y, 0.2f - 4.0f + 7.1f, 1e-4f);  // fully out at 8 s
    combat->burrower_ready = 1;
    EXPECT_TRUE(parked(place(5, 0, 1)));

    // Bridge deck: trembles from 5 s, tilts and sinks from 7 s; the other kinds have no deck.
    hz->kind = DV_HAZARD_BRIDGE;
    hz->prev_time = hz->time = 2.0f;
    EXPECT_TRUE(near3(place(5, 0, 3).scale, v3{11.0f, 0.4f, 36.0f}));
    EXPECT_EQ(place(5, 0, 3).position.y, 0.0f);
    hz->prev_time = hz->time = 8.5f;
    const WorldTransform deck = place(5, 0, 3);
    EXPECT_NEAR(deck.position.y, 0.08f * sinf(105.0f) - 8.0f, 1e-4f);
    EXPECT_NEAR(rotate_y_axis(deck.rotation).y, cosf(0.35f), 1e-4f);
    EXPECT_TRUE(near3(place(5, 0, 3, 1).scale, v3{18.9f, 12.0f, 11.8f}));
    hz->kind = DV_HAZARD_LAVA_VENT;
    EXPECT_TRUE(parked(place(5, 0, 3)));
    EXPECT_TRUE(near3(place(5, 0, 9, 1).scale, v3{10.0f, 3.0f, 10.0f}));

    // Crosswind: the streak sweeps from 5 s; one wind generator per world, at the anchor.
    hz->kind = DV_HAZARD_CROSSWIND;
    hz->prev_time = hz->time = 6.0f;
    EXPECT_TRUE(near3(place(5, 0, 2).scale, v3{9.0f, 0.08f, 0.1f}));
    EXPECT_NEAR(place(5, 0, 2).position.x, fmodf(120.0f, 30.0f) - 15.0f, 1e-4f);
    const u32 shown[7] = {5, 6, 5, 5, 7, 7, 8};
    for (u32 world = 0; world < 7; ++world) {
        combat->world = world;
        for (u32 p = 5; p <= 8; ++p) {
            const WorldTransform g = place(5, 0, p, 1);
            EXPECT_EQ(!parked(g), p == shown[world]) << "world " << world << " part " << p;
            if (p != shown[world]) continue;
            EXPECT_EQ(g.scale.x, p == 7 ? 12.0f : 16.0f);
            EXPECT_NEAR(g.position.y, (p == 7 ? 5.844f : 8.0f) - 0.4f, 1e-5f);
            EXPECT_EQ(g.position.x, -20.0f);
        }
    }
    hz->kind = DV_HAZARD_ROCKFALL;
    EXPECT_TRUE(parked(place(5, 0, 2)));
    EXPECT_TRUE(parked(place(5, 0, 7, 1)));
}

TEST_F(CombatScene, PodEffectsFollowThePose) {
    racer(0, v3{0, 0, 0});
    racer(3, v3{50.0f, 1.0f, 20.0f});
    for (u32 p : {1u, 2u, 3u, 4u, 8u, 9u, 10u}) EXPECT_TRUE(parked(place(6, 3, p))) << p;

    pods[3].freeze_time = 2.2f;  // just frozen: the rings start from nothing
    EXPECT_EQ(place(6, 3, 2).scale.x, 0.0f);
    pods[3].freeze_time = 1.5f;
    const WorldTransform ring = place(6, 3, 3);
    EXPECT_NEAR(ring.scale.x, 4.5f, 1e-5f);
    EXPECT_NEAR(ring.scale.z, 1.2f, 1e-5f);
    EXPECT_NEAR(ring.position.y, 1.0f + 1.1f - 0.9f, 1e-5f);
    EXPECT_TRUE(near3(place(6, 3, 8).scale, v3{8.0f, 4.6f, 8.0f}));

    pods[3].shield = 1;
    const WorldTransform outer = place(6, 3, 9), inner = place(6, 3, 10);
    EXPECT_TRUE(near3(outer.position, v3{50.0f, 1.4f, 19.8f}));
    EXPECT_GT(outer.scale.z, inner.scale.z);

    pods[3].hook_time = 1.0f;
    pods[3].hook_target = 1;  // racer slot 0
    const WorldTransform hook = place(6, 3, 1);
    EXPECT_NEAR(hook.scale.y, v3_length(v3{50.0f, 1.0f, 20.0f}), 1e-3f);
    EXPECT_NEAR(hook.scale.x, 0.065f, 1e-7f);
    pods[3].hook_target = 9;  // no such racer
    EXPECT_TRUE(parked(place(6, 3, 1)));
}

TEST_F(CombatScene, SpeedStreaksOnlyAboveSixtyFiveMetresASecond) {
    racer(0, v3{0, 0, 0});
    standings.entries[0].velocity[2] = 60.0f;
    for (u32 i = 0; i < DV_COMBAT_STREAKS; ++i) EXPECT_TRUE(parked(place(7, i, 0)));
    standings.entries[0].velocity[2] = 220.0f;  // full strength
    for (u32 i = 0; i < DV_COMBAT_STREAKS; ++i) {
        const WorldTransform s = place(7, i, 0);
        EXPECT_NEAR(s.scale.x, 0.009f, 1e-7f);
        EXPECT_NEAR(s.scale.y, 15.0f, 1e-3f);
        const f32 lateral = 8.0f + 1.7f * (f32)(i % 5);
        EXPECT_NEAR(fabsf(s.position.x), lateral, 1e-3f) << i;
        EXPECT_EQ(s.position.x > 0.0f, i % 2 == 0) << i;  // even streaks on the pod's left (+x at yaw 0)
    }
    frame.racers[0].pod = nullptr;  // no player pod: no streaks
    EXPECT_TRUE(parked(place(7, 0, 0)));
}

TEST(DvCombatVisibility, ScaleAndDistance) {
    const f32 view[3] = {0.0f, 0.0f, 0.0f};
    const DvCombatVisual drone = {0, 0, 0, 1}, bridge = {5, 0, 3, 1}, burrower = {5, 0, 4, 1};
    const struct {
        DvCombatVisual v;
        v3 at;
        f32 scale;
        bool visible, shadow;
    } cases[] = {
        {drone, {0, 0, 0}, 0.001f, 0, 0},    // parked, however near
        {drone, {0, -100, 0}, 0.001f, 0, 0},
        {drone, {0, 0, 0}, 0.011f, 1, 1},
        {drone, {179, 0, 0}, 1, 1, 1},
        {drone, {0, 181, 0}, 1, 1, 0},
        {drone, {649, 0, 0}, 1, 1, 0},
        {drone, {0, 0, 651}, 1, 0, 0},
        {burrower, {1000, 0, 0}, 4, 0, 0},
        {bridge, {1000, 0, 0}, 18.9f, 1, 0},
        {bridge, {0, 0, 1199}, 18.9f, 1, 0},
        {bridge, {0, 0, 1201}, 18.9f, 0, 0},
        {bridge, {100, 0, 0}, 18.9f, 1, 1},
    };
    for (const auto& c : cases) {
        const WorldTransform t = {c.at, quat_identity(), v3{c.scale, c.scale, c.scale}};
        EcsVisibility vis = {!c.visible, !c.shadow, 0};
        EXPECT_TRUE(dv_combat_visibility_apply(&c.v, &t, view, &vis));
        EXPECT_EQ(vis.visible != 0, c.visible) << c.at.x << " " << c.at.y << " " << c.at.z;
        EXPECT_EQ(vis.casts_shadow != 0, c.shadow) << c.at.x << " " << c.at.y << " " << c.at.z;
        EXPECT_FALSE(dv_combat_visibility_apply(&c.v, &t, view, &vis));  // no change, nothing written
    }
}

}  // namespace
