// The surge hazard: the fluid sheets of a track's crossings, gap crossings and causeways lie at
// their level when a race starts and rise as the leader completes laps (half their rise in the
// second lap, all of it from the third), each new stage announced by a banner on the HUD. The
// world's beast, a segmented serpent living in the track's lair set-piece, belongs to the same
// module: once the surge reaches its first stage it leaps across the road again and again,
// pushing pods aside, and in the second stage it strikes them. Its state lives in the singleton
// `DvSurge`, which the game's init makes.
//
// Rules for callers:
// - dv_surge_update once a frame on the main lane only (fatal elsewhere), outside the ECS flush.
//   It makes the sheets and the beast once a track and its arena are built (they use the arena's
//   materials), destroys them in the first frame that sees a new track build, and reads the race
//   records as the previous frame's systems left them.
// - The developer switches it applies to other racers' pods (`damage`, `dust`, `tangle`) act only
//   in an offline race.
// - The other functions are pure, or touch only what they are handed.
#pragma once
#include "lib/vec_math.h"
#include "lib/base.h"

struct EcsWorld;
struct RendererState;
struct DvTrack;
struct DvArena;
struct DvStandings;
struct WorldTransform;

enum { DV_SURGE_SHEETS = 8, DV_SURGE_BEAST_MESHES = 4, DV_SURGE_BEAST_INSTANCES = 32, DV_SURGE_BEAST_SEGMENTS = 30 };

struct DvSurge {
    u32 build;  // build of the DvTrack the sheets were made for; 0: none made
    u32 sheet_count;
    u64 sheet_meshes[DV_SURGE_SHEETS];
    u64 sheet_instances[DV_SURGE_SHEETS];
    u32 sheet_setpieces[DV_SURGE_SHEETS];
    u64 beast_meshes[DV_SURGE_BEAST_MESHES];
    u64 beast_instances[DV_SURGE_BEAST_INSTANCES];
    i32 beast_setpiece;  // -1 none
    f32 beast_clock;
    u32 beast_hits;  // bit k: the pod of racer slot k was struck in this leap
    u32 beast_hit_count;
    u32 stage;  // 0 to 2
    f32 banner_timer;
};

void dv_surge_update(EcsWorld* w);
// Makes the sheets of the current track (world 0 to 6) and has the beast built for the first lair.
void dv_surge_build(DvSurge* s, RendererState* r, DvTrack* track, const DvArena* arena, u32 world);
// The stage banner's text: the beast's while it lives, else the hazard's by world and by the
// track's set-pieces; null when the track has no sheet.
const char* dv_surge_banner_text(const DvTrack* track, u32 world, b32 beast, u32 stage);
// Pushes the stage banner (channel 0, kind 1, 3 s) for the track of world `world`.
void dv_surge_banner(EcsWorld* w, const DvTrack* track, u32 world, b32 beast, u32 stage);

// Quicksand pits: three centres (x, z) per sheet.
f32 dv_surge_nearest_pit(const f32 pits[3][2], f32 x, f32 z, f32* angle);
f32 dv_surge_pit_height(const f32 pits[3][2], f32 x, f32 z);
// The mesh builder's blend callback; `user` is the pits.
f32 dv_surge_pits_blend(const v3* position, const v3* normal, void* user);

// The beast.
struct DvSurgeBeastStyle {
    u32 colors[4];  // 0xRRGGBB, parts 0 to 3
    u32 slots[4];   // arena material slots, parts 0 to 3
    const char* wake;
};
DvSurgeBeastStyle dv_surge_beast_style(u32 world);
void dv_surge_beast_build(DvSurge* s, RendererState* r, const DvArena* arena, u32 setpiece, u32 world);
// 1 when segment i (0 to 29) is out of the ground in the current cycle, with its transform and radius.
b32 dv_surge_beast_pose(const DvSurge* s, const DvTrack* track, u32 i, WorldTransform* out, f32* radius);
// One frame of the beast: its cycle, instances and strikes.
void dv_surge_beast_step(EcsWorld* w, DvSurge* s, RendererState* r, const DvTrack* track, f32 dt);
void dv_surge_beast_strike(EcsWorld* w, DvSurge* s, const DvTrack* track, const DvStandings* standings);
// Destroys the beast's instances and meshes; beast_setpiece becomes -1.
void dv_surge_beast_release(DvSurge* s, RendererState* r);
