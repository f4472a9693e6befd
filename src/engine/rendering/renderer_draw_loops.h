// The scene draw loops of a frame's recording: the opaque buckets in the order of the opaque draw
// list, the transparent draws in their sorted order and the caster buckets of one kind, each as
// instanced indexed draws of the geometry pool with the material bound by its shader pipeline record.
//
// Rules for callers:
// - The main lane, inside an open pass on the target the loop draws into, after the frame's
//   preparation merged the buckets (renderer_prepare_run).
// - A pipeline and binding are applied only when the record's pipeline or binding key changes; every
//   draw sets a 4-byte push constant (its first instance) before drawing.
#pragma once
#include "lib/memory.h"
#include "lib/vec_math.h"

struct RendererState;

// "_ShadowPassParams": what the caster pipelines read of the frame's shadow views.
struct RendererShadowPassParams {
    mat4 view_proj[4];
    f32 light_dir[3];  // the main directional light's direction (zeros without one)
    u32 view_count;
    u32 view_params[4][4];
};
static_assert(sizeof(RendererShadowPassParams) == 336, "_ShadowPassParams is 336 bytes");
static_assert(offsetof(RendererShadowPassParams, light_dir) == 256 && offsetof(RendererShadowPassParams, view_params) == 272,
              "_ShadowPassParams layout");

// The shadow pass block of the frame's shadow views.
void renderer_shadow_pass_params(const RendererState* r, RendererShadowPassParams* out);

// The depth pre-pass: applies the pre-pass pipeline with the scene block and the frame's
// geometry, instance and transform buffers, then draws every opaque bucket with instances except
// the extra-pass ones and those whose material skips the pre-pass. Returns the draws recorded.
u32 renderer_draw_prepass_buckets(RendererState* r);
// Every opaque draw bucket with instances, in bucket order. `zone` (or null) names the GPU profile
// zone of each record (told whether its shader pipeline record differs from the previous one);
// a non-null name different from the last one opens that zone (renderer_pass_zone) and forces the
// record's pipeline and bindings to be applied again.
struct RendererDrawBucket;
typedef const char* (*RendererOpaqueZoneFn)(void* user, const RendererDrawBucket* record, b32 pipeline_changed);
void renderer_draw_opaque_buckets(RendererState* r, RendererOpaqueZoneFn zone = nullptr, void* user = nullptr);
// The transparent draws in their sorted order, one instance each; `features` (or null) runs once,
// just before the first draw whose key has bit 63 set, or after the last draw when none has it.
void renderer_draw_transparent_list(RendererState* r, void (*features)(void* user), void* user);
// 1 when the shader pipeline record of some transparent draw of the frame reads the scene depth.
b32 renderer_transparent_reads_depth(RendererState* r);
// The caster buckets of one kind (static_pass 1: the static layer, 0: the dynamic casters).
// Returns the number of draws recorded.
u32 renderer_draw_caster_buckets(RendererState* r, u32 static_pass);
// 1 when some caster bucket of the kind has instances.
b32 renderer_caster_buckets_pending(const RendererState* r, u32 static_pass);
