/*
 * Keeps a fixed pool of ribbon trails, each holding a CPU history of samples plus an optional head
 * point, and turns them into GPU samples drawn in the HDR transparent phase. Points arrive through
 * trail_add_point or trail_add_sample. trail_materials_update scrolls texture offsets, ages
 * samples and expires the oldest ones. trail_system_prepare then tessellates each trail into its
 * own fixed region of one shared packed array and uploads the used prefix to a single storage
 * buffer. trail_system_draw issues one draw per trail whose material is ready, and each material
 * reads that buffer starting at its sample_base.
 */
#include "engine/rendering/features/trails/trail_system.h"

#include <math.h>
#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_material_ready.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Builds the template once and caches it in statics, so every call returns the same pointer.
// Property offsets count scalar slots: tint takes 0-3, sample_base 4, tex_mul_add 5-8, and so on
// up to albedo2 at 17, which gives material_data_size 18.
const MaterialDesc* trail_material_desc(void) {
    static MaterialDesc desc;
    static b32 made = 0;
    if (made) return &desc;
    memset(&desc, 0, sizeof desc);
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_NONE;
    state.depth_test = 1;
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)trail_shader_variant_gbuffer(), "trail", &state, &desc.pipeline);
    desc.pipeline.primitive = GPU_PRIMITIVE_TRIANGLES;
    desc.is_transparent = 1;
    desc.material_data_size = 18;
    struct Property {
        const char* name;
        u32 type;
        u16 offset;
        u8 default_texture;
    };
    static const Property k_properties[9] = {
        {"tint", MAT_PROP_VEC4, 0, 0},           {"sample_base", MAT_PROP_UINT, 4, 0},   {"tex_mul_add", MAT_PROP_VEC4, 5, 0},
        {"tex_mul_add2", MAT_PROP_VEC4, 9, 0},   {"layer2_weight", MAT_PROP_FLOAT, 13, 0}, {"depth_falloff", MAT_PROP_FLOAT, 14, 0},
        {"multiply", MAT_PROP_FLOAT, 15, 0},     {"albedo", MAT_PROP_TEXTURE, 16, 1},    {"albedo2", MAT_PROP_TEXTURE, 17, 1},
    };
    desc.properties.count = 9;
    for (u32 i = 0; i < 9; ++i) {
        MaterialPropertyDesc* p = &desc.properties.items[i];
        p->name = k_properties[i].name;
        p->type = k_properties[i].type;
        p->offset = k_properties[i].offset;
        p->default_texture = k_properties[i].default_texture;
    }
    made = 1;
    return &desc;
}

TrailSystem* trail_system_create(const TrailSystemDesc* desc) {
    // With the defaults of 32 trails and 8192 samples, each region holds 256 samples. The assert
    // needs at least 8 per region after integer division; for example, 100 samples over 32 trails
    // gives 3 and fails.
    u32 max_trails = desc->max_trails ? desc->max_trails : 32;
    u32 max_samples = desc->max_samples_total ? desc->max_samples_total : 8192;
    KX_ASSERTF(max_samples / max_trails >= 8, "trail_system_create: max_samples_total too small for max_trails");
    Allocator* a = desc->allocator;
    TrailSystem* s = (TrailSystem*)allocator_alloc(a, sizeof(TrailSystem), 16, 1);
    s->allocator = a;
    s->renderer = desc->renderer;
    handle_array_init(&s->trails, max_trails, max_trails, a);
    s->max_samples_total = max_samples;
    // Each trail owns region_size consecutive slots in both packed and the buffer. A remainder
    // from the division is never used; 8200 over 32 leaves 8 slots idle.
    s->region_size = max_samples / max_trails;
    s->default_max_points = desc->default_max_points ? desc->default_max_points : 64;
    // This is the CPU mirror of the GPU buffer, with the same size and layout, so prepare can
    // write into regions and upload just a prefix.
    s->packed = (TrailGpuSample*)allocator_alloc(a, (u64)max_samples * sizeof(TrailGpuSample), 16, 1);
    GpuBufferDesc b = {};
    b.type = GPU_BUFFER_STORAGE;
    b.usage = GPU_BUFFER_USAGE_CPU_WRITE;
    b.size = max_samples * (u32)sizeof(TrailGpuSample);
    b.stride = sizeof(TrailGpuSample);
    b.label = "trail samples";
    s->buffer = gpu_make_buffer(&b);
    return s;
}

RendererFeatureHandle trail_system_attach_to_renderer(TrailSystem* s, RendererState* r) {
    RendererFeatureDesc d = {};
    d.name = "trails";
    d.user = s;
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = trail_system_draw;
    d.want[RENDERER_PHASE_HDR_TRANSPARENT] = trail_system_has_work;
    // The material depth-tests against the scene, so the feature declares that it reads depth.
    d.flags = RENDERER_FEATURE_READS_DEPTH;
    d.layer_mask = 1;
    s->feature = renderer_add_feature(r, &d);
    return s->feature;
}

// Multiply takes precedence over additive. Multiply computes dst * src colour, additive computes
// src * alpha + dst, and the fallback is ordinary alpha blending. The first two leave destination
// alpha untouched (src factor zero, dst factor one).
static void trail_set_blend(GpuPipelineDesc* p, const TrailDesc* d) {
    GpuBlendState* b = &p->blend;
    b->enabled = 1;
    b->op = GPU_BLEND_OP_ADD;
    b->op_alpha = GPU_BLEND_OP_ADD;
    if (d->multiply) {
        b->src_factor = GPU_BLEND_ZERO, b->dst_factor = GPU_BLEND_SRC_COLOR;
        b->src_factor_alpha = GPU_BLEND_ZERO, b->dst_factor_alpha = GPU_BLEND_ONE;
    } else if (d->additive) {
        b->src_factor = GPU_BLEND_SRC_ALPHA, b->dst_factor = GPU_BLEND_ONE;
        b->src_factor_alpha = GPU_BLEND_ZERO, b->dst_factor_alpha = GPU_BLEND_ONE;
    } else {
        b->src_factor = GPU_BLEND_SRC_ALPHA, b->dst_factor = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
        b->src_factor_alpha = GPU_BLEND_ONE, b->dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    }
}

// The trail's own material from the template; 0 when the renderer refuses it.
static RendererMaterialHandle trail_make_material(TrailSystem* s, Trail* t) {
    RendererState* r = s->renderer;
    if (!r) return 0;
    // The MaterialDesc copy lives in scratch memory only until temp_end below.
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    MaterialDesc* m = (MaterialDesc*)arena_alloc(scope.arena, sizeof(MaterialDesc), 16, 0);
    *m = *trail_material_desc();
    b32 gbuffer = renderer_gbuffer_enabled(r), taau = renderer_taau_enabled(r);
    // The reflection calls below write into m->pipeline, so the template's depth compare is saved
    // here and restored afterwards. When neither TAAU nor the gbuffer is on, the template's
    // gbuffer-variant pipeline stays as it is.
    u32 depth_compare = m->pipeline.depth_compare;
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_NONE;
    state.depth_test = 1;
    if (taau)
        renderer_read_shader_reflection((const ShaderVariantBlobAsset*)trail_shader_variant_taau(), "trail", &state, &m->pipeline);
    else if (gbuffer)
        renderer_read_shader_reflection((const ShaderVariantBlobAsset*)trail_shader_variant_gbuffer(), "trail", &state, &m->pipeline);
    m->pipeline.depth_compare = depth_compare;
    m->is_gbuffer = gbuffer;
    m->is_taau = taau;
    // These are forced after reflection: trails test depth but never write it, and they draw both
    // faces.
    m->pipeline.depth_test = 1;
    m->pipeline.depth_write = 0;
    m->pipeline.cull_mode = GPU_CULL_NONE;
    m->is_transparent = 1;
    trail_set_blend(&m->pipeline, &t->desc);
    RendererMaterialHandle h = renderer_create_material(r, m);
    temp_end(&scope);
    return h;
}

// The low 32 bits go to the first field and the high 32 bits to the second. The setup code treats
// a zero gen as meaning no texture.
static GpuTexture trail_texture(u64 bits) { return GpuTexture{(u32)bits, (u32)(bits >> 32)}; }

// layer2_weight is first set to 0 and only raised when a second texture is present, so a trail
// without texture2 never mixes in that layer. sample_base is the trail's first slot in the shared
// buffer.
static void trail_setup_material(TrailSystem* s, Trail* t) {
    RendererState* r = s->renderer;
    RendererMaterialHandle h = t->material;
    material_set_buffer(r, h, "_TrailSamples", s->buffer);
    const f32 white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    material_set_vec4(r, h, "tint", white);
    material_set_float(r, h, "multiply", t->desc.multiply ? 1.0f : 0.0f);
    material_set_vec4(r, h, "tex_mul_add", &t->tex_mul_add.x);
    material_set_vec4(r, h, "tex_mul_add2", &t->tex_mul_add2.x);
    material_set_float(r, h, "layer2_weight", 0.0f);
    material_set_float(r, h, "depth_falloff", t->desc.depth_falloff);
    material_set_uint(r, h, "sample_base", t->region_start);
    if (trail_texture(t->desc.texture).gen) material_set_texture(r, h, "albedo", trail_texture(t->desc.texture));
    if (trail_texture(t->desc.texture2).gen) {
        material_set_texture(r, h, "albedo2", trail_texture(t->desc.texture2));
        material_set_float(r, h, "layer2_weight", t->desc.layer2_weight);
    }
    // Only trails with this flag set get scrolled, reported as work, or drawn.
    t->material_ready = 1;
}

// A zero x and y scale is taken as unset and replaced by the identity. For example, {0,0,0.5,0}
// becomes {1,1,0,0}, so its offset is dropped as well.
static v4 trail_default_mul_add(v4 v) { return v.x == 0.0f && v.y == 0.0f ? v4{1.0f, 1.0f, 0.0f, 0.0f} : v; }

TrailHandle trail_create(TrailSystem* s, const TrailDesc* desc) {
    KX_ASSERTF(is_main_thread(), "trail_create: main thread only");
    Trail t = {};
    t.desc = *desc;
    TrailDesc* d = &t.desc;
    if (!d->max_points) d->max_points = s->default_max_points;
    if (d->min_distance <= 0.0f) d->min_distance = 0.01f;
    if (d->width <= 0.0f) d->width = 1.0f;
    // An all-zero colour means white. The rgb channels then go from sRGB to linear while alpha
    // stays as given.
    if (d->color.x == 0.0f && d->color.y == 0.0f && d->color.z == 0.0f && d->color.w == 0.0f) d->color = v4{1, 1, 1, 1};
    d->color = v4{material_srgb_to_linear(d->color.x), material_srgb_to_linear(d->color.y), material_srgb_to_linear(d->color.z),
                  d->color.w};
    if (d->uv_length <= 0.0f) d->uv_length = 1.0f;
    if (d->width_scale_head <= 0.0f) d->width_scale_head = 1.0f;
    if (d->width_scale_tail <= 0.0f) d->width_scale_tail = 1.0f;
    // Clamping to at most 0.99 keeps prepare's divisor (1 - start) at 0.01 or more.
    d->fade_start = fminf(fmaxf(d->fade_start, 0.0f), 0.99f);
    d->tex_mul_add = trail_default_mul_add(d->tex_mul_add);
    d->tex_mul_add2 = trail_default_mul_add(d->tex_mul_add2);
    t.tex_mul_add = d->tex_mul_add;
    t.tex_mul_add2 = d->tex_mul_add2;
    t.closed = d->closed != 0;
    t.capacity = d->max_points;
    t.region_size = s->region_size;

    TrailHandle h = handle_array_add(&s->trails, &t);
    Trail* rec = handle_array_get(&s->trails, h);
    // The region is derived from the handle value. Handle 3 with a region of 256 gets slots
    // 768-1023.
    rec->region_start = (u32)h * s->region_size;
    // samples and ages are parallel arrays indexed together, both max_points long. Tessellation
    // output is still capped by region_size.
    rec->samples = (TrailSample*)allocator_alloc(s->allocator, (u64)rec->capacity * sizeof(TrailSample), 16, 1);
    rec->ages = (f32*)allocator_alloc(s->allocator, (u64)rec->capacity * sizeof(f32), 16, 1);
    // The spine cache holds the history, the head and a closing sample; without its memory the
    // spine is built from scratch every frame.
    const u32 spine_samples = rec->capacity + 2;
    // This holds TRAIL_DENSE_PER_SEGMENT points for each gap between spine samples, plus the final
    // point. Capacity 64 gives 66 spine samples, 65 gaps and D*65+1 entries.
    const u64 dense = (u64)TRAIL_DENSE_PER_SEGMENT * (spine_samples - 1) + 1;
    rec->spine.positions = (v3*)allocator_alloc(s->allocator, (u64)spine_samples * sizeof(v3), 16, 0);
    rec->spine.dense = (v3*)allocator_alloc(s->allocator, dense * sizeof(v3), 16, 0);
    rec->spine.steps = (f32*)allocator_alloc(s->allocator, dense * sizeof(f32), 16, 0);
    rec->spine.capacity = rec->spine.positions && rec->spine.dense && rec->spine.steps ? spine_samples : 0;
    // A zero material leaves material_ready at 0. The trail is still tessellated but never drawn.
    rec->material = trail_make_material(s, rec);
    if (rec->material) trail_setup_material(s, rec);
    return h;
}

void trail_destroy(TrailSystem* s, TrailHandle h) {
    KX_ASSERTF(is_main_thread(), "trail_destroy: main thread only");
    Trail* t = handle_array_get(&s->trails, h);
    if (!t) return;
    allocator_free(s->allocator, t->samples);
    allocator_free(s->allocator, t->ages);
    // The spine blocks may be null when their allocation failed, so each is freed only when
    // present.
    void* spine[3] = {t->spine.positions, t->spine.dense, t->spine.steps};
    for (void* block : spine)
        if (block) allocator_free(s->allocator, block);
    if (t->material && s->renderer) renderer_release_material(s->renderer, t->material);
    handle_array_remove(&s->trails, h);
}

void trail_clear(TrailSystem* s, TrailHandle h) {
    KX_ASSERTF(is_main_thread(), "trail_clear: main thread only");
    Trail* t = handle_array_get(&s->trails, h);
    if (!t) return;
    t->count = 0;
    t->has_head = 0;
    // Dropping has_previous discards the stored normal and side, so the next strip picks its
    // orientation afresh.
    t->has_previous = 0;
}

void trail_cut(TrailSystem* s, TrailHandle h) {
    KX_ASSERTF(is_main_thread(), "trail_cut: main thread only");
    Trail* t = handle_array_get(&s->trails, h);
    if (!t) return;
    // The next stored point opens a new strip. The head is hidden until that point arrives.
    t->cut_pending = 1;
    t->has_head = 0;
}

void trail_add_point(TrailSystem* s, TrailHandle h, v3 position, f32 width, v4 color) {
    KX_ASSERTF(is_main_thread(), "trail_add_point: main thread only");
    Trail* t = handle_array_get(&s->trails, h);
    if (!t) return;
    TrailSample p = {};
    p.position = position;
    p.width = width;
    p.color = color;
    // A nonzero orientation is used only while trail_add_sample has set use_orientation.
    p.orientation = t->use_orientation ? t->pending_orientation : v3{};
    // The head moves even when the point is too close to be stored. With min_distance 0.01, a
    // point 0.005 from the last sample moves the drawn tip but leaves count unchanged.
    t->head = p;
    t->has_head = 1;
    // A point that follows a cut is always stored, whatever its distance.
    if (t->cut_pending) {
        t->cut_pending = 0;
        p.new_strip = 1;
    } else if (t->count && v3_length(v3_sub(position, t->samples[t->count - 1].position)) < t->desc.min_distance) {
        return;
    }
    // When the history is full, the oldest sample and its age are dropped by shifting both arrays
    // down one place.
    if (t->count == t->capacity) {
        memmove(t->samples, t->samples + 1, (u64)(t->count - 1) * sizeof(TrailSample));
        memmove(t->ages, t->ages + 1, (u64)(t->count - 1) * sizeof(f32));
        t->count -= 1;
    }
    t->samples[t->count] = p;
    t->ages[t->count] = 0.0f;
    t->count += 1;
}

void trail_add_sample(TrailSystem* s, TrailHandle h, v3 position, v3 orientation, f32 width, v4 color) {
    Trail* t = handle_array_get(&s->trails, h);
    if (t) {
        t->pending_orientation = orientation;
        t->use_orientation = 1;
    }
    trail_add_point(s, h, position, width, color);
    t = handle_array_get(&s->trails, h);
    // The flag is cleared afterwards, so plain trail_add_point calls go back to using a zero
    // orientation.
    if (t) t->use_orientation = 0;
}

void trail_materials_update(TrailSystem* s, f32 dt) {
    if (!s || !is_main_thread()) return;
    for (u32 i = 0; i < s->trails.count; ++i) {
        Trail* t = &s->trails.records[i];
        const v4 sc = t->desc.scroll;
        if (t->material_ready && (sc.x != 0.0f || sc.y != 0.0f || sc.z != 0.0f || sc.w != 0.0f)) {
            // The offsets grow by dt * scroll each call. For example, scroll.x 0.5 at dt 0.1 adds
            // 0.05 to the first layer's u offset.
            t->tex_mul_add.z += dt * sc.x;
            t->tex_mul_add.w += dt * sc.y;
            t->tex_mul_add2.z += dt * sc.z;
            t->tex_mul_add2.w += dt * sc.w;
            material_set_vec4(s->renderer, t->material, "tex_mul_add", &t->tex_mul_add.x);
            material_set_vec4(s->renderer, t->material, "tex_mul_add2", &t->tex_mul_add2.x);
        }
        // Resetting packed_count means nothing draws until trail_system_prepare runs again after
        // this call.
        t->packed_count = 0;
        if (t->desc.life > 0.0f) {
            u32 expired = 0;
            for (u32 k = 0; k < t->count; ++k) {
                t->ages[k] += dt;
                // Only the leading run of samples older than life expires; the first younger
                // sample stops the run. With ages {2.1, 1.5, 2.2} and life 2, one sample expires.
                if (expired == k && t->ages[k] > t->desc.life) expired = k + 1;
            }
            if (expired) {
                memmove(t->samples, t->samples + expired, (u64)(t->count - expired) * sizeof(TrailSample));
                memmove(t->ages, t->ages + expired, (u64)(t->count - expired) * sizeof(f32));
                t->count -= expired;
            }
        }
    }
}

void trail_system_prepare(TrailSystem* s, const Camera* camera) {
    KX_ASSERTF(is_main_thread(), "trail_system_prepare: main thread only");
    if (!s || !camera || s->trails.count == 0) return;
    u32 upload_end = 0;
    for (u32 i = 0; i < s->trails.count; ++i) {
        Trail* t = &s->trails.records[i];
        t->packed_count = 0;
        // The stored history plus the head must give at least two points to form a strip.
        u32 n = t->count + (t->has_head ? 1 : 0);
        if (n < 2) continue;
        TempScope scope;
        temp_begin(&scope, tctx_scratch(nullptr));
        // Fading and the closed flag are applied to a scratch copy, so the stored history keeps
        // its original colours.
        TrailSample* copy = (TrailSample*)arena_alloc(scope.arena, (u64)n * sizeof(TrailSample), 16, 0);
        memcpy(copy, t->samples, (u64)t->count * sizeof(TrailSample));
        if (t->has_head) copy[t->count] = t->head;
        if (t->closed) copy[0].closed = 1;
        if (t->desc.fade_over_age && t->desc.life > 0.0f) {
            f32 start = fminf(fmaxf(t->desc.fade_start, 0.0f), 0.99f);
            for (u32 k = 0; k < t->count; ++k) {
                // For example, life 2, start 0.5 and age 1.5 give f = (0.75 - 0.5) / 0.5 = 0.5,
                // which halves alpha. The head sits past count and is never faded.
                f32 f = (t->ages[k] / t->desc.life - start) / (1.0f - start);
                f = fminf(fmaxf(f, 0.0f), 1.0f);
                copy[k].color.w *= 1.0f - f;
            }
        }
        TrailStripParams p = {};
        p.eye = camera->pos;
        // The last normal and side from the previous frame are passed back in, so the strip keeps
        // a steady facing from frame to frame.
        p.reference_normal = t->previous_normal;
        p.previous_side = t->previous_side;
        p.has_reference = t->has_previous;
        p.check_side = t->has_previous;
        p.orientation = t->desc.orientation;
        p.uv_mode = t->desc.uv_mode;
        p.uv_length = t->desc.uv_length;
        p.twist = t->desc.twist;
        p.segments = t->desc.segments;
        p.width_scale_head = t->desc.width_scale_head;
        p.width_scale_tail = t->desc.width_scale_tail;
        p.spine = &t->spine;
        // Output is written only inside this trail's region and limited to region_size samples.
        TrailStripFrame f = trail_tessellate_strips(copy, n, &p, s->packed + t->region_start, t->region_size);
        t->packed_count = f.count;
        if (f.count) {
            t->previous_normal = f.last_normal;
            t->previous_side = f.last_side;
            t->has_previous = 1;
            // upload_end is the highest used slot across all trails. A single upload then covers
            // the whole prefix, gaps included; a trail at slot 768 with 40 samples gives 808.
            if (t->region_start + f.count > upload_end) upload_end = t->region_start + f.count;
        }
        temp_end(&scope);
    }
    if (upload_end) gpu_update_buffer(s->buffer, s->packed, upload_end * (u32)sizeof(TrailGpuSample));
}

// Reports work only when some trail has at least two packed samples and a ready material, which
// matches the checks in trail_system_draw.
b32 trail_system_has_work(void* user) {
    TrailSystem* s = (TrailSystem*)user;
    for (u32 i = 0; i < s->trails.count; ++i)
        if (s->trails.records[i].packed_count > 1 && s->trails.records[i].material_ready) return 1;
    return 0;
}

void trail_system_draw(RendererState* r, const RendererRecordContext* context, void* user) {
    (void)context;
    TrailSystem* s = (TrailSystem*)user;
    for (u32 i = 0; i < s->trails.count; ++i) {
        const Trail* t = &s->trails.records[i];
        if (t->packed_count <= 1 || !t->material_ready) continue;
        GpuBindings b = {};
        // A trail whose pipeline is not ready yet is skipped for this frame.
        if (!renderer_material_pipeline_ready(r, t->material, &b)) continue;
        gpu_apply_bindings(&b);
        // Six vertices, two triangles, are drawn per gap between consecutive packed samples, so 10
        // samples give 54 vertices.
        gpu_draw((t->packed_count - 1) * 6, 1);
    }
}
