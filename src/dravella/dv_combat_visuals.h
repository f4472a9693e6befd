// Combat visuals: the fixed pool of renderer entities that draws the combat objects (supply
// drones, mines, turrets, projectiles, item fields, hazards, the effects on the pods and the
// speed streaks), and the two per-frame systems that place them and switch the models'
// visibility by distance.
//
// Every entity carries a `DvCombatVisual` naming what it shows (category, object slot, part). The
// pool is spawned once per process, the first frame every combat asset has settled, and is reused
// by every race. A part with nothing to show is parked 100 m below the world at scale 0.001; a
// model that did not load leaves its procedural shape in its place, or nothing for the parts that
// have none.
//
// Rules for callers:
// - dv_combat_visuals_spawn runs on the main lane outside the systems (the game frame's set-up);
//   it does nothing until the pod assets' part material exists and the combat assets settled.
// - The placement functions are pure: they read the records they are handed and may run on any
//   lane. The systems write only their own rows' `WorldTransform` or `EcsVisibility`, and only
//   when the bytes change, so an idle pool costs the renderer's change tracking nothing.
#pragma once
#include "lib/base.h"
#include "lib/transform.h"

struct EcsWorld;
struct RendererState;
struct DvCombat;
struct DvCombatVisual;
struct DvStandings;
struct DvPod;
struct DvCarPose;
struct EcsVisibility;
typedef u64 EcsEntity;
typedef u64 AssetHandle;
typedef u64 RendererSubmeshHandle;
typedef u64 RendererMaterialHandle;

// What a visual entity shows; the count of object slots of each category is in the comment.
enum DvCombatCategory {
    DV_COMBAT_CAT_DRONE = 0,       // 18
    DV_COMBAT_CAT_MINE = 1,        // 40
    DV_COMBAT_CAT_TURRET = 2,      // 4
    DV_COMBAT_CAT_PROJECTILE = 3,  // 112
    DV_COMBAT_CAT_FIELD = 4,       // 8
    DV_COMBAT_CAT_HAZARD = 5,      // 6
    DV_COMBAT_CAT_POD_EFFECT = 6,  // 8, one per racer slot
    DV_COMBAT_CAT_STREAK = 7,      // 24
    DV_COMBAT_CATEGORIES = 8,
};

// The combat assets in the order they are requested; `DvCombat.models` holds the first thirteen.
enum DvCombatModelSlot {
    DV_COMBAT_MODEL_SUPPLY_DRONE = 0,
    DV_COMBAT_MODEL_TURRET = 1,
    DV_COMBAT_MODEL_BURROWER = 2,
    DV_COMBAT_MODEL_BRIDGE = 3,
    DV_COMBAT_MODEL_MINE = 4,
    DV_COMBAT_MODEL_SEEKER = 5,
    DV_COMBAT_MODEL_FREEZE = 6,
    DV_COMBAT_MODEL_STASIS = 7,
    DV_COMBAT_MODEL_WIND_DESERT = 8,
    DV_COMBAT_MODEL_WIND_ICE = 9,
    DV_COMBAT_MODEL_WIND_INDUSTRY = 10,
    DV_COMBAT_MODEL_WIND_ALIEN = 11,
    DV_COMBAT_MODEL_LAVA_VENT = 12,
    DV_COMBAT_ASSETS = 15,  // the thirteen models, the stone and the shield material
    DV_COMBAT_STREAKS = 24,
};

// The asset path of combat asset `slot` (0..14, DvCombatModelSlot then stone and shield); null past
// the end.
const char* dv_combat_asset_path(u32 slot);

// One racer as the placement sees it: its pod and render pose (both null when the slot is empty).
struct DvCombatRacerView {
    const DvPod* pod;
    const DvCarPose* pose;
};

// Everything one frame's placement reads.
struct DvCombatFrame {
    const DvCombat* combat;
    const DvStandings* standings;
    DvCombatRacerView racers[8];
    f32 alpha;  // the physics clock's fraction of a step, for the boulder's pose
};

// The transform of a part with nothing to show: (0, -100, 0), no rotation, scale 0.001.
WorldTransform dv_combat_parked(void);
// Where `visual` is drawn this frame; the parked transform when it shows nothing.
WorldTransform dv_combat_visual_place(const DvCombatFrame* frame, const DvCombatVisual* visual);
// Places `count` rows, rewriting only the transforms whose bytes change; returns how many it
// rewrote. Nothing (0) while the combat has no layout (`track_build` 0).
u32 dv_combat_visuals_update(const DvCombatFrame* frame, const DvCombatVisual* visuals, WorldTransform* transforms,
                             u32 count);
// Transforms rewritten by the visuals system since the process started (every lane counted).
u64 dv_combat_visual_writes(void);

// The visibility rule of a model entity seen from `viewpoint`: visible when its scale x exceeds
// 0.01 and it lies within 650 m (1200 m for the bridge, category 5 part 3), casting shadows when
// visible and within 180 m. Writes `vis` and returns 1 only when a flag changed.
b32 dv_combat_visibility_apply(const DvCombatVisual* visual, const WorldTransform* transform, const f32 viewpoint[3],
                               EcsVisibility* vis);

// The cylinder placed as a beam from a to b: the midpoint, +Y turned onto b - a by the half-way
// quaternion (a half turn about X when b - a points down -Y), scale (thickness, |b - a|, thickness).
WorldTransform dv_combat_beam_transform(const f32 a[3], const f32 b[3], f32 thickness);

// The stone colour of world 0..6 (sRGB, alpha 1).
void dv_combat_stone_color(u32 world, f32 out[4]);
// Sets "color" of `stone_material` for the combat's world; nothing without a stone material.
void dv_combat_tint_stone(RendererState* r, const DvCombat* combat);
// A clone of `base` with "color" and "emission_color" set to `color` (sRGB) and
// "emission_intensity" to `intensity`.
RendererMaterialHandle dv_combat_glow_material(RendererState* r, RendererMaterialHandle base, const f32 color[4],
                                               f32 intensity);

// Rock texture coordinates: rebuilds `mesh` (triangle list over shared vertices) so that every
// triangle has three vertices of its own, projected on the plane its face normal points at most.
struct PgMesh;
void dv_rock_mesh_uvs(PgMesh* mesh);

// One entity of the pool, through ecs_renderer_spawn at (0, -100, 0) with scale 1.
EcsEntity dv_combat_spawn_model(EcsWorld* w, AssetHandle model, const char* name, u32 category, u32 index, u32 part);
EcsEntity dv_combat_spawn_mesh(EcsWorld* w, RendererSubmeshHandle submesh, RendererMaterialHandle material, u32 category,
                               u32 index, u32 part);

// The second half of the combat set-up: builds the meshes and materials and spawns the pool, once,
// when the pod assets' part material exists and every combat asset is ready or failed. Returns 1
// on the frame it spawned.
b32 dv_combat_visuals_spawn(EcsWorld* w);
