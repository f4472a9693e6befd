/*
 * Describes each fuzz record type to the reflection system, one entry per member in declaration
 * order; the macro of each entry says how the member is stored: a plain value, a relative string
 * or array, an asset or file reference, a counted or fixed array, or a run-time array. The
 * descriptors are then registered together with the animation, IK and terrain type lists, and the
 * table is finalised.
 */
#include "fuzz_types.h"

#include "engine/animation/animation.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/ik/ik_core.h"

static const FieldDesc FuzzChild_fields[] = {
    REFLECT_FIELD(FuzzChild, a, FIELD_KIND_U32),
    REFLECT_BLOB_STRING(FuzzChild, label),
    REFLECT_BLOB_ARRAY(FuzzChild, values, u32, FIELD_KIND_U32),
};
REFLECT_TYPE(FuzzChild, FuzzChild_fields);

// FuzzBlob reaches every reference form in one record. refs holds asset references to FuzzBlob,
// and model points back at the same type. slots pairs a count word with two inline FuzzChild
// records.
static const FieldDesc FuzzBlob_fields[] = {
    REFLECT_BLOB_HEADER(FuzzBlob, header),
    REFLECT_FIELD(FuzzBlob, count, FIELD_KIND_U32),
    REFLECT_BLOB_STRING(FuzzBlob, name),
    REFLECT_BLOB_ARRAY(FuzzBlob, children, FuzzChild, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(FuzzBlob, numbers, f32, FIELD_KIND_F32),
    REFLECT_BLOB_ARRAY(FuzzBlob, names, StringBlob, FIELD_KIND_STRING),
    REFLECT_BLOB_ARRAY(FuzzBlob, refs, FuzzBlob, FIELD_KIND_ASSET_REF),
    REFLECT_ASSET_REF(FuzzBlob, model, FuzzBlob),
    REFLECT_FILE_REF(FuzzBlob, file),
    REFLECT_COUNTED_ARRAY(FuzzBlob, slots, FuzzChild, FIELD_KIND_STRUCT),
    REFLECT_FIXED_ARRAY(FuzzBlob, fixed, f32, FIELD_KIND_F32),
    REFLECT_FIELD(FuzzBlob, tail, FIELD_KIND_U32),
};
REFLECT_TYPE(FuzzBlob, FuzzBlob_fields);

static const FieldDesc FuzzDynPoint_fields[] = {
    REFLECT_FIELD(FuzzDynPoint, x, FIELD_KIND_F32),
    REFLECT_FIELD(FuzzDynPoint, target, FIELD_KIND_ENTITY_REF),
};
REFLECT_TYPE(FuzzDynPoint, FuzzDynPoint_fields);

static const FieldDesc FuzzDyn_fields[] = {
    REFLECT_FIELD(FuzzDyn, n, FIELD_KIND_U32),
    REFLECT_DYN_ARRAY(FuzzDyn, points, FuzzDynPoint, FIELD_KIND_STRUCT),
    REFLECT_DYN_ARRAY(FuzzDyn, ids, u64, FIELD_KIND_ENTITY_REF),
};
REFLECT_TYPE(FuzzDyn, FuzzDyn_fields);

void fuzz_register_types(void) {
    // Later calls return at once, so the lists are registered and the table finalised a single
    // time however often targets or the seed maker call this.
    static b32 done = 0;
    if (done) return;
    done = 1;
    static const TypeDesc* const table[] = {&FuzzChild_type, &FuzzBlob_type, &FuzzDynPoint_type, &FuzzDyn_type};
    type_table_register(table, (u32)KX_ARRAY_COUNT(table));
    type_table_register(animation_type_list, ANIMATION_TYPE_COUNT);
    type_table_register(ik_type_list, IK_TYPE_COUNT);
    type_table_register(ecs_terrain_type_list, ECS_TERRAIN_TYPE_COUNT);  // a component packed to 4
    // Runs only after all four lists are registered.
    type_table_finalize();
}
