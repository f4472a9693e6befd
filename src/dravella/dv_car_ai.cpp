#include "dravella/dv_car_ai.h"

#include <string.h>

DvAiDifficulty* dv_ai_difficulty_info(DvAiDifficulty* out, u32 level) {
    memset(out, 0, sizeof(*out));
    (void)level;
    out->label = "MEDIUM";
    out->description = "";
    out->pace = 1.02f;
    out->think_period = 1.0f;
    return out;
}

void dv_ai_plan(DvPod* pod, const DvStandings* standings, f32 lap_length, u32 laps, const DvAiDifficulty* profile,
                f32 dt) {
    (void)standings, (void)lap_length, (void)laps, (void)profile, (void)dt;
    pod->gap_ahead = pod->gap_behind = DV_AI_NO_GAP;
}

void dv_ai_drive(DvCar* car, i32* hint, const DvTrack* track, const DvPod* pod, const DvStandings* standings,
                 const DvAiDifficulty* profile) {
    (void)hint, (void)track, (void)pod, (void)standings, (void)profile;
    car->throttle = 1.0f;
    car->brake = car->steer = car->drift = 0.0f;
}

b32 dv_ai_boost_wish(const DvAiDifficulty* profile, const DvCar* car, const DvPod* pod) {
    (void)profile, (void)car, (void)pod;
    return 0;
}

f32 dv_ai_steer_assist(const DvCar* car, DvPod* pod, const DvTrack* track) {
    (void)car, (void)pod, (void)track;
    return 0.0f;
}

b32 dv_ai_item_allowed(const DvAiDifficulty* profile, const DvCar* car, const DvPod* pod, u32 item_type) {
    (void)profile, (void)car, (void)pod, (void)item_type;
    return 1;
}
