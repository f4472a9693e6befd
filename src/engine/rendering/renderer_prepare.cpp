/*
 * Prepares a frame's draw lists. Each participating lane culls its share of model instances, then
 * its share of submesh instances into its own slot scratch: opaque and extra-pass buckets,
 * transparent draws, shadow-caster buckets per view, and changed transform rows. A lane barrier
 * sits between the two passes so the main lane can publish the shadow views every lane then tests
 * against. On the main lane, renderer_prepare_merge commits uploads, merges slot buckets into the
 * global tables, writes the instance and shadow index buffers and sorts the transparent draws by
 * key. renderer_prepare_instances drives this per frame and fills the view constants afterwards.
 */
#include "engine/rendering/renderer_prepare.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_device.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/blendshapes.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_lod.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_targets.h"
#include "engine/rendering/renderer_view.h"
#include "engine/rendering/renderer_view_modes.h"
#include "lib/allocator_arena_native.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/radix_sort.h"
#include "lib/thread_context.h"
#include "os/os.h"

// ---------------------------------------------------------------------------------------------
// Scratch lists

enum ScratchList : u32 { LIST_INDEX_POOL, LIST_DRAW_ENTRIES, LIST_TRANSPARENT, LIST_CASTER_POOL, LIST_CASTER_ENTRIES, LIST_PALETTE };

// Maps a ScratchList value to its list; this array's order must match the enum's order, and only
// values 0 to 5 are valid.
static DynArray* scratch_list(RendererSlotScratch* s, u32 list) {
    DynArray* lists[6] = {&s->index_pool, &s->draw_entries, &s->transparent, &s->caster_pool, &s->caster_entries, &s->palette_ranges};
    return lists[list];
}

// Sizes each list's arena from the limits divided over n participants, with slack. Example:
// max_visible_instances 1000, max_passes_per_instance 2, n 4 give a = 2000, so the index pool
// reserves 2 * (500 + 256) * 4 = 6048 bytes and its arena gets 2 * 6048 + 4 KB.
void renderer_slot_scratch_init_lists(RendererSlotScratch* s, const RendererLimits* l, u32 n) {
    // Zero participants count as one so the divisions below stay defined.
    if (n == 0) n = 1;
    const u64 a = (u64)l->max_visible_instances * l->max_passes_per_instance;
    const u64 e = (u64)l->max_passes_per_instance * l->max_submesh_instances / n + 256;
    // Order: index pool, draw entries, transparent draws, caster pool, caster entries, palette
    // ranges; caster lists get four times the draw lists' factor, and the palette list holds two
    // words per model instance.
    const u64 bytes[6] = {
        2 * (a / n + 256) * sizeof(u32),
        2 * (e + 256) * sizeof(u64),
        2 * ((u64)l->max_transparent_instances / n + 64) * sizeof(RendererTransparentDraw),
        8 * (a / n + 384) * sizeof(u32),
        8 * (e + 64) * sizeof(u64),
        (u64)l->max_model_instances * 2 * sizeof(u32),
    };
    // Entries are 8 bytes (instance in the low word, bucket above); palette ranges are pairs of
    // u32 first and count, read two at a time by the merge.
    const u32 elem[6] = {4, 8, (u32)sizeof(RendererTransparentDraw), 4, 8, 8};
    const u32 initial[6] = {8, 8, 8, 8, 8, 16};
    for (u32 i = 0; i < 6; ++i) {
        // Doubling may round a list past its exact reserve: leave room for one doubling.
        s->list_arenas[i] = arena_create(2 * bytes[i] + KX_KB(4), 0);
        allocator_from_arena(&s->list_allocators[i], s->list_arenas[i]);
        dyn_array_init(scratch_list(s, i), &s->list_allocators[i], initial[i], elem[i], 0);
    }
    // row_first above row_end marks an empty span of written transform rows.
    s->row_first = 0xFFFFFFFFu;
    s->row_end = 0;
}

// Makes room for `count` elements (doubling from the current capacity).
static void list_reserve(DynArray* d, u32 count, u32 elem_size) {
    // A list that is already large enough is left alone; its count is never changed here.
    if (d->capacity >= count) return;
    // From an empty list the doubling starts at 8, so asking for 20 gives a capacity of 32.
    u64 cap = d->capacity ? d->capacity : 8;
    while (cap < count) cap *= 2;
    d->data = allocator_realloc(d->allocator, d->data, cap * elem_size, 1);
    d->capacity = (u32)cap;
}

// Puts the prepare state and every slot's scratch record in one arena, along with the transparent
// key, scratch-key and order arrays sized to RENDERER_TRANSPARENT_KEY_CAPACITY. The merged
// transparent list gets an arena of its own.
RendererPrepareState* renderer_prepare_create(RendererState* r, u32 slot_count) {
    if (slot_count == 0) slot_count = 1;
    Arena* arena = arena_create(KX_MB(4) + (u64)slot_count * sizeof(RendererSlotScratch), 0);
    RendererPrepareState* p = (RendererPrepareState*)arena_alloc(arena, sizeof(RendererPrepareState), 16, 1);
    p->arena = arena;
    allocator_from_arena(&p->allocator, arena);
    p->slot_count = slot_count;
    p->slots = (RendererSlotScratch*)arena_alloc(arena, (u64)slot_count * sizeof(RendererSlotScratch), 16, 1);
    // Every slot counts as a participant until renderer_prepare_run sets the count for a frame.
    p->participants = slot_count;
    for (u32 i = 0; i < slot_count; ++i) {
        renderer_slot_scratch_init(&p->slots[i], r->limits.max_buckets);
        // The main slot's lists hold a whole frame: a lone main lane culls a small frame by itself.
        renderer_slot_scratch_init_lists(&p->slots[i], &r->limits, i == 0 ? 1 : slot_count);
    }
    // keys and scratch_keys are the radix sort's input and work buffer; order maps each sorted
    // position back to a gather position, which fits 16 bits.
    p->keys = (u64*)arena_alloc(arena, RENDERER_TRANSPARENT_KEY_CAPACITY * sizeof(u64), 16, 0);
    p->scratch_keys = (u64*)arena_alloc(arena, RENDERER_TRANSPARENT_KEY_CAPACITY * sizeof(u64), 16, 0);
    p->order = (u16*)arena_alloc(arena, RENDERER_TRANSPARENT_KEY_CAPACITY * sizeof(u16), 16, 0);
    p->transparent_arena = arena_create((u64)RENDERER_TRANSPARENT_KEY_CAPACITY * sizeof(RendererTransparentDraw) + KX_KB(4), 0);
    allocator_from_arena(&p->transparent_allocator, p->transparent_arena);
    dyn_array_init(&p->transparent, &p->transparent_allocator, 8, sizeof(RendererTransparentDraw), RENDERER_TRANSPARENT_KEY_CAPACITY);
    return p;
}

// Slot scratch is destroyed before the arena holding the slot records; a null state is ignored.
void renderer_prepare_destroy(RendererPrepareState* p) {
    if (!p) return;
    for (u32 i = 0; i < p->slot_count; ++i) renderer_slot_scratch_destroy(&p->slots[i]);
    arena_destroy(p->transparent_arena);
    arena_destroy(p->arena);
}

// Active only when shadows are on, a provider feature is set, the frame exists with a fit
// callback, and that provider's feature slot exists and is active.
b32 renderer_shadow_provider_active(RendererState* r) {
    if (!r->shadows_enabled || !r->shadow_provider || !r->frame || !r->frame->shadow_provider.fit) return 0;
    RendererFeatureSlot* s = renderer_feature_slot(r, r->shadow_provider);
    return s && s->active;
}

// ---------------------------------------------------------------------------------------------
// The submesh-instance pass

// Views 1 to 3 whose inner light-space rectangle holds the whole box leave K: the finer view
// already covers it.
static u32 drop_inner_views(const RendererShadowViewSet* v, aabb box, u32 k) {
    // Nothing can be dropped when none of the candidate views has an inner rectangle.
    if (!(k & v->inner_rect_mask)) return k;
    // Computes the box's exact light-space x and y interval: each row starts at the view's
    // translation, then for each axis the smaller of the two corner products adds to the low end
    // and the larger to the high end. Example: e = -1 with x in [2, 5] adds -5 to the low end and
    // -2 to the high end.
    f32 lo[2], hi[2];
    for (u32 row = 0; row < 2; ++row) {
        const f32* m = v->light_view.m;
        f32 a = m[12 + row], b = a;
        const f32 mins[3] = {box.min.x, box.min.y, box.min.z}, maxs[3] = {box.max.x, box.max.y, box.max.z};
        for (u32 axis = 0; axis < 3; ++axis) {
            f32 e = m[axis * 4 + row];
            f32 x = e * mins[axis], y = e * maxs[axis];
            a += fminf(x, y);
            b += fmaxf(x, y);
        }
        lo[row] = a;
        hi[row] = b;
    }
    // View 0 is never dropped. A box whose interval lies inside rc, read as {min x, min y, max x,
    // max y}, on both axes loses that view's bit.
    for (u32 i = 1; i < 4; ++i) {
        u32 bit = 1u << i;
        if (!(k & bit) || !(v->inner_rect_mask & bit)) continue;
        const f32* rc = v->inner_rects[i];
        if (lo[0] >= rc[0] && hi[0] <= rc[2] && lo[1] >= rc[1] && hi[1] <= rc[3]) k &= ~bit;
    }
    return k;
}

// Walks the dense submesh instances in [first, end). It refreshes static-shadow caches and writes
// transform rows, then records drawable instances. Visible opaque instances go into buckets (one
// per pass), visible transparent ones into the transparent list, and casters into shadow buckets
// per view. Entries keep the instance slot in the low 32 bits and the bucket in the high bits for
// finalise_lists.
static void submesh_pass(RendererState* r, RendererPrepareState* p, RendererSlotScratch* s, const Camera* cam,
                         const RendererShadowViewSet* views, u32 first, u32 end) {
    RendererInstanceState* inst = r->instances;
    HandleArray<RendererSubmeshInstance>* pool = &inst->submesh_instances;
    const u32 share = end - first;
    const u32 passes = r->limits.max_passes_per_instance ? r->limits.max_passes_per_instance : 1;
    // Reserves one draw entry per pass for each instance in this share before the loop, then
    // resets the counts.
    list_reserve(&s->draw_entries, share * passes, 8);
    s->draw_entries.count = 0;
    s->caster_entries.count = 0;
    // Casters reserve one entry per shadow view (at least one) for each instance.
    if (r->shadows_enabled && views) list_reserve(&s->caster_entries, share * (views->view_count ? views->view_count : 1), 8);
    s->invalidated_views = 0;
    // Dirty rectangles start empty on every pass; the merge unions them across slots.
    memset(s->dirty_rects, 0, sizeof(s->dirty_rects));
    u32 row_first = 0xFFFFFFFFu, row_end = 0;
    // rows is null without a transform buffer, and then no transform row is written.
    u32* rows = r->transforms ? (u32*)gpu_stream_buffer_mapped_ptr(r->transforms) : nullptr;
    // At most four shadow views are tested, matching the four cascade bits masked below.
    const u32 view_count = views ? (views->view_count < 4 ? views->view_count : 4) : 0;
    const u32 cached = views ? views->cached_views : 0;
    // cv holds the static views, whether cached or being rebuilt this frame.
    const u32 cv = views ? (views->cached_views | views->rebuild_views) : 0;
    const u32 rebuild_views = views ? views->rebuild_views : 0;
    const u32 template_count = r->draw_tables->templates.count;
    for (u32 d = first; d < end; ++d) {
        RendererSubmeshInstance* I = &pool->records[d];
        // k is the stable slot that indexes transforms, overrides, infos and entries; d only
        // orders the walk.
        const u32 k = pool->dense_to_slot[d];
        const u8 flags = I->flags;
        const b32 layer = (I->layer_mask & r->layer_mask) != 0;
        const b32 shown = (flags & SUBMESH_INSTANCE_VISIBLE) != 0;
        // A hidden instance in an active layer whose cascade_mask has bit 7 set still passes as
        // shadow-only.
        const b32 shadow_only = layer && !shown && (I->cascade_mask & 128u);
        const b32 casts = (flags & SUBMESH_INSTANCE_CASTS_SHADOW) != 0;
        const b32 transparent = (flags & SUBMESH_INSTANCE_TRANSPARENT) != 0;
        u32 rebuild = 0;
        // For static casters, x is the set of static views that hold the box now. A cached view
        // whose stored membership differs from x is invalidated, and views being rebuilt take x
        // afresh. Example: static_cache 0b0011, cached 0b0011, x 0b0001 invalidates view 1.
        if (cv && (flags & SUBMESH_INSTANCE_STATIC_SHADOW)) {
            u32 x = 0;
            if (layer && (shown || shadow_only) && casts && !transparent)
                x = frusta_test_aabb(p->shadow_set.frusta, p->shadow_set.count, I->world_bounds) & I->cascade_mask & cv & 15u;
            s->invalidated_views |= (I->static_cache ^ x) & cached;
            rebuild = x & rebuild_views;
            I->static_cache = (u8)((I->static_cache & cached) | rebuild);
        }
        b32 hidden = 0;
        // Instances neither shown nor shadow-only are skipped unless a transform write is still
        // pending; instances sharing a transform are always skipped here.
        if (!shown && !shadow_only) {
            if (flags & SUBMESH_INSTANCE_SHARES_TRANSFORM) continue;
            hidden = 1;
            if (!(flags & (SUBMESH_INSTANCE_TRANSFORM_DIRTY | SUBMESH_INSTANCE_UPLOAD_COUNTDOWN))) continue;
        }
        // Instances with a projection override skip the frustum test and count as visible whenever
        // their layer is active.
        const b32 override = inst->projection_override_count && ((inst->projection_override_bits[k / 64] >> (k % 64)) & 1u);
        const b32 visible = layer && !shadow_only && !hidden && (override || frustum_set_test_aabb(&p->main_set, I->world_bounds));
        u32 w = 0;
        // Dynamic casting uses the views whose frusta hold the box, minus inner views already
        // covered by a finer one, limited by the cascade mask.
        if (layer && !hidden && view_count && casts && !transparent) {
            u32 kbits = drop_inner_views(views, I->world_bounds, frusta_test_aabb(p->shadow_set.frusta, p->shadow_set.count, I->world_bounds));
            w = I->cascade_mask & kbits & 15u;
        }
        // Static instances cast dynamically only into views that are not static. A non-static
        // caster inside a static view marks that view's area dirty; for static instances u & cv is
        // always zero.
        const u32 u = (flags & SUBMESH_INSTANCE_STATIC_SHADOW) ? (w & ~cv) : w;
        if (u & cv) shadow_views_dirty_rects(views, I->world_bounds, u & cv, s->dirty_rects);

        // Hidden instances reach this point only to finish a pending transform write. The written
        // span is tracked in words as [row_first, row_end), 12 words per row with the G-buffer and
        // 6 without.
        if (rows) {
            const u32 offset = (u32)inst->transform_allocations[k];
            b32 wrote = 0;
            I->flags = renderer_transform_row_update(I->flags, &I->transform, &inst->previous_transforms[k], r->gbuffer_enabled,
                                                     rows + offset, &wrote);
            if (wrote) {
                u32 last = offset + (r->gbuffer_enabled ? 12u : 6u);
                if (offset < row_first) row_first = offset;
                if (last > row_end) row_end = last;
            }
        }

        // After the transform write, instances that neither draw nor cast end here.
        if (!visible && !u && !rebuild) continue;
        // A template index outside the table is skipped rather than looked up.
        if (I->draw_template >= template_count) continue;
        const RendererDrawTemplate* t = renderer_draw_template(r, I->draw_template);
        if (!t) continue;
        // Transparent draws are keyed by the view-space depth of the box centre (the view matrix's
        // third row), with the override flag and sort priority folded in by
        // renderer_transparent_key.
        if (visible && transparent) {
            v3 c = {(I->world_bounds.min.x + I->world_bounds.max.x) * 0.5f, (I->world_bounds.min.y + I->world_bounds.max.y) * 0.5f,
                    (I->world_bounds.min.z + I->world_bounds.max.z) * 0.5f};
            const f32* m = cam->view.m;
            f32 z = m[2] * c.x + m[6] * c.y + m[10] * c.z + m[14];
            RendererTransparentDraw td = {renderer_transparent_key(override, inst->infos[k].sort_priority, z), k, t->pipeline_index,
                                          t->first_index, t->index_count, t->material, t->ext_binding_id};
            dyn_array_append(&s->transparent, &td, sizeof(td));
        } else if (visible) {
            // When an insert returns 0xFFFF the entry is not recorded, so that draw is lost for
            // this frame.
            u16 b = renderer_slot_bucket_insert(s, t->pipeline_index, t->first_index, t->index_count, t->material,
                                                t->ext_binding_id, 0, 0);
            if (b != 0xFFFF) {
                ((RendererSlotDrawBucket*)s->buckets.records)[b].count++;
                u64 entry = k | (u64)b << 32;
                dyn_array_append(&s->draw_entries, &entry, 8);
            }
            // Bit 0 of pass_mask is the main pass. Bit j + 1 selects the material's extra pass j,
            // which goes into its own bucket with that pass's order.
            if (t->extra_pass_count && (I->pass_mask & ~1u)) {
                const RendererMaterial* mat = renderer_material_data(r, t->material);
                for (u32 j = 0; mat && j < mat->extra_pass_count; ++j) {
                    if (!(I->pass_mask & (1u << (j + 1)))) continue;
                    u16 e = renderer_slot_bucket_insert(s, mat->extra_pipeline[j], t->first_index, t->index_count, t->material,
                                                        t->ext_binding_id, mat->extra_order[j], 1);
                    if (e == 0xFFFF) continue;
                    ((RendererSlotDrawBucket*)s->buckets.records)[e].count++;
                    u64 entry = k | (u64)e << 32;
                    dyn_array_append(&s->draw_entries, &entry, 8);
                }
            }
        }
        // Casters include both dynamic views and static views being rebuilt.
        const u32 casters = u | rebuild;
        if (casters && r->shadows_enabled) {
            const i32 pipe = t->shadow_pipeline_index;
            // Casters on the standard shadow pipeline (-1) use 0 as the external-binding key, so
            // they are bucketed without regard to their binding.
            const u64 key = pipe == -1 ? 0 : t->ext_binding_id;
            for (u32 v = 0; v < view_count; ++v) {
                if (!(casters & (1u << v))) continue;
                // A view being rebuilt gets this caster in a static bucket; other views get a
                // dynamic one.
                u32 is_static = (rebuild >> v) & 1u;
                u16 b = renderer_slot_shadow_bucket_insert(s, t->first_index, t->index_count, pipe, is_static, t->material, key);
                if (b == 0xFFFF) continue;
                ((RendererSlotShadowBucket*)s->shadow_buckets.records)[b].count++;
                // Caster entries store slot * 16 + view, so the view index survives into the
                // caster pool.
                u64 entry = (k * 16u + v) | (u64)b << 32;
                dyn_array_append(&s->caster_entries, &entry, 8);
            }
        }
    }
    // With nothing written, row_first falls back to the empty-span marker.
    s->row_first = row_end > 0 ? row_first : 0xFFFFFFFFu;
    s->row_end = row_end;
}

// Turns counts into ranges of the pool, then spreads the entries into them in the order met.
template <typename Bucket>
static void finalise_lists(RendererBucketTable* t, DynArray* pool, const DynArray* entries) {
    // Example: bucket counts 3, 0 and 2 give firsts 0, 3 and 3 and a pool of 5. Counts are reset,
    // then climb back to their old values as entries are placed in the order met.
    Bucket* b = (Bucket*)t->records;
    u32 sum = 0;
    for (u32 i = 0; i < t->count; ++i) {
        b[i].first = sum;
        sum += b[i].count;
    }
    list_reserve(pool, sum, 4);
    pool->count = sum;
    u32* base = (u32*)pool->data;
    for (u32 i = 0; i < t->count; ++i) {
        b[i].indices = base + b[i].first;
        b[i].count = 0;
    }
    const u64* e = (const u64*)entries->data;
    for (u32 i = 0; i < entries->count; ++i) {
        // The bucket index sits in bits 32 to 47; the stored value is the entry's low 32 bits.
        Bucket* x = &b[(e[i] >> 32) & 0xFFFF];
        x->indices[x->count++] = (u32)e[i];
    }
}

// Runs on each participating lane, or once alone: first the model-instance pass over this lane's
// share, then after the barrier the submesh pass, then turns the slot's entries into bucket lists.
// Each lane writes only its own slot scratch, apart from what the main lane publishes in between.
void renderer_cull_job(void* user) {
    RendererCullJob* job = (RendererCullJob*)user;
    RendererState* r = job->r;
    // A null job state means the renderer's own prepare state.
    RendererPrepareState* p = job->p ? job->p : r->prepare;
    ThreadContext* t = tctx_get();
    // Without a thread context the job runs as slot 0, lane 0 of 1.
    const u32 slot = t ? t->slot : 0;
    const u32 lane = t ? t->lane : 0;
    const u32 lanes = t ? t->lane_count : 1;
    const b32 main_lane = slot == 0;
    KX_ASSERTF(slot < p->slot_count, "assert triggered: renderer: culling slot % beyond the % scratch records", fa_u32(slot),
               fa_u32(p->slot_count));
    RendererSlotScratch* s = &p->slots[slot];
    // Slot buckets and the transparent list are cleared each frame; shadow buckets only when
    // shadows are on.
    renderer_bucket_table_clear(&s->buckets);
    s->transparent.count = 0;
    if (r->shadows_enabled) renderer_bucket_table_clear(&s->shadow_buckets);

    // The shadow views: every participant fits its own copy in its scratch memory (or takes the
    // caller's stand-in views); the main lane's copy is published between the passes.
    const RendererShadowProviderDesc* provider = r->frame ? &r->frame->shadow_provider : nullptr;
    const b32 provider_active = renderer_shadow_provider_active(r);
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    const RendererShadowViewSet* fitted = job->views;
    void* records = nullptr;
    // The provider fits views only when the caller gave none and the shadow light index is within
    // the scene's light count. The fitted views and records live in thread scratch released at
    // temp_end.
    if (!fitted && provider_active && r->shadow_light >= 0 && r->shadow_light < (i32)r->scene_params.light_count) {
        RendererShadowViewSet* own = (RendererShadowViewSet*)arena_alloc(scope.arena, sizeof(RendererShadowViewSet), 16, 1);
        if (provider->view_record_size) records = arena_alloc(scope.arena, provider->view_record_size, 16, 1);
        provider->fit(provider->user, job->camera, &r->scene_params.lights[r->shadow_light], own, records);
        fitted = own;
    }
    // A set with zero views counts as none for culling.
    const RendererShadowViewSet* views = fitted && fitted->view_count ? fitted : nullptr;

    // Model-instance pass over this participant's share.
    RendererLodShadowViews lod_views = {};
    if (views) lod_views = RendererLodShadowViews{views->frusta, views->lod_extent, views->lod_resolution, views->view_count};
    // lane_range packs a share as first in the low 32 bits and end in the high 32.
    u64 range = lane_range(lane, lanes, r->model_instances->instances.count);
    renderer_model_instance_pass(r, job->camera, &p->main_set, views ? &lod_views : nullptr, job->q, (u32)range,
                                 (u32)(range >> 32), &s->palette_ranges);
    // Only the main lane publishes: views clamped to four go to the prepare state and the frame,
    // the provider applies its records, and the shadow frusta the submesh pass tests are rebuilt.
    if (main_lane) {
        if (fitted) p->views = *fitted;
        else memset(&p->views, 0, sizeof(p->views));
        if (p->views.view_count > 4) p->views.view_count = 4;
        p->have_views = views != nullptr;
        if (r->frame) r->frame->shadow_views = p->views;
        // Records are applied only when the provider fitted them this frame, not when the caller
        // supplied views.
        if (provider_active && !job->views) provider->apply(provider->user, records);
        memset(&p->shadow_set, 0, sizeof(p->shadow_set));
        p->shadow_set.count = p->views.view_count;
        for (u32 i = 0; i < p->shadow_set.count; ++i) p->shadow_set.frusta[i] = p->views.frusta[i];
    }
    // The fitted records are used before this point because temp_end releases them.
    temp_end(&scope);
    // Every lane waits here so no submesh pass reads views the main lane is still publishing.
    if (t && t->barrier && t->lane_count > 1) lane_barrier_all(t);
    // t1 separates the model-pass time from the submesh-pass time in the counts.
    if (main_lane) job->t1 = os_now_ns();

    range = lane_range(lane, lanes, r->instances->submesh_instances.count);
    // Every lane culls submeshes against the main lane's published views, not against its own
    // fitted copy.
    submesh_pass(r, p, s, job->camera, p->have_views ? &p->views : nullptr, (u32)range, (u32)(range >> 32));
    finalise_lists<RendererSlotDrawBucket>(&s->buckets, &s->index_pool, &s->draw_entries);
    if (r->shadows_enabled) finalise_lists<RendererSlotShadowBucket>(&s->shadow_buckets, &s->caster_pool, &s->caster_entries);
}

// ---------------------------------------------------------------------------------------------
// The merge (main lane)

b32 renderer_prepare_merge(RendererState* r, RendererPrepareState* p) {
    // ok drops to 0 when the instance-index reserve is short; that frame's draws are then cleared
    // and reserve_short records it.
    b32 ok = 1;
    // Row and palette uploads.
    for (u32 i = 0; i < p->participants; ++i) {
        // Commits each participant's written transform-row span and palette ranges, then empties
        // the ranges for the next frame.
        RendererSlotScratch* s = &p->slots[i];
        if (s->row_first < s->row_end && r->transforms)
            gpu_stream_buffer_commit_pages(r->transforms, s->row_first, s->row_end - s->row_first);
        const u32* pr = (const u32*)s->palette_ranges.data;
        for (u32 j = 0; j < s->palette_ranges.count && r->bone_palette; ++j) {
            // Palette entries are 12 words each.
            gpu_stream_buffer_commit_pages(r->bone_palette, pr[2 * j] * 12u, pr[2 * j + 1] * 12u);
        }
        s->palette_ranges.count = 0;
    }

    // Global draw merge.
    RendererBucketTable* g = &r->draw_tables->buckets;
    // Global buckets are rebuilt by inserting every slot bucket and summing counts; sorting
    // precedes the offsets so the ranges follow the sorted order.
    renderer_bucket_table_clear(g);
    for (u32 i = 0; i < p->participants; ++i) {
        RendererBucketTable* t = &p->slots[i].buckets;
        RendererSlotDrawBucket* b = (RendererSlotDrawBucket*)t->records;
        for (u32 j = 0; j < t->count; ++j) {
            u16 x = renderer_bucket_table_insert(g, b[j].pipeline_index, b[j].first_index, b[j].index_count, b[j].ext_binding_id,
                                                 b[j].material, b[j].order, b[j].extra_pass);
            if (x != 0xFFFF) ((RendererDrawBucket*)g->records)[x].count += b[j].count;
        }
    }
    renderer_sort_buckets(r);
    u32 v = 0, tcount = 0;
    for (u32 j = 0; j < g->count; ++j) v += ((RendererDrawBucket*)g->records)[j].count;
    for (u32 i = 0; i < p->participants; ++i) tcount += p->slots[i].transparent.count;

    p->transparent.count = 0;
    p->transparent_count = 0;
    p->transparent_base = 0;
    u32 h = 0;
    // Opaque indices take the first v entries and transparent ones the tcount after them, so both
    // must fit the reserve.
    if (!gpu_stream_buffer_ensure_count(r->instance_indices, v + tcount)) {
        LOG_ERROR("rendering",
                  "renderer: instance indices need % (visible % + transparent %) but the reserve is short -- raise "
                  "max_visible_instances or max_passes_per_instance. dropping this frame's draws",
                  fa_u32(v + tcount), fa_u32(v), fa_u32(tcount));
        renderer_bucket_table_clear(g);
        v = tcount = 0;
        ok = 0;
    } else {
        u32* out = (u32*)gpu_stream_buffer_mapped_ptr(r->instance_indices);
        RendererDrawBucket* gb = (RendererDrawBucket*)g->records;
        u32 sum = 0;
        // Prefix sums: counts 4 and 2 give firsts 0 and 4; counts reset and refill during the
        // copy.
        for (u32 j = 0; j < g->count; ++j) {
            gb[j].first = sum;
            sum += gb[j].count;
            gb[j].count = 0;
        }
        for (u32 i = 0; i < p->participants; ++i) {
            RendererBucketTable* t = &p->slots[i].buckets;
            RendererSlotDrawBucket* b = (RendererSlotDrawBucket*)t->records;
            for (u32 j = 0; j < t->count; ++j) {
                if (!b[j].count) continue;
                // Slot lists are copied in participant order, so within a bucket lane 0's
                // instances come before lane 1's.
                u16 x = renderer_bucket_find(r, b[j].pipeline_index, b[j].first_index, b[j].index_count, b[j].ext_binding_id);
                if (x == 0xFFFF) continue;
                memcpy(out + gb[x].first + gb[x].count, b[j].indices, (u64)b[j].count * sizeof(u32));
                gb[x].count += b[j].count;
            }
        }
        // Transparent draws: the first 65536 in gather order.
        const u32 keep = tcount < RENDERER_TRANSPARENT_KEY_CAPACITY ? tcount : RENDERER_TRANSPARENT_KEY_CAPACITY;
        if (tcount > RENDERER_TRANSPARENT_KEY_CAPACITY)
            LOG_ERROR("rendering", "renderer: % transparent draws past the % per frame the sort key indexes; dropped",
                      fa_u32(tcount - RENDERER_TRANSPARENT_KEY_CAPACITY), fa_u32(RENDERER_TRANSPARENT_KEY_CAPACITY));
        for (u32 i = 0; i < p->participants && h < keep; ++i) {
            const RendererTransparentDraw* d = (const RendererTransparentDraw*)p->slots[i].transparent.data;
            for (u32 j = 0; j < p->slots[i].transparent.count && h < keep; ++j) {
                p->keys[h] = d[j].key | h;
                dyn_array_append(&p->transparent, &d[j], sizeof(RendererTransparentDraw));
                ++h;
            }
        }
        RadixSortOptions opt = {};
        opt.lo_bit = 16;
        opt.hi_bit = 64;
        RadixSortResult sorted;
        radix_sort_pairs(&sorted, p->keys, nullptr, p->scratch_keys, nullptr, h, &opt);
        const u64* keys = (const u64*)sorted.keys;
        const RendererTransparentDraw* td = (const RendererTransparentDraw*)p->transparent.data;
        // Transparent instance indices follow the opaque ones, in sorted order.
        p->transparent_base = v;
        for (u32 k = 0; k < h; ++k) {
            p->order[k] = (u16)(keys[k] & 0xFFFF);
            out[v + k] = td[p->order[k]].instance;
        }
        p->transparent_count = h;
        // Pages are committed only when at least one index was written.
        if (v + h > 0) gpu_stream_buffer_commit_pages(r->instance_indices, 0, v + h);
    }
    p->reserve_short = !ok;

    // Shadows.
    u32 shadow_total = 0;
    // Unions invalidated views and dirty rectangles over slots and tells the provider. Shadow
    // buckets then go through the same merge, offset and copy steps as the opaque ones, into
    // shadow_indices.
    if (r->shadows_enabled) {
        memset(p->shadow_rects, 0, sizeof(p->shadow_rects));
        u32 bits = 0;
        for (u32 i = 0; i < p->participants; ++i) {
            bits |= p->slots[i].invalidated_views;
            for (u32 w = 0; w < 4; ++w) renderer_rect_union(p->shadow_rects[w], p->slots[i].dirty_rects[w]);
        }
        p->invalidated_views = bits;
        const RendererShadowProviderDesc* provider = r->frame ? &r->frame->shadow_provider : nullptr;
        if (bits && r->shadow_provider && provider && provider->invalidate) provider->invalidate(provider->user, (i32)bits);
        RendererBucketTable* sg = &r->draw_tables->shadow_buckets;
        renderer_bucket_table_clear(sg);
        for (u32 i = 0; i < p->participants; ++i) {
            RendererBucketTable* t = &p->slots[i].shadow_buckets;
            RendererSlotShadowBucket* b = (RendererSlotShadowBucket*)t->records;
            for (u32 j = 0; j < t->count; ++j) {
                if (!b[j].count) continue;
                u16 x = renderer_shadow_bucket_insert(r, b[j].first_index, b[j].index_count, b[j].shadow_pipeline_index,
                                                      b[j].static_pass, b[j].material, b[j].ext_binding_id);
                if (x != 0xFFFF) ((RendererShadowBucket*)sg->records)[x].count += b[j].count;
            }
        }
        RendererShadowBucket* gb = (RendererShadowBucket*)sg->records;
        for (u32 j = 0; j < sg->count; ++j) {
            gb[j].first = shadow_total;
            shadow_total += gb[j].count;
            gb[j].count = 0;
        }
        // A missing shadow index buffer or a short reserve drops every shadow draw for this frame.
        if (shadow_total && (!r->shadow_indices || !gpu_stream_buffer_ensure_count(r->shadow_indices, shadow_total))) {
            LOG_ERROR("rendering",
                      "renderer: shadow indices need % but the reserve is short -- raise max_shadow_caster_instances or "
                      "max_batch_instances. dropping this frame's shadow draws",
                      fa_u32(shadow_total));
            renderer_bucket_table_clear(sg);
            shadow_total = 0;
        }
        if (shadow_total) {
            u32* out = (u32*)gpu_stream_buffer_mapped_ptr(r->shadow_indices);
            for (u32 i = 0; i < p->participants; ++i) {
                RendererBucketTable* t = &p->slots[i].shadow_buckets;
                RendererSlotShadowBucket* b = (RendererSlotShadowBucket*)t->records;
                for (u32 j = 0; j < t->count; ++j) {
                    if (!b[j].count) continue;
                    u16 x = renderer_shadow_bucket_find(r, b[j].first_index, b[j].index_count, b[j].shadow_pipeline_index,
                                                        b[j].static_pass, b[j].ext_binding_id);
                    if (x == 0xFFFF) continue;
                    memcpy(out + gb[x].first + gb[x].count, b[j].indices, (u64)b[j].count * sizeof(u32));
                    gb[x].count += b[j].count;
                }
            }
            gpu_stream_buffer_commit_pages(r->shadow_indices, 0, shadow_total);
        }
    }

    RendererPrepareCounts* c = &p->counts;
    c->submesh_instances = r->instances->submesh_instances.count;
    // No instance batches are counted by this path.
    c->instance_batches = 0;
    c->visible_draws = v;
    c->transparent_draws = p->transparent_count;
    c->shadow_draws = shadow_total;
    c->draw_buckets = g->count;
    c->caster_buckets = r->shadows_enabled ? r->draw_tables->shadow_buckets.count : 0;
    return ok;
}

// The main lane sets the main frustum set; every lane, or the main lane alone, runs the cull job;
// then the main lane merges and records timings.
void renderer_prepare_run(RendererState* r, RendererPrepareState* p, const Camera* camera, const RendererShadowViewSet* views) {
    ThreadContext* t = tctx_get();
    const b32 main_lane = !t || t->lane == 0;
    u64 t0 = 0;
    if (main_lane) {
        // Only the main lane swaps a null state for the renderer's; other lanes pass null on, and
        // the job makes the same swap.
        if (!p) p = r->prepare;
        t0 = os_now_ns();
        memset(&p->main_set, 0, sizeof(p->main_set));
        p->main_set.frusta[0] = camera->frustum;
        p->main_set.count = 1;
    }
    // The job gets the inverse of the display height in pixels, floored at 1: height 1080 at scale
    // 2 gives 1/2160.
    f32 height = (f32)r->display_height * (r->display_pixel_scale > 0.0f ? r->display_pixel_scale : 1.0f);
    RendererCullJob job = {r, p, camera, views, 1.0f / fmaxf(height, 1.0f), 0};
    // A thread without a lane barrier (a lone context) runs the job by itself, and so does a main
    // lane running alone when the frame is small: waking the task workers for it and meeting them
    // twice costs more processor time than the work they would take over (the frame is the same
    // however it is divided).
    const u32 instances = r->instances->submesh_instances.count + r->model_instances->instances.count;
    // Runs alone without a thread context or barrier, or on a single lane when submesh plus model
    // instances are at most RENDERER_CULL_ALONE_MAX_INSTANCES.
    const b32 alone = !t || !t->barrier || (t->lane_count == 1 && instances <= RENDERER_CULL_ALONE_MAX_INSTANCES);
    // The participant count limits the merge to slots that ran this frame.
    if (main_lane) p->participants = alone ? 1 : t->slot_count;
    if (alone) renderer_cull_job(&job);
    else lane_scope_run(renderer_cull_job, &job);
    if (!main_lane) return;
    // If the job never stamped t1, the model-pass time reads 0.
    const u64 t1 = job.t1 ? job.t1 : t0;
    const u64 t2 = os_now_ns();
    p->t0 = t0;
    p->t2 = t2;
    renderer_prepare_merge(r, p);
    const u64 t3 = os_now_ns();
    p->counts.cull_models_ns = os_time_diff_ns(t1, t0);
    p->counts.cull_submeshes_ns = os_time_diff_ns(t2, t1);
    p->counts.merge_ns = os_time_diff_ns(t3, t2);
    p->counts.total_ns = os_time_diff_ns(t3, t0);
}

// Fills the scene parameters from the camera: jittered and unjittered view-projections with their
// previous values, the product with only the third column jittered, the principal point and the
// frame members. Without history, each previous matrix is the current one.
void renderer_prepare_view_constants(RendererState* r, const Camera* cam, f32 time) {
    RendererFrameState* f = r->frame;
    RendererPrepareState* p = r->prepare;
    RendererSceneParams* s = &r->scene_params;
    const b32 history = r->prev_view_valid != 0;

    // The main view, with the jitter source's offsets in its projection.
    mat4 proj = cam->proj;
    v2 jitter = {0.0f, 0.0f};
    // The jitter function may change proj; the offsets it returns are stored on the frame.
    if (r->jitter_source && f->jitter_fn) jitter = f->jitter_fn(f->jitter_user, &proj);
    f->jitter[0] = jitter.x;
    f->jitter[1] = jitter.y;
    if (!history) f->main_history.valid = 0;
    renderer_view_setup(&f->main_view, cam, &proj, r->render_width, r->render_height, !history, &f->main_history);

    // The view-projections: jittered, unjittered and the previous frame's unjittered one.
    mat4 view_proj = mat4_mul(&proj, &cam->view);
    memcpy(s->view_proj, view_proj.m, 64);
    memcpy(s->view_proj_unjittered, cam->view_proj.m, 64);
    memcpy(s->prev_view_proj_unjittered, (history ? p->prev_view_proj : cam->view_proj).m, 64);
    // Kept for the next frame's previous value; renderer_prepare_instances carries it over when
    // the state is recreated.
    p->prev_view_proj = cam->view_proj;

    // The same with only the projection's third column jittered (P'), the plain product and its
    // previous value, the lens values and the principal point in pixels.
    mat4 pz = cam->proj;
    // m[8] and m[9] are the third column's x and y, the only entries copied from the jittered
    // projection.
    pz.m[8] = proj.m[8];
    pz.m[9] = proj.m[9];
    mat4 vz = mat4_mul(&pz, &cam->view);
    mat4 plain = mat4_mul(&cam->proj, &cam->view);
    memcpy(s->view_proj_jitter_z, vz.m, 64);
    memcpy(s->proj_view_unjittered, plain.m, 64);
    memcpy(s->prev_proj_view_unjittered, (history ? p->prev_proj_view : plain).m, 64);
    p->prev_proj_view = plain;
    s->lens[0] = 2.0f;
    s->lens[1] = 1.0f;
    s->lens[2] = 1.0f;
    s->lens[3] = 0.0f;
    const f32 w = (f32)r->render_width, h = (f32)r->render_height;
    // The low 32 bits of the NDC conventions select which y formula below is used.
    const b32 y_with_rows = (gpu_get_ndc_conventions() & 0xFFFFFFFFu) != 0;
    // With pz.m[8] at 0 and a width of 1920 the x coordinate is 960; jitter shifts it by half the
    // offset times the width.
    s->principal_point[0] = (0.5f - 0.5f * pz.m[8]) * w;
    s->principal_point[1] = y_with_rows ? (0.5f - 0.5f * pz.m[9]) * h : (0.5f * pz.m[9] + 0.5f) * h;
    r->prev_view_valid = 1;

    // The frame members.
    memcpy(s->view, cam->view.m, 64);
    memcpy(s->camera_position, &cam->pos, 12);
    s->time = time;
    // Only the modes the material shaders draw themselves reach the shaders.
    s->view_mode = r->view_mode >= RENDERER_VIEW_UNLIT && r->view_mode <= RENDERER_VIEW_LOD ? r->view_mode : 0;
    // With the G-buffer, bone palettes swap halves by frame parity: an odd frame reads current
    // bones from max_bones and previous ones from 0.
    const u32 parity = (u32)(r->frame_counter & 1);
    if (r->gbuffer_enabled) {
        s->bone_first = parity ? r->limits.max_bones : 0;
        s->bone_first_prev = parity ? 0 : r->limits.max_bones;
    } else {
        s->bone_first = s->bone_first_prev = 0;
    }
    s->blendshape_first = r->blendshapes ? blendshape_current_half_base(r->blendshapes) : 0;
    s->blendshape_first_prev = r->blendshapes ? blendshape_previous_half_base(r->blendshapes) : 0;
    renderer_scene_color_copy_target(r);
    const u64 copy = f->scene_color_copy_target;
    // -1 marks the absence of a scene colour copy target.
    s->scene_color_copy_index = copy ? (i32)gpu_get_render_target_depth_srv_index(copy) : -1;
    if (r->hdr_target) s->depth_index = (i32)gpu_get_bindless_index(gpu_get_render_target_depth_texture(r->hdr_target));
    // Marks the parameters dirty so the changed values are uploaded.
    r->scene_params_dirty = 1;
}

// Empties a frame without a camera: the draw and shadow tables always, and, when a state exists,
// the transparent list, counts, stats and shadow views.
static void prepare_nothing(RendererState* r, RendererPrepareState* p) {
    renderer_bucket_table_clear(&r->draw_tables->buckets);
    renderer_bucket_table_clear(&r->draw_tables->shadow_buckets);
    if (!p) return;
    p->transparent.count = 0;
    p->transparent_count = 0;
    p->transparent_base = 0;
    memset(&p->counts, 0, sizeof(p->counts));
    if (r->frame) memset(&r->frame->stats, 0, sizeof(r->frame->stats));
    memset(&p->views, 0, sizeof(p->views));
    p->have_views = 0;
    if (r->frame) memset(&r->frame->shadow_views, 0, sizeof(r->frame->shadow_views));
}

// The main lane ensures a prepare state with a slot for each participant. A frame without a view
// is emptied; otherwise every lane runs the prepare, and the main lane fills the view constants
// and stats.
void renderer_prepare_instances(RendererState* r, const RendererDrawDesc* d) {
    ThreadContext* t = tctx_get();
    const b32 main_lane = !t || t->lane == 0;
    const b32 camera = d && d->view;
    if (main_lane) {
        const u32 slots = t ? t->slot_count : 1;
        mat4 kept[2] = {};
        b32 keep = 0;
        // A state with fewer slots than the context has participants is replaced, carrying over
        // the two previous-frame matrices.
        if (r->prepare && r->prepare->slot_count < slots) {
            // More participants than scratch records: a new state, keeping the view history.
            kept[0] = r->prepare->prev_view_proj;
            kept[1] = r->prepare->prev_proj_view;
            keep = 1;
            renderer_prepare_destroy(r->prepare);
            r->prepare = nullptr;
        }
        if (!r->prepare) r->prepare = renderer_prepare_create(r, slots);
        if (keep) {
            r->prepare->prev_view_proj = kept[0];
            r->prepare->prev_proj_view = kept[1];
        }
        if (!camera) {
            prepare_nothing(r, r->prepare);
            if (r->frame) {
                r->frame->transparent_draws = 0;
                r->scene_params.time = d ? d->time : 0.0f;
                renderer_scene_color_copy_target(r);
            }
        }
    }
    // Every lane takes the same early return, since each reads the same description.
    if (!camera) return;
    // Passes null so each lane uses the renderer's state, which the main lane may have just
    // recreated.
    renderer_prepare_run(r, nullptr, d->view, nullptr);
    if (!main_lane) return;
    RendererPrepareState* p = r->prepare;
    if (r->frame) {
        r->frame->transparent_draws = p->counts.transparent_draws;
        renderer_prepare_view_constants(r, d->view, d->time);
        // The merge's time and the whole include the view constants.
        const u64 t3 = os_now_ns();
        p->counts.merge_ns = os_time_diff_ns(t3, p->t2);
        p->counts.total_ns = os_time_diff_ns(t3, p->t0);
        r->frame->stats = p->counts;
    }
}
