// The undo history's group bookkeeping: nestable groups that wrap a run of edits under one id, and
// the id of the newest applied entry. Console commands marked undoable open a group around each
// run and report the group their edits landed in.
//
// Rules for callers: one thread at a time per history (the editor's main lane). Group ids start
// at 1; 0 means none. Recording edits (entries and their value data) belongs to the history's
// editing operations, which set `top_group` when they push an entry.
#pragma once
#include "lib/base.h"

struct UndoHistory {
    u32 group_counter;  // the last id handed out
    u32 group_depth;    // nesting depth of open groups
    u32 open_group;     // id of the open group while group_depth > 0
    u32 top_group;      // group id of the newest applied entry; 0 when none
};

// Adds one to the depth; the outermost open starts a new group id.
void undo_begin_group(UndoHistory* h);
// Leaves one group (nothing at depth 0) and returns the remaining depth.
u32 undo_group_end(UndoHistory* h);
// The group id of the newest applied entry; 0 when the history is empty.
u32 undo_top_group(const UndoHistory* h);
