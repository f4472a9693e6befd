/*
 * Keeps the highest-priority cursor request of each frame and applies it through os_set_cursor,
 * restoring the arrow once requests stop.
 */
#include "engine/host/kx_cursor_request.h"

#include "engine/host/kx_window.h"

void cursor_request_reset(KxCursorRequest* r) {
    if (!r) return;
    r->shape = 0;
    r->priority = 0;
    r->requested = 0;
}

void cursor_request(KxCursorRequest* r, i32 shape, i32 priority) {
    // A lower priority than the stored request is dropped; an equal or higher one overwrites it.
    if (!r || (r->requested && priority < r->priority)) return;
    r->shape = shape;
    r->priority = priority;
    r->requested = 1;
}

void cursor_request_apply(KxCursorRequest* r) {
    if (!r) return;
    if (r->requested) {
        os_set_cursor(r->shape);
        r->applied_shape = r->shape;
        r->applied = 1;
    } else if (r->applied) {
        os_set_cursor(0);
        r->applied_shape = 0;
        r->applied = 0;
    }
}
