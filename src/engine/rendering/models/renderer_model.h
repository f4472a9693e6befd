// Renderer models: the drawable form of a cooked ModelBlobAsset. A model is a list of meshes, each a
// list of submeshes; a submesh is one range of vertices and indices in the geometry pool drawn with
// one material.
//
// upload_model_asset makes a model from a resident asset once: the model-by-asset cache answers
// later uploads of the same asset with the same handle until the model is released. Cooked content
// is outside input: a model whose arrays, meshes or references do not hold together is refused
// whole (an error naming the asset, handle 0) before anything is made of it.
//
// Rules for callers:
// - renderer_models_init once, before the first upload; the geometry pool and the blendshape
//   system it is given outlive the renderer's models.
// - One caller at a time, never while the frame drains the geometry pool; nothing locks.
// - Uploading an asset that is not resident, or past max_models / max_submeshes, is a fatal
//   assertion (a caller's error); callers upload only ready assets.
// - Record pointers (renderer_model_data, renderer_submesh_data) are valid until the next upload
//   or release: the pools keep their records dense.
#pragma once
#include "engine/rendering/models/geometry.h"
#include "lib/dyn_array.h"
#include "lib/handle.h"

struct AssetSystem;
struct BlendshapeSystem;
struct ModelBlobAsset;
struct RendererState;

typedef u64 RendererModelHandle;     // slot index low, generation high; 0 is none
typedef u64 RendererSubmeshHandle;   // slot index low, generation high; 0 is none
typedef u64 RendererMaterialHandle;  // slot index low, generation high; generation 0 is none

struct RendererSubmesh {
    GeometryPoolEntry geometry;
    u32 blendshape_target_count;  // of the submesh's mesh; 0 without blendshapes
    u32 blendshape_offset;        // start of the submesh's data in the blendshape buffers
    RendererMaterialHandle material;
};

struct RendererMesh {
    DynArray submeshes;  // RendererSubmeshHandle, in cooked order
    b32 skinned;
    u64 blendshapes;     // the mesh's blendshape set; 0 without blendshapes
    u32 blendshape_target_count;
    i32 attach_joint;    // -1: not attached
    mat4 attach_local;   // identity when not attached
};

struct RendererModel {
    DynArray meshes;  // RendererMesh, in cooked order
    aabb bounds;      // union of the submesh bounds; inverted (+max, -max) without submeshes
    u32 attached_mesh_count;
    b32 has_skeleton;
    u32 skin_matrix_count;  // joints plus skin binds
    u32 instance_refs;      // levels of model instances drawing the model
    b32 release_pending;    // its asset was unloaded: released when the last level leaves
};

struct RendererModelAssetEntry {
    u64 asset;  // AssetHandle
    RendererModelHandle model;
};

struct RendererModelState {
    HandleArray<RendererSubmesh> submeshes;
    HandleArray<RendererModel> models;
    RendererModelAssetEntry* model_by_asset;  // indexed by the asset's slot index
    u32 model_by_asset_capacity;
    RendererModelAssetEntry* asset_by_model;  // indexed by the model's slot index, max_models entries
    GeometryPool* geometry;
    BlendshapeSystem* blendshapes;
    Allocator* allocator;
};

void renderer_models_init(RendererState* r, GeometryPool* geometry, BlendshapeSystem* blendshapes);

// Checks a cooked model as the upload reads it: every array the upload follows lies inside the
// blob with the expected element type and size, meshes do not mix skinned and static submeshes, a
// skinned mesh has a skeleton and no joint attachment, attach joints exist, and (when
// `check_materials`) material references name materials. Logs the first fault with the asset's
// name and returns 0.
b32 model_blob_check(const ModelBlobAsset* model, u64 blob_size, b32 check_materials, const char* asset_name);

RendererModelHandle upload_model_asset(RendererState* r, AssetSystem* assets, u64 model_asset, b32 deferred);
RendererModelHandle renderer_model_from_asset(RendererState* r, AssetSystem* assets, u64 model_asset);
RendererSubmeshHandle renderer_upload_submesh_asset(RendererState* r, const SubMeshBlobAsset* blob, AssetSystem* assets,
                                                    b32 deferred);
void renderer_release_model(RendererState* r, RendererModelHandle model);
void renderer_release_submesh(RendererState* r, RendererSubmeshHandle submesh);

RendererModel* renderer_model_data(RendererState* r, RendererModelHandle model);
RendererSubmesh* renderer_submesh_data(RendererState* r, RendererSubmeshHandle submesh);
// The model upload_model_asset made from the asset, 0 when none lives.
RendererModelHandle renderer_model_for_asset(RendererState* r, u64 model_asset);
// 1 when the cache entry of the asset's slot belongs to this asset, holds a live model and that
// model is `model`.
b32 renderer_model_matches_asset(RendererState* r, RendererModelHandle model, u64 model_asset);
// Counts a level of a model instance drawing the model (+1) or leaving it (-1); a model whose asset
// was unloaded meanwhile is released when the count reaches 0.
void renderer_model_instance_refs(RendererState* r, RendererModelHandle model, i32 delta);
// The asset unload hook of models: releases the model made from the asset, or, while model
// instances still draw it, forgets the asset at once and releases the model after the last one.
void renderer_on_model_asset_unload(AssetSystem* assets, u64 asset, void* user);
