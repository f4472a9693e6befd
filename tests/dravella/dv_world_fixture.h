// Helpers of the world build's tests: the game started in run mode 1 from the build folder (where
// the build wrote the scene and the terrain materials), the world held until track selection has
// applied world 0, then the terrain shrunk to a small square so that a build takes a few frames.
#pragma once
#include <limits.h>
#include <unistd.h>

#include <string>

#include "dravella/dv_arena.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_props.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "dravella/dv_world_terrain.h"
#include "dravella/dv_world_textures.h"
#include "dravella_test_support.h"

inline DvWorldLoad* dv_load(void) { return dv_get<DvWorldLoad>("DvWorldLoad"); }
inline DvWorldState* dv_state(void) { return dv_get<DvWorldState>("DvWorldState"); }
inline DvHeightfield* dv_hf(void) { return dv_get<DvHeightfield>("DvHeightfield"); }
inline DvWorldTextures* dv_textures(void) { return dv_get<DvWorldTextures>("DvWorldTextures"); }

inline DvTerrainConfig* dv_terrain_config_of(EcsEntity e) {
    return (DvTerrainConfig*)ecs_get(dv_world(), e, ECS_COMPONENT_REGISTER(dv_world(), DvTerrainConfig));
}
inline DvTrackConfig* dv_track_config_of(EcsEntity e) {
    return (DvTrackConfig*)ecs_get(dv_world(), e, ECS_COMPONENT_REGISTER(dv_world(), DvTrackConfig));
}
inline void dv_configs_changed(EcsEntity e) {
    ecs_mark_changed(dv_world(), e, ECS_COMPONENT_REGISTER(dv_world(), DvTrackConfig));
    ecs_mark_changed(dv_world(), e, ECS_COMPONENT_REGISTER(dv_world(), DvTerrainConfig));
}

// A small playable square (size m, cell m) about the selected centre, and a small backdrop.
inline void dv_shrink_terrain(EcsEntity e, f32 size, f32 cell) {
    DvTerrainConfig* t = dv_terrain_config_of(e);
    t->size = size;
    t->cell = cell;
    t->backdrop_extent = size;
    t->backdrop_cell = 4.0f * cell;
    dv_configs_changed(e);
}

// Keeps the arena and the props out of the world builds that follow (their request systems see a
// job pending and never start one): the tests that do not look at them build worlds in a fraction
// of the time.
inline void dv_keep_dressing_out(void) {
    dv_get<DvArena>("DvArena")->job_pending = 1;
    dv_get<DvProps>("DvProps")->job_pending = 1;
}

// Runs frames until the world's stage is `stage` (at most `limit` frames); the frames run.
inline u32 dv_frames_until_stage(u32 stage, u32 limit) {
    for (u32 i = 0; i < limit; ++i) {
        if (dv_load()->stage == stage) return i;
        dv_frames(1, 1.0f / 60.0f);
    }
    return dv_load()->stage == stage ? limit : ~0u;
}

// Inside a child: the game on `lanes` lanes from the build folder, selection applied with the world
// held (no build yet), the terrain shrunk to `size` m with cells of `cell` m; `hold` stays set.
inline EcsEntity dv_world_start_small(u32 lanes, f32 size, f32 cell, const std::vector<std::string>& options = {}) {
    DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);
    std::vector<std::string> o = {"--verbose-playback"};
    o.insert(o.end(), options.begin(), options.end());
    DV_CHECK(dv_engine_start(lanes, o));
    dv_remove_camera();
    dv_load()->hold = 1;
    const DvCircuits* c = dv_get<DvCircuits>("DvCircuits");
    for (u32 i = 0; i < 300 && !(c->selected && dv_load()->track_entity); ++i) dv_frames(1, 1.0f / 60.0f);
    DV_CHECK(c->selected && dv_load()->track_entity);
    DV_CHECK(dv_load()->stage == 0 && dv_load()->build_count == 0);
    const EcsEntity e = dv_load()->track_entity;
    dv_shrink_terrain(e, size, cell);
    return e;
}
