// UI diagnostics: the layout engine's error handler of a UI system, which turns duplicate and
// colliding element ids and clamped skews into log lines that name the ids the way the programmer
// wrote them (ui_id("x"), ui_idi("x", 3), parent-scoped or anonymous), once per UI system, and logs
// every other layout error each time it occurs.
//
// Rules for callers: runs inside layout engine calls on the main lane. The once-only sets live in
// the UI system's arena and are never emptied. Log lines use the category "ui".
#pragma once
#include "engine/ui/lyt.h"

struct Arena;
struct Allocator;
struct UISystem;

// A set of u32 ids: open addressing over slots {id, position} (all bits set = empty) that double
// before they would be more than half full, and the ids in insertion order.
struct UIIdSet {
    u64* slots;     // low 32 bits: the id; high 32 bits: its position in ids
    u32 slot_count;
    u32* ids;
    u32 count;
    u32 capacity;
};

// Memory for both comes from the arena; starts at 64 slots and room for 32 ids.
void ui_id_set_init(UIIdSet* set, Arena* arena);
b32 ui_id_set_contains(const UIIdSet* set, u32 id);
// True when the id was new (and is now in the set).
b32 ui_id_set_add(UIIdSet* set, Arena* arena, u32 id);

// The handler given to Lyt_Initialize; its user data is the UISystem or null (then nothing is
// deduplicated).
void ui_lyt_error(Lyt_ErrorData error);
// A duplicate-id report (kind 4): logs the duplicate or collision line once per id.
void ui_check_ids(UISystem* ui, const Lyt_ErrorData* error);
// A NUL-terminated description of the id in the allocator's memory.
const char* ui_id_describe(Lyt_ElementId id, Allocator* allocator);
