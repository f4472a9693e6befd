/*
 * Splits the opaque pass into profile zones: it ends the open pass and profile scope, opens a
 * scope of the given name and restarts the pass on the HDR target with colour and depth loaded, so
 * the new scope covers the draws that follow.
 */
#include "engine/rendering/renderer_pass_zone.h"

#include "engine/gpu/gpu_pass.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_frame.h"

u32 renderer_gpu_profile_level(void) {
    const RendererProfileHooks* h = renderer_profile_hooks();
    return h->gpu_level ? h->gpu_level() : 0;
}

i32 renderer_pass_zone(RendererState* r, const char* name) {
    if (!name || !r->frame->opaque_zoning) return 0;
    const RendererProfileHooks* h = renderer_profile_hooks();
    gpu_end_pass();
    if (h->gpu_scope_end) h->gpu_scope_end();
    if (h->gpu_scope_begin) h->gpu_scope_begin(name);
    GpuPassDesc p = {};
    p.render_target = r->hdr_target;
    p.load_color = 1;
    p.load_depth = 1;
    gpu_begin_pass(&p);
    return 1;
}
