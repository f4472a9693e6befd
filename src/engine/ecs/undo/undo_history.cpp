/*
 * Counts nested undo group opens and closes, and issues a new group id for each outermost open.
 */
#include "engine/ecs/undo/undo_history.h"

void undo_begin_group(UndoHistory* h) {
    // Post-increment tests the old depth, so only an open at depth 0 takes a new id.
    if (h->group_depth++ == 0) h->open_group = ++h->group_counter;
}

u32 undo_group_end(UndoHistory* h) {
    if (h->group_depth > 0) --h->group_depth;
    return h->group_depth;
}

u32 undo_top_group(const UndoHistory* h) { return h->top_group; }
