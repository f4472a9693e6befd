/*
 * Keeps an undo history as a circular table of UndoEntry slots, counted from `first`, with each
 * entry's before and after bytes stored as two blocks in a byte ring (UndoDataRing), where every
 * block is a u32 length followed by data padded to 4. Three kinds of entry are recorded: a single
 * reflected value bracketed by undo_begin_edit and undo_end_edit, a set of watched values
 * bracketed by undo_begin_multi_edit and undo_end_multi_edit, and a raw change given as two byte
 * buffers. `cursor` splits applied entries from redoable ones, and every new record first drops
 * the redoable entries and rolls the ring back to the mark saved with the last applied entry. When
 * the ring or the table is full, whole groups are evicted, oldest first. Undo and redo walk one
 * group at a time and record the last applied label, target and direction.
 */
#include "lib/undo.h"

#include <string.h>

#include "lib/allocator_arena_native.h"
#include "lib/reflect_clone.h"

// Used in place of any zero field of the desc: a 2 MiB reserve, a 64 KiB commit, a 128 KiB data
// ring and 256 entries.
enum : u64 {
    UNDO_DEFAULT_RESERVE = 2ull << 20,
    UNDO_DEFAULT_COMMIT = 64ull << 10,
    UNDO_DEFAULT_DATA_BYTES = 128ull << 10,
    UNDO_WATCH_RESERVE = 1ull << 20,
    UNDO_WATCH_COMMIT = 64ull << 10,
};
enum : u32 {
    UNDO_DEFAULT_MAX_ENTRIES = 256,
    UNDO_FIRST_WATCH_CAPACITY = 16,
    UNDO_RECORD_HEADER_BYTES = 24,  // b u64, c u64, size u32, present u32
};

// Rounds up to a multiple of 4: 5 gives 8 and 8 stays 8, so every ring block starts 4-aligned.
static u32 pad4(u32 n) { return (n + 3u) & ~3u; }

// Copies at most UNDO_LABEL_BYTES bytes and zeros the rest, so a shorter label ends in NUL and a
// null label leaves the field all zeros.
static void label_copy(char* out, const char* label) {
    memset(out, 0, UNDO_LABEL_BYTES);
    if (!label) return;
    for (u32 i = 0; i < UNDO_LABEL_BYTES && label[i]; ++i) out[i] = label[i];
}

// `i` counts from the oldest entry: with capacity 256 and first 250, i = 10 is slot 4.
static UndoEntry* entry_at(UndoHistory* h, u32 i) { return &h->entries[(h->first + i) % h->capacity]; }

// A direct target is its pointer; an accessor target asks get(a, b, c), and one without get reads
// as absent.
static void* target_value(const UndoTarget* t) {
    if (!t->use_accessor) return t->direct;
    return (t->ops && t->ops->get) ? t->ops->get(t->a, t->b, t->c) : nullptr;
}

// Multi and raw entries are replayed through set, get and remove, so a target without all three is
// refused.
static b32 target_has_ops(const UndoTarget* t) {
    return t && t->use_accessor && t->ops && t->ops->get && t->ops->set && t->ops->remove;
}

// ---- creation ----

UndoHistory* undo_create(const UndoHistoryDesc* desc) {
    // A null desc is taken as all zeros, so every field falls back to its default.
    UndoHistoryDesc d = desc ? *desc : UndoHistoryDesc{};
    if (!d.arena_reserve) d.arena_reserve = UNDO_DEFAULT_RESERVE;
    if (!d.arena_commit) d.arena_commit = UNDO_DEFAULT_COMMIT;
    if (!d.data_bytes) d.data_bytes = UNDO_DEFAULT_DATA_BYTES;
    if (!d.max_entries) d.max_entries = UNDO_DEFAULT_MAX_ENTRIES;
    // A ring size that is a multiple of 4 keeps every distance to the end a multiple of 4, so a
    // wrap always leaves room for the 4-byte skip marker.
    d.data_bytes = (d.data_bytes + 3) & ~3ull;

    UndoHistory* h = nullptr;
    Arena* own = nullptr;
    // With a caller allocator the history lives in that allocator's memory and h->arena stays
    // null, so undo_destroy does not free it.
    if (d.allocator) {
        h = (UndoHistory*)allocator_alloc(d.allocator, sizeof(UndoHistory), 16, 1);
        if (!h) return nullptr;
        // The allocator is copied into the record, and h->allocator points at this copy.
        h->allocator_storage = *d.allocator;
    } else {
        // The reservation holds at least the record, the entries, the data ring and the first
        // watch list, whatever reserve was asked for.
        u64 need = sizeof(UndoHistory) + (u64)d.max_entries * sizeof(UndoEntry) + d.data_bytes +
                   (u64)UNDO_FIRST_WATCH_CAPACITY * sizeof(UndoWatched) + 256;
        // KX_MAX grows a small requested reserve to what the allocations below take, plus 256
        // bytes of headroom.
        own = arena_create_tagged(KX_MAX(d.arena_reserve, need), d.arena_commit, __FILE__, __LINE__);
        if (!own) return nullptr;
        own->name = "undo: history";
        if (own->tracked) memory_tracker_set_owner(own->tracker_id, own, own->name);
        h = (UndoHistory*)arena_alloc(own, sizeof(UndoHistory), 16, 1);
        allocator_from_arena(&h->allocator_storage, own);
    }
    h->arena = own;
    h->allocator = &h->allocator_storage;
    h->capacity = d.max_entries;
    h->entries = (UndoEntry*)allocator_alloc(h->allocator, (u64)d.max_entries * sizeof(UndoEntry), 16, 1);
    h->ring.data = (u8*)allocator_alloc(h->allocator, d.data_bytes, 16, 1);
    h->ring.size = d.data_bytes;
    h->watched = (UndoWatched*)allocator_alloc(h->allocator, UNDO_FIRST_WATCH_CAPACITY * sizeof(UndoWatched), 16, 1);
    h->watched_capacity = UNDO_FIRST_WATCH_CAPACITY;
    // The watched copies live in their own arena, so each multi edit can reset it without touching
    // the entries or the ring.
    h->watch_arena = arena_create_tagged(UNDO_WATCH_RESERVE, UNDO_WATCH_COMMIT, __FILE__, __LINE__);
    // When any allocation fails, the arenas made here are destroyed and no history is returned.
    if (!h->entries || !h->ring.data || !h->watched || !h->watch_arena) {
        if (h->watch_arena) arena_destroy(h->watch_arena);
        if (own) arena_destroy(own);
        return nullptr;
    }
    h->watch_arena->name = "undo: watched values";
    if (h->watch_arena->tracked) memory_tracker_set_owner(h->watch_arena->tracker_id, h->watch_arena, h->watch_arena->name);
    allocator_from_arena(&h->watch_allocator, h->watch_arena);
    // Restored single values allocate from restore_allocator, or from the history's own allocator
    // when none is given.
    h->restore_allocator = d.restore_allocator ? d.restore_allocator : h->allocator;
    return h;
}

// Only the arenas created by undo_create are destroyed; memory taken from a caller allocator stays
// with that allocator's owner.
void undo_destroy(UndoHistory* h) {
    if (!h) return;
    arena_destroy(h->watch_arena);
    if (h->arena) arena_destroy(h->arena);
}

// ---- groups and labels ----

void undo_begin_group(UndoHistory* h) {
    // Only the outermost begin takes a new id. The record is zero-allocated, so ids start at 1 and
    // group 0 is never handed out.
    if (h->group_depth++ == 0) h->open_group = ++h->group_counter;
}

u32 undo_group_end(UndoHistory* h) {
    // Extra ends stop at depth 0. Once the depth is 0, open_group is no longer used by push_entry.
    if (h->group_depth > 0) --h->group_depth;
    return h->group_depth;
}

void undo_set_next_label(UndoHistory* h, const char* label) {
    if (h) label_copy(h->next_label, label);
}

u32 undo_top_group(const UndoHistory* h) {
    if (!h || h->cursor == 0) return 0;
    // Gives the group of the newest applied entry, the one undo_undo would revert.
    return h->entries[(h->first + h->cursor - 1) % h->capacity].group;
}

i32 undo_can_undo(const UndoHistory* h) { return h && h->cursor != 0; }
i32 undo_can_redo(const UndoHistory* h) { return h && h->cursor < h->count; }

// ---- the data ring ----

u8* undo_ring_alloc(UndoDataRing* r, u32 n) {
    // A zero length would read as the skip marker, so no block is made for it.
    if (n == 0) return nullptr;  // a length of 0 is the skip marker
    // Worked case: size 64, head 56, used 20 (tail at 36), n 10. The block is 16 bytes and 44 are
    // free, but only 8 are left before the end. The 8 + 16 bytes fit, so a 0 marker goes at 56,
    // used rises to 28, the block goes at 0, head becomes 16 and used 44.
    u64 block = 4ull + pad4(n);
    u64 free_bytes = r->size - r->used;
    if (block > free_bytes) return nullptr;
    u64 to_end = r->size - r->head;
    u64 at;
    if (block <= to_end) {
        at = r->head;
    } else {
        // The bytes skipped at the end count as used, so the wrapped block must fit in what is
        // left.
        if (block + to_end > free_bytes) return nullptr;
        if (to_end >= 4) memset(r->data + r->head, 0, 4);
        r->used += to_end;
        at = 0;
    }
    u32 len = n;
    memcpy(r->data + at, &len, 4);
    r->head = at + block;
    // Head wraps at the end, so a block never starts at offset `size`.
    if (r->head == r->size) r->head = 0;
    r->used += block;
    return r->data + at + 4;
}

// `freed` only grows; it counts every byte ever given back, which ring_rollback needs.
static void ring_give_back(UndoDataRing* r, u64 bytes) {
    r->used -= bytes;
    r->freed += bytes;
}

// Gives back the oldest block. A zero length at the tail is a wrap marker: the bytes up to the end
// are released and the real block is read at 0.
void undo_ring_pop(UndoDataRing* r) {
    if (r->used == 0) return;
    u32 len = 0;
    memcpy(&len, r->data + r->tail, 4);
    if (len == 0) {
        ring_give_back(r, r->size - r->tail);
        r->tail = 0;
        if (r->used == 0) return;
        memcpy(&len, r->data, 4);
    }
    ring_give_back(r, 4ull + pad4(len));
    r->tail += 4ull + pad4(len);
    if (r->tail == r->size) r->tail = 0;
}

static UndoRingMark ring_mark(const UndoDataRing* r) { return UndoRingMark{r->head, r->used, r->freed}; }

// Back to the mark: the bytes stored since are dropped, those given back since stay given back.
static void ring_rollback(UndoDataRing* r, UndoRingMark m) {
    r->head = m.head;
    // The bytes used at the mark, less the bytes popped since: mark used 40 and freed 100, then 24
    // bytes stored and 16 popped (freed 116), give 40 + 100 - 116 = 24.
    r->used = m.used + m.freed - r->freed;
    // An empty ring puts tail on head so the next store and pop agree on where the data starts.
    if (r->used == 0) r->tail = r->head;
}

// ---- entries ----

static void drop_oldest_entry(UndoHistory* h) {
    // Each entry owns two blocks, before then after, stored in entry order, so the two oldest
    // blocks are its own.
    undo_ring_pop(&h->ring);
    undo_ring_pop(&h->ring);
    h->first = (h->first + 1) % h->capacity;
    h->count--;
    // Indices shift down by one, so the cursor moves with them and still marks the same applied
    // entry.
    if (h->cursor) h->cursor--;
}

b32 undo_evict_oldest_group(UndoHistory* h) {
    if (h->count == 0) return 0;
    u32 group = entry_at(h, 0)->group;
    // The group still being recorded is kept, so eviction never splits a group that is being
    // built.
    if (h->group_depth > 0 && group == h->open_group) return 0;
    // The whole group goes, so undo never replays half of one.
    do drop_oldest_entry(h);
    while (h->count > 0 && entry_at(h, 0)->group == group);
    return 1;
}

u8* undo_alloc_data(UndoHistory* h, u32 n) {
    // Evicts group after group until the block fits, or returns null when nothing more can be
    // evicted.
    for (;;) {
        u8* p = undo_ring_alloc(&h->ring, n);
        if (p) return p;
        if (!undo_evict_oldest_group(h)) return nullptr;
    }
}

u8* undo_copy_data(UndoHistory* h, const void* data, u32 n) {
    u8* p = undo_alloc_data(h, n);
    if (p) memcpy(p, data, n);
    return p;
}

b32 undo_reserve_entry(UndoHistory* h) {
    // A free slot is used as is; a full table first evicts the oldest group.
    if (h->count < h->capacity) return 1;
    return undo_evict_oldest_group(h);
}

void undo_truncate_redo(UndoHistory* h) {
    // Nothing to drop when no entry is redoable.
    if (h->cursor == h->count) return;
    if (h->cursor == 0) {
        // With nothing applied every entry is redoable, so the ring is simply emptied.
        h->ring.tail = h->ring.head = h->ring.used = h->ring.freed = 0;
    } else {
        const UndoEntry* e = entry_at(h, h->cursor - 1);
        // The mark saved with the newest applied entry is the ring state just after its data, so
        // rolling back drops exactly the redo data.
        ring_rollback(&h->ring, UndoRingMark{e->ring_head, e->ring_used, e->ring_freed});
    }
    h->count = h->cursor;
}

// Writes the entry at the end of the applied run; the caller has reserved its slot.
static void push_entry(UndoHistory* h, const UndoEntry* e, const char* label) {
    UndoEntry* slot = entry_at(h, h->count);
    *slot = *e;
    // Saves the ring state after this entry's data, the mark undo_truncate_redo rolls back to.
    slot->ring_head = h->ring.head;
    slot->ring_used = h->ring.used;
    slot->ring_freed = h->ring.freed;
    memcpy(slot->label, label, UNDO_LABEL_BYTES);
    // Outside a group each entry gets a fresh id, so it is undone alone.
    slot->group = h->group_depth > 0 ? h->open_group : ++h->group_counter;
    h->count++;
    h->cursor = h->count;
}

// ---- single-value edits ----

void undo_begin_edit(UndoHistory* h, const UndoTarget* target, const TypeDesc* type, const void* value) {
    // Ignored while another single edit is open, and for a value whose clone size is 0.
    if (!h || h->edit_open || !target || !type || !value) return;
    u32 size = reflect_clone_size(type, value);
    if (size == 0) return;
    // Redo entries go first, so the before copy is stored after the data of the entries that
    // remain.
    undo_truncate_redo(h);
    h->edit_target = *target;
    h->edit_type = type;
    h->edit_before_size = size;
    // Marked before the before copy is stored, so every failure or no-change path drops that copy
    // again.
    h->edit_mark = ring_mark(&h->ring);
    h->edit_open = 1;
    h->edit_before = undo_alloc_data(h, size);
    if (!h->edit_before) {
        ring_rollback(&h->ring, h->edit_mark);
        h->edit_open = 0;
        return;
    }
    reflect_clone_save(type, value, h->edit_before);
}

i32 undo_end_edit(UndoHistory* h) {
    if (!h || !h->edit_open) return 0;
    h->edit_open = 0;
    // The value is read again through the target, which may now be gone; then the before copy is
    // dropped and nothing is pushed.
    const void* value = target_value(&h->edit_target);
    if (!value) {
        ring_rollback(&h->ring, h->edit_mark);
        return 0;
    }
    u32 size = reflect_clone_size(h->edit_type, value);
    u8* after = size ? undo_alloc_data(h, size) : nullptr;
    if (!after) {
        ring_rollback(&h->ring, h->edit_mark);
        return 0;
    }
    reflect_clone_save(h->edit_type, value, after);
    i32 pushed = 0;
    // Same size and same bytes means the edit changed nothing, so both copies are dropped.
    if (size == h->edit_before_size && memcmp(after, h->edit_before, size) == 0) {
        ring_rollback(&h->ring, h->edit_mark);
    } else if (!undo_reserve_entry(h)) {
        ring_rollback(&h->ring, h->edit_mark);
    } else {
        UndoEntry e = {};
        e.kind = UNDO_KIND_SINGLE;
        e.target = h->edit_target;
        e.type = h->edit_type;
        e.before_size = h->edit_before_size;
        e.after_size = size;
        e.before = h->edit_before;
        e.after = after;
        push_entry(h, &e, h->next_label);
        pushed = 1;
    }
    // The label is cleared once the after copy is stored, whether or not an entry was pushed.
    memset(h->next_label, 0, UNDO_LABEL_BYTES);
    return pushed;
}

// ---- multi-value edits ----

void undo_begin_multi_edit(UndoHistory* h) {
    // Starts an empty watch list and reuses the watch arena. A second begin while one is open is
    // ignored.
    if (!h || h->multi_open) return;
    h->multi_open = 1;
    h->multi_failed = 0;
    h->watched_count = 0;
    arena_reset(h->watch_arena);
}

static b32 watch_list_grow(UndoHistory* h) {
    u32 capacity = h->watched_capacity * 2;
    u64 bytes = (u64)capacity * sizeof(UndoWatched);
    // When the allocator reports its room, growth is refused early, keeping 16 bytes of slack for
    // alignment.
    if (h->allocator->remaining && h->allocator->remaining(h->allocator->user) < bytes + 16) return 0;
    UndoWatched* grown = (UndoWatched*)allocator_alloc(h->allocator, bytes, 16, 1);
    if (!grown) return 0;
    // The list doubles, 16 to 32 to 64, and the old copy is given back.
    memcpy(grown, h->watched, (u64)h->watched_count * sizeof(UndoWatched));
    allocator_free(h->allocator, h->watched);
    h->watched = grown;
    h->watched_capacity = capacity;
    return 1;
}

void undo_watch_value(UndoHistory* h, const UndoTarget* target, u32 size) {
    // Only accessor targets with get, set and remove are watched.
    if (!h || !h->multi_open || !target_has_ops(target)) return;
    if (h->watched_count == h->watched_capacity && !watch_list_grow(h)) {
        // Any failure marks the whole multi edit, so undo_end_multi_edit pushes nothing rather
        // than a partial set.
        h->multi_failed = 1;
        return;
    }
    UndoWatched w = {};
    w.target = *target;
    w.size = size;
    const void* value = target_value(target);
    w.present = value != nullptr;
    // An absent value or a size of 0 stores no copy, only its presence.
    if (w.present && size) {
        // Room is checked first, so a full watch arena fails this edit instead of the allocation.
        if (arena_remaining(h->watch_arena) < (u64)size + 16) {
            h->multi_failed = 1;
            return;
        }
        w.copy = (u8*)arena_alloc(h->watch_arena, size, 16, 0);
        memcpy(w.copy, value, size);
    }
    h->watched[h->watched_count++] = w;
}

static b32 watched_changed(const UndoWatched* w) {
    const void* now = target_value(&w->target);
    // Appearing or disappearing counts as a change, as do differing bytes.
    if ((now != nullptr) != (w->present != 0)) return 1;
    return now && w->size && memcmp(now, w->copy, w->size) != 0;
}

static u32 packed_size(const UndoHistory* h) {
    // The u32 count, then per value a 24-byte header and the value padded to 4: values of 6 and 8
    // bytes give 4 + 32 + 32 = 68.
    u64 total = 4;
    for (u32 i = 0; i < h->watched_count; ++i) total += UNDO_RECORD_HEADER_BYTES + pad4(h->watched[i].size);
    // Too large a total gives 0, and undo_end_multi_edit then records nothing.
    return total > 0xFFFFFFF0ull ? 0 : (u32)total;
}

// One record block: a u32 count, then per value b, c, size, present and the value (zeros when
// absent) padded to 4. The before block comes from the watched copies, the after block from now.
static void undo_pack_watched(const UndoHistory* h, u8* out, b32 current) {
    memcpy(out, &h->watched_count, 4);
    u8* at = out + 4;
    for (u32 i = 0; i < h->watched_count; ++i) {
        const UndoWatched* w = &h->watched[i];
        const void* value = current ? target_value(&w->target) : (w->present ? w->copy : nullptr);
        u32 present = value != nullptr;
        memcpy(at, &w->target.b, 8);
        memcpy(at + 8, &w->target.c, 8);
        memcpy(at + 16, &w->size, 4);
        memcpy(at + 20, &present, 4);
        at += UNDO_RECORD_HEADER_BYTES;
        memset(at, 0, pad4(w->size));
        if (value && w->size) memcpy(at, value, w->size);
        at += pad4(w->size);
    }
}

void undo_end_multi_edit(UndoHistory* h) {
    if (!h || !h->multi_open) return;
    h->multi_open = 0;
    // Nothing is recorded for an empty list, a failed watch or while a single edit is open.
    if (h->watched_count == 0 || h->multi_failed || h->edit_open) return;
    b32 any = 0;
    // Stops at the first changed value; when none changed, no entry is made.
    for (u32 i = 0; i < h->watched_count && !any; ++i) any = watched_changed(&h->watched[i]);
    if (!any) return;
    u32 n = packed_size(h);
    if (!n) return;
    undo_truncate_redo(h);
    UndoRingMark mark = ring_mark(&h->ring);
    // The blocks are packed in place: the ring only ever drops data of older entries while the
    // after block is made room for, never the before block just stored.
    u8* before = undo_alloc_data(h, n);
    if (before) undo_pack_watched(h, before, 0);
    u8* after = before ? undo_alloc_data(h, n) : nullptr;
    if (after) undo_pack_watched(h, after, 1);
    if (!after || !undo_reserve_entry(h)) {
        ring_rollback(&h->ring, mark);
        return;
    }
    UndoEntry e = {};
    e.kind = UNDO_KIND_MULTI;
    // Only the first target's ops and `a` are kept; each record carries its own b and c, so all
    // watched values are replayed through that first target's ops.
    e.target = h->watched[0].target;
    e.value_count = h->watched_count;
    e.before_size = n;
    e.after_size = n;
    e.before = before;
    e.after = after;
    push_entry(h, &e, h->next_label);
    memset(h->next_label, 0, UNDO_LABEL_BYTES);
}

// ---- raw changes ----

i32 undo_push_change(UndoHistory* h, const UndoTarget* target, const char* label, const void* before, u32 before_size,
                     const void* after, u32 after_size) {
    // Both buffers must be non-empty, and the target must have get, set and remove.
    if (!h || !before || !after || !before_size || !after_size || !target_has_ops(target)) return 0;
    if (h->edit_open) return 0;
    undo_truncate_redo(h);
    UndoRingMark mark = ring_mark(&h->ring);
    u8* b = undo_copy_data(h, before, before_size);
    // The after copy is made only when the before copy succeeded; the mark drops both on failure.
    u8* a = b ? undo_copy_data(h, after, after_size) : nullptr;
    if (!a || !undo_reserve_entry(h)) {
        ring_rollback(&h->ring, mark);
        return 0;
    }
    UndoEntry e = {};
    e.kind = UNDO_KIND_RAW;
    e.target = *target;
    e.before_size = before_size;
    e.after_size = after_size;
    e.before = b;
    e.after = a;
    char l[UNDO_LABEL_BYTES];
    // The label is copied into a local field and does not touch next_label.
    label_copy(l, label);
    push_entry(h, &e, l);
    return 1;
}

// ---- undo and redo ----

static void undo_apply_records(const UndoEntry* e, const u8* block) {
    const UndoTargetOps* ops = e->target.ops;
    u64 a = e->target.a;
    u32 count = 0;
    memcpy(&count, block, 4);
    const u8* at = block + 4;
    for (u32 i = 0; i < count; ++i) {
        u64 b, c;
        u32 size, present;
        memcpy(&b, at, 8);
        memcpy(&c, at + 8, 8);
        memcpy(&size, at + 16, 4);
        memcpy(&present, at + 20, 4);
        at += UNDO_RECORD_HEADER_BYTES;
        // A present value is written back. An absent one is removed only when it exists now, so a
        // value missing on both sides is left alone.
        if (present) ops->set(a, b, c, at, size);
        else if (ops->get(a, b, c)) ops->remove(a, b, c);
        // The value area is padded to 4 even when it is absent, matching the writer's layout.
        at += pad4(size);
    }
}

static void apply_entry(UndoHistory* h, const UndoEntry* e, b32 use_before) {
    const u8* data = use_before ? e->before : e->after;
    u32 size = use_before ? e->before_size : e->after_size;
    switch (e->kind) {
        case UNDO_KIND_SINGLE: {
            void* value = target_value(&e->target);
            // Restored from its reflected clone; nothing happens when the target no longer
            // resolves.
            if (value) reflect_clone_restore(e->type, value, data, h->restore_allocator);
            break;
        }
        case UNDO_KIND_MULTI: undo_apply_records(e, data); break;
        case UNDO_KIND_RAW: e->target.ops->set(e->target.a, e->target.b, e->target.c, data, size); break;
        default: break;
    }
    // Counter, label, target and direction (1 for undo, 0 for redo) are updated even when nothing
    // was written.
    h->applied_counter++;
    memcpy(h->applied_label, e->label, UNDO_LABEL_BYTES);
    h->applied_target = e->target;
    h->applied_direction = use_before ? 1u : 0u;
}

void undo_undo(UndoHistory* h) {
    if (!h || h->cursor == 0) return;
    u32 group = entry_at(h, h->cursor - 1)->group;
    // Group 0 is never assigned, so it is not undone.
    if (group == 0) return;
    // Steps back over every entry of the newest applied group, newest first.
    while (h->cursor > 0 && entry_at(h, h->cursor - 1)->group == group) {
        h->cursor--;
        apply_entry(h, entry_at(h, h->cursor), 1);
    }
}

void undo_redo(UndoHistory* h) {
    if (!h || h->cursor == h->count) return;
    u32 group = entry_at(h, h->cursor)->group;
    // Reapplies the next group oldest first, the reverse of undo_undo's order.
    while (h->cursor < h->count && entry_at(h, h->cursor)->group == group) {
        apply_entry(h, entry_at(h, h->cursor), 0);
        h->cursor++;
    }
}
