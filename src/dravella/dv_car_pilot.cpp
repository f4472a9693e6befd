// The pilot figure: spawned into the cockpit, its rig bound once per model, and its skeleton set
// every frame from the bind pose bent by the pod's state (lean, crouch, jolt, the hands and feet
// reaching for the controls through two-bone IK).
#include <math.h>
#include <string.h>

#include "dravella/dv_car_visuals.h"
#include "dravella/dv_flow.h"
#include "engine/animation/animation.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ik/ik_core.h"
#include "lib/thread_context.h"

// Builds a rotation of `a` radians about x in half-angle form with w stored last; for example,
// `dv_car_pilot_qx(3.14159f)` is close to {1, 0, 0, 0}. The y and z helpers below follow the same
// pattern.
static quat dv_car_pilot_qx(f32 a) { return quat{sinf(0.5f * a), 0.0f, 0.0f, cosf(0.5f * a)}; }
static quat dv_car_pilot_qy(f32 a) { return quat{0.0f, sinf(0.5f * a), 0.0f, cosf(0.5f * a)}; }
static quat dv_car_pilot_qz(f32 a) { return quat{0.0f, 0.0f, sinf(0.5f * a), cosf(0.5f * a)}; }

// Returns 0 without spawning anything when there is no AssetSystem resource, when the pilot has no
// model, or when the model is not loaded yet, so callers may retry on a later frame. `pilot & 3`
// keeps the index within the four pilot slots. The seat sits 3.1 behind the pod origin on -z and
// 0.95 below `seat_offset`, at 1.15 scale.
EcsEntity dv_pilot_attach(EcsWorld* w, EcsEntity pod, DvPodAssets* assets, u32 pilot, b32 is_player, f32 seat_offset) {
    const i32 id = ecs_resource_find(w, "AssetSystem");
    AssetSystem* system = id ? (AssetSystem*)ecs_resource_get(w, id) : nullptr;
    const u64 model = assets->pilot_models[pilot & 3];
    if (!system || !model || !asset_is_ready(system, model)) return 0;
    const LocalTransform local = {v3{0.0f, seat_offset - 0.95f, -3.1f}, quat_identity(), v3{1.15f, 1.15f, 1.15f}};
    const EcsEntity e = dv_pod_part_spawn(w, pod, model, is_player ? "Pilot" : "RivalPilot", &local, DV_PART_PILOT);
    DvPilot figure = {};
    figure.pod = pod;
    figure.pilot = pilot & 3;
    ecs_set(w, e, ECS_COMPONENT_REGISTER(w, DvPilot), &figure);
    // The renderer's procedural_pose component is set with a zero payload.
    const u32 marker = 0;
    ecs_set(w, e, ecs_renderer_ids(w)->procedural_pose, &marker);
    return e;
}

// Zeroes the rig and then looks up joints by name; a missing joint leaves a negative index, and
// dv_pilot_pose_apply checks for that before each use. `scale` is the bind-pose hip height divided
// by 0.96, so every offset in the pose code is measured against a 0.96 hip height. For example,
// hips at 1.2 give a scale of 1.25.
void dv_pilot_rig_build(DvPilotRig* rig, const ModelBlobAsset* model, Allocator* allocator) {
    memset(rig, 0, sizeof *rig);
    rig->hips = ik_joint_index_by_name(model, "Hips");
    rig->spine = ik_joint_index_by_name(model, "Spine01");
    rig->head = ik_joint_index_by_name(model, "Head");
    // A chain that does not build stays null and is not solved (the IK core names the joints).
    if (!ik_chain_build_named(&rig->arms[0], allocator, model, "LeftArm", "LeftHand")) rig->arms[0] = nullptr;
    if (!ik_chain_build_named(&rig->arms[1], allocator, model, "RightArm", "RightHand")) rig->arms[1] = nullptr;
    if (!ik_chain_build_named(&rig->legs[0], allocator, model, "LeftUpLeg", "LeftFoot")) rig->legs[0] = nullptr;
    if (!ik_chain_build_named(&rig->legs[1], allocator, model, "RightUpLeg", "RightFoot")) rig->legs[1] = nullptr;
    rig->scale = 1.0f;
    u32 joints = 0;
    blob_ptr_get(&model->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &joints);
    // If the hips are missing or past the joint count, scale stays 1 and no bind pose is read.
    if (rig->hips >= 0 && (u32)rig->hips < joints) {
        // The bind pose lives only in the thread's scratch arena and is released by temp_end; the
        // rig keeps only the scale.
        TempScope scope;
        temp_begin(&scope, tctx_scratch(nullptr));
        JointPose* bind = (JointPose*)arena_alloc(scope.arena, (u64)joints * sizeof(JointPose), 16, 0);
        skeleton_joint_transforms(model, bind, joints);
        JointPose hips;
        ik_joint_model_transform(&hips, bind, model, (u32)rig->hips);
        rig->scale = hips.translation.y / 0.96f;
        temp_end(&scope);
    }
    // The rig is marked ready even when chains failed to build, so dv_pilot_rig_bind never retries
    // it. Null chains are skipped by dv_pilot_reach.
    rig->ready = 1;
}

// Builds the rig at most once per pilot model. It does nothing until the model asset is ready, so
// it is safe to call every frame. Chain memory comes from `allocator`.
void dv_pilot_rig_bind(DvPodAssets* assets, u32 pilot, AssetSystem* system, Allocator* allocator) {
    DvPilotRig* rig = &assets->pilot_rigs[pilot & 3];
    const u64 model = assets->pilot_models[pilot & 3];
    if (rig->ready || !system || !model || !asset_is_ready(system, model)) return;
    const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_blob(system, model);
    if (!blob) return;
    dv_pilot_rig_build(rig, blob, allocator);
}

// Two-bone solve toward `target`. The pole point sets the side the elbow or knee bends toward. The
// solver's result is not used.
static void dv_pilot_reach(JointPose* poses, const ModelBlobAsset* model, const IkChain* chain, v3 target, v3 pole) {
    if (!chain) return;
    IkSolveSettings s;
    ik_settings_init(&s);
    s.target = target;
    s.pole_kind = IK_POLE_POINT;
    s.pole = pole;
    s.soft_reach = 0.08f;
    IkSolveResult result;
    ik_solve(poses, model, chain, &s, &result);
}

// Hand offset in hip-height units, added to the hips as `hand * scale`. `g` mirrors x: the left
// hand sits at +0.23 and the right at -0.23. Boosting moves the hands from 0.38 to 0.45 forward.
// Throttle adds up to 0.08 forward and brake pulls 0.06 back. The wobble runs at 37 rad/s for the
// left hand and 42 for the right, with amplitude from 0.004 up to 0.01. Example: idle, left side,
// no lean or jolt gives {0.23, -0.02, 0.38} before the wobble.
v3 dv_pilot_hand_target(const DvPilot* pilot, const DvCar* car, const DvPod* pod, u32 side, v3 hips, f32 scale) {
    const b32 boosting = pod->boosting || pod->turbo > 0.0f;
    const f32 b = boosting ? 0.45f : 0.38f;
    const f32 c = boosting ? 0.07f : 0.0f;
    const f32 g = side == 0 ? 1.0f : -1.0f;
    const f32 lean = pilot->lean;
    const f32 v = 0.08f * car->throttle - 0.06f * car->brake;
    const f32 wob = sinf((37.0f + 5.0f * (f32)side) * pod->age) * (0.006f * car->throttle + 0.004f);
    const v3 hand = {0.23f * g + 0.03f * lean, 0.35f * (v + c + 0.09f * g * lean) + wob - 0.02f - 0.12f * pilot->jolt,
                     v + b + 0.09f * g * lean + wob};
    return v3_madd(hips, hand, scale);
}

// Starts every frame from the bind pose, so the offsets below never accumulate. Order matters:
// jolt, lean and crouch are updated first, then the spine and head are bent, then the hips are
// measured again, so the IK targets follow the bent pose.
void dv_pilot_pose_apply(DvPilot* pilot, const DvPilotRig* rig, const ModelBlobAsset* model, const DvCar* car,
                         const DvPod* pod, f32 dt, JointPose* poses, u32 joint_count) {
    skeleton_joint_transforms(model, poses, joint_count);
    if (!rig || !rig->ready || rig->hips < 0 || (u32)rig->hips >= joint_count) return;

    // Jolt: a bump or fresh damage starts it, a repair or respawn (damage falling by 0.3) ends it.
    if (pod->bump_serial != pilot->bump_seen || pod->damage > pilot->damage_seen + 0.025f) pilot->jolt = 0.22f;
    if (pod->damage < pilot->damage_seen - 0.3f) pilot->jolt = 0.0f;
    pilot->bump_seen = pod->bump_serial;
    pilot->damage_seen = pod->damage;
    // Frame-rate independent decay. After 0.1 s a jolt of 0.22 has fallen to about 0.11.
    pilot->jolt *= expf(-7.0f * dt);

    // Lean follows the smoothed yaw input with a 0.1 s time constant, independent of dt.
    pilot->lean += (1.0f - expf(-10.0f * dt)) * (car->yaw_input - pilot->lean);
    const b32 boosting = pod->boosting || pod->turbo > 0.0f;
    const f32 a = boosting ? 0.24f : 0.1f;
    // Crouch target is 0.1 idle or 0.24 boosting, plus 0.08 × throttle, minus 0.18 × brake. Full
    // throttle without boost settles at 0.18.
    pilot->crouch += (1.0f - expf(-7.0f * dt)) * (0.08f * car->throttle + a - 0.18f * car->brake - pilot->crouch);

    const f32 lean = pilot->lean, crouch = pilot->crouch, jolt = pilot->jolt, S = rig->scale;
    // Small hip bob. Each pod's `rival` value shifts the phase.
    poses[rig->hips].translation.y += 0.004f * S * sinf(2.7f * pod->age + (f32)pod->rival);
    if (rig->spine >= 0 && (u32)rig->spine < joint_count) {
        JointPose* p = &poses[rig->spine];
        // Post-multiplied onto the bind rotation. The pitch is crouch minus jolt, so a jolt
        // straightens the back, and the lean adds a small yaw and a roll.
        p->rotation = quat_mul(p->rotation, quat_mul(quat_mul(dv_car_pilot_qx(crouch - jolt), dv_car_pilot_qy(-0.1f * lean)), dv_car_pilot_qz(0.22f * lean)));
    }
    if (rig->head >= 0 && (u32)rig->head < joint_count) {
        JointPose* p = &poses[rig->head];
        p->rotation =
            quat_mul(p->rotation, quat_mul(quat_mul(dv_car_pilot_qx(jolt - 0.35f * crouch), dv_car_pilot_qy(-0.32f * lean)), dv_car_pilot_qz(-0.08f * lean)));
    }

    JointPose hips;
    // Hips in model space after the spine edit, used as the origin of every IK target and pole.
    ik_joint_model_transform(&hips, poses, model, (u32)rig->hips);
    const v3 h = hips.translation;
    for (u32 side = 0; side < 2; ++side) {
        const f32 g = side == 0 ? 1.0f : -1.0f;
        // Arm poles sit 0.48 out to the side so the elbows bend outward. Feet aim 0.42 below and
        // 0.48 ahead of the hips, with knee poles further ahead at 0.65.
        dv_pilot_reach(poses, model, rig->arms[side], dv_pilot_hand_target(pilot, car, pod, side, h, S),
                       v3_madd(h, v3{0.48f * g, 0.05f, 0.04f}, S));
        dv_pilot_reach(poses, model, rig->legs[side], v3_madd(h, v3{0.14f * g, -0.42f, 0.48f}, S),
                       v3_madd(h, v3{0.18f * g, -0.04f, 0.65f}, S));
    }
}

// Skips an entity that has no joint buffer, no ready model, or whose pod lacks DvCar or DvPod. The
// pose is written for the smaller of the buffer's joint count and the skeleton's, so neither array
// is overrun. `dt` is the flow's simulation step.
void dv_pilot_pose_update(EcsWorld* w, DvPilot* pilots, EcsSkinnedModel* skinned, const EcsModelRef* refs, u32 count,
                          AssetSystem* system, const DvPodAssets* assets, const DvFlow* flow) {
    const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar);
    const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
    for (u32 i = 0; i < count; ++i) {
        BlobAssetRef ref;
        memcpy(&ref, &refs[i].model, sizeof ref);
        if (!skinned[i].joint_poses || !ref.handle || !asset_is_ready(system, ref.handle)) continue;
        const ModelBlobAsset* model = (const ModelBlobAsset*)asset_get_blob(system, ref.handle);
        const DvCar* car = (const DvCar*)ecs_get(w, pilots[i].pod, car_id);
        const DvPod* pod = (const DvPod*)ecs_get(w, pilots[i].pod, pod_id);
        if (!model || !car || !pod) continue;
        u32 joints = 0;
        blob_ptr_get(&model->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &joints);
        const u32 n = skinned[i].joint_count < joints ? skinned[i].joint_count : joints;
        dv_pilot_pose_apply(&pilots[i], &assets->pilot_rigs[pilots[i].pilot & 3], model, car, pod, flow->sim_dt,
                            skinned[i].joint_poses, n);
    }
}

// Terms: DvPilot (rw), EcsSkinnedModel (rw), EcsModelRef (r); AssetSystem, DvPodAssets, DvFlow;
// the pod's DvCar and DvPod through DvPilot.pod.
void dv_pilot_pose(EcsIter* it) {
    // Column and singleton order must match the terms above.
    dv_pilot_pose_update(it->world, (DvPilot*)ecs_iter_column(it, 0), (EcsSkinnedModel*)ecs_iter_column(it, 1),
                         (const EcsModelRef*)ecs_iter_column(it, 2), it->count, (AssetSystem*)it->singletons[0],
                         (const DvPodAssets*)it->singletons[1], (const DvFlow*)it->singletons[2]);
}
