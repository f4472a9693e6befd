// Model instances and their levels of detail: a whole renderer model placed in the world as one
// submesh instance per submesh of each level, one transform record shared by the submesh instances
// of meshes that are not joint-attached, optionally a bone palette (owned or borrowed) and the
// blendshape instances of its meshes.
//
// LOD 0 is the instance's own model for the instance's whole life; further levels are other
// models added with add_lod or installed as a list with set_lods. Only the level named by
// current_lod is shown; the frame preparation chooses it from the instance's screen coverage.
//
// Rules for callers:
// - One caller at a time (a system holding write access to the renderer); nothing locks.
// - Stale handles are ignored by every setter and by destruction; queries answer 0.
// - An instance whose palette others borrow outlives its borrowers.
// - Record pointers from renderer_model_instance_data are valid until the next creation or
//   destruction of a model instance.
#pragma once
#include "engine/rendering/models/renderer_instances.h"
#include "lib/dyn_array.h"

struct AssetSystem;
struct TlsfAllocator;

typedef u64 RendererModelInstanceHandle;  // slot index low, generation high
typedef u64 RendererModelHandle;

struct ModelInstanceDesc {
    RendererModelHandle model;
    WorldTransform transform;  // all-zero scale: the identity
    b32 casts_shadow;
    b32 static_shadow;
    i16 sort_priority;
    u32 extra_bones;                          // palette entries after the model's own matrices
    RendererModelInstanceHandle bone_source;  // an instance whose palette this one borrows; 0: none
    u8 layer_mask;                            // 0 stands for 1
};

struct RendererMeshInstance {
    DynArray submesh_instances;  // RendererSubmeshInstanceHandle, one per submesh of the mesh
    u64 blendshape_instance;     // 0 without blendshapes
    u32 blendshape_weights;
    u32 blendshape_target_count;
};

struct RendererModelLod {
    RendererModelHandle model;
    f32 switch_coverage;  // the level is chosen below this coverage; 3.4028235e38 for LOD 0
    DynArray meshes;      // RendererMeshInstance, in the level model's mesh order
    u8 cascade_mask;      // shadow views (low four bits); bit 7: drawn only as a shadow caster
};

struct RendererModelInstance {
    RendererModelHandle model;
    WorldTransform transform;
    aabb world_bounds;
    aabb local_bounds;
    DynArray lods;  // RendererModelLod
    u32 current_lod;
    b32 visible;
    b32 casts_shadow;
    b32 static_shadow;
    i16 sort_priority;
    i32 bone_base;  // -1 without a palette
    u32 bone_count;
    u32 extra_bones;
    b32 palette_borrowed;
    u64 palette_allocation;  // node high, offset low; 0 when not owned
    u64 transform_allocation;
    u32 transform_offset;
    f32 coverage;
    b32 bounds_dirty;
    u64 bones_frame;  // frame counter + 1 at the last set_bones
    b32 transform_changed;
    b32 cascade_masks_changed;
    u8 layer_mask;
    u8 shadow_lods[4];
    b32 bones_clamp_logged;
};

struct RendererModelInstanceState {
    HandleArray<RendererModelInstance> instances;
    // The level, mesh and submesh lists of model instances: a heap of their own, since instances
    // come and go all the time and their lists are given back on destruction.
    TlsfAllocator* heap;
    Allocator lists;
};

void renderer_model_instances_init(RendererState* r);
void renderer_model_instances_shutdown(RendererState* r);

RendererModelInstanceHandle model_instantiate(RendererState* r, const ModelInstanceDesc* desc);
void renderer_destroy_model_instance(RendererState* r, RendererModelInstanceHandle h);
RendererModelInstance* renderer_model_instance_data(RendererState* r, RendererModelInstanceHandle h);

// Writes matrices (3x4, 48 bytes each) into the instance's own palette from its first entry; at
// most bone_count + extra_bones are written (more are cut off with one error line).
void set_bones(RendererState* r, RendererModelInstanceHandle h, const f32* matrices, u32 count);
b32 renderer_model_instance_bones_current(RendererState* r, RendererModelInstanceHandle h);
// Sets the blendshape weights of the instance: `count` must be the model's blendshape target count
// (the targets of its meshes, in mesh order), else the call is refused with a log line. Every level
// whose meshes have as many targets takes the weights, from the next frame on; a level with another
// count keeps its own. Returns whether the weights were set; 0 for a stale handle.
b32 renderer_model_instance_set_blendshape_weights(RendererState* r, RendererModelInstanceHandle h, const f32* weights, u32 count);
// Places the joint-attached meshes from model-space joint matrices (column-major 4x4).
void renderer_model_instance_attach_to_bones(RendererState* r, RendererModelInstanceHandle h, const mat4* joints,
                                             u32 joint_count);

void renderer_model_instance_set_transform(RendererState* r, RendererModelInstanceHandle h, const WorldTransform* t);
void renderer_model_instance_set_visible(RendererState* r, RendererModelInstanceHandle h, b32 visible);
void renderer_set_model_instance_layer(RendererState* r, RendererModelInstanceHandle h, u8 layer_mask);
void renderer_model_instance_set_material(RendererState* r, RendererModelInstanceHandle h, RendererMaterialHandle material);
void renderer_model_instance_set_submesh_material(RendererState* r, RendererModelInstanceHandle h, u32 mesh, u32 submesh,
                                                  RendererMaterialHandle material);
void renderer_model_instance_set_static_shadow(RendererState* r, RendererModelInstanceHandle h, b32 is_static);
void renderer_model_instance_set_sort_priority(RendererState* r, RendererModelInstanceHandle h, i16 priority);
void renderer_model_instance_set_projection_override(RendererState* r, RendererModelInstanceHandle h, b32 on);
void renderer_model_instance_set_bounds(RendererState* r, RendererModelInstanceHandle h, const aabb* bounds);
// Flat submesh index k over the level's meshes; null returns the submesh instance to the shared
// record.
void renderer_model_instance_set_submesh_transform(RendererState* r, RendererModelInstanceHandle h, u32 k,
                                                   const WorldTransform* t);

// The mesh instances of one level of `model` (an array in `out`, RendererMeshInstance).
void renderer_build_lod_instances(RendererState* r, RendererModelHandle model, i32 bone_base, const WorldTransform* transform,
                                  const u64* shared_transform, u32 level, b32 shown, b32 casts_shadow, b32 static_shadow,
                                  u8 layer_mask, i16 sort_priority, DynArray* out);

// Appends a level made from a model asset; nothing for a stale instance or a model the upload
// refused.
void add_lod(RendererState* r, AssetSystem* assets, RendererModelInstanceHandle h, u64 model_asset, f32 switch_coverage);
void set_lods(RendererState* r, AssetSystem* assets, RendererModelInstanceHandle h, const ModelLodDesc* lods, u32 count);
b32 renderer_model_instance_lods_match(RendererState* r, RendererModelInstanceHandle h, const ModelLodDesc* lods, u32 count);
