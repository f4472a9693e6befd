// Models and prefabs dragged from the ASSETS browser into the scene: the pointer ray, the place
// under the pointer (terrain, an entity's surface, the ground plane, or in front of the camera),
// and the spawn (a model at once, a prefab once it is loaded, as one undo step).
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_editor/ecs_editor_stage.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/terrain/terrain.h"
#include "engine/scene/prefab_instance.h"
#include "lib/allocator_arena_native.h"
#include "lib/format.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "lib/undo.h"

// These are ray distances from the camera: the farthest terrain probe when no entity is hit, the
// farthest ground plane hit, and the fallback distance in front of the camera.
static const f32 DROP_TERRAIN_REACH = 10000.0f;
static const f32 DROP_GROUND_REACH = 200.0f;
static const f32 DROP_AHEAD = 8.0f;
// DROP_SCENE_SLOT is the slot given to both the prefab instantiation and the undo snapshot.
enum { DROP_STATE_READY = 4, DROP_STATE_FAILED = 5, DROP_SCENE_SLOT = 255 };

void ecs_editor_pointer_ray(f32 out[3], const Camera* camera, f32 px, f32 py, f32 width, f32 height) {
    out[0] = out[1] = out[2] = 0.0f;
    if (!camera) return;
    // Pixels map to -1..1 with y flipped, so the top edge is +1. For example, px = width/2 and py
    // = 0 give (0,1). A zero size maps to the centre.
    f32 x = width > 0.0f ? px * 2.0f / width - 1.0f : 0.0f;
    f32 y = height > 0.0f ? 1.0f - py * 2.0f / height : 0.0f;
    const f32* m = camera->inv_view_proj.m;
    f32 v[4];
    // The matrix is read column-major, m[col*4+row], and applied to the point (x, y, 1, 1).
    for (u32 r = 0; r < 4; ++r) v[r] = m[r] * x + m[4 + r] * y + m[8 + r] + m[12 + r];
    v3 d;
    if (v[3] != 0.0f) {
        d = v3{v[0] / v[3] - camera->pos.x, v[1] / v[3] - camera->pos.y, v[2] / v[3] - camera->pos.z};
        d = v3_normalize_or_zero(d);
    } else {
        // With w = 0 there is no point to divide, so the camera's -Z forward is used.
        d = quat_rotate(camera->rot, v3{0.0f, 0.0f, -1.0f});
    }
    out[0] = d.x;
    out[1] = d.y;
    out[2] = d.z;
}

// The drop list holds each dropped asset once; a second reference is given back.
static void drop_keep(EcsEditor* e, AssetHandle h) {
    // Each drop_load takes a new reference, so an asset already in the list has its extra
    // reference released here, keeping one per handle.
    for (u32 i = 0; i < e->drop_list.count; ++i)
        if (*DYN_ARRAY_AT(AssetHandle, &e->drop_list, i) == h) {
            asset_release(e->assets, h);
            return;
        }
    dyn_array_append(&e->drop_list, &h, (u32)sizeof h);
}

static AssetHandle drop_load(EcsEditor* e, const char* path, const char* type_name) {
    AssetLoadDesc d = {};
    d.path = path;
    d.type_name = type_name;
    AssetHandle h = asset_load(e->assets, d);
    // A handle whose high 32 bits are zero counts as a failed load; 0 is returned and nothing is
    // kept.
    if ((u32)(h >> 32) == 0) {
        LOG_ERROR("ecs_editor", "asset drop: % did not load", fa_cstr(path));
        return 0;
    }
    drop_keep(e, h);
    return h;
}

// Spawns the model at once at the point. The name is copied, NUL-terminated, into a, which in
// ecs_editor_drop_asset is scratch released after this call.
void ecs_editor_drop_model(EcsEditor* e, const char* path, String name, const char* label, const f32 point[3],
                           Allocator* a) {
    if (!e || !e->assets || !path) return;
    AssetHandle h = drop_load(e, path, "ModelBlobAsset");
    if (!h) return;
    char* copy = (char*)allocator_alloc(a, (u64)name.len + 1, 1, 0);
    memcpy(copy, name.value, name.len);
    copy[name.len] = 0;
    const TypeDesc* model_type = type_table_get("ModelBlobAsset");
    EditorModelSpawnDesc d = {};
    d.name = copy;
    d.model.type_size = model_type ? (u32)model_type->size : 0;
    d.model.typehash = fnv1a32_cstr("ModelBlobAsset");
    d.model.handle = h;
    d.position = v3{point[0], point[1], point[2]};
    editor_entity_spawn_model(&e->core, &d);
    LOG_INFO("ecs_editor", "asset drop: % on % at % % %", fa_str(name.value, name.len), fa_cstr(label), fa_f32(point[0]),
             fa_f32(point[1]), fa_f32(point[2]));
}

// Only the handle and the point are recorded here, replacing any earlier pending spawn;
// ecs_editor_drop_spawn_step spawns the prefab once it has loaded.
void ecs_editor_drop_prefab(EcsEditor* e, const char* path, String name, const char* label, const f32 point[3]) {
    if (!e || !e->assets || !path) return;
    AssetHandle h = drop_load(e, path, "PrefabBlobAsset");
    if (!h) return;
    e->pending_spawn = h;
    e->pending_spawn_point[0] = point[0];
    e->pending_spawn_point[1] = point[1];
    e->pending_spawn_point[2] = point[2];
    LOG_INFO("ecs_editor", "asset drop: % on % at % % %", fa_str(name.value, name.len), fa_cstr(label), fa_f32(point[0]),
             fa_f32(point[1]), fa_f32(point[2]));
}

// Takes pending_drop and resets it first, so a drop is handled once even on an early return. The
// point is chosen in order: terrain along the ray, then the picked entity's surface, then the
// ground plane y = 0, then a spot DROP_AHEAD in front.
void ecs_editor_drop_asset(EcsEditor* e, const Camera* camera, u32 width, u32 height) {
    i32 index = e->pending_drop;
    e->pending_drop = -1;
    if (index < 0 || !e->assets || (u32)index >= editor_assets_entry_count(&e->asset_index) || !camera) return;
    const EditorAssetEntry* entry = editor_assets_entry(&e->asset_index, (u32)index);
    v3 hit = {};
    b32 probe_hit = editor_picking_unproject(&e->picking, camera, width, height, &hit) && e->picking.result_entity != 0;
    const char* label = probe_hit ? "entity" : "ground plane";
    v3 point = hit;
    f32 dir[3];
    ecs_editor_pointer_ray(dir, camera, e->picking.result_pointer.x, e->picking.result_pointer.y, (f32)width, (f32)height);
    const v3 ray = {dir[0], dir[1], dir[2]};
    const v3 origin = camera->pos;
    b32 terrain_hit = 0;
    i32 tid = ecs_resource_find(e->world, "TerrainSystem");
    TerrainSystem* terrain = tid ? (TerrainSystem*)ecs_resource_get(e->world, tid) : nullptr;
    if (terrain) {
        // The terrain probe reaches only as far as the entity hit, so terrain in front of the
        // entity wins and terrain behind it does not. For example, with the entity 25 units away
        // and terrain at 40, the entity point is kept.
        f32 reach = probe_hit ? v3_length(v3{hit.x - origin.x, hit.y - origin.y, hit.z - origin.z}) : DROP_TERRAIN_REACH;
        f32 t = 0.0f;
        if (terrain_system_raycast(terrain, origin, ray, reach, &t) && t <= reach) {
            point = v3{origin.x + ray.x * t, origin.y + ray.y * t, origin.z + ray.z * t};
            label = "terrain";
            terrain_hit = 1;
        }
    }
    if (!terrain_hit && !probe_hit) {
        // The ray must point down, with ray.y below -0.001. For example, a camera at y = 10 with
        // ray.y = -0.5 gives t = 20 and a ground hit, while a level or upward ray falls back to 8
        // units ahead.
        f32 t = ray.y != 0.0f ? -origin.y / ray.y : 0.0f;
        if (ray.y < -0.001f && t > 0.0f && t < DROP_GROUND_REACH)
            point = v3{origin.x + ray.x * t, 0.0f, origin.z + ray.z * t};
        else
            point = v3{origin.x + ray.x * DROP_AHEAD, origin.y + ray.y * DROP_AHEAD, origin.z + ray.z * DROP_AHEAD};
    }
    const f32 p[3] = {point.x, point.y, point.z};
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    char* path = (char*)allocator_alloc(&sa, (u64)entry->path_len + 1, 1, 0);
    // The path is copied with path_len + 1 bytes, which takes in the entry's terminator.
    memcpy(path, entry->path, (u64)entry->path_len + 1);
    // The typehash picks the prefab path, and every other type is dropped as a model.
    if (entry->typehash == fnv1a32_cstr("PrefabBlobAsset"))
        ecs_editor_drop_prefab(e, path, entry->name, label, p);
    else
        ecs_editor_drop_model(e, path, entry->name, label, p, &sa);
    temp_end(&scope);
}

void ecs_editor_drop_spawn_step(EcsEditor* e) {
    // This is polled each frame. State 0 or failed ends the pending spawn with an error, and other
    // states short of ready wait for a later frame.
    if (!e->pending_spawn || !e->assets) return;
    u32 state = asset_get_state(e->assets, e->pending_spawn);
    if (state == 0 || state == DROP_STATE_FAILED) {
        LOG_ERROR("ecs_editor", "asset drop: the prefab failed to load");
        e->pending_spawn = 0;
        return;
    }
    if (state != DROP_STATE_READY) return;
    EditorCore* core = &e->core;
    EcsEntity root = 0;
    // If the scene check fails nothing is spawned, but the pending spawn is still cleared below.
    if (editor_require_scene(core, "editor_prefab_spawn")) {
        v3 point = {e->pending_spawn_point[0], e->pending_spawn_point[1], e->pending_spawn_point[2]};
        PrefabInstantiateDesc d = {};
        d.prefab = e->pending_spawn;
        d.count = 1;
        // The stage parent call gets the point's address, so it may adjust the point before the
        // instance is placed there.
        d.parent = editor_prefab_stage_parent(core, &point);
        d.positions = &point.x;
        d.tag = 1;
        d.slot = DROP_SCENE_SLOT;
        d.out_roots = &root;
        if (!prefab_instantiate(core->scene, &d)) root = 0;
        if (root) {
            TempScope scope;
            Arena* scratch = tctx_scratch(nullptr);
            temp_begin(&scope, scratch);
            Allocator sa;
            allocator_from_arena(&sa, scratch);
            UndoHistory* h = core->undo;
            // The group makes the snapshot push and the selection change one undo step.
            if (h) undo_begin_group(h);
            EditorSubtrees trees = {};
            // The whole subtree under the new root is collected, so the snapshot covers every
            // spawned child.
            editor_collect_subtrees(core, &root, 1, &sa, &trees);
            EditorSnapshot snap;
            editor_snapshot_entities(&snap, core, (const EcsEntity*)trees.all.items, trees.all.count, DROP_SCENE_SLOT, &sa);
            editor_snapshot_push(core, &snap, 1);
            editor_selection_set(core, &root, 1);
            if (h) undo_group_end(h);
            temp_end(&scope);
        }
    }
    // This logs entity 0 when the instantiation failed.
    LOG_INFO("ecs_editor", "prefab spawned: entity %", fa_u64(root));
    e->pending_spawn = 0;
}
