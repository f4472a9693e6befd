// Undo history: edits recorded so that they can be undone and redone in groups.
//
// A history keeps a fixed ring of entries and a fixed byte ring of value data; when either is
// full the oldest whole groups are dropped, never the group that is still open. Three kinds of
// edit are recorded:
// - a single value of a reflected type, snapshotted before and after (undo_begin_edit,
//   undo_end_edit); an edit that changed no byte records nothing;
// - a set of raw values watched during a multi-value edit (undo_begin_multi_edit,
//   undo_watch_value, undo_end_multi_edit), for example several components of several entities;
//   a value may appear or disappear during the edit;
// - an opaque change given as before and after bytes (undo_push_change).
// The history never knows what it edits: every entry names its value through an UndoTarget, a
// direct pointer or three caller operations (get, set, remove) with three u64 arguments (for a
// component of an entity: the world, the entity and the component id).
//
// Data ring: blocks of a u32 length and the data padded to 4 bytes; a length of 0 marks that the
// rest of the buffer up to its end was skipped. Every entry owns two blocks, its before data and
// its after data, in that order, so the ring gives blocks back in the order entries are dropped.
//
// Rules for callers:
// - A history belongs to one editing context and is used from one thread (the main lane); there
//   are no locks. Nothing here logs or asserts: a failed or empty edit is a 0 result or nothing
//   recorded, with the data ring rolled back to where the edit began.
// - While a single-value edit is open its before data must stay the newest data in the ring:
//   undo_push_change returns 0 and undo_end_multi_edit records nothing until it ends. Undo and
//   redo are not called while an edit is open.
// - The values watched in one multi-value edit share the first value's operations and first
//   argument a; only b and c are kept per value. Multi-value edits and raw changes need a target
//   with operations (use_accessor set); others are ignored or refused.
// - Labels are up to 16 bytes of caller text, not NUL-terminated when all 16 are used.
// - Memory is reserved at creation: recording allocates nothing but watched copies (in the watch
//   arena) and a longer watch list.
#pragma once
#include "lib/memory.h"

struct Arena;
struct TypeDesc;

enum {
    UNDO_LABEL_BYTES = 16,
    UNDO_KIND_SINGLE = 0,
    UNDO_KIND_MULTI = 3,
    UNDO_KIND_RAW = 4,
};

struct UndoHistoryDesc {
    Allocator* allocator;        // the history's own memory; null: an arena of its own
    u64 arena_reserve;           // 2 MiB; only without an allocator
    u64 arena_commit;            // 64 KiB; only without an allocator
    u64 data_bytes;              // 128 KiB: the value-data ring, rounded up to a multiple of 4
    u32 max_entries;             // 256: the entry ring
    Allocator* restore_allocator;  // grows strings and arrays on restore; null: the history's allocator
};

typedef void* (*UndoGetFn)(u64 a, u64 b, u64 c);  // the current value, or null when it does not exist
typedef void (*UndoSetFn)(u64 a, u64 b, u64 c, const void* data, u32 size);  // create or overwrite
typedef void (*UndoRemoveFn)(u64 a, u64 b, u64 c);

struct UndoTargetOps {
    UndoGetFn get;
    UndoSetFn set;
    UndoRemoveFn remove;
};

struct UndoTarget {
    u32 use_accessor;  // 0: the value is at `direct`; otherwise reached through `ops`
    void* direct;
    const UndoTargetOps* ops;
    u64 a, b, c;
};

struct UndoEntry {
    u32 kind;  // UNDO_KIND_*
    UndoTarget target;
    const TypeDesc* type;  // UNDO_KIND_SINGLE only
    u32 before_size;
    u32 after_size;
    u32 value_count;  // UNDO_KIND_MULTI only
    u8* before;       // into the data ring
    u8* after;
    u64 ring_head, ring_used, ring_freed;  // the ring right after this entry's data was stored
    char label[UNDO_LABEL_BYTES];
    u32 group;
};

struct UndoDataRing {
    u8* data;
    u64 size;
    u64 tail;   // oldest block
    u64 head;   // next write
    u64 used;   // bytes in use, skipped ends included
    u64 freed;  // running total of bytes given back
};

struct UndoRingMark {
    u64 head, used, freed;
};

struct UndoWatched {
    UndoTarget target;
    u32 size;
    u32 present;
    u8* copy;  // in the watch arena; null when absent or size 0
};

struct UndoHistory {
    Arena* arena;  // null with a caller allocator
    Allocator* allocator;
    Allocator allocator_storage;
    UndoDataRing ring;
    // Entries 0 .. cursor - 1 (counted from `first`) are applied; cursor .. count - 1 are undone.
    u32 capacity;
    u32 count;
    UndoEntry* entries;
    u32 first;
    u32 cursor;
    // The open single-value edit.
    u32 edit_open;
    UndoTarget edit_target;
    const TypeDesc* edit_type;
    u8* edit_before;
    u32 edit_before_size;
    UndoRingMark edit_mark;
    Allocator* restore_allocator;
    // The open multi-value edit.
    u32 multi_open;
    u32 multi_failed;  // a watched copy did not fit the watch arena: the edit records nothing
    Arena* watch_arena;
    Allocator watch_allocator;
    UndoWatched* watched;
    u32 watched_count;
    u32 watched_capacity;
    char next_label[UNDO_LABEL_BYTES];
    u32 group_counter;  // the last id handed out; ids start at 1
    u32 group_depth;
    u32 open_group;
    // What undo or redo applied last, for display.
    u32 applied_counter;  // grows with every entry applied
    char applied_label[UNDO_LABEL_BYTES];
    UndoTarget applied_target;
    u32 applied_direction;  // 1 after undo, 0 after redo
};

// Null when the history's arena, watch arena or memory cannot be had.
UndoHistory* undo_create(const UndoHistoryDesc* desc);
// Releases the watch arena and the history's own arena; with a caller allocator the record, the
// entries and the data ring are left to that allocator.
void undo_destroy(UndoHistory* h);

// Groups nest; the outermost begin starts a new id. undo_group_end leaves one level (nothing at
// depth 0) and returns the remaining depth.
void undo_begin_group(UndoHistory* h);
u32 undo_group_end(UndoHistory* h);
// The label of the next entry an edit pushes (copied up to a NUL or 16 bytes); ignored for null.
void undo_set_next_label(UndoHistory* h, const char* label);

// Single-value edit: begin snapshots the value now, end snapshots it again and pushes an entry
// when any byte changed (1), else 0. Begin is ignored while an edit is open, for a null type or
// value, and for a value whose snapshot is empty.
void undo_begin_edit(UndoHistory* h, const UndoTarget* target, const TypeDesc* type, const void* value);
i32 undo_end_edit(UndoHistory* h);

void undo_begin_multi_edit(UndoHistory* h);
void undo_watch_value(UndoHistory* h, const UndoTarget* target, u32 size);
void undo_end_multi_edit(UndoHistory* h);

// 1 when pushed; 0 for a null history, null data, a size of 0, a target without operations, an
// open single-value edit or data that cannot be stored. The next label is neither used nor cleared.
i32 undo_push_change(UndoHistory* h, const UndoTarget* target, const char* label, const void* before, u32 before_size,
                     const void* after, u32 after_size);

// Move the cursor by one whole group, applying before data (undo, newest first) or after data
// (redo, oldest first).
void undo_undo(UndoHistory* h);
void undo_redo(UndoHistory* h);
i32 undo_can_undo(const UndoHistory* h);
i32 undo_can_redo(const UndoHistory* h);
// The group id of the newest applied entry; 0 when none.
u32 undo_top_group(const UndoHistory* h);

// The steps the operations above are made of.
void undo_truncate_redo(UndoHistory* h);
u8* undo_ring_alloc(UndoDataRing* r, u32 n);
void undo_ring_pop(UndoDataRing* r);
b32 undo_evict_oldest_group(UndoHistory* h);
u8* undo_alloc_data(UndoHistory* h, u32 n);
u8* undo_copy_data(UndoHistory* h, const void* data, u32 n);
b32 undo_reserve_entry(UndoHistory* h);
