// Open-addressing hash maps of the scene and cook code, and the key families they share.
//
// A HashMap keeps its entries in a dense array in insertion order and finds them through a
// power-of-two table of u64 slots: the key's 32-bit hash in bits 0-31, the entry's index in bits
// 32-63; a slot whose upper half is 0xFFFFFFFF is empty. Probing is linear. A map never holds more
// entries than half its slots: an insert that would pass that doubles the slot table first (the
// old table is left to the allocator, so maps belong in temporary arenas). Entries are never
// removed; an index stays valid for the map's life.
//
// An entry begins with its key, or is its key. The key families below fix the hash and equality
// functions so that every user builds the same tables.
//
// Rules for callers: a map belongs to one thread at a time; running out of memory is the
// allocator's fatal assertion.
#pragma once
#include "lib/dyn_array.h"

enum : u32 { HASH_MAP_NONE = 0xFFFFFFFFu };

typedef u64 (*HashFn)(const void* key);
typedef b32 (*HashEqFn)(const void* entry, const void* key);

struct HashMap {
    DynArray slots;  // u64 slots; capacity = count = slot count, limit 0
    u32 mask;
    u32 entry_size;
    HashFn hash;
    HashEqFn eq;
    DynArray entries;
};

// The same probing over an entry array the owner fills; the owner puts slots in with
// hash_index_put and the index never appends entries.
struct HashIndex {
    DynArray slots;
    u32 mask;
    u32 entry_size;
    HashFn hash;
    HashEqFn eq;
    const void* entries;
};

// Key records of the families whose key is not a plain value.
struct HashBytesKey {
    const void* data;
    u32 len;
};
struct HashComponentSetKey {
    const u64* list;
    u32 count;
    u32 extra;  // the scene cook keeps a prefab dependency index here
};

// u64 keys (entity ids, stable ids, pointers): the 64-bit finaliser; 0 hashes to 0.
u64 hash_u64(const void* key);
b32 hash_eq_ptr(const void* entry, const void* key);
u64 hash_u64_value(u64 x);
// Byte strings (HashBytesKey): FNV-1a 64 then the u64 steps; the empty string is 0xecba3df2c3383c52.
u64 hash_bytes(const void* key);
b32 hash_eq_bytes(const void* entry, const void* key);
// Component sets (HashComponentSetKey).
u64 hash_component_set(const void* key);
b32 hash_eq_component_set(const void* entry, const void* key);
// u32 keys: the key itself.
u64 hash_u32(const void* key);
b32 hash_eq_u32(const void* entry, const void* key);
// NUL-terminated strings (the key is a const char*): FNV-1a 32.
u64 hash_cstr(const void* key);
b32 hash_eq_cstr(const void* entry, const void* key);

// The smallest power of two not below 16 and not below twice `expected` keys.
u32 hash_map_slots_for(u32 expected);

// slot_count: a power of two. Slots and entries come from `a`.
void hash_map_init(HashMap* m, Allocator* a, u32 slot_count, u32 entry_size, HashFn hash, HashEqFn eq);
u32 hash_map_find(const HashMap* m, const void* key);  // HASH_MAP_NONE when absent
// Finds the key or appends `entry`; *out_inserted (may be null) tells which.
u32 hash_map_intern(HashMap* m, const void* key, const void* entry, b32* out_inserted);
static inline void* hash_map_entry(const HashMap* m, u32 index) { return dyn_array_at(&m->entries, index, m->entry_size); }
static inline u32 hash_map_count(const HashMap* m) { return m->entries.count; }

void hash_index_init(HashIndex* x, Allocator* a, u32 slot_count, u32 entry_size, HashFn hash, HashEqFn eq,
                     const void* entries);
// Puts entry `index`, whose key is `key`, at the first empty slot of its probe run; the owner
// keeps at most half the slots used.
void hash_index_put(HashIndex* x, const void* key, u32 index);
u32 hash_index_find(const HashIndex* x, const void* key);

// A map from u64 keys to u64 values over the same HashMap: 64 slots and room for 32 entries at
// first. Keys hash with hash_u64 (any key, 0 included, is allowed).
struct HashMapU64Entry {
    u64 key;
    u64 value;
};
struct HashMapU64 {
    HashMap map;
};
void hash_map_u64_init(HashMapU64* m, Allocator* a);
b32 hash_map_u64_get(const HashMapU64* m, u64 key, u64* value);  // false when absent
void hash_map_u64_put(HashMapU64* m, u64 key, u64 value);        // inserts or replaces
