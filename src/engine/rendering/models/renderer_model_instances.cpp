/*
 * Model instances place a renderer model in the world, with level 0 built from the model and added
 * levels of detail from other model assets. Each instance holds levels, each level holds one
 * RendererMeshInstance per mesh, and each mesh instance holds submesh instance handles. Creation
 * takes a transform record and either its own bone palette range or one borrowed from another
 * instance, then builds level 0 shown. Later levels are built hidden. Most setters apply a change
 * to the submesh instances of every level. Level, mesh and handle lists come from a private TLSF
 * heap, and each level holds one reference on its model until the level is destroyed.
 */
#include "engine/rendering/models/renderer_model_instances.h"

#include <string.h>

#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/blendshapes.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/renderer.h"
#include "lib/allocator_tlsf.h"
#include "lib/log.h"
#include "lib/offset_allocator.h"

// MODEL_INSTANCES_TRANSFORM_RECORD_WORDS is the size of one transform record, used both for the
// transform allocator and for growing the transforms stream buffer.
enum : u32 { MODEL_INSTANCES_TRANSFORM_RECORD_WORDS = 12, BONE_MATRIX_FLOATS = 12 };

// The largest finite f32, used as level 0's switch_coverage so that any finite coverage of a later
// level lies below it.
static const f32 k_max_coverage = 3.4028235e38f;

static HandleArray<RendererModelInstance>* pool(RendererState* r) { return &r->model_instances->instances; }
// Takes the low 32 bits of a handle, which is the slot index. Submesh instance slots index the
// draw data buffer and the transform allocations.
static inline u32 model_instances_handle_slot(u64 h) { return (u32)h; }

void renderer_model_instances_init(RendererState* r) {
    RendererModelInstanceState* s =
        (RendererModelInstanceState*)allocator_alloc(&r->allocator, sizeof(RendererModelInstanceState), 16, 1);
    // A max_model_instances of 0 falls back to 1024. The pool starts at min(n, 64) records and
    // grows up to n; for example, a limit of 10 gives 10 and 10.
    u32 n = r->limits.max_model_instances ? r->limits.max_model_instances : 1024;
    handle_array_init(&s->instances, n < 64 ? n : 64, n, &r->allocator);
    // Every level array, mesh array and submesh handle list of every instance is allocated from
    // this heap through `lists`.
    s->heap = tlsf_create_tagged(KX_MB(64), KX_KB(64), __FILE__, __LINE__);
    allocator_from_tlsf(&s->lists, s->heap);
    r->model_instances = s;
}

void renderer_model_instances_shutdown(RendererState* r) {
    // Destroying the heap frees all instance lists at once. The state record and its handle array
    // belong to the renderer's allocator and are not freed here.
    if (r->model_instances && r->model_instances->heap) tlsf_destroy(r->model_instances->heap);
}

static Allocator* lists(RendererState* r) { return &r->model_instances->lists; }

RendererModelInstance* renderer_model_instance_data(RendererState* r, RendererModelInstanceHandle h) {
    // Returns null before init, so callers can probe without checking whether the system is set
    // up.
    return r->model_instances ? handle_array_get(pool(r), h) : nullptr;
}

// These accessors do no bounds checks; callers keep level, mesh and submesh indices below the
// array counts.
static RendererModelLod* model_instances_lod_at(RendererModelInstance* m, u32 level) { return DYN_ARRAY_AT(RendererModelLod, &m->lods, level); }
static RendererMeshInstance* mesh_at(RendererModelLod* l, u32 mesh) { return DYN_ARRAY_AT(RendererMeshInstance, &l->meshes, mesh); }
static u64 submesh_at(RendererMeshInstance* mi, u32 i) { return *DYN_ARRAY_AT(u64, &mi->submesh_instances, i); }

// Calls fn on every submesh instance handle of one level.
template <typename Fn>
static void model_instances_for_level(RendererModelInstance* m, u32 level, Fn fn) {
    RendererModelLod* l = model_instances_lod_at(m, level);
    for (u32 j = 0; j < l->meshes.count; ++j) {
        RendererMeshInstance* mi = mesh_at(l, j);
        for (u32 k = 0; k < mi->submesh_instances.count; ++k) fn(submesh_at(mi, k));
    }
}

// Used by setters that must keep hidden levels consistent with the current one, so switching level
// shows the same layer, material and shadow state.
template <typename Fn>
static void for_all_levels(RendererModelInstance* m, Fn fn) {
    for (u32 level = 0; level < m->lods.count; ++level) model_instances_for_level(m, level, fn);
}

static void set_visible_bit(RendererState* r, u64 submesh_instance, b32 shown) {
    // A handle without a live submesh instance record is skipped silently.
    if (RendererSubmeshInstance* si = renderer_submesh_instance_data(r, submesh_instance)) {
        if (shown) si->flags |= SUBMESH_INSTANCE_VISIBLE;
        else si->flags &= (u8)~SUBMESH_INSTANCE_VISIBLE;
    }
}

// Writes the mask 15 back to each level and to each of its submesh instances, then clears
// cascade_masks_changed so callers reset only when something changed.
static void reset_cascade_masks(RendererState* r, RendererModelInstance* m) {
    for (u32 level = 0; level < m->lods.count; ++level) {
        model_instances_lod_at(m, level)->cascade_mask = 15;
        model_instances_for_level(m, level, [&](u64 h) {
            if (RendererSubmeshInstance* si = renderer_submesh_instance_data(r, h)) si->cascade_mask = 15;
        });
    }
    m->cascade_masks_changed = 0;
}

// ---------------------------------------------------------------------------------------------
// Levels

static RendererMaterialHandle mesh_default_material(RendererState* r, const RendererMesh* mesh) {
    // Blendshapes are checked first, so a skinned mesh with blendshapes still gets the blendshape
    // material.
    if (mesh->blendshapes) return r->materials->standard_blendshape_gbuffer;
    return mesh->skinned ? r->materials->standard_skinned : r->materials->standard_static;
}

// Builds one mesh instance per model mesh into `out`, with one submesh instance per submesh.
// `level` goes into the draw flags. When `shown` is 0, the new instances start hidden. An invalid
// model handle yields an empty `out`.
void renderer_build_lod_instances(RendererState* r, RendererModelHandle model, i32 bone_base, const WorldTransform* transform,
                                  const u64* shared_transform, u32 level, b32 shown, b32 casts_shadow, b32 static_shadow,
                                  u8 layer_mask, i16 sort_priority, DynArray* out) {
    RendererModel* rm = renderer_model_data(r, model);
    u32 mesh_count = rm ? rm->meshes.count : 0;
    dyn_array_init(out, lists(r), mesh_count, sizeof(RendererMeshInstance), 0);
    for (u32 j = 0; j < mesh_count; ++j) {
        // Creating instances moves no model records, but re-read the model after each call anyway:
        // the pointer is only promised until the next creation in its own pool.
        const RendererMesh* mesh = DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, model)->meshes, j);
        RendererMeshInstance mi = {};
        dyn_array_init(&mi.submesh_instances, lists(r), mesh->submeshes.count, sizeof(u64), 0);
        // Taken as a local copy so the bounds pointer given to skinned submeshes does not point
        // into the model pool.
        const aabb model_bounds = renderer_model_data(r, model)->bounds;
        // The palette pointer is only set when bone_base is not -1, so `base` is read only in that
        // case; the clamp just keeps the cast defined.
        u32 base = bone_base >= 0 ? (u32)bone_base : 0;
        for (u32 k = 0; k < mesh->submeshes.count; ++k) {
            RendererSubmeshHandle sh = *DYN_ARRAY_AT(u64, &mesh->submeshes, k);
            const RendererSubmesh* sm = renderer_submesh_data(r, sh);
            SubmeshInstanceDesc d = {};
            d.submesh = sh;
            // A material with generation 0 in its high 32 bits means none, so the mesh's default
            // material is used.
            d.material = sm && (sm->material >> 32) ? sm->material : mesh_default_material(r, mesh);
            d.transform = *transform;
            d.casts_shadow = casts_shadow;
            d.static_shadow = static_shadow;
            d.sort_priority = sort_priority;
            d.layer_mask = layer_mask;
            if (mesh->skinned) {
                d.bounds = &model_bounds;
                if (bone_base != -1) d.bone_palette = &base;
            }
            // Unattached meshes share the model instance's transform record. Meshes attached to a
            // joint pass nullptr and are placed separately by
            // renderer_model_instance_attach_to_bones.
            RendererSubmeshInstanceHandle h =
                renderer_instantiate_submesh(r, &d, mesh->attach_joint < 0 ? shared_transform : nullptr);
            DYN_ARRAY_PUSH(u64, &mi.submesh_instances, h);
            RendererDrawData* dd = renderer_submesh_instance_draw_data(r, h);
            // The level is clamped to 7 in the packed flags, so for example levels 7 and 9 both
            // store 7.
            dd->packed_flags |= (level < 7 ? level : 7) << RENDERER_DRAW_LOD_SHIFT;
            gpu_staged_buffer_mark_dirty(r->draw_data_buffer, model_instances_handle_slot(h), 1);
            if (!shown) set_visible_bit(r, h, 0);
            // Re-reads the mesh because the pointer is only promised until the next creation,
            // which the header comment above also notes.
            mesh = DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, model)->meshes, j);
        }
        // Builds one blendshape instance per mesh, shared by all its submeshes. Each submesh's
        // draw data gets its own blendshape_offset, or -1 if its submesh record is gone, plus the
        // instance's weights offset.
        if (mesh->blendshapes && r->blendshapes) {
            mi.blendshape_instance = blendshape_instance_create(r->blendshapes, mesh->blendshapes);
            const BlendshapeInstance* bi = handle_array_get(&r->blendshapes->instances, mi.blendshape_instance);
            mi.blendshape_weights = bi ? bi->weights_offset : 0;
            mi.blendshape_target_count = mesh->blendshape_target_count;
            for (u32 k = 0; k < mi.submesh_instances.count; ++k) {
                u64 h = submesh_at(&mi, k);
                // Index k matches between the two lists because exactly one handle was pushed per
                // submesh above.
                const RendererSubmesh* sm = renderer_submesh_data(r, *DYN_ARRAY_AT(u64, &mesh->submeshes, k));
                RendererDrawData* dd = renderer_submesh_instance_draw_data(r, h);
                dd->blendshape_offset = sm ? (i32)sm->blendshape_offset : -1;
                dd->blendshape_weights = mi.blendshape_weights;
                gpu_staged_buffer_mark_dirty(r->draw_data_buffer, model_instances_handle_slot(h), 1);
            }
        }
        dyn_array_append(out, &mi, sizeof mi);
    }
}

static void level_destroy(RendererState* r, RendererModelLod* l) {
    for (u32 j = 0; j < l->meshes.count; ++j) {
        RendererMeshInstance* mi = mesh_at(l, j);
        for (u32 k = 0; k < mi->submesh_instances.count; ++k) renderer_destroy_submesh_instance(r, submesh_at(mi, k));
        // Blendshape instances are released per mesh, matching their creation in
        // renderer_build_lod_instances.
        if (mi->blendshape_instance) blendshape_instance_release(r->blendshapes, mi->blendshape_instance);
        if (mi->submesh_instances.data) allocator_free(lists(r), mi->submesh_instances.data);
    }
    if (l->meshes.data) allocator_free(lists(r), l->meshes.data);
    // The reference is dropped last. Releasing it can release a model whose asset was unloaded,
    // and by this point the level's submesh instances that drew that model are already destroyed.
    renderer_model_instance_refs(r, l->model, -1);
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

RendererModelInstanceHandle model_instantiate(RendererState* r, const ModelInstanceDesc* desc) {
    // Asserts that the model is live, then sets up the transform, bounds, shadow flags and
    // palette, takes a transform record, builds level 0 shown, and takes one model reference
    // before adding the record to the pool.
    RendererModel* rm = renderer_model_data(r, desc->model);
    KX_ASSERTF(rm, "assert triggered: model_instantiate: invalid model handle");
    RendererModelInstance m = {};
    m.model = desc->model;
    m.transform = renderer_transform_or_identity(&desc->transform);
    m.local_bounds = rm->bounds;
    m.world_bounds = renderer_transform_bounds(&m.local_bounds, &m.transform);
    // Shadow flags stay off whenever the renderer has shadows disabled, whatever the descriptor
    // asks.
    m.casts_shadow = r->shadows_enabled && desc->casts_shadow;
    m.static_shadow = r->shadows_enabled && desc->static_shadow;
    m.sort_priority = desc->sort_priority;
    m.extra_bones = desc->extra_bones;
    m.bone_count = rm->skin_matrix_count;
    m.bone_base = -1;
    m.visible = 1;
    m.coverage = 1.0f;
    // A layer_mask of 0 becomes 1, so an instance always has a layer.
    m.layer_mask = desc->layer_mask ? desc->layer_mask : 1;
    // A bone_source with a nonzero generation borrows that instance's palette base and bone_count.
    // No palette is allocated, so set_bones on this instance asserts and destroy leaves the
    // palette to its owner.
    if (desc->bone_source >> 32) {
        const RendererModelInstance* source = renderer_model_instance_data(r, desc->bone_source);
        KX_ASSERTF(source && source->bone_base != -1, "assert triggered: instantiate: bone_source owns no palette");
        KX_ASSERTF(desc->extra_bones == 0, "assert triggered: instantiate: a borrowed palette cannot carry extra bones");
        m.bone_base = source->bone_base;
        m.bone_count = source->bone_count;
        m.palette_borrowed = 1;
    } else if (rm->has_skeleton || desc->extra_bones > 0) {
        // The palette covers the skin matrices plus any extra bones, and starts as identity; for
        // example, 40 skin matrices plus 2 extra bones take 42 entries. bone_count keeps only the
        // 40.
        u32 count = rm->skin_matrix_count + desc->extra_bones;
        u64 a = oa_alloc(r->bone_palette_allocator, count);
        KX_ASSERTF(a != OA_NO_SPACE, "assert triggered: renderer: bone palette overflow (bump max_bones)");
        renderer_palette_write_identity(r, (u32)a, count);
        m.bone_base = (i32)(u32)a;
        m.palette_allocation = a;
    }
    // The transform record shared by level 0's unattached submesh instances. The stream buffer is
    // grown to cover it, for example to 112 entries for an offset of 100.
    m.transform_allocation = oa_alloc(r->transform_allocator, MODEL_INSTANCES_TRANSFORM_RECORD_WORDS);
    KX_ASSERTF(m.transform_allocation != OA_NO_SPACE, "assert triggered: renderer: transform pool overflow (bump max_transform_records)");
    m.transform_offset = (u32)m.transform_allocation;
    gpu_stream_buffer_ensure_count(r->transforms, m.transform_offset + MODEL_INSTANCES_TRANSFORM_RECORD_WORDS);

    // The initial capacity of the level array, falling back to 8 when the limit is 0.
    u32 capacity = r->limits.instance_submesh_capacity ? r->limits.instance_submesh_capacity : 8;
    dyn_array_init(&m.lods, lists(r), capacity, sizeof(RendererModelLod), 0);
    RendererModelLod lod0 = {};
    lod0.model = desc->model;
    lod0.switch_coverage = k_max_coverage;
    lod0.cascade_mask = 15;
    // Level 0 is built shown and gets the shared transform allocation, so its submesh instances
    // use the model instance's transform record.
    renderer_build_lod_instances(r, desc->model, m.bone_base, &m.transform, &m.transform_allocation, 0, 1, m.casts_shadow,
                                 m.static_shadow, m.layer_mask, m.sort_priority, &lod0.meshes);
    dyn_array_append(&m.lods, &lod0, sizeof lod0);
    renderer_model_instance_refs(r, desc->model, 1);
    // The capacity check runs after level 0 and the reference already exist. On failure the
    // assertion is fatal, so nothing is unwound.
    KX_ASSERTF(handle_array_can_add(pool(r)), "assert triggered: renderer: model instance count exceeds max_model_instances (%)",
               fa_u32(pool(r)->max_capacity));
    return handle_array_add(pool(r), &m);
}

void renderer_destroy_model_instance(RendererState* r, RendererModelInstanceHandle h) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    // Works from a copy of the record. The pool entry is removed only after every level, the level
    // array, the transform record and any owned palette are freed.
    RendererModelInstance copy = *m;
    for (u32 level = 0; level < copy.lods.count; ++level) level_destroy(r, model_instances_lod_at(&copy, level));
    allocator_free(lists(r), copy.lods.data);
    oa_free(r->transform_allocator, copy.transform_allocation);
    // Borrowed palettes are skipped here, because the instance that allocated the range frees it.
    if (copy.bone_base != -1 && !copy.palette_borrowed) oa_free(r->bone_palette_allocator, copy.palette_allocation);
    handle_array_remove(pool(r), h);
}

// ---------------------------------------------------------------------------------------------
// Bones

void set_bones(RendererState* r, RendererModelInstanceHandle h, const f32* matrices, u32 count) {
    // Instances without a palette ignore the call. Matrices beyond bone_count plus extra_bones are
    // dropped, and this is logged once per instance.
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m || m->bone_base == -1) return;
    KX_ASSERTF(!m->palette_borrowed, "assert triggered: set_bones: palette is borrowed; write it on its owner");
    u32 room = m->bone_count + m->extra_bones;
    if (count > room) {
        if (!m->bones_clamp_logged) {
            m->bones_clamp_logged = 1;
            LOG_ERROR("rendering", "set_bones: % matrices for a palette of %; the rest are dropped", fa_u32(count), fa_u32(room));
        }
        count = room;
    }
    u32 first = (u32)m->bone_base;
    // With the gbuffer on, odd frames write into a second half that starts max_bones later; for
    // example, with bone_base 100, max_bones 4096 and frame 7, writing starts at 4196.
    if (r->gbuffer_enabled && (r->frame_counter & 1)) first += r->limits.max_bones;
    gpu_stream_buffer_write(r->bone_palette, first, matrices, count);
    // Bounds are marked dirty because skinned bounds depend on the pose. bones_frame records that
    // this frame's bones were written, which renderer_model_instance_bones_current checks.
    m->bounds_dirty = 1;
    m->bones_frame = r->frame_counter + 1;
}

b32 renderer_model_instance_bones_current(RendererState* r, RendererModelInstanceHandle h) {
    const RendererModelInstance* m = renderer_model_instance_data(r, h);
    return m && m->bones_frame == r->frame_counter + 1;
}

void renderer_model_instance_attach_to_bones(RendererState* r, RendererModelInstanceHandle h, const mat4* joints,
                                             u32 joint_count) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    const RendererModel* own = renderer_model_data(r, m->model);
    // Only the model of level 0 decides whether any level is attached. If it has no attached
    // meshes, no level is updated.
    if (!own || own->attached_mesh_count == 0) return;
    mat4 instance = renderer_transform_matrix(&m->transform);
    for (u32 level = 0; level < m->lods.count; ++level) {
        RendererModelLod* l = model_instances_lod_at(m, level);
        const RendererModel* rm = renderer_model_data(r, l->model);
        // Each level is walked with its own model's meshes, limited to the smaller of the two mesh
        // counts.
        u32 n = rm ? (l->meshes.count < rm->meshes.count ? l->meshes.count : rm->meshes.count) : 0;
        for (u32 j = 0; j < n; ++j) {
            const RendererMesh* mesh = DYN_ARRAY_AT(RendererMesh, &rm->meshes, j);
            // Meshes that are not attached, or whose joint index is past joint_count, keep their
            // previous transform.
            if (mesh->attach_joint < 0 || (u32)mesh->attach_joint >= joint_count) continue;
            // The world transform is the instance matrix, then the joint matrix, then the mesh's
            // local attach offset. The result is decomposed back into a WorldTransform for each
            // submesh instance.
            mat4 a = mat4_mul(&instance, &joints[mesh->attach_joint]);
            mat4 world = mat4_mul(&a, &mesh->attach_local);
            WorldTransform t = renderer_matrix_decompose(&world);
            RendererMeshInstance* mi = mesh_at(l, j);
            for (u32 k = 0; k < mi->submesh_instances.count; ++k) renderer_set_submesh_instance_transform(r, submesh_at(mi, k), &t);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Setters

void renderer_model_instance_set_transform(RendererState* r, RendererModelInstanceHandle h, const WorldTransform* t) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    // The transform is compared byte by byte, so setting an identical transform does nothing.
    if (!m || memcmp(&m->transform, t, sizeof *t) == 0) return;
    // A visible static shadow caster invalidates the shadow area it covered before the move and
    // the area it covers after, so neither place keeps stale shadows.
    b32 static_caster = m->static_shadow && m->casts_shadow && m->visible;
    if (static_caster) renderer_shadow_invalidate(r, m->world_bounds);
    m->transform = *t;
    m->world_bounds = renderer_transform_bounds(&m->local_bounds, t);
    if (static_caster) renderer_shadow_invalidate(r, m->world_bounds);
    // Only marks the change here. Writing the shared transform record happens elsewhere.
    m->transform_changed = 1;
}

static u32 level_blendshape_targets(const RendererModelLod* l) {
    u32 total = 0;
    for (u32 j = 0; j < l->meshes.count; ++j) total += DYN_ARRAY_AT(RendererMeshInstance, &l->meshes, j)->blendshape_target_count;
    return total;
}

b32 renderer_model_instance_set_blendshape_weights(RendererState* r, RendererModelInstanceHandle h, const f32* weights, u32 count) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m || m->lods.count == 0) return 0;
    // Level 0's total target count is the required weight count. Weights are laid out mesh after
    // mesh; for example, meshes with 3 and 5 targets take 8 weights, and the second mesh reads
    // from weights+3.
    const u32 targets = level_blendshape_targets(DYN_ARRAY_AT(RendererModelLod, &m->lods, 0));
    if (count != targets) {
        LOG_ERROR("rendering", "renderer_model_instance_set_blendshape_weights: % weights for a model of % blendshape targets; nothing set",
                  fa_u32(count), fa_u32(targets));
        return 0;
    }
    for (u32 level = 0; level < m->lods.count; ++level) {
        const RendererModelLod* l = DYN_ARRAY_AT(RendererModelLod, &m->lods, level);
        // Levels whose total differs from level 0 keep their current weights.
        if (level_blendshape_targets(l) != count) continue;
        u32 first = 0;
        for (u32 j = 0; j < l->meshes.count; ++j) {
            const RendererMeshInstance* mi = DYN_ARRAY_AT(RendererMeshInstance, &l->meshes, j);
            if (mi->blendshape_instance)
                blendshape_instance_set_weights(r->blendshapes, mi->blendshape_instance, weights + first, mi->blendshape_target_count);
            // The offset advances by the mesh's target count even for meshes without a blendshape
            // instance, since those have a count of 0.
            first += mi->blendshape_target_count;
        }
    }
    return 1;
}

void renderer_model_instance_set_visible(RendererState* r, RendererModelInstanceHandle h, b32 visible) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    // Does nothing if the visibility is unchanged.
    if (!m || (m->visible != 0) == (visible != 0)) return;
    // Shadows are invalidated in both directions, because the caster appears in or disappears from
    // static shadows.
    if (m->static_shadow && m->casts_shadow) renderer_shadow_invalidate(r, m->world_bounds);
    m->visible = visible ? 1 : 0;
    // Only the current level's submesh instances change. The other levels stay hidden either way.
    model_instances_for_level(m, m->current_lod, [&](u64 si) { set_visible_bit(r, si, visible); });
    // Hiding restores the default cascade masks if they were changed.
    if (!visible && m->cascade_masks_changed) reset_cascade_masks(r, m);
}

void renderer_set_model_instance_layer(RendererState* r, RendererModelInstanceHandle h, u8 layer_mask) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    m->layer_mask = layer_mask;
    // The mask is stored on the instance so that levels added later by add_lod are built with it.
    for_all_levels(m, [&](u64 si) { renderer_set_submesh_instance_layer(r, si, layer_mask); });
}

void renderer_model_instance_set_material(RendererState* r, RendererModelInstanceHandle h, RendererMaterialHandle material) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    for_all_levels(m, [&](u64 si) { renderer_set_submesh_instance_material(r, si, material); });
}

void renderer_model_instance_set_submesh_material(RendererState* r, RendererModelInstanceHandle h, u32 mesh, u32 submesh,
                                                  RendererMaterialHandle material) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    for (u32 level = 0; level < m->lods.count; ++level) {
        RendererModelLod* l = model_instances_lod_at(m, level);
        // Levels with fewer meshes or submeshes than the indices are skipped, so indices can name
        // a submesh that exists only in some levels.
        if (mesh >= l->meshes.count) continue;
        RendererMeshInstance* mi = mesh_at(l, mesh);
        if (submesh < mi->submesh_instances.count) renderer_set_submesh_instance_material(r, submesh_at(mi, submesh), material);
    }
}

void renderer_model_instance_set_static_shadow(RendererState* r, RendererModelInstanceHandle h, b32 is_static) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    // The static shadow flag can only be turned on while shadows are enabled and bone_count is 0.
    // Any other request turns it off.
    b32 state = r->shadows_enabled && is_static && m->bone_count == 0;
    if ((m->static_shadow != 0) == (state != 0)) return;
    m->static_shadow = state;
    for_all_levels(m, [&](u64 si) { renderer_set_submesh_instance_static_shadow(r, si, state); });
}

void renderer_model_instance_set_sort_priority(RendererState* r, RendererModelInstanceHandle h, i16 priority) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m || m->sort_priority == priority) return;
    m->sort_priority = priority;
    for_all_levels(m, [&](u64 si) { renderer_set_submesh_instance_sort_priority(r, si, priority); });
}

void renderer_model_instance_set_projection_override(RendererState* r, RendererModelInstanceHandle h, b32 on) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    for_all_levels(m, [&](u64 si) { renderer_set_submesh_instance_projection_override(r, si, on); });
}

void renderer_model_instance_set_bounds(RendererState* r, RendererModelInstanceHandle h, const aabb* bounds) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    // Only the local bounds change. World bounds are left for whatever handles bounds_dirty.
    m->local_bounds = *bounds;
    m->bounds_dirty = 1;
}

void renderer_model_instance_set_submesh_transform(RendererState* r, RendererModelInstanceHandle h, u32 k,
                                                   const WorldTransform* t) {
    // Sets the transform of the submesh instance at flat index k across all meshes of each level,
    // or with t null, returns it to the shared record.
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    RendererInstanceState* s = r->instances;
    for (u32 level = 0; level < m->lods.count; ++level) {
        RendererModelLod* l = model_instances_lod_at(m, level);
        const RendererModel* rm = renderer_model_data(r, l->model);
        u32 n = rm ? (l->meshes.count < rm->meshes.count ? l->meshes.count : rm->meshes.count) : 0;
        // Finds the mesh that holds flat index k. For example, with 2 and 3 submesh instances, k 3
        // lands in mesh 1 at index 1; k 5 is past the end and the level is skipped.
        u32 before = 0, j = 0;
        for (; j < n; ++j) {
            u32 c = mesh_at(l, j)->submesh_instances.count;
            if (k < before + c) break;
            before += c;
        }
        if (j == n) continue;
        const RendererMesh* mesh = DYN_ARRAY_AT(RendererMesh, &rm->meshes, j);
        // Attached meshes are skipped because renderer_model_instance_attach_to_bones places them.
        if (mesh->attach_joint >= 0) continue;
        u64 sih = submesh_at(mesh_at(l, j), k - before);
        RendererSubmeshInstance* si = renderer_submesh_instance_data(r, sih);
        if (!si) continue;
        u32 slot = model_instances_handle_slot(sih);
        b32 shares = (si->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM) != 0;
        // Null t returns the submesh to sharing: it frees its own record and points at the model
        // instance's record. A submesh already sharing needs no change.
        if (!t) {
            if (shares) continue;
            oa_free(r->transform_allocator, s->transform_allocations[slot]);
            s->transform_allocations[slot] = m->transform_allocation;
            si->flags |= SUBMESH_INSTANCE_SHARES_TRANSFORM | SUBMESH_INSTANCE_TRANSFORM_DIRTY;
        } else if (shares) {
            u64 a = oa_alloc(r->transform_allocator, MODEL_INSTANCES_TRANSFORM_RECORD_WORDS);
            KX_ASSERTF(a != OA_NO_SPACE, "assert triggered: renderer: transform pool overflow (bump max_transform_records)");
            gpu_stream_buffer_ensure_count(r->transforms, (u32)a + MODEL_INSTANCES_TRANSFORM_RECORD_WORDS);
            s->transform_allocations[slot] = a;
            si->flags = (u8)((si->flags & ~SUBMESH_INSTANCE_SHARES_TRANSFORM) | SUBMESH_INSTANCE_TRANSFORM_DIRTY);
        }
        // The draw data's transform offset is rewritten only when the record changed, which
        // happens whenever t is null or the submesh was sharing.
        if (!t || shares) {
            renderer_submesh_instance_draw_data(r, sih)->transform_offset = (u32)s->transform_allocations[slot];
            gpu_staged_buffer_mark_dirty(r->draw_data_buffer, slot, 1);
        }
        renderer_set_submesh_instance_transform(r, sih, t ? t : &m->transform);
        // The record is fetched again after setting the transform. Skinned submeshes get world
        // bounds from the instance's local bounds, placed by t or else the instance's world
        // bounds.
        if (mesh->skinned && (si = renderer_submesh_instance_data(r, sih)))
            si->world_bounds = t ? renderer_transform_bounds(&m->local_bounds, t) : m->world_bounds;
    }
}

// ---------------------------------------------------------------------------------------------
// Levels of detail

void add_lod(RendererState* r, AssetSystem* assets, RendererModelInstanceHandle h, u64 model_asset, f32 switch_coverage) {
    if (!renderer_model_instance_data(r, h)) return;
    // A deferred upload of the asset. If the asset has been uploaded before, its cached model is
    // reused, so levels of many instances share one model.
    RendererModelHandle model = upload_model_asset(r, assets, model_asset, 1);
    if (!renderer_model_data(r, model)) return;  // refused content: the upload logged why
    // The instance is fetched again after the upload, and again after building the level.
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    RendererModelLod l = {};
    l.model = model;
    l.switch_coverage = switch_coverage;
    l.cascade_mask = 15;
    // The new level's index is the current level count. It is built hidden, with the instance's
    // palette, shared transform record and current flags.
    renderer_build_lod_instances(r, model, m->bone_base, &m->transform, &m->transform_allocation, m->lods.count, 0,
                                 m->casts_shadow, m->static_shadow, m->layer_mask, m->sort_priority, &l.meshes);
    // One reference per level, matched by level_destroy.
    renderer_model_instance_refs(r, model, 1);
    m = renderer_model_instance_data(r, h);
    dyn_array_append(&m->lods, &l, sizeof l);
}

void set_lods(RendererState* r, AssetSystem* assets, RendererModelInstanceHandle h, const ModelLodDesc* lods, u32 count) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    if (!m) return;
    u32 bad = 0;
    // Invalid coverages leave the instance unchanged. `bad` names the first offending entry.
    if (!renderer_lod_coverages_valid(lods, count, &bad)) {
        LOG_ERROR("rendering", "renderer: set_lods: switch_coverage must be strictly descending (lod %)", fa_u32(bad));
        return;
    }
    if (m->cascade_masks_changed) reset_cascade_masks(r, m);
    // If another level is showing, returns to level 0: hides the current level, shows level 0 as
    // the instance's visibility says, and rewrites level 0's shared transforms with the current
    // transform.
    if (m->current_lod != 0) {
        model_instances_for_level(m, m->current_lod, [&](u64 si) { set_visible_bit(r, si, 0); });
        model_instances_for_level(m, 0, [&](u64 si) { set_visible_bit(r, si, m->visible); });
        m->current_lod = 0;
        WorldTransform t = m->transform;
        model_instances_for_level(m, 0, [&](u64 si) {
            const RendererSubmeshInstance* i = renderer_submesh_instance_data(r, si);
            if (i && (i->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM)) renderer_set_submesh_instance_transform(r, si, &t);
        });
    }
    // Descriptor i describes level i+1. Existing levels are kept, with only their coverage
    // updated, while they use the same model that the descriptor's asset now has.
    u32 j = 1;
    for (; j < m->lods.count && j - 1 < count; ++j) {
        // The asset handle is built with the index in the low 32 bits and the generation in the
        // high 32 bits.
        u64 asset = (u64)lods[j - 1].asset_index | ((u64)lods[j - 1].asset_generation << 32);
        RendererModelHandle model = renderer_model_for_asset(r, asset);
        if (!model || model != model_instances_lod_at(m, j)->model) break;
        model_instances_lod_at(m, j)->switch_coverage = lods[j - 1].switch_coverage;
    }
    // Levels from the first mismatch onward are destroyed, and the shadow level choices are
    // cleared. For example, with levels 0 to 3 and a mismatch at level 2, levels 2 and 3 go and j
    // is 2.
    if (j < m->lods.count) {
        for (u32 level = j; level < m->lods.count; ++level) level_destroy(r, model_instances_lod_at(m, level));
        m->lods.count = j;
        memset(m->shadow_lods, 0, sizeof m->shadow_lods);
    }
    // Adds the remaining descriptors starting at j-1. Continuing the example, descriptors 1 and 2
    // are added, each through add_lod.
    for (u32 i = j - 1; i < count; ++i) {
        u64 asset = (u64)lods[i].asset_index | ((u64)lods[i].asset_generation << 32);
        add_lod(r, assets, h, asset, lods[i].switch_coverage);
    }
}

b32 renderer_model_instance_lods_match(RendererState* r, RendererModelInstanceHandle h, const ModelLodDesc* lods, u32 count) {
    RendererModelInstance* m = renderer_model_instance_data(r, h);
    // A match needs exactly count+1 levels, so a shorter or longer list fails at once.
    if (!m || m->lods.count != count + 1) return 0;
    for (u32 i = 0; i < count; ++i) {
        RendererModelLod* l = model_instances_lod_at(m, i + 1);
        u64 asset = (u64)lods[i].asset_index | ((u64)lods[i].asset_generation << 32);
        // Coverages must compare exactly equal, so a NaN coverage never matches. An asset with no
        // live model returns 0, which differs from the level's model.
        if (!(l->switch_coverage == lods[i].switch_coverage)) return 0;
        if (renderer_model_for_asset(r, asset) != l->model) return 0;
    }
    return 1;
}
