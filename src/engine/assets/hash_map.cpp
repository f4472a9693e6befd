/*
 * Open-addressing hash tables with linear probing over a power-of-two slot array. Each 8-byte slot
 * packs an entry index in its high word and the key's 32-bit hash in its low word, and a high word
 * of all ones marks the slot empty. HashMap owns a dense entries array appended in insertion
 * order, so returned indices stay valid when the slots grow. HashIndex probes an entries array it
 * does not own, and HashMapU64 wraps HashMap for u64 key and value pairs. Each equality function
 * reads the entry as the same key form, so entries must start with their key.
 */
#include "engine/assets/hash_map.h"

#include <string.h>

#include "lib/hash.h"
#include "lib/log.h"

// An entry index of 0xFFFFFFFF would read as an empty slot.
enum : u64 { SLOT_EMPTY_HIGH = 0xFFFFFFFFull };

static inline b32 hash_map_slot_empty(u64 s) { return (s >> 32) == SLOT_EMPTY_HIGH; }

u64 hash_u64_value(u64 x) {
    // Xor-shift, multiply, xor-shift moves high-bit differences into the low bits that the slot
    // mask keeps.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

u64 hash_u64(const void* key) {
    u64 x;
    memcpy(&x, key, 8);
    return hash_u64_value(x);
}

b32 hash_eq_ptr(const void* entry, const void* key) { return memcmp(entry, key, 8) == 0; }

u64 hash_bytes(const void* key) {
    const HashBytesKey* k = (const HashBytesKey*)key;
    // An empty key gets a fixed hash without its data being read.
    if (k->len == 0) return 0xecba3df2c3383c52ull;
    return hash_u64_value(fnv1a64(k->data, k->len));
}

b32 hash_eq_bytes(const void* entry, const void* key) {
    const HashBytesKey* a = (const HashBytesKey*)entry;
    const HashBytesKey* b = (const HashBytesKey*)key;
    // Two empty keys are equal without either data pointer being touched.
    return a->len == b->len && (a->len == 0 || memcmp(a->data, b->data, a->len) == 0);
}

u64 hash_component_set(const void* key) {
    const HashComponentSetKey* k = (const HashComponentSetKey*)key;
    // The seed mixes in extra and count, and each element is multiplied in before it is xored, so
    // order matters: {1,2} and {2,1} hash differently, as the memcmp below also tells them apart.
    u64 h = ((u64)k->extra << 32) + k->count;
    for (u32 i = 0; i < k->count; ++i) {
        h *= 0x100000001b3ull;
        h ^= k->list[i];
    }
    return hash_u64_value(h);
}

b32 hash_eq_component_set(const void* entry, const void* key) {
    const HashComponentSetKey* a = (const HashComponentSetKey*)entry;
    const HashComponentSetKey* b = (const HashComponentSetKey*)key;
    return a->count == b->count && a->extra == b->extra &&
           (a->count == 0 || memcmp(a->list, b->list, (u64)a->count * 8) == 0);
}

u64 hash_u32(const void* key) {
    u32 x;
    memcpy(&x, key, 4);
    // Identity: keys 0, 1 and 2 fall into consecutive slots.
    return x;
}

b32 hash_eq_u32(const void* entry, const void* key) { return memcmp(entry, key, 4) == 0; }

// The key is the address of a char pointer, not the string itself.
u64 hash_cstr(const void* key) { return fnv1a32_cstr(*(const char* const*)key); }

b32 hash_eq_cstr(const void* entry, const void* key) {
    return strcmp(*(const char* const*)entry, *(const char* const*)key) == 0;
}

u32 hash_map_slots_for(u32 expected) {
    // The smallest power of two that is at least 16 and at least twice expected, which matches
    // intern's half-load limit: 20 gives 16, then 32, then 64. The u64 counter keeps 2 x expected
    // from overflowing.
    u64 n = 16;
    while (n < 2ull * expected) n *= 2;
    return (u32)n;
}

static void slots_make(DynArray* slots, Allocator* a, u32 count) {
    KX_ASSERT(is_power_of_two(count));
    slots->data = allocator_alloc(a, (u64)count * 8, 16, 1);
    // 0xFF in every byte makes every high word all ones, so every slot starts empty.
    memset(slots->data, 0xFF, (u64)count * 8);
    slots->capacity = count;
    slots->count = count;
    slots->limit = 0;
    slots->allocator = a;
}

void hash_map_init(HashMap* m, Allocator* a, u32 slot_count, u32 entry_size, HashFn hash, HashEqFn eq) {
    memset(m, 0, sizeof *m);
    slots_make(&m->slots, a, slot_count);
    m->mask = slot_count - 1;
    m->entry_size = entry_size;
    m->hash = hash;
    m->eq = eq;
    dyn_array_init(&m->entries, a, 0, entry_size, 0);
}

// Slot position of `key`: the slot that holds it (*found set) or the empty slot ending its run.
static u32 probe(const u64* slots, u32 mask, u32 h, HashEqFn eq, const void* entries, u32 entry_size,
                 const void* key, b32* found) {
    // The loop ends only at a match or an empty slot, so at least one slot must stay empty. The
    // stored hash is compared first, and eq runs only when the hashes match.
    u32 i = h & mask;
    for (;;) {
        u64 s = slots[i];
        if (hash_map_slot_empty(s)) {
            *found = 0;
            return i;
        }
        if ((u32)s == h && eq((const u8*)entries + (s >> 32) * entry_size, key)) {
            *found = 1;
            return i;
        }
        i = (i + 1) & mask;
    }
}

u32 hash_map_find(const HashMap* m, const void* key) {
    u32 h = (u32)m->hash(key);
    b32 found;
    u32 i = probe((const u64*)m->slots.data, m->mask, h, m->eq, m->entries.data, m->entry_size, key, &found);
    return found ? (u32)(((const u64*)m->slots.data)[i] >> 32) : HASH_MAP_NONE;
}

static void grow(HashMap* m) {
    const u64* old = (const u64*)m->slots.data;
    u32 old_count = m->slots.count;
    slots_make(&m->slots, m->slots.allocator, old_count * 2);
    m->mask = old_count * 2 - 1;
    u64* fresh = (u64*)m->slots.data;
    for (u32 j = 0; j < old_count; ++j) {
        if (hash_map_slot_empty(old[j])) continue;
        // Entries are placed again from the stored low-word hash, with no rehashing or eq calls,
        // and keep their entry indices.
        u32 i = (u32)old[j] & m->mask;
        while (!hash_map_slot_empty(fresh[i])) i = (i + 1) & m->mask;
        fresh[i] = old[j];
    }
}

u32 hash_map_intern(HashMap* m, const void* key, const void* entry, b32* out_inserted) {
    u32 h = (u32)m->hash(key);
    for (;;) {
        b32 found;
        u32 i = probe((const u64*)m->slots.data, m->mask, h, m->eq, m->entries.data, m->entry_size, key, &found);
        u64* slots = (u64*)m->slots.data;
        if (found) {
            if (out_inserted) *out_inserted = 0;
            return (u32)(slots[i] >> 32);
        }
        u32 n = m->entries.count;
        // The table stays at most half full after this insert. With 16 slots, n = 7 inserts the
        // eighth entry (16 >= 16), but n = 8 fails (16 < 18) and the table grows to 32.
        if ((u64)m->slots.count >= 2ull * (n + 1)) {
            slots[i] = ((u64)n << 32) | h;
            // The entry's entry_size bytes are copied. When the key is already present, the entry
            // argument is ignored.
            dyn_array_append(&m->entries, entry, m->entry_size);
            if (out_inserted) *out_inserted = 1;
            return n;
        }
        // Growth moves every slot, so the loop probes again in the new array.
        grow(m);
    }
}

void hash_index_init(HashIndex* x, Allocator* a, u32 slot_count, u32 entry_size, HashFn hash, HashEqFn eq,
                     const void* entries) {
    memset(x, 0, sizeof *x);
    slots_make(&x->slots, a, slot_count);
    x->mask = slot_count - 1;
    x->entry_size = entry_size;
    x->hash = hash;
    x->eq = eq;
    x->entries = entries;
}

// Neither checks duplicates nor grows: the caller sizes the slots so that one stays empty. A key
// put twice is stored twice, and find returns the one met first in the run, which is the earlier
// put.
void hash_index_put(HashIndex* x, const void* key, u32 index) {
    u32 h = (u32)x->hash(key);
    u64* slots = (u64*)x->slots.data;
    u32 i = h & x->mask;
    while (!hash_map_slot_empty(slots[i])) i = (i + 1) & x->mask;
    slots[i] = ((u64)index << 32) | h;
}

u32 hash_index_find(const HashIndex* x, const void* key) {
    u32 h = (u32)x->hash(key);
    b32 found;
    u32 i = probe((const u64*)x->slots.data, x->mask, h, x->eq, x->entries, x->entry_size, key, &found);
    return found ? (u32)(((const u64*)x->slots.data)[i] >> 32) : HASH_MAP_NONE;
}

void hash_map_u64_init(HashMapU64* m, Allocator* a) {
    hash_map_init(&m->map, a, 64, sizeof(HashMapU64Entry), hash_u64, hash_eq_ptr);
    // Replaces the zero-capacity entries array from hash_map_init with one that has room for 32.
    dyn_array_init(&m->map.entries, a, 32, sizeof(HashMapU64Entry), 0);
}

b32 hash_map_u64_get(const HashMapU64* m, u64 key, u64* value) {
    u32 i = hash_map_find(&m->map, &key);
    // On a miss *value is left untouched.
    if (i == HASH_MAP_NONE) return 0;
    *value = ((const HashMapU64Entry*)hash_map_entry(&m->map, i))->value;
    return 1;
}

void hash_map_u64_put(HashMapU64* m, u64 key, u64 value) {
    HashMapU64Entry e = {key, value};
    b32 inserted = 0;
    u32 i = hash_map_intern(&m->map, &key, &e, &inserted);
    // An existing key keeps its entry and has its value overwritten.
    if (!inserted) ((HashMapU64Entry*)hash_map_entry(&m->map, i))->value = value;
}
