#include "dravella/dv_world.h"

#include <string.h>

#include "dravella/dv_track.h"
#include "engine/ecs/ecs_table.h"
#include "lib/log.h"

// Elements of a plateau outline: (x, z) pairs. Primitive element descriptors are never registered.
static const TypeDesc kDvVec2Type = {"v2", 8, 4, 0, 1, nullptr, reflect_name_hash("v2"), nullptr};

static const FieldDesc kDvTerrainPlateauFields[] = {
    REFLECT_FIELD(DvTerrainPlateau, height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainPlateau, apron, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainPlateau, cliff, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainPlateau, top_noise, FIELD_KIND_F32),
    reflect_dynamic_array(reflect_elements(REFLECT_FIELD(DvTerrainPlateau, polygon, FIELD_KIND_ARRAY), &kDvVec2Type,
                                           FIELD_KIND_VEC2, 0, 0)),
};
// Run-time arrays are 32 bytes on every target and cook as relative blob arrays, so the terrain
// records cook into the track prefab's scene.
REFLECT_TYPE(DvTerrainPlateau, kDvTerrainPlateauFields);

static const FieldDesc kDvTerrainButteFields[] = {
    REFLECT_FIELD(DvTerrainButte, x, FIELD_KIND_F32),      REFLECT_FIELD(DvTerrainButte, z, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainButte, radius, FIELD_KIND_F32), REFLECT_FIELD(DvTerrainButte, height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainButte, apron, FIELD_KIND_F32),  REFLECT_FIELD(DvTerrainButte, cliff, FIELD_KIND_F32),
};
REFLECT_TYPE(DvTerrainButte, kDvTerrainButteFields);

static const FieldDesc kDvTerrainConfigFields[] = {
    REFLECT_FIELD(DvTerrainConfig, seed, FIELD_KIND_U32),
    REFLECT_FIELD(DvTerrainConfig, size, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, cell, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, center_x, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, center_z, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, band, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, floor_height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, dunes_amplitude, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, dunes_scale, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, warp_amplitude, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, warp_scale, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, terrace_step, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, terrace_sharpness, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, terrace_strength, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, rock_detail, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, floor_noise, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, section_gap, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, section_blend, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, shoulder, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, crown, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, berm_height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, berm_offset, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, berm_width, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, ledge, FIELD_KIND_F32),
    REFLECT_DYN_ARRAY(DvTerrainConfig, plateaus, DvTerrainPlateau, FIELD_KIND_STRUCT),
    REFLECT_DYN_ARRAY(DvTerrainConfig, buttes, DvTerrainButte, FIELD_KIND_STRUCT),
    REFLECT_FIELD(DvTerrainConfig, far_mesas, FIELD_KIND_B32),
    REFLECT_FIELD(DvTerrainConfig, far_inner_radius, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, far_scale, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, far_threshold, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, far_height, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, backdrop_extent, FIELD_KIND_F32),
    REFLECT_FIELD(DvTerrainConfig, backdrop_cell, FIELD_KIND_F32),
};
REFLECT_TYPE(DvTerrainConfig, kDvTerrainConfigFields);

// A private copy of `count` elements of `src` from `a`, owned by no one.
static DynArray dv_world_array_copy(const DynArray* src, u32 elem_size, Allocator* a) {
    DynArray d = {};
    if (!src->data || src->count == 0) return d;
    d.data = allocator_alloc(a, (u64)src->count * elem_size, 16, 0);
    memcpy(d.data, src->data, (u64)src->count * elem_size);
    d.capacity = src->count;
    d.count = src->count;
    return d;
}

void dv_terrain_config_copy(DvTerrainConfig* dst, const DvTerrainConfig* src, Allocator* a) {
    *dst = *src;
    dst->plateaus = dv_world_array_copy(&src->plateaus, sizeof(DvTerrainPlateau), a);
    dst->buttes = dv_world_array_copy(&src->buttes, sizeof(DvTerrainButte), a);
    DvTerrainPlateau* plateaus = (DvTerrainPlateau*)dst->plateaus.data;
    for (u32 i = 0; i < dst->plateaus.count; ++i)
        plateaus[i].polygon = dv_world_array_copy(&plateaus[i].polygon, sizeof(v2), a);
}

// Frees an array's storage when the component's allocator owns it, then clears the record.
static void dv_world_array_release(DynArray* d, Allocator* owner) {
    if (d->data && owner && d->allocator == owner) allocator_free(owner, d->data);
    memset(d, 0, sizeof(*d));
}

void dv_terrain_config_free(void* rows, u32 count, EcsComponentInfo* info, EcsWorld* world) {
    (void)world;
    Allocator* owner = info ? info->allocator : nullptr;
    DvTerrainConfig* configs = (DvTerrainConfig*)rows;
    for (u32 r = 0; r < count; ++r) {
        DvTerrainConfig* c = &configs[r];
        DvTerrainPlateau* plateaus = (DvTerrainPlateau*)c->plateaus.data;
        for (u32 i = 0; plateaus && i < c->plateaus.count; ++i) dv_world_array_release(&plateaus[i].polygon, owner);
        dv_world_array_release(&c->plateaus, owner);
        dv_world_array_release(&c->buttes, owner);
    }
}

// Reservation of the configuration components' heap: control points, sections, plateaus and
// buttes of one track prefab, with room for the editor's copies.
static const u64 kDvConfigAllocatorReserve = KX_MB(16);

void dv_world_init(EcsWorld* w) {
    i32 track = ecs_resource_ensure(w, sizeof(DvTrack), alignof(DvTrack), "DvTrack");
    memset(ecs_resource_get_or_alloc(w, track), 0, sizeof(DvTrack));
    i32 heightfield = ecs_resource_ensure(w, DV_HEIGHTFIELD_SIZE, 8, "DvHeightfield");
    memset(ecs_resource_get_or_alloc(w, heightfield), 0, DV_HEIGHTFIELD_SIZE);
    i32 gen = ecs_resource_ensure(w, DV_TERRAIN_GEN_SIZE, 8, "DvTerrainGen");
    memset(ecs_resource_get_or_alloc(w, gen), 0, DV_TERRAIN_GEN_SIZE);
    i32 textures = ecs_resource_ensure(w, DV_WORLD_TEXTURES_SIZE, 4, "DvWorldTextures");
    memset(ecs_resource_get_or_alloc(w, textures), 0, DV_WORLD_TEXTURES_SIZE);

    i32 load_id = ecs_resource_ensure(w, sizeof(DvWorldLoad), alignof(DvWorldLoad), "DvWorldLoad");
    DvWorldLoad* load = (DvWorldLoad*)ecs_resource_get_or_alloc(w, load_id);
    memset(load, 0, sizeof(*load));
    load->stage = 0;
    load->progress = 0.05f;
    load->message = "Laying out the stage";

    i32 state_id = ecs_resource_ensure(w, sizeof(DvWorldState), alignof(DvWorldState), "DvWorldState");
    DvWorldState* state = (DvWorldState*)ecs_resource_get_or_alloc(w, state_id);
    memset(state, 0, sizeof(*state));
    state->debug_lighting = -1;
    ecs_owned_allocator(&state->config_allocator, w, (u32)state_id, kDvConfigAllocatorReserve);

    EcsComponentId track_config = ECS_COMPONENT_REGISTER(w, DvTrackConfig);
    EcsComponentId terrain_config = ECS_COMPONENT_REGISTER(w, DvTerrainConfig);
    ecs_component_set_allocator(w, track_config, &state->config_allocator);
    ecs_component_set_allocator(w, terrain_config, &state->config_allocator);
    ecs_component_set_dtor(w, track_config, dv_track_config_dtor);
    ecs_component_set_dtor(w, terrain_config, dv_terrain_config_free);
}
