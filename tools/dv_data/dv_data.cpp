// dv_data: writes the game's scene "dravella/canyon.kxt" into the working folder, as the editor
// would save it: the text sources under "assets/" ("dravella/canyon.kxt" and its entity chunk
// "dravella/canyon/chunk_0.kxt") and their cooked blobs under "cooked/", where the game's asset
// system finds them. The build runs it in the build folder, beside the program and the test
// binaries, whenever the tool or the game code it links changes, so data and code never drift.
//
// The scene holds two entities:
// - "Track": the track prefab entity with `DvTrackConfig` and `DvTerrainConfig`. The track config
//   is world 0's circuit as track selection lays it out (so it builds as it stands, and its arrays
//   have room for what selection writes); the terrain config is the base that selection scales
//   for every world (size 1000 m, cell 1.6 m, band 100 m; 3200 m, 4 m and 180 m once selected).
// - "Dev Switches": the one entity with `DvDevSwitches`, every switch off: the settings it seeds
//   keep their defaults (automatic quality, native resolution).
//
// Beside the scene it writes the game's materials and their reflection-only shaders, one family
// per file (dv_data_<family>.cpp; see dv_data.h).
//
// Usage: dv_data (no arguments). Exit code 0 when every file was written and cooked, else 1.
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dravella/dravella.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world_mesh.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/entity_formats.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/host/engine_hooks.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/terrain/terrain.h"
#include "engine/rendering/terrain/terrain_shader_ref.h"
#include "engine/scene/scene_save.h"
#include "lib/thread_context.h"
#include "tools/dv_data/dv_data.h"

namespace {

// Stable ids of the two entities: fixed, so every run writes the same text.
const u64 kTrackStableId = 1;
const u64 kSwitchesStableId = 2;

// The lap fractions of the six gates, as selection sets them.
const f32 kCheckpoints[6] = {0.0f, 0.12f, 0.43f, 0.57f, 0.88f, 0.95f};

template <typename T>
DynArray array_of(Allocator* a, const std::vector<T>& values) {
    DynArray d = {};
    d.capacity = d.count = (u32)values.size();
    if (!values.empty()) {
        d.data = allocator_alloc(a, values.size() * sizeof(T), 16, 1);
        memcpy(d.data, values.data(), values.size() * sizeof(T));
    }
    return d;
}

// World 0's circuit as selection lays it out: 80 % in plan, heights compressed to 75 % about
// 12 m, six gates, six canyon sections, shortcuts, no jumps.
DvTrackConfig track_config(Allocator* a) {
    DvWorldInfo info;
    dv_world_info(&info, 0);
    DvTrackConfig c = {};
    fixed_string64_set(&c.name, info.name);
    c.road_width = info.road_width_base + 10.0f;
    c.bank_factor = 4.0f;
    c.max_bank = 0.06f;
    c.sample_spacing = 2.0f;
    c.start_offset = 40.0f;
    c.shortcuts = 1;
    std::vector<v3> points;
    for (u32 i = 0; i < DV_LAYOUT_POINTS; ++i) {
        v3 p;
        dv_track_layout_point(&p, 0, i);
        points.push_back(v3{0.8f * p.x, 12.0f + 0.75f * (p.y - 12.0f), 0.8f * p.z});
    }
    std::vector<DvTrackSection> sections;
    for (u32 j = 0; j < 6; ++j)
        sections.push_back(DvTrackSection{(f32)j / 6.0f, 12.0f * (f32)(j % 3) + 0.5f * c.road_width + 18.0f, 2.2f, 0.55f});
    c.points = array_of(a, points);
    c.sections = array_of(a, sections);
    c.checkpoints = array_of(a, std::vector<f32>(kCheckpoints, kCheckpoints + 6));
    return c;
}

// The base terrain: a floor of dunes with one plateau and one butte near the centre and a ring of
// distant mesas beyond 600 m (1920 m once selected), which only the backdrop reaches.
DvTerrainConfig terrain_config(Allocator* a) {
    DvTerrainConfig t = {};
    t.seed = 5;
    t.size = 1000.0f;
    t.cell = 1.6f;
    t.band = 100.0f;
    t.floor_height = 10.0f;
    t.dunes_amplitude = 6.0f;
    t.dunes_scale = 260.0f;
    t.warp_amplitude = 40.0f;
    t.warp_scale = 500.0f;
    t.terrace_step = 9.0f;
    t.terrace_sharpness = 0.3f;
    t.terrace_strength = 0.4f;
    t.rock_detail = 4.0f;
    t.floor_noise = 0.1f;
    t.section_gap = 120.0f;
    t.section_blend = 30.0f;
    t.shoulder = 8.0f;
    t.crown = 0.12f;
    t.berm_height = 0.2f;
    t.berm_offset = 3.0f;
    t.berm_width = 6.0f;
    DvTerrainPlateau plateau = {};
    plateau.height = 60.0f;
    plateau.apron = 40.0f;
    plateau.cliff = 12.0f;
    plateau.top_noise = 4.0f;
    plateau.polygon = array_of(a, std::vector<v2>{{10.0f, 20.0f}, {60.0f, 20.0f}, {60.0f, 80.0f}});
    t.plateaus = array_of(a, std::vector<DvTerrainPlateau>{plateau});
    t.buttes = array_of(a, std::vector<DvTerrainButte>{{100.0f, -50.0f, 30.0f, 45.0f, 20.0f, 8.0f}});
    t.far_mesas = 1;
    t.far_inner_radius = 600.0f;
    t.far_scale = 0.003f;
    t.far_threshold = 0.55f;
    t.far_height = 220.0f;
    t.backdrop_extent = 3200.0f;
    t.backdrop_cell = 16.0f;
    return t;
}

EcsEntity scene_entity(EcsWorld* w, const char* name, u64 stable_id) {
    EcsEntity e = ecs_entity_new(w);
    const SceneEntityTag tag = {};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, SceneEntityTag), &tag);
    const EcsStableId id = {stable_id};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EcsStableId), &id);
    EntityName n = {};
    fixed_string64_set(&n.name, name);
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EntityName), &n);
    return e;
}


}  // namespace

int main() {
    static ThreadContext main_lane;
    tctx_create(&main_lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(&main_lane);
    kx_register_engine_types();
    dravella_register_types();
    type_table_finalize();

    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    AssetSystemInitDesc desc = {};
    desc.skip_builtin = 1;  // no catalog: the scene goes under "assets/" and "cooked/"
    desc.heap_reserve = KX_MB(64);
    desc.lane_heap_reserve = KX_MB(16);
    AssetSystem* assets = asset_system_create(&desc);
    asset_register_blob_types(assets);
    EcsWorld* w = ecs_world_create_default();
    static Scene scene;
    scene_init(&scene, w, assets, &a);

    EcsEntity track = scene_entity(w, "Track", kTrackStableId);
    const DvTrackConfig track_cfg = track_config(&a);
    const DvTerrainConfig terrain_cfg = terrain_config(&a);
    if (!dv_track_config_validate(&track_cfg, &terrain_cfg)) return 1;
    ecs_set(w, track, ECS_COMPONENT_REGISTER(w, DvTrackConfig), &track_cfg);
    ecs_set(w, track, ECS_COMPONENT_REGISTER(w, DvTerrainConfig), &terrain_cfg);
    EcsEntity switches = scene_entity(w, "Dev Switches", kSwitchesStableId);
    DvDevSwitches off = {};
    off.quality = -1;
    off.resolution = 1;
    ecs_set(w, switches, ECS_COMPONENT_REGISTER(w, DvDevSwitches), &off);

    if (scene_save(&scene, SCENE_DEFAULT_SLOT, "dravella/canyon.kxt", 1) == SCENE_SAVE_FAILED) {
        fprintf(stderr, "dv_data: dravella/canyon.kxt could not be written\n");
        return 1;
    }
    if (!dv_data_write_terrain(&a)) {
        fprintf(stderr, "dv_data: the terrain materials could not be written\n");
        return 1;
    }
    if (!dv_data_write_gates(&a)) {
        fprintf(stderr, "dv_data: the gate and sky-body materials could not be written\n");
        return 1;
    }
    if (!dv_data_write_scenery(&a)) {
        fprintf(stderr, "dv_data: the landmark models could not be written\n");
        return 1;
    }
    if (!dv_data_write_props(&a)) {
        fprintf(stderr, "dv_data: the prop materials could not be written\n");
        return 1;
    }
    if (!dv_data_write_arena(&a)) {
        fprintf(stderr, "dv_data: the arena materials could not be written\n");
        return 1;
    }
    return 0;
}
