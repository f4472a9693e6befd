/*
 * Picks the terrain material asset for the current world, fills the "_DvWorld" uniform block (a
 * light preset's colours plus ten strata bands) and requests the two heightfield meshes, Terrain
 * and Backdrop. Both meshes generate their rows through callbacks that read the terrain generator,
 * track and heightfield from `state->row_context`, so those records must stay filled while the
 * engine builds them. dv_world_consolidate_system runs each frame after that. It rebuilds the
 * uniform block only when the time preset or the world changes, writes `sim_dt` into it every
 * frame and pushes the block. It also forwards the debug-lighting switch to both materials when
 * the switch changes.
 */
#include "dravella/dv_world_mesh.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_world_terrain.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/log.h"

const char* const dv_world_material_paths[DV_WORLD_MATERIAL_COUNT] = {
    "dravella/materials/dv_terrain_mat.kxt",          "dravella/materials/dv_terrain_desert_mat.kxt",
    "dravella/materials/dv_terrain_ice_mat.kxt",      "dravella/materials/dv_terrain_jungle_mat.kxt",
    "dravella/materials/dv_terrain_volcanic_mat.kxt",
};

// Maps a world index to a slot of `material_assets`: 1 gives 2, 2 and 5 give 3, 3 and 4 give 4,
// and any other value gives 1, so slot 0 is never chosen here.
u32 dv_world_material_index(u32 world) {
    switch (world) {
        case 1: return 2;
        case 2:
        case 5: return 3;
        case 3:
        case 4: return 4;
        default: return 1;
    }
}

// sRGB channel byte to linear, in double precision.
static f32 dv_world_linear(u32 byte) {
    // Piecewise sRGB decode: byte 0 gives 0, byte 255 gives 1, and bytes up to 10 take the linear
    // segment.
    const f64 c = (f64)byte / 255.0;
    return (f32)(c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4));
}

static void dv_world_linear_rgb(u32 rgb, f32 out[3]) {
    // Unpacks 0xRRGGBB with the high byte as the first output channel.
    out[0] = dv_world_linear((rgb >> 16) & 0xff);
    out[1] = dv_world_linear((rgb >> 8) & 0xff);
    out[2] = dv_world_linear(rgb & 0xff);
}

static const u32 kDvBandPalette[DV_WORLD_BANDS] = {0xa67954, 0xad805a, 0xb58a62, 0xa47753, 0xbb916a,
                                                   0xaf835c, 0xa27855, 0xb18761, 0xbf966f, 0xad805b};

// Band widths come from a fixed sine hash, so every call returns the same bands. The fractional
// part of v lies in [0, 1) even for negative v, so each width lies in [0.6, 1.6). Each band's
// start is the sum of the widths before it divided by the total. The first band therefore starts
// at 0, the starts rise strictly and all stay below 1.
void dv_strata_bands(DvStrataBand out[DV_WORLD_BANDS]) {
    f64 widths[DV_WORLD_BANDS], total = 0.0;
    for (u32 a = 0; a < DV_WORLD_BANDS; ++a) {
        const f64 v = fmod(sin(12.9898 * (f64)a) * 43758.5453, 1.0);
        widths[a] = (v + 1.0) - floor(v + 1.0) + 0.6;
        total += widths[a];
    }
    f64 start = 0.0;
    for (u32 a = 0; a < DV_WORLD_BANDS; ++a) {
        f32 rgb[3];
        dv_world_linear_rgb(kDvBandPalette[a], rgb);
        out[a] = DvStrataBand{rgb[0], rgb[1], rgb[2], (f32)(start / total)};
        start += widths[a];
    }
}

struct DvTimePreset {
    u32 key;
    f32 strength;
    u32 fill;
};
static const DvTimePreset kDvTimePresets[3] = {{0xffa050, 0.28f, 0x7c90e0}, {0xffab70, 0.30f, 0x6a88e0}, {0xff6a40, 0.55f, 0x6a5ad0}};

static i32 dv_world_preset_clamp(i32 p) { return p < 0 ? 0 : (p > 2 ? 2 : p); }

// Word layout: 0 to 2 key colour (linear), 3 strength, 4 to 6 fill colour, 8 and 9 the two
// constants, 16 onward the bands. Words 7 and 10 to 15 stay zero here; dv_world_consolidate_system
// later writes words 12 to 15.
void dv_world_uniforms_default(u8 out[DV_WORLD_UNIFORM_BYTES], i32 preset) {
    f32 words[DV_WORLD_UNIFORM_BYTES / 4] = {};
    // Out-of-range presets clamp to 0..2, so -1 uses the first row and 7 uses the last.
    const DvTimePreset* p = &kDvTimePresets[dv_world_preset_clamp(preset)];
    dv_world_linear_rgb(p->key, &words[0]);
    words[3] = p->strength;
    dv_world_linear_rgb(p->fill, &words[4]);
    words[8] = DV_WORLD_UNIFORM_WORD8;
    words[9] = DV_STRATA_PERIOD;
    DvStrataBand bands[DV_WORLD_BANDS];
    dv_strata_bands(bands);
    memcpy(&words[16], bands, sizeof(bands));
    memcpy(out, words, sizeof(words));
}

// `ctx` is the three-pointer `row_context` in generator, track, heightfield order; the `after`
// heightfield is ignored.
void dv_world_terrain_rows(void* ctx, u32 row, f32* out, const TerrainHeightfield* after) {
    (void)after;
    void** c = (void**)ctx;
    dv_terrain_row((const DvTerrainGen*)c[0], (const DvTrack*)c[1], (const DvHeightfield*)c[2], row, out);
}

void dv_world_backdrop_rows(void* ctx, u32 row, f32* out, const TerrainHeightfield* after) {
    (void)after;
    void** c = (void**)ctx;
    // The backdrop rows do not use the track slot.
    dv_terrain_backdrop_row((const DvTerrainGen*)c[0], (const DvHeightfield*)c[2], row, out);
}

static void dv_world_set_color(RendererState* r, u64 m, const char* name, u32 rgb) {
    // Unlike the uniform block, these colours are plain byte / 255 with no sRGB decode (0x80 gives
    // about 0.502), and alpha is always 1.
    const ColorF32 c = {(f32)((rgb >> 16) & 0xff) / 255.0f, (f32)((rgb >> 8) & 0xff) / 255.0f, (f32)(rgb & 0xff) / 255.0f, 1.0f};
    material_set_color4(r, m, name, &c);
}

// `has_road` separates the Terrain call (1) from the Backdrop call (0) and drives both `has_road`
// and `receive_shadow`. `road_grid` packs the playable grid's origin, spacing and point count.
// Lava is on only for world 3 and road gloss only for worlds 1 and 4.
void dv_world_material_setup(RendererState* r, u64 material, const DvWorldTextures* tex, const DvHeightfield* hf,
                             f32 plateau_level, u32 has_road, u32 world) {
    DvWorldInfo info;
    dv_world_info(&info, world);
    material_set_texture(r, material, "noise3d", tex->noise3d);
    dv_world_set_color(r, material, "sand", info.sand_color);
    dv_world_set_color(r, material, "sand_dark", info.sand_dark_color);
    dv_world_set_color(r, material, "plateau_top", info.sand_color);
    dv_world_set_color(r, material, "road", info.road_color);
    dv_world_set_color(r, material, "road_rut", info.sand_dark_color);
    dv_world_set_color(r, material, "road_gravel", info.sand_color);
    material_set_float(r, material, "road_half_width", hf->road_half_width);
    material_set_float(r, material, "plateau_level", plateau_level);
    const f32 grid[4] = {hf->origin_x, hf->origin_z, hf->cell, (f32)hf->dimension};
    material_set_vec4(r, material, "road_grid", grid);
    material_set_float(r, material, "has_road", has_road ? 1.0f : 0.0f);
    material_set_float(r, material, "receive_shadow", has_road ? 1.0f : 0.0f);
    material_set_float(r, material, "debug_lighting", 0.0f);
    material_set_float(r, material, "lava_amount", world == 3 ? 1.0f : 0.0f);
    material_set_float(r, material, "road_gloss", world == 1 || world == 4 ? 1.0f : 0.0f);
}

// The world's material from its asset; 0 when the asset failed or the material could not be made.
static u64 dv_world_material_from_asset(RendererState* r, AssetSystem* assets, u64 asset) {
    // An asset that is not yet ready also yields 0, the same as a failed one.
    if (!assets || !asset_is_ready(assets, asset)) return 0;
    MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, asset);
    return blob ? renderer_create_material_from_asset(r, assets, blob) : 0;
}

void dv_world_build_meshes(EcsWorld* w, DvWorldState* state) {
    RendererState* r = (RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    DvTerrainGen* g = (DvTerrainGen*)ecs_resource_get(w, ecs_resource_find(w, "DvTerrainGen"));
    DvTrack* track = (DvTrack*)ecs_resource_get(w, ecs_resource_find(w, "DvTrack"));
    DvHeightfield* hf = (DvHeightfield*)ecs_resource_get(w, ecs_resource_find(w, "DvHeightfield"));
    DvWorldTextures* tex = (DvWorldTextures*)ecs_resource_get(w, ecs_resource_find(w, "DvWorldTextures"));
    const DvCircuits* circuits = (const DvCircuits*)ecs_resource_get(w, ecs_resource_find(w, "DvCircuits"));
    // The circuit index wraps modulo DV_WORLD_COUNT; with no circuits the world is 0, which takes
    // material slot 1.
    const u32 world = circuits ? circuits->current % DV_WORLD_COUNT : 0;

    // Built before the materials, because dv_world_material_setup binds `tex->noise3d` and
    // `road_dist` is bound below.
    dv_world_textures_create(tex, g, hf, dv_circuits_band_texture(w));

    // A world material asset that failed (logged when it did) leaves both meshes on the engine's
    // static terrain material, without the world's parameters.
    b32 world_material = 0;
    if (r) {
        const u64 asset = state->material_assets[dv_world_material_index(world)];
        state->terrain_material = dv_world_material_from_asset(r, assets, asset);
        // A second material is made from the same asset so the two meshes can carry different
        // parameters; it is tried only if the first succeeded.
        state->backdrop_material = state->terrain_material ? dv_world_material_from_asset(r, assets, asset) : 0;
        world_material = state->terrain_material != 0 && state->backdrop_material != 0;
        // If either material is missing, any that was made is released and both meshes share the
        // static material. `world_material` stays 0, so the world parameters below are skipped.
        if (!world_material) {
            if (state->terrain_material) renderer_release_material(r, state->terrain_material);
            if (state->backdrop_material) renderer_release_material(r, state->backdrop_material);
            state->terrain_material = ecs_terrain_static_material(r);
            state->backdrop_material = ecs_terrain_static_material(r);
        }
    }

    const DvTerrainConfig* config = &g->config;
    // Takes the highest plateau, and the first plateau always replaces the default of 40. Heights
    // {30, 55, 42} give 55 and a level of 49; {25} gives 19; no plateaus give 34.
    f32 plateau = 40.0f;
    const DvTerrainPlateau* plateaus = (const DvTerrainPlateau*)config->plateaus.data;
    for (u32 i = 0; plateaus && i < config->plateaus.count; ++i)
        plateau = i == 0 || plateaus[i].height > plateau ? plateaus[i].height : plateau;
    const f32 plateau_level = plateau - 6.0f;

    if (r && world_material) {
        dv_world_material_setup(r, state->terrain_material, tex, hf, plateau_level, 1, world);
        dv_world_material_setup(r, state->backdrop_material, tex, hf, plateau_level, 0, world);
        // Only the Terrain material gets the road distance texture.
        material_set_texture(r, state->terrain_material, "road_dist", tex->road_dist);
    }
    // Matches the 0 that dv_world_material_setup wrote, so the consolidate system pushes the
    // switch again if it is on.
    state->debug_lighting = 0;
    // The order must match the `c[0..2]` reads in the row callbacks; both descs point at this same
    // array inside `state`.
    state->row_context[0] = g;
    state->row_context[1] = track;
    state->row_context[2] = hf;

    EcsTerrainHeightfieldDesc d = {};
    d.origin_x = hf->origin_x;
    d.origin_z = hf->origin_z;
    d.size_x = d.size_z = hf->extent;
    d.resolution = hf->dimension;
    d.material = state->terrain_material;
    d.generate = dv_world_terrain_rows;
    d.user = state->row_context;
    // Only the playable Terrain gets a collider; the Backdrop desc leaves `collider` zeroed.
    d.collider = 1;
    d.filter = PhysicsFilter{2, 0xFFFFFFFFu, 0};
    d.name = "Terrain";
    state->terrain_entity = ecs_terrain_create_heightfield(w, &d);

    EcsTerrainHeightfieldDesc b = {};
    b.origin_x = g->backdrop_origin_x;
    b.origin_z = g->backdrop_origin_z;
    b.size_x = b.size_z = g->backdrop_extent;
    b.resolution = g->backdrop_dimension;
    b.material = state->backdrop_material;
    b.generate = dv_world_backdrop_rows;
    b.user = state->row_context;
    // The backdrop names the Terrain entity as its `after`; the row callbacks receive an `after`
    // heightfield but ignore it.
    b.after = state->terrain_entity;
    b.name = "Backdrop";
    state->backdrop_entity = ecs_terrain_create_heightfield(w, &b);

    LOG_INFO("dravella", "world: playable % m (% vertices), backdrop % m (% vertices) requested", fa_f32(hf->extent),
             fa_u32(hf->dimension), fa_f32(g->backdrop_extent), fa_u32(g->backdrop_dimension));
}

// Only the first row of the dev-switch column is read. The flow, renderer and circuits singletons
// may be null, and each use of them is guarded.
void dv_world_consolidate_system(EcsIter* it) {
    const DvDevSwitches* switches = (const DvDevSwitches*)ecs_iter_column(it, 0);
    const DvFlow* flow = (const DvFlow*)it->singletons[0];
    DvWorldState* state = (DvWorldState*)it->singletons[1];
    RendererState* r = (RendererState*)it->singletons[2];
    const DvCircuits* circuits = (const DvCircuits*)it->singletons[3];
    if (!switches || it->count == 0 || !state) return;
    const DvDevSwitches* s = &switches[0];

    const i32 p = dv_world_preset_clamp(s->time);
    const u32 world = circuits ? circuits->current % DV_WORLD_COUNT : 0;
    // The block is rebuilt only on a preset or world change. This rebuild zeroes words 12 to 15,
    // which the per-frame write below restores.
    if (p != state->uniform_preset || world != state->uniform_world) {
        dv_world_uniforms_default(state->uniforms, p);
        state->uniform_preset = p;
        state->uniform_world = world;
        DvWorldInfo info;
        dv_world_info(&info, world);
        f32 k[3];
        dv_world_linear_rgb(info.rock_color, k);
        for (u32 j = 0; j < DV_WORLD_BANDS; ++j) {
            // The factor runs from 0.80 to 0.94 (j = 0 gives 0.87). It overwrites the first three
            // floats of each 16-byte band slot from byte 64, where the bands were copied. The band
            // colours become the world's rock colour scaled by this factor, while each band's
            // start fraction stays.
            const f32 f = (f32)(0.87 + 0.07 * sin(2.3 * (f64)j));
            f32 rgb[3] = {k[0] * f, k[1] * f, k[2] * f};
            memcpy(state->uniforms + 64 + 16 * j, rgb, sizeof(rgb));
        }
    }
    // Bytes 48 to 63 (words 12 to 15) carry `sim_dt` and three zeros, written every frame; without
    // a flow the value is 0.
    const f32 tail[4] = {flow ? flow->sim_dt : 0.0f, 0.0f, 0.0f, 0.0f};
    memcpy(state->uniforms + 48, tail, sizeof(tail));
    // The block is pushed every frame, whether or not it changed.
    if (r) renderer_set_uniforms_entry(r, state->feature, "_DvWorld", state->uniforms, DV_WORLD_UNIFORM_BYTES);

    const i32 debug = s->debug_lighting ? 1 : 0;
    // The switch is sent only when it changes and a terrain material exists.
    if (r && debug != state->debug_lighting && state->terrain_material) {
        material_set_float(r, state->terrain_material, "debug_lighting", (f32)debug);
        material_set_float(r, state->backdrop_material, "debug_lighting", (f32)debug);
        state->debug_lighting = debug;
    }
}
