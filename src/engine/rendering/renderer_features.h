// The render-feature registry: plug-ins that register a descriptor of callbacks with the renderer
// and are called at fixed points of the frame (the phases). The registry owns the features' slots,
// hands out generational handles, keeps one sorted list of features per phase, decides every
// frame which features may run, runs a phase's features, and carries the named outputs (textures
// and buffers) by which features feed materials and each other.
//
// Rules for callers:
// - Everything here runs on the main lane; nothing locks.
// - Adding, removing and requiring pipelines are refused (fatally) while a frame is recorded.
// - A handle is generation << 16 | (slot index + 1); 0 is no feature. A removed feature's handle
//   never resolves again, also when its slot is reused.
// - The registry copies the descriptor's name and output names; the descriptor may be discarded
//   after renderer_add_feature. Required-pipeline arrays are kept by pointer and must live as long
//   as the feature.
#pragma once
#include "engine/rendering/renderer.h"

struct GpuPipeline;

enum RendererPhase : u32 {
    RENDERER_PHASE_SHADOW = 0,
    RENDERER_PHASE_HDR_OPAQUE = 1,
    RENDERER_PHASE_BEFORE_TRANSPARENT = 2,
    RENDERER_PHASE_HDR_TRANSPARENT = 3,
    RENDERER_PHASE_AFTER_RESOLVE = 4,
    RENDERER_PHASE_OVERLAY = 5,
    RENDERER_PHASE_DEPTH_PREPASS = 6,
    RENDERER_PHASE_AFTER_SHADOWS = 7,
    RENDERER_PHASE_AFTER_DEPTH_PREPASS = 8,
    RENDERER_PHASE_BEFORE_RESOLVE = 9,
    RENDERER_PHASE_BEFORE_SHADOWS = 10,
    RENDERER_PHASE_HDR_BACKGROUND = 11,
    RENDERER_PHASE_COUNT = 12,
};

enum : u32 {
    RENDERER_PHASES_BETWEEN_PASSES = 0x794,  // phases 2, 4, 7, 8, 9, 10
    RENDERER_PHASES_IN_PASS = 0x86b,         // phases 0, 1, 3, 5, 6, 11
    RENDERER_FEATURE_READS_DEPTH = 1,
    RENDERER_FEATURE_READS_NORMALS = 2,
    RENDERER_FEATURE_READS_SCENE_COLOR = 8,
    RENDERER_FEATURE_NAME_MAX = 31,
    RENDERER_FEATURE_MAX_OUTPUTS = 16,
    RENDERER_FEATURE_MAX_BUFFERS = 8,
    RENDERER_FEATURE_MAX_PIPELINES = 16,
    RENDERER_FEATURE_MAX_SLOTS = 65535,
    RENDERER_LIGHTING_SLOTS_VALID = 0xfe,  // bits 1 to 7
};

// What a phase's record callbacks receive. The frame sequence fills it; the registry sets the phase
// and frame number of its copy, and the post input in AFTER_RESOLVE.
// Fields a phase does not list are zero.
struct RendererRecordContext {
    u32 phase;         // RendererPhase
    u32 frame;         // low 32 bits of the renderer's frame counter
    u32 static_pass;   // SHADOW: 1 in the static-layer calls, 0 in the dynamic caster pass
    u32 pad_;
    u64 post_input;    // AFTER_RESOLVE: the colour the feature reads (GpuTexture bits)
    const struct Camera* view;  // the frame's camera, may be null
    f32 view_proj[16];          // the main view's (AFTER_RESOLVE, OVERLAY: the camera's, or the default)
    u32 width, height;          // the size the phase works at
    f32 time;
    u32 gbuffer;                // DEPTH_PREPASS: the pre-pass writes the G-buffer
    u64 post_aux[5];            // AFTER_RESOLVE: HDR target attachments (GpuTexture bits), see the frame sequence
    u64 scene_depth;            // GpuTexture bits
    u64 scene_color;            // BEFORE_RESOLVE: HDR colour attachment 0
    u64 shadow_map;             // AFTER_SHADOWS: the dynamic shadow target's depth
    u64 prepass_normals;        // AFTER_DEPTH_PREPASS with the G-buffer
    u32 cascade_count;
    i32 cascade;                // SHADOW: the view drawn, -1 for all at once
    f32 cascade_view_proj[4][16];
    f32 light_dir[3];
    u32 cascade_mask;           // SHADOW: bit per view drawn
    f32 cascade_rects[4][4];
    f32 cascade_data[4][24];    // BEFORE_SHADOWS: the provider's per-view records
};

struct RendererPrepareInfo;

// The render size and the size at which AFTER_RESOLVE work runs (the output size with TAAU).
struct RendererResizeInfo {
    u32 render_width, render_height;
    u32 post_width, post_height;
};

typedef void (*RendererFeatureRecordFn)(RendererState* r, const RendererRecordContext* context, void* user);
typedef b32 (*RendererFeatureWantFn)(void* user);
typedef void (*RendererFeaturePrepareFn)(RendererState* r, const RendererPrepareInfo* info, void* user);
typedef void (*RendererFeatureResizeFn)(RendererState* r, const RendererResizeInfo* info, void* user);
typedef void (*RendererFeatureHistoryResetFn)(RendererState* r, u32 reason, void* user);  // 0 camera cut, 1 resize
typedef void (*RendererFeatureDestroyFn)(RendererState* r, void* user);
typedef void (*RendererFeatureQualityFn)(RendererState* r, u32 level, void* user);
typedef b32 (*RendererFeatureReadyFn)(void* user);

struct RendererFeatureOutputDesc {
    const char* name;      // 1 to 31 characters; null ends the list
    u32 texture_kind;      // the texture_kind of the material texture properties it feeds
    u32 default_texture;   // default-texture index used while nothing is published
};

struct RendererFeatureDesc {
    const char* name;  // unique, 1 to 31 characters
    void* user;
    RendererFeatureRecordFn record[RENDERER_PHASE_COUNT];
    RendererFeatureWantFn want[RENDERER_PHASE_COUNT];  // only HDR_TRANSPARENT's is consulted
    u32 flags;                                         // RENDERER_FEATURE_READS_*
    u32 reserved;
    RendererFeaturePrepareFn prepare;
    RendererFeatureResizeFn resize;
    RendererFeatureHistoryResetFn history_reset;
    RendererFeatureDestroyFn destroy;
    RendererFeatureQualityFn quality;
    RendererFeatureReadyFn ready;  // null: always ready
    i32 static_shadow;
    RendererFeatureOutputDesc outputs[RENDERER_FEATURE_MAX_OUTPUTS];
    u32 lighting_slots;  // bits 1 to 7
    i32 order;           // lower runs first in every phase
    u8 layer_mask;       // 0: every layer
};

struct RendererFeatureOutput {
    char name[32];
    u32 name_hash;
    u32 texture_kind;
    u32 default_texture;
    u64 published;  // GpuTexture bits, 0: none
    u64 bound;      // the texture currently bound to materials
};

struct RendererFeatureBuffer {
    u32 name_hash;
    u64 buffer;  // GpuBuffer
};

struct RendererFeatureSlot {
    char name[32];
    void* user;
    RendererFeatureRecordFn record[RENDERER_PHASE_COUNT];
    RendererFeatureWantFn want[RENDERER_PHASE_COUNT];
    RendererFeaturePrepareFn prepare;
    RendererFeatureResizeFn resize;
    RendererFeatureHistoryResetFn history_reset;
    RendererFeatureDestroyFn destroy;
    RendererFeatureQualityFn quality;
    b32 quality_pending;
    RendererFeatureReadyFn ready;
    u32 flags;
    i32 order;
    u8 layer_mask;
    u32 serial;  // registration order; breaks ties of order
    u16 generation;
    b32 in_use;
    const GpuPipeline* pipelines;
    u32 pipeline_count;
    const u64* compute_pipelines;  // GpuComputePipeline
    u32 compute_pipeline_count;
    b32 disabled;  // a required pipeline failed; lasts until renderer_feature_require
    b32 active;    // may run this frame
    b32 warned;
    i32 static_shadow;
    RendererFeatureOutput outputs[RENDERER_FEATURE_MAX_OUTPUTS];
    u32 output_count;
    RendererFeatureBuffer buffers[RENDERER_FEATURE_MAX_BUFFERS];
    u32 buffer_count;
    u32 lighting_slots;
    const char* zone_record;   // "f.<name>", formatted on first use
    const char* zone_prepare;  // "p.<name>"
};

RendererFeatureHandle renderer_add_feature(RendererState* r, const RendererFeatureDesc* desc);
void renderer_remove_feature(RendererState* r, RendererFeatureHandle handle);
// Shutdown: removes every live feature in slot order, each through its destroy callback.
void renderer_remove_all_features(RendererState* r);
RendererFeatureHandle renderer_find_feature(RendererState* r, const char* name);
void* renderer_feature_user_data(RendererState* r, RendererFeatureHandle handle);
void renderer_feature_publish(RendererState* r, RendererFeatureHandle handle, const char* output, u64 texture);
void renderer_feature_publish_buffer(RendererState* r, RendererFeatureHandle handle, const char* name, u64 buffer);
void renderer_feature_require(RendererState* r, RendererFeatureHandle handle, const GpuPipeline* pipelines, u32 pipeline_count,
                              const u64* compute_pipelines, u32 compute_pipeline_count);

// The live slot a handle names, or null. The pointer lasts until the next registration.
RendererFeatureSlot* renderer_feature_slot(RendererState* r, RendererFeatureHandle handle);
RendererFeatureSlot* renderer_feature_slot_at(RendererState* r, u32 index);
RendererFeatureHandle renderer_feature_handle_at(RendererState* r, u32 index);  // 0 for a free slot
// Whether the slot's feature may run this frame; -1 (the renderer) counts as active.
b32 renderer_feature_index_active(RendererState* r, i32 index);

// Frame steps (the frame sequence, main lane).
void renderer_update_features(RendererState* r);
void renderer_call_pending_quality(RendererState* r);
void renderer_refresh_feature_outputs(RendererState* r);
void renderer_run_phase(RendererState* r, u32 phase, const RendererRecordContext* context);
// The first published buffer of that name hash among the live features, in slot order; else the
// neutral storage block for the renderer's neutral storage names; else 0.
u64 renderer_find_published_buffer(RendererState* r, u32 name_hash);
