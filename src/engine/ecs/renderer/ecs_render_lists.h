// ECS render lists: numbered subsets (0 to 31) of the scene's submesh instances that something
// other than the main view draws on its own, such as a reflection probe capturing some objects.
//
// An entity joins lists with `EcsRenderLists` (bit i: list i). ecs_render_lists_system turns the
// memberships into one handle array per list in the world singleton `EcsRenderListsResource` and
// bumps a list's version whenever its contents change; readers compare versions and take a list
// only when it changed. A submesh entity (`EcsSubMesh`) with `EcsRenderLists` overrides its
// model's membership for the submesh instance of its slot in every level, even with a mask of 0.
//
// Rules for callers:
// - The resource is made by ecs_renderer_init; the system runs once per flush as one task.
// - A list's handles stay valid until the next run of the system that changes that list.
// - Lists are recomputed only in flushes in which an entity with `EcsRenderLists` or `EcsSubMesh`
//   was added, removed or changed; unchanged lists keep their version.
#pragma once
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/renderer/ecs_renderer.h"

struct EcsRenderList {
    const RendererSubmeshInstanceHandle* handles;
    u32 count;
};

struct EcsRenderListsResource {
    EcsRenderList lists[ECS_RENDER_LIST_COUNT];
    u32 versions[ECS_RENDER_LIST_COUNT];
    RendererSubmeshInstanceHandle* storage[ECS_RENDER_LIST_COUNT];  // null until a list first holds something
    u32 capacities[ECS_RENDER_LIST_COUNT];
    Allocator allocator;   // owned by the resource, 16 MiB reserve
    EcsQuery members;      // EcsRenderLists r, EcsModelInstance optional, EcsSubMeshInstance optional
    EcsQuery submeshes;    // EcsSubMesh r, EcsRenderLists r
    b32 built;             // the lists were computed at least once
};

// Builds the resource's allocator and queries (ecs_renderer_init).
void ecs_render_lists_init(EcsWorld* w, i32 resource_id, EcsRenderListsResource* res);
void ecs_render_lists_update(EcsWorld* w, EcsRenderListsResource* res, RendererState* r);
void ecs_render_lists_system(EcsIter* it);
