/*
 * Lets feature record callbacks draw the world's submesh instances into view passes they open
 * themselves. It also answers readiness questions about pipelines before such drawing.
 * renderer_begin_view_pass stores the pass target, and pipeline lookups then resolve against it.
 * renderer_draw_instances culls the listed instances and turns each one into sort-keyed items. It
 * sorts the items, folds runs of consecutive slots that share key and index range into single
 * instanced draws, and rebinds the pipeline and buffers only when the run changes them. The
 * scratch lists live in a thread arena scope that is released before returning.
 */
#include "engine/rendering/renderer_immediate.h"

#include <string.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/materials/renderer_bind.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// Readiness

static GpuPipeline pipeline_of(u64 bits) { return GpuPipeline{(u32)bits, (u32)(bits >> 32)}; }
// A zero high half (generation) means the built-in pipeline was never made, which does not block
// readiness.
static b32 absent_or_ready(u64 bits) { return (bits >> 32) == 0 || gpu_pipeline_state(pipeline_of(bits)) == GPU_PIPELINE_READY; }
// Shader records only need to have left the pending state: a record whose build failed still
// counts as done, so one failed shader cannot hold readiness at 0 for ever.
static b32 left_pending(GpuPipeline p) { return p.gen == 0 || gpu_pipeline_state(p) != GPU_PIPELINE_PENDING; }

// Returns 1 only when every built-in pipeline is ready, no shader record or derived pipeline is
// still pending, and every in-use, enabled feature has finished its quality change and all its
// pipelines are ready.
i32 renderer_pipelines_ready(RendererState* r) {
    const u64 builtin[] = {r->blit_pipeline, r->prepass_pipeline, r->shadow_pipeline, r->shadow_clear_pipeline, r->shadow_restore_pipeline};
    for (u64 p : builtin) {
        if (!absent_or_ready(p)) return 0;
    }
    u32 records = renderer_shader_record_count(r);
    for (u32 i = 0; i < records; ++i) {
        const RendererShaderRecord* rec = renderer_shader_record(r, i);
        if (!left_pending(rec->pipeline)) return 0;
        for (u32 k = 0; k < rec->derived.count; ++k) {
            if (!left_pending(DYN_ARRAY_AT(RendererDerivedPipeline, &rec->derived, k)->pipeline)) return 0;
        }
    }
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        const RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use || s->disabled) continue;
        if (s->quality_pending) return 0;
        for (u32 k = 0; k < s->pipeline_count; ++k) {
            if (gpu_pipeline_state(s->pipelines[k]) != GPU_PIPELINE_READY) return 0;
        }
        for (u32 k = 0; k < s->compute_pipeline_count; ++k) {
            if (gpu_compute_pipeline_state(s->compute_pipelines[k]) != GPU_PIPELINE_READY) return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// View passes

static RendererImmediateState* immediate(RendererState* r) {
    // Made on first use from the renderer's allocator and kept for the renderer's life.
    if (!r->immediate) r->immediate = (RendererImmediateState*)allocator_alloc(&r->allocator, sizeof(RendererImmediateState), 16, 1);
    return r->immediate;
}

// recording_feature is negative outside a feature's record callback.
static b32 in_record_callback(const RendererState* r) { return is_main_thread() && r->in_draw_frame && r->recording_feature >= 0; }

// Phases whose callbacks run inside the renderer's own pass.
static b32 phase_inside_pass(u32 phase) {
    return phase == RENDERER_PHASE_SHADOW || phase == RENDERER_PHASE_HDR_OPAQUE || phase == RENDERER_PHASE_HDR_TRANSPARENT ||
           phase == RENDERER_PHASE_OVERLAY || phase == RENDERER_PHASE_DEPTH_PREPASS || phase == RENDERER_PHASE_HDR_BACKGROUND;
}

// A view pass may only open from a record callback in a phase where the renderer's own pass is
// closed, and only one may be open at a time.
void renderer_begin_view_pass(RendererState* r, const GpuPassDesc* pass, const RendererViewPassTarget* target) {
    KX_ASSERTF(in_record_callback(r), "assert triggered: renderer_begin_view_pass: main thread, from a record fn");
    KX_ASSERTF(!phase_inside_pass(r->recording_phase), "assert triggered: renderer_begin_view_pass: the renderer's pass is open at this stage");
    RendererImmediateState* s = immediate(r);
    KX_ASSERTF(!s->open, "assert triggered: renderer_begin_view_pass: a view pass is already open");
    // The stored target is the one view-pass pipeline lookups see; renderer_draw_instances_ready
    // swaps in its own target the same way.
    r->pipelines->view_pass = *target;
    r->frame->view_pass_samples = target->sample_count;
    s->open = 1;
    gpu_begin_pass(pass);
}

void renderer_end_view_pass(RendererState* r) {
    KX_ASSERTF(r->immediate && r->immediate->open, "assert triggered: renderer_end_view_pass: no view pass open");
    gpu_end_pass();
    r->immediate->open = 0;
    // Zero again marks that no view pass is open.
    r->frame->view_pass_samples = 0;
}

// ---------------------------------------------------------------------------------------------
// Instance draws

namespace {

// A record value no shader record uses; it selects the shared depth-only pipeline and its fixed
// bindings.
const u32 k_depth_only_record = 0xFFFFFFFFu;

// What an item needs besides its key and slot (RendererDrawItem::pad_ indexes these).
struct ItemDetail {
    u32 record;  // shader pipeline record; k_depth_only_record for the depth-only pipeline
    u32 first_index;
    u32 index_count;
    RendererMaterialHandle material;
};

// Items and details are filled in step at the same index; capacity is reserved by the caller.
struct ItemList {
    RendererDrawItem* items;
    ItemDetail* details;
    u32 count;
};

// The item's third field is set to its own index i. It survives the sort and leads back to the
// detail.
void add_item(ItemList* l, u64 key, u32 slot, u32 record, const RendererDrawTemplate* t) {
    u32 i = l->count++;
    l->items[i] = RendererDrawItem{key, slot, i};
    l->details[i] = ItemDetail{record, t->first_index, t->index_count, t->material};
}

u32 f32_bits(f32 v) {
    u32 b;
    memcpy(&b, &v, 4);
    return b;
}

// Clamps to 15 bits signed, so adding 16384 gives 0..32767.
i32 clamp_order(i32 v) { return v < -16384 ? -16384 : v > 16383 ? 16383 : v; }

u64 main_pass_key(RendererState* r, const RendererDrawInstancesDesc* d, const RendererSubmeshInstance* si, u32 slot, u32 record) {
    // Opaque key: template in the low bits, shader record above bit 32, bit 62 set, bit 63 clear.
    // Every transparent key (bit 63) compares above every opaque one, and opaque items with the
    // same record and template share a key.
    if (!(si->flags & SUBMESH_INSTANCE_TRANSPARENT)) return (u64)si->draw_template | ((u64)record << 32) | (1ull << 62);
    v3 c = v3{(si->world_bounds.min.x + si->world_bounds.max.x) * 0.5f, (si->world_bounds.min.y + si->world_bounds.max.y) * 0.5f,
              (si->world_bounds.min.z + si->world_bounds.max.z) * 0.5f};
    const f32* m = d->view->view.m;
    // Row 2 of the column-major view matrix gives the view-space z of the bounds centre. Points in
    // front have negative z, so depth is -z, clamped at 0.
    f32 z = m[2] * c.x + m[6] * c.y + m[10] * c.z + m[14];
    f32 depth = -z > 0.0f ? -z : 0.0f;
    // Non-negative float bits grow with the value, so subtracting them reverses the order. Depth
    // 1.0 (0x3f800000) gives 0x407fffff, and depth 2.0 (0x40000000) gives 0x3fffffff, which is
    // smaller, so farther items sort first.
    u64 far_first = (u64)(0x7fffffffu - f32_bits(depth)) & 0x7fffffffull;
    i32 priority = clamp_order(r->instances->infos[slot].sort_priority) + 16384;
    b32 projected = (r->instances->projection_override_bits[slot / 64] >> (slot % 64)) & 1;
    // Transparent key: bit 63 set, bit 62 the projection override, priority in bits 47..61,
    // reversed depth in bits 16..46, and the template ORed into the low bits. Priority therefore
    // outranks depth.
    return (1ull << 63) | ((u64)projected << 62) | ((u64)priority << 47) | (far_first << 16) | si->draw_template;
}

b32 outside_planes(const RendererDrawInstancesDesc* d, const aabb* b) {
    for (u32 p = 0; p < d->plane_count; ++p) {
        const f32* pl = d->planes + 4 * p;
        // The box corner farthest along the plane's normal: when even it is behind, all of the box is.
        f32 x = pl[0] >= 0.0f ? b->max.x : b->min.x, y = pl[1] >= 0.0f ? b->max.y : b->min.y, z = pl[2] >= 0.0f ? b->max.z : b->min.z;
        // Any one plane fully behind is enough to cull.
        if (pl[0] * x + pl[1] * y + pl[2] * z + pl[3] < 0.0f) return 1;
    }
    return 0;
}

// The instance's record when it is drawn by this call, else null.
const RendererSubmeshInstance* drawn_instance(RendererState* r, const RendererDrawInstancesDesc* d, u64 h) {
    const RendererSubmeshInstance* si = renderer_submesh_instance_data(r, h);
    if (!si || !(si->flags & SUBMESH_INSTANCE_VISIBLE) || si->draw_template == RENDERER_NO_DRAW_TEMPLATE) return nullptr;
    // A zero mask in the description means layer 1.
    u8 mask = d->layer_mask ? d->layer_mask : 1;
    if (!(si->layer_mask & mask)) return nullptr;
    // The slot indexes the per-slot infos and projection override bits read in main_pass_key, so
    // slots past the capacity are not drawn.
    if ((u32)h >= r->instances->slot_capacity) return nullptr;
    if (d->plane_count && d->planes && outside_planes(d, &si->world_bounds)) return nullptr;
    return si;
}

void gather(RendererState* r, const RendererDrawInstancesDesc* d, u32 override_record, ItemList* l) {
    for (u32 i = 0; i < d->count; ++i) {
        const RendererSubmeshInstance* si = drawn_instance(r, d, d->instances[i]);
        if (!si) continue;
        u32 slot = (u32)d->instances[i];  // the handle's slot index
        const RendererDrawTemplate* t = renderer_draw_template(r, si->draw_template);
        const RendererMaterial* m = renderer_material_shader(r, t->material);
        if (!m) continue;
        if (d->mode == RENDERER_DRAW_OVERRIDE) {
            add_item(l, main_pass_key(r, d, si, slot, override_record), slot, override_record, t);
        } else if (d->mode == RENDERER_DRAW_DEPTH_ONLY) {
            // Materials that skip the depth pre-pass draw their own record in depth-only mode. All
            // others use the shared depth-only pipeline.
            u32 record = m->skips_depth_prepass ? m->pipeline_index : k_depth_only_record;
            add_item(l, main_pass_key(r, d, si, slot, record), slot, record, t);
        } else {
            // Bit 0 of pass_mask is the main pass, and bit 1 + p is extra pass p.
            if (si->pass_mask & 1) add_item(l, main_pass_key(r, d, si, slot, m->pipeline_index), slot, m->pipeline_index, t);
            for (u32 p = 0; p < m->extra_pass_count && p < MATERIAL_MAX_EXTRA_PASSES; ++p) {
                if (!(si->pass_mask & (1u << (1 + p)))) continue;
                // The clamped order sits above the pipeline index in the key's high word, and
                // 0x40000000 lifts negatives by wrap-around. Order -1 gives 0xFFFF0000 +
                // 0x40000000 = 0x3FFF0000, and order -16384 gives 0. Extra passes therefore sort
                // by order, then pipeline, then template.
                u32 high = m->extra_pipeline[p] + (u32)(clamp_order(m->extra_order[p]) * 65536) + 0x40000000u;
                add_item(l, ((u64)high << 32) | si->draw_template, slot, m->extra_pipeline[p], t);
            }
        }
    }
}

// Finds the record made with the override variant key for exactly this pipeline (index and
// generation). A zero generation never matches.
u32 override_record_of(RendererState* r, GpuPipeline p) {
    u32 n = renderer_shader_record_count(r);
    for (u32 i = 0; i < n; ++i) {
        const RendererShaderRecord* rec = renderer_shader_record(r, i);
        if (rec->variant_key == RENDERER_OVERRIDE_VARIANT_KEY && rec->pipeline.idx == p.idx && rec->pipeline.gen == p.gen && p.gen) return i;
    }
    return RENDERER_NO_RECORD;
}

// Remembers what was last applied, so runs that share pipeline, record and material skip
// rebinding.
struct RunBinder {
    RendererState* r;
    const RendererDrawInstancesDesc* d;
    RendererBlockBinding scene, lighting;
    u64 applied;       // pipeline bits applied last; 0: none
    u32 bound_record;  // record whose blocks were bound last
    RendererMaterialHandle bound_material;
    b32 bound;
};

void renderer_immediate_apply_binding(u32 slot, const RendererBlockBinding& b) {
    GpuUniformBinding g;
    memcpy(&g, &b, sizeof g);
    gpu_apply_uniforms(slot, g);
}

// Binds each block by its role, then the geometry buffers, the material's buffers and the identity
// instance indices.
void renderer_immediate_bind_record(RunBinder* b, u32 record, RendererMaterialHandle material) {
    RendererState* r = b->r;
    const RendererShaderRecord* rec = renderer_shader_record(r, record);
    const RendererMaterial* m = renderer_material_shader(r, material);
    for (u32 i = 0; i < rec->block_count; ++i) {
        u32 slot = rec->block_bindings[i];
        switch (rec->block_roles[i]) {
            case MAT_UB_SCENE: renderer_immediate_apply_binding(slot, b->scene); break;
            case MAT_UB_LIGHTING: renderer_immediate_apply_binding(slot, b->lighting); break;
            case MAT_UB_DRAW_PARAMS: {
                // The draw-params block carries the material's first buffer-view element in its
                // first word and zeros after it, 16 bytes in all.
                const u32 params[4] = {m ? m->buffer_view.first : 0u, 0, 0, 0};
                gpu_apply_uniform_data(slot, params, sizeof params);
                break;
            }
            case MAT_UB_NAMED:
                // Named blocks are looked up by the record's name hash and size.
                gpu_apply_uniform_data(slot, renderer_find_uniform_block(r, rec->block_name_hashes[i], rec->block_sizes[i]), rec->block_sizes[i]);
                break;
            default: break;
        }
    }
    GpuBindings g = {};
    g.vertex_buffer = renderer_geometry_vertex_buffer(r);
    g.index_buffer = renderer_geometry_index_buffer(r);
    renderer_bind_material_buffers(r, rec, m, &g);
    for (u32 i = 0; i < rec->buffer_count; ++i)
        if (rec->buffer_roles[i] == MAT_SRV_INSTANCE_INDICES) g.srv_buffers[i] = r->view_identity_indices;
    gpu_apply_bindings(&g);
}

// The standard depth-only shader's storage slots, read once from its reflection.
void read_depth_plan(RendererImmediateState* s) {
    // The reflection is read once per immediate state, and the slots are capped at 16.
    if (s->depth_plan_read) return;
    const char* name = "standard_static_depth";
    ShaderPipelineStateBlob state = {};
    GpuPipelineDesc d;
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find(name, EMBEDDED_VARIANT_FORWARD), name, &state, &d);
    u32 srv[RENDERER_RECORD_BUFFERS], ub[RENDERER_RECORD_BLOCKS];
    renderer_classify_binding_roles(&d, srv, ub);
    u32 n = d.srv_buffers.count < 16 ? d.srv_buffers.count : 16;
    for (u32 i = 0; i < n; ++i) {
        s->depth_srv_roles[i] = srv[i];
        s->depth_srv_hashes[i] = d.srv_buffers.items[i].name_hash;
    }
    s->depth_srv_count = n;
    s->depth_plan_read = 1;
}

// The call's scene block at slot 0, the frame's geometry, transform and other buffers by role, and
// the identity instance indices.
void bind_depth_only(RunBinder* b) {
    RendererState* r = b->r;
    RendererImmediateState* s = r->immediate;
    read_depth_plan(s);
    renderer_immediate_apply_binding(0, b->scene);
    RendererShaderRecord plan = {};
    plan.buffer_count = s->depth_srv_count;
    memcpy(plan.buffer_roles, s->depth_srv_roles, sizeof s->depth_srv_roles);
    memcpy(plan.buffer_name_hashes, s->depth_srv_hashes, sizeof s->depth_srv_hashes);
    GpuBindings g = {};
    g.vertex_buffer = renderer_geometry_vertex_buffer(r);
    g.index_buffer = renderer_geometry_index_buffer(r);
    // No material is passed, so only frame-level buffers are bound by role.
    renderer_bind_material_buffers(r, &plan, nullptr, &g);
    for (u32 i = 0; i < plan.buffer_count; ++i)
        if (plan.buffer_roles[i] == MAT_SRV_INSTANCE_INDICES) g.srv_buffers[i] = r->view_identity_indices;
    gpu_apply_bindings(&g);
}

// Pipeline, blocks and buffers of a run, each only on change; 0 when the run's pipeline is not ready.
b32 bind_run(RunBinder* b, const ItemDetail* e, GpuPipeline override_pipeline) {
    RendererState* r = b->r;
    GpuPipeline p;
    if (e->record == k_depth_only_record) {
        p = renderer_view_depth_pipeline(r);
    } else if (b->d->mode == RENDERER_DRAW_OVERRIDE) {
        p = override_pipeline;
    } else {
        p = renderer_view_pass_pipeline(r, e->record, 0);
    }
    // A pipeline that is not ready skips the run without touching the cached state.
    if (gpu_pipeline_state(p) != GPU_PIPELINE_READY) return 0;
    u64 bits = gpu_pipeline_bits(p);
    b32 new_pipeline = bits != b->applied;
    if (new_pipeline) {
        gpu_apply_pipeline(p);
        b->applied = bits;
    }
    // A pipeline change always rebinds, so blocks and buffers are applied again after each new
    // pipeline.
    if (new_pipeline || !b->bound || b->bound_record != e->record || b->bound_material != e->material) {
        if (e->record == k_depth_only_record) bind_depth_only(b);
        else renderer_immediate_bind_record(b, e->record, e->material);
        b->bound_record = e->record;
        b->bound_material = e->material;
        b->bound = 1;
    }
    return 1;
}

}  // namespace

// Draws through the open view pass. A missing pass or a foreign override pipeline logs once per
// immediate state and draws nothing.
void renderer_draw_instances(RendererState* r, const RendererDrawInstancesDesc* d) {
    KX_ASSERTF(in_record_callback(r), "assert triggered: renderer_draw_instances: main thread, from a record fn");
    RendererImmediateState* s = immediate(r);
    if (!s->open) {
        if (!s->told_no_pass) LOG_ERROR("rendering", "renderer_draw_instances: no view pass open (renderer_begin_view_pass)");
        s->told_no_pass = 1;
        return;
    }
    // A null or empty description, or one without a view, draws nothing.
    if (!d || !d->instances || d->count == 0 || !d->view) return;
    u32 override_record = RENDERER_NO_RECORD;
    if (d->mode == RENDERER_DRAW_OVERRIDE) {
        override_record = override_record_of(r, d->override_pipeline);
        if (override_record == RENDERER_NO_RECORD) {
            if (!s->told_foreign_override)
                LOG_ERROR("rendering", "renderer_draw_instances: the override pipeline was not made by renderer_make_override_pipeline");
            s->told_foreign_override = 1;
            return;
        }
    }
    // Every list below comes from the thread's scratch arena and is dropped at temp_end.
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator a;
    allocator_from_arena(&a, arena);
    // Each instance yields at most one main item plus one item per extra pass.
    u32 cap = d->count * (1 + MATERIAL_MAX_EXTRA_PASSES);
    ItemList l = {};
    l.items = (RendererDrawItem*)allocator_alloc(&a, (u64)cap * sizeof(RendererDrawItem), 16, 0);
    l.details = (ItemDetail*)allocator_alloc(&a, (u64)cap * sizeof(ItemDetail), 16, 0);
    gather(r, d, override_record, &l);
    // At least one item is allocated, so an empty gather still gets a valid buffer.
    RendererDrawItem* sorted = (RendererDrawItem*)allocator_alloc(&a, (u64)(l.count ? l.count : 1) * sizeof(RendererDrawItem), 16, 0);
    renderer_sort_draw_items(l.items, sorted, l.count, &a);
    RunBinder b = {};
    b.r = r;
    b.d = d;
    // The view uniforms are only built when something will be drawn.
    if (l.count) renderer_view_uniforms(r, d, &b.scene, &b.lighting);
    for (u32 i = 0; i < l.count;) {
        const ItemDetail* e = &l.details[sorted[i].pad_];
        u32 n = 1;
        // A run grows while the key matches, the slots stay consecutive and the index range is the
        // same. Slots 5, 6 and 7 of one template become one draw of 3 instances starting at 5.
        while (i + n < l.count) {
            const RendererDrawItem* next = &sorted[i + n];
            const ItemDetail* ne = &l.details[next->pad_];
            if (next->sort_key != sorted[i].sort_key || next->instance_index != sorted[i].instance_index + n ||
                ne->first_index != e->first_index || ne->index_count != e->index_count)
                break;
            ++n;
        }
        // The first slot goes both as the push constant and as the base instance. A run whose
        // pipeline is not ready is skipped whole.
        if (bind_run(&b, e, d->override_pipeline)) {
            u32 first = sorted[i].instance_index;
            gpu_set_push_constants(&first, sizeof first);
            gpu_draw_indexed(e->index_count, n, e->first_index, first);
        }
        i += n;
    }
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Readiness of instance draws

i32 renderer_draw_instances_ready(RendererState* r, const RendererViewPassTarget* target, const RendererDrawInstancesDesc* d) {
    // Must run outside a view pass, since it swaps the pass target that pipeline lookups read.
    KX_ASSERTF(is_main_thread() && !(r->immediate && r->immediate->open),
               "assert triggered: renderer_draw_instances_ready: main thread, outside a view pass");
    if (!d || !d->instances) return 1;
    // The caller's target stands in for the view pass during the check, and the previous one is
    // restored before returning.
    RendererViewPassTarget previous = r->pipelines->view_pass;
    r->pipelines->view_pass = *target;
    i32 ready = 1;
    u8 mask = d->layer_mask ? d->layer_mask : 1;
    // Stops at the first pass whose pipeline is not ready. Hidden, masked-out or materialless
    // instances are not counted against readiness.
    for (u32 i = 0; i < d->count && ready; ++i) {
        const RendererSubmeshInstance* si = renderer_submesh_instance_data(r, d->instances[i]);
        if (!si || !(si->flags & SUBMESH_INSTANCE_VISIBLE) || !(si->layer_mask & mask)) continue;
        const RendererDrawTemplate* t = renderer_draw_template(r, si->draw_template);
        const RendererMaterial* m = t ? renderer_material_shader(r, t->material) : nullptr;
        if (!m) continue;
        if ((si->pass_mask & 1) && gpu_pipeline_state(renderer_view_pass_pipeline(r, m->pipeline_index, 0)) != GPU_PIPELINE_READY) ready = 0;
        for (u32 p = 0; p < m->extra_pass_count && p < MATERIAL_MAX_EXTRA_PASSES && ready; ++p) {
            if (!(si->pass_mask & (1u << (1 + p)))) continue;
            if (gpu_pipeline_state(renderer_view_pass_pipeline(r, m->extra_pipeline[p], 0)) != GPU_PIPELINE_READY) ready = 0;
        }
    }
    r->pipelines->view_pass = previous;
    return ready;
}

// Drawable with the instance layout: reads the draw data, needs no shadow-pass or final block and
// no texture beyond the scene depth.
static b32 record_fits_instances(const RendererShaderRecord* rec) {
    b32 draw_data = 0;
    for (u32 i = 0; i < rec->buffer_count; ++i) draw_data |= rec->buffer_roles[i] == MAT_SRV_DRAW_DATA;
    if (!draw_data) return 0;
    for (u32 i = 0; i < rec->block_count; ++i)
        if (rec->block_roles[i] == MAT_UB_SHADOW_PASS || rec->block_roles[i] == MAT_UB_FINAL) return 0;
    for (u32 i = 0; i < rec->texture_count; ++i)
        if (rec->texture_roles[i] > RENDERER_TEXTURE_SCENE_DEPTH) return 0;
    return 1;
}

static b32 externals_supplied(RendererState* r, const RendererShaderRecord* rec, const RendererMaterial* m) {
    for (u32 i = 0; i < rec->buffer_count; ++i) {
        if (rec->buffer_roles[i] != MAT_SRV_EXTERNAL) continue;
        u32 hash = rec->buffer_name_hashes[i];
        b32 own = 0;
        // A material's own buffer counts only when its handle has a non-zero high half. Otherwise
        // a buffer published under the same hash must exist.
        for (u32 e = 0; e < m->ext_buf_count && !own; ++e) own = m->ext_bufs[e].name_hash == hash && (m->ext_bufs[e].buffer >> 32) != 0;
        if (!own && !renderer_find_published_buffer(r, hash)) return 0;
    }
    return 1;
}

static b32 record_ready_for_instances(RendererState* r, u32 record, const RendererMaterial* m) {
    const RendererShaderRecord* rec = renderer_shader_record(r, record);
    return rec && record_fits_instances(rec) && externals_supplied(r, rec, m);
}

// Unlike renderer_draw_instances_ready, an instance whose material is missing makes this return 0.
// Unknown instances are skipped. The main record and every extra pass must fit the instance layout
// and have their external buffers supplied.
i32 renderer_instances_ready(RendererState* r, const u64* instances, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        const RendererSubmeshInstance* si = renderer_submesh_instance_data(r, instances[i]);
        if (!si) continue;
        const RendererDrawTemplate* t = renderer_draw_template(r, si->draw_template);
        const RendererMaterial* m = t ? renderer_material_shader(r, t->material) : nullptr;
        if (!m || !record_ready_for_instances(r, m->pipeline_index, m)) return 0;
        for (u32 p = 0; p < m->extra_pass_count && p < MATERIAL_MAX_EXTRA_PASSES; ++p)
            if (!record_ready_for_instances(r, m->extra_pipeline[p], m)) return 0;
    }
    return 1;
}
