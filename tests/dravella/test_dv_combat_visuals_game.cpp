// The combat visuals in the running game (a child per engine start, stand-in GPU device): the pool
// spawned with every combat asset missing (the case on this platform) and with in-memory models,
// what the two systems write into `WorldTransform` and `EcsVisibility`, the materials' property
// values, the idle pool, and the same transforms on one and four lanes.
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_combat_visuals.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world.h"
#include "dravella_test_support.h"
#include "dv_combat_visuals_test_support.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics/physics_clock.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/thread_context.h"

namespace {

struct Row {
    EcsEntity entity;
    DvCombatVisual visual;
    WorldTransform* transform;
    EcsVisibility* visibility;
};

RendererState* visuals_renderer(void) { return dv_get<RendererState>("RendererState"); }
DvCombat* combat(void) { return dv_get<DvCombat>("DvCombat"); }

// The engine on `lanes` lanes with the world held (no build, so no layout replaces the one a test
// makes by hand) and no camera.
void start(u32 lanes) {
    DV_CHECK(dv_engine_start(lanes, {"--verbose-playback"}));
    dv_remove_camera();
    dv_get<DvWorldLoad>("DvWorldLoad")->hold = 1;
}

// The pod visuals make the part material at the first grid assembly; without pods a test makes it.
void give_part_material(void) {
    DvPodAssets* a = dv_get<DvPodAssets>("DvPodAssets");
    if (!a->part_material) a->part_material = renderer_clone_material(visuals_renderer(), visuals_renderer()->materials->standard_static);
}

void frames_until_spawned(void) {
    for (u32 i = 0; i < 600 && !combat()->spawned; ++i) dv_frames(1, 1.0f / 60.0f);
    DV_CHECK(combat()->spawned);
}

std::vector<Row> pool_rows(void) {
    EcsWorld* w = dv_world();
    const EcsTerm terms[] = {ECS_TERM(DvCombatVisual, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                             ECS_TERM(WorldTransform, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                             ECS_TERM(EcsVisibility, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 3);
    EcsIter it;
    ecs_iter_init(&it, &q);
    std::vector<Row> rows;
    while (ecs_iter_next(&it)) {
        const DvCombatVisual* v = (const DvCombatVisual*)ecs_iter_column(&it, 0);
        WorldTransform* t = (WorldTransform*)ecs_iter_column(&it, 1);
        EcsVisibility* vis = (EcsVisibility*)ecs_iter_column(&it, 2);
        for (u32 i = 0; i < it.count; ++i) rows.push_back(Row{it.entities[i], v[i], &t[i], &vis[i]});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::tie(a.visual.category, a.visual.index, a.visual.part) < std::tie(b.visual.category, b.visual.index, b.visual.part);
    });
    return rows;
}

const Row* find(const std::vector<Row>& rows, u32 c, u32 i, u32 p) {
    for (const Row& r : rows)
        if (r.visual.category == c && r.visual.index == i && r.visual.part == p) return &r;
    return nullptr;
}

std::string name_of(EcsEntity e) {
    const EntityName* n = (const EntityName*)ecs_get(dv_world(), e, ecs_renderer_ids(dv_world())->entity_name);
    return n ? std::string(n->name.value, n->name.len) : std::string();
}

bool is_model(EcsEntity e) { return ecs_get(dv_world(), e, ECS_COMPONENT_REGISTER(dv_world(), DvCombatModel)) != nullptr; }

// The material the entity's submesh instance draws with.
u64 material_of(EcsEntity e) {
    const EcsSubMeshInstance* s = (const EcsSubMeshInstance*)ecs_get(dv_world(), e, ecs_renderer_ids(dv_world())->submesh_instance);
    DV_CHECK(s != nullptr);
    return visuals_renderer()->materials->instance_material[(u32)s->instance];
}

const u32* visuals_property_words(u64 material, const char* name) {
    const RendererMaterial* m = renderer_material_shader(visuals_renderer(), material);
    DV_CHECK(m != nullptr);
    for (u32 i = 0; i < m->mat.properties.count; ++i) {
        const MaterialProperty* p = &m->mat.properties.items[i];
        if (p->name_hash == fnv1a32_cstr(name)) return renderer_material_words(visuals_renderer(), m) + p->offset;
    }
    return nullptr;
}

f32 property_at(u64 material, const char* name, u32 k) {
    const u32* w = visuals_property_words(material, name);
    DV_CHECK(w != nullptr);
    f32 f;
    memcpy(&f, w + k, 4);
    return f;
}

bool visuals_near(f32 a, f32 b) { return fabsf(a - b) <= 1e-5f * fmaxf(1.0f, fabsf(b)); }

// "color" (or another colour property) of the material holds the sRGB colour as linear values.
bool material_colour_is(u64 material, const char* name, const f32 srgb[3]) {
    for (u32 k = 0; k < 3; ++k)
        if (!visuals_near(property_at(material, name, k), material_srgb_to_linear(srgb[k]))) return false;
    return true;
}

DvCombatFrame game_frame(void) {
    DvCombatFrame f = {};
    f.combat = combat();
    f.standings = dv_get<DvStandings>("DvStandings");
    f.alpha = physics_clock_alpha(dv_get<PhysicsClock>("DvPhysicsClock"));
    return f;
}

// A layout made by hand: every drone post, armed course mines, turrets with one locked, the six
// hazards of a world in mid-cycle and two live projectiles.
void hand_layout(void) {
    DvCombat* c = combat();
    c->track_build = 1;
    c->world = 0;
    c->time = 12.5f;
    for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) c->drones[i].position[0] = 40.0f * (f32)i, c->drones[i].position[1] = 2.0f;
    for (u32 i = 0; i < DV_COMBAT_COURSE_MINES; ++i) c->mines[i].active = 1, c->mines[i].position[2] = 25.0f * (f32)i;
    for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) {
        DvTurret* t = &c->turrets[i];
        t->position[0] = -50.0f, t->position[1] = 3.0f, t->position[2] = 80.0f * (f32)i;
        t->aim[0] = 0.0f, t->aim[1] = 2.0f, t->aim[2] = 80.0f * (f32)i + 30.0f;
        t->target = i == 2 ? 0 : 8;
        t->timer = 0.3f;
    }
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) {
        DvHazard* h = &c->hazards[i];
        h->kind = dv_hazard_kind(0, i);
        h->position[2] = 300.0f + 100.0f * (f32)i;
        h->tangent[2] = 1.0f, h->side[0] = 1.0f, h->rotation[3] = 1.0f;
        h->anchor[0] = -15.0f, h->anchor[2] = h->position[2];
        h->prev_time = 7.5f + 0.5f * (f32)i, h->time = h->prev_time + 1.0f / 120.0f;
    }
    c->hazards[5].kind = DV_HAZARD_BRIDGE;
    DvField* f = &c->fields[3];
    f->kind = DV_ITEM_FREEZE_BOMB, f->time_left = 1.5f, f->position[0] = 60.0f;
    for (u32 i : {5u, 60u}) {
        DvProjectile* p = &c->projectiles[i];
        p->life = 2.0f, p->kind = i == 5 ? DV_PROJ_LASER_SHOT : DV_PROJ_TWIN_CANNON;
        p->position[1] = 4.0f, p->velocity[2] = 240.0f;
    }
}

// Inside a child: the stand-in pool on `lanes` lanes, checked, with the hash of its transforms
// printed for the comparison across lane counts.
int stand_ins(u32 lanes) {
    start(lanes);
    give_part_material();
    frames_until_spawned();
    std::vector<Row> rows = pool_rows();
    const std::vector<DvCombatVisual> want = dv_combat_stand_in_pool();
    DV_CHECK(rows.size() == want.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        const Row& r = rows[k];
        DV_CHECK(memcmp(&r.visual, &want[k], sizeof want[k]) == 0);
        DV_CHECK(!is_model(r.entity));
        DV_CHECK(name_of(r.entity) == "RaceObject");
        const u32 c = r.visual.category, p = r.visual.part;
        const bool shadow = (c == 2 && p <= 1) || (c == 5 && (p == 1 || p == 3));
        DV_CHECK((r.visibility->casts_shadow != 0) == shadow);
        DV_CHECK(r.visibility->visible);
    }
    DV_CHECK(!combat()->turret_ready && !combat()->mine_ready && !combat()->seeker_ready && !combat()->burrower_ready);

    // The glow materials: colour and emission as listed, cloned from the part material.
    const struct {
        u32 c, i, p;
        f32 rgb[3];
        f32 intensity;
    } glows[] = {
        {0, 0, 0, {1.0f, 0.57f, 0.07f}, 50000.0f},     // drone cargo: amber
        {0, 1, 3, {0.08f, 0.85f, 1.0f}, 80000.0f},     // rotor: cyan
        {2, 0, 1, {0.13f, 0.17f, 0.21f}, 0.0f},        // turret housing: dark
        {1, 0, 1, {1.0f, 0.07f, 0.015f}, 120000.0f},   // mine ring: red
        {4, 0, 0, {0.7f, 0.08f, 1.0f}, 90000.0f},      // grav well ring: violet
        {6, 0, 1, {0.7f, 0.08f, 1.0f}, 90000.0f},      // tether: violet
    };
    for (const auto& g : glows) {
        const u64 m = material_of(find(rows, g.c, g.i, g.p)->entity);
        DV_CHECK(material_colour_is(m, "color", g.rgb));
        DV_CHECK(material_colour_is(m, "emission_color", g.rgb));
        DV_CHECK(visuals_near(property_at(m, "emission_intensity", 0), g.intensity));
    }
    // The stone: brown in place of the missing asset, smoothness 0.06, tinted per world.
    const u64 stone = material_of(find(rows, 5, 0, 1)->entity);
    DV_CHECK(stone == combat()->stone_material);
    DV_CHECK(visuals_near(property_at(stone, "smoothness", 0), 0.06f));
    const f32 brown[3] = {0.32f, 0.22f, 0.15f};
    DV_CHECK(material_colour_is(stone, "emission_color", brown));
    const f32 tints[7][3] = {{1, 0.84f, 0.72f}, {0.72f, 0.82f, 0.92f}, {0.62f, 0.74f, 0.52f}, {0.42f, 0.36f, 0.34f},
                             {1, 0.84f, 0.72f}, {1, 0.84f, 0.72f},     {1, 0.84f, 0.72f}};
    DV_CHECK(material_colour_is(stone, "color", tints[0]));
    for (u32 w = 0; w < 7; ++w) {
        combat()->world = w;
        dv_combat_tint_stone(visuals_renderer(), combat());
        DV_CHECK(material_colour_is(stone, "color", tints[w]));
    }

    // Until a layout exists nothing is moved: the pool stays where it was spawned.
    dv_frames(2, 1.0f / 60.0f);
    for (const Row& r : pool_rows()) DV_CHECK(r.transform->position.y == -100.0f && r.transform->scale.x == 1.0f);

    hand_layout();
    dv_frames(2, 1.0f / 60.0f);
    rows = pool_rows();
    const DvCombatFrame frame = game_frame();
    u32 shown = 0;
    for (const Row& r : rows) {
        const WorldTransform t = dv_combat_visual_place(&frame, &r.visual);
        DV_CHECK(memcmp(&t, r.transform, sizeof t) == 0);
        shown += r.transform->scale.x > 0.01f;
        // The bridge carried the change to the renderer's instance.
        const EcsSubMeshInstance* s =
            (const EcsSubMeshInstance*)ecs_get(dv_world(), r.entity, ecs_renderer_ids(dv_world())->submesh_instance);
        DV_CHECK(s && memcmp(&renderer_submesh_instance_data(visuals_renderer(), s->instance)->transform, &t, sizeof t) == 0);
    }
    // Every kind of object shows through its procedural shape.
    const u32 visible[][3] = {
        {0, 0, 0}, {0, 1, 2}, {0, 1, 5},  // drone cargo, a carrier body and a rotor
        {1, 0, 0}, {1, 0, 1},             // a mine and its ring
        {2, 0, 0}, {2, 0, 1}, {2, 0, 2},  // a turret's pedestal, housing and barrel
        {3, 5, 1}, {3, 5, 3}, {3, 60, 0}, // the laser's trail and core, a twin-cannon shot
        {4, 3, 3},                        // a FREEZE BOMB ring
        {5, 0, 1}, {5, 1, 1}, {5, 5, 3},  // the burrower's rock, the boulder, the bridge deck
        {5, 2, 2},                        // the crosswind's streak
    };
    for (const auto& v : visible) DV_CHECK(find(rows, v[0], v[1], v[2])->transform->scale.x > 0.01f);
    DV_CHECK(find(rows, 2, 2, 3)->transform->scale.x == 0.045f);
    DV_CHECK(find(rows, 2, 1, 3)->transform->scale.x == 0.001f);
    DV_CHECK(find(rows, 3, 6, 0)->transform->position.y == -100.0f);
    printf("combat visuals shown %u of %zu\n", shown, rows.size());

    // Idle: nothing moves while the race does not run, so not one transform is rewritten.
    const u64 before = dv_combat_visual_writes();
    dv_frames(5, 1.0f / 60.0f);
    const u64 idle = dv_combat_visual_writes() - before;
    printf("idle combat pool: %" PRIu64 " transforms rewritten in 5 frames\n", idle);
    DV_CHECK(idle == 0);

    // A pickup 0.06 s ago: the cargo is at half size and only it and its ring moved.
    combat()->drones[7].respawn = 5.0f - 0.06f;
    dv_frames(1, 1.0f / 60.0f);
    DV_CHECK(dv_combat_visual_writes() - before == 2);
    DV_CHECK(fabsf(find(rows, 0, 7, 0)->transform->scale.x - 0.9f) < 1e-3f);
    DV_CHECK(find(rows, 0, 7, 1)->transform->rotation.w == 1.0f);

    u64 h = FNV1A64_BASIS;
    for (const Row& r : pool_rows()) h = fnv1a64_continue(h, r.transform, sizeof *r.transform);
    printf("combat transforms hash %016" PRIx64 "\n", h);
    return 0;
}

std::string hash_line(const DvChild& r) {
    const size_t at = r.output.find("combat transforms hash ");
    return at == std::string::npos ? std::string() : r.output.substr(at, r.output.find('\n', at) - at);
}

// A minimal model (no meshes, no nodes) registered from memory under `path`.
u64 empty_model(AssetSystem* assets, const char* path) {
    Arena* scratch = tctx_scratch(nullptr);
    BlobBuilder bb;
    blob_builder_open(&bb, scratch, 0);
    ModelBlobAsset* m = (ModelBlobAsset*)blob_builder_alloc(&bb, sizeof(ModelBlobAsset), 16, nullptr);
    m->header.magic = BLOB_ASSET_MAGIC;
    m->header.version = BLOB_ASSET_VERSION;
    m->armature_scale = 1.0f;
    m->armature_rotation.w = 1.0f;
    u32 size = 0;
    void* blob = blob_builder_finish(&bb, &m->header, "ModelBlobAsset", &size, &assets->heap);
    blob_builder_close(&bb);
    return asset_add_memory(assets, path, blob, size, "ModelBlobAsset");
}

}  // namespace

TEST(DvCombatVisualsGame, StandInsWithEveryModelMissingOnOneAndFourLanes) {
    DvChild one = dv_run_child(1, [] { return stand_ins(1); });
    ASSERT_EQ(one.code, 0) << one.output;
    EXPECT_EQ(one.count("combat visuals: pool spawned, 0 of 13 models loaded"), 1u) << one.output;
    EXPECT_TRUE(one.has("idle combat pool: 0 transforms rewritten")) << one.output;
    DvChild four = dv_run_child(4, [] { return stand_ins(4); });
    ASSERT_EQ(four.code, 0) << four.output;
    ASSERT_FALSE(hash_line(one).empty()) << one.output;
    EXPECT_EQ(hash_line(one), hash_line(four));
}

TEST(DvCombatVisualsGame, ModelsReplaceTheirStandInsAndShowByDistance) {
    DvChild r = dv_run_child(1, [] {
        start(1);
        AssetSystem* assets = dv_get<AssetSystem>("AssetSystem");
        for (u32 k = 0; k < DV_COMBAT_MODELS; ++k) {
            const std::string path = "test/combat/model_" + std::to_string(k) + ".glb";
            combat()->models[k] = empty_model(assets, path.c_str());
            DV_CHECK(asset_is_ready(assets, combat()->models[k]));
        }
        give_part_material();
        frames_until_spawned();
        DV_CHECK(combat()->turret_ready && combat()->mine_ready && combat()->seeker_ready && combat()->burrower_ready);
        std::vector<Row> rows = pool_rows();
        std::map<std::string, u32> models;
        for (const Row& row : rows) {
            const u32 c = row.visual.category, p = row.visual.part;
            DV_CHECK((row.visual.model != 0) == is_model(row.entity));
            if (row.visual.model) models[name_of(row.entity)] += 1;
            // The stand-ins the models replace are not spawned at all.
            DV_CHECK(!(c == 0 && p >= 2));
            DV_CHECK(!(c == 1 && p == 0));
            DV_CHECK(!(c == 2 && (p == 1 || p == 2)));
            if ((c == 0 && p == 0) || (c == 2 && p == 0) || (c == 5 && p == 3)) DV_CHECK(row.visual.model);
        }
        const std::map<std::string, u32> want = {{"SupplyDrone", 18},  {"ScrapMine", 40},    {"ScavengerTurret", 4},
                                                 {"SeekerMissile", 112}, {"FreezeCanister", 8}, {"CinderBridge", 6},
                                                 {"KeshBurrower", 6},  {"WindGenerator", 24}, {"LavaVent", 6},
                                                 {"StasisCrystals", 8}};
        DV_CHECK(models == want);

        // Parked models are invisible however near: the viewpoint stands on them.
        DvStandings* standings = dv_get<DvStandings>("DvStandings");
        standings->entries[0].position[0] = 0.0f, standings->entries[0].position[1] = -100.0f, standings->entries[0].position[2] = 0.0f;
        combat()->track_build = 1;
        combat()->items_off = 1;  // no drones; of the models only the turrets show, 99 m above
        dv_frames(2, 1.0f / 60.0f);
        u32 parked = 0;
        for (const Row& row : pool_rows()) {
            if (!row.visual.model) continue;
            const bool turret = row.visual.category == 2;
            DV_CHECK(turret == (row.transform->scale.x != 0.001f));
            if (!turret) {
                DV_CHECK(row.transform->position.y == -100.0f);
                ++parked;
            }
            DV_CHECK((row.visibility->visible != 0) == turret && (row.visibility->casts_shadow != 0) == turret);
        }
        DV_CHECK(parked == 232 - 4);

        // IRON REACH: a bridge 700 m off, a crosswind's generator 170 m off, a lava vent 660 m off.
        DvCombat* c = combat();
        c->world = 4;
        DvHazard* h = c->hazards;
        h[0].kind = DV_HAZARD_BRIDGE, h[0].position[0] = 700.0f;
        h[1].kind = DV_HAZARD_CROSSWIND, h[1].anchor[2] = 170.0f, h[1].side[0] = 1.0f;
        h[2].kind = DV_HAZARD_LAVA_VENT, h[2].position[2] = 660.2f;
        for (u32 i = 0; i < 3; ++i) h[i].tangent[2] = 1.0f, h[i].rotation[3] = 1.0f;
        memset(standings->entries[0].position, 0, sizeof standings->entries[0].position);
        dv_frames(2, 1.0f / 60.0f);
        rows = pool_rows();
        auto vis = [&](u32 i, u32 p) { return find(rows, 5, i, p)->visibility; };
        DV_CHECK(vis(0, 3)->visible && !vis(0, 3)->casts_shadow);
        DV_CHECK(vis(1, 7)->visible && vis(1, 7)->casts_shadow);
        DV_CHECK(!vis(1, 5)->visible && !vis(1, 6)->visible && !vis(1, 8)->visible);  // other worlds' generators
        DV_CHECK(!vis(2, 9)->visible && !vis(2, 9)->casts_shadow);

        // The developer camera moves the viewpoint. Without the scene there is no switches entity:
        // the test makes one, as the console commands would find it.
        DvDevSwitches sw = {};
        sw.debug_camera = 1;
        sw.campos_z = 660.0f;
        ecs_set(dv_world(), ecs_entity_new(dv_world()), ECS_COMPONENT_REGISTER(dv_world(), DvDevSwitches), &sw);
        dv_frames(2, 1.0f / 60.0f);
        DV_CHECK(dv_get<DvFlow>("DvFlow")->dev.debug_camera);
        DV_CHECK(vis(2, 9)->visible && vis(2, 9)->casts_shadow);
        DV_CHECK(vis(0, 3)->visible && !vis(0, 3)->casts_shadow);  // 962 m: within the bridge's 1200 m
        DV_CHECK(vis(1, 7)->visible && !vis(1, 7)->casts_shadow);
        return 0;
    });
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("combat visuals: pool spawned, 13 of 13 models loaded"), 1u) << r.output;
}
