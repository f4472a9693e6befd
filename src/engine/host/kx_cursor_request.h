// Cursor requests: several parts of the user interface want a cursor shape in the same frame; they
// post requests with a priority into their owner's record, and once per frame the owner applies the
// winner through os_set_cursor, going back to the arrow once after a frame that had requests.
//
// Rules for callers: main lane only. Priorities: 10 for hover feedback, 100 while dragging; equal
// priority lets the later request win. Every function accepts a null record and then does nothing.
#pragma once
#include "lib/base.h"

struct KxCursorRequest {
    i32 shape;         // os_set_cursor code, 0 arrow .. 9 crosshair
    i32 priority;      // of the current request
    u32 requested;     // a request was posted this frame
    i32 applied_shape; // the shape applied last
    u32 applied;       // a requested shape is in effect
};
static_assert(sizeof(KxCursorRequest) == 20, "KxCursorRequest is five 32-bit fields");

void cursor_request_reset(KxCursorRequest* r);  // start of the owner's frame; applied fields stay
void cursor_request(KxCursorRequest* r, i32 shape, i32 priority);
void cursor_request_apply(KxCursorRequest* r);  // end of the owner's frame
