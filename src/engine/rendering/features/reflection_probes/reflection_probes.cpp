// kx_reflection_probes: probe slots, records, GPU objects and face-by-face captures.
#include "engine/rendering/features/reflection_probes/reflection_probes.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/features/sky/sky.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_immediate.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_utils.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Every public probe call starts here, finding the feature by the name it was registered under in
// renderer_reflection_probes_add. Callers treat a null result as the feature being absent.
ReflectionProbesFeature* renderer_reflection_probes_feature(RendererState* r) {
    return (ReflectionProbesFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_reflection_probes"));
}

// Decodes a handle from renderer_create_reflection_probe: the low 32 bits are the slot index and
// the high 32 bits the generation. For example, handle (3 << 32) | 2 resolves to slot 2 only while
// that slot is in use and its generation is 3. After a destroy, the slot is no longer in use;
// after a re-create, its generation is 4. Either way the old handle yields null.
static ProbeSlot* probe_resolve(ReflectionProbesFeature* s, u64 handle) {
    u32 index = (u32)handle, generation = (u32)(handle >> 32);
    if (index >= s->layout.count) return nullptr;
    ProbeSlot* p = &s->slots[index];
    return p->in_use && p->generation == generation ? p : nullptr;
}

// Builds the records from the in-use slots only. Each record carries its slot index i, which is
// also the atlas tile and SH region that probe_finish wrote for that slot.
static void probes_upload(RendererState* r, ReflectionProbesFeature* s) {
    // The slots array holds PROBES_MAX entries and n counts at most layout.count of them, so this
    // array holds them all as long as layout.count stays within PROBES_MAX.
    ProbeRecordInput in[PROBES_MAX];
    u32 n = 0;
    for (u32 i = 0; i < s->layout.count; ++i) {
        const ProbeSlot* p = &s->slots[i];
        if (p->in_use) in[n++] = ProbeRecordInput{&p->desc, i, p->captured, p->exposure};
    }
    // Until the atlas exists and is ready to bind, the block gets 0 as its bindless index.
    u32 atlas_index = s->atlas && gpu_texture_is_ready(sky_texture(s->atlas)) ? gpu_get_bindless_index(sky_texture(s->atlas)) : 0;
    probes_block(&s->block, &s->layout, atlas_index, in, n);
    renderer_set_uniforms(r, s->handle, "_KxProbes", &s->block, sizeof s->block);
    // Clearing dirty here means that an upload from prepare, from record or after a finished
    // capture settles every pending change.
    s->dirty = 0;
}

static b32 probes_any_in_use(const ReflectionProbesFeature* s) {
    for (u32 i = 0; i < s->layout.count; ++i)
        if (s->slots[i].in_use) return 1;
    return 0;
}

// Creates the GPU objects on the first prepare that sees an in-use probe. These are the RGBA16F
// atlas (l->atlas square, l->mips mips), the scratch cube (l->size per face, full_mips mips), the
// SH storage buffer with one PROBES_SH_BYTES region per slot, and a render target with one colour
// attachment and D32 depth for drawing one face.
static void probes_make_gpu(RendererState* r, ReflectionProbesFeature* s) {
    const ProbeLayout* l = &s->layout;
    GpuStorageTextureDesc t = {};
    t.kind = GPU_TEXTURE_KIND_2D;
    t.format = GPU_TEXTURE_FORMAT_RGBA16F;
    t.width = t.height = l->atlas;
    t.mip_count = l->mips;
    t.label = "reflection_probes: atlas";
    s->atlas = gpu_texture_bits(gpu_make_storage_texture(&t));
    // The same descriptor is reused for the cube, so every field that differs from the atlas is
    // overwritten here.
    t.kind = GPU_TEXTURE_KIND_CUBE;
    t.width = t.height = l->size;
    t.mip_count = l->full_mips;
    t.label = "reflection_probes: scratch_cube";
    s->scratch_cube = gpu_texture_bits(gpu_make_storage_texture(&t));
    u32 bytes = l->count * PROBES_SH_BYTES;
    u8* zero = (u8*)allocator_alloc(s->allocator, bytes, 16, 1);
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_GPU_WRITE;
    b.size = bytes;
    b.stride = 16;
    b.data = zero;
    b.label = "reflection probe SH";
    s->sh_buffer = gpu_make_buffer(&b);
    allocator_free(s->allocator, zero);
    GpuRenderTargetDesc rt = {};
    rt.label = "reflection probe face";
    rt.width = rt.height = l->size;
    rt.color_attachment_count = 1;
    rt.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    rt.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    s->face_target = gpu_make_render_target(&rt);
    s->gpu_made = 1;
    // Publishes the atlas as "kx_probes" and the buffer as "_KxProbeSh". Setting dirty makes the
    // next upload carry the atlas's bindless index.
    sky_feature_publish(r, s->handle, "kx_probes", s->atlas);
    renderer_feature_publish_buffer(r, s->handle, "_KxProbeSh", s->sh_buffer);
    s->dirty = 1;
}

static void probes_prepare(RendererState* r, const RendererPrepareInfo*, void* user) {
    ReflectionProbesFeature* s = (ReflectionProbesFeature*)user;
    b32 any = probes_any_in_use(s);
    if (!s->gpu_made && any) probes_make_gpu(r, s);
    if (s->dirty) probes_upload(r, s);
    // ready stays false with no probe in use or with pipelines still pending, and probes_record
    // then does nothing.
    s->ready = any && renderer_pipelines_ready(r);
}

// The face's view and projection: 90 degrees, square, reversed depth, from the capture point
// along the face axis (+X, -X, +Y, -Y, +Z, -Z) with the cube's up axes.
static void probe_face_matrices(v3 eye, u32 face, f32 near_plane, f32 far_plane, mat4* view, mat4* proj) {
    // The view rows are the camera axes: z is the opposite of the face direction, x = up × z and y
    // = z × x. Translation is -dot(axis, eye). The projection has focal 1 on both axes, which
    // gives a 90 degree square frustum. Its w is -z_view and its depth is (n·z + n·f) / ((f −
    // n)·(−z)). At z = −n this is 1 and at z = −f it is 0, so with n = 0.01 and f = 100 the near
    // plane lands at depth 1 and the far plane at 0.
    static const v3 forward[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    static const v3 up[6] = {{0, 1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {0, 1, 0}};
    v3 z = v3_neg(forward[face]);
    v3 x = v3_cross(up[face], z);
    v3 y = v3_cross(z, x);
    memset(view, 0, sizeof *view);
    const v3 axes[3] = {x, y, z};
    for (u32 row = 0; row < 3; ++row) {
        view->m[0 * 4 + row] = axes[row].x;
        view->m[1 * 4 + row] = axes[row].y;
        view->m[2 * 4 + row] = axes[row].z;
        view->m[3 * 4 + row] = -v3_dot(axes[row], eye);
    }
    view->m[15] = 1.0f;
    memset(proj, 0, sizeof *proj);
    proj->m[0] = 1.0f;
    proj->m[5] = 1.0f;
    proj->m[10] = near_plane / (far_plane - near_plane);
    proj->m[11] = -1.0f;
    proj->m[14] = near_plane * far_plane / (far_plane - near_plane);
}

// The static_assert keeps this block at the 80 bytes given to builtin_graphics_uniform; zero pads
// intensity up to a 16-byte row.
struct ProbeBackgroundParams {
    mat4 inv_view_proj;  // of the face, its view without translation
    f32 intensity;
    f32 zero[3];
};
static_assert(sizeof(ProbeBackgroundParams) == 80, "the background block is 80 bytes");

// 64 + 12 + 4 + 4 + 4 + 8 = 96 bytes. The face index fills the row after capture_point, and this
// size is the one the face-copy pipeline declares.
struct ProbeFaceCopyParams {
    mat4 view_proj;
    v3 capture_point;
    u32 face;
    u32 size;
    f32 exposure_ratio;
    u32 zero[2];
};
static_assert(sizeof(ProbeFaceCopyParams) == 96, "the face copy block is 96 bytes");

// Twelve 4-byte words make 48 bytes, matching the uniform size the prefilter pipeline declares.
struct ProbePrefilterParams {
    u32 tile_x, tile_y, size, samples;
    f32 border_fraction, inner_scale, roughness;
    u32 source_size;
    u32 first_mip;
    u32 zero[3];
};
static_assert(sizeof(ProbePrefilterParams) == 48, "the prefilter block is 48 bytes");

// After the sixth face: the scratch cube's mips, the atlas tile's mips and the harmonics.
static void probe_finish(RendererState* r, ReflectionProbesFeature* s, u32 index) {
    const ProbeLayout* l = &s->layout;
    GpuTexture cube = sky_texture(s->scratch_cube);
    // Builds each cube mip from the one above it. Mip i−1 moves to read and mip i to write before
    // a dispatch covers all 6 faces (z = 6). For size 128, mip 1 is 64, mip 2 is 32, and so on;
    // the ternary keeps the last mips at 1 texel.
    for (u32 i = 1; i < l->full_mips; ++i) {
        u32 size = l->size >> i ? l->size >> i : 1;
        u32 p[4] = {size, i - 1, 0, 0};
        GpuComputeBindings b = {};
        gpu_texture_transition_subresource(cube, i - 1, 1, GPU_USAGE_SHADER_READ);
        gpu_texture_transition_subresource(cube, i, 1, GPU_USAGE_SHADER_WRITE);
        b.image_count = 1;
        b.images[0] = {cube, i};
        b.texture_count = 1;
        b.textures[0] = cube;
        sky_compute_dispatch(s->compute[PROBE_PIPE_DOWNSAMPLE], p, sizeof p, &b, sky_groups(size, 8), sky_groups(size, 8), 6);
    }
    // The whole cube must be readable before the prefilter samples every mip of it.
    gpu_texture_transition(cube, GPU_USAGE_SHADER_READ);
    GpuTexture atlas = sky_texture(s->atlas);
    gpu_texture_transition(atlas, GPU_USAGE_SHADER_WRITE);
    // One dispatch per atlas mip. The tile side there is m = tile >> i, and the tile's origin is
    // its column (index % per_row) and row (index / per_row) scaled by m. For example, with
    // per_row 4, index 5 and tile 256, mip 0 starts at (256, 256) and mip 1 at (128, 128).
    for (u32 i = 0; i < l->mips; ++i) {
        u32 m = l->tile >> i;
        f32 roughness = probe_mip_roughness(i, l->mips).x;
        ProbePrefilterParams p = {};
        p.tile_x = m * (index % l->per_row);
        p.tile_y = m * (index / l->per_row);
        p.size = m;
        p.samples = probe_prefilter_samples(l->sample_scale, roughness);
        // border_fraction is the border's share of the tile and inner_scale what is left after a
        // border on both sides. Border 4 in a 256 tile gives 0.015625 and 0.96875.
        p.border_fraction = (f32)l->border / (f32)l->tile;
        p.inner_scale = 1.0f - 2.0f * (f32)l->border / (f32)l->tile;
        p.roughness = roughness;
        p.source_size = l->size;
        p.first_mip = i == 0 ? 1 : 0;
        GpuComputeBindings b = {};
        b.image_count = 1;
        b.images[0] = {atlas, i};
        b.texture_count = 1;
        b.textures[0] = cube;
        sky_compute_dispatch(s->compute[PROBE_PIPE_PREFILTER], &p, sizeof p, &b, sky_groups(m, 8), sky_groups(m, 8), 1);
    }
    gpu_texture_transition(atlas, GPU_USAGE_SHADER_READ);
    // The SH source is the first cube mip no larger than 16, or mip 0 when size is below 16. For
    // size 128, the loop steps 128, 64, 32 down to 16, so sh_mip is 3; for size 8, sh_size is 8
    // and sh_mip is 0.
    u32 sh_size = l->size < 16 ? l->size : 16, sh_mip = 0;
    while ((l->size >> sh_mip) > sh_size) ++sh_mip;
    u32 p[4] = {sh_size, sh_mip, index, 0};
    GpuComputeBindings b = {};
    b.texture_count = 1;
    b.textures[0] = cube;
    b.uav_buffer_count = 1;
    b.uav_buffers[0] = s->sh_buffer;
    // These barriers order the SH write after earlier reads of the buffer and make its result
    // visible to later shader reads.
    gpu_buffer_barrier(s->sh_buffer, GPU_USAGE_SHADER_WRITE);
    sky_compute_dispatch(s->compute[PROBE_PIPE_SH], p, sizeof p, &b, 1, 1, 1);
    gpu_buffer_barrier(s->sh_buffer, GPU_USAGE_SHADER_READ);
    // Marks the capture done and adopts the exposure taken at face 0. faces_captured returns to 0,
    // which is how probes_record sees that all six faces are finished.
    ProbeSlot* slot = &s->slots[index];
    slot->captured = 1;
    slot->exposure = slot->face0_exposure;
    slot->faces_captured = 0;
    s->dirty = 1;
    (void)r;
}

// Compares rather than subtracts, since a u64 difference does not fit the int that qsort expects.
static int probe_handle_order(const void* a, const void* b) {
    u64 x = *(const u64*)a, y = *(const u64*)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// The union of the capture lists in the probe's cull mask, each instance once, in scratch memory.
static u32 probe_draw_list(ReflectionProbesFeature* s, const ProbeSlot* slot, Arena* scratch, u64** out) {
    // A cull_mask of 0 means every list. The total counts every selected list to size the scratch
    // array, with at least one element so the allocation is never zero bytes.
    u32 mask = slot->desc.cull_mask ? slot->desc.cull_mask : 0xFFFFFFFFu;
    u32 total = 0;
    for (u32 bit = 0; bit < PROBE_CAPTURE_LISTS; ++bit)
        if (mask & (1u << bit)) total += s->lists[bit].count;
    u64* list = (u64*)arena_alloc(scratch, (u64)(total ? total : 1) * sizeof(u64), 8, 0);
    u32 n = 0;
    for (u32 bit = 0; bit < PROBE_CAPTURE_LISTS; ++bit) {
        if (!(mask & (1u << bit)) || !s->lists[bit].instances) continue;
        memcpy(list + n, s->lists[bit].instances, (u64)s->lists[bit].count * sizeof(u64));
        n += s->lists[bit].count;
    }
    // Sorting brings duplicates together and the loop keeps the first of each run in place. For
    // example, lists {5, 9} and {9, 2} sort to 2 5 9 9 and keep 2 5 9, returning 3. The array
    // lives in the caller's scratch scope.
    qsort(list, n, sizeof(u64), probe_handle_order);
    u32 unique = 0;
    for (u32 i = 0; i < n; ++i)
        if (unique == 0 || list[unique - 1] != list[i]) list[unique++] = list[i];
    *out = list;
    return unique;
}

// The six planes (left, right, bottom, top, far, near with reversed depth) of a view-projection,
// each divided by the length of its normal.
static void probe_face_planes(const mat4* m, f32 out[24]) {
    const f32* a = m->m;
    f32 row[4][4];
    // The matrix is column-major (element c*4 + r), so this transpose makes row[r] the r-th row
    // used below.
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c) row[r][c] = a[c * 4 + r];
    for (u32 i = 0; i < 4; ++i) {
        out[0 + i] = row[3][i] + row[0][i];
        out[4 + i] = row[3][i] - row[0][i];
        out[8 + i] = row[3][i] + row[1][i];
        out[12 + i] = row[3][i] - row[1][i];
        // With reversed depth, far is clip z ≥ 0, which is row 2 alone; near is z ≤ w, which is
        // row 3 − row 2.
        out[16 + i] = row[2][i];
        out[20 + i] = row[3][i] - row[2][i];
    }
    for (u32 p = 0; p < 6; ++p) {
        f32* q = out + 4 * p;
        f32 len = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        // A plane whose normal is shorter than the smallest normal float becomes all zeros instead
        // of being divided by nearly nothing.
        for (u32 i = 0; i < 4; ++i) q[i] = len < 1.17549435e-38f ? 0.0f : q[i] / len;
    }
}

// One face of a probe's capture; 0 when its instances cannot be drawn yet (the face is taken
// again later).
static b32 probe_capture_face(RendererState* r, ReflectionProbesFeature* s, u32 index) {
    // Captures the face numbered slot->faces_captured, so consecutive calls walk the faces in
    // order. The eye is position plus origin_offset, the same point update compares.
    ProbeSlot* slot = &s->slots[index];
    const ProbeLayout* l = &s->layout;
    u32 face = slot->faces_captured;
    v3 eye = v3_add(slot->desc.position, slot->desc.origin_offset);
    RendererProbeView pv = {};
    pv.position = eye;
    pv.near_plane = 0.01f;
    pv.far_plane = probe_capture_far(&slot->desc);
    pv.width = pv.height = l->size;
    pv.reset = 1;
    probe_face_matrices(eye, face, pv.near_plane, pv.far_plane, &pv.view, &pv.proj);
    RendererView view;
    renderer_view_setup_probe(&view, &pv, nullptr);
    mat4 view_proj = mat4_mul(&pv.proj, &pv.view);

    // Every return below ends this scope, which releases the draw list.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    f32 planes[24];
    probe_face_planes(&view_proj, planes);
    RendererDrawInstancesDesc draw = {};
    draw.view = &view;
    draw.count = probe_draw_list(s, slot, scratch, (u64**)&draw.instances);
    draw.no_shadows = slot->desc.enable_shadows ? 0u : 1u;
    draw.no_ambient = slot->desc.interior ? 1u : 0u;
    draw.planes = planes;
    draw.plane_count = 6;
    RendererViewPassTarget target = {};
    target.color_count = 1;
    target.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    target.sample_count = 1;
    target.has_depth = 1;
    target.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    // Returns before any pass is recorded and without advancing faces_captured, so the same face
    // is tried again on a later frame.
    if (!renderer_draw_instances_ready(r, &target, &draw)) {
        temp_end(&scope);
        return 0;
    }
    // The later faces are scaled by face0 / current exposure, so all six match face 0 even if
    // exposure changes mid-capture. For example, 2.0 at face 0 and 1.0 now gives a ratio of 2. The
    // 1e-30 floor avoids division by zero.
    f32 exposure = renderer_get_exposure(r);
    if (face == 0) slot->face0_exposure = exposure;
    GpuPassDesc pass = {};
    pass.clear_color[3] = 1.0f;
    pass.render_target = s->face_target;
    renderer_begin_view_pass(r, &pass, &target);
    // The sky background is drawn only for exterior probes, when the sky has a valid IBL index, a
    // ready cube and a background pipeline in state 1. The view's translation is zeroed so the
    // background turns with the face but does not move with the eye.
    SkyFeature* sky = renderer_sky_feature(r);
    if (!slot->desc.interior && sky && sky->ibl_index >= 0 && gpu_texture_is_ready(sky_texture(sky->ibl.cube)) &&
        gpu_pipeline_state(sky_pipeline(s->background)) == 1) {
        ProbeBackgroundParams p = {};
        mat4 rot = pv.view;
        rot.m[12] = rot.m[13] = rot.m[14] = 0.0f;
        mat4 rot_proj = mat4_mul(&pv.proj, &rot);
        p.inv_view_proj = mat4_inverse(&rot_proj);
        // Uses capture_intensity while the sky's capture flag is set, otherwise env_intensity,
        // both scaled by the current exposure. The push constant carries the IBL index and the
        // draw is a single fullscreen triangle.
        p.intensity = (sky->capture ? sky->capture_intensity : sky->env_intensity) * exposure;
        u32 index_constant = (u32)sky->ibl_index;
        gpu_apply_pipeline(sky_pipeline(s->background));
        gpu_apply_uniform_data(0, &p, sizeof p);
        gpu_set_push_constants(&index_constant, 4);
        gpu_draw(3, 1);
    }
    // An empty draw list skips the instance draw, leaving only the clear and the optional sky.
    if (draw.count) renderer_draw_instances(r, &draw);
    renderer_end_view_pass(r);
    temp_end(&scope);
    ProbeFaceCopyParams c = {};
    c.view_proj = view_proj;
    c.capture_point = eye;
    c.face = face;
    c.size = l->size;
    c.exposure_ratio = slot->face0_exposure / (exposure > 1e-30f ? exposure : 1e-30f);
    GpuTexture cube = sky_texture(s->scratch_cube);
    GpuComputeBindings b = {};
    b.image_count = 1;
    b.images[0] = {cube, 0};
    b.texture_count = 1;
    b.textures[0] = gpu_get_render_target_texture(s->face_target, 0);
    // Mip 0 of the cube goes to write for this face's copy and back to read, so the downsample in
    // probe_finish can read it.
    gpu_texture_transition_subresource(cube, 0, 1, GPU_USAGE_SHADER_WRITE);
    u32 g = sky_groups(l->size, 8);
    sky_compute_dispatch(s->compute[PROBE_PIPE_FACE_COPY], &c, sizeof c, &b, g, g, 1);
    gpu_texture_transition_subresource(cube, 0, 1, GPU_USAGE_SHADER_READ);
    slot->faces_captured++;
    s->faces_this_frame++;
    // The sixth face runs probe_finish, which resets faces_captured to 0.
    if (slot->faces_captured == 6) probe_finish(r, s, index);
    return 1;
}

static void probes_record(RendererState* r, const RendererRecordContext*, void* user) {
    ReflectionProbesFeature* s = (ReflectionProbesFeature*)user;
    // The counter is reset before any early return, so it always reports this frame.
    s->faces_this_frame = 0;
    if (!s->gpu_made || !s->ready) return;
    if (!gpu_texture_is_ready(sky_texture(s->atlas)) || !gpu_texture_is_ready(sky_texture(s->scratch_cube)) ||
        !gpu_texture_is_ready(gpu_get_render_target_texture(s->face_target, 0)))
        return;
    for (u32 i = 0; i < s->layout.count; ++i) {
        ProbeSlot* p = &s->slots[i];
        // Always-update probes redo all six faces every frame. The loop ends when probe_finish
        // wraps faces_captured back to 0. A face that cannot be drawn abandons the whole callback,
        // and next frame starts the probe from face 0 again.
        if (!p->in_use || p->desc.update_mode != RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS) continue;
        p->faces_captured = 0;
        do {
            if (!probe_capture_face(r, s, i)) return;
        } while (p->faces_captured != 0);
    }
    // Then at most faces_per_frame faces go to update-once probes with a pending request. A probe
    // already partway through is preferred, so a started capture finishes before a new one begins;
    // otherwise the first requested slot is taken.
    for (u32 n = 0; n < s->layout.faces_per_frame; ++n) {
        i32 pick = -1;
        for (u32 i = 0; i < s->layout.count && pick < 0; ++i) {
            const ProbeSlot* p = &s->slots[i];
            if (p->in_use && p->desc.update_mode == RENDERER_REFLECTION_PROBE_UPDATE_ONCE && p->capture_requested && p->faces_captured > 0)
                pick = (i32)i;
        }
        for (u32 i = 0; i < s->layout.count && pick < 0; ++i) {
            const ProbeSlot* p = &s->slots[i];
            if (p->in_use && p->desc.update_mode == RENDERER_REFLECTION_PROBE_UPDATE_ONCE && p->capture_requested) pick = (i32)i;
        }
        if (pick < 0) break;
        if (!probe_capture_face(r, s, (u32)pick)) return;
        ProbeSlot* p = &s->slots[pick];
        // A finished capture clears its request and uploads at once, so its record is current
        // while the loop continues.
        if (p->faces_captured == 0) {
            p->capture_requested = 0;
            probes_upload(r, s);
        }
    }
    // Covers changes not uploaded above, such as finished captures of always-update probes.
    if (s->dirty) probes_upload(r, s);
}

// Serves both the feature's destroy callback and a failed renderer_add_feature in
// renderer_reflection_probes_add, and frees the struct last.
static void probes_release(RendererState*, ReflectionProbesFeature* s) {
    sky_destroy_texture(s->atlas);
    sky_destroy_texture(s->scratch_cube);
    // Neither exists before the first capture.
    if (s->sh_buffer) gpu_destroy_buffer(s->sh_buffer);
    if (s->face_target) gpu_destroy_render_target(s->face_target);
    gpu_destroy_pipeline(sky_pipeline(s->background));
    for (u32 i = 0; i < 4; ++i) gpu_destroy_compute_pipeline(s->compute[i]);
    allocator_free(s->allocator, s);
}

static void probes_destroy(RendererState* r, void* user) { probes_release(r, (ReflectionProbesFeature*)user); }

static void probes_make_pipelines(ReflectionProbesFeature* s) {
    GpuPipelineDesc g;
    const u32 format = GPU_TEXTURE_FORMAT_RGBA16F;
    // The background pipeline writes one RGBA16F target and declares D32 depth so it can run
    // inside the face pass. Its 4-byte fragment push constant holds the IBL index.
    builtin_fullscreen_desc(&g, "probe_background", &format, 1);
    builtin_graphics_uniform(&g, "_Params", sizeof(ProbeBackgroundParams));
    builtin_graphics_sampler(&g, GPU_SAMPLER_LINEAR);
    g.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    g.no_depth = 0;
    g.push_constants_size = 4;
    g.push_constants_stage = GPU_STAGE_FRAGMENT;
    g.push_constants_binding = 1;  // b1: the block takes b0
    g.has_srv_heap = 1;
    GpuPipeline bg = gpu_make_pipeline(&g);
    s->background = gpu_pipeline_bits(bg);
    s->required_graphics[0] = bg;
    // Row i becomes s->compute[i], so the rows must stay in PROBE_PIPE_* order. The 16-byte
    // uniforms match the u32 p[4] blocks in probe_finish, and only the SH projection writes a
    // buffer.
    struct Row {
        const char* name;
        u32 ub, textures, images, uav;
        u32 tz;
    } rows[4] = {
        {"probe_face_copy", sizeof(ProbeFaceCopyParams), 1, 1, 0, 1},
        {"env_mip_downsample", 16, 1, 1, 0, 1},
        {"probe_oct_prefilter", sizeof(ProbePrefilterParams), 1, 1, 0, 1},
        {"probe_sh_project", 16, 1, 0, 1, 1},
    };
    for (u32 i = 0; i < 4; ++i) {
        SkyComputeDef c = {};
        c.name = rows[i].name;
        c.uniform_size = rows[i].ub;
        c.texture_count = rows[i].textures;
        c.image_count = rows[i].images;
        c.image_format = GPU_TEXTURE_FORMAT_RGBA16F;
        c.uav_buffer_count = rows[i].uav;
        c.buffer_stride = 16;
        c.sampler_count = 1;
        c.samplers[0] = GPU_SAMPLER_LINEAR_CLAMP;
        c.threads[0] = 8;
        c.threads[1] = 8;
        c.threads[2] = rows[i].tz;
        s->compute[i] = sky_compute_make(&c);
    }
}

RendererFeatureHandle renderer_reflection_probes_add(RendererState* r, Allocator* a, const RendererReflectionProbesInitDesc* desc) {
    ProbeLayout layout;
    // probe_layout reports the two fatal cases below; a count cut to fit the atlas only warns.
    u32 result = probe_layout(&layout, desc);
    if (result == PROBE_LAYOUT_BAD_SIZE) {
        LOG_ERROR("features", "renderer_reflection_probes_add: reflection_size % must be a power of two >= 4", fa_u32(layout.size));
        return 0;
    }
    if (result == PROBE_LAYOUT_TILE_TOO_BIG) {
        LOG_ERROR("features", "renderer_reflection_probes_add: one % px tile exceeds the 8192 atlas", fa_u32(layout.tile));
        return 0;
    }
    if (desc && desc->reflection_count && layout.count < layout.requested)
        LOG_WARN("features", "renderer_reflection_probes_add: % probes of % fit an 8192 atlas at reflection_size %", fa_u32(layout.count),
                 fa_u32(layout.requested), fa_u32(layout.size));
    ReflectionProbesFeature* s = (ReflectionProbesFeature*)allocator_alloc(a, sizeof(ReflectionProbesFeature), 16, 1);
    s->allocator = a;
    s->layout = layout;
    probes_make_pipelines(s);

    RendererFeatureDesc d = {};
    d.name = "kx_reflection_probes";
    d.user = s;
    d.flags = 32;
    // Captures are recorded in the after-shadows phase, and prepare runs first to create GPU
    // objects and decide ready.
    d.record[RENDERER_PHASE_AFTER_SHADOWS] = probes_record;
    d.prepare = probes_prepare;
    d.destroy = probes_destroy;
    d.outputs[0] = {"kx_probes", 0, 3};
    d.order = -1000000;
    s->handle = renderer_add_feature(r, &d);
    if (!s->handle) {
        probes_release(r, s);
        return 0;
    }
    // Declares the background pipeline and the four compute pipelines, whose readiness
    // probes_prepare checks through renderer_pipelines_ready.
    renderer_feature_require(r, s->handle, s->required_graphics, 1, s->compute, 4);
    s->dirty = 1;
    return s->handle;
}

// Only marks the block; the upload happens in the next prepare or record.
static void probe_mark_dirty(RendererState* r, ReflectionProbesFeature* s) {
    s->dirty = 1;
    (void)r;
}

// Takes the first free slot. Its generation is one past the slot's last one, so handles from the
// slot's earlier uses no longer resolve. For example, a fresh slot 2 gets generation 1 and the
// handle (1 << 32) | 2. capture_requested queues the first capture.
u64 renderer_create_reflection_probe(RendererState* r, const RendererReflectionProbeDesc* desc) {
    ReflectionProbesFeature* s = renderer_reflection_probes_feature(r);
    if (!s || !desc) return 0;
    for (u32 i = 0; i < s->layout.count; ++i) {
        ProbeSlot* p = &s->slots[i];
        if (p->in_use) continue;
        u32 generation = p->generation + 1;
        *p = ProbeSlot{};
        p->desc = *desc;
        p->generation = generation;
        p->in_use = 1;
        p->capture_requested = 1;
        probe_mark_dirty(r, s);
        return ((u64)generation << 32) | i;
    }
    LOG_ERROR("features", "renderer_create_reflection_probe: all % probes are in use (RendererReflectionProbesInitDesc.reflection_count)",
              fa_u32(s->layout.count));
    return 0;
}

void renderer_update_reflection_probe(RendererState* r, u64 probe, const RendererReflectionProbeDesc* desc) {
    ReflectionProbesFeature* s = renderer_reflection_probes_feature(r);
    ProbeSlot* p = s && desc ? probe_resolve(s, probe) : nullptr;
    if (!p) return;
    const RendererReflectionProbeDesc* o = &p->desc;
    v3 before = v3_add(o->position, o->origin_offset), after = v3_add(desc->position, desc->origin_offset);
    // Only fields that change what a capture sees trigger a new capture: the eye point, the far
    // distance, interior, shadows, cull mask and update mode. Floats are compared exactly. Other
    // fields are copied and only re-uploaded.
    b32 recapture = before.x != after.x || before.y != after.y || before.z != after.z || probe_capture_far(o) != probe_capture_far(desc) ||
                    o->interior != desc->interior || o->enable_shadows != desc->enable_shadows || o->cull_mask != desc->cull_mask ||
                    o->update_mode != desc->update_mode;
    p->desc = *desc;
    if (recapture) {
        p->capture_requested = 1;
        // Resetting faces_captured drops any faces already taken, so a capture never mixes old and
        // new settings.
        p->faces_captured = 0;
    }
    probe_mark_dirty(r, s);
}

void renderer_destroy_reflection_probe(RendererState* r, u64 probe) {
    ReflectionProbesFeature* s = renderer_reflection_probes_feature(r);
    ProbeSlot* p = s ? probe_resolve(s, probe) : nullptr;
    if (!p) return;
    // The generation is kept; the in_use check already rejects the handle, and the next create
    // bumps it.
    p->in_use = 0;
    p->capture_requested = 0;
    p->faces_captured = 0;
    probe_mark_dirty(r, s);
}

void renderer_reflection_probes_set_capture_list(RendererState* r, u32 bit, const RendererProbeCaptureList* list) {
    ReflectionProbesFeature* s = renderer_reflection_probes_feature(r);
    if (!s) return;
    if (bit >= PROBE_CAPTURE_LISTS) {
        LOG_ERROR("features", "renderer_reflection_probes_set_capture_list: bit % is past %", fa_u32(bit), fa_u32(PROBE_CAPTURE_LISTS));
        return;
    }
    // A null list clears the bit. Only the list record is copied; its instances are read later by
    // probe_draw_list at capture time.
    s->lists[bit] = list ? *list : RendererProbeCaptureList{};
    for (u32 i = 0; i < s->layout.count; ++i) {
        ProbeSlot* p = &s->slots[i];
        u32 mask = p->desc.cull_mask ? p->desc.cull_mask : 0xFFFFFFFFu;
        // Probes that already have a request keep it untouched, so a capture in progress keeps its
        // finished faces.
        if (p->in_use && (mask & (1u << bit)) && !p->capture_requested) {
            p->capture_requested = 1;
            p->faces_captured = 0;
        }
    }
    probe_mark_dirty(r, s);
}
