/*
 * Picks each model instance's shown level of detail and its shadow levels once per frame, and
 * pushes visibility, cascade masks, shared transforms and skinned bounds down to the submesh
 * instances of the rows involved. renderer_model_instance_pass drives it: for each model it culls,
 * computes coverage, switches the shown row through choose_level, then runs the shadow-level
 * choice or a reset, and finally syncs transforms and bounds of the shown row and of any
 * shadow-only rows. The model's cascade_masks_changed flag records that level masks may have left
 * 15, so the reset runs only after a shadow choice.
 */
#include "engine/rendering/models/renderer_lod.h"

#include <math.h>

#include "engine/rendering/models/renderer_instance_math.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "lib/dyn_array.h"

static RendererModelLod* renderer_lod_at(RendererModelInstance* m, u32 level) { return DYN_ARRAY_AT(RendererModelLod, &m->lods, level); }

// Calls fn(mesh index, submesh instance handle) for every submesh instance of every mesh instance
// in the level; handles may be stale, so fn must check them.
template <typename Fn>
static void renderer_lod_for_level(RendererModelInstance* m, u32 level, Fn fn) {
    RendererModelLod* l = renderer_lod_at(m, level);
    for (u32 j = 0; j < l->meshes.count; ++j) {
        RendererMeshInstance* mi = DYN_ARRAY_AT(RendererMeshInstance, &l->meshes, j);
        for (u32 k = 0; k < mi->submesh_instances.count; ++k) fn(j, *DYN_ARRAY_AT(u64, &mi->submesh_instances, k));
    }
}

// Walks from the coarsest level toward finer ones while x reaches that level's switch_coverage;
// the loop never reads level 0's threshold. A finer result is refused while x stays under 105 % of
// the current level's threshold, but a coarser result applies at once. Example: thresholds 0.3 for
// level 1 and 0.1 for level 2, current 2: x 0.102 gives 1 from the loop, but 0.102 < 0.105 keeps
// 2; x 0.11 switches to 1. No levels gives 0, and an out-of-range current turns the hysteresis
// off.
static u32 choose_level(RendererModelInstance* m, u32 current, f32 x) {
    u32 n = m->lods.count;
    if (n == 0) return 0;
    u32 level = n - 1;
    while (level > 0 && x >= renderer_lod_at(m, level)->switch_coverage) --level;
    if (level < current && current < n && x < 1.05f * renderer_lod_at(m, current)->switch_coverage) return current;
    return level;
}

// choose_level only reads the model, so dropping const here writes nothing.
u32 model_instance_choose_lod(const RendererModelInstance* m, u32 current, f32 coverage) {
    return choose_level((RendererModelInstance*)m, current, coverage);
}

void renderer_lod_row_set_visible(RendererState* r, RendererModelInstance* m, u32 level, b32 shown) {
    if (level >= m->lods.count) return;
    // A hidden model keeps every row hidden, even the one asked to show.
    b32 on = shown && m->visible;
    renderer_lod_for_level(m, level, [&](u32, u64 h) {
        if (RendererSubmeshInstance* si = renderer_submesh_instance_data(r, h)) {
            if (on) si->flags |= SUBMESH_INSTANCE_VISIBLE;
            else si->flags &= (u8)~SUBMESH_INSTANCE_VISIBLE;
        }
    });
}

void renderer_lod_row_set_cascade_mask(RendererState* r, RendererModelInstance* m, u32 level, u8 mask) {
    if (level >= m->lods.count) return;
    renderer_lod_for_level(m, level, [&](u32, u64 h) {
        RendererSubmeshInstance* si = renderer_submesh_instance_data(r, h);
        // Equal masks are skipped so unchanged instances are not written.
        if (si && si->cascade_mask != mask) si->cascade_mask = mask;
    });
}

void renderer_model_instance_sync_submesh_transforms(RendererState* r, RendererModelInstance* m, u32 level) {
    if (level >= m->lods.count) return;
    renderer_lod_for_level(m, level, [&](u32, u64 h) {
        RendererSubmeshInstance* si = renderer_submesh_instance_data(r, h);
        // Only instances that share the model's transform follow it; those with their own
        // transform record keep theirs. The setter is used rather than the field so the instance's
        // records are patched too.
        if (si && (si->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM)) renderer_set_submesh_instance_transform(r, h, &m->transform);
    });
}

void renderer_model_instance_sync_submesh_bounds(RendererState* r, RendererModelInstance* m, u32 level) {
    if (level >= m->lods.count) return;
    RendererModelLod* l = renderer_lod_at(m, level);
    RendererModel* model = renderer_model_data(r, l->model);
    if (!model) return;
    // Walks only meshes present in both the level and its model, so neither mesh list is overrun.
    u32 meshes = l->meshes.count < model->meshes.count ? l->meshes.count : model->meshes.count;
    for (u32 j = 0; j < meshes; ++j) {
        // Only skinned meshes take bounds from the model, whose local bounds change as its bones
        // move.
        if (!DYN_ARRAY_AT(RendererMesh, &model->meshes, j)->skinned) continue;
        RendererMeshInstance* mi = DYN_ARRAY_AT(RendererMeshInstance, &l->meshes, j);
        for (u32 k = 0; k < mi->submesh_instances.count; ++k) {
            RendererSubmeshInstance* si = renderer_submesh_instance_data(r, *DYN_ARRAY_AT(u64, &mi->submesh_instances, k));
            if (!si) continue;
            // With a shared transform the model's world box is already the answer; otherwise the
            // model's local box is carried through the instance's own transform.
            si->world_bounds = (si->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM)
                                   ? m->world_bounds
                                   : renderer_transform_bounds(&m->local_bounds, &si->transform);
        }
    }
}

void renderer_model_instance_shadow_lods_reset(RendererState* r, RendererModelInstance* m) {
    for (u32 level = 0; level < m->lods.count; ++level) {
        RendererModelLod* l = renderer_lod_at(m, level);
        // Levels already at the neutral mask are skipped so their submesh instances are not
        // walked.
        if (l->cascade_mask == 15) continue;
        renderer_lod_row_set_cascade_mask(r, m, level, 15);
        l->cascade_mask = 15;
    }
    m->cascade_masks_changed = 0;
}

static f32 box_diagonal(aabb b) {
    f32 dx = b.max.x - b.min.x, dy = b.max.y - b.min.y, dz = b.max.z - b.min.z;
    return sqrtf(dx * dx + dy * dy + dz * dz);
}

void renderer_model_instance_shadow_lods(RendererState* r, RendererModelInstance* m, const RendererLodShadowViews* views,
                                         u32 view_mask, f32 q) {
    u32 n = m->lods.count;
    if (n == 0 || !views) return;
    // Shadow levels lie one or two levels coarser than the shown one, clamped to the coarsest.
    // Example: four levels, shown 1 gives 2 to 3; shown 3 gives 3 to 3, so the shown level itself
    // casts.
    u32 lo = m->current_lod + 1 < n - 1 ? m->current_lod + 1 : n - 1;
    u32 hi = m->current_lod + 2 < n - 1 ? m->current_lod + 2 : n - 1;
    f32 radius = box_diagonal(m->world_bounds) * 0.5f;
    u32 count = views->view_count < 4 ? views->view_count : 4;
    for (u32 i = 0; i < count; ++i) {
        if (!(view_mask & (1u << i))) continue;
        f32 extent = views->lod_extent[i];
        // Texels per world unit times the bounding radius, times q, gives a value comparable with
        // the switch thresholds; a view with no extent gets 0. Each view keeps its own hysteresis
        // through its previous shadow level.
        f32 x = extent > 0.0f ? (f32)views->lod_resolution[i] / extent * radius * q : 0.0f;
        u32 level = choose_level(m, m->shadow_lods[i], x);
        level = level < lo ? lo : (level > hi ? hi : level);
        m->shadow_lods[i] = (u8)level;
    }
    for (u32 j = 0; j < n; ++j) {
        u32 mask = 0;
        for (u32 i = 0; i < count; ++i)
            if ((view_mask & (1u << i)) && m->shadow_lods[i] == j) mask |= 1u << i;
        // The shown level casts into every view outside view_mask plus the views that picked it;
        // another level picked by some view gets their bits plus bit 7, and one picked by none
        // goes to 15. Example: three levels, shown 0, view_mask 3, views 0 and 1 picking 1 and 2:
        // masks 12, 129 and 130.
        if (j == m->current_lod) mask |= ~view_mask & 15u;
        else mask = mask != 0 ? (mask | 128u) : 15u;
        RendererModelLod* l = renderer_lod_at(m, j);
        if (l->cascade_mask == mask) continue;
        u8 old = l->cascade_mask;
        renderer_lod_row_set_cascade_mask(r, m, j, (u8)mask);
        l->cascade_mask = (u8)mask;
        // A level that just became shadow-only was not drawn before, so its shared transforms and
        // skinned bounds may be stale and are brought up now.
        if ((mask & 128u) && !(old & 128u)) {
            renderer_model_instance_sync_submesh_transforms(r, m, j);
            renderer_model_instance_sync_submesh_bounds(r, m, j);
        }
    }
    // Set even when no mask changed, so the next hidden or shadowless frame runs the reset.
    m->cascade_masks_changed = 1;
}

// The levels other than the shown one that draw as shadow-only casters.
template <typename Fn>
static void for_shadow_only_levels(RendererModelInstance* m, Fn fn) {
    for (u32 j = 0; j < m->lods.count; ++j)
        if (j != m->current_lod && (renderer_lod_at(m, j)->cascade_mask & 128u)) fn(j);
}

void renderer_model_instance_pass(RendererState* r, const Camera* camera, const RendererFrustumSet* main_set,
                                  const RendererLodShadowViews* views, f32 q, u32 first, u32 end, DynArray* palette_ranges) {
    HandleArray<RendererModelInstance>* pool = &r->model_instances->instances;
    if (end > pool->count) end = pool->count;
    // half_height is half the vertical tangent span; dividing by it makes coverage a share of the
    // view height.
    CameraTangents tan = camera_tan_extents(camera, camera->aspect > 0.0f ? camera->aspect : 1.0f);
    f32 half_height = (tan.top - tan.bottom) * 0.5f;
    for (u32 d = first; d < end; ++d) {
        RendererModelInstance* m = &pool->records[d];
        if (!m->visible) {
            m->coverage = 0.0f;
            if (m->cascade_masks_changed) renderer_model_instance_shadow_lods_reset(r, m);
            continue;
        }
        // Models with a bone palette (bone_base not -1) recompute world bounds from their local
        // bounds before culling; bounds_dirty stays set until the bounds reach the submesh
        // instances further down.
        if (m->bounds_dirty && m->bone_base != -1) m->world_bounds = renderer_transform_bounds(&m->local_bounds, &m->transform);
        if (!(m->layer_mask & r->layer_mask)) {
            m->coverage = 0.0f;
            if (m->cascade_masks_changed) renderer_model_instance_shadow_lods_reset(r, m);
            // Even outside the active layers, shared transforms of the shown row follow the model.
            if (m->transform_changed) {
                renderer_model_instance_sync_submesh_transforms(r, m, m->current_lod);
                m->transform_changed = 0;
            }
            continue;
        }
        u32 g = frustum_set_test_aabb(main_set, m->world_bounds);
        u32 b = (m->casts_shadow && views) ? frusta_test_aabb(views->frusta, views->view_count, m->world_bounds) : 0;
        // Culled by the main frustum set and by every shadow view; transform_changed and
        // bounds_dirty stay set for a later frame.
        if (g == 0 && b == 0) {
            m->coverage = 0.0f;
            if (m->cascade_masks_changed) renderer_model_instance_shadow_lods_reset(r, m);
            continue;
        }
        aabb wb = m->world_bounds;
        f32 dx = (wb.min.x + wb.max.x) * 0.5f - camera->pos.x;
        f32 dy = (wb.min.y + wb.max.y) * 0.5f - camera->pos.y;
        f32 dz = (wb.min.z + wb.max.z) * 0.5f - camera->pos.z;
        f32 dist = fmaxf(sqrtf(dx * dx + dy * dy + dz * dz), 0.0001f);
        // Coverage is the box diagonal over the view height at the distance of the box centre.
        // Example: diagonal 2, distance 10, half_height 0.5: 0.5 / 5 * 2 = 0.2. The distance floor
        // keeps a camera at the centre from dividing by zero.
        f32 cov = 0.5f / (fmaxf(half_height, 0.0001f) * dist) * box_diagonal(wb);
        // Only the main view records coverage, but the level choice still uses cov when only
        // shadow views see the model.
        m->coverage = g != 0 ? cov : 0.0f;
        if (m->lods.count >= 2) {
            u32 level = model_instance_choose_lod(m, m->current_lod, cov);
            // The newly shown row was hidden, so its shared transforms are synced on the switch.
            if (level != m->current_lod) {
                renderer_lod_row_set_visible(r, m, m->current_lod, 0);
                renderer_lod_row_set_visible(r, m, level, 1);
                m->current_lod = level;
                renderer_model_instance_sync_submesh_transforms(r, m, level);
                m->transform_changed = 0;
            }
        }
        if (m->lods.count > 1 && b != 0) renderer_model_instance_shadow_lods(r, m, views, b, q);
        else if (m->cascade_masks_changed) renderer_model_instance_shadow_lods_reset(r, m);
        if (m->transform_changed) {
            renderer_model_instance_sync_submesh_transforms(r, m, m->current_lod);
            if (m->cascade_masks_changed)
                for_shadow_only_levels(m, [&](u32 j) { renderer_model_instance_sync_submesh_transforms(r, m, j); });
            m->transform_changed = 0;
        }
        if (m->bounds_dirty && m->bone_base != -1) {
            renderer_model_instance_sync_submesh_bounds(r, m, m->current_lod);
            if (m->cascade_masks_changed)
                for_shadow_only_levels(m, [&](u32 j) { renderer_model_instance_sync_submesh_bounds(r, m, j); });
            if (palette_ranges) {
                // With the G-buffer on, odd frames write the palette's second half, max_bones
                // entries in, so the other half keeps the previous frame's matrices.
                u32 half = (r->gbuffer_enabled && (r->frame_counter & 1)) ? r->limits.max_bones : 0;
                u32 pair[2] = {(u32)m->bone_base + half, m->bone_count + m->extra_bones};
                dyn_array_append(palette_ranges, pair, sizeof(pair));
            }
            m->bounds_dirty = 0;
        }
    }
}
