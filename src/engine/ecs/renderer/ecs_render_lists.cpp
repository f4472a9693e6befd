/*
 * Builds the render lists: for each list bit, an array of submesh instance handles, kept in
 * `EcsRenderListsResource`. Two queries feed it. The submesh query yields submesh entities whose
 * mask overrides their model's membership for one slot at every level of detail. The members query
 * yields entities with their own submesh or model instance. Submesh entities are handled first:
 * their handles go into a bitmap, and the member pass skips any handle already in it. The entries
 * are then counting-sorted by list, and each list's storage is rewritten, with its version bumped,
 * only if its contents differ. The system wrapper runs the update and marks the resource written.
 */
#include "engine/ecs/renderer/ecs_render_lists.h"

#include <string.h>

#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "lib/thread_context.h"

// Zeroing first leaves every list empty, every version at 0, every storage pointer null and
// `built` at 0, so the first update always rebuilds.
void ecs_render_lists_init(EcsWorld* w, i32 resource_id, EcsRenderListsResource* res) {
    memset(res, 0, sizeof *res);
    // The allocator is owned by the resource id, so list storage is tied to the resource's
    // lifetime.
    ecs_owned_allocator(&res->allocator, w, (u32)resource_id, ECS_RENDER_LISTS_ALLOC_RESERVE);
    static const EcsTerm kMembers[] = {
        ECS_TERM(EcsRenderLists, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_TERM(EcsModelInstance, ECS_ACCESS_READ, ECS_TERM_OPTIONAL),
        ECS_TERM(EcsSubMeshInstance, ECS_ACCESS_READ, ECS_TERM_OPTIONAL),
    };
    static const EcsTerm kSubmeshes[] = {
        ECS_TERM(EcsSubMesh, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
        ECS_TERM(EcsRenderLists, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
    };
    // Each query is registered after it is initialised, so `ecs_query_changed` can report
    // additions, removals and changes for it.
    ecs_query_init(&res->members, w, kMembers, 3);
    ecs_query_register(&res->members);
    ecs_query_init(&res->submeshes, w, kSubmeshes, 2);
    ecs_query_register(&res->submeshes);
}

struct RenderListEntry {
    u32 list;
    RendererSubmeshInstanceHandle handle;
};

struct RenderListEntries {
    RenderListEntry* items;
    u32 count;
    u32 capacity;
    Allocator* allocator;
};

// Capacity doubles from 256. The array lives in the temporary arena-backed allocator and is
// discarded when the update ends.
static void entries_push(RenderListEntries* e, u32 list, u64 handle) {
    if (e->count == e->capacity) {
        const u32 capacity = e->capacity ? e->capacity * 2 : 256;
        e->items = (RenderListEntry*)allocator_realloc(e->allocator, e->items, sizeof(RenderListEntry) * capacity, 0);
        e->capacity = capacity;
    }
    e->items[e->count++] = RenderListEntry{list, handle};
}

// Bit b of the mask adds the handle to list b, and bits at or above `ECS_RENDER_LIST_COUNT` are
// ignored. For example, a mask of 0b101 pushes one entry into list 0 and one into list 2.
static void entries_push_mask(RenderListEntries* e, u32 mask, u64 handle) {
    for (u32 b = 0; b < ECS_RENDER_LIST_COUNT; ++b)
        if (mask & (1u << b)) entries_push(e, b, handle);
}

// The slot is the handle's low 32 bits. A slot past the bitmap counts as not covered. For example,
// slot 70 is word 2, bit 6.
static b32 covered(const u32* bits, u32 words, u64 handle) {
    const u32 slot = (u32)handle;
    return slot / 32 < words && (bits[slot / 32] >> (slot % 32) & 1u);
}

// The live model instance a submesh entity's model entity holds, or null.
static const RendererModelInstance* submesh_model_instance(EcsWorld* w, RendererState* r, const EcsSubMesh* sub) {
    // A submesh entity with no model entity, or whose model entity has no `EcsModelInstance`,
    // yields null.
    if (!sub->model) return nullptr;
    const void* mi = ecs_get(w, sub->model, ecs_renderer_ids(w)->model_instance);
    if (!mi) return nullptr;
    u64 h;
    // The first 8 bytes of the `EcsModelInstance` component are read as the instance handle.
    memcpy(&h, mi, sizeof h);
    return renderer_model_instance_data(r, h);
}

void ecs_render_lists_update(EcsWorld* w, EcsRenderListsResource* res, RendererState* r) {
    // Nothing is rebuilt once the lists exist and neither query saw a change; the versions stay
    // unchanged.
    if (res->built && !ecs_query_changed(&res->members) && !ecs_query_changed(&res->submeshes)) return;
    // The scratch scope is rewound at the end, which frees the bitmap, the entries and the sorted
    // array together.
    Arena* scratch = tctx_get() ? tctx_scratch(nullptr) : tctx_fallback_arena();
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);

    // The submesh instances that submesh entities speak for.
    u32 largest = 0;
    // First pass: find the largest slot any submesh entity refers to, which sizes the coverage
    // bitmap.
    EcsIter it;
    ecs_iter_init(&it, &res->submeshes);
    while (ecs_iter_next(&it)) {
        const EcsSubMesh* subs = (const EcsSubMesh*)ecs_iter_column(&it, 0);
        for (u32 row = 0; row < it.count; ++row) {
            const RendererModelInstance* m = submesh_model_instance(w, r, &subs[row]);
            for (u32 l = 0; l < ecs_renderer_lod_count(m); ++l) {
                const u64 h = ecs_renderer_lod_slot(m, l, subs[row].slot);
                if (h && (u32)h > largest) largest = (u32)h;
            }
        }
    }
    // One bit per slot from 0 to the largest. For example, a largest slot of 70 gives 3 words (96
    // bits); with no submesh entities this is 1 word.
    const u32 words = largest / 32 + 1;
    u32* bits = (u32*)allocator_alloc(&temp, sizeof(u32) * words, 16, 1);

    RenderListEntries entries = {nullptr, 0, 0, &temp};
    ecs_iter_init(&it, &res->submeshes);
    while (ecs_iter_next(&it)) {
        const EcsSubMesh* subs = (const EcsSubMesh*)ecs_iter_column(&it, 0);
        const EcsRenderLists* masks = (const EcsRenderLists*)ecs_iter_column(&it, 1);
        for (u32 row = 0; row < it.count; ++row) {
            const RendererModelInstance* m = submesh_model_instance(w, r, &subs[row]);
            for (u32 l = 0; l < ecs_renderer_lod_count(m); ++l) {
                const u64 h = ecs_renderer_lod_slot(m, l, subs[row].slot);
                // The bit is set even when the mask is 0 and nothing is pushed. That is how a
                // submesh entity with an empty mask removes its slot from lists its model belongs
                // to.
                if (!ecs_renderer_handle_valid(h)) continue;
                bits[(u32)h / 32] |= 1u << ((u32)h % 32);
                entries_push_mask(&entries, masks[row].mask, h);
            }
        }
    }
    // Member pass: entities with `EcsRenderLists` and their own submesh instance, model instance,
    // or both.
    ecs_iter_init(&it, &res->members);
    while (ecs_iter_next(&it)) {
        const EcsRenderLists* masks = (const EcsRenderLists*)ecs_iter_column(&it, 0);
        const u8* models = (const u8*)ecs_iter_column(&it, 1);
        const u8* submeshes = (const u8*)ecs_iter_column(&it, 2);
        for (u32 row = 0; row < it.count; ++row) {
            const u32 mask = masks[row].mask;
            // An entity with an empty mask adds nothing to any list.
            if (!mask) continue;
            // An optional column is null when the archetype lacks that component.
            if (submeshes) {
                u64 h;
                // Handles are read by byte offset (row x 8) into the raw column.
                memcpy(&h, submeshes + (u64)row * sizeof(u64), sizeof h);
                if (ecs_renderer_handle_valid(h) && !covered(bits, words, h)) entries_push_mask(&entries, mask, h);
            }
            if (models) {
                u64 mh;
                memcpy(&mh, models + (u64)row * sizeof(u64), sizeof mh);
                const RendererModelInstance* m = renderer_model_instance_data(r, mh);
                for (u32 l = 0; l < ecs_renderer_lod_count(m); ++l)
                    for (u32 slot = 0;; ++slot) {
                        const u64 h = ecs_renderer_lod_slot(m, l, slot);
                        if (!h) break;
                        if (!covered(bits, words, h)) entries_push_mask(&entries, mask, h);
                    }
            }
        }
    }

    // Counting sort by list, keeping the order above.
    u32 starts[ECS_RENDER_LIST_COUNT + 1] = {};
    // Each list's count is stored one index ahead; the prefix sum on the next line then turns the
    // counts into start offsets. For example, counts {2, 0, 3} give starts {0, 2, 2, 5}.
    for (u32 i = 0; i < entries.count; ++i) ++starts[entries.items[i].list + 1];
    for (u32 i = 0; i < ECS_RENDER_LIST_COUNT; ++i) starts[i + 1] += starts[i];
    // At least one element is allocated, so the pointer is usable even when there are no entries.
    u64* sorted = (u64*)allocator_alloc(&temp, sizeof(u64) * (entries.count ? entries.count : 1), 16, 0);
    u32 next[ECS_RENDER_LIST_COUNT];
    memcpy(next, starts, sizeof next);
    // Entries are placed in the order they were pushed, so each list keeps the pass order: submesh
    // entities first, then members.
    for (u32 i = 0; i < entries.count; ++i) sorted[next[entries.items[i].list]++] = entries.items[i].handle;

    for (u32 i = 0; i < ECS_RENDER_LIST_COUNT; ++i) {
        const u32 n = starts[i + 1] - starts[i];
        const u64* handles = sorted + starts[i];
        EcsRenderList* list = &res->lists[i];
        // A list with the same count and the same handles is left alone: same storage, same
        // version.
        if (n == list->count && (n == 0 || memcmp(handles, list->handles, sizeof(u64) * n) == 0)) continue;
        // Grows to the larger of double the old capacity and n. For example, capacity 10 needing
        // 15 becomes 20. The old contents are not kept, because the whole list is rewritten below.
        if (res->capacities[i] < n) {
            if (res->storage[i]) allocator_free(&res->allocator, res->storage[i]);
            const u32 capacity = KX_MAX(2 * res->capacities[i], n);
            res->storage[i] = (RendererSubmeshInstanceHandle*)allocator_alloc(&res->allocator, sizeof(u64) * capacity, 16, 0);
            // A failed allocation leaves capacity at 0 with null storage, so the next update tries
            // again.
            res->capacities[i] = res->storage[i] ? capacity : 0;
        }
        if (n && !res->storage[i]) continue;  // the list's heap is exhausted: it keeps its old contents
        if (n) memcpy(res->storage[i], handles, sizeof(u64) * n);
        // Readers get a pointer into the resource's own storage, not into the scratch arena.
        list->handles = res->storage[i];
        list->count = n;
        // A version bump is how readers learn that this list changed.
        res->versions[i] += 1;
    }
    // Change tracking is consumed only after a full rebuild; the early return at the top leaves
    // pending changes in place.
    ecs_query_sync_changes(&res->members);
    ecs_query_sync_changes(&res->submeshes);
    // Setting `built` stops the first-run rule from forcing rebuilds when nothing changed.
    res->built = 1;
    temp_end(&scope);
}

static const EcsTerm kRenderListsTerms[] = {
    ECS_SINGLETON_TERM("EcsRenderListsResource", ECS_ACCESS_READ_WRITE),
    ECS_SINGLETON_TERM("RendererState", ECS_ACCESS_READ),
};

// Runs the list update as one task, using the two singletons in term order.
void ecs_render_lists_system(EcsIter* it) {
    void* columns[2] = {};
    ecs_iter_columns(it, kRenderListsTerms, 2, columns);
    EcsRenderListsResource* res = (EcsRenderListsResource*)columns[0];
    RendererState* r = (RendererState*)columns[1];
    // If either singleton is missing, nothing is built and nothing is marked.
    if (!res || !r) return;
    ecs_render_lists_update(it->world, res, r);
    // Only the render-lists resource is marked as written; `RendererState` is only read.
    const u32 written[2] = {1, 0};
    ecs_iter_mark_changed(it, kRenderListsTerms, 2, written);
}
