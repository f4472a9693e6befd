/*
 * Runs three small modules (input, cameras and assets) through the world's resources and systems.
 * Each init function creates or fills a world singleton. Each run function registers its systems
 * the first time it sees a world, remembers each system index together with that world's id in a
 * static cache, and queues the systems again on every call. Only the main lane (lane 0, or a
 * thread with no thread context) queues anything. Cameras copy their pose from `WorldTransform`
 * and then rebuild their matrices for the framebuffer size; assets run their load, commit and
 * catalog-index steps.
 */
#include "engine/ecs/input/ecs_input.h"

#include "app/kx_app.h"
#include "engine/animation/animation.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_material_hooks.h"
#include "lib/log.h"

// A thread with no thread context counts as the main lane, so single-threaded callers still queue
// their systems.
static b32 ecs_module_on_main_lane(void) {
    ThreadContext* t = tctx_get();
    return !t || t->lane == 0;
}

// Registers on the first use in a world (the index is kept with the world id) and queues.
static void ecs_module_queue(EcsWorld* w, u64* cached, EcsSystemFn body, const EcsTerm* terms, i32 count, i32 mode,
                             const char* name) {
    // The cache's high 32 bits hold the world id the low half's system index belongs to. A
    // different world registers the system again and overwrites the cache, so a static cache
    // follows only the last world it saw.
    if ((u32)(*cached >> 32) != w->id) {
        EcsSystem* s = ecs_system_register(w, body, terms, count, mode, 0, name);
        *cached = ((u64)w->id << 32) | s->index;
    }
    // Enqueueing happens on every call, so a system runs once for each time its run function is
    // called, while registration happens once per world.
    ecs_system_enqueue(w, (u32)*cached);
}

// ---------------------------------------------------------------------------------------------
// Input

void ecs_input_init(EcsWorld* w) {
    // The resource is sized and aligned for `InputSystem`; `input_state_default` then resets it.
    // Calling this again in the same world resets the input state.
    i32 id = ecs_resource_ensure(w, sizeof(InputSystem), alignof(InputSystem), "InputSystem");
    InputSystem* input = (InputSystem*)ecs_resource_get_or_alloc(w, id);
    KX_ASSERTF(input != nullptr, "assert triggered %", fa_cstr("input"));
    input_state_default(input);
}

// ---------------------------------------------------------------------------------------------
// Cameras

static const EcsTerm kSyncCameraTerms[] = {ECS_TERM(WorldTransform, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                           ECS_TERM(Camera, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
// The `AppMemory` singleton column is read as a `KxApp` in camera_update_system, which uses its
// width, height and dpr.
static const EcsTerm kUpdateCameraTerms[] = {ECS_TERM(Camera, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                             ECS_SINGLETON_TERM("AppMemory", ECS_ACCESS_READ)};

// The columns come back in term order: index 0 is `WorldTransform` and index 1 is `Camera`.
void sync_camera_from_transform_system(EcsIter* it) {
    void* columns[2];
    ecs_iter_columns(it, kSyncCameraTerms, 2, columns);
    const WorldTransform* world = (const WorldTransform*)columns[0];
    Camera* cameras = (Camera*)columns[1];
    // There is one change flag per term. Only `Camera` (index 1) is marked, and only when the
    // batch had at least one row; `WorldTransform` is only read.
    u32 flags[2] = {0, 0};
    for (u32 i = 0; i < it->count; ++i) {
        quat r = world[i].rotation;
        // The position is copied unchanged; only the rotation is remapped on the next line.
        cameras[i].pos = world[i].position;
        cameras[i].rot = quat{-r.z, r.w, r.x, -r.y};  // the world rotation turned half about y
        flags[1] = 1;
    }
    ecs_iter_mark_changed(it, kSyncCameraTerms, 2, flags);
}

void camera_update_system(EcsIter* it) {
    void* columns[2];
    ecs_iter_columns(it, kUpdateCameraTerms, 2, columns);
    Camera* cameras = (Camera*)columns[0];
    const KxApp* app = (const KxApp*)columns[1];
    // The size is in physical pixels: logical size times dpr, truncated toward zero. For example,
    // 1280 x 1.5 gives 1920.
    u32 width = (u32)((f32)app->width * app->dpr);
    u32 height = (u32)((f32)app->height * app->dpr);
    u32 flags[2] = {0, 0};
    for (u32 i = 0; i < it->count; ++i) {
        camera_update(&cameras[i], width, height);
        // Flag 0 is the `Camera` column; the app singleton is read-only and is never marked.
        flags[0] = 1;
    }
    ecs_iter_mark_changed(it, kUpdateCameraTerms, 2, flags);
}

void ecs_camera_run(EcsWorld* w, const u32* options) {
    // Other lanes return before anything is queued, so each frame queues the camera systems once.
    if (!ecs_module_on_main_lane()) return;
    // Each system has its own cache, because each one is registered separately.
    static u64 sync_cached, update_cached;
    // A null options pointer or a value of 0 queues the pose sync ahead of the matrix update, so
    // the matrices are built from this frame's pose. A value of 1 leaves the pose to the caller.
    if (!options || *options == 0)
        ecs_module_queue(w, &sync_cached, sync_camera_from_transform_system, kSyncCameraTerms, 2, ECS_MODE_SINGLE,
                         "sync_camera_from_transform_system");
    ecs_module_queue(w, &update_cached, camera_update_system, kUpdateCameraTerms, 2, ECS_MODE_SINGLE,
                     "camera_update_system");
}

// ---------------------------------------------------------------------------------------------
// Assets

static const EcsTerm kAssetTerms[] = {ECS_SINGLETON_TERM("AssetSystem", ECS_ACCESS_READ_WRITE)};

// The created system is published as the `AssetSystem` resource and also returned. Hooks are
// installed before the resource is set, so systems see an asset system that is already hooked.
AssetSystem* ecs_asset_init(EcsWorld* w, const AssetSystemInitDesc* desc) {
    AssetSystem* system = asset_system_create(desc);
    // The areas above the asset system that own cooked types hook into it here, where the engine
    // makes it: the clip and skeleton checks, the material hooks and the shader paths.
    if (!desc || !desc->skip_builtin) {
        animation_register_asset_checks(system);
        renderer_register_asset_hooks(system);
    }
    if (!desc || !desc->skip_path_hooks) renderer_register_shader_paths(system);
    // The resource is found or registered, so a second call points the existing resource at the
    // new system instead of adding another.
    i32 id = ecs_resource_find(w, "AssetSystem");
    if (!id) id = ecs_resource_register(w, "AssetSystem");
    ecs_resource_set(w, id, system);
    return system;
}

// This runs in wide mode, once per lane. Each call passes its own task index, so the lanes split
// the load work.
void ecs_asset_load_system(EcsIter* it) { asset_system_update((AssetSystem*)it->singletons[0], it->task_index); }

void ecs_asset_commit_system(EcsIter* it) {
    AssetSystem* system = (AssetSystem*)it->singletons[0];
    // Dependencies are resolved with the system's `lane_count` once, in a single task, after the
    // wide load step.
    asset_resolve_deps(system, system->lane_count);
}

void ecs_asset_index_system(EcsIter* it) { asset_catalog_index_update((AssetSystem*)it->singletons[0]); }

void ecs_asset_run(EcsWorld* w) {
    if (!ecs_module_on_main_lane()) return;
    static u64 load_cached, commit_cached, index_cached;
    // The queue order is load, then commit, then index. All three write `AssetSystem`, so they run
    // in that order.
    ecs_module_queue(w, &load_cached, ecs_asset_load_system, kAssetTerms, 1, ECS_MODE_WIDE, "ecs_asset_load_system");
    ecs_module_queue(w, &commit_cached, ecs_asset_commit_system, kAssetTerms, 1, ECS_MODE_SINGLE, "ecs_asset_commit_system");
    ecs_module_queue(w, &index_cached, ecs_asset_index_system, kAssetTerms, 1, ECS_MODE_SINGLE, "ecs_asset_index_system");
}
