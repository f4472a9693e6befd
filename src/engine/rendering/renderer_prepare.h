// Per-frame instance preparation: turns the renderer's instance records into the frame's draw
// lists. The culling job runs on every lane and task worker at once, each participant walking its
// share of the model and submesh instances into its own slot scratch record; the main lane then
// merges the scratch records in slot order into the global draw and caster tables, lays out the
// instance index buffer (the visible draws bucket by bucket, then the sorted transparent draws),
// fills the shadow index buffer and counts what the frame holds.
//
// Results never depend on how the work was split: every list is merged in slot order and each
// participant's share is a contiguous range of dense records in order.
//
// Rules for callers:
// - renderer_prepare_create runs once the renderer's tables and buffers exist; the state lives
//   until renderer_prepare_destroy.
// - renderer_cull_job runs through lane_scope_run on every participant; renderer_prepare_merge
//   runs on the main lane alone afterwards. Nothing is locked.
#pragma once
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_cull.h"
#include "engine/rendering/renderer_settings.h"

struct Camera;
struct RendererDrawDesc;
struct RendererLimits;
struct RendererState;

// A transparent draw as culling gathers it; `key` is the sort key of renderer_transparent_key with
// the gather index in its low 16 bits once merged.
struct RendererTransparentDraw {
    u64 key;
    u32 instance;  // the submesh instance's slot index
    u32 pipeline_index;
    u32 first_index;
    u32 index_count;
    RendererMaterialHandle material;
    u64 ext_binding_id;
};

// What a frame's preparation counted: the renderer_stats record.
typedef RendererStats RendererPrepareCounts;

struct RendererPrepareState {
    RendererSlotScratch* slots;
    u32 slot_count;
    u32 participants;  // slots whose lists the latest culling filled (the merge reads those)
    RendererFrustumSet main_set;
    RendererFrustumSet shadow_set;
    RendererShadowViewSet views;  // published for the frame (zeros without shadow views)
    b32 have_views;
    DynArray transparent;     // RendererTransparentDraw, the frame's sorted-draw source
    u64* keys;                // 65536 each
    u64* scratch_keys;
    u16* order;
    u32 transparent_base;
    u32 transparent_count;
    f32 shadow_rects[4][4];
    u32 invalidated_views;
    b32 reserve_short;  // the last frame's draws were dropped for a short instance index reserve
    RendererPrepareCounts counts;
    u64 t0, t2;  // when the frame's preparation began and when its merge began
    // The unjittered view-projection and projection x view of the last frame, kept for the next
    // frame's history members (valid while the renderer's prev_view_valid is set).
    mat4 prev_view_proj;
    mat4 prev_proj_view;
    Arena* arena;
    Allocator allocator;
    Arena* transparent_arena;
    Allocator transparent_allocator;
};

enum : u32 { RENDERER_TRANSPARENT_KEY_CAPACITY = 65536 };
// A main lane running alone culls a frame of at most this many instances (model and submesh) by
// itself rather than in a wide run with the task workers.
enum : u32 { RENDERER_CULL_ALONE_MAX_INSTANCES = 8192 };

// Reserves of each per-slot list from the renderer's limits, for `slot_count` participants.
void renderer_slot_scratch_init_lists(RendererSlotScratch* s, const RendererLimits* limits, u32 slot_count);

RendererPrepareState* renderer_prepare_create(RendererState* r, u32 slot_count);
void renderer_prepare_destroy(RendererPrepareState* p);

// The culling job's record: what lane_scope_run hands every participant.
struct RendererCullJob {
    RendererState* r;
    RendererPrepareState* p;
    const Camera* camera;
    // Null: the shadow provider fits the views (when it is active and a directional light casts
    // shadows); else these views stand in for the fit.
    const RendererShadowViewSet* views;
    f32 q;                           // 1 / max(display height x pixel scale, 1)
    u64 t1;                          // written by the main lane between the passes
};
// 1 when shadows are enabled and the shadow provider's feature (with a fit callback) is live and
// active this frame.
b32 renderer_shadow_provider_active(RendererState* r);
// Runs on every participant (lane_scope_run): the model-instance pass over its share, the barrier
// (the main lane publishes the shadow views before it), the submesh-instance pass, finalising its
// scratch record.
void renderer_cull_job(void* job);

// Main lane, after the job: steps that merge the scratch records into the frame's tables and index
// buffers. Returns 0 when the instance index reserve was short (no scene draw this frame).
b32 renderer_prepare_merge(RendererState* r, RendererPrepareState* p);
// The whole preparation of a frame for `camera`: every lane calls it in lockstep (the job runs on
// every participant); the merge runs on lane 0, the other lanes return after the job.
// `p` null: the renderer's own state (r->prepare), read by every lane only inside the job.
void renderer_prepare_run(RendererState* r, RendererPrepareState* p, const Camera* camera, const RendererShadowViewSet* views);
// Main lane, after the merge: the frame's jitter (from the jitter source), the main view, and the
// view members of the scene parameter block (matrices with their previous-frame values, lens
// values, principal point, camera, time, palette and blendshape halves, the scene colour copy and
// depth indices). Sets the renderer's history-valid flag.
void renderer_prepare_view_constants(RendererState* r, const Camera* camera, f32 time);
// The frame driver's preparation, on every lane in lockstep: makes the renderer's state on first
// use (for the slot count of the main lane's context), runs the frame's preparation for the
// description's camera and hands the counts to the frame. A description without a camera
// prepares nothing and leaves no scene draw.
void renderer_prepare_instances(RendererState* r, const RendererDrawDesc* d);
