// Distance fog and height fog (see fog.h).
#include "engine/rendering/features/fog.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view.h"
#include "lib/memory.h"

// Record of the "kx_height_fog" feature. Each froxel run writes volume and history[history_next],
// reads the other history texture, then flips history_next. prev_mapping and prev_inv_view_proj
// keep the previous run's slice mapping and camera rotation for reprojection. volume_valid turns 1
// only after a dispatch has filled the volume.
struct HeightFogState {
    HeightFogParams params;
    u32 size[3];  // columns, rows, slices; zeros without a volume
    u64 volume;   // GpuTexture bits
    u64 history[2];
    u32 history_next;
    b32 history_valid;
    b32 volume_valid;
    HeightFogSliceMapping prev_mapping;
    u32 frame_counter;
    HeightFogSliceMapping mapping;
    f32 prev_inv_view_proj[16];
    GpuComputePipeline pipeline;
    u64 fallback_depth;  // GpuRenderTarget
    RendererFeatureHandle handle;
    Allocator* allocator;
    u32 cell_pixels;
    u32 slices;
    b32 ready;
    u32 render_width, render_height;
};

// Same split as in exposure: low 32 bits, then high 32 bits.
static GpuTexture fog_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }

// The whole struct is zeroed first, so any member not set below starts at 0.
void height_fog_params_default(HeightFogParams* p) {
    memset(p, 0, sizeof *p);
    p->density = 0.0025f;
    p->base_height = 0.0f;
    p->height_falloff = 0.13815494f;
    p->albedo = ColorF32{1.0f, 1.0f, 1.0f, 1.0f};
    p->anisotropy = 0.0f;
    p->start_distance = 0.0f;
    p->max_opacity = 1.0f;
    p->max_distance = 5000.0f;
    p->volume_distance = 64.0f;
    p->slice_uniformity = 0.75f;
}

// Density integrated along a segment whose height is a + b·t for t in [0, L]. Density is params[0]
// below the base height params[1] and decays as exp(-params[2]·(y - base)) above it; the part
// above is integrated in closed form from its lowest point, with m the decay already reached
// there. Example: density 1, base 0, falloff 1, a 0, b 1, L 2 give below 0, above 2, m 1, o 2,
// result 1 - e^-2 ≈ 0.865.
f32 height_fog_optical_depth(const f32 params[3], f32 a, f32 b, f32 L) {
    const f32 rho = params[0], y0 = params[1], k = params[2];
    const f32 low = fminf(a + b * L, a);
    f32 below;
    // below is the length under the base height. It is 0 when even the lowest point is above the
    // base, otherwise (y0 - low)/|b| clamped to [0, L]. A nearly level ray (|b| under 1e-6) whose
    // lowest point is below the base gets all of L.
    if (y0 <= low) below = 0.0f;
    else if (fabsf(b) >= 1e-6f) below = fminf(fmaxf((y0 - low) / fabsf(b), 0.0f), L);
    else below = L;
    const f32 above = L - below;
    const f32 m = expf(-fmaxf(low - y0, 0.0f) * k);
    const f32 o = k * fabsf(b) * above;
    // For small o the ratio (1 - e^-o)/o loses precision to cancellation, so its series 1 - o/2 +
    // o²/6 is used instead; at o = 0 the result is exactly rho·(m·above + below).
    if (o >= 0.001f) return rho * (m * above * (1.0f - expf(-o)) / o + below);
    return rho * (m * above * (1.0f - (0.5f - o / 6.0f) * o) + below);
}

// Logarithmic slices between the near plane and far, with far capped at near + volume_distance.
// The fields fit slice = log2(d - offset)·scale + bias, which is 0 at d = near and 1 at d = far.
// Example: near 0.1, far plane 1000, volume_distance 64, uniformity 0.75 give far 64.1, h 0.5, o =
// log2(33) ≈ 5.04, offset -1.9, scale ≈ 0.198, bias ≈ -0.198.
HeightFogSliceMapping height_fog_slice_mapping(f32 near_plane, f32 far_plane, f32 volume_distance, f32 uniformity) {
    HeightFogSliceMapping m = {};
    const f32 far = fminf(near_plane + volume_distance, far_plane);
    // Uniformity 0 gives h = 2 while uniformity 1 would give 0, so h is floored at 0.001 to keep
    // log2(h) and 1/h finite.
    m.h = fmaxf(2.0f - 2.0f * uniformity, 0.001f);
    m.o = log2f((far - near_plane) * m.h + 1.0f);
    m.offset = near_plane - 1.0f / m.h;
    m.scale = 1.0f / m.o;
    m.bias = log2f(m.h) / m.o;
    m.far = far;
    return m;
}

// Zeroing the block leaves the height-fog members at 0 for plain fog; the colour goes from sRGB to
// linear and the other values pass as given.
void fog_input_from_desc(FogInputBlock* out, const RendererFogDesc* d) {
    memset(out, 0, sizeof *out);
    out->color[0] = renderer_srgb_to_linear(d->color.r);
    out->color[1] = renderer_srgb_to_linear(d->color.g);
    out->color[2] = renderer_srgb_to_linear(d->color.b);
    out->density = d->density;
    out->start = d->start;
    out->end = d->end;
    out->mode = d->mode;
}

// Plain fog lives in a callback-free "kx_fog" feature made on first use. If that feature is absent
// and something else already owns the fog lighting slot, as "kx_height_fog" does, the call does
// nothing. Otherwise each call replaces the uniforms.
void renderer_set_fog(RendererState* r, const RendererFogDesc* desc) {
    if (!desc) return;
    RendererFeatureHandle h = renderer_find_feature(r, "kx_fog");
    if (!h) {
        if (renderer_lighting_slot_owned(r, FOG_LIGHTING_SLOT)) return;
        RendererFeatureDesc d = {};
        d.name = "kx_fog";
        d.lighting_slots = 1u << FOG_LIGHTING_SLOT;
        d.order = -1000000;
        h = renderer_add_feature(r, &d);
        if (!h) return;
    }
    FogInputBlock block;
    fog_input_from_desc(&block, desc);
    renderer_set_uniforms(r, h, "_KxFogInput", &block, sizeof block);
}

// Finds the height-fog record by feature name on every call.
static HeightFogState* height_fog_state(RendererState* r) {
    return (HeightFogState*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_height_fog"));
}

const HeightFogParams* renderer_height_fog_params(RendererState* r) {
    HeightFogState* s = height_fog_state(r);
    return s ? &s->params : nullptr;
}

// The settings are copied whole and the next record reads them; the call does nothing when no
// record is found.
void renderer_set_height_fog(RendererState* r, const HeightFogParams* params) {
    if (!params) return;
    HeightFogState* s = height_fog_state(r);
    if (s) s->params = *params;
}

// Slot order must match height_fog_froxel's bindings: two writable 3D RGBA16F images (volume,
// current history), the previous history as a 3D texture, scene depth and shadow depth as depth
// textures, then linear-clamp, nearest and depth samplers.
static void height_fog_pipeline_desc(GpuComputePipelineDesc* c) {
    builtin_compute_desc(c, "fog_froxel", 8, 8, 1);
    builtin_compute_uniform(c, "_Params", FOG_FROXEL_BLOCK_SIZE);
    builtin_compute_image(c, GPU_TEXTURE_FORMAT_RGBA16F);
    c->storage_textures.items[c->storage_textures.count - 1].is_volume = 1;
    builtin_compute_image(c, GPU_TEXTURE_FORMAT_RGBA16F);
    c->storage_textures.items[c->storage_textures.count - 1].is_volume = 1;
    builtin_compute_texture(c, "history");
    c->texture_bindings.items[c->texture_bindings.count - 1].bind_mode = GPU_TEX_BIND_3D;
    builtin_compute_texture(c, "depth");
    c->texture_bindings.items[c->texture_bindings.count - 1].is_depth = 1;
    builtin_compute_texture(c, "shadow_depth");
    c->texture_bindings.items[c->texture_bindings.count - 1].is_depth = 1;
    builtin_compute_sampler(c, GPU_SAMPLER_LINEAR_CLAMP);
    builtin_compute_sampler(c, GPU_SAMPLER_NEAREST);
    builtin_compute_sampler(c, GPU_SAMPLER_DEPTH);
}

// Frees the volume and both histories and zeroes size, so the next resize sees a mismatch and
// rebuilds; the pipeline and fallback depth target are kept.
static void height_fog_destroy_volume(HeightFogState* s) {
    if (s->volume) gpu_destroy_texture(fog_texture(s->volume));
    for (u32 i = 0; i < 2; ++i)
        if (s->history[i]) gpu_destroy_texture(fog_texture(s->history[i]));
    s->volume = s->history[0] = s->history[1] = 0;
    s->volume_valid = s->history_valid = 0;
    memset(s->size, 0, sizeof s->size);
}

// Cells are cell_pixels squares, rounded up: 1921 x 1080 with 16-pixel cells would give 121 x 68.
// If any dimension is 0 (slices is 0 below quality 2, or the render size is 0), no textures exist;
// a changed grid frees the old textures before building new ones.
static void height_fog_resize(RendererState* r, HeightFogState* s, u32 w, u32 h) {
    s->render_width = w;
    s->render_height = h;
    const u32 size[3] = {(w + s->cell_pixels - 1) / s->cell_pixels, (h + s->cell_pixels - 1) / s->cell_pixels, s->slices};
    const b32 any_zero = size[0] == 0 || size[1] == 0 || size[2] == 0;
    const u32 want[3] = {any_zero ? 0u : size[0], any_zero ? 0u : size[1], any_zero ? 0u : size[2]};
    if (memcmp(want, s->size, sizeof want) != 0) height_fog_destroy_volume(s);
    if (!any_zero && !s->volume) {
        if (!s->pipeline) {
            GpuComputePipelineDesc c;
            height_fog_pipeline_desc(&c);
            s->pipeline = gpu_make_compute_pipeline(&c);
        }
        // The 1 x 1 depth target stands in for scene depth or the shadow map when either is
        // missing; it is made once and survives later rebuilds.
        if (!s->fallback_depth) {
            GpuRenderTargetDesc t = {};
            t.label = "height fog fallback depth";
            t.width = t.height = 1;
            t.depth_only = 1;
            s->fallback_depth = gpu_make_render_target(&t);
        }
        static const char* const labels[3] = {"height_fog: volume", "height_fog: history[0]", "height_fog: history[1]"};
        u64* targets[3] = {&s->volume, &s->history[0], &s->history[1]};
        // All three textures share one size and format, so the froxel pass can swap the history
        // pair freely.
        for (u32 i = 0; i < 3; ++i) {
            GpuStorageTextureDesc t = {};
            t.kind = GPU_TEXTURE_KIND_3D;
            t.format = GPU_TEXTURE_FORMAT_RGBA16F;
            t.width = want[0];
            t.height = want[1];
            t.depth = want[2];
            t.label = labels[i];
            GpuTexture tex = gpu_make_storage_texture(&t);
            gpu_texture_transition(tex, 1);
            *targets[i] = gpu_texture_bits(tex);
        }
        memcpy(s->size, want, sizeof want);
        renderer_feature_require(r, s->handle, nullptr, 0, &s->pipeline, 1);
    }
    // Published on every resize, so the published value follows the current volume and is 0 when
    // there is none.
    renderer_feature_publish(r, s->handle, "kx_fog_volume", s->volume);
}

static void height_fog_resize_fn(RendererState* r, const RendererResizeInfo* info, void* user) {
    height_fog_resize(r, (HeightFogState*)user, info->render_width, info->render_height);
}

static void height_fog_quality_fn(RendererState* r, u32 level, void* user) {
    HeightFogState* s = (HeightFogState*)user;
    s->cell_pixels = FOG_CELL_PIXELS;
    // Quality 3 and up uses 128 slices, quality 2 uses 64, and lower levels 0, which makes
    // height_fog_resize drop the volume and leaves only the non-volume fog inputs.
    s->slices = level >= 3 ? 128u : (level == 2 ? 64u : 0u);
    u32 w = 0, h = 0;
    renderer_get_render_size(r, &w, &h);
    height_fog_resize(r, s, w, h);
}

// Every reason invalidates history and restarts the jitter sequence at its first row.
static void height_fog_history_reset_fn(RendererState*, u32, void* user) {
    HeightFogState* s = (HeightFogState*)user;
    s->history_valid = 0;
    s->frame_counter = 0;
}

// ready is set to 1 at creation and not changed anywhere in this file.
static b32 height_fog_ready_fn(void* user) { return ((HeightFogState*)user)->ready; }

static void height_fog_destroy_fn(RendererState*, void* user) {
    HeightFogState* s = (HeightFogState*)user;
    height_fog_destroy_volume(s);
    if (s->pipeline) gpu_destroy_compute_pipeline(s->pipeline);
    if (s->fallback_depth) gpu_destroy_render_target(s->fallback_depth);
    allocator_free(s->allocator, s);
}

// base_height is made relative to the view origin's y, the same shift the froxel block uses, so
// the two agree. Volume members stay 0 without a volume, and volume_built stays 0 until a froxel
// dispatch has filled it, as on frames while the pipeline compiles.
static void height_fog_input(FogInputBlock* b, const HeightFogState* s, const RendererView* v, b32 with_volume) {
    memset(b, 0, sizeof *b);
    const HeightFogParams* p = &s->params;
    b->color[0] = renderer_srgb_to_linear(p->albedo.r);
    b->color[1] = renderer_srgb_to_linear(p->albedo.g);
    b->color[2] = renderer_srgb_to_linear(p->albedo.b);
    b->density = p->density;
    b->start = p->start_distance;
    b->mode = 4;
    memcpy(b->inv_view_proj_rotation, v->inv_view_proj_rotation.m, 64);
    b->forward[0] = v->forward.x;
    b->forward[1] = v->forward.y;
    b->forward[2] = v->forward.z;
    b->base_height = p->base_height - (f32)v->origin[1];
    b->height_falloff = p->height_falloff;
    b->anisotropy = p->anisotropy;
    b->max_distance = p->max_distance;
    b->max_opacity = p->max_opacity;
    if (with_volume && s->volume) {
        b->volume_built = s->volume_valid ? 1u : 0u;
        b->slice_bias = s->mapping.bias;
        b->slice_scale = s->mapping.scale;
        b->slice_offset = s->mapping.offset;
        b->slice_count = s->size[2];
        b->volume_far = s->mapping.far;
        b->volume_index = gpu_get_texture_3d_srv_index(fog_texture(s->volume));
        b->inv_volume_width = 1.0f / (f32)s->size[0];
        b->inv_volume_height = 1.0f / (f32)s->size[1];
    }
}

// Seven jitter rows, one picked per dispatch by frame_counter % 7.
static const f32 FOG_JITTER[7][3] = {
    {0.0f, 0.0f, 0.5f},
    {-0.3294593f, -0.0882784f, 0.2142857f},
    {0.3294593f, 0.0882784f, 0.7857143f},
    {-0.0882784f, -0.3294593f, 0.3571429f},
    {0.0882784f, 0.3294593f, 0.6428571f},
    {0.2411809f, -0.2411809f, 0.0714286f},
    {-0.2411809f, 0.2411809f, 0.9285714f},
};

static void height_fog_froxel(RendererState* r, const RendererRecordContext* ctx, HeightFogState* s, const RendererView* v) {
    // If the pipeline, the three textures or the fallback depth are not ready, the run is skipped
    // without touching frame_counter, history_next or the valid flags.
    if (gpu_compute_pipeline_state(s->pipeline) != 1) return;
    const u64 textures[3] = {s->volume, s->history[0], s->history[1]};
    for (u64 t : textures)
        if (!gpu_texture_is_ready(fog_texture(t))) return;
    const GpuTexture fallback = gpu_get_render_target_depth_texture(s->fallback_depth);
    const u64 shadow_bits = renderer_shadow_map_texture(r);
    if (!gpu_texture_is_ready(fallback)) return;

    FogFroxelBlock b = {};
    s->mapping = height_fog_slice_mapping(v->near_plane, v->far_plane, s->params.volume_distance, s->params.slice_uniformity);
    // Without valid history the previous mapping and rotation equal the current ones, so the first
    // run reprojects onto itself.
    if (!s->history_valid) s->prev_mapping = s->mapping;
    memcpy(b.inv_view_proj_rotation, v->inv_view_proj_rotation.m, 64);
    memcpy(b.prev_inv_view_proj_rotation, s->history_valid ? s->prev_inv_view_proj : v->inv_view_proj_rotation.m, 64);
    RendererMainLightInput sun;
    renderer_sun_input(&sun, r);
    const f32 albedo[3] = {renderer_srgb_to_linear(s->params.albedo.r), renderer_srgb_to_linear(s->params.albedo.g),
                           renderer_srgb_to_linear(s->params.albedo.b)};
    // The sun vector is normalised and negated, and its colour is multiplied by intensity and
    // linear albedo. With no sun the direction points straight up and the colour stays 0.
    if (sun.valid) {
        v3 d = v3_normalize_or_zero(v3{sun.direction[0], sun.direction[1], sun.direction[2]});
        b.sun_direction[0] = -d.x;
        b.sun_direction[1] = -d.y;
        b.sun_direction[2] = -d.z;
        for (u32 i = 0; i < 3; ++i) b.sun_color[i] = sun.color[i] * sun.intensity * albedo[i];
    } else {
        b.sun_direction[1] = 1.0f;
    }
    const RendererShadowViewSet* views = renderer_shadow_views(r);
    GpuTextureInfo shadow_info = {};
    // Shadow data is filled only when a shadow map, at least one shadow view and the map's size
    // are all available; at most four cascades are used.
    if (shadow_bits && views && views->view_count && gpu_get_texture_desc(fog_texture(shadow_bits), &shadow_info)) {
        u32 n = views->view_count < 4 ? views->view_count : 4;
        b.cascade_count = n;
        for (u32 i = 0; i < n; ++i) {
            const mat4* m = &views->view_proj[i];
            memcpy(b.shadow_view_proj[i], m->m, 64);
            // The texel scale is 2 / (L · viewport width), where L is the length of matrix entries
            // 0, 4 and 8; L 0.01 with a 2048-pixel viewport gives about 0.098, and a zero L or
            // width gives 0.
            f32 L = sqrtf(m->m[0] * m->m[0] + m->m[4] * m->m[4] + m->m[8] * m->m[8]);
            f32 vw = views->viewports[i][2];
            b.shadow_texel_scale[i] = (L > 0.0f && vw > 0.0f) ? 2.0f / (L * vw) : 0.0f;
            // Viewports go from pixels to fractions of the shadow texture, e.g. x 1024 in a
            // 4096-wide map becomes 0.25.
            b.shadow_rect[i][0] = views->viewports[i][0] / (f32)shadow_info.width;
            b.shadow_rect[i][1] = views->viewports[i][1] / (f32)shadow_info.height;
            b.shadow_rect[i][2] = views->viewports[i][2] / (f32)shadow_info.width;
            b.shadow_rect[i][3] = views->viewports[i][3] / (f32)shadow_info.height;
        }
    }
    const u32 n = s->frame_counter % 7;
    memcpy(b.jitter, FOG_JITTER[n], sizeof b.jitter);
    // A view history reset drops history for this dispatch only; history_valid is still set
    // afterwards, so the next frame blends again.
    const b32 history_used = s->history_valid && !v->history_reset;
    b.inv_h = 1.0f / s->mapping.h;
    b.o = s->mapping.o;
    b.offset = s->mapping.offset;
    b.slice_count = s->size[2];
    b.prev_bias = s->prev_mapping.bias;
    b.prev_scale = s->prev_mapping.scale;
    b.prev_offset = s->prev_mapping.offset;
    b.history_weight = 0.85714287f;
    b.camera_position[0] = v->position.x;
    b.camera_position[1] = v->position.y;
    b.camera_position[2] = v->position.z;
    b.near_plane = v->near_plane;
    b.prev_camera_position[0] = v->prev_position.x;
    b.prev_camera_position[1] = v->prev_position.y;
    b.prev_camera_position[2] = v->prev_position.z;
    b.start_distance = s->params.start_distance;
    b.forward[0] = v->forward.x;
    b.forward[1] = v->forward.y;
    b.forward[2] = v->forward.z;
    b.depth_scale = v->proj.m[10];
    b.depth_offset = v->proj.m[14];
    b.density = s->params.density;
    b.base_height = s->params.base_height - (f32)v->origin[1];
    b.height_falloff = s->params.height_falloff;
    b.anisotropy = s->params.anisotropy;
    b.has_depth = ctx->scene_depth ? 1u : 0u;
    memcpy(b.volume_size, s->size, sizeof b.volume_size);
    b.history_used = history_used ? 1u : 0u;

    // Ping-pong: this run writes history[i] and reads history[1 - i], the one written by the
    // previous run, and the texture transitions bracket the writes.
    const u32 i = s->history_next;
    gpu_texture_transition(fog_texture(s->volume), 2);
    gpu_texture_transition(fog_texture(s->history[i]), 2);
    gpu_apply_compute_pipeline(s->pipeline);
    gpu_apply_compute_uniforms(0, &b, sizeof b);
    GpuComputeBindings bind = {};
    bind.image_count = 2;
    bind.images[0] = {fog_texture(s->volume), 0};
    bind.images[1] = {fog_texture(s->history[i]), 0};
    bind.texture_count = 3;
    bind.textures[0] = fog_texture(s->history[1 - i]);
    bind.textures[1] = ctx->scene_depth ? fog_texture(ctx->scene_depth) : fallback;
    bind.textures[2] = shadow_bits ? fog_texture(shadow_bits) : fallback;
    gpu_apply_compute_bindings(&bind);
    gpu_dispatch((s->size[0] + 7) / 8, (s->size[1] + 7) / 8, 1);
    gpu_texture_transition(fog_texture(s->volume), 1);
    gpu_texture_transition(fog_texture(s->history[i]), 1);
    // Bookkeeping happens only after a dispatch: the next run reads the texture just written,
    // takes this mapping and rotation as the previous ones, and height_fog_input may now mark the
    // volume as built.
    s->frame_counter++;
    s->history_next = 1 - i;
    s->prev_mapping = s->mapping;
    memcpy(s->prev_inv_view_proj, v->inv_view_proj_rotation.m, 64);
    s->history_valid = 1;
    s->volume_valid = 1;
}

static void height_fog_record_fn(RendererState* r, const RendererRecordContext* ctx, void* user) {
    HeightFogState* s = (HeightFogState*)user;
    // Nothing happens without a view; the frame's main view is then used rather than ctx->view.
    if (!ctx->view) return;
    const RendererView* v = &r->frame->main_view;
    // The froxel pass runs first so this frame's mapping and volume_valid reach _KxFogInput.
    if (s->volume) height_fog_froxel(r, ctx, s, v);
    FogInputBlock b;
    height_fog_input(&b, s, v, s->volume != 0);
    renderer_set_uniforms(r, s->handle, "_KxFogInput", &b, sizeof b);
}

// Plain "kx_fog" claims the same lighting slot, so it is removed first. No textures are made here;
// they come from the quality and resize callbacks, and while slices is still 0 there is no volume.
RendererFeatureHandle renderer_fog_add(RendererState* r, Allocator* a, const HeightFogParams* params) {
    RendererFeatureHandle old = renderer_find_feature(r, "kx_fog");
    if (old) renderer_remove_feature(r, old);
    HeightFogState* s = (HeightFogState*)allocator_alloc(a, sizeof(HeightFogState), 16, 1);
    s->allocator = a;
    if (params) s->params = *params;
    else height_fog_params_default(&s->params);
    s->cell_pixels = FOG_CELL_PIXELS;
    s->ready = 1;
    RendererFeatureDesc d = {};
    d.name = "kx_height_fog";
    d.user = s;
    d.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = height_fog_record_fn;
    d.flags = RENDERER_FEATURE_READS_DEPTH;
    d.resize = height_fog_resize_fn;
    d.history_reset = height_fog_history_reset_fn;
    d.destroy = height_fog_destroy_fn;
    d.quality = height_fog_quality_fn;
    d.ready = height_fog_ready_fn;
    d.outputs[0] = {"kx_fog_volume", 3, 3};
    d.lighting_slots = 1u << FOG_LIGHTING_SLOT;
    // Same order as the plain fog feature it replaces.
    d.order = -1000000;
    s->handle = renderer_add_feature(r, &d);
    // On failure only the record is freed, since no GPU objects have been made yet.
    if (!s->handle) {
        allocator_free(a, s);
        return 0;
    }
    return s->handle;
}
