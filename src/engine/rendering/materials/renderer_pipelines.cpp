/*
 * Builds and caches the GPU pipelines that materials draw with. renderer_shader_record_get
 * deduplicates pipeline records by shader key, variant key, a hash of fixed-function state, name
 * and shader code, and returns the record's position in the record list as its index. Each record
 * keeps a copy of its target-independent description so that view-pass variants can be made from
 * it later and cached in the record's derived list. The phase and target helpers fill in
 * attachments and depth rules for each render phase, override pipelines serve the debug view
 * modes, and renderer_sort_draw_items orders draw items. Every function reads r->pipelines, so
 * renderer_pipelines_init must run first.
 */
#include "engine/rendering/materials/renderer_pipelines.h"

#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_targets.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/radix_sort.h"

// Every accessor in this file goes through this pointer, which renderer_pipelines_init sets.
static RendererPipelineState* ps(const RendererState* r) { return r->pipelines; }

// The record list starts with room for 16 records. The view-depth list starts empty and grows one
// entry per distinct view-pass target layout.
void renderer_pipelines_init(RendererState* r) {
    RendererPipelineState* p = (RendererPipelineState*)allocator_alloc(&r->allocator, sizeof(RendererPipelineState), 16, 1);
    dyn_array_init(&p->records, &r->allocator, 16, sizeof(RendererShaderRecord), 0);
    dyn_array_init(&p->view_depth_pipelines, &r->allocator, 0, sizeof(RendererDerivedPipeline), 0);
    r->pipelines = p;
}

// An out-of-range index gives null rather than asserting. The pointer addresses the list's storage
// directly.
RendererShaderRecord* renderer_shader_record(RendererState* r, u32 index) {
    if (index >= ps(r)->records.count) return nullptr;
    return DYN_ARRAY_AT(RendererShaderRecord, &ps(r)->records, index);
}

u32 renderer_shader_record_count(const RendererState* r) { return ps(r)->records.count; }

// ---------------------------------------------------------------------------------------------
// Shader pipeline records

static u64 fnv_u32(u64 h, u32 v) { return fnv1a64_continue(h, &v, 4); }

// Floats are hashed by their bit patterns after memcpy, so the hash follows exact bit equality:
// 0.0 and -0.0 hash differently. Name and shader code are left out of the hash; record_matches
// compares them on their own.
u64 renderer_pipeline_state_hash(const GpuPipelineDesc* d, u32 flags) {
    u64 h = fnv1a64(&d->blend, sizeof d->blend);
    h = fnv_u32(h, d->cull_mode);
    h = fnv_u32(h, (u32)d->depth_test);
    h = fnv_u32(h, (u32)d->depth_write);
    h = fnv_u32(h, d->depth_compare);
    h = fnv_u32(h, flags);
    h = fnv_u32(h, (u32)d->alpha_to_coverage);
    u32 bias, slope;
    memcpy(&bias, &d->depth_bias, 4);
    memcpy(&slope, &d->slope_scaled_depth_bias, 4);
    h = fnv_u32(h, bias);
    return fnv_u32(h, slope);
}

// A name's position in the list plus one is its role, and the order matches
// MaterialTextureSemantic: "final_color" is at index 2, so it gets role 3. Any other name gets
// RENDERER_TEXTURE_MATERIAL. The seven names are hashed again on every call.
static u32 scene_texture_role(u32 name_hash) {
    static const char* const k_names[] = {"scene_color", "scene_depth", "final_color", "grade_lut",
                                          "final_depth", "final_velocity", "final_canvas"};
    for (u32 i = 0; i < KX_ARRAY_COUNT(k_names); ++i)
        if (fnv1a32_cstr(k_names[i]) == name_hash) return i + 1;
    return RENDERER_TEXTURE_MATERIAL;
}

// Two empty blocks, or two pointers to the same block, count as equal without being read.
// Otherwise, when the lengths match and either pointer is null, the blocks count as different.
static b32 same_code(const u8* a, u32 a_len, const u8* b, u32 b_len) {
    if (a_len != b_len) return 0;
    if (a_len == 0 || a == b) return 1;
    return a && b && memcmp(a, b, a_len) == 0;
}

// The key and state-hash comparisons are cheap and reject most records before any strcmp or memcmp
// runs. A null name counts as an empty name on both sides.
static b32 record_matches(const RendererShaderRecord* rec, u32 shader_key, u64 variant_key, u64 state_hash,
                          const GpuPipelineDesc* d) {
    if (rec->shader_key != shader_key || rec->variant_key != variant_key || rec->state_hash != state_hash) return 0;
    const GpuPipelineDesc* c = rec->desc_copy;
    const char* a = c->name ? c->name : "";
    const char* b = d->name ? d->name : "";
    if (strcmp(a, b) != 0) return 0;
    return same_code(c->vs_code, c->vs_code_len, d->vs_code, d->vs_code_len) &&
           same_code(c->fs_code, c->fs_code_len, d->fs_code, d->fs_code_len);
}

// Null or empty input is returned as-is, with nothing allocated.
static const u8* copy_bytes(Allocator* a, const u8* src, u32 len) {
    if (!src || len == 0) return src;
    u8* dst = (u8*)allocator_alloc(a, len, 16, 0);
    memcpy(dst, src, len);
    return dst;
}

// The copy includes the terminator.
static const char* copy_text(Allocator* a, const char* s) {
    if (!s) return nullptr;
    u64 n = strlen(s) + 1;
    char* dst = (char*)allocator_alloc(a, n, 1, 0);
    memcpy(dst, s, n);
    return dst;
}

// The search is linear over every record. Matching reads completed's state hash, name and code.
// The stored copy, however, is of target_independent, so completed's name and code are compared
// against target_independent's. A record is found again only when those agree. The flags are part
// of the state hash.
u32 renderer_shader_record_get(RendererState* r, u32 shader_key, u64 variant_key, GpuPipelineDesc* completed,
                               const GpuPipelineDesc* target_independent, u32 flags, const u32* srv_semantics,
                               const u32* ub_semantics) {
    DynArray* list = &ps(r)->records;
    u64 state_hash = renderer_pipeline_state_hash(completed, flags);
    for (u32 i = 0; i < list->count; ++i)
        if (record_matches(DYN_ARRAY_AT(RendererShaderRecord, list, i), shader_key, variant_key, state_hash, completed)) return i;

    // Only vertex-stage buffers count toward the limit. Going over it only logs a warning; the
    // record is still made.
    u32 vertex_buffers = 0;
    for (u32 i = 0; i < completed->srv_buffers.count; ++i) {
        u32 stage = completed->srv_buffers.items[i].stage;
        if (stage == GPU_STAGE_VERTEX || stage == GPU_STAGE_VERTEX_FRAGMENT) ++vertex_buffers;
    }
    if (vertex_buffers > 8) {
        LOG_WARN("rendering", "shader % binds % vertex-stage SSBOs; WebGPU floor is 8 — this pipeline will fail on wasm until the shader is reworked",
                 fa_cstr(completed->name ? completed->name : "?"), fa_u32(vertex_buffers));
    }
    // This assert bounds block_count, which is copied below without a clamp.
    KX_ASSERTF(completed->uniform_blocks.count <= RENDERER_RECORD_BLOCKS, "assert triggered: renderer: % uniform blocks, max %",
               fa_u32(completed->uniform_blocks.count), fa_u32(RENDERER_RECORD_BLOCKS));

    // The record outlives the blob the description was read from: name and code are copied, and
    // the GPU pipeline (which keeps them by reference) is made from the copies.
    Allocator* a = &r->allocator;
    GpuPipelineDesc* copy = (GpuPipelineDesc*)allocator_alloc(a, sizeof(GpuPipelineDesc), 16, 0);
    *copy = *target_independent;
    copy->name = copy_text(a, target_independent->name);
    copy->vs_code = copy_bytes(a, target_independent->vs_code, target_independent->vs_code_len);
    copy->fs_code = copy_bytes(a, target_independent->fs_code, target_independent->fs_code_len);
    GpuPipelineDesc make = *completed;
    // When the name or code equals what the copy already holds, the copy's bytes are reused, so a
    // shared description allocates each block once.
    make.name = (completed->name && copy->name && strcmp(completed->name, copy->name) == 0) ? copy->name : copy_text(a, completed->name);
    make.vs_code = same_code(completed->vs_code, completed->vs_code_len, copy->vs_code, copy->vs_code_len)
                       ? copy->vs_code
                       : copy_bytes(a, completed->vs_code, completed->vs_code_len);
    make.fs_code = same_code(completed->fs_code, completed->fs_code_len, copy->fs_code, copy->fs_code_len)
                       ? copy->fs_code
                       : copy_bytes(a, completed->fs_code, completed->fs_code_len);

    RendererShaderRecord rec = {};
    rec.shader_key = shader_key;
    // The name is cut to RENDERER_RECORD_NAME - 1 bytes. Because rec was zeroed, the cut name
    // stays terminated.
    const char* name = completed->name ? completed->name : "";
    u64 n = strlen(name);
    if (n > RENDERER_RECORD_NAME - 1) n = RENDERER_RECORD_NAME - 1;
    memcpy(rec.name, name, n);
    rec.variant_key = variant_key;
    rec.state_hash = state_hash;
    // make holds the allocator-owned copies, so the pipeline never points into the caller's blob.
    rec.pipeline = gpu_make_pipeline(&make);
    // Keep the code pointers the record compares against equal to its copy's.
    rec.desc_copy = copy;
    dyn_array_init(&rec.derived, a, 1, sizeof(RendererDerivedPipeline), 0);

    // Buffers beyond RENDERER_RECORD_BUFFERS are dropped. buffer_count is one past the last buffer
    // whose role is nonzero: roles {0, 3, 0} give 2. A null srv_semantics gives every buffer role
    // 0, which leaves buffer_count at 0.
    u32 buffers = completed->srv_buffers.count < RENDERER_RECORD_BUFFERS ? completed->srv_buffers.count : RENDERER_RECORD_BUFFERS;
    for (u32 i = 0; i < buffers; ++i) {
        rec.buffer_roles[i] = srv_semantics ? srv_semantics[i] : 0;
        rec.buffer_name_hashes[i] = completed->srv_buffers.items[i].name_hash;
        if (rec.buffer_roles[i] != 0) rec.buffer_count = i + 1;
    }
    rec.block_count = completed->uniform_blocks.count;
    for (u32 i = 0; i < rec.block_count; ++i) {
        const GpuUniformBlockDesc* b = &completed->uniform_blocks.items[i];
        rec.block_roles[i] = ub_semantics ? ub_semantics[i] : 0;
        rec.block_bindings[i] = b->binding;
        rec.block_name_hashes[i] = b->name_hash;
        rec.block_sizes[i] = b->size;
    }
    // reads_scene_depth is set as soon as any binding resolves to the scene-depth role.
    rec.texture_count = completed->texture_bindings.count;
    for (u32 i = 0; i < rec.texture_count; ++i) {
        const GpuTextureBindingDesc* t = &completed->texture_bindings.items[i];
        rec.texture_roles[i] = scene_texture_role(t->name_hash);
        rec.texture_name_hashes[i] = t->name_hash;
        rec.texture_bind_modes[i] = (u8)t->bind_mode;
        rec.texture_is_depth[i] = t->is_depth ? 1 : 0;
        if (rec.texture_roles[i] == RENDERER_TEXTURE_SCENE_DEPTH) rec.reads_scene_depth = 1;
    }
    // The flags are stored as raw bytes.
    memcpy(rec.flags, &flags, 4);
    rec.depth_test = completed->depth_test ? 1 : 0;
    rec.depth_write = completed->depth_write ? 1 : 0;
    rec.cull_mode = completed->cull_mode;
    // The record is copied into the list by value. Its index is the position it was appended at.
    dyn_array_append(list, &rec, sizeof rec);
    return list->count - 1;
}

// ---------------------------------------------------------------------------------------------
// Descriptions for passes

static const u32 k_hdr_formats[6] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F, GPU_TEXTURE_FORMAT_RGBA8,
                                     GPU_TEXTURE_FORMAT_R32F,       GPU_TEXTURE_FORMAT_R8,    GPU_TEXTURE_FORMAT_R11G11B10F};

// Colour and alpha are both combined with an add operation, and blending is switched on.
static GpuBlendState blend_state(u32 src, u32 dst, u32 src_alpha, u32 dst_alpha) {
    GpuBlendState b = {};
    b.enabled = 1;
    b.src_factor = src;
    b.dst_factor = dst;
    b.op = GPU_BLEND_OP_ADD;
    b.src_factor_alpha = src_alpha;
    b.dst_factor_alpha = dst_alpha;
    b.op_alpha = GPU_BLEND_OP_ADD;
    return b;
}

// Any texture seen by the vertex stage makes the callers set vs_uses_bindless.
static b32 vertex_textures(const GpuPipelineDesc* d) {
    for (u32 i = 0; i < d->texture_bindings.count; ++i) {
        u32 stage = d->texture_bindings.items[i].stage;
        if (stage == GPU_STAGE_VERTEX || stage == GPU_STAGE_VERTEX_FRAGMENT) return 1;
    }
    return 0;
}

// Attachment 0 is always R11G11B10F. A G-buffer has 3 attachments, or 6 with taau, with formats
// taken from k_hdr_formats by index, and taau turns attachment 2 into RG8. Example: gbuffer
// without taau gives R11G11B10F, RG16F, RGBA8.
void renderer_pipeline_desc_for_target(RendererState* r, GpuPipelineDesc* d, b32 gbuffer, b32 taau, b32 blended, b32 depth_write) {
    d->color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    if (!gbuffer) {
        d->color_attachment_count = 1;
    } else {
        d->color_attachment_count = taau ? 6 : 3;
        for (u32 i = 1; i < d->color_attachment_count; ++i) d->color_formats[i] = k_hdr_formats[i];
        if (taau) d->color_formats[2] = GPU_TEXTURE_FORMAT_RG8;
        // Attachment 0 keeps the material's blend. keep leaves the destination unchanged; add sums
        // source and destination. Without taau, attachment 2 keeps its colour and adds alpha.
        if (blended) {
            d->independent_blend = 1;
            d->blend_attachments[0] = d->blend;
            GpuBlendState keep = blend_state(GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_ZERO, GPU_BLEND_ONE);
            GpuBlendState add = blend_state(GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_ONE);
            if (taau) {
                d->blend_attachments[1] = keep;
                d->blend_attachments[2] = keep;
                d->blend_attachments[3] = keep;
                d->blend_attachments[4] = add;
                d->blend_attachments[5] = keep;
            } else {
                d->blend_attachments[1] = GpuBlendState{};
                d->blend_attachments[2] = blend_state(GPU_BLEND_ZERO, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_ONE);
            }
        }
    }
    // With a depth-primed lit pass, GREATER_EQUAL lets a surface pass at the exact depth the
    // prepass wrote, and depth writes follow the argument.
    if (r->depth_primed_lit_pass) {
        d->depth_write = depth_write ? 1 : 0;
        d->depth_compare = GPU_COMPARE_GREATER_EQUAL;
    }
    // This comes last, so blended pipelines never write depth, whatever the argument or the
    // depth-primed setting.
    if (blended) d->depth_write = 0;
    if (vertex_textures(d)) d->vs_uses_bindless = 1;
}

static void hdr_formats_for_phase(RendererState* r, GpuPipelineDesc* d) {
    renderer_pipeline_desc_for_target(r, d, r->gbuffer_enabled, r->taau_enabled, 0, 0);
}

// Only the fields each phase needs are overwritten. Everything else in d, such as the material's
// blend and culling, stays as given.
void renderer_pipeline_desc_for_phase(RendererState* r, u32 phase, GpuPipelineDesc* d) {
    switch (phase) {
    case RENDERER_PHASE_SHADOW:
        d->color_attachment_count = 0;
        d->color_write_disabled = 1;
        d->sample_count = 1;
        d->depth_test = 1;
        d->depth_write = 1;
        d->depth_compare = GPU_COMPARE_GREATER;
        d->depth_clip_disable = 1;
        d->depth_format = r->shadow_atlas_format;
        break;
    case RENDERER_PHASE_HDR_OPAQUE: {
        d->sample_count = r->sample_count;
        // renderer_pipeline_desc_for_target is called with depth_write 0, which would clear the
        // material's depth write in a depth-primed pass. The material's value is saved here and
        // put back afterwards.
        b32 own_write = d->depth_write;
        renderer_pipeline_desc_for_target(r, d, r->gbuffer_enabled, r->taau_enabled, 0, 0);
        d->depth_write = own_write;
        break;
    }
    case RENDERER_PHASE_HDR_TRANSPARENT:
        d->sample_count = r->sample_count;
        renderer_pipeline_desc_for_target(r, d, r->gbuffer_enabled, r->taau_enabled, 1, 0);
        d->depth_write = 0;
        break;
    case RENDERER_PHASE_DEPTH_PREPASS:
        // With prepass normals the prepass renders one single-sample RGBA8 target. Otherwise it
        // shares the HDR attachment layout with colour writes switched off.
        if (r->prepass_normals) {
            d->sample_count = 1;
            d->color_attachment_count = 1;
            d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
            d->color_write_disabled = 0;
        } else {
            d->sample_count = r->sample_count;
            hdr_formats_for_phase(r, d);
            d->color_write_disabled = 1;
        }
        d->depth_test = 1;
        d->depth_write = 1;
        d->depth_compare = GPU_COMPARE_GREATER;
        break;
    // Background draws ignore depth entirely and turn off culling.
    case RENDERER_PHASE_HDR_BACKGROUND:
        d->sample_count = r->sample_count;
        hdr_formats_for_phase(r, d);
        d->depth_test = 0;
        d->depth_write = 0;
        d->cull_mode = GPU_CULL_NONE;
        break;
    case RENDERER_PHASE_OVERLAY:
        d->sample_count = 1;
        d->depth_test = 0;
        d->depth_write = 0;
        // Without an output target, the overlay keeps the attachments from the material's
        // description.
        if (r->has_output_target) {
            d->no_depth = renderer_target_lacks_depth(r->output_target);
            d->color_attachment_count = 1;
            d->color_formats[0] = gpu_get_render_target_format(r->output_target, 0);
        }
        break;
    default:
        break;
    }
    if (vertex_textures(d)) d->vs_uses_bindless = 1;
}

// Describes the render-pass side of each phase, for the pipeline descriptions above to match. The
// result starts zeroed, so a phase not listed gives an empty description.
void renderer_phase_target_desc(RendererPassTargetDesc* out, const RendererState* r, u32 phase) {
    *out = RendererPassTargetDesc{};
    // All six formats are copied, and color_count says how many of them are used. Attachment 2
    // becomes RG8 under taau and stays RGBA8 otherwise.
    auto hdr = [&]() {
        out->color_count = r->taau_enabled ? 6 : r->gbuffer_enabled ? 3 : 1;
        memcpy(out->color_formats, k_hdr_formats, sizeof out->color_formats);
        out->color_formats[2] = r->taau_enabled ? GPU_TEXTURE_FORMAT_RG8 : GPU_TEXTURE_FORMAT_RGBA8;
        out->sample_count = r->sample_count;
    };
    switch (phase) {
    case RENDERER_PHASE_SHADOW:
        out->sample_count = 1;
        out->has_depth = 1;
        out->depth_format = r->shadow_atlas_format;
        break;
    case RENDERER_PHASE_HDR_OPAQUE:
    case RENDERER_PHASE_HDR_TRANSPARENT:
    case RENDERER_PHASE_HDR_BACKGROUND:
        hdr();
        out->has_depth = 1;
        out->blend = phase == RENDERER_PHASE_HDR_TRANSPARENT;
        break;
    // The normals prepass always has a D32 float depth. The other prepass layout has depth only
    // when r->depth_prepass is set.
    case RENDERER_PHASE_DEPTH_PREPASS:
        if (r->prepass_normals) {
            out->color_count = 1;
            out->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
            out->sample_count = 1;
            out->has_depth = 1;
            out->prepass_normals = 1;
            out->depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
        } else {
            hdr();
            out->has_depth = r->depth_prepass ? 1 : 0;
        }
        break;
    case RENDERER_PHASE_OVERLAY:
        out->color_count = 1;
        if (r->has_output_target) {
            out->color_formats[0] = gpu_get_render_target_format(r->output_target, 0);
        }
        out->sample_count = 1;
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Override pipelines

GpuPipeline renderer_make_override_pipeline(RendererState* r, u32 view_mode) {
    // View mode 4 maps to slot 0 (overdraw), 5 to slot 1 (wireframe), and any other mode to slot 2
    // (surface). A cached pipeline with nonzero gen is returned without building.
    u32 slot = view_mode == 4 ? 0 : view_mode == 5 ? 1 : 2;
    GpuPipeline* cached = &ps(r)->overrides[slot];
    if (cached->gen != 0) return *cached;
    static const char* const k_names[3] = {"view_overdraw", "view_wireframe", "view_surface"};
    const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find(k_names[slot], EMBEDDED_VARIANT_FORWARD);
    ShaderPipelineStateBlob state = {};
    GpuPipelineDesc d;
    renderer_read_shader_reflection(blob, k_names[slot], &state, &d);
    d.color_attachment_count = 1;
    d.sample_count = 1;
    d.depth_test = 0;
    d.depth_write = 0;
    d.no_depth = 1;
    // Overdraw writes an R16F target with an additive blend, so overlapping draws add up. The
    // other two slots write RGBA8.
    d.color_formats[0] = slot == 0 ? GPU_TEXTURE_FORMAT_R16F : GPU_TEXTURE_FORMAT_RGBA8;
    d.cull_mode = GPU_CULL_BACK;
    if (slot == 0) {
        d.blend = blend_state(GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_ONE, GPU_BLEND_ONE);
    } else if (slot == 1) {
        d.wireframe = 1;
    } else {
        d.cull_mode = GPU_CULL_NONE;
    }
    // Building the pipeline creates a shader record, which this assert keeps outside draw_frame.
    KX_ASSERTF(!r->in_draw_frame, "assert triggered: renderer_make_override_pipeline: outside draw_frame");
    u32 srv[RENDERER_RECORD_BUFFERS], ub[RENDERER_RECORD_BLOCKS];
    renderer_classify_binding_roles(&d, srv, ub);
    u32 key = fnv1a32_cstr(d.name ? d.name : "override");
    // The same description serves as both completed and target-independent, with flags 0, and the
    // shader key is the FNV-1a hash of the shader's name.
    u32 index = renderer_shader_record_get(r, key, RENDERER_OVERRIDE_VARIANT_KEY, &d, &d, 0, srv, ub);
    *cached = renderer_shader_record(r, index)->pipeline;
    return *cached;
}

// ---------------------------------------------------------------------------------------------
// View-pass variants

void renderer_view_pass_fill_target(const RendererState* r, GpuPipelineDesc* d, b32 depth_only) {
    // At most six colour attachments are used, and a sample count of 0 is treated as 1. A target
    // without depth sets no_depth. Colour writes are disabled for depth-only use or when there are
    // no colour attachments.
    const RendererViewPassTarget* v = &ps(r)->view_pass;
    u32 n = v->color_count > 6 ? 6 : v->color_count;
    d->color_attachment_count = n;
    for (u32 i = 0; i < n; ++i) d->color_formats[i] = v->color_formats[i];
    d->sample_count = v->sample_count ? v->sample_count : 1;
    d->no_depth = v->has_depth ? 0 : 1;
    if (v->has_depth) d->depth_format = v->depth_format;
    if (depth_only || n == 0) d->color_write_disabled = 1;
    if (vertex_textures(d)) d->vs_uses_bindless = 1;
}

// The key packs a tag of 2, the kind, the unclamped colour count, the sample count (0 becomes 1),
// the depth flag, the depth format and up to six formats into 12 words. Unused words stay zero,
// and all 48 bytes are hashed. Callers in this file pass kind 1 for the shared depth pipeline, 2
// for a full view pass and 3 for a depth-only one.
u64 renderer_view_pass_key(const RendererState* r, u32 kind) {
    const RendererViewPassTarget* v = &ps(r)->view_pass;
    u32 n = v->color_count > 6 ? 6 : v->color_count;
    u32 key[12] = {2, kind, v->color_count, v->sample_count ? v->sample_count : 1, v->has_depth ? 1u : 0u, v->depth_format};
    for (u32 i = 0; i < n; ++i) key[6 + i] = v->color_formats[i];
    return fnv1a64(key, sizeof key);
}

// A pipeline with gen 0 means nothing was found.
static GpuPipeline find_derived(const DynArray* list, u64 key) {
    for (u32 i = 0; i < list->count; ++i) {
        const RendererDerivedPipeline* e = DYN_ARRAY_AT(RendererDerivedPipeline, list, i);
        if (e->key == key) return e->pipeline;
    }
    return GpuPipeline{};
}

// Builds one standard_static_depth pipeline per view-pass target layout. It lives in the shared
// list, not in any record.
GpuPipeline renderer_view_depth_pipeline(RendererState* r) {
    u64 key = renderer_view_pass_key(r, 1);
    DynArray* list = &ps(r)->view_depth_pipelines;
    GpuPipeline found = find_derived(list, key);
    if (found.gen) return found;
    const ShaderVariantBlobAsset* blob =
        (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static_depth", EMBEDDED_VARIANT_FORWARD);
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    GpuPipelineDesc d;
    renderer_read_shader_reflection(blob, "standard_static_depth", &state, &d);
    renderer_view_pass_fill_target(r, &d, 1);
    d.depth_test = 1;
    d.depth_write = 1;
    d.depth_compare = GPU_COMPARE_GREATER;
    RendererDerivedPipeline e = {key, gpu_make_pipeline(&d)};
    dyn_array_append(list, &e, sizeof e);
    return e.pipeline;
}

// The record's target-independent copy is retargeted to the current view-pass layout. A pipeline
// is built once per record and key.
GpuPipeline renderer_view_pass_pipeline(RendererState* r, u32 record_index, b32 depth_only) {
    RendererShaderRecord* rec = renderer_shader_record(r, record_index);
    if (!rec) return GpuPipeline{};
    u64 key = renderer_view_pass_key(r, depth_only ? 3 : 2);
    GpuPipeline found = find_derived(&rec->derived, key);
    if (found.gen) return found;
    GpuPipelineDesc d = *rec->desc_copy;
    renderer_view_pass_fill_target(r, &d, depth_only);
    RendererDerivedPipeline e = {key, gpu_make_pipeline(&d)};
    // The record is looked up again by index after the pipeline is made, and the append goes
    // through that new pointer.
    rec = renderer_shader_record(r, record_index);
    dyn_array_append(&rec->derived, &e, sizeof e);
    return e.pipeline;
}

// ---------------------------------------------------------------------------------------------
// Draw order

u32 renderer_sort_draw_items(const RendererDrawItem* items, RendererDrawItem* sorted, u32 count, Allocator* a) {
    // An empty input returns 0 without allocating. The first radix pass orders positions by
    // instance_index. The second sorts sort_key values fed in that order, so the output is ordered
    // by sort_key. Among equal keys, the order follows instance_index whenever the key sort keeps
    // input order.
    if (count == 0) return 0;
    // One allocation holds four arrays of count u32 each: keys, positions and their two scratch
    // arrays.
    u32* index_keys = (u32*)allocator_alloc(a, (u64)count * 4 * 4, 16, 0);
    u32* positions = index_keys + count;
    u32* scratch_keys = positions + count;
    u32* scratch_values = scratch_keys + count;
    for (u32 i = 0; i < count; ++i) {
        index_keys[i] = items[i].instance_index;
        positions[i] = i;
    }
    RadixSortOptions options = {};
    RadixSortResult by_index;
    radix_sort_pairs32(&by_index, index_keys, positions, scratch_keys, scratch_values, count, &options);
    u64* keys = (u64*)allocator_alloc(a, (u64)count * 8 * 2, 16, 0);
    u64* scratch64 = keys + count;
    u32* order = (u32*)allocator_alloc(a, (u64)count * 4 * 2, 16, 0);
    u32* scratch_order = order + count;
    for (u32 i = 0; i < count; ++i) {
        // The result's values pointer is read rather than positions, because the sorted values may
        // sit in either buffer.
        order[i] = by_index.values[i];
        keys[i] = items[order[i]].sort_key;
    }
    RadixSortResult by_key;
    radix_sort_pairs(&by_key, keys, order, scratch64, scratch_order, count, &options);
    // sorted receives copies of the items in their final order, and count is returned.
    for (u32 i = 0; i < count; ++i) sorted[i] = items[by_key.values[i]];
    allocator_free(a, order);
    allocator_free(a, keys);
    allocator_free(a, index_keys);
    return count;
}
