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
// - "Dev Switches": the one entity with `DvDevSwitches`, every switch off.
//
// Beside the scene it writes the terrain materials: the base "dravella/materials/dv_terrain_mat.kxt"
// and the four world variants the world build asks for, all drawn by the game shader
// "dravella/shaders/dv_terrain.glsl". The shader is reflection-only, as the engine's built-ins are:
// its cooked variants carry the binding layout and an empty "DXBC" container for each stage (this
// platform's GPU layer builds its programs itself), its material layout the properties the world
// sets on the terrain. One variant is cooked for each set of the renderer's mode keywords, so a
// material loads whatever modes the renderer runs with. Materials carry no property values: the
// world sets every one when it builds.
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


// ---------------------------------------------------------------------------------------------
// Terrain materials and their shader

const char* const kTerrainShader = "dravella/shaders/dv_terrain.glsl";
const char* const kTerrainShaderStem = "dv_terrain";

// A blob under construction: records at fixed offsets, strings and arrays appended after them.
struct BlobBytes {
    std::vector<u8> b;
    u32 put_bytes(const void* data, u32 n, u32 align) {
        while (b.size() % align) b.push_back(0);
        const u32 at = (u32)b.size();
        b.insert(b.end(), (const u8*)data, (const u8*)data + n);
        return at;
    }
    void put32(u32 at, u32 v) { memcpy(&b[at], &v, 4); }
    // Points the array record at `field` at `count` elements of `type_size` bytes written at `at`.
    void link_array(u32 field, u32 at, u32 count, u32 type_size, const char* type) {
        if (count == 0) return;
        put32(field + offsetof(BlobPtr, offset), at - field);
        put32(field + offsetof(BlobPtr, size), count * type_size);
        put32(field + offsetof(BlobPtr, type_size), type_size);
        put32(field + offsetof(BlobPtr, typehash), fnv1a32_cstr(type));
    }
    void put_string(u32 field, const char* s) {
        const u32 len = (u32)strlen(s);
        const u32 at = put_bytes(s, len + 1, 4);
        put32(field + offsetof(StringBlob, offset), at - field);
        put32(field + offsetof(StringBlob, len), len);
    }
    std::vector<u8> finish(const char* type) {
        while (b.size() % 16) b.push_back(0);
        BlobAssetHeader h = {};
        h.magic = BLOB_ASSET_MAGIC;
        h.asset_size = b.size();
        h.asset_type_hash = fnv1a32_cstr(type);
        h.version = BLOB_ASSET_VERSION;
        memcpy(&b[0], &h, sizeof h);
        return b;
    }
};

// The terrain shader's material words. The engine's terrain module writes the first ones (the
// heightmap, the chunk's placement and the splat layers, at the words of its own terrain shader);
// the world's properties follow: the seven colours and the road grid (four words each), the two
// textures and the scalars.
struct TerrainProperty {
    const char* name;
    u8 type;
    u16 offset;
    u16 array_count;
    u8 default_texture;
    u8 texture_kind;  // 0 a 2D texture, 3 a volume
};
const TerrainProperty kTerrainProperties[] = {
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
const u32 kTerrainMaterialWords = 188;

std::vector<u8> terrain_layout_blob(void) {
    BlobBytes o;
    o.b.resize(sizeof(MaterialShaderBlobAsset));
    o.put32(offsetof(MaterialShaderBlobAsset, material_data_size), kTerrainMaterialWords);
    const u32 count = (u32)KX_ARRAY_COUNT(kTerrainProperties);
    std::vector<MaterialShaderPropertyBlob> records(count);
    const u32 at = o.put_bytes(records.data(), count * (u32)sizeof(MaterialShaderPropertyBlob), 4);
    o.link_array(offsetof(MaterialShaderBlobAsset, properties), at, count, sizeof(MaterialShaderPropertyBlob), "MaterialShaderPropertyBlob");
    for (u32 i = 0; i < count; ++i) {
        const TerrainProperty& p = kTerrainProperties[i];
        const u32 r = at + i * (u32)sizeof(MaterialShaderPropertyBlob);
        o.put_string(r + offsetof(MaterialShaderPropertyBlob, name), p.name);
        o.b[r + offsetof(MaterialShaderPropertyBlob, type)] = p.type;
        memcpy(&o.b[r + offsetof(MaterialShaderPropertyBlob, offset)], &p.offset, 2);
        memcpy(&o.b[r + offsetof(MaterialShaderPropertyBlob, array_count)], &p.array_count, 2);
        o.b[r + offsetof(MaterialShaderPropertyBlob, default_texture)] = p.default_texture;
        o.b[r + offsetof(MaterialShaderPropertyBlob, texture_kind)] = p.texture_kind;
    }
    return o.finish("MaterialShaderBlobAsset");
}

// One compiled variant, with the binding layout of the engine's terrain programs (the grid vertex
// from "_TerrainVertices" by vertex index, the node record from "_TerrainDraws" by instance, the
// material words; texture tables and samplers in space 2; the draw's base instance in 4 bytes of
// vertex-stage push constants after the blocks) plus the world's "_DvWorld" block. Colour outputs
// by the renderer's mode, as the engine's terrain writes them: forward 1, G-buffer 3, temporal upscaling 6.
std::vector<u8> terrain_variant_blob(u32 fs_output_mask) {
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
    // An empty "DXBC" container: magic, checksum, version 1, total size, no chunks.
    u8 stage[32] = {'D', 'X', 'B', 'C'};
    const u32 one = 1, stage_size = sizeof stage;
    memcpy(stage + 20, &one, 4);
    memcpy(stage + 24, &stage_size, 4);

    BlobBytes o;
    o.b.resize(sizeof(ShaderVariantBlobAsset));
    u32 at = o.put_bytes(stage, sizeof stage, 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, vs_bytecode), at, sizeof stage, 1, "u8");
    at = o.put_bytes(stage, sizeof stage, 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, fs_bytecode), at, sizeof stage, 1, "u8");
    at = o.put_bytes(blocks, sizeof blocks, 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, uniform_blocks), at, KX_ARRAY_COUNT(blocks), sizeof blocks[0], "GpuUniformBlockDesc");
    at = o.put_bytes(buffers, sizeof buffers, 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, srv_buffers), at, KX_ARRAY_COUNT(buffers), sizeof buffers[0], "GpuStructuredBufferDesc");
    at = o.put_bytes(textures, sizeof textures, 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, texture_bindings), at, KX_ARRAY_COUNT(textures), sizeof textures[0],
                 "GpuTextureBindingDesc");
    at = o.put_bytes(samplers, sizeof samplers, 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, sampler_bindings), at, KX_ARRAY_COUNT(samplers), sizeof samplers[0],
                 "GpuSamplerBindingDesc");
    o.put32(offsetof(ShaderVariantBlobAsset, push_constants_size), 4);
    o.b[offsetof(ShaderVariantBlobAsset, push_constants_stage)] = GPU_STAGE_VERTEX;
    o.put32(offsetof(ShaderVariantBlobAsset, push_constants_binding), (u32)KX_ARRAY_COUNT(blocks));
    o.put32(offsetof(ShaderVariantBlobAsset, push_constants_base_instance), 1);
    o.put32(offsetof(ShaderVariantBlobAsset, has_srv_heap), 1);
    o.put32(offsetof(ShaderVariantBlobAsset, has_vs), 1);
    o.put32(offsetof(ShaderVariantBlobAsset, has_fs), 1);
    o.put32(offsetof(ShaderVariantBlobAsset, fs_output_mask), fs_output_mask);
    return o.finish("ShaderVariantBlobAsset");
}

// A terrain material: the game shader, opaque, depth tested and written, back faces culled; no
// property values (the world sets them all).
std::vector<u8> terrain_material_blob(void) {
    BlobBytes o;
    o.b.resize(sizeof(MaterialBlobAsset));
    o.put_string(offsetof(MaterialBlobAsset, shader_source) + offsetof(BlobAssetRef, path), kTerrainShader);
    o.put32(offsetof(MaterialBlobAsset, shader_source) + offsetof(BlobAssetRef, type_size), 1);
    o.put32(offsetof(MaterialBlobAsset, shader_source) + offsetof(BlobAssetRef, typehash), fnv1a32_cstr("u8"));
    o.put32(offsetof(MaterialBlobAsset, depth_test), 1);
    o.put32(offsetof(MaterialBlobAsset, depth_write), 1);
    o.put32(offsetof(MaterialBlobAsset, cull_mode), GPU_CULL_BACK);
    return o.finish("MaterialBlobAsset");
}

// The game shader's source: the material words the layout above describes, and the world block.
// Nothing compiles it on this platform; it is the record of what the cooked variants declare.
std::string terrain_shader_source(void) {
    std::string s = "// Dravella terrain: canyon strata, sand and the road, lit by the world's time of day.\n"
                    "#pragma kx_reflection_only\n\n"
                    "layout(std140) uniform _DvWorld {\n"
                    "    vec4 key;          // linear colour, strength\n"
                    "    vec4 fill;\n"
                    "    vec4 band_params;  // x 39321.6, y the band period\n"
                    "    vec4 frame;        // x the race's simulation step\n"
                    "    vec4 bands[10];    // linear colour, start\n"
                    "};\n\n";
    static const char* const kTypes[] = {"float", "vec2", "vec3", "vec4", "mat4", "texture", "color3", "color4", "render_target", "uint"};
    for (const TerrainProperty& p : kTerrainProperties) {
        const char* type = p.type == MAT_PROP_TEXTURE && p.texture_kind == 3 ? "texture3d" : kTypes[p.type];
        const std::string count = p.array_count ? "[" + std::to_string(p.array_count) + "]" : "";
        s += "@material " + std::string(type) + " " + p.name + count + ";  // word " + std::to_string(p.offset) + "\n";
    }
    return s;
}

// The variants' keyword sets: every combination of the renderer's modes (temporal upscaling
// implies the G-buffer) with its colour outputs.
struct TerrainVariant {
    const char* keywords[3];
    u32 count;
    u32 outputs;
};
const TerrainVariant kTerrainVariants[] = {
    {{}, 0, 0x1},
    {{"KX_RENDERER_GBUFFER"}, 1, 0x7},
    {{"KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU"}, 2, 0x3F},
    {{"KX_RENDERER_VIEW_MODES"}, 1, 0x1},
    {{"KX_RENDERER_GBUFFER", "KX_RENDERER_VIEW_MODES"}, 2, 0x7},
    {{"KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU", "KX_RENDERER_VIEW_MODES"}, 3, 0x3F},
};

// Writes `bytes` to `path` through a ".tmp" sibling, creating its folders.
bool write_file(const std::string& path, const void* bytes, size_t size) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(bytes, 1, size, f) == size;
    if (fclose(f) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

bool write_blob(const std::string& path, const std::vector<u8>& blob) { return write_file(path, blob.data(), blob.size()); }

// The shader source, its layout and variants, and the five materials' sources and blobs. The
// game reads the cooked blobs; a material's text source records the same fields in the text form
// of the other sources, for people and the editor.
bool write_terrain_materials(Allocator* a) {
    bool ok = true;
    const std::string source = terrain_shader_source();
    ok &= write_file(std::string("assets/") + kTerrainShader, source.data(), source.size());
    ok &= write_blob(std::string("cooked/shaders/") + kTerrainShaderStem + "_material.kxa", terrain_layout_blob());
    for (const TerrainVariant& v : kTerrainVariants) {
        const u64 key = material_keywords_hash(v.keywords, v.count);
        char* path = renderer_shader_path(kTerrainShaderStem, key, a);
        ok &= path && write_blob(path, terrain_variant_blob(v.outputs));
    }
    const std::vector<u8> material = terrain_material_blob();
    for (u32 i = 0; i < DV_WORLD_MATERIAL_COUNT; ++i) {
        const std::string name = dv_world_material_paths[i];
        const std::string text = std::string("type MaterialBlobAsset\nversion ") + std::to_string(BLOB_ASSET_VERSION) +
                                 "\n---\nshader_source\n  path \"" + kTerrainShader + "\"\n  type_size 1\n  typehash " +
                                 std::to_string(fnv1a32_cstr("u8")) + "\ndepth_test 1\ndepth_write 1\ncull_mode " +
                                 std::to_string((u32)GPU_CULL_BACK) + "\n";
        ok &= write_file("assets/" + name, text.data(), text.size());
        ok &= write_blob("cooked/" + name.substr(0, name.size() - 4) + ".kxa", material);
    }
    return ok;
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
    const DvDevSwitches off = {};
    ecs_set(w, switches, ECS_COMPONENT_REGISTER(w, DvDevSwitches), &off);

    if (scene_save(&scene, SCENE_DEFAULT_SLOT, "dravella/canyon.kxt", 1) == SCENE_SAVE_FAILED) {
        fprintf(stderr, "dv_data: dravella/canyon.kxt could not be written\n");
        return 1;
    }
    if (!write_terrain_materials(&a)) {
        fprintf(stderr, "dv_data: the terrain materials could not be written\n");
        return 1;
    }
    return 0;
}
