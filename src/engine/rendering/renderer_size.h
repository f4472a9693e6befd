// Render size: the size the scene is drawn at, from the output size, the render scale and the
// hardware upscaler's quality mode and allowed range; resizing the renderer's own targets when it
// changes, telling every feature, and the texture level-of-detail bias that goes with the scale.
//
// Rules for callers:
// - Main thread, outside the recording of passes. A resize asked for while a frame is drawn or
//   while a quality change runs stays pending; the size queries apply it lazily at the next safe
//   call, so features may ask for the size from their add operations and callbacks.
// - Feature callbacks (resize, history reset) run synchronously, in registry order.
#pragma once
#include "engine/rendering/renderer.h"

// Hardware upscaler factors of the qualities 1 to 4 (0 and others: 1).
f32 renderer_upscaler_factor(u32 quality);

void renderer_get_render_size(RendererState* r, u32* width, u32* height);
void renderer_get_post_size(RendererState* r, u32* width, u32* height);
f32 renderer_render_scale(RendererState* r);
void renderer_request_resize(RendererState* r);
void renderer_apply_resize(RendererState* r);
void renderer_compute_render_size(RendererState* r);
void renderer_update_lod_bias(RendererState* r);
void renderer_camera_cut(RendererState* r);
void renderer_reset_feature_history(RendererState* r, u32 reason);  // 0 camera cut, 1 resize
