// The feature "kx_dof": depth of field over the resolved image, tiled so that only the tiles that
// need blurring run the expensive passes. It runs while the post settings' dof_mode is not off and
// replaces the post colour with its output (or shows it as the debug view).
//
// Until every pipeline the frame's passes use is compiled it records nothing and leaves the post
// colour untouched: the dispatches of a pipeline still compiling are dropped, and the output they
// were to write would otherwise reach the screen unwritten.
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/dof/post_dof.h"
#include "engine/rendering/features/post_compute.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/memory.h"

static void dof_record(RendererState* r, const RendererRecordContext* c, void* user) {
    DofFeature* f = (DofFeature*)user;
    if (!c->view) return;
    b32 r32f = c->post_aux[0] != 0;  // the alternative depth
    u64 depth = r32f ? c->post_aux[0] : c->scene_depth;
    if (!depth || !dof_pipelines_ready(f, r32f)) return;
    const PostProcessingParams* s = renderer_post_settings(r);
    u32 rw = 0, rh = 0;
    renderer_get_render_size(r, &rw, &rh);
    DofConstants k = dof_constants(f, s, c->view, rw, rh, renderer_projection_params(r), f->quality);
    dof_record_passes(f, &k, r->post_color, depth, r32f, s->dof_debug_view);
    if (s->dof_debug_view) renderer_set_debug_view(r, f->res.output);
    else renderer_set_post_color(r, f->res.output);
}

static b32 dof_ready(void* user) {
    DofFeature* f = (DofFeature*)user;
    return renderer_post_settings(f->renderer)->dof_mode != DOF_MODE_OFF;
}

static void dof_resize(RendererState*, const RendererResizeInfo* info, void* user) {
    DofFeature* f = (DofFeature*)user;
    u32 w = info->post_width ? info->post_width : 1, h = info->post_height ? info->post_height : 1;
    if (w == f->width && h == f->height) return;
    dof_release_resources(f);
    dof_sizes(f, w, h);
    dof_make_resources(f);
}

static void dof_quality(RendererState*, u32 level, void* user) {
    DofFeature* f = (DofFeature*)user;
    f->quality = level == 0 ? DOF_QUALITY_LOW : level == 1 ? DOF_QUALITY_MEDIUM : DOF_QUALITY_HIGH;
}

static void dof_destroy(RendererState*, void* user) {
    DofFeature* f = (DofFeature*)user;
    dof_release_resources(f);
    dof_release_pipelines(f);
    allocator_free(f->allocator, f);
}

RendererFeatureHandle renderer_dof_add(RendererState* r, Allocator* a) {
    DofFeature* f = (DofFeature*)allocator_alloc(a, sizeof(DofFeature), 16, 1);
    f->allocator = a;
    f->renderer = r;
    f->quality = DOF_QUALITY_MEDIUM;
    u32 w = 0, h = 0;
    renderer_get_post_size(r, &w, &h);
    dof_sizes(f, w, h);
    dof_make_resources(f);
    dof_make_pipelines(f);

    RendererFeatureDesc d = {};
    d.name = "kx_dof";
    d.user = f;
    d.record[RENDERER_PHASE_AFTER_RESOLVE] = dof_record;
    d.flags = RENDERER_FEATURE_READS_DEPTH | RENDERER_FEATURE_READS_SCENE_COLOR;
    d.resize = dof_resize;
    d.destroy = dof_destroy;
    d.quality = dof_quality;
    d.ready = dof_ready;
    d.order = 1000000;
    f->feature = renderer_add_feature(r, &d);
    if (!f->feature) {
        dof_release_resources(f);
        dof_release_pipelines(f);
        allocator_free(a, f);
        return 0;
    }
    return f->feature;
}
