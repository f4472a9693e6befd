#include "dravella/dv_flow.h"

#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_ui.h"
#include "engine/ecs/ecs_system.h"

#define F32(m) REFLECT_FIELD(DvDevSwitches, m, FIELD_KIND_F32)
#define I32(m) REFLECT_FIELD(DvDevSwitches, m, FIELD_KIND_I32)
#define U32(m) REFLECT_FIELD(DvDevSwitches, m, FIELD_KIND_U32)
#define B32(m) REFLECT_FIELD(DvDevSwitches, m, FIELD_KIND_B32)
static const FieldDesc kDevSwitchFields[] = {
    B32(keep_focus), B32(bot_keys), B32(legacy_handling), B32(art_hold), I32(quality), I32(time), I32(camera), B32(play),
    B32(autopilot), F32(t0), B32(debug_camera), I32(art_view), F32(campos_x), F32(campos_y), F32(campos_z),
    F32(camlook_x), F32(camlook_y), F32(camlook_z), U32(seed), B32(fps), B32(no_blur), I32(resolution), I32(weather),
    B32(cup), B32(trial), B32(duel), B32(trial_record), I32(ai), B32(audio_meter), U32(surge), F32(damage), F32(dust),
    F32(tangle), B32(debug_lighting),
};
REFLECT_TYPE(DvDevSwitches, kDevSwitchFields);

template <typename T>
static T* dv_singleton_zeroed(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
    T* p = (T*)ecs_resource_get_or_alloc(w, id);
    memset((void*)p, 0, sizeof(T));
    return p;
}

void dv_flow_init(EcsWorld* w, Allocator* allocator) {
    (void)allocator;
    dv_singleton_zeroed<DvActions>(w, "DvActions");
    dv_singleton_zeroed<DvPlayer>(w, "DvPlayer");
    DvHud* hud = dv_singleton_zeroed<DvHud>(w, "DvHud");
    hud->best_lap = -1.0;
    hud->last_lap = -1.0;
    dv_singleton_zeroed<DvSettings>(w, "DvSettings");
    DvFlow* flow = dv_singleton_zeroed<DvFlow>(w, "DvFlow");
    flow->state = DV_FLOW_LOADING;
    flow->ai_level = 1;
    flow->fade = 1.0f;
    flow->fade_target = 1.0f;
    flow->fade_rate = 4.0f;
    flow->load_text = "Starting engine";
    flow->load_progress = 0.02f;
    flow->scene_blend = 0.45f;
}

void dv_input_map(DvActions* actions, DvTouch* touch, InputSystem* input, const KxInputSnapshot* snapshot, b32 ready,
                  b32 hud_idle, f32 time) {
    (void)touch;
    (void)input;
    (void)hud_idle;
    (void)time;
    actions->race_ready = ready ? 1u : 0u;
    actions->focus_lost = snapshot->focus_lost;
}

void dv_flow_schedule(EcsWorld* w) { (void)w; }

// A time step that is not positive (a clock hiccup) counts as 0: the game's time never runs back.
void dv_clock_system(EcsIter* it) {
    DvClock* clock = (DvClock*)it->singletons[0];
    const f32 dt = !(it->dt > 0.0f) ? 0.0f : (it->dt < 0.1f ? it->dt : 0.1f);
    clock->dt = dt;
    clock->time += dt;
    clock->frames += 1;
}

void dv_flow_selection_system(EcsIter* it) { (void)it; }
void dv_flow_slowmo_system(EcsIter* it) { (void)it; }
void dv_flow_system(EcsIter* it) { (void)it; }
