#include "engine/ecs/grass/ecs_grass.h"

// Asset references of these records name their asset type only inside the cooked reference
// (texture and model records have no descriptor of their own).
static const FieldDesc TerrainGrassTypeBlob_fields[] = {
    REFLECT_FILE_REF(TerrainGrassTypeBlob, albedo),
    REFLECT_FILE_REF(TerrainGrassTypeBlob, density_map),
    REFLECT_FIELD(TerrainGrassTypeBlob, density_channel, FIELD_KIND_U32),
    REFLECT_FIELD(TerrainGrassTypeBlob, scale_xz_min, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, scale_xz_max, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, scale_y_min, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, scale_y_max, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, alpha_cutoff, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, wind_response, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassTypeBlob, root_color, FIELD_KIND_VEC3),
    REFLECT_FIELD(TerrainGrassTypeBlob, tip_color, FIELD_KIND_VEC3),
    REFLECT_BLOB_ARRAY(TerrainGrassTypeBlob, lods, TerrainGrassLodBlob, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(TerrainGrassTypeBlob, TerrainGrassTypeBlob_fields);

static const FieldDesc TerrainGrassLodBlob_fields[] = {
    REFLECT_FILE_REF(TerrainGrassLodBlob, model),
    REFLECT_FIELD(TerrainGrassLodBlob, generate_billboard, FIELD_KIND_B32),
    REFLECT_FIELD(TerrainGrassLodBlob, billboard_width, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassLodBlob, billboard_height, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassLodBlob, billboard_uv_min, FIELD_KIND_VEC2),
    REFLECT_FIELD(TerrainGrassLodBlob, billboard_uv_extent, FIELD_KIND_VEC2),
    REFLECT_FIELD(TerrainGrassLodBlob, min_view_distance, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassLodBlob, max_view_distance, FIELD_KIND_F32),
    REFLECT_FIELD(TerrainGrassLodBlob, instances_per_tile_max, FIELD_KIND_U32),
    REFLECT_FIELD(TerrainGrassLodBlob, instances_per_tile_min, FIELD_KIND_U32),
    REFLECT_FIELD(TerrainGrassLodBlob, density_falloff_exp, FIELD_KIND_F32),
};
REFLECT_TYPE(TerrainGrassLodBlob, TerrainGrassLodBlob_fields);

const TypeDesc* const ecs_grass_type_list[ECS_GRASS_TYPE_COUNT] = {&TerrainGrassTypeBlob_type, &TerrainGrassLodBlob_type};
