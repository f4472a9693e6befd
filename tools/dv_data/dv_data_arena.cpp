// The arena's seventeen materials: "dravella/materials/dv_car_part_mat.kxt" and the sixteen
// environment materials under "velkarin/environment/", all drawn by the game shader
// "dravella/shaders/dv_arena.glsl". The materials carry no property values: the arena sets its
// smoothness, metallic and emission per slot and world when it builds.
#include "dravella/dv_arena.h"
#include "tools/dv_data/dv_data.h"

namespace {

// Colours take four words, textures and scalars one.
const DvShaderProperty kArenaProperties[] = {
    {"tint", MAT_PROP_COLOR4, 0, 0, 0, 0},
    {"emission_color", MAT_PROP_COLOR4, 4, 0, 0, 0},
    {"noise3d", MAT_PROP_TEXTURE, 8, 0, 1, 3},
    {"strata", MAT_PROP_TEXTURE, 9, 0, 1, 0},
    {"strata_period", MAT_PROP_FLOAT, 10, 0, 0, 0},
    {"smoothness", MAT_PROP_FLOAT, 11, 0, 0, 0},
    {"metallic", MAT_PROP_FLOAT, 12, 0, 0, 0},
    {"emission_intensity", MAT_PROP_FLOAT, 13, 0, 0, 0},
};

const DvShaderDesc kArenaShader = {
    "dravella/shaders/dv_arena.glsl",
    "dv_arena",
    "Dravella arena: vertex-coloured structures with the world's strata, gloss and emission.",
    kArenaProperties,
    (u32)KX_ARRAY_COUNT(kArenaProperties),
    16,
};

}  // namespace

bool dv_data_write_arena(Allocator* a) {
    bool ok = dv_data_write_mesh_shader(kArenaShader, a);
    DvMaterialDesc m;
    m.shader = kArenaShader.path;
    for (u32 i = 0; i < DV_ARENA_MATERIAL_ASSETS; ++i) ok &= dv_data_write_material(dv_arena_material_paths[i], m);
    return ok;
}
