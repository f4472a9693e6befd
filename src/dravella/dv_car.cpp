#include "dravella/dv_car.h"
#include "dravella/dv_flow.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/physics/physics_rigidbody.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig.h"

static const FieldDesc kWreckPartFields[] = {
    REFLECT_FIELD(DvWreckPart, position, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvWreckPart, previous, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvWreckPart, velocity, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvWreckPart, spin, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvWreckPart, rotation, FIELD_KIND_VEC4),
    REFLECT_FIELD(DvWreckPart, previous_rotation, FIELD_KIND_VEC4),
    REFLECT_FIELD(DvWreckPart, radius, FIELD_KIND_F32),
};
REFLECT_TYPE(DvWreckPart, kWreckPartFields);

static const FieldDesc kPodFields[] = {
    REFLECT_FIELD(DvPod, engine_left, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, engine_right, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, pilot, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, drift_charge, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, pad_cooldown, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, pad_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, stuck_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, drift_boost_count, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, perfect_drift_count, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, start_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, start_jumped, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, start_hold, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, heat, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, left_health, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, right_health, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, stall, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, boost_charge, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, turbo, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, collision_cooldown, FIELD_KIND_F32),
    REFLECT_FIXED_ARRAY(DvPod, tangle, f32, FIELD_KIND_F32),
    REFLECT_FIXED_ARRAY(DvPod, ghost, f32, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, bump_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, bump_rival, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, yaw, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, pitch, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, bank, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, age, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, boosting, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, repairing, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, drifting, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, drift_dir, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, kart, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, twin_throttle, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, overheat_count, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, track_hint, FIELD_KIND_I32),
    REFLECT_FIELD(DvPod, rival, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, environment_generation, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, pace, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, racing_lane, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, aggression, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, draft, FIELD_KIND_F32),
    REFLECT_FIXED_ARRAY(DvPod, items, u32, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, item_count, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, item_age, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, cannon_cooldown, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, cannon_burst, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, cannon_side, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, cannon_shots, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, ion_left, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, ion_right, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, freeze_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, dust_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, slide_age, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, heat_dump, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, vent_cooldown, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, hook_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, road_gap, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, hook_target, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, shield, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, shield_behind, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, crash_left, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, protection, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage_contact, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage_items, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage_pods, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, damage_slopes, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, benched, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, ghost_live, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, crash_origin, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvPod, respawn_pinned, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, respawn_s, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, water_depth, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, lens_wet, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, sheet_clearance, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, sheet_under, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, sheet_seen, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, sheet_low_s, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, sheet_low_kind, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, melt_deaths, FIELD_KIND_U32),
    REFLECT_FIXED_ARRAY(DvPod, wreck, DvWreckPart, FIELD_KIND_STRUCT),
    REFLECT_FIELD(DvPod, pickup_notice, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, last_pickup, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, supply_full_notice, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, hit_by, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, hit_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, leash, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, pack, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, ai_style, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, intent, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, intent_serial, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, intent_target, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, think_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, gap_ahead, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, gap_behind, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, soft_hits, FIELD_KIND_B32),
    REFLECT_FIELD(DvPod, jam_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, jam_progress, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, rescue_age, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, rescues, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, rescue_streak, FIELD_KIND_U32),
    REFLECT_FIELD(DvPod, limp_time, FIELD_KIND_F32),
    REFLECT_FIELD(DvPod, hit_wreck, FIELD_KIND_B32),
};
static_assert(KX_ARRAY_COUNT(kPodFields) == 103, "DvPod has 103 fields");
REFLECT_TYPE(DvPod, kPodFields);

template <typename T>
static T* dv_singleton_zeroed(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
    T* p = (T*)ecs_resource_get_or_alloc(w, id);
    memset((void*)p, 0, sizeof(T));
    return p;
}

void dv_race_singletons_register(EcsWorld* w) {
    const v3 bounds[2] = {{-1000.0f, -100.0f, -1000.0f}, {1000.0f, 400.0f, 1000.0f}};
    const i32 dims[3] = {8, 2, 8};
    PhysicsSettings settings = {};
    physics_settings_default(&settings, bounds, dims);
    ecs_rigidbody_world_create(w, &settings);
    PhysicsClock* clock = dv_singleton_zeroed<PhysicsClock>(w, "DvPhysicsClock");
    physics_clock_init(clock, 120.0f, 10);
    dv_singleton_zeroed<DvCarRequests>(w, "DvCarRequests");
    dv_singleton_zeroed<DvCarRef>(w, "DvCarRef");
    dv_singleton_zeroed<DvStandings>(w, "DvStandings");
}

void dv_pod_assets_load(EcsWorld* w, Allocator* allocator) {
    (void)allocator;
    dv_race_singletons_register(w);
    dv_singleton_zeroed<DvPodAssets>(w, "DvPodAssets");
}

EcsEntity dv_camera_create(EcsWorld* w) {
    const EcsEntity e = ecs_entity_new(w);
    Camera camera = {};
    camera.rot = quat{0.0f, 0.0f, 0.0f, 1.0f};
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, Camera), &camera);
    EntityName name = {};
    fixed_string64_set(&name.name, "Camera");
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, EntityName), &name);
    return e;
}

void dv_camera_rig_bind(EcsWorld* w, EcsEntity camera, u32 seed, Allocator* allocator) {
    (void)allocator;
    DvCameraRig rig = {};
    rig.seed = seed;
    ecs_set(w, camera, ECS_COMPONENT_REGISTER(w, DvCameraRig), &rig);
    const CameraFollow follow = {};
    ecs_set(w, camera, ECS_COMPONENT_REGISTER(w, CameraFollow), &follow);
}

void dv_grid_spawn(EcsWorld* w, Allocator* allocator) {
    (void)w;
    (void)allocator;
}

void dv_pod_schedule(EcsWorld* w) { (void)w; }

void dv_pod_step(EcsIter* it) { (void)it; }
void dv_pod_contacts(EcsIter* it) { (void)it; }
void dv_pod_environment(EcsIter* it) { (void)it; }
void dv_standings_collect(EcsIter* it) { (void)it; }
void dv_standings_rank(EcsIter* it) { (void)it; }
void dv_race_request_system(EcsIter* it) { (void)it; }
void dv_race_step(EcsIter* it) { (void)it; }
void dv_car_requests_system(EcsIter* it) { (void)it; }
void dv_pilot_pose(EcsIter* it) { (void)it; }

// The player's pod is the one carrying the tag; the snapshot is its render pose and byte copies of
// its records.
void dv_player_sync(EcsIter* it) {
    if (it->table_base != 0 || it->count == 0) return;
    const DvCar* car = (const DvCar*)ecs_iter_column(it, 1);
    const DvCarEvents* events = (const DvCarEvents*)ecs_iter_column(it, 2);
    const DvRaceProgress* progress = (const DvRaceProgress*)ecs_iter_column(it, 3);
    const DvCarPose* pose = (const DvCarPose*)ecs_iter_column(it, 4);
    const DvStyle* style = (const DvStyle*)ecs_iter_column(it, 5);
    DvPlayer* player = (DvPlayer*)it->singletons[0];
    player->present = 1;
    player->entity = it->entities[0];
    memcpy(player->position, pose[0].position, sizeof player->position);
    memcpy(player->rotation, pose[0].rotation, sizeof player->rotation);
    player->car = car[0];
    player->events = events[0];
    player->progress = progress[0];
    player->style = style[0];
}
