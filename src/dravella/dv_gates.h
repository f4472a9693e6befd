// Checkpoint gates: every checkpoint of the built track gets two posts standing on the terrain on
// either side of the road and a beam across the top; the gate the player's pod must pass next is
// lit. The gates are torn down when a new world build starts and made again once the new track,
// its terrain and the gate material are ready.
//
// The singleton `DvGates` walks 0 (no gates) -> 1 (built) -> 2 (stale) -> 0: the request system
// queues the build or the release as a deferred job, the clear system deletes the part entities
// while the gates are stale, and the lit-gate system switches the "state" of the parts' material
// copies. Each part entity owns its submesh instance and its material copy (the renderer bridge's
// component destructors give them back); `DvGates` owns the four meshes and the base material.
//
// Rules for callers: dv_gates_init once per world on the main lane at game init; the three systems
// are registered and queued by the game frame in the order request, clear, lit gate; the jobs run
// on the main lane when a flush applies its deferred calls.
#pragma once
#include "lib/reflect.h"

struct EcsWorld;
struct EcsIter;
struct RendererState;
struct PgMesh;

enum { DV_GATES_MAX = 16, DV_GATE_PARTS = 3 };

enum DvGatesState { DV_GATES_NONE = 0, DV_GATES_BUILT = 1, DV_GATES_STALE = 2 };

// The gate material: its path and type.
extern const char* const dv_gates_material_path;

struct DvGates {
    u32 state;        // DvGatesState
    u32 job_pending;  // a build or release job is queued and has not yet run
    u32 build;        // the build number of the DvTrack the gates were made for
    u64 material_asset;  // AssetHandle of the gate material
    u64 material;        // RendererMaterialHandle made from it (the default material when it failed)
    u64 post_mesh, start_post_mesh, beam_mesh, start_beam_mesh;  // RendererSubmeshHandles
    u64 part_materials[DV_GATES_MAX][DV_GATE_PARTS];  // per gate and part: the copy it draws with
    u32 count;  // gates built, 0 to 16
    i32 lit;    // the lit gate; -1 none; -2 not decided yet (after a build or release)
};

// One per gate part entity.
struct DvGate {
    u32 index;  // the gate: the checkpoint index, 0 to 15
    u32 part;   // 0 left post, 1 right post, 2 beam
};
static_assert(sizeof(DvGate) == 8, "DvGate is two words");
REFLECT_DECLARE(DvGate);

// Finds or creates "DvGates", zeroes it, requests the gate material and sets `lit` to -2.
DvGates* dv_gates_init(EcsWorld* w);

// Mode 1: DvGates read-write, DvWorldLoad read. Marks the gates stale when the world build moved on,
// else queues the release of stale gates or the build of missing ones.
void dv_gates_request_system(EcsIter* it);
// Mode 0: DvGate read, DvGates read. Deletes every gate part entity while the gates are stale.
void dv_gates_clear_system(EcsIter* it);
// Mode 1: DvPlayer, DvFlow read; DvGates, RendererState read-write. Lights the player's next gate.
void dv_gates_system(EcsIter* it);

// The deferred jobs (main lane). The build returns with nothing done, to be queued again next
// frame, until the track has samples, the heightfield is ready and the material has settled.
void dv_gates_build(EcsWorld* w);
void dv_gates_release(EcsWorld* w);

// Uploads one gate mesh and returns its first submesh. A mesh the upload split logs an ERROR and
// its other submeshes are released: only the first is drawn.
u64 dv_gates_upload_mesh(RendererState* r, PgMesh* mesh);
