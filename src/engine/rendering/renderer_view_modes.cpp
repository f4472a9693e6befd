/*
 * Debug view modes: name lookup and validation, setting the renderer's mode, and two record
 * callbacks that share one RendererViewModeState. Setting a mode from normals on requests the
 * override pipeline and, once, the composite pipeline. Each frame the record callback draws the
 * visible submesh instances from the main view with the override pipeline into a transient target
 * and stores it in the state. The composite callback draws only when a target was stored earlier
 * in the same frame: it draws one triangle sampling that target and clears the stored handle.
 * Modes up to unlit draw nothing here.
 */
#include "engine/rendering/renderer_view_modes.h"

#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_immediate.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_size.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static const char* const k_mode_names[RENDERER_VIEW_MODE_COUNT] = {"lit", "unlit", "normals", "lod", "overdraw", "wireframe"};

u32 renderer_view_mode_from_name(const char* name) {
    // A null or unknown name returns RENDERER_VIEW_MODE_COUNT, which renderer_view_mode_valid
    // rejects; a match returns its index in k_mode_names.
    if (!name) return RENDERER_VIEW_MODE_COUNT;
    for (u32 i = 0; i < RENDERER_VIEW_MODE_COUNT; ++i)
        if (strcmp(name, k_mode_names[i]) == 0) return i;
    return RENDERER_VIEW_MODE_COUNT;
}

const char* renderer_view_mode_name(u32 mode) { return mode < RENDERER_VIEW_MODE_COUNT ? k_mode_names[mode] : ""; }

b32 renderer_view_mode_valid(u32 mode) { return mode < RENDERER_VIEW_MODE_COUNT; }

// Only modes from unlit to lod need the shader variants enabled at init; the other valid modes are
// supported regardless.
static b32 needs_shader_variants(u32 mode) { return mode >= RENDERER_VIEW_UNLIT && mode <= RENDERER_VIEW_LOD; }

b32 renderer_view_mode_supported(const RendererState* r, u32 mode) {
    if (mode >= RENDERER_VIEW_MODE_COUNT) return 0;
    return !needs_shader_variants(mode) || r->view_modes_enabled;
}

RendererViewModeState* renderer_view_modes_create(RendererState* r) {
    return (RendererViewModeState*)allocator_alloc(&r->allocator, sizeof(RendererViewModeState), 16, 1);
}

static RendererViewModeState* state_of(RendererState* r) {
    return (RendererViewModeState*)renderer_feature_user_data(r, r->feature_view_modes);
}

// "view_mode_composite" completed like an overlay pipeline.
static GpuPipeline make_composite(RendererState* r) {
    const char* name = "view_mode_composite";
    ShaderPipelineStateBlob state = {};
    GpuPipelineDesc d;
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find(name, EMBEDDED_VARIANT_FORWARD), name, &state, &d);
    // Completes the description as for the overlay phase, then overrides culling so the phase's
    // cull setting does not apply.
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_OVERLAY, &d);
    d.cull_mode = GPU_CULL_NONE;
    return gpu_make_pipeline(&d);
}

// The scene block carries the mode from the next preparation on (modes 1 to 3 only).
static void store_mode(RendererState* r, u32 mode) { r->view_mode = mode; }

u32 renderer_set_view_mode(RendererState* r, u32 mode) {
    if (mode >= RENDERER_VIEW_MODE_COUNT) {
        LOG_ERROR("rendering", "renderer: view mode '%' is not supported on this platform", fa_cstr(renderer_view_mode_name(mode)));
        return 0;
    }
    if (needs_shader_variants(mode) && !r->view_modes_enabled) {
        LOG_ERROR("rendering", "renderer: view mode '%' needs RendererInitDesc.view_modes", fa_cstr(renderer_view_mode_name(mode)));
        return 0;
    }
    // From normals on, the override pipeline is requested now; the record callback asks for it
    // again each frame and skips frames until it reports READY. The composite is made once, while
    // its gen is 0, and not at all when the feature has no state.
    if (mode >= RENDERER_VIEW_NORMALS) {
        renderer_make_override_pipeline(r, mode);
        RendererViewModeState* s = state_of(r);
        if (s && s->composite.gen == 0) s->composite = make_composite(r);
    }
    store_mode(r, mode);
    return 1;
}

// The live submesh instances marked visible, in the order preparation walks them.
static u32 collect_visible(RendererState* r, u64* out) {
    const HandleArray<RendererSubmeshInstance>* pool = &r->instances->submesh_instances;
    u32 n = 0;
    for (u32 i = 0; i < pool->count; ++i) {
        if (!(pool->records[i].flags & SUBMESH_INSTANCE_VISIBLE)) continue;
        u32 slot = pool->dense_to_slot[i];
        // Handle layout: generation in the high 32 bits, slot in the low 32; out needs room for
        // pool->count entries.
        out[n++] = ((u64)pool->slots[slot].generation << 32) | slot;
    }
    return n;
}

void renderer_view_modes_record(RendererState* r, const RendererRecordContext* c, void* user) {
    RendererViewModeState* s = (RendererViewModeState*)user;
    // Cleared first so that every early return leaves the composite nothing to draw this frame.
    s->target = 0;
    u32 mode = r->view_mode;
    if (mode <= RENDERER_VIEW_UNLIT || mode >= RENDERER_VIEW_MODE_COUNT) return;
    GpuPipeline pipeline = renderer_make_override_pipeline(r, mode);
    if (gpu_pipeline_state(pipeline) != GPU_PIPELINE_READY) return;
    if (!r->prepare || r->prepare->counts.submesh_instances == 0) return;
    RendererTransientTargetDesc td = {};
    // Normals and lod use the renderer's render size, the other modes use the record context's
    // size; overdraw gets R16F, the rest RGBA8.
    if (mode == RENDERER_VIEW_NORMALS || mode == RENDERER_VIEW_LOD) {
        renderer_get_render_size(r, &td.width, &td.height);
    } else {
        td.width = c->width;
        td.height = c->height;
    }
    td.format = mode == RENDERER_VIEW_OVERDRAW ? GPU_TEXTURE_FORMAT_R16F : GPU_TEXTURE_FORMAT_RGBA8;
    td.sample_count = 1;
    td.label = "view_mode";
    u64 target = renderer_transient_target(r, &td);
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    u32 live = r->instances->submesh_instances.count;
    // At least one entry is allocated so an empty pool still yields a valid pointer.
    u64* handles = (u64*)arena_alloc(arena, (u64)(live ? live : 1) * sizeof(u64), 8, 0);
    u32 count = collect_visible(r, handles);
    GpuPassDesc pass = {};
    pass.render_target = target;
    // Only wireframe sets a clear colour; other modes keep the zeroed one.
    if (mode == RENDERER_VIEW_WIREFRAME) {
        const f32 clear[4] = {0.075f, 0.08f, 0.09f, 1.0f};
        memcpy(pass.clear_color, clear, sizeof clear);
    }
    RendererViewPassTarget vt = {};
    vt.color_count = 1;
    vt.color_formats[0] = td.format;
    vt.sample_count = 1;
    vt.has_depth = 1;
    renderer_begin_view_pass(r, &pass, &vt);
    RendererDrawInstancesDesc d = {};
    d.view = &r->frame->main_view;
    d.instances = handles;
    d.count = count;
    d.mode = RENDERER_DRAW_OVERRIDE;
    d.override_pipeline = pipeline;
    renderer_draw_instances(r, &d);
    renderer_end_view_pass(r);
    // The scratch scope ends only after the pass closes, because renderer_draw_instances reads the
    // handles.
    temp_end(&scope);
    s->target = target;
}

void renderer_view_modes_composite(RendererState* r, const RendererRecordContext*, void* user) {
    RendererViewModeState* s = (RendererViewModeState*)user;
    u64 target = s->target;
    s->target = 0;  // the view-mode target belongs to this frame only
    if (!target || gpu_pipeline_state(s->composite) != GPU_PIPELINE_READY) return;
    u32 mode = r->view_mode;
    // params[0] selects the composite path: 1 for overdraw, 0 for wireframe and 2 for any other
    // mode.
    const u32 params[4] = {mode == RENDERER_VIEW_OVERDRAW ? 1u : mode == RENDERER_VIEW_WIREFRAME ? 0u : 2u, 0, 0, 0};
    gpu_apply_pipeline(s->composite);
    gpu_apply_uniform_data(0, params, sizeof params);
    GpuBindings b = {};
    b.texture_count = 1;
    b.textures[0] = gpu_get_render_target_texture(target, 0);
    gpu_apply_bindings(&b);
    // Three vertices, one instance and no vertex buffer bound: a single triangle.
    gpu_draw(3, 1);
}
