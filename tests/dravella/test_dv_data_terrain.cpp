// The terrain's materials that the build writes beside the program with dv_data: the base and the
// four world materials, their reflection-only shader (its material layout and one variant per set
// of the renderer's mode keywords) and its source. The game started in run mode 1 from the build
// folder loads all five without an error and draws the Terrain and the Backdrop with the world's
// material, whose words (in the stand-in device's material buffer) hold what the world set.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

#include <fstream>
#include <sstream>
#include <vector>

#include "dravella/dv_world_mesh.h"
#include "dv_world_fixture.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/materials/renderer_material_hooks.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/terrain/terrain.h"

namespace {

// A file of the build folder, whole; empty when it cannot be read.
std::vector<u8> terrain_build_file(const std::string& path) {
    std::ifstream f(dv_exe_folder() + "/" + path, std::ios::binary);
    std::ostringstream s;
    if (f) s << f.rdbuf();
    const std::string text = s.str();
    return std::vector<u8>(text.begin(), text.end());
}

// The first word of the material property `name` (4-byte words as the GPU reads them); fails the
// child when the material's layout has no such property.
u32 property_word(RendererState* r, u64 material, const char* name) {
    const RendererMaterial* m = renderer_material_shader(r, material);
    DV_CHECK(m != nullptr);
    for (u32 i = 0; i < m->mat.properties.count; ++i) {
        const MaterialProperty* p = &m->mat.properties.items[i];
        if (p->name_hash == fnv1a32_cstr(name)) return renderer_material_words(r, m)[p->offset];
    }
    fprintf(stderr, "no material property '%s'\n", name);
    DV_CHECK(false);
    return 0;
}

f32 terrain_property_float(RendererState* r, u64 material, const char* name) {
    const u32 w = property_word(r, material, name);
    f32 f;
    memcpy(&f, &w, 4);
    return f;
}

// The material's words as the GPU reads them: its slice of the device copy of the renderer's
// material buffer on the stand-in device.
std::vector<u32> device_words(RendererState* r, u64 material) {
    const RendererMaterial* m = renderer_material_shader(r, material);
    DV_CHECK(m != nullptr && m->buffer_view.count != 0);
    const GpuBufferRecord* rec = handle_array_get(&gpu_device()->buffers, r->material_buffer->device);
    DV_CHECK(rec && rec->resource);
    std::vector<u32> words(m->buffer_view.count);
    DV_CHECK(d3d12_shim_read_bytes(rec->resource, (u64)m->buffer_view.first * 4, words.data(), words.size() * 4));
    return words;
}

f32 linear_channel(u32 packed, u32 shift) { return material_srgb_to_linear((f32)((packed >> shift) & 0xff) / 255.0f); }

}  // namespace

// Every set of the renderer's modes finds its variant where the engine's material hook looks for
// it, and each variant and the layout pass the checks the renderer applies to cooked shaders.
TEST(DravellaDataTerrain, EveryRendererModeFindsAVariantTheRendererAccepts) {
    const std::vector<u8> layout_bytes = terrain_build_file("cooked/shaders/dv_terrain_material.kxa");
    ASSERT_GE(layout_bytes.size(), sizeof(MaterialShaderBlobAsset));
    const MaterialShaderBlobAsset* layout = (const MaterialShaderBlobAsset*)layout_bytes.data();
    EXPECT_TRUE(renderer_material_layout_ok(layout));
    u32 count = 0;
    const MaterialShaderPropertyBlob* props = BLOB_ARRAY_GET(MaterialShaderPropertyBlob, &layout->properties, &count);
    // The properties the world sets, with the types it sets them as.
    const struct {
        const char* name;
        u32 type;
    } expected[] = {{"noise3d", MAT_PROP_TEXTURE},   {"road_dist", MAT_PROP_TEXTURE},     {"sand", MAT_PROP_COLOR4},
                    {"sand_dark", MAT_PROP_COLOR4},  {"plateau_top", MAT_PROP_COLOR4},    {"road", MAT_PROP_COLOR4},
                    {"road_rut", MAT_PROP_COLOR4},   {"road_gravel", MAT_PROP_COLOR4},    {"road_half_width", MAT_PROP_FLOAT},
                    {"plateau_level", MAT_PROP_FLOAT}, {"road_grid", MAT_PROP_VEC4},      {"has_road", MAT_PROP_FLOAT},
                    {"receive_shadow", MAT_PROP_FLOAT}, {"debug_lighting", MAT_PROP_FLOAT}, {"lava_amount", MAT_PROP_FLOAT},
                    {"road_gloss", MAT_PROP_FLOAT}};
    std::vector<u32> used(layout->material_data_size, 0);
    for (const auto& e : expected) {
        const MaterialShaderPropertyBlob* p = nullptr;
        for (u32 i = 0; i < count && !p; ++i)
            if (blob_string_get(&props[i].name).value && strcmp(blob_string_get(&props[i].name).value, e.name) == 0) p = &props[i];
        ASSERT_NE(p, nullptr) << e.name;
        EXPECT_EQ(p->type, e.type) << e.name;
        const u32 words = e.type == MAT_PROP_COLOR4 || e.type == MAT_PROP_VEC4 ? 4 : 1;
        ASSERT_LE(p->offset + words, layout->material_data_size) << e.name;
        for (u32 k = 0; k < words; ++k) EXPECT_EQ(used[p->offset + k]++, 0u) << e.name << " overlaps another property";
        if (strcmp(e.name, "noise3d") == 0) {
            EXPECT_EQ(p->texture_kind, 3) << "a volume texture";
        }
    }
    // The engine's terrain module writes its own words into any terrain material: the layout keeps
    // them where the engine's terrain shader has them, clear of the world's.
    const MaterialDesc* engine = terrain_static_material_desc();
    EXPECT_EQ(count, KX_ARRAY_COUNT(expected) + engine->properties.count);
    for (u32 k = 0; k < engine->properties.count; ++k) {
        const MaterialPropertyDesc* e = &engine->properties.items[k];
        const MaterialShaderPropertyBlob* p = nullptr;
        for (u32 i = 0; i < count && !p; ++i)
            if (strcmp(blob_string_get(&props[i].name).value, e->name) == 0) p = &props[i];
        ASSERT_NE(p, nullptr) << e->name;
        EXPECT_EQ(p->type, e->type) << e->name;
        EXPECT_EQ(p->offset, e->offset) << e->name;
        EXPECT_EQ(p->array_count, e->array_count) << e->name;
        const u32 words = (e->type == MAT_PROP_VEC4 ? 4 : e->type == MAT_PROP_VEC2 ? 2 : 1) * (e->array_count ? e->array_count : 1);
        for (u32 w = 0; w < words; ++w) EXPECT_EQ(used[p->offset + w]++, 0u) << e->name << " overlaps another property";
    }

    struct Mode {
        b32 gbuffer, taau, view_modes;
        u32 outputs;
    } modes[] = {{0, 0, 0, 0x1}, {1, 0, 0, 0x7}, {1, 1, 0, 0x3F}, {0, 0, 1, 0x1}, {1, 0, 1, 0x7}, {1, 1, 1, 0x3F}, {0, 1, 0, 0x3F}};
    Arena* arena = arena_create(KX_MB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    const char* source = "dravella/shaders/dv_terrain.glsl";
    const u32 len = (u32)strlen(source);
    std::vector<u8> source_blob(sizeof(StringBlob) + len + 1, 0);
    StringBlob* sb = (StringBlob*)source_blob.data();
    sb->offset = (i32)sizeof(StringBlob);
    sb->len = len;
    memcpy(source_blob.data() + sizeof(StringBlob), source, len);
    const BlobArray no_keywords = {};
    for (const Mode& m : modes) {
        AssetDependencyList list = {};
        AssetDependency items[3] = {};
        list.items = items;
        ASSERT_EQ(material_pass_list_dependencies(&list, 0, sb, &no_keywords, m.gbuffer, m.taau, m.view_modes, 0, &a), 3u);
        EXPECT_STREQ(items[0].path, "/shaders/dv_terrain_material.kxt");
        const std::vector<u8> bytes = terrain_build_file(items[1].path);
        ASSERT_GE(bytes.size(), sizeof(ShaderVariantBlobAsset)) << items[1].path;
        const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)bytes.data();
        ShaderPipelineStateBlob state = {};
        GpuPipelineDesc desc = {};
        ASSERT_TRUE(renderer_read_cooked_shader_reflection(v, bytes.size(), items[1].path, "dv_terrain", &state, &desc)) << items[1].path;
        EXPECT_EQ(v->fs_output_mask, m.outputs) << items[1].path;
        b32 world_block = 0;
        for (u32 i = 0; i < desc.uniform_blocks.count; ++i)
            world_block |= desc.uniform_blocks.items[i].name_hash == fnv1a32_cstr("_DvWorld") && desc.uniform_blocks.items[i].size == 224;
        EXPECT_TRUE(world_block) << items[1].path;
    }
    arena_destroy(arena);
    // The shader's own source names the blocks and properties the variants declare.
    const std::vector<u8> text = terrain_build_file("assets/dravella/shaders/dv_terrain.glsl");
    const std::string glsl(text.begin(), text.end());
    EXPECT_NE(glsl.find("uniform _DvWorld"), std::string::npos) << glsl;
    for (const auto& e : expected) EXPECT_NE(glsl.find(std::string(" ") + e.name + ";"), std::string::npos) << e.name;
}

// The game as it starts from the build folder: the five terrain materials load without an error,
// the Terrain and the Backdrop get the world's material (not the engine's fallback), and the words
// the world set read back from the material buffer; the "_DvWorld" block is the renderer's.
TEST(DravellaDataTerrain, TheGameLoadsTheTerrainMaterialsTheBuildWrote) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(1, 320.0f, 8.0f);
        dv_keep_dressing_out();
        dv_load()->hold = 0;
        DV_CHECK(dv_frames_until_stage(6, 60) != ~0u);
        RendererState* rs = dv_get<RendererState>("RendererState");
        AssetSystem* assets = dv_get<AssetSystem>("AssetSystem");
        const DvWorldState* state = dv_state();
        for (u32 i = 0; i < DV_WORLD_MATERIAL_COUNT; ++i) DV_CHECK(asset_is_ready(assets, state->material_assets[i]));
        const u64 terrain = state->terrain_material, backdrop = state->backdrop_material;
        DV_CHECK(terrain != 0 && backdrop != 0 && terrain != backdrop);
        DV_CHECK(terrain != ecs_terrain_static_material(rs) && backdrop != ecs_terrain_static_material(rs));

        // Roads and shadows on the Terrain only; the road distance map on the Terrain only.
        const DvWorldTextures* tex = dv_textures();
        const DvHeightfield* hf = dv_hf();
        DV_CHECK(terrain_property_float(rs, terrain, "has_road") == 1.0f && terrain_property_float(rs, backdrop, "has_road") == 0.0f);
        DV_CHECK(terrain_property_float(rs, terrain, "receive_shadow") == 1.0f && terrain_property_float(rs, backdrop, "receive_shadow") == 0.0f);
        const u32 road_dist = gpu_get_bindless_index(tex->road_dist);
        DV_CHECK(road_dist != 0 && property_word(rs, terrain, "road_dist") == road_dist);
        DV_CHECK(property_word(rs, backdrop, "road_dist") != road_dist);
        for (u64 m : {terrain, backdrop}) {
            DV_CHECK(property_word(rs, m, "noise3d") == gpu_get_texture_3d_srv_index(tex->noise3d));
            DvWorldInfo info;
            dv_world_info(&info, 0);
            DV_CHECK(terrain_property_float(rs, m, "road_half_width") == hf->road_half_width);
            DV_CHECK(terrain_property_float(rs, m, "lava_amount") == 0.0f && terrain_property_float(rs, m, "road_gloss") == 0.0f);
            DV_CHECK(terrain_property_float(rs, m, "debug_lighting") == 0.0f);
            DV_CHECK(terrain_property_float(rs, m, "sand") == linear_channel(info.sand_color, 16));
            DV_CHECK(terrain_property_float(rs, m, "road") == linear_channel(info.road_color, 16));
            DV_CHECK(terrain_property_float(rs, m, "road_grid") == hf->origin_x);
        }

        // What the GPU reads is what the world set: the material buffer uploaded to the device
        // (without a camera the frame draws nothing, so the upload is driven here).
        dv_frames(1, 1.0f / 60.0f);
        gpu_begin_frame();
        gpu_staged_buffer_flush(rs->material_buffer);
        gpu_end_frame();
        for (u64 m : {terrain, backdrop}) {
            const RendererMaterial* rm = renderer_material_shader(rs, m);
            const std::vector<u32> gpu = device_words(rs, m);
            DV_CHECK(memcmp(gpu.data(), renderer_material_words(rs, rm), gpu.size() * 4) == 0);
        }

        // The world block as the renderer holds it for the terrain shader.
        const RendererUniformBlock* b = renderer_uniform_block(rs, fnv1a32_cstr("_DvWorld"));
        DV_CHECK(b && b->size == DV_WORLD_UNIFORM_BYTES && b->data);
        f32 w[56];
        memcpy(w, b->data, sizeof w);
        DV_CHECK(w[8] == 39321.6f && w[9] == 52.0f);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("world: terrain built and collidable")) << r.output;
    std::istringstream lines(dv_without_pod_art(r).output);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

// Without the terrain materials (a folder holding only the scene) every material asset fails: each
// is named once in an ERROR, none is waited for, the world builds to the end and both meshes draw
// with the engine's static terrain material.
TEST(DravellaDataTerrain, WithoutTheMaterialsTheWorldBuildsOnTheEngineMaterial) {
    char pattern[] = "/tmp/kx_dv_nomat_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    for (const char* f : {"cooked/dravella/canyon.kxa", "cooked/dravella/canyon/chunk_0.kxa.zst"}) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(folder + "/" + f).parent_path(), ec);
        std::filesystem::copy_file(dv_exe_folder() + "/" + f, folder + "/" + f, ec);
        ASSERT_FALSE(ec) << f;
    }
    DvChild r = dv_run_child(2, [&] {
        DV_CHECK(chdir(folder.c_str()) == 0);
        DV_CHECK(dv_engine_start(1, {"--verbose-playback"}));
        dv_remove_camera();
        dv_load()->hold = 1;
        const DvCircuits* c = dv_get<DvCircuits>("DvCircuits");
        for (u32 i = 0; i < 300 && !(c->selected && dv_load()->track_entity); ++i) dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(c->selected && dv_load()->track_entity);
        dv_shrink_terrain(dv_load()->track_entity, 320.0f, 8.0f);
        dv_frames(1, 1.0f / 60.0f);
        dv_load()->hold = 0;
        DV_CHECK(dv_frames_until_stage(6, 60) != ~0u);
        RendererState* rs = dv_get<RendererState>("RendererState");
        const DvWorldState* state = dv_state();
        // The engine's material: its pipeline, and none of the world's properties.
        const u64 fallback = ecs_terrain_static_material(rs);
        const u32 pipeline = renderer_material_shader(rs, fallback)->pipeline_index;
        for (u64 m : {state->terrain_material, state->backdrop_material}) {
            const RendererMaterial* rm = renderer_material_shader(rs, m);
            DV_CHECK(rm && rm->pipeline_index == pipeline);
            for (u32 i = 0; i < rm->mat.properties.count; ++i) DV_CHECK(rm->mat.properties.items[i].name_hash != fnv1a32_cstr("has_road"));
        }
        renderer_release_material(rs, fallback);
        DV_CHECK(dv_hf()->ready == 1);
        return 0;
    });
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.count("world: terrain built and collidable"), 1u) << r.output;
    for (const char* path : dv_world_material_paths)
        EXPECT_EQ(r.count(std::string("world: the terrain material '") + path + "' failed to load"), 1u) << path << r.output;
}
