// UI draw submission.
#include "engine/ui/ui_draw.h"

#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/ui/ui_system.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ui_quad's _VSUniforms.
struct UIQuadUniforms {
    // Filled from ui_flush_quads's target_width and target_height.
    f32 target_width, target_height;  // pixels
    // Set to the append offset divided by UI_QUAD_BYTES; for example, an append at byte 2560 gives
    // 20.
    u32 first_quad;                   // element index of the batch's first quad in _Quads
    u32 zero;
};
// Must match the 16 bytes that ui_flush_quads hands to gpu_apply_uniform_data.
static_assert(sizeof(UIQuadUniforms) == 16, "ui_quad's vertex uniforms are 16 bytes");

// Indexed by the UI_BUFFER_* values (glyph 0, quad 1, clip-path 2, paint 3), the same order as
// k_ui_buffer_desc; used in growth log lines.
static const char* const k_ui_buffer_names[UI_BUFFER_COUNT] = {"glyph", "quad", "clip-path", "paint"};

// CPU-writable storage buffers of count * stride bytes, computed in u32; for example, 256 paints
// of 144 bytes give 36864 bytes.
static void ui_storage_buffer_desc(GpuBufferDesc* out, u32 count, u32 stride, const char* label) {
    *out = {};
    out->type = GPU_BUFFER_STORAGE;
    out->usage = GPU_BUFFER_USAGE_CPU_WRITE;
    out->size = count * stride;
    out->stride = stride;
    out->label = label;
}

void ui_quad_buffer_desc(GpuBufferDesc* out, u32 count) { ui_storage_buffer_desc(out, count, UI_QUAD_BYTES, "ui_quad: quads"); }
void ui_glyph_buffer_desc(GpuBufferDesc* out, u32 count) { ui_storage_buffer_desc(out, count, UI_GLYPH_BYTES, "ui_text: glyphs"); }
void ui_clip_path_buffer_desc(GpuBufferDesc* out, u32 count) {
    ui_storage_buffer_desc(out, count, UI_CLIP_PATH_BYTES, "ui_quad: ui_clip_paths");
}
void ui_paint_buffer_desc(GpuBufferDesc* out, u32 count) { ui_storage_buffer_desc(out, count, UI_PAINT_BYTES, "ui_quad: ui_paints"); }

// Entry b must describe the same buffer as k_ui_buffer_names[b], because ui_grow_buffers uses both
// with one index.
static UIBufferDescFn* const k_ui_buffer_desc[UI_BUFFER_COUNT] = {ui_glyph_buffer_desc, ui_quad_buffer_desc,
                                                                  ui_clip_path_buffer_desc, ui_paint_buffer_desc};

// ---------------------------------------------------------------------------------------------
// Creation

// A descriptor from a built-in shader blob: its code and bindings, triangles, no culling, no depth.
static void ui_pipeline_desc(GpuPipelineDesc* p, const void* blob, const char* name) {
    // Zeroing first leaves blend, attachments and no_depth off unless the caller sets them, which
    // lets one descriptor be reused for several pipelines.
    memset(p, 0, sizeof *p);
    const ShaderVariantBlobAsset* s = (const ShaderVariantBlobAsset*)blob;
    u32 n = 0;
    p->name = name;
    // BLOB_ARRAY_GET writes each array's element count into n, so n is reread after every call.
    p->vs_code = BLOB_ARRAY_GET(u8, &s->vs_bytecode, &n);
    p->vs_code_len = n;
    p->fs_code = BLOB_ARRAY_GET(u8, &s->fs_bytecode, &n);
    p->fs_code_len = n;
    const GpuUniformBlockDesc* ub = BLOB_ARRAY_GET(GpuUniformBlockDesc, &s->uniform_blocks, &n);
    // Each count is clamped to the descriptor's fixed array size before the copy, so extra blob
    // entries are dropped instead of overrunning items.
    p->uniform_blocks.count = KX_MIN(n, (u32)GPU_MAX_UNIFORM_BLOCKS);
    if (ub) memcpy(p->uniform_blocks.items, ub, p->uniform_blocks.count * sizeof *ub);
    const GpuStructuredBufferDesc* sb = BLOB_ARRAY_GET(GpuStructuredBufferDesc, &s->srv_buffers, &n);
    p->srv_buffers.count = KX_MIN(n, (u32)GPU_MAX_SRV_BUFFERS);
    if (sb) memcpy(p->srv_buffers.items, sb, p->srv_buffers.count * sizeof *sb);
    const GpuTextureBindingDesc* tb = BLOB_ARRAY_GET(GpuTextureBindingDesc, &s->texture_bindings, &n);
    p->texture_bindings.count = KX_MIN(n, (u32)GPU_MAX_TEXTURE_BINDINGS);
    if (tb) memcpy(p->texture_bindings.items, tb, p->texture_bindings.count * sizeof *tb);
    const GpuSamplerBindingDesc* sm = BLOB_ARRAY_GET(GpuSamplerBindingDesc, &s->sampler_bindings, &n);
    p->sampler_bindings.count = KX_MIN(n, (u32)GPU_MAX_SAMPLER_BINDINGS);
    if (sm) memcpy(p->sampler_bindings.items, sm, p->sampler_bindings.count * sizeof *sm);
    p->push_constants_size = s->push_constants_size;
    p->push_constants_stage = s->push_constants_stage;
    p->push_constants_binding = s->push_constants_binding;
    p->push_constants_base_instance = s->push_constants_base_instance;
    p->has_srv_heap = s->has_srv_heap;
    p->fs_output_mask = s->fs_output_mask;
    p->primitive = GPU_PRIMITIVE_TRIANGLES;
    p->cull_mode = GPU_CULL_NONE;
    p->depth_test = 0;
    p->depth_write = 0;
}

// The caller picks the colour source factor (SRC_ALPHA for target pipelines, ONE for text
// coverage); alpha always blends as ONE, ONE_MINUS_SRC_ALPHA.
static void ui_blend(GpuPipelineDesc* p, u32 src_color) {
    p->blend.enabled = 1;
    p->blend.src_factor = src_color;
    p->blend.dst_factor = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    p->blend.op = GPU_BLEND_OP_ADD;
    p->blend.src_factor_alpha = GPU_BLEND_ONE;
    p->blend.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    p->blend.op_alpha = GPU_BLEND_OP_ADD;
}

static void ui_one_attachment(GpuPipelineDesc* p, u32 format) {
    p->color_attachment_count = 1;
    p->color_formats[0] = format;
}

static GpuPipeline ui_make_target_pipeline(const void* blob, const char* name, const UIDrawState* g) {
    GpuPipelineDesc p;
    ui_pipeline_desc(&p, blob, name);
    ui_blend(&p, GPU_BLEND_SRC_ALPHA);
    // With no UI target the attachment count stays 0 from the memset.
    if (g->has_target) ui_one_attachment(&p, g->target_format);
    return gpu_make_pipeline(&p);
}

void ui_make_backdrop_pipelines(UISystem* ui) {
    UIDrawState* g = &ui->gpu;
    // Runs once: not without a device, and not when the down pipeline already has a nonzero
    // generation. Both backdrop pipelines render into RGBA16F.
    if (!g->made || g->backdrop_down_pipeline.gen != 0) return;
    GpuPipelineDesc p;
    ui_pipeline_desc(&p, embedded_ui_backdrop_down_shader(), "ui_backdrop_down");
    ui_one_attachment(&p, GPU_TEXTURE_FORMAT_RGBA16F);
    p.no_depth = 1;
    g->backdrop_down_pipeline = gpu_make_pipeline(&p);
    ui_pipeline_desc(&p, embedded_ui_backdrop_blur_shader(), "ui_backdrop_blur");
    ui_one_attachment(&p, GPU_TEXTURE_FORMAT_RGBA16F);
    p.no_depth = 1;
    g->backdrop_blur_pipeline = gpu_make_pipeline(&p);
}

void ui_create_gpu_resources(UISystem* ui, GpuRenderTarget render_target) {
    if (!gpu_is_initialized()) return;
    UIDrawState* g = &ui->gpu;
    // A handle whose high 32 bits are zero stands for the swap chain, whose format is taken as
    // RGBA8_SRGB here.
    g->has_target = (render_target >> 32) != 0;
    g->target_format = g->has_target ? gpu_get_render_target_format(render_target, 0) : (u32)GPU_TEXTURE_FORMAT_RGBA8_SRGB;

    g->quad_pipeline = ui_make_target_pipeline(embedded_ui_quad_shader(), "ui_quad", g);
    g->text_pipeline = ui_make_target_pipeline(embedded_ui_text_shader(), "ui_text", g);
    g->text_shadow_pipeline = ui_make_target_pipeline(embedded_ui_text_shadow_shader(), "ui_text_shadow", g);

    GpuPipelineDesc p;
    // The coverage pipeline keeps ui_text's bindings and takes only the coverage shader's code,
    // blending ONE into a single R8 attachment with no depth.
    ui_pipeline_desc(&p, embedded_ui_text_shader(), "ui_text_coverage");
    GpuPipelineDesc coverage;
    ui_pipeline_desc(&coverage, embedded_ui_text_coverage_shader(), "ui_text_coverage");
    p.vs_code = coverage.vs_code;
    p.vs_code_len = coverage.vs_code_len;
    p.fs_code = coverage.fs_code;
    p.fs_code_len = coverage.fs_code_len;
    ui_blend(&p, GPU_BLEND_ONE);
    ui_one_attachment(&p, GPU_TEXTURE_FORMAT_R8);
    p.no_depth = 1;
    g->text_coverage_pipeline = gpu_make_pipeline(&p);

    // Reusing p is fine because ui_pipeline_desc clears the blend and attachments of the coverage
    // setup.
    ui_pipeline_desc(&p, embedded_ui_shadow_blur_shader(), "ui_shadow_blur");
    ui_one_attachment(&p, GPU_TEXTURE_FORMAT_R8);
    p.no_depth = 1;
    g->shadow_blur_pipeline = gpu_make_pipeline(&p);

    g->max_quads = ui->max_quads;
    g->max_glyphs = ui->max_glyphs;
    // Initial capacities are indexed by buffer value, while creation runs in the order paint,
    // clip-path, glyph, quad.
    const u32 initial[UI_BUFFER_COUNT] = {ui->initial_glyphs, ui->initial_quads, UI_CLIP_PATH_INITIAL, UI_PAINT_INITIAL};
    const u32 order[UI_BUFFER_COUNT] = {UI_BUFFER_PAINT, UI_BUFFER_CLIP_PATH, UI_BUFFER_GLYPH, UI_BUFFER_QUAD};
    for (u32 i = 0; i < UI_BUFFER_COUNT; ++i) {
        u32 b = order[i];
        GpuBufferDesc d;
        k_ui_buffer_desc[b](&d, initial[b]);
        g->buffers[b] = gpu_make_buffer(&d);
        g->capacity[b] = initial[b];
    }

    static const u32 white = 0xFFFFFFFFu;
    GpuTextureDesc t = {};
    t.data = &white;
    t.data_size = 4;
    t.data_type = GPU_TEXTURE_DATA_RGBA8;
    t.width = 1;
    t.height = 1;
    g->white_texture = gpu_make_texture(&t);
    // All bits set matches no frame index, so the first ui_grow_buffers never sees a buffer as
    // appended this frame.
    for (u32 b = 0; b < UI_BUFFER_COUNT; ++b) g->last_append[b] = ~0ull;
    g->paints_usable = 1;
    g->made = 1;
}

// ---------------------------------------------------------------------------------------------
// Uploads

static u32 ui_grow_target(u32 capacity, u32 wanted_extra) { return KX_MAX(2 * capacity, capacity + wanted_extra); }

static void ui_raise_request(UIDrawState* g, u32 buffer, u32 value) {
    g->grow_request[buffer] = KX_MAX(g->grow_request[buffer], value);
}

b32 ui_upload_clip_paths(UISystem* ui) {
    UIDrawState* g = &ui->gpu;
    // The clip value of the walk restarts each frame; a negative path count is treated as 0.
    g->clip_value = 0;
    u32 count = ui->clip_path_count > 0 ? (u32)ui->clip_path_count : 0;
    if (count == 0 || !g->made) return 1;
    u32 cap = g->capacity[UI_BUFFER_CLIP_PATH];
    // On overflow a growth to max(2 * cap, cap + count) is requested; for example, cap 256 and 300
    // paths ask for 556. Returning 0 makes the frame draw unclipped.
    if (gpu_buffer_would_overflow(g->buffers[UI_BUFFER_CLIP_PATH], count * UI_CLIP_PATH_BYTES)) {
        ui_raise_request(g, UI_BUFFER_CLIP_PATH, ui_grow_target(cap, count));
        if (!g->warned[UI_BUFFER_CLIP_PATH]) {
            g->warned[UI_BUFFER_CLIP_PATH] = 1;
            LOG_WARN("ui", "ui: clip-path buffer full (capacity %), drawing this frame unclipped", fa_u32(cap));
        }
        return 0;
    }
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    UIClipPathGpu* records = (UIClipPathGpu*)arena_alloc(scratch, (u64)count * sizeof(UIClipPathGpu), 16, 1);
    for (u32 i = 0; i < count; ++i) {
        const Lyt__ClipPathNode* node = &ui->clip_paths[i];
        const Lyt_Transform2D* t = &node->transform;
        // Only the first 8 points fit a record; more are ignored.
        u32 points = KX_MIN(node->pointCount, 8u);
        // The axis-aligned branch drops the m01 and m10 terms, which are zero there, so both
        // branches give the same point. Points end in target pixels after the dpr scale.
        b32 axis_aligned = t->m10 == 0.0f && t->m01 == 0.0f;
        for (u32 k = 0; k < points; ++k) {
            f32 x = node->points[k].x, y = node->points[k].y;
            f32 px = axis_aligned ? t->m00 * x + t->tx : t->m00 * x + t->m01 * y + t->tx;
            f32 py = axis_aligned ? t->m11 * y + t->ty : t->m10 * x + t->m11 * y + t->ty;
            records[i].points[k][0] = px * ui->dpr;
            records[i].points[k][1] = py * ui->dpr;
        }
        records[i].count = (f32)points;
        // Worked example: path 5 with a parent value of 2 stores 5 - 2 + 1 = 4; a parent value of
        // 0 or less stores 0.
        records[i].parent = node->parent > 0 ? (f32)((i32)i - node->parent + 1) : 0.0f;
    }
    // Marking the append frame holds off the growth of this buffer until a frame in which it was
    // not appended.
    g->last_append[UI_BUFFER_CLIP_PATH] = gpu_get_frame_index();
    u32 offset = gpu_append_buffer(g->buffers[UI_BUFFER_CLIP_PATH], records, count * UI_CLIP_PATH_BYTES);
    // The base is in records, not bytes, so the shader can index _ClipPaths directly.
    g->clip_path_base = offset / UI_CLIP_PATH_BYTES;
    temp_end(&scope);
    return 1;
}

void ui_upload_paints(UISystem* ui) {
    UIDrawState* g = &ui->gpu;
    // Paints count as usable unless this frame's upload overflows; an overflow keeps paint_base at
    // 0 and makes paints unusable.
    g->paints_usable = 1;
    g->paint_base = 0;
    u32 count = ui->paint_count;
    if (count == 0 || !g->made) return;
    u32 cap = g->capacity[UI_BUFFER_PAINT];
    if (gpu_buffer_would_overflow(g->buffers[UI_BUFFER_PAINT], count * UI_PAINT_BYTES)) {
        ui_raise_request(g, UI_BUFFER_PAINT, ui_grow_target(cap, count));
        if (!g->warned[UI_BUFFER_PAINT]) {
            g->warned[UI_BUFFER_PAINT] = 1;
            LOG_WARN("ui", "ui: paint buffer full (capacity %), gradients, backgrounds and backdrops draw their colour this frame",
                     fa_u32(cap));
        }
        g->paints_usable = 0;
        return;
    }
    g->last_append[UI_BUFFER_PAINT] = gpu_get_frame_index();
    u32 offset = gpu_append_buffer(g->buffers[UI_BUFFER_PAINT], ui->paints, count * UI_PAINT_BYTES);
    g->paint_base = offset / UI_PAINT_BYTES;
}

// Glyphs are counted as submitted even without a device, and a return of 1 always means the caller
// drops the draw.
b32 ui_glyph_buffer_full(UISystem* ui, u32 bytes) {
    UIDrawState* g = &ui->gpu;
    u32 glyphs = bytes / UI_GLYPH_BYTES;
    g->glyphs_submitted += glyphs;
    if (!g->made) return 1;
    if (gpu_buffer_would_overflow(g->buffers[UI_BUFFER_GLYPH], bytes)) {
        // Dropped glyphs add up over the frame, so the request covers all of them; for example,
        // cap 1000 with 1500 dropped asks for max(2000, 2500) = 2500, capped at max_glyphs. No
        // request is made once cap reaches max_glyphs.
        g->glyphs_not_fit += glyphs;
        u32 cap = g->capacity[UI_BUFFER_GLYPH];
        if (cap < g->max_glyphs)
            ui_raise_request(g, UI_BUFFER_GLYPH, KX_MIN(ui_grow_target(cap, g->glyphs_not_fit), g->max_glyphs));
        if (!g->warned[UI_BUFFER_GLYPH]) {
            g->warned[UI_BUFFER_GLYPH] = 1;
            LOG_WARN("ui",
                     "ui: glyph buffer full at % elements (ceiling %), dropping a batch — this frame renders short. raise "
                     "UIInitDesc.initial_glyphs; max_glyphs is only the ceiling",
                     fa_u32(cap), fa_u32(g->max_glyphs));
        }
        g->glyph_batches_dropped += 1;
        return 1;
    }
    g->last_append[UI_BUFFER_GLYPH] = gpu_get_frame_index();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Quad batches

void ui_flush_quads(UISystem* ui, f32 target_width, f32 target_height, u32 first, u32 count, GpuTexture texture,
                    u32 vertices_per_instance) {
    // An empty batch is neither counted nor drawn.
    if (count == 0) return;
    UIDrawState* g = &ui->gpu;
    g->quads_submitted += count;
    if (!g->made) return;
    const u32 bytes = count * UI_QUAD_BYTES;
    if (gpu_buffer_would_overflow(g->buffers[UI_BUFFER_QUAD], bytes)) {
        g->quads_not_fit += count;
        const u32 cap = g->capacity[UI_BUFFER_QUAD];
        if (cap < g->max_quads)
            ui_raise_request(g, UI_BUFFER_QUAD, KX_MIN(ui_grow_target(cap, g->quads_not_fit), g->max_quads));
        if (!g->warned[UI_BUFFER_QUAD]) {
            g->warned[UI_BUFFER_QUAD] = 1;
            LOG_WARN("ui", "ui: quad buffer full (capacity=% cap=%), dropping a batch — raise UIInitDesc.max_quad_instances",
                     fa_u32(cap), fa_u32(g->max_quads));
        }
        g->quad_batches_dropped += 1;
        return;
    }
    g->last_append[UI_BUFFER_QUAD] = gpu_get_frame_index();
    // The append returns a byte offset, which is turned into the batch's first quad index for the
    // uniforms.
    const u32 offset = gpu_append_buffer(g->buffers[UI_BUFFER_QUAD], &ui->quad_staging[first], bytes);

    gpu_apply_pipeline(g->quad_pipeline);
    UIQuadUniforms u = {target_width, target_height, offset / UI_QUAD_BYTES, 0};
    gpu_apply_uniform_data(0, &u, sizeof u);
    GpuBindings b = {};
    b.srv_buffer_count = 3;
    b.srv_buffers[0] = g->buffers[UI_BUFFER_QUAD];
    b.srv_buffers[1] = g->buffers[UI_BUFFER_CLIP_PATH];
    b.srv_buffers[2] = g->buffers[UI_BUFFER_PAINT];
    b.texture_count = 2;
    b.textures[0] = texture;
    // The second texture slot always holds something: the backdrop atlas once it exists, else the
    // white texture.
    b.textures[1] = g->backdrop_atlas ? gpu_get_render_target_texture(g->backdrop_atlas, 0) : g->white_texture;
    gpu_apply_bindings(&b);
    // Draws count instances of vertices_per_instance vertices each.
    gpu_draw(vertices_per_instance, count);
}

// ---------------------------------------------------------------------------------------------
// Growth

void ui_grow_buffer(UISystem* ui, GpuBuffer* buffer, u32* capacity, u32* request, UIBufferDescFn* desc_fn, const char* name) {
    (void)ui;
    GpuBufferDesc d;
    desc_fn(&d, *request);
    GpuBuffer made = gpu_make_buffer(&d);
    // A handle with zero high 32 bits means creation failed; the old buffer and capacity are kept.
    if (!(made >> 32)) {
        LOG_ERROR("ui", "ui: failed to grow % buffer to % elements", fa_cstr(name), fa_u32(*request));
    } else {
        GpuBuffer old = *buffer;
        *buffer = made;
        *capacity = *request;
        // The old buffer is destroyed only after the new one is stored; ui_grow_buffers calls this
        // only for a buffer not appended in the current GPU frame.
        gpu_destroy_buffer(old);
        LOG_INFO("ui", "ui: grew % buffer to % elements", fa_cstr(name), fa_u32(*capacity));
    }
    *request = 0;
}

void ui_grow_buffers(UISystem* ui) {
    UIDrawState* g = &ui->gpu;
    if (!g->made) return;
    u64 frame = gpu_get_frame_index();
    // Runs once per GPU frame: it clears the per-frame warnings and drop counts, records new peaks
    // and logs when one is reached. A new quad peak also raises the glyph peak when that is
    // higher.
    if (frame != g->last_frame_seen) {
        for (u32 i = 0; i < UI_BUFFER_COUNT; ++i) g->warned[i] = 0;
        g->quads_not_fit = 0;
        g->glyphs_not_fit = 0;
        g->last_frame_seen = frame;
        b32 peak = 0;
        if (g->quads_submitted > g->peak_quads) {
            g->peak_quads = g->quads_submitted;
            g->peak_glyphs = KX_MAX(g->peak_glyphs, g->glyphs_submitted);
            peak = 1;
        } else if (g->glyphs_submitted > g->peak_glyphs) {
            g->peak_glyphs = g->glyphs_submitted;
            peak = 1;
        }
        if (peak)
            LOG_INFO("ui", "ui: peak use % quads (capacity %), % glyphs (capacity %)", fa_u32(g->peak_quads),
                     fa_u32(g->capacity[UI_BUFFER_QUAD]), fa_u32(g->peak_glyphs), fa_u32(g->capacity[UI_BUFFER_GLYPH]));
        g->quads_submitted = 0;
        g->glyphs_submitted = 0;
        g->glyph_draw_calls = 0;
    }
    for (u32 b = 0; b < UI_BUFFER_COUNT; ++b) {
        // A request for a buffer appended in the current GPU frame stays pending until a later
        // frame start.
        if (g->grow_request[b] && g->last_append[b] != frame)
            ui_grow_buffer(ui, &g->buffers[b], &g->capacity[b], &g->grow_request[b], k_ui_buffer_desc[b], k_ui_buffer_names[b]);
    }
}
