/*
 * Turns resident cooked model assets into renderer models: a model holds meshes, a mesh holds
 * submeshes, and each submesh gets pool geometry and a material. upload_model_asset first
 * validates the whole blob with model_blob_check, whose checks share one sticky ModelCheck so the
 * first fault is logged and the rest stop; mesh_upload then uploads each mesh's submeshes, widens
 * the model bounds and builds blendshape sets. Two tables map an asset handle to its model and a
 * model slot back to its asset, so a repeat upload returns the same model and release clears both.
 * Unloading an asset whose model still has instances only marks it for release and cuts it loose
 * from the tables; the last instance reference then frees it.
 */
#include "engine/rendering/models/renderer_model.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/model_blob.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/blendshapes.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_buckets.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static RendererModelState* model_state(RendererState* r) {
    KX_ASSERTF(r->models, "assert triggered: renderer models are not initialised (renderer_models_init)");
    return r->models;
}

// Model, submesh and asset handles keep the slot index in their low 32 bits.
static inline u32 renderer_model_handle_slot(u64 h) { return (u32)h; }

void renderer_models_init(RendererState* r, GeometryPool* geometry, BlendshapeSystem* blendshapes) {
    Allocator* a = &r->allocator;
    RendererModelState* m = (RendererModelState*)allocator_alloc(a, sizeof(RendererModelState), 16, 1);
    m->allocator = a;
    m->geometry = geometry;
    m->blendshapes = blendshapes;
    // Zero limits fall back to 256 models and 4096 submeshes; the tables start at no more than 64
    // and 256 entries.
    u32 max_models = r->limits.max_models ? r->limits.max_models : 256;
    u32 max_submeshes = r->limits.max_submeshes ? r->limits.max_submeshes : 4096;
    handle_array_init(&m->models, max_models < 64 ? max_models : 64, max_models, a);
    handle_array_init(&m->submeshes, max_submeshes < 256 ? max_submeshes : 256, max_submeshes, a);
    // The asset-to-model table is indexed by asset slot and grows on demand; the reverse table is
    // indexed by model slot and sized once to max_models.
    m->model_by_asset_capacity = 1024;
    m->model_by_asset = (RendererModelAssetEntry*)allocator_alloc(a, 1024 * sizeof(RendererModelAssetEntry), 16, 1);
    m->asset_by_model = (RendererModelAssetEntry*)allocator_alloc(a, (u64)max_models * sizeof(RendererModelAssetEntry), 16, 1);
    r->models = m;
}

// ---------------------------------------------------------------------------------------------
// The check of a cooked model

namespace {

// The byte range [begin, end) every check must stay inside, the asset name for the log, and a
// failure flag that stays set.
struct ModelCheck {
    const u8* begin;
    const u8* end;
    const char* asset;
    b32 failed;
};

}  // namespace

static b32 check_fail(ModelCheck* c, const char* what, u64 a, u64 b) {
    // Only the first fault is logged. Returning 0 lets callers return the call, or cast it, as
    // their own failure result.
    if (!c->failed)
        LOG_ERROR("rendering", "upload_model_asset: '%' is malformed: % (%, %); the model is not uploaded", fa_cstr(c->asset),
                  fa_cstr(what), fa_u64(a), fa_u64(b));
    c->failed = 1;
    return 0;
}

static b32 inside(const ModelCheck* c, const void* p, u64 size) {
    uintptr_t q = (uintptr_t)p, b = (uintptr_t)c->begin, e = (uintptr_t)c->end;
    // Compares size with the bytes left after p instead of adding size to p, so a huge size cannot
    // wrap the sum. Example: range 0x1000 to 0x1100 and p 0x10F0: size 0x10 fits, 0x11 fails.
    return q >= b && q <= e && size <= (u64)(e - q);
}

// base + offset on integers: an offset from a file may point anywhere.
static const u8* renderer_model_at(const void* base, i64 offset) { return (const u8*)((uintptr_t)base + (uintptr_t)offset); }

// The elements of an array after the checks blob_ptr_get makes, plus the extent; elem_name null
// accepts any element type of `elem_size` (0: any size).
static const u8* check_array(ModelCheck* c, const BlobArray* a, const char* what, const char* elem_name, u32 elem_size,
                             u32 align, u32* out_count) {
    *out_count = 0;
    // A prior failure or an empty array yields null with a count of 0; a new failure also yields
    // null, since check_fail returns 0.
    if (c->failed) return nullptr;
    if (!inside(c, a, sizeof *a)) return (const u8*)(uintptr_t)check_fail(c, what, 0, 0);
    if (a->size == 0) return nullptr;
    // The element type is matched by the hash fnv1a32_cstr gives of its name, then by its element
    // size.
    if (elem_name && a->typehash != fnv1a32_cstr(elem_name))
        return (const u8*)(uintptr_t)check_fail(c, what, a->typehash, fnv1a32_cstr(elem_name));
    if (a->type_size == 0 || (elem_size && a->type_size != elem_size))
        return (const u8*)(uintptr_t)check_fail(c, what, a->type_size, elem_size);
    // An array must hold a whole number of elements; a zero element size was rejected just above,
    // so the division is sound.
    if (a->size % a->type_size != 0) return (const u8*)(uintptr_t)check_fail(c, what, a->size, a->type_size);
    const u8* data = renderer_model_at(a, a->offset);
    if (!inside(c, data, a->size)) return (const u8*)(uintptr_t)check_fail(c, what, (u64)(i64)a->offset, a->size);
    // Alignment is measured from the start of the blob, which model_blob_check requires to be
    // aligned for the model record.
    if (((uintptr_t)data - (uintptr_t)c->begin) % align != 0)
        return (const u8*)(uintptr_t)check_fail(c, what, (u64)((uintptr_t)data - (uintptr_t)c->begin), align);
    *out_count = a->size / a->type_size;
    return data;
}

static b32 check_string(ModelCheck* c, const StringBlob* s, const char* what) {
    if (!inside(c, s, sizeof *s)) return check_fail(c, what, 0, 0);
    // An empty string is accepted without reading its offset; any other needs len bytes plus a
    // terminating zero inside the blob.
    if (s->len == 0) return 1;
    const u8* text = renderer_model_at(s, s->offset);
    if (!inside(c, text, (u64)s->len + 1) || text[s->len] != 0) return check_fail(c, what, (u64)(i64)s->offset, s->len);
    return 1;
}

static b32 check_submesh(ModelCheck* c, const SubMeshBlobAsset* sm, b32 check_materials) {
    u32 n;
    check_array(c, &sm->compressed_indices, "submesh index stream", "u8", 1, 1, &n);
    check_array(c, &sm->compressed_vertices, "submesh vertex stream", "u8", 1, 1, &n);
    if (c->failed || !check_string(c, &sm->material.path, "material path")) return 0;
    // Only a non-empty material path must name a material asset, and only when materials are
    // checked.
    if (check_materials && sm->material.path.len && sm->material.typehash != fnv1a32_cstr("MaterialBlobAsset"))
        return check_fail(c, "material reference of another type", sm->material.typehash, fnv1a32_cstr("MaterialBlobAsset"));
    return 1;
}

static b32 check_blendshapes(ModelCheck* c, const MeshBlobAsset* mesh) {
    u32 targets;
    const BlendshapeTarget* t = (const BlendshapeTarget*)check_array(c, &mesh->blendshape_targets, "blendshape targets",
                                                                     "BlendshapeTarget", sizeof(BlendshapeTarget), alignof(BlendshapeTarget), &targets);
    // Stops at the first failure; inner arrays are reached only through pointers returned by outer
    // arrays that passed.
    for (u32 i = 0; i < targets && !c->failed; ++i) {
        u32 n, k;
        const BlendshapeTargetSubmesh* ts = (const BlendshapeTargetSubmesh*)check_array(
            c, &t[i].submeshes, "blendshape target submeshes", "BlendshapeTargetSubmesh", sizeof(BlendshapeTargetSubmesh), alignof(BlendshapeTargetSubmesh), &n);
        for (u32 j = 0; j < n && !c->failed; ++j) {
            check_array(c, &ts[j].compressed_indices, "blendshape index stream", "u8", 1, 1, &k);
            check_array(c, &ts[j].compressed_deltas, "blendshape delta stream", "u8", 1, 1, &k);
        }
    }
    return !c->failed;
}

static b32 check_mesh(ModelCheck* c, const MeshBlobAsset* mesh, u32 index, u32 joints, b32 check_materials) {
    u32 count;
    const SubMeshBlobAsset* sm = (const SubMeshBlobAsset*)check_array(c, &mesh->submeshes, "submesh array", "SubMeshBlobAsset",
                                                                      sizeof(SubMeshBlobAsset), alignof(SubMeshBlobAsset), &count);
    for (u32 i = 0; i < count && !c->failed; ++i) check_submesh(c, &sm[i], check_materials);
    if (c->failed || !check_blendshapes(c, mesh)) return 0;
    // The first submesh decides whether the mesh is skinned and every other must agree, so
    // mesh_upload can read the flag from the first alone.
    b32 skinned = count && (sm[0].flags & SUBMESH_FLAG_SKINNED);
    for (u32 i = 1; i < count; ++i)
        if (((sm[i].flags & SUBMESH_FLAG_SKINNED) != 0) != skinned) return check_fail(c, "a mesh mixes skinned and static submeshes", index, i);
    if (skinned && joints == 0) return check_fail(c, "a skinned mesh without a skeleton", index, 0);
    // attach_joint_plus_one is 0 for no attachment; otherwise it names a joint that must exist,
    // and a skinned mesh may not also be attached.
    if (mesh->attach_joint_plus_one) {
        u32 joint = mesh->attach_joint_plus_one - 1;
        if (joint >= joints) return check_fail(c, "an attach joint out of range (mesh, joint)", index, joint);
        if (skinned) return check_fail(c, "a mesh both skinned and joint-attached", index, joint);
    }
    return 1;
}

b32 model_blob_check(const ModelBlobAsset* model, u64 blob_size, b32 check_materials, const char* asset_name) {
    ModelCheck c = {(const u8*)model, (const u8*)model + blob_size, asset_name ? asset_name : "<unknown model asset>", 0};
    // The blob must hold the whole model record and be aligned for it before any field is read.
    if (!model || blob_size < sizeof(ModelBlobAsset) || (uintptr_t)model % alignof(ModelBlobAsset)) return check_fail(&c, "shorter than its record", blob_size, sizeof(ModelBlobAsset));
    u32 meshes, joints, binds;
    const MeshBlobAsset* mesh = (const MeshBlobAsset*)check_array(&c, &model->meshes, "mesh array", "MeshBlobAsset",
                                                                  sizeof(MeshBlobAsset), alignof(MeshBlobAsset), &meshes);
    // Joints must be exactly MODEL_JOINT_BLOB_SIZE bytes each; skin binds accept any element type
    // and size.
    check_array(&c, &model->joints, "joint array", "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, 1, &joints);
    check_array(&c, &model->skin_binds, "skin bind array", nullptr, 0, 1, &binds);
    for (u32 i = 0; i < meshes && !c.failed; ++i) check_mesh(&c, &mesh[i], i, joints, check_materials);
    return !c.failed;
}

// ---------------------------------------------------------------------------------------------
// Upload

static void model_bounds_widen(aabb* b, const GeometryPoolEntry* g) {
    b->min = v3{KX_MIN(b->min.x, g->bounds_min.x), KX_MIN(b->min.y, g->bounds_min.y), KX_MIN(b->min.z, g->bounds_min.z)};
    b->max = v3{KX_MAX(b->max.x, g->bounds_max.x), KX_MAX(b->max.y, g->bounds_max.y), KX_MAX(b->max.z, g->bounds_max.z)};
}

// The submesh's own material: the one made before from the same material asset, else one made
// now from the resident asset (remembered with its version so that it follows reloads). A
// reference to a material asset that is not resident gives the default static material, and a
// later upload tries again.
static RendererMaterialHandle submesh_material(RendererState* r, AssetSystem* assets, const SubMeshBlobAsset* blob) {
    const BlobAssetRef* ref = &blob->material;
    if (assets && ref->path.len && ref->handle) {
        RendererMaterialHandle cached = renderer_material_for_asset(r, ref->handle);
        if (cached) return cached;
        MaterialBlobAsset* material =
            asset_is_ready(assets, ref->handle) ? (MaterialBlobAsset*)asset_get_blob(assets, ref->handle) : nullptr;
        if (material) {
            RendererMaterialHandle h = renderer_create_material_from_asset(r, assets, material);
            if (h) {
                renderer_material_queue_update(r, h, ref->handle, asset_get_version(assets, ref->handle));
                renderer_material_asset_set(r, ref->handle, h);
                return h;
            }
        }
    }
    return r->materials->standard_static;
}

RendererSubmeshHandle renderer_upload_submesh_asset(RendererState* r, const SubMeshBlobAsset* blob, AssetSystem* assets,
                                                    b32 deferred) {
    RendererModelState* m = model_state(r);
    RendererSubmesh s = {};
    // Geometry goes into the pool first, so a full submesh table can give it back before the
    // assertion.
    s.geometry = geometry_pool_add_blob(m->geometry, blob, deferred);
    s.material = submesh_material(r, assets, blob);
    if (!handle_array_can_add(&m->submeshes)) {
        geometry_pool_free(m->geometry, &s.geometry);
        KX_ASSERTF(0, "assert triggered: renderer: submesh count exceeds max_submeshes (%)", fa_u32(m->submeshes.max_capacity));
    }
    return handle_array_add(&m->submeshes, &s);
}

static void mesh_release(RendererState* r, RendererMesh* mesh) {
    RendererModelState* m = model_state(r);
    // The materials the submeshes reference are not released here.
    for (u32 i = 0; i < mesh->submeshes.count; ++i) renderer_release_submesh(r, *DYN_ARRAY_AT(u64, &mesh->submeshes, i));
    if (mesh->blendshapes) blendshape_set_release(m->blendshapes, mesh->blendshapes);
    if (mesh->submeshes.data) allocator_free(m->allocator, mesh->submeshes.data);
}

static RendererMesh mesh_upload(RendererState* r, AssetSystem* assets, const MeshBlobAsset* blob, b32 deferred, aabb* bounds) {
    RendererModelState* m = model_state(r);
    RendererMesh mesh = {};
    u32 count;
    // model_blob_check has already validated this array, so it is read without further checks.
    const SubMeshBlobAsset* sm = BLOB_ARRAY_GET(SubMeshBlobAsset, &blob->submeshes, &count);
    dyn_array_init(&mesh.submeshes, m->allocator, count, sizeof(u64), 0);
    for (u32 i = 0; i < count; ++i) {
        RendererSubmeshHandle h = renderer_upload_submesh_asset(r, &sm[i], assets, deferred);
        DYN_ARRAY_PUSH(u64, &mesh.submeshes, h);
        model_bounds_widen(bounds, &renderer_submesh_data(r, h)->geometry);
    }
    // Valid because model_blob_check rejects meshes whose submeshes disagree on skinning.
    mesh.skinned = count && (sm[0].flags & SUBMESH_FLAG_SKINNED);
    // A mesh not attached to a joint gets -1 and an identity local matrix.
    mesh.attach_joint = blob->attach_joint_plus_one ? (i32)(blob->attach_joint_plus_one - 1) : -1;
    mesh.attach_local = blob->attach_joint_plus_one ? blob->attach_local : mat4_identity();

    u32 targets;
    BLOB_ARRAY_GET(BlendshapeTarget, &blob->blendshape_targets, &targets);
    if (targets && count) {
        Arena* scratch = tctx_scratch(nullptr);
        TempScope scope;
        temp_begin(&scope, scratch);
        // blendshape_set_create fills one offset per submesh; the scratch array lives only until
        // temp_end. When no set is made, the submeshes keep zero targets.
        u32* offsets = (u32*)arena_alloc(scratch, (u64)count * sizeof(u32), 16, 1);
        mesh.blendshapes = blendshape_set_create(m->blendshapes, blob, offsets);
        if (mesh.blendshapes) {
            mesh.blendshape_target_count = targets;
            for (u32 i = 0; i < count; ++i) {
                RendererSubmesh* s = renderer_submesh_data(r, *DYN_ARRAY_AT(u64, &mesh.submeshes, i));
                s->blendshape_target_count = targets;
                s->blendshape_offset = offsets[i];
            }
        }
        temp_end(&scope);
    }
    return mesh;
}

static RendererModelAssetEntry* model_by_asset_entry(RendererModelState* m, u64 asset, b32 grow) {
    u32 slot = renderer_model_handle_slot(asset);
    // Lookups of an out-of-range slot get null; growing doubles until the slot fits and zeroes the
    // new part. Example: 1024 entries and slot 3000 grow to 4096.
    if (slot >= m->model_by_asset_capacity) {
        if (!grow) return nullptr;
        u32 capacity = m->model_by_asset_capacity;
        while (capacity <= slot) capacity *= 2;
        m->model_by_asset = (RendererModelAssetEntry*)allocator_realloc(m->allocator, m->model_by_asset,
                                                                         (u64)capacity * sizeof(RendererModelAssetEntry), 1);
        memset(m->model_by_asset + m->model_by_asset_capacity, 0,
               (u64)(capacity - m->model_by_asset_capacity) * sizeof(RendererModelAssetEntry));
        m->model_by_asset_capacity = capacity;
    }
    // The entry may belong to another asset with the same slot; callers compare its asset field
    // with the full handle.
    return &m->model_by_asset[slot];
}

RendererModelHandle upload_model_asset(RendererState* r, AssetSystem* assets, u64 model_asset, b32 deferred) {
    RendererModelState* m = model_state(r);
    RendererModelAssetEntry* cached = model_by_asset_entry(m, model_asset, 0);
    // A cached model is reused only when the entry names this exact asset and the model still
    // lives.
    if (cached && cached->asset == model_asset && handle_array_get(&m->models, cached->model)) return cached->model;

    const ModelBlobAsset* blob = (const ModelBlobAsset*)asset_get_blob(assets, model_asset);
    const char* path = asset_get_path(assets, model_asset);
    if (!path) path = "<unknown model asset>";
    KX_ASSERTF(blob, "assert triggered: renderer: upload_model_asset '%' is not loaded \xE2\x80\x94 a model asset must be resident before it is uploaded",
               fa_cstr(path));
    // Material references are type-checked only when an asset system is given; a malformed blob
    // returns handle 0 and uploads nothing.
    if (!model_blob_check(blob, blob->header.asset_size, assets != nullptr, path)) return 0;

    u32 mesh_count, joints, binds;
    const MeshBlobAsset* meshes = BLOB_ARRAY_GET(MeshBlobAsset, &blob->meshes, &mesh_count);
    blob_ptr_get(&blob->joints, "JointBlobAsset", MODEL_JOINT_BLOB_SIZE, &joints);
    // Sound after the check, which rejects a non-empty array with a zero element size.
    binds = blob->skin_binds.size ? blob->skin_binds.size / blob->skin_binds.type_size : 0;

    RendererModel model = {};
    dyn_array_init(&model.meshes, m->allocator, mesh_count, sizeof(RendererMesh), 0);
    // The bounds start inverted at plus and minus float max, so the first widening takes the first
    // submesh's box; a model without submeshes keeps the inverted box.
    model.bounds = aabb{{3.4028235e38f, 3.4028235e38f, 3.4028235e38f}, {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f}};
    for (u32 i = 0; i < mesh_count; ++i) {
        RendererMesh mesh = mesh_upload(r, assets, &meshes[i], deferred, &model.bounds);
        if (mesh.attach_joint >= 0) model.attached_mesh_count++;
        dyn_array_append(&model.meshes, &mesh, sizeof(RendererMesh));
    }
    model.has_skeleton = joints > 0;
    // One skin matrix per joint plus one per skin bind.
    model.skin_matrix_count = joints + binds;
    KX_ASSERTF(handle_array_can_add(&m->models), "assert triggered: renderer: model count exceeds max_models (%)",
               fa_u32(m->models.max_capacity));
    RendererModelHandle h = handle_array_add(&m->models, &model);
    *model_by_asset_entry(m, model_asset, 1) = RendererModelAssetEntry{model_asset, h};
    m->asset_by_model[renderer_model_handle_slot(h)] = RendererModelAssetEntry{model_asset, h};
    return h;
}

RendererModelHandle renderer_model_from_asset(RendererState* r, AssetSystem* assets, u64 model_asset) {
    // Uploads through this path are always deferred.
    return upload_model_asset(r, assets, model_asset, 1);
}

// ---------------------------------------------------------------------------------------------
// Release and lookups

void renderer_release_submesh(RendererState* r, RendererSubmeshHandle submesh) {
    RendererModelState* m = model_state(r);
    RendererSubmesh* s = handle_array_get(&m->submeshes, submesh);
    if (!s) return;
    geometry_pool_free(m->geometry, &s->geometry);
    handle_array_remove(&m->submeshes, submesh);
}

void renderer_release_model(RendererState* r, RendererModelHandle model) {
    RendererModelState* m = model_state(r);
    RendererModel* rec = handle_array_get(&m->models, model);
    if (!rec) return;
    for (u32 i = 0; i < rec->meshes.count; ++i) mesh_release(r, DYN_ARRAY_AT(RendererMesh, &rec->meshes, i));
    if (rec->meshes.data) allocator_free(m->allocator, rec->meshes.data);
    handle_array_remove(&m->models, model);
    RendererModelAssetEntry* back = &m->asset_by_model[renderer_model_handle_slot(model)];
    // The tables are cleared only where they still name this model; an unload may have emptied
    // them already, or a newer model may hold the asset's entry.
    if (back->model == model) {
        RendererModelAssetEntry* entry = model_by_asset_entry(m, back->asset, 0);
        if (entry && entry->model == model) *entry = RendererModelAssetEntry{};
        *back = RendererModelAssetEntry{};
    }
}

RendererModel* renderer_model_data(RendererState* r, RendererModelHandle model) {
    return r->models ? handle_array_get(&r->models->models, model) : nullptr;
}

RendererSubmesh* renderer_submesh_data(RendererState* r, RendererSubmeshHandle submesh) {
    return r->models ? handle_array_get(&r->models->submeshes, submesh) : nullptr;
}

RendererModelHandle renderer_model_for_asset(RendererState* r, u64 model_asset) {
    if (!r->models) return 0;
    RendererModelAssetEntry* entry = model_by_asset_entry(r->models, model_asset, 0);
    return entry && entry->asset == model_asset ? entry->model : 0;
}

// The model table is the renderer's asset table of the handle check; releasing a model clears its
// entry, so a non-empty entry holds a live model.
b32 renderer_model_matches_asset(RendererState* r, RendererModelHandle model, u64 model_asset) {
    return renderer_asset_handle_matches(r, &model, model_asset);
}

void renderer_model_instance_refs(RendererState* r, RendererModelHandle model, i32 delta) {
    RendererModel* m = renderer_model_data(r, model);
    if (!m) return;
    // The count moves by a signed delta; reaching zero on a model whose asset was unloaded frees
    // the model here.
    m->instance_refs = (u32)((i32)m->instance_refs + delta);
    if (m->instance_refs == 0 && m->release_pending) renderer_release_model(r, model);
}

// Drops the queued decode of a submesh whose blob is going away. Its ranges stay reserved for the
// instances that still draw them and are zeroed, so they draw nothing rather than stale words.
static void cancel_pending_decode(GeometryPool* p, const GeometryPoolEntry* e) {
    // Removing queue entries while the drain holds its claim would race with it.
    KX_ASSERTF(__atomic_load_n(&p->claim, __ATOMIC_ACQUIRE) == 0,
               "assert triggered: renderer: a model asset unloaded while the geometry drain runs%", fa_cstr(""));
    for (u32 i = 0; i < p->queue_count; ++i) {
        const GeometryPoolEntry* q = &p->queue[i].entry;
        // A queue entry belongs to the submesh when both its vertex and index ranges match in
        // offset and token.
        if (q->vertices.offset != e->vertices.offset || q->vertices.token != e->vertices.token ||
            q->indices.offset != e->indices.offset || q->indices.token != e->indices.token)
            continue;
        // Swap-removal: the queue's order is not kept, and only the first match is dropped.
        p->queue[i] = p->queue[--p->queue_count];
        // Offsets and counts are in elements, 4-byte vertex words and 2-byte indices; the zeroed
        // ranges are marked dirty so the GPU copies get the zeros too.
        memset((u32*)gpu_staged_buffer_mapped_ptr(&p->vertices) + e->vertices.offset, 0, (u64)e->vertices.count * 4);
        memset((u16*)gpu_staged_buffer_mapped_ptr(&p->indices) + e->indices.offset, 0, (u64)e->indices.count * 2);
        gpu_staged_buffer_mark_dirty(&p->vertices, e->vertices.offset, e->vertices.count);
        gpu_staged_buffer_mark_dirty(&p->indices, e->indices.offset, e->indices.count);
        return;
    }
}

void renderer_on_model_asset_unload(AssetSystem*, u64 asset, void* user) {
    RendererState* r = (RendererState*)user;
    RendererModelHandle model = renderer_model_for_asset(r, asset);
    RendererModel* m = renderer_model_data(r, model);
    if (!m) return;
    // Without instances the model is freed at once.
    if (m->instance_refs == 0) {
        renderer_release_model(r, model);
        return;
    }
    // With instances left, the model stays until its references reach zero; its queued decodes are
    // dropped because the blob goes away, and both tables are cleared so a new upload of the asset
    // makes a new model. The later release then finds the tables empty and leaves them alone.
    m->release_pending = 1;
    RendererModelState* s = model_state(r);
    for (u32 i = 0; i < m->meshes.count; ++i) {
        const RendererMesh* mesh = DYN_ARRAY_AT(RendererMesh, &m->meshes, i);
        for (u32 k = 0; k < mesh->submeshes.count; ++k)
            if (RendererSubmesh* sm = renderer_submesh_data(r, *DYN_ARRAY_AT(u64, &mesh->submeshes, k)))
                cancel_pending_decode(s->geometry, &sm->geometry);
    }
    *model_by_asset_entry(s, asset, 0) = RendererModelAssetEntry{};
    s->asset_by_model[renderer_model_handle_slot(model)] = RendererModelAssetEntry{};
}
