// Renderer initialisation: the steps run in a fixed order (later steps read what earlier ones
// set), each a short function over the new state.
#include "engine/rendering/renderer.h"

#include <math.h>
#include <string.h>

#include "app/kx_app.h"
#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_ngx.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/gpu/gpu_texture_upload.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/blendshapes.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_prepare.h"
#include "engine/rendering/renderer_quality.h"
#include "engine/rendering/renderer_rperf.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_targets.h"
#include "engine/rendering/renderer_uniforms.h"
#include "engine/rendering/renderer_view_modes.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/offset_allocator.h"
#include "lib/stub.h"
#include "os/os.h"

// Plain reads of flags that are fixed during initialisation; set_switches and set_sizes write
// them, and nothing in this code changes them afterwards.
b32 renderer_gbuffer_enabled(const RendererState* r) { return r->gbuffer_enabled; }
b32 renderer_taau_enabled(const RendererState* r) { return r->taau_enabled; }
b32 renderer_view_modes_enabled(const RendererState* r) { return r->view_modes_enabled; }
u32 renderer_alpha_coverage_mode(const RendererState* r) { return r->alpha_coverage_mode; }

// Byte and word sizes of GPU records: a bone matrix and a transform are both twelve 32-bit values
// (48 bytes, 12 words), and a draw-data record is 64 bytes. The SMALL_ caps bound a buffer's first
// capacity unless full-size buffers are asked for.
enum : u32 {
    TRANSPARENT_INSTANCES_MAX = 32768,  // the sort key's 16-bit draw index
    SMALL_BUFFER_ELEMENTS = 16384,
    SMALL_DRAW_DATA_ELEMENTS = 1024,
    BONE_MATRIX_BYTES = 48,
    DRAW_DATA_BYTES = 64,
    TRANSFORM_WORDS = 12,
};

// Zero in the init description means "use the default", so an explicit 0 can never be requested
// for the limits that go through here.
static u32 renderer_or_default(u32 v, u32 d) { return v ? v : d; }

// Resolves every limit from the description. Some defaults follow limits resolved earlier, so the
// order of the assignments matters: transform records, visible instances and shadow casters
// default to max_submesh_instances (8192 unless set), and bone palettes default to
// max_model_instances (1024 unless set).
RendererLimits renderer_resolve_limits(const RendererInitDesc* d) {
    RendererLimits l = {};
    l.max_buckets = renderer_or_default(d->max_buckets, 256);
    l.max_bones = renderer_or_default(d->max_bones, 1024);
    l.max_submeshes = renderer_or_default(d->max_submeshes, 4096);
    l.max_submesh_instances = renderer_or_default(d->max_submesh_instances, 8192);
    l.max_transform_records = renderer_or_default(d->max_transform_records, l.max_submesh_instances);
    // This limit has no default: 0 leaves batch_instance_capacity at 0, which then adds nothing to
    // the reserves in create_buffers and set_shadows.
    l.max_batch_instances = d->max_batch_instances;
    l.max_batches = renderer_or_default(d->max_batches, 64);
    l.max_visible_instances = renderer_or_default(d->max_visible_instances, l.max_submesh_instances);
    // Clamped to the range 1..5: 0 gives 1, 3 stays 3, and 7 gives 5.
    l.max_passes_per_instance = d->max_passes_per_instance == 0 ? 1 : d->max_passes_per_instance > 5 ? 5 : d->max_passes_per_instance;
    l.max_models = renderer_or_default(d->max_models, 256);
    l.max_model_instances = renderer_or_default(d->max_model_instances, 1024);
    l.max_bone_palettes = renderer_or_default(d->max_bone_palettes, l.max_model_instances);
    l.max_shadow_caster_instances = renderer_or_default(d->max_shadow_caster_instances, l.max_submesh_instances);
    u32 transparent = d->max_transparent_instances;
    if (transparent == 0) {
        // One sixteenth of the submesh instances, but at least 1024: the default of 8192 gives
        // 512, so 1024 is used, while 32768 gives 2048.
        transparent = l.max_submesh_instances / 16 > 1024 ? l.max_submesh_instances / 16 : 1024;
    } else if (transparent > TRANSPARENT_INSTANCES_MAX) {
        LOG_ERROR("rendering", "renderer: max_transparent_instances % exceeds % (the sort key's 16-bit draw index); clamped", fa_u32(transparent),
                  fa_u32(TRANSPARENT_INSTANCES_MAX));
        transparent = TRANSPARENT_INSTANCES_MAX;
    }
    l.max_transparent_instances = transparent;
    l.instance_submesh_capacity = renderer_or_default(d->instance_submesh_capacity, 8);
    l.max_materials = renderer_or_default(d->max_materials, 1024);
    if (l.max_batch_instances) {
        // Adds one eighth of headroom, rounded up, and then rounds up again to a bin size of the
        // offset allocator. For example, 100 batch instances give extra = (100 + 7) / 8 = 13, so
        // 113 is passed to oa_bin_round_up.
        u32 extra = (l.max_batch_instances + 7) / 8;
        l.batch_instance_capacity = (u32)oa_bin_round_up(l.max_batch_instances + extra);
    }
    l.vertex_buffer_size = d->vertex_buffer_size ? d->vertex_buffer_size : KX_MB(8);
    l.index_buffer_size = d->index_buffer_size ? d->index_buffer_size : KX_MB(4);
    // The default is 262144 bytes, which create_buffers turns into 65536 four-byte elements.
    l.material_buffer_bytes = renderer_or_default(d->material_buffer_bytes, 262144);
    return l;
}

// ---------------------------------------------------------------------------------------------
// Memory, the feature registry and the renderer's uniform blocks

static RendererState* create_state(const RendererInitDesc* d) {
    // The state lives in its own arena, with 64 MB reserved unless the description sets
    // shared_arena_bytes. Everything allocated through r->allocator shares this arena and is freed
    // by one arena_destroy, which is why renderer_shutdown destroys it last.
    u64 reserve = d->shared_arena_bytes ? d->shared_arena_bytes : KX_MB(64);
    Arena* arena = arena_create_tagged(reserve, KX_KB(64), __FILE__, __LINE__);
    if (arena->tracked) memory_tracker_set_owner(arena->tracker_id, arena, "renderer: shared");
    RendererState* r = (RendererState*)arena_alloc(arena, sizeof(RendererState), 16, 1);
    r->arena = arena;
    allocator_from_arena(&r->allocator, arena);
    r->quality_level = RENDERER_QUALITY_NONE;
    // Feature slots and per-phase lists start empty; the features added later in renderer_init
    // fill them.
    dyn_array_init(&r->feature_slots, &r->allocator, 16, sizeof(RendererFeatureSlot), 0);
    for (DynArray& list : r->phase_lists) dyn_array_init(&list, &r->allocator, 8, sizeof(u32), 0);
    // -1 marks that no feature is being recorded.
    r->recording_feature = -1;
    r->projection_params[0] = 2.0f;
    r->projection_params[1] = 1.0f;
    r->projection_params[2] = 1.0f;
    dyn_array_init(&r->uniform_blocks, &r->allocator, 8, sizeof(RendererUniformBlock), 0);
    // Lighting member names are hashed once with FNV-1a, so later lookups compare 32-bit hashes
    // rather than strings.
    for (u32 i = 0; i < RENDERER_LIGHTING_MEMBERS; ++i) r->lighting_member_hashes[i] = fnv1a32_cstr(renderer_lighting_members[i].name);
    // Marked dirty so that the lighting data is written on first use rather than assumed to be
    // current.
    r->lighting_dirty = 1;
    return r;
}

struct DefaultBlock {
    const char* name;
    u32 size;
    u32 word;     // a word set to `value` (-1) or 1.0f; all others zero
    i32 value;
    u32 float_one_word;  // 0: none
};

// Gives each named uniform block its default contents through renderer_set_default_uniforms,
// building the contents one block at a time in a shared word buffer.
static void register_default_blocks(RendererState* r) {
    static const DefaultBlock k_blocks[] = {
        {"_KxAoInput", 48, 0, -1, 1},      {"_KxAmbientInput", 32, 0, -1, 0}, {"_KxFogInput", 160, 0, 0, 0},
        {"_KxClouds", 448, 0, 0, 0},       {"_KxCloudShadow", 48, 0, 0, 0},   {"_KxReflectionInput", 32, 0, 0, 0},
        {"_KxWaterInput", 192, 0, 0, 0},   {"_KxAerialPerspective", 32, 0, 0, 0}, {"_KxClusters", 48, 0, 0, 0},
        {"_KxDecals", 16, 0, 0, 0},        {"_KxExposureInput", 16, 0, 0, 0}, {"_KxBloomInput", 32, 4, -1, 0},
        {"_KxLensFlareInput", 16, 1, -1, 0}, {"_KxGodRaysInput", 16, 1, -1, 0}, {"_KxShadowInput", 384, 87, -1, 0},
        {"_KxProbes", 6176, 0, 0, 0},
    };
    // Sized for the largest block, _KxProbes at 6176 bytes (1544 words). Each pass clears only the
    // first b.size bytes, which covers everything a block of that size hands on, so nothing from
    // an earlier, larger block leaks through.
    u32 words[6176 / 4];
    for (const DefaultBlock& b : k_blocks) {
        memset(words, 0, b.size);
        // A value of -1 stores all bits set, 0xFFFFFFFF, while a value of 0 just rewrites the zero
        // already there. For example, _KxShadowInput is 384 bytes (96 words), and its word 87 gets
        // all bits set.
        words[b.word] = (u32)b.value;
        // Of the listed blocks only _KxAoInput has a nonzero float_one_word, so its word 1 holds
        // 1.0f next to word 0 = 0xFFFFFFFF.
        if (b.float_one_word) {
            f32 one = 1.0f;
            memcpy(&words[b.float_one_word], &one, 4);
        }
        renderer_set_default_uniforms(r, b.name, words, b.size);
    }
}

// Hashes the storage names that share one zero-filled static buffer, then creates that buffer. Its
// handle is later passed to the blendshape system as well.
static void create_neutral_storage(RendererState* r) {
    static const char* const k_names[] = {"_ClusterLights", "_ClusterBitmask", "_DecalRecords", "_DecalBitmask",
                                          "_KxExposureState", "_KxSkySh", "_KxProbeSh"};
    dyn_array_init(&r->neutral_storage_names, &r->allocator, 8, sizeof(u32), 0);
    for (const char* name : k_names) DYN_ARRAY_PUSH(u32, &r->neutral_storage_names, fnv1a32_cstr(name));
    // A static zero array serves as the upload source, so no allocation is needed for it.
    static const u8 k_zeros[RENDERER_NEUTRAL_STORAGE_BYTES] = {};
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_STATIC;
    b.size = RENDERER_NEUTRAL_STORAGE_BYTES;
    b.stride = 4;
    b.data = k_zeros;
    b.label = "renderer: neutral storage block";
    r->neutral_storage_block = gpu_make_buffer(&b);
}

// ---------------------------------------------------------------------------------------------
// Switches and sizes

static f32 srgb_to_linear(f32 c) { return c <= 0.04045f ? c * 0.07739938f : powf((c + 0.055f) / 1.055f, 2.4f); }

static void set_switches(RendererState* r, const RendererInitDesc* d) {
    // The sample count defaults to 1, and a G-buffer renderer is forced back to 1 a few steps
    // below, whatever was asked for.
    r->sample_count = renderer_or_default(d->sample_count, 1);
    r->gbuffer_enabled = d->gbuffer_enabled ? 1 : 0;
    r->layer_mask = 1;
    if (d->view_modes) LOG_WARN("rendering", "renderer: view_modes is a development feature; off in this build");
    // Always off here, whatever the description asks; the view-mode feature is still added in
    // add_core_features.
    r->view_modes_enabled = 0;
    if (r->gbuffer_enabled) r->sample_count = 1;
    r->alpha_coverage_mode = RENDERER_ALPHA_COVERAGE_MASK;
    // Hardware alpha-to-coverage is chosen only when alpha_coverage is exactly 1 and the check on
    // the R11G11B10F HDR format returns nonzero. Otherwise the shader mask set just above stays.
    if (d->alpha_coverage == 1) {
        if (stub_return_one(GPU_TEXTURE_FORMAT_R11G11B10F)) {
            r->alpha_coverage_mode = RENDERER_ALPHA_COVERAGE_HW;
        } else {
            LOG_WARN("rendering", "renderer: hardware alpha-to-coverage is unavailable into the HDR target here; using the shader mask");
        }
    }
    // The colour channels go through the sRGB decode, which is linear (divide by 12.92) up to
    // 0.04045 and a 2.4 power above it; for example, 0.5 becomes about 0.214. Alpha is copied
    // unchanged.
    for (u32 i = 0; i < 3; ++i) r->clear_color_linear[i] = srgb_to_linear(d->clear_color[i]);
    r->clear_color_linear[3] = d->clear_color[3];
}

static void set_sizes(RendererState* r, const RendererInitDesc* d) {
    r->output_target = d->output_target;
    // An output target handle whose upper 32 bits are zero counts as no target. This is the same
    // test the shutdown helpers use for handles that were never created.
    r->has_output_target = (d->output_target >> 32) != 0;
    if (r->has_output_target) {
        r->display_width = d->output_width;
        r->display_height = d->output_height;
        r->display_pixel_scale = 1.0f;
    } else if (KxApp* app = kx_app_get()) {
        // Without an output target, the app's window size and device pixel ratio are used.
        r->display_width = app->width;
        r->display_height = app->height;
        r->display_pixel_scale = app->dpr;
    } else {
        // With neither an output target nor an app, the display size is not set here; only the
        // pixel scale is.
        r->display_pixel_scale = 1.0f;
    }
    // upscale wins over render_scale, and either one must be positive to count. The result is
    // capped at 1, so render_scale 1.5 with no upscale gives 1.0, while upscale 0.67 gives 0.67.
    f32 scale = d->upscale > 0.0f ? d->upscale : d->render_scale > 0.0f ? d->render_scale : 1.0f;
    r->render_scale = scale > 1.0f ? 1.0f : scale;
    // The hardware upscaler needs the G-buffer path; without the hardware upscaler, the quality
    // value stays 5.
    r->hardware_upscaler = d->hardware_upscaler && d->gbuffer_enabled;
    r->upscaler_quality = r->hardware_upscaler ? d->hardware_upscaler_quality : 5;
    // The hardware upscaler is started only when asked for and not disabled. upscaler_started is
    // what add_features_1_to_9 reads later when it sets up the temporal feature.
    if (d->start_hardware_upscaler && !d->upscaler_disabled) {
        gpu_temporal_upscaler_start();
        r->upscaler_started = 1;
    }
    r->upscaler_disabled = d->upscaler_disabled;
    r->temporal_option_1 = d->temporal_option_1;
    r->temporal_option_2 = d->temporal_option_2;
    // A first computation for the TAAU decision; the final one follows once it is known.
    renderer_compute_render_size(r);
    // TAAU needs the G-buffer plus either the hardware upscaler or a render below display size.
    // With the G-buffer on, an effective scale of 0.75 turns TAAU on, while 1.0 without hardware
    // leaves it off.
    r->taau_enabled = r->gbuffer_enabled && (r->hardware_upscaler || r->effective_scale < 1.0f);
    renderer_compute_render_size(r);
}

// ---------------------------------------------------------------------------------------------
// Targets, textures and buffers

static u32 hdr_formats(const RendererState* r, u32* formats);

// Must follow set_sizes, because both the target size and the attachment count (through
// taau_enabled) come from it.
static void create_hdr_target(RendererState* r) {
    GpuRenderTargetDesc t = {};
    t.label = r->gbuffer_enabled ? "renderer: hdr gbuffer target" : "renderer: hdr target";
    t.width = r->render_width;
    t.height = r->render_height;
    t.color_attachment_count = hdr_formats(r, t.color_formats);
    t.sample_count = r->sample_count;
    t.mip_levels = 1;
    // The clear colour is the linear one computed in set_switches.
    memcpy(t.clear_color, r->clear_color_linear, sizeof t.clear_color);
    r->hdr_target = gpu_make_render_target(&t);
}

// The single-sample structure pass's target: the pre-pass's normals and depth.
static void create_structure_target(RendererState* r) {
    GpuRenderTargetDesc t = {};
    t.label = "renderer: structure target";
    t.width = r->render_width;
    t.height = r->render_height;
    t.color_attachment_count = 1;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    t.sample_count = 1;
    t.mip_levels = 1;
    r->structure_target = gpu_make_render_target(&t);
}

// A 1x1 depth-only target, labelled for use when shadows are off.
static void create_default_depth_target(RendererState* r) {
    GpuRenderTargetDesc t = {};
    t.label = "renderer: default depth (shadow off)";
    t.width = 1;
    t.height = 1;
    t.depth_only = 1;
    r->default_depth_target = gpu_make_render_target(&t);
}


// Builds a 1x1 texture from one RGBA8 pixel and returns its handle packed into 64 bits. srgb
// selects the sRGB data type and flag; otherwise the bytes are uploaded as linear data.
static u64 texture_1x1(const u8 rgba[4], b32 srgb) {
    GpuTextureDesc t = {};
    t.data = rgba;
    t.data_size = 4;
    t.data_type = srgb ? GPU_TEXTURE_DATA_RGBA8 : GPU_TEXTURE_DATA_RGBA8_LINEAR;
    t.width = 1;
    t.height = 1;
    t.srgb = srgb;
    return gpu_texture_bits(gpu_make_texture(&t));
}

// The same one-pixel texture, but with an explicit kind (2D array or 3D), one layer and one mip.
static u64 texture_1x1_kind(const u8 rgba[4], u32 kind, const char* label) {
    GpuTextureMipsDesc t = {};
    t.kind = kind;
    t.format = GPU_TEXTURE_FORMAT_RGBA8;
    t.width = 1;
    t.height = 1;
    t.depth_or_layers = 1;
    t.mip_count = 1;
    t.data = rgba;
    t.data_size = 4;
    t.label = label;
    return gpu_texture_bits(gpu_make_texture_mips(&t));
}

// Makes the four 2D defaults. Only white is sRGB, so the normal, black and magenta bytes reach
// shaders without an sRGB decode.
static void create_default_textures(RendererState* r) {
    static const u8 k_white[4] = {255, 255, 255, 255}, k_normal[4] = {128, 128, 0, 255}, k_black[4] = {0, 0, 0, 255},
                    k_magenta[4] = {255, 0, 255, 255};
    r->white_texture = texture_1x1(k_white, 1);
    r->flat_normal_texture = texture_1x1(k_normal, 0);
    r->black_texture = texture_1x1(k_black, 0);
    r->magenta_texture = texture_1x1(k_magenta, 0);
    // The index order of the array and volume defaults is white, white, flat normal, black,
    // magenta. Each index gets both a 2D-array texture and a 3D texture.
    const u8* const set[RENDERER_DEFAULT_ARRAY_TEXTURES] = {k_white, k_white, k_normal, k_black, k_magenta};
    for (u32 i = 0; i < RENDERER_DEFAULT_ARRAY_TEXTURES; ++i) {
        r->default_array_textures[i] = texture_1x1_kind(set[i], GPU_TEXTURE_KIND_2D_ARRAY, "renderer default 2D array");
        r->default_volume_textures[i] = texture_1x1_kind(set[i], GPU_TEXTURE_KIND_3D, "renderer default 3D");
    }
}

// Creates the 1024x32 RGBA32F storage texture used for grading, plus the compute pipeline that
// fills it. The pipeline's code, uniform blocks and thread-group sizes all come from the forward
// variant of the embedded grade_lut_bake shader blob.
static void create_grade_lut(RendererState* r) {
    GpuStorageTextureDesc t = {};
    t.kind = GPU_TEXTURE_KIND_2D;
    t.format = GPU_TEXTURE_FORMAT_RGBA32F;
    t.width = 1024;
    t.height = 32;
    t.label = "post_grade: lut";
    r->grade_lut = gpu_texture_bits(gpu_make_storage_texture(&t));
    const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find("grade_lut_bake", EMBEDDED_VARIANT_FORWARD);
    GpuComputePipelineDesc c = {};
    c.name = "grade_lut_bake";
    u32 n = 0;
    // blob_ptr_get sets n to the bytecode length; n is then reused for the uniform block count.
    c.cs_code = (const u8*)blob_ptr_get(&blob->cs_bytecode, "u8", 1, &n);
    c.cs_code_len = n;
    const GpuUniformBlockDesc* ubs = BLOB_ARRAY_GET(GpuUniformBlockDesc, &blob->uniform_blocks, &n);
    // Copies n block descriptions straight into the fixed items array, so the blob's block count
    // must fit in that array.
    memcpy(c.uniform_blocks.items, ubs, n * sizeof *ubs);
    c.uniform_blocks.count = n;
    // The look-up texture is the shader's one storage image.
    c.storage_textures.count = 1;
    c.storage_textures.items[0].binding = 0;
    c.storage_textures.items[0].format = GPU_TEXTURE_FORMAT_RGBA32F;
    c.has_storage_textures = 1;
    c.thread_group_x = blob->thread_group_x;
    c.thread_group_y = blob->thread_group_y;
    c.thread_group_z = blob->thread_group_z;
    r->grade_lut_pipeline = gpu_make_compute_pipeline(&c);
}

// The GpuStagedBuffer record is allocated from the renderer's arena, so at shutdown only
// gpu_staged_buffer_destroy is called for it. capacity and reserve are passed through as counts of
// elements of stride bytes.
static GpuStagedBuffer* staged_buffer(RendererState* r, u32 stride, u32 capacity, u32 reserve, Allocator* offsets, u32 max_allocs,
                                      const char* label) {
    GpuStagedBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.stride = stride;
    b.capacity = capacity;
    b.reserve = reserve;
    b.max_allocs = max_allocs;
    b.label = label;
    b.allocator = offsets;
    GpuStagedBuffer* s = (GpuStagedBuffer*)allocator_alloc(&r->allocator, sizeof(GpuStagedBuffer), 16, 1);
    return gpu_staged_buffer_create(s, &b);
}

// Works like staged_buffer, but with no separate offset allocator or allocation cap; the stream
// buffer is given the renderer allocator for its own use.
static GpuStreamBuffer* stream_buffer(RendererState* r, u32 stride, u32 capacity, u32 reserve, const char* label) {
    GpuStreamBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.stride = stride;
    b.capacity = capacity;
    b.reserve = reserve;
    b.allocator = &r->allocator;
    b.label = label;
    GpuStreamBuffer* s = (GpuStreamBuffer*)allocator_alloc(&r->allocator, sizeof(GpuStreamBuffer), 16, 1);
    return gpu_stream_buffer_create(s, &b);
}

// Caps an element count at 16384 unless full_size is set: 12 * 8192 = 98304 transform words start
// at 16384, while 5000 stays 5000.
static u32 small(u32 elements, b32 full_size) { return full_size || elements <= SMALL_BUFFER_ELEMENTS ? elements : SMALL_BUFFER_ELEMENTS; }

// Must run after renderer_resolve_limits has filled r->limits, since every size here comes from
// those limits.
static void create_buffers(RendererState* r, const RendererInitDesc* d) {
    const RendererLimits& l = r->limits;
    // Only the value 2 selects full-size buffers; 1 behaves like 0.
    b32 full = d->full_size_buffers == 2;
    u32 A = l.max_submesh_instances, E = l.max_transform_records, V = l.max_visible_instances, P = l.max_passes_per_instance;
    u32 Bc = l.batch_instance_capacity;
    // The default 262144 bytes become 65536 four-byte elements, and at most max_materials
    // allocations share them through the renderer allocator.
    r->material_buffer = staged_buffer(r, 4, l.material_buffer_bytes / 4, d->material_buffer_reserve_bytes / 4, &r->allocator,
                                       l.max_materials, "renderer: material buffer");
    // The draw-data buffer starts at no more than 1024 records unless full-size; its reserve
    // covers the batch capacity plus every submesh instance.
    u32 draw_data = full || A <= SMALL_DRAW_DATA_ELEMENTS ? A : SMALL_DRAW_DATA_ELEMENTS;
    r->draw_data_buffer = staged_buffer(r, DRAW_DATA_BYTES, draw_data, Bc + A, nullptr, 0, "renderer: draw data buffer");
    // Transforms take 12 words per record, and the offset allocator below hands out ranges of this
    // 12 * E word pool for up to E records.
    r->transforms = stream_buffer(r, 4, small(TRANSFORM_WORDS * E, full), TRANSFORM_WORDS * (Bc + E),
                                  "renderer: transforms (offset pool, cur+prev)");
    r->transform_allocator = (OffsetAllocator*)allocator_alloc(&r->allocator, sizeof(OffsetAllocator), 16, 1);
    oa_init(r->transform_allocator, TRANSFORM_WORDS * E, E, &r->allocator);
    // One instance-index word per pass per visible instance: 3 passes and 8192 visible instances
    // need 24576 words, which start at 16384 unless full-size.
    r->instance_indices = stream_buffer(r, 4, small(P * V, full), P * (Bc + V), "renderer: instance indices buffer");
    // Fills a static buffer with 0..A-1; for example, 8192 entries give a 32 KB buffer. The
    // temporary array is arena memory and is not freed separately.
    u32* identity = (u32*)allocator_alloc(&r->allocator, (u64)A * 4, 16, 0);
    for (u32 i = 0; i < A; ++i) identity[i] = i;
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_STATIC;
    b.size = A * 4;
    b.stride = 4;
    b.data = identity;
    b.label = "renderer: view identity indices";
    r->view_identity_indices = gpu_make_buffer(&b);
}

// The buffer sizes and reserves are taken from the description as given, while max_allocs uses the
// resolved submesh limit.
static void create_geometry_pool(RendererState* r, const RendererInitDesc* d) {
    GeometryPoolDesc g = {};
    g.vertex_buffer_size = d->vertex_buffer_size;
    g.vertex_buffer_reserve = d->vertex_buffer_reserve;
    g.index_buffer_size = d->index_buffer_size;
    g.index_buffer_reserve = d->index_buffer_reserve;
    g.max_allocs = r->limits.max_submeshes;
    g.name = "renderer: geometry";
    r->geometry = geometry_pool_create(&g, &r->allocator);
}

// Blendshapes get their own tracked 4 MB arena, which renderer_shutdown destroys right after the
// blendshape system itself.
static void create_blendshape_system(RendererState* r, const RendererInitDesc* d) {
    r->blendshape_arena = arena_create_tagged(KX_MB(4), 4096, __FILE__, __LINE__);
    if (r->blendshape_arena->tracked) memory_tracker_set_owner(r->blendshape_arena->tracker_id, r->blendshape_arena, "renderer: blendshape_sys");
    allocator_from_arena(&r->blendshape_allocator, r->blendshape_arena);
    r->blendshapes = blendshape_system_create(&r->blendshape_allocator, &d->blendshapes, r->neutral_storage_block);
}

// Both reads go through the geometry pool, so they are only meaningful after create_geometry_pool.
u64 renderer_geometry_vertex_buffer(const RendererState* r) { return geometry_pool_vertex_buffer(r->geometry); }
u64 renderer_geometry_index_buffer(const RendererState* r) { return geometry_pool_index_buffer(r->geometry); }

// Holds one 48-byte 3x4 matrix per bone. With the G-buffer, the palette has two halves of
// max_bones entries each, and each half gets an identity matrix in its first slot.
static void create_bone_palette(RendererState* r) {
    u32 bones = r->limits.max_bones;
    u32 count = r->gbuffer_enabled ? 2 * bones : bones;
    r->bone_palette = stream_buffer(r, BONE_MATRIX_BYTES, count, 0, "renderer: bone palette");
    static const f32 k_identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // k_identity is the 3x4 identity matrix, written row by row.
    gpu_stream_buffer_write(r->bone_palette, 0, k_identity, 1);
    if (r->gbuffer_enabled) gpu_stream_buffer_write(r->bone_palette, bones, k_identity, 1);
    r->bone_palette_allocator = (OffsetAllocator*)allocator_alloc(&r->allocator, sizeof(OffsetAllocator), 16, 1);
    // The offset allocator spans one half (max_bones entries) and allows max_bone_palettes + 64
    // allocations, which is 1088 with the defaults.
    oa_init(r->bone_palette_allocator, bones, r->limits.max_bone_palettes + 64, &r->allocator);
}

// ---------------------------------------------------------------------------------------------
// Pipelines from built-in descriptions

static u64 make_builtin_pipeline(const char* name, const ShaderPipelineStateBlob* state, GpuPipelineDesc* desc) {
    const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find(name, EMBEDDED_VARIANT_FORWARD);
    GpuPipelineDesc base;
    renderer_read_shader_reflection(blob, name, state, &base);
    // The caller's pass settings (formats, samples, depth compare) stay; the shader's part is read.
    u32 compare = desc->depth_compare;
    u32 color_count = desc->color_attachment_count;
    u32 formats[GPU_MAX_COLOR_ATTACHMENTS];
    memcpy(formats, desc->color_formats, sizeof formats);
    u32 samples = desc->sample_count;
    b32 no_depth = desc->no_depth;
    *desc = base;
    // The shader's description has just replaced every field, so the saved pass fields are written
    // back over it.
    desc->depth_compare = compare;
    desc->color_attachment_count = color_count;
    memcpy(desc->color_formats, formats, sizeof formats);
    desc->sample_count = samples;
    desc->no_depth = no_depth;
    return gpu_pipeline_bits(gpu_make_pipeline(desc));
}

// The HDR target's colour formats in attachment order: forward, G-buffer (3) or TAAU (6).
static u32 hdr_formats(const RendererState* r, u32* formats) {
    static const u32 k_formats[RENDERER_HDR_ATTACHMENTS_MAX] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RG16F,
                                                                 GPU_TEXTURE_FORMAT_RGBA8,      GPU_TEXTURE_FORMAT_R32F,
                                                                 GPU_TEXTURE_FORMAT_R8,         GPU_TEXTURE_FORMAT_R11G11B10F};
    // TAAU uses all six attachments, the G-buffer alone uses the first three, and forward uses
    // only the R11G11B10F colour.
    u32 count = r->taau_enabled ? 6 : r->gbuffer_enabled ? 3 : 1;
    memcpy(formats, k_formats, count * sizeof(u32));
    // Under TAAU, the third attachment is RG8 rather than RGBA8.
    if (r->taau_enabled) formats[2] = GPU_TEXTURE_FORMAT_RG8;
    return count;
}

// A built-in pipeline completed for a phase of the frame; `always` makes its depth test pass
// everywhere (the shadow atlas's clear and restore).
static u64 make_phase_pipeline(RendererState* r, const char* name, const ShaderPipelineStateBlob* state, u32 phase, b32 always) {
    // Unlike make_builtin_pipeline, the pass settings come from renderer_pipeline_desc_for_phase
    // for the given phase after the reflection is read. `always` then overrides only the depth
    // compare.
    const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find(name, EMBEDDED_VARIANT_FORWARD);
    GpuPipelineDesc desc;
    renderer_read_shader_reflection(blob, name, state, &desc);
    renderer_pipeline_desc_for_phase(r, phase, &desc);
    if (always) desc.depth_compare = GPU_COMPARE_ALWAYS;
    return gpu_pipeline_bits(gpu_make_pipeline(&desc));
}

// The blit writes one R11G11B10F colour at one sample with no depth; make_builtin_pipeline keeps
// these settings over the shader's reflection.
static void create_blit_pipeline(RendererState* r) {
    ShaderPipelineStateBlob state = {};
    GpuPipelineDesc desc = {};
    desc.color_attachment_count = 1;
    desc.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    desc.sample_count = 1;
    desc.no_depth = 1;
    r->blit_pipeline = make_builtin_pipeline("blit_simple", &state, &desc);
}

// There are three cases. At 1 sample, normals need a depth pre-pass, which also primes the lit
// pass. At more samples (say 4), normals force the pre-pass on as the single-sample structure
// pass, and the lit pass is not depth-primed. Without normals, both the pre-pass and the priming
// follow depth_prepass.
static void set_prepass(RendererState* r, const RendererInitDesc* d) {
    // GTAO turns the normal pre-pass on even when prepass_normals is not set.
    r->prepass_normals = d->prepass_normals || d->gtao_enabled;
    if (r->prepass_normals && r->sample_count == 1) {
        // The description must itself ask for the depth pre-pass in this case, otherwise the
        // assertion fires.
        KX_ASSERTF(d->depth_prepass, "assert triggered: renderer: prepass_normals (gtao_enabled) at 1 sample requires depth_prepass");
        r->depth_prepass = 1;
        r->depth_primed_lit_pass = 1;
    } else if (r->prepass_normals) {
        // The message is informational only: a caller who asked for depth_prepass learns that it
        // will not prime the lit pass.
        if (d->depth_prepass) {
            LOG_INFO("rendering",
                     "renderer: % samples with prepass_normals: the pre-pass is the single-sample structure pass, the lit pass is not "
                     "depth-primed",
                     fa_u32(r->sample_count));
        }
        r->depth_prepass = 1;
        r->depth_primed_lit_pass = 0;
    } else {
        r->depth_prepass = d->depth_prepass ? 1 : 0;
        r->depth_primed_lit_pass = r->depth_prepass;
    }
    // With no pre-pass there is no structure target and no pre-pass pipeline; prepass_pipeline
    // stays 0, which the shutdown check skips.
    if (!r->depth_prepass) return;
    if (r->prepass_normals) create_structure_target(r);
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    // The normals variant is chosen whenever the structure target was created just above.
    r->prepass_pipeline = make_phase_pipeline(r, r->prepass_normals ? "standard_static_depth_normal" : "standard_static_depth", &state,
                                              RENDERER_PHASE_DEPTH_PREPASS, 0);
}

// The shadow pass's pipelines draw depth only, into the provider's atlas format.
static void create_shadow_pipelines(RendererState* r) {
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    r->shadow_pipeline = make_phase_pipeline(r, "standard_shadow", &state, RENDERER_PHASE_SHADOW, 0);
    // Clearing and restoring atlas regions write every covered texel.
    state.cull_mode = GPU_CULL_NONE;
    r->shadow_clear_pipeline = make_phase_pipeline(r, "shadow_clear", &state, RENDERER_PHASE_SHADOW, 1);
    r->shadow_restore_pipeline = make_phase_pipeline(r, "shadow_restore", &state, RENDERER_PHASE_SHADOW, 1);
}

// When shadows are off, only the flag is set; shadow_indices stays null and the shadow pipelines
// stay 0, and both are skipped at shutdown.
static void set_shadows(RendererState* r, const RendererInitDesc* d) {
    r->shadows_enabled = d->shadows_enabled ? 1 : 0;
    if (!r->shadows_enabled) return;
    // The D16 atlas format is set before renderer_shadows_add and before the shadow pipelines are
    // made.
    r->shadow_atlas_format = GPU_DEPTH_FORMAT_D16_UNORM;
    renderer_shadows_add(r, &r->allocator, &d->shadows);
    if (r->shadow_view_count) {
        // One index per caster and batch slot per shadow view. With no batches, 8192 casters and 4
        // views, the reserve is 32768, and the buffer starts at 16384 unless full-size.
        u32 reserve = (r->limits.batch_instance_capacity + r->limits.max_shadow_caster_instances) * r->shadow_view_count;
        r->shadow_indices = stream_buffer(r, 4, small(reserve, d->full_size_buffers == 2), reserve, "renderer: shadow indices");
    }
    create_shadow_pipelines(r);
}

// ---------------------------------------------------------------------------------------------
// Built-in features

static void add_features_1_to_9(RendererState* r, const RendererInitDesc* d) {
    Allocator* a = &r->allocator;
    // The temporal feature exists only on the G-buffer path.
    if (d->gbuffer_enabled) {
        RendererTemporalSettings t = {};
        b32 loading = gpu_temporal_upscaler_loading();
        // Hardware counts as not requested when the upscaler is disabled, was never started, or is
        // still loading. promotion_pending is set exactly when it was started but is still
        // loading.
        t.hardware_not_requested = d->upscaler_disabled || !r->upscaler_started || loading;
        t.mobile = d->temporal_option_1;
        t.desktop_forced = d->temporal_option_2;
        t.alternative_depth = d->temporal_option_3;
        t.promotion_pending = r->upscaler_started && loading;
        renderer_temporal_add(r, a, &t);
    }
    if (d->bloom_enabled) renderer_bloom_add(r, a, &d->bloom);
    if (d->dof_enabled) renderer_dof_add(r, a);
    if (d->lens_flare_enabled) renderer_lens_flare_add(r, a, d->lens_flare);
    if (d->god_rays_enabled) renderer_god_rays_add(r, a, d->god_rays);
    if (d->sky_atmosphere_enabled) {
        // The description's sky block is passed only when its bottom radius is below its top
        // radius, for example 6360 and 6420 km; otherwise null is passed.
        b32 given = d->sky_atmosphere.bottom_radius_km < d->sky_atmosphere.top_radius_km;
        renderer_sky_atmosphere_add(r, a, given ? &d->sky_atmosphere : nullptr);
    }
    // Clouds, fog and exposure follow the same pattern: their block is passed only when
    // weather_tile_size > 0, density > 0, or limit_min_ev < limit_max_ev respectively, and null is
    // passed otherwise.
    if (d->clouds_enabled) renderer_clouds_add(r, a, d->clouds.weather_tile_size > 0.0f ? &d->clouds : nullptr);
    if (d->fog_enabled) renderer_fog_add(r, a, d->fog.density > 0.0f ? &d->fog : nullptr);
    if (d->exposure_enabled) {
        b32 given = d->exposure.limit_min_ev < d->exposure.limit_max_ev;
        renderer_exposure_add(r, a, given ? &d->exposure : nullptr);
    }
}

// kx_final and kx_view_modes: kx_final draws the final image (renderer_final.h), the view modes
// their diagnostic pictures (renderer_view_modes.h).

static void add_core_features(RendererState* r) {
    // kx_final records in the overlay phase and declares that it reads scene colour; kx_view_modes
    // records after resolve and composites in the overlay phase.
    RendererFeatureDesc f = {};
    f.name = "kx_final";
    f.record[RENDERER_PHASE_OVERLAY] = renderer_final_record;
    f.flags = RENDERER_FEATURE_READS_SCENE_COLOR;
    // The two orders are adjacent, -1000000 and -999999, so kx_final's order is one lower than
    // kx_view_modes'.
    f.order = -1000000;
    r->feature_final = renderer_add_feature(r, &f);
    RendererFeatureDesc v = {};
    v.name = "kx_view_modes";
    v.record[RENDERER_PHASE_AFTER_RESOLVE] = renderer_view_modes_record;
    v.record[RENDERER_PHASE_OVERLAY] = renderer_view_modes_composite;
    v.user = renderer_view_modes_create(r);
    v.order = -999999;
    r->feature_view_modes = renderer_add_feature(r, &v);
}

// The standard materials (the variant of the renderer's mode), each with colour (1, 1, 1, 1), the
// exposure defaults, then the final materials.
static void create_builtin_materials(RendererState* r) {
    // TAAU wins over the G-buffer, which wins over forward, matching the attachment layout
    // hdr_formats gave the HDR target.
    u32 variant = r->taau_enabled ? EMBEDDED_VARIANT_TAAU : r->gbuffer_enabled ? EMBEDDED_VARIANT_GBUFFER : EMBEDDED_VARIANT_FORWARD;
    const MaterialShaderBlobAsset* standard = (const MaterialShaderBlobAsset*)embedded_standard_material();
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    static const char* const k_standard[3] = {"standard_static", "standard_skinned", "standard_blendshape_gbuffer"};
    // The handles are written into r->materials, so renderer_materials_init must already have run,
    // as it does earlier in renderer_init.
    RendererMaterialHandle* out[3] = {&r->materials->standard_static, &r->materials->standard_skinned,
                                      &r->materials->standard_blendshape_gbuffer};
    const ColorF32 white = {1, 1, 1, 1};
    for (u32 i = 0; i < 3; ++i) {
        const ShaderVariantBlobAsset* blob = (const ShaderVariantBlobAsset*)embedded_shader_find(k_standard[i], variant);
        *out[i] = renderer_create_builtin_material(r, k_standard[i], blob, standard, &state);
        material_set_color4(r, *out[i], "color", &white);
    }
    r->ev100 = 15.0f;
    // This is the usual EV100 exposure, 1 / (1.2 * 2^EV100): EV100 15 gives 0.8333333 / 32768,
    // about 2.54e-5, which is also copied into the scene parameters.
    r->exposure = 0.8333333f / exp2f(r->ev100);
    r->scene_params.exposure = r->exposure;
    // Both final materials share the final layout and an empty pipeline state.
    const MaterialShaderBlobAsset* final_layout = (const MaterialShaderBlobAsset*)embedded_final_material();
    ShaderPipelineStateBlob final_state = {};
    r->materials->standard_final = renderer_create_builtin_material(
        r, "standard_final", (const ShaderVariantBlobAsset*)embedded_standard_final_shader(), final_layout, &final_state);
    r->materials->standard_final_fx = renderer_create_builtin_material(
        r, "standard_final_fx", (const ShaderVariantBlobAsset*)embedded_standard_final_fx_shader(), final_layout, &final_state);
}

// ---------------------------------------------------------------------------------------------
// Lighting defaults, asset hooks, the engine registry and quality

static void set_lighting_defaults(RendererState* r) {
    // Reads r->exposure, so it must come after create_builtin_materials.
    RendererSceneParams* p = &r->scene_params;
    // Ambient is given in sRGB and decoded: 0.05 is below 0.04045's power branch threshold only in
    // the linear sense here, becoming about 0.0039 through 0.05 / 12.92; 0.06 and 0.08 take the
    // power branch, giving about 0.0049 and 0.0072.
    p->ambient[0] = srgb_to_linear(0.05f);
    p->ambient[1] = srgb_to_linear(0.06f);
    p->ambient[2] = srgb_to_linear(0.08f);
    // Dividing by the exposure cancels it: 1 / 2.54e-5 is about 39322.
    r->ambient_intensity = 1.0f / r->exposure;
    f32 dir[3] = {-4.0f, -10.0f, -3.0f};
    // The length of (-4, -10, -3) is sqrt(125), about 11.18, so the light direction is about
    // (-0.358, -0.894, -0.268).
    f32 len = sqrtf(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    RendererDirectionalLightRecord* light = &p->lights[0];
    for (u32 i = 0; i < 3; ++i) {
        light->direction[i] = dir[i] / len;
        light->color[i] = 1.0f;
        r->light_colors[0][i] = 1.0f;
    }
    p->light_count = 1;
    // π divided by the exposure, about 123532, so after exposure the light contributes π.
    r->light_intensities[0] = (f32)M_PI / r->exposure;
    // -1 means no light has been chosen as the shadow light yet.
    r->shadow_light = -1;
    r->scene_params_dirty = 1;
}

// Asset release hooks: models, materials, textures and environments leave the renderer's caches.
static void release_model(AssetSystem* assets, AssetHandle asset, void* user) {
    // Forwards the unload only once the model system exists, so an unload that arrives before
    // renderer_models_init is ignored.
    if (((RendererState*)user)->models) renderer_on_model_asset_unload(assets, asset, user);
}
// The sky feature's environment goes when its asset does.
static void release_environment(AssetSystem*, AssetHandle asset, void* user) {
    RendererState* r = (RendererState*)user;
    // Handle 0 and any asset other than the current sky environment are ignored; otherwise an
    // empty environment replaces the current one.
    if (asset == 0 || renderer_sky_environment_asset(r) != asset) return;
    RendererEnvironment none = {};
    renderer_set_environment(r, nullptr, &none);
}

// Each hook is keyed by the FNV-1a hash of an asset type name and carries r as user data, which
// asset_remove_release_hooks matches at shutdown.
static void register_asset_hooks(RendererState* r, AssetSystem* assets) {
    asset_add_release_hook(assets, fnv1a32_cstr("ModelBlobAsset"), release_model, r);
    asset_add_release_hook(assets, fnv1a32_cstr("MaterialBlobAsset"), renderer_on_material_asset_unload, r);
    asset_add_release_hook(assets, fnv1a32_cstr("TextureBlobAsset"), renderer_on_texture_asset_unload, r);
    asset_add_release_hook(assets, fnv1a32_cstr("HdrEnvironmentBlobAsset"), release_environment, r);
}

static void select_quality(RendererState* r, const RendererInitDesc* d) {
    // Records when initialisation ended, just before the quality system starts.
    r->init_done_ns = os_now_ns();
    // The app record carries no veto of dynamic quality in this build.
    r->quality_mode = d->quality_mode == 0 && kx_app_get() ? 0 : 1;
    renderer_quality_init(r, d->target_fps);
}

// Builds the renderer in dependency order: the state and pipeline tables, the uniform defaults,
// then switches and sizes (which the HDR target reads), then limits (which geometry and buffers
// read), then features, pre-pass and shadows, then materials, models and lighting. The
// registrations that publish r to the app, asset system and commands come last.
RendererState* renderer_init(const RendererInitDesc* d) {
    KX_ASSERTF(gpu_is_initialized(),
               "assert triggered: renderer_init: gpu_init was never called. An app that renders cannot run under --headless "
               "(KX_HEADLESS_NO_GPU skips it); run headless with a GPU device (run mode 1) instead.");
    // create_state runs first, because every later step allocates through r->allocator.
    RendererState* r = create_state(d);
    renderer_frame_init(r);
    renderer_pipelines_init(r);
    register_default_blocks(r);
    create_neutral_storage(r);
    set_switches(r, d);
    set_sizes(r, d);
    create_hdr_target(r);
    create_grade_lut(r);
    create_default_textures(r);
    // Limits are resolved only here: after the HDR target and textures, which do not read them,
    // and before everything that is sized by them.
    r->limits = renderer_resolve_limits(d);
    create_geometry_pool(r, d);
    create_buffers(r, d);
    renderer_draw_tables_init(r);
    renderer_materials_init(r);
    renderer_instances_init(r);
    renderer_model_instances_init(r);
    r->temporal_option_3 = d->temporal_option_3;
    add_features_1_to_9(r, d);
    r->scene_color_copy = d->scene_color_copy;
    f32 copy_scale = d->scene_color_copy_scale;
    // A scale of 0 or below becomes 0.5 and anything above 1 becomes 1, so 2.0 gives 1.0 while
    // 0.25 stays 0.25.
    r->scene_color_copy_scale = copy_scale <= 0.0f ? 0.5f : copy_scale > 1.0f ? 1.0f : copy_scale;
    // -1 marks that no scene colour copy or depth index is assigned yet.
    r->scene_params.scene_color_copy_index = -1;
    r->scene_params.depth_index = -1;
    r->scene_params.sample_count = r->sample_count;
    r->scene_params_dirty = 1;
    create_blit_pipeline(r);
    // Lights are added only when max_lights is nonzero; decals are added every time, with the
    // given max_decals and asset system.
    if (d->max_lights) renderer_lights_add(r, d->max_lights);
    renderer_decals_add(r, d->max_decals, d->assets);
    // Comes after set_switches, because the sample count decides which pre-pass case applies.
    set_prepass(r, d);
    if (d->gtao_enabled) renderer_gtao_add(r, &r->allocator, &d->gtao);
    // SSR gets a null block when max_steps is 0, and water gets a null block when wave_count is 0.
    if (d->ssr_enabled) renderer_ssr_add(r, &r->allocator, d->ssr.max_steps ? &d->ssr : nullptr);
    if (d->water_enabled) renderer_water_add(r, &r->allocator, d->water.wave_count ? &d->water : nullptr);
    create_default_depth_target(r);
    set_shadows(r, d);
    create_bone_palette(r);
    create_builtin_materials(r);
    renderer_set_final_material(r, 0);
    add_core_features(r);
    renderer_skybox_add(r, &r->allocator);
    if (d->reflection_probes_enabled) renderer_reflection_probes_add(r, &r->allocator, &d->reflection_probes);
    create_blendshape_system(r, d);
    // Models take the geometry pool and the blendshape system, so both must exist before this
    // call.
    renderer_models_init(r, r->geometry, r->blendshapes);
    set_lighting_defaults(r);
    if (d->assets) register_asset_hooks(r, d->assets);
    // Publishes r to the app under the hash of "RendererState"; renderer_shutdown clears that
    // entry again.
    if (KxApp* app = kx_app_get()) kx_app_register_system(app, fnv1a32_cstr("RendererState"), r);
    r->assets = d->assets;
    // The rperf command carries r as its user data; shutdown re-registers it with a null user if
    // it still points here.
    kx_command_register("rperf", renderer_rperf_command, r);
    select_quality(r, d);
    return r;
}

// Shutdown gives back GPU objects whatever their handle: a handle that never came to be (0) or was
// already destroyed is skipped here rather than warned about by the GPU layer.
static void renderer_destroy_texture_bits(u64 bits) {
    // A texture counts as live only if the upper 32 bits of its handle are nonzero and
    // gpu_get_texture_desc still finds it.
    GpuTextureInfo info;
    if ((bits >> 32) != 0 && gpu_get_texture_desc(GpuTexture{(u32)bits, (u32)(bits >> 32)}, &info))
        gpu_destroy_texture(GpuTexture{(u32)bits, (u32)(bits >> 32)});
}
static void destroy_pipeline(u64 bits) {
    // Uses the same rule as textures, with gpu_pipeline_record as the lookup.
    if ((bits >> 32) != 0 && gpu_pipeline_record(bits)) gpu_destroy_pipeline(GpuPipeline{(u32)bits, (u32)(bits >> 32)});
}
static void renderer_destroy_target_bits(u64 target) {
    // Targets are checked only for a nonzero upper half.
    if ((target >> 32) != 0) gpu_destroy_render_target(target);
}

// The built-in pass pipelines, the shader pipeline records with what was derived from them, and
// the overrides of the view modes.
static void destroy_pipelines(RendererState* r) {
    RendererPipelineState* p = r->pipelines;
    // Nothing to do when the pipeline tables never existed.
    if (!p) return;
    for (u32 i = 0; i < p->records.count; ++i) {
        RendererShaderRecord* rec = DYN_ARRAY_AT(RendererShaderRecord, &p->records, i);
        destroy_pipeline(gpu_pipeline_bits(rec->pipeline));
        for (u32 k = 0; k < rec->derived.count; ++k)
            destroy_pipeline(gpu_pipeline_bits(DYN_ARRAY_AT(RendererDerivedPipeline, &rec->derived, k)->pipeline));
        // Counts are reset, so a repeated call finds nothing left to destroy.
        rec->derived.count = 0;
    }
    p->records.count = 0;
    for (u32 k = 0; k < p->view_depth_pipelines.count; ++k)
        destroy_pipeline(gpu_pipeline_bits(DYN_ARRAY_AT(RendererDerivedPipeline, &p->view_depth_pipelines, k)->pipeline));
    p->view_depth_pipelines.count = 0;
    for (GpuPipeline& o : p->overrides) {
        destroy_pipeline(gpu_pipeline_bits(o));
        o = GpuPipeline{};
    }
    const u64 pass_pipelines[] = {r->blit_pipeline, r->prepass_pipeline, r->shadow_pipeline, r->shadow_clear_pipeline,
                                  r->shadow_restore_pipeline};
    for (u64 bits : pass_pipelines) destroy_pipeline(bits);
    // Zeroed so that the handle checks skip them on any later call.
    r->blit_pipeline = r->prepass_pipeline = r->shadow_pipeline = r->shadow_clear_pipeline = r->shadow_restore_pipeline = 0;
    // The compute pipeline has its own destroy call; a zero upper half means it was never made.
    if ((r->grade_lut_pipeline >> 32) != 0) gpu_destroy_compute_pipeline(r->grade_lut_pipeline);
    r->grade_lut_pipeline = 0;
}

// The renderer's targets, default textures and buffers, and the frame's cached transient targets.
static void destroy_targets_and_buffers(RendererState* r) {
    // Destroys the transient targets cached in the frame state; scene_color_copy_target is only
    // zeroed here.
    RendererFrameState* f = r->frame;
    if (f) {
        for (u32 i = 0; i < f->transient.count; ++i) renderer_destroy_target_bits(DYN_ARRAY_AT(RendererTransientTarget, &f->transient, i)->target);
        f->transient.count = 0;
        f->scene_color_copy_target = 0;
    }
    const u64 targets[] = {r->hdr_target, r->structure_target, r->default_depth_target};
    for (u64 t : targets) renderer_destroy_target_bits(t);
    r->hdr_target = r->structure_target = r->default_depth_target = 0;
    renderer_destroy_texture_bits(r->grade_lut);
    const u64 textures[] = {r->white_texture, r->flat_normal_texture, r->black_texture, r->magenta_texture};
    for (u64 t : textures) renderer_destroy_texture_bits(t);
    for (u32 i = 0; i < RENDERER_DEFAULT_ARRAY_TEXTURES; ++i) {
        renderer_destroy_texture_bits(r->default_array_textures[i]);
        renderer_destroy_texture_bits(r->default_volume_textures[i]);
    }
    GpuStagedBuffer* staged[] = {r->material_buffer, r->draw_data_buffer};
    for (GpuStagedBuffer* s : staged)
        if (s) gpu_staged_buffer_destroy(s);
    // Null entries, such as shadow_indices when shadows are off, are skipped.
    GpuStreamBuffer* streams[] = {r->transforms, r->instance_indices, r->shadow_indices, r->bone_palette};
    for (GpuStreamBuffer* s : streams)
        if (s) gpu_stream_buffer_destroy(s);
    r->material_buffer = r->draw_data_buffer = nullptr;
    // The pointers are nulled, while the records themselves live in the arena that is freed at the
    // end of renderer_shutdown.
    r->transforms = r->instance_indices = r->shadow_indices = r->bone_palette = nullptr;
    const u64 buffers[] = {r->view_identity_indices, r->neutral_storage_block};
    for (u64 b : buffers)
        if ((b >> 32) != 0) gpu_destroy_buffer(b);
    r->view_identity_indices = r->neutral_storage_block = 0;
}

void renderer_shutdown(RendererState* r) {
    // A null renderer makes this a no-op.
    if (!r) return;
    // A frame left half-recorded (its caller stopped) holds nothing that must outlive the renderer.
    r->in_draw_frame = 0;
    // Features first: their destroy callbacks give back what they made, and may still read the
    // renderer's own objects while they do.
    renderer_remove_all_features(r);
    // Nothing that outlives the renderer may still reach it.
    KxCommandDesc rperf;
    // Replaced only when it still points at this renderer, so a command already re-registered for
    // another user is left alone.
    if (kx_command_find("rperf", &rperf) && rperf.user == r) kx_command_register("rperf", renderer_rperf_command, nullptr);
    if (KxApp* app = kx_app_get()) {
        // Entries are nulled rather than removed, so the app's system list keeps its length.
        for (u32 i = 0; i < app->systems.count; ++i)
            if (app->systems.entries[i].pointer == r) app->systems.entries[i].pointer = nullptr;
    }
    // An asset released after this must not reach the renderer through its hooks.
    if (r->assets) asset_remove_release_hooks(r->assets, r);
    // The blendshape system goes before its arena, and everything here goes before the shared
    // arena it was allocated from.
    if (r->blendshapes) blendshape_system_destroy(r->blendshapes);
    if (r->blendshape_arena) arena_destroy(r->blendshape_arena);
    if (r->geometry) geometry_pool_destroy(r->geometry);
    renderer_materials_shutdown(r);
    renderer_prepare_destroy(r->prepare);
    renderer_draw_tables_destroy(r);
    renderer_model_instances_shutdown(r);
    renderer_instances_shutdown(r);
    destroy_pipelines(r);
    // These steps read only fields of r, which stay readable until the arena is destroyed on the
    // next line.
    destroy_targets_and_buffers(r);
    // Comes last because r itself lives in this arena; r must not be used after this call.
    arena_destroy(r->arena);
}
