// Checkpoint gates: every checkpoint of the built track gets two posts and a beam; the gate the
// player's pod must pass next is lit. The gates are torn down when a new world build starts and
// made again once the track, its terrain and the gate material are ready.
//
// This is the module's first form: the singleton `DvGates`, the reflected part component `DvGate`
// and the three systems with their access lists and empty bodies. The gate material request,
// meshes, build and release jobs and lighting come later.
//
// Rules for callers: dv_gates_init once per world on the main lane at game init; the systems are
// registered and queued by the game frame.
#pragma once
#include "lib/reflect.h"

struct EcsWorld;
struct EcsIter;

enum { DV_GATES_MAX = 16, DV_GATE_PARTS = 3 };

struct DvGates {
    u32 state;        // 0 no gates (a build is wanted), 1 built, 2 stale (a release is wanted)
    u32 job_pending;  // a build or release job is queued and has not yet run
    u32 build;        // the build number of the DvTrack the gates were made for
    u64 material_asset;
    u64 material;
    u64 post_mesh, start_post_mesh, beam_mesh, start_beam_mesh;
    u64 part_materials[DV_GATES_MAX][DV_GATE_PARTS];
    u32 count;  // gates built, 0 to 16
    i32 lit;    // the lit gate; -1 none; -2 not decided yet
};

// One per gate part entity.
struct DvGate {
    u32 index;  // the gate: the checkpoint index, 0 to 15
    u32 part;   // 0 left post, 1 right post, 2 beam
};
static_assert(sizeof(DvGate) == 8, "DvGate is two words");
REFLECT_DECLARE(DvGate);

// Finds or creates "DvGates", zeroes it and sets `lit` to -2.
DvGates* dv_gates_init(EcsWorld* w);

void dv_gates_request_system(EcsIter* it);
void dv_gates_clear_system(EcsIter* it);
void dv_gates_system(EcsIter* it);
