/*
 * Stores fixed-size pair entries in one flat array and finds them through an open-addressed index
 * of 64-bit slots, each holding an entry's hash and its array position, probed linearly from hash
 * & slot_mask. During a step, lanes update found entries in place (pair_cache_touch) and copy new
 * ones into their own staging buffers (pair_cache_stage). pair_cache_merge then folds every buffer
 * into the map, overwriting equal keys and appending new ones, compacts when more than half the
 * entries are stale, and advances the frame. Freeze and thaw set or clear the frozen word so that
 * entries of sleeping pairs survive compaction.
 */
#include "engine/physics/physics_pair_cache.h"

#include <string.h>

#include <atomic>

#include "lib/hash.h"
#include "lib/lanes.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Returns a writable pointer to the u32 at a byte offset of an entry; c plays no part in the
// address.
static u32* pair_cache_word(const PairCache* c, void* entry, u32 offset) {
    (void)c;
    return (u32*)((u8*)entry + offset);
}

u32 pair_cache_entry_frame(const PairCache* c, const void* entry) {
    u32 frame;
    memcpy(&frame, (const u8*)entry + c->frame_offset, 4);
    return frame;
}

// Any nonzero frozen word counts as frozen.
static b32 pair_cache_entry_frozen(const void* entry) {
    u32 frozen;
    memcpy(&frozen, (const u8*)entry + PAIR_CACHE_FROZEN_OFFSET, 4);
    return frozen != 0;
}

static void pair_cache_set_words(const PairCache* c, void* entry, u32 frame, u32 frozen) {
    *pair_cache_word(c, entry, c->frame_offset) = frame;
    *pair_cache_word(c, entry, PAIR_CACHE_FROZEN_OFFSET) = frozen;
}

void* pair_cache_entry(const PairCache* c, u32 index) { return c->entries + (u64)index * c->entry_size; }

// slot_count must be a power of two because slot_mask = slot_count - 1 stands in for a modulo.
// Filling with 0xFF sets every high half to 0xFFFFFFFF, which marks every slot empty. A previous
// slots array is not freed here.
static void pair_cache_index_alloc(PairCache* c, u32 slot_count) {
    c->slot_count = slot_count;
    c->slot_mask = slot_count - 1;
    c->slots = (u64*)allocator_alloc(c->slot_allocator, sizeof(u64) * slot_count, 8, 0);
    memset(c->slots, 0xFF, sizeof(u64) * slot_count);
}

// Linear probe to the first empty slot. The loop ends only because the index is kept at most half
// full. Keys are not checked for duplicates here, so callers probe first.
static void pair_cache_index_put(PairCache* c, u32 hash, u32 position) {
    u32 s = hash & c->slot_mask;
    while ((c->slots[s] >> 32) != 0xFFFFFFFFu) s = (s + 1) & c->slot_mask;
    c->slots[s] = ((u64)position << 32) | hash;
}

void pair_cache_init(PairCache* c, Allocator* a, u32 capacity, u32 entry_size, u32 frame_offset, PairCacheHashFn hash,
                     PairCacheEqualFn equal) {
    // An entry needs at least 28 bytes to hold the frozen word at byte 24.
    KX_ASSERTF(entry_size >= 28 && (frame_offset == 16 || frame_offset == 20),
               "assert triggered: pair_cache_init: entries of % bytes with the frame at %", fa_u32(entry_size),
               fa_u32(frame_offset));
    memset(c, 0, sizeof(*c));
    c->slot_allocator = a;
    c->entry_allocator = a;
    c->entry_size = entry_size;
    c->frame_offset = frame_offset;
    c->hash = hash;
    c->equal = equal;
    // The slot count is the smallest power of two from 64 up that is at least twice the capacity;
    // for example, capacity 100 gives 256 slots (128 < 200). A capacity of 0 still gets 64 slots
    // and 64 entries.
    u32 slots = 64;
    while ((u64)slots < 2 * (u64)capacity) slots *= 2;
    pair_cache_index_alloc(c, slots);
    c->capacity = capacity < 1 ? 64 : capacity;
    c->entries = (u8*)allocator_alloc(a, (u64)c->capacity * entry_size, 16, 1);
    u32 lanes = lane_count();
    KX_ASSERTF(lanes >= 1 && lanes <= PAIR_CACHE_MAX_LANES, "assert triggered: pair_cache_init: % lanes", fa_u32(lanes));
    c->lane_count = lanes;
    // Each lane may stage capacity / lanes entries, but never fewer than 128: capacity 4096 on 8
    // lanes gives 512, and capacity 500 on 8 lanes gives 128.
    c->lane_capacity = capacity / lanes > 127 ? capacity / lanes : 128;
    c->staging = (u8*)allocator_alloc(a, (u64)lanes * c->lane_capacity * entry_size, 16, 1);
    // The frame starts at 2, so the frame 0 that pair_cache_thaw writes lies below every frame the
    // counter takes as it counts up from 2.
    c->frame = 2;
}

// The stored hash is compared before equal is called, so equal runs only on hash matches. Returns
// the entry position, or -1 at the first empty slot, which is reported through slot_out when one
// is given.
static i64 pair_cache_probe(const PairCache* c, const void* key, u32 hash, u32* slot_out) {
    u32 s = hash & c->slot_mask;
    for (;;) {
        u64 v = c->slots[s];
        u32 position = (u32)(v >> 32);
        if (position == 0xFFFFFFFFu) {
            if (slot_out) *slot_out = s;
            return -1;
        }
        if ((u32)v == hash && c->equal(pair_cache_entry(c, position), key)) return position;
        s = (s + 1) & c->slot_mask;
    }
}

void* pair_cache_find(const PairCache* c, const void* key) {
    // A zeroed cache that was never initialised has no index, so every find misses.
    if (!c->slots) return nullptr;
    i64 position = pair_cache_probe(c, key, c->hash(key), nullptr);
    return position < 0 ? nullptr : pair_cache_entry(c, (u32)position);
}

void pair_cache_touch(const PairCache* c, void* entry) { pair_cache_set_words(c, entry, c->frame, 0); }

void* pair_cache_stage(PairCache* c, const void* entry) {
    ThreadContext* t = tctx_get();
    // A thread without a context stages into slot 0. staged[slot] is a plain counter, so only the
    // thread of that slot may stage into it.
    u32 slot = t ? t->slot : 0;
    KX_ASSERTF(slot < c->lane_count, "assert triggered: pair_cache_stage: slot % writes a cache staged for % lanes",
               fa_u32(slot), fa_u32(c->lane_count));
    if ((u32)c->staged[slot] >= c->lane_capacity) {
        std::atomic_ref<i32>(c->dropped).fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    u8* dst = c->staging + ((u64)slot * c->lane_capacity + (u32)c->staged[slot]) * c->entry_size;
    memcpy(dst, entry, c->entry_size);
    // The staged copy is stamped with this step's frame and unfrozen, whatever frame and frozen
    // words the source carried.
    pair_cache_set_words(c, dst, c->frame, 0);
    c->staged[slot] += 1;
    return dst;
}

static void pair_cache_index_grow(PairCache* c) {
    u64* old = c->slots;
    u32 old_count = c->slot_count;
    // Doubles the index and reinserts each occupied slot by its stored hash, without calling the
    // hash function again.
    pair_cache_index_alloc(c, old_count * 2);
    for (u32 s = 0; s < old_count; ++s)
        if ((old[s] >> 32) != 0xFFFFFFFFu) pair_cache_index_put(c, (u32)old[s], (u32)(old[s] >> 32));
    allocator_free(c->slot_allocator, old);
}

static void pair_cache_insert(PairCache* c, const void* entry, u32 hash) {
    // Keeps the index at most half full after this insert: 64 slots hold up to 32 entries, and the
    // 33rd grows the index to 128 (64 < 2 * 33).
    if ((u64)c->slot_count < 2 * ((u64)c->count + 1)) pair_cache_index_grow(c);
    // A full entry array doubles (to 8 if it had no capacity) and every entry moves, so earlier
    // entry pointers no longer point into the array.
    if (c->count == c->capacity) {
        u32 capacity = c->capacity ? c->capacity * 2 : 8;
        KX_ASSERTF(c->max_capacity == 0 || capacity <= c->max_capacity,
                   "assert triggered: pair_cache_insert: % entries are past the cap of %", fa_u32(capacity),
                   fa_u32(c->max_capacity));
        u8* grown = (u8*)allocator_alloc(c->entry_allocator, (u64)capacity * c->entry_size, 16, 0);
        if (c->count) memcpy(grown, c->entries, (u64)c->count * c->entry_size);
        allocator_free(c->entry_allocator, c->entries);
        c->entries = grown;
        c->capacity = capacity;
    }
    memcpy(pair_cache_entry(c, c->count), entry, c->entry_size);
    pair_cache_index_put(c, hash, c->count);
    c->count += 1;
}

// Lanes merge in order. When two lanes stage the same key, the first insertion is found and
// overwritten by the later copy, so the higher lane's entry remains.
void pair_cache_merge(PairCache* c) {
    for (u32 lane = 0; lane < c->lane_count; ++lane) {
        for (i32 i = 0; i < c->staged[lane]; ++i) {
            const u8* staged = c->staging + ((u64)lane * c->lane_capacity + (u32)i) * c->entry_size;
            u32 hash = c->hash(staged);
            i64 position = pair_cache_probe(c, staged, hash, nullptr);
            if (position >= 0)
                memcpy(pair_cache_entry(c, (u32)position), staged, c->entry_size);
            else
                pair_cache_insert(c, staged, hash);
        }
        c->staged[lane] = 0;
    }
    std::atomic_ref<i32>(c->dropped).store(0, std::memory_order_relaxed);
    // An entry is stale when it is neither frozen nor written in this step. Both touched entries
    // and staged entries carry the current frame.
    u32 stale = 0;
    for (u32 i = 0; i < c->count; ++i) {
        const void* e = pair_cache_entry(c, i);
        if (!pair_cache_entry_frozen(e) && pair_cache_entry_frame(c, e) != c->frame) ++stale;
    }
    // Compaction runs before the frame advances, so it keeps exactly the entries written in this
    // step plus the frozen ones.
    if (c->count > 64 && stale * 2 > c->count) pair_cache_compact(c);
    // After the increment, next step's finds see this step's entries with frame equal to frame -
    // 1.
    c->frame += 1;
}

void pair_cache_compact(PairCache* c) {
    // Rebuilds the index from scratch while sliding kept entries down in their original order.
    // Positions change, so entry pointers are invalidated.
    memset(c->slots, 0xFF, sizeof(u64) * c->slot_count);
    u32 kept = 0;
    for (u32 i = 0; i < c->count; ++i) {
        u8* e = (u8*)pair_cache_entry(c, i);
        if (pair_cache_entry_frame(c, e) != c->frame && !pair_cache_entry_frozen(e)) continue;
        if (kept != i) memcpy(pair_cache_entry(c, kept), e, c->entry_size);
        pair_cache_index_put(c, c->hash(pair_cache_entry(c, kept)), kept);
        ++kept;
    }
    c->count = kept;
}

// Entry and staging memory stay allocated; only the index, the counts and the counters are
// cleared.
void pair_cache_reset(PairCache* c) {
    memset(c->slots, 0xFF, sizeof(u64) * c->slot_count);
    c->count = 0;
    c->frame = 2;
    std::atomic_ref<i32>(c->dropped).store(0, std::memory_order_relaxed);
    memset(c->staged, 0, sizeof(c->staged));
}

static void pair_cache_ids(const void* entry, u64* a, u64* b) {
    memcpy(a, entry, 8);
    memcpy(b, (const u8*)entry + 8, 8);
}

void pair_cache_freeze(PairCache* c, PairCachePredicate asleep, void* user) {
    for (u32 i = 0; i < c->count; ++i) {
        void* e = pair_cache_entry(c, i);
        // Only entries written in the current or the previous frame may freeze; with frame 10,
        // entries at 9 or 10 qualify. Older ones are left to go stale.
        if (pair_cache_entry_frozen(e) || pair_cache_entry_frame(c, e) + 1 < c->frame) continue;
        u64 a, b;
        pair_cache_ids(e, &a, &b);
        if (asleep(a, b, user)) *pair_cache_word(c, e, PAIR_CACHE_FROZEN_OFFSET) = 1;
    }
}

void pair_cache_thaw(PairCache* c, PairCachePredicate asleep, void* user) {
    for (u32 i = 0; i < c->count; ++i) {
        void* e = pair_cache_entry(c, i);
        if (!pair_cache_entry_frozen(e)) continue;
        u64 a, b;
        pair_cache_ids(e, &a, &b);
        // A woken pair's entry gets frame 0 and is unfrozen. It is then neither frozen nor
        // current, so the next merge counts it as stale.
        if (!asleep(a, b, user)) pair_cache_set_words(c, e, 0, 0);
    }
}

void pair_cache_thaw_entity(PairCache* c, u64 entity) {
    for (u32 i = 0; i < c->count; ++i) {
        void* e = pair_cache_entry(c, i);
        if (!pair_cache_entry_frozen(e)) continue;
        u64 a, b;
        pair_cache_ids(e, &a, &b);
        // Unlike pair_cache_thaw, this stamps the current frame. The entity's entries then count
        // as written this step and survive the next merge's compaction.
        if (a == entity || b == entity) pair_cache_set_words(c, e, c->frame, 0);
    }
}

// The key is the first 16 bytes, the two ids. The 64-bit FNV-1a hash is truncated to its low 32
// bits.
u32 pair_cache_contact_hash(const void* key) { return (u32)fnv1a64(key, 16); }

b32 pair_cache_contact_equal(const void* entry, const void* key) { return memcmp(entry, key, 16) == 0; }

// The kind word at byte 16 is mixed in by an xor and a 64-bit multiply before truncation, so the
// kind affects the hash and not only the equality test.
u32 pair_cache_joint_hash(const void* key) {
    u32 kind;
    memcpy(&kind, (const u8*)key + 16, 4);
    return (u32)((fnv1a64(key, 16) ^ kind) * 0x1efac7090aef4a21ull);
}

// Compares 20 bytes: both ids and the kind word.
b32 pair_cache_joint_equal(const void* entry, const void* key) { return memcmp(entry, key, 20) == 0; }
