// The cook stamp cache: what each cooked output was made from.
//
// So far it holds the part the cook hashes read: the type layout table, mapping the typehash of
// every registered reflected type to its layout hash (cook_hash_mix with COOK_LAYOUT_SEED, 1 in
// place of 0). The stamp records, the pending lists and the index file join it with the cache.
//
// Rules for callers: a cache is private to the thread that opened it; the table's memory comes
// from the allocator it was built with and is never freed one by one.
#pragma once
#include "lib/base.h"

struct Allocator;

struct CookTypeLayout {
    u32 typehash;
    u32 pad_;
    u64 layout_hash;
};

// Index slot: the key (the typehash itself) and the entry's number; all bits set when empty.
struct CookTypeLayoutSlot {
    u32 hash;
    u32 index;
};

struct CookTypeLayoutTable {
    u32 capacity;  // entries: a growable array, doubling from 8
    u32 count;
    u32 max;       // 0: unbounded
    u32 pad_;
    CookTypeLayout* items;
    Allocator* allocator;
    CookTypeLayoutSlot* slots;  // linear probing from hash & (slot_count - 1)
    u32 slot_count;             // 1024 at first; doubles before an insertion below 2 x count + 2
    u32 pad2_;
};

struct CookCache {
    CookTypeLayoutTable type_layouts;
};

enum { COOK_TYPE_LAYOUT_SLOTS = 1024 };

void cook_type_layouts_init(CookTypeLayoutTable* t, Allocator* a);
// Adds a key; the first entry of a key stays (0 when the key was present already).
b32 cook_type_layouts_insert(CookTypeLayoutTable* t, u32 typehash, u64 layout_hash);
// The layout hash of a key, or 0 when the table is empty or lacks it.
u64 cook_type_layouts_find(const CookTypeLayoutTable* t, u32 typehash);
// Fills the table with every registered type in the registry's dense order (after finalize).
void cook_type_layouts_build(CookTypeLayoutTable* t, Allocator* a);
