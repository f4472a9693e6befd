#include "engine/rendering/renderer_draw_loops.h"

#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_bind.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_prepare.h"

namespace {

// What the loops keep between draws to skip rebinding an unchanged record.
struct DrawLoopState {
    u32 pipeline_index;
    u64 binding_key;
    b32 bound;
};

GpuBindings geometry_bindings(const RendererState* r) {
    GpuBindings b = {};
    b.vertex_buffer = renderer_geometry_vertex_buffer(r);
    b.index_buffer = renderer_geometry_index_buffer(r);
    return b;
}

// Applies the record's pipeline and uniforms when the record changes, and the material's buffers
// when the record or the binding key changes. Returns 0 when nothing can be drawn (no record).
b32 bind_record(RendererState* r, DrawLoopState* s, u32 pipeline_index, u64 binding_key, RendererMaterialHandle material) {
    const RendererShaderRecord* rec = renderer_shader_record(r, pipeline_index);
    if (!rec) return 0;
    const b32 new_pipeline = !s->bound || s->pipeline_index != pipeline_index;
    if (new_pipeline) {
        gpu_apply_pipeline(rec->pipeline);
        renderer_apply_material(r, rec);
    }
    if (new_pipeline || s->binding_key != binding_key) {
        GpuBindings b = geometry_bindings(r);
        renderer_bind_material_buffers(r, rec, renderer_material_shader(r, material), &b);
        gpu_apply_bindings(&b);
    }
    s->pipeline_index = pipeline_index;
    s->binding_key = binding_key;
    s->bound = 1;
    return 1;
}

void draw(u32 first_instance, u32 index_count, u32 instance_count, u32 first_index) {
    gpu_set_push_constants(&first_instance, sizeof first_instance);
    gpu_draw_indexed(index_count, instance_count, first_index, first_instance);
}

}  // namespace

void renderer_draw_opaque_buckets(RendererState* r) {
    if (!r->draw_tables) return;
    const RendererBucketTable* t = &r->draw_tables->buckets;
    const RendererDrawBucket* b = (const RendererDrawBucket*)t->records;
    DrawLoopState s = {};
    for (u32 i = 0; i < t->count; ++i) {
        if (!b[i].count) continue;
        if (!bind_record(r, &s, b[i].pipeline_index, b[i].ext_binding_id, b[i].material)) continue;
        draw(b[i].first, b[i].index_count, b[i].count, b[i].first_index);
    }
}

void renderer_draw_transparent_list(RendererState* r, void (*features)(void* user), void* user) {
    const RendererPrepareState* p = r->prepare;
    const u32 count = p ? p->transparent_count : 0;
    const RendererTransparentDraw* td = p ? (const RendererTransparentDraw*)p->transparent.data : nullptr;
    b32 features_ran = 0;
    DrawLoopState s = {};
    for (u32 k = 0; k < count; ++k) {
        const RendererTransparentDraw* d = &td[p->order[k]];
        if (!features_ran && (d->key >> 63)) {
            if (features) features(user);
            features_ran = 1;
            s.bound = 0;  // the features leave their own pipeline and bindings
        }
        if (!bind_record(r, &s, d->pipeline_index, d->ext_binding_id, d->material)) continue;
        draw(p->transparent_base + k, d->index_count, 1, d->first_index);
    }
    if (!features_ran && features) features(user);
}

b32 renderer_transparent_reads_depth(RendererState* r) {
    const RendererPrepareState* p = r->prepare;
    if (!p) return 0;
    const RendererTransparentDraw* td = (const RendererTransparentDraw*)p->transparent.data;
    for (u32 k = 0; k < p->transparent_count; ++k) {
        const RendererShaderRecord* rec = renderer_shader_record(r, td[k].pipeline_index);
        if (rec && rec->reads_scene_depth) return 1;
    }
    return 0;
}

b32 renderer_caster_buckets_pending(const RendererState* r, u32 static_pass) {
    if (!r->draw_tables) return 0;
    const RendererBucketTable* t = &r->draw_tables->shadow_buckets;
    const RendererShadowBucket* b = (const RendererShadowBucket*)t->records;
    for (u32 i = 0; i < t->count; ++i)
        if (b[i].count && b[i].static_pass == static_pass) return 1;
    return 0;
}

u32 renderer_draw_caster_buckets(RendererState* r, u32 static_pass) {
    if (!r->draw_tables) return 0;
    const RendererBucketTable* t = &r->draw_tables->shadow_buckets;
    const RendererShadowBucket* b = (const RendererShadowBucket*)t->records;
    DrawLoopState s = {};
    u32 drawn = 0;
    for (u32 i = 0; i < t->count; ++i) {
        if (!b[i].count || b[i].static_pass != static_pass) continue;
        if (b[i].shadow_pipeline_index < 0) {
            // The renderer's default caster pipeline reads only the geometry.
            if (!s.bound || s.pipeline_index != 0xFFFFFFFFu) {
                gpu_apply_pipeline(GpuPipeline{(u32)r->shadow_pipeline, (u32)(r->shadow_pipeline >> 32)});
                GpuBindings g = geometry_bindings(r);
                gpu_apply_bindings(&g);
                s.pipeline_index = 0xFFFFFFFFu;
                s.binding_key = 0;
                s.bound = 1;
            }
        } else if (!bind_record(r, &s, (u32)b[i].shadow_pipeline_index, b[i].ext_binding_id, b[i].material)) {
            continue;
        }
        draw(b[i].first, b[i].index_count, b[i].count, b[i].first_index);
        ++drawn;
    }
    return drawn;
}
