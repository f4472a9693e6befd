// Animation and bone attachments: EcsAnimationRef becomes an animation layer set, the layers are
// sampled into the joint poses of EcsSkinnedModel in the first list, and the poses are turned into
// matrices and handed to the model instance in the second list (after the game's procedural poses
// were written between the lists). EcsBoneAttachmentSpec is resolved once to EcsBoneAttachment.
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "lib/log.h"

// Turns each entity's animation reference into a one-layer animation set, advances and samples
// those layers into the joint poses of its skinned model, then converts the poses into matrices
// and local bounds and hands the bone palette and joint matrices to the model's renderer instance.
// skinned_pose is the view every step shares: it points at the arrays inside EcsSkinnedModel, so
// sampling and conversion write straight into the component rather than into a copy. The steps
// depend on order: resolve, size buffers, sample, then convert after any procedural poses are
// written. A bone attachment spec is matched by name against the parent model's joint names and is
// then removed.
static AnimationPose skinned_pose(EcsSkinnedModel* s) {
    AnimationPose p = {};
    p.joint_count = s->joint_count;
    p.joints = s->joint_poses;
    p.skin_matrices = (SkinMatrix*)s->skin_matrices;
    // A zero skin matrix count falls back to the joint count, e.g. 0 with 40 joints gives 40
    // matrices.
    p.skin_matrix_count = s->skin_matrix_count ? s->skin_matrix_count : s->joint_count;
    p.model_matrices = s->joint_matrices;
    return p;
}

// Rows whose reference is not ready, or has no blob, are skipped unchanged and are looked at again
// on a later run.
void resolve_animation_refs_system(EcsIter* it) {
    EcsWorld* w = it->world;
    AssetSystem* assets = ecs_renderer_assets(w);
    Allocator* a = ecs_renderer_alloc(w);
    if (!assets || !a) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsAnimationRef* refs = (const EcsAnimationRef*)ecs_iter_column(it, 0);
    for (u32 row = 0; row < it->count; ++row) {
        const BlobAssetRef ref = ecs_renderer_ref_copy(&refs[row].animation);
        if (!ecs_renderer_ref_ready(assets, &ref)) continue;
        AnimationBlobAsset* clip = (AnimationBlobAsset*)asset_ref_blob(assets, &ref);
        if (!clip) continue;
        EcsAnimationLayer layers;
        animation_layers_init(&layers, a);
        // A single layer holding the whole clip, entered with an inertialized transition.
        animation_layer(&layers, clip, ANIMATION_TRANSITION_INERTIALIZE, 0.0f, 1.0f, 1, 0.0f);
        ecs_set(w, it->entities[row], ids->animation_layer, &layers);
    }
}

void ensure_animation_buffers_system(EcsIter* it) {
    EcsAnimationLayer* layers = (EcsAnimationLayer*)ecs_iter_column(it, 0);
    const EcsSkinnedModel* skinned = (const EcsSkinnedModel*)ecs_iter_column(it, 1);
    // Buffers are sized to the skinned model's joint count so that evaluation can write every
    // joint; an empty layer set gets none.
    for (u32 row = 0; row < it->count; ++row)
        if (animation_layer_count(&layers[row]) > 0) animation_layer_ensure_buffers(&layers[row], skinned[row].joint_count);
}

void animation_pose_system(EcsIter* it) {
    EcsSkinnedModel* skinned = (EcsSkinnedModel*)ecs_iter_column(it, 0);
    EcsAnimationLayer* layers = (EcsAnimationLayer*)ecs_iter_column(it, 1);
    const f32 dt = it->dt;
    for (u32 row = 0; row < it->count; ++row) {
        if (animation_layer_count(&layers[row]) == 0) continue;
        // Only the frame's time step is passed; the other update parameters are zero or null.
        const AnimationUpdateParams params = {dt, 0.0f, 0, nullptr};
        animation_update(&layers[row], &params);
        // The pose points into this row's component, so evaluate writes the sampled joints into
        // joint_poses itself.
        AnimationPose pose = skinned_pose(&skinned[row]);
        animation_evaluate(&layers[row], &pose);
    }
}

// A box is empty when min equals max on all three axes, e.g. the all-zero box the skinning system
// starts from when the conversion writes no bounds.
static b32 bounds_empty(const aabb* b) { return b->min.x == b->max.x && b->min.y == b->max.y && b->min.z == b->max.z; }

// The instance's local bounds from the pose (when there is one) and its bone palette.
static void upload_palette(RendererState* r, u64 instance, const EcsSkinnedModel* s) {
    if (!bounds_empty(&s->bounds)) renderer_model_instance_set_bounds(r, instance, &s->bounds);
    set_bones(r, instance, s->skin_matrices, s->skin_matrix_count ? s->skin_matrix_count : s->joint_count);
}

void animation_skinning_system(EcsIter* it) {
    EcsWorld* w = it->world;
    RendererState* r = ecs_renderer_state(w);
    AssetSystem* assets = ecs_renderer_assets(w);
    if (!assets) return;
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    EcsSkinnedModel* skinned = (EcsSkinnedModel*)ecs_iter_column(it, 0);
    const EcsAnimationLayer* layers = (const EcsAnimationLayer*)ecs_iter_column(it, 1);
    // The procedural tag is tested once per table, so every row of such a table is converted even
    // without animation layers.
    const b32 procedural = ecs_table_has_id(it->table, ids->procedural_pose);
    const EcsModelRef* refs = (const EcsModelRef*)ecs_iter_column(it, 3);
    const u8* instances = (const u8*)ecs_iter_column(it, 4);
    for (u32 row = 0; row < it->count; ++row) {
        // The layer column can be null when the table lacks it, so a procedural row needs no layer
        // set.
        if (!procedural && !(layers && animation_layer_count(&layers[row]) > 0)) continue;
        const BlobAssetRef ref = ecs_renderer_ref_copy(&refs[row].model);
        // A handle whose high 32 bits are zero is not looked up, and the row is skipped.
        const ModelBlobAsset* blob = ecs_renderer_handle_valid(ref.handle) ? (const ModelBlobAsset*)asset_ref_blob(assets, &ref) : nullptr;
        if (!blob || !skinned[row].joint_poses) continue;
        AnimationPose pose = skinned_pose(&skinned[row]);
        // The conversion fills min x, y, z then max x, y, z; if it writes nothing the box stays
        // zero and upload_palette leaves the instance bounds alone.
        f32 bounds[6] = {};
        pose.bounds = bounds;
        animation_poses_to_matrices(&pose, blob);
        skinned[row].bounds = aabb{v3{bounds[0], bounds[1], bounds[2]}, v3{bounds[3], bounds[4], bounds[5]}};
        u64 h = 0;
        // The instance column is packed to 4 bytes, so the u64 handle is copied out; without the
        // column h stays 0 and nothing is uploaded.
        if (instances) memcpy(&h, instances + (u64)row * sizeof(u64), sizeof h);
        if (r && ecs_renderer_handle_valid(h) && skinned[row].joint_count) upload_palette(r, h, &skinned[row]);
        // The children component is marked changed, so change-filtered queries on it see this
        // entity again after its bones moved.
        if (ecs_has(w, it->entities[row], ids->children)) ecs_mark_changed(w, it->entities[row], ids->children);
    }
}

void sync_model_bones_system(EcsIter* it) {
    // Only tables whose columns changed are walked.
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    const u8* instances = (const u8*)ecs_iter_column(it, 0);
    const EcsSkinnedModel* skinned = (const EcsSkinnedModel*)ecs_iter_column(it, 1);
    for (u32 row = 0; row < it->count; ++row) {
        u64 h;
        memcpy(&h, instances + (u64)row * sizeof(u64), sizeof h);
        // An instance whose bones the renderer reports as current is not uploaded again.
        if (!ecs_renderer_handle_valid(h) || !skinned[row].joint_count || renderer_model_instance_bones_current(r, h)) continue;
        upload_palette(r, h, &skinned[row]);
    }
}

void sync_model_bone_attachments_system(EcsIter* it) {
    if (!ecs_iter_changed(it)) return;
    RendererState* r = ecs_renderer_state(it->world);
    if (!r) return;
    const u8* instances = (const u8*)ecs_iter_column(it, 0);
    const EcsSkinnedModel* skinned = (const EcsSkinnedModel*)ecs_iter_column(it, 1);
    for (u32 row = 0; row < it->count; ++row) {
        u64 h;
        memcpy(&h, instances + (u64)row * sizeof(u64), sizeof h);
        if (!ecs_renderer_handle_valid(h) || !skinned[row].joint_count || !skinned[row].joint_matrices) continue;
        // Attached instances follow the joints' model-space matrices, one per joint.
        renderer_model_instance_attach_to_bones(r, h, skinned[row].joint_matrices, skinned[row].joint_count);
    }
}

void resolve_bone_attachment_system(EcsIter* it) {
    EcsWorld* w = it->world;
    AssetSystem* assets = ecs_renderer_assets(w);
    const EcsRendererIds* ids = ecs_renderer_ids(w);
    const EcsBoneAttachmentSpec* specs = (const EcsBoneAttachmentSpec*)ecs_iter_column(it, 0);
    const EcsParent* parents = (const EcsParent*)ecs_iter_column(it, 1);
    for (u32 row = 0; row < it->count; ++row) {
        const EcsEntity e = it->entities[row];
        const u32 len = specs[row].bone_name.len;
        // An empty bone name cannot be resolved, so the spec is dropped at once.
        if (len == 0) {
            ecs_remove(w, e, ids->bone_attachment_spec);
            continue;
        }
        const EcsModelRef* ref = (const EcsModelRef*)ecs_get(w, parents[row].parent, ids->model_ref);
        // Without a parent model or a ready asset the spec stays, and the row is tried again on a
        // later run.
        if (!ref || !assets) continue;
        const BlobAssetRef model = ecs_renderer_ref_copy(&ref->model);
        if (!ecs_renderer_ref_ready(assets, &model)) continue;
        const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_ref_blob(assets, &model);
        if (!blob) continue;
        // The name as stored: at most 255 characters up to its first NUL.
        char name[257];
        const u32 n = len < 256 ? len : 256;
        memcpy(name, specs[row].bone_name.value, n);
        name[n] = 0;
        u32 joint_count = 0;
        const StringBlob* names = BLOB_ARRAY_GET(StringBlob, &blob->joint_names, &joint_count);
        u32 found = ~0u;
        // A linear search that stops at the first match and compares lengths before bytes; e.g.
        // with names "root", "spine" and spec "spine", found is 1.
        for (u32 j = 0; j < joint_count && found == ~0u; ++j) {
            const String s = blob_string_get(&names[j]);
            if (s.len == strlen(name) && memcmp(s.value, name, s.len) == 0) found = j;
        }
        if (found != ~0u) {
            const EcsBoneAttachment attachment = {found};
            ecs_set(w, e, ids->bone_attachment, &attachment);
            LOG_INFO("renderer", "[bone-attach] resolved entity bone '%' -> bone_index %", fa_cstr(name), fa_u32(found));
        } else {
            LOG_WARN("renderer", "EcsBoneAttachmentSpec: bone '%' not found in parent skeleton (% joints); dropping", fa_cstr(name),
                     fa_u32(joint_count));
        }
        // The spec is removed whether or not the bone was found, so a missing bone is not searched
        // for again.
        ecs_remove(w, e, ids->bone_attachment_spec);
    }
}
