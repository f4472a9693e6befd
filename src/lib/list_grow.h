// The growth rule of the plain lists that keep their items, count and capacity in their own
// fields (the editor's id, row and suggestion lists and its registries).
//
// The rule: a full list grows to capacity x 2 (8 from empty), doubled until it holds what is
// asked, then lowered to the limit when one is set (limit 0 = none). A list that is full at its
// limit, or whose new block cannot be had, keeps its block, items and capacity as they were.
//
// Rules for callers:
// - The element size is the caller's; every call for one list passes the same size.
// - list_grow_one takes a new block from the allocator and copies the items across; the outgrown
//   block stays with the allocator (an arena frees it at its reset). A caller that takes its
//   block another way (a realloc, a block backed up front) asks list_grow_capacity for the size
//   and moves the items itself.
// - Pointers into the items stay valid until the next growth.
#pragma once
#include "lib/memory.h"

// The capacity a list of `capacity` grows to so that it holds `needed` items, by the rule above;
// 0 when the limit (or the u32 range) cannot hold them. `capacity` when it already does.
u32 list_grow_capacity(u32 capacity, u32 needed, u32 limit);

// Room for one more item after `count`: 1 when there is room (grown if needed), 0 when the list
// is full at its limit, has no allocator or the new block cannot be had. `zero` clears the new
// block before the items are copied in.
b32 list_grow_one(void** items, u32* capacity, u32 count, u32 limit, u32 item_size, Allocator* a, b32 zero);
