// The hierarchy's tree model.
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"

#include <math.h>
#include <string.h>

#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/editor/editor.h"
#include "lib/hash.h"
#include "lib/list_grow.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "lib/undo.h"

// The index's first table size, and doubled when needed, is a power of two; its slots mask with
// size minus one. EDITOR_INDEX_EMPTY in a slot's upper 32 bits marks the slot free. The flatten
// stack starts at 16 frames and doubles. The prefetch looks 16 entries ahead.
enum : u32 {
    EDITOR_INDEX_FIRST_SLOTS = 64,
    EDITOR_INDEX_EMPTY = 0xFFFFFFFFu,
    EDITOR_FLATTEN_FIRST_FRAMES = 16,
    EDITOR_INDEX_PREFETCH = 16,
};

struct EditorTreeIds {
    EcsComponentId parent, order, name, local, world;
};

// Collects the five component ids editor_hierarchy_move needs, through one ECS_COMPONENT_REGISTER
// call per component.
static EditorTreeIds editor_tree_ids(EcsWorld* w) {
    EditorTreeIds ids;
    ids.parent = ECS_COMPONENT_REGISTER(w, EcsParent);
    ids.order = ECS_COMPONENT_REGISTER(w, EditorOrder);
    ids.name = ECS_COMPONENT_REGISTER(w, EntityName);
    ids.local = ECS_COMPONENT_REGISTER(w, LocalTransform);
    ids.world = ECS_COMPONENT_REGISTER(w, WorldTransform);
    return ids;
}

// Folds the 64-bit entity id to 32 bits. Each index slot stores this hash in its low half next to
// the list position in its high half.
static u32 editor_index_hash(u64 id) { return (u32)fnv1a64(&id, sizeof id); }

// ---------------------------------------------------------------------------------------------
// Sorting

b32 editor_pair_less(const void* a, const void* b) {
    const EditorHierarchyPair* x = (const EditorHierarchyPair*)a;
    const EditorHierarchyPair* y = (const EditorHierarchyPair*)b;
    if (x->parent != y->parent) return x->parent < y->parent;
    return x->entity < y->entity;
}

// Ascending order key, with the entity id breaking ties. Two siblings both keyed 2.0 are therefore
// ordered by their ids, and the sort result does not depend on input order.
b32 editor_order_less(const void* a, const void* b) {
    const EditorOrderKey* x = (const EditorOrderKey*)a;
    const EditorOrderKey* y = (const EditorOrderKey*)b;
    if (x->key < y->key) return 1;
    if (y->key < x->key) return 0;
    return x->entity < y->entity;  // equal keys, and keys that do not compare (NaN)
}

// Records of 16 bytes (pairs and order keys) are moved as two words rather than through memcpy.
struct EditorRecord16 {
    u64 a, b;
};

// Merges the sorted ranges [lo, mid) and [mid, hi) of `from` into `to`. A right-hand record is
// taken only when it goes strictly before the left-hand one, so equal records keep their order.
static void editor_merge_runs(const u8* from, u8* to, u64 lo, u64 mid, u64 hi, u32 size, EditorLessFn less) {
    // If the right run's first record does not go before the left run's last, the two runs are
    // already in order and are copied whole. mid == hi is a leftover run without a partner.
    if (mid == hi || !less(from + mid * size, from + (mid - 1) * size)) {
        memcpy(to + lo * size, from + lo * size, (hi - lo) * size);
        return;
    }
    u64 i = lo, j = mid, k = lo;
    if (size == sizeof(EditorRecord16)) {
        const EditorRecord16* f = (const EditorRecord16*)from;
        EditorRecord16* t = (EditorRecord16*)to;
        while (i < mid && j < hi) t[k++] = less(&f[j], &f[i]) ? f[j++] : f[i++];
    } else {
        while (i < mid && j < hi) {
            if (less(from + j * size, from + i * size)) memcpy(to + (k++) * size, from + (j++) * size, size);
            else memcpy(to + (k++) * size, from + (i++) * size, size);
        }
    }
    // The comma expression advances k past the left remainder so the right remainder, if any,
    // lands after it.
    if (i < mid) memcpy(to + k * size, from + i * size, (mid - i) * size), k += mid - i;
    if (j < hi) memcpy(to + k * size, from + j * size, (hi - j) * size);
}

// Sorts in place and keeps equal records in input order. It needs count * size plus run-start
// memory from the allocator, and falls back to insertion sort without it.
void editor_merge_sort(void* records, u32 count, u32 size, EditorLessFn less, Allocator* allocator) {
    if (count < 2 || !size) return;
    u8* base = (u8*)records;
    // The input's ascending runs (no record strictly before its predecessor) are merged pairwise,
    // pass after pass, as runs of width 1, 2, 4 would be: data that is mostly in order (query
    // order, a few moved siblings) takes few passes. The result is the one stable order.
    u32 runs = 1;
    // Counts descents. For example, keys [1,2,5,3,4] have one descent, so runs is 2. A sorted
    // input returns here with no allocation.
    for (u32 i = 1; i < count; ++i)
        if (less(base + (u64)i * size, base + (u64)(i - 1) * size)) ++runs;
    if (runs == 1) return;
    u8* scratch = allocator ? (u8*)allocator_alloc(allocator, (u64)count * size, 16, 0) : nullptr;
    u32* starts = allocator ? (u32*)allocator_alloc(allocator, ((u64)runs + 1) * sizeof(u32), 16, 0) : nullptr;
    if (!scratch || !starts) {
        // No scratch memory: a stable insertion sort through one record of room, taken from the
        // calling thread's scratch arena.
        Arena* arena = tctx_scratch(allocator);
        TempScope scope;
        temp_begin(&scope, arena);
        u8* hold = (u8*)arena_alloc(arena, size, 16, 0);
        for (u32 i = 1; i < count; ++i) {
            memcpy(hold, base + (u64)i * size, size);
            u32 j = i;
            while (j > 0 && less(hold, base + (u64)(j - 1) * size)) {
                memcpy(base + (u64)j * size, base + (u64)(j - 1) * size, size);
                --j;
            }
            memcpy(base + (u64)j * size, hold, size);
        }
        temp_end(&scope);
        return;
    }
    // starts lists each run's first record plus count as a sentinel. For [1,2,5,3,4] that is
    // {0,3,5}.
    u32 n = 0;
    starts[n++] = 0;
    for (u32 i = 1; i < count; ++i)
        if (less(base + (u64)i * size, base + (u64)(i - 1) * size)) starts[n++] = i;
    starts[n] = count;
    // Passes alternate between the records and the scratch buffer; the result is copied back when
    // the last pass ended in the scratch buffer.
    u8* from = base;
    u8* to = scratch;
    // Each pass halves the run count, rounding up. For example, 5 runs become 3, then 2, then 1.
    while (n > 1) {
        u32 merged = 0;
        for (u32 r = 0; r < n; r += 2) {
            u64 lo = starts[r], mid = starts[r + 1];  // starts[n] is the end
            // An odd last run has no partner: hi = mid makes editor_merge_runs copy it over
            // unchanged.
            u64 hi = r + 2 <= n ? starts[r + 2] : mid;
            editor_merge_runs(from, to, lo, mid, hi, size, less);
            // Rewriting starts in place works because merged never passes r, so no unread start is
            // overwritten.
            starts[merged++] = (u32)lo;
        }
        starts[merged] = count;
        n = merged;
        u8* t = from;
        from = to;
        to = t;
    }
    // After an odd number of passes the sorted data sits in scratch and is copied back.
    if (from != base) memcpy(base, from, (u64)count * size);
}

// ---------------------------------------------------------------------------------------------
// The model

static b32 editor_tree_list_push(EditorIdList* l, u64 id) {
    // A refused growth (limit or allocation) returns 0. editor_hierarchy_build does not check
    // this, so such an entity is left out of the model.
    if (!list_grow_one((void**)&l->items, &l->capacity, l->count, l->limit, sizeof(u64), l->allocator, 0)) return 0;
    l->items[l->count++] = id;
    return 1;
}

// Linear probing. It needs a power-of-two slot count and at least one free slot; the half-full
// rule in editor_index_insert keeps one.
static void editor_index_place(u64* slots, u32 slot_count, u32 hash, u32 position) {
    u32 mask = slot_count - 1;
    u32 s = hash & mask;
    while ((slots[s] >> 32) != EDITOR_INDEX_EMPTY) s = (s + 1) & mask;
    slots[s] = ((u64)position << 32) | hash;
}

static b32 editor_index_alloc(EditorHierarchyModel* m, u32 slot_count) {
    u64* slots = (u64*)allocator_alloc(m->allocator, (u64)slot_count * sizeof(u64), 16, 0);
    if (!slots) return 0;
    // Filling with 0xFF sets every slot's upper half to EDITOR_INDEX_EMPTY. On failure m->index
    // and index_slots keep their old values.
    memset(slots, 0xFF, (u64)slot_count * sizeof(u64));
    m->index = slots;
    m->index_slots = slot_count;
    return 1;
}

// Adds entity `position` of the list; the slot count doubles (every entry placed again) before an
// insertion would leave the set more than half full.
static void editor_index_insert(EditorHierarchyModel* m, u32 position, u32 hash, u32* filled) {
    // With no table (the first allocation failed), entries are not indexed, and
    // editor_hierarchy_find returns -1 for everything.
    if (!m->index) return;
    // The table grows before the set would pass half full. For example, 64 slots take 32 entries;
    // the 33rd (2 * 33 = 66 > 64) moves everything to 128 slots.
    if (2ull * (*filled + 1) > m->index_slots) {
        u64* old = m->index;
        u32 old_count = m->index_slots;
        // Stored hashes are reused when placing entries again, so no id is hashed twice. If the
        // larger table cannot be had, this entry is not indexed.
        if (!editor_index_alloc(m, old_count * 2)) return;
        for (u32 i = 0; i < old_count; ++i)
            if ((old[i] >> 32) != EDITOR_INDEX_EMPTY) editor_index_place(m->index, m->index_slots, (u32)old[i], (u32)(old[i] >> 32));
    }
    editor_index_place(m->index, m->index_slots, hash, position);
    (*filled)++;
}

// Returns the entity's position in the model's list, or -1 for null model, no table, entity 0 or
// absence. Probing stops at the first free slot.
i32 editor_hierarchy_find(const EditorHierarchyModel* model, EcsEntity entity) {
    if (!model || !model->index || !entity) return -1;
    u32 h = editor_index_hash(entity);
    u32 mask = model->index_slots - 1;
    for (u32 s = h & mask;; s = (s + 1) & mask) {
        u64 slot = model->index[s];
        u32 position = (u32)(slot >> 32);
        if (position == EDITOR_INDEX_EMPTY) return -1;
        // The stored hash is compared first, so the entity list is read only on a hash match.
        if ((u32)slot == h && model->entities.items[position] == entity) return (i32)position;
    }
}

b32 editor_hierarchy_contains(const EditorHierarchyModel* model, EcsEntity entity) {
    return editor_hierarchy_find(model, entity) >= 0;
}

static EcsEntity editor_tree_parent_of(EcsWorld* w, EcsComponentId parent_id, EcsEntity e) {
    const EcsParent* p = (const EcsParent*)ecs_get(w, e, parent_id);
    return p ? p->parent : 0;
}

// Returns 0 (root) when the entity is dead, has no EcsParent, or its parent is not in the model.
// The tree therefore treats such entities as roots.
EcsEntity editor_hierarchy_parent(EcsWorld* world, const EditorHierarchyModel* model, EcsEntity entity) {
    if (!ecs_entity_is_alive(world, entity)) return 0;
    EcsEntity p = editor_tree_parent_of(world, ECS_COMPONENT_REGISTER(world, EcsParent), entity);
    return p && editor_hierarchy_contains(model, p) ? p : 0;
}

// Two passes over the query. The first fills the entity list and index; the second reads parents,
// assuming the query yields the same rows in the same order. The pairs are then sorted by parent
// for the flattening and move code.
EditorHierarchyModel editor_hierarchy_build(EcsWorld* world, EcsQuery* query, Allocator* allocator) {
    EditorHierarchyModel m = {};
    m.allocator = allocator;
    m.entities.allocator = allocator;
    m.entities.items = (u64*)allocator_alloc(allocator, EDITOR_HIERARCHY_FIRST_CAPACITY * sizeof(u64), 16, 0);
    m.entities.capacity = m.entities.items ? EDITOR_HIERARCHY_FIRST_CAPACITY : 0;
    if (query) {
        EcsIter it;
        ecs_iter_init(&it, query);
        while (ecs_iter_next(&it))
            for (u32 r = 0; r < it.count; ++r) editor_tree_list_push(&m.entities, it.entities[r]);
    }
    u32 n = m.entities.count;
    u32 slots = EDITOR_INDEX_FIRST_SLOTS;
    while ((u64)slots < 2ull * n) slots *= 2;
    editor_index_alloc(&m, slots);
    u32 filled = 0;
    // Hashes first, so that the slot of an entry a few places ahead can be fetched while this one
    // is placed: the slots are spread over a table far larger than the caches.
    u32* hashes = (u32*)allocator_alloc(allocator, ((u64)n + 1) * sizeof(u32), 16, 0);
    for (u32 i = 0; hashes && i < n; ++i) hashes[i] = editor_index_hash(m.entities.items[i]);
    for (u32 i = 0; i < n; ++i) {
        if (hashes && i + EDITOR_INDEX_PREFETCH < n && m.index)
            __builtin_prefetch(&m.index[hashes[i + EDITOR_INDEX_PREFETCH] & (m.index_slots - 1)], 1);
        editor_index_insert(&m, i, hashes ? hashes[i] : editor_index_hash(m.entities.items[i]), &filled);
    }

    m.parent_index = (i32*)allocator_alloc(allocator, ((u64)n + 1) * sizeof(i32), 16, 0);
    m.pairs = (EditorHierarchyPair*)allocator_alloc(allocator, ((u64)n + 1) * sizeof(EditorHierarchyPair), 16, 0);
    // Without these arrays the model keeps its list and index but has no tree: pair_count stays 0
    // and parent_index null.
    if (!m.parent_index || !m.pairs) {
        m.parent_index = nullptr;
        m.pairs = nullptr;
        return m;
    }
    // Parents are read from the query's tables, in the same order as the list; children of one
    // parent usually follow each other, so the last parent's position is tried first.
    EcsComponentId parent_id = ECS_COMPONENT_REGISTER(world, EcsParent);
    u32 i = 0;
    EcsEntity last_parent = 0;
    i32 last_at = -1;
    if (query) {
        EcsIter it;
        ecs_iter_init(&it, query);
        while (ecs_iter_next(&it) && i < n) {
            // A table without an EcsParent column gives column -1, so every row in that batch
            // becomes a root.
            i32 column = it.table ? ecs_table_column_index(it.table, parent_id) : -1;
            const EcsParent* parents = column >= 0 ? (const EcsParent*)ecs_table_row_ptr(it.table, it.first_row, column) : nullptr;
            for (u32 r = 0; r < it.count && i < n; ++r, ++i) {
                EcsEntity e = m.entities.items[i];
                EcsEntity p = parents ? parents[r].parent : 0;
                i32 at = -1;
                // A hit on the cached parent skips the hash lookup. A failed lookup is cached too,
                // as -1, for the following rows.
                if (p && p == last_parent) at = last_at;
                else if (p) at = editor_hierarchy_find(&m, p), last_parent = p, last_at = at;
                m.parent_index[i] = at;
                // A parent outside the model is recorded as 0, so the entity is listed among the
                // roots.
                m.pairs[i] = EditorHierarchyPair{at >= 0 ? p : 0, e};
            }
        }
    }
    // If the second pass yields fewer rows than the first, the tree covers only those read.
    n = i;
    m.pair_count = n;
    editor_merge_sort(m.pairs, n, sizeof(EditorHierarchyPair), editor_pair_less, allocator);
    return m;
}

// The first pair whose parent is `parent` (or pair_count when none).
static u32 editor_tree_pairs_first(const EditorHierarchyPair* pairs, u32 pair_count, u64 parent) {
    u32 lo = 0, hi = pair_count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (pairs[mid].parent < parent) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Entities without EditorOrder sort by their entity index, so unordered siblings keep a stable
// order across frames.
static f64 editor_order_key(EcsWorld* w, EcsComponentId order_id, EcsEntity e) {
    const EditorOrder* o = (const EditorOrder*)ecs_get(w, e, order_id);
    return o ? o->value : (f64)ecs_entity_index(e);
}

// ---------------------------------------------------------------------------------------------
// Names and search

// Writes the display name into `buffer` (64 bytes) and returns its length.
static u32 editor_display_name_into(EcsWorld* w, EcsComponentId name_id, EcsEntity e, char* buffer) {
    const EntityName* name = ecs_entity_is_alive(w, e) ? (const EntityName*)ecs_get(w, e, name_id) : nullptr;
    if (name && name->name.len) {
        // The copy is capped at EDITOR_DISPLAY_NAME_BYTES - 1 bytes, 63 for a 64-byte buffer.
        u32 len = name->name.len < EDITOR_DISPLAY_NAME_BYTES ? name->name.len : EDITOR_DISPLAY_NAME_BYTES - 1;
        u32 out = 0;
        editor_utf8_copy(buffer, &out, EDITOR_DISPLAY_NAME_BYTES, name->name.value, len);
        return out;
    }
    // Dead or unnamed entities, and empty names, get "Entity (index)" instead.
    StringBuilder sb;
    sb_init(&sb, buffer, EDITOR_DISPLAY_NAME_BYTES);
    sb_append_cstr(&sb, "Entity (");
    sb_append_uint(&sb, ecs_entity_index(e));
    sb_append_char(&sb, ')');
    return (u32)sb.len;
}

String editor_entity_display_name(EcsWorld* world, EcsEntity entity, Allocator* allocator) {
    char* buffer = (char*)allocator_alloc(allocator, EDITOR_DISPLAY_NAME_BYTES, 16, 1);
    if (!buffer) return String{};
    u32 len = editor_display_name_into(world, ECS_COMPONENT_REGISTER(world, EntityName), entity, buffer);
    return String{buffer, len};
}

// One byte per model entity (n + 1, so an empty model still gets a buffer). A name match marks the
// entity and its ancestors within the model, so every match stays reachable when the filtered tree
// is flattened. The loop expects the buffer to start zeroed.
u8* editor_hierarchy_search_marks(EcsWorld* world, const EditorHierarchyModel* model, String filter,
                                  Allocator* allocator) {
    u32 n = model->entities.count;
    u8* marks = (u8*)allocator_alloc(allocator, (u64)n + 1, 16, 1);
    if (!marks) return nullptr;
    EcsComponentId name_id = ECS_COMPONENT_REGISTER(world, EntityName);
    char buffer[EDITOR_DISPLAY_NAME_BYTES];
    for (u32 i = 0; i < n; ++i) {
        // An entity already marked as an earlier match's ancestor skips its own name test; it is
        // marked either way.
        if (marks[i]) continue;
        u32 len = editor_display_name_into(world, name_id, model->entities.items[i], buffer);
        if (!editor_search_matches(filter, String{buffer, len})) continue;
        marks[i] = 1;
        i32 at = model->parent_index ? model->parent_index[i] : -1;
        // The walk stops at the first ancestor already marked, since everything above it was
        // marked then. EDITOR_HIERARCHY_MAX_STEPS bounds it if parent links form a loop.
        for (u32 step = 0; at >= 0 && step < EDITOR_HIERARCHY_MAX_STEPS && !marks[at]; ++step) {
            marks[at] = 1;
            at = model->parent_index[at];
        }
    }
    return marks;
}

// Walks EcsParent links upward from `entity`, up to EDITOR_HIERARCHY_MAX_STEPS. An entity is not
// its own ancestor. Ancestor 0, a dead link or an over-long chain give false.
b32 editor_entity_is_ancestor(EcsWorld* world, EcsEntity ancestor, EcsEntity entity) {
    if (!ancestor || !ecs_entity_is_alive(world, entity)) return 0;
    EcsComponentId parent_id = ECS_COMPONENT_REGISTER(world, EcsParent);
    EcsEntity at = entity;
    for (u32 step = 0; step < EDITOR_HIERARCHY_MAX_STEPS; ++step) {
        if (!ecs_entity_is_alive(world, at)) return 0;
        EcsEntity p = editor_tree_parent_of(world, parent_id, at);
        if (!p) return 0;
        if (p == ancestor) return 1;
        at = p;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Flattening

// The children of one parent in display order, and the next one to list.
struct EditorFlattenFrame {
    EditorOrderKey* children;
    u32 count;
    u32 next;
    u32 depth;
};

static b32 editor_tree_rows_push(EditorHierarchyRowList* rows, EditorHierarchyRow row) {
    if (!list_grow_one((void**)&rows->items, &rows->capacity, rows->count, rows->limit, sizeof(EditorHierarchyRow),
                       rows->allocator, 0))
        return 0;
    rows->items[rows->count++] = row;
    return 1;
}

// The parents of the sorted pairs, each once, with their first pair and child count, found by a
// small hash table (one multiply mixes a key, at most a quarter full; span index + 1, 0 empty).
struct EditorParentSpan {
    u64 parent;
    u32 first;
    u32 count;
};

struct EditorParentSpans {
    EditorParentSpan* items;
    u32 count;
    u32* slots;
    u32 mask;
};

// The mask must be the table size minus one, a power of two.
static u32 editor_mix_slot(u64 id, u32 mask) { return (u32)((id * 0x9E3779B97F4A7C15ull) >> 32) & mask; }

// Pairs are sorted by parent, so each parent's children form one run. For example, parents
// [0,0,7,7,7,9] give spans {0,0,2}, {7,2,3}, {9,5,1}. Failure leaves items null, and flattening
// then produces nothing.
static EditorParentSpans editor_parent_spans(const EditorHierarchyPair* pairs, u32 pair_count, Allocator* allocator) {
    EditorParentSpans out = {};
    u32 n = 0;
    for (u32 i = 0; i < pair_count; ++i)
        if (i == 0 || pairs[i].parent != pairs[i - 1].parent) ++n;
    u32 slots = 16;
    while ((u64)slots < 4ull * n) slots *= 2;
    out.items = (EditorParentSpan*)allocator_alloc(allocator, ((u64)n + 1) * sizeof(EditorParentSpan), 16, 0);
    out.slots = (u32*)allocator_alloc(allocator, (u64)slots * sizeof(u32), 16, 1);
    if (!out.items || !out.slots) {
        out.items = nullptr;
        return out;
    }
    out.mask = slots - 1;
    for (u32 i = 0; i < pair_count; ++i) {
        if (i == 0 || pairs[i].parent != pairs[i - 1].parent) {
            out.items[out.count] = EditorParentSpan{pairs[i].parent, i, 0};
            u32 s = editor_mix_slot(pairs[i].parent, out.mask);
            while (out.slots[s]) s = (s + 1) & out.mask;
            // The slot stores the span's index plus one, so 0 keeps meaning "free". Probing ends
            // because the table is at most a quarter full.
            out.slots[s] = ++out.count;
        }
        out.items[out.count - 1].count++;
    }
    return out;
}

static const EditorParentSpan* editor_span_find(const EditorParentSpans* spans, u64 parent) {
    for (u32 s = editor_mix_slot(parent, spans->mask);; s = (s + 1) & spans->mask) {
        u32 at = spans->slots[s];
        if (!at) return nullptr;
        if (spans->items[at - 1].parent == parent) return &spans->items[at - 1];
    }
}

// The children of `parent` that take part (marked, when marks are given), sorted for display.
static EditorFlattenFrame editor_flatten_children(EcsWorld* w, EcsComponentId order_id, u64 parent, u32 depth,
                                                  const EditorHierarchyPair* pairs, const EditorParentSpans* spans,
                                                  const EditorHierarchyModel* model, const u8* marks,
                                                  Allocator* allocator) {
    EditorFlattenFrame f = {};
    f.depth = depth;
    const EditorParentSpan* span = editor_span_find(spans, parent);
    if (!span) return f;
    f.children = (EditorOrderKey*)allocator_alloc(allocator, (u64)span->count * sizeof(EditorOrderKey), 16, 0);
    if (!f.children) return f;
    for (u32 i = span->first; i < span->first + span->count; ++i) {
        EcsEntity e = pairs[i].entity;
        if (marks) {
            // Marks are indexed by model position, so each child is looked up in the model first.
            i32 at = editor_hierarchy_find(model, e);
            if (at < 0 || !marks[at]) continue;
        }
        f.children[f.count++] = EditorOrderKey{editor_order_key(w, order_id, e), e};
    }
    editor_merge_sort(f.children, f.count, sizeof(EditorOrderKey), editor_order_less, allocator);
    return f;
}

// The expanded ids in a small open-addressing table: one multiply mixes a key, the table is at
// most a quarter full, 0 marks an empty slot.
struct EditorExpandedSet {
    u64* slots;
    u32 mask;
};

static EditorExpandedSet editor_expanded_set(const EditorIdList* expanded, Allocator* allocator) {
    EditorExpandedSet set = {};
    if (!expanded || !expanded->count) return set;
    u32 slots = 16;
    while ((u64)slots < 4ull * expanded->count) slots *= 2;
    set.slots = (u64*)allocator_alloc(allocator, (u64)slots * sizeof(u64), 16, 1);
    if (!set.slots) return set;
    set.mask = slots - 1;
    for (u32 i = 0; i < expanded->count; ++i) {
        u64 id = expanded->items[i];
        // Id 0 is skipped because 0 marks a free slot. Duplicate ids land in the same slot once.
        if (!id) continue;
        u32 s = editor_mix_slot(id, set.mask);
        while (set.slots[s] && set.slots[s] != id) s = (s + 1) & set.mask;
        set.slots[s] = id;
    }
    return set;
}

static u32 editor_expanded_has(const EditorExpandedSet* set, u64 id) {
    if (!set->slots || !id) return 0;
    for (u32 s = editor_mix_slot(id, set->mask);; s = (s + 1) & set->mask) {
        if (set->slots[s] == id) return 1;
        if (!set->slots[s]) return 0;
    }
}

// Appends the visible rows under `parent` to `rows` in pre-order: each row is followed by its
// expanded children. With marks every row counts as expanded and the expanded list is ignored, so
// search results show all matched descendants open.
void editor_hierarchy_flatten(EcsWorld* world, EcsEntity parent, u32 depth, const EditorHierarchyPair* pairs,
                              u32 pair_count, const EditorIdList* expanded, const EditorHierarchyModel* model,
                              const u8* marks, Allocator* allocator, EditorHierarchyRowList* rows) {
    if (!pairs || !pair_count || !rows) return;
    if (!rows->allocator) rows->allocator = allocator;
    EcsComponentId order_id = ECS_COMPONENT_REGISTER(world, EditorOrder);
    EditorParentSpans spans = editor_parent_spans(pairs, pair_count, allocator);
    if (!spans.items) return;
    // The expanded list is looked up once per row: a set keeps that constant-time.
    EditorExpandedSet open = editor_expanded_set(marks ? nullptr : expanded, allocator);

    // Depth first with a stack of its own: deep chains must not exhaust the call stack.
    u32 frame_capacity = EDITOR_FLATTEN_FIRST_FRAMES;
    EditorFlattenFrame* stack =
        (EditorFlattenFrame*)allocator_alloc(allocator, frame_capacity * sizeof(EditorFlattenFrame), 16, 0);
    if (!stack) return;
    u32 top = 0;
    stack[top++] = editor_flatten_children(world, order_id, parent, depth, pairs, &spans, model, marks, allocator);
    while (top) {
        // f points into the stack and is read only before the stack can be replaced below.
        EditorFlattenFrame* f = &stack[top - 1];
        if (f->next == f->count) {
            --top;
            continue;
        }
        EditorOrderKey child = f->children[f->next++];
        EditorHierarchyRow row = {};
        row.entity = child.entity;
        row.depth = f->depth;
        // has_children counts every child in the pairs, so with marks a row may report children
        // none of which are listed.
        row.has_children = editor_span_find(&spans, child.entity) != nullptr;
        row.expanded = marks ? 1 : editor_expanded_has(&open, child.entity);
        // A full row list ends the walk, keeping the rows already added.
        if (!editor_tree_rows_push(rows, row)) return;
        if (!row.has_children || !row.expanded) continue;
        if (top == frame_capacity) {
            EditorFlattenFrame* grown =
                (EditorFlattenFrame*)allocator_alloc(allocator, 2ull * frame_capacity * sizeof(EditorFlattenFrame), 16, 0);
            if (!grown) return;
            memcpy(grown, stack, (u64)frame_capacity * sizeof(EditorFlattenFrame));
            stack = grown;
            frame_capacity *= 2;
        }
        stack[top++] = editor_flatten_children(world, order_id, child.entity, row.depth + 1, pairs, &spans, model, marks,
                                               allocator);
    }
}

// ---------------------------------------------------------------------------------------------
// Parent space

static b32 editor_f32_finite(f32 x) { return x - x == 0.0f; }

// Inverts translate, rotate and scale: subtract the parent position, rotate by the normalized
// rotation's conjugate, then divide by the scale. For example, parent at (10,0,0) with identity
// rotation and scale 2 takes (14,0,0) to (2,0,0). On false, out keeps the point.
b32 editor_world_to_local(const WorldTransform* parent, v3 point, v3* out) {
    *out = point;
    if (!parent) return 1;
    const v3 s = parent->scale;
    const quat r = parent->rotation;
    f32 len = quat_length(r);
    // A zero scale axis or a zero rotation has no inverse: dividing would write infinities or NaN
    // that then spread through every transform below.
    if (!(len > 0.0f) || !editor_f32_finite(len) || s.x == 0.0f || s.y == 0.0f || s.z == 0.0f ||
        !editor_f32_finite(s.x) || !editor_f32_finite(s.y) || !editor_f32_finite(s.z))
        return 0;
    quat q = quat{r.x / len, r.y / len, r.z / len, r.w / len};
    v3 local = quat_rotate(quat_conj(q), v3_sub(point, parent->position));
    *out = v3{local.x / s.x, local.y / s.y, local.z / s.z};
    return 1;
}

// A dead entity, a missing or dead parent, or a parent without WorldTransform all give true with
// the point unchanged.
b32 editor_world_to_parent_local(EcsWorld* world, EcsEntity entity, v3 point, v3* out) {
    *out = point;
    if (!ecs_entity_is_alive(world, entity)) return 1;
    EcsEntity p = editor_tree_parent_of(world, ECS_COMPONENT_REGISTER(world, EcsParent), entity);
    if (!p || !ecs_entity_is_alive(world, p)) return 1;
    const WorldTransform* pw = (const WorldTransform*)ecs_get(world, p, ECS_COMPONENT_REGISTER(world, WorldTransform));
    return editor_world_to_local(pw, point, out);
}

// ---------------------------------------------------------------------------------------------
// Moving by drop

static UndoHistory* editor_tree_undo(EcsWorld* w) {
    // Resource id 0 means no undo history; the move then applies without recording.
    i32 id = ecs_resource_find(w, "UndoSystem");
    return id ? (UndoHistory*)ecs_resource_get(w, id) : nullptr;
}

// Registers one component of one entity with the undo history through the component accessors: a
// is the world pointer, b the entity and c the component id. Called before the value is written.
static void editor_watch(UndoHistory* h, EcsWorld* w, EcsEntity e, EcsComponentId component, u32 size) {
    UndoTarget t = {};
    t.use_accessor = 1;
    t.ops = &editor_component_accessors;
    t.a = (u64)(uintptr_t)w;
    t.b = e;
    t.c = component;
    undo_watch_value(h, &t, size);
}

// D's local transform under `parent` that keeps its world pose; false when it cannot be found.
static b32 editor_local_under(EcsWorld* w, const EditorTreeIds* ids, EcsEntity parent, const WorldTransform* world_pose,
                              LocalTransform* out) {
    out->position = world_pose->position;
    out->rotation = world_pose->rotation;
    out->scale = world_pose->scale;
    if (!parent) return 1;
    // A parent without WorldTransform makes the world pose the local one.
    const WorldTransform* pw = (const WorldTransform*)ecs_get(w, parent, ids->world);
    if (!pw) return 1;
    v3 position;
    if (!editor_world_to_local(pw, world_pose->position, &position)) return 0;
    quat q = quat_normalize_or_identity(pw->rotation);
    out->position = position;
    out->rotation = quat_mul(quat_conj(q), world_pose->rotation);
    // The scale is divided per axis. For example, a world scale of 4 under a parent scale of 2
    // gives a local scale of 2.
    out->scale = v3{world_pose->scale.x / pw->scale.x, world_pose->scale.y / pw->scale.y, world_pose->scale.z / pw->scale.z};
    return 1;
}

// Moves `dragged` under the parent the drop implies. DROP_INTO puts it last among target's
// children; other modes put it next to target, after it when below is set. The move reparents with
// the world pose kept and gives it an order key between its new neighbours, all as one undo step.
void editor_hierarchy_move(EcsWorld* world, EcsEntity dragged, EcsEntity target, EditorDropMode mode, b32 below,
                           const EditorHierarchyModel* model, Allocator* allocator) {
    EcsWorld* w = world;
    if (!model || !ecs_entity_is_alive(w, dragged) || !ecs_entity_is_alive(w, target)) return;
    EditorTreeIds ids = editor_tree_ids(w);
    EcsEntity parent = mode == EDITOR_DROP_INTO ? target : editor_hierarchy_parent(w, model, target);
    // A parent link into the dragged entity's own subtree would close a cycle.
    if (parent == dragged || (parent && editor_entity_is_ancestor(w, dragged, parent))) return;

    Arena* arena = tctx_scratch(allocator);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);

    // The new parent's children come from the model's parent-sorted pairs. dragged is left out so
    // it cannot count as its own neighbour.
    u32 first = model->pairs ? editor_tree_pairs_first(model->pairs, model->pair_count, parent) : 0;
    u32 end = first;
    while (model->pairs && end < model->pair_count && model->pairs[end].parent == parent) ++end;
    EditorOrderKey* siblings = (EditorOrderKey*)arena_alloc(arena, ((u64)(end - first) + 1) * sizeof(EditorOrderKey), 16, 0);
    u32 n = 0;
    for (u32 i = first; i < end; ++i) {
        EcsEntity e = model->pairs[i].entity;
        if (e != dragged) siblings[n++] = EditorOrderKey{editor_order_key(w, ids.order, e), e};
    }
    editor_merge_sort(siblings, n, sizeof(EditorOrderKey), editor_order_less, &scratch);

    u32 slot = n;
    if (mode != EDITOR_DROP_INTO) {
        u32 i = 0;
        while (i < n && siblings[i].entity != target) ++i;
        // A target missing from its parent's listed children gives no slot, and nothing is
        // changed.
        if (i == n) {
            temp_end(&scope);
            return;
        }
        slot = i + (below ? 1 : 0);
    }

    // For example, neighbours keyed 1.0 and 2.0 give 1.5. When the midpoint equals a neighbour's
    // key (keys too close in f64), every sibling is renumbered instead.
    f64 order = 0.0;
    b32 renumber = 0;
    if (n == 0) order = 0.0;
    else if (slot == 0) order = siblings[0].key - 1.0;
    else if (slot == n) order = siblings[n - 1].key + 1.0;
    else {
        f64 lo = siblings[slot - 1].key, hi = siblings[slot].key;
        f64 mid = (lo + hi) * 0.5;
        if (lo < mid && mid < hi) order = mid;
        else renumber = 1;
    }
    // Renumbering leaves position `slot` free. For example, with 3 siblings and slot 1 they become
    // 0, 2, 3 and the dragged entity takes 1.
    if (renumber) order = (f64)slot;

    EcsEntity old_parent = editor_hierarchy_parent(w, model, dragged);
    b32 reparent = parent != old_parent;
    UndoHistory* h = editor_tree_undo(w);
    // Every component about to change is watched inside one multi-edit, before any write, so one
    // undo restores the whole move.
    if (h) {
        undo_begin_multi_edit(h);
        if (renumber)
            for (u32 i = 0; i < n; ++i) editor_watch(h, w, siblings[i].entity, ids.order, sizeof(EditorOrder));
        editor_watch(h, w, dragged, ids.order, sizeof(EditorOrder));
        if (reparent) {
            editor_watch(h, w, dragged, ids.parent, sizeof(EcsParent));
            editor_watch(h, w, dragged, ids.local, sizeof(LocalTransform));
        }
    }

    // The local transform is recomputed first, so the entity keeps its world pose under the new
    // parent. Without a WorldTransform the local transform is left as it is.
    if (reparent) {
        const WorldTransform* wt = (const WorldTransform*)ecs_get(w, dragged, ids.world);
        if (wt) {
            WorldTransform pose = *wt;
            LocalTransform local;
            if (editor_local_under(w, &ids, parent, &pose, &local)) ecs_set(w, dragged, ids.local, &local);
            else
                LOG_WARN("ecs_editor", "editor_hierarchy_move: the new parent's world transform has a zero scale axis or rotation; the local transform is left as it was");
        }
        if (parent) {
            EcsParent link = {parent};
            ecs_set(w, dragged, ids.parent, &link);
        } else if (ecs_has(w, dragged, ids.parent)) {
            ecs_remove(w, dragged, ids.parent);
        }
    }

    if (renumber) {
        for (u32 i = 0; i < n; ++i) {
            EditorOrder o = {(f64)(i < slot ? i : i + 1)};
            ecs_set(w, siblings[i].entity, ids.order, &o);
        }
    }
    EditorOrder o = {order};
    ecs_set(w, dragged, ids.order, &o);

    if (h) undo_end_multi_edit(h);
    temp_end(&scope);
}
