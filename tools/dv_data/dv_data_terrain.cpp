// The terrain materials: the base "dravella/materials/dv_terrain_mat.kxt" and the four world
// variants the world build asks for, all drawn by the game shader "dravella/shaders/dv_terrain.glsl".
// Materials carry no property values: the world sets every one when it builds.
#include "dravella/dv_world_mesh.h"
#include "engine/rendering/terrain/terrain.h"
#include "engine/rendering/terrain/terrain_shader_ref.h"
#include "lib/hash.h"
#include "tools/dv_data/dv_data.h"

namespace {

// The terrain shader's material words. The engine's terrain module writes the first ones (the
// heightmap, the chunk's placement and the splat layers, at the words of its own terrain shader);
// the world's properties follow: the seven colours and the road grid (four words each), the two
// textures and the scalars.
const DvShaderProperty kTerrainProperties[] = {
    {"heightmap", MAT_PROP_TEXTURE, TERRAIN_WORD_HEIGHTMAP, 0, 1, 0},
    {"chunk_world_size", MAT_PROP_VEC2, TERRAIN_WORD_WORLD_SIZE, 0, 0, 0},
    {"chunk_world_origin", MAT_PROP_VEC2, TERRAIN_WORD_WORLD_ORIGIN, 0, 0, 0},
    {"height_scale", MAT_PROP_FLOAT, TERRAIN_WORD_HEIGHT_SCALE, 0, 0, 0},
    {"height_base", MAT_PROP_FLOAT, TERRAIN_WORD_HEIGHT_BASE, 0, 0, 0},
    {"texel_size", MAT_PROP_FLOAT, TERRAIN_WORD_TEXEL_SIZE, 0, 0, 0},
    {"splatmap_count", MAT_PROP_UINT, TERRAIN_WORD_SPLATMAP_COUNT, 0, 0, 0},
    {"layer_count", MAT_PROP_UINT, TERRAIN_WORD_LAYER_COUNT, 0, 0, 0},
    {"layer_uv_scales", MAT_PROP_VEC4, TERRAIN_WORD_LAYER_UV_SCALES, 8, 0, 0},
    {"splatmaps", MAT_PROP_TEXTURE, TERRAIN_WORD_SPLATMAPS, 8, 1, 0},
    {"layers", MAT_PROP_TEXTURE, TERRAIN_WORD_LAYERS, 32, 1, 0},
    {"layer_normals", MAT_PROP_TEXTURE, TERRAIN_WORD_LAYER_NORMALS, 32, 2, 0},
    {"layer_masks", MAT_PROP_TEXTURE, TERRAIN_WORD_LAYER_MASKS, 32, 1, 0},
    {"sand", MAT_PROP_COLOR4, 148, 0, 0, 0},
    {"sand_dark", MAT_PROP_COLOR4, 152, 0, 0, 0},
    {"plateau_top", MAT_PROP_COLOR4, 156, 0, 0, 0},
    {"road", MAT_PROP_COLOR4, 160, 0, 0, 0},
    {"road_rut", MAT_PROP_COLOR4, 164, 0, 0, 0},
    {"road_gravel", MAT_PROP_COLOR4, 168, 0, 0, 0},
    {"road_grid", MAT_PROP_VEC4, 172, 0, 0, 0},
    {"noise3d", MAT_PROP_TEXTURE, 176, 0, 1, 3},
    {"road_dist", MAT_PROP_TEXTURE, 177, 0, 1, 0},
    {"road_half_width", MAT_PROP_FLOAT, 178, 0, 0, 0},
    {"plateau_level", MAT_PROP_FLOAT, 179, 0, 0, 0},
    {"has_road", MAT_PROP_FLOAT, 180, 0, 0, 0},
    {"receive_shadow", MAT_PROP_FLOAT, 181, 0, 0, 0},
    {"debug_lighting", MAT_PROP_FLOAT, 182, 0, 0, 0},
    {"lava_amount", MAT_PROP_FLOAT, 183, 0, 0, 0},
    {"road_gloss", MAT_PROP_FLOAT, 184, 0, 0, 0},
};
static_assert(TERRAIN_MATERIAL_WORDS <= 148, "the world's terrain properties follow the engine's");

const DvShaderDesc kTerrainShader = {
    "dravella/shaders/dv_terrain.glsl",
    "dv_terrain",
    "Dravella terrain: canyon strata, sand and the road, lit by the world's time of day.",
    kTerrainProperties,
    (u32)KX_ARRAY_COUNT(kTerrainProperties),
    188,
};

const char* const kWorldBlock =
    "layout(std140) uniform _DvWorld {\n"
    "    vec4 key;          // linear colour, strength\n"
    "    vec4 fill;\n"
    "    vec4 band_params;  // x 39321.6, y the band period\n"
    "    vec4 frame;        // x the race's simulation step\n"
    "    vec4 bands[10];    // linear colour, start\n"
    "};\n\n";

}  // namespace

// Each variant has the binding layout of the engine's terrain programs (the grid vertex from
// "_TerrainVertices" by vertex index, the node record from "_TerrainDraws" by instance, the
// material words; texture tables and samplers in space 2; the draw's base instance in 4 bytes of
// vertex-stage push constants after the blocks) plus the world's "_DvWorld" block. Colour outputs
// by the renderer's mode, as the engine's terrain writes them: forward 1, G-buffer 3, temporal
// upscaling 6.
bool dv_data_write_terrain(Allocator* a) {
    const u32 VS = GPU_STAGE_VERTEX, FS = GPU_STAGE_FRAGMENT, VFS = GPU_STAGE_VERTEX_FRAGMENT;
    const GpuUniformBlockDesc blocks[] = {
        {VFS, 720, 0, 0, fnv1a32_cstr("_SceneParams")},
        {FS, 1328, 1, 0, fnv1a32_cstr("_KxLighting")},
        {VFS, 16, 2, 1, fnv1a32_cstr("_DrawParams")},
        {FS, DV_WORLD_UNIFORM_BYTES, 3, 0, fnv1a32_cstr("_DvWorld")},
    };
    const GpuStructuredBufferDesc buffers[] = {
        {VS, 1, 1, 8, fnv1a32_cstr("_TerrainVertices")},
        {VS, 2, 1, 48, fnv1a32_cstr("_TerrainDraws")},
        {VFS, 3, 1, 4, fnv1a32_cstr("_MaterialData")},
    };
    const GpuTextureBindingDesc textures[] = {
        {VFS, 0, 2, 0, GPU_TEX_BIND_BINDLESS, 0, 0, fnv1a32_cstr("_Textures")},
        {FS, 1, 2, 0, GPU_TEX_BIND_CUBE, 0, 0, fnv1a32_cstr("_CubemapTextures")},
        {FS, 2, 2, 0, GPU_TEX_BIND_BINDLESS_3D, 0, 0, fnv1a32_cstr("_Textures3D")},
    };
    const GpuSamplerBindingDesc samplers[] = {{VFS, GPU_SAMPLER_LINEAR, 0, 2}, {FS, GPU_SAMPLER_DEPTH, 1, 2}};
    const DvShaderBindings b = {blocks,   (u32)KX_ARRAY_COUNT(blocks),   buffers,  (u32)KX_ARRAY_COUNT(buffers),
                                textures, (u32)KX_ARRAY_COUNT(textures), samplers, (u32)KX_ARRAY_COUNT(samplers),
                                GPU_STAGE_VERTEX};
    const u32 outputs[3] = {0x1, 0x7, 0x3F};
    bool ok = dv_data_write_shader(kTerrainShader, kWorldBlock, b, outputs, a);
    DvMaterialDesc m;
    m.shader = kTerrainShader.path;
    for (u32 i = 0; i < DV_WORLD_MATERIAL_COUNT; ++i) ok &= dv_data_write_material(dv_world_material_paths[i], m);
    return ok;
}
