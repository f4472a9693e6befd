#include "dravella/dv_trial.h"

static const FieldDesc kGhostSampleFields[] = {
    REFLECT_FIELD(DvGhostSample, position, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvGhostSample, yaw, FIELD_KIND_F32),
    REFLECT_FIELD(DvGhostSample, pitch, FIELD_KIND_F32),
    REFLECT_FIELD(DvGhostSample, bank, FIELD_KIND_F32),
};
REFLECT_TYPE(DvGhostSample, kGhostSampleFields);

static const FieldDesc kGhostSaveFields[] = {
    REFLECT_FIELD(DvGhostSave, world, FIELD_KIND_U32),
    REFLECT_FIELD(DvGhostSave, track_length, FIELD_KIND_F32),
    REFLECT_FIELD(DvGhostSave, lap, FIELD_KIND_F64),
    REFLECT_FIELD(DvGhostSave, pilot, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvGhostSave, samples, DvGhostSample, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(DvGhostSave, kGhostSaveFields);

void dv_trial_update(EcsWorld* w) { (void)w; }

void dv_trial_seats(EcsIter* it) { (void)it; }
void dv_trial_record(EcsIter* it) { (void)it; }
