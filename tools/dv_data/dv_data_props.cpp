// The prop materials: one per prop category (rock, cactus, shrub, sign), all drawn by the game
// shader "dravella/shaders/dv_prop.glsl", a static-mesh shader whose material holds what the props
// build sets: the world's 3D noise and strata band texture with the band period, and the tint that
// the scatter block writes into each instance's copy of the material.
#include "dravella/dv_props.h"
#include "tools/dv_data/dv_data.h"

namespace {

const DvShaderProperty kPropProperties[] = {
    {"tint", MAT_PROP_VEC4, 0, 0, 0, 0},
    {"noise3d", MAT_PROP_TEXTURE, 4, 0, 1, 3},
    {"strata", MAT_PROP_TEXTURE, 5, 0, 1, 0},
    {"strata_period", MAT_PROP_FLOAT, 6, 0, 0, 0},
};

const DvShaderDesc kPropShader = {
    "dravella/shaders/dv_prop.glsl",
    "dv_prop",
    "Dravella props: vertex colours times the instance tint, rock strata and noise from the world textures.",
    kPropProperties,
    (u32)KX_ARRAY_COUNT(kPropProperties),
    8,
};

}  // namespace

bool dv_data_write_props(Allocator* a) {
    bool ok = dv_data_write_mesh_shader(kPropShader, a);
    DvMaterialDesc m;
    m.shader = kPropShader.path;
    for (u32 c = 0; c < DV_PROP_CATEGORIES; ++c) ok &= dv_data_write_material(dv_props_material_paths[c], m);
    return ok;
}
