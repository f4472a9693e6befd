// The "_DvWorld" uniform block and the materials' debug-lighting switch: the block's words, the
// bands, the time presets (clamped), the tint by world, the simulation time step of each frame, and
// the debug-lighting switch set before the materials exist.
#include <math.h>
#include <string.h>

#include "dravella/dv_world_mesh.h"
#include "dv_world_fixture.h"
#include "engine/assets/asset_embedded.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_uniforms.h"

namespace {

// Converts an sRGB byte to linear light with the standard piecewise curve: c up to 0.04045 is
// divided by 12.92, and above that ((c + 0.055) / 1.055)^2.4 applies. It is worked in double and
// then narrowed to f32. For example, byte 255 gives c = 1.0, which maps to 1.0.
f32 uniforms_linear(u32 byte) {
    const f64 c = byte / 255.0;
    return (f32)(c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4));
}

// Band 0 starts at 0 and band 1 near 0.0599. Each start is strictly above the one before, and band
// 9 still starts below 1, so the starts climb inside 0..1.
TEST(DvWorldUniforms, TheBandsStartWhereTheirWidthsSay) {
    DvStrataBand bands[DV_WORLD_BANDS];
    dv_strata_bands(bands);
    EXPECT_EQ(bands[0].start, 0.0f);
    EXPECT_NEAR(bands[1].start, 0.0599, 5e-4);
    for (u32 a = 1; a < DV_WORLD_BANDS; ++a) EXPECT_GT(bands[a].start, bands[a - 1].start) << a;
    EXPECT_LT(bands[9].start, 1.0f);
    // Palette band 0 (0xa67954) in linear light.
    EXPECT_FLOAT_EQ(bands[0].r, uniforms_linear(0xa6));
    EXPECT_FLOAT_EQ(bands[0].g, uniforms_linear(0x79));
    EXPECT_FLOAT_EQ(bands[0].b, uniforms_linear(0x54));
}

// Each case gives a time preset with its key colour packed as 0xRRGGBB, its key strength and its
// fill colour. Presets -3 and 7 are out of range and expect the values of presets 0 and 2, which
// shows the clamp at both ends.
TEST(DvWorldUniforms, TheDefaultBlockOfEachPreset) {
    struct Case {
        i32 time;
        u32 key;
        f32 strength;
        u32 fill;
    } cases[] = {
        {0, 0xffa050, 0.28f, 0x7c90e0}, {1, 0xffab70, 0.30f, 0x6a88e0}, {2, 0xff6a40, 0.55f, 0x6a5ad0},
        {-3, 0xffa050, 0.28f, 0x7c90e0}, {7, 0xff6a40, 0.55f, 0x6a5ad0},
    };
    DvStrataBand bands[DV_WORLD_BANDS];
    dv_strata_bands(bands);
    for (const Case& c : cases) {
        u8 block[DV_WORLD_UNIFORM_BYTES];
        // Filling the block with 0xAB first means any word dv_world_uniforms_default leaves
        // unwritten would fail the exact checks below, such as words 10..15 reading 0.
        memset(block, 0xAB, sizeof block);
        dv_world_uniforms_default(block, c.time);
        // The first 56 floats (224 bytes) hold the key colour in words 0..2 and its strength in
        // word 3. The fill's blue channel is word 6, words 8 and 9 are fixed constants, and the
        // bands start at word 16.
        f32 w[56];
        memcpy(w, block, sizeof w);
        EXPECT_FLOAT_EQ(w[0], uniforms_linear(c.key >> 16)) << c.time;
        EXPECT_FLOAT_EQ(w[1], uniforms_linear((c.key >> 8) & 0xff)) << c.time;
        EXPECT_FLOAT_EQ(w[2], uniforms_linear(c.key & 0xff)) << c.time;
        EXPECT_EQ(w[3], c.strength) << c.time;
        EXPECT_FLOAT_EQ(w[6], uniforms_linear(c.fill & 0xff)) << c.time;
        EXPECT_EQ(w[7], 0.0f);
        EXPECT_EQ(w[8], 39321.6f);
        EXPECT_EQ(w[9], 52.0f);
        for (u32 i : {10u, 11u, 12u, 13u, 14u, 15u}) EXPECT_EQ(w[i], 0.0f) << i;
        // memcmp compares raw bytes, so the bands must sit in the block with exactly the layout
        // DvStrataBand has.
        EXPECT_EQ(memcmp(&w[16], bands, sizeof bands), 0) << c.time;
    }
}

// Walks every index from the first entity up to the world's highest and returns the first live
// entity that has DvDevSwitches. It returns 0 when none does.
EcsEntity dev_switches_entity(void) {
    EcsWorld* w = dv_world();
    const EcsComponentId id = ECS_COMPONENT_REGISTER(w, DvDevSwitches);
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e)
        if (ecs_entity_is_alive(w, e) && ecs_get(w, e, id)) return e;
    return 0;
}

// The block as the renderer holds it.
void block_words(f32 out[56]) {
    // The block is found by the FNV-1a hash of its name. Its size must equal
    // DV_WORLD_UNIFORM_BYTES and it must have data before 224 bytes are copied out.
    RendererState* r = dv_get<RendererState>("RendererState");
    const RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr("_DvWorld"));
    DV_CHECK(b && b->size == DV_WORLD_UNIFORM_BYTES && b->data);
    memcpy(out, b->data, 224);
}

// Band j's colour tinted by world `world`'s rock colour.
void tinted(u32 world, u32 j, f32 out[3]) {
    // The factor f depends only on the band index. For j = 0 it is 0.87, and for j = 1 it is 0.87
    // + 0.07 * sin(2.3), about 0.922. Each linear channel of the world's rock colour is scaled by
    // f.
    DvWorldInfo info;
    dv_world_info(&info, world);
    const f32 f = (f32)(0.87 + 0.07 * sin(2.3 * j));
    const u32 c = info.rock_color;
    out[0] = uniforms_linear(c >> 16) * f, out[1] = uniforms_linear((c >> 8) & 0xff) * f, out[2] = uniforms_linear(c & 0xff) * f;
}

// Each band takes four words from word 16. The three colour words must equal the tinted values
// exactly, and the fourth must still equal the palette's start, so tinting changes colour only.
b32 bands_tinted_by(const f32 w[56], u32 world) {
    DvStrataBand palette[DV_WORLD_BANDS];
    dv_strata_bands(palette);
    for (u32 j = 0; j < DV_WORLD_BANDS; ++j) {
        f32 t[3];
        tinted(world, j, t);
        for (u32 k = 0; k < 3; ++k)
            if (w[16 + 4 * j + k] != t[k]) return 0;
        if (w[16 + 4 * j + 3] != palette[j].start) return 0;
    }
    return 1;
}

TEST(DvWorld, TheUniformBlockFollowsPresetWorldAndTimeStep) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(1, 320.0f, 8.0f);
        dv_keep_dressing_out();
        DvWorldState* state = dv_state();
        DvDevSwitches* sw = (DvDevSwitches*)ecs_get(dv_world(), dev_switches_entity(), ECS_COMPONENT_REGISTER(dv_world(), DvDevSwitches));
        DV_CHECK(sw != nullptr);
        DvFlow* flow = dv_get<DvFlow>("DvFlow");
        DvCircuits* circuits = dv_get<DvCircuits>("DvCircuits");

        // World 0, preset 0: the palette bands as init made them; word 12 the frame's time step,
        // 0 while the world is not built (the race does not run).
        dv_frames(1, 1.0f / 60.0f);
        f32 w[56];
        block_words(w);
        u8 fresh[DV_WORLD_UNIFORM_BYTES];
        dv_world_uniforms_default(fresh, 0);
        // Byte 64 is word 16. The 160 bytes compared are the 40 band words, before any preset
        // change has re-tinted them.
        DV_CHECK(memcmp(&w[16], fresh + 64, 160) == 0);
        DV_CHECK(w[8] == 39321.6f && w[9] == 52.0f && w[12] == 0.0f && w[13] == 0.0f);

        // time 7 clamps to preset 2, -3 to preset 0; each change re-tints by world 0's rock colour.
        sw->time = 7;
        dv_frames(1, 1.0f / 60.0f);
        block_words(w);
        // uniform_preset reads back the clamped value rather than the raw switch: 7 becomes 2, and
        // strength 0.55 matches preset 2 in the cases above.
        DV_CHECK(state->uniform_preset == 2 && w[3] == 0.55f && bands_tinted_by(w, 0));
        sw->time = -3;
        dv_frames(1, 1.0f / 60.0f);
        block_words(w);
        DV_CHECK(state->uniform_preset == 0 && w[3] == 0.28f && bands_tinted_by(w, 0));

        // Worlds back and forth re-tint each time (selection sees the world as applied).
        circuits->current = circuits->requested = 3;
        dv_frames(1, 1.0f / 60.0f);
        block_words(w);
        // The negative check shows that the tint really moved away from world 0's, rather than
        // both worlds happening to give the same words.
        DV_CHECK(state->uniform_world == 3 && bands_tinted_by(w, 3) && !bands_tinted_by(w, 0));
        circuits->current = circuits->requested = 0;
        dv_frames(1, 1.0f / 60.0f);
        block_words(w);
        DV_CHECK(state->uniform_world == 0 && bands_tinted_by(w, 0));

        // Debug lighting before the materials exist: nothing is remembered until they do; the
        // frame that makes them (stage 4's step) pushes the switch in its flush.
        sw->debug_lighting = 1;
        dv_frames(2, 1.0f / 60.0f);
        // With no terrain material yet, two frames with the switch on leave the state at -1.
        DV_CHECK(state->debug_lighting == -1);
        dv_load()->hold = 0;
        DV_CHECK(dv_frames_until_stage(5, 20) != ~0u);
        DV_CHECK(state->terrain_material != 0 && state->debug_lighting == 1);
        sw->debug_lighting = 0;
        // Once the material exists, turning the switch off takes effect within a single frame.
        dv_frames(1, 1.0f / 60.0f);
        DV_CHECK(state->debug_lighting == 0);

        // On the built world with the race running, word 12 is the race's time step of the frame.
        DV_CHECK(dv_frames_until_stage(6, 40) != ~0u && dv_load()->ready == 1);
        flow->state = DV_FLOW_RACING;
        flow->revealed = 1;
        dv_frames(1, 0.0125f);
        block_words(w);
        // With the flow racing and revealed, a frame of 0.0125 s gives a simulation step of
        // 0.0125, and word 12 carries that same step.
        DV_CHECK(flow->sim_dt == 0.0125f && w[12] == 0.0125f);
        // With sim_hold set, word 12 drops to 0 even though the frame step is still 0.0125 s.
        flow->sim_hold = 1;
        dv_frames(1, 0.0125f);
        block_words(w);
        DV_CHECK(w[12] == 0.0f);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// A material whose layout holds the terrain material's properties, on the built-in static shader.
u64 terrain_layout_material(RendererState* r) {
    // Builds a material on the embedded forward variant of standard_static with depth test and
    // write on, taking its pipeline from the shader's reflection. The 28-word layout is declared
    // by hand: scalars in words 0..6, texture indices in 7 and 8, road_grid in 12..15, and three
    // colours at 16, 20 and 24.
    MaterialDesc d = {};
    const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
    ShaderPipelineStateBlob state = {};
    state.depth_test = 1;
    state.depth_write = 1;
    renderer_read_shader_reflection(blob, "dv terrain test", &state, &d.pipeline);
    d.material_data_size = 28;
    const MaterialPropertyDesc props[] = {
        {"has_road", MAT_PROP_FLOAT, 0, 0, 0, 0, 0, 0, 0},        {"receive_shadow", MAT_PROP_FLOAT, 0, 0, 1, 0, 0, 0, 0},
        {"debug_lighting", MAT_PROP_FLOAT, 0, 0, 2, 0, 0, 0, 0},  {"lava_amount", MAT_PROP_FLOAT, 0, 0, 3, 0, 0, 0, 0},
        {"road_gloss", MAT_PROP_FLOAT, 0, 0, 4, 0, 0, 0, 0},      {"road_half_width", MAT_PROP_FLOAT, 0, 0, 5, 0, 0, 0, 0},
        {"plateau_level", MAT_PROP_FLOAT, 0, 0, 6, 0, 0, 0, 0},   {"noise3d", MAT_PROP_TEXTURE, 0, 0, 7, 0, 0, 0, 3},
        {"road_dist", MAT_PROP_TEXTURE, 0, 0, 8, 0, 0, 0, 0},     {"road_grid", MAT_PROP_VEC4, 0, 0, 12, 0, 0, 0, 0},
        {"sand", MAT_PROP_COLOR4, 0, 0, 16, 0, 0, 0, 0},          {"road", MAT_PROP_COLOR4, 0, 0, 20, 0, 0, 0, 0},
        {"sand_dark", MAT_PROP_COLOR4, 0, 0, 24, 0, 0, 0, 0},
    };
    d.properties.count = (u32)(sizeof props / sizeof props[0]);
    memcpy(d.properties.items, props, sizeof props);
    return renderer_create_material(r, &d);
}

// Reads material word i as a float by copying its four bytes. Texture words are instead read as
// raw u32 values.
f32 word(RendererState* r, u64 m, u32 i) {
    f32 f;
    memcpy(&f, &renderer_material_words(r, renderer_material_shader(r, m))[i], 4);
    return f;
}

// The terrain material's parameters by world, on the Terrain (roads, shadows, the road distance
// map) and on the Backdrop (neither).
TEST(DvWorld, TheTerrainMaterialParametersByWorld) {
    DvChild r = dv_run_child(2, [] {
        dv_world_start_small(1, 320.0f, 8.0f);
        dv_keep_dressing_out();
        dv_frames(1, 1.0f / 60.0f);
        dv_load()->hold = 0;
        DV_CHECK(dv_frames_until_stage(6, 20) != ~0u);
        RendererState* rs = dv_get<RendererState>("RendererState");
        const DvWorldTextures* tex = dv_textures();
        const DvHeightfield* hf = dv_hf();
        struct Case {
            u32 world;
            f32 lava, gloss;
        } cases[] = {{0, 0, 0}, {1, 0, 1}, {3, 1, 0}, {4, 0, 1}, {6, 0, 0}};
        // Each world runs once without a road and once with one. Every pass gets a fresh material
        // and releases it at the end, so settings cannot carry over between passes.
        for (const Case& c : cases) {
            for (u32 has_road = 0; has_road < 2; ++has_road) {
                const u64 m = terrain_layout_material(rs);
                DV_CHECK(m != 0);
                dv_world_material_setup(rs, m, tex, hf, 34.0f, has_road, c.world);
                // has_road and receive_shadow (words 0 and 1) both follow has_road, and
                // debug_lighting (word 2) starts at 0.
                DV_CHECK(word(rs, m, 0) == (f32)has_road && word(rs, m, 1) == (f32)has_road && word(rs, m, 2) == 0.0f);
                DV_CHECK(word(rs, m, 3) == c.lava && word(rs, m, 4) == c.gloss);
                DV_CHECK(word(rs, m, 5) == hf->road_half_width && word(rs, m, 6) == 34.0f);
                const u32* w = renderer_material_words(rs, renderer_material_shader(rs, m));
                // Word 7 is compared as an integer, because the noise3d property holds the
                // texture's 3D SRV index.
                DV_CHECK(w[7] == gpu_get_texture_3d_srv_index(tex->noise3d));
                // road_grid holds the heightfield's origin x, origin z, cell size and its
                // dimension converted to float.
                DV_CHECK(word(rs, m, 12) == hf->origin_x && word(rs, m, 13) == hf->origin_z && word(rs, m, 14) == hf->cell &&
                         word(rs, m, 15) == (f32)hf->dimension);
                DvWorldInfo info;
                dv_world_info(&info, c.world);
                // Each colour check samples a single channel through material_srgb_to_linear: word
                // 16 is sand's red, word 22 road's blue and word 25 sand_dark's green.
                DV_CHECK(word(rs, m, 16) == material_srgb_to_linear((f32)(info.sand_color >> 16) / 255.0f));
                DV_CHECK(word(rs, m, 22) == material_srgb_to_linear((f32)(info.road_color & 0xff) / 255.0f));
                DV_CHECK(word(rs, m, 25) == material_srgb_to_linear((f32)((info.sand_dark_color >> 8) & 0xff) / 255.0f));
                // Word 19 is sand's fourth component, which is always 1.
                DV_CHECK(word(rs, m, 19) == 1.0f);
                renderer_release_material(rs, m);
            }
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
