// The frame driver and its pass sequence. renderer_draw_frame turns one frame of the world into
// GPU work: a main-lane set-up (quality, feature activation, prepare callbacks), the queued mesh
// decoding on all lanes ("r.drain"), instance preparation ("r.prepare") and the recording
// ("r.draw"): a fixed sequence of passes (shadows, depth pre-pass, opaque, scene colour copy,
// transparent, final and overlay) into which the render features plug their work by phase.
// Nothing is submitted or presented here: the engine frame does that after the game frame.
//
// Rules for callers:
// - Every lane of the frame calls renderer_draw_frame, every frame, inside the GPU frame; the
//   lanes meet at all-lane barriers. Only the main lane (lane 0) records; the others wait.
// - in_draw_frame is set while the frame is recorded: "outside draw_frame" calls stop the program
//   then.
// - An OVERLAY callback that suspends the overlay pass (to record passes of its own) resumes it
//   before it returns.
// - The profile hooks are set by the engine host; without them no scopes are opened.
#pragma once
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/renderer_final.h"
#include "engine/rendering/renderer_grading.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_targets.h"
#include "engine/rendering/renderer_view.h"

// What the caller hands to renderer_draw_frame, read once per frame.
struct RendererDrawDesc {
    Camera* view;         // may be null
    f32 clear_color[3];   // sRGB
    f32 clear_alpha;
    f32 time;
    u32 keep_contents;    // non-zero: keep the HDR and G-buffer contents; the clear colour is (0, 0, 0, 0)
};

// What every prepare callback receives.
struct RendererPrepareInfo {
    const Camera* camera;
    u32 display_width, display_height;  // window units, before the pixel scale
    f32 time;
};

// Profile scopes of the engine host: CPU scopes around the driver's steps, GPU scopes around the
// passes and the GPU profiling level (0 off, 1 passes, 2 per-material zones).
struct RendererProfileHooks {
    void (*cpu_scope_begin)(const char* name);
    void (*cpu_scope_end)(void);
    void (*gpu_scope_begin)(const char* name);
    void (*gpu_scope_end)(void);
    u32 (*gpu_level)(void);
};
// Names are kept by pointer and must outlive the run. Null forgets the hooks.
void renderer_set_profile_hooks(const RendererProfileHooks* hooks);
// The GPU profiling level the hooks report (0 without hooks).
u32 renderer_gpu_profile_level(void);

struct RendererZoneName {
    u32 pass_index;
    i32 first_index;  // -1: the record's "rest" zone
    const char* name;
};

// The per-frame state of the frame sequence, the settings, the final pass inputs, the grading
// look-up texture, the main view and the transient targets; made by renderer_init.
struct RendererFrameState {
    // Settings (renderer_settings.h).
    PostProcessingParams post_settings;
    f32 final_sharpen;
    u32 final_sharpen_mode;
    u64 debug_view;  // GpuTexture bits; cleared at each frame's set-up
    RendererJitterFn jitter_fn;
    void* jitter_user;
    RendererMainLightFn main_light_fn;
    void* main_light_user;
    RendererShadowProviderDesc shadow_provider;
    b32 shadow_sizing_fixed;  // the first accepted provider sized the caster buffers
    RendererStats stats;

    // The frame.
    Camera camera;         // copy of the draw description's camera
    b32 has_camera;
    u32 camera_override;   // non-zero: frames draw with override_camera
    Camera override_camera;
    f32 time;              // the frame's time as instance preparation stores it
    f32 jitter[2];
    b32 setup_done;
    b32 depth_resolved;
    b32 shadows_run;
    b32 overlay_active;
    b32 overlay_suspended;
    b32 opaque_zoning;
    b32 overlay_zoning;
    b32 draw_report_done;
    u32 transparent_off;   // the "transparent" switch of rperf
    u32 transparent_draws; // this frame's transparent draw count (instance preparation)
    RendererShadowViewSet shadow_views;
    RendererShaderRecord caster_record;  // the default caster pipeline's roles (caster_record_pipeline)
    u64 caster_record_pipeline;
    // Opaque-pass zone names, formatted once and kept: "b.%#%" by shader pipeline record index
    // (const char*, null until made) and the material zone names by (pass index, first index or -1)
    // (RendererZoneName).
    DynArray pipeline_zones;
    DynArray material_zones;
    RendererShaderRecord prepass_record;  // the depth pre-pass pipeline's roles
    u64 prepass_record_pipeline;
    // The static-layer restore of the last frame: the pair of targets and the rectangles it used.
    u64 restore_dynamic, restore_static;
    f32 restore_rects[4][4];

    // Final pass: the material it uses, the one drawn last (standard_final_fx when the effects ask
    // for it) and its inputs.
    RendererMaterialHandle final_material;
    RendererMaterialHandle final_drawn;
    u64 final_input;       // GpuTexture bits
    u64 final_depth;
    u64 final_velocity;
    u32 final_raw_display;
    RendererFinalParams final_params;  // the block of the last final draw

    // Grading.
    RendererGradeLut grade;

    // Views.
    RendererView main_view;
    RendererViewHistory main_history;
    u8 lighting_staging[1328];
    RendererUniformBinding lighting_binding;
    b32 lighting_uploaded;
    u32 view_pass_samples;  // sample count of the open view pass (0 read as 1)
    DynArray warned_external;  // u32 name hashes of external storage slots nobody supplies

    // Transient targets and the frame's scene colour copy.
    DynArray transient;  // RendererTransientTarget
    u64 scene_color_copy_target;
};

// Called by renderer_init first of all (so that every later step and the features it adds may use
// the setters): the frame state with the settings' defaults.
void renderer_frame_init(RendererState* r);

void renderer_draw_frame(RendererState* r, const RendererDrawDesc* desc);
// A frame in which nothing is drawn (the caller has no view): main lane, inside the GPU frame, in
// place of renderer_draw_frame. Gives back the geometry ranges and textures released three or more
// frames ago, as a drawn frame does, so that a run without a view does not run out of them.
void renderer_frame_without_view(RendererState* r);
void renderer_record_frame(RendererState* r, const RendererDrawDesc* desc);

// Lets an OVERLAY callback record passes of its own: 0 unless the overlay is running and not yet
// suspended; else ends the pass, writes the output target (when `out` is given) and returns 1.
u32 renderer_overlay_suspend(RendererState* r, u64* out_target);
void renderer_overlay_resume(RendererState* r);  // without a suspension: fatal

// A zone of the opaque pass: while the opaque pass is split into zones and `name` is not
// null, ends the HDR pass and the current GPU profile scope, begins a scope named `name` and
// reopens the HDR pass keeping colour and depth; returns 1. Otherwise 0 and nothing changes.
i32 renderer_pass_zone(RendererState* r, const char* name);
// A zone of the final and overlay pass: while overlay zoning is on (GPU profiling level 2, inside
// the OVERLAY phase), ends the output pass and the current GPU profile scope, begins a scope named
// `name` and reopens the output pass keeping colour and depth; returns 1. Otherwise 0 and nothing
// changes.
i32 renderer_overlay_zone(RendererState* r, const char* name);
// A GPU profile scope of a feature's work between passes (no other scope is open then).
void renderer_feature_scope_begin(const char* name);
void renderer_feature_scope_end(void);
// "f.<name>" of a feature, formatted on first use and kept.
struct RendererFeatureSlot;
const char* renderer_feature_zone_name(RendererState* r, RendererFeatureSlot* slot);
// The GPU profile zone of an opaque draw record at profiling level 2: "m.%#%.rest" (material
// name after its last "/", pass index) below 30000 triangles, else "m.%#%.%" with the first index.
// Cached; never null.
struct RendererDrawBucket;
const char* renderer_material_zone_name(RendererState* r, const RendererDrawBucket* record);

// The dynamic shadow target's depth texture when shadows are enabled and it exists, else 0.
u64 renderer_shadow_map_texture(RendererState* r);
const RendererShadowViewSet* renderer_shadow_views(RendererState* r);

// The frame's projection jitter (0, 0 without a jitter source).
void renderer_get_jitter(RendererState* r, f32* x, f32* y);
