// Element ids: the string hash, anonymous ids, and the id table that remembers each id's element,
// box and transforms from one layout to the next.
#include "engine/ui/lyt_internal.h"

#include <string.h>

Lyt_ElementId Lyt__HashString(Lyt_String key, u32 index, u32 seed) {
    u32 h = seed;
    for (i32 i = 0; i < key.length; ++i) {
        h += (u32)(i32)(i8)key.chars[i];  // bytes enter the hash as signed values
        h += h << 10;
        h ^= h >> 6;
    }
    u32 base = h;
    base += base << 3;
    base ^= base >> 11;
    base += base << 15;
    u32 x = h + index;
    x += x << 10;
    x ^= x >> 6;
    x += x << 3;
    x ^= x >> 11;
    x += x << 15;
    return Lyt_ElementId{x + 1, index, base + 1, key};
}

Lyt_ElementId ui_id(const char* name) { return Lyt__HashString(Lyt_String{1, (i32)strlen(name), name}, 0, 0); }

Lyt_ElementId ui_idi(const char* name, u32 index) {
    return Lyt__HashString(Lyt_String{1, (i32)strlen(name), name}, index, 0x9e3779b9u);
}

u32 Lyt__HashNumber(u32 value) {
    u32 x = value;
    x += x << 10;
    x ^= x >> 6;
    x += x << 3;
    x ^= x >> 11;
    x += x << 15;
    return x + 1;
}

static Lyt_LayoutElementHashMapItem Lyt__defaultHashMapItem;

bool Lyt__IsDefaultHashMapItem(Lyt_LayoutElementHashMapItem* item) { return item == &Lyt__defaultHashMapItem; }

// The shared default entry, zeroed again on every miss because callers may not write to it.
static Lyt_LayoutElementHashMapItem* Lyt__DefaultHashMapItem() {
    Lyt__defaultHashMapItem = {};
    return &Lyt__defaultHashMapItem;
}

Lyt_LayoutElementHashMapItem* Lyt__GetHashMapItem(Lyt_Context* c, u32 id) {
    if (c->layoutElementsHashMap.capacity <= 0) return Lyt__DefaultHashMapItem();
    i32 index = c->layoutElementsHashMap.internalArray[id % (u32)c->layoutElementsHashMap.capacity];
    while (index != -1) {
        Lyt_LayoutElementHashMapItem* item = lyt_get(&c->layoutElementsHashMapInternal, index);
        if (item->elementId.id == id) return item;
        index = item->nextIndex;
    }
    return Lyt__DefaultHashMapItem();
}

Lyt_LayoutElementHashMapItem* Lyt__ElementHashMapItem(Lyt_Context* c, Lyt_LayoutElement* e) {
    if (e->hashMapItem && e->hashMapItem->elementId.id == e->id) return e->hashMapItem;
    return Lyt__GetHashMapItem(c, e->id);
}

static Lyt_LayoutElementHashMapItem* Lyt__RegisterId(Lyt_Context* c, Lyt_ElementId id, Lyt_LayoutElement* element,
                                                     u32 idAlias);

Lyt_LayoutElementHashMapItem* Lyt__AddHashMapItem(Lyt_Context* c, Lyt_ElementId id, Lyt_LayoutElement* element,
                                                  u32 idAlias) {
    Lyt_LayoutElementHashMapItem* item = Lyt__RegisterId(c, id, element, idAlias);
    if (element) element->hashMapItem = item;
    return item;
}

// An entry found for a declared id: a second declaration in one layout is reported and leaves the
// entry alone; otherwise the entry is renewed for this layout.
static Lyt_LayoutElementHashMapItem* Lyt__RenewId(Lyt_Context* c, Lyt_LayoutElementHashMapItem* item, Lyt_ElementId id,
                                                  Lyt_LayoutElement* element, u32 idAlias) {
    if (item->generation > c->generation) {
        Lyt__ReportErrorWithIds(c, LYT_ERROR_TYPE_DUPLICATE_ID,
                                "Lyt: an element with this id was already declared in this layout.", id, item->elementId);
        return item;
    }
    item->elementId = id;
    item->generation = c->generation + 1;
    item->layoutElement = element;
    item->idAlias = idAlias;
    return item;
}

static Lyt_LayoutElementHashMapItem* Lyt__RegisterId(Lyt_Context* c, Lyt_ElementId id, Lyt_LayoutElement* element,
                                                     u32 idAlias) {
    Lyt_Array<Lyt_LayoutElementHashMapItem>* items = &c->layoutElementsHashMapInternal;
    if (items->length >= items->capacity - 1 || c->layoutElementsHashMap.capacity <= 0) return nullptr;
    // The entry after the last one registered is tried first. An id has one entry at most, so an
    // entry holding it is the one its chain leads to; the hit skips the bucket array, whose slots
    // a layout reads in no order.
    const i32 hint = c->idItemHint;
    if (hint >= 0 && hint < items->length && items->internalArray[hint].elementId.id == id.id) {
        c->idItemHint = hint + 1;
        return Lyt__RenewId(c, &items->internalArray[hint], id, element, idAlias);
    }
    i32* slot = &c->layoutElementsHashMap.internalArray[id.id % (u32)c->layoutElementsHashMap.capacity];
    i32 index = *slot, last = -1;
    while (index != -1) {
        Lyt_LayoutElementHashMapItem* item = lyt_get(items, index);
        if (item->elementId.id == id.id) {
            c->idItemHint = index + 1;
            return Lyt__RenewId(c, item, id, element, idAlias);
        }
        last = index;
        index = item->nextIndex;
    }
    Lyt_LayoutElementHashMapItem fresh = {};
    fresh.elementId = id;
    fresh.layoutElement = element;
    fresh.nextIndex = -1;
    fresh.generation = c->generation + 1;
    fresh.idAlias = idAlias;
    Lyt_LayoutElementHashMapItem* added = lyt_add(items, fresh);
    if (!added) return nullptr;
    if (last == -1)
        *slot = items->length - 1;
    else
        lyt_get(items, last)->nextIndex = items->length - 1;
    c->idItemHint = items->length;
    return added;
}

Lyt_ElementId Lyt__GenerateIdForAnonymousElement(Lyt_Context* c, Lyt_LayoutElement* element,
                                                 Lyt_LayoutElement* parent) {
    Lyt_ElementId id = {};
    id.id = Lyt__HashNumber(parent->id + parent->children.length + 48);
    id.offset = parent->children.length;
    id.baseId = parent->id;
    element->id = id.id;
    Lyt__AddHashMapItem(c, id, element, 0);
    i32 index = (i32)(element - c->layoutElements.internalArray);
    *lyt_get(&c->layoutElementIdStrings, index) = Lyt_String{};
    return id;
}

// Drops the entries declared in neither of the last two layouts once the table is 3/4 full; the
// survivors keep their order and are relinked at the heads of their chains.
void Lyt__CompactIdTable(Lyt_Context* c) {
    Lyt_Array<Lyt_LayoutElementHashMapItem>* items = &c->layoutElementsHashMapInternal;
    i32 cap = items->capacity;
    if (items->length < cap - cap / 4) return;
    for (i32 i = 0; i < c->layoutElementsHashMap.capacity; ++i) c->layoutElementsHashMap.internalArray[i] = -1;
    i32 kept = 0;
    for (i32 i = 0; i < items->length; ++i) {
        Lyt_LayoutElementHashMapItem item = items->internalArray[i];
        if (item.generation != c->generation && item.generation != c->generation + 1) continue;
        i32* slot = &c->layoutElementsHashMap.internalArray[item.elementId.id % (u32)c->layoutElementsHashMap.capacity];
        item.nextIndex = *slot;
        *slot = kept;
        items->internalArray[kept++] = item;
    }
    items->length = kept;
}
