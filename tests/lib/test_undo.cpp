// Undo history: single-value edits through a direct pointer and through accessors over ECS
// components, groups, the redo tail, eviction from both rings, the wrapping data ring, multi-value
// edits that remove a value, raw changes, and the edits that record nothing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "lane_test_harness.h"
#include "lib/reflect.h"
#include "lib/reflect_clone.h"
#include "lib/strings.h"
#include "lib/undo.h"
#include "reflect_test_support.h"

// A namespace of its own: the unity batches share file scope, and these helper types keep the
// names their reflected descriptions print.
namespace undo_test {
namespace {

struct IntValue {
    i32 v;
};
static const FieldDesc IntValue_fields[] = {REFLECT_FIELD(IntValue, v, FIELD_KIND_I32)};
REFLECT_TYPE(IntValue, IntValue_fields);

struct Position {
    f32 x, y, z;
};
static const FieldDesc Position_fields[] = {REFLECT_FIELD(Position, x, FIELD_KIND_F32), REFLECT_FIELD(Position, y, FIELD_KIND_F32),
                                            REFLECT_FIELD(Position, z, FIELD_KIND_F32)};
REFLECT_TYPE(Position, Position_fields);

struct Health {
    i32 value;
};

// An owned text in the run-time String layout: restoring a longer text grows it.
struct Label {
    String text;
    u32 id;
};
static const FieldDesc Label_fields[] = {REFLECT_FIELD(Label, text, FIELD_KIND_STRING), REFLECT_FIELD(Label, id, FIELD_KIND_U32)};
REFLECT_TYPE_NOT_PORTABLE(Label, Label_fields, "text: pointer (8 bytes on 64-bit, 4 on wasm32)");

UndoHistory* make_history(u32 max_entries, u64 data_bytes = 0) {
    UndoHistoryDesc d = {};
    d.max_entries = max_entries;
    d.data_bytes = data_bytes;
    return undo_create(&d);
}

UndoTarget direct(void* p) {
    UndoTarget t = {};
    t.direct = p;
    return t;
}

i32 edit_int(UndoHistory* h, IntValue* value, i32 to) {
    UndoTarget t = direct(value);
    undo_begin_edit(h, &t, &IntValue_type, value);
    value->v = to;
    return undo_end_edit(h);
}

// Accessors over a world's components: a = world, b = entity, c = component id.
void* ecs_target_get(u64 a, u64 b, u64 c) { return ecs_get((EcsWorld*)a, b, c); }
void ecs_target_set(u64 a, u64 b, u64 c, const void* data, u32) { ecs_set((EcsWorld*)a, b, c, data); }
void ecs_target_remove(u64 a, u64 b, u64 c) { ecs_remove((EcsWorld*)a, b, c); }
const UndoTargetOps kEcsOps = {ecs_target_get, ecs_target_set, ecs_target_remove};

UndoTarget component(EcsWorld* w, EcsEntity e, EcsComponentId id) {
    UndoTarget t = {};
    t.use_accessor = 1;
    t.ops = &kEcsOps;
    t.a = (u64)(uintptr_t)w;
    t.b = e;
    t.c = id;
    return t;
}

EcsWorld* small_world() {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_MB(64);
    d.arena_commit = KX_KB(256);
    d.cmd_buffer_reserve = KX_MB(8);
    d.cmd_index_reserve = KX_MB(2);
    return ecs_world_create(&d);
}

// Raw changes of cells of one array; every set is logged so the order of application shows.
struct Cells {
    i32 values[8] = {};
    std::vector<std::pair<u64, i32>> sets;
};
Cells* g_cells = nullptr;
void* cell_get(u64, u64 b, u64) { return &g_cells->values[b]; }
void cell_set(u64, u64 b, u64, const void* data, u32 size) {
    memcpy(&g_cells->values[b], data, size);
    g_cells->sets.push_back({b, g_cells->values[b]});
}
void cell_remove(u64, u64, u64) {}
const UndoTargetOps kCellOps = {cell_get, cell_set, cell_remove};

i32 change_cell(UndoHistory* h, u64 index, i32 to, const char* label = "cell") {
    UndoTarget t = {};
    t.use_accessor = 1;
    t.ops = &kCellOps;
    t.b = index;
    i32 before = g_cells->values[index];
    g_cells->values[index] = to;
    return undo_push_change(h, &t, label, &before, 4, &to, 4);
}

struct CellsScope {
    Cells cells;
    CellsScope() { g_cells = &cells; }
    ~CellsScope() { g_cells = nullptr; }
};

}  // namespace

TEST(Undo, FiveEditsIntoFourEntriesUndoAndRedo) {
    UndoHistory* h = make_history(4);
    ASSERT_NE(h, nullptr);
    IntValue value = {0};
    for (i32 v = 1; v <= 5; ++v) EXPECT_EQ(edit_int(h, &value, v), 1) << v;
    EXPECT_EQ(h->count, 4u);
    EXPECT_EQ(h->cursor, 4u);  // the oldest group went; the cursor stays at the newest entry
    for (int i = 0; i < 4; ++i) undo_undo(h);
    EXPECT_EQ(value.v, 1);
    EXPECT_EQ(undo_can_undo(h), 0);
    undo_undo(h);
    EXPECT_EQ(value.v, 1);
    for (int i = 0; i < 4; ++i) undo_redo(h);
    EXPECT_EQ(value.v, 5);
    EXPECT_EQ(undo_can_redo(h), 0);
    undo_destroy(h);
}

TEST(Undo, GroupUndoneNewestFirstRedoneOldestFirst) {
    CellsScope scope;
    UndoHistory* h = make_history(16);
    EXPECT_EQ(change_cell(h, 7, 70), 1);  // a group of its own before the grouped edits
    undo_begin_group(h);
    undo_begin_group(h);  // nested: still one group
    EXPECT_EQ(change_cell(h, 0, 10), 1);
    EXPECT_EQ(undo_group_end(h), 1u);
    EXPECT_EQ(change_cell(h, 1, 11), 1);
    EXPECT_EQ(change_cell(h, 2, 12, "third"), 1);
    EXPECT_EQ(undo_group_end(h), 0u);
    u32 group = undo_top_group(h);
    EXPECT_EQ(group, 2u);

    undo_undo(h);
    std::vector<std::pair<u64, i32>> undone = {{2, 0}, {1, 0}, {0, 0}};
    EXPECT_EQ(scope.cells.sets, undone);
    EXPECT_EQ(scope.cells.values[7], 70);
    EXPECT_EQ(undo_top_group(h), 1u);
    EXPECT_EQ(h->applied_direction, 1u);
    EXPECT_STREQ(std::string(h->applied_label, 4).c_str(), "cell");

    scope.cells.sets.clear();
    undo_redo(h);
    std::vector<std::pair<u64, i32>> redone = {{0, 10}, {1, 11}, {2, 12}};
    EXPECT_EQ(scope.cells.sets, redone);
    EXPECT_EQ(undo_top_group(h), group);
    EXPECT_EQ(h->applied_direction, 0u);
    EXPECT_EQ(std::string(h->applied_label, 5), "third");
    EXPECT_EQ(h->applied_counter, 6u);
    undo_destroy(h);
}

TEST(Undo, EditAfterUndoDropsTheRedoTail) {
    UndoHistory* h = make_history(8);
    IntValue value = {0};
    for (i32 v = 1; v <= 3; ++v) edit_int(h, &value, v);
    undo_undo(h);
    undo_undo(h);
    EXPECT_EQ(value.v, 1);
    EXPECT_EQ(undo_can_redo(h), 1);
    u64 used_after_first = h->entries[h->first].ring_used;
    EXPECT_EQ(edit_int(h, &value, 9), 1);
    EXPECT_EQ(undo_can_redo(h), 0);
    EXPECT_EQ(h->count, 2u);
    undo_undo(h);
    EXPECT_EQ(value.v, 1);
    undo_undo(h);
    EXPECT_EQ(value.v, 0);
    undo_redo(h);
    undo_redo(h);
    EXPECT_EQ(value.v, 9);
    // The ring holds exactly the two live entries' blocks.
    EXPECT_EQ(h->ring.used, 2 * used_after_first);
    undo_destroy(h);
}

TEST(Undo, EditsThatRecordNothing) {
    UndoHistory* h = make_history(8);
    IntValue value = {0};
    edit_int(h, &value, 1);
    edit_int(h, &value, 2);
    undo_undo(h);
    u64 used_first = h->entries[h->first].ring_used;
    u64 head_first = h->entries[h->first].ring_head;

    // Begin and end with no change: nothing pushed, the undone entry gone, the ring as after the
    // redo tail was dropped.
    undo_set_next_label(h, "kept?");
    UndoTarget t = direct(&value);
    undo_begin_edit(h, &t, &IntValue_type, &value);
    EXPECT_EQ(undo_end_edit(h), 0);
    EXPECT_EQ(h->count, 1u);
    EXPECT_EQ(undo_can_redo(h), 0);
    EXPECT_EQ(h->ring.used, used_first);
    EXPECT_EQ(h->ring.head, head_first);
    EXPECT_EQ(h->next_label[0], 0);  // cleared by an edit that ended

    // Group end at depth 0.
    u32 counter = h->group_counter;
    EXPECT_EQ(undo_group_end(h), 0u);
    EXPECT_EQ(h->group_depth, 0u);
    EXPECT_EQ(h->group_counter, counter);

    // Ignored begins and ends.
    EXPECT_EQ(undo_end_edit(h), 0);
    undo_begin_edit(h, &t, nullptr, &value);
    undo_begin_edit(h, &t, &IntValue_type, nullptr);
    EXPECT_EQ(h->edit_open, 0u);
    EXPECT_EQ(undo_push_change(nullptr, &t, "x", &value, 4, &value, 4), 0);
    EXPECT_EQ(undo_push_change(h, &t, "x", &value, 4, &value, 4), 0);  // a direct target has no set
    EXPECT_EQ(h->count, 1u);
    undo_set_next_label(nullptr, "ignored");
    undo_destroy(h);
}

TEST(Undo, ValueGoneDuringTheEditKeepsTheLabel) {
    LaneTestSolo solo;
    EcsWorld* w = small_world();
    EcsComponentId pos = ecs_component_register(w, sizeof(Position), alignof(Position), "Position");
    EcsEntity e = ecs_entity_new(w);
    Position p = {1, 2, 3};
    ecs_set(w, e, pos, &p);
    UndoHistory* h = make_history(8);
    UndoTarget t = component(w, e, pos);
    undo_set_next_label(h, "move");
    undo_begin_edit(h, &t, &Position_type, ecs_get(w, e, pos));
    EXPECT_NE(h->ring.used, 0u);
    ecs_remove(w, e, pos);
    EXPECT_EQ(undo_end_edit(h), 0);
    EXPECT_EQ(h->count, 0u);
    EXPECT_EQ(h->ring.used, 0u);
    EXPECT_EQ(std::string(h->next_label), "move");
    undo_destroy(h);
}

TEST(Undo, ComponentEditThroughAccessors) {
    LaneTestSolo solo;
    EcsWorld* w = small_world();
    EcsComponentId pos = ecs_component_register(w, sizeof(Position), alignof(Position), "Position");
    EcsEntity e = ecs_entity_new(w);
    Position p = {1, 2, 3};
    ecs_set(w, e, pos, &p);
    UndoHistory* h = make_history(8);
    UndoTarget t = component(w, e, pos);
    undo_set_next_label(h, "move");
    undo_begin_edit(h, &t, &Position_type, ecs_get(w, e, pos));
    Position q = {4, 5, 6};
    ecs_set(w, e, pos, &q);
    EXPECT_EQ(undo_end_edit(h), 1);
    EXPECT_EQ(std::string(h->entries[h->first].label), "move");
    undo_undo(h);
    EXPECT_EQ(((Position*)ecs_get(w, e, pos))->x, 1.0f);
    EXPECT_EQ(((Position*)ecs_get(w, e, pos))->z, 3.0f);
    undo_redo(h);
    EXPECT_EQ(((Position*)ecs_get(w, e, pos))->y, 5.0f);
    // Gone before undo: nothing is written and nothing fails.
    ecs_remove(w, e, pos);
    undo_undo(h);
    EXPECT_EQ(ecs_get(w, e, pos), nullptr);
    undo_destroy(h);
}

TEST(Undo, MultiEditRemovedValueRecreatedByUndoRemovedByRedo) {
    LaneTestSolo solo;
    EcsWorld* w = small_world();
    EcsComponentId pos = ecs_component_register(w, sizeof(Position), alignof(Position), "Position");
    EcsComponentId hp = ecs_component_register(w, sizeof(Health), alignof(Health), "Health");
    EcsEntity a = ecs_entity_new(w);
    EcsEntity b = ecs_entity_new(w);
    Position p = {1, 2, 3};
    Health life = {42};
    ecs_set(w, a, pos, &p);
    ecs_set(w, b, hp, &life);

    UndoHistory* h = make_history(8);
    undo_set_next_label(h, "multi");
    undo_begin_multi_edit(h);
    UndoTarget ta = component(w, a, pos);
    UndoTarget tb = component(w, b, hp);
    UndoTarget tc = component(w, a, hp);  // absent now, added during the edit
    undo_watch_value(h, &ta, sizeof(Position));
    undo_watch_value(h, &tb, sizeof(Health));
    undo_watch_value(h, &tc, sizeof(Health));
    Position q = {7, 8, 9};
    Health fresh = {5};
    ecs_set(w, a, pos, &q);
    ecs_remove(w, b, hp);
    ecs_set(w, a, hp, &fresh);
    undo_end_multi_edit(h);
    ASSERT_EQ(h->count, 1u);
    EXPECT_EQ(h->entries[h->first].kind, (u32)UNDO_KIND_MULTI);
    EXPECT_EQ(h->entries[h->first].value_count, 3u);
    EXPECT_EQ(h->next_label[0], 0);

    undo_undo(h);
    ASSERT_NE(ecs_get(w, b, hp), nullptr);
    EXPECT_EQ(((Health*)ecs_get(w, b, hp))->value, 42);
    EXPECT_EQ(((Position*)ecs_get(w, a, pos))->x, 1.0f);
    EXPECT_EQ(ecs_get(w, a, hp), nullptr);

    undo_redo(h);
    EXPECT_EQ(ecs_get(w, b, hp), nullptr);
    EXPECT_EQ(((Position*)ecs_get(w, a, pos))->y, 8.0f);
    ASSERT_NE(ecs_get(w, a, hp), nullptr);
    EXPECT_EQ(((Health*)ecs_get(w, a, hp))->value, 5);

    // A multi-value edit in which nothing changed records nothing and keeps the redo tail.
    undo_undo(h);
    undo_begin_multi_edit(h);
    undo_watch_value(h, &ta, sizeof(Position));
    undo_end_multi_edit(h);
    EXPECT_EQ(undo_can_redo(h), 1);
    undo_destroy(h);
}

TEST(Undo, OpenGroupIsNeverEvicted) {
    CellsScope scope;
    // Entry ring full of the open group.
    UndoHistory* h = make_history(4);
    undo_begin_group(h);
    for (i32 i = 0; i < 4; ++i) EXPECT_EQ(change_cell(h, (u64)i, i + 1), 1);
    EXPECT_EQ(change_cell(h, 4, 5), 0);
    EXPECT_EQ(h->count, 4u);
    undo_group_end(h);
    EXPECT_EQ(change_cell(h, 4, 5), 1);  // closed: the whole group goes at once
    EXPECT_EQ(h->count, 1u);
    undo_destroy(h);

    // Data ring full of the open group: each raw change of two ints takes two 8-byte blocks.
    scope.cells = Cells();
    h = make_history(64, 64);
    EXPECT_EQ(change_cell(h, 7, 1), 1);  // an older group that may go
    undo_begin_group(h);
    for (i32 i = 0; i < 4; ++i) EXPECT_EQ(change_cell(h, (u64)i, i + 1), 1) << i;
    u64 used = h->ring.used;
    EXPECT_EQ(change_cell(h, 5, 6), 0);
    EXPECT_EQ(h->ring.used, used);
    EXPECT_EQ(h->count, 4u);  // the older group was dropped on the way and stays dropped
    undo_group_end(h);
    undo_undo(h);
    EXPECT_EQ(scope.cells.values[0], 0);
    EXPECT_EQ(scope.cells.values[3], 0);
    EXPECT_EQ(undo_can_undo(h), 0);
    undo_destroy(h);
}

TEST(Undo, RingWrapsWithASkipMarker) {
    u8 storage[32] = {};
    UndoDataRing r = {storage, sizeof storage, 0, 0, 0, 0};
    ASSERT_NE(undo_ring_alloc(&r, 8), nullptr);  // [0, 12)
    ASSERT_NE(undo_ring_alloc(&r, 6), nullptr);  // [12, 24): 6 bytes padded to 8
    EXPECT_EQ(undo_ring_alloc(&r, 8), nullptr);  // 12 more do not fit in 8
    undo_ring_pop(&r);
    EXPECT_EQ(r.tail, 12u);
    u8* p = undo_ring_alloc(&r, 8);  // 8 bytes at the end are skipped, the block starts at 0
    ASSERT_EQ(p, storage + 4);
    EXPECT_EQ(r.head, 12u);
    EXPECT_EQ(r.used, 32u);
    u32 marker = 1;
    memcpy(&marker, storage + 24, 4);
    EXPECT_EQ(marker, 0u);
    undo_ring_pop(&r);  // the block at 12
    EXPECT_EQ(r.tail, 24u);
    undo_ring_pop(&r);  // the skipped end, then the block at 0
    EXPECT_EQ(r.tail, 12u);
    EXPECT_EQ(r.used, 0u);
    EXPECT_EQ(r.freed, 44u);
    EXPECT_EQ(undo_ring_alloc(&r, 0), nullptr);
    undo_ring_pop(&r);
    EXPECT_EQ(r.used, 0u);
}

TEST(Undo, WrappedHistoryUndoesAndRedoesEveryKeptEntry) {
    CellsScope scope;
    // Blocks of 8 and 12 bytes in a 100-byte ring keep it wrapping at varying offsets.
    UndoHistory* h = make_history(64, 100);
    for (i32 i = 1; i <= 40; ++i) {
        if (i % 3 == 0) {
            UndoTarget t = {};
            t.use_accessor = 1;
            t.ops = &kCellOps;
            t.b = 5;
            i32 before[2] = {scope.cells.values[5], 0};
            i32 after[2] = {i, 0};
            scope.cells.values[5] = i;
            ASSERT_EQ(undo_push_change(h, &t, "pair", before, 8, after, 8), 1) << i;
        } else {
            ASSERT_EQ(change_cell(h, (u64)(i % 4), i), 1) << i;
        }
    }
    Cells final_state = scope.cells;
    u32 kept = h->count;
    EXPECT_LT(kept, 40u);
    while (undo_can_undo(h)) undo_undo(h);
    while (undo_can_redo(h)) undo_redo(h);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(scope.cells.values[i], final_state.values[i]) << i;
    EXPECT_EQ(h->count, kept);
    undo_destroy(h);
}

TEST(Undo, OpenSingleEditRefusesOtherEntries) {
    CellsScope scope;
    UndoHistory* h = make_history(8);
    IntValue value = {3};
    UndoTarget t = direct(&value);
    undo_begin_edit(h, &t, &IntValue_type, &value);
    EXPECT_EQ(change_cell(h, 0, 1), 0);
    undo_begin_multi_edit(h);
    UndoTarget cell = {};
    cell.use_accessor = 1;
    cell.ops = &kCellOps;
    undo_watch_value(h, &cell, 4);
    scope.cells.values[0] = 99;
    undo_end_multi_edit(h);
    EXPECT_EQ(h->count, 0u);
    value.v = 4;
    EXPECT_EQ(undo_end_edit(h), 1);
    undo_undo(h);
    EXPECT_EQ(value.v, 3);  // the before data was not overwritten
    undo_destroy(h);
}

TEST(Undo, StringValueRestoredThroughTheRestoreAllocator) {
    ArenaAllocator restore(KX_MB(1));
    UndoHistoryDesc d = {};
    d.restore_allocator = restore.get();
    UndoHistory* h = undo_create(&d);
    char first[] = "short";
    char second[] = "a much longer label";
    Label label = {{first, 5}, 1};
    UndoTarget t = direct(&label);
    undo_begin_edit(h, &t, &Label_type, &label);
    label.text = {second, (u32)strlen(second)};
    label.id = 2;
    EXPECT_EQ(undo_end_edit(h), 1);
    undo_undo(h);
    EXPECT_EQ(std::string(label.text.value, label.text.len), "short");
    EXPECT_EQ(label.id, 1u);
    undo_redo(h);
    EXPECT_EQ(std::string(label.text.value, label.text.len), "a much longer label");
    EXPECT_EQ(label.id, 2u);
    undo_destroy(h);
}

TEST(Undo, CallerAllocatorAndSnapshotTooBigForTheRing) {
    ArenaAllocator mem(KX_MB(4));
    UndoHistoryDesc d = {};
    d.allocator = mem.get();
    d.data_bytes = 30;  // rounded up to 32
    UndoHistory* h = undo_create(&d);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ring.size, 32u);
    EXPECT_EQ(h->arena, nullptr);
    struct Wide {
        u8 bytes[40];
    } wide = {};
    // Plain bytes: snapshotted by size.
    static const TypeDesc Wide_type = {"Wide", 40, 1, 0, 1, nullptr, reflect_name_hash("Wide"), nullptr};
    UndoTarget t = direct(&wide);
    undo_begin_edit(h, &t, &Wide_type, &wide);
    EXPECT_EQ(h->edit_open, 0u);  // no room even in an empty ring
    EXPECT_EQ(undo_end_edit(h), 0);
    undo_destroy(h);
}

}  // namespace undo_test
