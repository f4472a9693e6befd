// Model and submesh sync, and material sync: an entity's EcsModelRef becomes a renderer model and
// either one plain submesh instance or a model instance with its extra levels (and skinning buffers
// for skinned models); instance state then follows the entity's components, and materials named
// by EcsMaterial or owned through EcsMaterialInstance reach the instances.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "lib/log.h"

// ---------------------------------------------------------------------------------------------
// Shared walks

u32 ecs_renderer_lod_count(const RendererModelInstance* m) { return m ? m->lods.count : 0; }

// Treats slot as one index running across all meshes of the level, in mesh order. With meshes
// holding 2 and 3 submeshes, slot 3 passes the first mesh (3 - 2 = 1) and returns submesh 1 of the
// second. Returns 0 for a null instance, a level past the end or a slot past the last submesh, and
// callers read 0 as "no instance at this level".
RendererSubmeshInstanceHandle ecs_renderer_lod_slot(const RendererModelInstance* m, u32 level, u32 slot) {
    if (!m || level >= m->lods.count) return 0;
    const RendererModelLod* lod = (const RendererModelLod*)dyn_array_at(&m->lods, level, sizeof(RendererModelLod));
    for (u32 k = 0; k < lod->meshes.count; ++k) {
        const RendererMeshInstance* mesh = (const RendererMeshInstance*)dyn_array_at(&lod->meshes, k, sizeof(RendererMeshInstance));
        if (slot < mesh->submesh_instances.count)
            return *(const RendererSubmeshInstanceHandle*)dyn_array_at(&mesh->submesh_instances, slot, sizeof(u64));
        slot -= mesh->submesh_instances.count;
    }
    return 0;
}

// Strips the renderer-side components from an entity. EcsModel is removed unconditionally; the
// others only when ecs_has reports them, so an entity on the plain path (no model instance, no
// skinning) can go through the same call.
void ecs_renderer_release_entity(EcsWorld* w, EcsEntity e) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    ecs_remove(w, e, ids->model);
    const u64 optional[] = {ids->model_instance, ids->submesh_instance, ids->submesh_spawned, ids->submesh_children, ids->skinned_model};
    for (u64 id : optional)
        if (ecs_has(w, e, id)) ecs_remove(w, e, id);
}

// Only the main asset handle of the reference; the extra levels are read separately from
// extra_lods.
static u64 model_ref_handle(const EcsModelRef* ref) { return ecs_renderer_ref_handle(&ref->model); }

// The wanted extra levels of a reference: ready entries whose coverage is above 0 and strictly
// below every kept one, in order; entries of generation 0 are ignored, entries not ready make the
// reference pending. Returns the count.
static u32 wanted_lods(AssetSystem* assets, const EcsModelRef* ref, ModelLodDesc* out, b32* pending) {
    u32 n = 0;
    // Starts at the largest finite float, so the first ready entry with positive coverage always
    // passes the falling test.
    f32 last = 3.4028235e38f;
    u32 count = 0;
    // The count is copied out with memcpy, which needs no alignment of the component's storage. It
    // is then capped at ECS_RENDERER_MAX_EXTRA_LODS, which is also how many entries out can take.
    memcpy(&count, &ref->extra_lods.count, sizeof count);
    if (count > ECS_RENDERER_MAX_EXTRA_LODS) count = ECS_RENDERER_MAX_EXTRA_LODS;
    for (u32 i = 0; i < count; ++i) {
        EcsModelLodEntry entry;
        memcpy(&entry, &ref->extra_lods.items[i], sizeof entry);
        if (!ecs_renderer_handle_valid(entry.model.handle)) continue;
        if (!asset_is_ready(assets, entry.model.handle)) {
            *pending = 1;
            continue;
        }
        // The negated test also drops a NaN coverage. Example: coverages 0.5, 0.6, 0.25 keep 0.5,
        // drop 0.6 (not below 0.5) and keep 0.25, giving two levels.
        if (!(entry.switch_coverage > 0.0f && entry.switch_coverage < last)) continue;
        // The 64-bit handle is split into its low 32 bits as index and its high 32 bits as
        // generation; resolve_model_refs_system joins them back the same way when it adds levels.
        out[n++] = ModelLodDesc{(u32)entry.model.handle, (u32)(entry.model.handle >> 32), entry.switch_coverage};
        last = entry.switch_coverage;
    }
    return n;
}

// True only with no joints, no listed extra levels, exactly one mesh, exactly one submesh in that
// mesh and no blendshape targets; such a model gets a single submesh instance instead of a full
// model instance.
static b32 model_is_plain(const ModelBlobAsset* blob, u32 joints, u32 extra_lods) {
    if (joints || extra_lods) return 0;
    u32 mesh_count = 0;
    const MeshBlobAsset* meshes = BLOB_ARRAY_GET(MeshBlobAsset, &blob->meshes, &mesh_count);
    if (mesh_count != 1) return 0;
    u32 subs = 0, targets = 0;
    BLOB_ARRAY_GET(SubMeshBlobAsset, &meshes[0].submeshes, &subs);
    blob_ptr_get(&meshes[0].blendshape_targets, "BlendshapeTarget", (u32)sizeof(BlendshapeTarget), &targets);
    return subs == 1 && targets == 0;
}

// Skinning buffers with identity matrices and poses; 0 (nothing kept) when the heap is exhausted.
static b32 make_skinned_model(Allocator* a, u32 joints, u32 binds, EcsSkinnedModel* out) {
    // The output is zeroed first, so a failed call leaves no stale pointers in it.
    memset(out, 0, sizeof *out);
    // One skin matrix per joint plus one per skin bind. For example, 20 joints and 5 binds give 25
    // matrices of 12 floats (48 bytes) each, next to 20 mat4 joint matrices and 20 poses of 32
    // bytes.
    const u32 skin = joints + binds;
    // A null allocator leaves all three pointers null, which takes the failure path below.
    f32* skin_matrices = a ? (f32*)allocator_alloc(a, (u64)skin * 48, 16, 1) : nullptr;
    mat4* joint_matrices = a ? (mat4*)allocator_alloc(a, (u64)joints * 64, 16, 1) : nullptr;
    JointPose* poses = a ? (JointPose*)allocator_alloc(a, (u64)joints * 32, 16, 1) : nullptr;
    // All three buffers are needed together; any that did come through are freed, so a partial
    // failure keeps nothing.
    if (!skin_matrices || !joint_matrices || !poses) {
        if (skin_matrices) allocator_free(a, skin_matrices);
        if (joint_matrices) allocator_free(a, joint_matrices);
        if (poses) allocator_free(a, poses);
        return 0;
    }
    for (u32 i = 0; i < skin; ++i) {
        f32* m = skin_matrices + (u64)i * 12;
        // Writes 1 at offsets 0, 5 and 10 of each 12-float matrix, the diagonal of three rows of
        // four.
        m[0] = m[5] = m[10] = 1.0f;
    }
    for (u32 i = 0; i < joints; ++i) {
        joint_matrices[i] = mat4_identity();
        // Rest pose: zero translation, identity rotation and unit scale.
        poses[i] = JointPose{v3{0, 0, 0}, quat_identity(), 1.0f};
    }
    out->skin_matrices = skin_matrices;
    out->joint_matrices = joint_matrices;
    out->joint_poses = poses;
    out->joint_count = joints;
    out->skin_matrix_count = skin;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Resolving references

void resolve_model_refs_system(EcsIter* it) {
    // Turns each ready EcsModelRef row into a renderer model plus either a plain submesh instance
    // or a model instance with its extra levels. EcsModel and the instance component are attached
    // in two blocks after the loop.
    EcsWorld* w = it->world;
    RendererState* r = ecs_renderer_state(w);
    AssetSystem* assets = ecs_renderer_assets(w);
    // Without a renderer or an asset system, nothing is created and no row is changed.
    if (!r || !assets) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsModelRef* refs = (const EcsModelRef*)ecs_iter_column(it, 0);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 1);
    const EcsVisibility* vis = (const EcsVisibility*)ecs_iter_column(it, 2);
    // The scratch arrays are sized for it->count rows, so every row fits whichever path it takes.
    // They come from the world's lane allocator and are not freed here.
    Allocator* scratch = ecs_lane_allocator(w);
    EcsEntity* plain = (EcsEntity*)allocator_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
    EcsModel* plain_models = (EcsModel*)allocator_alloc(scratch, sizeof(EcsModel) * it->count, 16, 0);
    EcsSubMeshInstance* plain_instances = (EcsSubMeshInstance*)allocator_alloc(scratch, sizeof(u64) * it->count, 16, 0);
    EcsEntity* full = (EcsEntity*)allocator_alloc(scratch, sizeof(EcsEntity) * it->count, 16, 0);
    EcsModel* full_models = (EcsModel*)allocator_alloc(scratch, sizeof(EcsModel) * it->count, 16, 0);
    EcsModelInstance* full_instances = (EcsModelInstance*)allocator_alloc(scratch, sizeof(u64) * it->count, 16, 0);
    u32 plain_count = 0, full_count = 0;
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity e = it->entities[row];
        // Read before creation, so the static-shadow flag goes into the create description rather
        // than being set afterwards.
        const b32 static_shadow = ecs_has(w, e, ids->static_shadow);
        const EcsModelRef* ref = &refs[row];
        const u64 asset = model_ref_handle(ref);
        // A row whose main asset is not valid or not ready is skipped, and no component is added
        // to it.
        if (!ecs_renderer_handle_valid(asset) || !asset_is_ready(assets, asset)) continue;
        u32 lod_count = 0;
        memcpy(&lod_count, &ref->extra_lods.count, sizeof lod_count);
        if (lod_count > ECS_RENDERER_MAX_EXTRA_LODS) lod_count = ECS_RENDERER_MAX_EXTRA_LODS;
        b32 lods_ready = 1;
        // Every listed extra level must be valid and ready before anything is built, so a model
        // never starts with only some of its levels.
        for (u32 i = 0; i < lod_count; ++i) {
            EcsModelLodEntry entry;
            memcpy(&entry, &ref->extra_lods.items[i], sizeof entry);
            lods_ready &= ecs_renderer_handle_valid(entry.model.handle) && asset_is_ready(assets, entry.model.handle);
        }
        if (!lods_ready) continue;
        const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_blob(assets, asset);
        if (!blob) continue;
        const RendererModelHandle model = renderer_model_from_asset(r, assets, asset);
        if (!ecs_renderer_handle_valid(model)) continue;  // the upload refused the asset and said why
        u32 joints = 0, binds = 0;
        // Joint and skin-bind counts come from the blob. A nonzero joint count rules out the plain
        // path and adds skinning buffers below.
        blob_ptr_get(&blob->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &joints);
        blob_ptr_get(&blob->skin_binds, "SkinBindBlobAsset", MODEL_SKIN_BIND_BLOB_SIZE, &binds);
        ModelLodDesc lods[ECS_RENDERER_MAX_EXTRA_LODS];
        b32 pending = 0;
        // The same filtered list that sync_model_refs_system computes. Since every entry was found
        // ready above, only entries whose coverage does not fall are dropped here.
        const u32 wanted = wanted_lods(assets, ref, lods, &pending);

        // The raw listed count is passed, not the filtered one, so any listed extra level forces
        // the full path even if the filter drops it.
        if (model_is_plain(blob, joints, lod_count)) {
            const RendererModel* md = renderer_model_data(r, model);
            const RendererMesh* mesh = (const RendererMesh*)dyn_array_at(&md->meshes, 0, sizeof(RendererMesh));
            SubmeshInstanceDesc d = {};
            // A plain model has exactly one mesh with one submesh, so index 0 exists in both
            // arrays.
            d.submesh = *(const RendererSubmeshHandle*)dyn_array_at(&mesh->submeshes, 0, sizeof(u64));
            d.transform = worlds[row];
            d.casts_shadow = vis[row].casts_shadow;
            d.sort_priority = vis[row].sort_priority;
            d.static_shadow = static_shadow;
            const RendererSubmeshInstanceHandle h = renderer_create_submesh_instance(r, &d);
            // A hidden entity is hidden right after creation rather than through the description.
            if (!vis[row].visible) renderer_set_submesh_instance_visible(r, h, 0);
            plain[plain_count] = e;
            plain_models[plain_count].model = model;
            plain_instances[plain_count++].instance = h;
        } else {
            ModelInstanceDesc d = {};
            d.model = model;
            d.transform = worlds[row];
            d.casts_shadow = vis[row].casts_shadow;
            d.sort_priority = vis[row].sort_priority;
            d.static_shadow = static_shadow && joints == 0;  // a skinned model never casts static shadow
            const RendererModelInstanceHandle h = model_instantiate(r, &d);
            if (!vis[row].visible) renderer_model_instance_set_visible(r, h, 0);
            // The same strictly falling list sync_model_refs_system keeps, so the two agree.
            for (u32 i = 0; i < wanted; ++i)
                add_lod(r, assets, h, (u64)lods[i].asset_generation << 32 | lods[i].asset_index, lods[i].switch_coverage);
            full[full_count] = e;
            full_models[full_count].model = model;
            full_instances[full_count++].instance = h;
        }
        // Skinning buffers are made only once per entity; an existing EcsSkinnedModel is kept.
        // They come from ecs_renderer_alloc, not the scratch allocator, because the component
        // keeps the pointers.
        if (joints && !ecs_has(w, e, ids->skinned_model)) {
            EcsSkinnedModel skinned;
            // On failure the entity still gets its model and instance, only without
            // EcsSkinnedModel, and the error is logged.
            if (make_skinned_model(ecs_renderer_alloc(w), joints, binds, &skinned))
                ecs_set(w, e, ids->skinned_model, &skinned);
            else
                LOG_ERROR("renderer", "ecs_renderer: skinned-model pool exhausted at % joints (raise bridge_alloc_reserved)",
                          fa_u32(joints));
        }
    }
    // Plain rows receive EcsModel with EcsSubMeshInstance, and full rows EcsModel with
    // EcsModelInstance, each pair written for all of its entities in one call.
    if (plain_count) {
        const EcsSetBlockColumn columns[2] = {{ids->model, plain_models}, {ids->submesh_instance, plain_instances}};
        const EcsSetBlockDesc d = {plain, plain_count, columns, 2};
        ecs_set_block(w, &d);
    }
    if (full_count) {
        const EcsSetBlockColumn columns[2] = {{ids->model, full_models}, {ids->model_instance, full_instances}};
        const EcsSetBlockDesc d = {full, full_count, columns, 2};
        ecs_set_block(w, &d);
    }
}

void sync_model_refs_system(EcsIter* it) {
    // Runs only when the table changed. For each resolved entity it checks the reference again and
    // then releases the entity, rebuilds its levels or leaves it alone.
    if (!ecs_iter_changed(it)) return;
    EcsWorld* w = it->world;
    RendererState* r = ecs_renderer_state(w);
    AssetSystem* assets = ecs_renderer_assets(w);
    if (!r || !assets) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsModelRef* refs = (const EcsModelRef*)ecs_iter_column(it, 0);
    const EcsModel* models = (const EcsModel*)ecs_iter_column(it, 1);
    const EcsModelInstance* instances = (const EcsModelInstance*)ecs_iter_column(it, 2);
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity e = it->entities[row];
        const u64 asset = model_ref_handle(&refs[row]);
        // A cleared reference drops every renderer component of the entity.
        if (!ecs_renderer_handle_valid(asset)) {
            ecs_renderer_release_entity(w, e);
            continue;
        }
        // The renderer model now registered for the referenced asset. It differs from the stored
        // one when the reference names another asset.
        const RendererModelHandle current = renderer_model_for_asset(r, asset);
        ModelLodDesc lods[ECS_RENDERER_MAX_EXTRA_LODS];
        b32 pending = 0;
        const u32 wanted = wanted_lods(assets, &refs[row], lods, &pending);
        u64 model;
        memcpy(&model, &models[row].model, sizeof model);
        // Also releases an entity on the plain path (a table without EcsModelInstance) that now
        // wants extra levels, because a lone submesh instance has no levels to hold them.
        if (current != model || (!instances && wanted)) {
            ecs_renderer_release_entity(w, e);
            continue;
        }
        // Applied at the end of the flush, after this table's versions were taken as seen, so
        // the table counts as changed again next frame.
        if (pending) ecs_mark_changed(w, e, ids->model_ref);
        // Plain entities have nothing more to update here.
        if (!instances) continue;
        u64 h;
        memcpy(&h, &instances[row].instance, sizeof h);
        // Levels are rebuilt only when the instance's current list differs from the wanted one, so
        // an unchanged reference costs one comparison.
        if (!ecs_renderer_handle_valid(h) || renderer_model_instance_lods_match(r, h, lods, wanted)) continue;
        set_lods(r, assets, h, lods, wanted);
        // Newly built level submeshes start without the children's per-slot materials and
        // transforms. Children holding a material, a material instance or an own transform are
        // therefore marked changed, so the material and slot-transform systems apply them again.
        const EcsSubMeshChildren* children = (const EcsSubMeshChildren*)ecs_get(w, e, ids->submesh_children);
        if (!children) continue;
        for (u32 k = 0; k < children->count; ++k) {
            const EcsEntity child = children->entities[k];
            // A null or dead child is skipped.
            if (!child || !ecs_entity_is_alive(w, child)) continue;
            if (ecs_has(w, child, ids->material)) ecs_mark_changed(w, child, ids->material);
            if (ecs_has(w, child, ids->material_instance)) ecs_mark_changed(w, child, ids->material_instance);
            if (ecs_has(w, child, ids->submesh_own_transform)) ecs_mark_changed(w, child, ids->world_transform);
        }
    }
}

void release_unreferenced_models_system(EcsIter* it) {
    // Releases every matched row without checking anything first.
    for (u32 row = 0; row < it->count; ++row) ecs_renderer_release_entity(it->world, it->entities[row]);
}

// ---------------------------------------------------------------------------------------------
// Instance state

void sync_model_instances_system(EcsIter* it) {
    // Pushes visibility, sort priority and, only while visible, the world transform. A hidden
    // instance keeps its last transform until a change arrives while it is visible.
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    const EcsModelInstance* instances = (const EcsModelInstance*)ecs_iter_column(it, 0);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 1);
    const EcsVisibility* vis = (const EcsVisibility*)ecs_iter_column(it, 2);
    for (u32 row = 0; row < it->count; ++row) {
        u64 h;
        memcpy(&h, &instances[row].instance, sizeof h);
        // A row with an invalid handle is skipped.
        if (!ecs_renderer_handle_valid(h)) continue;
        renderer_model_instance_set_visible(r, h, vis[row].visible);
        renderer_model_instance_set_sort_priority(r, h, vis[row].sort_priority);
        if (vis[row].visible) renderer_model_instance_set_transform(r, h, &worlds[row]);
    }
}

void sync_submesh_instances_system(EcsIter* it) {
    // Same as the model-instance sync plus the casts-shadow flag, which this system sets only on
    // submesh instances.
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    const EcsSubMeshInstance* instances = (const EcsSubMeshInstance*)ecs_iter_column(it, 0);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 1);
    const EcsVisibility* vis = (const EcsVisibility*)ecs_iter_column(it, 2);
    for (u32 row = 0; row < it->count; ++row) {
        u64 h;
        memcpy(&h, &instances[row].instance, sizeof h);
        if (!ecs_renderer_handle_valid(h)) continue;
        renderer_set_submesh_instance_visible(r, h, vis[row].visible);
        renderer_set_submesh_instance_casts_shadow(r, h, vis[row].casts_shadow);
        renderer_set_submesh_instance_sort_priority(r, h, vis[row].sort_priority);
        if (vis[row].visible) renderer_set_submesh_instance_transform(r, h, &worlds[row]);
    }
}

void sync_submesh_visibility(EcsIter* it) {
    // Sub-mesh entities push their own visibility, shadow casting and sort priority to their slot,
    // with no change check, so this runs on every call. With a model instance the slot is set on
    // every level; with a plain submesh instance the slot is ignored and the one instance is set.
    EcsWorld* w = it->world;
    RendererState* r = ecs_renderer_state(w);
    if (!r) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsSubMesh* subs = (const EcsSubMesh*)ecs_iter_column(it, 0);
    const EcsVisibility* vis = (const EcsVisibility*)ecs_iter_column(it, 1);
    for (u32 row = 0; row < it->count; ++row) {
        // A zero model entity matches neither branch, and the row is skipped.
        const EcsEntity model = subs[row].model;
        const u32 slot = subs[row].slot;
        const EcsModelInstance* mi = model ? (const EcsModelInstance*)ecs_get(w, model, ids->model_instance) : nullptr;
        if (mi) {
            u64 h;
            memcpy(&h, &mi->instance, sizeof h);
            const RendererModelInstance* m = renderer_model_instance_data(r, h);
            // A null record gives 0 levels, so nothing is set.
            const u32 levels = ecs_renderer_lod_count(m);
            // Record pointers stay valid: the setters below neither create nor destroy instances.
            for (u32 l = 0; l < levels; ++l) {
                // A level where the slot is out of range returns 0 and is skipped.
                const u64 s = ecs_renderer_lod_slot(m, l, slot);
                if (s) renderer_set_submesh_instance_visible(r, s, vis[row].visible);
            }
            for (u32 l = 0; l < levels; ++l) {
                const u64 s = ecs_renderer_lod_slot(m, l, slot);
                if (s) renderer_set_submesh_instance_casts_shadow(r, s, vis[row].casts_shadow);
            }
            for (u32 l = 0; l < levels; ++l) {
                const u64 s = ecs_renderer_lod_slot(m, l, slot);
                if (s) renderer_set_submesh_instance_sort_priority(r, s, vis[row].sort_priority);
            }
            continue;
        }
        const EcsSubMeshInstance* si = model ? (const EcsSubMeshInstance*)ecs_get(w, model, ids->submesh_instance) : nullptr;
        if (!si) continue;
        u64 h;
        memcpy(&h, &si->instance, sizeof h);
        renderer_set_submesh_instance_visible(r, h, vis[row].visible);
        renderer_set_submesh_instance_casts_shadow(r, h, vis[row].casts_shadow);
        renderer_set_submesh_instance_sort_priority(r, h, vis[row].sort_priority);
    }
}

static b32 local_is_identity(const LocalTransform* l) {
    // Uses exact comparisons: only position (0,0,0), rotation (0,0,0,1) and scale (1,1,1) count.
    // The quaternion (0,0,0,-1), which is the same rotation, does not count, and -0.0 compares
    // equal to 0.0.
    return l->position.x == 0.0f && l->position.y == 0.0f && l->position.z == 0.0f && l->rotation.x == 0.0f &&
           l->rotation.y == 0.0f && l->rotation.z == 0.0f && l->rotation.w == 1.0f && l->scale.x == 1.0f && l->scale.y == 1.0f &&
           l->scale.z == 1.0f;
}

void sync_submesh_slot_transforms(EcsIter* it) {
    // Decides for each sub-mesh entity whether its slot follows its own world transform or the
    // model's. The EcsSubMeshOwnTransform tag records that an override was set, so it can be
    // cleared later.
    if (!ecs_iter_changed(it)) return;
    EcsWorld* w = it->world;
    RendererState* r = ecs_renderer_state(w);
    if (!r) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsSubMesh* subs = (const EcsSubMesh*)ecs_iter_column(it, 0);
    const WorldTransform* worlds = (const WorldTransform*)ecs_iter_column(it, 1);
    const LocalTransform* locals = (const LocalTransform*)ecs_iter_column(it, 2);
    const EcsParent* parents = (const EcsParent*)ecs_iter_column(it, 3);
    // The tag is read once per table, from the optional column or the table's id list, so the
    // value holds for every row.
    const b32 tagged = ecs_iter_column(it, 4) != nullptr || ecs_table_has_id(it->table, ids->submesh_own_transform);
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity e = it->entities[row];
        const EcsEntity model = subs[row].model;
        // A sub-mesh has its own transform when there is no parent column, when its parent is not
        // its model, or when its local transform is not the identity.
        const b32 own = !parents || parents[row].parent != model || !local_is_identity(&locals[row]);
        // A row that neither owns a transform nor carries the tag has no override to set or clear.
        if (!own && !tagged) continue;
        const EcsModelInstance* mi = model ? (const EcsModelInstance*)ecs_get(w, model, ids->model_instance) : nullptr;
        u64 h = 0;
        if (mi) memcpy(&h, &mi->instance, sizeof h);
        // Requires that the instance record exists, not just the component.
        if (mi && renderer_model_instance_data(r, h)) {
            if (own) {
                renderer_model_instance_set_submesh_transform(r, h, subs[row].slot, &worlds[row]);
                // The tag is added only once; later runs see it through the table.
                if (!tagged) {
                    const EcsSubMeshOwnTransform tag = {};
                    ecs_set(w, e, ids->submesh_own_transform, &tag);
                }
            } else {
                // Passing null clears the slot override, so the slot follows the model again, and
                // the tag is removed with it.
                renderer_model_instance_set_submesh_transform(r, h, subs[row].slot, nullptr);
                ecs_remove(w, e, ids->submesh_own_transform);
            }
        } else if (own) {
            ecs_mark_changed(w, e, ids->world_transform);  // handled again once the instance exists
        }
    }
}

void sync_static_shadow_submesh_system(EcsIter* it) {
    // Only ever turns static shadow on; nothing here turns it off. Column 1 is read as packed
    // 8-byte handles, and a null renderer skips every row.
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    const u8* instances = (const u8*)ecs_iter_column(it, 1);
    for (u32 row = 0; r && row < it->count; ++row) {
        u64 h;
        memcpy(&h, instances + (u64)row * sizeof(u64), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_set_submesh_instance_static_shadow(r, h, 1);
    }
}

void sync_static_shadow_model_system(EcsIter* it) {
    // Same as the submesh variant, applied to model instances.
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    const u8* instances = (const u8*)ecs_iter_column(it, 1);
    for (u32 row = 0; r && row < it->count; ++row) {
        u64 h;
        memcpy(&h, instances + (u64)row * sizeof(u64), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_model_instance_set_static_shadow(r, h, 1);
    }
}

void sync_projection_override_submesh_system(EcsIter* it) {
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    const u8* instances = (const u8*)ecs_iter_column(it, 0);
    // Whether the projection-override tag is in this table decides on or off for every row, so
    // moving an entity into or out of a tagged table flips it.
    const b32 on = ecs_table_has_id(it->table, ecs_renderer_ids(it->world)->projection_override);
    for (u32 row = 0; r && row < it->count; ++row) {
        u64 h;
        memcpy(&h, instances + (u64)row * sizeof(u64), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_set_submesh_instance_projection_override(r, h, on);
    }
}

void sync_projection_override_model_system(EcsIter* it) {
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    const u8* instances = (const u8*)ecs_iter_column(it, 0);
    // Same rule as the submesh variant: the table's tag decides the value for all rows.
    const b32 on = ecs_table_has_id(it->table, ecs_renderer_ids(it->world)->projection_override);
    for (u32 row = 0; r && row < it->count; ++row) {
        u64 h;
        memcpy(&h, instances + (u64)row * sizeof(u64), sizeof h);
        if (ecs_renderer_handle_valid(h)) renderer_model_instance_set_projection_override(r, h, on);
    }
}

// ---------------------------------------------------------------------------------------------
// Materials

void ecs_renderer_set_slot_material(RendererState* r, EcsWorld* w, EcsEntity model_entity, u32 slot,
                                    RendererMaterialHandle material) {
    // Sets one slot of a model entity. With a model instance, every level's submesh at that slot
    // is set; with a plain submesh instance, the slot is not used. A zero entity, or one with
    // neither component, is ignored.
    if (!model_entity) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, model_entity, ids->model_instance);
    if (mi) {
        u64 h;
        memcpy(&h, &mi->instance, sizeof h);
        const RendererModelInstance* m = renderer_model_instance_data(r, h);
        const u32 levels = ecs_renderer_lod_count(m);
        for (u32 l = 0; l < levels; ++l) {
            // Setting a material neither creates nor destroys model instances: m stays valid.
            const u64 s = ecs_renderer_lod_slot(m, l, slot);
            if (s) renderer_set_submesh_instance_material(r, s, material);
        }
        return;
    }
    const EcsSubMeshInstance* si = (const EcsSubMeshInstance*)ecs_get(w, model_entity, ids->submesh_instance);
    if (!si) return;
    u64 h;
    memcpy(&h, &si->instance, sizeof h);
    renderer_set_submesh_instance_material(r, h, material);
}

void ecs_renderer_apply_material(RendererState* r, EcsWorld* w, EcsEntity e, RendererMaterialHandle material) {
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    // A sub-mesh entity sets only its slot on its model, and nothing at all when it is tagged
    // orphan. Other entities set the whole model instance, or else their own submesh instance.
    const EcsSubMesh* sub = (const EcsSubMesh*)ecs_get(w, e, ids->submesh);
    if (sub) {
        if (!ecs_has(w, e, ids->submesh_orphan)) ecs_renderer_set_slot_material(r, w, sub->model, sub->slot, material);
        return;
    }
    u64 h;
    const void* mi = ecs_get(w, e, ids->model_instance);
    if (mi) {
        // The handle is read from the start of the component.
        memcpy(&h, mi, sizeof h);
        renderer_model_instance_set_material(r, h, material);
        return;
    }
    const void* si = ecs_get(w, e, ids->submesh_instance);
    if (si) {
        memcpy(&h, si, sizeof h);
        renderer_set_submesh_instance_material(r, h, material);
    }
}

void sync_dirty_material_assets(EcsIter* it) {
    // Runs on every call with no change check and leaves the refresh itself to the renderer.
    RendererState* r = ecs_renderer_state(it->world);
    AssetSystem* assets = ecs_renderer_assets(it->world);
    if (r && assets) renderer_refresh_material_assets(r, assets);
}

void sync_material_system(EcsIter* it) {
    // Resolves each EcsMaterial to a renderer material, creates and registers one per asset the
    // first time it is needed, and then applies it.
    if (!ecs_iter_changed(it)) return;
    EcsWorld* w = it->world;
    RendererState* r = ecs_renderer_state(w);
    AssetSystem* assets = ecs_renderer_assets(w);
    if (!r || !assets) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsMaterial* mats = (const EcsMaterial*)ecs_iter_column(it, 0);
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity e = it->entities[row];
        const u64 asset = ecs_renderer_ref_handle(&mats[row].material);
        // A cleared reference leaves the current material in place.
        if (!ecs_renderer_handle_valid(asset)) continue;
        // An asset still loading is looked at again next frame: the mark lands after this table's
        // versions were taken as seen.
        if (!asset_is_ready(assets, asset)) {
            ecs_mark_changed(w, e, ids->material);
            continue;
        }
        // Looked up by asset, so every entity naming the same asset shares one renderer material.
        RendererMaterialHandle m = renderer_material_for_asset(r, asset);
        if (!ecs_renderer_handle_valid(m)) {
            MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(assets, asset);
            if (!blob) {
                // A ready asset whose blob cannot be fetched yet is retried the same way.
                ecs_mark_changed(w, e, ids->material);
                continue;
            }
            m = renderer_create_material_from_asset(r, assets, blob);
            if (!ecs_renderer_handle_valid(m)) continue;  // the renderer logged why
            // Queued with the asset's current version and registered under the asset, so later
            // entities find it through the lookup above.
            renderer_material_queue_update(r, m, asset, asset_get_version(assets, asset));
            renderer_material_asset_set(r, asset, m);
        }
        ecs_renderer_apply_material(r, w, e, m);
    }
}

void sync_material_instance_system(EcsIter* it) {
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    // Column 0 holds one 8-byte material handle per row, read with memcpy.
    const u8* mats = (const u8*)ecs_iter_column(it, 0);
    for (u32 row = 0; row < it->count; ++row) {
        u64 m;
        memcpy(&m, mats + (u64)row * sizeof(u64), sizeof m);
        // An entity whose handle is invalid keeps its current material.
        if (ecs_renderer_handle_valid(m)) ecs_renderer_apply_material(r, it->world, it->entities[row], m);
    }
}
