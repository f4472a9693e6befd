/*
 * Records the scene's draw calls: opaque buckets, the sorted transparent list, the depth pre-pass
 * and shadow casters. Each loop walks a bucket table from r->draw_tables, or the prepare state's
 * transparent array. It binds through bind_record, whose DrawLoopState skips reapplying an
 * unchanged pipeline or binding key. It then issues an instanced indexed draw whose first instance
 * is also pushed as a push constant. Built-in pipelines get a shader record built lazily by
 * builtin_record and cached in the frame state. Clearing bound forces the next record to be
 * applied in full after other code has changed GPU state.
 */
#include "engine/rendering/renderer_draw_loops.h"

#include <string.h>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_bind.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_prepare.h"

namespace {

// What the loops keep between draws to skip rebinding an unchanged record.
struct DrawLoopState {
    // Last applied pipeline index. The caster loop uses 0xFFFFFFFF here for the default caster.
    u32 pipeline_index;
    // The bucket's ext_binding_id when last bound.
    u64 binding_key;
    // 0 means nothing is known to be applied, which forces the next bind_record to apply
    // everything.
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
    // With no record, the state is left untouched, so the next valid bucket still compares against
    // what was really applied.
    const RendererShaderRecord* rec = renderer_shader_record(r, pipeline_index);
    if (!rec) return 0;
    const b32 new_pipeline = !s->bound || s->pipeline_index != pipeline_index;
    if (new_pipeline) {
        gpu_apply_pipeline(rec->pipeline);
        renderer_apply_material(r, rec);
    }
    // A new pipeline also rebinds buffers, because renderer_bind_material_buffers lays them out by
    // this record.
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
    // The same first instance goes both to the push constant and to the draw's first-instance
    // argument.
    gpu_set_push_constants(&first_instance, sizeof first_instance);
    gpu_draw_indexed(index_count, instance_count, first_index, first_instance);
}

}  // namespace

void renderer_draw_opaque_buckets(RendererState* r, RendererOpaqueZoneFn zone, void* user) {
    if (!r->draw_tables) return;
    const RendererBucketTable* t = &r->draw_tables->buckets;
    const RendererDrawBucket* b = (const RendererDrawBucket*)t->records;
    DrawLoopState s = {};
    const char* last_zone = nullptr;
    for (u32 i = 0; i < t->count; ++i) {
        if (!b[i].count) continue;
        if (zone) {
            // The callback is told whether this bucket's pipeline differs from the one last
            // applied.
            const char* name = zone(user, &b[i], !s.bound || s.pipeline_index != b[i].pipeline_index);
            // Names are compared by pointer, not by content. A zone is opened only when
            // renderer_pass_zone reports success; otherwise the bound state is kept.
            if (name && name != last_zone && renderer_pass_zone(r, name)) {
                last_zone = name;
                s.bound = 0;  // the reopened pass binds nothing
            }
        }
        // Buckets with no record are skipped without drawing.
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
        // order[k] picks the k-th draw in sorted order. Its first instance is transparent_base +
        // k, so the instance slots follow the sorted order, not the array order.
        const RendererTransparentDraw* d = &td[p->order[k]];
        // Bit 63 is the projection-override bit of the transparent key; the features run once,
        // before the first such draw.
        if (!features_ran && (d->key >> 63)) {
            if (features) features(user);
            features_ran = 1;
            s.bound = 0;  // the features leave their own pipeline and bindings
        }
        if (!bind_record(r, &s, d->pipeline_index, d->ext_binding_id, d->material)) continue;
        draw(p->transparent_base + k, d->index_count, 1, d->first_index);
    }
    // With an empty list, or no draw carrying bit 63, the features run after everything else.
    if (!features_ran && features) features(user);
}

b32 renderer_transparent_reads_depth(RendererState* r) {
    const RendererPrepareState* p = r->prepare;
    if (!p) return 0;
    const RendererTransparentDraw* td = (const RendererTransparentDraw*)p->transparent.data;
    // Scans the unsorted array and stops at the first record that reads scene depth.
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

void renderer_shadow_pass_params(const RendererState* r, RendererShadowPassParams* out) {
    // Zeroing leaves light_dir zero when there are no lights, and leaves unused views zero.
    memset(out, 0, sizeof *out);
    const RendererShadowViewSet* v = &r->frame->shadow_views;
    // Capped at 4 to match view_proj[4]; the arrays themselves are copied whole whatever the
    // count.
    out->view_count = v->view_count < 4 ? v->view_count : 4;
    memcpy(out->view_proj, v->view_proj, sizeof out->view_proj);
    memcpy(out->view_params, v->view_params, sizeof out->view_params);
    if (r->scene_params.light_count) memcpy(out->light_dir, r->scene_params.lights[0].direction, sizeof out->light_dir);
}

namespace {

// A built-in pipeline of the renderer (the default caster, the depth pre-pass) as a shader
// pipeline record: the roles of its storage buffers and uniform blocks, by name, as materials get
// them. Made once per pipeline and kept in `rec`.
const RendererShaderRecord* builtin_record(u64 pipeline, RendererShaderRecord* rec, u64* made_for) {
    // A zero pipeline is never treated as cached.
    if (*made_for == pipeline && pipeline) return rec;
    const GpuPipelineRecord* p = gpu_pipeline_record(pipeline);
    if (!p) return nullptr;
    memset(rec, 0, sizeof *rec);
    // The 64-bit id is split into its low and high 32 bits.
    rec->pipeline = GpuPipeline{(u32)pipeline, (u32)(pipeline >> 32)};
    GpuPipelineDesc d = {};
    // Counts are clamped to the capacity of the srv and ub arrays that
    // renderer_classify_binding_roles fills.
    d.srv_buffers.count = p->srv_buffers.count < (u32)MATERIAL_SRV_SEMANTICS ? p->srv_buffers.count : (u32)MATERIAL_SRV_SEMANTICS;
    memcpy(d.srv_buffers.items, p->srv_buffers.data, d.srv_buffers.count * sizeof(GpuStructuredBufferDesc));
    d.uniform_blocks.count = p->uniform_blocks.count < (u32)MATERIAL_UB_SEMANTICS ? p->uniform_blocks.count : (u32)MATERIAL_UB_SEMANTICS;
    memcpy(d.uniform_blocks.items, p->uniform_blocks.data, d.uniform_blocks.count * sizeof(GpuUniformBlockDesc));
    u32 srv[MATERIAL_SRV_SEMANTICS], ub[MATERIAL_UB_SEMANTICS];
    renderer_classify_binding_roles(&d, srv, ub);
    for (u32 i = 0; i < d.srv_buffers.count && i < RENDERER_RECORD_BUFFERS; ++i) {
        rec->buffer_roles[i] = srv[i];
        rec->buffer_name_hashes[i] = d.srv_buffers.items[i].name_hash;
        // buffer_count ends one past the last buffer with a non-zero role. Example: roles {3, 0,
        // 5, 0} give 3, which keeps the interior zero but drops the trailing one.
        if (srv[i]) rec->buffer_count = i + 1;
    }
    for (u32 i = 0; i < d.uniform_blocks.count && i < RENDERER_RECORD_BLOCKS; ++i) {
        rec->block_roles[i] = ub[i];
        rec->block_bindings[i] = d.uniform_blocks.items[i].binding;
        rec->block_name_hashes[i] = d.uniform_blocks.items[i].name_hash;
        rec->block_sizes[i] = d.uniform_blocks.items[i].size;
        // Unlike buffers, every block counts, whatever its role.
        rec->block_count = i + 1;
    }
    *made_for = pipeline;
    return rec;
}

const RendererShaderRecord* default_caster_record(RendererState* r) {
    return builtin_record(r->shadow_pipeline, &r->frame->caster_record, &r->frame->caster_record_pipeline);
}

// The shadow pass block at the binding the record declares for it.
void apply_shadow_pass_block(const RendererShaderRecord* rec, const RendererShadowPassParams* params) {
    // Every block with the shadow-pass role gets the same parameters.
    for (u32 i = 0; i < rec->block_count; ++i)
        if (rec->block_roles[i] == MAT_UB_SHADOW_PASS) gpu_apply_uniform_data(rec->block_bindings[i], params, sizeof *params);
}

}  // namespace

u32 renderer_draw_caster_buckets(RendererState* r, u32 static_pass) {
    if (!r->draw_tables) return 0;
    const RendererBucketTable* t = &r->draw_tables->shadow_buckets;
    const RendererShadowBucket* b = (const RendererShadowBucket*)t->records;
    RendererShadowPassParams params;
    renderer_shadow_pass_params(r, &params);
    const RendererShaderRecord* caster = nullptr;
    DrawLoopState s = {};
    u32 drawn = 0;
    for (u32 i = 0; i < t->count; ++i) {
        if (!b[i].count || b[i].static_pass != static_pass) continue;
        // A negative index selects the renderer's default caster pipeline, bound with no material.
        if (b[i].shadow_pipeline_index < 0) {
            // The renderer's default caster pipeline: the geometry, the instance data and the
            // frame's shadow indices.
            if (!s.bound || s.pipeline_index != 0xFFFFFFFFu) {
                if (!caster) caster = default_caster_record(r);
                // If the default record cannot be built, the bucket is skipped. caster stays null,
                // so later default buckets try again.
                if (!caster) continue;
                gpu_apply_pipeline(caster->pipeline);
                apply_shadow_pass_block(caster, &params);
                renderer_apply_material(r, caster);
                GpuBindings g = geometry_bindings(r);
                renderer_bind_material_buffers(r, caster, nullptr, &g);
                gpu_apply_bindings(&g);
                // The sentinel and zero key make the next non-default bucket see a change in
                // bind_record.
                s.pipeline_index = 0xFFFFFFFFu;
                s.binding_key = 0;
                s.bound = 1;
            }
        } else {
            // Taken before bind_record, which overwrites s.
            const b32 changed = !s.bound || s.pipeline_index != (u32)b[i].shadow_pipeline_index;
            if (!bind_record(r, &s, (u32)b[i].shadow_pipeline_index, b[i].ext_binding_id, b[i].material)) continue;
            // The shadow block is set only when the pipeline changed; buckets on the same pipeline
            // reuse it.
            if (changed) apply_shadow_pass_block(renderer_shader_record(r, (u32)b[i].shadow_pipeline_index), &params);
        }
        draw(b[i].first, b[i].index_count, b[i].count, b[i].first_index);
        // Counts buckets drawn, not instances.
        ++drawn;
    }
    return drawn;
}

u32 renderer_draw_prepass_buckets(RendererState* r) {
    // A single pipeline and binding serve every pre-pass draw, so they are applied once before the
    // loop.
    const RendererShaderRecord* rec = builtin_record(r->prepass_pipeline, &r->frame->prepass_record, &r->frame->prepass_record_pipeline);
    if (!rec) return 0;
    gpu_apply_pipeline(rec->pipeline);
    renderer_apply_material(r, rec);
    GpuBindings g = geometry_bindings(r);
    renderer_bind_material_buffers(r, rec, nullptr, &g);
    gpu_apply_bindings(&g);
    // The pipeline is already applied when there are no tables; the call then records no draws.
    if (!r->draw_tables) return 0;
    const RendererBucketTable* t = &r->draw_tables->buckets;
    const RendererDrawBucket* b = (const RendererDrawBucket*)t->records;
    u32 drawn = 0;
    for (u32 i = 0; i < t->count; ++i) {
        if (!b[i].count || b[i].extra_pass) continue;
        const RendererMaterial* m = renderer_material_shader(r, b[i].material);
        // Buckets with no material shader are drawn.
        if (m && m->skips_depth_prepass) continue;
        draw(b[i].first, b[i].index_count, b[i].count, b[i].first_index);
        ++drawn;
    }
    return drawn;
}
