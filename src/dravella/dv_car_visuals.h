// Pod visuals: the separate entities that draw a pod (two engines, a cockpit, the pilot figure, two
// tow cables, six breakable panels and five magnetic arcs of short segments), their assembly on the
// start grid, the three per-frame systems that place them from the pod's render pose, and the
// pilot figure's procedural pose.
//
// The pod's frame: x toward the left engine, y up, z forward. Rotations are quaternions (x, y, z, w).
//
// Rules for callers:
// - The geometry rules (engine offset, engine model, arc points, part, cable, panel and segment
//   placement, the pilot pose) are plain functions over the records they are handed: they do not
//   allocate, log or keep state, and may run on any lane for records that lane owns.
// - The grid assembly (dv_grid_assemble, from dv_grid_spawn) and the spawns run on the main lane
//   outside the flush. Missing art never holds the grid: a failed engine or cockpit model shows the
//   default one, a failed default one a procedural stand-in, a failed pilot model leaves the figure
//   out and a failed material is replaced by one with the same property values; each failed path
//   is logged once at ERROR.
// - The systems write only each part's own WorldTransform, EcsVisibility and panel state; they read
//   the pod's records through the entity stored in the part.
#pragma once
#include "dravella/dv_car.h"
#include "dravella/dv_car_step.h"
#include "lib/transform.h"

struct AssetSystem;
struct ModelBlobAsset;
struct JointPose;
struct DvFlow;
struct EcsModelRef;
struct EcsSkinnedModel;

enum DvPodPartKind {
    DV_PART_COCKPIT = 0,
    DV_PART_LEFT_ENGINE = 1,
    DV_PART_RIGHT_ENGINE = 2,
    DV_PART_PILOT = 3,
    DV_PART_LEFT_CABLE = 4,
    DV_PART_RIGHT_CABLE = 5,
};

enum {
    DV_POD_PANELS = 6,
    DV_POD_ARCS = 5,
    DV_ARC_MAIN_SEGMENTS = 32,   // arcs 0..2, between the engines
    DV_ARC_SPARK_SEGMENTS = 12,  // arcs 3 and 4, engine to cockpit
    DV_POD_ARC_SEGMENTS = 3 * DV_ARC_MAIN_SEGMENTS + 2 * DV_ARC_SPARK_SEGMENTS,  // 120
};

// On each model or cable part of a pod.
struct DvPodPart {
    EcsEntity pod;
    u32 kind;  // DvPodPartKind
    f32 local_position[3];
    f32 local_rotation[4];
    f32 local_scale[3];
};

// On each arc segment entity.
struct DvArcSegment {
    EcsEntity pod;
    u32 segment;  // index along the arc
    u32 arc;      // 0..4
};

// On each panel entity. Panels 0 and 2 sit on the left engine, 1 and 3 on the right, 4 and 5 on
// the cockpit (left, right).
struct DvBreakablePanel {
    EcsEntity pod;
    u32 index;
    u32 respawn_seen;  // the pod's respawn serial when the panel was last reset
    f32 local_position[3];  // mounting point (kept for the cockpit panels)
    f32 local_rotation[4];
    f32 size[3];
    f32 position[3];  // world, written while attached, integrated while flying
    f32 velocity[3];
    f32 rotation[4];
    f32 flight_time;  // seconds since it came off
    b32 detached;
};

// How an engine id is drawn: the model slot of `DvPodAssets.engine_models`, its scale and its yaw
// about +Y.
struct DvEngineLook {
    u32 slot;
    f32 scale;
    f32 yaw;
};

// Shorter-arc slerp of two rotations (x, y, z, w); rotations closer than a sine of 0.001 blend
// linearly, equal ones give `a`.
void dv_pose_slerp(const f32 a[4], const f32 b[4], f32 t, f32 out[4]);
// The engine offset and the engine shown on each side (dv_pod_engine_offset, dv_pod_engine_model)
// come with the pod step, which shapes the collision capsules from them.
// The look of an engine id; `model_ready` clear gives the default engine's (slot 0, 2.0, -pi/2).
DvEngineLook dv_engine_look(u32 engine_id, b32 model_ready);
// The arcs' terms of one pod for one frame: its engines, the helix frame between them, the phases of
// its age and the sparks' jitter tick and flicker. The arc rules below evaluate against it.
struct DvArcFrame {
    f32 e0[3], e1[3];  // the engines' centres
    f32 side[3], lift[3];
    b32 boost, stalled, shield;
    f32 spin_sin, spin_cos;  // of (15 boosting, else 7) x age
    f32 pulse_sin[3], pulse_cos[3];  // of 31 age + 2 arc
    f32 ripple_sin, ripple_cos;  // of 43 age
    u64 jitter_tick;  // floor(24 age)
    f32 jitter_ease;
    f32 jitter_size;  // before the bump
    b32 spark_on[2];  // arcs 3 and 4 drawn this ninth of a second
};
void dv_arc_frame(const DvPod* pod, DvArcFrame* out);
void dv_arc_frame_point(const DvArcFrame* f, u32 i, u32 arc, f32 out[3]);
f32 dv_arc_frame_thickness(const DvArcFrame* f, u32 m, u32 arc);
// Point i of arc 0..4 in the pod's frame.
void dv_arc_point(const DvPod* pod, u32 i, u32 arc, f32 out[3]);
// Thickness of segment m of an arc (0: not drawn this frame).
f32 dv_arc_thickness(const DvPod* pod, u32 m, u32 arc);
// The blink rule shared by the parts, the arcs and the attached panels: 1 while the pod is hidden.
b32 dv_pod_blinked_out(const DvPod* pod);
// A part's transform in the pod's frame this frame (engines wobble and shake, the cockpit and the
// figure swing out of the lean, cables span their two ends).
void dv_pod_part_local(const DvPodPart* part, const DvPod* pod, LocalTransform* out);
// A cable from a to b: placed at the middle, +Y turned onto b - a, scaled (t, |b - a|, t).
void dv_cable_transform(const f32 a[3], const f32 b[3], f32 thickness, LocalTransform* out);
// A part's world transform and visibility from its pod. `wreck` is the pod's wreck part of an
// engine (used while the pod is wrecked), `alpha` the physics clock's fraction.
b32 dv_pod_part_place(const DvPodPart* part, const DvCarPose* pose, const DvPod* pod, f32 alpha, WorldTransform* out);
// One frame of a panel: reset, mounting, looseness, detaching, flight. `ground` is the terrain
// under the panel when built (null: 0). Returns the panel's visibility.
b32 dv_breakable_panel_step(DvBreakablePanel* panel, const DvCarPose* pose, const DvPod* pod, const DvCar* car, f32 sim_dt,
                            const DvHeightfield* ground, WorldTransform* out);
// A segment's world transform and visibility.
b32 dv_arc_segment_place(const DvArcSegment* seg, const DvCarPose* pose, const DvPod* pod, WorldTransform* out);

// Spawns a renderable entity of a model asset with the given name and local transform (its world
// transform until the parts system places it) and sets `DvPodPart`.
EcsEntity dv_pod_part_spawn(EcsWorld* w, EcsEntity pod, u64 model_asset, const char* name, const LocalTransform* local,
                            u32 kind);
// The engine part of a side ("LeftEngine", "RightEngine"); falls back to the default engine, then
// to a cylinder stand-in.
EcsEntity dv_pod_engine_part_spawn(EcsWorld* w, EcsEntity pod, const DvPodAssets* assets, u32 side);
// A tow cable of `cylinder_mesh` in `part_material` from a to b.
EcsEntity dv_pod_cable_spawn(EcsWorld* w, EcsEntity pod, const DvPodAssets* assets, const char* name, const f32 a[3],
                             const f32 b[3], f32 thickness, u32 kind);
// The grid assembly: every frame until the eight pods have their parts (from dv_grid_spawn, after
// the pod spawn); logs "Velkarin grid ready: ..." once when the last pod is assembled.
void dv_grid_assemble(EcsWorld* w, Allocator* allocator);

// ---- Pilot figure ----

// Spawns the figure of pilot model `pilot` & 3 in a pod ("Pilot" for the player, "RivalPilot"
// otherwise); 0 when that model is not ready (the figure is left out).
EcsEntity dv_pilot_attach(EcsWorld* w, EcsEntity pod, DvPodAssets* assets, u32 pilot, b32 is_player, f32 seat_offset);
// Binds the rig of a pilot model once its model is ready; chains come from `allocator`.
void dv_pilot_rig_bind(DvPodAssets* assets, u32 pilot, AssetSystem* system, Allocator* allocator);
// The rig of a model (the binding's work); missing joints are -1, chains that fail are null.
void dv_pilot_rig_build(DvPilotRig* rig, const ModelBlobAsset* model, Allocator* allocator);
// Where a hand of side 0 (left) or 1 (right) reaches, in model space, from the hips' model-space
// position and the rig's scale.
v3 dv_pilot_hand_target(const DvPilot* pilot, const DvCar* car, const DvPod* pod, u32 side, v3 hips, f32 scale);
// One frame of a figure's pose: `poses` (the model's joint count) gets the bind pose, then the
// lean, crouch, jolt and the hands' and feet's reach. dt 0 freezes the state.
void dv_pilot_pose_apply(DvPilot* pilot, const DvPilotRig* rig, const ModelBlobAsset* model, const DvCar* car,
                         const DvPod* pod, f32 dt, JointPose* poses, u32 joint_count);
// One frame of every figure's pose (dt is the flow's simulation step): each figure whose model is
// ready and whose skinned model has a pose buffer is posed by its pod's DvCar and DvPod; the
// others are skipped.
void dv_pilot_pose_update(EcsWorld* w, DvPilot* pilots, EcsSkinnedModel* skinned, const EcsModelRef* refs, u32 count,
                          AssetSystem* system, const DvPodAssets* assets, const DvFlow* flow);

void dv_pod_parts(EcsIter* it);
void dv_breakable_panels(EcsIter* it);
void dv_pod_arcs(EcsIter* it);
