// Views: the flat per-view record (camera basis, tangent extents, plain and jittered matrices, a
// camera-relative inverse and the previous frame's matrix for reprojection) built from a camera
// or a reflection-probe face, the frustum corners that shadow cascade fitting uses, and the scene
// and lighting uniform blocks of immediate view draws.
//
// Rules for callers:
// - A RendererView is a value built anew each time; previous-frame fields are carried only through
//   a RendererViewHistory that the view's owner keeps across frames.
// - The view builders are pure over their arguments. renderer_view_uniforms and
//   renderer_lighting_block run on the main thread inside renderer_draw_frame.
// - renderer_view_setup reads a camera whose matrices are current (camera_update).
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/renderer.h"

struct RendererView {
    i32 origin[3];  // integer world origin (0 for camera views)
    v3 position;
    v3 right, up, forward;  // the rotation applied to +x, +y and -z
    f32 tan_extents[4];     // left, right, bottom, top after lens shift
    mat4 view;
    mat4 jittered_proj;
    mat4 jittered_view_proj;
    mat4 proj;
    mat4 view_proj;
    mat4 inv_view_proj_rotation;  // inverse of proj x (view without translation)
    mat4 prev_view_proj;          // moved to the current origin
    v3 prev_position;             // moved to the current origin
    f32 near_plane, far_plane;
    u32 width, height;  // render size in pixels, 0 when the caller has none
    u32 history_reset;  // 1 when the previous-frame fields copy the current ones
};

struct RendererViewHistory {
    u32 valid;
    i32 origin[3];
    mat4 view_proj;
    v3 position;
};

// One reflection-probe capture face.
struct RendererProbeView {
    i32 origin[3];
    v3 position;
    mat4 view;
    mat4 proj;
    f32 jitter_x, jitter_y;  // clip-space offsets
    f32 near_plane, far_plane;
    u32 width, height;
    u32 reset;
};

// Directional lights, ambient and exposure of one immediate draw (colours in sRGB).
struct RendererInstanceLight {
    v3 direction;
    v3 color;
    f32 intensity;
};
struct RendererInstanceLights {
    RendererInstanceLight lights[4];
    u32 count;  // more than 4: the first 4
    v3 ambient_color;
    f32 ambient_intensity;
    f32 ev100;
};

// An immediate draw of submesh instances into an open view pass.
struct RendererDrawInstancesDesc {
    const RendererView* view;
    const u64* instances;  // submesh instance handles
    u32 count;
    u32 mode;  // 0 own material passes, 1 depth-only, 2 override pipeline
    GpuPipeline override_pipeline;
    u32 no_shadows;
    u32 no_ambient;
    u8 layer_mask;  // 0: layer 1
    const RendererInstanceLights* lights;
    const f32* planes;  // plane_count x (a, b, c, d)
    u32 plane_count;
};

// A frame uniform upload: where it lies, how big, and the GPU frame that made it.
typedef RendererUniformBinding RendererBlockBinding;

RendererView* renderer_view_setup(RendererView* out, const Camera* camera, const mat4* jittered_proj, u32 width, u32 height, u32 reset,
                                  RendererViewHistory* history);
RendererView* renderer_view_setup_probe(RendererView* out, const RendererProbeView* probe, RendererViewHistory* history);
// The previous-frame fields of a view from its history (or from itself), then the history update.
void renderer_view_history_apply(RendererView* view, u32 reset, RendererViewHistory* history);
// Eight points: the corners at distance a (right-top, left-top, left-bottom, right-bottom), then
// the same at distance b.
void renderer_view_frustum_corners(const RendererView* view, f32 a, f32 b, v3 out[8]);

// The scene and lighting blocks of an immediate draw: 1 when the request's view is the renderer's
// main view (its jittered and plain view-projections equal the main view's byte for byte).
u32 renderer_view_uniforms(RendererState* r, const RendererDrawInstancesDesc* desc, RendererBlockBinding* scene_out,
                           RendererBlockBinding* lighting_out);
// Writes an immediate draw's own lights, ambient and exposure into a copy of the scene block.
void renderer_scene_lights(const RendererInstanceLights* lights, RendererSceneParams* scene);
// The frame's _KxLighting upload: built and uploaded at most once per GPU frame (again when the
// lighting is marked dirty).
RendererBlockBinding* renderer_lighting_block(RendererBlockBinding* out, RendererState* r);
