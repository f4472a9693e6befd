#include "dravella/dv_career.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"

static const FieldDesc kCareerSaveFields[] = {
    REFLECT_FIELD(DvCareerSave, credits, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, races, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, wins, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, levels, u32, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, records, f64, FIELD_KIND_F64),
    REFLECT_FIELD(DvCareerSave, engines, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, left, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, right, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, pilot, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, contract_board, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, contracts, u32, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, contract_claimed, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, broadcast, FIELD_KIND_B32),
    REFLECT_FIELD(DvCareerSave, banter_mode, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, ai_difficulty, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, cups, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, cup_wins, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, cup_podiums, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, cup_best, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, stars, u32, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvCareerSave, trial_best, f64, FIELD_KIND_F64),
    REFLECT_COUNTED_ARRAY(DvCareerSave, medals, u32, FIELD_KIND_U32),
    REFLECT_FIELD(DvCareerSave, advanced_controls, FIELD_KIND_B32),
    REFLECT_FIELD(DvCareerSave, steer_assist, FIELD_KIND_B32),
    REFLECT_FIELD(DvCareerSave, badges, FIELD_KIND_U32),
};
REFLECT_TYPE(DvCareerSave, kCareerSaveFields);

DvCareerSave* dv_career_save_defaults(DvCareerSave* out) {
    memset(out, 0, sizeof *out);
    out->credits = 300;
    out->levels.count = 3;
    out->records.count = 14;
    out->engines = 5;  // parts 0 and 2
    out->contracts.count = 3;
    out->broadcast = 1;
    out->ai_difficulty = 1;
    out->stars.count = 7;
    out->trial_best.count = 7;
    out->medals.count = 7;
    return out;
}

u32 dv_career_add_credits(DvCareerSave* save, u32 amount) {
    const u64 sum = (u64)save->credits + amount;
    save->credits = sum > DV_CAREER_CREDITS_MAX ? (u32)DV_CAREER_CREDITS_MAX : (u32)sum;
    return save->credits;
}

u32 dv_career_folder(const DvCareer* career, char* buffer, u32 capacity) {
    if (capacity) buffer[0] = 0;
    const char* slash = strrchr(career->save_path, '/');
    if (!career->save_path[0] || !slash) return 0;
    const u32 len = (u32)(slash - career->save_path);
    if (len + 1 > capacity) return 0;
    memcpy(buffer, career->save_path, len);
    buffer[len] = 0;
    return len;
}

b32 dv_career_writable(const DvCareer* career) {
    return career->save_path[0] && !career->preserve && !career->preview;
}

b32 dv_career_validate(const DvCareerSave* save) {
    (void)save;
    return 1;
}

u32 dv_career_contracts(DvCareer* career, u32 world, b32 expedition, const DvCareerRace* race) {
    (void)career, (void)world, (void)expedition, (void)race;
    return 0;
}

const char* dv_badge_name(u32 i) {
    (void)i;
    return "";
}
const char* dv_badge_condition(u32 i) {
    (void)i;
    return "";
}
void dv_badge_progress(const DvCareerSave* save, u32 i, u32* current, u32* target) {
    (void)save, (void)i;
    *current = 0;
    *target = 1;
}
u32 dv_badge_evaluate(const DvCareerSave* save, const DvCareerRace* race) {
    (void)race;
    return save->badges;
}
u32 dv_career_badge_award(DvCareer* career, const DvCareerRace* race) {
    (void)career, (void)race;
    return 0;
}
u32 dv_career_star_count(const DvCareerSave* save) {
    (void)save;
    return 0;
}

void dv_career_load(EcsWorld* w, Allocator* allocator) {
    (void)allocator;
    const i32 id = ecs_resource_ensure(w, sizeof(DvCareer), alignof(DvCareer), "DvCareer");
    DvCareer* career = (DvCareer*)ecs_resource_get_or_alloc(w, id);
    memset(career, 0, sizeof *career);
    dv_career_save_defaults(&career->save);
}

void dv_career_save(EcsWorld* w) { (void)w; }

void dv_career_badges(EcsIter* it) { (void)it; }
void dv_career_update(EcsIter* it) { (void)it; }
