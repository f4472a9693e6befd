#include "engine/assets/cook_cache.h"

#include <string.h>

#include "engine/assets/asset_cook.h"
#include "lib/memory.h"

static const u32 k_empty_slot = 0xFFFFFFFFu;

static void layouts_rehash(CookTypeLayoutTable* t, u32 slot_count) {
    CookTypeLayoutSlot* slots =
        (CookTypeLayoutSlot*)allocator_alloc(t->allocator, (u64)slot_count * sizeof(CookTypeLayoutSlot), 16, 0);
    memset(slots, 0xFF, (u64)slot_count * sizeof(CookTypeLayoutSlot));
    u32 mask = slot_count - 1;
    for (u32 i = 0; i < t->count; ++i) {
        u32 key = t->items[i].typehash;
        u32 s = key & mask;
        while (slots[s].index != k_empty_slot) s = (s + 1) & mask;
        slots[s].hash = key;
        slots[s].index = i;
    }
    t->slots = slots;
    t->slot_count = slot_count;
}

void cook_type_layouts_init(CookTypeLayoutTable* t, Allocator* a) {
    memset(t, 0, sizeof(*t));
    t->allocator = a;
    layouts_rehash(t, COOK_TYPE_LAYOUT_SLOTS);
}

static u32 layouts_find_slot(const CookTypeLayoutTable* t, u32 typehash) {
    u32 mask = t->slot_count - 1;
    for (u32 s = typehash & mask;; s = (s + 1) & mask) {
        if (t->slots[s].index == k_empty_slot) return s;
        if (hash_eq_u32(&t->slots[s].hash, &typehash)) return s;
    }
}

b32 cook_type_layouts_insert(CookTypeLayoutTable* t, u32 typehash, u64 layout_hash) {
    if (t->slot_count < 2 * t->count + 2) layouts_rehash(t, t->slot_count * 2);
    u32 s = layouts_find_slot(t, typehash);
    if (t->slots[s].index != k_empty_slot) return 0;
    if (t->count == t->capacity) {
        u32 capacity = t->capacity ? t->capacity * 2 : 8;
        u64 bytes = (u64)capacity * sizeof(CookTypeLayout);
        t->items = (CookTypeLayout*)(t->items ? allocator_realloc(t->allocator, t->items, bytes, 1)
                                              : allocator_alloc(t->allocator, bytes, 16, 1));
        t->capacity = capacity;
    }
    t->items[t->count] = CookTypeLayout{typehash, 0, layout_hash};
    t->slots[s].hash = typehash;
    t->slots[s].index = t->count++;
    return 1;
}

u64 cook_type_layouts_find(const CookTypeLayoutTable* t, u32 typehash) {
    if (t->count == 0 || t->slot_count == 0) return 0;
    u32 s = layouts_find_slot(t, typehash);
    return t->slots[s].index == k_empty_slot ? 0 : t->items[t->slots[s].index].layout_hash;
}

void cook_type_layouts_build(CookTypeLayoutTable* t, Allocator* a) {
    cook_type_layouts_init(t, a);
    u32 count = 0;
    const TypeDesc* const* types = type_table_dense_entries(&count);
    for (u32 i = 0; i < count; ++i) {
        const TypeDesc* visited[COOK_HASH_MAX_DEPTH];
        u64 layout = cook_hash_mix(COOK_LAYOUT_SEED, types[i], visited, 0);
        cook_type_layouts_insert(t, type_hash(types[i]), layout ? layout : 1);
    }
}
