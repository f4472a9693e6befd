// The gate and sky-body materials: "dravella/materials/dv_gate_mat.kxt", drawn by the game shader
// "dravella/shaders/dv_gate.glsl", and the celestial body's and the aurora's materials, drawn by
// "dravella/shaders/dv_sky_body.glsl". Materials carry no property values: the gates set "kind"
// and "state" on each part's copy, the sky bodies their "tint" and "luminance" every frame.
#include "dravella/dv_gates.h"
#include "dravella/dv_sky.h"
#include "tools/dv_data/dv_data.h"

namespace {

// "kind": 0 post of a normal gate, 1 post of the start gate, 2 beam of a normal gate, 3 beam of the
// start gate; "state": 0 unlit, 1 lit (the gate the player's pod must pass next glows).
const DvShaderProperty kGateProperties[] = {
    {"kind", MAT_PROP_UINT, 0, 0, 0, 0},
    {"state", MAT_PROP_FLOAT, 1, 0, 0, 0},
};

const DvShaderDesc kGateShader = {
    "dravella/shaders/dv_gate.glsl",
    "dv_gate",
    "Dravella checkpoint gate: posts and beam by kind; the next gate glows while its state is 1.",
    kGateProperties,
    (u32)KX_ARRAY_COUNT(kGateProperties),
    4,
};

// "tint": the body's colour (linear), "luminance": its brightness in the renderer's exposure scale.
const DvShaderProperty kSkyBodyProperties[] = {
    {"tint", MAT_PROP_COLOR4, 0, 0, 0, 0},
    {"luminance", MAT_PROP_FLOAT, 4, 0, 0, 0},
};

const DvShaderDesc kSkyBodyShader = {
    "dravella/shaders/dv_sky_body.glsl",
    "dv_sky_body",
    "Dravella sky body: a quad painted on the sky, tinted and lit by its own luminance.",
    kSkyBodyProperties,
    (u32)KX_ARRAY_COUNT(kSkyBodyProperties),
    8,
};

}  // namespace

bool dv_data_write_gates(Allocator* a) {
    bool ok = dv_data_write_mesh_shader(kGateShader, a);
    DvMaterialDesc gate;
    gate.shader = kGateShader.path;
    ok &= dv_data_write_material(dv_gates_material_path, gate);

    ok &= dv_data_write_mesh_shader(kSkyBodyShader, a);
    // The quads hang far out on the sky: seen from either side, blended over it, never hiding it.
    DvMaterialDesc sky;
    sky.shader = kSkyBodyShader.path;
    sky.depth_write = 0;
    sky.cull_mode = GPU_CULL_NONE;
    sky.is_transparent = 1;
    for (u32 i = 0; i < DV_SKY_BODIES; ++i) ok &= dv_data_write_material(dv_sky_bodies[i].material, sky);
    return ok;
}
