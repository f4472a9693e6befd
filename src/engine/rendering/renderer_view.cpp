/*
 * Builds per-view records from a camera or a reflection-probe face, then derives the previous
 * frame's matrix and position from a caller-held history so reprojection survives integer origin
 * moves. Both builders zero the view, fill the basis, extents and matrices, call view_matrices for
 * the jittered product and the rotation-only inverse, and finish with renderer_view_history_apply.
 * That call reads the current matrices, then writes the history for the next frame.
 * renderer_view_uniforms turns a view into per-draw scene and lighting uploads: it copies the
 * renderer's scene parameters and the lighting staging bytes that renderer_lighting_block keeps,
 * then overwrites the view-specific fields.
 */
#include "engine/rendering/renderer_view.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"

static mat4 without_translation(const mat4* m) {
    mat4 r = *m;
    // Column-major layout: elements 12 to 14 hold the translation, so clearing them leaves only
    // the rotation.
    r.m[12] = r.m[13] = r.m[14] = 0.0f;
    r.m[15] = 1.0f;
    return r;
}

// proj x view, its translation-free inverse (zeros when singular).
static void view_matrices(RendererView* v) {
    v->jittered_view_proj = mat4_mul(&v->jittered_proj, &v->view);
    mat4 rotation = without_translation(&v->view);
    // The unjittered projection is used here, so the inverse carries no subpixel jitter.
    mat4 pv = mat4_mul(&v->proj, &rotation);
    v->inv_view_proj_rotation = mat4_inverse(&pv);
}

void renderer_view_history_apply(RendererView* v, u32 reset, RendererViewHistory* h) {
    if (h && h->valid && !reset) {
        // The origin shift from the previous frame to this one is subtracted as integers and only
        // then converted to f32.
        v3 d = {(f32)(v->origin[0] - h->origin[0]), (f32)(v->origin[1] - h->origin[1]), (f32)(v->origin[2] - h->origin[2])};
        const f32* m = h->view_proj.m;
        v->prev_view_proj = h->view_proj;
        // Rewrites the translation column as VP x d plus the old column, i.e. the previous
        // view_proj times a translation by d. A point p relative to the current origin was p + d
        // relative to the old one: after a +10 x origin move, local 0 projects like the old local
        // 10.
        for (u32 row = 0; row < 4; ++row) v->prev_view_proj.m[12 + row] = m[row] * d.x + m[4 + row] * d.y + m[8 + row] * d.z + m[12 + row];
        // Same shift for the position: previous (12, 0, 0) relative to the old origin becomes (2,
        // 0, 0) after a +10 x move.
        v->prev_position = v3_sub(h->position, d);
        v->history_reset = 0;
    } else {
        // A reset, a null history or an invalid record makes the previous fields copy the current
        // ones, and history_reset records that.
        v->prev_view_proj = v->view_proj;
        v->prev_position = v->position;
        v->history_reset = 1;
    }
    if (!h) return;
    // The history is written only after it has been read, so the next call sees this frame's
    // origin, matrix and position.
    h->valid = 1;
    memcpy(h->origin, v->origin, sizeof h->origin);
    h->view_proj = v->view_proj;
    h->position = v->position;
}

RendererView* renderer_view_setup(RendererView* v, const Camera* c, const mat4* jittered_proj, u32 width, u32 height, u32 reset,
                                  RendererViewHistory* history) {
    // Zeroing leaves origin at 0, which camera views keep.
    memset(v, 0, sizeof *v);
    v->position = c->pos;
    quat q = quat_normalize_or_zero(c->rot);
    v->right = quat_rotate(q, v3{1.0f, 0.0f, 0.0f});
    v->up = quat_rotate(q, v3{0.0f, 1.0f, 0.0f});
    v->forward = quat_rotate(q, v3{0.0f, 0.0f, -1.0f});
    CameraTangents t = camera_tan_extents(c, c->aspect);
    v->tan_extents[0] = t.left;
    v->tan_extents[1] = t.right;
    v->tan_extents[2] = t.bottom;
    v->tan_extents[3] = t.top;
    v->view = c->view;
    // Without a jittered projection the camera's projection is used, so jittered_view_proj becomes
    // plain proj x view.
    v->jittered_proj = jittered_proj ? *jittered_proj : c->proj;
    v->proj = c->proj;
    // view_proj is taken from the camera as is, not recomputed from view and proj.
    v->view_proj = c->view_proj;
    view_matrices(v);
    v->near_plane = c->near_plane;
    v->far_plane = c->far_plane;
    v->width = width;
    v->height = height;
    // History comes last because it reads view_proj and position set above.
    renderer_view_history_apply(v, reset, history);
    return v;
}

RendererView* renderer_view_setup_probe(RendererView* v, const RendererProbeView* p, RendererViewHistory* history) {
    memset(v, 0, sizeof *v);
    memcpy(v->origin, p->origin, sizeof v->origin);
    v->position = p->position;
    v->view = p->view;
    v->proj = p->proj;
    v->jittered_proj = p->proj;
    // Elements 8 and 9 lie in column 2, so the jitter adds jitter_x times view-space z to clip x,
    // and likewise for y; proj keeps the unjittered matrix.
    v->jittered_proj.m[8] += p->jitter_x;
    v->jittered_proj.m[9] += p->jitter_y;
    v->view_proj = mat4_mul(&v->proj, &v->view);
    view_matrices(v);
    const f32* m = p->view.m;
    // The basis vectors are the rows of the view's 3x3 part, which is the transpose that inverts
    // the rotation; forward negates the third row.
    v->right = v3{m[0], m[4], m[8]};
    v->up = v3{m[1], m[5], m[9]};
    v->forward = v3{-m[2], -m[6], -m[10]};
    const f32* pr = p->proj.m;
    // Extents come from the unjittered projection: m[0] = m[5] = 1 and m[8] = m[9] = 0 give -1, 1,
    // -1, 1, and a nonzero m[8] shifts left and right by m[8] / m[0].
    v->tan_extents[0] = (pr[8] - 1.0f) / pr[0];
    v->tan_extents[1] = (pr[8] + 1.0f) / pr[0];
    v->tan_extents[2] = (pr[9] - 1.0f) / pr[5];
    v->tan_extents[3] = (pr[9] + 1.0f) / pr[5];
    v->near_plane = p->near_plane;
    v->far_plane = p->far_plane;
    v->width = p->width;
    v->height = p->height;
    renderer_view_history_apply(v, p->reset, history);
    return v;
}

void renderer_view_frustum_corners(const RendererView* v, f32 a, f32 b, v3 out[8]) {
    const f32 l = v->tan_extents[0], r = v->tan_extents[1], bo = v->tan_extents[2], t = v->tan_extents[3];
    const f32 xs[4] = {r, l, l, r}, ys[4] = {t, t, bo, bo};
    const f32 ds[2] = {a, b};
    for (u32 k = 0; k < 2; ++k) {
        f32 d = ds[k];
        for (u32 i = 0; i < 4; ++i) {
            // Corners lie on the plane at distance d along forward, not at distance d along each
            // ray. With d = 10 and extents of ±1, the right-top corner is position + 10 forward +
            // 10 right + 10 up.
            v3 p = v3_madd(v->position, v->forward, d);
            p = v3_madd(p, v->right, xs[i] * d);
            out[4 * k + i] = v3_madd(p, v->up, ys[i] * d);
        }
    }
}

void renderer_scene_lights(const RendererInstanceLights* L, RendererSceneParams* S) {
    // Exposure halves per EV step: ev100 = 0 gives 0.8333 and ev100 = 1 gives 0.4167.
    f32 e = 0.8333333f / exp2f(L->ev100);
    // Lights beyond RENDERER_MAX_DIRECTIONAL_LIGHTS are dropped, and view_mode is forced to 0 in
    // this draw's scene block.
    u32 n = L->count < RENDERER_MAX_DIRECTIONAL_LIGHTS ? L->count : RENDERER_MAX_DIRECTIONAL_LIGHTS;
    S->view_mode = 0;
    S->light_count = n;
    S->exposure = e;
    for (u32 i = 0; i < n; ++i) {
        const RendererInstanceLight* l = &L->lights[i];
        RendererDirectionalLightRecord* rec = &S->lights[i];
        v3 d = v3_normalize_or_zero(l->direction);
        rec->direction[0] = d.x;
        rec->direction[1] = d.y;
        rec->direction[2] = d.z;
        rec->zero = 0.0f;
        rec->color[0] = renderer_srgb_to_linear(l->color.x);
        rec->color[1] = renderer_srgb_to_linear(l->color.y);
        rec->color[2] = renderer_srgb_to_linear(l->color.z);
        // The exposed intensity is then divided by pi: intensity 3 at ev100 = 0 gives 3 x 0.8333 /
        // 3.1416 ≈ 0.796.
        rec->shading_intensity = l->intensity * e / (f32)M_PI;
    }
    S->ambient[0] = renderer_srgb_to_linear(L->ambient_color.x);
    S->ambient[1] = renderer_srgb_to_linear(L->ambient_color.y);
    S->ambient[2] = renderer_srgb_to_linear(L->ambient_color.z);
    S->ambient_exposed = L->ambient_intensity * e;
}

RendererBlockBinding* renderer_lighting_block(RendererBlockBinding* out, RendererState* r) {
    RendererFrameState* f = r->frame;
    // When none of these holds, the binding made earlier in this GPU frame is returned, so every
    // caller in the frame shares one upload.
    if (r->lighting_dirty || !f->lighting_uploaded || f->lighting_binding.frame != gpu_get_frame_index()) {
        renderer_build_lighting_block(r, f->lighting_staging);
        GpuUniformBinding binding = {};
        void* cpu = nullptr;
        gpu_upload_uniforms_record(&binding, RENDERER_LIGHTING_BLOCK_SIZE, &cpu);
        // With no CPU pointer, the binding is still stored and the staging copy stays current;
        // renderer_view_uniforms reads the staging bytes, not the upload.
        if (cpu) memcpy(cpu, f->lighting_staging, RENDERER_LIGHTING_BLOCK_SIZE);
        memcpy(&f->lighting_binding, &binding, sizeof binding);
        f->lighting_uploaded = 1;
        r->lighting_dirty = 0;
    }
    *out = f->lighting_binding;
    return out;
}

// The byte offset of a _KxLighting member.
static u32 member_offset(const char* name) {
    // Linear scan by name; an unknown name yields 0, so writes land at the start of the block.
    for (u32 i = 0; i < RENDERER_LIGHTING_MEMBERS; ++i)
        if (strcmp(renderer_lighting_members[i].name, name) == 0) return renderer_lighting_members[i].offset;
    return 0;
}

static void put_word(u8* block, const char* member, u32 offset, u32 word) { memcpy(block + member_offset(member) + offset, &word, 4); }
static void renderer_view_put_f32(u8* block, const char* member, u32 offset, f32 value) { memcpy(block + member_offset(member) + offset, &value, 4); }
// Zeroes bytes [first, end) of the member; end must not be below first.
static void put_zeros(u8* block, const char* member, u32 first, u32 end) { memset(block + member_offset(member) + first, 0, end - first); }

static u32 render_target_depth_index(u64 target) { return gpu_get_bindless_index(gpu_get_render_target_depth_texture(target)); }

u32 renderer_view_uniforms(RendererState* r, const RendererDrawInstancesDesc* desc, RendererBlockBinding* scene_out,
                           RendererBlockBinding* lighting_out) {
    const RendererView* v = desc->view;
    const RendererView* main_view = &r->frame->main_view;
    u32 is_main = memcmp(&v->jittered_view_proj, &main_view->jittered_view_proj, sizeof(mat4)) == 0 &&
                  memcmp(&v->view_proj, &main_view->view_proj, sizeof(mat4)) == 0;

    // Starts from the renderer's scene parameters, so every field not overwritten here keeps the
    // main frame's value.
    RendererSceneParams s = r->scene_params;
    memcpy(s.view_proj, v->jittered_view_proj.m, 64);
    memcpy(s.view, v->view.m, 64);
    memcpy(s.view_proj_unjittered, v->view_proj.m, 64);
    memcpy(s.prev_view_proj_unjittered, v->prev_view_proj.m, 64);
    s.camera_position[0] = v->position.x;
    s.camera_position[1] = v->position.y;
    s.camera_position[2] = v->position.z;
    if (!is_main) {
        // Secondary views read the black texture as their scene-colour copy and the default depth
        // target's depth; the 64-bit handle is split into its low and high 32 bits.
        s.scene_color_copy_index = (i32)gpu_get_bindless_index(GpuTexture{(u32)r->black_texture, (u32)(r->black_texture >> 32)});
        s.depth_index = (i32)render_target_depth_index(r->default_depth_target);
        s.secondary_view = 1;
    }
    s.lod_bias = 0.0f;
    s.render_width = v->width;
    s.render_height = v->height;
    s.near_plane = v->near_plane;
    s.far_plane = v->far_plane;
    // A view-pass sample count of 0 counts as 1.
    s.sample_count = r->frame->view_pass_samples ? r->frame->view_pass_samples : 1;
    memcpy(s.view_proj_jitter_z, v->jittered_view_proj.m, 64);
    memcpy(s.proj_view_unjittered, v->view_proj.m, 64);
    memcpy(s.prev_proj_view_unjittered, v->prev_view_proj.m, 64);
    s.lens[0] = 2.0f;
    s.lens[1] = 1.0f;
    s.lens[2] = 1.0f;
    s.lens[3] = 0.0f;
    memset(s.principal_point, 0, sizeof s.principal_point);
    memset(s.zero2, 0, sizeof s.zero2);
    // This runs before renderer_scene_lights, which sets ambient_exposed again, so when a draw
    // brings its own lights their ambient intensity overrides no_ambient.
    if (desc->no_ambient) s.ambient_exposed = 0.0f;
    if (desc->lights) renderer_scene_lights(desc->lights, &s);
    GpuUniformBinding scene = {};
    void* cpu = nullptr;
    gpu_upload_uniforms_record(&scene, RENDERER_SCENE_PARAMS_SIZE, &cpu);
    if (cpu) memcpy(cpu, &s, sizeof s);
    memcpy(scene_out, &scene, sizeof scene);

    RendererBlockBinding frame_block;
    // Only the refreshed staging bytes are used here; the returned binding is not.
    renderer_lighting_block(&frame_block, r);
    u8 l[RENDERER_LIGHTING_BLOCK_SIZE];
    // A per-draw copy, so the patches below never reach the shared frame block.
    memcpy(l, r->frame->lighting_staging, sizeof l);
    put_word(l, "_KxAoInput", 0, 0xFFFFFFFFu);
    put_word(l, "_KxReflectionInput", 0, 0);
    put_word(l, "_KxClusters", 28, 0);
    put_word(l, "_KxDecals", 8, 0);
    put_word(l, "_KxAerialPerspective", 12, 0);
    put_word(l, "_KxClouds", 436, 0);
    put_word(l, "_KxFogInput", 28, 0);
    // The fog member receives this view's rotation-only inverse at byte 32 and its forward vector
    // at byte 96.
    memcpy(l + member_offset("_KxFogInput") + 32, v->inv_view_proj_rotation.m, 64);
    memcpy(l + member_offset("_KxFogInput") + 96, &v->forward, 12);
    if (desc->no_shadows) put_word(l, "_KxShadowInput", 344, 0);
    if (desc->no_ambient) {
        put_word(l, "_KxAmbientInput", 0, 0xFFFFFFFFu);
        put_zeros(l, "_KxAmbientInput", 4, 32);
        put_word(l, "_KxFogInput", 24, 0);
    }
    if (desc->lights) {
        // 1.2 x 2^ev100 times the 0.8333333 / 2^ev100 of renderer_scene_lights is 1, so this value
        // is the reciprocal of the exposure written into the scene block.
        renderer_view_put_f32(l, "_KxExposureInput", 4, 1.2f * exp2f(desc->lights->ev100));
        put_word(l, "_KxExposureInput", 0, 0);
        put_word(l, "_KxAmbientInput", 0, 0xFFFFFFFFu);
        put_zeros(l, "_KxAmbientInput", 4, 16);
        put_word(l, "_KxShadowInput", 344, 0);
        put_word(l, "_KxCloudShadow", 12, 0);
        put_word(l, "_KxFogInput", 24, 0);
    }
    GpuUniformBinding lighting = {};
    cpu = nullptr;
    gpu_upload_uniforms_record(&lighting, RENDERER_LIGHTING_BLOCK_SIZE, &cpu);
    if (cpu) memcpy(cpu, l, sizeof l);
    memcpy(lighting_out, &lighting, sizeof lighting);
    return is_main;
}
