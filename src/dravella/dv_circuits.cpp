/*
 * Registers reflection for the track types so a DvTrackConfig, including its run-time arrays,
 * cooks into the track prefab's scene, and keeps built-in tables of seven worlds: their info and a
 * control-point loop for each. dv_circuits_init must create the DvCircuits resource before
 * dv_track_select or dv_circuits_band_texture can find it. dv_track_select rewrites the track
 * entity's DvTrackConfig and DvTerrainConfig in place for the requested world, growing arrays
 * through the component's allocator. Terrain is always rebuilt from a base copy taken at the first
 * selection, so repeated switches never compound. The band texture is built lazily, once per
 * world, from that world's rock colour.
 */
#include "dravella/dv_circuits.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_table.h"
#include "engine/gpu/gpu_texture_data.h"
#include "lib/log.h"

// ---------------------------------------------------------------------------------------------
// Reflection

// Elements of the control point array: (x, y, z). Primitive element descriptors are never registered.
static const TypeDesc kDvVec3Type = {"v3", 12, 4, 0, 1, nullptr, reflect_name_hash("v3"), nullptr};

// Six f32 fields per jump; REFLECT_TYPE below makes the type usable as a struct element of the
// jumps array.
static const FieldDesc kDvTrackJumpFields[] = {
    REFLECT_FIELD(DvTrackJump, at, FIELD_KIND_F32),   REFLECT_FIELD(DvTrackJump, height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackJump, rise, FIELD_KIND_F32), REFLECT_FIELD(DvTrackJump, fall, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackJump, dip, FIELD_KIND_F32),  REFLECT_FIELD(DvTrackJump, dip_length, FIELD_KIND_F32),
};
REFLECT_TYPE(DvTrackJump, kDvTrackJumpFields);

// Four f32 fields per section, written per world by dv_circuits_apply_track.
static const FieldDesc kDvTrackSectionFields[] = {
    REFLECT_FIELD(DvTrackSection, at, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackSection, floor, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackSection, wall, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackSection, fill, FIELD_KIND_F32),
};
REFLECT_TYPE(DvTrackSection, kDvTrackSectionFields);

// The points array names its element descriptor explicitly as kDvVec3Type, whereas the other
// arrays refer to their element types directly.
static const FieldDesc kDvTrackConfigFields[] = {
    REFLECT_FIXED_STRING(DvTrackConfig, name, String64Bytes),
    REFLECT_FIELD(DvTrackConfig, road_width, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackConfig, bank_factor, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackConfig, max_bank, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackConfig, sample_spacing, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackConfig, start_offset, FIELD_KIND_F32),
    REFLECT_FIELD(DvTrackConfig, shortcuts, FIELD_KIND_B32),
    reflect_dynamic_array(
        reflect_elements(REFLECT_FIELD(DvTrackConfig, points, FIELD_KIND_ARRAY), &kDvVec3Type, FIELD_KIND_VEC3, 0, 0)),
    REFLECT_DYN_ARRAY(DvTrackConfig, jumps, DvTrackJump, FIELD_KIND_STRUCT),
    REFLECT_DYN_ARRAY(DvTrackConfig, sections, DvTrackSection, FIELD_KIND_STRUCT),
    REFLECT_DYN_ARRAY(DvTrackConfig, checkpoints, f32, FIELD_KIND_F32),
};
// The arrays are run-time arrays, 32 bytes on every target, which the scene cook writes as relative
// blob arrays: the config cooks into the track prefab's scene like any other component.
REFLECT_TYPE(DvTrackConfig, kDvTrackConfigFields);

// ---------------------------------------------------------------------------------------------
// Worlds and layouts

static const DvWorldInfo kDvWorlds[DV_WORLD_COUNT] = {
    {"KESH DUNES", "Arena straight / canyon hairpins / two risky shortcuts", 0xD8AD7B, 0xAC7D51, 0xBE9465, 0xAD754D,
     0x4F9A4A, 112, 24},
    {"NIVAL RIDGE", "Summit switchbacks / frozen cut-throughs / long descent", 0xDCEAF1, 0x9FBED2, 0x86B5C9, 0xB5CFE0,
     0x9DE3F5, 148, 26},
    {"VERDANT BASIN", "Root slalom / canopy climbs / two forest cut-throughs", 0x58754C, 0x344A30, 0x867752, 0x948A7A,
     0x3E9C57, 105, 24},
    {"CINDER RUN", "Crater spiral / steep dive / lava-field shortcuts", 0x4C4146, 0x29282F, 0x6E4A41, 0x59474B, 0xE97B39,
     135, 26},
    {"IRON REACH", "Factory straights / service-road shortcuts / hard braking", 0x697477, 0x444E53, 0x91908A, 0x68747A,
     0xD1A04E, 92, 28},
    {"LUMEN MARSH", "Winding channels / raised causeways / marsh shortcuts", 0x506858, 0x294547, 0x71817A, 0x526C62,
     0x72B65B, 62, 28},
    {"ZEPHYR RUINS", "Crystal chicanes / ridge dives / ruin cut-throughs", 0xD2B48E, 0x8A6E7E, 0xC8A888, 0xA898B8,
     0xBC79EF, 128, 26},
};

static const f32 kDvLayouts[DV_WORLD_COUNT][DV_LAYOUT_POINTS][3] = {
    {{-1180, 12, -960}, {-430, 12, -1030}, {450, 28, -980}, {1130, 75, -740}, {1280, 155, -230}, {850, 190, 120},
     {1210, 140, 620}, {800, 65, 1080}, {160, 24, 1190}, {-280, 28, 770}, {-210, 70, 280}, {-670, 135, 210},
     {-1230, 170, 650}, {-1340, 110, 80}, {-1260, 36, -470}, {-1220, 12, -760}},
    {{-1120, 12, -1110}, {-350, 18, -1150}, {520, 80, -1060}, {1150, 170, -720}, {1270, 260, -160}, {900, 300, 260},
     {1250, 230, 720}, {650, 185, 1180}, {-60, 130, 1060}, {-280, 65, 570}, {-800, 30, 950}, {-1290, 55, 670},
     {-1320, 110, 160}, {-930, 90, -220}, {-1260, 35, -610}, {-1240, 12, -900}},
    {{-1270, 12, -930}, {-480, 12, -1050}, {200, 52, -830}, {940, 108, -1130}, {1310, 55, -570}, {880, 115, -180},
     {1280, 180, 300}, {970, 110, 920}, {420, 55, 1240}, {-40, 110, 850}, {-580, 205, 1230}, {-1110, 130, 920},
     {-1300, 45, 380}, {-850, 95, -30}, {-1200, 50, -370}, {-1330, 12, -680}},
    {{-1120, 12, -1030}, {-330, 12, -1210}, {620, 65, -1060}, {1260, 165, -650}, {1330, 225, 80}, {970, 250, 830},
     {330, 145, 1270}, {-420, 35, 1260}, {-1130, 15, 930}, {-1320, 65, 330}, {-790, 145, 20}, {-230, 200, 370},
     {380, 130, 130}, {370, 65, -470}, {-340, 32, -620}, {-1120, 12, -460}},
    {{-1260, 12, -1080}, {-350, 12, -1080}, {680, 12, -1080}, {1260, 45, -620}, {1260, 110, 350}, {940, 135, 1120},
     {60, 75, 1160}, {-810, 28, 1080}, {-1280, 20, 630}, {-1220, 65, 80}, {-480, 115, 120}, {220, 175, 460},
     {650, 135, 130}, {590, 65, -390}, {-240, 20, -500}, {-1130, 12, -560}},
    {{-1210, 12, -950}, {-510, 12, -1180}, {240, 38, -820}, {920, 65, -1120}, {1320, 36, -610}, {1030, 22, -60},
     {1270, 100, 520}, {760, 120, 1130}, {80, 58, 1250}, {-370, 24, 800}, {-920, 65, 1160}, {-1320, 110, 660},
     {-950, 50, 180}, {-1310, 25, -170}, {-980, 40, -490}, {-1280, 12, -720}},
    {{-1210, 12, -1050}, {-410, 12, -1130}, {390, 55, -1090}, {1110, 150, -860}, {1350, 235, -210}, {930, 130, 200},
     {1280, 55, 760}, {650, 165, 1230}, {-40, 245, 1000}, {-270, 160, 350}, {-790, 55, 620}, {-1240, 20, 1150},
     {-1390, 95, 430}, {-960, 175, -30}, {-1320, 75, -420}, {-1360, 12, -780}},
};

// An id past the table falls back to world 0; the entry is copied into `out`.
DvWorldInfo* dv_world_info(DvWorldInfo* out, u32 id) {
    *out = kDvWorlds[id < DV_WORLD_COUNT ? id : 0];
    return out;
}

// Both world and index wrap, so index DV_LAYOUT_POINTS reads point 0 again, which lets callers
// walk the loop past its end.
v3* dv_track_layout_point(v3* out, u32 world, u32 index) {
    const f32* p = kDvLayouts[world % DV_WORLD_COUNT][index % DV_LAYOUT_POINTS];
    out->x = p[0];
    out->y = p[1];
    out->z = p[2];
    return out;
}

// ---------------------------------------------------------------------------------------------
// Config copy and destructor

static DynArray dv_circuits_array_copy(const DynArray* src, u32 elem_size, Allocator* a) {
    // A null or empty source yields a zeroed array with nothing allocated; otherwise capacity
    // equals count exactly.
    DynArray d = {};
    if (!src->data || src->count == 0) return d;
    d.data = allocator_alloc(a, (u64)src->count * elem_size, 16, 1);
    memcpy(d.data, src->data, (u64)src->count * elem_size);
    d.capacity = src->count;
    d.count = src->count;
    return d;
}

// The struct copy brings the name and scalars; the four arrays are then reallocated from `a`, so
// dst shares no array storage with src.
void dv_track_config_copy(DvTrackConfig* dst, const DvTrackConfig* src, Allocator* a) {
    *dst = *src;
    dst->points = dv_circuits_array_copy(&src->points, sizeof(v3), a);
    dst->jumps = dv_circuits_array_copy(&src->jumps, sizeof(DvTrackJump), a);
    dst->sections = dv_circuits_array_copy(&src->sections, sizeof(DvTrackSection), a);
    dst->checkpoints = dv_circuits_array_copy(&src->checkpoints, sizeof(f32), a);
}

// An array is freed only when the component's allocator owns it, so arrays still pointing into a
// cooked scene are left alone; every array is zeroed afterwards so a second pass frees nothing.
void dv_track_config_dtor(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* world) {
    (void)world;
    Allocator* owner = info ? info->allocator : nullptr;
    DvTrackConfig* configs = (DvTrackConfig*)rows;
    for (u32 r = 0; r < count; ++r) {
        DynArray* arrays[4] = {&configs[r].points, &configs[r].jumps, &configs[r].sections, &configs[r].checkpoints};
        for (DynArray* d : arrays) {
            if (d->data && d->count && owner && d->allocator == owner) allocator_free(owner, d->data);
            memset(d, 0, sizeof(*d));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Selection

DvCircuits* dv_circuits_init(EcsWorld* w, const Allocator* game_allocator) {
    // The resource is zeroed on every call, so calling it again drops the selection, the base
    // copies and the cached band textures. The game allocator is copied by value for the base
    // copies.
    i32 id = ecs_resource_ensure(w, sizeof(DvCircuits), alignof(DvCircuits), "DvCircuits");
    DvCircuits* c = (DvCircuits*)ecs_resource_get_or_alloc(w, id);
    memset(c, 0, sizeof(*c));
    c->allocator = *game_allocator;
    return c;
}

// Checkpoint positions as fractions along the loop, written into the track on each selection.
static const f32 kDvSelectCheckpoints[DV_SELECT_CHECKPOINTS] = {0.0f, 0.12f, 0.43f, 0.57f, 0.88f, 0.95f};

// Makes room for `need` elements in a live component array through the component's allocator,
// keeping its elements; the old storage goes back when that allocator owned it. 0 without an
// allocator.
static b32 dv_circuits_reserve(DynArray* d, u32 need, u32 elem_size, Allocator* owner) {
    // Never shrinks: enough capacity returns 1 untouched. Old storage is freed only when `owner`
    // holds it, which keeps scene-blob storage intact.
    if (d->capacity >= need) return 1;
    if (!owner) return 0;
    void* data = allocator_alloc(owner, (u64)need * elem_size, 16, 1);
    if (d->data && d->count) memcpy(data, d->data, (u64)KX_MIN(d->count, need) * elem_size);
    if (d->data && d->allocator == owner) allocator_free(owner, d->data);
    d->data = data;
    d->capacity = need;
    d->allocator = owner;
    return 1;
}

// Expects the points and checkpoints arrays already reserved by dv_track_select. Jumps are
// cleared, and sections keep the prefab's count with only their values rewritten.
static void dv_circuits_apply_track(DvTrackConfig* tc, u32 world, const DvWorldInfo* info) {
    fixed_string64_set(&tc->name, info->name);
    tc->road_width = info->road_width_base + 10.0f;
    tc->shortcuts = 1;
    tc->sample_spacing = 2.0f;
    tc->jumps.count = 0;
    tc->max_bank = world == 1 ? 0.08f : 0.06f;

    tc->points.count = DV_LAYOUT_POINTS;
    v3* points = (v3*)tc->points.data;
    for (u32 i = 0; i < DV_LAYOUT_POINTS; ++i) {
        v3 p;
        dv_track_layout_point(&p, world, i);
        // Horizontal positions shrink to 0.8 and height above 12 to 0.75: layout point (1280, 155,
        // -230) becomes (1024, 119.25, -184).
        points[i].x = 0.8f * p.x;
        points[i].y = 12.0f + 0.75f * (p.y - 12.0f);
        points[i].z = 0.8f * p.z;
    }

    tc->checkpoints.count = DV_SELECT_CHECKPOINTS;
    memcpy(tc->checkpoints.data, kDvSelectCheckpoints, sizeof(kDvSelectCheckpoints));

    u32 n = tc->sections.count;
    DvTrackSection* sections = (DvTrackSection*)tc->sections.data;
    for (u32 j = 0; j < n; ++j) {
        // Sections are spaced evenly (n = 4 gives 0, 0.25, 0.5, 0.75). Floors cycle through three
        // levels 12 apart: road width 34 gives 35, 47, 59.
        sections[j].at = (f32)j / (f32)n;
        sections[j].floor = 12.0f * (f32)(j % 3) + 0.5f * tc->road_width + 18.0f;
        sections[j].wall = world == 1 ? 1.5f : 2.2f;
        sections[j].fill = 0.55f;
    }
}

// Everything scales from the base `b`, never from `t`'s current values, so switching worlds
// repeatedly does not compound. Plateau polygons and butte positions scale by 3.2 like `size`,
// copied only over the counts both arrays share; nothing is added.
static void dv_circuits_apply_terrain(DvTerrainConfig* t, const DvTerrainConfig* b, u32 world) {
    static const f32 kFarHeight[DV_WORLD_COUNT] = {220, 420, 280, 360, 220, 220, 220};
    static const f32 kDunesAmplitude[DV_WORLD_COUNT] = {14, 3, 8, 5, 0.8f, 2, 10};
    static const f32 kDunesScale[DV_WORLD_COUNT] = {0.65f, 1, 1, 1, 1, 0.75f, 1};
    // Each world offsets the base seed by 173 × world, e.g. world 2 adds 346.
    t->seed = 173u * world + b->seed;
    t->size = 3.2f * b->size;
    t->cell = 2.5f * b->cell;
    t->band = 1.8f * b->band;
    t->far_inner_radius = 3.2f * b->far_inner_radius;
    t->far_scale = 0.7f * b->far_scale;
    t->far_height = kFarHeight[world];
    t->shoulder = 8.0f;
    t->crown = 0.12f;
    t->floor_noise = 0.1f;
    t->berm_height = 0.2f;

    const DvTerrainPlateau* bp = (const DvTerrainPlateau*)b->plateaus.data;
    DvTerrainPlateau* tp = (DvTerrainPlateau*)t->plateaus.data;
    for (u32 i = 0; i < KX_MIN(t->plateaus.count, b->plateaus.count); ++i) {
        const v2* from = (const v2*)bp[i].polygon.data;
        v2* to = (v2*)tp[i].polygon.data;
        for (u32 k = 0; k < KX_MIN(tp[i].polygon.count, bp[i].polygon.count); ++k) {
            to[k].x = 3.2f * from[k].x;
            to[k].y = 3.2f * from[k].y;
        }
    }
    const DvTerrainButte* bb = (const DvTerrainButte*)b->buttes.data;
    DvTerrainButte* tb = (DvTerrainButte*)t->buttes.data;
    for (u32 i = 0; i < KX_MIN(t->buttes.count, b->buttes.count); ++i) {
        tb[i].x = 3.2f * bb[i].x;
        tb[i].z = 3.2f * bb[i].z;
    }

    t->dunes_amplitude = kDunesAmplitude[world];
    t->dunes_scale = b->dunes_scale * kDunesScale[world];
    t->terrace_strength = world == 2 || world == 5 ? 0.18f : world == 4 ? 0.75f : b->terrace_strength;
    t->rock_detail = world == 1 || world == 5 ? 0.5f : b->rock_detail;
    t->ledge = world == 2 ? 45.0f : 0.0f;
}

void dv_track_select(EcsWorld* w) {
    DvCircuits* c = (DvCircuits*)ecs_resource_get(w, ecs_resource_find(w, "DvCircuits"));
    DvWorldLoad* load = (DvWorldLoad*)ecs_resource_get(w, ecs_resource_find(w, "DvWorldLoad"));
    if (!c || !load || !load->track_entity) return;
    u32 world = c->requested % DV_WORLD_COUNT;
    // Nothing to do when the requested world is already applied. `refused` holds world + 1 for a
    // world that could not be applied, so 0 can mean none and the error is logged only once.
    if (c->selected && c->current == world) return;
    if (c->refused == world + 1) return;

    EcsComponentId track_id = ECS_COMPONENT_REGISTER(w, DvTrackConfig);
    EcsComponentId terrain_id = ECS_COMPONENT_REGISTER(w, DvTerrainConfig);
    EcsEntity e = load->track_entity;
    DvTrackConfig* tc = (DvTrackConfig*)ecs_get(w, e, track_id);
    DvTerrainConfig* tr = (DvTerrainConfig*)ecs_get(w, e, terrain_id);
    // Needs a prefab whose track already has control points; otherwise selection waits for a later
    // frame.
    if (!tc || !tr || tc->points.count == 0) return;

    // The prefab may hold fewer points and checkpoints than a built-in circuit: room comes from
    // the component's allocator, which owns the arrays from then on.
    Allocator* owner = ecs_component_info(w, track_id)->allocator;
    // Both arrays are grown before anything is written, so a refusal leaves the track's values as
    // they were.
    if (!dv_circuits_reserve(&tc->points, DV_LAYOUT_POINTS, sizeof(v3), owner) ||
        !dv_circuits_reserve(&tc->checkpoints, DV_SELECT_CHECKPOINTS, sizeof(f32), owner)) {
        LOG_ERROR("dravella",
                  "dv_track_select: track '%' has room for % points and % checkpoints, % and % needed, and no allocator "
                  "to grow them; world % not applied",
                  fa_str(tc->name.value, KX_MIN(tc->name.len, 63u)), fa_u32(tc->points.capacity), fa_u32(tc->checkpoints.capacity),
                  fa_u32(DV_LAYOUT_POINTS), fa_u32(DV_SELECT_CHECKPOINTS), fa_u32(world));
        c->refused = world + 1;
        return;
    }
    // A successful reservation clears any earlier refusal so a later refused world can be logged
    // again.
    c->refused = 0;
    ecs_mark_changed(w, e, track_id);
    ecs_mark_changed(w, e, terrain_id);

    // Taken once, from the prefab's values before any world is applied, into the circuits' own
    // allocator; every later terrain is derived from this copy.
    if (!c->base_taken) {
        dv_track_config_copy(&c->base_track, tc, &c->allocator);
        dv_terrain_config_copy(&c->base_terrain, tr, &c->allocator);
        c->base_taken = 1;
    }

    b32 had = c->selected;
    c->selected = 1;
    c->current = world;
    DvWorldInfo info;
    dv_world_info(&info, world);
    dv_circuits_apply_track(tc, world, &info);
    dv_circuits_apply_terrain(tr, &c->base_terrain, world);
    // A switch between worlds marks both components changed again after they are rewritten.
    if (had) {
        ecs_mark_changed(w, e, track_id);
        ecs_mark_changed(w, e, terrain_id);
    }
    LOG_INFO("dravella", "track selected: % / elevation % m", fa_cstr(info.name), fa_f32(info.elevation));
}

// ---------------------------------------------------------------------------------------------
// Band texture

void dv_circuits_band_texels(u8 out[DV_BAND_TEXELS * 4], u32 id) {
    DvWorldInfo info;
    dv_world_info(&info, id);
    // Splits the 0xRRGGBB rock colour into its three channels.
    f32 r = (f32)((info.rock_color >> 16) & 0xFF), g = (f32)((info.rock_color >> 8) & 0xFF), b = (f32)(info.rock_color & 0xFF);
    for (u32 i = 0; i < DV_BAND_TEXELS; ++i) {
        // Brightness varies per texel between 0.787 and 0.913 of the rock colour (0.85 ± 0.063),
        // so channels never exceed 255; alpha is opaque.
        f32 u = 0.85f + 0.045f * sinf(0.29f * (f32)i) + 0.018f * sinf(1.71f * (f32)i);
        out[i * 4 + 0] = (u8)(r * u);
        out[i * 4 + 1] = (u8)(g * u);
        out[i * 4 + 2] = (u8)(b * u);
        out[i * 4 + 3] = 255;
    }
}

// Returns a zero texture when the resource is missing. A generation of 0 means the world's texture
// is not yet made; it is built once and then returned from the cache.
GpuTexture dv_circuits_band_texture(EcsWorld* w) {
    DvCircuits* c = (DvCircuits*)ecs_resource_get(w, ecs_resource_find(w, "DvCircuits"));
    if (!c) return GpuTexture{};
    u32 world = c->current % DV_WORLD_COUNT;
    if (c->band_textures[world].gen != 0) return c->band_textures[world];
    u8 texels[DV_BAND_TEXELS * 4];
    dv_circuits_band_texels(texels, world);
    GpuTextureDesc desc = {};
    desc.data = texels;
    desc.data_size = sizeof(texels);
    desc.data_type = GPU_TEXTURE_DATA_RGBA8;
    desc.width = DV_BAND_TEXELS;
    desc.height = 1;
    c->band_textures[world] = gpu_make_texture(&desc);
    return c->band_textures[world];
}
