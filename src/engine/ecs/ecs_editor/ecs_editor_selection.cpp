/*
 * Keeps the editor's selection and records its edits as raw undo changes. A click builds a new id
 * list in thread scratch memory and passes it to editor_selection_set, which pushes a before/after
 * selection record when the core has an undo history and then applies the list; undo and redo
 * replay a record through editor_selection_step_apply. Every replacement copies the incoming ids,
 * resolves them through the redirect map, and drops dead ids and repeats, so the list stays alive
 * and distinct. The component accessors and presence steps resolve entities the same way, so edits
 * still reach an entity that was deleted and respawned under a new id.
 */
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"

#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/editor/editor_refs.h"
#include "lib/list_grow.h"
#include "lib/reflect.h"
#include "lib/reflect_clone.h"
#include "lib/thread_context.h"

// Short lists are checked for repeats by a scan; longer ones through a set.
enum { EDITOR_SELECTION_SCAN_LIMIT = 16 };

// ---------------------------------------------------------------------------------------------
// Step targets

static void* editor_step_resolve(u64 a, u64, u64) { return (void*)(uintptr_t)a; }
// Both slots ignore b and c: resolve hands back `a`, the core's address set by editor_step_target,
// and release has nothing to give back.
static void editor_step_release(u64, u64, u64) {}

// The three step kinds share resolve and release and differ only in the apply slot that decodes
// their record.
static const UndoTargetOps editor_selection_ops = {editor_step_resolve, editor_selection_step_apply, editor_step_release};
static const UndoTargetOps editor_component_ops = {editor_step_resolve, editor_component_step_apply, editor_step_release};
static const UndoTargetOps editor_snapshot_ops = {editor_step_resolve, editor_snapshot_step_apply, editor_step_release};

const UndoTargetOps* editor_selection_step_ops(void) { return &editor_selection_ops; }
const UndoTargetOps* editor_component_step_ops(void) { return &editor_component_ops; }
const UndoTargetOps* editor_snapshot_step_ops(void) { return &editor_snapshot_ops; }

// Only `a` and the ops are set; every other field stays zero from the empty initialiser, and each
// apply slot reads the core back from `a`.
UndoTarget editor_step_target(EditorCore* core, const UndoTargetOps* ops) {
    UndoTarget t = {};
    t.use_accessor = 1;
    t.ops = ops;
    t.a = (u64)(uintptr_t)core;
    return t;
}

// ---------------------------------------------------------------------------------------------
// The list

static Allocator editor_scratch_allocator(Arena* a) {
    Allocator out;
    allocator_from_arena(&out, a);
    return out;
}

// Grows only; with no allocator or a failed growth it returns 0 and leaves ids and capacity
// untouched. Example: capacity 8 holding 5, asked for 12, gets list_grow_capacity(8, 12, 0) slots
// with the 5 ids copied over.
static b32 editor_selection_reserve(EditorSelection* s, u32 n) {
    if (n <= s->capacity) return 1;
    if (!s->allocator) return 0;
    u32 grown = list_grow_capacity(s->capacity, n, 0);
    if (!grown) return 0;
    EcsEntity* ids = (EcsEntity*)allocator_alloc(s->allocator, (u64)grown * sizeof(EcsEntity), 16, 1);
    if (!ids) return 0;
    if (s->count) memcpy(ids, s->ids, (u64)s->count * sizeof(EcsEntity));
    s->ids = ids;  // the outgrown block stays with the allocator
    s->capacity = grown;
    return 1;
}

void editor_selection_init(EditorCore* core) {
    EditorSelection* s = &core->selection;
    if (!s->allocator) s->allocator = core->allocator;
    // The result is not checked here: fill calls reserve again for each replacement.
    editor_selection_reserve(s, 8);
    editor_rows_set_component_ops(&editor_component_accessors);
}

// Appends the alive ids (resolved when `resolve`), each once unless `keep_repeats`.
static void editor_selection_fill(EditorCore* core, const EcsEntity* ids, u32 count, b32 resolve, b32 keep_repeats,
                                  Allocator* scratch) {
    EditorSelection* s = &core->selection;
    EcsWorld* w = core->world;
    // The count is reset before the reserve check, so a zero count or a failed growth leaves an
    // empty selection.
    s->count = 0;
    if (!count || !editor_selection_reserve(s, count)) return;
    EditorIdSet seen = {};
    // Above 16 ids a scratch set keeps the repeat test constant time; up to 16 the scan over kept
    // ids is used. If the set cannot allocate, its slots stay null and the scan is used for any
    // count.
    if (!keep_repeats && count > EDITOR_SELECTION_SCAN_LIMIT) editor_id_set_init(&seen, count, scratch);
    for (u32 i = 0; i < count; ++i) {
        // Restore passes resolve 0 and keeps ids exactly as recorded.
        EcsEntity e = resolve ? editor_entity_resolve(w, ids[i]) : ids[i];
        if (!ecs_entity_is_alive(w, e)) continue;
        if (!keep_repeats) {
            if (seen.slots) {
                // add returns 0 for an id already in the set, so only the first occurrence keeps
                // its place.
                if (!editor_id_set_add(&seen, e)) continue;
            } else {
                b32 repeat = 0;
                for (u32 j = 0; j < s->count && !repeat; ++j) repeat = s->ids[j] == e;
                if (repeat) continue;
            }
        }
        s->ids[s->count++] = e;
    }
}

// The ids are copied first: they may point into the list being replaced.
static void editor_selection_replace(EditorCore* core, const EcsEntity* ids, u32 count, b32 resolve, b32 keep_repeats) {
    // Fill resets the count and writes from the front of s->ids (which reserve may also move), so
    // reading from s->ids itself would overwrite entries not yet read. The copy and the id set
    // share the scratch arena that temp_end releases.
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    EcsEntity* copy = nullptr;
    if (count) {
        copy = (EcsEntity*)arena_alloc(arena, (u64)count * sizeof(EcsEntity), 16, 0);
        memcpy(copy, ids, (u64)count * sizeof(EcsEntity));
    }
    Allocator scratch = editor_scratch_allocator(arena);
    editor_selection_fill(core, copy, count, resolve, keep_repeats, &scratch);
    temp_end(&scope);
}

void editor_selection_apply(EditorCore* core, const EcsEntity* ids, u32 count) {
    // Every apply increments the version, even when the filtered list comes out equal to the old
    // one.
    core->selection.version++;
    editor_selection_replace(core, ids, count, 1, 0);
}

void editor_selection_restore(EditorCore* core, const EcsEntity* ids, u32 count) {
    editor_selection_replace(core, ids, count, 0, 1);
    core->selection.version++;
}

// Compacts in place: kept never passes i, so each write overwrites an entry already read. Example:
// [A, B(dead), A, C] becomes [A, C]; moving C and the shorter count both mark a change, and the
// version grows once.
void editor_selection_upkeep(EditorCore* core) {
    EditorSelection* s = &core->selection;
    EcsWorld* w = core->world;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch = editor_scratch_allocator(arena);
    EditorIdSet seen = {};
    if (s->count > EDITOR_SELECTION_SCAN_LIMIT) editor_id_set_init(&seen, s->count, &scratch);
    u32 kept = 0;
    b32 changed = 0;
    for (u32 i = 0; i < s->count; ++i) {
        EcsEntity e = editor_entity_resolve(w, s->ids[i]);
        if (!ecs_entity_is_alive(w, e)) continue;
        b32 repeat = 0;
        if (seen.slots) {
            repeat = !editor_id_set_add(&seen, e);
        } else {
            for (u32 j = 0; j < kept && !repeat; ++j) repeat = s->ids[j] == e;
        }
        if (repeat) continue;
        // An id that resolved to a respawned entity also counts as a change, even with the count
        // unchanged.
        if (s->ids[kept] != e) changed = 1;
        s->ids[kept++] = e;
    }
    if (kept != s->count) changed = 1;
    s->count = kept;
    if (changed) s->version++;
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Selection steps

static u8* editor_selection_record(Arena* arena, const EcsEntity* ids, u32 count, u32* out_size) {
    // A u32 count followed by the raw 8-byte ids, unpadded: 3 ids give 4 + 24 = 28 bytes, in the
    // caller's scratch scope.
    u64 size = 4ull + 8ull * count;
    u8* r = (u8*)arena_alloc(arena, size, 16, 0);
    memcpy(r, &count, 4);
    if (count) memcpy(r + 4, ids, 8ull * count);
    *out_size = (u32)size;
    return r;
}

void editor_selection_set(EditorCore* core, const EcsEntity* ids, u32 count) {
    EditorSelection* s = &core->selection;
    // Unchanged means the same ids in the same order, so [A, B] against [B, A] still records a
    // step. The input is compared as given, before resolving.
    if (count == s->count && (count == 0 || memcmp(ids, s->ids, (u64)count * sizeof(EcsEntity)) == 0)) return;
    if (core->undo) {
        Arena* arena = tctx_scratch(nullptr);
        TempScope scope;
        temp_begin(&scope, arena);
        u32 before_size = 0, after_size = 0;
        // The after record holds the ids as requested; replaying it goes through apply, which
        // resolves them at that time.
        u8* before = editor_selection_record(arena, s->ids, s->count, &before_size);
        u8* after = editor_selection_record(arena, ids, count, &after_size);
        UndoTarget t = editor_step_target(core, &editor_selection_ops);
        undo_push_change(core->undo, &t, nullptr, before, before_size, after, after_size);
        temp_end(&scope);
    }
    editor_selection_apply(core, ids, count);
}

void editor_selection_step_apply(u64 core_word, u64, u64, const void* data, u32 size) {
    EditorCore* core = (EditorCore*)(uintptr_t)core_word;
    if (!core || !data || size < 4) return;
    u32 count = 0;
    memcpy(&count, data, 4);
    // In 64 bits: a count near 2^29 must not wrap past the check into a read beyond the record.
    if ((u64)size < 4ull + 8ull * (u64)count) return;
    // The ids sit at offset 4 of the record, so they are copied to 16-aligned scratch memory
    // before being read as 8-byte values.
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    EcsEntity* ids = nullptr;
    if (count) {
        ids = (EcsEntity*)arena_alloc(arena, 8ull * count, 16, 0);
        memcpy(ids, (const u8*)data + 4, 8ull * count);
    }
    editor_selection_apply(core, ids, count);
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Clicks

// The last position of `e` in the rows, -1 when absent (or 0).
static i64 editor_rows_last_of(const EcsEntity* rows, u32 n, EcsEntity e) {
    // Entity 0 is never looked up, so an empty anchor or primary cannot match a row.
    if (!e) return -1;
    for (u32 i = n; i-- > 0;)
        if (rows[i] == e) return i;
    return -1;
}

// If a range lacks a row position for either end it falls back to the toggle, and without a toggle
// to the entity alone.
void editor_selection_click(EditorCore* core, EcsEntity entity, i32 toggle, i32 range, EcsEntity anchor,
                            const EcsEntity* rows, u32 row_count) {
    EditorSelection* s = &core->selection;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    EcsEntity* list = nullptr;
    u32 n = 0;
    b32 done = 0;
    if (range && rows && row_count) {
        EcsEntity first = s->count ? s->ids[0] : 0;
        i64 anchor_at = editor_rows_last_of(rows, row_count, anchor);
        // With no anchor among the rows the primary starts the range; with an empty selection
        // start stays -1 and the range is skipped.
        i64 start = anchor_at >= 0 ? anchor_at : editor_rows_last_of(rows, row_count, first);
        i64 end = editor_rows_last_of(rows, row_count, entity);
        if (start >= 0 && end >= 0) {
            i64 step = end >= start ? 1 : -1;
            // Inclusive, in click direction: anchor at row 5 and click at row 2 give step -1 and n
            // = (2 - 5) x -1 + 1 = 4, listing rows 5, 4, 3, 2, so the anchor becomes primary.
            n = (u32)((end - start) * step + 1);
            list = (EcsEntity*)arena_alloc(arena, (u64)n * sizeof(EcsEntity), 16, 0);
            for (u32 i = 0; i < n; ++i) list[i] = rows[start + step * (i64)i];
            done = 1;
        }
    }
    if (!done && toggle) {
        list = (EcsEntity*)arena_alloc(arena, ((u64)s->count + 1) * sizeof(EcsEntity), 16, 0);
        b32 was_selected = 0;
        for (u32 i = 0; i < s->count; ++i) {
            if (s->ids[i] == entity) {
                was_selected = 1;
                continue;
            }
            list[n++] = s->ids[i];
        }
        // Toggling off keeps the others' order; toggling on appends, so the primary stays first
        // unless it was the one removed.
        if (!was_selected) list[n++] = entity;
        done = 1;
    }
    if (!done) {
        list = (EcsEntity*)arena_alloc(arena, sizeof(EcsEntity), 16, 0);
        list[n++] = entity;
    }
    editor_selection_set(core, list, n);
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Component accessors

void* editor_component_get(u64 world, u64 entity, u64 component) {
    // a, b and c carry the world, entity and component as words; resolving first lets replayed
    // edits reach a respawned entity.
    EcsWorld* w = (EcsWorld*)(uintptr_t)world;
    EcsEntity e = editor_entity_resolve(w, entity);
    if (!ecs_entity_is_alive(w, e)) return nullptr;
    return ecs_get(w, e, component);
}

void editor_component_set(u64 world, u64 entity, u64 component, const void* value, u32 size) {
    EcsWorld* w = (EcsWorld*)(uintptr_t)world;
    EcsEntity e = editor_entity_resolve(w, entity);
    const EcsComponentInfo* info = ecs_component_info(w, component);
    if (!ecs_entity_is_alive(w, e) || !info) return;
    // A zero-size component is a tag: setting it only adds it, and value and size are not read.
    if (info->size == 0) {
        ecs_add(w, e, component);
        return;
    }
    // ecs_set copies the component's whole size: a value of another size is not written.
    if (!value || size != info->size) return;
    ecs_set(w, e, component, value);
}

void editor_component_remove(u64 world, u64 entity, u64 component) {
    EcsWorld* w = (EcsWorld*)(uintptr_t)world;
    EcsEntity e = editor_entity_resolve(w, entity);
    if (!ecs_entity_is_alive(w, e)) return;
    ecs_remove(w, e, component);
}

// Here `a` is the world rather than the core, unlike the step ops above.
const UndoTargetOps editor_component_accessors = {editor_component_get, editor_component_set, editor_component_remove};

// Null also for a type whose fields are all handles, and for one with no fields at all, since the
// loop then finds none.
const TypeDesc* editor_component_editable_type(EcsWorld* world, EcsComponentId component) {
    const EcsComponentInfo* info = ecs_component_info(world, component);
    if (!info || !info->name) return nullptr;
    const TypeDesc* type = ecs_component_type(world, component);
    if (!type || type->size != info->size) return nullptr;
    for (u32 i = 0; i < type->field_count; ++i)
        if (type->fields[i].kind != FIELD_KIND_HANDLE) return type;
    return nullptr;
}

void editor_entity_mark_changed(EcsWorld* world, EcsEntity entity) {
    if (!entity) return;
    EcsEntityRecord* r = ecs_entity_record(world, entity);
    if (!r || !r->table) return;
    for (i32 i = 0; i < r->table->id_count; ++i) ecs_mark_changed(world, entity, r->table->ids[i]);
}

// ---------------------------------------------------------------------------------------------
// Component presence steps

void editor_component_push_presence(EditorCore* core, EcsEntity entity, EcsComponentId component, const TypeDesc* type,
                                    i32 added) {
    // Needs a history and a live value to snapshot, so an add is recorded after the component is
    // added and a removal before it is removed.
    if (!core->undo) return;
    EcsWorld* w = core->world;
    EcsEntity e = editor_entity_resolve(w, entity);
    const void* value = ecs_entity_is_alive(w, e) ? ecs_get(w, e, component) : nullptr;
    if (!value) return;
    if (!type) type = editor_component_editable_type(w, component);
    if (!type) return;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    u32 value_size = reflect_clone_size(type, value);
    u8* present = (u8*)arena_alloc(arena, (u64)EDITOR_COMPONENT_RECORD_BYTES + value_size, 16, 0);
    EditorComponentRecord head = {1, value_size, e, component};
    memcpy(present, &head, sizeof head);
    reflect_clone_save(type, value, present + EDITOR_COMPONENT_RECORD_BYTES);
    EditorComponentRecord absent = {0, 0, e, component};
    UndoTarget t = editor_step_target(core, &editor_component_ops);
    // The present record goes on the side where the component exists: after for an add, before for
    // a removal; the other side is a bare head with present 0.
    const void* before = added ? (const void*)&absent : present;
    const void* after = added ? present : (const void*)&absent;
    u32 before_size = added ? (u32)sizeof absent : EDITOR_COMPONENT_RECORD_BYTES + value_size;
    u32 after_size = added ? EDITOR_COMPONENT_RECORD_BYTES + value_size : (u32)sizeof absent;
    undo_begin_group(core->undo);
    undo_push_change(core->undo, &t, nullptr, before, before_size, after, after_size);
    undo_group_end(core->undo);
    temp_end(&scope);
}

void editor_component_step_apply(u64 core_word, u64, u64, const void* data, u32 size) {
    EditorCore* core = (EditorCore*)(uintptr_t)core_word;
    if (!core || !data || size < EDITOR_COMPONENT_RECORD_BYTES) return;
    EditorComponentRecord head;
    memcpy(&head, data, sizeof head);
    EcsWorld* w = core->world;
    EcsEntity e = editor_entity_resolve(w, head.entity);
    if (!ecs_entity_is_alive(w, e)) return;
    if (!head.present) {
        if (ecs_has(w, e, head.component)) ecs_remove(w, e, head.component);
        return;
    }
    // The editable type is looked up again at replay; a component that is no longer editable is
    // not restored.
    const TypeDesc* type = editor_component_editable_type(w, head.component);
    // In 64 bits, so that no value_size wraps past the check into a read beyond the record.
    if (!type || (u64)size < (u64)EDITOR_COMPONENT_RECORD_BYTES + (u64)head.value_size) return;
    if (!ecs_has(w, e, head.component)) ecs_add(w, e, head.component);
    void* value = ecs_get(w, e, head.component);
    if (!value) return;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    // The history's blocks are 4-byte aligned: the snapshot is read from an aligned copy.
    u8* snapshot = (u8*)arena_alloc(arena, head.value_size ? head.value_size : 1, 16, 0);
    memcpy(snapshot, (const u8*)data + EDITOR_COMPONENT_RECORD_BYTES, head.value_size);
    // Strings inside the value are rebuilt with the history's restore allocator when there is a
    // history, else with the core's.
    Allocator* strings = core->undo ? core->undo->restore_allocator : core->allocator;
    reflect_clone_restore(type, value, snapshot, strings);
    temp_end(&scope);
    editor_entity_mark_changed(w, e);
}

// ---------------------------------------------------------------------------------------------
// Prompt suggestions

void editor_entity_suggestion_accept(EditorPromptOutcome* out, void* source, const EditorSuggestion* suggestion) {
    memset(out, 0, sizeof *out);
    const EditorEntitySource* src = (const EditorEntitySource*)source;
    EditorCore* core = src ? src->core : nullptr;
    EcsEntity e = core && suggestion ? editor_entity_resolve(core->world, suggestion->item) : 0;
    if (core && ecs_entity_is_alive(core->world, e)) {
        editor_selection_set(core, &e, 1);
        return;
    }
    // Reached for a null source or suggestion, or an id resolving to no live entity; the copy
    // includes the terminating NUL.
    static const char gone[] = "that entity no longer exists";
    out->notice = 1;
    out->result.found = 1;
    out->result.message_len = (u32)sizeof gone - 1;
    memcpy(out->result.message, gone, sizeof gone);
}
